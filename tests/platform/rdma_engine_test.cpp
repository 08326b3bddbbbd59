// The simulated adapter's RDMA engine driven with hand-built requests, as the iWARP
// provider will drive it: CQs and QPs created through the control ring, memory
// registered by adapter-memory writes, connections moved into RDMA mode, work requests
// written into the rings and announced by doorbells, completions read from the CQ rings
// and answers from the ingress queue. Two adapters speak over an SimRdmaLink.
#include "rdma_engine_fixture.h"

namespace {

using namespace rdmatest;

// Two adapters of one machine, each with a CQ, a QP and memory the test registers,
// joined at tids 10 (A, the initiator) and 20 (B).
class RdmaPairTest : public ::testing::Test {
public:
    static constexpr ULONG kTidA = 10, kTidB = 20;
    static constexpr ULONG kCqA = 1030, kCqB = 1031;
    static constexpr ULONG kSqA = 1100, kRqA = 1101, kSqB = 1200, kRqB = 1201;
    // A's memory: stag index 3 (key 0x11) over a 2-page buffer.
    static constexpr ULONG kStagA = Stag(3, 0x11);
    // B's memory: stag index 5 (key 0x22) over two buffers, listed second page first.
    static constexpr ULONG kStagB = Stag(5, 0x22);

protected:

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<Side> a_, b_;
    std::unique_ptr<g7::SimRdmaLink> link_;
    Cq cq_a_, cq_b_;
    Qp qp_a_, qp_b_;
    Buffer mem_a_{}, mem_b0_{}, mem_b1_{};
    std::vector<std::vector<uint8_t>> segments_;  // what A sent, then B, in order

    void SetUp() override
    {
        a_ = std::make_unique<Side>(machine_, Config());
        b_ = std::make_unique<Side>(machine_, Config());
        link_ = std::make_unique<g7::SimRdmaLink>(a_->adapter(), kTidA, b_->adapter(), kTidB);
        link_->SetSegmentObserver([this](bool from_a, const uint8_t* s, size_t n) {
            std::vector<uint8_t> copy(s, s + n);
            copy.insert(copy.begin(), from_a ? 'A' : 'B');
            segments_.push_back(std::move(copy));
        });
        ASSERT_EQ(a_->CreateCq(cq_a_, kCqA), 0);
        ASSERT_EQ(b_->CreateCq(cq_b_, kCqB), 0);
        ASSERT_EQ(a_->CreateQp(qp_a_, kSqA, kRqA, kCqA), 0);
        ASSERT_EQ(b_->CreateQp(qp_b_, kSqB, kRqB, kCqB), 0);
        mem_a_ = a_->Alloc(2 * kPage);
        mem_b0_ = b_->Alloc(kPage);
        mem_b1_ = b_->Alloc(kPage);
        ASSERT_EQ(mem_a_.bus % kPage, 0u);
        const ULONG all = G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE | G7NIC_TPT_PERM_REMOTE_READ |
                          G7NIC_TPT_PERM_REMOTE_WRITE;
        ASSERT_EQ(a_->RegisterMemory(kStagA, kPd, all, {mem_a_.bus, mem_a_.bus + kPage}, 0, 2 * kPage), 0);
        ASSERT_EQ(b_->RegisterMemory(kStagB, kPd, all, {mem_b1_.bus, mem_b0_.bus}, 16, 2 * kPage), 0);
    }

    // Both ends into RDMA mode; the initiator's RTR reaches B.
    void Connect()
    {
        ASSERT_EQ(b_->Init(kTidB, qp_b_, kCqB, kCqB, false), 0);
        ASSERT_EQ(a_->Init(kTidA, qp_a_, kCqA, kCqA, true), 0);
        ASSERT_EQ(link_->Waiting(), 0u);
        ASSERT_FALSE(b_->adapter().RdmaQpInfo(kSqB)->awaiting_rtr);
        segments_.clear();
    }

    void TearDown() override
    {
        link_.reset();
        a_.reset();
        b_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    void ExpectNoFaults()
    {
        for (const auto& f : a_->Faults()) ADD_FAILURE() << "A: " << f;
        for (const auto& f : b_->Faults()) ADD_FAILURE() << "B: " << f;
    }

    // B's registered bytes [to, to + n) through its swapped pages.
    std::vector<uint8_t> BMemory(ULONG to, ULONG n)
    {
        std::vector<uint8_t> out(n);
        for (ULONG i = 0; i < n; i++) {
            const ULONG at = to + i;
            out[i] = (at < kPage ? mem_b1_.va : mem_b0_.va)[at % kPage];
        }
        return out;
    }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

TEST_F(RdmaPairTest, WriteReadAndSendMoveDataThroughTheTptAndCompleteWithTheirCqes)
{
    Connect();
    // WRITE 3000 bytes from A's memory at 500 into B's at 3000: three DDP segments, the
    // data crossing B's page boundary into the page the PBL lists second.
    const std::vector<uint8_t> data = Pattern(3000, 1);
    std::memcpy(mem_a_.va + 500, data.data(), data.size());
    a_->PostSend(qp_a_, WriteRequest(kStagB, 3000, {{kStagA, 3000, 500}}, 3000, G7NIC_SQWR_SIGNALED, 0x31));
    EXPECT_EQ(BMemory(3000, 3000), data);
    std::vector<Cqe> done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].qpid(), kSqA);
    EXPECT_EQ(done[0].status(), 0u);
    EXPECT_TRUE(done[0].send());
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_RDMA_WRITE);
    EXPECT_EQ(done[0].len(), 3000u);
    EXPECT_EQ(done[0].b[G7NIC_CQE_WRID + 2], 0x31);  // the request's bytes 0-3
    EXPECT_TRUE(Side::Poll(cq_b_).empty());          // a WRITE completes nothing at the target
    ASSERT_EQ(segments_.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const uint8_t* h = segments_[i].data() + 1;
        EXPECT_EQ(segments_[i][0], 'A');
        EXPECT_EQ(h[0] & 0xC0, i == 2 ? 0xC0 : 0x80) << "tagged, last on the third";
        EXPECT_EQ(h[0] & 3, 1);
        EXPECT_EQ(h[1], 0x40 | G7NIC_CQE_OP_RDMA_WRITE);
        EXPECT_EQ(G7GetBe32(h + 2), kStagB);
        EXPECT_EQ(G7GetBe64(h + 6), 3000u + i * 1440);
    }
    segments_.clear();

