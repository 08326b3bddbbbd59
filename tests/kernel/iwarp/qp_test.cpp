// RC queue pairs on a simulated adapter: sizing and the firmware's create request; the
// work requests each opcode builds, byte for byte; posting limits and doorbells (deferred,
// held while the doorbell FIFO is full); polling: the generation wrap, a lap, the status
// table, out-of-order send completions, receive flush counts and a send flush that
// completes every request exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <g7_rdma_formats.h>

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/hw.h"
#include "g7/process.h"
#include "g7bus.h"
#include "nic/tx_wr.h"
#include "rdma/iwcm.h"
#include "g7/trace.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/events.h"
#include "iwarp/mem.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/ndk_provider.h"
#include "rdma/sync.h"
#include "system_threads.h"
#include "uverbs/uobject.h"

namespace {

using namespace iwarptest;

class IwarpQpTest : public QueueTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartQueueDevice(4, 200, 200));
    }
    void TearDown() override
    {
        for (xriw_qp* qp : qps_) EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
        QueueTestBase::TearDown();
    }

    ib_qp* TryCreate(ULONG send, ULONG recv, ib_qp_init_attr* out = nullptr, xriw_cq* scq = nullptr)
    {
        ib_qp_init_attr attrs{};
        attrs.send_cq = &(scq != nullptr ? scq : scq_)->ibcq;
        attrs.recv_cq = &(scq != nullptr ? scq : rcq_)->ibcq;
        attrs.cap.max_send_wr = send;
        attrs.cap.max_recv_wr = recv;
        attrs.cap.max_send_sge = 17;
        attrs.cap.max_recv_sge = 4;
        attrs.qp_type = IB_QPT_RC;
        ib_qp* qp = dev()->ibdev.create_qp(pd_, &attrs, nullptr);
        machine().Drain();
        if (!IS_ERR_OR_NULL(qp)) qps_.push_back(to_xriw_qp(qp));
        if (out != nullptr) *out = attrs;
        return qp;
    }
    xriw_qp* Create(ULONG send, ULONG recv, xriw_cq* cq = nullptr)
    {
        ib_qp* qp = TryCreate(send, recv, nullptr, cq);
        EXPECT_FALSE(IS_ERR_OR_NULL(qp)) << PTR_ERR(qp);
        return IS_ERR_OR_NULL(qp) ? nullptr : to_xriw_qp(qp);
    }
    std::vector<uint8_t> SqBytes(xriw_qp* qp, ULONG unit, ULONG len)
    {
        std::vector<uint8_t> out(len);
        const ULONG ring = qp->wq.sq.size * 320u;
        for (ULONG i = 0; i < len; i++) out[i] = qp->wq.sq.queue[(unit * 64 + i) % ring];
        return out;
    }
    // The doorbells of the QPs' queues, each rung through its own register, as the
    // adapter decoded them: queue id << 15 | increment.
    std::vector<ULONG> Doorbells() { return adapter().WorkQueueDoorbellLog(); }
    static ib_send_wr Send(ULONG64 id, ib_sge* sge, int n, ULONG flags = IB_SEND_SIGNALED)
    {
        ib_send_wr wr{};
        wr.wr_id = id;
        wr.sg_list = sge;
        wr.num_sge = n;
        wr.opcode = IB_WR_SEND;
        wr.send_flags = flags;
        return wr;
    }
    bool InjectSend(xriw_cq* cq, xriw_qp* qp, USHORT idx, ULONG status = 0, ULONG opcode = G7NIC_CQE_OP_SEND)
    {
        uint8_t c[64] = {};
        G7PutBe32(c + G7NIC_CQE_HEADER, G7CqeHeader(qp->wq.sq.qid, status, TRUE, opcode));
        c[G7NIC_CQE_WRID] = G7NIC_SQWR_OP_SEND;
        std::memcpy(c + G7NIC_CQE_SQ_INDEX, &idx, 2);
        const bool ok = adapter().InjectRdmaCqe(cq->cq.cqid, c, false);
        machine().Drain();
        return ok;
    }
    bool InjectRecv(xriw_cq* cq, xriw_qp* qp, ULONG msn, ULONG status = 0, ULONG len = 100,
                    ULONG opcode = G7NIC_CQE_OP_SEND, ULONG stag = 0)
    {
        uint8_t c[64] = {};
        G7PutBe32(c + G7NIC_CQE_HEADER, G7CqeHeader(qp->wq.sq.qid, status, FALSE, opcode));
        G7PutBe32(c + G7NIC_CQE_LEN, len);
        G7PutBe32(c + G7NIC_CQE_STAG, stag);
        G7PutBe32(c + G7NIC_CQE_MSN, msn);
        const bool ok = adapter().InjectRdmaCqe(cq->cq.cqid, c, false);
        machine().Drain();
        return ok;
    }
    void PostRecvs(xriw_qp* qp, int n, ULONG64 first_id = 100)
    {
        static ib_sge sge{0x1000, 64, 5};
        for (int i = 0; i < n; i++) {
            ib_recv_wr wr{};
            wr.wr_id = first_id + (ULONG64)i;
            wr.sg_list = &sge;
            wr.num_sge = 1;
            ib_recv_wr* bad = nullptr;
            ASSERT_EQ(dev()->ibdev.post_recv(&qp->ibqp, &wr, &bad), 0);
        }
    }
    int Poll(xriw_cq* cq, std::vector<ib_wc>& out, int n = 16)
    {
        out.assign((size_t)n, ib_wc{});
        const int r = dev()->ibdev.poll_cq(&cq->ibcq, n, out.data());
        out.resize(r > 0 ? (size_t)r : 0);
        return r;
    }

    std::vector<xriw_qp*> qps_;
};

TEST_F(IwarpQpTest, SizesAreSixteenMultiplesWithinTheDeviceLimits)
{
    struct Row {
        ULONG send, recv;
        int err;
        ULONG sq_size, rq_size;
    };
    const Row rows[] = {
        {0, 0, 0, 16, 16},   {15, 15, 0, 16, 16},       {16, 16, 0, 32, 32},
        // 8175 passes the size check; the test chip's RQT region has no 8192-entry block.
        {1, 8175, -RDMA_ENOMEM, 0, 0}, {1, 8176, -RDMA_E2BIG, 0, 0},
        // The SQ's 16-bit unit index wraps at five units an entry: beyond the device's
        // maximum WR count it would write where the adapter does not look.
        {20000, 1, -RDMA_E2BIG, 0, 0},
    };
    for (const Row& r : rows) {
        ib_qp_init_attr attrs{};
        ib_qp* qp = TryCreate(r.send, r.recv, &attrs);
        if (r.err != 0) {
            EXPECT_EQ(PTR_ERR(qp), r.err) << r.send << "/" << r.recv;
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(qp)) << r.send << "/" << r.recv << " " << PTR_ERR(qp);
        xriw_qp* q = to_xriw_qp(qp);
        EXPECT_EQ(q->wq.sq.size, r.sq_size) << r.send;
        EXPECT_EQ(q->wq.rq.size, r.rq_size) << r.recv;
        EXPECT_EQ(attrs.cap.max_send_wr, r.sq_size - 1);
        EXPECT_EQ(attrs.cap.max_recv_wr, r.rq_size - 1);
        EXPECT_EQ(attrs.cap.max_inline_data, 280u);
        EXPECT_EQ(q->wq.sq.memsize, (r.sq_size + 1) * 320ull);
        EXPECT_EQ(q->wq.rq.memsize, (r.rq_size + 1) * 128ull);
    }
    ib_qp_init_attr attrs{};
    attrs.send_cq = &scq_->ibcq;
    attrs.recv_cq = &rcq_->ibcq;
    attrs.qp_type = IB_QPT_RC;
    attrs.cap.max_inline_data = 281;
    EXPECT_EQ(PTR_ERR(dev()->ibdev.create_qp(pd_, &attrs, nullptr)), -RDMA_EINVAL);
    attrs.cap.max_inline_data = 0;
    attrs.qp_type = 3;
    EXPECT_EQ(PTR_ERR(dev()->ibdev.create_qp(pd_, &attrs, nullptr)), -RDMA_EINVAL);
}

TEST_F(IwarpQpTest, CreationSendsTheResourceRequestAndEntersTheTable)
{
    xriw_qp* qp = Create(20, 10);
    ASSERT_NE(qp, nullptr);
    const ULONG qid = qp->wq.sq.qid;
    EXPECT_EQ(qp->ibqp.qp_num, qid);
    // Found with a reference of the finder's.
    EXPECT_EQ(dev()->ibdev.iwcm->get_qp(&dev()->ibdev, (int)qid), &qp->ibqp);
    EXPECT_EQ(qp->refcnt, 2);
    dev()->ibdev.iwcm->rem_ref(&qp->ibqp);
    EXPECT_EQ(dev()->ibdev.iwcm->get_qp(&dev()->ibdev, (int)dev()->qptab_count), nullptr);
    EXPECT_EQ(qp->refcnt, 1);
    EXPECT_EQ(qp->wq.rq.msn, 1u);
    EXPECT_EQ(qp->wq.sq.flush_cidx, -1);

    std::vector<uint8_t> wr;
    for (auto& r : adapter().OffloadRequests())
        if (r.bytes.size() == 112 && r.bytes[0] == G7NIC_WR_OP_RI_RES) wr = r.bytes;
    ASSERT_EQ(wr.size(), 112u);
    std::vector<uint8_t> golden(112, 0);
    G7PutBe32(&golden[0], 0x0C200002);
    G7PutBe32(&golden[4], 7);
    std::memcpy(&golden[8], &wr[8], 8);
    const ULONG chan = G7Nic_GetTxChan(dev()->rdev.lli.port);
    auto res = [&](size_t at, uint8_t type, ULONG q, ULONG cq, ULONG units, ULONG64 ring) {
        golden[at] = type;
        G7PutBe32(&golden[at + 4], q);
        G7PutBe32(&golden[at + 16], cq | chan << 16 | 1u << 22);
        G7PutBe32(&golden[at + 20], 0x01300000 | units);
        G7PutBe64(&golden[at + 24], ring);
    };
    // Crosswise: the SQ names the receive CQ, the RQ the send CQ.
    res(16, 0, qid, rcq_->cq.cqid, 32 * 5 + 1, qp->wq.sq.dma_addr);
    res(64, 1, qp->wq.rq.qid, scq_->cq.cqid, 16 * 2 + 1, qp->wq.rq.dma_addr);
    EXPECT_EQ(wr, golden);
    auto info = adapter().RdmaQpInfo(qid);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->rq, qp->wq.rq.qid);

    // The connection manager's reference keeps it; the table entry goes first.
    dev()->ibdev.iwcm->add_ref(&qp->ibqp);
    EXPECT_EQ(qp->refcnt, 2);
    dev()->ibdev.iwcm->rem_ref(&qp->ibqp);
    qps_.clear();
    EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
    EXPECT_EQ(dev()->ibdev.iwcm->get_qp(&dev()->ibdev, (int)qid), nullptr);
}

