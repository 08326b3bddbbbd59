// Two adapters, both with this driver's iWARP device, connected through the RDMA
// connection manager: the active side's endpoint opens offloaded TCP and sends the MPA
// request, the passive side's listener takes the SYN and answers, the consumers see
// their events, data moves on the RC QPs, and either side's close, a reject, an abort
// or a peer that never answers ends both sides with nothing left.
#include "cm_two_adapter_fixture.h"

#include <g7_formats.h>
#include <g7_rdma_formats.h>
#include <g7_tcp_offload_formats.h>

#include "iwarp/cm/passive.h"
#include "iwarp/resource_pool.h"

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
        EXPECT_TRUE(EndpointsGone()) << Leftovers();
    }
}

}  // namespace

namespace {

// Both MPA revisions on either side: the connection settles on what both speak, and data
// moves either way.
struct Revisions {
    ULONG a, b;
};
class CmTwoAdapterRevisions : public CmTwoAdapters, public ::testing::WithParamInterface<Revisions> {
protected:
    CmTwoAdapterRevisions()
    {
        keywords_a_.push_back({"MPARevision", GetParam().a});
        keywords_b_.push_back({"MPARevision", GetParam().b});
    }
};

TEST_P(CmTwoAdapterRevisions, ConnectExchangeAndClose)
{
    CmConsumer server, client;
    Pair p = Establish(server, client, "request of revision " + std::to_string(GetParam().a),
                       "reply of revision " + std::to_string(GetParam().b));
    ASSERT_NE(p.passive, nullptr);
    ExchangeData(p);
    ASSERT_EQ(rdma_disconnect(p.active), 0);
    EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_DISCONNECTED, p.passive));
    EXPECT_EQ(rdma_disconnect(p.passive), 0);
    EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, p.active));
    Destroy(p.active);
    Destroy(p.passive);
    EXPECT_TRUE(EndpointsGone()) << Leftovers();
}

INSTANTIATE_TEST_SUITE_P(Pairs, CmTwoAdapterRevisions,
                         ::testing::Values(Revisions{2, 2}, Revisions{1, 1}, Revisions{1, 2}, Revisions{2, 1}),
                         [](const ::testing::TestParamInfo<Revisions>& info) {
                             return "A" + std::to_string(info.param.a) + "B" + std::to_string(info.param.b);
                         });

TEST_F(CmTwoAdapters, RejectCarriesPrivateDataAndLeavesNothing)
{
    CmConsumer server, client;
    rdma_cm_id* listener = Listen(server, b_, kPort);
    rdma_cm_id* active = Connect(client, a_, b_, kPort, "may I");
    auto req = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(req);
    Adopt(req->id);
    EXPECT_EQ(req->data, "may I");
    ASSERT_EQ(rdma_reject(req->id, "no", 2), 0);
    auto rejected = client.WaitFor(RDMA_CM_EVENT_REJECTED, active);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, -RDMA_ECONNREFUSED);
    EXPECT_EQ(rejected->data, "no");
    EXPECT_FALSE(client.Find(RDMA_CM_EVENT_ESTABLISHED));
    EXPECT_FALSE(server.Find(RDMA_CM_EVENT_ESTABLISHED));
    Destroy(req->id);
    Destroy(active);
    EXPECT_TRUE(EndpointsGone()) << Leftovers();

    // The listener still serves the next request.
    server.Clear();
    rdma_cm_id* again = Connect(client, a_, b_, kPort, "again");
    auto next = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(next);
    ASSERT_EQ(Accept(next->id, b_), 0);
    EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, again));
    Destroy(again);
    Destroy(next->id);
    Destroy(listener);
    EXPECT_TRUE(EndpointsGone()) << Leftovers();
}

// An open nothing answers: B's adapter offloads no server on the port and hands the SYN
// to the host's stack, which this machine does not have. The open ends after its
// retries with one time-out and nothing left on either side.
TEST_F(CmTwoAdapters, OpenNobodyAnswersTimesOutOnce)
{
    CmConsumer client;
    rdma_cm_id* silent = Connect(client, a_, b_, kPort + 1, "anyone?");
    auto u = client.WaitFor(RDMA_CM_EVENT_UNREACHABLE, silent, 600);
    ASSERT_TRUE(u) << "an open nothing answers times out";
    EXPECT_EQ(u->status, -RDMA_ETIMEDOUT);
    Settle();
    EXPECT_EQ(client.seen().size(), 3u) << "address, route and one end of the open";
    Destroy(silent);
    EXPECT_TRUE(EndpointsGone()) << Leftovers();
}

