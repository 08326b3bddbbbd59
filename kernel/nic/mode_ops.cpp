// The personality tables.
#include "nic/mode_ops.h"

#include "ctl/control_device.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/resource_pool.h"
#include "iwarp/tid_table.h"
#include "nic/bus_attach.h"
#include "nic/clip.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/init.h"
#include "nic/link.h"
#include "nic/queues.h"
#include "nic/stats.h"
#include "nic/tx_wr.h"
#include "rdma/ndk_provider.h"
#include "uverbs/kernel_support.h"
#include "virt/sriov.h"
#include "virt/vf_iwarp.h"
#include "virt/vf_mode.h"

NIC_MODE_OPS NicModeOps;
IWARP_MODE_OPS IwarpModeOps;

// Adapters of the other personality may be calling through a slot while it is
// rewritten: each slot changes in one pointer-sized store, never torn.
#define SET_SLOT(Slot, Pf, Vf) __atomic_store_n(&(Slot), VfFlag == 0 ? &(Pf) : &(Vf), __ATOMIC_RELAXED)
#define SET_CONSTANT(Slot, Pf, Vf) __atomic_store_n(&(Slot), VfFlag == 0 ? (Pf) : (Vf), __ATOMIC_RELAXED)

void PfStopVfChannel(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

void PfResumeNdk(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

void PfPauseNdk(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

NTSTATUS PfGetVlanId(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return STATUS_SUCCESS;
}

void PfMapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Ingress);
}

ULONG64 PfMapDbPage(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Ingress);
    UNREFERENCED_PARAMETER(QueueId);
    UNREFERENCED_PARAMETER(Result);
    return 0;
}

void VfRegisterUldCallbacks(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

int VfClipTableFree(clipm_table* Table)
{
    UNREFERENCED_PARAMETER(Table);
    return 0;
}

clipm_table* VfClipTableAlloc(ULONG EntryCount)
{
    UNREFERENCED_PARAMETER(EntryCount);
    return (clipm_table*)~(ULONG_PTR)0;
}

ULONG64 VfGetIngressQueueDbAddr(CommonCtx* Common, ULONG QueueId)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(QueueId);
    return 0;
}

ULONG64 VfGetEgressQueueDbAddr(CommonCtx* Common, ULONG QueueId)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(QueueId);
    return 0;
}

ULONG VfTxCtrl0FuncBits(CommonCtx* Common)
{
    UNREFERENCED_PARAMETER(Common);
    return 0;
}

BOOLEAN VfCanSendImmediate(ULONG Length)
{
    UNREFERENCED_PARAMETER(Length);
    return FALSE;
}

ULONG VfGetFtidBase(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return 0;
}

void SelectNicModeOps(ULONG VfFlag)
{
    NIC_MODE_OPS& t = NicModeOps;
    SET_CONSTANT(t.TxPktWrOpcode, 8u, 17u);
    SET_CONSTANT(t.TxPktWrHdrLen, 16u, 32u);
    SET_CONSTANT(t.AdapterAttrFlags, 0x46u, 0x43u);
    SET_CONSTANT(t.FwEvtQueKindBits, 0u, 0x40000u);
    SET_CONSTANT(t.RxQueKindBits, 0u, 0x400u);

    SET_SLOT(t.DeviceIoctl, G7Nic_DeviceIoctl, Vf_DeviceIoctl);
    SET_SLOT(t.StopVfChannel, PfStopVfChannel, Vf_StopChannelThread);
    SET_SLOT(t.UldRemove, _PfUldDeinit, Vf_UldDeinit);
    SET_SLOT(t.RegisterUldCallbacks, G7Nic_RegisterUldCallbacks, VfRegisterUldCallbacks);
    SET_SLOT(t.UldAdd, _PfUldInit, Vf_UldInit);
    SET_SLOT(t.ClipEntryFree, clipm_entry_free, Vf_clipm_entry_free);
    SET_SLOT(t.ClipEntryAlloc, clipm_entry_alloc, Vf_clipm_entry_alloc);
    SET_SLOT(t.ClipTableFree, clipm_free, VfClipTableFree);
    SET_SLOT(t.ClipTableAlloc, clipm_alloc, VfClipTableAlloc);
    SET_SLOT(t.ResumeNdk, PfResumeNdk, Vf_EnableNdk);
    SET_SLOT(t.PauseNdk, PfPauseNdk, Vf_DisableNdk);
    SET_SLOT(t.GetVlanId, PfGetVlanId, Vf_GetVlanId);
    SET_SLOT(t.GetIngressQueueDbAddr, G7Nic_GetIngressQueDbOffset, VfGetIngressQueueDbAddr);
    SET_SLOT(t.GetEgressQueueDbAddr, G7Nic_GetEgressQueDbOffset, VfGetEgressQueueDbAddr);
    SET_SLOT(t.MapQueueDb, PfMapQueueDb, Vf_MapQueueDb);
    SET_SLOT(t.TxCtrl0FuncBits, G7Nic_GetTxCtrl0, VfTxCtrl0FuncBits);
    SET_SLOT(t.CanSendImmediate, G7Nic_IsImmediateTx, VfCanSendImmediate);
    SET_SLOT(t.WriteTxWrHeader, G7Nic_WriteTxWrHdr, Vf_WriteTxWrHdr);
    SET_SLOT(t.InitializeQueueCount, InitializeQueueCount, Vf_InitializeQueueCount);
    SET_SLOT(t.LinkChanged, g7_os_link_changed, Vf_os_link_changed);
    SET_SLOT(t.RegisterGenAttributes, RegisterDeviceGenAttributes, Vf_RegisterDeviceGenAttributes);
    SET_SLOT(t.QueryStatistic, G7Nic_GetStatistic, Vf_GetStatistic);
    SET_SLOT(t.SetupSriov, G7Nic_SetupSriov, Vf_SetupSriov);
    SET_SLOT(t.RingTxDb, G7Nic_RingTxDoorbell, Vf_RingTxDoorbell);
    SET_SLOT(t.RingFlDb, G7Nic_RingFlDoorbell, Vf_RingFlDoorbell);
    SET_SLOT(t.FindPktCntIdx, G7Nic_ClosestPktCntIdx, Vf_ClosestPktCntIdx);
    SET_SLOT(t.FindFlBufSizeIdx, G7Nic_FindFlBufSizeIndex, Vf_FindTimerIndex);
    SET_SLOT(t.RearmIngressQueue, G7Nic_RearmIngressQue, Vf_RearmIngressQue);
    SET_SLOT(t.SetupVbdAccess, G7Nic_SetupVbdAccess, VfNic_SetupVbdAccess);
}

