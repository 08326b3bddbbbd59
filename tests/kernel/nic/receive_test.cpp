// The receive DPCs of the Ethernet and NVGRE queues on a running adapter: the walk by
// generation bit, the DPC watchdog, what each verdict of the frame routines does with
// the buffer, indication and the paused miniport, the bound on entries per pass, the
// free list's cursor helpers, and the NBLs NDIS gives back (also after the queue went).
//
// The queue's own DPC is held: its interrupt still comes, but the test runs the DPC
// routine itself, so that one pass sees exactly the entries the test posted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter_fixture.h"
#include "g7/machine.h"
#include "g7/ndis_receive.h"
#include "g7/pool.h"
#include "nic/adapter.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/interrupt.h"
#include "nic/mode_ops.h"
#include "nic/queue_teardown.h"
#include "nic/receive.h"
#include "nic/rx_frame.h"
#include "nic/rx_walk.h"

namespace {

struct Rearm {
    NicRespQue* queue;
    ULONG consumed;
    ULONG params;
};
std::vector<Rearm>* g_rearms;
void (*g_realRearm)(NicRespQue*, ULONG, ULONG);
bool g_forwardRearm = true;

void RecordRearm(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams)
{
    g_rearms->push_back({Queue, Consumed, HoldoffParams});
    if (g_forwardRearm) g_realRearm(Queue, Consumed, HoldoffParams);
}

// The interrupt of a held queue: noted, nothing done.
std::atomic<int> g_heldInterrupts{0};
void HeldDpc(PKDPC, PVOID, PVOID, PVOID) { g_heldInterrupts++; }

// A raw Ethernet frame of `length` bytes to a unicast address.
std::vector<uint8_t> RawFrame(size_t length, uint8_t seed)
{
    std::vector<uint8_t> f(length);
    const uint8_t header[14] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x47, 0x37, 0x00, 0x00, 0x01, 0x88, 0xB5};
    for (size_t i = 0; i < length; i++) f[i] = i < 14 ? header[i] : (uint8_t)(seed + i);
    return f;
}

// The CPL of an RX_PKT entry (entry bytes 8..47) for a frame of `length` bytes.
struct RxCpl {
    uint8_t bytes[40] = {};
    explicit RxCpl(size_t length, UCHAR opcode = G7NIC_CPL_RX_PKT)
    {
        bytes[0] = opcode;
        G7PutBe16(bytes + G7NIC_RX_PKT_LENGTH - G7NIC_RSP_PAYLOAD, (USHORT)length);
    }
    RxCpl& Vlan(USHORT tci)
    {
        bytes[G7NIC_RX_PKT_FLAGS - G7NIC_RSP_PAYLOAD] |= G7NIC_RX_PKT_VLAN_EXTRACTED;
        G7PutBe16(bytes + G7NIC_RX_PKT_VLAN_TCI - G7NIC_RSP_PAYLOAD, tci);
        return *this;
    }
    // The adapter checked the IP checksum and found it bad.
    RxCpl& BadIpChecksum()
    {
        bytes[G7NIC_RX_PKT_FLAGS - G7NIC_RSP_PAYLOAD] |= G7NIC_RX_PKT_CSUM_CALCULATED;
        G7PutBe32(bytes + G7NIC_RX_PKT_L2_INFO - G7NIC_RSP_PAYLOAD, 1u << 24);  // IPv4
        G7PutBe16(bytes + G7NIC_RX_PKT_ERROR_VECTOR - G7NIC_RSP_PAYLOAD, 1u << 12);
        return *this;
    }
};

class ReceiveTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        g_rearms = &rearms_;
        g_forwardRearm = true;
        g_realRearm = nullptr;
        g_heldInterrupts = 0;
    }
    void TearDown() override
    {
        ReleaseHeld();
        DropAdapters();
        g_rearms = nullptr;
        NicAdapterTest::TearDown();
    }

    size_t Running(g7::ChipGeneration chip = g7::ChipGeneration::G9,
                   const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        size_t a = AddBusAdapter(chip);
        for (const auto& [name, value] : keywords) SetAdapterDword(a, name, value);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        machine().Drain();
        a_ = a;
        return a;
    }

    // From now on the queue's interrupts do nothing and its re-arms are recorded.
    void Hold(NicRespQue* queue)
    {
        machine().Drain();
        held_ = queue;
        heldRoutine_ = queue->Interrupt.Dpc.DeferredRoutine;
        queue->Interrupt.Dpc.DeferredRoutine = HeldDpc;
        // The adapter's tables, installed at initialisation, with the re-arm recorded.
        NicCtx* adapter = queue->Header.Adapter;
        g_realRearm = adapter->NicModeOps->RearmIngressQueue;
        heldOps_ = *adapter->NicModeOps;
        heldOps_.RearmIngressQueue = RecordRearm;
        realOps_ = adapter->NicModeOps;
        adapter->NicModeOps = &heldOps_;
    }
    void ReleaseHeld()
    {
        if (held_ == nullptr) return;
        held_->Interrupt.Dpc.DeferredRoutine = heldRoutine_;
        held_->Header.Adapter->NicModeOps = realOps_;
        held_ = nullptr;
    }

    // One pass of the queue's DPC on the test's thread.
    void RunDpc(NicRespQue* queue)
    {
        machine().Drain();
        rearms_.clear();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        queue->DpcRoutine(&queue->Interrupt.Dpc, queue, NULL, NULL);
        KeLowerIrql(old);
    }

    NicRespQue* Eth(ULONG i = 0) { return &nic(a_)->RespQue[i]; }
    NicRespQue* Nvgre() { return &nic(a_)->RespQue[G7NIC_RX_NVGRE]; }

    bool Post(NicRespQue* queue, const std::vector<uint8_t>& data, const RxCpl& cpl)
    {
        return sim(a_).PostReceiveBuffer(queue->Header.RelQueueId, queue->FreeList[0].Header.RelQueueId, data.data(),
                                         data.size(), cpl.bytes);
    }
    bool PostFrame(NicRespQue* queue, const std::vector<uint8_t>& frame) { return Post(queue, frame, RxCpl(frame.size())); }
    // An entry that is no frame: an egress update of a queue nobody has.
    bool PostEgressUpdate(NicRespQue* queue)
    {
        uint8_t entry[64] = {};
        entry[G7NIC_RSP_OPCODE] = G7NIC_CPL_SGE_EGR_UPDATE;
        entry[G7NIC_RSP_PAYLOAD] = G7NIC_CPL_SGE_EGR_UPDATE;
        entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_CPL;
        return sim(a_).PostIngressEntry(queue->Header.RelQueueId, entry);
    }

    std::vector<PNET_BUFFER_LIST> Received() { return g7::NdisTakeReceivedNbls(ndis(a_)); }
    static std::vector<uint8_t> FrameOf(PNET_BUFFER_LIST nbl)
    {
        auto frames = g7::NdisReceivedFrames(nbl);
        return frames.size() == 1 ? frames[0] : std::vector<uint8_t>{};
    }
    void Return(const std::vector<PNET_BUFFER_LIST>& nbls)
    {
        if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(a_), nbls);
    }

    // Free-list slots that name a buffer.
    static ULONG BuffersInRing(NicFreeList* fl)
    {
        NicFlSwDesc* sw = (NicFlSwDesc*)fl->Header.SwRingBase;
        ULONG n = 0;
        for (ULONG i = 0; i < fl->Header.SwRingSize / sizeof(NicFlSwDesc); i++) n += sw[i].Context != nullptr;
        return n;
    }

    // Chunk owners a torn-down free list keeps for the buffers NDIS still holds.
    static uint64_t KeptChunkOwners(NicFreeList* fl)
    {
        uint64_t n = 0;
        for (PLIST_ENTRY e = fl->ContextList.Flink; e != &fl->ContextList; e = e->Flink) n++;
        return n;
    }

    size_t a_ = 0;
    std::vector<Rearm> rearms_;
    NicRespQue* held_ = nullptr;
    NIC_MODE_OPS heldOps_{};
    const NIC_MODE_OPS* realOps_ = nullptr;
    PKDEFERRED_ROUTINE heldRoutine_ = nullptr;
};

// ---------------------------------------------------------------------------
// The walk.

TEST_F(ReceiveTest, APassTakesWhatTheAdapterWroteStopsAtTheNextEntryAndReArmsWithTheCount)
{
    Running();
    NicRespQue* q = Eth();
    Hold(q);
    std::vector<std::vector<uint8_t>> sent;
    for (uint8_t i = 0; i < 3; i++) {
        sent.push_back(RawFrame(60 + 10 * i, i));
        ASSERT_TRUE(PostFrame(q, sent.back()));
    }
    ASSERT_TRUE(PostEgressUpdate(q));
    const ULONG cidx = q->Header.ConsumerIndex;
    RunDpc(q);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, 4u);
    EXPECT_EQ(rearms_[0].params, q->HoldoffParams);
    EXPECT_EQ(q->Header.ConsumerIndex, cidx + 4);
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(FrameOf(nbls[i]), sent[i]) << i;
    EXPECT_EQ(q->Counters.IndicatedFrames, 3u);
    EXPECT_EQ(q->FreeList[0].OutstandingNblCount, 3u);

    // Nothing new: nothing consumed.
    RunDpc(q);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, 0u);
    Return(nbls);
    EXPECT_EQ(q->FreeList[0].OutstandingNblCount, 0u);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

