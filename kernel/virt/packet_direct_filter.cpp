// PacketDirect receive filters: one receive-filter slot's IPv4 and IPv6 L2 filters
// steered to a given ingress queue (a PacketDirect queue's, or back to the adapter
// queue it stood in for), and the filters of a VPort queue pair moved as a whole.
// The routines wait for the firmware's filter replies: PASSIVE_LEVEL.
#include "nic/trace_log.h"

#include "virt/packet_direct.h"

#include "iwarp/filter.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"

namespace {

const char* Family(int Ipv6) { return Ipv6 != 0 ? "ipv6" : "ipv4"; }

// The entry's state once the firmware answered, or -1 when no answer came within the
// poll limit (a lost reply must not hold the OID path forever).
LONG _WaitNotPending(NicCtx* Adapter, ULONG Index)
{
    filter_entry* entry = G7Nic_FilterEntry(&Adapter->Common, Index);
    if (entry == NULL) return 0;
    for (ULONG polls = 0;; polls++) {
        const LONG state = InterlockedCompareExchange(&entry->State, 0, 0);
        if ((state & FILTER_STATE_PENDING) == 0) return state;
        if (polls == G7NIC_FILTER_POLL_LIMIT) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] PD Filter:%u still pending after %u us",
                     G7Nic_AdapterNumber(Adapter), Index, polls * G7NIC_FILTER_POLL_INTERVAL_US);
            return -1;
        }
        NdisMSleep(G7NIC_FILTER_POLL_INTERVAL_US);
    }
}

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
    if (Slot >= G7NIC_RX_FILTER_SLOTS) return -22;
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const UCHAR* m = f->Destination;
    // Both families must steer: an IPv4 entry the firmware refused is a failure even
    // when the IPv6 entry after it is accepted, and the slot is then not started.
    int result = 0;
    for (int ipv6 = 0; ipv6 <= 1; ipv6++) {
        const ULONG id = (ULONG)(ipv6 != 0 ? f->Ftid6 : f->Ftid);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD,
                 "[nic%u] Start PD FilterId(%s):%u  Mac:%02x-%02x-%02x-%02x-%02x-%02x idx=%d vlan=%u", n, Family(ipv6),
                 id, m[0], m[1], m[2], m[3], m[4], m[5], f->DestIdx, f->VlanId);
        const int rc = G7Nic_CreateL2Filter(&Adapter->Common, id, IngressId, (ULONG)f->DestIdx, 0, 0, ipv6);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] G7Nic_CreateL2Filter(%d) failed %d", n, (int)id, rc);
            return rc;
        }
        const LONG state = _WaitNotPending(Adapter, id);
        if (state >= 0 && (state & FILTER_STATE_VALID) != 0) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u] PD Filter:%u started on QueId: %u", n, id,
                     IngressId);
        } else {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] G7Iwarp_FilterRpl(%d) returned error", n, (int)id);
            result = -1;
        }
    }
    if (result >= 0) f->Started = 1;
    return result;
}

int G7Nic_StopPDFilter(NicCtx* Adapter, ULONG Slot)
{
    if (Slot >= G7NIC_RX_FILTER_SLOTS) return -22;
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const UCHAR* m = f->Destination;
    int result = 0;
    for (int ipv6 = 0; ipv6 <= 1; ipv6++) {
        const ULONG id = (ULONG)(ipv6 != 0 ? f->Ftid6 : f->Ftid);
        f->Started = 0;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD,
                 "[nic%u] Stop PD Filter(%s): %u Mac:%02x-%02x-%02x-%02x-%02x-%02x idx=%d vlan=%u", n, Family(ipv6),
                 id, m[0], m[1], m[2], m[3], m[4], m[5], f->DestIdx, f->VlanId);
        result = G7Nic_RemoveFilter(&Adapter->Common, id);
        if (result != 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] G7Nic_RemoveFilter(%d) returned %d", n, (int)id,
                     result);
        (void)_WaitNotPending(Adapter, id);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u] PD Filter:%u stopped", n, id);
    }
    return result;
}

NTSTATUS G7Nic_MovePDFiltersToQueue(NicCtx* Adapter, NicRespQue* Queue, ULONG IngressId)
{
    return _MoveFilters(Adapter, Queue->VmqMacFilterBitmap, IngressId);
}

NTSTATUS G7Nic_MovePDFiltersBack(NicCtx* Adapter, NicRespQue* Queue)
{
    return _MoveFilters(Adapter, Queue->VmqMacFilterBitmap, Queue->Header.AbsQueueId);
}
