// QP state changes on a simulated adapter: the TERMINATE codes against the error tables
// of RDMAP (RFC 5040) and DDP (RFC 5041); the transition table, each row from a QP the
// provider created and moved there itself, with the FW_RI_WR requests each step sends
// and the endpoint references it leaves; the FW_RI_WR bytes of init, fini and
// TERMINATE; a failed init; both doorbells of one modify.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <g7_rdma_formats.h>

#include "../../system_threads.h"
#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/trace.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/tx_completion.h"
#include "iwarp/wait.h"
#include "nic/mode_ops.h"
#include "rdma/device.h"
#include "rdma/err.h"
#include "rdma/ndk_provider.h"
#include "rdma/skb.h"

namespace {

using namespace iwarptest;

// --- TERMINATE codes, from the RFC tables.

// Terminate Control's Layer (high nibble) and Error Type (low nibble).
constexpr UCHAR kRdmap = 0x00, kDdp = 0x10, kLlp = 0x20;
// RFC 5040 RDMAP error types and codes.
constexpr UCHAR kRemoteProtection = 1, kRemoteOperation = 2;
constexpr UCHAR kInvalidStag = 0x00, kBaseOrBounds = 0x01, kAccessRights = 0x02, kStagNotInStream = 0x03,
                kToWrap = 0x04, kInvalidRdmapVersion = 0x05, kUnexpectedOpcode = 0x06, kCannotInvalidate = 0x09;
// RFC 5041 DDP error types and codes.
constexpr UCHAR kLocalCatastrophic = 0, kTagged = 1, kUntagged = 2;
constexpr UCHAR kTaggedBaseOrBounds = 0x01, kTaggedInvalidDdpVersion = 0x04;
constexpr UCHAR kInvalidQn = 0x01, kNoBuffer = 0x02, kMsnRange = 0x03, kInvalidMo = 0x04, kTooLong = 0x05,
                kUntaggedInvalidDdpVersion = 0x06;
// RFC 5044 MPA errors reported at the LLP layer (the error type nibble is the one this
// provider's firmware uses for them).
constexpr UCHAR kMpaErrorType = 3, kMpaCrc = 0x02, kMpaMarker = 0x03;

TEST(IwarpTermCodes, ErrorCqesMapToTheRdmapAndDdpErrorTables)
{
    struct Row {
        UCHAR status;
        UCHAR opcode;
        bool sq;
        UCHAR layer_etype;
        UCHAR ecode;
        const char* what;
    };
    const UCHAR send = G7NIC_CQE_OP_SEND, send_inv = G7NIC_CQE_OP_SEND_INV, send_se_inv = G7NIC_CQE_OP_SEND_SE_INV;
    const UCHAR write = G7NIC_CQE_OP_RDMA_WRITE, read_resp = G7NIC_CQE_OP_READ_RESP;
    const Row rows[] = {
        {1, write, false, kRdmap | kRemoteProtection, kInvalidStag, "invalid stag"},
        {1, send_inv, false, kRdmap | kRemoteOperation, kCannotInvalidate, "send-invalidate of an invalid stag"},
        {1, send_se_inv, false, kRdmap | kRemoteOperation, kCannotInvalidate, "solicited send-invalidate"},
        {2, write, false, kRdmap | kRemoteProtection, kStagNotInStream, "PD mismatch"},
        {2, send_inv, false, kRdmap | kRemoteProtection, kCannotInvalidate, "PD mismatch on invalidate"},
        {3, send, false, kRdmap | kRemoteProtection, kStagNotInStream, "QP mismatch"},
        {4, write, false, kRdmap | kRemoteProtection, kAccessRights, "access rights"},
        {5, write, false, kRdmap | kRemoteProtection, kToWrap, "TO wrap"},
        {6, write, false, kDdp | kTagged, kTaggedBaseOrBounds, "bounds of a tagged write"},
        {6, read_resp, false, kDdp | kTagged, kTaggedBaseOrBounds, "bounds of a read response placed here"},
        {6, read_resp, true, kRdmap | kRemoteProtection, kBaseOrBounds, "bounds, read on the send side"},
        {6, send, false, kRdmap | kRemoteProtection, kBaseOrBounds, "bounds of a send"},
        {7, send_inv, false, kRdmap | kRemoteOperation, kCannotInvalidate, "invalidate refused"},
        {8, send_inv, false, kRdmap | kRemoteOperation, kCannotInvalidate, "invalidate refused (window)"},
        {11, write, false, kDdp | kTagged, kTaggedBaseOrBounds, "PBL bound"},
        {16, send, false, kLlp | kMpaErrorType, kMpaCrc, "MPA CRC"},
        {17, send, false, kLlp | kMpaErrorType, kMpaMarker, "MPA marker"},
        {18, send, false, kDdp | kUntagged, kTooLong, "message too long"},
        {19, send, false, kDdp | kUntagged, kNoBuffer, "no receive posted"},
        {20, write, false, kDdp | kTagged, kTaggedInvalidDdpVersion, "DDP version, tagged"},
        {20, send, false, kDdp | kUntagged, kUntaggedInvalidDdpVersion, "DDP version, untagged"},
        {21, send, false, kRdmap | kRemoteOperation, kInvalidRdmapVersion, "RDMAP version"},
        {22, send, false, kRdmap | kRemoteOperation, kUnexpectedOpcode, "opcode"},
        {23, send, false, kDdp | kUntagged, kInvalidQn, "queue number"},
        {24, send, false, kDdp | kUntagged, kMsnRange, "MSN range"},
        {27, send, false, kDdp | kUntagged, kMsnRange, "MSN range (27)"},
        {29, send, false, kDdp | kUntagged, kMsnRange, "MSN range (29)"},
        {25, send, false, kDdp | kLocalCatastrophic, 0, "T bit"},
        {26, send, false, kDdp | kUntagged, kInvalidMo, "MO"},
        {0, send, false, 0, 0, "success"},
        {12, send, false, 0, 0, "software flush"},
        {31, send, false, 0, 0, "unknown"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        UCHAR cqe[64] = {};
        G7PutBe32(cqe + G7NIC_CQE_HEADER, G7CqeHeader(0x40, r.status, r.sq, r.opcode));
        const xriw_term_codes t = build_term_codes(cqe);
        EXPECT_EQ(t.layer_etype, r.layer_etype);
        EXPECT_EQ(t.ecode, r.ecode);
    }
    const xriw_term_codes none = build_term_codes(nullptr);
    EXPECT_EQ(none.layer_etype, 0);
    EXPECT_EQ(none.ecode, 0);
}

// --- On a simulated adapter.

constexpr ULONG kTid = 77;
constexpr ULONG kTxq = 3;
constexpr ULONG kRtsMask = XRIW_QP_ATTR_NEXT_STATE | XRIW_QP_ATTR_LLP_STREAM_HANDLE | XRIW_QP_ATTR_MPA_ATTR |
                           XRIW_QP_ATTR_MAX_ORD | XRIW_QP_ATTR_MAX_IRD;

class IwarpQpStateTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        TraceFor(TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
        a_ = AddBusAdapter(ChipConfig(4));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
        ib_device* ib = &dev()->ibdev;
        pd_ = ib->alloc_pd(ib, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(pd_));
        pd_->device = ib;
        dev()->ird_budget = 64;
        scq_ = ib->create_cq(ib, 200, 0, nullptr, nullptr);
        machine().Drain();
        rcq_ = ib->create_cq(ib, 200, 0, nullptr, nullptr);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(scq_));
        ASSERT_FALSE(IS_ERR_OR_NULL(rcq_));
        scq_->device = rcq_->device = ib;
        machine().Drain();
    }
    void TearDown() override
    {
        DestroyQp();
        ib_device* ib = &dev()->ibdev;
        if (!IS_ERR_OR_NULL(pd_)) ib->dealloc_pd(pd_);
        if (!IS_ERR_OR_NULL(scq_)) ib->destroy_cq(scq_);
        if (!IS_ERR_OR_NULL(rcq_)) ib->destroy_cq(rcq_);
        machine().Drain();
        DeviceTestBase::TearDown();
    }

    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    g7::SimAdapter& adapter() { return sim(a_); }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    // COUNT receives of 64 bytes posted on the QP, their ids 1 to COUNT.
    void PostReceives(ULONG64 count)
    {
        static ib_sge sge{0x1000, 64, 5};
        for (ULONG64 id = 1; id <= count; id++) {
            ib_recv_wr wr{};
            wr.wr_id = id;
            wr.sg_list = &sge;
            wr.num_sge = 1;
            ib_recv_wr* bad = nullptr;
            ASSERT_EQ(dev()->ibdev.post_recv(&qp_->ibqp, &wr, &bad), 0);
        }
    }

