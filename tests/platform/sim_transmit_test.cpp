// The simulated adapter's transmit engine driven by hand-made Ethernet work requests:
// every frame that reaches a port is compared byte for byte with one the frame
// builder makes independently, and must carry valid checksums.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7_formats.h"
#include "wdm.h"
#include "sim_dma_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using g7::FrameFields;

// These three bits and the PF number in bits 8 and up go into word 0 of each firmware command that
// Start sends; the two bits below go into word 1, above the command's length in 16-byte units.
constexpr uint32_t kTxRequest = 0x00800000, kTxWrite = 0x00200000, kTxExecute = 0x00100000;
constexpr uint32_t kTxAllocate = 0x80000000, kTxStart = 0x10000000;
constexpr uint8_t kTxPf = 1;
// Bits 63 and 62. CsumWord sets bit 63 on its own for type 12 to turn the L4 sum off, so a request
// for no offload at all needs both.
constexpr ULONG64 kNoOffload = 0xC000000000000000ull;

using simtest::Buffer;

// One piece of a frame: its byte count and the bus address the adapter reads it from, not the
// virtual address the test writes through.
struct SglEntry {
    ULONG length;
    ULONG64 address;
};

// A work request as the driver lays it out; Finish() pads it to 16 bytes and writes
// len16 into header word 1.
struct WorkRequest {
    // The request so far. Each builder method appends at the end, so the order of the calls is the
    // layout: header, large-send block if there is one, TX_PKT_XT, then data.
    Bytes b;

    // Header word 0 (opcode, immediate length); `size` 16 (PF), 32 (VF and 0x1C).
    static WorkRequest Header(uint8_t opcode, ULONG immediate, size_t size = 16)
    {
        // The caller works out the immediate length, which counts the control blocks after the
        // header and any inline frame bytes but no padding: 16 for TX_PKT_XT and a list, 32 with a
        // large-send block, 16 + length for an inline frame.
        WorkRequest wr;
        wr.b.assign(size, 0);
        G7PutBe32(wr.b.data(), static_cast<ULONG>(opcode) << 24 | immediate);
        return wr;
    }
    // Appends the 16-byte large-send block, which has to come before TX_PKT_XT. Header lengths are
    // stored in 4-byte units, so both must be multiples of 4: IPv4 with 20 and 20 bytes gives
    // 0xEDC00055, IPv6 with 40 and 20 gives 0xEDD000A5.
    WorkRequest& Lso(bool ipv6, size_t ip_header, size_t tcp_header, ULONG mss, ULONG frame_length)
    {
        uint8_t c[16] = {};
        G7PutBe32(c, 0xEDu << 24 | 1u << 23 | 1u << 22 | (ipv6 ? 1u << 20 : 0u) |
                         static_cast<ULONG>(ip_header / 4) << 4 | static_cast<ULONG>(tcp_header / 4));
        G7PutBe16(c + 6, static_cast<USHORT>(mss));
        G7PutBe32(c + 12, frame_length);
        b.insert(b.end(), c, c + 16);
        return *this;
    }
    // Appends the block that names the interface, the frame length and the checksum control word.
    // The length is that of the frame as handed over, before a tag is inserted or a large send is
    // cut, and it has to fit in 16 bits.
    WorkRequest& TxPktXt(ULONG interface, ULONG frame_length, ULONG64 csum, bool timestamp = false)
    {
        uint8_t c[16] = {};
        G7PutBe32(c, 0xEEu << 24 | (timestamp ? 1u << 23 : 0u) | interface << 16 | kTxPf << 8);
        G7PutBe16(c + 6, static_cast<USHORT>(frame_length));
        G7PutBe64(c + 8, csum);
        b.insert(b.end(), c, c + 16);
        return *this;
    }
    // Appends frame bytes inline and pads the request to 16 bytes, so that a list added afterwards
    // starts on a 16-byte boundary.
    WorkRequest& Immediate(const Bytes& data)
    {
        b.insert(b.end(), data.begin(), data.end());
        Pad();
        return *this;
    }
    // Appends a gather list, which needs at least one entry because the first sits in the 16-byte
    // list header. Passing `nsge` changes just the count written there, not the entries, which
    // lets a test claim more than it supplies.
    WorkRequest& Sgl(const std::vector<SglEntry>& entries, std::optional<ULONG> nsge = std::nullopt)
    {
        const size_t n = entries.size();
        const size_t start = b.size();
        // Further entries go in pairs of 24 bytes, two lengths and then two addresses; an unpaired
        // last one takes 16. One entry needs 16 bytes, two need 32, three need 40 and four need
        // 56.
        b.resize(start + 16 + (n - 1) / 2 * 24 + ((n - 1) & 1) * 16, 0);
        uint8_t* p = b.data() + start;
        G7PutBe32(p, 0x82u << 24 | nsge.value_or(static_cast<ULONG>(n)));
        G7PutBe32(p + 4, entries[0].length);
        G7PutBe64(p + 8, entries[0].address);
        for (size_t i = 1; i < n; i++) {
            // Entries 1 and 2 share the pair at offset 16, entry 3 opens the next one at offset
            // 40. The second of a pair has its length at +4 and its address at +16.
            uint8_t* pair = p + 16 + (i - 1) / 2 * 24;
            const bool second = ((i - 1) & 1) != 0;
            G7PutBe32(pair + (second ? 4 : 0), entries[i].length);
            G7PutBe64(pair + (second ? 16 : 8), entries[i].address);
        }
        return *this;
    }
    // Rounds up to a multiple of 16: 56 bytes become 64, while 128 stay 128.
    void Pad() { b.resize((b.size() + 15) / 16 * 16, 0); }
    // Call this last, because the length in word 1 is taken from the final size: 64 bytes give 4.
    // `update_bits` share that word and must stay clear of the length. The result is a copy, so a
    // test can still patch it before posting.
    Bytes Finish(ULONG update_bits = 0)
    {
        Pad();
        G7PutBe32(b.data() + 4, update_bits | static_cast<ULONG>(b.size() / 16));
        return b;
    }
};

