// The watchdog's clocks: SRBs waiting on the adapter queue, SCSI commands past their
// time-out, and the recovery rounds that wait for the link.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "driver/watchdog.h"
#include "driver/wmi_methods.h"
#include "iscsi/control_pdus.h"
#include "scsi_path_fixture.h"

namespace iser_test {
namespace {

class IserWatchdogTest : public IserScsiTest {};

// A target reset that is never answered waits on srbq; the 75th pass (300 seconds)
// completes it with SRB_STATUS_TIMEOUT, and its late answer completes nothing more.
TEST_F(IserWatchdogTest, AnSrbHeldOnTheAdapterQueueTimesOutOnThe75thPass)
{
    g7::StorportRequest reset = Request(SRB_FUNCTION_RESET_DEVICE, target_);
    reset.timeout_seconds = 1000;
    const auto ticket = g7::StorportSubmit(adapter_, reset);
    const auto tmf = Commands();
    ASSERT_EQ(tmf.size(), 1u);
    WatchdogPasses(74);
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket));
    EXPECT_EQ(ext_->maxAge, 75u);
    TakeEvents();
    WatchdogPasses(1);
    const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_TIMEOUT);
    const auto events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "Command 0x13 timed out cdb[0] 0x00"), events.end());
    const uint64_t completions = g7::StorportCountersOf(adapter_).completions;
    Answer(tmf[0]);
    EXPECT_EQ(g7::StorportCountersOf(adapter_).completions, completions);
}

// TimeOutValue / 4 passes, less one when it is a multiple of 4: a 60-second read is
// returned on the 14th pass, and its connection is closed for the command time-out.
TEST_F(IserWatchdogTest, ASixtySecondReadIsReturnedOnThe14thPass)
{
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000, 0, 60));
    ASSERT_EQ(Commands().size(), 1u);
    WatchdogPasses(13);
    EXPECT_FALSE(g7::StorportEnded(adapter_, read));
    EXPECT_EQ(QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED, 0u);
    WatchdogPasses(1);
    const auto result = g7::StorportWait(adapter_, read, g7::Seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_BUS_RESET);
    // The connection goes with its session; what is left says why.
    for (int i = 0; i < 6000 && QueuedForRecovery() == 0; i++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_EQ(QueuedForRecovery(), 1);
    connection_ = nullptr;  // released: nothing left for the peer to disconnect
    EXPECT_EQ(ext_->closeReasons[12], 1) << "command time-out";
    EXPECT_EQ(ext_->recovery_loginq.head->resume, 1) << "held: not a multipath session";
}

// A target that stops answering while a LogoutFromTarget waits: a command times out and
// closes the session (close reason 12), which takes the logout's flag and would hold the
// session for recovery; the release still answers the waiting request success, and the
// target that was logged out is not logged in again.
TEST_F(IserWatchdogTest, ALogoutOvertakenByACommandTimeOutIsAnsweredByTheRelease)
{
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000, 0, 10));
    ASSERT_EQ(Commands().size(), 1u);
    const auto logout = SubmitLogout(connection_->osock.login);
    bool sent = false;
    for (int t = 0; t < 500 && !sent; t++) {
        for (const SentMessage& m : TakePending()) sent = sent || m.opcode() == 0x06;
        if (!sent) machine_.Advance(g7::Milliseconds(1));
    }
    ASSERT_TRUE(sent) << "no Logout Request sent";
    WatchdogPasses(2);
    const auto returned = g7::StorportWait(adapter_, read, g7::Seconds(1));
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ(returned->srb_status, SRB_STATUS_BUS_RESET);
    for (int t = 0; t < 6000 && !g7::StorportEnded(adapter_, logout); t++) machine_.Advance(g7::Milliseconds(1));
    const auto answered = g7::StorportWait(adapter_, logout, g7::Seconds(1));
    ASSERT_TRUE(answered.has_value()) << "the logout request was never answered";
    EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(answered->data_transfer_length, 4u);
    ULONG status = 1;
    std::memcpy(&status, answered->data.data(), 4);
    EXPECT_EQ(status, 0u);
    connection_ = nullptr;  // released: nothing left for the peer to disconnect
    EXPECT_EQ(ReadNoFence(&ext_->closeReasons[12]), 1) << "command time-out";
    WatchdogPasses(2);
    EXPECT_EQ(QueuedForRecovery(), 0) << "a logged-out target is not recovered";
    EXPECT_EQ(ext_->targetIdSlots[target_].flags, 0) << "its target id is free again";
}

