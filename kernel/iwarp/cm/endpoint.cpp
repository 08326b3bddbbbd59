// The provider connection manager's endpoint records.
#include "nic/trace_log.h"

#include "iwarp/cm/endpoint.h"

#include <string.h>

#include <g7_formats.h>

#include "ctl/debug_dump.h"
#include "iwarp/cm/passive.h"
#include "iwarp/device.h"
#include "iwarp/ofld_send.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/server.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/list.h"
#include "rdma/mem.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/cm/endpoint_seams.h"
void (*xriw_get_ep_by_tidTestHook)(xriw_ep* ep) = NULL;
void (*_xriw_free_epTestHook)(ep_common* com) = NULL;
void (*xriw_get_listener_by_stidTestHook)(xriw_listen_ep* listener) = NULL;
#endif

namespace {

const char* const kStateNames[XRIW_EP_STATE_COUNT] = {
    "idle",         "listen",       "connecting", "mpa_wait_req", "mpa_req_sent", "mpa_req_rcvd",
    "mpa_rep_sent", "fpdu_mode",    "aborting",   "closing",      "moribund",     "dead",
};

constexpr UCHAR kSetTcbField = 0x05;
constexpr ULONG kSetTcbFieldLen = 40;
constexpr UCHAR kTpWr = 0x05;

const IWARP_MODE_OPS* _Ops(xriw_dev* dev) { return dev->rdev.lli.adapter->IwarpModeOps; }

void _FreeSkb(xriw_dev* dev, skb* buf)
{
    if (buf != NULL) _Ops(dev)->free_skb(dev->rdev.lli.adapter, buf);
}

// A reference, unless the count already reached zero.
BOOLEAN _GetUnlessZero(kref* ref)
{
    LONG count = InterlockedCompareExchange(&ref->refcount, 0, 0);
    while (count != 0) {
        const LONG seen = InterlockedCompareExchange(&ref->refcount, count + 1, count);
        if (seen == count) return TRUE;
        count = seen;
    }
    return FALSE;
}

}  // namespace

const char* xriw_ep_state_name(LONG state)
{
    return state >= 0 && state < XRIW_EP_STATE_COUNT ? kStateNames[state] : "?";
}

PVOID alloc_ep(xriw_dev* dev, ULONG size, ULONG tag)
{
    if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_STOPPED) != 0) return NULL;
    auto* com = (ep_common*)rdma_zalloc(size, tag);
    if (com == NULL) return NULL;
    kref_init(&com->kref);
    KeInitializeMutex(&com->mutex, 0);
    KeInitializeSpinLock(&com->spare_lock);
    xriw_init_wait_record(&com->wr_wait);
    com->dev = dev;
    xriw_insert_ep(dev, com);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s alloc ep %p", __func__, (PVOID)com);
    return com;
}

void _xriw_free_ep(kref* ref)
{
    ep_common* com = CONTAINING_RECORD(ref, ep_common, kref);
    xriw_dev* dev = com->dev;
#ifdef G7_TEST_SEAMS
    if (_xriw_free_epTestHook != NULL) _xriw_free_epTestHook(com);
#endif
    NicCtx* adapter = dev->rdev.lli.adapter;
    const BOOLEAN listener = (com->flags & XRIW_EP_LISTENER) != 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p state %s", __func__, (PVOID)com,
             xriw_ep_state_name(state_read(com)));
    if ((InterlockedAnd(&com->flags, ~(LONG)XRIW_EP_QP_REFERENCED) & XRIW_EP_QP_REFERENCED) != 0 && com->qp != NULL)
        xriw_qp_rem_ref(&com->qp->ibqp);
    // Off the device's list first: a neighbour's removal rewrites this record's links
    // under the device lock, which the history's copy of the record does not take.
    xriw_remove_ep(dev, com);
    IwarpDebugDumpAddEpHistory(adapter, (xriw_ep*)com);
    // Whatever else happens, the record leaves the tid table before it is freed: the
    // adapter's next message for the tid must find nothing rather than freed memory.
    if (!listener) xriw_clear_ep_tid(dev, (xriw_ep*)com, ((xriw_ep*)com)->hwtid);
    // So does an open still out (a connection ended on a stopped device before the
    // adapter answered): its answer, already queued, would name the freed record.
    if (!listener && dev->rdev.lli.tids != NULL &&
        G7Iwarp_LookupAtid(dev->rdev.lli.tids, ((xriw_ep*)com)->atid) == (PVOID)com)
        _Ops(dev)->free_atid(&dev->rdev, dev->rdev.lli.tids, (int)((xriw_ep*)com)->atid);
    // A child that ended before it was done with its listener (a peer's FIN or the
    // device's stop before its request came) still holds it: the listener's own end
    // waits for it.
    if (!listener && ((xriw_ep*)com)->listen_ep != NULL) {
        xriw_listen_ep* parent = ((xriw_ep*)com)->listen_ep;
        ((xriw_ep*)com)->listen_ep = NULL;
        xriw_ep_common_put(&parent->com);
    }
    if (!listener && (com->flags & XRIW_EP_RELEASE_TID) != 0) {
        auto* ep = (xriw_ep*)com;
        pkt_ctx* pkt = get_spare_pkt(com);
        if (pkt != NULL)
            G7Iwarp_RemoveTid(pkt, dev->rdev.lli.port, NULL, ep->hwtid, free_pkt_ctx_cb, NULL);
        else
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p tid %u: no packet for TID_RELEASE", __func__,
                     (PVOID)ep, ep->hwtid);
        if (ep->l2t != NULL) {
            _Ops(dev)->l2t_unref(&dev->rdev, ep->l2t);
            ep->l2t = NULL;
        }
    }
    _FreeSkb(dev, com->flowc_skb);
    _FreeSkb(dev, com->spare_skb);
    if (com->spare_pkts != NULL) G7Iwarp_FreePktCtxChain(adapter, com->spare_pkts);
    if (!listener) _FreeSkb(dev, ((xriw_ep*)com)->mpa_tx_buf);
    if (listener) xriw_free_tid_releases((xriw_listen_ep*)com);
    ExFreePool(com);
    xriw_ep_count_put(adapter);
}

