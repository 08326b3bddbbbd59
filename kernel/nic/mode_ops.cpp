// The personality tables.
#include "nic/mode_ops.h"

#include "ctl/control_device.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/resource_pool.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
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
#include "virt/receive_filter.h"
#include "virt/sriov.h"
#include "virt/vf_iwarp.h"
#include "virt/vf_mode.h"

// Fills two constant pairs of operation tables, one for the physical function and one for a
// virtual function, and hands them out by VfFlag. The short functions ahead of the tables stand in
// where a personality has no work, so a caller can go through a slot without testing it for NULL
// or asking which personality it runs on. They read and change nothing; their whole effect is the
// value they return. The tables are reached only through the two selectors at the end. An adapter
// has to take both of its tables with the same flag, because the network and iWARP slots work on
// the same queues and doorbells.
void PfStopVfChannel(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

void PfResumeNdk(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

// Neither this nor PfResumeNdk records a pause, so pause and resume calls through the PF table
// need not balance.
void PfPauseNdk(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

// STATUS_SUCCESS here does not mean that an id was stored: the adapter is left untouched.
NTSTATUS PfGetVlanId(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return STATUS_SUCCESS;
}

// Leaves the queue header as it is for both directions. The VF table is the reverse: it has a
// working MapQueueDb, while its two doorbell address slots answer 0.
void PfMapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Ingress);
}

// Result is not written, so a caller that reads it afterwards must have initialised it.
ULONG64 PfMapDbPage(xriw_rdev* Rdev, ULONG Ingress, ULONG QueueId, PVOID Result)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Ingress);
    UNREFERENCED_PARAMETER(QueueId);
    UNREFERENCED_PARAMETER(Result);
    return 0;
}

void VfRegisterUldCallbacks(NicCtx* Adapter) { UNREFERENCED_PARAMETER(Adapter); }

// Must not read through Table or free it: on a VF it is the all-ones marker of VfClipTableAlloc,
// not memory.
int VfClipTableFree(clipm_table* Table)
{
    UNREFERENCED_PARAMETER(Table);
    return 0;
}

clipm_table* VfClipTableAlloc(ULONG EntryCount)
{
    UNREFERENCED_PARAMETER(EntryCount);
    // A caller that tests for NULL takes this as success, even with an EntryCount of 0. On 64-bit
    // the value is 0xFFFFFFFFFFFFFFFF, so it may only be compared or passed back to the VF's CLIP
    // slots.
    return (clipm_table*)~(ULONG_PTR)0;
}

// The answer is the same for every QueueId, so it cannot tell one queue's doorbell from another's.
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

// Length 0 is refused like any other length, so the answer does not depend on the packet.
BOOLEAN VfCanSendImmediate(ULONG Length)
{
    UNREFERENCED_PARAMETER(Length);
    return FALSE;
}

// Serves the iWARP table, although it takes the adapter. With a base of 0, an index added to the
// base is unchanged: index 5 stays 5.
ULONG VfGetFtidBase(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return 0;
}

NDIS_STATUS VfSetupRxFilterCaps(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    return NDIS_STATUS_SUCCESS;
}