// A Logout Request the target never answers closes its connection on the sixth pass
// after it was sent (close reason 7), not before.
TEST_F(IserWatchdogTest, AnUnansweredLogoutClosesItsConnectionOnTheSixthPass)
{
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION), 0);
    TakeEvents();
    const std::string closed =
        std::string("Connection closed to target ") + connection_->session->target_name + " : logout timedout";
    for (int pass = 1; pass <= 6; pass++) {
        WatchdogPasses(1);
        const auto events = TakeEvents();
        const bool ended = std::find(events.begin(), events.end(), closed) != events.end();
        EXPECT_EQ(ended, pass == 6) << "pass " << pass;
    }
    // The session goes with its connection and says why.
    for (int i = 0; i < 6000 && ReadNoFence(&ext_->closeReasons[7]) == 0; i++) machine_.Advance(g7::Milliseconds(1));
    EXPECT_EQ(ReadNoFence(&ext_->closeReasons[7]), 1) << "logout time-out";
    connection_ = nullptr;  // released: nothing left for the peer to disconnect
}

// A pass that ends another session's login starts its walk over the sessions again (the
// login's end drops the node lock): a session it counted already is not counted twice,
// and its unanswered logout still ends on the sixth pass, not the fifth.
TEST_F(IserWatchdogTest, ALoginEndingInThePassCutsNoOtherLogoutShort)
{
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION), 0);
    TakePending();
    TakeEvents();
    WatchdogPasses(4);
    // A login behind the logged-in session on the node: the next pass ends it.
    g7::StorportTicket logout{};
    ASSERT_TRUE(LoginAtItsSecondStepWithALogout(&logout));
    const std::string prefix = "Connection closed to target ";
    const std::string loginEnded = prefix + kTarget + " : login timedout";
    const std::string logoutEnded = prefix + connection_->session->target_name + " : logout timedout";
    for (int pass = 5; pass <= 6; pass++) {
        WatchdogPasses(1);
        const auto events = TakeEvents();
        const auto seen = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
        EXPECT_EQ(seen(loginEnded), pass == 5) << "pass " << pass;
        EXPECT_EQ(seen(logoutEnded), pass == 6) << "pass " << pass;
    }
    EXPECT_TRUE(g7::StorportWait(adapter_, logout, g7::Seconds(1)).has_value()) << "the logout was never answered";
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_TIMED_OUT});
    connection_ = nullptr;  // released: nothing left for the peer to disconnect
}

// A LogoutFromTarget whose Logout Request goes unanswered: the sixth pass closes the
// connection and answers the request itself. A Logout Response that comes after that is
// the closing connection's: it closes nothing more and answers nothing twice.
TEST_F(IserWatchdogTest, ALogoutFromTargetLeftUnansweredEndsOnceOnTheSixthPass)
{
    const auto logout = SubmitLogout(connection_->osock.login);
    std::optional<SentMessage> request;
    for (int t = 0; t < 500 && !request; t++) {
        for (const SentMessage& m : TakePending())
            if (m.opcode() == 0x06) request = m;
        if (!request) machine_.Advance(g7::Milliseconds(1));
    }
    ASSERT_TRUE(request.has_value()) << "no Logout Request sent";
    const LONG timedOut = ReadNoFence(&ext_->logoutMtimeout);
    const LONG graceful = ReadNoFence(&ext_->gracefulLogOut);
    WatchdogPasses(6);
    EXPECT_EQ(ReadNoFence(&ext_->logoutMtimeout), timedOut + 1) << "the sixth pass ends the logout";
    EXPECT_EQ(connection_->logout_outstanding, 0u);
    // A Logout Response, "closed successfully": the response writer's header with its opcode.
    std::vector<UCHAR> response = Response(*request);
    response[28] = 0x26;
    Deliver(response);
    for (int t = 0; t < 6000 && !g7::StorportEnded(adapter_, logout); t++) machine_.Advance(g7::Milliseconds(1));
    const auto answered = g7::StorportWait(adapter_, logout, g7::Seconds(1));
    ASSERT_TRUE(answered.has_value()) << "the logout request was never answered";
    EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
    ULONG status = 1;
    std::memcpy(&status, answered->data.data(), 4);
    EXPECT_EQ(status, 0u) << "the session is gone, as asked";
    for (int i = 0; i < 6000 && ReadNoFence(&ext_->closeReasons[7]) == 0; i++) machine_.Advance(g7::Milliseconds(1));
    machine_.Advance(g7::Seconds(2));
    EXPECT_EQ(ReadNoFence(&ext_->closeReasons[7]), 1) << "closed once, by the time-out";
    EXPECT_EQ(ReadNoFence(&ext_->logoutMtimeout), timedOut + 1);
    EXPECT_EQ(ReadNoFence(&ext_->gracefulLogOut), graceful) << "no logout ended as answered";
    connection_ = nullptr;  // released: nothing left for the peer to disconnect
}

