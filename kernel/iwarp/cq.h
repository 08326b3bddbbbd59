// The provider's completion queues: the CQ record (xriw_cq, headed by the core's ib_cq)
// with its hardware CQ, the sizing of a CQ, its creation and reset in the firmware
// (RI_RES_WR), the user library's CQ contract, interrupt moderation and arming.
//
// The hardware CQ is a ring of 64-byte CQEs the adapter writes; its last slot is the
// CQ's status entry (byte 12: error, byte 14: armed), which the user library reads.
#pragma once

#include <wdm.h>

#include "iwarp/doorbell_control.h"
#include "iwarp/wait.h"
#include "rdma/verbs.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_id_cache xriw_id_cache;
typedef struct _tarnet_dma_mem tarnet_dma_mem;
typedef struct _skb skb;
typedef struct _pkt_ctx pkt_ctx;

// Bytes of the status entry (the slot after the last CQE slot).
inline constexpr ULONG XRIW_CQ_STATUS_ERROR = 12;
inline constexpr ULONG XRIW_CQ_STATUS_ARMED = 14;

// Slots given to the firmware: at least 64, at most 65519.
inline constexpr ULONG XRIW_CQ_MIN_SLOTS = 64;
inline constexpr ULONG XRIW_CQ_MAX_SLOTS = 65519;

// The user library's create_cq input (24 bytes, the CQE size first) and reply (40 bytes).
inline constexpr ULONG XRIW_CREATE_CQ_REQ_SIZE = 24;
inline constexpr ULONG64 XRIW_CQE_SIZE = 64;

typedef struct _xriw_create_cq_resp {
    ULONG64 key;      // mapping key of the CQE ring
    ULONG64 gts_key;  // mapping key of the CQ's doorbell page
    ULONG64 memsize;
    ULONG cqid;
    ULONG size;
    ULONG qid_mask;
    ULONG reserved;
} xriw_create_cq_resp;
static_assert(sizeof(xriw_create_cq_resp) == 40);
static_assert(offsetof(xriw_create_cq_resp, cqid) == 24 && offsetof(xriw_create_cq_resp, qid_mask) == 32);

// The hardware CQ; the member names are those the adapter dump prints.
typedef struct _xriw_hw_cq {
    PUCHAR queue;         // the CQE ring (DMA-coherent, zeroed)
    tarnet_dma_mem* pmh;  // its DMA memory
    ULONG64 dma_addr;     // its bus address
    PUCHAR sw_queue;      // the software CQE ring of a kernel CQ; NULL for a user CQ
    volatile ULONG* gts;  // the adapter's GTS register
    xriw_rdev* rdev;
    PUCHAR bar2_va;  // virtual function: the CQ's mapped doorbell page
    ULONG64 bar2_pa;
    ULONG64 ugts;  // user CQ: physical address of its doorbell page
    ULONG64 memsize;
    ULONG64 bits_type_ts;  // timestamp word of the last consumed CQE
    ULONG bar2_qid;        // virtual function: the CQ's index within its doorbell page
    ULONG cqid;
    USHORT size;  // CQE slots (the status entry not counted)
    USHORT cidx;
    USHORT sw_pidx;
    USHORT sw_cidx;
    USHORT sw_in_use;
    USHORT cidx_inc;  // consumed entries not yet returned to the adapter
    UCHAR gen;        // generation bit of the next valid CQE
    UCHAR error;
    UCHAR rxq_id;   // index of the RDMA ingress queue that takes the CQ's notifications
    UCHAR created;  // the firmware holds the CQ, or may (a create or reset it never answered)
} xriw_hw_cq;

