// The Ethernet transmit path end to end: NBLs sent through NDIS to a running adapter,
// consumed by the simulated adapter, reclaimed from the paired receive queue's DPC and
// completed back to NDIS.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "adapter_fixture.h"
#include "g7/faults.h"
#include "g7/frames.h"
#include "g7/ndis_send.h"
#include "g7/tool.h"
#include "g7/trace.h"
#include "ctl/ioctl_codes.h"
#include "nic/adapter.h"
#include "nic/queues.h"
#include "nic/send.h"
#include "nic/trace_log.h"

namespace {

using Nb = g7::SendNblFactory::Nb;

// Placing a frame at kPage minus n leaves n of its bytes on the first page and the rest on the
// next, which is how the tests get more than one scatter-gather element out of a single frame.
constexpr ULONG kPage = 4096;

// A raw Ethernet frame of `length` bytes (local experimental EtherType) to `dst0`:...
std::vector<uint8_t> RawFrame(size_t length, uint8_t dst0 = 0x02, uint8_t seed = 0)
{
    // The low bit of `dst0` makes the destination a group address, so 0x02 gives a unicast frame
    // and 0x01 a multicast one. `seed` shifts the payload bytes, so two frames of equal length but
    // different seeds differ and a swapped pair shows up in a comparison. With seed 1 the byte at
    // offset 14 is 15.
    std::vector<uint8_t> f(length);
    const uint8_t header[14] = {dst0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x47, 0x37, 0x00, 0x00, 0x00, 0x88, 0xB5};
    for (size_t i = 0; i < length; i++) f[i] = i < 14 ? header[i] : (uint8_t)(seed + i);
    return f;
}

// The MDL lengths need not add up to the frame: one caller passes {14, 200, 0, 300} for 900 bytes
// and still expects all 900 on the wire.
Nb OneNb(std::vector<uint8_t> frame, std::vector<ULONG> mdls = {}, ULONG leading = 0, ULONG pageOffset = 0)
{
    Nb nb;
    nb.frame = std::move(frame);
    nb.mdl_lengths = std::move(mdls);
    nb.leading_unused = leading;
    nb.page_offset = pageOffset;
    return nb;
}

// A frame in its first MDL followed by `empty` MDLs of no bytes (each still a page to
// the transmit path's count).
Nb WithEmptyMdls(std::vector<uint8_t> frame, ULONG empty)
{
    // The size has to be read before the frame is moved into the NB below. Since the first MDL
    // holds the whole frame, the added MDLs raise the page count without changing a byte of what
    // is sent.
    std::vector<ULONG> mdls{(ULONG)frame.size()};
    for (ULONG i = 0; i < empty; i++) mdls.push_back(0);
    return OneNb(std::move(frame), std::move(mdls));
}

// Fixture that owns the NBL factory and the saved trace flags, and gives each test a running
// adapter together with shorthand for its first transmit queue. Tests either let the simulated
// adapter consume frames on the doorbell and use SendAndDrain, or switch that off and step
// consumption and reclaim by hand.
class SendTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        // The trace flags outlive a single test, so the old value is kept for TearDown. The
        // transmit bit is added because several tests look for messages of the send path.
        savedTraceFlags_ = WindbgTraceFlags;
        WindbgTraceFlags |= TRACE_FLAG_TX;
        factory_ = std::make_unique<g7::SendNblFactory>();
    }
    void TearDown() override
    {
        // Adapters go first, while the NBLs built by the factory still exist: many tests never
        // call Release, and an adapter may still refer to lists that were sent to it. The base
        // class is torn down last, mirroring SetUp.
        DropAdapters();
        factory_.reset();
        WindbgTraceFlags = savedTraceFlags_;
        NicAdapterTest::TearDown();
    }

    // Adds, initializes and restarts an adapter and returns its index. With `consumeOnDoorbell`
    // false, posted frames stay in the ring until the test calls ProcessEgress on the simulated
    // adapter, which lets it examine a full or half reclaimed ring.
    size_t Running(g7::ChipGeneration chip = g7::ChipGeneration::G9,
                   const std::vector<std::pair<std::string, ULONG>>& keywords = {}, bool consumeOnDoorbell = true)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(chip);
        config.adapter.process_egress_on_doorbell = consumeOnDoorbell;
        size_t a = AddBusAdapter(config);
        // The keywords are written before InitializeAdapter so that initialization finds them.
        // Setting them afterwards would leave the ring size and queue counts of this run
        // unaffected.
        for (const auto& [name, value] : keywords) SetAdapterDword(a, name, value);
        // EXPECT is used because an ASSERT can only stand in a function returning void. A failed
        // start is therefore reported, but the caller carries on with the index.
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    void Send(size_t a, PNET_BUFFER_LIST chain, ULONG flags = 0)
    {
        g7::NdisSendNetBufferLists(ndis(a), chain, 0, flags);
    }

    // Sends and lets the adapter and the DPCs finish; returns the completions.
    std::vector<PNET_BUFFER_LIST> SendAndDrain(size_t a, PNET_BUFFER_LIST chain, ULONG flags = 0)
    {
        Send(a, chain, flags);
        machine().Drain();
        // Taking the completions also removes them, so a later call returns just the newer ones.
        // FullRingBlocksAndRestartsAboveHalf relies on this when it gets half a ring's worth from
        // each of two calls.
        return g7::NdisTakeSendCompletions(ndis(a));
    }

    static PNET_BUFFER_LIST Chain(const std::vector<PNET_BUFFER_LIST>& nbls)
    {
        // Writing the bound as i + 1 avoids the unsigned wrap that size() - 1 would give for an
        // empty vector. The last NBL's link is cleared explicitly below, so whatever link it had
        // before cannot lengthen the chain; an empty vector yields a null chain.
        for (size_t i = 0; i + 1 < nbls.size(); i++) NET_BUFFER_LIST_NEXT_NBL(nbls[i]) = nbls[i + 1];
        if (!nbls.empty()) NET_BUFFER_LIST_NEXT_NBL(nbls.back()) = nullptr;
        return nbls.empty() ? nullptr : nbls.front();
    }

    NicTxQue& TxQue(size_t a, ULONG i = 0) { return nic(a)->TxQue[i]; }
    // This is the queue number that the simulated adapter's EgressProducerIndex and ProcessEgress
    // are given, as opposed to the index `i` into the driver's TxQue array.
    ULONG TxQid(size_t a, ULONG i = 0) { return TxQue(a, i).Header.RelQueueId; }

    // The frames are taken, not just read, so a test that loops over cases finds only the frames
    // sent since its last call.
    std::vector<std::vector<uint8_t>> Transmitted(size_t a) { return sim(a).TakeTransmittedFrames(0); }

    bool TraceContains(const std::string& text) { return g7::TraceCount(machine(), text) != 0; }

    std::unique_ptr<g7::SendNblFactory> factory_;
    ULONG savedTraceFlags_ = 0;
};

// ---------------------------------------------------------------------------
// Completion.