// The checksum control word the driver computes: type and IP header length, the
// Ethernet-length code at bit 34 (G7/G8) or 32 (G9); IP-only also turns L4 off.
ULONG64 CsumWord(ULONG type, size_t ip_header, size_t l2_code, g7::ChipGeneration chip)
{
    // The types used here are 8 for TCP over IPv4, 9 for UDP over IPv4, 10 and 11 for the same
    // over IPv6, and 12 for the IP header alone.
    if (type == 0) return kNoOffload;
    // The type lands at bit 40 and the IP header length at bit 20. Type 8 with a 20-byte header
    // gives 0x0000080001400000.
    ULONG64 w = (ULONG64{type} << 20 | ip_header) << 20;
    w |= ULONG64{l2_code} << (chip == g7::ChipGeneration::G9 ? 32 : 34);
    if (type == 12) w |= 1ull << 63;
    return w;
}

// The tag fills bits 44 to 59 and bit 60 asks for the insertion. With a separate request bit, a
// tag whose VLAN id is 0 is still inserted.
ULONG64 WithVlan(ULONG64 csum, USHORT tci) { return csum | ULONG64{tci} << 44 | 1ull << 60; }

// Fixture that plays the driver's part: it owns one adapter with one egress queue, writes requests
// into the queue's ring and collects what leaves. Members are destroyed in reverse order, so the
// machine, declared first, outlives everything built on it.
class SimTransmitTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<g7::SimAdapter> adapter_;
    g7::ChipGeneration chip_ = g7::ChipGeneration::G9;
    simtest::DmaBuffers dma_buffers_;
    // Queue id from the firmware's answer, needed for the doorbell lookup and for reading the
    // consumer index.
    ULONG eq_ = 0;
    Buffer ring_{};
    // Descriptors that Post may fill, and the modulus of the producer index. The ring memory holds
    // one more.
    ULONG entries_ = 0;
    // The next descriptor to write, in the range 0 to entries_ - 1. When the queue is idle, the
    // adapter's consumer index should equal it.
    ULONG pidx_ = 0;

    // Tests that need another chip or ring size call Start again, which replaces this adapter.
    void SetUp() override { Start(g7::ChipGeneration::G9, 64); }

    // The adapter and its buffers go first, so that what Shutdown reports is what is left after an
    // orderly release. Each finding fails the test.
    void TearDown() override
    {
        Stop();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // The buffers were allocated through this adapter's DMA adapter, so they must be freed while
    // it still exists. Calling it with no adapter does nothing.
    void Stop()
    {
        if (!adapter_) return;
        dma_buffers_.FreeAll();
        adapter_.reset();
    }

    // A new adapter of `chip` with one Ethernet egress queue of `entries` descriptors.
    void Start(g7::ChipGeneration chip, ULONG entries)
    {
        // Start can be called repeatedly within a test. It drops the previous adapter along with
        // its buffers, so bus addresses obtained earlier must not be used afterwards.
        Stop();
        chip_ = chip;
        g7::SimAdapterConfig config{};
        config.chip = chip;
        config.pf_number = kTxPf;
        adapter_ = std::make_unique<g7::SimAdapter>(machine_, config);
        dma_buffers_.Use(adapter_->dma_adapter());

        // The ingress queue is created first because the egress queue command has to name it. Its
        // ring is 64 entries of 64 bytes, matching the count of 64 written at offset 0x16.
        Buffer iq_ring = Alloc(64 * 64);
        uint8_t cmd[64] = {};
        G7PutBe32(cmd, 0x10u << 24 | kTxRequest | kTxWrite | kTxExecute | kTxPf << 8);
        // The low bits are the command length in 16-byte units: 4 for these 64 bytes, and 3 for
        // the 48-byte egress command below.
        G7PutBe32(cmd + 4, kTxAllocate | kTxStart | 4);
        G7PutBe32(cmd + 0x10, 0x1000u);
        G7PutBe16(cmd + 0x14, (1 | 4) << 12 | 2);
        G7PutBe16(cmd + 0x16, 64);
        G7PutBe64(cmd + 0x18, iq_ring.bus);
        uint8_t reply[64] = {};
        ASSERT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        const ULONG iq = G7GetBe16(reply + 0x0a);

        entries_ = entries;
        pidx_ = 0;
        // One descriptor more than Post uses, and the command below passes entries + 1 to match:
        // 64 entries make a ring of 65 descriptors, or 4160 bytes. Post wraps at entries_, so it
        // leaves the extra one alone.
        ring_ = Alloc(entries * 64 + 64);
        uint8_t eq_cmd[48] = {};
        G7PutBe32(eq_cmd, 0x12u << 24 | kTxRequest | kTxWrite | kTxExecute | kTxPf << 8);
        G7PutBe32(eq_cmd + 4, kTxAllocate | kTxStart | 3);
        G7PutBe32(eq_cmd + 0x10, 0x00300000u | 0u << 16 | iq);
        G7PutBe32(eq_cmd + 0x14, 0x01350000u | (entries + 1));
        G7PutBe64(eq_cmd + 0x18, ring_.bus);
        G7PutBe32(eq_cmd + 0x20, 0xc0000000u);
        // No reply buffer is passed here, so the answer is read back from the command buffer
        // itself.
        ASSERT_EQ(adapter_->FirmwareMailbox(eq_cmd, 48, nullptr), 0);
        // The queue id is the low 20 bits of the word.
        eq_ = G7GetBe32(eq_cmd + 8) & 0xfffff;
    }

    // The memory stays valid until Stop or the next Start, so requests can refer to it without
    // keeping the Buffer.
    Buffer Alloc(ULONG length) { return dma_buffers_.Alloc(length); }

    // The frame in DMA buffers of the given chunk lengths (the last takes the rest).
    std::vector<SglEntry> Place(const Bytes& frame, std::vector<size_t> chunks, size_t from = 0)
    {
        // Copies the frame from offset `from` onwards, one buffer per chunk, and returns entries
        // ready for Sgl. A 754-byte frame with chunks {40, 0} becomes entries of 40 and 714 bytes.
        // The last chunk's own number is ignored, and the chunks before it must not add up to more
        // than the bytes available.
        std::vector<SglEntry> sgl;
        size_t at = from;
        for (size_t i = 0; i < chunks.size(); i++) {
            const size_t n = i + 1 == chunks.size() ? frame.size() - at : chunks[i];
            // Eight bytes extra, because the data starts 8 bytes into the buffer.
            Buffer b = Alloc(static_cast<ULONG>(n + 8));
            std::memcpy(b.va + 8, frame.data() + at, n);  // not at the buffer's start
            sgl.push_back({static_cast<ULONG>(n), b.bus + 8});
            at += n;
        }
        return sgl;
    }

    // Writes the work request at the producer index (wrapping at the ring end) and
    // rings the doorbell for its descriptors.
    void Post(const Bytes& wr)
    {
        // Counts 64-byte descriptors, rounded up: a request of 112 bytes takes two. There is no
        // check for free space; Post relies on earlier requests having been consumed.
        const ULONG descriptors = static_cast<ULONG>((wr.size() + 63) / 64);
        for (size_t off = 0; off < wr.size(); off += 64) {
            // The wrap is worked out for each descriptor, so a request that starts in the last one
            // continues in descriptor 0.
            uint8_t* d = ring_.va + ((pidx_ + off / 64) % entries_) * 64;
            // A request may end partway through its last descriptor. Clearing first keeps bytes of
            // an earlier request out of the remainder.
            std::memset(d, 0, 64);
            std::memcpy(d, wr.data() + off, std::min<size_t>(64, wr.size() - off));
        }
        // Advanced before the doorbell rings, because a transmit handler may call Post again from
        // inside the doorbell write and must find the next free descriptor.
        pidx_ = (pidx_ + descriptors) % entries_;
        ULONG64 offset = 0;
        ULONG id_in_page = 0;
        ASSERT_EQ(adapter_->QueueDoorbellOffset(eq_, false, &offset, &id_in_page), 0);
        // The descriptors have to be visible before the doorbell tells the adapter to read them.
        KeMemoryBarrier();
        // The value written is the number of new descriptors, not the new index. Tests look at
        // frames, faults and counters right after Post, so they rely on the request being
        // processed within this write.
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), descriptors);
    }

    // Takes the frames out of the port's store, so each call returns what was sent since the last
    // one. Frames given to a transmit handler do not show up here.
    std::vector<Bytes> Sent(ULONG port = 0) { return adapter_->TakeTransmittedFrames(port); }

    void ExpectNoFaults()
    {
        for (const auto& f : adapter_->Faults()) ADD_FAILURE() << "device fault: " << f;
    }

    // Checks the sums by themselves, apart from the byte comparison, so a mistake shared by the
    // expected frame would still show.
    static void ExpectValid(const Bytes& frame)
    {
        std::string why;
        EXPECT_TRUE(g7::ChecksumsValid(frame.data(), frame.size(), &why)) << why;
    }
};