// A firmware silent after a few requests given up on: a QP create is refused at once,
// taking no id and sending nothing, until the firmware answers again.
TEST_F(IwarpQpTest, ACreateOnASilentFirmwareIsRefusedAtOnceOnceAFewWereGivenUp)
{
    auto resourceRequests = [&] {
        size_t n = 0;
        for (auto& r : adapter().OffloadRequests())
            if (r.bytes.size() == 112 && r.bytes[0] == G7NIC_WR_OP_RI_RES) n++;
        return n;
    };
    xriw_rdev* rdev = &dev()->rdev;
    InterlockedOr(&rdev->flags, XRIW_RDEV_SILENT);
    InterlockedExchange(&rdev->given_up, XRIW_SILENT_GIVE_UPS - 1);
    // Below the bound a create still goes out (and is answered, which ends the silence).
    ASSERT_NE(Create(16, 16), nullptr);
    EXPECT_EQ(InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_SILENT, 0);
    InterlockedOr(&rdev->flags, XRIW_RDEV_SILENT);
    InterlockedExchange(&rdev->given_up, XRIW_SILENT_GIVE_UPS);
    const size_t before = resourceRequests();
    EXPECT_EQ(PTR_ERR(TryCreate(16, 16)), -RDMA_ETIMEDOUT);
    EXPECT_EQ(resourceRequests(), before);
    xriw_firmware_answers(rdev);
    EXPECT_NE(Create(16, 16), nullptr);
}

// Every opcode's request as the adapter reads it.
TEST_F(IwarpQpTest, GoldenWorkRequestsPerOpcode)
{
    xriw_qp* qp = Create(40, 4);
    ASSERT_NE(qp, nullptr);
    uint8_t payload[40];
    for (int i = 0; i < 40; i++) payload[i] = (uint8_t)(0xA0 + i);
    ib_sge two[2] = {{0x1111222233334444ull, 0x100, 0x501}, {0x5555666677778888ull, 0x20, 0x502}};
    ib_sge inl[2] = {{(ULONG64)(ULONG_PTR)payload, 20, 0}, {(ULONG64)(ULONG_PTR)(payload + 20), 5, 0}};
    ULONG64 pages[3] = {0x100000, 0x200000, 0x300000};
    ib_fast_reg_page_list pl{};
    pl.page_list = pages;
    pl.max_page_list_len = 3;
    // The fast registration names a region whose page list holds its three pages.
    ib_mr* frmr = dev()->ibdev.alloc_fast_reg_mr(pd_, 3);
    ASSERT_FALSE(IS_ERR_OR_NULL(frmr));
    frmr->device = &dev()->ibdev;
    frmr->pd = pd_;
    const ULONG rkey = frmr->rkey;

    struct Row {
        const char* name;
        ib_send_wr wr;
        std::vector<uint8_t> bytes;
    };
    auto be32 = [](std::vector<uint8_t>& v, size_t at, ULONG x) { G7PutBe32(&v[at], x); };
    auto be64 = [](std::vector<uint8_t>& v, size_t at, ULONG64 x) { G7PutBe64(&v[at], x); };
    auto hdr = [](std::vector<uint8_t>& v, uint8_t op, uint8_t flags, USHORT idx) {
        v[0] = op;
        v[1] = flags;
        std::memcpy(&v[2], &idx, 2);
        v[7] = (uint8_t)(v.size() / 16);
    };
    std::vector<Row> rows;
    {  // SEND, two SGEs, solicited and signalled
        Row r{"send isgl", Send(1, two, 2, IB_SEND_SIGNALED | IB_SEND_SOLICITED), std::vector<uint8_t>(80, 0)};
        hdr(r.bytes, 0x15, 0x05, 0);
        be32(r.bytes, 8, 5);
        be32(r.bytes, 16, 0x120);
        r.bytes[32] = 0x83;
        G7PutBe16(&r.bytes[34], 2);
        be32(r.bytes, 40, 0x501), be32(r.bytes, 44, 0x100), be64(r.bytes, 48, 0x1111222233334444ull);
        be32(r.bytes, 56, 0x502), be32(r.bytes, 60, 0x20), be64(r.bytes, 64, 0x5555666677778888ull);
        rows.push_back(r);
    }
    {  // SEND with invalidate, inline 25 bytes
        Row r{"send inv inline", Send(2, inl, 2, IB_SEND_INLINE), std::vector<uint8_t>(80, 0)};
        r.wr.opcode = IB_WR_SEND_WITH_INV;
        r.wr.invalidate_rkey = 0xABCD01;
        hdr(r.bytes, 0x15, 0, 1);
        be32(r.bytes, 8, 4);
        be32(r.bytes, 12, 0xABCD01);
        be32(r.bytes, 16, 25);
        r.bytes[32] = 0x81;
        be32(r.bytes, 36, 25);
        std::memcpy(&r.bytes[40], payload, 25);
        r.bytes.resize(80);  // 40 + 25 padded to 16 -> 80? (65 rounds up to 80)
        rows.push_back(r);
    }
    {  // SEND without SGE: an immediate of length 0
        Row r{"send empty", Send(3, nullptr, 0, IB_SEND_FENCE), std::vector<uint8_t>(48, 0)};
        hdr(r.bytes, 0x15, 0x08, 2);
        be32(r.bytes, 8, 3);
        r.bytes[32] = 0x81;
        rows.push_back(r);
    }
    {  // WRITE
        Row r{"write", Send(4, two, 1), std::vector<uint8_t>(64, 0)};
        r.wr.opcode = IB_WR_RDMA_WRITE;
        r.wr.wr.rdma.remote_addr = 0x0102030405060708ull;
        r.wr.wr.rdma.rkey = 0x7701;
        hdr(r.bytes, 0x14, 0x01, 3);
        be32(r.bytes, 16, 0x100);
        be32(r.bytes, 20, 0x7701);
        be64(r.bytes, 24, 0x0102030405060708ull);
        r.bytes[32] = 0x83;
        G7PutBe16(&r.bytes[34], 1);
        be32(r.bytes, 40, 0x501), be32(r.bytes, 44, 0x100), be64(r.bytes, 48, 0x1111222233334444ull);
        rows.push_back(r);
    }
    {  // READ with invalidate: only the invalidate flag
        Row r{"read", Send(5, two, 1), std::vector<uint8_t>(48, 0)};
        r.wr.opcode = IB_WR_RDMA_READ_WITH_INV;
        r.wr.wr.rdma.remote_addr = 0xAABBCCDD11223344ull;
        r.wr.wr.rdma.rkey = 0x8802;
        hdr(r.bytes, 0x16, 0x20, 4);
        be32(r.bytes, 16, 0x501);
        be64(r.bytes, 20, 0x1111222233334444ull);
        be32(r.bytes, 28, 0x100);
        be32(r.bytes, 32, 0x8802);
        be64(r.bytes, 36, 0xAABBCCDD11223344ull);
        rows.push_back(r);
    }
    {  // zero-length READ
        Row r{"read zero", Send(6, nullptr, 0), std::vector<uint8_t>(48, 0)};
        r.wr.opcode = IB_WR_RDMA_READ;
        hdr(r.bytes, 0x16, 0, 5);
        be32(r.bytes, 16, 2);
        be32(r.bytes, 32, 2);
        rows.push_back(r);
    }
    {  // LOCAL_INV with fence
        Row r{"local inv", Send(7, nullptr, 0, IB_SEND_SIGNALED | IB_SEND_FENCE), std::vector<uint8_t>(16, 0)};
        r.wr.opcode = IB_WR_LOCAL_INV;
        r.wr.invalidate_rkey = 0x123456;
        hdr(r.bytes, 0x1A, 0x11, 6);
        be32(r.bytes, 12, 0x123456);
        rows.push_back(r);
    }
    {  // FAST_REG of three 8 KB pages, inline
        Row r{"fast reg", Send(8, nullptr, 0), std::vector<uint8_t>(80, 0)};
        r.wr.opcode = IB_WR_FAST_REG_MR;
        r.wr.wr.fast_reg.iova_start = 0x0000123400005000ull;
        r.wr.wr.fast_reg.page_list = &pl;
        r.wr.wr.fast_reg.page_shift = 13;
        r.wr.wr.fast_reg.page_list_len = 3;
        r.wr.wr.fast_reg.length = 0x6000;
        r.wr.wr.fast_reg.access_flags = IB_ACCESS_REMOTE_READ | IB_ACCESS_LOCAL_WRITE;
        r.wr.wr.fast_reg.rkey = rkey;
        hdr(r.bytes, 0x19, 0x01, 7);
        r.bytes[9] = 1;
        r.bytes[10] = 1;
        r.bytes[11] = 0x2 | 0x4 | 0x8;
        be32(r.bytes, 12, rkey);
        be32(r.bytes, 20, 0x6000);
        be64(r.bytes, 24, 0x0000123400005000ull);
        r.bytes[32] = 0x81;
        be32(r.bytes, 36, 32);
        be64(r.bytes, 40, 0x100000), be64(r.bytes, 48, 0x200000), be64(r.bytes, 56, 0x300000);
        // PL = 32: (32 + 55) / 16 = 5 units of 16
        r.bytes.resize(80);
        rows.push_back(r);
    }
    ULONG unit = 0;
    for (Row& r : rows) {
        r.wr.send_flags |= IB_SEND_DEFER_DOORBELL;
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &r.wr, &bad), 0) << r.name;
        EXPECT_EQ(SqBytes(qp, unit, (ULONG)r.bytes.size()), r.bytes) << r.name;
        unit += ((ULONG)r.bytes.size() + 63) / 64;
        EXPECT_EQ(qp->wq.sq.wq_pidx, unit) << r.name;
    }
    // Deferred: nothing rung, every unit held; an empty post without the flag rings them.
    EXPECT_TRUE(Doorbells().empty());
    EXPECT_EQ(qp->wq.sq.deferred_idx, unit);
    ib_send_wr* bad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, nullptr, &bad), 0);
    ASSERT_EQ(Doorbells().size(), 1u);
    EXPECT_EQ(Doorbells()[0], qp->wq.sq.qid << 15 | unit);
    // Through the queue's own register, not the kernel doorbell.
    for (ULONG w : adapter().KernelDoorbellLog()) EXPECT_NE(w >> 15, qp->wq.sq.qid);
    EXPECT_EQ(qp->wq.sq.deferred_idx, 0);
    EXPECT_EQ(qp->wq.sq.sw_sq[4].opcode, 1u);
    EXPECT_EQ(qp->wq.sq.sw_sq[4].read_len, 0x100u);
    EXPECT_EQ(qp->wq.sq.sw_sq[1].signaled, 0u);
    EXPECT_EQ(qp->wq.sq.sw_sq[7].wr_id, 8u);

    // Four pages for a region whose page list holds three: refused before anything is built.
    ULONG64 four[4] = {0x100000, 0x101000, 0x102000, 0x103000};
    ib_fast_reg_page_list pl4{};
    pl4.page_list = four;
    pl4.max_page_list_len = 4;
    ib_send_wr over = Send(9, nullptr, 0);
    over.opcode = IB_WR_FAST_REG_MR;
    over.wr.fast_reg.iova_start = 0x100000;
    over.wr.fast_reg.page_list = &pl4;
    over.wr.fast_reg.page_shift = 12;
    over.wr.fast_reg.page_list_len = 4;
    over.wr.fast_reg.length = 0x4000;
    over.wr.fast_reg.rkey = rkey;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &over, &bad), -RDMA_EINVAL);
    EXPECT_EQ(bad, &over);
    EXPECT_EQ(qp->wq.sq.wq_pidx, unit);
    EXPECT_EQ(dev()->ibdev.dereg_mr(frmr), 0);
}

