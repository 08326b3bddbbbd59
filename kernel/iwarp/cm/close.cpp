// Close, abort and endpoint timers: the consumer's disconnect, the adapter's reports of
// the peer's FIN and reset and of the end of a close or abort, the events that tell the
// iWARP CM, and the timer that bounds every phase that waits on the peer.
#include "nic/trace_log.h"

#include "iwarp/cm/close.h"

#include <string.h>

#include <g7_tcp_offload_formats.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/handlers.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/skb.h"

namespace {

constexpr ULONG kDefaultEpTimeout = 60;  // seconds, when the adapter gave none

const IWARP_MODE_OPS* _Ops(xriw_dev* dev) { return dev->rdev.lli.adapter->IwarpModeOps; }
NicCtx* _Adapter(xriw_dev* dev) { return dev->rdev.lli.adapter; }

BOOLEAN _DeviceInError(xriw_dev* dev)
{
    return (InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_STOPPED) != 0;
}

void _Lock(xriw_ep* ep) { KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL); }
void _Unlock(xriw_ep* ep) { KeReleaseMutex(&ep->com.mutex, FALSE); }

void _History(xriw_ep* ep, ULONG bit) { InterlockedOr(&ep->com.history, (LONG)bit); }
// Bit-test-and-set of a flag: TRUE when it was already set.
BOOLEAN _TestAndSet(xriw_ep* ep, ULONG flag)
{
    return (InterlockedOr(&ep->com.flags, (LONG)flag) & (LONG)flag) != 0;
}

// The connection ends: its id is released with the record, and the creator's
// reference goes.
void _Release(xriw_ep* ep)
{
    InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
    xriw_ep_put(ep);
}

// Builds a 32-byte CPL of the connection (CLOSE_CON_REQ, ABORT_REQ, ABORT_RPL) in a
// spare and sends it on the offload queue. 0 or the send's error (the context then
// goes back to the pool).
int _SendTidCpl(xriw_ep* ep, UCHAR opcode, int abort_cmd)
{
    xriw_dev* dev = ep->com.dev;
    pkt_ctx* p = get_spare_pkt(&ep->com);
    if (p == NULL) return -RDMA_ENOMEM;
    PUCHAR m = p->Inline;
    memset(m, 0, G7NIC_CLOSE_ABORT_SIZE);
    // The close carries 8 bytes of CPL, the aborts 16: the rest of the 32 stays zero.
    const ULONG imm = opcode == G7NIC_CPL_CLOSE_CON_REQ ? 8 : 16;
    G7PutBe32(m, (ULONG)G7NIC_WR_OP_TP << 24 | imm);
    G7PutBe32(m + 4, ep->hwtid << 8 | G7NIC_CLOSE_ABORT_SIZE / 16);
    G7PutBe32(m + G7NIC_TP_WR_CPL, G7CplWord(opcode, ep->hwtid));
    if (abort_cmd >= 0) m[G7NIC_ABORT_CMD] = (UCHAR)abort_cmd;
    p->Data = m;
    p->DataLength = G7NIC_CLOSE_ABORT_SIZE;
    p->ControlQueue = 0;
    p->Completion = free_pkt_ctx_cb;
    p->ChainNext = NULL;
    if (_DeviceInError(dev)) {
        free_pkt_ctx_cb(_Adapter(dev), p);
        return -RDMA_EIO;
    }
    const int ret = _Ops(dev)->ofld_send(dev->rdev.lli.port, p);
    if (ret < 0) {
        free_pkt_ctx_cb(_Adapter(dev), p);
        return ret;
    }
    return 0;
}

int _SendAbort(xriw_ep* ep) { return _SendTidCpl(ep, G7NIC_CPL_ABORT_REQ, G7NIC_ABORT_CMD_RST); }
int _SendAbortRpl(xriw_ep* ep) { return _SendTidCpl(ep, G7NIC_CPL_ABORT_RPL, G7NIC_ABORT_CMD_NO_RST); }

// A connection that ends here, with no message of its end still to come, takes its QP
// to ERROR: one left in RTS or TERMINATE would never be flushed, and its consumer's close
// waits for the requests posted on it.
void _EndQp(xriw_ep* ep)
{
    if (ep->com.cm_id != NULL && ep->com.qp != NULL) xriw_ep_move_qp(ep, XRIW_QP_STATE_ERROR);
}

