// NDIS sending through a miniport: sends reach it only while it runs or pauses, at
// the IRQL the flags say; each list is outstanding until completed once; completions
// go to the sender's handler or the capture; the factory's lists hold their frames as
// asked and come back without allocating; net buffers copy into each other.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "g7/pool.h"
#include "ndis_send_fixture.h"

namespace {

using namespace ndis_send_test;

// Byte i is seed + 3i modulo 256, so seed 5 gives 5, 8, 11. As 3 is odd, the values repeat only
// after 256 bytes, which lets a comparison catch bytes that were shifted or swapped. Two seeds
// that differ modulo 256 give frames that differ at every index.
std::vector<uint8_t> SendFrame(size_t length, uint8_t seed = 1)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * 3);
    return f;
}

// Takes the list pointers down at once, because the tests relink or cut chains later and a stored
// head would then show the new links. A null head gives an empty vector.
std::vector<PNET_BUFFER_LIST> SentChain(PNET_BUFFER_LIST head)
{
    std::vector<PNET_BUFFER_LIST> out;
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n)) out.push_back(n);
    return out;
}

// Adds the counts over all pool tags, so an allocation counts whatever its tag. The tests compare
// two readings and the absolute value means nothing.
uint64_t PoolAllocationsSoFar(g7::Machine& m)
{
    uint64_t total = 0;
    for (const g7::PoolTagStats& s : g7::PoolStats(m)) total += s.total_allocations;
    return total;
}

class NdisSendPathTest : public NdisSendTest {
protected:
    // One call of the send handler. The IRQL is that inside the call, which the test could not
    // read afterwards.
    struct Sent {
        std::vector<PNET_BUFFER_LIST> lists;
        NDIS_PORT_NUMBER port;
        ULONG flags;
        KIRQL irql;
    };
    // The miniport keeps what it is sent until the test completes it.
    void Keep()
    {
        // Recording without completing leaves the lists outstanding, so a test that uses this has
        // to complete them itself, through Complete or directly.
        SendHooks::on_send = [this](PNET_BUFFER_LIST chain, NDIS_PORT_NUMBER port, ULONG flags) {
            sent.push_back({SentChain(chain), port, flags, KeGetCurrentIrql()});
        };
    }
    // Follows the links as they are now, so cut a list's link first to complete it alone. All
    // lists of the chain get the same status and go back in one call with flags 0, which does not
    // claim DISPATCH_LEVEL.
    void Complete(PNET_BUFFER_LIST chain, NDIS_STATUS status = NDIS_STATUS_SUCCESS)
    {
        for (PNET_BUFFER_LIST n = chain; n != nullptr; n = NET_BUFFER_LIST_NEXT_NBL(n))
            NET_BUFFER_LIST_STATUS(n) = status;
        NdisMSendNetBufferListsComplete(handle(), chain, 0);
    }
    std::vector<Sent> sent;
};

TEST_F(NdisSendPathTest, ARunningMiniportGetsTheChainAtTheIrqlTheFlagsSay)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    Keep();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = factory.Build({{SendFrame(60), {}, 0, 0}});
    PNET_BUFFER_LIST b = factory.Build({{SendFrame(60), {}, 0, 0}, {SendFrame(70), {}, 0, 0}});
    NET_BUFFER_LIST_NEXT_NBL(a) = b;
    // The chain of two must arrive as one handler call, with the links intact and port 2 passed
    // through.
    g7::NdisSendNetBufferLists(adapter, a, 2, 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].lists, (std::vector<PNET_BUFFER_LIST>{a, b}));
    EXPECT_EQ(sent[0].port, 2u);
    EXPECT_EQ(sent[0].irql, PASSIVE_LEVEL);

    PNET_BUFFER_LIST c = factory.Build({{SendFrame(60), {}, 0, 0}});
    g7::NdisSendNetBufferLists(adapter, c, 0, NDIS_SEND_FLAGS_DISPATCH_LEVEL);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].irql, DISPATCH_LEVEL) << "NDIS raises for a send it flags as at DISPATCH_LEVEL";
    EXPECT_EQ(sent[1].flags, static_cast<ULONG>(NDIS_SEND_FLAGS_DISPATCH_LEVEL));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << "and lowers again";

    Complete(b);  // the miniport may complete in any grouping and order
    Complete(c);
    // b has been completed already and a still links to it. Without the cut, the next call would
    // complete b a second time.
    NET_BUFFER_LIST_NEXT_NBL(a) = nullptr;
    Complete(a, NDIS_STATUS_FAILURE);
    auto done = g7::NdisTakeSendCompletions(adapter);
    // The capture keeps the order of completion, not the order of sending, and holds the lists of
    // three separate calls.
    EXPECT_EQ(done, (std::vector<PNET_BUFFER_LIST>{b, c, a}));
    EXPECT_EQ(NET_BUFFER_LIST_STATUS(a), NDIS_STATUS_FAILURE);
}