// A page list of more than 256 bytes goes by reference: the adapter reads it from the
// list's own DMA buffer, whose entries become big-endian in place. No registration may
// name more pages than its list was made for, even where the region's own list holds
// them: the adapter would read beyond the list's buffer.
TEST_F(IwarpQpTest, AFastRegistrationByReferenceReadsNoMoreThanItsPageList)
{
    xriw_qp* qp = Create(15, 4);
    ASSERT_NE(qp, nullptr);
    ASSERT_NE(dev()->dsgl_writes, 0);
    ib_mr* frmr = dev()->ibdev.alloc_fast_reg_mr(pd_, 64);
    ASSERT_FALSE(IS_ERR_OR_NULL(frmr));
    frmr->device = &dev()->ibdev;
    frmr->pd = pd_;
    ib_fast_reg_page_list* pl = dev()->ibdev.alloc_fast_reg_page_list(&dev()->ibdev, 40);
    ASSERT_FALSE(IS_ERR_OR_NULL(pl));
    for (ULONG i = 0; i < 40; i++) pl->page_list[i] = 0x700000 + i * 0x1000ull;
    ib_send_wr wr = Send(1, nullptr, 0);
    wr.opcode = IB_WR_FAST_REG_MR;
    wr.wr.fast_reg.iova_start = 0x700000;
    wr.wr.fast_reg.page_list = pl;
    wr.wr.fast_reg.page_shift = 12;
    wr.wr.fast_reg.page_list_len = 41;
    wr.wr.fast_reg.length = 41 * 0x1000;
    wr.wr.fast_reg.rkey = frmr->rkey;
    ib_send_wr* bad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), -RDMA_EINVAL);
    EXPECT_EQ(bad, &wr);
    EXPECT_EQ(qp->wq.sq.wq_pidx, 0);
    EXPECT_EQ(pl->page_list[0], 0x700000u) << "nothing was turned big-endian";

    wr.wr.fast_reg.page_list_len = 40;
    wr.wr.fast_reg.length = 40 * 0x1000;
    ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
    std::vector<uint8_t> golden(48, 0);
    golden[0] = 0x19;
    golden[1] = 0x01;
    golden[7] = 3;
    golden[10] = 1;
    golden[11] = 0x4;
    G7PutBe32(&golden[12], frmr->rkey);
    G7PutBe32(&golden[20], 40 * 0x1000);
    G7PutBe64(&golden[24], 0x700000);
    golden[32] = 0x82;
    G7PutBe16(&golden[34], 1);
    G7PutBe32(&golden[36], 320);
    G7PutBe64(&golden[40], (ULONG64)to_xriw_fr_page_list(pl)->bus.QuadPart);
    EXPECT_EQ(SqBytes(qp, 0, 48), golden);
    for (ULONG i = 0; i < 40; i++)
        EXPECT_EQ(G7GetBe64((const UCHAR*)&pl->page_list[i]), 0x700000 + i * 0x1000ull) << i;
    dev()->ibdev.free_fast_reg_page_list(pl);
    EXPECT_EQ(dev()->ibdev.dereg_mr(frmr), 0);
}

TEST_F(IwarpQpTest, RequestsThatStraddleTheRingEndWrapEveryEntry)
{
    // Gather entries and fast-register page pairs sit 8 bytes off the ring's 16-byte
    // grid, so a request starting in the ring's last unit has one entry cut by the ring
    // end. Each request is built at unit 0 and again in the last unit: the ring read
    // with the wrap holds the same bytes, and nothing past the ring's end is touched.
    xriw_qp* qp = Create(15, 4);
    ASSERT_NE(qp, nullptr);
    const ULONG ring_units = qp->wq.sq.size * 5u;
    std::vector<ib_sge> sges;
    for (ULONG k = 0; k < 17; k++) sges.push_back(ib_sge{0x10000000ull * (k + 1) + k, 100 + k, 0x600 + k});
    std::vector<ULONG64> pages;
    for (ULONG k = 0; k < 32; k++) pages.push_back(0xA00000ull + 0x1000ull * k);
    ib_fast_reg_page_list pl{};
    pl.page_list = pages.data();
    pl.max_page_list_len = 32;
    ib_mr* frmr = dev()->ibdev.alloc_fast_reg_mr(pd_, 32);
    ASSERT_FALSE(IS_ERR_OR_NULL(frmr));
    frmr->device = &dev()->ibdev;
    frmr->pd = pd_;
    ib_send_wr send17 = Send(1, sges.data(), 17, IB_SEND_SIGNALED | IB_SEND_DEFER_DOORBELL);
    ib_send_wr fastreg = Send(2, nullptr, 0, IB_SEND_DEFER_DOORBELL);
    fastreg.opcode = IB_WR_FAST_REG_MR;
    fastreg.wr.fast_reg.iova_start = 0xA00000;
    fastreg.wr.fast_reg.page_list = &pl;
    fastreg.wr.fast_reg.page_shift = 12;
    fastreg.wr.fast_reg.page_list_len = 32;
    fastreg.wr.fast_reg.length = 32 * 4096;
    fastreg.wr.fast_reg.rkey = frmr->rkey;
    struct Row {
        const char* name;
        ib_send_wr* wr;
        ULONG bytes;
    } rows[] = {{"17 gather entries", &send17, 320}, {"fast register of 32 pages", &fastreg, 304}};
    const uint8_t* past_end = qp->wq.sq.queue + ring_units * 64;
    const std::vector<uint8_t> after_ring(past_end, past_end + 64);
    for (const Row& r : rows) {
        for (ULONG start : {0u, ring_units - 1, ring_units - 2}) {
            qp->wq.sq.wq_pidx = (USHORT)start;
            qp->wq.sq.pidx = 0;
            ib_send_wr* bad = nullptr;
            ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, r.wr, &bad), 0) << r.name;
            if (start == 0) {
                const std::vector<uint8_t> golden = SqBytes(qp, 0, r.bytes);
                std::memset(qp->wq.sq.queue, 0, 64 * 5);  // the copies below must write it all
                EXPECT_EQ(golden[7], r.bytes / 16) << r.name;
                qp->wq.sq.wq_pidx = (USHORT)(ring_units - 1);
                qp->wq.sq.pidx = 0;
                ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, r.wr, &bad), 0) << r.name;
                EXPECT_EQ(SqBytes(qp, ring_units - 1, r.bytes), golden) << r.name;
            }
            EXPECT_EQ(std::vector<uint8_t>(past_end, past_end + 64), after_ring) << r.name << " from unit " << start;
        }
    }
    // The held units are never rung: the rings are thrown away with the QP.
    qp->wq.sq.deferred_idx = 0;
    EXPECT_EQ(dev()->ibdev.dereg_mr(frmr), 0);
}

// A queue holds one request fewer than its entries: a post beyond that is refused (the
// requests before it are posted and rung) rather than overwrite a request the adapter
// has not read; each request is completed once. Room comes back as completions are
// polled.
TEST_F(IwarpQpTest, AFullQueueRefusesThePostThatWouldOverwriteARequest)
{
    xriw_qp* qp = Create(15, 15);
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(qp->wq.sq.size, 16);
    ASSERT_EQ(qp->wq.rq.size, 16);
    std::vector<ib_send_wr> sends;
    for (ULONG64 i = 1; i <= 17; i++) sends.push_back(Send(i, nullptr, 0));
    for (size_t i = 0; i + 1 < sends.size(); i++) sends[i].next = &sends[i + 1];
    ib_send_wr* bad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &sends[0], &bad), -RDMA_ENOMEM);
    EXPECT_EQ(bad, &sends[15]);
    EXPECT_EQ(qp->wq.sq.pidx, 15);
    EXPECT_EQ(qp->wq.sq.sw_sq[0].wr_id, 1u) << "the first request's entry is its own";
    ASSERT_FALSE(Doorbells().empty());
    EXPECT_EQ(Doorbells().back(), qp->wq.sq.qid << 15 | 15);
    std::vector<ib_recv_wr> recvs(17);
    static ib_sge sge{0x1000, 64, 5};
    for (size_t i = 0; i < recvs.size(); i++) {
        recvs[i].wr_id = 100 + i;
        recvs[i].sg_list = &sge;
        recvs[i].num_sge = 1;
        recvs[i].next = i + 1 < recvs.size() ? &recvs[i + 1] : nullptr;
    }
    ib_recv_wr* rbad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_recv(&qp->ibqp, &recvs[0], &rbad), -RDMA_ENOMEM);
    EXPECT_EQ(rbad, &recvs[15]);
    // A completion makes room for one more.
    std::vector<ib_wc> wc;
    ASSERT_TRUE(InjectSend(scq_, qp, 0));
    ASSERT_EQ(Poll(scq_, wc), 1);
    ib_send_wr one = Send(18, nullptr, 0);
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &one, &bad), 0);
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &one, &bad), -RDMA_ENOMEM);
    // The flush completes every request once.
    xriw_qp_attributes attrs = {};
    attrs.next_state = XRIW_QP_STATE_ERROR;
    EXPECT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 0), 0);
    ASSERT_EQ(Poll(scq_, wc, 32), 15);
    std::vector<ULONG64> ids;
    for (const ib_wc& w : wc) ids.push_back(w.wr_id);
    std::vector<ULONG64> expected;
    for (ULONG64 i = 2; i <= 15; i++) expected.push_back(i);
    expected.push_back(18);
    EXPECT_EQ(ids, expected);
    ASSERT_EQ(Poll(rcq_, wc, 32), 15);
}

