// Raw Ethernet QPs and raw SRQs on a simulated adapter: the mailbox commands byte for
// byte with their frees, sizes and limits, the lower layer's ingress queues taken in
// turn, the three-state modify and its doorbells, a refused free that keeps the rings,
// and the user library's requests and replies (only an administrator's process may
// create raw queues).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <g7_formats.h>
#include <g7_rdma_formats.h>

#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/process.h"
#include "g7/trace.h"
#include "g7bus.h"
#include "iwarp/cq.h"
#include "iwarp/events.h"
#include "iwarp/lower_layer.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "nic/tx_wr.h"
#include "rdma/err.h"
#include "uverbs/uobject.h"
#include "uverbs/user_map.h"

namespace {

using namespace iwarptest;

class IwarpRawQpTest : public QueueTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartQueueDevice(5, 100, 200));
    }
    void TearDown() override
    {
        for (ib_qp* qp : qps_) EXPECT_EQ(dev()->ibdev.destroy_qp(qp), 0);
        for (ib_srq* srq : srqs_) EXPECT_EQ(dev()->ibdev.destroy_srq(srq), 0);
        QueueTestBase::TearDown();
    }

    ULONG Pf() { return nic(a_)->Common.PfNumber; }

    ib_qp* TryCreate(ULONG send, ULONG recv, ib_qp_init_attr* out = nullptr, ib_udata* udata = nullptr,
                     ib_srq* srq = nullptr, ULONG inline_data = 0)
    {
        ib_qp_init_attr attrs{};
        attrs.send_cq = &scq_->ibcq;
        attrs.recv_cq = &rcq_->ibcq;
        attrs.srq = srq;
        attrs.cap.max_send_wr = send;
        attrs.cap.max_recv_wr = recv;
        attrs.cap.max_inline_data = inline_data;
        attrs.qp_type = IB_QPT_RAW_PACKET;
        ib_qp* qp = dev()->ibdev.create_qp(pd_, &attrs, udata);
        machine().Drain();
        if (!IS_ERR_OR_NULL(qp)) qps_.push_back(qp);
        if (out != nullptr) *out = attrs;
        return qp;
    }
    xriw_raw_qp* Create(ULONG send, ULONG recv)
    {
        ib_qp* qp = TryCreate(send, recv);
        EXPECT_FALSE(IS_ERR_OR_NULL(qp)) << PTR_ERR(qp);
        return IS_ERR_OR_NULL(qp) ? nullptr : to_xriw_raw_qp(qp);
    }
    void Destroy(xriw_raw_qp* qp)
    {
        std::erase(qps_, &qp->ibqp);
        EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
        machine().Drain();
    }
    std::vector<ULONG> Doorbells()
    {
        std::vector<ULONG> out;
        for (ULONG w : adapter().KernelDoorbellLog())
            if ((w >> 15) != 0) out.push_back(w);
        return out;
    }
    int Modify(xriw_raw_qp* qp, int mask, LONG state, ULONG sq_inc = 0, ULONG rq_inc = 0)
    {
        ib_qp_attr attr{};
        attr.qp_state = state;
        attr.sq_psn = sq_inc;
        attr.rq_psn = rq_inc;
        return dev()->ibdev.modify_qp(&qp->ibqp, &attr, mask, nullptr);
    }
    static std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

    std::vector<ib_qp*> qps_;
    std::vector<ib_srq*> srqs_;
};

