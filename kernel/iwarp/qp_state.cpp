// RC queue-pair state changes: the transition table of xriw_modify_rc_qp, FW_RI_WR init
// and fini, the TERMINATE message and its codes, and the flush of outstanding work.
#include "nic/trace_log.h"

#include "iwarp/qp_state.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/ofld_send.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/skb.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kRequestTag = RDMA_TAG("qp07");
constexpr ULONG kDisconnectTag = RDMA_TAG("qp08");
// How often, and how far apart, a fini that could not be sent is tried again.
constexpr ULONG kFiniSendRounds = 20;
constexpr ULONG kFiniSendPause100ns = 50'000;  // 5 ms

// The mask bits that change attributes only an IDLE QP may change.
constexpr ULONG kIdleOnlyBits = XRIW_QP_ATTR_ENABLE_RDMA_READ | XRIW_QP_ATTR_ENABLE_RDMA_WRITE |
                                XRIW_QP_ATTR_MAX_ORD | XRIW_QP_ATTR_MAX_IRD | XRIW_QP_ATTR_LLP_STREAM_HANDLE |
                                XRIW_QP_ATTR_0x800000 | XRIW_QP_ATTR_MPA_ATTR | XRIW_QP_ATTR_0x2000000;

const IWARP_MODE_OPS* _Ops(xriw_dev* dev) { return dev->rdev.lli.adapter->IwarpModeOps; }

xriw_ep* _Ep(xriw_qp* qp) { return (xriw_ep*)qp->ep; }

BOOLEAN _IsUser(xriw_qp* qp) { return qp->ibqp.uobject != NULL; }

// A stopped device, or one whose adapter answers nothing any more: its consumers are
// going (or must be able to), and their requests are flushed even where the adapter may
// still hold the QP (its rings stay with the device until it ends).
BOOLEAN _DeviceEnding(xriw_dev* dev)
{
    return (InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_STOPPED) != 0 ||
           xriw_adapter_failed(&dev->rdev);
}

void _SetRqError(xriw_qp* qp)
{
    if (qp->wq.rq.queue != NULL)
        xriw_wq_set_error(&qp->wq);
    else
        KeMemoryBarrier();
}

// A zeroed FW_RI_WR of `type` for the endpoint, or NULL. `buf` is the endpoint's spare
// when the caller has one, else a fresh buffer is taken.
skb* _RiWr(xriw_dev* dev, xriw_ep* ep, skb* spare, UCHAR type)
{
    skb* buf = spare != NULL ? spare : _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, G7NIC_FW_RI_WR_SIZE, kRequestTag);
    if (buf == NULL) return NULL;
    PUCHAR w = skb_put(buf, G7NIC_FW_RI_WR_SIZE);
    memset(w, 0, G7NIC_FW_RI_WR_SIZE);
    buf->queue = ep->txq_idx * 2;
    const BOOLEAN term = type == G7NIC_FW_RI_TYPE_TERMINATE;
    G7PutBe32(w, term ? G7NIC_FW_RI_WR_TERM_WORD0 : G7NIC_FW_RI_WR_WORD0);
    G7PutBe32(w + 4, ep->hwtid << 8 | G7NIC_FW_RI_WR_LEN16);
    // The cookie of a request that wants an answer is put in as it goes out
    // (_SendAndWait): the endpoint's record is used again for the next request, which
    // must not take a late answer to this one for its own.
    w[G7NIC_FW_RI_TYPE] = type;
    return buf;
}

// One of the endpoint's reserved packet contexts, or NULL (a fresh one is then taken).
pkt_ctx* _TakeSpare(xriw_ep* ep) { return get_spare_pkt(&ep->com); }

// Waits for the firmware's answer to the request just sent, with the QP's mutex held: in
// bounded rounds (ended at once when the adapter is known failed), so that a firmware
// that stays silent leaves the QP unbound in ERROR instead of blocking every later modify
// of it.
int _WaitReply(xriw_dev* dev, xriw_ep* ep, ULONG qid, const char* caller, BOOLEAN* answered)
{
    const int ret = xriw_wait_for_reply(&dev->rdev, &ep->com.wr_wait, ep->hwtid, qid, caller, answered);
    xriw_wait_record_forget(&ep->com.wr_wait);
    return ret;
}

