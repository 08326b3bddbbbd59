// Links, the adapter's address tables, routes and neighbours of the paired network
// function, and reachability of portals.
#pragma once

#include <netioapi.h>

#include "driver/hba.h"

// The unicast address-change notification of the adapter.
void IpAddressChangeCallback(PVOID callerContext, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);
// A link change the bus reported (or the link state read at start).
void iscsi_intr_link_change(iSCSIHBAExtension* adapter, UCHAR link, ULONG speed, ULONG value, UCHAR extra);
IO_WORKITEM_ROUTINE QviscsiHandleLinkUp;
void QviscsiClearAddressTable(iSCSIHBAExtension* adapter);

// Up to *count addresses of the interface, in table order; *count gets how many. 0 or
// the IP helper's error.
NTSTATUS qviscsi_get_ipv4_addresses(ULONG interfaceIndex, ULONG* addresses, ULONG* prefixLengths, ULONG* count);
NTSTATUS qviscsi_get_ipv6_addresses(ULONG interfaceIndex, ULONG64* high, ULONG64* low, ULONG* prefixLengths,
                                    ULONG* count);
ULONG GetLocalIpAddress(iSCSIHBAExtension* adapter);

// A portal whose reachability is asked: family 1 IPv4, 2 IPv6.
struct QviscsiAddress {
    ULONG family;
    ULONG ipv4;  // network byte order
    UCHAR ipv6[16];
};
// 0 when a route exists; the best source address is written back into the record.
NTSTATUS qviscsi_is_reachable(iSCSIHBAExtension* adapter, QviscsiAddress* address);

// The best source address and the next hop's link-layer address (IF_MAX_PHYS_ADDRESS_LENGTH
// bytes of room) for a destination on the interface.
NTSTATUS qviscsi_resolve_route4(ULONG interfaceIndex, ULONG address, SOCKADDR_INET* source, UCHAR* mac);
NTSTATUS qviscsi_resolve_route6(ULONG interfaceIndex, ULONG64 high, ULONG64 low, SOCKADDR_INET* source, UCHAR* mac);

// The interface index of the paired network function, read and written atomically: link
// work writes it while logins read it.
inline ULONG QviserInterfaceIndex(iSCSIHBAExtension* adapter)
{
    return static_cast<ULONG>(ReadAcquire(reinterpret_cast<LONG volatile*>(&adapter->NetIfIdx)));
}
inline void QviserSetInterfaceIndex(iSCSIHBAExtension* adapter, ULONG index)
{
    WriteRelease(reinterpret_cast<LONG volatile*>(&adapter->NetIfIdx), static_cast<LONG>(index));
}
