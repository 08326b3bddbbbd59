// Ethernet frames for tests and tools: a builder with the lengths always right (IPv4
// or IPv6, TCP, UDP or a raw protocol, an optional VLAN tag, VXLAN or NVGRE
// encapsulation), where each layer starts, the Internet checksum and a validator that
// checks every checksum a frame carries, inner ones included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace g7 {

constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpUrg = 0x20;
constexpr uint8_t kTcpEce = 0x40;
constexpr uint8_t kTcpCwr = 0x80;

constexpr uint16_t kVxlanUdpPort = 4789;
constexpr uint8_t kIpProtoTcp = 6;
constexpr uint8_t kIpProtoUdp = 17;
constexpr uint8_t kIpProtoGre = 47;

struct FrameFields {
    std::array<uint8_t, 6> dst_mac{0x00, 0x07, 0x43, 0x00, 0x00, 0x02};
    std::array<uint8_t, 6> src_mac{0x00, 0x07, 0x43, 0x00, 0x00, 0x01};
    std::optional<uint16_t> vlan_tci;  // a tag inside the (inner) frame
    int ip_version = 4;                // 4 or 6
    uint8_t l4 = kIpProtoTcp;          // 6 TCP, 17 UDP, else a raw IP protocol
    std::array<uint8_t, 16> src_ip{10, 0, 0, 1};  // the first 4 bytes for IPv4
    std::array<uint8_t, 16> dst_ip{10, 0, 0, 2};
    uint16_t src_port = 49152;
    uint16_t dst_port = 3260;
    uint32_t tcp_seq = 0x10000000;
    uint32_t tcp_ack = 0x20000000;
    uint8_t tcp_flags = kTcpAck | kTcpPsh;
    uint16_t ipv4_id = 0x1234;
    uint8_t ip_ttl = 64;
    std::vector<uint8_t> ip_options;   // IPv4 options (a multiple of 4 bytes)
    std::vector<uint8_t> tcp_options;  // a multiple of 4 bytes
    size_t payload_length = 0;
    uint8_t payload_seed = 0;  // payload byte i = seed + i
    std::vector<uint8_t> payload;  // when not empty, the payload itself (payload_length is ignored)

    enum class Encap { None, Vxlan, Nvgre };
    Encap encap = Encap::None;
    // Outer headers when encapsulated; the fields above describe the inner frame.
    int outer_ip_version = 4;
    std::array<uint8_t, 6> outer_dst_mac{0x00, 0x07, 0x43, 0x00, 0x01, 0x02};
    std::array<uint8_t, 6> outer_src_mac{0x00, 0x07, 0x43, 0x00, 0x01, 0x01};
    std::array<uint8_t, 16> outer_src_ip{192, 168, 0, 1};
    std::array<uint8_t, 16> outer_dst_ip{192, 168, 0, 2};
    uint16_t outer_src_port = 51000;  // VXLAN's UDP source port
    uint16_t outer_ipv4_id = 0x4321;
    uint32_t vni_or_key = 0x000100;   // VXLAN: 24-bit VNI; NVGRE: the 32-bit key field
};

// Lengths are always right; checksums are zero when `fill_checksums` is false, as a
// stack that offloads them leaves them.
std::vector<uint8_t> BuildFrame(const FrameFields& fields, bool fill_checksums = true);

// A PTPv2 event message over UDP (source and destination port 319) in the frame
// `fields` describes: message type (0 Sync, 1 Delay_Req, ...), sequence id and the
// sender's clock identity in the 34-byte common header, a zero origin timestamp behind
// it; checksums filled.
std::vector<uint8_t> BuildPtpEventFrame(FrameFields fields, uint8_t message_type, uint16_t sequence_id,
                                        uint64_t clock_identity);

// Byte offsets into BuildFrame's result. For an encapsulated frame l3/l4 are the
// outer headers' and inner_* the inner frame's; otherwise inner_* equal the plain ones.
struct FrameOffsets {
    size_t l3 = 0, l4 = 0, payload = 0;
    size_t inner_l2 = 0, inner_l3 = 0, inner_l4 = 0;
    bool encapsulated = false;
};
FrameOffsets OffsetsOf(const FrameFields& fields);

// The ones' complement sum of RFC 1071, folded and complemented; `initial` is a
// partial sum (a pseudo-header) added in first.
uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t initial = 0);
// The partial sum of the TCP/UDP pseudo-header (addresses of 4 or 16 bytes), to pass
// as `initial`.
uint32_t PseudoHeaderSum(bool ipv6, const uint8_t* src, const uint8_t* dst, uint8_t protocol, size_t l4_length);

// Checks the IPv4 header checksum and the TCP/UDP checksums (with their pseudo-headers)
// of an Ethernet frame, and those of the inner frame of VXLAN (UDP port 4789) or NVGRE
// (GRE with protocol 0x6558). A UDP checksum of 0 over IPv4 means none and passes.
// `why`, when given, names the first check that failed.
bool ChecksumsValid(const uint8_t* frame, size_t length, std::string* why = nullptr);

}  // namespace g7
