// The virtual function's forms of the iWARP provider's lower-layer operations.
#include "virt/vf_iwarp.h"

#include <g7bus.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/resource_pool.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "rdma/skb.h"
#include "virt/pfvf_vf.h"

namespace {

// The kind of resource an id table of the chip hands out.
USHORT _KindOfTable(xriw_rdev* Rdev, id_table* Table)
{
    xriw_shared_resources* slot = Rdev->slot;
    if (slot == NULL || Table == NULL) return PFVF_RES_NONE;
    if (Table == &slot->qid_table) return PFVF_RES_QID;
    if (Table == &slot->tpt_table) return PFVF_RES_STAG;
    if (Table == &slot->pdid_table) return PFVF_RES_PDID;
    return PFVF_RES_NONE;
}

}  // namespace

USHORT vf_get_iq_id(xriw_rdev* Rdev, ULONG Index)
{
    UNREFERENCED_PARAMETER(Index);
    // The function has one RDMA ingress queue: every index names it.
    return PfVf_Vf_GetIqId(Rdev->lli.adapter);
}

void vf_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Entry);
    // TODO(L2T: the entry's PF handle lives in the VF's 128-byte entry (vf_l2t_entry) once
    // l2t_entry and its hash exist; then PfVf_Vf_FreeResource(L2T_IDX, handle, 0))
}

l2t_entry* vf_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Entry);
    // TODO(L2T: vf_l2t_send_req type 3 once l2t_entry and its hash exist)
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
    // TODO(L2T: l2t_hash_lookup under the table's lock, then vf_l2t_send_req type 2)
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
    // TODO(L2T: l2t_hash_lookup/l2t_hash_insert/l2t_hash_del and vf_l2t_send_req type 1)
    return NULL;
}

ULONG64 vf_map_queue_db(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result)
{
    NicCtx* adapter = Rdev->lli.adapter;
    ULONG64 address = 0;
    VbdCmdBlock cmd;
    RtlZeroMemory(&cmd, sizeof(cmd));
    VbdCmdPut32(&cmd, 8, Ingress != 0 ? 1 : 0);
    VbdCmdPut32(&cmd, 12, QueueId);
    VbdCmdPutPtr(&cmd, 48, Result);
    VbdCmdPutPtr(&cmd, 56, &address);
    if (G7Nic_VbdSendCommand(&adapter->ChildRecord, G7_VF_MAP_QUEUE_DB, &cmd) != 0) return 0;
    return address;
}

void vf_kfree_skb(PVOID Unused, skb* Buffer)
{
    UNREFERENCED_PARAMETER(Unused);
    // The slot names no adapter, so no function's buffer list: the buffer goes back to
    // the pool it came from.
    if (Buffer != NULL) kfree_skb(Buffer);
}

skb* vf_alloc_skb(PVOID Unused, ULONG Length, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Unused);
    // At least the asked length, never less than the list's 512 bytes.
    return alloc_skb(Length > PFVF_VF_SKB_SIZE ? Length : PFVF_VF_SKB_SIZE, Tag);
}

int vf_ofld_send(lld_port* Port, pkt_ctx* Packet)
{
    NicCtx* adapter = tarnet_get_adapter(Port);
    if (adapter == NULL) return -22;
    return PfVf_Vf_SubmitWr(adapter, Packet, 0);
}

void vf_put_resource(xriw_rdev* Rdev, id_table* Table, ULONG Id)
{
    PfVf_Vf_FreeResource(Rdev->lli.adapter, _KindOfTable(Rdev, Table), Id, 0);
}

void vf_free_stid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family)
{
    PfVf_Vf_FreeResource(Rdev->lli.adapter, PFVF_RES_STID, (ULONG)Stid, (ULONG)Family);
    if (Tids == NULL) return;
    const ULONG index = (ULONG)Stid - (ULONG)Tids->stid_base;
    KIRQL irql;
    KeAcquireSpinLock(&Tids->stid_lock, &irql);
    if (index < Tids->nstids) {
        Tids->stid_tab[index] = NULL;
        Tids->stids_in_use -= Family == TID_FAMILY_IPV4 ? 1 : 2;
    } else {
        Tids->sftids_in_use -= 1;
    }
    KeReleaseSpinLock(&Tids->stid_lock, irql);
}

