// IRQL: one value per thread. Raising and lowering follow the kernel's rules, and
// a lowering below DISPATCH_LEVEL with a spin lock still held is caught here.
#include "fast_locks.h"

using namespace g7;

KIRQL KeGetCurrentIrql(void) { return CurrentThread()->irql; }

namespace g7 {

// The stops, out of the way of the checks every raise and lower makes (fast_locks.h).
void IrqlRaisedBelow(KIRQL new_irql, KIRQL irql)
{
    BugCheck(kIrqlNotGreaterOrEqual, "KeRaiseIrql to %s from the higher %s", IrqlName(new_irql), IrqlName(irql));
}

void IrqlBadLower(_KTHREAD* t, KIRQL new_irql)
{
    if (new_irql > t->irql)
        BugCheck(kIrqlNotLessOrEqual, "KeLowerIrql to %s from the lower %s", IrqlName(new_irql), IrqlName(t->irql));
    BugCheck(kDriverVerifierDetectedViolation, "IRQL lowered to %s while %d spin lock(s) are held", IrqlName(new_irql),
             t->spin_locks_held);
}

}  // namespace g7

void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) { *OldIrql = RaiseIrql(CurrentThread(), NewIrql); }

KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

void KeLowerIrql(KIRQL NewIrql) { LowerIrql(CurrentThread(), NewIrql); }