// The base frame for the tests: 54 bytes of Ethernet, IPv4 and TCP headers plus the payload, so
// 400 bytes of payload make a 454-byte frame. The helpers below take such fields by value and
// return a changed copy, which lets them be nested.
FrameFields TxTcp4(size_t payload)
{
    FrameFields s;
    s.payload_length = payload;
    s.payload_seed = 0x30;
    return s;
}

FrameFields TxIp6(FrameFields s)
{
    s.ip_version = 6;
    s.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x07, 0x43, 0xff, 0xfe, 0, 0, 1};
    s.dst_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x22};
    return s;
}

FrameFields Udp(FrameFields s)
{
    s.l4 = g7::kIpProtoUdp;
    s.dst_port = 4791;
    return s;
}

// Wraps the fields in a tunnel. The addresses already set become the inner ones; the outer ones
// are replaced just for IPv6 and otherwise keep their defaults.
FrameFields Encap(FrameFields s, FrameFields::Encap e, int outer_version = 4)
{
    s.encap = e;
    s.outer_ip_version = outer_version;
    if (outer_version == 6) {
        s.outer_src_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        s.outer_dst_ip = {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    s.vni_or_key = 0x00abcd00;
    return s;
}

// --- Single frames ------------------------------------------------------------------

struct Shape {
    const char* name;
    FrameFields fields;
    ULONG type;                  // checksum type; 0 no offload
    std::vector<size_t> chunks;  // empty: immediate data
    std::optional<USHORT> tci;   // VLAN insertion
};

// For each shape, a finished frame has the requested checksums spoiled and is then sent; what
// leaves must equal a frame built separately with the tag already in its fields.
TEST_F(SimTransmitTest, EveryShapeLeavesWithTheOffloadsItsControlWordAsksFor)
{
    // The options lengthen the headers to 24 and 32 bytes, so a sum computed with fixed 20-byte
    // headers would come out wrong.
    FrameFields options = TxTcp4(300);
    options.ip_options = {0x94, 0x04, 0x00, 0x00};  // router alert
    options.tcp_options = {0x01, 0x01, 0x08, 0x0a, 0, 0, 0, 1, 0, 0, 0, 2};
    // The edges covered include a TCP header split across two entries, and an inline frame of
    // exactly 96 bytes (54 + 42). Tag 0x6005 is priority 3 with VLAN id 5; 0x4000 is priority 2
    // with id 0.
    const Shape shapes[] = {
        {"TCP4 in one entry", TxTcp4(1000), 8, {0}, {}},
        {"TCP4 in two entries split inside the TCP header", TxTcp4(700), 8, {40, 0}, {}},
        {"UDP4 in three entries", Udp(TxTcp4(333)), 9, {14, 30, 0}, {}},
        {"TCP6 in four entries", TxIp6(TxTcp4(1201)), 10, {14, 40, 20, 0}, {}},
        {"UDP6 in one entry", Udp(TxIp6(TxTcp4(99))), 11, {0}, {}},
        {"IPv4 header checksum only", TxTcp4(500), 12, {60, 0}, {}},
        {"IP-only over IPv6 leaves the frame as it is", TxIp6(TxTcp4(64)), 12, {0}, {}},
        {"no offload, immediate", TxTcp4(6), 0, {}, {}},
        {"full offload, immediate of 96 bytes", TxTcp4(42), 8, {}, {}},
        {"IPv4 and TCP options", options, 8, {0}, {}},
        {"VLAN inserted after the MACs", TxTcp4(200), 8, {0}, 0x6005},
        {"priority-only tag, VLAN id 0", TxTcp4(10), 0, {}, 0x4000},
        {"VXLAN inner checksums", Encap(TxTcp4(400), FrameFields::Encap::Vxlan), 8, {0}, {}},
        {"NVGRE inner checksums over IPv6 inner", Encap(TxIp6(TxTcp4(400)), FrameFields::Encap::Nvgre), 10, {50, 0}, {}},
    };
    // Both generations run because CsumWord puts the Ethernet-length code at a different bit for
    // each, which matters for the tunnelled shapes.
    for (g7::ChipGeneration chip : {g7::ChipGeneration::G8, g7::ChipGeneration::G9}) {
        Start(chip, 64);
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(std::string(shape.name) + (chip == g7::ChipGeneration::G9 ? " (G9)" : " (G8)"));
            const FrameFields& fields = shape.fields;
            const g7::FrameOffsets o = g7::OffsetsOf(fields);
            const Bytes full = g7::BuildFrame(fields, true);
            // What the stack hands down: the sums the adapter is asked for are zero,
            // or for the transport whatever the stack left there.
            Bytes input = full;
            const size_t l3 = o.inner_l3;
            const size_t l4 = o.inner_l4;
            // The checksum is at offset 10 of the IPv4 header. IPv6 has none, so the type 12 shape
            // over IPv6 is sent unchanged.
            if (shape.type != 0 && fields.ip_version == 4) G7PutBe16(input.data() + l3 + 10, 0);
            if (shape.type >= 8 && shape.type <= 11) {
                // The checksum is at offset 16 in TCP and 6 in UDP. A non-zero leftover shows
                // whether the adapter replaces the field or adds it into the sum. Type 12 keeps
                // the finished transport sum, since the adapter is not asked for it.
                G7PutBe16(input.data() + l4 + (fields.l4 == g7::kIpProtoTcp ? 16 : 6), 0x5a5a);
            }
            FrameFields tagged = fields;
            tagged.vlan_tci = shape.tci;
            const Bytes expected = g7::BuildFrame(tagged, true);

            ULONG64 csum = CsumWord(shape.type, l4 - l3, o.inner_l2, chip);
            if (shape.tci) csum = WithVlan(csum, *shape.tci);
            const ULONG length = static_cast<ULONG>(input.size());
            Bytes wr;
            if (shape.chunks.empty()) {
                // With 32 bytes of header and TX_PKT_XT, 96 inline bytes fill exactly two
                // descriptors.
                ASSERT_LE(length, 96u);
                wr = WorkRequest::Header(0x08, 16 + length).TxPktXt(0, length, csum).Immediate(input).Finish();
            } else {
                wr = WorkRequest::Header(0x08, 16).TxPktXt(0, length, csum).Sgl(Place(input, shape.chunks)).Finish();
            }
            Post(wr);
            auto sent = Sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0], expected);
            ExpectValid(sent[0]);
            ExpectNoFaults();
        }
    }
}

