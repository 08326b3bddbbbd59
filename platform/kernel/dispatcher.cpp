// Dispatcher objects and waits: events, mutexes, semaphores, timers and threads as
// wait objects, KeWaitForSingleObject / KeWaitForMultipleObjects and delays.
// Object state lives in the object itself and changes only under the clock lock.
#include <thread>

#include "core.h"
#include "stress_hooks.h"

using namespace g7;

namespace {

// Implements waitable kernel objects on top of one machine clock, whose lock guards their signal
// states. Initialisers fill a common header, and waits turn their objects and time-out into a
// request with a deadline, hang it on the thread's waiter and block on the clock. Signalling calls
// change the state under the same lock and then have the clock satisfy waiters, which runs the
// waiter's try_satisfy callback to test and consume the objects in one step. Fast mutexes use the
// same waiter with a callback of their own, and also raise the owner's IRQL.
void InitHeader(DISPATCHER_HEADER* h, UCHAR type, size_t size, LONG state)
{
    h->Type = type;
    h->Signalling = 0;
    h->Size = static_cast<UCHAR>(size / sizeof(LONG));
    h->Inserted = FALSE;
    h->SignalState = state;
    h->WaitListHead.Flink = h->WaitListHead.Blink = &h->WaitListHead;
}

// Relies on the header being the first member of each dispatcher object. The type byte is the only
// evidence of initialisation, so an object whose memory happens to hold a listed type passes.
DISPATCHER_HEADER* HeaderOf(PVOID object, const char* call)
{
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    if (h == nullptr) BugCheck(kDriverVerifierDetectedViolation, "%s on a NULL object", call);
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return h;
    default:
        BugCheck(kDriverVerifierDetectedViolation, "%s on %p, which is not an initialized dispatcher object (type %u)",
                 call, object, h->Type);
    }
}

// A mutex also counts as signaled for the thread that owns it, which is what makes it recursive.
// The caller must hold the clock lock, as the answer is only good until the state changes.
bool IsSignaledFor(DISPATCHER_HEADER* h, _KTHREAD* t)
{
    if (h->Type == MutantObject) return h->SignalState > 0 || reinterpret_cast<KMUTEX*>(h)->OwnerThread == t;
    return h->SignalState > 0;
}

// Consumes what a satisfied wait takes, under the clock lock and only after IsSignaledFor said
// yes. Notification events, notification timers and threads fall to the default and stay signaled,
// so one signal releases all their waiters.
void Acquire(DISPATCHER_HEADER* h, _KTHREAD* t)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        h->SignalState--;
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<KMUTEX*>(h);
        // The count goes below zero on recursion: three acquisitions by one thread take it 1, 0,
        // -1, -2, and KeReleaseMutex counts back up.
        h->SignalState--;
        m->OwnerThread = t;
        t->mutexes_held++;
        break;
    }
    default:
        break;
    }
}

// Lives on the waiting thread's stack in WaitFor, so it and the object array it points to are
// valid only until that call returns.
struct WaitRequest {
    ULONG count;
    DISPATCHER_HEADER** objects;
    WAIT_TYPE type;
    _KTHREAD* thread;
    // Written by TrySatisfyWait on success; for WaitAny it carries the index of the object that
    // ended the wait.
    NTSTATUS result;
};

