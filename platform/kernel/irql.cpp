// IRQL: one value per thread. Raising and lowering follow the kernel's rules, and
// a lowering below DISPATCH_LEVEL with a spin lock still held is caught here.
#include "core.h"

using namespace g7;

KIRQL KeGetCurrentIrql(void) { return CurrentThread()->irql; }

namespace {

// The stops, out of the way of the checks every raise and lower makes.
[[noreturn, gnu::cold, gnu::noinline]] void RaisedBelow(KIRQL new_irql, KIRQL irql)
{
    BugCheck(kIrqlNotGreaterOrEqual, "KeRaiseIrql to %s from the higher %s", IrqlName(new_irql), IrqlName(irql));
}

[[noreturn, gnu::cold, gnu::noinline]] void BadLower(_KTHREAD* t, KIRQL new_irql)
{
    if (new_irql > t->irql)
        BugCheck(kIrqlNotLessOrEqual, "KeLowerIrql to %s from the lower %s", IrqlName(new_irql), IrqlName(t->irql));
    BugCheck(kDriverVerifierDetectedViolation, "IRQL lowered to %s while %d spin lock(s) are held", IrqlName(new_irql),
             t->spin_locks_held);
}

}  // namespace

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    _KTHREAD* t = CurrentThread();
    if (__builtin_expect(NewIrql < t->irql, 0)) RaisedBelow(NewIrql, t->irql);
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
    if (__builtin_expect(NewIrql > t->irql || (NewIrql < DISPATCH_LEVEL && t->spin_locks_held != 0), 0))
        BadLower(t, NewIrql);
    t->irql = NewIrql;
    // DPCs an interrupt left to this thread run as it leaves DISPATCH_LEVEL; inside the
    // interrupt's own service they wait for its end.
    if (__builtin_expect(t->owed_dpcs != 0, 0) && NewIrql < DISPATCH_LEVEL && !t->defers_dpcs &&
        !t->drains_local_dpcs)
        RunOwedDpcs(t);
}
