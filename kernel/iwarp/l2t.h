// The L2T: the adapter's table of next-hop Ethernet addresses that offloaded
// connections send through, kept per shared-resource slot with a reference count on
// each entry.
#pragma once

#include <wdm.h>
#include <ws2def.h>

struct NicCtx;
struct l2t_table;
struct l2t_entry;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_dev xriw_dev;
typedef struct _skb skb;

// A table of Size entries for one chip, or NULL.
l2t_table* xriw_l2t_init(ULONG Size);
// Creates or updates the entry for a resolved neighbour of Destination and returns it
// with one reference for the caller, or NULL.
l2t_entry* xriw_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                        ULONG Mtu, ULONG VPortIndex);
// The existing entry of Destination with one more reference, or NULL.
l2t_entry* xriw_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                             USHORT VlanId);
// The entry with one more reference.
l2t_entry* xriw_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry);
// Drops one reference.
void xriw_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry);
// Writes the adapter's L2T as text into Buffer (Length bytes): a header line, then one
// line per entry while at least 128 bytes remain. The number of bytes written; 0 when
// nothing could be.
ULONG64 xriw_l2t_dump_table(NicCtx* Adapter, PCHAR Buffer, ULONG Length);
// Releases every entry's hardware index and memory, then the table (both personalities).
void l2t_free_table(l2t_table* Table);
// L2T_READ_RPL: traces the entry the adapter read back. Takes the buffer.
void xriw_l2t_dump(xriw_dev* Dev, skb* Buffer);