// `answered`: whether the firmware answered (whatever it said): it then holds the QP in
// RDMA mode or not as the request asked, where a request never sent or given up on
// leaves that unknown. `sent`: the request went out.
int _SendAndWait(xriw_dev* dev, xriw_ep* ep, skb* buf, pkt_ctx* spare, xriw_qp* qp, const char* caller,
                 BOOLEAN* answered, BOOLEAN* sent)
{
    *answered = FALSE;
    *sent = FALSE;
    // A wake that found no waiter (a peer's abort before this request, which is often what
    // sends a fini) must not stand in for this request's answer: the wait would end at
    // once and the answer, arriving after, would find no one.
    {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&ep->com.wr_wait.lock, &lh);
        ep->com.wr_wait.done = 0;
        InterlockedExchange(&ep->com.wr_wait.reply, 0);
        rdma_spin_unlock(&lh);
    }
    // An init or fini cannot fail for want of a reply record: a fini left unsent would
    // leave the adapter running a QP whose buffers its consumer is given back. Only a
    // stopped device, which runs nothing any more, ends the wait.
    const ULONG64 cookie = xriw_wait_record_expect_or_stop(&dev->rdev, &ep->com.wr_wait);
    if (cookie == 0) {
        _Ops(dev)->free_skb(dev->rdev.lli.adapter, buf);
        if (spare != NULL) free_pkt_ctx_cb(dev->rdev.lli.adapter, spare);
        return -RDMA_EIO;
    }
    // Written the way the reply handler reads it back (as every firmware request does).
    G7PutBe64(buf->data + G7NIC_RI_WR_COOKIE, cookie);
    int ret = xriw_ofld_send(&dev->rdev, buf, spare, spare != NULL ? free_pkt_ctx_cb : NULL);
    if (ret != 0) {
        xriw_wait_record_forget(&ep->com.wr_wait);
        return ret;
    }
    *sent = TRUE;
    return _WaitReply(dev, ep, qp->wq.sq.qid, caller, answered);
}

// The ready-to-receive request an initiator's init carries (a 3-unit SQ request).
void _PutRtr(PUCHAR rtr, UCHAR p2p_type)
{
    switch (p2p_type) {
    case G7NIC_FW_RI_P2P_WRITE:
        rtr[0] = 0x14;
        rtr[7] = 3;
        G7PutBe32(rtr + 20, G7NIC_RTR_STAG);
        G7PutBe64(rtr + 24, 1);
        // An immediate header of length 0 at 32.
        break;
    case G7NIC_FW_RI_P2P_READ:
        rtr[0] = 0x16;
        rtr[7] = 3;
        G7PutBe32(rtr + 16, G7NIC_RTR_STAG);
        G7PutBe32(rtr + 24, 1);
        G7PutBe32(rtr + 32, G7NIC_RTR_STAG);
        G7PutBe32(rtr + 40, 1);
        break;
    default: break;
    }
}

}  // namespace

void free_pkt_ctx_cb(NicCtx* Adapter, pkt_ctx* Packet)
{
    Packet->ChainNext = NULL;
    G7Iwarp_FreePktCtxChain(Adapter, Packet);
}

xriw_term_codes build_term_codes(const UCHAR* err_cqe)
{
    xriw_term_codes t = {0, 0};
    if (err_cqe == NULL) return t;
    const ULONG header = G7GetBe32(err_cqe + 8);
    const ULONG opcode = header & 0xF;
    const BOOLEAN sq = (header >> 4) & 1;
    const ULONG status = (header >> 5) & 0x1F;
    const BOOLEAN w = opcode == 0 || (opcode == 2 && !sq);  // a tagged (write-type) message
    const BOOLEAN s = opcode == 4 || opcode == 6;             // a send with invalidate
    auto set = [&t](UCHAR layer_etype, UCHAR ecode) {
        t.layer_etype = layer_etype;
        t.ecode = ecode;
    };
    switch (status) {
    case 1: s ? set(2, 9) : set(1, 0); break;
    case 2: set(1, s ? 9 : 3); break;
    case 3: set(1, 3); break;
    case 4: set(1, 2); break;
    case 5: set(1, 4); break;
    case 6: set(w ? 0x11 : 1, 1); break;
    case 7:
    case 8: set(2, 9); break;
    case 11: set(0x11, 1); break;
    case 16: set(0x23, 2); break;
    case 17: set(0x23, 3); break;
    case 18: set(0x12, 5); break;
    case 19: set(0x12, 2); break;
    case 20: w ? set(0x11, 4) : set(0x12, 6); break;
    case 21: set(2, 5); break;
    case 22: set(2, 6); break;
    case 23: set(0x12, 1); break;
    case 24:
    case 27:
    case 28:
    case 29: set(0x12, 3); break;
    case 25: set(0x10, 0); break;
    case 26: set(0x12, 4); break;
    default: break;
    }
    return t;
}

