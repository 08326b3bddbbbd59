// Data between two adapters: kernel RC QPs on two simulated adapters whose RDMA engines
// speak DDP/RDMAP over one joined connection, taken to RTS as the connection manager
// would. SEND/RECV, WRITE and READ move the bytes and complete with the right work
// completions; a run of sends laps both rings several times; a request the responder
// refuses ends both QPs with one TERMINATE and an event, and every outstanding request
// completes once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <g7_rdma_formats.h>

#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/rdma_link.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/work_queue.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"

namespace {

using namespace iwarptest;

// Connection ids of the pair that SetUp joins. Tests that reconnect use other pairs, such as 40
// and 41 or 121 and 122, while their QPs are new.
constexpr ULONG kTidA = 21, kTidB = 22;
// Two 4096-byte pages. The offsets and lengths used in the tests must stay within this.
constexpr ULONG kBufferSize = 8192;

// One side: its adapter's device, PD, CQs, a DMA memory region over everything, a
// buffer, an RC QP and the endpoint it runs on.
struct Side {
    size_t adapter = 0;
    xriw_dev* dev = nullptr;
    ib_pd* pd = nullptr;
    ib_cq* scq = nullptr;
    ib_cq* rcq = nullptr;
    ib_mr* mr = nullptr;
    // Null while the side is disconnected; DownQp relies on that to be callable again.
    xriw_qp* qp = nullptr;
    // Held by value and pointed to by the QP while connected, so a Side must stay where it is
    // until DownQp has run.
    xriw_ep ep = {};
    PVOID buffer = nullptr;
    // The address the adapter uses, which goes into SGEs and remote addresses; bytes() is the
    // processor's view of the same memory.
    PHYSICAL_ADDRESS bus = {};
    tarnet_dma_mem* dma = nullptr;
    uint8_t* bytes() { return static_cast<uint8_t*>(buffer); }
};

// Fixture with two adapters whose QPs are joined by a simulated link. A test posts work with
// PostSend and PostRecv, calls Settle to let both sides run to rest, then reads completions with
// Poll. By convention a_ sends and b_ responds. Tests that need fresh QPs call Disconnect and
// Connect themselves and leave the fixture connected.
class IwarpQpDataTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        Bring(a_, 6);
        Bring(b_, 7);
        Connect(kTidA, kTidB);
    }
    // The QPs go first, then what they used. Simulator faults are checked after the last drain, so
    // that faults raised by the teardown itself also fail the test.
    void TearDown() override
    {
        Disconnect();
        Down(a_);
        Down(b_);
        machine().Drain();
        EXPECT_TRUE(sim(a_.adapter).Faults().empty()) << Fault(a_);
        EXPECT_TRUE(sim(b_.adapter).Faults().empty()) << Fault(b_);
        DeviceTestBase::TearDown();
    }
    // Gives the first fault's text, or an empty string when there is none, so it can be streamed
    // into a message unconditionally.
    std::string Fault(Side& s) { return sim(s.adapter).Faults().empty() ? "" : sim(s.adapter).Faults()[0]; }

    // Builds a side up to, but not including, its QP. A failed ASSERT leaves just this function,
    // so a Side can be half built; Down tests each pointer before releasing it.
    void Bring(Side& s, ULONG slot)
    {
        s.adapter = AddBusAdapter(ChipConfig(slot));
        SetAdapterDword(s.adapter, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(s.adapter), NDIS_STATUS_SUCCESS);
        s.dev = xriw_adapter_to_dev(nic(s.adapter));
        ASSERT_NE(s.dev, nullptr);
        ib_device* ib = &s.dev->ibdev;
        s.pd = ib->alloc_pd(ib, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(s.pd));
        // The provider's slots are called directly, so the test fills in the device pointers of
        // the PD and, below, of the CQs.
        s.pd->device = ib;
        s.scq = ib->create_cq(ib, 63, 0, nullptr, nullptr);
        s.rcq = ib->create_cq(ib, 63, 0, nullptr, nullptr);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(s.scq));
        ASSERT_FALSE(IS_ERR_OR_NULL(s.rcq));
        s.scq->device = s.rcq->device = ib;
        // Remote read and write are granted so that one region serves both as the local side of
        // requests and as the target of the peer's WRITE and READ.
        s.mr = ib->get_dma_mr(s.pd, IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE | IB_ACCESS_REMOTE_READ);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(s.mr));
        ASSERT_TRUE(NT_SUCCESS(tarnet_alloc_dma_mem(nic(s.adapter), kBufferSize, &s.buffer, &s.bus, &s.dma)));
        // Well above the 8 inbound reads that ToRts asks for on a QP.
        s.dev->ird_budget = 64;
    }
    void CreateQp(Side& s)
    {
        ib_device* ib = &s.dev->ibdev;
        ib_qp_init_attr attrs{};
        attrs.send_cq = s.scq;
        attrs.recv_cq = s.rcq;
        // At most 15 requests outstanding in each direction; the ring tests below count on the
        // 16-entry queues that result.
        attrs.cap.max_send_wr = 15;
        attrs.cap.max_recv_wr = 15;
        // The largest gather and scatter lists are requested here, because one of the tests posts
        // lists of exactly these lengths.
        attrs.cap.max_send_sge = G7NIC_SQ_MAX_SGE;
        attrs.cap.max_recv_sge = G7NIC_RQ_MAX_SGE;
        attrs.qp_type = IB_QPT_RC;
        ib_qp* qp = ib->create_qp(s.pd, &attrs, nullptr);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(qp)) << PTR_ERR(qp);
        s.qp = to_xriw_qp(qp);
    }
    // A QP on each side, their tids joined by a link, both in RTS.
    void Connect(ULONG tid_a, ULONG tid_b)
    {
        CreateQp(a_);
        CreateQp(b_);
        // The link joins the two tids before either QP enters RTS, so neither side is in RTS
        // without a peer to reach.
        link_ = std::make_unique<g7::SimRdmaLink>(sim(a_.adapter), tid_a, sim(b_.adapter), tid_b);
        ToRts(a_, tid_a, true);
        ToRts(b_, tid_b, false);
    }
    // The QPs are taken down while the link still exists, and the link goes after them. Calling
    // this again when nothing is connected does no harm: DownQp skips a null QP and resetting an
    // empty link is a no-op.
    void Disconnect()
    {
        DownQp(a_);
        DownQp(b_);
        link_.reset();
        machine().Drain();
    }
    // Fills in by hand the endpoint that the connection manager would have set up, then moves the
    // QP to RTS on it. Both sides must have run CreateQp first.
    void ToRts(Side& s, ULONG tid, bool initiator)
    {
        ASSERT_NE(s.qp, nullptr);
        // Wipes the state of an earlier connection. DownQp must already have freed the previous
        // spare_skb, or its pointer would be lost here.
        s.ep = {};
        s.ep.com.dev = s.dev;
        s.ep.hwtid = tid;
        s.ep.txq_idx = 0;
        // Both sides start both directions at 1000, so what one sends first is what the other
        // expects.
        s.ep.snd_seq = 1000;
        s.ep.rcv_seq = 1000;
        // This first reference stands for the Side itself, which contains the endpoint and does
        // not free it separately.
        s.ep.com.kref.refcount = 1;
        xriw_init_wait_record(&s.ep.com.wr_wait);
        // An error's disconnect takes the endpoint's mutex; an idle endpoint has nothing to close.
        KeInitializeMutex(&s.ep.com.mutex, 0);
        // Allocated ahead of time and left on the endpoint; DownQp frees it if it is still there.
        s.ep.com.spare_skb = nic(s.adapter)->IwarpModeOps->alloc_skb(nullptr, G7NIC_FW_RI_WR_SIZE, 'tdep');
        xriw_qp_attributes a = {};
        a.next_state = XRIW_QP_STATE_RTS;
        a.llp_stream_handle = &s.ep;
        a.ord = 8;
        a.ird = 8;
        a.crc_enabled = 1;
        a.initiator = initiator;
        a.p2p_type = 2;  // no ready-to-receive exchange
        // The mask names which of the attributes filled in above the call is to apply.
        const ULONG mask = XRIW_QP_ATTR_NEXT_STATE | XRIW_QP_ATTR_LLP_STREAM_HANDLE | XRIW_QP_ATTR_MPA_ATTR |
                           XRIW_QP_ATTR_MAX_ORD | XRIW_QP_ATTR_MAX_IRD;
        ASSERT_EQ(xriw_modify_rc_qp(s.qp, mask, &a, 1), 0);
        machine().Drain();
    }
    void DownQp(Side& s)
    {
        if (s.dev == nullptr) return;
        ib_device* ib = &s.dev->ibdev;
        if (s.qp != nullptr) {
            // A QP that is attached to an endpoint is moved to ERROR and drained before it is
            // destroyed; one that never reached RTS is destroyed directly.
            if (s.qp->ep != nullptr) {
                xriw_qp_attributes a = {};
                a.next_state = XRIW_QP_STATE_ERROR;
                xriw_modify_rc_qp(s.qp, XRIW_QP_ATTR_NEXT_STATE, &a, 1);
                machine().Drain();
            }
            EXPECT_EQ(ib->destroy_qp(&s.qp->ibqp), 0);
            s.qp = nullptr;
        }
        if (s.ep.com.spare_skb != nullptr) nic(s.adapter)->IwarpModeOps->free_skb(nullptr, s.ep.com.spare_skb);
        // Cleared so that a second call, for example from TearDown after a test's own Disconnect,
        // does not free it twice.
        s.ep.com.spare_skb = nullptr;
        // What the QP left in its CQs.
        std::vector<ib_wc> wc(64);
        // The CQs outlive the QP. Without this, completions left from one connection would be
        // counted by the first Poll of the next.
        for (ib_cq* cq : {s.scq, s.rcq}) {
            if (IS_ERR_OR_NULL(cq)) continue;
            // poll_cq returns the number of completions it stored, so zero means empty and a
            // negative result also ends the loop.
            while (ib->poll_cq(cq, 64, wc.data()) > 0) {
            }
        }
    }
    // Releases what Bring made. Disconnect must have run before, because the QP uses these CQs,
    // this PD and this region; the PD goes last because the region belongs to it.
    void Down(Side& s)
    {
        if (s.dev == nullptr) return;
        ib_device* ib = &s.dev->ibdev;
        if (s.dma != nullptr) tarnet_free_dma_mem(nic(s.adapter), s.dma);
        if (!IS_ERR_OR_NULL(s.mr)) ib->dereg_mr(s.mr);
        if (!IS_ERR_OR_NULL(s.scq)) ib->destroy_cq(s.scq);
        if (!IS_ERR_OR_NULL(s.rcq)) ib->destroy_cq(s.rcq);
        if (!IS_ERR_OR_NULL(s.pd)) ib->dealloc_pd(s.pd);
        machine().Drain();
    }

    // Waits until the device's connection-manager thread has run what was queued to it
    // (asynchronous errors are handled there).
    void FlushCmThread(xriw_dev* dev)
    {
        // The work item and the event share one structure, so the callback, which receives just
        // the work item, can find the event through CONTAINING_RECORD.
        struct Marker {
            work_struct work;
            KEVENT done;
        } m;
        INIT_WORK(&m.work, [](work_struct* w) { KeSetEvent(&CONTAINING_RECORD(w, Marker, work)->done, 0, FALSE); });
        KeInitializeEvent(&m.done, NotificationEvent, FALSE);
        _enqueue_and_signal(dev->workq, &m.work);
        LARGE_INTEGER timeout;
        // A negative value is a relative timeout for KeWaitForSingleObject, so this waits up to
        // ten seconds from now.
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    }
    // Moves frames across the link, runs the resulting driver work and lets both
    // connection-manager threads catch up. One pass can produce frames for the other side, as a
    // READ request does with its response, so the cycle runs four times before a test looks at the
    // results.
    void Settle()
    {
        for (int i = 0; i < 4; i++) {
            link_->Pump();
            machine().Drain();
            FlushCmThread(a_.dev);
            FlushCmThread(b_.dev);
            machine().Drain();
        }
    }
    // Posts one signaled request over a single piece of the side's buffer and returns the
    // provider's result. For a READ the piece is the destination; for the other opcodes it is the
    // source. remote and rkey matter to WRITE and READ.
    int PostSend(Side& s, ULONG opcode, ULONG64 id, ULONG offset, ULONG length, ULONG64 remote = 0,
                 ULONG rkey = 0)
    {
        // The region was made by get_dma_mr, so the SGE carries the bus address and not the
        // processor's pointer.
        ib_sge sge{(ULONG64)s.bus.QuadPart + offset, length, s.mr->lkey};
        ib_send_wr wr{};
        wr.wr_id = id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        wr.opcode = opcode;
        wr.send_flags = IB_SEND_SIGNALED;
        wr.wr.rdma.remote_addr = remote;
        wr.wr.rdma.rkey = rkey;
        ib_send_wr* bad = nullptr;
        return s.dev->ibdev.post_send(&s.qp->ibqp, &wr, &bad);
    }
    // Posts one receive into a single piece of the buffer. length is the room offered; the
    // completion reports what actually arrived.
    int PostRecv(Side& s, ULONG64 id, ULONG offset, ULONG length)
    {
        ib_sge sge{(ULONG64)s.bus.QuadPart + offset, length, s.mr->lkey};
        ib_recv_wr wr{};
        wr.wr_id = id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ib_recv_wr* bad = nullptr;
        return s.dev->ibdev.post_recv(&s.qp->ibqp, &wr, &bad);
    }
    // Polls once for up to n completions and shrinks the vector to the number returned. An error
    // from poll_cq also yields an empty vector, so tests check the size before indexing.
    std::vector<ib_wc> Poll(Side& s, ib_cq* cq, int n = 16)
    {
        std::vector<ib_wc> wc((size_t)n);
        const int r = s.dev->ibdev.poll_cq(cq, n, wc.data());
        wc.resize(r > 0 ? (size_t)r : 0);
        return wc;
    }

    Side a_, b_;
    std::unique_ptr<g7::SimRdmaLink> link_;
};