TEST_F(IwarpRawQpTest, MailboxCommandsByteForByteAndTheirFrees)
{
    const size_t before = adapter().MailboxLog().size();
    ib_qp_init_attr attrs{};
    ib_qp* ibqp = TryCreate(3, 20, &attrs);
    ASSERT_FALSE(IS_ERR_OR_NULL(ibqp)) << PTR_ERR(ibqp);
    xriw_raw_qp* qp = to_xriw_raw_qp(ibqp);
    // Send depth 3 gives the smallest transmit queue (8 entries); 21 free-list entries
    // round up to 24; the ingress queue has one entry per receive-CQ slot plus one.
    EXPECT_EQ(attrs.cap.max_send_wr, 7u);
    EXPECT_EQ(attrs.cap.max_recv_wr, 23u);
    EXPECT_EQ(attrs.cap.max_inline_data, 280u);
    EXPECT_EQ(ibqp->qp_num, qp->txq.id);
    EXPECT_EQ(ibqp->qp_type, (ULONG)IB_QPT_RAW_PACKET);

    const auto log = adapter().MailboxLog();
    ASSERT_EQ(log.size(), before + 3);
    const xriw_rdev& rdev = dev()->rdev;
    const ULONG status = rdev.lli.eg_status_page_size;
    const ULONG vi = rdev.lli.port->ViId;
    const ULONG port = rdev.lli.port->PortNumber;
    const auto iq = adapter().Queue(g7::SimQueueKind::Ingress, qp->iq.id);
    const auto fl = adapter().Queue(g7::SimQueueKind::FreeList, qp->fl.id);
    const auto eq = adapter().Queue(g7::SimQueueKind::EthernetEgress, qp->txq.id);
    ASSERT_TRUE(iq && fl && eq);
    EXPECT_EQ(qp->iq.size, (ULONG)rcq_->cq.size);  // entries - 1 once created
    EXPECT_EQ(iq->free_list_ids[0], qp->fl.id);

    uint8_t want_iq[64] = {};
    G7PutBe32(want_iq + 0, 0x10B00000 | Pf() << 8);
    G7PutBe32(want_iq + 4, 0x90000004);
    G7PutBe32(want_iq + 16, vi << 16 | 0x9000 | rdev.lli.rxq_ids[1]);
    G7PutBe16(want_iq + 20, (USHORT)(port << 12 | 0x000A));
    G7PutBe16(want_iq + 22, (USHORT)(rcq_->cq.size + 1));
    G7PutBe64(want_iq + 24, iq->ring_bus_address);
    G7PutBe32(want_iq + 32, 0x09001845);
    G7PutBe16(want_iq + 36, 0x0120);  // G9
    G7PutBe16(want_iq + 38, (USHORT)(24 / 8 + status / 64));
    G7PutBe64(want_iq + 40, fl->ring_bus_address);
    EXPECT_EQ(log[before], Bytes(want_iq, 64));

    uint8_t want_eq[48] = {};
    G7PutBe32(want_eq + 0, 0x12B00000 | Pf() << 8);
    G7PutBe32(want_eq + 4, 0x90000003);
    G7PutBe32(want_eq + 16, rdev.lli.rxq_ids[0] | G7Nic_GetTxChan(rdev.lli.port) << 16 | 1u << 22);
    G7PutBe32(want_eq + 20, 0x01350000 | (8 * 4 + status / 64));
    G7PutBe64(want_eq + 24, eq->ring_bus_address);
    G7PutBe32(want_eq + 32, vi << 16);
    EXPECT_EQ(log[before + 1], Bytes(want_eq, 48));

    uint8_t want_params[64] = {};
    G7PutBe32(want_params + 0, 0x08A00000 | Pf() << 8);
    G7PutBe32(want_params + 4, 3);
    G7PutBe32(want_params + 8, 0x04110000 | qp->txq.id);
    G7PutBe32(want_params + 12, scq_->cq.cqid);
    EXPECT_EQ(log[before + 2], Bytes(want_params, 64));
    EXPECT_EQ(adapter().RawQueueCompletionCq(qp->txq.id), std::optional<ULONG>(scq_->cq.cqid));
    EXPECT_EQ(iq->congestion, std::optional<ULONG>(0x80000));

    // Memory sizes, page-aligned.
    EXPECT_EQ(qp->iq.memsize, (ULONG)((rcq_->cq.size + 1) * 64 + 4095) & ~4095u);
    EXPECT_EQ(qp->fl.memsize, (24 * 8 + status + 4095) & ~4095u);
    EXPECT_EQ(qp->txq.memsize, (8 * 256 + status + 128 + 4095) & ~4095u);
    EXPECT_EQ(get_handle(dev(), &dev()->rawqpidr, qp->txq.id), (PVOID)qp);
    EXPECT_EQ(get_handle(dev(), &dev()->srqidr, qp->iq.id), (PVOID)&qp->db_fc);

    const ULONG txq = qp->txq.id, iqid = qp->iq.id, flid = qp->fl.id;
    Destroy(qp);
    const auto after = adapter().MailboxLog();
    ASSERT_EQ(after.size(), before + 5);
    uint8_t free_eq[48] = {};
    G7PutBe32(free_eq + 0, 0x12900000 | Pf() << 8);
    G7PutBe32(free_eq + 4, 0x40000003);
    G7PutBe32(free_eq + 8, txq);
    EXPECT_EQ(after[before + 3], Bytes(free_eq, 48));
    uint8_t free_iq[64] = {};
    G7PutBe32(free_iq + 0, 0x10900000 | Pf() << 8);
    G7PutBe32(free_iq + 4, 0x40000004);
    G7PutBe16(free_iq + 10, (USHORT)iqid);
    G7PutBe16(free_iq + 12, (USHORT)flid);
    G7PutBe16(free_iq + 14, 0xFFFF);
    EXPECT_EQ(after[before + 4], Bytes(free_iq, 64));
    EXPECT_FALSE(adapter().Queue(g7::SimQueueKind::Ingress, iqid));
    EXPECT_FALSE(adapter().Queue(g7::SimQueueKind::EthernetEgress, txq));
    EXPECT_EQ(get_handle(dev(), &dev()->rawqpidr, txq), nullptr);
    EXPECT_EQ(get_handle(dev(), &dev()->srqidr, iqid), nullptr);
}

TEST_F(IwarpRawQpTest, SizesAndLimits)
{
    const ULONG limit = dev()->rdev.limits[XRIW_LIMIT_MAX_RAW_SQ];
    struct Row {
        ULONG send, recv, inline_data;
        int result;
        ULONG send_back, recv_back;
    } rows[] = {
        {0, 0, 0, 0, 7, 7},            // at least 8 entries each
        {7, 7, 208, 0, 7, 7},          // 8 and 8; 208 bytes inline is the most asked for
        {8, 8, 0, 0, 8, 15},           // transmit 9 entries; free list 9 rounded up to 16
        {100, 1000, 0, 0, 100, 1007},  // 1001 → 1008
        {limit, 0, 0, 0, limit, 7},
        {limit + 1, 0, 0, -RDMA_E2BIG, 0, 0},
        {0, limit + 1, 0, -RDMA_E2BIG, 0, 0},
        {0, 0, 209, -RDMA_EINVAL, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "send " << r.send << " recv " << r.recv << " inline " << r.inline_data);
        ib_qp_init_attr attrs{};
        ib_qp* qp = TryCreate(r.send, r.recv, &attrs, nullptr, nullptr, r.inline_data);
        if (r.result != 0) {
            EXPECT_EQ(PTR_ERR(qp), r.result);
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(qp)) << PTR_ERR(qp);
        EXPECT_EQ(attrs.cap.max_send_wr, r.send_back);
        EXPECT_EQ(attrs.cap.max_recv_wr, r.recv_back);
        Destroy(to_xriw_raw_qp(qp));
    }
    // A CQ the device does not hold.
    xriw_cq stray{};
    stray.cq.cqid = 3;
    ib_qp_init_attr attrs{};
    attrs.send_cq = &stray.ibcq;
    attrs.recv_cq = &rcq_->ibcq;
    attrs.qp_type = IB_QPT_RAW_PACKET;
    EXPECT_EQ(PTR_ERR(dev()->ibdev.create_qp(pd_, &attrs, nullptr)), -RDMA_EINVAL);
}

