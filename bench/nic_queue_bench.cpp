// Costs on the adapter core's per-entry queue paths: the firmware event queue's DPC
// walking its entries, the transmit and free-list doorbells, and an interrupt reaching
// its queue's DPC.
//
// Every path is measured twice where it writes a doorbell: against the simulated
// adapter (the write runs the adapter's own doorbell model, which is part of the
// figure) and against a doorbell window whose handler only counts, which leaves the
// driver's side alone. Set-up that stands in for the adapter or refills a ring runs
// outside the timed region (manual timing); each benchmark reports
//   ns_per_op    - timed nanoseconds per entry, call or interrupt
//   pool_per_op  - pool allocations per operation after warm-up (untimed helpers
//                  included, so any non-zero figure is worth a look)
//   heap_per_op  - C++ heap allocations (any thread) inside the timed regions: the
//                  driver has none, so these are the platform's or the simulator's
#include "callgrind_region.h"
#include "heap_count.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <thread>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/hw.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/config.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/fw_event.h"
#include "nic/interrupt.h"
#include "nic/mode_ops.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"


namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kNicTag = 'hcnb';

uint64_t PoolAllocationsSoFar(g7::Machine& machine)
{
    uint64_t total = 0;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) total += s.total_allocations;
    return total;
}

// A doorbell window that only counts what reaches it.
class CountingWindow : public g7::RegisterWindowHandler {
public:
    ULONG64 ReadRegister(ULONG, int) override { return 0; }
    void WriteRegister(ULONG offset, ULONG64 value, int) override
    {
        writes++;
        lastOffset = offset;
        lastValue = value;
    }
    uint64_t writes = 0;
    ULONG lastOffset = 0;
    ULONG64 lastValue = 0;
};

void IgnoreLinkChange(CommonCtx*, ULONG, UCHAR, UCHAR) {}

