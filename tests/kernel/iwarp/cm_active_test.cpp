// Active open of the provider's connection manager: the messages it builds, byte for
// byte (ACT_OPEN_REQ on G8 and G9 over IPv4 and IPv6, FLOWC_WR, RX_DATA_ACK, the MPA
// request in its OFLD_TX_DATA_WR), the MPA frame codec, and connects through the
// adapter's offloaded TCP to a scripted peer that plays the far end: replies split,
// rejected, malformed or negotiating what this side cannot take, open failures and
// their retries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <g7_rdma_formats.h>
#include <g7_tcp_offload_formats.h>

#include "cm_active_fixture.h"
#include "g7/faults.h"
#include "g7/trace.h"
#include "iwarp/cm/close.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/mpa.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/rx_handler_seams.h"
#include "iwarp/tid_table.h"

namespace {

using namespace iwarptest;

// --- The MPA codec alone.

TEST(IwarpMpaCodec, BuildsRequestsAndRepliesAsTheRfcsLayThemOut)
{
    const uint8_t pd[] = {0xAA, 0xBB, 0xCC};
    struct Row {
        xriw_mpa_frame f;
        const char* hex;
    } rows[] = {
        // Revision 2 request with the enhanced words: read RTR offered, IRD 8, ORD 1.
        {{FALSE, 0x50, 2, 0x8008, 0x4001, pd, 3},
         "4d504120 49442052 65712046 72616d65 5002 0007 8008 4001 aabbcc"},
        // Revision 1 request: no enhanced words even if the flag were asked for.
        {{FALSE, 0x50, 1, 0x8008, 0x4001, pd, 3}, "4d504120 49442052 65712046 72616d65 4001 0003 aabbcc"},
        // Reject of revision 2 with private data.
        {{TRUE, 0x30, 2, 0, 0, pd, 2}, "4d504120 49442052 65702046 72616d65 3002 0006 0000 0000 aabb"},
    };
    for (const Row& r : rows) {
        uint8_t out[64] = {};
        const ULONG len = xriw_mpa_build(&r.f, out, sizeof(out));
        EXPECT_EQ(ToHex(Bytes(out, out + len)), ToHex(Hex(r.hex)));
        EXPECT_EQ(len, xriw_mpa_frame_len(&r.f));
    }
    // 252 bytes of private data fill a revision 2 frame; 253 do not fit its 256.
    std::vector<uint8_t> big(253, 1);
    uint8_t out[300];
    xriw_mpa_frame f{FALSE, 0x50, 2, 0, 0, big.data(), 252};
    EXPECT_EQ(xriw_mpa_build(&f, out, sizeof(out)), 276u);
    f.private_data_len = 253;
    EXPECT_EQ(xriw_mpa_build(&f, out, sizeof(out)), 0u);
    f.revision = 1;
    f.private_data_len = 253;
    EXPECT_EQ(xriw_mpa_build(&f, out, sizeof(out)), 273u);
    EXPECT_EQ(xriw_mpa_build(&f, out, 272), 0u);  // no room
}

TEST(IwarpMpaCodec, ParsesRepliesAndRefusesWhatIsNoFrame)
{
    const Bytes rep2 = Hex("4d504120 49442052 65702046 72616d65 5002 0006 8004 4002 1122");
    const Bytes rep1 = Hex("4d504120 49442052 65702046 72616d65 4001 0002 1122");
    // Revision 2 without the enhanced flag: the first four bytes are private data.
    const Bytes rep2plain = Hex("4d504120 49442052 65702046 72616d65 4002 0002 1122");
    struct Row {
        Bytes bytes;
        size_t take;
        ULONG max_rev;
        xriw_mpa_parse_result want;
        ULONG pd_len;
    } rows[] = {
        {rep2, rep2.size(), 2, XRIW_MPA_COMPLETE, 2},
        {rep1, rep1.size(), 2, XRIW_MPA_COMPLETE, 2},
        {rep2plain, rep2plain.size(), 2, XRIW_MPA_COMPLETE, 2},
        {rep2, 10, 2, XRIW_MPA_NEED_MORE, 0},
        {rep2, 20, 2, XRIW_MPA_NEED_MORE, 0},
        {rep2, rep2.size() - 1, 2, XRIW_MPA_NEED_MORE, 0},
        {rep2, rep2.size(), 1, XRIW_MPA_BAD_REVISION, 0},
        {rep2, 18, 1, XRIW_MPA_BAD_REVISION, 0},  // told as soon as the revision byte is there
    };
    for (const Row& r : rows) {
        xriw_mpa_frame f;
        EXPECT_EQ(xriw_mpa_parse(r.bytes.data(), static_cast<ULONG>(r.take), TRUE, r.max_rev, &f), r.want)
            << ToHex(r.bytes) << " take " << r.take;
        if (r.want == XRIW_MPA_COMPLETE) {
            EXPECT_EQ(f.private_data_len, r.pd_len);
            EXPECT_EQ(f.private_data[0], 0x11);
        }
    }
    xriw_mpa_frame f;
    Bytes b = rep2;
    b.push_back(0);  // a trailing byte
    EXPECT_EQ(xriw_mpa_parse(b.data(), static_cast<ULONG>(b.size()), TRUE, 2, &f), XRIW_MPA_TRAILING);
    b = rep2;
    b[3] = 'X';  // key
    EXPECT_EQ(xriw_mpa_parse(b.data(), 4, TRUE, 2, &f), XRIW_MPA_BAD_KEY);
    EXPECT_EQ(xriw_mpa_parse(rep2.data(), static_cast<ULONG>(rep2.size()), FALSE, 2, &f), XRIW_MPA_BAD_KEY);
    b = rep2;
    b[18] = 0x01, b[19] = 0x01;  // 257 bytes of private data
    EXPECT_EQ(xriw_mpa_parse(b.data(), 20, TRUE, 2, &f), XRIW_MPA_BAD_LENGTH);
    // Enhanced flag with a length too short for the words: a short length must not wrap.
    b = Hex("4d504120 49442052 65702046 72616d65 5002 0002 1122");
    EXPECT_EQ(xriw_mpa_parse(b.data(), static_cast<ULONG>(b.size()), TRUE, 2, &f), XRIW_MPA_BAD_LENGTH);
    b[17] = 0;  // revision 0
    EXPECT_EQ(xriw_mpa_parse(b.data(), static_cast<ULONG>(b.size()), TRUE, 2, &f), XRIW_MPA_BAD_REVISION);
}

TEST(IwarpCmEndpoint, StatusCodesMapToErrors)
{
    const int in[] = {0, 3, 20, 22, 23, 30, 1, 21, 35};
    const int want[] = {0, -12, -104, -98, -113, -110, -5, -5, -5};
    for (size_t i = 0; i < std::size(in); i++) EXPECT_EQ(cpl_status_to_errno(in[i]), want[i]) << in[i];
    EXPECT_STREQ(xriw_ep_state_name(XRIW_EP_MPA_REQ_SENT), "mpa_req_sent");
    EXPECT_STREQ(xriw_ep_state_name(XRIW_EP_DEAD), "dead");
}


TEST_F(IwarpCmActiveTest, ConnectsWithRevision2AndReadRtr)
{
    mpapeer::MpaSettings mpa;
    mpa.ird = 4;
    mpa.ord = 2;
    mpa.private_data = {0x51, 0x52, 0x53};
    PlugPeer(mpa);
    InitCmId();
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(Connect(qp, 8, 0, {1, 2, 3, 4, 5}), 0);
    Event e = WaitEvent();
    ASSERT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
    EXPECT_EQ(e.status, 0);
    // IRD lowered to the peer's ORD; the ORD of 0 became 1 and stays within the peer's IRD.
    EXPECT_EQ(e.ird, 2);
    EXPECT_EQ(e.ord, 1);
    EXPECT_EQ(e.pd, (Bytes{0x51, 0x52, 0x53}));
    machine().Drain();
    const mpapeer::MpaResult r = peer_->mpa();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.revision, 2);
    EXPECT_TRUE(r.enhanced);
    EXPECT_TRUE(r.crc);
    EXPECT_EQ(r.peer_ird, 8);
    EXPECT_EQ(r.peer_ord, 1);
    EXPECT_TRUE(r.peer_read_rtr);
    EXPECT_EQ(r.peer_private_data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_TRUE(peer_->rdma_mode());
    EXPECT_EQ(peer_->rtr_seen(), 1);
    EXPECT_EQ(to_xriw_qp(qp)->attr.state, XRIW_QP_STATE_RTS);

    // What went to the adapter: one ACT_OPEN_REQ, one FLOWC, one MPA request, and one
    // RX_DATA_ACK returning every byte of the reply.
    EXPECT_EQ(RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_ACT_OPEN_REQ).size(), 1u);
    EXPECT_EQ(RequestsOf(G7NIC_WR_OP_FLOWC).size(), 1u);
    auto tx = RequestsOf(G7NIC_WR_OP_OFLD_TX_DATA);
    ASSERT_EQ(tx.size(), 1u);
    EXPECT_EQ(ToHex(Bytes(tx[0].bytes.begin() + 16, tx[0].bytes.begin() + 16 + 29)),
              ToHex(Hex("4d504120 49442052 65712046 72616d65 5002 0009 8008 4001 0102030405")));
    ULONG credits = 0;
    for (auto& r : RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_RX_DATA_ACK))
        credits += G7GetBe32(r.bytes.data() + G7NIC_RX_DATA_ACK_WORD) & G7NIC_RX_DATA_ACK_CREDITS_MASK;
    // The window beyond opt_word0's 1023 KB comes once, with the first credits (the
    // port's link is fast enough for the window to be multiplied by 8).
    EXPECT_EQ(dev()->rdev.lli.rcv_win * 8, 2097152u);
    EXPECT_EQ(credits, 20u + 4 + 3 + (2097152 - 1047552));

    // A TCB change on the connection, without a reply asked: word 3, mask 1023, value 77,
    // reply queue 5.
    auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
    ASSERT_NE(ep, nullptr);
    const size_t before = RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_SET_TCB_FIELD).size();
    EXPECT_EQ(SetTCBField(ep, 3, 1023, 77, 5, TRUE), 0);
    machine().Drain();
    auto tcb = RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_SET_TCB_FIELD);
    ASSERT_EQ(tcb.size(), before + 1);
    char want[128];
    std::snprintf(want, sizeof(want), "05000018 %06x03 00000000 00000000 05%06x 8005 %04x 00000000 000003ff 00000000 0000004d",
                  ep->hwtid, ep->hwtid, static_cast<unsigned>((ep->hwtid & 0x7FF) << 5 | 3));
    EXPECT_EQ(ToHex(Bytes(tcb.back().bytes.begin(), tcb.back().bytes.begin() + 40)), ToHex(Hex(want)));
    // A repeated establish or open reply for the atid the open had, and a firmware answer
    // naming it, find no open waiting and change nothing.
    const size_t flowcs = RequestsOf(G7NIC_WR_OP_FLOWC).size();
    const ULONG old_atid = ep->atid;
    uint8_t est[G7NIC_ESTABLISH_SIZE] = {};
    G7PutBe32(est, ULONG{G7NIC_CPL_ACT_ESTABLISH} << 24 | 0x777);
    G7PutBe32(est + G7NIC_ESTABLISH_ATID, old_atid);
    ASSERT_TRUE(sim(a_).PostRdmaMessage(ep->rss_qid, est, sizeof(est)));
    uint8_t rpl[G7NIC_ACT_OPEN_RPL_SIZE] = {};
    G7PutBe32(rpl, ULONG{0x25} << 24 | ep->hwtid);
    G7PutBe32(rpl + G7NIC_ACT_OPEN_RPL_WORD, old_atid << 8 | G7NIC_OPEN_STATUS_RESET);
    ASSERT_TRUE(sim(a_).PostRdmaMessage(ep->rss_qid, rpl, sizeof(rpl)));
    uint8_t fw[G7NIC_FW6_OFLD_CONN_SIZE] = {};
    fw[0] = 0xE0;
    fw[1] = 3;
    G7PutBe32(fw + G7NIC_FW6_OFLD_CONN_TID, old_atid);
    fw[G7NIC_FW6_OFLD_CONN_STATE] = G7NIC_OFLD_CONN_STATE_ACTIVE;
    fw[G7NIC_FW6_OFLD_CONN_STATUS] = 99;
    ASSERT_TRUE(sim(a_).PostRdmaMessage(ep->rss_qid, fw, sizeof(fw)));
    EXPECT_TRUE(Eventually([&] { return g7::TraceCount(machine(), "no open waits for atid") >= 3; }));
    EXPECT_EQ(state_read(&ep->com), XRIW_EP_FPDU_MODE);
    EXPECT_EQ(RequestsOf(G7NIC_WR_OP_FLOWC).size(), flowcs);
    EXPECT_EQ(WaitEvent(1).kind, 0u);

    // A change that cannot be sent is reported, not taken for done.
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_STOPPED);
    EXPECT_EQ(SetTCBField(ep, 3, 1023, 77, 5, FALSE), -RDMA_EIO);
    InterlockedAnd(&dev()->rdev.flags, ~static_cast<LONG>(XRIW_RDEV_STOPPED));
}