TEST_F(ReceiveTest, BuffersGoRoundTheFreeListRingSeveralTimesWithTheirFramesIntact)
{
    // A small ring: the free list's cursor wraps after its element count + 1 slots.
    Running(g7::ChipGeneration::G9, {{"*ReceiveBuffers", 256}});
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    const ULONG slots = fl->Header.ElementCount + 1;
    Hold(q);
    ULONG generationFlips = 0;
    ULONG lastGeneration = fl->Header.GenerationBit;
    for (ULONG round = 0; round < 12; round++) {
        std::vector<std::vector<uint8_t>> sent;
        for (ULONG i = 0; i < 100; i++) {
            sent.push_back(RawFrame(64 + (round * 7 + i) % 900, (uint8_t)(round + i)));
            ASSERT_TRUE(PostFrame(q, sent.back())) << round << "/" << i;
        }
        RunDpc(q);
        auto nbls = Received();
        ASSERT_EQ(nbls.size(), sent.size()) << round;
        for (size_t i = 0; i < sent.size(); i++) ASSERT_EQ(FrameOf(nbls[i]), sent[i]) << round << "/" << i;
        Return(nbls);
        machine().Drain();  // the refill DPC
        if (fl->Header.GenerationBit != lastGeneration) generationFlips++;
        lastGeneration = fl->Header.GenerationBit;
        EXPECT_LT(fl->Header.ConsumerIndex, slots);
    }
    EXPECT_GE(generationFlips, 3u) << "1200 buffers over " << slots << " slots";
    // Returned buffers below a quarter of the ring wait on the return list.
    EXPECT_EQ(BuffersInRing(fl) + QueryDepthSList(&fl->ReturnedContexts), slots);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

TEST_F(ReceiveTest, ALowDpcWatchdogDefersThePassWithHoldoffTimerFive)
{
    Running();
    NicRespQue* q = Eth();
    nic(a_)->Config.DpcWatchdogThreshold = 30;
    Hold(q);
    ASSERT_TRUE(PostFrame(q, RawFrame(80, 1)));
    const ULONG cidx = q->Header.ConsumerIndex;

    struct Case {
        ULONG remaining;  // of a limit of 1000
        bool deferred;
    } cases[] = {{299, true}, {0, true}, {300, false}};
    for (const Case& c : cases) {
        KDPC_WATCHDOG_INFORMATION info = {};
        info.DpcWatchdogLimit = 1000;
        info.DpcWatchdogCount = c.remaining;
        g7::SetDpcWatchdogInformation(machine(), 0, info);
        const ULONG64 skips = q->Counters.WatchdogSkips;
        RunDpc(q);
        ASSERT_EQ(rearms_.size(), 1u) << c.remaining;
        if (c.deferred) {
            EXPECT_EQ(rearms_[0].consumed, 0u) << c.remaining;
            EXPECT_EQ(rearms_[0].params, G7NIC_HOLDOFF_WATCHDOG_THROTTLE) << c.remaining;
            EXPECT_EQ(q->Counters.WatchdogSkips, skips + 1) << c.remaining;
            EXPECT_EQ(q->Header.ConsumerIndex, cidx) << c.remaining;
            EXPECT_TRUE(Received().empty()) << c.remaining;
        } else {
            EXPECT_EQ(rearms_[0].consumed, 1u);
            EXPECT_EQ(q->Counters.WatchdogSkips, skips);
            Return(Received());
        }
    }
}

TEST_F(ReceiveTest, APassIsBoundedInEntriesSoItsCountFitsTheReArmWord)
{
    // Egress updates do not count against the frame budget: a ring full of them, with
    // a frame here and there, still ends the pass at 4095 entries.
    Running();
    NicRespQue* q = Eth();
    Hold(q);
    g_forwardRearm = false;  // the ring below is the test's, not the adapter's
    NicQueHeader* h = &q->Header;
    const NicQueHeader saved = *h;
    constexpr ULONG kEntries = 5000;
    std::vector<uint8_t> ring(kEntries * 64, 0);
    for (ULONG i = 0; i < kEntries; i++) {
        UCHAR* e = ring.data() + i * 64;
        e[G7NIC_RSP_OPCODE] = G7NIC_CPL_SGE_EGR_UPDATE;
        e[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_GEN_BIT | G7NIC_RSP_TYPE_CPL;
    }
    h->HwRingBase = h->CurHwEntry = ring.data();
    h->SwRingBase = h->CurSwEntry = nullptr;
    h->ElementCount = kEntries;
    h->ConsumerIndex = 0;
    h->GenerationBit = 1;

    RunDpc(q);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, G7NIC_MAX_ENTRIES_PER_PASS);
    RunDpc(q);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, kEntries - G7NIC_MAX_ENTRIES_PER_PASS);
    EXPECT_EQ(h->ConsumerIndex, 0u);
    EXPECT_EQ(h->GenerationBit, 0u);
    *h = saved;
}

// ---------------------------------------------------------------------------
// Verdicts.

