// Two processes on two wired adapters move data through their user QPs' mapped rings
// alone: the library writes its own work requests into the rings, rings the mapped
// doorbell pages and takes completions from the mapped CQ ring by generation bit, with no
// request to the driver per operation. SEND, RDMA WRITE and RDMA READ, many rounds so
// every ring and the CQ's generation wrap; the kernel's ring while the adapter's
// doorbells are stopped; a process that ends in the middle of an exchange.
#include "ucma_two_adapter_fixture.h"

namespace {

using namespace uvtwo;
using uvlib::UserOp;
using uvlib::UserSendWr;
using uvlib::UserSge;
using uvlib::UserWc;
using uvlib::UserWcKind;

constexpr ULONG kLocalWrite = 1, kRemoteWrite = 2, kRemoteRead = 4;

// What B tells A in its accept: where A writes and where A reads.
struct Offer {
    ULONG64 write_addr;
    ULONG write_rkey;
    ULONG read_rkey;
    ULONG64 read_addr;
};
static_assert(sizeof(Offer) == 24);

// What A's SEND carries: its buffer's address and stag.
struct Announce {
    ULONG64 addr;
    ULONG stag;
    ULONG round;
};

class UserRingsTest : public UcmaTwoAdapterTest {
protected:
    static constexpr ULONG kMax = 8192;  // the largest transfer of a round

    // Registered process memory: a buffer and its keys.
    struct Buffer {
        UCHAR* bytes = nullptr;
        UserLib::Mr mr;
        UserSge Sge(ULONG length) const { return UserSge{(ULONG64)(ULONG_PTR)bytes, length, mr.lkey}; }
    };
    Buffer Register(UserEnd& end, ULONG access, ULONG size = kMax)
    {
        Buffer b;
        b.bytes = end.lib->Memory(size);
        b.mr = end.lib->RegMr((ULONG)end.pd, b.bytes, size, access);
        EXPECT_GT(b.mr.result, 0);
        return b;
    }
    static void Fill(UCHAR* p, ULONG n, ULONG seed)
    {
        for (ULONG i = 0; i < n; i++) p[i] = (UCHAR)(seed * 131 + i * 7 + (i >> 8));
    }

    // Both ends set up and connected: A (client) and B (server) with B's buffers offered.
    void SetUpEnds(ULONG depth = 16)
    {
        // The smallest CQs (63 slots), so a run wraps them.
        ASSERT_TRUE(MappedUserQp(Process(b_), &b, depth, 1));
        ASSERT_TRUE(MappedUserQp(Process(a_), &a, depth, 1));
        b_recv = Register(b, kLocalWrite);
        b_target = Register(b, kLocalWrite | kRemoteWrite);
        b_source = Register(b, kRemoteRead);
        a_send = Register(a, 0);
        a_source = Register(a, 0);
        a_sink = Register(a, kLocalWrite);
        ASSERT_FALSE(HasFailure());
        // B's first receive waits before the connection exists.
        UserSge r = b_recv.Sge(sizeof(Announce));
        ASSERT_EQ(uvlib::PostRecv(b.qp, 1000, &r, 1), 0);
        Offer offer{(ULONG64)(ULONG_PTR)b_target.bytes, b_target.mr.rkey, b_source.mr.rkey,
                    (ULONG64)(ULONG_PTR)b_source.bytes};
        const char hello[] = "uverbs-a";
        Bytes request, reply;
        ASSERT_TRUE(ConnectEnds(a, b, hello, sizeof(hello), &offer, sizeof(offer), &request, &reply));
        EXPECT_EQ(std::string((const char*)request.data()), hello) << "B saw A's private data";
        ASSERT_EQ(reply.size(), sizeof(Offer));
        std::memcpy(&offer_, reply.data(), sizeof(offer_));
    }

    // One round: A SENDs its announcement, WRITEs `size` bytes into B's target and READs
    // `size` bytes of B's source; every byte compared on both sides.
    void Round(ULONG round, ULONG size)
    {
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(size) + " bytes");
        Fill(a_source.bytes, size, round);
        Fill(b_source.bytes, size, round + 1000);
        std::memset(a_sink.bytes, 0, size);
        Announce ann{(ULONG64)(ULONG_PTR)a_sink.bytes, a_sink.mr.rkey, round};
        std::memcpy(a_send.bytes, &ann, sizeof(ann));

