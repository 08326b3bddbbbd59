// CQ polling and flush: CQEs become the core's work completions, reconciled with the
// send and receive queues of the QP that produced them (out-of-order send completions,
// read responses, MSNs); a QP that enters the error state has its outstanding requests
// completed from the CQ's software queue, each exactly once.
#include "nic/trace_log.h"

#include "iwarp/qp.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kCqe = G7NIC_CQE_SIZE;
constexpr ULONG kReadRespStagRtr = 1;  // a read the connection setup issued itself

ULONG _Header(const UCHAR* cqe) { return G7GetBe32(cqe + G7NIC_CQE_HEADER); }
void _SetSw(UCHAR* cqe) { G7PutBe32(cqe + G7NIC_CQE_HEADER, _Header(cqe) | G7NIC_CQE_SW); }
USHORT _SqIndex(const UCHAR* cqe)
{
    USHORT idx;
    memcpy(&idx, cqe + G7NIC_CQE_SQ_INDEX, sizeof(idx));
    return idx;
}
void _PutSqIndex(UCHAR* cqe, USHORT idx) { memcpy(cqe + G7NIC_CQE_SQ_INDEX, &idx, sizeof(idx)); }

const IWARP_MODE_OPS* _Ops(xriw_dev* dev) { return dev->rdev.lli.adapter->IwarpModeOps; }

// Puts the QP in error as its user library sees it.
void _QpError(xriw_wq* wq) { xriw_wq_set_error(wq); }

BOOLEAN _QpInError(const xriw_wq* wq) { return xriw_wq_in_error(wq); }

// The word at 56 of a CQE: the adapter writes it last, atomically, once the rest of the
// entry is in place, so it is read atomically and before anything else of the entry.
ULONG64 _TsWord(const UCHAR* cqe)
{
    const ULONG64 raw = __atomic_load_n((const ULONG64*)(cqe + G7NIC_CQE_TS), __ATOMIC_ACQUIRE);
    UCHAR be[8];
    memcpy(be, &raw, sizeof(be));
    return G7GetBe64(be);
}

// The software queue's count and the error mark are read without the CQ's lock by the
// check for nothing waiting: stored whole.
void _SetSwInUse(xriw_hw_cq* cq, ULONG n) { __atomic_store_n(&cq->sw_in_use, (USHORT)n, __ATOMIC_RELAXED); }
void _SetError(xriw_hw_cq* cq) { __atomic_store_n(&cq->error, (UCHAR)1, __ATOMIC_RELAXED); }

// FALSE, and nothing written, when the software queue is full: an insert then would
// write over the oldest entry, not yet reported.
BOOLEAN _InsertSw(xriw_hw_cq* cq, const UCHAR* cqe)
{
    if (cq->sw_in_use >= cq->size) return FALSE;
    memcpy(cq->sw_queue + (ULONG)cq->sw_pidx * kCqe, cqe, kCqe);
    // A full software queue has lost nothing yet, but the next insert would: the CQ is
    // in error from here on.
    _SetSwInUse(cq, (ULONG)cq->sw_in_use + 1);
    if (cq->sw_in_use == cq->size) _SetError(cq);
    if (++cq->sw_pidx == cq->size) cq->sw_pidx = 0;
    return TRUE;
}

BOOLEAN _SwRoom(const xriw_hw_cq* cq) { return cq->sw_in_use < cq->size; }

void _ConsumeSw(xriw_hw_cq* cq)
{
    _SetSwInUse(cq, (ULONG)cq->sw_in_use - 1);
    if (++cq->sw_cidx == cq->size) cq->sw_cidx = 0;
}

// True when the CQ surely holds nothing to report: an empty software queue and no valid
// entry at the adapter's next position, read without the CQ's lock (fields stored
// whole). An entry arriving meanwhile is found by the next look, as one arriving just
// after a locked look would be. An overrun CQ always has something to say.
BOOLEAN _NothingWaiting(const xriw_hw_cq* cq)
{
    if (__atomic_load_n(&cq->error, __ATOMIC_RELAXED) != 0) return FALSE;
    if (__atomic_load_n(&cq->sw_in_use, __ATOMIC_RELAXED) != 0) return FALSE;
    const USHORT cidx = __atomic_load_n(&cq->cidx, __ATOMIC_RELAXED);
    const UCHAR gen = __atomic_load_n(&cq->gen, __ATOMIC_RELAXED);
    return ((_TsWord(cq->queue + (ULONG)cidx * kCqe) & G7NIC_CQE_GEN) != 0 ? 1 : 0) != gen;
}

