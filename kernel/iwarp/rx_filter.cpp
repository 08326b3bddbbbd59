// The receive filters of the receive-filter slots.
#include "nic/trace_log.h"

#include "iwarp/rx_filter.h"

#include "iwarp/filter.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "virt/vport_vi.h"

namespace {

// NDIS_RECEIVE_FILTER_PARAMETERS: its Flags word follows the 4-byte object header; bit
// 1 marks a filter on the inner MAC of encapsulated frames.
constexpr ULONG kFilterParamsFlags = 4;
constexpr ULONG kFilterInnerMac = 0x2;

const char* Family(int Ipv6) { return Ipv6 != 0 ? "ipv6" : "ipv4"; }

// VMQ and VPort queues: a reply that never comes fails the start or stop.
constexpr G7NIC_L2_FILTER_USER kQueueFilters = {TRACE_FLAG_VMQ, "", true};

// A slot without saved parameters counts as a plain filter, so the VI start and stop then take the
// ordinary MAC path.
bool InnerMac(const G7NIC_RX_FILTER* Slot)
{
    if (Slot->SavedParams == NULL) return false;
    ULONG flags;
    // The word is copied out byte by byte because the saved block is reached through a plain byte
    // offset, and the copy needs no alignment of the source.
    RtlCopyMemory(&flags, (const UCHAR*)Slot->SavedParams + kFilterParamsFlags, sizeof(flags));
    return (flags & kFilterInnerMac) != 0;
}

}  // namespace

// The sign of the result carries the meaning: a negative value is a missing answer, anything else
// is the entry's state word. An index without an entry yields 0, which has no valid bit, so a
// start counts it as refused while a stop counts it as answered.
LONG G7Nic_WaitFilterNotPending(NicCtx* Adapter, ULONG Index, const G7NIC_L2_FILTER_USER& User)
{
    filter_entry* entry = G7Nic_FilterEntry(&Adapter->Common, Index);
    if (entry == NULL) return 0;
    for (ULONG polls = 0;; polls++) {
        // Exchanging 0 for 0 leaves the value as it is and serves as an atomic read of a word that
        // the reply path can change meanwhile.
        const LONG state = InterlockedCompareExchange(&entry->State, 0, 0);
        if ((state & FILTER_STATE_PENDING) == 0) return state;
        // The limit is tested after the state is read, so the last sleep is still followed by one
        // more look at the entry. The counter equals the sleeps already done, which is why the
        // trace can multiply it by the interval.
        if (polls == G7NIC_FILTER_POLL_LIMIT) {
            G7_TRACE(TRACE_LEVEL_ERROR, User.TraceFlag, "[nic%u] %sFilter:%u still pending after %u us",
                     G7Nic_AdapterNumber(Adapter), User.Label, Index, polls * G7NIC_FILTER_POLL_INTERVAL_US);
            // The caller lets the entry and its id go: whatever the adapter answers later
            // must leave the entry free and no filter steering to a queue that is gone.
            G7Nic_AbandonFilter(&Adapter->Common, Index);
            return -1;
        }
        NdisMSleep(G7NIC_FILTER_POLL_INTERVAL_US);
    }
}