void set_state(xriw_qp* qp, ULONG state)
{
    KIRQL irql;
    KeAcquireSpinLock(&qp->lock, &irql);
    InterlockedExchange((LONG volatile*)&qp->attr.state, (LONG)state);
    KeReleaseSpinLock(&qp->lock, irql);
}

int rdma_init(xriw_dev* dev, xriw_qp* qp)
{
    xriw_ep* ep = _Ep(qp);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qhp %p qid 0x%x tid %u ird %u ord %u", __func__, (PVOID)qp,
             qp->wq.sq.qid, ep->hwtid, qp->attr.ird, qp->attr.ord);
    skb* buf = _RiWr(dev, ep, NULL, G7NIC_FW_RI_TYPE_INIT);
    if (buf == NULL) return -RDMA_ENOMEM;
    int ret = alloc_ird(dev, qp->attr.ird);
    if (ret != 0) {
        qp->attr.ird = 0;
        _Ops(dev)->free_skb(dev->rdev.lli.adapter, buf);
        return -RDMA_ENOMEM;
    }
    const xriw_qp_attributes& a = qp->attr;
    PUCHAR w = buf->data;
    w[G7NIC_FW_RI_INIT_P2P] = (UCHAR)((a.initiator ? G7NIC_FW_RI_INITIATOR : 0) | (a.p2p_type & G7NIC_FW_RI_P2P_MASK));
    w[G7NIC_FW_RI_INIT_MPA] = (UCHAR)(G7NIC_FW_RI_MPA_ALWAYS | (a.recv_marker_enabled ? G7NIC_FW_RI_MPA_RECV_MARKER : 0) |
                                      (a.xmit_marker_enabled ? G7NIC_FW_RI_MPA_XMIT_MARKER : 0) |
                                      (a.crc_enabled ? G7NIC_FW_RI_MPA_CRC : 0));
    w[G7NIC_FW_RI_INIT_CAPS] = _IsUser(qp) ? 0x07 : 0x1F;
    G7PutBe16(w + G7NIC_FW_RI_INIT_RQ_POSTED, qp->wq.rq.cidx != xriw_wq_read_pidx(&qp->wq.rq.pidx) ? 1 : 0);
    G7PutBe32(w + G7NIC_FW_RI_INIT_PD, a.pd);
    G7PutBe32(w + G7NIC_FW_RI_INIT_QID, qp->wq.sq.qid);
    G7PutBe32(w + G7NIC_FW_RI_INIT_SQ, qp->wq.sq.qid);
    G7PutBe32(w + G7NIC_FW_RI_INIT_RQ, qp->wq.rq.qid);
    G7PutBe32(w + G7NIC_FW_RI_INIT_SCQ, a.scq);
    G7PutBe32(w + G7NIC_FW_RI_INIT_RCQ, a.rcq);
    G7PutBe32(w + G7NIC_FW_RI_INIT_ORD, a.ord);
    G7PutBe32(w + G7NIC_FW_RI_INIT_IRD, a.ird);
    G7PutBe32(w + G7NIC_FW_RI_INIT_SNDSEQ, ep->snd_seq);
    G7PutBe32(w + G7NIC_FW_RI_INIT_RCVSEQ, ep->rcv_seq);
    G7PutBe32(w + G7NIC_FW_RI_INIT_RQT_SIZE, qp->wq.rq.rqt_size);
    G7PutBe32(w + G7NIC_FW_RI_INIT_RQT_ADDR, qp->wq.rq.rqt_hwaddr - dev->rdev.lli.vres->rqt.start);
    if (a.initiator) _PutRtr(w + G7NIC_FW_RI_INIT_RTR, a.p2p_type);
    InterlockedExchange(&qp->fini_answered, 0);

    BOOLEAN answered = FALSE;
    BOOLEAN sent = FALSE;
    ret = _SendAndWait(dev, ep, buf, NULL, qp, "rdma_init", &answered, &sent);
    // An init whose answer was given up on may yet have moved the QP into RDMA mode.
    if (sent && !answered) InterlockedExchange(&qp->adapter_holds, 1);
    if (ret != 0) {
        free_ird(dev, qp->attr.ird);
        qp->attr.ird = 0;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ret %d", __func__, ret);
    return ret;
}