ULONG64 _GenWord(const xriw_hw_cq* cq) { return cq->gen != 0 ? G7NIC_CQE_GEN : 0; }

// Whether the SQ index names a request posted and not yet completed: within [cidx, pidx)
// of the ring. A completion naming any other index (the adapter's fault or a stale entry)
// completes nothing.
BOOLEAN _SqOutstanding(const xriw_sq* sq, USHORT idx)
{
    if (idx >= sq->size) return FALSE;
    const USHORT pidx = xriw_wq_read_pidx(&sq->pidx);
    const ULONG ahead = ((ULONG)idx + sq->size - sq->cidx) % sq->size;
    const ULONG outstanding = ((ULONG)pidx + sq->size - sq->cidx) % sq->size;
    return ahead < outstanding;
}

// The SQ index of the oldest READ still waiting for its response, or -1.
int find_pending_read(const xriw_wq* wq)
{
    const xriw_sq* sq = &wq->sq;
    if (sq->sw_sq == NULL) return -1;
    USHORT idx = sq->flush_cidx >= 0 ? (USHORT)sq->flush_cidx : sq->cidx;
    const USHORT pidx = xriw_wq_read_pidx(&sq->pidx);
    while (idx != pidx) {
        const xriw_swsqe* e = &sq->sw_sq[idx];
        if (e->opcode == G7NIC_CQE_OP_READ_REQ && !e->complete && !e->flushed) return idx;
        if (++idx == sq->size) idx = 0;
    }
    return -1;
}

// Turns a read response into the completion of the READ it answers; FALSE when no READ
// waits.
BOOLEAN _ReadCompletion(const xriw_wq* wq, UCHAR* cqe)
{
    const int idx = find_pending_read(wq);
    if (idx < 0) return FALSE;
    const ULONG header = (_Header(cqe) & ~0x7FFu) | (_Header(cqe) & G7NIC_CQE_SW) | G7NIC_CQE_TYPE_SQ |
                         G7NIC_CQE_OP_READ_REQ;
    G7PutBe32(cqe + G7NIC_CQE_HEADER, header);
    G7PutBe32(cqe + G7NIC_CQE_LEN, wq->sq.sw_sq[idx].read_len);
    _PutSqIndex(cqe, (USHORT)idx);
    return TRUE;
}

}  // namespace

// Moves the completions of signalled requests that finished out of order into the
// software queue once every signalled request before them has finished. Entries already
// moved are passed over, so no request is completed twice.
void flush_completed_wrs(xriw_wq* wq, xriw_hw_cq* cq)
{
    xriw_sq* sq = &wq->sq;
    if (sq->sw_sq == NULL) return;
    if (sq->flush_cidx < 0) sq->flush_cidx = (SHORT)sq->cidx;
    USHORT idx = (USHORT)sq->flush_cidx;
    const USHORT pidx = xriw_wq_read_pidx(&sq->pidx);
    while (idx != pidx) {
        xriw_swsqe* e = &sq->sw_sq[idx];
        if (e->signaled && !e->complete) break;
        if (e->signaled && !e->flushed) {
            _SetSw(e->cqe);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s moving cqe into swcq sq idx %u cq idx %u", __func__,
                     (ULONG)idx, (ULONG)cq->sw_pidx);
            // A full software queue takes it no more: it stays complete in the SQ, where
            // the flush or a later move finds it.
            if (!_InsertSw(cq, e->cqe)) break;
            e->flushed = 1;
            sq->flush_cidx = (SHORT)(idx + 1 == sq->size ? 0 : idx + 1);
        }
        if (++idx == sq->size) idx = 0;
    }
}

int xriw_next_hw_cqe(xriw_hw_cq* cq, UCHAR** cqe)
{
    const ULONG prev = cq->cidx == 0 ? (ULONG)cq->size - 1 : (ULONG)cq->cidx - 1;
    const ULONG64 prev_ts = _TsWord(cq->queue + prev * kCqe);
    if (prev_ts != cq->bits_type_ts) {
        // The adapter wrote over an entry the consumer had taken: it lapped us and
        // completions were lost.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s cqid 0x%x overflow: cidx %u", __func__, cq->cqid,
                 (ULONG)cq->cidx);
        _SetError(cq);
        return -RDMA_EOVERFLOW;
    }
    UCHAR* c = cq->queue + (ULONG)cq->cidx * kCqe;
    if (((_TsWord(c) & G7NIC_CQE_GEN) != 0 ? 1 : 0) != cq->gen) return -RDMA_ENODATA;
    *cqe = c;
    return 0;
}

