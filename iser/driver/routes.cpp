// Link events, the adapter's address tables, and routes and neighbours of the paired
// network function.
#include "driver/routes.h"

#include "driver/bus_attach.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/work_items.h"
#include "iscsi/node.h"

namespace {

// Keeps the adapter's interface index and address tables in step with its link, and answers route
// queries. A link-up event or an address change queues QviscsiHandleLinkUp, which pairs with the
// network function, publishes the interface index, and copies the addresses it finds into the
// tables under the default initiator's lock. A link-down event clears the index and tables at
// once. The resolve functions take the interface index from their caller and share _Resolve, while
// qviscsi_is_reachable reads the published index itself.
constexpr ULONG kAddressTries = 5;
// Negative means relative to now, in units of 100 ns; a positive value would be an absolute system
// time.
constexpr LONGLONG kAddressWait = -10'000'000LL;  // 1 s

// An all-zero next hop marks an on-link route, which has no gateway. An address of another family
// counts as not set.
bool _NextHopSet(const SOCKADDR_INET& hop)
{
    if (hop.si_family == AF_INET) return hop.Ipv4.sin_addr.s_addr != 0;
    if (hop.si_family == AF_INET6) {
        static const UCHAR kZero[16] = {};
        return memcmp(&hop.Ipv6.sin6_addr, kZero, sizeof(kZero)) != 0;
    }
    return false;
}

// Works in three steps: the best route gives the source address and next hop, the path or
// interface lookup confirms the interface, and the neighbour table gives the link-layer address.
// The outputs are written only after the last step succeeds, so on an error the caller's buffers
// are unchanged.
NTSTATUS _Resolve(ULONG interfaceIndex, const SOCKADDR_INET& destination, SOCKADDR_INET* source, UCHAR* mac)
{
    MIB_IPFORWARD_ROW2 route;
    SOCKADDR_INET best;
    RtlZeroMemory(&route, sizeof(route));
    RtlZeroMemory(&best, sizeof(best));
    NTSTATUS status = GetBestRoute2(NULL, interfaceIndex, NULL, &destination, 0, &route, &best);
    if (!NT_SUCCESS(status)) return status;
    MIB_IPPATH_ROW path;
    RtlZeroMemory(&path, sizeof(path));
    path.Source = best;
    path.Destination = destination;
    path.InterfaceIndex = interfaceIndex;
    // Nothing is read from the path row. A missing path entry is tolerated as long as the
    // interface exists for this address family.
    if (!NT_SUCCESS(GetIpPathEntry(&path))) {
        MIB_IPINTERFACE_ROW row;
        RtlZeroMemory(&row, sizeof(row));
        row.Family = destination.si_family;
        row.InterfaceIndex = interfaceIndex;
        status = GetIpInterfaceEntry(&row);
        if (!NT_SUCCESS(status)) return status;
    }
    MIB_IPNET_ROW2 neighbour;
    RtlZeroMemory(&neighbour, sizeof(neighbour));
    neighbour.Address = _NextHopSet(route.NextHop) ? route.NextHop : destination;
    neighbour.InterfaceIndex = interfaceIndex;
    status = GetIpNetEntry2(&neighbour);
    // A cached entry is used only while reachable or permanent. In any other state its address may
    // be missing or out of date, so the neighbour is asked again on the wire, which can block.
    if (!NT_SUCCESS(status) || (neighbour.State != NlnsReachable && neighbour.State != NlnsPermanent)) {
        status = ResolveIpNetEntry2(&neighbour, &best);
        if (!NT_SUCCESS(status)) return status;
    }
    *source = best;
    // Bounds the copy to the room the caller promises. Ethernet copies 6 bytes, and the rest of
    // the buffer is left as it was.
    const ULONG length = neighbour.PhysicalAddressLength < IF_MAX_PHYS_ADDRESS_LENGTH
                             ? neighbour.PhysicalAddressLength
                             : IF_MAX_PHYS_ADDRESS_LENGTH;
    RtlCopyMemory(mac, neighbour.PhysicalAddress, length);
    return STATUS_SUCCESS;
}

// Writes each half high byte first, the reverse of the packing in qviscsi_get_ipv6_addresses: a
// high half of 0x20010DB800000000 gives 20 01 0D B8 and four zero bytes.
void _Ipv6FromHalves(ULONG64 high, ULONG64 low, UCHAR* bytes)
{
    for (int i = 0; i < 8; i++) {
        bytes[i] = static_cast<UCHAR>(high >> (56 - 8 * i));
        bytes[8 + i] = static_cast<UCHAR>(low >> (56 - 8 * i));
    }
}

}  // namespace

