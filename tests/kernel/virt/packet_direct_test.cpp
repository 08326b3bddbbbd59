// PacketDirect on a simulated adapter: the open and close OIDs with the handles they
// take, transmit queues and counters with their tables, the receive queues that take
// over RSS and give it back, and the per-packet path: work-request bytes in the raw
// queue pair's ring, doorbells, completions found by generation bit, buffers handed
// back in order, receive flags, flush and drain notification.
#include "pd_fixture.h"

#include "g7/ndis.h"
#include "iwarp/adapter_access.h"
#include "nic/mode_ops.h"
#include "nic/oid.h"
#include "nic/rss_internal.h"

namespace {

using namespace pdtest;

// An Ethernet + IPv4 (with 4 option bytes) + TCP (with 12 option bytes) header.
std::vector<uint8_t> Ipv4TcpFrame()
{
    std::vector<uint8_t> f(14 + 24 + 32 + 100, 0);
    f[12] = 0x08;
    f[14] = 0x46;           // version 4, IHL 6
    f[14 + 9] = 6;          // TCP
    f[14 + 24 + 12] = 0x80;  // data offset 8
    return f;
}

std::vector<uint8_t> Ipv6Frame()
{
    std::vector<uint8_t> f(14 + 40 + 20, 0);
    f[12] = 0x86;
    f[13] = 0xDD;
    f[14] = 0x60;
    f[14 + 40 + 12] = 0x50;
    return f;
}

class PacketDirectTest : public PdTest {
protected:
    void SetUp() override
    {
        PdTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartAdapter());
        // The tests read the requests the driver wrote: the adapter leaves the ring.
        holdRawRings_ = true;
    }
    // Posts one 90-byte buffer on transmit queue Q.
    void PostOne(G7PD_QUEUE_CTX* Q)
    {
        auto& b = Buffers(1, 90);
        PD_BUFFER* post = &b[0];
        PD_BUFFER** tail = nullptr;
        G7PD_PDPostAndDrainTx(&Q->NdisQueue, &post, &tail, 0);
    }
    std::vector<ULONG> QueueDoorbells(ULONG qid, size_t from)
    {
        std::vector<ULONG> out;
        const auto log = adapter().KernelDoorbellLog();
        for (size_t i = from; i < log.size(); i++)
            if ((log[i] >> 15) == qid) out.push_back(log[i]);
        return out;
    }
    static ULONG64 ControlWord(const G7PD_QUEUE_CTX* q, ULONG descriptor)
    {
        // A single request: header 16, TX_PKT CPL at 16 with its control word at 24.
        return G7GetBe64(q->Qp->TxRing.Ring + descriptor * 64 + 24);
    }
    static std::vector<PD_BUFFER*> Drained(PD_BUFFER* head)
    {
        std::vector<PD_BUFFER*> out;
        for (PD_BUFFER* b = head; b != nullptr; b = b->NextPDBuffer) out.push_back(b);
        return out;
    }
};

TEST_F(PacketDirectTest, OpenAndCloseCheckTheirRequestsAndTakeOnlyThisAdaptersProviders)
{
    G7PD_PROVIDER_CTX* p = nullptr;
    EXPECT_EQ(Open(0, 0, &p, 32, 0), (NDIS_STATUS)STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Open(0, 0, &p, 23), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(lastBytesNeeded_, 24u);
    // No NIC switch, so VPort 3 does not exist: a provider on it is refused.
    EXPECT_EQ(Open(NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, 3, &p), NDIS_STATUS_INVALID_PARAMETER);
    // VPort 64 names none, and a 24-byte request carries no VPort id: both get RSS.
    struct Case {
        ULONG flags, vport, length;
    } cases[] = {{NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, 64, 32}, {NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID, 3, 24}, {0, 3, 32}};
    for (const Case& c : cases) {
        G7PD_PROVIDER_CTX* q = nullptr;
        ASSERT_EQ(Open(c.flags, c.vport, &q, c.length), NDIS_STATUS_SUCCESS) << c.vport << " " << c.length;
        EXPECT_EQ(lastDispatch_, &G7PD_RssProviderDispatch);
        EXPECT_EQ(q->Adapter, nic(a_));
        EXPECT_EQ(q->IwDev, dev());
        EXPECT_GE(q->VPortId, 64u);  // the adapter itself
    }
    EXPECT_EQ(G7PD_RssProviderDispatch.Header.Size, 104);
    EXPECT_EQ(G7PD_TxQueueDispatch.Header.Size, 40);

    // Closing: a short buffer, a handle never handed out, then the real one twice.
    G7PD_PROVIDER_CTX* last = providers_.back();
    EXPECT_EQ(CloseHandle(a_, last, 15), NDIS_STATUS_INVALID_LENGTH);
    G7PD_PROVIDER_CTX bogus{};
    bogus.Adapter = nic(a_);
    EXPECT_EQ(CloseHandle(a_, &bogus), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(CloseHandle(a_, nullptr), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Close(last), NDIS_STATUS_SUCCESS);
    providers_.pop_back();
    EXPECT_EQ(Close(last), NDIS_STATUS_INVALID_PARAMETER);
}

TEST_F(PacketDirectTest, ProviderOfAnotherAdapterIsNotClosedHere)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    const size_t other = AddBusAdapter(iwarptest::ChipConfig(5));
    ASSERT_EQ(InitializeAdapter(other), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(CloseHandle(other, p), NDIS_STATUS_INVALID_PARAMETER);
}

// After a fatal error the adapter refuses requests, but a client that unbinds still
// closes its provider: refused, the close would leave the provider and its protection
// domain behind, as the halt frees no provider.
TEST_F(PacketDirectTest, AProviderClosesThroughTheMiniportAfterAFatalError)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(bus(a_).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    ULONG value = 0;
    NDIS_OID_REQUEST query{};
    query.Header.Revision = 1;
    query.RequestType = NdisRequestQueryInformation;
    query.DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_SPEED;
    query.DATA.QUERY_INFORMATION.InformationBuffer = &value;
    query.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(value);
    EXPECT_EQ(G7Nic_MpOidRequest(nic(a_), &query), NDIS_STATUS_NOT_ACCEPTED);
    NDIS_PD_CLOSE_PROVIDER_PARAMETERS close = pdclient::CloseParameters(p);
    NDIS_OID_REQUEST r = CloseRequest(close, sizeof(close));
    ASSERT_EQ(G7Nic_MpOidRequest(nic(a_), &r), NDIS_STATUS_SUCCESS);
    providers_.clear();
}

TEST_F(PacketDirectTest, TenSmallPacketsMakeTwoCoalescedRequestsAndOneDoorbell)
{
    G7PD_QUEUE_CTX* q = AllocTx(OpenRss());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->NdisQueue.Header.Type, NDIS_PD_QUEUE_TYPE_TRANSMIT);
    EXPECT_EQ(q->NdisQueue.Header.Size, 48);
    EXPECT_EQ(q->NdisQueue.Dispatch, &G7PD_TxQueueDispatch);
    EXPECT_EQ(q->Threshold, 0xFFFFFFFFu);
    auto& bufs = Buffers(10, 64);
    const size_t logAt = adapter().KernelDoorbellLog().size();
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    PD_POST_AND_DRAIN_ARG arg{};
    arg.PostBufferListHead = post;
    arg.DrainBufferListTail = tail;
    arg.MaxDrainCount = 32;
    EXPECT_EQ(G7PD_PDPostAndDrainTxEx(&q->NdisQueue, &arg), 0u);
    EXPECT_EQ(arg.PostCount, 10u);
    EXPECT_EQ(arg.DrainCount, 0u);
    EXPECT_EQ(arg.PostBufferListHead, nullptr);
    EXPECT_EQ(q->InFlight, 10u);
    EXPECT_EQ(q->Packets, 10u);
    EXPECT_EQ(q->Bytes, 640u);

    const G7PD_TX_RING& r = q->Qp->TxRing;
    const uint8_t* w1 = r.Ring;
    EXPECT_EQ(G7GetBe32(w1), 0x09000000u | 7 * 64);
    EXPECT_EQ(G7GetBe32(w1 + 4), 0x80000000u | 29);
    EXPECT_EQ(G7GetBe16(w1 + 12), 7 * 64);
    EXPECT_EQ(w1[14], 7);
    // The first packet: its header, the TX_PKT CPL and the list of one entry.
    const uint8_t* pkt = w1 + 16;
    EXPECT_EQ(G7GetBe32(pkt), 0x04000000u | q->Qp->RxIq.Id << 4);
    EXPECT_EQ(G7GetBe32(pkt + 4), 4u);
    EXPECT_EQ(G7GetBe32(pkt + 8), 0x81800000u);
    EXPECT_EQ(G7GetBe32(pkt + 12), 16u);
    EXPECT_EQ(G7GetBe32(pkt + 16) & 0xFF00FFFFu, 0xEE000400u);
    EXPECT_EQ(G7GetBe16(pkt + 22), 64);
    EXPECT_EQ(G7GetBe64(pkt + 24), 0xC000000000000000ull);
    EXPECT_EQ(G7GetBe32(pkt + 32), 0x82000001u);
    EXPECT_EQ(G7GetBe32(pkt + 36), 64u);
    EXPECT_EQ(G7GetBe64(pkt + 40), bufs[0].DataBufferDmaLogicalAddress + 64);
    // The second request starts at descriptor 8: three packets, len16 13.
    const uint8_t* w2 = r.Ring + 8 * 64;
    EXPECT_EQ(G7GetBe32(w2), 0x09000000u | 3 * 64);
    EXPECT_EQ(G7GetBe32(w2 + 4), 0x80000000u | 13);
    EXPECT_EQ(w2[14], 3);
    EXPECT_EQ(r.HwPidx, 12u);
    EXPECT_EQ(QueueDoorbells(r.QueueId, logAt), std::vector<ULONG>{r.QueueId << 15 | 12});
    for (ULONG i = 0; i < 10; i++) {
        const ULONG want = i == 6 ? 7 : i == 9 ? 3 : 0;
        EXPECT_EQ(r.Slots[i].Count, want) << i;
        EXPECT_EQ(r.Slots[i].Completion, want != 0 ? 1u : 0u) << i;
    }

    // The first request completes; a drain of 3 gives the first three, the other four
    // stay counted for the next drain, which also takes the second request's three.
    CompleteTx(q);
    PD_BUFFER* none = nullptr;
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&q->NdisQueue, &none, &tail, 0), 0u);
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&q->NdisQueue, &none, &tail, 3), 3u);
    EXPECT_EQ(q->Completed, 4u);
    EXPECT_EQ(q->InFlight, 7u);
    CompleteTx(q);
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&q->NdisQueue, &none, &tail, 32), 7u);
    const auto back = Drained(drained);
    ASSERT_EQ(back.size(), 10u);
    for (ULONG i = 0; i < 10; i++) EXPECT_EQ(back[i], &bufs[i]) << i;
    ULONG64 depth = 99;
    EXPECT_EQ(G7PD_PDQueryQueueDepth(&q->NdisQueue, &depth), STATUS_SUCCESS);
    EXPECT_EQ(depth, 0u);
    EXPECT_EQ(r.InUse, 0u);
}

