// PacketDirect end to end on the simulated adapter: posted frames leave on the wire as
// posted (coalesced ones too, large sends cut to the MSS, the VLAN tag inserted) and
// come back through the adapter's completions in order, also past the wrap of every
// completion ring; frames arriving for the adapter land in PD receive buffers, one per
// frame, with their length and flags.
#include "pd_fixture.h"

#include "nic/rss_internal.h"

namespace {

using namespace pdtest;

using pdclient::LocalFrame;

uint32_t Sum16(const uint8_t* p, size_t n, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += (uint32_t)(p[n - 1] << 8);
    return sum;
}
USHORT Fold(uint32_t sum)
{
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return (USHORT)~sum;
}

// Ethernet + IPv4 (20) + TCP (20) with `payload` bytes; `checksums`: valid ones filled.
std::vector<uint8_t> TcpFrame(const uint8_t* dst, const uint8_t* src, size_t payload, bool checksums = false)
{
    std::vector<uint8_t> f(14 + 20 + 20 + payload, 0);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    ip[0] = 0x45;
    G7PutBe16(ip + 2, (USHORT)(40 + payload));
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
    std::memcpy(ip + 12, a, 4);
    std::memcpy(ip + 16, b, 4);
    uint8_t* tcp = ip + 20;
    G7PutBe16(tcp, 5000);
    G7PutBe16(tcp + 2, 80);
    G7PutBe32(tcp + 4, 1000);
    tcp[12] = 0x50;
    tcp[13] = 0x18;
    for (size_t i = 0; i < payload; i++) tcp[20 + i] = (uint8_t)i;
    if (checksums) {
        G7PutBe16(ip + 10, Fold(Sum16(ip, 20)));
        uint8_t pseudo[12] = {};
        std::memcpy(pseudo, ip + 12, 8);
        pseudo[9] = 6;
        G7PutBe16(pseudo + 10, (USHORT)(20 + payload));
        G7PutBe16(tcp + 16, Fold(Sum16(tcp, 20 + payload, Sum16(pseudo, 12))));
    }
    return f;
}

class PacketDirectEndToEnd : public PdTest {
protected:
    void SetUp() override
    {
        PdTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartAdapter());
        std::memcpy(own_, bus(a_).config().mac_address, 6);
    }
    // A provider over the adapter's RSS receive queues, which it takes, all of them.
    void TakeRssReceiveQueues(G7PD_PROVIDER_CTX** provider, std::vector<NDIS_PD_QUEUE*>* queues)
    {
        G7PD_PROVIDER_CTX* p = *provider = OpenRss();
        ASSERT_NE(p, nullptr);
        const ULONG n = G7Nic_RssEthRxQueueCount(nic(a_));
        queues->assign(n, nullptr);
        std::vector<NDIS_PD_QUEUE_PARAMETERS> params(n);
        ULONG count = n, size = 56 * n, element = 0;
        ASSERT_EQ(G7PD_PDOnRssReceiveQueues(p, 0, queues->data(), &count, params.data(), &size, &element),
                  STATUS_SUCCESS);
        machine().Drain();
        acquired_.push_back(p);
    }
    // Every queue gets `n` empty buffers posted.
    void PostEmptyBuffers(const std::vector<NDIS_PD_QUEUE*>& queues, ULONG n)
    {
        for (NDIS_PD_QUEUE* q : queues) {
            auto& b = Buffers(n, 0);
            PD_BUFFER* post = &b[0];
            PD_BUFFER** tail = nullptr;
            G7PD_PDPostAndDrainRx(q, &post, &tail, 0);
            EXPECT_EQ(post, nullptr);
        }
    }
    uint8_t own_[6] = {};
    const uint8_t peer_[6] = {0x02, 0, 0, 0, 0, 0x77};
};

