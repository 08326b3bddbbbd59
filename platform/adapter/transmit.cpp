// The transmit engine: Ethernet egress work requests become frames on the ports.
// It reads the request as the hardware does (header, the large-send CPL of the plain,
// encapsulated or tunnel form, TX_PKT_XT, then immediate bytes or a ULPTX list),
// gathers the frame through the DMA adapter, applies the offloads the checksum
// control word asks for and segments large sends. A request it cannot honour is a
// device fault: nothing of it reaches the wire, and the queue moves on.
#include "adapter/sim_adapter_state.h"
#include "g7/frames.h"

namespace g7 {

namespace {

constexpr uint8_t kOpEthTxPkt = 0x08;
constexpr uint8_t kOpEthTxPkts = 0x09;  // coalesced, raw queues
constexpr uint8_t kUlpTxPkt = 0x04;
constexpr uint8_t kUlpImmediate = 0x81;
constexpr ULONG kMaxCoalescedFrames = 7;
constexpr size_t kCoalescedFrameBytes = 64;
constexpr uint8_t kOpEthTxPktVf = 0x11;
constexpr uint8_t kOpEthTxPktLsoEncap = 0x1C;
constexpr uint8_t kCplTunnelLso = 0xEC;
constexpr uint8_t kCplLso = 0xED;
constexpr uint8_t kCplTxPktXt = 0xEE;
constexpr uint8_t kUlptxSgl = 0x82;

constexpr size_t kCplLsoSize = 16;
constexpr size_t kCplTunnelLsoSize = 32;
constexpr size_t kCplTxPktXtSize = 16;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr size_t kIpv6Header = 40;
constexpr size_t kUdpHeader = 8;
constexpr size_t kTcpMinHeader = 20;



// Checksum control word.
constexpr ULONG64 kCsumL4Off = 1ull << 63;
constexpr ULONG64 kCsumIpOff = 1ull << 62;
constexpr ULONG64 kCsumVlanInsert = 1ull << 60;
constexpr ULONG kCsumTypeTcp4 = 8;
constexpr ULONG kCsumTypeUdp4 = 9;
constexpr ULONG kCsumTypeTcp6 = 10;
constexpr ULONG kCsumTypeUdp6 = 11;
constexpr ULONG kCsumTypeIpOnly = 12;

// The tunnel word's type nibble for a UDP (VXLAN) tunnel; anything else is GRE.
constexpr ULONG kTunnelUdp = 0xE;

bool IsIpv4(const uint8_t* ip) { return ip[0] >> 4 == 4; }

// Fills the IPv4 header checksum of the header at `ip`.
void FillIpv4Checksum(uint8_t* ip, size_t header)
{
    G7PutBe16(ip + 10, 0);
    G7PutBe16(ip + 10, InternetChecksum(ip, header));
}

// Fills the TCP or UDP checksum of the `l4_length` bytes at `l4` under the IP header
// at `ip`, whatever the field held.
void FillL4Checksum(const uint8_t* ip, uint8_t* l4, size_t l4_length, uint8_t protocol)
{
    const bool v4 = IsIpv4(ip);
    const size_t address = v4 ? 4 : 16;
    const uint8_t* src = v4 ? ip + 12 : ip + 8;
    const uint32_t sum = PseudoHeaderSum(!v4, src, src + address, protocol, l4_length);
    uint8_t* field = l4 + (protocol == kIpProtoTcp ? 16 : 6);
    G7PutBe16(field, 0);
    uint16_t checksum = InternetChecksum(l4, l4_length, sum);
    // A computed UDP checksum of 0 goes out as all ones: 0 means "none".
    if (protocol == kIpProtoUdp && checksum == 0) checksum = 0xffff;
    G7PutBe16(field, checksum);
}

// The end of the IP datagram at `l3` as its own length field says (Ethernet padding
// may follow); 0 when that does not fit the frame.
size_t DatagramEnd(const uint8_t* frame, size_t length, size_t l3)
{
    if (l3 + 20 > length) return 0;
    const uint8_t* ip = frame + l3;
    size_t end;
    if (IsIpv4(ip)) {
        end = l3 + G7GetBe16(ip + 2);
    } else if (ip[0] >> 4 == 6 && l3 + kIpv6Header <= length) {
        end = l3 + kIpv6Header + G7GetBe16(ip + 4);
    } else {
        return 0;
    }
    return end <= length ? end : 0;
}

// What a large send is cut along.
struct SegmentPlan {
    size_t l3 = 0;          // the TCP/IP headers segmented (the inner ones when tunnelled)
    size_t l4 = 0;
    size_t headers = 0;     // all header bytes each segment repeats
    ULONG mss = 0;
    bool tunnel = false;
    size_t outer_l3 = 0;
    size_t outer_l4 = 0;
    bool outer_udp = false;  // VXLAN; otherwise GRE, whose header holds no length
};

}  // namespace

void SimAdapter::State::TransmitWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length)
{
    TransmitScratch& tx = this->tx;
    const ULONG qid = eq.qid;
    auto fault = [&](const std::string& text) { Fault(FormatText("egress queue %u: transmit: %s", qid, text.c_str())); };

    if (length < 16) return fault("work request shorter than its header");
    const uint8_t opcode = wr[0];
    const ULONG immediate = wr[3];
    size_t pos;
    switch (opcode) {
    case kOpEthTxPkt: pos = 16; break;
    case kOpEthTxPkts: return TransmitCoalescedRequest(eq, wr, length);
    case kOpEthTxPktVf:
    case kOpEthTxPktLsoEncap: pos = 32; break;
    default: return fault(FormatText("opcode %#x is no Ethernet transmit request", opcode));
    }
    if (pos + kCplTxPktXtSize > length) return fault("work request ends inside its CPL");

    enum class Lso { None, Plain, Encapsulated, Tunnel } lso = Lso::None;
    SegmentPlan plan;
    size_t cpl_bytes = 0;
    size_t lso_length = 0;  // the frame (or payload, encapsulated form) length the CPL states
    const bool g9 = config.chip == ChipGeneration::G9;
    if (opcode == kOpEthTxPktLsoEncap) {
        lso = Lso::Encapsulated;
        plan.tunnel = true;
        plan.outer_l3 = wr[17];
        plan.l3 = G7GetBe16(wr + 20);
        plan.l4 = G7GetBe16(wr + 22);
        plan.mss = G7GetBe16(wr + 24);
        lso_length = G7GetBe32(wr + 28);
    } else if (wr[pos] == kCplLso) {
        const uint8_t* cpl = wr + pos;
        const ULONG w0 = G7GetBe32(cpl);
        lso = Lso::Plain;
        plan.l3 = kEthernetHeader + (w0 >> 16 & 0xf);
        plan.l4 = plan.l3 + (w0 >> 4 & 0xfff) * 4;
        plan.headers = plan.l4 + (w0 & 0xf) * 4;
        plan.mss = G7GetBe16(cpl + 6);
        lso_length = G7GetBe32(cpl + 12);
        pos += kCplLsoSize;
        cpl_bytes += kCplLsoSize;
    } else if (wr[pos] == kCplTunnelLso) {
        if (pos + kCplTunnelLsoSize + kCplTxPktXtSize > length) return fault("work request ends inside its CPL");
        const uint8_t* cpl = wr + pos;
        const ULONG outer = G7GetBe32(cpl);
        const ULONG tunnel = G7GetBe16(cpl + 6);
        const ULONG inner = G7GetBe32(cpl + 16);
        lso = Lso::Tunnel;
        plan.tunnel = true;
        plan.outer_l3 = kEthernetHeader;
        plan.outer_l4 = plan.outer_l3 + (outer >> 4 & 0xfff) * 4;
        plan.outer_udp = (tunnel >> 12) == kTunnelUdp;
        plan.l3 = (tunnel & 0xff) + kEthernetHeader;
        plan.l4 = plan.l3 + (inner >> 4 & 0xfff) * 4;
        plan.headers = plan.l4 + (inner & 0xf) * 4;
        plan.mss = G7GetBe16(cpl + 22);
        lso_length = G7GetBe32(cpl + 28);
        pos += kCplTunnelLsoSize;
        cpl_bytes += kCplTunnelLsoSize;
    }

    if (pos + kCplTxPktXtSize > length) return fault("work request ends inside its CPL");
    const uint8_t* xt = wr + pos;
    if (xt[0] != kCplTxPktXt) return fault(FormatText("CPL %#x where TX_PKT_XT belongs", xt[0]));
    const ULONG control = G7GetBe32(xt);
    const ULONG interface = control >> 16 & 0xf;
    if (interface >= 2 * kSimPorts) return fault(FormatText("interface %u names no port or loopback channel", interface));
    const bool timestamp = opcode != kOpEthTxPktLsoEncap && lso != Lso::Tunnel && (control & 0x00800000u) != 0;
    const size_t xt_length = G7GetBe16(xt + 6);
    const ULONG64 csum = G7GetBe64(xt + 8);
    pos += kCplTxPktXtSize;
    cpl_bytes += kCplTxPktXtSize;

    // Gather the frame: the encapsulated form's header bytes come as immediate data,
    // its payload by the list; the others are all immediate or all listed.
    tx.gathered.clear();
    bool use_list = false;
    size_t listed = 0;  // the bytes the list must describe
    if (lso == Lso::Encapsulated) {
        if (immediate < kCplTxPktXtSize) return fault("immediate length shorter than TX_PKT_XT");
        const size_t header_bytes = immediate - kCplTxPktXtSize;
        if (pos + header_bytes > length) return fault("immediate header bytes run past the work request");
        tx.gathered.assign(wr + pos, wr + pos + header_bytes);
        pos += (header_bytes + 15) / 16 * 16;
        plan.headers = header_bytes;
        use_list = lso_length != 0;
        listed = lso_length;
    } else if (immediate > cpl_bytes) {
        const size_t bytes = immediate - cpl_bytes;
        if (pos + bytes > length) return fault("immediate data runs past the work request");
        const size_t expected = lso == Lso::None ? xt_length : lso_length;
        if (bytes != expected) {
            return fault(FormatText("immediate data of %zu bytes for a frame of %zu", bytes, expected));
        }
        tx.gathered.assign(wr + pos, wr + pos + bytes);
    } else {
        use_list = true;
        listed = lso == Lso::None ? xt_length : lso_length;
    }
    if (use_list) {
        const uint8_t* sgl = wr + pos;
        const size_t room = length - pos;
        if (room < 16 || sgl[0] != kUlptxSgl) return fault("no ULPTX list where the frame's data belongs");
        const ULONG nsge = G7GetBe32(sgl) & 0xffff;
        const size_t list_bytes = nsge == 0 ? 16 : 16 + (nsge - 1) / 2 * 24 + ((nsge - 1) & 1) * 16;
        if (nsge == 0 || list_bytes > room) {
            return fault(FormatText("ULPTX list of %u entries does not fit the work request", nsge));
        }
        size_t total = 0;
        for (ULONG i = 0; i < nsge; i++) {
            ULONG entry_length;
            ULONG64 address;
            if (i == 0) {
                entry_length = G7GetBe32(sgl + 4);
                address = G7GetBe64(sgl + 8);
            } else {
                const uint8_t* pair = sgl + 16 + (i - 1) / 2 * 24;
                const bool second = ((i - 1) & 1) != 0;
                entry_length = G7GetBe32(pair + (second ? 4 : 0));
                address = G7GetBe64(pair + (second ? 16 : 8));
            }
            if (entry_length == 0 || address == 0) {
                return fault(FormatText("ULPTX entry %u has length %u at %#llx", i, entry_length,
                                        static_cast<unsigned long long>(address)));
            }
            total += entry_length;
            if (total > listed) break;
            const uint8_t* data = Dma(address, entry_length, "egress queue %u ULPTX entry %u", qid, i);
            if (!data) return;
            tx.gathered.insert(tx.gathered.end(), data, data + entry_length);
        }
        if (total != listed) {
            return fault(FormatText("ULPTX entries add up to %s%zu bytes for a frame of %zu",
                                    total > listed ? "more than " : "", total, listed));
        }
    }

    // The port's PTP clock is noted as the frame (the first segment of a large send)
    // leaves.
    if (timestamp) timestamp_requests++;
    const bool note_stamp = timestamp && interface < kSimPorts;

    // The offsets of the checksum control word count from the untagged frame: the tag
    // goes in last.
    std::optional<USHORT> tci;
    if (csum & kCsumVlanInsert) tci = static_cast<USHORT>(csum >> 44 & 0xffff);

    if (lso == Lso::None) {
        // The gathered bytes are the frame: the two buffers trade places.
        tx.frame.swap(tx.gathered);
        const ULONG type = csum >> 40 & 0xf;
        const size_t l2_code = g9 ? (csum >> 32 & 0xff) : (csum >> 34 & 0x3f);
        const size_t ip_header = g9 ? (csum >> 20 & 0xfff) : (csum >> 20 & 0x3fff);
        const bool ip_sum = !(csum & kCsumIpOff) && (type == kCsumTypeTcp4 || type == kCsumTypeUdp4 || type == kCsumTypeIpOnly);
        const bool l4_sum = !(csum & kCsumL4Off) && type >= kCsumTypeTcp4 && type <= kCsumTypeUdp6;
        if (ip_sum || l4_sum) {
            uint8_t* f = tx.frame.data();
            const size_t l3 = kEthernetHeader + l2_code;
            const size_t end = DatagramEnd(f, tx.frame.size(), l3);
            if (end == 0 || l3 + ip_header > end || ip_header == 0) {
                return fault(FormatText("checksum offload: no IP datagram at %zu (header %zu) in %zu bytes", l3,
                                        ip_header, tx.frame.size()));
            }
            if (ip_sum && IsIpv4(f + l3)) FillIpv4Checksum(f + l3, ip_header);
            if (l4_sum) {
                const uint8_t protocol = (type == kCsumTypeTcp4 || type == kCsumTypeTcp6) ? kIpProtoTcp : kIpProtoUdp;
                const size_t l4 = l3 + ip_header;
                const size_t minimum = protocol == kIpProtoTcp ? kTcpMinHeader : kUdpHeader;
                if (end - l4 < minimum) return fault("checksum offload: transport header truncated");
                FillL4Checksum(f + l3, f + l4, end - l4, protocol);
            }
        }
        if (tci) {
            if (tx.frame.size() < 12) return fault("VLAN insertion into a frame without its addresses");
            tx.frame.insert(tx.frame.begin() + 12, kVlanTag, 0);
            G7PutBe16(tx.frame.data() + 12, 0x8100);
            G7PutBe16(tx.frame.data() + 14, *tci);
        }
        if (note_stamp) NoteTransmitStamp(interface, tx.frame.data(), tx.frame.size());
        EmitFrame(interface, tx.frame);
        return;
    }

    // Large send. The encapsulated form names the inner offsets only: the rest comes
    // from the headers themselves, as the hardware parses them.
    const uint8_t* g = tx.gathered.data();
    const size_t total = tx.gathered.size();
    if (plan.tunnel && lso == Lso::Encapsulated) {
        const size_t ol3 = plan.outer_l3;
        if (ol3 + 20 > total || plan.l4 + kTcpMinHeader > total) return fault("encapsulated large send: headers truncated");
        plan.outer_l4 = ol3 + (IsIpv4(g + ol3) ? (g[ol3] & 0xf) * 4u : kIpv6Header);
        const uint8_t protocol = IsIpv4(g + ol3) ? g[ol3 + 9] : g[ol3 + 6];
        plan.outer_udp = protocol == kIpProtoUdp;
        if (plan.headers != plan.l4 + (g[plan.l4 + 12] >> 4) * 4u) {
            return fault(FormatText("encapsulated large send: %zu header bytes end elsewhere than the inner TCP header",
                                    plan.headers));
        }
    }
    if (plan.mss == 0) return fault("large send with an MSS of 0");
    if (plan.headers > total || plan.l4 + kTcpMinHeader > plan.headers || plan.l3 + 20 > plan.l4 ||
        (plan.tunnel && (plan.outer_l4 > plan.l3 || plan.outer_l3 + 20 > plan.outer_l4))) {
        return fault(FormatText("large send: headers of %zu bytes (IP at %zu, TCP at %zu) in a frame of %zu",
                                plan.headers, plan.l3, plan.l4, total));
    }
    const size_t payload = total - plan.headers;
    const size_t segments = payload == 0 ? 1 : (payload + plan.mss - 1) / plan.mss;
    const uint8_t* ip = g + plan.l3;
    const uint8_t* tcp = g + plan.l4;
    const uint16_t first_id = IsIpv4(ip) ? G7GetBe16(ip + 4) : 0;
    const ULONG first_seq = G7GetBe32(tcp + 4);
    const uint8_t flags = tcp[13];
    const uint8_t* outer_ip = g + plan.outer_l3;
    const uint16_t outer_first_id = plan.tunnel && IsIpv4(outer_ip) ? G7GetBe16(outer_ip + 4) : 0;
    for (size_t i = 0; i < segments; i++) {
        const size_t offset = i * plan.mss;
        const size_t bytes = std::min<size_t>(plan.mss, payload - offset);
        const size_t length_out = plan.headers + bytes;
        tx.frame.resize(length_out);
        uint8_t* f = tx.frame.data();
        std::memcpy(f, g, plan.headers);
        std::memcpy(f + plan.headers, g + plan.headers + offset, bytes);

        uint8_t* sip = f + plan.l3;
        uint8_t* stcp = f + plan.l4;
        if (IsIpv4(sip)) {
            G7PutBe16(sip + 2, static_cast<USHORT>(length_out - plan.l3));
            G7PutBe16(sip + 4, static_cast<USHORT>(first_id + i));
            FillIpv4Checksum(sip, plan.l4 - plan.l3);
        } else {
            G7PutBe16(sip + 4, static_cast<USHORT>(length_out - plan.l3 - kIpv6Header));
        }
        G7PutBe32(stcp + 4, static_cast<ULONG>(first_seq + offset));
        uint8_t segment_flags = flags;
        if (i + 1 < segments) segment_flags &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
        if (i > 0) segment_flags &= static_cast<uint8_t>(~kTcpCwr);
        stcp[13] = segment_flags;
        FillL4Checksum(sip, stcp, length_out - plan.l4, kIpProtoTcp);

        if (plan.tunnel) {
            uint8_t* oip = f + plan.outer_l3;
            if (IsIpv4(oip)) {
                G7PutBe16(oip + 2, static_cast<USHORT>(length_out - plan.outer_l3));
                G7PutBe16(oip + 4, static_cast<USHORT>(outer_first_id + i));
                FillIpv4Checksum(oip, plan.outer_l4 - plan.outer_l3);
            } else {
                G7PutBe16(oip + 4, static_cast<USHORT>(length_out - plan.outer_l3 - kIpv6Header));
            }
            if (plan.outer_udp) {
                uint8_t* udp = f + plan.outer_l4;
                G7PutBe16(udp + 4, static_cast<USHORT>(length_out - plan.outer_l4));
                G7PutBe16(udp + 6, 0);
            }
        }
        if (tci) {
            if (tx.frame.size() < 12) return fault("VLAN insertion into a frame without its addresses");
            tx.frame.insert(tx.frame.begin() + 12, kVlanTag, 0);
            G7PutBe16(tx.frame.data() + 12, 0x8100);
            G7PutBe16(tx.frame.data() + 14, *tci);
        }
        if (note_stamp && i == 0) NoteTransmitStamp(interface, tx.frame.data(), tx.frame.size());
        EmitFrame(interface, tx.frame);
    }
}