// Before the restart and after the pause NDIS completes sends itself, as paused.
TEST_F(NdisSendPathTest, AnAdapterThatDoesNotRunNeverSeesASend)
{
    g7::MachineScope scope(machine);
    Keep();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST nbl = factory.Build({{SendFrame(60), {}, 0, 0}});
    // Runs the same check in each state. One list serves for all of them, since each send ends
    // with its completion and so leaves the list free to be sent again.
    auto expectCompletedByNdis = [&](const char* when) {
        SCOPED_TRACE(when);
        // Reset so that a PAUSED status must come from this send and not from the stage before.
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        g7::NdisSendNetBufferLists(adapter, nbl, 0, 0);
        EXPECT_TRUE(sent.empty());
        // Taking the completions also empties the capture, so the next stage again expects exactly
        // one.
        EXPECT_EQ(g7::NdisTakeSendCompletions(adapter), std::vector<PNET_BUFFER_LIST>{nbl});
        EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_PAUSED);
    };
    expectCompletedByNdis("added, not initialised");
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    expectCompletedByNdis("initialised, not restarted");
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    expectCompletedByNdis("paused");
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    expectCompletedByNdis("halted");
}

// Sends that race the pause reach the miniport, which must complete them before its
// pause completes; a miniport that keeps one is a finding.
TEST_F(NdisSendPathTest, SendsDuringThePauseReachTheMiniportWhichMustDrainThem)
{
    for (bool drains : {true, false}) {
        SCOPED_TRACE(drains ? "drains" : "keeps one");
        g7::MachineScope scope(machine);
        // The first pass finds the adapter merely added and starts it in full. The second finds it
        // paused by the first, where a restart is enough and initialising again would be wrong.
        if (g7::NdisAdapterStateOf(adapter) != g7::NdisAdapterRunState::Running) {
            if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Added) StartAdapter();
            else ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
        }
        Keep();
        // The record belongs to the fixture and outlives the pass, so the count of 1 below needs
        // it emptied.
        sent.clear();
        g7::SendNblFactory factory;
        PNET_BUFFER_LIST nbl = factory.Build({{SendFrame(60), {}, 0, 0}});
        // HookPause runs this before it calls HostPause, so the send falls inside the pause. In
        // the draining pass the list is completed before the handler returns.
        SendHooks::on_pause = [&] {
            g7::NdisSendNetBufferLists(adapter, nbl, 0, 0);
            if (drains) Complete(nbl, NDIS_STATUS_PAUSED);
        };
        ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
        // The hook refers to locals of this pass and must not outlive them.
        SendHooks::on_pause = nullptr;
        EXPECT_EQ(sent.size(), 1u);
        // The kept list is completed after the pause has returned. That is still accepted and
        // captured, so both passes end with one completion.
        if (!drains) Complete(nbl);
        EXPECT_EQ(g7::NdisTakeSendCompletions(adapter).size(), 1u);
    }
    // Only the pass that keeps its list has a send outstanding when the pause completes, hence one
    // entry for two passes.
    expected_findings.push_back("paused with 1 sends outstanding");
}