// A consumer that never answers a request: the active side's MPA timer ends its open
// with a time-out, and the passive side's connection goes with the reset it sends.
TEST_F(CmTwoAdapters, UnansweredRequestTimesOut)
{
    CmConsumer server, client;
    Listen(server, b_, kPort);
    rdma_cm_id* active = Connect(client, a_, b_, kPort, "waiting");
    auto req = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(req);
    Adopt(req->id);
    auto u = client.WaitFor(RDMA_CM_EVENT_UNREACHABLE, active, 300);
    ASSERT_TRUE(u) << "the MPA reply never came";
    EXPECT_EQ(u->status, -RDMA_ETIMEDOUT);
    EXPECT_EQ(client.Count(RDMA_CM_EVENT_UNREACHABLE, active), 1u);
    // The consumer's late accept finds the connection gone, once the reset the active
    // side sent with its time-out has reached B.
    Settle();
    EXPECT_NE(Accept(req->id, b_), 0);
    Destroy(active);
    Destroy(req->id);
    EXPECT_TRUE(EndpointsGone()) << Leftovers();
}

// An established connection ends abruptly: its QP moved to error, or its identifier
// destroyed without a disconnect. Each side sees one DISCONNECTED.
TEST_F(CmTwoAdapters, AbruptEndsReachBothSidesOnce)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "the active identifier destroyed" : "the active QP moved to error");
        CmConsumer server, client;
        Pair p = Establish(server, client);
        ASSERT_NE(p.passive, nullptr);
        if (destroy) {
            Destroy(p.active);
        } else {
            ib_qp_attr attr{};
            attr.qp_state = IB_QPS_ERR;
            ASSERT_EQ(ib_modify_qp(p.active->qp, &attr, IB_QP_STATE), 0);
            auto mine = client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, p.active);
            ASSERT_TRUE(mine);
        }
        auto theirs = server.WaitFor(RDMA_CM_EVENT_DISCONNECTED, p.passive);
        ASSERT_TRUE(theirs) << "the peer's reset reached the passive side";
        Settle();
        EXPECT_EQ(server.Count(RDMA_CM_EVENT_DISCONNECTED, p.passive), 1u);
        if (!destroy) {
            EXPECT_EQ(client.Count(RDMA_CM_EVENT_DISCONNECTED, p.active), 1u);
            Destroy(p.active);
        }
        Destroy(p.passive);
        Destroy(p.listener);
        EXPECT_TRUE(EndpointsGone()) << Leftovers();
    }
}

}  // namespace

namespace {

size_t Requests(g7::SimAdapter& sim, UCHAR wr_op, UCHAR cpl_op = 0)
{
    size_t n = 0;
    for (const g7::SimOffloadRequest& r : sim.OffloadRequests())
        n += !r.bytes.empty() && r.bytes[0] == wr_op &&
             (cpl_op == 0 || (r.bytes.size() > G7NIC_TP_WR_CPL && r.bytes[G7NIC_TP_WR_CPL] == cpl_op));
    return n;
}

// In filter mode B's IPv4 listener is a server filter: the SYN comes to the driver as a
// packet, the firmware makes the connection for it, and the connection then goes on as
// any other; the listener's end removes the filter.
TEST_F(CmTwoAdapters, AFilterModeListenerTakesConnectionsThroughTheFirmware)
{
    b_.dev->filter_mode = 1;
    CmConsumer server, client;
    Pair p = Establish(server, client, "through the filter", "accepted");
    ASSERT_NE(p.passive, nullptr);
    EXPECT_EQ(Requests(sim(b_.adapter), G7NIC_WR_OP_TP, G7NIC_CPL_PASS_OPEN_REQ), 0u) << "no adapter server";
    EXPECT_EQ(Requests(sim(b_.adapter), G7NIC_WR_OP_OFLD_CONNECTION), 1u) << "the firmware took the SYN";
    ExchangeData(p);
    ASSERT_EQ(rdma_disconnect(p.active), 0);
    EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_DISCONNECTED, p.passive));
    EXPECT_EQ(rdma_disconnect(p.passive), 0);
    EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, p.active));
    Destroy(p.active);
    Destroy(p.passive);
    Destroy(p.listener);
    EXPECT_TRUE(EndpointsGone()) << Leftovers();
    EXPECT_TRUE(IsListEmpty(&b_.dev->syn_cookies.list)) << "no SYN left with the firmware";
}

}  // namespace

