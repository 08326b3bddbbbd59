// The RDMA endpoint library's own cost on its hot paths, over the test fake of the NDK
// objects (tests/rdmaep/fake_ndk.h), which completes every posted request at once and
// leaves the send CQ's notification to the caller: NdkSockSend of 4 KiB and of 64 KiB
// with the send CQ notification that completes it, and a buffer registration with its
// release (fast-register and invalidate posted and completed), from 1 to 8 threads on
// one connected endpoint. The fake's own bookkeeping (a spin lock, queues that keep their
// slots) is in the figures.
//
// The threads keep at most kWindowPerThread requests per thread outstanding between
// them, as a consumer bounds its queue: whichever thread the send CQ notifies completes every thread's
// requests, and without a bound the others run thousands of requests ahead of it
// whenever the host preempts it, more than any lookaside list keeps (its depth stops at
// 256), so that the figures would count pool blocks for the backlog of a preemption.
//
// Counters:
//   ns_per_op     - wall nanoseconds per operation and its completion, per thread
//   instr_per_op  - instructions the thread retired per operation (when the host counts)
//   reference_ns  - one pass of the shared reference loop (reference_loop.h)
//   ratio         - ns_per_op / reference_ns
//   pool_per_op   - pool allocations per operation once warm (the machine's, over every
//                   thread's operations)
//   heap_per_op   - C++ heap allocations per operation (any thread's, over every
//                   thread's operations; the fake's queues when they grow)
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "fake_ndk.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "ndksock_internal.h"

namespace {

constexpr LONG64 kWindowPerThread = 8;

// Sends that completed with a failure: the run is then reported as failed. A success is
// not counted, so the consumer's routine adds no shared write of its own to the figures.
std::atomic<uint64_t> g_failed{0};

void Completed(NTSTATUS status, PVOID)
{
    if (status != STATUS_SUCCESS) g_failed.fetch_add(1, std::memory_order_relaxed);
}

// Where the benchmark threads meet during the warm-up: the last to arrive runs the
// leader's step while the others wait in the machine (so that its clock can move), then
// all go on. Two events take turns, so a round's event is clear before anyone waits on it.
class Gate {
public:
    Gate()
    {
        for (KEVENT& e : go_) KeInitializeEvent(&e, NotificationEvent, FALSE);
    }
    template <typename Leader>
    void Meet(int threads, Leader leader)
    {
        const int round = generation_.load();
        if (arrived_.fetch_add(1) + 1 == threads) {
            leader();
            arrived_ = 0;
            KeClearEvent(&go_[(round + 1) % 2]);
            generation_++;
            KeSetEvent(&go_[round % 2], IO_NO_INCREMENT, FALSE);
            return;
        }
        while (generation_.load() == round)
            KeWaitForSingleObject(&go_[round % 2], Executive, KernelMode, FALSE, nullptr);
    }

private:
    KEVENT go_[2];
    std::atomic<int> arrived_{0};
    std::atomic<int> generation_{0};
};

// One machine with a connected endpoint over the fake, made once for the whole program
// (benchmark threads share it) and left to the process's end.
struct Rig {
    g7::Machine machine;
    NdkSocket* endpoint = nullptr;
    fakendk::FakeNdk* fake = nullptr;
    PUCHAR raw = nullptr;
    PUCHAR buffer = nullptr;
    bool ready = false;
    std::unique_ptr<Gate> gate;
    // The pool and heap counts where a measure began, taken by whichever thread leads.
    std::atomic<uint64_t> pool_mark{0};
    std::atomic<uint64_t> heap_mark{0};

    Rig()
    {
        g7::MachineScope scope(machine);
        const NET_IFINDEX index = g7::AddNetInterface(machine);
        if (!NT_SUCCESS(NdkSockInitialize())) return;
        fake = new fakendk::FakeNdk(machine);
        fake->info.MaxInitiatorRequestSge = 32;
        fake->Install();
        GROUP_AFFINITY affinity{};
        if (!NT_SUCCESS(NdkSockCreate(index, nullptr, nullptr, nullptr, nullptr, &affinity, &endpoint))) return;
        SOCKADDR_IN local{};
        local.sin_family = AF_INET;
        SOCKADDR_IN remote = local;
        remote.sin_port = 0xBC0C;
        if (!NT_SUCCESS(NdkSockConnect(endpoint, reinterpret_cast<SOCKADDR*>(&local),
                                       reinterpret_cast<SOCKADDR*>(&remote), nullptr, 0)))
            return;
        raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 18 * PAGE_SIZE, 'hcnB'));
        buffer = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1));
        fake->record = false;
        fake->complete_on_post = true;
        gate = std::make_unique<Gate>();
        ready = true;
    }
};