// A connection ended on a stopped device before the adapter answered its open: the
// consumer, still waiting for its connect, hears CONNECT_REPLY (the iWARP CM takes no
// CLOSE before the connection is up); the record goes with its atid, and the answer
// already on its way finds no open waiting (it named the freed record before).
TEST_F(IwarpCmActiveTest, AnOpenEndedOnAStoppedDeviceLeavesNoAtidBehind)
{
    PlugPeer({});
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    peer_->SetSilent(true);
    InitCmId(41020);
    ASSERT_EQ(Connect(qp, 1, 1), 0);
    machine().Drain();
    auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(state_read(&ep->com), XRIW_EP_CONNECTING);
    const ULONG atid = ep->atid;
    const USHORT rss_qid = ep->rss_qid;
    tid_tables* tids = dev()->rdev.lli.tids;
    ASSERT_EQ(G7Iwarp_LookupAtid(tids, atid), ep);

    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_STOPPED);
    EXPECT_EQ(xriw_ep_disconnect(ep, 1, 0), 0);
    InterlockedAnd(&dev()->rdev.flags, ~static_cast<LONG>(XRIW_RDEV_STOPPED));
    Event e = WaitEvent();
    EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
    EXPECT_EQ(e.status, -RDMA_EIO);
    EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 0; }));
    EXPECT_EQ(G7Iwarp_LookupAtid(tids, atid), nullptr);

    const size_t strays = g7::TraceCount(machine(), "no open waits for atid");
    uint8_t rpl[G7NIC_ACT_OPEN_RPL_SIZE] = {};
    G7PutBe32(rpl, ULONG{0x25} << 24);
    G7PutBe32(rpl + G7NIC_ACT_OPEN_RPL_WORD, atid << 8 | G7NIC_OPEN_STATUS_RESET);
    ASSERT_TRUE(sim(a_).PostRdmaMessage(rss_qid, rpl, sizeof(rpl)));
    EXPECT_TRUE(Eventually([&] { return g7::TraceCount(machine(), "no open waits for atid") > strays; }));
    EXPECT_EQ(WaitEvent(1).kind, 0u);
    peer_->SetSilent(false);
}

}  // namespace

