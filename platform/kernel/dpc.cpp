// DPCs: one queue per processor, run in order at DISPATCH_LEVEL, one at a time per
// processor: by that processor's DPC thread, or by a thread of that processor whose
// interrupt service routine queued them, once the routine returns (as the processor the
// interrupt came in on runs its DPCs before it goes back to what it was doing). A DPC an
// interrupt queues for a processor whose DPC thread is idle runs, as that processor, on
// the interrupted thread once it is back below DISPATCH_LEVEL: the same order and IRQL,
// without a host wake-up per interrupt. A DPC object is in at most one queue at a time.
#include "core.h"
#include "stress_hooks.h"

using namespace g7;

namespace g7 {

void DpcQueueLock::LockContended()
{
    for (int spins = 0;; spins++) {
        if (!held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire)) return;
        // The holder was preempted between two stores: let it run.
        if (spins >= 32) std::this_thread::yield();
    }
}

namespace {

// The processor a DPC queued from processor `current` goes to.
int TargetOf(const MachineState& m, const KDPC* dpc, int current)
{
    const int target = dpc->Number != 0 ? dpc->Number - 1 : current;
    return target < 0 || target >= static_cast<int>(m.processors.size()) ? 0 : target;
}

// The queue a DPC is in. A DPC queued with no lock in common with its other inserters
// (an interrupt's own processor against another's) is claimed with a compare-and-swap on
// this field under the queue's lock, so that two inserters never queue it twice.
Processor* QueueOf(KDPC* dpc) { return static_cast<Processor*>(__atomic_load_n(&dpc->DpcData, __ATOMIC_ACQUIRE)); }
bool ClaimFor(KDPC* dpc, Processor& p)
{
    void* none = nullptr;
    return __atomic_compare_exchange_n(&dpc->DpcData, &none, static_cast<void*>(&p), false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// The fields the DPC thread's wait reads (DpcQueueReady) are written under the queue's
// lock and read there without it.
void SetHead(Processor& p, KDPC* dpc) { __atomic_store_n(&p.head, dpc, __ATOMIC_RELAXED); }
void SetRunning(Processor& p, bool running) { __atomic_store_n(&p.running_dpc, running, __ATOMIC_RELAXED); }
void AddTo(int& field, int delta) { __atomic_store_n(&field, field + delta, __ATOMIC_RELAXED); }

// Links a DPC at the end of the queue, or at its head when it is of high importance
// (p's queue lock held). False when the DPC is queued already.
bool LinkLocked(MachineState& m, Processor& p, KDPC* dpc, PVOID arg1, PVOID arg2)
{
    if (!ClaimFor(dpc, p)) return false;
    m.dpcs_pending.fetch_add(1);
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    dpc->DpcListEntry.Next = nullptr;
    if (dpc->Importance == HighImportance) {
        dpc->DpcListEntry.Next = p.head ? &p.head->DpcListEntry : nullptr;
        SetHead(p, dpc);
        if (p.tail == nullptr) p.tail = dpc;
    } else {
        if (p.tail)
            p.tail->DpcListEntry.Next = &dpc->DpcListEntry;
        else
            SetHead(p, dpc);
        p.tail = dpc;
    }
    p.inserted++;
    dpc->ProcessorHistory |= static_cast<KAFFINITY>(1) << (p.index % 64);
    return true;
}

// Sets the system arguments of a DPC that is queued, on whichever processor it is.
// False when it left its queue meanwhile.
bool RenewArguments(KDPC* dpc, PVOID arg1, PVOID arg2)
{
    Processor* q = QueueOf(dpc);
    if (q == nullptr) return false;
    std::lock_guard<DpcQueueLock> lk(q->queue_lock);
    if (QueueOf(dpc) != q) return false;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    return true;
}

// Work for the DPC thread: a queued DPC that no other thread of the processor is
// running DPCs for (clock lock held).
bool DpcQueueReady(void* context)
{
    auto* t = static_cast<_KTHREAD*>(context);
    Processor& p = t->machine->processor(t->processor);
    // Evaluated for every idle DPC thread whenever waiters are, so without the queue's
    // lock. Whatever makes the queue ready changes it under that lock first and then
    // wakes the thread under the clock lock, where this is evaluated again; a look that
    // finds it ready too early costs the thread one more look under the lock.
    if (__atomic_load_n(&p.head, __ATOMIC_RELAXED) != nullptr && !__atomic_load_n(&p.running_dpc, __ATOMIC_RELAXED) &&
        __atomic_load_n(&p.servicing_interrupt, __ATOMIC_RELAXED) == 0 && __atomic_load_n(&p.owed, __ATOMIC_RELAXED) == 0 &&
        !InCrashDump(*t->machine))
        return true;
    return t->machine->stopping;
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

// Takes the processor's first DPC and runs it at Irql with the queue's lock let go, as
// processor Target (per-processor state the routine reads by the current processor
// number is then that processor's), then marks the processor free of it. The queue lock
// is held through `lk` on entry and on return.
void RunHeadDpc(_KTHREAD* t, Processor& p, std::unique_lock<DpcQueueLock>& lk, KIRQL irql, int target)
{
    KDPC* dpc = p.head;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    SetHead(p, NextQueuedDpc(dpc));
    if (p.head == nullptr) p.tail = nullptr;
    dpc->DpcListEntry.Next = nullptr;
    // Let go once its arguments are read, so the routine may queue its DPC again.
    __atomic_store_n(&dpc->DpcData, nullptr, __ATOMIC_RELEASE);
    SetRunning(p, true);
    lk.unlock();
    // Another processor's DPC may run first.
    PerturbVisit(t, PerturbPoint::DpcRun);
    const int own = t->processor;
    if (target != own) t->processor = target;
    RunDpc(t, dpc, routine, context, arg1, arg2, irql);
    if (target != own) t->processor = own;
    lk.lock();
    SetRunning(p, false);
    p.retired++;
    t->machine->dpcs_pending.fetch_sub(1);
}

// After DPCs ran: drains and flushes waiting for them re-evaluate (no lock held).
void TellDpcWatchers(MachineState& m)
{
    if (m.dpc_watchers.load() == 0) return;
    std::lock_guard<std::mutex> lk(m.clock->lock());
    m.clock->SatisfyWaitersLocked();
}

}  // namespace

namespace {

// Whom a queued DPC must wake, under the clock lock: no one, the DPC thread of
// `processor`, or every waiter.
struct DpcWake {
    enum { None, DpcThread, Everyone } whom = None;
    Processor* processor = nullptr;
};

// Links a DPC on the queue of the processor it targets (queued from `processor`) under
// that queue's lock alone, and says whom the caller must then wake. Not queued (false)
// when it is already: `renew_arguments` then sets its system arguments where it is.
// `to_dpc_thread`: an interrupt's DPC goes to its processor's DPC thread even when the
// interrupted thread could run it (a perturbed schedule).
bool InsertDpc(MachineState& m, KDPC* dpc, int processor, PVOID arg1, PVOID arg2, bool renew_arguments,
               DpcWake& wake, bool to_dpc_thread = false)
{
    const int target = TargetOf(m, dpc, processor);
    Processor& p = m.processor(target);
    wake = DpcWake{};
    {
        std::lock_guard<DpcQueueLock> lk(p.queue_lock);
        if (LinkLocked(m, p, dpc, arg1, arg2)) {
            // A queued DPC is what only the processor's DPC thread waits for (the others
            // wait for queues to empty), and only while it is idle: one that runs looks at
            // its queue again before it waits. A DPC that an interrupt service routine
            // queues on its own processor runs on the interrupted thread when the routine
            // returns: nobody needs waking for it.
            _KTHREAD* caller = CurrentThreadOrNull();
            const bool drained_here = caller != nullptr && caller->drains_local_dpcs && caller->machine == &m &&
                                      caller->processor == target;
            if (drained_here) return true;
            if (p.dpc_thread == nullptr) {
                wake.whom = DpcWake::Everyone;
                return true;
            }
            if (!p.dpc_thread_idle) return true;
            // An interrupt's DPC for a processor whose DPC thread waits idle: the
            // interrupted thread runs it as it leaves the interrupt's IRQL (or
            // DISPATCH_LEVEL) instead, and the DPC thread leaves the queue to it.
            const bool owed = !to_dpc_thread && caller != nullptr && caller->defers_dpcs && caller->machine == &m &&
                              target < 64 &&
                              p.dpc_thread != caller &&
                              ((caller->owed_dpcs & uint64_t{1} << target) != 0 ||
                               caller->owed_count < _KTHREAD::kMaxOwed);
            if (!owed) {
                wake = DpcWake{DpcWake::DpcThread, &p};
                return true;
            }
            if ((caller->owed_dpcs & uint64_t{1} << target) == 0) {
                caller->owed_dpcs |= uint64_t{1} << target;
                caller->owed_order[caller->owed_count++] = target;
                AddTo(p.owed, 1);
            }
            return true;
        }
        if (!renew_arguments) return false;
        if (QueueOf(dpc) == &p) {
            dpc->SystemArgument1 = arg1;
            dpc->SystemArgument2 = arg2;
            return false;
        }
    }
    // Queued on another processor: renew its arguments there, or queue it here should it
    // have left that queue meanwhile.
    if (RenewArguments(dpc, arg1, arg2)) return false;
    return InsertDpc(m, dpc, processor, arg1, arg2, renew_arguments, wake, to_dpc_thread);
}

void WakeForDpcLocked(MachineState& m, const DpcWake& wake)
{
    if (wake.whom == DpcWake::DpcThread)
        m.clock->SatisfyWaiterLocked(wake.processor->dpc_thread->waiter);
    else if (wake.whom == DpcWake::Everyone)
        m.clock->SatisfyWaitersLocked();
}

}  // namespace

bool QueueDpcLocked(MachineState& m, KDPC* dpc, int processor, PVOID arg1, PVOID arg2, bool renew_arguments)
{
    DpcWake wake;
    if (!InsertDpc(m, dpc, processor, arg1, arg2, renew_arguments, wake)) return false;
    WakeForDpcLocked(m, wake);
    return true;
}

void DpcThreadBody(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    Processor& p = m.processor(t->processor);
    Clock& clock = *m.clock;
    // In the crash-dump mode no processor runs DPCs: they wait for its end.
    auto has_work = [&p, &m] { return p.head != nullptr && !p.running_dpc && p.servicing_interrupt == 0 && !InCrashDump(m); };
    // The queue's lock is held at the top of each round.
    std::unique_lock<DpcQueueLock> q(p.queue_lock);
    for (;;) {
        bool ran = false;
        if (has_work()) {
            RunHeadDpc(t, p, q, PASSIVE_LEVEL, t->processor);
            // A run with nobody watching: look for the next one. Read with the queue's
            // lock held again: a watcher that read this queue before the run ended had
            // raised the watchers before it did.
            if (m.dpc_watchers.load() == 0) continue;
            ran = true;
        }
        q.unlock();
        // Nothing queued, or another thread of the processor runs its DPCs or will as its
        // interrupt service ends: wait. Looked at again under the clock lock, under which
        // whatever ends the wait is told; the drains and flushes watching the run that just
        // ended are told in the same hold.
        std::unique_lock<std::mutex> lk(clock.lock());
        if (ran) clock.SatisfyWaitersLocked();
        q.lock();
        if (has_work()) continue;
        const bool stop = p.head == nullptr && m.stopping;
        p.dpc_thread_idle = !stop;
        q.unlock();
        if (stop) break;
        t->waiter.try_satisfy = DpcQueueReady;
        t->waiter.context = t;
        t->waiter.deadline = kNoDeadline;
        clock.Block(lk, t->waiter);
        q.lock();
        p.dpc_thread_idle = false;
    }
}

void BeginLocalDpcDrain(_KTHREAD* t)
{
    Processor& p = t->machine->processor(t->processor);
    std::lock_guard<DpcQueueLock> lk(p.queue_lock);
    t->drains_local_dpcs = true;
    AddTo(p.servicing_interrupt, 1);
}

void DrainLocalDpcs(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    Processor& p = m.processor(t->processor);
    bool ran = false;
    bool left;
    {
        std::unique_lock<DpcQueueLock> q(p.queue_lock);
        t->drains_local_dpcs = false;
        AddTo(p.servicing_interrupt, -1);
        while (p.head != nullptr && !p.running_dpc) {
            RunHeadDpc(t, p, q, t->irql, t->processor);
            ran = true;
        }
        left = p.head != nullptr;
    }
    // Flushes wait for what ran; the DPC thread for what another thread's DPC, running
    // meanwhile, left queued.
    if (left) {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        m.clock->SatisfyWaitersLocked();
    } else if (ran) {
        TellDpcWatchers(m);
    }
    if (t->owed_dpcs == 0) return;
    RunOwedDpcs(t);
}

void RunOwedDpcs(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    bool ran = false;
    while (t->owed_count != 0) {
        const int target = t->owed_order[0];
        Processor& p = m.processor(target);
        std::unique_lock<DpcQueueLock> q(p.queue_lock);
        // The processor's DPC thread, or a thread servicing one of its interrupts, may
        // have taken the queue meanwhile; it then runs what is left too.
        if (p.head == nullptr || p.running_dpc || p.servicing_interrupt != 0) {
            ForgetFirstOwed(t);
            AddTo(p.owed, -1);
            const bool wake = p.head != nullptr && p.dpc_thread != nullptr;
            q.unlock();
            if (wake) {
                std::lock_guard<std::mutex> lk(m.clock->lock());
                m.clock->SatisfyWaiterLocked(p.dpc_thread->waiter);
            }
            continue;
        }
        // The routine runs as the processor it was queued for.
        RunHeadDpc(t, p, q, t->irql, target);
        ran = true;
    }
    // What ran is what drains and flushes wait for; the DPC threads were told above.
    if (ran) TellDpcWatchers(m);
}

void WakeOwedDpcsLocked(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    while (t->owed_count != 0) {
        const int target = t->owed_order[0];
        ForgetFirstOwed(t);
        Processor& p = m.processor(target);
        {
            std::lock_guard<DpcQueueLock> q(p.queue_lock);
            AddTo(p.owed, -1);
        }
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
    DpcWake wake;
    const PerturbDraw perturbed = PerturbDrawAt(t, PerturbPoint::DpcQueue);
    if (!InsertDpc(m, Dpc, t->processor, SystemArgument1, SystemArgument2, false, wake, perturbed.perturbed))
        return FALSE;
    if (wake.whom != DpcWake::None) {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        WakeForDpcLocked(m, wake);
    }
    // Its processor may run it before this thread goes on.
    PerturbYield(t, perturbed);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    MachineState& m = CurrentState();
    std::lock_guard<std::mutex> lk(m.clock->lock());
    for (;;) {
        Processor* p = QueueOf(Dpc);
        if (p == nullptr) return FALSE;
        {
            std::lock_guard<DpcQueueLock> q(p->queue_lock);
            // Run, or run and queued elsewhere, between the look and the lock.
            if (QueueOf(Dpc) != p) continue;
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
                    SetHead(*p, next);
                if (p->tail == d) p->tail = previous;
                break;
            }
            __atomic_store_n(&Dpc->DpcData, nullptr, __ATOMIC_RELEASE);
            Dpc->DpcListEntry.Next = nullptr;
            p->retired++;
            m.dpcs_pending.fetch_sub(1);
        }
        m.clock->SatisfyWaitersLocked();
        return TRUE;
    }
}

namespace {

struct FlushRequest {
    MachineState* machine;
    uint64_t targets[256];
};

bool DpcsFlushed(void* context)
{
    auto* r = static_cast<FlushRequest*>(context);
    for (size_t i = 0; i < r->machine->processors.size(); i++) {
        Processor& p = r->machine->processor(static_cast<int>(i));
        std::lock_guard<DpcQueueLock> lk(p.queue_lock);
        if (p.retired < r->targets[i]) return false;
    }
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
    m.dpc_watchers++;
    for (size_t i = 0; i < m.processors.size(); i++) {
        Processor& p = m.processor(static_cast<int>(i));
        std::lock_guard<DpcQueueLock> q(p.queue_lock);
        request.targets[i] = p.inserted;
    }
    t->waiter.try_satisfy = DpcsFlushed;
    t->waiter.context = &request;
    t->waiter.deadline = kNoDeadline;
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