TEST_F(SimTransmitTest, TheVirtualFunctionsLongerHeaderAndATimestampRequest)
{
    const Bytes frame = g7::BuildFrame(TxTcp4(500));
    const ULONG length = static_cast<ULONG>(frame.size());
    // The header is 32 bytes, yet the immediate length stays 16, as it counts what follows the
    // header. The patch below touches bytes 16 to 31 and leaves the length in word 1 intact.
    Bytes wr = WorkRequest::Header(0x11, 16, 32).TxPktXt(2, length, kNoOffload, true).Sgl(Place(frame, {0})).Finish();
    std::memcpy(wr.data() + 16, frame.data(), 16);  // the VF header's copy of the first bytes
    Post(wr);
    auto sent = Sent(2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frame);
    EXPECT_EQ(adapter_->TimestampRequests(), 1u);
    EXPECT_EQ(adapter_->PortCounters(2).tx_frames, 1u);
    EXPECT_EQ(adapter_->PortCounters(2).tx_bytes, frame.size());
    ExpectNoFaults();
}

// Interface 5 is 4 + 1, the loopback of port 1: the frame counts as received on that port and is
// neither counted nor stored as transmitted.
TEST_F(SimTransmitTest, InterfacesFourAndUpAreTheLoopbackChannel)
{
    const Bytes frame = g7::BuildFrame(TxTcp4(20));
    const ULONG length = static_cast<ULONG>(frame.size());
    Post(WorkRequest::Header(0x08, 16 + length).TxPktXt(5, length, kNoOffload).Immediate(frame).Finish());
    EXPECT_TRUE(Sent(1).empty());
    const g7::SimPortCounters c = adapter_->PortCounters(1);
    EXPECT_EQ(c.loopback_frames, 1u);
    EXPECT_EQ(c.tx_frames, 0u);
    EXPECT_EQ(c.rx_frames, 1u);
    EXPECT_EQ(c.rx_bytes, frame.size());

    // The NVGRE forward: one descriptor, interface in bits 16-23, the inner frame
    // first and the outer headers second, a tag inserted.
    const FrameFields nvgre = Encap(TxTcp4(100), FrameFields::Encap::Nvgre);
    const Bytes outer = g7::BuildFrame(nvgre);
    // Offset of the inner Ethernet header, which is also the length of the outer headers.
    const size_t t = g7::OffsetsOf(nvgre).inner_l2;
    const auto whole = Place(outer, {0});
    const ULONG total = static_cast<ULONG>(outer.size());
    // The two entries point into one buffer in swapped order, so the lengths still add up to the
    // frame length. The request is 16 + 16 + 32 = 64 bytes, one descriptor.
    Bytes forward = WorkRequest::Header(0x08, 16)
                        .TxPktXt(4 + 1, total, WithVlan(kNoOffload, 0x0123))
                        .Sgl({{static_cast<ULONG>(total - t), whole[0].address + t}, {static_cast<ULONG>(t), whole[0].address}})
                        .Finish(0xC0000000u);
    ASSERT_EQ(forward.size(), 64u);
    Post(forward);
    EXPECT_EQ(adapter_->PortCounters(1).loopback_frames, 2u);
    // The extra 4 bytes are the inserted tag.
    EXPECT_EQ(adapter_->PortCounters(1).rx_bytes, frame.size() + outer.size() + 4);
    EXPECT_TRUE(Sent(1).empty());
    ExpectNoFaults();
}

