// Structured exception handling, as far as drivers use it: a guarded block around the
// probing and locking of user memory.
//
//     __try {
//         ProbeForWrite(user, length, 1);
//         memcpy(user, source, length);
//     } __except (EXCEPTION_EXECUTE_HANDLER) {
//         status = GetExceptionCode();
//     }
//
// The platform raises only from the user-memory routines (ProbeForRead, ProbeForWrite,
// MmProbeAndLockPages, ExRaiseStatus); a raise outside a guarded block ends the program
// as an unhandled kernel exception would stop Windows. The handler always runs: the only
// filter drivers use is EXCEPTION_EXECUTE_HANDLER.
#pragma once

#include "nt/types.h"

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0

// What a raise carries. Defined by the platform, so every image shares one type.
struct G7_RAISED_EXCEPTION {
    NTSTATUS Code;
    explicit G7_RAISED_EXCEPTION(NTSTATUS code) : Code(code) {}
    virtual ~G7_RAISED_EXCEPTION();
};

#define __try try
#define __except(Filter) catch (const G7_RAISED_EXCEPTION& g7_raised_exception_)
#define GetExceptionCode() (g7_raised_exception_.Code)

// Raises `Status` to the innermost guarded block.
[[noreturn]] NTKERNELAPI void ExRaiseStatus(NTSTATUS Status);
