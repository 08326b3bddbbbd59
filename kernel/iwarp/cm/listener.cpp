// Listening endpoints: the servers the adapter opens and closes for them, the replies
// to both, and the release of the connection ids of requests a listener refuses.
#include "nic/trace_log.h"

#include <g7_formats.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/handlers.h"
#include "iwarp/cm/passive.h"
#include "iwarp/device.h"
#include "iwarp/filter.h"
#include "iwarp/qp_state.h"
#include "iwarp/server.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/skb.h"

namespace {

// Replies of the adapter's servers: the stid in the leading word, the status at byte 7.
constexpr ULONG kServerRplStatus = 7;
constexpr ULONG kServerRplMinLength = 8;

xriw_dev* _DevOf(iw_cm_id* cm_id) { return CONTAINING_RECORD(cm_id->device, xriw_dev, ibdev); }

int _Family(const iw_sockaddr* addr) { return addr->sa.sa_family == AF_INET ? TID_FAMILY_IPV4 : TID_FAMILY_IPV6; }

// Bound of the retries of a server filter whose entry is busy.
constexpr int kServerFilterRetries = 100;

// In filter mode an IPv4 listener is a server filter; anything else an adapter server.
bool _ServerFilter(xriw_dev* dev, int family) { return dev->filter_mode != 0 && family == TID_FAMILY_IPV4; }

USHORT _FirstRxQueue(xriw_dev* dev) { return dev->rdev.lli.rxq_ids != NULL ? dev->rdev.lli.rxq_ids[0] : 0; }

// The listener of a server reply's stid, held (the caller drops it): NULL when the stid
// names none (or names an owner that is not a listener). A reply that comes late (after
// its waiter gave up) may meet the listener's destruction.
xriw_listen_ep* _ListenerOf(xriw_dev* dev, skb* buf)
{
    if (buf->len < kServerRplMinLength) return NULL;
    const ULONG stid = G7GetBe32(buf->data) & 0xFFFFFF;
    xriw_listen_ep* ep = xriw_get_listener_by_stid(dev, stid);
    if (ep == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s stid %d lookup failure!", "xriw", (int)stid);
        return NULL;
    }
    return ep;
}

int _ServerRpl(xriw_dev* dev, skb* buf)
{
    xriw_listen_ep* ep = _ListenerOf(dev, buf);
    if (ep == NULL) return 0;
    const int status = buf->data[kServerRplStatus];
    const int err = cpl_status_to_errno(status);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p status %d error %d", "xriw", (PVOID)ep, status, err);
    xriw_signal_reply(&ep->com.wr_wait, err);
    xriw_ep_common_put(&ep->com);
    return 0;
}

}  // namespace

int pass_open_rpl(xriw_dev* dev, skb* buf) { return _ServerRpl(dev, buf); }

int close_listsrv_rpl(xriw_dev* dev, skb* buf) { return _ServerRpl(dev, buf); }

