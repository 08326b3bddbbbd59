// Passive open: connection requests for a listener, the MPA request, and the consumer's
// accept (MPA reply, QP to RTS) or reject (MPA reject).
#include "nic/trace_log.h"

#include "iwarp/cm/passive.h"

#include <g7_tcp_offload_formats.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/handlers.h"
#include "iwarp/cm/mpa.h"
#include "iwarp/device.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/ofld_send.h"
#include "iwarp/qp.h"
#include "iwarp/route.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/tx_wr.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/skb.h"
#include "rdma/sync.h"
#include "uverbs/kref.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/cm/passive_seams.h"
void (*xriw_abort_and_put_epTestHook)(iw_cm_id* cm_id) = NULL;
void (*xriw_pass_accept_reqTestHook)(xriw_listen_ep* listener) = NULL;
#endif

namespace {

constexpr ULONG kDisconnectTag = RDMA_TAG("cm25");
// PASS_ACCEPT_RPL's work-request header: 24 immediate bytes in 3 units.
constexpr ULONG kAcceptRplImmediate = 24;
constexpr ULONG kAcceptRplUnits = 3;
constexpr ULONG kTpWr = 5;
// The event's private-data length is one byte.
constexpr ULONG kMaxEventPrivateData = 255;

xriw_dev* _DevOf(iw_cm_id* cm_id) { return CONTAINING_RECORD(cm_id->device, xriw_dev, ibdev); }

void _Lock(ep_common* com) { KeWaitForSingleObject(&com->mutex, Executive, KernelMode, FALSE, NULL); }
void _Unlock(ep_common* com) { KeReleaseMutex(&com->mutex, FALSE); }

ULONG _ReadDepthLimit(xriw_dev* dev)
{
    const ULONG max = dev->rdev.lli.max_ord_ird;
    return max < XRIW_READ_DEPTH_CAP ? max : XRIW_READ_DEPTH_CAP;
}

// The IRD and ORD words of an MPA frame the responder sends: the depths, the
// peer-to-peer bit and the RTR of `p2p_type`.
void _PutDepthWords(xriw_mpa_frame* frame, const xriw_ep* ep, UCHAR p2p_type)
{
    frame->ird_word = (USHORT)(ep->ird & XRIW_MPA_V2_DEPTH_MASK);
    frame->ord_word = (USHORT)(ep->ord & XRIW_MPA_V2_DEPTH_MASK);
    if (!XRIW_PEER2PEER || p2p_type == XRIW_P2P_NONE) return;
    frame->ird_word |= XRIW_MPA_V2_PEER2PEER;
    if (p2p_type == XRIW_P2P_WRITE_RTR) frame->ord_word |= XRIW_MPA_V2_WRITE_RTR;
    else if (p2p_type == XRIW_P2P_READ_RTR) frame->ord_word |= XRIW_MPA_V2_READ_RTR;
}

// Sends a reply or reject frame in an OFLD_TX_DATA_WR and keeps it as mpa_tx_buf.
int _SendMpaFrame(xriw_ep* ep, const xriw_mpa_frame* frame, ULONG tag)
{
    xriw_dev* dev = ep->com.dev;
    const ULONG len = xriw_mpa_frame_len(frame);
    const ULONG size = xriw_tx_data_wr_size(len);
    skb* buf = dev->rdev.lli.adapter->IwarpModeOps->alloc_skb(dev->rdev.lli.adapter, size, tag);
    if (buf == NULL) return -RDMA_ENOMEM;
    PUCHAR w = skb_put(buf, size);
    RtlZeroMemory(w, size);
    xriw_put_tx_data_wr(w, ep->hwtid, len);
    if (xriw_mpa_build(frame, w + XRIW_TX_DATA_WR_HDR_LEN, size - XRIW_TX_DATA_WR_HDR_LEN) != len) {
        kfree_skb(buf);
        return -RDMA_EINVAL;
    }
    buf->queue = (ULONG)ep->txq_idx * 2;
    skb_get(buf);
    ep->snd_seq += len;
    ep->mpa_tx_buf = buf;
    int rc = xriw_ofld_send(&dev->rdev, buf, NULL, NULL);
    if (rc != 0) {
        ep->mpa_tx_buf = NULL;
        kfree_skb(buf);
    }
    return rc;
}

// Aborts a request being set up or answered: no close event, the consumer is not told.
// Resets the connection. An abort that could not be sent is never answered: the
// connection ends here, its creator's reference going with its tid, as a close that
// cannot be sent ends it. The caller holds a reference of its own.
void _Abort(xriw_ep* ep, skb* buf)
{
    if (complete_abort_connection(ep, buf, FALSE, -RDMA_ECONNRESET) == 0) return;
    InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
    InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
    xriw_ep_put(ep);
}

// The listener of a server id, held: NULL when the id names none. The look-up and the
// references are one step under the server-id lock, which the listener's destruction
// takes to free its id before it lets go of the listener and its cm_id: a request being
// handled keeps both whole, however its listener's destruction races it.
xriw_listen_ep* _GetListener(tid_tables* tids, ULONG stid)
{
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&tids->stid_lock);
    auto* listener = (xriw_listen_ep*)G7Iwarp_LookupStid(tids, stid);
    if (listener != NULL && (InterlockedCompareExchange(&listener->com.flags, 0, 0) & XRIW_EP_LISTENER) == 0)
        listener = NULL;
    if (listener != NULL) {
        xriw_ep_common_get(&listener->com);
        if (listener->com.cm_id != NULL) listener->com.cm_id->add_ref(listener->com.cm_id);
    }
    KeReleaseSpinLock(&tids->stid_lock, irql);
    return listener;
}

void _OfferRequest(xriw_dev* dev, skb* buf, xriw_listen_ep* listener, ULONG hwtid, UCHAR tos);
void _SynToFirmware(xriw_dev* dev, skb* buf, xriw_listen_ep* listener, ULONG stid);

void _PutListener(xriw_listen_ep* listener)
{
    iw_cm_id* cm_id = listener->com.cm_id;
    xriw_ep_common_put(&listener->com);
    if (cm_id != NULL) cm_id->rem_ref(cm_id);
}

}  // namespace