TEST_F(IwarpRawQpTest, RawQpsTakeTheLowerLayersIngressQueuesInTurn)
{
    const ULONG n = dev()->rdev.lli.nrxq;
    ASSERT_GE(n, 3u);
    const USHORT* ids = dev()->rdev.lli.rxq_ids;
    std::vector<ULONG> seen;
    for (ULONG i = 0; i < n; i++) {
        xriw_raw_qp* qp = Create(8, 8);
        ASSERT_NE(qp, nullptr);
        seen.push_back(adapter().Queue(g7::SimQueueKind::Ingress, qp->iq.id)->interrupt_index);
    }
    std::vector<ULONG> want;
    for (ULONG i = 0; i < n - 1; i++) want.push_back(ids[1 + i]);
    want.push_back(ids[1]);  // entry 0 is never taken: after n-1 comes 1 again
    EXPECT_EQ(seen, want);
    EXPECT_EQ(xriw_raw_notify_iq(dev(), TRUE), ids[1]);
    // A single entry serves everyone.
    dev()->rdev.lli.nrxq = 1;
    EXPECT_EQ(xriw_raw_notify_iq(dev(), FALSE), ids[0]);
    EXPECT_EQ(xriw_raw_notify_iq(dev(), TRUE), ids[0]);
    dev()->rdev.lli.nrxq = (USHORT)n;
}

TEST_F(IwarpRawQpTest, StateTransitionsAndDoorbells)
{
    xriw_raw_qp* qp = Create(16, 16);
    ASSERT_NE(qp, nullptr);
    struct Row {
        ULONG from;
        LONG to;
        int result;
        ULONG after;
    } rows[] = {
        {0, IB_QPS_INIT, 0, 0},  {0, IB_QPS_RTS, 0, 1},  {1, IB_QPS_RTS, 0, 1},  {1, IB_QPS_INIT, -RDMA_EINVAL, 1},
        {1, IB_QPS_ERR, 0, 2},   {2, IB_QPS_RTS, -RDMA_EINVAL, 2}, {2, IB_QPS_INIT, 0, 0}, {0, IB_QPS_ERR, 0, 2},
        {2, IB_QPS_ERR, 0, 2},   {0, IB_QPS_SQD, -RDMA_EINVAL, 0}, {5, IB_QPS_ERR, -RDMA_EINVAL, 5},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.from << " -> " << r.to);
        qp->state = r.from;
        EXPECT_EQ(Modify(qp, IB_QP_STATE, r.to), r.result);
        EXPECT_EQ(qp->state, r.after);
    }
    qp->state = XRIW_RAW_QP_READY;
    ib_qp_attr attr{};
    ib_qp_init_attr init{};
    EXPECT_EQ(dev()->ibdev.query_qp(&qp->ibqp, &attr, 0, &init), 0);
    EXPECT_EQ(attr.qp_state, IB_QPS_RTS);

    // Both doorbell bits in one modify ring both queues, the transmit queue first; the
    // state bit is not read with them. (The adapter is kept from taking the transmit
    // ring's requests: a user library's requests are not this test's subject.)
    adapter().SetProcessEgressOnDoorbell(false);
    const size_t before = Doorbells().size();
    EXPECT_EQ(Modify(qp, IB_QP_STATE | IB_QP_SQ_PSN | IB_QP_RQ_PSN, IB_QPS_ERR, 3, 1), 0);
    auto rung = Doorbells();
    ASSERT_EQ(rung.size(), before + 2);
    EXPECT_EQ(rung[before], qp->txq.id << 15 | 3);
    EXPECT_EQ(rung[before + 1], qp->fl.id << 15 | 1);  // G9: no free-list bit
    EXPECT_EQ(qp->state, XRIW_RAW_QP_READY);

    // While the FIFO is full both increments wait on the held list, and are rung when
    // it drains.
    KIRQL irql;
    KeAcquireSpinLock(&dev()->lock, &irql);
    dev()->db_state = XRIW_DB_FLOW_CONTROL;
    KeReleaseSpinLock(&dev()->lock, irql);
    EXPECT_EQ(Modify(qp, IB_QP_SQ_PSN | IB_QP_RQ_PSN, 0, 2, 1), 0);
    EXPECT_EQ(Modify(qp, IB_QP_SQ_PSN, 0, 1, 0), 0);
    EXPECT_EQ(Doorbells().size(), before + 2);
    EXPECT_EQ(qp->db_fc.tx_pending, 3u);
    EXPECT_EQ(qp->db_fc.fl_pending, 1u);
    dev()->rdev.lli.db_fifo_threshold = 0x1000;
    xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_EMPTY);
    rung = Doorbells();
    ASSERT_EQ(rung.size(), before + 4);
    EXPECT_EQ(rung[before + 2], qp->txq.id << 15 | 3);
    EXPECT_EQ(rung[before + 3], qp->fl.id << 15 | 1);
    EXPECT_TRUE(IsListEmpty(&dev()->db_held));
    adapter().SetProcessEgressOnDoorbell(true);

    // The kernel never posts on a raw QP.
    ib_send_wr wr{};
    ib_send_wr* bad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
}

