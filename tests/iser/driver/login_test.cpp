// Login management: the key text a login offers, target id slots, the result-to-status
// table, the login queues' limit, the link wait, and logins over the iSER transport to a
// scripted target (success, no answer, a refusal, a broken message).
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "driver/teardown.h"
#include "driver/work_items.h"
#include "g7/faults.h"
#include "iscsi/login.h"
#include "iscsi/node.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

std::string KeyText(const plogin& record)
{
    char buffer[LOGIN_KEY_TEXT_SIZE];
    const ULONG length = FormatLoginKeyText(&record, buffer, sizeof(buffer));
    return std::string(buffer, length);
}

std::string Chars(char c, size_t n) { return std::string(n, c); }

TEST(IserLoginKeyText, OffersWhatTheRecordAsksAndNeverItsDigests)
{
    plogin r{};
    r.SessionType = 2;
    r.HeaderDigest = 1;
    r.DataDigest = 1;
    std::strcpy(r.TargetName, kTarget);
    std::strcpy(r.InitiatorName, kHost);
    std::strcpy(r.InitiatorAlias, "host one");
    EXPECT_EQ(KeyText(r), Items({"HeaderDigest=None", "DataDigest=None", std::string("TargetName=") + kTarget,
                                 std::string("InitiatorName=") + kHost, "InitiatorAlias=host one",
                                 "AuthMethod=None"}));

    // A discovery session names no target; mutual CHAP without a target name names "dummy".
    r.SessionType = 0;
    r.AuthType = 2;
    r.TargetName[0] = '\0';
    std::strcpy(r.Username, "user");
    std::strcpy(r.Password, "secret-one");
    std::strcpy(r.Ckey, "secret-two");
    const std::string text = KeyText(r);
    EXPECT_EQ(ValueOf(text, "TargetName"), "");
    EXPECT_EQ(text.find("TargetName="), std::string::npos);
    EXPECT_EQ(ValueOf(text, "AuthMethod"), "CHAP");
    EXPECT_EQ(ValueOf(text, "Auth_CHAP_Policy"), "Mutual");
    EXPECT_EQ(ValueOf(text, "Auth_CHAP_Initiator"), "\"user\":\"secret-one\"");
    EXPECT_EQ(ValueOf(text, "Auth_CHAP_Target"), "\"dummy\":\"secret-two\"");
}

// The largest record (names of 255 characters, secrets of 255) fits, with the whole of
// each secret: 1,024 bytes held only part of it, and only 127 characters of a secret
// were used although 255 are accepted.
TEST(IserLoginKeyText, TheLongestNamesAndSecretsFitWhole)
{
    plogin r{};
    r.SessionType = 2;
    r.AuthType = 2;
    const std::string name = Chars('n', 255), secret = Chars('s', 255), key = Chars('k', 255);
    for (char* field : {r.TargetName, r.InitiatorName, r.InitiatorAlias, r.Username}) std::strcpy(field, name.c_str());
    std::strcpy(r.Password, secret.c_str());
    std::strcpy(r.Ckey, key.c_str());
    const std::string text = KeyText(r);
    ASSERT_FALSE(text.empty());
    EXPECT_GT(text.size(), 1024u);
    EXPECT_EQ(ValueOf(text, "Auth_CHAP_Initiator"), "\"" + name + "\":\"" + secret + "\"");
    EXPECT_EQ(ValueOf(text, "Auth_CHAP_Target"), "\"" + name + "\":\"" + key + "\"");

    // A field filled to its end without a terminator is read to 255 characters only.
    std::memset(r.Password, 'x', sizeof(r.Password));
    EXPECT_EQ(ValueOf(KeyText(r), "Auth_CHAP_Initiator"), "\"" + name + "\":\"" + Chars('x', 255) + "\"");
    // Too small a buffer is refused, not overrun.
    char small[512];
    EXPECT_EQ(FormatLoginKeyText(&r, small, sizeof(small)), 0u);
}

TEST(IserLoginStatus, LibraryResultsMapToLoginStatuses)
{
    const struct {
        int result;
        ULONG status;
    } cases[] = {{-22, 3}, {-6, 17}, {-5, 16}, {-4, 9}, {-3, 4}, {-2, 5}, {-1, 6}, {-26, 10}, {-39, 10}, {-12, 10}};
    for (const auto& c : cases) EXPECT_EQ(LoginStatusFromResult(c.result), c.status) << c.result;
}