// --- Connection requests.

int accept_cr(xriw_ep* ep, skb* req)
{
    xriw_dev* dev = ep->com.dev;
    const tarnet_lower_layer_info* lli = &dev->rdev.lli;
    const UCHAR syn = req->data[G7NIC_PASS_ACCEPT_SYN_FLAGS];
    const BOOLEAN ts = (lli->tcp_flags & XRIW_TCP_TIMESTAMPS) != 0 && (syn & G7NIC_PASS_ACCEPT_SYN_TS) != 0;
    const BOOLEAN sack = (lli->tcp_flags & XRIW_TCP_SACK) != 0 && (syn & G7NIC_PASS_ACCEPT_SYN_SACK) != 0;

    ULONG mtu_idx = 0;
    xriw_pick_mtu_index(lli->mtus, ep->mtu, &mtu_idx, ts, ep->com.remoteaddr.sa.sa_family != AF_INET);
    const ULONG wscale = xriw_wscale(ep->rcv_win);
    const ULONG64 opt0 = xriw_opt_word0(ep, mtu_idx, wscale);
    const ULONG opt2 = xriw_opt_word2(ep, TRUE, sack, ts, wscale, FALSE, XRIW_DRIVER_ISS);
    const ULONG iss = xriw_pick_iss();

    // The reply goes out in the request's own buffer.
    skb_get(req);
    skb_trim(req, G7NIC_PASS_ACCEPT_RPL_SIZE);
    PUCHAR w = req->data;
    RtlZeroMemory(w, G7NIC_PASS_ACCEPT_RPL_SIZE);
    G7PutBe32(w, kTpWr << 24 | kAcceptRplImmediate);
    G7PutBe32(w + 4, ep->hwtid << 8 | kAcceptRplUnits);
    G7PutBe32(w + G7NIC_TP_WR_CPL, G7CplWord(G7NIC_CPL_PASS_ACCEPT_RPL, ep->hwtid));
    G7PutBe32(w + G7NIC_PASS_ACCEPT_RPL_OPT2, opt2);
    G7PutBe64(w + G7NIC_PASS_ACCEPT_RPL_OPT0, opt0);
    G7PutBe32(w + G7NIC_PASS_ACCEPT_RPL_ISS, iss);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s iss %u", __func__, iss);
    req->queue = (ULONG)ep->ctrl_queue_index * 2 + 1;
    return xriw_ofld_send(&dev->rdev, req, NULL, NULL);
}

int pass_accept_req(xriw_dev* dev, skb* buf)
{
    if (buf->len < G7NIC_PASS_ACCEPT_REQ_SIZE || dev->rdev.lli.tids == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s short request of %u bytes", __func__, buf->len);
        return 0;
    }
    const UCHAR* req = buf->data;
    const ULONG hwtid = G7GetBe32(req) & 0xFFFFFF;
    const ULONG stid_word = G7GetBe32(req + G7NIC_PASS_ACCEPT_STID);
    const ULONG stid = stid_word & 0xFFFFFF;
    const UCHAR tos = (UCHAR)(stid_word >> 24);

    if (hwtid >= dev->rdev.lli.tids->ntids) {
        // A connection the tid table cannot hold could never be found again.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s request for tid %u outside the table", __func__, hwtid);
        xriw_refuse_request(dev, NULL, buf, hwtid);
        return 0;
    }
    xriw_listen_ep* listener = _GetListener(dev->rdev.lli.tids, stid);
    if (listener == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s connect request on invalid stid %d", __func__, (int)stid);
        xriw_refuse_request(dev, NULL, buf, hwtid);
        return 0;
    }
#ifdef G7_TEST_SEAMS
    if (xriw_pass_accept_reqTestHook != NULL) xriw_pass_accept_reqTestHook(listener);
#endif
    _OfferRequest(dev, buf, listener, hwtid, tos);
    _PutListener(listener);
    return 0;
}

