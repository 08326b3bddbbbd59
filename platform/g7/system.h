// System-wide services for tests and other platform parts: which optional kernel
// routines MmGetSystemRoutineAddress finds, and a strong random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "g7/machine.h"

namespace g7 {

// Makes an exported routine findable (the default for every known routine) or absent
// on one machine, so that a driver's fallback for an older system can be tested. A
// name that is not an export is a platform misuse.
void SetSystemRoutinePresent(Machine& machine, std::string_view name, bool present);

// What NtQuerySystemInformation (found by name) answers for the pool-zeroing class
// (227): whether the kernel zeroes every pool block itself (default true).
void SetPoolZeroedByKernel(Machine& machine, bool zeroed);

// Adds an export to every machine's routine table; platform parts call it for the
// routines they implement (process-wide, before machines look the name up).
void RegisterSystemRoutine(std::string_view name, void* address);

// Fills the buffer from the host's getrandom(), for keys, nonces and challenges.
// When the calling thread's machine has a seed (SetStrongRandomSeed), the bytes come
// from a reproducible stream of that seed instead, so that a test can replay a run.
void StrongRandom(void* buffer, size_t bytes);
void SetStrongRandomSeed(Machine& machine, uint64_t seed);
void ClearStrongRandomSeed(Machine& machine);

}  // namespace g7
