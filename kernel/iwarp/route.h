// Route resolution for offloaded connections: the next hop of a destination on the
// interface of an adapter (or one of its VPorts), through the IP helper, as a referenced
// L2T entry; the local addresses of an interface and the source address towards a
// destination; and the address printers of the provider's traces and dumps.
#pragma once

#include <wdm.h>
#include <ws2ipdef.h>

struct NicCtx;
struct l2t_entry;

// A referenced L2T entry for the destination's next hop (route, path MTU and neighbour
// found), or NULL. The reference is dropped with IwarpModeOps.l2t_unref. PASSIVE_LEVEL.
l2t_entry* xriw_resolve_route(NicCtx* adapter, ULONG destination, ULONG if_selector);  // IPv4, network order
l2t_entry* xriw_find_route(NicCtx* adapter, ULONG destination, ULONG if_selector);  // the same, a second entry
l2t_entry* xriw_resolve_route6(NicCtx* adapter, const SOCKADDR_IN6* destination, ULONG if_selector);

// Text of an IPv4 or IPv6 address ("%d.%d.%d.%d", or eight groups of four lower-case
// hex digits), or of a MAC address ("%02X:..."), written into the caller's Text of Size
// bytes (cut short when it does not fit) and returned. Sizes that always hold them:
inline constexpr ULONG XRIW_ADDR_TEXT_SIZE = 140;
inline constexpr ULONG XRIW_MAC_TEXT_SIZE = 24;
const char* xriw_print_addr(const SOCKADDR* address, PCHAR text, ULONG size);
const char* xriw_print_mac(const UCHAR* mac, PCHAR text, ULONG size);

// The local addresses of an interface, as the NetworkDirect device reports them. IPv4:
// the addresses (network order) of the interface's rows of the unicast table, in table
// order, at most `count`; the rest of `addresses` is left alone. 0 or the IP helper's
// error. PASSIVE_LEVEL.
NTSTATUS xriw_get_ip4_list(ULONG if_index, ULONG* addresses, ULONG count);
// IPv6: each address as two numbers read big-endian from its bytes 0-7 (`highs`) and
// 8-15 (`lows`), with its on-link prefix length; the three arrays are zeroed first
// (*count entries) and the scan stops at an all-zero address. *count gets the number
// written. 0, STATUS_INVALID_PARAMETER for a missing array, or the IP helper's error.
// PASSIVE_LEVEL.
NTSTATUS xriw_get_ip6_list(ULONG if_index, ULONG64* highs, ULONG64* lows, UCHAR* prefixes, ULONG* count);

// The local address the IP helper would send from towards a destination is how the RDMA
// connection manager picks the address of an identifier that was not bound.
//
// The best source IPv4 address (network order) of a route to `destination` (network
// order), or 0 when there is none or the unicast table holds no IPv4 address. `initial`
// is what callers have always passed (0). PASSIVE_LEVEL.
ULONG xriw_get_route4(ULONG initial, ULONG destination);

// 0 with *address set to the source address of the best route to `destination`; 1 when
// the unicast address table cannot be read or holds no IPv6 address, or no route gives
// a non-zero source address.
// PASSIVE_LEVEL.
int xriw_get_src_route_ip6(IN6_ADDR* address, const IN6_ADDR* destination);
