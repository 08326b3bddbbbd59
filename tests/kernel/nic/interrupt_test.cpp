// Doorbell words, holdoff, doorbell flow control and interrupt delivery to queue DPCs.
#include "sim_adapter_fixture.h"

#include <set>

#include "iwarp/device.h"
#include "iwarp/qp.h"
#include "nic/doorbell.h"
#include "nic/fw_event.h"
#include "nic/interrupt.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"
#include "nic/receive.h"

namespace nictest {
namespace {

// Drives the doorbell code against recording windows instead of an adapter, so each test compares
// the exact offsets and words written.
class DoorbellTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        UseRecordingWindows();
        // Expected values below are indices into these tables: timer 50 is index 3 and count 8 is
        // index 2.
        SetHoldoffTables({5, 10, 20, 50, 100, 200}, {1, 4, 8, 16});
    }
};

TEST_F(DoorbellTest, TransmitDoorbellWritesTheCountAndRemembersTheProducerIndex)
{
    NicTxQue* q = &nic()->TxQue[0];
    q->Header.UserDoorbellOffset = 0x400;
    q->Header.ProducerIndex = 17;
    // The write lands 8 bytes past the queue's doorbell offset, 0x400 + 8 = 0x408, and carries
    // just the increment 3. The producer index 17 is not in the word; it is kept in
    // LastDoorbellPidx, which the resync test further down relies on.
    G7Nic_RingTxDoorbell(nic(), q, 3);
    EXPECT_EQ(doorbells_.WritesAt(0x408), std::vector<ULONG64>{3});
    EXPECT_EQ(q->LastDoorbellPidx, 17u);
}

TEST_F(DoorbellTest, IngressUpdatePutsHoldoffAboveTheConsumedCount)
{
    NicRespQue* q = &nic()->RespQue[0];
    q->Header.Adapter = nic();
    q->Header.UserDoorbellOffset = 0x800;
    // The holdoff parameters sit from bit 12 up and the consumed count below them. Timer index 3
    // with the count enabled is 3 << 1 | 1 = 7, so 37 entries give 37 | 0x7000. The second call
    // consumes nothing and still writes a word, 0xa000: timer index 5 with the count bit clear.
    G7Nic_RearmIngressQue(q, 37, G7Nic_HoldoffParams(3, TRUE));
    G7Nic_RearmIngressQue(q, 0, G7NIC_HOLDOFF_WATCHDOG_THROTTLE);
    EXPECT_EQ(doorbells_.WritesAt(0x814), (std::vector<ULONG64>{37 | 0x7000, 0xa000}));
}

TEST_F(DoorbellTest, HoldoffPicksTheNearestTableEntriesWithTiesToTheLower)
{
    struct Case {
        ULONG timer, count;
        // Params hold the timer index shifted left by one, with bit 0 set when a packet count is
        // in use. Index 6, one past the six-entry timer table, means no timer.
        ULONG params, countIndex;
    } cases[] = {
        {0, 0, 6 << 1 | 1, 0},   // nothing asked: count 1, no timer
        {0, 1, 6 << 1 | 1, 0},
        {15, 0, 1 << 1, 0},      // between 10 and 20: the lower
        {10, 8, 1 << 1 | 1, 2},  // count 8 exactly
        {1000, 6, 5 << 1 | 1, 1},  // 6 is nearer 4 than 8
        {7, 12, 0 << 1 | 1, 2},  // 12 between 8 and 16: the lower
    };
    NicRespQue* q = &nic()->RespQue[1];
    q->Header.Adapter = nic();  // no ring yet: the firmware is not told
    // Timer 7 is 2 away from 5 and 3 away from 10, so index 0 wins. Count 6 is 2 away from both 4
    // and 8, and the tie goes to the lower, index 1. Timer 1000 lies beyond the table and takes
    // its last entry, index 5.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timer " << c.timer << " count " << c.count);
        ASSERT_EQ(G7Nic_SetQueHoldoff(q, c.timer, c.count), STATUS_SUCCESS);
        EXPECT_EQ(q->HoldoffParams, c.params);
        // A request with only a timer leaves the count bit clear, so the index is not checked and
        // that row's countIndex means nothing. With both zero the code falls back to a count of 1,
        // so index 0 is checked.
        if (c.count != 0 || c.timer == 0) {
            EXPECT_EQ(q->PktCntIndex, c.countIndex);
        }
    }
}

