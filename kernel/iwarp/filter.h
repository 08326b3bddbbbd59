// Hardware filters: the entries of the filter table in the tid tables, their removal,
// and the filter ids they are numbered by.
#pragma once

#include <wdm.h>

struct CommonCtx;
typedef struct _tid_tables tid_tables;

// A filter entry (144 bytes).
typedef struct _filter_entry {
    ULONG State;     // FILTER_STATE_*
    PVOID L2tEntry;  // the L2T entry the filter uses, or NULL
    ULONG Control;   // first word of the match criteria: FILTER_CTRL_*
    UCHAR Criteria[120];  // the rest of the match criteria (value and mask tuples)
} filter_entry;
static_assert(sizeof(filter_entry) == 144);
static_assert(offsetof(filter_entry, L2tEntry) == 8);
static_assert(offsetof(filter_entry, Control) == 16);

inline constexpr ULONG FILTER_STATE_VALID = 0x1;
inline constexpr ULONG FILTER_STATE_LOCKED = 0x2;
inline constexpr ULONG FILTER_STATE_PENDING = 0x4;  // a work request is outstanding
inline constexpr ULONG FILTER_CTRL_IPV6 = 0x4;

// Filter-id families.
inline constexpr int FILTER_FAMILY_IPV4 = 2;   // one id
inline constexpr int FILTER_FAMILY_IPV6 = 23;  // an aligned block of four ids

// Unlocks and deletes the filter at Index. 0 or a negative error.
int G7Nic_RemoveFilter(CommonCtx* Common, ULONG Index);
// The entry at Index of the adapter's filter table, or NULL when there is none.
filter_entry* G7Nic_FilterEntry(CommonCtx* Common, ULONG Index);
// Returns a filter id (Family: FILTER_FAMILY_*) to the tid tables.
void G7Nic_FreeFtid(tid_tables* Tids, int Index, int Family);

// Programs the L2 filter at Index to steer to IngressQueue: NVGRE frames (Nvgre), VXLAN
// frames (Vxlan) or frames for the MAC-address entry MacIndex, IPv4 or IPv6 (Ipv6). The
// entry shows FILTER_STATE_PENDING until the adapter replies. 0 or a negative error.
int G7Nic_CreateL2Filter(CommonCtx* Common, ULONG Index, ULONG IngressQueue, ULONG MacIndex, int Nvgre, int Vxlan,
                         int Ipv6);
// Takes a filter id (Family: FILTER_FAMILY_*) from the tid tables: the id, or -1 when
// none is free.
int G7Nic_AllocFtid(tid_tables* Tids, ULONG Family);

// Test seams, until the filter table exists: when set, each answers in place of its
// function.
extern int (*G7Nic_CreateL2FilterTestHook)(CommonCtx* Common, ULONG Index, ULONG IngressQueue, ULONG MacIndex,
                                           int Nvgre, int Vxlan, int Ipv6);
extern int (*G7Nic_AllocFtidTestHook)(tid_tables* Tids, ULONG Family);
extern int (*G7Nic_RemoveFilterTestHook)(CommonCtx* Common, ULONG Index);
extern filter_entry* (*G7Nic_FilterEntryTestHook)(CommonCtx* Common, ULONG Index);
extern void (*G7Nic_FreeFtidTestHook)(tid_tables* Tids, int Index, int Family);

// The adapter's reply to a filter work request (SET_TCB_RPL), from the firmware event
// queue: Reply is the reply message.
void G7Iwarp_FilterRpl(CommonCtx* Common, const UCHAR* Reply);
