// Cost of receive timestamping per frame: one pass of the receive queue's DPC over a
// ring the adapter filled beforehand, as in nic_receive_bench, on an adapter with
// hardware timestamping on ("*PtpHardwareTimestamp" 1 on a PTP-capable function, RSS
// off so every frame reaches the first receive queue, where the firmware steers PTP
// event messages). Each iteration runs two passes of 512 frames of the same size: PTP
// Sync messages (UDP port 319), every one delivered stamped behind its timestamp header
// (RX_MPS_PKT), and UDP frames to port 320, none stamped. Both are measured in the same
// run, so their ratio holds whatever the machine's load.
//
// Counters:
//   stamped_ns_per_frame, plain_ns_per_frame - wall nanoseconds per frame of each pass,
//                      from the end of the filling to the lists given back
//   stamped_to_plain   - the ratio of the two
//   heap_per_frame     - C++ heap allocations per frame in the measured spans (none)
//   pool_per_frame     - pool allocations per frame over whole passes after warm-up
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "g7/adapter.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_receive.h"
#include "g7/pool.h"

namespace {

constexpr size_t kFramesPerPass = 512;

uint64_t NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

g7::BusChildConfig PtpCapable()
{
    g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    c.ptp_capable = true;
    return c;
}

class StampingAdapter {
public:
    StampingAdapter() : loaded_({{"*RSS", 0u}, {"*PtpHardwareTimestamp", 1u}}, PtpCapable())
    {
        if (!loaded_.ready()) return;
        if (g7::NdisInitializeAdapter(adapter()) != NDIS_STATUS_SUCCESS ||
            g7::NdisRestartAdapter(adapter()) != NDIS_STATUS_SUCCESS)
            return;
        machine().Drain();
        g7::NdisSetReceiveHandler(adapter(), [this](const g7::NdisReceiveIndication& indication) {
            Indicated(indication);
        });
        g7::FrameFields flow;
        memcpy(flow.dst_mac.data(), g7::DefaultBusChildConfig(g7::ChipGeneration::G9).mac_address, 6);
        for (size_t i = 0; i < kFramesPerPass; i++) {
            stamped_.push_back(g7::BuildPtpEventFrame(flow, 0, static_cast<uint16_t>(i), 0x0011223344556677ull));
            g7::FrameFields general = flow;
            general.l4 = g7::kIpProtoUdp;
            general.src_port = general.dst_port = 320;
            general.payload_length = stamped_.back().size() - 42;
            general.ipv4_id = static_cast<uint16_t>(i);
            plain_.push_back(g7::BuildFrame(general, true));
        }
        KeInitializeDpc(&fill_dpc_, &StampingAdapter::Fill, this);
        // Machine time starts at 0, and so would the stamps: a stamp must be told apart
        // from none.
        loaded_.sim().SetPtpClock(0, 1ull << 32);
        running_ = loaded_.sim().PtpState(0).rx_timestamping;
    }
    ~StampingAdapter()
    {
        if (!loaded_.ready()) return;
        g7::NdisSetReceiveHandler(adapter(), {});
        machine().Drain();
    }
    StampingAdapter(const StampingAdapter&) = delete;
    StampingAdapter& operator=(const StampingAdapter&) = delete;

    bool ready() const { return running_; }
    g7::Machine& machine() { return loaded_.machine(); }
    g7::NdisAdapter* adapter() { return loaded_.adapter(); }

    bool FindQueueProcessor()
    {
        measuring_ = false;
        loaded_.sim().ReceiveFromPort(0, plain_[0].data(), plain_[0].size());
        machine().Drain();
        return seen_.load() == 1;
    }

