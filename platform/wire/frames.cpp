// Frames for tests and tools: builder, offsets, Internet checksum and validation.
#include "g7/frames.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "g7_formats.h"

namespace g7 {

namespace {

constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeTransparentBridging = 0x6558;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr size_t kIpv4Header = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr size_t kVxlanHeader = 8;
constexpr size_t kNvgreHeader = 8;  // GRE with the key field

#if defined(__x86_64__)
// Sixty-four bytes a step on a processor with AVX2: every 16-bit word biased by 0x8000
// into a signed one, neighbours added into 32-bit lanes by one multiply-add with 1, and
// the bias given back at the end. A lane grows by at most 2^17 a step, so the lanes are
// emptied into 64 bits before 2^13 steps. Returns the plain sum of the words taken
// (little-endian) and how many bytes that was (a multiple of 64).
__attribute__((target("avx2"))) uint64_t WordSumAvx2(const uint8_t* data, size_t length, size_t* taken)
{
    constexpr size_t kStepsPerDrain = 4096;
    const __m256i bias = _mm256_set1_epi16(static_cast<short>(0x8000));
    const __m256i ones = _mm256_set1_epi16(1);
    int64_t total = 0;
    size_t i = 0;
    while (i + 64 <= length) {
        __m256i lanes_a = _mm256_setzero_si256();
        __m256i lanes_b = _mm256_setzero_si256();
        for (size_t steps = 0; steps < kStepsPerDrain && i + 64 <= length; steps++, i += 64) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
            lanes_a = _mm256_add_epi32(lanes_a, _mm256_madd_epi16(_mm256_xor_si256(v, bias), ones));
            lanes_b = _mm256_add_epi32(lanes_b, _mm256_madd_epi16(_mm256_xor_si256(w, bias), ones));
        }
        alignas(32) int32_t lanes[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), lanes_a);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), lanes_b);
        for (int32_t lane : lanes) total += lane;
    }
    *taken = i;
    // Each of the i / 2 words was taken 0x8000 short.
    return static_cast<uint64_t>(total + static_cast<int64_t>(i / 2) * 0x8000);
}

bool HasAvx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}
#endif

// The ones' complement sum of `data` followed by `sum` (a partial sum of network-order
// words), folded to 16 bits, to chain pseudo-headers and data. The data is summed
// eight bytes at a time in the host's order and swapped once at the end: the ones'
// complement sum does not care in which order the bytes of every word are added, as
// long as all are added alike (RFC 1071).
uint32_t PartialSum(const uint8_t* data, size_t length, uint32_t sum)
{
    static_assert(std::endian::native == std::endian::little, "the sum reads words in little-endian order");
    uint64_t acc = 0;
    size_t i = 0;
#if defined(__x86_64__)
    if (length >= 64 && HasAvx2()) acc = WordSumAvx2(data, length, &i);
#endif
#if defined(__SSE2__)
    // Thirty-two bytes a step: every 32-bit word widened to 64 bits and added in two
    // lanes, which cannot overflow before 2^32 steps. A word's place within the eight
    // bytes does not matter: the sum is folded modulo 0xffff, which divides 2^32 - 1.
    if (length - i >= 32) {
        const __m128i zero = _mm_setzero_si128();
        __m128i lanes_a = zero;
        __m128i lanes_b = zero;
        for (; i + 32 <= length; i += 32) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
            lanes_a = _mm_add_epi64(lanes_a, _mm_unpacklo_epi32(v, zero));
            lanes_b = _mm_add_epi64(lanes_b, _mm_unpackhi_epi32(v, zero));
            lanes_a = _mm_add_epi64(lanes_a, _mm_unpacklo_epi32(w, zero));
            lanes_b = _mm_add_epi64(lanes_b, _mm_unpackhi_epi32(w, zero));
        }
        uint64_t lanes[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), _mm_add_epi64(lanes_a, lanes_b));
        acc += lanes[0];
        acc += acc < lanes[0];
        acc += lanes[1];
        acc += acc < lanes[1];
    }
