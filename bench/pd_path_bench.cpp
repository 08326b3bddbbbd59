// Cost of one 64-byte frame through PacketDirect: the transmit post-and-drain (frames
// coalesced into work requests in the raw queue pair's ring, one doorbell per call,
// completions found by generation bit and the buffers handed back in order) and the
// receive post-and-drain (free-list descriptors, completions with their length and
// flags), with post lists of 1, 7 and 64 buffers and drains of at most 32. The engine
// completes at once: right after the post the rig has the simulated adapter take the
// transmit requests and write their CQEs (timed apart and left out), and writes an
// ingress entry per receive buffer itself (the adapter's ingress queue is stopped), as
// an adapter that finished instantly would.
// qvg7ndis runs from its library on a G9 adapter with NetworkDirect on.
//
// Counters:
//   ns_per_frame      - wall nanoseconds per frame posted and drained back (the
//                       engine's CQE writes for transmit left out)
//   reference_ns      - one pass of the shared reference loop (reference_loop.h)
//   ratio             - ns_per_frame / reference_ns
//   pool_per_frame    - pool allocations per frame (driver and platform): none
//   heap_per_frame    - C++ heap allocations of any thread per frame: none
//   wrs_per_1000      - transmit work requests per 1,000 frames (7 frames per request)
//   doorbells_per_call - transmit doorbells per post call
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "loaded_adapter.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <g7_formats.h>

#include "../tests/kernel/iwarp/device_fixture.h"
#include "g7/adapter.h"
#include "g7/machine.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "nic/adapter.h"
#include "virt/packet_direct.h"

namespace {

constexpr ULONG kFrame = 64;
constexpr ULONG kStride = 2048;
constexpr ULONG kMaxDrain = 32;

class PdRig {
public:
    PdRig() : lib_(iwarptest::ChipConfig(0), /*restart=*/false, {iwarptest::StartDevice, iwarptest::StopDevice})
    {
        if (lib_.nic() == nullptr || xriw_adapter_to_dev(lib_.nic()) == nullptr) return;
        NDIS_PD_OPEN_PROVIDER_PARAMETERS open{};
        open.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(open)};
        NDIS_OID_REQUEST r{};
        r.Header.Revision = 1;
        r.DATA.METHOD_INFORMATION.InformationBuffer = &open;
        r.DATA.METHOD_INFORMATION.InputBufferLength = sizeof(open);
        if (G7Nic_PDOpenProvider(lib_.nic(), &r) != NDIS_STATUS_SUCCESS) return;
        provider_ = static_cast<G7PD_PROVIDER_CTX*>(open.ProviderHandle);
        NDIS_PD_QUEUE_PARAMETERS tp{};
        NDIS_PD_QUEUE* q = nullptr;
        if (G7PD_PDAllocateQueue(provider_, &tp, &q) != STATUS_SUCCESS) return;
        tx_ = reinterpret_cast<G7PD_QUEUE_CTX*>(q);
        ULONG count = 1, size = 56, element = 0;
        NDIS_PD_QUEUE* rq[G7PD_MAX_QUEUES] = {};
        count = G7PD_MAX_QUEUES;
        size = sizeof(rxParams_);
        if (G7PD_PDOnRssReceiveQueues(provider_, 0, rq, &count, rxParams_, &size, &element) != STATUS_SUCCESS) return;
        acquired_ = true;
        rx_ = reinterpret_cast<G7PD_QUEUE_CTX*>(rq[0]);
        lib_.machine().Drain();
        // The rig writes the receive completions itself: the adapter's ingress queue
        // stops, so it neither takes the buffers nor hears the credits.
        G7PD_PDFlushRxQueue(&rx_->NdisQueue);
        // Every buffer is in DMA memory the adapter may reach.
        const ULONG n = 1024;
        if (!NT_SUCCESS(tarnet_alloc_dma_mem(lib_.nic(), n * kStride, &va_, &pa_, &dma_))) return;
        buffers_.resize(n);
        for (ULONG i = 0; i < n; i++) {
            PD_BUFFER& b = buffers_[i];
            b.DataBufferVirtualAddress = static_cast<PUCHAR>(va_) + i * kStride;
            b.DataBufferDmaLogicalAddress = (ULONG64)pa_.QuadPart + i * kStride;
            b.DataBufferSize = kStride;
            b.DataLength = kFrame;
            std::memset(b.DataBufferVirtualAddress, 0x5A, kFrame);
        }
        // The rig has the adapter take the transmit requests when it plays the engine.
        lib_.sim().SetProcessEgressOnDoorbell(false);
        ready_ = true;
    }
    ~PdRig()
    {
        lib_.sim().SetProcessEgressOnDoorbell(true);
        if (acquired_) G7PD_PDOffRssReceiveQueues(provider_);
        if (tx_ != nullptr) G7PD_PDFreeQueue(&tx_->NdisQueue);
        if (provider_ != nullptr) {
            NDIS_PD_CLOSE_PROVIDER_PARAMETERS close{};
            close.ProviderHandle = provider_;
            NDIS_OID_REQUEST r{};
            r.Header.Revision = 1;
            r.DATA.SET_INFORMATION.InformationBuffer = &close;
            r.DATA.SET_INFORMATION.InformationBufferLength = sizeof(close);
            G7Nic_PDCloseProvider(lib_.nic(), &r);
        }
        if (dma_ != nullptr) tarnet_free_dma_mem(lib_.nic(), dma_);
        lib_.machine().Drain();
    }
    bool ready() const { return ready_; }
    g7::Machine& machine() { return lib_.machine(); }
    g7::SimAdapter& sim() { return lib_.sim(); }

