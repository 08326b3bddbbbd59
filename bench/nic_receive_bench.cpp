// Cost of the Ethernet receive path per frame: one pass of the receive queue's DPC over
// a ring the adapter filled beforehand (RX_PKT entries, frames in free-list buffers),
// each frame's NBL built (and, with receive segment coalescing on, merged into the
// frame it continues), one indication to NDIS at the end of the pass, and NDIS giving
// the lists straight back through MiniportReturnNetBufferLists. qvg7ndis runs as a
// driver image on a G9 adapter with one receive queue. Traffic: 512 TCP frames of 1514
// bytes per pass, either of 512 flows in random order or of one flow in order (what
// coalescing merges).
//
// The ring is filled from a DPC on the processor of the receive queue's DPC, so the
// queue's DPC (queued by the interrupt the filling raises) runs right after it on the
// same thread: the figures of BM_Receive cover that pass alone, the simulated
// adapter's receive engine and the refill of the free list excluded (under callgrind
// the filling is left out of the count). BM_ReceiveThroughAdapter times the same pass
// from the first frame handed to the adapter's port: the receive engine's parsing,
// checksum checks, Toeplitz hash and copies into the free-list buffers are in it.
//
// Counters:
//   ns_per_frame     - wall nanoseconds per frame, from the end of the filling (its
//                      start, through the adapter) to the lists given back (the time of
//                      an iteration is that of its pass)
//   ref_ns, frame_in_refs - the reference loop's time in this run, and ns_per_frame
//                      in units of it (bench/reference_loop.h)
//   instr_per_frame  - instructions retired on that thread per frame (only when the host
//                      lets the process read its performance counters)
//   heap_per_frame   - C++ heap allocations of any thread per frame in that span (the
//                      driver and NDIS's receive side should make none)
//   pool_per_frame   - pool allocations per frame over whole passes after warm-up
//   frames_per_list  - frames per indicated list (coalescing merges segments)
//
// BM_TwoMachineTraffic: the g7sim traffic run's throughput in frames per second of wall
// time (two machines back to back, A sending full-size frames through NDIS, B
// receiving, indicating and checking each against what A sent).
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include "loaded_adapter.h"
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/back_to_back.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_receive.h"
#include "g7/pool.h"

namespace {

constexpr size_t kFramesPerPass = 512;
constexpr size_t kPayload = 1460;

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// One running G9 adapter with one receive queue whose indications are given back at
// once, and the frames of one pass.
class ReceivingAdapter {
public:
    ReceivingAdapter(bool coalescing, bool one_flow, bool through_engine = false)
        : loaded_({{"*RSS", 0u}, {"*RSCIPv4", coalescing ? 1u : 0u}, {"*RSCIPv6", coalescing ? 1u : 0u}}),
          through_engine_(through_engine)
    {
        if (!loaded_.ready()) return;
        if (g7::NdisInitializeAdapter(adapter()) != NDIS_STATUS_SUCCESS ||
            g7::NdisRestartAdapter(adapter()) != NDIS_STATUS_SUCCESS)
            return;
        machine().Drain();
        g7::NdisSetReceiveHandler(adapter(), [this](const g7::NdisReceiveIndication& indication) {
            Indicated(indication);
        });
        MakeFrames(one_flow);
        KeInitializeDpc(&fill_dpc_, &ReceivingAdapter::Fill, this);
        running_ = true;
    }
    ~ReceivingAdapter()
    {
        if (!running_) return;
        g7::NdisSetReceiveHandler(adapter(), {});
        machine().Drain();
    }
    ReceivingAdapter(const ReceivingAdapter&) = delete;
    ReceivingAdapter& operator=(const ReceivingAdapter&) = delete;

    bool ready() const { return running_; }
    g7::Machine& machine() { return loaded_.machine(); }
    g7::NdisAdapter* adapter() { return loaded_.adapter(); }

    // Finds the receive queue's processor: one frame through, seen where it is indicated.
    bool FindQueueProcessor()
    {
        measuring_ = false;
        const std::vector<uint8_t>& f = frames_[0];
        loaded_.sim().ReceiveFromPort(0, f.data(), f.size());
        machine().Drain();
        return frames_seen_.load() == 1;
    }