TEST_F(IwarpQpDataTest, SendWriteAndReadMoveTheBytes)
{
    // The pattern makes a wrong offset visible: byte 0 is 1, while byte 1000 is 7001 mod 256 = 89.
    // It repeats after 256 bytes.
    for (ULONG i = 0; i < kBufferSize; i++) a_.bytes()[i] = (uint8_t)(i * 7 + 1);
    std::memset(b_.bytes(), 0, kBufferSize);

    // SEND into a posted receive.
    ASSERT_EQ(PostRecv(b_, 500, 0, 1024), 0);
    ASSERT_EQ(PostSend(a_, IB_WR_SEND, 1, 0, 300), 0);
    Settle();
    auto sent = Poll(a_, a_.scq);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].wr_id, 1u);
    EXPECT_EQ(sent[0].status, IB_WC_SUCCESS);
    auto got = Poll(b_, b_.rcq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wr_id, 500u);
    EXPECT_EQ(got[0].status, IB_WC_SUCCESS);
    // The length is that of the message, 300, and not the 1024 bytes the receive had room for.
    EXPECT_EQ(got[0].byte_len, 300u);
    EXPECT_EQ(std::memcmp(b_.bytes(), a_.bytes(), 300), 0);

    // WRITE into B's buffer at 2048.
    ASSERT_EQ(PostSend(a_, IB_WR_RDMA_WRITE, 2, 1000, 500, (ULONG64)b_.bus.QuadPart + 2048, b_.mr->rkey), 0);
    Settle();
    auto written = Poll(a_, a_.scq);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].wr_id, 2u);
    EXPECT_EQ(written[0].status, IB_WC_SUCCESS);
    // The source offset, 1000, and the target offset, 2048, differ, so swapping local and remote
    // addressing would show.
    EXPECT_EQ(std::memcmp(b_.bytes() + 2048, a_.bytes() + 1000, 500), 0);
    EXPECT_TRUE(Poll(b_, b_.rcq).empty());  // a WRITE consumes no receive

    // READ B's bytes at 2048 into A's buffer at 6000.
    std::memset(a_.bytes() + 6000, 0, 500);
    // The piece at 6000 is where the data lands; the remote address names the bytes that the WRITE
    // above left in B's buffer.
    ASSERT_EQ(PostSend(a_, IB_WR_RDMA_READ, 3, 6000, 500, (ULONG64)b_.bus.QuadPart + 2048, b_.mr->rkey), 0);
    Settle();
    auto read = Poll(a_, a_.scq);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].wr_id, 3u);
    EXPECT_EQ(read[0].status, IB_WC_SUCCESS);
    // B's bytes at 2048 came from A's at 1000, so the data that returns is compared with the
    // original there.
    EXPECT_EQ(std::memcmp(a_.bytes() + 6000, a_.bytes() + 1000, 500), 0);
}