namespace {

// The rest of a connection request, for a listener the caller holds; its traces are the
// request handler's.
constexpr const char* kPassAcceptReq = "pass_accept_req";

void _OfferRequest(xriw_dev* dev, skb* buf, xriw_listen_ep* listener, ULONG hwtid, UCHAR tos)
{
    NicCtx* adapter = dev->rdev.lli.adapter;
    const IWARP_MODE_OPS* ops = adapter->IwarpModeOps;
    const UCHAR* req = buf->data;
    if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_SHUTTING_DOWN) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s connect request during shutdown...dropping", kPassAcceptReq);
        xriw_refuse_request(dev, listener, buf, hwtid);
        return;
    }
    xriw_4tuple t;
    if (!get_4tuple(req, buf->len, dev->rdev.lli.chip_version, &t)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s request for tid %u without its headers", kPassAcceptReq,
                 hwtid);
        xriw_refuse_request(dev, listener, buf, hwtid);
        return;
    }
    const USHORT peer_mss = G7GetBe16(req + G7NIC_PASS_ACCEPT_MSS);
    ULONG laddr4 = 0, raddr4 = 0;
    RtlCopyMemory(&laddr4, t.local_ip, 4);
    RtlCopyMemory(&raddr4, t.peer_ip, 4);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
             "%s parent ep %p hwtid %u laddr 0x%x raddr 0x%x lport %d rport %d peer_mss %d", kPassAcceptReq,
             (PVOID)listener, hwtid, RtlUlongByteSwap(laddr4), RtlUlongByteSwap(raddr4),
             (int)RtlUshortByteSwap(t.local_port), (int)RtlUshortByteSwap(t.peer_port), (int)peer_mss);
    if (state_read(&listener->com) != XRIW_EP_LISTEN) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - listening ep not in LISTEN", kPassAcceptReq);
        xriw_refuse_request(dev, listener, buf, hwtid);
        return;
    }

    const ULONG if_selector = listener->com.cm_id != NULL ? listener->com.cm_id->if_selector : 0;
    l2t_entry* l2t;
    if (t.family == TID_FAMILY_IPV4) {
        l2t = xriw_resolve_route(adapter, raddr4, if_selector);
    } else {
        SOCKADDR_IN6 peer = {};
        peer.sin6_family = AF_INET6;
        RtlCopyMemory(&peer.sin6_addr, t.peer_ip, 16);
        peer.sin6_port = t.peer_port;
        l2t = xriw_resolve_route6(adapter, &peer, if_selector);
    }
    if (l2t == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - no route to host!", kPassAcceptReq);
        xriw_refuse_request(dev, listener, buf, hwtid);
        return;
    }
    ULONG mtu = l2t->mtu;
    if (peer_mss != 0) {
        const BOOLEAN ts = (dev->rdev.lli.tcp_flags & XRIW_TCP_TIMESTAMPS) != 0 &&
                           (req[G7NIC_PASS_ACCEPT_SYN_FLAGS] & G7NIC_PASS_ACCEPT_SYN_TS) != 0;
        const ULONG wanted = peer_mss + (t.family == TID_FAMILY_IPV4 ? 20u : 40u) + (ts ? 32u : 20u);
        if (wanted < mtu) mtu = wanted;
    }

    lld_port* port = dev->rdev.lli.port;
    const ULONG port_idx = G7Iwarp_GetPortIdx(port);
    const ULONG nchan = dev->rdev.lli.nchan_nports & 0xF;

    pkt_ctx* chain = G7Iwarp_AllocPktCtxChain(adapter, XRIW_EP_SPARE_PKTS);
    skb* reserved = chain != NULL ? ops->alloc_skb(adapter, XRIW_EP_RESERVED_SKB_LEN, XRIW_TAG_PASSIVE_RESERVED_SKB) : NULL;
    skb* flowc = reserved != NULL ? ops->alloc_skb(adapter, XRIW_EP_FLOWC_SKB_LEN, XRIW_TAG_PASSIVE_FLOWC) : NULL;
    auto* ep = flowc != NULL ? (xriw_ep*)alloc_ep(dev, sizeof(xriw_ep), XRIW_TAG_PASSIVE_EP) : NULL;
    if (ep == NULL) {
        if (flowc != NULL)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - failed to allocate ep entry!", kPassAcceptReq);
        if (flowc != NULL) ops->free_skb(adapter, flowc);
        if (reserved != NULL) ops->free_skb(adapter, reserved);
        G7Iwarp_FreePktCtxChain(adapter, chain);
        ops->l2t_unref(&dev->rdev, l2t);
        xriw_refuse_request(dev, listener, buf, hwtid);
        return;
    }
    // Counted from here on, so that the reference drop of a failure balances it.
    xriw_ep_count_get(adapter);
    ep->com.spare_pkts = chain;
    ep->com.spare_skb = reserved;
    ep->com.flowc_skb = flowc;
    KIRQL irql = xriw_ep_dump_lock(&ep->com);
    ep->com.cm_id = NULL;
    ep->hwtid = hwtid;
    if (t.family == TID_FAMILY_IPV4) {
        ep->com.localaddr.sin.sin_family = AF_INET;
        ep->com.localaddr.sin.sin_port = t.local_port;
        ep->com.localaddr.sin.sin_addr.s_addr = laddr4;
        ep->com.remoteaddr.sin.sin_family = AF_INET;
        ep->com.remoteaddr.sin.sin_port = t.peer_port;
        ep->com.remoteaddr.sin.sin_addr.s_addr = raddr4;
    } else {
        ep->com.localaddr.sin6.sin6_family = AF_INET6;
        ep->com.localaddr.sin6.sin6_port = t.local_port;
        RtlCopyMemory(&ep->com.localaddr.sin6.sin6_addr, t.local_ip, 16);
        ep->com.remoteaddr.sin6.sin6_family = AF_INET6;
        ep->com.remoteaddr.sin6.sin6_port = t.peer_port;
        RtlCopyMemory(&ep->com.remoteaddr.sin6.sin6_addr, t.peer_ip, 16);
    }
    xriw_ep_dump_unlock(&ep->com, irql);
    state_set(&ep->com, XRIW_EP_CONNECTING, kPassAcceptReq);
    xriw_ep_common_get(&listener->com);
    ep->listen_ep = listener;
    ep->tos = tos;
    ep->l2t = l2t;  // the route's reference becomes the connection's
    ep->tx_chan = G7Nic_GetTxChan(port);
    ep->rx_chan = G7Nic_GetRxChan(port);
    ep->smac_idx = G7Iwarp_GetSmtIdx(port, if_selector);
    ep->txq_idx = (USHORT)(nchan != 0 ? dev->rdev.lli.ntxq / nchan * port_idx : 0);
    ep->ctrl_queue_index = (USHORT)port_idx;
    ep->rss_qid = dev->rdev.lli.rxq_ids != NULL ? dev->rdev.lli.rxq_ids[0] : 0;
    ep->mtu = mtu;
    set_tcp_window(ep, port);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s tx_chan %u rx_chan %u smac_idx %u rss_qid %u", kPassAcceptReq,
             ep->tx_chan, ep->rx_chan, ep->smac_idx, (ULONG)ep->rss_qid);
    cl_timer_construct(&ep->timer);

    xriw_insert_ep_tid(dev, ep, hwtid);
    if (accept_cr(ep, buf) == 0) {
        InterlockedOr(&ep->com.flags, XRIW_EP_ACCEPTED);
        InterlockedOr(&ep->com.history, XRIW_EPH_PASS_ACCEPT_REQ);
        // The handshake the reply completes may never end (the peer goes quiet): the
        // timer bounds it as it bounds the MPA request after it.
        start_ep_timer(ep);
        return;
    }
    xriw_clear_ep_tid(dev, ep, hwtid);
    ep->listen_ep = NULL;
    xriw_ep_common_put(&listener->com);
    ops->l2t_unref(&dev->rdev, ep->l2t);
    ep->l2t = NULL;
    xriw_ep_put(ep);
    // The reply was built over the request: a release that has to wait on the listener
    // reads the connection id from the buffer's leading word.
    G7PutBe32(buf->data, G7CplWord(G7NIC_CPL_PASS_ACCEPT_REQ, hwtid));
    xriw_refuse_request(dev, listener, buf, hwtid);
    return;
}