// The endpoint a message's leading tid names, held (the caller drops it), or NULL.
xriw_ep* _GetEpOfTid(xriw_dev* dev, const skb* buf)
{
    if (buf->len < 4) return NULL;
    return xriw_get_ep_by_tid(dev, G7CplTid(buf->data));
}

// Whether the adapter's connection id is the endpoint's: the connection manager enters
// it in the tid table when the adapter names it.
BOOLEAN _HoldsTid(xriw_ep* ep)
{
    tid_tables* tids = ep->com.dev->rdev.lli.tids;
    return tids != NULL && G7Iwarp_LookupTid(tids, ep->hwtid) == (PVOID)ep;
}

ULONG _Opcode(const skb* buf) { return buf->len != 0 ? buf->data[0] : 0u; }

UCHAR _Status(const skb* buf) { return buf->len > G7NIC_TID_CPL_STATUS ? buf->data[G7NIC_TID_CPL_STATUS] : 0; }

void _DropListenEp(xriw_ep* ep)
{
    if (ep->listen_ep == NULL) return;
    xriw_ep_common_put(&ep->listen_ep->com);
    ep->listen_ep = NULL;
}

// An active open whose consumer has not had its CONNECT_REPLY: still connecting (an
// active endpoint has no listener) or waiting for the MPA reply.
BOOLEAN _OpenUnanswered(xriw_ep* ep)
{
    const LONG state = state_read(&ep->com);
    return state == XRIW_EP_MPA_REQ_SENT || (state == XRIW_EP_CONNECTING && ep->listen_ep == NULL);
}

// Takes an expiry the work list has not reached yet back off the timed-out list: TRUE
// when it was there.
BOOLEAN _UnqueueExpiry(xriw_ep* ep)
{
    xriw_dev* dev = ep->com.dev;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&dev->timeout_lock, &lh);
    const BOOLEAN queued = ep->timeout_entry.Flink != NULL;
    if (queued) {
        RemoveEntryList(&ep->timeout_entry);
        ep->timeout_entry.Flink = ep->timeout_entry.Blink = NULL;
    }
    KeReleaseInStackQueuedSpinLock(&lh);
    return queued;
}

void _Deliver(xriw_ep* ep, ULONG kind, int status)
{
    iw_cm_event event;
    memset(&event, 0, sizeof(event));
    event.event = kind;
    event.status = status;
    memcpy(&event.local_addr, &ep->com.localaddr, sizeof(event.local_addr));
    memcpy(&event.remote_addr, &ep->com.remoteaddr, sizeof(event.remote_addr));
    ep->com.cm_id->event_handler(ep->com.cm_id, &event);
}

// Delivers a CLOSE and lets the cm_id go: the last event the consumer gets.
void _CloseEvent(xriw_ep* ep, int status, ULONG history, const char* what)
{
    iw_cm_id* cm_id = ep->com.cm_id;
    if (cm_id == NULL) return;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s delivered ep %p cm_id %p tid %u", what, (PVOID)ep,
             (PVOID)cm_id, ep->hwtid);
    _Deliver(ep, IW_CM_EVENT_CLOSE, status);
    xriw_ep_set_cm_id(&ep->com, NULL);
    cm_id->rem_ref(cm_id);
    _History(ep, history);
}

}  // namespace

// --- Events.

void close_complete_upcall(xriw_ep* ep, int status) { _CloseEvent(ep, status, XRIW_EPH_CLOSE_UPCALL, "close complete"); }

void peer_abort_upcall(xriw_ep* ep) { _CloseEvent(ep, -RDMA_ECONNRESET, XRIW_EPH_ABORT_UPCALL, "abort"); }

void peer_close_upcall(xriw_ep* ep)
{
    if (ep->com.cm_id == NULL) return;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "peer close delivered ep %p cm_id %p tid %u", (PVOID)ep,
             (PVOID)ep->com.cm_id, ep->hwtid);
    _Deliver(ep, IW_CM_EVENT_DISCONNECT, 0);
    _History(ep, XRIW_EPH_DISCONN_UPCALL);
}

// --- Sending.

int send_halfclose(xriw_ep* ep)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u", __func__, (PVOID)ep, ep->hwtid);
    return _SendTidCpl(ep, G7NIC_CPL_CLOSE_CON_REQ, -1);
}