int rdma_fini(xriw_dev* dev, xriw_qp* qp, xriw_ep* ep)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qhp %p qid 0x%x tid %u", __func__, (PVOID)qp, qp->wq.sq.qid,
             ep->hwtid);
    BOOLEAN answered = FALSE;
    BOOLEAN sent = FALSE;
    int ret = -RDMA_ENOMEM;
    // A fini that could not go out (no buffer for it, or the send found no room) is tried
    // again for a while: the adapter runs the QP until it gets one. A stopped or failed
    // device sends nothing, and is not waited for.
    for (ULONG round = 1;; round++) {
        skb* buf = _RiWr(dev, ep, ep->com.spare_skb, G7NIC_FW_RI_TYPE_FINI);
        ep->com.spare_skb = NULL;
        ret = buf != NULL ? _SendAndWait(dev, ep, buf, _TakeSpare(ep), qp, "rdma_fini", &answered, &sent)
                          : -RDMA_ENOMEM;
        if (sent || round >= kFiniSendRounds || _DeviceEnding(dev)) break;
        LARGE_INTEGER pause;
        pause.QuadPart = -(LONGLONG)kFiniSendPause100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    if (!sent)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s qhp %p qid 0x%x: the fini could not be sent (%d)", __func__,
                 (PVOID)qp, qp->wq.sq.qid, ret);
    // Only an answered fini says the adapter let the QP go; one given up on, or never
    // sent, says nothing of the kind, and the rings stay until the device ends. The
    // requests are flushed all the same, whatever became of the fini: the consumer waits
    // for them before it closes, and would otherwise wait for good (nothing tries a fini
    // again once the QP is unbound in ERROR), while the connection it ran on is ended
    // by the disconnect that follows a fini.
    InterlockedExchange(&qp->fini_answered, 1);
    InterlockedExchange(&qp->adapter_holds, answered ? 0 : 1);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ret %d", __func__, ret);
    return ret;
}

int post_terminate(xriw_qp* qp, const UCHAR* err_cqe)
{
    xriw_ep* ep = _Ep(qp);
    xriw_dev* dev = qp->dev;
    if (ep == NULL) return -RDMA_EINVAL;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qhp %p qid 0x%x tid %u", __func__, (PVOID)qp, qp->wq.sq.qid,
             ep->hwtid);
    skb* buf = _RiWr(dev, ep, ep->com.spare_skb, G7NIC_FW_RI_TYPE_TERMINATE);
    ep->com.spare_skb = NULL;
    if (buf == NULL) return -RDMA_ENOMEM;
    PUCHAR w = buf->data;
    G7PutBe32(w + G7NIC_FW_RI_TERM_LEN, 4);
    xriw_term_codes t = {qp->attr.layer_etype, qp->attr.ecode};
    if (t.layer_etype != 0x23) t = build_term_codes(err_cqe);
    w[G7NIC_FW_RI_TERM_LAYER_ETYPE] = t.layer_etype;
    w[G7NIC_FW_RI_TERM_ECODE] = t.ecode;
    pkt_ctx* spare = _TakeSpare(ep);
    return xriw_ofld_send(&dev->rdev, buf, spare, spare != NULL ? free_pkt_ctx_cb : NULL);
}

