// Cost of the Ethernet transmit path per list: NDIS's send call into the send handler,
// the scatter-gather callback, the transmit service writing the work request and the
// doorbell, with the simulated adapter consuming each request as the doorbell announces
// it (its model is part of the figure), and the reclaim from the egress updates that
// completes the lists. qvg7ndis runs as a driver image on a G9 adapter; shapes: 64-byte
// and 1514-byte frames and a 64 KB large send, on one queue and on four (RSS on, lists
// spread by their hash).
//
// Counters:
//   ns_per_frame     - wall nanoseconds per list sent and completed
//   ref_ns           - nanoseconds of one pass of the reference loop, timed right after
//                      (bench/reference_loop.h): the machine's speed in this run
//   frame_in_refs    - ns_per_frame / ref_ns: the figure to compare across runs
//   instr_per_frame  - instructions retired by the sending thread per list (only when
//                      the host lets the process read its performance counters)
//   pool_per_frame   - pool allocations per list after warm-up (driver and NDIS)
//   heap_per_frame   - C++ heap allocations of any thread per list after warm-up:
//                      the driver makes none, so these are the platform's
//   wire_frames      - frames the adapter put on the wire per list
//   queues_used      - Ethernet transmit rings the lists went through
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include "loaded_adapter.h"
#include "send_completions.h"
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <new>
#include <set>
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


namespace {

constexpr size_t kInFlight = 64;  // lists built once and recycled

std::map<ULONG, uint64_t> PoolAllocationsByTag(g7::Machine& machine)
{
    std::map<ULONG, uint64_t> out;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) out[s.tag] = s.total_allocations;
    return out;
}

// The tags that allocated between two snapshots, for the benchmark's label.
std::string PoolTagsGrown(const std::map<ULONG, uint64_t>& before, const std::map<ULONG, uint64_t>& after)
{
    std::string text;
    for (const auto& [tag, count] : after) {
        auto it = before.find(tag);
        const uint64_t grown = count - (it == before.end() ? 0 : it->second);
        if (grown == 0) continue;
        char name[5] = {static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
                        static_cast<char>(tag >> 24), 0};
        text += (text.empty() ? "pool " : ", ") + std::string(name) + ":" + std::to_string(grown);
    }
    return text;
}

// One machine with qvg7ndis loaded and one running G9 adapter whose sends complete to
// a recycling list.
class SendingAdapter {
public:
    explicit SendingAdapter(ULONG queues) : loaded_({{"*RSS", queues > 1 ? 1u : 0u}, {"*NumRSSQueues", queues}})
    {
        if (!loaded_.ready()) return;
        if (g7::NdisInitializeAdapter(adapter()) != NDIS_STATUS_SUCCESS ||
            g7::NdisRestartAdapter(adapter()) != NDIS_STATUS_SUCCESS)
            return;
        running_ = true;
        machine().Drain();
        completions_.Attach(adapter());
        factory_ = std::make_unique<g7::SendNblFactory>();
        // Frames leave the port for nowhere rather than piling up in the adapter's store.
        sim().SetPortTransmitHandler(0, [](ULONG, const uint8_t*, size_t) {});
    }
    // The loaded adapter's removal pauses and halts it.
    ~SendingAdapter()
    {
        if (!running_) return;
        sim().SetPortTransmitHandler(0, {});
        SendCompletions::Detach(adapter());
        machine().Drain();
        std::vector<PNET_BUFFER_LIST> lists = g7::NdisTakeSendCompletions(adapter());
        completions_.Collect(&lists);
        for (PNET_BUFFER_LIST nbl : lists) factory_->Release(nbl);
        factory_.reset();
    }
    SendingAdapter(const SendingAdapter&) = delete;
    SendingAdapter& operator=(const SendingAdapter&) = delete;

    bool ready() const { return running_; }
    g7::Machine& machine() { return loaded_.machine(); }
    g7::NdisAdapter* adapter() { return loaded_.adapter(); }
    g7::SimAdapter& sim() { return loaded_.sim(); }
    g7::SendNblFactory& factory() { return *factory_; }
    uint64_t failures() { return completions_.failures(); }