TEST_F(IserLoginTest, ARecordWithoutAFreeTargetIdIsRefused)
{
    std::vector<plogin*> records;
    for (ULONG i = 0; i < ISER_MAX_TARGETS; i++) {
        plogin* r = AllocTargetLoginInfo(ext_, TRUE, ("iqn.2024-01.com.example:t" + std::to_string(i)).c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->TargetId, i);
        EXPECT_EQ(ext_->targetIdSlots[i].flags, TARGET_ID_HELD | TARGET_ID_LOGIN_ACTIVE);
        records.push_back(r);
    }
    // No slot left: the record would otherwise carry slot 0, another target's.
    EXPECT_EQ(AllocTargetLoginInfo(ext_, TRUE, "iqn.2024-01.com.example:one-more"), nullptr);
    FreeTargetLoginInfo(ext_, records[7]);
    EXPECT_EQ(ext_->targetIdSlots[7].flags, 0);
    plogin* again = AllocTargetLoginInfo(ext_, TRUE, "iqn.2024-01.com.example:one-more");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->TargetId, 7u);
    records[7] = again;
    plogin* unreserved = AllocTargetLoginInfo(ext_, FALSE, nullptr);
    ASSERT_NE(unreserved, nullptr);
    EXPECT_EQ(unreserved->TargetId, PLOGIN_NO_TARGET_ID);
    records.push_back(unreserved);
    for (plogin* r : records) FreeTargetLoginInfo(ext_, r);
}

// 64 logins run at once; the 65th waits on the pending queue and starts when one ends.
// With the link down each waits 25 s for it, then fails its route: status 7.
TEST_F(IserLoginTest, The65thLoginWaitsAndALinkDownLoginEndsWithNoRoute)
{
    iscsi_intr_link_change(ext_, 0, 0, 1, 0);
    EXPECT_EQ(ext_->NetIfIdx, 0u);
    std::vector<plogin*> records;
    for (int i = 0; i < 65; i++) {
        plogin* r = AllocTargetLoginInfo(ext_, FALSE, nullptr);
        r->LoginType = 3;
        r->SessionType = 2;
        r->IpType = 1;
        r->TargetIPAddr = V4("10.1.0.9");
        r->loginCallbackFn = RecordingLoginCallback;
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, r), STATUS_SUCCESS);
    }
    machine_.Advance(g7::Seconds(1));
    EXPECT_EQ(ext_->loginProcessq.count, 64);
    EXPECT_EQ(ext_->loginPendingq.count, 1);
    EXPECT_TRUE(Outcomes().Statuses().empty());
    machine_.Advance(g7::Seconds(23));
    EXPECT_TRUE(Outcomes().Statuses().empty()) << "still waiting for the link";
    machine_.Advance(g7::Seconds(60));
    machine_.Drain();
    const auto statuses = Outcomes().Statuses();
    EXPECT_EQ(statuses, std::vector<ULONG>(65, LOGIN_STATUS_NO_ROUTE));
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    EXPECT_EQ(ext_->loginPendingq.count, 0);
    EXPECT_EQ(ext_->LoginFailures, 65);
    bool logged = false;
    for (const auto& e : TakeEvents()) logged |= e.find("Invalid source ip address or gateway") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(IserLoginTest, ALoginWithoutAuthenticationReachesFullFeatureOverTheTransport)
{
    plogin* record = NewRecord();
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    // The connect carried the iSER private data: the initiator's offsets are virtual
    // addresses, and the target may invalidate.
    auto connects = fake_->Calls("Connect");
    ASSERT_EQ(connects.size(), 1u);
    ASSERT_EQ(connects[0].flags, 4u);
    const auto* privateData = static_cast<const UCHAR*>(connects[0].context);
    EXPECT_EQ(std::vector<UCHAR>(privateData, privateData + 4), (std::vector<UCHAR>{0x80, 0, 0, 0}));
    const SentMessage request = Sends()[0];
    ASSERT_GE(request.bytes.size(), 76u);
    EXPECT_EQ(request.iser()[0], 0x10) << "control-type PDU, nothing advertised";
    EXPECT_EQ(request.opcode(), 0x03);
    const std::string text = request.data();
    EXPECT_EQ(text.size() % 4, 0u) << "the data goes out padded";
    EXPECT_EQ(request.bytes.size(), 76 + ((request.data_length() + 3) & ~3u));
    EXPECT_EQ(ValueOf(text, "TargetName"), kTarget);
    EXPECT_EQ(ValueOf(text, "InitiatorName"), kHost);
    EXPECT_EQ(ValueOf(text, "HeaderDigest"), "None");
    EXPECT_EQ(ValueOf(text, "RDMAExtensions"), "Yes");
    EXPECT_EQ(request.bhs()[1], 0x87) << "operational stage, transit to full feature";
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{0});
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->state, ISCSI_CONN_STATE_FULL_FEATURE);
    EXPECT_NE(connection->osock.login_word & OS_SOCKET_LOGGED_IN, 0u);
    EXPECT_EQ(ext_->NoOfConnections, 1u);
    EXPECT_EQ(ext_->loginProcessq.count, 1) << "the completion routine decides where the record goes";
    RemoveFromProcessLoginQ(ext_, record);

    // The peer leaves: the connection is closed once and released, nothing stays open.
    PeerDisconnects();
    EXPECT_EQ(ext_->NoOfConnections, 0u);
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(fake_->Live(), 0);
}