TEST_F(SendTest, EveryNblCompletesOnceWithItsFramesOnTheWire)
{
    for (g7::ChipGeneration chip : {g7::ChipGeneration::G9, g7::ChipGeneration::G8, g7::ChipGeneration::G7}) {
        SCOPED_TRACE(g7::ChipGenerationName(chip));
        // The previous generation's adapter has to go before the next one starts. On the first
        // pass there is nothing to drop.
        DropAdapters();
        size_t a = Running(chip);
        // Six lists with eight NBs in all: five single-frame lists and one list of three. The
        // two-page shape starts at 4096 - 100 = 3996, which puts 100 bytes on the first page and
        // 1414 on the second.
        std::vector<std::vector<Nb>> shapes = {
            {OneNb(RawFrame(60))},                                   // immediate data
            {OneNb(RawFrame(1514, 0x02, 1))},                        // one list entry
            {OneNb(RawFrame(1514, 0x02, 2), {}, 0, kPage - 100)},    // two pages
            {OneNb(RawFrame(900, 0x02, 3), {14, 200, 0, 300})},      // several MDLs, one empty
            {OneNb(RawFrame(300, 0x02, 4), {}, 40)},                 // used data after an offset
            {OneNb(RawFrame(128, 0x02, 5)), OneNb(RawFrame(1000, 0x02, 6)), OneNb(RawFrame(64, 0x02, 7))},
        };
        std::vector<PNET_BUFFER_LIST> nbls;
        std::vector<std::vector<uint8_t>> expected;
        for (const auto& shape : shapes) {
            nbls.push_back(factory_->Build(shape));
            for (const Nb& nb : shape) expected.push_back(nb.frame);
        }
        auto done = SendAndDrain(a, Chain(nbls));

        // The equal count and the per-list check below work together: a list completed twice would
        // either raise the count or push another list out, and a missing one reads as 0 because
        // the map creates it on lookup.
        ASSERT_EQ(done.size(), nbls.size());
        std::map<PNET_BUFFER_LIST, int> seen;
        for (PNET_BUFFER_LIST nbl : done) {
            seen[nbl]++;
            EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
        }
        for (PNET_BUFFER_LIST nbl : nbls) EXPECT_EQ(seen[nbl], 1);
        // Comparing the vectors also checks order, so frames must leave in the order of the chain
        // and, inside a list, in the order of its NBs.
        EXPECT_EQ(Transmitted(a), expected);
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
        NicTxQue& q = TxQue(a);
        // Credits count free descriptors. Being back at the ring's full size shows that each
        // descriptor taken for these frames was reclaimed, not merely that the lists were
        // completed.
        EXPECT_EQ(q.CreditsAvail, (LONG)q.Header.ElementCount);
        EXPECT_EQ(q.Counters.NbsCompleted, expected.size());
        EXPECT_EQ(q.Counters.NblsCompleted, nbls.size());
        for (const std::string& fault : sim(a).Faults()) ADD_FAILURE() << fault;
        // The lists go back to the factory only once they have completed and their frames have
        // been compared, because until then the driver may still use them.
        for (PNET_BUFFER_LIST nbl : nbls) factory_->Release(nbl);
    }
}

TEST_F(SendTest, DestinationClassesAreCounted)
{
    size_t a = Running();
    std::vector<uint8_t> broadcast = RawFrame(100);
    std::fill(broadcast.begin(), broadcast.begin() + 6, 0xFF);
    // One list mixes the three destination classes, so the counters must be chosen for each NB
    // from its own header. The lengths 200, 300 and 100 differ so that bytes booked under the
    // wrong class are noticed, while the list itself counts as one started NBL.
    PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(200, 0x02)), OneNb(RawFrame(300, 0x01)), OneNb(broadcast)});
    ASSERT_EQ(SendAndDrain(a, nbl).size(), 1u);
    const NicTxCounters& c = TxQue(a).Counters;
    EXPECT_EQ(c.UnicastFrames, 1u);
    EXPECT_EQ(c.UnicastBytes, 200u);
    EXPECT_EQ(c.MulticastFrames, 1u);
    EXPECT_EQ(c.MulticastBytes, 300u);
    EXPECT_EQ(c.BroadcastFrames, 1u);
    EXPECT_EQ(c.BroadcastBytes, 100u);
    EXPECT_EQ(c.NblsStarted, 1u);
}

TEST_F(SendTest, LargeSendCompletionReplacesTheLowWord)
{
    size_t a = Running();
    g7::FrameFields layout;
    layout.payload_length = 6000;
    std::vector<uint8_t> frame = g7::BuildFrame(layout, false);
    PNET_BUFFER_LIST lso = factory_->Build({OneNb(frame)});
    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO info{};
    // With 6000 bytes of payload and an MSS of 1460 the frame needs five segments: four full ones
    // carrying 5840 bytes and a last one of 160.
    info.LsoV2Transmit.MSS = 1460;
    info.LsoV2Transmit.TcpHeaderOffset = (ULONG)g7::OffsetsOf(layout).l4;
    info.LsoV2Transmit.Type = NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE;
    // A marker goes into the high 32 bits of the pointer-sized slot, above the 32-bit request.
    // Completion may rewrite only the low word, so the marker has to survive.
    ULONG_PTR request = (ULONG_PTR)info.Value | (ULONG_PTR)0x1234 << 32;
    NET_BUFFER_LIST_INFO(lso, TcpLargeSendNetBufferListInfo) = (PVOID)request;
    PNET_BUFFER_LIST plain = factory_->Build({OneNb(RawFrame(100))});

    auto done = SendAndDrain(a, Chain({lso, plain}));
    ASSERT_EQ(done.size(), 2u);
    // In the low word only bit 30 remains, which is the Type bit of the completion layout; MSS and
    // header offset are gone. The whole slot therefore reads 0x1234 in the high half and
    // 0x40000000 in the low half.
    EXPECT_EQ((ULONG_PTR)NET_BUFFER_LIST_INFO(lso, TcpLargeSendNetBufferListInfo),
              (ULONG_PTR)0x1234 << 32 | 0x40000000);
    // A list that asked for no large send must keep its empty slot, so completion has to look at
    // the request before writing the result.
    EXPECT_EQ(NET_BUFFER_LIST_INFO(plain, TcpLargeSendNetBufferListInfo), nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(lso), NDIS_STATUS_SUCCESS);
}

TEST_F(SendTest, PausedOrShutDownAdapterFailsEachNbl)
{
    struct Case {
        LONG state;
        NDIS_STATUS status;
        const char* message;
    };
    const Case cases[] = {{4, NDIS_STATUS_PAUSED, "Driver paused, fail send"},
                          {11, NDIS_STATUS_RESET_IN_PROGRESS, "Driver shutdown, fail send"}};
    size_t a = Running();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        // The exchange forces the state and returns the real one. It is put back right after the
        // send, before the ASSERT, so that an early return cannot leave the adapter with the
        // forced state during teardown.
        LONG running = InterlockedExchange(&nic(a)->MiniportState, c.state);
        PNET_BUFFER_LIST first = factory_->Build({OneNb(RawFrame(100))});
        PNET_BUFFER_LIST second = factory_->Build({OneNb(RawFrame(100)), OneNb(RawFrame(200))});
        auto done = SendAndDrain(a, Chain({first, second}), NDIS_SEND_FLAGS_DISPATCH_LEVEL);
        InterlockedExchange(&nic(a)->MiniportState, running);
        // The second list has two NBs but still completes once: the refusal is per list, and the
        // whole chain comes back with the status of the state that refused it.
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(first), c.status);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(second), c.status);
        EXPECT_TRUE(TraceContains(c.message));
        EXPECT_TRUE(Transmitted(a).empty());
        factory_->Release(first);
        factory_->Release(second);
    }
}

// ---------------------------------------------------------------------------
// Defragmentation.

TEST_F(SendTest, TooManyPagesAreSentFromACopy)
{
    struct Case {
        bool encapsulated;
        ULONG pages;
        bool copied;
    };
    // 37 entries fit a work request; an encapsulated frame keeps 14 for its headers.
    const Case cases[] = {{false, 37, false}, {false, 38, true}, {true, 23, false}, {true, 24, true}};
    size_t a = Running(g7::ChipGeneration::G9, {{"*EncapsulatedPacketTaskOffload", 1}});
    // The page counts in the table are built on this limit. If it changes, the test stops here
    // instead of failing in each case for a less obvious reason.
    ASSERT_EQ(nic(a)->MaxTxSgEntries, 37u);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "encapsulated " << c.encapsulated << " pages " << c.pages);
        std::vector<uint8_t> frame;
        if (c.encapsulated) {
            g7::FrameFields layout;
            layout.encap = g7::FrameFields::Encap::Vxlan;
            layout.payload_length = 200;
            frame = g7::BuildFrame(layout);
        } else {
            frame = RawFrame(200);
        }
        std::vector<uint8_t> sent = frame;
        // The frame itself fills one MDL, so pages - 1 empty ones are added. For 38 pages that is
        // 37 empty MDLs behind a 200-byte frame, too many entries despite the few bytes.
        PNET_BUFFER_LIST nbl = factory_->Build({WithEmptyMdls(frame, c.pages - 1)});
        if (c.encapsulated) {
            g7::FrameFields layout;
            layout.encap = g7::FrameFields::Encap::Vxlan;
            g7::FrameOffsets o = g7::OffsetsOf(layout);
            NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encap{};
            encap.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
            // InnerFrameOffset counts from the start of the frame, but the next two offsets are
            // relative: the inner IP header from the inner frame's start, and the inner TCP header
            // from that IP header. Passing absolute offsets in them would point past the headers.
            encap.EncapsulatedPacketOffsets.InnerFrameOffset = (ULONG)o.inner_l2;
            encap.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset = (ULONG)(o.inner_l3 - o.inner_l2);
            encap.EncapsulatedPacketOffsets.TcpHeaderRelativeOffset = (ULONG)(o.inner_l4 - o.inner_l3);
            NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = encap.Value;
        }
        // The counter keeps growing over the cases on the same adapter, so the difference is what
        // this frame added.
        ULONG64 before = TxQue(a).Counters.NbsDefragmented;
        auto done = SendAndDrain(a, nbl);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(TxQue(a).Counters.NbsDefragmented - before, c.copied ? 1u : 0u);
        auto frames = Transmitted(a);
        ASSERT_EQ(frames.size(), 1u);
        // Only the plain frame is compared byte for byte. For an encapsulated one the driver
        // rewrites fields of the outer header, which the tests below examine.
        if (!c.encapsulated) {
            EXPECT_EQ(frames[0], sent);
        }
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
        factory_->Release(nbl);
    }
}