    // An idle RC QP as the provider's create makes it, in the device's table, with the
    // adapter holding its queues.
    void CreateQp()
    {
        ib_qp_init_attr attrs = {};
        attrs.send_cq = scq_;
        attrs.recv_cq = rcq_;
        attrs.cap.max_send_wr = 15;
        attrs.cap.max_recv_wr = 15;
        attrs.cap.max_send_sge = 4;
        attrs.cap.max_recv_sge = 4;
        attrs.qp_type = IB_QPT_RC;
        ib_qp* qp = dev()->ibdev.create_qp(pd_, &attrs, nullptr);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(qp)) << PTR_ERR(qp);
        qp_ = to_xriw_qp(qp);
        ASSERT_EQ(qp_->attr.state, XRIW_QP_STATE_IDLE);
        // The connection manager's endpoint, as it stands once MPA is negotiated.
        std::memset(&ep_, 0, sizeof(ep_));
        ep_.com.dev = dev();
        ep_.hwtid = kTid;
        ep_.txq_idx = kTxq;
        ep_.snd_seq = 0x11223344;
        ep_.rcv_seq = 0x55667788;
        xriw_init_wait_record(&ep_.com.wr_wait);
        // A disconnect takes the endpoint's mutex; an idle endpoint has nothing to close.
        KeInitializeMutex(&ep_.com.mutex, 0);
        ep_.com.spare_skb = nic(a_)->IwarpModeOps->alloc_skb(nullptr, G7NIC_FW_RI_WR_SIZE, 'tsep');
        // Without reserved packet contexts the requests take fresh ones.
        ep_.com.kref.refcount = 1;
        ASSERT_NE(ep_.com.spare_skb, nullptr);
    }
    // A QP the connection manager moved to RTS on this endpoint.
    void BindRts()
    {
        qp_->ep = &ep_;
        qp_->attr.llp_stream_handle = &ep_;
        qp_->attr.state = XRIW_QP_STATE_RTS;
        ep_.com.kref.refcount = 2;
    }
    void DestroyQp()
    {
        if (qp_ == nullptr) return;
        EXPECT_EQ(ep_.com.kref.refcount, qp_->ep != nullptr ? 2 : 1);  // only a bound QP holds the endpoint
        // A bound QP leaves its endpoint as the connection manager's close takes it down.
        if (qp_->ep != nullptr) Modify(XRIW_QP_STATE_ERROR, 1);
        EXPECT_EQ(dev()->ibdev.destroy_qp(&qp_->ibqp), 0);
        machine().Drain();
        qp_ = nullptr;
        if (ep_.com.spare_skb != nullptr) nic(a_)->IwarpModeOps->free_skb(nullptr, ep_.com.spare_skb);
        ep_.com.spare_skb = nullptr;
    }

    int Modify(ULONG next, int internal, ULONG mask = XRIW_QP_ATTR_NEXT_STATE, xriw_qp_attributes* given = nullptr)
    {
        xriw_qp_attributes attrs = {};
        if (given != nullptr) attrs = *given;
        attrs.next_state = next;
        const int ret = xriw_modify_rc_qp(qp_, mask, &attrs, internal);
        machine().Drain();
        return ret;
    }
    xriw_qp_attributes RtsAttrs(bool initiator = false, UCHAR p2p = 0)
    {
        xriw_qp_attributes a = {};
        a.llp_stream_handle = &ep_;
        a.ord = 8;
        a.ird = 1;  // within every adapter's read depth
        a.crc_enabled = 1;
        a.initiator = initiator;
        a.p2p_type = p2p;
        return a;
    }
    int ToRts()
    {
        xriw_qp_attributes a = RtsAttrs();
        return Modify(XRIW_QP_STATE_RTS, 1, kRtsMask, &a);
    }
    // The FW_RI_WR requests the adapter took, oldest first.
    std::vector<std::vector<uint8_t>> RiRequests()
    {
        std::vector<std::vector<uint8_t>> out;
        for (auto& r : adapter().OffloadRequests())
            if (!r.bytes.empty() && r.bytes[0] == G7NIC_WR_OP_RI) out.push_back(r.bytes);
        return out;
    }
    std::string RiTypesSince(size_t before)
    {
        std::string s;
        auto reqs = RiRequests();
        for (size_t i = before; i < reqs.size(); i++) s += "IFT"[reqs[i][G7NIC_FW_RI_TYPE] % 3];
        return s;
    }

    size_t a_ = 0;
    ib_cq* scq_ = nullptr;
    ib_cq* rcq_ = nullptr;
    ib_pd* pd_ = nullptr;
    xriw_qp* qp_ = nullptr;
    xriw_ep ep_ = {};
};