// One adapter context attached to a simulated bus child of the newest generation, with
// one RSS processor's queue set up, as the driver's start-up leaves it.
class SimNic {
public:
    explicit SimNic(bool ownInterrupts)
        : machine_(std::make_unique<g7::Machine>()), scope_(std::make_unique<g7::MachineScope>(*machine_))
    {
        // Link changes would go up to NDIS, which this bench has no miniport for.
        modeOps_ = *SelectNicModeOps(0);
        modeOps_.LinkChanged = IgnoreLinkChange;
        nic_ = static_cast<NicCtx*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NicCtx), kNicTag));
        RtlZeroMemory(nic_, sizeof(NicCtx));
        nic_->NicModeOps = &modeOps_;
        nic_->IwarpModeOps = SelectIwarpModeOps(0);
        _CfgReadRegistry(&nic_->Config, NULL, G7NicConfigKeywords, G7NIC_CONFIG_KEYWORD_COUNT);
        nic_->Config.FreeListSize = nic_->Config.ResponseQueSize;
        nic_->Config.OfldFreeListSize = nic_->Config.RxOfldQueSize;
        nic_->CurrentMtu = 1500;
        nic_->Common.Adapter = nic_;
        nic_->Common.Port = &nic_->Common.LldPort;
        nic_->Common.LldPort.Common = &nic_->Common;
        KeInitializeSpinLock(&nic_->LinkLock);

        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        config.own_interrupts = ownInterrupts;
        bus_ = std::make_unique<g7::BusChild>(std::move(config));
        VbdChildRecord* record = &nic_->ChildRecord;
        ULONG minimum = 0, wanted = 0;
        G7Nic_GetIntrVectorCounts(nic_, &minimum, &wanted);
        record->VectorRequest = wanted << 16 | (minimum & 0xFFFF);
        if (VbdGetBusInterface(bus_->pdo(), bus_->pdo(), record) != 0) return;
        attached_ = true;
        CommonCtx* common = &nic_->Common;
        common->RegisterWindow = (PUCHAR)record->RegisterMapping;
        common->RegisterWindowLength = record->RegisterLength;
        common->DoorbellWindow = (PUCHAR)record->DoorbellMapping;
        common->DmaAdapter = (struct _DMA_ADAPTER*)record->DmaAdapter;
        common->PfNumber = record->PfNumber;
        common->ChipIdentity = record->ChipIdentity;
        nic_->PfId = record->PfNumber;
        nic_->MailboxNumber = record->PfNumber;
        nic_->PortIndex = record->PortIds[VBD_PORT_ID_PORT_INDEX];
        common->LldPort.ViId = 1;
        common->LldPort.PortChannel[1] = (UCHAR)record->PortIds[VBD_PORT_ID_MODULE_TYPE];
        common->LldPort.PortChannel[2] = (UCHAR)record->PortIds[VBD_PORT_ID_PORT_INDEX];
        common->LldPort.PortChannel[4] = (UCHAR)record->PortIds[VBD_PORT_ID_PORT_INDEX];
        if (G7Nic_VbdQueryInfo(common, common->Identity, VBD_QINFO_SELECTOR_IDENTITY) != 0) return;
        VbdCmdBlock block = {};
        VbdCmdPutPtr(&block, 0x30, common->QueueParameters);
        G7Nic_VbdSendCommand(record, G7_GET_CHILD_PARAMS, &block);
        PROCESSOR_NUMBER cpu = {0, 0, 0};
        queuesUp_ = G7Nic_NicSetupQues(nic_, 1, &cpu) == STATUS_SUCCESS;
    }

    ~SimNic()
    {
        UseAdapterDoorbells();
        KeFlushQueuedDpcs();
        if (queuesUp_) G7Nic_NicFreeQues(nic_);
        if (attached_) nic_->ChildRecord.CommandEntry(G7_FREE_CHILD_RESOURCES, &nic_->ChildRecord);
        bus_.reset();
        if (countingBase_ != nullptr) g7::UnmapRegisterWindow(countingBase_);
        ExFreePoolWithTag(nic_, kNicTag);
        scope_.reset();
        // Leaks and stray DPCs or timers would cast doubt on the figures: say so.
        for (const auto& f : machine_->Shutdown())
            std::fprintf(stderr, "machine finding: %s: %s\n", f.kind.c_str(), f.text.c_str());
    }

    bool ready() const { return queuesUp_; }
    NicCtx* nic() { return nic_; }
    g7::Machine& machine() { return *machine_; }
    g7::SimAdapter& sim() { return bus_->adapter(); }
    std::vector<std::string> faults() { return sim().Faults(); }

    // Doorbells go to a counting window of the same size instead of the adapter.
    CountingWindow& UseCountingDoorbells()
    {
        if (countingBase_ == nullptr) {
            adapterDoorbells_ = nic_->Common.DoorbellWindow;
            countingBase_ = g7::MapRegisterWindow(*machine_, nic_->ChildRecord.DoorbellLength != 0
                                                                 ? nic_->ChildRecord.DoorbellLength
                                                                 : 0x10000,
                                                  &counting_);
        }
        nic_->Common.DoorbellWindow = countingBase_;
        return counting_;
    }
    void UseAdapterDoorbells()
    {
        if (adapterDoorbells_ != nullptr) nic_->Common.DoorbellWindow = adapterDoorbells_;
    }

private:
    std::unique_ptr<g7::Machine> machine_;
    std::unique_ptr<g7::MachineScope> scope_;
    std::unique_ptr<g7::BusChild> bus_;
    NIC_MODE_OPS modeOps_{};  // the physical function's, with link changes dropped
    NicCtx* nic_ = nullptr;
    bool attached_ = false;
    bool queuesUp_ = false;
    CountingWindow counting_;
    PUCHAR countingBase_ = nullptr;
    PUCHAR adapterDoorbells_ = nullptr;
};

// Timed-region bookkeeping shared by the benchmarks.
class Meter {
public:
    explicit Meter(g7::Machine& machine) : machine_(machine) {}
    void Start() { poolBefore_ = PoolAllocationsSoFar(machine_); }
    Clock::time_point Begin()
    {
        heapAtBegin_ = g7bench::HeapAllocations();
        return Clock::now();
    }
    Clock::time_point End()
    {
        Clock::time_point now = Clock::now();
        heapTimed_ += g7bench::HeapAllocations() - heapAtBegin_;
        return now;
    }
    void Time(benchmark::State& state, Clock::time_point begin, Clock::time_point end, uint64_t ops)
    {
        double seconds = std::chrono::duration<double>(end - begin).count();
        state.SetIterationTime(seconds);
        ns_ += seconds * 1e9;
        ops_ += ops;
    }
    void Finish(benchmark::State& state)
    {
        uint64_t pool = PoolAllocationsSoFar(machine_) - poolBefore_;
        if (ops_ == 0) return;
        state.counters["ns_per_op"] = ns_ / (double)ops_;
        state.counters["pool_per_op"] = (double)pool / (double)ops_;
        state.counters["heap_per_op"] = (double)heapTimed_ / (double)ops_;
        state.SetItemsProcessed((int64_t)ops_);
    }

private:
    g7::Machine& machine_;
    uint64_t poolBefore_ = 0;
    uint64_t heapAtBegin_ = 0;
    uint64_t heapTimed_ = 0;
    double ns_ = 0;
    uint64_t ops_ = 0;
};

