// Hardware filters.
#include "iwarp/filter.h"

int (*G7Nic_RemoveFilterTestHook)(CommonCtx* Common, ULONG Index) = NULL;
filter_entry* (*G7Nic_FilterEntryTestHook)(CommonCtx* Common, ULONG Index) = NULL;
void (*G7Nic_FreeFtidTestHook)(tid_tables* Tids, int Index, int Family) = NULL;

int G7Nic_RemoveFilter(CommonCtx* Common, ULONG Index)
{
    if (G7Nic_RemoveFilterTestHook != NULL) return G7Nic_RemoveFilterTestHook(Common, Index);
    // TODO(hardware filters: unlock the entry and send the delete work request)
    // Until the filter table exists no index names an entry.
    return -7;
}

filter_entry* G7Nic_FilterEntry(CommonCtx* Common, ULONG Index)
{
    if (G7Nic_FilterEntryTestHook != NULL) return G7Nic_FilterEntryTestHook(Common, Index);
    // TODO(hardware filters: the entry of the tid tables' filter table)
    return NULL;
}

void G7Nic_FreeFtid(tid_tables* Tids, int Index, int Family)
{
    if (G7Nic_FreeFtidTestHook != NULL) {
        G7Nic_FreeFtidTestHook(Tids, Index, Family);
        return;
    }
    // TODO(tid tables: clear the filter id's bits under the filter lock; belongs with the
    // tid tables once they are built)
}

void G7Iwarp_FilterRpl(CommonCtx* Common, const UCHAR* Reply)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Reply);
    // TODO(hardware filters: mark the filter entry valid, deleted or failed from the reply)
}
