// The NIC switch and its VPorts.
#include "nic/trace_log.h"

#include "virt/vswitch.h"

#include <string.h>

#include "nic/bus_commands.h"
#include "nic/rss.h"
#include "virt/dcb.h"
#include "virt/pfvf_pf.h"
#include "virt/receive_filter.h"
#include "virt/sriov_records.h"
#include "virt/vmq.h"
#include "virt/vport.h"

namespace {

ULONG Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// The switch id of a switch request, after its length is checked (the handlers read
// the fields at the offsets the request holds them).
BOOLEAN SwitchRequest(const void* Buffer, ULONG Length, ULONG Minimum, ULONG IdOffset, ULONG* SwitchId)
{
    if (Buffer == NULL || Length < Minimum) return FALSE;
    memcpy(SwitchId, (const UCHAR*)Buffer + IdOffset, sizeof(*SwitchId));
    return TRUE;
}

// The table the adapter started with on the port's VI (its own receive queues), then
// what NDIS set for the adapter's RSS.
void RestorePortRss(NicCtx* Adapter)
{
    lld_port* port = &Adapter->Common.LldPort;
    USHORT list[G7NIC_MAX_RSS_SLOTS] = {};
    const ULONG slots = G7Nic_BuildRssQueueList(Adapter, list);
    if (slots == 0) return;
    if (G7Nic_NicSetupRSS(Adapter, (USHORT)port->ViId, port->RssKeySlot, slots, list, Adapter->QueueCounts.RxEth) !=
        NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] the port's RSS cannot be restored\n", Number(Adapter));
        return;
    }
    (void)G7Nic_NicRestoreRss(Adapter, (ULONG)-1);
}

}  // namespace

