// The CLIP table: the adapter's reference-counted table of local IPv6 addresses that
// offloaded connections and listeners use. The first reference to an address programs
// it into the adapter, the last one removes it.
#pragma once

#include <wdm.h>

#include "ws2ipdef.h"

struct NicCtx;

// One entry, and the key callers look one up with: the IPv6 socket address as the
// caller gives it (only its first 28 bytes are read from a key) and the reference
// count. Entries match on the 16-byte address alone; an all-zero address is a free
// entry.
struct clipm_entry {
    SOCKADDR_IN6 Address;
    ULONG RefCount;
};
static_assert(sizeof(clipm_entry) == 32);
static_assert(offsetof(clipm_entry, Address) == 0);
static_assert(offsetof(clipm_entry, RefCount) == 28);

// One nonpaged block, tag "clip": this head, then EntryCount entries.
struct clipm_table {
    ULONG EntryCount;
    clipm_entry* Entries;  // the first entry, right behind the head
};
static_assert(sizeof(clipm_table) == 16);
static_assert(offsetof(clipm_table, EntryCount) == 0);
static_assert(offsetof(clipm_table, Entries) == 8);

inline constexpr ULONG G7NIC_CLIP_POOL_TAG = 'pilc';  // "clip"

// A table of EntryCount free entries, or NULL when it cannot be allocated.
clipm_table* clipm_alloc(ULONG EntryCount);
// 0 once freed, -16 (busy) while any entry is referenced (the table then stays as it
// was). NULL is nothing to free.
int clipm_free(clipm_table* Table);
// Takes a reference on the key's address under the adapter's CLIP lock, programming it
// into the adapter on the first one: 0, -12 (no free entry) or -22 (reference count at
// its maximum, or no table). The unspecified address (::) names no local address: 0, and
// nothing is taken or programmed.
int clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
// Drops a reference; the last one frees the entry and removes the address from the
// adapter. An address that is not in the table, or is not referenced, is only logged;
// the unspecified address, or no table, does nothing.
void clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
// The entry holding the key's address (the first in index order), or NULL (also without
// a table).
clipm_entry* clipm_entry_lookup(clipm_table* Table, const clipm_entry* Key);