    // READ 2000 bytes of B's memory at 100 into A's at 6000: a READ request, a
    // response, and a read-response CQE on A's send CQ naming the sink stag.
    const std::vector<uint8_t> source = Pattern(2000, 9);
    for (ULONG i = 0; i < 2000; i++) mem_b1_.va[100 + i] = source[i];
    a_->PostSend(qp_a_, ReadRequest(kStagA, 6000, 2000, kStagB, 100, 0x32));
    EXPECT_EQ(std::memcmp(mem_a_.va + 6000, source.data(), 2000), 0);
    done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status(), 0u);
    EXPECT_FALSE(done[0].send());
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_READ_RESP);
    EXPECT_EQ(done[0].len(), 2000u);
    EXPECT_EQ(done[0].stag(), kStagA);
    ASSERT_GE(segments_.size(), 2u);
    const uint8_t* req = segments_[0].data() + 1;
    EXPECT_EQ(segments_[0][0], 'A');
    EXPECT_EQ(req[1] & 0xF, G7NIC_CQE_OP_READ_REQ);
    EXPECT_EQ(G7GetBe32(req + 6), 1u) << "queue number 1";
    EXPECT_EQ(G7GetBe32(req + 10), 1u) << "the first read request's MSN";
    EXPECT_EQ(G7GetBe32(req + 18 + 12), 2000u);
    EXPECT_EQ(segments_[1][0], 'B');
    EXPECT_EQ(segments_[1][2] & 0xF, G7NIC_CQE_OP_READ_RESP);
    segments_.clear();

    // SEND from B into A's receive of two entries (20 bytes, then the rest): MSN 1.
    a_->PostReceive(qp_a_, {{kStagA, 20, 0}, {kStagA, 100, 200}}, 0x55);
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "twenty-seven bytes of text!"));
    done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].send());
    EXPECT_EQ(done[0].qpid(), kSqA);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_EQ(done[0].len(), 27u);
    EXPECT_EQ(done[0].msn(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem_a_.va), 20), "twenty-seven bytes o");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem_a_.va + 200), 7), "f text!");
    std::vector<Cqe> sent = Side::Poll(cq_b_);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].send());
    EXPECT_EQ(sent[0].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_EQ(sent[0].status(), 0u);
    EXPECT_EQ(a_->adapter().RdmaQpInfo(kSqA)->expected_recv_msn, 2u);
    EXPECT_EQ(link_->FromA().acks, 2u) << "A acknowledged the READ response and the SEND";
    EXPECT_TRUE(a_->Messages().empty());
    EXPECT_TRUE(b_->Messages().empty());
    ExpectNoFaults();
}

TEST_F(RdmaPairTest, AReadRtrReleasesThePassiveEndAndCompletesNothing)
{
    ASSERT_EQ(b_->Init(kTidB, qp_b_, kCqB, kCqB, false, G7NIC_FW_RI_P2P_READ), 0);
    // The passive end holds its send queue until the initiator's RTR has come.
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "held"));
    EXPECT_TRUE(b_->adapter().RdmaQpInfo(kSqB)->awaiting_rtr);
    EXPECT_TRUE(segments_.empty());
    a_->PostReceive(qp_a_, {{kStagA, 64, 0}}, 1);
    ASSERT_EQ(a_->Init(kTidA, qp_a_, kCqA, kCqA, true, G7NIC_FW_RI_P2P_READ), 0);
    ASSERT_GE(segments_.size(), 3u);
    const uint8_t* rtr = segments_[0].data() + 1;
    EXPECT_EQ(segments_[0][0], 'A');
    EXPECT_EQ(rtr[1] & 0xF, G7NIC_CQE_OP_READ_REQ);
    EXPECT_EQ(G7GetBe32(rtr + 18), G7NIC_RTR_STAG) << "sink stag";
    EXPECT_EQ(G7GetBe32(rtr + 18 + 12), 0u) << "zero length";
    EXPECT_EQ(segments_[1][0], 'B') << "the zero-length response";
    EXPECT_EQ(segments_[1][2] & 0xF, G7NIC_CQE_OP_READ_RESP);
    EXPECT_EQ(segments_[2][2] & 0xF, G7NIC_CQE_OP_SEND) << "then B's held SEND";
    std::vector<Cqe> got = Side::Poll(cq_a_);
    ASSERT_EQ(got.size(), 1u) << "the RTR completes nothing";
    EXPECT_EQ(got[0].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_EQ(Side::Poll(cq_b_).size(), 1u);
    EXPECT_EQ(a_->adapter().RdmaQpInfo(kSqA)->reads_outstanding, 0u);
    ExpectNoFaults();
}

// A fuzzing finding: a READ request's size is the peer's word; the responder checks it
// against the region before it reads or buffers anything.
TEST_F(RdmaPairTest, AReadRequestBeyondTheRegionIsRefusedBeforeAnythingIsRead)
{
    Connect();
    uint8_t request[18 + 28] = {};
    request[0] = 0x40 | 1;
    request[1] = 0x40 | G7NIC_CQE_OP_READ_REQ;
    Put32(request + 6, 1);   // queue 1
    Put32(request + 10, 1);  // MSN 1
    Put32(request + 18, kStagA);
    Put32(request + 18 + 12, 0xF0000000u);
    Put32(request + 18 + 16, kStagB);
    link_->InjectSegment(false, request, sizeof(request));
    std::vector<Message> events = b_->Messages();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(G7CqeStatus(events[0].cpl()), G7NIC_CQE_STATUS_BOUNDS);
    ASSERT_FALSE(segments_.empty());
    EXPECT_EQ(segments_.back()[2] & 0xF, G7NIC_CQE_OP_TERMINATE) << "no response segment left B";
    EXPECT_EQ(segments_.back()[1 + 18], 0x01);
    EXPECT_EQ(segments_.back()[1 + 19], 0x01);
    ExpectNoFaults();
}

