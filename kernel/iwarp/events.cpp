// Asynchronous events of the device's queues: CQ notifications and the firmware's error
// CQEs.
#include "nic/trace_log.h"

#include "iwarp/events.h"

#include <g7_rdma_formats.h>

#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/qp.h"
#include "iwarp/raw_qp.h"
#include "nic/mode_ops.h"
#include "nic/adapter.h"
#include "rdma/device.h"

namespace {

// The entries of a raw queue its filters share, as the adapter writes them.
constexpr ULONG kRawFilterEntrySize = 512;

constexpr const char* kDevName = "xriw";

// The error CQE inside the FW6_MSG: the message's first 8 bytes are the CPL header.
struct ErrCqe {
    ULONG qpid;
    ULONG opcode;
    ULONG status;
    ULONG type;  // 1: the send queue's
    ULONG wrid_hi;
    ULONG wrid_lo;
};

ErrCqe _Decode(const UCHAR* msg)
{
    ErrCqe e;
    e.qpid = G7CqeQpId(msg);
    e.opcode = G7CqeOpcode(msg);
    e.status = G7CqeStatus(msg);
    e.type = G7CqeIsSend(msg) ? 1 : 0;
    e.wrid_hi = G7GetBe32(msg + G7NIC_CQE_STAG);
    e.wrid_lo = G7GetBe32(msg + G7NIC_CQE_MSN);
    return e;
}

xriw_cq* _CqAt(xriw_dev* dev, ULONG cqid) { return cqid < dev->cqtab_count ? (xriw_cq*)dev->cqtab[cqid] : NULL; }

// The event an error CQE stands for; 0: none.
ULONG _EventOf(const ErrCqe& e, ULONG sq_qid)
{
    if (e.type == 0 && e.opcode == 0) return IB_EVENT_QP_REQ_ERR;  // an inbound RDMA write went wrong
    switch (e.status) {
    case 0:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_QP, "AE with status 0!");
        return 0;
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
        return IB_EVENT_QP_ACCESS_ERR;
    case 9: case 10: case 31:
        return IB_EVENT_DEVICE_FATAL;
    case 12: case 13: case 14: case 15:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "Unknown G7 status 0x%x QPID 0x%x", e.status, sq_qid);
        return IB_EVENT_QP_FATAL;
    default:  // 11, 16-30
        return IB_EVENT_QP_FATAL;
    }
}

// Clears the armed flag in the status entry behind a CQ's last slot (the user library
// reads it) and runs the CQ's completion handler.
void _Notify(xriw_cq* chp)
{
    xriw_hw_cq* cq = &chp->cq;
    __atomic_store_n(cq->queue + (ULONG)cq->size * G7NIC_CQE_SIZE + XRIW_CQ_STATUS_ARMED, (UCHAR)0, __ATOMIC_RELEASE);
    if (chp->ibcq.comp_handler != NULL) chp->ibcq.comp_handler(&chp->ibcq, chp->ibcq.cq_context);
}

}  // namespace

void xriw_ev_handler(xriw_dev* dev, ULONG qid, ULONG index)
{
    // The reference keeps the CQ while its handler runs: the destroyer takes it out of
    // the table under the same lock and waits for the count to drain.
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    xriw_cq* chp = _CqAt(dev, qid);
    if (chp != NULL) {
        xriw_cq_get_ref(chp);
        KeReleaseSpinLock(&dev->lock, irql);
        _Notify(chp);
        xriw_cq_put_ref(chp);
        return;
    }
    // A raw queue's ingress queue: its entry in the ingress map names the raw QP (type
    // 2) or the SRQ its filters share (type 3). The QP found holds a reference while its
    // CQ's handler runs: its destroyer takes the entry out under this lock and waits.
    auto* fc = (xriw_db_held*)idr_find(&dev->srqidr, (int)qid);
    const ULONG kind = fc != NULL ? fc->kind : 0;
    xriw_raw_qp* qp = NULL;
    xriw_raw_iq* iq = NULL;
    if (kind == XRIW_HELD_RAW_QP) {
        qp = CONTAINING_RECORD(fc, xriw_raw_qp, db_fc);
        iq = &qp->iq;
    } else if (kind == XRIW_HELD_RAW_RQ) {
        xriw_raw_srq* srq = CONTAINING_RECORD(fc, xriw_raw_srq, db_fc);
        // The entry's filter tid (the adapter's word) names the filter whose QP takes it.
        const ULONG64 at = (ULONG64)index * kRawFilterEntrySize;
        const ULONG tid = at + 8 <= srq->iq.memsize ? G7GetBe32(srq->iq.queue + at + 4) : 0;
        const ULONG base = dev->rdev.lli.adapter->IwarpModeOps->get_ftid_base(dev->rdev.lli.adapter);
        const ULONG fidx = tid - base;
        qp = tid >= base ? (xriw_raw_qp*)idr_find(&dev->rawrqidr, (int)fidx) : NULL;
        if (qp == NULL) {
            KeReleaseSpinLock(&dev->lock, irql);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s cannot find endpoint for fidx %u iqid %u!", __func__,
                     fidx, qid);
            return;
        }
        iq = &srq->iq;
    }
    if (qp == NULL) {
        KeReleaseSpinLock(&dev->lock, irql);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CQ, "%s unknown iqid %d queue type %d", __func__, (int)qid,
                 (int)kind);
        return;
    }
    // The ring's status entry follows its last entry; the user library reads the flag.
    __atomic_store_n(iq->queue + (ULONG)iq->size * XRIW_RAW_IQ_ENTRY_SIZE + XRIW_CQ_STATUS_ARMED, (UCHAR)0,
                     __ATOMIC_RELEASE);
    xriw_qp_add_ref(&qp->ibqp);
    KeReleaseSpinLock(&dev->lock, irql);
    xriw_cq* rcq = qp->rcq;
    if (rcq != NULL && rcq->ibcq.comp_handler != NULL) rcq->ibcq.comp_handler(&rcq->ibcq, rcq->ibcq.cq_context);
    xriw_qp_rem_ref(&qp->ibqp);
}