TEST_F(DoorbellTest, FlowControlHoldsAndReleasesTheTransmitQueuesButNotNvgre)
{
    NicQueueCounts& counts = nic()->QueueCounts;
    counts.TxEth = 2;
    counts.TxToe = 1;
    counts.TxCtrl = counts.TxFwd = counts.TxRdma = counts.TxNvgre = 1;
    // These queues never went through G7Nic_NicSetupQues, so the test has to initialise their
    // locks itself.
    for (NicTxQue& q : nic()->TxQue) KeInitializeSpinLock(&q.Lock);
    // The NVGRE queue is counted as present above yet left out here, so its doorbell staying free
    // below is an exemption and not the result of a missing queue.
    const ULONG covered[] = {0, 1, G7NIC_TX_TOE_FIRST, G7NIC_TX_CTRL, G7NIC_TX_FWD, G7NIC_TX_RDMA};

    G7Nic_DisableTxDoorbells(nic());
    for (ULONG i : covered) EXPECT_TRUE(nic()->TxQue[i].DoorbellHeld) << i;
    EXPECT_FALSE(nic()->TxQue[G7NIC_TX_NVGRE].DoorbellHeld);

    // Only a queue with held doorbells is rung, through the kernel doorbell.
    nic()->TxQue[G7NIC_TX_CTRL].Header.RelQueueId = 9;
    nic()->TxQue[G7NIC_TX_CTRL].HeldDoorbellCount = 3;
    G7Nic_EnableTxDoorbells(nic());
    // The queue id goes in from bit 15 and the held count below it: 9 << 15 | 3 = 0x48003. The
    // other covered queues held nothing, so this is the single write expected.
    EXPECT_EQ(registers_.WritesAt(G7NIC_REG_KERNEL_DOORBELL), std::vector<ULONG64>{9u << 15 | 3});
    for (ULONG i : covered) {
        EXPECT_FALSE(nic()->TxQue[i].DoorbellHeld) << i;
        EXPECT_EQ(nic()->TxQue[i].HeldDoorbellCount, 0u) << i;
    }
    EXPECT_TRUE(doorbells_.writes.empty());
}

