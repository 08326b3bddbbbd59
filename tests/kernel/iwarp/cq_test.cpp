// Completion queues and asynchronous events on a simulated adapter: the sizing table;
// a kernel CQ created and reset in the firmware with the RI_RES_WR bytes the adapter
// reads; notifications only while the CQ is armed, once per arm, solicited-only arms;
// the CQ doorbell words; moderation through the firmware parameter once per value; a
// destroyer that waits for the event handler's reference; error CQEs turned into the
// QP's events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <g7_rdma_formats.h>

#include "../../system_threads.h"
#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/hw.h"
#include "g7/process.h"
#include "g7/trace.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/events.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/lower_layer.h"
#include "iwarp/qp.h"
#include "nic/doorbell.h"
#include "nic/mode_ops.h"
#include "rdma/device.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/ndk_provider.h"

namespace {

using namespace iwarptest;

TEST(IwarpCqSizing, SlotsRingBytesAndReportedEntries)
{
    struct Row {
        ULONG entries;
        BOOLEAN user;
        ULONG slots;
        ULONG64 memsize;
        ULONG reported;
    };
    const Row rows[] = {
        {1, FALSE, 64, 4096, 14},
        {0, FALSE, 64, 4096, 14},
        {31, FALSE, 96, 6144, 46},
        {31, TRUE, 128, 8192, 46},  // whole pages for a user CQ
        {1000, FALSE, 2016, 129024, 1006},
        {40000, FALSE, 65519, 65519ull * 64, 40014},
        {40000, TRUE, 65472, 4190208, 40014},
    };
    for (const Row& r : rows) {
        const xriw_cq_sizing s = xriw_cq_size(r.entries, r.user);
        EXPECT_EQ(s.slots, r.slots) << r.entries << " user " << (int)r.user;
        EXPECT_EQ(s.memsize, r.memsize) << r.entries << " user " << (int)r.user;
        EXPECT_EQ(s.reported, r.reported) << r.entries;
    }
}

struct Waiter {
    std::atomic<int> calls{0};
    static void Handler(ib_cq*, PVOID context) { static_cast<Waiter*>(context)->calls.fetch_add(1); }
};

class IwarpCqTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        TraceFor(TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_CQ | TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
        a_ = AddBusAdapter(ChipConfig(4));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
    }

    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    xriw_rdev* rdev() { return &dev()->rdev; }
    g7::SimAdapter& adapter() { return sim(a_); }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    xriw_cq* Create(int entries, Waiter* waiter = nullptr)
    {
        // Through the device's slot, as the RDMA core calls it.
        ib_cq* cq = dev()->ibdev.create_cq(&dev()->ibdev, entries, 0, nullptr, nullptr);
        machine().Drain();
        EXPECT_FALSE(IS_ERR_OR_NULL(cq)) << PTR_ERR(cq);
        if (IS_ERR_OR_NULL(cq)) return nullptr;
        cq->device = &dev()->ibdev;
        if (waiter != nullptr) {
            cq->comp_handler = Waiter::Handler;
            cq->cq_context = waiter;
        }
        return to_xriw_cq(cq);
    }
    void Destroy(xriw_cq* cq)
    {
        EXPECT_EQ(dev()->ibdev.destroy_cq(&cq->ibcq), 0);
        machine().Drain();
    }
    std::vector<g7::SimOffloadRequest> CqRequests()
    {
        std::vector<g7::SimOffloadRequest> out;
        for (auto& r : adapter().OffloadRequests())
            if (!r.bytes.empty() && r.bytes[0] == G7NIC_WR_OP_RI_RES) out.push_back(r);
        return out;
    }
    static std::array<uint8_t, 64> Cqe(ULONG qpid, ULONG status, bool send, ULONG opcode)
    {
        std::array<uint8_t, 64> c{};
        G7PutBe32(c.data() + G7NIC_CQE_HEADER, G7CqeHeader(qpid, status, send, opcode));
        G7PutBe32(c.data() + G7NIC_CQE_LEN, 0x1000);  // a byte 14 that is not zero
        return c;
    }
    bool Inject(xriw_cq* cq, bool solicited, ULONG status = 0)
    {
        auto c = Cqe(0x40, status, false, solicited ? G7NIC_CQE_OP_SEND_SE : G7NIC_CQE_OP_SEND);
        uint8_t raw[64];
        std::memcpy(raw, c.data(), 64);
        const bool ok = adapter().InjectRdmaCqe(cq->cq.cqid, raw, solicited);
        machine().Drain();
        return ok;
    }
    // Takes every valid CQE the way the poller does, through the personality's consume.
    ULONG ConsumeAll(xriw_cq* cq)
    {
        ULONG n = 0;
        for (;;) {
            const UCHAR* cqe = cq->cq.queue + (ULONG)cq->cq.cidx * 64;
            if ((G7CqeGen(cqe) ? 1 : 0) != cq->cq.gen) return n;
            nic(a_)->IwarpModeOps->cq_consume(rdev(), cq);
            n++;
        }
    }
    UCHAR ArmedByte(xriw_cq* cq) { return cq->cq.queue[(ULONG)cq->cq.size * 64 + XRIW_CQ_STATUS_ARMED]; }

    size_t a_ = 0;
};

TEST_F(IwarpCqTest, CreateAndDestroySendTheFirmwareItsRequests)
{
    const size_t before = CqRequests().size();
    xriw_cq* cq = Create(1);
    ASSERT_NE(cq, nullptr);
    const ULONG cqid = cq->cq.cqid;
    EXPECT_EQ(cq->cq.size, 63);
    EXPECT_EQ(cq->ibcq.cqe, 14u);
    EXPECT_EQ(cq->cq.gen, 1);
    EXPECT_NE(cq->cq.sw_queue, nullptr);
    EXPECT_EQ(dev()->cqtab[cqid], cq);

    std::vector<g7::SimOffloadRequest> reqs = CqRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    const std::vector<uint8_t>& wr = reqs.back().bytes;
    ASSERT_EQ(wr.size(), 64u);
    const USHORT iq = nic(a_)->IwarpModeOps->get_cq_iq_id(rdev(), cq->cq.rxq_id);
    std::vector<uint8_t> golden(64, 0);
    G7PutBe32(&golden[0], 0x0C200001);
    G7PutBe32(&golden[4], 4);
    std::memcpy(&golden[8], &wr[8], 8);  // the cookie: the creator's wait record
    golden[16] = 2;
    golden[17] = 0;
    G7PutBe32(&golden[20], cqid);
    G7PutBe32(&golden[32], 0x9000 | (iq & 0x6FFF));
    G7PutBe16(&golden[36], (USHORT)(G7Nic_GetPortId(rdev()->lli.port) << 12 | 8 | 2));
    G7PutBe16(&golden[38], 64);
    G7PutBe64(&golden[40], cq->cq.dma_addr);
    EXPECT_EQ(wr, golden);
    EXPECT_NE(G7GetBe64(&wr[8]), 0u);

    auto info = adapter().RdmaCqInfo(cqid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->slots, 64u);
    EXPECT_EQ(info->ring, cq->cq.dma_addr);
    EXPECT_EQ(info->notify_iq, iq);

    Destroy(cq);
    EXPECT_EQ(dev()->cqtab[cqid], nullptr);
    EXPECT_FALSE(adapter().RdmaCqInfo(cqid).has_value());
    reqs = CqRequests();
    ASSERT_EQ(reqs.size(), before + 2);
    const std::vector<uint8_t>& reset = reqs.back().bytes;
    std::vector<uint8_t> golden_reset(64, 0);
    std::memcpy(golden_reset.data(), golden.data(), 24);
    golden_reset[17] = 1;
    std::memcpy(&golden_reset[8], &reset[8], 8);
    EXPECT_EQ(reset, golden_reset);
    EXPECT_TRUE(adapter().Faults().empty());
}