namespace {

// The far end's answers to the MPA request, one row each: what the consumer hears and
// where the QP ends.
TEST_F(IwarpCmActiveTest, PeerRepliesTable)
{
    struct Row {
        const char* name;
        void (*setup)(mpapeer::MpaSettings& m);
        LONG status;
        ULONG qp_state;
        Bytes pd;  // delivered with the event
        const char* refusal;  // what the peer writes down (the TERMINATE's code), or nothing
    };
    const Row rows[] = {
        {"split", [](mpapeer::MpaSettings& m) { m.split_reply = true, m.private_data = {7, 8, 9}; }, 0,
         XRIW_QP_STATE_RTS, {7, 8, 9}, nullptr},
        {"reject", [](mpapeer::MpaSettings& m) { m.reject = true, m.private_data = {0xEE, 0xEF}; },
         -RDMA_ECONNREFUSED, XRIW_QP_STATE_IDLE, {0xEE, 0xEF}, nullptr},
        // Revision 2 without the enhanced words: every byte after the header is the
        // consumer's (no words to skip, no length to wrap).
        {"reject without enhanced words",
         [](mpapeer::MpaSettings& m) { m.reject = true, m.enhanced = false, m.private_data = {0xE1, 0xE2}; },
         -RDMA_ECONNREFUSED, XRIW_QP_STATE_IDLE, {0xE1, 0xE2}, nullptr},
        {"bad key", [](mpapeer::MpaSettings& m) { m.reply_key = "MPA ID Rep Framf"; }, -RDMA_EPROTO,
         XRIW_QP_STATE_IDLE, {}, nullptr},
        {"higher revision", [](mpapeer::MpaSettings& m) { m.reply_revision = 3; }, -RDMA_EPROTO, XRIW_QP_STATE_IDLE,
         {}, nullptr},
        {"trailing byte", [](mpapeer::MpaSettings& m) { m.trailing_byte = true; }, -RDMA_EPROTO, XRIW_QP_STATE_IDLE,
         {}, nullptr},
        // Revision 2 without the enhanced words offers no RTR: with peer-to-peer on that
        // is a mismatch (TERMINATE code 7).
        {"revision 2 without enhanced", [](mpapeer::MpaSettings& m) { m.enhanced = false; }, -RDMA_ENOMEM,
         XRIW_QP_STATE_TERMINATE, {}, "code 7"},
        // The peer answers a zero-length WRITE as RTR though a READ was offered; it waits
        // for that RTR and gets the TERMINATE instead.
        {"RTR mismatch", [](mpapeer::MpaSettings& m) { m.answer_write_rtr = true; }, -RDMA_ENOMEM,
         XRIW_QP_STATE_TERMINATE, {}, "not the RTR"},
        // The peer's ORD is more than this side's IRD can ever be (MaxOrdIrd 8): TERMINATE 6.
        {"ORD too high", [](mpapeer::MpaSettings& m) { m.ord = 40; }, -RDMA_ENOMEM, XRIW_QP_STATE_TERMINATE, {},
         "code 6"},
    };
    USHORT port = kLocalPort;
    ib_qp* qp = nullptr;
    bool plugged = false;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        mpapeer::MpaSettings m;
        r.setup(m);
        if (!plugged) {
            PlugPeer(m);
            plugged = true;
        } else {
            peer_ = std::make_unique<mpapeer::MpaPeer>(sim(a_), 0, mpapeer::MpaPeer::Config{});
            peer_->Listen(kPeerPort, m);
        }
        InitCmId(++port);
        qp = CreateQp();
        ASSERT_NE(qp, nullptr);
        const size_t terms_before = RequestsOf(0x0D).size();
        ASSERT_EQ(Connect(qp, 4, 4), 0);
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, r.status);
        EXPECT_EQ(e.pd, r.pd);
        machine().Drain();
        const ULONG state = to_xriw_qp(qp)->attr.state;
        // A QP the reply left in TERMINATE sent one; one that failed before RTS stays IDLE.
        EXPECT_EQ(state, r.qp_state);
        // FW_RI_WRs: init, then the TERMINATE.
        if (r.qp_state == XRIW_QP_STATE_TERMINATE) {
            EXPECT_EQ(RequestsOf(0x0D).size(), terms_before + 2);
        }
        EXPECT_TRUE(peer_->mpa().done);
        const auto refusals = peer_->refusals();
        if (r.refusal == nullptr) {
            EXPECT_TRUE(refusals.empty()) << refusals[0];
        } else {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_NE(refusals[0].find(r.refusal), std::string::npos) << refusals[0];
        }
        ReleaseEndpoints();
        peer_.reset();
    }
}

}  // namespace