// The adapter's word that a passive connection is up; the caller holds the endpoint.
int _PassEstablish(xriw_dev* dev, xriw_ep* ep, skb* buf, ULONG hwtid)
{
    if (state_read(&ep->com) != XRIW_EP_CONNECTING) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p hwtid %u establish in state %s", "pass_establish",
                 (PVOID)ep, hwtid, xriw_ep_state_name(state_read(&ep->com)));
        return 0;
    }
    ep->snd_seq = G7GetBe32(buf->data + G7NIC_ESTABLISH_SND_ISN);
    ep->rcv_seq = G7GetBe32(buf->data + G7NIC_ESTABLISH_RCV_ISN);
    const USHORT tcp_opt = G7GetBe16(buf->data + G7NIC_ESTABLISH_TCP_OPT);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p hwtid %u tcp_opt 0x%02x", "pass_establish", (PVOID)ep,
             hwtid, (ULONG)tcp_opt);
    set_emss(ep, tcp_opt);
    // The handshake's timer gives way to the MPA request's; one that ran out already
    // ends the connection (its expiry is queued behind this message).
    if (ep->timer.pfn_callback != NULL && stop_ep_timer(ep) != 0) return 0;
    state_set(&ep->com, XRIW_EP_MPA_WAIT_REQ, "pass_establish");
    start_ep_timer(ep);
    skb* flowc = ep->com.flowc_skb;
    ep->com.flowc_skb = NULL;
    int rc = send_flow_control_wr(ep, flowc, get_spare_pkt(&ep->com));
    if (rc != 0) {
        xriw_cm_free(dev, buf);
        return rc;
    }
    NicCtx* adapter = dev->rdev.lli.adapter;
    if (adapter->NicModeOps->IsVfMode != 0) {
        // A virtual function's connection delivers to the function's own ingress queue.
        rc = SetTCBField(ep, 3, 1023, adapter->IwarpModeOps->get_iq_id(&dev->rdev, 0), ep->rss_qid, FALSE);
        if (rc != 0) {
            xriw_cm_free(dev, buf);
            return rc;
        }
    }
    InterlockedOr(&ep->com.history, XRIW_EPH_PASS_ESTAB);
    return 0;
}

}  // namespace

int pass_establish(xriw_dev* dev, skb* buf)
{
    if (buf->len < G7NIC_ESTABLISH_SIZE) return 0;
    const ULONG hwtid = G7GetBe32(buf->data) & 0xFFFFFF;
    // Held while the connection starts: a consumer or QP destroy on another thread may
    // drop every other reference meanwhile.
    xriw_ep* ep = xriw_get_ep_by_tid(dev, hwtid);
    if (ep == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s establish for unknown tid %u", __func__, hwtid);
        return 0;
    }
    const int rc = _PassEstablish(dev, ep, buf, hwtid);
    xriw_ep_put(ep);
    return rc;
}

// --- The MPA request.

int process_mpa_request(xriw_ep* ep, skb* buf)
{
    xriw_dev* dev = ep->com.dev;
    xriw_mpa_frame frame = {};
    xriw_mpa_parse_result r = XRIW_MPA_BAD_LENGTH;
    if (ep->mpa_rx_len + buf->len <= XRIW_MPA_RX_BUF_LEN) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s enter (%s line %u)", __func__, "kernel/iwarp/cm",
                 (ULONG)__LINE__);
        RtlCopyMemory(ep->mpa_rx_buf + ep->mpa_rx_len, buf->data, buf->len);
        ep->mpa_rx_len += buf->len;
        r = xriw_mpa_parse(ep->mpa_rx_buf, ep->mpa_rx_len, FALSE, dev->rdev.lli.mpa_rev, &frame);
    }
    switch (r) {
    case XRIW_MPA_NEED_MORE: return 0;
    case XRIW_MPA_COMPLETE: break;
    case XRIW_MPA_BAD_REVISION:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s MPA version mismatch. Local = %d, Received = %d", __func__,
                 (int)dev->rdev.lli.mpa_rev, (int)ep->mpa_rx_buf[XRIW_MPA_REVISION]);
        [[fallthrough]];
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p hwtid %u bad MPA request (%d)", __func__, (PVOID)ep,
                 ep->hwtid, (int)r);
        stop_ep_timer(ep);
        _Abort(ep, buf);
        return -RDMA_ECONNRESET;
    }
    // The consumer's share must fit the event's one-byte length.
    if (frame.private_data_len > kMaxEventPrivateData) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p private data of %u bytes", __func__, (PVOID)ep,
                 frame.private_data_len);
        stop_ep_timer(ep);
        _Abort(ep, buf);
        return -RDMA_ECONNRESET;
    }
    ep->plen = (USHORT)frame.private_data_len;

    ep->initiator = 0;
    ep->version = frame.revision;
    ep->crc_enabled = (frame.flags & XRIW_MPA_CRC) != 0 || XRIW_MPA_CRC_ON;
    ep->recv_marker_enabled = XRIW_MPA_MARKERS_ON;
    ep->xmit_marker_enabled = (frame.flags & XRIW_MPA_MARKERS) != 0;
    if (frame.revision == 1) ep->mpa_v1_tried = 1;
    ep->p2p_type = XRIW_P2P_NONE;
    if (frame.revision == 2) {
        ep->enhanced = (frame.flags & XRIW_MPA_ENHANCED) != 0;
        if (ep->enhanced) {
            ep->ird = frame.ird_word & XRIW_MPA_V2_DEPTH_MASK;
            ep->ord = frame.ord_word & XRIW_MPA_V2_DEPTH_MASK;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s initiator ird %u ord %u", __func__, ep->ird,
                     ep->ord);
            // The RTR is one the initiator offered (RFC 6581); none offered, none used.
            if ((frame.ird_word & XRIW_MPA_V2_PEER2PEER) != 0 && XRIW_PEER2PEER) {
                if ((frame.ord_word & XRIW_MPA_V2_WRITE_RTR) != 0) ep->p2p_type = XRIW_P2P_WRITE_RTR;
                else if ((frame.ord_word & XRIW_MPA_V2_READ_RTR) != 0) ep->p2p_type = XRIW_P2P_READ_RTR;
            }
        }
    } else if (XRIW_PEER2PEER) {
        ep->p2p_type = XRIW_RTR_TYPE;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM,
             "%s - crc_enabled=%d, recv_marker_enabled=%d, xmit_marker_enabled=%d, version=%d p2p_type=%d", __func__,
             ep->crc_enabled, ep->recv_marker_enabled, ep->xmit_marker_enabled, ep->version, ep->p2p_type);

    if (stop_ep_timer(ep) != 0) return 0;  // timed out meanwhile: the time-out closes it
    InterlockedExchange(&ep->com.state, XRIW_EP_MPA_REQ_RCVD);
    xriw_listen_ep* listener = ep->listen_ep;
    _Lock(&listener->com);
    if (state_read(&listener->com) == XRIW_EP_DEAD || connect_request_upcall(ep) != 0) {
        _Abort(ep, buf);
        _Unlock(&listener->com);
        return -RDMA_ECONNRESET;
    }
    _Unlock(&listener->com);
    return 0;
}