// ---------------------------------------------------------------------------
// Encapsulated frames: the outer headers the adapter fills in.

TEST_F(SendTest, EncapsulatedOuterIpv4ChecksumIsRecomputed)
{
    size_t a = Running(g7::ChipGeneration::G9, {{"*EncapsulatedPacketTaskOffload", 1}});
    g7::FrameFields layout;
    layout.encap = g7::FrameFields::Encap::Vxlan;
    layout.payload_length = 100;
    std::vector<uint8_t> frame = g7::BuildFrame(layout);
    g7::FrameOffsets o = g7::OffsetsOf(layout);
    // Bytes 10 and 11 of an IPv4 header hold its checksum. BuildFrame is followed by this
    // overwrite so that a driver that left the field alone would fail the check at the end.
    frame[o.l3 + 10] = 0xDE;  // a stale outer checksum
    frame[o.l3 + 11] = 0xAD;
    PNET_BUFFER_LIST nbl = factory_->Build({OneNb(frame)});
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encap{};
    encap.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
    encap.EncapsulatedPacketOffsets.InnerFrameOffset = (ULONG)o.inner_l2;
    encap.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset = (ULONG)(o.inner_l3 - o.inner_l2);
    NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = encap.Value;
    ASSERT_EQ(SendAndDrain(a, nbl).size(), 1u);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
    // The bytes are read back from the NB's own memory after completion, so this checks what the
    // driver wrote in place. The ones' complement sum over a header that includes its right
    // checksum comes out as zero.
    std::vector<uint8_t> after = g7::SendNblFactory::Bytes(NET_BUFFER_LIST_FIRST_NB(nbl));
    EXPECT_EQ(g7::InternetChecksum(after.data() + o.l3, 20), 0) << "outer IPv4 header checksum";
}

TEST_F(SendTest, EncapsulatedLargeSendClearsTheOuterLengthAndSumsTheHeader)
{
    struct Case {
        g7::ChipGeneration chip;
        bool sumOnly;  // the adapter completes the outer checksum from the plain sum
    };
    const Case cases[] = {{g7::ChipGeneration::G9, true}, {g7::ChipGeneration::G8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(g7::ChipGenerationName(c.chip));
        DropAdapters();
        size_t a = Running(c.chip, {{"*EncapsulatedPacketTaskOffload", 1}});
        g7::FrameFields layout;
        layout.encap = g7::FrameFields::Encap::Vxlan;
        // Eight one-byte no-operation options lengthen the 20-byte TCP header, so the driver has
        // to read the header's length instead of assuming 20.
        layout.tcp_options = {1, 1, 1, 1, 1, 1, 1, 1};  // a 28-byte inner TCP header
        layout.payload_length = 3000;
        std::vector<uint8_t> frame = g7::BuildFrame(layout, false);
        g7::FrameOffsets o = g7::OffsetsOf(layout);
        PNET_BUFFER_LIST nbl = factory_->Build({OneNb(frame)});
        NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encap{};
        encap.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
        encap.EncapsulatedPacketOffsets.InnerFrameOffset = (ULONG)o.inner_l2;
        encap.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset = (ULONG)(o.inner_l3 - o.inner_l2);
        encap.EncapsulatedPacketOffsets.TcpHeaderRelativeOffset = (ULONG)(o.inner_l4 - o.inner_l3);
        NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = encap.Value;
        NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso{};
        lso.LsoV2Transmit.MSS = 1000;
        // Here the offset counts from the start of the whole frame, unlike TcpHeaderRelativeOffset
        // above, which names the same header relative to the inner IP header.
        lso.LsoV2Transmit.TcpHeaderOffset = (ULONG)o.inner_l4;
        lso.LsoV2Transmit.Type = NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE;
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = lso.Value;

        ASSERT_EQ(SendAndDrain(a, nbl).size(), 1u);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
        EXPECT_EQ((ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo), 0x40000000u);
        std::vector<uint8_t> after = g7::SendNblFactory::Bytes(NET_BUFFER_LIST_FIRST_NB(nbl));
        const uint8_t* ip = after.data() + o.l3;
        // The total length at offset 2 cannot be right for the segments still to be cut from this
        // frame, so it has to be zero by the time the header is summed.
        EXPECT_EQ(G7GetBe16(ip + 2), 0) << "outer total length";
        uint8_t header[20];
        memcpy(header, ip, sizeof(header));
        // The checksum field is zeroed in a copy, because the sum is defined over a header with
        // that field empty. The copy already has the cleared total length, so the expected value
        // covers it too.
        header[10] = header[11] = 0;
        uint16_t checksum = g7::InternetChecksum(header, sizeof(header));
        // If the header words add up to 0x1234, InternetChecksum gives 0xEDCB. The G9 case expects
        // the plain sum 0x1234 in the field and the G8 case expects 0xEDCB. The cast is needed
        // because ~ works on an int and would leave the upper bits set.
        EXPECT_EQ(G7GetBe16(ip + 10), c.sumOnly ? (uint16_t)~checksum : checksum);
        EXPECT_FALSE(Transmitted(a).empty());
        for (const std::string& fault : sim(a).Faults()) ADD_FAILURE() << fault;
        factory_->Release(nbl);
    }
}

// The outer headers need 14 + 20 = 34 contiguous bytes, but the second NB's first MDL holds 30.
// The first NB has them, so this also shows that one bad NB fails the whole list.
TEST_F(SendTest, EncapsulatedFrameWithoutItsOuterHeaderInTheFirstMdlIsRefused)
{
    size_t a = Running(g7::ChipGeneration::G9, {{"*EncapsulatedPacketTaskOffload", 1}});
    g7::FrameFields layout;
    layout.encap = g7::FrameFields::Encap::Vxlan;
    layout.payload_length = 100;
    std::vector<uint8_t> frame = g7::BuildFrame(layout);
    // The outer IPv4 header runs past the first MDL (14 + 20 bytes needed).
    PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(100)), OneNb(frame, {30, 1})});
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encap{};
    encap.EncapsulatedPacketOffsets.IsEncapsulatedPacket = 1;
    encap.EncapsulatedPacketOffsets.InnerFrameOffset = (ULONG)g7::OffsetsOf(layout).inner_l2;
    NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo) = encap.Value;
    ULONG pidx = sim(a).EgressProducerIndex(TxQid(a));
    auto done = SendAndDrain(a, nbl);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_INVALID_PACKET);
    // An unchanged producer index means the good first NB was not posted either: a list has to
    // pass for all its NBs before any of them reaches the ring.
    EXPECT_EQ(sim(a).EgressProducerIndex(TxQid(a)), pidx);
    EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
    EXPECT_EQ(TxQue(a).Counters.NbsDropped, 1u);
}

// ---------------------------------------------------------------------------
// Failures while mapping.

