// Active open: offloaded TCP connections the provider opens, the MPA request and the
// peer's reply, and the formats the passive side shares (option words, FLOWC_WR, the
// filter tuple, receive credits).
#include "nic/trace_log.h"

#include "iwarp/cm/handlers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <g7_tcp_offload_formats.h>
#include <ip2string.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/mpa.h"
#include "iwarp/cm/passive.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/ofld_send.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/server.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/tx_wr.h"
#include "rdma/err.h"
#include "rdma/skb.h"

namespace {

// TERMINATE layer and type of an MPA negotiation that failed: LLP, catastrophic.
constexpr UCHAR kTermLayerEtype = 0x23;
constexpr UCHAR kTermInsufficientIrd = 6;
constexpr UCHAR kTermRtrMismatch = 7;

// These are buffer sizes rather than message lengths: send_connect allocates and zeroes this much,
// then trims the buffer to the length the builder returns.
constexpr ULONG kActOpenBuf[2][3] = {{48, 64, 64}, {80, 80, 96}};  // IPv4, IPv6 by chip G7, G8, G9
constexpr ULONG kRxDataAckLen = G7NIC_RX_DATA_ACK_SIZE;
constexpr ULONG kRxDataAckBuf = 32;
constexpr ULONG kOfldConnLen = G7NIC_OFLD_CONNECTION_SIZE;
// The largest receive buffer opt_word0 can carry (1023 KB): a larger window's rest is
// given as credits.
constexpr ULONG kMaxRcvBuf = 1023 * 1024;

// Filter-tuple fields by filter-mode bit, in tuple order, with their widths.
struct TupleField {
    ULONG mode;
    ULONG width;
};
// The order of the rows is the bit layout. xriw_filter_tuple gives each enabled field the next
// free bits, so moving a row or changing a width shifts all enabled fields after it.
constexpr TupleField kTupleFields[] = {
    {G7NIC_FILTER_MODE_D, 1},          {G7NIC_FILTER_MODE_INGRESS_PORT, 3}, {G7NIC_FILTER_MODE_C, 17},
    {G7NIC_FILTER_MODE_VLAN_VALID, 17}, {G7NIC_FILTER_MODE_F, 8},            {G7NIC_FILTER_MODE_PROTO, 8},
    {G7NIC_FILTER_MODE_A, 16},         {G7NIC_FILTER_MODE_MAC_INDEX, 9},    {G7NIC_FILTER_MODE_E, 3},
    {G7NIC_FILTER_MODE_B, 1},
};

const IWARP_MODE_OPS* _Ops(xriw_dev* dev) { return dev->rdev.lli.adapter->IwarpModeOps; }
lld_port* _Port(xriw_dev* dev) { return dev->rdev.lli.port; }
tid_tables* _Tids(xriw_dev* dev) { return dev->rdev.lli.tids; }
BOOLEAN _IsVf(xriw_dev* dev) { return dev->rdev.lli.adapter->NicModeOps->IsVfMode != 0; }
// Any family but AF_INET counts as IPv6. That holds because xriw_connect admits only the two
// families and requires the local address to match the remote one.
BOOLEAN _Ipv6(const xriw_ep* ep) { return ep->com.remoteaddr.sa.sa_family != AF_INET; }

// 0 G7, 1 G8, 2 G9.
ULONG _ChipIndex(xriw_dev* dev)
{
    // The generation sits above the low four bits of the chip version. Anything that is neither G7
    // nor G8 takes the G9 column of the size tables.
    const ULONG gen = dev->rdev.lli.chip_version >> 4;
    return gen == G7NIC_CHIP_G7 ? 0 : gen == G7NIC_CHIP_G8 ? 1 : 2;
}

// The adapter's own maximum, capped. xriw_connect checks the consumer's depths against it,
// process_mpa_reply bounds what it accepts from the peer, and a revision 1 connection reports it
// as both depths.
ULONG _ReadDepthLimit(xriw_dev* dev)
{
    const ULONG max = dev->rdev.lli.max_ord_ird;
    return max < XRIW_READ_DEPTH_CAP ? max : XRIW_READ_DEPTH_CAP;
}

// The port stays in network byte order, so a trace that wants the usual number has to swap it.
USHORT _Port16(const iw_sockaddr& a) { return a.sa.sa_family == AF_INET ? a.sin.sin_port : a.sin6.sin6_port; }

// An address as the connection manager's traces print it: dotted IPv4, or IPv6 as
// eight groups of four hex digits.
const char* _AddrText(const iw_sockaddr& a, char (&out)[64])
{
    if (a.sa.sa_family == AF_INET) {
        RtlIpv4AddressToStringA(&a.sin.sin_addr, out);
        return out;
    }
    const auto* b = (const UCHAR*)&a.sin6.sin6_addr;
    char* p = out;
    // Eight groups of four digits and seven colons make 39 characters and the terminator, well
    // inside the 64 bytes. The snprintf results can therefore be added to p without passing the
    // end of the buffer.
    for (int i = 0; i < 8; i++)
        p += snprintf(p, (size_t)(out + sizeof(out) - p), i == 0 ? "%02x%02x" : ":%02x%02x", b[2 * i], b[2 * i + 1]);
    return out;
}

// Taking NULL lets the error paths hand over whatever they have without checking which allocations
// succeeded.
void _FreeSkb(xriw_dev* dev, skb* buf)
{
    if (buf != NULL) _Ops(dev)->free_skb(dev->rdev.lli.adapter, buf);
}

// Room for `n` bytes in `buf` from its data start.
BOOLEAN _Fits(const skb* buf, ULONG n) { return (ULONG)(buf->data - buf->head) + n <= buf->size; }

// The pointer is cleared with the reference, so a second call does nothing. Error paths rely on
// that when the route may already be gone.
void _DropL2t(xriw_ep* ep)
{
    if (ep->l2t != NULL) {
        _Ops(ep->com.dev)->l2t_unref(&ep->com.dev->rdev, ep->l2t);
        ep->l2t = NULL;
    }
}

void _FreeAtid(xriw_ep* ep)
{
    xriw_dev* dev = ep->com.dev;
    // A disowned atid waits for the adapter's answer, which gives it back.
    if (G7Iwarp_AtidDisowned(_Tids(dev), ep->atid)) return;
    _Ops(dev)->free_atid(&dev->rdev, _Tids(dev), (int)ep->atid);
}

// The route fields of a (re)connect: L2T entry, channels, indices, windows.
int _RouteAndPort(xriw_ep* ep, iw_cm_id* cm_id, USHORT rss_qid)
{
    xriw_dev* dev = ep->com.dev;
    lld_port* port = _Port(dev);
    const ULONG vport = cm_id->if_selector;
    ep->tx_chan = G7Nic_GetTxChan(port);
    ep->rx_chan = G7Nic_GetRxChan(port);
    ep->smac_idx = G7Iwarp_GetSmtIdx(port, vport);
    // The entry is looked up by peer address, transmit channel and VLAN, so the channel has to be
    // set before this call.
    l2t_entry* e = _Ops(dev)->l2t_find_ref(&dev->rdev, dev->rdev.slot->l2t, &ep->com.remoteaddr.sa, ep->tx_chan,
                                           G7Iwarp_GetPortVlanId(port, vport));
    // Nothing was taken when the lookup fails, so callers return the atid but have no L2T
    // reference to drop.
    if (e == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - cannot alloc l2e.", __func__);
        return -RDMA_ENOMEM;
    }
    // The endpoint keeps the lookup's reference; the release drops it.
    ep->l2t = e;
    // The entry's MTU may change while it is read, so one ReadNoFence takes a single value for the
    // endpoint. The MTU index of the open request is later chosen from this copy.
    ep->mtu = (ULONG)ReadNoFence((LONG const volatile*)&ep->l2t->mtu);
    set_tcp_window(ep, port);
    const ULONG nchan = dev->rdev.lli.nchan_nports & 0xF;
    const ULONG port_idx = G7Iwarp_GetPortIdx(port);
    // Each channel owns an equal run of transmit queues, and the port index picks the run. With 16
    // queues on 4 channels, port 2 starts at 16 / 4 * 2 = 8. A channel count of 0 gives queue 0
    // instead of a division by zero.
    ep->txq_idx = (USHORT)(nchan != 0 ? dev->rdev.lli.ntxq / nchan * port_idx : 0);
    ep->ctrl_queue_index = (USHORT)port_idx;
    ep->rss_qid = rss_qid;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s txq_idx %u tx_chan %u rx_chan %u smac_idx %u rss_qid %u l2t_idx %u",
             __func__, (ULONG)ep->txq_idx, ep->tx_chan, ep->rx_chan, ep->smac_idx, (ULONG)ep->rss_qid,
             (ULONG)ep->l2t->hw_index);
    return 0;
}

// The connection ends before it was made: the consumer hears `status`, the endpoint is
// dead and its creator's reference goes.
void _OpenFailed(xriw_ep* ep, int status)
{
    // A failure the adapter reports with status 0 is a failure all the same: a
    // CONNECT_REPLY of 0 would tell the consumer its connection is up.
    if (status == 0) status = -RDMA_EIO;
    // The order matters from here on. The timer stops first so it cannot expire on a dying
    // endpoint, the consumer hears the result while the endpoint is still whole, and the put comes
    // last because it may free the endpoint.
    stop_ep_timer(ep);
    connect_reply_upcall(ep, status);
    state_set(&ep->com, XRIW_EP_DEAD, __func__);
    _FreeAtid(ep);
    _DropL2t(ep);
    xriw_ep_put(ep);
}