int poll_cq(xriw_dev* dev, xriw_wq* wq, xriw_cq* chp, UCHAR* cqe_out, UCHAR* flushed, ULONG64* wrid, ULONG* credit)
{
    xriw_hw_cq* cq = &chp->cq;
    *flushed = 0;
    *credit = 0;
    const BOOLEAN sw = cq->sw_in_use != 0;
    // A CQ in error reads its adapter's ring no more; its software entries, made by the
    // driver, lost nothing and are still reported.
    if (cq->error && !sw) return -RDMA_ENODATA;
    UCHAR* src;
    if (sw) {
        src = cq->sw_queue + (ULONG)cq->sw_cidx * kCqe;
    } else {
        const int r = xriw_next_hw_cqe(cq, &src);
        if (r != 0) return r;
    }
    // The entry is read once from the ring (the adapter may write it again once consumed)
    // and worked on where the caller takes it.
    UCHAR* cqe = cqe_out;
    memcpy(cqe, src, kCqe);
    const ULONG opcode = G7CqeOpcode(cqe);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ,
             "%s CQE OVF %u qpid 0x%0x genbit %u type %u status 0x%0x opcode 0x%0x len 0x%0x wrid_hi_stag 0x%x "
             "wrid_low_msn 0x%x",
             __func__, (G7GetBe64(cqe + G7NIC_CQE_TS) & G7NIC_CQE_OVERFLOW) != 0 ? 1u : 0u, G7CqeQpId(cqe),
             G7CqeGen(cqe) ? 1u : 0u, G7CqeIsSend(cqe) ? 1u : 0u, G7CqeStatus(cqe), opcode,
             G7GetBe32(cqe + G7NIC_CQE_LEN), G7GetBe32(cqe + G7NIC_CQE_STAG), G7GetBe32(cqe + G7NIC_CQE_MSN));
    int ret = -RDMA_EAGAIN;
    if (wq == NULL) goto consume;
    // Only the software queue holds the driver's own entries: a header bit on an entry of
    // the adapter's ring proves nothing.
    if (ReadAcquire(&wq->flushed) != 0 && !sw) goto consume;  // the flush has accounted for everything
    if (opcode == G7NIC_CQE_OP_TERMINATE) goto consume;
    if (opcode == G7NIC_CQE_OP_READ_RESP) {
        if (G7CqeIsSend(cqe)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s: got egress error in read-response, dropping!",
                     __func__);
            if (G7CqeStatus(cqe) != 0) _QpError(wq);
            goto consume;
        }
        if (G7GetBe32(cqe + G7NIC_CQE_STAG) == kReadRespStagRtr) {
            if (G7CqeStatus(cqe) != 0) _QpError(wq);
            goto consume;
        }
        if (!_ReadCompletion(wq, cqe)) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CQ, "%s qpid 0x%x read response with no READ pending",
                     __func__, wq->sq.qid);
            goto consume;
        }
    }
    if (G7CqeStatus(cqe) != 0 || _QpInError(wq)) {
        *flushed = G7CqeStatus(cqe) == G7NIC_CQE_STATUS_FLUSHED;
        _QpError(wq);
    }
    if (!G7CqeIsSend(cqe)) {
        xriw_rq* rq = &wq->rq;
        if (rq->cidx == xriw_wq_read_pidx(&rq->pidx) || rq->sw_rq == NULL) {
            _QpError(wq);
            goto consume;
        }
        if (G7GetBe32(cqe + G7NIC_CQE_MSN) != rq->msn) {
            _QpError(wq);
            G7PutBe32(cqe + G7NIC_CQE_HEADER, _Header(cqe) | 24u << G7NIC_CQE_STATUS_SHIFT);
        }
        *wrid = rq->sw_rq[rq->cidx];
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s completing rq idx %u", __func__, (ULONG)rq->cidx);
        xriw_wq_advance_cidx(&rq->cidx, rq->size);
        rq->msn++;
        ret = 0;
    } else {
        xriw_sq* sq = &wq->sq;
        const USHORT idx = _SqIndex(cqe);
        if (sq->sw_sq == NULL || !_SqOutstanding(sq, idx)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s qpid 0x%x: send completion for sq idx %u, none outstanding",
                     __func__, sq->qid, (ULONG)idx);
            goto consume;
        }
        if (!sw && idx != sq->cidx) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s out of order completion going in sw_sq at idx %u",
                     __func__, (ULONG)idx);
            memcpy(sq->sw_sq[idx].cqe, cqe, kCqe);
            sq->sw_sq[idx].complete = 1;
            flush_completed_wrs(wq, cq);
            goto consume;
        }
        __atomic_store_n(&sq->cidx, idx, __ATOMIC_RELEASE);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s completing sq idx %u", __func__, (ULONG)idx);
        *wrid = sq->sw_sq[idx].wr_id;
        sq->sw_sq[idx].complete = 1;
        sq->sw_sq[idx].flushed = 1;
        if ((SHORT)sq->cidx == sq->flush_cidx) sq->flush_cidx = -1;
        xriw_wq_advance_cidx(&sq->cidx, sq->size);
        flush_completed_wrs(wq, cq);
        ret = 0;
    }