TEST_F(IwarpQpDataTest, SendsLapBothRingsThreeTimesOver)
{
    // 16-entry queues and 63-entry CQs: 3 x 64 sends in batches of 8.
    for (ULONG i = 0; i < kBufferSize; i++) a_.bytes()[i] = (uint8_t)(i ^ 0x5A);
    ULONG64 next = 0;
    // 24 batches of 8 make 192 sends, and the same number of completions passes through each of
    // the two CQs. The queues are emptied after each batch, so no ring overflows while its indices
    // keep wrapping.
    for (int batch = 0; batch < 24; batch++) {
        // All eight receives are posted before the first send, so no send arrives without one.
        // They reuse the same 512 bytes of B in every batch, which is why the data is compared
        // before the next batch starts.
        for (int i = 0; i < 8; i++) ASSERT_EQ(PostRecv(b_, 1000 + next + (ULONG64)i, (ULONG)i * 64, 64), 0);
        // The source walks through 64 slots of 64 bytes: in the batch that starts at 72, the first
        // send uses slot 72 % 64 = 8, at offset 512.
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(PostSend(a_, IB_WR_SEND, next + (ULONG64)i, (ULONG)((next + (ULONG64)i) % 64) * 64, 64), 0);
        Settle();
        auto sent = Poll(a_, a_.scq);
        auto got = Poll(b_, b_.rcq);
        // These have to be ASSERTs, because the loop below indexes eight entries of both vectors.
        ASSERT_EQ(sent.size(), 8u) << "batch " << batch;
        ASSERT_EQ(got.size(), 8u) << "batch " << batch;
        for (int i = 0; i < 8; i++) {
            // Matching ids by position checks the order as well as the count: completions must
            // come back in posting order across the ring's end.
            EXPECT_EQ(sent[(size_t)i].wr_id, next + (ULONG64)i);
            EXPECT_EQ(got[(size_t)i].wr_id, 1000 + next + (ULONG64)i);
            EXPECT_EQ(got[(size_t)i].status, IB_WC_SUCCESS);
            EXPECT_EQ(std::memcmp(b_.bytes() + i * 64, a_.bytes() + ((next + (ULONG64)i) % 64) * 64, 64), 0);
        }
        next += 8;
    }
}