xriw_ep* xriw_get_ep_by_tid(xriw_dev* dev, ULONG tid)
{
    tid_tables* tids = dev->rdev.lli.tids;
    if (tids == NULL) return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    auto* ep = (xriw_ep*)G7Iwarp_LookupTid(tids, tid);
    // An endpoint whose count reached zero is being freed: its release clears the entry
    // under this lock once it gets there.
    if (ep != NULL && !_GetUnlessZero(&ep->com.kref)) ep = NULL;
    KeReleaseSpinLock(&dev->lock, irql);
#ifdef G7_TEST_SEAMS
    if (ep != NULL && xriw_get_ep_by_tidTestHook != NULL) xriw_get_ep_by_tidTestHook(ep);
#endif
    return ep;
}

xriw_ep* xriw_get_ep_by_atid(xriw_dev* dev, ULONG atid)
{
    tid_tables* tids = dev->rdev.lli.tids;
    if (tids == NULL) return NULL;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&tids->atid_lock);
    auto* ep = (xriw_ep*)G7Iwarp_LookupAtid(tids, atid);
    if (ep != NULL && !_GetUnlessZero(&ep->com.kref)) ep = NULL;
    KeReleaseSpinLock(&tids->atid_lock, irql);
    return ep;
}

xriw_listen_ep* xriw_get_listener_by_stid(xriw_dev* dev, ULONG stid)
{
    tid_tables* tids = dev->rdev.lli.tids;
    if (tids == NULL) return NULL;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&tids->stid_lock);
    auto* listener = (xriw_listen_ep*)G7Iwarp_LookupStid(tids, stid);
    if (listener != NULL && ((InterlockedCompareExchange(&listener->com.flags, 0, 0) & XRIW_EP_LISTENER) == 0 ||
                             !_GetUnlessZero(&listener->com.kref)))
        listener = NULL;
    KeReleaseSpinLock(&tids->stid_lock, irql);
#ifdef G7_TEST_SEAMS
    if (listener != NULL && xriw_get_listener_by_stidTestHook != NULL) xriw_get_listener_by_stidTestHook(listener);
#endif
    return listener;
}

void xriw_insert_ep_tid(xriw_dev* dev, xriw_ep* ep, ULONG tid)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    G7Iwarp_InsertTid(dev->rdev.lli.tids, ep, tid);
    KeReleaseSpinLock(&dev->lock, irql);
}

void xriw_clear_ep_tid(xriw_dev* dev, xriw_ep* ep, ULONG tid)
{
    tid_tables* tids = dev->rdev.lli.tids;
    if (tids == NULL) return;
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    if (G7Iwarp_LookupTid(tids, tid) == (PVOID)ep) G7Iwarp_ClearTid(tids, tid);
    KeReleaseSpinLock(&dev->lock, irql);
}