TEST_F(SendTest, NblWhoseThirdNbGetsNoContextReleasesTheFirstTwo)
{
    size_t a = Running();
    PNET_BUFFER_LIST nbl = factory_->Build(
        {OneNb(RawFrame(100)), OneNb(RawFrame(2000), {}, 0, kPage - 10), OneNb(RawFrame(100)), OneNb(RawFrame(100))});
    ULONG pidx = sim(a).EgressProducerIndex(TxQid(a));
    // The first two allocations succeed and the third fails, at the third of four NBs. By then two
    // contexts have been handed out, the second for a frame with 10 bytes on one page and 1990 on
    // the next, and both have to be undone.
    g7::InjectFault(machine(), "ExAllocateFromLookasideListEx", {.skip = 2, .count = 1});
    auto done = SendAndDrain(a, nbl);
    // The fault is cleared before the first ASSERT, so an early return cannot leave it set for
    // teardown.
    g7::ClearFaults(machine());
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(sim(a).EgressProducerIndex(TxQid(a)), pidx);
    EXPECT_TRUE(Transmitted(a).empty());
    EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
    EXPECT_EQ(TxQue(a).Counters.NbsDropped, 1u);
    EXPECT_TRUE(TraceContains("allocate nb context failed"));
    // No NB may keep a pointer to a context that has been given back. The walk covers the fourth
    // NB as well, which lies behind the failure.
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb))
        EXPECT_EQ(G7Nic_NbTxCtx(nb), nullptr);
}

TEST_F(SendTest, FailedListOrCopyFailsTheNblAndLeaksNothing)
{
    struct Case {
        const char* point;
        uint64_t skip;
        const char* message;
        ULONG pages;
    };
    // The list fault skips one call, so the first NB gets its list and the second does not. The
    // copy fault skips none, because only the second NB needs a copy: its 38 pages exceed the
    // limit of 37, while the first fits.
    const Case cases[] = {
        {"NdisMAllocateNetBufferSGList", 1, "allocate SG list failed", 1},
        {"pool:nbdf", 0, "allocate defrag nb failed", 38},
    };
    size_t a = Running();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(100)), WithEmptyMdls(RawFrame(200), c.pages - 1)});
        g7::InjectFault(machine(), c.point, {.skip = c.skip, .count = 1});
        auto done = SendAndDrain(a, nbl);
        g7::ClearFaults(machine());
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(TraceContains(c.message));
        EXPECT_TRUE(Transmitted(a).empty());
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
        factory_->Release(nbl);
    }
}

TEST_F(SendTest, DeferredListsStillCompleteEveryNblOnce)
{
    size_t a = Running();
    g7::NdisSetScatterGatherDeferred(ndis(a), true);
    std::vector<PNET_BUFFER_LIST> nbls;
    for (int i = 0; i < 8; i++)
        nbls.push_back(factory_->Build({OneNb(RawFrame(100 + i)), OneNb(RawFrame(1500, 0x02, (uint8_t)i))}));
    // One NBL fails at its second NB while the first NB's list is still on its way.
    PNET_BUFFER_LIST failing = factory_->Build({OneNb(RawFrame(100)), OneNb(RawFrame(100)), OneNb(RawFrame(100))});
    nbls.push_back(failing);
    // The eight good lists make 16 calls and the failing list's first NB the 17th, so the 18th,
    // for its second NB, is the one that fails.
    g7::InjectFault(machine(), "NdisMAllocateNetBufferSGList", {.skip = 17, .count = 1});
    auto done = SendAndDrain(a, Chain(nbls));
    g7::ClearFaults(machine());
    ASSERT_EQ(done.size(), nbls.size());
    std::map<PNET_BUFFER_LIST, int> seen;
    for (PNET_BUFFER_LIST nbl : done) seen[nbl]++;
    for (PNET_BUFFER_LIST nbl : nbls) {
        EXPECT_EQ(seen[nbl], 1);
        // The failing list may complete only after its first NB's deferred list has arrived and
        // been released. Completing it at the moment of failure and again on arrival would show as
        // a count of 2 above.
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), nbl == failing ? STATUS_INSUFFICIENT_RESOURCES : NDIS_STATUS_SUCCESS);
    }
    // Eight lists of two frames make 16. The first NB of the failing list did get its mapping, yet
    // its frame must not appear.
    EXPECT_EQ(Transmitted(a).size(), 16u);
    EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
    g7::NdisSetScatterGatherDeferred(ndis(a), false);
}

// ---------------------------------------------------------------------------
// Ring space.