bool ReportFaults(benchmark::State& state, SimNic& sim)
{
    auto faults = sim.faults();
    if (faults.empty()) return true;
    state.SkipWithError(("simulated adapter fault: " + faults.front()).c_str());
    return false;
}

// --- The firmware event queue's DPC.

enum FwEntryKind { kEgressUpdate = 0, kPortReply = 1 };

void RunFwEventDpc(NicCtx* nic)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    G7Nic_FwEventQueDpcHandler(&nic->FwEventQue.Interrupt.Dpc, &nic->FwEventQue, NULL, NULL);
    KeLowerIrql(old);
}

// Entries posted by the simulated adapter; the re-arm returns them to it.
void BM_FwEventDpcSim(benchmark::State& state)
{
    const ULONG entries = (ULONG)state.range(0);
    const FwEntryKind kind = (FwEntryKind)state.range(1);
    SimNic sim(false);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicRespQue* evt = &nic->FwEventQue;
    NicTxQue* ctrl = &nic->TxQue[G7NIC_TX_CTRL];
    const ULONG port = G7Nic_GetPortId(&nic->Common.LldPort);
    const UCHAR module = nic->Common.LldPort.PortChannel[1];
    USHORT cidx = 0;
    auto post = [&] {
        for (ULONG i = 0; i < entries; i++) {
            bool ok = kind == kEgressUpdate
                          ? sim.sim().PostEgressUpdate(ctrl->Header.RelQueueId, cidx++, false, false)
                          : sim.sim().PostPortReply(port, true, 25000, 2, module);
            if (!ok) return false;
        }
        return true;
    };
    nic->NicModeOps->RearmIngressQueue(evt, 0, evt->HoldoffParams);
    // Warm-up: the first port reply changes the link; later ones repeat it.
    for (int i = 0; i < 4; i++) {
        if (!post()) return state.SkipWithError("the adapter refused an entry");
        RunFwEventDpc(nic);
    }
    Meter meter(sim.machine());
    meter.Start();
    for (auto _ : state) {
        if (!post()) return state.SkipWithError("the adapter refused an entry");
        ULONG before = evt->Header.ConsumerIndex;
        auto begin = meter.Begin();
        RunFwEventDpc(nic);
        auto end = meter.End();
        ULONG walked = (evt->Header.ConsumerIndex + evt->Header.ElementCount - before) % evt->Header.ElementCount;
        if (walked != entries % evt->Header.ElementCount) return state.SkipWithError("the DPC did not walk every entry");
        meter.Time(state, begin, end, entries);
    }
    meter.Finish(state);
    ReportFaults(state, sim);
}
BENCHMARK(BM_FwEventDpcSim)
    ->ArgsProduct({{1, 16, 128}, {kEgressUpdate, kPortReply}})
    ->ArgNames({"entries", "port_reply"})
    ->UseManualTime();

