// IRQL raise and lower and spin-lock acquire and release as the platform's own code
// takes them (interlocked lists, interrupt service, NDIS's calls into a miniport): inline,
// on the thread record the caller already holds, with every check the exported calls
// make. The exported calls are built on these too; their stops and the contended wait
// stay out of line.
#pragma once

#include "core.h"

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

// A held spin lock records its owner, so that a recursive acquire and a release by
// another thread are caught.
inline ULONG_PTR SpinLockOwnerValue(_KTHREAD* t) { return reinterpret_cast<ULONG_PTR>(t) | 1; }

[[noreturn, gnu::cold, gnu::noinline]] void SpinLockBelowDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call);
[[noreturn, gnu::cold, gnu::noinline]] void SpinLockAboveDispatch(PKSPIN_LOCK lock, _KTHREAD* t, const char* call);
[[gnu::cold, gnu::noinline]] void SpinLockWait(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR held_by);
[[noreturn, gnu::cold, gnu::noinline]] void SpinLockBadRelease(PKSPIN_LOCK lock, _KTHREAD* t, ULONG_PTR value);

inline void AcquireSpinLockAtDpc(PKSPIN_LOCK lock, _KTHREAD* t, const char* call)
{
    if (__builtin_expect(t->irql < DISPATCH_LEVEL, 0)) SpinLockBelowDispatch(lock, t, call);
    // A lock its owner takes again fails the exchange, and the wait names it.
    ULONG_PTR expected = 0;
    if (__builtin_expect(!__atomic_compare_exchange_n(lock, &expected, SpinLockOwnerValue(t), false,
                                                      __ATOMIC_ACQUIRE, __ATOMIC_RELAXED),
                         0))
        SpinLockWait(lock, t, expected);
    t->spin_locks_held++;
}

inline void ReleaseSpinLockFromDpc(PKSPIN_LOCK lock, _KTHREAD* t)
{
    const ULONG_PTR value = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (__builtin_expect(value != SpinLockOwnerValue(t) || t->irql < DISPATCH_LEVEL, 0))
        SpinLockBadRelease(lock, t, value);
    t->spin_locks_held--;
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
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
