// The user verbs on the adapter's own iWARP device: a process's context, PD, CQ and RC
// QP with their rings and doorbell pages mapped into it, registered memory, the kernel
// post and poll refused on queues that live in the process, and a process that ends
// with all of it open leaving nothing behind.
#include "g7/pool.h"
#include "iwarp/cq.h"
#include "iwarp/qp.h"
#include "uverbs_fixture.h"

namespace {

using namespace uvtest;

constexpr ULONG kStatusPageReply = 16;  // the provider's get_context reply: key, size

// A CQ of the provider's own with the provider's reply: its handle, or -1.
LONG CreateUserCq(UserLib& lib, xriw_create_cq_resp* resp)
{
    Bytes tail(24, 0);
    const ULONG64 cqeSize = XRIW_CQE_SIZE;
    std::memcpy(tail.data(), &cqeSize, 8);
    Bytes reply;
    LONG result = 0;
    const LONG cq = lib.CreateCq(32, 0x77, 0, 0, tail, sizeof(xriw_create_cq_resp), &result, &reply);
    if (cq >= 0) std::memcpy(resp, reply.data() + 8, sizeof(*resp));
    return cq;
}

// An RC QP of depth 16 on one CQ with the provider's reply: its handle, or -1.
LONG CreateUserQp(UserLib& lib, ULONG pd, ULONG cq, xriw_create_qp_resp* resp, Bytes* reply = nullptr)
{
    Bytes r;
    LONG result = 0;
    const LONG qp = lib.CreateQp(pd, cq, cq, 16, IB_QPT_RC, {}, sizeof(xriw_create_qp_resp), &result, &r);
    if (qp >= 0) std::memcpy(resp, r.data() + 32, sizeof(*resp));
    if (reply != nullptr) *reply = r;
    return qp;
}

// A mapping of `length` bytes by key: the view in the process, or 0.
ULONG64 Map(UserLib& lib, ULONG64 key, ULONG64 length)
{
    Bytes in(40, 0);
    std::memcpy(in.data() + 16, &length, 8);
    in[24] = 3;  // read and write
    std::memcpy(in.data() + 32, &key, 8);
    App::Answer a = lib.app().Ioctl(lib.verbs(), ndtest::kMap, in, 8);
    if (a.status != STATUS_SUCCESS) return 0;
    return Get64(a.out.data());
}

// Opens a VERBS file whose context shows the device's status page, and maps the page:
// the view in the process, or 0.
ULONG64 MapStatusPage(UserLib& lib)
{
    if (lib.OpenVerbs() == nullptr) return 0;
    LONG result = 0;
    lib.GetContext(&result, {}, kStatusPageReply);
    if (result <= 0) return 0;
    const ULONG64 statusKey = Get64(lib.context_tail());
    const ULONG statusSize = Get32(lib.context_tail() + 8);
    return statusSize != 0 ? Map(lib, statusKey, statusSize) : 0;
}

TEST_F(UverbsRealTest, AProcessMapsItsQueuesAndLeavesNothingWhenItEnds)
{
    UserLib& lib = NewLib();
    ASSERT_NE(MapStatusPage(lib), 0u) << "the status page";

    const LONG pd = lib.AllocPd(4);  // the provider answers the PD's id behind
    ASSERT_GE(pd, 0);
    xriw_create_cq_resp cqResp;
    const LONG cq = CreateUserCq(lib, &cqResp);
    ASSERT_GE(cq, 0);
    EXPECT_NE(Map(lib, cqResp.key, cqResp.memsize), 0u) << "the CQE ring";
    EXPECT_NE(Map(lib, cqResp.gts_key, 4096), 0u) << "the CQ's doorbell page";

    // A reply the library has no room for fails the create and leaves no QP, and no
    // queues in the firmware that only the device's end would free, however often the
    // process tries.
    const size_t qpRequests = QpRequests();
    LONG result = 0;
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq, 16, IB_QPT_RC, {}, 0, &result), -1);
        EXPECT_EQ(result, -22);
    }
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("vc05")), 0u);
    EXPECT_EQ(QpRequests(), qpRequests);
    EXPECT_TRUE(IsListEmpty(&xriw_adapter_to_dev(adapter_)->raw_kept));
    Bytes qpReply;
    xriw_create_qp_resp qpResp;
    const LONG qp = CreateUserQp(lib, (ULONG)pd, (ULONG)cq, &qpResp, &qpReply);
    ASSERT_EQ(qp, 0);
    EXPECT_EQ(Get32(qpReply.data() + 4), qpResp.sqid) << "the QP number is its SQ id";
    EXPECT_GE(Get32(qpReply.data() + 8), 16u) << "the send depth the device gave";
    const ULONG64 sq = Map(lib, qpResp.sq_key, qpResp.sq_memsize);
    EXPECT_NE(sq, 0u);
    EXPECT_NE(Map(lib, qpResp.rq_key, qpResp.rq_memsize), 0u);
    EXPECT_NE(Map(lib, qpResp.sq_db_gts_key, 4096), 0u);
    EXPECT_NE(Map(lib, qpResp.rq_db_gts_key, 4096), 0u);
    EXPECT_EQ(Map(lib, qpResp.sq_key, qpResp.sq_memsize), 0u) << "a key maps once";
    EXPECT_EQ(lib.app().process.ViewCount(), 7u);
    g7::UserViewInfo view;
    ASSERT_TRUE(lib.app().process.FindView((void*)(ULONG_PTR)sq, &view));
    EXPECT_FALSE(view.device);

    // The kernel's post and poll have no queues of a process's QP or CQ to work on.
    UCHAR* resp = lib.Memory(4096);
    Body send(24 + 56);
    send.u64(0, lib.Addr(resp)).u32(8, (ULONG)qp).u32(12, 1).u32(16, 0).u32(20, 56).u32(24 + 12, IB_WR_SEND);
    EXPECT_EQ(lib.Verbs(28, send, 4), -22);
    EXPECT_EQ(lib.Verbs(29, Body(24 + 16).u64(0, lib.Addr(resp)).u32(8, (ULONG)qp).u32(12, 1).u32(20, 16), 4), -22);
    EXPECT_EQ(lib.Verbs(21, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)cq).u32(12, 4), 0), -22);

    // Registered memory pins the process's pages until the region or the process goes.
    UCHAR* buffer = lib.Memory(2 * 4096);
    uvlib::UserLib::Mr mr = lib.RegMr((ULONG)pd, buffer + 0x800, 4096, IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE);
    ASSERT_GT(mr.result, 0);
    EXPECT_NE(mr.lkey, 0u);
    EXPECT_EQ(lib.app().process.LockedCount(), 1u);
    EXPECT_EQ(lib.DeallocPd((ULONG)pd), -16);

    // The process ends with everything open: no view, no pinned page, no object.
    const size_t live = g7::PoolLiveCount(machine(), RDMA_TAG("vc05"));
    EXPECT_EQ(live, 1u);
    libs_.clear();
    apps_.clear();
    for (const char* tag : {"vc05", "vc02", "vc17", "vc18", "vmn3", "vmn4", "fil4", "fil1"})
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG(*(const char(*)[5])tag)), 0u) << tag;
}