void __flush_qp(xriw_qp* qp, xriw_cq* rchp, xriw_cq* schp)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qhp %p rchp %p schp %p", __func__, (PVOID)qp, (PVOID)rchp,
             (PVOID)schp);
    xriw_dev* dev = qp->dev;
    RDMA_LOCK_HANDLE lh;
    BOOLEAN notify = FALSE;
    if (rchp != NULL) {
        rdma_spin_lock(&rchp->lock, &lh);
        KeAcquireSpinLockAtDpcLevel(&qp->lock);
        if (ReadAcquire(&qp->wq.flushed) != 0) {
            KeReleaseSpinLockFromDpcLevel(&qp->lock);
            rdma_spin_unlock(&lh);
            return;
        }
        InterlockedExchange(&qp->wq.flushed, 1);
        xriw_flush_hw_cq(dev, rchp);
        int count = 0;
        xriw_count_rcqes(&rchp->cq, &qp->wq, &count);
        xriw_flush_rq(&qp->wq, &rchp->cq, count);
        notify = rchp->cq.sw_in_use != 0;
        KeReleaseSpinLockFromDpcLevel(&qp->lock);
        rdma_spin_unlock(&lh);
        if (notify && rchp->ibcq.comp_handler != NULL) rchp->ibcq.comp_handler(&rchp->ibcq, rchp->ibcq.cq_context);
    }
    if (schp != NULL) {
        rdma_spin_lock(&schp->lock, &lh);
        KeAcquireSpinLockAtDpcLevel(&qp->lock);
        InterlockedExchange(&qp->wq.flushed, 1);
        if (schp != rchp) xriw_flush_hw_cq(dev, schp);
        xriw_flush_sq(qp, 0);
        notify = schp->cq.sw_in_use != 0;
        KeReleaseSpinLockFromDpcLevel(&qp->lock);
        rdma_spin_unlock(&lh);
        if (notify && schp->ibcq.comp_handler != NULL) schp->ibcq.comp_handler(&schp->ibcq, schp->ibcq.cq_context);
    }
}

void flush_qp(xriw_qp* qp)
{
    _SetRqError(qp);
    // Completing a request hands its buffers back: not while the adapter may still write
    // them, after an init it never answered. Those requests stay outstanding until the
    // fini goes out (see rdma_fini) or the device stops or fails, when its consumers must
    // be able to end.
    if (ReadAcquire(&qp->adapter_holds) != 0 && ReadAcquire(&qp->fini_answered) == 0 && !_DeviceEnding(qp->dev)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s qhp %p qid 0x%x: not flushed, the adapter may still run it",
                 __func__, (PVOID)qp, qp->wq.sq.qid);
        return;
    }
    xriw_cq* rchp = qp->ibqp.recv_cq != NULL ? to_xriw_cq(qp->ibqp.recv_cq) : NULL;
    xriw_cq* schp = qp->ibqp.send_cq != NULL ? to_xriw_cq(qp->ibqp.send_cq) : NULL;
    if (!_IsUser(qp)) {
        __flush_qp(qp, rchp, schp);
        return;
    }
    // The user library flushes its own rings once it sees its CQs in error.
    xriw_cq* cqs[2] = {rchp, schp != rchp ? schp : NULL};
    for (xriw_cq* chp : cqs) {
        if (chp == NULL) continue;
        WriteUCharRelease(chp->cq.queue + (ULONG)chp->cq.size * XRIW_CQE_SIZE + XRIW_CQ_STATUS_ERROR, 1);
        KeMemoryBarrier();
        if (chp->ibcq.comp_handler != NULL) chp->ibcq.comp_handler(&chp->ibcq, chp->ibcq.cq_context);
    }
}

namespace {

// Unbind: the QP forgets its endpoint, goes to ERROR and is flushed; its reference on
// the endpoint is dropped after the mutex (returned through `free_ep`).
void _Unbind(xriw_qp* qp, xriw_ep** free_ep)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s disassociating ep %p qpid 0x%x", "xriw_modify_rc_qp", qp->ep,
             qp->wq.sq.qid);
    *free_ep = _Ep(qp);
    qp->attr.llp_stream_handle = NULL;
    InterlockedExchangePointer(&qp->ep, NULL);
    set_state(qp, XRIW_QP_STATE_ERROR);
    flush_qp(qp);
    KeSetEvent(&qp->wait.event, 0, FALSE);
}

}  // namespace