// Entries written straight into the ring, the re-arm going to a counting window: the
// driver's walk alone.
void BM_FwEventDpcDriverOnly(benchmark::State& state)
{
    const ULONG entries = (ULONG)state.range(0);
    const FwEntryKind kind = (FwEntryKind)state.range(1);
    SimNic sim(false);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicRespQue* evt = &nic->FwEventQue;
    NicQueHeader& h = evt->Header;
    CountingWindow& doorbells = sim.UseCountingDoorbells();

    UCHAR entry[64] = {};
    if (kind == kEgressUpdate) {
        ULONG qid = nic->TxQue[G7NIC_TX_CTRL].Header.RelQueueId;
        entry[0] = G7NIC_CPL_SGE_EGR_UPDATE;
        entry[G7NIC_RSP_PAYLOAD + 1] = (UCHAR)(qid >> 16);
        entry[G7NIC_RSP_PAYLOAD + 2] = (UCHAR)(qid >> 8);
        entry[G7NIC_RSP_PAYLOAD + 3] = (UCHAR)qid;
    } else {
        const ULONG status = 0x80000000u | 1u << 27 | 1u << 23 | nic->Common.LldPort.PortChannel[1];
        PUCHAR p = entry + G7NIC_RSP_PAYLOAD;
        entry[0] = G7NIC_CPL_FW6_MSG;
        p[0] = G7NIC_CPL_FW6_MSG;
        p[8] = G7NIC_FW_PORT_CMD;
        p[11] = (UCHAR)G7Nic_GetPortId(&nic->Common.LldPort);
        p[16] = (UCHAR)(status >> 24);
        p[17] = (UCHAR)(status >> 16);
        p[18] = (UCHAR)(status >> 8);
        p[19] = (UCHAR)status;
    }
    // Writes the next `entries` entries ahead of the driver with the generation it
    // expects at each slot.
    auto post = [&] {
        ULONG slot = h.ConsumerIndex;
        ULONG generation = h.GenerationBit;
        for (ULONG i = 0; i < entries; i++) {
            PUCHAR e = (PUCHAR)h.HwRingBase + (ULONG64)slot * h.HwElementSize;
            memcpy(e, entry, sizeof(entry));
            e[G7NIC_RSP_GEN_BYTE] = generation ? G7NIC_RSP_GEN_BIT : 0;
            if (++slot >= h.ElementCount) {
                slot = 0;
                generation ^= 1;
            }
        }
        // The slot behind the last stops the walk.
        PUCHAR stop = (PUCHAR)h.HwRingBase + (ULONG64)slot * h.HwElementSize;
        stop[G7NIC_RSP_GEN_BYTE] = generation ? 0 : G7NIC_RSP_GEN_BIT;
    };
    for (int i = 0; i < 4; i++) {
        post();
        RunFwEventDpc(nic);
    }
    Meter meter(sim.machine());
    meter.Start();
    uint64_t rearms = doorbells.writes;
    for (auto _ : state) {
        post();
        ULONG before = h.ConsumerIndex;
        auto begin = meter.Begin();
        RunFwEventDpc(nic);
        auto end = meter.End();
        if ((h.ConsumerIndex + h.ElementCount - before) % h.ElementCount != entries % h.ElementCount)
            return state.SkipWithError("the DPC did not walk every entry");
        meter.Time(state, begin, end, entries);
    }
    meter.Finish(state);
    state.counters["rearms_per_dpc"] = (double)(doorbells.writes - rearms) / (double)state.iterations();
    sim.UseAdapterDoorbells();
}
BENCHMARK(BM_FwEventDpcDriverOnly)
    ->ArgsProduct({{1, 16, 128}, {kEgressUpdate, kPortReply}})
    ->ArgNames({"entries", "port_reply"})
    ->UseManualTime();

// --- The transmit doorbell.

constexpr ULONG kDoorbellBatch = 64;

NicTxQue* EthernetTxQueue(NicCtx* nic)
{
    NicTxQue* q = &nic->TxQue[0];
    return q->Header.HwRingBase != NULL && (q->Header.Flags & G7NIC_QUE_ACTIVE) != 0 ? q : nullptr;
}