int xriw_create_listen(iw_cm_id* cm_id, int backlog)
{
    xriw_dev* dev = _DevOf(cm_id);
    NicCtx* adapter = dev->rdev.lli.adapter;
    const IWARP_MODE_OPS* ops = adapter->IwarpModeOps;

    pkt_ctx* chain = G7Iwarp_AllocPktCtxChain(adapter, XRIW_LISTEN_EP_SPARE_PKTS);
    if (chain == NULL) return -RDMA_ENOMEM;
    auto* releases = (xriw_tid_releases*)rdma_zalloc(sizeof(xriw_tid_releases), XRIW_TAG_TID_RELEASES);
    auto* ep = releases != NULL ? (xriw_listen_ep*)alloc_ep(dev, sizeof(xriw_listen_ep), XRIW_TAG_LISTEN_EP) : NULL;
    if (ep == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - cannot alloc ep.", __func__);
        if (releases != NULL) rdma_free(releases, XRIW_TAG_TID_RELEASES);
        G7Iwarp_FreePktCtxChain(adapter, chain);
        return -RDMA_ENOMEM;
    }
    // Counted from here on, so that the reference drop of a failure balances it.
    xriw_ep_count_get(adapter);
    cm_id->add_ref(cm_id);
    skb_queue_head_init(&releases->queue);
    KeInitializeSpinLock(&releases->lock);
    xriw_init_wait_record(&releases->wait);
    releases->pending = 1;
    releases->listener = ep;
    releases->port = dev->rdev.lli.port;
    ep->releases = releases;
    ep->com.spare_pkts = chain;
    KIRQL irql = xriw_ep_dump_lock(&ep->com);
    ep->com.cm_id = cm_id;
    ep->backlog = backlog;
    ep->com.localaddr = cm_id->local_addr;
    InterlockedOr(&ep->com.flags, XRIW_EP_LISTENER);
    xriw_ep_dump_unlock(&ep->com, irql);
    ep->aside_pkt = get_spare_pkt(&ep->com);
    // A refused request whose release finds no memory goes out in this context, so that
    // queued releases always have one to go in (none would complete to hand one over).
    releases->cached_pkt = get_spare_pkt(&ep->com);

    const int family = _Family(&ep->com.localaddr);
    const bool filter = _ServerFilter(dev, family);
    const int stid = filter ? ops->alloc_sftid(&dev->rdev, dev->rdev.lli.tids, family, ep)
                            : ops->alloc_stid(&dev->rdev, dev->rdev.lli.tids, family, ep);
    int err = 0;
    if (stid == -1) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - cannot alloc stid.", __func__);
        err = -RDMA_ENOMEM;
    } else {
        irql = xriw_ep_dump_lock(&ep->com);
        ep->stid = (ULONG)stid;
        xriw_ep_dump_unlock(&ep->com, irql);
        state_set(&ep->com, XRIW_EP_LISTEN, __func__);
        xriw_init_wait_record(&ep->com.wr_wait);
        lld_port* port = dev->rdev.lli.port;
        if (filter) {
            // A busy entry is retried a bounded number of times: the adapter's answer to
            // an earlier change of it is due within microseconds.
            err = G7Iwarp_CreateServerFilter(port, (int)ep->stid, &ep->com.localaddr.sa, 0, _FirstRxQueue(dev), 0, 0);
            for (int round = 0; err == -16 && round < kServerFilterRetries; round++) {
                KeStallExecutionProcessor(50);
                KeStallExecutionProcessor(50);
                err = G7Iwarp_CreateServerFilter(port, (int)ep->stid, &ep->com.localaddr.sa, 0, _FirstRxQueue(dev), 0,
                                                 0);
            }
            if (err == 0) {
                cm_id->provider_data = ep;
                return 0;
            }
        } else if (family == TID_FAMILY_IPV4)
            err = G7Iwarp_CreateServer(port, ep->stid, ep->com.localaddr.sin.sin_addr.s_addr,
                                       ep->com.localaddr.sin.sin_port, _FirstRxQueue(dev));
        else
            err = G7Iwarp_CreateServer6(port, ep->stid, (const UCHAR*)&ep->com.localaddr.sin6.sin6_addr,
                                        ep->com.localaddr.sin6.sin6_port, _FirstRxQueue(dev));
        BOOLEAN answered = TRUE;
        if (err == 0)
            err = xriw_wait_for_reply(&dev->rdev, &ep->com.wr_wait, ep->stid, 0, "xriw_create_listen", &answered);
        if (err == 0) {
            cm_id->provider_data = ep;
            return 0;
        }
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                 "%s tarnet_create_server/filter failed err %d stid %d laddr %08x lport %d", __func__, err, stid,
                 family == TID_FAMILY_IPV4 ? RtlUlongByteSwap(ep->com.localaddr.sin.sin_addr.s_addr) : 0u,
                 (int)RtlUshortByteSwap(ep->com.localaddr.sin.sin_port));
        // A server the firmware never answered for may exist all the same: its id stays
        // taken, owned by nobody, so that its messages find nothing.
        if (answered)
            ops->free_stid(&dev->rdev, dev->rdev.lli.tids, stid, family);
        else
            G7Iwarp_DisownStid(dev->rdev.lli.tids, stid);
    }
    G7Iwarp_FreePktCtxChain(adapter, ep->aside_pkt);
    ep->aside_pkt = NULL;
    G7Iwarp_FreePktCtxChain(adapter, releases->cached_pkt);
    releases->cached_pkt = NULL;
    xriw_ep_set_cm_id(&ep->com, NULL);
    cm_id->rem_ref(cm_id);
    xriw_ep_common_put(&ep->com);
    return err;
}

