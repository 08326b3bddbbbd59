// The endpoint library over qvg7ndis's NDK provider: two adapters joined by a wire, the
// library's endpoint on A reaching its NDK adapter through Winsock Kernel and connecting
// to a test listener on B (NDK objects made by hand), sends both ways, B's RDMA write
// and read of a buffer A registered, the release that withdraws the token, and
// disconnects from each side.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../kernel/iwarp/cm_two_adapter_fixture.h"
#include "ndk_consumer.h"
#include "ndksock_internal.h"
#include "rdma/ndk_connector.h"
#include "rdma/ndk_objects.h"

namespace {

using namespace ndktest;


struct Listening {
    std::atomic<int> offers{0};
    std::atomic<NDK_CONNECTOR*> offered{nullptr};
    std::atomic<int> disconnects{0};
    static void Offered(PVOID ctx, NDK_CONNECTOR* cn)
    {
        auto* l = static_cast<Listening*>(ctx);
        l->offered = cn;
        l->offers++;
    }
    static void Disconnected(PVOID ctx) { static_cast<Listening*>(ctx)->disconnects++; }
};

// What A's endpoint handed its consumer.
struct Seen {
    std::atomic<int> disconnects{0};
    std::mutex mu;
    std::vector<std::string> received;
    static void OnDisconnect(PVOID ctx) { static_cast<Seen*>(ctx)->disconnects++; }
    static void OnReceive(PVOID ctx, PVOID data, ULONG bytes, UCHAR, ULONG)
    {
        auto* s = static_cast<Seen*>(ctx);
        std::lock_guard<std::mutex> lk(s->mu);
        s->received.emplace_back(static_cast<char*>(data), bytes);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lk(mu);
        return received.size();
    }
};

struct SendDone {
    std::atomic<int> calls{0};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    static void Routine(NTSTATUS status, PVOID ctx)
    {
        auto* d = static_cast<SendDone*>(ctx);
        d->status = status;
        d->calls++;
    }
};

class EndpointOverNdkTest : public iwarptest::CmTwoAdapterTest {
protected:
    static constexpr ULONG kPages = 4;

