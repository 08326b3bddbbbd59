// Connection id tables: the physical function's bookkeeping of the adapter's tid ranges
// (tid_tables, shared with the bus): active-open tids from the bus, server and
// server-filter tids, filter ids, the owners of connection tids, and the bitmap
// helpers they are kept with.
#pragma once

#include <g7bus.h>
#include <wdm.h>

typedef struct _xriw_rdev xriw_rdev;

// Address families of server and filter ids: IPv4 takes one id, any other family an
// aligned block (a pair of server tids, four filter or server-filter ids).
inline constexpr int TID_FAMILY_IPV4 = 2;
inline constexpr int TID_FAMILY_IPV6 = 23;

// An active-open tid for Owner from the bus (command 47), or -1. An atid the bus gives
// outside the table goes straight back to it (command 48). IRQL <= DISPATCH_LEVEL.
int G7Iwarp_AllocAtid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner);
// Clears the atid's owner and gives it back to the bus (command 48); an atid with no
// owner is not given back.
void G7Iwarp_FreeAtid(xriw_rdev* Rdev, tid_tables* Tids, int Atid);
// A server tid (stid_base + position) for Owner, or -1: IPv4 one id, other families an
// aligned pair.
int G7Iwarp_AllocStid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
// A server-filter tid for Owner, numbered after the server tids, or -1: IPv4 one id,
// other families an aligned block of four, both within the server-filter range.
int G7Iwarp_AllocSftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
// Frees a server or server-filter tid of Family: what its allocation took (nothing when
// that is not taken).
void G7Iwarp_FreeStid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family);
// The ids one server (Filter FALSE) or server-filter allocation of Family takes.
ULONG G7Iwarp_StidSpan(int Family, BOOLEAN Filter);
// Keeps a server tid taken but with no owner: the adapter may still hold its server, so
// the id must not be handed out again, and its messages must find no record.
void G7Iwarp_DisownStid(tid_tables* Tids, int Stid);
// Keeps an active-open tid taken but with no owner: an open given up while the adapter
// may still answer it. Its answer finds no record (G7Iwarp_LookupAtid gives NULL), and
// the id goes back through the ordinary free once the answer came.
void G7Iwarp_DisownAtid(tid_tables* Tids, ULONG Atid);
BOOLEAN G7Iwarp_AtidDisowned(tid_tables* Tids, ULONG Atid);

// Owners of connection tids (tids from adapter messages out of range are ignored). An
// id another owner holds stays that owner's.
void G7Iwarp_InsertTid(tid_tables* Tids, PVOID Owner, ULONG Tid);
void G7Iwarp_ClearTid(tid_tables* Tids, ULONG Tid);
// The owner of a tid, server or server-filter tid, or active-open tid; NULL when the id
// lies outside its range (below the base too) or has none.
PVOID G7Iwarp_LookupTid(tid_tables* Tids, ULONG Tid);
PVOID G7Iwarp_LookupStid(tid_tables* Tids, ULONG Stid);
PVOID G7Iwarp_LookupAtid(tid_tables* Tids, ULONG Atid);

// A filter id of Family (the filter-table entry index, below nftids), or -1: IPv4 one
// id, IPv6 an aligned block of four.
int G7Nic_AllocFtid(tid_tables* Tids, ULONG Family);
// Returns a filter id taken with G7Nic_AllocFtid with the same Family.
void G7Nic_FreeFtid(tid_tables* Tids, int Index, int Family);

// Bitmaps of 32-bit words, bit i in word i / 32 at bit i % 32.
// The first clear bit below N, or N when every one is set.
ULONG bitmap_first_zero(const ULONG* Bitmap, ULONG N);
// The first clear bit at or after Start and below N, or N when there is none.
ULONG tarnet_bitmap_next_clear(const ULONG* Bitmap, ULONG N, ULONG Start);
// On the aligned region of 2^Order bits at Position: TARNET_BITMAP_TEST answers 1 when
// every bit is clear, else 0; TARNET_BITMAP_SET and TARNET_BITMAP_CLEAR change them all
// and answer 0.
inline constexpr int TARNET_BITMAP_TEST = 0;
inline constexpr int TARNET_BITMAP_SET = 1;
inline constexpr int TARNET_BITMAP_CLEAR = 2;
int tarnet_bitmap_block_op(ULONG* Bitmap, ULONG Position, ULONG Order, int Operation);
// The first free aligned region of 2^Order bits wholly below N, now set: its position,
// or -12 when none is free.
int tarnet_bitmap_find_block(ULONG* Bitmap, ULONG N, ULONG Order);