// Tests and acquires under one hold of the clock lock, so no other thread can take an object in
// between. On false nothing has been changed and the wait can be tried again later.
bool TrySatisfyWait(void* context)
{
    auto* r = static_cast<WaitRequest*>(context);
    if (r->type == WaitAny) {
        // The lowest signaled index wins and only that object is consumed: with objects 1 and 2
        // signaled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its state.
        for (ULONG i = 0; i < r->count; i++) {
            if (IsSignaledFor(r->objects[i], r->thread)) {
                Acquire(r->objects[i], r->thread);
                r->result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // WaitAll checks every object before acquiring the first, so a wait that cannot finish holds
    // none of them meanwhile.
    for (ULONG i = 0; i < r->count; i++)
        if (!IsSignaledFor(r->objects[i], r->thread)) return false;
    for (ULONG i = 0; i < r->count; i++) Acquire(r->objects[i], r->thread);
    r->result = STATUS_WAIT_0;
    return true;
}

// Converts a kernel time-out into a deadline on the clock; *poll is set for a zero time-out.
Ticks DeadlineOf(Clock& clock, const LARGE_INTEGER* timeout, bool* poll)
{
    *poll = false;
    // No time-out means waiting without end, which is not a poll.
    if (timeout == nullptr) return kNoDeadline;
    if (timeout->QuadPart == 0) {
        *poll = true;
        return clock.Now();
    }
    // Negative values are relative: -50 at clock time 1000 gives the deadline 1050.
    if (timeout->QuadPart < 0) return clock.Now() - timeout->QuadPart;
    // Positive values are absolute system time, moved to the clock's origin: with a boot time of
    // 5000, 6200 becomes 1200. One already past is clamped to now, but it still does not count as
    // a poll.
    Ticks t = timeout->QuadPart - clock.boot_system_time();
    return t < clock.Now() ? clock.Now() : t;
}

// At DISPATCH_LEVEL only a zero time-out passes, since it never blocks; a null time-out is an
// endless wait and is refused there. Above DISPATCH_LEVEL even a poll is refused.
void CheckWaitIrql(_KTHREAD* t, bool poll, const char* call)
{
    if (t->irql > DISPATCH_LEVEL || (t->irql == DISPATCH_LEVEL && !poll))
        BugCheck(kIrqlNotLessOrEqual, "%s at %s with a non-zero time-out: a thread may only wait below DISPATCH_LEVEL",
                 call, IrqlName(t->irql));
}

NTSTATUS WaitFor(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE type, const LARGE_INTEGER* timeout,
                 const char* call)
{
    _KTHREAD* t = CurrentThread();
    Clock& clock = *t->machine->clock;
    bool poll;
    Ticks deadline = DeadlineOf(clock, timeout, &poll);
    CheckWaitIrql(t, poll, call);
    WaitRequest request{count, objects, type, t, STATUS_TIMEOUT};
    std::unique_lock<std::mutex> lk(clock.lock());
    // Each thread has a single waiter, reused by every wait, so all its fields are set again here
    // under the clock lock.
    Waiter& w = t->waiter;
    w.try_satisfy = TrySatisfyWait;
    w.context = &request;
    w.deadline = deadline;
    // A poll makes one attempt and returns without ever reaching Block.
    if (poll) {
        return TrySatisfyWait(&request) ? request.result : STATUS_TIMEOUT;
    }
    // A crash dump's thread is the one that runs: a wait it cannot leave at once never ends.
    if (IsCrashDumpThread(t)) {
        if (TrySatisfyWait(&request)) return request.result;
        BugCheck(kDriverVerifierDetectedViolation, "%s in the crash-dump mode: nothing would end the wait", call);
    }
    // The lock is handed over still held, so no signal can slip in between filling the waiter and
    // blocking on it. A false return means the deadline passed and the request's result is not
    // used.
    return clock.Block(lk, w) ? request.result : STATUS_TIMEOUT;
}

}  // namespace

// ---------------------------------------------------------------------------
// Events

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // Any non-zero State is stored as 1, so the previous state returned later is 0 or 1.
    InitHeader(&Event->Header, Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
               sizeof(KEVENT), State ? 1 : 0);
}

namespace {

// Signals an event and satisfies its waiters; a pulse leaves it reset afterwards.
LONG SignalEvent(PRKEVENT Event, bool pulse, const char* call)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, call);
    HeaderOf(Event, call);
    _KTHREAD* t = CurrentThread();
    Clock& clock = *t->machine->clock;
    LONG previous;
    {
        // State change, waiter scan and pulse reset share one hold of the lock. A pulse therefore
        // reaches only threads already waiting. On a synchronization event the first satisfied
        // waiter sets the state back to 0 through Acquire, so the others keep waiting.
        std::lock_guard<std::mutex> lk(clock.lock());
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
        clock.SatisfyWaitersLocked();
        if (pulse) Event->Header.SignalState = 0;
    }
    // A waiter may run before the setter goes on.
    PerturbVisit(t, PerturbPoint::EventSet);
    return previous;
}

}  // namespace

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    return SignalEvent(Event, false, "KeSetEvent");
}

LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    return SignalEvent(Event, true, "KePulseEvent");
}

LONG KeResetEvent(PRKEVENT Event)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    HeaderOf(Event, "KeResetEvent");
    // Waiters are not scanned, because clearing a state can never satisfy a wait.
    std::lock_guard<std::mutex> lk(CurrentState().clock->lock());
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