// No Login Response within a second: status 2, and the half-made connection is released
// with its processor back in the mask.
TEST_F(IserLoginTest, NoLoginResponseWithinASecondEndsTheAttemptWithStatus2)
{
    const ULONG64 nodeMask = ext_->nodeProcessorMask;
    plogin* record = NewRecord();
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    CompletePosted();
    machine_.Advance(g7::Milliseconds(1100));
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_NO_CONNECTION});
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(fake_->Live(), 0);
    EXPECT_EQ(ext_->nodeProcessorMask, nodeMask);
    EXPECT_EQ(ext_->NoOfConnections, 0u);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
}

// A connect that finds no network is tried once more after 5 seconds; any other failure
// ends the attempt with status 2 at once.
TEST_F(IserLoginTest, AnUnreachableNetworkIsRetriedOnceAfterFiveSeconds)
{
    g7::InjectFault(machine_, "FakeNdk.Connect", {0, 1, STATUS_NETWORK_UNREACHABLE});
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, NewRecord()), STATUS_SUCCESS);
    machine_.Advance(g7::Seconds(4));
    EXPECT_EQ(fake_->Count("Connect"), 1u);
    EXPECT_TRUE(Outcomes().Statuses().empty());
    ASSERT_TRUE(WaitForSends(1, g7::Seconds(2)));
    EXPECT_EQ(fake_->Count("Connect"), 2u);
    const SentMessage request = Sends()[0];
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{0});
    RemoveFromProcessLoginQ(ext_, static_cast<plogin*>(OnlyConnection()->osock.login));
    PeerDisconnects();

    Outcomes().statuses.clear();
    g7::InjectFault(machine_, "FakeNdk.Connect", {0, 1, STATUS_CONNECTION_REFUSED});
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, NewRecord()), STATUS_SUCCESS);
    machine_.Advance(g7::Milliseconds(100));
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_NO_CONNECTION});
    EXPECT_EQ(fake_->Count("Connect"), 3u);
    EXPECT_EQ(OnlyConnection(), nullptr);
}