Rig& TheRig()
{
    static Rig* rig = new Rig();
    return *rig;
}

enum class Op { Send4K, Send64K, RegisterRelease };

// Requests the endpoint submitted and has not completed, every thread's.
LONG64 Outstanding(const NdkSocket* s)
{
    LONG64 outstanding = 0;
    for (int k = 0; k < NDKSOCK_REQUEST_KINDS; k++)
        outstanding += __atomic_load_n(&s->Submitted[k], __ATOMIC_RELAXED) -
                       __atomic_load_n(&s->Completed[k], __ATOMIC_RELAXED);
    return outstanding;
}

void BM_Endpoint(benchmark::State& state, Op op)
{
    Rig& rig = TheRig();
    if (!rig.ready) {
        state.SkipWithError("the endpoint did not connect");
        return;
    }
    g7::MachineScope scope(rig.machine, state.thread_index() % 4);
    const double reference = state.thread_index() == 0 ? g7bench::ReferenceLoopNs() : 1.0;
    const ULONG length = op == Op::Send64K ? 64 * 1024 : 4096;
    PMDL mdl = IoAllocateMdl(rig.buffer, length, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    NdkSocket* s = rig.endpoint;
    const LONG64 window = kWindowPerThread * state.threads();
    uint64_t calls = 0;
    auto one = [&]() {
        // The window is looked at every few operations: the counters are every thread's.
        if (++calls % 2 == 0)
            while (Outstanding(s) >= window) rig.fake->NotifySend();
        if (op == Op::RegisterRelease) {
            NdkSockMrEntry* r = nullptr;
            if (NT_SUCCESS(NdkSockRegisterBuffer(s, mdl, length, NDKSOCK_PEER_WRITES, &r)))
                NdkSockReleaseBuffer(s, r, 1);
        } else {
            NdkSockSend(s, mdl, length, 0, 0, nullptr, Completed);
        }
        rig.fake->NotifySend();
    };
    // Warm-up: the endpoint's caches fill, and their lookaside lists tune their depth to
    // the threads' use, as they do once a second of machine time: a few seconds pass
    // between rounds.
    for (int round = 0; round < 4; round++) {
        for (int i = 0; i < 1000; i++) one();
        rig.gate->Meet(state.threads(), [&] { rig.machine.Advance(g7::Seconds(1)); });
    }
    for (int i = 0; i < 1000; i++) one();
    g7bench::InstructionCounter instructions;
    instructions.OpenForCallingThread();
    // Every thread is done warming before the counts start; the loop's end waits for
    // every thread, so thread 0's counts hold all their operations.
    rig.gate->Meet(state.threads(), [&] {
        rig.pool_mark = g7bench::PoolAllocations(rig.machine);
        rig.heap_mark = g7bench::HeapAllocations();
        g7bench::CallgrindRegionBegin();
    });
    const uint64_t instr0 = instructions.Read();
    uint64_t n = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        one();
        n++;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    const uint64_t instr = instructions.Read() - instr0;
    uint64_t pool = 0, heap = 0;
    if (state.thread_index() == 0) {
        static const char* const kNames[] = {"send_4k", "send_64k", "register_release"};
        g7bench::CallgrindRegionEnd("BM_Endpoint/" + std::string(kNames[static_cast<int>(op)]) + "/threads:" +
                                        std::to_string(state.threads()),
                                    n * static_cast<uint64_t>(state.threads()));
        // The heap first: reading the pool's statistics allocates.
        heap = g7bench::HeapAllocations() - rig.heap_mark;
        pool = g7bench::PoolAllocations(rig.machine) - rig.pool_mark;
    }
    rig.fake->NotifySend();
    IoFreeMdl(mdl);
    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    state.counters["ns_per_op"] = benchmark::Counter(ns / count, benchmark::Counter::kAvgThreads);
    if (instructions.available())
        state.counters["instr_per_op"] = benchmark::Counter(static_cast<double>(instr) / count,
                                                            benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        // Every thread ran as many operations as thread 0.
        const double all = count * state.threads();
        state.counters["reference_ns"] = reference;
        state.counters["ratio"] = ns / count / reference;
        state.counters["pool_per_op"] = static_cast<double>(pool) / all;
        state.counters["heap_per_op"] = static_cast<double>(heap) / all;
    }
    if (NdkSockGetState(s) != NdkSockConnected) state.SkipWithError("the endpoint disconnected");
    if (g_failed.load() != 0) state.SkipWithError("a send completed with a failure");
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_Endpoint, send_4k, Op::Send4K)->UseRealTime()->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_Endpoint, send_64k, Op::Send64K)->UseRealTime()->ThreadRange(1, 8);
BENCHMARK_CAPTURE(BM_Endpoint, register_release, Op::RegisterRelease)->UseRealTime()->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