TEST_F(PacketDirectEndToEnd, PostedFramesLeaveOnTheWireAndComeBackInOrder)
{
    G7PD_QUEUE_CTX* q = AllocTx(OpenRss());
    ASSERT_NE(q, nullptr);
    (void)adapter().TakeTransmittedFrames(0);
    // Nine small frames (one coalesced request of 7, one of 2), then a large send and a
    // tagged frame on their own.
    std::vector<std::vector<uint8_t>> sent;
    std::vector<PD_BUFFER*> chain;
    for (int i = 0; i < 9; i++) {
        sent.push_back(LocalFrame(peer_, own_, 60 + i, (uint8_t)i));
        auto& b = Buffers(1, (ULONG)sent.back().size(), sent.back());
        chain.push_back(&b[0]);
    }
    const auto big = TcpFrame(peer_, own_, 3000);
    auto& lso = Buffers(1, (ULONG)big.size(), big);
    lso[0].TxOffloadInfo = PD_BUFFER_TX_IPV4 | 34 << PD_BUFFER_TX_TCP_OFFSET_SHIFT | 1000 << PD_BUFFER_TX_MSS_SHIFT;
    chain.push_back(&lso[0]);
    const auto tagged = LocalFrame(peer_, own_, 80, 0x40);
    auto& vlan = Buffers(1, 80, tagged);
    vlan[0].Ieee8021qInfo = 42 << 4 | 3;  // VLAN 42, priority 3
    chain.push_back(&vlan[0]);
    for (size_t i = 0; i + 1 < chain.size(); i++) chain[i]->NextPDBuffer = chain[i + 1];

    PD_BUFFER* post = chain[0];
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    ULONG got = G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 64);
    machine().Drain();
    EXPECT_EQ(post, nullptr);
    got += G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 64);
    EXPECT_EQ(got, 11u);
    size_t i = 0;
    for (PD_BUFFER* b = drained; b != nullptr; b = b->NextPDBuffer, i++) ASSERT_EQ(b, chain[i]) << i;
    EXPECT_EQ(i, 11u);

    const auto wire = adapter().TakeTransmittedFrames(0);
    // 9 small, 3 segments of 1000 bytes, 1 tagged.
    ASSERT_EQ(wire.size(), 9u + 3u + 1u);
    for (size_t k = 0; k < 9; k++) EXPECT_EQ(wire[k], sent[k]) << k;
    for (size_t k = 9; k < 12; k++) {
        ASSERT_EQ(wire[k].size(), 14u + 40u + 1000u) << k;
        EXPECT_EQ(G7GetBe32(wire[k].data() + 14 + 20 + 4), 1000u + 1000u * (k - 9)) << k;
    }
    const auto& t = wire[12];
    ASSERT_EQ(t.size(), 84u);
    EXPECT_EQ(G7GetBe16(t.data() + 12), 0x8100);
    EXPECT_EQ(G7GetBe16(t.data() + 14), 3 << 13 | 42);
    EXPECT_TRUE(std::equal(t.begin() + 16, t.end(), tagged.begin() + 12));
}

TEST_F(PacketDirectEndToEnd, ArrivingFramesFillOneBufferEachWithLengthAndFlags)
{
    G7PD_PROVIDER_CTX* p = nullptr;
    std::vector<NDIS_PD_QUEUE*> queues;
    ASSERT_NO_FATAL_FAILURE(TakeRssReceiveQueues(&p, &queues));

    // Every queue gets 16 buffers (two doorbells of 8).
    PostEmptyBuffers(queues, 16);
    const auto plain = LocalFrame(own_, peer_, 100, 1);
    const auto tcp = TcpFrame(own_, peer_, 200, true);
    adapter().ReceiveFromPort(0, plain.data(), plain.size());
    adapter().ReceiveFromPort(0, tcp.data(), tcp.size());
    machine().Drain();

    std::vector<PD_BUFFER*> got;
    for (NDIS_PD_QUEUE* q : queues) {
        PD_BUFFER* drained = nullptr;
        PD_BUFFER** tail = &drained;
        PD_BUFFER* none = nullptr;
        G7PD_PDPostAndDrainRx(q, &none, &tail, 32);
        for (PD_BUFFER* b = drained; b != nullptr; b = b->NextPDBuffer) got.push_back(b);
    }
    ASSERT_EQ(got.size(), 2u);
    // The frame without IP goes to the default queue (the first PD queue), unhashed.
    PD_BUFFER* first = got[0]->DataLength == plain.size() ? got[0] : got[1];
    PD_BUFFER* second = first == got[0] ? got[1] : got[0];
    ASSERT_EQ(first->DataLength, plain.size());
    EXPECT_EQ(std::vector<uint8_t>(first->DataBufferVirtualAddress + first->DataStart,
                                   first->DataBufferVirtualAddress + first->DataStart + first->DataLength),
              plain);
    EXPECT_EQ(first->RxFilterContextOrFlags & PD_BUFFER_RX_HASH_VALID, 0u);
    ASSERT_EQ(second->DataLength, tcp.size());
    EXPECT_EQ(std::vector<uint8_t>(second->DataBufferVirtualAddress + second->DataStart,
                                   second->DataBufferVirtualAddress + second->DataStart + second->DataLength),
              tcp);
    EXPECT_EQ(second->RxFilterContextOrFlags & 0x3Fu, (ULONG)(PD_BUFFER_RX_IP_CHECKSUM_SUCCEEDED | PD_BUFFER_RX_TCP_CHECKSUM_SUCCEEDED))
        << std::hex << second->RxFilterContextOrFlags;
}