#endif
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        std::memcpy(&v, data + i, 8);
        acc += v;
        acc += acc < v;  // the carry out of bit 63 comes back in at bit 0
    }
    uint64_t tail = 0;
    if (length - i >= 4) {
        uint32_t v;
        std::memcpy(&v, data + i, 4);
        tail += v;
        i += 4;
    }
    if (length - i >= 2) {
        uint16_t v;
        std::memcpy(&v, data + i, 2);
        tail += v;
        i += 2;
    }
    if (i < length) tail += data[i];  // the low byte of a little-endian word
    acc += tail;
    acc += acc < tail;
    acc = (acc & 0xffffffffu) + (acc >> 32);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
    uint64_t s = static_cast<uint64_t>(sum) + static_cast<uint16_t>(acc << 8 | acc >> 8);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint32_t>(s);
}

size_t L4HeaderLength(const FrameFields& fields)
{
    if (fields.l4 == kIpProtoTcp) return kTcpHeader + fields.tcp_options.size();
    if (fields.l4 == kIpProtoUdp) return kUdpHeader;
    return 0;
}

size_t IpHeaderLength(int version, size_t options) { return version == 6 ? kIpv6Header : kIpv4Header + options; }

size_t OuterTunnelLength(const FrameFields& fields)
{
    if (fields.encap == FrameFields::Encap::Vxlan) return kUdpHeader + kVxlanHeader;
    if (fields.encap == FrameFields::Encap::Nvgre) return kNvgreHeader;
    return 0;
}

// Writes an IP header at `p` for `l4_length` bytes of upper layer.
void PutIpHeader(uint8_t* p, int version, uint8_t protocol, const std::array<uint8_t, 16>& src,
                 const std::array<uint8_t, 16>& dst, uint16_t id, uint8_t ttl, const std::vector<uint8_t>& options,
                 size_t l4_length, bool fill_checksum)
{
    if (version == 6) {
        G7PutBe32(p, 0x60000000u);
        G7PutBe16(p + 4, static_cast<uint16_t>(l4_length));
        p[6] = protocol;
        p[7] = ttl;
        std::memcpy(p + 8, src.data(), 16);
        std::memcpy(p + 24, dst.data(), 16);
        return;
    }
    const size_t header = kIpv4Header + options.size();
    p[0] = static_cast<uint8_t>(0x40 | header / 4);
    p[1] = 0;
    G7PutBe16(p + 2, static_cast<uint16_t>(header + l4_length));
    G7PutBe16(p + 4, id);
    G7PutBe16(p + 6, 0x4000);  // don't fragment
    p[8] = ttl;
    p[9] = protocol;
    G7PutBe16(p + 10, 0);
    std::memcpy(p + 12, src.data(), 4);
    std::memcpy(p + 16, dst.data(), 4);
    if (!options.empty()) std::memcpy(p + kIpv4Header, options.data(), options.size());
    if (fill_checksum) G7PutBe16(p + 10, InternetChecksum(p, header));
}

void PutEthernet(uint8_t* p, const std::array<uint8_t, 6>& dst, const std::array<uint8_t, 6>& src,
                 std::optional<uint16_t> tci, uint16_t ether_type)
{
    std::memcpy(p, dst.data(), 6);
    std::memcpy(p + 6, src.data(), 6);
    if (tci) {
        G7PutBe16(p + 12, kEtherTypeVlan);
        G7PutBe16(p + 14, *tci);
        p += kVlanTag;
    }
    G7PutBe16(p + 12, ether_type);
}

uint16_t EtherTypeOf(int ip_version) { return ip_version == 6 ? kEtherTypeIpv6 : kEtherTypeIpv4; }

}  // namespace