    // One pass of the stamped or the plain frames; the wall time, or 0 when frames were
    // lost or not stamped as they should be.
    uint64_t Pass(bool stamped)
    {
        current_ = stamped ? &stamped_ : &plain_;
        const uint64_t before = seen_.load();
        const uint64_t stamps_before = stamps_.load();
        ns_ = 0;
        measuring_ = true;
        KeSetTargetProcessorDpc(&fill_dpc_, static_cast<CHAR>(queue_processor_));
        KeInsertQueueDpc(&fill_dpc_, nullptr, nullptr);
        machine().Drain();
        measuring_ = false;
        if (seen_.load() - before != kFramesPerPass) return 0;
        if (stamps_.load() - stamps_before != (stamped ? kFramesPerPass : 0)) return 0;
        return ns_;
    }

    uint64_t heap = 0;

private:
    static VOID Fill(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<StampingAdapter*>(context);
        for (const std::vector<uint8_t>& f : *self->current_) self->loaded_.sim().ReceiveFromPort(0, f.data(), f.size());
        self->start_heap_ = g7bench::HeapAllocations();
        self->start_ns_ = NowNs();
    }

    void Indicated(const g7::NdisReceiveIndication& indication)
    {
        if (!measuring_) queue_processor_ = KeGetCurrentProcessorNumberEx(nullptr);
        uint64_t stamps = 0;
        for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
            if (NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp) != nullptr) stamps++;
        if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
            g7::NdisReturnNetBufferLists(adapter(), indication.chain);
        seen_ += indication.count;
        stamps_ += stamps;
        if (!measuring_) return;
        ns_ += NowNs() - start_ns_;
        heap += g7bench::HeapAllocations() - start_heap_;
    }

    LoadedAdapter loaded_;
    bool running_ = false;
    std::vector<std::vector<uint8_t>> stamped_, plain_;
    const std::vector<std::vector<uint8_t>>* current_ = nullptr;
    KDPC fill_dpc_{};
    std::atomic<bool> measuring_{false};
    std::atomic<uint64_t> seen_{0}, stamps_{0};
    ULONG queue_processor_ = 0;
    uint64_t start_ns_ = 0, start_heap_ = 0, ns_ = 0;
};

void BM_ReceiveStampedAgainstPlain(benchmark::State& state)
{
    StampingAdapter adapter;
    if (!adapter.ready()) {
        state.SkipWithError("qvg7ndis did not load, the adapter did not start or receive timestamping is off");
        return;
    }
    if (!adapter.FindQueueProcessor()) {
        state.SkipWithError("a frame sent to the adapter was not indicated");
        return;
    }
    for (int i = 0; i < 8; i++) {
        if (adapter.Pass(true) == 0 || adapter.Pass(false) == 0) {
            state.SkipWithError("frames were lost or wrongly stamped during warm-up");
            return;
        }
    }
    adapter.heap = 0;
    uint64_t stamped = 0, plain = 0, passes = 0;
    const uint64_t pool_before = g7bench::PoolAllocations(adapter.machine());
    for (auto _ : state) {
        const uint64_t s = adapter.Pass(true);
        const uint64_t p = adapter.Pass(false);
        if (s == 0 || p == 0) {
            state.SkipWithError("frames were lost or wrongly stamped");
            break;
        }
        stamped += s;
        plain += p;
        passes++;
        state.SetIterationTime(static_cast<double>(s + p) / 1e9);
    }
    const uint64_t pool_after = g7bench::PoolAllocations(adapter.machine());
    const double frames = static_cast<double>(passes == 0 ? 1 : passes * kFramesPerPass);
    state.counters["stamped_ns_per_frame"] = static_cast<double>(stamped) / frames;
    state.counters["plain_ns_per_frame"] = static_cast<double>(plain) / frames;
    state.counters["stamped_to_plain"] = plain == 0 ? 0.0 : static_cast<double>(stamped) / static_cast<double>(plain);
    state.counters["heap_per_frame"] = static_cast<double>(adapter.heap) / (2 * frames);
    state.counters["pool_per_frame"] = static_cast<double>(pool_after - pool_before) / (2 * frames);
    state.SetItemsProcessed(static_cast<int64_t>(2 * passes * kFramesPerPass));
}
BENCHMARK(BM_ReceiveStampedAgainstPlain)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