// --- Large send -----------------------------------------------------------------------

// The segments a correct large send of `fields` by `mss` makes.
std::vector<Bytes> ExpectedSegments(const FrameFields& fields, size_t mss, std::optional<USHORT> tci = std::nullopt)
{
    std::vector<Bytes> out;
    const size_t payload = fields.payload_length;
    // Rounds up, so 3001 bytes at an MSS of 1000 make four segments, the last carrying 1 byte. An
    // empty payload still makes one.
    const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
    for (size_t i = 0; i < count; i++) {
        FrameFields seg = fields;
        const size_t offset = i * mss;
        seg.payload_length = std::min(mss, payload - offset);
        // Relies on the builder's payload pattern stepping by one per byte and wrapping at 256, so
        // a shifted seed continues the stream: 0x30 + 1000 gives 0x18.
        seg.payload_seed = static_cast<uint8_t>(fields.payload_seed + offset);
        // Modulo 2^32: from 0xfffffc00, the segment at offset 1000 has 0xffffffe8 and the one at
        // 2000 has 0x000003d0.
        seg.tcp_seq = static_cast<uint32_t>(fields.tcp_seq + offset);
        // Inner and outer IPv4 ids both rise by one per segment, modulo 2^16.
        seg.ipv4_id = static_cast<uint16_t>(fields.ipv4_id + i);
        seg.outer_ipv4_id = static_cast<uint16_t>(fields.outer_ipv4_id + i);
        // FIN and PSH belong to the last segment and CWR to the first. A send that makes a single
        // segment keeps all three.
        if (i + 1 < count) seg.tcp_flags &= static_cast<uint8_t>(~(g7::kTcpFin | g7::kTcpPsh));
        if (i > 0) seg.tcp_flags &= static_cast<uint8_t>(~g7::kTcpCwr);
        if (tci) {
            // The adapter tags the outermost header.
            Bytes f = g7::BuildFrame(seg, true);
            // Offset 12 is just past the two MAC addresses. The tag is 0x8100 followed by the TCI,
            // high byte first.
            f.insert(f.begin() + 12, {0x81, 0x00, static_cast<uint8_t>(*tci >> 8), static_cast<uint8_t>(*tci)});
            out.push_back(std::move(f));
        } else {
            out.push_back(g7::BuildFrame(seg, true));
        }
    }
    return out;
}

// The payloads sit at the edges of the cut: an exact multiple of the MSS, one byte more, exactly
// one MSS, one byte less, and a single byte.
TEST_F(SimTransmitTest, LargeSendCutsAtTheMssWithHeadersLengthsAndFlagsPerSegment)
{
    constexpr ULONG kMss = 1000;
    struct Case {
        bool ipv6;
        size_t payload;
        std::optional<USHORT> tci;
    } cases[] = {
        {false, 3 * kMss, {}}, {false, 3 * kMss + 1, {}}, {false, kMss, {}}, {false, 1, 0x2064},
        {true, 2 * kMss, {}},  {true, 2 * kMss + 1, 0x0fff}, {true, kMss - 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.ipv6 ? "IPv6" : "IPv4") << " payload " << c.payload);
        FrameFields fields = TxTcp4(c.payload);
        if (c.ipv6) fields = TxIp6(fields);
        // The flags that differ between first, middle and last segments are all set, so each rule
        // in ExpectedSegments is exercised.
        fields.tcp_flags = g7::kTcpAck | g7::kTcpPsh | g7::kTcpFin | g7::kTcpCwr;
        fields.tcp_seq = 0xfffffc00;  // the sequence wraps within the send
        const g7::FrameOffsets o = g7::OffsetsOf(fields);
        const Bytes input = g7::BuildFrame(fields, false);
        const size_t ip_header = o.l4 - o.l3;
        const size_t tcp_header = o.payload - o.l4;
        ULONG64 csum = CsumWord(c.ipv6 ? 10 : 8, ip_header, 0, chip_);
        if (c.tci) csum = WithVlan(csum, *c.tci);
        const ULONG length = static_cast<ULONG>(input.size());
        // The headers get their own entry and the payload is split at 500 bytes, so segments are
        // gathered across entries instead of lining up with them. A 1-byte payload is too short
        // for that split and uses two entries.
        Post(WorkRequest::Header(0x08, 32)
                 .Lso(c.ipv6, ip_header, tcp_header, kMss, length)
                 .TxPktXt(0, length, csum)
                 .Sgl(Place(input, c.payload > kMss / 2 ? std::vector<size_t>{o.payload, kMss / 2, 0}
                                                        : std::vector<size_t>{o.payload, 0}))
                 .Finish(0xC0000000u));
        const auto expected = ExpectedSegments(fields, kMss, c.tci);
        auto sent = Sent();
        // Fatal, because the loop below indexes `expected` by the position in `sent`.
        ASSERT_EQ(sent.size(), expected.size());
        for (size_t i = 0; i < sent.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i], expected[i]);
            ExpectValid(sent[i]);
        }
        ExpectNoFaults();
    }
}