int xriw_modify_rc_qp(xriw_qp* qp, ULONG mask, xriw_qp_attributes* attrs, int internal)
{
    xriw_dev* dev = qp->dev;
    int ret = 0;
    BOOLEAN terminate = FALSE;
    BOOLEAN disconnect = FALSE;
    int abrupt = 0;
    xriw_ep* disconnect_ep = NULL;
    xriw_ep* free_ep = NULL;

    KeWaitForSingleObject(&qp->mutex, Executive, KernelMode, FALSE, NULL);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qhp %p sqid 0x%x rqid 0x%x ep %p state %d -> %d", __func__,
             (PVOID)qp, qp->wq.sq.qid, qp->wq.rq.qid, qp->ep, (int)qp->attr.state,
             (mask & XRIW_QP_ATTR_NEXT_STATE) != 0 ? (int)attrs->next_state : -1);
    do {
        if ((mask & kIdleOnlyBits) != 0 && qp->attr.state != XRIW_QP_STATE_IDLE) {
            ret = -RDMA_EIO;
            break;
        }
        // Checked whole before anything changes; the attributes are then set one by one,
        // never by copying the record back, which would write the state others read
        // without the mutex.
        if ((mask & XRIW_QP_ATTR_MAX_ORD) && attrs->ord > XRIW_MAX_ORD_IRD) {
            ret = -RDMA_EINVAL;
            break;
        }
        const ULONG ird_limit =
            dev->rdev.lli.max_ord_ird < XRIW_MAX_ORD_IRD ? dev->rdev.lli.max_ord_ird : XRIW_MAX_ORD_IRD;
        if ((mask & XRIW_QP_ATTR_MAX_IRD) && attrs->ird > ird_limit) {
            ret = -RDMA_EINVAL;
            break;
        }
        if (mask & XRIW_QP_ATTR_ENABLE_RDMA_READ) qp->attr.enable_rdma_read = attrs->enable_rdma_read;
        if (mask & XRIW_QP_ATTR_ENABLE_RDMA_WRITE) qp->attr.enable_rdma_write = attrs->enable_rdma_write;
        if (mask & XRIW_QP_ATTR_ENABLE_RDMA_BIND) qp->attr.enable_bind = attrs->enable_bind;
        if (mask & XRIW_QP_ATTR_MAX_ORD) qp->attr.ord = attrs->ord;
        if (mask & XRIW_QP_ATTR_MAX_IRD) qp->attr.ird = attrs->ird;

        // A library that asks for both doorbells gets both: the posted receives must
        // reach the adapter as well as the sends.
        if (mask & (XRIW_QP_ATTR_SQ_DB | XRIW_QP_ATTR_RQ_DB)) {
            if (mask & XRIW_QP_ATTR_SQ_DB) ring_kernel_sq_db(qp, attrs->sqdbinc);
            if (mask & XRIW_QP_ATTR_RQ_DB) ring_kernel_rq_db(qp, attrs->rqdbinc);
            break;
        }
        if (!(mask & XRIW_QP_ATTR_NEXT_STATE) || attrs->next_state == qp->attr.state) break;

        const ULONG from = qp->attr.state;
        const ULONG to = attrs->next_state;
        if (from > XRIW_QP_STATE_CLOSING) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s in a bad state %d", __func__, (int)from);
            _Unbind(qp, &free_ep);
            ret = -RDMA_EINVAL;
            break;
        }
        switch (from) {
        case XRIW_QP_STATE_IDLE:
            if (to == XRIW_QP_STATE_RTS) {
                if ((mask & (XRIW_QP_ATTR_LLP_STREAM_HANDLE | XRIW_QP_ATTR_MPA_ATTR)) !=
                        (XRIW_QP_ATTR_LLP_STREAM_HANDLE | XRIW_QP_ATTR_MPA_ATTR) ||
                    attrs->llp_stream_handle == NULL) {
                    ret = -RDMA_EINVAL;
                    break;
                }
                qp->attr.recv_marker_enabled = attrs->recv_marker_enabled;
                qp->attr.xmit_marker_enabled = attrs->xmit_marker_enabled;
                qp->attr.crc_enabled = attrs->crc_enabled;
                qp->attr.enhanced = attrs->enhanced;
                qp->attr.version = attrs->version;
                qp->attr.initiator = attrs->initiator;
                qp->attr.p2p_type = attrs->p2p_type;
                qp->attr.llp_stream_handle = attrs->llp_stream_handle;
                InterlockedExchangePointer(&qp->ep, attrs->llp_stream_handle);
                set_state(qp, XRIW_QP_STATE_RTS);
                xriw_ep_get(_Ep(qp));
                ret = rdma_init(dev, qp);
                // An init given up on may have put the QP in RDMA mode: a fini tells the
                // adapter to let it go, and lets its requests be flushed; once unbound
                // nothing would send one, and its consumer would wait for them for good.
                if (ret != 0 && ReadAcquire(&qp->adapter_holds) != 0) rdma_fini(dev, qp, _Ep(qp));
                if (ret != 0) _Unbind(qp, &free_ep);
            } else if (to == XRIW_QP_STATE_ERROR) {
                set_state(qp, XRIW_QP_STATE_ERROR);
                flush_qp(qp);
            } else {
                ret = -RDMA_EINVAL;
            }
            break;
        case XRIW_QP_STATE_RTS: {
            xriw_ep* ep = _Ep(qp);
            if (to == XRIW_QP_STATE_ERROR) {
                _SetRqError(qp);
                set_state(qp, XRIW_QP_STATE_ERROR);
                if (!internal && ep != NULL) {
                    xriw_ep_get(ep);
                    disconnect = TRUE;
                    abrupt = 1;
                    disconnect_ep = ep;
                }
                if (ep != NULL) rdma_fini(dev, qp, ep);
                _Unbind(qp, &free_ep);
            } else if (to == XRIW_QP_STATE_TERMINATE) {
                _SetRqError(qp);
                set_state(qp, XRIW_QP_STATE_TERMINATE);
                qp->attr.layer_etype = attrs->layer_etype;
                qp->attr.ecode = attrs->ecode;
                if (internal) {
                    ret = ep != NULL ? rdma_fini(dev, qp, ep) : -RDMA_EINVAL;
                    if (ret != 0) _Unbind(qp, &free_ep);
                } else if (ep != NULL) {
                    xriw_ep_get(ep);
                    terminate = TRUE;
                    disconnect = TRUE;
                    disconnect_ep = ep;
                }
            } else if (to == XRIW_QP_STATE_CLOSING) {
                _SetRqError(qp);
                set_state(qp, XRIW_QP_STATE_CLOSING);
                if (!internal && ep != NULL) {
                    xriw_ep_get(ep);
                    disconnect = TRUE;
                    disconnect_ep = ep;
                }
                ret = ep != NULL ? rdma_fini(dev, qp, ep) : -RDMA_EINVAL;
                if (ret != 0) {
                    _Unbind(qp, &free_ep);
                    abrupt = 1;
                }
            } else {
                ret = -RDMA_EINVAL;
            }
            break;
        }
        case XRIW_QP_STATE_ERROR:
            if (to == XRIW_QP_STATE_IDLE && qp->wq.sq.cidx == xriw_wq_read_pidx(&qp->wq.sq.pidx) &&
                qp->wq.rq.cidx == xriw_wq_read_pidx(&qp->wq.rq.pidx))
                set_state(qp, XRIW_QP_STATE_IDLE);
            else
                ret = -RDMA_EINVAL;
            break;
        case XRIW_QP_STATE_TERMINATE:
            if (internal) {
                _Unbind(qp, &free_ep);
            } else {
                // Only the connection's end leaves TERMINATE, but a consumer that asks for
                // ERROR (its flush) gets its outstanding requests completed now: left for
                // the connection's end, they were lost when the consumer closed the QP
                // first (the flush then ran in the destroyer, whose QP no poll can find).
                // Not while the adapter may still write their buffers: a TERMINATE the
                // consumer asked for sent no fini, and the connection's end flushes.
                if (to == XRIW_QP_STATE_ERROR && ReadAcquire(&qp->fini_answered) != 0) flush_qp(qp);
                ret = -RDMA_EINVAL;
            }
            break;
        case XRIW_QP_STATE_CLOSING:
            if (!internal) {
                // As in TERMINATE: the consumer's flush completes what is outstanding now
                // (the fini of the move to CLOSING was answered, or it unbound).
                if (to == XRIW_QP_STATE_ERROR && ReadAcquire(&qp->fini_answered) != 0) flush_qp(qp);
                ret = -RDMA_EINVAL;
            } else if (to == XRIW_QP_STATE_IDLE) {
                flush_qp(qp);
                set_state(qp, XRIW_QP_STATE_IDLE);
                qp->attr.llp_stream_handle = NULL;
                free_ep = _Ep(qp);
                InterlockedExchangePointer(&qp->ep, NULL);
                KeSetEvent(&qp->wait.event, 0, FALSE);
            } else if (to == XRIW_QP_STATE_ERROR) {
                _Unbind(qp, &free_ep);
            } else if (to == XRIW_QP_STATE_RTS || to == XRIW_QP_STATE_TERMINATE) {
                _Unbind(qp, &free_ep);
                ret = -RDMA_EINVAL;
            } else {
                ret = -RDMA_EINVAL;
            }
            break;
        default: ret = -RDMA_EINVAL; break;
        }
    } while (0);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s exit state %d", __func__, (int)qp->attr.state);
    KeReleaseMutex(&qp->mutex, FALSE);

    // The TERMINATE goes out while the QP is still bound: only an internal call unbinds
    // a QP in TERMINATE, and the disconnect reference keeps the endpoint meanwhile.
    if (terminate) post_terminate(qp, NULL);
    if (disconnect) {
        xriw_ep_disconnect(disconnect_ep, abrupt, kDisconnectTag);
        xriw_ep_put(disconnect_ep);
    }
    if (free_ep != NULL) xriw_ep_put(free_ep);
    return ret;
}

