// The chained hash table of user-verbs files and device-memory mappings.
#include "nic/trace_log.h"

#include "uverbs/hhash.h"

#include "rdma/mem.h"
#include "uverbs/ib_file.h"

namespace {

// The same tag goes to rdma_zalloc and to the matching rdma_free, so an entry, a table and a
// bucket array each keep their own from start to end.
constexpr ULONG kEntryTag = RDMA_TAG("htb1");
constexpr ULONG kTableTag = RDMA_TAG("htb2");
constexpr ULONG kBucketTag = RDMA_TAG("htb3");

// Primes near 8 * 2^i, for i from 0.
constexpr ULONG kPrimes[] = {11,       19,       37,       67,        131,       283,       521,
                             1033,     2053,     4099,     8219,      16427,     32771,     65581,
                             131101,   262147,   524309,   1048583,   2097169,   4194319,   8388617,
                             16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741909};
static_assert(sizeof(kPrimes) / sizeof(kPrimes[0]) == 28);

// The cast to ULONG comes before the modulo because the hash is signed: a hash of -1 becomes
// 4294967295, which in 11 buckets gives index 3, where a signed modulo could give a negative
// index.
ULONG _Bucket(hhash* table, ULONG64 value) { return (ULONG)table->hash(value) % table->bucket_count; }

ULONG64 _PointerValue(PVOID object) { return (ULONG64)(ULONG_PTR)object; }

// Shared by the three add functions, which differ in how they choose idx; idx must already be
// below bucket_count. The duplicate check compares objects, not keys, and looks in this one bucket
// only, so different objects may share a key.
hhash_entry* _Add(hhash* table, PVOID object, PVOID parent, ULONG idx, ULONG64 key)
{
    // Allocated before the lock, so that the lock is held for the look-up only.
    auto* entry = (hhash_entry*)rdma_zalloc(sizeof(hhash_entry), kEntryTag);
    if (entry == NULL) return NULL;
    entry->object = object;
    entry->parent = parent;
    entry->key = key;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (hhash_entry* e = table->buckets[idx]; e != NULL; e = e->next) {
        if (e->object == object) {
            KeReleaseSpinLock(&table->lock, irql);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "adding object that already exist!!\n");
            // The entry already in the chain stays as it was; only the unused new one is freed,
            // after the lock is released.
            rdma_free(entry, kEntryTag);
            return NULL;
        }
    }
    // Insertion at the head means that, among entries with equal keys, hhash_find_by_key meets the
    // newest first.
    entry->next = table->buckets[idx];
    table->buckets[idx] = entry;
    table->entry_count++;
    KeReleaseSpinLock(&table->lock, irql);
    return entry;
}

}  // namespace

ULONG hhash_bucket_count(ULONG size)
{
    // The comparison is strict, so a size of 8 fails 8 > 8 and takes the next prime, 19; a size of
    // 100 stops at 128 and gets 131.
    for (ULONG i = 0; i < sizeof(kPrimes) / sizeof(kPrimes[0]); i++)
        if ((LONGLONG)8 << i > (LONGLONG)(LONG)size) return kPrimes[i];
    return 0;
}

LONG hhash_key_hash(ULONG64 value)
{
    // Bytes are read as signed, so 0xFF counts as -1. With 0xFF as the last byte in memory and the
    // rest zero, h ends as 0xFFFFFFFF, s is -1, s >> 5 is -1 and the result is -2. Sums are done
    // in ULONG so that overflow wraps.
    const auto* bytes = (const signed char*)&value;
    ULONG h = 0;
    for (int i = 0; i < 8; i++) h = h * 997u + (ULONG)(LONG)bytes[i];
    const LONG s = (LONG)h;
    return (LONG)((ULONG)s + (ULONG)(s >> 5));
}

hhash* hhash_create_table(ULONG size, hhash_fn hash)
{
    const ULONG buckets = hhash_bucket_count(size);
    // A count of 0 must be refused here, since the bucket index is taken modulo bucket_count.
    if (buckets == 0 || hash == NULL) return NULL;
    auto* table = (hhash*)rdma_zalloc(sizeof(hhash), kTableTag);
    if (table == NULL) return NULL;
    // The chain heads, like the table's counters, are not set explicitly; they rely on the
    // allocation being zeroed.
    table->buckets = (hhash_entry**)rdma_zalloc((SIZE_T)buckets * sizeof(hhash_entry*), kBucketTag);
    if (table->buckets == NULL) {
        rdma_free(table, kTableTag);
        return NULL;
    }
    KeInitializeSpinLock(&table->lock);
    table->bucket_count = buckets;
    table->hash = hash;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "File Hash table size: %u\n", buckets);
    return table;
}

void hhash_destroy_table(hhash* table, BOOLEAN shut_down_entries)
{
    if (table == NULL) return;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG,
             "table %p entries %d open_cm_files %u open_verbs_files %u open_event_files %u\n", (PVOID)table,
             (int)table->entry_count, (ULONG)table->open_ucma_files, (ULONG)table->open_verbs_files,
             (ULONG)table->open_event_files);
    for (ULONG i = 0; i < table->bucket_count; i++) {
        hhash_entry* e = table->buckets[i];
        while (e != NULL) {
            // Read before the entry is freed, as e can't be touched afterwards.
            hhash_entry* next = e->next;
            // Runs while the entry is still allocated, because file_shutdown takes the entry and
            // not the object.
            if (shut_down_entries) file_shutdown(e);
            rdma_free(e, kEntryTag);
            e = next;
        }
    }
    rdma_free(table->buckets, kBucketTag);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "%p  done\n", (PVOID)table);
    rdma_free(table, kTableTag);
}

