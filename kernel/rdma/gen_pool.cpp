// ib_gen_pool: chunked allocator of adapter address ranges.
#include "nic/trace_log.h"

#include "rdma/gen_pool.h"

#include "rdma/mem.h"
#include "rdma/sync.h"

// Hands out runs of equal chunks from a 32-bit address range and takes them back, marking the
// chunks in a bitmap. Creation sizes the bitmap and sets aside a chunk that would start at address
// 0; allocation and release then turn byte sizes into chunk counts, and chunk indexes into
// addresses or back. Both work under the pool's spin lock, which keeps the bitmap and free_chunks
// in step. Destruction takes no lock, so users of the pool must be finished by then.
static constexpr ULONG kGenPoolTag = RDMA_TAG("gen1");
static constexpr ULONG kGenPoolBitsTag = RDMA_TAG("gen2");

static ULONG _gen_pool_chunks(const ib_gen_pool* pool, ULONG size)
{
    // The sum is done in 64 bits so that a size near 4 GB does not wrap to a small count. With
    // order 12, 5000 bytes give (5000 + 4095) >> 12 = 2 chunks.
    return (ULONG)(((ULONG64)size + ((ULONG64)1 << pool->order) - 1) >> pool->order);
}

// Address 0 means "no memory" to every caller, so the chunk that starts there (at the
// base, or where the range wraps past the top of the 32-bit space) is kept in use for the
// pool's life.
static bool _gen_pool_zero_chunk(const ib_gen_pool* pool, PULONG index)
{
    // The distance from the base up to address 0, modulo 2^32. With base 0xFFFF0000 and order 12
    // it is 0x10000, so chunk 16 starts at address 0, provided the pool has more than 16 chunks.
    ULONG64 to_zero = pool->base == 0 ? 0 : ((ULONG64)1 << 32) - pool->base;
    if ((to_zero & (((ULONG64)1 << pool->order) - 1)) != 0) return false;
    if ((to_zero >> pool->order) >= pool->bitmap.SizeOfBitMap) return false;
    *index = (ULONG)(to_zero >> pool->order);
    return true;
}

ib_gen_pool* ib_gen_pool_create(ULONG base, int order, ULONG size)
{
    if (order < 0 || order > 31) return NULL;
    auto* pool = (ib_gen_pool*)rdma_zalloc(sizeof(ib_gen_pool), kGenPoolTag);
    if (pool == NULL) return NULL;
    // A tail of the range shorter than one chunk is left out of the pool.
    ULONG chunks = size >> order;
    ULONG words = (chunks + 31) / 32;
    pool->bits = (PULONG)rdma_zalloc((words != 0 ? words : 1) * sizeof(ULONG), kGenPoolBitsTag);
    if (pool->bits == NULL) {
        rdma_free(pool, kGenPoolTag);
        return NULL;
    }
    KeInitializeSpinLock(&pool->lock);
    pool->base = base;
    pool->order = order;
    RtlInitializeBitMap(&pool->bitmap, pool->bits, chunks);
    RtlClearAllBits(&pool->bitmap);
    pool->free_chunks = (LONG)chunks;

    ULONG zero_chunk;
    if (_gen_pool_zero_chunk(pool, &zero_chunk)) {
        RtlSetBit(&pool->bitmap, zero_chunk);
        // Keeps the counter equal to the number of clear bits, which the quick check in
        // ib_gen_pool_alloc relies on.
        pool->free_chunks--;
    }
    return pool;
}

// Called with the pool's lock held.
static void _gen_pool_report(ib_gen_pool* pool, ULONG chunks, bool fragmented)
{
    ULONG longest_start = 0;
    ULONG used = RtlNumberOfSetBits(&pool->bitmap);
    ULONG longest = RtlFindLongestRunClear(&pool->bitmap, &longest_start);
    if (!fragmented)
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "not enough memory freebits = %d requested = %dfree_chunks = %d freerun = %d\n", (int)used,
                 (int)chunks, (int)pool->free_chunks, (int)longest);
    else
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "could not find contiguous memory chunks freebits = %drequested = %d free_chunks = %d freerun = %d\n",
                 (int)used, (int)chunks, (int)pool->free_chunks, (int)longest);
}

ULONG64 ib_gen_pool_span(const ib_gen_pool* pool, ULONG64 size)
{
    const ULONG64 chunk = (ULONG64)1 << pool->order;
    return (size + chunk - 1) & ~(chunk - 1);
}

ULONG ib_gen_pool_alloc(ib_gen_pool* pool, ULONG size)
{
    if (size == 0) return 0;
    ULONG chunks = _gen_pool_chunks(pool, size);
    ULONG address = 0;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&pool->lock, &lh);
    // The counter turns away hopeless requests without a bitmap search. A count of 2^31 or more is
    // negative as a LONG and is refused by the second test.
    if ((LONG)chunks > pool->free_chunks || (LONG)chunks <= 0) {
        _gen_pool_report(pool, chunks, false);
    } else {
        ULONG index = RtlFindClearBitsAndSet(&pool->bitmap, chunks, 0);
        // Enough chunks are free but no run is long enough; no bit was set, so the counter stays
        // as it is.
        if (index == 0xFFFFFFFF) {
            _gen_pool_report(pool, chunks, true);
        } else {
            pool->free_chunks -= (LONG)chunks;
            address = (index << pool->order) + pool->base;
        }
    }
    rdma_spin_unlock(&lh);
    return address;
}

// The bitmap does not record where one allocation ends and the next begins, so size must round to
// the same chunk count as in the allocation.
BOOLEAN ib_gen_pool_free(ib_gen_pool* pool, ULONG address, ULONG size)
{
    if (size == 0) return FALSE;
    ULONG chunks = _gen_pool_chunks(pool, size);
    // The 32-bit difference undoes the wrap of the allocated address: base 0xFFFF0000 and address
    // 0x1000 give offset 0x11000, chunk 17 at order 12.
    ULONG64 offset = (ULONG)(address - pool->base);
    ULONG64 first = offset >> pool->order;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&pool->lock, &lh);
    // Frees also come from virtual functions through the PF-VF channel: a range that is
    // not wholly in use in this pool is refused rather than corrupting the bitmap or
    // letting two users share memory.
    ULONG zero_chunk;
    // The reserved chunk's bit is set as well, so the in-use test alone would let it be freed.
    bool covers_zero = _gen_pool_zero_chunk(pool, &zero_chunk) && zero_chunk >= first && zero_chunk < first + chunks;
    bool aligned = (offset & (((ULONG64)1 << pool->order) - 1)) == 0;
    BOOLEAN freed = FALSE;
    // The 64-bit bounds test must come before RtlAreBitsSet, which gets the index cut to 32 bits.
    if (!aligned || first + chunks > pool->bitmap.SizeOfBitMap || covers_zero ||
        !RtlAreBitsSet(&pool->bitmap, (ULONG)first, chunks)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "pool free of 0x%x size %u is not in use in pool base 0x%x\n",
                 address, size, pool->base);
    } else {
        RtlClearBits(&pool->bitmap, (ULONG)first, chunks);
        pool->free_chunks += (LONG)chunks;
        freed = TRUE;
    }
    rdma_spin_unlock(&lh);
    return freed;
}

void ib_gen_pool_destroy(ib_gen_pool* pool)
{
    if (pool == NULL) return;
    rdma_free(pool->bits, kGenPoolBitsTag);
    rdma_free(pool, kGenPoolTag);
}