namespace {

// What connect refuses before it allocates anything.
TEST_F(IwarpCmActiveTest, ConnectRefusesBadParametersWithNothingTaken)
{
    PlugPeer({});
    InitCmId();
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    const Bytes max_pd(252, 0x5A);
    struct Row {
        const char* name;
        ULONG ird, ord;
        USHORT pd_len;
        bool null_pd;
        int qpn_delta;  // added to the QP's number; large: a number outside the table
    } rows[] = {
        {"ird above MaxOrdIrd", 9, 1, 0, false, 0},
        {"ord above MaxOrdIrd", 1, 9, 0, false, 0},
        {"private data beyond a revision 2 frame", 1, 1, 253, false, 0},
        {"private data length without the bytes", 1, 1, 4, true, 0},
        {"QP number with no QP", 1, 1, 0, false, 5},
        {"QP number outside the table", 1, 1, 0, false, 0x100000},
    };
    const size_t before = sim(a_).OffloadRequests().size();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes pd(r.pd_len, 1);
        iw_cm_connect_params p{};
        p.private_data = r.null_pd ? nullptr : pd.data();
        p.private_data_len = r.pd_len;
        p.ird = r.ird;
        p.ord = r.ord;
        p.qpn = qp->qp_num + r.qpn_delta;
        EXPECT_EQ(xriw_connect(&cmId_, &p), -RDMA_EINVAL);
        EXPECT_EQ(LiveEndpoints(), 0u);
        EXPECT_EQ(cmIdRefs_.load(), 0);
        EXPECT_EQ(to_xriw_qp(qp)->refcnt, 1);
    }
    EXPECT_EQ(sim(a_).OffloadRequests().size(), before);
    // The largest private data a revision 2 request carries goes out whole.
    ASSERT_EQ(Connect(qp, 8, 8, max_pd), 0);
    Event e = WaitEvent();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(peer_->mpa().peer_private_data, max_pd);
}

// An open whose answer never arrives on a running device (every message of the adapter
// lost): the endpoint's timer keeps the wait going past the adapter's own limit for a
// connection attempt, then answers the consumer and lets the endpoint go. Its atid stays
// taken, with no owner, until the adapter's late answer: another open must not take
// that answer for its own. The answer gives it back and releases the connection made.
TEST_F(IwarpCmActiveTest, AnOpenTheAdapterNeverAnswersStillEndsInBoundedTime)
{
    PlugPeer({});
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    peer_->SetSilent(true);
    InitCmId(41040);
    xriw_uld_rx_handlerTestHook = [](xriw_uld_context*, const UCHAR*, NicRxBufList*) { return 0; };
    const g7::Ticks start = machine().Now();
    ASSERT_EQ(Connect(qp, 1, 1), 0);
    machine().Drain();
    auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
    ASSERT_NE(ep, nullptr);
    const ULONG atid = ep->atid;
    const USHORT rss_qid = ep->rss_qid;
    tid_tables* tids = dev()->rdev.lli.tids;
    // Read under the table's lock: the adapter's late answer changes it on another thread.
    auto atidsInUse = [tids] {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&tids->atid_lock);
        const LONG n = tids->atids_in_use;
        KeReleaseSpinLock(&tids->atid_lock, irql);
        return n;
    };
    const LONG atids = atidsInUse();
    Event e = WaitEvent(2 * XRIW_OPEN_ANSWER_LIMIT_SECONDS);
    xriw_uld_rx_handlerTestHook = nullptr;
    EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
    EXPECT_EQ(e.status, -RDMA_ETIMEDOUT);
    const g7::Ticks waited = machine().Now() - start;
    EXPECT_GE(waited, g7::Seconds(XRIW_OPEN_ANSWER_LIMIT_SECONDS)) << "the adapter's own answer is waited for";
    EXPECT_LT(waited, g7::Seconds(XRIW_OPEN_ANSWER_LIMIT_SECONDS + xriw_ep_timeout_seconds(dev()) + 1));
    EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 0 && cmIdRefs_.load() == 0; }));
    EXPECT_EQ(G7Iwarp_LookupAtid(tids, atid), nullptr);
    EXPECT_TRUE(G7Iwarp_AtidDisowned(tids, atid));
    EXPECT_EQ(atidsInUse(), atids) << "the atid went back before the adapter answered";
    const size_t released = sim(a_).ReleasedTids().size();
    uint8_t est[G7NIC_ESTABLISH_SIZE] = {};
    G7PutBe32(est, ULONG{G7NIC_CPL_ACT_ESTABLISH} << 24 | 0x778);
    G7PutBe32(est + G7NIC_ESTABLISH_ATID, atid);
    ASSERT_TRUE(sim(a_).PostRdmaMessage(rss_qid, est, sizeof(est)));
    EXPECT_TRUE(Eventually([&] { return atidsInUse() == atids - 1; })) << "the late answer gives it back";
    EXPECT_FALSE(G7Iwarp_AtidDisowned(tids, atid));
    EXPECT_TRUE(Eventually([&] { return sim(a_).ReleasedTids().size() == released + 1; }));
    EXPECT_EQ(sim(a_).ReleasedTids().back(), 0x778u) << "the connection the adapter made goes";
    EXPECT_EQ(LiveEndpoints(), 0u);
    peer_->SetSilent(false);
}

