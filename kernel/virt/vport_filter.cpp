// Receive filters on the VPorts of the NIC switch: set, cleared and moved between
// VPorts in the adapter's shared filter slots. A filter on a VF's VPort (moved or set
// there) is parked in the VF record, one per VF, with its VLAN, which the VF takes as
// its own, until NDIS moves it back, clears it or deletes the VPort. NDIS serialises
// these OIDs; the receive path reads slots and bitmaps without a lock.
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

// A filter is started only on a host VPort whose pairs run: after a failed activation
// or a refused pair count the state says activated while its first pair has no queue,
// and a filter started there would steer to whatever queue has id 0.
BOOLEAN Steers(const G7NIC_VPORT_CTX* VPort)
{
    return SteersHere(VPort) && Activated(VPort) && ReadNoFence(&VPort->fQPairEnabled) != 0;
}

// A filter that would have started at once but for the VPort's pairs: remembered, so
// that the activation which builds them starts it.
void HoldBackIfActivated(G7NIC_VPORT_CTX* VPort, ULONG Slot)
{
    if (SteersHere(VPort) && Activated(VPort)) VPort->HeldBackFilters |= 1ULL << Slot;
}

BOOLEAN Started(const NicCtx* Adapter, ULONG Slot) { return Adapter->RxFilters[Slot].Started != 0; }

// The VF whose parked filter NDIS knows as FilterId, if any.
G7NIC_VF_CTX* ParkedHolder(NicCtx* Adapter, ULONG FilterId)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL) return NULL;
    for (ULONG i = 0; i < G7NIC_MAX_VFS; i++) {
        G7NIC_VF_CTX* vf = sw->VfTable[i];
        if (vf != NULL && vf->VfFilterParams != NULL && vf->VfFilterParams->FilterId == FilterId) return vf;
    }
    return NULL;
}

// Parks a filter copy (a pool block the VF record now owns) with its VLAN on Vf.
void Park(NicCtx* Adapter, G7NIC_VF_CTX* Vf, PNDIS_RECEIVE_FILTER_PARAMETERS Copy, USHORT VlanId)
{
    Vf->VfFilterParams = Copy;
    Vf->VlanId = VlanId;
    if (Vf->VfId < G7NIC_MAX_VFS) Adapter->VSwitch->VfVlanIds[Vf->VfId] = VlanId;
}

// The VF's parked filter goes, and with it the VLAN the PF hands the function.
void Unpark(NicCtx* Adapter, G7NIC_VF_CTX* Vf)
{
    if (Vf->VfFilterParams != NULL) NicFreePool(Vf->VfFilterParams);
    Vf->VfFilterParams = NULL;
    Vf->VlanId = 0;
    if (Vf->VfId < G7NIC_MAX_VFS) Adapter->VSwitch->VfVlanIds[Vf->VfId] = 0;
}

void SetBitmaps(G7NIC_VPORT_CTX* VPort, ULONG Slot, BOOLEAN On)
{
    if (!On) VPort->HeldBackFilters &= ~(1ULL << Slot);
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

// A filter set on a VF's VPort: parked as one moved there is, taking no slot and no
// entry of the PF's tables. The slot is taken only to read the filter as the hardware
// would (its destination and VLAN), without its hardware resources, and given back.
static NTSTATUS _NicParkVPortFilter(NicCtx* Adapter, G7NIC_VF_CTX* Vf, const NDIS_RECEIVE_FILTER_PARAMETERS* Params,
                                    ULONG Length)
{
    const ULONG n = Number(Adapter);
    if (Vf->VfFilterParams != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] VFId: %u holds FilterId: %u already\n", n, Vf->VfId,
                 Vf->VfFilterParams->FilterId);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG slot = Params->FilterId - 1;
    if (Params->FilterId == 0 || slot >= G7NIC_RX_FILTER_SLOTS || Adapter->RxFilters[slot].UsageCount != 0)
        return STATUS_INVALID_PARAMETER;
    if (G7Nic_AllocateRxFilter(Adapter, Params, Length, 0) < 0) return STATUS_UNSUCCESSFUL;
    PNDIS_RECEIVE_FILTER_PARAMETERS copy = Get_FilterParams(Adapter, slot);
    const USHORT vlan = Get_FilterVlanId(Adapter, slot);
    (void)G7Nic_FreeRxFilter(Adapter, slot, 0);
    if (copy == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    Park(Adapter, Vf, copy, vlan);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u parked for VFId: %u\n", n,
             Params->FilterId, Vf->VfId);
    return STATUS_SUCCESS;
}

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
    if (ParkedHolder(Adapter, Params->FilterId) != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u is parked on a VF\n", n, Params->FilterId);
        return STATUS_INVALID_PARAMETER;
    }
    G7NIC_VF_CTX* vf = vport->pVF;
    if (vf != NULL) return _NicParkVPortFilter(Adapter, vf, Params, Length);
    const ULONG program = ProgramOf(vport);
    const LONG slot = G7Nic_AllocateRxFilter(Adapter, Params, Length, program);
    if (slot < 0) return STATUS_UNSUCCESSFUL;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u allocated on VPortId: %u\n", n,
             (ULONG)slot, Params->VPortId);
    if (Steers(vport)) {
        if (G7Nic_StartVPortFilter(Adapter, vport, (ULONG)slot) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u cannot be started on VPortId: %u\n", n,
                     (ULONG)slot, Params->VPortId);
            (void)G7Nic_FreeRxFilter(Adapter, (ULONG)slot, program);
            return STATUS_UNSUCCESSFUL;
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u started on VPortId: %u\n", n,
                 (ULONG)slot, Params->VPortId);
    } else {
        HoldBackIfActivated(vport, (ULONG)slot);
    }
    SetBitmaps(vport, (ULONG)slot, TRUE);
    Adapter->RxFilters[slot].OwnerVPort = vport;
    return STATUS_SUCCESS;
}