consume:
    if (sw) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s cq %p cqid 0x%x skip sw cqe cidx %u", __func__,
                 (PVOID)chp, cq->cqid, (ULONG)cq->sw_cidx);
        _ConsumeSw(cq);
    } else {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s cq %p cqid 0x%x skip hw cqe cidx %u", __func__,
                 (PVOID)chp, cq->cqid, (ULONG)cq->cidx);
        _Ops(dev)->cq_consume(&dev->rdev, chp);
    }
    return ret;
}

namespace {

// The QP of a CQE with a reference, or NULL. Read without the device lock: the
// destroyer clears the table entry and then passes through the lock of every CQ of the
// device (a CQE names its QP by the adapter's word, so it may name a QP of another CQ)
// before it drops its reference, so a QP found here under a CQ's lock lives until the
// reference is dropped.
// A CQE in a CQ that is not the one the QP's init named for it (a send completion or a
// read response in the send CQ, a receive in the receive CQ) is none of this QP's: a
// stale entry of a QP that had the id before, or the adapter's error. It is consumed
// without touching the QP, whose queues only the lock of its own CQ guards.
xriw_qp* _QpOfCqe(xriw_dev* dev, xriw_cq* chp, const UCHAR* cqe)
{
    const ULONG qpid = G7CqeQpId(cqe);
    if (qpid >= dev->qptab_count) return NULL;
    auto* qp = (xriw_qp*)__atomic_load_n(&dev->qptab[qpid], __ATOMIC_ACQUIRE);
    if (qp == NULL) return NULL;
    const BOOLEAN send_side = G7CqeIsSend(cqe) || G7CqeOpcode(cqe) == G7NIC_CQE_OP_READ_RESP;
    const ULONG own = send_side ? qp->attr.scq : qp->attr.rcq;
    if (own != chp->cq.cqid) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s cqid 0x%x: a CQE of qpid 0x%x, whose CQ is 0x%x", __func__,
                 chp->cq.cqid, qpid, own);
        return NULL;
    }
    InterlockedIncrement(&qp->refcnt);
    return qp;
}

// A CQ in error has lost completions of its adapter and reads its ring no more, but the
// requests of a flushed QP on it still end for their consumer, who waits for them
// before it closes: the flush stopped where the software queue was full, and the rest
// are moved in here once the consumer has taken what was there. Called under the CQ's
// lock with the software queue empty; the QPs are found as `_QpOfCqe` finds them.
void _RefillFlushed(xriw_dev* dev, xriw_cq* chp)
{
    xriw_hw_cq* cq = &chp->cq;
    if (cq->sw_queue == NULL) return;  // a user CQ's library flushes its own rings
    for (ULONG qpid = 0; qpid < dev->qptab_count && _SwRoom(cq); qpid++) {
        auto* qp = (xriw_qp*)__atomic_load_n(&dev->qptab[qpid], __ATOMIC_ACQUIRE);
        if (qp == NULL) continue;
        const BOOLEAN rq = qp->attr.rcq == cq->cqid;
        const BOOLEAN sq = qp->attr.scq == cq->cqid;
        if (!rq && !sq) continue;
        InterlockedIncrement(&qp->refcnt);
        KeAcquireSpinLockAtDpcLevel(&qp->lock);
        if (ReadAcquire(&qp->wq.flushed) != 0) {
            if (rq) xriw_flush_rq(&qp->wq, cq, 0);
            if (sq) xriw_flush_sq(qp, 0);
        }
        KeReleaseSpinLockFromDpcLevel(&qp->lock);
        xriw_put_qp_ref(qp);
    }
}