int complete_abort_connection(xriw_ep* ep, skb* buf, BOOLEAN close_event, int status)
{
    xriw_dev* dev = ep->com.dev;
    xriw_abort_count_get(_Adapter(dev));
    if (buf != NULL) _Ops(dev)->free_skb(dev->rdev.lli.adapter, buf);
    InterlockedExchange(&ep->com.state, XRIW_EP_ABORTING);
    _History(ep, XRIW_EPH_ABORT_SENT);
    const int ret = _SendAbort(ep);
    // No ABORT_RPL_RSS answers an abort that never left: it is no longer pending.
    if (ret < 0) {
        xriw_abort_count_put(_Adapter(dev));
    } else {
        InterlockedOr(&ep->com.flags, (LONG)XRIW_EP_ABORT_PENDING);
        // An abort the adapter never answers must not keep the endpoint for ever. A timer
        // still running from the phase before gives way to one of the abort's own when
        // it runs out.
        if (ep->timer.pfn_callback == NULL) {
            start_ep_timer(ep);
            InterlockedOr(&ep->com.flags, (LONG)XRIW_EP_ABORT_TIMED);
        }
    }
    if (close_event) close_complete_upcall(ep, status);
    return ret < 0 ? ret : 0;
}

// --- Disconnect.

int xriw_ep_disconnect(xriw_ep* ep, int abrupt, ULONG tag)
{
    UNREFERENCED_PARAMETER(tag);
    xriw_dev* dev = ep->com.dev;
    int ret = 0;
    _Lock(ep);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p state %s, abrupt %d", __func__, (PVOID)ep,
             xriw_ep_state_name(state_read(&ep->com)), abrupt);
    // A dead connection has already given up its creator's reference: a disconnect that
    // reaches it (the QP's, holding a reference of its own) has nothing left to end.
    if (_DeviceInError(dev) && state_read(&ep->com) != XRIW_EP_DEAD) {
        // The stopped device takes no more replies: an abort still out is given up.
        if ((InterlockedAnd(&ep->com.flags, ~(LONG)XRIW_EP_ABORT_PENDING) & XRIW_EP_ABORT_PENDING) != 0)
            xriw_abort_count_put(_Adapter(dev));
        stop_ep_timer(ep);
        _EndQp(ep);
        // A consumer whose connect is not answered yet waits for CONNECT_REPLY, not CLOSE
        // (the iWARP CM takes no CLOSE before the connection is up).
        if (_OpenUnanswered(ep))
            connect_reply_upcall(ep, -RDMA_EIO);
        else
            close_complete_upcall(ep, -RDMA_EIO);
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ignoring disconnect ep %p state %u", __func__, (PVOID)ep,
                 (ULONG)state_read(&ep->com));
        _Unlock(ep);
        _Release(ep);
        return 0;
    }
    // A consumer still waiting for its connect hears how it ended as CONNECT_REPLY: the
    // iWARP CM takes no CLOSE before the connection is up, and its destroy of the id
    // waits for that reply.
    const BOOLEAN unanswered = _OpenUnanswered(ep);
    switch (state_read(&ep->com)) {
    case XRIW_EP_MPA_WAIT_REQ:
    case XRIW_EP_CONNECTING:
    case XRIW_EP_MPA_REQ_SENT:
    case XRIW_EP_MPA_REQ_RCVD:
    case XRIW_EP_MPA_REP_SENT:
    case XRIW_EP_FPDU_MODE:
        if (state_read(&ep->com) == XRIW_EP_MPA_WAIT_REQ) _DropListenEp(ep);
        if (state_read(&ep->com) == XRIW_EP_CONNECTING && !_HoldsTid(ep)) {
            // The open is still out and the adapter has named no connection yet: there
            // is nothing to close, and the tid field (0) would name another connection.
            // The open's reply decides what becomes of the endpoint.
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CM, "%s ep %p has no tid yet: nothing sent", __func__,
                     (PVOID)ep);
            break;
        }
        InterlockedOr(&ep->com.flags, XRIW_EP_CLOSE_SENT);
        if (abrupt) {
            _History(ep, XRIW_EPH_EP_DISC_ABORT);
            if (unanswered) connect_reply_upcall(ep, -RDMA_ECONNRESET);
            ret = complete_abort_connection(ep, NULL, TRUE, -RDMA_ECONNRESET);
        } else {
            InterlockedExchange(&ep->com.state, XRIW_EP_CLOSING);
            start_ep_timer(ep);
            _History(ep, XRIW_EPH_EP_DISC_CLOSE);
            ret = send_halfclose(ep);
        }
        break;
    case XRIW_EP_CLOSING:
        if (!_TestAndSet(ep, XRIW_EP_CLOSE_SENT)) {
            if (abrupt) {
                stop_ep_timer(ep);
                _History(ep, XRIW_EPH_EP_DISC_ABORT);
                ret = complete_abort_connection(ep, NULL, TRUE, -RDMA_ECONNRESET);
            } else {
                InterlockedExchange(&ep->com.state, XRIW_EP_MORIBUND);
                _History(ep, XRIW_EPH_EP_DISC_CLOSE);
                ret = send_halfclose(ep);
            }
        }
        break;
    case XRIW_EP_ABORTING:
    case XRIW_EP_MORIBUND:
    case XRIW_EP_DEAD:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ignoring disconnect ep %p state %u", __func__, (PVOID)ep,
                 (ULONG)state_read(&ep->com));
        break;
    default: break;
    }
    if (ret != 0) {
        // Nothing answers a close or abort that never left: the connection ends here,
        // and no later message or expiry may end it a second time. The consumer hears
        // of it (the abort told it already): its CLOSE lets the cm_id go, whose
        // destruction would otherwise wait for ever.
        if (ep->timer.pfn_callback != NULL) stop_ep_timer(ep);
        _EndQp(ep);
        if (unanswered) connect_reply_upcall(ep, ret);
        close_complete_upcall(ep, ret);
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
    }
    _Unlock(ep);
    if (ret != 0) _Release(ep);
    return ret;
}