TEST_F(IwarpQpTest, PostingLimitsRingWhatWasBuiltBeforeAFailure)
{
    xriw_qp* qp = Create(40, 16);
    ASSERT_NE(qp, nullptr);
    std::vector<ib_sge> sges(18, ib_sge{0x2000, 8, 9});
    ib_send_wr a = Send(1, sges.data(), 17);
    ib_send_wr b = Send(2, sges.data(), 18);
    a.next = &b;
    ib_send_wr* bad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &a, &bad), -RDMA_EINVAL);
    EXPECT_EQ(bad, &b);
    EXPECT_EQ(qp->wq.sq.queue[7], 20);  // 40 + 17 x 16 = 312 bytes: 20 units of 16
    ASSERT_EQ(Doorbells().size(), 1u);
    EXPECT_EQ(Doorbells()[0], qp->wq.sq.qid << 15 | 5);
    EXPECT_EQ(qp->wq.sq.pidx, 1);

    std::vector<uint8_t> data(281, 0x5A);
    ib_sge inl{(ULONG64)(ULONG_PTR)data.data(), 280, 0};
    ib_send_wr c = Send(3, &inl, 1, IB_SEND_INLINE);
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &c, &bad), 0);
    EXPECT_EQ(qp->wq.sq.queue[5 * 64 + 7], 20);  // 320 bytes, 5 ring units
    EXPECT_EQ(qp->wq.sq.wq_pidx, 10);
    inl.length = 281;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &c, &bad), -RDMA_EMSGSIZE);
    ib_send_wr d = Send(4, sges.data(), 2);
    d.opcode = IB_WR_RDMA_READ;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &d, &bad), -RDMA_EINVAL);
    EXPECT_EQ(bad, &d);
    d.opcode = 99;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &d, &bad), -RDMA_EINVAL);

    ib_recv_wr r4{}, r5{};
    r4.wr_id = 10, r4.sg_list = sges.data(), r4.num_sge = 4, r4.next = &r5;
    r5.wr_id = 11, r5.sg_list = sges.data(), r5.num_sge = 5;
    ib_recv_wr* rbad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_recv(&qp->ibqp, &r4, &rbad), -RDMA_EINVAL);
    EXPECT_EQ(rbad, &r5);
    const uint8_t* rq = qp->wq.rq.queue;
    EXPECT_EQ(rq[0], 0x17);
    EXPECT_EQ(rq[7], 5);
    EXPECT_EQ(rq[8], 0x83);
    EXPECT_EQ(G7GetBe16(rq + 10), 4);
    EXPECT_EQ(Doorbells().back(), qp->wq.rq.qid << 15 | 2);

    // A QP in error takes nothing.
    qp->wq.rq.queue[qp->wq.rq.size * 128 + XRIW_QP_STATUS_ERROR] = 1;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &a, &bad), -RDMA_EINVAL);
    EXPECT_EQ(bad, &a);
    EXPECT_EQ(dev()->ibdev.post_recv(&qp->ibqp, &r4, &rbad), -RDMA_EINVAL);
}

TEST_F(IwarpQpTest, DoorbellsWaitOnTheHeldListWhileTheFifoIsFull)
{
    xriw_qp* qp = Create(16, 16);
    ASSERT_NE(qp, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&dev()->lock, &irql);
    dev()->db_state = XRIW_DB_FLOW_CONTROL;
    KeReleaseSpinLock(&dev()->lock, irql);
    const size_t before = Doorbells().size();
    EXPECT_EQ(ring_kernel_sq_db(qp, 3), 0);
    EXPECT_EQ(ring_kernel_sq_db(qp, 2), 0);
    ib_sge sge{0x1000, 4, 1};
    ib_send_wr wr = Send(1, &sge, 1);
    ib_send_wr* bad = nullptr;
    EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
    EXPECT_EQ(Doorbells().size(), before);
    EXPECT_EQ(qp->db_fc.sq_pending, 6u);
    ULONG listed = 0;
    for (LIST_ENTRY* e = dev()->db_held.Flink; e != &dev()->db_held; e = e->Flink) listed++;
    EXPECT_EQ(listed, 1u);
    // Resumed as the lower layer does when the FIFO empties (below its threshold).
    dev()->rdev.lli.db_fifo_threshold = 0x1000;
    xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_EMPTY);
    ASSERT_EQ(Doorbells().size(), before + 1);
    EXPECT_EQ(Doorbells().back(), qp->wq.sq.qid << 15 | 6);
    EXPECT_TRUE(IsListEmpty(&dev()->db_held));
}

TEST_F(IwarpQpTest, TheSixtyFourthCqeOfASixtyThreeEntryCqIsFoundAfterTheWrap)
{
    xriw_cq* small = CreateCq(1);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(small->cq.size, 63);
    xriw_qp* qp = Create(100, 1, small);
    ASSERT_NE(qp, nullptr);
    for (int i = 0; i < 64; i++) {
        ib_send_wr wr = Send((ULONG64)i, nullptr, 0);
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
        ASSERT_TRUE(InjectSend(small, qp, (USHORT)i));
        std::vector<ib_wc> wc;
        ASSERT_EQ(Poll(small, wc), 1) << i;
        EXPECT_EQ(wc[0].wr_id, (ULONG64)i);
        if (i == 62) {
            EXPECT_EQ(small->cq.cidx, 0);
            EXPECT_EQ(small->cq.gen, 0);
        }
    }
    EXPECT_EQ(small->cq.cidx, 1);
    std::vector<ib_wc> wc;
    EXPECT_EQ(Poll(small, wc), 0);
    qps_.clear();
    EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
    dev()->ibdev.destroy_cq(&small->ibcq);
}

// A CQ in error reads its adapter's ring no more, but the requests of a QP flushed on it
// still end, each once, as flushes (its consumer waits for them before it closes): the
// flush stops where the software queue is full, and goes on once the consumer took those.
// Then the overrun sticks.
TEST_F(IwarpQpTest, TheRequestsOfAQpFlushedOnACqInErrorStillEndOnce)
{
    struct Case {
        const char* name;
        bool lap;  // the adapter ran over the ring (its completions lost) before the flush
    };
    const Case cases[] = {
        {"the ring lapped, completions lost", true},
        {"the flush alone fills the software queue", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xriw_cq* small = CreateCq(1);
        ASSERT_NE(small, nullptr);
        xriw_qp* qp = Create(100, 8, small);
        ASSERT_NE(qp, nullptr);
        const int sends = 70, recvs = 8;
        ASSERT_GT((ULONG)(sends + recvs), (ULONG)small->cq.size) << "the flush must not fit";
        PostRecvs(qp, recvs, 1000);
        for (int i = 0; i < sends; i++) {
            ib_send_wr wr = Send((ULONG64)i, nullptr, 0);
            ib_send_wr* bad = nullptr;
            ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
            if (c.lap) {
                ASSERT_TRUE(InjectSend(small, qp, (USHORT)i));
            }
        }
        std::vector<ib_wc> wc;
        if (c.lap) {
            EXPECT_EQ(Poll(small, wc), -RDMA_EOVERFLOW);
            EXPECT_EQ(dev()->ibdev.poll_cq(&small->ibcq, 0, nullptr), -RDMA_EOVERFLOW);
        }
        xriw_qp_attributes error = {};
        error.next_state = XRIW_QP_STATE_ERROR;
        ASSERT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &error, 0), 0);
        EXPECT_NE(small->cq.error, 0);
        EXPECT_GT(dev()->ibdev.poll_cq(&small->ibcq, 0, nullptr), 0) << "the consumer hears there is work";
        std::map<ULONG64, int> seen;
        for (int round = 0; round < 64; round++) {
            const int n = Poll(small, wc);
            if (n <= 0) {
                EXPECT_EQ(n, -RDMA_EOVERFLOW);
                break;
            }
            for (const ib_wc& w : wc) {
                seen[w.wr_id]++;
                EXPECT_EQ(w.status, (ULONG)IB_WC_WR_FLUSH_ERR) << w.wr_id;
                EXPECT_EQ(w.opcode, w.wr_id >= 1000 ? (ULONG)IB_WC_RECV : (ULONG)IB_WC_SEND) << w.wr_id;
            }
        }
        EXPECT_EQ(seen.size(), (size_t)(sends + recvs));
        for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "wr_id " << id;
        EXPECT_EQ(Poll(small, wc), -RDMA_EOVERFLOW);
        EXPECT_EQ(dev()->ibdev.poll_cq(&small->ibcq, 0, nullptr), -RDMA_EOVERFLOW);
        qps_.clear();
        EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
        dev()->ibdev.destroy_cq(&small->ibcq);
    }
}

TEST_F(IwarpQpTest, ALapIsAnOverflowThatSticks)
{
    xriw_cq* small = CreateCq(1);
    ASSERT_NE(small, nullptr);
    xriw_qp* qp = Create(100, 1, small);
    ASSERT_NE(qp, nullptr);
    for (int i = 0; i < 70; i++) {
        ib_send_wr wr = Send((ULONG64)i, nullptr, 0);
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
        ASSERT_TRUE(InjectSend(small, qp, (USHORT)i));
    }
    std::vector<ib_wc> wc;
    EXPECT_EQ(Poll(small, wc), -RDMA_EOVERFLOW);
    EXPECT_EQ(Poll(small, wc), -RDMA_EOVERFLOW);
    EXPECT_EQ(dev()->ibdev.poll_cq(&small->ibcq, 0, nullptr), -RDMA_EOVERFLOW);
    qps_.clear();
    EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
    dev()->ibdev.destroy_cq(&small->ibcq);
}

TEST_F(IwarpQpTest, CqeStatusesBecomeCompletionStatuses)
{
    const std::pair<ULONG, int> rows[] = {
        {0, 0},   {1, 8},   {2, 4},   {3, 8},   {4, 8},   {5, 21},  {6, 1},   {7, 6},   {8, 6},   {12, 5},
        {16, 19}, {20, 19}, {26, 19}, {28, 19}, {29, 19}, {31, 19}, {9, -22}, {11, -22}, {27, -22}, {30, -22},
    };
    xriw_qp* qp = Create(4, 31);
    ASSERT_NE(qp, nullptr);
    PostRecvs(qp, 31);
    ULONG msn = 1;
    for (const auto& [status, expected] : rows) {
        ASSERT_TRUE(InjectRecv(rcq_, qp, msn++, status));
        std::vector<ib_wc> wc;
        const int r = Poll(rcq_, wc);
        if (expected < 0) {
            EXPECT_EQ(r, expected) << status;
            continue;
        }
        ASSERT_EQ(r, 1) << status;
        EXPECT_EQ((int)wc[0].status, expected) << status;
        EXPECT_EQ(wc[0].vendor_err, status);
        EXPECT_EQ(wc[0].opcode, (ULONG)IB_WC_RECV);
        EXPECT_EQ(wc[0].byte_len, status == 0 ? 100u : 0u);
    }
    // A receive with invalidation reports the key; one with a wrong MSN is a status 19.
    ASSERT_TRUE(InjectRecv(rcq_, qp, msn++, 0, 8, G7NIC_CQE_OP_SEND_SE_INV, 0x77AA));
    std::vector<ib_wc> wc;
    ASSERT_EQ(Poll(rcq_, wc), 1);
    EXPECT_EQ(wc[0].ex.invalidate_rkey, 0x77AAu);
    EXPECT_EQ(wc[0].wc_flags, (ULONG)IB_WC_WITH_INVALIDATE);
    ASSERT_TRUE(InjectRecv(rcq_, qp, msn + 1));
    ASSERT_EQ(Poll(rcq_, wc), 1);
    EXPECT_EQ(wc[0].status, 19u);
}

// An entry the poll cannot report ends a poll that took completions before it without
// losing them: they are handed over, and the next poll reports the entry.
TEST_F(IwarpQpTest, AnEntryThatFailsThePollHoldsBackNoCompletionBeforeIt)
{
    xriw_qp* qp = Create(4, 15);
    ASSERT_NE(qp, nullptr);
    PostRecvs(qp, 3, 100);
    ASSERT_TRUE(InjectRecv(rcq_, qp, 1));
    ASSERT_TRUE(InjectRecv(rcq_, qp, 2, 9));  // a status no completion has a word for
    ASSERT_TRUE(InjectRecv(rcq_, qp, 3));
    std::vector<ib_wc> wc;
    ASSERT_EQ(Poll(rcq_, wc), 1);
    EXPECT_EQ(wc[0].wr_id, 100u);
    EXPECT_EQ(wc[0].status, 0u);
    EXPECT_EQ(wc[0].qp_num, qp->wq.sq.qid);
    EXPECT_EQ(Poll(rcq_, wc), -RDMA_EINVAL);
    ASSERT_EQ(Poll(rcq_, wc), 1);
    EXPECT_EQ(wc[0].wr_id, 102u);
    EXPECT_EQ(Poll(rcq_, wc), 0);
}

