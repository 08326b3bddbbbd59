// IRQL raise and lower and spin-lock acquire and release as the platform's own code
// takes them (interlocked lists, interrupt service, NDIS's calls into a miniport): inline,
// on the thread record the caller already holds, with every check the exported calls
// make. The exported calls are built on these too; their stops and the contended wait
// stay out of line.
#pragma once

#include "core.h"
#include "stress_hooks.h"

namespace g7 {

[[noreturn, gnu::cold, gnu::noinline]] void IrqlRaisedBelow(KIRQL new_irql, KIRQL irql);
[[noreturn, gnu::cold, gnu::noinline]] void IrqlBadLower(_KTHREAD* t, KIRQL new_irql);

inline KIRQL RaiseIrql(_KTHREAD* t, KIRQL new_irql)
{
    const KIRQL old = t->irql;
    if (__builtin_expect(new_irql < old, 0)) IrqlRaisedBelow(new_irql, old);
    t->irql = new_irql;
    return old;
}

inline void LowerIrql(_KTHREAD* t, KIRQL new_irql)
{
    if (__builtin_expect(new_irql > t->irql || (new_irql < DISPATCH_LEVEL && t->spin_locks_held != 0), 0))
        IrqlBadLower(t, new_irql);
    t->irql = new_irql;
    // DPCs an interrupt left to this thread run as it leaves DISPATCH_LEVEL; inside the
    // interrupt's own service they wait for its end.
    if (__builtin_expect(t->owed_dpcs != 0, 0) && new_irql < DISPATCH_LEVEL && !t->defers_dpcs &&
        !t->drains_local_dpcs)
        RunOwedDpcs(t);
}

// A spin lock's word holds its owner's record with bit 0 set while it is held, and in
// bits 1 and 2 the form it has been taken in, kept across releases: Windows forbids
// taking one lock both as an ordinary and as an in-stack queued lock (two owners at once,
// or a release that spins for ever), so the verifier stops the machine when one is.
inline constexpr ULONG_PTR kSpinLockHeld = 1;
inline constexpr ULONG_PTR kSpinLockQueuedForm = 2;
inline constexpr ULONG_PTR kSpinLockOrdinaryForm = 4;
inline constexpr ULONG_PTR kSpinLockFormBits = kSpinLockQueuedForm | kSpinLockOrdinaryForm;
static_assert(alignof(_KTHREAD) > kSpinLockFormBits, "the owner's record leaves the form bits free");

inline ULONG_PTR SpinLockOwnerValue(_KTHREAD* t) { return reinterpret_cast<ULONG_PTR>(t) | kSpinLockHeld; }
// The owner part of a lock word: 0 when the lock is free.
inline ULONG_PTR SpinLockOwnerOf(ULONG_PTR value) { return value & ~kSpinLockFormBits; }

[[noreturn, gnu::cold, gnu::noinline]] void SpinLockBelowDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call);
[[noreturn, gnu::cold, gnu::noinline]] void SpinLockAboveDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call);
[[gnu::cold, gnu::noinline]] void SpinLockWait(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by, ULONG_PTR form);
[[noreturn, gnu::cold, gnu::noinline]] void SpinLockBadRelease(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR value,
                                                               ULONG_PTR form);

// One attempt to take a free lock in `form`; a lock never taken yet (zero) takes its
// first form. On failure `seen` is the word found.
inline bool TryTakeSpinLock(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR form, ULONG_PTR& seen)
{
    ULONG_PTR expected = form;
    const ULONG_PTR mine = SpinLockOwnerValue(t) | form;
    if (__builtin_expect(__atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         1))
        return true;
    if (expected == 0 &&
        __atomic_compare_exchange_n(lock, &expected, mine, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return true;
    seen = expected;
    return false;
}

inline void AcquireSpinLockFormAtDpc(PKSPIN_LOCK lock, _KTHREAD* t, const char* call, ULONG_PTR form)
{
    if (__builtin_expect(t->irql < DISPATCH_LEVEL, 0)) SpinLockBelowDispatch(lock, t, call);
    // A lock its owner takes again, or one taken in the other form, fails the exchange,
    // and the wait names it.
    ULONG_PTR seen;
    if (__builtin_expect(!TryTakeSpinLock(lock, t, form, seen), 0)) SpinLockWait(lock, t, seen, form);
    t->spin_locks_held++;
}

inline void ReleaseSpinLockFormFromDpc(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR form)
{
    const ULONG_PTR value = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (__builtin_expect(value != (SpinLockOwnerValue(t) | form) || t->irql < DISPATCH_LEVEL, 0))
        SpinLockBadRelease(lock, t, value, form);
    t->spin_locks_held--;
    __atomic_store_n(lock, form, __ATOMIC_RELEASE);
    PerturbVisit(t, PerturbPoint::SpinLockRelease);
}

inline void AcquireSpinLockAtDpc(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    AcquireSpinLockFormAtDpc(lock, t, call, kSpinLockOrdinaryForm);
}

inline void ReleaseSpinLockFromDpc(PKSPIN_LOCK lock, _KTHREAD* t)
{
    ReleaseSpinLockFormFromDpc(lock, t, kSpinLockOrdinaryForm);
}

// KeAcquireSpinLock: raises to DISPATCH_LEVEL; returns the IRQL to go back to.
inline KIRQL AcquireSpinLock(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    const KIRQL old = t->irql;
    if (__builtin_expect(old > DISPATCH_LEVEL, 0)) SpinLockAboveDispatch(lock, t, call);
    t->irql = DISPATCH_LEVEL;
    AcquireSpinLockAtDpc(lock, t, call);
    return old;
}

inline void ReleaseSpinLock(PKSPIN_LOCK lock, _KTHREAD* t, KIRQL new_irql)
{
    ReleaseSpinLockFromDpc(lock, t);
    LowerIrql(t, new_irql);
}

}  // namespace g7