// --- Handlers of the adapter's messages.

namespace {

int _PeerClose(xriw_dev*, xriw_ep* ep, skb*)
{
    BOOLEAN disconnect = FALSE;
    BOOLEAN release = FALSE;
    _History(ep, XRIW_EPH_PEER_CLOSE);
    _Lock(ep);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u state %s", __func__, (PVOID)ep, ep->hwtid,
             xriw_ep_state_name(state_read(&ep->com)));
    switch (state_read(&ep->com)) {
    case XRIW_EP_MPA_WAIT_REQ:
        _DropListenEp(ep);
        InterlockedExchange(&ep->com.state, XRIW_EP_CLOSING);
        disconnect = TRUE;
        break;
    case XRIW_EP_MPA_REQ_SENT:
        InterlockedExchange(&ep->com.state, XRIW_EP_CLOSING);
        connect_reply_upcall(ep, -RDMA_ECONNRESET);
        disconnect = TRUE;
        break;
    case XRIW_EP_MPA_REQ_RCVD:
    case XRIW_EP_MPA_REP_SENT:
        // No timer runs while the consumer decides: the close that follows needs one,
        // or a lost CLOSE_CON_RPL would keep the endpoint for ever.
        start_ep_timer(ep);
        InterlockedExchange(&ep->com.state, XRIW_EP_CLOSING);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "waking up ep %p tid %u", (PVOID)ep, ep->hwtid);
        xriw_signal_reply(&ep->com.wr_wait, -RDMA_ECONNRESET);
        disconnect = TRUE;
        break;
    case XRIW_EP_FPDU_MODE:
        start_ep_timer(ep);
        InterlockedExchange(&ep->com.state, XRIW_EP_CLOSING);
        if (ep->com.qp == NULL || xriw_ep_move_qp(ep, XRIW_QP_STATE_CLOSING) != -RDMA_ECONNRESET) peer_close_upcall(ep);
        disconnect = TRUE;
        break;
    case XRIW_EP_CLOSING: InterlockedExchange(&ep->com.state, XRIW_EP_MORIBUND); break;
    case XRIW_EP_ABORTING:
    case XRIW_EP_DEAD: break;
    case XRIW_EP_MORIBUND:
        stop_ep_timer(ep);
        if (ep->com.cm_id != NULL && ep->com.qp != NULL) xriw_ep_move_qp(ep, XRIW_QP_STATE_IDLE);
        close_complete_upcall(ep, 0);
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        release = TRUE;
        break;
    default: disconnect = TRUE; break;
    }
    _Unlock(ep);
    if (disconnect) xriw_ep_disconnect(ep, 0, 0);
    if (release) _Release(ep);
    return 0;
}

}  // namespace