    void SetUp() override
    {
        // The capture check (rdmaep_capture_check.sh) has one case write its wire to a file.
        if (const char* path = std::getenv("RDMAEP_CAPTURE")) {
            std::string why;
            capture_ = g7::PcapFile::Create(path, g7::PcapFile::kNoBound, &why);
            ASSERT_NE(capture_, nullptr) << why;
        }
        CmTwoAdapterTest::SetUp();
        if (HasFatalFailure()) return;
        _SetupNdkDispatchTables();
        ASSERT_EQ(NdkSockInitialize(), STATUS_SUCCESS);
        // The simulated device has 256 memory regions in all and queue memory for depths
        // far below its largest: an endpoint takes 64 regions, 64 receives, 128 sends.
        const NdkSockLimits caps = {64, 128, 64};
        NdkSockSetLimits(&caps, sizeof(caps));
        NicCtx* n = nic(b_.adapter);
        b_consumer_ = std::make_unique<Consumer>(machine(), n);
        ASSERT_EQ(b_consumer_->Open(G7Ndk_Version(), n->NetIfIndex), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(b_consumer_->CreatePd(&b_pd_), STATUS_SUCCESS);
        ASSERT_EQ(b_consumer_->CreateCq(64, &b_cq_), STATUS_SUCCESS);
        ASSERT_EQ(b_consumer_->CreateQp(b_pd_, b_cq_, b_cq_, this, &b_qp_), STATUS_SUCCESS);
        b_buffer_ = std::make_unique<Buffer>(kPages);
        ASSERT_EQ(b_consumer_->CreateMr(b_pd_, false, &b_mr_), STATUS_SUCCESS);
        ASSERT_EQ(b_consumer_->Register(b_mr_, b_buffer_->Mdl(0, kPages * PAGE_SIZE), kPages * PAGE_SIZE,
                                        NDK_MR_FLAG_ALLOW_LOCAL_WRITE),
                  STATUS_SUCCESS);
        NDK_ADAPTER* ba = b_consumer_->adapter();
        ASSERT_EQ(ba->Dispatch->NdkCreateListener(ba, Listening::Offered, &listening_, Done::Create, nullptr,
                                                  &listener_),
                  STATUS_SUCCESS);
        const SOCKADDR_INET at = g7::InetAddress("10.9.0.2", 445);
        Done listened;
        ASSERT_EQ(ndktest::Settle(machine(),
                         listener_->Dispatch->NdkListen(listener_, (const SOCKADDR*)&at, 16, Done::Request, &listened),
                         listened),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (endpoint_ != nullptr) NdkSockClose(endpoint_);
        if (b_consumer_ != nullptr && b_consumer_->adapter() != nullptr) {
            // A connection the peer's error ended closes once the connection's own close
            // has run its course, which may take until its timer (60 s) runs out.
            if (passive_ != nullptr) {
                EXPECT_EQ(b_consumer_->Close(H(passive_), g7::Seconds(90)), STATUS_SUCCESS);
            }
            for (NDK_OBJECT_HEADER* o : {H(listener_), H(b_mr_), H(b_qp_), H(b_cq_), H(b_pd_)})
                if (o != nullptr) {
                    EXPECT_EQ(b_consumer_->Close(o), STATUS_SUCCESS);
                }
            EXPECT_EQ(b_consumer_->CloseAdapter(), NDIS_STATUS_SUCCESS);
        }
        b_buffer_.reset();
        NdkSockCleanup();
        NdkSockGlobalState.Limits = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        CmTwoAdapterTest::TearDown();
    }

    bool Until(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10),
               g7::Ticks step = g7::Milliseconds(1))
    {
        for (g7::Ticks t = 0; t < limit; t += step) {
            if (done()) return true;
            machine().Advance(step);
        }
        return done();
    }
    std::vector<NDK_RESULT> Results(size_t count, g7::Ticks limit = g7::Seconds(5))
    {
        std::vector<NDK_RESULT> all;
        for (g7::Ticks t = 0; t < limit && all.size() < count; t += g7::Milliseconds(1)) {
            NDK_RESULT r[8];
            const ULONG n = b_cq_->Dispatch->NdkGetCqResults(b_cq_, r, 8);
            for (ULONG i = 0; i < n; i++) all.push_back(r[i]);
            if (all.size() < count) machine().Advance(g7::Milliseconds(1));
        }
        return all;
    }
    NDK_SGE BSge(ULONG offset, ULONG length)
    {
        NDK_SGE s{};
        s.LogicalAddress = (NDK_LOGICAL_ADDRESS)(ULONG_PTR)(b_buffer_->base() + offset);
        s.Length = length;
        s.MemoryRegionToken = b_mr_->Dispatch->NdkGetLocalTokenFromMr(b_mr_);
        return s;
    }

    // Real time, bounded: whether the provider's connect work item has created its CM id
    // (or the connect has already ended).
    static bool ProviderTookUp(NDK_CONNECTOR* connector, const std::atomic<bool>& done)
    {
        auto* cn = reinterpret_cast<G7NDK_CONNECTOR_CTX*>(connector);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (__atomic_load_n(&cn->Id, __ATOMIC_ACQUIRE) == nullptr && !done) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::yield();
        }
        return true;
    }

