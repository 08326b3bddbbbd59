// The route and neighbour of a target, resolved before each queue connects: the best
// route and source address, the path (or at least the interface), and the link-layer
// address of the next hop, resolved when the neighbour cache does not hold it reachable.
#include "trace.h"

#include "frame.h"

namespace {

// An all-zero address counts as no next hop, and so does a family other than IPv4 or IPv6.
bool _NextHopSet(const SOCKADDR_INET& hop)
{
    if (hop.si_family == AF_INET) return hop.Ipv4.sin_addr.s_addr != 0;
    if (hop.si_family == AF_INET6) {
        static const UCHAR kZero[16] = {};
        return memcmp(&hop.Ipv6.sin6_addr, kZero, sizeof(kZero)) != 0;
    }
    return false;
}

// Each stage fails early with its own status, and the two outputs are written only once all stages
// have passed. The caller's linkLayerAddress must have room for IF_MAX_PHYS_ADDRESS_LENGTH bytes,
// the most that can be copied. Bytes past the neighbour's real address length keep their old
// contents.
NTSTATUS _Resolve(ULONG interfaceIndex, const SOCKADDR_INET& destination, SOCKADDR_INET* source,
                  UCHAR* linkLayerAddress)
{
    MIB_IPFORWARD_ROW2 route;
    SOCKADDR_INET best;
    RtlZeroMemory(&route, sizeof(route));
    RtlZeroMemory(&best, sizeof(best));
    NTSTATUS status = GetBestRoute2(NULL, interfaceIndex, NULL, &destination, 0, &route, &best);
    if (!NT_SUCCESS(status)) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "GetBestRoute2 failed: %#x", static_cast<unsigned>(status));
        return status;
    }
    MIB_IPPATH_ROW path;
    RtlZeroMemory(&path, sizeof(path));
    path.Source = best;
    path.Destination = destination;
    path.InterfaceIndex = interfaceIndex;
    // A missing path entry is not fatal as long as the interface itself can be read. Neither row
    // is used afterwards; they serve as checks.
    if (!NT_SUCCESS(GetIpPathEntry(&path))) {
        MIB_IPINTERFACE_ROW row;
        RtlZeroMemory(&row, sizeof(row));
        row.Family = destination.si_family;
        row.InterfaceIndex = interfaceIndex;
        status = GetIpInterfaceEntry(&row);
        if (!NT_SUCCESS(status)) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "GetIpInterfaceEntry failed: %#x",
                       static_cast<unsigned>(status));
            return status;
        }
    }
    MIB_IPNET_ROW2 neighbour;
    RtlZeroMemory(&neighbour, sizeof(neighbour));
    // An on-link route has no gateway, so its next hop is zero and the neighbour to look up is the
    // destination itself.
    neighbour.Address = _NextHopSet(route.NextHop) ? route.NextHop : destination;
    neighbour.InterfaceIndex = interfaceIndex;
    status = GetIpNetEntry2(&neighbour);
    // A cached entry in another state, such as stale or incomplete, is not relied on. It is
    // resolved again from the source address the route lookup chose.
    if (!NT_SUCCESS(status) || (neighbour.State != NlnsReachable && neighbour.State != NlnsPermanent)) {
        status = ResolveIpNetEntry2(&neighbour, &best);
        if (!NT_SUCCESS(status)) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "ResolveIpNetEntry2 failed: %#x",
                       static_cast<unsigned>(status));
            return status;
        }
    }
    *source = best;
    const ULONG length =
        neighbour.PhysicalAddressLength < IF_MAX_PHYS_ADDRESS_LENGTH ? neighbour.PhysicalAddressLength
                                                                    : IF_MAX_PHYS_ADDRESS_LENGTH;
    RtlCopyMemory(linkLayerAddress, neighbour.PhysicalAddress, length);
    return STATUS_SUCCESS;
}

}  // namespace

// The address goes into s_addr unchanged, so it must already be in network byte order.
NTSTATUS NVMeResolveRoute4(ULONG interfaceIndex, ULONG address, SOCKADDR_INET* source, UCHAR* linkLayerAddress)
{
    SOCKADDR_INET destination;
    RtlZeroMemory(&destination, sizeof(destination));
    destination.Ipv4.sin_family = AF_INET;
    destination.Ipv4.sin_addr.s_addr = address;
    return _Resolve(interfaceIndex, destination, source, linkLayerAddress);
}

// The 16 bytes are copied as they lie in memory, so the two words must hold the address in network
// order. The scope id stays zero.
NTSTATUS NVMeResolveRoute6(ULONG interfaceIndex, const ULONG64 address[2], SOCKADDR_INET* source,
                           UCHAR* linkLayerAddress)
{
    SOCKADDR_INET destination;
    RtlZeroMemory(&destination, sizeof(destination));
    destination.Ipv6.sin6_family = AF_INET6;
    RtlCopyMemory(&destination.Ipv6.sin6_addr, address, 16);
    return _Resolve(interfaceIndex, destination, source, linkLayerAddress);
}