// Programs one family at a time and waits for its answer before going on to the next. A creation
// error, or a missing answer that the user treats as fatal, ends the work at once; a refusal is
// only remembered, so the other family is still tried. Started is set only when both entries came
// back valid.
int G7Nic_StartL2FilterPair(NicCtx* Adapter, ULONG Slot, ULONG IngressId, const G7NIC_L2_FILTER_USER& User)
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
        G7_TRACE(TRACE_LEVEL_INFORMATION, User.TraceFlag,
                 "[nic%u] Start %sFilterId(%s):%u  Mac:%02x-%02x-%02x-%02x-%02x-%02x idx=%d vlan=%u", n, User.Label,
                 Family(ipv6), id, m[0], m[1], m[2], m[3], m[4], m[5], f->DestIdx, f->VlanId);
        // Both families pass the same DestIdx, so the slot's MAC entry must have been set up
        // before this call.
        const int rc = G7Nic_CreateL2Filter(&Adapter->Common, id, IngressId, (ULONG)f->DestIdx, 0, 0, ipv6);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, User.TraceFlag, "[nic%u] G7Nic_CreateL2Filter(%d) failed %d", n, (int)id, rc);
            return rc;
        }
        const LONG state = G7Nic_WaitFilterNotPending(Adapter, id, User);
        // With UnansweredFails false, a missing answer falls through to the refusal branch below:
        // the result becomes -1 and the loop continues.
        if (state < 0 && User.UnansweredFails) return -110;
        // The sign has to be tested before the bit, because -1 has every bit set and would
        // otherwise read as a valid filter.
        if (state >= 0 && (state & FILTER_STATE_VALID) != 0) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, User.TraceFlag, "[nic%u] %sFilter:%u started on QueId: %u", n,
                     User.Label, id, IngressId);
        } else {
            G7_TRACE(TRACE_LEVEL_ERROR, User.TraceFlag, "[nic%u] G7Iwarp_FilterRpl(%d) returned error", n, (int)id);
            result = -1;
        }
    }
    if (result >= 0) f->Started = 1;
    return result;
}

// Both entries are worked through whatever happens to the first, so an IPv4 error does not leave
// the IPv6 entry untouched. The result is overwritten on each pass, while a missing answer is
// remembered across both.
int G7Nic_StopL2FilterPair(NicCtx* Adapter, ULONG Slot, const G7NIC_L2_FILTER_USER& User)
{
    if (Slot >= G7NIC_RX_FILTER_SLOTS) return -22;
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const UCHAR* m = f->Destination;
    int result = 0;
    bool unanswered = false;
    for (int ipv6 = 0; ipv6 <= 1; ipv6++) {
        const ULONG id = (ULONG)(ipv6 != 0 ? f->Ftid6 : f->Ftid);
        // The slot stops counting as started before the delete is requested, not once it has been
        // answered.
        f->Started = 0;
        G7_TRACE(TRACE_LEVEL_INFORMATION, User.TraceFlag,
                 "[nic%u] Stop %sFilter(%s): %u Mac:%02x-%02x-%02x-%02x-%02x-%02x idx=%d vlan=%u", n, User.Label,
                 Family(ipv6), id, m[0], m[1], m[2], m[3], m[4], m[5], f->DestIdx, f->VlanId);
        result = G7Nic_RemoveFilter(&Adapter->Common, id);
        if (result != 0)
            G7_TRACE(TRACE_LEVEL_ERROR, User.TraceFlag, "[nic%u] G7Nic_RemoveFilter(%d) returned %d", n, (int)id,
                     result);
        // The wait runs even after a failed removal, and returns on its first look if nothing is
        // outstanding for the entry.
        if (G7Nic_WaitFilterNotPending(Adapter, id, User) < 0) unanswered = true;
        G7_TRACE(TRACE_LEVEL_INFORMATION, User.TraceFlag, "[nic%u] %sFilter:%u stopped", n, User.Label, id);
    }
    // A missing answer from either family takes precedence over the last removal's result, but
    // only for a user that asked for it; for others it shows in the trace alone.
    return unanswered && User.UnansweredFails ? -110 : result;
}

int G7Nic_StartFilter(NicCtx* Adapter, NicRespQue* Queue, ULONG Slot)
{
    // The filter is given the queue's absolute id, and kQueueFilters makes a missing answer fail
    // the start with -110.
    return G7Nic_StartL2FilterPair(Adapter, Slot, Queue->Header.AbsQueueId, kQueueFilters);
}

int G7Nic_StopFilter(NicCtx* Adapter, ULONG Slot) { return G7Nic_StopL2FilterPair(Adapter, Slot, kQueueFilters); }