// A lost doorbell: the recovery announces each raw QP's transmit-queue and free-list
// producer indexes as its packet library keeps them in the queues' status pages, once
// per queue, and clears what the QP held; a QP whose library keeps an index outside its
// ring is left as the adapter has it.
TEST_F(IwarpRawQpTest, TheRecoveryAnnouncesWhatEachRawQpsLibraryKept)
{
    adapter().SetProcessEgressOnDoorbell(false);
    TraceFor(TRACE_FLAG_NDK_QP, TRACE_LEVEL_WARNING);
    xriw_raw_qp* good = Create(16, 16);
    xriw_raw_qp* bad = Create(16, 16);
    ASSERT_NE(good, nullptr);
    ASSERT_NE(bad, nullptr);
    const ULONG fl_units = good->fl.size / 8;
    ASSERT_GE(fl_units, 2u);
    auto keep = [](xriw_raw_qp* qp, USHORT tx, USHORT fl) {
        std::memcpy(qp->txq.queue + qp->txq.size * XRIW_RAW_TXQ_ENTRY_SIZE + XRIW_WQ_STATUS_HOST_PIDX, &tx, 2);
        std::memcpy(qp->fl.queue + qp->fl.size * XRIW_RAW_FL_ENTRY_SIZE + XRIW_WQ_STATUS_HOST_PIDX, &fl, 2);
    };
    keep(good, 9, 1);
    keep(bad, 9, (USHORT)fl_units);  // one past the free list's last unit
    good->db_fc.tx_pending = 4;      // as if held while the FIFO was full
    const size_t before = Doorbells().size();
    xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_DROPPED);
    machine().Drain();
    std::vector<ULONG> rung = Doorbells();
    rung.erase(rung.begin(), rung.begin() + (ptrdiff_t)before);
    EXPECT_EQ(rung, (std::vector<ULONG>{good->txq.id << 15 | 9, good->fl.id << 15 | 1}));
    EXPECT_EQ(good->db_fc.tx_pending + good->db_fc.fl_pending, 0u);
    EXPECT_EQ(g7::TraceCount(machine(), "DB overflow recovery skips qid"), 1u);
    dev()->rdev.lli.db_fifo_threshold = 0x1000;  // the FIFO reads below it: resumes at once
    xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_EMPTY);
    EXPECT_EQ(dev()->db_state, XRIW_DB_NORMAL);
    adapter().SetProcessEgressOnDoorbell(true);
    EXPECT_TRUE(adapter().Faults().empty()) << (adapter().Faults().empty() ? "" : adapter().Faults()[0]);
}

// Without the device's status page each raw QP's own status entries (its transmit
// queue's, and its free list's when it has one) carry the doorbells-off flag.
TEST_F(IwarpRawQpTest, WithoutTheStatusPageEachRawQpCarriesTheDoorbellsOffFlag)
{
    xriw_raw_qp* a = Create(16, 16);
    xriw_raw_qp* b = Create(32, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_NO_STATUS_PAGE);
    dev()->rdev.lli.db_fifo_threshold = 0x1000;  // the FIFO reads below it: resumes at once
    auto tx = [](xriw_raw_qp* qp) { return qp->txq.queue[qp->txq.size * XRIW_RAW_TXQ_ENTRY_SIZE + XRIW_QP_STATUS_DB_OFF]; };
    auto fl = [](xriw_raw_qp* qp) { return qp->fl.queue[qp->fl.size * XRIW_RAW_FL_ENTRY_SIZE + XRIW_QP_STATUS_DB_OFF]; };
    for (UCHAR off : {1, 0}) {
        SCOPED_TRACE(off ? "full" : "empty");
        xriw_uld_control(nic(a_)->UldContext, off ? VBD_ULD_CONTROL_DB_FULL : VBD_ULD_CONTROL_DB_EMPTY);
        for (xriw_raw_qp* qp : {a, b}) {
            EXPECT_EQ(tx(qp), off);
            EXPECT_EQ(fl(qp), off);
        }
    }
    InterlockedAnd(&dev()->rdev.flags, ~(LONG)XRIW_RDEV_NO_STATUS_PAGE);
}

TEST_F(IwarpRawQpTest, ARefusedFreeKeepsTheRingsUntilTheDeviceGoes)
{
    struct Row {
        uint8_t opcode;  // whose free the firmware refuses
    } rows[] = {{0x10}, {0x12}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << (int)r.opcode);
        xriw_raw_qp* qp = Create(8, 8);
        ASSERT_NE(qp, nullptr);
        const ULONG iqid = qp->iq.id, txq = qp->txq.id;
        const uint8_t opcode = r.opcode;
        adapter().InjectMailboxFailureWhen(
            [opcode](const uint8_t* c, ULONG) { return c[0] == opcode && (G7GetBe32(c + 4) & 0x40000000) != 0; },
            -16);
        Destroy(qp);
        // The refused queue is still the adapter's, and so are its rings: the record is
        // kept on the device's list, its rings allocated.
        ASSERT_FALSE(IsListEmpty(&dev()->raw_kept));
        auto* kept = CONTAINING_RECORD(dev()->raw_kept.Blink, xriw_raw_qp, db_fc);
        EXPECT_EQ(kept, qp);
        if (opcode == 0x10) {
            EXPECT_TRUE(adapter().Queue(g7::SimQueueKind::Ingress, iqid));
            EXPECT_NE(kept->iq.queue, nullptr);
            EXPECT_NE(kept->fl.queue, nullptr);
            EXPECT_EQ(kept->txq.queue, nullptr);
        } else {
            EXPECT_TRUE(adapter().Queue(g7::SimQueueKind::EthernetEgress, txq));
            EXPECT_NE(kept->txq.queue, nullptr);
            EXPECT_EQ(kept->iq.queue, nullptr);
        }
    }
    // The device's end frees them (the verifier finds no leak at the adapter's halt).
}

TEST_F(IwarpRawQpTest, MailboxFailuresAtCreationUndoWhatWasBuilt)
{
    struct Row {
        uint8_t opcode;  // the command the firmware refuses
    } rows[] = {{0x10}, {0x12}, {0x08}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << (int)r.opcode);
        const auto queues = adapter().Queues().size();
        const uint8_t opcode = r.opcode;
        adapter().InjectMailboxFailureWhen([opcode](const uint8_t* c, ULONG) { return c[0] == opcode; }, -12);
        ib_qp* qp = TryCreate(8, 8);
        EXPECT_EQ(PTR_ERR(qp), -12);
        EXPECT_EQ(adapter().Queues().size(), queues);
    }
}