        UserSge s = a_send.Sge(sizeof(ann));
        UserSendWr send{round * 10 + 1, UserOp::Send, &s, 1, true, (round & 1) != 0};  // inline every other round
        UserSge w = a_source.Sge(size);
        UserSendWr write{round * 10 + 2, UserOp::Write, &w, 1, true, false, offer_.write_addr, offer_.write_rkey};
        UserSge rd = a_sink.Sge(size);
        UserSendWr read{round * 10 + 3, UserOp::Read, &rd, 1, true, false, offer_.read_addr, offer_.read_rkey};
        ASSERT_EQ(uvlib::PostSend(a.qp, send), 0);
        ASSERT_EQ(uvlib::PostSend(a.qp, write), 0);
        ASSERT_EQ(uvlib::PostSend(a.qp, read), 0);

        UserWc wc[4];
        ASSERT_EQ(PollFor(a, wc, 3), 3);
        // The adapter completes a READ when its response is placed, which may be before
        // the SEND and WRITE the peer acknowledges: match by request.
        bool seen[3] = {};
        for (const UserWc& c : wc) {
            if (&c == wc + 3) break;
            EXPECT_EQ(c.status, 0u) << c.wr_id;
            EXPECT_EQ(c.qp, a.qp.qpn);
            const ULONG which = (ULONG)(c.wr_id - round * 10 - 1);
            ASSERT_LT(which, 3u) << c.wr_id;
            seen[which] = true;
            const UserWcKind kinds[3] = {UserWcKind::Send, UserWcKind::Write, UserWcKind::Read};
            EXPECT_EQ(c.kind, kinds[which]);
            if (which == 2) {
                EXPECT_EQ(c.byte_len, size);
            }
        }
        EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
        EXPECT_EQ(std::memcmp(a_sink.bytes, b_source.bytes, size), 0) << "A read B's source";

        ASSERT_EQ(PollFor(b, wc, 1), 1);
        EXPECT_EQ(wc[0].kind, UserWcKind::Recv);
        EXPECT_EQ(wc[0].status, 0u);
        EXPECT_EQ(wc[0].wr_id, 1000u + round);
        EXPECT_EQ(wc[0].byte_len, sizeof(Announce));
        Announce got;
        std::memcpy(&got, b_recv.bytes, sizeof(got));
        EXPECT_EQ(got.addr, ann.addr);
        EXPECT_EQ(got.stag, ann.stag);
        EXPECT_EQ(got.round, round);
        // A's WRITE completed when B's adapter acknowledged it: its bytes are placed.
        EXPECT_EQ(std::memcmp(b_target.bytes, a_source.bytes, size), 0) << "A wrote B's target";
        // B's next receive.
        UserSge r = b_recv.Sge(sizeof(Announce));
        ASSERT_EQ(uvlib::PostRecv(b.qp, 1000 + round + 1, &r, 1), 0);
    }

    // A disconnects; both see it.
    void Disconnect()
    {
        ASSERT_EQ(a.lib->Ucma(10, Body(4).u32(0, (ULONG)a.id), 0), 16 + 4);
        Bytes e = NextEvent(*b.lib);
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_DISCONNECTED);
        e = NextEvent(*a.lib);
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_DISCONNECTED);
    }

    // The processes end; nothing of theirs stays.
    void EndProcessesAndCheck()
    {
        libs_.clear();
        apps_.clear();
        EXPECT_TRUE(EndpointsGone());
        for (const char* tag : {"vc05", "vc02", "vc17", "vc18", "vmn3", "vmn4", "fil4", "fil1"})
            EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG(*(const char(*)[5])tag)), 0u) << tag;
    }

    UserEnd a, b;
    Buffer b_recv, b_target, b_source, a_send, a_source, a_sink;
    Offer offer_{};
};

TEST_F(UserRingsTest, SendWriteAndReadGoThroughTheMappedRingsWithNoRequestToTheDriver)
{
    SetUpEnds();
    ASSERT_FALSE(HasFatalFailure());
    const size_t a_ioctls = a.lib->app().ioctls.load(), b_ioctls = b.lib->app().ioctls.load();
    // 40 rounds of three requests: the SQ (16 entries) and its unit index wrap several
    // times, A's CQ (63 slots) wraps its generation, B's RQ wraps; sizes from a byte to
    // several DDP segments.
    const ULONG sizes[] = {1, 64, 1440, 1441, 4096, 8192, 300, 2};
    for (ULONG round = 0; round < 40 && !HasFatalFailure(); round++) Round(round, sizes[round % 8]);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(a.lib->app().ioctls.load(), a_ioctls) << "no request to the driver per operation";
    EXPECT_EQ(b.lib->app().ioctls.load(), b_ioctls);
    EXPECT_EQ(a.qp.doorbells, 120u) << "one doorbell per request";
    EXPECT_EQ(a.qp.kernel_rings, 0u);
    EXPECT_GT(a.cq.polled, a.cq.size) << "the CQ wrapped";
    // The producer index the library keeps, where the doorbell recovery reads it.
    USHORT host_pidx;
    std::memcpy(&host_pidx, a.qp.SqStatus() + uvlib::hw::kStatusHostPidx, 2);
    EXPECT_EQ(host_pidx, a.qp.sq_wq_pidx);
    std::memcpy(&host_pidx, b.qp.RqStatus() + uvlib::hw::kStatusHostPidx, 2);
    EXPECT_EQ(host_pidx, b.qp.rq_wq_pidx);
    Disconnect();
    EndProcessesAndCheck();
}

