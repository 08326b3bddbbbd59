// Links, address tables, route resolution, the TargetAddress parsers and redirection.
#include <string>

#include "driver/redirection.h"
#include "driver/work_items.h"
#include "g7/faults.h"
#include "iscsi/node.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

TEST_F(IserLoginTest, TheLinkUpFillsTheTablesAndTheLinkDownEmptiesThem)
{
    EXPECT_EQ(ext_->NetIfIdx, if_index_);
    ASSERT_EQ(ext_->NumV4Address, 1u);
    EXPECT_EQ(ext_->IpV4Address[0].address, V4("10.1.0.5"));
    EXPECT_EQ(ext_->IpV4Address[0].netmask, 0xFFFFFF00u) << "a /24 in host order, as the boot table's path keeps it";
    EXPECT_EQ(GetLocalIpAddress(ext_), V4("10.1.0.5"));

    iscsi_intr_link_change(ext_, 0, 0, 1, 0);
    EXPECT_EQ(ext_->linkUp, 0);
    EXPECT_EQ(ext_->NetIfIdx, 0u);
    EXPECT_EQ(ext_->NumV4Address, 0u);
    EXPECT_EQ(ext_->NumV6Address, 0u);
    EXPECT_EQ(ext_->IpV4Address[0].address, 0u);

    g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("fd00::5"), 64);
    iscsi_intr_link_change(ext_, 1, 25000, 1, 0);
    machine_.Drain();
    EXPECT_EQ(ext_->NetIfIdx, if_index_);
    EXPECT_EQ(ext_->NumV4Address, 1u);
    ASSERT_EQ(ext_->NumV6Address, 1u);
    // The entries are packed to 4 bytes: read by value.
    const ULONG64 high = ext_->IpV6Address[0].addressHigh, low = ext_->IpV6Address[0].addressLow;
    const ULONG prefix = ext_->IpV6Address[0].prefixLength;
    EXPECT_EQ(high, 0xFD00000000000000ull);
    EXPECT_EQ(low, 5u);
    EXPECT_EQ(prefix, 64u);
}

TEST_F(IserLoginTest, OnlyAddressChangesOfThePairedInterfaceRefreshTheTables)
{
    const NET_IFINDEX other = g7::AddNetInterface(machine_);
    g7::AddUnicastAddress(machine_, other, g7::InetAddress("10.7.0.6"), 24);
    machine_.Drain();
    EXPECT_EQ(ext_->NumV4Address, 1u);
    // The change on the paired interface brings both of its addresses, not the other's.
    g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("10.1.0.7"), 24);
    machine_.Drain();
    ASSERT_EQ(ext_->NumV4Address, 2u);
    EXPECT_EQ(ext_->IpV4Address[0].address, V4("10.1.0.5"));
    EXPECT_EQ(ext_->IpV4Address[1].address, V4("10.1.0.7"));
}

TEST_F(IserLoginTest, RoutesResolveTheNextHopsAddress)
{
    constexpr g7::MacAddress kGatewayMac = {0x02, 0, 0, 0, 0, 0x01};
    g7::AddRoute(machine_, if_index_, g7::InetAddress("10.2.0.0"), 16, g7::InetAddress("10.1.0.1"));
    g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.1"), g7::NeighbourResolves(kGatewayMac));
    g7::SetNeighbour(machine_, if_index_, g7::InetAddress("10.1.0.8"), g7::NeighbourSilent());
    const struct {
        const char* destination;
        bool resolves;
        g7::MacAddress mac;
    } cases[] = {{"10.1.0.9", true, kTargetMac},     // on-link: the target's own address
                 {"10.2.3.4", true, kGatewayMac},    // behind the gateway
                 {"10.1.0.8", false, {}},            // nobody answers
                 {"192.168.9.9", false, {}}};        // no route
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        SOCKADDR_INET source{};
        UCHAR mac[IF_MAX_PHYS_ADDRESS_LENGTH] = {};
        const NTSTATUS status = qviscsi_resolve_route4(if_index_, V4(c.destination), &source, mac);
        EXPECT_EQ(NT_SUCCESS(status), c.resolves);
        if (!c.resolves) continue;
        EXPECT_EQ(g7::InetAddressText(source), "10.1.0.5");
        EXPECT_EQ(std::memcmp(mac, c.mac.data(), 6), 0);
    }
    QviscsiAddress portal{1, V4("10.1.0.9"), {}};
    EXPECT_EQ(qviscsi_is_reachable(ext_, &portal), STATUS_SUCCESS);
    EXPECT_EQ(portal.ipv4, V4("10.1.0.5")) << "the best source comes back";
}