// Once the endpoint has let its id go (a failed open, a connection the peer resets), the
// id names no endpoint: the iWARP CM changes the id's state only when it handles the last
// event, and a dump of the id meanwhile must not read the freed record.
TEST_F(IwarpCmActiveTest, AnEndpointGoneLeavesItsIdNamingNone)
{
    PlugPeer({});
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "the open refused" : "the connection reset by the peer");
        InitCmId(static_cast<USHORT>(refused ? 41050 : 41051));
        if (refused) cmId_.remote_addr.sin.sin_port = static_cast<USHORT>(5999 >> 8 | (5999 & 0xFF) << 8);
        ASSERT_EQ(Connect(qp, 1, 1), 0);
        Event e = WaitEvent();
        ASSERT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        if (!refused) {
            ASSERT_EQ(e.status, 0);
            peer_->Reset();
            EXPECT_EQ(WaitEvent().kind, IW_CM_EVENT_CLOSE);
        }
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 0 && cmIdRefs_.load() == 0; }));
        EXPECT_EQ(cmId_.provider_data, nullptr) << "the id names a freed endpoint";
        cmId_.state = refused ? IW_CM_STATE_CONN_SENT : IW_CM_STATE_CLOSING;
        iwcm_dump_id(&cmId_);
        cmId_.state = IW_CM_STATE_IDLE;
    }
}

// The adapter's answers to the open itself.
TEST_F(IwarpCmActiveTest, OpenFailuresAndRetries)
{
    PlugPeer({});
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    auto opens = [&] { return RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_ACT_OPEN_REQ).size(); };

    {
        SCOPED_TRACE("reset: nobody listens on the port");
        InitCmId(41000);
        cmId_.remote_addr.sin.sin_port = static_cast<USHORT>(5999 >> 8 | (5999 & 0xFF) << 8);
        const size_t released = sim(a_).ReleasedTids().size();
        ASSERT_EQ(Connect(qp, 1, 1), 0);
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_ECONNRESET);
        machine().Drain();
        // The tid the failed open took goes back, once; the endpoint and the atid go.
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 0 && cmIdRefs_.load() == 0; }));
        EXPECT_EQ(sim(a_).ReleasedTids().size(), released + 1);
    }
    {
        SCOPED_TRACE("negative advice, then no answer");
        peer_->SetSilent(true);
        InitCmId(41001);
        ASSERT_EQ(Connect(qp, 1, 1), 0);
        machine().Drain();
        auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
        ASSERT_NE(ep, nullptr);
        for (UCHAR status : {35, 36, 37}) {
            uint8_t rpl[G7NIC_ACT_OPEN_RPL_SIZE] = {};
            G7PutBe32(rpl, ULONG{0x25} << 24 | 0);
            G7PutBe32(rpl + G7NIC_ACT_OPEN_RPL_WORD, ep->atid << 8 | status);
            ASSERT_TRUE(sim(a_).PostRdmaMessage(ep->rss_qid, rpl, sizeof(rpl)));
        }
        machine().Drain();
        EXPECT_EQ(state_read(&ep->com), XRIW_EP_CONNECTING);
        EXPECT_EQ(ep->com.history & XRIW_EPH_ACT_OPEN_RPL, 0);
        // The SYN goes unanswered through its retransmissions at 1, 2, 4, 8 and 16 s.
        Event e = WaitEvent(120);
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_ETIMEDOUT);
        peer_->SetSilent(false);
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 0; }));
    }
    // Any other status reaches the consumer as -EIO (the trace names the four-tuple), and
    // so does a failed open that carries status 0: it is no success.
    for (UCHAR status : {UCHAR{21}, UCHAR{0}}) {
        SCOPED_TRACE(static_cast<int>(status));
        const USHORT port = status == 0 ? 41005 : 41004;
        peer_->SetSilent(true);
        InitCmId(port);
        ASSERT_EQ(Connect(qp, 1, 1), 0);
        machine().Drain();
        auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
        ASSERT_NE(ep, nullptr);
        const std::string text = "Active open failure - atid " + std::to_string(ep->atid) + " status " +
                                 std::to_string(status) + " errno " + (status == 0 ? "0" : "-5") + " 10.9.0.1:" +
                                 std::to_string(port) + "->10.9.0.2:5001";
        uint8_t rpl[G7NIC_ACT_OPEN_RPL_SIZE] = {};
        G7PutBe32(rpl, ULONG{0x25} << 24);
        G7PutBe32(rpl + G7NIC_ACT_OPEN_RPL_WORD, ep->atid << 8 | status);
        ASSERT_TRUE(sim(a_).PostRdmaMessage(ep->rss_qid, rpl, sizeof(rpl)));
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_EIO);
        EXPECT_EQ(g7::TraceCount(machine(), text.c_str()), 1u);
        peer_->SetSilent(false);
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 0; }));
    }
    {
        SCOPED_TRACE("in use: two retries with new atids, then -98");
        InitCmId(41002);
        ASSERT_EQ(Connect(qp, 1, 1), 0);
        ASSERT_EQ(WaitEvent().status, 0);
        // The same four-tuple again, from a second QP.
        ib_qp* qp2 = CreateQp();
        ASSERT_NE(qp2, nullptr);
        const size_t before = opens();
        iw_cm_id first = cmId_;
        InitCmId(41002);
        ASSERT_EQ(Connect(qp2, 1, 1), 0);
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_EADDRINUSE);
        EXPECT_EQ(opens(), before + 3);
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 1; }));  // the first connection's
        (void)first;
    }
    {
        SCOPED_TRACE("no resources: the adapter holds no more connections");
        sim(a_).SetOffloadConnectionLimit(1);
        InitCmId(41003);
        ib_qp* qp3 = CreateQp();
        ASSERT_NE(qp3, nullptr);
        ASSERT_EQ(Connect(qp3, 1, 1), 0);
        Event e = WaitEvent();
        EXPECT_EQ(e.status, -RDMA_ENOMEM);
        sim(a_).SetOffloadConnectionLimit(0);
    }
    EXPECT_GT(dev()->rdev.stats != nullptr ? dev()->rdev.stats->act_open_rpl_status3 : 1, 0u);
}