// A QP or CQ destroyed while its process still maps its rings keeps the ring pages
// until the last view of them goes: the process never reaches pages given back to the
// system (which the platform's verifier would catch at the free). Then they go.
TEST_F(UverbsRealTest, ARingOutlivesItsQueueUntilItsLastViewGoes)
{
    UserLib& lib = NewLib();
    ASSERT_NE(lib.OpenVerbs(), nullptr);
    LONG result = 0;
    lib.GetContext(&result, {}, kStatusPageReply);
    ASSERT_GT(result, 0);
    const LONG pd = lib.AllocPd(4);
    ASSERT_GE(pd, 0);
    xriw_create_cq_resp cqResp;
    const LONG cq = CreateUserCq(lib, &cqResp);
    ASSERT_GE(cq, 0);
    xriw_create_qp_resp qpResp;
    const LONG qp = CreateUserQp(lib, (ULONG)pd, (ULONG)cq, &qpResp);
    ASSERT_GE(qp, 0);
    const ULONG64 sq = Map(lib, qpResp.sq_key, qpResp.sq_memsize);
    const ULONG64 ring = Map(lib, cqResp.key, cqResp.memsize);
    ASSERT_TRUE(sq != 0 && ring != 0);
    const size_t buffers = g7::PoolLiveCount(machine(), RDMA_TAG("dmah"));

    EXPECT_EQ(lib.DestroyQp((ULONG)qp), 32);
    EXPECT_EQ(lib.DestroyCq((ULONG)cq), 32);
    // The RQ ring, never mapped, went with its QP; the two mapped rings stay.
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("dmah")), buffers - 1);
    {
        g7::UserProcessScope scope(lib.app().process);
        *(volatile UCHAR*)(ULONG_PTR)(sq + 100) = 0x5A;  // still the process's own pages
    }
    for (ULONG64 view : {sq, ring}) {
        Bytes unmap(40, 0);
        std::memcpy(unmap.data() + 8, &view, 8);
        EXPECT_EQ(lib.app().Ioctl(lib.verbs(), ndtest::kUnmap, unmap).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("dmah")), buffers - 3);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

}  // namespace

