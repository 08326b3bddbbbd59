// The user verbs' objects and data path through a process's handles: handles of other
// processes, the refusals of the create and destroy commands, the teardown of a closed
// file, posting from the process's request stream and polling into its buffer.
#include <algorithm>
#include <atomic>
#include <thread>

#include "../../system_threads.h"
#include "g7/pool.h"
#include "uverbs_fixture.h"

namespace {

using namespace uvtest;

// One process's objects, for the handle tables.
struct Objects {
    LONG pd = -1, cq = -1, qp = -1, srq = -1, ah = -1, mw = -1, mr = -1;
};

Objects MakeObjects(UserLib& lib, const void* buffer)
{
    Objects o;
    o.pd = lib.AllocPd();
    o.cq = lib.CreateCq(16);
    o.qp = lib.CreateQp((ULONG)o.pd, (ULONG)o.cq, (ULONG)o.cq);
    o.srq = lib.CreateSrq((ULONG)o.pd);
    o.ah = lib.CreateAh((ULONG)o.pd, 1);
    o.mw = lib.AllocMw((ULONG)o.pd);
    o.mr = lib.RegMr((ULONG)o.pd, buffer, 4096, IB_ACCESS_LOCAL_WRITE).handle;
    return o;
}

TEST_F(UverbsFakeTest, EveryCommandRefusesAnotherProcesssOrAnUnknownHandle)
{
    UserLib& a = NewContext();
    UserLib& b = NewContext();
    const Objects mine = MakeObjects(a, a.Memory(4096));
    const Objects theirs = MakeObjects(b, b.Memory(4096));
    for (LONG h : {mine.pd, mine.cq, mine.qp, mine.srq, mine.ah, mine.mw, mine.mr}) ASSERT_GE(h, 0);
    for (LONG h : {theirs.pd, theirs.cq, theirs.qp, theirs.srq, theirs.ah, theirs.mw, theirs.mr}) ASSERT_GE(h, 0);

    const ULONG64 buf = a.Addr(a.Memory(4096));
    // Each command as process A sends it, naming one handle.
    struct Case {
        const char* name;
        ULONG command;
        Body body;
        ULONG out;
    };
    auto cases = [&](const Objects& o) {
        const ULONG pd = (ULONG)o.pd, cq = (ULONG)o.cq, qp = (ULONG)o.qp, srq = (ULONG)o.srq;
        return std::vector<Case>{
            {"dealloc_pd", 4, Body().u32(0, pd), 0},
            {"create_ah", 5, Body(56).u32(16, pd), 4},
            {"destroy_ah", 8, Body().u32(0, (ULONG)o.ah), 0},
            {"reg_mr", 9, Body(40).u64(8, buf).u64(16, 4096).u64(24, buf).u32(32, pd).u32(36, 1), 12},
            {"dereg_mr", 13, Body().u32(0, (ULONG)o.mr), 0},
            {"alloc_mw", 14, Body(16).u32(8, pd), 8},
            {"dealloc_mw", 16, Body().u32(0, (ULONG)o.mw), 0},
            {"resize_cq", 19, Body(16).u32(8, cq).u32(12, 32), 8},
            {"destroy_cq", 20, Body(16).u32(8, cq), 8},
            {"poll_cq", 21, Body(16).u32(8, cq).u32(12, 1), 56},
            {"req_notify_cq", 23, Body().u32(0, cq), 0},
            {"create_qp pd", 24, Body(56).u32(16, pd).u32(20, (ULONG)mine.cq).u32(24, (ULONG)mine.cq), 32},
            {"create_qp cq", 24, Body(56).u32(16, (ULONG)mine.pd).u32(20, cq).u32(24, cq), 32},
            {"query_qp", 25, Body(16).u32(8, qp), 128},
            {"modify_qp", 26, Body(112).u32(64, qp), 0},
            {"destroy_qp", 27, Body(16).u32(8, qp), 4},
            {"post_send", 28, Body(24).u32(8, qp), 4},
            {"post_recv", 29, Body(24).u32(8, qp), 4},
            {"attach_mcast", 30, Body(24).u32(16, qp), 0},
            {"detach_mcast", 31, Body(24).u32(16, qp), 0},
            {"create_srq", 32, Body(32).u32(16, pd).u32(20, 4), 16},
            {"modify_srq", 33, Body(16).u32(0, srq), 0},
            {"query_srq", 34, Body(16).u32(8, srq), 16},
            {"destroy_srq", 35, Body(16).u32(8, srq), 4},
            {"post_srq_recv", 36, Body(40).u32(8, srq).u32(12, 1).u32(20, 16), 4},
        };
    };
    Objects unknown;
    unknown.pd = unknown.cq = unknown.qp = unknown.srq = unknown.ah = unknown.mw = unknown.mr = 999;
    for (const Objects* o : {&theirs, (const Objects*)&unknown}) {
        for (Case& c : cases(*o)) {
            UCHAR* resp = a.Memory(256);
            c.body.u64(0, a.Addr(resp));
            if (c.command == 4 || c.command == 8 || c.command == 13 || c.command == 16 || c.command == 23 ||
                c.command == 26 || c.command == 30 || c.command == 31 || c.command == 33)
                c.body.b.resize(std::max<size_t>(c.body.b.size(), 4));  // no response field
            // Commands without a response field keep their handle at 0.
            if (c.command == 4 || c.command == 8 || c.command == 13 || c.command == 16 || c.command == 23) {
                const ULONG h = c.command == 4   ? (ULONG)o->pd
                                : c.command == 8  ? (ULONG)o->ah
                                : c.command == 13 ? (ULONG)o->mr
                                : c.command == 16 ? (ULONG)o->mw
                                                  : (ULONG)o->cq;
                c.body.u32(0, h).u32(4, 0);
            }
            if (c.command == 33) c.body.u32(0, (ULONG)o->srq).u32(4, 0);
            EXPECT_EQ(a.Verbs(c.command, c.body, c.out), -22) << c.name << (o == &theirs ? " (theirs)" : " (unknown)");
        }
    }
    // B's objects are all still there and its own commands work.
    EXPECT_EQ(b.DestroyQp((ULONG)theirs.qp), 16 + 16);
    EXPECT_GT(b.DestroyCq((ULONG)theirs.cq), 0);
}

TEST_F(UverbsFakeTest, CreatesCheckTheirArgumentsAndAFailedOneLeavesNoHandle)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    ASSERT_EQ(pd, 0) << "handles are the lowest free ids";
    LONG result = 0;
    EXPECT_EQ(lib.CreateCq(16, 1, 0, 1, {}, 0, &result), -1);
    EXPECT_EQ(result, -22) << "one completion vector";
    state_.fail_create_cq = -12;
    EXPECT_EQ(lib.CreateCq(16, 1, 0, 0, {}, 0, &result), -1);
    EXPECT_EQ(result, -12);
    EXPECT_EQ(lib.CreateCq(16), 0) << "the failed create took no id";
    EXPECT_EQ(lib.WithResponse(3, Body(8), 4, &result, 0).size(), 4u);
    // Short outputs are refused before anything is made.
    (void)lib.WithResponse(3, Body(8), 4, &result, 0);
    EXPECT_GT(result, 0);
    Bytes small = lib.WithResponse(24, Body(56).u32(16, (ULONG)pd), 32, &result, 28);
    EXPECT_EQ(result, -28);

