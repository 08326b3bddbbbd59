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

namespace {

[[noreturn]] void SpinLockFormsMixed(PKSPIN_LOCK lock, ULONG_PTR form)
{
    BugCheck(kDriverVerifierDetectedViolation,
             "spin lock %p taken as %s lock, but it has been taken as %s lock: one lock takes one form",
             static_cast<void*>(lock), form == kSpinLockQueuedForm ? "an in-stack queued" : "an ordinary",
             form == kSpinLockQueuedForm ? "an ordinary" : "an in-stack queued");
}

}  // namespace

void SpinLockWait(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by, ULONG_PTR form)
{
    if ((held_by & kSpinLockFormBits & ~form) != 0) SpinLockFormsMixed(lock, form);
    if (SpinLockOwnerOf(held_by) == SpinLockOwnerValue(t))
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
        ULONG_PTR seen;
        if (TryTakeSpinLock(lock, t, form, seen)) {
            t->spinning_on.store(nullptr, std::memory_order_relaxed);
            return;
        }
        if ((seen & kSpinLockFormBits & ~form) != 0) SpinLockFormsMixed(lock, form);
    }
}

void SpinLockBadRelease(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR value, ULONG_PTR form)
{
    const ULONG_PTR owner = SpinLockOwnerOf(value);
    if (owner != SpinLockOwnerValue(t))
        BugCheck(kSpinLockNotOwned, "spin lock %p released by a thread that does not own it (%s)",
                 static_cast<void*>(lock), owner == 0 ? "it is free" : "another thread owns it");
    if ((value & kSpinLockFormBits) != form)
        BugCheck(kDriverVerifierDetectedViolation, "spin lock %p released as %s lock, but it was taken as %s lock",
                 static_cast<void*>(lock), form == kSpinLockQueuedForm ? "an in-stack queued" : "an ordinary",
                 form == kSpinLockQueuedForm ? "an ordinary" : "an in-stack queued");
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
    ULONG_PTR seen;
    if (!TryTakeSpinLock(SpinLock, t, kSpinLockOrdinaryForm, seen)) {
        if ((seen & kSpinLockQueuedForm) != 0) SpinLockFormsMixed(SpinLock, kSpinLockOrdinaryForm);
        if (SpinLockOwnerOf(seen) == SpinLockOwnerValue(t))
            BugCheck(kSpinLockAlreadyOwned, "spin lock %p tried again by its owner", static_cast<void*>(SpinLock));
        return FALSE;
    }
    t->spin_locks_held++;
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
    return (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) & kSpinLockHeld) == 0;
}

namespace {

// The wait for a held lock and the count of the taken one, in one call from the
// uncontended path, so that path keeps nothing across a call.
[[gnu::cold, gnu::noinline]] void AcquireContended(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by)
{
    SpinLockWait(lock, t, held_by, kSpinLockQueuedForm);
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
    ULONG_PTR seen;
    if (__builtin_expect(!TryTakeSpinLock(SpinLock, t, kSpinLockQueuedForm, seen), 0)) {
        AcquireContended(SpinLock, t, seen);
        return;
    }
    t->spin_locks_held++;
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    _KTHREAD* t = CurrentThread();
    ReleaseSpinLockFormFromDpc(LockHandle->LockQueue.Lock, t, kSpinLockQueuedForm);
    LowerIrql(t, LockHandle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = DISPATCH_LEVEL;
    AcquireSpinLockFormAtDpc(SpinLock, CurrentThread(), "KeAcquireInStackQueuedSpinLockAtDpcLevel",
                             kSpinLockQueuedForm);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    ReleaseSpinLockFormFromDpc(LockHandle->LockQueue.Lock, CurrentThread(), kSpinLockQueuedForm);
}
