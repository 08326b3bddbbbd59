// The IP helper's queries: address, route and neighbour tables, best routes with
// their source address, neighbour resolution, path and interface entries, and the
// interface index/LUID/alias conversions.
#include <algorithm>

#include "g7/faults.h"
#include "g7/pool.h"
#include "netio_state.h"

using namespace g7;
using namespace g7::netio;

namespace {

// Tables come from pool, as on Windows, so that a table never freed shows as a leak.
// 'tbiM' shows as "Mibt".
constexpr ULONG kMibTableTag = 'tbiM';

// Entry of every call: PASSIVE_LEVEL, then the injected failure if any.
bool Enter(const char* call, NTSTATUS* status)
{
    // Callers return *status at once when this gives true, so an injected failure comes before
    // their own parameter checks and leaves their outputs untouched.
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    return ShouldFail(call, status);
}

// AF_UNSPEC is valid for the table queries, where it means every family. The calls that take a
// single address or row use IsKnownFamily instead, which they need to pick a concrete address
// layout.
bool FamilyFilter(ADDRESS_FAMILY family) { return family == AF_UNSPEC || IsKnownFamily(family); }

// Turns rows gathered under the lock into one pool block that the caller releases with
// FreeMibTable. It runs after the lock is dropped, on copies, so the allocation never happens with
// the records locked. The out pointer must be non-null; each caller has checked it.
template <typename Table, typename Row>
NTSTATUS BuildTable(const std::vector<Row>& rows, Table** out, const void* caller)
{
    *out = nullptr;
    // An empty result is an error rather than a table of zero entries, and the caller's pointer is
    // already null by then, so passing it to FreeMibTable is harmless.
    if (rows.empty()) return STATUS_NOT_FOUND;
    // The size counts from the start of the row array, not from sizeof(Table), because the
    // declared struct already holds one row. For 3 rows it is the header with its padding plus 3 *
    // sizeof(Row).
    const SIZE_T bytes = offsetof(Table, Table) + rows.size() * sizeof(Row);
    // The caller's return address is passed along so that the allocation is charged to the code
    // that asked for the table, not to this helper.
    auto* table = static_cast<Table*>(PoolAllocate(false, bytes, kMibTableTag, true, nullptr, caller));
    if (table == nullptr) return STATUS_NO_MEMORY;
    table->NumEntries = static_cast<ULONG>(rows.size());
    std::copy(rows.begin(), rows.end(), table->Table);
    *out = table;
    return STATUS_SUCCESS;
}

// Picks the source address on one interface for a destination, or null when no address of that
// family may be used. The result points into s.addresses, so it holds only while the lock is held
// and the vector is unchanged.
const Address* PickSource(const State& s, NET_IFINDEX index, const SOCKADDR_INET& destination)
{
    const Address* best = nullptr;
    auto rank = [&](const Address& a) {
        // Same scope first (link-local with link-local), then the longest shared prefix.
        const int scope = IsLinkLocal(a.address) == IsLinkLocal(destination) ? 1 : 0;
        return scope * 256 + CommonPrefixLength(a.address, destination);
    };
    for (auto& a : s.addresses) {
        if (a.index != index || a.address.si_family != destination.si_family || a.skip_as_source) continue;
        // The strict comparison keeps the earlier address in the list when two rank the same.
        if (best == nullptr || rank(a) > rank(*best)) best = &a;
    }
    return best;
}

// The route GetBestRoute2 picks: the longest matching prefix, then the lowest route
// plus interface metric, then the lowest interface index.
const Route* PickRoute(State& s, const SOCKADDR_INET& destination, const Interface* only, NET_IFINDEX source_index)
{
    const Route* best = nullptr;
    ULONG best_metric = 0;
    for (auto& r : s.routes) {
        if (r.prefix.si_family != destination.si_family || !InPrefix(destination, r.prefix, r.prefix_length)) continue;
        // The two interface limits are independent: 'only' comes from the caller's LUID or index,
        // source_index from the interface that owns a given source address. With both set, a route
        // must satisfy both, so a source on another interface finds nothing.
        if (only != nullptr && r.index != only->index) continue;
        if (source_index != 0 && r.index != source_index) continue;
        const Interface* i = FindInterface(s, r.index);
        // A route over a disconnected interface is passed over, so a less specific route over a
        // connected one can win.
        if (i == nullptr || !i->connected) continue;
        const ULONG metric = r.metric + i->metric;
        // Prefix length decides before metric: a /24 with total metric 300 beats a /0 with total
        // 10. Between two /24 routes on an interface of metric 25, route metrics 0 and 10 give 25
        // and 35, and the first wins. A full tie, interface index included, keeps the route listed
        // first.
        if (best == nullptr || r.prefix_length > best->prefix_length ||
            (r.prefix_length == best->prefix_length &&
             (metric < best_metric || (metric == best_metric && r.index < best->index)))) {
            best = &r;
            best_metric = metric;
        }
    }
    return best;
}

// The result points into the s.neighbours vector, so adding a neighbour may invalidate it. Null
// means that no record exists, which differs from a record whose cached state is empty.
Neighbour* FindNeighbour(State& s, NET_IFINDEX index, const SOCKADDR_INET& address)
{
    for (auto& n : s.neighbours)
        if (n.index == index && SameAddress(n.address, address)) return &n;
    return nullptr;
}

// An address counts as a router when some route on the same interface uses it as next hop. Nothing
// is stored on the neighbour itself, so the answer follows the route list as it stands.
bool IsRouterAddress(const State& s, NET_IFINDEX index, const SOCKADDR_INET& address)
{
    return std::any_of(s.routes.begin(), s.routes.end(),
                       [&](const Route& r) { return r.index == index && SameAddress(r.next_hop, address); });
}

// Fills everything but row->Address, which the caller must have set already. The neighbour must
// have a cached state, since the optional is dereferenced without a test.
void FillNeighbourRow(const State& s, const Interface& i, const Neighbour& n, PMIB_IPNET_ROW2 row)
{
    row->InterfaceIndex = i.index;
    row->InterfaceLuid = i.luid;
    // Clearing first leaves zeros after the MAC, because the row's address field is longer than
    // the MAC copied into it.
    memset(row->PhysicalAddress, 0, sizeof(row->PhysicalAddress));
    memcpy(row->PhysicalAddress, n.config.mac.data(), n.config.mac.size());
    row->PhysicalAddressLength = static_cast<ULONG>(n.config.mac.size());
    row->State = *n.config.cached;
    row->Flags = 0;
    row->IsRouter = IsRouterAddress(s, i.index, n.address);
    row->IsUnreachable = *n.config.cached == NlnsUnreachable;
    row->ReachabilityTime.LastReachable = 0;
}

// The neighbour row's common checks: the row, a known family and an interface named.
NTSTATUS NeighbourInterface(State& s, PMIB_IPNET_ROW2 row, Interface** out)
{
    // A row that names no interface is a bad parameter, while a name that matches no interface is
    // "not found". When both LUID and index are set, the LUID decides and the index is ignored.
    if (row == nullptr || !IsKnownFamily(row->Address.si_family) ||
        (row->InterfaceLuid.Value == 0 && row->InterfaceIndex == 0))
        return STATUS_INVALID_PARAMETER;
    *out = FindInterface(s, row->InterfaceLuid, row->InterfaceIndex);
    return *out != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

}  // namespace

NETIO_STATUS GetUnicastIpAddressTable(ADDRESS_FAMILY Family, PMIB_UNICASTIPADDRESS_TABLE* Table)
{
    NTSTATUS status;
    if (Enter("GetUnicastIpAddressTable", &status)) return status;
    if (Table == nullptr || !FamilyFilter(Family)) return STATUS_INVALID_PARAMETER;
    std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
    {
        // The lock covers only the copying of rows. The table is therefore a snapshot, and changes
        // made after this block do not show in it.
        std::lock_guard<std::mutex> lk(Lock());
        State& s = StateOf(CurrentState());
        for (auto& a : s.addresses)
            if (Family == AF_UNSPEC || a.address.si_family == Family) rows.push_back(AddressRow(s, a));
    }
    return BuildTable(rows, Table, __builtin_return_address(0));
}

NETIO_STATUS GetIpForwardTable2(ADDRESS_FAMILY Family, PMIB_IPFORWARD_TABLE2* Table)
{
    NTSTATUS status;
    if (Enter("GetIpForwardTable2", &status)) return status;
    if (Table == nullptr || !FamilyFilter(Family)) return STATUS_INVALID_PARAMETER;
    std::vector<MIB_IPFORWARD_ROW2> rows;
    {
        std::lock_guard<std::mutex> lk(Lock());
        State& s = StateOf(CurrentState());
        // Routes are filtered by the family of their destination prefix.
        for (auto& r : s.routes)
            if (Family == AF_UNSPEC || r.prefix.si_family == Family) rows.push_back(RouteRow(s, r));
    }
    return BuildTable(rows, Table, __builtin_return_address(0));
}

NETIO_STATUS GetIpNetTable2(ADDRESS_FAMILY Family, PMIB_IPNET_TABLE2* Table)
{
    NTSTATUS status;
    if (Enter("GetIpNetTable2", &status)) return status;
    if (Table == nullptr || !FamilyFilter(Family)) return STATUS_INVALID_PARAMETER;
    std::vector<MIB_IPNET_ROW2> rows;
    {
        std::lock_guard<std::mutex> lk(Lock());
        State& s = StateOf(CurrentState());
        for (auto& n : s.neighbours) {
            // A neighbour without a cached state is only a description of how the host would
            // answer. It stays out of the table until ResolveIpNetEntry2 gives it a state. The
            // test must also come before FillNeighbourRow, which dereferences that state.
            if (!n.config.cached || (Family != AF_UNSPEC && n.address.si_family != Family)) continue;
            const Interface* i = FindInterface(s, n.index);
            MIB_IPNET_ROW2 row{};
            row.Address = n.address;
            FillNeighbourRow(s, *i, n, &row);
            rows.push_back(row);
        }
    }
    return BuildTable(rows, Table, __builtin_return_address(0));
}

void FreeMibTable(PVOID Memory)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "FreeMibTable");
    // Null is accepted, so a caller can free unconditionally after a query that found no rows.
    if (Memory == nullptr) return;
    // The tag must be the one BuildTable allocates with.
    PoolFree(Memory, kMibTableTag, __builtin_return_address(0));
}