    // Lists the adapter completed since the last call, into `free` (no allocation when
    // `free` has room for every list in flight).
    void Collect(std::vector<PNET_BUFFER_LIST>* free) { completions_.Collect(free); }

private:
    LoadedAdapter loaded_;
    bool running_ = false;
    std::unique_ptr<g7::SendNblFactory> factory_;
    SendCompletions completions_{4 * kInFlight};
};

enum Shape : int64_t { kSmall = 0, kFull = 1, kLargeSend = 2 };

// The frame of a shape and the list's offload requests.
struct Prepared {
    std::vector<uint8_t> frame;
    PVOID checksum_info = nullptr;
    PVOID lso_info = nullptr;
    uint64_t wire_frames = 1;
};

Prepared PrepareShape(Shape shape)
{
    g7::FrameFields flow;
    flow.l4 = g7::kIpProtoTcp;
    Prepared p;
    const g7::FrameOffsets off = g7::OffsetsOf(flow);
    if (shape == kSmall) {
        flow.payload_length = 6;  // 60 bytes, 64 on the wire with the frame check sequence
        p.frame = g7::BuildFrame(flow, true);
        return p;
    }
    if (shape == kFull) {
        flow.payload_length = 1460;
        p.frame = g7::BuildFrame(flow, false);
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO csum{};
        csum.Transmit.IsIPv4 = 1;
        csum.Transmit.TcpChecksum = 1;
        csum.Transmit.IpHeaderChecksum = 1;
        csum.Transmit.TcpHeaderOffset = static_cast<ULONG>(off.l4);
        p.checksum_info = csum.Value;
        return p;
    }
    // The largest send the adapter advertises (MaxOffLoadSize 63000).
    flow.payload_length = 63000;
    p.frame = g7::BuildFrame(flow, false);
    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso{};
    lso.LsoV2Transmit.MSS = 1460;
    lso.LsoV2Transmit.TcpHeaderOffset = static_cast<ULONG>(off.l4);
    lso.LsoV2Transmit.Type = NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE;
    p.lso_info = lso.Value;
    p.wire_frames = (flow.payload_length + 1459) / 1460;
    return p;
}

