// Bug checks: the verifier's way of stopping a machine that broke a rule.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core.h"

namespace g7 {

// Ends the process with one line on stderr when kernel code or a driver breaks a rule. An IRQL
// check, a driver's own bug check and a failed assertion each build a message and pass it to
// BugCheck, which does not return. IrqlName supplies the level names for those messages.
const char* IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL: return "PASSIVE_LEVEL";
    case APC_LEVEL: return "APC_LEVEL";
    case DISPATCH_LEVEL: return "DISPATCH_LEVEL";
    case HIGH_LEVEL: return "HIGH_LEVEL";
    default: return irql > DISPATCH_LEVEL ? "DIRQL" : "?";
    }
}

void BugCheck(ULONG code, const char* format, ...)
{
    // Longer messages are cut to 1023 characters and the terminator.
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    // A host thread without a _KTHREAD has no machine, processor or IRQL to report, so it gets the
    // short form.
    _KTHREAD* t = CurrentThreadOrNull();
    if (t != nullptr) {
        fprintf(stderr, "*** BUGCHECK 0x%08X on machine '%s', thread '%s', processor %d, %s: %s\n", code,
                t->machine->config.name.c_str(), t->name.c_str(), t->processor, IrqlName(t->irql), text);
    } else {
        fprintf(stderr, "*** BUGCHECK 0x%08X: %s\n", code, text);
    }
    // abort need not flush stdio streams, so the line is pushed out first.
    fflush(stderr);
    abort();
}

void IrqlTooHigh(KIRQL irql, KIRQL max, const char* call)
{
    BugCheck(kIrqlNotLessOrEqual, "%s called at %s; it requires IRQL <= %s", call, IrqlName(irql), IrqlName(max));
}

}  // namespace g7

using namespace g7;

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4)
{
    BugCheck(BugCheckCode, "driver bug check (%llx, %llx, %llx, %llx)", (unsigned long long)P1,
             (unsigned long long)P2, (unsigned long long)P3, (unsigned long long)P4);
}

void KeBugCheck(ULONG BugCheckCode) { BugCheck(BugCheckCode, "driver bug check"); }

void g7_assert_failed(const char* expr, const char* file, int line)
{
    BugCheck(kAssertionFailure, "assertion failed: %s (%s:%d)", expr, file, line);
}