// The adapter's answer to an open given up before it came (its atid kept, disowned):
// the atid goes back now, and a connection the adapter made for it (`established`, the
// ACT_ESTABLISH, naming `tid`) is released.
void _LateAnswer(xriw_dev* dev, ULONG atid, skb* established, ULONG tid)
{
    // Only a disowned atid passes. Without this test a repeated or stray answer would free an atid
    // that a live open still uses.
    if (!G7Iwarp_AtidDisowned(_Tids(dev), atid)) return;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s atid %u: answer to an open given up%s", __func__, atid,
             established != NULL ? ", its connection released" : "");
    if (established != NULL) xriw_refuse_request(dev, NULL, established, tid);
    _Ops(dev)->free_atid(&dev->rdev, _Tids(dev), (int)atid);
}

ULONG _ActOpenReqLen(xriw_dev* dev, BOOLEAN ipv6) { return kActOpenBuf[ipv6 ? 1 : 0][_ChipIndex(dev)]; }

// The endpoint whose open the adapter answers for `atid`, held (the caller drops it):
// the atid names an endpoint of this device still waiting for its open; anything else
// (a repeated or stray answer) names none.
xriw_ep* _OpeningEp(xriw_dev* dev, ULONG atid)
{
    xriw_ep* ep = xriw_get_ep_by_atid(dev, atid);
    // The lookup returns a referenced endpoint even when these checks then reject it, which is why
    // the reject path drops that reference before answering NULL.
    if (ep == NULL || ep->com.dev != dev || (ep->com.flags & XRIW_EP_LISTENER) != 0 || ep->atid != atid ||
        state_read(&ep->com) != XRIW_EP_CONNECTING) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s no open waits for atid %u", "_OpeningEp", atid);
        if (ep != NULL) xriw_ep_put(ep);
        return NULL;
    }
    return ep;
}

}  // namespace

// --- Shared formats.

ULONG xriw_wscale(ULONG rcv_win)
{
    // Finds the smallest shift at which 65535 covers the window, 14 being TCP's limit. A window of
    // 65535 needs 0, 65536 needs 1, and 1 MB (1048576) needs 5, because 65535 << 4 is 1048560,
    // just short of it. The 64-bit shift keeps the comparison from overflowing.
    ULONG s = 0;
    while (s < 14 && ((ULONG64)65535 << s) < rcv_win) s++;
    return s;
}

void xriw_pick_mtu_index(const USHORT* mtus, ULONG mtu, ULONG* idx, BOOLEAN timestamps, BOOLEAN ipv6)
{
    // IP and TCP headers take 40 bytes for IPv4 and 60 for IPv6, and the padded timestamp option
    // 12 more. An MTU of 1500 over IPv4 with timestamps therefore leaves 1500 - 52 = 1448 data
    // bytes.
    const ULONG hdr = (ipv6 ? 60 : 40) + (timestamps ? 12 : 0);
    if (mtus == NULL) {
        // A lower layer that gave no table leaves the adapter's first entry.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s no MTU table", __func__);
        *idx = 0;
        return;
    }
    // An MTU no larger than the headers is passed as 0 data bytes, since the unsigned subtraction
    // would otherwise wrap to a huge size.
    G7Iwarp_BestMtu(mtus, hdr, mtu > hdr ? mtu - hdr : 0, 8, idx);
}

// Has to run before the open request is built, because the window scale, the receive buffer field
// and the extra credits are all derived from rcv_win.
void set_tcp_window(xriw_ep* ep, lld_port* port)
{
    xriw_dev* dev = ep->com.dev;
    ep->snd_win = dev->rdev.lli.snd_win;
    ep->rcv_win = dev->rdev.lli.rcv_win;
    if ((dev->rdev.lli.tcp_flags & XRIW_TCP_WIN_AUTO_ADJUST) != 0 && port != NULL) {
        const ULONG speed = port->Link.SpeedMbps;
        // With auto-adjust on, a 100 Gb/s link gets eight times the configured windows and a 40
        // Gb/s link four times, while a 25 Gb/s link keeps them as they are. A configured 256 KB
        // becomes 2 MB at 100 Gb/s.
        const ULONG factor = speed >= 100000 ? 8 : speed >= 40000 ? 4 : 1;
        ep->snd_win *= factor;
        ep->rcv_win *= factor;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s snd_win %d rcv_win %d", __func__, (int)ep->snd_win,
             (int)ep->rcv_win);
}

// Derives the segment size from the TCP options of the established connection, whose top four bits
// index the MTU table. An entry of 1500 gives an mss of 1460 over IPv4, and an emss of 1448 with
// timestamps. It must run before the FLOWC_WR is built, which carries emss.
void set_emss(xriw_ep* ep, USHORT opt)
{
    const USHORT* mtus = ep->com.dev->rdev.lli.mtus;
    const ULONG idx = (opt >> 12) & 0xF;
    const ULONG hdr = _Ipv6(ep) ? 60 : 40;
    const ULONG mtu = mtus != NULL ? mtus[idx] : 0;
    ep->mss = (USHORT)(mtu > hdr ? mtu - hdr : 0);
    ULONG emss = ep->mss;
    if ((opt & G7NIC_TCP_OPT_TIMESTAMPS) != 0) emss = emss > 12 ? emss - 12 : 0;
    // The floor also covers a missing MTU table or an entry smaller than the headers: mss is then
    // 0 and emss still comes out as 128.
    if (emss < 128) emss = 128;
    ep->emss = (USHORT)emss;
    // A warning only, and the connection goes on. Over IPv6 with timestamps an MTU of 1500 gives
    // 1428, which is not a multiple of 8, while the IPv4 value 1448 is.
    if (XRIW_DRIVER_ISS && (emss & 7) != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Warning: misaligned mtu idx %u mss %u emss=%u", idx,
                 (ULONG)ep->mss, emss);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s mss_idx %u mss %u emss=%u", __func__, idx, (ULONG)ep->mss,
             emss);
}

ULONG64 xriw_opt_word0(xriw_ep* ep, ULONG mtu_idx, ULONG wscale)
{
    xriw_dev* dev = ep->com.dev;
    // The field counts kilobytes in 10 bits. A 2 MB window would be 2048, so it is cut to 1023,
    // and update_rx_credits hands out the rest later.
    ULONG rcv_buf = ep->rcv_win >> 10;
    if (rcv_buf > 1023) rcv_buf = 1023;
    // An endpoint without a route gets index 0, so _RouteAndPort has to come before an active open
    // builds this word.
    const ULONG l2t_idx = ep->l2t != NULL ? ep->l2t->hw_index : 0;
    // Each variable field is masked to its width before it is shifted, so a value out of range
    // loses its high bits instead of spilling into the neighbouring field.
    return (ULONG64)(mtu_idx & 0xF) << 60 | (ULONG64)1 << 54 | (ULONG64)(wscale & 0xF) << 50 | (ULONG64)1 << 48 |
           (ULONG64)(l2t_idx & 0xFFF) << 36 | (ULONG64)(ep->smac_idx & 0xFF) << 28 | (ULONG64)(ep->tos & 0x3F) << 22 |
           (ULONG64)rcv_buf << 12 | 5u << 8 | 1u << 5 |
           ((dev->rdev.lli.tcp_flags & XRIW_TCP_NO_CONG_CONTROL) != 0 ? 1u << 4 : 0) | (ep->tx_chan & 3) << 2;
}

ULONG xriw_opt_word2(xriw_ep* ep, BOOLEAN cpl, BOOLEAN sack, BOOLEAN ts, ULONG wscale, BOOLEAN ecn, BOOLEAN iss)
{
    xriw_dev* dev = ep->com.dev;
    const ULONG flags = dev->rdev.lli.tcp_flags;
    // The low 10 bits name the receive queue of the endpoint, so rss_qid must be settled before
    // the word is built.
    ULONG w = 1u << 16 | 1u << 10 | (ep->rss_qid & 0x3FF);
    if (cpl) w |= 1u << 31 | 1u << 14;
    if (sack) w |= G7NIC_OPT2_SACK;
    if (ts) w |= G7NIC_OPT2_TIMESTAMPS;
    // A shift of 0 leaves the option off even when the setting allows scaling, as the window then
    // fits the plain 16-bit field.
    if (wscale != 0 && (flags & XRIW_TCP_WINDOW_SCALING) != 0) w |= G7NIC_OPT2_WSCALE;
    if (ecn) w |= 1u << 27;
    w |= (ep->rx_chan & 1) << 26;
    // The transmit channel selects the entry of the lower layer's table, and only the low three
    // bits of that entry fit here.
    w |= (ULONG)(dev->rdev.lli.values[ep->tx_chan & 0xF] & 7) << 23;
    if (iss) w |= G7NIC_OPT2_DRIVER_ISS;
    return w;
}

// The SYN uses up one sequence number, so the first data byte is numbered one above this value.
// Clearing the low three bits and subtracting 1 puts that byte on a multiple of 8, and
// peer-to-peer setups move it by 4. A random 1000 gives 999, or 1003 with peer-to-peer on.
ULONG xriw_pick_iss(void) { return (((ULONG)rand() & ~7u) - 1) + (XRIW_PEER2PEER ? 4 : 0); }

ULONG64 build_filter_tuple(xriw_ep* ep) { return xriw_filter_tuple(ep->com.dev, ep->com.cm_id); }