void state_set(ep_common* com, LONG state, const char* func)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s - %s -> %s", func, xriw_ep_state_name(state_read(com)),
             xriw_ep_state_name(state));
    InterlockedExchange(&com->state, state);
}

void xriw_insert_ep(xriw_dev* dev, ep_common* com)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    InsertTailList(&dev->ep_list, &com->entry);
    KeReleaseSpinLock(&dev->lock, irql);
}

void xriw_remove_ep(xriw_dev* dev, ep_common* com)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    RemoveEntryList(&com->entry);
    com->entry.Flink = (PLIST_ENTRY)(ULONG_PTR)0x100100;
    com->entry.Blink = (PLIST_ENTRY)(ULONG_PTR)0x200200;
    KeReleaseSpinLock(&dev->lock, irql);
}

void xriw_expire_ep_timers(xriw_dev* dev)
{
    // The endpoint in hand is referenced: it stays on the list (only its free takes it
    // off), so the walk goes on from it once the device lock was let go for its mutex.
    ep_common* held = NULL;
    for (;;) {
        ep_common* next = NULL;
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        for (LIST_ENTRY* e = held != NULL ? held->entry.Flink : dev->ep_list.Flink; e != &dev->ep_list;
             e = e->Flink) {
            ep_common* com = CONTAINING_RECORD(e, ep_common, entry);
            if ((InterlockedCompareExchange(&com->flags, 0, 0) & XRIW_EP_LISTENER) == 0 &&
                _GetUnlessZero(&com->kref)) {
                next = com;
                break;
            }
        }
        KeReleaseSpinLock(&dev->lock, irql);
        if (held != NULL) xriw_ep_put((xriw_ep*)held);
        if (next == NULL) return;
        xriw_ep_expire_now((xriw_ep*)next);
        held = next;
    }
}

KIRQL xriw_ep_dump_lock(ep_common* com)
{
    KIRQL irql;
    KeAcquireSpinLock(&com->dev->lock, &irql);
    return irql;
}

void xriw_ep_dump_unlock(ep_common* com, KIRQL irql) { KeReleaseSpinLock(&com->dev->lock, irql); }

void xriw_ep_set_cm_id(ep_common* com, iw_cm_id* cm_id)
{
    const KIRQL irql = xriw_ep_dump_lock(com);
    // The id lets go of the endpoint with it: a dump of the id (whose state the iWARP CM
    // changes only when the last event is handled) must not find a record freed since.
    if (com->cm_id != NULL && com->cm_id != cm_id && com->cm_id->provider_data == (PVOID)com)
        com->cm_id->provider_data = NULL;
    com->cm_id = cm_id;
    xriw_ep_dump_unlock(com, irql);
}

void xriw_dump_cm_id_ep(iw_cm_id* cm_id)
{
    // Under the device lock, under which an endpoint clears the id's pointer to it before
    // it can be freed.
    xriw_dev* dev = CONTAINING_RECORD(cm_id->device, xriw_dev, ibdev);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    auto* com = (ep_common*)cm_id->provider_data;
    if (com != NULL) xriw_dump_ep(com);
    KeReleaseSpinLock(&dev->lock, irql);
}

pkt_ctx* get_spare_pkt(ep_common* com)
{
    KLOCK_QUEUE_HANDLE h;
    const BOOLEAN dpc = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    if (dpc)
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&com->spare_lock, &h);
    else
        KeAcquireInStackQueuedSpinLock(&com->spare_lock, &h);
    pkt_ctx* p = com->spare_pkts;
    if (p != NULL) {
        com->spare_pkts = p->ChainNext;
        p->ChainNext = NULL;
    }
    if (dpc)
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&h);
    else
        KeReleaseInStackQueuedSpinLock(&h);
    if (p != NULL) return p;
    // A connection's life can need more messages than it reserved (a TERMINATE, a fini,
    // an abort and its reply after a close): the adapter's pool covers the rest.
    p = G7Iwarp_AllocPktCtxChain(com->dev->rdev.lli.adapter, 1);
    G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CM, "%s ep %p: spares used up, pool gives %p", __func__, (PVOID)com,
             (PVOID)p);
    return p;
}

void xriw_dump_ep(ep_common* com)
{
    if ((com->flags & XRIW_EP_LISTENER) != 0) {
        auto* lep = (xriw_listen_ep*)com;
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "    state %d stid %d backlog %d", (int)state_read(com),
                 (int)lep->stid, lep->backlog);
    } else {
        auto* ep = (xriw_ep*)com;
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
                 "    state %d flags 0x%lx atid %d, hwtid %d, snd_seq %d, rcv_seq %d", (int)state_read(com),
                 (unsigned long)(ULONG)com->flags, (int)ep->atid, (int)ep->hwtid, (int)ep->snd_seq, (int)ep->rcv_seq);
    }
}