namespace {

int _CloseConRpl(xriw_dev*, xriw_ep* ep, skb*)
{
    BOOLEAN release = FALSE;
    _History(ep, XRIW_EPH_CLOSE_CON_RPL);
    _Lock(ep);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u state %s", __func__, (PVOID)ep, ep->hwtid,
             xriw_ep_state_name(state_read(&ep->com)));
    switch (state_read(&ep->com)) {
    case XRIW_EP_CLOSING: InterlockedExchange(&ep->com.state, XRIW_EP_MORIBUND); break;
    case XRIW_EP_MORIBUND:
        stop_ep_timer(ep);
        if (ep->com.cm_id != NULL && ep->com.qp != NULL) xriw_ep_move_qp(ep, XRIW_QP_STATE_IDLE);
        close_complete_upcall(ep, 0);
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        release = TRUE;
        break;
    default: break;
    }
    _Unlock(ep);
    if (release) _Release(ep);
    return 0;
}

}  // namespace

void xriw_peer_abort_intr(xriw_dev* dev, skb* buf)
{
    xriw_ep* ep = _GetEpOfTid(dev, buf);
    if (ep == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s abort on non existant endpoint tid %d", __func__,
                 buf->len >= 4 ? (int)G7CplTid(buf->data) : -1);
        xriw_cm_free(dev, buf);
        return;
    }
    if (xriw_is_neg_adv(_Status(buf))) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s neg_adv_abort ep %p tid %u", __func__, (PVOID)ep,
                 ep->hwtid);
        xriw_ep_put(ep);
        xriw_cm_free(dev, buf);
        return;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u state %u", __func__, (PVOID)ep, ep->hwtid,
             (ULONG)state_read(&ep->com));
    // A thread waiting for a firmware reply on this connection gives up at once.
    xriw_signal_reply(&ep->com.wr_wait, -RDMA_ECONNRESET);
    xriw_ep_put(ep);
    xriw_sched(dev, buf);
}

namespace {

int _PeerAbort(xriw_dev*, xriw_ep* ep, skb* buf)
{
    if (xriw_is_neg_adv(_Status(buf))) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s neg_adv_abort ep %p tid %u", __func__, (PVOID)ep,
                 ep->hwtid);
        return 0;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u state %u", __func__, (PVOID)ep, ep->hwtid,
             (ULONG)state_read(&ep->com));
    _History(ep, XRIW_EPH_PEER_ABORT);
    if (state_read(&ep->com) != XRIW_EP_MPA_REQ_SENT) xriw_signal_reply(&ep->com.wr_wait, -RDMA_ECONNRESET);
    _Lock(ep);
    switch (state_read(&ep->com)) {
    case XRIW_EP_CONNECTING:
        _DropListenEp(ep);
        stop_ep_timer(ep);
        break;
    case XRIW_EP_MPA_WAIT_REQ:
        _DropListenEp(ep);
        stop_ep_timer(ep);
        break;
    case XRIW_EP_MPA_REQ_SENT:
        // A retry is a new open with a timer of its own: with the old one's expiry still
        // to be handled it would run against the new open, so the connect ends here.
        if (stop_ep_timer(ep) != 0 || ep->com.dev->rdev.lli.mpa_rev == 1 || ep->mpa_v1_tried) {
            connect_reply_upcall(ep, -RDMA_ECONNRESET);
        } else {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s: mpa_rev=%d. Retrying with mpav1", __func__,
                     (int)ep->com.dev->rdev.lli.mpa_rev);
            ep->mpa_v1_retry_pending = 1;
        }
        break;
    case XRIW_EP_CLOSING:
    case XRIW_EP_MORIBUND:
        stop_ep_timer(ep);
        [[fallthrough]];
    case XRIW_EP_FPDU_MODE:
        if (ep->com.cm_id != NULL && ep->com.qp != NULL && xriw_ep_move_qp(ep, XRIW_QP_STATE_ERROR) != 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - qp <- error failed!", __func__);
        peer_abort_upcall(ep);
        break;
    case XRIW_EP_DEAD:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s PEER_ABORT IN DEAD STATE!!!!", __func__);
        _Unlock(ep);
        return 0;
    default: break;
    }
    BOOLEAN finished = FALSE;
    if (state_read(&ep->com) != XRIW_EP_ABORTING) {
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        finished = !ep->mpa_v1_retry_pending;
    }
    const BOOLEAN retry = state_read(&ep->com) == XRIW_EP_DEAD && ep->mpa_v1_retry_pending;
    _Unlock(ep);

    _SendAbortRpl(ep);
    if (finished) {
        _Release(ep);
    } else if (retry) {
        // A new open with a revision 1 request; when it cannot be had the consumer hears
        // of it and the endpoint goes.
        xriw_mpa_v1_retry(ep);
    }
    return 0;
}

}  // namespace

