// qviserx64 on machine A logging in to the iSER test target on machine B over qvg7ndis's
// NDK on both: without authentication, with CHAP one-way and mutual (and a secret the
// target does not hold), a redirection to another portal, and the logout.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "iser_e2e_fixture.h"

namespace iser_e2e {
namespace {

using isertgt::KeyValue;

// The keys of a PDU the target received.
std::vector<KeyValue> KeysOf(const isertgt::Pdu& p)
{
    std::vector<KeyValue> keys;
    std::string why;
    EXPECT_TRUE(isertgt::ParseKeys(p.data.data(), p.data.size(), &keys, &why)) << why;
    return keys;
}
std::string KeyOf(const std::vector<KeyValue>& keys, const std::string& key)
{
    for (const KeyValue& kv : keys)
        if (kv.key == key) return kv.value;
    return "<absent>";
}

// The PDUs of one opcode the target received, in order.
std::vector<isertgt::Received> ReceivedOf(isertgt::TargetCore& core, uint8_t opcode)
{
    std::vector<isertgt::Received> out;
    for (const isertgt::Received& r : core.ReceivedPdus())
        if (r.pdu.bhs.opcode() == opcode) out.push_back(r);
    return out;
}

class IserLoginE2eTest : public IserE2eTest {};

TEST_F(IserLoginE2eTest, LogsInWithoutAuthenticationAndLogsOut)
{
    StartTarget();
    plogin* record = NewRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    EXPECT_EQ(core().FullFeatureLogins(), 1);
    EXPECT_EQ(target_->AcceptedConnections(), 1);
    EXPECT_EQ(Sessions(), 1u);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);

    // What the driver offered: its name, the target's, a normal session and the iSER
    // extensions.
    const auto logins = ReceivedOf(core(), isertgt::kLoginRequest);
    ASSERT_GE(logins.size(), 1u);
    const auto first = KeysOf(logins[0].pdu);
    // Without authentication the driver goes straight to the operational stage.
    EXPECT_EQ(logins[0].pdu.bhs.b[1], 0x87) << "T, CSG 1, NSG 3";
    EXPECT_EQ(KeyOf(first, "AuthMethod"), "<absent>");
    bool rdma = false;
    for (const auto& l : logins) rdma = rdma || KeyOf(KeysOf(l.pdu), "RDMAExtensions") == "Yes";
    EXPECT_TRUE(rdma) << "the driver asks for the iSER extensions";