// What becomes of an entry on an Ethernet queue: indicated, dropped with its buffer
// back on the free list, or passed over; either way the frame behind it arrives intact
// from the buffer behind.
TEST_F(ReceiveTest, EachVerdictLeavesTheFreeListInStepWithTheAdapter)
{
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    nic(a_)->Config.VlanID = 5;
    Hold(q);
    const std::vector<uint8_t> frame = RawFrame(100, 9);

    struct Case {
        const char* name;
        // Posts the entry under test (and takes what buffers the adapter would).
        std::function<void()> post;
        ULONG indicated;
        ULONG dropped;
        ULONG oversize;
    };
    const ULONG tooLong = fl->UsableBufferLength + 1;
    std::vector<uint8_t> trace(24 - nic(a_)->PacketShift + 70, 0);
    G7PutBe16(trace.data() + 6 - nic(a_)->PacketShift, 70);
    for (size_t i = 24 - nic(a_)->PacketShift; i < trace.size(); i++) trace[i] = (uint8_t)i;
    std::vector<uint8_t> emptyTrace(trace.size(), 0);
    std::vector<Case> cases = {
        {"frame of its VLAN", [&] { ASSERT_TRUE(Post(q, frame, RxCpl(frame.size()).Vlan(5))); }, 1, 0, 0},
        {"frame of another VLAN", [&] { ASSERT_TRUE(Post(q, frame, RxCpl(frame.size()).Vlan(7))); }, 0, 1, 0},
        {"frame longer than a buffer",
         [&] {
             // The adapter spreads it over two buffers.
             ASSERT_TRUE(Post(q, frame, RxCpl(tooLong)));
             ASSERT_TRUE(sim(a_).TakeFreeListBuffer(fl->Header.RelQueueId).has_value());
         },
         0, 0, 1},
        {"frame exactly one buffer long",
         [&] {
             ASSERT_TRUE(Post(q, RawFrame(fl->UsableBufferLength, 3), RxCpl(fl->UsableBufferLength).Vlan(5)));
         },
         1, 0, 0},
        {"trace frame",
         [&] {
             // Its NBL last carried a TCP frame.
             NicRxCtx* next = ((NicFlSwDesc*)fl->Header.CurSwEntry)->Context;
             ASSERT_NE(next, nullptr);
             NET_BUFFER_LIST_NBL_FLAGS(next->Nbl) |= NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_TCP;
             ASSERT_TRUE(Post(q, trace, RxCpl(trace.size(), G7NIC_CPL_TRACE_PKT_G8)));
         },
         1, 0, 0},
        {"trace frame of no bytes",
         [&] { ASSERT_TRUE(Post(q, emptyTrace, RxCpl(emptyTrace.size(), G7NIC_CPL_TRACE_PKT_G8))); }, 0, 1, 0},
        {"message of another kind", [&] { ASSERT_TRUE(Post(q, frame, RxCpl(frame.size(), 0x77))); }, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const ULONG64 dropped = q->Counters.DroppedFrames;
        const ULONG64 oversize = q->Counters.OversizeFrames;
        c.post();
        // The frame behind it.
        ASSERT_TRUE(Post(q, frame, RxCpl(frame.size()).Vlan(5)));
        RunDpc(q);
        auto nbls = Received();
        ASSERT_EQ(nbls.size(), c.indicated + 1) << c.name;
        EXPECT_EQ(FrameOf(nbls.back()), frame) << c.name;
        EXPECT_EQ(q->Counters.DroppedFrames - dropped, c.dropped) << c.name;
        EXPECT_EQ(q->Counters.OversizeFrames - oversize, c.oversize) << c.name;
        if (c.indicated == 0) {
            // Its buffers are back in the ring without waiting for the NBLs.
            machine().Drain();
            EXPECT_EQ(QueryDepthSList(&fl->ReturnedContexts), 0u) << c.name;
            EXPECT_EQ(BuffersInRing(fl), fl->Header.ElementCount + 1 - 1) << c.name << ": all but the indicated one";
        }
        if (std::string(c.name) == "trace frame") {
            std::vector<uint8_t> captured(trace.begin() + (24 - nic(a_)->PacketShift), trace.end());
            EXPECT_EQ(FrameOf(nbls[0]), captured);
            EXPECT_EQ(NET_BUFFER_LIST_NBL_FLAGS(nbls[0]) & (NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_TCP), 0u);
        }
        Return(nbls);
        machine().Drain();
    }
    EXPECT_EQ(BuffersInRing(fl) + QueryDepthSList(&fl->ReturnedContexts), fl->Header.ElementCount + 1);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

TEST_F(ReceiveTest, FramesOfAPausedMiniportGoBackAtOnceAndAreNeverIndicated)
{
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    Hold(q);
    const ULONG inRing = BuffersInRing(fl);
    const auto before = g7::NdisReceiveCountersOf(ndis(a_));
    for (uint8_t i = 0; i < 5; i++) ASSERT_TRUE(PostFrame(q, RawFrame(70, i)));
    const LONG state = InterlockedExchange(&nic(a_)->MiniportState, G7NIC_MP_STATE_PAUSED);
    RunDpc(q);
    InterlockedExchange(&nic(a_)->MiniportState, state);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, 5u);
    EXPECT_EQ(g7::NdisReceiveCountersOf(ndis(a_)).nbls, before.nbls);
    EXPECT_EQ(q->Counters.IndicatedFrames, 0u);
    EXPECT_EQ(fl->OutstandingNblCount, 0u);
    machine().Drain();  // the refill DPC
    EXPECT_EQ(BuffersInRing(fl), inRing);
    EXPECT_EQ(QueryDepthSList(&fl->ReturnedContexts), 0u);
}

// ---------------------------------------------------------------------------
// Returned NBLs.

TEST_F(ReceiveTest, ReturnedBuffersWaitForTheRefillUntilMoreThanAQuarterOfTheFreeList)
{
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    const ULONG quarter = fl->Header.ElementCount / 4;
    Hold(q);
    for (ULONG i = 0; i < quarter + 1; i++) ASSERT_TRUE(PostFrame(q, RawFrame(64, (uint8_t)i))) << i;
    RunDpc(q);
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), quarter + 1);
    const ULONG reposted = fl->ReturnedCount;
    for (ULONG i = 0; i < quarter; i++) Return({nbls[i]});
    machine().Drain();
    EXPECT_EQ(QueryDepthSList(&fl->ReturnedContexts), quarter);
    EXPECT_EQ(fl->ReturnedCount, reposted);
    EXPECT_EQ(fl->RefillQueued, 0);
    Return({nbls[quarter]});
    machine().Drain();
    EXPECT_EQ(QueryDepthSList(&fl->ReturnedContexts), 0u);
    EXPECT_EQ(fl->ReturnedCount, reposted + quarter + 1);
    EXPECT_EQ(fl->RefillQueued, 0);
    EXPECT_EQ(fl->OutstandingNblCount, 0u);
}

TEST_F(ReceiveTest, NblsReturnedAfterTheirQueueWentAreFreedAndThePoolWithTheLast)
{
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    Hold(q);
    for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(PostFrame(q, RawFrame(64, i)));
    RunDpc(q);
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), 3u);
    ReleaseHeld();

    // The queue goes while NDIS still holds three of its NBLs.
    const NDIS_HANDLE pool = fl->NblPool;
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(G7Nic_DeregisterWdmInterrupt(nic(a_), q), STATUS_SUCCESS);
    G7NIC_NicTeardownResponseQue(q, nic(a_));
    EXPECT_EQ(fl->NblPool, pool) << "NDIS still holds NBLs of the pool";
    EXPECT_EQ(fl->OutstandingNblCount, 3u);

    // The chunk owners stay until the last NBL is back: NDIS may read any chunk.
    const uint64_t contexts = g7::PoolLiveCount(machine(), 'xcxr');
    const uint64_t kept = KeptChunkOwners(fl);
    auto isOwner = [&](size_t i) { return ((NicRxCtx*)nbls[i]->MiniportReserved[0])->ChunkIndex == 0 ? 1u : 0u; };
    const uint64_t ownersReturned = isOwner(0) + isOwner(1);
    Return({nbls[0]});
    Return({nbls[1]});
    EXPECT_EQ(fl->NblPool, pool);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), contexts - 2 + ownersReturned);
    Return({nbls[2]});
    EXPECT_EQ(fl->NblPool, nullptr);
    EXPECT_EQ(fl->OutstandingNblCount, 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), contexts - 3 - kept);
    // The verifier's pool and DMA checks at the end of the test find nothing left.
}