int xriw_destroy_listen(iw_cm_id* cm_id)
{
    xriw_dev* dev = _DevOf(cm_id);
    NicCtx* adapter = dev->rdev.lli.adapter;
    auto* ep = (xriw_listen_ep*)cm_id->provider_data;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p stid %u", __func__, (PVOID)ep, ep->stid);
    // Under the listener's mutex: a child offers its request to the consumer under it
    // once it found the listener alive, so no offer is under way past this point.
    KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL);
    state_set(&ep->com, XRIW_EP_DEAD, __func__);
    KeReleaseMutex(&ep->com.mutex, FALSE);

    const int family = _Family(&ep->com.localaddr);
    xriw_init_wait_record(&ep->com.wr_wait);
    int err = -RDMA_ENOMEM;
    pkt_ctx* packet = _ServerFilter(dev, family) ? NULL : get_spare_pkt(&ep->com);
    if (_ServerFilter(dev, family)) {
        err = G7Iwarp_RemoveServerFilter(dev->rdev.lli.port, (int)ep->stid);
        adapter->IwarpModeOps->free_stid(&dev->rdev, dev->rdev.lli.tids, (int)ep->stid, family);
    } else if (packet != NULL) {
        err = G7Iwarp_RemoveServer(packet, dev->rdev.lli.port, ep->stid, _FirstRxQueue(dev),
                                   family != TID_FAMILY_IPV4, free_pkt_ctx_cb);
        if (err < 0) free_pkt_ctx_cb(adapter, packet);
    }
    if (!_ServerFilter(dev, family) && err >= 0) {
        BOOLEAN answered = FALSE;
        err = xriw_wait_for_reply(&dev->rdev, &ep->com.wr_wait, ep->stid, 0, "xriw_destroy_listen", &answered);
        // The server is gone once the firmware answered; unanswered, it may still be
        // there, and its id stays taken as below.
        if (answered)
            adapter->IwarpModeOps->free_stid(&dev->rdev, dev->rdev.lli.tids, (int)ep->stid, family);
        else
            G7Iwarp_DisownStid(dev->rdev.lli.tids, (int)ep->stid);
    } else if (!_ServerFilter(dev, family)) {
        // The removal never left: the adapter keeps its server and may still name the
        // id in a request, and the listener record goes below. The id stays taken, its
        // owner gone, so that those messages find nothing.
        G7Iwarp_DisownStid(dev->rdev.lli.tids, (int)ep->stid);
    }
    wait_for_pending_tid_releases(ep);

    G7Iwarp_FreePktCtxChain(adapter, ep->aside_pkt);
    ep->aside_pkt = NULL;
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&ep->releases->lock, &lh);
        pkt_ctx* cached = ep->releases->cached_pkt;
        ep->releases->cached_pkt = NULL;
        ep->releases->destroyed = TRUE;
        KeReleaseInStackQueuedSpinLock(&lh);
        if (cached != NULL) {
            cached->ChainNext = NULL;
            G7Iwarp_FreePktCtxChain(adapter, cached);
        }
    }
    // The id names the listener no more (a dump of it must not read the record once
    // freed); the listener keeps its pointer to the id for the requests still out.
    {
        const KIRQL irql = xriw_ep_dump_lock(&ep->com);
        if (cm_id->provider_data == (PVOID)ep) cm_id->provider_data = NULL;
        xriw_ep_dump_unlock(&ep->com, irql);
    }
    cm_id->rem_ref(cm_id);
    xriw_ep_common_put(&ep->com);
    return err;
}

// --- Release of refused connection ids.

void xriw_refuse_request(xriw_dev* dev, xriw_listen_ep* listener, skb* req, ULONG hwtid)
{
    auto* packet = (pkt_ctx*)rdma_zalloc(sizeof(pkt_ctx), XRIW_TAG_REFUSED_RELEASE);
    if (packet != NULL) {
        // Without a completion the context is a pool block the transmit completion frees.
        if (G7Iwarp_RemoveTid(packet, dev->rdev.lli.port, NULL, hwtid, NULL, NULL) < 0)
            rdma_free(packet, XRIW_TAG_REFUSED_RELEASE);
        return;
    }
    if (listener == NULL) {
        // Nothing to queue it on: the adapter keeps the id until it is reset.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s no memory to release tid %u", __func__, hwtid);
        return;
    }
    packet = save_tid_release(listener, req);
    if (packet != NULL) send_tid_release(listener->releases, packet, hwtid);
}

pkt_ctx* save_tid_release(xriw_listen_ep* listener, skb* req)
{
    xriw_tid_releases* releases = listener->releases;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&releases->lock, &lh);
    if (releases->pending == 0) {
        // The listener's destruction has waited for its releases: one started now
        // would complete on a listener that is gone. The adapter keeps the id.
        KeReleaseInStackQueuedSpinLock(&lh);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s listener %p is closed: no release for the request",
                 __func__, (PVOID)listener);
        return NULL;
    }
    releases->pending++;
    pkt_ctx* packet = releases->cached_pkt;
    releases->cached_pkt = NULL;
    if (packet != NULL) {
        releases->in_flight++;
    } else {
        skb_get(req);
        skb_queue_tail(&releases->queue, req);
    }
    KeReleaseInStackQueuedSpinLock(&lh);
    return packet;
}

