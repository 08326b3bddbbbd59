// The receive engine: a frame at a port (or back from a loopback channel) goes to the
// port's VIs whose receive is enabled and whose filters accept it (exact MAC entries,
// broadcast, multicast by entry, hash or all-multicast, promiscuous). For each of them
// the engine parses the frame once, extracts the VLAN tag when the VI asks for it,
// checks the IP and TCP/UDP checksums, matches it against the filters the driver
// programmed (which may steer it to a queue, drop it or send it out of a port), else
// hashes it with Toeplitz under the VI's key for RSS, and writes it into the chosen
// queue's free-list buffers with one RX_PKT entry.
// A frame the queue cannot take (no ring credit, too few buffers) is dropped and
// counted, never a fault: that is back-pressure, not a driver error. LLDP frames go to
// the firmware's DCBX agent while it runs; PTP event messages go, stamped with the
// port's PTP clock (RX_MPS_PKT behind a 24-byte header), to the queue the firmware
// steers them to while receive timestamping is on.
#include <algorithm>

#include "adapter/sim_adapter_state.h"
#include "g7/frames.h"
#include "g7/machine.h"

namespace g7 {

// Whether the buffers the free list announced hold `bytes` (packet shift included);
// a slot whose size index names no size is a fault.
bool FreeListHolds(SimAdapter::State& s, const FreeListContext& fl, size_t bytes)
{
    size_t room = 0;
    ULONG slot = fl.next_slot;
    for (ULONG counted = 0; room < bytes && counted < fl.credits; counted++, slot = (slot + 1) % fl.entries) {
        const uint8_t* address = s.Dma(fl.ring + ULONG64{slot} * G7NIC_FL_HW_ELEM_SIZE, G7NIC_FL_HW_ELEM_SIZE,
                                       "free list %u slot %u", fl.id, slot);
        if (!address) return false;
        const ULONG index = static_cast<ULONG>(G7GetBe64(address) & G7NIC_FL_SIZE_INDEX_MASK);
        const ULONG capacity = index < 10 ? s.config.free_list_buffer_sizes[index] : 0;
        if (capacity == 0) {
            s.Fault(FormatText("free list %u slot %u: size index %u names no buffer size", fl.id, slot, index));
            return false;
        }
        room += capacity;
    }
    return room >= bytes;
}

namespace {

constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr USHORT kEtherTypeVlan = 0x8100;
constexpr USHORT kEtherTypeIpv4 = 0x0800;
constexpr USHORT kEtherTypeIpv6 = 0x86DD;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpMinHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kIpv6NextFragment = 44;
// The MTU counts the IP datagram; the frame adds its Ethernet header and one tag.
constexpr size_t kMtuOverhead = kEthernetHeader + kVlanTag;
// The response header's hash-type bits of a frame a filter steered.
constexpr uint8_t kFilterHitFlags = 0x04 | 0x08;

// What the receive engine reads from one frame, before any VI's treatment.
struct ParsedFrame {
    size_t length = 0;
    bool tagged = false;
    USHORT tci = 0;
    size_t l3 = 0;  // in the frame as received
    bool ipv4 = false;
    bool ipv6 = false;
    bool tcp = false;
    bool udp = false;
    bool fragment = false;
    size_t ip_header = 0;
    size_t l4 = 0;
    size_t tcp_header = 0;
    uint8_t tcp_flags = 0;
    bool checksum_calculated = false;
    bool ip_error = false;
    bool l4_error = false;
    ULONG dest_class = G7NIC_RX_CLASS_UNICAST;
    uint8_t protocol = 0;  // the IP protocol (IPv6: the next header)
};

bool IsBroadcast(const uint8_t* mac)
{
    for (int i = 0; i < 6; i++)
        if (mac[i] != 0xff) return false;
    return true;
}

// Checks the TCP or UDP checksum of `length` bytes at `l4` under the IP header at
// `ip`; a UDP checksum of 0 over IPv4 means the sender computed none.
bool L4ChecksumGood(const uint8_t* ip, bool ipv6, const uint8_t* l4, size_t length, uint8_t protocol)
{
    if (protocol == kIpProtoUdp && !ipv6 && G7GetBe16(l4 + 6) == 0) return true;
    const size_t address = ipv6 ? 16 : 4;
    const uint8_t* src = ipv6 ? ip + 8 : ip + 12;
    const uint32_t sum = PseudoHeaderSum(ipv6, src, src + address, protocol, length);
    return InternetChecksum(l4, length, sum) == 0;
}

ParsedFrame Parse(const uint8_t* f, size_t length)
{
    ParsedFrame p;
    p.length = length;
    if (IsBroadcast(f)) {
        p.dest_class = G7NIC_RX_CLASS_BROADCAST;
    } else if (f[0] & 1) {
        p.dest_class = G7NIC_RX_CLASS_MULTICAST;
    }
    size_t l3 = kEthernetHeader;
    USHORT type = G7GetBe16(f + 12);
    if (type == kEtherTypeVlan && length >= kEthernetHeader + kVlanTag) {
        p.tagged = true;
        p.tci = G7GetBe16(f + 14);
        type = G7GetBe16(f + 16);
        l3 += kVlanTag;
    }
    p.l3 = l3;
    const uint8_t* ip = f + l3;
    const size_t available = length - l3;
    uint8_t protocol = 0;
    size_t datagram_end = 0;  // the IP datagram's end within the frame (padding may follow)
    if (type == kEtherTypeIpv4 && available >= kIpv4MinHeader && ip[0] >> 4 == 4) {
        p.ipv4 = true;
        p.ip_header = size_t{ip[0] & 0x0fu} * 4;
        const size_t total = G7GetBe16(ip + 2);
        const USHORT fragment = G7GetBe16(ip + 6);
        p.fragment = (fragment & 0x3fff) != 0;  // more fragments, or an offset
        protocol = ip[9];
        // A header or length that does not fit what arrived is an IP error, as a bad
        // header checksum is.
        if (p.ip_header < kIpv4MinHeader || p.ip_header > available || total < p.ip_header || total > available) {
            p.ip_error = true;
        } else {
            p.ip_error = InternetChecksum(ip, p.ip_header) != 0;
            datagram_end = l3 + total;
        }
    } else if (type == kEtherTypeIpv6 && available >= kIpv6Header && ip[0] >> 4 == 6) {
        p.ipv6 = true;
        p.ip_header = kIpv6Header;
        protocol = ip[6];
        p.fragment = protocol == kIpv6NextFragment;
        const size_t payload = G7GetBe16(ip + 4);
        if (kIpv6Header + payload > available) {
            p.ip_error = true;
        } else {
            datagram_end = l3 + kIpv6Header + payload;
        }
    }
    if (!p.ipv4 && !p.ipv6) return p;
    p.protocol = protocol;
    p.checksum_calculated = !p.fragment;
    if (p.fragment || p.ip_error) return p;

    p.l4 = l3 + p.ip_header;
    const size_t l4_length = datagram_end - p.l4;
    const uint8_t* l4 = f + p.l4;
    if (protocol == kIpProtoTcp && l4_length >= kTcpMinHeader) {
        p.tcp = true;
        p.tcp_header = static_cast<size_t>(l4[12] >> 4) * 4;
        p.tcp_flags = l4[13];
        if (p.tcp_header < kTcpMinHeader || p.tcp_header > l4_length) {
            p.l4_error = true;
        } else {
            p.l4_error = !L4ChecksumGood(ip, p.ipv6, l4, l4_length, kIpProtoTcp);
        }
    } else if (protocol == kIpProtoUdp && l4_length >= kUdpHeader) {
        p.udp = true;
        p.l4_error = G7GetBe16(l4 + 4) > l4_length || !L4ChecksumGood(ip, p.ipv6, l4, l4_length, kIpProtoUdp);
    }
    return p;
}

// The queue id a slot or the default names: an absolute ingress id (as the driver
// programs) or a plain one.
ULONG IngressIdOf(ULONG id) { return id >= kIngressAbsoluteBase ? id - kIngressAbsoluteBase : id; }

// The Toeplitz input of an IPv4/IPv6 frame and its hash type (0: no hash).
size_t RssInput(const ParsedFrame& p, const uint8_t* f, ULONG flags, uint8_t (&input)[36], uint8_t* type)
{
    *type = 0;
    if (!(flags & kSimRssHashEnable) || p.ip_error) return 0;
    const uint8_t* ip = f + p.l3;
    size_t address;
    bool with_ports;
    if (p.ipv4 && (flags & (kSimRssHashIpv4 | kSimRssHashIpv4Ports))) {
        address = 4;
        std::memcpy(input, ip + 12, 8);
        with_ports = (flags & kSimRssHashIpv4Ports) && (p.tcp || p.udp);
        if (!with_ports && !(flags & kSimRssHashIpv4)) return 0;
    } else if (p.ipv6 && (flags & (kSimRssHashIpv6 | kSimRssHashIpv6Ports))) {
        address = 16;
        std::memcpy(input, ip + 8, 32);
        with_ports = (flags & kSimRssHashIpv6Ports) && (p.tcp || p.udp);
        if (!with_ports && !(flags & kSimRssHashIpv6)) return 0;
    } else {
        return 0;
    }
    size_t length = 2 * address;
    uint8_t kind = G7NIC_RSS_HASH_IP;
    if (with_ports) {
        std::memcpy(input + length, f + p.l4, 4);
        length += 4;
        kind = p.tcp ? G7NIC_RSS_HASH_TCP : G7NIC_RSS_HASH_UDP;
    }
    *type = static_cast<uint8_t>(kind << G7NIC_RSP_HASH_TYPE_SHIFT | (p.ipv6 ? G7NIC_RSP_HASH_IPV6 : 0));
    return length;
}

// The exact-match MAC entry through which the VI takes a frame for `dst`, if any.
std::optional<ULONG> ExactEntryOf(const ReceiveTables& rx, USHORT vi, const uint8_t* dst)
{
    for (const auto& [index, entry] : rx.mac_entries) {
        if (std::memcmp(entry.address.data(), dst, 6) != 0) continue;
        for (USHORT owner : entry.vis)
            if (owner == vi) return index;
    }
    return std::nullopt;
}

bool ViAccepts(const ReceiveTables& rx, USHORT vi, const SimViReceiveState& v, const uint8_t* dst, ULONG dest_class)
{
    if (v.promiscuous) return true;
    if (dest_class == G7NIC_RX_CLASS_BROADCAST) return v.broadcast;
    if (dest_class == G7NIC_RX_CLASS_MULTICAST && v.all_multicast) return true;
    for (const auto& [index, entry] : rx.mac_entries) {
        if (std::memcmp(entry.address.data(), dst, 6) != 0) continue;
        for (USHORT owner : entry.vis)
            if (owner == vi) return true;
    }
    const ULONG64 hash = dest_class == G7NIC_RX_CLASS_MULTICAST ? v.multicast_hash : v.unicast_hash;
    return (hash >> MacAddressHashBit(dst) & 1) != 0;
}

// The frame as the adapter writes it: the received bytes, without the VLAN tag when
// the VI extracts it.
struct WrittenFrame {
    const uint8_t* received;
    size_t received_length;
    bool strip_tag;