// In filter mode an IPv4 open the adapter has no room for goes to the firmware. The
// firmware may answer 12 (not yet) or 98 (in use): the open is asked again, twice at
// most; a third such answer, or any other failure, reaches the consumer and is counted.
TEST_F(IwarpCmActiveTest, FirmwareOpenRetriesAndFailures)
{
    PlugPeer({});
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    InitCmId(41020);
    ASSERT_EQ(Connect(qp, 1, 1), 0);
    ASSERT_EQ(WaitEvent().status, 0);  // the adapter's only room taken
    ASSERT_TRUE(Eventually([&] { return LiveEndpoints() == 1; }));
    dev()->filter_mode = 1;
    sim(a_).SetOffloadConnectionLimit(1);
    auto fwOpens = [&] { return RequestsOf(G7NIC_WR_OP_OFLD_CONNECTION).size(); };
    auto fails = [&] { return dev()->rdev.stats->act_ofld_conn_fails; };
    auto answer = [&](xriw_ep* ep, UCHAR status) {
        uint8_t fw[G7NIC_FW6_OFLD_CONN_SIZE] = {};
        fw[0] = G7NIC_CPL_FW6_MSG;
        fw[1] = G7NIC_FW6_TYPE_OFLD_CONN_REPLY;
        G7PutBe32(fw + G7NIC_FW6_OFLD_CONN_TID, ep->atid);
        fw[G7NIC_FW6_OFLD_CONN_STATE] = G7NIC_OFLD_CONN_STATE_ACTIVE;
        fw[G7NIC_FW6_OFLD_CONN_STATUS] = status;
        ASSERT_TRUE(sim(a_).PostRdmaMessage(ep->rss_qid, fw, sizeof(fw)));
    };
    // A QP on a new id from `port` dialled: false when a step failed.
    auto dial = [&](USHORT port) {
        InitCmId(port);
        ib_qp* q = CreateQp();
        if (q == nullptr) {
            ADD_FAILURE() << "no QP";
            return false;
        }
        const int connected = Connect(q, 1, 1);
        EXPECT_EQ(connected, 0);
        return connected == 0;
    };
    // Dials from `port` and waits for the firmware to be asked for its open (`opens` asked
    // before): the endpoint, or null.
    auto dialAsked = [&](USHORT port, size_t opens) -> xriw_ep* {
        if (!dial(port)) return nullptr;
        if (!Eventually([&] { return fwOpens() == opens + 1; })) {
            ADD_FAILURE() << "the firmware was not asked";
            return nullptr;
        }
        return static_cast<xriw_ep*>(cmId_.provider_data);
    };
    ASSERT_NE(dev()->rdev.stats, nullptr);
    {
        SCOPED_TRACE("the firmware has no room either");
        const size_t opens = fwOpens();
        const ULONG64 failed = fails(), status3 = dev()->rdev.stats->act_open_rpl_status3;
        ASSERT_TRUE(dial(41021));
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_ENOMEM);
        EXPECT_EQ(fwOpens(), opens + 1);
        EXPECT_EQ(fails(), failed + 1);
        EXPECT_EQ(dev()->rdev.stats->act_open_rpl_status3, status3 + 1);
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 1; }));
    }
    {
        SCOPED_TRACE("asked again twice, then refused");
        sim(a_).HoldFirmwareOpens(true);
        const size_t opens = fwOpens();
        const ULONG64 failed = fails();
        xriw_ep* ep = dialAsked(41022, opens);
        ASSERT_NE(ep, nullptr);
        EXPECT_NE(ep->com.history & XRIW_EPH_ACT_OFLD_CONN, 0);
        answer(ep, 12);
        ASSERT_TRUE(Eventually([&] { return fwOpens() == opens + 2; }));
        EXPECT_NE(ep->com.history & XRIW_EPH_ACT_RETRY, 0);
        EXPECT_EQ(ep->com.history & XRIW_EPH_ACT_RETRY_INUSE, 0);
        answer(ep, 98);
        ASSERT_TRUE(Eventually([&] { return fwOpens() == opens + 3; }));
        EXPECT_NE(ep->com.history & XRIW_EPH_ACT_RETRY_INUSE, 0);
        EXPECT_EQ(state_read(&ep->com), XRIW_EP_CONNECTING);
        EXPECT_EQ(WaitEvent(1).kind, 0u) << "nothing for the consumer while the firmware is asked";
        answer(ep, 12);
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_EIO);
        EXPECT_EQ(fwOpens(), opens + 3) << "no third retry";
        EXPECT_EQ(fails(), failed + 1);
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 1; }));
    }
    {
        SCOPED_TRACE("the firmware's reply with status 0: success comes as ACT_ESTABLISH, this is a failure");
        const size_t opens = fwOpens();
        xriw_ep* ep = dialAsked(41024, opens);
        ASSERT_NE(ep, nullptr);
        answer(ep, 0);
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, -RDMA_EIO);
        EXPECT_TRUE(Eventually([&] { return LiveEndpoints() == 1; }));
    }
    {
        SCOPED_TRACE("asked again, then made");
        const size_t opens = fwOpens();
        xriw_ep* ep = dialAsked(41023, opens);
        ASSERT_NE(ep, nullptr);
        // The peer takes one connection at a time: the first one goes (the peer resets
        // it) before the firmware is asked again and finds room.
        peer_->Reset();
        ASSERT_TRUE(Eventually([&] { return LiveEndpoints() == 1; })) << "the first one gone";
        sim(a_).HoldFirmwareOpens(false);
        sim(a_).SetOffloadConnectionLimit(0);
        answer(ep, 98);
        Event e = WaitEvent();
        while (e.kind != 0 && e.kind != IW_CM_EVENT_CONNECT_REPLY) e = WaitEvent();  // the first one's close
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, 0);
        EXPECT_EQ(fwOpens(), opens + 2);
        EXPECT_NE(ep->com.history & XRIW_EPH_ACT_OFLD_CONN, 0);
        EXPECT_NE(ep->com.history & XRIW_EPH_ACT_RETRY_INUSE, 0);
        EXPECT_EQ(state_read(&ep->com), XRIW_EP_FPDU_MODE);
    }
    dev()->filter_mode = 0;
}

