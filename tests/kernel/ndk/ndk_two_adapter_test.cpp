// NDK consumers on two adapters joined by a wire: a listener on B, a connector on A,
// through the RDMA and iWARP connection managers and the adapters' offloaded TCP; then
// sends, receives, reads, writes, fast registration and invalidation through the NDK
// QPs, and disconnects from each side.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../iwarp/cm_two_adapter_fixture.h"
#include "ndk_consumer.h"
#include "rdma/ndk_connector.h"
#include "rdma/ndk_objects.h"

namespace {

using namespace ndktest;

// The callbacks are static and get only a context pointer, so each test passes its own Calls as
// that context: one for B's side (server) and one for A's (client). The fields are atomic because
// the test polls them while the callbacks change them.
struct Calls {
    std::atomic<int> disconnects{0};
    std::atomic<int> offers{0};
    std::atomic<NDK_CONNECTOR*> offered{nullptr};
    static void Disconnected(PVOID ctx) { ((Calls*)ctx)->disconnects++; }
    static void Offered(PVOID ctx, NDK_CONNECTOR* cn)
    {
        auto* c = (Calls*)ctx;
        // The connector is stored before the count goes up. Connect waits for the count to rise
        // and then reads offered, so the other order could hand it the previous connection's
        // connector.
        c->offered = cn;
        c->offers++;
    }
};

// One side's NDK objects: an adapter, a PD, a CQ, a QP and a registered buffer.
struct Side {
    std::unique_ptr<Consumer> consumer;
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    std::unique_ptr<Buffer> buffer;
    std::atomic<int> notified{0};  // CQ notifications
    // Starts true and is only ever cleared, so a single notification at another IRQL still shows
    // when a test checks it after many rounds.
    std::atomic<bool> notified_at_dispatch{true};
    // ~0u matches no real processor number, so a check made before the first notification fails
    // instead of passing by chance on processor 0.
    std::atomic<ULONG> notified_on{~0u};  // the processor of the last notification
    static void Notify(PVOID ctx, NTSTATUS)
    {
        auto* s = (Side*)ctx;
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) s->notified_at_dispatch = false;
        s->notified_on = KeGetCurrentProcessorNumberEx(nullptr);
        // Counted last: tests wait for this number to change and then read notified_on, which must
        // already belong to the notification they waited for.
        s->notified++;
    }
    PUCHAR bytes() { return buffer->base(); }
    ULONG token() { return mr->Dispatch->NdkGetLocalTokenFromMr(mr); }
    ULONG remote() { return mr->Dispatch->NdkGetRemoteTokenFromMr(mr); }
    // Describes part of this side's registered buffer by its virtual address, which goes with the
    // token of mr. Nothing checks the range: offset + length must stay within kPages * PAGE_SIZE.
    NDK_SGE Sge(ULONG offset, ULONG length)
    {
        NDK_SGE s{};
        s.LogicalAddress = (NDK_LOGICAL_ADDRESS)(ULONG_PTR)(bytes() + offset);
        s.Length = length;
        s.MemoryRegionToken = token();
        return s;
    }
};

class NdkTwoAdapterTest : public iwarptest::CmTwoAdapterTest {
protected:
    // The tests use page offsets up to 3 * PAGE_SIZE, so four pages is the least that works.
    static constexpr ULONG kPages = 4;
    // SetUp reads this through Open, so a derived fixture must set it in its constructor; later is
    // too late. Null asks for no particular processor.
    GROUP_AFFINITY* b_affinity_ = nullptr;  // of B's CQ