    size_t length() const { return strip_tag ? received_length - kVlanTag : received_length; }
    // The run of received bytes that byte `at` of the written frame starts; its length.
    size_t Run(size_t at, const uint8_t** from) const
    {
        constexpr size_t kAddresses = 12;
        if (!strip_tag || at < kAddresses) {
            *from = received + at;
            return strip_tag ? kAddresses - at : received_length - at;
        }
        *from = received + at + kVlanTag;
        return length() - at;
    }
};

// Copies bytes [from, to) of what is written, a timestamp header (when given) and then
// the frame, into the free list's next buffers: the first from the packet shift (from
// its start when it begins with the header), the rest from their start, each up to its
// capacity. Only the bytes written are reached. False on a device fault (already
// recorded); FreeListHolds said the buffers are there.
bool CopyToFreeList(SimAdapter::State& s, FreeListContext& fl, const WrittenFrame& w, size_t from, size_t to,
                    const uint8_t* header = nullptr, size_t header_length = 0, std::optional<size_t> shift = {})
{
    const size_t total = to;
    size_t at = from;
    size_t offset = shift ? *shift : header != nullptr && from == 0 ? 0 : s.config.packet_shift;
    while (at < total) {
        const ULONG slot = fl.next_slot;
        const std::optional<SimFreeListBuffer> buffer = s.TakeBuffer(fl);
        if (!buffer || offset >= buffer->capacity) return false;
        const size_t reach = std::min<size_t>(buffer->capacity, offset + (total - at));
        uint8_t* host = s.Dma(buffer->bus_address, reach, "free list %u buffer of slot %u", fl.id, slot);
        if (!host) return false;
        uint8_t* dest = host + offset;
        size_t space = buffer->capacity - offset;
        while (space > 0 && at < total) {
            const uint8_t* source;
            size_t run;
            if (at < header_length) {
                source = header + at;
                run = header_length - at;
            } else {
                run = w.Run(at - header_length, &source);
            }
            const size_t n = std::min({space, run, total - at});
            std::memcpy(dest, source, n);
            dest += n;
            space -= n;
            at += n;
        }
        offset = 0;
    }
    return true;
}

// Header split: a queue whose first free list asks for it (with a second list) gets
// each frame's first kHeaderSplit bytes, as written, in a buffer of its second list
// and the rest in buffers of its first, each from the packet shift.
constexpr size_t kHeaderSplit = kEthernetHeader;

bool SplitsHeaders(const FreeListContext& fl0, const IngressContext& iq)
{
    return (fl0.settings & G7NIC_FW_FL_HEADER_SPLIT) != 0 && iq.free_lists[1] != G7NIC_FW_NO_FREE_LIST;
}

// Writes the frame into the queue's buffers: false when they cannot hold it (nothing
// taken then, unless a device fault was recorded).
bool WriteToFreeLists(SimAdapter::State& s, FreeListContext& fl0, FreeListContext* fl1, const WrittenFrame& w,
                      const uint8_t* header, size_t header_length)
{
    const size_t length = header_length + w.length();
    const size_t shift = s.config.packet_shift;
    if (fl0.raw) {
        // One buffer per frame, written from its start.
        if (fl0.credits == 0) return false;
        const uint8_t* slot = s.Dma(fl0.ring + ULONG64{fl0.next_slot} * G7NIC_FL_HW_ELEM_SIZE, G7NIC_FL_HW_ELEM_SIZE,
                                    "free list %u slot %u", fl0.id, fl0.next_slot);
        if (!slot) return false;
        const ULONG index = static_cast<ULONG>(G7GetBe64(slot) & G7NIC_FL_SIZE_INDEX_MASK);
        if (index >= 10 || s.config.free_list_buffer_sizes[index] < length) return false;
        return CopyToFreeList(s, fl0, w, 0, length, header, header_length, 0);
    }
    if (fl1 == nullptr)
        return FreeListHolds(s, fl0, header != nullptr ? length : length + shift) &&
               CopyToFreeList(s, fl0, w, 0, length, header, header_length);
    // A timestamp header goes with the split-off frame header.
    const size_t head = std::min(length, header_length + kHeaderSplit);
    const bool rest = length > head;
    if (fl1->credits == 0 || (rest && !FreeListHolds(s, fl0, length - head + shift))) return false;
    return CopyToFreeList(s, *fl1, w, 0, head, header, header_length) &&
           (!rest || CopyToFreeList(s, fl0, w, head, length, header, header_length));
}

// The RX_PKT message (entry bytes 8 on) of a frame the parser read.
void WriteRxPkt(uint8_t* cpl, const ParsedFrame& p, ULONG interface, bool extracted, ChipGeneration chip)
{
    auto at = [cpl](ULONG entry_offset) { return cpl + entry_offset - G7NIC_RSP_PAYLOAD; };
    cpl[0] = G7NIC_CPL_RX_PKT;
    // A loopback frame names its channel (interface 4 + port) on every chip; G9, whose
    // error vector is the compressed one, also marks it there.
    const bool compressed = chip == ChipGeneration::G9;
    uint8_t flags = static_cast<uint8_t>(interface & G7NIC_RX_PKT_INTERFACE_MASK);
    if (p.checksum_calculated) flags |= G7NIC_RX_PKT_CSUM_CALCULATED;
    if (extracted) flags |= G7NIC_RX_PKT_VLAN_EXTRACTED;
    if (p.fragment) flags |= G7NIC_RX_PKT_IP_FRAGMENT;
    *at(G7NIC_RX_PKT_FLAGS) = flags;
    if (extracted) G7PutBe16(at(G7NIC_RX_PKT_VLAN_TCI), p.tci);
    const size_t written = extracted ? p.length - kVlanTag : p.length;
    G7PutBe16(at(G7NIC_RX_PKT_LENGTH), static_cast<USHORT>(written));

    const size_t l2_length = extracted ? p.l3 - kVlanTag : p.l3;
    const ULONG l2_mask = chip == ChipGeneration::G7   ? G7NIC_RX_L2_LENGTH_MASK_G7
                          : chip == ChipGeneration::G8 ? G7NIC_RX_L2_LENGTH_MASK_G8
                                                       : G7NIC_RX_L2_LENGTH_MASK_G9;
    ULONG l2 = static_cast<ULONG>(l2_length) & l2_mask;
    l2 |= p.dest_class << G7NIC_RX_L2_CLASS_SHIFT;
    if (p.ipv4) l2 |= G7NIC_RX_L2_IPV4;
    if (p.ipv6) l2 |= G7NIC_RX_L2_IPV6;
    if (p.tcp) l2 |= G7NIC_RX_L2_TCP;
    if (p.udp) l2 |= G7NIC_RX_L2_UDP;
    if (p.tcp && (p.tcp_flags & kTcpPsh)) l2 |= G7NIC_RX_L2_PUSH;
    constexpr uint8_t kNotCoalescible = kTcpSyn | kTcpFin | kTcpRst | kTcpUrg;
    if (p.tcp && !p.fragment && !(p.tcp_flags & kNotCoalescible)) l2 |= G7NIC_RX_L2_COALESCIBLE;
    G7PutBe32(at(G7NIC_RX_PKT_L2_INFO), l2);
    G7PutBe16(at(G7NIC_RX_PKT_HDR_LENGTHS),
              static_cast<USHORT>((p.ip_header & 0x3ff) << 6 | (p.tcp ? p.tcp_header & 0x3f : 0)));

    USHORT errors = 0;
    if (p.checksum_calculated && (p.ip_error || p.l4_error)) {
        if (compressed) {
            errors |= G7NIC_RX_ERR_COMPRESSED_CSUM;
        } else {
            if (p.ip_error) errors |= G7NIC_RX_ERR_CSUM_L3;
            if (p.l4_error) errors |= G7NIC_RX_ERR_CSUM_L4;
        }
    }
    if (compressed && interface >= kSimPorts) errors |= G7NIC_RX_ERR_COMPRESSED_TUNNEL_MASK;
    G7PutBe16(at(G7NIC_RX_PKT_ERROR_VECTOR), errors);
}

}  // namespace

ULONG ToeplitzHash(const uint8_t* key, const uint8_t* data, size_t length)
{
    ULONG result = 0;
    ULONG window = G7GetBe32(key);  // the key bits aligned with the current input bit
    for (size_t i = 0; i < length; i++) {
        const uint8_t next = key[i + 4];
        for (int bit = 7; bit >= 0; bit--) {
            if (data[i] >> bit & 1) result ^= window;
            window = window << 1 | (next >> bit & 1u);
        }
    }
    return result;
}

ULONG MacAddressHashBit(const UCHAR* address) { return address[5] & 63u; }

void BuildToeplitzTable(const uint8_t* key, ToeplitzTable& table)
{
    for (size_t i = 0; i < table.rows.size(); i++) {
        // The window of input bit 8i + j is key bits 8i + j .. 8i + j + 31.
        ULONG windows[8];
        const uint64_t bits = uint64_t{G7GetBe32(key + i)} << 8 | key[i + 4];
        for (int j = 0; j < 8; j++) windows[j] = static_cast<ULONG>(bits >> (8 - j));
        for (int value = 0; value < 256; value++) {
            ULONG hash = 0;
            for (int j = 0; j < 8; j++)
                if (value >> (7 - j) & 1) hash ^= windows[j];
            table.rows[i][static_cast<size_t>(value)] = hash;
        }
    }
}

ULONG ToeplitzHash(const ToeplitzTable& table, const uint8_t* data, size_t length)
{
    ULONG result = 0;
    for (size_t i = 0; i < length; i++) result ^= table.rows[i][data[i]];
    return result;
}

void SimAdapter::State::ReceiveFrame(ULONG interface, const uint8_t* frame, size_t length,
                                     std::vector<PendingInterrupt>& out)
{
    const ULONG port = interface % kSimPorts;
    const bool loopback = interface >= kSimPorts;
    SimReceiveCounters& c = rx.counters;
    c.frames++;
    c.bytes += length;
    if (loopback) c.loopback++;
    // A loopback frame arrives at its port's receive side too.
    ports[port].counters.rx_frames++;
    ports[port].counters.rx_bytes += length;
    if (length < kEthernetHeader) {
        c.runt++;
        if (!loopback) CountPortStat(port, kPortStatRxLengthError);
        return;
    }
    // The MAC counts what arrives on the wire, the loopback channel bypasses it; a
    // frame dropped for the MTU or for want of buffers counts there only when no VI
    // took it.
    if (!loopback) CountPortFrame(port, false, frame, length);
    if (!loopback && DcbxTakeFrame(port, frame, length)) return;
    // The offload engine's connections take their segments before the NIC path.
    if (!loopback && TcpTakeFrame(port, frame, length, out)) return;
    bool delivered = false;
    bool dropped_oversize = false;
    bool dropped_no_buffer = false;

    const ParsedFrame p = Parse(frame, length);
    // What the filters match: the IP and transport fields, as far as they were read.
    FrameKeys keys;
    const bool ip_frame = (p.ipv4 || p.ipv6) && !p.ip_error;
    if (ip_frame) {
        const uint8_t* ip = frame + p.l3;
        keys.ipv6 = p.ipv6;
        keys.interface = interface;
        keys.tagged = p.tagged;
        keys.vlan = static_cast<USHORT>(p.tci & 0x0fff);
        keys.protocol = p.protocol;
        keys.local_ip = p.ipv6 ? ip + 24 : ip + 16;
        keys.peer_ip = p.ipv6 ? ip + 8 : ip + 12;
        if (p.tcp || p.udp) {
            keys.local_port = G7GetBe16(frame + p.l4 + 2);
            keys.peer_port = G7GetBe16(frame + p.l4);
        }
    }
    const SimPtpPortState& ptp_state = ptp[port].state;
    const bool stamp = !loopback && ptp_state.rx_timestamping && ptp_state.steering_queue && IsPtpEvent(frame, length);

    bool accepted = false;
    for (const auto& [vi, v] : rx.vis) {
        if (v.port != port || !v.rx_enabled || !ViAccepts(rx, vi, v, frame, p.dest_class)) continue;
        accepted = true;
        // The loopback channel is the adapter's own: its frames carry the outer headers
        // behind the inner frame and are not held to the MTU.
        if (!loopback && v.mtu && length > size_t{*v.mtu} + kMtuOverhead) {
            c.oversize++;
            dropped_oversize = true;
            continue;
        }

        // A filter first: it may drop the frame, send it out of a port or steer it.
        SimFilter* filter = nullptr;
        if (ip_frame) {
            keys.mac_index = ExactEntryOf(rx, vi, frame);
            filter = MatchFilter(keys);
        }
        const ULONG filter_flags = filter != nullptr ? filter->flags : 0;
        if (filter_flags & G7NIC_FILTER_WR_DROP) {
            c.filter_drops++;
            continue;
        }
        if (filter_flags & G7NIC_FILTER_WR_SWITCH) {
            c.filter_switched++;
            std::vector<uint8_t> out_frame(frame, frame + length);
            if (filter_flags & G7NIC_FILTER_WR_MAC_REWRITE)
                std::memcpy(out_frame.data(), filter->rewrite_mac.data(), filter->rewrite_mac.size());
            EmitFrame(filter_flags >> G7NIC_FILTER_WR_EPORT_SHIFT & 3, out_frame.data(), out_frame.size());
            delivered = true;
            continue;
        }

        // The queue: the filter's, else the RSS slot of the hash, else the default queue.
        uint8_t input[36];
        uint8_t hash_type = 0;
        ULONG hash = 0;
        const size_t input_length = v.rss_hash_flags ? RssInput(p, frame, v.rss_hash_flags, input, &hash_type) : 0;
        if (input_length) {
            // A slot never given a key hashes with a key of zeros: every hash is 0.
            auto table = rx.rss_tables.find(v.rss_key_slot);
            if (table != rx.rss_tables.end()) hash = ToeplitzHash(*table->second, input, input_length);
        }
        std::optional<ULONG> queue = v.rss_default_queue;
        if (stamp) {
            queue = ptp_state.steering_queue;
        } else if (filter_flags & G7NIC_FILTER_WR_QUEUE_VALID) {
            queue = filter->queue;
            c.steered++;
        } else if (input_length && !v.rss_table.empty()) {
            const size_t slots = v.rss_table.size();
            const size_t slot = (slots & (slots - 1)) == 0 ? (hash & (slots - 1)) : hash % slots;
            if (v.rss_table[slot] != kSimRssSlotUnset) queue = v.rss_table[slot];
        }
        auto iq_it = queue ? ingress.find(IngressIdOf(*queue)) : ingress.end();
        if (iq_it == ingress.end() || !iq_it->second.started) {
            c.no_queue++;
            continue;
        }
        IngressContext& iq = iq_it->second;
        auto fl_it = free_lists.find(iq.free_lists[0]);
        if (fl_it == free_lists.end() || !fl_it->second.started) {
            c.no_queue++;
            continue;
        }
        FreeListContext& fl = fl_it->second;
        FreeListContext* fl1 = nullptr;
        if (SplitsHeaders(fl, iq)) {
            auto fl1_it = free_lists.find(iq.free_lists[1]);
            if (fl1_it == free_lists.end() || !fl1_it->second.started) {
                c.no_queue++;
                continue;
            }
            fl1 = &fl1_it->second;
        }

        // The frame as written: without its tag when the VI extracts it. A frame the
        // ring or the announced buffers cannot hold takes nothing.
        const WrittenFrame w{frame, length, p.tagged && v.vlan_extraction};
        // A stamped frame follows its header, which fills the first buffer from its start.
        uint8_t header[G7NIC_RX_MPS_HEADER_SIZE] = {};
        const size_t header_length = stamp ? sizeof(header) : 0;
        if (stamp) {
            G7PutBe32(header, G7NIC_RX_MPS_VALID);
            G7PutBe16(header + G7NIC_RX_MPS_LENGTH, static_cast<USHORT>(w.length() + G7NIC_RX_MPS_LENGTH_EXTRA));
            G7PutBe64(header + G7NIC_RX_MPS_TIMESTAMP, PtpClockOf(port));
        }
        if (iq.credits == 0 || !WriteToFreeLists(*this, fl, fl1, w, stamp ? header : nullptr, header_length)) {
            c.no_buffer++;
            dropped_no_buffer = true;
            continue;
        }
        const size_t written = w.length();
        const bool extract = w.strip_tag;

        uint8_t entry[64] = {};
        entry[G7NIC_RSP_OPCODE] = G7NIC_CPL_RX_PKT;
        entry[G7NIC_RSP_HASH_TYPE] = hash_type;
        G7PutBe32(entry + G7NIC_RSP_HASH_VALUE, hash);
        WriteRxPkt(entry + G7NIC_RSP_PAYLOAD, p, interface, extract, config.chip);
        if (stamp) {
            entry[G7NIC_RSP_OPCODE] = G7NIC_CPL_RX_MPS_PKT;
            entry[G7NIC_RSP_PAYLOAD] = G7NIC_CPL_RX_MPS_PKT;
        }
        // A TCP SYN a filter steered (a listener's server filter in filter mode) names the
        // filter's tid in the hash word, marks the header as a filter hit and the packet
        // message's layer-2 word (bit 13, read little-endian) as a SYN.
        if (filter != nullptr && (filter_flags & G7NIC_FILTER_WR_QUEUE_VALID) && p.tcp &&
            (p.tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn) {
            G7PutBe32(entry + G7NIC_RSP_HASH_VALUE, filter->tid);
            entry[G7NIC_RSP_HASH_TYPE] |= kFilterHitFlags;
            entry[G7NIC_RX_PKT_L2_INFO + 1] |= 0x20;
        }
        if (p.checksum_calculated && (p.ip_error || p.l4_error)) c.checksum_errors++;
        G7PutBe32(entry + G7NIC_RSP_FL_LENGTH, G7NIC_RSP_FL_NEW_BUFFER | static_cast<ULONG>(header_length + written));
        entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_FREE_LIST;
        if (!WriteIngressEntry(iq, entry, true, out)) {
            c.no_buffer++;
            dropped_no_buffer = true;
            continue;
        }
        delivered = true;
        if (stamp) c.ptp_stamped++;
        c.delivered++;
        c.delivered_bytes += written;
        if (extract) c.vlan_extracted++;
        if (hash_type) c.hashed++;
    }
    if (!accepted) c.filtered++;
    if (!loopback && !delivered) {
        if (dropped_no_buffer) CountPortStat(port, kPortStatRxNoBuffer);
        else if (dropped_oversize) CountPortStat(port, kPortStatRxMtuError);
    }
}

void SimAdapter::ReceiveFromPort(ULONG port, const uint8_t* frame, size_t length)
{
    if (port >= kSimPorts) return;
    State& s = *state_;
    if (port == 0 && s.SwitchToVirtualFunctions(frame, length)) return;
    InterruptBatch batch;
    {
        AdapterLock lk(s.mu);
        if (s.dying) return;
        s.ReceiveFrame(port, frame, length, batch.list());
    }
    s.Deliver(batch.list());
    s.DeliverFirmwareMessages();
}

void SimAdapter::ReceiveFromLoopback(ULONG port, const uint8_t* frame, size_t length)
{
    if (port >= kSimPorts) return;
    State& s = *state_;
    InterruptBatch batch;
    {
        AdapterLock lk(s.mu);
        if (s.dying) return;
        s.ReceiveFrame(kSimPorts + port, frame, length, batch.list());
    }
    s.Deliver(batch.list());
}

SimReceiveCounters SimAdapter::ReceiveCounters() const
{
    AdapterLock lk(state_->mu);
    return state_->rx.counters;
}

// --- Programming.

void SimAdapter::CreateVi(USHORT vi, ULONG port, ULONG rss_slots)
{
    AdapterLock lk(state_->mu);
    SimViReceiveState v;
    v.port = port % kSimPorts;
    v.rss_table.assign(rss_slots, kSimRssSlotUnset);
    state_->rx.vis[vi] = std::move(v);
}

void SimAdapter::FreeVi(USHORT vi)
{
    AdapterLock lk(state_->mu);
    ReceiveTables& rx = state_->rx;
    auto it = rx.vis.find(vi);
    if (it == rx.vis.end()) return;
    const ULONG port = it->second.port;
    rx.vis.erase(it);
    for (auto& [index, entry] : rx.mac_entries) std::erase(entry.vis, vi);
    // The DCBX agent stops with the port's last VI that asked for it.
    bool dcb = false;
    for (const auto& [id, v] : rx.vis) dcb = dcb || (v.port == port && v.dcb);
    if (!dcb) state_->dcbx[port].running = false;
}

void SimAdapter::EnableViReceive(USHORT vi, bool enabled)
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.vis.find(vi);
    if (it != state_->rx.vis.end()) it->second.rx_enabled = enabled;
}

void SimAdapter::SetRxMode(USHORT vi, LONG mtu, LONG promiscuous, LONG all_multicast, LONG broadcast,
                           LONG vlan_extraction)
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.vis.find(vi);
    if (it == state_->rx.vis.end()) return;
    SimViReceiveState& v = it->second;
    if (mtu != -1) v.mtu = static_cast<ULONG>(mtu);
    if (promiscuous != -1) v.promiscuous = promiscuous != 0;
    if (all_multicast != -1) v.all_multicast = all_multicast != 0;
    if (broadcast != -1) v.broadcast = broadcast != 0;
    if (vlan_extraction != -1) v.vlan_extraction = vlan_extraction != 0;
}