// One one-descriptor work request per ring: the simulated adapter consumes it on the
// doorbell (its egress model is part of the figure).
void BM_TxDoorbellSim(benchmark::State& state)
{
    SimNic sim(false);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicTxQue* q = EthernetTxQueue(nic);
    if (q == nullptr) return state.SkipWithError("no Ethernet transmit queue");
    // Every descriptor one Ethernet transmit request that asks for no update: a
    // 60-byte frame without offloads, read from a DMA buffer through a one-entry list,
    // as the driver sends a small frame. The frames leave the port for nowhere.
    PDMA_ADAPTER dma = nic->Common.DmaAdapter;
    PHYSICAL_ADDRESS frameBus{};
    constexpr ULONG kFrameBytes = 60;
    PUCHAR frame = (PUCHAR)dma->DmaOperations->AllocateCommonBuffer(dma, kFrameBytes, &frameBus, TRUE);
    if (frame == nullptr) return state.SkipWithError("no DMA buffer for the frame");
    for (ULONG i = 0; i < kFrameBytes; i++) frame[i] = (UCHAR)(i < 12 ? 0x02 : i);
    sim.sim().SetPortTransmitHandler(0, [](ULONG, const uint8_t*, size_t) {});
    PUCHAR ring = (PUCHAR)q->Header.HwRingBase;
    for (ULONG i = 0; i < q->Header.ElementCount; i++) {
        PUCHAR wr = ring + i * 64;
        RtlZeroMemory(wr, 64);
        wr[0] = 0x08;             // Ethernet transmit
        wr[3] = 16;               // immediate bytes: the CPL only
        wr[7] = 48 / 16;          // header, CPL and list in 16-byte units
        wr[16] = 0xEE;            // TX_PKT_XT, interface 0
        wr[22] = 0;
        wr[23] = kFrameBytes;     // frame length
        wr[24] = 0xC0;            // no IP or L4 checksum
        wr[32] = 0x82;            // ULPTX list of one entry
        wr[35] = 1;
        wr[39] = kFrameBytes;
        for (int b = 0; b < 8; b++) wr[40 + b] = (UCHAR)((ULONG64)frameBus.QuadPart >> (56 - 8 * b));
    }
    for (ULONG i = 0; i < kDoorbellBatch; i++) G7Nic_RingTxDoorbell(nic, q, 1);
    const uint64_t framesBefore = sim.sim().PortCounters(0).tx_frames;
    Meter meter(sim.machine());
    meter.Start();
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        auto begin = meter.Begin();
        for (ULONG i = 0; i < kDoorbellBatch; i++) G7Nic_RingTxDoorbell(nic, q, 1);
        auto end = meter.End();
        meter.Time(state, begin, end, kDoorbellBatch);
    }
    g7bench::CallgrindRegionEnd("BM_TxDoorbellSim", state.iterations() * kDoorbellBatch);
    meter.Finish(state);
    ReportFaults(state, sim);
    state.counters["frames_per_op"] = (double)(sim.sim().PortCounters(0).tx_frames - framesBefore) /
                                      ((double)state.iterations() * kDoorbellBatch);
    sim.sim().SetPortTransmitHandler(0, {});
    dma->DmaOperations->FreeCommonBuffer(dma, kFrameBytes, frameBus, frame, TRUE);
}
BENCHMARK(BM_TxDoorbellSim)->UseManualTime();

void BM_TxDoorbellDriverOnly(benchmark::State& state)
{
    SimNic sim(false);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicTxQue* q = EthernetTxQueue(nic);
    if (q == nullptr) return state.SkipWithError("no Ethernet transmit queue");
    CountingWindow& doorbells = sim.UseCountingDoorbells();
    for (ULONG i = 0; i < kDoorbellBatch; i++) G7Nic_RingTxDoorbell(nic, q, 1);
    Meter meter(sim.machine());
    meter.Start();
    uint64_t writes = doorbells.writes;
    for (auto _ : state) {
        auto begin = meter.Begin();
        for (ULONG i = 0; i < kDoorbellBatch; i++) G7Nic_RingTxDoorbell(nic, q, 1);
        auto end = meter.End();
        meter.Time(state, begin, end, kDoorbellBatch);
    }
    meter.Finish(state);
    state.counters["writes_per_op"] =
        (double)(doorbells.writes - writes) / ((double)state.iterations() * kDoorbellBatch);
    sim.UseAdapterDoorbells();
}
BENCHMARK(BM_TxDoorbellDriverOnly)->UseManualTime();

// --- The free-list repost (one doorbell per 64 buffers).

// The adapter takes a batch of buffers (untimed); the driver reposts the contexts of
// the slots it took, as the receive path would once the frames came back.
void BM_FlRepostSim(benchmark::State& state)
{
    SimNic sim(false);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicFreeList* fl = &nic->RespQue[0].FreeList[0];
    const ULONG qid = fl->Header.RelQueueId;
    const NicFlSwDesc* sw = (const NicFlSwDesc*)fl->Header.SwRingBase;
    NicRxCtx* taken[kDoorbellBatch];
    auto take = [&] {
        for (ULONG i = 0; i < kDoorbellBatch; i++) {
            auto buffer = sim.sim().TakeFreeListBuffer(qid);
            if (!buffer) return false;
            taken[i] = sw[buffer->slot].Context;
        }
        return true;
    };
    for (int i = 0; i < 4; i++) {
        if (!take()) return state.SkipWithError("the adapter holds too few buffers");
        for (NicRxCtx* c : taken) G7Nic_RepostFlBuffer(c);
    }
    ULONG credits = sim.sim().FreeListCredits(qid);
    Meter meter(sim.machine());
    meter.Start();
    for (auto _ : state) {
        if (!take()) return state.SkipWithError("the adapter holds too few buffers");
        auto begin = meter.Begin();
        for (NicRxCtx* c : taken) G7Nic_RepostFlBuffer(c);
        auto end = meter.End();
        meter.Time(state, begin, end, kDoorbellBatch);
    }
    meter.Finish(state);
    if (sim.sim().FreeListCredits(qid) != credits) state.SkipWithError("the adapter's credits drifted");
    ReportFaults(state, sim);
}
BENCHMARK(BM_FlRepostSim)->UseManualTime();