NETIO_STATUS GetBestRoute2(PNET_LUID InterfaceLuid, NET_IFINDEX InterfaceIndex, const SOCKADDR_INET* SourceAddress,
                           const SOCKADDR_INET* DestinationAddress, ULONG AddressSortOptions,
                           PMIB_IPFORWARD_ROW2 BestRoute, SOCKADDR_INET* BestSourceAddress)
{
    UNREFERENCED_PARAMETER(AddressSortOptions);
    NTSTATUS status;
    if (Enter("GetBestRoute2", &status)) return status;
    if (DestinationAddress == nullptr || BestRoute == nullptr || BestSourceAddress == nullptr ||
        !IsKnownFamily(DestinationAddress->si_family))
        return STATUS_INVALID_PARAMETER;
    // The destination is copied because it is used again, to pick the source, after *BestRoute has
    // been written; a caller whose buffers overlap still gets a source for the address it asked
    // about.
    const SOCKADDR_INET destination = *DestinationAddress;
    // A source of family AF_UNSPEC counts as not given, the same as a null pointer.
    const bool source_given = SourceAddress != nullptr && SourceAddress->si_family != AF_UNSPEC;
    if (source_given && SourceAddress->si_family != destination.si_family) return STATUS_INVALID_PARAMETER;

    // Held to the end, since the interface, route and address pointers below all point into the
    // machine's records.
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    const Interface* only = nullptr;
    // A zero LUID and a zero index together mean any interface. If either is set, it must name an
    // existing interface, or the call ends here instead of searching the others.
    if ((InterfaceLuid != nullptr && InterfaceLuid->Value != 0) || InterfaceIndex != 0) {
        only = FindInterface(s, InterfaceLuid != nullptr ? *InterfaceLuid : NET_LUID{}, InterfaceIndex);
        if (only == nullptr) return STATUS_NOT_FOUND;
    }
    NET_IFINDEX source_index = 0;
    // An all-zero source of the right family also leaves the choice open. Any other source must be
    // an address of this machine; its interface then limits the route search. Zero in source_index
    // means no limit, so it doubles as the mark for "address not found".
    if (source_given && !IsUnspecified(*SourceAddress)) {
        for (auto& a : s.addresses)
            if (SameAddress(a.address, *SourceAddress)) source_index = a.index;
        if (source_index == 0) return STATUS_NOT_FOUND;
    }
    const Route* route = PickRoute(s, destination, only, source_index);
    if (route == nullptr) return STATUS_NOT_FOUND;
    *BestRoute = RouteRow(s, *route);
    // A route whose interface has no usable address still answers, with a source of
    // all zeros: callers check it.
    SOCKADDR_INET source = Unspecified(destination.si_family);
    // A given source is returned as it was asked for, even if marked skip_as_source; that mark
    // matters only to PickSource.
    if (source_index != 0) {
        source = *SourceAddress;
    } else if (const Address* a = PickSource(s, route->index, destination)) {
        source = AddressRow(s, *a).Address;
    }
    // The port is cleared because a caller's source may carry one, and address comparison ignores
    // ports, so it would otherwise pass through to the result.
    if (source.si_family == AF_INET) source.Ipv4.sin_port = 0;
    else source.Ipv6.sin6_port = 0;
    *BestSourceAddress = source;
    return STATUS_SUCCESS;
}

