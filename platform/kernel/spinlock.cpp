// Spin locks. A held lock records its owner so that a recursive acquire (which would
// hang a real machine) and a release by another thread are caught.
#include <sched.h>

#include "core.h"

using namespace g7;

namespace {

ULONG_PTR OwnerValue(_KTHREAD* t) { return reinterpret_cast<ULONG_PTR>(t) | 1; }

// The stops and the wait of a spin lock, out of the way of the uncontended path, which
// is a few instructions in the real kernel and is here.
[[noreturn, gnu::cold, gnu::noinline]] void AcquiredBelowDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    BugCheck(kIrqlNotGreaterOrEqual, "%s of spin lock %p at %s; it requires DISPATCH_LEVEL", call,
             static_cast<void*>(lock), IrqlName(t->irql));
}

[[gnu::cold, gnu::noinline]] void WaitFor(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by)
{
    const ULONG_PTR mine = OwnerValue(t);
    if (held_by == mine)
        BugCheck(kSpinLockAlreadyOwned, "spin lock %p acquired again by its owner", static_cast<void*>(lock));
    for (unsigned spins = 0;; spins++) {
        // The host may have more simulated processors than cores: let the owner run. A
        // DPC this thread owes may be what the owner waits for: it goes to its processor.
        if (spins % 64 == 63) {
            if (t->owed_dpcs != 0) {
                std::lock_guard<std::mutex> lk(t->machine->clock->lock());
                WakeOwedDpcsLocked(t);
            }
            sched_yield();
        } else
            YieldProcessor();
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    }
}

[[noreturn, gnu::cold, gnu::noinline]] void BadRelease(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR value)
{
    if (value != OwnerValue(t))
        BugCheck(kSpinLockNotOwned, "spin lock %p released by a thread that does not own it (%s)",
                 static_cast<void*>(lock), value == 0 ? "it is free" : "another thread owns it");
    BugCheck(kIrqlNotGreaterOrEqual, "spin lock %p released at %s", static_cast<void*>(lock), IrqlName(t->irql));
}

inline void AcquireAtDpc(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    if (__builtin_expect(t->irql < DISPATCH_LEVEL, 0)) AcquiredBelowDispatch(lock, t, call);
    // A lock its owner takes again fails the exchange, and the wait names it.
    ULONG_PTR expected = 0;
    if (__builtin_expect(
            !__atomic_compare_exchange_n(lock, &expected, OwnerValue(t), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
            0))
        WaitFor(lock, t, expected);
    t->spin_locks_held++;
}

inline void ReleaseFromDpc(PKSPIN_LOCK lock, _KTHREAD* t)
{
    const ULONG_PTR value = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (__builtin_expect(value != OwnerValue(t) || t->irql < DISPATCH_LEVEL, 0)) BadRelease(lock, t, value);
    t->spin_locks_held--;
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    _KTHREAD* t = CurrentThread();
    if (t->irql > DISPATCH_LEVEL)
        BugCheck(kIrqlNotLessOrEqual, "KeAcquireSpinLock of %p at %s", static_cast<void*>(SpinLock),
                 IrqlName(t->irql));
    KIRQL old = t->irql;
    t->irql = DISPATCH_LEVEL;
    AcquireAtDpc(SpinLock, t, "KeAcquireSpinLock");
    return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    _KTHREAD* t = CurrentThread();
    ReleaseFromDpc(SpinLock, t);
    KeLowerIrql(NewIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    AcquireAtDpc(SpinLock, CurrentThread(), "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { ReleaseFromDpc(SpinLock, CurrentThread()); }

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    _KTHREAD* t = CurrentThread();
    if (t->irql < DISPATCH_LEVEL)
        BugCheck(kIrqlNotGreaterOrEqual, "KeTryToAcquireSpinLockAtDpcLevel of %p at %s",
                 static_cast<void*>(SpinLock), IrqlName(t->irql));
    ULONG_PTR mine = OwnerValue(t);
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == mine)
        BugCheck(kSpinLockAlreadyOwned, "spin lock %p tried again by its owner", static_cast<void*>(SpinLock));
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(SpinLock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return FALSE;
    t->spin_locks_held++;
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = KeAcquireSpinLockRaiseToDpc(SpinLock);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = DISPATCH_LEVEL;
    AcquireAtDpc(SpinLock, CurrentThread(), "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ReleaseFromDpc(LockHandle->LockQueue.Lock, CurrentThread());
}