TEST_F(PacketDirectTest, LargeSendGoesAloneAndTheSmallBufferAfterItIsASingleRequest)
{
    G7PD_QUEUE_CTX* q = AllocTx(OpenRss());
    ASSERT_NE(q, nullptr);
    auto& bufs = Buffers(2, 170, Ipv4TcpFrame());
    bufs[0].TxOffloadInfo = PD_BUFFER_TX_IPV4 | (14 + 24) << PD_BUFFER_TX_TCP_OFFSET_SHIFT | 1000 << PD_BUFFER_TX_MSS_SHIFT;
    bufs[1].DataLength = 60;
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 0), 0u);
    EXPECT_EQ(post, nullptr);
    const uint8_t* lso = q->Qp->TxRing.Ring;
    const ULONG opcode = nic(a_)->NicModeOps->TxPktWrOpcode;
    EXPECT_EQ(G7GetBe32(lso), opcode << 24 | 32);
    EXPECT_EQ(G7GetBe32(lso + 4), 0x80000000u | 5);
    EXPECT_EQ(G7GetBe32(lso + 16), 0xEDC00000u | 6 << 4 | 8);
    EXPECT_EQ(G7GetBe16(lso + 22), 1000);
    EXPECT_EQ(G7GetBe32(lso + 28), 170u);
    EXPECT_EQ(G7GetBe64(lso + 40), 8ull << 40 | 24ull << 20);
    EXPECT_EQ(G7GetBe32(lso + 48), 0x82000001u);
    // 80 bytes take two descriptors; the small one is a 64-byte request at 2.
    const uint8_t* small = q->Qp->TxRing.Ring + 2 * 64;
    EXPECT_EQ(G7GetBe32(small), opcode << 24 | 16);
    EXPECT_EQ(G7GetBe32(small + 4), 0x80000000u | 4);
    EXPECT_EQ(q->Qp->TxRing.HwPidx, 3u);
    EXPECT_EQ(q->Qp->TxRing.Slots[0].Count, 1u);
    EXPECT_EQ(q->Qp->TxRing.Slots[1].Count, 1u);
}

TEST_F(PacketDirectTest, ChecksumTypesAndTheVlanWord)
{
    G7PD_QUEUE_CTX* q = AllocTx(OpenRss());
    ASSERT_NE(q, nullptr);
    struct Case {
        ULONG offload, requests;
        bool ipv6;
        USHORT vlan;
        ULONG64 want;
    } cases[] = {
        {PD_BUFFER_TX_IPV4, PD_BUFFER_TX_CSUM_TCP | PD_BUFFER_TX_CSUM_IP, false, 0, 8ull << 40 | 24ull << 20},
        {PD_BUFFER_TX_IPV4, PD_BUFFER_TX_CSUM_UDP, false, 0, 9ull << 40 | 24ull << 20},
        {PD_BUFFER_TX_IPV4, PD_BUFFER_TX_CSUM_IP, false, 0, 1ull << 63 | 12ull << 40 | 24ull << 20},
        {PD_BUFFER_TX_IPV6, PD_BUFFER_TX_CSUM_TCP, true, 0, 10ull << 40 | 40ull << 20},
        {PD_BUFFER_TX_IPV6, PD_BUFFER_TX_CSUM_UDP, true, 0, 11ull << 40 | 40ull << 20},
        {PD_BUFFER_TX_IPV6, PD_BUFFER_TX_CSUM_IP, true, 0, 1ull << 63 | 12ull << 40 | 40ull << 20},
        {0, PD_BUFFER_TX_CSUM_TCP, false, 0, 0x8000000000000000ull},
        {PD_BUFFER_TX_IPV4, 0, false, 0, 0xC000000000000000ull},
        // Priority 5, CFI, VLAN 0x123: TCI 0xB123; a word below 16 (VLAN 0) adds nothing.
        {PD_BUFFER_TX_IPV4, 0, false, 0x123 << 4 | 1 << 3 | 5, 0xC000000000000000ull | 0xB123ull << 44 | 1ull << 60},
        {PD_BUFFER_TX_IPV4, 0, false, 0x0F, 0xC000000000000000ull},
    };
    ULONG descriptor = 0;
    for (const Case& c : cases) {
        auto& b = Buffers(1, 80, c.ipv6 ? Ipv6Frame() : Ipv4TcpFrame());
        b[0].TxOffloadInfo = c.offload;
        b[0].TxChecksumRequests = c.requests;
        b[0].Ieee8021qInfo = c.vlan;
        PD_BUFFER* post = &b[0];
        PD_BUFFER** tail = nullptr;
        G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 0);
        EXPECT_EQ(ControlWord(q, descriptor), c.want) << std::hex << c.offload << " " << c.requests << " " << c.vlan;
        descriptor++;
    }
}