// A chunk's first buffer owns the DMA chunk: NDIS giving that one back first must not
// pull the chunk from under the neighbours it still reads.
TEST_F(ReceiveTest, AChunkOutlivesItsOwnerWhileNdisStillHoldsANeighbourAfterTheQueueWent)
{
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    Hold(q);
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t i = 0; i < 3; i++) {
        frames.push_back(RawFrame(200, (uint8_t)(0x40 + i)));
        ASSERT_TRUE(PostFrame(q, frames.back()));
    }
    RunDpc(q);
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), 3u);
    ReleaseHeld();
    // Find an owner whose neighbour NDIS holds too.
    auto ctxOf = [](PNET_BUFFER_LIST nbl) { return (NicRxCtx*)nbl->MiniportReserved[0]; };
    size_t owner = 3, neighbour = 3;
    for (size_t i = 0; i < 3 && owner == 3; i++) {
        if (ctxOf(nbls[i])->ChunkIndex != 0) continue;
        for (size_t j = 0; j < 3; j++)
            if (j != i && (PUCHAR)ctxOf(nbls[j])->BufferVa - ctxOf(nbls[j])->ChunkIndex * ctxOf(nbls[j])->BufferSize ==
                              (PUCHAR)ctxOf(nbls[i])->BufferVa) {
                owner = i;
                neighbour = j;
            }
    }
    if (owner == 3) {
        Return(nbls);
        GTEST_SKIP() << "the three buffers share no chunk with its owner";
    }

    ASSERT_EQ(G7Nic_DeregisterWdmInterrupt(nic(a_), q), STATUS_SUCCESS);
    G7NIC_NicTeardownResponseQue(q, nic(a_));
    const uint64_t contexts = g7::PoolLiveCount(machine(), 'xcxr');
    const uint64_t kept = KeptChunkOwners(fl);
    EXPECT_GT(kept, 0u);
    Return({nbls[owner]});
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), contexts) << "the owner keeps the chunk";
    EXPECT_EQ(FrameOf(nbls[neighbour]), frames[neighbour]);
    for (size_t i = 0; i < 3; i++)
        if (i != owner) Return({nbls[i]});
    EXPECT_EQ(fl->OutstandingNblCount, 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), contexts - 3 - kept);
    // The verifier's DMA check at the end of the test finds no chunk left.
}

// DMA memory goes back at PASSIVE_LEVEL only: chunks whose last buffer NDIS gave back
// at DISPATCH_LEVEL after their queue went wait for the halt, which frees them.
TEST_F(ReceiveTest, ChunksOfListsReturnedAtDispatchAfterTheQueueWentAreFreedAtHalt)
{
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    Hold(q);
    for (uint8_t i = 0; i < 3; i++) ASSERT_TRUE(PostFrame(q, RawFrame(200, (uint8_t)(0x60 + i))));
    RunDpc(q);
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), 3u);
    ReleaseHeld();

    ASSERT_EQ(G7Nic_DeregisterWdmInterrupt(nic(a_), q), STATUS_SUCCESS);
    G7NIC_NicTeardownResponseQue(q, nic(a_));
    ASSERT_GT(KeptChunkOwners(fl), 0u);
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Return(nbls);
        KeLowerIrql(old);
    }
    EXPECT_EQ(fl->OutstandingNblCount, 0u);
    EXPECT_GT(KeptChunkOwners(fl), 0u) << "nothing freed at DISPATCH_LEVEL";
    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    HaltAdapter(a_);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), 0u);
    // The verifier's DMA check at the end of the test finds no chunk left.
}