ULONG64 xriw_filter_tuple(xriw_dev* dev, iw_cm_id* cm_id)
{
    lld_port* port = _Port(dev);
    CommonCtx* common = port != NULL ? port->Common : NULL;
    // Without a port no mode bit is set, so the loop skips every field and the tuple is 0.
    const ULONG mode = common != NULL ? common->FilterMode : 0;
    const ULONG vport = cm_id != NULL ? cm_id->if_selector : 0xFFFFFFFF;
    ULONG64 tuple = 0;
    ULONG shift = 0;
    for (const TupleField& f : kTupleFields) {
        // A field the filter mode leaves out takes no bits at all, so the ones after it move down.
        if ((mode & f.mode) == 0) continue;
        ULONG64 v = 0;
        BOOLEAN present = FALSE;
        if (f.mode == G7NIC_FILTER_MODE_VLAN_VALID && port != NULL) {
            const USHORT vlan = G7Iwarp_GetPortVlanId(port, vport);
            // The field is a valid bit above the 16-bit tag: VLAN 100 becomes 0x10064. A port
            // without a VLAN leaves all 17 bits 0.
            present = vlan != L2T_NO_VLAN;
            v = (ULONG64)vlan | 0x10000;
        } else if (f.mode == G7NIC_FILTER_MODE_INGRESS_PORT && port != NULL) {
            v = G7Iwarp_GetPortIdx(port);
            present = TRUE;
        } else if (f.mode == G7NIC_FILTER_MODE_PROTO) {
            // 6 is the IP protocol number of TCP.
            v = 6;
            present = TRUE;
        } else if (f.mode == G7NIC_FILTER_MODE_C && port != NULL) {
            // The valid bit is bit 16, the physical function starts at bit 7 and the virtual
            // function fills the low seven bits. PF 4 with valid VF 3 gives 0x10000 | 0x200 | 3 =
            // 0x10203.
            v = (ULONG64)(port->VfValid ? 1 : 0) << 16 | (ULONG64)(dev->rdev.lli.adapter->Common.PfNumber & 0x1FF) << 7 |
                (port->VfNumber & 0x7F);
            present = TRUE;
        }
        if (present) tuple |= (v & (((ULONG64)1 << f.width) - 1)) << shift;
        // The shift advances even for an enabled field that has no value here, because its bits
        // are reserved all the same. With just ingress port and protocol enabled, port 1 and TCP
        // give 1 | 6 << 3 = 0x31.
        shift += f.width;
    }
    return tuple;
}

// --- Messages.

// ACT_OPEN_REQ or ACT_OPEN_REQ6 for the endpoint with `iss`, at `w` (a zeroed buffer of
// the chip's size): the message's length.
ULONG xriw_build_act_open_req(xriw_ep* ep, PUCHAR w, ULONG iss)
{
    // Reads mtu, rcv_win, rss_qid, the L2T entry and the atid from the endpoint, so both the route
    // and the atid must be set before this is called.
    xriw_dev* dev = ep->com.dev;
    const BOOLEAN ipv6 = _Ipv6(ep);
    const ULONG chip = _ChipIndex(dev);
    const ULONG len = (ipv6 ? G7NIC_ACT_OPEN_REQ6_SIZE : G7NIC_ACT_OPEN_REQ_SIZE)[chip];
    const BOOLEAN ts = (dev->rdev.lli.tcp_flags & XRIW_TCP_TIMESTAMPS) != 0;
    ULONG mtu_idx = 0;
    xriw_pick_mtu_index(dev->rdev.lli.mtus, ep->mtu, &mtu_idx, ts, ipv6);
    const ULONG wscale = xriw_wscale(ep->rcv_win);
    // The header names connection 0, since the adapter assigns the real id only when it answers.
    xriw_put_tp_wr_header(w, len, 0);
    const UCHAR op = ipv6 ? G7NIC_CPL_ACT_OPEN_REQ6 : G7NIC_CPL_ACT_OPEN_REQ;
    // The atid is what the answer brings back: act_open_rpl and act_establish use it to find the
    // endpoint, which has no connection id yet.
    G7PutBe32(w + G7NIC_ACT_OPEN_ATID_WORD,
              (ULONG)op << 24 | (ep->rss_qid & G7NIC_ACT_OPEN_QUEUE_MASK) << G7NIC_ACT_OPEN_QUEUE_SHIFT |
                  (ep->atid & G7NIC_ACT_OPEN_ATID_MASK));
    const iw_sockaddr& l = ep->com.localaddr;
    const iw_sockaddr& r = ep->com.remoteaddr;
    memcpy(w + G7NIC_ACT_OPEN_LOCAL_PORT, &l.sin.sin_port, 2);  // the port lies at the same offset in both families
    memcpy(w + G7NIC_ACT_OPEN_PEER_PORT, &r.sin.sin_port, 2);
    if (ipv6) {
        memcpy(w + G7NIC_ACT_OPEN_LOCAL_IP, &l.sin6.sin6_addr, 16);
        memcpy(w + G7NIC_ACT_OPEN6_PEER_IP, &r.sin6.sin6_addr, 16);
    } else {
        memcpy(w + G7NIC_ACT_OPEN_LOCAL_IP, &l.sin.sin_addr, 4);
        memcpy(w + G7NIC_ACT_OPEN_PEER_IP, &r.sin.sin_addr, 4);
    }
    G7PutBe64(w + (ipv6 ? G7NIC_ACT_OPEN6_OPT0 : G7NIC_ACT_OPEN_OPT0), xriw_opt_word0(ep, mtu_idx, wscale));
    // Only the G8 and G9 forms carry the sequence number, opt_word2 and the filter tuple:
    // the G7 request ends at opt_word0.
    if (chip != 0) {
        const ULONG flags = dev->rdev.lli.tcp_flags;
        G7PutBe32(w + (ipv6 ? G7NIC_ACT_OPEN6_ISS : G7NIC_ACT_OPEN_ISS), XRIW_DRIVER_ISS ? iss : 0);
        G7PutBe32(w + (ipv6 ? G7NIC_ACT_OPEN6_OPT2 : G7NIC_ACT_OPEN_OPT2),
                  xriw_opt_word2(ep, TRUE, (flags & XRIW_TCP_SACK) != 0, ts, wscale, FALSE, XRIW_DRIVER_ISS));
        G7PutBe64(w + (ipv6 ? 72 : 48), build_filter_tuple(ep));
    }
    return len;
}

// FLOWC_WR for the endpoint at `w` (80 zeroed bytes).
void xriw_build_flowc(xriw_ep* ep, PUCHAR w)
{
    xriw_dev* dev = ep->com.dev;
    lld_port* port = _Port(dev);
    // The priority is the ninth parameter and is sent only when the port has one. Without a port
    // it counts as absent.
    const LONG prio = port != NULL ? G7Iwarp_GetIwarpPriority(port) : -1;
    const ULONG n = prio >= 0 ? 9 : 8;
    // The parameter carries the VF number plus 1, so 0 means no virtual function. PF 4 with VF 3
    // is sent as 4 << 8 | 4 = 0x404, and PF 4 alone as 0x400.
    const LONG vf_index = _IsVf(dev) && port != NULL ? (LONG)port->VfNumber : -1;
    G7PutBe32(w, (ULONG)G7NIC_WR_OP_FLOWC << 24 | n);
    // The length counts 16-byte units: 8 header bytes and nine 8-byte parameters make 80, or 5
    // units. It stays 5 with eight parameters, whose last 8 bytes are the zeros the caller put
    // there.
    G7PutBe32(w + 4, ep->hwtid << 8 | 5);
    // The sequence numbers and emss come from the adapter's ACT_ESTABLISH, so they must already be
    // in the endpoint. When there is no priority the last row holds a meaningless value, but the
    // loop stops before it.
    const struct {
        UCHAR mnemonic;
        ULONG value;
    } params[9] = {
        {0, (dev->rdev.lli.adapter->Common.PfNumber << 8) | (ULONG)(vf_index + 1)},
        {1, ep->tx_chan},
        {2, ep->tx_chan},
        {G7NIC_FLOWC_IQ, ep->rss_qid},
        {G7NIC_FLOWC_SND_SEQ, ep->snd_seq},
        {G7NIC_FLOWC_RCV_SEQ, ep->rcv_seq},
        {G7NIC_FLOWC_SND_WIN, ep->snd_win},
        {G7NIC_FLOWC_MSS, ep->emss},
        {12, (ULONG)prio},
    };
    for (ULONG i = 0; i < n; i++) {
        // Each parameter takes 8 bytes, with the mnemonic in the first and the value in the last
        // four. Parameter 3 therefore starts at byte 32 and its value at 36.
        w[8 + i * 8] = params[i].mnemonic;
        G7PutBe32(w + 8 + i * 8 + 4, params[i].value);
    }
}

// RX_DATA_ACK returning `credits` at `w` (24 bytes).
void xriw_build_rx_data_ack(xriw_ep* ep, PUCHAR w, ULONG credits)
{
    // The delayed-ACK setting adds bit 29 to the credit word. Credits beyond the mask are cut off
    // rather than carried into these flag bits.
    const BOOLEAN delack = (ep->com.dev->rdev.lli.tcp_flags & XRIW_TCP_DELAYED_ACK) != 0;
    xriw_put_tp_wr_header(w, kRxDataAckLen, ep->hwtid);
    G7PutBe32(w + 16, (ULONG)G7NIC_CPL_RX_DATA_ACK << 24 | (ep->hwtid & 0xFFFFFF));
    G7PutBe32(w + G7NIC_RX_DATA_ACK_WORD,
              0x90000000u | (delack ? 0x20000000u : 0) | (credits & G7NIC_RX_DATA_ACK_CREDITS_MASK));
}

// Sends the open for an endpoint that already has its atid and route. It undoes nothing in the
// endpoint on failure, so both callers stop the timer and give back the route and the atid
// themselves.
int send_connect(xriw_ep* ep)
{
    xriw_dev* dev = ep->com.dev;
    const ULONG size = _ActOpenReqLen(dev, _Ipv6(ep));
    skb* buf = _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, size, XRIW_TAG_ACT_OPEN_REQ);
    if (buf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - failed to alloc skb.", __func__);
        return -RDMA_ENOMEM;
    }
    PUCHAR w = skb_put(buf, size);
    memset(w, 0, size);
    const ULONG len = xriw_build_act_open_req(ep, w, xriw_pick_iss());
    // The buffer may be larger than the message of this chip, and only the built length may go
    // out.
    skb_trim(buf, len);
    // Queues derived from ctrl_queue_index get odd numbers and those from txq_idx even ones, so
    // the two kinds cannot collide. Control queue 1 is sent as 3, transmit queue 8 as 16.
    buf->queue = (ULONG)ep->ctrl_queue_index * 2 + 1;
    InterlockedOr(&ep->com.history, XRIW_EPH_ACT_OPEN_REQ);
    return xriw_ofld_send(&dev->rdev, buf, NULL, NULL);
}