TEST_F(RdmaPairTest, MessagesBeforeThePeersInitWaitForItInOrder)
{
    // A goes first: its RTR and a SEND reach B before B's QP is bound to its tid.
    ASSERT_EQ(a_->Init(kTidA, qp_a_, kCqA, kCqA, true), 0);
    a_->PostSend(qp_a_, InlineSend(G7NIC_CQE_OP_SEND, "early"));
    EXPECT_EQ(segments_.size(), 2u);
    EXPECT_TRUE(Side::Poll(cq_a_).empty()) << "not taken yet";
    b_->PostReceive(qp_b_, {{kStagB, 64, 0}}, 1);
    ASSERT_EQ(b_->Init(kTidB, qp_b_, kCqB, kCqB, false), 0);
    std::vector<Cqe> got = Side::Poll(cq_b_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msn(), 1u);
    EXPECT_EQ(BMemory(0, 5), std::vector<uint8_t>({'e', 'a', 'r', 'l', 'y'}));
    EXPECT_EQ(Side::Poll(cq_a_).size(), 1u);
    EXPECT_FALSE(b_->adapter().RdmaQpInfo(kSqB)->awaiting_rtr);
    ExpectNoFaults();
}

// Requests of one and two units (a WRITE with four entries) and receives, many times
// round the rings, so requests and their data areas cross the ring ends.
TEST_F(RdmaPairTest, RingsWrapManyTimesWithRequestsCrossingTheirEnds)
{
    Connect();
    for (ULONG i = 0; i < 100; i++) {
        a_->PostReceive(qp_a_, {{kStagA, 16, 0}}, static_cast<USHORT>(i));
        std::vector<uint8_t> data = Pattern(40, static_cast<uint8_t>(i));
        for (ULONG k = 0; k < 4; k++) std::memcpy(mem_b0_.va + k * 100, data.data() + k * 10, 10);
        b_->PostSend(qp_b_, WriteRequest(kStagA, 1000, {{kStagB, 10, kPage}, {kStagB, 10, kPage + 100},
                                                        {kStagB, 10, kPage + 200}, {kStagB, 10, kPage + 300}},
                                         40, G7NIC_SQWR_SIGNALED, static_cast<uint8_t>(i)));
        b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "n" + std::to_string(i)));
        ASSERT_EQ(std::memcmp(mem_a_.va + 1000, data.data(), 40), 0) << "round " << i;
        std::vector<Cqe> sent = Side::Poll(cq_b_);
        ASSERT_EQ(sent.size(), 2u) << "round " << i;
        EXPECT_EQ(sent[0].b[G7NIC_CQE_WRID + 2], static_cast<uint8_t>(i));
        std::vector<Cqe> got = Side::Poll(cq_a_);
        ASSERT_EQ(got.size(), 1u) << "round " << i;
        EXPECT_EQ(got[0].msn(), i + 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mem_a_.va), got[0].len()), "n" + std::to_string(i));
        for (const Cqe& c : sent) EXPECT_EQ(c.status(), 0u);
        b_->Gts(G7CqGtsWord(kCqB, G7NIC_CQ_GTS_NO_ARM, FALSE, 2));
        a_->Gts(G7CqGtsWord(kCqA, G7NIC_CQ_GTS_NO_ARM, FALSE, 1));
    }
    EXPECT_EQ(b_->adapter().RdmaCounters().work_requests, 200u);
    ExpectNoFaults();
}

TEST_F(RdmaPairTest, ARingFreedUnderTheAdapterIsADeviceFaultNeverAnAccess)
{
    Connect();
    a_->Free(qp_a_.sq_ring);
    a_->Doorbell(kSqA, 1);
    std::vector<std::string> faults = a_->Faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].find("send ring"), std::string::npos) << faults[0];
    EXPECT_EQ(a_->adapter().RdmaQpInfo(kSqA)->state, g7::SimRdmaQpState::Error);
}

TEST_F(RdmaPairTest, SendWithInvalidateEndsTheStagAndTheNextAccessIsRefusedWithATerminate)
{
    Connect();
    a_->PostReceive(qp_a_, {{kStagA, 64, 0}}, 1);
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND_INV, "bye", kStagA));
    std::vector<Cqe> got = Side::Poll(cq_a_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].opcode(), G7NIC_CQE_OP_SEND_INV);
    EXPECT_EQ(got[0].stag(), kStagA) << "the receive CQE names the stag it invalidated";
    const std::array<uint8_t, 32> tpt = a_->adapter().ReadTptEntry(kStagA);
    EXPECT_EQ(G7GetBe32(tpt.data()) & G7NIC_TPT_STATE_VALID, 0u);
    EXPECT_NE(G7GetBe32(tpt.data()) & G7NIC_TPT_VALID, 0u) << "the entry stays allocated";
    ASSERT_EQ(Side::Poll(cq_b_).size(), 1u);

    // B writes to the stag it just invalidated: A refuses it.
    segments_.clear();
    b_->PostSend(qp_b_, WriteRequest(kStagA, 0, {{kStagB, 8, 0}}, 8, G7NIC_SQWR_SIGNALED, 0x77));
    got = Side::Poll(cq_b_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status(), G7NIC_CQE_STATUS_INVALID_STAG);
    EXPECT_EQ(got[0].opcode(), G7NIC_CQE_OP_RDMA_WRITE);
    EXPECT_EQ(got[0].b[G7NIC_CQE_WRID + 2], 0x77);
    EXPECT_EQ(a_->adapter().RdmaQpInfo(kSqA)->state, g7::SimRdmaQpState::Error);
    EXPECT_EQ(b_->adapter().RdmaQpInfo(kSqB)->state, g7::SimRdmaQpState::Error);
    ExpectNoFaults();
}

// A request the responder refuses: the responder reports an asynchronous error (FW6_MSG
// type 2 with the error CQE) and sends a TERMINATE whose codes RFC 5040/5041 give the
// error; the requester's request completes with the matching status and its driver
// gets RDMA_TERMINATE. Both QPs stop.
struct Refusal {
    const char* name;
    bool write;          // A WRITEs to B; otherwise B SENDs to A
    ULONG stag;          // WRITE: the remote stag
    ULONG to;            // WRITE: the remote offset
    ULONG length;
    ULONG receive;       // SEND: the posted receive's length, 0 none
    ULONG status;
    uint8_t layer_etype;
    uint8_t code;
    bool msn_gap = false;  // SEND: the link loses the MSN before it
};

class RdmaRefusalTest : public RdmaPairTest, public ::testing::WithParamInterface<Refusal> {};

// Extra stags on B: index 6 in another PD, index 7 without remote rights.
constexpr ULONG kStagOtherPd = Stag(6, 0x33);
constexpr ULONG kStagLocalOnly = Stag(7, 0x44);

