// Control and offload transmit: admission with one descriptor always kept free, the
// pending list in arrival order, the inline and list forms of a request, completions by
// queue class with the waiter's wake-up, the refusal of malformed requests, and a stream
// larger than the control ring through the simulated adapter.
#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/tx_completion_seams.h"
#include "nic/queues.h"
#include "nic/tx_ofld.h"
#include "nic/tx_wr.h"
#include "sim_adapter_fixture.h"

namespace nictest {
namespace {

constexpr ULONG kRingEntries = 16;
constexpr ULONG kDoorbellOffset = 0x400;
constexpr ULONG kToeIngressQid = 77;

// A request laid out as the iWARP provider's (a pkt_ctx, whose completion routine gets
// it back), with room for a payload list behind it.
struct TestRequest {
    pkt_ctx Packet;
    // A SCATTER_GATHER_LIST of up to 8 entries.
    alignas(8) UCHAR ListBytes[offsetof(SCATTER_GATHER_LIST, Elements) + 8 * sizeof(SCATTER_GATHER_ELEMENT)];
};

std::vector<TxOfldPkt*>* g_completed;
int* g_notifies;
void RecordIwarpCompletion(NicCtx*, pkt_ctx* Packet) { g_completed->push_back(&Packet->Head); }
void RecordNotify(NicCtx*) { (*g_notifies)++; }
std::vector<TxOfldPkt*>* g_clientDone;
PVOID g_clientContext;
void ClientTxDone(PVOID Context, TxOfldPkt* Packet)
{
    EXPECT_EQ(Context, g_clientContext);
    g_clientDone->push_back(Packet);
}

// Hand-built control, RDMA and offload rings of 16 descriptors on a bare adapter
// context, with the doorbells recorded.
class TxOfldRingTest : public NicMachineTest {
public:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        UseRecordingWindows();
        g_completed = &completed_;
        g_notifies = &notifies_;
        g_clientDone = &clientDone_;
        g_clientContext = &clientSlots_;
        G7Iwarp_TxCompletionNotifyTestHook = RecordNotify;
        MakeRing(G7NIC_TX_CTRL, G7NIC_QUE_TX_CTRL, 33);
        MakeRing(G7NIC_TX_RDMA, G7NIC_QUE_TX_RDMA, 35);
        MakeRing(G7NIC_TX_TOE_FIRST, G7NIC_QUE_TX_TOE, 16);
        nic()->QueueCounts.TxCtrl = nic()->QueueCounts.TxRdma = 1;
        nic()->QueueCounts.TxToe = nic()->QueueCounts.RxToe = 1;
        nic()->RespQue[G7NIC_RX_TOE_FIRST].Header.RelQueueId = kToeIngressQid;
    }
    void TearDown() override
    {
        G7Iwarp_TxCompletionNotifyTestHook = NULL;
        nic()->UldContext = NULL;
        nic()->ToeClient.Handlers = NULL;
        for (const auto& r : rings_) {
            ExFreePoolWithTag(r.hw, 'tsin');
            ExFreePoolWithTag(r.sw, 'tsin');
        }
        for (TestRequest* r : requests_) ExFreePoolWithTag(r, 'tsin');
        NicMachineTest::TearDown();
    }

    void MakeRing(ULONG index, ULONG kind, ULONG qid)
    {
        NicTxQue* q = &nic()->TxQue[index];
        Ring r;
        r.hw = ExAllocatePoolWithTag(NonPagedPoolNx, (kRingEntries + 1) * 64, 'tsin');
        r.sw = ExAllocatePoolWithTag(NonPagedPoolNx, kRingEntries * sizeof(NicOfldSwDesc), 'tsin');
        ASSERT_NE(r.hw, nullptr);
        ASSERT_NE(r.sw, nullptr);
        RtlZeroMemory(r.hw, (kRingEntries + 1) * 64);
        RtlZeroMemory(r.sw, kRingEntries * sizeof(NicOfldSwDesc));
        rings_.push_back(r);
        NicQueHeader& h = q->Header;
        h.Adapter = nic();
        h.HwRingBase = h.CurHwEntry = r.hw;
        h.SwRingBase = h.CurSwEntry = r.sw;
        h.StatusPage = (PUCHAR)r.hw + kRingEntries * 64;
        h.HwElementSize = 64;
        h.SwElementSize = sizeof(NicOfldSwDesc);
        h.ElementCount = kRingEntries;
        h.RelQueueId = qid;
        h.Flags = kind | G7NIC_QUE_ALLOCATED | G7NIC_QUE_ACTIVE;
        h.UserDoorbellOffset = kDoorbellOffset + index * 0x100;
        KeInitializeSpinLock(&q->Lock);
        KeInitializeSpinLock(&q->PendingLock);
        InitializeListHead(&q->PendingSends);
        q->CreditsAvail = kRingEntries;
    }

