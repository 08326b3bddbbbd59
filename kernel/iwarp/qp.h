// The provider's RC queue pair: the record (xriw_qp, headed by the core's ib_qp) with its
// attributes and its two hardware work queues, how a QP is found by number and how its
// references are counted.
#pragma once

#include <wdm.h>

#include "iwarp/wait.h"
#include "rdma/idr.h"
#include "rdma/verbs.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _tarnet_dma_mem tarnet_dma_mem;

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

inline constexpr ULONG XRIW_RQ_SLOT_SIZE = 128;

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
    ULONG flushed;
} xriw_wq;

typedef struct _xriw_qp {
    ib_qp ibqp;
    LIST_ENTRY db_fc_entry;  // on the device's list of queues whose doorbells are held
    ULONG db_fc_type;        // 1 RC QP
    xriw_dev* dev;
    PVOID ep;
    xriw_qp_attributes attr;
    xriw_wq wq;
    KSPIN_LOCK lock;
    KMUTEX mutex;
    volatile LONG refcnt;
    xriw_counted_event wait;
} xriw_qp;

inline xriw_qp* to_xriw_qp(ib_qp* ibqp) { return CONTAINING_RECORD(ibqp, xriw_qp, ibqp); }

// The QP's status page: the receive ring's entry after its last one.
inline PUCHAR xriw_qp_status_page(xriw_qp* qp) { return qp->wq.rq.queue + (ULONG)qp->wq.rq.size * XRIW_RQ_SLOT_SIZE; }

// The iw_cm_verbs slots: the QP of a number (NULL beyond the table), and its references;
// the drop that reaches 0 wakes the QP's destroyer.
ib_qp* xriw_get_qp(ib_device* device, int qpn);
void xriw_qp_add_ref(ib_qp* ibqp);
void xriw_qp_rem_ref(ib_qp* ibqp);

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