    // reg_mr's checks: offsets in the page must agree; remote write needs local write;
    // read-only access pins read-only.
    UCHAR* buffer = lib.Memory(3 * 4096);
    uvlib::UserLib::Mr mr = lib.RegMr((ULONG)pd, buffer, 4096, IB_ACCESS_LOCAL_WRITE, lib.Addr(buffer) + 1);
    EXPECT_EQ(mr.result, -22);
    mr = lib.RegMr((ULONG)pd, buffer, 4096, IB_ACCESS_REMOTE_WRITE);
    EXPECT_EQ(mr.result, -22);
    mr = lib.RegMr((ULONG)pd, buffer, 4096, 8);
    EXPECT_EQ(mr.result, -22);
    mr = lib.RegMr((ULONG)pd, buffer, 4096, IB_ACCESS_REMOTE_READ);
    ASSERT_GT(mr.result, 0);
    EXPECT_EQ(lib.app().process.LockedCount(), 1u);
    // A read-only pin of memory the process cannot write still succeeds.
    ASSERT_TRUE(lib.app().process.Protect(buffer + 4096, 4096, false));
    uvlib::UserLib::Mr ro = lib.RegMr((ULONG)pd, buffer + 4096, 4096, IB_ACCESS_REMOTE_READ);
    EXPECT_GT(ro.result, 0);
    uvlib::UserLib::Mr rw = lib.RegMr((ULONG)pd, buffer + 4096, 4096, IB_ACCESS_LOCAL_WRITE);
    EXPECT_EQ(rw.result, -12) << "a writable pin of read-only memory";

    // A PD with a live MR stays; once the MRs go it can.
    EXPECT_EQ(lib.DeallocPd((ULONG)pd), -16);
    EXPECT_EQ(lib.Verbs(13, Body().u32(0, (ULONG)mr.handle), 0), 16 + 4);
    EXPECT_EQ(lib.Verbs(13, Body().u32(0, (ULONG)ro.handle), 0), 16 + 4);
    EXPECT_EQ(lib.app().process.LockedCount(), 0u);
    EXPECT_EQ(lib.Verbs(13, Body().u32(0, (ULONG)mr.handle), 0), -22) << "twice";
    EXPECT_EQ(lib.DeallocPd((ULONG)pd), 16 + 4);
}