TEST_F(SendTest, ReservationAtTheRingEnd)
{
    constexpr ULONG kElements = 8;
    alignas(64) static UCHAR hw[kElements * 64];
    static NicTxSwDesc sw[kElements];
    struct Case {
        ULONG pidx, n, newPidx;
        bool wraps;
    };
    // A reservation that ends exactly at the ring's end does not count as wrapping: 5 + 3 = 8
    // gives index 0 with nothing used at the start. With 5 + 4 = 9 the index becomes 1 and one
    // descriptor lies at the start, and 7 + 3 = 10 leaves two there.
    const Case cases[] = {{5, 3, 0, false}, {5, 4, 1, true}, {0, 2, 2, false}, {7, 1, 0, false}, {7, 3, 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pidx " << c.pidx << " n " << c.n);
        NicTxQue q{};
        q.Header.HwRingBase = hw;
        q.Header.SwRingBase = sw;
        q.Header.HwElementSize = 64;
        q.Header.SwElementSize = sizeof(NicTxSwDesc);
        q.Header.ElementCount = kElements;
        q.Header.ProducerIndex = c.pidx;
        q.CreditsAvail = kElements;
        // Filling the ring with 0xAA and marking the software entries idle makes both mistakes
        // visible: a reserved descriptor that was not reset, and a neighbour that was touched.
        memset(hw, 0xAA, sizeof(hw));
        for (ULONG i = 0; i < kElements; i++) sw[i] = {(PVOID)G7NIC_TX_SW_DESC_IDLE, i, 0};
        PUCHAR firstHw, hwWrap;
        NicTxSwDesc *firstSw, *swWrap;
        G7Nic_ReserveTxDesc(&q, c.n, &firstHw, &hwWrap, &firstSw, &swWrap);
        EXPECT_EQ(firstHw, hw + c.pidx * 64);
        EXPECT_EQ(firstSw, &sw[c.pidx]);
        EXPECT_EQ(q.Header.ProducerIndex, c.newPidx);
        // The wrap pointers tell the caller where to continue writing. They are null for a
        // contiguous block, so a caller can test them instead of working out the ring's end
        // itself.
        EXPECT_EQ(hwWrap, c.wraps ? hw : nullptr);
        EXPECT_EQ(swWrap, c.wraps ? sw : nullptr);
        EXPECT_EQ(q.CreditsAvail, (LONG)(kElements - c.n));
        for (ULONG i = 0; i < kElements; i++) {
            // This is the distance from the producer index, going round the ring. For index 7 and
            // three descriptors, entries 7, 0 and 1 have distances 0, 1 and 2 and are reserved,
            // while entry 2 has distance 3. Adding kElements keeps the subtraction from going
            // below zero.
            bool reserved = (i + kElements - c.pidx) % kElements < c.n;
            EXPECT_EQ(hw[i * 64 + 17], reserved ? 0 : 0xAA) << i;
            EXPECT_EQ(sw[i].Owner, reserved ? nullptr : (PVOID)G7NIC_TX_SW_DESC_IDLE) << i;
            EXPECT_EQ(sw[i].Index, reserved ? 1u : i) << i;
        }
    }
}

TEST_F(SendTest, FullRingBlocksAndRestartsAboveHalf)
{
    // Egress updates without interrupts: the test reclaims in steps of its choosing.
    size_t a = Running(g7::ChipGeneration::G9, {{"*TransmitBuffers", 256}, {"OutstandingEqus", 0}},
                       /*consumeOnDoorbell=*/false);
    NicTxQue& q = TxQue(a);
    const ULONG elements = q.Header.ElementCount;
    ASSERT_EQ((ULONG)q.CreditsAvail, elements);
    // Every frame takes one descriptor; the ring never fills completely.
    std::vector<PNET_BUFFER_LIST> nbls;
    // One frame more than the ring accepts. With 256 descriptors, 255 are posted and the last
    // frame waits, because one descriptor stays free; a completely full ring would have equal
    // producer and consumer indexes, just like an empty one.
    for (ULONG i = 0; i < elements; i++) nbls.push_back(factory_->Build({OneNb(RawFrame(1000, 0x02, (uint8_t)i))}));
    Send(a, Chain(nbls));
    EXPECT_EQ(q.CreditsAvail, 1);
    EXPECT_EQ(q.Blocked, 3);
    EXPECT_EQ(sim(a).EgressProducerIndex(TxQid(a)), elements - 1);
    EXPECT_EQ(sim(a).ProcessEgress(TxQid(a)), elements - 1);

    // Hands the driver a consumer index in big-endian form, as the adapter reports it, and returns
    // the credits afterwards. Reclaiming goes up to but not including the given index.
    auto reclaimTo = [&](ULONG cidx) {
        USHORT be;
        G7PutBe16((UCHAR*)&be, (USHORT)cidx);
        return G7Nic_ReclaimTxEthDesc(&q, be, nullptr, 0);
    };
    // Exactly half the ring free: still blocked.
    EXPECT_EQ(reclaimTo(elements / 2 - 1), (LONG)(elements / 2));
    // With 256 descriptors, reclaiming 127 on top of the one spare credit gives 128, exactly half.
    // The restart needs more than half, so the queue stays blocked and the producer index does not
    // move.
    EXPECT_EQ(q.Blocked & 1, 1);
    EXPECT_EQ(sim(a).EgressProducerIndex(TxQid(a)), elements - 1);
    // One more: the waiting frame goes out.
    reclaimTo(elements / 2);
    EXPECT_EQ(q.Blocked & 1, 0);
    // One more reclaimed descriptor makes 129 credits and lifts the block. The waiting frame takes
    // descriptor 255, the last one, so the producer index goes round to 0 and the credits fall
    // back to 128.
    EXPECT_EQ(sim(a).EgressProducerIndex(TxQid(a)), 0u);
    EXPECT_EQ(g7::NdisTakeSendCompletions(ndis(a)).size(), elements / 2);

    EXPECT_EQ(sim(a).ProcessEgress(TxQid(a)), 1u);
    reclaimTo(0);
    // The second reclaim runs from index 128 over the ring's end to 0, another 128 descriptors,
    // which together with the 128 remaining credits makes the full 256.
    EXPECT_EQ(g7::NdisTakeSendCompletions(ndis(a)).size(), elements / 2);
    EXPECT_EQ(q.CreditsAvail, (LONG)elements);
    EXPECT_EQ(Transmitted(a).size(), elements);
}

TEST_F(SendTest, NblsWaitingForRoomFailWhenTheQueueGoesAndGiveBackWhatTheyHold)
{
    size_t a = Running(g7::ChipGeneration::G9, {{"*TransmitBuffers", 256}, {"OutstandingEqus", 0}},
                       /*consumeOnDoorbell=*/false);
    NicTxQue& q = TxQue(a);
    const ULONG elements = q.Header.ElementCount;
    // The ring takes elements - 1 one-descriptor frames: the two-NB list gets its first
    // NB in as the last one, its second and the list behind it wait with their lists mapped.
    std::vector<PNET_BUFFER_LIST> nbls;
    // This makes elements - 2 lists, leaving room for exactly one more descriptor, which the first
    // NB of `split` takes.
    for (ULONG i = 0; i + 2 < elements; i++) nbls.push_back(factory_->Build({OneNb(RawFrame(200, 0x02, (uint8_t)i))}));
    PNET_BUFFER_LIST split = factory_->Build({OneNb(RawFrame(200)), OneNb(RawFrame(300))});
    PNET_BUFFER_LIST waiting = factory_->Build({OneNb(RawFrame(400))});
    nbls.push_back(split);
    nbls.push_back(waiting);
    Send(a, Chain(nbls));
    ASSERT_EQ(q.Blocked & 1, 1);
    // For a ring of 256 the count is 254 single frames, two NBs of `split` and one of `waiting`,
    // or 257. Waiting NBs are mapped before there is room for them, so they hold lists that must
    // be given back if they never get in.
    ASSERT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), (size_t)elements + 1);

    // The routine may raise the IRQL while it works on the pending list, so the level is noted
    // here to check that it is restored.
    KIRQL irql = KeGetCurrentIrql();
    G7Nic_FailPendingNbls(&q, NDIS_STATUS_FAILURE);
    EXPECT_EQ(KeGetCurrentIrql(), irql);
    EXPECT_TRUE(IsListEmpty(&q.PendingSends));
    std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
    ASSERT_EQ(done, std::vector<PNET_BUFFER_LIST>{waiting}) << "the split list waits for its NB in the ring";
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(waiting), NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), (size_t)elements - 1) << "only the ring's NBs stay mapped";

    // The ring's NBs still complete through the reclaim, the split list with the failure.
    EXPECT_EQ(sim(a).ProcessEgress(TxQid(a)), elements - 1);
    USHORT be;
    G7PutBe16((UCHAR*)&be, (USHORT)(elements - 1));
    G7Nic_ReclaimTxEthDesc(&q, be, nullptr, 0);
    done = g7::NdisTakeSendCompletions(ndis(a));
    EXPECT_EQ(done.size(), (size_t)elements - 1);
    // The split list finishes last because its first NB took the last descriptor. It still reports
    // the failure although that NB was sent, since the second never was.
    EXPECT_EQ(done.back(), split);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(split), NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
}

TEST_F(SendTest, ConsumerIndexOutsideTheHandedOutRangeIsRefused)
{
    size_t a = Running(g7::ChipGeneration::G9, {}, /*consumeOnDoorbell=*/false);
    NicTxQue& q = TxQue(a);
    PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(1000)), OneNb(RawFrame(1000))});
    Send(a, nbl);
    ASSERT_EQ(q.Header.ProducerIndex, 2u);
    USHORT bogus;
    // With the consumer index at 0 and two descriptors posted, only indexes up to 2 are plausible.
    // Accepting 5 would release three descriptors that were never handed out and push the credits
    // beyond the ring's size.
    G7PutBe16((UCHAR*)&bogus, 5);
    LONG credits = q.CreditsAvail;
    EXPECT_EQ(G7Nic_ReclaimTxEthDesc(&q, bogus, nullptr, 0), credits);
    EXPECT_EQ(q.Header.ConsumerIndex, 0u);
    EXPECT_TRUE(TraceContains("outside Cidx"));
    // The refusal must leave the queue usable: the adapter now consumes the two frames for real,
    // and the regular reclaim completes the list.
    sim(a).ProcessEgress(TxQid(a));
    machine().Drain();
    ASSERT_EQ(g7::NdisTakeSendCompletions(ndis(a)).size(), 1u);
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Raw frames of the control device.

TEST_F(SendTest, ControlDeviceFrameGoesOutAndIsReclaimed)
{
    size_t a = Running();
    NicTxQue& q = TxQue(a);
    std::vector<uint8_t> frame = RawFrame(700, 0x02, 9);

    // No room beyond the request's own descriptor: refused, nothing written.
    PDMA_ADAPTER dma = sim(a).dma_adapter();
    PHYSICAL_ADDRESS bus{};
    PVOID va = dma->DmaOperations->AllocateCommonBuffer(dma, 4096, &bus, FALSE);
    ASSERT_NE(va, nullptr);
    SCATTER_GATHER_LIST sgl{};
    sgl.NumberOfElements = 1;
    sgl.Elements[0].Address = bus;
    sgl.Elements[0].Length = (ULONG)frame.size();
    // Credits are forced down to one to imitate a nearly full ring, and restored right after the
    // call. The context 0x1234 is no real object, so the refusal must come before anything tries
    // to use it.
    LONG credits = InterlockedExchange(&q.CreditsAvail, 1);
    EXPECT_EQ(G7NIC_SendIoctlPkt(&q, &sgl, (PVOID)0x1234, (ULONG)frame.size()), STATUS_INSUFFICIENT_RESOURCES);
    InterlockedExchange(&q.CreditsAvail, credits);
    EXPECT_EQ(q.Header.ProducerIndex, 0u);
    dma->DmaOperations->FreeCommonBuffer(dma, 4096, bus, va, FALSE);

    // A frame of the control device.
    std::unique_ptr<g7::ToolHandle> tool;
    ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\G7NIC0", g7::Account::LocalSystem, &tool), STATUS_SUCCESS);
    auto request = tool->Start(G7NIC_IOCTL_SEND_FRAME, frame.data(), (ULONG)frame.size(), 0);
    // The request is started without waiting for it. The descriptor is already in the ring at this
    // point, while the completion needs the drain below.
    EXPECT_EQ(q.Header.ProducerIndex, 1u);
    // Nothing else is sent: its work request asks for the egress update whose reclaim
    // frees its record and completes the request.
    machine().Drain();
    // Done is asserted before Wait, so a request that was never completed fails the test here
    // instead of being waited for.
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    auto frames = Transmitted(a);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame);
    EXPECT_EQ(q.CreditsAvail, (LONG)q.Header.ElementCount);
    EXPECT_EQ(tool->Close(), STATUS_SUCCESS);
    for (const std::string& fault : sim(a).Faults()) ADD_FAILURE() << fault;
}

