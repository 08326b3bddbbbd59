// Transmit work requests: the bytes of each request shape as the adapter reads them
// from the ring, the list and immediate data across the ring end, and the unwinding of
// a request whose scatter-gather list is malformed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "g7/ndis_send.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/send.h"
#include "nic/trace_log.h"
#include "nic/tx_wr.h"

namespace {

using g7::ChipGeneration;

// The adapter is configured with these two values in Start, and they show up in the expected
// images: EE010200 carries channel 1 in its second byte and PF 2 in its third. Changing either one
// means changing the hex strings as well.
constexpr ULONG kPfNumber = 2;
constexpr USHORT kTxChannel = 1;
// Packet control word of a plain frame: TX_PKT_XT, channel 1, PF 2.
constexpr ULONG kCtrl = 0xEE010200;

// Turns an expected image into bytes. Spaces are dropped before the digits are paired, so they may
// stand anywhere, and an odd digit at the end is ignored. For example "82000001 000000C8" gives 8
// bytes, in the order the adapter reads them.
std::vector<uint8_t> HexBytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

// Groups the bytes in fours, so that a failed comparison prints two rows of 32-bit words that can
// be compared by eye, in the same layout as the expected strings.
std::string HexText(const std::vector<uint8_t>& bytes)
{
    std::string out;
    // Two hex digits and the terminating zero need three of these four bytes.
    char b[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i != 0 && i % 4 == 0) out += ' ';
        snprintf(b, sizeof(b), "%02X", bytes[i]);
        out += b;
    }
    return out;
}

// An untagged TCP frame of Length bytes: Ethernet, IPv4 (20-byte header) or IPv6,
// and a TCP header of TcpHeaderLength bytes; the rest counts up.
std::vector<uint8_t> TcpFrame(int IpVersion, size_t Length, ULONG TcpHeaderLength = 20)
{
    // Length has to reach past the TCP data offset byte, since it is written without a range
    // check: at least 47 bytes for IPv4 (34 + 12 + 1) and 67 for IPv6 (54 + 12 + 1).
    std::vector<uint8_t> f(Length);
    // The pattern is laid down first and the header fields are written over it. Because 7 is odd,
    // the values repeat only after 256 bytes, so data copied from a wrong offset shows up in a
    // comparison.
    for (size_t i = 0; i < Length; i++) f[i] = (uint8_t)(i * 7 + 3);
    const uint8_t head[14] = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
    std::copy(head, head + 14, f.begin());
    size_t tcp;
    if (IpVersion == 4) {
        // Version 4 with a header of 5 words; byte 23 is the protocol field (14 + 9), where 6 is
        // TCP. The remaining IP fields keep the pattern bytes.
        f[14] = 0x45;
        f[23] = 6;
        tcp = 34;
    } else {
        // EtherType 86DD replaces the 0800 of the common header. Byte 20 is the next-header field
        // (14 + 6), and TCP starts at 14 + 40 = 54.
        f[12] = 0x86;
        f[13] = 0xDD;
        f[14] = 0x60;
        f[20] = 6;
        tcp = 54;
    }
    // The data offset sits in the high nibble and counts 32-bit words: a 20-byte header gives
    // 0x50, a 32-byte one 0x80.
    f[tcp + 12] = (uint8_t)((TcpHeaderLength / 4) << 4);
    return f;
}

// NBL information words as the stack sets them.
PVOID ChecksumInfo(ULONG Bits, ULONG TcpOffset = 0) { return (PVOID)(ULONG_PTR)(Bits | TcpOffset << 16); }
// MSS in the low 20 bits, the TCP header offset from bit 20, then the bit that marks version 2 of
// large send, and the IP version in bit 31. The offset counts from the start of the frame and has
// 10 bits, so it must stay below 1024.
PVOID LsoInfo(ULONG Mss, ULONG TcpOffset, bool Ipv6)
{
    return (PVOID)(ULONG_PTR)(Mss | TcpOffset << 20 | 1u << 30 | (Ipv6 ? 1u << 31 : 0));
}
// Priority in bits 0 to 2 and the VLAN ID from bit 4; bit 3 stays clear. This is not the order of
// the tag on the wire: priority 5 with VLAN 100 is 0x645 here and 0xA064 in the frame.
PVOID VlanInfo(ULONG Priority, ULONG VlanId) { return (PVOID)(ULONG_PTR)(Priority | VlanId << 4); }
// The offsets build on one another. With an inner frame at 50, IP at 14 from there and TCP at 20
// from the IP header, the inner TCP header is at 84 of the whole frame, which is the offset that
// LsoInfo or ChecksumInfo must be given for the same NBL.
PVOID EncapInfo(ULONG InnerFrame, ULONG IpRelative, ULONG TcpRelative, bool InnerIpv6)
{
    return (PVOID)(ULONG_PTR)(1u | 1u << 1 | InnerFrame << 2 | IpRelative << 10 | TcpRelative << 16 |
                              (InnerIpv6 ? 1u << 26 : 0));
}

// The low bits of the word ChecksumInfo builds. The tests of the checksum functions pass them
// directly, without a TCP offset.
constexpr ULONG kCsumV4 = 0x1, kCsumV6 = 0x2, kCsumTcp = 0x4, kCsumUdp = 0x8, kCsumIp = 0x10;

// Most tests here call a request builder directly instead of sending through NDIS. The usual order
// is Start, Save, an NBL and its Ctx, Build, the comparisons, then Restore. Save and Restore let
// many rows run on one adapter, each from the same ring position.
class TxWrTest : public nictest::NicAdapterTest {
protected:
    void TearDown() override
    {
        // The NBLs belong to the factory and go back to it while it still exists. The base class
        // takes the adapter down last.
        for (PNET_BUFFER_LIST nbl : built_) factory_->Release(nbl);
        built_.clear();
        factory_.reset();
        nictest::NicAdapterTest::TearDown();
    }