TEST_F(UverbsFakeTest, ClosingAFileDestroysItsObjectsKindByKind)
{
    UserLib& lib = NewContext();
    UCHAR* buffer = lib.Memory(4096);
    Objects o = MakeObjects(lib, buffer);
    for (LONG h : {o.pd, o.cq, o.qp, o.srq, o.ah, o.mw, o.mr}) ASSERT_GE(h, 0);
    // The same group twice is one entry; a QP in a group is not destroyed.
    const LONG ud = lib.CreateQp((ULONG)o.pd, (ULONG)o.cq, (ULONG)o.cq, 8, IB_QPT_UD);
    ASSERT_GE(ud, 0);
    Body group(24);
    group.u8(0, 0xff).u32(16, (ULONG)ud).u16(20, 7);
    EXPECT_EQ(lib.Verbs(30, group, 0), 16 + 24);
    EXPECT_EQ(lib.Verbs(30, group, 0), 16 + 24);
    EXPECT_EQ(state_.attach_calls, 1);
    EXPECT_EQ(lib.DestroyQp((ULONG)ud), -16);
    EXPECT_EQ(lib.DeallocPd((ULONG)o.pd), -16);
    EXPECT_EQ(lib.DestroyCq((ULONG)o.cq), -16) << "a QP uses it";
    state_.destroyed.clear();
    ASSERT_EQ(lib.app().Ioctl(lib.verbs(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(state_.destroyed, (std::vector<std::string>{"ah", "qp", "qp", "cq", "srq", "mw", "mr", "pd", "context"}));
    EXPECT_EQ(lib.app().process.LockedCount(), 0u);
}

// A registration whose answer cannot be written is taken back; one the device will not
// take back keeps its pages pinned (the device may still reach them), under no handle,
// until the context's end tries again.
TEST_F(UverbsFakeTest, ARegistrationTheDeviceWillNotTakeBackKeepsItsPagesPinned)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    ASSERT_GE(pd, 0);
    UCHAR* buffer = lib.Memory(2 * 4096);
    UCHAR* answer = buffer + 4096;
    ASSERT_TRUE(lib.app().process.Protect(answer, 4096, false));
    auto reg = [&] {
        Body body(40);
        body.u64(0, lib.Addr(answer)).u64(8, lib.Addr(buffer)).u64(16, 4096).u64(24, lib.Addr(buffer));
        body.u32(32, (ULONG)pd).u32(36, IB_ACCESS_LOCAL_WRITE);
        return lib.Verbs(9, body, 12);
    };
    EXPECT_EQ(reg(), -14);
    EXPECT_EQ(lib.app().process.LockedCount(), 0u) << "a region taken back leaves nothing pinned";
    state_.destroyed.clear();

    state_.fail_dereg_mr = -5;
    EXPECT_EQ(reg(), -14);
    EXPECT_EQ(lib.app().process.LockedCount(), 1u) << "the pages went while the device may still reach them";
    EXPECT_TRUE(state_.destroyed.empty());
    EXPECT_EQ(lib.DeallocPd((ULONG)pd), -16) << "the kept region holds its PD";

    state_.fail_dereg_mr = 0;
    ASSERT_EQ(lib.app().Ioctl(lib.verbs(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(state_.destroyed, (std::vector<std::string>{"mr", "pd", "context"}));
    EXPECT_EQ(lib.app().process.LockedCount(), 0u);
}

// A window whose handle cannot be written goes back at once; when the device will not
// take it back (its deallocation unanswered) the window is the device's, so that its PD
// still goes, at the context's end at the latest.
TEST_F(UverbsFakeTest, AWindowWhoseAnswerFaultsAndTheDeviceKeepsStillLetsItsPdGo)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    ASSERT_GE(pd, 0);
    UCHAR* answer = lib.Memory(4096);
    ASSERT_TRUE(lib.app().process.Protect(answer, 4096, false));
    state_.fail_dealloc_mw = -110;
    EXPECT_EQ(lib.Verbs(14, Body(16).u64(0, lib.Addr(answer)).u32(8, (ULONG)pd), 8), -14);
    ib_mw* kept = state_.last_mw;
    ASSERT_NE(kept, nullptr);
    state_.destroyed.clear();
    ASSERT_EQ(lib.app().Ioctl(lib.verbs(), ndtest::kCloseFile).status, STATUS_SUCCESS);
    EXPECT_EQ(state_.destroyed, (std::vector<std::string>{"pd", "context"})) << "the PD stayed busy";
    state_.fail_dealloc_mw = 0;
    EXPECT_EQ(uvtest::ops::DeallocMw(kept), 0);  // the device's end
}

// A context that ends while the device keeps a region or a window (its release
// unanswered) still ends whole: the pages are unpinned, the PD goes, and the object is
// the device's.
TEST_F(UverbsFakeTest, AContextEndingWithARegionOrWindowTheDeviceKeepsStillFreesItsPd)
{
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window" : "region");
        UserLib& lib = NewContext();
        const LONG pd = lib.AllocPd();
        ASSERT_GE(pd, 0);
        UCHAR* buffer = lib.Memory(4096);
        ASSERT_GE(lib.RegMr((ULONG)pd, buffer, 4096, IB_ACCESS_LOCAL_WRITE).handle, 0);
        ASSERT_GE(lib.AllocMw((ULONG)pd), 0);
        ib_mr* mr = state_.last_mr;
        ib_mw* mw = state_.last_mw;
        ASSERT_NE(mr, nullptr);
        ASSERT_NE(mw, nullptr);
        state_.destroyed.clear();

        (window ? state_.fail_dealloc_mw : state_.fail_dereg_mr) = -110;
        ASSERT_EQ(lib.app().Ioctl(lib.verbs(), ndtest::kCloseFile).status, STATUS_SUCCESS);
        const std::string other = window ? "mr" : "mw";
        EXPECT_EQ(state_.destroyed, (std::vector<std::string>{other, "pd", "context"}));
        EXPECT_EQ(lib.app().process.LockedCount(), 0u);
        state_.fail_dealloc_mw = state_.fail_dereg_mr = 0;
        // The device's end.
        if (window)
            EXPECT_EQ(uvtest::ops::DeallocMw(mw), 0);
        else
            EXPECT_EQ(uvtest::ops::DeregMr(mr), 0);
    }
}

// The answers of query_qp, resize_cq and query_srq in their user layouts, and their
// refusals.
TEST_F(UverbsFakeTest, QueryQpResizeCqAndQuerySrqAnswerInTheUserLayout)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(16);
    const LONG qp = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq);
    const LONG srqHandle = lib.CreateSrq((ULONG)pd);
    ASSERT_GE(srqHandle, 0);
    const ULONG srq = (ULONG)srqHandle;
    ASSERT_GE(qp, 0);

    // query_qp: capacities from the init attributes, the rest from the attributes,
    // sq_sig_all from the signalling type; the paths and every other byte 0.
    UCHAR* resp = lib.Memory(256);
    std::memset(resp, 0xEE, 256);
    ASSERT_EQ(lib.Verbs(25, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)qp).u32(12, 0x1fffff), 0), 16 + 16);
    EXPECT_EQ(state_.query_qp_mask, 0x1fffff) << "the mask reaches the device";
    Bytes want(128, 0);
    auto put32 = [&](size_t at, ULONG v) { std::memcpy(want.data() + at, &v, 4); };
    put32(64, 8);
    put32(68, 9);
    put32(72, 2);
    put32(76, 3);
    put32(80, 64);
    put32(88, 0x111);
    put32(92, 0x222);
    put32(100, 7);
    want[108] = IB_QPS_RTS;
    want[113] = 4;
    want[114] = 5;
    want[122] = 1;
    EXPECT_EQ(Bytes(resp, resp + 128), want);
    EXPECT_EQ(resp[128], 0xEE) << "128 bytes in all";
    EXPECT_EQ(lib.Verbs(25, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)qp + 50), 0), -22);

    // resize_cq: the CQ's depth after the call, 4 bytes of the 8 the response holds; the
    // provider's reply room behind them.
    std::memset(resp, 0xEE, 16);
    ASSERT_EQ(lib.Verbs(19, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)cq).u32(12, 100), 24), 16 + 16);
    EXPECT_EQ(Get32(resp), 101u) << "what the device gave";
    EXPECT_EQ(resp[4], 0xEE) << "the reserved word is not written";
    EXPECT_EQ(state_.resize_outlen, 16u);
    EXPECT_EQ(lib.Verbs(19, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)cq).u32(12, 5000), 8), -22)
        << "the device's refusal";
    EXPECT_EQ(Get32(resp), 101u);
    EXPECT_EQ(lib.Verbs(19, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)cq + 50).u32(12, 8), 8), -22);

    // query_srq: {max_wr, max_sge, srq_limit, 0}; 12 bytes of output are too few.
    std::memset(resp, 0xEE, 20);
    ASSERT_EQ(lib.Verbs(34, Body(16).u64(0, lib.Addr(resp)).u32(8, srq), 16), 16 + 16);
    EXPECT_EQ(Bytes(resp, resp + 16), ndtest::U32s({32, 2, 4, 0}));
    EXPECT_EQ(resp[16], 0xEE);
    EXPECT_EQ(lib.Verbs(34, Body(16).u64(0, lib.Addr(resp)).u32(8, srq), 12), -28);
    EXPECT_EQ(lib.Verbs(34, Body(16).u64(0, lib.Addr(resp)).u32(8, srq + 50), 16), -22);
}