namespace {

int _AbortRpl(xriw_dev* dev, xriw_ep* ep, skb*)
{
    BOOLEAN release = FALSE;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u", __func__, (PVOID)ep, ep->hwtid);
    _Lock(ep);
    if (state_read(&ep->com) == XRIW_EP_ABORTING) {
        stop_ep_timer(ep);
        xriw_signal_reply(&ep->com.wr_wait, -RDMA_ECONNRESET);
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        release = TRUE;
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p state %d", __func__, (PVOID)ep, (int)state_read(&ep->com));
    }
    _Unlock(ep);
    if (release) _Release(ep);
    // Only the answer to an abort of ours ends a pending one: a second or a stray reply
    // would let the stop's drain of aborts end while one is still out.
    if ((InterlockedAnd(&ep->com.flags, ~(LONG)XRIW_EP_ABORT_PENDING) & XRIW_EP_ABORT_PENDING) != 0)
        xriw_abort_count_put(_Adapter(dev));
    return 0;
}

}  // namespace

int terminate(xriw_dev* dev, skb* buf)
{
    xriw_ep* ep = _GetEpOfTid(dev, buf);
    const ULONG tid = buf->len >= 4 ? G7CplTid(buf->data) : 0;
    if (ep != NULL && ep->com.qp != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "TERM received tid %u qpid %u", tid, ep->com.qp->wq.sq.qid);
        xriw_ep_move_qp(ep, XRIW_QP_STATE_TERMINATE);
    } else {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "TERM received tid %u no ep/qp", tid);
    }
    if (ep != NULL) xriw_ep_put(ep);
    return 0;
}

namespace {

int _Fw4Ack(xriw_dev* dev, xriw_ep* ep, skb* buf)
{
    const ULONG credits = buf->len > G7NIC_FW4_ACK_CREDITS ? buf->data[G7NIC_FW4_ACK_CREDITS] : 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u credits %u", __func__, (PVOID)ep, ep->hwtid,
             credits);
    if (credits == 0) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s 0 credit ack ep %p tid %u state %u", __func__, (PVOID)ep,
                 ep->hwtid, (ULONG)state_read(&ep->com));
        return 0;
    }
    skb* sent = (skb*)InterlockedExchangePointer((PVOID volatile*)&ep->mpa_tx_buf, NULL);
    if (sent != NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
                 "%s last streaming msg ack ep %p tid %u state %u initiator %u freeing skb", __func__, (PVOID)ep,
                 ep->hwtid, (ULONG)state_read(&ep->com), (ULONG)ep->initiator);
        _Ops(dev)->free_skb(dev->rdev.lli.adapter, sent);
    }
    return 0;
}

}  // namespace

void xriw_set_tcb_rpl(xriw_dev* dev, skb* buf)
{
    const ULONG tid = buf->len >= 4 ? G7CplTid(buf->data) : 0;
    const UCHAR status = _Status(buf);
    if (status != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Unexpected SET_TCB_RPL status %u for tid %u", (ULONG)status,
                 tid);
    xriw_ep* ep = _GetEpOfTid(dev, buf);
    if (ep != NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u status %u", __func__, (PVOID)ep, tid,
                 (ULONG)status);
        // The waiter learns whether the change was made.
        xriw_signal_reply(&ep->com.wr_wait, status != 0 ? -RDMA_EIO : 0);
        xriw_ep_put(ep);
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s xriw_set_tcb_rpl on non existant endpoint tid %d", __func__,
                 (int)tid);
    }
    xriw_cm_free(dev, buf);
}

// The handlers hold a reference on the endpoint the message names while they run, taken
// with the look-up: a stop of its timer or the end of the connection inside, or a holder
// on another thread, may drop every other one.
typedef int (*ep_handler)(xriw_dev* dev, xriw_ep* ep, skb* buf);