// How a row's starting state is reached: as the connection manager would.
enum class Start { Idle, Rts, Error, Terminate, Closing, Bad };

TEST_F(IwarpQpStateTest, TransitionTable)
{
    struct Row {
        Start from;
        ULONG to;
        int internal;
        ULONG extra_mask;  // besides the state bit
        int ret;
        ULONG state;
        bool bound;
        const char* requests;  // FW_RI_WR types the step sent: I init, F fini, T terminate
        int disconnect;        // -1 none, 0 graceful, 1 abrupt
    };
    const ULONG S_IDLE = XRIW_QP_STATE_IDLE, S_RTS = XRIW_QP_STATE_RTS, S_ERR = XRIW_QP_STATE_ERROR,
                S_TERM = XRIW_QP_STATE_TERMINATE, S_CLOSING = XRIW_QP_STATE_CLOSING;
    const ULONG handle_only = XRIW_QP_ATTR_LLP_STREAM_HANDLE;
    // The adapter initialised no QP on the endpoint's tid when the row starts bound in
    // RTS: it refuses the fini, so the rows that send one take their failure paths.
    const int refused = -RDMA_EINVAL;
    const Row rows[] = {
        {Start::Idle, S_RTS, 1, kRtsMask, 0, S_RTS, true, "I", -1},
        {Start::Idle, S_RTS, 1, handle_only, -RDMA_EINVAL, S_IDLE, false, "", -1},  // no MPA attributes
        {Start::Idle, S_ERR, 0, 0, 0, S_ERR, false, "", -1},
        {Start::Idle, S_CLOSING, 0, 0, -RDMA_EINVAL, S_IDLE, false, "", -1},
        {Start::Idle, S_IDLE, 0, 0, 0, S_IDLE, false, "", -1},  // no change asked
        {Start::Rts, S_ERR, 0, 0, 0, S_ERR, false, "F", 1},     // the fini's result is not the caller's
        {Start::Rts, S_ERR, 1, 0, 0, S_ERR, false, "F", -1},
        {Start::Rts, S_TERM, 1, 0, refused, S_ERR, false, "F", -1},
        {Start::Rts, S_TERM, 0, 0, 0, S_TERM, true, "T", 0},
        {Start::Rts, S_CLOSING, 0, 0, refused, S_ERR, false, "F", 1},
        {Start::Rts, S_CLOSING, 1, 0, refused, S_ERR, false, "F", -1},
        {Start::Rts, S_IDLE, 0, 0, -RDMA_EINVAL, S_RTS, true, "", -1},
        {Start::Error, S_IDLE, 0, 0, 0, S_IDLE, false, "", -1},
        {Start::Error, S_RTS, 0, 0, -RDMA_EINVAL, S_ERR, false, "", -1},
        {Start::Terminate, S_ERR, 1, 0, 0, S_ERR, false, "", -1},
        {Start::Terminate, S_ERR, 0, 0, -RDMA_EINVAL, S_TERM, true, "", -1},
        {Start::Closing, S_IDLE, 1, 0, 0, S_IDLE, false, "", -1},
        {Start::Closing, S_ERR, 1, 0, 0, S_ERR, false, "", -1},
        {Start::Closing, S_RTS, 1, 0, -RDMA_EINVAL, S_ERR, false, "", -1},
        {Start::Closing, S_TERM, 1, 0, -RDMA_EINVAL, S_ERR, false, "", -1},
        {Start::Closing, S_IDLE, 0, 0, -RDMA_EINVAL, S_CLOSING, true, "", -1},
        // A state no caller names changes nothing, even for the connection manager.
        {Start::Closing, 255u, 1, 0, -RDMA_EINVAL, S_CLOSING, true, "", -1},
        // A QP whose state word holds no state is let go of whatever was asked.
        {Start::Bad, S_ERR, 1, 0, -RDMA_EINVAL, S_ERR, false, "", -1},
        {Start::Bad, S_IDLE, 0, 0, -RDMA_EINVAL, S_ERR, false, "", -1},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << n++ << " to " << r.to << " internal " << r.internal);
        CreateQp();
        ASSERT_NE(qp_, nullptr);
        switch (r.from) {
        case Start::Idle: break;
        case Start::Rts: BindRts(); break;
        case Start::Error: ASSERT_EQ(Modify(XRIW_QP_STATE_ERROR, 0), 0); break;
        case Start::Terminate:
            BindRts();
            qp_->attr.state = XRIW_QP_STATE_TERMINATE;
            break;
        case Start::Closing:
            BindRts();
            qp_->attr.state = XRIW_QP_STATE_CLOSING;
            break;
        case Start::Bad:
            BindRts();
            qp_->attr.state = 7;
            break;
        }
        const size_t before = RiRequests().size();
        const size_t graceful = Traced("state idle, abrupt 0"), abrupt = Traced("state idle, abrupt 1");
        xriw_qp_attributes a = RtsAttrs();
        EXPECT_EQ(Modify(r.to, r.internal, XRIW_QP_ATTR_NEXT_STATE | r.extra_mask, &a), r.ret);
        EXPECT_EQ(qp_->attr.state, r.state);
        EXPECT_EQ(qp_->ep != nullptr, r.bound);
        EXPECT_EQ(RiTypesSince(before), r.requests);
        EXPECT_EQ(Traced("state idle, abrupt 0") - graceful, r.disconnect == 0 ? 1u : 0u);
        EXPECT_EQ(Traced("state idle, abrupt 1") - abrupt, r.disconnect == 1 ? 1u : 0u);
        // An unbound QP is flushed: its RQ status page shows the error to its library.
        if (r.state == S_ERR) {
            EXPECT_EQ(xriw_qp_status_page(qp_)[XRIW_QP_STATUS_ERROR], 1);
        }
        DestroyQp();
    }
}

