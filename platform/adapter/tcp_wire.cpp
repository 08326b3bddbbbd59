// The offload engine's TCP on the wire: segments built as Ethernet/IPv4 or IPv6/TCP
// frames with their checksums and sent out of the connection's port, segments that
// arrive matched against the connections (and SYNs against the servers) before the NIC
// path sees them, the handshake, data and its acknowledgement, FIN and RST, and
// retransmission on machine time. The model keeps to what a connection between two
// such engines, or with an ordinary TCP, needs: segments out of order are dropped and
// acknowledged again (the sender retransmits), there is no congestion control, and a
// zero window is probed by the retransmission timer.
#include <algorithm>
#include <cstring>

#include "adapter/sim_adapter_state.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7_tcp_offload_formats.h"

namespace g7 {

namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
constexpr size_t kEth = 14;
constexpr USHORT kEtherIpv4 = 0x0800, kEtherIpv6 = 0x86DD, kEtherVlan = 0x8100;
constexpr ULONG kDataRtoUs = 200'000;
constexpr ULONG kMaxRtoUs = 60'000'000;
// With the first SYN timeout of 1 second and doubling at each expiry, five resends go out after 1,
// 3, 7, 15 and 31 seconds, and the open or the accept is given up at 63 seconds.
constexpr ULONG kSynRetries = 5;
constexpr ULONG kDataRetries = 12;
constexpr USHORT kDefaultMss = 536;

// Compares by signed distance so the order survives the wrap at 2^32: for a = 0xFFFFFFF0 and b =
// 0x10, a - b is 0xFFFFFFE0, which is -32, so a comes before b although it is the larger number.
// It holds only while the two lie less than 2^31 apart.
bool SeqLt(ULONG a, ULONG b) { return static_cast<LONG>(a - b) < 0; }
bool SeqLe(ULONG a, ULONG b) { return static_cast<LONG>(a - b) <= 0; }

// The TCP checksum over the pseudo-header of the IP header at `ip`, summed by the
// wire library's eight-bytes-at-a-time routine: every TCP frame that arrives is
// checked here before the engine knows whether it is one of its connections'.
USHORT TcpChecksum(const uint8_t* ip, bool ipv6, const uint8_t* tcp, size_t length)
{
    // The addresses sit at bytes 8 and 24 of an IPv6 header and at 12 and 16 of an IPv4 one; 6 is
    // TCP's protocol number. With the checksum field zeroed the result is the value to store, and
    // over a received segment with its field in place an intact one gives 0.
    const uint32_t pseudo = ipv6 ? PseudoHeaderSum(true, ip + 8, ip + 24, 6, length)
                                 : PseudoHeaderSum(false, ip + 12, ip + 16, 6, length);
    return InternetChecksum(tcp, length, pseudo);
}

}  // namespace

void CheckTcpSegmentSums(const uint8_t* frame, TcpSegmentView* s)
{
    const uint8_t* ip = frame + s->l3;
    // The length comes from the parsed headers, not from the frame, so Ethernet padding behind a
    // short segment stays out of the sum.
    const size_t tcp_length = s->tcp_header + s->payload_length;
    // IPv6 has no header checksum, so its part counts as good. A bad IPv4 header also fails
    // checksum_ok, because the addresses in the pseudo-header could not be relied on.
    s->ip_checksum_ok = s->ipv6 || InternetChecksum(ip, s->ip_header) == 0;
    s->checksum_ok = s->ip_checksum_ok && TcpChecksum(ip, s->ipv6, ip + s->ip_header, tcp_length) == 0;
}

bool ParseTcpFrame(const uint8_t* frame, size_t length, TcpSegmentView* out, bool check_sums)
{
    *out = TcpSegmentView{};
    if (length < kEth) return false;
    size_t l3 = kEth;
    USHORT type = G7GetBe16(frame + 12);
    // One tag moves the IP header from byte 14 to byte 18. A second tag leaves another VLAN type
    // here, which is neither IPv4 nor IPv6, and the frame is refused below.
    if (type == kEtherVlan) {
        if (length < kEth + 4) return false;
        type = G7GetBe16(frame + 16);
        l3 += 4;
    }
    const uint8_t* ip = frame + l3;
    size_t ip_total;
    size_t ip_header;
    if (type == kEtherIpv4) {
        if (length < l3 + 20 || ip[0] >> 4 != 4) return false;
        ip_header = size_t{ip[0] & 0xFu} * 4;
        ip_total = G7GetBe16(ip + 2);
        // The IP length may be shorter than the frame but not longer: a 60-byte frame with a
        // 40-byte datagram passes (14 + 40 = 54) and its 6 padding bytes are never taken for
        // payload. Later pointer arithmetic relies on these bounds.
        if (ip_header < 20 || ip_total < ip_header || l3 + ip_total > length || ip[9] != 6) return false;
        // The mask takes the more-fragments bit and the 13 offset bits but leaves out
        // don't-fragment (0x4000), which TcpSendSegment sets on its own frames.
        if (G7GetBe16(ip + 6) & 0x3FFF) return false;  // a fragment: not the engine's
        out->ipv6 = false;
        // The view is seen from this end: the frame's source is the peer and its destination is
        // local. The ports below are swapped in the same way, so the key matches one built from
        // the driver's open request.
        std::memcpy(out->peer.data(), ip + 12, 4);
        std::memcpy(out->local.data(), ip + 16, 4);
    } else if (type == kEtherIpv6) {
        if (length < l3 + 40 || ip[0] >> 4 != 6 || ip[6] != 6) return false;
        ip_header = 40;
        ip_total = 40 + size_t{G7GetBe16(ip + 4)};
        if (l3 + ip_total > length) return false;
        out->ipv6 = true;
        std::memcpy(out->peer.data(), ip + 8, 16);
        std::memcpy(out->local.data(), ip + 24, 16);
    } else {
        return false;
    }
    const uint8_t* tcp = ip + ip_header;
    const size_t tcp_length = ip_total - ip_header;
    if (tcp_length < 20) return false;
    // The upper four bits count 32-bit words: 0x80 means 8 words, a header of 32 bytes with 12
    // bytes of options.
    const size_t tcp_header = static_cast<size_t>(tcp[12] >> 4) * 4;
    if (tcp_header < 20 || tcp_header > tcp_length) return false;
    out->l3 = l3;
    out->ip_header = ip_header;
    out->tcp_header = tcp_header;
    out->peer_port = G7GetBe16(tcp);
    out->local_port = G7GetBe16(tcp + 2);
    out->seq = G7GetBe32(tcp + 4);
    out->ack = G7GetBe32(tcp + 8);
    out->flags = tcp[13];
    out->window = G7GetBe16(tcp + 14);
    out->payload = tcp + tcp_header;
    out->payload_length = tcp_length - tcp_header;
    if (check_sums) CheckTcpSegmentSums(frame, out);
    // The options; a malformed list ends them.
    const uint8_t* o = tcp + 20;
    size_t left = tcp_header - 20;
    while (left > 0) {
        const uint8_t kind = o[0];
        if (kind == 0) break;
        if (kind == 1) {
            o++;
            left--;
            continue;
        }
        // A length below 2 would never advance the loop, and one beyond what is left would read
        // into the payload. Options read before the bad one are kept, and the segment is still
        // accepted.
        if (left < 2 || o[1] < 2 || o[1] > left) break;
        const uint8_t len = o[1];
        if (kind == 2 && len == 4) {
            out->mss = G7GetBe16(o + 2);
        } else if (kind == 3 && len == 3) {
            out->has_wscale = true;
            // TCP allows a window shift of at most 14; a larger offer is taken as 14, which also
            // keeps a 16-bit window shifted by it inside 32 bits.
            out->wscale = std::min<uint8_t>(o[2], 14);
        } else if (kind == 4 && len == 2) {
            out->sack_permitted = true;
        } else if (kind == 8 && len == 10) {
            out->has_ts = true;
            out->tsval = G7GetBe32(o + 2);
            out->tsecr = G7GetBe32(o + 6);
        }
        o += len;
        left -= len;
    }
    return true;
}

