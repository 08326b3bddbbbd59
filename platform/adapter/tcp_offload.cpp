// The offloaded TCP's requests from the driver, on the control and offload rings:
//   ACT_OPEN_REQ / REQ6   an active open: a tid, a SYN with the driver's ISS and options
//                         (opt_word0: MTU index, window scale, L2T entry, receive buffer,
//                         channel; opt_word2: SACK, timestamps, window scaling, ISS,
//                         queue); refused at once with ACT_OPEN_RPL 22 when the addresses
//                         and ports are in use, 3 when no tid is free;
//   PASS_ACCEPT_RPL       the driver takes a SYN a server got: the SYN-ACK goes out;
//   FLOWC_WR              the connection's flow parameters (its ingress queue);
//   OFLD_TX_DATA_WR       bytes to send (FW4_ACK once the peer acknowledged them);
//   RX_DATA_ACK           credits: the receive window opens again;
//   CLOSE_CON_REQ         a FIN after what is queued;
//   ABORT_REQ / ABORT_RPL a reset (ABORT_RPL_RSS answers), or the driver's answer to
//                         the peer's reset;
//   SET_TCB_FIELD         word 3 redirects the connection's queue; SET_TCB_RPL answers.
// A request for a tid the engine does not carry is a device fault: the driver names
// only tids the engine gave it.
#include <algorithm>
#include <cstring>

#include "adapter/sim_adapter_state.h"
#include "g7/machine.h"
#include "g7_tcp_offload_formats.h"