// A QP's work queues are rung through the kernel doorbell with their queue ids, or,
// with the user-doorbell flag, with the 16-bit increment alone (in a 32-bit word) at
// each queue's own user-doorbell register, reached through the device's mapping of the
// window (a user QP's recorded doorbell is the bus address its process maps). An empty
// increment writes nothing.
TEST_F(DoorbellTest, WorkQueueDoorbellsGoToTheKernelOrTheQueuesOwnUserRegister)
{
    auto dev = std::make_unique<xriw_dev>();
    dev->rdev.bar2 = nic()->Common.DoorbellWindow;
    dev->rdev.qpshift = 12 - 2;  // four queues to a page
    // The low two bits of a queue id pick a 128-byte segment and the rest pick the page. Queue 5
    // is page 1, segment 1, so its doorbell is at 0x1000 + 128 + 8 = 0x1088; queue 6 gives 0x1108.
    dev->rdev.qpmask = 3;
    auto qp = std::make_unique<xriw_qp>();
    qp->dev = dev.get();
    qp->wq.db = (volatile ULONG*)(nic()->Common.RegisterWindow + G7NIC_REG_KERNEL_DOORBELL);
    qp->wq.sq.qid = 5;
    qp->wq.rq.qid = 6;
    // As a user QP has them: bus addresses, which the kernel must not write through.
    qp->wq.sq.udb = 0xE0001000;
    // Both ids fall in page 1, so the two queues carry the same address and only the low bits of
    // the id tell their registers apart.
    qp->wq.rq.udb = 0xE0001000;
    struct Case {
        const char* name;
        // The arguments are the QP, the increment and then the user flag, while the fields below
        // list the flag first.
        void (*ring)(xriw_qp*, ULONG, ULONG);
        ULONG user;
        ULONG increment;
        ULONG64 kernelWord;  // 0: nothing at the kernel doorbell
        ULONG userOffset;    // 0: nothing at a user doorbell
    } cases[] = {
        {"send, kernel", pf_ring_sq_db, 0, 3, 5u << 15 | 3, 0},
        {"receive, kernel", pf_ring_rq_db, 0, 4, 6u << 15 | 4, 0},
        // Queue 5: page 1, segment 1; queue 6: page 1, segment 2.
        {"send, user", pf_ring_sq_db, 1, 7, 0, 0x1000 + 1 * 128 + 8},
        {"receive, user", pf_ring_rq_db, 1, 9, 0, 0x1000 + 2 * 128 + 8},
        {"nothing to ring", pf_ring_sq_db, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registers_.writes.clear();
        doorbells_.writes.clear();
        c.ring(qp.get(), c.increment, c.user);
        // Checked for the user rows too, where the kernel doorbell has to stay silent.
        EXPECT_EQ(registers_.WritesAt(G7NIC_REG_KERNEL_DOORBELL),
                  c.kernelWord != 0 ? std::vector<ULONG64>{c.kernelWord} : std::vector<ULONG64>{});
        if (c.userOffset == 0) {
            EXPECT_TRUE(doorbells_.writes.empty());
        } else {
            ASSERT_EQ(doorbells_.writes.size(), 1u);
            EXPECT_EQ(doorbells_.writes[0].offset, c.userOffset);
            EXPECT_EQ(doorbells_.writes[0].value, c.increment);
            EXPECT_EQ(doorbells_.writes[0].width, 4) << "the doorbell window takes whole words";
        }
    }
}

// --- Interrupts through the simulated adapter.

struct QueueLinkCall {
    ULONG port;
    UCHAR up;
    UCHAR pause;
};
// The link callback is a plain function with no pointer to the test, so it finds the running
// test's vector through this global. SetUp has to aim it before a link report can arrive.
std::vector<QueueLinkCall>* g_linkCalls;
void RecordQueueLinkChanged(CommonCtx*, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    g_linkCalls->push_back({PortIndex, LinkUp, PauseBits});
}

// The parameter chooses who connects the interrupt: false asks the bus driver by command, true has
// the driver connect it itself.
class QueueInterruptTest : public SimAdapterTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        SimAdapterTest::SetUp();
        g_linkCalls = &linkCalls_;
        // Works on a copy, so replacing LinkChanged does not alter the table other tests select.
        // The adapter points into the fixture from here on, so ops_ must outlive its use.
        ops_ = *SelectNicModeOps(0);
        ops_.LinkChanged = RecordQueueLinkChanged;
        nic()->NicModeOps = &ops_;
    }
    std::vector<QueueLinkCall> linkCalls_;
    NIC_MODE_OPS ops_{};  // the physical function's, with the link report recorded
};

TEST_P(QueueInterruptTest, APortReplyInterruptsAndTheEventDpcReportsTheLink)
{
    bool own = GetParam();
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.own_interrupts = own;
    Attach(config);
    PROCESSOR_NUMBER cpu = {0, 1, 0};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    NicRespQue* evt = &nic()->FwEventQue;
    ASSERT_EQ(G7Nic_RegisterWdmInterrupt(nic(), evt), STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_CONNECT_INTERRUPT), own ? 0u : 1u);
    if (own) {
        EXPECT_NE(evt->Interrupt.InterruptObject, nullptr);
    }
    // Hands back no entries and only arms the queue with its own holdoff setting, before the reply
    // is posted.
    nic()->NicModeOps->RearmIngressQueue(evt, 0, evt->HoldoffParams);

    // Taken before the reply, so finding the same number after the drain shows that the DPC
    // returned as many entries as it consumed.
    ULONG credits = sim().IngressCredits(evt->Header.RelQueueId);
    ASSERT_TRUE(sim().PostPortReply(0, true, 25000, 2, 2));
    machine().Drain();
    EXPECT_EQ(sim().IngressCredits(evt->Header.RelQueueId), credits) << "the consumed entry was handed back";
    ASSERT_EQ(linkCalls_.size(), 1u);
    EXPECT_EQ(linkCalls_[0].up, 1);
    EXPECT_EQ(linkCalls_[0].pause, 2);
    EXPECT_EQ(nic()->Common.LldPort.Link.SpeedMbps, 25000u);
    EXPECT_GE(sim().InterruptsRaised(evt->Header.RelQueueId), 1u);

    ASSERT_EQ(G7Nic_DeregisterWdmInterrupt(nic(), evt), STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_DISCONNECT_INTERRUPT), own ? 0u : 1u);
    G7Nic_NicFreeQues(nic());
}