    ASSERT_TRUE(LogOut(connection));
    EXPECT_EQ(ReceivedOf(core(), isertgt::kLogoutRequest).size(), 1u);
}

struct ChapCase {
    const char* what;
    ULONG auth_type;                // the record's: 1 one-way, 2 mutual
    std::vector<int> algorithms;    // what the target accepts
    std::string user, secret;       // what the initiator answers with
    std::string held;               // the initiator's secret as the target holds it
    std::string key;                // the target's secret as the initiator holds it (mutual)
    std::string target_secret;      // what the target answers with (mutual)
    ULONG status;
    const char* refusal;            // what the target refuses, if anything
};

// CHAP against the target's own CHAP (OpenSSL digests): one-way and mutual, MD5 and
// SHA-1, 255-character names and secrets; a secret the target does not hold is refused
// (0x0201) and reported as an authentication failure; a target that answers the mutual
// challenge with the wrong secret is refused by the driver.
TEST_F(IserLoginE2eTest, ChapOneWayAndMutual)
{
    const std::string long_user(255, 'u'), long_secret(255, 's'), long_key(255, 'k');
    const ChapCase cases[] = {
        {"one-way MD5", 1, {isertgt::kChapMd5}, "host-a", "initiator-secret-1", "initiator-secret-1", "", "", 0, ""},
        {"mutual SHA-1", 2, {isertgt::kChapSha1}, "host-a", "initiator-secret-1", "initiator-secret-1",
         "target-secret-22", "target-secret-22", 0, ""},
        {"mutual MD5, 255 characters", 2, {isertgt::kChapMd5}, long_user, long_secret, long_secret, long_key, long_key,
         0, ""},
        {"wrong secret", 1, {isertgt::kChapMd5, isertgt::kChapSha1}, "host-a", "initiator-secret-9",
         "initiator-secret-1", "", "", LOGIN_STATUS_AUTH_FAILED, "chap-response"},
        {"target answers with the wrong secret", 2, {isertgt::kChapMd5}, "host-a", "initiator-secret-1",
         "initiator-secret-1", "target-secret-22", "target-secret-33", LOGIN_STATUS_AUTH_FAILED, ""},
    };
    int accepted = 0;
    for (const ChapCase& c : cases) {
        SCOPED_TRACE(c.what);
        config_.chap = true;
        config_.chap_algorithms = c.algorithms;
        config_.initiators = {{c.user, c.held}};
        config_.target_chap_secret = c.target_secret;
        StartTarget();
        plogin* record = NewRecord();
        ASSERT_NE(record, nullptr);
        record->AuthType = c.auth_type;
        std::snprintf(record->Username, sizeof(record->Username), "%s", c.user.c_str());
        std::snprintf(record->Password, sizeof(record->Password), "%s", c.secret.c_str());
        std::snprintf(record->Ckey, sizeof(record->Ckey), "%s", c.key.c_str());
        EXPECT_EQ(LogIn(record), c.status);

        const auto logins = ReceivedOf(core(), isertgt::kLoginRequest);
        ASSERT_GE(logins.size(), 2u);
        EXPECT_EQ(KeyOf(KeysOf(logins[0].pdu), "AuthMethod"), "CHAP");
        bool named = false;
        for (const auto& l : logins) named = named || KeyOf(KeysOf(l.pdu), "CHAP_N") == c.user;
        EXPECT_TRUE(named) << "CHAP_N is the record's user name";
        const auto refusals = core().Refusals();
        if (*c.refusal != '\0') {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(refusals[0].kind, c.refusal);
            EXPECT_EQ(refusals[0].login_status, isertgt::kAuthenticationFailure);
        } else {
            EXPECT_TRUE(refusals.empty()) << refusals[0].kind << ": " << refusals[0].detail;
        }
        if (c.status == LOGIN_STATUS_SUCCESS) {
            accepted++;
            EXPECT_EQ(core().FullFeatureLogins(), 1);
            iscsi_connection* connection = OnlyConnection();
            ASSERT_NE(connection, nullptr);
            ASSERT_TRUE(LogOut(connection));
        } else {
            EXPECT_EQ(core().FullFeatureLogins(), 0);
            EXPECT_TRUE(Until([&] { return Sessions() == 0 && core().OpenConnections() == 0; }))
                << "a refused login leaves nothing connected";
        }
        target_->Stop();
        target_.reset();
    }
    EXPECT_EQ(accepted, 3);
}

// The target answers the first login with "moved temporarily" and another portal of its
// (B's second address); the driver follows it there with the same record and target id
// and logs in.
TEST_F(IserLoginE2eTest, FollowsARedirectionToAnotherPortal)
{
    StartTarget({g7::InetAddress(kIpB2, kPort)});
    core().RedirectNextLogin(std::string(kIpB2) + ":3260,1");
    plogin* record = NewRecord();
    ASSERT_NE(record, nullptr);
    const ULONG target_id = record->TargetId;
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    EXPECT_EQ(LoginOutcomes::Get().Of(record), std::vector<ULONG>{LOGIN_STATUS_SUCCESS})
        << "the redirection is not the record's outcome";
    EXPECT_EQ(target_->AcceptedConnections(), 2);
    EXPECT_EQ(core().FullFeatureLogins(), 1);
    EXPECT_EQ(record->TargetId, target_id);
    EXPECT_EQ(record->TargetIPAddr, g7::InetAddress(kIpB2).Ipv4.sin_addr.s_addr);
    EXPECT_EQ(record->preRedirectIP, g7::InetAddress(kIpB).Ipv4.sin_addr.s_addr);
    const auto logins = ReceivedOf(core(), isertgt::kLoginRequest);
    ASSERT_GE(logins.size(), 2u);
    EXPECT_NE(logins.front().connection, logins.back().connection) << "the second login came on a new connection";
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(Sessions(), 1u) << "the redirected attempt's session is gone";
    ASSERT_TRUE(LogOut(connection));
}

// A login the target answers with a failure status ends with the login status the
// service is told, and leaves nothing connected; a name the target does not serve is
// "not found".
TEST_F(IserLoginE2eTest, TargetRefusalsBecomeTheirLoginStatuses)
{
    const struct {
        const char* what;
        uint16_t target_status;  // 0: the record names another target
        ULONG status;
    } cases[] = {
        {"authorization failure", isertgt::kAuthorizationFailure, LOGIN_STATUS_AUTHZ_FAILED},
        {"not found (scripted)", isertgt::kNotFound, LOGIN_STATUS_TARGET_NOT_FOUND},
        {"target removed", isertgt::kTargetRemoved, LOGIN_STATUS_INITIATOR_ERROR},
        {"target error", isertgt::kTargetError, LOGIN_STATUS_TARGET_ERROR},
        {"out of resources", isertgt::kOutOfResources, LOGIN_STATUS_TARGET_ERROR},
        {"a name the target does not serve", 0, LOGIN_STATUS_TARGET_NOT_FOUND},
    };
    StartTarget();
    refusals_expected_ = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.target_status != 0) core().FailNextLogin(c.target_status);
        plogin* record = c.target_status != 0 ? NewRecord() : NewRecord(kIpB, kPort, "iqn.2026-12.com.example.g7:none");
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(LogIn(record), c.status);
        EXPECT_TRUE(Until([&] { return Sessions() == 0 && core().OpenConnections() == 0; }))
            << "a refused login leaves nothing connected";
    }
    EXPECT_EQ(core().FullFeatureLogins(), 0);
    EXPECT_EQ(ext_->LoginFailures, LONG(std::size(cases)));
    // The target is still there for a login that is let in.
    plogin* record = NewRecord();
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