    // A chain of `n` buffers starting at `first`.
    PD_BUFFER* Chain(ULONG first, ULONG n)
    {
        for (ULONG i = 0; i < n; i++)
            buffers_[first + i].NextPDBuffer = i + 1 < n ? &buffers_[first + i + 1] : nullptr;
        return &buffers_[first];
    }

    // The engine: the adapter takes the requests posted since the last call off the ring
    // at once, sends their frames and writes a CQE for each (timed apart, with the heap
    // allocations of its frame queue, and left out).
    void CompleteTx()
    {
        g7bench::CallgrindPause();
        const uint64_t heap = g7bench::HeapAllocations();
        const auto begin = std::chrono::steady_clock::now();
        G7PD_TX_RING& r = tx_->Qp->TxRing;
        while (scan_ != r.SwPidx) {
            if (r.Slots[scan_].Completion) wrs_++;
            scan_ = (scan_ + 1) % r.Size;
        }
        lib_.sim().ProcessEgress(r.QueueId);
        engineNs_ += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
        engineHeap_ += g7bench::HeapAllocations() - heap;
        g7bench::CallgrindResume();
    }
    // The engine: an ingress entry for each receive buffer posted and not yet completed.
    void CompleteRx()
    {
        G7PD_RX_IQ& iq = rx_->Qp->RxIq;
        while (rxCompleted_ < rxPosted_) {
            uint8_t* e = iq.Ring + (rxCompleted_ % iq.Size) * 64ull;
            e[9] = 0x10;
            G7PutBe16(e + 14, kFrame);
            e[17] = 0x80;
            e[56] = (uint8_t)(((rxCompleted_ / iq.Size) % 2 == 0 ? 1 : 0) << 7);
            rxCompleted_++;
        }
    }

    // One transmit round: `list` frames posted (with completions at once) and drained.
    bool TxRound(ULONG list)
    {
        PD_BUFFER* post = Chain(0, list);
        ULONG drained = 0;
        PD_BUFFER* head = nullptr;
        PD_BUFFER** tail = &head;
        G7PD_PDPostAndDrainTx(&tx_->NdisQueue, &post, &tail, 0);
        CompleteTx();
        while (drained < list) {
            const ULONG got = G7PD_PDPostAndDrainTx(&tx_->NdisQueue, &post, &tail, kMaxDrain);
            if (got == 0) return false;
            drained += got;
        }
        return post == nullptr;
    }
    bool RxRound(ULONG list)
    {
        PD_BUFFER* post = Chain(0, list);
        PD_BUFFER* head = nullptr;
        PD_BUFFER** tail = &head;
        G7PD_PDPostAndDrainRx(&rx_->NdisQueue, &post, &tail, 0);
        if (post != nullptr) return false;
        rxPosted_ += list;
        CompleteRx();
        ULONG drained = 0;
        while (drained < list) {
            const ULONG got = G7PD_PDPostAndDrainRx(&rx_->NdisQueue, &post, &tail, kMaxDrain);
            if (got == 0) return false;
            drained += got;
        }
        return true;
    }
    // Outside the timing: the frames sent are thrown away, and machine time moves on
    // so that the adapter's doorbell FIFO drains what the batch rang (it drains in
    // machine time, which a tight loop does not move).
    void Settle()
    {
        (void)sim().TakeTransmittedFrames(0);
        lib_.machine().Advance(1000);
        lib_.machine().Drain();
    }
    uint64_t Wrs() const { return wrs_; }
    // The engine's own time (the CQEs written), left out of the driver's figure.
    double EngineNs() const { return engineNs_; }
    uint64_t EngineHeap() const { return engineHeap_; }
    ULONG TxQueueId() const { return tx_->Qp->TxRing.QueueId; }

private:
    LibraryAdapter lib_;
    G7PD_PROVIDER_CTX* provider_ = nullptr;
    G7PD_QUEUE_CTX* tx_ = nullptr;
    G7PD_QUEUE_CTX* rx_ = nullptr;
    NDIS_PD_QUEUE_PARAMETERS rxParams_[G7PD_MAX_QUEUES] = {};
    bool acquired_ = false;
    PVOID va_ = nullptr;
    PHYSICAL_ADDRESS pa_{};
    tarnet_dma_mem* dma_ = nullptr;
    std::vector<PD_BUFFER> buffers_;
    ULONG scan_ = 0;
    double engineNs_ = 0;
    uint64_t engineHeap_ = 0;
    uint64_t wrs_ = 0;
    uint64_t rxPosted_ = 0;
    uint64_t rxCompleted_ = 0;
    bool ready_ = false;
};