hhash_entry* hhash_add_object(hhash* table, PVOID object, PVOID parent)
{
    return _Add(table, object, parent, _Bucket(table, _PointerValue(object)), 0);
}

hhash_entry* hhash_add_object_by_key(hhash* table, PVOID object, PVOID parent, ULONG64 key)
{
    // The key picks the bucket here, so look-up and removal must go by key too; the functions that
    // hash the object's address would search a different chain in general.
    return _Add(table, object, parent, _Bucket(table, key), key);
}

hhash_entry* hhash_add_object_by_idx(hhash* table, PVOID object, PVOID parent, ULONG idx)
{
    // Any idx is accepted and reduced the same way as on removal: with 11 buckets, 25 means bucket
    // 3. The caller must pass the same idx to remove the object.
    return _Add(table, object, parent, idx % table->bucket_count, 0);
}

hhash_entry* hhash_find_object(hhash* table, PVOID object)
{
    const ULONG idx = _Bucket(table, _PointerValue(object));
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    hhash_entry* e = table->buckets[idx];
    while (e != NULL && e->object != object) e = e->next;
    KeReleaseSpinLock(&table->lock, irql);
    return e;
}

PVOID hhash_find_by_key(hhash* table, ULONG64 key)
{
    const ULONG idx = _Bucket(table, key);
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    hhash_entry* e = table->buckets[idx];
    while (e != NULL && e->key != key) e = e->next;
    // The object pointer is copied out under the lock because a concurrent removal may free the
    // entry once it is released. No reference is taken on the object here.
    PVOID object = e != NULL ? e->object : NULL;
    KeReleaseSpinLock(&table->lock, irql);
    return object;
}

// The other two removals end up here with their own bucket index. An entry whose parent is NULL
// also yields NULL, so that result alone does not prove the object was absent.
PVOID hhash_remove_object_by_idx(hhash* table, PVOID object, ULONG idx)
{
    idx %= table->bucket_count;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    // link points at the pointer that leads to the entry, so removing the head and removing from
    // the middle of a chain are the same assignment.
    hhash_entry** link = &table->buckets[idx];
    while (*link != NULL && (*link)->object != object) link = &(*link)->next;
    hhash_entry* e = *link;
    if (e != NULL) {
        *link = e->next;
        table->entry_count--;
    }
    KeReleaseSpinLock(&table->lock, irql);
    if (e == NULL) return NULL;
    // Saved before the free; the entry is already unlinked, so no walk can reach it any more.
    PVOID parent = e->parent;
    rdma_free(e, kEntryTag);
    return parent;
}

PVOID hhash_remove_object(hhash* table, PVOID object)
{
    return hhash_remove_object_by_idx(table, object, _Bucket(table, _PointerValue(object)));
}

PVOID hhash_remove_by_key(hhash* table, PVOID object, ULONG64 key)
{
    // The key only selects the bucket and the match is on the object, so a key other than the one
    // used to add will usually find nothing.
    return hhash_remove_object_by_idx(table, object, _Bucket(table, key));
}

// The lock is held across the callbacks and is not recursive, so a callback must not call table
// functions that take it. It must not free the entry either, as e->next is read after it returns.
void hhash_walk(hhash* table, void (*callback)(hhash_entry* entry))
{
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (ULONG i = 0; i < table->bucket_count; i++)
        for (hhash_entry* e = table->buckets[i]; e != NULL; e = e->next) callback(e);
    KeReleaseSpinLock(&table->lock, irql);
}

int hash_callback_find_object(hhash* table, PVOID data, int (*callback)(hhash_entry* entry, PVOID data))
{
    // Stays -1 if no callback runs; a callback that itself answers -1 also ends the walk and looks
    // the same to the caller.
    int result = -1;
    bool done = false;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (ULONG i = 0; i < table->bucket_count && !done; i++) {
        for (hhash_entry* e = table->buckets[i]; e != NULL && !done; e = e->next) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "file with 0x%p\n", e->object);
            result = callback(e, data);
            // Both loops test done, so an answer ends the whole walk and not just the chain:
            // answers of -11 and then 5 return 5, and later entries are not visited.
            done = result != -11;
        }
    }
    KeReleaseSpinLock(&table->lock, irql);
    return result;
}

void hash_remove_parent_objects(hhash* table, void (*callback)(hhash_entry* entry), PVOID parent)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Cleaning hash table files associated with 0x%p\n", parent);
    hhash_entry* removed = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (ULONG i = 0; i < table->bucket_count; i++) {
        hhash_entry** link = &table->buckets[i];
        while (*link != NULL) {
            hhash_entry* e = *link;
            if (e->parent != parent) {
                // link advances only past entries that stay. After an unlink it already points at
                // the following entry, and advancing would skip that one.
                link = &e->next;
                continue;
            }
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Starting file delete with 0x%p\n", e->object);
            // Called under the table's lock with the entry still linked, so the callback must
            // neither re-enter the table nor free the entry.
            callback(e);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Done file delete\n");
            *link = e->next;
            table->entry_count--;
            // The next field is reused to chain removed entries on a private list, which is why
            // the bucket chain has to be closed over the entry first.
            e->next = removed;
            removed = e;
        }
    }
    KeReleaseSpinLock(&table->lock, irql);
    // Freed after the lock, as a removal frees its entry.
    while (removed != NULL) {
        hhash_entry* next = removed->next;
        rdma_free(removed, kEntryTag);
        removed = next;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Done Cleaning hash table files associated with 0x%p\n", parent);
}