    // A running adapter whose egress engine consumes nothing, so the ring keeps what
    // the driver wrote.
    NicCtx* Start(ChipGeneration Chip = ChipGeneration::G9, bool Consume = false)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(Chip);
        // With consumption on, a doorbell would let the simulated adapter process the request, and
        // most tests use made-up buffer addresses that must not be read.
        config.adapter.process_egress_on_doorbell = Consume;
        config.pf_number = kPfNumber;
        config.port_ids[4] = kTxChannel;
        a_ = AddBusAdapter(std::move(config));
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        factory_ = std::make_unique<g7::SendNblFactory>();
        nic_ = nic(a_);
        // The builders are tested on the first queue. A test that sends through NDIS and looks at
        // ring state has to point queue_ at the queue the driver picks for its NBL.
        queue_ = &nic_->TxQue[0];
        return nic_;
    }

    static g7::SendNblFactory::Nb NbOf(const std::vector<uint8_t>& Frame)
    {
        g7::SendNblFactory::Nb nb;
        nb.frame = Frame;
        return nb;
    }

    // Recording the NBL in built_ is what gets it released in TearDown. Tests that call the
    // factory themselves, for split MDLs or several NBs, have to add theirs by hand.
    PNET_BUFFER_LIST Nbl(const std::vector<uint8_t>& Frame)
    {
        PNET_BUFFER_LIST nbl = factory_->Build({NbOf(Frame)});
        built_.push_back(nbl);
        return nbl;
    }

    // A send context as the scatter-gather callback leaves it, over the frame's first
    // NB and the list Sges (addresses made up: nothing is consumed).
    NicTxNbCtx Ctx(PNET_BUFFER_LIST Nbl, ULONG Flags, std::vector<SCATTER_GATHER_ELEMENT>& Sges, ULONG Flits = 0)
    {
        NicTxNbCtx ctx = {};
        ctx.Queue = queue_;
        ctx.Nbl = Nbl;
        ctx.Nb = NET_BUFFER_LIST_FIRST_NB(Nbl);
        ctx.OrigNb = ctx.Nb;
        // The context points into the caller's vector, so that vector must outlive the context and
        // must not be resized while it is in use.
        ctx.FirstSge = Sges.empty() ? nullptr : Sges.data();
        ctx.Nsge = (ULONG)Sges.size();
        ctx.Length = NET_BUFFER_DATA_LENGTH(ctx.Nb);
        // Each context asks for a completion update by default; a test that wants none clears the
        // flag afterwards.
        ctx.Flags = Flags | G7NIC_TXCTX_UPDATE;
        const bool lso = (Flags & G7NIC_TXCTX_LSO) != 0;
        const bool encap = (Flags & G7NIC_TXCTX_ENCAP) != 0;
        // The size limit comes from the driver's mode table, so the 96-byte boundary is tested
        // against the driver and not against a copy of it here. A large send is excluded whatever
        // its length, since the adapter has to cut it up.
        if (!lso && nic_->NicModeOps->CanSendImmediate(ctx.Length)) ctx.Flags |= G7NIC_TXCTX_IMMEDIATE;
        // A caller whose request also holds header bytes gives the size itself, because neither
        // calculation below counts them.
        if (Flits != 0) {
            ctx.Flits = Flits;
        } else if (G7Nic_ChipGeneration(&nic_->Common) == G7NIC_CHIP_G9) {
            // Flits are 8 bytes. Immediate: 32 bytes of headers plus the data, rounded up, so 96
            // bytes give 135 / 8 = 16. With a list: header 2 and TX_PKT_XT 2, plus 2 for the
            // large-send CPL and 2 more for the tunnel one. A tunnel large send with one element
            // is therefore 2 + 2 + 6 = 10 flits, or 80 bytes.
            ctx.Flits = (ctx.Flags & G7NIC_TXCTX_IMMEDIATE) != 0
                            ? (ctx.Length + 39) / 8
                            : nic_->NicModeOps->TxPktWrHdrLen / 8 + G7Nic_SglFlits(ctx.Nsge) + (lso ? 4 + (encap ? 2 : 0) : 2);
        } else {
            // The older generations use the driver's own calculation, whose results the sizes test
            // checks row by row.
            _NicNumTxFlits(nic_, ctx.Nsge, ctx.Length, lso, &ctx.Flits, encap);
        }
        // A descriptor holds 8 flits (64 bytes), and a request takes whole descriptors: 8 flits
        // need one, 9 need two.
        ctx.Descs = (ctx.Flits + 7) / 8;
        return ctx;
    }

    // Element i lies at 0x10000000 * (i + 1) + 0x40, so the addresses read 10000040, 20000040 and
    // so on in the images, and an element written in the wrong place or order is easy to spot.
    static std::vector<SCATTER_GATHER_ELEMENT> Sges(const std::vector<ULONG>& Lengths)
    {
        std::vector<SCATTER_GATHER_ELEMENT> out;
        for (size_t i = 0; i < Lengths.size(); i++) {
            SCATTER_GATHER_ELEMENT e = {};
            e.Address.QuadPart = (LONGLONG)(0x10000000ull * (i + 1) + 0x40);
            e.Length = Lengths[i];
            out.push_back(e);
        }
        return out;
    }

    // Runs a builder the way the transmit service does (transmit lock, DISPATCH_LEVEL)
    // and gives back the bytes of its request read from the ring.
    template <typename Builder>
    std::vector<uint8_t> Build(Builder builder, NicTxNbCtx* Ctx, NTSTATUS* Status = nullptr)
    {
        // Taken before the builder runs, because a successful builder moves the producer index
        // past its request.
        const ULONG first = queue_->Header.ProducerIndex;
        KIRQL old;
        KeAcquireSpinLock(&queue_->Lock, &old);
        NTSTATUS status = builder(Ctx);
        KeReleaseSpinLock(&queue_->Lock, old);
        // Without a Status argument the build is expected to succeed. A test of a failure passes
        // one and judges the result itself; the bytes returned then are whatever the ring held.
        if (Status != nullptr) *Status = status;
        else EXPECT_EQ(status, STATUS_SUCCESS);
        return RingBytes(first, (size_t)Ctx->Flits * 8);
    }

    // Reads descriptor First onwards as one run of bytes. The offset is taken modulo the ring
    // size, so a request that starts in the last descriptor continues at offset 0 and can be
    // compared with the same kind of image as any other.
    std::vector<uint8_t> RingBytes(ULONG First, size_t Bytes)
    {
        const PUCHAR base = (PUCHAR)queue_->Header.HwRingBase;
        const size_t ring = (size_t)queue_->Header.ElementCount * G7NIC_HW_ELEM_SIZE;
        std::vector<uint8_t> out(Bytes);
        for (size_t i = 0; i < Bytes; i++) out[i] = base[((size_t)First * G7NIC_HW_ELEM_SIZE + i) % ring];
        return out;
    }

    // The ring's driver-side state, put back after a test has looked at what it wrote
    // so that the adapter's teardown finds nothing outstanding.
    struct RingState {
        ULONG pidx;
        LONG credits;
        LONG outstanding;
        ULONG lastDoorbell;
        NicTxCounters counters;
        // The whole software ring is copied because a builder stores the address of its context
        // there, and in these tests that is usually a local variable. Restoring the copy removes
        // the pointer before the variable goes out of scope.
        std::vector<uint8_t> sw;
    };
    RingState Save()
    {
        RingState s;
        s.pidx = queue_->Header.ProducerIndex;
        s.credits = queue_->CreditsAvail;
        s.outstanding = queue_->OutstandingUpdateInterrupts;
        s.lastDoorbell = queue_->LastDoorbellPidx;
        s.counters = queue_->Counters;
        const PUCHAR sw = (PUCHAR)queue_->Header.SwRingBase;
        s.sw.assign(sw, sw + (size_t)queue_->Header.ElementCount * sizeof(NicTxSwDesc));
        return s;
    }
    // Puts back the driver's side alone. The bytes in the hardware ring and the position the
    // simulated adapter learned from the doorbell stay as they are, so tests compare
    // SimProducerIndex with a value taken at the start of the row.
    void Restore(const RingState& s)
    {
        queue_->Header.ProducerIndex = s.pidx;
        queue_->CreditsAvail = s.credits;
        queue_->OutstandingUpdateInterrupts = s.outstanding;
        queue_->LastDoorbellPidx = s.lastDoorbell;
        queue_->Counters = s.counters;
        memcpy(queue_->Header.SwRingBase, s.sw.data(), s.sw.size());
    }

    // The producer index as the simulated adapter knows it. The driver's own index moves when a
    // request is written; this one shows whether the doorbell was rung for it.
    ULONG SimProducerIndex() { return sim(a_).EgressProducerIndex(queue_->Header.RelQueueId); }

    // The index that nic(), sim() and ndis() take to reach this adapter.
    size_t a_ = 0;
    NicCtx* nic_ = nullptr;
    NicTxQue* queue_ = nullptr;
    std::unique_ptr<g7::SendNblFactory> factory_;
    std::vector<PNET_BUFFER_LIST> built_;
};