    NicTxQue* ctrl() { return &nic()->TxQue[G7NIC_TX_CTRL]; }
    NicTxQue* rdma() { return &nic()->TxQue[G7NIC_TX_RDMA]; }
    PUCHAR Desc(NicTxQue* q, ULONG i) { return (PUCHAR)q->Header.HwRingBase + i * 64; }

    // An inline request of WrLength bytes (Length the same) filled with Seed + i.
    TxOfldPkt* Request(ULONG queueClass, ULONG wrLength, UCHAR seed, ULONG length = ~0u)
    {
        auto* r = static_cast<TestRequest*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TestRequest), 'tsin'));
        RtlZeroMemory(r, sizeof(*r));
        requests_.push_back(r);
        pkt_ctx& k = r->Packet;
        for (ULONG i = 0; i < sizeof(k.Inline); i++) k.Inline[i] = (UCHAR)(seed + i);
        k.Completion = RecordIwarpCompletion;
        k.Head.QueueClass = queueClass;
        k.Head.WrLength = wrLength;
        k.Head.Length = length == ~0u ? wrLength : length;
        k.Head.WrData = k.Inline;
        InitializeListHead(&k.Head.Link);
        return &k.Head;
    }
    // Adds a payload list of the given entry lengths (addresses 0x1000 apart).
    void AddList(TxOfldPkt* p, const std::vector<ULONG>& lengths)
    {
        auto* r = CONTAINING_RECORD(p, TestRequest, Packet.Head);
        auto* list = reinterpret_cast<PSCATTER_GATHER_LIST>(r->ListBytes);
        auto* elements = reinterpret_cast<PSCATTER_GATHER_ELEMENT>(r->ListBytes + offsetof(SCATTER_GATHER_LIST, Elements));
        list->NumberOfElements = (ULONG)lengths.size();
        ULONG total = 0;
        for (size_t i = 0; i < lengths.size(); i++) {
            elements[i].Length = lengths[i];
            elements[i].Address.QuadPart = 0x10000 + 0x1000 * (LONGLONG)i;
            total += lengths[i];
        }
        p->Sgl = list;
        p->Length = total;
    }

    std::vector<ULONG64> Doorbells(ULONG index)
    {
        return doorbells_.WritesAt(kDoorbellOffset + index * 0x100 + G7NIC_UDB_PRODUCER);
    }
    // The adapter reports `cidx` consumed on the ring in an egress update.
    ULONG Consumed(NicTxQue* q, USHORT cidx)
    {
        UCHAR message[16] = {};
        message[0] = 0xA5;
        message[4] = (UCHAR)(cidx >> 8);
        message[5] = (UCHAR)cidx;
        return G7Nic_ReclaimTxOfldDesc(q, message);
    }

    struct Ring {
        PVOID hw;
        PVOID sw;
    };
    std::vector<Ring> rings_;
    std::vector<TestRequest*> requests_;
    std::vector<TxOfldPkt*> completed_;
    std::vector<TxOfldPkt*> clientDone_;
    PVOID clientSlots_[16] = {};
    int notifies_ = 0;
};