// NDIS returns lists on several processors at once: the chunk owners of a queue that
// went are kept, each of them, whichever processor brings its list back.
TEST_F(ReceiveTest, ChunkOwnersReturnedOnSeveralProcessorsAtOnceAreAllKept)
{
    constexpr size_t kThreads = 3;
    constexpr size_t kFrames = 64;
    Running();
    NicRespQue* q = Eth();
    NicFreeList* fl = &q->FreeList[0];
    Hold(q);
    std::vector<PNET_BUFFER_LIST> nbls;
    for (size_t posted = 0; posted < kFrames;) {
        size_t batch = 0;
        for (; batch < 16 && posted < kFrames; batch++, posted++)
            ASSERT_TRUE(PostFrame(q, RawFrame(100, (uint8_t)posted)));
        RunDpc(q);
        for (PNET_BUFFER_LIST nbl : Received()) nbls.push_back(nbl);
    }
    ASSERT_EQ(nbls.size(), kFrames);
    // Each list goes back on its own.
    for (PNET_BUFFER_LIST nbl : nbls) NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    ReleaseHeld();
    ASSERT_EQ(G7Nic_DeregisterWdmInterrupt(nic(a_), q), STATUS_SUCCESS);
    G7NIC_NicTeardownResponseQue(q, nic(a_));
    uint64_t owners = 0;
    for (PNET_BUFFER_LIST nbl : nbls) owners += ((NicRxCtx*)nbl->MiniportReserved[0])->ChunkIndex == 0;
    const uint64_t expected = KeptChunkOwners(fl) + owners;

    // A return that keeps an owner waits for the list's lock: while another processor
    // holds it, the return does not get past it.
    size_t first = 0;
    while (first < nbls.size() && ((NicRxCtx*)nbls[first]->MiniportReserved[0])->ChunkIndex != 0) first++;
    ASSERT_LT(first, nbls.size());
    {
        KLOCK_QUEUE_HANDLE held;
        KeAcquireInStackQueuedSpinLock(&fl->Lock, &held);
        std::atomic<bool> returned{false};
        std::thread returner([&] {
            g7::MachineScope scope(machine(), 1);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            g7::NdisReturnNetBufferLists(ndis(a_), nbls[first]);
            KeLowerIrql(old);
            returned = true;
        });
        for (int i = 0; i < 20000 && !returned; i++) std::this_thread::yield();
        EXPECT_FALSE(returned) << "the owner went on the list without its lock";
        KeReleaseInStackQueuedSpinLock(&held);
        returner.join();
    }
    nbls.erase(nbls.begin() + (ptrdiff_t)first);

    // The rest come back on several processors at once. At DISPATCH_LEVEL the last
    // return frees nothing: every owner stays on the list.
    std::atomic<size_t> ready{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            g7::MachineScope scope(machine(), (ULONG)t + 1);
            ready++;
            while (ready.load() != kThreads) std::this_thread::yield();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            for (size_t i = t; i < nbls.size(); i += kThreads) g7::NdisReturnNetBufferLists(ndis(a_), nbls[i]);
            KeLowerIrql(old);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(fl->OutstandingNblCount, 0u);
    EXPECT_EQ(KeptChunkOwners(fl), expected);
    // The halt frees them; the verifier's pool and DMA checks find nothing left.
    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    HaltAdapter(a_);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), 0u);
}

// ---------------------------------------------------------------------------
// The free list's cursor.

TEST_F(ReceiveTest, TakenBuffersPutBackOrRestoredLeaveTheFreeListAsItWasAcrossTheWrap)
{
    Running();
    NicFreeList* fl = &Eth()->FreeList[0];
    NicQueHeader* h = &fl->Header;
    Hold(Eth());
    const ULONG slots = h->ElementCount + 1;
    const NicQueHeader original = *h;
    // Start two slots before the ring's end.
    h->ConsumerIndex = slots - 2;
    h->CurHwEntry = (PUCHAR)h->HwRingBase + (slots - 2) * G7NIC_FL_HW_ELEM_SIZE;
    h->CurSwEntry = (NicFlSwDesc*)h->SwRingBase + (slots - 2);
    const std::vector<uint8_t> hwBefore((PUCHAR)h->HwRingBase, (PUCHAR)h->HwRingBase + slots * 8);
    const std::vector<NicFlSwDesc> swBefore((NicFlSwDesc*)h->SwRingBase, (NicFlSwDesc*)h->SwRingBase + slots);
    auto ringUnchanged = [&] {
        return memcmp(hwBefore.data(), h->HwRingBase, hwBefore.size()) == 0 &&
               memcmp(swBefore.data(), h->SwRingBase, swBefore.size() * sizeof(NicFlSwDesc)) == 0;
    };
    const NicFlCursor cursor = G7Nic_SaveFlCursor(fl);

    NicRxCtx* taken[3];
    for (NicRxCtx*& c : taken) c = G7Nic_TakeFlBuffer(fl);
    EXPECT_EQ(taken[0], swBefore[slots - 2].Context);
    EXPECT_EQ(taken[1], swBefore[slots - 1].Context);
    EXPECT_EQ(taken[2], swBefore[0].Context);
    EXPECT_EQ(h->ConsumerIndex, 1u);
    EXPECT_EQ(h->GenerationBit, original.GenerationBit ^ 1);
    EXPECT_EQ(((NicFlSwDesc*)h->SwRingBase)[0].Context, nullptr);
    EXPECT_EQ(G7GetBe64((PUCHAR)h->HwRingBase + (slots - 1) * 8), 0u);

    // One back over the wrap, then all three.
    G7Nic_PutBackFlBuffer(fl, taken[2]);
    EXPECT_EQ(h->ConsumerIndex, 0u);
    EXPECT_EQ(h->GenerationBit, original.GenerationBit ^ 1);
    G7Nic_PutBackFlBuffer(fl, taken[1]);
    EXPECT_EQ(h->ConsumerIndex, slots - 1);
    EXPECT_EQ(h->GenerationBit, original.GenerationBit);
    G7Nic_PutBackFlBuffer(fl, taken[0]);
    EXPECT_EQ(h->CurHwEntry, cursor.CurHwEntry);
    EXPECT_TRUE(ringUnchanged());

    for (NicRxCtx*& c : taken) c = G7Nic_TakeFlBuffer(fl);
    G7Nic_RestoreFlCursor(fl, cursor, taken, 3);
    EXPECT_EQ(h->ConsumerIndex, slots - 2);
    EXPECT_EQ(h->CurHwEntry, cursor.CurHwEntry);
    EXPECT_EQ(h->CurSwEntry, cursor.CurSwEntry);
    EXPECT_EQ(h->GenerationBit, original.GenerationBit);
    EXPECT_TRUE(ringUnchanged());

    h->ConsumerIndex = original.ConsumerIndex;
    h->CurHwEntry = original.CurHwEntry;
    h->CurSwEntry = original.CurSwEntry;
}