INSTANTIATE_TEST_SUITE_P(Connection, QueueInterruptTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Own" : "BusOwned"; });


// Runs against the simulated adapter with real queue setup. Tests attach it themselves because
// some must change the configuration first.
class AdapterQueueTest : public SimAdapterTest {};

TEST_F(AdapterQueueTest, TheFirmwareLearnsANewPacketCountIndexOnlyWhenItChanges)
{
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    NicRespQue* q = &nic()->RespQue[0];
    // Drops the commands sent during setup, so the counts below cover only holdoff changes.
    bus().ClearCommands();

    ASSERT_EQ(G7Nic_SetQueHoldoff(q, 0, 8), STATUS_SUCCESS);
    ASSERT_EQ(bus().CommandCount(G7_SET_FW_PARAMS), 1u);
    EXPECT_EQ(bus().Commands().back().U32(0x08), 1u);
    EXPECT_EQ(q->PktCntIndex, (ULONG)G7Nic_ClosestPktCntIdx(&nic()->Common, 8));
    EXPECT_EQ(q->HoldoffParams, G7Nic_HoldoffParams(G7NIC_TIMER_INDEX_NONE, TRUE));

    // Only the timer changes here. It travels in the doorbell word, so the firmware needs no
    // command while the count index stays the same.
    ASSERT_EQ(G7Nic_SetQueHoldoff(q, 10, 8), STATUS_SUCCESS);
    EXPECT_EQ(bus().CommandCount(G7_SET_FW_PARAMS), 1u) << "same index: nothing sent";

    ULONG before = q->HoldoffParams;
    bus().InjectCommandFailure(G7_SET_FW_PARAMS, -5);
    // Going from count 8 to 1 needs a new index, so a command is sent; its failure code comes back
    // unchanged as the status.
    EXPECT_EQ(G7Nic_SetQueHoldoff(q, 0, 1), (NTSTATUS)-5);
    EXPECT_EQ(q->HoldoffParams, before) << "a refused change keeps the old settings";
    G7Nic_NicFreeQues(nic());
}

TEST_F(AdapterQueueTest, EachIngressQueueGetsItsDpcAndProcessor)
{
    nic()->Config.NumRssQueues = 4;
    nic()->Config.fEnableChimney = 1;
    nic()->Config.MaxRxToeQues = 1;
    nic()->Config.ChmFlEntries = 1024;
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    PROCESSOR_NUMBER rss[4] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 4, rss), STATUS_SUCCESS);
    for (ULONG i = 0; i < 4; i++) {
        NicRespQue* q = &nic()->RespQue[i];
        EXPECT_EQ(q->DpcRoutine, G7Nic_RxEthQueDpcHandler);
        EXPECT_EQ(q->TargetProcessor.Number, i);
        // The DPC receives its queue as context, so one handler can serve all four queues.
        EXPECT_EQ(q->Interrupt.Dpc.DeferredContext, q);
    }
    // Adapter 0 of 4 RSS processors: the event queue goes to the last one.
    EXPECT_EQ(nic()->FwEventQue.DpcRoutine, G7Nic_FwEventQueDpcHandler);
    EXPECT_EQ(nic()->FwEventQue.TargetProcessor.Number, 3);
    EXPECT_EQ(nic()->RespQue[G7NIC_RX_TOE_FIRST].DpcRoutine, G7Nic_RxToeQueDpcHandler);
    EXPECT_EQ(nic()->RespQue[G7NIC_RX_TOE_FIRST].HoldoffParams,
              G7Nic_HoldoffParams(G7Nic_ClosestTimerIdx(&nic()->Common, 10), TRUE));
    G7Nic_NicFreeQues(nic());
}

