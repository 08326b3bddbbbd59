// The CLIP table.
#include "nic/clip.h"

clipm_table* clipm_alloc(ULONG EntryCount)
{
    UNREFERENCED_PARAMETER(EntryCount);
    // TODO(CLIP table: the table block and its entries)
    return NULL;
}

int clipm_free(clipm_table* Table)
{
    // No table is ever made yet, so there is none to free.
    // TODO(CLIP table: refuse a table with referenced entries, else free it)
    return Table == NULL ? 0 : -16;
}

int clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Table);
    UNREFERENCED_PARAMETER(Key);
    // TODO(CLIP table: reference the address, programming it on the first reference)
    return -12;
}

void clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Table);
    UNREFERENCED_PARAMETER(Key);
    // TODO(CLIP table: drop the reference, removing the address at zero)
}