// Completions of a QP destroyed before they were polled go with it: the QP that gets
// its id next sees none of them, and its own complete as they should.
TEST_F(IwarpQpTest, ACompletionOfADestroyedQpNeverReachesTheQpThatGetsItsId)
{
    xriw_qp* first = Create(4, 15);
    ASSERT_NE(first, nullptr);
    PostRecvs(first, 2, 100);
    const ULONG qid = first->wq.sq.qid;
    qps_.clear();
    EXPECT_EQ(dev()->ibdev.destroy_qp(&first->ibqp), 0);
    machine().Drain();
    xriw_qp* again = nullptr;
    for (int i = 0; i < 256 && again == nullptr; i++) {
        xriw_qp* qp = Create(4, 15);
        ASSERT_NE(qp, nullptr);
        if (qp->wq.sq.qid == qid) {
            again = qp;
        } else {
            qps_.pop_back();
            EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
        }
    }
    ASSERT_NE(again, nullptr) << "no create got the id back";
    PostRecvs(again, 1, 200);
    std::vector<ib_wc> wc;
    EXPECT_EQ(Poll(rcq_, wc), 0);
    EXPECT_EQ(xriw_qp_status_page(again)[XRIW_QP_STATUS_ERROR], 0);
    ASSERT_TRUE(InjectRecv(rcq_, again, 1));
    ASSERT_EQ(Poll(rcq_, wc), 1);
    EXPECT_EQ(wc[0].wr_id, 200u);
    EXPECT_EQ(wc[0].status, 0u);
}

// The adapter routes a QP's completions by the CQs its init named. An entry naming the
// QP in another CQ (a stale one of an earlier QP of the id, or the adapter's error) is
// consumed without touching the QP, whose queues that CQ's lock does not guard.
TEST_F(IwarpQpTest, AnEntryNamingAQpInACqNotItsOwnLeavesTheQpAlone)
{
    xriw_qp* qp = Create(16, 15);
    ASSERT_NE(qp, nullptr);
    PostRecvs(qp, 2, 100);
    for (int i = 0; i < 2; i++) {
        ib_send_wr wr = Send((ULONG64)(10 + i), nullptr, 0);
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
    }
    // A receive in the send CQ; the second send's completion, out of order, in the
    // receive CQ.
    ASSERT_TRUE(InjectRecv(scq_, qp, 1));
    ASSERT_TRUE(InjectSend(rcq_, qp, 1));
    std::vector<ib_wc> wc;
    EXPECT_EQ(Poll(scq_, wc), 0);
    EXPECT_EQ(Poll(rcq_, wc), 0);
    EXPECT_EQ(qp->wq.rq.cidx, 0);
    EXPECT_EQ(qp->wq.rq.msn, 1u);
    EXPECT_EQ(qp->wq.sq.sw_sq[1].complete, 0u);
    EXPECT_EQ(rcq_->cq.sw_in_use, 0u);
    EXPECT_EQ(xriw_qp_status_page(qp)[XRIW_QP_STATUS_ERROR], 0);
    // In their own CQs they complete.
    ASSERT_TRUE(InjectRecv(rcq_, qp, 1));
    ASSERT_EQ(Poll(rcq_, wc), 1);
    EXPECT_EQ(wc[0].wr_id, 100u);
    ASSERT_TRUE(InjectSend(scq_, qp, 0));
    ASSERT_TRUE(InjectSend(scq_, qp, 1));
    ASSERT_EQ(Poll(scq_, wc), 2);
    EXPECT_EQ(wc[1].wr_id, 11u);
}