TEST_F(IwarpQpDataTest, SendsOfEveryGatherListLengthAndInlineSendsCrossTheRingEnd)
{
    // Each round: an inline SEND of three pieces (its length changes per round, so the
    // requests start at every offset of the ring), then a SEND gathering the most
    // pieces a request takes, each received into four scattered pieces. 20 rounds lap
    // the 16-entry send ring with requests that straddle its end.
    for (ULONG i = 0; i < kBufferSize; i++) a_.bytes()[i] = (uint8_t)(i * 13 + 5);
    ib_device* iba = &a_.dev->ibdev;
    ib_device* ibb = &b_.dev->ibdev;
    // B's receive pieces: out of buffer order, 2,000 bytes in all.
    const ULONG recv_off[G7NIC_RQ_MAX_SGE] = {5000, 200, 3100, 7000};
    const ULONG recv_len[G7NIC_RQ_MAX_SGE] = {300, 700, 64, 936};
    // Joins B's pieces in SGE order, which is the order the message fills them, not the order of
    // their addresses. The result is always 2,000 bytes, so callers cut it to the length of the
    // message. The 1,003-byte gathered message fills the pieces of 300 and 700 and 3 bytes of the
    // third.
    auto scattered = [&]() {
        std::vector<uint8_t> out;
        for (ULONG k = 0; k < G7NIC_RQ_MAX_SGE; k++)
            out.insert(out.end(), b_.bytes() + recv_off[k], b_.bytes() + recv_off[k] + recv_len[k]);
        return out;
    };
    // Posts one receive over the four pieces. All receives name the same memory, so a message must
    // be checked before the next one arrives.
    auto post_recv = [&](ULONG64 id) {
        ib_sge sge[G7NIC_RQ_MAX_SGE];
        for (ULONG k = 0; k < G7NIC_RQ_MAX_SGE; k++)
            sge[k] = ib_sge{(ULONG64)b_.bus.QuadPart + recv_off[k], recv_len[k], b_.mr->lkey};
        ib_recv_wr wr{};
        wr.wr_id = id;
        wr.sg_list = sge;
        wr.num_sge = (int)G7NIC_RQ_MAX_SGE;
        ib_recv_wr* bad = nullptr;
        return ibb->post_recv(&b_.qp->ibqp, &wr, &bad);
    };
    for (ULONG round = 0; round < 20; round++) {
        std::memset(b_.bytes(), 0, kBufferSize);
        // Receives are consumed in posting order: the even id takes the inline SEND, the odd one
        // the gathered SEND.
        ASSERT_EQ(post_recv(2 * round), 0);
        ASSERT_EQ(post_recv(2 * round + 1), 0);

        // Inline: the bytes are copied from host memory at the post.
        const ULONG inline_len = 3 + (round * 41) % (XRIW_MAX_INLINE - 2);
        // The inline length runs from 3 to XRIW_MAX_INLINE, so none of the three pieces is empty.
        // In round 0 the length is 3 and the cuts at 1 and 2 give pieces of one byte each.
        const ULONG cut1 = inline_len / 3, cut2 = 2 * inline_len / 3;
        std::vector<uint8_t> inline_bytes(a_.bytes() + 100, a_.bytes() + 100 + inline_len);
        // Inline pieces carry plain processor addresses and an lkey of 0, as no memory region is
        // involved.
        ib_sge isge[3] = {{(ULONG64)(ULONG_PTR)inline_bytes.data(), cut1, 0},
                          {(ULONG64)(ULONG_PTR)(inline_bytes.data() + cut1), cut2 - cut1, 0},
                          {(ULONG64)(ULONG_PTR)(inline_bytes.data() + cut2), inline_len - cut2, 0}};
        ib_send_wr iwr{};
        iwr.wr_id = 100 + round;
        iwr.sg_list = isge;
        iwr.num_sge = 3;
        iwr.opcode = IB_WR_SEND;
        iwr.send_flags = IB_SEND_SIGNALED | IB_SEND_INLINE;
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(iba->post_send(&a_.qp->ibqp, &iwr, &bad), 0);
        Settle();
        auto got = Poll(b_, b_.rcq);
        ASSERT_EQ(got.size(), 1u) << "round " << round;
        EXPECT_EQ(got[0].wr_id, 2 * round);
        EXPECT_EQ(got[0].status, IB_WC_SUCCESS);
        EXPECT_EQ(got[0].byte_len, inline_len);
        std::vector<uint8_t> received = scattered();
        // Cut to the message length, since the rest of the pieces was never written.
        received.resize(inline_len);
        EXPECT_EQ(received, inline_bytes) << "round " << round;

        // 17 pieces of A's buffer, lengths 11 to 107, taken back to front.
        ib_sge gsge[G7NIC_SQ_MAX_SGE];
        std::vector<uint8_t> gathered;
        for (ULONG k = 0; k < G7NIC_SQ_MAX_SGE; k++) {
            // Piece 0 starts at 7600 and piece 16 at 1200, both plus the round. Adding the round
            // shifts the alignment of the pieces, and a spacing of 400 keeps pieces of at most 107
            // bytes from overlapping.
            const ULONG off = 7600 - 400 * k + round;
            const ULONG len = 11 + 6 * k;
            gsge[k] = ib_sge{(ULONG64)a_.bus.QuadPart + off, len, a_.mr->lkey};
            gathered.insert(gathered.end(), a_.bytes() + off, a_.bytes() + off + len);
        }
        // Removes the inline message, which lay in the same pieces, so its bytes cannot pass for
        // part of this one.
        std::memset(b_.bytes(), 0, kBufferSize);
        ib_send_wr gwr{};
        gwr.wr_id = 200 + round;
        gwr.sg_list = gsge;
        gwr.num_sge = (int)G7NIC_SQ_MAX_SGE;
        gwr.opcode = IB_WR_SEND;
        gwr.send_flags = IB_SEND_SIGNALED;
        ASSERT_EQ(iba->post_send(&a_.qp->ibqp, &gwr, &bad), 0);
        Settle();
        got = Poll(b_, b_.rcq);
        ASSERT_EQ(got.size(), 1u) << "round " << round;
        EXPECT_EQ(got[0].wr_id, 2 * round + 1);
        EXPECT_EQ(got[0].status, IB_WC_SUCCESS);
        EXPECT_EQ(got[0].byte_len, (ULONG)gathered.size());
        received = scattered();
        received.resize(gathered.size());
        EXPECT_EQ(received, gathered) << "round " << round;

        // The send side is polled once for both requests, so the order between an inline and a
        // gathered request is checked too.
        auto sent = Poll(a_, a_.scq);
        ASSERT_EQ(sent.size(), 2u) << "round " << round;
        EXPECT_EQ(sent[0].wr_id, 100 + round);
        EXPECT_EQ(sent[1].wr_id, 200 + round);
        EXPECT_EQ(sent[0].status, IB_WC_SUCCESS);
        EXPECT_EQ(sent[1].status, IB_WC_SUCCESS);
    }
}