TEST_P(RdmaRefusalTest, TheResponderTerminatesAndTheRequesterCompletesInError)
{
    const Refusal& c = GetParam();
    ASSERT_EQ(b_->RegisterMemory(kStagOtherPd, kPd + 1, 0xF, {mem_b0_.bus}, 32, kPage), 0);
    ASSERT_EQ(b_->RegisterMemory(kStagLocalOnly, kPd, G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE,
                                 {mem_b0_.bus}, 36, kPage),
              0);
    Connect();
    Side& requester = c.write ? *a_ : *b_;
    Side& responder = c.write ? *b_ : *a_;
    Cq& requester_cq = c.write ? cq_a_ : cq_b_;
    const ULONG responder_qp = c.write ? kSqB : kSqA;
    const ULONG requester_tid = c.write ? kTidA : kTidB;
    if (c.write) {
        a_->PostSend(qp_a_, WriteRequest(c.stag, c.to, {{kStagA, c.length, 0}}, c.length, G7NIC_SQWR_SIGNALED, 0x42));
    } else {
        if (c.receive) a_->PostReceive(qp_a_, {{kStagA, c.receive, 0}}, 3);
        if (c.msn_gap) link_->InjectMsnGap(false);
        b_->PostSend(qp_b_, SendRequest(G7NIC_CQE_OP_SEND, {{kStagB, c.length, 0}}, c.length, 0,
                                        G7NIC_SQWR_SIGNALED, 0x42));
    }

    // The responder: an asynchronous error carrying the CQE, and a TERMINATE on the wire.
    std::vector<Message> events = responder.Messages();
    ASSERT_EQ(events.size(), 1u);
    const uint8_t* ae = events[0].cpl();
    EXPECT_EQ(ae[0], 0xE0);
    EXPECT_EQ(ae[1], G7NIC_FW6_TYPE_ASYNC_ERROR);
    EXPECT_EQ(G7CqeStatus(ae), c.status);
    EXPECT_EQ(G7CqeQpId(ae), responder_qp);
    EXPECT_EQ(responder.adapter().RdmaQpInfo(responder_qp)->state, g7::SimRdmaQpState::Error);
    ASSERT_FALSE(segments_.empty());
    const std::vector<uint8_t>& term = segments_.back();
    EXPECT_EQ(term[0], c.write ? 'B' : 'A');
    EXPECT_EQ(term[2] & 0xF, G7NIC_CQE_OP_TERMINATE);
    EXPECT_EQ(G7GetBe32(&term[1 + 6]), 2u) << "queue number 2";
    ASSERT_GE(term.size(), 1u + 18 + 4);
    EXPECT_EQ(term[1 + 18], c.layer_etype);
    EXPECT_EQ(term[1 + 19], c.code);

    // The requester: its request in error, and the TERMINATE handed to its driver.
    std::vector<Cqe> done = Side::Poll(requester_cq);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].send());
    EXPECT_EQ(done[0].status(), c.status);
    EXPECT_EQ(done[0].b[G7NIC_CQE_WRID + 2], 0x42);
    std::vector<Message> told = requester.Messages();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].cpl()[0], G7NIC_CPL_RDMA_TERMINATE);
    EXPECT_EQ(G7GetBe32(told[0].cpl()) & 0xFFFFFF, requester_tid);
    EXPECT_EQ(told[0].cpl()[G7NIC_RDMA_TERMINATE_CONTROL], c.layer_etype);
    EXPECT_EQ(told[0].cpl()[G7NIC_RDMA_TERMINATE_CONTROL + 1], c.code);
    EXPECT_EQ(requester.adapter().RdmaQpInfo(c.write ? kSqA : kSqB)->state, g7::SimRdmaQpState::Error);
    ExpectNoFaults();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RdmaRefusalTest,
    ::testing::Values(Refusal{"WrongKey", true, Stag(5, 0x23), 0, 64, 0, 1, 0x01, 0x00},
                      Refusal{"UnallocatedIndex", true, Stag(9, 0x22), 0, 64, 0, 1, 0x01, 0x00},
                      Refusal{"OtherPd", true, kStagOtherPd, 0, 64, 0, 2, 0x01, 0x03},
                      Refusal{"NoRemoteWrite", true, kStagLocalOnly, 0, 64, 0, 4, 0x01, 0x02},
                      Refusal{"PastTheEnd", true, RdmaPairTest::kStagB, 2 * kPage - 32, 64, 0, 6, 0x11, 0x01},
                      Refusal{"NoReceivePosted", false, 0, 0, 64, 0, 19, 0x12, 0x02},
                      Refusal{"LongerThanTheReceive", false, 0, 0, 64, 32, 18, 0x12, 0x05},
                      Refusal{"MsnGap", false, 0, 0, 64, 100, 24, 0x12, 0x03, true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(RdmaPairTest, ALocalProtectionErrorCompletesTheRequestInErrorWithoutSendingIt)
{
    Connect();
    // The gather entry names A's stag with a wrong key.
    a_->PostSend(qp_a_, WriteRequest(kStagB, 0, {{Stag(3, 0x12), 16, 0}}, 16, G7NIC_SQWR_SIGNALED, 0x51));
    std::vector<Cqe> done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status(), G7NIC_CQE_STATUS_INVALID_STAG);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_RDMA_WRITE);
    EXPECT_EQ(a_->adapter().RdmaQpInfo(kSqA)->state, g7::SimRdmaQpState::Error);
    for (const auto& seg : segments_) EXPECT_NE(seg[2] & 0xF, G7NIC_CQE_OP_RDMA_WRITE) << "no data left A";
    // Later requests are not taken: the driver flushes them.
    a_->PostSend(qp_a_, InlineSend(G7NIC_CQE_OP_SEND, "late"));
    EXPECT_TRUE(Side::Poll(cq_a_).empty());
    EXPECT_EQ(b_->adapter().RdmaQpInfo(kSqB)->state, g7::SimRdmaQpState::Error) << "B heard the TERMINATE";
    ExpectNoFaults();
}