FrameOffsets OffsetsOf(const FrameFields& fields)
{
    FrameOffsets o;
    size_t inner_l2 = 0;
    if (fields.encap != FrameFields::Encap::None) {
        o.encapsulated = true;
        o.l3 = kEthernetHeader;
        o.l4 = o.l3 + IpHeaderLength(fields.outer_ip_version, 0);
        inner_l2 = o.l4 + OuterTunnelLength(fields);
    }
    o.inner_l2 = inner_l2;
    o.inner_l3 = inner_l2 + kEthernetHeader + (fields.vlan_tci ? kVlanTag : 0);
    o.inner_l4 = o.inner_l3 + IpHeaderLength(fields.ip_version, fields.ip_options.size());
    o.payload = o.inner_l4 + L4HeaderLength(fields);
    if (!o.encapsulated) {
        o.l3 = o.inner_l3;
        o.l4 = o.inner_l4;
    }
    return o;
}

std::vector<uint8_t> BuildFrame(const FrameFields& fields, bool fill_checksums)
{
    const FrameOffsets o = OffsetsOf(fields);
    const size_t payload_length = fields.payload.empty() ? fields.payload_length : fields.payload.size();
    std::vector<uint8_t> frame(o.payload + payload_length, 0);
    uint8_t* f = frame.data();
    if (!fields.payload.empty())
        std::memcpy(f + o.payload, fields.payload.data(), payload_length);
    else
        for (size_t i = 0; i < payload_length; i++) f[o.payload + i] = static_cast<uint8_t>(fields.payload_seed + i);

    // The inner (or only) frame, from the transport up.
    const size_t l4_length = frame.size() - o.inner_l4;
    const bool ipv6 = fields.ip_version == 6;
    uint8_t* l4 = f + o.inner_l4;
    if (fields.l4 == kIpProtoTcp) {
        G7PutBe16(l4, fields.src_port);
        G7PutBe16(l4 + 2, fields.dst_port);
        G7PutBe32(l4 + 4, fields.tcp_seq);
        G7PutBe32(l4 + 8, fields.tcp_ack);
        l4[12] = static_cast<uint8_t>((kTcpHeader + fields.tcp_options.size()) / 4 << 4);
        l4[13] = fields.tcp_flags;
        G7PutBe16(l4 + 14, 0x2000);  // window
        if (!fields.tcp_options.empty()) std::memcpy(l4 + kTcpHeader, fields.tcp_options.data(), fields.tcp_options.size());
    } else if (fields.l4 == kIpProtoUdp) {
        G7PutBe16(l4, fields.src_port);
        G7PutBe16(l4 + 2, fields.dst_port);
        G7PutBe16(l4 + 4, static_cast<uint16_t>(l4_length));
    }
    PutIpHeader(f + o.inner_l3, fields.ip_version, fields.l4, fields.src_ip, fields.dst_ip, fields.ipv4_id, fields.ip_ttl,
                fields.ip_options, l4_length, fill_checksums);
    if (fill_checksums && (fields.l4 == kIpProtoTcp || fields.l4 == kIpProtoUdp)) {
        const uint8_t* ip = f + o.inner_l3;
        const uint32_t pseudo =
            ipv6 ? PseudoHeaderSum(true, ip + 8, ip + 24, fields.l4, l4_length)
                 : PseudoHeaderSum(false, ip + 12, ip + 16, fields.l4, l4_length);
        uint16_t sum = InternetChecksum(l4, l4_length, pseudo);
        if (fields.l4 == kIpProtoUdp && sum == 0) sum = 0xffff;
        G7PutBe16(l4 + (fields.l4 == kIpProtoTcp ? 16 : 6), sum);
    }
    PutEthernet(f + o.inner_l2, fields.dst_mac, fields.src_mac, fields.vlan_tci, EtherTypeOf(fields.ip_version));
    if (!o.encapsulated) return frame;

    // The outer headers. A VXLAN UDP checksum stays 0, as tunnel endpoints send it.
    const size_t outer_l4_length = frame.size() - o.l4;
    uint8_t* tunnel = f + o.l4;
    uint8_t outer_protocol;
    if (fields.encap == FrameFields::Encap::Vxlan) {
        outer_protocol = kIpProtoUdp;
        G7PutBe16(tunnel, fields.outer_src_port);
        G7PutBe16(tunnel + 2, kVxlanUdpPort);
        G7PutBe16(tunnel + 4, static_cast<uint16_t>(outer_l4_length));
        tunnel[8] = 0x08;  // VNI present
        G7PutBe32(tunnel + 12, (fields.vni_or_key & 0xffffff) << 8);
    } else {
        outer_protocol = kIpProtoGre;
        G7PutBe16(tunnel, 0x2000);  // key present
        G7PutBe16(tunnel + 2, kEtherTypeTransparentBridging);
        G7PutBe32(tunnel + 4, fields.vni_or_key);
    }
    PutIpHeader(f + o.l3, fields.outer_ip_version, outer_protocol, fields.outer_src_ip, fields.outer_dst_ip,
                fields.outer_ipv4_id, 64, {}, outer_l4_length, fill_checksums);
    PutEthernet(f, fields.outer_dst_mac, fields.outer_src_mac, std::nullopt, EtherTypeOf(fields.outer_ip_version));
    return frame;
}

