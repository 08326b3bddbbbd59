// Heap allocations made by every thread of a benchmark program: the simulator's own
// bookkeeping is C++ heap (the drivers allocate from pool), so a timed region can be
// checked for both.
#pragma once

#include <cstdint>

namespace g7bench {

uint64_t HeapAllocations();

}  // namespace g7bench
