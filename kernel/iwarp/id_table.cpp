// id_table: bitmap id allocator with an optional random start and stride.
#include "nic/trace_log.h"

#include "iwarp/id_table.h"

#include "iwarp/tid_table.h"

#include <stdlib.h>

#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

// Hands out ids as base plus the position of a clear bit, and takes them back by clearing that
// bit. Init must succeed before any other call; after that one spin lock covers both the bitmap
// and the cursor where the next search begins. Destroy takes no lock, so allocs and frees must
// have ended by then.
static constexpr ULONG kIdTableTag = RDMA_TAG("id__");
static_assert(kIdTableTag == 0x5F5F6469);

int id_table_init(id_table* table, LONG base, ULONG count, ULONG reserved, ULONG flags)
{
    table->flags = flags;
    table->base = base;
    table->last = (flags & ID_TABLE_F_RANDOM) ? rand() % 16 : 0;
    table->count = count;
    KeInitializeSpinLock(&table->lock);
    ULONG words = (count + 31) / 32;
    // Rounded up to whole words, so 33 ids take 2; an empty table still gets one word.
    table->table = (PULONG)rdma_zalloc((SIZE_T)(words != 0 ? words : 1) * sizeof(ULONG), kIdTableTag);
    if (table->table == NULL) return -RDMA_ENOMEM;
    if (!(flags & ID_TABLE_F_EMPTY)) {
        for (ULONG i = 0; i < reserved && i < count; i++) table->table[i / 32] |= 1U << (i % 32);
    }
    return 0;
}

void id_table_destroy(id_table* table)
{
    rdma_free(table->table, kIdTableTag);
    table->table = NULL;
}

LONG id_table_alloc(id_table* table)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&table->lock, &lh);
    ULONG pos = tarnet_bitmap_next_clear(table->table, table->count, (ULONG)table->last);
    // The first search covers only the cursor onwards; this one picks up ids freed below it.
    if (pos >= table->count) pos = tarnet_bitmap_next_clear(table->table, table->count, 0);
    if (pos >= table->count) {
        rdma_spin_unlock(&lh);
        return -1;
    }
    // The random step counts from the old cursor, not from pos: cursor 5, pos 9 and step 3 give 8.
    // The bitmap alone keeps ids unique.
    if (table->flags & ID_TABLE_F_RANDOM)
        table->last += rand() % 16;
    else
        table->last = (LONG)(pos + 1);
    if ((ULONG)table->last >= table->count) table->last = 0;
    InterlockedOr((LONG volatile*)&table->table[pos / 32], (LONG)(1U << (pos % 32)));
    rdma_spin_unlock(&lh);
    return table->base + (LONG)pos;
}

void id_table_free(id_table* table, LONG id)
{
    // Ids also come back from virtual functions through the PF-VF channel: one outside
    // the table would clear a bit beyond the bitmap.
    LONGLONG pos = (LONGLONG)id - table->base;
    // The 64-bit difference cannot wrap: base 16 and id 15 give -1, which is refused.
    if (pos < 0 || pos >= (LONGLONG)table->count) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s: id 0x%x is outside the table (base 0x%x count %u)\n",
                 __func__, id, table->base, table->count);
        return;
    }
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&table->lock, &lh);
    InterlockedAnd((LONG volatile*)&table->table[pos / 32], (LONG)~(1U << (pos % 32)));
    rdma_spin_unlock(&lh);
}