void SimAdapter::State::TransmitCoalescedRequest(const EgressContext& eq, const uint8_t* wr, ULONG length)
{
    auto fault = [&](const std::string& text) {
        Fault(FormatText("egress queue %u: coalesced transmit: %s", eq.qid, text.c_str()));
    };
    const ULONG frames = wr[14];
    const size_t total = G7GetBe16(wr + 12);
    if (frames == 0 || frames > kMaxCoalescedFrames) return fault(FormatText("%u frames", frames));
    if (16 + frames * kCoalescedFrameBytes > length) return fault("frames run past the work request");
    if ((G7GetBe32(wr) & 0xffffff) != frames * kCoalescedFrameBytes)
        return fault(FormatText("descriptor bytes %u for %u frames", G7GetBe32(wr) & 0xffffff, frames));
    size_t sum = 0;
    for (ULONG i = 0; i < frames; i++) {
        const uint8_t* f = wr + 16 + i * kCoalescedFrameBytes;
        if (f[0] != kUlpTxPkt || G7GetBe32(f + 4) != 4 || f[8] != kUlpImmediate || G7GetBe32(f + 12) != kCplTxPktXtSize)
            return fault(FormatText("frame %u has no ULP transmit header", i));
        sum += G7GetBe16(f + 16 + 6);
    }
    if (sum != total) return fault(FormatText("frames of %zu bytes where the header says %zu", sum, total));
    // Each frame is the CPL and list of a single request.
    for (ULONG i = 0; i < frames; i++) {
        const uint8_t* f = wr + 16 + i * kCoalescedFrameBytes;
        uint8_t single[16 + kCplTxPktXtSize + 32] = {};
        G7PutBe32(single, ULONG{kOpEthTxPkt} << 24 | kCplTxPktXtSize);
        G7PutBe32(single + 4, sizeof(single) / 16);
        std::memcpy(single + 16, f + 16, kCplTxPktXtSize + 32);
        TransmitWorkRequest(eq, single, sizeof(single));
    }
}

