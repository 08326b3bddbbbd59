// A chained hash table of kernel objects found from values that come from outside
// (`hhash`): the per-adapter table of user-verbs files and the driver-wide table of
// device-memory mappings. One spin lock per table; entries carry an object, its parent
// and an optional 64-bit key; walks call back per entry at DISPATCH_LEVEL, so callbacks
// only set values and signal events.
#pragma once

#include <wdm.h>

typedef LONG (*hhash_fn)(ULONG64 value);

// One entry (pool tag "htb1").
typedef struct _hhash_entry {
    PVOID object;
    PVOID parent;
    ULONG64 key;  // 0 unless added by key
    struct _hhash_entry* next;
} hhash_entry;
static_assert(sizeof(hhash_entry) == 32);

// The table (pool tag "htb2"; its bucket array "htb3").
typedef struct _hhash {
    hhash_entry** buckets;
    KSPIN_LOCK lock;
    ULONG bucket_count;
    ULONG entry_count;
    volatile LONG open_ucma_files;  // kept for the file table's users, changed atomically
    volatile LONG open_verbs_files;
    volatile LONG open_event_files;
    ULONG scratch;
    hhash_fn hash;
} hhash;

// The bucket count of a requested size: the first prime of the table whose index i has
// 8 * 2^i > size; 0 when the size is 2^30 or more.
ULONG hhash_bucket_count(ULONG size);
// h = h * 997 + (signed) byte over the value's 8 bytes in memory order; h + (h >> 5).
LONG hhash_key_hash(ULONG64 value);

hhash* hhash_create_table(ULONG size, hhash_fn hash);
// Frees every entry and the table, running file_shutdown on each entry first when
// `shut_down_entries` is set (a table of ib_files). No lock: the table has no other user
// then, so the shutdowns run at the caller's (passive) level.
void hhash_destroy_table(hhash* table, BOOLEAN shut_down_entries);

// The new entry, or NULL when the object is already in its bucket or no entry can be
// allocated.
hhash_entry* hhash_add_object(hhash* table, PVOID object, PVOID parent);
hhash_entry* hhash_add_object_by_key(hhash* table, PVOID object, PVOID parent, ULONG64 key);
hhash_entry* hhash_add_object_by_idx(hhash* table, PVOID object, PVOID parent, ULONG idx);

// The object's entry, or NULL. The entry is only valid while the object stays added.
hhash_entry* hhash_find_object(hhash* table, PVOID object);
// The object of the first entry with the key, or NULL.
PVOID hhash_find_by_key(hhash* table, ULONG64 key);

// Unlink and free the object's entry: its parent, or NULL when absent.
PVOID hhash_remove_object(hhash* table, PVOID object);
PVOID hhash_remove_by_key(hhash* table, PVOID object, ULONG64 key);
PVOID hhash_remove_object_by_idx(hhash* table, PVOID object, ULONG idx);

// Calls callback(entry) for every entry, bucket by bucket, each chain from its head.
void hhash_walk(hhash* table, void (*callback)(hhash_entry* entry));
// Calls callback(entry, data) until one answers other than -11: that answer; -11 when
// all did; -1 when the table is empty.
int hash_callback_find_object(hhash* table, PVOID data, int (*callback)(hhash_entry* entry, PVOID data));
// Calls callback(entry) for, then unlinks and frees, every entry of `parent`.
void hash_remove_parent_objects(hhash* table, void (*callback)(hhash_entry* entry), PVOID parent);
