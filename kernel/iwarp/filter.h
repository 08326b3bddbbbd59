// Hardware filters: the entries of the adapter's filter table (in the tid tables), the
// work request that programs or deletes one and the reply that confirms it, the L2
// filters that steer an adapter's MAC addresses and its NVGRE/VXLAN traffic to a queue,
// the server filters that catch connection requests for a listening address, and hit
// counts.
#pragma once

#include <wdm.h>
#include <ws2def.h>

#include "iwarp/tid_table.h"

struct CommonCtx;
struct lld_port;

// A tuple of the match criteria (host order; ports as numbers, addresses as on the
// wire). Four words pack the small fields (FILTER_FIELD_*).
typedef struct _filter_tuple {
    ULONG V0;  // A 0-15, B 16, VLAN valid 17, C 18, C2 19, MAC index 20-28, D 29
    ULONG V1;  // ingress port 0-2, E 3-5, IP protocol 6-13, F 14-21, H 22-29 (H is not sent)
    ULONG V2;  // VF 0-7 (not sent), VLAN id 8-23
    ULONG V3;  // G (the outer VLAN) 0-15
    UCHAR LocalIp[16];
    UCHAR PeerIp[16];
    USHORT LocalPort;
    USHORT PeerPort;
} filter_tuple;
static_assert(sizeof(filter_tuple) == 52);

// What a filter matches and does: the control word (FILTER_CTRL_*), 16 bytes of which only
// the MAC a rewrite writes (bytes 6-11) is sent, then the value and mask tuples.
typedef struct _filter_match {
    ULONG Control;
    UCHAR Unsent[16];
    filter_tuple Value;
    filter_tuple Mask;
} filter_match;
static_assert(sizeof(filter_match) == 124);
inline constexpr ULONG FILTER_MATCH_REWRITE_MAC = 6;

// A filter entry (144 bytes). State is written only with interlocked operations: the
// firmware event DPC's reply and the creators on other processors share it.
typedef struct _filter_entry {
    volatile LONG State;  // FILTER_STATE_*, the reply's SMT index in bits 3-10
    PVOID L2tEntry;       // the L2T entry of a switch filter, or NULL
    filter_match Match;
} filter_entry;
static_assert(sizeof(filter_entry) == VBD_FILTER_ENTRY_SIZE);
static_assert(offsetof(filter_entry, L2tEntry) == 8 && offsetof(filter_entry, Match) == 16);

inline constexpr ULONG FILTER_STATE_VALID = 0x1;    // programmed
inline constexpr ULONG FILTER_STATE_LOCKED = 0x2;   // reserved by its owner; may not be rewritten
inline constexpr ULONG FILTER_STATE_PENDING = 0x4;  // a work request is outstanding
inline constexpr ULONG FILTER_STATE_SMT_SHIFT = 3;
inline constexpr ULONG FILTER_STATE_SMT_MASK = 0xFF;
// Its owner gave up on the entry while a request was out (a wait that ran out, a stop
// that came while the create was pending): whatever the adapter answers, the entry ends
// free and the filter deleted.
inline constexpr ULONG FILTER_STATE_ABANDONED = 0x800;
// A delete of the abandoned entry is out: its reply (deleted) frees the entry, and any
// reply before it (the create's, late) changes nothing.
inline constexpr ULONG FILTER_STATE_DELETE_QUEUED = 0x1000;
// The delete was queued behind a create still out: the create's reply comes first, and
// only the reply after it is the delete's.
inline constexpr ULONG FILTER_STATE_CREATE_OUT = 0x2000;

// The control word.
inline constexpr ULONG FILTER_CTRL_C0 = 0x1;  // count hits
inline constexpr ULONG FILTER_CTRL_C1 = 0x2;
inline constexpr ULONG FILTER_CTRL_IPV6 = 0x4;
inline constexpr ULONG FILTER_CTRL_ACTION_SHIFT = 3;  // 2 bits: 0 pass, 1 drop, 2 switch
inline constexpr ULONG FILTER_CTRL_STEER = 0x20;        // c5
inline constexpr ULONG FILTER_CTRL_QUEUE_VALID = 0x40;  // c6: to the steering queue
inline constexpr ULONG FILTER_CTRL_QUEUE_SHIFT = 7;     // 10 bits: the steering queue
inline constexpr ULONG FILTER_CTRL_QUEUE_MASK = 0x3FF;
inline constexpr ULONG FILTER_CTRL_C17 = 1u << 17;
inline constexpr ULONG FILTER_CTRL_C18 = 1u << 18;
inline constexpr ULONG FILTER_CTRL_EPORT_SHIFT = 19;  // c19, 2 bits: the egress port of a switch
inline constexpr ULONG FILTER_CTRL_C21 = 1u << 21;
inline constexpr ULONG FILTER_CTRL_MAC_REWRITE = 1u << 22;
inline constexpr ULONG FILTER_CTRL_C23_SHIFT = 23;  // 2 bits