TEST_F(IwarpCqTest, NotificationQueuesGoRoundNeverIndexZero)
{
    const ULONG nrxq = rdev()->lli.nrxq;
    ASSERT_GE(nrxq, 2u);
    std::vector<xriw_cq*> cqs;
    for (ULONG i = 0; i < 2 * nrxq; i++) cqs.push_back(Create(8));
    for (size_t i = 0; i < cqs.size(); i++) {
        ASSERT_NE(cqs[i], nullptr);
        EXPECT_NE(cqs[i]->cq.rxq_id, 0) << i;
        if (i > 0) {
            const ULONG prev = cqs[i - 1]->cq.rxq_id;
            const ULONG expected = prev + 1 == nrxq ? 1 : prev + 1;
            EXPECT_EQ(cqs[i]->cq.rxq_id, expected) << i;
        }
    }
    for (xriw_cq* cq : cqs) Destroy(cq);
}

TEST_F(IwarpCqTest, AnAdapterWithFewerQueuesThanTheRoundHasReachedStartsAgainAtOne)
{
    const ULONG nrxq = rdev()->lli.nrxq;
    const size_t small = AddBusAdapter(ChipConfig(5));
    SetAdapterDword(small, "*NetworkDirect", 1);
    SetAdapterDword(small, "MaxRxRdmaQues", 3);
    ASSERT_EQ(InitializeAdapter(small), NDIS_STATUS_SUCCESS);
    xriw_dev* other = xriw_adapter_to_dev(nic(small));
    ASSERT_NE(other, nullptr);
    const ULONG small_nrxq = other->rdev.lli.nrxq;
    if (nrxq <= small_nrxq + 1) GTEST_SKIP() << "the adapters have " << nrxq << " and " << small_nrxq << " queues";
    // The round on the first adapter reaches its last queue.
    std::vector<xriw_cq*> cqs;
    do {
        cqs.push_back(Create(4));
        ASSERT_NE(cqs.back(), nullptr);
    } while (cqs.back()->cq.rxq_id != nrxq - 2);
    ib_cq* ibcq = other->ibdev.create_cq(&other->ibdev, 4, 0, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(ibcq));
    xriw_cq* cq = to_xriw_cq(ibcq);
    EXPECT_EQ(cq->cq.rxq_id, 1);
    EXPECT_EQ(adapter().Faults().size() + sim(small).Faults().size(), 0u);
    EXPECT_EQ(other->ibdev.destroy_cq(ibcq), 0);
    for (xriw_cq* c : cqs) Destroy(c);
}

TEST_F(IwarpCqTest, AStoppedDeviceOrANegativeCountCreatesNothing)
{
    InterlockedOr(&rdev()->flags, XRIW_RDEV_STOPPED);
    ib_cq* cq = xriw_create_cq(&dev()->ibdev, 16, 0, nullptr, nullptr);
    EXPECT_EQ(PTR_ERR(cq), -RDMA_EIO);
    EXPECT_EQ(Traced("device in error state - dropping"), 1u);
    InterlockedAnd(&rdev()->flags, ~(LONG)XRIW_RDEV_STOPPED);
    // The id went back to the cache: the next CQ gets it. Nothing else is left behind
    // (the machine's verifier checks the pool at the end).
    xriw_cq* again = Create(16);
    ASSERT_NE(again, nullptr);
    Destroy(again);
    ib_cq* negative = xriw_create_cq(&dev()->ibdev, -1, 0, nullptr, nullptr);
    EXPECT_EQ(PTR_ERR(negative), -RDMA_EINVAL);
}

TEST_F(IwarpCqTest, NotificationsComeOnlyWhileArmedOncePerArm)
{
    Waiter w;
    xriw_cq* cq = Create(1, &w);
    ASSERT_NE(cq, nullptr);
    const ULONG cqid = cq->cq.cqid;

    ASSERT_TRUE(Inject(cq, false));
    EXPECT_EQ(w.calls, 0);  // not armed
    EXPECT_EQ(ConsumeAll(cq), 1u);

    const size_t gts_before = adapter().GtsLog().size();
    EXPECT_EQ(xriw_arm_cq(&cq->ibcq, IB_CQ_NEXT_COMP), 0);
    machine().Drain();
    std::vector<ULONG> gts = adapter().GtsLog();
    ASSERT_EQ(gts.size(), gts_before + 1);
    // Armed with timer 6, the one consumed entry returned with it.
    EXPECT_EQ(gts.back(), cqid << 16 | 6 << 13 | 1);
    EXPECT_EQ(ArmedByte(cq), 1);

    ASSERT_TRUE(Inject(cq, false));
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(ArmedByte(cq), 0);  // the notification cleared it
    ASSERT_TRUE(Inject(cq, false));
    EXPECT_EQ(w.calls, 1);  // one-shot
    EXPECT_EQ(ConsumeAll(cq), 2u);

    // Solicited only: a plain completion passes, a solicited one wakes.
    EXPECT_EQ(xriw_arm_cq(&cq->ibcq, IB_CQ_SOLICITED), 0);
    machine().Drain();
    EXPECT_EQ(adapter().GtsLog().back(), cqid << 16 | 6 << 13 | 1 << 12 | 2);
    ASSERT_TRUE(Inject(cq, false));
    EXPECT_EQ(w.calls, 1);
    ASSERT_TRUE(Inject(cq, true));
    EXPECT_EQ(w.calls, 2);
    EXPECT_EQ(ConsumeAll(cq), 2u);

    // Arming with entries not yet taken brings the notification at once.
    ASSERT_TRUE(Inject(cq, false));
    EXPECT_EQ(xriw_arm_cq(&cq->ibcq, IB_CQ_NEXT_COMP), 0);
    machine().Drain();
    EXPECT_EQ(w.calls, 3);
    EXPECT_TRUE(adapter().Faults().empty());
    Destroy(cq);
}