TEST(IserRedirectParsers, Ipv4AndIpv6Addresses)
{
    const struct {
        const char* text;
        bool ok;
        ULONG64 high, low;
    } v6[] = {
        {"FE80::1", true, 0xFE80000000000000ull, 1},
        {"fe80::1", false, 0, 0},  // lower case
        {"FE80::a", false, 0, 0},  // one lower-case digit
        {"2001:DB8:0:0:1:0:0:1", true, 0x20010DB800000000ull, 0x0001000000000001ull},
        {"2001:DB8::", true, 0x20010DB800000000ull, 0},
        {"::1", false, 0, 0},          // loopback
        {"FF02::1", false, 0, 0},      // multicast
        {"1::2::3", false, 0, 0},      // two gaps
        {"1:2:3:4:5:6:7:8:9", false, 0, 0},
        {"12345::1", false, 0, 0},
        {"fe80::g", false, 0, 0},
        {"1:2:3:4:5:6:7", false, 0, 0},
        {":1:2:3:4:5:6:7", false, 0, 0},
        {"0000:0000:0000:0000:0000:0000:0000:00001", false, 0, 0},  // 40 characters
    };
    for (const auto& c : v6) {
        SCOPED_TRACE(c.text);
        ULONG64 high = 7, low = 7;
        EXPECT_EQ(ConvertIpv6TextToAddress(c.text, static_cast<ULONG>(std::strlen(c.text)), &high, &low) != FALSE, c.ok);
        EXPECT_EQ(high, c.high);
        EXPECT_EQ(low, c.low);
    }
    const struct {
        const char* text;
        bool ok;
        ULONG address;
    } v4[] = {{"10.1.0.9", true, 0x0900010A},
              {"255.255.255.255", true, 0xFFFFFFFF},
              {"10.1.0.256", false, 0},
              {"10.1.0", false, 0},
              {"10.1.0.9.1", false, 0},
              {"10..0.9", false, 0},
              {"10.a.0.9", false, 0}};
    for (const auto& c : v4) {
        SCOPED_TRACE(c.text);
        ULONG address = 7;
        EXPECT_EQ(ConvertIpv4TextToAddress(c.text, static_cast<ULONG>(std::strlen(c.text)), &address) != FALSE, c.ok);
        EXPECT_EQ(address, c.address);
    }
    EXPECT_EQ(ConvertAsciiToInt("-3260x"), -3260);
    EXPECT_EQ(ConvertAsciiToInt("3261"), 3261);
    // Found by fuzzing: a long run of digits overflowed.
    EXPECT_EQ(ConvertAsciiToInt("646082434480ess=4"), 0x7FFFFFFF);
    EXPECT_EQ(ConvertAsciiToInt("-99999999999"), -0x7FFFFFFF);
}

TEST(IserRedirectParsers, TheKeyValueIsCapturedWithinItsBound)
{
    char value[REDIRECT_VALUE_MAX + 1];
    const std::string text = Items({"TargetPortalGroupTag=1", "TargetAddress=10.1.0.10:3261,1"}) + '\0';
    ASSERT_EQ(CaptureKeyValue(text.c_str(), "TargetAddress=", value, 14), 1);
    EXPECT_STREQ(value, "10.1.0.10:3261,1");
    EXPECT_EQ(CaptureKeyValue(Items({"TargetAlias=x"}).append(1, '\0').c_str(), "TargetAddress=", value, 14), 0);

    // A value of 255 characters is taken; one longer is refused, not copied.
    const std::string longest = Items({"TargetAddress=" + std::string(255, 'a')}) + '\0';
    ASSERT_EQ(CaptureKeyValue(longest.c_str(), "TargetAddress=", value, 14), 1);
    EXPECT_EQ(std::strlen(value), 255u);
    const std::string oversized = Items({"TargetAddress=" + std::string(4000, 'a')}) + '\0';
    std::memset(value, 0, sizeof(value));
    EXPECT_EQ(CaptureKeyValue(oversized.c_str(), "TargetAddress=", value, 14), 0);
    EXPECT_EQ(value[0], '\0');
}

// What the requester's routine saw of a record.
struct SeenRecord {
    ULONG status = 0xFFFF;
    ULONG targetId = 0, address = 0, port = 0, preRedirect = 0;
};
SeenRecord& Seen()
{
    static SeenRecord seen;
    return seen;
}
BOOLEAN CaptureRecord(iSCSIHBAExtension*, iscsi_connection*, plogin* record, ULONG status)
{
    Seen() = {status, record->TargetId, record->TargetIPAddr, record->TargetPort, record->preRedirectIP};
    return TRUE;
}