// A send completion is the adapter's word about a request the SQ holds: one naming the
// index after the last request posted (nothing outstanding there), or one whose header
// carries the bit the driver gives its own entries, completes no request. Neither may
// move the consumer index: requests would be lost or reported twice, and a consumer
// index ahead of the producer makes the SQ look full for good.
TEST_F(IwarpQpTest, ASendCompletionForNoOutstandingRequestCompletesNothing)
{
    struct Case {
        const char* name;
        int posted;   // signalled sends posted before the entry
        USHORT idx;   // the SQ index the entry names
        bool sw_bit;  // the entry's header carries the software bit
    };
    const Case cases[] = {
        {"an index past the last request, nothing outstanding", 1, 1, false},
        {"the software bit on an adapter entry, ahead of the oldest request", 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xriw_qp* qp = Create(16, 1);
        ASSERT_NE(qp, nullptr);
        for (int i = 0; i < c.posted; i++) {
            ib_send_wr wr = Send((ULONG64)(10 + i), nullptr, 0);
            ib_send_wr* bad = nullptr;
            ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
        }
        std::vector<ib_wc> wc;
        if (c.posted == 1) {
            ASSERT_TRUE(InjectSend(scq_, qp, 0));
            ASSERT_EQ(Poll(scq_, wc), 1);
        }
        uint8_t e[64] = {};
        G7PutBe32(e + G7NIC_CQE_HEADER,
                  G7CqeHeader(qp->wq.sq.qid, 0, TRUE, G7NIC_CQE_OP_SEND) | (c.sw_bit ? G7NIC_CQE_SW : 0u));
        e[G7NIC_CQE_WRID] = G7NIC_SQWR_OP_SEND;
        std::memcpy(e + G7NIC_CQE_SQ_INDEX, &c.idx, 2);
        ASSERT_TRUE(adapter().InjectRdmaCqe(scq_->cq.cqid, e, false));
        machine().Drain();
        const USHORT cidx = qp->wq.sq.cidx;
        EXPECT_EQ(Poll(scq_, wc), 0) << "reported wr_id " << (wc.empty() ? 0 : wc[0].wr_id);
        EXPECT_EQ(qp->wq.sq.cidx, cidx) << "the consumer index moved";
        if (c.posted == 2) {
            // The oldest request's own completion reports both, in order.
            ASSERT_TRUE(InjectSend(scq_, qp, 0));
            ASSERT_TRUE(InjectSend(scq_, qp, 1));
            ASSERT_EQ(Poll(scq_, wc), 2);
            EXPECT_EQ(wc[0].wr_id, 10u);
            EXPECT_EQ(wc[1].wr_id, 11u);
        }
        ib_send_wr more = Send(20, nullptr, 0);
        ib_send_wr* bad = nullptr;
        EXPECT_EQ(dev()->ibdev.post_send(&qp->ibqp, &more, &bad), 0) << "the SQ has room";
    }
}

// A poll for no completions counts what waits: the adapter's entries are moved to the
// software queue, and the next poll reports them from there.
TEST_F(IwarpQpTest, APollForNoCompletionsCountsWhatWaits)
{
    xriw_qp* qp = Create(4, 15);
    ASSERT_NE(qp, nullptr);
    PostRecvs(qp, 3, 100);
    std::vector<ib_wc> wc;
    EXPECT_EQ(dev()->ibdev.poll_cq(&rcq_->ibcq, 0, nullptr), 0);
    for (ULONG msn = 1; msn <= 3; msn++) ASSERT_TRUE(InjectRecv(rcq_, qp, msn));
    EXPECT_EQ(dev()->ibdev.poll_cq(&rcq_->ibcq, 0, nullptr), 3);
    EXPECT_EQ(rcq_->cq.sw_in_use, 3u);
    EXPECT_FALSE(xriw_solicited_cqe_pending(rcq_));
    ASSERT_EQ(Poll(rcq_, wc), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(wc[i].wr_id, 100u + i);
    EXPECT_EQ(dev()->ibdev.poll_cq(&rcq_->ibcq, 0, nullptr), 0);
}

// With nothing waiting, the count and the solicited check answer without the CQ's lock
// (they run on the arming path of every consumer): here another thread holds it.
TEST_F(IwarpQpTest, ACqWithNothingWaitingIsCheckedWithoutItsLock)
{
    struct Holder {
        xriw_cq* cq;
        std::atomic<int> state{0};  // 1 holding, 2 let go
    } holder{rcq_};
    PKTHREAD hold = g7_test::StartSystemThread(
        [](PVOID context) {
            auto* h = static_cast<Holder*>(context);
            RDMA_LOCK_HANDLE lh;
            rdma_spin_lock(&h->cq->lock, &lh);
            h->state = 1;
            while (h->state.load() != 2) YieldProcessor();
            rdma_spin_unlock(&lh);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &holder);
    while (holder.state.load() != 1) std::this_thread::yield();
    struct Checks {
        xriw_cq* cq;
        std::atomic<int> count{-1};
        std::atomic<int> solicited{-1};
    } checks{rcq_};
    PKTHREAD check = g7_test::StartSystemThread(
        [](PVOID context) {
            auto* c = static_cast<Checks*>(context);
            c->count = xriw_sw_cqe_count(c->cq);
            c->solicited = xriw_solicited_cqe_pending(c->cq) ? 1 : 0;
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &checks);
    // A guard, not a wait for time to pass: the check thread ends at once unless it blocks
    // on the lock; on a loaded machine it may need long to be scheduled at all.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checks.solicited.load() < 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(checks.count.load(), 0);
    EXPECT_EQ(checks.solicited.load(), 0);
    holder.state = 2;
    g7_test::JoinSystemThread(hold);
    g7_test::JoinSystemThread(check);
}

// A read response that answers no READ of the QP is consumed without a completion and
// without ending the QP.
TEST_F(IwarpQpTest, AReadResponseWithNoReadPendingIsConsumed)
{
    TraceFor(TRACE_FLAG_NDK_CQ, TRACE_LEVEL_WARNING);
    xriw_qp* qp = Create(16, 15);
    ASSERT_NE(qp, nullptr);
    ASSERT_TRUE(InjectRecv(scq_, qp, 0, 0, 64, G7NIC_CQE_OP_READ_RESP, 0x4455));
    std::vector<ib_wc> wc;
    EXPECT_EQ(Poll(scq_, wc), 0);
    EXPECT_EQ(scq_->cq.cidx, 1);
    EXPECT_EQ(xriw_qp_status_page(qp)[XRIW_QP_STATUS_ERROR], 0);
    EXPECT_EQ(g7::TraceCount(machine(), "read response with no READ pending"), 1u);
}

TEST_F(IwarpQpTest, OutOfOrderSendCompletionsAreReportedInOrder)
{
    xriw_qp* qp = Create(16, 1);
    ASSERT_NE(qp, nullptr);
    for (int i = 0; i < 6; i++) {
        ib_send_wr wr = Send((ULONG64)(10 + i), nullptr, 0, i == 4 ? 0u : (ULONG)IB_SEND_SIGNALED);
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
    }
    std::vector<ib_wc> wc;
    ASSERT_TRUE(InjectSend(scq_, qp, 0));
    ASSERT_EQ(Poll(scq_, wc), 1);
    EXPECT_EQ(wc[0].wr_id, 10u);
    // 5 finishes before 3 (4 is unsignalled): held until 3 is reported.
    ASSERT_TRUE(InjectSend(scq_, qp, 5));
    ASSERT_TRUE(InjectSend(scq_, qp, 2));
    EXPECT_EQ(Poll(scq_, wc), 0);
    ASSERT_TRUE(InjectSend(scq_, qp, 1));
    ASSERT_EQ(Poll(scq_, wc), 2);
    EXPECT_EQ(wc[0].wr_id, 11u);
    EXPECT_EQ(wc[1].wr_id, 12u);
    ASSERT_TRUE(InjectSend(scq_, qp, 3));
    ASSERT_EQ(Poll(scq_, wc), 2);
    EXPECT_EQ(wc[0].wr_id, 13u);
    EXPECT_EQ(wc[1].wr_id, 15u);
    EXPECT_EQ(qp->wq.sq.cidx, 6);
}

TEST_F(IwarpQpTest, FlushCompletesEveryOutstandingRequestOnce)
{
    xriw_qp* qp = Create(16, 15);
    ASSERT_NE(qp, nullptr);
    // RQ: 10 posted, 4 completed, 2 more completions waiting in the CQ.
    PostRecvs(qp, 10);
    for (ULONG m = 1; m <= 4; m++) ASSERT_TRUE(InjectRecv(rcq_, qp, m));
    std::vector<ib_wc> wc;
    ASSERT_EQ(Poll(rcq_, wc), 4);
    ASSERT_TRUE(InjectRecv(rcq_, qp, 5));
    ASSERT_TRUE(InjectRecv(rcq_, qp, 6));
    // SQ: 0 signalled outstanding, 1 unsignalled, 2 and 3 signalled and finished out of
    // order behind 0.
    for (int i = 0; i < 4; i++) {
        ib_send_wr wr = Send((ULONG64)(20 + i), nullptr, 0, i == 1 ? 0u : (ULONG)IB_SEND_SIGNALED);
        ib_send_wr* bad = nullptr;
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
    }
    ASSERT_TRUE(InjectSend(scq_, qp, 2));
    ASSERT_TRUE(InjectSend(scq_, qp, 3));
    ASSERT_EQ(Poll(scq_, wc), 0);

    // The flush, as the state machine runs it: CQ lock, then the QP lock.
    int rq_inserted = 0, sq_inserted = 0;
    {
        RDMA_LOCK_HANDLE rl;
        rdma_spin_lock(&rcq_->lock, &rl);
        KIRQL irql;
        KeAcquireSpinLock(&qp->lock, &irql);
        qp->wq.flushed = 1;
        xriw_flush_hw_cq(dev(), rcq_);
        int count = 0;
        xriw_count_rcqes(&rcq_->cq, &qp->wq, &count);
        EXPECT_EQ(count, 2);
        rq_inserted = xriw_flush_rq(&qp->wq, &rcq_->cq, count);
        KeReleaseSpinLock(&qp->lock, irql);
        rdma_spin_unlock(&rl);
    }
    {
        RDMA_LOCK_HANDLE sl;
        rdma_spin_lock(&scq_->lock, &sl);
        KIRQL irql;
        KeAcquireSpinLock(&qp->lock, &irql);
        xriw_flush_hw_cq(dev(), scq_);
        int count = 0;
        xriw_count_scqes(&scq_->cq, &qp->wq, &count);
        sq_inserted = xriw_flush_sq(qp, count);
        KeReleaseSpinLock(&qp->lock, irql);
        rdma_spin_unlock(&sl);
    }
    EXPECT_EQ(rq_inserted, 4);
    EXPECT_EQ(sq_inserted, 4);
    ASSERT_EQ(Poll(rcq_, wc), 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(wc[i].wr_id, 104u + (ULONG64)i);
        EXPECT_EQ(wc[i].status, i < 2 ? 0u : 5u) << i;
    }
    ASSERT_EQ(Poll(scq_, wc), 4);
    std::vector<ULONG64> ids;
    for (const ib_wc& w : wc) ids.push_back(w.wr_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<ULONG64>{20, 21, 22, 23}));
    for (const ib_wc& w : wc) EXPECT_EQ(w.status, w.wr_id >= 22 ? 0u : 5u) << w.wr_id;
    EXPECT_EQ(Poll(scq_, wc), 0);
    EXPECT_EQ(Poll(rcq_, wc), 0);
}

// With separate send and receive CQs no one lock covers a QP: the send CQ's poller
// marks the QP in error on an error CQE, the move to ERROR marks it and flushes, and an
// asynchronous event reads the QP's state while the move writes it, all at once. Each
// request completes once, the QP's status entry shows the error (ThreadSanitizer runs
// this too: the error mark and the state are shared without a common lock).
TEST_F(IwarpQpTest, ThePollerTheFlushAndAnEventMeetOnAQpWithSeparateCqs)
{
    struct Actor {
        xriw_dev* dev;
        xriw_cq* cq;
        const uint8_t* event;
        std::atomic<int>* go;
        std::vector<ib_wc> wc;
    };
    const auto poller = [](PVOID context) {
        auto* a = static_cast<Actor*>(context);
        while (a->go->load() == 0) {
        }
        ib_wc wc[4] = {};
        const int n = a->dev->ibdev.poll_cq(&a->cq->ibcq, 4, wc);
        a->wc.assign(wc, wc + (n > 0 ? n : 0));
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    const auto dispatcher = [](PVOID context) {
        auto* a = static_cast<Actor*>(context);
        while (a->go->load() == 0) {
        }
        xriw_ev_dispatch(a->dev, a->event);
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    ASSERT_NE(scq_, rcq_);
    for (int trial = 0; trial < 30; trial++) {
        SCOPED_TRACE(testing::Message() << "trial " << trial);
        xriw_qp* qp = Create(16, 16);
        ASSERT_NE(qp, nullptr);
        PostRecvs(qp, 2);
        for (int i = 0; i < 3; i++) {
            ib_send_wr wr = Send((ULONG64)(20 + i), nullptr, 0);
            ib_send_wr* bad = nullptr;
            ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
        }
        ASSERT_TRUE(InjectSend(scq_, qp, 0, 1));  // the first send fails
        uint8_t event[64] = {};
        G7PutBe32(event + G7NIC_CQE_HEADER, G7CqeHeader(qp->wq.sq.qid, 1, TRUE, G7NIC_CQE_OP_SEND));
        std::atomic<int> go{0};
        Actor poll{dev(), scq_, nullptr, &go, {}};
        Actor ev{dev(), scq_, event, &go, {}};
        PKTHREAD t1 = g7_test::StartSystemThread(poller, &poll);
        PKTHREAD t2 = g7_test::StartSystemThread(dispatcher, &ev);
        go.store(1);
        xriw_qp_attributes attrs{};
        attrs.next_state = XRIW_QP_STATE_ERROR;
        EXPECT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 0), 0);
        g7_test::JoinSystemThread(t1);
        g7_test::JoinSystemThread(t2);
        machine().Drain();

        std::vector<ib_wc> rest;
        Poll(scq_, rest);
        std::vector<ib_wc> sends = poll.wc;
        sends.insert(sends.end(), rest.begin(), rest.end());
        std::vector<ULONG64> ids;
        for (const ib_wc& w : sends) ids.push_back(w.wr_id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<ULONG64>{20, 21, 22}));
        for (const ib_wc& w : sends) EXPECT_NE(w.status, 0u) << w.wr_id;
        ASSERT_EQ(Poll(rcq_, rest), 2);
        for (const ib_wc& w : rest) EXPECT_EQ(w.status, 5u) << w.wr_id;  // flushed
        EXPECT_TRUE(xriw_wq_in_error(&qp->wq));
        EXPECT_EQ(xriw_qp_state(qp), (ULONG)XRIW_QP_STATE_ERROR);

        qps_.erase(std::find(qps_.begin(), qps_.end(), qp));
        ASSERT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
        machine().Drain();
    }
}

TEST_F(IwarpQpTest, CqesOfUnknownQpsAndTheSetupReadAreConsumedSilently)
{
    xriw_qp* qp = Create(16, 15);
    ASSERT_NE(qp, nullptr);
    uint8_t c[64] = {};
    G7PutBe32(c + G7NIC_CQE_HEADER, G7CqeHeader(dev()->qptab_count + 5, 0, FALSE, G7NIC_CQE_OP_SEND));
    ASSERT_TRUE(adapter().InjectRdmaCqe(scq_->cq.cqid, c, false));
    ASSERT_TRUE(InjectRecv(scq_, qp, 0, 0, 0, G7NIC_CQE_OP_READ_RESP, 1));
    machine().Drain();
    std::vector<ib_wc> wc;
    EXPECT_EQ(Poll(scq_, wc), 0);
    EXPECT_EQ(scq_->cq.cidx, 2);
    EXPECT_EQ(qp->wq.rq.queue[qp->wq.rq.size * 128 + XRIW_QP_STATUS_ERROR], 0);
}

}  // namespace

namespace {

// A doorbell the FIFO lost leaves the adapter's producer index behind the driver's; the
// drop report resynchronises every QP's queues to what the driver announced, and only
// that: a request built under a deferred doorbell stays the deferring post's to ring.
// Afterwards the queue takes work as before.
TEST_F(IwarpQpTest, ALostDoorbellIsResynchronisedToWhatTheDriverAnnounced)
{
    struct Row {
        const char* what;
        bool send;      // the lost doorbell is the SQ's (else the RQ's)
        bool deferred;  // a deferred send waits on the SQ meanwhile
    };
    const Row rows[] = {
        {"send doorbell lost", true, false},
        {"receive doorbell lost", false, false},
        {"receive doorbell lost, deferred send waiting", false, true},
    };
    xriw_qp* idle = Create(16, 16);  // loses nothing: its resync writes nothing
    ASSERT_NE(idle, nullptr);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        xriw_qp* qp = Create(16, 16);
        ASSERT_NE(qp, nullptr);
        ib_sge sge{0x1000, 8, 1};
        ib_send_wr* bad = nullptr;
        ULONG deferred = 0;
        if (r.deferred) {
            ib_send_wr wr = Send(7, &sge, 1, IB_SEND_SIGNALED | IB_SEND_DEFER_DOORBELL);
            ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
            deferred = qp->wq.sq.wq_pidx;
            ASSERT_NE(deferred, 0u);
        }
        const uint64_t drops = dev()->rdev.stats->db_drop;
        adapter().DropKernelDoorbells(1);
        // The first doorbell is lost; the next ones come before the drop report.
        for (int i = 0; i < 3; i++) {
            if (r.send) {
                ib_send_wr wr = Send(1 + (ULONG64)i, &sge, 1);
                ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
            } else {
                PostRecvs(qp, 1);
            }
        }
        auto info = adapter().RdmaQpInfo(qp->wq.sq.qid);
        ASSERT_TRUE(info.has_value());
        const ULONG behind = r.send ? qp->wq.sq.wq_pidx - deferred - info->sq_producer
                                    : qp->wq.rq.wq_pidx - info->rq_producer;
        // The report of the drop usually comes after the posts; on a loaded host its DPC
        // can run first, and the resync has then announced everything already.
        const bool reportAfterPosts = behind > 0;
        const size_t words = adapter().KernelDoorbellLog().size();
        machine().Drain();
        EXPECT_EQ(dev()->rdev.stats->db_drop, drops + 1);
        // A report that came between the posts held the later ones for the recovery's
        // resume, whose passes lie a microsecond apart: they ring as machine time passes.
        const bool heldMeanwhile = qp->db_fc.sq_pending + qp->db_fc.rq_pending != 0;
        if (heldMeanwhile) {
            machine().Advance(g7::Microseconds(20));
            machine().Drain();
        }
        info = adapter().RdmaQpInfo(qp->wq.sq.qid);
        EXPECT_EQ(info->sq_producer, (ULONG)qp->wq.sq.wq_pidx - deferred);
        EXPECT_EQ(info->rq_producer, (ULONG)qp->wq.rq.wq_pidx);
        EXPECT_EQ(qp->db_fc.sq_pending + qp->db_fc.rq_pending, 0u);
        // One resync word, for the queue that lost its doorbell, by what it lost.
        const std::vector<ULONG> log = adapter().KernelDoorbellLog();
        if (reportAfterPosts && !heldMeanwhile) {
            ASSERT_EQ(log.size(), words + 1);
            EXPECT_EQ(log.back(), (r.send ? qp->wq.sq.qid : qp->wq.rq.qid) << 15 | behind);
        }
        // Drained, the device is back to normal and the queue takes work; the post ending
        // the deferral rings what it built.
        machine().Advance(g7::Microseconds(100));
        machine().Drain();
        EXPECT_EQ(dev()->db_state, XRIW_DB_NORMAL);
        ib_send_wr wr = Send(8, &sge, 1);
        ASSERT_EQ(dev()->ibdev.post_send(&qp->ibqp, &wr, &bad), 0);
        PostRecvs(qp, 1);
        info = adapter().RdmaQpInfo(qp->wq.sq.qid);
        EXPECT_EQ(info->sq_producer, (ULONG)qp->wq.sq.wq_pidx);
        EXPECT_EQ(info->rq_producer, (ULONG)qp->wq.rq.wq_pidx);
        EXPECT_TRUE(adapter().Faults().empty()) << (adapter().Faults().empty() ? "" : adapter().Faults()[0]);
    }
}

// A user QP's library posts and rings on its own; the recovery announces the producer
// indexes the library keeps in each queue's status entry. An index outside the ring is
// the library's fault: that QP is left as the adapter has it, the others are mended.
TEST_F(IwarpQpTest, TheRecoveryAnnouncesWhatAUserQpsLibraryKeptAndNothingOutsideItsRing)
{
    struct Row {
        const char* what;
        USHORT sq_index, rq_index;  // in the status entries
        ULONG sq_expected, rq_expected;  // the adapter's producer indexes after the recovery
    };
    const Row rows[] = {
        {"both queues behind", 7, 3, 7, 3},
        {"send index past the ring", 80, 3, 0, 0},
        {"receive index past the ring", 7, 0xFFFF, 0, 0},
        {"nothing lost", 0, 0, 0, 0},
    };
    std::vector<std::pair<xriw_qp*, xriw_swsqe*>> users;
    for (const Row& r : rows) {
        xriw_qp* qp = Create(15, 15);  // 80 send units, 32 receive units
        ASSERT_NE(qp, nullptr);
        ASSERT_EQ(qp->wq.sq.size * 5u, 80u);
        // As a user QP: no software send queue, its indexes where its library keeps them.
        users.emplace_back(qp, qp->wq.sq.sw_sq);
        qp->wq.sq.sw_sq = nullptr;
        std::memcpy(qp->wq.sq.queue + qp->wq.sq.size * XRIW_SQ_SLOT_SIZE + XRIW_WQ_STATUS_HOST_PIDX, &r.sq_index, 2);
        std::memcpy(xriw_qp_status_page(qp) + XRIW_WQ_STATUS_HOST_PIDX, &r.rq_index, 2);
    }
    xriw_qp* kernel_qp = Create(15, 15);
    ASSERT_NE(kernel_qp, nullptr);
    PostRecvs(kernel_qp, 2);
    TraceFor(TRACE_FLAG_NDK_QP, TRACE_LEVEL_WARNING);
    xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_DROPPED);
    machine().Drain();
    dev()->rdev.lli.db_fifo_threshold = 0x1000;  // the FIFO reads below it: resumes at once
    xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_EMPTY);
    EXPECT_EQ(dev()->db_state, XRIW_DB_NORMAL);
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].what);
        xriw_qp* qp = users[i].first;
        const auto info = adapter().RdmaQpInfo(qp->wq.sq.qid);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->sq_producer, rows[i].sq_expected);
        EXPECT_EQ(info->rq_producer, rows[i].rq_expected);
        qp->wq.sq.sw_sq = users[i].second;
    }
    EXPECT_EQ(g7::TraceCount(machine(), "DB overflow recovery skips qid"), 2u);
    const auto info = adapter().RdmaQpInfo(kernel_qp->wq.sq.qid);
    EXPECT_EQ(info->rq_producer, (ULONG)kernel_qp->wq.rq.wq_pidx);
    EXPECT_TRUE(adapter().Faults().empty()) << (adapter().Faults().empty() ? "" : adapter().Faults()[0]);
}