namespace {

int _OnEp(xriw_dev* dev, skb* buf, ep_handler handler, const char* func)
{
    xriw_ep* ep = _GetEpOfTid(dev, buf);
    if (ep == NULL) {
        if (handler == _AbortRpl) {
            // An endpoint goes only once its abort was answered or given up (which
            // ended the pending count): this reply answers nothing still counted.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Abort rpl to freed endpoint");
        } else {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CM, "%s: opcode 0x%x of %u bytes for no endpoint (tid %u)",
                     func, _Opcode(buf), buf->len, buf->len >= 4 ? G7CplTid(buf->data) : 0u);
        }
        return 0;
    }
    const int ret = handler(dev, ep, buf);
    xriw_ep_put(ep);
    return ret;
}

}  // namespace

int peer_close(xriw_dev* dev, skb* buf) { return _OnEp(dev, buf, _PeerClose, __func__); }

int close_con_rpl(xriw_dev* dev, skb* buf) { return _OnEp(dev, buf, _CloseConRpl, __func__); }

int peer_abort(xriw_dev* dev, skb* buf) { return _OnEp(dev, buf, _PeerAbort, __func__); }

int fw4_ack(xriw_dev* dev, skb* buf) { return _OnEp(dev, buf, _Fw4Ack, __func__); }

int abort_rpl(xriw_dev* dev, skb* buf) { return _OnEp(dev, buf, _AbortRpl, __func__); }

// --- Timer.

void start_ep_timer(xriw_ep* ep)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p", __func__, (PVOID)ep);
    if (ep->timer.pfn_callback != NULL) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "timer already started! ep %p", (PVOID)ep);
        return;
    }
    InterlockedAnd(&ep->com.flags, ~(LONG)XRIW_EP_TIMEOUT);
    xriw_ep_get(ep);
    cl_timer_init(&ep->timer, xriw_ep_timer_expired, ep);
    cl_timer_start(&ep->timer, xriw_ep_timeout_seconds(ep->com.dev) * 1000);
}

ULONG xriw_ep_timeout_seconds(const xriw_dev* dev)
{
    const ULONG seconds = dev->rdev.lli.ep_timeout;
    return seconds != 0 ? seconds : kDefaultEpTimeout;
}

int stop_ep_timer(xriw_ep* ep)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "ep %p stopping", (PVOID)ep);
    // A timer never started (a passive connection the peer closes while the consumer
    // decides reaches moribund without one) holds no reference to drop.
    if (ep->timer.pfn_callback == NULL) return 1;
    if (!cl_timer_stop(&ep->timer)) {
        // The timer has fired: its DPC may still be queued. It runs before anything
        // here is decided, so the expiry it reports owns the timer's reference, and the
        // timer can be set up again without a DPC of it still in flight.
        KeFlushQueuedDpcs();
    }
    ep->timer.pfn_callback = NULL;
    // The expiry came first. Still on the timed-out list, it is taken back: the stop wins
    // and drops the timer's reference, and no expiry is left to run against whatever the
    // caller starts next. Already taken by the work list, its processing decides.
    if (_TestAndSet(ep, XRIW_EP_TIMEOUT) && !_UnqueueExpiry(ep)) return 1;
    xriw_ep_put(ep);
    return 0;
}

void xriw_ep_timer_expired(PVOID context)
{
    auto* ep = (xriw_ep*)context;
    xriw_dev* dev = ep->com.dev;
    BOOLEAN queued = FALSE;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&dev->timeout_lock, &lh);
    if (!_TestAndSet(ep, XRIW_EP_TIMEOUT) && ep->timeout_entry.Flink == NULL) {
        InsertTailList(&dev->timeout_list, &ep->timeout_entry);
        queued = TRUE;
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lh);
    if (queued) _enqueue_and_signal(dev->workq, &dev->cm_work);
}

void xriw_ep_expire_now(xriw_ep* ep)
{
    _Lock(ep);
    // A timer cancelled before it fired hands its reference to the expiry, as a timer
    // that fires does; one that has fired already has its expiry on the way.
    if (ep->timer.pfn_callback != NULL && cl_timer_stop(&ep->timer)) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s ep %p tid %u state %s", __func__, (PVOID)ep,
                 ep->hwtid, xriw_ep_state_name(state_read(&ep->com)));
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        xriw_ep_timer_expired(ep);
        KeLowerIrql(old);
    }
    _Unlock(ep);
}