// Both sides are turned into text so that a mismatch prints as words. As a macro it reports the
// line of the calling test, and it evaluates the actual value once, so a Build call can be passed
// straight in.
#define EXPECT_WR(actual, expected) \
    EXPECT_EQ(HexText(actual), HexText(HexBytes(expected)))

// ---------------------------------------------------------------------------
// Sizes.

TEST_F(TxWrTest, G7G8SizesFollowTheListAndTheLargeSendHeader)
{
    // List sizes follow a pattern: the first element takes 2 flits together with the list header,
    // then two elements share 3 flits (a word of two lengths, then two addresses), and a single
    // one left over takes 2. Four elements are 2 + 3 + 2 = 7, and with 4 flits of headers 11.
    Start(ChipGeneration::G8);
    struct Row {
        ULONG nsge, length;
        bool lso, encap;
        ULONG flits;
    } rows[] = {
        {1, 96, false, false, 16},   // immediate: (96 + 39) / 8
        {1, 97, false, false, 6},    // header 2 + CPL 2 + list 2
        {2, 1000, false, false, 8},  // list of 2: 4 flits
        {3, 1000, false, false, 9},  // 5
        {4, 1000, false, false, 11},  // 7
        {1, 3000, true, false, 8},   // + the large-send CPL
        {1, 3000, true, true, 8},    // the 0x1C request and TX_PKT_XT: 6, before its header bytes
        {1, 60, true, false, 8},     // a short large send is never immediate
        {2, 97, false, true, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.nsge << " " << r.length << " " << r.lso << r.encap);
        ULONG flits = 0;
        _NicNumTxFlits(nic_, r.nsge, r.length, r.lso, &flits, r.encap);
        EXPECT_EQ(flits, r.flits);
    }
    // Start put this channel into the port configuration; here it is read back from the driver's
    // port state.
    EXPECT_EQ(G7Nic_GetTxChan(&nic_->Common.LldPort), kTxChannel);
}

// ---------------------------------------------------------------------------
// The plain Ethernet request.

TEST_F(TxWrTest, PlainFramesCarryTheirListAfterTxPktXt)
{
    // Numbers to check an image by: the low bits of the second word count 16-byte units, rounded
    // up. Three elements make 4 + 5 = 9 flits or 72 bytes, counted as 5 units. The image ends at
    // 72 bytes, so the padding is not compared. The first word of the list holds the number of
    // elements in its low bits.
    Start();
    const std::vector<uint8_t> frame = TcpFrame(4, 200);
    struct Row {
        std::vector<ULONG> lengths;
        const char* expected;
    } rows[] = {
        {{200},
         "08000010 C0000003 00000000 00000000 EE010200 000000C8 C0000000 00000000 "
         "82000001 000000C8 00000000 10000040"},
        {{120, 80},
         "08000010 C0000004 00000000 00000000 EE010200 000000C8 C0000000 00000000 "
         "82000002 00000078 00000000 10000040 00000050 00000000 00000000 20000040"},
        {{100, 60, 40},
         "08000010 C0000005 00000000 00000000 EE010200 000000C8 C0000000 00000000 "
         "82000003 00000064 00000000 10000040 0000003C 00000028 00000000 20000040 00000000 30000040"},
        {{100, 50, 30, 20},
         "08000010 C0000006 00000000 00000000 EE010200 000000C8 C0000000 00000000 "
         "82000004 00000064 00000000 10000040 00000032 0000001E 00000000 20000040 00000000 30000040 "
         "00000014 00000000 00000000 40000040"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lengths.size());
        RingState saved = Save();
        // Restore does not turn the simulated adapter back, so this value grows from row to row
        // and has to be read again in each.
        const ULONG doorbells = SimProducerIndex();
        auto sges = Sges(r.lengths);
        NicTxNbCtx ctx = Ctx(Nbl(frame), 0, sges);
        std::vector<uint8_t> wr = Build(_NicSendPktEth, &ctx);
        EXPECT_WR(wr, r.expected);
        EXPECT_EQ(queue_->Header.ProducerIndex, saved.pidx + ctx.Descs);
        EXPECT_EQ(queue_->CreditsAvail, saved.credits - (LONG)ctx.Descs);
        EXPECT_EQ(SimProducerIndex(), doorbells + ctx.Descs);
        // The entry is looked up at the index the request started at, because ProducerIndex has
        // already moved on. Completion handling needs the owner to find its way back to the
        // context.
        NicTxSwDesc* sw = (NicTxSwDesc*)queue_->Header.SwRingBase + saved.pidx;
        EXPECT_EQ(sw->Owner, &ctx);
        Restore(saved);
    }
}

TEST_F(TxWrTest, FramesOfUpTo96BytesGoAsImmediateData)
{
    Start();
    // The two lengths on either side of the limit. At 96 the request is 32 + 96 = 128 bytes, 8
    // units of 16; one byte more switches to a list and the request shrinks to 48 bytes.
    for (ULONG length : {96u, 97u}) {
        SCOPED_TRACE(length);
        RingState saved = Save();
        const std::vector<uint8_t> frame = TcpFrame(4, length);
        auto sges = Sges({length});
        NicTxNbCtx ctx = Ctx(Nbl(frame), 0, sges);
        std::vector<uint8_t> wr = Build(_NicSendPktEth, &ctx);
        if (length == 96) {
            // The low bits of the first word count the bytes after the work request header that
            // are not list: 0x70 = 16 for TX_PKT_XT + 96 of frame. In the list form below, that is
            // 0x10, TX_PKT_XT alone.
            std::vector<uint8_t> expected =
                HexBytes("08000070 C0000008 00000000 00000000 EE010200 00000060 C0000000 00000000");
            expected.insert(expected.end(), frame.begin(), frame.end());
            EXPECT_EQ(HexText(wr), HexText(expected));
        } else {
            EXPECT_WR(wr, "08000010 C0000003 00000000 00000000 EE010200 00000061 C0000000 00000000 "
                          "82000001 00000061 00000000 10000040");
        }
        Restore(saved);
    }
}

TEST_F(TxWrTest, LargeSendCarriesItsCplAndTheTcpChecksumType)
{
    Start();
    // In the images 5B4 is the MSS of 1460 and BB8 the length of 3000, which appears in the
    // large-send CPL, in TX_PKT_XT and in the list. The low byte of the first CPL word holds both
    // header lengths in words: 55 for 20 and 20 bytes, A8 for 40 and 32. The first word's 0x20
    // covers two CPLs of 16 bytes.
    struct Row {
        int ip;
        ULONG tcpHeader;
        const char* expected;
    } rows[] = {
        // IPv4: IP header 20 (5 words), TCP 20 (5); type 8 with IP header length 20.
        {4, 20,
         "08000020 C0000004 00000000 00000000 EDC00055 000005B4 00000000 00000BB8 "
         "EE010200 00000BB8 00000800 01400000 82000001 00000BB8 00000000 10000040"},
        // IPv6: bit 20, IP header 40 (10 words), TCP 32 (8); type 10.
        {6, 32,
         "08000020 C0000004 00000000 00000000 EDD000A8 000005B4 00000000 00000BB8 "
         "EE010200 00000BB8 00000A00 02800000 82000001 00000BB8 00000000 10000040"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ip);
        RingState saved = Save();
        PNET_BUFFER_LIST nbl = Nbl(TcpFrame(r.ip, 3000, r.tcpHeader));
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(1460, r.ip == 4 ? 34 : 54, r.ip == 6);
        auto sges = Sges({3000});
        NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_LSO, sges);
        EXPECT_WR(Build(_NicSendPktEth, &ctx), r.expected);
        Restore(saved);
    }
}