// The value is a snapshot: it may have changed by the time the caller looks at it.
LONG KeReadStateEvent(PRKEVENT Event)
{
    HeaderOf(Event, "KeReadStateEvent");
    std::lock_guard<std::mutex> lk(CurrentState().clock->lock());
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Mutexes

void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    UNREFERENCED_PARAMETER(Level);
    // A state of 1 means free; 0 or less means owned.
    InitHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
    Mutex->MutantListEntry.Flink = Mutex->MutantListEntry.Blink = &Mutex->MutantListEntry;
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Wait);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    HeaderOf(Mutex, "KeReleaseMutex");
    _KTHREAD* t = CurrentThread();
    Clock& clock = *t->machine->clock;
    std::lock_guard<std::mutex> lk(clock.lock());
    // Tested under the clock lock, since a release by a thread other than the owner would upset
    // the recursion count.
    if (Mutex->OwnerThread != t)
        BugCheck(kThreadNotMutexOwner, "KeReleaseMutex of %p by a thread that does not own it",
                 static_cast<void*>(Mutex));
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState++;
    // Balances the increment Acquire makes for each level of recursion, not just the first.
    t->mutexes_held--;
    // Only the outermost release gets back to 1. The owner must be cleared before the scan,
    // because the scan may give the mutex to a waiter and a later clear would wipe out the new
    // owner.
    if (Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        clock.SatisfyWaitersLocked();
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> lk(CurrentState().clock->lock());
    return Mutex->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Semaphores

void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    if (Count < 0 || Limit <= 0 || Count > Limit)
        BugCheck(kDriverVerifierDetectedViolation, "KeInitializeSemaphore with count %d and limit %d", Count, Limit);
    InitHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(Wait);
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    HeaderOf(Semaphore, "KeReleaseSemaphore");
    Clock& clock = *CurrentState().clock;
    std::lock_guard<std::mutex> lk(clock.lock());
    LONG previous = Semaphore->Header.SignalState;
    // The limit test subtracts rather than adds, so a large adjustment cannot overflow. With limit
    // 10 and count 8, releasing 2 passes (8 > 8 is false) and releasing 3 stops (8 > 7).
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment)
        BugCheck(kSemaphoreLimitExceeded, "KeReleaseSemaphore of %p by %d: count %d would pass its limit %d",
                 static_cast<void*>(Semaphore), Adjustment, previous, Semaphore->Limit);
    Semaphore->Header.SignalState += Adjustment;
    // Each satisfied waiter takes one unit back off the count, so the state may already be lower
    // than previous + Adjustment on return.
    clock.SatisfyWaitersLocked();
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    std::lock_guard<std::mutex> lk(CurrentState().clock->lock());
    return Semaphore->Header.SignalState;
}

