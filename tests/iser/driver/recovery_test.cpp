// A logged-in session lost (a command past its time-out, the peer's disconnect, a
// multipath session's time-out): the target held and its SRBs answered busy, the record
// recovered by the watchdog's rounds, the target resumed on the new session.
#include <algorithm>
#include <cstring>

#include "driver/boot_targets.h"
#include "driver/login.h"
#include "driver/session_resources.h"
#include "driver/teardown.h"
#include "driver/watchdog.h"
#include "scsi_path_fixture.h"

namespace iser_test {
namespace {

class IserRecoveryTest : public IserScsiTest {
protected:
    // Lets the close work run until the record waits for recovery (behind the port's scan
    // of a paused target, which holds a system worker up to 2 seconds).
    bool WaitForRecoveryQueue()
    {
        for (int i = 0; i < 6000 && QueuedForRecovery() == 0; i++) machine_.Advance(g7::Milliseconds(1));
        return QueuedForRecovery() == 1;
    }

    void Pass()
    {
        WatchDogRoutine(ext_);
        machine_.Advance(g7::Milliseconds(1));
    }

    // Watchdog passes until the recovery login's request goes out; it is answered and the
    // new session serves the scan its bus change starts.
    void RecoverWithin(int passes)
    {
        bool sent = false;
        SentMessage request;
        for (int i = 0; i < passes && !sent; i++) {
            Pass();
            for (int j = 0; j < 200 && !sent; j++) {
                for (const SentMessage& m : TakePending())
                    if (m.opcode() == 0x03) {
                        request = m;
                        sent = true;
                    }
                if (!sent) machine_.Advance(g7::Milliseconds(1));
            }
        }
        ASSERT_TRUE(sent) << "a recovery login within " << passes << " passes";
        const uint64_t scans = g7::StorportCountersOf(adapter_).scans;
        Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
        ASSERT_NE(SessionOfTarget(ext_, target_), nullptr);
        session_ = SessionOfTarget(ext_, target_);
        connection_ = session_->leading_connection;
        // The scan answers the port's held SRBs too: they go out on the new session.
        ServeScan(scans);
    }
};

TEST_F(IserRecoveryTest, ALostSessionIsHeldAnsweredBusyAndRecovered)
{
    enum class Loss { CommandTimeOut, PeerDisconnect };
    for (Loss loss : {Loss::CommandTimeOut, Loss::PeerDisconnect}) {
        SCOPED_TRACE(loss == Loss::CommandTimeOut ? "command time-out" : "peer disconnect");
        ext_->MaxRequestHoldTime = 60;
        const ULONG closedBefore = static_cast<ULONG>(ext_->closeReasons[QVISER_CLOSE_COMMAND_TIMEOUT]);
        // 10 seconds: overdue on the second pass.
        const auto read = g7::StorportSubmit(adapter_, Read(0x1000, 0, 10));
        const auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u);
        if (loss == Loss::CommandTimeOut) {
            Pass();
            EXPECT_FALSE(g7::StorportEnded(adapter_, read)) << "not overdue on the first pass";
            Pass();
        } else {
            fake_->PeerDisconnect();
        }
        ASSERT_TRUE(WaitForRecoveryQueue());
        const plogin* record = ext_->recovery_loginq.head;
        EXPECT_EQ(record->notifyFailureCount, 5u);
        EXPECT_EQ(record->resume, 1);
        EXPECT_EQ(ReadUCharAcquire(&ext_->targetBusy[target_]), 1) << "held";
        EXPECT_TRUE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
        EXPECT_EQ(SessionOfTarget(ext_, target_), nullptr);
        if (loss == Loss::CommandTimeOut) {
            EXPECT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
            EXPECT_EQ(static_cast<ULONG>(ext_->closeReasons[QVISER_CLOSE_COMMAND_TIMEOUT]), closedBefore + 1);
            const auto events = TakeEvents();
            EXPECT_NE(std::find(events.begin(), events.end(),
                                std::string("Connection closed to target ") + kTarget + " : command timeout"),
                      events.end());
        } else {
            EXPECT_FALSE(g7::StorportEnded(adapter_, read)) << "answered busy: the port holds it";
        }

        RecoverWithin(3);
        EXPECT_EQ(ReadUCharAcquire(&ext_->targetBusy[target_]), 0);
        EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
        // The first login of the fixture went through the same completion.
        EXPECT_EQ(ext_->recoveryLoginSuccess, loss == Loss::CommandTimeOut ? 2 : 3);
        if (loss == Loss::PeerDisconnect) {
            // The held read went out again on the new session and was answered there.
            const auto result = g7::StorportWait(adapter_, read, g7::Seconds(1));
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
            EXPECT_GT(result->busy_retries, 0u);
        }
    }
}

// A recovered session of the boot target (named by another adapter's boot login) is
// kept for the crash dump and followed by the boot receive; any other target is not.
TEST_F(IserRecoveryTest, ARecoveredBootTargetBecomesTheBootSession)
{
    for (const bool boot : {false, true}) {
        SCOPED_TRACE(boot ? "the boot target" : "another target");
        SetBootTargetName(boot ? kTarget : "iqn.2024-01.com.example:elsewhere");
        fake_->PeerDisconnect();
        ASSERT_TRUE(WaitForRecoveryQueue());
        RecoverWithin(3);
        const auto* record = static_cast<plogin*>(connection_->osock.login);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(CheckRecoveredBootTarget(ext_, const_cast<plogin*>(record), connection_), boot ? TRUE : FALSE);
        EXPECT_STREQ(ext_->bootDetails.targetName, boot ? kTarget : "");
        EXPECT_STREQ(ext_->bootDetails.initiatorName, boot ? record->InitiatorName : "");
        os_lock("test", &ext_->bootRecvLock);
        const plogin* followed = ext_->bootRecvLogin;
        os_unlock("test", &ext_->bootRecvLock);
        EXPECT_EQ(followed, boot ? record : nullptr);
    }
    SetBootTargetName("");
}

// The network adapter pausing (its NDK pause callback, at DISPATCH_LEVEL) tears every
// connection of the adapter down in a work item as a lost link: the session goes with the
// event of a link down and is held for recovery, which brings it back.
TEST_F(IserRecoveryTest, AnAdapterPauseTearsTheConnectionsDownAndTheyAreRecovered)
{
    TakeEvents();
    ASSERT_EQ(fake_->Pause(), 1) << "the transport registered for the pause";
    ASSERT_TRUE(WaitForRecoveryQueue());
    const auto events = TakeEvents();
    const std::string down = std::string("Connection closed to target ") + kTarget + " : link down";
    EXPECT_NE(std::find(events.begin(), events.end(), down), events.end());
    EXPECT_EQ(ReadNoFence(&ext_->closeReasons[10]), 1) << "link down";
    EXPECT_EQ(ReadNoFence(&ext_->tearDown), 1);
    EXPECT_EQ(SessionOfTarget(ext_, target_), nullptr);
    RecoverWithin(3);
    EXPECT_EQ(SessionOfTarget(ext_, target_), session_);
}

// The boot target back under a record that is not the adapter's boot login record (a
// persistent login of the same target): the crash-dump context still carries what the
// dump-time login needs, the CHAP name with its secret.
TEST_F(IserRecoveryTest, ARecoveredBootTargetGivesTheDumpContextItsChapNameAndSecret)
{
    SetBootTargetName(kTarget);
    auto* lost = static_cast<plogin*>(connection_->osock.login);
    ASSERT_NE(lost, nullptr);
    std::strcpy(lost->Username, "boot-user");
    std::strcpy(lost->Password, "boot-secret-123");
    fake_->PeerDisconnect();
    ASSERT_TRUE(WaitForRecoveryQueue());
    RecoverWithin(3);
    ASSERT_EQ(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&ext_->bootLogin)), nullptr)
        << "no iBFT boot record";
    PrepareCrashDumpContext(ext_);
    const auto* context = reinterpret_cast<const char*>(ext_->dumpContext);
    EXPECT_STREQ(context + CRASH_DUMP_TARGET_NAME, kTarget);
    EXPECT_STREQ(context + CRASH_DUMP_CHAP_NAME, "boot-user");
    EXPECT_STREQ(context + CRASH_DUMP_CHAP_SECRET, "boot-secret-123");
    SetBootTargetName("");
}