    void SetUp() override
    {
        CmTwoAdapterTest::SetUp();
        if (HasFatalFailure()) return;
        // The fixture starts the devices through the test seams, not the NDK start that
        // fills the dispatch records.
        _SetupNdkDispatchTables();
        Open(a_, sa_);
        // A failed ASSERT in Open leaves Open only, so B is still opened after a failure on A. The
        // test body is then skipped, and TearDown copes with sides that are only partly built.
        Open(b_, sb_);
    }
    void TearDown() override
    {
        // A test that stopped early leaves connections: they go before their QPs.
        // Connectors before the listener they came from.
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            EXPECT_EQ(it->first->consumer->Close(it->second), STATUS_SUCCESS);
        }
        // The sides go after the connectors and listeners, which use their QPs and adapters, and
        // before the base fixture takes down the machine they run on.
        for (Side* s : {&sa_, &sb_}) CloseSide(*s);
        CmTwoAdapterTest::TearDown();
    }

    void Open(iwarptest::CmHost& host, Side& s)
    {
        NicCtx* n = nic(host.adapter);
        s.consumer = std::make_unique<Consumer>(machine(), n);
        ASSERT_EQ(s.consumer->Open(G7Ndk_Version(), n->NetIfIndex), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(s.consumer->CreatePd(&s.pd), STATUS_SUCCESS);
        // The Side itself is the context for Notify, so it must stay at the same address for as
        // long as the CQ lives; that is why the sides are fixture members. Only B's CQ takes the
        // affinity.
        ASSERT_EQ(s.consumer->CreateCq(64, &s.cq, &s == &sb_ ? b_affinity_ : nullptr, Side::Notify, &s),
                  STATUS_SUCCESS);
        // One CQ serves both receives and sends, so Results returns the two kinds mixed in order
        // of completion. The Side passed here comes back as QPContext in each result.
        ASSERT_EQ(s.consumer->CreateQp(s.pd, s.cq, s.cq, &s, &s.qp), STATUS_SUCCESS);
        s.buffer = std::make_unique<Buffer>(kPages);
        ASSERT_EQ(s.consumer->CreateMr(s.pd, false, &s.mr), STATUS_SUCCESS);
        // The whole buffer is registered once, with remote read and write allowed, so the other
        // side can reach any part of it with the token from remote().
        ASSERT_EQ(s.consumer->Register(s.mr, s.buffer->Mdl(0, kPages * PAGE_SIZE), kPages * PAGE_SIZE,
                                       NDK_MR_FLAG_ALLOW_LOCAL_WRITE | NDK_MR_FLAG_ALLOW_REMOTE_READ |
                                           NDK_MR_FLAG_ALLOW_REMOTE_WRITE),
                  STATUS_SUCCESS);
    }
    void CloseSide(Side& s)
    {
        // Nothing was created on this side if its adapter never opened.
        if (s.consumer == nullptr || s.consumer->adapter() == nullptr) return;
        // Closed in reverse of their dependencies: the MR and the QP were made from the PD, and
        // the QP reports to the CQ. Null entries are those that Open never reached or that a test
        // closed and set to null.
        for (NDK_OBJECT_HEADER* o : {H(s.mr), H(s.qp), H(s.cq), H(s.pd)})
            if (o != nullptr) {
                EXPECT_EQ(s.consumer->Close(o), STATUS_SUCCESS);
            }
        EXPECT_EQ(s.consumer->CloseAdapter(), NDIS_STATUS_SUCCESS);
        // The memory goes only after the MR that covers it is closed and the adapter with it.
        s.buffer.reset();
    }

    // Waits for `count` results on the side's CQ (machine time passing).
    std::vector<NDK_RESULT> Results(Side& s, size_t count, g7::Ticks limit = g7::Seconds(5))
    {
        // May return fewer than count when the limit runs out, so callers check the size. It may
        // also return more, since a poll takes up to 8: with 3 results waiting, a call for 1
        // returns all 3. A large count with a short limit serves to empty the CQ.
        std::vector<NDK_RESULT> all;
        // Advance, not Drain: a connector's work item waits for its connection's events
        // for as long as it takes, and a drain would wait with it while time runs on.
        for (g7::Ticks t = 0; t < limit && all.size() < count; t += g7::Milliseconds(1)) {
            NDK_RESULT r[8];
            const ULONG n = s.cq->Dispatch->NdkGetCqResults(s.cq, r, 8);
            for (ULONG i = 0; i < n; i++) all.push_back(r[i]);
            // Time moves only while results are still missing, so results that already wait are
            // taken without the machine running on.
            if (all.size() < count) machine().Advance(g7::Milliseconds(1));
        }
        return all;
    }
    // Checks before each 1 ms step of machine time and once more after the last, so a condition
    // that comes true in the final step still counts. False means the limit passed.
    bool Until(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(5))
    {
        for (g7::Ticks t = 0; t < limit; t += g7::Milliseconds(1)) {
            if (done()) return true;
            machine().Advance(g7::Milliseconds(1));
        }
        return done();
    }

    // A connection from A's QP to B's listener on 10.9.0.2:445 (5445 on the wire).
    struct Connection {
        NDK_CONNECTOR* active = nullptr;
        NDK_CONNECTOR* passive = nullptr;
    };
    // Runs the whole handshake: A's connect stays pending until B's listener offers a connector, B
    // accepts on it, and A then completes the connect. It returns a value, so it can only use
    // EXPECT, and goes on after most failures; callers check passive before using the connection.
    Connection Connect(Calls& server, Calls& client)
    {
        Connection c;
        EXPECT_EQ(sa_.consumer->adapter()->Dispatch->NdkCreateConnector(sa_.consumer->adapter(), Done::Create,
                                                                        nullptr, &c.active),
                  STATUS_SUCCESS);
        // Recorded at once, so that TearDown closes the connector if a later step of the handshake
        // fails.
        Opened(sa_, H(c.active));
        const SOCKADDR_INET src = g7::InetAddress("10.9.0.1", 0);
        const SOCKADDR_INET dst = g7::InetAddress("10.9.0.2", 445);
        const std::string hello = "ndk hello";
        Done connected;
        // One Calls may serve several connections, so the wait below is for a rise above this
        // count and not for a fixed number.
        const int offers = server.offers;
        EXPECT_EQ(c.active->Dispatch->NdkConnect(c.active, sa_.qp, (const SOCKADDR*)&src, 16, (const SOCKADDR*)&dst,
                                                 16, 8, 8, hello.data(), (ULONG)hello.size(), Done::Request,
                                                 &connected),
                  STATUS_PENDING);
        EXPECT_TRUE(Until([&] { return server.offers > offers; })) << "the request reaches B's listener";
        c.passive = server.offered;
        if (c.passive == nullptr) return c;
        Opened(sb_, H(c.passive));
        char data[64] = {};
        ULONG len = sizeof(data), ird = 0, ord = 0;
        EXPECT_EQ(c.passive->Dispatch->NdkGetConnectionData(c.passive, &ird, &ord, data, &len), STATUS_SUCCESS);
        // The greeting is 9 characters long. Data longer than that is compared by its first 9
        // bytes only; shorter data fails the comparison.
        EXPECT_EQ(std::string(data, len > 9 ? 9 : len), hello) << "the request carries the consumer's data";
        Done accepted;
        // B's disconnect callback is registered here, as part of the accept. The 9 leaves out the
        // terminating zero of the reply.
        EXPECT_EQ(c.passive->Dispatch->NdkAccept(c.passive, sb_.qp, 8, 8, "ndk reply", 9, Calls::Disconnected,
                                                 &server, Done::Request, &accepted),
                  STATUS_PENDING);
        EXPECT_TRUE(WaitFor(machine(), accepted, g7::Seconds(10)));
        EXPECT_TRUE(WaitFor(machine(), connected, g7::Seconds(10)));
        EXPECT_EQ(accepted.status, STATUS_SUCCESS);
        EXPECT_EQ(connected.status, STATUS_SUCCESS);
        if (HasFailure())
            for (const auto& r : g7::TraceRecords(machine())) printf("  trace: %s\n", r.text.c_str());
        // A's disconnect callback is registered only at this step, so the client counts no
        // disconnect that comes before it.
        EXPECT_EQ(c.active->Dispatch->NdkCompleteConnect(c.active, Calls::Disconnected, &client, Consumer::Ignore,
                                                         nullptr),
                  STATUS_SUCCESS);
        return c;
    }
    NTSTATUS Disconnect(NDK_CONNECTOR* cn)
    {
        Done d;
        return ndktest::Settle(machine(), cn->Dispatch->NdkDisconnect(cn, Done::Request, &d), d);
    }
    // Reads the adapter's own counter of active connections from its context, under the lock that
    // guards it, to see the driver's view of the connection apart from what the consumers were
    // told.
    LONG64 Active(Side& s)
    {
        NicCtx* n = s.consumer->adapter() != nullptr ? ((G7NDK_ADAPTER*)s.consumer->adapter())->Nic : nullptr;
        KIRQL old;
        KeAcquireSpinLock(&n->NdkLock, &old);
        const LONG64 v = (LONG64)n->NdkCounters[G7NDK_COUNTER_ACTIVE_CONNECTION];
        KeReleaseSpinLock(&n->NdkLock, old);
        return v;
    }

    // The order of recording matters: Listen records its listener before Connect records
    // connectors, and TearDown walks the list backwards.
    void Opened(Side& s, NDK_OBJECT_HEADER* o) { open_.push_back({&s, o}); }
    // Closes a recorded object before TearDown would. An object that was never recorded, or was
    // already closed this way, gives STATUS_INVALID_PARAMETER.
    NTSTATUS CloseOpened(NDK_OBJECT_HEADER* o, g7::Ticks limit = kWatchdog)
    {
        for (size_t i = 0; i < open_.size(); i++)
            if (open_[i].second == o) {
                Side* s = open_[i].first;
                // Removed before the close, so that TearDown does not close it a second time even
                // if this close fails. The side is copied out first because the erase destroys the
                // entry.
                open_.erase(open_.begin() + (long)i);
                return s->consumer->Close(o, limit);
            }
        return STATUS_INVALID_PARAMETER;
    }
    // Returns null only when the listener can't be created. If NdkListen fails, the failure is
    // recorded and the listener is still returned.
    NDK_LISTENER* Listen(Calls& server)
    {
        NDK_LISTENER* ln = nullptr;
        EXPECT_EQ(sb_.consumer->adapter()->Dispatch->NdkCreateListener(sb_.consumer->adapter(), Calls::Offered,
                                                                        &server, Done::Create, nullptr, &ln),
                  STATUS_SUCCESS);
        if (ln == nullptr) return nullptr;
        Opened(sb_, H(ln));
        const SOCKADDR_INET at = g7::InetAddress("10.9.0.2", 445);
        Done listening;
        EXPECT_EQ(ndktest::Settle(machine(), ln->Dispatch->NdkListen(ln, (const SOCKADDR*)&at, 16, Done::Request,
                                                                    &listening),
                                  listening),
                  STATUS_SUCCESS);
        return ln;
    }

    Side sa_, sb_;
    std::vector<std::pair<Side*, NDK_OBJECT_HEADER*>> open_;  // connectors and listeners, closed first
};