TEST_F(SendTest, ControlDeviceFrameDrainsTheNblsThatWaitedForItsLock)
{
    size_t a = Running();
    NicTxQue& q = TxQue(a);
    std::vector<uint8_t> frame = RawFrame(200, 0x02, 3);
    std::unique_ptr<g7::ToolHandle> tool;
    ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\G7NIC0", g7::Account::LocalSystem, &tool), STATUS_SUCCESS);

    // Another processor holds the transmit lock while an NBL arrives: the send leaves
    // it on the pending list for the holder.
    std::promise<void> held, sent;
    // The two promises fix the order: `held` tells the test that the lock is taken, and `sent`
    // lets the holder release it only after the send has returned. A send that spun on the lock
    // instead of queueing its NBL would therefore never get past this point.
    std::thread holder([&] {
        g7::MachineScope scope(machine(), 1);
        KIRQL irql;
        KeAcquireSpinLock(&q.Lock, &irql);
        held.set_value();
        sent.get_future().wait();
        KeReleaseSpinLock(&q.Lock, irql);
    });
    held.get_future().wait();
    PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(100))});
    Send(a, nbl);
    sent.set_value();
    holder.join();
    machine().Drain();
    // The holder used the bare spin lock, and releasing that does not look at the pending list.
    // The NBL is thus still waiting, with nothing in the ring, until some other path takes the
    // lock.
    ASSERT_TRUE(g7::NdisTakeSendCompletions(ndis(a)).empty());
    EXPECT_EQ(q.Header.ProducerIndex, 0u);

    // The control-device frame takes the same lock; letting go of it, it must not
    // leave the waiting NBL behind.
    auto request = tool->Start(G7NIC_IOCTL_SEND_FRAME, frame.data(), (ULONG)frame.size(), 0);
    machine().Drain();
    auto done = g7::NdisTakeSendCompletions(ndis(a));
    // One completion but two frames on the wire: the control device's frame belongs to a request,
    // not to an NBL, and is reported through that request.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0], nbl);
    EXPECT_EQ(Transmitted(a).size(), 2u);
    EXPECT_EQ(q.CreditsAvail, (LONG)q.Header.ElementCount);
    EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(tool->Close(), STATUS_SUCCESS);
}

// An adapter that dies with frames in its Ethernet ring never reports them consumed:
// NDIS gets the NBLs back (failed) before its pause or the removal's teardown ends, the
// control device's request completes (cancelled), their lists and contexts are freed,
// and what the adapter did consume completes as sent.
TEST_F(SendTest, FramesLeftInTheRingOfADeadAdapterComplete)
{
    enum class Death { FatalError, SurpriseRemoval };
    for (Death death : {Death::FatalError, Death::SurpriseRemoval}) {
        SCOPED_TRACE(death == Death::FatalError ? "fatal error, pause and halt" : "surprise removal");
        size_t a = Running(g7::ChipGeneration::G9, {{"OutstandingEqus", 0}}, /*consumeOnDoorbell=*/false);
        NicTxQue& q = TxQue(a);
        PNET_BUFFER_LIST consumed = factory_->Build({OneNb(RawFrame(300))});
        Send(a, consumed);
        // The adapter consumes this frame, but with the updates turned off the driver is not told.
        // Whoever cleans up the ring has to find out that it was sent.
        ASSERT_EQ(sim(a).ProcessEgress(TxQid(a)), 1u);
        PNET_BUFFER_LIST split = factory_->Build({OneNb(RawFrame(200)), OneNb(RawFrame(1200, 0x02, 1), {600, 600})});
        PNET_BUFFER_LIST single = factory_->Build({OneNb(RawFrame(500))});
        Send(a, Chain({split, single}));
        std::unique_ptr<g7::ToolHandle> tool;
        ASSERT_EQ(g7::ToolHandle::Open("\\\\.\\G7NIC0", g7::Account::LocalSystem, &tool), STATUS_SUCCESS);
        std::vector<uint8_t> frame = RawFrame(600, 0x02, 7);
        auto request = tool->Start(G7NIC_IOCTL_SEND_FRAME, frame.data(), (ULONG)frame.size(), 0);
        // Five NBs and frames, one descriptor each: one for `consumed`, two for `split`, one for
        // `single` and one for the control device. The 1200-byte NB still takes a single
        // descriptor with its two MDLs.
        ASSERT_EQ(q.Header.ProducerIndex, 5u);
        ASSERT_TRUE(g7::NdisTakeSendCompletions(ndis(a)).empty());

        if (death == Death::FatalError) {
            ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
            EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        } else {
            // The trace is compared by count, because matching text alone would not show that this
            // removal wrote the message. The baseline has to be read before the event.
            size_t pending = Traced("non-zero tx pending TotalCredits");
            g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
            OnlyHaltFollows(a);
            // The queue's teardown says what it found missing before it cancels it.
            EXPECT_EQ(Traced("non-zero tx pending TotalCredits"), pending + 1);
        }
        std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
        // Both sides are sorted by address since the order of completion is left open here.
        // Comparing the sorted vectors still catches a list that is missing or reported twice.
        std::sort(done.begin(), done.end());
        std::vector<PNET_BUFFER_LIST> expected{consumed, split, single};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(done, expected) << "each list completes once";
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(consumed), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(split), NDIS_STATUS_FAILURE);
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(single), NDIS_STATUS_FAILURE);
        ASSERT_TRUE(request->Done());
        EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
        // The completions were checked before the halt, so they cannot be owed to it. The mappings
        // are checked after it, once the queues are gone.
        Halt(a);
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(ndis(a)), 0u);
        EXPECT_EQ(tool->Close(), STATUS_SUCCESS);
        DropAdapters();
    }
}

// More sends than the ring holds: some wait on the blocked queue's pending list, one
// list has its first net buffers in the ring and the rest waiting. A dead adapter
// consumes none of them, and the pause completes every one (failed) before it returns.
TEST_F(SendTest, ADeadAdaptersPauseCompletesTheSendsWaitingForTheRingToo)
{
    size_t a = Running(g7::ChipGeneration::G9, {{"*TransmitBuffers", 256}, {"OutstandingEqus", 0}},
                       /*consumeOnDoorbell=*/false);
    NicTxQue& q = TxQue(a);
    ASSERT_EQ(q.Header.ElementCount, 256u);
    std::vector<PNET_BUFFER_LIST> sent;
    // Lists 0 to 199 take 200 descriptors. Number 200 gets 55 of its 80 NBs in before the limit of
    // 255 and leaves 25 waiting, and the 58 lists after it wait as a whole.
    for (int i = 0; i < 259; i++) {
        // Number 200 carries eighty net buffers: it straddles the ring's end.
        std::vector<Nb> nbs(i == 200 ? 80 : 1, OneNb(RawFrame(100 + i % 50, 0x02, (uint8_t)i)));
        sent.push_back(factory_->Build(nbs));
        Send(a, sent.back());
    }
    ASSERT_TRUE(g7::NdisTakeSendCompletions(ndis(a)).empty());
    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
    std::sort(done.begin(), done.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(done, sent) << "each list completes once";
    // Nothing in this test makes the adapter consume a frame, so there is no list that could
    // rightly report success, including those that were fully in the ring.
    for (PNET_BUFFER_LIST nbl : done) EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_FAILURE);
    EXPECT_EQ(q.CreditsAvail, (LONG)q.Header.ElementCount);
    Halt(a);
}