// The target ends a logged-in connection: the driver closes its side and releases the
// session with its record, and the same target logs in again afterwards.
TEST_F(IserLoginE2eTest, ATargetDisconnectReleasesTheSessionAndALoginFollows)
{
    StartTarget();
    plogin* record = NewRecord();
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    ASSERT_EQ(Sessions(), 1u);
    core().Disconnect(1);
    EXPECT_TRUE(Until([&] { return Sessions() == 0 && core().OpenConnections() == 0; }, g7::Seconds(30)))
        << "the session is released after the target's disconnect";
    EXPECT_EQ(ext_->NoOfConnections, 0u);

    record = NewRecord();
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    EXPECT_EQ(core().FullFeatureLogins(), 2);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

// A portal where nothing listens never answers the connect (B's adapter drops the SYNs;
// no host stack answers for it): once the provider gives up (its SYN retries, about a
// minute) the login ends with status 2 after one attempt only (the second try is for a
// network that cannot be reached), nothing is left behind, and the next login to the
// listening portal goes through.
TEST_F(IserLoginE2eTest, APortalWithoutListenerEndsTheLoginWithStatus2)
{
    StartTarget();
    const int accepted = target_->AcceptedConnections();
    const g7::Ticks start = A().Now();
    plogin* record = NewRecord(kIpB, kPort + 7);
    ASSERT_EQ(LogIn(record, g7::Seconds(200)), LOGIN_STATUS_NO_CONNECTION);
    // One attempt takes the provider's 63 s; a second would follow 5 s later.
    EXPECT_LT(A().Now() - start, g7::Seconds(100)) << "the connect is not tried again";
    EXPECT_EQ(target_->AcceptedConnections(), accepted);
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_EQ(ext_->NoOfConnections, 0u);

    record = NewRecord();
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

// A logout right after the login, while Storport scans the new target: the scan's
// commands keep coming, but none may follow the Logout Request on its connection (the
// target would run it after the session ended, its data written to a connection that is
// gone). Those that come later are refused at once; the session ends promptly, and the
// scan with it, for each moment the logout may meet the scan at.
TEST_F(IserLoginE2eTest, ALogoutDuringTheScanIsFollowedByNoCommand)
{
    StartTarget();
    for (const int delayMs : {0, 1, 2, 3, 4, 5, 6, 8}) {
        SCOPED_TRACE(delayMs);
        const size_t seenBefore = core().ReceivedPdus().size();
        plogin* record = NewRecord();
        ASSERT_NE(record, nullptr);
        record->LoginType = 4;
        record->loginCallbackFn = LoginRecoveryComplete;
        {
            g7::MachineScope scope(A());
            ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        }
        ASSERT_TRUE(Until(
            [&] {
                g7::MachineScope scope(A());
                return ReadUCharAcquire(&ext_->activeSessions) != 0;
            },
            g7::Seconds(30)));
        Until([] { return false; }, g7::Milliseconds(delayMs));
        iscsi_connection* connection = OnlyConnection();
        ASSERT_NE(connection, nullptr);
        g7::Ticks start;
        {
            g7::MachineScope scope(A());
            start = A().Now();
            ASSERT_EQ(CloseISCSIConnection(connection), STATUS_SUCCESS);
        }
        ASSERT_TRUE(Until([&] { return Sessions() == 0 && core().OpenConnections() == 0; }, g7::Seconds(150)));
        EXPECT_LT(A().Now() - start, g7::Seconds(10)) << "the release waited for the scan's command";
        bool loggedOut = false;
        const auto received = core().ReceivedPdus();
        for (size_t i = seenBefore; i < received.size(); i++) {
            const uint8_t opcode = received[i].pdu.bhs.opcode();
            if (opcode == isertgt::kLogoutRequest) loggedOut = true;
            EXPECT_FALSE(loggedOut && opcode == isertgt::kScsiCommand) << "a SCSI command followed the Logout Request";
        }
        EXPECT_TRUE(loggedOut);
        EXPECT_TRUE(core().Refusals().empty());
        // The scan the bus change started ends too.
        Settle();
    }
}

}  // namespace
}  // namespace iser_e2e
