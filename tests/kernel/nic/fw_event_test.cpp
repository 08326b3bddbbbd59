// The firmware event queue's DPC: the walk by generation bit, the budget, the DPC
// watchdog, the messages it handles, and the port replies that become link changes.
#include "sim_adapter_fixture.h"

#include "nic/doorbell.h"
#include "nic/fw_event.h"
#include "nic/queues.h"
#include "nic/trace_log.h"

namespace nictest {
namespace {

// One link report exactly as the driver passed it, so a test can check the raw pause bits: 1 for
// status bit 22, 2 for bit 23 and 3 for both.
struct LinkCall {
    ULONG port;
    UCHAR up;
    UCHAR pause;
};
// The callback is a plain function with no test context, so it reaches the running fixture's
// links_ through this pointer. SetUp sets it, and it is valid only while that fixture lives.
std::vector<LinkCall>* g_links;
void RecordLinkChanged(CommonCtx*, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    g_links->push_back({PortIndex, LinkUp, PauseBits});
}

// Small enough for a test to reach the ring end, where the index returns to 0 and the expected
// generation bit flips.
constexpr ULONG kRingEntries = 8;
constexpr ULONG kDoorbellOffset = 0x200;

class FwEventTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        UseRecordingWindows();
        g_links = &links_;
        // Work on a copy, so that replacing LinkChanged leaves the shared table alone. The copy is
        // a fixture member because the adapter keeps a pointer to it for the whole test.
        ops_ = *SelectNicModeOps(0);
        ops_.LinkChanged = RecordLinkChanged;
        nic()->NicModeOps = &ops_;
        // The trace flags are a driver-wide global. TearDown puts the old value back, or the added
        // RX flag would stay on for later tests.
        savedTraceFlags_ = WindbgTraceFlags;
        WindbgTraceFlags |= TRACE_FLAG_RX;
        ring_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingEntries * 64, 'tsin'));
        // A zeroed ring carries generation 0 in each slot while the queue starts out expecting 1,
        // so a slot counts as empty until Post writes it.
        RtlZeroMemory(ring_, kRingEntries * 64);
        NicQueHeader& h = queue()->Header;
        h.Adapter = nic();
        h.HwRingBase = h.CurHwEntry = ring_;
        h.HwElementSize = 64;
        h.ElementCount = kRingEntries;
        h.GenerationBit = 1;
        h.UserDoorbellOffset = kDoorbellOffset;
        h.Flags = G7NIC_QUE_INGRESS | G7NIC_QUE_ALLOCATED | G7NIC_QUE_ACTIVE;
        queue()->HoldoffParams = G7Nic_HoldoffParams(G7NIC_TIMER_INDEX_NONE, TRUE);
    }
    void TearDown() override
    {
        WindbgTraceFlags = savedTraceFlags_;
        ExFreePoolWithTag(ring_, 'tsin');
        NicMachineTest::TearDown();
    }

    NicRespQue* queue() { return &nic()->FwEventQue; }

    // Writes entry `slot`: opcode at byte 0, `payload` from byte 8, generation bit.
    void Post(ULONG slot, UCHAR opcode, std::vector<uint8_t> payload, UCHAR generation)
    {
        // The slot is not checked: it must be below kRingEntries, and the payload must end before
        // the generation byte.
        PUCHAR e = ring_ + slot * 64;
        RtlZeroMemory(e, 64);
        e[0] = opcode;
        if (!payload.empty()) memcpy(e + G7NIC_RSP_PAYLOAD, payload.data(), payload.size());
        // Written after the payload, so the payload cannot decide the generation. Bit 0x10 is set
        // in both cases, which leaves only G7NIC_RSP_GEN_BIT to tell one pass over the ring from
        // the next.
        e[G7NIC_RSP_GEN_BYTE] = generation ? G7NIC_RSP_GEN_BIT | 0x10 : 0x10;
    }
    // A firmware port reply in an FW6 message (type byte 0, reply from payload byte 8).
    static std::vector<uint8_t> PortReply(ULONG port, ULONG status)
    {
        std::vector<uint8_t> p(40, 0);
        p[0] = G7NIC_CPL_FW6_MSG;
        p[8] = G7NIC_FW_PORT_CMD;
        p[11] = (uint8_t)port;
        // The status word is big-endian: 0x80000005 becomes the bytes 80 00 00 05. It sits 8 bytes
        // into the reply, which itself starts at payload byte 8.
        p[16] = (uint8_t)(status >> 24);
        p[17] = (uint8_t)(status >> 16);
        p[18] = (uint8_t)(status >> 8);
        p[19] = (uint8_t)status;
        return p;
    }

    void RunDpc()
    {
        KIRQL old;
        // The handler is called directly, at the IRQL a DPC runs at. The call is synchronous, so
        // expectations can follow at once without draining the machine.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        G7Nic_FwEventQueDpcHandler(&queue()->Interrupt.Dpc, queue(), NULL, NULL);
        KeLowerIrql(old);
    }
    // All re-arm writes since the start of the test, oldest first. Each holds the number of
    // entries consumed in the low 12 bits and the holdoff parameters above them.
    std::vector<ULONG64> Rearms() { return doorbells_.WritesAt(kDoorbellOffset + G7NIC_UDB_INGRESS_UPDATE); }

    std::vector<LinkCall> links_;
    NIC_MODE_OPS ops_{};  // the physical function's, with the link report recorded
    PUCHAR ring_ = nullptr;
    ULONG savedTraceFlags_ = 0;
};

