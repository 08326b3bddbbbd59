// The L2T: the adapter's table of next-hop Ethernet addresses that offloaded
// connections send through, kept per shared-resource slot with a reference count on
// each entry. The host keeps a hash of destinations to entries (keyed by address,
// transmit channel and VLAN) and an allocator of the adapter's entry indexes; an entry
// is programmed into the adapter with an L2T write request on the control ring.
#pragma once

#include <wdm.h>
#include <ws2def.h>
#include <ws2ipdef.h>

#include "iwarp/id_table.h"

struct NicCtx;
struct l2t_hash_slot;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_dev xriw_dev;
typedef struct _skb skb;

// One table per chip (pool tag "l2t_").
struct l2t_table {
    struct l2t_hash_slot** slots;  // n slot pointers; NULL = empty
    id_table hw_indexes;           // the adapter's entry indexes 0..n-1
    KSPIN_LOCK lock;               // slots, entries and reference counts
    ULONG size;                    // n
};

// One destination's next hop (pool tag "l2t_"). A virtual function's entries are longer
// records that begin with these fields (their own request area follows), so the layout
// is fixed.
struct l2t_entry {
    l2t_table* table;
    SOCKADDR_INET destination;  // family and address only
    UCHAR mac[6];
    USHORT hw_index;
    ULONG refcount;
    ULONG mtu;
    ULONG channel;   // the port's transmit channel
    PVOID owner;     // a virtual function's RDMA device; NULL on the physical function
    USHORT priority; // DCB priority, 0xFFFF when DCB is off
    USHORT vlan;     // 4095: none
    // Writes of this entry built but not yet handed to the adapter: while one is on its
    // way, a caller that finds the entry sends its own write before it uses the entry.
    USHORT writes_unsent;
    USHORT reserved;
};
static_assert(offsetof(l2t_entry, destination) == 8 && sizeof(SOCKADDR_INET) == 28);
static_assert(offsetof(l2t_entry, mac) == 36 && offsetof(l2t_entry, hw_index) == 42);
static_assert(offsetof(l2t_entry, refcount) == 44 && offsetof(l2t_entry, mtu) == 48);
static_assert(offsetof(l2t_entry, channel) == 52 && offsetof(l2t_entry, owner) == 56);
static_assert(offsetof(l2t_entry, priority) == 64 && offsetof(l2t_entry, vlan) == 66);
static_assert(offsetof(l2t_entry, writes_unsent) == 68);
static_assert(sizeof(l2t_entry) == 72);

inline constexpr USHORT L2T_NO_VLAN = 4095;
inline constexpr USHORT L2T_NO_PRIORITY = 0xFFFF;

// A table of Size entries for one chip, or NULL (no memory). Destinations hash into the
// upper half: a table of fewer than two entries never holds one.
l2t_table* xriw_l2t_init(ULONG Size);
// Creates or updates the entry for a resolved neighbour of Destination (AF_INET or
// AF_INET6 in a SOCKADDR_INET) on the adapter's port (or VPort VPortIndex), programs it
// into the adapter when it is new or its MAC or priority changed, and returns it with
// one reference for the caller; NULL when memory, indexes or the adapter write fail.
// IRQL <= DISPATCH_LEVEL.
l2t_entry* xriw_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                        ULONG Mtu, ULONG VPortIndex);
// The existing entry of Destination on Channel and VlanId with one more reference, or
// NULL.
l2t_entry* xriw_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                             USHORT VlanId);
// The same two for a virtual function, on the physical function's side of the channel:
// the entries a function adds are its own, apart from the host's and every other
// function's of the same key, so that no guest can move the next hop of connections it
// does not own. The function's entries stay for its next connection, like the host's,
// but it holds no more than Limit of them, used or not: a new destination past that
// takes the place of one of its unused entries (whose index goes back first), and is
// refused when all are in use.
l2t_entry* xriw_l2t_add_for_vf(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                               ULONG Mtu, ULONG VPortIndex, USHORT VfNumber, ULONG Limit);
l2t_entry* xriw_l2t_find_ref_for_vf(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                                    USHORT VlanId, USHORT VfNumber);
// The entry with one more reference.
l2t_entry* xriw_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry);
// Drops one reference. An entry stays in its table at zero, for the next connection to
// the same destination, until the table is freed.
void xriw_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry);

// The hash, for both personalities; each expects the table's lock to be held. An entry
// matches on family, address, channel and VLAN, among the table's own entries (not those
// added for a virtual function). Lookup: the entry or NULL. Insert: 0,
// 17 (already there) or 12 (no memory, or every slot taken). Delete: 0, or 1 when absent
// (the slot is freed, not the entry).
l2t_entry* l2t_hash_lookup(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId);
int l2t_hash_insert(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, l2t_entry* Entry,
                    USHORT VlanId);
int l2t_hash_del(l2t_table* Table, ULONG Channel, const SOCKADDR* Destination, USHORT VlanId);
// The slot a destination's search starts from: in the upper half of the table (0 for a
// table of fewer than two).
ULONG l2t_home_slot(const l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId);

// Writes the L2T of the adapter's device as text into Buffer (Length bytes, always
// NUL-terminated when anything is written): a header line, then one line per entry
// while at least 128 bytes remain; only whole lines. The number of bytes written
// without the NUL; 0 when not even the header fits.
ULONG64 xriw_l2t_dump_table(NicCtx* Adapter, PCHAR Buffer, ULONG Length);
// The most text xriw_l2t_dump_table can write for the adapter's table (heading and a
// line per slot), so that a caller sizes its buffer by the table, not by its own wish.
ULONG xriw_l2t_dump_bytes(NicCtx* Adapter);
// Releases every entry's hardware index and memory, then the table (both personalities).
void l2t_free_table(l2t_table* Table);
// L2T_READ_RPL: traces the entry the adapter read back. Takes the buffer.
void xriw_l2t_dump(xriw_dev* Dev, skb* Buffer);
