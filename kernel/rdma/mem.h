// Pool allocations of the RDMA core and the iWARP provider: zero-filled blocks from the
// no-execute non-paged pool, one four-letter tag per kind of block.
#pragma once

#include <wdm.h>

// Tag letters in the order a debugger shows them: RDMA_TAG("idr1") is the tag 'idr1'.
constexpr ULONG RDMA_TAG(const char (&letters)[5])
{
    return (ULONG)(UCHAR)letters[0] | (ULONG)(UCHAR)letters[1] << 8 | (ULONG)(UCHAR)letters[2] << 16 |
           (ULONG)(UCHAR)letters[3] << 24;
}

inline PVOID rdma_zalloc(SIZE_T size, ULONG tag) { return ExAllocatePoolZero(NonPagedPool, size, tag); }

inline void rdma_free(PVOID p, ULONG tag)
{
    if (p != NULL) ExFreePoolWithTag(p, tag);
}