void iscsi_intr_link_change(iSCSIHBAExtension* adapter, UCHAR link, ULONG speed, ULONG value, UCHAR extra)
{
    UNREFERENCED_PARAMETER(extra);
    os_lock(__func__, &adapter->linkLock);
    // Pairs with the acquire read in IpAddressChangeCallback, which looks at the link state
    // without taking linkLock.
    WriteUCharRelease(&adapter->linkUp, link != 0 ? 1 : 0);
    adapter->linkSpeed = speed;
    adapter->linkEventFlag = static_cast<UCHAR>(value);
    if (link != 0) {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Link up event received");
        // The handler can sleep for seconds between tries, so it is queued rather than run here
        // under linkLock.
        AllocateAndQueueWorkItem(adapter, QviscsiHandleLinkUp, NULL, NULL);
    } else {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Link down event received");
        // This takes the default initiator's lock inside linkLock; code needing both must keep
        // that order to avoid a deadlock.
        QviscsiClearAddressTable(adapter);
    }
    os_unlock(__func__, &adapter->linkLock);
    if (link != 0)
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&adapter->linkUpCounter));
    else
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&adapter->linkDownCounter));
}

// The kind of change is only traced: an added, altered or deleted address leads to the same full
// re-read. Deleting the last address therefore ends in QviscsiHandleLinkUp tearing down the
// connections once its tries run out.
void IpAddressChangeCallback(PVOID callerContext, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type)
{
    auto* adapter = static_cast<iSCSIHBAExtension*>(callerContext);
    QVISER_TRACE(TRACE_LEVEL_VERBOSE, QVISER_TRACE_DRIVER, "address change %d", static_cast<int>(type));
    // The initial notification of a registration carries no row.
    if (row == NULL || ReadUCharAcquire(&adapter->linkUp) != 1) return;
    // While unpaired the stored index is 0, which no real interface has, so changes are ignored
    // until a pairing is published.
    if (row->InterfaceIndex != QviserInterfaceIndex(adapter)) return;
    AllocateAndQueueWorkItem(adapter, QviscsiHandleLinkUp, NULL, NULL);
}

// The lock keeps the arrays and their counts consistent for those who hold it. Before a default
// initiator exists there is no lock to take, and the fields are cleared without one.
void QviscsiClearAddressTable(iSCSIHBAExtension* adapter)
{
    iscsi_node* node = adapter->defaultInitiator;
    if (node != NULL) os_lock(__func__, node->lock);
    QviserSetInterfaceIndex(adapter, 0);
    RtlZeroMemory(adapter->IpV4Address, sizeof(adapter->IpV4Address));
    RtlZeroMemory(adapter->IpV6Address, sizeof(adapter->IpV6Address));
    adapter->NumV4Address = 0;
    adapter->NumV6Address = 0;
    if (node != NULL) os_unlock(__func__, node->lock);
}