// A persistent or recovery login whose connect fails, or whose Login Response comes too
// late, is put back for the next recovery round and its half-made connection destroyed
// once: the record is kept, the connection and its endpoint are gone.
TEST_F(IserLoginTest, AFailedRecoveryConnectIsRetriedLaterAndItsConnectionDestroyedOnce)
{
    struct Case {
        const char* name;
        bool refused;
    } const cases[] = {{"connect refused", true}, {"Login Response late", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plogin* record = NewRecord();
        record->LoginType = 4;
        record->loginCallbackFn = LoginRecoveryComplete;
        if (c.refused) g7::InjectFault(machine_, "FakeNdk.Connect", {0, 1, STATUS_CONNECTION_REFUSED});
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        if (!c.refused) {
            ASSERT_TRUE(WaitForSends(1));
            CompletePosted();
            machine_.Advance(g7::Milliseconds(1100));
        }
        for (int t = 0; t < 200 && QueuedForRecovery() == 0; t++) machine_.Advance(g7::Milliseconds(1));
        machine_.Drain();
        ASSERT_EQ(QueuedForRecovery(), 1) << "kept for the next round";
        EXPECT_EQ(ext_->recovery_loginq.head, record);
        EXPECT_EQ(OnlyConnection(), nullptr);
        EXPECT_EQ(fake_->Live(), 0);
        EXPECT_EQ(ext_->NoOfConnections, 0u);
        EXPECT_EQ(ext_->loginProcessq.count, 0);
        os_lock("test", ext_->defaultInitiator->lock);
        LoginQueueUnlink(&ext_->recovery_loginq, record);
        os_unlock("test", ext_->defaultInitiator->lock);
        FreeTargetLoginInfo(ext_, record);
    }
}

// A recovery login whose Login Response comes too late leaves its half-made connection
// to be destroyed by a work item; the record goes back for the next round. While that
// work item closes the endpoint, the session is still on the node, its socket counted and
// holding the record: a watchdog pass must not take the socket up again (its last
// reference is gone), nor a disconnect of the peer close it a second time; either would
// destroy the connection twice.
TEST_F(IserLoginTest, AFailedRecoveryConnectionBeingDestroyedIsLeftToThatDestruction)
{
    struct Case {
        const char* name;
        bool disconnect;
    } const cases[] = {{"watchdog pass", false}, {"peer disconnects", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plogin* record = NewRecord();
        record->LoginType = 5;
        record->loginCallbackFn = LoginRecoveryComplete;
        bool armed = true;
        LONG workItemsTaken = 0;
        LONG referencesChanged = 0;
        fake_->on_call = [&](const std::string& call) {
            if (call != "Flush" || !armed) return;
            armed = false;
            iscsi_connection* connection = OnlyConnection();
            const LONG workItems = ReadNoFence(&ext_->workItems.count);
            const LONG references = connection != nullptr ? ReadNoFence(&connection->osock.references) : 0;
            if (!c.disconnect)
                WatchDogRoutine(ext_);
            else if (connection != nullptr && connection->osock.rdma_context != nullptr)
                QviserDisconnectCallback(connection->osock.rdma_context);
            // A second destroy request takes a work item of its own.
            workItemsTaken = workItems - ReadNoFence(&ext_->workItems.count);
            if (connection != nullptr) referencesChanged = ReadNoFence(&connection->osock.references) - references;
        };
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        ASSERT_TRUE(WaitForSends(1));
        CompletePosted();
        machine_.Advance(g7::Milliseconds(1100));
        for (int t = 0; t < 200 && QueuedForRecovery() == 0; t++) machine_.Advance(g7::Milliseconds(1));
        machine_.Drain();
        fake_->on_call = nullptr;
        EXPECT_FALSE(armed) << "the endpoint was closed";
        EXPECT_EQ(workItemsTaken, 0) << "a second destruction of the connection was queued";
        EXPECT_EQ(referencesChanged, 0) << "the socket's count moved while it was destroyed";
        ASSERT_EQ(QueuedForRecovery(), 1);
        EXPECT_EQ(fake_->Live(), 0);
        os_lock("test", ext_->defaultInitiator->lock);
        LoginQueueUnlink(&ext_->recovery_loginq, record);
        os_unlock("test", ext_->defaultInitiator->lock);
        FreeTargetLoginInfo(ext_, record);
    }
}

// The peer goes away just after a logout was asked on another processor: the disconnect
// marks the login record under the node lock the logout reads and clears that mark under
// (a mark written without it races the logout's), and the close it starts sees the
// connection logging out (marked under the session lock the close decides under), so the
// session ends as asked rather than being held for recovery. The two threads are ordered
// only by a relaxed flag: nothing but those locks orders their accesses.
TEST_F(IserLoginTest, APeerDisconnectRacingALogoutEndsTheSessionWithoutARaceOnItsRecord)
{
    plogin* record = NewRecord();
    ASSERT_TRUE(LogInNone(record));
    RemoveFromProcessLoginQ(ext_, record);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_NE(connection->osock.rdma_context, nullptr);
    const size_t sent = fake_->Count("Send");
    std::atomic<bool> loggedOut{false};
    NTSTATUS closing = STATUS_UNSUCCESSFUL;
    std::thread logout([&] {
        g7::MachineScope scope(machine_, 1);
        closing = CloseISCSIConnection(connection);
        loggedOut.store(true, std::memory_order_relaxed);
    });
    while (!loggedOut.load(std::memory_order_relaxed)) std::this_thread::yield();
    QviserDisconnectCallback(connection->osock.rdma_context);
    logout.join();
    EXPECT_EQ(closing, STATUS_SUCCESS);
    EXPECT_GT(fake_->Count("Send"), sent) << "the Logout Request was sent";
    for (int t = 0; t < 2000 && OnlyConnection() != nullptr; t++) machine_.Advance(g7::Milliseconds(1));
    machine_.Drain();
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(QueuedForRecovery(), 0) << "a session whose logout was asked is not logged in again";
    EXPECT_EQ(ext_->NoOfConnections, 0u);
    EXPECT_EQ(fake_->Live(), 0);
}

// The peer goes away while a Login Response is being completed on another processor: the
// disconnect reads the record under the node lock and the close it starts reads whether
// the socket is logged in, while the completion clears the record from the socket (when
// its routine finished it) and marks the socket logged in. Those writes take the locks
// the readers hold (the node lock, the socket's lock). The two threads are ordered only
// by relaxed flags: nothing but those locks orders their accesses.
TEST_F(IserLoginTest, APeerDisconnectRacingALoginsCompletionReadsItsRecordAndMarkUnderTheirLocks)
{
    static std::atomic<int> stage;
    static BOOLEAN finishes;
    for (const BOOLEAN finished : {TRUE, FALSE}) {
        SCOPED_TRACE(finished ? "record finished by its routine" : "record kept by its routine");
        Outcomes().statuses.clear();
        stage.store(0, std::memory_order_relaxed);
        finishes = finished;
        plogin* record = NewRecord();
        record->loginCallbackFn = [](iSCSIHBAExtension*, iscsi_connection*, plogin*, ULONG status) -> BOOLEAN {
            {
                std::lock_guard<std::mutex> lk(Outcomes().mu);
                Outcomes().statuses.push_back(status);
            }
            stage.store(1, std::memory_order_relaxed);
            while (stage.load(std::memory_order_relaxed) != 2) std::this_thread::yield();
            return finishes;
        };
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        ASSERT_TRUE(WaitForSends(1));
        const SentMessage request = Sends().back();
        CompletePosted();
        iscsi_connection* connection = OnlyConnection();
        ASSERT_NE(connection, nullptr);
        ASSERT_NE(connection->osock.rdma_context, nullptr);
        std::thread answer([&] {
            g7::MachineScope scope(machine_, 1);
            Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
        });
        while (stage.load(std::memory_order_relaxed) != 1) std::this_thread::yield();
        QviserDisconnectCallback(connection->osock.rdma_context);
        stage.store(2, std::memory_order_relaxed);
        answer.join();
        EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_SUCCESS});
        machine_.Advance(g7::Seconds(2));
        machine_.Drain();
        EXPECT_EQ(OnlyConnection(), nullptr);
        EXPECT_EQ(ext_->NoOfConnections, 0u);
        EXPECT_EQ(fake_->Live(), 0);
    }
}