// A creation step that fails undoes the queue it made; when the firmware refuses that
// free too, the queue is still the adapter's and so are its rings.
TEST_F(IwarpRawQpTest, ARefusedFreeWhileCreationUndoesAStepKeepsTheRings)
{
    const auto queues = adapter().Queues().size();
    // The transmit queue's completion-queue parameter is refused, and then its free.
    adapter().InjectMailboxFailureWhen([](const uint8_t* c, ULONG) { return c[0] == 0x08; }, -12);
    adapter().InjectMailboxFailureWhen(
        [](const uint8_t* c, ULONG) { return c[0] == 0x12 && (G7GetBe32(c + 4) & 0x40000000) != 0; }, -16);
    EXPECT_EQ(PTR_ERR(TryCreate(8, 8)), -12);
    // The ingress queue went; the transmit queue stays the adapter's.
    EXPECT_EQ(adapter().Queues().size(), queues + 1);
    ASSERT_FALSE(IsListEmpty(&dev()->raw_kept));
    auto* kept = CONTAINING_RECORD(dev()->raw_kept.Blink, xriw_raw_qp, db_fc);
    EXPECT_NE(kept->txq.queue, nullptr);
    EXPECT_TRUE(adapter().Queue(g7::SimQueueKind::EthernetEgress, kept->txq.id));
    EXPECT_EQ(kept->iq.queue, nullptr);
    // The device's end frees the rings (the verifier finds no leak at the adapter's halt).
}

// --- User raw queues: the library's requests and replies, for administrators only.

class IwarpUserRawQpTest : public IwarpRawQpTest {
protected:
    void SetUp() override
    {
        IwarpRawQpTest::SetUp();
        Bind(admin_);
    }
    void Bind(g7::UserProcess& process)
    {
        Unbind();
        current_ = &process;
        mem_ = static_cast<uint8_t*>(process.Allocate(2 * PAGE_SIZE));
        ASSERT_NE(mem_, nullptr);
        bound_ = std::make_unique<g7::UserProcessScope>(process);
        ib_udata u{nullptr, mem_, 0, 16};
        ucontext_ = dev()->ibdev.alloc_ucontext(&dev()->ibdev, &u);
        ASSERT_FALSE(IS_ERR_OR_NULL(ucontext_));
        ucontext_->device = &dev()->ibdev;
        uobject_.context = ucontext_;
        pd_->uobject = &uobject_;
        keys_base_ = 0;
        keys_base_ = PendingKeys();
    }
    void Unbind()
    {
        for (ib_qp* qp : qps_) EXPECT_EQ(dev()->ibdev.destroy_qp(qp), 0);
        qps_.clear();
        for (ib_srq* srq : srqs_) EXPECT_EQ(dev()->ibdev.destroy_srq(srq), 0);
        srqs_.clear();
        if (!IS_ERR_OR_NULL(ucontext_)) dev()->ibdev.dealloc_ucontext(ucontext_);
        ucontext_ = nullptr;
        bound_.reset();
        if (mem_ != nullptr) {
            EXPECT_TRUE(current_->Free(mem_));
        }
        mem_ = nullptr;
        if (pd_ != nullptr && !IS_ERR(pd_)) pd_->uobject = nullptr;
    }
    void TearDown() override
    {
        Unbind();
        IwarpRawQpTest::TearDown();
    }
    // The request at the second page (port, the value at 8), the reply after it.
    ib_qp* CreateUser(ULONG port, ULONG value, ULONG64 inlen, ULONG64 outlen, ib_srq* srq = nullptr)
    {
        uint8_t* in = mem_ + PAGE_SIZE;
        std::memset(in, 0, 64);
        std::memcpy(in, &port, 4);
        std::memcpy(in + 8, &value, 4);
        std::memset(Reply(), 0xEE, 104);
        ib_udata u{in, Reply(), inlen, outlen};
        return TryCreate(3, 20, nullptr, &u, srq);
    }
    uint8_t* Reply() { return mem_ + PAGE_SIZE + 64; }
    template <typename T>
    T At(size_t offset)
    {
        T v;
        std::memcpy(&v, Reply() + offset, sizeof(v));
        return v;
    }
    ib_srq* CreateSrq(ULONG port, ULONG flags, ULONG max_wr, ULONG64 inlen, ULONG64 outlen)
    {
        uint8_t* in = mem_ + PAGE_SIZE;
        std::memset(in, 0, 64);
        std::memcpy(in, &port, 4);
        std::memcpy(in + 4, &flags, 4);
        std::memset(Reply(), 0xEE, 104);
        ib_udata u{in, Reply(), inlen, outlen};
        ib_srq_init_attr attrs{};
        attrs.attr.max_wr = max_wr;
        ib_srq* srq = dev()->ibdev.create_srq(pd_, &attrs, &u);
        machine().Drain();
        if (!IS_ERR_OR_NULL(srq)) {
            srqs_.push_back(srq);
            EXPECT_EQ(attrs.attr.max_sge, 4u);
            EXPECT_EQ(attrs.attr.max_wr, to_xriw_raw_srq(srq)->fl.size - 1);
        }
        return srq;
    }
    ULONG PendingKeys()
    {
        ULONG n = 0;
        xriw_ucontext* uc = to_xriw_ucontext(ucontext_);
        for (LIST_ENTRY* e = uc->mmaps.Flink; e != &uc->mmaps; e = e->Flink) n++;
        return n - keys_base_;  // the context's own (its status page) not counted
    }