// The headers are measured from a copy when the first MDL does not hold them; a TCP
// header whose data offset lies beyond the bytes the copy may take is not read.
TEST_F(TxWrTest, LargeSendHeadersOutsideTheFirstMdl)
{
    Start();
    struct Row {
        ULONG tcpOffset;
        ULONG lsoWord;
        ULONG64 csum;
    } rows[] = {
        {34, 0xEDC00055, 0x0000080001400000},
        // A TCP header the stack places at 240: its data offset (byte 252) is among the
        // 256 bytes copied to measure the headers.
        {240, 0xEDC00058, 0x0000080001400000},
        // At 250 the data offset lies past them: no TCP header length, but the IP
        // header is still measured.
        {250, 0xEDC00050, 0x0000080001400000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tcpOffset);
        RingState saved = Save();
        std::vector<uint8_t> frame = TcpFrame(4, 400);
        // Byte 252 is 240 + 12, the data offset of a TCP header placed at 240. The value 0x80 says
        // 8 words, which is why that row ends in 58 where the ordinary header gives 55.
        frame[252] = 0x80;
        g7::SendNblFactory::Nb nb = NbOf(frame);
        nb.mdl_lengths = {14, 0};  // the last takes the rest
        PNET_BUFFER_LIST nbl = factory_->Build({nb});
        built_.push_back(nbl);
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(100, r.tcpOffset, false);
        // The list is cut like the MDLs, and its lengths must add up to the frame (14 + 386 =
        // 400), or the builder refuses the request.
        auto sges = Sges({14, 386});
        NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_LSO, sges);
        std::vector<uint8_t> wr = Build(_NicSendPktEth, &ctx);
        // Offset 16 is the first word of the large-send CPL, right behind the work request header.
        // That CPL is 16 bytes long, which puts the checksum half of TX_PKT_XT at 16 + 16 + 8 =
        // 40.
        EXPECT_EQ(G7GetBe32(&wr[16]), r.lsoWord);
        EXPECT_EQ(G7GetBe64(&wr[40]), r.csum);
        Restore(saved);
    }
}

// A frame asks for a hardware transmit timestamp only while the adapter takes them.
TEST_F(TxWrTest, TimestampRequestsNeedTheTransmitTimestampMode)
{
    Start();
    struct Row {
        ULONG mode;
        ULONG nblFlags;
        bool requested;
    } rows[] = {
        {0x400, NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT, true},
        {0, NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT, false},
        {0x400, 0, false},
    };
    // Both the adapter's mode and the flag on the NBL are needed; the second and third rows each
    // leave one of them out.
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.mode << " " << r.nblFlags);
        RingState saved = Save();
        nic_->CurrTimestampFlags = r.mode;
        PNET_BUFFER_LIST nbl = Nbl(TcpFrame(4, 200));
        NET_BUFFER_LIST_NBL_FLAGS(nbl) = r.nblFlags;
        auto sges = Sges({200});
        NicTxNbCtx ctx = Ctx(nbl, 0, sges);
        std::vector<uint8_t> wr = Build(_NicSendPktEth, &ctx);
        EXPECT_EQ(G7GetBe32(&wr[16]), kCtrl | (r.requested ? 0x00800000u : 0));
        // The context has to agree with the request, so that the driver's record of what was asked
        // for matches what the adapter was told.
        EXPECT_EQ((ctx.Flags & G7NIC_TXCTX_TIMESTAMP) != 0, r.requested);
        NET_BUFFER_LIST_NBL_FLAGS(nbl) = 0;
        Restore(saved);
    }
    nic_->CurrTimestampFlags = 0;
}

TEST_F(TxWrTest, ChecksumRequestsPickTheTypeOfTheFirstEnabledRow)
{
    Start();
    const ULONG all = G7NIC_OFFLOAD_IPV4_CHECKSUM_TX | G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX |
                      G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX | G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX |
                      G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX;
    // The expected word is put together from the type at bit 40, the Ethernet code at bit 32 and
    // the IP header length at bit 20: TCP over IPv4 is 8, 3 and 20, giving 0x0000080301400000. The
    // type C rows also have bit 63 set, and bit 63 alone means that no type was chosen.
    struct Row {
        ULONG request;
        ULONG enabled;
        ULONG64 word;  // with IP header length 20 and Ethernet code 3
    } rows[] = {
        {kCsumV4 | kCsumTcp, all, 0x0000080301400000},
        {kCsumV4 | kCsumUdp, all, 0x0000090301400000},
        {kCsumV4 | kCsumIp, all, 0x80000C0301400000},
        {kCsumV4 | kCsumTcp | kCsumIp, all & ~G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX, 0x80000C0301400000},
        {kCsumV4 | kCsumTcp, 0, 0x8000000000000000},
        {kCsumV6 | kCsumTcp, all, 0x00000A0301400000},
        {kCsumV6 | kCsumUdp, all, 0x00000B0301400000},
        {kCsumV6 | kCsumIp, 0, 0x80000C0301400000},  // no enable bit needed
        {kCsumV6 | kCsumUdp, all & ~G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX, 0x8000000000000000},
        {kCsumTcp, all, 0x8000000000000000},  // neither IPv4 nor IPv6
    };
    // The offload capabilities are not part of RingState, so they are saved and put back here.
    const ULONG saved = nic_->CurrentOffloadCaps;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.request << " " << r.enabled);
        nic_->CurrentOffloadCaps = r.enabled;
        ULONG64 word = 0;
        // When TCP and IP header checksums are both requested but TCP offload is off, the choice
        // falls through to the IP header type, as the fourth row shows. A request without an
        // enabled type leaves no header lengths in the word either.
        _NicGetTxCsumCtrl(nic_, r.request, 3, 20, 0, &word);
        EXPECT_EQ(word, r.word);
    }
    nic_->CurrentOffloadCaps = saved;
}

TEST_F(TxWrTest, EncapsulatedChecksumsFollowTheInnerIpVersion)
{
    Start(ChipGeneration::G8);
    const ULONG tcp4 = G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX, tcp6 = G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX;
    const ULONG ip4 = G7NIC_OFFLOAD_IPV4_CHECKSUM_TX;
    // The Ethernet code is two bits further up than on G9: 50 << 2 is 0xC8, hence 08C8 where G9
    // has 0832. The inner IP version decides which enable bit counts, so the last two rows, which
    // enable TCP for the other version only, get no type.
    struct Row {
        ULONG enabled;
        bool innerIpv6;
        ULONG64 word;  // G7/G8: the Ethernet code (50) at bit 34
    } rows[] = {
        {ip4 | tcp4 | tcp6, false, 0x000008C801400000},
        {ip4 | tcp4 | tcp6, true, 0x00000AC801400000},
        // An inner IPv4 frame keeps the IPv4 type without IPv4 header offload: the IPv6
        // type would make the adapter sum over an IPv6 pseudo-header.
        {tcp4 | tcp6, false, 0x000008C801400000},
        {tcp6, false, 0x8000000000000000},
        {ip4 | tcp4, true, 0x8000000000000000},
    };
    const ULONG saved = nic_->CurrentOffloadCaps;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.enabled << " " << r.innerIpv6);
        nic_->CurrentOffloadCaps = r.enabled;
        ULONG64 word = 0;
        _NicGetTxCsumCtrlEncap(nic_, kCsumTcp, 50, 20, 0, &word, r.innerIpv6);
        EXPECT_EQ(word, r.word);
    }
    nic_->CurrentOffloadCaps = saved;
}

