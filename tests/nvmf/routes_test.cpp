// Route resolution before a queue connects: a neighbour the cache holds reachable or
// permanent is taken as it is, any other is resolved from the best source, a gateway's
// neighbour is the gateway, an IPv6 route without a next hop resolves the destination,
// and each IP helper failure is returned.
#include <cstring>
#include <optional>

#include "g7/faults.h"
#include "nvmf_fixture.h"

namespace nvmf_test {
namespace {

// Calls the driver's NVMeResolveRoute4 and NVMeResolveRoute6 directly, with no queue connected,
// against a simulated machine. SetUp gives the interface its addresses and one gateway route; a
// test then sets a neighbour, and faults where it needs them, before it resolves and checks
// status, source and MAC. Neighbours and faults live in machine_, so what one step sets stays in
// force for later steps of the same test.
constexpr g7::MacAddress kTargetMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr g7::MacAddress kGatewayMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};

class NvmfRoutesTest : public NvmfDriverTest {
protected:
    void SetUp() override
    {
        NvmfDriverTest::SetUp();
        g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("10.1.0.5"), 24);
        g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("fd00::5"), 64);
        g7::AddRoute(machine_, if_index_, g7::InetAddress("10.2.0.0"), 16, g7::InetAddress("10.1.0.1"));
    }

    // s_addr is in network byte order, and the driver is handed it unswapped.
    static ULONG V4(const char* text) { return g7::InetAddress(text).Ipv4.sin_addr.s_addr; }

    struct Outcome {
        NTSTATUS status;
        std::string source;
        g7::MacAddress mac;
    };

    Outcome Resolve4(const char* destination)
    {
        SOCKADDR_INET source{};
        UCHAR mac[IF_MAX_PHYS_ADDRESS_LENGTH] = {};
        Outcome o{NVMeResolveRoute4(if_index_, V4(destination), &source, mac), "", {}};
        // The source is turned into text only on success; after a failure it stays empty.
        if (NT_SUCCESS(o.status)) o.source = g7::InetAddressText(source);
        // Only the first six bytes of the larger physical address buffer are kept.
        memcpy(o.mac.data(), mac, o.mac.size());
        return o;
    }
};

TEST_F(NvmfRoutesTest, NeighbourStatesDecideWhetherToResolve)
{
    struct Case {
        const char* what;
        g7::NeighbourConfig neighbour;
        bool resolves;
    };
    const Case cases[] = {
        {"reachable", g7::NeighbourReachable(kTargetMac), false},
        {"permanent", {kTargetMac, NlnsPermanent, false}, false},
        {"stale", g7::NeighbourStale(kTargetMac), true},
        {"not cached", g7::NeighbourResolves(kTargetMac), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.9"), c.neighbour);
        // A resolution that would fail shows whether one was asked for.
        g7::InjectFault(machine_, "ResolveIpNetEntry2", {0, 0, STATUS_BAD_NETWORK_NAME});
        Outcome failing = Resolve4("10.1.0.9");
        // With the fault in place, a stale entry yields STATUS_BAD_NETWORK_NAME, while a reachable
        // one still succeeds because the failing call is not made.
        EXPECT_EQ(failing.status, c.resolves ? STATUS_BAD_NETWORK_NAME : STATUS_SUCCESS);
        g7::ClearFaults(machine_);
        Outcome o = Resolve4("10.1.0.9");
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.source, "10.1.0.5");
        EXPECT_EQ(o.mac, kTargetMac);
    }
}

TEST_F(NvmfRoutesTest, ATargetBehindAGatewayResolvesTheGateway)
{
    // Only the gateway has a neighbour entry here, and its MAC differs from kTargetMac, so the
    // result shows whose address was resolved.
    g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.1"), g7::NeighbourStale(kGatewayMac));
    Outcome o = Resolve4("10.2.3.4");
    ASSERT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.source, "10.1.0.5");
    EXPECT_EQ(o.mac, kGatewayMac);
}

TEST_F(NvmfRoutesTest, AnIpv6RouteWithoutANextHopResolvesTheDestination)
{
    g7::SetNeighbour(machine_, if_index_, g7::InetAddress("fd00::9"), g7::NeighbourResolves(kTargetMac));
    SOCKADDR_INET destination = g7::InetAddress("fd00::9");
    ULONG64 address[2];
    memcpy(address, &destination.Ipv6.sin6_addr, sizeof(address));
    SOCKADDR_INET source{};
    UCHAR mac[IF_MAX_PHYS_ADDRESS_LENGTH] = {};
    ASSERT_EQ(NVMeResolveRoute6(if_index_, address, &source, mac), STATUS_SUCCESS);
    // Both sides go through the same formatter, so the spelling of the IPv6 text does not matter.
    EXPECT_EQ(g7::InetAddressText(source), g7::InetAddressText(g7::InetAddress("fd00::5")));
    EXPECT_EQ(memcmp(mac, kTargetMac.data(), kTargetMac.size()), 0);
}

TEST_F(NvmfRoutesTest, IpHelperFailuresAreReturned)
{
    g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.9"), g7::NeighbourSilent());
    EXPECT_FALSE(NT_SUCCESS(Resolve4("10.1.0.9").status));
    // No route at all.
    EXPECT_FALSE(NT_SUCCESS(Resolve4("192.0.2.1").status));
    // A reachable neighbour rules out neighbour resolution as the cause of the failures that
    // follow.
    g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.9"), g7::NeighbourReachable(kTargetMac));
    // This rule is not cleared, yet the resolve after next gets past GetBestRoute2, so it must be
    // used up by one call.
    g7::InjectFault(machine_, "GetBestRoute2", {0, 1, STATUS_NETWORK_UNREACHABLE});
    EXPECT_EQ(Resolve4("10.1.0.9").status, STATUS_NETWORK_UNREACHABLE);
    // Without a path entry the interface must answer.
    g7::InjectFault(machine_, "GetIpPathEntry", {0, 1, STATUS_NOT_FOUND});
    g7::InjectFault(machine_, "GetIpInterfaceEntry", {0, 1, STATUS_NOT_FOUND});
    EXPECT_EQ(Resolve4("10.1.0.9").status, STATUS_NOT_FOUND);
    // The path lookup fails alone this time and the route still resolves, which shows that the
    // STATUS_NOT_FOUND above came from the interface lookup.
    g7::InjectFault(machine_, "GetIpPathEntry", {0, 1, STATUS_NOT_FOUND});
    EXPECT_EQ(Resolve4("10.1.0.9").status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace nvmf_test