TEST_F(IwarpCqTest, ConsumedEntriesReturnEverySixteenthOfTheRingAndTheGenerationFlips)
{
    Waiter w;
    xriw_cq* cq = Create(1, &w);
    ASSERT_NE(cq, nullptr);
    const ULONG cqid = cq->cq.cqid;
    const size_t gts_before = adapter().GtsLog().size();
    // 63 slots: every 3 consumed entries go back in a word that does not arm.
    for (int i = 0; i < 63; i++) {
        ASSERT_TRUE(Inject(cq, false));
        ASSERT_EQ(ConsumeAll(cq), 1u) << i;
    }
    std::vector<ULONG> gts = adapter().GtsLog();
    ASSERT_EQ(gts.size(), gts_before + 21);
    for (size_t i = gts_before; i < gts.size(); i++) EXPECT_EQ(gts[i], cqid << 16 | 0xE000 | 3);
    EXPECT_EQ(cq->cq.cidx, 0);
    EXPECT_EQ(cq->cq.gen, 0);
    EXPECT_EQ(cq->cq.cidx_inc, 0);
    // Nothing held, and the slot at the consumer index still holds the last lap's CQE
    // (its byte 14 not zero): the arm reaches the adapter all the same, and the next CQE
    // is notified.
    EXPECT_NE(cq->cq.queue[14], 0);
    EXPECT_EQ(xriw_arm_cq(&cq->ibcq, IB_CQ_NEXT_COMP), 0);
    machine().Drain();
    EXPECT_EQ(adapter().GtsLog().back(), cqid << 16 | 6 << 13);
    // The 64th CQE sits at index 0 with the generation bit flipped.
    ASSERT_TRUE(Inject(cq, false));
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(ConsumeAll(cq), 1u);
    EXPECT_EQ(cq->cq.bits_type_ts >> 63, 0u);
    EXPECT_TRUE(adapter().Faults().empty());
    Destroy(cq);
}

// A virtual function's CQ doorbells: through the CQ's mapped page (+0x14, the CQ's index
// within the page in the word) when it has one, else through the GTS register.
class WordLog : public g7::RegisterWindowHandler {
public:
    ULONG64 ReadRegister(ULONG, int) override { return 0; }
    void WriteRegister(ULONG offset, ULONG64 value, int) override { writes.push_back({offset, (ULONG)value}); }
    std::vector<std::pair<ULONG, ULONG>> writes;
};

TEST_F(IwarpCqTest, VirtualFunctionCqDoorbellsUseTheMappedPage)
{
    WordLog log;
    PUCHAR window = g7::MapRegisterWindow(machine(), 0x2000, &log);
    UCHAR ring[64 * 64] = {};
    xriw_cq cq = {};
    cq.cq.queue = ring;
    cq.cq.size = 63;
    cq.cq.gen = 1;
    cq.cq.cqid = 1029;
    cq.cq.gts = (volatile ULONG*)(window + 4);
    cq.cq.bar2_va = window + 0x1000;
    cq.cq.bar2_qid = 5;
    const IWARP_MODE_OPS* vf = SelectIwarpModeOps(1);
    for (int i = 0; i < 4; i++) vf->cq_consume(nullptr, &cq);
    vf->cq_arm(&cq, nullptr, 1);
    cq.cq.bar2_va = nullptr;
    vf->cq_arm(&cq, nullptr, 0);
    const std::vector<std::pair<ULONG, ULONG>> expected = {
        {0x1014, 5u << 16 | 0xE000 | 3},         // every size/16 entries, not armed
        {0x1014, 5u << 16 | 6 << 13 | 1 << 12 | 1},  // solicited arm with the one held
        {0x4, 1029u << 16 | 6 << 13},           // no page: the GTS register and the CQ id
    };
    EXPECT_EQ(log.writes, expected);
    EXPECT_EQ(cq.cq.cidx, 4);
    g7::UnmapRegisterWindow(window);
}

// An arm asks the lower layer for solicited events only when the flags' low two bits
// say so, and hands back the lower layer's answer only to a caller that asked for missed
// events.
TEST_F(IwarpCqTest, AnArmAsksForWhatTheFlagsSayAndAnswersOnlyWhenMissedEventsAreAsked)
{
    xriw_cq* cq = Create(8);
    ASSERT_NE(cq, nullptr);
    static std::vector<ULONG> solicited;
    solicited.clear();
    IWARP_MODE_OPS ops = *nic(a_)->IwarpModeOps;
    ops.cq_arm = [](xriw_cq*, xriw_rdev*, ULONG s) -> int {
        solicited.push_back(s);
        return 3;
    };
    const IWARP_MODE_OPS* saved = nic(a_)->IwarpModeOps;
    nic(a_)->IwarpModeOps = &ops;
    const struct Row {
        int flags;
        ULONG solicited;
        int result;
    } rows[] = {
        {IB_CQ_SOLICITED, 1, 0},
        {IB_CQ_NEXT_COMP, 0, 0},
        {IB_CQ_NEXT_COMP | IB_CQ_REPORT_MISSED_EVENTS, 0, 3},
        {IB_CQ_SOLICITED | IB_CQ_REPORT_MISSED_EVENTS, 1, 3},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(dev()->ibdev.req_notify_cq(&cq->ibcq, r.flags), r.result) << r.flags;
        ASSERT_FALSE(solicited.empty());
        EXPECT_EQ(solicited.back(), r.solicited) << r.flags;
    }
    EXPECT_EQ(solicited.size(), 4u);
    nic(a_)->IwarpModeOps = saved;
    Destroy(cq);
}

TEST_F(IwarpCqTest, ModerationReachesTheFirmwareOncePerValue)
{
    std::vector<xriw_cq*> cqs;
    xriw_cq* cq = nullptr;
    const ULONG last = rdev()->lli.nrxq - 1;
    // Queue 1 (and the last, for small values) keeps its own moderation.
    while (cq == nullptr) {
        xriw_cq* c = Create(4);
        ASSERT_NE(c, nullptr);
        cqs.push_back(c);
        if (c->cq.rxq_id != 1 && c->cq.rxq_id != last) cq = c;
        ASSERT_LT(cqs.size(), 16u);
    }
    EXPECT_EQ(xriw_modify_cq(&cq->ibcq, 0, 30, nullptr), 0);
    EXPECT_EQ(cq->intr_time, 30u);
    // The second call with the same value sends nothing: the injected failure waits for
    // the next command.
    adapter().InjectParamsFailure(-5);
    EXPECT_EQ(xriw_modify_cq(&cq->ibcq, 0, 30, nullptr), 0);
    EXPECT_EQ(xriw_modify_cq(&cq->ibcq, 0, 8, nullptr), -5);

    for (xriw_cq* c : cqs) {
        if (c->cq.rxq_id == 1) {
            const int before = (int)c->intr_time;
            EXPECT_EQ(xriw_modify_cq(&c->ibcq, 0, 30, nullptr), 0);
            EXPECT_EQ((int)c->intr_time, before);  // refused: nothing recorded
        }
    }
    for (xriw_cq* c : cqs) Destroy(c);
}

// --- A destroyer and an event that holds the CQ.