TEST_F(TxOfldRingTest, ARequestNeedingAllButOneFreeDescriptorWaitsAndOneFewerIsWritten)
{
    // 500 inline bytes in a 512-byte request: 64 flits, 8 descriptors.
    struct Case {
        LONG credits;
        bool written;
    };
    for (Case c : {Case{9, false}, Case{10, true}}) {
        SCOPED_TRACE(c.credits);
        ctrl()->CreditsAvail = c.credits;
        ctrl()->Header.ProducerIndex = 0;
        doorbells_.writes.clear();
        TxOfldPkt* p = Request(G7NIC_TXPKT_IWARP_CTRL, 512, 1, 500);
        EXPECT_EQ(G7Nic_TrySendTxOfldPkt(nic(), p), 0);
        if (c.written) {
            EXPECT_EQ(ctrl()->Header.ProducerIndex, 8u);
            EXPECT_EQ(ctrl()->CreditsAvail, c.credits - 8);
            EXPECT_EQ(Doorbells(G7NIC_TX_CTRL), std::vector<ULONG64>{8});
            EXPECT_EQ(memcmp(Desc(ctrl(), 0), p->WrData, 500), 0);
            EXPECT_TRUE(IsListEmpty(&ctrl()->PendingSends));
        } else {
            EXPECT_EQ(ctrl()->Header.ProducerIndex, 0u);
            EXPECT_TRUE(Doorbells(G7NIC_TX_CTRL).empty());
            ASSERT_FALSE(IsListEmpty(&ctrl()->PendingSends));
            EXPECT_EQ(ctrl()->PendingSends.Flink, &p->Link);
            RemoveEntryList(&p->Link);
        }
    }
}

// An egress update may name only descriptors handed to the adapter: one beyond the
// producer index (within the ring or not) completes nothing and returns no credits, and
// the updates that follow still reclaim what was sent.
TEST_F(TxOfldRingTest, AnUpdateNamingDescriptorsNeverHandedOutIsRefused)
{
    ASSERT_EQ(kRingEntries, 16u);
    TxOfldPkt* first = Request(G7NIC_TXPKT_IWARP_CTRL, 64, 1);
    TxOfldPkt* second = Request(G7NIC_TXPKT_IWARP_CTRL, 64, 2);
    EXPECT_EQ(G7Nic_TrySendTxOfldPkt(nic(), first), 0);
    EXPECT_EQ(G7Nic_TrySendTxOfldPkt(nic(), second), 0);
    ASSERT_EQ(ctrl()->Header.ProducerIndex, 2u);
    ASSERT_EQ(ctrl()->CreditsAvail, 14);
    for (USHORT cidx : {USHORT{10}, USHORT{3}, USHORT{16}, USHORT{0xFFFF}}) {
        SCOPED_TRACE(cidx);
        EXPECT_EQ(Consumed(ctrl(), cidx), 0u);
        EXPECT_EQ(ctrl()->CreditsAvail, 14);
        EXPECT_TRUE(completed_.empty());
    }
    EXPECT_EQ(Consumed(ctrl(), 1), 1u);
    EXPECT_EQ(Consumed(ctrl(), 2), 1u);
    EXPECT_EQ(ctrl()->CreditsAvail, 16);
    EXPECT_EQ(completed_, (std::vector<TxOfldPkt*>{first, second}));
}

TEST_F(TxOfldRingTest, ARequestBehindAQueuedOneWaitsEvenWhenItFitsAndBothGoInOrder)
{
    ctrl()->CreditsAvail = 9;  // 7 descriptors in flight, from 0
    ctrl()->Header.ProducerIndex = 7;
    TxOfldPkt* big = Request(G7NIC_TXPKT_IWARP_CTRL, 512, 0x10, 500);  // 8 descriptors: waits
    TxOfldPkt* small = Request(G7NIC_TXPKT_IWARP_CTRL, 64, 0x80);       // 1 descriptor: would fit
    G7Nic_TrySendTxOfldPkt(nic(), big);
    G7Nic_TrySendTxOfldPkt(nic(), small);
    EXPECT_EQ(ctrl()->Header.ProducerIndex, 7u);
    EXPECT_TRUE(Doorbells(G7NIC_TX_CTRL).empty());
    EXPECT_EQ(nic()->CtrlTxRefCount, 2);

    // The adapter consumed the 7 descriptors in flight (no request behind them).
    EXPECT_EQ(Consumed(ctrl(), 7), 7u);
    EXPECT_EQ(Doorbells(G7NIC_TX_CTRL), (std::vector<ULONG64>{8, 1}));
    EXPECT_EQ(ctrl()->Header.ProducerIndex, 0u);  // 7 + 8 + 1 = 16 wraps to 0
    EXPECT_EQ(memcmp(Desc(ctrl(), 7), big->WrData, 500), 0);
    EXPECT_EQ(memcmp(Desc(ctrl(), 15), small->WrData, 64), 0);
    EXPECT_TRUE(IsListEmpty(&ctrl()->PendingSends));

    // Both complete in ring order, the counter falls to 0 and wakes the waiter once.
    nic()->UldContext = (xriw_uld_context*)&clientSlots_;
    EXPECT_EQ(Consumed(ctrl(), 0), 9u);
    EXPECT_EQ(completed_, (std::vector<TxOfldPkt*>{big, small}));
    EXPECT_EQ(nic()->CtrlTxRefCount, 0);
    EXPECT_EQ(notifies_, 1);
    EXPECT_EQ(ctrl()->CreditsAvail, (LONG)kRingEntries);
}