// Asks the firmware to make the connection, under the same atid as the refused open. It writes
// 4-byte addresses only, so the endpoint must be IPv4, which _ActOpenRpl checks before its call.
int send_fw_active_conn_wr(xriw_ep* ep, ULONG atid)
{
    xriw_dev* dev = ep->com.dev;
    skb* buf = _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, kOfldConnLen, XRIW_TAG_ACTIVE_OFLD_CONN);
    if (buf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - failed to alloc skb.", __func__);
        return -RDMA_ENOMEM;
    }
    PUCHAR w = skb_put(buf, kOfldConnLen);
    memset(w, 0, kOfldConnLen);
    const BOOLEAN ts = (dev->rdev.lli.tcp_flags & XRIW_TCP_TIMESTAMPS) != 0;
    ULONG mtu_idx = 0;
    xriw_pick_mtu_index(dev->rdev.lli.mtus, ep->mtu, &mtu_idx, ts, FALSE);
    const ULONG wscale = xriw_wscale(ep->rcv_win);
    G7PutBe32(w, (ULONG)G7NIC_WR_OP_OFLD_CONNECTION << 24);
    // The length is given in 16-byte units.
    G7PutBe32(w + 4, kOfldConnLen / 16);
    G7PutBe32(w + 36, (ULONG)build_filter_tuple(ep));
    memcpy(w + G7NIC_OFLD_CONN_LOCAL_PORT, &ep->com.localaddr.sin.sin_port, 2);
    memcpy(w + G7NIC_OFLD_CONN_PEER_PORT, &ep->com.remoteaddr.sin.sin_port, 2);
    memcpy(w + G7NIC_OFLD_CONN_PEER_IP, &ep->com.remoteaddr.sin.sin_addr, 4);
    memcpy(w + G7NIC_OFLD_CONN_LOCAL_IP, &ep->com.localaddr.sin.sin_addr, 4);
    // The reply brings this id back, and active_ofld_conn_reply looks the endpoint up by it. The
    // mask keeps a large atid out of the bits that mark an active open.
    G7PutBe32(w + G7NIC_OFLD_CONN_ID, G7NIC_OFLD_CONN_ACTIVE | (atid & 0x0FFFFFFF));
    G7PutBe16(w + 84, 0x8000);
    G7PutBe16(w + 86, 0x0001);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    const ULONG stamp = (ULONG)now.QuadPart;
    memcpy(w + 92, &stamp, 4);  // host order: the firmware only echoes it
    G7PutBe64(w + G7NIC_OFLD_CONN_OPT0, xriw_opt_word0(ep, mtu_idx, wscale));
    const ULONG flags = dev->rdev.lli.tcp_flags;
    // Unlike the ACT_OPEN_REQ, this request passes on the ECN setting and does not claim a
    // sequence number chosen by the driver.
    G7PutBe32(w + G7NIC_OFLD_CONN_OPT2, xriw_opt_word2(ep, FALSE, (flags & XRIW_TCP_SACK) != 0, ts, wscale,
                                                       (flags & XRIW_TCP_ECN) != 0, FALSE));
    buf->queue = (ULONG)ep->ctrl_queue_index * 2 + 1;
    InterlockedOr(&ep->com.history, XRIW_EPH_ACT_OFLD_CONN);
    return xriw_ofld_send(&dev->rdev, buf, NULL, NULL);
}

// Takes over both the buffer and the spare context. If either is missing or the buffer is too
// small, it releases what it was given, so the caller has nothing to free after an error.
int send_flow_control_wr(xriw_ep* ep, skb* flowc, pkt_ctx* spare)
{
    xriw_dev* dev = ep->com.dev;
    if (flowc == NULL || spare == NULL || !_Fits(flowc, G7NIC_FLOWC_SIZE)) {
        _FreeSkb(dev, flowc);
        if (spare != NULL) free_pkt_ctx_cb(dev->rdev.lli.adapter, spare);
        return -RDMA_ENOMEM;
    }
    // A virtual function takes its receive queue from the mode operations. The change has to
    // precede the build, since the queue is one of the FLOWC parameters.
    if (_IsVf(dev)) ep->rss_qid = _Ops(dev)->get_iq_id(&dev->rdev, 0);
    PUCHAR w = skb_put(flowc, G7NIC_FLOWC_SIZE);
    memset(w, 0, G7NIC_FLOWC_SIZE);
    xriw_build_flowc(ep, w);
    flowc->queue = (ULONG)ep->txq_idx * 2;
    // The spare context travels with the send and goes back through the callback, so it must not
    // be used again here.
    return xriw_ofld_send(&dev->rdev, flowc, spare, free_pkt_ctx_cb);
}

// Returns the credits actually given, which the first time may exceed the number asked for. 0
// means no buffer was available and nothing was returned to the adapter.
ULONG update_rx_credits(xriw_ep* ep, ULONG credits)
{
    xriw_dev* dev = ep->com.dev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u credits %u", __func__, (PVOID)ep, ep->hwtid,
             credits);
    skb* buf = _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, kRxDataAckBuf, XRIW_TAG_RX_DATA_ACK);
    if (buf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "update_rx_credits - cannot alloc skb!");
        return 0;
    }
    // The part of a large window opt_word0 could not carry is given once, with the
    // first credits: given with every acknowledgement it would widen the window without
    // end.
    if (ep->rcv_win > kMaxRcvBuf && !ep->rcv_win_extra_given) {
        // With a 2 MB window this adds 2097152 - 1047552 = 1049600 credits, exactly the part that
        // the open's 1023 KB left out.
        credits += ep->rcv_win - kMaxRcvBuf;
        ep->rcv_win_extra_given = 1;
    }
    PUCHAR w = skb_put(buf, kRxDataAckLen);
    memset(w, 0, kRxDataAckLen);
    xriw_build_rx_data_ack(ep, w, credits);
    buf->queue = (ULONG)ep->ctrl_queue_index * 2 + 1;
    xriw_ofld_send(&dev->rdev, buf, NULL, NULL);
    return credits;
}

// --- Events.

void connect_reply_upcall(xriw_ep* ep, int status)
{
    xriw_dev* dev = ep->com.dev;
    iw_cm_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.event = IW_CM_EVENT_CONNECT_REPLY;
    ev.status = status;
    ev.local_addr = ep->com.localaddr;
    ev.remote_addr = ep->com.remoteaddr;
    // Only an accepted or a refused connect has a parsed reply behind it. For any other status the
    // depths and the private data stay zero.
    if (status == 0 || status == -RDMA_ECONNREFUSED) {
        // The private data lies behind the IRD and ORD words only when the reply carried
        // them; mpa_rx_len says how much of it arrived.
        const ULONG off = XRIW_MPA_HDR_LEN + (ep->enhanced ? XRIW_MPA_ENHANCED_LEN : 0);
        // A reply no longer than its headers has no private data, and the test keeps the
        // subtraction from wrapping. With 40 bytes received and the IRD and ORD words present, the
        // data starts at 24 and is 16 bytes long.
        ULONG len = ep->mpa_rx_len > off ? ep->mpa_rx_len - off : 0;
        // The event holds the length in one byte, so a larger value would be cut to its low 8
        // bits.
        if (len > 255) len = 255;
        // A revision 1 exchange carries no depths, so the consumer is told the most a QP can hold
        // in both directions.
        if (ep->mpa_v1_tried) {
            const ULONG limit = _ReadDepthLimit(dev);
            ev.ird = (UCHAR)limit;
            ev.ord = (UCHAR)limit;
        } else {
            ev.ird = (UCHAR)ep->ird;
            ev.ord = (UCHAR)ep->ord;
        }
        // This points into the endpoint's own receive buffer, so it is valid only while the
        // endpoint lives. A consumer that needs the bytes later has to copy them in its handler.
        ev.private_data = len != 0 ? ep->mpa_rx_buf + off : NULL;
        ev.private_data_len = (UCHAR)len;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u status %d", __func__, (PVOID)ep, ep->hwtid,
             status);
    iw_cm_id* cm_id = ep->com.cm_id;
    if (cm_id != NULL) {
        InterlockedOr(&ep->com.history, XRIW_EPH_CONN_RPL_UPCALL);
        cm_id->event_handler(cm_id, &ev);
        // A failure is the last event sent through this id. The endpoint lets go of it before the
        // reference taken in xriw_connect is dropped, so later upcalls find NULL and stay silent.
        // The local copy keeps the pointer usable for the last call.
        if (status < 0) {
            xriw_ep_set_cm_id(&ep->com, NULL);
            cm_id->rem_ref(cm_id);
        }
    }
}

// Only the depths are filled in, and the zeroed status reads as success. Unlike a failed connect
// reply, this leaves the connection id attached to the endpoint.
void established_upcall(xriw_ep* ep)
{
    iw_cm_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.event = IW_CM_EVENT_ESTABLISHED;
    ev.ird = (UCHAR)ep->ird;
    ev.ord = (UCHAR)ep->ord;
    iw_cm_id* cm_id = ep->com.cm_id;
    if (cm_id != NULL) {
        InterlockedOr(&ep->com.history, XRIW_EPH_ESTAB_UPCALL);
        cm_id->event_handler(cm_id, &ev);
    }
}

// --- Connect.