    // A's endpoint connects (on a thread of its own, as it blocks) while B accepts.
    // B leaves the request unanswered when `accept` is false.
    NTSTATUS ConnectA(const std::string& pdata, bool accept = true)
    {
        NTSTATUS created = NdkSockCreate(nic(a_.adapter)->NetIfIndex, Seen::OnDisconnect, Seen::OnReceive, nullptr,
                                         &seen_, &affinity_, &endpoint_);
        if (!NT_SUCCESS(created)) return created;
        std::atomic<bool> done{false};
        std::atomic<NTSTATUS> status{STATUS_PENDING};
        std::thread t([&] {
            g7::MachineScope scope(machine(), 1);
            const SOCKADDR_INET local = g7::InetAddress("10.9.0.1", 0);
            const SOCKADDR_INET remote = g7::InetAddress("10.9.0.2", 445);
            status = NdkSockConnect(endpoint_, (const SOCKADDR*)&local, (const SOCKADDR*)&remote, pdata.data(),
                                    (ULONG)pdata.size());
            done = true;
        });
        // Machine time must not run before the request is on its way: the connecting
        // thread and the provider's work item start in real time, and a wait counted
        // in machine time from here could run out (or see B's offer come too late to
        // accept) before A has even asked. A's connector holds its CM id once the
        // provider has taken the connect up; from there on, the request waits for
        // machine time only (address resolution, the handshake).
        EXPECT_TRUE(ProviderTookUp(endpoint_->Connector, done)) << "the provider takes the connect up";
        EXPECT_TRUE(Until([&] { return listening_.offers > 0 || done; })) << "the request reaches B's listener";
        passive_ = listening_.offered;
        if (passive_ != nullptr && accept) {
            char data[300] = {};
            ULONG len = sizeof(data), ird = 0, ord = 0;
            EXPECT_EQ(passive_->Dispatch->NdkGetConnectionData(passive_, &ird, &ord, data, &len), STATUS_SUCCESS);
            private_data_.assign(data, len);
            for (ULONG i = 0; i < 4; i++) {
                NDK_SGE r = BSge(i * 1024, 1024);
                EXPECT_EQ(b_qp_->Dispatch->NdkReceive(b_qp_, (PVOID)(ULONG_PTR)(100 + i), &r, 1), STATUS_SUCCESS);
            }
            Done accepted;
            EXPECT_EQ(ndktest::Settle(machine(),
                             passive_->Dispatch->NdkAccept(passive_, b_qp_, 8, 8, nullptr, 0, Listening::Disconnected,
                                                           &listening_, Done::Request, &accepted),
                             accepted),
                      STATUS_SUCCESS);
        }
        // Unanswered, the connect ends in error once the connection's timer runs out:
        // the wait allows for it, so the thread is always joined.
        EXPECT_TRUE(Until([&] { return done.load(); }, g7::Seconds(90), g7::Milliseconds(10)));
        t.join();
        return status;
    }

    std::unique_ptr<Consumer> b_consumer_;
    NDK_PD* b_pd_ = nullptr;
    NDK_CQ* b_cq_ = nullptr;
    NDK_QP* b_qp_ = nullptr;
    NDK_MR* b_mr_ = nullptr;
    NDK_LISTENER* listener_ = nullptr;
    NDK_CONNECTOR* passive_ = nullptr;
    std::unique_ptr<Buffer> b_buffer_;
    Listening listening_;
    Seen seen_;
    GROUP_AFFINITY affinity_{};
    NdkSocket* endpoint_ = nullptr;
    std::string private_data_;
};

TEST_F(EndpointOverNdkTest, AnEndpointIsBuiltOnTheAdaptersNdkAndClosedWithNothingLeft)
{
    ASSERT_EQ(NdkSockCreate(nic(a_.adapter)->NetIfIndex, Seen::OnDisconnect, Seen::OnReceive, nullptr, &seen_,
                            &affinity_, &endpoint_),
              STATUS_SUCCESS);
    NDK_ADAPTER_INFO info;
    ASSERT_EQ(NdkSockQueryAdapterInfo(endpoint_->Adapter->NdkAdapter, &info), STATUS_SUCCESS);
    NdkSockAdapter want{};
    NdkSockDeriveLimits(&info, &want);
    EXPECT_EQ(endpoint_->Adapter->SendSgeLimit, want.SendSgeLimit);
    EXPECT_EQ(endpoint_->Adapter->FastRegisterPageCount, want.FastRegisterPageCount);
    EXPECT_EQ(endpoint_->ReceiveDepth, want.ReceiveDepth < 64 ? want.ReceiveDepth : 64);
    EXPECT_EQ(endpoint_->SendDepth, want.SendDepth < 128 ? want.SendDepth : 128);
    EXPECT_NE(endpoint_->SendSgeLimit, 0);
    EXPECT_NE(endpoint_->FastRegisterPageCount, 0);
    EXPECT_EQ(endpoint_->MrEntryCount, 64u);
    EXPECT_NE(endpoint_->Adapter->InterfaceAlias[0], 0) << "the interface's alias";
    EXPECT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockIdle);
    NdkSockClose(endpoint_);
    endpoint_ = nullptr;
    EXPECT_EQ(seen_.disconnects, 0);
}