TEST_F(TxWrTest, ChecksumVlanAndPriorityBitsOfTheFrame)
{
    Start();
    const std::vector<uint8_t> frame = TcpFrame(4, 300);
    // The tag is placed at bit 44 with bit 60 to mark it. Priority 5 and VLAN 100 make the tag 5
    // << 13 | 100 = 0xA064, which on top of the C of a frame without checksums gives 0xDA064. With
    // a TCP checksum the top bits are clear, so VLAN 42 appears as 0x1002A.
    struct Row {
        const char* name;
        PVOID checksum;
        PVOID vlan;
        ULONG vlanIdKeyword;
        ULONG qos;
        ULONG ctrl;
        ULONG64 csum;
        bool checksumCounted, vlanCounted;
    } rows[] = {
        {"TCP checksum", ChecksumInfo(kCsumV4 | kCsumTcp, 34), nullptr, 0, 0, kCtrl, 0x0000080001400000, true, false},
        {"no request", nullptr, nullptr, 0, 0, kCtrl, 0xC000000000000000, false, false},
        {"the NBL's VLAN", nullptr, VlanInfo(5, 100), 0, 0, kCtrl, 0xDA06400000000000, false, true},
        {"the NBL's VLAN over the keyword", nullptr, VlanInfo(5, 100), 7, 0, kCtrl, 0xDA06400000000000, false, true},
        {"the keyword with the NBL's priority", nullptr, VlanInfo(3, 0), 7, 0, kCtrl, 0xD600700000000000, false,
         true},
        {"a priority alone", nullptr, VlanInfo(4, 0), 0, 0, kCtrl, 0xD800000000000000, false, true},
        {"the priority in the control word with *QOS", nullptr, VlanInfo(5, 0), 0, 1, kCtrl | 5 << 12,
         0xDA00000000000000, false, true},
        {"checksum and VLAN", ChecksumInfo(kCsumV4 | kCsumTcp, 34), VlanInfo(0, 42), 0, 0, kCtrl,
         0x1002A80001400000, true, true},
    };
    const ULONG savedCaps = nic_->CurrentOffloadCaps;
    // The checksum rows need this capability; without it they would get the word of a frame with
    // no usable request.
    nic_->CurrentOffloadCaps |= G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        RingState saved = Save();
        // The NBL's VLAN ID wins over this setting. The setting is used when the NBL gives a
        // priority but no ID: priority 3 with 7 here makes the tag 0x6007.
        nic_->Config.VlanID = r.vlanIdKeyword;
        nic_->Config.QOSEnable = r.qos;
        PNET_BUFFER_LIST nbl = Nbl(frame);
        NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = r.checksum;
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = r.vlan;
        auto sges = Sges({300});
        NicTxNbCtx ctx = Ctx(nbl, 0, sges);
        std::vector<uint8_t> wr = Build(_NicSendPktEth, &ctx);
        ASSERT_EQ(wr.size(), 48u);
        // Without a large-send CPL, TX_PKT_XT follows the 16-byte header directly: its control
        // word is at 16 and its checksum and VLAN half at 24.
        EXPECT_EQ(G7GetBe32(&wr[16]), r.ctrl);
        EXPECT_EQ(G7GetBe64(&wr[24]), r.csum) << std::hex << G7GetBe64(&wr[24]);
        EXPECT_EQ(queue_->Counters.ChecksumFrames, saved.counters.ChecksumFrames + (r.checksumCounted ? 1 : 0));
        EXPECT_EQ(queue_->Counters.VlanFrames, saved.counters.VlanFrames + (r.vlanCounted ? 1 : 0));
        Restore(saved);
    }
    // These settings belong to the adapter and not to the ring, so Restore leaves them alone.
    nic_->Config.VlanID = 0;
    nic_->Config.QOSEnable = 0;
    nic_->CurrentOffloadCaps = savedCaps;
}

TEST_F(TxWrTest, UpdateInterruptsStopAtOutstandingEqus)
{
    Start();
    RingState saved = Save();
    nic_->Config.OutstandingEqus = 2;
    const std::vector<uint8_t> frame = TcpFrame(4, 200);
    std::vector<ULONG> word1;
    // One list for each context, created before the contexts, because each context keeps a pointer
    // to its own.
    std::vector<std::vector<SCATTER_GATHER_ELEMENT>> lists(4, Sges({200}));
    std::vector<NicTxNbCtx> ctxs;
    // The vector is filled completely before the first builder runs. Builders store the address of
    // their context in the software ring, and a vector that grew afterwards would move the
    // contexts away from those addresses.
    for (int i = 0; i < 4; i++) ctxs.push_back(Ctx(Nbl(frame), 0, lists[i]));
    ctxs[3].Flags &= ~G7NIC_TXCTX_UPDATE;  // a request that asks for no update at all
    // The vector Build returns lives until the end of the statement, long enough to read its
    // second word.
    for (NicTxNbCtx& ctx : ctxs) word1.push_back(G7GetBe32(&Build(_NicSendPktEth, &ctx)[4]));
    // The first two requests take up the limit of two and carry both top bits. The third still
    // asks for an update but loses bit 31, and the fourth, whose context asks for none, carries
    // neither.
    EXPECT_EQ(word1, (std::vector<ULONG>{0xC0000003, 0xC0000003, 0x40000003, 0x00000003}));
    // Just the two requests with bit 31 count as outstanding; the other two leave the counter
    // alone.
    EXPECT_EQ(queue_->OutstandingUpdateInterrupts, saved.outstanding + 2);
    nic_->Config.OutstandingEqus = 8;
    Restore(saved);
}

// ---------------------------------------------------------------------------
// The ring end.