struct HeldEvent {
    xriw_dev* dev = nullptr;
    xriw_cq* cq = nullptr;
    ULONG cqid = 0;
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> handler_done{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_before_handler_done{false};
    int handler_calls = 0;  // written by the handler, read after both threads joined
};

void HoldingHandler(ib_cq* cq, PVOID context)
{
    auto* h = static_cast<HeldEvent*>(context);
    h->entered = true;
    while (!h->release) std::this_thread::yield();
    // The CQ is still whole: its record is read while the destroyer waits.
    h->handler_calls += cq->cqe != 0 ? 1 : 0;
    h->handler_done = true;
}

void DeliverEvent(PVOID context)
{
    auto* h = static_cast<HeldEvent*>(context);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    xriw_ev_handler(h->dev, h->cqid, 0);
    KeLowerIrql(old);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void DestroyCq(PVOID context)
{
    auto* h = static_cast<HeldEvent*>(context);
    xriw_destroy_cq(&h->cq->ibcq);
    if (!h->handler_done) h->destroyed_before_handler_done = true;
    h->destroyed = true;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(IwarpCqTest, DestroyWaitsForAnEventThatHoldsAReference)
{
    HeldEvent h;
    h.dev = dev();
    h.cq = Create(8);
    ASSERT_NE(h.cq, nullptr);
    h.cqid = h.cq->cq.cqid;
    h.cq->ibcq.comp_handler = HoldingHandler;
    h.cq->ibcq.cq_context = &h;

    PKTHREAD event = g7_test::StartSystemThread(DeliverEvent, &h);
    while (!h.entered) std::this_thread::yield();
    PKTHREAD destroyer = g7_test::StartSystemThread(DestroyCq, &h);
    // The CQ leaves the table at once; the rest waits for the handler.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&dev()->lock, &irql);
        const bool gone = dev()->cqtab[h.cqid] == nullptr;
        KeReleaseSpinLock(&dev()->lock, irql);
        if (gone) break;
        std::this_thread::yield();
    }
    for (int i = 0; i < 1000; i++) std::this_thread::yield();
    EXPECT_FALSE(h.destroyed);
    // A notification now finds no CQ.
    xriw_ev_handler(dev(), h.cqid, 0);
    h.release = true;
    g7_test::JoinSystemThread(event);
    g7_test::JoinSystemThread(destroyer);
    machine().Drain();
    EXPECT_TRUE(h.destroyed);
    EXPECT_FALSE(h.destroyed_before_handler_done);
    EXPECT_EQ(h.handler_calls, 1);
    EXPECT_EQ(Traced("unknown iqid"), 1u);
    EXPECT_FALSE(adapter().RdmaCqInfo(h.cqid).has_value());
}

// A destroy that finds every firmware reply record taken waits for one rather than
// free a ring and an id the adapter still holds; only a stopped device (which uses
// nothing any more) lets it go without the reset.
TEST_F(IwarpCqTest, ADestroyWithEveryReplyRecordTakenWaitsUntilTheAdapterLetsTheCqGo)
{
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the device stops" : "a record comes free");
        HeldEvent h;
        h.dev = dev();
        h.cq = Create(8);
        ASSERT_NE(h.cq, nullptr);
        h.cqid = h.cq->cq.cqid;
        h.handler_done = true;
        const size_t resets = CqRequests().size();
        std::vector<xriw_wait_record> taken(4096);
        size_t held = 0;
        while (held < taken.size() && xriw_wait_record_expect(&taken[held])) held++;
        ASSERT_LT(held, taken.size());

        PKTHREAD destroyer = g7_test::StartSystemThread(DestroyCq, &h);
        for (int i = 0; i < 50; i++) machine().Advance(g7::Milliseconds(1));
        EXPECT_FALSE(h.destroyed);
        EXPECT_TRUE(adapter().RdmaCqInfo(h.cqid).has_value()) << "the adapter still holds the CQ";
        if (stop)
            InterlockedOr(&rdev()->flags, XRIW_RDEV_STOPPED);
        else
            xriw_wait_record_forget(&taken[0]);
        for (int i = 0; i < 1000 && !h.destroyed; i++) machine().Advance(g7::Milliseconds(1));
        g7_test::JoinSystemThread(destroyer);
        EXPECT_TRUE(h.destroyed);
        for (size_t i = 0; i < held; i++) xriw_wait_record_forget(&taken[i]);
        machine().Drain();
        // The reset went out and the adapter let the CQ go, or nothing was sent at all.
        EXPECT_EQ(CqRequests().size(), resets + (stop ? 0 : 1));
        EXPECT_EQ(adapter().RdmaCqInfo(h.cqid).has_value(), stop);
        if (stop) InterlockedAnd(&rdev()->flags, ~(LONG)XRIW_RDEV_STOPPED);
    }
}

// The bus's fatal error says the firmware is dead: no answer will come to a request
// still out. A CQ's destroy waiting for the firmware's answer to its reset gives up
// then (as it does when the device is stopped), instead of waiting round after round
// for good, and with it every consumer's close and the adapter's halt.
TEST_F(IwarpCqTest, AFatalErrorEndsADestroyWaitingForTheFirmwaresAnswer)
{
    HeldEvent h;
    h.dev = dev();
    h.cq = Create(8);
    ASSERT_NE(h.cq, nullptr);
    h.cqid = h.cq->cq.cqid;
    h.handler_done = true;
    adapter().SetFirmwareSilent(true);
    PKTHREAD destroyer = g7_test::StartSystemThread(DestroyCq, &h);
    for (int i = 0; i < 5; i++) machine().Advance(g7::Seconds(1));
    ASSERT_FALSE(h.destroyed) << "the reset is out, unanswered";
    ASSERT_EQ(bus(a_).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    for (int i = 0; i < 120 && !h.destroyed; i++) machine().Advance(g7::Seconds(1));
    EXPECT_TRUE(h.destroyed) << "still waiting two minutes after the fatal error";
    // Let the case end either way.
    if (!h.destroyed) InterlockedOr(&rdev()->flags, XRIW_RDEV_STOPPED);
    for (int i = 0; i < 120 && !h.destroyed; i++) machine().Advance(g7::Seconds(1));
    g7_test::JoinSystemThread(destroyer);
    adapter().SetFirmwareSilent(false);
}

// A firmware that never answers a CQ's creation is given up on after three 30-second
// rounds: the create fails, and the ring the adapter may have been given stays with the
// device until it ends (the verifier's pool check at the end). On a device marked failed
// the next request is refused at once.
struct CreateCall {
    xriw_dev* dev = nullptr;
    ib_cq* cq = nullptr;
    std::atomic<bool> done{false};
};

void CreateCqOn(PVOID context)
{
    auto* c = static_cast<CreateCall*>(context);
    c->cq = c->dev->ibdev.create_cq(&c->dev->ibdev, 8, 0, nullptr, nullptr);
    c->done = true;
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(IwarpCqTest, ACreateTheFirmwareNeverAnswersIsGivenUpOnAndItsRingKept)
{
    auto kept = [&] {
        size_t n = 0;
        for (LIST_ENTRY* e = dev()->raw_kept.Flink; e != &dev()->raw_kept; e = e->Flink) n++;
        return n;
    };
    adapter().SetFirmwareSilent(true);
    CreateCall call;
    call.dev = dev();
    const g7::Ticks start = machine().Now();
    PKTHREAD creator = g7_test::StartSystemThread(CreateCqOn, &call);
    for (int i = 0; i < 4 * 30 + 5 && !call.done; i++) machine().Advance(g7::Seconds(1));
    g7_test::JoinSystemThread(creator);
    ASSERT_TRUE(call.done);
    EXPECT_EQ(PTR_ERR(call.cq), -RDMA_ETIMEDOUT);
    EXPECT_LE(machine().Now() - start, g7::Seconds(3 * 30 + 1));
    EXPECT_EQ(kept(), 1u) << "the ring the adapter may write went back";

    // The next request is refused without a wait, and keeps nothing: it never left.
    InterlockedOr(&rdev()->flags, XRIW_RDEV_FAILED);
    const g7::Ticks before = machine().Now();
    ib_cq* next = dev()->ibdev.create_cq(&dev()->ibdev, 8, 0, nullptr, nullptr);
    EXPECT_EQ(PTR_ERR(next), -RDMA_EIO);
    EXPECT_EQ(machine().Now(), before);
    EXPECT_EQ(kept(), 1u);
    InterlockedAnd(&rdev()->flags, ~(LONG)XRIW_RDEV_FAILED);
    adapter().SetFirmwareSilent(false);
}

// A CQ's reset that never reached the adapter leaves the CQ the adapter's: it still
// writes completions into the ring it was given. The ring must not go back while the
// adapter can write it (a kept ring goes when the device ends).
int RefuseCqReset(lld_port* Port, pkt_ctx* Packet)
{
    const UCHAR* w = (const UCHAR*)Packet->Data;
    if (Packet->DataLength == G7NIC_RI_RES_WR_CQ_SIZE && w[0] == G7NIC_WR_OP_RI_RES &&
        w[G7NIC_RI_RES_TYPE] == G7NIC_RI_RES_TYPE_CQ && w[G7NIC_RI_RES_OP] == G7NIC_RI_RES_OP_RESET)
        return -RDMA_EIO;
    return G7Iwarp_OfldSend(Port, Packet);
}

TEST_F(IwarpCqTest, ARingStaysWhileTheAdapterStillHoldsTheCqItsResetNeverReached)
{
    xriw_cq* cq = Create(8);
    ASSERT_NE(cq, nullptr);
    const ULONG cqid = cq->cq.cqid;
    IWARP_MODE_OPS ops = *nic(a_)->IwarpModeOps;
    const IWARP_MODE_OPS* saved = nic(a_)->IwarpModeOps;
    ops.ofld_send = RefuseCqReset;
    nic(a_)->IwarpModeOps = &ops;
    EXPECT_EQ(dev()->ibdev.destroy_cq(&cq->ibcq), 0);
    machine().Drain();
    nic(a_)->IwarpModeOps = saved;
    ASSERT_TRUE(adapter().RdmaCqInfo(cqid).has_value()) << "the adapter still holds the CQ";
    uint8_t c[64] = {};
    G7PutBe32(c + G7NIC_CQE_HEADER, G7CqeHeader(0x40, 0, false, G7NIC_CQE_OP_SEND));
    ASSERT_TRUE(adapter().InjectRdmaCqe(cqid, c, false));
    machine().Drain();
    EXPECT_TRUE(adapter().Faults().empty()) << "the adapter wrote into a ring given back: "
                                            << (adapter().Faults().empty() ? "" : adapter().Faults()[0]);
    g7::ClearFaults(machine());
}

// CQ creates the adapter takes but does not answer: held here, to be handed on late.
pkt_ctx* g_heldCreates[8];
std::atomic<int> g_createsHeld{0};
int g_createsToHold = 0;
lld_port* g_heldPort;

int HoldCqCreates(lld_port* Port, pkt_ctx* Packet)
{
    const UCHAR* w = (const UCHAR*)Packet->Data;
    if (Packet->DataLength == G7NIC_RI_RES_WR_CQ_SIZE && w[0] == G7NIC_WR_OP_RI_RES &&
        w[G7NIC_RI_RES_TYPE] == G7NIC_RI_RES_TYPE_CQ && w[G7NIC_RI_RES_OP] == G7NIC_RI_RES_OP_CREATE &&
        g_createsHeld.load() < g_createsToHold) {
        g_heldPort = Port;
        g_heldCreates[g_createsHeld.load()] = Packet;
        g_createsHeld++;
        return 0;
    }
    return G7Iwarp_OfldSend(Port, Packet);
}

// While it lives, the adapter's next `n` CQ creates are held (HoldCqCreates).
class HeldCqCreates {
public:
    HeldCqCreates(NicCtx* nic, int n) : nic_(nic), saved_(nic->IwarpModeOps), ops_(*nic->IwarpModeOps)
    {
        ops_.ofld_send = HoldCqCreates;
        g_createsHeld = 0;
        g_createsToHold = n;
        nic_->IwarpModeOps = &ops_;
    }
    ~HeldCqCreates() { Stop(); }
    void Stop() { nic_->IwarpModeOps = saved_; }

private:
    NicCtx* nic_;
    const IWARP_MODE_OPS* saved_;
    IWARP_MODE_OPS ops_;
};

// Creates `count` CQs one after the other on a thread of its own; `stage` counts those
// returned.
struct CqCreatesInTurn {
    xriw_dev* dev = nullptr;
    int count = 0;
    ib_cq* made[8] = {};
    std::atomic<int> stage{0};
};

void CreateCqsInTurn(PVOID context)
{
    auto* c = static_cast<CqCreatesInTurn*>(context);
    for (int i = 0; i < c->count; i++) {
        c->made[i] = c->dev->ibdev.create_cq(&c->dev->ibdev, 8, 0, nullptr, nullptr);
        c->stage = i + 1;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// A create given up on leaves its request with the adapter; the reply record it named
// was on the creator's stack, and the next request from the same place uses the same
// record. The late answer to the first must not be taken for the answer to the second.
TEST_F(IwarpCqTest, ALateAnswerToACreateGivenUpOnIsNotTakenForTheNextCreates)
{
    HeldCqCreates hold(nic(a_), 2);
    CqCreatesInTurn call;
    call.dev = dev();
    call.count = 2;
    PKTHREAD creator = g7_test::StartSystemThread(CreateCqsInTurn, &call);
    // Small steps: the second create's one-second wait must not pass inside the step
    // that ends the first.
    for (int i = 0; i < (4 * 30 + 5) * 100 && call.stage.load() < 1; i++) machine().Advance(g7::Milliseconds(10));
    ASSERT_EQ(call.stage.load(), 1);
    EXPECT_EQ(PTR_ERR(call.made[0]), -RDMA_ETIMEDOUT);
    // The second create is out, waiting (a second at most, the firmware marked silent).
    // A guard on the other thread being scheduled, not a wait for time to pass.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_createsHeld.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(g_createsHeld.load(), 2);
    const ULONG64 cookie1 = G7GetBe64((const UCHAR*)g_heldCreates[0]->Data + G7NIC_RI_WR_COOKIE);
    const ULONG64 cookie2 = G7GetBe64((const UCHAR*)g_heldCreates[1]->Data + G7NIC_RI_WR_COOKIE);
    EXPECT_NE(cookie1, cookie2) << "each request is known by a cookie of its own";
    // The adapter answers the first, late.
    ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_heldCreates[0]), 0);
    for (int i = 0; i < 3000 && call.stage.load() < 2; i++) machine().Advance(g7::Milliseconds(1));
    g7_test::JoinSystemThread(creator);
    hold.Stop();
    ASSERT_EQ(call.stage.load(), 2);
    bool second_made_by_adapter = false;
    if (!IS_ERR(call.made[1])) {
        const ULONG cqid2 = ((xriw_cq*)call.made[1])->cq.cqid;
        second_made_by_adapter = adapter().RdmaCqInfo(cqid2).has_value();
    }
    EXPECT_TRUE(IS_ERR(call.made[1]) || second_made_by_adapter)
        << "the second create reported success on the first's answer; the adapter never made its CQ";
    // The second request reaches the adapter now; what it made goes with the device.
    ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_heldCreates[1]), 0);
    machine().Drain();
    if (!IS_ERR(call.made[1])) (void)dev()->ibdev.destroy_cq(call.made[1]);
    machine().Drain();
}

// Each create given up on keeps its ring and id: once a few have been given up on with
// the firmware silent, creates are refused at once instead of sent and kept, until the
// firmware answers again (here a late answer to the first).
TEST_F(IwarpCqTest, CreatesOnASilentFirmwareAreRefusedAtOnceOnceAFewWereGivenUp)
{
    HeldCqCreates hold(nic(a_), 8);
    CqCreatesInTurn call;
    call.dev = dev();
    call.count = XRIW_SILENT_GIVE_UPS + 2;
    PKTHREAD creator = g7_test::StartSystemThread(CreateCqsInTurn, &call);
    for (int i = 0; i < (4 * 30 + 10) * 100 && call.stage.load() < call.count; i++)
        machine().Advance(g7::Milliseconds(10));
    g7_test::JoinSystemThread(creator);
    ASSERT_EQ(call.stage.load(), call.count);
    for (int i = 0; i < call.count; i++) EXPECT_EQ(PTR_ERR(call.made[i]), -RDMA_ETIMEDOUT) << "create " << i;
    EXPECT_EQ(g_createsHeld.load(), XRIW_SILENT_GIVE_UPS) << "creates past the bound reached the adapter";
    EXPECT_EQ(Traced("firmware silent, CQ not created"), 2u);

    // The firmware answers the first create, late: creates go out again and are answered.
    hold.Stop();
    ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_heldCreates[0]), 0);
    machine().Drain();
    ib_cq* cq = dev()->ibdev.create_cq(&dev()->ibdev, 8, 0, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(cq)) << PTR_ERR(cq);
    EXPECT_EQ(dev()->ibdev.destroy_cq(cq), 0);
    // The other requests given up on reach the adapter; what they made goes with the device.
    for (int i = 1; i < g_createsHeld.load(); i++) ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_heldCreates[i]), 0);
    machine().Drain();
}

