// Asynchronous events of the device's queues: completion-queue notifications from the
// RDMA ingress queues and error completions the firmware reports.
#pragma once

#include <wdm.h>

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_cq xriw_cq;
typedef struct _xriw_qp xriw_qp;

// A notification entry: the completion queue behind ingress queue `qid` has work
// (`index`, the entry index): its armed flag is cleared and its completion handler runs,
// with a reference on the CQ. Runs in the receive DPC; allocates nothing.
void xriw_ev_handler(xriw_dev* dev, ULONG qid, ULONG index);
// An asynchronous error completion (the whole FW6_MSG, at least 24 bytes: the CQE with
// its first 8 bytes the CPL header): the QP's event, by the CQE's type, opcode and
// status. PASSIVE_LEVEL, on the connection manager's work thread: moving the QP may
// wait for the firmware, whose answer comes through the receive DPC.
void xriw_ev_dispatch(xriw_dev* dev, const UCHAR* msg);
// Records the error in the QP's and the CQ's status entries, moves an RTS QP to
// TERMINATE, and calls the QP's event handler and the CQ's completion handler.
void post_qp_event(xriw_dev* dev, xriw_cq* chp, xriw_qp* qhp, const UCHAR* err_cqe, ULONG event);