TEST_F(TxWrTest, RequestsCrossingTheRingEndContinueAtTheRingStart)
{
    Start();
    const ULONG last = queue_->Header.ElementCount - 1;
    const PUCHAR ringStart = (PUCHAR)queue_->Header.HwRingBase;
    {
        SCOPED_TRACE("a list staged across the end");
        RingState saved = Save();
        const PUCHAR statusPage = (PUCHAR)queue_->Header.StatusPage;
        // The status page is copied beforehand because a list written straight on, without
        // wrapping, would land in it.
        const std::vector<uint8_t> statusBefore(statusPage, statusPage + 64);
        queue_->Header.ProducerIndex = last;
        PNET_BUFFER_LIST nbl = Nbl(TcpFrame(4, 3000));
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(1460, 34, false);
        // Four elements make 2 + 2 + 2 + 7 = 13 flits, or 104 bytes. The headers fill the first
        // 48, so 16 bytes of the list fit into the last descriptor and the other 40 have to go to
        // the start of the ring.
        auto sges = Sges({1000, 1000, 500, 500});
        NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_LSO, sges);
        ASSERT_EQ(ctx.Descs, 2u);
        EXPECT_WR(Build(_NicSendPktEth, &ctx),
                  "08000020 C0000007 00000000 00000000 EDC00055 000005B4 00000000 00000BB8 "
                  "EE010200 00000BB8 00000800 01400000 82000004 000003E8 00000000 10000040 "
                  "000003E8 000001F4 00000000 20000040 00000000 30000040 000001F4 00000000 00000000 40000040");
        // Two descriptors from the last index: one at the end and one at index 0, leaving the
        // producer at 1.
        EXPECT_EQ(queue_->Header.ProducerIndex, 1u);
        // The status page behind the last descriptor is untouched.
        EXPECT_EQ(std::vector<uint8_t>(statusPage, statusPage + 64), statusBefore);
        Restore(saved);
    }
    {
        SCOPED_TRACE("immediate data split at the end");
        RingState saved = Save();
        queue_->Header.ProducerIndex = last;
        const std::vector<uint8_t> frame = TcpFrame(4, 96);
        auto sges = Sges({96});
        NicTxNbCtx ctx = Ctx(Nbl(frame), 0, sges);
        std::vector<uint8_t> wr = Build(_NicSendPktEth, &ctx);
        // The 32 bytes of headers leave room for 32 bytes of the frame in the last descriptor. The
        // other 64 start at the ring start, which the next check reads without RingBytes and its
        // modulo.
        EXPECT_EQ(std::vector<uint8_t>(wr.begin() + 32, wr.begin() + 128), frame);
        EXPECT_EQ(memcmp(ringStart, frame.data() + 32, 64), 0);
        Restore(saved);
    }
    {
        // The 0xEC request fills its first descriptor up to TX_PKT_XT: in the ring's last
        // descriptor, its list starts at the ring start.
        SCOPED_TRACE("TX_PKT_XT ending at the ring end");
        RingState saved = Save();
        queue_->Header.ProducerIndex = last;
        PNET_BUFFER_LIST nbl = Nbl(TcpFrame(4, 3000));
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(1400, 84, false);
        NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = EncapInfo(50, 14, 20, false);
        auto sges = Sges({3000});
        NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_LSO | G7NIC_TXCTX_ENCAP, sges);
        // Ctx leaves the inner header lengths at zero, so a test of an encapsulated large send
        // fills them in before it calls the builder.
        ctx.InnerIpHdrLen = 20;
        ctx.InnerTcpHdrLen = 20;
        Build(_NicSendPktEncapG9, &ctx);
        EXPECT_EQ(HexText(std::vector<uint8_t>(ringStart, ringStart + 16)),
                  HexText(HexBytes("82000001 00000BB8 00000000 10000040")));
        // TX_PKT_XT sits at offset 48 of the last descriptor, behind the header and the two CPLs
        // of 16 bytes, and ends exactly at the ring end.
        EXPECT_EQ(G7GetBe32((PUCHAR)queue_->Header.HwRingBase + (size_t)last * 64 + 48), kCtrl);
        Restore(saved);
    }
}

// ---------------------------------------------------------------------------
// Encapsulated frames.

TEST_F(TxWrTest, G9TunnelLargeSendImages)
{
    Start();
    // The inner offset appears twice in an image: at the end of the second word of the tunnel CPL
    // and as the Ethernet code in the checksum word (32, 46 and 2A for 50, 70 and 42). 55 holds
    // the inner header lengths in words and 578 is the MSS of 1400. Ten flits make the 5 units in
    // the second word.
    struct Row {
        bool outerIpv6;
        ULONG innerOffset;
        const char* expected;
    } rows[] = {
        // VXLAN over IPv4: inner frame at 50.
        {false, 50,
         "08000030 C0000005 00000000 00000000 ECC0005E 0000E032 00000000 00000000 "
         "00000055 00000578 00000000 00000BB8 EE010200 00000BB8 00000832 01400000 "
         "82000001 00000BB8 00000000 10000040"},
        // VXLAN over IPv6: inner frame at 70.
        {true, 70,
         "08000030 C0000005 00000000 00000000 ECD000A4 0000E046 00000000 00000000 "
         "00000055 00000578 00000000 00000BB8 EE010200 00000BB8 00000846 01400000 "
         "82000001 00000BB8 00000000 10000040"},
        // NVGRE over IPv4: inner frame at 42.
        {false, 42,
         "08000030 C0000005 00000000 00000000 ECC0005E 0000102A 00000000 00000000 "
         "00000055 00000578 00000000 00000BB8 EE010200 00000BB8 0000082A 01400000 "
         "82000001 00000BB8 00000000 10000040"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.outerIpv6 << " " << r.innerOffset);
        RingState saved = Save();
        PNET_BUFFER_LIST nbl = Nbl(TcpFrame(r.outerIpv6 ? 6 : 4, 3000));
        // The inner TCP header lies 14 + 20 = 34 bytes into the inner frame. In these rows the IP
        // version of the large-send word follows the outer header, while EncapInfo describes the
        // inner one, which is IPv4 throughout.
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(1400, r.innerOffset + 34, r.outerIpv6);
        NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) =
            EncapInfo(r.innerOffset, 14, 20, false);
        auto sges = Sges({3000});
        NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_LSO | G7NIC_TXCTX_ENCAP, sges);
        ctx.InnerIpHdrLen = 20;
        ctx.InnerTcpHdrLen = 20;
        EXPECT_WR(Build(_NicSendPktEncapG9, &ctx), r.expected);
        Restore(saved);
    }
}

TEST_F(TxWrTest, G8EncapsulatedLargeSendCarriesItsHeadersAsImmediateData)
{
    Start(ChipGeneration::G8);
    RingState saved = Save();
    const std::vector<uint8_t> frame = TcpFrame(4, 3000);
    PNET_BUFFER_LIST nbl = Nbl(frame);
    NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(1400, 84, false);
    NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = EncapInfo(50, 14, 20, false);
    // The headers (104 bytes) are not in the list: it holds the payload.
    auto sges = Sges({2896});
    ULONG flits = 0;
    _NicNumTxFlits(nic_, 1, 3000, TRUE, &flits, TRUE);
    // The driver's count of 8 flits leaves out the header bytes. 104 bytes are 50 + 14 + 20 + 20;
    // rounded up to 7 units of 16 they add 14 flits, for a request of 22 flits or 176 bytes.
    NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_LSO | G7NIC_TXCTX_ENCAP, sges, flits + 2 * ((104 + 15) / 16));
    ctx.InnerIpHdrLen = 20;
    ctx.InnerTcpHdrLen = 20;
    std::vector<uint8_t> wr = Build(_NicSendPktEncap, &ctx);
    ASSERT_EQ(wr.size(), 176u);
    std::vector<uint8_t> expected = HexBytes(
        "1C000078 C000000B 00000000 00000000 030E2A00 00400054 05780000 00000B50 "
        "EE010200 00000BB8 000008C8 01400000");
    expected.insert(expected.end(), frame.begin(), frame.begin() + 104);
    // Zeros fill the 104 header bytes up to 112, so that the list begins on a 16-byte boundary, at
    // 48 + 112 = 160.
    expected.resize(expected.size() + 8, 0);
    const std::vector<uint8_t> list = HexBytes("82000001 00000B50 00000000 10000040");
    expected.insert(expected.end(), list.begin(), list.end());
    EXPECT_EQ(HexText(wr), HexText(expected));
    // The builder takes the 104 header bytes off the context's length, 3000 - 104 = 2896, so code
    // that needs the length of the whole frame must read it before then.
    EXPECT_EQ(ctx.Length, 2896u);
    EXPECT_EQ(queue_->Counters.EncapFrames, saved.counters.EncapFrames + 1);
    // The whole frame, as on G9, not the payload the large send was cut to.
    EXPECT_EQ(queue_->Counters.EncapBytes, saved.counters.EncapBytes + 3000);
    Restore(saved);
}