void BM_FlRepostDriverOnly(benchmark::State& state)
{
    SimNic sim(false);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicFreeList* fl = &nic->RespQue[0].FreeList[0];
    CountingWindow& doorbells = sim.UseCountingDoorbells();
    const NicQueHeader& h = fl->Header;
    const NicFlSwDesc* sw = (const NicFlSwDesc*)h.SwRingBase;
    // Each slot gets back the context it holds, so that the ring never names a buffer
    // twice (teardown walks it).
    NicRxCtx* next[kDoorbellBatch];
    auto pick = [&] {
        ULONG slot = h.ProducerIndex;
        for (ULONG i = 0; i < kDoorbellBatch; i++) {
            next[i] = sw[slot].Context;
            slot = slot + 1 >= h.ElementCount + 1 ? 0 : slot + 1;
        }
        for (NicRxCtx* c : next)
            if (c == nullptr) return false;
        return true;
    };
    if (!pick()) return state.SkipWithError("an empty ring slot");
    for (NicRxCtx* c : next) G7Nic_RepostFlBuffer(c);
    Meter meter(sim.machine());
    meter.Start();
    uint64_t writes = doorbells.writes;
    for (auto _ : state) {
        if (!pick()) return state.SkipWithError("an empty ring slot");
        auto begin = meter.Begin();
        for (NicRxCtx* c : next) G7Nic_RepostFlBuffer(c);
        auto end = meter.End();
        meter.Time(state, begin, end, kDoorbellBatch);
    }
    meter.Finish(state);
    state.counters["writes_per_op"] =
        (double)(doorbells.writes - writes) / ((double)state.iterations() * kDoorbellBatch);
    sim.UseAdapterDoorbells();
}
BENCHMARK(BM_FlRepostDriverOnly)->UseManualTime();

// --- An interrupt reaching its queue's DPC.

// The machine's DPCs run on a thread per processor as soon as they are queued. To
// see the interrupt queue the DPC and nothing more, a DPC of the bench's own keeps
// the target processor's DPC thread busy meanwhile, as a long DPC would.
struct ProcessorHold {
    KDPC dpc;
    std::atomic<bool> running{false};
    std::atomic<bool> release{false};

    static void Routine(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<ProcessorHold*>(context);
        self->running = true;
        while (!self->release) std::this_thread::yield();
    }
    void Hold(const PROCESSOR_NUMBER& processor)
    {
        KeInitializeDpc(&dpc, Routine, this);
        PROCESSOR_NUMBER target = processor;
        KeSetTargetProcessorDpcEx(&dpc, &target);
        KeInsertQueueDpc(&dpc, NULL, NULL);
        while (!running) std::this_thread::yield();
    }
    void Release()
    {
        release = true;
        KeFlushQueuedDpcs();
    }
};

enum IsrMode { kDpcIdle = 0, kDpcAlreadyQueued = 1, kDpcThreadFree = 2 };