TEST_F(PacketDirectTest, RingTakesOneBufferLessThanItsSlots)
{
    G7PD_QUEUE_CTX* q = AllocTx(OpenRss());
    ASSERT_NE(q, nullptr);
    const ULONG slots = q->Qp->TxRing.Size;
    auto& bufs = Buffers(slots, 60);
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER** tail = nullptr;
    G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 0);
    EXPECT_EQ(q->InFlight, slots - 1);
    EXPECT_EQ(post, &bufs[slots - 1]);
    // Full: a further call posts nothing and leaves the list as it is.
    G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 0);
    EXPECT_EQ(q->InFlight, slots - 1);
    EXPECT_EQ(post, &bufs[slots - 1]);
    EXPECT_EQ(post->NextPDBuffer, nullptr);
}

TEST_F(PacketDirectTest, TransmitQueueTableAndCounters)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE, 19), nullptr);
    std::vector<G7PD_QUEUE_CTX*> qs;
    for (int i = 0; i < 5; i++) qs.push_back(AllocTx(p));
    ASSERT_EQ(p->TxQueueCount, 5u);
    auto* c0 = static_cast<G7PD_COUNTER_CTX*>(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE));
    ASSERT_NE(c0, nullptr);
    EXPECT_EQ(c0->QueueMask, 0xFFFFFFFFu);
    auto* c1 = static_cast<G7PD_COUNTER_CTX*>(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE));
    auto* c2 = static_cast<G7PD_COUNTER_CTX*>(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE));
    EXPECT_EQ(c0->QueueMask, 0b01001u);
    EXPECT_EQ(c1->QueueMask, 0b10010u);
    EXPECT_EQ(c2->QueueMask, 0b00100u);

    // Traffic on queues 0 and 3 reaches counter 0 only.
    for (int i : {0, 3}) {
        auto& b = Buffers(2, 100);
        PD_BUFFER* post = &b[0];
        PD_BUFFER** tail = nullptr;
        G7PD_PDPostAndDrainTx(&qs[i]->NdisQueue, &post, &tail, 0);
    }
    NDIS_PD_COUNTER_VALUE v{};
    EXPECT_EQ(G7PD_PDQueryCounter(c0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Packets, 4u);
    EXPECT_EQ(v.Bytes, 400u);
    EXPECT_EQ(G7PD_PDQueryCounter(c1, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Packets, 0u);

    // A freed queue leaves the table at once; a freed counter leaves the assignment.
    FreeTx(qs[3]);
    EXPECT_EQ(p->TxQueues[3], nullptr);
    EXPECT_EQ(G7PD_PDQueryCounter(c0, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Packets, 2u);
    FreeCounter(c1);
    EXPECT_EQ(p->CounterCount, 2u);
    EXPECT_EQ(c0->QueueMask & 1u, 1u);
    EXPECT_EQ(c2->QueueMask & 2u, 2u);

    // 16 places: the freed one is taken again, a 17th queue is refused.
    for (int i = 0; i < 12; i++) ASSERT_NE(AllocTx(p), nullptr) << i;
    EXPECT_EQ(p->TxQueueCount, 16u);
    EXPECT_EQ(AllocTx(p), nullptr);
    // A 17th counter is handed out but not stored.
    for (int i = 0; i < 14; i++) ASSERT_NE(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE), nullptr);
    EXPECT_EQ(p->CounterCount, 16u);
    auto* extra = static_cast<G7PD_COUNTER_CTX*>(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE));
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(p->CounterCount, 16u);
    EXPECT_EQ(extra->QueueMask, 0u);
}

// At the information level the counter slots tell only a counter being freed; its
// allocation is told at the verbose level.
TEST_F(PacketDirectTest, CounterSlotsTraceAtTheirLevels)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    const std::string tag = "[nic" + std::to_string(G7Nic_AdapterNumber(nic(a_))) + "]";
    const ULONG level = WindbgTraceLevel;
    const ULONG flags = WindbgTraceFlags;
    WindbgTraceFlags |= TRACE_FLAG_PD;
    struct Row {
        ULONG level;
        size_t allocTold, freeTold;
    } rows[] = {{TRACE_LEVEL_INFORMATION, 0, 1}, {TRACE_LEVEL_VERBOSE, 1, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.level);
        WindbgTraceLevel = row.level;
        const size_t allocBefore = g7::TraceCount(machine(), tag + "  >");
        const size_t freeBefore = g7::TraceCount(machine(), tag + ">");
        const size_t freeEndBefore = g7::TraceCount(machine(), tag + " <");
        NDIS_PD_COUNTER_HANDLE c = AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE);
        ASSERT_NE(c, nullptr);
        FreeCounter(c);
        EXPECT_EQ(g7::TraceCount(machine(), tag + "  >") - allocBefore, row.allocTold);
        EXPECT_EQ(g7::TraceCount(machine(), tag + ">") - freeBefore, row.freeTold);
        EXPECT_EQ(g7::TraceCount(machine(), tag + " <") - freeEndBefore, row.freeTold);
    }
    WindbgTraceLevel = level;
    WindbgTraceFlags = flags;
}

TEST_F(PacketDirectTest, CounterBlockOfTheQueueParametersFollowsTheQueue)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ULONG64 block[2] = {};
    G7PD_QUEUE_CTX* q = AllocTx(p, block);
    ASSERT_NE(q, nullptr);
    auto& b = Buffers(3, 90);
    PD_BUFFER* post = &b[0];
    PD_BUFFER** tail = nullptr;
    G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 0);
    EXPECT_EQ(block[0], 3u);
    EXPECT_EQ(block[1], 270u);
}

TEST_F(PacketDirectTest, AcquireChecksTheCallersArraysThenTakesAndRestoresRss)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    const ULONG n = G7Nic_RssEthRxQueueCount(nic(a_));
    ASSERT_GE(n, 2u);
    const USHORT vi = nic(a_)->Common.LldPort.ViId;
    const auto before = adapter().ViReceiveState(vi);
    ASSERT_TRUE(before.has_value());

    std::vector<NDIS_PD_QUEUE*> queues(n + 1, nullptr);
    std::vector<NDIS_PD_QUEUE_PARAMETERS> params(n + 1);
    ULONG count = 0, size = 0, element = 0;
    EXPECT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, n);
    count = n - 1;
    size = 56 * n;
    EXPECT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, n);
    size = 56 * n - 1;
    EXPECT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 56 * n);
    EXPECT_EQ(queues[0], nullptr);

    AdapterTakesRequests(true);
    ASSERT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element), STATUS_SUCCESS);
    machine().Drain();
    acquired_.push_back(p);
    EXPECT_EQ(element, 56u);
    EXPECT_EQ(queues[n], nullptr);
    const auto during = adapter().ViReceiveState(vi);
    ASSERT_TRUE(during.has_value());
    for (ULONG i = 0; i < n; i++) {
        auto* q = reinterpret_cast<G7PD_QUEUE_CTX*>(queues[i]);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q->NdisQueue.Header.Type, NDIS_PD_QUEUE_TYPE_RECEIVE);
        EXPECT_EQ(q->NdisQueue.Dispatch, &G7PD_RxQueueDispatch);
        EXPECT_EQ(p->RxQueues[i], q);
        // The queue keeps the processor it reported, not a pointer into the caller's array.
        EXPECT_EQ(q->NamesProcessor, TRUE);
        EXPECT_EQ(q->Processor.Group, params[i].Group);
        EXPECT_EQ(1ull << q->Processor.Number, params[i].Affinity);
        EXPECT_EQ(params[i].Header.Size, 56);
        EXPECT_EQ(params[i].QueueType, 1u);
        EXPECT_EQ(params[i].QueueSize, 1023u);
        // The buffer length is what the adapter fills: of its free-list sizes (2048,
        // 4096, 9216, 16384, 65536, 2048, 1536, 9216) the smallest that holds a frame
        // of the 1500-byte MTU, at index 6; not the frame's 1518 bytes.
        EXPECT_EQ(params[i].MaximumPartialBufferCount, 1536u);
        EXPECT_EQ(q->FlBufSizeIdx, 6u);
        EXPECT_EQ(params[i].Affinity, 1ull << nic(a_)->RespQue[i].TargetProcessor.Number);
        EXPECT_EQ(params[i].CounterHandle, q->OwnCounter);
        EXPECT_EQ(q->OwnCounter->QueueMask, 1u << i);
        EXPECT_EQ(during->rss_table.at(i) % 0x10000, q->Qp->RxIq.Id) << i;
    }
    EXPECT_EQ(during->rss_default_queue, reinterpret_cast<G7PD_QUEUE_CTX*>(queues[0])->Qp->RxIq.Id);

    AdapterTakesRequests(true);
    G7PD_PDOffRssReceiveQueues(p);
    acquired_.clear();
    machine().Drain();
    EXPECT_EQ(p->RxQueues[0], nullptr);
    const auto after = adapter().ViReceiveState(vi);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->rss_table, before->rss_table);
}

