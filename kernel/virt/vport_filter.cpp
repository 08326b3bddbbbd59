// Receive filters on the VPorts of the NIC switch: set, cleared and moved between
// VPorts in the adapter's shared filter slots. A filter moved onto a VF's VPort is
// parked in the VF record (with its VLAN, which the VF takes as its own) until NDIS
// moves it back. NDIS serialises these OIDs; the receive path reads slots and bitmaps
// without a lock.
#include "nic/trace_log.h"

#include <string.h>

#include "nic/adapter.h"
#include "virt/receive_filter.h"
#include "virt/sriov_records.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

namespace {

constexpr ULONG kSetMinimum = 44;  // NDIS_RECEIVE_FILTER_PARAMETERS through VPortId
constexpr ULONG kClearSize = 16;
constexpr ULONG kMoveSize = sizeof(NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS);

ULONG Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// How a VPort's filters are programmed: on its VI (0) or on its first pair's queue (1).
ULONG ProgramOf(const G7NIC_VPORT_CTX* VPort) { return VPort->fvRssEnabled ? 0 : 1; }

BOOLEAN Activated(const G7NIC_VPORT_CTX* VPort)
{
    return VPort->Params.VPortState == NdisNicSwitchVPortStateActivated;
}

// A VPort whose filters steer on this adapter: a host VPort. A VF's VPort has no VI
// and no queues here, so nothing is started or stopped for it.
BOOLEAN SteersHere(const G7NIC_VPORT_CTX* VPort) { return VPort->pVF == NULL; }

void SetBitmaps(G7NIC_VPORT_CTX* VPort, ULONG Slot, BOOLEAN On)
{
    for (ULONG i = 0; i < VPort->Params.NumQueuePairs && i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++) {
        ULONG64& bitmap = VPort->QPairs[i].RxQueue.VmqMacFilterBitmap;
        if (On)
            bitmap |= 1ULL << Slot;
        else
            bitmap &= ~(1ULL << Slot);
    }
}

ULONG MaxMacAddresses(const NicCtx* Adapter)
{
    return ((const NDIS_NIC_SWITCH_CAPABILITIES*)&Adapter->HwNicSwitchCapabilities)->MaxNumMacAddresses;
}

}  // namespace

NTSTATUS _NicSetVPortFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length)
{
    const ULONG n = Number(Adapter);
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, Params->VPortId);
    if (vport == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG limit = MaxMacAddresses(Adapter);
    if (Params->FilterId > limit) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u is exceeding the limit (%u)\n", n,
                 Params->FilterId, limit);
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG program = ProgramOf(vport);
    const LONG slot = G7Nic_AllocateRxFilter(Adapter, Params, Length, program);
    if (slot < 0) return STATUS_UNSUCCESSFUL;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u allocated on VPortId: %u\n", n,
             (ULONG)slot, Params->VPortId);
    if (Activated(vport) && SteersHere(vport)) {
        if (G7Nic_StartVPortFilter(Adapter, vport, (ULONG)slot) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u cannot be started on VPortId: %u\n", n,
                     (ULONG)slot, Params->VPortId);
            (void)G7Nic_FreeRxFilter(Adapter, (ULONG)slot, program);
            return STATUS_UNSUCCESSFUL;
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u started on VPortId: %u\n", n,
                 (ULONG)slot, Params->VPortId);
    }
    SetBitmaps(vport, (ULONG)slot, TRUE);
    Adapter->RxFilters[slot].OwnerVPort = vport;
    return STATUS_SUCCESS;
}

NTSTATUS _NicVPortClearFilter(NicCtx* Adapter, ULONG FilterId)
{
    const ULONG slot = FilterId - 1;
    if (FilterId == 0 || slot >= G7NIC_RX_FILTER_SLOTS || Adapter->RxFilters[slot].OwnerVPort == NULL)
        return STATUS_INVALID_PARAMETER;
    G7NIC_VPORT_CTX* owner = Adapter->RxFilters[slot].OwnerVPort;
    if (SteersHere(owner) && Activated(owner)) (void)G7Nic_StopVPortFilter(Adapter, owner, slot);
    (void)G7Nic_FreeRxFilter(Adapter, slot, ProgramOf(owner));
    SetBitmaps(owner, slot, FALSE);
    Adapter->RxFilters[slot].OwnerVPort = NULL;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u]  FilterId: %u stopped and freed\n", Number(Adapter),
             slot);
    return STATUS_SUCCESS;
}