    g7::UserProcess admin_{g7::Account::Administrator};
    g7::UserProcess user_{g7::Account::User};
    g7::UserProcess* current_ = nullptr;
    std::unique_ptr<g7::UserProcessScope> bound_;
    uint8_t* mem_ = nullptr;
    ib_ucontext* ucontext_ = nullptr;
    ib_uobject uobject_{};
    ULONG keys_base_ = 0;
};

TEST_F(IwarpUserRawQpTest, RequestsThatAreRefused)
{
    const ULONG ports = dev()->rdev.lli.nchan_nports >> 4;
    struct Row {
        ULONG port, value;
        ULONG64 inlen, outlen;
        int result;
    } rows[] = {
        {1, 1, 31, 104, -RDMA_EINVAL},         {1, 1, 33, 104, -RDMA_EINVAL},
        {0, 1, 32, 104, -RDMA_EINVAL},         {ports + 1, 1, 32, 104, -RDMA_EINVAL},
        {1, 0, 32, 104, -RDMA_EINVAL},         {1, 1, 32, 103, -RDMA_EINVAL},
    };
    const auto queues = adapter().Queues().size();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "port " << r.port << " value " << r.value << " in " << r.inlen << " out "
                                        << r.outlen);
        EXPECT_EQ(PTR_ERR(CreateUser(r.port, r.value, r.inlen, r.outlen)), r.result);
        EXPECT_EQ(adapter().Queues().size(), queues);
        EXPECT_EQ(PendingKeys(), 0u);
    }
    // A reply that cannot be written.
    ib_udata u{mem_ + PAGE_SIZE, reinterpret_cast<PVOID>(0x1000), 32, 104};
    ULONG one = 1;
    std::memcpy(mem_ + PAGE_SIZE, &one, 4);
    std::memcpy(mem_ + PAGE_SIZE + 8, &one, 4);
    EXPECT_EQ(PTR_ERR(TryCreate(3, 20, nullptr, &u)), -RDMA_EFAULT);
    EXPECT_EQ(adapter().Queues().size(), queues);
}

TEST_F(IwarpUserRawQpTest, OnlyAnAdministratorsProcessMayCreateRawQueues)
{
    Bind(user_);
    const auto queues = adapter().Queues().size();
    EXPECT_EQ(PTR_ERR(CreateUser(1, 1, 32, 104)), -RDMA_EPERM);
    EXPECT_EQ(PTR_ERR(CreateSrq(1, 0, 64, 8, 64)), -RDMA_EPERM);
    EXPECT_EQ(adapter().Queues().size(), queues);
    EXPECT_EQ(PendingKeys(), 0u);
    Bind(admin_);
    EXPECT_FALSE(IS_ERR_OR_NULL(CreateUser(1, 1, 32, 104)));
}

TEST_F(IwarpUserRawQpTest, TheReplyAndItsKeys)
{
    ib_qp* ibqp = CreateUser(1, 1, 32, 104);
    ASSERT_FALSE(IS_ERR_OR_NULL(ibqp)) << PTR_ERR(ibqp);
    xriw_raw_qp* qp = to_xriw_raw_qp(ibqp);
    const ULONG64 k = At<ULONG64>(0);
    EXPECT_EQ(At<ULONG64>(24), k + 4096);   // free list
    EXPECT_EQ(At<ULONG64>(32), k + 8192);   // ingress ring
    EXPECT_EQ(At<ULONG64>(8), k + 12288);   // kernel doorbell page
    EXPECT_EQ(At<ULONG64>(16), k + 16384);  // transmit ring
    EXPECT_EQ(At<ULONG64>(40), qp->txq.memsize);
    EXPECT_EQ(At<ULONG64>(48), qp->fl.memsize);
    EXPECT_EQ(At<ULONG64>(56), qp->iq.memsize);
    EXPECT_EQ(At<ULONG>(64), qp->txq.id);
    EXPECT_EQ(At<ULONG>(68), qp->fl.id);
    EXPECT_EQ(At<ULONG>(72), qp->iq.id);
    EXPECT_EQ(At<ULONG>(76), 8u);
    EXPECT_EQ(At<ULONG>(80), 24u);
    EXPECT_EQ(At<ULONG>(84), qp->iq.size);
    EXPECT_EQ(At<ULONG>(88), G7Nic_GetTxChan(dev()->rdev.lli.port));
    EXPECT_EQ(At<ULONG>(92), Pf());
    EXPECT_EQ(At<ULONG64>(96), 0u);
    EXPECT_EQ(PendingKeys(), 5u);
    // The next key follows the five.
    EXPECT_EQ(xriw_take_mmap_keys(to_xriw_ucontext(ucontext_), 1), k + 20480);
    xriw_mm_entry* ring = xriw_take_mmap_entry(to_xriw_ucontext(ucontext_), (ULONG)(k + 16384), qp->txq.memsize);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->addr, (ULONG64)(ULONG_PTR)qp->txq.queue);
    EXPECT_EQ(ring->ring, qp->txq.pmh) << "the entry holds the ring";
    xriw_free_mmap_entry(nic(a_), ring);
}

