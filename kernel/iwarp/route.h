// Route resolution for offloaded connections: the next hop of a destination on the
// interface of an adapter (or one of its VPorts), through the IP helper, as a referenced
// L2T entry; and the address printers of the provider's traces.
#pragma once

#include <wdm.h>
#include <ws2ipdef.h>

struct NicCtx;
struct l2t_entry;

// A referenced L2T entry for the destination's next hop (route, path MTU and neighbour
// found), or NULL. The reference is dropped with IwarpModeOps.l2t_unref. PASSIVE_LEVEL.
l2t_entry* xriw_resolve_route(NicCtx* adapter, ULONG destination, ULONG if_selector);  // IPv4, network order
l2t_entry* xriw_resolve_route6(NicCtx* adapter, const SOCKADDR_IN6* destination, ULONG if_selector);

// Text of an IPv4 or IPv6 address, or of a MAC address, in one static buffer each: the
// next call overwrites it. For trace lines only.
const char* xriw_print_addr(const SOCKADDR* address);
const char* xriw_print_mac(const UCHAR* mac);

// The local address the IP helper would send from towards a destination is how the RDMA
// connection manager picks the address of an identifier that was not bound.
//
// The best source IPv4 address (network order) of a route to `destination` (network
// order), or 0 when there is none. `initial` is what callers have always passed (0).
// PASSIVE_LEVEL.
ULONG xriw_get_route4(ULONG initial, ULONG destination);

// 0 with *address set to the source address of the best route to `destination`; 1 when
// the unicast address table cannot be read or no route gives a non-zero source address.
// PASSIVE_LEVEL.
int xriw_get_src_route_ip6(IN6_ADDR* address, const IN6_ADDR* destination);
