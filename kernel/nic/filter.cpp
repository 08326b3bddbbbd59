// The packet filter and the multicast list.
#include "nic/trace_log.h"

#include "nic/filter.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"

namespace {

// Command 13 names an address that got no exact-match entry with all ones; the
// adapter keeps the index in 16 bits.
constexpr ULONG kNoMacEntry = 0xFFFFFFFF;
// Doubles as the "no entry" mark in the stored list, so a real index must stay below it.
constexpr USHORT kNoMacEntry16 = 0xFFFF;

// Only the exact value 1 counts as enabled.
UCHAR DcbFlag(const NicCtx* Adapter) { return Adapter->Config.QOSEnable == 1 ? 1 : 0; }

// Reduces a filter bit to 0 or 1, since the receive-mode call also takes -1, which is passed here
// for settings this code does not choose.
LONG Bit(ULONG Filter, ULONG Type) { return (Filter & Type) != 0 ? 1 : 0; }

// The bus's view of the stored per-slot indexes, and back.
void WidenIndexes(const NicCtx* Adapter, ULONG* Indexes)
{
    for (ULONG i = 0; i < Adapter->MulticastCount; i++) {
        const USHORT index = Adapter->MulticastFilterIndex[i];
        // Plain widening would turn the mark into index 65535. So 0xFFFF becomes 0xFFFFFFFF, while
        // 0x0012 stays 0x12.
        Indexes[i] = index == kNoMacEntry16 ? kNoMacEntry : index;
    }
}

void StoreIndexes(NicCtx* Adapter, const ULONG* Indexes)
{
    for (ULONG i = 0; i < Adapter->MulticastCount; i++)
        Adapter->MulticastFilterIndex[i] = Indexes[i] == kNoMacEntry ? kNoMacEntry16 : (USHORT)Indexes[i];
}

// Hands out pointers into the adapter's own list, not copies, so the list must not change until
// the bus call is done. The caller's array must have room for MulticastCount entries.
void AddressList(NicCtx* Adapter, const UCHAR** Addresses)
{
    for (ULONG i = 0; i < Adapter->MulticastCount; i++) Addresses[i] = Adapter->MulticastList[i];
}

}  // namespace

// Works in a fixed order: multicast list, receive mode, VI enable state, and last the stored
// filter. Since PacketFilter changes only after the bus has accepted everything, repeating a
// failed request is not mistaken for "already set". Call it with the receive-filter lock held.
NDIS_STATUS G7Nic_NicSetFilter(NicCtx* Adapter, ULONG Filter)
{
    // An unchanged filter does not reprogram the multicast list, so a change to the list alone
    // needs its own free and alloc calls.
    if (Filter == Adapter->PacketFilter) return NDIS_STATUS_SUCCESS;
    // Source routing (0x10) lies outside the mask 0x2F and is refused before anything is touched.
    if ((Filter & ~G7NIC_PACKET_FILTER_SUPPORTED) != 0) return NDIS_STATUS_NOT_SUPPORTED;

    const ULONG number = G7Nic_AdapterNumber(Adapter);
    const LONG promiscuous = Bit(Filter, NDIS_PACKET_TYPE_PROMISCUOUS);
    const LONG allMulticast = Bit(Filter, NDIS_PACKET_TYPE_ALL_MULTICAST);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%d] packet filter set to %#x (p:%d,b:%d,ma:%d,m:%d,u:%d)\n",
             number, Filter, promiscuous, Bit(Filter, NDIS_PACKET_TYPE_BROADCAST), allMulticast,
             Bit(Filter, NDIS_PACKET_TYPE_MULTICAST), Bit(Filter, NDIS_PACKET_TYPE_DIRECTED));

    // The list's own failures are logged where they happen; the filter goes on.
    if ((Filter & (NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST)) != 0) {
        // Removal comes first because the allocation overwrites the stored hash and indexes, which
        // are needed to name what is programmed now.
        G7Nic_NicFreeMulticastList(Adapter);
        G7Nic_NicAllocMulticastList(Adapter);
    } else {
        G7Nic_NicFreeMulticastList(Adapter);
    }

    CommonCtx* common = &Adapter->Common;
    const USHORT vi = common->LldPort.ViId;
    int rc;
    if (allMulticast) {
        // Off first, so that the mode below is a change the adapter acts on.
        rc = G7Nic_VbdSetRxMode(common, vi, -1, -1, 0, -1, -1, 1);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] set rx mcast(fmcastall) mode failed %d", number, rc);
            return NDIS_STATUS_FAILURE;
        }
    }
    // Promiscuous mode implies broadcast: a filter of 0x20 alone sets both, while directed (0x01)
    // alone sets neither.
    const LONG broadcast = (Filter & (NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS)) != 0 ? 1 : 0;
    rc = G7Nic_VbdSetRxMode(common, vi, -1, promiscuous, allMulticast, broadcast, -1, 1);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] set rx mcast mode failed %d", number, rc);
        return NDIS_STATUS_FAILURE;
    }

    if (Filter != 0) {
        // The VI is enabled only when going from no filter to some filter, and only after the
        // receive mode is set, so that no frames arrive under the old mode.
        if (Adapter->PacketFilter == 0) {
            rc = G7Nic_VbdEnableVi(common, vi, 1, 1, DcbFlag(Adapter));
            if (rc < 0) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] enable vi after set rx mode failed %d", number,
                         rc);
                return NDIS_STATUS_FAILURE;
            }
        }
        Adapter->PacketFilter = Filter;
        return NDIS_STATUS_SUCCESS;
    }
    // Nothing to receive; sends go on.
    rc = G7Nic_VbdEnableVi(common, vi, 0, 1, DcbFlag(Adapter));
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] enable vi(no rx) mode failed %d", number, rc);
        return NDIS_STATUS_FAILURE;
    }
    Adapter->PacketFilter = 0;
    return NDIS_STATUS_SUCCESS;
}