// Event handler that appends the event's code to the vector given as the QP's context. The vector
// must stay alive while the handler is installed.
void CountEvent(ib_event* ev, PVOID context)
{
    auto* seen = static_cast<std::vector<ULONG>*>(context);
    seen->push_back(ev->event);
}

TEST_F(IwarpQpDataTest, ErrorsEndBothQpsWithATerminateAndFlushWhatWaits)
{
    ib_device* ibb = &b_.dev->ibdev;
    // B's other regions: one without remote rights, one in another PD.
    ib_mr* local_only = ibb->get_dma_mr(b_.pd, IB_ACCESS_LOCAL_WRITE);
    // A second PD on the same device, so that the region made in it has a valid key and full
    // rights but cannot be used through B's QP.
    ib_pd* other_pd = ibb->alloc_pd(ibb, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(local_only));
    ASSERT_FALSE(IS_ERR_OR_NULL(other_pd));
    other_pd->device = ibb;
    ib_mr* foreign = ibb->get_dma_mr(other_pd, IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE | IB_ACCESS_REMOTE_READ);
    ASSERT_FALSE(IS_ERR_OR_NULL(foreign));
    machine().Drain();
    // Chooses which key the request carries; with Good it is the key of B's ordinary region.
    enum Target { Good, BadKey, LocalOnly, OtherPd };
    struct Row {
        const char* what;
        ULONG opcode;
        Target target;
        bool receive_posted;
        // Compared with the status of the first completion on A, the side that posted the request.
        ULONG status;  // the requester's, by the status table
    } rows[] = {
        {"bad key", IB_WR_RDMA_WRITE, BadKey, true, 8},
        {"write without remote rights", IB_WR_RDMA_WRITE, LocalOnly, true, 8},
        {"read without remote rights", IB_WR_RDMA_READ, LocalOnly, true, 8},
        {"PD mismatch", IB_WR_RDMA_WRITE, OtherPd, true, 4},
        {"no posted receive", IB_WR_SEND, Good, false, 19},
    };
    // A failed request ends the connection, so each row runs on new QPs with a new pair of ids: 40
    // and 41, then 42 and 43, up to 48 and 49.
    ULONG tid = 40;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Disconnect();
        Connect(tid, tid + 1);
        tid += 2;
        std::vector<ULONG> events_b;
        // Set on every pass, because Connect has just created a new QP.
        b_.qp->ibqp.event_handler = CountEvent;
        b_.qp->ibqp.qp_context = &events_b;
        // The counter belongs to the adapter and keeps growing across the rows, so the check below
        // looks for an increase of one.
        const auto terminates = sim(b_.adapter).RdmaCounters().terminates_sent;
        if (r.receive_posted) {
            ASSERT_EQ(PostRecv(b_, 900, 0, 256), 0);
        }
        ULONG rkey = b_.mr->rkey;
        // Moves the key away from that of B's region, while the address stays inside B's buffer,
        // so the key alone is at fault.
        if (r.target == BadKey) rkey += 0x1000;
        if (r.target == LocalOnly) rkey = local_only->rkey;
        if (r.target == OtherPd) rkey = foreign->rkey;
        ASSERT_EQ(PostSend(a_, r.opcode, 1, 0, 128, (ULONG64)b_.bus.QuadPart + 4096, rkey), 0);
        Settle();
        // Requests posted after the failure.
        PostSend(a_, IB_WR_SEND, 2, 0, 16);
        // The results of these two posts are not checked here; the three completions expected
        // below account for both requests.
        PostSend(a_, IB_WR_SEND, 3, 0, 16);
        Settle();
        EXPECT_EQ(sim(b_.adapter).RdmaCounters().terminates_sent, terminates + 1);
        // One event per failed connection: a second report of the same error would make this 2.
        EXPECT_EQ(events_b.size(), 1u);
        EXPECT_NE(b_.qp->attr.state, XRIW_QP_STATE_RTS);
        // Both ends go to ERROR as the connection manager takes them there once the
        // TERMINATE is through (the connection's end is not this test's subject).
        for (Side* s : {&a_, &b_}) {
            xriw_qp_attributes err = {};
            err.next_state = XRIW_QP_STATE_ERROR;
            // Done on both sides whatever state the failure left them in; moving to ERROR is what
            // flushes the requests still waiting.
            xriw_modify_rc_qp(s->qp, XRIW_QP_ATTR_NEXT_STATE, &err, 1);
            machine().Drain();
            EXPECT_EQ(s->qp->attr.state, XRIW_QP_STATE_ERROR);
        }
        // The requester: the failed request's error, then each later one flushed, once.
        auto wc = Poll(a_, a_.scq);
        ASSERT_EQ(wc.size(), 3u);
        EXPECT_EQ(wc[0].wr_id, 1u);
        EXPECT_EQ(wc[0].status, r.status);
        for (size_t i = 1; i < wc.size(); i++) {
            // Completion 1 belongs to request 2 and completion 2 to request 3, so the flush keeps
            // the posting order.
            EXPECT_EQ(wc[i].wr_id, i + 1);
            EXPECT_EQ(wc[i].status, IB_WC_WR_FLUSH_ERR);
        }
        // A second poll that finds nothing shows that no request was completed twice.
        EXPECT_TRUE(Poll(a_, a_.scq).empty());
        // The responder's posted receive, unless the failed SEND was its subject: flushed
        // once.
        auto flushed = Poll(b_, b_.rcq);
        if (r.receive_posted) {
            ASSERT_EQ(flushed.size(), 1u);
            EXPECT_EQ(flushed[0].wr_id, 900u);
            EXPECT_EQ(flushed[0].status, IB_WC_WR_FLUSH_ERR);
        } else {
            EXPECT_TRUE(flushed.empty());
        }
        EXPECT_TRUE(Poll(b_, b_.rcq).empty());
        // events_b goes out of scope at the end of this pass, and the Disconnect that follows
        // could otherwise raise an event into it.
        b_.qp->ibqp.event_handler = nullptr;
    }
    // The QP on B goes before the regions and the PD that its peer's requests named.
    Disconnect();
    ibb->dereg_mr(foreign);
    ibb->dereg_mr(local_only);
    ibb->dealloc_pd(other_pd);
    machine().Drain();
    // Leaves the fixture connected, as SetUp did.
    Connect(kTidA, kTidB);
}