// A post on one thread while a lost-doorbell recovery runs on another: whichever of the
// two announces a request to the adapter (the post's doorbell, or the resync that
// reads the driver's producer index), it is announced once. Twice would move the
// adapter's producer index past the requests built.
TEST_F(IwarpQpTest, APostRacingARecoveryAnnouncesEachRequestOnce)
{
    struct Poster {
        ib_device* ib;
        xriw_qp* qp;
        std::atomic<int> go{0};
        int posted = 0;
    };
    // Unsignalled, the requests are never completed: 3 trials fit the queue's 31.
    constexpr int kPostsPerTrial = 8;
    dev()->rdev.lli.db_fifo_threshold = 0x1000;  // the FIFO reads below it: resumes at once
    xriw_qp* qp = nullptr;
    for (int trial = 0; trial < 450; trial++) {
        if (trial % 3 == 0) {
            if (qp != nullptr) {
                ASSERT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
                qps_.erase(std::find(qps_.begin(), qps_.end(), qp));
                machine().Drain();
            }
            qp = Create(16, 16);
        }
        ASSERT_NE(qp, nullptr);
        Poster p{&dev()->ibdev, qp};
        PKTHREAD thread = g7_test::StartSystemThread(
            [](PVOID context) {
                auto* p = static_cast<Poster*>(context);
                while (p->go.load() == 0) {
                }
                ib_sge sge{0x1000, 8, 1};
                for (int i = 0; i < kPostsPerTrial; i++) {
                    ib_send_wr wr = Send((ULONG64)i, &sge, 1, 0);
                    ib_send_wr* bad = nullptr;
                    if (p->ib->post_send(&p->qp->ibqp, &wr, &bad) == 0) p->posted++;
                }
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &p);
        p.go.store(1);
        xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_DROPPED);
        g7_test::JoinSystemThread(thread);
        ASSERT_EQ(p.posted, kPostsPerTrial);
        // What the recovery held meanwhile is rung by the empty report.
        xriw_uld_control(nic(a_)->UldContext, VBD_ULD_CONTROL_DB_EMPTY);
        machine().Drain();
        ASSERT_EQ(dev()->db_state, XRIW_DB_NORMAL);
        const auto info = adapter().RdmaQpInfo(qp->wq.sq.qid);
        ASSERT_TRUE(info.has_value());
        ASSERT_EQ(info->sq_producer, (ULONG)qp->wq.sq.wq_pidx) << "trial " << trial;
        ASSERT_TRUE(adapter().Faults().empty()) << adapter().Faults()[0];
    }
}

