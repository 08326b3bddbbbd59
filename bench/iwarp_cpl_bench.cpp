// Cost of an RDMA ingress message reaching the iWARP device's code: a connection
// message (PEER_CLOSE, inline in its response entry) from `xriw_uld_rx_handler`, copied
// into a message buffer, through the connection manager's work list to its handler on
// the device's thread, which frees it; and a notification entry to `xriw_ev_handler`.
// The messages are handed over at DISPATCH_LEVEL as the RDMA ingress DPC does, in
// batches of 64; a batch of connection messages is followed by a marker on the work
// list that the bench waits for. qvg7ndis runs from its library on a G9 adapter with NetworkDirect on.
//
// Counters:
//   ns_per_message   - wall nanoseconds per message, handed over and handled
//   reference_ns     - wall nanoseconds of one pass of the reference loop (reference_loop.h)
//   ratio            - ns_per_message / reference_ns
//   pool_per_message - pool allocations per message (a connection message takes its
//                      buffer, as the device copies every message; a notification none)
//   heap_per_message - C++ heap allocations of any thread per message: none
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
#include "iwarp/device.h"
#include "iwarp/rx_handler.h"
#include "iwarp/work_queue.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/queue_accounting.h"
#include "rdma/ndk_provider_seams.h"

namespace {

using iwarptest::StartDevice;
using iwarptest::StopDevice;

constexpr int kBatch = 64;

// qvg7ndis loaded from its library with one running G9 adapter whose RDMA rings exist
// and whose iWARP device is started.
class IwarpAdapter {
public:
    IwarpAdapter() : lib_(iwarptest::ChipConfig(1), /*restart=*/true, {StartDevice, StopDevice}) {}

    bool ready() const { return lib_.nic() != nullptr && lib_.nic()->UldContext != nullptr; }
    g7::Machine& machine() { return lib_.machine(); }
    g7::SimAdapter& sim() { return lib_.sim(); }
    NicCtx* nic() { return lib_.nic(); }

private:
    LibraryAdapter lib_;
};

struct Marker {
    work_struct work;
    KEVENT done;
};

void MarkerRuns(work_struct* work)
{
    auto* m = CONTAINING_RECORD(work, Marker, work);
    KeSetEvent(&m->done, 0, FALSE);
}

// Waits until the work list has run everything queued before; false after 10 s of
// machine time.
bool FlushWorkList(xriw_dev* dev)
{
    Marker m;
    INIT_WORK(&m.work, MarkerRuns);
    KeInitializeEvent(&m.done, NotificationEvent, FALSE);
    _enqueue_and_signal(dev->workq, &m.work);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -g7::Seconds(10);
    return KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// Hands `entry` over kBatch times at DISPATCH_LEVEL; false when the device refused one.
bool DeliverBatch(xriw_uld_context* ctx, const UCHAR* entry, NicRxBufList* list)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bool ok = true;
    for (int i = 0; i < kBatch && ok; i++) ok = xriw_uld_rx_handler(ctx, entry, list) == 0;
    KeLowerIrql(old);
    return ok;
}

void Run(benchmark::State& state, const UCHAR* entry, NicRxBufList* list, bool queued)
{
    IwarpAdapter iwarp;
    if (!iwarp.ready()) {
        state.SkipWithError("qvg7ndis did not load, or the adapter did not start its iWARP device");
        return;
    }
    xriw_uld_context* ctx = iwarp.nic()->UldContext;
    xriw_dev* dev = ctx->dev;
    for (int i = 0; i < 50; i++) {
        if (!DeliverBatch(ctx, entry, list) || (queued && !FlushWorkList(dev))) {
            state.SkipWithError("a message was refused or not handled during warm-up");
            return;
        }
    }
    const uint64_t pool_before = g7bench::PoolAllocations(iwarp.machine());
    const uint64_t heap_before = g7bench::HeapAllocations();
    uint64_t messages = 0;
    const auto wall_before = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!DeliverBatch(ctx, entry, list) || (queued && !FlushWorkList(dev))) {
            state.SkipWithError("a message was refused or not handled");
            break;
        }
        messages += kBatch;
    }
    const double wall_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_before).count();
    const uint64_t heap_after = g7bench::HeapAllocations();
    const uint64_t pool_after = g7bench::PoolAllocations(iwarp.machine());
    const double n = messages == 0 ? 1.0 : static_cast<double>(messages);
    const double reference = g7bench::ReferenceLoopNs();
    state.counters["ns_per_message"] = wall_ns / n;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = wall_ns / n / reference;
    state.counters["pool_per_message"] = static_cast<double>(pool_after - pool_before) / n;
    state.counters["heap_per_message"] = static_cast<double>(heap_after - heap_before) / n;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
}

void BM_CplToHandler(benchmark::State& state)
{
    // PEER_CLOSE for a tid the device does not know: queued, then traced and freed by
    // its handler.
    UCHAR entry[64] = {};
    entry[0] = 0x26;
    entry[8] = 0x26;
    std::memset(entry + 9, 0x5A, 39);
    Run(state, entry, nullptr, true);
}
BENCHMARK(BM_CplToHandler)->UseRealTime();

void BM_NotificationToEvent(benchmark::State& state)
{
    // Entry index 5 of the first RDMA ingress queue (bit 31 set, as the adapter writes it).
    UCHAR entry[64] = {0x80, 0, 0, 5, 0, 0, 0, 0};
    Run(state, entry, reinterpret_cast<NicRxBufList*>(1), false);
}
BENCHMARK(BM_NotificationToEvent)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