TEST_F(NdisSendPathTest, CompletionsGoToTheHandlerWhileOneIsSetElseToTheCapture)
{
    g7::MachineScope scope(machine);
    StartAdapter();
    Keep();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST a = factory.Build({{SendFrame(60), {}, 0, 0}});
    PNET_BUFFER_LIST b = factory.Build({{SendFrame(60), {}, 0, 0}});
    std::vector<std::vector<PNET_BUFFER_LIST>> handed;
    std::vector<KIRQL> irqls;
    // The handler refers to locals of the test, and is taken off again before they go.
    g7::NdisSetSendCompleteHandler(adapter, [&](PNET_BUFFER_LIST chain) {
        handed.push_back(SentChain(chain));
        irqls.push_back(KeGetCurrentIrql());
    });
    NET_BUFFER_LIST_NEXT_NBL(a) = b;
    g7::NdisSendNetBufferLists(adapter, a, 0, 0);
    {
        AtDispatch dispatch;
        // Called directly because Complete passes flags 0. The flag states that the caller is at
        // DISPATCH_LEVEL, which the guard above makes true until the block ends.
        NdisMSendNetBufferListsComplete(handle(), a, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    }
    ASSERT_EQ(handed.size(), 1u) << "one call per completion, the chain whole";
    EXPECT_EQ(handed[0], (std::vector<PNET_BUFFER_LIST>{a, b}));
    EXPECT_EQ(irqls[0], DISPATCH_LEVEL) << "on the completing thread, as it completes";
    EXPECT_TRUE(g7::NdisTakeSendCompletions(adapter).empty());

    g7::NdisSetSendCompleteHandler(adapter, nullptr);
    // Otherwise b would be sent along with a, and the completions below would hold two lists.
    NET_BUFFER_LIST_NEXT_NBL(a) = nullptr;
    g7::NdisSendNetBufferLists(adapter, a, 0, 0);
    Complete(a);
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(g7::NdisTakeSendCompletions(adapter), std::vector<PNET_BUFFER_LIST>{a});
}

TEST_F(NdisSendPathTest, EachSentListIsCompletedExactlyOnce)
{
    // Runs whole inside the death test's child process. The parent's adapter therefore stays as
    // SetUp left it, and each scenario can start it anew.
    auto scenario = [this](int which) {
        g7::MachineScope scope(machine);
        StartAdapter();
        Keep();
        g7::SendNblFactory factory;
        PNET_BUFFER_LIST sentList = factory.Build({{SendFrame(60), {}, 0, 0}});
        PNET_BUFFER_LIST unsent = factory.Build({{SendFrame(60), {}, 0, 0}});
        g7::NdisSendNetBufferLists(adapter, sentList, 0, 0);
        switch (which) {
        case 0: Complete(unsent); break;
        case 1:
            // The first completion is legitimate and ends the send; the second is the one that
            // must die.
            Complete(sentList);
            Complete(sentList);
            break;
        case 2:
            // A chain with one bad list is refused whole.
            NET_BUFFER_LIST_NEXT_NBL(sentList) = unsent;
            Complete(sentList);
            break;
        // The miniport has kept the list, so it is still outstanding when it is sent again.
        case 3: g7::NdisSendNetBufferLists(adapter, sentList, 0, 0); break;
        // Releasing would let the factory reuse a list that the miniport still holds.
        case 4: factory.Release(sentList); break;
        }
    };
    EXPECT_DEATH(scenario(0), "list 0x[0-9a-f]+ was never sent to a miniport");
    EXPECT_DEATH(scenario(1), "list 0x[0-9a-f]+ is completed twice");
    EXPECT_DEATH(scenario(2), "was never sent to a miniport");
    EXPECT_DEATH(scenario(3), "is sent again before its completion");
    EXPECT_DEATH(scenario(4), "is still outstanding at a miniport");
}

// --- The factory.

TEST_F(NdisSendPathTest, FactoryListsHoldTheFramesAsAsked)
{
    struct Case {
        const char* name;
        size_t frame;
        // The data bytes asked of each MDL. The last entry gives way to whatever remains: {14, 20}
        // for 100 bytes becomes 14 and 86. An empty vector asks for a single MDL.
        std::vector<ULONG> mdls;
        // The unused bytes enlarge the first MDL and come before the data: 14 asked with 6 unused
        // gives 20 bytes, with the data at offset 6. The page offset is where that MDL starts in
        // its page.
        ULONG leading_unused, page_offset;
        std::vector<ULONG> byte_counts;  // of each MDL
    } cases[] = {
        {"one MDL", 60, {}, 0, 0, {60}},
        {"the last takes the rest", 100, {14, 20}, 0, 0, {14, 86}},
        {"empty MDLs", 100, {0, 14, 0, 0}, 0, 0, {0, 14, 0, 86}},
        {"the rest is empty", 100, {100, 0}, 0, 0, {100, 0}},
        {"unused bytes first", 100, {14, 0}, 6, 4000, {20, 86}},
    };
    g7::MachineScope scope(machine);
    g7::SendNblFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> frame = SendFrame(c.frame, 5);
        // The second net buffer has a plain layout, which shows that the layout asked for the
        // first does not spill over to it.
        PNET_BUFFER_LIST nbl = factory.Build({{frame, c.mdls, c.leading_unused, c.page_offset}, {SendFrame(30), {}, 0, 0}});
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        ASSERT_NE(NET_BUFFER_NEXT_NB(nb), nullptr);
        EXPECT_EQ(NET_BUFFER_NEXT_NB(NET_BUFFER_NEXT_NB(nb)), nullptr);
        EXPECT_EQ(g7::SendNblFactory::Bytes(nb), frame);
        EXPECT_EQ(g7::SendNblFactory::Bytes(NET_BUFFER_NEXT_NB(nb)), SendFrame(30));
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), c.frame);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), c.leading_unused);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), c.leading_unused);
        // The unused bytes lie within the first MDL, so the data starts there in every case, even
        // where that MDL is empty.
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), NET_BUFFER_FIRST_MDL(nb));
        EXPECT_EQ(MmGetMdlByteOffset(NET_BUFFER_FIRST_MDL(nb)), c.page_offset);
        std::vector<ULONG> counts;
        for (PMDL m = NET_BUFFER_FIRST_MDL(nb); m != nullptr; m = m->Next) counts.push_back(MmGetMdlByteCount(m));
        EXPECT_EQ(counts, c.byte_counts);
        // What the drivers read the data through works on these MDLs.
        UCHAR copy[128];
        // With storage supplied, data split over several MDLs is copied together instead of giving
        // null. The largest frame here is 100 bytes, so 128 suffice.
        EXPECT_NE(NdisGetDataBuffer(nb, static_cast<ULONG>(c.frame), copy, 1, 0), nullptr);
        factory.Release(nbl);
    }
}