TEST_F(NdkTwoAdapterTest, ConnectAcceptAndDisconnectFromEachSide)
{
    Calls server, client;
    NDK_LISTENER* ln = Listen(server);
    ASSERT_NE(ln, nullptr);
    // Both connections come through the same listener, which shows that it goes on offering
    // connectors after one has ended.
    for (int way = 0; way < 2; way++) {
        SCOPED_TRACE(way == 0 ? "A disconnects" : "B disconnects");
        Connection c = Connect(server, client);
        ASSERT_NE(c.passive, nullptr);
        EXPECT_EQ(Active(sa_), 1);
        EXPECT_EQ(Active(sb_), 1);
        SOCKADDR_INET peer{};
        ULONG plen = sizeof(peer);
        EXPECT_EQ(c.active->Dispatch->NdkGetPeerAddress(c.active, (SOCKADDR*)&peer, &plen), STATUS_SUCCESS);
        EXPECT_EQ(RtlUshortByteSwap(peer.Ipv4.sin_port), 5445) << "445 is 5445 on the wire";
        // Zeroed because the reply arrives without a terminator: 9 bytes in a buffer of 16 leave
        // zeros behind them, which the string comparison needs.
        char reply[16] = {};
        ULONG rlen = sizeof(reply);
        EXPECT_EQ(c.active->Dispatch->NdkGetConnectionData(c.active, nullptr, nullptr, reply, &rlen), STATUS_SUCCESS);
        EXPECT_STREQ(reply, "ndk reply");

        // The end: the other side's consumer hears of it once; this side's never.
        NDK_CONNECTOR* ender = way == 0 ? c.active : c.passive;
        Calls& other = way == 0 ? server : client;
        Calls& self = way == 0 ? client : server;
        // The counts carry over between rounds. In the first, server goes from 0 to 1 and client
        // stays 0; in the second, client goes from 0 to 1 and server stays at the 1 it already
        // had. So the other side is compared with 1 and this side with its earlier value.
        const int self_before = self.disconnects;
        EXPECT_EQ(Disconnect(ender), STATUS_SUCCESS);
        EXPECT_TRUE(Until([&] { return other.disconnects.load() == 1; }));
        // Both adapters must have let go of the connection before the next round, which expects
        // each count to be exactly 1 again.
        EXPECT_TRUE(Until([&] { return Active(sa_) == 0 && Active(sb_) == 0; }));
        EXPECT_EQ(self.disconnects.load(), self_before) << "this side's own disconnect calls nothing";
        // A connector whose connection is over can't be completed again, whichever side ended it.
        EXPECT_EQ(c.active->Dispatch->NdkCompleteConnect(c.active, Calls::Disconnected, &client, Consumer::Ignore,
                                                         nullptr),
                  STATUS_CONNECTION_INVALID);
        EXPECT_EQ(CloseOpened(H(c.active)), STATUS_SUCCESS);
        EXPECT_EQ(CloseOpened(H(c.passive)), STATUS_SUCCESS);
        // A QP whose connection ended is in error: each side takes a fresh one.
        for (Side* s : {&sa_, &sb_}) {
            EXPECT_EQ(s->consumer->Close(H(s->qp)), STATUS_SUCCESS);
            // Cleared so that CloseSide does not close the old QP again if creating the new one
            // fails.
            s->qp = nullptr;
            ASSERT_EQ(s->consumer->CreateQp(s->pd, s->cq, s->cq, s, &s->qp), STATUS_SUCCESS);
            (void)Results(*s, 64, g7::Milliseconds(5));
        }
    }
    EXPECT_EQ(CloseOpened(H(ln)), STATUS_SUCCESS);
    // With the connectors and the listener closed, neither host may keep an endpoint from the two
    // connections.
    EXPECT_TRUE(Until([&] { return LiveEndpoints(a_) == 0 && LiveEndpoints(b_) == 0; }));
}

