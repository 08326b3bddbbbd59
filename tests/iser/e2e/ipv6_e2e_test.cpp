// qviserx64 over IPv6 against the iSER test target: a login to an IPv6 portal, and a
// redirection to another IPv6 portal (a login follows a TargetAddress of its own family:
// bracketed for an IPv6 login, dotted for an IPv4 one).
#include <memory>
#include <string>

#include "iser_e2e_fixture.h"

namespace iser_e2e {
namespace {

// The address as the record's two words hold it (bytes 0-7 and 8-15, host order).
void Words(const char* ipv6, ULONG64* hi, ULONG64* lo)
{
    const SOCKADDR_INET at = g7::InetAddress(ipv6);
    *hi = *lo = 0;
    for (int i = 0; i < 8; i++) {
        *hi = *hi << 8 | at.Ipv6.sin6_addr.u.Byte[i];
        *lo = *lo << 8 | at.Ipv6.sin6_addr.u.Byte[8 + i];
    }
}

class IserIpv6E2eTest : public IserE2eTest {
protected:
    IserIpv6E2eTest() { ipv6_ = true; }

    plogin* NewRecord6(const char* portal = kIp6B)
    {
        plogin* r = NewRecord();
        if (r == nullptr) return nullptr;
        r->IpType = 2;
        r->TargetIPAddr = 0;
        Words(portal, &r->TargetIpv6AddrHi, &r->TargetIpv6AddrLo);
        return r;
    }
};

TEST_F(IserIpv6E2eTest, LogsInAtAnIpv6Portal)
{
    StartTarget({g7::InetAddress(kIp6B, kPort)});
    plogin* record = NewRecord6();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    EXPECT_EQ(core().FullFeatureLogins(), 1);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

TEST_F(IserIpv6E2eTest, FollowsARedirectionToAnotherIpv6Portal)
{
    StartTarget({g7::InetAddress(kIp6B, kPort), g7::InetAddress(kIp6B2, kPort + 1)});
    // The driver reads a redirection's IPv6 portal in capital letters.
    core().RedirectNextLogin(std::string("[") + kIp6B2Text + "]:3261,1");
    plogin* record = NewRecord6();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    ULONG64 hi = 0, lo = 0;
    Words(kIp6B2, &hi, &lo);
    EXPECT_EQ(record->IpType, 2u);
    EXPECT_EQ(record->TargetIpv6AddrHi, hi);
    EXPECT_EQ(record->TargetIpv6AddrLo, lo);
    EXPECT_EQ(record->TargetPort, ULONG(kPort + 1));
    EXPECT_EQ(target_->AcceptedConnections(), 2);
    EXPECT_EQ(core().FullFeatureLogins(), 1);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

}  // namespace
}  // namespace iser_e2e
