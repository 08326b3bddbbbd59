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

constexpr char kServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";

void SetString(UNICODE_STRING* s, std::u16string& text)
{
    s->Buffer = reinterpret_cast<PWCH>(text.data());
    s->Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
    s->MaximumLength = s->Length;
}

// qvg7ndis loaded from its library with one running G9 adapter and its iWARP device.
class IwarpAdapter {
public:
    IwarpAdapter() : machine_(std::make_unique<g7::Machine>()), scope_(std::make_unique<g7::MachineScope>(*machine_))
    {
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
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
        bus_ = std::make_unique<g7::BusChild>(iwarptest::ChipConfig(0));
        if (g7::NdisAddDevice(*machine_, &driver_, bus_->pdo(), &adapter_) != NDIS_STATUS_SUCCESS) {
            adapter_ = nullptr;
            return;
        }
        g7::RegistrySetDword(*machine_, g7::NdisAdapterKeyPath(adapter_), "*NetworkDirect", 1);
        if (g7::NdisInitializeAdapter(adapter_) != NDIS_STATUS_SUCCESS) return;
        initialized_ = true;
        nic_ = static_cast<NicCtx*>(g7::NdisAdapterContext(adapter_));
        machine_->Drain();
    }
    ~IwarpAdapter()
    {
        if (initialized_) g7::NdisHaltAdapter(adapter_, NdisHaltDeviceDisabled);
        if (adapter_ != nullptr) g7::NdisRemoveDevice(adapter_);
        machine_->Drain();
        bus_.reset();
        if (loaded_ && driver_.DriverUnload != nullptr) driver_.DriverUnload(&driver_);
        machine_->Drain();
        G7Ndk_AdapterInitTestHook = nullptr;
        G7Ndk_AdapterExitTestHook = nullptr;
        scope_.reset();
        // Leaks and stray DPCs or timers would cast doubt on the figures: say so.
        for (const auto& f : machine_->Shutdown())
            std::fprintf(stderr, "machine finding: %s: %s\n", f.kind.c_str(), f.text.c_str());
    }
    IwarpAdapter(const IwarpAdapter&) = delete;
    IwarpAdapter& operator=(const IwarpAdapter&) = delete;

    xriw_dev* dev() { return nic_ != nullptr ? xriw_adapter_to_dev(nic_) : nullptr; }
    g7::Machine& machine() { return *machine_; }
    g7::SimAdapter& sim() { return bus_->adapter(); }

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
    bool loaded_ = false, initialized_ = false;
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