static NDIS_STATUS ServeCreateVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    auto& m = Request->DATA.METHOD_INFORMATION;
    ULONG switchId = 0;
    // The parameters are copied whole (552 bytes): a shorter request is refused rather
    // than read past its end.
    if (!SwitchRequest(m.InformationBuffer, m.InputBufferLength, G7NIC_SWITCH_PARAMS_COPY, 12, &switchId)) {
        m.BytesNeeded = G7NIC_SWITCH_PARAMS_COPY;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (switchId != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is invalid\n", (int)n, (int)switchId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is null\n", (int)n, (int)switchId);
        return NDIS_STATUS_FAILURE;
    }
    memcpy(&sw->Params, m.InformationBuffer, G7NIC_SWITCH_PARAMS_COPY);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] SwitchId: %d created with NumVFs: %d\n", n,
             (int)switchId, (int)sw->Params.NumVFs);
    m.BytesRead = G7NIC_SWITCH_PARAMS_COPY;
    if (!Adapter->IsVSwitch) return NDIS_STATUS_SUCCESS;
    // The control device's queue tables hold as many pairs per VPort as one can have.
    Adapter->VPortQueuePairs = G7NIC_VPORT_MAX_QUEUE_PAIRS;
    if (sw->VPorts[0] != NULL) return NDIS_STATUS_SUCCESS;  // the default VPort runs already

    const lld_port& port = Adapter->Common.LldPort;
    GROUP_AFFINITY affinity = {};
    affinity.Group = Adapter->RssFirstProcessorGroup;
    affinity.Mask = (KAFFINITY)1 << Adapter->RssFirstProcessorNumber;
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAllocate(Adapter, &affinity);
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: 0 memory allocation failed\n", (int)n);
        return NDIS_STATUS_FAILURE;
    }
    const bool rss = Adapter->Config.RssOnHostVPorts == 1;
    vport->Params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    vport->Params.Header.Revision = 1;
    vport->Params.Header.Size = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1;
    vport->Params.VPortId = 0;
    vport->Params.AttachedFunctionId = 0xFFFF;
    vport->Params.ProcessorAffinity = affinity;
    vport->Params.VPortState = NdisNicSwitchVPortStateActivated;
    vport->ViId = port.ViId;
    vport->RssSize = port.RssSize;
    vport->RssKeyIdx = (LONG)port.RssKeySlot;
    vport->fvRssEnabled = rss;
    ULONG pairs = rss ? sw->Params.NumQueuePairsForDefaultVPort : 1;
    if (pairs == 0) pairs = 1;
    NTSTATUS status = _NicInitQPair(Adapter, vport, pairs);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair initialization failed\n", (int)n, 0);
        _NicVPortFree(vport);
        return (NDIS_STATUS)status;
    }
    status = G7Nic_StartDefaultVPortPairs(Adapter, vport);
    if (!NT_SUCCESS(status)) {
        _NicVPortFree(vport);
        return (NDIS_STATUS)status;
    }
    G7Nic_VPortInstall(Adapter, 0, vport);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_CreateVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeCreateVSwitch(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

static NDIS_STATUS ServeSetVSwitchParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    auto& set = Request->DATA.SET_INFORMATION;
    if (set.InformationBuffer == NULL || set.InformationBufferLength < sizeof(NDIS_OBJECT_HEADER))
        return NDIS_STATUS_INVALID_LENGTH;
    NDIS_OBJECT_HEADER header;
    memcpy(&header, set.InformationBuffer, sizeof(header));
    if (header.Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    if (header.Size < G7NIC_SWITCH_PARAMS_MIN || set.InformationBufferLength < G7NIC_SWITCH_PARAMS_MIN)
        return NDIS_STATUS_INVALID_LENGTH;
    NDIS_NIC_SWITCH_PARAMETERS params;
    RtlZeroMemory(&params, sizeof(params));
    memcpy(&params, set.InformationBuffer, G7NIC_SWITCH_PARAMS_MIN);
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (params.SwitchId != 0 || sw == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is invalid\n", (int)n, (int)params.SwitchId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (params.Flags & 0x10000) sw->Params.SwitchFriendlyName = params.SwitchFriendlyName;
    set.BytesRead = G7NIC_SWITCH_PARAMS_MIN;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_SetVSwitchParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeSetVSwitchParams(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < s\n", n);
    return status;
}

static NDIS_STATUS ServeDeleteVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    auto& set = Request->DATA.SET_INFORMATION;
    ULONG switchId = 0;
    if (!SwitchRequest(set.InformationBuffer, set.InformationBufferLength, G7NIC_DELETE_SWITCH_PARAMS_SIZE, 8,
                       &switchId)) {
        set.BytesNeeded = G7NIC_DELETE_SWITCH_PARAMS_SIZE;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    if (switchId != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is invalid\n", (int)n, (int)switchId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is null\n", (int)n, (int)switchId);
        return NDIS_STATUS_FAILURE;
    }
    set.BytesRead = G7NIC_DELETE_SWITCH_PARAMS_SIZE;
    if (!Adapter->IsVSwitch) return NDIS_STATUS_SUCCESS;
    Adapter->IsVSwitch = FALSE;
    Adapter->VPortQueuePairs = 0;
    G7NIC_VPORT_CTX* vport = sw->VPorts[0];
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %d is deleted already\n", (int)n, 0);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // Filters NDIS left on the default VPort go with it, stopped while its queues still
    // run: a slot kept would name the freed record as owner and hold its address entry.
    G7Nic_ClearVPortFilters(Adapter, vport);
    const lld_port& port = Adapter->Common.LldPort;
    if (vport->fvRssEnabled && vport->Params.NumQueuePairs > 1 && vport->RssKeyIdx != (LONG)port.RssKeySlot) {
        USHORT zeros[G7NIC_VPORT_MAX_QUEUE_PAIRS] = {};
        (void)G7Nic_NicSetupRSS(Adapter, port.ViId, (ULONG)vport->RssKeyIdx, port.RssSize, zeros,
                                vport->Params.NumQueuePairs);
    }
    G7Nic_VPortFreeOwnRssKey(Adapter, vport);
    // The port's VI has steered to the default VPort's pairs since the switch was made:
    // it goes back to the adapter's own receive queues before those pairs go, or the
    // adapter's own frames would reach queues that no longer exist.
    RestorePortRss(Adapter);
    (void)_NicFreeQPair(Adapter, vport);
    G7Nic_VPortInstall(Adapter, 0, NULL);
    _NicVPortFree(vport);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] SwitchId: %d deleted\n", n, (int)switchId);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_DeleteVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeDeleteVSwitch(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

ULONG G7Nic_VPortHostQueuePairs(NicCtx* Adapter, ULONG VPortId, NicTxQue** TxQueues, NicRespQue** RxQueues,
                                ULONG Capacity)
{
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, VPortId);
    if (vport == NULL || vport->pVF != NULL) return 0;
    ULONG count = 0;
    for (ULONG i = 0; i < vport->Params.NumQueuePairs && i < G7NIC_VPORT_MAX_QUEUE_PAIRS && count < Capacity; i++) {
        G7NIC_VPORT_QPAIR* pair = &vport->QPairs[i];
        if ((pair->RxQueue.Header.Flags & G7NIC_QUE_ACTIVE) == 0) continue;
        TxQueues[count] = &pair->TxQueue;
        RxQueues[count] = &pair->RxQueue;
        count++;
    }
    return count;
}

ULONG G7Nic_VisitVPortHostQueuePairs(NicCtx* Adapter, ULONG VPortId, G7NIC_QPAIR_VISIT* Visit, PVOID Context,
                                     ULONG Limit)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL || VPortId >= G7NIC_MAX_VPORTS) return 0;
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&sw->Lock, &irql);
    G7NIC_VPORT_CTX* vport = sw->VPorts[VPortId];
    if (vport != NULL && vport->pVF == NULL) {
        // The pointers are those of the pairs that stand; a pair being torn down or
        // rebuilt has left them.
        for (ULONG i = 0; i < G7NIC_VPORT_MAX_QUEUE_PAIRS && count < Limit; i++) {
            NicRespQue* rx = vport->RxQueues[i];
            NicTxQue* tx = vport->TxQueues[i];
            if (rx == NULL || tx == NULL || (rx->Header.Flags & G7NIC_QUE_ACTIVE) == 0) continue;
            Visit(Context, tx, rx);
            count++;
        }
    }
    KeReleaseSpinLock(&sw->Lock, irql);
    return count;
}