// CQE status -> completion status; anything else is unexpected.
BOOLEAN _WcStatus(ULONG status, ULONG* wc)
{
    switch (status) {
    case 0: *wc = 0; return TRUE;
    case 1:
    case 3:
    case 4: *wc = 8; return TRUE;
    case 2: *wc = 4; return TRUE;
    case 5: *wc = 21; return TRUE;
    case 6: *wc = 1; return TRUE;
    case 7:
    case 8: *wc = 6; return TRUE;
    case 12: *wc = IB_WC_WR_FLUSH_ERR; return TRUE;
    case 16: case 17: case 18: case 19: case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 28:
    case 29:
    case 31: *wc = 19; return TRUE;
    default: return FALSE;
    }
}

// An entry the poll can only fail on: a status the completion table has no word for,
// or a send completion of an opcode no request has.
BOOLEAN _Unexpected(const UCHAR* cqe)
{
    ULONG status;
    if (!_WcStatus(G7CqeStatus(cqe), &status)) return TRUE;
    if (!G7CqeIsSend(cqe)) return FALSE;
    switch (G7CqeOpcode(cqe)) {
    case G7NIC_CQE_OP_RDMA_WRITE:
    case G7NIC_CQE_OP_READ_REQ:
    case G7NIC_CQE_OP_READ_RESP:
    case G7NIC_CQE_OP_SEND:
    case G7NIC_CQE_OP_SEND_SE:
    case G7NIC_CQE_OP_SEND_INV:
    case G7NIC_CQE_OP_SEND_SE_INV:
    case G7NIC_CQE_OP_TERMINATE:
    case G7NIC_CQE_OP_BIND_MW:
    case G7NIC_CQE_OP_FAST_REG:
    case G7NIC_CQE_OP_LOCAL_INV: return FALSE;
    default: return TRUE;
    }
}

}  // namespace

int xriw_poll_cq_one(xriw_dev* dev, xriw_cq* chp, ib_wc* wc, BOOLEAN hold_unexpected)
{
    xriw_hw_cq* cq = &chp->cq;
    // An overrun CQ lost completions: once the flushed requests of its QPs are reported,
    // it says so on every poll until it is destroyed.
    if (cq->error && cq->sw_in_use == 0) _RefillFlushed(dev, chp);
    if (cq->error && cq->sw_in_use == 0) return -RDMA_EOVERFLOW;
    UCHAR* peek;
    if (cq->sw_in_use != 0) {
        peek = cq->sw_queue + (ULONG)cq->sw_cidx * kCqe;
    } else {
        const int r = xriw_next_hw_cqe(cq, &peek);
        if (r != 0) return r;
    }
    if (hold_unexpected && _Unexpected(peek)) return -RDMA_EBUSY;
    xriw_qp* qp = _QpOfCqe(dev, chp, peek);
    UCHAR cqe[G7NIC_CQE_SIZE];
    UCHAR flushed = 0;
    ULONG64 wrid = 0;
    ULONG credit = 0;
    int ret = poll_cq(dev, qp != NULL ? &qp->wq : NULL, chp, cqe, &flushed, &wrid, &credit);
    const ULONG qpid = qp != NULL ? qp->wq.sq.qid : 0;
    // Copied while the reference holds the QP: its consumer reads them after the poll.
    wc->qp = qp != NULL ? &qp->ibqp : NULL;
    wc->qp_num = qp != NULL ? qp->ibqp.qp_num : 0;
    wc->qp_context = qp != NULL ? qp->ibqp.qp_context : NULL;
    if (qp != NULL) xriw_put_qp_ref(qp);
    if (ret != 0) return ret;

    const ULONG status = G7CqeStatus(cqe);
    const ULONG opcode = G7CqeOpcode(cqe);
    wc->wc_flags = 0;
    wc->vendor_err = status;
    wc->wr_id = wrid;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ,
             "%s qpid 0x%x type %d opcode %d status 0x%x len %u wrid hi 0x%x lo 0x%x cookie 0x%llx", __func__, qpid,
             G7CqeIsSend(cqe) ? 1 : 0, (int)opcode, status, G7GetBe32(cqe + G7NIC_CQE_LEN),
             G7GetBe32(cqe + G7NIC_CQE_STAG), G7GetBe32(cqe + G7NIC_CQE_MSN), (unsigned long long)wrid);
    if (!G7CqeIsSend(cqe)) {
        wc->byte_len = status == 0 ? G7GetBe32(cqe + G7NIC_CQE_LEN) : 0;
        wc->opcode = IB_WC_RECV;
        if (opcode == G7NIC_CQE_OP_SEND_INV || opcode == G7NIC_CQE_OP_SEND_SE_INV) {
            wc->ex.invalidate_rkey = G7GetBe32(cqe + G7NIC_CQE_STAG);
            wc->wc_flags |= IB_WC_WITH_INVALIDATE;
        }
    } else {
        switch (opcode) {
        case G7NIC_CQE_OP_RDMA_WRITE: wc->opcode = IB_WC_RDMA_WRITE; break;
        case G7NIC_CQE_OP_READ_REQ:
            wc->opcode = IB_WC_RDMA_READ;
            wc->byte_len = G7GetBe32(cqe + G7NIC_CQE_LEN);
            break;
        case G7NIC_CQE_OP_SEND:
        case G7NIC_CQE_OP_SEND_SE: wc->opcode = IB_WC_SEND; break;
        case G7NIC_CQE_OP_SEND_INV:
        case G7NIC_CQE_OP_SEND_SE_INV:
            wc->opcode = IB_WC_SEND;
            wc->wc_flags |= IB_WC_WITH_INVALIDATE;
            break;
        case G7NIC_CQE_OP_BIND_MW: wc->opcode = IB_WC_BIND_MW; break;
        case G7NIC_CQE_OP_FAST_REG: wc->opcode = IB_WC_FAST_REG_MR; break;
        case G7NIC_CQE_OP_LOCAL_INV: wc->opcode = IB_WC_LOCAL_INV; break;
        default:
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "Unexpected opcode %d in the CQE received for QPID=0x%0x",
                     (int)opcode, qpid);
            return -RDMA_EINVAL;
        }
    }
    if (flushed) {
        wc->status = IB_WC_WR_FLUSH_ERR;
    } else if (!_WcStatus(status, &wc->status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "Unexpected cqe_status 0x%x for QPID=0x%0x", status, qpid);
        return -RDMA_EINVAL;
    }
    return 0;
}

