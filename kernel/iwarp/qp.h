// The provider's RC queue pair: the record (xriw_qp, headed by the core's ib_qp) with its
// attributes and its two hardware work queues, how a QP is found by number and how its
// references are counted.
#pragma once

#include <wdm.h>

#include "iwarp/doorbell_control.h"
#include "iwarp/wait.h"
#include "rdma/idr.h"
#include "rdma/verbs.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _tarnet_dma_mem tarnet_dma_mem;
typedef struct _xriw_id_cache xriw_id_cache;
typedef struct _xriw_cq xriw_cq;
typedef struct _xriw_hw_cq xriw_hw_cq;

// QP states (xriw_qp_attributes.state).
enum : ULONG {
    XRIW_QP_STATE_IDLE = 0,
    XRIW_QP_STATE_RTS = 1,
    XRIW_QP_STATE_ERROR = 2,
    XRIW_QP_STATE_TERMINATE = 3,
    XRIW_QP_STATE_CLOSING = 4,
};

// Attribute-mask bits of xriw_modify_rc_qp.
enum : ULONG {
    XRIW_QP_ATTR_NEXT_STATE = 0x1,
    XRIW_QP_ATTR_MAX_ORD = 0x800,
    XRIW_QP_ATTR_MAX_IRD = 0x1000,
    XRIW_QP_ATTR_STREAM_HANDLE = 0x400000,
    XRIW_QP_ATTR_MPA_ATTR = 0x1000000,
};

// Bytes of a QP's status page (the RQ ring's entry after its last one), which the user
// library polls: the error flag, the doorbells-stopped flag, and the asynchronous error
// (its fields first, then the flag that says they are there).
inline constexpr ULONG XRIW_QP_STATUS_ERROR = 12;
inline constexpr ULONG XRIW_QP_STATUS_DB_OFF = 13;
inline constexpr ULONG XRIW_QP_STATUS_AE_VALID = 15;
inline constexpr ULONG XRIW_QP_STATUS_AE_OPCODE = 22;
inline constexpr ULONG XRIW_QP_STATUS_AE_STATUS = 23;
inline constexpr ULONG XRIW_QP_STATUS_AE_TYPE = 24;
// Each work queue's status entry (the entry after its ring's last one) starts with the
// queue's host producer index: 16 bits, host order, in 64-byte ring units. The user
// library keeps it for the queues it posts on; a lost-doorbell recovery announces it.
inline constexpr ULONG XRIW_WQ_STATUS_HOST_PIDX = 0;

inline constexpr ULONG XRIW_RQ_SLOT_SIZE = 128;
inline constexpr ULONG XRIW_SQ_SLOT_SIZE = 320;

// Queue sizes are multiples of 16; the RQ takes at most 8191 entries, the SQ 65518 and,
// because its 16-bit unit index wraps at five units an entry, never more than the
// device's maximum WR count.
inline constexpr ULONG XRIW_MAX_RQ_SIZE = 8191;
inline constexpr ULONG XRIW_MAX_SQ_SIZE = 65518;
inline constexpr ULONG XRIW_MAX_INLINE = 280;

// The user library's create_qp reply (80 bytes, little-endian).
typedef struct _xriw_create_qp_resp {
    ULONG64 ma_sync_key;  // 0: the SQ always lives in host memory
    ULONG64 sq_key;
    ULONG64 rq_key;
    ULONG64 sq_db_gts_key;
    ULONG64 rq_db_gts_key;
    ULONG64 sq_memsize;
    ULONG64 rq_memsize;
    ULONG sqid;
    ULONG rqid;
    ULONG sq_size;
    ULONG rq_size;
    ULONG qid_mask;
    ULONG flags;
} xriw_create_qp_resp;
static_assert(sizeof(xriw_create_qp_resp) == 80);
static_assert(offsetof(xriw_create_qp_resp, sq_memsize) == 40 && offsetof(xriw_create_qp_resp, sqid) == 56);
static_assert(offsetof(xriw_create_qp_resp, qid_mask) == 72 && offsetof(xriw_create_qp_resp, flags) == 76);