// Answers the firmware lost for good (withheld, never late) mark it silent and, after a
// few, creates are refused. Once it answers again, creates work again: a create let
// through now and then draws the answer that clears the mark, on a device where only
// creates follow.
TEST_F(IwarpCqTest, CreatesWorkAgainOnceTheFirmwareAnswersAfterLosingAFewAnswers)
{
    adapter().SetFirmwareSilent(true);
    CqCreatesInTurn call;
    call.dev = dev();
    call.count = XRIW_SILENT_GIVE_UPS;
    PKTHREAD creator = g7_test::StartSystemThread(CreateCqsInTurn, &call);
    for (int i = 0; i < (4 * 30 + 10) * 10 && call.stage.load() < call.count; i++)
        machine().Advance(g7::Milliseconds(100));
    g7_test::JoinSystemThread(creator);
    ASSERT_EQ(call.stage.load(), call.count);
    for (int i = 0; i < call.count; i++) EXPECT_EQ(PTR_ERR(call.made[i]), -RDMA_ETIMEDOUT) << "create " << i;
    // The firmware answers again (the answers it withheld are lost).
    adapter().SetFirmwareSilent(false);
    machine().Advance(g7::Seconds(60));
    for (int attempt = 0; attempt < 3; attempt++) {
        ib_cq* cq = dev()->ibdev.create_cq(&dev()->ibdev, 8, 0, nullptr, nullptr);
        EXPECT_FALSE(IS_ERR(cq)) << "attempt " << attempt << ": " << PTR_ERR(cq);
        if (!IS_ERR(cq)) {
            EXPECT_EQ(dev()->ibdev.destroy_cq(cq), 0);
        }
        machine().Advance(g7::Seconds(60));
    }
}