// --- Sending.

ULONG SimAdapter::State::TcpWindow(const TcpConnection& c) const
{
    // In RDMA mode the payload is not held for the driver's credits, so the whole buffer is always
    // offered. While streaming, bytes waiting in held already use up credit: 65536 of credit with
    // 1000 held leaves 64536.
    if (c.rdma_mode) return c.rcv_buffer;
    const ULONG held = static_cast<ULONG>(c.held.size());
    return c.rcv_credit > held ? c.rcv_credit - held : 0;
}

// Builds and emits one frame without moving snd_nxt, snd_max or the timer; callers do that after
// the call. It does update ack_sent and last_window, so a caller answering on behalf of no
// connection, or with altered fields, passes a copy. The frame is built in the shared tcp.frame,
// so the payload must not point into it.
void SimAdapter::State::TcpSendSegment(TcpConnection& c, ULONG seq, uint8_t flags, const uint8_t* payload,
                                       size_t payload_length)
{
    const bool syn = (flags & kSyn) != 0;
    // Each option group below is padded to a multiple of 4 bytes, since the header length field
    // counts words. The fullest SYN takes 4 for the MSS, 4 for the window scale and 12 for SACK
    // with timestamps, 20 in all.
    uint8_t options[40];
    size_t olen = 0;
    auto nops = [&](size_t n) {
        for (size_t i = 0; i < n; i++) options[olen++] = 1;
    };
    if (syn) {
        // Offered on the SYN as the driver's options allow, answered on the SYN-ACK as the
        // peer offered them.
        const bool ws = c.active ? (c.opt2 & G7NIC_OPT2_WSCALE) != 0 : c.wscale_ok;
        const bool sack = c.active ? (c.opt2 & G7NIC_OPT2_SACK) != 0 : c.sack_ok;
        const bool ts = c.active ? (c.opt2 & G7NIC_OPT2_TIMESTAMPS) != 0 : c.ts_ok;
        options[olen++] = 2;
        options[olen++] = 4;
        G7PutBe16(options + olen, TcpOwnMss(c));
        olen += 2;
        if (ws) {
            nops(1);
            options[olen++] = 3;
            options[olen++] = 3;
            // On an active open this is the shift asked for in opt0; on a SYN-ACK it is what
            // TcpSettle left, so TcpSettle has to run before the SYN-ACK is sent.
            options[olen++] = c.rcv_shift;
        }
        if (sack && !ts) {
            nops(2);
            options[olen++] = 4;
            options[olen++] = 2;
        }
        if (ts) {
            // SACK-permitted takes the two bytes that would otherwise be padding before the
            // ten-byte timestamp option, so the group is 12 bytes either way.
            if (sack) {
                options[olen++] = 4;
                options[olen++] = 2;
            } else {
                nops(2);
            }
            options[olen++] = 8;
            options[olen++] = 10;
            G7PutBe32(options + olen, static_cast<ULONG>(machine->Now() / 10000));
            // An opening SYN has no peer timestamp to echo yet; a SYN-ACK echoes the one
            // TcpNegotiate took from the SYN.
            G7PutBe32(options + olen + 4, c.active ? 0 : c.ts_recent);
            olen += 8;
        }
    } else if (c.ts_ok) {
        nops(2);
        options[olen++] = 8;
        options[olen++] = 10;
        G7PutBe32(options + olen, static_cast<ULONG>(machine->Now() / 10000));
        G7PutBe32(options + olen + 4, c.ts_recent);
        olen += 8;
    }
    const size_t ip_header = c.key.ipv6 ? 40 : 20;
    const size_t tcp_header = 20 + olen;
    const size_t total = kEth + ip_header + tcp_header + payload_length;
    std::vector<uint8_t>& f = tcp.frame;
    f.assign(total, 0);
    std::memcpy(f.data(), c.peer_mac.data(), 6);
    std::memcpy(f.data() + 6, c.local_mac.data(), 6);
    G7PutBe16(f.data() + 12, c.key.ipv6 ? kEtherIpv6 : kEtherIpv4);
    uint8_t* ip = f.data() + kEth;
    const size_t ip_payload = tcp_header + payload_length;
    if (c.key.ipv6) {
        G7PutBe32(ip, 0x60000000);
        G7PutBe16(ip + 4, static_cast<USHORT>(ip_payload));
        ip[6] = 6;
        ip[7] = 64;
        std::memcpy(ip + 8, c.key.local.data(), 16);
        std::memcpy(ip + 24, c.key.peer.data(), 16);
    } else {
        ip[0] = 0x45;
        G7PutBe16(ip + 2, static_cast<USHORT>(20 + ip_payload));
        G7PutBe16(ip + 4, tcp.ipv4_id++);
        G7PutBe16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        std::memcpy(ip + 12, c.key.local.data(), 4);
        std::memcpy(ip + 16, c.key.peer.data(), 4);
        G7PutBe16(ip + 10, InternetChecksum(ip, 20));
    }
    uint8_t* t = ip + ip_header;
    G7PutBe16(t, c.key.local_port);
    G7PutBe16(t + 2, c.key.peer_port);
    G7PutBe32(t + 4, seq);
    const bool with_ack = (flags & kAck) != 0;
    // TcpSegment moves rcv_nxt past new data before TcpReceiveFpdus has looked at it. While an
    // FPDU is being handed over, or after one was refused, the acknowledgement therefore stays at
    // rdma_ack_limit, so the peer is not told that bytes arrived which the RDMA engine has not
    // taken.
    if (with_ack) c.ack_sent = c.rdma_refused || c.in_fpdu ? c.rdma_ack_limit : c.rcv_nxt;
    G7PutBe32(t + 8, with_ack ? c.ack_sent : 0);
    t[12] = static_cast<uint8_t>(tcp_header / 4 << 4);
    t[13] = flags;
    // A window in a SYN or SYN-ACK is never scaled, so a 262144-byte window goes out there as
    // 65535. Later, with a shift of 3, it goes out as 32768. The shift rounds down, so the peer is
    // never offered more than there is.
    const ULONG window = TcpWindow(c) >> (syn ? 0 : c.rcv_shift);
    G7PutBe16(t + 14, static_cast<USHORT>(std::min<ULONG>(window, 0xFFFF)));
    std::memcpy(t + 20, options, olen);
    if (payload_length) std::memcpy(t + tcp_header, payload, payload_length);
    // Comes after the header, options and payload are in place. The field itself is still zero
    // from the assign above, as the sum requires.
    G7PutBe16(t + 16, TcpChecksum(ip, c.key.ipv6, t, ip_payload));
    tcp.counters.segments_sent++;
    if (flags & kRst) tcp.counters.resets_sent++;
    // Kept in bytes, before scaling. RX_DATA_ACK compares it with the MSS to decide whether the
    // peer must be told that the window has opened.
    c.last_window = TcpWindow(c);
    // The tag goes in last: it lies outside both checksums, and inserting it shifts the headers
    // and may reallocate the buffer, so ip and t must not be used from here on.
    if (c.vlan != 0) {
        // A function's connection leaves tagged as the function's own frames do.
        f.insert(f.begin() + 12, 4, 0);
        G7PutBe16(f.data() + 12, kEtherVlan);
        G7PutBe16(f.data() + 14, c.vlan);
    }
    EmitFrame(c.port, f.data(), f.size());
}