// The first run takes slots 0 to 4. The second takes slots 5 to 7, flips the expected generation
// to 0 at the ring end and takes slots 0 and 1, which is again five entries. The third finds
// nothing and still writes a re-arm with a count of 0.
TEST_F(FwEventTest, TheWalkStopsAtTheGenerationBitAndFlipsItAtTheRingEnd)
{
    const ULONG params = queue()->HoldoffParams;
    for (ULONG i = 0; i < 5; i++) Post(i, G7NIC_CPL_L2T_WRITE_RPL, {}, 1);
    RunDpc();
    EXPECT_EQ(queue()->Header.ConsumerIndex, 5u);
    // The rest of the ring, then two entries of the next pass (generation 0).
    for (ULONG i = 5; i < kRingEntries; i++) Post(i, G7NIC_CPL_L2T_WRITE_RPL, {}, 1);
    // Slot 2 still holds generation 1 from the first pass, so the walk, now looking for 0, stops
    // there and the index ends at 2.
    Post(0, G7NIC_CPL_L2T_WRITE_RPL, {}, 0);
    Post(1, G7NIC_CPL_L2T_WRITE_RPL, {}, 0);
    RunDpc();
    EXPECT_EQ(queue()->Header.GenerationBit, 0u);
    EXPECT_EQ(queue()->Header.ConsumerIndex, 2u);
    EXPECT_EQ(queue()->Header.CurHwEntry, ring_ + 2 * 64);
    // Nothing new: the queue is re-armed with nothing consumed.
    RunDpc();
    EXPECT_EQ(Rearms(), (std::vector<ULONG64>{5 | params << 12, 5 | params << 12, 0 | params << 12}));
    EXPECT_EQ(Traced("Invalid FW Event Opcode"), 0u) << "an L2T write reply is consumed silently";
}

// Three entries against a budget of two: the first run consumes 2 and the second, with nothing
// newly posted, picks up the remaining 1. What is over the budget stays in the ring for the next
// run.
TEST_F(FwEventTest, APassStopsAtTheBudget)
{
    nic()->Config.MaxFwEvtQueMsgs = 2;
    for (ULONG i = 0; i < 3; i++) Post(i, G7NIC_CPL_L2T_WRITE_RPL, {}, 1);
    RunDpc();
    RunDpc();
    const ULONG params = queue()->HoldoffParams;
    EXPECT_EQ(Rearms(), (std::vector<ULONG64>{2 | params << 12, 1 | params << 12}));
}

