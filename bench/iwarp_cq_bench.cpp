// Cost of one completion-queue notification in the iWARP provider: the notification of
// a CQ as the receive DPC hands it over (xriw_ev_handler at DISPATCH_LEVEL: the CQ found
// and referenced under the device lock, its armed flag cleared), the CQ's completion
// handler, and the handler re-arming the CQ (xriw_arm_cq: the CQ lock and the GTS
// register write, the simulated adapter's model of that write part of the figure).
// qvg7ndis runs from its library (DriverEntry on a driver object of the bench's own) on
// a G9 adapter with NetworkDirect on; the iWARP device is started as the NDK start does
// its part of it.
//
// Counters:
//   ns_per_notification   - wall nanoseconds per notification handled and re-armed
//   reference_ns          - one pass of the shared reference loop (reference_loop.h)
//   ratio                 - ns_per_notification / reference_ns
//   pool_per_notification - pool allocations per notification (driver and platform):
//                           the path takes none
//   heap_per_notification - C++ heap allocations of any thread per notification once the
//                           adapter's GTS log is full: none
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../tests/kernel/iwarp/device_fixture.h"
#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/registry.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/events.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/queue_accounting.h"
#include "rdma/err.h"
#include "rdma/ndk_provider_seams.h"

namespace {


// qvg7ndis loaded from its library with one G9 adapter and its iWARP device.
class IwarpAdapter {
public:
    IwarpAdapter() : lib_(iwarptest::ChipConfig(0), /*restart=*/false, {iwarptest::StartDevice, iwarptest::StopDevice}) {}

    xriw_dev* dev() { return lib_.nic() != nullptr ? xriw_adapter_to_dev(lib_.nic()) : nullptr; }
    g7::Machine& machine() { return lib_.machine(); }
    g7::SimAdapter& sim() { return lib_.sim(); }

private:
    LibraryAdapter lib_;
};

// The consumer's handler: counts, and arms the CQ for the next completion.
uint64_t g_notified = 0;
void RearmHandler(ib_cq* cq, PVOID)
{
    g_notified++;
    xriw_arm_cq(cq, IB_CQ_NEXT_COMP);
}

void BM_CqNotifyAndRearm(benchmark::State& state)
{
    const double reference = g7bench::ReferenceLoopNs();
    IwarpAdapter a;
    xriw_dev* dev = a.dev();
    if (dev == nullptr) {
        state.SkipWithError("the iWARP device did not start");
        return;
    }
    ib_cq* ibcq = xriw_create_cq(&dev->ibdev, 256, 0, nullptr, nullptr);
    if (IS_ERR_OR_NULL(ibcq)) {
        state.SkipWithError("the CQ was not created");
        return;
    }
    ibcq->device = &dev->ibdev;
    ibcq->comp_handler = RearmHandler;
    const ULONG cqid = to_xriw_cq(ibcq)->cq.cqid;
    auto notify = [&]() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        xriw_ev_handler(dev, cqid, 0);
        KeLowerIrql(old);
    };
    // Warm-up: fills the adapter's GTS log, which then takes no more memory.
    for (int i = 0; i < 70000; i++) notify();
    g_notified = 0;
    const uint64_t pool_before = g7bench::PoolAllocations(a.machine());
    const uint64_t heap_before = g7bench::HeapAllocations();
    const auto begin = std::chrono::steady_clock::now();
    uint64_t n = 0;
    for (auto _ : state) {
        notify();
        n++;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    const uint64_t heap = g7bench::HeapAllocations() - heap_before;
    const uint64_t pool = g7bench::PoolAllocations(a.machine()) - pool_before;
    if (g_notified != n) state.SkipWithError("a notification did not reach the handler");
    if (!a.sim().Faults().empty()) state.SkipWithError(a.sim().Faults().front().c_str());
    xriw_destroy_cq(ibcq);
    a.machine().Drain();

    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    state.counters["ns_per_notification"] = ns / count;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = ns / count / reference;
    state.counters["pool_per_notification"] = static_cast<double>(pool) / count;
    state.counters["heap_per_notification"] = static_cast<double>(heap) / count;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_CqNotifyAndRearm)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
