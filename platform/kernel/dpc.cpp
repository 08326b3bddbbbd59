// DPCs: one queue per processor, run in order at DISPATCH_LEVEL, one at a time per
// processor: by that processor's DPC thread, or by a thread of that processor whose
// interrupt service routine queued them, once the routine returns (as the processor the
// interrupt came in on runs its DPCs before it goes back to what it was doing). A DPC an
// interrupt queues for a processor whose DPC thread is idle runs, as that processor, on
// the interrupted thread once it is back below DISPATCH_LEVEL: the same order and IRQL,
// without a host wake-up per interrupt. A DPC object is in at most one queue at a time.
#include "core.h"

using namespace g7;

namespace g7 {

namespace {

int TargetOf(const KDPC* dpc, int current)
{
    return dpc->Number != 0 ? dpc->Number - 1 : current;
}

// Work for the DPC thread: a queued DPC that no other thread of the processor is
// running DPCs for.
bool DpcQueueReady(void* context)
{
    auto* t = static_cast<_KTHREAD*>(context);
    Processor& p = t->machine->processor(t->processor);
    return (p.head != nullptr && !p.running_dpc && p.servicing_interrupt == 0 && p.owed == 0) ||
           t->machine->stopping;
}

// Takes the head of the processor's queue to run it (clock lock held).
KDPC* TakeHeadLocked(Processor& p)
{
    KDPC* dpc = p.head;
    p.head = NextQueuedDpc(dpc);
    if (p.head == nullptr) p.tail = nullptr;
    dpc->DpcListEntry.Next = nullptr;
    // Cleared before the routine runs, so the routine may queue its DPC again.
    dpc->DpcData = nullptr;
    p.running_dpc = true;
    return dpc;
}

// Drops the first processor the thread owes a run.
void ForgetFirstOwed(_KTHREAD* t)
{
    t->owed_dpcs &= ~(uint64_t{1} << t->owed_order[0]);
    t->owed_count--;
    for (int i = 0; i < t->owed_count; i++) t->owed_order[i] = t->owed_order[i + 1];
}

// Runs a DPC taken off its queue at DISPATCH_LEVEL on thread `t`, with the verifier's
// checks of what the routine leaves behind; the thread returns to `irql`.
void RunDpc(_KTHREAD* t, KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context, PVOID arg1, PVOID arg2, KIRQL irql)
{
    const int spin_locks = t->spin_locks_held;
    t->irql = DISPATCH_LEVEL;
    routine(dpc, context, arg1, arg2);
    if (t->irql != DISPATCH_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "DPC routine %p returned at %s", reinterpret_cast<void*>(routine),
                 IrqlName(t->irql));
    if (t->spin_locks_held != spin_locks)
        BugCheck(kDriverVerifierDetectedViolation, "DPC routine %p returned holding %d spin lock(s)",
                 reinterpret_cast<void*>(routine), t->spin_locks_held - spin_locks);
    t->irql = irql;
}

// Takes the processor's first DPC and runs it at Irql with the clock's lock let go,
// as processor Target (per-processor state the routine reads by the current processor
// number is then that processor's), then marks the processor free of it.
void RunHeadDpc(_KTHREAD* t, Processor& p, std::unique_lock<std::mutex>& lk, KIRQL irql, int target)
{
    KDPC* dpc = TakeHeadLocked(p);
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    lk.unlock();
    const int own = t->processor;
    if (target != own) t->processor = target;
    RunDpc(t, dpc, routine, context, arg1, arg2, irql);
    if (target != own) t->processor = own;
    lk.lock();
    p.running_dpc = false;
    p.retired++;
}

}  // namespace

bool QueueDpcLocked(MachineState& m, KDPC* dpc, int processor)
{
    if (dpc->DpcData != nullptr) return false;
    int target = TargetOf(dpc, processor);
    if (target < 0 || target >= static_cast<int>(m.processors.size())) target = 0;
    Processor& p = m.processor(target);
    dpc->DpcData = &p;
    dpc->DpcListEntry.Next = nullptr;
    if (dpc->Importance == HighImportance) {
        dpc->DpcListEntry.Next = p.head ? &p.head->DpcListEntry : nullptr;
        p.head = dpc;
        if (p.tail == nullptr) p.tail = dpc;
    } else {
        if (p.tail)
            p.tail->DpcListEntry.Next = &dpc->DpcListEntry;
        else
            p.head = dpc;
        p.tail = dpc;
    }
    p.inserted++;
    dpc->ProcessorHistory |= static_cast<KAFFINITY>(1) << (target % 64);
    // A queued DPC is what only the processor's DPC thread waits for (the others wait
    // for queues to empty): wake it alone rather than re-evaluate every waiter. A DPC
    // that an interrupt service routine queues on its own processor runs on the
    // interrupted thread when the routine returns: nobody needs waking for it.
    _KTHREAD* caller = CurrentThreadOrNull();
    const bool drained_here = caller != nullptr && caller->drains_local_dpcs && caller->machine == &m &&
                              caller->processor == target;
    // An interrupt's DPC for a processor whose DPC thread waits idle: the interrupted
    // thread runs it as it leaves the interrupt's IRQL (or DISPATCH_LEVEL) instead. A
    // DPC thread that is running keeps its queue itself and needs no waking either.
    const bool owed = !drained_here && caller != nullptr && caller->defers_dpcs && caller->machine == &m &&
                      target < 64 && p.dpc_thread != nullptr && p.dpc_thread != caller &&
                      p.dpc_thread->waiter.counted &&
                      ((caller->owed_dpcs & uint64_t{1} << target) != 0 || caller->owed_count < _KTHREAD::kMaxOwed);
    if (drained_here) {
    } else if (owed) {
        if ((caller->owed_dpcs & uint64_t{1} << target) == 0) {
            caller->owed_dpcs |= uint64_t{1} << target;
            caller->owed_order[caller->owed_count++] = target;
            p.owed++;
        }
    } else if (p.dpc_thread != nullptr) {
        m.clock->SatisfyWaiterLocked(p.dpc_thread->waiter);
    } else {
        m.clock->SatisfyWaitersLocked();
    }
    return true;
}

void DpcThreadBody(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    Processor& p = m.processor(t->processor);
    Clock& clock = *m.clock;
    std::unique_lock<std::mutex> lk(clock.lock());
    for (;;) {
        // Nothing queued, or another thread of the processor runs its DPCs or will as its
        // interrupt service ends: wait.
        if (p.head == nullptr || p.running_dpc || p.servicing_interrupt != 0) {
            if (p.head == nullptr && m.stopping) break;
            t->waiter.try_satisfy = DpcQueueReady;
            t->waiter.context = t;
            t->waiter.deadline = kNoDeadline;
            clock.Block(lk, t->waiter);
            continue;
        }
        RunHeadDpc(t, p, lk, PASSIVE_LEVEL, t->processor);
        if (m.dpc_watchers > 0) clock.SatisfyWaitersLocked();
    }
}

void BeginLocalDpcDrain(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    std::lock_guard<std::mutex> lk(m.clock->lock());
    t->drains_local_dpcs = true;
    m.processor(t->processor).servicing_interrupt++;
}

void DrainLocalDpcs(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    Processor& p = m.processor(t->processor);
    Clock& clock = *m.clock;
    std::unique_lock<std::mutex> lk(clock.lock());
    t->drains_local_dpcs = false;
    p.servicing_interrupt--;
    bool ran = false;
    while (p.head != nullptr && !p.running_dpc) {
        RunHeadDpc(t, p, lk, t->irql, t->processor);
        ran = true;
    }
    // Flushes wait for what ran; the DPC thread for what another thread's DPC, running
    // meanwhile, left queued.
    if ((ran && m.dpc_watchers > 0) || p.head != nullptr) clock.SatisfyWaitersLocked();
    if (t->owed_dpcs == 0) return;
    lk.unlock();
    RunOwedDpcs(t);
}

void RunOwedDpcs(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    Clock& clock = *m.clock;
    std::unique_lock<std::mutex> lk(clock.lock());
    bool ran = false;
    while (t->owed_count != 0) {
        const int target = t->owed_order[0];
        Processor& p = m.processor(target);
        // The processor's DPC thread, or a thread servicing one of its interrupts, may
        // have taken the queue meanwhile; it then runs what is left too.
        if (p.head == nullptr || p.running_dpc || p.servicing_interrupt != 0) {
            ForgetFirstOwed(t);
            p.owed--;
            if (p.head != nullptr && p.dpc_thread != nullptr) clock.SatisfyWaiterLocked(p.dpc_thread->waiter);
            continue;
        }
        // The routine runs as the processor it was queued for.
        RunHeadDpc(t, p, lk, t->irql, target);
        ran = true;
    }
    // What ran is what drains and flushes wait for; the DPC threads were told above.
    if (ran && m.dpc_watchers > 0) clock.SatisfyWaitersLocked();
}

void WakeOwedDpcsLocked(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    while (t->owed_count != 0) {
        const int target = t->owed_order[0];
        ForgetFirstOwed(t);
        Processor& p = m.processor(target);
        p.owed--;
        if (p.dpc_thread != nullptr) m.clock->SatisfyWaiterLocked(p.dpc_thread->waiter);
    }
}

}  // namespace g7

