// PacketDirect receive filters: one receive-filter slot's IPv4 and IPv6 L2 filters
// steered to a given ingress queue (a PacketDirect queue's, or back to the adapter
// queue it stood in for), and the filters of a VPort queue pair moved as a whole.
// The routines wait for the firmware's filter replies: PASSIVE_LEVEL.
#include "nic/trace_log.h"

#include "virt/packet_direct.h"

#include "iwarp/rx_filter.h"
#include "nic/adapter.h"

namespace {

// A PD filter's entry the firmware never answered counts as refused on a start and is
// let go on a stop.
constexpr G7NIC_L2_FILTER_USER kPdFilters = {TRACE_FLAG_PD, "PD ", false};

ULONG _LowestBit(ULONG64 Mask)
{
    ULONG b = 0;
    while (((Mask >> b) & 1) == 0) b++;
    return b;
}

// Stops every filter of Bitmap and starts it again on IngressId.
NTSTATUS _MoveFilters(NicCtx* Adapter, ULONG64 Bitmap, ULONG IngressId)
{
    for (ULONG64 rest = Bitmap; rest != 0; rest &= rest - 1) {
        const ULONG slot = _LowestBit(rest);
        if (slot >= G7NIC_RX_FILTER_SLOTS) break;
        if (G7Nic_StopPDFilter(Adapter, slot) != 0) return STATUS_UNSUCCESSFUL;
        if (G7Nic_StartPDFilter(Adapter, IngressId, slot) != 0) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

}  // namespace

int G7Nic_StartPDFilter(NicCtx* Adapter, ULONG IngressId, ULONG Slot)
{
    return G7Nic_StartL2FilterPair(Adapter, Slot, IngressId, kPdFilters);
}

int G7Nic_StopPDFilter(NicCtx* Adapter, ULONG Slot) { return G7Nic_StopL2FilterPair(Adapter, Slot, kPdFilters); }

NTSTATUS G7Nic_MovePDFiltersToQueue(NicCtx* Adapter, NicRespQue* Queue, ULONG IngressId)
{
    return _MoveFilters(Adapter, Queue->VmqMacFilterBitmap, IngressId);
}

NTSTATUS G7Nic_MovePDFiltersBack(NicCtx* Adapter, NicRespQue* Queue)
{
    return _MoveFilters(Adapter, Queue->VmqMacFilterBitmap, Queue->Header.AbsQueueId);
}