namespace {

using namespace uvtest;

// The adapter goes while a process still holds a registered region: the halt thread
// lets go of the process's pinned pages in that process, and the process ends cleanly.
TEST_F(UverbsRealTest, RemovalWithALiveUserRegionUnpinsItInItsOwnProcess)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd(4);
    ASSERT_GE(pd, 0);
    UCHAR* buffer = lib.Memory(3 * 4096);
    uvlib::UserLib::Mr mr = lib.RegMr((ULONG)pd, buffer + 0x10, 2 * 4096, IB_ACCESS_LOCAL_WRITE);
    ASSERT_GT(mr.result, 0);
    EXPECT_EQ(lib.app().process.LockedCount(), 1u);
    EXPECT_GT(lib.app().process.SecuredCount(), 0u);

    ib_file_tables* tables = adapter_->IbFileTables;
    HaltAdapter(a_);
    // The fixture made the table in place of the NDK start: it goes as the NDK stop has it.
    ib_file_tables_destroy(tables);
    adapter_ = nullptr;
    EXPECT_EQ(lib.app().process.LockedCount(), 0u);
    EXPECT_EQ(lib.app().process.SecuredCount(), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("vc18")), 0u) << "the region went with its device";
    libs_.clear();
    apps_.clear();
}

// A process whose control handle closed keeps its files through their own handles, no
// longer found in the adapter's table; their views of the adapter's doorbell pages and
// rings still go with the adapter (its I/O mappings with them), not after its halt.
TEST_F(UverbsRealTest, ViewsOfAFileWhoseControlHandleClosedGoWithTheAdapter)
{
    UserLib& lib = NewContext();
    xriw_create_cq_resp cqResp;
    const LONG cq = CreateUserCq(lib, &cqResp);
    ASSERT_GE(cq, 0);
    ASSERT_NE(Map(lib, cqResp.key, cqResp.memsize), 0u);
    ASSERT_NE(Map(lib, cqResp.gts_key, 4096), 0u);
    const ULONG mappings = io_map_count();
    ASSERT_GT(mappings, 0u);
    EXPECT_EQ(g7::UserCloseHandle(lib.app().process, lib.control()), STATUS_SUCCESS);
    EXPECT_EQ(lib.app().process.ViewCount(), 2u) << "the VERBS file's own handle keeps it";

    ib_file_tables* tables = adapter_->IbFileTables;
    HaltAdapter(a_);
    // The fixture made the table in place of the NDK start: it goes as the NDK stop has it.
    ib_file_tables_destroy(tables);
    adapter_ = nullptr;
    EXPECT_EQ(lib.app().process.ViewCount(), 0u);
    EXPECT_EQ(io_map_count(), mappings - 1);
    libs_.clear();
    apps_.clear();
}

}  // namespace

namespace {

using namespace uvtest;

// The device's status page is common-buffer memory a process maps by its key like a
// ring: the adapter's end must not give it back to the system while a process whose
// handles outlive the halt still shows it (the process would read pages the system
// reuses). Its view goes first, or the page waits for its last view.
TEST_F(UverbsRealTest, TheStatusPageOutlivesTheDeviceUntilItsLastViewGoes)
{
    UserLib& lib = NewLib();
    ASSERT_NE(MapStatusPage(lib), 0u) << "the status page";
    ib_file_tables* tables = adapter_->IbFileTables;
    HaltAdapter(a_);
    ib_file_tables_destroy(tables);
    adapter_ = nullptr;
    EXPECT_EQ(lib.app().process.ViewCount(), 0u);
    libs_.clear();
    apps_.clear();
}

}  // namespace
