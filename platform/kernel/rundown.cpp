// Rundown protection.
//
// The reference word holds twice the number of references, with bit 0 clear, until a
// rundown starts. The waiter then moves the count into a wait block on its own stack
// and swaps the block's address (bit 0 set) into the word: acquires fail from that
// moment, and each release decrements the block's count, the last one setting its
// event. Once the wait is over the word is left as "run down" (bit 0 alone) rather than
// pointing at the dead stack block, so that a stray late release is caught here
// instead of writing into another frame.
#include "core.h"

using namespace g7;

namespace {

constexpr ULONG_PTR kRundownActive = 1;
constexpr ULONG_PTR kCountIncrement = 2;

struct RundownWaitBlock {
    ULONG_PTR Count;
    KEVENT WakeEvent;
};

ULONG_PTR LoadRef(PEX_RUNDOWN_REF r) { return __atomic_load_n(&r->Count, __ATOMIC_ACQUIRE); }

bool SwapRef(PEX_RUNDOWN_REF r, ULONG_PTR* expected, ULONG_PTR desired)
{
    return __atomic_compare_exchange_n(&r->Count, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

}  // namespace

void ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef) { __atomic_store_n(&RunRef->Count, 0, __ATOMIC_RELEASE); }

void ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef)
{
    ULONG_PTR value = LoadRef(RunRef);
    if ((value & kRundownActive) == 0) {
        BugCheck(kDriverVerifierDetectedViolation,
                 "ExReInitializeRundownProtection of %p, which was not run down (%llu references held)",
                 static_cast<void*>(RunRef), static_cast<unsigned long long>(value / kCountIncrement));
    }
    __atomic_store_n(&RunRef->Count, 0, __ATOMIC_RELEASE);
}

BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef) { return ExAcquireRundownProtectionEx(RunRef, 1); }

BOOLEAN ExAcquireRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExAcquireRundownProtection");
    ULONG_PTR value = LoadRef(RunRef);
    for (;;) {
        if ((value & kRundownActive) != 0) return FALSE;
        if (SwapRef(RunRef, &value, value + static_cast<ULONG_PTR>(Count) * kCountIncrement)) return TRUE;
    }
}

void ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef) { ExReleaseRundownProtectionEx(RunRef, 1); }

void ExReleaseRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExReleaseRundownProtection");
    ULONG_PTR value = LoadRef(RunRef);
    for (;;) {
        if ((value & kRundownActive) != 0) {
            auto* block = reinterpret_cast<RundownWaitBlock*>(value & ~kRundownActive);
            if (block == nullptr) {
                BugCheck(kDriverVerifierDetectedViolation,
                         "ExReleaseRundownProtection of %p after its rundown completed: more releases than acquires",
                         static_cast<void*>(RunRef));
            }
            ULONG_PTR before = __atomic_fetch_sub(&block->Count, static_cast<ULONG_PTR>(Count), __ATOMIC_ACQ_REL);
            if (before < Count) {
                BugCheck(kDriverVerifierDetectedViolation,
                         "ExReleaseRundownProtection of %p released %u reference(s) with %llu held",
                         static_cast<void*>(RunRef), Count, static_cast<unsigned long long>(before));
            }
            if (before == Count) KeSetEvent(&block->WakeEvent, 0, FALSE);
            return;
        }
        ULONG_PTR release = static_cast<ULONG_PTR>(Count) * kCountIncrement;
        if (value < release) {
            BugCheck(kDriverVerifierDetectedViolation,
                     "ExReleaseRundownProtection of %p released %u reference(s) with %llu held",
                     static_cast<void*>(RunRef), Count, static_cast<unsigned long long>(value / kCountIncrement));
        }
        if (SwapRef(RunRef, &value, value - release)) return;
    }
}

void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef)
{
    CheckIrqlAtMost(APC_LEVEL, "ExWaitForRundownProtectionRelease");
    RundownWaitBlock block;
    KeInitializeEvent(&block.WakeEvent, SynchronizationEvent, FALSE);
    ULONG_PTR value = LoadRef(RunRef);
    for (;;) {
        // Already run down: nothing is held and nothing can be acquired.
        if ((value & kRundownActive) != 0) return;
        if (value == 0) {
            if (SwapRef(RunRef, &value, kRundownActive)) return;
            continue;
        }
        __atomic_store_n(&block.Count, value / kCountIncrement, __ATOMIC_RELAXED);
        if (SwapRef(RunRef, &value, reinterpret_cast<ULONG_PTR>(&block) | kRundownActive)) break;
    }
    KeWaitForSingleObject(&block.WakeEvent, Executive, KernelMode, FALSE, NULL);
    __atomic_store_n(&RunRef->Count, kRundownActive, __ATOMIC_RELEASE);
}

void ExRundownCompleted(PEX_RUNDOWN_REF RunRef) { __atomic_store_n(&RunRef->Count, kRundownActive, __ATOMIC_RELEASE); }