// Also the argument record of xriw_modify_rc_qp.
typedef struct _xriw_qp_attributes {
    ULONG scq;
    ULONG rcq;
    ULONG sq_num_entries;
    ULONG rq_num_entries;
    ULONG sq_max_sges;
    ULONG sq_max_sges_rdma_write;
    ULONG rq_max_sges;
    ULONG state;  // XRIW_QP_STATE_*
    UCHAR enable_rdma_read;
    UCHAR enable_rdma_write;
    UCHAR enable_bind;
    UCHAR enable_mmid0_fastreg;
    ULONG ord;
    ULONG ird;
    ULONG pd;
    ULONG next_state;
    UCHAR is_terminate_local;
    UCHAR initiator;
    UCHAR recv_marker_enabled;
    UCHAR xmit_marker_enabled;
    UCHAR crc_enabled;
    UCHAR enhanced;
    UCHAR version;
    UCHAR p2p_type;
    PVOID llp_stream_handle;  // the endpoint to bind
    USHORT sqdbinc;
    USHORT rqdbinc;
    UCHAR layer_etype;
    UCHAR ecode;
} xriw_qp_attributes;

// One send-queue entry's software record (kernel QPs).
typedef struct _xriw_swsqe {
    ULONG64 wr_id;
    UCHAR cqe[64];  // the completion the poller kept
    ULONG read_len;
    ULONG opcode;
    ULONG complete;
    ULONG signaled;
    USHORT sq_wptr;
    ULONG flushed;
} xriw_swsqe;

typedef struct _xriw_sq {
    PUCHAR queue;
    tarnet_dma_mem* pmh;
    ULONG64 dma_addr;
    ULONG64 phys_addr;
    xriw_swsqe* sw_sq;
    ULONG64 udb;
    ULONG64 memsize;
    ULONG qid;
    USHORT size;
    USHORT cidx;
    USHORT pidx;
    USHORT wq_pidx;
    USHORT wq_pidx_inc;
    USHORT flags;
    SHORT flush_cidx;  // -1: none
    USHORT deferred_idx;
    PUCHAR bar2_va;
    ULONG bar2_qid;
} xriw_sq;

typedef struct _xriw_rq {
    PUCHAR queue;
    tarnet_dma_mem* pmh;
    ULONG64 dma_addr;
    ULONG64* sw_rq;
    ULONG64 udb;
    ULONG64 memsize;
    ULONG qid;
    ULONG msn;
    ULONG rqt_hwaddr;
    USHORT rqt_size;
    USHORT size;
    USHORT cidx;
    USHORT pidx;
    USHORT wq_pidx;
    USHORT wq_pidx_inc;
    PUCHAR bar2_va;
    ULONG bar2_qid;
} xriw_rq;

typedef struct _xriw_wq {
    xriw_sq sq;
    xriw_rq rq;
    volatile ULONG* db;
    volatile ULONG* gts;
    xriw_rdev* rdev;
    // Set by the flush under the QP's lock and one CQ's lock; read by the poller of the
    // other CQ (a QP's send and receive CQs may differ) without the QP's lock.
    LONG flushed;
} xriw_wq;

// The user-doorbell flag of the lower layer's work-queue doorbells: each queue is rung
// through its own register in the doorbell window, a kernel QP's as a user QP's.
inline constexpr ULONG XRIW_OWN_DOORBELL = 1;

typedef struct _xriw_qp {
    ib_qp ibqp;
    // On the device's list of queues whose doorbells are held (kind XRIW_HELD_RC_QP);
    // self-linked when not listed. Its sq_pending and rq_pending are the increments held
    // for the SQ and RQ while the device's doorbells are stopped.
    xriw_db_held db_fc;
    xriw_dev* dev;
    PVOID ep;
    xriw_qp_attributes attr;
    xriw_wq wq;
    KSPIN_LOCK lock;
    KMUTEX mutex;
    volatile LONG refcnt;
    xriw_counted_event wait;  // set when the QP is unbound from its endpoint
    // Set by the release that drops the last reference, as its last touch of the QP: the
    // destroyer frees the QP only once it is set, never on seeing the count at 0 (the
    // releaser may still be about to signal).
    KEVENT released;
    xriw_id_cache* owner;  // the id cache the queue ids go back to
    // 1 while the adapter may still run the QP in RDMA mode after a wait for its init or
    // fini was given up (or the fini could not be sent); a fini it answers clears it.
    // Until a fini was tried no flush completes its requests, and the destroy keeps the
    // rings until the device ends.
    volatile LONG adapter_holds;
    // 1 once a fini of the current connection was tried (answered, given up on, or never
    // sent after its retries), or the device is stopped or failed: the consumer's flush
    // may complete the QP's requests (the adapter writes none of its buffers any more, or
    // its answer will not come and the consumer must be able to end).
    volatile LONG fini_answered;
} xriw_qp;