void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    memset(Dpc, 0, sizeof(*Dpc));
    Dpc->Type = 19;  // DpcObject
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    KeInitializeDpc(Dpc, DeferredRoutine, DeferredContext);
    Dpc->Type = 24;  // ThreadedDpcObject; runs like a normal DPC here
}

void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance) { Dpc->Importance = static_cast<UCHAR>(Importance); }

void KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number)
{
    MachineState& m = CurrentState();
    if (Number < 0 || Number >= static_cast<CHAR>(m.processors.size()))
        BugCheck(kDriverVerifierDetectedViolation, "KeSetTargetProcessorDpc to processor %d of %zu", Number,
                 m.processors.size());
    Dpc->Number = static_cast<USHORT>(Number + 1);
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber)
{
    ULONG index = KeGetProcessorIndexFromNumber(ProcNumber);
    if (index == INVALID_PROCESSOR_INDEX) return STATUS_INVALID_PARAMETER;
    Dpc->Number = static_cast<USHORT>(index + 1);
    return STATUS_SUCCESS;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    _KTHREAD* t = CurrentThread();
    MachineState& m = *t->machine;
    std::lock_guard<std::mutex> lk(m.clock->lock());
    if (Dpc->DpcData != nullptr) return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    return QueueDpcLocked(m, Dpc, t->processor) ? TRUE : FALSE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    MachineState& m = CurrentState();
    std::lock_guard<std::mutex> lk(m.clock->lock());
    auto* p = static_cast<Processor*>(Dpc->DpcData);
    if (p == nullptr) return FALSE;
    KDPC* previous = nullptr;
    for (KDPC* d = p->head; d != nullptr; d = NextQueuedDpc(d)) {
        if (d != Dpc) {
            previous = d;
            continue;
        }
        KDPC* next = NextQueuedDpc(d);
        if (previous)
            previous->DpcListEntry.Next = d->DpcListEntry.Next;
        else
            p->head = next;
        if (p->tail == d) p->tail = previous;
        break;
    }
    Dpc->DpcData = nullptr;
    Dpc->DpcListEntry.Next = nullptr;
    p->retired++;
    m.clock->SatisfyWaitersLocked();
    return TRUE;
}