NTSTATUS _NicVPortClearFilter(NicCtx* Adapter, ULONG FilterId)
{
    const ULONG slot = FilterId - 1;
    if (FilterId == 0 || slot >= G7NIC_RX_FILTER_SLOTS) return STATUS_INVALID_PARAMETER;
    if (Adapter->RxFilters[slot].OwnerVPort == NULL) {
        // A filter parked on a VF has no slot: its copy and VLAN go.
        G7NIC_VF_CTX* vf = ParkedHolder(Adapter, FilterId);
        if (vf == NULL) return STATUS_INVALID_PARAMETER;
        Unpark(Adapter, vf);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u]  FilterId: %u parked for VFId: %u freed\n",
                 Number(Adapter), FilterId, vf->VfId);
        return STATUS_SUCCESS;
    }
    G7NIC_VPORT_CTX* owner = Adapter->RxFilters[slot].OwnerVPort;
    if (SteersHere(owner) && Started(Adapter, slot)) (void)G7Nic_StopVPortFilter(Adapter, owner, slot);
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
    // A VF's VPort: the filter parked for it goes too, or the PF would go on handing the
    // function its VLAN.
    if (VPort->pVF != NULL) Unpark(Adapter, VPort->pVF);
}

void G7Nic_VPortFiltersPowerDown(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    if (VPort->pVF != NULL) return;
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++) {
        if (Adapter->RxFilters[slot].OwnerVPort != VPort) continue;
        // NDIS was told it steers: it starts again once the pairs run after power-up.
        if (Started(Adapter, slot)) {
            (void)G7Nic_StopVPortFilter(Adapter, VPort, slot);
            VPort->HeldBackFilters |= 1ULL << slot;
        }
        if (ProgramOf(VPort) != 0) G7Nic_DropRxFilterHardware(Adapter, slot);
    }
}

void G7Nic_VPortFiltersPowerUp(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    if (VPort->pVF != NULL || ProgramOf(VPort) == 0) return;
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++) {
        if (Adapter->RxFilters[slot].OwnerVPort != VPort || G7Nic_RebuildRxFilterHardware(Adapter, slot)) continue;
        // A filter whose entries cannot be taken again goes, its slot with it: nothing
        // could clear it later.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u dropped from VPortId: %u at power-up\n",
                 Number(Adapter), slot + 1, VPort->Params.VPortId);
        (void)G7Nic_FreeRxFilter(Adapter, slot, 0);
        SetBitmaps(VPort, slot, FALSE);
        Adapter->RxFilters[slot].OwnerVPort = NULL;
    }
}

// Takes the filter's slot again from its parameters, programmed as VPort programs; the
// slot, or -1.
static LONG _Reallocate(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, G7NIC_VPORT_CTX* VPort)
{
    ULONG length = 0;
    if (!G7Nic_RxFilterParamsSize(Params, 0xFFFFFFFF, &length)) return -1;
    return G7Nic_AllocateRxFilter(Adapter, Params, length, ProgramOf(VPort));
}