int connect_request_upcall(xriw_ep* ep)
{
    xriw_listen_ep* listener = ep->listen_ep;
    iw_cm_event event = {};
    event.event = IW_CM_EVENT_CONNECT_REQUEST;
    event.local_addr = ep->com.localaddr;
    event.remote_addr = ep->com.remoteaddr;
    event.provider_data = ep;
    // The private data lies behind the IRD and ORD words only when they are carried.
    if (ep->version == 2 && ep->enhanced) {
        event.ird = (UCHAR)ep->ord;
        event.ord = (UCHAR)ep->ird;
        event.private_data = ep->mpa_rx_buf + XRIW_MPA_HDR_LEN + XRIW_MPA_ENHANCED_LEN;
    } else {
        event.ird = (UCHAR)XRIW_READ_DEPTH_CAP;
        event.ord = (UCHAR)XRIW_READ_DEPTH_CAP;
        event.private_data = ep->mpa_rx_buf + XRIW_MPA_HDR_LEN;
    }
    event.private_data_len = (UCHAR)ep->plen;
    xriw_ep_get(ep);
    iw_cm_id* cm_id = listener->com.cm_id;
    const int rc = cm_id->event_handler(cm_id, &event);
    if (rc != 0) xriw_ep_put(ep);
    InterlockedOr(&ep->com.history, XRIW_EPH_CONNREQ_UPCALL);
    return rc;
}

// --- The consumer's answer.

int send_mpa_reply(xriw_ep* ep, const void* pdata, ULONG plen)
{
    xriw_mpa_frame frame = {};
    frame.reply = TRUE;
    frame.flags = (UCHAR)((XRIW_MPA_MARKERS_ON ? XRIW_MPA_MARKERS : 0) | (ep->crc_enabled ? XRIW_MPA_CRC : 0));
    frame.revision = ep->version;
    if (ep->version == 2 && ep->enhanced) {
        frame.flags |= XRIW_MPA_ENHANCED;
        // The RTR answered is the one chosen from the initiator's offer.
        _PutDepthWords(&frame, ep, ep->p2p_type);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s responder ird %u ord %u", __func__, ep->ird,
                 ep->ord);
    }
    frame.private_data = (const UCHAR*)pdata;
    frame.private_data_len = plen;
    const LONG was = InterlockedExchange(&ep->com.state, XRIW_EP_MPA_REP_SENT);
    int rc = _SendMpaFrame(ep, &frame, XRIW_TAG_MPA_REP);
    if (rc != 0) InterlockedExchange(&ep->com.state, was);
    return rc;
}

int send_mpa_reject(xriw_ep* ep, const void* pdata, ULONG plen)
{
    xriw_mpa_frame frame = {};
    frame.reply = TRUE;
    frame.flags = XRIW_MPA_REJECT;
    frame.revision = ep->version;
    if (ep->version == 2 && ep->enhanced) {
        frame.flags |= XRIW_MPA_ENHANCED;
        UCHAR p2p = XRIW_P2P_NONE;
        if (XRIW_RTR_TYPE == XRIW_P2P_WRITE_RTR || XRIW_RTR_TYPE == XRIW_P2P_READ_RTR) p2p = XRIW_RTR_TYPE;
        _PutDepthWords(&frame, ep, p2p);
        if (XRIW_PEER2PEER) frame.ird_word |= XRIW_MPA_V2_PEER2PEER;
    }
    frame.private_data = (const UCHAR*)pdata;
    frame.private_data_len = plen;
    return _SendMpaFrame(ep, &frame, XRIW_TAG_MPA_REJ);
}