TEST_F(TxWrTest, G8EncapsulatedFramesWithoutLargeSend)
{
    Start(ChipGeneration::G8);
    const ULONG savedCaps = nic_->CurrentOffloadCaps;
    nic_->CurrentOffloadCaps |= G7NIC_OFFLOAD_IPV4_CHECKSUM_TX | G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX;
    // One length on each side of the immediate limit: encapsulation without large send uses the
    // ordinary 0x08 request, with the inner offset in the checksum word.
    for (ULONG length : {200u, 60u}) {
        SCOPED_TRACE(length);
        RingState saved = Save();
        const std::vector<uint8_t> frame = TcpFrame(4, length);
        PNET_BUFFER_LIST nbl = Nbl(frame);
        NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = ChecksumInfo(kCsumV4 | kCsumTcp, 84);
        NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = EncapInfo(50, 14, 20, false);
        auto sges = Sges({length});
        NicTxNbCtx ctx = Ctx(nbl, G7NIC_TXCTX_ENCAP, sges);
        ctx.InnerIpHdrLen = 20;
        ctx.InnerTcpHdrLen = 20;
        std::vector<uint8_t> wr = Build(_NicSendPktEncap, &ctx);
        if (length == 200) {
            EXPECT_WR(wr, "08000010 C0000003 00000000 00000000 EE010200 000000C8 000008C8 01400000 "
                          "82000001 000000C8 00000000 10000040");
        } else {
            std::vector<uint8_t> expected =
                HexBytes("0800004C C0000006 00000000 00000000 EE010200 0000003C 000008C8 01400000");
            expected.insert(expected.end(), frame.begin(), frame.end());
            // 32 bytes of headers and 60 of data make 92; the request is counted in whole flits,
            // 12 of them, so 4 zero bytes follow.
            expected.resize(96, 0);
            EXPECT_EQ(HexText(wr), HexText(expected));
        }
        EXPECT_EQ(queue_->Counters.ChecksumFrames, saved.counters.ChecksumFrames + 1);
        EXPECT_EQ(queue_->Counters.EncapFrames, saved.counters.EncapFrames + 1);
        EXPECT_EQ(queue_->Counters.EncapBytes, saved.counters.EncapBytes + length);
        Restore(saved);
    }
    nic_->CurrentOffloadCaps = savedCaps;
}

TEST_F(TxWrTest, G8EncapsulatedHeadersBeyondTheAdaptersLimitFailTheFrame)
{
    Start(ChipGeneration::G8);
    RingState saved = Save();
    const ULONG doorbells = SimProducerIndex();
    PNET_BUFFER_LIST nbl = factory_->Build({NbOf(TcpFrame(4, 3000)), NbOf(TcpFrame(4, 100))});
    built_.push_back(nbl);
    NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = LsoInfo(1400, 250, false);
    // Inner TCP header at 200 + 30 + 20 = 250, plus its 20 bytes: 270 header bytes.
    NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = EncapInfo(200, 30, 20, false);
    // The NBL's second NB is still to come, so the failure leaves the NBL open.
    nbl->Scratch = (PVOID)2;
    // The payload once the 270 header bytes are taken off the 3000.
    auto sges = Sges({2730});
    auto* ctx = (NicTxNbCtx*)ExAllocateFromLookasideListEx(&queue_->SendContexts);
    ASSERT_NE(ctx, nullptr);
    *ctx = Ctx(nbl, G7NIC_TXCTX_LSO | G7NIC_TXCTX_ENCAP, sges, 30);
    ctx->InnerIpHdrLen = 20;
    ctx->InnerTcpHdrLen = 20;
    // Ties the NB to its context, as it would be for a frame that came through the send path.
    G7Nic_NbTxCtx(ctx->Nb) = ctx;
    NTSTATUS status = STATUS_SUCCESS;
    Build(_NicSendPktEncap, ctx, &status);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), STATUS_UNSUCCESSFUL);
    // The failure must be found before anything is committed: producer index, credits and doorbell
    // are where they were, and the drop counter alone records the NB.
    EXPECT_EQ(queue_->Header.ProducerIndex, saved.pidx);
    EXPECT_EQ(queue_->CreditsAvail, saved.credits);
    EXPECT_EQ(SimProducerIndex(), doorbells);
    EXPECT_EQ(queue_->Counters.NbsDropped, saved.counters.NbsDropped + 1);
    nbl->Scratch = nullptr;
    NET_BUFFER_LIST_STATUS(nbl) = 0;
    Restore(saved);
}

TEST_F(TxWrTest, NvgreForwardIsOneDescriptorToTheLoopbackChannel)
{
    Start(ChipGeneration::G8);
    // In the second row TCI 0x2064 appears behind the D as D2064, the same placement as the tags
    // of ordinary frames, and the missing update flag clears both top bits of the second word. 44C
    // is the total of 1100, 418 and 34 the two elements of 1048 and 52.
    struct Row {
        USHORT tci;
        ULONG flags;
        const char* expected;
    } rows[] = {
        {0, G7NIC_TXCTX_UPDATE,
         "08000010 C0000004 00000000 00000000 EE050200 0000044C C0000000 00000000 "
         "82000002 00000418 00000000 10000040 00000034 00000000 00000000 20000040"},
        {0x2064, 0,
         "08000010 00000004 00000000 00000000 EE050200 0000044C D2064000 00000000 "
         "82000002 00000418 00000000 10000040 00000034 00000000 00000000 20000040"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.tci);
        RingState saved = Save();
        // The inner frame (1048 bytes) first, then the outer headers (52).
        auto sges = Sges({1048, 52});
        std::vector<uint8_t> listBuffer(sizeof(SCATTER_GATHER_LIST) + sizeof(SCATTER_GATHER_ELEMENT));
        auto* sgl = (PSCATTER_GATHER_LIST)listBuffer.data();
        sgl->NumberOfElements = 2;
        sgl->Elements[0] = sges[0];
        sgl->Elements[1] = sges[1];
        NicTxNbCtx fwd = {};
        fwd.Queue = queue_;
        fwd.Length = 1100;
        // On entry this field carries the channel instead of an element count: 5 comes out as the
        // 05 in EE050200. The builder then overwrites it with the number of elements, which is
        // checked below.
        fwd.Nsge = 1 + 4;  // ingress interface 1
        fwd.Flags = r.flags;
        fwd.Flits = 8;
        fwd.Descs = 1;
        const ULONG first = queue_->Header.ProducerIndex;
        KIRQL old;
        // This builder takes the list and the TCI as well, so it does not fit Build, and the lock
        // is taken here in the same way.
        KeAcquireSpinLock(&queue_->Lock, &old);
        EXPECT_EQ(G7NIC_SendNvgreFwdPkt(&fwd, sgl, r.tci), STATUS_SUCCESS);
        KeReleaseSpinLock(&queue_->Lock, old);
        EXPECT_WR(RingBytes(first, 64), r.expected);
        EXPECT_EQ(fwd.Nsge, 2u);
        EXPECT_EQ(((NicTxSwDesc*)queue_->Header.SwRingBase + first)->Owner, &fwd);
        EXPECT_EQ(queue_->Counters.HairpinUpdates, saved.counters.HairpinUpdates + (r.flags != 0 ? 1 : 0));
        EXPECT_EQ(queue_->Counters.VlanFrames, saved.counters.VlanFrames + (r.tci != 0 ? 1 : 0));
        Restore(saved);
    }
}