TEST_F(TxOfldRingTest, AnInlineRequestEndingAtTheRingEndLeavesPidxAtZeroAndOneCrossingItContinuesAtTheStart)
{
    rdma()->Header.ProducerIndex = rdma()->Header.ConsumerIndex = 14;
    TxOfldPkt* atEnd = Request(G7NIC_QUE_TX_RDMA, 128, 0x20);  // 2 descriptors
    G7Nic_TrySendTxOfldPkt(nic(), atEnd);
    EXPECT_EQ(rdma()->Header.ProducerIndex, 0u);
    EXPECT_EQ(memcmp(Desc(rdma(), 14), atEnd->WrData, 128), 0);
    const auto* sw = (const NicOfldSwDesc*)rdma()->Header.SwRingBase;
    EXPECT_EQ(sw[14].Packet, atEnd);
    EXPECT_EQ(sw[14].InUse, 1u);
    EXPECT_EQ(sw[15].Packet, nullptr);
    EXPECT_EQ(sw[15].InUse, 1u);

    ctrl()->Header.ProducerIndex = ctrl()->Header.ConsumerIndex = 15;
    TxOfldPkt* across = Request(G7NIC_TXPKT_IWARP_CTRL, 128, 0x40);
    G7Nic_TrySendTxOfldPkt(nic(), across);
    EXPECT_EQ(ctrl()->Header.ProducerIndex, 1u);
    EXPECT_EQ(memcmp(Desc(ctrl(), 15), across->WrData, 64), 0);
    EXPECT_EQ(memcmp(Desc(ctrl(), 0), across->WrData + 64, 64), 0);

    EXPECT_EQ(Consumed(rdma(), 0), 2u);
    EXPECT_EQ(Consumed(ctrl(), 1), 2u);
    EXPECT_EQ(completed_, (std::vector<TxOfldPkt*>{atEnd, across}));
    EXPECT_EQ(sw[14].InUse, 0u);
}