void G7Nic_ClearVPortFilters(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++)
        if (Adapter->RxFilters[slot].OwnerVPort == VPort) (void)_NicVPortClearFilter(Adapter, slot + 1);
}

NTSTATUS _NicVPortMoveFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS* Params)
{
    const ULONG n = Number(Adapter);
    if (Params->SourceQueueId != 0 || Params->DestQueueId != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  SourceQueueId:%u or DestQueueId:%u invalid\n", n,
                 Params->SourceQueueId, Params->DestQueueId);
        return STATUS_INVALID_PARAMETER;
    }
    G7NIC_VPORT_CTX* src = G7Nic_VPortAt(Adapter, Params->SourceVPortId);
    G7NIC_VPORT_CTX* dst = G7Nic_VPortAt(Adapter, Params->DestVPortId);
    if (src == NULL || dst == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  SourceVPortId:%u or DestVPortId:%u invalid\n", n,
                 Params->SourceVPortId, Params->DestVPortId);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG slot = Params->FilterId - 1;
    if (Params->FilterId == 0 || slot >= G7NIC_RX_FILTER_SLOTS) return STATUS_INVALID_PARAMETER;
    G7NIC_VF_CTX* srcVf = src->pVF;
    G7NIC_VF_CTX* dstVf = dst->pVF;
    // Where the filter is must match what NDIS says: a VF's parked copy, or a slot the
    // source owns. A move from a VPort that is not activated would otherwise hand a VF
    // VPort a slot it has no copy of.
    if (srcVf != NULL ? srcVf->VfFilterParams == NULL
                      : (Adapter->RxFilters[slot].OwnerVPort != src || (dstVf != NULL && !Activated(src)))) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  FilterId:%u is not on VPortId:%u\n", n, slot,
                 Params->SourceVPortId);
        return STATUS_INVALID_PARAMETER;
    }
    if (srcVf == NULL) {
        if (Activated(src)) (void)G7Nic_StopVPortFilter(Adapter, src, slot);
        SetBitmaps(src, slot, FALSE);
    }
    if (dstVf != NULL && srcVf == NULL) {
        PNDIS_RECEIVE_FILTER_PARAMETERS copy = Get_FilterParams(Adapter, slot);
        if (copy == NULL) return STATUS_UNSUCCESSFUL;
        // A filter parked before is replaced: its copy goes.
        if (dstVf->VfFilterParams != NULL) NicFreePool(dstVf->VfFilterParams);
        dstVf->VfFilterParams = copy;
        dstVf->VlanId = Get_FilterVlanId(Adapter, slot);
        if (dstVf->VfId < G7NIC_MAX_VFS) Adapter->VSwitch->VfVlanIds[dstVf->VfId] = dstVf->VlanId;
        (void)G7Nic_FreeRxFilter(Adapter, slot, ProgramOf(src));
        Adapter->RxFilters[slot].OwnerVPort = NULL;
        return STATUS_SUCCESS;
    }
    if (srcVf != NULL) {
        if (dstVf != NULL) {
            // From one VF's VPort to another's: the parked copy changes hands, and its
            // VLAN becomes the one the PF tells the new function.
            if (dstVf->VfFilterParams != NULL) NicFreePool(dstVf->VfFilterParams);
            dstVf->VfFilterParams = srcVf->VfFilterParams;
            dstVf->VlanId = srcVf->VlanId;
            if (dstVf->VfId < G7NIC_MAX_VFS) Adapter->VSwitch->VfVlanIds[dstVf->VfId] = (USHORT)dstVf->VlanId;
            srcVf->VfFilterParams = NULL;
            return STATUS_SUCCESS;
        }
        ULONG length = 0;
        if (!G7Nic_RxFilterParamsSize(srcVf->VfFilterParams, 0xFFFFFFFF, &length)) return STATUS_UNSUCCESSFUL;
        const LONG taken = G7Nic_AllocateRxFilter(Adapter, srcVf->VfFilterParams, length, ProgramOf(dst));
        if (taken < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u]  G7Nic_AllocateRxFilter failed SourceVPortId:%u DestVPortId:%u\n", n,
                     Params->SourceVPortId, Params->DestVPortId);
            return STATUS_UNSUCCESSFUL;
        }
        slot = (ULONG)taken;
        NicFreePool(srcVf->VfFilterParams);
        srcVf->VfFilterParams = NULL;
    } else if (src->fvRssEnabled != dst->fvRssEnabled) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                 "[nic%u] SRC vRSS:%u and DST vRSS:%u differ, Re-Allocate the Filter\n", n, (ULONG)src->fvRssEnabled,
                 (ULONG)dst->fvRssEnabled);
        PNDIS_RECEIVE_FILTER_PARAMETERS copy = Get_FilterParams(Adapter, slot);
        if (copy == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  Failed to allocate memory for FilterParam\n", n);
            return STATUS_UNSUCCESSFUL;
        }
        (void)G7Nic_FreeRxFilter(Adapter, slot, ProgramOf(src));
        Adapter->RxFilters[slot].OwnerVPort = NULL;
        ULONG length = 0;
        LONG taken = -1;
        if (G7Nic_RxFilterParamsSize(copy, 0xFFFFFFFF, &length))
            taken = G7Nic_AllocateRxFilter(Adapter, copy, length, ProgramOf(dst));
        NicFreePool(copy);
        if (taken < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u]  G7Nic_AllocateRxFilter failed SourceVPortId:%u DestVPortId:%u\n", n,
                     Params->SourceVPortId, Params->DestVPortId);
            return STATUS_UNSUCCESSFUL;
        }
        slot = (ULONG)taken;
    }
    if (Activated(dst) && SteersHere(dst) && G7Nic_StartVPortFilter(Adapter, dst, slot) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  Filter:%u cannot be started on VPortId:%u\n", n, slot,
                 Params->DestVPortId);
        return STATUS_UNSUCCESSFUL;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId:%u moved from VPortId:%u to VPortId:%u\n", n,
             slot, Params->SourceVPortId, Params->DestVPortId);
    SetBitmaps(dst, slot, TRUE);
    Adapter->RxFilters[slot].OwnerVPort = dst;
    return STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_SetVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] >\n", n);
    auto& m = Request->DATA.METHOD_INFORMATION;
    if (m.InformationBuffer == NULL || m.InputBufferLength < sizeof(NDIS_OBJECT_HEADER))
        return NDIS_STATUS_INVALID_LENGTH;
    const auto* params = (const NDIS_RECEIVE_FILTER_PARAMETERS*)m.InformationBuffer;
    if (params->Header.Revision < 2) return NDIS_STATUS_NOT_SUPPORTED;
    if (params->Header.Size < kSetMinimum || m.InputBufferLength < kSetMinimum) return NDIS_STATUS_INVALID_LENGTH;
    m.BytesRead = kSetMinimum;
    NTSTATUS status = _NicSetVPortFilter(Adapter, params, m.InputBufferLength);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return (NDIS_STATUS)status;
}

NDIS_STATUS G7Nic_ClearVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    auto& set = Request->DATA.SET_INFORMATION;
    if (Request->Header.Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    set.BytesNeeded = kClearSize;
    if (set.InformationBuffer == NULL || set.InformationBufferLength < kClearSize) return NDIS_STATUS_INVALID_LENGTH;
    set.BytesRead = kClearSize;
    const auto* params = (const NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS*)set.InformationBuffer;
    NTSTATUS status = _NicVPortClearFilter(Adapter, params->FilterId);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return (NDIS_STATUS)status;
}

NDIS_STATUS G7Nic_MoveVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    auto& set = Request->DATA.SET_INFORMATION;
    if (Request->Header.Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    set.BytesNeeded = kMoveSize;
    if (set.InformationBuffer == NULL || set.InformationBufferLength < kMoveSize) return NDIS_STATUS_INVALID_LENGTH;
    set.BytesRead = kMoveSize;
    NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS params;
    memcpy(&params, set.InformationBuffer, sizeof(params));
    NTSTATUS status = _NicVPortMoveFilter(Adapter, &params);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] <\n", n);
    return (NDIS_STATUS)status;
}
