// The virtual function's forms of the iWARP provider's lower-layer operations: each has
// the arguments and result of the physical function's form and is served by the
// physical function through the PF-VF channel.
#pragma once

#include <wdm.h>
#include <ws2def.h>

struct NicCtx;
struct lld_port;
struct l2t_table;
struct l2t_entry;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _id_table id_table;
typedef struct _tid_tables tid_tables;
typedef struct _pkt_ctx pkt_ctx;
typedef struct _skb skb;

USHORT vf_get_iq_id(xriw_rdev* Rdev, ULONG Index);
void vf_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry);
l2t_entry* vf_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry);
l2t_entry* vf_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                           USHORT VlanId);
l2t_entry* vf_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac, ULONG Mtu,
                      ULONG VPortIndex);
// Maps a queue's doorbell page (bus command 93): the page's address, 0 when it fails.
ULONG64 vf_map_queue_db(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result);
void vf_kfree_skb(PVOID Unused, skb* Buffer);
skb* vf_alloc_skb(PVOID Unused, ULONG Length, ULONG Tag);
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