// The driver's own connection of the event queue's vector, fired as the adapter would.
//   dpc_idle (0): each interrupt finds the DPC idle and queues it (taken off again,
//     untimed);
//   already_queued (1): the DPC is still queued, the interrupt changes nothing;
//   thread_free (2): the queued DPC's thread wakes and runs the event DPC at once (the
//     simulator's thread hand-off is part of the figure).
void BM_IsrQueuesDpc(benchmark::State& state)
{
    const IsrMode mode = (IsrMode)state.range(0);
    SimNic sim(true);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicRespQue* evt = &nic->FwEventQue;
    if (G7Nic_RegisterWdmInterrupt(nic, evt) != STATUS_SUCCESS) return state.SkipWithError("no interrupt");
    PDEVICE_OBJECT device = nic->ChildRecord.InterruptDevice;
    const ULONG line = evt->InterruptDescription.InterruptIndex;
    PKDPC dpc = &evt->Interrupt.Dpc;
    ProcessorHold hold;
    if (mode != kDpcThreadFree) hold.Hold(evt->TargetProcessor);
    bool ok = true;
    for (int i = 0; i < 8; i++) {
        ok = ok && g7::FireInterrupt(device, line);
        if (mode == kDpcIdle) ok = ok && KeRemoveQueueDpc(dpc);
    }
    Meter meter(sim.machine());
    meter.Start();
    for (auto _ : state) {
        if (!ok) break;
        auto begin = meter.Begin();
        bool claimed = g7::FireInterrupt(device, line);
        auto end = meter.End();
        // Taking it off proves the interrupt queued it.
        ok = claimed && (mode != kDpcIdle || KeRemoveQueueDpc(dpc));
        meter.Time(state, begin, end, 1);
    }
    meter.Finish(state);
    if (mode == kDpcAlreadyQueued && !KeRemoveQueueDpc(dpc)) ok = false;
    if (mode != kDpcThreadFree) hold.Release();
    KeFlushQueuedDpcs();
    G7Nic_DeregisterWdmInterrupt(nic, evt);
    if (!ok) state.SkipWithError("the interrupt did not queue the DPC");
}
BENCHMARK(BM_IsrQueuesDpc)->DenseRange(kDpcIdle, kDpcThreadFree)->ArgName("mode")->UseManualTime();

// The service routine alone, called at its line's IRQL as the kernel would, without
// the platform's interrupt dispatch around it.
void BM_QueueIsrDirect(benchmark::State& state)
{
    SimNic sim(true);
    if (!sim.ready()) return state.SkipWithError("queue set-up failed");
    NicCtx* nic = sim.nic();
    NicRespQue* evt = &nic->FwEventQue;
    ProcessorHold hold;
    hold.Hold(evt->TargetProcessor);
    KIRQL irql = evt->InterruptDescription.Irql != 0 ? evt->InterruptDescription.Irql : (KIRQL)7;
    PKDPC dpc = &evt->Interrupt.Dpc;
    bool ok = true;
    Meter meter(sim.machine());
    meter.Start();
    for (auto _ : state) {
        KIRQL old;
        KeRaiseIrql(irql, &old);
        auto begin = meter.Begin();
        BOOLEAN claimed = G7Nic_QueueIsr(NULL, &evt->Interrupt);
        auto end = meter.End();
        KeLowerIrql(old);
        ok = ok && claimed && KeRemoveQueueDpc(dpc);
        meter.Time(state, begin, end, 1);
    }
    meter.Finish(state);
    hold.Release();
    if (!ok) state.SkipWithError("the routine did not queue the DPC");
}
BENCHMARK(BM_QueueIsrDirect)->UseManualTime();

// --- Floors: what the measurement itself and the platform's MMIO dispatch cost.

// Two clock reads around nothing (in every ns_per_op figure once per timed region).
void BM_FloorClockPair(benchmark::State& state)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    Meter meter(machine);
    meter.Start();
    for (auto _ : state) {
        auto begin = meter.Begin();
        auto end = meter.End();
        meter.Time(state, begin, end, 1);
    }
    meter.Finish(state);
}
BENCHMARK(BM_FloorClockPair)->UseManualTime();

// One 32-bit register write to a window whose handler only counts: the platform's
// share of every doorbell in the driver-only figures.
void BM_FloorMmioWrite(benchmark::State& state)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    CountingWindow window;
    PUCHAR base = g7::MapRegisterWindow(machine, 0x10000, &window);
    Meter meter(machine);
    meter.Start();
    for (auto _ : state) {
        auto begin = meter.Begin();
        for (ULONG i = 0; i < kDoorbellBatch; i++) WRITE_REGISTER_ULONG((volatile ULONG*)(base + 0x408), i);
        auto end = meter.End();
        meter.Time(state, begin, end, kDoorbellBatch);
    }
    meter.Finish(state);
    g7::UnmapRegisterWindow(base);
    machine.Shutdown();
}
BENCHMARK(BM_FloorMmioWrite)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