int xriw_poll_cq(ib_cq* ibcq, int n, ib_wc* wc)
{
    xriw_cq* chp = to_xriw_cq(ibcq);
    if (n == 0) return xriw_sw_cqe_count(chp);
    if (n < 0) return -RDMA_EINVAL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&chp->lock, &lh);
    int count = 0;
    int ret;
    do {
        // Once completions are taken, an entry that can only fail the poll stays where
        // it is: they are handed over and the next poll reports it.
        ret = xriw_poll_cq_one(chp->dev, chp, wc + count, count > 0);
        if (ret == 0) count++;
    } while (ret == -RDMA_EAGAIN || (ret == 0 && count < n));
    rdma_spin_unlock(&lh);
    // Completions already taken are handed over; an overrun is reported by the next poll.
    if (ret == 0 || ret == -RDMA_ENODATA || ret == -RDMA_EBUSY || (ret == -RDMA_EOVERFLOW && count > 0))
        return count;
    return ret;
}

void xriw_flush_hw_cq(xriw_dev* dev, xriw_cq* chp)
{
    xriw_hw_cq* cq = &chp->cq;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s  cqid 0x%x", __func__, cq->cqid);
    UCHAR* hw;
    while (!cq->error && xriw_next_hw_cqe(cq, &hw) == 0) {
        UCHAR cqe[G7NIC_CQE_SIZE];
        memcpy(cqe, hw, kCqe);
        xriw_qp* qp = _QpOfCqe(dev, chp, cqe);
        const ULONG opcode = G7CqeOpcode(cqe);
        BOOLEAN keep = qp != NULL && opcode != G7NIC_CQE_OP_TERMINATE;
        if (keep && opcode == G7NIC_CQE_OP_READ_RESP) {
            if (G7CqeIsSend(cqe)) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s: got egress error in read-response, dropping!",
                         __func__);
                keep = FALSE;
            } else if (G7GetBe32(cqe + G7NIC_CQE_STAG) == kReadRespStagRtr || !_ReadCompletion(&qp->wq, cqe)) {
                keep = FALSE;
            }
        }
        if (keep) {
            if (G7CqeIsSend(cqe)) {
                xriw_sq* sq = &qp->wq.sq;
                const USHORT idx = _SqIndex(cqe);
                if (sq->sw_sq != NULL && _SqOutstanding(sq, idx)) {
                    memcpy(sq->sw_sq[idx].cqe, cqe, kCqe);
                    sq->sw_sq[idx].complete = 1;
                    flush_completed_wrs(&qp->wq, cq);
                }
            } else {
                _SetSw(cqe);
                _InsertSw(cq, cqe);
            }
        }
        if (qp != NULL) xriw_put_qp_ref(qp);
        _Ops(dev)->cq_consume(&dev->rdev, chp);
    }
}