// Tries exact entries first; addresses without one come back in a hash, which is then programmed.
// The count must not exceed G7NIC_MAX_MULTICAST, the size of the stack arrays. An empty list is a
// success.
NDIS_STATUS G7Nic_NicAllocMulticastList(NicCtx* Adapter)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    const ULONG count = Adapter->MulticastCount;
    if (count == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] mcast filter(count=0) not set\n", number);
        return NDIS_STATUS_SUCCESS;
    }

    CommonCtx* common = &Adapter->Common;
    const USHORT vi = common->LldPort.ViId;
    const UCHAR* addresses[G7NIC_MAX_MULTICAST];
    ULONG indexes[G7NIC_MAX_MULTICAST];
    AddressList(Adapter, addresses);
    // A slot the bus leaves alone then reads as "no entry" instead of stack garbage.
    for (ULONG i = 0; i < count; i++) indexes[i] = kNoMacEntry;
    ULONG64 hash = 0;
    // The result counts the exact-match entries placed: none at all is a failure
    // unless the hash took the addresses.
    const int placed = G7Nic_VbdAllocMacFilt(common, vi, 0, count, 1, addresses, indexes, &hash);
    // Kept so that G7Nic_NicFreeMulticastList knows whether there is a hash to clear.
    Adapter->MulticastHash = hash;
    if (placed <= 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] G7_ALLOC_MAC_FILT(count=%u) failed %d.\n", number, count,
                 placed);

    if (hash != 0) {
        // Stored before the hash is programmed, so the exact entries can still be removed if that
        // step fails.
        StoreIndexes(Adapter, indexes);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Trying with Hash\n", number);
        int rc = G7Nic_VbdSetAddrHash(common, vi, 0, 1, hash);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] G7_SET_ADDR_HASH(Hash=%llu) failed %d\n", number,
                     (unsigned long long)hash, rc);
            return NDIS_STATUS_FAILURE;
        }
        return NDIS_STATUS_SUCCESS;
    }

    // Remembered rather than returned at once: the second VI is still programmed, and a failure of
    // the first is reported at the end.
    NDIS_STATUS status = placed <= 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
    const USHORT second = common->SecondViId;
    if (second != 0) {
        // The second VI takes the same addresses into the same per-slot list: the bus
        // answers an address it already holds with its entry.
        int rc = G7Nic_VbdAllocMacFilt(common, second, 0, count, 1, addresses, indexes, NULL);
        if (rc <= 0) {
            // The first VI may hold entries already, so their indexes are kept for removal even
            // though this call fails.
            StoreIndexes(Adapter, indexes);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] [RingBackbone] alloc mcast filter(count=%u) failed %d\n",
                     number, count, rc);
            return NDIS_STATUS_FAILURE;
        }
    }
    StoreIndexes(Adapter, indexes);
    return status;
}

// Clears the hash, removes the exact entries from the VI and from the second VI if there is one,
// then marks the slots empty. Does nothing for an empty list.
NDIS_STATUS G7Nic_NicFreeMulticastList(NicCtx* Adapter)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    const ULONG count = Adapter->MulticastCount;
    if (count == 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%d] no mcast address(count=0) to free\n", number);
        return NDIS_STATUS_SUCCESS;
    }

    CommonCtx* common = &Adapter->Common;
    const USHORT vi = common->LldPort.ViId;
    if (Adapter->MulticastHash != 0) {
        // A hash of zero matches no address. A failure is only logged, so that the exact entries
        // are still removed.
        int rc = G7Nic_VbdSetAddrHash(common, vi, 0, 1, 0);
        if (rc < 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] G7_SET_ADDR_HASH failed %d\n", number, rc);
        Adapter->MulticastHash = 0;
    }

    const UCHAR* addresses[G7NIC_MAX_MULTICAST];
    ULONG indexes[G7NIC_MAX_MULTICAST];
    AddressList(Adapter, addresses);
    WidenIndexes(Adapter, indexes);
    int rc = G7Nic_VbdFreeMacFilt(common, vi, count, 1, addresses, indexes);
    // The stored indexes stay as they are here, so a later call can still name the entries.
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] free mcast filter failed %d\n", number, rc);
        return NDIS_STATUS_FAILURE;
    }
    const USHORT second = common->SecondViId;
    if (second != 0) {
        rc = G7Nic_VbdFreeMacFilt(common, second, count, 1, addresses, indexes);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] [RingBackbone] free mcast filter failed %d\n", number,
                     rc);
            return NDIS_STATUS_FAILURE;
        }
    }
    // The entries are the bus's again and may go to another user: a second removal
    // (a filter set twice without multicast) must not name them.
    for (ULONG i = 0; i < count; i++) Adapter->MulticastFilterIndex[i] = kNoMacEntry16;
    return NDIS_STATUS_SUCCESS;
}

// Waits without a timeout and without being alertable, so it returns only once the lock is
// obtained and the result can be ignored.
void G7Nic_LockRxFilters(NicCtx* Adapter)
{
    (void)KeWaitForSingleObject(&Adapter->RxFilterLock, Executive, KernelMode, FALSE, NULL);
}

// The lock is an event and records no owner, so it is not recursive, and every path that took it
// must release it exactly once.
void G7Nic_UnlockRxFilters(NicCtx* Adapter) { KeSetEvent(&Adapter->RxFilterLock, IO_NO_INCREMENT, FALSE); }