void SimAdapter::State::EmitFrame(ULONG interface, const uint8_t* frame, size_t length)
{
    QueueFrame(interface, frame, length, nullptr);
}

void SimAdapter::State::EmitFrame(ULONG interface, std::vector<uint8_t>& frame)
{
    QueueFrame(interface, frame.data(), frame.size(), &frame);
}

void SimAdapter::State::QueueFrame(ULONG interface, const uint8_t* frame, size_t length, std::vector<uint8_t>* owner)
{
    const bool loopback = interface >= kSimPorts;
    const ULONG port = interface % kSimPorts;
    SimPort& p = ports[port];
    if (loopback) {
        p.counters.loopback_frames++;
    } else {
        p.counters.tx_frames++;
        p.counters.tx_bytes += length;
        // The loopback channel never reaches the MAC: only wire frames count there.
        CountPortFrame(port, true, frame, length);
        if (!p.handler) {
            if (p.kept.size() == kMaxKeptFrames) p.kept.pop_front();
            p.kept.emplace_back(frame, frame + length);
            return;
        }
    }
    PendingFrame pending;
    pending.port = port;
    pending.loopback = loopback;
    if (!loopback) pending.handler = p.handler;
    if (!spare_frames.empty()) {
        pending.bytes = std::move(spare_frames.back());
        spare_frames.pop_back();
    }
    if (owner != nullptr)
        pending.bytes.swap(*owner);
    else
        pending.bytes.assign(frame, frame + length);
    pending_frames.push_back(std::move(pending));
    frames_pending.store(true);  // sequentially consistent: see DeliverFrames
}