TEST_F(PacketDirectTest, AcquireFailsWithoutAFreeListBufferSizeAndLeavesRssAlone)
{
    // The virtual function's form of the look-up answers -1 when no size fits: that
    // index must never reach a free-list address.
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    const NIC_MODE_OPS* saved = nic(a_)->NicModeOps;
    NIC_MODE_OPS failing = *saved;
    failing.FindFlBufSizeIdx = [](CommonCtx*, ULONG) -> LONG { return -1; };
    nic(a_)->NicModeOps = &failing;
    const USHORT vi = nic(a_)->Common.LldPort.ViId;
    const auto before = adapter().ViReceiveState(vi);
    const ULONG n = G7Nic_RssEthRxQueueCount(nic(a_));
    std::vector<NDIS_PD_QUEUE*> queues(n, nullptr);
    std::vector<NDIS_PD_QUEUE_PARAMETERS> params(n);
    ULONG count = n, size = 56 * n, element = 0;
    AdapterTakesRequests(true);
    const NTSTATUS s = G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element);
    machine().Drain();
    nic(a_)->NicModeOps = saved;
    EXPECT_EQ(s, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p->RxQueueCount, 0u);
    EXPECT_EQ(queues[0], nullptr);
    EXPECT_EQ(adapter().ViReceiveState(vi)->rss_table, before->rss_table);
}

// The RSS table or the VI's RSS set-up refused by the bus: the acquire fails and gives
// back what it did (steering as before, no queue left), since NDIS releases only what
// it acquired; the next acquire is taken, and a close needs no release first.
TEST_F(PacketDirectTest, AnAcquireTheBusRefusesSteeringToLeavesNoQueuesBehind)
{
    for (ULONG command : {(ULONG)G7_SET_RSS_TABLE, (ULONG)G7_CONFIG_RSS}) {
        SCOPED_TRACE(command);
        G7PD_PROVIDER_CTX* p = OpenRss();
        ASSERT_NE(p, nullptr);
        const USHORT vi = nic(a_)->Common.LldPort.ViId;
        const auto before = adapter().ViReceiveState(vi);
        ASSERT_TRUE(before.has_value());
        const ULONG n = G7Nic_RssEthRxQueueCount(nic(a_));
        std::vector<NDIS_PD_QUEUE*> queues(n, nullptr);
        std::vector<NDIS_PD_QUEUE_PARAMETERS> params(n);
        ULONG count = n, size = 56 * n, element = 0;
        AdapterTakesRequests(true);
        bus(a_).InjectCommandFailure(command, -5);
        EXPECT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element),
                  STATUS_UNSUCCESSFUL);
        machine().Drain();
        EXPECT_EQ(p->RxQueueCount, 0u);
        for (ULONG i = 0; i < n; i++) {
            EXPECT_EQ(p->RxQueues[i], nullptr) << i;
            EXPECT_EQ(queues[i], nullptr) << i;
        }
        const auto after = adapter().ViReceiveState(vi);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->rss_table, before->rss_table);
        EXPECT_EQ(after->rss_default_queue, before->rss_default_queue);
        ASSERT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params.data(), &size, &element),
                  STATUS_SUCCESS);
        machine().Drain();
        G7PD_PDOffRssReceiveQueues(p);
        machine().Drain();
        EXPECT_EQ(Close(p), NDIS_STATUS_SUCCESS);
        providers_.erase(std::find(providers_.begin(), providers_.end(), p));
    }
}

class PacketDirectRxTest : public PacketDirectTest {
protected:
    void SetUp() override
    {
        PacketDirectTest::SetUp();
        p_ = OpenRss();
        ASSERT_NE(p_, nullptr);
        const ULONG n = G7Nic_RssEthRxQueueCount(nic(a_));
        queues_.assign(n, nullptr);
        params_.resize(n);
        ULONG count = n, size = 56 * n, element = 0;
        AdapterTakesRequests(true);
        ASSERT_EQ(G7PD_PDOnRssReceiveQueues(p_, 0, queues_.data(), &count, params_.data(), &size, &element),
                  STATUS_SUCCESS);
        machine().Drain();
        acquired_.push_back(p_);
        AdapterTakesRequests(false);
        q_ = reinterpret_cast<G7PD_QUEUE_CTX*>(queues_[0]);
    }
    // Posts `n` buffers of `length` on the first queue and has the adapter fill the first
    // of them with a 60-byte frame, which no drain has taken yet: the buffers.
    std::vector<PD_BUFFER>& PostWithOneFrame(ULONG n, ULONG length)
    {
        auto& bufs = Buffers(n, length);
        PD_BUFFER* post = &bufs[0];
        PD_BUFFER** tail = nullptr;
        G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0);
        EXPECT_EQ(post, nullptr) << "every buffer posted";
        CompleteRx(q_, 60);
        return bufs;
    }
    G7PD_PROVIDER_CTX* p_ = nullptr;
    std::vector<NDIS_PD_QUEUE*> queues_;
    std::vector<NDIS_PD_QUEUE_PARAMETERS> params_;
    G7PD_QUEUE_CTX* q_ = nullptr;
};

TEST_F(PacketDirectRxTest, FreeListDoorbellOnTheEighthBufferAndDescriptorsWithTheSizeIndex)
{
    auto& bufs = Buffers(8, 0);
    const G7PD_RX_FL& fl = q_->Qp->RxFl;
    const size_t logAt = adapter().KernelDoorbellLog().size();
    PD_BUFFER** tail = nullptr;
    for (ULONG i = 0; i < 8; i++) {
        bufs[i].NextPDBuffer = nullptr;
        PD_BUFFER* post = &bufs[i];
        G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0);
        EXPECT_EQ(post, nullptr);
        EXPECT_EQ(QueueDoorbells(fl.Id, logAt).size(), i == 7 ? 1u : 0u) << i;
    }
    EXPECT_EQ(QueueDoorbells(fl.Id, logAt), std::vector<ULONG>{fl.Id << 15 | 0x6000 | 1});
    EXPECT_EQ(G7GetBe64(fl.Ring + 3 * 8), (bufs[3].DataBufferDmaLogicalAddress + 64) | q_->FlBufSizeIdx);
    EXPECT_EQ(q_->InFlight, 8u);
}

