// Route resolution on the IP helper into the adapter's L2T: the next hop is the
// gateway or the destination itself, a neighbour is used as cached when reachable or
// permanent and resolved otherwise, the MTU is the path's or else the interface's, and
// every failed look-up answers NULL with its trace. The source address towards a
// destination follows the routing table; the local address lists of an interface; the
// address printers.
#include <gtest/gtest.h>

#include <string>

#include "g7/faults.h"
#include "g7/machine.h"
#include "iwarp/route.h"
#include "l2t_fixture.h"

namespace {

using g7::InetAddress;
using g7::InetAddressText;
using namespace l2ttest;

// The tests set up a small network on a simulated machine, call the route functions and check the
// returned entries, the traces and the writes that reach the simulated adapter. The fixture
// supplies addresses, routes and one neighbour for each cache state, and each destination in the
// tables is picked to meet one of them. Faults injected into platform calls serve two ends:
// failing a look-up, and counting how often it is made. Successful resolutions return a counted
// reference, so the reference counts are part of what is checked.
const g7::MacAddress kGatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const g7::MacAddress kPeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x20};
const g7::MacAddress kPermanentMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x21};
const g7::MacAddress kStaleMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x22};
const g7::MacAddress kResolvedMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x40};
const g7::MacAddress kPeer6Mac = {0x00, 0x11, 0x22, 0x33, 0x66, 0x20};
const g7::MacAddress kRouter6Mac = {0x00, 0x11, 0x22, 0x33, 0x66, 0x01};

// An IPv6 address as the platform writes one, to compare with InetAddressText's.
std::string Text6(const IN6_ADDR& address)
{
    // Only the family and address are set; everything else stays zero so that it cannot add to the
    // text.
    SOCKADDR_INET a{};
    a.si_family = AF_INET6;
    a.Ipv6.sin6_addr = address;
    return InetAddressText(a);
}

class RouteTest : public L2tAdapterTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, since the lines below add to the machine and the interface
        // that it provides.
        L2tAdapterTest::SetUp();
        g7::Machine& m = machine();
        g7::AddUnicastAddress(m, kLan, InetAddress("192.168.1.10"), 24);
        g7::AddUnicastAddress(m, kLan, InetAddress("2001:db8::10"), 64);
        // IPv4 has a default route, so outside addresses go to the gateway. IPv6 has only the
        // 2001:db8:1::/48 route next to its own subnet, which leaves 2001:db9::1 without any
        // route.
        g7::AddRoute(m, kLan, InetAddress("0.0.0.0"), 0, InetAddress("192.168.1.1"));
        g7::AddRoute(m, kLan, InetAddress("2001:db8:1::"), 48, InetAddress("2001:db8::1"));
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.1"), g7::NeighbourReachable(kGatewayMac));
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.20"), g7::NeighbourReachable(kPeerMac));
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.21"), {kPermanentMac, NlnsPermanent, false});
        // The neighbours from here to .40 differ in state: one has a MAC but is stale, two never
        // yield one, and the last yields its MAC only when resolution is asked for.
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.22"), g7::NeighbourStale(kStaleMac));
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.30"), g7::NeighbourSilent());
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.31"), g7::NeighbourUnreachable());
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.40"), g7::NeighbourResolves(kResolvedMac));
        g7::SetNeighbour(m, kLan, InetAddress("2001:db8::20"), g7::NeighbourReachable(kPeer6Mac));
        g7::SetNeighbour(m, kLan, InetAddress("2001:db8::1"), g7::NeighbourReachable(kRouter6Mac));
        // Set-up may leave traces of its own; clearing them lets the tests expect exact counts.
        g7::ClearTrace(m);
    }

    l2t_entry* Resolve(const char* destination)
    {
        const SOCKADDR_INET d = InetAddress(destination);
        // IPv4 is passed as the bare address in network byte order, IPv6 as a pointer to the whole
        // socket address.
        if (d.si_family == AF_INET) return xriw_resolve_route(nic(a_), d.Ipv4.sin_addr.s_addr, 0xFFFFFFFF);
        return xriw_resolve_route6(nic(a_), &d.Ipv6, 0xFFFFFFFF);
    }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }
    // Counts a platform call from now on without failing it.
    void Count(const char* call) { g7::InjectFault(machine(), call, {.skip = 1u << 30, .count = 1}); }
};