// The target answers the Login Request just after the one-second wait gave up: the
// attempt ends once, as the failure the wait saw (its record goes back for the next
// recovery round), and the late answer completes nothing: no session is bound to the
// record's target id, the record sits on the recovery queue alone, and the half-made
// connection is destroyed with every reference it had.
TEST_F(IserLoginTest, ALoginResponseJustAfterTheWaitEndsTheLoginOnce)
{
    static std::function<void()> answer;
    static SentMessage request;
    static bool answered;
    answer = [this] { Deliver(LoginResponse(request, 0x87, OperationalAnswer())); };
    answered = false;
    plogin* record = NewRecord();
    record->LoginType = 4;
    // The recovery completion, with the target's answer coming in as the attempt ends.
    record->loginCallbackFn = [](iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* r,
                                 ULONG status) -> BOOLEAN {
        {
            std::lock_guard<std::mutex> lk(Outcomes().mu);
            Outcomes().statuses.push_back(status);
        }
        if (status == LOGIN_STATUS_NO_CONNECTION && !answered) {
            answered = true;
            answer();
        }
        return LoginRecoveryComplete(adapter, connection, r, status);
    };
    const UCHAR target = static_cast<UCHAR>(record->TargetId);
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    request = Sends().back();
    CompletePosted();
    machine_.Advance(g7::Milliseconds(1100));
    for (int t = 0; t < 200 && QueuedForRecovery() == 0; t++) machine_.Advance(g7::Milliseconds(1));
    machine_.Drain();
    EXPECT_TRUE(answered);
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_NO_CONNECTION});
    EXPECT_EQ(SessionOfTarget(ext_, target), nullptr);
    ASSERT_EQ(QueuedForRecovery(), 1);
    EXPECT_EQ(ext_->recovery_loginq.head, record);
    EXPECT_EQ(Queued(&ext_->loginq), 0);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(fake_->Live(), 0);
    EXPECT_EQ(ext_->NoOfConnections, 0u);
    os_lock("test", ext_->defaultInitiator->lock);
    LoginQueueUnlink(&ext_->recovery_loginq, record);
    os_unlock("test", ext_->defaultInitiator->lock);
    FreeTargetLoginInfo(ext_, record);
}