int xriw_accept_cr(iw_cm_id* cm_id, iw_cm_connect_params* params)
{
    xriw_dev* dev = _DevOf(cm_id);
    auto* ep = (xriw_ep*)cm_id->provider_data;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p hwtid %u", __func__, (PVOID)ep, ep->hwtid);
    _Lock(&ep->com);
    int rc = 0;
    ULONG ord = params->ord;
    ULONG ird = params->ird;
    const ULONG pd_room = XRIW_MPA_MAX_PRIVATE_DATA - (ep->version == 2 && ep->enhanced ? XRIW_MPA_ENHANCED_LEN : 0);
    ib_qp* ibqp = NULL;
    BOOLEAN in_rts = FALSE;  // the QP went to RDMA mode
    // Only a request the consumer was asked about can be accepted: one whose peer has
    // closed or reset meanwhile is on its way out.
    const LONG state = state_read(&ep->com);
    if (state != XRIW_EP_MPA_REQ_RCVD) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p in state %s", __func__, (PVOID)ep,
                 xriw_ep_state_name(state));
        rc = -RDMA_ECONNRESET;
        goto out;
    }
    InterlockedOr(&ep->com.history, XRIW_EPH_ULP_ACCEPT);
    if (ord > _ReadDepthLimit(dev) || ird > _ReadDepthLimit(dev) || params->private_data_len > pd_room ||
        (params->private_data_len != 0 && params->private_data == NULL)) {
        _Abort(ep, NULL);
        rc = -RDMA_EINVAL;
        goto out;
    }
    if (ep->version == 2 && ep->enhanced && ord > ep->ird) {
        if (XRIW_ADJUST_IRD_ORD) {
            ord = ep->ird;
        } else {
            ep->ird = ird;
            ep->ord = ord;
            send_mpa_reject(ep, params->private_data, params->private_data_len);
            _Abort(ep, NULL);
            rc = -RDMA_ENOMEM;
            goto out;
        }
    }
    // The QP number is the consumer's: one that names no QP of this device is refused.
    // Found with its reference, the endpoint's from below.
    ibqp = xriw_get_qp(&dev->ibdev, (int)params->qpn);
    if (ibqp == NULL) {
        _Abort(ep, NULL);
        rc = -RDMA_EINVAL;
        goto out;
    }
    cm_id->add_ref(cm_id);
    xriw_ep_set_cm_id(&ep->com, cm_id);
    ep->com.qp = to_xriw_qp(ibqp);
    InterlockedOr(&ep->com.flags, XRIW_EP_QP_REFERENCED);

    ep->ird = ird;
    ep->ord = ord;
    // The device's RTR (a zero-length READ) needs one inbound read, whenever an RTR is
    // sent at all.
    if (ep->ird == 0 && XRIW_PEER2PEER &&
        (ep->version == 1 || (ep->version == 2 && ep->p2p_type != XRIW_P2P_NONE && XRIW_RTR_TYPE == 1)))
        ep->ird = 1;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s %d ird %d ord %d", __func__, __LINE__, (int)ep->ird,
             (int)ep->ord);
    rc = xriw_ep_qp_to_rts(ep);
    in_rts = rc == 0;
    if (rc == 0) rc = send_mpa_reply(ep, params->private_data, params->private_data_len);
    if (rc != 0) {
        // A QP already in RDMA mode goes to ERROR before the reset leaves: left in RTS,
        // bound to a connection that ended, nothing would flush it (a failed move to RTS
        // has let it go already).
        if (in_rts) xriw_ep_move_qp(ep, XRIW_QP_STATE_ERROR);
        _Abort(ep, NULL);
        xriw_ep_set_cm_id(&ep->com, NULL);
        cm_id->rem_ref(cm_id);
        goto out;
    }
    InterlockedExchange(&ep->com.state, XRIW_EP_FPDU_MODE);
    established_upcall(ep);
out:
    _Unlock(&ep->com);
    xriw_ep_put(ep);  // the connection request's reference
    return rc;
}

int xriw_reject_cr(iw_cm_id* cm_id, const void* private_data, UCHAR private_data_len)
{
    xriw_dev* dev = _DevOf(cm_id);
    auto* ep = (xriw_ep*)cm_id->provider_data;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p hwtid %u", __func__, (PVOID)ep, ep->hwtid);
    _Lock(&ep->com);
    int rc = 0;
    const LONG state = state_read(&ep->com);
    if (state != XRIW_EP_MPA_REQ_RCVD) {
        _Unlock(&ep->com);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p in state %s", __func__, (PVOID)ep,
                 xriw_ep_state_name(state));
        rc = -RDMA_ECONNRESET;
    } else {
        InterlockedOr(&ep->com.history, XRIW_EPH_ULP_REJECT);
        if (dev->rdev.lli.mpa_rev != 0) {
            const ULONG room =
                XRIW_MPA_MAX_PRIVATE_DATA - (ep->version == 2 && ep->enhanced ? XRIW_MPA_ENHANCED_LEN : 0);
            const ULONG len = private_data != NULL && private_data_len <= room ? private_data_len : 0;
            send_mpa_reject(ep, private_data, len);
            _Unlock(&ep->com);
            rc = xriw_ep_disconnect(ep, 0, kDisconnectTag);
        } else {
            _Abort(ep, NULL);
            _Unlock(&ep->com);
        }
    }
    xriw_ep_put(ep);  // the connection request's reference
    return rc;
}

void xriw_abort_and_put_ep(iw_cm_id* cm_id)
{
#ifdef G7_TEST_SEAMS
    if (xriw_abort_and_put_epTestHook != NULL) {
        xriw_abort_and_put_epTestHook(cm_id);
        return;
    }
#endif
    auto* ep = (xriw_ep*)cm_id->provider_data;
    if (ep == NULL) return;
    xriw_ep_disconnect(ep, 1, kDisconnectTag);
    xriw_ep_put(ep);
}

// --- Filter mode.