// --- Data path.

// A post command: `count` requests of `wqe` bytes, each using `sges` entries.
Body PostBody(ULONG qp, ULONG count, ULONG wqe, ULONG sge_count, ULONG per_wr, ULONG opcode = IB_WR_SEND)
{
    Body body(24);
    body.u32(8, qp).u32(12, count).u32(16, sge_count).u32(20, wqe);
    for (ULONG i = 0; i < count; i++) {
        const size_t at = 24 + (size_t)i * wqe;
        body.u64(at, 0x100 + i).u32(at + 8, per_wr);
        if (wqe >= 56) body.u32(at + 12, opcode).u32(at + 16, IB_SEND_SIGNALED).u64(at + 24, 0xAAAA0000 + i).u32(at + 32, 0x77);
        else body.Grow(at + wqe);
    }
    for (ULONG s = 0; s < sge_count; s++) {
        const size_t at = 24 + (size_t)count * wqe + s * 16;
        body.u64(at, 0x5000 + s * 64).u32(at + 8, 64).u32(at + 12, 0x99);
    }
    return body;
}

TEST_F(UverbsFakeTest, PostsBuildTheirRequestsFromTheStreamAndNameTheOneRefused)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(16);
    const LONG qp = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq);
    ASSERT_GE(qp, 0);
    UCHAR* resp = lib.Memory(4);
    auto post = [&](ULONG command, Body body) {
        body.u64(0, lib.Addr(resp));
        std::memset(resp, 0xEE, 4);
        return lib.Verbs(command, body, 4);
    };
    // Request sizes below the layouts.
    EXPECT_EQ(post(28, PostBody((ULONG)qp, 1, 48, 1, 1)), -22);
    EXPECT_EQ(post(29, PostBody((ULONG)qp, 1, 8, 1, 1)), -22);
    // Requests wanting more SGEs than the command carries post nothing.
    EXPECT_EQ(post(28, PostBody((ULONG)qp, 3, 56, 2, 1)), -22);
    EXPECT_TRUE(state_.posted.empty());
    // A stream shorter than its counts.
    Body cut = PostBody((ULONG)qp, 2, 56, 2, 1);
    cut.b.resize(cut.b.size() - 16);
    EXPECT_EQ(post(28, cut), -22);
    EXPECT_TRUE(state_.posted.empty());
    // Counts whose products wrap 32 bits.
    EXPECT_EQ(post(28, Body(24).u32(8, (ULONG)qp).u32(12, 0x4000000).u32(16, 0).u32(20, 64)), -22);
    // A request size past the whole command (40 bytes here), with no request to read:
    // refused before a buffer of that size is taken (a process could have the driver take
    // and clear 4 GiB of pool per call).
    for (ULONG command : {28u, 29u}) {
        EXPECT_EQ(post(command, PostBody((ULONG)qp, 0, 41, 0, 0)), -22) << command;
        EXPECT_EQ(post(command, PostBody((ULONG)qp, 0, 0x100000, 0, 0)), -22) << command;
    }
    EXPECT_EQ(state_.empty_recv_posts, 0);
    EXPECT_EQ(post(29, PostBody((ULONG)qp, 0, 40, 0, 0)), 16 + 24);
    EXPECT_EQ(state_.empty_recv_posts, 1);
    state_.empty_recv_posts = 0;

    // Five sends, the third refused: bad_wr 3, the error passed on.
    state_.post_fail_at = 3;
    const LONG five = post(28, PostBody((ULONG)qp, 5, 64, 5, 1, IB_WR_RDMA_WRITE));
    EXPECT_EQ(five, -22);
    EXPECT_EQ(Get32(resp), 3u);
    EXPECT_EQ(state_.posted, (std::vector<ULONG64>{0x100, 0x101}));
    ASSERT_EQ(state_.sges.size(), 2u);
    EXPECT_EQ(state_.sges[1].addr, 0x5040u) << "each request takes the next SGEs";
    EXPECT_EQ(state_.sges[1].lkey, 0x99u);
    state_.post_fail_at = 0;
    state_.posted.clear();
    Body ok = PostBody((ULONG)qp, 2, 56, 3, 1);
    ok.u32(24 + 8, 2);  // the first request takes two entries
    EXPECT_EQ(post(28, ok), (LONG)(16 + ok.b.size()));
    EXPECT_EQ(Get32(resp), 0u);

    // Receives: an empty list reaches the device; on an SRQ it does not.
    EXPECT_EQ(post(29, PostBody((ULONG)qp, 0, 16, 0, 0)), 16 + 24);
    EXPECT_EQ(state_.empty_recv_posts, 1);
    const LONG srq = lib.CreateSrq((ULONG)pd);
    ASSERT_GE(srq, 0);
    EXPECT_EQ(post(36, PostBody((ULONG)srq, 0, 16, 0, 0)), -22);
    EXPECT_EQ(post(36, PostBody((ULONG)srq, 2, 16, 2, 1)), 16 + 24 + 32 + 32);
}