ULONG G7Nic_VisitVmqQueuePairs(NicCtx* Adapter, G7NIC_QPAIR_VISIT* Visit, PVOID Context, ULONG Limit)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL) return 0;
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&sw->Lock, &irql);
    for (ULONG id = 0; id < G7NIC_MAX_VMQ && count < Limit; id++) {
        G7NIC_VMQ_CTX* vmq = Adapter->VmqTable[id];
        if (vmq == NULL || !G7Nic_VmqRunning(vmq)) continue;
        Visit(Context, &vmq->TxQueue, &vmq->RxQueue);
        count++;
    }
    KeReleaseSpinLock(&sw->Lock, irql);
    return count;
}

namespace {

// Frees what is left of the NIC switch; without Commands nothing reaches the adapter or
// the bus but the disconnection of the queues' interrupts.
void _FreeSwitch(NicCtx* Adapter, BOOLEAN Commands)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL) return;
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++) {
        G7NIC_VPORT_CTX* owner = Adapter->RxFilters[slot].OwnerVPort;
        if (owner == NULL) continue;
        // Only a started filter is stopped: one on a VPort whose activation failed never
        // reached the adapter.
        if (Commands && owner->pVF == NULL && Adapter->RxFilters[slot].Started != 0)
            (void)G7Nic_StopVPortFilter(Adapter, owner, slot);
        (void)G7Nic_FreeRxFilter(Adapter, slot, Commands && !owner->fvRssEnabled ? 1 : 0);
        Adapter->RxFilters[slot].OwnerVPort = NULL;
    }
    for (ULONG id = 1; id < G7NIC_MAX_VPORTS; id++) {
        G7NIC_VPORT_CTX* vport = sw->VPorts[id];
        if (vport == NULL) continue;
        // Out of the table before its queues go, as a VPort deletion does.
        G7Nic_VPortInstall(Adapter, id, NULL);
        if (Commands)
            G7Nic_VPortDestroy(Adapter, vport);
        else
            G7Nic_VPortRelease(Adapter, vport);
        _NicVPortFree(vport);
        sw->VPortNdkEnabled[id] = 0;
    }
    for (ULONG id = 0; id < G7NIC_MAX_VFS; id++) {
        G7NIC_VF_CTX* vf = sw->VfTable[id];
        if (vf == NULL) continue;
        PfVf_Pf_Iwarp_Deinit(Adapter, id);
        KIRQL irql;
        KeAcquireSpinLock(&sw->Lock, &irql);
        sw->VfTable[id] = NULL;
        sw->VfVlanIds[id] = 0;
        KeReleaseSpinLock(&sw->Lock, irql);
        G7Nic_FreeVfRecord(Adapter, vf);
        if (!Commands) continue;
        VbdCmdBlock block = {};
        VbdCmdPut32(&block, 0x08, id);
        (void)G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_FREE_VF, &block);
    }
    G7NIC_VPORT_CTX* vport = sw->VPorts[0];
    if (vport != NULL) {
        G7Nic_VPortInstall(Adapter, 0, NULL);
        // A key index of its own goes back as a deletion of the switch gives it.
        if (Commands) {
            G7Nic_VPortFreeOwnRssKey(Adapter, vport);
            (void)_NicFreeQPair(Adapter, vport);
        } else {
            G7Nic_VPortRelease(Adapter, vport);
        }
        _NicVPortFree(vport);
    }
    Adapter->IsVSwitch = FALSE;
}

}  // namespace

void G7Nic_VSwitchFreeAll(NicCtx* Adapter) { _FreeSwitch(Adapter, TRUE); }

void G7Nic_VSwitchReleaseAll(NicCtx* Adapter) { _FreeSwitch(Adapter, FALSE); }

void G7Nic_VSwitchPowerDown(NicCtx* Adapter)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL || !Adapter->IsVSwitch) return;
    // The default VPort last: the others' filters and RSS tables may name its VI.
    for (ULONG id = G7NIC_MAX_VPORTS; id-- > 0;)
        if (sw->VPorts[id] != NULL) G7Nic_VPortPowerDown(Adapter, sw->VPorts[id]);
}

void G7Nic_VSwitchPowerUp(NicCtx* Adapter)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL || !Adapter->IsVSwitch) return;
    // One VPort that does not come back leaves the others running.
    for (ULONG id = 0; id < G7NIC_MAX_VPORTS; id++)
        if (sw->VPorts[id] != NULL) (void)G7Nic_VPortPowerUp(Adapter, sw->VPorts[id]);
}
