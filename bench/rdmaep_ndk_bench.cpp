// The RDMA endpoint library over qvg7ndis's NDK provider: two adapters joined by a
// simulated wire, A's endpoint connected to a queue pair on B through the library's own
// connect (the set-up of the library's two-adapter tests). Measured: NdkSockSend of 4 KiB
// and of 64 KiB into receives B keeps posted, until A's completion routine has run and B
// has polled every byte; and a registration of a 16 KiB buffer with its release
// (fast-register and invalidate posted through the provider) until both completed. The
// figures hold the provider's post and poll, the adapter model's doorbells and
// completions, the wire and B's placement; the machine time that carries the frames
// passes in small steps between polls, on the one benchmark thread (the library's cost
// from 1 to 8 threads is rdmaep_send_bench's, over the test fake).
//
// Counters:
//   ns_per_op    - wall nanoseconds per operation with its completion
//   reference_ns - one pass of the shared reference loop (reference_loop.h)
//   ratio        - ns_per_op / reference_ns
//   pool_per_op  - pool allocations per operation once warm (provider, library, platform)
//   heap_per_op  - C++ heap allocations of any thread per operation (the simulator's
//                  frames on the wire)
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>

#include "rdmaep/ndk/endpoint_over_ndk_fixture.h"

namespace {

constexpr ULONG kLargest = 64 * 1024;

std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_send_errors{0};
void SendCompleted(NTSTATUS status, PVOID)
{
    g_sent++;
    if (status != STATUS_SUCCESS) g_send_errors++;
}

// The tests' two-adapter machine with A's endpoint connected, driven outside a test run.
class EndpointRig : public rdmaep_ndk_test::EndpointOverNdkTest {
public:
    void TestBody() override {}

    bool Up()
    {
        b_pages_ = kLargest / PAGE_SIZE;
        g_send_errors = 0;
        SetUp();
        if (HasFailure()) return false;
        if (ConnectA("bench") != STATUS_SUCCESS) return false;
        a_buffer_ = std::make_unique<ndktest::Buffer>(kLargest / PAGE_SIZE);
        // The MDLs are made once, as a consumer's buffers come with theirs.
        for (ULONG bytes : {ULONG{64}, ULONG{4096}, ULONG{4 * PAGE_SIZE}, kLargest}) mdls_[bytes] = a_buffer_->Mdl(0, bytes);
        // B accepted with four receives of 1 KiB posted: small sends take them first.
        posted_ = 4;
        for (int i = 0; i < 4; i++)
            if (!Send(64)) return false;
        return true;
    }
    void Down()
    {
        a_buffer_.reset();
        TearDown();
    }

    // One send: B keeps receives of the whole buffer posted (the library may carry a
    // send in several messages when it exceeds a request's SGE or byte limit). True when
    // A's completion routine ran with success and B received every byte.
    bool Send(ULONG bytes)
    {
        const uint64_t before = g_sent.load();
        if (NdkSockSend(endpoint_, mdls_.at(bytes), bytes, 0, 0, nullptr, SendCompleted) != STATUS_PENDING)
            return false;
        ULONG received = 0;
        bool failed = false;
        for (int step = 0; step < 100000 && !failed && (received < bytes || g_sent.load() == before); step++) {
            while (posted_ < kReceivesPosted) {
                NDK_SGE r = BSge(0, kLargest);
                if (b_qp_->Dispatch->NdkReceive(b_qp_, (PVOID)1, &r, 1) != STATUS_SUCCESS) return false;
                posted_++;
            }
            NDK_RESULT got[8];
            const ULONG n = b_cq_->Dispatch->NdkGetCqResults(b_cq_, got, 8);
            for (ULONG i = 0; i < n; i++) {
                posted_--;
                received += got[i].BytesTransferred;
                failed |= got[i].Status != STATUS_SUCCESS;
            }
            if (n == 0 && (received < bytes || g_sent.load() == before)) machine().Advance(g7::Microseconds(10));
        }
        return !failed && received == bytes && g_sent.load() != before && g_send_errors.load() == 0;
    }

    // A registration of four pages and its release with the invalidate: true when the
    // provider completed both.
    bool RegisterRelease()
    {
        NdkSockMrEntry* r = nullptr;
        if (NdkSockRegisterBuffer(endpoint_, mdls_.at(4 * PAGE_SIZE), 4 * PAGE_SIZE, NDKSOCK_PEER_WRITES, &r) !=
            STATUS_SUCCESS)
            return false;
        NdkSockReleaseBuffer(endpoint_, r, 1);
        for (int step = 0; step < 100000 && !Settled(); step++) machine().Advance(g7::Microseconds(10));
        return Settled() && NdkSockGetState(endpoint_) == NdkSockConnected;
    }

    g7::Machine& Machine() { return machine(); }

private:
    // Every request the endpoint submitted has completed.
    bool Settled() const
    {
        LONG64 submitted = 0, completed = 0;
        for (int k = 0; k < NDKSOCK_REQUEST_KINDS; k++) {
            submitted += __atomic_load_n(&endpoint_->Submitted[k], __ATOMIC_ACQUIRE);
            completed += __atomic_load_n(&endpoint_->Completed[k], __ATOMIC_ACQUIRE);
        }
        return submitted == completed;
    }

    static constexpr ULONG kReceivesPosted = 8;
    std::unique_ptr<ndktest::Buffer> a_buffer_;
    ULONG posted_ = 0;  // B's receives not yet completed
    std::map<ULONG, PMDL> mdls_;  // by length, over the start of a_buffer_
};

enum class Op { Send4K, Send64K, RegisterRelease };

void BM_EndpointOverNdk(benchmark::State& state, Op op)
{
    const double reference = g7bench::ReferenceLoopNs();
    EndpointRig rig;
    if (!rig.Up()) {
        rig.Down();
        state.SkipWithError("the endpoint did not connect");
        return;
    }
    auto one = [&] {
        switch (op) {
        case Op::Send4K: return rig.Send(4096);
        case Op::Send64K: return rig.Send(kLargest);
        case Op::RegisterRelease: return rig.RegisterRelease();
        }
        return false;
    };
    // Warm-up: the endpoint's caches and the adapters' logs reach their size.
    bool ok = true;
    for (int i = 0; i < 200 && ok; i++) ok = one();
    uint64_t n = 0;
    const uint64_t pool_mark = g7bench::PoolAllocations(rig.Machine());
    const uint64_t heap_mark = g7bench::HeapAllocations();
    const auto mark = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ok &= one();
        n++;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - mark).count();
    // The heap first: reading the pool's statistics allocates.
    const uint64_t heap = g7bench::HeapAllocations() - heap_mark;
    const uint64_t pool = g7bench::PoolAllocations(rig.Machine()) - pool_mark;
    rig.Down();
    if (!ok) state.SkipWithError("an operation did not complete");
    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    state.counters["ns_per_op"] = ns / count;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = ns / count / reference;
    state.counters["pool_per_op"] = static_cast<double>(pool) / count;
    state.counters["heap_per_op"] = static_cast<double>(heap) / count;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_EndpointOverNdk, send_4k, Op::Send4K)->UseRealTime()->Iterations(5000);
BENCHMARK_CAPTURE(BM_EndpointOverNdk, send_64k, Op::Send64K)->UseRealTime()->Iterations(2000);
BENCHMARK_CAPTURE(BM_EndpointOverNdk, register_release, Op::RegisterRelease)->UseRealTime()->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