// The G7/G8 encapsulated large send (opcode 0x1C): the header bytes travel as
// immediate data, the payload by the list.
TEST_F(SimTransmitTest, EncapsulatedLargeSendOnG8FixesOuterAndInnerHeadersPerSegment)
{
    Start(g7::ChipGeneration::G8, 64);
    constexpr ULONG kMss = 1400;
    const FrameFields frames[] = {
        Encap(TxTcp4(3 * kMss), FrameFields::Encap::Vxlan),
        Encap(TxIp6(TxTcp4(2 * kMss + 1)), FrameFields::Encap::Nvgre),
    };
    for (FrameFields fields : frames) {
        SCOPED_TRACE(fields.encap == FrameFields::Encap::Vxlan ? "VXLAN" : "NVGRE");
        fields.tcp_flags = g7::kTcpAck | g7::kTcpPsh;
        const g7::FrameOffsets o = g7::OffsetsOf(fields);
        const Bytes input = g7::BuildFrame(fields, false);
        // Length of all headers, outer and inner, up to the TCP payload. This many bytes go inline
        // and the list starts right after them.
        const size_t h = o.payload;
        const ULONG payload = static_cast<ULONG>(input.size() - h);
        WorkRequest wr = WorkRequest::Header(0x1C, static_cast<ULONG>(h + 16), 32);
        // With an IPv4 outer header the inner frame starts at 42 for NVGRE (14 + 20 + 8) and at 50
        // for VXLAN (14 + 20 + 8 + 8), so comparing with 42 tells the two apart.
        wr.b[16] = o.inner_l2 > 42 ? 3 : 2;
        wr.b[17] = 14;
        // Outer Ethernet length, then the offset where the outer IPv4 header ends, 34, or where
        // the UDP header after it ends, 42.
        wr.b[18] = o.inner_l2 > 42 ? 42 : 34;
        G7PutBe16(wr.b.data() + 20, static_cast<USHORT>(o.inner_l3));
        G7PutBe16(wr.b.data() + 22, static_cast<USHORT>(o.inner_l4));
        G7PutBe16(wr.b.data() + 24, kMss);
        // Payload bytes alone, unlike the frame length in the other large-send blocks. TX_PKT_XT
        // below still gets the length of the whole frame.
        G7PutBe32(wr.b.data() + 28, payload);
        const ULONG64 csum = CsumWord(fields.ip_version == 6 ? 10 : 8, o.inner_l4 - o.inner_l3, o.inner_l2, chip_);
        wr.TxPktXt(0, static_cast<ULONG>(input.size()), csum)
            .Immediate(Bytes(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(h)))
            .Sgl(Place(input, {kMss, 0}, h));
        Post(wr.Finish());
        const auto expected = ExpectedSegments(fields, kMss);
        auto sent = Sent();
        ASSERT_EQ(sent.size(), expected.size());
        for (size_t i = 0; i < sent.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i], expected[i]);
            ExpectValid(sent[i]);
        }
        ExpectNoFaults();
    }
}

// The G9 tunnel large send (CPL 0xEC after the header).
TEST_F(SimTransmitTest, TunnelLargeSendOnG9FixesOuterAndInnerHeadersPerSegment)
{
    constexpr ULONG kMss = 1200;
    // Covers both tunnel types over both outer IP versions, with an IPv6 inner frame in one case.
    const FrameFields frames[] = {
        Encap(TxTcp4(2 * kMss), FrameFields::Encap::Vxlan),
        Encap(TxIp6(TxTcp4(2 * kMss + 1)), FrameFields::Encap::Vxlan, 6),
        Encap(TxTcp4(kMss + 7), FrameFields::Encap::Nvgre, 6),
        Encap(TxTcp4(3 * kMss), FrameFields::Encap::Nvgre),
    };
    for (const FrameFields& fields : frames) {
        SCOPED_TRACE(testing::Message() << (fields.encap == FrameFields::Encap::Vxlan ? "VXLAN" : "NVGRE") << " outer IPv"
                                        << fields.outer_ip_version);
        const g7::FrameOffsets o = g7::OffsetsOf(fields);
        const Bytes input = g7::BuildFrame(fields, false);
        const bool outer6 = fields.outer_ip_version == 6;
        // NVGRE puts the inner frame at 42 over IPv4 and 62 over IPv6, VXLAN 8 bytes later. The
        // check below ties this derived value to the encapsulation the case asked for.
        const bool udp_tunnel = o.inner_l2 > (outer6 ? 62u : 42u);
        ASSERT_EQ(udp_tunnel, fields.encap == FrameFields::Encap::Vxlan);
        uint8_t ec[32] = {};
        G7PutBe32(ec, outer6 ? 0xECD000A4u : 0xECC0005Eu);
        // The tunnel kind goes in the top bits and the outer header length below: VXLAN over IPv4
        // gives 0xE032, NVGRE over IPv4 gives 0x102A.
        G7PutBe16(ec + 6, static_cast<USHORT>((udp_tunnel ? 0xE000 : 0x1000) | o.inner_l2));
        // The inner header lengths use the same 4-byte units and bit positions as in Lso.
        G7PutBe32(ec + 16, (fields.ip_version == 6 ? 1u << 20 : 0u) | static_cast<ULONG>((o.inner_l4 - o.inner_l3) / 4) << 4 |
                               static_cast<ULONG>((o.payload - o.inner_l4) / 4));
        G7PutBe16(ec + 22, kMss);
        G7PutBe32(ec + 28, static_cast<ULONG>(input.size()));
        // The immediate length of 48 is the 32-byte tunnel block plus the 16 bytes of TX_PKT_XT.
        // The headers travel through the list here.
        WorkRequest wr = WorkRequest::Header(0x08, 48);
        wr.b.insert(wr.b.end(), ec, ec + 32);
        const ULONG64 csum = CsumWord(fields.ip_version == 6 ? 10 : 8, o.inner_l4 - o.inner_l3, o.inner_l2, chip_);
        wr.TxPktXt(0, static_cast<ULONG>(input.size()), csum).Sgl(Place(input, {o.payload, 0}));
        Post(wr.Finish(0x40000000u));
        const auto expected = ExpectedSegments(fields, kMss);
        auto sent = Sent();
        ASSERT_EQ(sent.size(), expected.size());
        for (size_t i = 0; i < sent.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sent[i], expected[i]);
            ExpectValid(sent[i]);
        }
        ExpectNoFaults();
    }
}