// A redirected login is tried again at the new portal with the same target id, carrying
// the old portal; the requester sees only the outcome there. (The new portal has no route
// here: the fake NDK holds one connection at a time, and the old one is still closing.)
TEST_F(IserLoginTest, ARedirectKeepsTheTargetIdAndTriesTheNewPortal)
{
    plogin* record = NewRecord();
    record->loginCallbackFn = CaptureRecord;
    const ULONG targetId = record->TargetId;
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage request = Sends()[0];
    CompletePosted();
    Deliver(LoginResponse(request, 0x04, Items({"TargetAddress=192.168.5.5:3261,1"}), 1, 1, 0));
    machine_.Drain();
    EXPECT_EQ(ext_->LoginRedirectRsps, 1);
    EXPECT_EQ(Seen().status, LOGIN_STATUS_NO_ROUTE);
    EXPECT_EQ(Seen().targetId, targetId);
    EXPECT_EQ(Seen().address, V4("192.168.5.5"));
    EXPECT_EQ(Seen().port, 3261u);
    EXPECT_EQ(Seen().preRedirect, V4("10.1.0.9"));
    EXPECT_EQ(ext_->targetIdSlots[targetId].flags, 0) << "freed with its record";
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
}

// A redirected record that must wait on the pending queue (64 logins run) carries no
// connection of the attempt that was redirected: a failure before its next attempt makes
// a connection (no route, no resources) completes with the record's connection, which
// would be the one that is being torn down.
TEST_F(IserLoginTest, ARedirectedRecordWaitingForItsTurnHoldsNoConnectionOfTheRedirectedAttempt)
{
    std::vector<plogin*> running;
    os_lock("test", ext_->defaultInitiator->lock);
    for (int i = 0; i < 64; i++) {
        plogin* r = AllocTargetLoginInfo(ext_, FALSE, nullptr);
        ASSERT_NE(r, nullptr);
        r->state = 1;
        LoginQueueAppend(&ext_->loginProcessq, r);
        running.push_back(r);
    }
    os_unlock("test", ext_->defaultInitiator->lock);
    plogin* record = NewRecord();
    auto* redirected = reinterpret_cast<iscsi_connection*>(0x1000);  // never dereferenced when the mend holds
    record->scratch1 = redirected;
    record->scratch2 = 7;
    plogin* copy = AllocTargetLoginInfo(ext_, FALSE, nullptr);
    ASSERT_NE(copy, nullptr);
    *copy = *record;
    copy->TargetIPAddr = V4("192.168.5.5");
    record->temp = copy;

    EXPECT_FALSE(RedirectionCallback(ext_, nullptr, record, LOGIN_STATUS_REDIRECTED));
    ASSERT_EQ(ext_->loginPendingq.head, record) << "waits for one of the 64";
    EXPECT_EQ(record->TargetIPAddr, V4("192.168.5.5"));
    EXPECT_EQ(record->scratch1, nullptr);
    EXPECT_EQ(record->scratch2, 0u);

    os_lock("test", ext_->defaultInitiator->lock);
    LoginQueueUnlink(&ext_->loginPendingq, record);
    for (plogin* r : running) LoginQueueUnlink(&ext_->loginProcessq, r);
    os_unlock("test", ext_->defaultInitiator->lock);
    record->scratch1 = nullptr;
    FreeTargetLoginInfo(ext_, record);
    for (plogin* r : running) FreeTargetLoginInfo(ext_, r);
}