// The threshold is a percentage of the limit: 30 percent of 1000 is 300. A remaining count of 299
// is below it and throttles, while 300 does not.
TEST_F(FwEventTest, ALowDpcWatchdogBudgetLengthensTheHoldoffButStillConsumes)
{
    nic()->Config.DpcWatchdogThreshold = 30;
    struct Case {
        ULONG remaining;
        bool throttled;
    } cases[] = {{299, true}, {300, false}, {1000, false}, {0, true}};
    ULONG slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.remaining);
        KDPC_WATCHDOG_INFORMATION info = {};
        info.DpcWatchdogLimit = 1000;
        info.DpcWatchdogCount = c.remaining;
        g7::SetDpcWatchdogInformation(machine(), 0, info);
        // The counter adds up over the cases, so each case compares with the value just before its
        // own run.
        ULONG64 throttles = queue()->Counters.WatchdogSkips;
        Post(slot++, G7NIC_CPL_L2T_WRITE_RPL, {}, 1);
        RunDpc();
        // Throttling changes only the holdoff part of the re-arm write. The consumed count stays 1
        // in either case.
        ULONG params = c.throttled ? G7NIC_HOLDOFF_WATCHDOG_THROTTLE : queue()->HoldoffParams;
        EXPECT_EQ(Rearms().back(), 1 | params << 12);
        EXPECT_EQ(queue()->Counters.WatchdogSkips, throttles + (c.throttled ? 1 : 0));
    }
}

// The cases build on each other, since a report is made only when the stored link state changes.
// Repeating the first status gives no call, and a reply for port 1 neither calls nor alters what
// port 0 stored. With speed bits 27 and 29 both set, bit 27 decides and gives 25000.
TEST_F(FwEventTest, PortRepliesBecomeLinkChangesWithSpeedAndPause)
{
    constexpr ULONG kUp = 0x80000000;
    struct Case {
        const char* name;
        ULONG port;
        ULONG status;
        bool called;
        UCHAR up, pause;
        ULONG speed;
    } cases[] = {
        {"100G up, both pause bits", 0, kUp | 1u << 30 | 3u << 22 | 2, true, 1, 3, 100000},
        {"the same again", 0, kUp | 1u << 30 | 3u << 22 | 2, false, 1, 3, 100000},
        {"another port", 1, 1u << 26 | 2, false, 1, 3, 100000},
        {"lowest speed bit wins", 0, kUp | 1u << 27 | 1u << 29 | 1u << 22 | 2, true, 1, 1, 25000},
        {"pause bit 23 alone", 0, kUp | 1u << 27 | 1u << 23 | 2, true, 1, 2, 25000},
        {"1G", 0, kUp | 1u << 25 | 2, true, 1, 0, 1000},
        {"up without a speed bit", 0, kUp | 2, true, 1, 0, 200000},
        {"down", 0, 2, true, 0, 0, 0},
    };
    ULONG slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        links_.clear();
        // The generation is read from the queue for each post, so the posts stay valid when the
        // walk wraps. The eight cases use slots 0 to 7 once each.
        Post(slot++ % kRingEntries, G7NIC_CPL_FW6_MSG, PortReply(c.port, c.status), queue()->Header.GenerationBit);
        RunDpc();
        ASSERT_EQ(links_.size(), c.called ? 1u : 0u);
        if (c.called) {
            EXPECT_EQ(links_[0].up, c.up);
            EXPECT_EQ(links_[0].pause, c.pause);
        }
        // Checked for the cases without a call too: the stored state must then still be that of
        // the last accepted reply.
        const VbdLinkBlock& link = nic()->Common.LldPort.Link;
        EXPECT_EQ(link.SpeedMbps, c.speed);
        EXPECT_EQ(link.LinkUp, c.up);
        EXPECT_EQ(link.PauseBits, c.pause);
    }
}