TEST_F(IwarpQpStateTest, AttributesChangeOnlyWhileIdleWithinTheReadDepths)
{
    CreateQp();
    xriw_qp_attributes a = {};
    a.ord = 33;
    EXPECT_EQ(Modify(0, 0, XRIW_QP_ATTR_MAX_ORD, &a), -RDMA_EINVAL);
    a.ord = 32;
    EXPECT_EQ(Modify(0, 0, XRIW_QP_ATTR_MAX_ORD, &a), 0);
    EXPECT_EQ(qp_->attr.ord, 32u);
    const ULONG limit = dev()->rdev.lli.max_ord_ird < 32 ? dev()->rdev.lli.max_ord_ird : 32;
    a.ird = limit + 1;
    EXPECT_EQ(Modify(0, 0, XRIW_QP_ATTR_MAX_IRD, &a), -RDMA_EINVAL);
    EXPECT_EQ(qp_->attr.ird, 0u);

    // The core's RTR request alone changes nothing.
    ib_qp_attr core = {};
    core.qp_state = IB_QPS_RTR;
    EXPECT_EQ(dev()->ibdev.modify_qp(&qp_->ibqp, &core, IB_QP_STATE, nullptr), 0);
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_IDLE);

    BindRts();
    core.qp_access_flags = IB_ACCESS_REMOTE_READ;
    EXPECT_EQ(dev()->ibdev.modify_qp(&qp_->ibqp, &core, IB_QP_ACCESS_FLAGS, nullptr), -RDMA_EIO);
    ib_qp_init_attr init = {};
    EXPECT_EQ(dev()->ibdev.query_qp(&qp_->ibqp, &core, 0, &init), 0);
    EXPECT_EQ(core.qp_state, IB_QPS_RTS);
    EXPECT_TRUE(adapter().Faults().empty());
}

TEST_F(IwarpQpStateTest, ErrorToIdleOnlyWhenBothQueuesAreEmpty)
{
    CreateQp();
    ASSERT_EQ(Modify(XRIW_QP_STATE_ERROR, 0), 0);
    qp_->wq.sq.pidx = (USHORT)(qp_->wq.sq.cidx + 1);  // one request not completed
    EXPECT_EQ(Modify(XRIW_QP_STATE_IDLE, 0), -RDMA_EINVAL);
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_ERROR);
    qp_->wq.sq.pidx = qp_->wq.sq.cidx;
    EXPECT_EQ(Modify(XRIW_QP_STATE_IDLE, 0), 0);
}

