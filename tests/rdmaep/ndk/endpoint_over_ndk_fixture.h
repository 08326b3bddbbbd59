// The two-adapter set-up of the endpoint library over qvg7ndis's NDK provider, shared
// by its tests and its bench: A's endpoint reaches its NDK adapter through Winsock
// Kernel and connects to a listener on B whose NDK objects are made by hand.
#pragma once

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

namespace rdmaep_ndk_test {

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
        b_buffer_ = std::make_unique<Buffer>(b_pages_);
        ASSERT_EQ(b_consumer_->CreateMr(b_pd_, false, &b_mr_), STATUS_SUCCESS);
        ASSERT_EQ(b_consumer_->Register(b_mr_, b_buffer_->Mdl(0, b_pages_ * PAGE_SIZE), b_pages_ * PAGE_SIZE,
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

    ULONG b_pages_ = kPages;  // B's registered buffer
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

}  // namespace rdmaep_ndk_test