// Two kinds of MAC entry can back the slot, and both calls answer a negative error or the index of
// the entry. That index is kept in DestIdx, where G7Nic_StopViFilter finds it; on an error the
// slot's DestIdx and Started stay as they were.
int G7Nic_StartViFilter(NicCtx* Adapter, ULONG Slot, G7NIC_VPORT_CTX* VPort)
{
    if (Slot >= G7NIC_RX_FILTER_SLOTS) return -22;
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    CommonCtx* common = &Adapter->Common;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const UCHAR* m = f->Destination;
    const USHORT vi = G7Nic_GetVPortCtxViId(VPort);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%u] Start FilterId:%u on Vi:%u Mac:%02x-%02x-%02x-%02x-%02x-%02x idx=%d vlan=%u", n, Slot, vi, m[0],
             m[1], m[2], m[3], m[4], m[5], f->DestIdx, f->VlanId);
    // A VPort without a VI of its own has nothing to steer to.
    if (vi == 0) return -22;
    int rc;
    if (G7Nic_ChipGeneration(common) == G7NIC_CHIP_G9 && InnerMac(f)) {
        static const UCHAR kAllOnes[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        rc = G7Nic_VbdAllocRawMacFilt(common, vi, 0, 0, 0, 0, 0, f->Destination, (PVOID)kAllOnes);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %d G7_ALLOC_RAW_MAC_FILT returned %d for DestIdx %d",
                     n, (int)Slot, rc, f->DestIdx);
            return rc;
        }
    } else {
        UCHAR smt = 0;
        // The slot's present DestIdx goes in and the index now in use comes back. After
        // G7Nic_StopViFilter it is -1, so a restart does not name an entry already given back.
        rc = G7Nic_VbdChangeMac(common, vi, f->DestIdx, f->Destination, 0, &smt);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u G7_CHANGE_MAC returned %d for DestIdx %d",
                     n, Slot, rc, f->DestIdx);
            return rc;
        }
        // Only this path learns an SMT index; the raw inner-MAC path leaves the VPort's value
        // alone.
        G7Nic_SetVPortCtxSmtIdx(VPort, smt);
    }
    f->DestIdx = rc;
    f->Started = 1;
    return 0;
}

int G7Nic_StopViFilter(NicCtx* Adapter, ULONG Slot, USHORT ViId)
{
    if (Slot >= G7NIC_RX_FILTER_SLOTS) return -22;
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    CommonCtx* common = &Adapter->Common;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const UCHAR* m = f->Destination;
    f->Started = 0;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%u] Stop Filter:%u on Vi:%u Mac:%02x-%02x-%02x-%02x-%02x-%02x idx=%d vlan=%u", n, Slot, ViId, m[0],
             m[1], m[2], m[3], m[4], m[5], f->DestIdx, f->VlanId);
    // This must decide as G7Nic_StartViFilter did, since a raw entry and an ordinary one are given
    // back by different calls. The slot's SavedParams therefore have to stay unchanged from start
    // to stop.
    if (G7Nic_ChipGeneration(common) == G7NIC_CHIP_G9 && InnerMac(f)) {
        G7Nic_VbdFreeRawMacFilt(common, ViId, (ULONG)f->DestIdx, 0);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u Free INNER mac lookup filter idx: %d",
                 n, Slot, f->DestIdx);
    } else if (f->DestIdx >= 0) {
        // The call takes parallel arrays of addresses and indexes, so a single entry is passed as
        // arrays of one.
        const UCHAR* addresses[1] = {f->Destination};
        ULONG index = (ULONG)f->DestIdx;
        G7Nic_VbdFreeMacFilt(common, ViId, 1, 0, addresses, &index);
    }
    // Forgetting the index makes a repeated stop of an ordinary filter skip the free, as the test
    // above accepts only indexes from 0 up.
    f->DestIdx = -1;
    return 0;
}