// A destroy waits for every reference a poller or the state machine took, and frees the
// QP only after the last release has signalled: freed on seeing the count reach 0, the
// QP went while that release was still about to signal it (under AddressSanitizer, a
// use after free in one of the racing trials).
TEST_F(IwarpQpTest, DestroyFreesTheQpOnlyAfterTheLastReleaseHasSignalled)
{
    struct Destroyer {
        ib_device* ib;
        xriw_qp* qp;
        std::atomic<int> go{0};
        std::atomic<int> done{0};
    };
    const auto destroy = [](PVOID context) {
        auto* d = static_cast<Destroyer*>(context);
        while (d->go.load() == 0) {
        }
        d->ib->destroy_qp(&d->qp->ibqp);
        d->done.store(1);
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    // A reference held: the destroy takes the QP out of the table and waits.
    {
        xriw_qp* qp = Create(16, 16);
        ASSERT_NE(qp, nullptr);
        qps_.erase(std::find(qps_.begin(), qps_.end(), qp));
        const ULONG qid = qp->wq.sq.qid;
        ASSERT_EQ(xriw_get_qp_ref(dev(), qid), qp);
        Destroyer d{&dev()->ibdev, qp};
        d.go.store(1);
        PKTHREAD thread = g7_test::StartSystemThread(destroy, &d);
        while (InterlockedCompareExchangePointer(&dev()->qptab[qid], nullptr, nullptr) != nullptr)
            std::this_thread::yield();
        for (int i = 0; i < 1000; i++) std::this_thread::yield();
        EXPECT_EQ(d.done.load(), 0);
        EXPECT_EQ(xriw_get_qp_ref(dev(), qid), nullptr);  // no new reference once it has left
        xriw_put_qp_ref(qp);
        g7_test::JoinSystemThread(thread);
        EXPECT_EQ(d.done.load(), 1);
        machine().Drain();
    }
    // The last release racing the destroyer's wait.
    for (int trial = 0; trial < 200; trial++) {
        xriw_qp* qp = Create(16, 16);
        ASSERT_NE(qp, nullptr);
        qps_.erase(std::find(qps_.begin(), qps_.end(), qp));
        ASSERT_EQ(xriw_get_qp_ref(dev(), qp->wq.sq.qid), qp);
        Destroyer d{&dev()->ibdev, qp};
        PKTHREAD thread = g7_test::StartSystemThread(destroy, &d);
        d.go.store(1);
        xriw_put_qp_ref(qp);
        g7_test::JoinSystemThread(thread);
        ASSERT_EQ(d.done.load(), 1) << "trial " << trial;
        machine().Drain();
    }
}

// A poller holding the lock of a CQ other than the QP's own may have read the QP from
// the table for a CQE naming it (the adapter's word): the destroy waits until that lock
// is passed before it lets the QP go.
struct DestroyAcross {
    xriw_cq* other;
    xriw_qp* qp;
    std::atomic<bool> held{false}, release{false}, done{false};
};

TEST_F(IwarpQpTest, ADestroyPassesTheLockOfEveryCqNotOnlyItsOwn)
{
    xriw_cq* other = CreateCq(32);
    ASSERT_NE(other, nullptr);
    xriw_qp* qp = Create(16, 16);
    ASSERT_NE(qp, nullptr);
    std::erase(qps_, qp);
    DestroyAcross d{other, qp};
    // A poller of the other CQ, between the table and the reference.
    PKTHREAD poller = g7_test::StartSystemThread(
        [](PVOID ctx) {
            auto* d = static_cast<DestroyAcross*>(ctx);
            RDMA_LOCK_HANDLE lh;
            rdma_spin_lock(&d->other->lock, &lh);
            d->held = true;
            while (!d->release) std::this_thread::yield();
            rdma_spin_unlock(&lh);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &d);
    while (!d.held) std::this_thread::yield();
    PKTHREAD destroyer = g7_test::StartSystemThread(
        [](PVOID ctx) {
            auto* d = static_cast<DestroyAcross*>(ctx);
            EXPECT_EQ(d->qp->dev->ibdev.destroy_qp(&d->qp->ibqp), 0);
            d->done = true;
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &d);
    // The destroy leaves the table at once and then waits for the lock.
    for (int i = 0; i < 100000 && ReadPointerAcquire(&dev()->qptab[qp->wq.sq.qid]) != nullptr; i++)
        std::this_thread::yield();
    for (int i = 0; i < 2000; i++) std::this_thread::yield();
    EXPECT_FALSE(d.done) << "the QP went while a poller of another CQ could still reference it";
    d.release = true;
    g7_test::JoinSystemThread(poller);
    g7_test::JoinSystemThread(destroyer);
    EXPECT_TRUE(d.done);
    dev()->ibdev.destroy_cq(&other->ibcq);
}

// Without the device's status page each QP's status entries (behind its send queue and
// behind its receive queue) carry the doorbells-off flag.
TEST_F(IwarpQpTest, WithoutTheStatusPageEachQpCarriesTheDoorbellsOffFlag)
{
    xriw_qp* a = Create(16, 16);
    xriw_qp* b = Create(32, 16);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_NO_STATUS_PAGE);
    const UCHAR device_flag = dev()->rdev.status_page[XRIW_STATUS_DB_OFF];
    dev()->rdev.lli.db_fifo_threshold = 0x1000;  // the FIFO reads below it: resumes at once
    for (UCHAR off : {1, 0}) {
        xriw_uld_control(nic(a_)->UldContext, off ? VBD_ULD_CONTROL_DB_FULL : VBD_ULD_CONTROL_DB_EMPTY);
        for (xriw_qp* qp : {a, b}) {
            EXPECT_EQ(xriw_qp_status_page(qp)[XRIW_QP_STATUS_DB_OFF], off);
            EXPECT_EQ(qp->wq.sq.queue[qp->wq.sq.size * XRIW_SQ_SLOT_SIZE + XRIW_QP_STATUS_DB_OFF], off)
                << "the send queue's status entry";
        }
        EXPECT_EQ(dev()->rdev.status_page[XRIW_STATUS_DB_OFF], device_flag);
    }
    InterlockedAnd(&dev()->rdev.flags, ~(LONG)XRIW_RDEV_NO_STATUS_PAGE);
}

}  // namespace

// --- User QPs: the library's reply and the four ranges its keys map.

namespace {

class IwarpUserQpTest : public IwarpQpTest {
protected:
    void SetUp() override
    {
        IwarpQpTest::SetUp();
        mem_ = static_cast<uint8_t*>(process_.Allocate(2 * PAGE_SIZE));
        ASSERT_NE(mem_, nullptr);
        // The second page is read-only: a reply written there faults.
        ASSERT_TRUE(process_.Protect(mem_ + PAGE_SIZE, PAGE_SIZE, false));
        bound_ = std::make_unique<g7::UserProcessScope>(process_);
        ib_udata u{nullptr, mem_, 0, 16};
        ucontext_ = dev()->ibdev.alloc_ucontext(&dev()->ibdev, &u);
        ASSERT_FALSE(IS_ERR_OR_NULL(ucontext_));
        ucontext_->device = &dev()->ibdev;
        uobject_.context = ucontext_;
        pd_->uobject = &uobject_;
    }
    void TearDown() override
    {
        // The QPs' ids go back to the context's cache: they go before it does.
        for (xriw_qp* qp : qps_) EXPECT_EQ(dev()->ibdev.destroy_qp(&qp->ibqp), 0);
        qps_.clear();
        if (!IS_ERR_OR_NULL(ucontext_)) dev()->ibdev.dealloc_ucontext(ucontext_);
        if (pd_ != nullptr && !IS_ERR(pd_)) pd_->uobject = nullptr;
        bound_.reset();
        if (mem_ != nullptr) {
            EXPECT_TRUE(process_.Free(mem_));
        }
        IwarpQpTest::TearDown();
    }
    ib_qp* CreateUser(void* out, ULONG64 outlen)
    {
        ib_qp_init_attr attrs{};
        attrs.send_cq = &scq_->ibcq;
        attrs.recv_cq = &rcq_->ibcq;
        attrs.cap.max_send_wr = 40;
        attrs.cap.max_recv_wr = 20;
        attrs.cap.max_send_sge = 4;
        attrs.cap.max_recv_sge = 4;
        attrs.qp_type = IB_QPT_RC;
        ib_udata u{nullptr, out, 0, outlen};
        ib_qp* qp = dev()->ibdev.create_qp(pd_, &attrs, &u);
        machine().Drain();
        if (!IS_ERR_OR_NULL(qp)) qps_.push_back(to_xriw_qp(qp));
        return qp;
    }
    xriw_ucontext* uctx() { return to_xriw_ucontext(ucontext_); }
    ULONG PendingMappings()
    {
        ULONG n = 0;
        for (LIST_ENTRY* e = uctx()->mmaps.Flink; e != &uctx()->mmaps; e = e->Flink) n++;
        return n;
    }
    ULONG QpsInTable()
    {
        ULONG n = 0;
        for (ULONG i = 0; i < dev()->qptab_count; i++) n += dev()->qptab[i] != nullptr ? 1 : 0;
        return n;
    }

    g7::UserProcess process_;
    std::unique_ptr<g7::UserProcessScope> bound_;
    uint8_t* mem_ = nullptr;
    ib_ucontext* ucontext_ = nullptr;
    ib_uobject uobject_{};
};

TEST_F(IwarpUserQpTest, TheReplyAndTheRangesItsKeysMapByteForByte)
{
    uint8_t* out = mem_ + 64;
    std::memset(out, 0xEE, 96);
    const ULONG key = xriw_take_mmap_keys(uctx(), 0);  // the next key, none taken
    ib_qp* ibqp = CreateUser(out, 80);
    ASSERT_FALSE(IS_ERR_OR_NULL(ibqp)) << PTR_ERR(ibqp);
    xriw_qp* qp = to_xriw_qp(ibqp);
    const xriw_rdev* rdev = &dev()->rdev;
    // Sizes: a multiple of 16 above the depth; rings in whole pages.
    EXPECT_EQ(qp->wq.sq.size, 48u);
    EXPECT_EQ(qp->wq.rq.size, 32u);
    const ULONG64 sq_mem = (49 * 320 + PAGE_SIZE - 1) & ~(ULONG64)(PAGE_SIZE - 1);
    const ULONG64 rq_mem = (33 * 128 + PAGE_SIZE - 1) & ~(ULONG64)(PAGE_SIZE - 1);
    std::vector<uint8_t> golden(80, 0);
    auto put64 = [&golden](size_t at, ULONG64 v) { std::memcpy(&golden[at], &v, 8); };
    auto put32 = [&golden](size_t at, ULONG v) { std::memcpy(&golden[at], &v, 4); };
    put64(8, key);
    put64(16, key + XRIW_MMAP_KEY_STEP);
    put64(24, key + 2 * XRIW_MMAP_KEY_STEP);
    put64(32, key + 3 * XRIW_MMAP_KEY_STEP);
    put64(40, sq_mem);
    put64(48, rq_mem);
    put32(56, qp->wq.sq.qid);
    put32(60, qp->wq.rq.qid);
    put32(64, 48);
    put32(68, 32);
    put32(72, rdev->qpmask);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 80), golden);
    EXPECT_EQ(out[80], 0xEE);  // nothing beyond the reply
    EXPECT_EQ(xriw_take_mmap_keys(uctx(), 0), key + 4 * XRIW_MMAP_KEY_STEP);
    // A user QP's work queues are its library's: no software copies.
    EXPECT_EQ(qp->wq.sq.sw_sq, nullptr);
    EXPECT_EQ(qp->wq.rq.sw_rq, nullptr);

    struct Range {
        ULONG key;
        ULONG len;
        ULONG64 addr, pa;
    } ranges[] = {
        {key, (ULONG)sq_mem, (ULONG64)(ULONG_PTR)qp->wq.sq.queue, qp->wq.sq.phys_addr},
        {key + XRIW_MMAP_KEY_STEP, (ULONG)rq_mem, (ULONG64)(ULONG_PTR)qp->wq.rq.queue, qp->wq.rq.dma_addr},
        {key + 2 * XRIW_MMAP_KEY_STEP, PAGE_SIZE,
         (ULONG64)(ULONG_PTR)rdev->bar2 + (qp->wq.sq.udb - rdev->udb_base), qp->wq.sq.udb},
        {key + 3 * XRIW_MMAP_KEY_STEP, PAGE_SIZE,
         (ULONG64)(ULONG_PTR)rdev->bar2 + (qp->wq.rq.udb - rdev->udb_base), qp->wq.rq.udb},
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(testing::Message() << "key " << r.key);
        // A user QP's doorbell is its page of the doorbell window, by the window's
        // physical address.
        if (r.len == PAGE_SIZE) {
            EXPECT_GE(r.pa, (ULONG64)rdev->udb_base);
            EXPECT_EQ(r.pa & (PAGE_SIZE - 1), 0u);
        }
        xriw_mm_entry* mm = xriw_take_mmap_entry(uctx(), r.key, r.len);
        ASSERT_NE(mm, nullptr);
        EXPECT_EQ(mm->addr, r.addr);
        EXPECT_EQ(mm->pa, r.pa);
        xriw_free_mmap_entry(nic(a_), mm);
    }
}

TEST_F(IwarpUserQpTest, ARefusedReplyLeavesNoTableEntryAndNoMappings)
{
    struct Row {
        const char* what;
        size_t out_offset;  // in the process's two pages; the second is read-only
        ULONG64 outlen;
        int result;
    } rows[] = {
        {"no room at all", 64, 0, -RDMA_EINVAL},
        {"one byte short", 64, 79, -RDMA_EINVAL},
        {"a reply that faults", PAGE_SIZE + 64, 80, -RDMA_EFAULT},
    };
    // Each is refused before the firmware is asked: it holds no queue that only the
    // device's end could free, however often a process tries.
    auto qpRequests = [&] {
        size_t n = 0;
        for (auto& q : adapter().OffloadRequests())
            if (q.bytes.size() == 112 && q.bytes[0] == G7NIC_WR_OP_RI_RES) n++;
        return n;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const ULONG mappings = PendingMappings(), qps = QpsInTable();
        const size_t requests = qpRequests();
        EXPECT_EQ(PTR_ERR(CreateUser(mem_ + r.out_offset, r.outlen)), r.result);
        EXPECT_EQ(PendingMappings(), mappings);
        EXPECT_EQ(QpsInTable(), qps);
        EXPECT_EQ(qpRequests(), requests);
        EXPECT_TRUE(IsListEmpty(&dev()->raw_kept));
    }
    // The QP ids went back: a QP made now works.
    uint8_t* out = mem_ + 64;
    ASSERT_FALSE(IS_ERR_OR_NULL(CreateUser(out, 80)));
}

}  // namespace