typedef struct _xriw_cq {
    ib_cq ibcq;
    xriw_dev* dev;
    // Reserved at creation so that destroying needs no memory: the reset request's
    // buffer and the packet context that carries it.
    skb* destroy_skb;
    pkt_ctx* destroy_spare;
    xriw_hw_cq cq;
    KSPIN_LOCK lock;  // polling, flushing, arming and the solicited check
    // 1 at creation; event delivery holds one while it calls the CQ's handlers, and the
    // destroyer waits on `wait` until the count is 0.
    volatile LONG ref_count;
    xriw_counted_event wait;
    ULONG intr_cnt;
    ULONG intr_time;  // the moderation value last applied
    // A user CQ's context, whose id cache took its id and takes it back; NULL for a
    // kernel CQ.
    struct _xriw_ucontext* ucontext;
    // On the device's kept list (kind XRIW_HELD_CQ) once the CQ is destroyed while the
    // adapter may still write its ring.
    xriw_db_held kept;
} xriw_cq;

inline xriw_cq* to_xriw_cq(ib_cq* ibcq) { return CONTAINING_RECORD(ibcq, xriw_cq, ibcq); }

// The figures of a CQ of `entries` entries: the slots given to the firmware, the ring's
// bytes and the count reported to the consumer.
typedef struct _xriw_cq_sizing {
    ULONG slots;
    ULONG64 memsize;
    ULONG reported;
} xriw_cq_sizing;
xriw_cq_sizing xriw_cq_size(ULONG entries, BOOLEAN user);

// --- Device operations (PASSIVE_LEVEL unless noted).

// The create_cq slot: the CQ, or an error in the pointer (-22 for a user library that
// does not match, -14 for a user buffer fault, -12 out of ids or memory, -1 for an id
// beyond the CQ table, or the firmware's error).
ib_cq* xriw_create_cq(ib_device* device, int entries, int vector, ib_ucontext* context, ib_udata* udata);
// The destroy_cq slot: 0. Waits until event delivery holds no reference.
int xriw_destroy_cq(ib_cq* ibcq);
// The modify_cq slot: interrupt moderation of the CQ's notification queue (only the
// value is used). 0 or the firmware-parameter command's result.
int xriw_modify_cq(ib_cq* ibcq, ULONG count, ULONG value, PVOID context);
// The req_notify_cq slot: arms the CQ for one notification, for solicited completions
// only when (flags & 3) is 1. The arm's result with flags bit 4, else 0. Up to
// DISPATCH_LEVEL.
int xriw_arm_cq(ib_cq* ibcq, int flags);

// --- The hardware CQ in the firmware.

// Takes an id through `owner`'s cache, allocates the rings and creates the CQ in the
// firmware. 0 or a negative errno: everything given back, unless the firmware never
// answered (`created` stays set: the adapter may hold the CQ, and the ring and id are
// the caller's to keep, xriw_keep_cq).
int create_cq(xriw_rdev* rdev, xriw_hw_cq* cq, xriw_id_cache* owner);
// Resets the CQ in the firmware with the reserved buffer and spare (both consumed). Once
// the firmware answered the reset with success the rings and the id go back and
// `created` is cleared; otherwise the adapter may still write the ring, and everything
// stays for the caller to keep (xriw_keep_cq). The send or reply status.
int destroy_cq(xriw_rdev* rdev, xriw_hw_cq* cq, xriw_id_cache* owner, skb* buf, pkt_ctx* spare);
// Puts a CQ record whose ring the adapter may still write on the device's kept list,
// out of every table: its ring, software queue, id and record go when the device ends.
void xriw_keep_cq(xriw_dev* dev, xriw_cq* chp);
void xriw_free_kept_cq(xriw_dev* dev, xriw_cq* chp);

// Event delivery's reference: taken under the device lock while the CQ is in the
// device's table; the drop that reaches 0 wakes the destroyer. Any IRQL up to
// DISPATCH_LEVEL.
inline void xriw_cq_get_ref(xriw_cq* chp) { InterlockedIncrement(&chp->ref_count); }
inline void xriw_cq_put_ref(xriw_cq* chp)
{
    if (InterlockedDecrement(&chp->ref_count) == 0) KeSetEvent(&chp->wait.event, 0, FALSE);
}