// The revision 1 retry that finds no memory for its fresh buffers answers the consumer
// (who would otherwise wait for the connect forever) and lets the endpoint go.
// The same when a reply had already reached over the consumer's private data: a retry
// would send the peer's bytes as the consumer's, so the connect ends with the reset.
TEST_F(IwarpCmActiveTest, RevisionOneRetryThatCannotBeMadeAnswersTheConsumer)
{
    PlugPeer({});
    struct Row {
        const char* name;
        bool no_memory;
        ULONG rx_len;  // bytes of a reply held when the reset came
        int want;
    } rows[] = {
        {"no memory for the FLOWC buffer", true, 0, -RDMA_ENOMEM},
        {"private data overwritten by a reply", false, 24, -RDMA_ECONNRESET},
    };
    USHORT port = kLocalPort;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        InitCmId(++port);
        ib_qp* qp = CreateQp();
        ASSERT_NE(qp, nullptr);
        ASSERT_EQ(Connect(qp, 2, 2, {1, 2, 3}), 0);
        ASSERT_EQ(WaitEvent().status, 0);
        auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
        ASSERT_NE(ep, nullptr);
        ASSERT_EQ(ep->com.flowc_skb, nullptr);  // used by the first open
        const size_t released = sim(a_).ReleasedTids().size();
        const size_t opens = RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_ACT_OPEN_REQ).size();
        // As the peer's reset of the request leaves it: dead, the retry's turn.
        InterlockedExchange(&ep->com.state, XRIW_EP_DEAD);
        ep->mpa_rx_len = r.rx_len;
        if (r.no_memory) g7::InjectFault(machine(), "pool:cm34");
        EXPECT_EQ(xriw_mpa_v1_retry(ep), r.want);
        g7::ClearFaults(machine());
        Event e = WaitEvent();
        EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(e.status, r.want);
        EXPECT_TRUE(Eventually([&] { return cmIdRefs_.load() == 0; }));
        machine().Drain();
        EXPECT_EQ(sim(a_).ReleasedTids().size(), released + 1);
        EXPECT_EQ(RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_ACT_OPEN_REQ).size(), opens);
    }
}

}  // namespace