// One destination with the MAC its entry must carry and the number of times the platform must be
// asked to resolve the neighbour. A zero count shows that the cached neighbour was used, or that
// the look-up ended before a neighbour was needed.
struct RouteCase {
    const char* what;
    const char* destination;
    const g7::MacAddress* next_hop;  // nullptr: no entry
    uint64_t resolutions;            // ResolveIpNetEntry2 calls
};

// The stale row has a MAC in the cache and must still cost one resolution. The gateway and router
// rows expect the MAC of the next hop, not of the destination.
const RouteCase kRouteCases[] = {
    {"on-link, reachable", "192.168.1.20", &kPeerMac, 0},
    {"on-link, permanent", "192.168.1.21", &kPermanentMac, 0},
    {"on-link, stale: resolved again", "192.168.1.22", &kStaleMac, 1},
    {"on-link, not cached: resolved", "192.168.1.40", &kResolvedMac, 1},
    {"on-link, silent", "192.168.1.30", nullptr, 1},
    {"on-link, unreachable and silent", "192.168.1.31", nullptr, 1},
    {"through the gateway", "198.51.100.7", &kGatewayMac, 0},
    {"IPv6 on-link", "2001:db8::20", &kPeer6Mac, 0},
    {"IPv6 through the router", "2001:db8:1::5", &kRouter6Mac, 0},
    {"IPv6 without a route", "2001:db9::1", nullptr, 0},
};

TEST_F(RouteTest, TheNextHopBecomesTheDestinationsEntry)
{
    for (const RouteCase& c : kRouteCases) {
        SCOPED_TRACE(c.what);
        // Armed again for each row, because each row expects a count of its own. The count is read
        // before ClearFaults drops it.
        Count("ResolveIpNetEntry2");
        l2t_entry* e = Resolve(c.destination);
        EXPECT_EQ(g7::FaultPointCalls(machine(), "ResolveIpNetEntry2"), c.resolutions);
        g7::ClearFaults(machine());
        if (c.next_hop == nullptr) {
            EXPECT_EQ(e, nullptr);
            // No entry also means that nothing was written to the adapter. Rows that succeed come
            // before rows that fail, so this relies on Writes() giving only what arrived since it
            // was last read.
            EXPECT_TRUE(Writes().empty());
            continue;
        }
        ASSERT_NE(e, nullptr);
        const SOCKADDR_INET d = InetAddress(c.destination);
        EXPECT_EQ(e->destination.si_family, d.si_family);
        EXPECT_EQ(InetAddressText(e->destination), InetAddressText(d)) << "made for the destination itself";
        EXPECT_EQ(memcmp(e->mac, c.next_hop->data(), 6), 0);
        EXPECT_EQ(e->mtu, 9000u) << "no path entry: the interface's MTU";
        EXPECT_EQ(e->refcount, 1u);
        EXPECT_EQ(Writes().size(), 1u);
        // The simulated adapter's table must hold the same MAC at the entry's hardware index, not
        // just the driver's copy.
        EXPECT_EQ(sim(a_).L2tEntry(e->hw_index)->mac, *c.next_hop);
        // Gives back the one reference that Resolve took, so a row leaves none behind.
        xriw_l2t_unref(rdev(), e);
    }
    // Two rows fail in resolution, the silent and the unreachable neighbour, and one fails for
    // want of a route. The traces were not cleared between rows, so these are totals.
    EXPECT_EQ(Traced("ResolveIpNetEntry2 returns"), 2u);
    EXPECT_EQ(Traced("GetBestRoute2 returns"), 1u);
}

TEST_F(RouteTest, TheMtuIsThePathsOrTheInterfaces)
{
    g7::SetPathMtu(machine(), kLan, InetAddress("192.168.1.20"), 1400);
    l2t_entry* e = Resolve("192.168.1.20");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->mtu, 1400u);
    g7::InjectFault(machine(), "GetIpPathEntry");
    // The same entry comes back with a second reference, and its MTU is rewritten from 1400 to
    // 9000 in place.
    EXPECT_EQ(Resolve("192.168.1.20"), e);
    EXPECT_EQ(e->mtu, 9000u) << "a path look-up that fails falls back to the interface";
    // With both sources of an MTU failing there is nothing to fall back on, so the answer is NULL.
    // The entry found earlier gains no reference and stays at 2.
    g7::InjectFault(machine(), "GetIpPathEntry");
    g7::InjectFault(machine(), "GetIpInterfaceEntry", {.status = STATUS_NOT_FOUND});
    EXPECT_EQ(Resolve("192.168.1.20"), nullptr);
    EXPECT_EQ(Traced("GetIpInterfaceEntry returns 0xc0000225"), 1u);
    EXPECT_EQ(e->refcount, 2u);
}