bool SimAdapter::State::TakeFramesLocked()
{
    // A handler that makes the adapter transmit again finds the delivering thread
    // (maybe itself) still looping: it takes the new frames in order.
    if (pending_frames.empty() || delivering_frames.load() || consume_depth > 0) return false;
    delivering_frames.store(true, std::memory_order_relaxed);
    // The last batch's buffers go back to the spares here, under the lock they need,
    // rather than in a second hold of it after every delivery.
    for (PendingFrame& done : frames_in_delivery) spare_frames.push_back(std::move(done.bytes));
    frames_in_delivery.clear();
    frames_in_delivery.swap(pending_frames);
    frames_pending.store(false, std::memory_order_relaxed);
    return true;
}

void SimAdapter::State::DeliverFrames(bool taken)
{
    // Nothing queued: nothing to take the lock for. A frame queued by another thread
    // is that thread's to deliver.
    if (!taken && !frames_pending.load()) return;
    for (;; taken = false) {
        if (!taken) {
            AdapterLock lk(mu);
            if (!TakeFramesLocked()) return;
        }
        for (PendingFrame& f : frames_in_delivery) {
            if (f.loopback) {
                self->ReceiveFromLoopback(f.port, f.bytes.data(), f.bytes.size());
            } else {
                (*f.handler)(f.port, f.bytes.data(), f.bytes.size());
                f.handler.reset();
            }
        }
        // Done without the lock. A thread that queued a frame meanwhile saw this thread
        // delivering and left: it set frames_pending before it looked, and this thread
        // looks after it clears the flag (both sequentially consistent), so one of the two
        // sees the other and the frame is delivered.
        delivering_frames.store(false);
        if (!frames_pending.load()) return;
    }
}