// --- Error CQEs.

struct QpEvents {
    std::vector<ULONG> events;
    static void Handler(ib_event* ev, PVOID context) { static_cast<QpEvents*>(context)->events.push_back(ev->event); }
};

class IwarpAsyncEventTest : public IwarpCqTest {
protected:
    void SetUp() override
    {
        IwarpCqTest::SetUp();
        scq_ = Create(8, &scqWaiter_);
        rcq_ = Create(8, &rcqWaiter_);
        ASSERT_TRUE(scq_ != nullptr && rcq_ != nullptr);
        qp_ = static_cast<xriw_qp*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(xriw_qp), 'tsqp'));
        ASSERT_NE(qp_, nullptr);
        qp_->ibqp.qp_type = IB_QPT_RC;
        qp_->ibqp.device = &dev()->ibdev;
        qp_->ibqp.event_handler = QpEvents::Handler;
        qp_->ibqp.qp_context = &events_;
        qp_->dev = dev();
        qp_->refcnt = 1;
        xriw_init_counted_event(&qp_->wait);
        KeInitializeSpinLock(&qp_->lock);
        KeInitializeMutex(&qp_->mutex, 0);
        qp_->attr.scq = scq_->cq.cqid;
        qp_->attr.rcq = rcq_->cq.cqid;
        qp_->attr.state = XRIW_QP_STATE_IDLE;
        qp_->wq.sq.qid = kQpid;
        qp_->wq.rq.size = 3;
        qp_->wq.rq.queue = rqRing_;
        KIRQL irql;
        KeAcquireSpinLock(&dev()->lock, &irql);
        dev()->qptab[kQpid] = qp_;
        KeReleaseSpinLock(&dev()->lock, irql);
        iq_ = nic(a_)->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId;
    }
    void TearDown() override
    {
        if (qp_ != nullptr) {
            KIRQL irql;
            KeAcquireSpinLock(&dev()->lock, &irql);
            dev()->qptab[kQpid] = nullptr;
            KeReleaseSpinLock(&dev()->lock, irql);
            EXPECT_EQ(qp_->refcnt, 1);  // every reference the events took went back
            ExFreePoolWithTag(qp_, 'tsqp');
        }
        if (scq_ != nullptr) Destroy(scq_);
        if (rcq_ != nullptr) Destroy(rcq_);
        IwarpCqTest::TearDown();
    }
    // The error CQE as the adapter reports it, through the RDMA queue and the work list.
    void Report(ULONG qpid, ULONG status, bool send, ULONG opcode)
    {
        auto c = Cqe(qpid, status, send, opcode);
        uint8_t raw[64];
        std::memcpy(raw, c.data(), 64);
        G7PutBe32(raw + G7NIC_CQE_STAG, 0x1234);
        ASSERT_TRUE(adapter().InjectRdmaAsyncError(iq_, raw));
        machine().Drain();
        Flush();
    }
    void Flush()
    {
        struct Marker {
            work_struct work;
            KEVENT done;
        } m;
        INIT_WORK(&m.work, [](work_struct* w) {
            KeSetEvent(&CONTAINING_RECORD(w, Marker, work)->done, 0, FALSE);
        });
        KeInitializeEvent(&m.done, NotificationEvent, FALSE);
        _enqueue_and_signal(dev()->workq, &m.work);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    }
    PUCHAR QpStatus() { return rqRing_ + 3 * XRIW_RQ_SLOT_SIZE; }
    UCHAR CqError(xriw_cq* cq) { return cq->cq.queue[(ULONG)cq->cq.size * 64 + XRIW_CQ_STATUS_ERROR]; }

    static constexpr ULONG kQpid = 70;
    xriw_cq* scq_ = nullptr;
    xriw_cq* rcq_ = nullptr;
    Waiter scqWaiter_, rcqWaiter_;
    xriw_qp* qp_ = nullptr;
    QpEvents events_;
    UCHAR rqRing_[4 * XRIW_RQ_SLOT_SIZE] = {};
    ULONG iq_ = 0;
};