// The boot session past a command's time-out: the boot receive starts counting, and the
// boot record is held and recovered like any held target's (not left without a session).
TEST_F(IserRecoveryTest, ABootSessionPastItsTimeOutIsHeldAndRecovered)
{
    auto* record = static_cast<plogin*>(connection_->osock.login);
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&ext_->bootLogin), record);
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000, 0, 10));
    ASSERT_EQ(Commands().size(), 1u);
    Pass();
    Pass();
    ASSERT_TRUE(WaitForRecoveryQueue());
    EXPECT_EQ(ext_->recovery_loginq.head, record) << "the boot record waits for recovery";
    EXPECT_EQ(ReadAcquire(reinterpret_cast<volatile LONG*>(&ext_->bootRecvState)),
              static_cast<LONG>(BOOT_RECV_CONNECTION_LOST));
    EXPECT_EQ(record->resume, 1);
    EXPECT_TRUE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
    EXPECT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
    RecoverWithin(3);
    EXPECT_EQ(connection_->osock.login, record);
    EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
}

TEST_F(IserRecoveryTest, AMultipathSessionIsNotHeldAndWaitsOneRoundMore)
{
    static_cast<plogin*>(connection_->osock.login)->MPIO = 1;
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000, 0, 10));
    ASSERT_EQ(Commands().size(), 1u);
    Pass();
    Pass();
    ASSERT_TRUE(WaitForRecoveryQueue());
    EXPECT_EQ(ext_->recovery_loginq.head->skipOnce, 1);
    EXPECT_EQ(ReadUCharAcquire(&ext_->targetBusy[target_]), 0) << "not held";
    EXPECT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
    // The recovery counter is even after two passes: the next even pass skips once.
    Pass();
    Pass();
    EXPECT_EQ(QueuedForRecovery(), 1) << "skipped once";
    RecoverWithin(3);
}