TEST_F(RdmaPairTest, ArmedCqNotifiesOncePerArmAndSolicitedOnlyWaitsForASolicitedSend)
{
    Connect();
    for (USHORT i = 0; i < 4; i++) a_->PostReceive(qp_a_, {{kStagA, 64, ULONG{i} * 64}}, i);
    auto notifications = [&] {
        std::vector<Message> got;
        for (const Message& m : a_->Messages())
            if (m.type == G7NIC_RSP_TYPE_NOTIFY) got.push_back(m);
        return got;
    };
    // Not armed: the CQE is written, no notification.
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "one"));
    ASSERT_EQ(Side::Poll(cq_a_).size(), 1u);
    EXPECT_TRUE(notifications().empty());
    // Armed for any completion, returning the one taken: one notification, then none.
    a_->Gts(G7CqGtsWord(kCqA, G7NIC_CQ_GTS_ARM_TIMER, FALSE, 1));
    EXPECT_TRUE(a_->adapter().RdmaCqInfo(kCqA)->armed);
    EXPECT_EQ(cq_a_.ring.va[(kCqSlots - 1) * 64 + 14], 1) << "the status entry shows the arm";
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "two"));
    std::vector<Message> n = notifications();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(G7GetBe32(n[0].entry + 48), 0x80000000u | 1u) << "index valid, slot 1";
    EXPECT_EQ(G7GetBe32(n[0].entry + 52), kCqA);
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "three"));
    EXPECT_TRUE(notifications().empty()) << "one notification per arm";
    ASSERT_EQ(Side::Poll(cq_a_).size(), 2u);
    // Solicited only: a plain SEND does not wake it, a SEND with SE does.
    a_->Gts(G7CqGtsWord(kCqA, G7NIC_CQ_GTS_ARM_TIMER, TRUE, 2));
    EXPECT_TRUE(notifications().empty());
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "plain"));
    a_->PostReceive(qp_a_, {{kStagA, 64, 512}}, 9);
    EXPECT_TRUE(notifications().empty());
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND_SE, "solicited"));
    EXPECT_EQ(notifications().size(), 1u);
    ASSERT_EQ(Side::Poll(cq_a_).size(), 2u);
    // Arming over entries not yet returned notifies at once.
    a_->Gts(G7CqGtsWord(kCqA, G7NIC_CQ_GTS_ARM_TIMER, FALSE, 1));
    EXPECT_EQ(notifications().size(), 1u);
    EXPECT_FALSE(a_->adapter().RdmaCqInfo(kCqA)->armed);
    ExpectNoFaults();
}

TEST_F(RdmaPairTest, FastRegistrationMapsTheListedPagesAndLocalInvalidateEndsIt)
{
    Connect();
    // Stag index 8 allocated without pages (not usable yet), page list room at PBL 64.
    const ULONG allocated = Stag(8, 0x01);
    ASSERT_EQ(a_->RegisterMemory(allocated, kPd, 0, {0}, 64, 0, false), 0);
    Buffer p0 = a_->Alloc(kPage), p1 = a_->Alloc(kPage);
    const ULONG fresh = Stag(8, 0x02);  // the same index with a new key
    std::vector<uint8_t> fr(32 + 8 + 16, 0);
    fr[0] = G7NIC_SQWR_OP_FAST_REG;
    fr[1] = G7NIC_SQWR_SIGNALED;
    fr[10] = 1;
    fr[11] = G7NIC_FR_PERM_LOCAL_READ | G7NIC_FR_PERM_LOCAL_WRITE | G7NIC_FR_PERM_REMOTE_WRITE;
    Put32(&fr[12], fresh);
    Put32(&fr[20], 2 * kPage);
    Put64(&fr[24], 0);
    fr[32] = G7NIC_DESC_IMMEDIATE;
    Put32(&fr[36], 16);
    Put64(&fr[40], p1.bus);  // listed second page first
    Put64(&fr[48], p0.bus);
    a_->PostSend(qp_a_, fr);
    std::vector<Cqe> done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_FAST_REG);
    EXPECT_EQ(done[0].status(), 0u);
    const std::array<uint8_t, 32> tpt = a_->adapter().ReadTptEntry(fresh);
    EXPECT_EQ(G7GetBe32(tpt.data()), G7TptWord0(0x02, TRUE, G7NIC_TPT_TYPE_REGION, kPd));
    EXPECT_EQ(G7GetBe32(tpt.data() + 4) >> 28, G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE |
                                                   G7NIC_TPT_PERM_REMOTE_WRITE);

    // B writes across the page boundary: the bytes land in the pages in list order.
    std::memset(mem_b1_.va, 0x5A, 64);
    b_->PostSend(qp_b_, WriteRequest(fresh, kPage - 32, {{kStagB, 64, 0}}, 64));
    ASSERT_EQ(Side::Poll(cq_b_).size(), 1u);
    EXPECT_EQ(p1.va[kPage - 32], 0x5A);
    EXPECT_EQ(p1.va[kPage - 1], 0x5A);
    EXPECT_EQ(p0.va[31], 0x5A);
    EXPECT_EQ(p0.va[32], 0);

    // LOCAL_INV: the stag stays allocated and is no longer usable.
    std::vector<uint8_t> inv(16, 0);
    inv[0] = G7NIC_SQWR_OP_LOCAL_INV;
    inv[1] = G7NIC_SQWR_SIGNALED;
    Put32(&inv[12], fresh);
    a_->PostSend(qp_a_, inv);
    done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_LOCAL_INV);
    EXPECT_EQ(G7GetBe32(a_->adapter().ReadTptEntry(fresh).data()) & G7NIC_TPT_STATE_VALID, 0u);
    // The invalid stag may be registered anew, under a key of the request's choice; a
    // registration over a stag that is still valid is refused.
    Put32(&fr[12], allocated);
    a_->PostSend(qp_a_, fr);
    done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status(), 0u);
    EXPECT_EQ(G7GetBe32(a_->adapter().ReadTptEntry(allocated).data()) >> G7NIC_TPT_KEY_SHIFT & 0xFF, 0x01u);
    fr[2] = 0x66;
    a_->PostSend(qp_a_, fr);
    done = Side::Poll(cq_a_);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status(), G7NIC_CQE_STATUS_INVALID_STAG);
    EXPECT_EQ(done[0].b[G7NIC_CQE_WRID + 2], 0x66);
    ExpectNoFaults();
}