namespace {

// The firmware's reply names its request by the cookie: a reply naming none this device
// handed out (forged, or answered twice) is dropped, never taken as a pointer.
TEST_F(CmTwoAdapters, AFirmwareReplyNamingNoKeptSynIsDropped)
{
    b_.dev->filter_mode = 1;
    CmConsumer server;
    Listen(server, b_, kPort);
    const ULONG64 stats_before = b_.dev->rdev.stats->pas_ofld_conn_fails;
    const ULONG64 cookies[] = {0x1234ull, reinterpret_cast<ULONG64>(&b_), 0ull};
    for (ULONG64 cookie : cookies) {
        for (UCHAR status : {0, 3}) {
            uint8_t fw[G7NIC_FW6_OFLD_CONN_SIZE] = {};
            fw[0] = G7NIC_CPL_FW6_MSG;
            fw[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_OFLD_CONN_REPLY;
            std::memcpy(fw + G7NIC_FW6_OFLD_CONN_COOKIE, &cookie, 8);
            G7PutBe32(fw + G7NIC_FW6_OFLD_CONN_TID, 5);
            fw[G7NIC_FW6_OFLD_CONN_STATE] = G7NIC_OFLD_CONN_STATE_PASSIVE;
            fw[G7NIC_FW6_OFLD_CONN_STATUS] = status;
            ASSERT_TRUE(sim(b_.adapter).PostRdmaMessage(b_.dev->rdev.lli.rxq_ids[0], fw, sizeof(fw)));
            Settle();
        }
    }
    EXPECT_EQ(g7::TraceCount(machine(), "reply for no outstanding request"), 6u);
    EXPECT_FALSE(server.Find(RDMA_CM_EVENT_CONNECT_REQUEST));
    EXPECT_EQ(b_.dev->rdev.stats->pas_ofld_conn_fails, stats_before) << "no failure of a request of ours";
    EXPECT_EQ(LiveEndpoints(b_, true), 0u);
}

// What the request built from a filter's SYN carries of the SYN's options.
TEST(CmSynOptions, TheWalkReadsWhatTheSegmentKindAllows)
{
    const std::vector<UCHAR> ts = {8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
    struct Row {
        const char* what;
        bool syn;
        std::vector<UCHAR> opt;
        USHORT mss;
        int wscale;  // -1: absent
        bool sack_permitted, timestamps, sack_blocks;
    };
    auto cat = [](std::vector<UCHAR> a, const std::vector<UCHAR>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Row rows[] = {
        {"a SYN's usual options", true, cat({2, 4, 0x05, 0xB4, 1, 3, 3, 7, 4, 2}, ts), 1460, 7, true, true, false},
        {"a window scale above 14 is capped", true, {3, 3, 20}, 0, 14, false, false, false},
        {"SACK blocks on a SYN are not read", true, {5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 0, -1, false, false, false},
        {"only timestamps and SACK blocks on another segment", false,
         cat({2, 4, 0x05, 0xB4, 3, 3, 7, 4, 2, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, ts), 0, -1, false, true, true},
        {"an end-of-list stops the walk", true, {2, 4, 0x05, 0xB4, 0, 3, 3, 7}, 1460, -1, false, false, false},
        {"a length below 2 stops it", true, {3, 1, 7, 2, 4, 0x05, 0xB4}, 0, -1, false, false, false},
        {"a length past the end stops it", true, {2, 4, 0x05, 0xB4, 8, 10, 0, 0}, 1460, -1, false, false, false},
        {"an option of the wrong length is skipped", true, {2, 3, 5, 4, 2}, 0, -1, true, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        xriw_syn_options o;
        parse_syn_tcp_options(r.opt.data(), static_cast<ULONG>(r.opt.size()), r.syn, &o);
        EXPECT_EQ(o.mss, r.mss);
        EXPECT_EQ(o.has_wscale != 0, r.wscale >= 0);
        if (r.wscale >= 0) {
            EXPECT_EQ(o.wscale, r.wscale);
        }
        EXPECT_EQ(o.sack_permitted != 0, r.sack_permitted);
        EXPECT_EQ(o.timestamps != 0, r.timestamps);
        EXPECT_EQ(o.sack_blocks != 0, r.sack_blocks);
    }
}

}  // namespace