TEST_F(IwarpAsyncEventTest, StatusTableChoosesTheEvent)
{
    struct Row {
        bool send;
        ULONG opcode;
        ULONG status;
        ULONG event;  // 0: logged only
    };
    const Row rows[] = {
        {false, 0, 3, 2},  {false, 0, 0, 2},  {true, 0, 0, 0},   {false, 3, 0, 0},  {true, 3, 1, 3},
        {false, 3, 8, 3},  {true, 1, 9, 8},   {true, 1, 10, 8},  {false, 3, 31, 8}, {true, 3, 11, 1},
        {false, 3, 16, 1}, {false, 3, 30, 1}, {true, 3, 12, 1},  {false, 4, 15, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "send " << r.send << " opcode " << r.opcode << " status " << r.status);
        events_.events.clear();
        std::memset(QpStatus(), 0, XRIW_RQ_SLOT_SIZE);
        const int scq_calls = scqWaiter_.calls, rcq_calls = rcqWaiter_.calls;
        const size_t unknown = Traced("Unknown G7 status");
        Report(kQpid, r.status, r.send, r.opcode);
        if (r.event == 0) {
            EXPECT_TRUE(events_.events.empty());
            EXPECT_EQ(QpStatus()[XRIW_QP_STATUS_AE_VALID], 0);
            EXPECT_EQ(scqWaiter_.calls + rcqWaiter_.calls, scq_calls + rcq_calls);
            continue;
        }
        ASSERT_EQ(events_.events.size(), 1u);
        EXPECT_EQ(events_.events[0], r.event);
        EXPECT_EQ(QpStatus()[XRIW_QP_STATUS_AE_OPCODE], r.opcode);
        EXPECT_EQ(QpStatus()[XRIW_QP_STATUS_AE_STATUS], r.status);
        EXPECT_EQ(QpStatus()[XRIW_QP_STATUS_AE_TYPE], r.send ? 1 : 0);
        EXPECT_EQ(QpStatus()[XRIW_QP_STATUS_AE_VALID], 1);
        // The CQ of the side the CQE names hears of it.
        xriw_cq* cq = r.send ? scq_ : rcq_;
        EXPECT_EQ(CqError(cq), 1);
        EXPECT_EQ(r.send ? scqWaiter_.calls - scq_calls : rcqWaiter_.calls - rcq_calls, 1);
        EXPECT_EQ(Traced("Unknown G7 status") - unknown, r.status >= 12 && r.status <= 15 ? 1u : 0u);
    }
    EXPECT_EQ(Traced("AE with status 0!"), 2u);
    EXPECT_EQ(Traced("AE in state 0"), 12u);
}

TEST_F(IwarpAsyncEventTest, AnRtsQpIsMovedTowardsTerminateAndUnknownQpsAreLogged)
{
    qp_->attr.state = XRIW_QP_STATE_RTS;
    Report(kQpid, 1, true, 3);
    ASSERT_EQ(events_.events.size(), 1u);
    EXPECT_EQ(events_.events[0], 3u);
    EXPECT_EQ(Traced("xriw_modify_rc_qp qhp"), 1u);
    EXPECT_EQ(Traced("sqid 0x46 rqid 0x0"), 1u);
    EXPECT_EQ(Traced("state 1 -> 3"), 1u);
    EXPECT_EQ(qp_->attr.state, (ULONG)XRIW_QP_STATE_TERMINATE);
    EXPECT_EQ(Traced("AE in state"), 0u);

    Report(kQpid + 1, 1, true, 3);
    EXPECT_EQ(Traced("xriw: BAD AE qpid 0x47 opcode 3 status 0x1 type 1"), 1u);
    Report(100000, 1, true, 3);  // beyond the table
    EXPECT_EQ(Traced("BAD AE qpid 0x186a0"), 1u);
    // A QP whose CQ is gone.
    qp_->attr.rcq = 5;
    Report(kQpid, 2, false, 3);
    EXPECT_EQ(Traced("BAD AE cqid 0x5 qpid 0x46"), 1u);
    EXPECT_EQ(events_.events.size(), 1u);
}

}  // namespace

// --- User CQs: the library's request and reply, and the ranges its keys map.

namespace {

class IwarpUserCqTest : public IwarpCqTest {
protected:
    void SetUp() override
    {
        IwarpCqTest::SetUp();
        mem_ = static_cast<uint8_t*>(process_.Allocate(3 * PAGE_SIZE));
        ASSERT_NE(mem_, nullptr);
        // The third page is read-only: a reply written there faults.
        ASSERT_TRUE(process_.Protect(mem_ + 2 * PAGE_SIZE, PAGE_SIZE, false));
        bound_ = std::make_unique<g7::UserProcessScope>(process_);
        ib_udata u{nullptr, mem_, 0, 16};
        ucontext_ = dev()->ibdev.alloc_ucontext(&dev()->ibdev, &u);
        ASSERT_FALSE(IS_ERR_OR_NULL(ucontext_));
        ucontext_->device = &dev()->ibdev;
    }
    void TearDown() override
    {
        if (!IS_ERR_OR_NULL(ucontext_)) dev()->ibdev.dealloc_ucontext(ucontext_);
        bound_.reset();
        if (mem_ != nullptr) {
            EXPECT_TRUE(process_.Free(mem_));
        }
        IwarpCqTest::TearDown();
    }
    // The library's 24-byte request at `in` (its CQE size first) and the reply at `out`.
    ib_cq* CreateUser(int entries, ULONG64 cqe_size, ULONG64 inlen, void* out, ULONG64 outlen)
    {
        uint8_t* in = mem_ + PAGE_SIZE;
        std::memset(in, 0, 24);
        std::memcpy(in, &cqe_size, 8);
        ib_udata u{in, out, inlen, outlen};
        ib_cq* cq = dev()->ibdev.create_cq(&dev()->ibdev, entries, 0, ucontext_, &u);
        machine().Drain();
        if (!IS_ERR_OR_NULL(cq)) cq->device = &dev()->ibdev;
        return cq;
    }
    xriw_ucontext* uctx() { return to_xriw_ucontext(ucontext_); }

