// The adapter's stop against login records that outlive their attempt: a login cut off
// between two steps, a record its completion routine kept queued when its connection
// went, and an attempt that never ends. The stop ends in each case and leaves no record.
#include "driver/watchdog.h"
#include "driver/work_items.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

class IserAdapterStopTest : public IserLoginTest {};

// The peer leaves after the first Login Response: the connection is closed but the
// attempt's reference keeps it until the login ends. The login time-out still counts
// for it, so the requester hears status 15 and the connection is released.
TEST_F(IserAdapterStopTest, ALoginCutOffBetweenTwoStepsEndsAtItsTimeOut)
{
    // Operational stage, no transit: the initiator asks again.
    ASSERT_TRUE(LoginAtItsSecondStep(NewRecord()));
    EXPECT_EQ(Sends().back().opcode(), 0x03);
    CompletePosted();
    fake_->PeerDisconnect();
    machine_.Drain();
    ASSERT_NE(OnlyConnection(), nullptr) << "the attempt still holds the connection";
    EXPECT_EQ(ext_->loginProcessq.count, 1);

    WatchdogPasses(5);
    EXPECT_TRUE(Outcomes().Statuses().empty()) << "not before the sixth pass";
    WatchdogPasses(1);
    machine_.Drain();
    EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{LOGIN_STATUS_TIMED_OUT});
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(ext_->NoOfConnections, 0u);
    EXPECT_EQ(fake_->Live(), 0);
}

// A completion routine that keeps its record on the process queue after a good login
// (the boot login's does): when the connection goes, the record leaves that queue before
// it waits for recovery, and the stop that follows does not wait for it.
TEST_F(IserAdapterStopTest, AReleasedConnectionsRecordLeavesTheProcessQueue)
{
    plogin* record = NewRecord();
    ASSERT_TRUE(LogInNone(record));
    ASSERT_EQ(ext_->loginProcessq.head, record);
    PeerDisconnects();
    EXPECT_EQ(OnlyConnection(), nullptr);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    EXPECT_EQ(ext_->loginProcessq.head, nullptr);
    ASSERT_EQ(QueuedForRecovery(), 1) << "a logged-in session is held and recovered";
    EXPECT_EQ(ext_->recovery_loginq.head, record);
    EXPECT_EQ(record->next, nullptr);

    const g7::Ticks before = machine_.Now();
    Remove();
    EXPECT_LT(machine_.Now() - before, g7::Seconds(10)) << "nothing to wait for";
}

// An attempt that never ends holds its record on the process queue: the stop waits for
// it a bounded time, then, with no session left that could refer to it, frees it.
TEST_F(IserAdapterStopTest, TheStopGivesUpOnAnAttemptThatNeverEnds)
{
    plogin* record = NewRecord();
    record->state = 1;  // taken by an attempt
    os_lock(__func__, ext_->defaultInitiator->lock);
    LoginQueueAppend(&ext_->loginProcessq, record);
    os_unlock(__func__, ext_->defaultInitiator->lock);
    const g7::Ticks before = machine_.Now();
    Remove();
    const g7::Ticks waited = machine_.Now() - before;
    EXPECT_GE(waited, g7::Seconds(100));
    EXPECT_LE(waited, g7::Seconds(200));
    // The record was freed by the stop: the pool verifier at shutdown finds no leak.
}

// A work item still running when the stop's waits give up (here one that takes 300
// seconds) returns its entry to the pool later: the removal frees the pool only once every
// entry is back, so the late return finds it whole.
TEST_F(IserAdapterStopTest, TheRemovalWaitsForAWorkItemTheStopGaveUpOn)
{
    ASSERT_EQ(AllocateAndQueueWorkItem(
                  ext_,
                  [](PDEVICE_OBJECT, PVOID context) {
                      auto* entry = static_cast<WorkItemEntry*>(context);
                      LARGE_INTEGER wait;
                      wait.QuadPart = -3'000'000'000LL;  // 300 s
                      KeDelayExecutionThread(KernelMode, FALSE, &wait);
                      PutWorkItemEntry(entry->extension, entry);
                  },
                  nullptr, nullptr),
              STATUS_SUCCESS);
    machine_.Advance(g7::Milliseconds(1));
    const g7::Ticks before = machine_.Now();
    Remove();
    EXPECT_GE(machine_.Now() - before, g7::Seconds(300)) << "freed before the work item came back";
}

}  // namespace
}  // namespace iser_test