void SimAdapter::SetMacEntry(ULONG index, USHORT vi, const UCHAR* address)
{
    AdapterLock lk(state_->mu);
    SimMacEntry& entry = state_->rx.mac_entries[index];
    if (!entry.vis.empty() && std::memcmp(entry.address.data(), address, 6) != 0) entry.vis.clear();
    entry.index = index;
    std::memcpy(entry.address.data(), address, 6);
    if (std::find(entry.vis.begin(), entry.vis.end(), vi) == entry.vis.end()) entry.vis.push_back(vi);
}

void SimAdapter::ClearMacEntry(ULONG index)
{
    AdapterLock lk(state_->mu);
    state_->rx.mac_entries.erase(index);
}

void SimAdapter::SetAddressHash(USHORT vi, bool unicast, ULONG64 hash)
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.vis.find(vi);
    if (it == state_->rx.vis.end()) return;
    (unicast ? it->second.unicast_hash : it->second.multicast_hash) = hash;
}

void SimAdapter::SetRssTable(USHORT vi, ULONG first_slot, ULONG slot_count, const USHORT* ids, ULONG id_count)
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.vis.find(vi);
    if (it == state_->rx.vis.end() || id_count == 0) return;
    std::vector<USHORT>& table = it->second.rss_table;
    // A list longer than the slot range is read only as far as the range goes.
    const ULONG used = std::min(id_count, slot_count);
    for (ULONG i = 0; i < slot_count && first_slot + i < table.size(); i++) table[first_slot + i] = ids[i % used];
}