TEST_F(IwarpQpStateTest, InitFiniAndTerminateBytes)
{
    CreateQp();
    qp_->wq.rq.pidx = (USHORT)(qp_->wq.rq.cidx + 1);  // a receive is posted before init
    const size_t before = RiRequests().size();
    EXPECT_EQ(ToRts(), 0);
    auto reqs = RiRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    const std::vector<uint8_t>& init = reqs.back();
    std::vector<uint8_t> golden(128, 0);
    G7PutBe32(&golden[0], 0x0D200000);
    G7PutBe32(&golden[4], kTid << 8 | 8);
    // The cookie is the request's own (each request draws a new one).
    const ULONG64 initCookie = G7GetBe64(&init[8]);
    EXPECT_NE(initCookie, 0u);
    G7PutBe64(&golden[8], initCookie);
    golden[16] = 0;
    golden[17] = 0;     // responder, p2p type 0
    golden[20] = 0x0C;  // always 0x08, CRC
    golden[21] = 0x1F;  // a kernel QP
    G7PutBe16(&golden[22], 1);
    G7PutBe32(&golden[24], qp_->attr.pd);
    G7PutBe32(&golden[28], qp_->wq.sq.qid);
    G7PutBe32(&golden[32], qp_->wq.sq.qid);
    G7PutBe32(&golden[36], qp_->wq.rq.qid);
    G7PutBe32(&golden[40], to_xriw_cq(scq_)->cq.cqid);
    G7PutBe32(&golden[44], to_xriw_cq(rcq_)->cq.cqid);
    G7PutBe32(&golden[48], 8);
    G7PutBe32(&golden[52], 1);
    G7PutBe32(&golden[56], 0x11223344);
    G7PutBe32(&golden[60], 0x55667788);
    G7PutBe32(&golden[64], qp_->wq.rq.rqt_size);
    G7PutBe32(&golden[68], qp_->wq.rq.rqt_hwaddr - dev()->rdev.lli.vres->rqt.start);
    EXPECT_EQ(init, golden);
    qp_->wq.rq.pidx = qp_->wq.rq.cidx;
    DestroyQp();  // with its fini

    // A user TERMINATE: codes 0/0 (nothing stored of the MPA layer), no reply asked.
    CreateQp();
    BindRts();
    const size_t after_init = RiRequests().size();
    ASSERT_EQ(Modify(XRIW_QP_STATE_TERMINATE, 0), 0);
    reqs = RiRequests();
    ASSERT_EQ(reqs.size(), after_init + 1);
    std::vector<uint8_t> term(128, 0);
    G7PutBe32(&term[0], 0x0D000000);
    G7PutBe32(&term[4], kTid << 8 | 8);
    term[16] = 2;
    G7PutBe32(&term[20], 4);
    EXPECT_EQ(reqs.back(), term);

    // Leaving TERMINATE (internal) unbinds without a fini.
    ASSERT_EQ(Modify(XRIW_QP_STATE_ERROR, 1), 0);
    EXPECT_EQ(RiRequests().size(), after_init + 1);
    DestroyQp();

    // Codes stored with the request go out only for an MPA-layer error (0x23); any
    // other layer's are rebuilt from the CQE, and there is none here.
    struct CodeRow {
        UCHAR layer_etype, ecode;  // stored with the request
        UCHAR sent_layer_etype, sent_ecode;
    } code_rows[] = {{0x23, 2, 0x23, 2}, {0x12, 5, 0, 0}, {0x11, 1, 0, 0}};
    for (const CodeRow& r : code_rows) {
        SCOPED_TRACE(testing::Message() << "layer/etype " << (int)r.layer_etype);
        CreateQp();
        BindRts();
        xriw_qp_attributes a = {};
        a.layer_etype = r.layer_etype;
        a.ecode = r.ecode;
        const size_t n = RiRequests().size();
        ASSERT_EQ(Modify(XRIW_QP_STATE_TERMINATE, 0, XRIW_QP_ATTR_NEXT_STATE, &a), 0);
        reqs = RiRequests();
        ASSERT_EQ(reqs.size(), n + 1);
        EXPECT_EQ(reqs.back()[16], 2);
        EXPECT_EQ(reqs.back()[24], r.sent_layer_etype);
        EXPECT_EQ(reqs.back()[25], r.sent_ecode);
        ASSERT_EQ(Modify(XRIW_QP_STATE_ERROR, 1), 0);
        DestroyQp();
    }
    CreateQp();
    BindRts();
    EXPECT_EQ(Modify(XRIW_QP_STATE_CLOSING, 1), -RDMA_EINVAL);  // no QP was initialised on the tid
    reqs = RiRequests();
    std::vector<uint8_t> fini(128, 0);
    G7PutBe32(&fini[0], 0x0D200000);
    G7PutBe32(&fini[4], kTid << 8 | 8);
    const ULONG64 finiCookie = G7GetBe64(&reqs.back()[8]);
    EXPECT_NE(finiCookie, 0u);
    EXPECT_NE(finiCookie, initCookie) << "the endpoint's record, used again, under a new cookie";
    G7PutBe64(&fini[8], finiCookie);
    fini[16] = 1;
    EXPECT_EQ(reqs.back(), fini);
}

TEST_F(IwarpQpStateTest, TheInitiatorsReadyToReceiveRequest)
{
    struct Row {
        UCHAR p2p;
        UCHAR opcode;  // 0: the 48 bytes stay zero
    };
    const Row rows[] = {{0, 0x14}, {1, 0x16}, {2, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "p2p " << (int)r.p2p);
        CreateQp();
        xriw_qp_attributes a = RtsAttrs(true, r.p2p);
        Modify(XRIW_QP_STATE_RTS, 1, kRtsMask, &a);
        const std::vector<uint8_t> init = RiRequests().back();
        EXPECT_EQ(init[17], 0x80 | r.p2p);
        std::vector<uint8_t> rtr(48, 0);
        if (r.p2p == 0) {
            rtr[0] = 0x14;
            rtr[7] = 3;
            G7PutBe32(&rtr[20], 1);  // remote key 1
            G7PutBe64(&rtr[24], 1);  // remote address 1; an immediate header of length 0 at 32
        } else if (r.p2p == 1) {
            rtr[0] = 0x16;
            rtr[7] = 3;
            G7PutBe32(&rtr[16], 1);  // local key 1
            G7PutBe32(&rtr[24], 1);  // local address low 1
            G7PutBe32(&rtr[32], 1);  // remote key 1
            G7PutBe32(&rtr[40], 1);  // remote address low 1, length 0
        }
        EXPECT_EQ(std::vector<uint8_t>(init.begin() + 80, init.end()), rtr);
        DestroyQp();
    }
}

TEST_F(IwarpQpStateTest, AFailedInitLeavesTheQpUnboundInErrorWithItsReadsReturned)
{
    CreateQp();
    // The device's inbound-read budget is smaller than the QP asks for.
    const ULONG budget = dev()->ird_budget;
    dev()->ird_budget = 0;
    const size_t before = RiRequests().size();
    EXPECT_EQ(ToRts(), -RDMA_ENOMEM);
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_ERROR);
    EXPECT_EQ(qp_->ep, nullptr);
    EXPECT_EQ(qp_->attr.ird, 0u);
    EXPECT_EQ(dev()->ird_budget, 0u);
    EXPECT_EQ(RiRequests().size(), before);
    EXPECT_EQ(Traced("xriw: device IRD resources exhausted"), 1u);
    dev()->ird_budget = budget;
    DestroyQp();

    // The firmware refuses the init (an RQT outside the adapter's region): the reads go
    // back.
    CreateQp();
    const ULONG rqt = qp_->wq.rq.rqt_hwaddr;
    qp_->wq.rq.rqt_hwaddr = dev()->rdev.lli.vres->rqt.start + dev()->rdev.lli.vres->rqt.size;
    EXPECT_EQ(ToRts(), -RDMA_EINVAL);
    qp_->wq.rq.rqt_hwaddr = rqt;
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_ERROR);
    EXPECT_EQ(qp_->ep, nullptr);
    EXPECT_EQ(qp_->attr.ird, 0u);
    EXPECT_EQ(dev()->ird_budget, budget);
    ASSERT_FALSE(adapter().Faults().empty());  // the adapter names the request it refused
    EXPECT_NE(adapter().Faults().back().find("outside the RQT region"), std::string::npos);
}

