// The virtual function's forms of the iWARP provider's lower-layer operations.
#include "nic/trace_log.h"

#include "virt/vf_iwarp.h"

#include <g7bus.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/resource_pool.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/tx_wr.h"
#include "rdma/skb.h"
#include "virt/pfvf_vf.h"

namespace {

constexpr ULONG VF_L2T_TAG = 'al2t';

// The bytes of a destination of a family the L2T keys on, 0 for any other.
ULONG _AddressLength(const SOCKADDR* Address)
{
    if (Address == NULL) return 0;
    if (Address->sa_family == AF_INET) return sizeof(SOCKADDR_IN);
    if (Address->sa_family == AF_INET6) return sizeof(SOCKADDR_IN6);
    return 0;
}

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

// Ends the hold a caller took of Entry (its local count, under the table's lock) for a
// request the physical function refused. An entry the physical function never answered
// for is taken out of the table and freed by whoever ends the last hold, under the
// lock: until then another caller that found it while its first request was out may
// still be using it.
void _DropRefusedHold(l2t_table* Table, vf_l2t_entry* Entry)
{
    KIRQL irql;
    KeAcquireSpinLock(&Table->lock, &irql);
    if (Entry->entry.refcount > 0) Entry->entry.refcount--;
    if (Entry->entry.refcount == 0 && Entry->pf_handle == 0) {
        (void)l2t_hash_del(Table, Entry->entry.channel, (const SOCKADDR*)&Entry->entry.destination,
                           Entry->entry.vlan);
        ExFreePoolWithTag(Entry, VF_L2T_TAG);
    }
    KeReleaseSpinLock(&Table->lock, irql);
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
    // The reference lives at the physical function; the local entry stays in the table
    // for the next connection to the destination.
    vf_l2t_entry* e = (vf_l2t_entry*)Entry;
    KIRQL irql;
    KeAcquireSpinLock(&Entry->table->lock, &irql);
    const ULONG64 handle = e->pf_handle;
    if (Entry->refcount > 0) Entry->refcount--;
    KeReleaseSpinLock(&Entry->table->lock, irql);
    PfVf_Vf_FreeResource(Rdev->lli.adapter, PFVF_RES_L2T_IDX, handle, 0);
}

l2t_entry* vf_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    // The caller holds the entry; the local count follows the physical function's.
    l2t_table* table = Entry->table;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    Entry->refcount++;
    KeReleaseSpinLock(&table->lock, irql);
    l2t_entry* held = vf_l2t_send_req(Rdev, NULL, NULL, 0, PFVF_L2T_REQ_REF, (vf_l2t_entry*)Entry);
    if (held == NULL) _DropRefusedHold(table, (vf_l2t_entry*)Entry);
    return held;
}

l2t_entry* vf_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                           USHORT VlanId)
{
    if (Table == NULL || _AddressLength(Destination) == 0) return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Table->lock, &irql);
    l2t_entry* entry = l2t_hash_lookup(Table, Destination, Channel, VlanId);
    // Held from the look-up on: an entry whose first request is still out may otherwise
    // be freed by its refused creator while this request uses it.
    if (entry != NULL) entry->refcount++;
    KeReleaseSpinLock(&Table->lock, irql);
    if (entry == NULL) return NULL;
    l2t_entry* held = vf_l2t_send_req(Rdev, Destination, NULL, 0, PFVF_L2T_REQ_FIND, (vf_l2t_entry*)entry);
    if (held == NULL) _DropRefusedHold(Table, (vf_l2t_entry*)entry);
    return held;
}

l2t_entry* vf_l2t_send_req(xriw_rdev* Rdev, const SOCKADDR* Source, const UCHAR* Mac, ULONG Value, ULONG Type,
                           vf_l2t_entry* Entry)
{
    l2t_table* table = Entry->entry.table;
    // The request is built and answered in a copy: the answer must not land over fields
    // other callers change under the table's lock meanwhile.
    vf_l2t_entry request;
    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    RtlCopyMemory(&request, Entry, sizeof(request));
    KeReleaseSpinLock(&table->lock, irql);
    RtlZeroMemory(&request.req_destination, sizeof(request) - offsetof(vf_l2t_entry, req_destination));
    request.req_type = Type;
    if (Type == PFVF_L2T_REQ_ADD) {
        request.req_value = Value;
        RtlCopyMemory(request.req_mac, Mac, sizeof(request.req_mac));
        RtlCopyMemory(&request.req_destination, Source, _AddressLength(Source));
    } else if (Type == PFVF_L2T_REQ_FIND) {
        request.req_channel = G7Nic_GetTxChan(tarnet_get_port(Rdev->lli.adapter));
        RtlCopyMemory(&request.req_destination, Source, _AddressLength(Source));
    } else {
        request.req_destination = request.entry.destination;
    }
    if (PfVf_Vf_AllocResource(Rdev->lli.adapter, PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, &request) == 0) return NULL;
    KeAcquireSpinLock(&table->lock, &irql);
    Entry->entry.hw_index = request.entry.hw_index;
    Entry->pf_handle = request.pf_handle;
    KeReleaseSpinLock(&table->lock, irql);
    return &Entry->entry;
}