// Reads the cache only and never probes. The row is input and output: its address and interface
// select the entry, and the remaining fields are filled in on success.
NETIO_STATUS GetIpNetEntry2(PMIB_IPNET_ROW2 Row)
{
    NTSTATUS status;
    if (Enter("GetIpNetEntry2", &status)) return status;
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    Interface* i = nullptr;
    status = NeighbourInterface(s, Row, &i);
    if (!NT_SUCCESS(status)) return status;
    const Neighbour* n = FindNeighbour(s, i->index, Row->Address);
    // A host that is known but not yet resolved is reported like an unknown one.
    if (n == nullptr || !n->config.cached) return STATUS_NOT_FOUND;
    FillNeighbourRow(s, *i, *n, Row);
    return STATUS_SUCCESS;
}

// Answers from the cache when the entry is reachable or permanent, and otherwise probes and
// records the outcome. The probe is just a look at the neighbour's 'answers' setting, so nothing
// waits and the lock can stay held throughout.
NETIO_STATUS ResolveIpNetEntry2(PMIB_IPNET_ROW2 Row, const SOCKADDR_INET* SourceAddress)
{
    NTSTATUS status;
    if (Enter("ResolveIpNetEntry2", &status)) return status;
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    Interface* i = nullptr;
    status = NeighbourInterface(s, Row, &i);
    if (!NT_SUCCESS(status)) return status;
    if (SourceAddress != nullptr && SourceAddress->si_family != AF_UNSPEC &&
        SourceAddress->si_family != Row->Address.si_family)
        return STATUS_INVALID_PARAMETER;
    Neighbour* n = FindNeighbour(s, i->index, Row->Address);
    // An address with no record gets one, so that the outcome of the probe is remembered and later
    // queries see it. The pointer is taken after the push because growing the vector may move its
    // elements; i is unaffected, as it points into another vector.
    if (n == nullptr) {
        s.neighbours.push_back({i->index, Row->Address, NeighbourSilent()});
        n = &s.neighbours.back();
    }
    // An unreachable entry is not valid, so each new call probes again, and a host that has since
    // begun to answer resolves. An empty cached state compares unequal to both values and is
    // probed too.
    const bool valid = n->config.cached == NlnsReachable || n->config.cached == NlnsPermanent;
    if (!valid) {
        // The probe: a host that answers becomes reachable; silence leaves an
        // unreachable entry behind, as the stack's own failed resolution does.
        n->config.cached = n->config.answers ? NlnsReachable : NlnsUnreachable;
        // The row keeps the caller's values on this path, though the cache now holds the
        // unreachable entry.
        if (!n->config.answers) return STATUS_BAD_NETWORK_NAME;
    }
    FillNeighbourRow(s, *i, *n, Row);
    return STATUS_SUCCESS;
}