// The two replies differ only in the low status value, 2 and then 5. The second must update
// PortChannel[1] and report nothing, because link, speed and pause are unchanged.
TEST_F(FwEventTest, AModuleChangeIsStoredWithoutALinkChange)
{
    Post(0, G7NIC_CPL_FW6_MSG, PortReply(0, 0x80000000 | 1u << 26 | 2), 1);
    RunDpc();
    links_.clear();
    Post(1, G7NIC_CPL_FW4_MSG, PortReply(0, 0x80000000 | 1u << 26 | 5), 1);  // an FW4 reply of type 0
    RunDpc();
    EXPECT_TRUE(links_.empty());
    EXPECT_EQ(nic()->Common.LldPort.PortChannel[1], 5);
}

TEST_F(FwEventTest, AnUnexpectedWrappedMessageIsLoggedAndConsumedSoTheQueueMovesOn)
{
    // FW4 type 4 wrapping an inner CPL other than an egress update, then a port reply.
    std::vector<uint8_t> wrapped(40, 0);
    wrapped[0] = G7NIC_CPL_FW4_MSG;
    wrapped[1] = G7NIC_FW4_TYPE_WRAPPED_CPL;
    wrapped[8] = 0x99;
    Post(0, G7NIC_CPL_FW4_MSG, wrapped, 1);
    Post(1, G7NIC_CPL_FW6_MSG, PortReply(0, 0x80000000 | 1u << 26 | 2), 1);
    // An opcode the handler does not know, 0x77, is logged in decimal as 119 and consumed as well,
    // which brings the consumer index to 3.
    Post(2, 0x77, {}, 1);
    RunDpc();
    EXPECT_EQ(Traced("unexpected FW4/CPL 0x99 on FW event queue"), 1u);
    EXPECT_EQ(Traced("Invalid FW Event Opcode. Ignored: 119"), 1u);
    EXPECT_EQ(links_.size(), 1u) << "the entry behind it was reached";
    EXPECT_EQ(queue()->Header.ConsumerIndex, 3u);
    RunDpc();
    EXPECT_EQ(Traced("unexpected FW4/CPL"), 1u) << "consumed once, not met again";
}