// Gathers addresses into local arrays without a lock, since the lookups and waits may be long, and
// takes the lock only to copy the result.
void QviscsiHandleLinkUp(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    iSCSIHBAExtension* adapter = entry->extension;
    ULONG v4[ISER_MAX_V4_ADDRESSES] = {};
    ULONG v4Prefix[ISER_MAX_V4_ADDRESSES] = {};
    ULONG64 v6High[ISER_MAX_V6_ADDRESSES] = {};
    ULONG64 v6Low[ISER_MAX_V6_ADDRESSES] = {};
    ULONG v6Prefix[ISER_MAX_V6_ADDRESSES] = {};
    ULONG v4Count = 0;
    ULONG v6Count = 0;
    bool found = false;
    for (ULONG attempt = 1;; attempt++) {
        ULONG index = 0;
        UCHAR mac[6] = {};
        ULONG result = 0;
        // A failed pairing ends the loop at once; only an empty address list is retried.
        if (IserVbdPairWithNic(adapter, &index, mac, &result) != 0 || index == 0) {
            // Not paired: no interface to take addresses from, so none are kept.
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_BUS, "pairing with the network function failed");
            QviscsiClearAddressTable(adapter);
            break;
        }
        // Published before any address is known, so that an address arriving during the waits
        // below already matches in IpAddressChangeCallback.
        QviserSetInterfaceIndex(adapter, index);
        // An adapter that started before its network function was paired learns its
        // address now.
        (void)IserVbdLearnAdapterMac(adapter);
        // The counts carry the array capacity in and the number found out. They are set again on
        // each try, because an empty result would otherwise leave the next call no room.
        v4Count = ISER_MAX_V4_ADDRESSES;
        v6Count = ISER_MAX_V6_ADDRESSES;
        if (NT_SUCCESS(qviscsi_get_ipv4_addresses(index, v4, v4Prefix, &v4Count))) {
            // An IPv6 error keeps the IPv4 addresses already found, whereas an IPv4 error drops
            // both families for this try.
            if (!NT_SUCCESS(qviscsi_get_ipv6_addresses(index, v6High, v6Low, v6Prefix, &v6Count))) v6Count = 0;
        } else {
            v4Count = 0;
            v6Count = 0;
        }
        if (v4Count != 0 || v6Count != 0) {
            found = true;
            break;
        }
        // The fifth empty try gives up before waiting, so five tries span four waits, about 4 s.
        if (attempt == kAddressTries) {
            TearAllConnections(adapter);
            QviscsiClearAddressTable(adapter);
            break;
        }
        LARGE_INTEGER wait;
        wait.QuadPart = kAddressWait;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    if (found) {
        os_lock(__func__, adapter->defaultInitiator->lock);
        for (ULONG i = 0; i < v4Count; i++) {
            // Shift counts must stay within 0 to 31, so longer prefixes are cut to 32, and 0 and
            // 32 get their masks without a shift. A /20 shifts by 12 and gives 0xFFFFF000.
            const ULONG prefix = v4Prefix[i] > 32 ? 32 : v4Prefix[i];
            // Unlike the netmask, the address stays in network byte order.
            adapter->IpV4Address[i].address = v4[i];
            // The table keeps netmasks in host order (high byte first), as the boot
            // table's path writes them and the advanced properties, the dump and the WMI
            // configuration block read them: a /24 is 0xFFFFFF00, printed 255.255.255.0.
            adapter->IpV4Address[i].netmask = prefix == 0 ? 0 : (prefix == 32 ? 0xFFFFFFFFu : ~0u << (32 - prefix));
            adapter->IpV4Address[i].gateway = 0;
        }
        // Entries beyond the count are not cleared here and may hold earlier values.
        adapter->NumV4Address = v4Count;
        for (ULONG i = 0; i < v6Count; i++) {
            adapter->IpV6Address[i].addressHigh = v6High[i];
            adapter->IpV6Address[i].addressLow = v6Low[i];
            adapter->IpV6Address[i].prefixLength = v6Prefix[i];
        }
        adapter->NumV6Address = v6Count;
        os_unlock(__func__, adapter->defaultInitiator->lock);
    }
    PutWorkItemEntry(adapter, entry);
}

// Addresses beyond the caller's capacity are dropped without an error.
NTSTATUS qviscsi_get_ipv4_addresses(ULONG interfaceIndex, ULONG* addresses, ULONG* prefixLengths, ULONG* count)
{
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    const NTSTATUS status = GetUnicastIpAddressTable(AF_INET, &table);
    if (!NT_SUCCESS(status)) {
        *count = 0;
        return status;
    }
    ULONG n = 0;
    for (ULONG i = 0; i < table->NumEntries && n < *count; i++) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        if (row.InterfaceIndex != interfaceIndex) continue;
        // An all-zero address ends the scan; later rows are not looked at.
        if (row.Address.Ipv4.sin_addr.s_addr == 0) break;
        addresses[n] = row.Address.Ipv4.sin_addr.s_addr;
        prefixLengths[n] = row.OnLinkPrefixLength;
        n++;
    }
    // The IP helper allocated the table, and on success it must be freed here; the row references
    // are invalid afterwards.
    FreeMibTable(table);
    *count = n;
    return STATUS_SUCCESS;
}