TEST_F(IwarpQpDataTest, FastRegisterLocalInvalidateAndSendWithInvalidate)
{
    ib_device* ibb = &b_.dev->ibdev;
    // Room for four pages, of which the registrations below use two.
    ib_mr* mr = ibb->alloc_fast_reg_mr(b_.pd, 4);
    ib_fast_reg_page_list* pages = ibb->alloc_fast_reg_page_list(ibb, 4);
    machine().Drain();
    ASSERT_FALSE(IS_ERR_OR_NULL(mr));
    ASSERT_FALSE(IS_ERR_OR_NULL(pages));
    const ULONG64 base = (ULONG64)b_.bus.QuadPart;
    // The page list holds page addresses for a shift of 12, so the buffer must start on a
    // 4096-byte boundary for iova offsets to match buffer offsets.
    ASSERT_EQ(base % 4096, 0u);
    pages->page_list[0] = base;
    pages->page_list[1] = base + 4096;
    // Posts a registration on B's own send queue that maps two pages, 2 << 12 = 8192 bytes, at
    // iova 0x40000000. It is used twice with the same key, so the region must be invalid before
    // the second call takes effect.
    auto fast_reg = [&](ULONG64 id) {
        ib_send_wr wr{};
        wr.wr_id = id;
        wr.opcode = IB_WR_FAST_REG_MR;
        wr.send_flags = IB_SEND_SIGNALED;
        wr.wr.fast_reg.iova_start = 0x40000000;
        wr.wr.fast_reg.page_list = pages;
        wr.wr.fast_reg.page_shift = 12;
        wr.wr.fast_reg.page_list_len = 2;
        wr.wr.fast_reg.length = 8192;
        // Remote write is granted and remote read is not; the test accesses the region from A with
        // WRITEs.
        wr.wr.fast_reg.access_flags = IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE;
        wr.wr.fast_reg.rkey = mr->rkey;
        ib_send_wr* bad = nullptr;
        return ibb->post_send(&b_.qp->ibqp, &wr, &bad);
    };
    for (ULONG i = 0; i < 512; i++) a_.bytes()[i] = (uint8_t)(0xC0 ^ i);
    std::memset(b_.bytes(), 0, kBufferSize);

    // Registered: a WRITE through the region's addresses lands in the second page.
    ASSERT_EQ(fast_reg(10), 0);
    Settle();
    auto reg = Poll(b_, b_.scq);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].opcode, (ULONG)IB_WC_FAST_REG_MR);
    EXPECT_EQ(reg[0].status, IB_WC_SUCCESS);
    // The offset from the region's start is 4096 + 100, so the adapter must take the second list
    // entry and add 100, which is byte 4196 of B's buffer.
    ASSERT_EQ(PostSend(a_, IB_WR_RDMA_WRITE, 1, 0, 200, 0x40000000 + 4096 + 100, mr->rkey), 0);
    Settle();
    auto written = Poll(a_, a_.scq);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].status, IB_WC_SUCCESS);
    EXPECT_EQ(std::memcmp(b_.bytes() + 4096 + 100, a_.bytes(), 200), 0);

    // Invalidated locally, then registered again.
    ib_send_wr inv{};
    inv.wr_id = 11;
    inv.opcode = IB_WR_LOCAL_INV;
    inv.send_flags = IB_SEND_SIGNALED;
    inv.invalidate_rkey = mr->rkey;
    ib_send_wr* bad = nullptr;
    ASSERT_EQ(ibb->post_send(&b_.qp->ibqp, &inv, &bad), 0);
    // Posted without waiting for the invalidate. It succeeds because the send queue runs in order,
    // so the region is already invalid when the registration is reached.
    ASSERT_EQ(fast_reg(12), 0);
    Settle();
    auto local = Poll(b_, b_.scq);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].opcode, (ULONG)IB_WC_LOCAL_INV);
    EXPECT_EQ(local[0].status, IB_WC_SUCCESS);
    EXPECT_EQ(local[1].opcode, (ULONG)IB_WC_FAST_REG_MR);
    EXPECT_EQ(local[1].status, IB_WC_SUCCESS);

    // A send with invalidate ends the registration at the receiver, which is told.
    ASSERT_EQ(PostRecv(b_, 600, 0, 256), 0);
    ib_sge sge{(ULONG64)a_.bus.QuadPart, 32, a_.mr->lkey};
    ib_send_wr send{};
    send.wr_id = 2;
    send.sg_list = &sge;
    send.num_sge = 1;
    send.opcode = IB_WR_SEND_WITH_INV;
    send.send_flags = IB_SEND_SIGNALED;
    // The key is B's, not the sender's: it travels with the message and names the region that the
    // receiver's adapter is to invalidate.
    send.invalidate_rkey = mr->rkey;
    ASSERT_EQ(a_.dev->ibdev.post_send(&a_.qp->ibqp, &send, &bad), 0);
    Settle();
    auto got = Poll(b_, b_.rcq);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, IB_WC_SUCCESS);
    EXPECT_EQ(got[0].byte_len, 32u);
    EXPECT_NE(got[0].wc_flags & IB_WC_WITH_INVALIDATE, 0u);
    // The completion carries the key, so the receiver can tell which region has ended without
    // invalidating it itself.
    EXPECT_EQ(got[0].ex.invalidate_rkey, mr->rkey);
    auto sent = Poll(a_, a_.scq);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, IB_WC_SUCCESS);

    // The key no longer admits a WRITE.
    ASSERT_EQ(PostSend(a_, IB_WR_RDMA_WRITE, 3, 0, 16, 0x40000000, mr->rkey), 0);
    Settle();
    auto refused = Poll(a_, a_.scq);
    ASSERT_EQ(refused.size(), 1u);
    // The test requires a failure but does not fix which status reports it.
    EXPECT_NE(refused[0].status, IB_WC_SUCCESS);
    // The refused WRITE has ended the connection, so the QPs are taken down before the region and
    // page list that B's QP used are released.
    Disconnect();
    ibb->free_fast_reg_page_list(pages);
    ibb->dereg_mr(mr);
    machine().Drain();
    // New QPs on ids not used before in this test, so that teardown finds the fixture connected.
    Connect(kTidA + 100, kTidB + 100);
}

}  // namespace