// An RC QP whose rings the adapter may still use: on the device's kept list, its rings,
// RQT entries and record freed when the device ends. Its queue ids are kept with it:
// the adapter may still write completions under them.
void xriw_keep_rc_queues(xriw_dev* dev, xriw_qp* qp);
void xriw_free_kept_rc_qp(xriw_dev* dev, xriw_qp* qp);

inline xriw_qp* to_xriw_qp(ib_qp* ibqp) { return CONTAINING_RECORD(ibqp, xriw_qp, ibqp); }

// The QP's status page: the receive ring's entry after its last one.
inline PUCHAR xriw_qp_status_page(xriw_qp* qp) { return qp->wq.rq.queue + (ULONG)qp->wq.rq.size * XRIW_RQ_SLOT_SIZE; }

// The status page's error flag is set, never cleared, by the CQ poller, the flush and the
// state changes, which hold no lock in common (a QP's send and receive CQs may differ,
// and the poster holds none of them): every access is atomic, and the set is a full
// barrier so that what follows it (a flush, a refused post) sees the flag set.
inline PUCHAR xriw_wq_error_flag(const xriw_wq* wq)
{
    return wq->rq.queue + (ULONG)wq->rq.size * XRIW_RQ_SLOT_SIZE + XRIW_QP_STATUS_ERROR;
}
inline void xriw_wq_set_error(xriw_wq* wq)
{
    WriteUCharRelease(xriw_wq_error_flag(wq), 1);
    KeMemoryBarrier();
}
inline BOOLEAN xriw_wq_in_error(const xriw_wq* wq) { return ReadUCharAcquire(xriw_wq_error_flag(wq)) != 0; }

// A QP's state changes under its mutex (and its spin lock); the event dispatch, the
// destroyer and queries read it without either, so it is written and read atomically.
inline ULONG xriw_qp_state(const xriw_qp* qp) { return (ULONG)ReadAcquire((LONG const volatile*)&qp->attr.state); }

// A queue's producer index is published by the poster once the entries below it are
// written, and read by the poller and the flush, which do not hold the poster's lock.
inline USHORT xriw_wq_read_pidx(const USHORT* pidx) { return __atomic_load_n(pidx, __ATOMIC_ACQUIRE); }
inline void xriw_wq_publish_pidx(USHORT* pidx, USHORT value) { __atomic_store_n(pidx, value, __ATOMIC_RELEASE); }
// A queue's consumer index: moved by the poller under the CQ's lock, read by a post under
// the QP's to see whether an entry is free again (release: the entry was read first).
inline USHORT xriw_wq_read_cidx(const USHORT* cidx) { return __atomic_load_n(cidx, __ATOMIC_ACQUIRE); }
inline void xriw_wq_advance_cidx(USHORT* cidx, USHORT size)
{
    const USHORT next = (USHORT)(*cidx + 1 == size ? 0 : *cidx + 1);
    __atomic_store_n(cidx, next, __ATOMIC_RELEASE);
}

// The iw_cm_verbs slots: the QP of a number with a reference taken under the device lock
// (NULL beyond the table or when none), and its references; the drop that reaches 0
// wakes the QP's destroyer.
ib_qp* xriw_get_qp(ib_device* device, int qpn);
void xriw_qp_add_ref(ib_qp* ibqp);
void xriw_qp_rem_ref(ib_qp* ibqp);

// --- Creation and destruction (PASSIVE_LEVEL).

// The create_qp slot: RC → create_rc_qp; raw packet QPs are the raw QP code's; other
// types -22. The QP or an error value (-999..-1) in the pointer.
ib_qp* xriw_create_qp(ib_pd* pd, ib_qp_init_attr* attrs, ib_udata* udata);
ib_qp* create_rc_qp(ib_pd* pd, ib_qp_init_attr* attrs, ib_udata* udata);
// The destroy_qp slot: 0.
int xriw_destroy_qp(ib_qp* ibqp);
int destroy_rc_qp(xriw_qp* qp);
// The sizes of a requested depth: a multiple of 16 above it.
inline ULONG xriw_qp_queue_size(ULONG depth) { return (depth + 16) & ~15u; }
// Called once a QP's queue ids and rings are set, before the firmware is asked to make
// the queues: what must not fail once the firmware holds them is done here. A non-zero
// result fails the allocation (with it), the firmware holding nothing.
typedef int (*xriw_before_firmware)(PVOID context, xriw_wq* wq);
// The queues of one RC QP in the firmware, their ids taken through `owner`. On failure
// everything goes back, unless the firmware never answered the request that makes them
// (*held set): the adapter may hold the queues then, and the rings, RQT entries and ids
// stay in `wq` for the caller to keep until the device ends.
int alloc_rc_queues(xriw_rdev* rdev, xriw_wq* wq, ULONG scqid, ULONG rcqid, xriw_id_cache* owner, BOOLEAN user,
                    xriw_before_firmware before, PVOID context, BOOLEAN* held);