// What the offload client gives back: an offload context holding a free-list buffer
// counts "ToeRxData Pend" down and puts the buffer back in the ring; one without counts
// "ToeRx Pend" down.
TEST_F(ReceiveTest, OffloadContextsGivenBackCountThePendingWorkDownAndRepostTheirBuffer)
{
    Running(g7::ChipGeneration::G9, {{"G7NicTCPOffload", 1}});
    NicRespQue* toe = &nic(a_)->RespQue[G7NIC_RX_TOE_FIRST];
    if (toe->Header.Adapter == nullptr) GTEST_SKIP() << "no offload receive queue";
    Hold(toe);
    NicFreeList* fl = &toe->FreeList[0];
    const ULONG inRing = BuffersInRing(fl);
    auto* withBuffer = (NicOfldRxCtx*)ExAllocateFromLookasideListEx(&toe->OfldRxContexts);
    auto* alone = (NicOfldRxCtx*)ExAllocateFromLookasideListEx(&toe->OfldRxContexts);
    ASSERT_NE(withBuffer, nullptr);
    ASSERT_NE(alone, nullptr);
    RtlZeroMemory(withBuffer, sizeof(*withBuffer));
    RtlZeroMemory(alone, sizeof(*alone));
    withBuffer->Queue = alone->Queue = toe;
    // The buffer at the cursor, as the offload DPC takes it (the ring's first slot,
    // which is also where the repost goes).
    ASSERT_EQ(fl->Header.ConsumerIndex, fl->Header.ProducerIndex);
    const NicFlCursor cursor = G7Nic_SaveFlCursor(fl);
    const ULONG producer = fl->Header.ProducerIndex;
    NicRxCtx* const buffer = G7Nic_TakeFlBuffer(fl);
    ASSERT_NE(buffer, nullptr);
    withBuffer->RxCtx = buffer;
    EXPECT_EQ(BuffersInRing(fl), inRing - 1);
    InterlockedExchange(&nic(a_)->ToeRxDataPending, 1);
    InterlockedExchange(&nic(a_)->ToeRxPending, 1);

    G7Nic_FreeOfldRxCtx(nic(a_), withBuffer);
    EXPECT_EQ(nic(a_)->ToeRxDataPending, 0);
    EXPECT_EQ(nic(a_)->ToeRxPending, 1);
    EXPECT_EQ(BuffersInRing(fl), inRing);
    G7Nic_FreeOfldRxCtx(nic(a_), alone);
    EXPECT_EQ(nic(a_)->ToeRxPending, 0);
    // The driver's cursor goes back to where the adapter's is; the buffer is in its slot.
    EXPECT_EQ(((NicFlSwDesc*)fl->Header.SwRingBase)[producer].Context, buffer);
    G7Nic_RestoreFlCursor(fl, cursor, nullptr, 0);
    fl->Header.ProducerIndex = producer;
}

// ---------------------------------------------------------------------------
// The NVGRE/VXLAN queue.

class NvgreReceiveTest : public ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        // The steering queue exists on G7 and G8 adapters with encapsulation offload.
        Running(g7::ChipGeneration::G8, {{"*EncapsulatedPacketTaskOffload", 1}});
        ASSERT_NE(Nvgre()->Header.Adapter, nullptr);
        savedCaps_ = nic(a_)->CurrentOffloadCaps;
    }
    void TearDown() override
    {
        if (nic(a_) != nullptr) nic(a_)->CurrentOffloadCaps = savedCaps_;
        ReceiveTest::TearDown();
    }
    ULONG savedCaps_ = 0;
};

TEST_F(NvgreReceiveTest, WithoutForwardingFramesAreIndicatedAndDropsGoStraightBackToTheRing)
{
    NicRespQue* q = Nvgre();
    NicFreeList* fl = &q->FreeList[0];
    nic(a_)->CurrentOffloadCaps &= ~(G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING);
    nic(a_)->Config.VlanID = 5;
    Hold(q);
    const std::vector<uint8_t> frame = RawFrame(90, 4);
    const ULONG inRing = BuffersInRing(fl);
    const ULONG64 reposted = q->Counters.FlBuffersReposted;
    ASSERT_TRUE(Post(q, frame, RxCpl(frame.size()).Vlan(7)));  // dropped
    ASSERT_TRUE(Post(q, frame, RxCpl(fl->UsableBufferLength + 1)));  // oversize, two buffers
    ASSERT_TRUE(sim(a_).TakeFreeListBuffer(fl->Header.RelQueueId).has_value());
    ASSERT_TRUE(Post(q, frame, RxCpl(frame.size()).Vlan(5)));
    RunDpc(q);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, 3u);
    EXPECT_EQ(q->Counters.DroppedFrames, 1u);
    EXPECT_EQ(q->Counters.OversizeFrames, 1u);
    EXPECT_EQ(q->Counters.FlBuffersReposted, reposted + 1) << "a drop is reposted at once";
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), 1u);
    EXPECT_EQ(FrameOf(nbls[0]), frame);
    EXPECT_EQ(q->Counters.IndicatedFrames, 1u);
    Return(nbls);
    machine().Drain();
    EXPECT_EQ(BuffersInRing(fl) + QueryDepthSList(&fl->ReturnedContexts), inRing);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