NETIO_STATUS GetIpPathEntry(PMIB_IPPATH_ROW Row)
{
    NTSTATUS status;
    if (Enter("GetIpPathEntry", &status)) return status;
    if (Row == nullptr || !IsKnownFamily(Row->Destination.si_family) ||
        (Row->InterfaceLuid.Value == 0 && Row->InterfaceIndex == 0))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    const Interface* i = FindInterface(s, Row->InterfaceLuid, Row->InterfaceIndex);
    if (i == nullptr) return STATUS_NOT_FOUND;
    const Path* path = nullptr;
    for (auto& p : s.paths)
        if (p.index == i->index && SameAddress(p.destination, Row->Destination)) path = &p;
    // Paths are found only in the path records: a destination that has a route but no path record
    // is still "not found".
    if (path == nullptr) return STATUS_NOT_FOUND;
    Row->InterfaceIndex = i->index;
    Row->InterfaceLuid = i->luid;
    // A source the caller set, of the right family and not all zeros, is kept as it is and not
    // checked against the machine's addresses. Otherwise one is picked, and it stays all zeros if
    // the interface has none to offer.
    if (Row->Source.si_family != Row->Destination.si_family || IsUnspecified(Row->Source)) {
        Row->Source = Unspecified(Row->Destination.si_family);
        if (const Address* a = PickSource(s, i->index, Row->Destination)) Row->Source = AddressRow(s, *a).Address;
    }
    // The next hop remains unspecified both for an on-link route and when no route over this
    // interface matches.
    Row->CurrentNextHop = Unspecified(Row->Destination.si_family);
    if (const Route* r = PickRoute(s, Row->Destination, i, 0)) Row->CurrentNextHop = r->next_hop;
    Row->PathMtu = path->mtu;
    // The values from here on are constants and do not vary with the path or the interface.
    Row->RttMean = 0;
    Row->RttDeviation = 0;
    Row->LastReachable = 0;
    Row->IsReachable = TRUE;
    Row->LinkTransmitSpeed = 10'000'000'000ULL;
    Row->LinkReceiveSpeed = 10'000'000'000ULL;
    return STATUS_SUCCESS;
}