// A login the driver starts again by itself (the new portal of a redirection, the
// restart after a hibernation) that finds no work item free ends as a failed login
// through its routine: the recovery routine keeps the record for its next round. Left on
// no queue, the record and its target id were never seen again.
TEST_F(IserLoginTest, ALoginStartedAgainWithoutAWorkItemWaitsForTheNextRound)
{
    struct Case {
        const char* name;
        bool redirect;
    } const cases[] = {{"redirection", true}, {"restart after hibernation", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plogin* record = NewRecord();
        record->LoginType = 5;
        record->loginCallbackFn = LoginRecoveryComplete;
        std::vector<WorkItemEntry*> taken;
        while (WorkItemEntry* e = GetWorkItemEntry(ext_)) taken.push_back(e);
        ASSERT_FALSE(taken.empty());
        if (c.redirect) {
            plogin* copy = AllocTargetLoginInfo(ext_, FALSE, nullptr);
            ASSERT_NE(copy, nullptr);
            *copy = *record;
            copy->TargetIPAddr = V4("192.168.5.5");
            record->temp = copy;
            EXPECT_FALSE(RedirectionCallback(ext_, nullptr, record, LOGIN_STATUS_REDIRECTED));
        } else {
            os_lock("test", ext_->defaultInitiator->lock);
            ext_->hiberLogins = 1;
            LoginQueueAppend(&ext_->hiberLoginq, record);
            os_unlock("test", ext_->defaultInitiator->lock);
            DoHiberLogins(ext_);
            EXPECT_EQ(ext_->hiberLoginq.head, nullptr);
        }
        for (WorkItemEntry* e : taken) PutWorkItemEntry(ext_, e);
        EXPECT_EQ(ext_->loginProcessq.count, 0);
        ASSERT_EQ(QueuedForRecovery(), 1) << "the record went nowhere";
        EXPECT_EQ(ext_->recovery_loginq.head, record);
        os_lock("test", ext_->defaultInitiator->lock);
        LoginQueueUnlink(&ext_->recovery_loginq, record);
        os_unlock("test", ext_->defaultInitiator->lock);
        FreeTargetLoginInfo(ext_, record);
    }
}

// A recovery login sent to the portal a redirection named, whose target is not found
// there, is a redirect miss: it says so in the event log and waits for the next round,
// which tries the portal the redirection came from again.
TEST_F(IserLoginTest, ARedirectMissFallsBackToTheEarlierPortal)
{
    plogin* record = NewRecord();
    record->LoginType = 5;
    record->loginCallbackFn = LoginRecoveryComplete;
    record->preRedirectIP = V4("10.1.0.8");  // where the redirection came from
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage request = Sends()[0];
    CompletePosted();
    TakeEvents();
    Deliver(LoginResponse(request, 0x04, "", 2, 3, 0));  // target not found
    machine_.Drain();
    ASSERT_EQ(QueuedForRecovery(), 1) << "retried at the next round";
    auto events = TakeEvents();
    bool miss = false;
    for (const std::string& e : events) miss |= e.rfind("TGT_NOT_FND_IN_REDIRECTED_TGT", 0) == 0;
    EXPECT_TRUE(miss);
    EXPECT_EQ(OnlyConnection(), nullptr);

    StartRecoveryLogins(ext_);
    machine_.Drain();
    EXPECT_EQ(record->TargetIPAddr, V4("10.1.0.8")) << "the earlier portal";
    ASSERT_EQ(QueuedForRecovery(), 1) << "its attempt found no route there and waits again";
    events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "Login failed, Invalid source ip address or gateway address\n"),
              events.end());
    os_lock("test", ext_->defaultInitiator->lock);
    LoginQueueUnlink(&ext_->recovery_loginq, record);
    os_unlock("test", ext_->defaultInitiator->lock);
    FreeTargetLoginInfo(ext_, record);
}

// A recovery record whose target already has a login pending is dropped at the round, and
// the target id slot stays the pending record's.
TEST_F(IserLoginTest, ADuplicateRecoveryRecordIsDroppedAndTheSlotStaysWithThePendingOne)
{
    plogin* pending = NewRecord();
    const ULONG targetId = pending->TargetId;
    const USHORT flags = ext_->targetIdSlots[targetId].flags;
    plogin* duplicate = AllocTargetLoginInfo(ext_, FALSE, kTarget);
    ASSERT_NE(duplicate, nullptr);
    duplicate->TargetId = targetId;
    duplicate->LoginType = 5;
    duplicate->loginCallbackFn = LoginRecoveryComplete;
    os_lock("test", ext_->defaultInitiator->lock);
    LoginQueueAppend(&ext_->loginPendingq, pending);
    LoginQueueAppend(&ext_->recovery_loginq, duplicate);
    os_unlock("test", ext_->defaultInitiator->lock);
    StartRecoveryLogins(ext_);
    EXPECT_EQ(QueuedForRecovery(), 0) << "dropped";
    EXPECT_EQ(Queued(&ext_->loginPendingq), 1) << "the pending record alone";
    EXPECT_EQ(ext_->loginPendingq.head, pending);
    EXPECT_EQ(ext_->targetIdSlots[targetId].flags, flags) << "the slot is the pending record's still";
    os_lock("test", ext_->defaultInitiator->lock);
    LoginQueueUnlink(&ext_->loginPendingq, pending);
    os_unlock("test", ext_->defaultInitiator->lock);
    FreeTargetLoginInfo(ext_, pending);
}

}  // namespace
}  // namespace iser_test
