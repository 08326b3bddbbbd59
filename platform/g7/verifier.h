// The driver verifier: checks that are always on. A broken rule stops the machine with
// a bug check naming the rule, as the Windows verifier does.
#pragma once

#include <cstdint>
#include <string>

#include "nt/types.h"

namespace g7 {

// Bug check codes, with their Windows numbers.
enum BugCheckCode : ULONG {
    kIrqlNotGreaterOrEqual = 0x09,
    kIrqlNotLessOrEqual = 0x0A,
    kSpinLockAlreadyOwned = 0x0F,
    kSpinLockNotOwned = 0x10,
    kThreadNotMutexOwner = 0x11,
    kMutexLevelNumberViolation = 0x0D,
    kInvalidProcessAttachAttempt = 0x05,
    kBadPoolCaller = 0xC2,
    kDriverVerifierDetectedViolation = 0xC4,
    kIrqlUnexpectedValue = 0xC8,
    kDriverVerifierIomanagerViolation = 0xC9,
    kDriverUnloadedWithoutCancellingPendingOperations = 0xCE,
    kSemaphoreLimitExceeded = 0x47,
    kKernelSecurityCheckFailure = 0x139,  // list corruption (fail fast)
    kAssertionFailure = 0xDEADDEAD,
    kPlatformMisuse = 0xE0000001,  // a kernel call from a thread bound to no machine, ...
};

// Prints the bug check with the calling thread's machine, processor and IRQL, then
// stops the process. Tests check such stops with death tests.
[[noreturn]] void BugCheck(ULONG code, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace g7