NETIO_STATUS GetIpInterfaceEntry(PMIB_IPINTERFACE_ROW Row)
{
    NTSTATUS status;
    if (Enter("GetIpInterfaceEntry", &status)) return status;
    if (Row == nullptr || !IsKnownFamily(Row->Family) || (Row->InterfaceLuid.Value == 0 && Row->InterfaceIndex == 0))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(Lock());
    State& s = StateOf(CurrentState());
    const Interface* i = FindInterface(s, Row->InterfaceLuid, Row->InterfaceIndex);
    if (i == nullptr) return STATUS_NOT_FOUND;
    // The family is saved because the row is both input and output, and the memset below wipes it.
    const ADDRESS_FAMILY family = Row->Family;
    const bool loopback = i->if_type == IF_TYPE_SOFTWARE_LOOPBACK;
    // Any field not assigned below reads as zero, whatever the caller left in it.
    memset(Row, 0, sizeof(*Row));
    Row->Family = family;
    Row->InterfaceLuid = i->luid;
    Row->InterfaceIndex = i->index;
    // 0xFFFF is the largest size that IPv4's 16-bit total length can express.
    Row->MaxReassemblySize = family == AF_INET ? 0xFFFF : 0xFFFFFFFF;
    Row->MinRouterAdvertisementInterval = 200;
    Row->MaxRouterAdvertisementInterval = 600;
    Row->UseNeighborUnreachabilityDetection = family == AF_INET6;
    Row->RouterDiscoveryBehavior = family == AF_INET ? RouterDiscoveryDhcp : RouterDiscoveryEnabled;
    Row->DadTransmits = family == AF_INET ? 3 : 1;
    Row->BaseReachableTime = 30000;
    Row->RetransmitTime = 1000;
    Row->PathMtuDiscoveryTimeout = 600000;
    Row->LinkLocalAddressBehavior = family == AF_INET ? LinkLocalDelayed : LinkLocalAlwaysOn;
    Row->LinkLocalAddressTimeout = 6000;
    // The interface is its own zone at both interface and link scope, so its index serves for
    // both.
    Row->ZoneIndices[ScopeLevelInterface] = i->index;
    Row->ZoneIndices[ScopeLevelLink] = i->index;
    Row->SitePrefixLength = family == AF_INET6 ? 64 : 0;
    // Metric, MTU and connected state come from the interface's record and are shared by both
    // families, unlike the per-family constants above.
    Row->Metric = i->metric;
    Row->NlMtu = i->mtu;
    Row->Connected = i->connected;
    Row->SupportsNeighborDiscovery = !loopback;
    Row->SupportsRouterDiscovery = !loopback;
    Row->ReachableTime = 30000;
    return STATUS_SUCCESS;
}