std::vector<uint8_t> BuildPtpEventFrame(FrameFields fields, uint8_t message_type, uint16_t sequence_id,
                                        uint64_t clock_identity)
{
    constexpr uint16_t kPtpEventPort = 319;
    constexpr size_t kPtpCommonHeader = 34;
    constexpr size_t kOriginTimestamp = 10;
    std::vector<uint8_t> ptp(kPtpCommonHeader + kOriginTimestamp, 0);
    ptp[0] = message_type & 0x0f;
    ptp[1] = 2;  // versionPTP
    G7PutBe16(ptp.data() + 2, static_cast<uint16_t>(ptp.size()));
    G7PutBe64(ptp.data() + 20, clock_identity);  // sourcePortIdentity: clock identity, then port 1
    G7PutBe16(ptp.data() + 28, 1);
    G7PutBe16(ptp.data() + 30, sequence_id);
    ptp[32] = message_type == 0 ? 0 : message_type == 1 ? 1 : 5;  // controlField
    ptp[33] = 0x7f;                                                  // logMessageInterval: none
    fields.l4 = kIpProtoUdp;
    fields.src_port = kPtpEventPort;
    fields.dst_port = kPtpEventPort;
    fields.payload = std::move(ptp);
    return BuildFrame(fields, true);
}

uint32_t PseudoHeaderSum(bool ipv6, const uint8_t* src, const uint8_t* dst, uint8_t protocol, size_t l4_length)
{
    const size_t address_length = ipv6 ? 16 : 4;
    uint32_t sum = PartialSum(src, address_length, 0);
    sum = PartialSum(dst, address_length, sum);
    uint8_t tail[8] = {};
    G7PutBe32(tail, static_cast<uint32_t>(l4_length));
    tail[7] = protocol;
    return PartialSum(tail, sizeof(tail), sum);
}

uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t initial)
{
    return static_cast<uint16_t>(~PartialSum(data, length, initial) & 0xffff);
}