// --- Faults and the ring --------------------------------------------------------------

TEST_F(SimTransmitTest, AMalformedRequestIsADeviceFaultAndSendsNothingWhileTheQueueGoesOn)
{
    const Bytes frame = g7::BuildFrame(TxTcp4(400));
    const ULONG length = static_cast<ULONG>(frame.size());
    // Ordinary memory that did not come from Alloc, so its address is unknown to the DMA adapter.
    std::vector<uint8_t> host(64, 0);
    // The request is a function because its buffers must come from the adapter that Start creates
    // for that case; built earlier, they would be gone by then. `fault` is a part of the expected
    // message.
    struct Case {
        const char* name;
        std::function<Bytes()> wr;
        const char* fault;
    } cases[] = {
        {"a zero-length entry",
         [&] {
             auto s = Place(frame, {100, 0});
             // An empty entry between the two real ones leaves the total at 454 bytes, so the zero
             // length is the sole error.
             s.insert(s.begin() + 1, SglEntry{0, s[0].address});
             return WorkRequest::Header(0x08, 16).TxPktXt(0, length, kNoOffload).Sgl(s).Finish();
         },
         "has length 0"},
        {"a zero address",
         [&] {
             auto s = Place(frame, {100, 0});
             s[1].address = 0;
             return WorkRequest::Header(0x08, 16).TxPktXt(0, length, kNoOffload).Sgl(s).Finish();
         },
         "at 0"},
        {"an address the DMA adapter never registered",
         [&] {
             auto s = Place(frame, {100, 0});
             s[0].address = reinterpret_cast<ULONG64>(host.data());
             return WorkRequest::Header(0x08, 16).TxPktXt(0, length, kNoOffload).Sgl(s).Finish();
         },
         "not registered"},
        {"entries short of the frame length",
         [&] { return WorkRequest::Header(0x08, 16).TxPktXt(0, length + 1, kNoOffload).Sgl(Place(frame, {0})).Finish(); },
         "add up to 454 bytes for a frame of 455"},
        {"entries beyond the frame length",
         [&] { return WorkRequest::Header(0x08, 16).TxPktXt(0, length - 1, kNoOffload).Sgl(Place(frame, {9, 0})).Finish(); },
         "add up to more than"},
        {"a list that claims more entries than the request holds",
         [&] { return WorkRequest::Header(0x08, 16).TxPktXt(0, length, kNoOffload).Sgl(Place(frame, {0}), 5).Finish(); },
         "does not fit"},
        {"immediate data shorter than the frame",
         [&] { return WorkRequest::Header(0x08, 16 + 60).TxPktXt(0, 61, kNoOffload).Immediate(Bytes(frame.begin(), frame.begin() + 60)).Finish(); },
         "immediate data of 60 bytes for a frame of 61"},
        {"a large send with an MSS of 0",
         [&] {
             return WorkRequest::Header(0x08, 32).Lso(false, 20, 20, 0, length).TxPktXt(0, length, CsumWord(8, 20, 0, chip_)).Sgl(Place(frame, {0})).Finish();
         },
         "MSS of 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new adapter per case, so that exactly one fault can be expected.
        Start(g7::ChipGeneration::G9, 16);
        Post(c.wr());
        EXPECT_TRUE(Sent().empty());
        const auto faults = adapter_->Faults();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_NE(faults[0].find(c.fault), std::string::npos) << faults[0];
        // The request was consumed and the next one leaves.
        EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::EthernetEgress, eq_)->consumer_index, pidx_);
        Post(WorkRequest::Header(0x08, 16).TxPktXt(0, length, kNoOffload).Sgl(Place(frame, {0})).Finish());
        auto sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], frame);
    }
}