int xriw_sw_cqe_count(xriw_cq* chp)
{
    if (_NothingWaiting(&chp->cq)) return 0;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&chp->lock, &lh);
    xriw_flush_hw_cq(chp->dev, chp);
    if (chp->cq.error && chp->cq.sw_in_use == 0) _RefillFlushed(chp->dev, chp);
    const int n = chp->cq.error && chp->cq.sw_in_use == 0 ? -RDMA_EOVERFLOW : (int)chp->cq.sw_in_use;
    rdma_spin_unlock(&lh);
    return n;
}

void xriw_drop_qp_cqes(xriw_dev* dev, xriw_cq* chp, ULONG qpid)
{
    xriw_hw_cq* cq = &chp->cq;
    // A user CQ's entries are its library's to take.
    if (cq->sw_queue == NULL) return;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&chp->lock, &lh);
    xriw_flush_hw_cq(dev, chp);
    USHORT from = cq->sw_cidx;
    USHORT to = cq->sw_cidx;
    ULONG kept = 0;
    for (ULONG n = 0; n < cq->sw_in_use; n++) {
        const UCHAR* c = cq->sw_queue + (ULONG)from * kCqe;
        if (G7CqeQpId(c) != qpid) {
            if (to != from) memcpy(cq->sw_queue + (ULONG)to * kCqe, c, kCqe);
            if (++to == cq->size) to = 0;
            kept++;
        }
        if (++from == cq->size) from = 0;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s cqid 0x%x qpid 0x%x: %u of %u dropped", __func__, cq->cqid,
             qpid, (ULONG)cq->sw_in_use - kept, (ULONG)cq->sw_in_use);
    cq->sw_pidx = to;
    _SetSwInUse(cq, kept);
    rdma_spin_unlock(&lh);
}

void xriw_count_rcqes(xriw_hw_cq* cq, xriw_wq* wq, int* count)
{
    *count = 0;
    USHORT i = cq->sw_cidx;
    for (ULONG n = 0; n < cq->sw_in_use; n++) {
        const UCHAR* c = cq->sw_queue + (ULONG)i * kCqe;
        const ULONG op = G7CqeOpcode(c);
        if (!G7CqeIsSend(c) && op != G7NIC_CQE_OP_READ_RESP && G7CqeQpId(c) == wq->sq.qid &&
            op != G7NIC_CQE_OP_TERMINATE && op != G7NIC_CQE_OP_RDMA_WRITE &&
            (op < G7NIC_CQE_OP_SEND || op > G7NIC_CQE_OP_SEND_SE_INV || wq->rq.cidx != xriw_wq_read_pidx(&wq->rq.pidx)))
            (*count)++;
        if (++i == cq->size) i = 0;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s cq %p count %d", __func__, (PVOID)cq, *count);
}

void xriw_count_scqes(xriw_hw_cq* cq, xriw_wq* wq, int* count)
{
    *count = 0;
    USHORT i = cq->sw_cidx;
    for (ULONG n = 0; n < cq->sw_in_use; n++) {
        const UCHAR* c = cq->sw_queue + (ULONG)i * kCqe;
        if (G7CqeQpId(c) == wq->sq.qid) {
            const ULONG op = G7CqeOpcode(c);
            if ((G7CqeIsSend(c) && op != G7NIC_CQE_OP_READ_RESP) ||
                (op == G7NIC_CQE_OP_READ_RESP && find_pending_read(wq) >= 0))
                (*count)++;
        }
        if (++i == cq->size) i = 0;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s cq %p count %d", __func__, (PVOID)cq, *count);
}

int xriw_flush_rq(xriw_wq* wq, xriw_hw_cq* cq, int count)
{
    const xriw_rq* rq = &wq->rq;
    int in_use = (int)xriw_wq_read_pidx(&rq->pidx) - (int)rq->cidx;
    if (in_use < 0) in_use += rq->size;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s wq %p cq %p rq.in_use %u skip count %u", __func__,
             (PVOID)wq, (PVOID)cq, (ULONG)in_use, (ULONG)count);
    int inserted = 0;
    // A full software queue ends the flush here (the CQ is in error from then on): the
    // rest are moved in once the consumer has taken those (see _RefillFlushed).
    for (int n = in_use - count; n > 0 && _SwRoom(cq); n--) {
        UCHAR cqe[G7NIC_CQE_SIZE] = {};
        G7PutBe32(cqe + G7NIC_CQE_HEADER, wq->sq.qid << G7NIC_CQE_QPID_SHIFT | 0x983);
        G7PutBe64(cqe + G7NIC_CQE_TS, _GenWord(cq));
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s wq %p cq %p sw_cidx %u sw_pidx %u", "insert_recv_cqe",
                 (PVOID)wq, (PVOID)cq, (ULONG)cq->sw_cidx, (ULONG)cq->sw_pidx);
        _InsertSw(cq, cqe);
        inserted++;
    }
    return inserted;
}