NETIO_STATUS ConvertInterfaceIndexToLuid(NET_IFINDEX InterfaceIndex, PNET_LUID InterfaceLuid)
{
    NTSTATUS status;
    if (Enter("ConvertInterfaceIndexToLuid", &status)) return status;
    if (InterfaceLuid == nullptr) return STATUS_INVALID_PARAMETER;
    // The output is zeroed before the lookup, so an unknown index leaves a zero LUID rather than
    // an old value.
    InterfaceLuid->Value = 0;
    std::lock_guard<std::mutex> lk(Lock());
    const Interface* i = FindInterface(StateOf(CurrentState()), InterfaceIndex);
    // The conversions report an unknown interface as a bad parameter, where the entry queries
    // above return STATUS_NOT_FOUND.
    if (i == nullptr) return STATUS_INVALID_PARAMETER;
    *InterfaceLuid = i->luid;
    return STATUS_SUCCESS;
}

NETIO_STATUS ConvertInterfaceLuidToIndex(const NET_LUID* InterfaceLuid, PNET_IFINDEX InterfaceIndex)
{
    NTSTATUS status;
    if (Enter("ConvertInterfaceLuidToIndex", &status)) return status;
    if (InterfaceLuid == nullptr || InterfaceIndex == nullptr) return STATUS_INVALID_PARAMETER;
    *InterfaceIndex = NET_IFINDEX_UNSPECIFIED;
    std::lock_guard<std::mutex> lk(Lock());
    // A zero LUID must be caught here, because FindInterface takes it as "not given" and would go
    // on to search by index.
    const Interface* i =
        InterfaceLuid->Value != 0 ? FindInterface(StateOf(CurrentState()), *InterfaceLuid, 0) : nullptr;
    if (i == nullptr) return STATUS_INVALID_PARAMETER;
    *InterfaceIndex = i->index;
    return STATUS_SUCCESS;
}

NETIO_STATUS ConvertInterfaceLuidToAlias(const NET_LUID* InterfaceLuid, PWSTR InterfaceAlias, SIZE_T Length)
{
    NTSTATUS status;
    if (Enter("ConvertInterfaceLuidToAlias", &status)) return status;
    if (InterfaceLuid == nullptr || InterfaceAlias == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(Lock());
    const Interface* i = InterfaceLuid->Value != 0 ? FindInterface(StateOf(CurrentState()), *InterfaceLuid, 0) : nullptr;
    if (i == nullptr) return STATUS_INVALID_PARAMETER;
    // Length counts characters, terminator included: the alias "Ethernet" has 8, so a Length of 9
    // fits and 8 is too small. Nothing is written when it does not fit.
    if (Length < i->alias.size() + 1) return STATUS_BUFFER_TOO_SMALL;
    memcpy(InterfaceAlias, i->alias.data(), i->alias.size() * sizeof(WCHAR));
    InterfaceAlias[i->alias.size()] = 0;
    return STATUS_SUCCESS;
}