namespace {

// The messages an endpoint sends, byte for byte, from values set by hand.
class IwarpCmGoldenTest : public IwarpCmActiveTest {
protected:
    void SetUp() override
    {
        IwarpCmActiveTest::SetUp();
        lli_ = dev()->rdev.lli;
        port_ = dev()->rdev.lli.port;
        filterMode_ = port_->Common->FilterMode;
        ep_ = static_cast<xriw_ep*>(alloc_ep(dev(), sizeof(xriw_ep), XRIW_TAG_ACTIVE_EP));
        ASSERT_NE(ep_, nullptr);
        fakeL2t_.hw_index = 0x7A;
        ep_->l2t = &fakeL2t_;
        ep_->atid = 0x123;
        ep_->rss_qid = 0x45;
        ep_->mtu = 1500;
        ep_->rcv_win = 262144;
        ep_->snd_win = 131072;
        ep_->smac_idx = 3;
        ep_->tx_chan = 1;
        ep_->rx_chan = 1;
        ep_->hwtid = 0x1234;
        ep_->snd_seq = 0x11223344;
        ep_->rcv_seq = 0x55667788;
        ep_->emss = 1448;
        dev()->rdev.lli.tcp_flags = XRIW_TCP_SACK | XRIW_TCP_WINDOW_SCALING;
        dev()->rdev.lli.values[1] = 5;
        // The tuple holds the ingress port (3 bits) and, above it, the protocol.
        port_->Common->FilterMode = G7NIC_FILTER_MODE_INGRESS_PORT | G7NIC_FILTER_MODE_PROTO;
    }
    void TearDown() override
    {
        if (ep_ != nullptr) {
            ep_->l2t = nullptr;
            xriw_ep_count_get(nic(a_));  // the release counts one destroyed
            xriw_ep_put(ep_);
        }
        port_->Common->FilterMode = filterMode_;
        dev()->rdev.lli = lli_;
        IwarpCmActiveTest::TearDown();
    }
    void Family(bool ipv6)
    {
        iw_sockaddr& l = ep_->com.localaddr;
        iw_sockaddr& r = ep_->com.remoteaddr;
        std::memset(&l, 0, sizeof(l));
        std::memset(&r, 0, sizeof(r));
        if (ipv6) {
            l.sin6.sin6_family = r.sin6.sin6_family = AF_INET6;
            const uint8_t la[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            const uint8_t ra[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
            std::memcpy(&l.sin6.sin6_addr, la, 16);
            std::memcpy(&r.sin6.sin6_addr, ra, 16);
            l.sin6.sin6_port = 0x419C;  // 40001 in network order
            r.sin6.sin6_port = 0x8913;  // 5001
        } else {
            l.sin.sin_family = r.sin.sin_family = AF_INET;
            std::memcpy(&l.sin.sin_addr, kLocalIp, 4);
            std::memcpy(&r.sin.sin_addr, kPeerIp, 4);
            l.sin.sin_port = 0x419C;
            r.sin.sin_port = 0x8913;
        }
    }

    tarnet_lower_layer_info lli_{};
    lld_port* port_ = nullptr;
    ULONG filterMode_ = 0;
    xriw_ep* ep_ = nullptr;
    l2t_entry fakeL2t_{};
};

TEST_F(IwarpCmGoldenTest, ActOpenReqByChipAndFamily)
{
    // opt_word0: MTU index 8 (1500), window scale 3 (256 KB), L2T 0x7A, SMT 3, receive
    // buffer 256 KB, channel 1. opt_word2: SACK, window scaling, channel 1's queue value
    // 5, the driver's ISS, queue 0x45.
    const ULONG port = G7Iwarp_GetPortIdx(port_);
    char tuple[24];
    std::snprintf(tuple, sizeof(tuple), "00000000 000000%02x", static_cast<unsigned>(6 << 3 | port));
    const std::string v4 = "00000000 00000000 03114123 9c411389 0a090001 0a090002 804d07a0 30100524";
    const std::string v6 = "00000000 00000000 83114123 9c411389 fd000000 00000000 00000000 00000001 fd000000 00000000 "
                           "00000000 00000002 804d07a0 30100524";
    const std::string tail = " 11223344 d6854445 " + std::string(tuple);
    struct Row {
        UCHAR chip;
        bool ipv6;
        std::string hex;
    } rows[] = {
        // G9 messages end with eight zero bytes.
        {0x60, false, "05000030 00000004 " + v4 + tail + " 00000000 00000000"},
        {0x50, false, "05000028 00000004 " + v4 + tail},
        {0x60, true, "05000048 00000006 " + v6 + tail + " 00000000 00000000"},
        {0x50, true, "05000040 00000005 " + v6 + tail},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.chip) + (r.ipv6 ? " IPv6" : " IPv4"));
        dev()->rdev.lli.chip_version = r.chip;
        Family(r.ipv6);
        uint8_t w[96] = {};
        const ULONG len = xriw_build_act_open_req(ep_, w, 0x11223344);
        const Bytes want = Hex(r.hex.c_str());
        ASSERT_EQ(len, want.size());
        EXPECT_EQ(ToHex(Bytes(w, w + len)), ToHex(want));
    }
}

TEST_F(IwarpCmGoldenTest, FlowcAndRxDataAck)
{
    const ULONG pf = nic(a_)->Common.PfNumber;
    ASSERT_LT(G7Iwarp_GetIwarpPriority(port_), 0);  // no DCB priority: eight parameters
    char first[40];
    std::snprintf(first, sizeof(first), "00000000 %08x", static_cast<unsigned>(pf << 8));
    const std::string flowc = "0a000008 00123405 " + std::string(first) +
                              " 01000000 00000001 02000000 00000001 03000000 00000045 04000000 11223344"
                              " 05000000 55667788 06000000 00020000 07000000 000005a8 00000000 00000000";
    uint8_t w[80] = {};
    xriw_build_flowc(ep_, w);
    EXPECT_EQ(ToHex(Bytes(w, w + 80)), ToHex(Hex(flowc.c_str())));

    struct Row {
        ULONG flags;
        ULONG credits;
        const char* hex;
    } rows[] = {
        {XRIW_TCP_DELAYED_ACK, 27, "05000008 00123402 00000000 00000000 0d001234 b000001b"},
        {0, 0x123456, "05000008 00123402 00000000 00000000 0d001234 90123456"},
    };
    for (const Row& r : rows) {
        dev()->rdev.lli.tcp_flags = r.flags;
        uint8_t a[24] = {};
        xriw_build_rx_data_ack(ep_, a, r.credits);
        EXPECT_EQ(ToHex(Bytes(a, a + 24)), ToHex(Hex(r.hex)));
    }
}

// The window beyond the 1023 KB opt_word0 can carry is returned once, with the first
// credits; later acknowledgements return only what arrived.
TEST_F(IwarpCmGoldenTest, LargeWindowExtraCreditsGoOnce)
{
    ep_->rcv_win = 2097152;
    EXPECT_EQ(update_rx_credits(ep_, 27), 27u + 1049600);
    EXPECT_EQ(update_rx_credits(ep_, 10), 10u);
    machine().Drain();
    auto acks = RequestsOf(G7NIC_WR_OP_TP, G7NIC_CPL_RX_DATA_ACK);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(G7GetBe32(&acks[0].bytes[20]) & G7NIC_RX_DATA_ACK_CREDITS_MASK, 27u + 1049600);
    EXPECT_EQ(G7GetBe32(&acks[1].bytes[20]) & G7NIC_RX_DATA_ACK_CREDITS_MASK, 10u);
}

// A connection that uses more messages than it reserved gets the rest from the pool.
TEST_F(IwarpCmGoldenTest, SparesFallBackToThePool)
{
    ep_->com.spare_pkts = G7Iwarp_AllocPktCtxChain(nic(a_), 1);
    ASSERT_NE(ep_->com.spare_pkts, nullptr);
    pkt_ctx* first = get_spare_pkt(&ep_->com);
    pkt_ctx* second = get_spare_pkt(&ep_->com);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(ep_->com.spare_pkts, nullptr);
    EXPECT_EQ(second->ChainNext, nullptr);
    free_pkt_ctx_cb(nic(a_), first);
    free_pkt_ctx_cb(nic(a_), second);
}

// Release: the connection id goes back (once) only when the endpoint holds it; the
// endpoint leaves the device's list.
TEST_F(IwarpCmGoldenTest, ReleaseSendsTidReleaseOnlyWhenHeld)
{
    PlugPeer({});  // for its L2T entry
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "not held");
        auto* ep = static_cast<xriw_ep*>(alloc_ep(dev(), sizeof(xriw_ep), XRIW_TAG_ACTIVE_EP));
        ASSERT_NE(ep, nullptr);
        EXPECT_EQ(ep->com.kref.refcount, 1);
        EXPECT_EQ(LiveEndpoints(), 2u);
        ep->hwtid = 0x321;
        ep->com.spare_pkts = G7Iwarp_AllocPktCtxChain(nic(a_), 2);
        const size_t released = sim(a_).ReleasedTids().size();
        if (held) {
            InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
            ep->l2t = l2t_;  // the fixture's entry, referenced once more for the endpoint
            ops()->l2t_ref(&dev()->rdev, l2t_);
        }
        xriw_ep_count_get(nic(a_));
        xriw_ep_put(ep);
        machine().Drain();
        EXPECT_EQ(LiveEndpoints(), 1u);
        const auto tids = sim(a_).ReleasedTids();
        EXPECT_EQ(tids.size(), released + (held ? 1 : 0));
        if (held) {
            EXPECT_EQ(tids.back(), 0x321u);
        }
    }
}

}  // namespace

namespace {

// An open the adapter never answers (the device stops while it is out): the
// consumer's connect waits for its CONNECT_REPLY, and the iWARP CM's destroy of the
// identifier waits for that reply too. The open ends in bounded time all the same.
TEST_F(IwarpCmActiveTest, AnOpenNeverAnsweredStillAnswersTheConsumer)
{
    PlugPeer({});
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    peer_->SetSilent(true);
    InitCmId(41030);
    ASSERT_EQ(Connect(qp, 1, 1), 0);
    machine().Drain();
    auto* ep = static_cast<xriw_ep*>(cmId_.provider_data);
    ASSERT_NE(ep, nullptr);
    // The system shuts down: the device stops, and from here on the receive path drops
    // what the adapter says about the open.
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_STOPPED);
    Event e = WaitEvent(15 * 60);
    InterlockedAnd(&dev()->rdev.flags, ~static_cast<LONG>(XRIW_RDEV_STOPPED));
    EXPECT_EQ(e.kind, IW_CM_EVENT_CONNECT_REPLY) << "after 15 minutes the endpoint is "
                                                 << xriw_ep_state_name(state_read(&ep->com));
    peer_->SetSilent(false);
}

}  // namespace