TEST_F(PacketDirectRxTest, CompletionsSetLengthFlagsAndHashAndComeBackInOrder)
{
    auto& bufs = Buffers(7, 0);
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0), 0u);
    EXPECT_EQ(q_->InFlight, 7u);
    // The checksum table: k (byte 22 bits 4-5) by A (byte 17 bit 7) / B (bit 6) / neither.
    struct Case {
        UCHAR b9, b17, b22;
        ULONG hash;
        ULONG flags;
    } cases[] = {
        {0x10, 0x80, 0x00, 0, 0x03},       {0x10, 0x40, 0x10, 0, 0x0C},
        {0x10, 0x00, 0x20, 0, 0x01},       {0x10, 0x80, 0x30, 0, 0x18},
        {0x90, 0x80, 0x00, 0, 0x00},  // bit 7 of byte 9: no checksum results
        {0x10, 0x80, 0x00, 0x12345678, 0x43}, {0x00, 0x00, 0x00, 0, 0x00},
    };
    for (const Case& c : cases) CompleteRx(q_, 100, c.b9, c.b17, c.b22, c.hash);
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0), 0u);
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 3), 3u);
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 4u);
    const auto back = Drained(drained);
    ASSERT_EQ(back.size(), 7u);
    for (ULONG i = 0; i < 7; i++) {
        EXPECT_EQ(back[i], &bufs[i]);
        EXPECT_EQ(bufs[i].DataLength, 100u);
        EXPECT_EQ(bufs[i].RxFilterContextOrFlags, cases[i].flags) << i;
    }
    EXPECT_EQ(bufs[5].RxHashValue, 0x12345678u);
    EXPECT_EQ(q_->Packets, 7u);
    EXPECT_EQ(q_->Bytes, 700u);
    NDIS_PD_COUNTER_VALUE v{};
    EXPECT_EQ(G7PD_PDQueryCounter(q_->OwnCounter, &v), STATUS_SUCCESS);
    EXPECT_EQ(v.Packets, 7u);
}

// A length the adapter reports past the buffer's room (DataBufferSize - DataStart) is no
// frame the client can read: it is counted and dropped, and the buffer still comes back,
// empty, in its place.
TEST_F(PacketDirectRxTest, ALengthPastTheBuffersRoomIsDroppedAndTheBufferComesBackEmpty)
{
    auto& bufs = Buffers(5, 0);
    // The fifth buffer has just the room the queue asks for.
    const ULONG length = params_[0].MaximumPartialBufferCount;
    ASSERT_LT(length + 64, bufs[4].DataBufferSize);
    bufs[4].DataBufferSize = bufs[4].DataStart + length;
    const ULONG room = bufs[0].DataBufferSize - bufs[0].DataStart;
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0), 0u);
    struct Case {
        USHORT reported;
        ULONG delivered;
    } cases[] = {
        {static_cast<USHORT>(room), room}, {static_cast<USHORT>(room + 1), 0}, {0xFFFF, 0}, {60, 60},
        {static_cast<USHORT>(length + 1), 0},
    };
    for (const Case& c : cases) CompleteRx(q_, c.reported);
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 5u);
    const auto back = Drained(drained);
    ASSERT_EQ(back.size(), 5u);
    for (ULONG i = 0; i < 5; i++) {
        EXPECT_EQ(back[i], &bufs[i]) << i;
        EXPECT_EQ(bufs[i].DataLength, cases[i].delivered) << i;
    }
    EXPECT_EQ(q_->Qp->RxIq.OversizeFrames, 3u);
    EXPECT_EQ(q_->Packets, 2u);
    EXPECT_EQ(q_->Bytes, room + 60ull);
    EXPECT_EQ(q_->InFlight, 0u);
}

// The adapter fills a posted buffer up to the queue's buffer length (reported at the
// acquire) from the address it is given, and takes that address's low bits as the size
// index: a buffer with less room, or whose data does not start on that boundary, is not
// posted. It stays, with those after it, at the head of the caller's list; the buffers
// before it are posted.
TEST_F(PacketDirectRxTest, ABufferTheAdapterCouldOverrunIsNotPosted)
{
    const ULONG length = params_[0].MaximumPartialBufferCount;
    ASSERT_GT(length, 0u);
    struct Case {
        const char* name;
        ULONG size;  // the buffer's size; its data starts at 64
        USHORT start;
        bool posted;
    } cases[] = {
        {"room for the queue's length", 64 + length, 64, true},
        {"a byte short", 64 + length - 1, 64, false},
        {"data start at the end", 2048, 2048, false},
        {"data start past the end", 2048, 4000, false},
        {"data start off the 16-byte boundary", 2048, 66, false},
        {"data start on the boundary past 64", 2048, 80, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& bufs = Buffers(3, 0);
        bufs[1].DataBufferSize = c.size;
        bufs[1].DataStart = c.start;
        const ULONG before = q_->InFlight;
        const ULONG pidx = q_->Qp->RxFl.Pidx;
        PD_BUFFER* post = &bufs[0];
        PD_BUFFER** tail = nullptr;
        PD_POST_AND_DRAIN_ARG arg{};
        arg.PostBufferListHead = post;
        arg.DrainBufferListTail = tail;
        G7PD_PDPostAndDrainRxEx(&q_->NdisQueue, &arg);
        if (c.posted) {
            EXPECT_EQ(arg.PostBufferListHead, nullptr);
            EXPECT_EQ(arg.PostCount, 3u);
            EXPECT_EQ(q_->InFlight, before + 3);
        } else {
            EXPECT_EQ(arg.PostBufferListHead, &bufs[1]);
            EXPECT_EQ(bufs[1].NextPDBuffer, &bufs[2]);
            EXPECT_EQ(arg.PostCount, 1u);
            EXPECT_EQ(q_->InFlight, before + 1);
            EXPECT_EQ(q_->Qp->RxFl.Shadow[pidx], &bufs[0]);
            EXPECT_EQ(q_->Qp->RxFl.Pidx, (pidx + 1) % q_->Qp->RxFl.Size);
        }
        // What was posted comes back as the adapter fills it.
        const ULONG posted = q_->InFlight - before;
        for (ULONG i = 0; i < posted; i++) CompleteRx(q_, 60);
        PD_BUFFER* none = nullptr;
        PD_BUFFER* drained = nullptr;
        PD_BUFFER** drainTail = &drained;
        EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &none, &drainTail, 32), posted);
    }
}

TEST_F(PacketDirectRxTest, FlushStopsTheQueueAndTheNextDrainGivesEveryBufferBack)
{
    PostWithOneFrame(5, 0);
    const size_t mbox = adapter().MailboxLog().size();
    G7PD_PDFlushRxQueue(&q_->NdisQueue);
    const auto log = adapter().MailboxLog();
    ASSERT_EQ(log.size(), mbox + 1);
    const auto& cmd = log.back();
    EXPECT_EQ(G7GetBe32(cmd.data()), 0x10900000u | nic(a_)->Common.PfNumber << 8);
    EXPECT_EQ(G7GetBe32(cmd.data() + 4), 0x08000004u);
    EXPECT_EQ(G7GetBe16(cmd.data() + 10), q_->Qp->RxIq.Id);
    EXPECT_EQ(G7GetBe16(cmd.data() + 12), q_->Qp->RxFl.Id);
    EXPECT_EQ(G7GetBe16(cmd.data() + 14), 0xFFFF);
    PD_BUFFER* none = nullptr;
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &none, &tail, 32), 5u);
    EXPECT_EQ(Drained(drained).size(), 5u);
    EXPECT_EQ(q_->InFlight, 0u);
}