TEST_F(NdisSendPathTest, AReleasedShapeIsBuiltAgainWithoutAllocatingAndAsNew)
{
    g7::MachineScope scope(machine);
    g7::SendNblFactory factory;
    std::vector<g7::SendNblFactory::Nb> shape = {{SendFrame(1500), {14, 40}, 2, 4000}, {SendFrame(9000), {}, 0, 0}};
    PNET_BUFFER_LIST first = factory.Build(shape);
    // What a miniport leaves in a list it was sent.
    NET_BUFFER_LIST_INFO(first, TcpLargeSendNetBufferListInfo) = reinterpret_cast<PVOID>(1400);
    NET_BUFFER_LIST_MINIPORT_RESERVED(first)[0] = first;
    // Left at 20 instead of the 2 asked for, the data would seem to begin 18 bytes into the frame.
    NET_BUFFER_CURRENT_MDL_OFFSET(NET_BUFFER_LIST_FIRST_NB(first)) = 20;
    factory.Release(first);

    shape[0].frame = SendFrame(1500, 77);  // same shape, other bytes
    // Read after the release and just before the build, so the difference is what the build itself
    // allocates.
    uint64_t before = PoolAllocationsSoFar(machine);
    PNET_BUFFER_LIST again = factory.Build(shape);
    EXPECT_EQ(PoolAllocationsSoFar(machine), before) << "a released list of the shape serves";
    EXPECT_EQ(again, first);
    EXPECT_EQ(NET_BUFFER_LIST_INFO(again, TcpLargeSendNetBufferListInfo), nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(again)[0], nullptr);
    EXPECT_EQ(g7::SendNblFactory::Bytes(NET_BUFFER_LIST_FIRST_NB(again)), shape[0].frame);

    shape[1].frame = SendFrame(9001);  // another shape needs memory of its own
    PNET_BUFFER_LIST other = factory.Build(shape);
    // The earlier list has not been released, so the pointers would differ anyway. The rise in
    // allocations is what shows that the one byte more needed new memory.
    EXPECT_NE(other, again);
    EXPECT_GT(PoolAllocationsSoFar(machine), before);
}