void post_qp_event(xriw_dev* dev, xriw_cq* chp, xriw_qp* qhp, const UCHAR* err_cqe, ULONG event)
{
    const ErrCqe e = _Decode(err_cqe);
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
             "xriw: AE qpid 0x%x opcode %d status 0x%x type %d wrid.hi 0x%x wrid.lo 0x%x", e.qpid, (int)e.opcode,
             e.status, (int)e.type, e.wrid_hi, e.wrid_lo);
    NicCtx* adapter = dev->rdev.lli.adapter;
    if (adapter != NULL)
        VbdLogEvent(&adapter->ChildRecord, adapter->FunctionalDeviceObject, 3,
                    "AE qpid 0x%x opcode %d status 0x%x type %d wrid.hi 0x%x wrid.lo 0x%x", e.qpid, (int)e.opcode,
                    e.status, (int)e.type, e.wrid_hi, e.wrid_lo);

    // The user library polls these: the fields, then the flag that says they are there.
    PUCHAR status = xriw_qp_status_page(qhp);
    status[XRIW_QP_STATUS_AE_OPCODE] = (UCHAR)e.opcode;
    status[XRIW_QP_STATUS_AE_STATUS] = (UCHAR)e.status;
    status[XRIW_QP_STATUS_AE_TYPE] = (UCHAR)e.type;
    WriteUCharRelease(status + XRIW_QP_STATUS_AE_VALID, 1);
    WriteUCharRelease(chp->cq.queue + (ULONG)chp->cq.size * G7NIC_CQE_SIZE + XRIW_CQ_STATUS_ERROR, 1);

    // Read without the QP's mutex: the modify checks the state again under it.
    const ULONG state = xriw_qp_state(qhp);
    if (state == XRIW_QP_STATE_RTS) {
        xriw_qp_attributes attrs = {};
        attrs.next_state = XRIW_QP_STATE_TERMINATE;
        xriw_modify_rc_qp(qhp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 0);
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "AE in state %d", (int)state);
    }

    if (qhp->ibqp.event_handler != NULL) {
        ib_event ev = {};
        ev.device = &dev->ibdev;
        ev.element.qp = &qhp->ibqp;
        ev.event = event;
        qhp->ibqp.event_handler(&ev, qhp->ibqp.qp_context);
    }
    if (chp->ibcq.comp_handler != NULL) chp->ibcq.comp_handler(&chp->ibcq, chp->ibcq.cq_context);
}

void xriw_ev_dispatch(xriw_dev* dev, const UCHAR* msg)
{
    const ErrCqe e = _Decode(msg);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    // The table's entries are read atomically: the CQ poller looks them up without this lock.
    xriw_qp* qhp = e.qpid < dev->qptab_count
                       ? (xriw_qp*)__atomic_load_n(&dev->qptab[e.qpid], __ATOMIC_ACQUIRE)
                       : NULL;
    if (qhp == NULL) {
        KeReleaseSpinLock(&dev->lock, irql);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
                 "%s: BAD AE qpid 0x%x opcode %d status 0x%x type %d wrid.hi 0x%x wrid.lo 0x%x", kDevName, e.qpid,
                 (int)e.opcode, e.status, (int)e.type, e.wrid_hi, e.wrid_lo);
        return;
    }
    const ULONG cqid = e.type != 0 ? qhp->attr.scq : qhp->attr.rcq;
    xriw_cq* chp = _CqAt(dev, cqid);
    if (chp == NULL) {
        KeReleaseSpinLock(&dev->lock, irql);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
                 "BAD AE cqid 0x%x qpid 0x%x opcode %d status 0x%x type %d wrid.hi 0x%x wrid.lo 0x%x", cqid, e.qpid,
                 (int)e.opcode, e.status, (int)e.type, e.wrid_hi, e.wrid_lo);
        return;
    }
    xriw_qp_add_ref(&qhp->ibqp);
    xriw_cq_get_ref(chp);
    KeReleaseSpinLock(&dev->lock, irql);

    const ULONG event = _EventOf(e, qhp->wq.sq.qid);
    if (event != 0) post_qp_event(dev, chp, qhp, msg, event);

    xriw_cq_put_ref(chp);
    xriw_qp_rem_ref(&qhp->ibqp);
}
