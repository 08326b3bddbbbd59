// The IP helper's per-machine records: interfaces, unicast addresses, routes, the
// neighbour cache with the link's answers, the path cache, and the notification
// registrations with their pending deliveries. One host mutex guards a machine's
// records; it is never held across a driver callback or a kernel wait.
#pragma once

#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/core.h"
#include "g7/netio.h"

namespace g7::netio {

struct Interface {
    NET_IFINDEX index = 0;
    NET_LUID luid{};
    USHORT if_type = IF_TYPE_ETHERNET_CSMACD;
    std::u16string alias;
    ULONG mtu = 1500;
    ULONG metric = 25;
    bool connected = true;
    MacAddress mac{};
};

struct Address {
    NET_IFINDEX index = 0;
    SOCKADDR_INET address{};
    UINT8 prefix_length = 0;
    bool skip_as_source = false;
    LONGLONG created = 0;  // system time
};

struct Route {
    NET_IFINDEX index = 0;
    SOCKADDR_INET prefix{};
    UINT8 prefix_length = 0;
    SOCKADDR_INET next_hop{};  // family set; unspecified address for on-link
    ULONG metric = 0;
    NL_ROUTE_PROTOCOL protocol = RouteProtocolNetMgmt;
    NL_ROUTE_ORIGIN origin = NlroManual;
    bool loopback = false;
};

struct Neighbour {
    NET_IFINDEX index = 0;
    SOCKADDR_INET address{};
    NeighbourConfig config;
};

struct Path {
    NET_IFINDEX index = 0;
    SOCKADDR_INET destination{};
    ULONG mtu = 0;
};

enum class NotifyKind { UnicastAddress, Route };

struct Registration {
    NotifyKind kind = NotifyKind::UnicastAddress;
    ADDRESS_FAMILY family = AF_UNSPEC;
    PUNICAST_IPADDRESS_CHANGE_CALLBACK address_callback = nullptr;
    PIPFORWARD_CHANGE_CALLBACK route_callback = nullptr;
    PVOID context = nullptr;
    bool cancelled = false;
    int running = 0;                    // callbacks in progress
    _KTHREAD* running_thread = nullptr;  // the worker that runs one
    KEVENT idle;                        // signalled while no callback runs
};

struct PendingNotification {
    Registration* registration = nullptr;
    MIB_NOTIFICATION_TYPE type = MibParameterNotification;
    bool has_row = false;
    MIB_UNICASTIPADDRESS_ROW address_row{};
    MIB_IPFORWARD_ROW2 route_row{};
};

struct Delivery;

struct State {
    MachineState* machine = nullptr;
    std::vector<Interface> interfaces;
    std::vector<Address> addresses;
    std::vector<Route> routes;
    std::vector<Neighbour> neighbours;
    std::vector<Path> paths;
    ULONG64 next_luid_index = 0;
    std::list<std::unique_ptr<Registration>> registrations;
    std::deque<PendingNotification> pending;
    Delivery* delivery = nullptr;  // the work item that runs `pending`, when queued
};

// Every machine's records, behind one mutex (held briefly; see above).
std::mutex& Lock();
// The machine's records, made (with the loopback interface) on first use. Lock held.
State& StateOf(MachineState& m);

// Address helpers (address bytes only: ports, flow and scope are not compared).
bool IsKnownFamily(ADDRESS_FAMILY family);
const UCHAR* AddressBytes(const SOCKADDR_INET& a);
size_t AddressLength(ADDRESS_FAMILY family);
bool SameAddress(const SOCKADDR_INET& a, const SOCKADDR_INET& b);
bool IsUnspecified(const SOCKADDR_INET& a);
bool InPrefix(const SOCKADDR_INET& address, const SOCKADDR_INET& prefix, UINT8 prefix_length);
int CommonPrefixLength(const SOCKADDR_INET& a, const SOCKADDR_INET& b);
bool IsLinkLocal(const SOCKADDR_INET& a);
SOCKADDR_INET Unspecified(ADDRESS_FAMILY family);

Interface* FindInterface(State& s, NET_IFINDEX index);
// By LUID when one is given (non-zero), else by index.
Interface* FindInterface(State& s, const NET_LUID& luid, NET_IFINDEX index);

MIB_UNICASTIPADDRESS_ROW AddressRow(const State& s, const Address& a);
MIB_IPFORWARD_ROW2 RouteRow(const State& s, const Route& r);

// Queues a notification for every matching registration (lock held).
void QueueAddressNotification(State& s, const MIB_UNICASTIPADDRESS_ROW& row, MIB_NOTIFICATION_TYPE type);
void QueueRouteNotification(State& s, const MIB_IPFORWARD_ROW2& row, MIB_NOTIFICATION_TYPE type);
void QueueInitialNotification(State& s, Registration* registration);

// Deletes the records of a machine that is gone (pending deliveries never ran).
void ForgetDeliveries(State& s);

}  // namespace g7::netio