void SimAdapter::SetPortTransmitHandler(ULONG port, PortTransmitHandler handler)
{
    State& s = *state_;
    {
        AdapterLock lk(s.mu);
        if (port >= kSimPorts) return;
        const bool attached = static_cast<bool>(handler);
        s.ports[port].handler = attached ? std::make_shared<const PortTransmitHandler>(std::move(handler)) : nullptr;
        // A new link partner hears from a running DCBX agent at once.
        if (attached && s.dcbx[port].running) s.DcbxEvaluate(port, true);
    }
    s.DeliverFrames();
}

SimPortCounters SimAdapter::PortCounters(ULONG port) const
{
    AdapterLock lk(state_->mu);
    return port < kSimPorts ? state_->ports[port].counters : SimPortCounters{};
}

std::vector<std::vector<uint8_t>> SimAdapter::TakeTransmittedFrames(ULONG port)
{
    AdapterLock lk(state_->mu);
    std::vector<std::vector<uint8_t>> frames;
    if (port >= kSimPorts) return frames;
    auto& kept = state_->ports[port].kept;
    frames.reserve(kept.size());
    for (auto& f : kept) frames.push_back(std::move(f));
    kept.clear();
    return frames;
}

uint64_t SimAdapter::TimestampRequests() const
{
    AdapterLock lk(state_->mu);
    return state_->timestamp_requests;
}

}  // namespace g7