// A change whose firmware answer never comes: the wait gives up after its rounds and the
// QP ends unbound in ERROR, but the adapter may still run it, so its destroy keeps the
// rings (on the device's kept list) until the device ends; an answered fini frees them.
const IWARP_MODE_OPS* g_realOps;
std::atomic<bool> g_swallowRiWr{false};

// The adapter takes an init or fini and never answers it.
int SwallowRiWr(lld_port* port, pkt_ctx* p)
{
    if (g_swallowRiWr && p->DataLength > G7NIC_FW_RI_TYPE && p->Data[0] == G7NIC_WR_OP_RI &&
        p->Data[G7NIC_FW_RI_TYPE] != G7NIC_FW_RI_TYPE_TERMINATE) {
        G7Iwarp_CompleteTxPkt(port->Common->Adapter, &p->Head);
        return 0;
    }
    return g_realOps->ofld_send(port, p);
}

// A fixture whose adapter hands every offload send to `Hook` first (the hook passes on
// what it does not take through g_realOps).
template <int (*Hook)(lld_port*, pkt_ctx*)>
class IwarpHookedSendTest : public IwarpQpStateTest {
protected:
    void SetUp() override
    {
        IwarpQpStateTest::SetUp();
        g_realOps = nic(a_)->IwarpModeOps;
        ops_ = *g_realOps;
        ops_.ofld_send = Hook;
        nic(a_)->IwarpModeOps = &ops_;
    }
    void TearDown() override
    {
        nic(a_)->IwarpModeOps = g_realOps;
        IwarpQpStateTest::TearDown();
    }
    IWARP_MODE_OPS ops_{};
};

class IwarpSilentFirmwareTest : public IwarpHookedSendTest<SwallowRiWr> {
public:
    int RunModify(ULONG next, int internal) { return Modify(next, internal); }
    int RunToRts() { return ToRts(); }
    ib_qp* RunCreate()
    {
        ib_qp_init_attr attrs = {};
        attrs.send_cq = scq_;
        attrs.recv_cq = rcq_;
        attrs.cap.max_send_wr = attrs.cap.max_recv_wr = 15;
        attrs.cap.max_send_sge = attrs.cap.max_recv_sge = 4;
        attrs.qp_type = IB_QPT_RC;
        return dev()->ibdev.create_qp(pd_, &attrs, nullptr);
    }

protected:
    void TearDown() override
    {
        g_swallowRiWr = false;
        IwarpHookedSendTest::TearDown();
    }

    // The change on a thread of its own while the machine's time runs past the rounds.
    int Unanswered(bool init)
    {
        struct Call {
            IwarpSilentFirmwareTest* test;
            bool init;
            std::atomic<int> result{1};
        } call{this, init};
        g_swallowRiWr = true;
        PKTHREAD t = g7_test::StartSystemThread(
            [](PVOID ctx) {
                auto* c = static_cast<Call*>(ctx);
                c->result = c->init ? c->test->RunToRts() : c->test->RunModify(XRIW_QP_STATE_ERROR, 1);
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &call);
        // A given-up init is followed by a fini, given up on in turn.
        for (int s = 0; s < 2 * 4 * 30 + 5 && call.result == 1; s++) machine().Advance(g7::Seconds(1));
        g7_test::JoinSystemThread(t);
        g_swallowRiWr = false;
        machine().Drain();
        return call.result;
    }
    size_t Kept()
    {
        size_t n = 0;
        for (LIST_ENTRY* e = dev()->raw_kept.Flink; e != &dev()->raw_kept; e = e->Flink) n++;
        return n;
    }
};

TEST_F(IwarpSilentFirmwareTest, ARingTheAdapterMayStillUseOutlivesTheQpUntilTheDeviceEnds)
{
    // The init.
    CreateQp();
    EXPECT_EQ(Unanswered(true), -RDMA_ETIMEDOUT);
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_ERROR);
    EXPECT_EQ(qp_->ep, nullptr);
    DestroyQp();
    EXPECT_EQ(Kept(), 1u);

    // The fini of a connected QP. The kept QP keeps its ids: the adapter may still
    // write completions under them.
    CreateQp();
    BindRts();
    Unanswered(false);
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_ERROR);
    EXPECT_EQ(qp_->ep, nullptr);
    const ULONG sqid = qp_->wq.sq.qid, rqid = qp_->wq.rq.qid;
    DestroyQp();
    EXPECT_EQ(Kept(), 2u);
    xriw_id_cache* cache = &dev()->rdev.resource_cache;
    for (LIST_ENTRY* e = cache->qpids.Flink; e != &cache->qpids; e = e->Flink) {
        const ULONG qid = CONTAINING_RECORD(e, xriw_qid_entry, entry)->qid;
        EXPECT_TRUE(qid != sqid && qid != rqid) << qid;
    }

    // An answered fini lets the QP go whole.
    CreateQp();
    BindRts();
    EXPECT_EQ(Modify(XRIW_QP_STATE_ERROR, 1), 0);
    DestroyQp();
    EXPECT_EQ(Kept(), 2u);

    // A create whose qid lies beyond the table is refused before the firmware makes the
    // queues: nothing is kept.
    const ULONG count = dev()->qptab_count;
    dev()->qptab_count = 0;
    ib_qp* refused = RunCreate();
    dev()->qptab_count = count;
    machine().Drain();
    EXPECT_EQ(PTR_ERR(refused), -RDMA_EPERM);
    EXPECT_EQ(Kept(), 2u);
    // The device's end frees the kept rings: the verifier's pool check at the end.
}