void xriw_process_expired_eps(xriw_dev* dev)
{
    for (;;) {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&dev->timeout_lock, &lh);
        if (IsListEmpty(&dev->timeout_list)) {
            KeReleaseInStackQueuedSpinLock(&lh);
            return;
        }
        LIST_ENTRY* e = RemoveHeadList(&dev->timeout_list);
        e->Flink = e->Blink = NULL;
        KeReleaseInStackQueuedSpinLock(&lh);
        process_timeout(CONTAINING_RECORD(e, xriw_ep, timeout_entry));
    }
}

void process_timeout(xriw_ep* ep)
{
    int ret = 0;
    BOOLEAN release = FALSE;
    _Lock(ep);
    // A timer started again after this expiry was taken (its stop came too late to take
    // it back) is not the one that ran out: only the old timer's reference goes.
    if ((InterlockedCompareExchange(&ep->com.flags, 0, 0) & XRIW_EP_TIMEOUT) == 0) {
        _Unlock(ep);
        xriw_ep_put(ep);
        return;
    }
    // The timer that ran out is armed no more: what is decided below may start another,
    // once the expiry's DPC, which queued this, has left the timer.
    KeFlushQueuedDpcs();
    ep->timer.pfn_callback = NULL;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u state %d", __func__, (PVOID)ep, ep->hwtid,
             (int)state_read(&ep->com));
    _History(ep, XRIW_EPH_TIMEDOUT);
    switch (state_read(&ep->com)) {
    case XRIW_EP_CONNECTING:
        if (ep->listen_ep == NULL) {
            // An active open the adapter has not answered.
            xriw_open_expired(ep);
            break;
        }
        // A child whose handshake never ended.
        [[fallthrough]];
    case XRIW_EP_MPA_WAIT_REQ:
        _DropListenEp(ep);
        InterlockedExchange(&ep->com.state, XRIW_EP_ABORTING);
        ret = complete_abort_connection(ep, NULL, FALSE, 0);
        break;
    case XRIW_EP_MPA_REQ_SENT:
        InterlockedExchange(&ep->com.state, XRIW_EP_ABORTING);
        connect_reply_upcall(ep, -RDMA_ETIMEDOUT);
        ret = complete_abort_connection(ep, NULL, FALSE, 0);
        break;
    case XRIW_EP_CLOSING:
    case XRIW_EP_MORIBUND:
        if (ep->com.cm_id != NULL && ep->com.qp != NULL) xriw_ep_move_qp(ep, XRIW_QP_STATE_ERROR);
        InterlockedExchange(&ep->com.state, XRIW_EP_ABORTING);
        ret = complete_abort_connection(ep, NULL, TRUE, -RDMA_ETIMEDOUT);
        break;
    case XRIW_EP_ABORTING:
        if ((InterlockedCompareExchange(&ep->com.flags, 0, 0) & XRIW_EP_ABORT_TIMED) == 0) {
            // The timer of the phase before the abort: the abort gets a period of its own.
            start_ep_timer(ep);
            InterlockedOr(&ep->com.flags, (LONG)XRIW_EP_ABORT_TIMED);
            break;
        }
        // The adapter never answered the abort (its reply lost, the adapter gone): the
        // connection ends without it, and the halt's drain of aborts with it.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p tid %u: abort never answered, given up", __func__,
                 (PVOID)ep, ep->hwtid);
        if ((InterlockedAnd(&ep->com.flags, ~(LONG)XRIW_EP_ABORT_PENDING) & XRIW_EP_ABORT_PENDING) != 0)
            xriw_abort_count_put(_Adapter(ep->com.dev));
        xriw_signal_reply(&ep->com.wr_wait, -RDMA_ECONNRESET);
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        release = TRUE;
        break;
    case XRIW_EP_DEAD: break;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s unexpected state ep %p tid %u state %u", __func__,
                 (PVOID)ep, ep->hwtid, (ULONG)state_read(&ep->com));
        break;
    }
    // An abort that cannot be sent is never answered: the connection ends here.
    if (ret != 0) {
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        release = TRUE;
    }
    _Unlock(ep);
    if (release) _Release(ep);
    xriw_ep_put(ep);
}
