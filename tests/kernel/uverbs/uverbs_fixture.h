// The user verbs' test fixtures: the NetworkDirect device's fixture with the real VERBS
// and UCMA files, on the adapter's own iWARP device (UverbsRealTest) or on a scripted
// RDMA device without mappings (UverbsFakeTest), whose operations record what they were
// asked and answer what the test sets.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <g7_rdma_formats.h>

#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/provider_verbs.h"
#include "uverbs/uverbs_priv.h"
#include "rdma/device.h"
#include "rdma/err.h"
#include "nd_fixture.h"
#include "user_verbs_lib.h"
#include "uverbs/ucma.h"
#include "uverbs/uverbs.h"

namespace uvtest {

using ndtest::App;
using ndtest::Bytes;
using uvlib::Body;
using uvlib::Get32;
using uvlib::Get64;
using uvlib::UserLib;

// FakeNew allocates and FakeFree releases under this one tag, and the two must agree because a
// pool block is freed by the tag it was allocated with.
constexpr ULONG kFakeTag = RDMA_TAG("tuv1");

// What the scripted device was asked, and what it answers.
struct FakeState {
    std::vector<std::string> destroyed;  // kinds in the order they went
    int fail_create_cq = 0;              // the next create_cq answers this error
    int fail_dereg_mr = 0;               // dereg_mr answers this error (keeping the region) while set
    int fail_dealloc_mw = 0;             // dealloc_mw the same for a window
    ULONG post_fail_at = 0;              // 1-based request a post rejects; 0 none
    // Sends, receives and shared receives all append here in chain order. A rejected request and
    // those behind it are not recorded.
    std::vector<ULONG64> posted;         // wr_ids of every request posted
    std::vector<ULONG> opcodes;
    // These are shallow copies: next and sg_list still point into the caller's request list, which
    // may be gone once the post returns. The scatter entries are therefore copied into sges as
    // well.
    std::vector<ib_send_wr> send_wrs;    // each send request as the device got it
    std::vector<ib_sge> sges;
    int recv_posts = 0;
    int empty_recv_posts = 0;
    int notify_flags = -1;
    std::deque<ib_wc> completions;
    int poll_asked = -1;
    int attach_calls = 0;
    ULONG next_qp_num = 100;
    // A region takes two keys and a window one: the first region gets lkey 0x500 and rkey 0x501,
    // and a window made next gets rkey 0x502.
    ULONG next_key = 0x500;
    // The last_ pointers are borrowed. Destroying the object does not clear them, so a test may
    // follow one only while the object lives.
    ib_cq* last_cq = nullptr;
    ib_qp* last_qp = nullptr;
    ib_ah* last_ah = nullptr;
    ib_mr* last_mr = nullptr;
    ib_mw* last_mw = nullptr;
    int query_qp_mask = -1;       // the mask query_qp was asked with
    // The all-ones start value tells a resize that was never asked for from one that was given no
    // reply room.
    ULONG64 resize_outlen = ~0ull;  // the reply room resize_cq was given
    std::function<void()> on_post;  // called as each post reaches the device
};
// The operations are plain function pointers without a fixture argument, so they reach the running
// test's state through this pointer. It must be set before an operation that reads it without a
// check can run.
inline FakeState* g_fake = nullptr;

template <typename T>
T* FakeNew()
{
    return (T*)rdma_zalloc(sizeof(T), kFakeTag);
}
// The kind is noted before the memory goes, which makes destroyed the order of the teardown.
// Without a current state the object is still freed, just not recorded.
inline void FakeFree(const char* kind, PVOID p)
{
    if (g_fake != nullptr) g_fake->destroyed.push_back(kind);
    rdma_free(p, kFakeTag);
}

namespace ops {
inline int QueryDevice(ib_device*, ib_device_attr* a)
{
    *a = {};
    a->fw_ver = 0x0102030405060708ull;
    a->vendor_id = 0x1425;
    // The distinct values let a test find each field in the user layout: this 64 is read back at
    // byte 40 + 3 * 4 = 52 of the query_device response.
    a->max_qp = 64;
    a->max_srq_sge = 7;
    a->max_pkeys = 1;
    a->local_ca_ack_delay = 3;
    return 0;
}
inline int QueryPort(ib_device*, UCHAR, ib_port_attr* a)
{
    *a = {};
    a->state = IB_PORT_ACTIVE;
    a->max_mtu = 5;
    a->active_mtu = 4;
    a->gid_tbl_len = 1;
    a->pkey_tbl_len = 1;
    a->max_msg_sz = 0x80000000;
    return 0;
}
inline int QueryGid(ib_device*, UCHAR, int, ib_gid* g)
{
    *g = {};
    g->raw[0] = 0x02;
    return 0;
}
inline int QueryPkey(ib_device*, UCHAR, USHORT, USHORT* p)
{
    *p = 0xffff;
    return 0;
}
inline ib_ucontext* AllocUcontext(ib_device*, ib_udata* udata)
{
    // The provider's reply goes behind the core's: the library sees it there.
    if (udata->outlen >= 4) {
        // With less than 4 bytes of room nothing is written. A get_context with 16 bytes of
        // output, all taken by the core's reply, thus gets past the provider, and a bad output
        // address faults in the core's own copy.
        ULONG marker = 0xC0FFEE;
        // The copy comes before the allocation, so a fault leaves no context behind to free.
        if (copy_to_user_buf(udata->outbuf, &marker, 4) != 0) return (ib_ucontext*)ERR_PTR(-14);
    }
    return FakeNew<ib_ucontext>();
}
inline int DeallocUcontext(ib_ucontext* c)
{
    FakeFree("context", c);
    return 0;
}
inline ib_pd* AllocPd(ib_device*, ib_ucontext*, ib_udata*) { return FakeNew<ib_pd>(); }
inline int DeallocPd(ib_pd* p)
{
    FakeFree("pd", p);
    return 0;
}
inline ib_ah* CreateAh(ib_pd*, ib_ah_attr*) { return g_fake->last_ah = FakeNew<ib_ah>(); }
inline int DestroyAh(ib_ah* a)
{
    FakeFree("ah", a);
    return 0;
}
inline ib_mr* RegUserMr(ib_pd*, PVOID, int, PVOID)
{
    auto* mr = FakeNew<ib_mr>();
    mr->lkey = g_fake->next_key++;
    mr->rkey = g_fake->next_key++;
    return g_fake->last_mr = mr;
}
inline int DeregMr(ib_mr* m)
{
    // Returning ahead of FakeFree keeps the region's memory valid and adds no "mr" to destroyed,
    // so the same region can be deregistered again later.
    if (g_fake->fail_dereg_mr != 0) return g_fake->fail_dereg_mr;
    FakeFree("mr", m);
    return 0;
}
inline ib_mw* AllocMw(ib_pd*)
{
    auto* mw = FakeNew<ib_mw>();
    mw->rkey = g_fake->next_key++;
    return g_fake->last_mw = mw;
}
inline int DeallocMw(ib_mw* m)
{
    if (g_fake->fail_dealloc_mw != 0) return g_fake->fail_dealloc_mw;
    FakeFree("mw", m);
    return 0;
}
inline ib_cq* CreateCq(ib_device*, int cqe, int, ib_ucontext*, ib_udata*)
{
    if (g_fake->fail_create_cq != 0) {
        int e = g_fake->fail_create_cq;
        // Cleared before answering, so the failure hits one create and the following one succeeds.
        // The value must be a negative error code, as ERR_PTR carries it in the pointer.
        g_fake->fail_create_cq = 0;
        return (ib_cq*)ERR_PTR(e);
    }
    auto* cq = FakeNew<ib_cq>();
    cq->cqe = (ULONG)cqe;
    g_fake->last_cq = cq;
    return cq;
}
inline int DestroyCq(ib_cq* c)
{
    FakeFree("cq", c);
    return 0;
}
inline int ResizeCq(ib_cq* cq, int cqe, ib_udata* udata)
{
    // Noted before the size check, so a refused resize also shows the room it was given.
    g_fake->resize_outlen = udata->outlen;
    // A refused size leaves the CQ's old count in place. 4096 passes and becomes 4097, while 4097
    // answers -22.
    if (cqe > 4096) return -22;
    cq->cqe = (ULONG)cqe + 1;  // a device may give more than asked
    return 0;
}
inline int PollCq(ib_cq*, int n, ib_wc* wc)
{
    g_fake->poll_asked = n;
    int i = 0;
    // Hands out the smaller of n and what is queued: with three completions and n = 2 it answers 2
    // and keeps the third for the next poll.
    while (i < n && !g_fake->completions.empty()) {
        wc[i++] = g_fake->completions.front();
        g_fake->completions.pop_front();
    }
    return i;
}
inline int ReqNotifyCq(ib_cq*, int flags)
{
    g_fake->notify_flags = flags;
    return 0;
}
inline ib_qp* CreateQp(ib_pd*, ib_qp_init_attr*, ib_udata*)
{
    auto* qp = FakeNew<ib_qp>();
    qp->qp_num = g_fake->next_qp_num++;
    g_fake->last_qp = qp;
    return qp;
}
inline int DestroyQp(ib_qp* q)
{
    FakeFree("qp", q);
    return 0;
}
inline int ModifyQp(ib_qp*, ib_qp_attr*, int, ib_udata*) { return 0; }
inline int QueryQp(ib_qp*, ib_qp_attr* a, int mask, ib_qp_init_attr* init)
{
    g_fake->query_qp_mask = mask;
    a->qp_state = IB_QPS_RTS;
    a->rq_psn = 0x111;
    a->sq_psn = 0x222;
    a->qp_access_flags = 7;
    a->max_rd_atomic = 4;
    a->max_dest_rd_atomic = 5;
    // Filled by position, so the numbers follow the field order of the cap structure and would
    // shift if that order changed.
    init->cap = {8, 9, 2, 3, 64};
    init->sq_sig_type = 0;
    return 0;
}
inline int PostSend(ib_qp*, ib_send_wr* wr, ib_send_wr** bad)
{
    // Runs before the list is walked, so a callback that sets post_fail_at already affects this
    // post.
    if (g_fake->on_post) g_fake->on_post();
    ULONG i = 1;
    for (ib_send_wr* w = wr; w != NULL; w = w->next, i++) {
        // Counting starts at 1, so a post_fail_at of 0 never matches. With 2 and three requests,
        // the first is recorded, bad names the second, and the third is not looked at.
        if (i == g_fake->post_fail_at) {
            *bad = w;
            return -22;
        }
        g_fake->posted.push_back(w->wr_id);
        g_fake->opcodes.push_back(w->opcode);
        g_fake->send_wrs.push_back(*w);
        for (int s = 0; s < w->num_sge; s++) g_fake->sges.push_back(w->sg_list[s]);
    }
    return 0;
}
inline int PostRecv(ib_qp*, ib_recv_wr* wr, ib_recv_wr** bad)
{
    if (g_fake->on_post) g_fake->on_post();
    g_fake->recv_posts++;
    // A post with an empty list still succeeds and counts in recv_posts too.
    if (wr == NULL) g_fake->empty_recv_posts++;
    ULONG i = 1;
    for (ib_recv_wr* w = wr; w != NULL; w = w->next, i++) {
        if (i == g_fake->post_fail_at) {
            *bad = w;
            return -22;
        }
        g_fake->posted.push_back(w->wr_id);
    }
    return 0;
}
inline ib_srq* CreateSrq(ib_pd*, ib_srq_init_attr*, ib_udata*) { return FakeNew<ib_srq>(); }
inline int DestroySrq(ib_srq* s)
{
    FakeFree("srq", s);
    return 0;
}
inline int ModifySrq(ib_srq*, ib_srq_attr*, int, ib_udata*) { return 0; }
inline int QuerySrq(ib_srq*, ib_srq_attr* a)
{
    a->max_wr = 32;
    a->max_sge = 2;
    a->srq_limit = 4;
    return 0;
}
inline int PostSrqRecv(ib_srq*, ib_recv_wr* wr, ib_recv_wr**)
{
    // This post ignores post_fail_at and on_post, so shared receives cannot be made to fail
    // through the state.
    for (ib_recv_wr* w = wr; w != NULL; w = w->next) g_fake->posted.push_back(w->wr_id);
    return 0;
}
inline int AttachMcast(ib_qp*, ib_gid*, USHORT)
{
    g_fake->attach_calls++;
    return 0;
}
inline int DetachMcast(ib_qp*, ib_gid*, USHORT) { return 0; }
}  // namespace ops

// A scripted device on `adapter` whose operations are the ones above.
inline void FillFakeDevice(ib_device* d, NicCtx* adapter)
{
    strcpy(d->name, "fake_uv%d");
    // User verbs look a device up by its adapter, so a test with several fake devices gives each
    // an adapter of its own.
    d->dma_device = adapter;
    d->node_type = RDMA_NODE_IB_CA;
    d->phys_port_cnt = 1;
    d->node_guid = 0x1122334455667788ull;
    // Sets bits 0 to 36, one for each command number, so command 37 and above are outside the
    // mask. A test clears a single bit to have that command refused.
    d->uverbs_cmd_mask = (1ull << 37) - 1;
    d->query_device = ops::QueryDevice;
    d->query_port = ops::QueryPort;
    d->query_gid = ops::QueryGid;
    d->query_pkey = ops::QueryPkey;
    d->alloc_ucontext = ops::AllocUcontext;
    d->dealloc_ucontext = ops::DeallocUcontext;
    d->alloc_pd = ops::AllocPd;
    d->dealloc_pd = ops::DeallocPd;
    d->create_ah = ops::CreateAh;
    d->destroy_ah = ops::DestroyAh;
    d->reg_user_mr = ops::RegUserMr;
    d->dereg_mr = ops::DeregMr;
    d->alloc_mw = ops::AllocMw;
    d->dealloc_mw = ops::DeallocMw;
    d->create_cq = ops::CreateCq;
    d->destroy_cq = ops::DestroyCq;
    d->resize_cq = ops::ResizeCq;
    d->poll_cq = ops::PollCq;
    d->req_notify_cq = ops::ReqNotifyCq;
    d->create_qp = ops::CreateQp;
    d->destroy_qp = ops::DestroyQp;
    d->modify_qp = ops::ModifyQp;
    d->query_qp = ops::QueryQp;
    d->post_send = ops::PostSend;
    d->post_recv = ops::PostRecv;
    d->create_srq = ops::CreateSrq;
    d->destroy_srq = ops::DestroySrq;
    d->modify_srq = ops::ModifySrq;
    d->query_srq = ops::QuerySrq;
    d->post_srq_recv = ops::PostSrqRecv;
    d->attach_mcast = ops::AttachMcast;
    d->detach_mcast = ops::DetachMcast;
}

// The real VERBS and UCMA files (the device's own fixture gives test kinds).
class UverbsTestBase : public ndtest::NdDeviceTest {
protected:
    // The driver's file behind an application's handle.
    ib_file* FileOf(App& app, HANDLE h)
    {
        // A user handle means something only in its own process's table, so the lookup has to run
        // inside that process's scope.
        g7::UserProcessScope scope(app.process);
        PVOID object = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
        auto* slot = (hca_handle_slot*)((PFILE_OBJECT)object)->FsContext2;
        // The reference is dropped before the slot is read, and the returned file carries none of
        // its own. Both rely on the application keeping the handle open.
        ObDereferenceObject(object);
        return slot->file;
    }
    void SetUp() override
    {
        NdDeviceTest::SetUp();
        // Must follow the base SetUp, which installs the test kinds that these two assignments
        // replace.
        ib_file_kind_ops[IB_FILE_VERBS] = saved_ops_;
        ib_file_kind_ops[IB_FILE_UCMA] = saved_ucma_ops_;
    }
    UserLib& NewLib()
    {
        // Each library is held by pointer so that references handed out earlier stay valid when
        // the vector grows. Tests keep two libraries side by side.
        libs_.push_back(std::make_unique<UserLib>(NewApp()));
        return *libs_.back();
    }
    // A library with a VERBS file and a context.
    UserLib& NewContext()
    {
        UserLib& lib = NewLib();
        // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
        // function that returns a reference.
        EXPECT_NE(lib.OpenVerbs(), nullptr);
        LONG result = 0;
        lib.GetContext(&result);
        EXPECT_GT(result, 0);
        return lib;
    }
    void TearDown() override
    {
        libs_.clear();
        NdDeviceTest::TearDown();
    }
    std::vector<std::unique_ptr<UserLib>> libs_;
};

class UverbsRealTest : public UverbsTestBase {
protected:
    // The QP create requests the adapter took.
    size_t QpRequests()
    {
        size_t n = 0;
        for (auto& r : sim(a_).OffloadRequests())
            if (r.bytes.size() == 112 && r.bytes[0] == G7NIC_WR_OP_RI_RES) n++;
        return n;
    }
};

class UverbsFakeTest : public UverbsTestBase {
protected:
    void SetUp() override
    {
        // This and g_fake are set before the base SetUp, so that the base fixture already sees the
        // choice.
        start_device_ = false;
        state_ = FakeState{};
        g_fake = &state_;
        UverbsTestBase::SetUp();
        adapter_->DmaAdapterHandle = (vbd_dma_adapter_handle*)ExAllocatePool2(
            POOL_FLAG_NON_PAGED, sizeof(vbd_dma_adapter_handle), iwarptest::kDmaHandleTag);
        adapter_->DmaAdapterHandle->PhysicalDeviceObject = adapter_->FunctionalDeviceObject;
        adapter_->DmaAdapterHandle->DmaAdapter = (struct _DMA_ADAPTER*)adapter_->Common.DmaAdapter;
        dev_ = ib_alloc_device(sizeof(ib_device));
        ASSERT_NE(dev_, nullptr);
        FillFakeDevice(dev_, adapter_);
        ASSERT_EQ(ib_register_device(dev_), 0);
        ASSERT_GE(ib_uverbs_find_device_index(adapter_), 0);
    }
    void TearDown() override
    {
        // Libraries and applications go first: closing their files destroys the remaining objects
        // through the device's operations, which need the device still allocated.
        libs_.clear();
        apps_.clear();
        if (dev_ != nullptr) {
            // A test may have unregistered the device itself. It is then not unregistered twice,
            // but its memory is still given back here.
            if (dev_->reg_state == IB_DEV_REGISTERED) ib_unregister_device(dev_);
            ib_dealloc_device(dev_);
        }
        if (adapter_ != nullptr && adapter_->DmaAdapterHandle != nullptr) {
            ExFreePoolWithTag(adapter_->DmaAdapterHandle, iwarptest::kDmaHandleTag);
            // Cleared so that the base TearDown, which still works with the adapter, does not find
            // a freed pointer.
            adapter_->DmaAdapterHandle = nullptr;
        }
        UverbsTestBase::TearDown();
        // Comes last, so objects freed during the base TearDown can still be recorded. The state
        // itself dies with the fixture, and the pointer must not outlive it.
        g_fake = nullptr;
    }
    ib_device* dev_ = nullptr;
    FakeState state_;
};

}  // namespace uvtest
