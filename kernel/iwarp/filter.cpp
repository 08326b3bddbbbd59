// Hardware filters.
#include "iwarp/filter.h"

int (*G7Nic_RemoveFilterTestHook)(CommonCtx* Common, ULONG Index) = NULL;
filter_entry* (*G7Nic_FilterEntryTestHook)(CommonCtx* Common, ULONG Index) = NULL;
void (*G7Nic_FreeFtidTestHook)(tid_tables* Tids, int Index, int Family) = NULL;

int (*G7Nic_CreateL2FilterTestHook)(CommonCtx* Common, ULONG Index, ULONG IngressQueue, ULONG MacIndex, int Nvgre,
                                    int Vxlan, int Ipv6) = NULL;
int (*G7Nic_AllocFtidTestHook)(tid_tables* Tids, ULONG Family) = NULL;

int G7Nic_CreateL2Filter(CommonCtx* Common, ULONG Index, ULONG IngressQueue, ULONG MacIndex, int Nvgre, int Vxlan,
                         int Ipv6)
{
    if (G7Nic_CreateL2FilterTestHook != NULL)
        return G7Nic_CreateL2FilterTestHook(Common, Index, IngressQueue, MacIndex, Nvgre, Vxlan, Ipv6);
    // TODO(hardware filters: fill, lock and send the L2 filter entry against the filter
    // mode; until the filter table exists no field can be matched)
    return -95;
}

int G7Nic_AllocFtid(tid_tables* Tids, ULONG Family)
{
    if (G7Nic_AllocFtidTestHook != NULL) return G7Nic_AllocFtidTestHook(Tids, Family);
    // TODO(tid tables: take a free filter id (an aligned block of four for IPv6) under the
    // filter-id lock; until the tid tables exist none is free)
    return -1;
}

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
