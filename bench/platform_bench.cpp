// Costs of the kernel primitives that driver hot paths stand on.
#include <benchmark/benchmark.h>

#include "g7/machine.h"

namespace {

void BM_SpinLockInStackQueued(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&lock, &h);
        KeReleaseInStackQueuedSpinLock(&h);
    }
}
BENCHMARK(BM_SpinLockInStackQueued);

void BM_InterlockedIncrement(benchmark::State& state)
{
    volatile LONG v = 0;
    for (auto _ : state) InterlockedIncrement(&v);
}
BENCHMARK(BM_InterlockedIncrement);

void BM_PoolAllocateFree(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    for (auto _ : state) {
        void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 256, 'hcnB');
        ExFreePoolWithTag(p, 'hcnB');
    }
}
BENCHMARK(BM_PoolAllocateFree);

// The warm path of a lookaside list: a block taken from the list's cache and given back,
// as a driver's per-request allocation does once the list has filled.
void BM_LookasideAllocateFree(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    LOOKASIDE_LIST_EX list;
    ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 256, 'hcnB', 0);
    ExFreeToLookasideListEx(&list, ExAllocateFromLookasideListEx(&list));
    for (auto _ : state) {
        void* p = ExAllocateFromLookasideListEx(&list);
        benchmark::DoNotOptimize(p);
        ExFreeToLookasideListEx(&list, p);
    }
    ExDeleteLookasideListEx(&list);
}
BENCHMARK(BM_LookasideAllocateFree);

struct PingPong {
    KEVENT done;
};

void SetDone(PKDPC, PVOID context, PVOID, PVOID)
{
    KeSetEvent(&static_cast<PingPong*>(context)->done, 0, FALSE);
}

// A DPC queued from passive level, run on its processor's DPC thread, and the waiter
// woken: the round trip an interrupt-to-completion path pays in the simulator.
void BM_DpcRoundTrip(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    PingPong pp;
    KeInitializeEvent(&pp.done, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, SetDone, &pp);
    KeSetTargetProcessorDpc(&dpc, 1);
    for (auto _ : state) {
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&pp.done, Executive, KernelMode, FALSE, nullptr);
    }
}
BENCHMARK(BM_DpcRoundTrip);

}  // namespace

BENCHMARK_MAIN();
