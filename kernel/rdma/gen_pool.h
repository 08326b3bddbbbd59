// ib_gen_pool: an allocator of a 32-bit adapter address range in fixed-size chunks,
// kept as a bitmap (a set bit is a chunk in use). It hands out adapter memory for page
// lists, receive-queue tables and on-chip queues.
//
// 0 is the answer for "no memory", so a pool never hands out address 0: when one of its
// chunks starts at address 0, that chunk is kept in use from creation on.
#pragma once

#include <wdm.h>

typedef struct _ib_gen_pool {
    KSPIN_LOCK lock;
    LONG free_chunks;
    ULONG base;
    LONG order;  // a chunk is 2^order bytes
    RTL_BITMAP bitmap;
    PULONG bits;  // the bitmap's buffer, one bit per chunk in whole ULONGs
} ib_gen_pool;

// Chunks = size >> order. NULL when an allocation fails.
ib_gen_pool* ib_gen_pool_create(ULONG base, int order, ULONG size);
// The address of `size` bytes (rounded up to whole chunks), or 0 when no run of free
// chunks is long enough; a size of 0 answers 0 at once.
ULONG ib_gen_pool_alloc(ib_gen_pool* pool, ULONG size);
// The bytes an allocation of `size` takes from the pool: whole chunks.
ULONG64 ib_gen_pool_span(const ib_gen_pool* pool, ULONG64 size);
// Gives the chunks back. A range that is not chunk-aligned or not wholly in use is
// refused with a trace (frees also arrive from virtual functions).
// TRUE when the range was in use and is free now; a range not wholly in use is refused.
BOOLEAN ib_gen_pool_free(ib_gen_pool* pool, ULONG address, ULONG size);
void ib_gen_pool_destroy(ib_gen_pool* pool);