TEST_F(RouteTest, FailedLookUpsAnswerNull)
{
    struct Row {
        const char* call;
        const char* destination;
        const char* trace;
    };
    // No row sets a status, so the traces show the fault's default as a signed decimal. The IPv4
    // route trace goes on with the interface and address, while the IPv6 one ends after the
    // status; the newline in its pattern checks that.
    const Row rows[] = {
        {"GetBestRoute2", "192.168.1.20", "GetBestRoute2 returns -1073741670 Intf = 12 IP=192.168.1.20"},
        {"GetBestRoute2", "2001:db8::20", "GetBestRoute2 returns -1073741670\n"},
        {"ResolveIpNetEntry2", "192.168.1.40", "ResolveIpNetEntry2 returns -1073741670"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.call) + " " + r.destination);
        // Cleared for each row, since the first pattern of one row could otherwise be met by the
        // trace of another.
        g7::ClearTrace(machine());
        g7::InjectFault(machine(), r.call);
        EXPECT_EQ(Resolve(r.destination), nullptr);
        g7::ClearFaults(machine());
        EXPECT_EQ(Traced(r.trace), 1u);
    }
    // A failed cache read is resolved instead.
    g7::InjectFault(machine(), "GetIpNetEntry2");
    l2t_entry* e = Resolve("192.168.1.20");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(memcmp(e->mac, kPeerMac.data(), 6), 0);
    // Writes() was not read in the loop, so exactly one write also shows that the failed rows
    // wrote nothing.
    EXPECT_TRUE(Writes().size() == 1u);
}

TEST_F(RouteTest, TheSourceFollowsTheRoutingTable)
{
    // A second interface, listed after the adapter's, with a more specific route.
    g7::NetInterfaceConfig other;
    other.index = 30;
    g7::AddNetInterface(machine(), other);
    g7::AddUnicastAddress(machine(), 30, InetAddress("10.0.0.5"), 8);
    g7::AddRoute(machine(), 30, InetAddress("198.51.100.0"), 24, InetAddress("10.0.0.1"));
    // Asks for the source from interface 0, meaning any, and turns the zero address that signals
    // failure into "none".
    auto Source4 = [](const char* destination) {
        const SOCKADDR_INET d = InetAddress(destination);
        SOCKADDR_INET s{};
        s.si_family = AF_INET;
        s.Ipv4.sin_addr.s_addr = xriw_get_route4(0, d.Ipv4.sin_addr.s_addr);
        return s.Ipv4.sin_addr.s_addr == 0 ? std::string("none") : InetAddressText(s);
    };
    EXPECT_EQ(Source4("192.168.1.20"), "192.168.1.10");
    EXPECT_EQ(Source4("10.9.9.9"), "10.0.0.5");
    EXPECT_EQ(Source4("198.51.100.7"), "10.0.0.5") << "the specific route, not the first interface's default";
    EXPECT_EQ(Source4("203.0.113.1"), "192.168.1.10");
    g7::InjectFault(machine(), "GetUnicastIpAddressTable");
    // Without the address table no source is given, even though the routes themselves are intact.
    EXPECT_EQ(Source4("192.168.1.20"), "none");
    g7::ClearFaults(machine());

    IN6_ADDR source{};
    const SOCKADDR_INET d6 = InetAddress("2001:db8:1::5");
    // The IPv6 variant writes the source through its first argument and returns 0 for success and
    // 1 for failure.
    EXPECT_EQ(xriw_get_src_route_ip6(&source, &d6.Ipv6.sin6_addr), 0);
    EXPECT_EQ(Text6(source), InetAddressText(InetAddress("2001:db8::10")));
    const SOCKADDR_INET nowhere = InetAddress("2001:db9::1");
    source = {};
    EXPECT_EQ(xriw_get_src_route_ip6(&source, &nowhere.Ipv6.sin6_addr), 1);
    EXPECT_EQ(Traced("Address returned from GetBestRoute2 is 0"), 1u);
    g7::InjectFault(machine(), "GetUnicastIpAddressTable", {.status = STATUS_NO_MEMORY});
    EXPECT_EQ(xriw_get_src_route_ip6(&source, &d6.Ipv6.sin6_addr), 1);
    EXPECT_EQ(Traced("GetUnicastIpAddressTable failed status = 0xc0000017"), 1u);
    EXPECT_EQ(Traced("Address returned from GetBestRoute2 is 0"), 1u) << "an unread table asked no route";
}