namespace {

// Designated in slot order: a slot left out, or out of order, does not compile.
const NIC_MODE_OPS kPfNicModeOps = {
    .TxPktWrOpcode = 8,
    .TxPktWrHdrLen = 16,
    .IsVfMode = 0,
    .AdapterAttrFlags = 0x46,
    .FwEvtQueKindBits = 0,
    .RxQueKindBits = 0,
    .DeviceIoctl = G7Nic_DeviceIoctl,
    .StopVfChannel = PfStopVfChannel,
    .UldRemove = _PfUldDeinit,
    .RegisterUldCallbacks = G7Nic_RegisterUldCallbacks,
    .UldAdd = _PfUldInit,
    .ClipEntryFree = clipm_entry_free,
    .ClipEntryAlloc = clipm_entry_alloc,
    .ClipTableFree = clipm_free,
    .ClipTableAlloc = clipm_alloc,
    .ResumeNdk = PfResumeNdk,
    .PauseNdk = PfPauseNdk,
    .GetVlanId = PfGetVlanId,
    .GetIngressQueueDbAddr = G7Nic_GetIngressQueDbOffset,
    .GetEgressQueueDbAddr = G7Nic_GetEgressQueDbOffset,
    .MapQueueDb = PfMapQueueDb,
    .SetupRxFilterCaps = G7Nic_SetupRxFilterCapabilities,
    .TxCtrl0FuncBits = G7Nic_GetTxCtrl0,
    .CanSendImmediate = G7Nic_IsImmediateTx,
    .WriteTxWrHeader = G7Nic_WriteTxWrHdr,
    .InitializeQueueCount = InitializeQueueCount,
    .LinkChanged = g7_os_link_changed,
    .RegisterGenAttributes = RegisterDeviceGenAttributes,
    .QueryStatistic = G7Nic_GetStatistic,
    .SetupSriov = G7Nic_SetupSriov,
    .RingTxDb = G7Nic_RingTxDoorbell,
    .RingFlDb = G7Nic_RingFlDoorbell,
    .FindPktCntIdx = G7Nic_ClosestPktCntIdx,
    .FindFlBufSizeIdx = G7Nic_FindFlBufSizeIndex,
    .FwMailbox = G7Nic_VbdFwMailbox,
    .RearmIngressQueue = G7Nic_RearmIngressQue,
    .SetupVbdAccess = G7Nic_SetupVbdAccess,
};

// TxPktWrOpcode, TxPktWrHdrLen and WriteTxWrHeader describe one header and have to change
// together: 17 with 32 bytes here, 8 with 16 bytes on the PF. The two queue-kind values are single
// bits, which the PF table leaves at 0 so that ORing them in changes nothing.
const NIC_MODE_OPS kVfNicModeOps = {
    .TxPktWrOpcode = 17,
    .TxPktWrHdrLen = 32,
    .IsVfMode = 1,
    .AdapterAttrFlags = 0x43,
    .FwEvtQueKindBits = 0x40000,
    .RxQueKindBits = 0x400,
    .DeviceIoctl = Vf_DeviceIoctl,
    .StopVfChannel = Vf_StopChannelThread,
    .UldRemove = Vf_UldDeinit,
    .RegisterUldCallbacks = VfRegisterUldCallbacks,
    .UldAdd = Vf_UldInit,
    .ClipEntryFree = Vf_clipm_entry_free,
    .ClipEntryAlloc = Vf_clipm_entry_alloc,
    .ClipTableFree = VfClipTableFree,
    .ClipTableAlloc = VfClipTableAlloc,
    .ResumeNdk = Vf_EnableNdk,
    .PauseNdk = Vf_DisableNdk,
    .GetVlanId = Vf_GetVlanId,
    .GetIngressQueueDbAddr = VfGetIngressQueueDbAddr,
    .GetEgressQueueDbAddr = VfGetEgressQueueDbAddr,
    .MapQueueDb = Vf_MapQueueDb,
    .SetupRxFilterCaps = VfSetupRxFilterCaps,
    .TxCtrl0FuncBits = VfTxCtrl0FuncBits,
    .CanSendImmediate = VfCanSendImmediate,
    .WriteTxWrHeader = Vf_WriteTxWrHdr,
    .InitializeQueueCount = Vf_InitializeQueueCount,
    .LinkChanged = Vf_os_link_changed,
    .RegisterGenAttributes = Vf_RegisterDeviceGenAttributes,
    .QueryStatistic = Vf_GetStatistic,
    .SetupSriov = Vf_SetupSriov,
    .RingTxDb = Vf_RingTxDoorbell,
    .RingFlDb = Vf_RingFlDoorbell,
    .FindPktCntIdx = Vf_ClosestPktCntIdx,
    .FindFlBufSizeIdx = Vf_FindTimerIndex,
    .FwMailbox = Vf_VbdFwMailbox,
    .RearmIngressQueue = Vf_RearmIngressQue,
    .SetupVbdAccess = VfNic_SetupVbdAccess,
};

// The get and free slots of a resource must come from the same table as its allocation slot.
// get_iq_id and get_cq_iq_id share one function, so both give the same id for the same index.
const IWARP_MODE_OPS kPfIwarpModeOps = {
    .get_iq_id = pf_get_iq_id,
    .ring_sq_db = pf_ring_sq_db,
    .ring_rq_db = pf_ring_rq_db,
    .cq_arm = pf_cq_arm,
    .cq_consume = pf_cq_consume,
    .l2t_table_free = l2t_free_table,
    .l2t_unref = xriw_l2t_unref,
    .l2t_ref = xriw_l2t_ref,
    .l2t_find_ref = xriw_l2t_find_ref,
    .l2t_add = xriw_l2t_add,
    .map_db_page = PfMapDbPage,
    .get_cq_iq_id = pf_get_iq_id,
    .get_ftid_base = xriw_get_fidx_base,
    .free_skb = pf_kfree_skb,
    .alloc_skb = pf_alloc_skb,
    .ofld_send = G7Iwarp_OfldSend,
    .put_resource = xriw_put_resource,
    .free_stid = G7Iwarp_FreeStid,
    .free_atid = G7Iwarp_FreeAtid,
    .pblpool_free = xriw_pblpool_free,
    .pblpool_alloc = xriw_pblpool_alloc,
    .rqtpool_free = xriw_rqtpool_free,
    .rqtpool_alloc = xriw_rqtpool_alloc,
    .alloc_resource_id = xriw_alloc_resource_id,
    .alloc_sftid = G7Iwarp_AllocSftid,
    .alloc_stid = G7Iwarp_AllocStid,
    .alloc_atid = G7Iwarp_AllocAtid,
};

// l2t_free_table is the one function shared with the PF table, so a change to it affects both
// personalities.
const IWARP_MODE_OPS kVfIwarpModeOps = {
    .get_iq_id = vf_get_iq_id,
    .ring_sq_db = vf_ring_sq_db,
    .ring_rq_db = vf_ring_rq_db,
    .cq_arm = vf_cq_arm,
    .cq_consume = vf_cq_consume,
    .l2t_table_free = l2t_free_table,
    .l2t_unref = vf_l2t_unref,
    .l2t_ref = vf_l2t_ref,
    .l2t_find_ref = vf_l2t_find_ref,
    .l2t_add = vf_l2t_add,
    .map_db_page = vf_map_queue_db,
    .get_cq_iq_id = vf_get_iq_id,
    .get_ftid_base = VfGetFtidBase,
    .free_skb = vf_kfree_skb,
    .alloc_skb = vf_alloc_skb,
    .ofld_send = vf_ofld_send,
    .put_resource = vf_put_resource,
    .free_stid = vf_free_stid,
    .free_atid = vf_free_atid,
    .pblpool_free = vf_pblpool_free,
    .pblpool_alloc = vf_pblpool_alloc,
    .rqtpool_free = vf_rqtpool_free,
    .rqtpool_alloc = vf_rqtpool_alloc,
    .alloc_resource_id = vf_alloc_resource_id,
    .alloc_sftid = vf_alloc_sftid,
    .alloc_stid = vf_alloc_stid,
    .alloc_atid = vf_alloc_atid,
};

}  // namespace

// The result is never NULL and points to static storage: it is not freed, and it stays valid as
// long as the driver is loaded.
const NIC_MODE_OPS* SelectNicModeOps(ULONG VfFlag) { return VfFlag == 0 ? &kPfNicModeOps : &kVfNicModeOps; }

// Pass the same VfFlag as to SelectNicModeOps. Any non-zero value counts as VF in both, so 1 and 2
// select the same tables.
const IWARP_MODE_OPS* SelectIwarpModeOps(ULONG VfFlag)
{
    return VfFlag == 0 ? &kPfIwarpModeOps : &kVfIwarpModeOps;
}