TEST_F(EndpointOverNdkTest, ConnectsWithItsPrivateDataAndHearsThePeersDisconnect)
{
    const std::string pdata = "iSER hello: 56 bytes of the consumer's own private data.";
    ASSERT_EQ(ConnectA(pdata), STATUS_SUCCESS);
    EXPECT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
    EXPECT_EQ(private_data_.substr(0, pdata.size()), pdata);
    EXPECT_EQ(reinterpret_cast<SOCKADDR_IN*>(endpoint_->LocalAddress)->sin_addr.s_addr,
              g7::InetAddress("10.9.0.1", 0).Ipv4.sin_addr.s_addr);

    // B ends the connection: A's consumer hears of it once, at close nothing more.
    Done d;
    EXPECT_EQ(ndktest::Settle(machine(), passive_->Dispatch->NdkDisconnect(passive_, Done::Request, &d), d), STATUS_SUCCESS);
    EXPECT_TRUE(Until([&] { return NdkSockGetState(endpoint_) == NdkSockClosed; }));
    EXPECT_EQ(seen_.disconnects, 1);
    NdkSockClose(endpoint_);
    endpoint_ = nullptr;
    EXPECT_EQ(seen_.disconnects, 1);
}

TEST_F(EndpointOverNdkTest, AConnectThePeerNeverAnswersEndsInErrorInBoundedTime)
{
    const g7::Ticks start = machine().Now();
    const NTSTATUS status = ConnectA("hello", false);
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    EXPECT_NE(passive_, nullptr) << "B heard the request and left it unanswered";
    EXPECT_LT(machine().Now() - start, g7::Seconds(90));
    EXPECT_NE(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
    EXPECT_EQ(seen_.disconnects, 0) << "a connection never made is not reported as lost";
}

TEST_F(EndpointOverNdkTest, ClosingTheEndpointDisconnectsThePeer)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    NdkSockClose(endpoint_);
    endpoint_ = nullptr;
    EXPECT_TRUE(Until([&] { return listening_.disconnects.load() == 1; }));
    EXPECT_EQ(seen_.disconnects, 1);
}

TEST_F(EndpointOverNdkTest, SendsBothWaysAndThePeersRdmaIntoARegisteredBuffer)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    // A to B.
    Buffer a(kPages);
    std::memcpy(a.base(), "from A to B", 11);
    SendDone sent;
    ASSERT_EQ(NdkSockSend(endpoint_, a.Mdl(0, 11), 11, 0, 0, &sent, SendDone::Routine), STATUS_PENDING);
    auto rb = Results(1);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(rb[0].BytesTransferred, 11u);
    EXPECT_EQ(std::memcmp(b_buffer_->base(), "from A to B", 11), 0);
    EXPECT_TRUE(Until([&] { return sent.calls.load() == 1; }));
    EXPECT_EQ(sent.status, STATUS_SUCCESS);

    // B to A.
    std::memcpy(b_buffer_->base() + 3 * PAGE_SIZE, "from B to A", 11);
    NDK_SGE s = BSge(3 * PAGE_SIZE, 11);
    ASSERT_EQ(b_qp_->Dispatch->NdkSend(b_qp_, (PVOID)7, &s, 1, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Until([&] { return seen_.Count() == 1; }));
    ASSERT_EQ(seen_.Count(), 1u);
    EXPECT_EQ(seen_.received[0], "from B to A");
    (void)Results(1);

    // B writes into, and reads from, the buffer A registered, at its token and base.
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(endpoint_, a.Mdl(PAGE_SIZE, 2 * PAGE_SIZE), 2 * PAGE_SIZE,
                                    NDKSOCK_PEER_WRITES | NDKSOCK_PEER_READS, &r),
              STATUS_SUCCESS);
    std::memcpy(b_buffer_->base(), "written by B", 12);
    NDK_SGE w = BSge(0, 12);
    ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)8, &w, 1, r->BaseAddress + 100, r->Token, 0), STATUS_SUCCESS);
    // For the capture check: the WRITE's sink must carry these.
    if (capture_) std::printf("registration token 0x%08x write offset 0x%016llx\n", (unsigned)r->Token,
                              (unsigned long long)(r->BaseAddress + 100));
    auto rw = Results(1);
    ASSERT_EQ(rw.size(), 1u);
    EXPECT_EQ(rw[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(a.base() + PAGE_SIZE + 100, "written by B", 12), 0);
    std::memcpy(a.base() + 2 * PAGE_SIZE, "read by B", 9);
    NDK_SGE rd = BSge(2048, 9);
    ASSERT_EQ(b_qp_->Dispatch->NdkRead(b_qp_, (PVOID)9, &rd, 1, r->BaseAddress + PAGE_SIZE, r->Token, 0),
              STATUS_SUCCESS);
    auto rr = Results(1);
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(b_buffer_->base() + 2048, "read by B", 9), 0);

    // Released with invalidation, the token is refused and the buffer left as it was.
    const ULONG token = r->Token;
    const ULONG64 base = r->BaseAddress;
    NdkSockReleaseBuffer(endpoint_, r, 1);
    machine().Advance(g7::Milliseconds(5));
    std::memcpy(b_buffer_->base(), "too late!!!!", 12);
    ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)10, &w, 1, base + 100, token, 0), STATUS_SUCCESS);
    auto late = Results(1);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_NE(late[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(a.base() + PAGE_SIZE + 100, "written by B", 12), 0);
    EXPECT_TRUE(Until([&] { return NdkSockGetState(endpoint_) == NdkSockClosed; })) << "the peer's error ends it";
}

