// IRQL: one value per thread. Raising and lowering follow the kernel's rules, and
// a lowering below DISPATCH_LEVEL with a spin lock still held is caught here.
#include "core.h"

using namespace g7;

KIRQL KeGetCurrentIrql(void) { return CurrentThread()->irql; }

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    _KTHREAD* t = CurrentThread();
    if (NewIrql < t->irql)
        BugCheck(kIrqlNotGreaterOrEqual, "KeRaiseIrql to %s from the higher %s", IrqlName(NewIrql), IrqlName(t->irql));
    *OldIrql = t->irql;
    t->irql = NewIrql;
}

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL NewIrql)
{
    _KTHREAD* t = CurrentThread();
    if (NewIrql > t->irql)
        BugCheck(kIrqlNotLessOrEqual, "KeLowerIrql to %s from the lower %s", IrqlName(NewIrql), IrqlName(t->irql));
    if (NewIrql < DISPATCH_LEVEL && t->spin_locks_held != 0)
        BugCheck(kDriverVerifierDetectedViolation, "IRQL lowered to %s while %d spin lock(s) are held",
                 IrqlName(NewIrql), t->spin_locks_held);
    t->irql = NewIrql;
    // DPCs an interrupt left to this thread run as it leaves DISPATCH_LEVEL; inside the
    // interrupt's own service they wait for its end.
    if (__builtin_expect(t->owed_dpcs != 0, 0) && NewIrql < DISPATCH_LEVEL && !t->defers_dpcs &&
        !t->drains_local_dpcs)
        RunOwedDpcs(t);
}