namespace g7 {

namespace {

constexpr uint8_t kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr ULONG kSynRtoUs = 1'000'000;

ULONG QueueIdOf(ULONG id) { return id >= kIngressAbsoluteBase ? id - kIngressAbsoluteBase : id; }

ULONG ChipIndex(ChipGeneration chip) { return chip == ChipGeneration::G7 ? 0 : chip == ChipGeneration::G8 ? 1 : 2; }

// The tag an L2T entry puts on a connection's frames: its priority and VLAN, none for
// the no-VLAN value.
USHORT L2tTagControl(const SimL2tEntry& e)
{
    if (e.vlan == G7NIC_L2T_VLAN_MASK) return 0;
    return static_cast<USHORT>((e.priority & 0x7) << 13 | (e.vlan & G7NIC_L2T_VLAN_MASK));
}

}  // namespace

bool SimAdapter::State::TcpWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length,
                                       std::vector<PendingInterrupt>& out)
{
    (void)eq;
    const UCHAR opcode = wr[G7NIC_WR_OPCODE];
    if (opcode == G7NIC_WR_OP_FLOWC || opcode == G7NIC_WR_OP_OFLD_TX_DATA) {
        const ULONG tid = G7GetBe32(wr + 4) >> 8;
        auto it = tcp.connections.find(tid);
        if (it == tcp.connections.end()) {
            Fault(FormatText("offload: work request %#x for tid %u, which carries no connection", opcode, tid));
            return true;
        }
        TcpConnection& c = it->second;
        if (opcode == G7NIC_WR_OP_FLOWC) {
            const ULONG params = std::min<ULONG>(G7GetBe32(wr) & 0xFF, (length - G7NIC_FLOWC_PARAMS) / 8);
            for (ULONG i = 0; i < params; i++) {
                const uint8_t* p = wr + G7NIC_FLOWC_PARAMS + i * 8;
                const ULONG value = G7GetBe32(p + 4);
                if (p[0] == G7NIC_FLOWC_IQ) c.iq = QueueIdOf(value);
            }
            return true;
        }
        const ULONG immediate = G7GetBe32(wr) & G7NIC_TX_DATA_LENGTH_MASK;
        const ULONG plen = G7GetBe32(wr + G7NIC_TX_DATA_PLEN);
        if (immediate != plen || G7NIC_WR_HEADER_SIZE + plen > length) {
            Fault(FormatText("offload: OFLD_TX_DATA_WR for tid %u of %u bytes says %u and %u", tid, length, immediate,
                             plen));
            return true;
        }
        if (c.state != TcpStateKind::Established || c.fin_wanted) return true;  // closing or gone: dropped
        c.sendq.insert(c.sendq.end(), wr + G7NIC_WR_HEADER_SIZE, wr + G7NIC_WR_HEADER_SIZE + plen);
        TcpAckMark m;
        m.end = c.snd_una + static_cast<ULONG>(c.sendq.size());
        m.credits = length / 16;
        c.marks.push_back(m);
        TcpOutput(c);
        return true;
    }
    if (opcode == G7NIC_WR_OP_OFLD_CONNECTION) {
        TcpFirmwareConnection(wr, length, out);
        return true;
    }
    if (opcode != G7NIC_WR_OP_TP || length < G7NIC_TP_WR_CPL + 8) return false;
    const uint8_t* cpl = wr + G7NIC_TP_WR_CPL;
    const UCHAR op = cpl[0];
    switch (op) {
    case G7NIC_CPL_ACT_OPEN_REQ:
    case G7NIC_CPL_ACT_OPEN_REQ6: {
        const bool ipv6 = op == G7NIC_CPL_ACT_OPEN_REQ6;
        const ULONG chip = ChipIndex(config.chip);
        const ULONG size = ipv6 ? G7NIC_ACT_OPEN_REQ6_SIZE[chip] : G7NIC_ACT_OPEN_REQ_SIZE[chip];
        if (length < size) {
            Fault(FormatText("offload: ACT_OPEN_REQ of %u bytes (%u expected)", length, size));
            return true;
        }
        const ULONG word = G7GetBe32(wr + G7NIC_ACT_OPEN_ATID_WORD);
        TcpConnection c;
        c.active = true;
        c.atid = word & G7NIC_ACT_OPEN_ATID_MASK;
        c.iq = QueueIdOf(word >> G7NIC_ACT_OPEN_QUEUE_SHIFT & G7NIC_ACT_OPEN_QUEUE_MASK);
        c.key.ipv6 = ipv6;
        c.key.local_port = G7GetBe16(wr + G7NIC_ACT_OPEN_LOCAL_PORT);
        c.key.peer_port = G7GetBe16(wr + G7NIC_ACT_OPEN_PEER_PORT);
        std::memcpy(c.key.local.data(), wr + G7NIC_ACT_OPEN_LOCAL_IP, ipv6 ? 16 : 4);
        std::memcpy(c.key.peer.data(), wr + (ipv6 ? G7NIC_ACT_OPEN6_PEER_IP : G7NIC_ACT_OPEN_PEER_IP), ipv6 ? 16 : 4);
        c.opt0 = G7GetBe64(wr + (ipv6 ? G7NIC_ACT_OPEN6_OPT0 : G7NIC_ACT_OPEN_OPT0));
        // G7 carries neither the ISS nor opt_word2: its own ISS, no options, its queue.
        ULONG driver_iss = 0;
        if (chip != 0) {
            driver_iss = G7GetBe32(wr + (ipv6 ? G7NIC_ACT_OPEN6_ISS : G7NIC_ACT_OPEN_ISS));
            c.opt2 = G7GetBe32(wr + (ipv6 ? G7NIC_ACT_OPEN6_OPT2 : G7NIC_ACT_OPEN_OPT2));
            c.iq = QueueIdOf(c.opt2 & G7NIC_OPT2_QUEUE_MASK);
        }
        TcpActiveOpen(c, driver_iss, out);
        return true;
    }
    case G7NIC_CPL_PASS_ACCEPT_RPL:
    case G7NIC_CPL_SET_TCB_FIELD:
    case G7NIC_CPL_CLOSE_CON_REQ:
    case G7NIC_CPL_ABORT_REQ:
    case G7NIC_CPL_ABORT_RPL:
    case G7NIC_CPL_RX_DATA_ACK: break;
    default: return false;
    }
    return TcpConnectionRequest(wr, length, out);
}