TEST_F(PacketDirectRxTest, FlushTellsItsQueueAndARefusedOneKeepsTheBuffersPosted)
{
    const ULONG level = WindbgTraceLevel;
    const ULONG flags = WindbgTraceFlags;
    WindbgTraceLevel = TRACE_LEVEL_INFORMATION;
    WindbgTraceFlags |= TRACE_FLAG_PD;
    const std::string told = "disable_recv iq cntxt_id " + std::to_string(q_->Qp->RxIq.Id);
    G7PD_PDFlushRxQueue(&q_->NdisQueue);
    EXPECT_EQ(g7::TraceCount(machine(), told), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "mbox command failed"), 0u);

    // A refused command is told too, each time it is sent. Refused every time, the stop
    // leaves the adapter free to fill the posted buffers: none comes back, and a frame it
    // writes afterwards lands in the first of them.
    auto& bufs = Buffers(2, 0);
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0);
    adapter().InjectMailboxFailureWhen([](const uint8_t* c, ULONG) { return G7GetBe32(c) >> 20 == 0x109; }, -5,
                                       G7PD_FLUSH_STOP_ATTEMPTS);
    G7PD_PDFlushRxQueue(&q_->NdisQueue);
    EXPECT_EQ(g7::TraceCount(machine(), told), 1u + G7PD_FLUSH_STOP_ATTEMPTS);
    EXPECT_EQ(g7::TraceCount(machine(), "disable_recv mbox command failed with -5"), G7PD_FLUSH_STOP_ATTEMPTS);
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 0u);
    EXPECT_EQ(q_->InFlight, 2u);
    CompleteRx(q_, 60);
    ASSERT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 1u);
    ASSERT_EQ(Drained(drained).size(), 1u);
    EXPECT_EQ(drained, &bufs[0]);
    EXPECT_EQ(bufs[0].DataLength, 60u);
    EXPECT_EQ(q_->InFlight, 1u);
    WindbgTraceLevel = level;
    WindbgTraceFlags = flags;
}

// A buffer the flush hands back without a frame says so with a length of 0, whatever
// length it was posted with (a client reposts a buffer as it drained it); a frame the
// drains took before the flush keeps its length.
TEST_F(PacketDirectRxTest, BuffersAFlushHandsBackWithoutAFrameHaveNoLength)
{
    auto& bufs = PostWithOneFrame(4, 100);
    PD_BUFFER* none = nullptr;
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    ASSERT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &none, &tail, 1), 1u);
    EXPECT_EQ(drained, &bufs[0]);
    EXPECT_EQ(bufs[0].DataLength, 60u);
    G7PD_PDFlushRxQueue(&q_->NdisQueue);
    drained = nullptr;
    tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &none, &tail, 32), 3u);
    const auto back = Drained(drained);
    ASSERT_EQ(back.size(), 3u);
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(back[i], &bufs[i + 1]) << i;
        EXPECT_EQ(bufs[i + 1].DataLength, 0u) << i;
    }
    EXPECT_EQ(bufs[0].DataLength, 60u);
}

// Frames the adapter wrote before the stop held, and no drain took yet, are not lost by
// the flush: they come back in their buffers with length, flags and hash, and are
// counted. Their entries are used up with them, so a buffer posted after the flush is
// never handed one of those frames.
TEST_F(PacketDirectRxTest, AFlushKeepsTheFramesTheAdapterDeliveredBeforeItsStop)
{
    auto& bufs = Buffers(4, 100);
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0);
    ASSERT_EQ(q_->InFlight, 4u);
    const ULONG64 packets = q_->Packets;
    const ULONG64 bytes = q_->Bytes;
    CompleteRx(q_, 60);
    CompleteRx(q_, 70, 0x10, 0x80, 0x00, 0x12345678);
    G7PD_PDFlushRxQueue(&q_->NdisQueue);
    EXPECT_EQ(q_->Packets, packets + 2);
    EXPECT_EQ(q_->Bytes, bytes + 130);
    ASSERT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 4u);
    const auto back = Drained(drained);
    ASSERT_EQ(back.size(), 4u);
    const ULONG lengths[] = {60, 70, 0, 0};
    for (ULONG i = 0; i < 4; i++) {
        EXPECT_EQ(back[i], &bufs[i]) << i;
        EXPECT_EQ(bufs[i].DataLength, lengths[i]) << i;
    }
    EXPECT_EQ(bufs[1].RxFilterContextOrFlags, 0x43u);
    EXPECT_EQ(bufs[1].RxHashValue, 0x12345678u);
    EXPECT_EQ(q_->InFlight, 0u);

    // A buffer posted afterwards waits for a frame of its own.
    auto& later = Buffers(1, 100);
    post = &later[0];
    drained = nullptr;
    tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 0u);
    EXPECT_EQ(drained, nullptr);
    EXPECT_EQ(q_->InFlight, 1u);
}

// The client has no way to learn that a flush failed: it drains until every buffer it
// posted is back. A stop the firmware refused or left unanswered only for a while is
// sent again, and once it holds, every posted buffer comes back on the next drain.
TEST_F(PacketDirectRxTest, AFlushWhoseStopIsRefusedForAWhileStillGivesEveryBufferBack)
{
    ASSERT_GE(G7PD_FLUSH_STOP_ATTEMPTS, 3u);
    struct Case {
        const char* name;
        int result;
        ULONG refusals;
    } cases[] = {
        {"refused once", -12, 1},
        {"unanswered twice", -110, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& bufs = Buffers(4, 0);
        PD_BUFFER* post = &bufs[0];
        PD_BUFFER* drained = nullptr;
        PD_BUFFER** tail = &drained;
        G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 0);
        ASSERT_EQ(q_->InFlight, 4u);
        adapter().InjectMailboxFailureWhen([](const uint8_t* cmd, ULONG) { return G7GetBe32(cmd) >> 20 == 0x109; },
                                           c.result, c.refusals);
        const size_t mbox = adapter().MailboxLog().size();
        G7PD_PDFlushRxQueue(&q_->NdisQueue);
        // Each stop sent names the same queue and free list.
        const auto log = adapter().MailboxLog();
        ASSERT_EQ(log.size(), mbox + c.refusals + 1);
        for (size_t i = mbox; i < log.size(); i++) {
            EXPECT_EQ(G7GetBe32(log[i].data()) >> 20, 0x109u) << i;
            EXPECT_EQ(G7GetBe16(log[i].data() + 10), q_->Qp->RxIq.Id) << i;
            EXPECT_EQ(G7GetBe16(log[i].data() + 12), q_->Qp->RxFl.Id) << i;
        }
        EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 4u);
        const auto back = Drained(drained);
        ASSERT_EQ(back.size(), 4u);
        for (ULONG i = 0; i < 4; i++) EXPECT_EQ(back[i], &bufs[i]) << i;
        EXPECT_EQ(q_->InFlight, 0u);
        EXPECT_EQ(q_->Completed, 0u);
        EXPECT_EQ(q_->Qp->RxFl.InUse, 0u);
        // The queue is stopped: nothing further is handed back.
        drained = nullptr;
        tail = &drained;
        EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &post, &tail, 32), 0u);
    }
}

// An entry the adapter rewrote after the driver took it means the CQ overflowed: no
// transmit completion is taken from it any more, and the buffers stay in flight.
TEST_F(PacketDirectRxTest, ARewrittenTransmitCompletionStopsTheQueuesCompletions)
{
    G7PD_QUEUE_CTX* tx = AllocTx(p_);
    ASSERT_NE(tx, nullptr);
    xriw_hw_cq& cq = to_xriw_cq(tx->Qp->SendCq->IbCq)->cq;
    auto& bufs = Buffers(2, 60);
    bufs[0].NextPDBuffer = nullptr;
    PD_BUFFER* post = &bufs[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 0);
    CompleteTx(tx);
    ASSERT_EQ(G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 4), 1u);
    post = &bufs[1];
    G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 0);
    CompleteTx(tx);
    cq.queue[63] ^= 1;  // the entry already taken changes under the driver
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 4), 0u);
    EXPECT_EQ(cq.error, 1);
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 4), 0u);
    EXPECT_EQ(tx->InFlight, 1u);
    ULONG64 depth = 0;
    EXPECT_EQ(G7PD_PDQueryQueueDepth(&tx->NdisQueue, &depth), STATUS_SUCCESS);
    EXPECT_EQ(depth, 1u);
    cq.error = 0;  // the queue's teardown takes what is left
}