// A refused move of a host VPort's filter: it goes back to the source VPort, taken again
// from Params when the move gave its slot up, and started there again, or held back as
// a filter is that cannot start yet. Only when the slot cannot be taken again (no memory
// or address entry left) is the filter gone, with nothing of it kept.
static void _PutBack(NicCtx* Adapter, G7NIC_VPORT_CTX* Src, ULONG Slot, const NDIS_RECEIVE_FILTER_PARAMETERS* Params)
{
    if (Params != NULL && _Reallocate(Adapter, Params, Src) < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u cannot be put back on VPortId: %u\n",
                 Number(Adapter), Slot + 1, Src->Params.VPortId);
        return;
    }
    SetBitmaps(Src, Slot, TRUE);
    Adapter->RxFilters[Slot].OwnerVPort = Src;
    if (!Steers(Src) || G7Nic_StartVPortFilter(Adapter, Src, Slot) != 0) HoldBackIfActivated(Src, Slot);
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
    // Where the filter is must match what NDIS says: the copy parked on the source VF
    // under that FilterId, or a slot the source owns. A move from a VPort that is not
    // activated would otherwise hand a VF VPort a slot it has no copy of.
    const BOOLEAN onSource =
        srcVf != NULL ? srcVf->VfFilterParams != NULL && srcVf->VfFilterParams->FilterId == Params->FilterId
                      : Adapter->RxFilters[slot].OwnerVPort == src && (dstVf == NULL || Activated(src));
    if (!onSource) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  FilterId:%u is not on VPortId:%u\n", n, slot,
                 Params->SourceVPortId);
        return STATUS_INVALID_PARAMETER;
    }
    // A VF holds one parked filter: a second would lose the first.
    if (dstVf != NULL && dstVf != srcVf && dstVf->VfFilterParams != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] VFId: %u holds FilterId: %u already\n", n,
                 dstVf->VfId, dstVf->VfFilterParams->FilterId);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Taken back by a host VPort, a parked filter needs its slot free.
    if (srcVf != NULL && dstVf == NULL && Adapter->RxFilters[slot].UsageCount != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  FilterId:%u is in use on the adapter\n", n, slot);
        return STATUS_INVALID_PARAMETER;
    }
    if (dstVf == srcVf && srcVf != NULL) return STATUS_SUCCESS;
    if (srcVf == NULL) {
        if (Started(Adapter, slot)) (void)G7Nic_StopVPortFilter(Adapter, src, slot);
        SetBitmaps(src, slot, FALSE);
    }
    if (dstVf != NULL && srcVf == NULL) {
        PNDIS_RECEIVE_FILTER_PARAMETERS copy = Get_FilterParams(Adapter, slot);
        if (copy == NULL) {
            _PutBack(Adapter, src, slot, NULL);
            return STATUS_UNSUCCESSFUL;
        }
        Park(Adapter, dstVf, copy, Get_FilterVlanId(Adapter, slot));
        (void)G7Nic_FreeRxFilter(Adapter, slot, ProgramOf(src));
        Adapter->RxFilters[slot].OwnerVPort = NULL;
        return STATUS_SUCCESS;
    }
    // A host VPort's filter whose slot must be taken again for the destination's way of
    // programming: its parameters, kept until the move is done so that a refusal can put
    // it back.
    PNDIS_RECEIVE_FILTER_PARAMETERS moved = NULL;
    if (srcVf != NULL) {
        if (dstVf != NULL) {
            // From one VF's VPort to another's: the parked copy changes hands, and its
            // VLAN becomes the one the PF tells the new function.
            Park(Adapter, dstVf, srcVf->VfFilterParams, (USHORT)srcVf->VlanId);
            srcVf->VfFilterParams = NULL;
            Unpark(Adapter, srcVf);
            return STATUS_SUCCESS;
        }
        // The copy stays parked until the filter runs on the host VPort: a refused move
        // leaves it where NDIS still sees it.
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
    } else if (src->fvRssEnabled != dst->fvRssEnabled) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                 "[nic%u] SRC vRSS:%u and DST vRSS:%u differ, Re-Allocate the Filter\n", n, (ULONG)src->fvRssEnabled,
                 (ULONG)dst->fvRssEnabled);
        moved = Get_FilterParams(Adapter, slot);
        if (moved == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  Failed to allocate memory for FilterParam\n", n);
            _PutBack(Adapter, src, slot, NULL);
            return STATUS_UNSUCCESSFUL;
        }
        (void)G7Nic_FreeRxFilter(Adapter, slot, ProgramOf(src));
        Adapter->RxFilters[slot].OwnerVPort = NULL;
        if (_Reallocate(Adapter, moved, dst) < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u]  G7Nic_AllocateRxFilter failed SourceVPortId:%u DestVPortId:%u\n", n,
                     Params->SourceVPortId, Params->DestVPortId);
            _PutBack(Adapter, src, slot, moved);
            NicFreePool(moved);
            return STATUS_UNSUCCESSFUL;
        }
    }
    if (Steers(dst)) {
        if (G7Nic_StartVPortFilter(Adapter, dst, slot) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  Filter:%u cannot be started on VPortId:%u\n", n,
                     slot, Params->DestVPortId);
            // The move is refused as a whole: the filter goes back where NDIS still sees
            // it, parked on the source VF or owned by the source VPort, and the slot, its
            // address entry and filter ids taken for the destination are given back.
            // (With the same way of programming, the slot was the source's all along.)
            if (srcVf != NULL || moved != NULL) (void)G7Nic_FreeRxFilter(Adapter, slot, ProgramOf(dst));
            if (srcVf == NULL) _PutBack(Adapter, src, slot, moved);
            if (moved != NULL) NicFreePool(moved);
            return STATUS_UNSUCCESSFUL;
        }
    } else {
        HoldBackIfActivated(dst, slot);
    }
    if (srcVf != NULL) Unpark(Adapter, srcVf);
    if (moved != NULL) NicFreePool(moved);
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
