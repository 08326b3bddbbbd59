// The CLIP table: the adapter's reference-counted table of local IPv6 addresses that
// offloaded connections and listeners use.
#pragma once

#include <wdm.h>

struct NicCtx;
struct clipm_table;
// An entry, and the key callers look one up with (its first 28 bytes: the IPv6 socket
// address).
struct clipm_entry;

// A table of EntryCount entries, or NULL when it cannot be allocated.
clipm_table* clipm_alloc(ULONG EntryCount);
// 0 once freed, -16 (busy) while any entry is referenced.
int clipm_free(clipm_table* Table);
// Takes a reference on the key's address: 0, -12 (no free entry) or -22 (reference count
// at its maximum).
int clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
void clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
