// The IP helper: address, route and neighbour tables, best routes with their source,
// neighbour resolution, paths and interfaces, conversions and change notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "netioapi.h"

namespace {

using g7::InetAddress;
using g7::InetAddressText;

constexpr g7::MacAddress kGatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
// The two MACs differ in the last byte, so a neighbour lookup that returned the gateway's address
// instead of the peer's would fail the memcmp in the resolution test.
constexpr g7::MacAddress kPeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};

// Each test gets a fresh machine with two interfaces, lan_ and back_. machine_ is declared before
// scope_ because the scope refers to it, and members are destroyed in reverse order, so the scope
// ends first.
class NetioTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    NET_IFINDEX lan_ = 0;   // 192.168.1.10/24, 2001:db8::10/64, fe80::10/64; default routes via .1 / ::1
    NET_IFINDEX back_ = 0;  // 10.0.0.5/8; 172.16.0.0/16 via 10.0.0.1

    void SetUp() override
    {
        g7::NetInterfaceConfig lan;
        // The indices are fixed because kRouteCases writes 12 and 13 as literals. Changing either
        // one here means changing that table too.
        lan.index = 12;
        lan_ = g7::AddNetInterface(machine_, lan);
        g7::NetInterfaceConfig back;
        back.index = 13;
        // The alias test depends on this being exactly eight characters: a buffer of 8 must be too
        // small for it and one of 9 must fit.
        back.alias = u"Backbone";
        back.mtu = 9000;
        back_ = g7::AddNetInterface(machine_, back);
        g7::AddUnicastAddress(machine_, lan_, InetAddress("192.168.1.10"), 24);
        g7::AddUnicastAddress(machine_, lan_, InetAddress("2001:db8::10"), 64);
        g7::AddUnicastAddress(machine_, lan_, InetAddress("fe80::10"), 64);
        g7::AddUnicastAddress(machine_, back_, InetAddress("10.0.0.5"), 8);
        g7::AddRoute(machine_, lan_, InetAddress("0.0.0.0"), 0, InetAddress("192.168.1.1"));
        g7::AddRoute(machine_, lan_, InetAddress("::"), 0, InetAddress("2001:db8::1"));
        g7::AddRoute(machine_, back_, InetAddress("172.16.0.0"), 16, InetAddress("10.0.0.1"));
    }

    // Shutdown's findings become test failures, so a test in this fixture has to cancel its
    // notification registrations before it returns.
    void TearDown() override
    {
        auto findings = machine_.Shutdown();
        for (auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Returns the addresses of one interface in table order, and callers compare that order
    // exactly. The strings are built before the table is freed. A failed call is recorded with
    // EXPECT because ASSERT cannot be used in a function that returns a value, so the null check
    // below is what stops the loop from reading a missing table.
    std::vector<std::string> Addresses(ADDRESS_FAMILY family, NET_IFINDEX index)
    {
        PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
        EXPECT_EQ(GetUnicastIpAddressTable(family, &table), STATUS_SUCCESS);
        std::vector<std::string> out;
        if (table == nullptr) return out;
        for (ULONG i = 0; i < table->NumEntries; i++)
            if (table->Table[i].InterfaceIndex == index) out.push_back(InetAddressText(table->Table[i].Address));
        FreeMibTable(table);
        return out;
    }
};

TEST_F(NetioTest, UnicastTableListsEachFamilyWithInterfaceIdentity)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(Addresses(AF_INET, lan_), V{"192.168.1.10"});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(Addresses(AF_INET6, lan_), (V{"2001:db8:0:0:0:0:0:10", "fe80:0:0:0:0:0:0:10"}));
    // AF_UNSPEC returns both families in one table: one IPv4 address plus two IPv6 addresses makes
    // 3.
    EXPECT_EQ(Addresses(AF_UNSPEC, lan_).size(), 3u);
    EXPECT_EQ(Addresses(AF_INET, g7::kLoopbackInterfaceIndex), V{"127.0.0.1"});
    EXPECT_EQ(Addresses(AF_INET6, g7::kLoopbackInterfaceIndex), V{"0:0:0:0:0:0:0:1"});

    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    ASSERT_EQ(GetUnicastIpAddressTable(AF_INET, &table), STATUS_SUCCESS);
    // Without this flag the test would pass with no checks made if the table held no row for
    // back_.
    bool seen = false;
    for (ULONG i = 0; i < table->NumEntries; i++) {
        const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
        if (row.InterfaceIndex != back_) continue;
        seen = true;
        EXPECT_EQ(row.Address.si_family, AF_INET);
        EXPECT_EQ(row.InterfaceLuid.Value, g7::NetInterfaceLuid(machine_, back_).Value);
        EXPECT_EQ(row.OnLinkPrefixLength, 8);
        EXPECT_EQ(row.DadState, IpDadStatePreferred);
    }
    EXPECT_TRUE(seen);
    FreeMibTable(table);
    FreeMibTable(nullptr);  // no table, nothing to free

    // The value 1 is only a marker and not a real table. Both calls below fail, so nothing is
    // freed after this point.
    table = reinterpret_cast<PMIB_UNICASTIPADDRESS_TABLE>(1);
    EXPECT_EQ(GetUnicastIpAddressTable(10, &table), STATUS_INVALID_PARAMETER);  // Linux's AF_INET6 is not one
    EXPECT_EQ(GetUnicastIpAddressTable(AF_INET, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(NetioTest, TablesFailWithoutMemoryAndLeaveNothing)
{
    // The fault names the pool tag as text, while PoolLiveCount takes it as the character constant
    // 'tbiM'. They are the same tag, since the constant's bytes lie in little-endian memory as M,
    // i, b, t.
    g7::InjectFault(machine_, "pool:Mibt");
    // Starting from a non-null value makes the later null check meaningful: it proves that the
    // failing call cleared the output pointer.
    PMIB_UNICASTIPADDRESS_TABLE table = reinterpret_cast<PMIB_UNICASTIPADDRESS_TABLE>(1);
    EXPECT_EQ(GetUnicastIpAddressTable(AF_INET, &table), STATUS_NO_MEMORY);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, 'tbiM'), 0u);

    // The allocation fault has to be cleared first, because the next table is expected to be
    // allocated normally.
    g7::ClearFaults(machine_);
    PMIB_IPFORWARD_TABLE2 routes = nullptr;
    ASSERT_EQ(GetIpForwardTable2(AF_INET, &routes), STATUS_SUCCESS);
    // A table is a single pool block including its rows, so one live allocation is expected while
    // routes is held, whatever the number of entries.
    EXPECT_EQ(g7::PoolLiveCount(machine_, 'tbiM'), 1u);
    ULONG gateways = 0;
    for (ULONG i = 0; i < routes->NumEntries; i++)
        if (!(routes->Table[i].NextHop.Ipv4.sin_addr.s_addr == 0)) gateways++;
    EXPECT_EQ(gateways, 2u);  // the default route and 172.16/16; the rest are on-link
    FreeMibTable(routes);
}

// One best-route lookup and its expected answer. When status is not success, index is 0 and both
// strings are null, so they must not be read.
struct RouteCase {
    const char* what;
    const char* destination;
    NET_IFINDEX only;  // 0: any; 12 lan, 13 back, 99 none
    NTSTATUS status;
    NET_IFINDEX index;
    const char* next_hop;
    const char* source;
};

const RouteCase kRouteCases[] = {
    {"on-link", "192.168.1.20", 0, STATUS_SUCCESS, 12, "0.0.0.0", "192.168.1.10"},
    {"default gateway", "8.8.8.8", 0, STATUS_SUCCESS, 12, "192.168.1.1", "192.168.1.10"},
    {"longest prefix beats default", "172.16.3.4", 0, STATUS_SUCCESS, 13, "10.0.0.1", "10.0.0.5"},
    {"restricted to an interface", "172.16.3.4", 12, STATUS_SUCCESS, 12, "192.168.1.1", "192.168.1.10"},
    {"no route on that interface", "8.8.8.8", 13, STATUS_NOT_FOUND, 0, nullptr, nullptr},
    {"unknown interface", "192.168.1.20", 99, STATUS_NOT_FOUND, 0, nullptr, nullptr},
    {"loopback", "127.0.0.1", 0, STATUS_SUCCESS, 1, "0.0.0.0", "127.0.0.1"},
    {"own address", "10.0.0.5", 0, STATUS_SUCCESS, 13, "0.0.0.0", "10.0.0.5"},
    {"IPv6 global source for a global destination", "2001:db8::20", 0, STATUS_SUCCESS, 12, "::",
     "2001:db8::10"},
    {"IPv6 link-local source for a link-local destination", "fe80::20", 0, STATUS_SUCCESS, 12, "::", "fe80::10"},
    {"IPv6 default gateway", "2001:db9::1", 0, STATUS_SUCCESS, 12, "2001:db8::1", "2001:db8::10"},
    {"IPv6 on an interface without one", "2001:db8::20", 13, STATUS_NOT_FOUND, 0, nullptr, nullptr},
};

TEST_F(NetioTest, BestRouteChoosesRouteAndSource)
{
    for (const RouteCase& c : kRouteCases) {
        SCOPED_TRACE(c.what);
        // The destination carries a port on purpose, so that the check for a zero source port
        // would catch a source built by copying the destination.
        const SOCKADDR_INET destination = InetAddress(c.destination, 4791);
        MIB_IPFORWARD_ROW2 route{};
        SOCKADDR_INET source{};
        // ASSERT ends the whole test at the first wrong status, which avoids comparing a route
        // that was never filled in. SCOPED_TRACE names the case that failed.
        ASSERT_EQ(GetBestRoute2(nullptr, c.only, nullptr, &destination, 0, &route, &source), c.status);
        // This must come before the checks below, because failing cases have null next_hop and
        // source strings that cannot be parsed.
        if (c.status != STATUS_SUCCESS) continue;
        EXPECT_EQ(route.InterfaceIndex, c.index);
        // Both sides go through InetAddressText because it prints the long form: the table's "::"
        // has to become 0:0:0:0:0:0:0:0 before the texts can match.
        EXPECT_EQ(InetAddressText(route.NextHop), InetAddressText(InetAddress(c.next_hop)));
        EXPECT_EQ(InetAddressText(source), InetAddressText(InetAddress(c.source)));
        EXPECT_EQ(source.Ipv4.sin_port, 0) << "the source carries no port";
    }
}

TEST_F(NetioTest, BestRouteFollowsLinkMetricsLuidAndSource)
{
    // With nothing restricting it, this destination goes out through back_ by its /16 route. Each
    // answer of lan_ below therefore shows that the restriction or the lost link took effect, with
    // the lookup falling back to lan_'s default route.
    const SOCKADDR_INET far = InetAddress("172.16.3.4");
    MIB_IPFORWARD_ROW2 route{};
    SOCKADDR_INET source{};

    // By LUID rather than index.
    NET_LUID lan_luid = g7::NetInterfaceLuid(machine_, lan_);
    // The index argument is 0 here, so the LUID alone selects the interface.
    ASSERT_EQ(GetBestRoute2(&lan_luid, 0, nullptr, &far, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.InterfaceIndex, lan_);

    // A given source address pins the interface that owns it; a foreign one finds nothing.
    const SOCKADDR_INET from_lan = InetAddress("192.168.1.10");
    ASSERT_EQ(GetBestRoute2(nullptr, 0, &from_lan, &far, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.InterfaceIndex, lan_);
    const SOCKADDR_INET foreign = InetAddress("192.168.7.7");
    EXPECT_EQ(GetBestRoute2(nullptr, 0, &foreign, &far, 0, &route, &source), STATUS_NOT_FOUND);

    // A disconnected interface's routes are not used.
    g7::SetNetInterfaceConnected(machine_, back_, false);
    ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &far, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.InterfaceIndex, lan_);
    // The link has to be restored, since the metric checks below need back_'s routes to be usable
    // again.
    g7::SetNetInterfaceConnected(machine_, back_, true);

    // Equal prefixes: the lower route plus interface metric wins.
    g7::AddRoute(machine_, back_, InetAddress("0.0.0.0"), 0, InetAddress("10.0.0.1"), 50);
    const SOCKADDR_INET internet = InetAddress("8.8.8.8");
    ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &internet, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.InterfaceIndex, lan_);
    // The route is named by interface, prefix and next hop together. Once it is gone, the default
    // route on back_ is the only IPv4 one left, which proves that it was usable all along and had
    // lost only on metric.
    g7::RemoveRoute(machine_, lan_, InetAddress("0.0.0.0"), 0, InetAddress("192.168.1.1"));
    ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &internet, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.InterfaceIndex, back_);
    // The row reports the route's own metric, the 50 passed to AddRoute.
    EXPECT_EQ(route.Metric, 50u);

    // A route over an interface with no address of the family answers a zero source.
    const NET_IFINDEX bare = g7::AddNetInterface(machine_, {});
    // No next hop is given, so the route is on-link.
    g7::AddRoute(machine_, bare, InetAddress("198.51.100.0"), 24);
    const SOCKADDR_INET doc = InetAddress("198.51.100.9");
    ASSERT_EQ(GetBestRoute2(nullptr, 0, nullptr, &doc, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.InterfaceIndex, bare);
    // The source is still a well-formed IPv4 address whose value is zero: a caller has to test the
    // address, because the family and the status both look normal.
    EXPECT_EQ(source.si_family, AF_INET);
    EXPECT_EQ(source.Ipv4.sin_addr.s_addr, 0u);

    EXPECT_EQ(GetBestRoute2(nullptr, 0, nullptr, nullptr, 0, &route, &source), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(GetBestRoute2(nullptr, 0, nullptr, &doc, 0, nullptr, &source), STATUS_INVALID_PARAMETER);
}

TEST_F(NetioTest, AnAddressBringsAndTakesItsOnLinkRoute)
{
    const SOCKADDR_INET peer = InetAddress("203.0.113.9");
    MIB_IPFORWARD_ROW2 route{};
    SOCKADDR_INET source{};
    ASSERT_EQ(GetBestRoute2(nullptr, back_, nullptr, &peer, 0, &route, &source), STATUS_NOT_FOUND);
    g7::AddUnicastAddress(machine_, back_, InetAddress("203.0.113.5"), 24);
    ASSERT_EQ(GetBestRoute2(nullptr, back_, nullptr, &peer, 0, &route, &source), STATUS_SUCCESS);
    EXPECT_EQ(route.DestinationPrefix.PrefixLength, 24);
    EXPECT_EQ(InetAddressText(route.DestinationPrefix.Prefix), "203.0.113.0");
    EXPECT_EQ(InetAddressText(source), "203.0.113.5");
    g7::RemoveUnicastAddress(machine_, back_, InetAddress("203.0.113.5"));
    EXPECT_EQ(GetBestRoute2(nullptr, back_, nullptr, &peer, 0, &route, &source), STATUS_NOT_FOUND);
}

// One neighbour set-up with the results expected from a cache lookup, from a resolution, and from
// a second lookup that shows what the resolution left in the cache.
struct NeighbourCase {
    const char* what;
    g7::NeighbourConfig config;
    NTSTATUS get;                  // GetIpNetEntry2 before resolving
    NTSTATUS resolve;              // ResolveIpNetEntry2
    NL_NEIGHBOR_STATE after;       // state GetIpNetEntry2 reads afterwards
};

TEST_F(NetioTest, NeighbourStatesAndResolution)
{
    // Resolution changes the cache even when it fails: the silent neighbour starts uncached and
    // ends as an unreachable entry. The permanent entry resolves although the neighbour does not
    // answer, and it keeps its state.
    const NeighbourCase cases[] = {
        {"reachable", g7::NeighbourReachable(kPeerMac), STATUS_SUCCESS, STATUS_SUCCESS, NlnsReachable},
        {"stale, answers the probe", g7::NeighbourStale(kPeerMac), STATUS_SUCCESS, STATUS_SUCCESS, NlnsReachable},
        {"not cached, answers", g7::NeighbourResolves(kPeerMac), STATUS_NOT_FOUND, STATUS_SUCCESS, NlnsReachable},
        {"unreachable", g7::NeighbourUnreachable(), STATUS_SUCCESS, STATUS_BAD_NETWORK_NAME, NlnsUnreachable},
        {"not cached, silent", g7::NeighbourSilent(), STATUS_NOT_FOUND, STATUS_BAD_NETWORK_NAME, NlnsUnreachable},
        {"permanent, silent", {kPeerMac, NlnsPermanent, false}, STATUS_SUCCESS, STATUS_SUCCESS, NlnsPermanent},
    };
    int host = 20;
    for (const NeighbourCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SOCKADDR_INET address = InetAddress(("192.168.1." + std::to_string(host++)).c_str());
        g7::SetNeighbour(machine_, lan_, address, c.config);
        MIB_IPNET_ROW2 row{};
        row.Address = address;
        row.InterfaceIndex = lan_;
        EXPECT_EQ(GetIpNetEntry2(&row), c.get);
        // The configured state is read through cached only for cases whose lookup is expected to
        // succeed; the uncached ones have no state to compare.
        if (c.get == STATUS_SUCCESS) {
            EXPECT_EQ(row.State, *c.config.cached);
        }
        MIB_IPNET_ROW2 resolve{};
        resolve.Address = address;
        // This row names the interface by LUID, while the lookup rows use the index. The check on
        // InterfaceIndex below shows that the call fills in the other identifier.
        resolve.InterfaceLuid = g7::NetInterfaceLuid(machine_, lan_);
        const SOCKADDR_INET source = InetAddress("192.168.1.10");
        EXPECT_EQ(ResolveIpNetEntry2(&resolve, &source), c.resolve);
        if (c.resolve == STATUS_SUCCESS) {
            EXPECT_EQ(resolve.InterfaceIndex, lan_);
            EXPECT_EQ(resolve.PhysicalAddressLength, 6u);
            EXPECT_EQ(0, memcmp(resolve.PhysicalAddress, kPeerMac.data(), 6));
        }
        // A fresh row is used so that the values checked below come from this lookup and not from
        // the earlier calls.
        MIB_IPNET_ROW2 after{};
        after.Address = address;
        after.InterfaceIndex = lan_;
        ASSERT_EQ(GetIpNetEntry2(&after), STATUS_SUCCESS);
        EXPECT_EQ(after.State, c.after);
        EXPECT_EQ(static_cast<bool>(after.IsUnreachable), c.after == NlnsUnreachable);
    }

    // The gateway is flagged as a router.
    g7::SetNeighbour(machine_, lan_, InetAddress("192.168.1.1"), g7::NeighbourReachable(kGatewayMac));
    MIB_IPNET_ROW2 gateway{};
    gateway.Address = InetAddress("192.168.1.1");
    gateway.InterfaceIndex = lan_;
    ASSERT_EQ(GetIpNetEntry2(&gateway), STATUS_SUCCESS);
    EXPECT_TRUE(gateway.IsRouter);

    // The same address on another interface is another neighbour.
    gateway.InterfaceIndex = back_;
    // The LUID must be cleared as well, because a row with a LUID is looked up by it before the
    // index, and a value left from the previous lookup would still name lan_.
    gateway.InterfaceLuid.Value = 0;
    EXPECT_EQ(GetIpNetEntry2(&gateway), STATUS_NOT_FOUND);

    // A row that names no interface is an invalid parameter, while one that names an unknown
    // interface is not found. The two checks below keep these results apart.
    MIB_IPNET_ROW2 bad{};
    bad.Address = InetAddress("192.168.1.1");
    EXPECT_EQ(GetIpNetEntry2(&bad), STATUS_INVALID_PARAMETER) << "no interface named";
    bad.InterfaceIndex = 99;
    EXPECT_EQ(ResolveIpNetEntry2(&bad, nullptr), STATUS_NOT_FOUND);
    EXPECT_EQ(GetIpNetEntry2(nullptr), STATUS_INVALID_PARAMETER);

    PMIB_IPNET_TABLE2 table = nullptr;
    ASSERT_EQ(GetIpNetTable2(AF_INET, &table), STATUS_SUCCESS);
    // Six entries come from the cases and one is the gateway, which makes 7. The failed lookups on
    // back_ and on interface 99 must not have added any.
    EXPECT_EQ(table->NumEntries, 7u);  // every cached entry above, the silent one now unreachable
    FreeMibTable(table);
}

TEST_F(NetioTest, PathMtuFallsBackToTheInterfaceMtu)
{
    MIB_IPPATH_ROW path{};
    path.Destination = InetAddress("172.16.3.4");
    path.InterfaceIndex = back_;
    // No path entry exists until one is set, even though a route to the destination does. The
    // interface entry read next supplies the MTU to use in that case.
    EXPECT_EQ(GetIpPathEntry(&path), STATUS_NOT_FOUND);

    MIB_IPINTERFACE_ROW itf{};
    // Family and interface are the inputs and both are required; the checks at the end of this
    // test cover a row that lacks either one.
    itf.Family = AF_INET;
    itf.InterfaceIndex = back_;
    ASSERT_EQ(GetIpInterfaceEntry(&itf), STATUS_SUCCESS);
    EXPECT_EQ(itf.NlMtu, 9000u);
    EXPECT_EQ(itf.InterfaceLuid.Value, g7::NetInterfaceLuid(machine_, back_).Value);
    EXPECT_TRUE(itf.Connected);

    g7::SetPathMtu(machine_, back_, InetAddress("172.16.3.4"), 1400);
    ASSERT_EQ(GetIpPathEntry(&path), STATUS_SUCCESS);
    EXPECT_EQ(path.PathMtu, 1400u);
    EXPECT_EQ(InetAddressText(path.Source), "10.0.0.5");
    EXPECT_EQ(InetAddressText(path.CurrentNextHop), "10.0.0.1");
    EXPECT_TRUE(path.IsReachable);

    MIB_IPINTERFACE_ROW none{};
    none.Family = AF_INET6;
    none.InterfaceIndex = 99;
    EXPECT_EQ(GetIpInterfaceEntry(&none), STATUS_NOT_FOUND);
    none.InterfaceIndex = 0;
    EXPECT_EQ(GetIpInterfaceEntry(&none), STATUS_INVALID_PARAMETER);
    // A valid interface is put back here, so that the unspecified family is the only reason left
    // for the failure.
    none.InterfaceIndex = lan_;
    none.Family = AF_UNSPEC;
    EXPECT_EQ(GetIpInterfaceEntry(&none), STATUS_INVALID_PARAMETER);
}

TEST_F(NetioTest, InterfaceIndexLuidAndAliasConvert)
{
    // Index to LUID and back must give the same interface; the LUID obtained here is also the
    // input for the alias checks.
    NET_LUID luid{};
    ASSERT_EQ(ConvertInterfaceIndexToLuid(back_, &luid), STATUS_SUCCESS);
    EXPECT_EQ(luid.Info.IfType, IF_TYPE_ETHERNET_CSMACD);
    NET_IFINDEX index = 0;
    ASSERT_EQ(ConvertInterfaceLuidToIndex(&luid, &index), STATUS_SUCCESS);
    EXPECT_EQ(index, back_);

    WCHAR alias[IF_MAX_STRING_SIZE + 1];
    ASSERT_EQ(ConvertInterfaceLuidToAlias(&luid, alias, IF_MAX_STRING_SIZE + 1), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(alias), u"Backbone");
    // The length counts characters, not bytes. "Backbone" has 8 characters and its terminator
    // makes 9, so 8 is one short and the next call, with 9, just fits.
    EXPECT_EQ(ConvertInterfaceLuidToAlias(&luid, alias, 8), STATUS_BUFFER_TOO_SMALL) << "8 characters, NUL included";
    ASSERT_EQ(ConvertInterfaceLuidToAlias(&luid, alias, 9), STATUS_SUCCESS);

    NET_LUID lo{};
    ASSERT_EQ(ConvertInterfaceIndexToLuid(g7::kLoopbackInterfaceIndex, &lo), STATUS_SUCCESS);
    EXPECT_EQ(lo.Info.IfType, IF_TYPE_SOFTWARE_LOOPBACK);
    ASSERT_EQ(ConvertInterfaceLuidToAlias(&lo, alias, IF_MAX_STRING_SIZE + 1), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(alias), u"Loopback Pseudo-Interface 1");

    EXPECT_EQ(ConvertInterfaceIndexToLuid(99, &luid), STATUS_INVALID_PARAMETER);
    // A failed conversion clears the output, so the LUID of back_ from the earlier call does not
    // survive in it.
    EXPECT_EQ(luid.Value, 0u);
    // The type is a valid one and only the index part matches no interface, so the failure comes
    // from the lookup and not from a malformed LUID.
    NET_LUID unknown{};
    unknown.Info.IfType = IF_TYPE_ETHERNET_CSMACD;
    unknown.Info.NetLuidIndex = 77;
    EXPECT_EQ(ConvertInterfaceLuidToIndex(&unknown, &index), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ConvertInterfaceLuidToAlias(&unknown, alias, 10), STATUS_INVALID_PARAMETER);
}

// Each listed call is made three times with a fault set to skip one call and then hit one. The
// expected results are success, the injected status, and success again, which shows that the fault
// strikes once and leaves the call working.
TEST_F(NetioTest, EveryCallFailsWhenTold)
{
    const char* calls[] = {"GetUnicastIpAddressTable", "GetIpForwardTable2", "GetIpNetTable2", "GetBestRoute2",
                           "GetIpNetEntry2", "ResolveIpNetEntry2", "GetIpPathEntry", "GetIpInterfaceEntry",
                           "ConvertInterfaceIndexToLuid", "ConvertInterfaceLuidToIndex",
                           "ConvertInterfaceLuidToAlias", "NotifyUnicastIpAddressChange", "NotifyRouteChange2"};
    const SOCKADDR_INET destination = InetAddress("192.168.1.20");
    // Without this neighbour and the path MTU below, GetIpNetEntry2 and GetIpPathEntry would
    // answer not found even on the passes that have no fault.
    g7::SetNeighbour(machine_, lan_, destination, g7::NeighbourReachable(kPeerMac));
    g7::SetPathMtu(machine_, lan_, destination, 1500);
    for (const char* call : calls) {
        SCOPED_TRACE(call);
        // No other test in this suite expects this status, so seeing it points to the injected
        // fault and not to an ordinary failure.
        const NTSTATUS injected = STATUS_HOST_UNREACHABLE;
        g7::InjectFault(machine_, call, {.skip = 1, .count = 1, .status = injected});
        for (NTSTATUS expected : {STATUS_SUCCESS, injected, STATUS_SUCCESS}) {
            // This start value matches none of the expected ones, so a name added to calls without
            // a branch below fails instead of passing unnoticed.
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            // A std::string is needed so that the comparisons below compare text; two char
            // pointers would be compared by address.
            std::string name = call;
            // One pointer serves all three table calls, since FreeMibTable takes any of them. It
            // is reset on every pass, so a table is freed once at most.
            PVOID table = nullptr;
            MIB_IPFORWARD_ROW2 route{};
            SOCKADDR_INET source{};
            MIB_IPNET_ROW2 neighbour{};
            neighbour.Address = destination;
            neighbour.InterfaceIndex = lan_;
            MIB_IPPATH_ROW path{};
            path.Destination = destination;
            path.InterfaceIndex = lan_;
            MIB_IPINTERFACE_ROW itf{};
            itf.Family = AF_INET;
            itf.InterfaceIndex = lan_;
            NET_LUID luid = g7::NetInterfaceLuid(machine_, lan_);
            NET_IFINDEX index = 0;
            WCHAR alias[64];
            HANDLE handle = nullptr;
            // Lambdas without captures convert to the plain function pointers that the
            // notification calls take.
            auto ignore = [](PVOID, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {};
            auto ignore_route = [](PVOID, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {};
            if (name == "GetUnicastIpAddressTable")
                status = GetUnicastIpAddressTable(AF_INET, reinterpret_cast<PMIB_UNICASTIPADDRESS_TABLE*>(&table));
            else if (name == "GetIpForwardTable2")
                status = GetIpForwardTable2(AF_INET, reinterpret_cast<PMIB_IPFORWARD_TABLE2*>(&table));
            else if (name == "GetIpNetTable2")
                status = GetIpNetTable2(AF_INET, reinterpret_cast<PMIB_IPNET_TABLE2*>(&table));
            else if (name == "GetBestRoute2")
                status = GetBestRoute2(nullptr, 0, nullptr, &destination, 0, &route, &source);
            else if (name == "GetIpNetEntry2")
                status = GetIpNetEntry2(&neighbour);
            else if (name == "ResolveIpNetEntry2")
                status = ResolveIpNetEntry2(&neighbour, nullptr);
            else if (name == "GetIpPathEntry")
                status = GetIpPathEntry(&path);
            else if (name == "GetIpInterfaceEntry")
                status = GetIpInterfaceEntry(&itf);
            else if (name == "ConvertInterfaceIndexToLuid")
                status = ConvertInterfaceIndexToLuid(lan_, &luid);
            else if (name == "ConvertInterfaceLuidToIndex")
                status = ConvertInterfaceLuidToIndex(&luid, &index);
            else if (name == "ConvertInterfaceLuidToAlias")
                status = ConvertInterfaceLuidToAlias(&luid, alias, 64);
            else if (name == "NotifyUnicastIpAddressChange")
                status = NotifyUnicastIpAddressChange(AF_INET, ignore, nullptr, FALSE, &handle);
            else if (name == "NotifyRouteChange2")
                status = NotifyRouteChange2(AF_INET, ignore_route, nullptr, FALSE, &handle);
            EXPECT_EQ(status, expected);
            if (table != nullptr) FreeMibTable(table);
            // The registration is cancelled in the same pass that made it, as one still open at
            // shutdown would be reported by TearDown.
            if (handle != nullptr) {
                EXPECT_EQ(CancelMibChangeNotify2(handle), STATUS_SUCCESS);
            }
        }
    }
}

// Notifications -----------------------------------------------------------------------

struct Seen {
    MIB_NOTIFICATION_TYPE type;
    bool row;
    std::string address;
    NET_IFINDEX index;
    KIRQL irql;
    bool on_test_thread;
};

// There is no lock, so tests read seen only after Drain. test_thread is taken when the object is
// built, which means a Recorder has to be created on the test's own thread for on_test_thread to
// be right.
struct Recorder {
    std::vector<Seen> seen;  // written by one worker at a time
    PKTHREAD test_thread = KeGetCurrentThread();
};

void RecordAddress(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type)
{
    auto* r = static_cast<Recorder*>(context);
    r->seen.push_back({type, row != nullptr, row ? InetAddressText(row->Address) : "", row ? row->InterfaceIndex : 0,
                       KeGetCurrentIrql(), KeGetCurrentThread() == r->test_thread});
}

void RecordRoute(PVOID context, PMIB_IPFORWARD_ROW2 row, MIB_NOTIFICATION_TYPE type)
{
    auto* r = static_cast<Recorder*>(context);
    r->seen.push_back({type, row != nullptr,
                       row ? InetAddressText(row->DestinationPrefix.Prefix) + "/" +
                                 std::to_string(row->DestinationPrefix.PrefixLength) + " via " +
                                 InetAddressText(row->NextHop)
                           : "",
                       row ? row->InterfaceIndex : 0, KeGetCurrentIrql(), KeGetCurrentThread() == r->test_thread});
}

TEST_F(NetioTest, AddressNotificationsArriveInOrderAtPassiveOnAWorker)
{
    Recorder v4, any;
    HANDLE h4 = nullptr, hany = nullptr;
    // TRUE asks for an initial notification and the second registration passes FALSE. This is why
    // both end up with 4 entries: v4 gets the initial one and three IPv4 changes, any gets no
    // initial one but also the IPv6 address.
    ASSERT_EQ(NotifyUnicastIpAddressChange(AF_INET, RecordAddress, &v4, TRUE, &h4), STATUS_SUCCESS);
    ASSERT_EQ(NotifyUnicastIpAddressChange(AF_UNSPEC, RecordAddress, &any, FALSE, &hany), STATUS_SUCCESS);
    EXPECT_EQ(g7::NetioNotificationRegistrations(machine_), 2u);

    g7::AddUnicastAddress(machine_, back_, InetAddress("10.0.0.6"), 8);
    g7::AddUnicastAddress(machine_, back_, InetAddress("2001:db8:1::6"), 64);
    g7::RaiseUnicastAddressNotification(machine_, back_, InetAddress("10.0.0.6"), MibParameterNotification);
    g7::RemoveUnicastAddress(machine_, back_, InetAddress("10.0.0.6"));
    // The callbacks run on a worker, so the recorded entries are complete only after draining.
    machine_.Drain();

    ASSERT_EQ(v4.seen.size(), 4u);
    EXPECT_EQ(v4.seen[0].type, MibInitialNotification);
    EXPECT_FALSE(v4.seen[0].row);
    const MIB_NOTIFICATION_TYPE v4_types[] = {MibAddInstance, MibParameterNotification, MibDeleteInstance};
    // Entry 0 is the initial notification, so the expected types are shifted by one.
    for (size_t i = 1; i < 4; i++) {
        EXPECT_EQ(v4.seen[i].type, v4_types[i - 1]);
        EXPECT_EQ(v4.seen[i].address, "10.0.0.6");
        EXPECT_EQ(v4.seen[i].index, back_);
    }
    ASSERT_EQ(any.seen.size(), 4u) << "no initial notification asked; both families";
    EXPECT_EQ(any.seen[1].address, "2001:db8:1:0:0:0:0:6");
    for (auto* r : {&v4, &any})
        for (const Seen& s : r->seen) {
            EXPECT_EQ(s.irql, PASSIVE_LEVEL);
            EXPECT_FALSE(s.on_test_thread);
        }

    EXPECT_EQ(CancelMibChangeNotify2(h4), STATUS_SUCCESS);
    EXPECT_EQ(CancelMibChangeNotify2(h4), STATUS_INVALID_PARAMETER) << "cancelled already";
    // This change comes after the first registration was cancelled and before the second one is:
    // v4 must stay at 4 entries while any grows from 4 to 5.
    g7::AddUnicastAddress(machine_, back_, InetAddress("10.0.0.7"), 8);
    machine_.Drain();
    EXPECT_EQ(v4.seen.size(), 4u) << "nothing after the cancel";
    EXPECT_EQ(any.seen.size(), 5u);
    EXPECT_EQ(CancelMibChangeNotify2(hany), STATUS_SUCCESS);
    EXPECT_EQ(g7::NetioNotificationRegistrations(machine_), 0u);
}

TEST_F(NetioTest, RouteNotificationsFollowRoutesAndOnLinkPrefixes)
{
    Recorder r;
    HANDLE h = nullptr;
    ASSERT_EQ(NotifyRouteChange2(AF_INET, RecordRoute, &r, FALSE, &h), STATUS_SUCCESS);
    // No route is added here directly; the address brings its on-link prefix, and that is what the
    // listener is told about.
    g7::AddUnicastAddress(machine_, back_, InetAddress("203.0.113.5"), 24);
    g7::AddRoute(machine_, back_, InetAddress("198.51.100.0"), 24, InetAddress("10.0.0.1"));
    g7::AddRoute(machine_, lan_, InetAddress("::"), 0, InetAddress("2001:db8::2"));  // another family
    // Removing the interface deletes its routes one by one, in the order they were added: the two
    // from SetUp, then the two from this test.
    g7::RemoveNetInterface(machine_, back_);
    // Draining has to come before the cancel, because a cancel drops notifications that are still
    // pending and the list below would be incomplete.
    machine_.Drain();
    ASSERT_EQ(CancelMibChangeNotify2(h), STATUS_SUCCESS);

    std::vector<std::pair<MIB_NOTIFICATION_TYPE, std::string>> got;
    for (const Seen& s : r.seen) got.push_back({s.type, s.address});
    const std::vector<std::pair<MIB_NOTIFICATION_TYPE, std::string>> want = {
        {MibAddInstance, "203.0.113.0/24 via 0.0.0.0"},
        {MibAddInstance, "198.51.100.0/24 via 10.0.0.1"},
        {MibDeleteInstance, "10.0.0.0/8 via 0.0.0.0"},
        {MibDeleteInstance, "172.16.0.0/16 via 10.0.0.1"},
        {MibDeleteInstance, "203.0.113.0/24 via 0.0.0.0"},
        {MibDeleteInstance, "198.51.100.0/24 via 10.0.0.1"},
    };
    EXPECT_EQ(got, want);
}

// Shared by the test thread, the worker running the callback and the cancelling thread. It lives
// on the test's stack, so the cancel must have returned before it goes out of scope. The counter
// is atomic because the worker writes it and the test reads it.
struct Blocking {
    KEVENT entered;
    KEVENT release;
    KEVENT canceller_bound;
    std::atomic<int> calls{0};
};

// Reports that it has started and then waits without a timeout, which keeps the notification
// running for as long as the test wants.
void BlockInCallback(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE)
{
    auto* b = static_cast<Blocking*>(context);
    b->calls++;
    KeSetEvent(&b->entered, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&b->release, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(NetioTest, CancelWaitsForTheRunningCallbackAndDropsPendingOnes)
{
    Blocking b;
    // Notification events stay signalled once set, so a thread that starts waiting after the
    // signal still passes.
    KeInitializeEvent(&b.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&b.release, NotificationEvent, FALSE);
    KeInitializeEvent(&b.canceller_bound, NotificationEvent, FALSE);
    HANDLE h = nullptr;
    ASSERT_EQ(NotifyUnicastIpAddressChange(AF_INET, BlockInCallback, &b, FALSE, &h), STATUS_SUCCESS);
    g7::AddUnicastAddress(machine_, back_, InetAddress("10.0.0.6"), 8);
    g7::AddUnicastAddress(machine_, back_, InetAddress("10.0.0.7"), 8);  // pending behind the first
    // The first callback must be running before the cancel starts. Otherwise the cancel could drop
    // both notifications and have nothing to wait for.
    KeWaitForSingleObject(&b.entered, Executive, KernelMode, FALSE, nullptr);

    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        // The new thread needs its own scope on the machine before it makes kernel calls.
        g7::MachineScope scope(machine_);
        KeSetEvent(&b.canceller_bound, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(CancelMibChangeNotify2(h), STATUS_SUCCESS);
        cancelled = true;
    });
    // A bound thread holds virtual time until it waits in the kernel: once time has moved,
    // the canceller waits inside the cancel.
    KeWaitForSingleObject(&b.canceller_bound, Executive, KernelMode, FALSE, nullptr);
    machine_.Advance(g7::Seconds(1));
    EXPECT_FALSE(cancelled) << "the callback still runs";
    // The release has to come before the join: the cancel waits for the callback and the callback
    // waits for this event, so joining first would hang.
    KeSetEvent(&b.release, IO_NO_INCREMENT, FALSE);
    canceller.join();
    EXPECT_TRUE(cancelled);
    // Draining gives a notification that was wrongly kept the chance to run, so the count of 1
    // below really shows that it was dropped.
    machine_.Drain();
    EXPECT_EQ(b.calls, 1) << "the second change was dropped by the cancel";
}

// Global because CancelSelf is registered with a null context and has no other way to reach its
// handle.
HANDLE g_self_handle;
void CancelSelf(PVOID, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) { CancelMibChangeNotify2(g_self_handle); }

// The machine is built inside the death statement because that runs in a child process. TRUE asks
// for an initial notification, so the callback runs without any address being changed.
TEST(NetioDeathTest, CancelFromItsOwnCallbackStops)
{
    EXPECT_DEATH(
        {
            g7::Machine m;
            g7::MachineScope s(m);
            NotifyUnicastIpAddressChange(AF_UNSPEC, CancelSelf, nullptr, TRUE, &g_self_handle);
            m.Drain();
        },
        "CancelMibChangeNotify2 .* from its own callback");
}

// This uses its own machine and not the fixture, whose TearDown would turn the expected finding
// into a failure.
TEST(NetioVerifierTest, RegistrationLeftAtShutdownIsAFinding)
{
    g7::Machine m;
    {
        g7::MachineScope s(m);
        HANDLE h = nullptr;
        // The null context is acceptable only because no callback is due: FALSE asks for no
        // initial one and no route changes afterwards. RecordRoute would dereference it.
        ASSERT_EQ(NotifyRouteChange2(AF_INET6, RecordRoute, nullptr, FALSE, &h), STATUS_SUCCESS);
    }
    auto findings = m.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "netio notification");
}

TEST(NetioAddressTextTest, ParsesAndPrintsBothFamilies)
{
    // Output is the full form, with eight lower-case groups, no leading zeros and no "::". An
    // embedded IPv4 tail becomes two groups: 192.0 is c000, and 2.1 is 0201, printed as 201.
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.1.20.3", "255.1.20.3"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"fe80::1:2", "fe80:0:0:0:0:0:1:2"},
        {"2001:DB8:0:0:1::", "2001:db8:0:0:1:0:0:0"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"::ffff:192.0.2.1", "0:0:0:0:0:ffff:c000:201"},
    };
    for (auto& c : cases) EXPECT_EQ(InetAddressText(InetAddress(c.in)), c.out) << c.in;
    // Among the less obvious ones, "12345::" has a group of five digits, and "1:2:3:4:5:6:7:8::"
    // already has eight groups, so its "::" has nothing left to stand for.
    for (const char* bad : {"1.2.3", "1.2.3.256", "1.2.3.4.5", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", ":1", "1:",
                            "1:2:3:4:5:6:7:8::", "g::1", ""})
        EXPECT_THROW(InetAddress(bad), std::invalid_argument) << bad;
    // The port is given in host order and stored with its high byte first, so a little-endian read
    // of the field turns 0x1234 into 0x3412.
    const SOCKADDR_INET withPort = InetAddress("10.1.2.3", 0x1234);
    EXPECT_EQ(withPort.Ipv4.sin_port, 0x3412) << "network byte order";
    EXPECT_EQ(withPort.si_family, AF_INET);
    EXPECT_EQ(InetAddress("::1").si_family, AF_INET6);
}

}  // namespace