void vf_free_atid(xriw_rdev* Rdev, tid_tables* Tids, int Atid)
{
    if (Tids != NULL && (ULONG)Atid < Tids->natids) {
        KIRQL irql;
        KeAcquireSpinLock(&Tids->atid_lock, &irql);
        Tids->atid_tab[Atid] = NULL;
        Tids->atids_in_use--;
        KeReleaseSpinLock(&Tids->atid_lock, irql);
    }
    PfVf_Vf_FreeResource(Rdev->lli.adapter, PFVF_RES_ATID, (ULONG)Atid, 0);
}

void vf_pblpool_free(xriw_rdev* Rdev, ULONG Address, ULONG Size)
{
    PfVf_Vf_FreeResource(Rdev->lli.adapter, PFVF_RES_PBL, Address, Size);
}

ULONG vf_pblpool_alloc(xriw_rdev* Rdev, ULONG Size)
{
    return PfVf_Vf_AllocResource(Rdev->lli.adapter, PFVF_RES_PBL, Size, NULL);
}

void vf_rqtpool_free(xriw_rdev* Rdev, ULONG Address, ULONG Entries)
{
    PfVf_Vf_FreeResource(Rdev->lli.adapter, PFVF_RES_RQT, Address, Entries);
}

ULONG vf_rqtpool_alloc(xriw_rdev* Rdev, ULONG Entries)
{
    return PfVf_Vf_AllocResource(Rdev->lli.adapter, PFVF_RES_RQT, Entries, NULL);
}

ULONG vf_alloc_resource_id(xriw_rdev* Rdev, id_table* Table)
{
    const USHORT kind = _KindOfTable(Rdev, Table);
    return kind == PFVF_RES_NONE ? 0 : PfVf_Vf_AllocResource(Rdev->lli.adapter, kind, 0, NULL);
}

int vf_alloc_sftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    const int tid = (int)PfVf_Vf_AllocResource(Rdev->lli.adapter, PFVF_RES_SFTID, (ULONG)Family, Owner);
    if (tid == -1 || Tids == NULL) return tid;
    const ULONG index = (ULONG)tid - (ULONG)Tids->stid_base;
    KIRQL irql;
    KeAcquireSpinLock(&Tids->stid_lock, &irql);
    if (index < Tids->nstids) Tids->stid_tab[index] = Owner;
    Tids->sftids_in_use += 1;
    KeReleaseSpinLock(&Tids->stid_lock, irql);
    return tid;
}

int vf_alloc_stid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    const int tid = (int)PfVf_Vf_AllocResource(Rdev->lli.adapter, PFVF_RES_STID, (ULONG)Family, Owner);
    if (tid == -1 || Tids == NULL) return tid;
    const ULONG index = (ULONG)tid - (ULONG)Tids->stid_base;
    KIRQL irql;
    KeAcquireSpinLock(&Tids->stid_lock, &irql);
    if (index < Tids->nstids) Tids->stid_tab[index] = Owner;
    Tids->stids_in_use += Family == TID_FAMILY_IPV4 ? 1 : 2;
    KeReleaseSpinLock(&Tids->stid_lock, irql);
    return tid;
}

int vf_alloc_atid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner)
{
    const int atid = (int)PfVf_Vf_AllocResource(Rdev->lli.adapter, PFVF_RES_ATID, 0, Owner);
    if (atid == -1 || Tids == NULL) return atid;
    KIRQL irql;
    KeAcquireSpinLock(&Tids->atid_lock, &irql);
    if ((ULONG)atid < Tids->natids) Tids->atid_tab[atid] = Owner;
    Tids->atids_in_use++;
    KeReleaseSpinLock(&Tids->atid_lock, irql);
    return atid;
}
