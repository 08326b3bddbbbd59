// Route resolution through the IP helper: best route and source, path MTU (or the
// interface's), and the next hop's link-layer address, handed to the L2T; and the
// source address an unbound connection identifier is given.
#include "iwarp/route.h"

#include "iwarp/device_lookup.h"

#include <netioapi.h>
#include <g7_formats.h>
#include <ntstrsafe.h>

#include "iwarp/adapter_access.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"

namespace {

bool _IsZero(const UCHAR* bytes, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (bytes[i] != 0) return false;
    return true;
}

const UCHAR* _AddressBytes(const SOCKADDR_INET& a)
{
    return a.si_family == AF_INET ? (const UCHAR*)&a.Ipv4.sin_addr : a.Ipv6.sin6_addr.u.Byte;
}

l2t_entry* _Resolve(NicCtx* adapter, const SOCKADDR_INET& destination, ULONG if_selector)
{
    const ULONG if_index = tarnet_get_if_index(adapter, if_selector);
    const bool v4 = destination.si_family == AF_INET;

    MIB_IPFORWARD_ROW2 route;
    SOCKADDR_INET source;
    RtlZeroMemory(&route, sizeof(route));
    RtlZeroMemory(&source, sizeof(source));
    NTSTATUS status = GetBestRoute2(NULL, if_index, NULL, &destination, 0, &route, &source);
    if (!NT_SUCCESS(status)) {
        char text[XRIW_ADDR_TEXT_SIZE];
        if (v4)
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "GetBestRoute2 returns %d Intf = %d IP=%s\n", status,
                     if_index, xriw_print_addr((const SOCKADDR*)&destination, text, sizeof(text)));
        else
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "GetBestRoute2 returns %d\n", status);
        return NULL;
    }

    ULONG mtu;
    MIB_IPPATH_ROW path;
    RtlZeroMemory(&path, sizeof(path));
    path.Source = source;
    path.Destination = destination;
    path.InterfaceIndex = if_index;
    status = GetIpPathEntry(&path);
    if (NT_SUCCESS(status)) {
        mtu = path.PathMtu;
    } else {
        MIB_IPINTERFACE_ROW itf;
        RtlZeroMemory(&itf, sizeof(itf));
        itf.Family = destination.si_family;
        itf.InterfaceIndex = if_index;
        status = GetIpInterfaceEntry(&itf);
        if (!NT_SUCCESS(status)) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "GetIpInterfaceEntry returns 0x%x\n", status);
            return NULL;
        }
        mtu = itf.NlMtu;
    }

    MIB_IPNET_ROW2 neighbour;
    RtlZeroMemory(&neighbour, sizeof(neighbour));
    neighbour.Address = _IsZero(_AddressBytes(route.NextHop), v4 ? 4 : 16) ? destination : route.NextHop;
    neighbour.InterfaceIndex = if_index;
    const SOCKADDR_INET next_hop = neighbour.Address;
    status = GetIpNetEntry2(&neighbour);
    if (!NT_SUCCESS(status) || (neighbour.State != NlnsReachable && neighbour.State != NlnsPermanent)) {
        RtlZeroMemory(&neighbour, sizeof(neighbour));
        neighbour.Address = next_hop;
        neighbour.InterfaceIndex = if_index;
        status = ResolveIpNetEntry2(&neighbour, &source);
        if (!NT_SUCCESS(status)) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "ResolveIpNetEntry2 returns %d\n", status);
            return NULL;
        }
    }

    xriw_rdev* rdev = xriw_uld_to_rdev(adapter->UldContext);
    return adapter->IwarpModeOps->l2t_add(rdev, adapter, (const SOCKADDR*)&destination, neighbour.PhysicalAddress, mtu,
                                if_selector);
}