TEST_F(NvgreReceiveTest, AChecksumFailureEndsForwardingForTheRestOfThePass)
{
    NicRespQue* q = Nvgre();
    nic(a_)->CurrentOffloadCaps |= G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_IPV4_CHECKSUM_RX;
    Hold(q);
    const std::vector<uint8_t> bad = RawFrame(90, 1);
    const std::vector<uint8_t> good1 = RawFrame(92, 2);
    const std::vector<uint8_t> good2 = RawFrame(94, 3);
    ASSERT_TRUE(Post(q, bad, RxCpl(bad.size()).BadIpChecksum()));
    ASSERT_TRUE(PostFrame(q, good1));
    ASSERT_TRUE(PostFrame(q, good2));
    RunDpc(q);
    ASSERT_EQ(rearms_.size(), 1u);
    EXPECT_EQ(rearms_[0].consumed, 3u);
    // None went back out through the loopback channel: all three are received here.
    auto nbls = Received();
    ASSERT_EQ(nbls.size(), 3u);
    EXPECT_EQ(FrameOf(nbls[0]), bad);
    EXPECT_EQ(FrameOf(nbls[1]), good1);
    EXPECT_EQ(FrameOf(nbls[2]), good2);
    EXPECT_EQ(q->Counters.IndicatedFrames, 3u);
    Return(nbls);

    // The next pass forwards again: the frame goes out through the loopback channel
    // instead of up from this queue.
    const uint64_t looped = sim(a_).PortCounters(0).loopback_frames;
    ASSERT_TRUE(PostFrame(q, good1));
    RunDpc(q);
    machine().Drain();
    EXPECT_EQ(q->Counters.IndicatedFrames, 3u);
    EXPECT_EQ(sim(a_).PortCounters(0).loopback_frames, looped + 1);
    Return(Received());
    machine().Drain();
    // The forward's completion gave its buffer back.
    NicFreeList* fl = &q->FreeList[0];
    EXPECT_EQ(BuffersInRing(fl) + QueryDepthSList(&fl->ReturnedContexts), fl->Header.ElementCount + 1);
    EXPECT_TRUE(sim(a_).Faults().empty());
}


TEST_F(NvgreReceiveTest, ThePassTakesFourTimesTheFramesOnlyOnALinkOfFortyGigabitsOrMore)
{
    NicRespQue* q = Nvgre();
    nic(a_)->CurrentOffloadCaps &= ~(G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING);
    const ULONG savedIndicate = nic(a_)->Config.MaxRxIndicate;
    const ULONG64 savedSpeed = nic(a_)->RcvLinkSpeed;
    nic(a_)->Config.MaxRxIndicate = 2;
    Hold(q);
    struct Case {
        const char* name;
        ULONG64 speed;
        ULONG frames;
    };
    const Case cases[] = {
        {"link down (speed unknown)", NDIS_LINK_SPEED_UNKNOWN, 2},
        {"10 Gb/s", 10000ull * 1000 * 1000, 2},
        {"just under 40 Gb/s", 40000ull * 1000 * 1000 - 1, 2},
        {"40 Gb/s", 40000ull * 1000 * 1000, 8},
        {"100 Gb/s", 100000ull * 1000 * 1000, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nic(a_)->RcvLinkSpeed = c.speed;
        for (uint8_t i = 0; i < 9; i++) ASSERT_TRUE(PostFrame(q, RawFrame(80, i)));
        RunDpc(q);
        ASSERT_EQ(rearms_.size(), 1u);
        EXPECT_EQ(rearms_[0].consumed, c.frames);
        auto nbls = Received();
        size_t received = nbls.size();
        Return(nbls);
        // The rest of the frames, a pass at a time.
        nic(a_)->RcvLinkSpeed = 100000ull * 1000 * 1000;
        while (received < 9) {
            RunDpc(q);
            ASSERT_FALSE(rearms_.empty());
            if (rearms_[0].consumed == 0) break;
            nbls = Received();
            received += nbls.size();
            Return(nbls);
        }
        EXPECT_EQ(received, 9u);
        machine().Drain();
    }
    nic(a_)->Config.MaxRxIndicate = savedIndicate;
    nic(a_)->RcvLinkSpeed = savedSpeed;
    EXPECT_TRUE(sim(a_).Faults().empty());
}


// A frame the NVGRE queue forwarded and the adapter never sent (it stopped taking work)
// goes back to its free list, counted dropped, when the queues go.
TEST_F(ReceiveTest, ForwardsTheAdapterNeverTookAreReleasedWhenTheQueuesGo)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
    config.adapter.process_egress_on_doorbell = false;
    a_ = AddBusAdapter(config);
    SetAdapterDword(a_, "*EncapsulatedPacketTaskOffload", 1);
    ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    machine().Drain();
    NicRespQue* q = Nvgre();
    ASSERT_NE(q->Header.Adapter, nullptr);
    nic(a_)->CurrentOffloadCaps |= G7NIC_OFFLOAD_NVGRE_RUNNING;
    Hold(q);
    ASSERT_TRUE(PostFrame(q, RawFrame(92, 2)));
    RunDpc(q);
    EXPECT_TRUE(Received().empty()) << "forwarded, not indicated";
    NicTxQue* tx = &nic(a_)->TxQue[G7NIC_TX_NVGRE];
    EXPECT_EQ(tx->Header.ProducerIndex - tx->Header.ConsumerIndex != 0, true) << "the forward waits in the ring";
    ReleaseHeld();
    nic(a_)->CurrentOffloadCaps &= ~G7NIC_OFFLOAD_NVGRE_RUNNING;
    const uint64_t contexts = g7::PoolLiveCount(machine(), 'xcxr');
    Halt(a_);
    EXPECT_LT(g7::PoolLiveCount(machine(), 'xcxr'), contexts);
    // The verifier finds no sending context, buffer or chunk left at the end of the test.
}

}  // namespace
