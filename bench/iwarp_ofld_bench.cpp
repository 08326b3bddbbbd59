// Cost of one offload control request from end to end: a request context taken from
// the adapter's lookaside list, a TID_RELEASE built in it and handed to the lower
// layer's send (the control ring's work request and doorbell, the simulated adapter
// consuming it as the doorbell announces it, its model part of the figure), the egress
// update the adapter answers with, reclaimed by the firmware event queue's DPC, and the
// owner's completion giving the context back to the list. qvg7ndis runs from its library
// (DriverEntry on a driver object of the bench's own) on a G9 adapter with NetworkDirect
// on; one request is in flight at a time.
//
// The same figure on another host is compared through a reference loop run alongside it
// (64-byte copies and a xorshift step, nothing the driver does).
//
// Counters:
//   ns_per_request   - wall nanoseconds per request sent and completed
//   reference_ns     - wall nanoseconds of one pass of the reference loop
//   ratio            - ns_per_request / reference_ns
//   instr_per_request - instructions retired by the sending thread per request (only
//                      when the host lets the process read its performance counters)
//   pool_per_request - pool allocations per request once the list is warm (driver and
//                      platform): the path should take none
//   heap_per_request - C++ heap allocations of any thread per request once warm: the
//                      driver makes none, and the simulator none either once its request
//                      log is full
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/registry.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/server.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/queue_accounting.h"

namespace {


std::atomic<uint64_t> g_completed{0};

// The owner's completion: the context goes back to the list it came from.
void Completed(NicCtx* Adapter, pkt_ctx* Packet)
{
    G7Iwarp_FreePktCtxChain(Adapter, Packet);
    g_completed.fetch_add(1, std::memory_order_release);
}

// qvg7ndis loaded from its library with one running G9 adapter whose RDMA rings exist,
// and the adapter's request pool.
class OffloadAdapter {
public:
    OffloadAdapter() : lib_(g7::DefaultBusChildConfig(g7::ChipGeneration::G9), /*restart=*/true)
    {
        NicCtx* nic = lib_.nic();
        if (nic == nullptr || nic->QueueCounts.RxRdma == 0) return;
        pool_ = G7Iwarp_CreatePktCtxPool(nic) == STATUS_SUCCESS;
        lib_.machine().Drain();
    }
    ~OffloadAdapter()
    {
        if (pool_) G7Iwarp_DeletePktCtxPool(lib_.nic());
    }
    OffloadAdapter(const OffloadAdapter&) = delete;
    OffloadAdapter& operator=(const OffloadAdapter&) = delete;

    bool ready() const { return pool_; }
    g7::Machine& machine() { return lib_.machine(); }
    g7::SimAdapter& sim() { return lib_.sim(); }
    NicCtx* nic() { return lib_.nic(); }

private:
    LibraryAdapter lib_;
    bool pool_ = false;
};

// One pass of the reference loop: 16 copies of 64 bytes, each followed by a xorshift
// step over the copy's first word.
__attribute__((noinline)) uint64_t ReferencePass(uint8_t (&a)[64], uint8_t (&b)[64], uint64_t x)
{
    for (int i = 0; i < 16; i++) {
        std::memcpy(b, a, sizeof(b));
        uint64_t w;
        std::memcpy(&w, b, sizeof(w));
        x ^= w + static_cast<uint64_t>(i);
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(a, &x, sizeof(x));
    }
    return x;
}

double ReferenceNs()
{
    uint8_t a[64] = {1}, b[64] = {};
    uint64_t x = 88172645463325252ull;
    constexpr int kPasses = 200000;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < kPasses; i++) {
        x = ReferencePass(a, b, x);
        benchmark::DoNotOptimize(x);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    return ns / kPasses;
}

void BM_OfldRequest(benchmark::State& state)
{
    OffloadAdapter offload;
    if (!offload.ready()) {
        state.SkipWithError("qvg7ndis did not load, or the adapter did not start with its RDMA rings");
        return;
    }
    NicCtx* nic = offload.nic();
    lld_port* port = &nic->Common.LldPort;
    g_completed.store(0);
    uint64_t sent = 0;
    // One request out and back; false when the adapter never answers.
    auto request = [&]() -> bool {
        pkt_ctx* packet = G7Iwarp_AllocPktCtxChain(nic, 1);
        if (packet == nullptr) return false;
        const ULONG tid = static_cast<ULONG>(sent % 1024);
        if (G7Iwarp_RemoveTid(packet, port, nullptr, tid, Completed, nullptr) != 0) return false;
        sent++;
        for (int waits = 0; g_completed.load(std::memory_order_acquire) != sent; waits++) {
            if (waits > 100000) return false;
            offload.machine().Drain();
        }
        return true;
    };

    // Warm-up: the list starts shallow and is tuned once a second of machine time; a few
    // busy seconds settle it, and fill the adapter's request log, which then reuses its
    // buffers.
    for (int second = 0; second < 5; second++) {
        for (int i = 0; i < 1000; i++) {
            if (!request()) {
                state.SkipWithError("a request did not complete during warm-up");
                return;
            }
        }
        offload.machine().Advance(g7::Seconds(1));
    }
    const uint64_t sent_before = sent;
    g7bench::OperationMeter meter(offload.machine());
    meter.Start();
    for (auto _ : state) {
        if (!request()) {
            state.SkipWithError("a request did not complete");
            break;
        }
    }
    meter.Stop();
    if (!offload.sim().Faults().empty()) state.SkipWithError(offload.sim().Faults().front().c_str());
    meter.Report(state, "request", sent - sent_before, ReferenceNs());
    state.SetItemsProcessed(static_cast<int64_t>(sent - sent_before));
}
BENCHMARK(BM_OfldRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