// A discovery session lost while hibernating logs in again after the restart through the
// recovery completion: it has no target id, so it takes no place in the session table and
// the adapter's target records stay as they were.
TEST_F(IserLoginTest, ADiscoveryRecordLoggedInAgainAfterHibernationBindsNoTargetId)
{
    plogin* record = AllocTargetLoginInfo(ext_, FALSE, "discovery.adapter0");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->TargetId, PLOGIN_NO_TARGET_ID);
    record->LoginType = 6;
    record->SessionType = 0;
    record->IpType = 1;
    record->TargetIPAddr = V4("10.1.0.9");
    record->TargetPort = 3260;
    std::strcpy(record->InitiatorName, kHost);
    record->loginCallbackFn = LoginRecoveryComplete;
    // The target records (the locks between them keep state of their own).
    auto records = [this] {
        std::vector<UCHAR> bytes;
        auto add = [&bytes](const void* p, size_t n) {
            bytes.insert(bytes.end(), static_cast<const UCHAR*>(p), static_cast<const UCHAR*>(p) + n);
        };
        add(ext_->busChangePending, sizeof(ext_->busChangePending));
        add(ext_->targetBusy, sizeof(ext_->targetBusy));
        add(ext_->targetIdSlots, sizeof(ext_->targetIdSlots));
        return bytes;
    };
    const std::vector<UCHAR> before = records();
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage request = Sends().back();
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    machine_.Drain();
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->session->target_id, ISCSI_NO_TARGET_ID);
    EXPECT_EQ(record->Session, connection->session);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) EXPECT_EQ(SessionOfTarget(ext_, id), nullptr) << id;
    EXPECT_EQ(records(), before) << "the target records were written";
    PeerDisconnects();
    EXPECT_EQ(OnlyConnection(), nullptr);
}

// The target's refusals reach the requester as their statuses, and the connection closes.
TEST_F(IserLoginTest, ARefusedLoginGivesItsStatusAndClosesTheConnection)
{
    const struct {
        const char* what;
        UCHAR statusClass, statusDetail;
        ULONG status;
    } cases[] = {{"authentication", 2, 1, LOGIN_STATUS_AUTH_FAILED},
                 {"not found", 2, 3, LOGIN_STATUS_TARGET_NOT_FOUND},
                 {"target error", 3, 0, LOGIN_STATUS_TARGET_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Outcomes().statuses.clear();
        plogin* record = NewRecord();
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        ASSERT_TRUE(WaitForSends(1));
        const SentMessage request = Sends()[0];
        CompletePosted();
        Deliver(LoginResponse(request, 0x04, "", c.statusClass, c.statusDetail, 0));
        machine_.Drain();
        EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{c.status});
        EXPECT_EQ(OnlyConnection(), nullptr);
        EXPECT_EQ(fake_->Live(), 0);
    }
    EXPECT_EQ(ext_->NoOfConnections, 0u);
}