void SimAdapter::ConfigureRss(USHORT vi, ULONG hash_flags, ULONG default_queue, ULONG key_slot)
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.vis.find(vi);
    if (it == state_->rx.vis.end()) return;
    it->second.rss_hash_flags = hash_flags;
    it->second.rss_default_queue = default_queue;
    it->second.rss_key_slot = key_slot;
}

void SimAdapter::SetRssKey(ULONG slot, const uint8_t* key)
{
    AdapterLock lk(state_->mu);
    std::memcpy(state_->rx.rss_keys[slot].data(), key, kSimRssKeyBytes);
    std::unique_ptr<ToeplitzTable>& table = state_->rx.rss_tables[slot];
    if (table == nullptr) table = std::make_unique<ToeplitzTable>();
    BuildToeplitzTable(key, *table);
}

std::optional<SimViReceiveState> SimAdapter::ViReceiveState(USHORT vi) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.vis.find(vi);
    if (it == state_->rx.vis.end()) return std::nullopt;
    return it->second;
}

std::vector<SimMacEntry> SimAdapter::MacEntries() const
{
    AdapterLock lk(state_->mu);
    std::vector<SimMacEntry> entries;
    for (const auto& [index, entry] : state_->rx.mac_entries) entries.push_back(entry);
    return entries;
}

std::optional<std::array<uint8_t, kSimRssKeyBytes>> SimAdapter::RssKey(ULONG slot) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->rx.rss_keys.find(slot);
    if (it == state_->rx.rss_keys.end()) return std::nullopt;
    return it->second;
}

}  // namespace g7
