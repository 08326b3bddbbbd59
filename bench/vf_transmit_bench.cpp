// Cost of a virtual function's Ethernet transmit path per frame, beside the physical
// function's in the same run: NDIS's send call into qvg7ndis's send handler, the 32-byte
// VF work-request header with the frame's first 16 bytes (taken in place when they are
// contiguous, gathered when the frame's first buffer is shorter), the doorbell on the
// queue's own page, and the reclaim that completes the lists. A host machine's qvg7ndis
// drives the network function of a G9 adapter and sends the same frames for the
// reference figure; a guest machine on the host's clock loads its own qvg7ndis as VF 0
// of that adapter, whose frames leave by the host's port. The simulated devices' models
// are part of both figures.
//
// Counters:
//   ns_per_frame     - wall nanoseconds per VF list sent and completed
//   pf_ns_per_frame  - the same for the physical function, timed right after
//   ratio_to_pf      - ns_per_frame / pf_ns_per_frame
//   reference_ns     - one pass of the shared reference loop (reference_loop.h)
//   ratio            - ns_per_frame / reference_ns
//   pool_per_frame   - pool allocations per VF list after warm-up (driver and NDIS)
//   heap_per_frame   - C++ heap allocations of any thread per VF list after warm-up
//   wire_frames      - frames that left the host's port per VF list
#include "heap_count.h"
#include "callgrind_region.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_send.h"
#include "g7/pool.h"
#include "g7/registry.h"
#include "send_completions.h"

namespace {

constexpr size_t kInFlight = 64;  // lists built once and recycled

// One adapter of one machine sending lists that complete to a recycling list.
class Sender {
public:
    Sender(g7::Machine& machine, g7::NdisAdapter* adapter) : machine_(machine), adapter_(adapter)
    {
        g7::MachineScope scope(machine_);
        completions_.Attach(adapter_);
        factory_ = std::make_unique<g7::SendNblFactory>();
        free_.reserve(4 * kInFlight);
    }
    ~Sender()
    {
        g7::MachineScope scope(machine_);
        SendCompletions::Detach(adapter_);
        machine_.Drain();
        Collect();
        for (PNET_BUFFER_LIST nbl : g7::NdisTakeSendCompletions(adapter_)) free_.push_back(nbl);
        for (PNET_BUFFER_LIST nbl : free_) factory_->Release(nbl);
        factory_.reset();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void Build(const g7::SendNblFactory::Nb& nb)
    {
        g7::MachineScope scope(machine_);
        for (size_t i = 0; i < kInFlight; i++) free_.push_back(factory_->Build({nb}));
    }
    // Sends one list, first waiting for the adapter to hand one back when all are out.
    // The caller is in the machine's scope: entering one per list would time the
    // platform's thread record made for it.
    bool SendOne()
    {
        for (int waits = 0; free_.empty(); waits++) {
            Collect();
            if (!free_.empty()) break;
            if (waits > 200000) return false;
            machine_.Drain();
            Collect();
            if (free_.empty()) machine_.Advance(g7::Microseconds(5));
        }
        PNET_BUFFER_LIST nbl = free_.back();
        free_.pop_back();
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        g7::NdisSendNetBufferLists(adapter_, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        return true;
    }
    // Waits until every list came back: false when some never did.
    bool Settle()
    {
        g7::MachineScope scope(machine_);
        for (int waits = 0; free_.size() < kInFlight && waits < 200000; waits++) {
            machine_.Drain();
            Collect();
            if (free_.size() < kInFlight) machine_.Advance(g7::Microseconds(5));
        }
        return free_.size() == kInFlight && completions_.failures() == 0;
    }
    // Nanoseconds per list over `count` lists; negative when the adapter stopped.
    double Time(uint64_t count)
    {
        g7::MachineScope scope(machine_);
        const auto before = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < count; i++)
            if (!SendOne()) return -1;
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - before).count() /
               static_cast<double>(count);
    }

private:
    void Collect() { completions_.Collect(&free_); }

    g7::Machine& machine_;
    g7::NdisAdapter* adapter_;
    std::unique_ptr<g7::SendNblFactory> factory_;
    SendCompletions completions_{4 * kInFlight};
    std::vector<PNET_BUFFER_LIST> free_;
};

// One machine with qvg7ndis loaded and one adapter over `bus`, running.
struct Node {
    std::unique_ptr<g7::Machine> machine;
    std::unique_ptr<g7::BusChild> bus;
    std::unique_ptr<g7::DriverImage> image;
    g7::NdisAdapter* adapter = nullptr;
    bool running = false;

    bool Start(g7::MachineConfig config, const g7::BusChildConfig& child, bool vf)
    {
        machine = std::make_unique<g7::Machine>(config);
        g7::MachineScope scope(*machine);
        bus = std::make_unique<g7::BusChild>(child);
        NTSTATUS status = STATUS_SUCCESS;
        image = g7::DriverImage::Load(*machine, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &status);
        if (image == nullptr) return false;
        if (g7::NdisAddDevice(*machine, image->driver_object(), bus->pdo(), &adapter) != NDIS_STATUS_SUCCESS) {
            adapter = nullptr;
            return false;
        }
        if (vf) g7::RegistrySetDword(*machine, g7::NdisAdapterKeyPath(adapter), "VF", 0);
        if (g7::NdisInitializeAdapter(adapter) != NDIS_STATUS_SUCCESS) return false;
        running = g7::NdisRestartAdapter(adapter) == NDIS_STATUS_SUCCESS;
        machine->Drain();
        return running;
    }
    void Stop()
    {
        if (machine == nullptr) return;
        {
            g7::MachineScope scope(*machine);
            if (adapter != nullptr) {
                if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(adapter);
                if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Paused)
                    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
                g7::NdisRemoveDevice(adapter);
            }
            machine->Drain();
            if (image != nullptr) image->Unload();
            image.reset();
            bus.reset();
        }
        (void)machine->Shutdown();
        machine.reset();
    }
};