// The table entry is an IP MTU, so the fixed headers come off: 1500 gives 1460 for IPv4 and 1440
// for IPv6. An entry too small to leave more than 64 bytes gives 64, which keeps the subtraction
// from wrapping.
USHORT SimAdapter::State::TcpOwnMss(const TcpConnection& c) const
{
    const ULONG index = static_cast<ULONG>(c.opt0 >> G7NIC_OPT0_MTU_INDEX_SHIFT) & 0xF;
    const ULONG mtu = config.mtu_table[index];
    const ULONG headers = c.key.ipv6 ? 60 : 40;
    return static_cast<USHORT>(mtu > headers + 64 ? mtu - headers : 64);
}

void SimAdapter::State::TcpArm(TcpConnection& c, ULONG microseconds)
{
    c.rto_us = std::min(microseconds, kMaxRtoUs);
    c.rto_due = machine->Now() + Microseconds(c.rto_us);
    // One kernel timer serves all connections. If it already fires no later than this deadline it
    // is left alone, because TcpTimerExpired scans every connection and arms the timer again for
    // the earliest deadline left.
    if (tcp.timer_due != 0 && tcp.timer_due <= c.rto_due) return;
    if (!tcp.timer_initialized) {
        KeInitializeTimer(&tcp.timer);
        KeInitializeDpc(
            &tcp.dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto& state = *static_cast<SimAdapter::State*>(context);
                // Interrupts are gathered while the lock is held and delivered after it is
                // released. An adapter already marked dying leaves before it touches a connection
                // or arms the timer again.
                InterruptBatch batch;
                {
                    AdapterLock lk(state.mu);
                    if (state.dying) return;
                    state.TcpTimerExpired(batch.list());
                }
                state.Deliver(batch.list());
            },
            this);
        tcp.timer_initialized = true;
    }
    tcp.timer_due = c.rto_due;
    LARGE_INTEGER relative;
    // A negative due time is relative, in units of 100 ns. The floor of 1 matters when the
    // deadline has already passed: zero or a positive value would be read as an absolute time.
    relative.QuadPart = -std::max<int64_t>(c.rto_due - machine->Now(), 1);
    KeSetTimer(&tcp.timer, relative, &tcp.dpc);
}