TEST_F(UserRingsTest, WhileTheAdaptersDoorbellsAreStoppedTheKernelRingsForTheLibrary)
{
    SetUpEnds();
    ASSERT_FALSE(HasFatalFailure());
    // The lower layer's stop flag in the RQ status entry, as a full doorbell FIFO sets it.
    __atomic_store_n(a.qp.RqStatus() + uvlib::hw::kStatusDbStopped, UCHAR{1}, __ATOMIC_RELEASE);
    const size_t ioctls = a.lib->app().ioctls.load();
    Round(0, 512);
    EXPECT_EQ(a.qp.doorbells, 0u) << "no doorbell written while stopped";
    EXPECT_EQ(a.qp.kernel_rings, 3u);
    EXPECT_EQ(a.lib->app().ioctls.load(), ioctls + 6) << "one modify_qp and its result per request";
    __atomic_store_n(a.qp.RqStatus() + uvlib::hw::kStatusDbStopped, UCHAR{0}, __ATOMIC_RELEASE);
    Round(1, 512);
    EXPECT_EQ(a.qp.doorbells, 3u);
    Disconnect();
    EndProcessesAndCheck();
}

TEST_F(UserRingsTest, AProcessEndingMidExchangeFlushesItsQpAndThePeerSeesTheDisconnect)
{
    SetUpEnds();
    ASSERT_FALSE(HasFatalFailure());
    Round(0, 100);
    // B has a receive outstanding when its process ends.
    UserSge r = b_recv.Sge(sizeof(Announce));
    ASSERT_EQ(uvlib::PostRecv(b.qp, 2000, &r, 1), 0);
    // A has a SEND on its way to B as B goes.
    UserSge s = a_send.Sge(sizeof(Announce));
    UserSendWr send{77, UserOp::Send, &s, 1, true, false};
    ASSERT_EQ(uvlib::PostSend(a.qp, send), 0);
    // A has two receives posted that no SEND of B's will fill.
    for (ULONG i = 0; i < 2; i++) {
        UserSge ar = a_sink.Sge(64);
        ASSERT_EQ(uvlib::PostRecv(a.qp, 3100 + i, &ar, 1), 0);
    }
    // B's process ends (its library's handles close in the order the process exit does).
    for (size_t i = 0; i < libs_.size(); i++)
        if (libs_[i].get() == b.lib) {
            libs_.erase(libs_.begin() + (long)i);
            apps_.erase(apps_.begin() + (long)i);
            break;
        }
    b.lib = nullptr;
    // A learns the connection ended; its outstanding request completes.
    Bytes e = NextEvent(*a.lib, 20);
    ASSERT_FALSE(e.empty());
    const ULONG event = Get32(e.data() + 12);
    EXPECT_TRUE(event == (ULONG)RDMA_CM_EVENT_DISCONNECTED || event == (ULONG)RDMA_CM_EVENT_CONNECT_ERROR) << event;
    // The QP in error ends all A still holds, the library flushing what the adapter will
    // not complete.
    UserSge spare = a_sink.Sge(64);
    const ULONG rq_before = (a.qp.rq_pidx + a.qp.rq_size - a.qp.rq_cidx) % a.qp.rq_size;
    UserWc wc[40];
    const int ended = PollFor(a, wc, 40, 200);
    EXPECT_TRUE(a.qp.InError());
    EXPECT_EQ(a.qp.sq_cidx, a.qp.sq_pidx) << "a send still outstanding";
    EXPECT_EQ(a.qp.rq_cidx, a.qp.rq_pidx) << "a receive still outstanding";
    bool send_ended = false;
    ULONG flushed_receives = 0;
    for (int i = 0; i < ended; i++) {
        if (wc[i].wr_id == 77) send_ended = true;
        if (wc[i].kind == UserWcKind::Recv && wc[i].status == uvlib::hw::kCqeStatusFlushed) flushed_receives++;
    }
    EXPECT_TRUE(send_ended);
    EXPECT_EQ(rq_before, 2u);
    EXPECT_EQ(flushed_receives, rq_before);
    // A QP in error takes no new request.
    EXPECT_EQ(uvlib::PostRecv(a.qp, 3000, &spare, 1), uvlib::kUserInvalid);
    EndProcessesAndCheck();
}