TEST_F(TxOfldRingTest, APayloadListFollowsTheRequestAsAUlptxListForOddAndEvenCounts)
{
    for (ULONG n = 1; n <= 4; n++) {
        SCOPED_TRACE(n);
        ULONG start = ctrl()->Header.ProducerIndex;
        TxOfldPkt* p = Request(G7NIC_TXPKT_IWARP_CTRL, 40, (UCHAR)(n * 16));  // 48 bytes with padding
        std::vector<ULONG> lengths;
        for (ULONG i = 0; i < n; i++) lengths.push_back(100 + i);
        AddList(p, lengths);
        G7Nic_TrySendTxOfldPkt(nic(), p);
        const ULONG flits = G7Nic_SglFlits(n) + 48 / 8;
        const ULONG descs = (flits + 7) / 8;
        EXPECT_EQ(ctrl()->Header.ProducerIndex, (start + descs) % kRingEntries);

        // Read the request back across the ring end.
        std::vector<UCHAR> wr(descs * 64);
        for (ULONG d = 0; d < descs; d++) memcpy(&wr[d * 64], Desc(ctrl(), (start + d) % kRingEntries), 64);
        EXPECT_EQ(memcmp(wr.data(), p->WrData, 40), 0);
        EXPECT_EQ(std::vector<UCHAR>(wr.begin() + 40, wr.begin() + 48), std::vector<UCHAR>(8, 0));
        const UCHAR* sgl = wr.data() + 48;
        EXPECT_EQ(G7GetBe32(sgl), 0x82000000u | n);
        EXPECT_EQ(G7GetBe32(sgl + 4), 100u);
        EXPECT_EQ(G7GetBe64(sgl + 8), 0x10000u);
        const UCHAR* rest = sgl + 16;
        for (ULONG i = 1; i + 1 < n; i += 2, rest += 24) {
            EXPECT_EQ(G7GetBe32(rest), 100 + i);
            EXPECT_EQ(G7GetBe32(rest + 4), 101 + i);
            EXPECT_EQ(G7GetBe64(rest + 8), 0x10000u + 0x1000 * i);
            EXPECT_EQ(G7GetBe64(rest + 16), 0x10000u + 0x1000 * (i + 1));
        }
        if (n % 2 == 0) {
            EXPECT_EQ(G7GetBe32(rest), 100 + n - 1);
            EXPECT_EQ(G7GetBe32(rest + 4), 0u);
            EXPECT_EQ(G7GetBe64(rest + 8), 0x10000u + 0x1000 * (n - 1));
        }
        EXPECT_EQ(Consumed(ctrl(), (USHORT)ctrl()->Header.ProducerIndex), descs);
    }
}