// The offload rings hear of their consumed descriptors through the event queue, directly
// or wrapped in an FW4 message: the first RDMA, offload, control or forward ring whose id
// the update names (17 bits of its first word) takes it; an id of no such ring is ignored.
TEST_F(FwEventTest, AnEgressUpdateReachesTheFirstOffloadRingWithItsIdSearchedRdmaToeControlForward)
{
    constexpr ULONG kSlots = 16;
    NicCtx* n = nic();
    n->QueueCounts.TxRdma = 1;
    n->QueueCounts.TxToe = 2;
    n->QueueCounts.TxCtrl = 1;
    n->QueueCounts.TxFwd = 1;
    // The forward ring shares the RDMA ring's id: the RDMA ring is searched first.
    const struct {
        ULONG index;
        ULONG id;
    } rings[] = {{G7NIC_TX_RDMA, 40}, {G7NIC_TX_TOE_FIRST, 41}, {G7NIC_TX_TOE_FIRST + 1, 42}, {G7NIC_TX_CTRL, 43},
                 {G7NIC_TX_FWD, 40}};
    std::vector<NicOfldSwDesc*> software;
    for (const auto& r : rings) {
        NicTxQue* q = &n->TxQue[r.index];
        auto* sw = static_cast<NicOfldSwDesc*>(
            ExAllocatePoolWithTag(NonPagedPoolNx, kSlots * sizeof(NicOfldSwDesc), 'tsin'));
        RtlZeroMemory(sw, kSlots * sizeof(NicOfldSwDesc));
        // Kept in the order of rings, so the clean-up can free each block by the same index.
        software.push_back(sw);
        q->Header.Adapter = n;
        q->Header.Flags = G7NIC_QUE_ACTIVE;
        q->Header.RelQueueId = r.id;
        q->Header.ElementCount = kSlots;
        q->Header.SwRingBase = sw;
        KeInitializeSpinLock(&q->Lock);
        InitializeListHead(&q->PendingSends);
    }

    // The id is the low 17 bits of the word: 0xFFFE002B masked with 0x1FFFF is 0x2B, or 43, so the
    // bits above it must not matter.
    const struct {
        const char* what;
        ULONG word;  // the update's first word
        bool wrapped;
        ULONG cidx;
        LONG ring;  // index into rings, -1 for none
    } cases[] = {
        {"the RDMA ring before the forward ring", 40, false, 3, 0},
        {"the second offload ring, wrapped", 42, true, 5, 2},
        {"the control ring, bits above the id", 0xFFFE0000u | 43, false, 2, 3},
        {"the first offload ring, wrapped", 41, true, 7, 1},
        {"no ring has the id", 77, false, 4, -1},
    };
    ULONG slot = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each ring starts every case from the same state. One credit plus the descriptors the
        // update releases gives the expected total, so an update to index 5 leaves 6 credits.
        for (const auto& r : rings) {
            n->TxQue[r.index].Header.ConsumerIndex = 0;
            // Eight descriptors handed out: an update may name no more.
            n->TxQue[r.index].Header.ProducerIndex = 8;
            n->TxQue[r.index].CreditsAvail = 1;
        }
        std::vector<uint8_t> update(8, 0);
        G7PutBe32(update.data(), c.word);
        G7PutBe16(update.data() + 4, (USHORT)c.cidx);
        if (c.wrapped) {
            std::vector<uint8_t> fw4(G7NIC_FW4_INNER_CPL + update.size(), 0);
            fw4[0] = G7NIC_CPL_FW4_MSG;
            fw4[G7NIC_FW_MSG_TYPE] = G7NIC_FW4_TYPE_WRAPPED_CPL;
            fw4[G7NIC_FW4_INNER_OPCODE] = G7NIC_CPL_SGE_EGR_UPDATE;
            memcpy(fw4.data() + G7NIC_FW4_INNER_CPL, update.data(), update.size());
            Post(slot++, G7NIC_CPL_FW4_MSG, fw4, 1);
        } else {
            Post(slot++, G7NIC_CPL_SGE_EGR_UPDATE, update, 1);
        }
        RunDpc();
        EXPECT_EQ(queue()->Header.ConsumerIndex, slot);
        // All rings are checked, not just the named one, so an update that also reached the
        // forward ring with id 40 would show.
        for (size_t i = 0; i < RTL_NUMBER_OF(rings); i++) {
            const NicTxQue* q = &n->TxQue[rings[i].index];
            const bool named = (LONG)i == c.ring;
            EXPECT_EQ(q->Header.ConsumerIndex, named ? c.cidx : 0u) << i;
            EXPECT_EQ(q->CreditsAvail, named ? (LONG)(1 + c.cidx) : 1) << i;
        }
    }
    EXPECT_EQ(Traced("Invalid FW Event Opcode"), 0u);
    for (size_t i = 0; i < RTL_NUMBER_OF(rings); i++) {
        ExFreePoolWithTag(software[i], 'tsin');
        // The ring structures belong to the adapter. They are cleared, and the counts with them,
        // so that nothing later follows pointers to the freed descriptors.
        RtlZeroMemory(&n->TxQue[rings[i].index], sizeof(NicTxQue));
    }
    n->QueueCounts = {};
}

// A missing context is an error, but a reply to a different command is accepted with success and
// ignored. Neither may produce a link report.
TEST_F(FwEventTest, APortReplyWithoutContextOrOfAnotherCommandChangesNothing)
{
    UCHAR reply[16] = {0x1c};
    EXPECT_EQ(G7Nic_HandleFwPortMsg(NULL, reply, 0, "test"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_HandleFwPortMsg(&nic()->Common, reply, 0, "test"), STATUS_SUCCESS);
    EXPECT_TRUE(links_.empty());
}

}  // namespace
}  // namespace nictest