void insert_sq_cqe(xriw_wq* wq, xriw_hw_cq* cq, xriw_swsqe* swcqe)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "%s wq %p cq %p sw_cidx %u sw_pidx %u", __func__, (PVOID)wq,
             (PVOID)cq, (ULONG)cq->sw_cidx, (ULONG)cq->sw_pidx);
    UCHAR cqe[G7NIC_CQE_SIZE] = {};
    G7PutBe32(cqe + G7NIC_CQE_HEADER, wq->sq.qid << G7NIC_CQE_QPID_SHIFT | 0x990 | (swcqe->opcode & 0xF));
    _PutSqIndex(cqe, swcqe->sq_wptr);
    G7PutBe64(cqe + G7NIC_CQE_TS, _GenWord(cq));
    _InsertSw(cq, cqe);
}

// Every request not yet completed gets one completion: the one the adapter gave it when
// it finished behind a request still outstanding, else a flush. Requests whose
// completion is in the software queue already are passed over (`count`, the number of
// those, is not needed to find them), so none is completed twice.
int xriw_flush_sq(xriw_qp* qp, int count)
{
    UNREFERENCED_PARAMETER(count);
    xriw_wq* wq = &qp->wq;
    xriw_sq* sq = &wq->sq;
    if (sq->sw_sq == NULL || qp->ibqp.send_cq == NULL) return 0;
    xriw_hw_cq* cq = &to_xriw_cq(qp->ibqp.send_cq)->cq;
    int inserted = 0;
    // Before the flush index every request is complete: moved already, or unsignalled and
    // finished before a signalled one that was.
    const USHORT start = sq->flush_cidx >= 0 ? (USHORT)sq->flush_cidx : sq->cidx;
    const USHORT pidx = xriw_wq_read_pidx(&sq->pidx);
    USHORT idx = start;
    for (; idx != pidx && _SwRoom(cq); idx = (USHORT)(idx + 1 == sq->size ? 0 : idx + 1)) {
        xriw_swsqe* e = &sq->sw_sq[idx];
        if (e->flushed) continue;
        e->flushed = 1;
        if (e->complete) {
            _SetSw(e->cqe);
            _InsertSw(cq, e->cqe);
        } else {
            insert_sq_cqe(wq, cq, e);
        }
        inserted++;
    }
    // Everything up to here is in the software queue now; a full one (the CQ in error)
    // stopped the flush, which goes on from here when there is room (_RefillFlushed).
    sq->flush_cidx = (SHORT)idx;
    return inserted;
}

BOOLEAN xriw_solicited_cqe_pending(xriw_cq* chp)
{
    if (_NothingWaiting(&chp->cq)) return FALSE;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&chp->lock, &lh);
    xriw_flush_hw_cq(chp->dev, chp);
    BOOLEAN found = FALSE;
    USHORT i = chp->cq.sw_cidx;
    for (ULONG n = 0; n < chp->cq.sw_in_use && !found; n++) {
        const UCHAR* c = chp->cq.sw_queue + (ULONG)i * kCqe;
        const ULONG op = G7CqeOpcode(c);
        found = !G7CqeIsSend(c) && (op == G7NIC_CQE_OP_SEND_SE || op == G7NIC_CQE_OP_SEND_SE_INV);
        if (++i == chp->cq.size) i = 0;
    }
    rdma_spin_unlock(&lh);
    return found;
}