void SimAdapter::State::TcpActiveOpen(TcpConnection& c, ULONG driver_iss, std::vector<PendingInterrupt>& out)
{
    {
        if (tcp.by_key.count(c.key) != 0) {
            TcpOpenFailed(c, G7NIC_OPEN_STATUS_IN_USE, out);
            return;
        }
        const std::optional<ULONG> tid = TcpAllocateTid();
        if (!tid) {
            TcpOpenFailed(c, G7NIC_OPEN_STATUS_NO_RESOURCES, out);
            return;
        }
        c.tid = *tid;
        c.port = static_cast<ULONG>(c.opt0 >> G7NIC_OPT0_TX_CHAN_SHIFT & G7NIC_OPT0_TX_CHAN_MASK) % kSimPorts;
        c.local_mac = {config.mac_address[0], config.mac_address[1], config.mac_address[2],
                       config.mac_address[3], config.mac_address[4],
                       static_cast<uint8_t>(config.mac_address[5] + c.port)};
        // A function's open names one of its VIs' source-MAC entries: the connection
        // leaves with the function's MAC and VLAN, by the port its frames take.
        const ULONG smt = static_cast<ULONG>(c.opt0 >> G7NIC_OPT0_MAC_INDEX_SHIFT & 0xFF);
        if (const SimVfPort* function = FunctionOfSourceMacIndex(smt)) {
            std::copy(function->mac, function->mac + 6, c.local_mac.begin());
            c.vlan = function->vlan;
            c.port = 0;
        }
        const ULONG l2t = static_cast<ULONG>(c.opt0 >> G7NIC_OPT0_L2T_SHIFT & G7NIC_OPT0_L2T_MASK);
        auto entry = rdma.l2t.find(l2t);
        if (entry == rdma.l2t.end()) {
            Fault(FormatText("offload: ACT_OPEN_REQ of atid %u names L2T entry %u, which was never written", c.atid,
                             l2t));
        } else {
            c.peer_mac = entry->second.mac;
            if (FunctionOfSourceMacIndex(smt) == nullptr) c.vlan = L2tTagControl(entry->second);
        }
        c.iss = (c.opt2 & G7NIC_OPT2_DRIVER_ISS) ? driver_iss : (tcp.isn_seed += 0x3B9AC9FF);
        c.snd_una = c.snd_nxt = c.iss;
        c.state = TcpStateKind::SynSent;
        c.rcv_buffer = static_cast<ULONG>((c.opt0 >> G7NIC_OPT0_RCV_BUF_SHIFT) & G7NIC_OPT0_RCV_BUF_MASK) * 1024;
        if (c.rcv_buffer == 0) c.rcv_buffer = 65535;
        c.rcv_credit = c.rcv_buffer;
        c.rcv_shift = (c.opt2 & G7NIC_OPT2_WSCALE)
                          ? static_cast<uint8_t>((c.opt0 >> G7NIC_OPT0_WSCALE_SHIFT) & G7NIC_OPT0_WSCALE_MASK)
                          : 0;
        TcpConnection& stored = tcp.connections[c.tid];
        stored = std::move(c);
        tcp.by_key[stored.key] = stored.tid;
        TcpSendSegment(stored, stored.iss, kSyn, nullptr, 0);
        stored.snd_nxt = stored.snd_max = stored.iss + 1;
        TcpArm(stored, kSynRtoUs);
    }
}