// Each send request carries the fields of its kind: immediate data or the key to
// invalidate, an RDMA target, an atomic's target and operands, a datagram's address
// handle, destination QP and Q_Key.
TEST_F(UverbsFakeTest, SendRequestsCarryTheFieldsOfTheirKind)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(16);
    const LONG rc = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq);
    const LONG ud = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq, 8, IB_QPT_UD);
    const LONG ahHandle = lib.CreateAh((ULONG)pd);
    ASSERT_GE(ahHandle, 0);
    const ULONG ah = (ULONG)ahHandle;
    ib_ah* kah = state_.last_ah;
    ASSERT_NE(kah, nullptr);
    ASSERT_GE(rc, 0);
    ASSERT_GE(ud, 0);
    UCHAR* resp = lib.Memory(4);
    // One request of 56 bytes: words from offset 20 on as given.
    auto post = [&](LONG qp, ULONG opcode, std::initializer_list<std::pair<size_t, ULONG64>> fields) {
        Body body(24 + 56);
        body.u64(0, lib.Addr(resp)).u32(8, (ULONG)qp).u32(12, 1).u32(16, 0).u32(20, 56);
        body.u64(24, 0x42).u32(24 + 12, opcode);
        for (const auto& [at, v] : fields) {
            if (at == 24 || at == 32 || at == 40)
                body.u64(24 + at, v);
            else
                body.u32(24 + at, (ULONG)v);
        }
        state_.send_wrs.clear();
        const LONG r = lib.Verbs(28, body, 4);
        return r == (LONG)(16 + 24 + 56) && state_.send_wrs.size() == 1 ? state_.send_wrs[0] : ib_send_wr{};
    };
    ib_send_wr w = post(rc, 1, {{20, 0x1111}, {24, 0xA000}, {32, 0x77}});
    EXPECT_EQ(w.invalidate_rkey, 0x1111u) << "RDMA WRITE with immediate";
    EXPECT_EQ(w.wr.rdma.remote_addr, 0xA000u);
    EXPECT_EQ(w.wr.rdma.rkey, 0x77u);
    for (ULONG opcode : {5u, 6u}) {
        w = post(rc, opcode, {{20, 0x2222}, {24, 0xB000}, {32, 0x1234567890ull}, {40, 0xFEDCBA98ull}, {48, 0x88}});
        EXPECT_EQ(w.opcode, opcode);
        EXPECT_EQ(w.wr.atomic.remote_addr, 0xB000u) << opcode;
        EXPECT_EQ(w.wr.atomic.compare_add, 0x1234567890ull) << opcode;
        EXPECT_EQ(w.wr.atomic.swap, 0xFEDCBA98ull) << opcode;
        EXPECT_EQ(w.wr.atomic.rkey, 0x88u) << opcode;
        EXPECT_EQ(w.invalidate_rkey, 0u) << "no immediate data";
    }
    for (ULONG opcode : {3u, (ULONG)IB_WR_SEND_WITH_INV}) {
        w = post(rc, opcode, {{20, 0x3333}, {24, 0xC000}});
        EXPECT_EQ(w.invalidate_rkey, 0x3333u) << opcode;
        EXPECT_EQ(w.wr.rdma.remote_addr, 0u) << opcode;
    }
    w = post(ud, IB_WR_SEND, {{20, 0x4444}, {24, ah}, {28, 0x0ABC}, {32, 0x11223344}});
    EXPECT_EQ(w.wr.ud.ah, kah);
    EXPECT_EQ(w.wr.ud.remote_qpn, 0x0ABCu);
    EXPECT_EQ(w.wr.ud.remote_qkey, 0x11223344u);
    EXPECT_EQ(post(ud, IB_WR_SEND, {{24, ah + 1}}).wr_id, 0u) << "an unknown address handle";
    EXPECT_EQ(lib.app().Slot(lib.verbs(), 28), -22);
    EXPECT_EQ(lib.Verbs(8, Body(8).u32(0, ah), 0), 16 + 8) << "the post left the address handle unlocked";
}