    // One pass: the ring filled on the queue's processor, the queue's DPC run after it.
    // False when not every frame was indicated.
    bool Pass()
    {
        const uint64_t seen_before = frames_seen_.load();
        measuring_ = true;
        KeSetTargetProcessorDpc(&fill_dpc_, static_cast<CHAR>(queue_processor_));
        KeInsertQueueDpc(&fill_dpc_, nullptr, nullptr);
        machine().Drain();
        measuring_ = false;
        return frames_seen_.load() - seen_before == frames_.size();
    }

    // Sums over the measured passes.
    uint64_t ns = 0, instructions = 0, heap = 0, frames = 0, lists = 0;
    bool instructions_available() const { return counter_.available(); }
    void ResetSums() { ns = instructions = heap = frames = lists = 0; }

private:
    void MakeFrames(bool one_flow)
    {
        std::mt19937 random(7);
        g7::FrameFields flow;
        // The station address of the bus child LoadedAdapter makes.
        memcpy(flow.dst_mac.data(), g7::DefaultBusChildConfig(g7::ChipGeneration::G9).mac_address, 6);
        flow.l4 = g7::kIpProtoTcp;
        flow.payload_length = kPayload;
        for (size_t i = 0; i < kFramesPerPass; i++) {
            g7::FrameFields f = flow;
            if (one_flow) {
                f.tcp_seq = flow.tcp_seq + static_cast<uint32_t>(i * kPayload);
            } else {
                f.src_port = static_cast<uint16_t>(1024 + random() % 60000);
                f.src_ip[3] = static_cast<uint8_t>(random());
                f.tcp_seq = static_cast<uint32_t>(random());
            }
            f.ipv4_id = static_cast<uint16_t>(i);
            frames_.push_back(g7::BuildFrame(f, true));
        }
    }

    static VOID Fill(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<ReceivingAdapter*>(context);
        if (self->through_engine_) self->Start();
#ifdef G7_BENCH_CALLGRIND
        // The driver-only figure leaves the receive engine out of callgrind's count too.
        const bool counted = self->through_engine_ || !self->measuring_;
        if (!counted) CALLGRIND_TOGGLE_COLLECT;
#endif
        for (const std::vector<uint8_t>& f : self->frames_) self->loaded_.sim().ReceiveFromPort(0, f.data(), f.size());
#ifdef G7_BENCH_CALLGRIND
        if (!counted) CALLGRIND_TOGGLE_COLLECT;
#endif
        if (!self->through_engine_) self->Start();
    }

    void Start()
    {
        counter_.OpenForCallingThread();
        start_heap_ = g7bench::HeapAllocations();
        start_instructions_ = counter_.Read();
        start_ns_ = NowNs();
    }

    void Indicated(const g7::NdisReceiveIndication& indication)
    {
        if (!measuring_) queue_processor_ = KeGetCurrentProcessorNumberEx(nullptr);
        uint64_t frames = 0;
        for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            NDIS_RSC_NBL_INFO rsc;
            rsc.Value = NET_BUFFER_LIST_INFO(nbl, TcpRecvSegCoalesceInfo);
            frames += rsc.Info.CoalescedSegCount > 1 ? rsc.Info.CoalescedSegCount : 1;
        }
        if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
            g7::NdisReturnNetBufferLists(adapter(), indication.chain);
        frames_seen_ += frames;
        if (!measuring_) return;
        ns += NowNs() - start_ns_;
        instructions += counter_.Read() - start_instructions_;
        heap += g7bench::HeapAllocations() - start_heap_;
        this->frames += frames;
        lists += indication.count;
    }

    LoadedAdapter loaded_;
    const bool through_engine_;
    bool running_ = false;
    std::vector<std::vector<uint8_t>> frames_;
    KDPC fill_dpc_{};
    g7bench::InstructionCounter counter_;
    std::atomic<bool> measuring_{false};
    std::atomic<uint64_t> frames_seen_{0};
    ULONG queue_processor_ = 0;
    uint64_t start_ns_ = 0, start_instructions_ = 0, start_heap_ = 0;
};