int xriw_connect(iw_cm_id* cm_id, iw_cm_connect_params* params)
{
    auto* dev = (xriw_dev*)cm_id->device;
    const ULONG limit = _ReadDepthLimit(dev);
    // Checked before anything is taken, so this refusal has nothing to undo.
    if (params->ord > limit || params->ird > limit) return -RDMA_EINVAL;
    // What the request can carry: 256 bytes of private data with the IRD and ORD words
    // of a revision 2 request among them; the bytes must be there.
    const ULONG pd_room = XRIW_MPA_MAX_PRIVATE_DATA - (dev->rdev.lli.mpa_rev == 2 ? XRIW_MPA_ENHANCED_LEN : 0);
    if (params->private_data_len > pd_room || (params->private_data_len != 0 && params->private_data == NULL))
        return -RDMA_EINVAL;
    const int family = cm_id->remote_addr.sa.sa_family;
    // Both addresses must be of one family, because the message format is chosen by the remote
    // address alone and would misread a local address of the other kind.
    if ((family != AF_INET && family != AF_INET6) || cm_id->local_addr.sa.sa_family != family) return -RDMA_EINVAL;
    // With its reference, the endpoint's from below.
    ib_qp* ibqp = xriw_get_qp(&dev->ibdev, (int)params->qpn);
    if (ibqp == NULL) return -RDMA_EINVAL;

    NicCtx* adapter = dev->rdev.lli.adapter;
    // Each allocation is tried only if the one before it succeeded, so a single test of ep covers
    // all four. The cleanup then frees whichever of the earlier ones exist.
    pkt_ctx* pkts = G7Iwarp_AllocPktCtxChain(adapter, XRIW_EP_SPARE_PKTS);
    skb* reserved = pkts != NULL ? _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, XRIW_EP_RESERVED_SKB_LEN, XRIW_TAG_ACTIVE_RESERVED_SKB) : NULL;
    skb* flowc = reserved != NULL ? _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, XRIW_EP_FLOWC_SKB_LEN, XRIW_TAG_ACTIVE_FLOWC) : NULL;
    auto* ep = flowc != NULL ? (xriw_ep*)alloc_ep(dev, sizeof(xriw_ep), XRIW_TAG_ACTIVE_EP) : NULL;
    if (ep == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - cannot alloc ep.", __func__);
        _FreeSkb(dev, flowc);
        _FreeSkb(dev, reserved);
        if (pkts != NULL) G7Iwarp_FreePktCtxChain(adapter, pkts);
        xriw_qp_rem_ref(ibqp);
        return -RDMA_ENOMEM;
    }
    cl_timer_construct(&ep->timer);
    // The private data is kept behind the space of an MPA header, where send_mpa_req picks it up
    // once the connection is established. The copy is needed because that happens after this call
    // has returned. The length check above keeps it inside the buffer.
    if (params->private_data_len != 0)
        memcpy(ep->mpa_rx_buf + XRIW_MPA_HDR_LEN, params->private_data, params->private_data_len);
    ep->plen = params->private_data_len;
    ep->ird = params->ird;
    ep->ord = params->ord;
    // In peer-to-peer mode an ORD of 0 is raised to 1 before it is offered to the peer.
    if (XRIW_PEER2PEER && ep->ord == 0) ep->ord = 1;

    ep->com.spare_pkts = pkts;
    ep->com.spare_skb = reserved;
    ep->com.flowc_skb = flowc;
    // The endpoint holds its own reference on the id from here. A failing upcall drops it, or the
    // cleanup below when the open never starts.
    cm_id->add_ref(cm_id);
    cm_id->provider_data = ep;
    // The id and both addresses change under one hold of this lock, so whoever reads them under it
    // sees a matching set.
    KIRQL irql = xriw_ep_dump_lock(&ep->com);
    ep->com.cm_id = cm_id;
    ep->com.localaddr = cm_id->local_addr;
    ep->com.remoteaddr = cm_id->remote_addr;
    xriw_ep_dump_unlock(&ep->com, irql);
    ep->com.qp = to_xriw_qp(ibqp);
    // The flag records that the endpoint owns the QP reference taken above. Whoever clears it
    // atomically is the one to drop the reference, so it is dropped only once.
    InterlockedOr(&ep->com.flags, XRIW_EP_QP_REFERENCED);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s qpn 0x%x qp %p cm_id %p", __func__, params->qpn, (PVOID)ibqp,
             (PVOID)cm_id);

    // The result is either the new atid or -1, which is why err holds an id for a moment before it
    // becomes an error code.
    int err = _Ops(dev)->alloc_atid(&dev->rdev, _Tids(dev), ep);
    if (err == -1) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - cannot alloc atid.", __func__);
        err = -RDMA_ENOMEM;
        goto fail_atid;
    }
    irql = xriw_ep_dump_lock(&ep->com);
    ep->atid = (ULONG)err;
    xriw_ep_dump_unlock(&ep->com, irql);
    if (family == AF_INET) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s saddr 0x%x sport 0x%x raddr 0x%x rport 0x%x", __func__,
                 (ULONG)G7GetBe32((const UCHAR*)&ep->com.localaddr.sin.sin_addr), (ULONG)_Port16(ep->com.localaddr),
                 (ULONG)G7GetBe32((const UCHAR*)&ep->com.remoteaddr.sin.sin_addr), (ULONG)_Port16(ep->com.remoteaddr));
    } else {
        char saddr[64], raddr[64];
        RtlIpv6AddressToStringA(&ep->com.localaddr.sin6.sin6_addr, saddr);
        RtlIpv6AddressToStringA(&ep->com.remoteaddr.sin6.sin6_addr, raddr);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s saddr %s sport 0x%x raddr %s rport 0x%x", __func__, saddr,
                 (ULONG)_Port16(ep->com.localaddr), raddr, (ULONG)_Port16(ep->com.remoteaddr));
    }
    // A first open uses the first receive queue, while xriw_reconnect picks one by port.
    err = _RouteAndPort(ep, cm_id, dev->rdev.lli.rxq_ids != NULL ? dev->rdev.lli.rxq_ids[0] : 0);
    if (err != 0) goto fail_l2t;
    // The first attempt runs with the configured MPA revision. xriw_mpa_v1_retry sets the pending
    // flag when a second one is to use revision 1.
    ep->mpa_v1_retry_pending = 0;
    ep->mpa_v1_tried = 0;
    state_set(&ep->com, XRIW_EP_CONNECTING, __func__);
    ep->tos = 0;

    xriw_ep_count_get(adapter);
    // Armed before the send: the answer may end the endpoint as soon as the open is out.
    start_ep_timer(ep);
    err = send_connect(ep);
    if (err == 0) return 0;
    // Undoes the steps in reverse, and the labels fall through so that each failure enters at what
    // it had reached. The consumer learns of the error from the return value, so there is no
    // upcall on this path.
    stop_ep_timer(ep);
    xriw_ep_count_put(adapter);
    _DropL2t(ep);
fail_l2t:
    _FreeAtid(ep);
fail_atid:
    if ((InterlockedAnd(&ep->com.flags, ~(LONG)XRIW_EP_QP_REFERENCED) & XRIW_EP_QP_REFERENCED) != 0)
        xriw_qp_rem_ref(ibqp);
    cm_id->provider_data = NULL;
    // The endpoint lets go of the id before its reference is dropped, so it does not keep a
    // pointer to an id that may be gone.
    xriw_ep_set_cm_id(&ep->com, NULL);
    cm_id->rem_ref(cm_id);
    // The record goes as it came: not counted live (the release counts one destroyed).
    xriw_ep_count_get(adapter);
    xriw_ep_put(ep);
    return err;
}

// Opens an existing endpoint again after its caller gave back the old atid and route. A failure
// here is final: the consumer gets its reply and the creator's reference is dropped. The caller
// must then leave the endpoint alone unless it holds a reference of its own.
int xriw_reconnect(xriw_ep* ep)
{
    xriw_dev* dev = ep->com.dev;
    cl_timer_construct(&ep->timer);
    // The wait record was used by the earlier attempt and must start fresh.
    xriw_init_wait_record(&ep->com.wr_wait);
    int err = _Ops(dev)->alloc_atid(&dev->rdev, _Tids(dev), ep);
    if (err == -1) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - cannot alloc atid.", __func__);
        err = -RDMA_ENOMEM;
        goto fail;
    }
    {
        const KIRQL irql = xriw_ep_dump_lock(&ep->com);
        ep->atid = (ULONG)err;
        xriw_ep_dump_unlock(&ep->com, irql);
    }
    {
        lld_port* port = _Port(dev);
        const ULONG nchan = dev->rdev.lli.nchan_nports & 0xF;
        // Picks the first receive queue of the port's share: with 16 queues on 4 channels, port 2
        // uses index 8. A missing table or an index beyond it falls back to queue id 0.
        const ULONG idx = nchan != 0 ? dev->rdev.lli.nrxq / nchan * G7Iwarp_GetPortIdx(port) : 0;
        const USHORT qid = dev->rdev.lli.rxq_ids != NULL && idx < dev->rdev.lli.nrxq ? dev->rdev.lli.rxq_ids[idx] : 0;
        iw_cm_id* cm_id = ep->com.cm_id;
        // Without an id there is nobody left to connect for. The upcall at the end then sends
        // nothing, and only the endpoint is taken down.
        if (cm_id == NULL) {
            err = -RDMA_ECONNRESET;
            _FreeAtid(ep);
            goto fail;
        }
        err = _RouteAndPort(ep, cm_id, qid);
        if (err != 0) {
            _FreeAtid(ep);
            goto fail;
        }
    }
    // The retry count and the revision 1 flag are deliberately not reset here. The count limits
    // the reopenings, and _ActEstablish still needs the flag to choose the revision.
    state_set(&ep->com, XRIW_EP_CONNECTING, __func__);
    ep->tos = 0;
    // The new open gets the full answer time, whatever the previous one used up.
    ep->open_waited = 0;
    start_ep_timer(ep);
    err = send_connect(ep);
    if (err == 0) return 0;
    stop_ep_timer(ep);
    _DropL2t(ep);
    _FreeAtid(ep);