// The steps share the two buffers, so each uses its own place: the SEND goes from A's page 0 to
// B's, the WRITE from A's page 1 to B's page 2, the READ from B's page 3 to A's page 2, and the
// logical SEND from A's page 3 to B's offset 0x800. Request contexts count up from 1 to tie each
// result to its request.
TEST_F(NdkTwoAdapterTest, SendReceiveReadWriteFastRegisterAndInvalidate)
{
    Calls server, client;
    ASSERT_NE(Listen(server), nullptr);
    Connection c = Connect(server, client);
    ASSERT_NE(c.passive, nullptr);

    // A SEND into a posted receive.
    for (int i = 0; i < 64; i++) sa_.bytes()[i] = (UCHAR)(0x40 + i);
    NDK_SGE recv = sb_.Sge(0, 256);
    // The receive is posted before the SEND, which needs one waiting when it arrives. It offers
    // 256 bytes for a message of 64, so the byte count below must be the message's length and not
    // the buffer's.
    ASSERT_EQ(sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)1, &recv, 1), STATUS_SUCCESS);
    NDK_SGE send = sa_.Sge(0, 64);
    ASSERT_EQ(sa_.qp->Dispatch->NdkSend(sa_.qp, (PVOID)2, &send, 1, 0), STATUS_SUCCESS);
    auto rb = Results(sb_, 1);
    auto ra = Results(sa_, 1);
    ASSERT_EQ(rb.size(), 1u);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(rb[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(rb[0].BytesTransferred, 64u);
    EXPECT_EQ(rb[0].QPContext, &sb_);
    EXPECT_EQ(rb[0].RequestContext, (PVOID)1);
    EXPECT_EQ(ra[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(ra[0].RequestContext, (PVOID)2);
    EXPECT_EQ(memcmp(sb_.bytes(), sa_.bytes(), 64), 0);

    // A WRITE into B's region, and a READ from it.
    for (int i = 0; i < 512; i++) sa_.bytes()[PAGE_SIZE + i] = (UCHAR)(i * 7);
    NDK_SGE w = sa_.Sge(PAGE_SIZE, 512);
    // Only A's CQ is read afterwards: a WRITE completes at the side that asked for it, and B's
    // consumer gets no result.
    ASSERT_EQ(sa_.qp->Dispatch->NdkWrite(sa_.qp, (PVOID)3, &w, 1, (ULONG64)(ULONG_PTR)(sb_.bytes() + 2 * PAGE_SIZE),
                                         sb_.remote(), 0),
              STATUS_SUCCESS);
    ra = Results(sa_, 1);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(ra[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(memcmp(sb_.bytes() + 2 * PAGE_SIZE, sa_.bytes() + PAGE_SIZE, 512), 0) << "B holds A's bytes";
    for (int i = 0; i < 300; i++) sb_.bytes()[3 * PAGE_SIZE + i] = (UCHAR)(0xA0 ^ i);
    NDK_SGE r = sa_.Sge(2 * PAGE_SIZE, 300);
    // The arguments have the same form as for NdkWrite, but the data flows the other way: the SGE
    // names where the bytes land on A, and the remote address and token name their source on B.
    ASSERT_EQ(sa_.qp->Dispatch->NdkRead(sa_.qp, (PVOID)4, &r, 1, (ULONG64)(ULONG_PTR)(sb_.bytes() + 3 * PAGE_SIZE),
                                        sb_.remote(), 0),
              STATUS_SUCCESS);
    ra = Results(sa_, 1);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(ra[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(ra[0].BytesTransferred, 300u);
    EXPECT_EQ(memcmp(sa_.bytes() + 2 * PAGE_SIZE, sb_.bytes() + 3 * PAGE_SIZE, 300), 0) << "A holds B's bytes";

    // A SEND from logical addresses with the privileged token.
    NDK_ADAPTER* na = sa_.consumer->adapter();
    PMDL page3 = sa_.buffer->Mdl(3 * PAGE_SIZE + 0x10, 80);
    std::vector<ULONG64> lam_a(4);
    // lam_size tells NdkBuildLam how much room the mapping has, here 4 * 8 = 32 bytes. Elements of
    // ULONG64 give the storage the alignment the mapping needs.
    ULONG lam_size = (ULONG)(lam_a.size() * 8), fbo = 0;
    auto* lam = (NDK_LOGICAL_ADDRESS_MAPPING*)lam_a.data();
    ASSERT_EQ(na->Dispatch->NdkBuildLam(na, page3, 80, nullptr, nullptr, lam, &lam_size, &fbo), STATUS_SUCCESS);
    ULONG privileged = 0;
    ASSERT_EQ(sa_.pd->Dispatch->NdkGetPrivilegedMemoryRegionToken(sa_.pd, &privileged), STATUS_SUCCESS);
    for (int i = 0; i < 80; i++) sa_.bytes()[3 * PAGE_SIZE + 0x10 + i] = (UCHAR)(0x5A + i);
    recv = sb_.Sge(0x800, 128);
    ASSERT_EQ(sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)5, &recv, 1), STATUS_SUCCESS);
    NDK_SGE logical{};
    // The 80 bytes start at 0x10 in their page and end well inside it, so one page address is
    // enough; fbo adds the offset of the first byte within that page.
    logical.LogicalAddress = lam->AdapterPageAddress[0] + fbo;
    logical.Length = 80;
    // The token of mr goes with the buffer's virtual addresses; the PD's privileged token is what
    // lets an SGE carry a logical address instead.
    logical.MemoryRegionToken = privileged;
    ASSERT_EQ(sa_.qp->Dispatch->NdkSend(sa_.qp, (PVOID)6, &logical, 1, 0), STATUS_SUCCESS);
    rb = Results(sb_, 1);
    ra = Results(sa_, 1);
    ASSERT_EQ(rb.size(), 1u);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(rb[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(rb[0].BytesTransferred, 80u);
    EXPECT_EQ(memcmp(sb_.bytes() + 0x800, sa_.bytes() + 3 * PAGE_SIZE + 0x10, 80), 0);
    // Released only once A's result is in, because until then the adapter may still read through
    // these addresses.
    na->Dispatch->NdkReleaseLam(na, lam);

    // B fast-registers two pages of its buffer for remote writes; A writes through the
    // new token; once B invalidates it, A's next write is refused.
    NDK_ADAPTER* nb = sb_.consumer->adapter();
    NDK_MR* fr = nullptr;
    ASSERT_EQ(sb_.consumer->CreateMr(sb_.pd, true, &fr), STATUS_SUCCESS);
    Done ready;
    // Prepares the MR for at most 2 pages with remote access allowed. This must finish before a
    // fast registration that uses the MR is posted.
    ASSERT_EQ(ndktest::Settle(machine(), fr->Dispatch->NdkInitializeFastRegisterMr(fr, 2, TRUE, Done::Request, &ready),
                              ready),
              STATUS_SUCCESS);
    PMDL two = sb_.buffer->Mdl(2 * PAGE_SIZE, 2 * PAGE_SIZE);
    std::vector<ULONG64> lam_b(4);
    // Set again because the earlier NdkBuildLam call was given its address and may have changed
    // it.
    lam_size = (ULONG)(lam_b.size() * 8);
    auto* lb = (NDK_LOGICAL_ADDRESS_MAPPING*)lam_b.data();
    ASSERT_EQ(nb->Dispatch->NdkBuildLam(nb, two, 2 * PAGE_SIZE, nullptr, nullptr, lb, &lam_size, &fbo), STATUS_SUCCESS);
    const ULONG64 base_va = 0x7700000000ull;  // the consumer's choice: any address
    // The first-byte offset is 0 because the range starts at the beginning of a page, so the two
    // page addresses cover the 2 * PAGE_SIZE bytes exactly.
    ASSERT_EQ(sb_.qp->Dispatch->NdkFastRegister(sb_.qp, (PVOID)7, fr, 2, lb->AdapterPageAddress, 0, 2 * PAGE_SIZE,
                                                (const VOID*)base_va,
                                                NDK_OP_FLAG_ALLOW_REMOTE_WRITE | NDK_OP_FLAG_ALLOW_LOCAL_WRITE),
              STATUS_SUCCESS);
    rb = Results(sb_, 1);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(rb[0].RequestContext, (PVOID)7);
    // Kept by value, since the same token is used again after the invalidation to show that it no
    // longer works.
    const ULONG token = fr->Dispatch->NdkGetRemoteTokenFromMr(fr);
    for (int i = 0; i < 200; i++) sa_.bytes()[i] = (UCHAR)(0x11 * i);
    w = sa_.Sge(0, 200);
    // The address counts from base_va, not from B's buffer. With 4 KB pages it is 0x7700001020:
    // one page and 0x20 bytes into the region, whose first page is page 2 of the buffer, so the
    // bytes land in page 3 at 0x20.
    ASSERT_EQ(sa_.qp->Dispatch->NdkWrite(sa_.qp, (PVOID)8, &w, 1, base_va + PAGE_SIZE + 0x20, token, 0),
              STATUS_SUCCESS);
    ra = Results(sa_, 1);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_EQ(ra[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(memcmp(sb_.bytes() + 3 * PAGE_SIZE + 0x20, sa_.bytes(), 200), 0) << "written through the new token";
    ASSERT_EQ(sb_.qp->Dispatch->NdkInvalidate(sb_.qp, (PVOID)9, H(fr), 0), STATUS_SUCCESS);
    rb = Results(sb_, 1);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0].Status, STATUS_SUCCESS);
    memset(sb_.bytes() + 3 * PAGE_SIZE, 0, 0x400);
    // Posting still succeeds, as A's side can't tell that B has dropped the token; the refusal
    // comes back in the result.
    ASSERT_EQ(sa_.qp->Dispatch->NdkWrite(sa_.qp, (PVOID)10, &w, 1, base_va + PAGE_SIZE + 0x20, token, 0),
              STATUS_SUCCESS);
    ra = Results(sa_, 1);
    ASSERT_EQ(ra.size(), 1u);
    EXPECT_NE(ra[0].Status, STATUS_SUCCESS) << "an invalidated token takes no write";
    EXPECT_EQ(sb_.bytes()[3 * PAGE_SIZE + 0x20], 0);
    nb->Dispatch->NdkReleaseLam(nb, lb);
    // The refused write ends the connection: a consumer hears of it once; closing the
    // connectors waits for the adapters' abort of it.
    EXPECT_TRUE(Until([&] { return server.disconnects.load() + client.disconnects.load() >= 1; }, g7::Seconds(30)));
    // Either side may be the one that hears of it, or both, so the wait above takes the sum while
    // these limits hold each side to one call.
    EXPECT_LE(server.disconnects.load(), 1);
    EXPECT_LE(client.disconnects.load(), 1);
    EXPECT_EQ(CloseOpened(H(c.active), g7::Seconds(30)), STATUS_SUCCESS);
    EXPECT_EQ(CloseOpened(H(c.passive), g7::Seconds(30)), STATUS_SUCCESS);
    (void)Results(sb_, 64, g7::Milliseconds(50));
    // This MR is neither part of the Side nor recorded in open_, so the test must close it itself,
    // before TearDown closes the PD it was made from.
    EXPECT_EQ(sb_.consumer->Close(H(fr)), STATUS_SUCCESS);
}

// Arming races the completion it waits for: the consumer arms B's CQ before, around or
// after A's SEND lands; each arming with a completion behind it brings exactly one
// notification, at DISPATCH_LEVEL.
TEST_F(NdkTwoAdapterTest, EachArmingAgainstACompletionNotifiesOnce)
{
    Calls server, client;
    ASSERT_NE(Listen(server), nullptr);
    Connection c = Connect(server, client);
    ASSERT_NE(c.passive, nullptr);
    // Gives 40 rounds to each of the three timings.
    constexpr int kRounds = 120;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE(round);
        NDK_SGE recv = sb_.Sge(0, 64);
        ASSERT_EQ(sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)(ULONG_PTR)(round + 1), &recv, 1), STATUS_SUCCESS);
        const int before = sb_.notified;
        // Before the SEND, right after it, or a little later (the completion racing in).
        const int when = round % 3;
        if (when == 0) sb_.cq->Dispatch->NdkArmCq(sb_.cq, NDK_CQ_NOTIFY_ANY);
        NDK_SGE send = sa_.Sge(0, 16);
        ASSERT_EQ(sa_.qp->Dispatch->NdkSend(sa_.qp, nullptr, &send, 1, 0), STATUS_SUCCESS);
        // The delay varies as well: the rounds that come here are 2, 5, 8, 11 and so on, and their
        // remainders by 7 run through 2, 5, 1, 4, 0, 3, 6, so each delay from 0 to 6 microseconds
        // is tried.
        if (when == 2) machine().Advance(g7::Microseconds(round % 7));
        // The completion may already be in the CQ by now. The arming must then notify for it at
        // once, or a consumer that arms after its last poll would sleep on a result that is
        // waiting.
        if (when != 0) sb_.cq->Dispatch->NdkArmCq(sb_.cq, NDK_CQ_NOTIFY_ANY);
        ASSERT_TRUE(Until([&] { return sb_.notified.load() == before + 1; })) << "one notification per arming";
        // The result is taken before the next round, as one left in the CQ could set off that
        // round's arming before its own SEND arrives.
        auto r = Results(sb_, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].RequestContext, (PVOID)(ULONG_PTR)(round + 1));
        ASSERT_EQ(Results(sa_, 1).size(), 1u);
        // Gives a wrong second notification time to show up before the count is checked again.
        machine().Advance(g7::Microseconds(50));
        EXPECT_EQ(sb_.notified.load(), before + 1) << "and no second one";
    }
    EXPECT_TRUE(sb_.notified_at_dispatch.load());
    EXPECT_EQ(Disconnect(c.active), STATUS_SUCCESS);
}

// A CQ armed for solicited completions sleeps through plain ones, whether they land
// after the arming or already wait in it, and wakes for the first SEND that asks for the
// event.
TEST_F(NdkTwoAdapterTest, ASolicitedArmingWakesOnlyForASolicitedSend)
{
    Calls server, client;
    ASSERT_NE(Listen(server), nullptr);
    Connection c = Connect(server, client);
    ASSERT_NE(c.passive, nullptr);
    for (bool waiting_first : {false, true}) {
        SCOPED_TRACE(waiting_first ? "a plain completion already waits" : "a plain completion lands after the arming");
        // One receive for the plain SEND and one for the solicited SEND. They are used up in the
        // order posted, which is why the results must carry contexts 1 and then 2.
        NDK_SGE recv[2] = {sb_.Sge(0, 64), sb_.Sge(64, 64)};
        ASSERT_EQ(sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)1, &recv[0], 1), STATUS_SUCCESS);
        ASSERT_EQ(sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)2, &recv[1], 1), STATUS_SUCCESS);
        const int before = sb_.notified;
        NDK_SGE send = sa_.Sge(0, 16);
        if (!waiting_first) sb_.cq->Dispatch->NdkArmCq(sb_.cq, NDK_CQ_NOTIFY_SOLICITED);
        ASSERT_EQ(sa_.qp->Dispatch->NdkSend(sa_.qp, nullptr, &send, 1, 0), STATUS_SUCCESS);
        ASSERT_EQ(Results(sa_, 1).size(), 1u);
        // A's result says nothing about B's CQ, so this gives the completion time to land there.
        // Nobody polls B's CQ until the end of the round, so the plain completion stays in it.
        machine().Advance(g7::Microseconds(200));
        if (waiting_first) {
            sb_.cq->Dispatch->NdkArmCq(sb_.cq, NDK_CQ_NOTIFY_SOLICITED);
            machine().Advance(g7::Microseconds(200));
        }
        EXPECT_EQ(sb_.notified.load(), before) << "a plain SEND wakes no solicited arming";
        // The CQ is not armed again here: the arming from before must have outlived the plain SEND
        // for this one to notify.
        ASSERT_EQ(sa_.qp->Dispatch->NdkSend(sa_.qp, nullptr, &send, 1, NDK_OP_FLAG_SEND_AND_SOLICIT_EVENT),
                  STATUS_SUCCESS);
        ASSERT_TRUE(Until([&] { return sb_.notified.load() == before + 1; })) << "the solicited SEND wakes it";
        ASSERT_EQ(Results(sa_, 1).size(), 1u);
        auto r = Results(sb_, 2);
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].RequestContext, (PVOID)1);
        EXPECT_EQ(r[1].RequestContext, (PVOID)2);
        machine().Advance(g7::Microseconds(50));
        EXPECT_EQ(sb_.notified.load(), before + 1) << "and no second time";
    }
    EXPECT_EQ(Disconnect(c.active), STATUS_SUCCESS);
}