int xriw_ib_modify_qp(ib_qp* ibqp, ib_qp_attr* attr, int mask, ib_udata* udata)
{
    UNREFERENCED_PARAMETER(udata);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_qp %p", __func__, (PVOID)ibqp);
    if ((mask & IB_QP_STATE) && attr->qp_state == IB_QPS_RTR) mask &= ~IB_QP_STATE;
    if (mask == 0) return 0;
    xriw_qp_attributes attrs;
    memset(&attrs, 0, sizeof(attrs));
    switch (attr->qp_state) {
    case IB_QPS_RESET:
    case IB_QPS_INIT: attrs.next_state = XRIW_QP_STATE_IDLE; break;
    case IB_QPS_RTS: attrs.next_state = XRIW_QP_STATE_RTS; break;
    case IB_QPS_SQD: attrs.next_state = XRIW_QP_STATE_CLOSING; break;
    case IB_QPS_SQE: attrs.next_state = XRIW_QP_STATE_TERMINATE; break;
    case IB_QPS_ERR: attrs.next_state = XRIW_QP_STATE_ERROR; break;
    default: attrs.next_state = 255u; break;
    }
    attrs.enable_rdma_read = (attr->qp_access_flags & IB_ACCESS_REMOTE_READ) != 0;
    attrs.enable_rdma_write = (attr->qp_access_flags & IB_ACCESS_REMOTE_WRITE) != 0;
    attrs.enable_bind = (attr->qp_access_flags & 16) != 0;
    attrs.sqdbinc = (USHORT)attr->sq_psn;
    attrs.rqdbinc = (USHORT)attr->rq_psn;
    ULONG pmask = (mask & IB_QP_STATE) ? (ULONG)XRIW_QP_ATTR_NEXT_STATE : 0u;
    if (mask & IB_QP_ACCESS_FLAGS)
        pmask |= XRIW_QP_ATTR_ENABLE_RDMA_READ | XRIW_QP_ATTR_ENABLE_RDMA_WRITE | XRIW_QP_ATTR_ENABLE_RDMA_BIND;
    if (mask & IB_QP_RQ_PSN) pmask |= XRIW_QP_ATTR_RQ_DB;
    if (mask & IB_QP_SQ_PSN) pmask |= XRIW_QP_ATTR_SQ_DB;
    if (ibqp->qp_type == IB_QPT_RC) return xriw_modify_rc_qp(to_xriw_qp(ibqp), pmask, &attrs, 0);
    if (ibqp->qp_type == IB_QPT_RAW_PACKET)
        return modify_raw_qp(to_xriw_raw_qp(ibqp), pmask, attrs.next_state, attrs.sqdbinc, attrs.rqdbinc);
    return 0;
}

int xriw_ib_query_qp(ib_qp* ibqp, ib_qp_attr* attr, int mask, ib_qp_init_attr* init_attr)
{
    UNREFERENCED_PARAMETER(mask);
    memset(attr, 0, sizeof(*attr));
    memset(init_attr, 0, sizeof(*init_attr));
    // A raw QP's three states are numbered as an RC QP's first three.
    const ULONG state =
        ibqp->qp_type == IB_QPT_RAW_PACKET ? to_xriw_raw_qp(ibqp)->state : xriw_qp_state(to_xriw_qp(ibqp));
    switch (state) {
    case XRIW_QP_STATE_IDLE: attr->qp_state = IB_QPS_INIT; break;
    case XRIW_QP_STATE_RTS: attr->qp_state = IB_QPS_RTS; break;
    case XRIW_QP_STATE_CLOSING: attr->qp_state = IB_QPS_SQD; break;
    case XRIW_QP_STATE_TERMINATE: attr->qp_state = IB_QPS_SQE; break;
    default: attr->qp_state = IB_QPS_ERR; break;
    }
    return 0;
}
