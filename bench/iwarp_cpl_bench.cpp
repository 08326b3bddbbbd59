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

constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";
constexpr int kBatch = 64;

void SetString(UNICODE_STRING* s, std::u16string& text)
{
    s->Buffer = reinterpret_cast<PWCH>(text.data());
    s->Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    s->MaximumLength = s->Length;
}

// qvg7ndis loaded from its library with one running G9 adapter whose RDMA rings exist,
// and the adapter's request pool.
class IwarpAdapter {
public:
    IwarpAdapter() : machine_(std::make_unique<g7::Machine>()), scope_(std::make_unique<g7::MachineScope>(*machine_))
    {
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
        g7::RegistryCreateKey(*machine_, kServiceKey);
        driver_.Type = IO_TYPE_DRIVER;
        driver_.Size = sizeof(DRIVER_OBJECT);
        driver_.DriverExtension = &extension_;
        extension_.DriverObject = &driver_;
        SetString(&driver_.DriverName, driverName_);
        SetString(&extension_.ServiceKeyName, serviceName_);
        SetString(&registryPath_, registryPathText_);
        g7::InitializeDriverDispatch(&driver_);
        if (!NT_SUCCESS(DriverEntry(&driver_, &registryPath_))) return;
        loaded_ = true;
        // The device starts with the adapter's NDK side, through the provider's seam
        // until the NDK start is built (as the device's tests do).
        G7Ndk_AdapterInitTestHook = StartDevice;
        G7Ndk_AdapterExitTestHook = StopDevice;
        bus_ = std::make_unique<g7::BusChild>(iwarptest::ChipConfig(1));
        if (g7::NdisAddDevice(*machine_, &driver_, bus_->pdo(), &adapter_) != NDIS_STATUS_SUCCESS) {
            adapter_ = nullptr;
            return;
        }
        g7::RegistrySetDword(*machine_, g7::NdisAdapterKeyPath(adapter_), "*NetworkDirect", 1);
        if (g7::NdisInitializeAdapter(adapter_) != NDIS_STATUS_SUCCESS) return;
        initialized_ = true;
        if (g7::NdisRestartAdapter(adapter_) != NDIS_STATUS_SUCCESS) return;
        running_ = true;
        nic_ = static_cast<NicCtx*>(g7::NdisAdapterContext(adapter_));
        if (nic_ == nullptr || nic_->UldContext == nullptr) return;
        ready_ = true;
        machine_->Drain();
    }
    ~IwarpAdapter()
    {
        if (running_) g7::NdisPauseAdapter(adapter_);
        if (initialized_) g7::NdisHaltAdapter(adapter_, NdisHaltDeviceDisabled);
        if (adapter_ != nullptr) g7::NdisRemoveDevice(adapter_);
        machine_->Drain();
        bus_.reset();
        if (loaded_ && driver_.DriverUnload != nullptr) driver_.DriverUnload(&driver_);
        machine_->Drain();
        scope_.reset();
        // Leaks and stray DPCs or timers would cast doubt on the figures: say so.
        for (const auto& f : machine_->Shutdown())
            std::fprintf(stderr, "machine finding: %s: %s\n", f.kind.c_str(), f.text.c_str());
        G7Ndk_AdapterInitTestHook = nullptr;
        G7Ndk_AdapterExitTestHook = nullptr;
    }
    IwarpAdapter(const IwarpAdapter&) = delete;
    IwarpAdapter& operator=(const IwarpAdapter&) = delete;

    bool ready() const { return ready_; }
    g7::Machine& machine() { return *machine_; }
    g7::SimAdapter& sim() { return bus_->adapter(); }
    NicCtx* nic() { return nic_; }

private:
    std::unique_ptr<g7::Machine> machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    std::u16string driverName_ = u"\\Driver\\qvg7ndis";
    std::u16string serviceName_ = u"qvg7ndis";
    std::u16string registryPathText_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";
    UNICODE_STRING registryPath_{};
    std::unique_ptr<g7::BusChild> bus_;
    g7::NdisAdapter* adapter_ = nullptr;
    NicCtx* nic_ = nullptr;
    bool loaded_ = false, initialized_ = false, running_ = false, ready_ = false;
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
