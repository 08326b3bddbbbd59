// Cost of an adapter's control path: initialise then halt, and a device power cycle,
// against the simulated bus and adapter, with qvg7ndis loaded as a driver image. Not
// a hot path, but an unbounded poll or a quadratic set-up shows here; the virtual time
// a cycle spends waiting is reported beside the real time.
#include <benchmark/benchmark.h>

#include <memory>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/registry.h"

namespace {

// One machine with qvg7ndis loaded and one G9 adapter added over a bus function.
class LoadedAdapter {
public:
    explicit LoadedAdapter(ULONG rss_queues) : machine_(Config()), scope_(machine_)
    {
        bus_ = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
        NTSTATUS status = STATUS_SUCCESS;
        image_ = g7::DriverImage::Load(machine_, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &status);
        if (image_ == nullptr) return;
        g7::RegistryCreateKey(machine_, g7::NdisClassKeyPath(0));
        g7::RegistrySetDword(machine_, g7::NdisClassKeyPath(0), "*NumRSSQueues", rss_queues);
        if (g7::NdisAddDevice(machine_, image_->driver_object(), bus_->pdo(), &adapter_, 0) != NDIS_STATUS_SUCCESS)
            adapter_ = nullptr;
    }
    ~LoadedAdapter()
    {
        if (adapter_ != nullptr) g7::NdisRemoveDevice(adapter_);
        if (image_ != nullptr) image_->Unload();
        image_.reset();
        bus_.reset();
    }
    bool ready() const { return adapter_ != nullptr; }
    g7::Machine& machine() { return machine_; }
    g7::NdisAdapter* adapter() { return adapter_; }

private:
    static g7::MachineConfig Config()
    {
        g7::MachineConfig c;
        c.processors_per_group.assign(1, 8);
        return c;
    }
    g7::Machine machine_;
    g7::MachineScope scope_;
    std::unique_ptr<g7::BusChild> bus_;
    std::unique_ptr<g7::DriverImage> image_;
    g7::NdisAdapter* adapter_ = nullptr;
};

void BM_InitialiseThenHalt(benchmark::State& state)
{
    LoadedAdapter loaded(static_cast<ULONG>(state.range(0)));
    if (!loaded.ready()) {
        state.SkipWithError("qvg7ndis did not load or the adapter was not added");
        return;
    }
    g7::Ticks waited = 0;
    for (auto _ : state) {
        g7::Ticks start = loaded.machine().Now();
        if (g7::NdisInitializeAdapter(loaded.adapter()) != NDIS_STATUS_SUCCESS) {
            state.SkipWithError("initialisation failed");
            break;
        }
        g7::NdisHaltAdapter(loaded.adapter(), NdisHaltDeviceDisabled);
        waited += loaded.machine().Now() - start;
    }
    state.counters["virtual_us_per_cycle"] = benchmark::Counter(
        static_cast<double>(waited) / 10.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_InitialiseThenHalt)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

void BM_PowerCycle(benchmark::State& state)
{
    LoadedAdapter loaded(static_cast<ULONG>(state.range(0)));
    if (!loaded.ready() || g7::NdisInitializeAdapter(loaded.adapter()) != NDIS_STATUS_SUCCESS) {
        state.SkipWithError("the adapter did not initialise");
        return;
    }
    g7::Ticks waited = 0;
    for (auto _ : state) {
        g7::Ticks start = loaded.machine().Now();
        if (g7::NdisSetDevicePower(loaded.adapter(), NdisDeviceStateD3) != NDIS_STATUS_SUCCESS ||
            g7::NdisSetDevicePower(loaded.adapter(), NdisDeviceStateD0) != NDIS_STATUS_SUCCESS) {
            state.SkipWithError("power transition failed");
            break;
        }
        waited += loaded.machine().Now() - start;
    }
    g7::NdisHaltAdapter(loaded.adapter(), NdisHaltDeviceDisabled);
    state.counters["virtual_us_per_cycle"] = benchmark::Counter(
        static_cast<double>(waited) / 10.0, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PowerCycle)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
