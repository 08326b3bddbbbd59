// The measured region of a benchmark as callgrind sees it: the counts start from zero
// where the region begins and are written out where it ends, named for the benchmark
// with its number of operations, for bench/callgrind.sh to split by owner. Outside
// valgrind both are a few instructions that do nothing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define G7_BENCH_CALLGRIND 1
#endif

namespace g7bench {

inline void CallgrindRegionBegin()
{
#ifdef G7_BENCH_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
}

inline void CallgrindRegionEnd(const std::string& name, uint64_t operations)
{
#ifdef G7_BENCH_CALLGRIND
    char text[256];
    std::snprintf(text, sizeof(text), "%s ops=%llu", name.c_str(), static_cast<unsigned long long>(operations));
    CALLGRIND_DUMP_STATS_AT(text);
#else
    (void)name;
    (void)operations;
#endif
}

// Work inside a region that the figures leave out (a drain between batches): not
// counted between the two calls.
inline void CallgrindPause()
{
#ifdef G7_BENCH_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
#endif
}

inline void CallgrindResume()
{
#ifdef G7_BENCH_CALLGRIND
    CALLGRIND_TOGGLE_COLLECT;
#endif
}

}  // namespace g7bench
