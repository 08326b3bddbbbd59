// The iWARP dump over a real connection: an active open to the connection manager's
// scripted peer, then every section as the bus asks for it, and the freed endpoint's
// snapshot in the history once the connection is gone.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cm_active_fixture.h"
#include "ctl/debug_dump.h"
#include "g7/bus_dump.h"
#include "iwarp/adapter_access.h"

namespace {

using namespace iwarptest;

size_t CountInRdmaDump(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

std::string Hex(ULONG v)
{
    char t[16];
    snprintf(t, sizeof(t), "%#x", v);
    return t;
}

class RdmaDumpTest : public IwarpCmActiveTest {
protected:
    void SetUp() override
    {
        IwarpCmActiveTest::SetUp();
        // The NDK start's other share: the adapter's history of freed endpoints.
        if (nic(a_)->IbDebugList.Limit == 0) {
            tarnet_init_ib_debug_list(nic(a_));
            ownHistory_ = true;
        }
    }
    void TearDown() override
    {
        // Endpoints the base's tear-down releases leave no snapshot once the history is
        // released.
        if (ownHistory_) tarnet_free_ib_debug_list(nic(a_));
        IwarpCmActiveTest::TearDown();
    }
    std::string Dump(ULONG selector)
    {
        std::optional<std::string> text = g7::BusDebugDump(bus(a_), 4, selector);
        EXPECT_TRUE(text.has_value());
        return text.value_or("");
    }
    bool ownHistory_ = false;
};

TEST_F(RdmaDumpTest, AnOpenConnectionAndItsSnapshotOnceFreed)
{
    mpapeer::MpaSettings mpa;
    mpa.ird = 4;
    mpa.ord = 2;
    PlugPeer(mpa);
    InitCmId();
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(Connect(qp, 8, 2), 0);
    ASSERT_EQ(WaitEvent().kind, IW_CM_EVENT_CONNECT_REPLY);
    // What the event started ends before the dumps read the records.
    machine().Advance(g7::Seconds(1));
    machine().Drain();
    auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
    ASSERT_NE(ep, nullptr);

    // The endpoint: its addresses, its state in RDMA mode, the connection-manager id and
    // the L2T entry toward the peer.
    const std::string eps = Dump(0);
    char addresses[128];
    snprintf(addresses, sizeof(addresses), "    localaddr:%u.%u.%u.%u:%u remoteaddr:%u.%u.%u.%u:%u\n", kLocalIp[0],
             kLocalIp[1], kLocalIp[2], kLocalIp[3], kLocalPort, kPeerIp[0], kPeerIp[1], kPeerIp[2], kPeerIp[3],
             kPeerPort);
    EXPECT_EQ(eps.substr(0, 10), "EP Details");
    EXPECT_NE(eps.find(addresses), std::string::npos) << eps.substr(0, 400);
    EXPECT_NE(eps.find("    state:0x7 flag:"), std::string::npos);
    EXPECT_NE(eps.find("    cm_id_priv:"), std::string::npos);
    EXPECT_NE(eps.find("   l2t:"), std::string::npos);
    EXPECT_NE(eps.find("   ird:" + Hex(ep->ird) + " ord:" + Hex(ep->ord) + "\n"), std::string::npos);

    // The QP in RTS with its queues, the CQ, the device's regions.
    const std::string qps = Dump(3);
    EXPECT_EQ(CountInRdmaDump(qps, "\n  qp:"), 1u);
    EXPECT_NE(qps.find(" qp_num:" + Hex(qp->qp_num) + " "), std::string::npos);
    EXPECT_NE(qps.find(" state:" + Hex(XRIW_QP_STATE_RTS) + " "), std::string::npos);
    const std::string cqs = Dump(4);
    EXPECT_EQ(CountInRdmaDump(cqs, "\n  cq:"), 1u);
    EXPECT_EQ(Dump(2).substr(0, 12), "iWARP Memory");
    EXPECT_EQ(Dump(1), "EP History Details");

    // Once the connection is gone its endpoint's text is in the history.
    const std::string address = "ep:" + ([&] {
        char t[32];
        snprintf(t, sizeof(t), "%016llX", (unsigned long long)(uintptr_t)ep);
        return std::string(t);
    })();
    ReleaseEndpoints();
    EXPECT_EQ(Dump(0), "EP Details");
    const std::string history = Dump(1);
    EXPECT_EQ(CountInRdmaDump(history, "\n" + address + "\n"), 1u) << history.substr(0, 300);
    EXPECT_NE(history.find(addresses), std::string::npos);
}

TEST_F(RdmaDumpTest, QueuePairsShareTheSectionsLevelAndRegionsShowTheirAttributes)
{
    ib_qp* qps[3];
    for (ib_qp*& qp : qps) {
        qp = CreateQp();
        ASSERT_NE(qp, nullptr);
    }
    ib_mr* mr = dev()->ibdev.get_dma_mr(verbs_.pd, IB_ACCESS_LOCAL_WRITE);
    ASSERT_FALSE(IS_ERR_OR_NULL(mr));
    mr->device = &dev()->ibdev;
    mr->pd = verbs_.pd;
    machine().Drain();
    const std::string qpText = Dump(3);
    EXPECT_EQ(qpText.substr(0, 10), "QP Details");
    // Every QP at the section's level; its queue writers are called one level deeper
    // and write their heading one deeper still, their lines and rings below that.
    EXPECT_EQ(CountInRdmaDump(qpText, "\n  qp:"), 3u);
    EXPECT_EQ(CountInRdmaDump(qpText, "\n    sq:"), 3u);
    EXPECT_EQ(CountInRdmaDump(qpText, "\n    rq:"), 3u);
    EXPECT_EQ(CountInRdmaDump(qpText, "\n     sq wq ring:"), 3u);
    EXPECT_EQ(CountInRdmaDump(qpText, "\n     rq wq ring:"), 3u);
    EXPECT_EQ(CountInRdmaDump(qpText, "\n   HEX DUMP"), 3u);  // each QP record, after both queues
    for (ib_qp* qp : qps) EXPECT_NE(qpText.find(" qp_num:" + Hex(qp->qp_num) + " "), std::string::npos);
    const std::string cqText = Dump(4);
    EXPECT_EQ(CountInRdmaDump(cqText, "\n  cq:"), 1u);
    EXPECT_EQ(CountInRdmaDump(cqText, "\n    swcq ring "), 1u);
    EXPECT_EQ(CountInRdmaDump(cqText, "\n    hwcq ring "), 1u);
    const std::string mrText = Dump(2);
    EXPECT_EQ(CountInRdmaDump(mrText, "\nmr:"), 1u);
    EXPECT_NE(mrText.find("\n    lkey:" + Hex(mr->lkey) + " "), std::string::npos);
    EXPECT_EQ(mrText.find("umem:"), std::string::npos);  // a kernel region has no user memory
    EXPECT_NE(mrText.find("\n    pbl_addr:"), std::string::npos);
    EXPECT_EQ(dev()->ibdev.dereg_mr(mr), 0);
}

}  // namespace
