// Two adapters, both with this driver's iWARP device, connected through the RDMA
// connection manager: the active side's endpoint opens offloaded TCP and sends the MPA
// request, the passive side's listener takes the SYN and answers, the consumers see
// their events, data moves on the RC QPs, and either side's close, a reject, an abort
// or a peer that never answers ends both sides with nothing left.
#include "cm_two_adapter_fixture.h"

namespace {

using namespace iwarptest;

constexpr USHORT kPort = 6000;

class CmTwoAdapters : public CmTwoAdapterTest {
protected:
    // A connection from A to B's listener, accepted, both sides established.
    struct Pair {
        rdma_cm_id* listener = nullptr;
        rdma_cm_id* active = nullptr;
        rdma_cm_id* passive = nullptr;
    };
    Pair Establish(CmConsumer& server, CmConsumer& client, const std::string& request = "ask",
                   const std::string& reply = "answer")
    {
        Pair p;
        p.listener = Listen(server, b_, kPort);
        p.active = Connect(client, a_, b_, kPort, request);
        auto req = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        EXPECT_TRUE(req) << "connection request";
        if (!req) return p;
        p.passive = req->id;
        EXPECT_EQ(req->data, request);
        EXPECT_EQ(Accept(p.passive, b_, reply), 0);
        auto est = client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, p.active);
        EXPECT_TRUE(est) << "the active side established";
        if (est) {
            EXPECT_EQ(est->data, reply);
        }
        EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_ESTABLISHED, p.passive)) << "the passive side established";
        return p;
    }

    // A SEND each way, a WRITE and a READ from A.
    void ExchangeData(const Pair& p)
    {
        for (ULONG i = 0; i < CmHost::kBufferSize; i++) {
            a_.bytes()[i] = static_cast<uint8_t>(i * 7 + 1);
            b_.bytes()[i] = static_cast<uint8_t>(i * 3 + 5);
        }
        ASSERT_EQ(PostRecv(b_, p.passive, 100, 4096, 1024), 0);
        ASSERT_EQ(PostRecv(a_, p.active, 200, 4096, 1024), 0);
        ASSERT_EQ(PostSend(a_, p.active, IB_WR_SEND, 1, 0, 300), 0);
        ASSERT_EQ(PostSend(b_, p.passive, IB_WR_SEND, 2, 0, 200), 0);
        auto at_a = PollFor(a_, 2);
        auto at_b = PollFor(b_, 2);
        ASSERT_EQ(at_a.size(), 2u);
        ASSERT_EQ(at_b.size(), 2u);
        for (const ib_wc& wc : at_a) EXPECT_EQ(wc.status, IB_WC_SUCCESS) << wc.wr_id;
        for (const ib_wc& wc : at_b) EXPECT_EQ(wc.status, IB_WC_SUCCESS) << wc.wr_id;
        EXPECT_EQ(std::memcmp(b_.bytes() + 4096, a_.bytes(), 300), 0) << "A's SEND landed in B's receive";
        EXPECT_EQ(std::memcmp(a_.bytes() + 4096, b_.bytes(), 200), 0) << "B's SEND landed in A's receive";

        ASSERT_EQ(PostSend(a_, p.active, IB_WR_RDMA_WRITE, 3, 1000, 500, static_cast<ULONG64>(b_.bus.QuadPart) + 8192, b_.mr->rkey),
                  0);
        auto written = PollFor(a_, 1);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].status, IB_WC_SUCCESS);
        EXPECT_EQ(std::memcmp(b_.bytes() + 8192, a_.bytes() + 1000, 500), 0) << "A's WRITE";

        std::memset(a_.bytes() + 12000, 0, 500);
        ASSERT_EQ(PostSend(a_, p.active, IB_WR_RDMA_READ, 4, 12000, 500, static_cast<ULONG64>(b_.bus.QuadPart) + 8192, b_.mr->rkey),
                  0);
        auto read = PollFor(a_, 1);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].status, IB_WC_SUCCESS);
        EXPECT_EQ(std::memcmp(a_.bytes() + 12000, a_.bytes() + 1000, 500), 0) << "A's READ";
    }
};

TEST_F(CmTwoAdapters, ConnectAcceptExchangeAndCloseFromEitherSide)
{
    for (bool active_closes : {true, false}) {
        SCOPED_TRACE(active_closes ? "the active side closes" : "the passive side closes");
        CmConsumer server, client;
        Pair p = Establish(server, client);
        ASSERT_NE(p.passive, nullptr);
        ExchangeData(p);

        rdma_cm_id* closer = active_closes ? p.active : p.passive;
        rdma_cm_id* other = active_closes ? p.passive : p.active;
        CmConsumer& closer_c = active_closes ? client : server;
        CmConsumer& other_c = active_closes ? server : client;
        ASSERT_EQ(rdma_disconnect(closer), 0);
        EXPECT_TRUE(other_c.WaitFor(RDMA_CM_EVENT_DISCONNECTED, other)) << "the peer's close reached the other side";
        EXPECT_EQ(rdma_disconnect(other), 0);
        EXPECT_TRUE(closer_c.WaitFor(RDMA_CM_EVENT_DISCONNECTED, closer));
        Settle();
        EXPECT_EQ(client.Count(RDMA_CM_EVENT_DISCONNECTED, p.active), 1u);
        EXPECT_EQ(server.Count(RDMA_CM_EVENT_DISCONNECTED, p.passive), 1u);
        Destroy(p.active);
        Destroy(p.passive);
        Destroy(p.listener);
        EXPECT_TRUE(EndpointsGone()) << "both endpoints ended";
    }
}

}  // namespace