// ---------------------------------------------------------------------------
// Waits

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    DISPATCHER_HEADER* h = HeaderOf(Object, "KeWaitForSingleObject");
    // A single object goes through as WaitAny, whose index 0 gives plain STATUS_WAIT_0.
    return WaitFor(1, &h, WaitAny, Timeout, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    // Beyond THREAD_WAIT_OBJECTS the caller must pass a wait block array; it is only tested for
    // null here, as the waiter needs no blocks.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr))
        BugCheck(kDriverVerifierDetectedViolation,
                 "KeWaitForMultipleObjects with %u objects and %s wait block array", Count,
                 WaitBlockArray ? "a" : "no");
    if (WaitType != WaitAll && WaitType != WaitAny)
        BugCheck(kDriverVerifierDetectedViolation, "KeWaitForMultipleObjects with wait type %d", WaitType);
    DISPATCHER_HEADER* headers[MAXIMUM_WAIT_OBJECTS];
    // All objects are validated before the wait starts, so a bad one late in the array stops the
    // call before anything is acquired.
    for (ULONG i = 0; i < Count; i++) headers[i] = HeaderOf(Object[i], "KeWaitForMultipleObjects");
    return WaitFor(Count, headers, WaitType, Timeout, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    _KTHREAD* t = CurrentThread();
    // Stricter than a wait on an object: even a zero interval is refused at DISPATCH_LEVEL.
    if (t->irql >= DISPATCH_LEVEL)
        BugCheck(kIrqlNotLessOrEqual, "KeDelayExecutionThread at %s", IrqlName(t->irql));
    if (Interval == nullptr) BugCheck(kDriverVerifierDetectedViolation, "KeDelayExecutionThread without an interval");
    Clock& clock = *t->machine->clock;
    bool poll;
    Ticks deadline = DeadlineOf(clock, Interval, &poll);
    if (poll) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    if (IsCrashDumpThread(t))
        BugCheck(kDriverVerifierDetectedViolation, "KeDelayExecutionThread in the crash-dump mode (a stall is what polls)");
    std::unique_lock<std::mutex> lk(clock.lock());
    Waiter& w = t->waiter;
    // With no callback no object can end this wait, only the deadline. Clearing both fields also
    // drops pointers left by an earlier wait, whose request was on a stack frame that is gone.
    w.try_satisfy = nullptr;
    w.context = nullptr;
    w.deadline = deadline;
    clock.Block(lk, w);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Fast mutexes: Count 1 is free; the owner runs at APC_LEVEL.

namespace {

struct FastMutexWait {
    PFAST_MUTEX mutex;
    _KTHREAD* thread;
};

// Must run under the clock lock. It serves both as the direct attempt and as the waiter's
// callback, which takes the mutex on behalf of the blocked thread.
bool TryTakeFastMutex(void* context)
{
    auto* w = static_cast<FastMutexWait*>(context);
    if (w->mutex->Count != 1) return false;
    w->mutex->Count = 0;
    w->mutex->Owner = w->thread;
    return true;
}

}  // namespace

void ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = 0;
}

void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    _KTHREAD* t = CurrentThread();
    if (t->irql > APC_LEVEL) BugCheck(kIrqlNotLessOrEqual, "ExAcquireFastMutex at %s", IrqlName(t->irql));
    // Without this check the owner would wait forever, as only it could release the mutex.
    if (FastMutex->Owner == t)
        BugCheck(kDriverVerifierDetectedViolation, "fast mutex %p acquired again by its owner (it is not recursive)",
                 static_cast<void*>(FastMutex));
    Clock& clock = *t->machine->clock;
    FastMutexWait request{FastMutex, t};
    {
        std::unique_lock<std::mutex> lk(clock.lock());
        Waiter& w = t->waiter;
        w.try_satisfy = TryTakeFastMutex;
        w.context = &request;
        w.deadline = kNoDeadline;
        // Tries first, so Contention counts only the acquisitions that had to wait.
        if (!TryTakeFastMutex(&request)) {
            FastMutex->Contention++;
            clock.Block(lk, w);
        }
    }
    // Written only once the mutex is owned, so waiters cannot overwrite the owner's saved IRQL. A
    // caller at PASSIVE_LEVEL runs at APC_LEVEL until the release restores it.
    FastMutex->OldIrql = t->irql;
    t->irql = APC_LEVEL;
    t->mutexes_held++;
}

BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    _KTHREAD* t = CurrentThread();
    if (t->irql > APC_LEVEL) BugCheck(kIrqlNotLessOrEqual, "ExTryToAcquireFastMutex at %s", IrqlName(t->irql));
    FastMutexWait request{FastMutex, t};
    {
        std::lock_guard<std::mutex> lk(t->machine->clock->lock());
        // Failure leaves the IRQL and the held count untouched. The owner trying again also gets
        // FALSE here, not a bug check.
        if (!TryTakeFastMutex(&request)) return FALSE;
    }
    FastMutex->OldIrql = t->irql;
    t->irql = APC_LEVEL;
    t->mutexes_held++;
    return TRUE;
}

void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    _KTHREAD* t = CurrentThread();
    if (FastMutex->Owner != t)
        BugCheck(kThreadNotMutexOwner, "fast mutex %p released by a thread that does not own it",
                 static_cast<void*>(FastMutex));
    if (t->irql != APC_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "fast mutex %p released at %s", static_cast<void*>(FastMutex),
                 IrqlName(t->irql));
    // Read before the mutex is freed, since the next owner stores its own IRQL in the same field.
    KIRQL old = static_cast<KIRQL>(FastMutex->OldIrql);
    Clock& clock = *t->machine->clock;
    {
        std::lock_guard<std::mutex> lk(clock.lock());
        // Freed before the scan, so that a waiter's TryTakeFastMutex sees Count 1 and its new
        // Owner value is not overwritten.
        FastMutex->Owner = nullptr;
        FastMutex->Count = 1;
        clock.SatisfyWaitersLocked();
    }
    t->mutexes_held--;
    t->irql = old;
}