void BM_Transmit(benchmark::State& state)
{
    const Shape shape = static_cast<Shape>(state.range(0));
    const ULONG queues = static_cast<ULONG>(state.range(1));
    SendingAdapter sending(queues);
    if (!sending.ready()) {
        state.SkipWithError("qvg7ndis did not load or the adapter did not start");
        return;
    }
    const Prepared prepared = PrepareShape(shape);
    g7::SendNblFactory::Nb nb;
    nb.frame = prepared.frame;
    std::vector<PNET_BUFFER_LIST> free;
    free.reserve(4 * kInFlight);
    for (size_t i = 0; i < kInFlight; i++) free.push_back(sending.factory().Build({nb}));

    uint64_t sent = 0;
    // Sends one list, first waiting for the adapter to hand one back when all are out.
    auto send_one = [&]() -> bool {
        for (int waits = 0; free.empty(); waits++) {
            sending.Collect(&free);
            if (!free.empty()) break;
            if (waits > 200000) return false;
            sending.machine().Drain();
            sending.Collect(&free);
            if (free.empty()) sending.machine().Advance(g7::Microseconds(5));
        }
        PNET_BUFFER_LIST nbl = free.back();
        free.pop_back();
        NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = prepared.checksum_info;
        NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo) = prepared.lso_info;
        NET_BUFFER_LIST_INFO(nbl, NetBufferListHashValue) =
            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(sent * 0x9e3779b1u)));
        NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
        g7::NdisSendNetBufferLists(sending.adapter(), nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        sent++;
        return true;
    };

    // Warm-up: the send contexts' lookaside starts shallow and deepens once a second of
    // machine time, as Windows tunes it; a few busy seconds let it cache every context
    // in flight, after which the path should take nothing from the pool.
    for (int second = 0; second < 8; second++) {
        for (size_t i = 0; i < 1000; i++) {
            if (!send_one()) {
                state.SkipWithError("the adapter stopped completing sends during warm-up");
                return;
            }
        }
        sending.machine().Advance(g7::Seconds(1));
    }
    auto producer_indexes = [&] {
        std::vector<std::pair<ULONG, ULONG>> out;
        for (const g7::SimQueueInfo& q : sending.sim().Queues())
            if (q.kind == g7::SimQueueKind::EthernetEgress) out.emplace_back(q.qid, q.producer_index);
        return out;
    };
    const std::vector<std::pair<ULONG, ULONG>> rings_before = producer_indexes();
    const uint64_t wire_before = sending.sim().PortCounters(0).tx_frames;
    const uint64_t pool_before = g7bench::PoolAllocations(sending.machine());
    const std::map<ULONG, uint64_t> tags_before = PoolAllocationsByTag(sending.machine());
    const std::string region = "BM_Transmit/shape:" + std::to_string(shape) + "/queues:" + std::to_string(queues);
    const uint64_t heap_before = g7bench::HeapAllocations();
    g7bench::InstructionCounter instructions;
    instructions.OpenForCallingThread();
    const uint64_t instructions_before = instructions.Read();
    const auto wall_before = std::chrono::steady_clock::now();
    uint64_t frames = 0;
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        if (!send_one()) {
            state.SkipWithError("the adapter stopped completing sends");
            break;
        }
        frames++;
    }
    g7bench::CallgrindRegionEnd(region, frames);
    const uint64_t instructions_after = instructions.Read();
    const double wall_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - wall_before).count();
    const uint64_t heap_after = g7bench::HeapAllocations();
    const uint64_t pool_after = g7bench::PoolAllocations(sending.machine());
    state.SetLabel(PoolTagsGrown(tags_before, PoolAllocationsByTag(sending.machine())));
    // Everything sent comes back before the figures are read.
    for (int waits = 0; free.size() < kInFlight && waits < 200000; waits++) {
        sending.machine().Drain();
        sending.Collect(&free);
        if (free.size() < kInFlight) sending.machine().Advance(g7::Microseconds(5));
    }
    if (free.size() != kInFlight) state.SkipWithError("lists were not completed");
    if (sending.failures() != 0) state.SkipWithError("lists completed with an error");
    const uint64_t wire_after = sending.sim().PortCounters(0).tx_frames;
    std::set<ULONG> rings;
    for (const auto& [qid, pidx] : producer_indexes())
        for (const auto& [qid_before, pidx_before] : rings_before)
            if (qid == qid_before && pidx != pidx_before) rings.insert(qid);
    for (PNET_BUFFER_LIST nbl : free) sending.factory().Release(nbl);
    free.clear();

    const double n = frames == 0 ? 1.0 : static_cast<double>(frames);
    state.counters["ns_per_frame"] = wall_ns / n;
    const double reference = g7bench::ReferenceLoopNs();
    state.counters["ref_ns"] = reference;
    state.counters["frame_in_refs"] = wall_ns / n / reference;
    if (instructions.available())
        state.counters["instr_per_frame"] = static_cast<double>(instructions_after - instructions_before) / n;
    state.counters["pool_per_frame"] = static_cast<double>(pool_after - pool_before) / n;
    state.counters["heap_per_frame"] = static_cast<double>(heap_after - heap_before) / n;
    state.counters["wire_frames"] = static_cast<double>(wire_after - wire_before) / n;
    state.counters["queues_used"] = static_cast<double>(rings.size());
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_Transmit)
    ->ArgNames({"shape", "queues"})
    ->Args({kSmall, 1})
    ->Args({kFull, 1})
    ->Args({kLargeSend, 1})
    ->Args({kSmall, 4})
    ->Args({kFull, 4})
    ->Args({kLargeSend, 4})
    ->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
