// The virtual function's forms of the iWARP provider's lower-layer operations.
#include "virt/vf_iwarp.h"

USHORT vf_get_iq_id(xriw_rdev* Rdev, ULONG Index)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Index);
    // TODO(PF-VF channel: the virtual function's RDMA ingress queue id)
    return 0;
}

void vf_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Entry);
    // TODO(PF-VF channel: free the entry's L2T index at the physical function)
}

l2t_entry* vf_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Entry);
    // TODO(PF-VF channel: L2T reference request)
    return NULL;
}

l2t_entry* vf_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                           USHORT VlanId)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Table);
    UNREFERENCED_PARAMETER(Destination);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(VlanId);
    // TODO(PF-VF channel: local lookup and L2T reference request)
    return NULL;
}

l2t_entry* vf_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac, ULONG Mtu,
                      ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Destination);
    UNREFERENCED_PARAMETER(Mac);
    UNREFERENCED_PARAMETER(Mtu);
    UNREFERENCED_PARAMETER(VPortIndex);
    // TODO(PF-VF channel: L2T add request)
    return NULL;
}

ULONG64 vf_map_queue_db(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Ingress);
    UNREFERENCED_PARAMETER(QueueId);
    UNREFERENCED_PARAMETER(Result);
    // TODO(virtual function: bus command 93)
    return 0;
}

void vf_kfree_skb(PVOID Unused, skb* Buffer)
{
    UNREFERENCED_PARAMETER(Unused);
    UNREFERENCED_PARAMETER(Buffer);
    // TODO(PF-VF channel: back to the receive buffer list)
}

skb* vf_alloc_skb(PVOID Unused, ULONG Length, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Unused);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Tag);
    // TODO(PF-VF channel: a 512-byte receive buffer)
    return NULL;
}

int vf_ofld_send(lld_port* Port, pkt_ctx* Packet)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Packet);
    // TODO(PF-VF channel: submit the work request to the physical function)
    return -5;
}

void vf_put_resource(xriw_rdev* Rdev, id_table* Table, ULONG Id)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Table);
    UNREFERENCED_PARAMETER(Id);
    // TODO(PF-VF channel: free the id at the physical function)
}

void vf_free_stid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Stid);
    UNREFERENCED_PARAMETER(Family);
    // TODO(PF-VF channel: free the server tid)
}

void vf_free_atid(xriw_rdev* Rdev, tid_tables* Tids, int Atid)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Atid);
    // TODO(PF-VF channel: free the active-open tid)
}

void vf_pblpool_free(xriw_rdev* Rdev, ULONG Address, ULONG Size)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Address);
    UNREFERENCED_PARAMETER(Size);
    // TODO(PF-VF channel: free the PBL range)
}

ULONG vf_pblpool_alloc(xriw_rdev* Rdev, ULONG Size)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Size);
    // TODO(PF-VF channel: allocate a PBL range)
    return 0;
}

void vf_rqtpool_free(xriw_rdev* Rdev, ULONG Address, ULONG Entries)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Address);
    UNREFERENCED_PARAMETER(Entries);
    // TODO(PF-VF channel: free the RQT range)
}

ULONG vf_rqtpool_alloc(xriw_rdev* Rdev, ULONG Entries)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Entries);
    // TODO(PF-VF channel: allocate an RQT range)
    return 0;
}

ULONG vf_alloc_resource_id(xriw_rdev* Rdev, id_table* Table)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Table);
    // TODO(PF-VF channel: allocate an id at the physical function)
    return 0;
}

int vf_alloc_sftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Family);
    UNREFERENCED_PARAMETER(Owner);
    // TODO(PF-VF channel: allocate a server-filter tid)
    return -1;
}

int vf_alloc_stid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Family);
    UNREFERENCED_PARAMETER(Owner);
    // TODO(PF-VF channel: allocate a server tid)
    return -1;
}

int vf_alloc_atid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Owner);
    // TODO(PF-VF channel: allocate an active-open tid)
    return -1;
}