TEST_F(AdapterQueueTest, ARefusedInterruptConnectionIsReported)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // In this mode the connection goes through IoConnectInterruptEx, the call made to fail below,
    // and not through a bus command.
    config.own_interrupts = true;
    Attach(config);
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    g7::InjectFault(machine(), "IoConnectInterruptEx", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(G7Nic_RegisterWdmInterrupt(nic(), &nic()->FwEventQue), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(nic()->FwEventQue.Interrupt.InterruptObject, nullptr);
    EXPECT_EQ(Traced("interrupt registeration failed"), 1u);
    // The queues are freed here with no interrupt ever connected.
    G7Nic_NicFreeQues(nic());
}


TEST_F(AdapterQueueTest, ResyncBringsTheAdapterUpToTheLastDoorbell)
{
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    NicTxQue* tx = &nic()->TxQue[G7NIC_TX_CTRL];
    ULONG qid = tx->Header.RelQueueId;
    ULONG before = sim().EgressProducerIndex(qid);
    // Five one-descriptor work requests whose doorbell the adapter lost.
    PUCHAR ring = (PUCHAR)tx->Header.HwRingBase;
    // Descriptors are 64 bytes, and byte 7 of each request gets its length in 16-byte units, 64 /
    // 16 = 4. The index is not wrapped, so the five must fit before the end of the ring.
    for (ULONG i = 0; i < 5; i++) ring[(before + i) * 64 + 7] = 64 / 16;
    tx->LastDoorbellPidx = before + 5;
    tx->DoorbellHeld = TRUE;
    tx->HeldDoorbellCount = 2;
    G7Nic_RecoverTxDoorbells(nic());
    // The target is LastDoorbellPidx alone. The two held doorbells are cleared and not added on
    // top, which would have given before + 7.
    EXPECT_EQ(sim().EgressProducerIndex(qid), before + 5);
    EXPECT_FALSE(tx->DoorbellHeld);
    EXPECT_EQ(tx->HeldDoorbellCount, 0u);
    EXPECT_GE(bus().CommandCount(G7_READ_MEMORY), 1u);
    G7Nic_NicFreeQues(nic());
}


TEST_F(AdapterQueueTest, FreeingTheQueuesDisconnectsEveryInterrupt)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.own_interrupts = true;
    nic()->Config.NumRssQueues = 4;
    Attach(config);
    PROCESSOR_NUMBER rss[4] = {{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 4, rss), STATUS_SUCCESS);
    // Saved now because the connections are counted again after the queues are freed.
    PDEVICE_OBJECT device = nic()->ChildRecord.InterruptDevice;
    std::vector<NicRespQue*> ingress = {&nic()->FwEventQue};
    for (ULONG i = 0; i < nic()->QueueCounts.RxEth; i++) ingress.push_back(&nic()->RespQue[i]);
    for (NicRespQue* q : ingress) ASSERT_EQ(G7Nic_RegisterWdmInterrupt(nic(), q), STATUS_SUCCESS);
    // Counts the connected messages among the vectors granted, whichever queue uses them.
    auto connected = [&] {
        ULONG n = 0;
        for (ULONG m = 0; m < config.vectors_granted; m++) n += g7::InterruptConnected(device, m) ? 1 : 0;
        return n;
    };
    // Queues whose processors share a core share its vector.
    std::set<ULONG> vectors;
    for (NicRespQue* q : ingress) {
        EXPECT_NE(q->Interrupt.InterruptObject, nullptr);
        vectors.insert(q->InterruptDescription.InterruptIndex);
    }
    // Five queues may need fewer than five connections, so the count is compared with the distinct
    // vectors and not with the queues.
    EXPECT_EQ(connected(), vectors.size());
    // No queue is deregistered first; freeing alone has to disconnect the vectors and clear each
    // queue's interrupt object.
    G7Nic_NicFreeQues(nic());
    EXPECT_EQ(connected(), 0u);
    for (NicRespQue* q : ingress) EXPECT_EQ(q->Interrupt.InterruptObject, nullptr);
}

}  // namespace
}  // namespace nictest
