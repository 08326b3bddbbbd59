// Wires between simulated ports and their pcap capture; the frame builder and the
// checksum validator the transmit tests rest on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/wire.h"
#include "g7_formats.h"
#include "wdm.h"

namespace {

using Bytes = std::vector<uint8_t>;
using g7::FrameFields;

// --- Frames -------------------------------------------------------------------------

TEST(FramesTest, InternetChecksumFollowsRfc1071)
{
    // The words add up to 0x2ddf0; folding the carry gives 0xddf0 + 2 = 0xddf2, whose complement
    // is 0x220d.
    const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(g7::InternetChecksum(rfc, sizeof(rfc)), 0x220d);
    // An odd length pads the last byte with a zero on the right.
    const uint8_t odd[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x12};
    EXPECT_EQ(g7::InternetChecksum(odd, sizeof(odd)), 0x100d);  // ~(0xddf2 + 0x1200)
    const uint8_t one[] = {0x01};
    // A lone byte is the high half of its word: 0x0100, complemented to 0xfeff.
    EXPECT_EQ(g7::InternetChecksum(one, 1), 0xfeff);
    // Carries wrap around more than once.
    const uint8_t carries[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x02};
    // 0xffff + 0xffff + 0x0002 = 0x20000, so the carry to fold back in is 2 rather than 1; the sum
    // becomes 0x0002 and its complement 0xfffd.
    EXPECT_EQ(g7::InternetChecksum(carries, sizeof(carries)), 0xfffd);
    // With a length of zero no data is read, so a null pointer is fine and the result is just the
    // complement of the initial sum, 0xedcb.
    EXPECT_EQ(g7::InternetChecksum(nullptr, 0, 0x1234), static_cast<uint16_t>(~0x1234 & 0xffff));
    // A block with its own checksum in it sums to zero.
    uint8_t block[] = {0x45, 0x00, 0x00, 0x1c, 0xab, 0xcd, 0x00, 0x00, 0x40, 0x11, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    // The checksum field at bytes 10 and 11 must still be zero here, because the sum covers it
    // too. Storing the result there is what brings the second sum to zero.
    const uint16_t sum = g7::InternetChecksum(block, sizeof(block));
    G7PutBe16(block + 10, sum);
    EXPECT_EQ(g7::InternetChecksum(block, sizeof(block)), 0);
}

// The sum reads eight, thirty-two or sixty-four bytes at a time: every length and start
// offset around those steps, with a partial sum chained in, must give what the
// word-by-word definition gives (carries out of every width included: all-ones data;
// the wide step's bias: all-zero data; its lanes emptied: a buffer of more than 256 KB).
TEST(FramesTest, InternetChecksumAgreesWithTheWordByWordSumAtEveryLengthAndOffset)
{
    // Bytes at even positions count as the high half of a word and odd ones as the low half, which
    // also pads an odd tail with zero. Parity is taken from the start of the data, not from its
    // address, so the start offset must not change the result. The 64-bit accumulator holds all
    // carries until the final fold.
    auto reference = [](const uint8_t* data, size_t length, uint32_t initial) {
        uint64_t s = initial;
        for (size_t i = 0; i < length; i++) s += i % 2 == 0 ? uint32_t{data[i]} << 8 : data[i];
        while (s >> 16) s = (s & 0xffff) + (s >> 16);
        return static_cast<uint16_t>(~s & 0xffff);
    };
    // 4096 * 64 is 262,144 bytes, so this length of 524,388 passes that mark twice and leaves a
    // tail of 100 bytes.
    constexpr size_t kLong = 4096 * 64 * 2 + 100;
    // The 8 spare bytes keep the longest length inside the buffer at each start offset from 0 to
    // 7.
    Bytes random(kLong + 8), ones(kLong + 8, 0xff), zeros(kLong + 8, 0);
    uint32_t x = 12345;
    // A fixed seed makes the data the same on each run, so a failing offset and length can be
    // reproduced. The byte is taken from bits 16 to 23 because the low bits of such a generator
    // repeat with short periods.
    for (uint8_t& b : random) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    const size_t lengths[] = {0,  1,  2,  3,  4,   5,   6,   7,   8,    9,    15,   16,           17,
                              31, 32, 33, 40, 63,  64,  65,  95,  96,   97,   127,  128,          129,
                              1514, 1515, 1591, 4096 * 64 - 1, 4096 * 64 + 65, kLong};
    for (const Bytes* data : {&random, &ones, &zeros}) {
        for (size_t offset = 0; offset < 8; offset++) {
            for (size_t length : lengths) {
                if (length > 2000 && offset > 1) continue;  // the long ones at two offsets suffice
                // 0xfffe and 0xffff sit at the edge of 16 bits, so nearly any data added to them
                // forces a carry out of the chained partial sum.
                for (uint32_t initial : {0u, 1u, 0xfffeu, 0xffffu}) {
                    ASSERT_EQ(g7::InternetChecksum(data->data() + offset, length, initial),
                              reference(data->data() + offset, length, initial))
                        << (data == &ones ? "all ones" : data == &zeros ? "all zeros" : "random") << ", offset " << offset << ", length " << length
                        << ", initial " << initial;
                }
            }
        }
    }
}

// Takes the fields by value and returns the changed copy, so the caller's own set stays as it was.
// Only the version and the two addresses change; in a tunnel these belong to the inner packet, as
// the outer ones have fields of their own.
FrameFields V6(FrameFields s)
{
    s.ip_version = 6;
    s.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    s.dst_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    return s;
}

// Builds the fields shared by the frame tests. `version` selects the inner IP header, or the only
// one without a tunnel, while `outer` selects the tunnel's header. With version 4 or outer 4 the
// addresses stay at the defaults of FrameFields.
FrameFields Make(int version, uint8_t l4, FrameFields::Encap encap = FrameFields::Encap::None, int outer = 4)
{
    FrameFields s;
    if (version == 6) s = V6(s);
    s.l4 = l4;
    // An odd payload makes the checksummed TCP or UDP segment odd too, such as 20 + 77 = 97 bytes,
    // so the frames also exercise the padding of the last byte.
    s.payload_length = 77;
    s.encap = encap;
    s.outer_ip_version = outer;
    if (outer == 6) {
        s.outer_src_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        s.outer_dst_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    return s;
}

TEST(FramesTest, OffsetsAndLengthsOfEachShape)
{
    using E = FrameFields::Encap;
    FrameFields tagged = Make(6, g7::kIpProtoUdp);
    // The tag puts 4 bytes in front of the IP header, which moves it from 14 to 18; the 40-byte
    // IPv6 header then ends at 58 and the UDP header at 66.
    tagged.vlan_tci = 0x2005;
    FrameFields options = Make(4, g7::kIpProtoTcp);
    options.ip_options = {1, 1, 1, 0};
    options.tcp_options = {1, 1, 1, 0, 1, 1, 1, 0};
    // Expected offsets in the order l3, l4, payload, inner_l2, inner_l3, inner_l4, encapsulated.
    // Without a tunnel inner_l2 is 0 and the other inner offsets repeat the outer ones. For VXLAN
    // over IPv4 they add up as 14 + 20 = 34, + 8 UDP + 8 VXLAN = 50, + 14 = 64, + 20 = 84, + 20
    // TCP = 104. NVGRE has only 8 bytes between the outer IP header and the inner Ethernet header,
    // so over IPv6 inner_l2 is 54 + 8 = 62.
    const struct {
        const char* name;
        FrameFields fields;
        g7::FrameOffsets o;
    } cases[] = {
        {"TCP4", Make(4, g7::kIpProtoTcp), {14, 34, 54, 0, 14, 34, false}},
        {"options", options, {14, 38, 66, 0, 14, 38, false}},
        {"tagged UDP6", tagged, {18, 58, 66, 0, 18, 58, false}},
        {"raw protocol", Make(4, 253), {14, 34, 34, 0, 14, 34, false}},
        {"VXLAN over IPv4", Make(4, g7::kIpProtoTcp, E::Vxlan), {14, 34, 104, 50, 64, 84, true}},
        {"VXLAN over IPv6", Make(4, g7::kIpProtoTcp, E::Vxlan, 6), {14, 54, 124, 70, 84, 104, true}},
        {"NVGRE over IPv6", Make(6, g7::kIpProtoTcp, E::Nvgre, 6), {14, 54, 136, 62, 76, 116, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const g7::FrameOffsets o = g7::OffsetsOf(c.fields);
        EXPECT_EQ(o.l3, c.o.l3);
        EXPECT_EQ(o.l4, c.o.l4);
        EXPECT_EQ(o.payload, c.o.payload);
        EXPECT_EQ(o.inner_l2, c.o.inner_l2);
        EXPECT_EQ(o.inner_l3, c.o.inner_l3);
        EXPECT_EQ(o.inner_l4, c.o.inner_l4);
        EXPECT_EQ(o.encapsulated, c.o.encapsulated);
        const Bytes f = g7::BuildFrame(c.fields);
        // Nothing follows the payload: the frame carries no trailing frame check sequence.
        ASSERT_EQ(f.size(), o.payload + 77);
        // The last payload byte is the seed plus its index, cut to 8 bits, which shows that the
        // payload runs right up to the frame's end.
        EXPECT_EQ(f[o.payload + 76], static_cast<uint8_t>(c.fields.payload_seed + 76));
        // IPv4 total length or IPv6 payload length, outer and inner.
        for (size_t l3 : {o.l3, o.inner_l3}) {
            if (f[l3] >> 4 == 4) {
                EXPECT_EQ(G7GetBe16(&f[l3 + 2]), f.size() - l3);
            } else {
                // The IPv6 length field leaves out the fixed 40-byte header, whereas the IPv4
                // total length counts its own header.
                EXPECT_EQ(G7GetBe16(&f[l3 + 4]), f.size() - l3 - 40);
            }
        }
        std::string why;
        EXPECT_TRUE(g7::ChecksumsValid(f.data(), f.size(), &why)) << why;
    }
}

// Each case changes one place in a valid frame and expects the message for exactly that layer. The
// header cases change the byte at offset 8, the time to live, which the TCP pseudo-header does not
// cover, so only the IP header sum goes wrong. Changes inside the VXLAN tunnel are reported for
// the inner layer because the outer UDP sum is 0 and therefore not checked.
TEST(FramesTest, TheValidatorFindsTheFirstWrongChecksumAtEveryLayer)
{
    using E = FrameFields::Encap;
    const FrameFields tcp4 = Make(4, g7::kIpProtoTcp);
    const FrameFields udp6 = Make(6, g7::kIpProtoUdp);
    const FrameFields vxlan = Make(4, g7::kIpProtoTcp, E::Vxlan);
    const FrameFields nvgre = Make(4, g7::kIpProtoUdp, E::Nvgre, 6);
    const g7::FrameOffsets ov = g7::OffsetsOf(vxlan);
    const g7::FrameOffsets on = g7::OffsetsOf(nvgre);
    const struct {
        const char* name;
        FrameFields fields;
        size_t flip;     // byte to change
        uint8_t value;   // new value
        const char* why; // empty: still valid
    } cases[] = {
        {"IPv4 header", tcp4, 22, 1, "IPv4 header checksum"},
        {"TCP payload", tcp4, 60, 0, "TCP checksum"},
        {"UDP6 payload", udp6, 70, 0, "UDP checksum"},
        {"UDP6 checksum 0 is no escape", udp6, 60, 0, "UDP checksum"},
        {"outer IPv4 header", vxlan, 22, 1, "IPv4 header checksum"},
        {"inner IPv4 header", vxlan, ov.inner_l3 + 8, 1, "inner IPv4 header checksum"},
        {"inner TCP payload", vxlan, ov.payload + 3, 0, "inner TCP checksum"},
        {"inner UDP over NVGRE", nvgre, on.payload + 3, 0, "inner UDP checksum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes f = g7::BuildFrame(c.fields);
        // This case has to clear both bytes of the UDP checksum, at 14 + 40 + 6 = 60, so it
        // bypasses the single-byte change. IPv6 does not allow a zero UDP checksum to mean "none",
        // unlike the IPv4 case further down.
        if (std::string(c.name) == "UDP6 checksum 0 is no escape") {
            f[60] = 0;
            f[61] = 0;
        } else {
            // If the byte already held the new value the frame would stay valid and the case would
            // test nothing.
            ASSERT_NE(f[c.flip], c.value);
            f[c.flip] = c.value;
        }
        std::string why;
        EXPECT_EQ(g7::ChecksumsValid(f.data(), f.size(), &why), *c.why == 0);
        EXPECT_EQ(why, c.why);
    }
    // The builder leaves the VXLAN UDP sum 0, as tunnel endpoints do, and it passes.
    const Bytes tunnel = g7::BuildFrame(vxlan);
    // The outer UDP header starts at 34 and its checksum lies 6 bytes in, at 40.
    EXPECT_EQ(G7GetBe16(&tunnel[40]), 0);
    EXPECT_TRUE(g7::ChecksumsValid(tunnel.data(), tunnel.size()));
    // A UDP checksum of 0 over IPv4 means none.
    FrameFields udp4 = Make(4, g7::kIpProtoUdp);
    Bytes f = g7::BuildFrame(udp4);
    f[40] = 0;
    f[41] = 0;
    EXPECT_TRUE(g7::ChecksumsValid(f.data(), f.size()));
    // Left to an offload: zero sums do not pass.
    Bytes unfilled = g7::BuildFrame(tcp4, false);
    EXPECT_EQ(G7GetBe16(&unfilled[24]), 0);
    EXPECT_EQ(G7GetBe16(&unfilled[50]), 0);
    EXPECT_FALSE(g7::ChecksumsValid(unfilled.data(), unfilled.size()));
    // Ethernet padding after the datagram is not part of it.
    Bytes padded = g7::BuildFrame(tcp4);
    // The validator has to take the segment's end from the IPv4 total length, here 20 + 20 + 77 =
    // 117, and not from the buffer size; otherwise the 0xee bytes would enter the TCP sum.
    padded.resize(padded.size() + 6, 0xee);
    EXPECT_TRUE(g7::ChecksumsValid(padded.data(), padded.size()));
    // A truncated frame fails instead of reading past its end.
    Bytes cut = g7::BuildFrame(tcp4);
    // 40 bytes end inside the TCP header, which spans 34 to 54, while the intact IPv4 header still
    // announces 117 bytes.
    cut.resize(40);
    EXPECT_FALSE(g7::ChecksumsValid(cut.data(), cut.size()));
}

// --- Wires ----------------------------------------------------------------------------

constexpr uint32_t kRequest = 0x00800000, kWrite = 0x00200000, kExecute = 0x00100000;
constexpr uint32_t kAllocate = 0x80000000, kStart = 0x10000000;

// One adapter with an Ethernet egress queue that sends immediate frames.
class Sender {
public:
    // Creates an adapter of its own on the given machine; the other constructor leaves owned_
    // empty and merely borrows one.
    explicit Sender(g7::Machine& machine)
    {
        g7::SimAdapterConfig config{};
        config.chip = g7::ChipGeneration::G9;
        owned_ = std::make_unique<g7::SimAdapter>(machine, config);
        Open(*owned_);
    }
    // On an adapter someone else keeps (a bus child's).
    explicit Sender(g7::SimAdapter& adapter) { Open(adapter); }

    // Sets up the two queues with two mailbox commands whose order matters: the second embeds a
    // 16-bit value from the reply to the first. Both rings must be allocated before their command,
    // since the command carries the ring's physical address. All command fields are big-endian.
    void Open(g7::SimAdapter& adapter)
    {
        adapter_ = &adapter;
        iq_ring_ = Alloc(16 * 64);
        uint8_t cmd[64] = {};
        G7PutBe32(cmd, 0x10u << 24 | kRequest | kWrite | kExecute);
        G7PutBe32(cmd + 4, kAllocate | kStart | 4);
        G7PutBe32(cmd + 0x10, 0x1000u);
        G7PutBe16(cmd + 0x14, (1 | 4) << 12 | 2);
        G7PutBe16(cmd + 0x16, 16);
        G7PutBe64(cmd + 0x18, iq_ring_.second);
        uint8_t reply[64] = {};
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        // One 64-byte slot more than Send uses; the command below passes the same count, kEntries
        // + 1 = 33. Send wraps at kEntries and so leaves the last slot alone.
        ring_ = Alloc(kEntries * 64 + 64);
        uint8_t eq[48] = {};
        G7PutBe32(eq, 0x12u << 24 | kRequest | kWrite | kExecute);
        G7PutBe32(eq + 4, kAllocate | kStart | 3);
        // The low half ties this queue to the first one through the value at bytes 10 and 11 of
        // its reply.
        G7PutBe32(eq + 0x10, 0x00300000u | G7GetBe16(reply + 0x0a));
        G7PutBe32(eq + 0x14, 0x01350000u | (kEntries + 1));
        G7PutBe64(eq + 0x18, ring_.second);
        EXPECT_EQ(adapter_->FirmwareMailbox(eq, 48, nullptr), 0);
        // No reply buffer was passed, so the new queue's id is read back from the command buffer
        // itself. Only its low 20 bits are kept.
        eq_ = G7GetBe32(eq + 8) & 0xfffff;
    }

    // Frees both rings through the adapter that allocated them, with the same length and cache
    // flag. A borrowed adapter must therefore outlive its Sender; an owned one does so by itself,
    // because members are destroyed after this body has run.
    ~Sender()
    {
        for (auto* b : {&iq_ring_, &ring_}) {
            PHYSICAL_ADDRESS pa;
            pa.QuadPart = static_cast<LONGLONG>(b->second);
            PDMA_ADAPTER dma = adapter_->dma_adapter();
            dma->DmaOperations->FreeCommonBuffer(dma, b->length, pa, b->first, TRUE);
        }
    }

    g7::SimAdapter& adapter() { return *adapter_; }

    // One frame of at most 96 bytes as immediate data out of `interface`.
    void Send(ULONG interface, const Bytes& frame)
    {
        const ULONG length = static_cast<ULONG>(frame.size());
        // 32 bytes of headers come before the frame, and the whole is rounded up to 64-byte
        // descriptors. A 74-byte frame needs 106 bytes, so two descriptors or 128 bytes,
        // zero-filled behind the frame.
        Bytes wr((32 + length + 63) / 64 * 64, 0);
        std::copy(frame.begin(), frame.end(), wr.begin() + 32);
        G7PutBe32(wr.data(), 0x08u << 24 | (16 + length));
        G7PutBe32(wr.data() + 16, 0xEEu << 24 | interface << 16);
        G7PutBe16(wr.data() + 22, static_cast<USHORT>(length));
        G7PutBe64(wr.data() + 24, 0xC000000000000000ull);
        // The request's size in 16-byte units, rounded up: for 74 bytes (32 + 74 + 15) / 16 = 7.
        G7PutBe32(wr.data() + 4, static_cast<ULONG>((32 + length + 15) / 16));
        const ULONG descriptors = static_cast<ULONG>(wr.size() / 64);
        for (ULONG d = 0; d < descriptors; d++) {
            // Copying one descriptor at a time lets a request wrap: with pidx_ at 31 and two
            // descriptors, the slots written are 31 and 0. No count of free slots is kept, so the
            // device must have consumed the old descriptors by the time the ring comes round.
            std::memcpy(ring_.first + ((pidx_ + d) % kEntries) * 64, wr.data() + d * 64, 64);
        }
        pidx_ = (pidx_ + descriptors) % kEntries;
        ULONG64 offset = 0;
        ULONG id = 0;
        ASSERT_EQ(adapter_->QueueDoorbellOffset(eq_, false, &offset, &id), 0);
        // The descriptors must be visible in memory before the doorbell tells the device to fetch
        // them.
        KeMemoryBarrier();
        // The value written is the number of new descriptors, not a ring position. The tests read
        // port counters straight after Send, so they count on the frame having been processed
        // within this write.
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), descriptors);
    }

private:
    static constexpr ULONG kEntries = 32;
    // A shared buffer as seen from both sides: `first` is the address the CPU uses and `second`
    // the one given to the device. The length is kept because freeing the buffer needs it again.
    struct Dma {
        uint8_t* first;
        ULONG64 second;
        ULONG length;
    };
    // Returns zeroed memory, so the rings start out without stale contents.
    Dma Alloc(ULONG length)
    {
        PDMA_ADAPTER dma = adapter_->dma_adapter();
        PHYSICAL_ADDRESS pa{};
        auto* va = static_cast<uint8_t*>(dma->DmaOperations->AllocateCommonBuffer(dma, length, &pa, TRUE));
        EXPECT_NE(va, nullptr);
        std::memset(va, 0, length);
        return {va, static_cast<ULONG64>(pa.QuadPart), length};
    }

    std::unique_ptr<g7::SimAdapter> owned_;
    g7::SimAdapter* adapter_ = nullptr;
    Dma iq_ring_{}, ring_{};
    ULONG eq_ = 0;
    // Next slot to write, kept within 0 to kEntries - 1.
    ULONG pidx_ = 0;
};

// Two independent senders on one machine, each with its own adapter. The order of the members
// matters: the machine comes first, then the scope that makes it current, then the adapters built
// on it. The capture path holds the process id and the test name, so tests running at the same
// time do not share a file.
class WireTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<Sender> a_ = std::make_unique<Sender>(machine_);
    std::unique_ptr<Sender> b_ = std::make_unique<Sender>(machine_);
    std::string path_ = (std::filesystem::temp_directory_path() /
                         ("g7_wire_" + std::to_string(::getpid()) + "_" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap"))
                            .string();

    // Faults are collected before a sender is reset, since its adapter goes with it. The machine
    // is shut down last, when both senders have released what they held, so whatever it reports
    // was really left behind. Wires are locals of the test bodies and are gone by now.
    void TearDown() override
    {
        std::filesystem::remove(path_);
        for (auto* s : {&a_, &b_}) {
            if (*s) {
                for (const auto& f : (*s)->adapter().Faults()) ADD_FAILURE() << "device fault: " << f;
            }
            s->reset();
        }
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // A 74-byte frame, small enough for Send. The seed changes the payload, so tests can tell
    // frames apart and rebuild an expected one by passing the same seed.
    static Bytes Frame(uint8_t seed)
    {
        FrameFields s;
        s.payload_length = 20;
        s.payload_seed = seed;
        return g7::BuildFrame(s);
    }

    // Reads the file while a capture may still be open, so the tests rely on each record having
    // reached the file by then. A file that cannot be opened gives an empty result.
    Bytes ReadFile()
    {
        std::ifstream in(path_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

// The top byte is cast before the shift because a value of 0x80 or more would otherwise reach the
// sign bit of an int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

TEST_F(WireTest, FramesCrossBothWaysCountedAndCapturedInNanosecondPcap)
{
    g7::Wire wire(a_->adapter(), 0, b_->adapter(), 1);
    ASSERT_TRUE(wire.CaptureTo(path_));
    const Bytes header = ReadFile();
    // The first four bytes are 0xa1b23c4d in little-endian order, the pcap magic for nanosecond
    // timestamps. Then come version 2.4, a snapshot length of 65,535 and link type 1, Ethernet.
    // The header is on disk before a frame has been sent.
    const Bytes expected_header = {0x4d, 0x3c, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0,    0xff, 0xff, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(header, expected_header);

    std::vector<bool> seen;
    wire.SetFrameObserver([&](bool from_a, const uint8_t*, size_t) { seen.push_back(from_a); });
    // The extra 250 microseconds put a part below one second into the time, so both timestamp
    // fields of the record matter.
    machine_.Advance(g7::Seconds(3) + g7::Microseconds(250));
    const g7::Ticks sent_at = machine_.Now();
    const Bytes f1 = Frame(1);
    a_->Send(0, f1);
    const Bytes f2 = Frame(2);
    b_->Send(1, f2);

    EXPECT_EQ(wire.FromA().frames, 1u);
    EXPECT_EQ(wire.FromA().bytes, f1.size());
    EXPECT_EQ(wire.FromB().frames, 1u);
    EXPECT_EQ(b_->adapter().PortCounters(1).rx_frames, 1u);
    EXPECT_EQ(b_->adapter().PortCounters(1).rx_bytes, f1.size());
    EXPECT_EQ(a_->adapter().PortCounters(0).rx_frames, 1u);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    // With a wire attached, sent frames go to the other end and are not kept in the adapter's own
    // store.
    EXPECT_TRUE(a_->adapter().TakeTransmittedFrames(0).empty());

    const Bytes file = ReadFile();
    // A 24-byte file header, then for each frame a 16-byte record header and its bytes: 24 + 32 +
    // 148 = 204.
    ASSERT_EQ(file.size(), 24 + 2 * 16 + f1.size() + f2.size());
    const uint8_t* record = file.data() + 24;
    EXPECT_EQ(Le32(record), static_cast<uint32_t>(sent_at / g7::kTicksPerSecond));
    // A tick is 100 ns, so a remainder of 2,500 ticks is written as 250,000 ns.
    EXPECT_EQ(Le32(record + 4), static_cast<uint32_t>(sent_at % g7::kTicksPerSecond * 100));
    EXPECT_EQ(Le32(record + 8), f1.size());
    // Captured length and original length are equal, as the frame was not cut.
    EXPECT_EQ(Le32(record + 12), f1.size());
    EXPECT_EQ(Bytes(record + 16, record + 16 + f1.size()), f1);
    const uint8_t* second = record + 16 + f1.size();
    EXPECT_EQ(Bytes(second + 16, second + 16 + f2.size()), f2);
}

// On a 10 Gb/s link a 74-byte frame takes (74 + 24) * 8 bits = 78.4 ns: a burst sent
// at one instant is stamped frame after frame, each end on its own.
TEST_F(WireTest, ACaptureSpacesABurstByTheLinksSpeed)
{
    g7::Wire wire(a_->adapter(), 0, b_->adapter(), 1);
    std::string why;
    // The test shares the file with the wire, so that it can ask for the record count and size
    // afterwards.
    std::shared_ptr<g7::PcapFile> file = g7::PcapFile::Create(path_, g7::PcapFile::kNoBound, &why);
    ASSERT_NE(file, nullptr) << why;
    wire.CaptureTo(file);
    wire.SetLinkSpeed(10'000);
    machine_.Advance(g7::Seconds(2));
    const uint64_t start_ns = static_cast<uint64_t>(machine_.Now()) * 100;
    // The simulated clock is not advanced between the sends, so any difference in the timestamps
    // comes from the link speed alone.
    for (uint8_t i = 0; i < 3; i++) a_->Send(0, Frame(i));
    b_->Send(1, Frame(9));
    const Bytes f = Frame(0);
    ASSERT_EQ(f.size(), 74u);
    const Bytes file_bytes = ReadFile();
    ASSERT_EQ(file_bytes.size(), 24 + 4 * (16 + f.size()));
    // B's frame left at start_ns on its own side; in the one file of both directions it
    // comes no earlier than A's last, so the records stay in time order.
    const uint64_t expected_ns[] = {start_ns, start_ns + 78, start_ns + 156, start_ns + 156};  // 78.4 ns, 156.8 ns
    for (size_t i = 0; i < 4; i++) {
        const uint8_t* record = file_bytes.data() + 24 + i * (16 + f.size());
        // The unsigned long long factor widens the seconds first; in 32 bits the product would
        // overflow from 5 seconds on. Fractions are dropped: 78.4 ns is stored as 78 and 156.8 ns
        // as 156.
        EXPECT_EQ(Le32(record) * 1'000'000'000ull + Le32(record + 4), expected_ns[i]) << "record " << i;
    }
    EXPECT_EQ(file->records(), 4u);
    EXPECT_EQ(file->size(), file_bytes.size());
}

TEST_F(WireTest, ACaptureStopsAtItsBoundAndTheWireCarriesOn)
{
    g7::Wire wire(a_->adapter(), 0, b_->adapter(), 1);
    const size_t record = 16 + Frame(0).size();
    std::string why;
    // Room for two and a half records: 24 + 180 + 45 = 249 bytes. A third record would need 294,
    // so it must be left out entirely and not cut short.
    std::shared_ptr<g7::PcapFile> file = g7::PcapFile::Create(path_, 24 + 2 * record + record / 2, &why);
    ASSERT_NE(file, nullptr) << why;
    wire.CaptureTo(file);
    for (uint8_t i = 0; i < 4; i++) a_->Send(0, Frame(i));
    EXPECT_EQ(wire.FromA().frames, 4u);
    EXPECT_EQ(b_->adapter().PortCounters(1).rx_frames, 4u);
    EXPECT_TRUE(file->full());
    EXPECT_EQ(file->records(), 2u) << "whole records only";
    EXPECT_EQ(ReadFile().size(), 24 + 2 * record);
    // Reaching the bound is a normal end of the capture, so closing succeeds and no error is
    // recorded.
    EXPECT_TRUE(file->Close(&why)) << why;
    EXPECT_TRUE(file->error().empty());
}

TEST(PcapFileTest, APathThatCannotBeWrittenIsRefusedWithTheSystemsReason)
{
    const std::string missing_dir = "/nonexistent-g7-dir/x.pcap";
    // The last case uses a path in the temporary directory with a bound of 10 bytes, less than the
    // 24-byte file header, so there the bound is the reason for refusal and not the path.
    struct Case {
        std::string path;
        uint64_t bound;
        const char* reason;
    } cases[] = {
        {missing_dir, g7::PcapFile::kNoBound, "No such file or directory"},
        {"", g7::PcapFile::kNoBound, "No such file or directory"},
        {std::filesystem::temp_directory_path().string(), g7::PcapFile::kNoBound, "Is a directory"},
        {(std::filesystem::temp_directory_path() / ("g7_bound_" + std::to_string(::getpid()))).string(), 10,
         "too large"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(g7::PcapFile::Create(c.path, c.bound, &why), nullptr) << c.path;
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_NE(why.find("cannot write " + c.path), std::string::npos) << why;
    }
}

TEST_F(WireTest, ALoopbackPlugReturnsThePortsFramesAndUnpluggingRestoresTheStore)
{
    {
        // Both ends are the same port. A frame sent there counts as coming from A only and is
        // received once, without being sent round again.
        g7::Wire plug(a_->adapter(), 2, a_->adapter(), 2);
        a_->Send(2, Frame(7));
        const g7::SimPortCounters c = a_->adapter().PortCounters(2);
        EXPECT_EQ(c.tx_frames, 1u);
        EXPECT_EQ(c.rx_frames, 1u);
        // The frame came back over the wire as ordinary received traffic, so the adapter's
        // separate loopback counter stays at zero.
        EXPECT_EQ(c.loopback_frames, 0u);
        EXPECT_EQ(plug.FromA().frames, 1u);
        EXPECT_EQ(plug.FromB().frames, 0u);
    }
    // The wire was destroyed with the block above. The frame now lands in the adapter's store and
    // the receive count stays at 1.
    a_->Send(2, Frame(8));
    EXPECT_EQ(a_->adapter().PortCounters(2).rx_frames, 1u);
    EXPECT_EQ(a_->adapter().TakeTransmittedFrames(2), std::vector<Bytes>{Frame(8)});
}

// --- Pulling the cable -----------------------------------------------------------------

// Two bus children's adapters on one machine, joined at port 0 by a wire that follows
// their links.
class LinkPullTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<g7::BusChild> bus_a_ = MakeChild(0x0a);
    std::unique_ptr<g7::BusChild> bus_b_ = MakeChild(0x0b);
    std::unique_ptr<Sender> a_ = std::make_unique<Sender>(bus_a_->adapter());
    std::unique_ptr<Sender> b_ = std::make_unique<Sender>(bus_b_->adapter());

    // The senders go before the bus children because a Sender frees its rings through the child's
    // adapter. Faults are read while the adapters still exist, and the machine is shut down once
    // all of them are gone.
    void TearDown() override
    {
        for (g7::BusChild* c : {bus_a_.get(), bus_b_.get()}) {
            for (const auto& f : c->adapter().Faults()) ADD_FAILURE() << "device fault: " << f;
        }
        a_.reset();
        b_.reset();
        bus_a_.reset();
        bus_b_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    static std::unique_ptr<g7::BusChild> MakeChild(UCHAR mac_last)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        // A different last byte gives the two adapters distinct MAC addresses.
        config.mac_address[5] = mac_last;
        return std::make_unique<g7::BusChild>(std::move(config));
    }

    static Bytes Frame(uint8_t seed)
    {
        FrameFields s;
        s.payload_length = 20;
        s.payload_seed = seed;
        return g7::BuildFrame(s);
    }

    uint64_t ReceivedAtA() { return bus_a_->adapter().PortCounters(0).rx_frames; }
    uint64_t ReceivedAtB() { return bus_b_->adapter().PortCounters(0).rx_frames; }
};

// Before the cut a frame crosses each way; while the cable is pulled or either port's
// link is down (whoever took it down) nothing crosses and each lost frame is counted,
// unobserved; once joined again frames cross at once.
TEST_F(LinkPullTest, NothingCrossesWhileThePlugIsOutOrEitherLinkIsDown)
{
    // Read before any cut, so that each join can bring the port up again with the settings it had.
    const ULONG speed = bus_a_->config().link_speed_mbps;
    const UCHAR pause = bus_a_->config().pause_bits;
    struct Case {
        const char* name;
        std::function<void(g7::Wire&)> cut, join;
    } cases[] = {
        {"cable pulled", [](g7::Wire& w) { w.Pull(); }, [](g7::Wire& w) { w.Replug(); }},
        {"A's link down", [&](g7::Wire&) { bus_a_->SetPortLink(false, speed, pause); },
         [&](g7::Wire&) { bus_a_->SetPortLink(true, speed, pause); }},
        {"B's link down", [&](g7::Wire&) { bus_b_->SetPortLink(false, speed, pause); },
         [&](g7::Wire&) { bus_b_->SetPortLink(true, speed, pause); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The port counters belong to the adapters and run on through all three cases, so they are
        // compared with these starting values. The wire is new in each case and its counts start
        // at zero.
        const uint64_t at_a = ReceivedAtA(), at_b = ReceivedAtB();
        g7::Wire wire(*bus_a_, 0, *bus_b_, 0);
        int observed = 0;
        wire.SetFrameObserver([&](bool, const uint8_t*, size_t) { observed++; });
        a_->Send(0, Frame(1));
        b_->Send(0, Frame(2));
        EXPECT_EQ(ReceivedAtB(), at_b + 1);
        EXPECT_EQ(ReceivedAtA(), at_a + 1);

        c.cut(wire);
        for (uint8_t i = 0; i < 3; i++) a_->Send(0, Frame(10 + i));
        b_->Send(0, Frame(20));
        EXPECT_EQ(ReceivedAtB(), at_b + 1);
        EXPECT_EQ(ReceivedAtA(), at_a + 1);
        EXPECT_EQ(wire.FromA().lost_frames, 3u);
        EXPECT_EQ(wire.FromB().lost_frames, 1u);
        // While the link is down a frame sent adds to lost_frames only; `frames` still holds the
        // one from before the cut.
        EXPECT_EQ(wire.FromA().frames, 1u) << "a lost frame never crossed";
        EXPECT_EQ(observed, 2);

        c.join(wire);
        a_->Send(0, Frame(3));
        b_->Send(0, Frame(4));
        EXPECT_EQ(ReceivedAtB(), at_b + 2);
        EXPECT_EQ(ReceivedAtA(), at_a + 2);
        EXPECT_EQ(wire.FromA().frames, 2u);
        // Joining does not reset the count of lost frames.
        EXPECT_EQ(wire.FromA().lost_frames, 3u);
        EXPECT_TRUE(bus_a_->PortLinkUp());
        EXPECT_TRUE(bus_b_->PortLinkUp());
    }
}

// Pulling takes both ports' links down through their bus children (what the drivers'
// link callbacks and the link query then report) and keeps the configured speed and
// pause for the replug; a second pull or replug in a row changes nothing.
TEST_F(LinkPullTest, PullTakesBothLinksDownAndReplugRestoresTheConfiguredLink)
{
    // The two ports get different speeds and pause bits, so restoring one side's settings on the
    // other would show up.
    bus_a_->SetPortLink(true, 25'000, VBD_PAUSE_BIT_RX, false);
    bus_b_->SetPortLink(true, 100'000, VBD_PAUSE_BIT_TX, false);
    g7::Wire wire(*bus_a_, 0, *bus_b_, 0);
    EXPECT_FALSE(wire.pulled());
    // Replugging a cable that was not pulled must have no effect.
    wire.Replug();
    EXPECT_FALSE(wire.pulled());
    // The second Pull finds the links already down and must not take that as the state to restore.
    // The second round shows that the first left nothing behind that breaks a later pull.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        wire.Pull();
        wire.Pull();
        EXPECT_TRUE(wire.pulled());
        EXPECT_FALSE(bus_a_->PortLinkUp());
        EXPECT_FALSE(bus_b_->PortLinkUp());
        EXPECT_FALSE(bus_a_->config().link_up);
        wire.Replug();
        wire.Replug();
        EXPECT_FALSE(wire.pulled());
        EXPECT_TRUE(bus_a_->PortLinkUp());
        EXPECT_TRUE(bus_b_->PortLinkUp());
        EXPECT_EQ(bus_a_->config().link_speed_mbps, 25'000u);
        EXPECT_EQ(bus_a_->config().pause_bits, VBD_PAUSE_BIT_RX);
        EXPECT_EQ(bus_b_->config().link_speed_mbps, 100'000u);
        EXPECT_EQ(bus_b_->config().pause_bits, VBD_PAUSE_BIT_TX);
    }
}

// Two machines, each with one G9 bus child and a sender on it; at the end no device
// fault and nothing left on either.
class LinkPullAcrossMachinesTest : public ::testing::Test {
protected:
    // Each bus child and its sender are built while their own machine is the current one. The
    // inner blocks end one scope before the next begins.
    void SetUp() override
    {
        {
            g7::MachineScope scope(ma);
            bus_a = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
            a = std::make_unique<Sender>(bus_a->adapter());
        }
        {
            g7::MachineScope scope(mb);
            bus_b = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
            b = std::make_unique<Sender>(bus_b->adapter());
        }
    }
    void TearDown() override
    {
        // Each side is taken apart under its own machine's scope, the sender before the bus child
        // whose adapter it uses. Both machines are shut down only after both sides are empty.
        for (auto [machine, bus, sender] : {std::tuple{&ma, &bus_a, &a}, std::tuple{&mb, &bus_b, &b}}) {
            g7::MachineScope scope(*machine);
            for (const auto& f : (*bus)->adapter().Faults()) ADD_FAILURE() << "device fault: " << f;
            sender->reset();
            bus->reset();
        }
        for (g7::Machine* m : {&ma, &mb}) {
            for (const auto& f : m->Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
        }
    }

    g7::Machine ma, mb;
    std::unique_ptr<g7::BusChild> bus_a, bus_b;
    std::unique_ptr<Sender> a, b;
};

// Between two machines frames wait on the wire until delivered: those waiting when the
// cable is cut, or when the receiving port's link goes down, are lost with it.
TEST_F(LinkPullAcrossMachinesTest, FramesWaitingOnTheWireAreLostWithTheLink)
{
    // The doorbell write in Send has to happen with A's machine current, so the scope lasts just
    // for the call. The frame then waits until the test calls Deliver.
    auto send_from_a = [&](uint8_t seed) {
        g7::MachineScope scope(ma);
        FrameFields f;
        f.payload_length = 20;
        f.payload_seed = seed;
        a->Send(0, g7::BuildFrame(f));
    };
    const ULONG speed = bus_b->config().link_speed_mbps;
    {
        auto wire = std::make_unique<g7::Wire>(*bus_a, 0, *bus_b, 0);
        send_from_a(1);
        // Deliver returns true when it handed over a frame, and false below when nothing was left
        // to hand over.
        EXPECT_TRUE(wire->Deliver());
        EXPECT_EQ(bus_b->adapter().PortCounters(0).rx_frames, 1u);

        send_from_a(2);
        send_from_a(3);
        wire->Pull();
        EXPECT_FALSE(wire->Deliver()) << "what waited went with the cable";
        EXPECT_EQ(wire->FromA().lost_frames, 2u);
        wire->Replug();

        // This frame is put on the wire while both links are up and is lost only because B's link
        // goes down before Deliver. It brings the count from 2 to 3.
        send_from_a(4);
        {
            g7::MachineScope scope(mb);
            bus_b->SetPortLink(false, speed, 0);
        }
        wire->Deliver();
        EXPECT_EQ(wire->FromA().lost_frames, 3u);
        {
            g7::MachineScope scope(mb);
            bus_b->SetPortLink(true, speed, 0);
        }
        send_from_a(5);
        EXPECT_TRUE(wire->Deliver());
        // Only the frames with seeds 1 and 5 arrived; 2 and 3 went with the cable and 4 with B's
        // link.
        EXPECT_EQ(bus_b->adapter().PortCounters(0).rx_frames, 2u);
        // All five sends count here, including the three lost ones. This differs from a frame sent
        // while the link is already down, which is counted as lost only.
        EXPECT_EQ(wire->FromA().frames, 5u) << "a frame lost while waiting had been put on the cable";
    }
}

// A station beside B takes what A sends to its address (B sees none of it), and what it
// sends reaches A as B's frames do: held with them, lost with them.
TEST_F(LinkPullAcrossMachinesTest, AStationBesideBTakesItsFramesAndAnswersAsBDoes)
{
    const uint8_t station[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x01};
    // The frames for the station and for B differ in destination address and seed; otherwise they
    // use the same defaults.
    auto frame = [&](bool to_station, uint8_t seed) {
        FrameFields f;
        f.payload_length = 20;
        f.payload_seed = seed;
        if (to_station) std::memcpy(f.dst_mac.data(), station, 6);
        return g7::BuildFrame(f);
    };
    {
        g7::Wire wire(*bus_a, 0, *bus_b, 0);
        std::vector<Bytes> taken;
        // The bytes are copied into `taken`, so the checks do not depend on how long the wire
        // keeps its buffer.
        wire.SetStationBesideB(station, [&](const uint8_t* f, size_t n) { taken.emplace_back(f, f + n); });
        {
            g7::MachineScope scope(ma);
            a->Send(0, frame(true, 1));
            a->Send(0, frame(false, 2));
        }
        wire.Deliver();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0], frame(true, 1));
        EXPECT_EQ(bus_b->adapter().PortCounters(0).rx_frames, 1u) << "B's frame only";
        // The wire counts both frames from A, whichever of the two receivers took them.
        EXPECT_EQ(wire.FromA().frames, 2u);

        const Bytes answer = frame(false, 3);
        // The `false` selects the direction from B to A. Holding keeps the station's frame waiting
        // instead of losing it, so it arrives once the flow is set back to Carry.
        wire.SetFlow(false, g7::Wire::Flow::Hold);
        wire.SendFromStation(answer.data(), answer.size());
        EXPECT_FALSE(wire.Deliver()) << "held with B's frames";
        wire.SetFlow(false, g7::Wire::Flow::Carry);
        EXPECT_TRUE(wire.Deliver());
        EXPECT_EQ(bus_a->adapter().PortCounters(0).rx_frames, 1u);
        wire.Pull();
        wire.SendFromStation(answer.data(), answer.size());
        // Sent while the cable is out, the answer is counted as lost at once, without a call to
        // Deliver.
        EXPECT_EQ(wire.FromB().lost_frames, 1u) << "lost with the cable";
        wire.Replug();
        // An empty handler removes the station, so its address no longer diverts frames from B.
        wire.SetStationBesideB(station, {});
        {
            g7::MachineScope scope(ma);
            a->Send(0, frame(true, 4));
        }
        wire.Deliver();
        EXPECT_EQ(taken.size(), 1u) << "no station: the frame goes to B";
    }
}

}  // namespace
