// The IP helper of a simulated machine, for tests and g7sim: interfaces, unicast
// addresses, routes, neighbours and path MTUs, and the change notifications that
// drivers registered with NotifyUnicastIpAddressChange / NotifyRouteChange2.
//
// Every machine boots with the loopback pseudo-interface (index 1, "Loopback
// Pseudo-Interface 1") holding 127.0.0.1/8 and ::1/128, as Windows does. Adding or
// removing an address or a route raises the matching notification (MibAddInstance,
// MibDeleteInstance); adding an address also adds its on-link prefix route.
//
// Neighbours: a destination's link-layer address is found in two steps, as on a real
// link. GetIpNetEntry2 reads the neighbour cache; ResolveIpNetEntry2 probes the link,
// where a host answers or not. NeighbourConfig says both: what the cache holds now
// (nothing, or an entry in some state) and whether the host answers a probe.
//
// Failures: every IP helper call is a fault point named by the call (g7/faults.h), e.g.
// InjectFault(machine, "GetIpPathEntry") fails the next path look-up with the rule's
// status; likewise "GetBestRoute2", "GetIpInterfaceEntry", "GetIpNetEntry2",
// "ResolveIpNetEntry2", "GetUnicastIpAddressTable". Tables come from pool tag "Mibt".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "netioapi.h"

namespace g7 {

class Machine;

constexpr NET_IFINDEX kLoopbackInterfaceIndex = 1;

using MacAddress = std::array<UCHAR, 6>;

struct NetInterfaceConfig {
    NET_IFINDEX index = 0;  // 0: the lowest free index from 2 up
    USHORT if_type = IF_TYPE_ETHERNET_CSMACD;
    std::u16string alias;   // empty: "Ethernet <index>"
    ULONG mtu = 1500;       // the IP MTU (NlMtu) of both families
    ULONG metric = 25;      // interface metric, added to each route's own
    bool connected = true;  // a disconnected interface's routes are not used
    MacAddress mac{};       // the interface's physical address
};

// Returns the index. Adding an index twice is a test error (std::invalid_argument).
NET_IFINDEX AddNetInterface(Machine& machine, const NetInterfaceConfig& config = {});
// Removes the interface with its addresses, routes, neighbours and paths (each removal
// notified).
void RemoveNetInterface(Machine& machine, NET_IFINDEX index);
void SetNetInterfaceConnected(Machine& machine, NET_IFINDEX index, bool connected);
NET_LUID NetInterfaceLuid(Machine& machine, NET_IFINDEX index);
// The interface's physical address; nullopt when there is no such interface.
std::optional<MacAddress> NetInterfaceMacAddress(Machine& machine, NET_IFINDEX index);

// "192.168.1.10" or "fe80::1" (port in host order) as a socket address; malformed
// text throws std::invalid_argument.
SOCKADDR_INET InetAddress(std::string_view text, USHORT port = 0);
// Dotted quad, or eight colon-separated groups of lower-case hex without compression.
std::string InetAddressText(const SOCKADDR_INET& address);

void AddUnicastAddress(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address, UINT8 prefix_length,
                       bool skip_as_source = false);
void RemoveUnicastAddress(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address);

// A route to prefix/length over the interface; a next hop of family AF_UNSPEC (or the
// unspecified address) makes it on-link.
void AddRoute(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& prefix, UINT8 prefix_length,
              const SOCKADDR_INET& next_hop = {}, ULONG metric = 0);
void RemoveRoute(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& prefix, UINT8 prefix_length,
                 const SOCKADDR_INET& next_hop = {});

struct NeighbourConfig {
    MacAddress mac{};
    std::optional<NL_NEIGHBOR_STATE> cached;  // the neighbour-cache entry, if any
    bool answers = true;                      // whether a resolution probe gets a reply
};
inline NeighbourConfig NeighbourReachable(MacAddress mac) { return {mac, NlnsReachable, true}; }
inline NeighbourConfig NeighbourStale(MacAddress mac) { return {mac, NlnsStale, true}; }
inline NeighbourConfig NeighbourUnreachable() { return {{}, NlnsUnreachable, false}; }
// Not cached yet; the first resolution finds it and caches it reachable.
inline NeighbourConfig NeighbourResolves(MacAddress mac) { return {mac, std::nullopt, true}; }
// Not cached and silent: resolution fails (STATUS_BAD_NETWORK_NAME).
inline NeighbourConfig NeighbourSilent() { return {{}, std::nullopt, false}; }
void SetNeighbour(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address, const NeighbourConfig& config);

// A path-cache entry to the destination over the interface (any source).
void SetPathMtu(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& destination, ULONG mtu);

// Notifications without a change behind them (MibParameterNotification, mostly).
void RaiseUnicastAddressNotification(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& address,
                                     MIB_NOTIFICATION_TYPE type);
void RaiseRouteNotification(Machine& machine, NET_IFINDEX index, const SOCKADDR_INET& prefix, UINT8 prefix_length,
                            const SOCKADDR_INET& next_hop, MIB_NOTIFICATION_TYPE type);

// Registrations not yet cancelled; a machine shut down with any is a verifier finding.
size_t NetioNotificationRegistrations(Machine& machine);

}  // namespace g7