// The best route's source towards `destination`: asked of interface 0 (any interface,
// which chooses by the routing table's own rules) and then of interfaces 1, 2, ... as
// long as the unicast table has addresses of the family, the first route found giving
// it (a destination such as a link-local one may be reachable only through a named
// interface). The table's status when it cannot be read; else success, with *found
// false when it holds none or there is no route.
NETIO_STATUS _BestSource(const SOCKADDR_INET& destination, SOCKADDR_INET* source, bool* found)
{
    *found = false;
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NETIO_STATUS status = GetUnicastIpAddressTable(destination.si_family, &table);
    if (!NT_SUCCESS(status)) return status;
    const ULONG addresses = table->NumEntries;
    FreeMibTable(table);
    for (ULONG if_index = 0; if_index < addresses; if_index++) {
        MIB_IPFORWARD_ROW2 route;
        RtlZeroMemory(&route, sizeof(route));
        RtlZeroMemory(source, sizeof(*source));
        if (NT_SUCCESS(GetBestRoute2(NULL, if_index, NULL, &destination, 0, &route, source))) {
            *found = true;
            break;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

l2t_entry* xriw_resolve_route(NicCtx* adapter, ULONG destination, ULONG if_selector)
{
    SOCKADDR_INET to;
    RtlZeroMemory(&to, sizeof(to));
    to.Ipv4.sin_family = AF_INET;
    to.Ipv4.sin_addr.s_addr = destination;
    return _Resolve(adapter, to, if_selector);
}

l2t_entry* xriw_find_route(NicCtx* adapter, ULONG destination, ULONG if_selector)
{
    return xriw_resolve_route(adapter, destination, if_selector);
}

l2t_entry* xriw_resolve_route6(NicCtx* adapter, const SOCKADDR_IN6* destination, ULONG if_selector)
{
    SOCKADDR_INET to;
    RtlZeroMemory(&to, sizeof(to));
    to.Ipv6 = *destination;
    to.Ipv6.sin6_family = AF_INET6;
    return _Resolve(adapter, to, if_selector);
}

const char* xriw_print_addr(const SOCKADDR* address, PCHAR text, ULONG size)
{
    if (address->sa_family == AF_INET) {
        const UCHAR* b = (const UCHAR*)&((const SOCKADDR_IN*)address)->sin_addr;
        RtlStringCbPrintfA(text, size, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else {
        const UCHAR* b = ((const SOCKADDR_IN6*)address)->sin6_addr.u.Byte;
        RtlStringCbPrintfA(text, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                           b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                           b[15]);
    }
    return text;
}

const char* xriw_print_mac(const UCHAR* mac, PCHAR text, ULONG size)
{
    RtlStringCbPrintfA(text, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

NTSTATUS xriw_get_ip4_list(ULONG if_index, ULONG* addresses, ULONG count)
{
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NETIO_STATUS status = GetUnicastIpAddressTable(AF_INET, &table);
    if (!NT_SUCCESS(status)) return status;
    ULONG written = 0;
    for (ULONG row = 0; row < table->NumEntries && written < count; row++) {
        const MIB_UNICASTIPADDRESS_ROW& r = table->Table[row];
        if (r.InterfaceIndex == if_index) addresses[written++] = r.Address.Ipv4.sin_addr.s_addr;
    }
    FreeMibTable(table);
    return STATUS_SUCCESS;
}

NTSTATUS xriw_get_ip6_list(ULONG if_index, ULONG64* highs, ULONG64* lows, UCHAR* prefixes, ULONG* count)
{
    if (highs == NULL || lows == NULL || prefixes == NULL || count == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG room = *count;
    RtlZeroMemory(highs, room * sizeof(*highs));
    RtlZeroMemory(lows, room * sizeof(*lows));
    RtlZeroMemory(prefixes, room);
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NETIO_STATUS status = GetUnicastIpAddressTable(AF_INET6, &table);
    if (!NT_SUCCESS(status)) return status;
    ULONG written = 0;
    for (ULONG row = 0; row < table->NumEntries && written < room; row++) {
        const MIB_UNICASTIPADDRESS_ROW& r = table->Table[row];
        if (r.InterfaceIndex != if_index) continue;
        const UCHAR* b = r.Address.Ipv6.sin6_addr.u.Byte;
        if (_IsZero(b, 16)) break;
        highs[written] = G7GetBe64(b);
        lows[written] = G7GetBe64(b + 8);
        prefixes[written] = r.OnLinkPrefixLength;
        written++;
    }
    FreeMibTable(table);
    *count = written;
    return STATUS_SUCCESS;
}

ULONG xriw_get_route4(ULONG initial, ULONG destination)
{
    UNREFERENCED_PARAMETER(initial);
    SOCKADDR_INET target;
    RtlZeroMemory(&target, sizeof(target));
    target.Ipv4.sin_family = AF_INET;
    target.Ipv4.sin_addr.s_addr = destination;
    SOCKADDR_INET source;
    bool found = false;
    if (!NT_SUCCESS(_BestSource(target, &source, &found)) || !found) return 0;
    return source.Ipv4.sin_addr.s_addr;
}

int xriw_get_src_route_ip6(IN6_ADDR* address, const IN6_ADDR* destination)
{
    SOCKADDR_INET target;
    RtlZeroMemory(&target, sizeof(target));
    target.Ipv6.sin6_family = AF_INET6;
    target.Ipv6.sin6_addr = *destination;
    SOCKADDR_INET source;
    bool found = false;
    const NETIO_STATUS status = _BestSource(target, &source, &found);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "GetUnicastIpAddressTable failed status = 0x%x\n", (ULONG)status);
        return 1;
    }
    if (found && !_IsZero(source.Ipv6.sin6_addr.u.Byte, 16)) {
        *address = source.Ipv6.sin6_addr;
        return 0;
    }
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Address returned from GetBestRoute2 is 0\n");
    return 1;
}