fail:
    // The consumer hears a reset whatever the cause was, while the caller gets the real error.
    connect_reply_upcall(ep, -RDMA_ECONNRESET);
    state_set(&ep->com, XRIW_EP_DEAD, __func__);
    xriw_ep_put(ep);
    return err;
}

// Reopens the connection so that the MPA request can be sent again as revision 1. It gives back
// the old connection id, refills the spares and goes through xriw_reconnect. When it cannot go on,
// it answers the consumer and ends the endpoint itself.
int xriw_mpa_v1_retry(xriw_ep* ep)
{
    xriw_dev* dev = ep->com.dev;
    NicCtx* adapter = dev->rdev.lli.adapter;
    // The consumer's private data waits at +20 of the receive buffer, where a reply's
    // would lie: once a reply reached over it, a retry would send the peer's bytes as
    // ours. The connect ends as the reset ended it.
    const BOOLEAN pd_overwritten = ep->plen != 0 && ep->mpa_rx_len > XRIW_MPA_HDR_LEN;
    // The old connection id goes back first; the new open needs fresh spares.
    // The table entry under the device lock, as every change of the table; the release
    // only tells the adapter.
    xriw_clear_ep_tid(dev, ep, ep->hwtid);
    pkt_ctx* pkt = get_spare_pkt(&ep->com);
    if (pkt != NULL) G7Iwarp_RemoveTid(pkt, _Port(dev), NULL, ep->hwtid, free_pkt_ctx_cb, NULL);
    // What remains of the old chain is freed and replaced by a full one, since the first attempt
    // already took contexts from it.
    if (ep->com.spare_pkts != NULL) G7Iwarp_FreePktCtxChain(adapter, ep->com.spare_pkts);
    ep->com.spare_pkts = NULL;
    pkt_ctx* pkts = G7Iwarp_AllocPktCtxChain(adapter, XRIW_EP_SPARE_PKTS);
    // Only a buffer that the first attempt used up is allocated again, and one still in place is
    // kept.
    skb* reserved = ep->com.spare_skb != NULL
                        ? NULL
                        : _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, XRIW_EP_RESERVED_SKB_LEN, XRIW_TAG_ACTIVE_RESERVED_SKB);
    skb* flowc =
        ep->com.flowc_skb != NULL ? NULL : _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, XRIW_EP_FLOWC_SKB_LEN, XRIW_TAG_ACTIVE_FLOWC);
    // With 16 bytes of private data and 24 bytes received, the first 4 of the consumer's bytes are
    // already the peer's. The fresh buffers go back before the consumer is told.
    if (pd_overwritten) {
        _FreeSkb(dev, reserved);
        _FreeSkb(dev, flowc);
        if (pkts != NULL) G7Iwarp_FreePktCtxChain(adapter, pkts);
        connect_reply_upcall(ep, -RDMA_ECONNRESET);
        state_set(&ep->com, XRIW_EP_DEAD, __func__);
        _DropL2t(ep);
        xriw_ep_put(ep);
        return -RDMA_ECONNRESET;
    }
    // A buffer counts as missing only when the old one is gone and the new one could not be
    // allocated.
    if (pkts == NULL || (ep->com.spare_skb == NULL && reserved == NULL) || (ep->com.flowc_skb == NULL && flowc == NULL)) {
        _FreeSkb(dev, reserved);
        _FreeSkb(dev, flowc);
        if (pkts != NULL) G7Iwarp_FreePktCtxChain(adapter, pkts);
        // The consumer waits for the connect's answer: it gets one, and the endpoint,
        // whose connection id is already given back, goes.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p: no memory for the revision 1 retry", __func__,
                 (PVOID)ep);
        connect_reply_upcall(ep, -RDMA_ENOMEM);
        state_set(&ep->com, XRIW_EP_DEAD, __func__);
        _DropL2t(ep);
        xriw_ep_put(ep);
        return -RDMA_ENOMEM;
    }
    ep->com.spare_pkts = pkts;
    if (reserved != NULL) ep->com.spare_skb = reserved;
    if (flowc != NULL) ep->com.flowc_skb = flowc;
    // _ActEstablish reads this to ask send_mpa_req for revision 1, which then clears it and notes
    // that revision 1 was tried.
    ep->mpa_v1_retry_pending = 1;
    ep->mpa_rx_len = 0;
    const KIRQL irql = xriw_ep_dump_lock(&ep->com);
    ep->hwtid = 0;
    xriw_ep_dump_unlock(&ep->com, irql);
    // _RouteAndPort stores a newly referenced entry over the old pointer, so the old reference has
    // to go first.
    _DropL2t(ep);
    return xriw_reconnect(ep);
}

// Runs when the open's timer expires and decides between waiting on and giving up. The timer is
// short, so a long wait is made of several expiries added up in open_waited.
void xriw_open_expired(xriw_ep* ep)
{
    xriw_dev* dev = ep->com.dev;
    // Comparing 0 with 0 changes nothing and serves as an atomic read of the flags.
    const BOOLEAN stopped = (InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_STOPPED) != 0;
    ep->open_waited += xriw_ep_timeout_seconds(dev);
    // A running adapter answers every open itself (its SYN retries bound it): the wait
    // goes on, up to a limit far past that answer. A stopped device answers nothing.
    if (!stopped && ep->open_waited < XRIW_OPEN_ANSWER_LIMIT_SECONDS) {
        start_ep_timer(ep);
        return;
    }
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p atid %u: the open was not answered in %u s%s", __func__,
             (PVOID)ep, ep->atid, ep->open_waited, stopped ? " (device stopped)" : "");
    // A running adapter may still answer: its atid stays taken, with no owner, until it
    // does (another open reusing it would take that answer for its own). A stopped
    // device answers nothing more.
    if (!stopped) G7Iwarp_DisownAtid(_Tids(dev), ep->atid);
    // When the device still runs, the atid was disowned just above, so _FreeAtid inside this call
    // leaves it taken and _LateAnswer returns it later. Doing this first would let another open
    // get the same atid.
    _OpenFailed(ep, -RDMA_ETIMEDOUT);
}

// --- Handlers.

namespace {

// Sorts the adapter's negative answer into trouble to wait out, an open to try again, or a final
// failure. The caller's reference keeps the endpoint valid even when this ends it.
int _ActOpenRpl(xriw_dev* dev, xriw_ep* ep, ULONG tid, ULONG atid, int status)
{
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p atid %u status %u errno %d", "act_open_rpl", (PVOID)ep,
             atid, (ULONG)status, cpl_status_to_errno(status));
    if (status == 35 || status == 36 || status == 37) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Connection problems for ep %p atid %u status %d", (PVOID)ep,
                 atid, status);
        return 0;
    }
    InterlockedOr(&ep->com.history, XRIW_EPH_ACT_OPEN_RPL);
    switch (status) {
    // If the firmware accepts the request, the endpoint stays in its connecting state with the
    // same atid and running timer, and active_ofld_conn_reply brings the outcome. Otherwise this
    // is an ordinary failure.
    case G7NIC_OPEN_STATUS_NO_RESOURCES:
        if (dev->rdev.stats != NULL) {
            // A wait without a time limit, so the handler must run below DISPATCH_LEVEL.
            KeWaitForSingleObject(&dev->rdev.stats->lock, Executive, KernelMode, FALSE, NULL);
            dev->rdev.stats->act_open_rpl_status3++;
            KeReleaseMutex(&dev->rdev.stats->lock, FALSE);
        }
        // In filter mode the firmware makes an IPv4 connection the adapter has no room for.
        if (dev->filter_mode != 0 && ep->com.remoteaddr.sa.sa_family == AF_INET && send_fw_active_conn_wr(ep, atid) == 0)
            return 0;
        break;
    case G7NIC_OPEN_STATUS_RESET:
    case G7NIC_OPEN_STATUS_NO_ANSWER: break;
    case G7NIC_OPEN_STATUS_IN_USE:
        // The counter lets 0 and 1 through, which allows two more opens after the first. It is
        // shared with the firmware retries in _ActiveOfldConnReply.
        if (ep->retry++ < 2) {
            InterlockedOr(&ep->com.history, XRIW_EPH_ACT_RETRY_INUSE);
            // The reopening arms the timer and takes an atid and a route of its own, so the old
            // ones must be gone first. Its result is not needed, because on failure it has already
            // told the consumer and ended the endpoint.
            stop_ep_timer(ep);
            _FreeAtid(ep);
            _DropL2t(ep);
            xriw_reconnect(ep);
            return 0;
        }
        break;
    default: {
        char local[64], peer[64];
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Active open failure - atid %u status %u errno %d %s:%u->%s:%u",
                 atid, (ULONG)status, cpl_status_to_errno(status), _AddrText(ep->com.localaddr, local),
                 (ULONG)RtlUshortByteSwap(_Port16(ep->com.localaddr)), _AddrText(ep->com.remoteaddr, peer),
                 (ULONG)RtlUshortByteSwap(_Port16(ep->com.remoteaddr)));
        break;
    }
    }
    // The adapter names a connection id it took for the failed open: it is given back.
    if ((status >= 4 && status <= 20) || status >= 23) {
        // The release uses a context reserved when the endpoint was made, so giving the id back
        // does not depend on memory being available now.
        pkt_ctx* pkt = get_spare_pkt(&ep->com);
        if (pkt != NULL) G7Iwarp_RemoveTid(pkt, _Port(dev), NULL, tid, free_pkt_ctx_cb, NULL);
    }
    _OpenFailed(ep, cpl_status_to_errno(status));
    return 0;
}

}  // namespace