int cpl_status_to_errno(int status)
{
    switch (status) {
    case 0: return 0;
    case 3: return -RDMA_ENOMEM;
    case 20: return -RDMA_ECONNRESET;
    case 22: return -RDMA_EADDRINUSE;
    case 23: return -RDMA_EHOSTUNREACH;
    case 30: return -RDMA_ETIMEDOUT;
    default: return -RDMA_EIO;
    }
}

void xriw_put_tp_wr_header(PUCHAR w, ULONG len, ULONG flowid)
{
    G7PutBe32(w, (ULONG)kTpWr << 24 | (len - 16));
    G7PutBe32(w + 4, flowid << 8 | ((len + 15) / 16));
    G7PutBe32(w + 8, 0);
    G7PutBe32(w + 12, 0);
}

int SetTCBField(xriw_ep* ep, ULONG word, ULONG64 mask, ULONG64 value, USHORT reply_queue, BOOLEAN no_reply)
{
    xriw_dev* dev = ep->com.dev;
    pkt_ctx* pkt = get_spare_pkt(&ep->com);
    if (pkt == NULL) return -RDMA_ENOMEM;
    memset(pkt, 0, sizeof(*pkt));
    pkt->DataLength = kSetTcbFieldLen;
    pkt->Data = pkt->Inline;
    pkt->Completion = free_pkt_ctx_cb;
    PUCHAR w = pkt->Inline;
    xriw_put_tp_wr_header(w, kSetTcbFieldLen, ep->hwtid);
    G7PutBe32(w + 16, (ULONG)kSetTcbField << 24 | (ep->hwtid & 0xFFFFFF));
    G7PutBe16(w + 20, (USHORT)((no_reply ? 0x8000 : 0) | (reply_queue & 0x7FFF)));
    G7PutBe16(w + 22, (USHORT)((ep->hwtid & 0x7FF) << 5 | (word & 0x1F)));
    G7PutBe64(w + 24, mask);
    G7PutBe64(w + 32, value);
    xriw_init_wait_record(&ep->com.wr_wait);
    if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_STOPPED) != 0 ||
        xriw_adapter_failed(&dev->rdev)) {
        free_pkt_ctx_cb(dev->rdev.lli.adapter, pkt);
        return -RDMA_EIO;
    }
    // A failed change is the caller's to know: the connection's messages would otherwise
    // keep going to a queue it does not read.
    const int rc = _Ops(dev)->ofld_send(dev->rdev.lli.port, pkt);
    if (rc < 0) {
        free_pkt_ctx_cb(dev->rdev.lli.adapter, pkt);
        return rc;
    }
    if (no_reply) return 0;
    return xriw_wait_for_reply(&dev->rdev, &ep->com.wr_wait, ep->hwtid, 0, "SetTCBField");
}

int xriw_ep_qp_to_rts(xriw_ep* ep)
{
    // The attributes the MPA exchange sets when the connection moves to RTS.
    constexpr ULONG kRtsMask = XRIW_QP_ATTR_NEXT_STATE | XRIW_QP_ATTR_MAX_ORD | XRIW_QP_ATTR_MAX_IRD |
                               XRIW_QP_ATTR_STREAM_HANDLE | XRIW_QP_ATTR_MPA_ATTR;
    static_assert(kRtsMask == 0x1401801);
    xriw_qp_attributes attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.next_state = XRIW_QP_STATE_RTS;
    attrs.initiator = ep->initiator;
    attrs.recv_marker_enabled = ep->recv_marker_enabled;
    attrs.xmit_marker_enabled = ep->xmit_marker_enabled;
    attrs.crc_enabled = ep->crc_enabled;
    attrs.enhanced = ep->enhanced;
    attrs.version = ep->version;
    attrs.p2p_type = ep->p2p_type;
    attrs.ird = ep->ird;
    attrs.ord = ep->ord;
    attrs.llp_stream_handle = ep;
    return xriw_modify_rc_qp(ep->com.qp, kRtsMask, &attrs, 1);
}

int xriw_ep_move_qp(xriw_ep* ep, ULONG state)
{
    xriw_qp_attributes attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.next_state = state;
    return xriw_modify_rc_qp(ep->com.qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 1);
}