TEST_F(SendTest, SoftwareTransmitTimestampsFollowTheConfiguredMode)
{
    size_t a = Running();
    struct Case {
        ULONG mode;
        bool asks;
        bool stamped;
    } cases[] = {
        {0, true, false},       {0x1000, false, true}, {0x1000, true, true},
        {0x2000, false, false}, {0x2000, true, true},
    };
    // The clock is moved forward first, because a stamp of zero is what an unstamped list shows
    // and the two must be distinguishable.
    machine().Advance(1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << " " << c.asks);
        nic(a)->CurrTimestampFlags = c.mode;
        PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(100)), OneNb(RawFrame(300))});
        if (c.asks) NET_BUFFER_LIST_NBL_FLAGS(nbl) |= NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT;
        const LONGLONG before = KeQueryPerformanceCounter(nullptr).QuadPart;
        ASSERT_EQ(SendAndDrain(a, nbl).size(), 1u);
        // The slot holds the counter value itself, not a pointer to it. The reading taken before
        // the send is its lower bound.
        const LONGLONG stamp = (LONGLONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp);
        if (c.stamped) {
            EXPECT_GE(stamp, before);
            EXPECT_NE(stamp, 0);
        } else {
            EXPECT_EQ(stamp, 0);
        }
        NET_BUFFER_LIST_NBL_FLAGS(nbl) = 0;
        NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp) = nullptr;
        factory_->Release(nbl);
    }
    nic(a)->CurrTimestampFlags = 0;
}

// A datagram shorter than the transport offset + 20 bytes still has its IP header
// measured: the adapter sums the checksums over it.
TEST_F(SendTest, ShortUdpDatagramsGetTheirChecksumsOffloaded)
{
    size_t a = Running();
    // The capabilities are switched on directly in the adapter's context, so the result does not
    // depend on what offload settings the adapter started with.
    nic(a)->CurrentOffloadCaps |= G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX | G7NIC_OFFLOAD_IPV4_CHECKSUM_TX |
                                  G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX;
    for (int version : {4, 6})
        for (size_t payload : {1u, 5u, 11u, 40u}) {
            SCOPED_TRACE(testing::Message() << "IPv" << version << " payload " << payload);
            g7::FrameFields layout;
            layout.ip_version = version;
            layout.l4 = 17;
            layout.payload_length = payload;
            std::vector<uint8_t> frame = g7::BuildFrame(layout, false);
            // The first MDL ends after 20 bytes, six bytes into the IP header, so the driver
            // cannot read the headers from one contiguous piece.
            PNET_BUFFER_LIST nbl = factory_->Build({OneNb(frame, {20, (ULONG)frame.size() - 20})});
            NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO info{};
            info.Transmit.IsIPv4 = version == 4;
            info.Transmit.IsIPv6 = version == 6;
            info.Transmit.UdpChecksum = 1;
            // IPv6 has no header checksum, so it is requested for IPv4 only. The TcpHeaderOffset
            // field below carries the transport offset for UDP as well.
            info.Transmit.IpHeaderChecksum = version == 4;
            info.Transmit.TcpHeaderOffset = (ULONG)g7::OffsetsOf(layout).l4;
            NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = info.Value;
            EXPECT_EQ(SendAndDrain(a, nbl).size(), 1u);
            for (const std::string& fault : sim(a).Faults()) ADD_FAILURE() << fault;
            auto frames = Transmitted(a);
            ASSERT_EQ(frames.size(), 1u);
            std::string why;
            EXPECT_TRUE(g7::ChecksumsValid(frames[0].data(), frames[0].size(), &why)) << why;
            NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = nullptr;
            factory_->Release(nbl);
        }
}