TEST_F(UverbsFakeTest, APollWritesItsWholeResponseAndNoMoreThanTheCqHolds)
{
    UserLib& lib = NewContext();
    const LONG cq = lib.CreateCq(16);
    ASSERT_GE(cq, 0);
    ib_wc wc = {};
    wc.wr_id = 0x1234;
    wc.status = IB_WC_SUCCESS;
    wc.opcode = IB_WC_RECV;
    wc.byte_len = 200;
    wc.ex.imm_data = 0x55;
    wc.wc_flags = IB_WC_WITH_INVALIDATE;
    state_.completions.push_back(wc);
    UCHAR* resp = lib.Memory(8192);
    std::memset(resp, 0xEE, 8192);
    EXPECT_EQ(lib.Verbs(21, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)cq).u32(12, 4), 0), 16 + 16);
    EXPECT_EQ(Get32(resp), 1u);
    EXPECT_EQ(Get64(resp + 8), 0x1234u);
    EXPECT_EQ(Get32(resp + 8 + 12), (ULONG)IB_WC_RECV);
    EXPECT_EQ(Get32(resp + 8 + 20), 200u);
    EXPECT_EQ(Get32(resp + 8 + 24), 0x55u);
    EXPECT_EQ(Get32(resp + 8 + 36), (ULONG)IB_WC_WITH_INVALIDATE);
    for (int i = 8 + 48; i < 200; i++) ASSERT_EQ(resp[i], 0) << "the three empty entries, at " << i;
    EXPECT_EQ(resp[200], 0xEE) << "200 bytes in all";

    // A count far beyond the CQ's depth asks the device for no more than the depth.
    EXPECT_EQ(lib.Verbs(21, Body(16).u64(0, lib.Addr(resp)).u32(8, (ULONG)cq).u32(12, 0x7fffffff), 0), 16 + 16);
    EXPECT_EQ(state_.poll_asked, 16);

    // Arming: solicited only, or the next completion.
    EXPECT_EQ(lib.Verbs(23, Body(8).u32(0, (ULONG)cq).u32(4, 1), 0), 16 + 8);
    EXPECT_EQ(state_.notify_flags, IB_CQ_SOLICITED);
    EXPECT_EQ(lib.Verbs(23, Body(8).u32(0, (ULONG)cq).u32(4, 0), 0), 16 + 8);
    EXPECT_EQ(state_.notify_flags, IB_CQ_NEXT_COMP);
    // The arming's line belongs to the CQ area of the trace.
    const ULONG flags = WindbgTraceFlags;
    const ULONG level = WindbgTraceLevel;
    WindbgTraceFlags = TRACE_FLAG_NDK_CQ;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    g7::ClearTrace(machine());
    EXPECT_EQ(lib.Verbs(23, Body(8).u32(0, (ULONG)cq).u32(4, 0), 0), 16 + 8);
    EXPECT_EQ(g7::TraceCount(machine(), "cq_handle:"), 1u);
    WindbgTraceFlags = flags;
    WindbgTraceLevel = level;
}

}  // namespace