// The firmware's offload-connection request of filter mode. Active: an open as
// ACT_OPEN_REQ asks (the firmware chooses the ISS), answered by ACT_ESTABLISH, or by
// FW6_MSG type 3 naming the atid when it fails. Passive: the firmware takes the SYN the
// server filter steered to the driver (its sequence number, window and window scale in
// the request) and answers FW6_MSG type 3 with the request's cookie and a tid, which
// then waits for PASS_ACCEPT_RPL as a SYN to a server does.
void SimAdapter::State::TcpFirmwareConnection(const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out)
{
    if (length != G7NIC_OFLD_CONNECTION_SIZE) {
        Fault(FormatText("offload: OFLD_CONNECTION_WR of %u bytes", length));
        return;
    }
    const ULONG id = G7GetBe32(wr + G7NIC_OFLD_CONN_ID);
    TcpConnection c;
    c.firmware = true;
    c.key.local_port = G7GetBe16(wr + G7NIC_OFLD_CONN_LOCAL_PORT);
    c.key.peer_port = G7GetBe16(wr + G7NIC_OFLD_CONN_PEER_PORT);
    std::memcpy(c.key.peer.data(), wr + G7NIC_OFLD_CONN_PEER_IP, 4);
    std::memcpy(c.key.local.data(), wr + G7NIC_OFLD_CONN_LOCAL_IP, 4);
    if ((id & G7NIC_OFLD_CONN_KIND_MASK) == G7NIC_OFLD_CONN_ACTIVE) {
        if (tcp.hold_firmware_opens || firmware_silent.load(std::memory_order_relaxed)) return;
        c.active = true;
        c.atid = id & G7NIC_ACT_OPEN_ATID_MASK;
        c.opt0 = G7GetBe64(wr + G7NIC_OFLD_CONN_OPT0);
        c.opt2 = G7GetBe32(wr + G7NIC_OFLD_CONN_OPT2) & ~G7NIC_OPT2_DRIVER_ISS;
        c.iq = QueueIdOf(c.opt2 & G7NIC_OPT2_QUEUE_MASK);
        TcpActiveOpen(c, 0, out);
        return;
    }
    uint8_t fw[G7NIC_FW6_OFLD_CONN_SIZE] = {};
    fw[0] = G7NIC_CPL_FW6_MSG;
    fw[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_OFLD_CONN_REPLY;
    std::memcpy(fw + G7NIC_FW6_OFLD_CONN_COOKIE, wr + G7NIC_OFLD_CONN_COOKIE, 8);
    fw[G7NIC_FW6_OFLD_CONN_STATE] = G7NIC_OFLD_CONN_STATE_PASSIVE;
    c.iq = QueueIdOf(G7GetBe32(wr + G7NIC_OFLD_CONN_OPT2) & G7NIC_OPT2_QUEUE_MASK);
    const std::optional<ULONG> tid = tcp.by_key.count(c.key) ? std::nullopt : TcpAllocateTid();
    if (!tid) {
        fw[G7NIC_FW6_OFLD_CONN_STATUS] = tcp.by_key.count(c.key) ? G7NIC_OPEN_STATUS_IN_USE
                                                                  : G7NIC_OPEN_STATUS_NO_RESOURCES;
        TcpPostCpl(c, fw, sizeof(fw), out);
        return;
    }
    c.tid = *tid;
    c.state = TcpStateKind::AcceptWait;
    c.stid = id & 0xFFFFFF;
    c.irs = G7GetBe32(wr + G7NIC_OFLD_CONN_SYN_SEQ) - 1;
    c.rcv_nxt = c.irs + 1;
    c.snd_wnd = G7GetBe16(wr + G7NIC_OFLD_CONN_SYN_WINDOW);
    c.peer_wscale = static_cast<uint8_t>(std::min<ULONG>((id >> G7NIC_OFLD_CONN_PASSIVE_WSCALE_SHIFT) & 0xF, 14));
    // The request cannot tell a SYN without the option from one with a shift of 0: only a
    // shift proves the option was there (answering one not offered breaks the peer).
    c.peer_ws = c.peer_wscale != 0;
    c.local_mac = {config.mac_address[0], config.mac_address[1], config.mac_address[2],
                   config.mac_address[3], config.mac_address[4], config.mac_address[5]};
    G7PutBe32(fw + G7NIC_FW6_OFLD_CONN_TID, c.tid);
    TcpConnection& stored = tcp.connections[c.tid];
    stored = std::move(c);
    tcp.by_key[stored.key] = stored.tid;
    TcpPostCpl(stored, fw, sizeof(fw), out);
}

bool SimAdapter::State::TcpConnectionRequest(const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out)
{
    const uint8_t* cpl = wr + G7NIC_TP_WR_CPL;
    const UCHAR op = cpl[0];
    const ULONG tid = G7CplTid(cpl);
    auto it = tcp.connections.find(tid);
    if (it == tcp.connections.end()) {
        // A close or an abort may cross the connection's end: nothing left to do.
        if (op != G7NIC_CPL_SET_TCB_FIELD && op != G7NIC_CPL_RX_DATA_ACK)
            Fault(FormatText("offload: CPL %#x for tid %u, which carries no connection", op, tid));
        return true;
    }
    TcpConnection& c = it->second;
    switch (op) {
    case G7NIC_CPL_PASS_ACCEPT_RPL: {
        if (length < G7NIC_PASS_ACCEPT_RPL_SIZE || c.state != TcpStateKind::AcceptWait) {
            Fault(FormatText("offload: PASS_ACCEPT_RPL of %u bytes for tid %u, which waits for none", length, tid));
            return true;
        }
        c.opt2 = G7GetBe32(wr + G7NIC_PASS_ACCEPT_RPL_OPT2);
        c.opt0 = G7GetBe64(wr + G7NIC_PASS_ACCEPT_RPL_OPT0);
        c.iq = QueueIdOf(c.opt2 & G7NIC_OPT2_QUEUE_MASK);
        c.iss = (c.opt2 & G7NIC_OPT2_DRIVER_ISS) ? G7GetBe32(wr + G7NIC_PASS_ACCEPT_RPL_ISS)
                                                 : (tcp.isn_seed += 0x3B9AC9FF);
        const ULONG l2t = static_cast<ULONG>(c.opt0 >> G7NIC_OPT0_L2T_SHIFT & G7NIC_OPT0_L2T_MASK);
        auto entry = rdma.l2t.find(l2t);
        if (entry != rdma.l2t.end()) {
            c.peer_mac = entry->second.mac;
            c.vlan = L2tTagControl(entry->second);
        }
        TcpSettle(c);
        c.state = TcpStateKind::SynReceived;
        c.snd_una = c.iss;
        c.snd_nxt = c.snd_max = c.iss + 1;
        TcpSendSegment(c, c.iss, kSyn | kAck, nullptr, 0);
        TcpArm(c, kSynRtoUs);
        return true;
    }
    case G7NIC_CPL_SET_TCB_FIELD: {
        const USHORT queue = G7GetBe16(wr + G7NIC_SET_TCB_FIELD_QUEUE);
        const ULONG word = G7GetBe16(wr + 22) & 0x1F;
        const ULONG64 mask = G7GetBe64(wr + 24);
        const ULONG64 value = G7GetBe64(wr + 32);
        // Word 3's low bits name the queue the connection's messages go to.
        if (word == 3 && (mask & 0x3FF) == 0x3FF) c.iq = QueueIdOf(static_cast<ULONG>(value & 0x3FF));
        if (queue & G7NIC_SET_TCB_FIELD_NO_REPLY) return true;
        TcpConnection reply = c;
        reply.iq = QueueIdOf(queue & 0x3FF);
        TcpPostTidCpl(reply, G7NIC_CPL_SET_TCB_RPL, 0, out);
        return true;
    }
    case G7NIC_CPL_CLOSE_CON_REQ:
        if (c.state == TcpStateKind::Established && !c.fin_wanted) {
            c.fin_wanted = true;
            TcpOutput(c);
        }
        return true;
    case G7NIC_CPL_ABORT_REQ:
        if (length > G7NIC_ABORT_CMD && wr[G7NIC_ABORT_CMD] == G7NIC_ABORT_CMD_NO_RST) return true;
        if (!c.aborted && c.state != TcpStateKind::AcceptWait && c.state != TcpStateKind::SynSent)
            TcpSendSegment(c, c.snd_nxt, kRst | kAck, nullptr, 0);
        c.aborted = true;
        c.state = TcpStateKind::Closed;
        c.rto_due = 0;
        c.sendq.clear();
        c.marks.clear();
        TcpPostTidCpl(c, G7NIC_CPL_ABORT_RPL_RSS, 0, out);
        return true;
    case G7NIC_CPL_ABORT_RPL: return true;  // the driver took the peer's reset
    case G7NIC_CPL_RX_DATA_ACK: {
        if (length < G7NIC_RX_DATA_ACK_SIZE) return true;
        const ULONG credits = G7GetBe32(wr + G7NIC_RX_DATA_ACK_WORD) & G7NIC_RX_DATA_ACK_CREDITS_MASK;
        const ULONG before = c.last_window;
        c.rcv_credit = static_cast<ULONG>(std::min<ULONG64>(ULONG64{c.rcv_credit} + credits, c.rcv_buffer));
        TcpDeliverHeld(c, out);
        // A window that had closed below a segment opens with an update.
        if (c.state == TcpStateKind::Established && before < c.mss && TcpWindow(c) >= c.mss)
            TcpSendSegment(c, c.snd_nxt, kAck, nullptr, 0);
        return true;
    }
    default: return false;
    }
}

bool SimAdapter::State::TcpOwnsFrame(const uint8_t* frame, size_t length) const
{
    TcpSegmentView s;
    if (!ParseTcpFrame(frame, length, &s, false)) return false;
    const TcpKey key = TcpKeyOf(s);
    if (tcp.by_key.count(key) != 0) return true;
    // A SYN to a server bound to the frame's own address; a wildcard server leaves the
    // function's own stack its SYNs.
    if ((s.flags & (kSyn | kAck | kRst)) != kSyn) return false;
    const size_t n = s.ipv6 ? 16 : 4;
    for (const auto& [stid, srv] : offload.servers)
        if (srv.ipv6 == s.ipv6 && srv.port == s.local_port && std::memcmp(srv.address.data(), s.local.data(), n) == 0)
            return true;
    return false;
}

void SimAdapter::State::TcpReleaseTid(ULONG tid)
{
    auto it = tcp.connections.find(tid);
    if (it == tcp.connections.end()) return;
    TcpConnection& c = it->second;
    // A connection the driver lets go while the peer is still there (a refused SYN, an
    // open it gave up on) ends with a reset.
    if (!c.aborted && c.state != TcpStateKind::Closed && c.state != TcpStateKind::SynSent)
        TcpSendSegment(c, c.state == TcpStateKind::AcceptWait ? 0 : c.snd_nxt, kRst | kAck, nullptr, 0);
    TcpForget(tid);
    // The RDMA engine's record of the tid goes with it (its QP, if still bound, finds no
    // connection from now on).
    auto conn = rdma.connections.find(tid);
    if (conn != rdma.connections.end() && !conn->second.link) rdma.connections.erase(conn);
}

}  // namespace g7
