// qvnvmfx64's command path: a 4 KiB read or write through NVMeSubmitCommand to its
// completion, the controller answering at once. The driver runs under Storport with a
// target connected over the test fake of the NDK objects (tests/rdmaep/fake_ndk.h), which
// completes every posted request at once; the bench delivers each response (16 bytes
// naming the command's CID) as the controller's Send. One command in flight, A's thread
// only. The fake's own bookkeeping (a spin lock, queues that keep their slots) is in the
// figures.
//
// BM_StartIo: the same through Storport and NVMeStartIo (READ(10)/WRITE(10)).
//
// Counters:
//   ns_per_io     - wall nanoseconds per command: submission, keyed SGL registration,
//                   capsule send, response, release with local invalidation, completion
//   instr_per_io  - instructions the thread retired per command (when the host counts)
//   reference_ns  - one pass of the shared reference loop (reference_loop.h)
//   ratio         - ns_per_io / reference_ns
//   pool_per_io   - pool allocations per command once warm (driver and endpoint library)
//   heap_per_io   - C++ heap allocations per command (the fake's queues when they grow)
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

#include "nvmf/scripted_controller.h"

namespace {

std::atomic<uint64_t> g_completed{0};

BOOLEAN Completed(NvmeDeviceExtension*, NvmeCommandContext* context)
{
    g_completed.fetch_add(context->ResponseStatus == 0 ? 1 : 1000000);
    return TRUE;
}

// The driver with a discovery target connected over the fake (its admin queue carries the
// commands), made once and left to the process's end.
class Rig : public nvmf_test::NvmfControllerTest {
public:
    void TestBody() override {}
    bool Start()
    {
        SetUp();
        if (HasFatalFailure() || ext_ == nullptr) return false;
        auto added = Run(AddRequest("nqn.2014-08.org.nvmexpress.discovery", "nqn.2026-12.io.qv.test:bench", 0));
        if (!added || ReturnCode(*added) != 0) return false;
        fake_->record = false;
        fake_->complete_on_post = true;
        return true;
    }
    g7::Machine& machine() { return machine_; }
    NvmeDeviceExtension* ext() { return ext_; }
    fakendk::FakeNdk* fake() { return fake_.get(); }
};

// The rig every benchmark shares, connected once; null, the benchmark skipped, when the
// target did not connect.
Rig* TheRig(benchmark::State& state)
{
    static Rig* rig = [] {
        auto* r = new Rig();
        return r->Start() ? r : nullptr;
    }();
    if (rig == nullptr) state.SkipWithError("the target did not connect");
    return rig;
}

void BM_Submit(benchmark::State& state, bool write)
{
    Rig* rig = TheRig(state);
    if (rig == nullptr) return;
    g7::MachineScope scope(rig->machine(), 0);
    const double reference = g7bench::ReferenceLoopNs();
    NvmeDeviceExtension* ext = rig->ext();
    auto* context = static_cast<NvmeCommandContext*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NvmeCommandContext), 'hcnB'));
    auto* raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * PAGE_SIZE, 'hcnB'));
    PUCHAR buffer = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw) + PAGE_SIZE - 1) & ~ULONG_PTR{PAGE_SIZE - 1});
    uint8_t response[16] = {};
    uint64_t failures = 0;
    auto one = [&]() {
        NVMeInitCommandContext(context, ext, nullptr);
        context->TargetIndex = 0;
        context->OwnQueue = 1;
        context->QueueId = 0;
        context->Completion = Completed;
        context->SubmissionEntry[0] = write ? 0x01 : 0x02;
        NVMePut32(context->SubmissionEntry, 4, 1);
        NVMePut32(context->SubmissionEntry, 48, 7);  // eight blocks of 512 bytes
        NVMePrepareMDL(ext, context, buffer, 4096);
        if (!NVMeSubmitCommand(ext, context, FALSE, FALSE)) {
            failures++;
            return;
        }
        rig->fake()->NotifySend();
        nvmf_test::SetLe16(&response[12], NVMeGet16(context->SubmissionEntry, 2));
        nvmf_test::SetLe16(&response[8], 1);
        rig->fake()->CompleteReceive(response, sizeof(response));
        rig->fake()->NotifyReceive();
        rig->fake()->NotifySend();
    };
    for (int i = 0; i < 2000; i++) one();
    g7bench::OperationMeter meter(rig->machine());
    const uint64_t done0 = g_completed.load();
    uint64_t n = 0;
    meter.Start();
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        one();
        n++;
    }
    g7bench::CallgrindRegionEnd(std::string("BM_Submit/") + (write ? "write_4k" : "read_4k"), n);
    meter.Stop();
    const uint64_t done = g_completed.load() - done0;
    ExFreePoolWithTag(raw, 'hcnB');
    ExFreePoolWithTag(context, 'hcnB');
    meter.Report(state, "io", n, reference);
    if (failures != 0 || done != n) state.SkipWithError("a command was refused or completed with an error");
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_Submit, read_4k, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Submit, write_4k, true)->UseRealTime();