NTSTATUS qviscsi_get_ipv6_addresses(ULONG interfaceIndex, ULONG64* high, ULONG64* low, ULONG* prefixLengths,
                                    ULONG* count)
{
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    const NTSTATUS status = GetUnicastIpAddressTable(AF_INET6, &table);
    if (!NT_SUCCESS(status)) {
        *count = 0;
        return status;
    }
    ULONG n = 0;
    static const UCHAR kZero[16] = {};
    for (ULONG i = 0; i < table->NumEntries && n < *count; i++) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        if (row.InterfaceIndex != interfaceIndex) continue;
        const UCHAR* bytes = row.Address.Ipv6.sin6_addr.u.Byte;
        if (memcmp(bytes, kZero, sizeof(kZero)) == 0) break;
        ULONG64 h = 0;
        ULONG64 l = 0;
        // The first byte ends up highest in each half: fe80::1 becomes 0xFE80000000000000 and 1.
        for (int b = 0; b < 8; b++) {
            h = (h << 8) | bytes[b];
            l = (l << 8) | bytes[8 + b];
        }
        high[n] = h;
        low[n] = l;
        prefixLengths[n] = row.OnLinkPrefixLength;
        n++;
    }
    FreeMibTable(table);
    *count = n;
    return STATUS_SUCCESS;
}

// In network byte order, read without the lock; 0 once QviscsiClearAddressTable has run.
ULONG GetLocalIpAddress(iSCSIHBAExtension* adapter) { return adapter->IpV4Address[0].address; }

// Success means only that a route exists: no neighbour is resolved and the portal is not
// contacted.
NTSTATUS qviscsi_is_reachable(iSCSIHBAExtension* adapter, QviscsiAddress* address)
{
    SOCKADDR_INET destination;
    RtlZeroMemory(&destination, sizeof(destination));
    if (address->family == 1) {
        destination.Ipv4.sin_family = AF_INET;
        destination.Ipv4.sin_addr.s_addr = address->ipv4;
    } else {
        destination.Ipv6.sin6_family = AF_INET6;
        RtlCopyMemory(&destination.Ipv6.sin6_addr, address->ipv6, 16);
    }
    MIB_IPFORWARD_ROW2 route;
    SOCKADDR_INET best;
    RtlZeroMemory(&route, sizeof(route));
    RtlZeroMemory(&best, sizeof(best));
    const NTSTATUS status =
        GetBestRoute2(NULL, QviserInterfaceIndex(adapter), NULL, &destination, 0, &route, &best);
    // The portal's address is overwritten even when the lookup fails, so a caller that still needs
    // it must keep a copy.
    if (address->family == 1)
        address->ipv4 = best.Ipv4.sin_addr.s_addr;
    else
        RtlCopyMemory(address->ipv6, &best.Ipv6.sin6_addr, 16);
    return status;
}

// The address is in network byte order and goes into the socket address unswapped.
NTSTATUS qviscsi_resolve_route4(ULONG interfaceIndex, ULONG address, SOCKADDR_INET* source, UCHAR* mac)
{
    SOCKADDR_INET destination;
    RtlZeroMemory(&destination, sizeof(destination));
    destination.Ipv4.sin_family = AF_INET;
    destination.Ipv4.sin_addr.s_addr = address;
    return _Resolve(interfaceIndex, destination, source, mac);
}

// Takes the halves in the form qviscsi_get_ipv6_addresses returns them. The zeroed scope id leaves
// the interface index alone to select the link.
NTSTATUS qviscsi_resolve_route6(ULONG interfaceIndex, ULONG64 high, ULONG64 low, SOCKADDR_INET* source, UCHAR* mac)
{
    SOCKADDR_INET destination;
    RtlZeroMemory(&destination, sizeof(destination));
    destination.Ipv6.sin6_family = AF_INET6;
    _Ipv6FromHalves(high, low, destination.Ipv6.sin6_addr.u.Byte);
    return _Resolve(interfaceIndex, destination, source, mac);
}