namespace {

using namespace uvtest;

// A create_qp locks the CQs it names by handle, whatever their order in the command: one
// naming CQ 1 then CQ 0 waits for CQ 0 while holding nothing of CQ 1, so another create
// naming them the other way round cannot be waiting for CQ 1 while holding CQ 0.
TEST_F(UverbsFakeTest, ACreateQpWaitsForItsCqsInHandleOrder)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    const LONG cq0 = lib.CreateCq(16);
    const LONG cq1 = lib.CreateCq(16);
    ASSERT_TRUE(pd >= 0 && cq0 == 0 && cq1 == 1);
    auto uobj = [](int handle) {
        KIRQL irql;
        KeAcquireSpinLock(&uverbs_idr_lock, &irql);
        auto* u = (ib_uobject*)idr_find(&ib_uverbs_cq_idr, handle);
        KeReleaseSpinLock(&uverbs_idr_lock, irql);
        return u;
    };
    ib_uobject* first = uobj(0);
    ib_uobject* second = uobj(1);
    ASSERT_TRUE(first != nullptr && second != nullptr);
    // Another command holds CQ 0.
    ASSERT_EQ(KeWaitForSingleObject(&first->lock, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    struct Create {
        UserLib* lib;
        ULONG pd;
        std::atomic<LONG> qp{-2};
    } create{&lib, (ULONG)pd};
    PKTHREAD thread = g7_test::StartSystemThread(
        [](PVOID context) {
            auto* c = static_cast<Create*>(context);
            c->qp = c->lib->CreateQp(c->pd, 1, 0);  // send CQ 1, receive CQ 0
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &create);
    for (int i = 0; i < 200000; i++) std::this_thread::yield();
    EXPECT_EQ(create.qp.load(), -2) << "the create waits for CQ 0";
    LARGE_INTEGER now{};
    const NTSTATUS free_second = KeWaitForSingleObject(&second->lock, Executive, KernelMode, FALSE, &now);
    EXPECT_EQ(free_second, STATUS_SUCCESS) << "the waiting create holds CQ 1";
    if (free_second == STATUS_SUCCESS) KeReleaseSemaphore(&second->lock, 0, 1, FALSE);
    KeReleaseSemaphore(&first->lock, 0, 1, FALSE);
    g7_test::JoinSystemThread(thread);
    EXPECT_GE(create.qp.load(), 0);
}

// A datagram post locks each address handle it names once, whatever its order in the
// list: naming one twice it would wait for itself, and two posts naming two crosswise
// would wait for each other. Each request carries its own.
TEST_F(UverbsFakeTest, ADatagramPostLocksEachAddressHandleOnceInHandleOrder)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(16);
    const LONG ud = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq, 8, IB_QPT_UD);
    ASSERT_GE(ud, 0);
    std::vector<ULONG> ahs;
    std::vector<ib_ah*> kahs;
    for (int i = 0; i < 2; i++) {
        const LONG ah = lib.CreateAh((ULONG)pd);
        ASSERT_GE(ah, 0);
        ahs.push_back((ULONG)ah);
        kahs.push_back(state_.last_ah);
    }
    UCHAR* resp = lib.Memory(4);
    const ULONG named[] = {ahs[1], ahs[0], ahs[1]};
    Body body(24 + 3 * 64);
    body.u64(0, lib.Addr(resp)).u32(8, (ULONG)ud).u32(12, 3).u32(16, 0).u32(20, 64);
    for (ULONG i = 0; i < 3; i++) body.u64(24 + 64 * i, 10 + i).u32(24 + 64 * i + 12, IB_WR_SEND).u32(24 + 64 * i + 24, named[i]);
    struct Post {
        UserLib* lib;
        const Body* body;
        std::atomic<LONG> result{1};
    } post{&lib, &body};
    state_.send_wrs.clear();
    PKTHREAD thread = g7_test::StartSystemThread(
        [](PVOID context) {
            auto* p = static_cast<Post*>(context);
            p->result = p->lib->Verbs(28, *p->body, 4);
            PsTerminateSystemThread(STATUS_SUCCESS);
        },
        &post);
    g7_test::JoinSystemThread(thread);
    EXPECT_EQ(post.result.load(), (LONG)(16 + 24 + 3 * 64));
    ASSERT_EQ(state_.send_wrs.size(), 3u);
    EXPECT_EQ(state_.send_wrs[0].wr.ud.ah, kahs[1]);
    EXPECT_EQ(state_.send_wrs[1].wr.ud.ah, kahs[0]);
    EXPECT_EQ(state_.send_wrs[2].wr.ud.ah, kahs[1]);
    for (ULONG ah : ahs) EXPECT_EQ(lib.Verbs(8, Body(8).u32(0, ah), 0), 16 + 8) << "left unlocked";
}

// The size the process gives a request only steps through its stream: the driver reads
// each request's known fields at its start and takes no buffer of the request's size.
TEST_F(UverbsFakeTest, ARequestSizeOnlyStepsThroughTheStream)
{
    UserLib& lib = NewContext();
    const LONG pd = lib.AllocPd();
    const LONG cq = lib.CreateCq(16);
    const LONG qp = lib.CreateQp((ULONG)pd, (ULONG)cq, (ULONG)cq);
    ASSERT_GE(qp, 0);
    UCHAR* resp = lib.Memory(4);
    // What the machine holds at most while a post reaches the device.
    uint64_t most = 0;
    state_.on_post = [&] {
        uint64_t live = 0;
        for (const g7::PoolTagStats& t : g7::PoolStats(machine())) live += t.live_bytes;
        most = std::max(most, live);
    };
    // One send or receive with one SGE in a command of the same length each time; only
    // the request size differs, the request's fields at the same offsets.
    constexpr ULONG kCommand = 160u << 10;
    auto peak = [&](ULONG command, ULONG wqe) {
        Body body = PostBody((ULONG)qp, 1, wqe, 1, 1);
        body.u64(0, lib.Addr(resp));
        body.Grow(kCommand);
        state_.posted.clear();
        most = 0;
        EXPECT_EQ(lib.Verbs(command, body, 4), (LONG)(16 + kCommand)) << command << " " << wqe;
        EXPECT_EQ(state_.posted, std::vector<ULONG64>{0x100}) << command << " " << wqe;
        return most;
    };
    for (ULONG command : {28u, 29u}) {
        const uint64_t small = peak(command, 56);
        const uint64_t large = peak(command, 128u << 10);
        EXPECT_LT(large, small + (16u << 10)) << command << ": the post took memory sized by its request size";
    }
    state_.on_post = nullptr;
}

}  // namespace