// The same command as a disk class sends it: READ(10) or WRITE(10) of eight 512-byte
// blocks through Storport, NVMeStartIo translating it and submitting on the processor's
// queue (every processor's queue is the connected queue 0 here, as in the driver tests),
// the response delivered, the request completed to Storport. The platform's port (its
// request record, the SRB's MDL, its DPCs and the result copy) is in the figures; the
// driver's own share of the pool allocations is what it adds beyond the port's.
void BM_StartIo(benchmark::State& state, bool write)
{
    Rig* rig = TheRig(state);
    if (rig == nullptr) return;
    g7::MachineScope scope(rig->machine(), 0);
    const double reference = g7bench::ReferenceLoopNs();
    NvmeDeviceExtension* ext = rig->ext();
    NvmeTargetSlot* slot = &ext->Targets[0];
    for (ULONG i = 0; i < slot->ProcessorCount; i++) slot->Cores[i] = NvmeCoreEntry{0, 0, 0, 0, 1};
    slot->LearnedQueues = slot->ProcessorCount;
    NvmeNamespaceRecord* ns = slot->Namespaces[0];
    const ULONG64 nsze = 0x10000;
    memcpy(ns->Identify + NVME_IDNS_NSZE, &nsze, 8);
    ns->Identify[NVME_IDNS_LBAF + 2] = 9;
    ns->Nsid = 1;
    ns->State = 2;
    ns->UsableState = 1;
    slot->NamespaceCount = 1;
    g7::StorportAdapter* adapter = g7::StorportAdapterOf(ext);
    g7::StorportRequest request;
    request.cdb = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, 0, 0, 0, 8, 0, 0, 8, 0};
    request.data.assign(4096, 0x5A);
    request.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    request.processor = 0;
    NvmeQueueInfo* queue = &slot->Queues[0];
    uint8_t response[16] = {};
    uint64_t failures = 0;
    auto one = [&]() {
        const g7::StorportTicket t = g7::StorportSubmit(adapter, request);
        rig->machine().Drain();  // the port's DPC runs NVMeStartIo
        USHORT cid = 0xFFFF;
        for (USHORT e = 0; e < queue->Depth && cid == 0xFFFF; e++)
            if (queue->Entries[e].InUse) cid = e;
        if (cid == 0xFFFF) {
            failures++;
            g7::StorportWait(adapter, t, 0);
            return;
        }
        rig->fake()->NotifySend();
        nvmf_test::SetLe16(&response[12], cid);
        nvmf_test::SetLe16(&response[8], 1);
        rig->fake()->CompleteReceive(response, sizeof(response));
        rig->fake()->NotifyReceive();
        rig->fake()->NotifySend();
        rig->machine().Drain();  // the completion's DPC
        auto r = g7::StorportWait(adapter, t, 0);
        if (!r || r->srb_status != SRB_STATUS_SUCCESS) failures++;
    };
    for (int i = 0; i < 500; i++) one();
    failures = 0;
    g7bench::OperationMeter meter(rig->machine());
    uint64_t n = 0;
    meter.Start();
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        one();
        n++;
    }
    g7bench::CallgrindRegionEnd(std::string("BM_StartIo/") + (write ? "write10_4k" : "read10_4k"), n);
    meter.Stop();
    meter.Report(state, "io", n, reference);
    if (failures != 0) state.SkipWithError("a request was refused or completed with an error");
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_StartIo, read10_4k, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_StartIo, write10_4k, true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