TEST_F(TxOfldRingTest, TheLastCompletionWakesTheWaiterUnlessTheClassSaysOtherwise)
{
    nic()->ToeClient.Handlers = (ToeClientHandlers*)clientSlots_;
    clientSlots_[0] = g_clientContext;
    clientSlots_[2] = clientSlots_[3] = clientSlots_[4] = (PVOID)ClientTxDone;
    struct Case {
        const char* name;
        ULONG queueClass;
        ULONG flags;
        LONG base;  // the iWARP device's hold on the counter
        bool device;
        int notifies;
    };
    const Case cases[] = {
        {"iWARP control", G7NIC_TXPKT_IWARP_CTRL, 0, 0, true, 1},
        // A virtual function's request: the stop waiting for the count must still wake.
        {"iWARP control, bit 3", G7NIC_TXPKT_IWARP_CTRL, G7NIC_TXPKT_NO_NOTIFY, 0, true, 1},
        {"RDMA above the base", G7NIC_QUE_TX_RDMA, 0, 1, true, 0},
        {"RDMA", G7NIC_QUE_TX_RDMA, 0, 0, true, 1},
        {"client control", G7NIC_QUE_TX_CTRL, 0, 0, true, 1},
        {"offload class", G7NIC_QUE_TX_TOE, 0, 0, true, 0},
        {"no iWARP device", G7NIC_TXPKT_IWARP_CTRL, 0, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifies_ = 0;
        nic()->CtrlTxRefCount = c.base;
        nic()->RdmaTxRefCount = c.base;
        nic()->ToeTxPending = c.base;
        nic()->UldContext = c.device ? (xriw_uld_context*)&clientSlots_ : NULL;
        TxOfldPkt* p = Request(c.queueClass, 64, 1);
        p->Flags = c.flags;
        p->IngressQid = kToeIngressQid;
        // A request with flags bit 3 is a pool block its completion frees.
        if ((c.flags & G7NIC_TXPKT_NO_NOTIFY) != 0) requests_.pop_back();
        G7Nic_TrySendTxOfldPkt(nic(), p);
        NicTxQue* q = c.queueClass == G7NIC_QUE_TX_RDMA   ? rdma()
                      : c.queueClass == G7NIC_QUE_TX_TOE ? &nic()->TxQue[G7NIC_TX_TOE_FIRST]
                                                          : ctrl();
        EXPECT_EQ(Consumed(q, (USHORT)q->Header.ProducerIndex), 1u);
        EXPECT_EQ(notifies_, c.notifies);
        EXPECT_EQ(nic()->CtrlTxRefCount + nic()->RdmaTxRefCount + nic()->ToeTxPending, 3 * c.base);
    }
    // The client classes went to the client, the iWARP ones to the provider (the one
    // with flags bit 3 was freed, not handed back).
    EXPECT_EQ(clientDone_.size(), 2u);
    EXPECT_EQ(completed_.size(), 4u);
}

// The provider's completion may free the request: what decides the wake-up was read
// before it.
TEST_F(TxOfldRingTest, FlagsAreReadBeforeTheCompletionReleasesTheRequest)
{
    nic()->UldContext = (xriw_uld_context*)&clientSlots_;
    TxOfldPkt* p = Request(G7NIC_TXPKT_IWARP_CTRL, 64, 1);
    CONTAINING_RECORD(p, pkt_ctx, Head)->Completion = [](NicCtx*, pkt_ctx* Packet) {
        g_completed->push_back(&Packet->Head);
        memset(&Packet->Head, 0xFF, sizeof(Packet->Head));  // reused by its owner at once, then freed
        ExFreePoolWithTag(CONTAINING_RECORD(Packet, TestRequest, Packet), 'tsin');
    };
    requests_.pop_back();  // the completion frees it
    G7Nic_TrySendTxOfldPkt(nic(), p);
    Consumed(ctrl(), 1);
    EXPECT_EQ(completed_.size(), 1u);
    EXPECT_EQ(notifies_, 1);
    EXPECT_EQ(nic()->CtrlTxRefCount, 0);
}

TEST_F(TxOfldRingTest, MalformedRequestsGoBackToTheirOwnerAtOnceWithoutTouchingTheRing)
{
    struct Case {
        const char* name;
        void (*mutate)(TxOfldPkt*, TxOfldRingTest*);
    };
    const Case cases[] = {
        {"inline length past the rounded request", [](TxOfldPkt* p, TxOfldRingTest*) { p->Length = 81; }},
        {"inline without a request length", [](TxOfldPkt* p, TxOfldRingTest*) { p->WrLength = 0; }},
        {"inline shorter than its request", [](TxOfldPkt* p, TxOfldRingTest*) { p->Length = 16; }},
        {"512 bytes without a list", [](TxOfldPkt* p, TxOfldRingTest*) { p->WrLength = p->Length = 512; }},
        {"list entry of length 0", [](TxOfldPkt* p, TxOfldRingTest* t) { t->AddList(p, {64, 0}); }},
        {"list shorter than the payload",
         [](TxOfldPkt* p, TxOfldRingTest* t) {
             t->AddList(p, {64, 64});
             p->Length = 200;
         }},
        {"list larger than the ring",
         [](TxOfldPkt* p, TxOfldRingTest* t) {
             t->AddList(p, {64});
             p->WrLength = 15 * 64;  // 15 descriptors of 16
         }},
        {"offload class of an unknown ingress queue",
         [](TxOfldPkt* p, TxOfldRingTest*) {
             p->QueueClass = G7NIC_QUE_TX_TOE;
             p->IngressQid = kToeIngressQid + 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        completed_.clear();
        TxOfldPkt* p = Request(G7NIC_QUE_TX_RDMA, 80, 1);
        c.mutate(p, this);
        nic()->ToeClient.Handlers = (ToeClientHandlers*)clientSlots_;
        clientSlots_[0] = g_clientContext;
        clientSlots_[3] = (PVOID)ClientTxDone;
        clientDone_.clear();
        EXPECT_EQ(G7Nic_TrySendTxOfldPkt(nic(), p), 0);
        EXPECT_EQ(completed_.size() + clientDone_.size(), 1u);
        EXPECT_EQ(nic()->RdmaTxRefCount + nic()->ToeTxPending, 0);
    }
    for (ULONG i : {G7NIC_TX_CTRL, G7NIC_TX_RDMA, G7NIC_TX_TOE_FIRST}) {
        NicTxQue* q = &nic()->TxQue[i];
        EXPECT_EQ(q->Header.ProducerIndex, 0u);
        EXPECT_EQ(q->CreditsAvail, (LONG)kRingEntries);
        EXPECT_TRUE(IsListEmpty(&q->PendingSends));
        std::vector<UCHAR> zero(kRingEntries * 64, 0);
        EXPECT_EQ(memcmp(q->Header.HwRingBase, zero.data(), zero.size()), 0);
    }
    EXPECT_TRUE(doorbells_.writes.empty());

    // A class outside the table has no owner's completion: the builder keeps it.
    TxOfldPkt* stray = Request(0x100, 64, 1);
    completed_.clear();
    EXPECT_NE(G7Nic_TrySendTxOfldPkt(nic(), stray), 0);
    EXPECT_TRUE(completed_.empty());
}

TEST_F(TxOfldRingTest, WithoutAnOffloadClientTheClientClassesCompleteNothingButStillDropTheirCount)
{
    TxOfldPkt* p = Request(G7NIC_QUE_TX_FWD, 64, 1);
    // No forward ring on this adapter: refused at once, through the missing client.
    G7Nic_TrySendTxOfldPkt(nic(), p);
    EXPECT_EQ(nic()->FwdTxPending, 0);
    TxOfldPkt* c = Request(G7NIC_QUE_TX_CTRL, 64, 1);
    G7Nic_TrySendTxOfldPkt(nic(), c);
    EXPECT_EQ(nic()->CtrlTxRefCount, 1);
    EXPECT_EQ(Consumed(ctrl(), 1), 1u);
    EXPECT_EQ(nic()->CtrlTxRefCount, 0);
    EXPECT_TRUE(clientDone_.empty());
    EXPECT_TRUE(completed_.empty());
}

// A running adapter whose control ring the simulated adapter consumes only when told
// to, posting an egress update for each request to the firmware event queue.
class TxOfldStreamTest : public NicAdapterTest {};

TEST_F(TxOfldStreamTest, AStreamLargerThanTheControlRingQueuesAndCompletesInOrder)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.adapter.process_egress_on_doorbell = false;
    size_t a = AddBusAdapter(std::move(config));
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    NicTxQue* ring = &n->TxQue[G7NIC_TX_CTRL];
    ASSERT_NE(n->QueueCounts.TxCtrl, 0u);
    const ULONG entries = ring->Header.ElementCount;

    std::vector<TxOfldPkt*> done;
    g_completed = &done;

    // Requests of 3 descriptors (160 bytes): twice as many as the ring holds.
    const ULONG count = 2 * entries / 3 + 2;
    std::vector<UCHAR> storage(count * sizeof(TestRequest));
    std::vector<TxOfldPkt*> sent;
    const LONG base = n->CtrlTxRefCount;
    for (ULONG i = 0; i < count; i++) {
        auto* r = reinterpret_cast<TestRequest*>(&storage[i * sizeof(TestRequest)]);
        TxOfldPkt* p = &r->Packet.Head;
        r->Packet.Completion = RecordIwarpCompletion;
        p->QueueClass = G7NIC_TXPKT_IWARP_CTRL;
        p->WrLength = p->Length = 160;
        p->WrData = r->Packet.Inline;
        G7PutBe32(r->Packet.Inline, 0x10000000u | i);            // an opcode the firmware ignores
        G7PutBe32(r->Packet.Inline + 4, 0xC0000000u | 160 / 16);  // ask for an update with an interrupt
        sent.push_back(p);
        G7Nic_TrySendTxOfldPkt(n, p);
    }
    EXPECT_FALSE(IsListEmpty(&ring->PendingSends));
    EXPECT_EQ(n->CtrlTxRefCount, base + (LONG)count);

    for (int pass = 0; pass < 20 && done.size() < count; pass++) {
        sim(a).ProcessEgress(ring->Header.RelQueueId);
        machine().Drain();
    }
    EXPECT_EQ(done, sent);
    EXPECT_EQ(n->CtrlTxRefCount, base);
    EXPECT_TRUE(IsListEmpty(&ring->PendingSends));
    EXPECT_EQ(ring->CreditsAvail, (LONG)entries);
    EXPECT_EQ(sim(a).UnhandledOffloadRequests(), count);
}

}  // namespace
}  // namespace nictest