    g7::UserProcess process_;
    std::unique_ptr<g7::UserProcessScope> bound_;
    uint8_t* mem_ = nullptr;
    ib_ucontext* ucontext_ = nullptr;
};

TEST_F(IwarpUserCqTest, TheReplyAndTheMappedRangesByteForByte)
{
    uint8_t* out = mem_ + PAGE_SIZE + 64;
    std::memset(out, 0xEE, 48);
    ib_cq* first = CreateUser(40000, 64, 24, out, 40);
    ASSERT_FALSE(IS_ERR_OR_NULL(first)) << PTR_ERR(first);
    xriw_cq* cq = to_xriw_cq(first);
    const ULONG64 key = xriw_take_mmap_keys(uctx(), 0);  // the next key, none taken
    std::vector<uint8_t> golden(40, 0);
    const ULONG64 ring_key = key - 2 * XRIW_MMAP_KEY_STEP, db_key = key - XRIW_MMAP_KEY_STEP;
    std::memcpy(&golden[0], &ring_key, 8);
    std::memcpy(&golden[8], &db_key, 8);
    const ULONG64 memsize = 4190208;
    std::memcpy(&golden[16], &memsize, 8);
    const ULONG cqid = cq->cq.cqid, size = 65471, mask = rdev()->qpmask;
    std::memcpy(&golden[24], &cqid, 4);
    std::memcpy(&golden[28], &size, 4);
    std::memcpy(&golden[32], &mask, 4);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 40), golden);
    EXPECT_EQ(out[40], 0xEE);  // nothing beyond the reply
    EXPECT_EQ(cq->cq.sw_queue, nullptr);
    EXPECT_EQ(adapter().RdmaCqInfo(cqid)->slots, 65472u);

    // The keys map the ring and the CQ's doorbell page, once each.
    xriw_mm_entry* ring = xriw_take_mmap_entry(uctx(), (ULONG)ring_key, (ULONG)memsize);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->addr, reinterpret_cast<ULONG64>(cq->cq.queue));
    EXPECT_EQ(ring->pa, cq->cq.dma_addr);
    xriw_mm_entry* page = xriw_take_mmap_entry(uctx(), (ULONG)db_key, PAGE_SIZE);
    ASSERT_NE(page, nullptr);
    const ULONG64 db_pa = (rdev()->udb_base + ((ULONG64)cqid << rdev()->cqshift)) & ~(ULONG64)(PAGE_SIZE - 1);
    EXPECT_EQ(page->pa, db_pa);
    EXPECT_EQ(page->addr, reinterpret_cast<ULONG64>(rdev()->bar2 + (db_pa - rdev()->udb_base)));
    EXPECT_EQ(xriw_take_mmap_entry(uctx(), (ULONG)db_key, PAGE_SIZE), nullptr);
    EXPECT_EQ(ring->ring, cq->cq.pmh) << "the entry holds the ring";
    xriw_free_mmap_entry(nic(a_), ring);
    xriw_free_mmap_entry(nic(a_), page);

    // A second CQ of the context takes the next two keys.
    ib_cq* second = CreateUser(8, 64, 24, out, 40);
    ASSERT_FALSE(IS_ERR_OR_NULL(second));
    ULONG64 second_key;
    std::memcpy(&second_key, out, 8);
    EXPECT_EQ(second_key, key);
    std::memcpy(&second_key, out + 8, 8);
    EXPECT_EQ(second_key, key + XRIW_MMAP_KEY_STEP);

    // The id goes back to the context's cache, not to the kernel consumers'.
    EXPECT_EQ(dev()->ibdev.destroy_cq(first), 0);
    auto cached = [](xriw_id_cache* cache, ULONG id) {
        for (LIST_ENTRY* e = cache->cqids.Flink; e != &cache->cqids; e = e->Flink)
            if (CONTAINING_RECORD(e, xriw_qid_entry, entry)->qid == id) return true;
        return false;
    };
    EXPECT_TRUE(cached(&uctx()->uctx, cqid));
    EXPECT_FALSE(cached(&rdev()->resource_cache, cqid));
    EXPECT_EQ(dev()->ibdev.destroy_cq(second), 0);
    // Their pending mapping entries go with the context.
    EXPECT_TRUE(adapter().Faults().empty());
}

// A virtual function's user CQ needs its doorbell page: one the bus cannot map is
// refused before the firmware makes the CQ, so no ring or id goes while the adapter
// holds the CQ (the reset that would let it go needs a buffer and a reply record).
TEST_F(IwarpUserCqTest, AFunctionsCqWithoutADoorbellPageIsRefusedBeforeTheFirmwareMakesIt)
{
    NIC_MODE_OPS nicOps = *nic(a_)->NicModeOps;
    nicOps.IsVfMode = 1;
    IWARP_MODE_OPS ops = *nic(a_)->IwarpModeOps;
    ops.map_db_page = [](xriw_rdev*, ULONG, ULONG, PVOID) -> ULONG64 { return 0; };
    // Buffers for the CQ's own destroy and for the create, none after: a reset that
    // needed one then would never be sent.
    static std::atomic<int> allocs;
    allocs = 0;
    ops.alloc_skb = [](NicCtx* unused, ULONG length, ULONG tag) -> skb* {
        return ++allocs > 2 ? nullptr : pf_alloc_skb(unused, length, tag);
    };
    const NIC_MODE_OPS* savedNic = nic(a_)->NicModeOps;
    const IWARP_MODE_OPS* saved = nic(a_)->IwarpModeOps;
    nic(a_)->NicModeOps = &nicOps;
    nic(a_)->IwarpModeOps = &ops;
    const size_t before = CqRequests().size();
    uint8_t* out = mem_ + PAGE_SIZE + 64;
    ib_cq* cq = CreateUser(8, 64, 24, out, 40);
    nic(a_)->IwarpModeOps = saved;
    nic(a_)->NicModeOps = savedNic;
    EXPECT_EQ(PTR_ERR(cq), -RDMA_EINVAL);
    EXPECT_EQ(CqRequests().size(), before);
    EXPECT_EQ(Traced("not in BAR2 range"), 1u);
    EXPECT_TRUE(adapter().Faults().empty());
}

TEST_F(IwarpUserCqTest, ALibraryThatDoesNotFitOrFaultsGetsNoCq)
{
    const size_t before = CqRequests().size();
    uint8_t* out = mem_ + PAGE_SIZE + 64;
    struct Case {
        const char* what;
        ULONG64 cqe_size, inlen;
        void* inbuf;  // nullptr: the request page
        void* out;
        ULONG64 outlen;
        int error;
        bool reaches_firmware;
    };
    const Case cases[] = {
        {"an old library's request", 64, 16, nullptr, out, 40, -RDMA_EINVAL, false},
        {"32-byte CQEs", 32, 24, nullptr, out, 40, -RDMA_EINVAL, false},
        {"a request that cannot be read", 64, 24, reinterpret_cast<void*>(0x1000), out, 40, -RDMA_EFAULT, false},
        {"a reply of 39 bytes", 64, 24, nullptr, out, 39, -RDMA_EINVAL, true},
        {"a read-only reply", 64, 24, nullptr, mem_ + 2 * PAGE_SIZE, 40, -RDMA_EFAULT, true},
    };
    size_t firmware = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t* in = mem_ + PAGE_SIZE;
        std::memset(in, 0, 24);
        std::memcpy(in, &c.cqe_size, 8);
        ib_udata u{c.inbuf != nullptr ? c.inbuf : in, c.out, c.inlen, c.outlen};
        ib_cq* cq = dev()->ibdev.create_cq(&dev()->ibdev, 8, 0, ucontext_, &u);
        machine().Drain();
        EXPECT_EQ(PTR_ERR(cq), c.error);
        // A CQ the firmware created is reset again.
        if (c.reaches_firmware) firmware += 2;
        EXPECT_EQ(CqRequests().size(), before + firmware);
    }
    // One warning for the whole load, whichever the library's fault.
    EXPECT_LE(Traced("RDMA cannot be supported with this driver/lib combination"), 1u);
    // Nothing is left: ids, rings, records and mapping entries (the verifier at the end).
    EXPECT_TRUE(adapter().Faults().empty());
}

}  // namespace