// When interface 0 (any) gives no route, the interfaces after it are asked in turn, as
// many as the unicast table has addresses: the first route found gives the source.
TEST_F(RouteTest, ASourceIsAskedOfEachInterfaceInTurnUntilARouteIsFound)
{
    // Interface 1 (the machine's first) holds another subnet.
    g7::AddUnicastAddress(machine(), 1, InetAddress("172.16.0.5"), 16);
    g7::AddUnicastAddress(machine(), 1, InetAddress("fd00::5"), 64);
    const SOCKADDR_INET d = InetAddress("172.16.9.9");
    // First without a fault, to show that the search of any interface finds this source by itself.
    EXPECT_EQ(xriw_get_route4(0, d.Ipv4.sin_addr.s_addr), InetAddress("172.16.0.5").Ipv4.sin_addr.s_addr);
    // The search of any interface finds nothing: interface 1 is asked next.
    g7::InjectFault(machine(), "GetBestRoute2", {.status = STATUS_NOT_FOUND});
    EXPECT_EQ(xriw_get_route4(0, d.Ipv4.sin_addr.s_addr), InetAddress("172.16.0.5").Ipv4.sin_addr.s_addr);
    // One call for any interface, which failed, and one for interface 1, which answered.
    EXPECT_EQ(g7::FaultPointCalls(machine(), "GetBestRoute2"), 2u);
    g7::ClearFaults(machine());
    g7::InjectFault(machine(), "GetBestRoute2", {.status = STATUS_NOT_FOUND});
    IN6_ADDR source{};
    const SOCKADDR_INET d6 = InetAddress("fd00::9");
    EXPECT_EQ(xriw_get_src_route_ip6(&source, &d6.Ipv6.sin6_addr), 0);
    EXPECT_EQ(Text6(source), InetAddressText(InetAddress("fd00::5")));
    g7::ClearFaults(machine());
    // No interface has a route: every one is asked, none more.
    g7::InjectFault(machine(), "GetBestRoute2", {.count = 0, .status = STATUS_NOT_FOUND});
    EXPECT_EQ(xriw_get_route4(0, d.Ipv4.sin_addr.s_addr), 0u);
    PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
    ASSERT_EQ(GetUnicastIpAddressTable(AF_INET, &table), STATUS_SUCCESS);
    const ULONG v4 = table->NumEntries;
    FreeMibTable(table);
    // The call for interface 0 is part of this total, so a table of N addresses gives N calls in
    // all, not N + 1.
    EXPECT_EQ(g7::FaultPointCalls(machine(), "GetBestRoute2"), (uint64_t)v4);
    g7::ClearFaults(machine());
}

// The second entry point resolves as the first.
TEST_F(RouteTest, FindRouteAnswersTheResolvedEntry)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.20");
    l2t_entry* found = xriw_find_route(nic(a_), d.Ipv4.sin_addr.s_addr, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(memcmp(found->mac, kPeerMac.data(), 6), 0);
    l2t_entry* resolved = xriw_resolve_route(nic(a_), d.Ipv4.sin_addr.s_addr, 0);
    EXPECT_EQ(resolved, found);
    // Each entry point hands out a reference of its own to the shared entry, so both must be given
    // back.
    EXPECT_EQ(found->refcount, 2u);
    xriw_l2t_unref(rdev(), resolved);
    xriw_l2t_unref(rdev(), found);
}