l2t_entry* vf_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac, ULONG Mtu,
                      ULONG VPortIndex)
{
    l2t_table* table = tarnet_get_l2t_table(Adapter);
    const ULONG length = _AddressLength(Destination);
    if (table == NULL || length == 0) return NULL;
    lld_port* port = tarnet_get_port(Adapter);
    const USHORT vlan = G7Iwarp_GetPortVlanId(port, VPortIndex);
    const ULONG channel = G7Nic_GetTxChan(port);

    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    vf_l2t_entry* e = (vf_l2t_entry*)l2t_hash_lookup(table, Destination, channel, vlan);
    if (e != NULL) {
        e->entry.mtu = Mtu;
        e->entry.refcount++;  // held from the look-up on (see vf_l2t_find_ref)
        if (memcmp(e->entry.mac, Mac, sizeof(e->entry.mac)) == 0 && e->entry.channel == channel) {
            KeReleaseSpinLock(&table->lock, irql);
            e->entry.owner = Rdev;
            l2t_entry* held = vf_l2t_send_req(Rdev, NULL, NULL, 0, PFVF_L2T_REQ_REF, e);
            // The physical function may have given an unused entry's place to another of
            // this function's destinations: the next hop is added there again.
            if (held == NULL) held = vf_l2t_send_req(Rdev, Destination, Mac, Mtu, PFVF_L2T_REQ_ADD, e);
            if (held == NULL) _DropRefusedHold(table, e);
            return held;
        }
        UCHAR old_mac[6];
        RtlCopyMemory(old_mac, e->entry.mac, sizeof(old_mac));
        e->entry.channel = channel;
        e->entry.vlan = vlan;
        RtlCopyMemory(e->entry.mac, Mac, sizeof(e->entry.mac));
        KeReleaseSpinLock(&table->lock, irql);
        if (vf_l2t_send_req(Rdev, Destination, Mac, Mtu, PFVF_L2T_REQ_ADD, e) != NULL) {
            e->entry.owner = Rdev;
            return &e->entry;
        }
        // The refused update took no reference at the physical function: the ones the
        // entry's other users hold stay theirs.
        KeAcquireSpinLock(&table->lock, &irql);
        RtlCopyMemory(e->entry.mac, old_mac, sizeof(old_mac));
        KeReleaseSpinLock(&table->lock, irql);
        _DropRefusedHold(table, e);
        return NULL;
    }

    e = (vf_l2t_entry*)ExAllocatePoolZero(NonPagedPool, sizeof(vf_l2t_entry), VF_L2T_TAG);
    if (e == NULL) {
        KeReleaseSpinLock(&table->lock, irql);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "pl2t mem alloc failed\n");
        return NULL;
    }
    RtlCopyMemory(e->entry.mac, Mac, sizeof(e->entry.mac));
    e->entry.destination.si_family = Destination->sa_family;
    if (Destination->sa_family == AF_INET)
        e->entry.destination.Ipv4.sin_addr = ((const SOCKADDR_IN*)Destination)->sin_addr;
    else
        e->entry.destination.Ipv6.sin6_addr = ((const SOCKADDR_IN6*)Destination)->sin6_addr;
    e->entry.mtu = Mtu;
    e->entry.owner = Rdev;
    e->entry.refcount = 1;
    e->entry.table = table;
    e->entry.channel = channel;
    e->entry.vlan = vlan;
    const int inserted = l2t_hash_insert(table, Destination, channel, &e->entry, vlan);
    if (inserted != 0 && inserted != 17) {
        KeReleaseSpinLock(&table->lock, irql);
        ExFreePoolWithTag(e, VF_L2T_TAG);
        return NULL;
    }
    KeReleaseSpinLock(&table->lock, irql);
    if (vf_l2t_send_req(Rdev, Destination, Mac, Mtu, PFVF_L2T_REQ_ADD, e) != NULL) {
        e->entry.owner = Rdev;
        return &e->entry;
    }
    // Refused: out of the table and freed, under its lock, unless another caller found
    // it meanwhile and holds it still (the last hold ends it).
    _DropRefusedHold(table, e);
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

void vf_kfree_skb(NicCtx* Adapter, skb* Buffer)
{
    if (Buffer == NULL) return;
    // A buffer of the list (its tag says so) goes back to it once its last reference
    // goes; any other, or any without an adapter to name the list, to the pool.
    if (Adapter == NULL || Buffer->pool_tag != PFVF_VF_SKB_TAG) {
        kfree_skb(Buffer);
        return;
    }
    if (InterlockedDecrement(&Buffer->users) != 0) return;
    // On the list a buffer holds the one reference the list's own buffers hold.
    InterlockedExchange(&Buffer->users, 1);
    PfVf_Vf_FreeRxSkb(Adapter, Buffer);
}

skb* vf_alloc_skb(NicCtx* Adapter, ULONG Length, ULONG Tag)
{
    // The list's buffers hold 512 bytes: a caller that asks for more gets a pool buffer
    // of its own length.
    if (Adapter == NULL || Length > PFVF_VF_SKB_SIZE) return alloc_skb(Length, Tag);
    return PfVf_Vf_AllocRxSkb(Adapter);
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