TEST_F(RdmaPairTest, FiniEndsTheQpSoItsDoorbellsAndItsPeersMessagesAreDropped)
{
    Connect();
    ASSERT_EQ(a_->Fini(kTidA), 0);
    EXPECT_EQ(a_->adapter().RdmaQpInfo(kSqA)->state, g7::SimRdmaQpState::Ended);
    EXPECT_FALSE(a_->adapter().RdmaQpInfo(kSqA)->bound);
    a_->PostSend(qp_a_, InlineSend(G7NIC_CQE_OP_SEND, "after fini"));
    EXPECT_TRUE(Side::Poll(cq_a_).empty());
    EXPECT_TRUE(segments_.empty());
    const uint64_t dropped = a_->adapter().RdmaCounters().dropped;
    a_->PostReceive(qp_a_, {{kStagA, 64, 0}}, 1);
    b_->PostSend(qp_b_, InlineSend(G7NIC_CQE_OP_SEND, "to nobody"));
    EXPECT_TRUE(Side::Poll(cq_a_).empty());
    EXPECT_TRUE(Side::Poll(cq_b_).empty()) << "never acknowledged";
    EXPECT_EQ(a_->adapter().RdmaCounters().dropped, dropped + 1);
    // A fini of a tid with no QP is refused.
    EXPECT_EQ(a_->Fini(kTidA), 22);
    ExpectNoFaults();
}

// One adapter without a peer.
class RdmaAdapterTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<Side> s_ = std::make_unique<Side>(machine_, Config());
    const g7::SimRdmaRanges& ranges_ = s_->adapter().config().rdma_ranges;

    void TearDown() override
    {
        s_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Expects the faults recorded to name these texts, in order.
    void ExpectFaults(const std::vector<std::string>& texts)
    {
        std::vector<std::string> faults = s_->Faults();
        ASSERT_EQ(faults.size(), texts.size());
        for (size_t i = 0; i < texts.size(); i++) EXPECT_NE(faults[i].find(texts[i]), std::string::npos) << faults[i];
    }
};

TEST_F(RdmaAdapterTest, ResourceRequestsAreCheckedAndAnsweredWithTheirErrno)
{
    Cq cq, bad_cq;
    Qp qp;
    EXPECT_EQ(s_->CreateCq(bad_cq, 5), 22) << "an id outside the ranges";
    ASSERT_EQ(s_->CreateCq(cq, ranges_.cq_start + 3), 0);
    std::optional<g7::SimRdmaCqInfo> info = s_->adapter().RdmaCqInfo(cq.id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->slots, kCqSlots);
    EXPECT_EQ(info->notify_iq, s_->iq());
    EXPECT_EQ(info->ring, cq.ring.bus);
    EXPECT_EQ(s_->CreateQp(qp, ranges_.qp_start + 10, ranges_.qp_start + 11, ranges_.cq_start + 4), 22)
        << "names a CQ that does not exist";
    EXPECT_FALSE(s_->adapter().RdmaQpInfo(ranges_.qp_start + 10));
    ASSERT_EQ(s_->CreateQp(qp, ranges_.qp_start + 10, ranges_.qp_start + 11, cq.id), 0);
    EXPECT_EQ(s_->adapter().RdmaQpInfo(qp.sq)->state, g7::SimRdmaQpState::Idle);
    const uint8_t zeros[64] = {};
    EXPECT_EQ(s_->WriteMemory(0x100, zeros, 32), 14) << "adapter memory outside the TPT, PBL and RQT";
    EXPECT_EQ(s_->WriteMemory(ranges_.pbl_start + ranges_.pbl_size - 32, zeros, 64), 14) << "runs past the PBL";
    // Init naming a QP that does not exist.
    Qp ghost;
    ghost.sq = ranges_.qp_start + 50;
    ghost.rq = ranges_.qp_start + 51;
    EXPECT_EQ(s_->Init(3, ghost, cq.id, cq.id, false), 22);
    // A CQ reset removes it; resetting it again is refused.
    std::vector<uint8_t> reset = Side::RequestHeader(32, G7NIC_RI_RES_WR_CQ_WORD0, 0, 0x77);
    reset[16] = G7NIC_RI_RES_TYPE_CQ;
    reset[17] = G7NIC_RI_RES_OP_RESET;
    Put32(&reset[20], cq.id);
    s_->Control(reset);
    EXPECT_EQ(s_->Answer(0x77), 0);
    EXPECT_FALSE(s_->adapter().RdmaCqInfo(cq.id));
    s_->Control(reset);
    EXPECT_EQ(s_->Answer(0x77), 22);
    ExpectFaults({"outside the QP and CQ ids", "names no CQ", "outside the TPT", "outside the TPT",
                  "which does not exist", "which does not exist"});
}

TEST_F(RdmaAdapterTest, MemoryWritesFillTheTptAndPblInlineAndByDma)
{
    const ULONG stag = Stag(3, 0x11);
    ASSERT_EQ(s_->RegisterMemory(stag, kPd, 0xF, {0x10000, 0x23000, 0x7000}, 8, 3 * kPage), 0);
    // The entry's bytes, as the provider builds them.
    const std::array<uint8_t, 32> tpt = s_->adapter().ReadTptEntry(stag);
    const uint8_t expected[32] = {0x88, 0xC0, 0x00, 0x07, 0xF0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0x30, 0};
    EXPECT_EQ(std::memcmp(tpt.data(), expected, 32), 0);
    EXPECT_EQ(s_->adapter().ReadPbl(ranges_.pbl_start + 64, 4), (std::vector<ULONG64>{0x10000, 0x23000, 0x7000, 0}));

    // A DMA-descriptor write answers on the queue its command names.
    Buffer data = s_->Alloc(64);
    for (int i = 0; i < 64; i++) data.va[i] = static_cast<uint8_t>(0xC0 + i);
    std::vector<uint8_t> wr = Side::RequestHeader(48, G7NIC_ULPTX_WORD0 | G7NIC_RI_WR_REPLY, 0, 0x99);
    Put32(&wr[16], G7NIC_ULPTX_MEM_WRITE_DSGL | s_->iq() << 4);
    Put32(&wr[20], 2);
    Put32(&wr[24], 2);
    Put32(&wr[28], (ranges_.rqt_start + 256) / 32);
    Put32(&wr[32], G7NIC_ULPTX_DSGL_ONE);
    Put32(&wr[36], 64);
    Put64(&wr[40], data.bus);
    s_->Control(wr);
    EXPECT_EQ(s_->Answer(0x99), 0);
    std::vector<uint8_t> back = s_->adapter().ReadAdapterMemory(ranges_.rqt_start + 256, 64);
    EXPECT_EQ(std::memcmp(back.data(), data.va, 64), 0);
    EXPECT_EQ(s_->adapter().RdmaCounters().memory_writes, 3u) << "the PBL, the TPT entry, the DMA write";

    // An L2T write is kept by index and answered by nothing.
    std::vector<uint8_t> l2t(32, 0);
    Put32(&l2t[0], G7NIC_L2T_WRITE_REQ_WORD0);
    Put32(&l2t[4], 2);
    l2t[16] = G7NIC_CPL_L2T_WRITE_REQ;
    l2t[20] = 1;
    G7PutBe16(&l2t[22], 300);
    G7PutBe16(&l2t[24], 5u << 13 | 42);
    const uint8_t mac[6] = {0x02, 0, 0, 0xAB, 0xCD, 0xEF};
    std::memcpy(&l2t[26], mac, 6);
    s_->Control(l2t);
    std::optional<g7::SimL2tEntry> e = s_->adapter().L2tEntry(300);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->channel, 1u);
    EXPECT_EQ(e->priority, 5u);
    EXPECT_EQ(e->vlan, 42u);
    EXPECT_EQ(std::memcmp(e->mac.data(), mac, 6), 0);
    EXPECT_TRUE(s_->Messages().empty());
    ExpectFaults({});
}

