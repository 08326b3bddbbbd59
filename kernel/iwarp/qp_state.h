// RC queue-pair state changes: the core's modify_qp and query_qp, the firmware requests
// that move a connection into and out of RDMA mode (FW_RI_WR init and fini), the
// TERMINATE message with its codes, and the flush of a QP's outstanding work.
#pragma once

#include <wdm.h>

#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/qp.h"

typedef struct _xriw_ep xriw_ep;

// Mask bits of xriw_modify_rc_qp besides those of qp.h.
inline constexpr ULONG XRIW_QP_ATTR_SQ_DB = 0x2;
inline constexpr ULONG XRIW_QP_ATTR_RQ_DB = 0x4;
inline constexpr ULONG XRIW_QP_ATTR_ENABLE_RDMA_READ = 0x80;
inline constexpr ULONG XRIW_QP_ATTR_ENABLE_RDMA_WRITE = 0x100;
inline constexpr ULONG XRIW_QP_ATTR_ENABLE_RDMA_BIND = 0x200;
inline constexpr ULONG XRIW_QP_ATTR_LLP_STREAM_HANDLE = 0x400000;
// Two further attribute bits, only ever compared with the state.
inline constexpr ULONG XRIW_QP_ATTR_0x800000 = 0x800000;
inline constexpr ULONG XRIW_QP_ATTR_0x2000000 = 0x2000000;

// The deepest inbound and outbound read queue a QP may have.
inline constexpr ULONG XRIW_MAX_ORD_IRD = 32;

// The TERMINATE's layer/etype and error code for an error CQE (NULL: none).
typedef struct _xriw_term_codes {
    UCHAR layer_etype;
    UCHAR ecode;
} xriw_term_codes;
xriw_term_codes build_term_codes(const UCHAR* err_cqe);

// Device ops. modify_qp: RC QPs through xriw_modify_rc_qp (internal 0), raw QPs
// through modify_raw_qp; others 0. query_qp: only the state is reported; 0.
int xriw_ib_modify_qp(ib_qp* ibqp, ib_qp_attr* attr, int mask, ib_udata* udata);
int xriw_ib_query_qp(ib_qp* ibqp, ib_qp_attr* attr, int mask, ib_qp_init_attr* init_attr);

// FW_RI_WR init and fini on the QP's endpoint, each waited for: 0 or the send's or the
// firmware's error (-110 when the firmware does not answer). PASSIVE_LEVEL.
int rdma_init(xriw_dev* dev, xriw_qp* qp);
int rdma_fini(xriw_dev* dev, xriw_qp* qp, xriw_ep* ep);
// Sends a TERMINATE on the QP's endpoint: codes from the CQE (NULL: 0/0) unless the
// stored layer/etype is 0x23. The send's result.
int post_terminate(xriw_qp* qp, const UCHAR* err_cqe);

// Marks the QP in error for its user library, or flushes a kernel QP's outstanding work
// into its CQs.
void flush_qp(xriw_qp* qp);
void __flush_qp(xriw_qp* qp, xriw_cq* rchp, xriw_cq* schp);
void set_state(xriw_qp* qp, ULONG state);

// The message buffers' completion: the packet context goes back to the adapter's pool.
void free_pkt_ctx_cb(NicCtx* Adapter, pkt_ctx* Packet);
