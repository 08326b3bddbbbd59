// The local address the IP helper would send from towards a destination: how the RDMA
// connection manager picks the address of an identifier that was not bound.
#pragma once

#include <wdm.h>
#include <ws2ipdef.h>

// The best source IPv4 address (network order) of a route to `destination` (network
// order), or 0 when there is none. `initial` is what callers have always passed (0).
// PASSIVE_LEVEL.
ULONG xriw_get_route4(ULONG initial, ULONG destination);

// 0 with *address set to the source address of the best route to `destination`; 1 when
// the unicast address table cannot be read or no route gives a non-zero source address.
// PASSIVE_LEVEL.
int xriw_get_src_route_ip6(IN6_ADDR* address, const IN6_ADDR* destination);
