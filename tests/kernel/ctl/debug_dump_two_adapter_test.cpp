// The iWARP dump of both ends of a connection between two adapters with this driver:
// the active side's endpoint, the passive side's listener (which shows no connection
// manager id or L2T entry) and its accepted endpoint; after the close both histories
// hold the freed endpoints.
#include <gtest/gtest.h>

#include <string>

#include "cm_two_adapter_fixture.h"
#include "g7/bus_dump.h"

namespace {

using namespace iwarptest;

size_t CountInBothDumps(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class TwoAdapterDumpTest : public CmTwoAdapterTest {
protected:
    void SetUp() override
    {
        CmTwoAdapterTest::SetUp();
        for (CmHost* h : {&a_, &b_}) {
            if (nic(h->adapter)->IbDebugList.Limit == 0) {
                tarnet_init_ib_debug_list(nic(h->adapter));
                own_.push_back(h->adapter);
            }
        }
    }
    void TearDown() override
    {
        for (size_t a : own_) tarnet_free_ib_debug_list(nic(a));
        CmTwoAdapterTest::TearDown();
    }
    std::string Dump(CmHost& h, ULONG selector)
    {
        std::optional<std::string> text = g7::BusDebugDump(bus(h.adapter), 4, selector);
        EXPECT_TRUE(text.has_value());
        return text.value_or("");
    }
    std::vector<size_t> own_;
};

TEST_F(TwoAdapterDumpTest, BothEndsOfAConnectionAndTheirHistories)
{
    CmConsumer server, client;
    rdma_cm_id* listener = Listen(server, b_, 6000);
    rdma_cm_id* active = Connect(client, a_, b_, 6000, "ask");
    auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request);
    ASSERT_EQ(Accept(request->id, b_, "answer"), 0);
    ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active));
    ASSERT_TRUE(server.WaitFor(RDMA_CM_EVENT_ESTABLISHED, request->id));
    // The connection managers' threads finish what the events started (their records
    // are part of the dump) before the dumps read them.
    machine().Advance(g7::Seconds(1));
    machine().Drain();

    const std::string atA = Dump(a_, 0);
    EXPECT_EQ(CountInBothDumps(atA, "\nep:"), 1u);
    EXPECT_NE(atA.find("    localaddr:10.9.0.1:"), std::string::npos);
    EXPECT_NE(atA.find(" remoteaddr:10.9.0.2:6000\n    state:0x7 "), std::string::npos) << atA.substr(0, 400);
    EXPECT_EQ(CountInBothDumps(atA, "    cm_id_priv:"), 1u);
    EXPECT_EQ(CountInBothDumps(atA, "   l2t:"), 1u);
    EXPECT_NE(atA.find("    dest addr:10.9.0.2 "), std::string::npos);

    // B: the listener (flag 0x80: no id or L2T shown) and the accepted endpoint.
    const std::string atB = Dump(b_, 0);
    EXPECT_EQ(CountInBothDumps(atB, "\nep:"), 2u);
    EXPECT_EQ(CountInBothDumps(atB, " flag:0x80"), 1u);
    EXPECT_EQ(CountInBothDumps(atB, "    cm_id_priv:"), 1u);
    EXPECT_EQ(CountInBothDumps(atB, "   l2t:"), 1u);
    EXPECT_NE(atB.find(" remoteaddr:10.9.0.1:"), std::string::npos);
    for (CmHost* h : {&a_, &b_}) {
        EXPECT_EQ(CountInBothDumps(Dump(*h, 3), "\n  qp:"), 1u);
        EXPECT_EQ(CountInBothDumps(Dump(*h, 4), "\n  cq:"), 1u);
        EXPECT_EQ(CountInBothDumps(Dump(*h, 2), "\nmr:"), 1u);
    }

    ASSERT_EQ(rdma_disconnect(active), 0);
    ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, active));
    ASSERT_TRUE(server.WaitFor(RDMA_CM_EVENT_DISCONNECTED, request->id));
    Destroy(active);
    Destroy(request->id);
    Destroy(listener);
    machine().Advance(g7::Seconds(5));
    machine().Drain();
    EXPECT_EQ(Dump(a_, 0), "EP Details");
    EXPECT_EQ(Dump(b_, 0), "EP Details");
    EXPECT_EQ(CountInBothDumps(Dump(a_, 1), "\nep:"), 1u);
    const std::string historyB = Dump(b_, 1);
    EXPECT_EQ(CountInBothDumps(historyB, "\nep:"), 2u);
    EXPECT_EQ(CountInBothDumps(historyB, " flag:0x80"), 1u);
}

}  // namespace