TEST_F(RouteTest, AnInterfacesAddressLists)
{
    // The interface now has two addresses of each family. Interface 30 gets one of each too, and
    // those must not show up in the lists.
    g7::AddUnicastAddress(machine(), kLan, InetAddress("192.168.2.10"), 24);
    g7::AddUnicastAddress(machine(), kLan, InetAddress("fe80::2:3"), 64);
    g7::NetInterfaceConfig other;
    other.index = 30;
    g7::AddNetInterface(machine(), other);
    g7::AddUnicastAddress(machine(), 30, InetAddress("10.0.0.5"), 8);
    g7::AddUnicastAddress(machine(), 30, InetAddress("2001:db8:5::5"), 64);

    // The filler makes any write past the two expected addresses visible.
    ULONG v4[4] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA};
    ASSERT_EQ(xriw_get_ip4_list(kLan, v4, 4), STATUS_SUCCESS);
    EXPECT_EQ(v4[0], InetAddress("192.168.1.10").Ipv4.sin_addr.s_addr);
    EXPECT_EQ(v4[1], InetAddress("192.168.2.10").Ipv4.sin_addr.s_addr);
    EXPECT_EQ(v4[2], 0xAAAAAAAAu) << "the rest is left alone";
    ULONG one[2] = {0, 0xAAAAAAAA};
    // Room for one address while the interface has two: the list is cut at the capacity and the
    // next cell keeps its filler.
    ASSERT_EQ(xriw_get_ip4_list(kLan, one, 1), STATUS_SUCCESS);
    EXPECT_EQ(one[1], 0xAAAAAAAAu);

    ULONG64 highs[4], lows[4];
    UCHAR prefixes[4];
    memset(highs, 0xAA, sizeof(highs));
    memset(lows, 0xAA, sizeof(lows));
    memset(prefixes, 0xAA, sizeof(prefixes));
    // Goes in as the capacity of the three arrays and comes back as the number of addresses
    // stored.
    ULONG count = 4;
    ASSERT_EQ(xriw_get_ip6_list(kLan, highs, lows, prefixes, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 2u);
    // An address is split into two 64-bit halves in host order: 2001:db8::10 gives
    // 0x20010db800000000 and 0x10, and the low half of fe80::2:3 is 0x20003.
    EXPECT_EQ(highs[0], 0x20010db800000000ull);
    EXPECT_EQ(lows[0], 0x10ull);
    EXPECT_EQ(prefixes[0], 64);
    EXPECT_EQ(highs[1], 0xfe80000000000000ull);
    EXPECT_EQ(lows[1], 0x0000000000020003ull);
    // Unlike the IPv4 list, the cells after the last address are cleared, so the 0xAA filler is
    // gone.
    EXPECT_EQ(highs[2], 0u) << "zeroed";
    EXPECT_EQ(prefixes[3], 0);
    count = 1;
    ASSERT_EQ(xriw_get_ip6_list(kLan, highs, lows, prefixes, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(xriw_get_ip6_list(kLan, nullptr, lows, prefixes, &count), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(xriw_get_ip6_list(kLan, highs, lows, nullptr, &count), STATUS_INVALID_PARAMETER);

    g7::InjectFault(machine(), "GetUnicastIpAddressTable", {.status = STATUS_NO_MEMORY});
    EXPECT_EQ(xriw_get_ip4_list(kLan, v4, 4), STATUS_NO_MEMORY);
    // The previous fault was spent on the IPv4 call, so the IPv6 call needs one of its own.
    g7::InjectFault(machine(), "GetUnicastIpAddressTable", {.status = STATUS_NO_MEMORY});
    count = 4;
    EXPECT_EQ(xriw_get_ip6_list(kLan, highs, lows, prefixes, &count), STATUS_NO_MEMORY);
}

TEST(RoutePrintTest, AddressesAndMacsIntoTheCallersBuffer)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    char text[XRIW_ADDR_TEXT_SIZE];
    const SOCKADDR_INET v4 = InetAddress("198.51.100.7");
    EXPECT_STREQ(xriw_print_addr((const SOCKADDR*)&v4, text, sizeof(text)), "198.51.100.7");
    const SOCKADDR_INET v6 = InetAddress("2001:db8::ab:cdef");
    char other[XRIW_ADDR_TEXT_SIZE];
    xriw_print_addr((const SOCKADDR*)&v6, other, sizeof(other));
    // IPv6 is written out in full, eight groups of four lower-case digits without the ::
    // shortening; MACs below use upper case.
    EXPECT_STREQ(other, "2001:0db8:0000:0000:0000:0000:00ab:cdef");
    EXPECT_STREQ(text, "198.51.100.7") << "each call its own text";
    const UCHAR mac[6] = {0x00, 0x07, 0x43, 0xab, 0xcd, 0xef};
    char m[XRIW_MAC_TEXT_SIZE];
    EXPECT_STREQ(xriw_print_mac(mac, m, sizeof(m)), "00:07:43:AB:CD:EF");
    char tiny[6];
    // Five characters and the terminator fill the six bytes exactly.
    EXPECT_STREQ(xriw_print_mac(mac, tiny, sizeof(tiny)), "00:07") << "cut short, never beyond";
}

}  // namespace