TEST_F(RdmaAdapterTest, CqesWrapWithTheGenerationBitAndALapIsMarked)
{
    // Instant completion: each signalled request completes as it is taken. The requests
    // go through the user doorbell pages this time.
    s_->adapter().SetRdmaInstantCompletion(true);
    constexpr ULONG kSlots = 8;
    Cq cq;
    Qp qp;
    ASSERT_EQ(s_->CreateCq(cq, ranges_.cq_start, kSlots), 0);
    ASSERT_EQ(s_->CreateQp(qp, ranges_.qp_start + 2, ranges_.qp_start + 3, cq.id), 0);
    ASSERT_EQ(s_->Init(1, qp, cq.id, cq.id, true), 0);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(s_->adapter().register_window() +
                                                                   G7NIC_REG_USER_DB_DENSITY)),
              0x55555555u);
    auto user_doorbell = [&](ULONG qid, ULONG within) {
        return reinterpret_cast<volatile ULONG*>(s_->adapter().doorbell_window() + qid * G7NIC_DB_SEGMENT_SIZE + within);
    };
    auto post = [&](ULONG n) {
        for (ULONG i = 0; i < n; i++) {
            std::vector<uint8_t> wr = InlineSend(G7NIC_CQE_OP_SEND, "x");
            wr[G7NIC_SQWR_LEN16] = static_cast<uint8_t>((wr.size() + 15) / 16);
            wr.resize((wr.size() + 15) / 16 * 16);
            Side::PutRing(qp.sq_ring, kSqUnits, qp.sq_pidx, wr);
            qp.sq_pidx = (qp.sq_pidx + 1) % (kSqUnits - 1);
            KeMemoryBarrier();
            WRITE_REGISTER_ULONG(user_doorbell(qp.sq, G7NIC_UDB_PRODUCER), 1);
        }
    };
    post(7);
    std::vector<Cqe> got = Side::Poll(cq, kSlots);
    ASSERT_EQ(got.size(), 7u) << "slots 0-6; slot 7 is the status entry";
    std::vector<ULONG64> stamps;
    for (const Cqe& c : got) stamps.push_back(G7GetBe64(c.b + G7NIC_CQE_TS) & G7NIC_CQE_STAMP_MASK);
    WRITE_REGISTER_ULONG(user_doorbell(cq.id, G7NIC_UDB_INGRESS_UPDATE), G7CqGtsWord(0, 7, FALSE, 7) & 0xFFFF);
    EXPECT_EQ(s_->adapter().RdmaCqInfo(cq.id)->unread, 0u);
    post(3);
    got = Side::Poll(cq, kSlots);
    ASSERT_EQ(got.size(), 3u);
    for (const Cqe& c : got) {
        EXPECT_FALSE(G7CqeGen(c.b)) << "the second lap carries generation 0";
        const ULONG64 stamp = G7GetBe64(c.b + G7NIC_CQE_TS) & G7NIC_CQE_STAMP_MASK;
        for (ULONG64 s : stamps) EXPECT_NE(stamp, s);
    }
    const uint8_t* status = cq.ring.va + (kSlots - 1) * 64;
    EXPECT_EQ(G7GetBe64(status + G7NIC_CQE_TS), 0u) << "the adapter never writes a CQE into the status entry";
    // Five more without returning any: the fifth goes over slot 0, which the consumer
    // read but never returned, and says so.
    post(5);
    got = Side::Poll(cq, kSlots);
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(G7GetBe64(got[i].b + G7NIC_CQE_TS) & G7NIC_CQE_OVERFLOW, 0u);
    EXPECT_NE(G7GetBe64(got[4].b + G7NIC_CQE_TS) & G7NIC_CQE_OVERFLOW, 0u);
    EXPECT_TRUE(G7CqeGen(got[4].b)) << "the third lap";
    EXPECT_TRUE(s_->adapter().RdmaCqInfo(cq.id)->overflowed);
    ExpectFaults({});
}