// The handlers below hold the endpoint their atid names while they run: the consumer's
// thread may end the connection meanwhile.
int act_open_rpl(xriw_dev* dev, skb* buf)
{
    // A message too short for the fields read below is dropped unread.
    if (buf->len < G7NIC_ACT_OPEN_RPL_SIZE) return 0;
    const ULONG tid = G7GetBe32(buf->data) & 0xFFFFFF;
    const ULONG word = G7GetBe32(buf->data + G7NIC_ACT_OPEN_RPL_WORD);
    // The status is the low byte and the atid the 14 bits above it: a word of 0x00012303 means
    // atid 0x123 and status 3.
    const ULONG atid = (word >> 8) & 0x3FFF;
    const int status = (int)(word & 0xFF);
    xriw_ep* ep = _OpeningEp(dev, atid);
    if (ep == NULL) {
        // 35 to 37 report trouble on the way, not the open's end.
        if (status < 35 || status > 37) _LateAnswer(dev, atid, NULL, 0);
        return 0;
    }
    const int rc = _ActOpenRpl(dev, ep, tid, atid, status);
    xriw_ep_put(ep);
    return rc;
}

namespace {

// Moves the endpoint from its atid to the connection id the adapter assigned, then sends the
// FLOWC_WR and the MPA request in that order. The endpoint's mutex is held throughout, so a
// consumer ending the connection under it cannot come in between.
int _ActEstablish(xriw_dev* dev, skb* buf, xriw_ep* ep)
{
    const ULONG tid = G7GetBe32(buf->data) & 0xFFFFFF;
    const USHORT opt = G7GetBe16(buf->data + G7NIC_ESTABLISH_TCP_OPT);
    const ULONG snd_isn = G7GetBe32(buf->data + G7NIC_ESTABLISH_SND_ISN);
    const ULONG rcv_isn = G7GetBe32(buf->data + G7NIC_ESTABLISH_RCV_ISN);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u snd_isn %u rcv_isn %u", "act_establish",
             (PVOID)ep, tid, snd_isn, rcv_isn);
    KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL);
    // The open's timer gives way to the MPA request's.
    stop_ep_timer(ep);
    const KIRQL irql = xriw_ep_dump_lock(&ep->com);
    ep->hwtid = tid;
    xriw_ep_dump_unlock(&ep->com, irql);
    xriw_insert_ep_tid(dev, ep, tid);
    // The FLOWC_WR carries these numbers and emss, so they have to be set before it is sent.
    ep->snd_seq = snd_isn;
    ep->rcv_seq = rcv_isn;
    set_emss(ep, opt);
    // The atid goes back only after the connection id is in the table, so one of the two leads to
    // the endpoint at any time.
    _FreeAtid(ep);
    InterlockedOr(&ep->com.history, XRIW_EPH_ACT_ESTAB);
    // The endpoint gives up the pointer before the send, which takes the buffer over and frees it
    // even on failure. Left in place it would be freed a second time with the endpoint.
    skb* flowc = ep->com.flowc_skb;
    ep->com.flowc_skb = NULL;
    int err = send_flow_control_wr(ep, flowc, get_spare_pkt(&ep->com));
    if (err == 0 && _IsVf(dev))
        err = SetTCBField(ep, 3, 1023, _Ops(dev)->get_iq_id(&dev->rdev, 0), ep->rss_qid, FALSE);
    if (err == 0) {
        // A pending retry forces revision 1, and otherwise the configured revision is used. The
        // received message is offered as the buffer for the request.
        err = send_mpa_req(ep, buf, ep->mpa_v1_retry_pending ? 1 : dev->rdev.lli.mpa_rev);
        if (err == 0) {
            KeReleaseMutex(&ep->com.mutex, FALSE);
            return 0;
        }
    }
    _FreeSkb(dev, buf);
    // The mutex is released before the upcall, so the consumer's handler does not run under it.
    KeReleaseMutex(&ep->com.mutex, FALSE);
    connect_reply_upcall(ep, -RDMA_ENOMEM);
    // The connection exists on the adapter by now, so it has to be disconnected, where _OpenFailed
    // would only drop the endpoint. The upcall above already detached the consumer's id.
    xriw_ep_disconnect(ep, 0, XRIW_TAG_ACTIVE_EP);
    return err;
}

}  // namespace

int act_establish(xriw_dev* dev, skb* buf)
{
    if (buf->len < G7NIC_ESTABLISH_SIZE) return 0;
    // Same 14-bit atid as in the negative answer.
    const ULONG atid = G7GetBe32(buf->data + G7NIC_ESTABLISH_ATID) & 0x3FFF;
    xriw_ep* ep = _OpeningEp(dev, atid);
    if (ep == NULL) {
        // The connection id goes along because the adapter did make this connection, and it has to
        // be released together with the atid.
        _LateAnswer(dev, atid, buf, G7GetBe32(buf->data) & 0xFFFFFF);
        return 0;
    }
    const int rc = _ActEstablish(dev, buf, ep);
    xriw_ep_put(ep);
    return rc;
}

namespace {

// Handles the firmware's answer to send_fw_active_conn_wr when the connection was not made. A
// retry keeps the atid and the timer, so repeated attempts do not extend the wait for the open.
void _ActiveOfldConnReply(xriw_dev* dev, xriw_ep* ep, ULONG atid, UCHAR status)
{
    // 12 and 98: the firmware could not make the connection yet; it is asked again, twice
    // at most.
    if (status == 12 || status == 98) {
        InterlockedOr(&ep->com.history, status == 12 && ep->retry < 2 ? XRIW_EPH_ACT_RETRY : XRIW_EPH_ACT_RETRY_INUSE);
        // The counter rises even when the resend fails, and that case falls through to the final
        // failure below.
        if (ep->retry++ < 2) {
            if (send_fw_active_conn_wr(ep, atid) == 0) return;
        }
    }
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "active ofld_connect_wr failure %d atid %d", (int)status, (int)atid);
    if (dev->rdev.stats != NULL) {
        KeWaitForSingleObject(&dev->rdev.stats->lock, Executive, KernelMode, FALSE, NULL);
        dev->rdev.stats->act_ofld_conn_fails++;
        KeReleaseMutex(&dev->rdev.stats->lock, FALSE);
    }
    _OpenFailed(ep, cpl_status_to_errno(status));
}

}  // namespace

void active_ofld_conn_reply(xriw_dev* dev, skb* buf)
{
    const ULONG atid = G7GetBe32(buf->data + G7NIC_FW6_OFLD_CONN_TID);
    const UCHAR status = buf->data[G7NIC_FW6_OFLD_CONN_STATUS];
    // The atid and the status are copied out first, because the buffer is gone after this line.
    xriw_cm_free(dev, buf);
    xriw_ep* ep = _OpeningEp(dev, atid);
    if (ep == NULL) {
        _LateAnswer(dev, atid, NULL, 0);
        return;
    }
    _ActiveOfldConnReply(dev, ep, atid, status);
    xriw_ep_put(ep);
}

// --- MPA.