int free_rc_queues(xriw_rdev* rdev, xriw_wq* wq, xriw_id_cache* owner);
// The device's inbound-read budget, under the device lock: alloc_ird takes `ird` (-12
// when the budget has less), free_ird gives back.
int alloc_ird(xriw_dev* dev, ULONG ird);
void free_ird(xriw_dev* dev, ULONG ird);

// Counted references taken by pollers and the state machine while they use a QP: the
// QP of `qpid` in the device's table with a reference, or NULL. Any IRQL up to
// DISPATCH_LEVEL.
xriw_qp* xriw_get_qp_ref(xriw_dev* dev, ULONG qpid);
inline void xriw_put_qp_ref(xriw_qp* qp) { xriw_qp_rem_ref(&qp->ibqp); }

// --- Posting (any IRQL up to DISPATCH_LEVEL; one caller per QP at a time).

// The post_send and post_recv slots: 0, or -22 / -90 with the failing request stored
// through `bad_wr`. Requests before it are posted and rung.
int xriw_post_send(ib_qp* ibqp, ib_send_wr* wr, ib_send_wr** bad_wr);
int xriw_rq_post(ib_qp* ibqp, ib_recv_wr* wr, ib_recv_wr** bad_wr);
int post_rc_send(xriw_qp* qp, ib_send_wr* wr, ib_send_wr** bad_wr);
int post_rc_receive_g8(xriw_qp* qp, ib_recv_wr* wr, ib_recv_wr** bad_wr);
// Doorbells a user library asks the kernel to ring (through modify): held on the
// device's list while its doorbells are stopped. Always 0.
int ring_kernel_sq_db(xriw_qp* qp, USHORT inc);
int ring_kernel_rq_db(xriw_qp* qp, USHORT inc);

// --- Polling and flush (under the CQ lock; the flushes also under the QP lock).

// The poll_cq slot: completions written (0..n) or a negative errno; n = 0 answers the
// CQEs waiting.
int xriw_poll_cq(ib_cq* ibcq, int n, ib_wc* wc);
// One completion into `wc`: 0, -RDMA_EAGAIN for an entry consumed without one, or a
// negative errno. With `hold_unexpected` an entry that would fail the poll is left in
// place (-RDMA_EBUSY).
int xriw_poll_cq_one(xriw_dev* dev, xriw_cq* chp, ib_wc* wc, BOOLEAN hold_unexpected);
int xriw_sw_cqe_count(xriw_cq* chp);
int xriw_next_hw_cqe(xriw_hw_cq* cq, UCHAR** cqe);
void xriw_flush_hw_cq(xriw_dev* dev, xriw_cq* chp);
void xriw_count_rcqes(xriw_hw_cq* cq, xriw_wq* wq, int* count);
void xriw_count_scqes(xriw_hw_cq* cq, xriw_wq* wq, int* count);
int xriw_flush_rq(xriw_wq* wq, xriw_hw_cq* cq, int count);
int xriw_flush_sq(xriw_qp* qp, int count);
BOOLEAN xriw_solicited_cqe_pending(xriw_cq* chp);
// Takes every completion of `qpid` out of the CQ, its adapter's entries first moved to
// the software queue: those of a destroyed QP, which would otherwise reach the QP that
// gets its id next. Takes the CQ lock. PASSIVE_LEVEL or DISPATCH_LEVEL.
void xriw_drop_qp_cqes(xriw_dev* dev, xriw_cq* chp, ULONG qpid);

// The RC QP state machine: moves the QP as `attrs` asks for the bits of `mask`.
// 0 or a negative errno. PASSIVE_LEVEL.
int xriw_modify_rc_qp(xriw_qp* qp, ULONG mask, xriw_qp_attributes* attrs, int internal);

// The device's id maps: stores `handle` under `id` (under the device spin lock),
// topping the map's spare layers up as needed: 0, -12 when they cannot be had, or -22
// when the id is taken. PASSIVE_LEVEL.
int insert_handle(xriw_dev* dev, idr* map, PVOID handle, ULONG id);
void remove_handle(xriw_dev* dev, idr* map, ULONG id);
// The entry under `id`, or NULL (under the device spin lock).
PVOID get_handle(xriw_dev* dev, idr* map, ULONG id);