void SelectIwarpModeOps(ULONG VfFlag)
{
    IWARP_MODE_OPS& t = IwarpModeOps;
    SET_SLOT(t.get_iq_id, pf_get_iq_id, vf_get_iq_id);
    SET_SLOT(t.ring_sq_db, pf_ring_sq_db, vf_ring_sq_db);
    SET_SLOT(t.ring_rq_db, pf_ring_rq_db, vf_ring_rq_db);
    SET_SLOT(t.cq_arm, pf_cq_arm, vf_cq_arm);
    SET_SLOT(t.cq_consume, pf_cq_consume, vf_cq_consume);
    SET_SLOT(t.l2t_table_free, l2t_free_table, l2t_free_table);
    SET_SLOT(t.l2t_unref, xriw_l2t_unref, vf_l2t_unref);
    SET_SLOT(t.l2t_ref, xriw_l2t_ref, vf_l2t_ref);
    SET_SLOT(t.l2t_find_ref, xriw_l2t_find_ref, vf_l2t_find_ref);
    SET_SLOT(t.l2t_add, xriw_l2t_add, vf_l2t_add);
    SET_SLOT(t.map_db_page, PfMapDbPage, vf_map_queue_db);
    SET_SLOT(t.get_cq_iq_id, pf_get_iq_id, vf_get_iq_id);
    SET_SLOT(t.get_ftid_base, xriw_get_fidx_base, VfGetFtidBase);
    SET_SLOT(t.free_skb, pf_kfree_skb, vf_kfree_skb);
    SET_SLOT(t.alloc_skb, pf_alloc_skb, vf_alloc_skb);
    SET_SLOT(t.ofld_send, G7Iwarp_OfldSend, vf_ofld_send);
    SET_SLOT(t.put_resource, xriw_put_resource, vf_put_resource);
    SET_SLOT(t.free_stid, G7Iwarp_FreeStid, vf_free_stid);
    SET_SLOT(t.free_atid, G7Iwarp_FreeAtid, vf_free_atid);
    SET_SLOT(t.pblpool_free, xriw_pblpool_free, vf_pblpool_free);
    SET_SLOT(t.pblpool_alloc, xriw_pblpool_alloc, vf_pblpool_alloc);
    SET_SLOT(t.rqtpool_free, xriw_rqtpool_free, vf_rqtpool_free);
    SET_SLOT(t.rqtpool_alloc, xriw_rqtpool_alloc, vf_rqtpool_alloc);
    SET_SLOT(t.alloc_resource_id, xriw_alloc_resource_id, vf_alloc_resource_id);
    SET_SLOT(t.alloc_sftid, G7Iwarp_AllocSftid, vf_alloc_sftid);
    SET_SLOT(t.alloc_stid, G7Iwarp_AllocStid, vf_alloc_stid);
    SET_SLOT(t.alloc_atid, G7Iwarp_AllocAtid, vf_alloc_atid);
}