// The advanced properties are rewritten by one work item however many passes come while
// it waits to run (two at once would write the same keys over each other): the pass that
// queues it takes the request to write them.
TEST_F(IserWatchdogTest, TheAdvancedPropertiesAreQueuedForOnceUntilWritten)
{
    machine_.Drain();
    const LONG free = ReadNoFence(&ext_->workItems.count);
    WriteUCharRelease(&ext_->registryToBeUpdated, 1);
    WatchDogRoutine(ext_);
    EXPECT_EQ(ReadUCharAcquire(&ext_->registryToBeUpdated), 0) << "taken by the pass that queued the writer";
    machine_.Drain();
    EXPECT_EQ(ReadNoFence(&ext_->workItems.count), free);
}

// A login whose next step goes unanswered ends on the sixth pass after that request:
// the event names the time-out and the requester hears status 15.
class IserLoginTimeOutTest : public IserLoginTest {};

TEST_F(IserLoginTimeOutTest, AnUnansweredLoginStepEndsOnTheSixthPass)
{
    ASSERT_TRUE(LoginAtItsSecondStep(NewRecord()));
    CompletePosted();
    TakeEvents();
    const std::string closed = std::string("Connection closed to target ") + kTarget + " : login timedout";
    for (int pass = 1; pass <= 6; pass++) {
        WatchDogRoutine(ext_);
        machine_.Advance(g7::Milliseconds(1));
        const auto events = TakeEvents();
        const bool ended = std::find(events.begin(), events.end(), closed) != events.end();
        EXPECT_EQ(ended, pass == 6) << "pass " << pass;
    }
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_TIMED_OUT});
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
}

// A LogoutFromTarget that names a login still in progress cuts it short: the next pass
// ends the login (status 15) instead of the sixth, and the logout is answered success.
TEST_F(IserLoginTimeOutTest, ALogoutCutsALoginInProgressShortAtTheNextPass)
{
    g7::StorportTicket logout{};
    ASSERT_TRUE(LoginAtItsSecondStepWithALogout(&logout));
    WatchDogRoutine(ext_);
    machine_.Advance(g7::Milliseconds(1));
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_TIMED_OUT}) << "ended at the first pass";
    const auto answered = g7::StorportWait(adapter_, logout, g7::Seconds(1));
    ASSERT_TRUE(answered.has_value()) << "the logout was never answered";
    EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
    ULONG status = 1;
    std::memcpy(&status, answered->data.data(), 4);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
}

// The last Login Response is answered just as the sixth pass gives the login up: the
// receive path has taken the login's in-progress flag (the login is its to end) when the
// pass closes the connection. The pass leaves the record on the socket for that path to
// complete with and for the connection's release: taken from it, the answer's completion
// found no record, and the attempt's socket reference and the record were never given
// back. The test plays the receive path's two steps around the pass.
TEST_F(IserLoginTimeOutTest, ALoginAnsweredAsTheSixthPassGivesItUpEndsOnceWithItsRecord)
{
    plogin* record = NewRecord();
    ASSERT_TRUE(LoginAtItsSecondStep(record));
    CompletePosted();
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    os_socket* osock = &connection->osock;
    for (int pass = 1; pass <= 5; pass++) {
        WatchDogRoutine(ext_);
        machine_.Advance(g7::Milliseconds(1));
    }
    ASSERT_TRUE(Outcomes().Statuses().empty());
    os_lock("test", osock->locks[0]);
    ASSERT_NE(osock->login_word & OS_SOCKET_LOGIN_IN_PROGRESS, 0u);
    osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
    os_unlock("test", osock->locks[0]);
    WatchDogRoutine(ext_);
    os_lock("test", ext_->defaultInitiator->lock);
    auto* left = static_cast<plogin*>(osock->login);
    os_unlock("test", ext_->defaultInitiator->lock);
    EXPECT_EQ(left, record) << "the record was taken from the login that ends it";
    LoginComplete(ext_, connection, left, LOGIN_STATUS_SUCCESS);
    machine_.Advance(g7::Seconds(2));
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_SUCCESS}) << "ended once, by the answer";
    EXPECT_EQ(OnlyConnection(), nullptr) << "the attempt's socket reference was given back";
    EXPECT_EQ(ext_->NoOfConnections, 0u);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
}

TEST_F(IserWatchdogTest, WithTheLinkDownNoRecoveryRoundRuns)
{
    WriteUCharRelease(&ext_->linkUp, 0);
    const ULONG rounds = ext_->recoveryCounter;
    WatchdogPasses(4);
    EXPECT_EQ(ext_->recoveryCounter, rounds);
    WriteUCharRelease(&ext_->linkUp, 1);
    WatchdogPasses(2);
    EXPECT_EQ(ext_->recoveryCounter, rounds + 2);
}

}  // namespace
}  // namespace iser_test