// A drain notification a client asks for arrives through the adapter: a receive queue
// armed (its CQ and its ingress queue) hears of the next frame the adapter writes, once,
// by the ingress queue's notification to the provider's RDMA queue and the raw queue's
// CQ handler; a transmit queue armed hears of its next completion. Neither hears again
// until the client asks again.
TEST_F(PacketDirectEndToEnd, DrainNotificationsArriveThroughTheAdapter)
{
    G7PD_PROVIDER_CTX* p = nullptr;
    std::vector<NDIS_PD_QUEUE*> queues;
    ASSERT_NO_FATAL_FAILURE(TakeRssReceiveQueues(&p, &queues));
    PostEmptyBuffers(queues, 16);
    // A frame without IP goes to the default queue, the first.
    NDIS_PD_QUEUE* rx = queues[0];
    const uint64_t rxBefore = NdisPDDrainNotifications(rx);
    const auto plain = LocalFrame(own_, peer_, 100, 1);
    adapter().ReceiveFromPort(0, plain.data(), plain.size());
    machine().Drain();
    EXPECT_EQ(NdisPDDrainNotifications(rx), rxBefore) << "not asked for";
    ASSERT_EQ(G7PD_PDRequestDrainNotification(rx), STATUS_SUCCESS);
    machine().Drain();
    // The frame the queue left unread when it armed counts at once.
    EXPECT_EQ(NdisPDDrainNotifications(rx), rxBefore + 1);
    PD_BUFFER* drained = nullptr;
    PD_BUFFER** tail = &drained;
    PD_BUFFER* none = nullptr;
    EXPECT_EQ(G7PD_PDPostAndDrainRx(rx, &none, &tail, 32), 1u);
    ASSERT_EQ(G7PD_PDRequestDrainNotification(rx), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_EQ(NdisPDDrainNotifications(rx), rxBefore + 1) << "nothing new yet";
    adapter().ReceiveFromPort(0, plain.data(), plain.size());
    machine().Drain();
    EXPECT_EQ(NdisPDDrainNotifications(rx), rxBefore + 2);
    adapter().ReceiveFromPort(0, plain.data(), plain.size());
    machine().Drain();
    EXPECT_EQ(NdisPDDrainNotifications(rx), rxBefore + 2) << "once per request";

    G7PD_QUEUE_CTX* tx = AllocTx(p);
    ASSERT_NE(tx, nullptr);
    const uint64_t txBefore = NdisPDDrainNotifications(tx);
    ASSERT_EQ(G7PD_PDRequestDrainNotification(&tx->NdisQueue), STATUS_SUCCESS);
    const auto sent = LocalFrame(peer_, own_, 60, 2);
    auto& b = Buffers(1, (ULONG)sent.size(), sent);
    PD_BUFFER* post = &b[0];
    PD_BUFFER* done = nullptr;
    PD_BUFFER** doneTail = &done;
    G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &doneTail, 0);
    machine().Drain();
    EXPECT_EQ(NdisPDDrainNotifications(tx), txBefore + 1);
    EXPECT_EQ(G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &doneTail, 4), 1u);
    EXPECT_TRUE(adapter().Faults().empty());
}