namespace {

struct FlushRequest {
    MachineState* machine;
    uint64_t targets[256];
};

bool DpcsFlushed(void* context)
{
    auto* r = static_cast<FlushRequest*>(context);
    for (size_t i = 0; i < r->machine->processors.size(); i++)
        if (r->machine->processor(static_cast<int>(i)).retired < r->targets[i]) return false;
    return true;
}

}  // namespace

void KeFlushQueuedDpcs(void)
{
    _KTHREAD* t = CurrentThread();
    if (t->irql >= DISPATCH_LEVEL) BugCheck(kIrqlNotLessOrEqual, "KeFlushQueuedDpcs at %s", IrqlName(t->irql));
    MachineState& m = *t->machine;
    FlushRequest request{&m, {}};
    std::unique_lock<std::mutex> lk(m.clock->lock());
    for (size_t i = 0; i < m.processors.size(); i++) request.targets[i] = m.processor(static_cast<int>(i)).inserted;
    t->waiter.try_satisfy = DpcsFlushed;
    t->waiter.context = &request;
    t->waiter.deadline = kNoDeadline;
    m.dpc_watchers++;
    m.clock->Block(lk, t->waiter);
    m.dpc_watchers--;
}

NTSTATUS KeQueryDpcWatchdogInformation(PKDPC_WATCHDOG_INFORMATION WatchdogInformation)
{
    // Asked once per DPC by drivers that bound their work, so read field by field without
    // the clock lock: one DPC may see a test's new setting half applied, which only moves
    // the moment it yields.
    _KTHREAD* t = CurrentThread();
    const KDPC_WATCHDOG_INFORMATION& w = t->machine->processor(t->processor).watchdog;
    WatchdogInformation->DpcTimeLimit = __atomic_load_n(&w.DpcTimeLimit, __ATOMIC_RELAXED);
    WatchdogInformation->DpcTimeCount = __atomic_load_n(&w.DpcTimeCount, __ATOMIC_RELAXED);
    WatchdogInformation->DpcWatchdogLimit = __atomic_load_n(&w.DpcWatchdogLimit, __ATOMIC_RELAXED);
    WatchdogInformation->DpcWatchdogCount = __atomic_load_n(&w.DpcWatchdogCount, __ATOMIC_RELAXED);
    WatchdogInformation->Reserved = __atomic_load_n(&w.Reserved, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

BOOLEAN KeShouldYieldProcessor(void)
{
    KDPC_WATCHDOG_INFORMATION info;
    KeQueryDpcWatchdogInformation(&info);
    return info.DpcTimeLimit != 0 && info.DpcTimeCount >= info.DpcTimeLimit;
}

namespace g7 {

void SetDpcWatchdogInformation(Machine& machine, int processor, const KDPC_WATCHDOG_INFORMATION& info)
{
    MachineState& m = machine.state();
    std::lock_guard<std::mutex> lk(m.clock->lock());
    KDPC_WATCHDOG_INFORMATION& w = m.processor(processor).watchdog;
    __atomic_store_n(&w.DpcTimeLimit, info.DpcTimeLimit, __ATOMIC_RELAXED);
    __atomic_store_n(&w.DpcTimeCount, info.DpcTimeCount, __ATOMIC_RELAXED);
    __atomic_store_n(&w.DpcWatchdogLimit, info.DpcWatchdogLimit, __ATOMIC_RELAXED);
    __atomic_store_n(&w.DpcWatchdogCount, info.DpcWatchdogCount, __ATOMIC_RELAXED);
    __atomic_store_n(&w.Reserved, info.Reserved, __ATOMIC_RELAXED);
}

}  // namespace g7
