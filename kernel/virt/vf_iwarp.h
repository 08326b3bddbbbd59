// The virtual function's forms of the iWARP provider's lower-layer operations: each has
// the arguments and result of the physical function's form and is served by the
// physical function through the PF-VF channel.
#pragma once

#include <g7_pfvf.h>
#include <wdm.h>
#include <ws2def.h>
#include <ws2ipdef.h>

#include "iwarp/l2t.h"

struct NicCtx;
struct lld_port;
struct l2t_table;
struct l2t_entry;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _id_table id_table;
typedef struct _tid_tables tid_tables;
typedef struct _pkt_ctx pkt_ctx;
typedef struct _skb skb;

// A virtual function's L2T entry (pool tag "al2t"): the provider's entry, then the
// request the function sends whole to the physical function, which echoes it with its
// hardware index and its handle of the reference it took.
struct vf_l2t_entry {
    l2t_entry entry;
    SOCKADDR_INET req_destination;
    UCHAR req_mac[6];
    USHORT reserved;
    ULONG req_value;
    ULONG req_channel;
    ULONG req_type;  // PFVF_L2T_REQ_*
    ULONG64 pf_handle;
};
static_assert(offsetof(vf_l2t_entry, req_destination) == PFVF_L2T_REQ_DEST);
static_assert(offsetof(vf_l2t_entry, req_mac) == PFVF_L2T_REQ_MAC);
static_assert(offsetof(vf_l2t_entry, req_value) == PFVF_L2T_REQ_VALUE);
static_assert(offsetof(vf_l2t_entry, req_channel) == PFVF_L2T_REQ_CHANNEL);
static_assert(offsetof(vf_l2t_entry, req_type) == PFVF_L2T_REQ_TYPE);
static_assert(offsetof(vf_l2t_entry, pf_handle) == PFVF_L2T_HANDLE && sizeof(vf_l2t_entry) == PFVF_L2T_SIZE);

// Sends the entry's request of Type (PFVF_L2T_REQ_*) to the physical function: add or
// update Source's next hop to Mac with Value, find Source and take a reference, or take
// another reference of the entry's own destination. The entry with the answer's index
// and handle, or NULL when the physical function refused.
l2t_entry* vf_l2t_send_req(xriw_rdev* Rdev, const SOCKADDR* Source, const UCHAR* Mac, ULONG Value, ULONG Type,
                           vf_l2t_entry* Entry);
USHORT vf_get_iq_id(xriw_rdev* Rdev, ULONG Index);
void vf_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry);
l2t_entry* vf_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry);
l2t_entry* vf_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                           USHORT VlanId);
l2t_entry* vf_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac, ULONG Mtu,
                      ULONG VPortIndex);
// Maps a queue's doorbell page (bus command 93): the page's address, 0 when it fails.
ULONG64 vf_map_queue_db(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result);
// Message buffers of up to 512 bytes come from, and go back to, the function's buffer
// list; a longer one is the pool's.
void vf_kfree_skb(NicCtx* Adapter, skb* Buffer);
skb* vf_alloc_skb(NicCtx* Adapter, ULONG Length, ULONG Tag);
int vf_ofld_send(lld_port* Port, pkt_ctx* Packet);
void vf_put_resource(xriw_rdev* Rdev, id_table* Table, ULONG Id);
void vf_free_stid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family);
void vf_free_atid(xriw_rdev* Rdev, tid_tables* Tids, int Atid);
void vf_pblpool_free(xriw_rdev* Rdev, ULONG Address, ULONG Size);
ULONG vf_pblpool_alloc(xriw_rdev* Rdev, ULONG Size);
void vf_rqtpool_free(xriw_rdev* Rdev, ULONG Address, ULONG Entries);
ULONG vf_rqtpool_alloc(xriw_rdev* Rdev, ULONG Entries);
ULONG vf_alloc_resource_id(xriw_rdev* Rdev, id_table* Table);
int vf_alloc_sftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
int vf_alloc_stid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
int vf_alloc_atid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner);
