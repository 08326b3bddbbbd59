// What NDIS's net buffer and net buffer list pools share: the head a pool handle points
// at (charged to the pool's tag, so a pool never freed shows among the leaks), its
// creation and its free, and how a net buffer describes its part of an MDL chain.
#pragma once

#include <atomic>
#include <new>

#include "g7/pool.h"
#include "g7/verifier.h"
#include <ndis.h>

namespace g7 {

struct NdisPoolHead {
    ULONG magic = 0;
    ULONG tag = 0;
    std::atomic<LONG> outstanding{0};  // items given out and not yet freed
};

// A pool record of type Pool (which starts with an NdisPoolHead named `head`) in pool
// memory charged to `tag`; nullptr when there is no memory. `caller` is the driver's
// return address the allocation is charged to.
template <typename Pool>
Pool* NdisPoolCreate(ULONG magic, ULONG tag, const char* call, const void* caller)
{
    void* memory = PoolAllocate(false, sizeof(Pool), tag, true, call, caller);
    if (memory == nullptr) return nullptr;
    auto* pool = new (memory) Pool;
    pool->head.magic = magic;
    pool->head.tag = tag;
    return pool;
}

// The pool behind a handle, or a bug check when the handle is not a pool of this kind.
template <typename Pool>
Pool* NdisPoolFromHandle(NDIS_HANDLE handle, ULONG magic, const char* call, const char* kind)
{
    auto* pool = static_cast<Pool*>(handle);
    if (pool == nullptr || pool->head.magic != magic)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a %s pool", call, handle, kind);
    return pool;
}

// Frees a pool that has nothing outstanding (a pool freed under its items stops the
// machine: the items would point at freed memory).
template <typename Pool>
void NdisPoolDestroy(Pool* pool, const char* call, const char* items, const void* caller)
{
    LONG outstanding = pool->head.outstanding.load();
    if (outstanding != 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s: pool %p still has %d %s", call, static_cast<void*>(pool),
                 outstanding, items);
    pool->head.magic = 0;
    ULONG tag = pool->head.tag;
    pool->~Pool();
    PoolFree(pool, tag, caller);
}

// Fills a net buffer that describes DataLength bytes of MdlChain from DataOffset, for
// pool handle `pool`; a range past the chain's bytes stops the machine.
inline void NdisDescribeNetBuffer(NET_BUFFER* nb, NDIS_HANDLE pool, PMDL MdlChain, ULONG DataOffset,
                                  SIZE_T DataLength, const char* call)
{
    SIZE_T chainBytes = 0;
    for (PMDL m = MdlChain; m != nullptr; m = m->Next) chainBytes += m->ByteCount;
    if (SIZE_T{DataOffset} + DataLength > chainBytes)
        BugCheck(kDriverVerifierDetectedViolation, "%s: offset %u and length %zu past the %zu bytes of the MDLs", call,
                 DataOffset, static_cast<size_t>(DataLength), static_cast<size_t>(chainBytes));
    // The used data starts in the MDL that holds byte DataOffset of the chain.
    PMDL current = MdlChain;
    ULONG currentOffset = DataOffset;
    while (current != nullptr && currentOffset >= current->ByteCount && current->Next != nullptr) {
        currentOffset -= current->ByteCount;
        current = current->Next;
    }
    nb->MdlChain = MdlChain;
    nb->CurrentMdl = current;
    nb->CurrentMdlOffset = currentOffset;
    nb->DataOffset = DataOffset;
    nb->DataLength = static_cast<ULONG>(DataLength);
    nb->NdisPoolHandle = pool;
}

}  // namespace g7
