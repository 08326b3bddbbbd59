// Spin locks. A held lock records its owner so that a recursive acquire (which would
// hang a real machine) and a release by another thread are caught.
#include <sched.h>

#include "fast_locks.h"

using namespace g7;

namespace g7 {

// The stops and the wait of a spin lock, out of the way of the uncontended path, which
// is a few instructions in the real kernel and is here (fast_locks.h).
void SpinLockBelowDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    BugCheck(kIrqlNotGreaterOrEqual, "%s of spin lock %p at %s; it requires DISPATCH_LEVEL", call,
             static_cast<void*>(lock), IrqlName(t->irql));
}

void SpinLockAboveDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    BugCheck(kIrqlNotLessOrEqual, "%s of %p at %s", call, static_cast<void*>(lock), IrqlName(t->irql));
}

void SpinLockWait(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by)
{
    const ULONG_PTR mine = SpinLockOwnerValue(t);
    if (held_by == mine)
        BugCheck(kSpinLockAlreadyOwned, "spin lock %p acquired again by its owner", static_cast<void*>(lock));
    t->spinning_on.store(lock, std::memory_order_relaxed);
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
        if (__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            t->spinning_on.store(nullptr, std::memory_order_relaxed);
            return;
        }
    }
}

void SpinLockBadRelease(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR value)
{
    if (value != SpinLockOwnerValue(t))
        BugCheck(kSpinLockNotOwned, "spin lock %p released by a thread that does not own it (%s)",
                 static_cast<void*>(lock), value == 0 ? "it is free" : "another thread owns it");
    BugCheck(kIrqlNotGreaterOrEqual, "spin lock %p released at %s", static_cast<void*>(lock), IrqlName(t->irql));
}

}  // namespace g7

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    return AcquireSpinLock(SpinLock, CurrentThread(), "KeAcquireSpinLock");
}

void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) { ReleaseSpinLock(SpinLock, CurrentThread(), NewIrql); }

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    AcquireSpinLockAtDpc(SpinLock, CurrentThread(), "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) { ReleaseSpinLockFromDpc(SpinLock, CurrentThread()); }

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    _KTHREAD* t = CurrentThread();
    if (t->irql < DISPATCH_LEVEL)
        BugCheck(kIrqlNotGreaterOrEqual, "KeTryToAcquireSpinLockAtDpcLevel of %p at %s",
                 static_cast<void*>(SpinLock), IrqlName(t->irql));
    ULONG_PTR mine = SpinLockOwnerValue(t);
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == mine)
        BugCheck(kSpinLockAlreadyOwned, "spin lock %p tried again by its owner", static_cast<void*>(SpinLock));
    ULONG_PTR expected = 0;
    if (!__atomic_compare_exchange_n(SpinLock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return FALSE;
    t->spin_locks_held++;
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) { return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0; }

namespace {

// The wait for a held lock and the count of the taken one, in one call from the
// uncontended path, so that path keeps nothing across a call.
[[gnu::cold, gnu::noinline]] void AcquireContended(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by)
{
    SpinLockWait(lock, t, held_by);
    t->spin_locks_held++;
}

}  // namespace

// The in-stack forms take the inline acquire and release themselves rather than through
// the exported calls: a driver's hot path takes several of these per request. The
// acquire is AcquireSpinLock's, with its wait and count in one cold call.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    _KTHREAD* t = CurrentThread();
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    const KIRQL old = t->irql;
    if (__builtin_expect(old > DISPATCH_LEVEL, 0)) SpinLockAboveDispatch(SpinLock, t, "KeAcquireSpinLock");
    LockHandle->OldIrql = old;
    t->irql = DISPATCH_LEVEL;
    ULONG_PTR expected = 0;
    if (__builtin_expect(!__atomic_compare_exchange_n(SpinLock, &expected, SpinLockOwnerValue(t), false,
                                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         0)) {
        AcquireContended(SpinLock, t, expected);
        return;
    }
    t->spin_locks_held++;
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ReleaseSpinLock(LockHandle->LockQueue.Lock, CurrentThread(), LockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = DISPATCH_LEVEL;
    AcquireSpinLockAtDpc(SpinLock, CurrentThread(), "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ReleaseSpinLockFromDpc(LockHandle->LockQueue.Lock, CurrentThread());
}