TEST_F(SendTest, NvgreForwardFrameIsSentOnceAndItsContextReturned)
{
    size_t a = Running(g7::ChipGeneration::G8, {{"*EncapsulatedPacketTaskOffload", 1}});
    NicCtx* n = nic(a);
    ASSERT_EQ(n->QueueCounts.TxNvgre, 1u);
    NicTxQue& q = n->TxQue[G7NIC_TX_NVGRE];
    PDMA_ADAPTER dma = sim(a).dma_adapter();
    PHYSICAL_ADDRESS bus{};
    PUCHAR va = (PUCHAR)dma->DmaOperations->AllocateCommonBuffer(dma, 4096, &bus, FALSE);
    ASSERT_NE(va, nullptr);
    g7::FrameFields layout;
    layout.encap = g7::FrameFields::Encap::Vxlan;
    layout.payload_length = 64;
    std::vector<uint8_t> frame = g7::BuildFrame(layout);
    const ULONG outer = (ULONG)g7::OffsetsOf(layout).inner_l2;
    memcpy(va, frame.data(), frame.size());
    // The list type is followed directly by room for one more element, which lets a two-element
    // list live on the stack without a separate allocation.
    struct {
        SCATTER_GATHER_LIST list;
        SCATTER_GATHER_ELEMENT second;
    } sgl{};
    sgl.list.NumberOfElements = 2;
    // The inner frame comes first and the outer headers second, although they lie the other way
    // round in the buffer. Both elements point into the same allocation, and their lengths add up
    // to the frame's size stored in the context.
    sgl.list.Elements[0].Address.QuadPart = bus.QuadPart + outer;
    sgl.list.Elements[0].Length = (ULONG)frame.size() - outer;
    sgl.second.Address = bus;
    sgl.second.Length = outer;

    // Plays the forwarding caller: takes a context from the queue's lookaside list, zeroes it
    // because such memory arrives with old contents, and calls the driver at DISPATCH_LEVEL. On
    // failure the context still belongs to the caller and is freed here; on success the reclaim
    // returns it.
    auto forward = [&]() {
        NicTxNbCtx* ctx = (NicTxNbCtx*)ExAllocateFromLookasideListEx(&q.SendContexts);
        EXPECT_NE(ctx, nullptr);
        RtlZeroMemory(ctx, sizeof(*ctx));
        ctx->Queue = &q;
        ctx->Length = (ULONG)frame.size();
        ctx->Nsge = 0 + 4;  // loopback of ingress interface 0
        ctx->Flags = G7NIC_TXCTX_UPDATE;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NTSTATUS status = _TxNvgreFwdPkt(&sgl.list, ctx, 0);
        KeLowerIrql(old);
        if (!NT_SUCCESS(status)) ExFreeToLookasideListEx(&q.SendContexts, ctx);
        return status;
    };

    LONG credits = InterlockedExchange(&q.CreditsAvail, 1);
    EXPECT_EQ(forward(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(q.Counters.QFull, 1u);
    InterlockedExchange(&q.CreditsAvail, credits);

    ASSERT_EQ(forward(), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_EQ(sim(a).PortCounters(0).loopback_frames, 1u);
    USHORT hwCidx = G7GetBe16((const UCHAR*)q.Header.StatusPage + 4);
    EXPECT_EQ(hwCidx, 1u);
    // The drain may already have reclaimed the descriptor. The call is made only if the driver's
    // index is behind the one in the status page, so the frame is not reclaimed twice.
    if (q.Header.ConsumerIndex != hwCidx) _NicReclaimDoneTxNvgreDesc(&q, nullptr, hwCidx);
    EXPECT_EQ(q.Header.ConsumerIndex, 1u);
    EXPECT_EQ(q.CreditsAvail, (LONG)q.Header.ElementCount);
    EXPECT_EQ(q.Counters.NbsCompleted, 1u);
    // The buffer is freed only after the descriptor has been reclaimed, since the adapter reads
    // the frame straight from it.
    dma->DmaOperations->FreeCommonBuffer(dma, 4096, bus, va, FALSE);
    for (const std::string& fault : sim(a).Faults()) ADD_FAILURE() << fault;
}

// ---------------------------------------------------------------------------
// Queue selection.

TEST_F(SendTest, QosPriorityStaysWithinTheBuiltQueues)
{
    size_t a = Running(g7::ChipGeneration::G9, {{"*QOS", 1}, {"*RSS", 0}});
    NicCtx* n = nic(a);
    const ULONG queues = n->QueueCounts.TxEth;
    ASSERT_GE(queues, 1u);
    // With eight or more queues each priority would have its own and the wrap would go untested.
    // With three, for example, priority 7 must land on queue 7 % 3 = 1.
    ASSERT_LT(queues, 8u);
    // Operational parameters that classify traffic, as DCB negotiation leaves them.
    const LONG saved = n->QosClassifies;
    n->QosClassifies = 1;
    std::vector<PNET_BUFFER_LIST> nbls;
    for (ULONG priority = 0; priority < 8; priority++) {
        PNET_BUFFER_LIST nbl = factory_->Build({OneNb(RawFrame(100, 0x02, (uint8_t)priority))});
        NDIS_NET_BUFFER_LIST_8021Q_INFO tag{};
        tag.TagHeader.UserPriority = priority;
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = tag.Value;
        NicTxQue* q = G7Nic_GetTxQue(n, nbl);
        EXPECT_EQ(q, &n->TxQue[priority % queues]) << priority;
        // A queue that was never built has no ring, so a priority used directly as an index could
        // pick one without a base address. The lists are then also sent, to show that the chosen
        // queues work.
        EXPECT_NE(q->Header.HwRingBase, nullptr) << priority;
        nbls.push_back(nbl);
    }
    auto done = SendAndDrain(a, Chain(nbls));
    EXPECT_EQ(done.size(), nbls.size());
    for (PNET_BUFFER_LIST nbl : nbls) EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
    n->QosClassifies = saved;
}

// ---------------------------------------------------------------------------
// Several processors on one ring.

TEST_F(SendTest, ConcurrentReclaimsOfOneRingCompleteEveryNblOnce)
{
    // The receive DPC and a draining pause both reclaim a ring; each frame must
    // complete once whichever of them takes it.
    size_t a = Running(g7::ChipGeneration::G9, {{"*TransmitBuffers", 256}, {"OutstandingEqus", 0}},
                       /*consumeOnDoorbell=*/false);
    NicTxQue& q = TxQue(a);
    const ULONG elements = q.Header.ElementCount;
    for (int round = 0; round < 8; round++) {
        std::vector<PNET_BUFFER_LIST> nbls;
        // Each round posts one descriptor fewer than the ring holds, so the starting index moves
        // back by one every time: 0, then 255, then 254. Later rounds thus also reclaim across the
        // ring's end.
        for (ULONG i = 0; i + 1 < elements; i++) nbls.push_back(factory_->Build({OneNb(RawFrame(100, 0x02, (uint8_t)i))}));
        Send(a, Chain(nbls));
        ASSERT_EQ(sim(a).ProcessEgress(TxQid(a)), elements - 1);
        std::vector<std::thread> reclaimers;
        for (int t = 0; t < 2; t++)
            reclaimers.emplace_back([&, t] {
                g7::MachineScope scope(machine(), t);
                // Thread 0 reports each index in turn and thread 1 the odd ones, so they keep
                // overtaking each other. An index the other thread has already passed lies outside
                // the posted range and must release nothing.
                for (ULONG cidx = 1; cidx < elements; cidx += 1 + t) {
                    USHORT be;
                    G7PutBe16((UCHAR*)&be, (USHORT)cidx);
                    G7Nic_ReclaimTxEthDesc(&q, be, nullptr, 0);
                }
            });
        for (std::thread& th : reclaimers) th.join();
        std::vector<PNET_BUFFER_LIST> done = g7::NdisTakeSendCompletions(ndis(a));
        std::sort(done.begin(), done.end());
        std::sort(nbls.begin(), nbls.end());
        // Equal sorted lists mean that no NBL was lost and none was completed by both threads, and
        // the credits below show the same for the descriptors.
        EXPECT_EQ(done, nbls);
        EXPECT_EQ(q.CreditsAvail, (LONG)elements);
        for (PNET_BUFFER_LIST nbl : nbls) factory_->Release(nbl);
    }
}

TEST_F(SendTest, ConcurrentSendersOnOneQueueCompleteEveryNblOnce)
{
    size_t a = Running(g7::ChipGeneration::G9, {{"*RSS", 0}});
    constexpr int kThreads = 4;
    constexpr int kPerThread = 64;
    std::vector<std::vector<PNET_BUFFER_LIST>> perThread(kThreads);
    // All lists are built before the threads start, so the threads only send. The second NB starts
    // 64 bytes before a page end and needs two elements, which mixes frame shapes on the ring.
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kPerThread; i++)
            perThread[t].push_back(factory_->Build({OneNb(RawFrame(200 + t, 0x02, (uint8_t)i)),
                                                    OneNb(RawFrame(1200, 0x02, (uint8_t)t), {}, 0, kPage - 64)}));
    std::mutex lock;
    std::map<PNET_BUFFER_LIST, int> completions;
    // Completions can arrive on several threads at once, hence the mutex. They may also come as a
    // chain of several lists, so the handler walks the links and counts each list by itself.
    g7::NdisSetSendCompleteHandler(ndis(a), [&](PNET_BUFFER_LIST chain) {
        std::lock_guard<std::mutex> guard(lock);
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) completions[nbl]++;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Four threads share two simulated processors, so senders compete both across
            // processors and on the same one.
            g7::MachineScope scope(machine(), t % 2);
            for (PNET_BUFFER_LIST nbl : perThread[t]) Send(a, nbl);
        });
    for (std::thread& th : threads) th.join();
    machine().Drain();
    // The handler refers to local variables of this test, so it has to be removed before they go
    // out of scope. This happens after the drain, when the outstanding completions have been
    // counted.
    g7::NdisSetSendCompleteHandler(ndis(a), {});
    size_t total = 0;
    for (const auto& list : perThread)
        for (PNET_BUFFER_LIST nbl : list) {
            EXPECT_EQ(completions[nbl], 1);
            EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS);
            total++;
        }
    // The loop proved one completion for each list sent. The equal size adds that no other list
    // was completed: 4 * 64 = 256 lists, which carry 512 frames.
    EXPECT_EQ(completions.size(), total);
    EXPECT_EQ(TxQue(a).CreditsAvail, (LONG)TxQue(a).Header.ElementCount);
    EXPECT_EQ(sim(a).PortCounters(0).tx_frames, total * 2);
}

// ---------------------------------------------------------------------------
// The header checksum.

TEST(SendChecksumTest, Rfc1071Example)
{
    const UCHAR bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    // The words 0001, f203, f4f5 and f6f7 add up to 2ddf0. Folding the carry in gives ddf0 + 2 =
    // ddf2, and its complement is 220d.
    USHORT sum = _ComputeChecksum(sizeof(bytes), bytes);
    UCHAR stored[2];
    // The result is meant to be stored as it is, with its bytes in memory already in network
    // order. It is therefore checked through memory and not as a number, which would depend on the
    // host's byte order.
    memcpy(stored, &sum, sizeof(sum));
    EXPECT_EQ(G7GetBe16(stored), 0x220d);
}

TEST(SendChecksumTest, AHeaderWithItsChecksumSumsToZero)
{
    g7::FrameFields layout;
    layout.ip_options = {1, 1, 1, 0};  // IHL 6
    std::vector<uint8_t> frame = g7::BuildFrame(layout);
    const UCHAR* ip = frame.data() + g7::OffsetsOf(layout).l3;
    // The length is 20 bytes plus 4 of options. Summing only the first 20 would leave the options
    // out and not give zero.
    EXPECT_EQ(_ComputeChecksum(24, ip), 0);
    UCHAR copy[24];
    memcpy(copy, ip, sizeof(copy));
    // With the checksum field zeroed, the function has to reproduce the stored value. The raw
    // bytes are compared, so no byte swap is needed between the result and the header.
    copy[10] = copy[11] = 0;
    USHORT sum = _ComputeChecksum(sizeof(copy), copy);
    EXPECT_EQ(memcmp(&sum, ip + 10, 2), 0);
}

}  // namespace
