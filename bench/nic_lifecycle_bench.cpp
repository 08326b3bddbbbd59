// Cost of an adapter's control path: initialise then halt, and a device power cycle,
// against the simulated bus and adapter, with qvg7ndis loaded as a driver image. Not
// a hot path, but an unbounded poll or a quadratic set-up shows here; the virtual time
// a cycle spends waiting is reported beside the real time.
#include <benchmark/benchmark.h>

#include <memory>

#include "g7/ndis_oid.h"
#include "loaded_adapter.h"

namespace {

void BM_InitialiseThenHalt(benchmark::State& state)
{
    LoadedAdapter loaded({{"*NumRSSQueues", static_cast<ULONG>(state.range(0))}});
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
    LoadedAdapter loaded({{"*NumRSSQueues", static_cast<ULONG>(state.range(0))}});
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