// What the adapter puts on the wire is the frame, tagged when the request asks for it.
TEST_F(TxWrTest, TheAdapterSendsWhatTheRequestsDescribe)
{
    // The adapter consumes its ring in this test, so the frames have real buffers, go through
    // NDIS, and need no Save or Restore.
    Start(ChipGeneration::G9, true);
    std::vector<PNET_BUFFER_LIST> completed;
    g7::NdisSetSendCompleteHandler(ndis(a_), [&](PNET_BUFFER_LIST chain) {
        // Completions arrive as a chain that may hold several NBLs, so the whole chain is walked.
        for (PNET_BUFFER_LIST n = chain; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n)) completed.push_back(n);
    });
    const std::vector<uint8_t> plain = TcpFrame(4, 260);
    const std::vector<uint8_t> immediate = TcpFrame(4, 60);
    const std::vector<uint8_t> tagged = TcpFrame(6, 300);
    g7::SendNblFactory::Nb split = NbOf(plain);
    // The first 20 bytes end inside the IP header, so the frame comes out right only if the pieces
    // are joined in order and the empty MDL adds nothing.
    split.mdl_lengths = {20, 0, 0};  // an empty MDL between the two parts
    PNET_BUFFER_LIST nbls[3] = {factory_->Build({split}), Nbl(immediate), Nbl(tagged)};
    built_.push_back(nbls[0]);
    NET_BUFFER_LIST_INFO(nbls[2], Ieee8021QNetBufferListInfo) = VlanInfo(5, 100);
    for (PNET_BUFFER_LIST nbl : nbls) g7::NdisSendNetBufferLists(ndis(a_), nbl, 0, 0);
    machine().Drain();

    EXPECT_EQ(completed.size(), 3u);
    for (PNET_BUFFER_LIST nbl : completed) EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
    std::vector<uint8_t> withTag = tagged;
    const uint8_t tag[4] = {0x81, 0x00, 0xA0, 0x64};
    // The tag goes behind the two MAC addresses, at byte 12. A064 is priority 5 and VLAN 100.
    withTag.insert(withTag.begin() + 12, tag, tag + 4);
    EXPECT_EQ(sim(a_).TakeTransmittedFrames(kTxChannel),
              (std::vector<std::vector<uint8_t>>{plain, immediate, withTag}));
    for (const std::string& fault : sim(a_).Faults()) ADD_FAILURE() << fault;
    // The handler refers to a local vector, so it is removed before that goes away.
    g7::NdisSetSendCompleteHandler(ndis(a_), {});
}

// ---------------------------------------------------------------------------
// Malformed lists.

TEST_F(TxWrTest, MalformedListsAreRefusedWithTheirWarning)
{
    Start();
    WindbgTraceFlags |= TRACE_FLAG_TX;
    // Takes the list by value and spoils one element of the copy, by a zero address or a zero
    // length.
    auto bad = [](std::vector<SCATTER_GATHER_ELEMENT> l, size_t i, bool address) {
        if (address) l[i].Address.QuadPart = 0;
        else l[i].Length = 0;
        return l;
    };
    // The rows reach the separate checks of the list writer: a bad first element, a bad one in a
    // pair, a bad single one at the end, and a sum that is off for one element and for several. In
    // the last row 100 + 50 + 50 + 1 is 201 against 200.
    struct Row {
        std::vector<SCATTER_GATHER_ELEMENT> list;
        ULONG total;
        const char* text;
    } rows[] = {
        {bad(Sges({100}), 0, false), 100, "[nic0] Invalid SG Entry. Len=0 Addr=0x10000040\n"},
        {bad(Sges({100, 50, 50}), 2, true), 200,
         "[nic0] Invalid SG Entrycurelem.len: 50, curelem.addr: 0x20000040nextelem.len: 50, nextelem.addr: 0\n"},
        {bad(Sges({100, 50}), 1, false), 150, "[nic0] Invalid SG Entry. curelem.len=0 curclem.addr=0x20000040\n"},
        {Sges({100}), 101, "[nic0] Cur Len(100) != Total Len(101)\n"},
        {Sges({100, 50, 50, 1}), 200, "[nic0] CurPkt Len(201) != Total Len(200)\n"},
    };
    // A private buffer takes the place of the hardware ring here. The writer gets its end, its
    // start and a position 64 bytes in, so no queue is involved.
    std::vector<UCHAR> ring(512);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        // Cleared for each row, so that the count below covers this call alone.
        g7::ClearTrace(machine());
        std::vector<SCATTER_GATHER_ELEMENT> list = r.list;
        EXPECT_EQ(_NicWriteSgl(nic_, list.data(), r.total, (ULONG)list.size(), ring.data() + ring.size(), ring.data(),
                               ring.data() + 64, nullptr),
                  STATUS_UNSUCCESSFUL);
        std::vector<g7::TraceRecord> records;
        for (const g7::TraceRecord& record : g7::TraceRecords(machine()))
            if (record.flag == TRACE_FLAG_TX) records.push_back(record);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, TRACE_LEVEL_WARNING);
        EXPECT_EQ(records[0].flag, TRACE_FLAG_TX);
        const std::string& text = records[0].text;
        // The next line subtracts these sizes. A text that is too short would wrap the unsigned
        // result and make substr throw.
        ASSERT_GE(text.size(), strlen(r.text));
        // The end of the text is compared, so a prefix in front of the message does not matter.
        EXPECT_EQ(text.substr(text.size() - strlen(r.text)), r.text);
    }
}

TEST_F(TxWrTest, ListNotAddingUpToTheFrameUnwindsTheNbl)
{
    Start();
    WindbgTraceFlags |= TRACE_FLAG_TX;
    std::vector<PNET_BUFFER_LIST> completed;
    g7::NdisSetSendCompleteHandler(ndis(a_), [&](PNET_BUFFER_LIST chain) {
        for (PNET_BUFFER_LIST n = chain; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n)) completed.push_back(n);
    });
    PNET_BUFFER_LIST nbl = Nbl(TcpFrame(4, 200));
    // The driver chooses the queue for an NBL, and the ring state has to be watched on that one.
    // This must come before Save.
    queue_ = nic_->GetTxQue(nic_, nbl);
    RingState saved = Save();
    const ULONG doorbells = SimProducerIndex();

    // A queue blocked for more descriptors than it has keeps the mapped NB pending, so
    // its list can be spoilt before the transmit service writes it.
    queue_->Blocked = 2 * 4096 + 1;
    g7::NdisSendNetBufferLists(ndis(a_), nbl, 0, 0);
    machine().Drain();
    // The drain has mapped the frame, so the context now holds its list, while the blocked queue
    // has kept the request from being written.
    NicTxNbCtx* ctx = G7Nic_NbTxCtx(NET_BUFFER_LIST_FIRST_NB(nbl));
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->FirstSge, nullptr);
    ASSERT_EQ(ctx->Nsge, 1u);
    // One byte less makes the list add up to 199 for a frame of 200, which the list writer
    // refuses.
    ctx->FirstSge->Length -= 1;
    queue_->Blocked = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The service is called again for as long as it reports more to do, at the raised level it
    // runs at in the driver.
    while (G7Nic_TxService(queue_)) {
    }
    KeLowerIrql(old);
    machine().Drain();

    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0], nbl);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Traced("[nic0] Cur Len(199) != Total Len(200)\n"), 1u);
    // No Restore here: the driver itself has to bring the ring back, and the snapshot serves for
    // comparison. An index or credit left behind would cost the queue descriptors for good.
    EXPECT_EQ(queue_->Header.ProducerIndex, saved.pidx);
    EXPECT_EQ(queue_->CreditsAvail, saved.credits);
    EXPECT_EQ(queue_->Counters.NbsDropped, saved.counters.NbsDropped + 1);
    EXPECT_EQ(SimProducerIndex(), doorbells);
    // The refused frame had a mapped list, and unwinding has to give that back to NDIS as well as
    // completing the NBL.
    EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a_)), 0u);
    g7::NdisSetSendCompleteHandler(ndis(a_), {});
}

}  // namespace