TEST_F(SimTransmitTest, RequestsCrossingTheRingEndContinueAtTheRingStart)
{
    Start(g7::ChipGeneration::G9, 8);
    // Seven one-descriptor requests bring the producer index to the last descriptor.
    std::vector<Bytes> expected;
    // Each request is 48 bytes and so takes one descriptor. The payload seeds differ, so a lost or
    // reordered frame shows in the comparison.
    for (int i = 0; i < 7; i++) {
        FrameFields s = TxTcp4(100);
        s.payload_seed = static_cast<uint8_t>(i * 16);
        const Bytes f = g7::BuildFrame(s);
        const ULONG length = static_cast<ULONG>(f.size());
        Bytes wr = WorkRequest::Header(0x08, 16).TxPktXt(0, length, kNoOffload).Sgl(Place(f, {0})).Finish();
        ASSERT_LE(wr.size(), 64u);
        Post(wr);
        expected.push_back(f);
    }
    ASSERT_EQ(pidx_, 7u);
    // A VF large send whose TX_PKT_XT ends exactly at the ring end: its list starts
    // at the ring start.
    FrameFields fields = TxTcp4(2500);
    const g7::FrameOffsets o = g7::OffsetsOf(fields);
    const Bytes input = g7::BuildFrame(fields, false);
    const ULONG length = static_cast<ULONG>(input.size());
    // The 32-byte header and two 16-byte blocks fill descriptor 7, and the list goes to descriptor
    // 0. Its entries are 54, 1000, 700 and 800 bytes.
    Bytes wr = WorkRequest::Header(0x11, 32, 32)
                   .Lso(false, 20, 20, 1000, length)
                   .TxPktXt(0, length, CsumWord(8, 20, 0, chip_))
                   .Sgl(Place(input, {o.payload, 1000, 700, 0}))
                   .Finish();
    // 64 bytes before the list, 56 for its four entries and 8 of padding, so two descriptors.
    ASSERT_EQ(wr.size(), 64u + 56u + 8u);
    Post(wr);
    for (auto& f : ExpectedSegments(fields, 1000)) expected.push_back(std::move(f));
    // Seven plain frames and then three segments of 1000, 1000 and 500 bytes, in posting order.
    EXPECT_EQ(Sent(), expected);
    // (7 + 2) modulo 8.
    EXPECT_EQ(adapter_->Queue(g7::SimQueueKind::EthernetEgress, eq_)->consumer_index, 1u);
    ExpectNoFaults();
}

// --- Delivery ---------------------------------------------------------------------------

TEST_F(SimTransmitTest, AHandlerGetsEachFrameAfterItsRequestWasConsumedElseTheBoundedStoreKeepsIt)
{
    std::vector<Bytes> handled;
    std::vector<ULONG> consumer_seen;
    adapter_->SetPortTransmitHandler(3, [&](ULONG port, const uint8_t* f, size_t n) {
        EXPECT_EQ(port, 3u);
        handled.emplace_back(f, f + n);
        // Read during delivery and compared with the producer index after the send, which shows
        // that the request was already consumed when the handler ran.
        consumer_seen.push_back(adapter_->Queue(g7::SimQueueKind::EthernetEgress, eq_)->consumer_index);
    });
    auto send = [&](ULONG interface, uint8_t seed) {
        FrameFields s = TxTcp4(30);
        s.payload_seed = seed;
        const Bytes f = g7::BuildFrame(s);
        const ULONG length = static_cast<ULONG>(f.size());
        Post(WorkRequest::Header(0x08, 16 + length).TxPktXt(interface, length, kNoOffload).Immediate(f).Finish());
        return f;
    };
    const Bytes first = send(3, 1);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], first);
    EXPECT_EQ(consumer_seen[0], pidx_);
    EXPECT_TRUE(Sent(3).empty());

    // An empty handler brings back the store; the port's frame counter runs on across the change.
    adapter_->SetPortTransmitHandler(3, {});
    const Bytes second = send(3, 2);
    EXPECT_EQ(handled.size(), 1u);
    EXPECT_EQ(Sent(3), std::vector<Bytes>{second});
    EXPECT_EQ(adapter_->PortCounters(3).tx_frames, 2u);

    // Without a handler the store keeps the latest 4096 frames.
    for (int i = 0; i < 4100; i++) send(0, static_cast<uint8_t>(i));
    auto kept = Sent(0);
    // Of 4100 frames the first four were dropped, so the oldest one kept was sent with seed 4. The
    // port counter still includes the dropped ones.
    ASSERT_EQ(kept.size(), 4096u);
    FrameFields s = TxTcp4(30);
    s.payload_seed = 4;
    EXPECT_EQ(kept.front(), g7::BuildFrame(s));
    EXPECT_EQ(adapter_->PortCounters(0).tx_frames, 4100u);
    ExpectNoFaults();
}

// The handler posts a second request while the first frame is being delivered, so the doorbell is
// rung from inside the doorbell write.
TEST_F(SimTransmitTest, AHandlerThatTransmitsAgainGetsItsFramesInOrder)
{
    auto frame = [](uint8_t seed) {
        FrameFields s = TxTcp4(30);
        s.payload_seed = seed;
        return g7::BuildFrame(s);
    };
    auto request = [&](const Bytes& f) {
        const ULONG length = static_cast<ULONG>(f.size());
        return WorkRequest::Header(0x08, 16 + length).TxPktXt(0, length, kNoOffload).Immediate(f).Finish();
    };
    std::vector<Bytes> handled;
    bool inside = false;
    adapter_->SetPortTransmitHandler(0, [&](ULONG, const uint8_t* f, size_t n) {
        // An echo sent from inside delivery comes after this frame, never within it.
        EXPECT_FALSE(inside);
        inside = true;
        handled.emplace_back(f, f + n);
        // Limited to the first frame; without this condition each delivery would send another
        // frame without end.
        if (handled.size() == 1) Post(request(frame(2)));
        inside = false;
    });
    Post(request(frame(1)));
    // The outer Post returns after both frames are delivered, the second one once the handler has
    // finished with the first.
    EXPECT_EQ(handled, (std::vector<Bytes>{frame(1), frame(2)}));
    ExpectNoFaults();
}

}  // namespace
