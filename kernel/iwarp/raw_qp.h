// Raw Ethernet queue pairs (QP type 8) and raw shared receive queues: a transmit queue,
// a free list and its ingress queue of the adapter, made and ended by firmware mailbox
// commands and written by a user-mode packet library through mapped rings and doorbells.
// The kernel never posts on them; it rings their doorbells only while the adapter's
// doorbell FIFO holds user doorbells off.
#pragma once

#include <wdm.h>

#include "iwarp/doorbell_control.h"
#include "iwarp/wait.h"
#include "rdma/verbs.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_cq xriw_cq;
typedef struct _tarnet_dma_mem tarnet_dma_mem;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_ucontext xriw_ucontext;
struct lld_port;

// Raw QP states (xriw_raw_qp.state); the transitions of modify_raw_qp.
enum : ULONG {
    XRIW_RAW_QP_IDLE = 0,
    XRIW_RAW_QP_READY = 1,
    XRIW_RAW_QP_ERROR = 2,
};

// Sizes of the rings' entries.
inline constexpr ULONG XRIW_RAW_IQ_ENTRY_SIZE = 64;
inline constexpr ULONG XRIW_RAW_FL_ENTRY_SIZE = 8;
inline constexpr ULONG XRIW_RAW_TXQ_ENTRY_SIZE = 256;
inline constexpr ULONG XRIW_RAW_TXQ_EXTRA = 128;  // past the status page
inline constexpr ULONG XRIW_RAW_MIN_ENTRIES = 8;
// A raw QP takes requests of up to this much inline data, though it reports XRIW_MAX_INLINE.
inline constexpr ULONG XRIW_RAW_MAX_INLINE_REQUEST = 208;
inline constexpr ULONG XRIW_RAW_SRQ_MAX_SGE = 4;

typedef struct _xriw_raw_iq {
    ULONG id;
    PUCHAR queue;
    ULONG64 phys_addr;
    tarnet_dma_mem* pmh;
    ULONG64 dma_addr;
    ULONG size;  // entries - 1 once created
    ULONG memsize;
} xriw_raw_iq;

typedef struct _xriw_raw_fl {
    ULONG cidx;
    ULONG pidx;
    ULONG pend_cred;
    ULONG in_use;
    ULONG id;
    ULONG size;  // a multiple of 8
    ULONG memsize;
    PUCHAR queue;
    tarnet_dma_mem* pmh;
    ULONG64 dma_addr;
    ULONG64 phys_addr;
} xriw_raw_fl;

typedef struct _xriw_raw_txq {
    ULONG size;
    ULONG memsize;
    ULONG id;
    PUCHAR queue;
    tarnet_dma_mem* pmh;
    ULONG64 dma_addr;
    ULONG64 phys_addr;
} xriw_raw_txq;

typedef struct _xriw_raw_srq xriw_raw_srq;

// Pool tag "qp24", zero-filled.
typedef struct _xriw_raw_qp {
    ib_qp ibqp;  // qp_num = the transmit queue's id
    // Kind XRIW_HELD_RAW_QP: txq_id/tx_pending and flq_id/fl_pending are the increments
    // held while the device's doorbells are stopped.
    xriw_db_held db_fc;
    xriw_dev* dev;
    lld_port* port;
    xriw_cq* scq;
    xriw_cq* rcq;
    xriw_raw_iq iq;  // none with an SRQ
    xriw_raw_fl fl;  // none with an SRQ
    volatile ULONG* kdb;  // the kernel doorbell register
    UCHAR packed;
    xriw_raw_txq txq;
    ULONG state;  // XRIW_RAW_QP_*
    KMUTEX mutex;  // serialises modify_raw_qp
    volatile LONG refcnt;
    // Set by the release that drops the last reference, as its last touch of the QP; the
    // destroyer frees the QP once it is set.
    KEVENT released;
    xriw_raw_srq* srq;  // the SRQ that takes the QP's receives, or NULL
} xriw_raw_qp;

// Pool tag "sr11", zero-filled.
typedef struct _xriw_raw_srq {
    ib_srq ibsrq;
    xriw_db_held db_fc;  // kind XRIW_HELD_RAW_RQ
    xriw_dev* dev;
    lld_port* port;
    xriw_raw_iq iq;
    xriw_raw_fl fl;
    volatile ULONG* kdb;
    UCHAR packed;
} xriw_raw_srq;

inline xriw_raw_qp* to_xriw_raw_qp(ib_qp* ibqp) { return CONTAINING_RECORD(ibqp, xriw_raw_qp, ibqp); }
inline xriw_raw_srq* to_xriw_raw_srq(ib_srq* ibsrq) { return CONTAINING_RECORD(ibsrq, xriw_raw_srq, ibsrq); }

// The user library's requests and replies (host order).
inline constexpr ULONG XRIW_RAW_QP_REQ_SIZE = 32;  // of which the first 16 bytes are read
inline constexpr ULONG XRIW_RAW_SRQ_REQ_MIN = 8;
typedef struct _xriw_create_raw_qp_req {
    ULONG port;  // 1 .. the port count
    ULONG reserved4;
    ULONG nonzero;  // must not be 0
    ULONG reserved12;
} xriw_create_raw_qp_req;
static_assert(sizeof(xriw_create_raw_qp_req) == 16);