// Each of A's sends lands in the one receive B posted just before it, over thousands of
// pairs on one connection. B's doorbell FIFO is held from the start, so its receive
// doorbells take it past its threshold of 1,024 into flow control, where receive
// doorbells were once held back with the rest: a send then found B's receive not yet
// announced to the adapter and ended the connection.
TEST_F(EndpointOverNdkTest, ThousandsOfSendsEachLandInTheReceivePostedJustBefore)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    sim(b_.adapter).SetDoorbellFifoDrainRate(0);
    Buffer a(1);
    std::memset(a.base(), 0x5A, 64);
    constexpr int kPairs = 2500;
    constexpr int kPreposted = 4;  // the receives B posted before accepting
    int failed_at = -1;
    for (int i = 0; i < kPairs && failed_at < 0; i++) {
        if (i >= kPreposted) {
            NDK_SGE r = BSge(0, 1024);
            if (b_qp_->Dispatch->NdkReceive(b_qp_, (PVOID)(ULONG_PTR)(1000 + i), &r, 1) != STATUS_SUCCESS) {
                failed_at = i;
                break;
            }
        }
        SendDone sent;
        if (NdkSockSend(endpoint_, a.Mdl(0, 64), 64, 0, 0, &sent, SendDone::Routine) != STATUS_PENDING) {
            failed_at = i;
            break;
        }
        NDK_RESULT got{};
        bool received = false;
        for (int step = 0; step < 100000 && (!received || sent.calls.load() == 0); step++) {
            if (!received && b_cq_->Dispatch->NdkGetCqResults(b_cq_, &got, 1) == 1) received = true;
            if (!received || sent.calls.load() == 0) machine().Advance(g7::Microseconds(10));
        }
        if (!received || got.Status != STATUS_SUCCESS || got.BytesTransferred != 64 || sent.calls.load() != 1 ||
            sent.status != STATUS_SUCCESS)
            failed_at = i;
    }
    EXPECT_EQ(failed_at, -1) << "the pair that failed";
    EXPECT_GE(sim(b_.adapter).DoorbellFifo().full_events, 1u) << "B's doorbells went into flow control";
    sim(b_.adapter).SetDoorbellFifoDrainRate(64);
    EXPECT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
}

TEST_F(EndpointOverNdkTest, AReadOnlyRegistrationRefusesAPeersWrite)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    Buffer a(kPages);
    std::memset(a.base(), 0x11, 2 * PAGE_SIZE);
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(endpoint_, a.Mdl(0, PAGE_SIZE), PAGE_SIZE, NDKSOCK_PEER_READS, &r),
              STATUS_SUCCESS);
    std::memset(b_buffer_->base(), 0x22, 64);
    NDK_SGE w = BSge(0, 64);
    ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)8, &w, 1, r->BaseAddress, r->Token, 0), STATUS_SUCCESS);
    auto rw = Results(1);
    ASSERT_EQ(rw.size(), 1u);
    EXPECT_NE(rw[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(a.base()[0], 0x11) << "the buffer is unchanged";
    NdkSockReleaseBuffer(endpoint_, r, 1);
}

}  // namespace