void SimAdapter::State::CancelTcpTimer()
{
    if (!tcp.timer_initialized) return;
    KeCancelTimer(&tcp.timer);
    // When the DPC was no longer in the queue it may be running on another processor, so the flush
    // waits for it. The callback takes the adapter lock, so a caller that waits here while holding
    // that lock would never return.
    if (!KeRemoveQueueDpc(&tcp.dpc) && KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
}

// Sends as much of sendq as the peer's window takes, starting at snd_nxt, then the FIN if one is
// due. It is called whenever data, window or state may have changed and does nothing when there is
// nothing to send. `probe` is set only by the retransmission timer.
void SimAdapter::State::TcpOutput(TcpConnection& c, bool probe)
{
    if (c.state != TcpStateKind::Established) return;
    for (;;) {
        // sendq[0] is the byte at snd_una, so this difference is the index of the next byte to
        // send. Once the FIN is out it is one more than the queue's size, which is why the test
        // below is >= and not ==.
        const ULONG offset = c.snd_nxt - c.snd_una;
        if (offset >= c.sendq.size()) break;
        const ULONG limit = c.snd_una + c.snd_wnd;
        // The peer may shrink its window below what was already sent; snd_nxt then lies past the
        // limit and a plain subtraction would wrap to a huge room.
        ULONG room = SeqLt(c.snd_nxt, limit) ? limit - c.snd_nxt : 0;
        if (room == 0 && probe) room = 1;  // the window probe
        probe = false;
        // With an MSS of 1460, 4000 bytes queued and a window of 3000, the loop sends 1460, 1460
        // and 80 bytes. The remaining 1000 wait for an acknowledgement or a wider window.
        const size_t n = std::min<size_t>({size_t{c.mss}, c.sendq.size() - offset, size_t{room}});
        if (n == 0) break;
        TcpSendSegment(c, c.snd_nxt, kAck | kPsh, c.sendq.data() + offset, n);
        c.snd_nxt += static_cast<ULONG>(n);
    }
    // The FIN goes only when every queued byte has been sent, and takes one sequence number of its
    // own. CLOSE_CON_REQ may therefore arrive while data still waits for the window.
    if (c.fin_wanted && !c.fin_sent && c.snd_nxt - c.snd_una == c.sendq.size()) {
        TcpSendSegment(c, c.snd_nxt, kFin | kAck, nullptr, 0);
        c.snd_nxt++;
        c.fin_sent = true;
    }
    if (SeqLt(c.snd_max, c.snd_nxt)) c.snd_max = c.snd_nxt;
    // The timer also runs when nothing is in flight but bytes wait behind a closed window; without
    // it a lost window update would stall the connection for good.
    if (c.rto_due == 0 && (c.snd_nxt != c.snd_una || c.sendq.size() > c.snd_nxt - c.snd_una))
        TcpArm(c, kDataRtoUs);
}

// --- Timers.

void SimAdapter::State::TcpTimerExpired(std::vector<PendingInterrupt>& out)
{
    const int64_t now = machine->Now();
    // The timer has fired, so no deadline is pending. Leaving the old value would make TcpArm
    // believe an earlier expiry is still to come and skip setting the timer.
    tcp.timer_due = 0;
    int64_t next = 0;
    // Nothing in this loop erases a connection: those that fail are only marked Closed and stay in
    // the map until the driver releases the tid. Erasing here would break the iteration.
    for (auto& [tid, c] : tcp.connections) {
        if (c.rto_due == 0) continue;
        if (c.rto_due > now) {
            if (next == 0 || c.rto_due < next) next = c.rto_due;
            continue;
        }
        c.rto_due = 0;
        c.retries++;
        tcp.counters.retransmits++;
        switch (c.state) {
        case TcpStateKind::SynSent:
            if (c.retries > kSynRetries) {
                // No answer: the open fails and the tid waits for the driver's release.
                c.state = TcpStateKind::Closed;
                TcpOpenFailed(c, G7NIC_OPEN_STATUS_NO_ANSWER, out);
                break;
            }
            TcpSendSegment(c, c.iss, kSyn, nullptr, 0);
            TcpArm(c, c.rto_us * 2);
            break;
        case TcpStateKind::SynReceived:
            if (c.retries > kSynRetries) {
                TcpAbortedByEngine(c, G7NIC_OPEN_STATUS_NO_ANSWER, out);
                break;
            }
            TcpSendSegment(c, c.iss, kSyn | kAck, nullptr, 0);
            TcpArm(c, c.rto_us * 2);
            break;
        case TcpStateKind::Established:
            // TcpAcknowledged clears the count whenever snd_una moves, so it measures expiries
            // without progress: twelve resend, the thirteenth resets the connection.
            if (c.retries > kDataRetries) {
                TcpAbortedByEngine(c, G7NIC_OPEN_STATUS_NO_ANSWER, out);
                break;
            }
            // Go back to the oldest byte not acknowledged; the FIN goes again after it.
            c.snd_nxt = c.snd_una;
            // Moving snd_nxt back also takes back the FIN, and TcpOutput sends it again only if
            // fin_sent is clear. snd_max keeps the old high mark, so acknowledgements of the first
            // transmission are still accepted.
            if (!c.fin_acked) c.fin_sent = false;
            TcpOutput(c, true);
            if (c.rto_due != 0) TcpArm(c, c.rto_us * 2);
            break;
        default: break;
        }
        if (c.rto_due != 0 && (next == 0 || c.rto_due < next)) next = c.rto_due;
    }
    if (next != 0) {
        tcp.timer_due = 0;
        LARGE_INTEGER relative;
        relative.QuadPart = -std::max<int64_t>(next - machine->Now(), 1);
        tcp.timer_due = next;
        // Setting a timer that is already set replaces its due time, so whatever TcpArm set during
        // the loop gives way to the earliest deadline of all connections.
        KeSetTimer(&tcp.timer, relative, &tcp.dpc);
    }
}

// --- Events the driver hears of.

void SimAdapter::State::TcpPostCpl(const TcpConnection& c, const uint8_t* cpl, size_t length,
                                   std::vector<PendingInterrupt>& out)
{
    // Only the queue and the tid are read from the connection, so SET_TCB_FIELD can pass a copy
    // with another queue to have its reply go there. A message the queue refuses is reported as a
    // fault and not tried again.
    if (!PostRdmaMessageLocked(c.iq, cpl, length, out))
        Fault(FormatText("tid %u: CPL %#x lost: ingress queue %u does not take it", c.tid, cpl[0], c.iq));
}

void SimAdapter::State::TcpPostTidCpl(const TcpConnection& c, UCHAR opcode, UCHAR status,
                                      std::vector<PendingInterrupt>& out)
{
    uint8_t cpl[G7NIC_TID_CPL_SIZE] = {};
    G7PutBe32(cpl, G7CplWord(opcode, c.tid));
    cpl[G7NIC_TID_CPL_STATUS] = status;
    TcpPostCpl(c, cpl, sizeof(cpl), out);
}

void SimAdapter::State::TcpOpenFailed(TcpConnection& c, UCHAR status, std::vector<PendingInterrupt>& out)
{
    tcp.counters.open_failures++;
    if (c.firmware) {
        // The firmware's open answers with its own message, naming the atid.
        uint8_t fw[G7NIC_FW6_OFLD_CONN_SIZE] = {};
        fw[0] = G7NIC_CPL_FW6_MSG;
        fw[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_OFLD_CONN_REPLY;
        G7PutBe32(fw + G7NIC_FW6_OFLD_CONN_TID, c.atid);
        fw[G7NIC_FW6_OFLD_CONN_STATE] = G7NIC_OFLD_CONN_STATE_ACTIVE;
        fw[G7NIC_FW6_OFLD_CONN_STATUS] = status;
        TcpPostCpl(c, fw, sizeof(fw), out);
        return;
    }
    uint8_t cpl[G7NIC_ACT_OPEN_RPL_SIZE] = {};
    // A refusal before a tid was allocated carries tid 0; the driver finds its request by the atid
    // in the next word. That word holds the atid above the status: atid 5 with status 3 gives
    // 0x503.
    G7PutBe32(cpl, G7CplWord(G7NIC_CPL_ACT_OPEN_RPL, c.tid));
    G7PutBe32(cpl + G7NIC_ACT_OPEN_RPL_WORD, (c.atid & G7NIC_ACT_OPEN_ATID_MASK) << 8 | status);
    TcpPostCpl(c, cpl, sizeof(cpl), out);
}

void SimAdapter::State::TcpAbortedByEngine(TcpConnection& c, UCHAR status, std::vector<PendingInterrupt>& out)
{
    // The engine gives up: the peer hears a reset, the driver an abort it answers.
    TcpSendSegment(c, c.snd_nxt, kRst | kAck, nullptr, 0);
    c.state = TcpStateKind::Closed;
    // Marks that the reset has already gone out, so neither a later ABORT_REQ nor TcpReleaseTid
    // sends another. The entry itself stays until the driver releases the tid.
    c.aborted = true;
    c.rto_due = 0;
    c.sendq.clear();
    c.marks.clear();
    TcpPostTidCpl(c, G7NIC_CPL_ABORT_REQ_RSS, status, out);
}

void SimAdapter::State::TcpEstablished(TcpConnection& c, std::vector<PendingInterrupt>& out)
{
    c.state = TcpStateKind::Established;
    c.retries = 0;
    // Stops the handshake's timer, so that the first TcpOutput with something to send starts a
    // fresh one with the data timeout.
    c.rto_due = 0;
    uint8_t cpl[G7NIC_ESTABLISH_SIZE] = {};
    G7PutBe32(cpl, G7CplWord(c.active ? G7NIC_CPL_ACT_ESTABLISH : G7NIC_CPL_PASS_ESTABLISH, c.tid));
    // The driver knows an active open only by its atid until this message pairs it with the tid; a
    // passive one already had its tid in PASS_ACCEPT_REQ.
    if (c.active) G7PutBe32(cpl + G7NIC_ESTABLISH_ATID, c.atid & G7NIC_ACT_OPEN_ATID_MASK);
    const ULONG mtu_index = static_cast<ULONG>(c.opt0 >> G7NIC_OPT0_MTU_INDEX_SHIFT) & 0xF;
    G7PutBe16(cpl + G7NIC_ESTABLISH_TCP_OPT,
              static_cast<USHORT>(mtu_index << 12 | (c.ts_ok ? G7NIC_TCP_OPT_TIMESTAMPS : 0)));
    G7PutBe32(cpl + G7NIC_ESTABLISH_SND_ISN, c.iss);
    G7PutBe32(cpl + G7NIC_ESTABLISH_RCV_ISN, c.irs);
    TcpPostCpl(c, cpl, sizeof(cpl), out);
}

// Takes the options the peer's SYN or SYN-ACK carried; what both ends offered is used.
void SimAdapter::State::TcpNegotiate(TcpConnection& c, const TcpSegmentView& s)
{
    // Only records what the peer offered. The decision is left to TcpSettle, because for a SYN to
    // a server the driver's own options arrive later, with PASS_ACCEPT_RPL.
    c.peer_mss = s.mss;
    c.peer_ws = s.has_wscale;
    c.peer_wscale = s.wscale;
    c.peer_sack = s.sack_permitted;
    c.peer_ts = s.has_ts;
    if (s.has_ts) c.ts_recent = s.tsval;
}

void SimAdapter::State::TcpSettle(TcpConnection& c)
{
    // Needs opt0 and opt2 as well as the peer's options to be in place. An option is used only if
    // both sides have it, and when window scaling fails both shifts drop to 0, including the one
    // an active SYN had offered.
    c.wscale_ok = c.peer_ws && (c.opt2 & G7NIC_OPT2_WSCALE) != 0;
    c.rcv_shift = c.wscale_ok ? static_cast<uint8_t>((c.opt0 >> G7NIC_OPT0_WSCALE_SHIFT) & G7NIC_OPT0_WSCALE_MASK) : 0;
    c.snd_shift = c.wscale_ok ? c.peer_wscale : 0;
    c.sack_ok = c.peer_sack && (c.opt2 & G7NIC_OPT2_SACK) != 0;
    c.ts_ok = c.peer_ts && (c.opt2 & G7NIC_OPT2_TIMESTAMPS) != 0;
    USHORT mss = TcpOwnMss(c);
    // Without the SYN's MSS option 536 holds; the firmware's request carries none, the
    // firmware having taken the SYN.
    if (c.peer_mss || !c.firmware) mss = std::min<USHORT>(mss, c.peer_mss ? c.peer_mss : kDefaultMss);
    // Every later segment carries the timestamp option with two padding bytes, 12 bytes in all: an
    // MSS of 1460 leaves 1448 for payload.
    if (c.ts_ok) mss = static_cast<USHORT>(mss - 12);
    c.mss = mss;
    // opt0 counts the buffer in units of 1024 bytes: 64 gives 65536. Zero falls back to 65535, the
    // largest window that needs no scaling.
    c.rcv_buffer = static_cast<ULONG>((c.opt0 >> G7NIC_OPT0_RCV_BUF_SHIFT) & G7NIC_OPT0_RCV_BUF_MASK) * 1024;
    if (c.rcv_buffer == 0) c.rcv_buffer = 65535;
    c.rcv_credit = c.rcv_buffer;
}

// --- Receiving.

void SimAdapter::State::TcpDeliverHeld(TcpConnection& c, std::vector<PendingInterrupt>& out)
{
    // RX_DATA in slices that fit one message buffer, as far as the driver's credits go.
    constexpr size_t kSlice = 496;
    size_t at = 0;
    while (at < c.held.size() && c.rcv_credit > 0) {
        // With 1000 bytes held and 600 of credit, the driver gets slices of 496 and 104 bytes, and
        // 396 stay held until RX_DATA_ACK brings more credit.
        const size_t n = std::min<size_t>({kSlice, c.held.size() - at, size_t{c.rcv_credit}});
        std::vector<uint8_t>& m = tcp.scratch;
        m.assign(G7NIC_RX_DATA_SIZE + n, 0);
        G7PutBe32(m.data(), G7CplWord(G7NIC_CPL_RX_DATA, c.tid));
        G7PutBe16(m.data() + G7NIC_RX_DATA_LENGTH, static_cast<USHORT>(n));
        G7PutBe32(m.data() + G7NIC_RX_DATA_SEQ, c.rcv_nxt - static_cast<ULONG>(c.held.size() - at));
        std::memcpy(m.data() + G7NIC_RX_DATA_SIZE, c.held.data() + at, n);
        if (!PostRdmaMessageLocked(c.iq, m.data(), m.size(), out, true)) break;  // tried again on the next credit
        // Credit and held bytes fall by the same amount, so delivery leaves the advertised window
        // as it was. With 5000 of credit and 1000 held it is 4000 before and after; only returned
        // credits widen it.
        c.rcv_credit -= static_cast<ULONG>(n);
        at += n;
    }
    c.held.erase(c.held.begin(), c.held.begin() + static_cast<long>(at));
    // The peer's FIN is reported only after the last held byte has gone to the driver, and once
    // only, since this is reached again with every later segment or credit.
    if (c.peer_fin && c.held.empty() && !c.peer_close_posted) {
        c.peer_close_posted = true;
        TcpPostTidCpl(c, G7NIC_CPL_PEER_CLOSE, 0, out);
    }
}

void SimAdapter::State::TcpAcknowledged(TcpConnection& c, ULONG ack, std::vector<PendingInterrupt>& out)
{
    // Up to the highest byte sent: after a retransmission went back, a late ACK may
    // cover more than was sent since.
    if (!SeqLt(c.snd_una, ack) || SeqLt(c.snd_max, ack)) return;
    const ULONG acked = ack - c.snd_una;
    const size_t data = std::min<size_t>(acked, c.sendq.size());
    // The FIN counts as one byte beyond the data: with 100 bytes queued and the FIN sent, an
    // acknowledgement 101 past snd_una removes the 100 bytes and covers the FIN.
    const bool fin_covered = c.fin_wanted && acked == data + 1;
    c.sendq.erase(c.sendq.begin(), c.sendq.begin() + static_cast<long>(data));
    c.snd_una = ack;
    // After the timer moved snd_nxt back, an ACK of the first transmission can lie ahead of it.
    // Left behind snd_una, the unsigned offset in TcpOutput would wrap. For the same reason a FIN
    // covered by such an ACK is marked as sent again, so it does not go out a second time.
    if (SeqLt(c.snd_nxt, ack)) c.snd_nxt = ack;
    if (fin_covered) c.fin_sent = true;
    c.retries = 0;
    c.rto_due = 0;
    // Marks stand in stream order, so the scan stops at the first one not fully covered. One ACK
    // may complete several, and a work request acknowledged only in part waits for the rest.
    while (!c.marks.empty() && SeqLe(c.marks.front().end, ack)) {
        const TcpAckMark m = c.marks.front();
        c.marks.pop_front();
        if (m.rdma) {
            TcpRdmaAcknowledged(c, out);
        } else {
            uint8_t cpl[G7NIC_FW4_ACK_SIZE] = {};
            G7PutBe32(cpl, G7CplWord(G7NIC_CPL_FW4_ACK, c.tid));
            cpl[G7NIC_FW4_ACK_CREDITS] = static_cast<uint8_t>(std::min<ULONG>(m.credits, 255));
            G7PutBe32(cpl + G7NIC_FW4_ACK_SEQ, m.end);
            TcpPostCpl(c, cpl, sizeof(cpl), out);
        }
    }
    if (c.fin_sent && !c.fin_acked && ack == c.snd_nxt && c.sendq.empty()) {
        c.fin_acked = true;
        TcpPostTidCpl(c, G7NIC_CPL_CLOSE_CON_RPL, 0, out);
        // This is the case where the peer's FIN came first. When ours is acknowledged first,
        // TcpSegment closes the connection on the arrival of the peer's.
        if (c.peer_fin) c.state = TcpStateKind::Closed;
    }
    // Restarts the timeout for what is still in flight. Bytes queued but not yet sent are covered
    // by the TcpOutput call that ends TcpSegment.
    if (c.snd_nxt != c.snd_una) TcpArm(c, kDataRtoUs);
}

TcpKey TcpKeyOf(const TcpSegmentView& s)
{
    TcpKey key;
    key.ipv6 = s.ipv6;
    key.local = s.local;
    key.peer = s.peer;
    key.local_port = s.local_port;
    key.peer_port = s.peer_port;
    // TcpKey's ordering compares all 16 bytes, so anything left behind an IPv4 address would make
    // the lookup in by_key miss.
    if (!s.ipv6) {
        std::memset(key.local.data() + 4, 0, 12);
        std::memset(key.peer.data() + 4, 0, 12);
    }
    return key;
}

// True means the engine has consumed the frame, even when it only dropped it for a bad checksum;
// false hands it to the NIC path. A dropped segment gets no answer and is left to the sender's
// retransmission.
bool SimAdapter::State::TcpTakeFrame(ULONG port, const uint8_t* frame, size_t length,
                                     std::vector<PendingInterrupt>& out)
{
    // The sums are checked once the segment is known to be the engine's: the NIC path
    // checks those of the rest itself.
    TcpSegmentView s;
    if (!ParseTcpFrame(frame, length, &s, false)) return false;
    const TcpKey key = TcpKeyOf(s);
    auto found = tcp.by_key.find(key);
    if (found == tcp.by_key.end()) {
        // A SYN to one of the servers opens a connection; anything else is the NIC's.
        if ((s.flags & (kSyn | kAck | kRst)) != kSyn) return false;
        const SimServer* server = nullptr;
        for (const auto& [stid, srv] : offload.servers) {
            if (srv.ipv6 != s.ipv6 || srv.port != s.local_port) continue;
            const size_t n = s.ipv6 ? 16 : 4;
            // An all-zero address makes the server a wildcard that accepts any local address. The
            // first match ends the search, so a wildcard met earlier wins over a server bound to
            // the exact address.
            const bool any = std::all_of(srv.address.begin(), srv.address.begin() + static_cast<long>(n),
                                         [](uint8_t b) { return b == 0; });
            if (any || std::memcmp(srv.address.data(), s.local.data(), n) == 0) {
                server = &srv;
                break;
            }
        }
        if (server == nullptr) return false;
        tcp.counters.segments_received++;
        CheckTcpSegmentSums(frame, &s);
        if (!s.checksum_ok) {
            tcp.counters.checksum_errors++;
            return true;
        }
        TcpPassiveSyn(port, frame, s, key, *server, out);
        return true;
    }
    tcp.counters.segments_received++;
    CheckTcpSegmentSums(frame, &s);
    if (!s.checksum_ok) {
        tcp.counters.checksum_errors++;
        return true;
    }
    // by_key and connections are filled and emptied together, so the tid found here has an entry.
    // Were they to drift apart, operator[] would quietly create an empty connection.
    TcpConnection& c = tcp.connections[found->second];
    TcpSegment(c, s, out);
    return true;
}

void SimAdapter::State::TcpPassiveSyn(ULONG port, const uint8_t* frame, const TcpSegmentView& s, const TcpKey& key,
                                      const SimServer& server, std::vector<PendingInterrupt>& out)
{
    const std::optional<ULONG> tid = TcpAllocateTid();
    // Built before it is known whether a tid was free, so that a refusal can be sent through
    // TcpSendSegment without entering a connection in the maps. The MAC addresses are the frame's
    // own, swapped.
    TcpConnection probe;
    probe.key = key;
    probe.port = port;
    std::memcpy(probe.peer_mac.data(), frame + 6, 6);
    std::memcpy(probe.local_mac.data(), frame, 6);
    probe.rcv_nxt = s.seq + 1;
    if (!tid) {
        // No tid for it: refused as a closed port refuses.
        probe.snd_nxt = 0;
        TcpSendSegment(probe, 0, kRst | kAck, nullptr, 0);
        return;
    }
    TcpConnection& c = tcp.connections[*tid];
    c = std::move(probe);
    c.tid = *tid;
    c.active = false;
    c.state = TcpStateKind::AcceptWait;
    c.stid = server.stid;
    c.iq = server.reply_queue;
    c.irs = s.seq;
    c.rcv_nxt = s.seq + 1;
    c.snd_wnd = s.window;
    TcpNegotiate(c, s);
    tcp.by_key[key] = c.tid;
    const size_t headers = s.l3 + s.ip_header + s.tcp_header;
    std::vector<uint8_t>& m = tcp.scratch;
    m.assign(G7NIC_PASS_ACCEPT_REQ_SIZE + headers, 0);
    G7PutBe32(m.data(), G7CplWord(G7NIC_CPL_PASS_ACCEPT_REQ, c.tid));
    G7PutBe32(m.data() + G7NIC_PASS_ACCEPT_HDR_LENGTHS,
              G7PassAcceptHeaderLengths(config.chip == ChipGeneration::G9, static_cast<ULONG>(s.l3),
                                        static_cast<ULONG>(s.ip_header)));
    const uint8_t* ip = frame + s.l3;
    const ULONG tos = s.ipv6 ? (G7GetBe32(ip) >> 20) & 0xFF : ip[1];
    // The upper byte carries the type of service, the lower 24 bits the server's id. In IPv6 the
    // traffic class straddles the first two bytes: a first word of 0x6B800000 shifted right by 20
    // is 0x6B8, and its low byte 0xB8 is the class.
    G7PutBe32(m.data() + G7NIC_PASS_ACCEPT_STID, tos << 24 | (server.stid & 0xFFFFFF));
    G7PutBe16(m.data() + G7NIC_PASS_ACCEPT_MSS, s.mss);
    m[G7NIC_PASS_ACCEPT_WSCALE] = s.has_wscale ? s.wscale : 0;
    m[G7NIC_PASS_ACCEPT_SYN_FLAGS] = static_cast<uint8_t>((s.has_ts ? G7NIC_PASS_ACCEPT_SYN_TS : 0) |
                                                          (s.sack_permitted ? G7NIC_PASS_ACCEPT_SYN_SACK : 0));
    std::memcpy(m.data() + G7NIC_PASS_ACCEPT_REQ_SIZE, frame, headers);
    if (!PostRdmaMessageLocked(c.iq, m.data(), m.size(), out)) {
        Fault(FormatText("tid %u: PASS_ACCEPT_REQ lost: ingress queue %u does not take it", c.tid, c.iq));
        // The driver never learned of this tid and so would never release it; both entries are
        // taken out again. A SYN the peer repeats then starts afresh.
        tcp.by_key.erase(key);
        tcp.connections.erase(c.tid);
    }
}

void SimAdapter::State::TcpSegment(TcpConnection& c, const TcpSegmentView& s, std::vector<PendingInterrupt>& out)
{
    if (s.has_ts && c.ts_ok) c.ts_recent = s.tsval;
    if (s.flags & kRst) {
        tcp.counters.resets_received++;
        // A reset counts when it falls at the next byte expected (or, before the
        // handshake completes, acknowledges our SYN).
        const bool valid = c.state == TcpStateKind::SynSent ? (s.flags & kAck) && s.ack == c.iss + 1
                                                            : SeqLe(c.rcv_nxt, s.seq) &&
                                                                  SeqLt(s.seq, c.rcv_nxt + std::max<ULONG>(TcpWindow(c), 1));
        // The test accepts a reset anywhere in the receive window: with rcv_nxt 1000 and a window
        // of 500, sequence numbers 1000 to 1499 count. A closed window is treated as one byte
        // wide, so a reset exactly at rcv_nxt still gets through.
        if (!valid || c.state == TcpStateKind::Closed) return;
        c.rto_due = 0;
        c.sendq.clear();
        c.marks.clear();
        // An open that never completed is answered as a failed open, not as an abort, since the
        // driver has no established connection to abort.
        if (c.state == TcpStateKind::SynSent) {
            c.state = TcpStateKind::Closed;
            TcpOpenFailed(c, G7NIC_OPEN_STATUS_RESET, out);
            return;
        }
        c.state = TcpStateKind::Closed;
        c.aborted = true;
        TcpPostTidCpl(c, G7NIC_CPL_ABORT_REQ_RSS, 0, out);
        return;
    }
    switch (c.state) {
    case TcpStateKind::SynSent:
        if ((s.flags & (kSyn | kAck)) != (kSyn | kAck)) return;
        if (s.ack != c.iss + 1) {
            // A copy, so that answering a stray SYN-ACK changes nothing in the connection, which
            // goes on waiting for the right one. The reset takes its sequence number from the
            // segment's acknowledgement, which is what the other end will accept.
            TcpConnection reply = c;
            reply.rcv_nxt = s.seq + static_cast<ULONG>(s.payload_length) + 1;
            TcpSendSegment(reply, s.ack, kRst, nullptr, 0);
            return;
        }
        c.irs = s.seq;
        c.rcv_nxt = s.seq + 1;
        c.snd_una = c.iss + 1;
        c.snd_nxt = c.snd_max = c.iss + 1;
        TcpNegotiate(c, s);
        TcpSettle(c);
        c.snd_wnd = s.window;  // a SYN's window is not scaled
        // TcpSettle must come first, because this ACK already uses the negotiated timestamps and
        // window shift.
        TcpSendSegment(c, c.snd_nxt, kAck, nullptr, 0);
        TcpEstablished(c, out);
        return;
    case TcpStateKind::AcceptWait:
        return;  // a repeated SYN: the driver has not answered yet
    case TcpStateKind::SynReceived:
        if ((s.flags & kSyn) && !(s.flags & kAck)) {
            TcpSendSegment(c, c.iss, kSyn | kAck, nullptr, 0);
            return;
        }
        if (!(s.flags & kAck) || s.ack != c.iss + 1) return;
        c.snd_una = c.iss + 1;
        c.snd_nxt = c.snd_max = c.iss + 1;
        c.snd_wnd = ULONG{s.window} << c.snd_shift;
        TcpEstablished(c, out);
        // Goes on to the common path because the final ACK may carry data or a FIN. PASS_ESTABLISH
        // has been posted by then, so the driver hears of the connection before its first bytes.
        break;
    case TcpStateKind::Established: break;
    case TcpStateKind::Closed:
        // After an abort nothing more is taken; after FINs both ways a late segment is
        // acknowledged as TIME-WAIT does.
        if (!c.aborted && (s.payload_length || (s.flags & kFin))) TcpSendSegment(c, c.snd_nxt, kAck, nullptr, 0);
        return;
    }
    if (s.flags & kSyn) {
        TcpSendSegment(c, c.snd_nxt, kAck, nullptr, 0);  // a repeated SYN-ACK: our ACK went missing
        return;
    }
    if (s.flags & kAck) {
        // Taken from every ACK, even one that acknowledges nothing new, so a pure window update
        // gets TcpOutput going again at the end. With a shift of 7, a field of 1000 means 128000
        // bytes.
        c.snd_wnd = ULONG{s.window} << c.snd_shift;
        TcpAcknowledged(c, s.ack, out);
    }
    // The data at the next byte expected (a segment that overlaps what came is cut to
    // its new part); anything else is acknowledged again and dropped.
    const uint8_t* data = s.payload;
    size_t n = s.payload_length;
    ULONG seq = s.seq;
    bool fin = (s.flags & kFin) != 0;
    bool need_ack = false;
    if (n || fin) {
        if (SeqLt(seq, c.rcv_nxt)) {
            const ULONG skip = c.rcv_nxt - seq;
            // The FIN counts as one more byte. With rcv_nxt at 1100, a segment of 300 bytes from
            // 1000 loses its first 100 and keeps 200. A segment of 100 bytes from 1000 with a FIN
            // loses all its data but keeps the FIN, which is new.
            if (skip >= n + (fin ? 1 : 0)) {
                n = 0;
                fin = false;
            } else if (skip <= n) {
                data += skip;
                n -= skip;
                seq = c.rcv_nxt;
            } else {
                n = 0;
                seq = c.rcv_nxt;
            }
            need_ack = true;
        }
        if (seq != c.rcv_nxt) {
            tcp.counters.out_of_order++;
            n = 0;
            fin = false;
            need_ack = true;
        }
    }
    if (c.peer_fin) {
        n = 0;
        fin = false;
    }
    if (n) {
        const ULONG window = TcpWindow(c);
        if (n > window) {
            // The FIN lies behind the bytes cut off here, so it must not be taken either; the peer
            // sends both again. With the window closed nothing is taken, but the ACK below still
            // goes out and tells a probing peer the current window.
            n = window;  // beyond the window: dropped
            fin = false;
        }
        if (n) {
            c.rcv_nxt += static_cast<ULONG>(n);
            if (c.rdma_mode) {
                TcpReceiveFpdus(c, data, n, out);
            } else {
                c.held.insert(c.held.end(), data, data + n);
            }
        }
        need_ack = true;
    }
    if (fin) {
        // The FIN takes a sequence number, so the acknowledgement must go one past the last data
        // byte or the peer would keep resending it.
        c.rcv_nxt++;
        c.peer_fin = true;
        need_ack = true;
    }
    if (!c.rdma_mode || fin) TcpDeliverHeld(c, out);
    // Once in RDMA mode, bytes still held do not keep PEER_CLOSE back; the flag stops a second one
    // when TcpDeliverHeld has just posted it.
    if (c.peer_fin && c.rdma_mode && !c.peer_close_posted) {
        c.peer_close_posted = true;
        TcpPostTidCpl(c, G7NIC_CPL_PEER_CLOSE, 0, out);
    }
    if (c.peer_fin && c.fin_acked) c.state = TcpStateKind::Closed;
    // Sent once, after data and FIN have been taken, so a single ACK covers both and carries the
    // window as delivery left it.
    if (need_ack) TcpSendSegment(c, c.snd_nxt, kAck, nullptr, 0);
    TcpOutput(c, false);
}

std::optional<ULONG> SimAdapter::State::TcpAllocateTid()
{
    // Tid 0 is never handed out, hence one less than the table's size. The search goes round from
    // the last tid given: with ntids of 4 the order is 1, 2, 3, 1, so a released tid is not reused
    // at once while others are free.
    const ULONG limit = tcp.connection_limit ? tcp.connection_limit : config.ntids - 1;
    if (tcp.connections.size() >= limit) return std::nullopt;
    for (ULONG i = 0; i < config.ntids; i++) {
        const ULONG tid = tcp.next_tid;
        tcp.next_tid = tcp.next_tid + 1 >= config.ntids ? 1 : tcp.next_tid + 1;
        // A tid the RDMA engine still holds for a connection it ran is not handed out.
        if (tcp.connections.count(tid) == 0 && rdma.connections.count(tid) == 0) return tid;
    }
    // Reached when the count was below the limit but the RDMA engine still holds all the tids that
    // are left. The caller treats it like a full table.
    return std::nullopt;
}

void SimAdapter::State::TcpForget(ULONG tid)
{
    auto it = tcp.connections.find(tid);
    if (it == tcp.connections.end()) return;
    auto k = tcp.by_key.find(it->second.key);
    // The key is dropped only if it still leads to this tid, so a mapping that belongs to another
    // connection survives. No segment is sent here; TcpReleaseTid sends its reset first.
    // References to the connection are invalid afterwards.
    if (k != tcp.by_key.end() && k->second == tid) tcp.by_key.erase(k);
    tcp.connections.erase(it);
}

// --- Harness.

SimTcpCounters SimAdapter::TcpCounters() const
{
    AdapterLock lk(state_->mu);
    return state_->tcp.counters;
}

void SimAdapter::SetOffloadConnectionLimit(ULONG connections)
{
    AdapterLock lk(state_->mu);
    // Connections above a lowered limit live on; new ones are refused until the count falls below
    // it. Zero brings back the limit given by the tid space.
    state_->tcp.connection_limit = connections;
}

void SimAdapter::HoldFirmwareOpens(bool hold)
{
    AdapterLock lk(state_->mu);
    // Requests that arrive while this is set are discarded, not queued, so clearing it later does
    // not answer them.
    state_->tcp.hold_firmware_opens = hold;
}

std::vector<SimTcpConnectionInfo> SimAdapter::TcpConnections() const
{
    AdapterLock lk(state_->mu);
    std::vector<SimTcpConnectionInfo> out;
    // Copies the fields under the lock, in order of tid, so the caller can read the snapshot while
    // connections change or go away.
    for (const auto& [tid, c] : state_->tcp.connections) {
        SimTcpConnectionInfo i;
        i.tid = tid;
        i.active = c.active;
        i.established = c.state == TcpStateKind::Established;
        i.closed = c.state == TcpStateKind::Closed;
        i.rdma_mode = c.rdma_mode;
        i.local_port = c.key.local_port;
        i.peer_port = c.key.peer_port;
        i.snd_una = c.snd_una;
        i.snd_nxt = c.snd_nxt;
        i.rcv_nxt = c.rcv_nxt;
        i.mss = c.mss;
        out.push_back(i);
    }
    return out;
}

}  // namespace g7