namespace {

// The filter-mode SYN as the receive path hands it on: an 8-byte header (the filter id
// in its big-endian word at 4), the 24-byte RX_PKT message, then the frame.
constexpr ULONG kRxPktFilterId = 4;
constexpr ULONG kRxPktFrame = 32;
constexpr ULONG kRxPktL2Info = 16;     // little-endian here
constexpr ULONG kRxPktL2Syn = 0x2000;  // a TCP SYN matched a filter
constexpr UCHAR kRxPktHdrFlags = 0x04 | 0x08;
constexpr ULONG kRxPktEthLength = 19;
constexpr ULONG kRxPktHdrLengths = 20;  // big-endian u16: IP header 15-6, TCP header 5-0

// The SYN's frame rewritten in its own buffer as the adapter's PASS_ACCEPT_REQ for the
// listener's stid (tid 0 until the firmware names one): the request image, then the
// frame's Ethernet, IP and TCP headers. The image marks timestamps and SACK as the SYN
// offered them, so that the accept negotiates what the peer asked for.
void build_pass_accept_req_image(xriw_dev* dev, skb* buf, ULONG stid, ULONG eth_len, ULONG ip_len, ULONG tcp_len,
                                 const xriw_syn_options& o)
{
    const UCHAR* ip = buf->data + kRxPktFrame + eth_len;
    const UCHAR tos = ip[1];
    skb_pull(buf, kRxPktFrame);
    skb_trim(buf, eth_len + ip_len + tcp_len);
    PUCHAR r = skb_push(buf, G7NIC_PASS_ACCEPT_REQ_SIZE);
    RtlZeroMemory(r, G7NIC_PASS_ACCEPT_REQ_SIZE);
    r[0] = G7NIC_CPL_PASS_ACCEPT_REQ;
    G7PutBe32(r + G7NIC_PASS_ACCEPT_HDR_LENGTHS,
              G7PassAcceptHeaderLengths(dev->rdev.lli.chip_version >= 0x60, eth_len, ip_len));
    G7PutBe32(r + G7NIC_PASS_ACCEPT_STID, (ULONG)tos << 24 | (stid & 0xFFFFFF));
    G7PutBe16(r + G7NIC_PASS_ACCEPT_MSS, o.mss);
    if (o.has_wscale) r[G7NIC_PASS_ACCEPT_WSCALE] = o.wscale;
    r[G7NIC_PASS_ACCEPT_SYN_FLAGS] =
        (UCHAR)((o.timestamps ? G7NIC_PASS_ACCEPT_SYN_TS : 0) | (o.sack_permitted ? G7NIC_PASS_ACCEPT_SYN_SACK : 0));
}

// Takes a cookie back from the table: the SYN buffer it names, or NULL when the firmware
// names none this device handed out and still waits for.
skb* _TakeCookie(xriw_dev* dev, ULONG64 cookie)
{
    skb* found = NULL;
    // The queue's own lock, in the form the queue's calls take it.
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&dev->syn_cookies.lock, &lh);
    for (LIST_ENTRY* e = dev->syn_cookies.list.Flink; e != &dev->syn_cookies.list; e = e->Flink) {
        skb* b = CONTAINING_RECORD(e, skb, list);
        if ((ULONG64)(ULONG_PTR)b == cookie) {
            RemoveEntryList(e);
            InitializeListHead(e);
            found = b;
            break;
        }
    }
    rdma_spin_unlock(&lh);
    return found;
}

void _CountPassiveFailure(xriw_dev* dev)
{
    if (dev->rdev.stats == NULL) return;
    KeWaitForSingleObject(&dev->rdev.stats->lock, Executive, KernelMode, FALSE, NULL);
    dev->rdev.stats->pas_ofld_conn_fails++;
    KeReleaseMutex(&dev->rdev.stats->lock, FALSE);
}

}  // namespace

int send_fw_passive_conn_wr(xriw_dev* dev, skb* syn, ULONG local_ip, ULONG peer_ip, USHORT local_port,
                            USHORT peer_port, ULONG seq, ULONG64 tuple, USHORT window, UCHAR wscale, ULONG stid,
                            USHORT rss_qid, ULONG port_index)
{
    skb* req = dev->rdev.lli.adapter->IwarpModeOps->alloc_skb(dev->rdev.lli.adapter, G7NIC_OFLD_CONNECTION_SIZE, XRIW_TAG_PASSIVE_OFLD_CONN);
    if (req == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - failed to alloc skb.", __func__);
        return -RDMA_ENOMEM;
    }
    PUCHAR w = skb_put(req, G7NIC_OFLD_CONNECTION_SIZE);
    RtlZeroMemory(w, G7NIC_OFLD_CONNECTION_SIZE);
    G7PutBe32(w, (ULONG)G7NIC_WR_OP_OFLD_CONNECTION << 24 | 0x00200000);
    G7PutBe32(w + 4, G7NIC_OFLD_CONNECTION_SIZE / 16);
    const ULONG64 cookie = (ULONG64)(ULONG_PTR)syn;
    RtlCopyMemory(w + G7NIC_OFLD_CONN_COOKIE, &cookie, 8);
    w[32] = 0x40;
    G7PutBe32(w + 36, (ULONG)tuple);
    RtlCopyMemory(w + G7NIC_OFLD_CONN_LOCAL_PORT, &local_port, 2);
    RtlCopyMemory(w + G7NIC_OFLD_CONN_PEER_PORT, &peer_port, 2);
    RtlCopyMemory(w + G7NIC_OFLD_CONN_PEER_IP, &peer_ip, 4);
    RtlCopyMemory(w + G7NIC_OFLD_CONN_LOCAL_IP, &local_ip, 4);
    G7PutBe32(w + G7NIC_OFLD_CONN_ID, (ULONG)(0x30 | wscale) << G7NIC_OFLD_CONN_PASSIVE_WSCALE_SHIFT | (stid & 0xFFFFFF));
    RtlCopyMemory(w + G7NIC_OFLD_CONN_SYN_WINDOW, &window, 2);
    G7PutBe32(w + G7NIC_OFLD_CONN_SYN_SEQ, seq + 1);
    w[G7NIC_OFLD_CONN_OPT0] = 0xF0;
    G7PutBe32(w + G7NIC_OFLD_CONN_OPT2, rss_qid);
    req->queue = port_index * 2 + 1;
    // The table holds the SYN before the firmware can answer for it.
    skb_queue_tail(&dev->syn_cookies, syn);
    const int ret = xriw_ofld_send(&dev->rdev, req, NULL, NULL);
    if (ret < 0 && _TakeCookie(dev, cookie) == NULL) {
        // The firmware answered a request that never left: the answer took the SYN.
        return 0;
    }
    return ret;
}