// A QP's creation the firmware never answers may still have made its queues: its rings,
// RQT entries and ids stay with the device (on its kept list) until it ends.
TEST_F(IwarpSilentFirmwareTest, AQpWhoseCreationIsNeverAnsweredKeepsItsQueues)
{
    struct Call {
        IwarpSilentFirmwareTest* test;
        ib_qp* qp = nullptr;
        std::atomic<bool> done{false};
    } call{this};
    adapter().SetFirmwareSilent(true);
    PKTHREAD t = g7_test::StartSystemThread(
        [](PVOID ctx) {
            auto* c = static_cast<Call*>(ctx);
            c->qp = c->test->RunCreate();
            c->done = true;
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &call);
    for (int s = 0; s < 4 * 30 + 5 && !call.done; s++) machine().Advance(g7::Seconds(1));
    g7_test::JoinSystemThread(t);
    adapter().SetFirmwareSilent(false);
    ASSERT_TRUE(call.done);
    EXPECT_TRUE(IS_ERR(call.qp));
    EXPECT_EQ(Kept(), 1u) << "the queues the adapter may hold went back";
}

// A QP whose init or fini the firmware never answered may still be run by the adapter:
// its rings stay with the device until it ends. Its requests are flushed all the same
// once its fini went out (a given-up init is followed by one), as for an answered fini:
// its consumer waits for them before it closes.
TEST_F(IwarpSilentFirmwareTest, AQpTheAdapterMayStillRunIsFlushedButKeepsItsRings)
{
    struct Row {
        const char* what;
        bool init;       // the unanswered change is the init (else the fini of an RTS QP)
        bool answered;   // the firmware answers after all
    };
    const Row rows[] = {
        {"init never answered", true, false},
        {"fini never answered", false, false},
        {"fini answered", false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t kept = Kept();
        CreateQp();
        PostReceives(2);
        if (r.init) {
            EXPECT_EQ(Unanswered(true), -RDMA_ETIMEDOUT);
        } else {
            BindRts();
            if (r.answered)
                EXPECT_EQ(Modify(XRIW_QP_STATE_ERROR, 1), 0);
            else
                Unanswered(false);
        }
        EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_ERROR);
        EXPECT_EQ(xriw_qp_status_page(qp_)[XRIW_QP_STATUS_ERROR], 1) << "the QP takes no new work";
        ib_wc wc[4] = {};
        // A given-up init is followed by a fini: its requests come back as well.
        EXPECT_EQ(dev()->ibdev.poll_cq(rcq_, 4, wc), 2);
        DestroyQp();
        EXPECT_EQ(Kept(), kept + (r.answered ? 0 : 1));
    }
}

// While the device is neither stopped nor failed, a QP the adapter may still run hands
// no request back: flushing it waits for the device's end.
TEST_F(IwarpQpStateTest, AQpTheAdapterMayStillRunOnALiveDeviceHandsNoBufferBack)
{
    CreateQp();
    PostReceives(1);
    qp_->adapter_holds = 1;
    flush_qp(qp_);
    ib_wc wc[2] = {};
    EXPECT_EQ(dev()->ibdev.poll_cq(rcq_, 2, wc), 0);
    EXPECT_EQ(Traced("not flushed, the adapter may still run it"), 1u);
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_FAILED);
    flush_qp(qp_);
    EXPECT_EQ(dev()->ibdev.poll_cq(rcq_, 2, wc), 1);
    InterlockedAnd(&dev()->rdev.flags, ~(LONG)XRIW_RDEV_FAILED);
    qp_->adapter_holds = 0;
    DestroyQp();
}

// A fini that finds every reply record of the driver taken waits for one: sent, it is
// answered and the QP's requests are completed; never sent, it would leave the adapter
// running the QP.
TEST_F(IwarpQpStateTest, AFiniWithEveryReplyRecordTakenWaitsForOne)
{
    CreateQp();
    ASSERT_EQ(ToRts(), 0);
    std::vector<xriw_wait_record> taken(4096);
    size_t held = 0;
    while (held < taken.size() && xriw_wait_record_expect(&taken[held])) held++;
    ASSERT_LT(held, taken.size());
    const size_t before = RiRequests().size();
    struct Call {
        xriw_qp* qp;
        std::atomic<int> result{1};
    } call{qp_};
    PKTHREAD t = g7_test::StartSystemThread(
        [](PVOID ctx) {
            auto* c = static_cast<Call*>(ctx);
            xriw_qp_attributes attrs = {};
            attrs.next_state = XRIW_QP_STATE_CLOSING;
            c->result = xriw_modify_rc_qp(c->qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 1);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &call);
    for (int i = 0; i < 50; i++) machine().Advance(g7::Milliseconds(1));
    EXPECT_EQ(call.result, 1);
    xriw_wait_record_forget(&taken[0]);
    for (int i = 0; i < 1000 && call.result == 1; i++) machine().Advance(g7::Milliseconds(1));
    g7_test::JoinSystemThread(t);
    for (size_t i = 0; i < held; i++) xriw_wait_record_forget(&taken[i]);
    machine().Drain();
    EXPECT_EQ(call.result, 0);
    EXPECT_EQ(RiTypesSince(before), "F");
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_CLOSING);
    EXPECT_EQ(qp_->adapter_holds, 0);
    EXPECT_EQ(qp_->fini_answered, 1);
    // The connection's end.
    EXPECT_EQ(Modify(XRIW_QP_STATE_IDLE, 1), 0);
    DestroyQp();
}

// A peer's abort wakes the endpoint's reply record while nothing waits on it, and its
// handling then sends the fini: the fini still waits for its own answer (here one that
// never comes), instead of taking the abort's wake for it and leaving the answer, when
// it comes, to find no one.
TEST_F(IwarpSilentFirmwareTest, AFiniAfterAWakeThatFoundNoWaiterWaitsForItsOwnAnswer)
{
    CreateQp();
    BindRts();
    xriw_signal_reply(&ep_.com.wr_wait, -RDMA_ECONNRESET);
    xriw_signal_reply(&ep_.com.wr_wait, -RDMA_ECONNRESET);
    const size_t rounds = Traced("Device not responding");
    Unanswered(false);
    EXPECT_GT(Traced("Device not responding"), rounds) << "the fini took the abort's wake for its answer";
    DestroyQp();
    EXPECT_EQ(Kept(), 1u) << "an unanswered fini leaves the adapter holding the rings";
}

// A fini the adapter could not be given (no room for it) is tried again for a while; one
// that never goes out still leaves the QP flushed, its rings kept: the consumer waits for
// its requests, and once the QP is unbound in ERROR nothing would try a fini again.
std::atomic<int> g_refuseFinis{0};