TEST_F(UserRingsTest, AProcessExchangesSendsWritesAndReadsWithAKernelQp)
{
    // B is a kernel consumer of the connection manager with a kernel QP; A a process.
    ASSERT_TRUE(MappedUserQp(Process(a_), &a, 16, 1));
    a_send = Register(a, 0);
    a_source = Register(a, 0);
    a_sink = Register(a, kLocalWrite);
    Buffer a_recv = Register(a, kLocalWrite);
    iwarptest::CmConsumer consumer;
    ASSERT_NE(Listen(consumer, b_, 6100), nullptr);
    UserSge r = a_recv.Sge(128);
    ASSERT_EQ(uvlib::PostRecv(a.qp, 500, &r, 1), 0);
    ASSERT_TRUE(Dial(a, 6100, "from a process", 14));
    auto request = consumer.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->data, "from a process");
    rdma_cm_id* kid = request->id;
    ASSERT_EQ(Accept(kid, b_, "from the kernel", 1, 1), 0);
    ASSERT_EQ(PostRecv(b_, kid, 77, 0, 256), 0);
    Bytes e = NextEvent(*a.lib);
    ASSERT_FALSE(e.empty());
    ASSERT_EQ(Get32(e.data() + 12), (ULONG)RDMA_CM_EVENT_ESTABLISHED);
    EXPECT_EQ(std::string((const char*)e.data() + 28, e[284]), "from the kernel");
    ASSERT_TRUE(consumer.WaitFor(RDMA_CM_EVENT_ESTABLISHED, kid).has_value());

    // A: SEND 64 bytes, WRITE 3000 into B's buffer at 4096, READ 2000 of it at 8192.
    const size_t a_ioctls = a.lib->app().ioctls.load();
    Fill(a_send.bytes, 64, 1);
    Fill(a_source.bytes, 3000, 2);
    Fill(b_.bytes() + 8192, 2000, 3);
    const ULONG64 b_bus = (ULONG64)b_.bus.QuadPart;
    UserSge s = a_send.Sge(64), w = a_source.Sge(3000), rd = a_sink.Sge(2000);
    ASSERT_EQ(uvlib::PostSend(a.qp, UserSendWr{1, UserOp::Send, &s, 1, true, false}), 0);
    ASSERT_EQ(uvlib::PostSend(a.qp, UserSendWr{2, UserOp::Write, &w, 1, true, false, b_bus + 4096, b_.mr->rkey}), 0);
    ASSERT_EQ(uvlib::PostSend(a.qp, UserSendWr{3, UserOp::Read, &rd, 1, true, false, b_bus + 8192, b_.mr->rkey}), 0);
    UserWc wc[3];
    ASSERT_EQ(PollFor(a, wc, 3), 3);
    for (const UserWc& c : wc) EXPECT_EQ(c.status, 0u) << c.wr_id;
    EXPECT_EQ(std::memcmp(a_sink.bytes, b_.bytes() + 8192, 2000), 0) << "A read the kernel's buffer";
    EXPECT_EQ(std::memcmp(b_.bytes() + 4096, a_source.bytes, 3000), 0) << "A wrote the kernel's buffer";
    std::vector<ib_wc> got = PollFor(b_, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, IB_WC_SUCCESS);
    EXPECT_EQ(got[0].wr_id, 77u);
    EXPECT_EQ(got[0].byte_len, 64u);
    EXPECT_EQ(std::memcmp(b_.bytes(), a_send.bytes, 64), 0);

    // B's kernel QP SENDs 100 bytes into A's posted receive.
    Fill(b_.bytes() + 12000, 100, 4);
    ASSERT_EQ(PostSend(b_, kid, IB_WR_SEND, 9, 12000, 100), 0);
    ASSERT_EQ(PollFor(a, wc, 1), 1);
    EXPECT_EQ(wc[0].kind, UserWcKind::Recv);
    EXPECT_EQ(wc[0].status, 0u);
    EXPECT_EQ(wc[0].wr_id, 500u);
    EXPECT_EQ(wc[0].byte_len, 100u);
    EXPECT_EQ(std::memcmp(a_recv.bytes, b_.bytes() + 12000, 100), 0);
    got = PollFor(b_, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].wr_id, 9u);
    EXPECT_EQ(a.lib->app().ioctls.load(), a_ioctls) << "no request to the driver per operation";

    // A disconnects; the kernel consumer hears it.
    ASSERT_EQ(a.lib->Ucma(10, Body(4).u32(0, (ULONG)a.id), 0), 16 + 4);
    EXPECT_TRUE(consumer.WaitFor(RDMA_CM_EVENT_DISCONNECTED, kid).has_value());
    EndProcessesAndCheck();
}

}  // namespace