// A message shorter than the iSER header and BHS, or one whose data segment is longer
// than its BHS says, ends the connection instead of being read past its end.
TEST_F(IserLoginTest, AShortOrOversizedMessageClosesTheConnection)
{
    for (int oversized = 0; oversized < 2; oversized++) {
        SCOPED_TRACE(oversized ? "oversized" : "short");
        Outcomes().statuses.clear();
        ASSERT_TRUE(LogInNone(NewRecord()));
        iscsi_connection* connection = OnlyConnection();
        ASSERT_NE(connection, nullptr);
        RemoveFromProcessLoginQ(ext_, static_cast<plogin*>(connection->osock.login));
        std::vector<UCHAR> message;
        if (oversized) {
            // A NOP-In announcing 4 bytes but carrying 64.
            message.assign(76 + 64, 0);
            message[28] = 0x20;
            message[28 + 1] = 0x80;
            message[28 + 7] = 4;
            PutBe32(message.data() + 28 + 16, 0xFFFFFFFF);
        } else {
            message.assign(40, 0);
            message[28] = 0x20;
        }
        Deliver(message);
        machine_.Drain();
        EXPECT_EQ(OnlyConnection(), nullptr) << "released";
        EXPECT_EQ(fake_->Live(), 0);
        EXPECT_EQ(ext_->NoOfConnections, 0u);
    }
}

// A waiting login promoted when one of the 64 ends, at a moment no work item is free, is
// ended (no resources), as one that cannot be queued is: it is not left idle on the
// process queue with nothing to take it up, holding its place and target id for good.
TEST_F(IserLoginTest, ALoginPromotedWhileNoWorkItemIsFreeIsEnded)
{
    os_spinlock* nodeLock = ext_->defaultInitiator->lock;
    std::vector<plogin*> running;
    os_lock("test", nodeLock);
    for (int i = 0; i < 64; i++) {
        plogin* r = AllocTargetLoginInfo(ext_, FALSE, nullptr);
        r->state = 1;  // each taken by an attempt that runs
        LoginQueueAppend(&ext_->loginProcessq, r);
        running.push_back(r);
    }
    os_unlock("test", nodeLock);
    plogin* waiting = NewRecord();
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, waiting), STATUS_SUCCESS);
    ASSERT_EQ(ext_->loginPendingq.count, 1);

    std::vector<WorkItemEntry*> taken;
    while (WorkItemEntry* e = GetWorkItemEntry(ext_)) taken.push_back(e);
    // One attempt ends: the waiting record is promoted, but no work item can be had now.
    os_lock("test", nodeLock);
    LoginQueueUnlink(&ext_->loginProcessq, running.back());
    os_unlock("test", nodeLock);
    FreeTargetLoginInfo(ext_, running.back());
    running.pop_back();
    ProcessLoginPendingQueue(ext_);
    for (WorkItemEntry* e : taken) PutWorkItemEntry(ext_, e);

    machine_.Advance(g7::Seconds(60));
    machine_.Drain();
    ASSERT_EQ(Outcomes().Statuses().size(), 1u) << "the promoted login never ran nor ended";
    EXPECT_EQ(Outcomes().Statuses()[0], LOGIN_STATUS_NO_RESOURCES);
    bool idle = false;
    os_lock("test", nodeLock);
    for (plogin* r = ext_->loginProcessq.head; r != nullptr; r = r->next) idle |= r == waiting && r->state == 0;
    if (idle) LoginQueueUnlink(&ext_->loginProcessq, waiting);
    for (plogin* r : running) LoginQueueUnlink(&ext_->loginProcessq, r);
    os_unlock("test", nodeLock);
    EXPECT_FALSE(idle) << "left idle on the process queue";
    if (idle) FreeTargetLoginInfo(ext_, waiting);
    for (plogin* r : running) FreeTargetLoginInfo(ext_, r);
}

}  // namespace
}  // namespace iser_test