enum class Direction { Tx, Rx };

void BM_PdPath(benchmark::State& state, Direction dir, ULONG list)
{
    const double reference = g7bench::ReferenceLoopNs();
    PdRig rig;
    if (!rig.ready()) {
        state.SkipWithError("no PacketDirect queues");
        return;
    }
    // Calls between two settles: fewer doorbells than the adapter's FIFO holds.
    const uint64_t batch = dir == Direction::Tx ? 256 / list + 1 : 256 / list + 1;
    auto round = [&]() { return dir == Direction::Tx ? rig.TxRound(list) : rig.RxRound(list); };
    // Doorbells per call, counted on the adapter's log over a short window.
    const size_t logMark = rig.sim().KernelDoorbellLog().size();
    for (int i = 0; i < 8; i++)
        if (!round()) {
            state.SkipWithError("a round did not complete");
            return;
        }
    size_t doorbells = 0;
    {
        const auto log = rig.sim().KernelDoorbellLog();
        for (size_t i = logMark; i < log.size(); i++)
            if ((log[i] >> 15) == rig.TxQueueId()) doorbells++;
    }
    rig.Settle();
    for (int i = 0; i < 2000; i++) {
        if (i % batch == 0) rig.Settle();
        if (!round()) {
            state.SkipWithError("a round did not complete");
            return;
        }
    }
    rig.Settle();
    double ns = 0;
    uint64_t pool = 0, heap = 0, n = 0;
    const uint64_t wrMark = rig.Wrs();
    const double engineMark = rig.EngineNs();
    const uint64_t engineHeapMark = rig.EngineHeap();
    bool ok = true;
    uint64_t pool_mark = g7bench::PoolAllocations(rig.machine());
    uint64_t heap_mark = g7bench::HeapAllocations();
    g7bench::CallgrindRegionBegin();
    auto mark = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ok &= round();
        if (++n % batch == 0) {
            ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - mark).count();
            // The heap first: reading the pool's statistics allocates.
            heap += g7bench::HeapAllocations() - heap_mark;
            pool += g7bench::PoolAllocations(rig.machine()) - pool_mark;
            g7bench::CallgrindPause();
            rig.Settle();
            g7bench::CallgrindResume();
            pool_mark = g7bench::PoolAllocations(rig.machine());
            heap_mark = g7bench::HeapAllocations();
            mark = std::chrono::steady_clock::now();
        }
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - mark).count();
    g7bench::CallgrindRegionEnd(std::string("BM_PdPath/") + (dir == Direction::Tx ? "tx" : "rx") + "_list_" +
                                    std::to_string(list),
                                n * list);
    heap += g7bench::HeapAllocations() - heap_mark;
    pool += g7bench::PoolAllocations(rig.machine()) - pool_mark;
    rig.Settle();
    ns -= rig.EngineNs() - engineMark;
    heap -= rig.EngineHeap() - engineHeapMark;
    if (!ok) state.SkipWithError("a round did not complete");
    if (!rig.sim().Faults().empty()) state.SkipWithError(rig.sim().Faults().front().c_str());
    const double frames = n == 0 ? 1.0 : static_cast<double>(n) * list;
    state.counters["ns_per_frame"] = ns / frames;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = ns / frames / reference;
    state.counters["pool_per_frame"] = static_cast<double>(pool) / frames;
    state.counters["heap_per_frame"] = static_cast<double>(heap) / frames;
    if (dir == Direction::Tx) {
        state.counters["wrs_per_1000"] = static_cast<double>(rig.Wrs() - wrMark) * 1000.0 / frames;
        state.counters["doorbells_per_call"] = static_cast<double>(doorbells) / 8.0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK_CAPTURE(BM_PdPath, tx_list_1, Direction::Tx, 1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PdPath, tx_list_7, Direction::Tx, 7)->UseRealTime();
BENCHMARK_CAPTURE(BM_PdPath, tx_list_64, Direction::Tx, 64)->UseRealTime();
BENCHMARK_CAPTURE(BM_PdPath, rx_list_1, Direction::Rx, 1)->UseRealTime();
BENCHMARK_CAPTURE(BM_PdPath, rx_list_7, Direction::Rx, 7)->UseRealTime();
BENCHMARK_CAPTURE(BM_PdPath, rx_list_64, Direction::Rx, 64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
