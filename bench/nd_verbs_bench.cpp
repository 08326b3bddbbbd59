// Cost of one user-verbs request through the NetworkDirect device, as a user-mode
// library makes it: a command write (0x220033, METHOD_NEITHER: the header and command
// read from the process, the file's write operation, the result stored in its slot) and
// the read of that slot (0x22008F), each a DeviceIoControl of a process on a bound handle
// holding a VERBS file. The file's write is a stand-in that answers at once (the command
// layer is measured apart), so the figure is the device's: the I/O manager's user side,
// the dispatch, the application context's pin and the probing copies.
// qvg7ndis runs from its library with one G9 adapter; the bench registers the device and
// makes the file table as the adapter's NetworkDirect start would.
//
// Counters:
//   ns_per_round_trip   - wall nanoseconds per command write and slot read
//   reference_ns        - one pass of the shared reference loop (reference_loop.h)
//   ratio               - ns_per_round_trip / reference_ns
//   pool_per_round_trip - pool allocations per round trip (driver and platform: the IRPs
//                         the I/O manager allocates per request count here)
//   heap_per_round_trip - C++ heap allocations of any thread per round trip
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "../tests/kernel/iwarp/device_fixture.h"
#include "g7/process.h"
#include "g7/user_io.h"
#include "uverbs/file_tables.h"
#include "uverbs/ib_file.h"
#include "uverbs/nd_device.h"

namespace {

LONG AnswerAtOnce(ib_file*, const void*, ULONG, void*) { return 0; }
int OpenAtOnce(ib_file*) { return 0; }
const ib_file_ops kBenchOps = {NULL, OpenAtOnce, NULL, NULL, AnswerAtOnce, NULL, NULL, NULL};

void BM_VerbsRoundTrip(benchmark::State& state)
{
    const double reference = g7bench::ReferenceLoopNs();
    LibraryAdapter a(iwarptest::ChipConfig(0), /*restart=*/false);
    NicCtx* nic = a.nic();
    if (nic == nullptr || G7Nd_RegisterDevice(nic) != NDIS_STATUS_SUCCESS) {
        state.SkipWithError("no NetworkDirect device");
        return;
    }
    // The adapter's NetworkDirect start may have made the tables already: a second set
    // over them would leak the first.
    const bool own_tables = nic->IbFileTables == NULL;
    if (own_tables) nic->IbFileTables = ib_file_tables_init();
    const ib_file_ops* saved = ib_file_kind_ops[IB_FILE_VERBS];
    ib_file_kind_ops[IB_FILE_VERBS] = &kBenchOps;
    double ns = 0;
    uint64_t n = 0;
    uint64_t pool = 0;
    uint64_t heap = 0;
    bool failed = false;
    {
        g7::UserProcess process;
        const std::string name = "\\\\.\\G7ND" + std::to_string(G7Nic_AdapterNumber(nic));
        HANDLE control = g7::UserCreateFile(process, name);
        HANDLE bound = g7::UserCreateFile(process, name);
        auto* buffer = (UCHAR*)process.Allocate(4096);
        const ULONG open[2] = {1, 0};
        std::memcpy(buffer, open, sizeof(open));
        failed |= g7::UserDeviceIoControl(process, control, 0x220004, buffer, 8, nullptr, 0) != STATUS_SUCCESS;
        std::memset(buffer, 0, 16);
        const ULONG64 handle = (ULONG64)(ULONG_PTR)bound;
        std::memcpy(buffer + 8, &handle, 8);
        failed |= g7::UserDeviceIoControl(process, control, 0x220008, buffer, 16, nullptr, 0) != STATUS_SUCCESS;
        failed |= g7::UserDeviceIoControl(process, bound, 0x220038, nullptr, 0, nullptr, 0) != STATUS_SUCCESS;
        UCHAR* header = buffer;
        UCHAR* out = buffer + 1024;
        std::memset(header, 0, 16);
        header[0] = 9;
        const uint64_t pool_before = g7bench::PoolAllocations(a.machine());
        const uint64_t heap_before = g7bench::HeapAllocations();
        const auto begin = std::chrono::steady_clock::now();
        for (auto _ : state) {
            failed |= g7::UserDeviceIoControl(process, bound, 0x220033, header, 16, out, 16) != STATUS_SUCCESS;
            failed |= g7::UserDeviceIoControl(process, bound, 0x22008F, header, 16, out, 4) != STATUS_SUCCESS;
            n++;
        }
        ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
        heap = g7bench::HeapAllocations() - heap_before;
        pool = g7bench::PoolAllocations(a.machine()) - pool_before;
    }
    ib_file_kind_ops[IB_FILE_VERBS] = saved;
    G7Nd_DeRegisterDevice(nic);
    if (own_tables) {
        ib_file_tables_destroy(nic->IbFileTables);
        nic->IbFileTables = NULL;
    }
    if (failed) state.SkipWithError("a request failed");

    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    state.counters["ns_per_round_trip"] = ns / count;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = ns / count / reference;
    state.counters["pool_per_round_trip"] = static_cast<double>(pool) / count;
    state.counters["heap_per_round_trip"] = static_cast<double>(heap) / count;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_VerbsRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