// Past the end of its ring each completion stream wraps and flips its generation bit;
// consumed entries go back to the adapter as credits once per sixteenth of the ring
// (the adapter refuses credits for entries it did not write).
TEST_F(PacketDirectEndToEnd, CompletionsWrapWithTheirGenerationAndCreditsGoBackPerSixteenth)
{
    G7PD_PROVIDER_CTX* p = nullptr;
    std::vector<NDIS_PD_QUEUE*> queues;
    ASSERT_NO_FATAL_FAILURE(TakeRssReceiveQueues(&p, &queues));
    const size_t gtsAt = adapter().GtsLog().size();
    const auto credits = [&](ULONG id, ULONG sixteenth) {
        size_t c = 0;
        const auto log = adapter().GtsLog();
        for (size_t i = gtsAt; i < log.size(); i++) c += log[i] == (id << 16 | 0xE000 | sixteenth);
        return c;
    };

    // Receive: frames without IP reach the default (first) queue, 16 a round, past two
    // wraps of its ingress queue.
    G7PD_QUEUE_CTX* rq = reinterpret_cast<G7PD_QUEUE_CTX*>(queues[0]);
    const G7PD_RX_IQ& iq = rq->Qp->RxIq;
    ASSERT_GE(iq.Size, 16u);
    auto& rx = Buffers(16, 0);
    const ULONG rxRounds = 2 * iq.Size / 16 + 1;
    for (ULONG round = 0; round < rxRounds; round++) {
        for (ULONG i = 0; i < 16; i++) rx[i].NextPDBuffer = i + 1 < 16 ? &rx[i + 1] : nullptr;
        PD_BUFFER* post = &rx[0];
        PD_BUFFER* drained = nullptr;
        PD_BUFFER** tail = &drained;
        ASSERT_EQ(G7PD_PDPostAndDrainRx(queues[0], &post, &tail, 0), 0u) << round;
        ASSERT_EQ(post, nullptr);
        for (ULONG i = 0; i < 16; i++) {
            const auto f = LocalFrame(own_, peer_, 60 + i, (uint8_t)round);
            adapter().ReceiveFromPort(0, f.data(), f.size());
        }
        machine().Drain();
        ASSERT_EQ(G7PD_PDPostAndDrainRx(queues[0], &post, &tail, 32), 16u) << round;
        const std::vector<PD_BUFFER*> back = [&] {
            std::vector<PD_BUFFER*> v;
            for (PD_BUFFER* b = drained; b != nullptr; b = b->NextPDBuffer) v.push_back(b);
            return v;
        }();
        ASSERT_EQ(back.size(), 16u);
        for (ULONG i = 0; i < 16; i++) ASSERT_EQ(back[i]->DataLength, 60 + i) << round;
    }
    EXPECT_EQ(iq.Gen, (rxRounds * 16 / iq.Size) % 2 == 0 ? 1u : 0u);
    EXPECT_EQ(credits(iq.Id, iq.Size / 16), rxRounds * 16 / (iq.Size / 16));
    EXPECT_EQ(rq->InFlight, 0u);

    // Transmit: seven frames a round make one coalesced request and one completion, past
    // a wrap of the send CQ.
    G7PD_QUEUE_CTX* tx = AllocTx(p);
    ASSERT_NE(tx, nullptr);
    const xriw_hw_cq& cq = to_xriw_cq(tx->Qp->SendCq->IbCq)->cq;
    auto& seven = Buffers(7, 0);
    for (ULONG i = 0; i < 7; i++) {
        const auto f = LocalFrame(peer_, own_, 60, (uint8_t)i);
        std::memcpy(seven[i].DataBufferVirtualAddress + seven[i].DataStart, f.data(), f.size());
        seven[i].DataLength = (ULONG)f.size();
    }
    const ULONG rounds = cq.size + 5;
    for (ULONG round = 0; round < rounds; round++) {
        for (ULONG i = 0; i < 7; i++) seven[i].NextPDBuffer = i + 1 < 7 ? &seven[i + 1] : nullptr;
        PD_BUFFER* post = &seven[0];
        PD_BUFFER* drained = nullptr;
        PD_BUFFER** tail = &drained;
        ASSERT_EQ(G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 0), 0u) << round;
        machine().Drain();
        ASSERT_EQ(G7PD_PDPostAndDrainTx(&tx->NdisQueue, &post, &tail, 32), 7u) << round;
        ASSERT_EQ(drained, &seven[0]);
    }
    EXPECT_EQ(cq.gen, 0u);
    EXPECT_EQ(cq.cidx, 5u);
    EXPECT_EQ(credits(cq.cqid, cq.size / 16), rounds / (cq.size / 16));
    EXPECT_EQ(tx->InFlight, 0u);
    EXPECT_EQ(tx->Qp->TxRing.InUse, 0u);
}

}  // namespace