// One receive benchmark: `through_engine` times the adapter's receive engine too.
void RunReceive(benchmark::State& state, bool through_engine, const char* name)
{
    const bool coalescing = state.range(0) != 0;
    const bool one_flow = state.range(1) != 0;
    ReceivingAdapter receiving(coalescing, one_flow, through_engine);
    if (!receiving.ready()) {
        state.SkipWithError("qvg7ndis did not load or the adapter did not start");
        return;
    }
    if (!receiving.FindQueueProcessor()) {
        state.SkipWithError("a frame sent to the adapter was not indicated");
        return;
    }
    // Warm-up: every receive buffer and context used once.
    for (int i = 0; i < 16; i++) {
        if (!receiving.Pass()) {
            state.SkipWithError("frames were lost during warm-up");
            return;
        }
    }
    receiving.ResetSums();
    const std::string region =
        std::string(name) + "/rsc:" + std::to_string(coalescing) + "/one_flow:" + std::to_string(one_flow);
    const uint64_t pool_before = g7bench::PoolAllocations(receiving.machine());
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        const uint64_t ns_before = receiving.ns;
        if (!receiving.Pass()) {
            state.SkipWithError("frames were lost");
            break;
        }
        state.SetIterationTime(static_cast<double>(receiving.ns - ns_before) / 1e9);
    }
    g7bench::CallgrindRegionEnd(region, receiving.frames);
    const uint64_t pool_after = g7bench::PoolAllocations(receiving.machine());
    const double n = receiving.frames == 0 ? 1.0 : static_cast<double>(receiving.frames);
    state.counters["ns_per_frame"] = static_cast<double>(receiving.ns) / n;
    const double reference = g7bench::ReferenceLoopNs();
    state.counters["ref_ns"] = reference;
    state.counters["frame_in_refs"] = static_cast<double>(receiving.ns) / n / reference;
    if (receiving.instructions_available())
        state.counters["instr_per_frame"] = static_cast<double>(receiving.instructions) / n;
    state.counters["heap_per_frame"] = static_cast<double>(receiving.heap) / n;
    state.counters["pool_per_frame"] = static_cast<double>(pool_after - pool_before) / n;
    state.counters["frames_per_list"] = receiving.lists == 0 ? 0.0 : n / static_cast<double>(receiving.lists);
    state.SetItemsProcessed(static_cast<int64_t>(receiving.frames));
}

void BM_Receive(benchmark::State& state) { RunReceive(state, false, "BM_Receive"); }
BENCHMARK(BM_Receive)
    ->ArgNames({"rsc", "one_flow"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReceiveThroughAdapter(benchmark::State& state) { RunReceive(state, true, "BM_ReceiveThroughAdapter"); }
BENCHMARK(BM_ReceiveThroughAdapter)
    ->ArgNames({"rsc", "one_flow"})
    ->Args({0, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TwoMachineTraffic(benchmark::State& state)
{
    g7::BackToBack pair;
    std::string why;
    if (!pair.Start(g7::BackToBackOptions{}, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    std::vector<g7::PacedList> lists(1);
    {
        g7::MachineScope scope(*pair.a().machine);
        g7::FrameFields flow;
        flow.src_mac = pair.a().mac();
        flow.dst_mac = pair.b().mac();
        flow.payload_length = kPayload;
        g7::SendNblFactory::Nb nb;
        nb.frame = g7::BuildFrame(flow, true);
        lists[0].nbs.push_back(nb);
        lists[0].wire_frames = 1;
        lists[0].wire_bytes = nb.frame.size() + 24;
    }
    std::unique_ptr<g7::ReceiveCheck> check = g7::CheckFramesFromA(pair);
    g7::PacedSendOptions options;
    options.lists = 20000;
    uint64_t frames = 0;
    double wall = 0;
    for (auto _ : state) {
        const g7::PacedSendResult r = g7::SendPaced(pair, check.get(), lists, options);
        if (r.stalled || r.completed_ok != r.lists_sent) {
            state.SkipWithError(("the run stalled or lists failed: " + r.stall_reason).c_str());
            break;
        }
        frames += r.frames_sent;
        wall += r.wall_seconds;
    }
    const g7::ReceiveCheck::Totals totals = check->totals();
    pair.SetFrameObserver({});
    {
        g7::MachineScope scope(*pair.b().machine);
        check.reset();
    }
    if (totals.missing() != 0 || totals.unexpected != 0) state.SkipWithError("frames were lost or changed");
    const std::vector<g7::VerifierFinding> findings = pair.Stop();
    if (!findings.empty()) state.SkipWithError("verifier findings");
    state.counters["frames_per_second"] = wall > 0 ? static_cast<double>(frames) / wall : 0.0;
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_TwoMachineTraffic)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