// The recovery completion's count of failed attempts, with no connection made (a silent
// target): a persistent record gives up on its 10th, a held session's record reports a
// bus change on its 5th failure and goes on trying.
class IserRecoveryRetryTest : public IserLoginTest {
protected:
    // One failed attempt of `record`, as the login completion reports it; true when the
    // record is retried (back on the recovery queue).
    bool FailOnce(plogin* record)
    {
        const BOOLEAN finished = LoginRecoveryComplete(ext_, nullptr, record, LOGIN_STATUS_NO_CONNECTION);
        os_lock(__func__, ext_->defaultInitiator->lock);
        const bool queued = LoginQueueUnlink(&ext_->recovery_loginq, record);
        os_unlock(__func__, ext_->defaultInitiator->lock);
        EXPECT_EQ(queued, !finished);
        return !finished;
    }
    uint64_t BusChanges() { return g7::StorportCountersOf(adapter_).bus_changes; }
};

TEST_F(IserRecoveryRetryTest, FailedAttemptsAreCountedAsTheRecordAsks)
{
    const struct {
        const char* what;
        UCHAR limitRetry;
        ULONG notifyFailureCount;
        int attempts;             // failures to report
        int retriedUntil;         // the attempt that is no longer retried (0: all retried)
        int busChangeOnAttempt;   // the failure after which a bus change is reported (0: none)
    } cases[] = {
        {"a silent persistent target", 1, 0, 10, 10, 0},
        {"a held session's target", 0, 5, 12, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plogin* record = NewRecord();
        record->LoginType = 5;
        record->loginCallbackFn = LoginRecoveryComplete;
        record->limitRetry = c.limitRetry;
        record->retries = 10;
        record->notifyFailureCount = c.notifyFailureCount;
        TakeEvents();
        int busChangeAfter = 0;
        int lastRetried = 0;
        for (int attempt = 1; attempt <= c.attempts; attempt++) {
            const uint64_t before = BusChanges();
            const bool retried = FailOnce(record);
            if (BusChanges() != before) {
                EXPECT_EQ(busChangeAfter, 0) << "one bus change only";
                busChangeAfter = attempt;
            }
            if (!retried) break;
            lastRetried = attempt;
        }
        EXPECT_EQ(busChangeAfter, c.busChangeOnAttempt);
        const auto events = TakeEvents();
        const bool gaveUp = std::find(events.begin(), events.end(), "Retry after async giveup status 0x2") != events.end();
        if (c.retriedUntil != 0) {
            EXPECT_EQ(lastRetried, c.retriedUntil - 1) << "retried until the attempt that gives up";
            EXPECT_TRUE(gaveUp);
        } else {
            EXPECT_EQ(lastRetried, c.attempts) << "retried for as long as it fails";
            EXPECT_FALSE(gaveUp);
        }
        EXPECT_EQ(QueuedForRecovery(), 0);
        FreeTargetLoginInfo(ext_, record);
    }
}

}  // namespace
}  // namespace iser_test