typedef struct _xriw_create_raw_qp_resp {
    ULONG64 db_key;      // the transmit queue's user doorbell page
    ULONG64 kdb_key;     // the kernel doorbell register page
    ULONG64 txq_key;
    ULONG64 fl_key;      // 0 with an SRQ
    ULONG64 iq_key;      // 0 with an SRQ
    ULONG64 txq_memsize;
    ULONG64 fl_memsize;
    ULONG64 iq_memsize;
    ULONG txq_id;
    ULONG fl_id;
    ULONG iq_id;
    ULONG txq_size;
    ULONG fl_size;
    ULONG iq_size;
    ULONG tx_chan;
    ULONG pf;
    ULONG reserved96;
    ULONG reserved100;
} xriw_create_raw_qp_resp;
static_assert(sizeof(xriw_create_raw_qp_resp) == 104);
static_assert(offsetof(xriw_create_raw_qp_resp, txq_memsize) == 40 && offsetof(xriw_create_raw_qp_resp, txq_id) == 64);
static_assert(offsetof(xriw_create_raw_qp_resp, tx_chan) == 88 && offsetof(xriw_create_raw_qp_resp, pf) == 92);

typedef struct _xriw_create_raw_srq_req {
    ULONG port;   // 1 .. the port count
    ULONG flags;  // bit 0: packed free list
} xriw_create_raw_srq_req;
static_assert(sizeof(xriw_create_raw_srq_req) == XRIW_RAW_SRQ_REQ_MIN);

typedef struct _xriw_create_raw_srq_resp {
    ULONG64 kdb_key;
    ULONG64 fl_key;
    ULONG64 iq_key;
    ULONG64 fl_memsize;
    ULONG64 iq_memsize;
    ULONG fl_id;
    ULONG iq_id;
    ULONG fl_size;
    ULONG iq_size;
    ULONG64 reserved56;
} xriw_create_raw_srq_resp;
static_assert(sizeof(xriw_create_raw_srq_resp) == 64);
static_assert(offsetof(xriw_create_raw_srq_resp, fl_memsize) == 24 && offsetof(xriw_create_raw_srq_resp, fl_id) == 40);
static_assert(offsetof(xriw_create_raw_srq_resp, iq_size) == 52);

// --- Creation and destruction (PASSIVE_LEVEL). Error values (-999..-1) in the pointer.

// Creating raw queues for a process maps the function's kernel doorbell page, which
// rings any queue of the function, into it: only an administrator's process may.
BOOLEAN xriw_raw_caller_may_map_doorbells(void);
// The bus address of the kernel doorbell's page, by which it is mapped into a process
// (a device mapping, uncached), or 0 when the bus gave no address for the register
// window: user raw queues are then refused.
ULONG64 xriw_kernel_doorbell_page_bus(const xriw_rdev* rdev);

ib_qp* create_raw_qp(ib_pd* pd, ib_qp_init_attr* attrs, ib_udata* udata);
int destroy_raw_qp(xriw_raw_qp* qp);
// Under the QP's mutex: mask 0x2 rings the transmit queue, 0x4 the free list (both when
// both are set); else the state bit moves the QP (0 or -22).
int modify_raw_qp(xriw_raw_qp* qp, ULONG mask, ULONG next_state, USHORT sqdbinc, USHORT rqdbinc);
void flush_raw_qp(xriw_raw_qp* qp);

// Device ops create_srq, modify_srq and destroy_srq.
ib_srq* xriw_create_srq(ib_pd* pd, ib_srq_init_attr* attrs, ib_udata* udata);
ib_srq* create_raw_srq(ib_pd* pd, ib_srq_init_attr* attrs, ib_udata* udata);
int xriw_modify_srq(ib_srq* srq, ib_srq_attr* attr, int mask, ib_udata* udata);
int destroy_raw_srq(ib_srq* srq);

// Doorbells a user library asks the kernel to ring: held while the device's doorbells
// are stopped. Always 0.
int ring_kernel_txq_db(xriw_raw_qp* qp, USHORT inc);
int ring_kernel_fl_db(xriw_dev* dev, xriw_db_held* fc, ULONG fl_id, USHORT inc);

// --- The adapter's queues (mailbox commands). 0 or the error; a refused free keeps the
// rings, which the adapter may still use.
PVOID alloc_ring(xriw_dev* dev, ULONG memsize, ULONG64* bus_addr, ULONG64* phys_addr, tarnet_dma_mem** handle);
int alloc_raw_rxq(xriw_dev* dev, xriw_raw_qp* qp);
int alloc_raw_srq(xriw_dev* dev, xriw_raw_srq* srq);
int alloc_raw_txq(xriw_dev* dev, xriw_raw_qp* qp);
int free_raw_rxq(xriw_dev* dev, xriw_raw_qp* qp);
int free_raw_srq(xriw_dev* dev, xriw_raw_srq* srq);
int free_raw_txq(xriw_dev* dev, xriw_raw_qp* qp);

// The lower layer's ingress queue that takes a new raw queue's notifications: raw QPs
// go round entries 1 .. n-1, SRQs take entry 1; a single entry serves both.
ULONG xriw_raw_notify_iq(xriw_dev* dev, BOOLEAN srq);

// A raw QP or SRQ (by its flow-control entry) whose queue free the firmware refused: the
// record and the rings it holds wait on the device's list, freed when the device goes.
void xriw_keep_raw_rings(xriw_dev* dev, xriw_db_held* fc);
void xriw_free_kept_raw_rings(xriw_dev* dev);
