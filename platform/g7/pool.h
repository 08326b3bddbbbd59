// Pool accounting for tests and for the platform's own wrappers (NDIS memory calls).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "wdm.h"

namespace g7 {

class Machine;
class UserProcess;

struct PoolTagStats {
    ULONG tag;
    uint64_t live_allocations;
    uint64_t live_bytes;
    uint64_t total_allocations;
    uint64_t no_execute_allocations;  // of the total, those from the no-execute pool
};

// Live allocations and bytes of one tag on a machine.
uint64_t PoolLiveCount(Machine& machine, ULONG tag);
uint64_t PoolLiveBytes(Machine& machine, ULONG tag);
// Live allocations of one tag on a machine that were made while the allocating thread
// acted for `process` (a request of the process, or a thread attached to it): what its
// own calls made that the pool still holds. What a machine thread (a DPC, a work item, a
// kernel consumer's call) allocates is the system process's.
uint64_t PoolLiveCountOf(Machine& machine, ULONG tag, const UserProcess& process);
// The same by the process's id (UserProcess::id): once the process ended, what its calls
// made that the drivers still hold (a leak of its end, or what a driver keeps for good).
uint64_t PoolLiveCountOf(Machine& machine, ULONG tag, ULONG process_id);
// Every tag seen on a machine since boot.
std::vector<PoolTagStats> PoolStats(Machine& machine);
// The blocks the caches of a machine's lookaside lists hold now, by the lists' tags: live
// allocations of the tag (as Windows counts them), but free for the list's next
// allocation and bounded by its depth, not memory the driver keeps for anything.
std::map<ULONG, uint64_t> LookasideCachedBlocks(Machine& machine);

// The allocator behind every pool call. `caller` is the driver code address that
// asked, so that leaks can be laid at the door of the image that made them. Blocks are
// 16-byte aligned, 64 when `cache_aligned` (the cache-aligned pool types and flag).
// `no_execute` asks for the no-execute non-paged pool, which a machine running
// Windows older than 6.2 does not have: there the request stops the machine.
PVOID PoolAllocate(bool paged, SIZE_T bytes, ULONG tag, bool zeroed, const char* fault_point, const void* caller,
                   bool cache_aligned = false, bool no_execute = false);
// `tag` 0 frees whatever tag the allocation has.
void PoolFree(PVOID p, ULONG tag, const void* caller);
// The size of a live allocation (bug check when p is not one).
SIZE_T PoolAllocationSize(PVOID p);
// Whether a live allocation came from the no-execute pool (bug check when p is not one).
bool PoolAllocationNoExecute(PVOID p);
// The non-paged pool type the system itself uses on the calling thread's machine: the
// no-execute one where the machine's Windows has it.
POOL_TYPE SystemNonPagedPoolType();

// Kernel-mode mappings of locked pages (MmMapLockedPagesSpecifyCache, also through
// MmGetSystemAddressForMdlSafe) requested on a machine since boot.
struct SystemMappingCounts {
    uint64_t no_execute;
    uint64_t executable;
};
SystemMappingCounts SystemMappings(Machine& machine);

}  // namespace g7