TEST_F(NdisSendPathTest, AListBuiltAgainFromItsOwnFramesRenewsOnlyTheirHeaders)
{
    g7::MachineScope scope(machine);
    constexpr size_t kHeaders = 54;
    constexpr size_t kPayloadByte = 1000, kHeaderByte = 20;  // the second within the first MDL's 14 + 40
    // Finds a byte of the frame in place by walking the MDLs. Frame byte 20 with 2 unused bytes is
    // at 22; the first MDL holds 16, so it is byte 6 of the second. The length is subtracted
    // before the step to the next MDL, as it belongs to the one being left. An offset past the end
    // gives null.
    auto byte_at = [](PNET_BUFFER nb, size_t offset) -> uint8_t* {
        size_t at = offset + NET_BUFFER_CURRENT_MDL_OFFSET(nb);
        for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr; at -= mdl->ByteCount, mdl = mdl->Next)
            if (at < mdl->ByteCount) return static_cast<uint8_t*>(MmGetMdlVirtualAddress(mdl)) + at;
        return nullptr;
    };
    const struct {
        const char* name;
        bool same_frames;  // built again from the frames the list carries
        size_t prefix;
        // Whether the payload byte changed in place is still changed after the second build,
        // meaning that the payload was not written again.
        bool payload_kept;
    } cases[] = {
        {"the same frames: only the headers are laid out", true, kHeaders, true},
        {"other frames of the shape: every byte", false, kHeaders, false},
        {"no prefix: every byte", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new factory for each case, so no list or remembered frames carry over from the case
        // before.
        g7::SendNblFactory factory;
        const std::vector<g7::SendNblFactory::Nb> frames = {{SendFrame(1500), {14, 40}, 2, 0},
                                                            {SendFrame(600), {}, 0, 0}};
        // The lengths and MDL layout match the first set, so the same released list serves for
        // both and only the bytes tell them apart.
        const std::vector<g7::SendNblFactory::Nb> others = {{SendFrame(1500, 9), {14, 40}, 2, 0},
                                                            {SendFrame(600, 9), {}, 0, 0}};
        PNET_BUFFER_LIST first = factory.BuildAgain(frames, kHeaders);
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(first);
        // Nothing is carried yet on this first build, so the whole frame must be written although
        // a prefix of 54 is given.
        ASSERT_EQ(g7::SendNblFactory::Bytes(nb), frames[0].frame);
        // The sender changes a header and a payload byte in place, the miniport a record.
        *byte_at(nb, kHeaderByte) ^= 0xff;
        *byte_at(nb, kPayloadByte) ^= 0xff;
        NET_BUFFER_LIST_MINIPORT_RESERVED(first)[0] = first;
        factory.Release(first);

        const std::vector<g7::SendNblFactory::Nb>& next = c.same_frames ? frames : others;
        PNET_BUFFER_LIST again = factory.BuildAgain(next, c.prefix);
        ASSERT_EQ(again, first) << "the released list of the shape serves";
        EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(again)[0], nullptr);
        std::vector<uint8_t> expected = next[0].frame;
        // The header change must be gone in every case, the payload change only where all bytes
        // are written. Byte 1000 is 0xB9 in the frame, and reads 0x46 where the payload was kept.
        if (c.payload_kept) expected[kPayloadByte] ^= 0xff;
        EXPECT_EQ(g7::SendNblFactory::Bytes(NET_BUFFER_LIST_FIRST_NB(again)), expected);
        EXPECT_EQ(g7::SendNblFactory::Bytes(NET_BUFFER_NEXT_NB(NET_BUFFER_LIST_FIRST_NB(again))), next[1].frame);
        factory.Release(again);
        // A plain Build in between forgets what the list carried.
        if (c.same_frames && c.prefix != 0) {
            // Puts other bytes into the list. If the earlier frames were still taken as carried,
            // the next build would renew 54 bytes and leave the rest of these behind them.
            PNET_BUFFER_LIST plain = factory.Build(others);
            factory.Release(plain);
            PNET_BUFFER_LIST third = factory.BuildAgain(frames, kHeaders);
            EXPECT_EQ(g7::SendNblFactory::Bytes(NET_BUFFER_LIST_FIRST_NB(third)), frames[0].frame);
            factory.Release(third);
        }
    }
}