int RefuseFini(lld_port* port, pkt_ctx* p)
{
    if (p->DataLength > G7NIC_FW_RI_TYPE && p->Data[0] == G7NIC_WR_OP_RI &&
        p->Data[G7NIC_FW_RI_TYPE] == G7NIC_FW_RI_TYPE_FINI && g_refuseFinis.load() != 0) {
        if (g_refuseFinis > 0) g_refuseFinis--;
        return -RDMA_ENOMEM;
    }
    return g_realOps->ofld_send(port, p);
}

class IwarpFiniNotSentTest : public IwarpHookedSendTest<RefuseFini> {
public:
    int RunModify(ULONG next) { return Modify(next, 1); }

protected:
    void TearDown() override
    {
        g_refuseFinis = 0;
        IwarpHookedSendTest::TearDown();
    }
};

TEST_F(IwarpFiniNotSentTest, TheQpIsFlushedWhetherOrNotItsFiniCouldBeSent)
{
    struct Row {
        const char* what;
        ULONG to;      // the connection manager's change
        int refusals;  // sends of the fini refused (-1: every one)
    };
    const Row rows[] = {
        {"to ERROR, the fini goes out on a later try", XRIW_QP_STATE_ERROR, 3},
        {"to ERROR, the fini never goes out", XRIW_QP_STATE_ERROR, -1},
        {"to CLOSING, the fini goes out on a later try", XRIW_QP_STATE_CLOSING, 2},
        {"to CLOSING, the fini never goes out", XRIW_QP_STATE_CLOSING, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        CreateQp();
        PostReceives(3);
        // A connection of its own: the one whose fini never went out stays in RDMA mode.
        ep_.hwtid = kTid + (ULONG)(&r - rows);
        ASSERT_EQ(ToRts(), 0);
        g_refuseFinis = r.refusals;
        struct Call {
            IwarpFiniNotSentTest* test;
            ULONG to;
            std::atomic<int> result{1};
        } call{this, r.to};
        PKTHREAD t = g7_test::StartSystemThread(
            [](PVOID ctx) {
                auto* c = static_cast<Call*>(ctx);
                c->result = c->test->RunModify(c->to);
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &call);
        for (int i = 0; i < 1000 && call.result == 1; i++) machine().Advance(g7::Milliseconds(1));
        g7_test::JoinSystemThread(t);
        g_refuseFinis = 0;
        machine().Drain();
        const bool sent = r.refusals >= 0;
        // A move to ERROR goes whatever became of its fini.
        EXPECT_EQ(call.result, sent || r.to == XRIW_QP_STATE_ERROR ? 0 : -RDMA_ENOMEM);
        // A fini never sent ends the connection: the QP is unbound in ERROR.
        EXPECT_EQ(qp_->attr.state, sent ? r.to : XRIW_QP_STATE_ERROR);
        EXPECT_EQ(qp_->adapter_holds, sent ? 0 : 1) << "only an answered fini lets the rings go";
        if (qp_->attr.state == XRIW_QP_STATE_CLOSING) {
            EXPECT_EQ(Modify(XRIW_QP_STATE_IDLE, 1), 0);
        }
        ib_wc wc[4] = {};
        EXPECT_EQ(dev()->ibdev.poll_cq(rcq_, 4, wc), 3) << "every posted request is completed";
        EXPECT_EQ(Traced("not flushed, the adapter may still run it"), 0u);
        DestroyQp();
    }
}

// A consumer's flush of a QP in TERMINATE or CLOSING completes its requests at once only
// once the adapter answered the connection's fini; else the adapter may still write
// their buffers, and the connection's end (an internal change) flushes them.
TEST_F(IwarpQpStateTest, AConsumersFlushWaitsForTheAdapterToLetTheQpGo)
{
    for (ULONG state : {XRIW_QP_STATE_TERMINATE, XRIW_QP_STATE_CLOSING}) {
        for (bool answered : {false, true}) {
            SCOPED_TRACE(testing::Message() << "state " << state << (answered ? ", fini answered" : ""));
            CreateQp();
            BindRts();
            qp_->attr.state = state;
            qp_->fini_answered = answered ? 1 : 0;
            EXPECT_EQ(Modify(XRIW_QP_STATE_ERROR, 0), -RDMA_EINVAL);
            EXPECT_EQ(qp_->attr.state, state);
            EXPECT_EQ(xriw_qp_status_page(qp_)[XRIW_QP_STATUS_ERROR], answered ? 1 : 0);
            // The connection's end.
            EXPECT_EQ(Modify(XRIW_QP_STATE_ERROR, 1), 0);
            EXPECT_EQ(xriw_qp_status_page(qp_)[XRIW_QP_STATUS_ERROR], 1);
            DestroyQp();
        }
    }
}

TEST_F(IwarpQpStateTest, ADoorbellModifyRingsBothQueues)
{
    CreateQp();
    const size_t before = adapter().WorkQueueDoorbellLog().size();
    ib_qp_attr core = {};
    core.sq_psn = 0x10003;  // the low 16 bits are the increment
    core.rq_psn = 2;
    core.qp_state = IB_QPS_ERR;  // a doorbell request leaves the state alone
    EXPECT_EQ(dev()->ibdev.modify_qp(&qp_->ibqp, &core, IB_QP_SQ_PSN | IB_QP_RQ_PSN | IB_QP_STATE, nullptr), 0);
    machine().Drain();
    EXPECT_EQ(qp_->attr.state, XRIW_QP_STATE_IDLE);
    // Each through the queue's own register.
    const std::vector<ULONG> log = adapter().WorkQueueDoorbellLog();
    ASSERT_EQ(log.size(), before + 2);
    EXPECT_EQ(log[before] >> 15, qp_->wq.sq.qid);
    EXPECT_EQ(log[before] & 0x3FFF, 3u);
    EXPECT_EQ(log[before + 1] >> 15, qp_->wq.rq.qid);
    EXPECT_EQ(log[before + 1] & 0x3FFF, 2u);
}

}  // namespace