enum Shape : int64_t { kContiguous = 0, kSplit = 1 };

void BM_VfTransmit(benchmark::State& state)
{
    const Shape shape = static_cast<Shape>(state.range(0));
    Node host, guest;
    g7::MachineConfig host_config;
    host_config.name = "host";
    host_config.processors_per_group.assign(1, 2);
    g7::BusChildConfig pf_child = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    pf_child.vf_count = 1;
    if (!host.Start(host_config, pf_child, false)) {
        state.SkipWithError("the host's adapter did not start");
        host.Stop();
        return;
    }
    // Virtual function 0, as the host's switch makes it; frames leaving the host's port
    // go nowhere.
    {
        g7::MachineScope scope(*host.machine);
        host.bus->adapter().SetPortTransmitHandler(0, [](ULONG, const uint8_t*, size_t) {});
        VbdChildRecord* record = host.bus->attached_record();
        ULONG id = ~0u, segment = 0, bus = 0, function = 0;
        VbdCmdBlock make{};
        VbdCmdPutPtr(&make, 0x30, &id);
        VbdCmdPutPtr(&make, 0x38, &segment);
        VbdCmdPutPtr(&make, 0x40, &bus);
        VbdCmdPutPtr(&make, 0x48, &function);
        if (record != nullptr) make.ChildHandle = record->ChildHandle;
        if (record == nullptr || record->CommandEntry(G7_ALLOC_VFS, &make) != 0 || id != 0) {
            state.SkipWithError("the host's function made no virtual function");
            host.Stop();
            return;
        }
    }
    g7::MachineConfig guest_config;
    guest_config.name = "guest";
    guest_config.processors_per_group.assign(1, 2);
    guest_config.clock = host.machine->shared_clock();
    g7::BusChildConfig vf_child = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    vf_child.sriov_pf = host.bus.get();
    vf_child.vf_id = 0;
    vf_child.mac_address[4] = 0x10;
    if (!guest.Start(guest_config, vf_child, true)) {
        state.SkipWithError("the guest's VF did not start");
        guest.Stop();
        host.Stop();
        return;
    }

    g7::FrameFields flow;
    flow.l4 = g7::kIpProtoUdp;
    flow.payload_length = 18;  // 60 bytes
    g7::SendNblFactory::Nb nb;
    nb.frame = g7::BuildFrame(flow, true);
    if (shape == kSplit) nb.mdl_lengths = {10};  // the first 16 bytes over two buffers
    double pf_ns = 0, vf_ns = 0;
    {
        Sender pf(*host.machine, host.adapter);
        Sender vf(*guest.machine, guest.adapter);
        pf.Build(nb);
        vf.Build(nb);
        // Warm-up: lookasides deepen once a second of machine time.
        for (int second = 0; second < 4; second++) {
            if (pf.Time(1000) < 0 || vf.Time(1000) < 0) {
                state.SkipWithError("an adapter stopped completing sends during warm-up");
                break;
            }
            g7::MachineScope scope(*host.machine);
            host.machine->Advance(g7::Seconds(1));
        }
        const uint64_t wire_before = host.bus->adapter().PortCounters(0).tx_frames;
        const uint64_t pool_before = g7bench::PoolAllocations(*guest.machine);
        const uint64_t heap_before = g7bench::HeapAllocations();
        uint64_t frames = 0;
        double wall_ns = 0;
        {
            g7::MachineScope scope(*guest.machine);
            g7bench::CallgrindRegionBegin();
            const auto wall_before = std::chrono::steady_clock::now();
            for (auto _ : state) {
                if (!vf.SendOne()) {
                    state.SkipWithError("the VF stopped completing sends");
                    break;
                }
                frames++;
            }
            wall_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_before).count();
            g7bench::CallgrindRegionEnd("BM_VfTransmit/shape:" + std::to_string(static_cast<int>(shape)), frames);
        }
        // The heap first: reading the pool's statistics allocates.
        const uint64_t heap_after = g7bench::HeapAllocations();
        const uint64_t pool_after = g7bench::PoolAllocations(*guest.machine);
        if (!vf.Settle()) state.SkipWithError("VF lists were not completed");
        const uint64_t wire_after = host.bus->adapter().PortCounters(0).tx_frames;
        const double n = frames == 0 ? 1.0 : static_cast<double>(frames);
        vf_ns = wall_ns / n;
        pf_ns = pf.Time(frames == 0 ? 1 : frames);
        if (!pf.Settle()) state.SkipWithError("PF lists were not completed");
        state.counters["pool_per_frame"] = static_cast<double>(pool_after - pool_before) / n;
        state.counters["heap_per_frame"] = static_cast<double>(heap_after - heap_before) / n;
        state.counters["wire_frames"] = static_cast<double>(wire_after - wire_before) / n;
        state.SetItemsProcessed(static_cast<int64_t>(frames));
    }
    state.counters["ns_per_frame"] = vf_ns;
    state.counters["pf_ns_per_frame"] = pf_ns;
    state.counters["ratio_to_pf"] = pf_ns > 0 ? vf_ns / pf_ns : 0;
    const double reference = g7bench::ReferenceLoopNs();
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = vf_ns / reference;
    guest.Stop();
    {
        g7::MachineScope scope(*host.machine);
        host.bus->adapter().SetPortTransmitHandler(0, {});
    }
    host.Stop();
}
BENCHMARK(BM_VfTransmit)->ArgNames({"shape"})->Arg(kContiguous)->Arg(kSplit)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