int send_mpa_req(xriw_ep* ep, skb* reuse, ULONG revision)
{
    xriw_dev* dev = ep->com.dev;
    xriw_mpa_frame f;
    memset(&f, 0, sizeof(f));
    f.reply = FALSE;
    f.revision = (UCHAR)revision;
    f.flags = (XRIW_MPA_MARKERS_ON ? XRIW_MPA_MARKERS : 0) | (XRIW_MPA_CRC_ON ? XRIW_MPA_CRC : 0) |
              (revision == 2 ? XRIW_MPA_ENHANCED : 0);
    // The private data is read from the receive buffer, where xriw_connect left it. The request
    // must therefore be built before reply bytes arrive there.
    f.private_data = ep->mpa_rx_buf + XRIW_MPA_HDR_LEN;
    f.private_data_len = ep->plen;
    if (revision == 2) {
        // The depth shares its word with control bits, so it is masked before the peer-to-peer and
        // RTR flags are added.
        f.ird_word = (USHORT)(ep->ird & XRIW_MPA_V2_DEPTH_MASK);
        f.ord_word = (USHORT)(ep->ord & XRIW_MPA_V2_DEPTH_MASK);
        if (XRIW_PEER2PEER) {
            f.ird_word |= XRIW_MPA_V2_PEER2PEER;
            if (XRIW_RTR_TYPE == XRIW_P2P_WRITE_RTR) f.ord_word |= XRIW_MPA_V2_WRITE_RTR;
            if (XRIW_RTR_TYPE == XRIW_P2P_READ_RTR) f.ord_word |= XRIW_MPA_V2_READ_RTR;
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s initiator ird %u ord %u", __func__, ep->ird, ep->ord);
    }
    const ULONG len = xriw_mpa_frame_len(&f);
    // len covers the MPA frame alone, while size adds the work request around it. Only len counts
    // in the TCP sequence space.
    const ULONG size = xriw_tx_data_wr_size(len);
    skb* buf = NULL;
    // The received buffer is taken over only if it is large enough and has no other user, whose
    // data would be overwritten.
    if (reuse != NULL && _Fits(reuse, size) && reuse->users == 1) {
        buf = reuse;
        // An extra reference for the send, so the caller's own stays valid. The caller frees the
        // buffer itself when this function fails.
        skb_get(buf);
        buf->len = 0;
    } else {
        buf = _Ops(dev)->alloc_skb(dev->rdev.lli.adapter, size, XRIW_TAG_MPA_REQ);
        if (buf == NULL) return -RDMA_ENOMEM;
    }
    PUCHAR w = skb_put(buf, size);
    // This wipes the received message in a reused buffer, so the caller must have read all it
    // needs from it.
    memset(w, 0, size);
    xriw_put_tx_data_wr(w, ep->hwtid, len);
    xriw_mpa_build(&f, w + XRIW_TX_DATA_WR_HDR_LEN, size - XRIW_TX_DATA_WR_HDR_LEN);
    buf->queue = (ULONG)ep->txq_idx * 2;
    if (revision == 1) {
        ep->mpa_v1_retry_pending = 0;
        ep->mpa_v1_tried = 1;
    }
    // One reference goes with the send and this second one stays in mpa_tx_buf. The buffer kept
    // from an earlier request is released first.
    skb_get(buf);
    _FreeSkb(dev, ep->mpa_tx_buf);
    ep->mpa_tx_buf = buf;
    const int err = xriw_ofld_send(&dev->rdev, buf, NULL, NULL);
    if (err != 0) {
        // The send has used up its own reference, so only the one kept for the endpoint is dropped
        // here.
        ep->mpa_tx_buf = NULL;
        _FreeSkb(dev, buf);
        return err;
    }
    // A reply from before a revision 1 retry must not mix with the one to come.
    ep->mpa_rx_len = 0;
    // From here the timer bounds the wait for the peer's reply, and process_mpa_reply stops it.
    start_ep_timer(ep);
    // Only the frame's bytes advance the sequence number: a 20-byte header with 16 bytes of
    // private data adds 36.
    ep->snd_seq += len;
    InterlockedExchange(&ep->com.state, XRIW_EP_MPA_REQ_SENT);
    ep->initiator = 1;
    return 0;
}

// Gathers the peer's reply, which may arrive in several pieces, and settles the connection's
// parameters once it is complete. The QP then goes to RTS and the consumer gets its connect reply.
// Any failure before that aborts the connection.
void process_mpa_reply(xriw_ep* ep, skb* buf)
{
    xriw_dev* dev = ep->com.dev;
    int err = 0;
    BOOLEAN abort = TRUE;
    BOOLEAN insufficient = FALSE;
    BOOLEAN rtr_mismatch = FALSE;
    xriw_mpa_frame f;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u len %u", __func__, (PVOID)ep, ep->hwtid,
             buf->len);
    // Checked before the copy, so a peer that sends too much cannot write past the receive buffer.
    // A piece that fills it exactly is accepted.
    if (ep->mpa_rx_len + buf->len > XRIW_MPA_RX_BUF_LEN) {
        err = -RDMA_EINVAL;
        stop_ep_timer(ep);
        goto failed;
    }
    memcpy(ep->mpa_rx_buf + ep->mpa_rx_len, buf->data, buf->len);
    ep->mpa_rx_len += buf->len;
    switch (xriw_mpa_parse(ep->mpa_rx_buf, ep->mpa_rx_len, TRUE, dev->rdev.lli.mpa_rev, &f)) {
    // The timer keeps running here, so a peer that stops halfway through its reply is still timed
    // out.
    case XRIW_MPA_NEED_MORE: return;
    case XRIW_MPA_COMPLETE: break;
    case XRIW_MPA_BAD_REVISION:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s MPA version mismatch. Local = %d, Received = %d", __func__,
                 (int)dev->rdev.lli.mpa_rev, (int)ep->mpa_rx_buf[XRIW_MPA_REVISION]);
        err = -RDMA_EPROTO;
        stop_ep_timer(ep);
        goto failed;
    default:
        err = -RDMA_EPROTO;
        stop_ep_timer(ep);
        goto failed;
    }
    // The event's length is one byte: a reply whose private data it cannot tell whole is
    // refused rather than cut.
    if (f.private_data_len > 255) {
        err = -RDMA_EPROTO;
        stop_ep_timer(ep);
        goto failed;
    }
    // From here plen is the length of the peer's private data and no longer that of the
    // consumer's.
    ep->plen = G7GetBe16(ep->mpa_rx_buf + XRIW_MPA_PD_LENGTH);
    if (stop_ep_timer(ep) != 0) return;  // the time-out ends the connection
    if ((f.flags & XRIW_MPA_REJECT) != 0) {
        err = -RDMA_ECONNREFUSED;
        // The upcall needs this flag on a refusal too, since it decides whether the peer's private
        // data starts behind the IRD and ORD words.
        ep->enhanced = (f.revision == 2 && (f.flags & XRIW_MPA_ENHANCED) != 0) ? 1 : 0;
        goto failed;
    }
    InterlockedExchange(&ep->com.state, XRIW_EP_FPDU_MODE);
    // CRC is used as soon as either side asks for it.
    ep->crc_enabled = ((f.flags & XRIW_MPA_CRC) != 0 || XRIW_MPA_CRC_ON) ? 1 : 0;
    ep->recv_marker_enabled = XRIW_MPA_MARKERS_ON ? 1 : 0;
    // Each side decides on markers for what it receives: the local setting rules the receive
    // direction, and the peer's flag rules what is sent.
    ep->xmit_marker_enabled = (f.flags & XRIW_MPA_MARKERS) != 0 ? 1 : 0;
    ep->version = f.revision;
    ep->p2p_type = XRIW_P2P_NONE;
    ep->enhanced = 0;
    if (f.revision == 2) {
        ep->enhanced = (f.flags & XRIW_MPA_ENHANCED) != 0 ? 1 : 0;
        if (ep->enhanced) {
            // This side's IRD has to match the peer's ORD, and its ORD must not exceed the peer's
            // IRD. With a local IRD of 4 and ORD of 32 against a peer IRD of 16 and ORD of 8,
            // adjusting gives IRD 8 and ORD 16, provided the limit is at least 8.
            const ULONG peer_ird = f.ird_word & XRIW_MPA_V2_DEPTH_MASK;
            const ULONG peer_ord = f.ord_word & XRIW_MPA_V2_DEPTH_MASK;
            const ULONG limit = _ReadDepthLimit(dev);
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s responder ird %u ord %u ep ird %u ord %u",
                     __func__, peer_ird, peer_ord, ep->ird, ep->ord);
            // The peer's ORD is what this side must take in: raised to it only within
            // what a QP can hold.
            if (ep->ird < peer_ord) {
                if (XRIW_ADJUST_IRD_ORD && peer_ord <= limit)
                    ep->ird = peer_ord;
                else
                    insufficient = TRUE;
            } else if (ep->ird > peer_ord) {
                // More than the peer will use would only tie up read resources, so the surplus is
                // given up.
                ep->ird = peer_ord;
            }
            if (ep->ord > peer_ird) {
                if (XRIW_ADJUST_IRD_ORD)
                    ep->ord = peer_ird;
                else
                    insufficient = TRUE;
            }
            // Told to the peer with a TERMINATE; the QP itself never takes more than
            // the cap, so the values it gets stay within it.
            if (insufficient) {
                ep->ird = peer_ord < limit ? peer_ord : limit;
                ep->ord = peer_ird < limit ? peer_ird : limit;
            }
            if ((f.ird_word & XRIW_MPA_V2_PEER2PEER) != 0) {
                // If the peer sets both RTR bits, the write form wins.
                if ((f.ord_word & XRIW_MPA_V2_WRITE_RTR) != 0)
                    ep->p2p_type = XRIW_P2P_WRITE_RTR;
                else if ((f.ord_word & XRIW_MPA_V2_READ_RTR) != 0)
                    ep->p2p_type = XRIW_P2P_READ_RTR;
            }
        }
    } else if (XRIW_PEER2PEER) {
        // A revision 1 reply has no field for the RTR type, so the local one is assumed.
        ep->p2p_type = XRIW_RTR_TYPE;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM,
             "%s - crc_enabled=%d, recv_marker_enabled=%d, xmit_marker_enabled=%d, version=%d  p2p_type=%d "
             "local-p2p_type = %d",
             __func__, ep->crc_enabled, ep->recv_marker_enabled, ep->xmit_marker_enabled, ep->version, ep->p2p_type,
             XRIW_RTR_TYPE);
    // Without an agreed type the QP must not be set up for an RTR message, so the type is cleared
    // before the move to RTS. The consumer is told of the failure further down.
    if (f.revision == 2 && XRIW_PEER2PEER && ep->p2p_type != XRIW_RTR_TYPE) {
        ep->p2p_type = XRIW_P2P_NONE;
        rtr_mismatch = TRUE;
    }
    // The QP goes to RTS even after a failed negotiation, because the TERMINATE that reports it is
    // sent from a running QP. The depths, markers and CRC settings above must be final by now.
    err = xriw_ep_qp_to_rts(ep);
    if (err != 0) goto failed;
    abort = FALSE;
    if (rtr_mismatch || insufficient) {
        if (rtr_mismatch)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s: RTR mismatch, sending TERM", __func__);
        else
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s: Insufficient IRD, sending TERM", __func__);
        xriw_qp_attributes attrs;
        memset(&attrs, 0, sizeof(attrs));
        attrs.next_state = XRIW_QP_STATE_TERMINATE;
        attrs.layer_etype = kTermLayerEtype;
        // When both problems occur the mismatch is the one reported, as in the trace above.
        attrs.ecode = rtr_mismatch ? kTermRtrMismatch : kTermInsufficientIrd;
        xriw_modify_rc_qp(ep->com.qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 0);
        // Makes the upcall report a failure, which also releases the consumer's id.
        err = -RDMA_ENOMEM;
    }
    connect_reply_upcall(ep, err);
    return;
failed:
    // A reset that never left is never answered: the connection ends here, as a close
    // that cannot be sent ends it. The caller holds a reference of its own.
    const BOOLEAN ended = abort && complete_abort_connection(ep, NULL, FALSE, 0) != 0;
    // Set before the upcall, so the consumer's handler already finds the endpoint dead.
    if (ended) InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
    connect_reply_upcall(ep, err);
    if (ended) {
        // The flag must be set before the put, since the last release reads it to decide whether
        // the connection id goes back.
        InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
        xriw_ep_put(ep);
    }
}