TEST_F(PacketDirectRxTest, DrainNotificationOnceAndQueueControl)
{
    G7PD_QUEUE_CTX* tx = AllocTx(p_);
    ASSERT_NE(tx, nullptr);
    for (G7PD_QUEUE_CTX* q : {q_, tx}) {
        ib_cq* cq = q == q_ ? q->Qp->RecvCq->IbCq : q->Qp->SendCq->IbCq;
        EXPECT_EQ(cq->cq_context, q);
        const uint64_t before = NdisPDDrainNotifications(q);
        cq->comp_handler(cq, cq->cq_context);  // not armed: nothing
        EXPECT_EQ(NdisPDDrainNotifications(q), before);
        EXPECT_EQ(G7PD_PDRequestDrainNotification(&q->NdisQueue), STATUS_SUCCESS);
        const xriw_hw_cq& hw = to_xriw_cq(cq)->cq;
        EXPECT_EQ(hw.queue[hw.size * 64 + XRIW_CQ_STATUS_ARMED], 1);
        cq->comp_handler(cq, cq->cq_context);
        cq->comp_handler(cq, cq->cq_context);
        EXPECT_EQ(NdisPDDrainNotifications(q), before + 1);
        NdisForgetPDQueue(q);
    }
    // Threshold (code 1) shows in the argument-block form; moderation (code 2) needs
    // the queue's CQs, a receive queue's on its processor.
    ULONG value = 2;
    EXPECT_EQ(G7PD_PDQueueControl(&tx->NdisQueue, 0, 1, &value, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(tx->Threshold, 2u);
    auto& bufs = Buffers(3, 60);
    PD_POST_AND_DRAIN_ARG arg{};
    arg.PostBufferListHead = &bufs[0];
    arg.MaxDrainCount = 0;
    G7PD_PDPostAndDrainTxEx(&tx->NdisQueue, &arg);
    EXPECT_EQ(arg.PostCount, 3u);
    EXPECT_EQ(arg.ThresholdReached, 1u);
    value = 25000;
    EXPECT_EQ(G7PD_PDQueueControl(&tx->NdisQueue, 0, 2, &value, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(tx->ModerationUs, 25u);
    value = 50000;
    EXPECT_EQ(G7PD_PDQueueControl(&q_->NdisQueue, 0, 2, &value, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(q_->ModerationUs, 50u);
    EXPECT_EQ(G7PD_PDQueueControl(&q_->NdisQueue, 1, 1, &value, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(q_->Threshold, 0u);
    machine().Drain();
}

// A surprise removal takes the iWARP device with the providers' queue pairs, CQs and
// protection domain on it. What the client does after it touches the device no more:
// its queues post nothing and hand back every buffer it had posted, a flush or a
// moderation change asks the adapter nothing, new queues are refused, and the release
// of its receive queues, the free of its transmit queue and its close all succeed (the
// fixture's teardown does them; the verifier sees nothing left).
TEST_F(PacketDirectRxTest, AfterASurpriseRemovalTheQueuesAreShellsAndEverythingGoesBack)
{
    G7PD_QUEUE_CTX* tx = AllocTx(p_);
    ASSERT_NE(tx, nullptr);
    auto& txBufs = Buffers(3, 60);
    PD_BUFFER* txPost = &txBufs[0];
    PD_BUFFER** unused = nullptr;
    G7PD_PDPostAndDrainTx(&tx->NdisQueue, &txPost, &unused, 0);
    ASSERT_EQ(tx->InFlight, 3u);
    // Receive buffers posted with a length left from an earlier frame.
    auto& rxBufs = Buffers(5, 100);
    PD_BUFFER* rxPost = &rxBufs[0];
    G7PD_PDPostAndDrainRx(&q_->NdisQueue, &rxPost, &unused, 0);
    ASSERT_EQ(q_->InFlight, 5u);

    g7::NdisDevicePnPEventNotify(ndis(a_), NdisDevicePnPEventSurpriseRemoved);
    machine().Drain();
    EXPECT_EQ(p_->IwDev, nullptr);
    EXPECT_EQ(p_->Pd, nullptr);

    // Posted buffers come back, in order; new ones stay the caller's.
    auto& more = Buffers(2, 60);
    for (G7PD_QUEUE_CTX* q : {tx, q_}) {
        SCOPED_TRACE(q == tx ? "transmit" : "receive");
        PD_BUFFER* post = &more[0];
        PD_BUFFER* drained = nullptr;
        PD_BUFFER** tail = &drained;
        const bool transmit = q == tx;
        const ULONG n = transmit ? G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 32)
                                 : G7PD_PDPostAndDrainRx(&q->NdisQueue, &post, &tail, 32);
        EXPECT_EQ(post, &more[0]);
        const auto back = Drained(drained);
        ASSERT_EQ(n, transmit ? 3u : 5u);
        ASSERT_EQ(back.size(), n);
        for (ULONG i = 0; i < n; i++) {
            EXPECT_EQ(back[i], transmit ? &txBufs[i] : &rxBufs[i]) << i;
            // A receive buffer comes back without a frame; a transmit one as it was sent.
            EXPECT_EQ(back[i]->DataLength, transmit ? 60u : 0u) << i;
        }
        EXPECT_EQ(q->InFlight, 0u);
        PD_POST_AND_DRAIN_ARG arg{};
        arg.PostBufferListHead = &more[0];
        arg.MaxDrainCount = 32;
        EXPECT_EQ(transmit ? G7PD_PDPostAndDrainTxEx(&q->NdisQueue, &arg) : G7PD_PDPostAndDrainRxEx(&q->NdisQueue, &arg),
                  0u);
        EXPECT_EQ(arg.PostCount, 0u);
        EXPECT_EQ(arg.PostBufferListHead, &more[0]);
        ULONG value = 25000;
        EXPECT_EQ(G7PD_PDQueueControl(&q->NdisQueue, 0, 2, &value, 4, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(G7PD_PDRequestDrainNotification(&q->NdisQueue), STATUS_DEVICE_REMOVED);
    }
    const size_t mbox = adapter().MailboxLog().size();
    G7PD_PDFlushRxQueue(&q_->NdisQueue);
    EXPECT_EQ(adapter().MailboxLog().size(), mbox);

    // Nothing new is built on the gone device.
    NDIS_PD_QUEUE_PARAMETERS params = pdclient::TransmitQueueParameters(1023, nullptr);
    NDIS_PD_QUEUE* q = nullptr;
    EXPECT_EQ(G7PD_PDAllocateQueue(p_, &params, &q), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(q, nullptr);
    G7PD_PDOffRssReceiveQueues(p_);
    acquired_.clear();
    std::vector<NDIS_PD_QUEUE*> queues(queues_.size());
    ULONG count = (ULONG)queues.size(), size = 56 * count, element = 0;
    EXPECT_EQ(G7PD_PDOnRssReceiveQueues(p_, 0, queues.data(), &count, params_.data(), &size, &element),
              STATUS_DEVICE_REMOVED);
    // The client's close reaches the provider through the miniport after the teardown.
    NDIS_PD_CLOSE_PROVIDER_PARAMETERS close = pdclient::CloseParameters(p_);
    NDIS_OID_REQUEST r = CloseRequest(close, sizeof(close));
    FreeTx(tx);
    EXPECT_EQ(G7Nic_MpOidRequest(nic(a_), &r), NDIS_STATUS_SUCCESS);
    providers_.clear();
}

// D3 stops NDK and frees the iWARP device as a removal does: a provider open across it
// is a shell after D0 (its new queues refused), whose queues and close still go back.
TEST_F(PacketDirectRxTest, AProviderOpenAcrossAPowerCycleIsAShellThatStillClosesCleanly)
{
    G7PD_QUEUE_CTX* tx = AllocTx(p_);
    ASSERT_NE(tx, nullptr);
    auto& rxBufs = Buffers(3, 0);
    PD_BUFFER* rxPost = &rxBufs[0];
    PD_BUFFER** unused = nullptr;
    G7PD_PDPostAndDrainRx(&q_->NdisQueue, &rxPost, &unused, 0);
    // The adapter was never restarted: it is paused, as NDIS wants it for a power change.
    // It runs what the driver sends meanwhile.
    AdapterTakesRequests(true);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a_), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a_), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    machine().Drain();
    ASSERT_NE(dev(), nullptr);
    EXPECT_TRUE(G7PD_DeviceGone(p_));
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(&q_->NdisQueue, &rxPost, &tail, 32), 3u);
    NDIS_PD_QUEUE_PARAMETERS params = pdclient::TransmitQueueParameters(1023, nullptr);
    NDIS_PD_QUEUE* q = nullptr;
    EXPECT_EQ(G7PD_PDAllocateQueue(p_, &params, &q), STATUS_DEVICE_REMOVED);
    // A provider opened now stands on the new device.
    G7PD_PROVIDER_CTX* fresh = OpenRss();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->IwDev, dev());
    EXPECT_NE(AllocTx(fresh), nullptr);
    // The fixture's teardown frees the queues and closes both providers.
}

TEST_F(PacketDirectTest, CapabilityIndication)
{
    (void)g7::NdisTakeStatusIndications(ndis(a_));
    EXPECT_EQ(G7Nic_PDIndicateCapabilities(nullptr), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(G7Nic_PDIndicateCapabilities(nic(a_)), STATUS_SUCCESS);
    const auto got = g7::NdisTakeStatusIndications(ndis(a_));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, (NDIS_STATUS)0x40020200);
    const auto& b = got[0].buffer;
    ASSERT_EQ(b.size(), 120u);
    auto u32 = [&](size_t at) {
        ULONG v;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 0x00140180u);
    EXPECT_EQ(b[8], 1);
    EXPECT_EQ(u32(12), 24u);
    EXPECT_EQ(u32(16), 96u);
    EXPECT_EQ(u32(24), 0x005C0180u);
    const ULONG rss = G7Nic_RssEthRxQueueCount(nic(a_));
    const ULONG want[] = {1, 1, 32, 6, 0, rss != 0 ? rss : 1, 1, 1, 1, 1};
    for (size_t i = 0; i < 10; i++) EXPECT_EQ(u32(32 + 4 * i), want[i]) << i;
    for (size_t at = 72; at < 96; at += 4) EXPECT_EQ(u32(at), 0u) << at;
    EXPECT_EQ(u32(96), 5000u);
    EXPECT_EQ(u32(100), 100000u);
    EXPECT_EQ(u32(104), 5000u);
    for (size_t at = 108; at < 120; at += 4) EXPECT_EQ(u32(at), 0u) << at;
}

// A counter handed out past the sixteen the provider keeps is still a counter: a
// transmit queue NDIS gives it to must not take it for a block of two words and write
// its packets and bytes over the record.
TEST_F(PacketDirectTest, AnUnstoredCounterGivenToATransmitQueueStaysACounter)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; i++) ASSERT_NE(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE), nullptr);
    auto* extra = static_cast<G7PD_COUNTER_CTX*>(AllocCounter(p, NDIS_PD_COUNTER_TRANSMIT_QUEUE));
    ASSERT_NE(extra, nullptr);
    ASSERT_EQ(p->CounterCount, 16u);
    G7PD_QUEUE_CTX* q = AllocTx(p, extra);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->CounterBlock, nullptr);
    PostOne(q);
    EXPECT_EQ(extra->Provider, p);
    EXPECT_EQ(extra->Type, (ULONG)NDIS_PD_COUNTER_TRANSMIT_QUEUE);
    // The fixture frees the counter at the end: with its provider pointer overwritten
    // that would follow a packet count as an address.
    if (extra->Provider != p) extra->Provider = p;
}

// A receive queue's own counter, which the provider does not keep in its table either,
// given to a transmit queue is counted as a counter too, not written over.
TEST_F(PacketDirectRxTest, AReceiveQueuesOwnCounterGivenToATransmitQueueStaysACounter)
{
    G7PD_COUNTER_CTX* own = q_->OwnCounter;
    G7PD_QUEUE_CTX* tx = AllocTx(p_, own);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(tx->CounterBlock, nullptr);
    PostOne(tx);
    EXPECT_EQ(own->Provider, p_);
    EXPECT_EQ(own->Type, (ULONG)NDIS_PD_COUNTER_RECEIVE_QUEUE);
    EXPECT_EQ(own->QueueMask, 1u);
    if (own->Provider != p_) own->Provider = p_;
}

// The parameters array of an acquire is the caller's: it may be freed (or reused) as
// soon as the acquire returns. A later moderation request on a receive queue must not
// read it.
TEST_F(PacketDirectTest, ModerationOnAReceiveQueueReadsNothingOfTheAcquiresFreedParameters)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    const ULONG n = G7Nic_RssEthRxQueueCount(nic(a_));
    std::vector<NDIS_PD_QUEUE*> queues(n, nullptr);
    auto* params = new NDIS_PD_QUEUE_PARAMETERS[n];
    ULONG count = n, size = 56 * n, element = 0;
    AdapterTakesRequests(true);
    ASSERT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues.data(), &count, params, &size, &element), STATUS_SUCCESS);
    machine().Drain();
    acquired_.push_back(p);
    const NDIS_PD_QUEUE_PARAMETERS reported = params[0];
    // Reused by the caller, then freed: reading it is caught under ASan.
    memset(static_cast<void*>(params), 0xA5, sizeof(NDIS_PD_QUEUE_PARAMETERS) * n);
    delete[] params;
    auto* q = reinterpret_cast<G7PD_QUEUE_CTX*>(queues[0]);
    ULONG value = 50000;
    EXPECT_EQ(G7PD_PDQueueControl(&q->NdisQueue, 0, 2, &value, 4, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(q->ModerationUs, 50u);
    // The queue's own record still names the processor the acquire reported.
    EXPECT_EQ(q->Processor.Group, reported.Group);
    EXPECT_EQ(1ull << q->Processor.Number, reported.Affinity);
    machine().Drain();
}

}  // namespace

namespace {

// A provider still open across D3 and back to D0 (NDIS neither closes a provider for a
// power transition nor unbinds its client): the power-down stopped the iWARP device the
// provider's protection domain stood on, and the power-up made a new one. The close
// afterwards must not touch the freed device.
TEST_F(PacketDirectTest, AProviderOpenAcrossAPowerCycleClosesWithoutTheFreedDevice)
{
    G7PD_PROVIDER_CTX* p = OpenRss();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a_), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    machine().Drain();
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a_), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    machine().Drain();
    ASSERT_NE(dev(), nullptr);
    NDIS_PD_CLOSE_PROVIDER_PARAMETERS close = pdclient::CloseParameters(p);
    NDIS_OID_REQUEST r = CloseRequest(close);
    const NDIS_STATUS s = G7Nic_MpOidRequest(nic(a_), &r);
    providers_.clear();
    EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
}

}  // namespace