// The kernel doorbell page goes to the process as device registers, by the register
// window's bus address: mapped by its kernel address it became a cached view of a
// register page, whose doorbells need not reach the adapter when written.
TEST_F(IwarpUserRawQpTest, TheKernelDoorbellPageIsMappedAsUncachedDeviceRegisters)
{
    ASSERT_NE(io_map_hash_table_init(), nullptr);  // the NDK start's use of the table
    ib_srq* srq = CreateSrq(1, 0, 64, 8, 64);
    ASSERT_FALSE(IS_ERR_OR_NULL(srq)) << PTR_ERR(srq);
    const ULONG64 srq_kdb_key = At<ULONG64>(0);
    ib_qp* ibqp = CreateUser(1, 1, 32, 104);
    ASSERT_FALSE(IS_ERR_OR_NULL(ibqp)) << PTR_ERR(ibqp);
    const ULONG64 qp_kdb_key = At<ULONG64>(8);
    const ULONG txq = to_xriw_raw_qp(ibqp)->txq.id;

    struct Row {
        const char* what;
        ULONG64 key;
    } rows[] = {{"the raw QP's", qp_kdb_key}, {"the SRQ's", srq_kdb_key}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        user_mmap_area area{};
        area.start = 0;
        area.end = PAGE_SIZE;
        area.key = r.key;
        // Asked write-combined as the library may: registers are never combined.
        area.flags = USER_MAP_PROT_READ | USER_MAP_PROT_WRITE | USER_MAP_WRITE_COMBINED;
        ASSERT_EQ(dev()->ibdev.mmap(ucontext_, &area), 0);
        g7::UserViewInfo info;
        ASSERT_TRUE(current_->FindView(area.uva, &info));
        EXPECT_TRUE(info.device);
        EXPECT_TRUE(info.writable);
        EXPECT_EQ(info.cache, MmNonCached);
        EXPECT_EQ(area.phys, nic(a_)->ChildRecord.RegisterBase + (G7NIC_REG_KERNEL_DOORBELL & ~(PAGE_SIZE - 1)));
        // A doorbell the library writes through its view reaches the adapter.
        const size_t before = Doorbells().size();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(static_cast<PUCHAR>(area.uva) +
                                                               (G7NIC_REG_KERNEL_DOORBELL & (PAGE_SIZE - 1))),
                             txq << 15);
        machine().Drain();
        ASSERT_EQ(Doorbells().size(), before + 1);
        EXPECT_EQ(Doorbells().back(), txq << 15);
        EXPECT_EQ(io_mem_map_release(&area), 0);
        IoFreeMdl(area.mdl);
    }
    EXPECT_EQ(io_map_count(), 0u);
    io_map_hash_table_release(nic(a_));

    // Without the window's bus address no user raw queue is made.
    const ULONG64 bus = dev()->rdev.lli.reg_bus_base;
    dev()->rdev.lli.reg_bus_base = 0;
    const auto queues = adapter().Queues().size();
    const ULONG keys = PendingKeys();
    EXPECT_EQ(PTR_ERR(CreateUser(1, 1, 32, 104)), -RDMA_ENODEV);
    EXPECT_EQ(PTR_ERR(CreateSrq(1, 0, 64, 8, 64)), -RDMA_ENODEV);
    EXPECT_EQ(adapter().Queues().size(), queues);
    EXPECT_EQ(PendingKeys(), keys);
    dev()->rdev.lli.reg_bus_base = bus;
}

TEST_F(IwarpUserRawQpTest, WithAnSrqNoIngressQueueIsMadeAndItsKeysAreZero)
{
    ib_srq* srq = CreateSrq(1, 1, 100, 8, 64);
    ASSERT_FALSE(IS_ERR_OR_NULL(srq)) << PTR_ERR(srq);
    xriw_raw_srq* s = to_xriw_raw_srq(srq);
    const ULONG64 k = At<ULONG64>(8);
    EXPECT_EQ(At<ULONG64>(16), k + 4096);
    EXPECT_EQ(At<ULONG64>(0), k + 8192);
    EXPECT_EQ(At<ULONG64>(24), s->fl.memsize);
    EXPECT_EQ(At<ULONG64>(32), s->iq.memsize);
    EXPECT_EQ(At<ULONG>(40), s->fl.id);
    EXPECT_EQ(At<ULONG>(44), s->iq.id);
    EXPECT_EQ(At<ULONG>(48), 104u);  // 101 rounded up to 8
    EXPECT_EQ(At<ULONG>(52), s->iq.size);
    EXPECT_EQ(s->iq.size + 1, (100u * 4 + 19) & ~15u);
    EXPECT_EQ(At<ULONG64>(56), 0u);
    const auto iq = adapter().Queue(g7::SimQueueKind::Ingress, s->iq.id);
    ASSERT_TRUE(iq);
    EXPECT_EQ(iq->interrupt_index, dev()->rdev.lli.rxq_ids[1]);
    const auto fl = adapter().Queue(g7::SimQueueKind::FreeList, s->fl.id);
    ASSERT_TRUE(fl);
    EXPECT_EQ(fl->settings, 0x09001845u | 2);  // the SRQ asked for a packed free list

    const size_t ingress = adapter().Queues().size();
    ib_qp* ibqp = CreateUser(1, 1, 32, 104, srq);
    ASSERT_FALSE(IS_ERR_OR_NULL(ibqp)) << PTR_ERR(ibqp);
    const ULONG64 key = At<ULONG64>(0);
    EXPECT_EQ(At<ULONG64>(24), 0u);
    EXPECT_EQ(At<ULONG64>(32), 0u);
    EXPECT_EQ(At<ULONG64>(8), key + 4096);
    EXPECT_EQ(At<ULONG64>(16), key + 8192);
    EXPECT_EQ(xriw_take_mmap_keys(to_xriw_ucontext(ucontext_), 1), key + 12288);
    EXPECT_EQ(adapter().Queues().size(), ingress + 1);  // the transmit queue only

    // The SRQ's free-list doorbell through modify_srq: the increment at bytes 6..7.
    const size_t before = Doorbells().size();
    ib_srq_attr attr{};
    const USHORT inc = 9;
    std::memcpy(reinterpret_cast<uint8_t*>(&attr) + 6, &inc, 2);
    EXPECT_EQ(dev()->ibdev.modify_srq(srq, &attr, 0, nullptr), 0);
    ASSERT_EQ(Doorbells().size(), before + 1);
    EXPECT_EQ(Doorbells().back(), s->fl.id << 15 | 9);
}