// --- Copies between net buffers.

TEST_F(NdisSendPathTest, CopiesCrossMdlsAndStopAtEitherEnd)
{
    struct Case {
        const char* name;
        // Offsets count from the start of the frame, past the unused bytes in front of it.
        ULONG destination_offset, bytes, source_offset;
        // The smallest of the bytes asked, the 400 less the destination offset and the 300 less
        // the source offset. For 1000 bytes from source offset 250 to 0 that is min(1000, 400, 50)
        // = 50.
        ULONG copied;
    } cases[] = {
        {"the whole source", 0, 300, 0, 300},
        {"across MDLs on both sides", 13, 150, 7, 150},
        {"bounded by the source", 0, 1000, 250, 50},
        {"bounded by the destination", 350, 1000, 0, 50},
        {"past the source", 0, 10, 300, 0},
    };
    g7::MachineScope scope(machine);
    g7::SendNblFactory factory;
    std::vector<uint8_t> source = SendFrame(300, 11);
    // The MDLs hold 25, 0 and 280 bytes. The first starts 6 bytes before the end of a 4096-byte
    // page and so crosses into the next, and the empty one has to be stepped over.
    PNET_BUFFER_LIST from = factory.Build({{source, {20, 0, 100}, 5, 4090}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The frame splits into 64, 1 and 335 data bytes. Copying 150 bytes to offset 13 crosses
        // both of its boundaries, while reading from offset 7 crosses the source's at 20. The 0xEE
        // fill shows any write outside the range.
        PNET_BUFFER_LIST to = factory.Build({{std::vector<uint8_t>(400, 0xEE), {64, 1, 30}, 3, 0}});
        // A value that no case expects, so a count left unwritten shows, also where 0 is due.
        ULONG copied = 12345;
        // A copy cut short, even to nothing, still succeeds; the count alone tells the caller.
        ASSERT_EQ(NdisCopyFromNetBufferToNetBuffer(NET_BUFFER_LIST_FIRST_NB(to), c.destination_offset, c.bytes,
                                                   NET_BUFFER_LIST_FIRST_NB(from), c.source_offset, &copied),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(copied, c.copied);
        std::vector<uint8_t> expected(400, 0xEE);
        // In the last case the source iterator is the end of the vector, which is valid because
        // the count is 0.
        std::copy_n(source.begin() + c.source_offset, c.copied, expected.begin() + c.destination_offset);
        EXPECT_EQ(g7::SendNblFactory::Bytes(NET_BUFFER_LIST_FIRST_NB(to)), expected);
        factory.Release(to);
    }
}

}  // namespace
