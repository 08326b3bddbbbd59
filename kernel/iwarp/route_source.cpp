// Source-address choice through the IP helper's best-route query.
// TODO(route resolution and L2T: these two belong beside xriw_resolve_route in
// iwarp/route.h; move them there when that file is next worked on)
#include "iwarp/route_source.h"

#include <netioapi.h>

#include "nic/trace_log.h"

namespace {

// The interface indexes tried: from 0 (any interface) up to the number of local unicast
// addresses of the family; 0 when the table cannot be read.
bool _UnicastCount(ADDRESS_FAMILY family, ULONG* count)
{
    PMIB_UNICASTIPADDRESS_TABLE table = NULL;
    NETIO_STATUS status = GetUnicastIpAddressTable(family, &table);
    if (!NT_SUCCESS(status)) {
        if (family == AF_INET6)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "GetUnicastIpAddressTable failed status = 0x%x\n",
                     (ULONG)status);
        return false;
    }
    *count = table->NumEntries;
    FreeMibTable(table);
    return true;
}

// The source address of the first interface index whose best route succeeds.
bool _BestSource(const SOCKADDR_INET& destination, SOCKADDR_INET* source)
{
    ULONG count = 0;
    if (!_UnicastCount(destination.si_family, &count)) return false;
    for (ULONG index = 0; index < count; index++) {
        MIB_IPFORWARD_ROW2 route;
        RtlZeroMemory(&route, sizeof(route));
        RtlZeroMemory(source, sizeof(*source));
        if (NT_SUCCESS(GetBestRoute2(NULL, index, NULL, &destination, 0, &route, source))) return true;
    }
    return false;
}

}  // namespace

ULONG xriw_get_route4(ULONG initial, ULONG destination)
{
    UNREFERENCED_PARAMETER(initial);
    SOCKADDR_INET target;
    RtlZeroMemory(&target, sizeof(target));
    target.Ipv4.sin_family = AF_INET;
    target.Ipv4.sin_addr.s_addr = destination;
    SOCKADDR_INET source;
    if (!_BestSource(target, &source)) return 0;
    return source.Ipv4.sin_addr.s_addr;
}

int xriw_get_src_route_ip6(IN6_ADDR* address, const IN6_ADDR* destination)
{
    SOCKADDR_INET target;
    RtlZeroMemory(&target, sizeof(target));
    target.Ipv6.sin6_family = AF_INET6;
    target.Ipv6.sin6_addr = *destination;
    SOCKADDR_INET source;
    if (_BestSource(target, &source)) {
        static const UCHAR zero[16] = {};
        if (memcmp(source.Ipv6.sin6_addr.u.Byte, zero, 16) != 0) {
            *address = source.Ipv6.sin6_addr;
            return 0;
        }
    }
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Address returned from GetBestRoute2 is 0\n");
    return 1;
}