namespace {

// `prefix` names the frame checked ("" or "inner "); the text is built only when asked
// for, so a check of a good frame allocates nothing.
bool Fail(std::string* why, const char* prefix, const char* text)
{
    if (why) *why = std::string(prefix) + text;
    return false;
}

// Validates the Ethernet frame at `f`, then any tunnelled frame inside it.
bool ValidateEthernet(const uint8_t* f, size_t length, std::string* why, const char* prefix, int depth)
{
    if (length < kEthernetHeader) return Fail(why, prefix, "frame shorter than an Ethernet header");
    size_t l3 = 12;
    uint16_t type = G7GetBe16(f + l3);
    while ((type == kEtherTypeVlan || type == kEtherTypeQinQ) && l3 + 6 <= length) {
        l3 += kVlanTag;
        type = G7GetBe16(f + l3);
    }
    l3 += 2;
    if (type != kEtherTypeIpv4 && type != kEtherTypeIpv6) return true;  // nothing to check

    const uint8_t* ip = f + l3;
    const size_t available = length - l3;
    const bool ipv6 = type == kEtherTypeIpv6;
    size_t header = 0;
    size_t ip_end = 0;  // the end of the IP datagram (Ethernet padding may follow)
    uint8_t protocol = 0;
    if (!ipv6) {
        if (available < kIpv4Header || ip[0] >> 4 != 4) return Fail(why, prefix, "malformed IPv4 header");
        header = (ip[0] & 0xf) * 4u;
        const size_t total = G7GetBe16(ip + 2);
        if (header < kIpv4Header || header > available || total < header || total > available)
            return Fail(why, prefix, "IPv4 lengths do not fit the frame");
        if (InternetChecksum(ip, header) != 0) return Fail(why, prefix, "IPv4 header checksum");
        ip_end = total;
        protocol = ip[9];
        // Only the first fragment holds the transport header, and its checksum covers
        // the whole datagram: fragments are not checked further.
        if ((G7GetBe16(ip + 6) & 0x3fff) != 0) return true;
    } else {
        if (available < kIpv6Header || ip[0] >> 4 != 6) return Fail(why, prefix, "malformed IPv6 header");
        ip_end = kIpv6Header + G7GetBe16(ip + 4);
        if (ip_end > available) return Fail(why, prefix, "IPv6 payload length does not fit the frame");
        protocol = ip[6];
        header = kIpv6Header;
        // Hop-by-hop, routing and destination options precede the transport header.
        while ((protocol == 0 || protocol == 43 || protocol == 60) && header + 8 <= ip_end) {
            protocol = ip[header];
            header += (ip[header + 1] + 1u) * 8;
        }
        if (protocol == 44) return true;  // a fragment
        if (header > ip_end) return Fail(why, prefix, "IPv6 extension headers overrun the datagram");
    }

    const uint8_t* l4 = ip + header;
    const size_t l4_length = ip_end - header;
    const uint32_t pseudo = ipv6 ? PseudoHeaderSum(true, ip + 8, ip + 24, protocol, l4_length)
                                 : PseudoHeaderSum(false, ip + 12, ip + 16, protocol, l4_length);
    if (protocol == kIpProtoTcp) {
        if (l4_length < kTcpHeader) return Fail(why, prefix, "TCP header truncated");
        if (InternetChecksum(l4, l4_length, pseudo) != 0) return Fail(why, prefix, "TCP checksum");
        return true;
    }
    if (protocol == kIpProtoUdp) {
        if (l4_length < kUdpHeader || G7GetBe16(l4 + 4) != l4_length) return Fail(why, prefix, "UDP length");
        const bool vxlan = G7GetBe16(l4 + 2) == kVxlanUdpPort;
        // 0 means "no checksum" over IPv4, and for tunnels over IPv6 as well.
        const bool unchecked = G7GetBe16(l4 + 6) == 0 && (!ipv6 || vxlan);
        if (!unchecked && InternetChecksum(l4, l4_length, pseudo) != 0) return Fail(why, prefix, "UDP checksum");
        if (vxlan && depth == 0 && l4_length >= kUdpHeader + kVxlanHeader) {
            return ValidateEthernet(l4 + kUdpHeader + kVxlanHeader, l4_length - kUdpHeader - kVxlanHeader, why,
                                    "inner ", depth + 1);
        }
        return true;
    }
    if (protocol == kIpProtoGre && depth == 0 && l4_length >= 4) {
        const uint16_t flags = G7GetBe16(l4);
        if (G7GetBe16(l4 + 2) != kEtherTypeTransparentBridging) return true;
        size_t gre = 4;
        if (flags & 0x8000) gre += 4;  // checksum
        if (flags & 0x2000) gre += 4;  // key
        if (flags & 0x1000) gre += 4;  // sequence
        if (gre > l4_length) return Fail(why, prefix, "GRE header truncated");
        return ValidateEthernet(l4 + gre, l4_length - gre, why, "inner ", depth + 1);
    }
    return true;
}

}  // namespace

bool ChecksumsValid(const uint8_t* frame, size_t length, std::string* why)
{
    if (why) why->clear();
    return ValidateEthernet(frame, length, why, "", 0);
}

}  // namespace g7