inline constexpr ULONG FILTER_ACTION_PASS = 0;
inline constexpr ULONG FILTER_ACTION_DROP = 1;
inline constexpr ULONG FILTER_ACTION_SWITCH = 2;

// The small tuple fields and where each lives.
enum filter_field : ULONG {
    FILTER_FIELD_A,
    FILTER_FIELD_B,
    FILTER_FIELD_VLAN_VALID,
    FILTER_FIELD_C,   // the outer-VLAN valid bit
    FILTER_FIELD_C2,  // the function-match valid bit (VNIC mode); not sent
    FILTER_FIELD_MAC_INDEX,
    FILTER_FIELD_D,
    FILTER_FIELD_INGRESS_PORT,
    FILTER_FIELD_E,
    FILTER_FIELD_PROTO,
    FILTER_FIELD_F,
    FILTER_FIELD_H,   // the physical function of a function match; not sent
    FILTER_FIELD_VF,  // the virtual function of a function match; not sent
    FILTER_FIELD_VLAN,
    FILTER_FIELD_G,
    FILTER_FIELD_COUNT
};
ULONG G7Nic_FilterGet(const filter_tuple* Tuple, filter_field Field);
void G7Nic_FilterSet(filter_tuple* Tuple, filter_field Field, ULONG Value);

// Filter-id families (also the tid tables' families).
inline constexpr int FILTER_FAMILY_IPV4 = TID_FAMILY_IPV4;  // one id
inline constexpr int FILTER_FAMILY_IPV6 = TID_FAMILY_IPV6;  // an aligned block of four ids

// Checks the fields a filter uses against the adapter's filter mode (-95 for one the
// mode does not enable, or the outer-VLAN and function matches together or in the
// wrong mode) and the function match's range (-34), then narrows its masks to the
// hardware's 3 and 7 bits: 0 or the error.
int tarnet_check_filter_match(const CommonCtx* Common, filter_match* Match);

// The entry at Index of the adapter's filter table, or NULL when there is none.
filter_entry* G7Nic_FilterEntry(CommonCtx* Common, ULONG Index);
// The owner of the entry at Index gives up on the request still out for it: the entry is
// marked abandoned and a delete goes after the request, so that the adapter's answers,
// however late, leave neither a filter nobody owns nor an entry nobody can take again.
void G7Nic_AbandonFilter(CommonCtx* Common, ULONG Index);

// Programs the L2 filter at Index (below F, or the table's last entry) to steer to
// IngressQueue: NVGRE frames (Nvgre), VXLAN frames (Vxlan) or frames for the MAC-address
// entry MacIndex, IPv4 or IPv6 (Ipv6). The entry stays locked, and shows
// FILTER_STATE_PENDING until the adapter replies. 0, -7 index out of range, -1 locked,
// -16 pending, -95 a field the filter mode does not allow, -34 a value out of range,
// or the send's error.
int G7Nic_CreateL2Filter(CommonCtx* Common, ULONG Index, ULONG IngressQueue, ULONG MacIndex, int Nvgre, int Vxlan,
                         int Ipv6);
// Server filter for a listening address (family 2 or 23) and port, in the entry of the
// server-filter tid Sftid; VlanNetworkOrder 0 matches any VLAN, PortValue and PortMask
// the ingress port (low 3 bits). 0, -7 (Sftid names no server-filter entry), -1 locked,
// -16 pending, or the send's error.
int G7Iwarp_CreateServerFilter(lld_port* Port, int Sftid, const SOCKADDR* Address, USHORT VlanNetworkOrder,
                               ULONG SteerQueue, ULONG PortValue, ULONG PortMask);
// Unlocks and deletes the server filter of Sftid.
int G7Iwarp_RemoveServerFilter(lld_port* Port, int Sftid);

// Unlocks and deletes the filter at Index. 0 or a negative error.
int G7Nic_RemoveFilter(CommonCtx* Common, ULONG Index);
// Sends the delete of the valid, unlocked entry at Index: 0 (nothing to delete when it
// is not valid), -7, -1 locked, -16 pending, -12 or the send's error.
int tarnet_remove_filter_entry(CommonCtx* Common, ULONG Index);
// 0 when the entry may be rewritten, -1 locked, -16 pending.
int tarnet_filter_writable(filter_entry* Entry);
// Zeroes the entry: free, unlocked, matching nothing.
void tarnet_clear_filter_entry(CommonCtx* Common, filter_entry* Entry);
// Sends the work request that programs the entry at Index and marks it pending: 0, -12
// or the send's error (the entry is then no longer pending).
int tarnet_send_filter_wr(CommonCtx* Common, ULONG Index);
// The hit count of the valid filter at Index (below F) from its block in adapter
// memory: 0, -7, -22 not valid, or the read's error.
int tarnet_get_filter_hits(CommonCtx* Common, ULONG Index, ULONG64* Hits);

// The adapter's reply to a filter work request (SET_TCB_RPL), from the firmware event
// queue: Reply is the reply message. DISPATCH_LEVEL.
void G7Iwarp_FilterRpl(CommonCtx* Common, const UCHAR* Reply);