// A CQ asked for processors 4 and 5 (mask 0x30) of a machine that has them takes the
// first, 4: its notifications run there.
class NdkEightProcessorTest : public NdkTwoAdapterTest {
protected:
    // Done in the constructor because SetUp uses both values: the machine is started with the
    // processor count, and Open creates B's CQ with the affinity. The group stays 0 from the
    // member's initializer.
    NdkEightProcessorTest()
    {
        boot_config_.processors_per_group = {8};
        affinity_.Mask = 0x30;
        b_affinity_ = &affinity_;
    }
    GROUP_AFFINITY affinity_{};
};

TEST_F(NdkEightProcessorTest, ACqNotifiesOnTheFirstProcessorOfItsAffinity)
{
    ASSERT_EQ(machine().processor_count(), 8);
    // Checks the choice made when the CQ was created, before any traffic; the rounds below check
    // that notifications really run there.
    EXPECT_EQ(((G7NDK_CQ_CTX*)sb_.cq)->Processor.Number, 4);
    Calls server, client;
    ASSERT_NE(Listen(server), nullptr);
    Connection c = Connect(server, client);
    ASSERT_NE(c.passive, nullptr);
    // Each arming brings one notification, so the rounds arm again to see that later notifications
    // stay on the same processor.
    for (int round = 0; round < 3; round++) {
        NDK_SGE recv = sb_.Sge(0, 64);
        ASSERT_EQ(sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)(ULONG_PTR)(round + 1), &recv, 1), STATUS_SUCCESS);
        const int before = sb_.notified;
        sb_.cq->Dispatch->NdkArmCq(sb_.cq, NDK_CQ_NOTIFY_ANY);
        NDK_SGE send = sa_.Sge(0, 16);
        ASSERT_EQ(sa_.qp->Dispatch->NdkSend(sa_.qp, nullptr, &send, 1, 0), STATUS_SUCCESS);
        ASSERT_TRUE(Until([&] { return sb_.notified.load() == before + 1; }));
        EXPECT_EQ(sb_.notified_on.load(), 4u);
        ASSERT_EQ(Results(sb_, 1).size(), 1u);
        ASSERT_EQ(Results(sa_, 1).size(), 1u);
    }
    EXPECT_EQ(Disconnect(c.active), STATUS_SUCCESS);
}

}  // namespace