int rx_pkt(xriw_dev* dev, skb* buf)
{
    const ULONG min = kRxPktFrame + 14 + 20 + 20;
    if (buf->len < min) return 0;
    ULONG l2 = 0;
    RtlCopyMemory(&l2, buf->data + kRxPktL2Info, 4);
    if ((l2 & kRxPktL2Syn) == 0 || (buf->data[1] & kRxPktHdrFlags) != kRxPktHdrFlags) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s %u bytes: not a filter's SYN (%#x %#x)", __func__,
                 buf->len, l2, (ULONG)buf->data[1]);
        return 0;
    }
    if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_SHUTTING_DOWN) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s connect request during shutdown...dropping", __func__);
        return 0;
    }
    tid_tables* tids = dev->rdev.lli.tids;
    if (tids == NULL) return 0;
    // The filter id names the server-filter entry; its stid is the same position among
    // the server-filter tids.
    const ULONG filter_id = G7GetBe32(buf->data + kRxPktFilterId);
    const ULONG first_filter = tids->ftid_base + tids->nftids;
    const ULONG stid = filter_id - first_filter + (ULONG)tids->stid_base + tids->nstids;
    xriw_listen_ep* listener = NULL;
    if (filter_id >= first_filter && filter_id - first_filter < tids->nsftids) listener = _GetListener(tids, stid);
    if (listener == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s connect request on invalid stid %d", __func__, (int)stid);
        return 0;
    }
    _SynToFirmware(dev, buf, listener, stid);
    _PutListener(listener);
    return 0;
}

namespace {

// The rest of a filter's SYN, for a listener the caller holds; its traces are the
// handler's.
constexpr const char* kRxPkt = "rx_pkt";

void _SynToFirmware(xriw_dev* dev, skb* buf, xriw_listen_ep* listener, ULONG stid)
{
    const UCHAR chip = dev->rdev.lli.chip_version;
    const ULONG eth_len = buf->data[kRxPktEthLength] & (chip >= 0x60 ? 0xFF : chip >= 0x50 ? 0x3F : 0x1F);
    const USHORT lengths = G7GetBe16(buf->data + kRxPktHdrLengths);
    const ULONG ip_len = lengths >> 6;
    const ULONG tcp_len = lengths & 0x3F;
    if (eth_len < 14 || ip_len < 20 || tcp_len < 20 || kRxPktFrame + eth_len + ip_len + tcp_len > buf->len) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s headers of %u, %u and %u bytes in %u", kRxPkt, eth_len,
                 ip_len, tcp_len, buf->len);
        return;
    }
    const UCHAR* ip = buf->data + kRxPktFrame + eth_len;
    // Filter mode serves IPv4 listeners only.
    if ((ip[0] & 0xF0) != 0x40) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s IP version %u: IPv4 listeners only", kRxPkt,
                 (ULONG)ip[0] >> 4);
        return;
    }
    const UCHAR* tcp = ip + ip_len;
    ULONG peer_ip, local_ip;
    USHORT peer_port, local_port, window;
    RtlCopyMemory(&peer_ip, ip + 12, 4);
    RtlCopyMemory(&local_ip, ip + 16, 4);
    RtlCopyMemory(&peer_port, tcp, 2);
    RtlCopyMemory(&local_port, tcp + 2, 2);
    RtlCopyMemory(&window, tcp + 14, 2);
    const ULONG seq = G7GetBe32(tcp + 4);
    xriw_syn_options o;
    parse_syn_tcp_options(tcp + 20, tcp_len - 20, TRUE, &o);

    NicCtx* adapter = dev->rdev.lli.adapter;
    iw_cm_id* cm_id = listener->com.cm_id;
    const ULONG if_selector = cm_id != NULL ? cm_id->if_selector : 0;
    l2t_entry* l2t = xriw_resolve_route(adapter, peer_ip, if_selector);
    if (l2t == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - no route to host!", kRxPkt);
        return;
    }
    const ULONG64 tuple = xriw_filter_tuple(dev, cm_id);
    const ULONG nchan = dev->rdev.lli.nchan_nports & 0xF;
    const ULONG port_index = G7Iwarp_GetPortIdx(dev->rdev.lli.port);
    const ULONG at = nchan != 0 ? dev->rdev.lli.nrxq / nchan * port_index : 0;
    const USHORT rss_qid = dev->rdev.lli.rxq_ids != NULL && at < dev->rdev.lli.nrxq ? dev->rdev.lli.rxq_ids[at] : 0;

    // The buffer travels as the firmware request's cookie with a reference of its own.
    skb_get(buf);
    build_pass_accept_req_image(dev, buf, stid, eth_len, ip_len, tcp_len, o);
    const int ret = send_fw_passive_conn_wr(dev, buf, local_ip, peer_ip, local_port, peer_port, seq, tuple, window,
                                            o.has_wscale ? o.wscale : 0, stid, rss_qid, port_index);
    adapter->IwarpModeOps->l2t_unref(&dev->rdev, l2t);
    if (ret < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s offload request for stid %u failed %d", kRxPkt, stid, ret);
        xriw_cm_free(dev, buf);
    }
}

}  // namespace

void passive_ofld_conn_reply(xriw_dev* dev, skb* buf)
{
    ULONG64 cookie = 0;
    if (buf->len >= G7NIC_FW6_OFLD_CONN_SIZE) RtlCopyMemory(&cookie, buf->data + G7NIC_FW6_OFLD_CONN_COOKIE, 8);
    // The cookie is the firmware's word: only a SYN this device handed out and still
    // waits for is taken, never the value as a pointer.
    skb* syn = buf->len >= G7NIC_FW6_OFLD_CONN_SIZE ? _TakeCookie(dev, cookie) : NULL;
    if (syn == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s reply for no outstanding request (cookie %#llx)",
                 __func__, (unsigned long long)cookie);
        xriw_cm_free(dev, buf);
        return;
    }
    const UCHAR status = buf->data[G7NIC_FW6_OFLD_CONN_STATUS];
    const ULONG tid_word = G7GetBe32(buf->data + G7NIC_FW6_OFLD_CONN_TID);
    xriw_cm_free(dev, buf);
    if (status != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s passive open failure %d", __func__, (int)status);
        _CountPassiveFailure(dev);
        xriw_cm_free(dev, syn);
        return;
    }
    G7PutBe32(syn->data, (ULONG)G7NIC_CPL_PASS_ACCEPT_REQ << 24 | (tid_word & 0xFFFFFF));
    if (pass_accept_req(dev, syn) == 0) xriw_cm_free(dev, syn);
}