// Two machines: what one adapter sends waits on the link until it is pumped, and is
// handled under the receiving machine.
TEST(RdmaLinkAcrossMachines, MessagesWaitForDeliveryAndCompleteOnceHandedOver)
{
    g7::Machine ma, mb;
    std::unique_ptr<Side> a, b;
    Cq cq_a, cq_b;
    Qp qp_a, qp_b;
    Buffer mem_a{}, mem_b{};
    constexpr ULONG kStag = Stag(2, 0x10);
    for (int side = 0; side < 2; side++) {
        g7::Machine& m = side == 0 ? ma : mb;
        g7::MachineScope scope(m);
        std::unique_ptr<Side>& s = side == 0 ? a : b;
        s = std::make_unique<Side>(m, Config());
        Cq& cq = side == 0 ? cq_a : cq_b;
        Qp& qp = side == 0 ? qp_a : qp_b;
        Buffer& mem = side == 0 ? mem_a : mem_b;
        ASSERT_EQ(s->CreateCq(cq, 1024), 0);
        ASSERT_EQ(s->CreateQp(qp, 1100, 1101, 1024), 0);
        mem = s->Alloc(kPage);
        ASSERT_EQ(s->RegisterMemory(kStag, kPd, 0xF, {mem.bus}, 0, kPage), 0);
    }
    {
        auto link = std::make_unique<g7::SimRdmaLink>(a->adapter(), 1, b->adapter(), 2);
        {
            g7::MachineScope scope(mb);
            ASSERT_EQ(b->Init(2, qp_b, 1024, 1024, false), 0);
        }
        {
            g7::MachineScope scope(ma);
            ASSERT_EQ(a->Init(1, qp_a, 1024, 1024, true), 0);
        }
        EXPECT_EQ(link->Waiting(), 1u) << "the RTR";
        EXPECT_GE(link->Pump(), 1u);
        EXPECT_EQ(link->Waiting(), 0u);
        EXPECT_EQ(link->FromB().acks, 1u) << "B acknowledged the RTR";
        {
            g7::MachineScope scope(mb);
            EXPECT_FALSE(b->adapter().RdmaQpInfo(1100)->awaiting_rtr);
            b->PostReceive(qp_b, {{kStag, 100, 0}}, 1);
        }
        {
            g7::MachineScope scope(ma);
            a->PostSend(qp_a, InlineSend(G7NIC_CQE_OP_SEND, "across"));
        }
        EXPECT_TRUE(Side::Poll(cq_b).empty());
        link->Pump();
        std::vector<Cqe> got = Side::Poll(cq_b);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].len(), 6u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(mem_b.va), 6), "across");
        EXPECT_EQ(Side::Poll(cq_a).size(), 1u);
        EXPECT_EQ(link->FromA().segments, 2u);
        EXPECT_EQ(link->FromB().acks, 2u);
        EXPECT_EQ(a->adapter().RdmaQpInfo(1100)->awaiting, 0u);
    }
    for (const auto& f : a->Faults()) ADD_FAILURE() << "A: " << f;
    for (const auto& f : b->Faults()) ADD_FAILURE() << "B: " << f;
    {
        g7::MachineScope scope(ma);
        a.reset();
    }
    {
        g7::MachineScope scope(mb);
        b.reset();
    }
    for (const auto& f : ma.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    for (const auto& f : mb.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
}

TEST_F(RdmaAdapterTest, RawQueueMailboxCommandsCreateTheQueuesAndNameTheTransmitQueuesCq)
{
    Cq cq;
    ASSERT_EQ(s_->CreateCq(cq, ranges_.cq_start + 1), 0);
    // The raw receive queue: forwarded to the provider's ingress queue, a packed free list.
    Buffer iq_ring = s_->Alloc(16 * 64), fl_ring = s_->Alloc(16 * 8 + 64);
    uint8_t iq_cmd[64] = {};
    Put32(iq_cmd, 0x10B00000);
    Put32(iq_cmd + 4, 0x90000004);
    Put32(iq_cmd + 16, 3u << 16 | 0x9000 | s_->iq());
    G7PutBe16(iq_cmd + 20, 0 << 12 | 0x0008 | 2);
    G7PutBe16(iq_cmd + 22, 16);
    Put64(iq_cmd + 24, iq_ring.bus);
    Put32(iq_cmd + 32, G7NIC_FW_IQ_RAW_FL_SETTINGS | 2);
    G7PutBe16(iq_cmd + 36, G7NIC_FW_IQ_RAW_FETCH_G9);
    G7PutBe16(iq_cmd + 38, 16 / 8 + 1);
    Put64(iq_cmd + 40, fl_ring.bus);
    ASSERT_EQ(s_->adapter().FirmwareMailbox(iq_cmd, 64, iq_cmd), 0);
    const ULONG raw_iq = G7GetBe16(iq_cmd + 10);
    std::optional<g7::SimQueueInfo> iq = s_->adapter().Queue(g7::SimQueueKind::Ingress, raw_iq);
    ASSERT_TRUE(iq);
    EXPECT_TRUE(iq->forwarded);
    EXPECT_EQ(iq->interrupt_index, s_->iq());
    EXPECT_TRUE(s_->adapter().Queue(g7::SimQueueKind::FreeList, G7GetBe16(iq_cmd + 12)));

    // The raw transmit queue, then the parameter write that names its CQ.
    Buffer tx_ring = s_->Alloc(8 * 256 + 64 + 128);
    uint8_t tx_cmd[48] = {};
    Put32(tx_cmd, 0x12B00000);
    Put32(tx_cmd + 4, 0x90000003);
    Put32(tx_cmd + 16, s_->iq() | 1u << 16 | 1u << 22);
    Put32(tx_cmd + 20, 0x01350000 | (8 * 4 + 1));
    Put64(tx_cmd + 24, tx_ring.bus);
    Put32(tx_cmd + 32, 3u << 16);
    ASSERT_EQ(s_->adapter().FirmwareMailbox(tx_cmd, 48, nullptr), 0);
    const ULONG txq = G7GetBe32(tx_cmd + 8) & 0xFFFFF;
    ASSERT_TRUE(s_->adapter().Queue(g7::SimQueueKind::EthernetEgress, txq));
    uint8_t params[64] = {};
    Put32(params, 0x08A00000);
    Put32(params + 4, G7NIC_FW_PARAMS_LEN16);
    Put32(params + 8, G7NIC_FW_PARAM_EQ_CMPL_IQ | txq);
    Put32(params + 12, cq.id);
    ASSERT_EQ(s_->adapter().FirmwareMailbox(params, 64, nullptr), 0);
    EXPECT_EQ(s_->adapter().RawQueueCompletionCq(txq), cq.id);
    // A CQ that does not exist, or a queue that is no transmit queue, is refused.
    Put32(params + 12, cq.id + 1);
    EXPECT_EQ(s_->adapter().FirmwareMailbox(params, 64, nullptr), -22);
    Put32(params + 8, G7NIC_FW_PARAM_EQ_CMPL_IQ | raw_iq);
    Put32(params + 12, cq.id);
    EXPECT_EQ(s_->adapter().FirmwareMailbox(params, 64, nullptr), -22);
    EXPECT_EQ(s_->adapter().RawQueueCompletionCq(txq), cq.id);
    // Freeing the transmit queue forgets its CQ.
    uint8_t tx_free[48] = {};
    Put32(tx_free, 0x12900000);
    Put32(tx_free + 4, 0x40000003);
    Put32(tx_free + 8, txq);
    ASSERT_EQ(s_->adapter().FirmwareMailbox(tx_free, 48, nullptr), 0);
    EXPECT_FALSE(s_->adapter().RawQueueCompletionCq(txq));
    ExpectFaults({"names no transmit queue", "names no transmit queue"});
}

}  // namespace