int send_tid_release(xriw_tid_releases* releases, pkt_ctx* packet, ULONG hwtid)
{
    RtlZeroMemory(packet, sizeof(*packet));
    // The completion finds the releases' record in the chain link.
    int rc = G7Iwarp_RemoveTid(packet, releases->port, NULL, hwtid, tid_release_done, (pkt_ctx*)(PVOID)releases);
    // A send that failed completes nothing: count it done here, or the listener's
    // destruction would wait for it forever.
    if (rc < 0) tid_release_done(releases->port->Common->Adapter, packet);
    return rc;
}

namespace {

void _PurgeQueue(xriw_tid_releases* releases)
{
    skb* req;
    while ((req = skb_dequeue(&releases->queue)) != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "tid %u: its listener is gone, the adapter keeps the id",
                 G7GetBe32(req->data) & 0xFFFFFF);
        kfree_skb(req);
    }
}

}  // namespace

void tid_release_done(NicCtx* adapter, pkt_ctx* packet)
{
    auto* releases = (xriw_tid_releases*)(PVOID)packet->ChainNext;
    packet->ChainNext = NULL;
    skb* next = NULL;
    BOOLEAN wake = FALSE;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&releases->lock, &lh);
    if (releases->listener == NULL) {
        // The listener went while the adapter held this release (the queue teardown
        // completes it after the device stopped): nothing more goes out, and the last
        // release still out frees the record.
        const BOOLEAN last = --releases->in_flight == 0;
        KeReleaseInStackQueuedSpinLock(&lh);
        G7Iwarp_FreePktCtxChain(adapter, packet);
        if (last) {
            _PurgeQueue(releases);
            rdma_free(releases, XRIW_TAG_TID_RELEASES);
        }
        return;
    }
    // Once the destruction took the cache (its wait gave up on a stopped device), a late
    // completion gives its packet back rather than cache it on a record nobody empties.
    pkt_ctx* spare = NULL;
    if (releases->pending-- == 1) {
        if (releases->destroyed)
            spare = packet;
        else
            releases->cached_pkt = packet;
        wake = TRUE;
    } else {
        next = skb_dequeue(&releases->queue);
        if (next == NULL) {
            if (releases->destroyed)
                spare = packet;
            else
                releases->cached_pkt = packet;
        }
    }
    // Woken under the lock: the packet no longer counted out, the listener's end on
    // another thread may free the record as soon as the lock goes.
    if (wake) xriw_signal_reply(&releases->wait, 0);
    // A packet that goes out again for the next release stays counted out.
    if (next == NULL) releases->in_flight--;
    KeReleaseInStackQueuedSpinLock(&lh);
    if (spare != NULL) {
        spare->ChainNext = NULL;
        G7Iwarp_FreePktCtxChain(adapter, spare);
    }
    if (next != NULL) {
        const ULONG hwtid = G7GetBe32(next->data) & 0xFFFFFF;
        kfree_skb(next);
        send_tid_release(releases, packet, hwtid);
    }
}

void wait_for_pending_tid_releases(xriw_listen_ep* listener)
{
    xriw_tid_releases* releases = listener->releases;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&releases->lock, &lh);
    const LONG was = releases->pending--;
    KeReleaseInStackQueuedSpinLock(&lh);
    if (was != 1) xriw_wait_for_drain(&listener->com.dev->rdev, &releases->wait, listener->stid, 0,
                                      "wait_for_pending_tid_releases");
}

void xriw_free_tid_releases(xriw_listen_ep* listener)
{
    xriw_tid_releases* releases = listener->releases;
    if (releases == NULL) return;
    listener->releases = NULL;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&releases->lock, &lh);
    releases->listener = NULL;
    // A release the adapter still holds (the wait for it gave up on a stopped device)
    // completes on the record later: the last one frees it.
    const BOOLEAN held = releases->in_flight != 0;
    KeReleaseInStackQueuedSpinLock(&lh);
    if (held) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s listener %p goes with releases the adapter still holds",
                 __func__, (PVOID)listener);
        return;
    }
    _PurgeQueue(releases);
    rdma_free(releases, XRIW_TAG_TID_RELEASES);
}