int g_rawCqCalls;
void CountRawCq(ib_cq*, PVOID) { g_rawCqCalls++; }

// An ingress queue's notification for a raw queue reaches the completion handler of the
// CQ behind it: a raw QP's own receive queue, or for an SRQ its filters share the QP of
// the filter the entry names (its tid less the filter-tid base); the status entry's
// armed flag is cleared for the library.
TEST_F(IwarpUserRawQpTest, IngressNotificationsOfRawQueuesReachTheirCq)
{
    TraceFor(TRACE_FLAG_NDK_CQ, TRACE_LEVEL_INFORMATION);
    rcq_->ibcq.comp_handler = CountRawCq;
    g_rawCqCalls = 0;
    auto armed = [](xriw_raw_iq& iq) -> uint8_t& { return iq.queue[iq.size * XRIW_RAW_IQ_ENTRY_SIZE + 14]; };

    ib_qp* own = CreateUser(1, 1, 32, 104);
    ASSERT_FALSE(IS_ERR_OR_NULL(own)) << PTR_ERR(own);
    xriw_raw_qp* q = to_xriw_raw_qp(own);
    armed(q->iq) = 1;
    xriw_ev_handler(dev(), q->iq.id, 0);
    EXPECT_EQ(g_rawCqCalls, 1);
    EXPECT_EQ(armed(q->iq), 0);

    ib_srq* srq = CreateSrq(1, 1, 100, 8, 64);
    ASSERT_FALSE(IS_ERR_OR_NULL(srq)) << PTR_ERR(srq);
    xriw_raw_srq* s = to_xriw_raw_srq(srq);
    ib_qp* member = CreateUser(1, 1, 32, 104, srq);
    ASSERT_FALSE(IS_ERR_OR_NULL(member)) << PTR_ERR(member);
    const ULONG base = nic(a_)->IwarpModeOps->get_ftid_base(nic(a_));
    ASSERT_GT(s->iq.memsize, 3u * 512);
    G7PutBe32(s->iq.queue + 2 * 512 + 4, base + 3);
    armed(s->iq) = 1;
    xriw_ev_handler(dev(), s->iq.id, 2);
    EXPECT_EQ(g_rawCqCalls, 1) << "no QP holds filter 3";
    EXPECT_EQ(g7::TraceCount(machine(), "cannot find endpoint for fidx 3"), 1u);
    EXPECT_EQ(armed(s->iq), 1);
    ASSERT_EQ(insert_handle(dev(), &dev()->rawrqidr, to_xriw_raw_qp(member), 3), 0);
    xriw_ev_handler(dev(), s->iq.id, 2);
    EXPECT_EQ(g_rawCqCalls, 2);
    EXPECT_EQ(armed(s->iq), 0);
    remove_handle(dev(), &dev()->rawrqidr, 3);
    // An entry index beyond the ring reads nothing of it.
    xriw_ev_handler(dev(), s->iq.id, s->iq.memsize);
    EXPECT_EQ(g_rawCqCalls, 2);

    xriw_ev_handler(dev(), 0xFFF0, 0);
    EXPECT_EQ(g_rawCqCalls, 2);
    EXPECT_EQ(g7::TraceCount(machine(), "unknown iqid 65520"), 1u);
    rcq_->ibcq.comp_handler = nullptr;
}

// The ingress queue's congestion context is refused and then the queue's free: the
// SRQ's rings stay the adapter's.
TEST_F(IwarpUserRawQpTest, AnSrqWhoseUndoneQueueTheFirmwareKeepsKeepsItsRings)
{
    const auto queues = adapter().Queues().size();
    adapter().InjectParamsFailure(-5);
    adapter().InjectMailboxFailureWhen(
        [](const uint8_t* c, ULONG) { return c[0] == 0x10 && (G7GetBe32(c + 4) & 0x40000000) != 0; }, -16);
    EXPECT_TRUE(IS_ERR_OR_NULL(CreateSrq(1, 0, 64, 8, 64)));
    EXPECT_EQ(adapter().Queues().size(), queues + 2);  // the ingress queue and its free list
    ASSERT_FALSE(IsListEmpty(&dev()->raw_kept));
    auto* kept = CONTAINING_RECORD(dev()->raw_kept.Blink, xriw_raw_srq, db_fc);
    EXPECT_NE(kept->iq.queue, nullptr);
    EXPECT_NE(kept->fl.queue, nullptr);
    EXPECT_TRUE(adapter().Queue(g7::SimQueueKind::Ingress, kept->iq.id));
    EXPECT_EQ(PendingKeys(), 0u);
}

TEST_F(IwarpUserRawQpTest, SrqRequestsThatAreRefused)
{
    const ULONG limit = dev()->rdev.limits[XRIW_LIMIT_MAX_RAW_SQ];
    struct Row {
        ULONG port, max_wr;
        ULONG64 inlen, outlen;
        int result;
    } rows[] = {
        {1, 64, 7, 64, -RDMA_EFAULT},          {0, 64, 8, 64, -RDMA_EINVAL},
        {1, limit + 1, 8, 64, -RDMA_E2BIG},    {1, 64, 8, 63, -RDMA_EINVAL},
    };
    const auto queues = adapter().Queues().size();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "port " << r.port << " max_wr " << r.max_wr << " in " << r.inlen);
        EXPECT_EQ(PTR_ERR(CreateSrq(r.port, 0, r.max_wr, r.inlen, r.outlen)), r.result);
        EXPECT_EQ(adapter().Queues().size(), queues);
        EXPECT_EQ(PendingKeys(), 0u);
    }
    // A kernel PD (no user context) cannot have one.
    pd_->uobject = nullptr;
    EXPECT_EQ(PTR_ERR(CreateSrq(1, 0, 64, 8, 64)), -RDMA_EINVAL);
}

}  // namespace
