// The adapter's stop against login records that outlive their attempt: a login cut off
// between two steps, a record its completion routine kept queued when its connection
// went, and an attempt that never ends. The stop ends in each case and leaves no record.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "driver/teardown.h"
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

// The stop's wait for the login queues looks at them as the node lock has them. A
// login moved from the pending queue to the one in progress is, for a moment under that
// lock, on neither: a look then must not take the queues for empty (the stop would go on
// as if no login were in flight) but wait for the move to end.
TEST_F(IserAdapterStopTest, ALoginMovingBetweenTheQueuesIsNotTakenForEmptyQueues)
{
    plogin* record = NewRecord();
    os_spinlock* lock = ext_->defaultInitiator->lock;
    os_lock(__func__, lock);
    LoginQueueAppend(&ext_->loginPendingq, record);
    os_unlock(__func__, lock);

    // The look from a DPC on another processor (at DISPATCH_LEVEL it does not wait on
    // the adapter's event), the machine's thread a report shows spinning.
    struct Look {
        iSCSIHBAExtension* ext;
        std::atomic<bool> answered{false};
        std::atomic<BOOLEAN> answer{TRUE};
    } look{ext_};
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* l = static_cast<Look*>(context);
            l->answer = IsEventDone(l->ext, EVENT_LOGIN_QUEUES_EMPTY);
            l->answered = true;
        },
        &look);
    KeSetTargetProcessorDpc(&dpc, 1);
    const auto spinning = [] {
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        g7::ReportMachines(out);
        fclose(out);
        const bool found = std::string(text, size).find("spinning on") != std::string::npos;
        free(text);
        return found;
    };
    // The move ProcessLoginPendingQueue makes under one hold of the lock, held half-way.
    os_lock(__func__, lock);
    LoginQueueUnlink(&ext_->loginPendingq, record);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    // The look answers at once, or spins on the lock until the move ends.
    for (int tries = 0; tries < 100000 && !look.answered && !spinning(); tries++) std::this_thread::yield();
    LoginQueueAppend(&ext_->loginProcessq, record);
    os_unlock(__func__, lock);
    machine_.Drain();
    ASSERT_TRUE(look.answered);
    const BOOLEAN answer = look.answer;
    EXPECT_FALSE(answer) << "a login in flight taken for empty queues";

    os_lock(__func__, lock);
    LoginQueueUnlink(&ext_->loginProcessq, record);
    os_unlock(__func__, lock);
    EXPECT_TRUE(IsEventDone(ext_, EVENT_LOGIN_QUEUES_EMPTY));
    FreeTargetLoginInfo(ext_, record);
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

// A logged-in session that outlives the stop's bounded waits (here a reference the test
// holds keeps its closed connection from being released, as a work item that never ends
// would): its login record stays with it (the stop frees only what no connection refers
// to), and the connection's release, when it finally comes, frees the record once.
TEST_F(IserAdapterStopTest, AStopThatGaveUpLeavesTheRecordsOfLiveConnectionsToThem)
{
    plogin* record = NewRecord();
    record->LoginType = 4;
    record->loginCallbackFn = LoginRecoveryComplete;
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage request = Sends().back();
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(Queued(&ext_->loginq), 1);
    InterlockedIncrement(&connection->osock.references);

    const g7::Ticks before = machine_.Now();
    StopAdapter(ext_);
    EXPECT_GE(machine_.Now() - before, g7::Seconds(100)) << "the stop gave up waiting for the connection";
    ASSERT_EQ(OnlyConnection(), connection);
    EXPECT_EQ(connection->osock.login, record);
    EXPECT_EQ(Queued(&ext_->loginq), 1) << "still its connection's";
    QviserDropSocketReference(connection);
    machine_.Drain();
    EXPECT_EQ(OnlyConnection(), nullptr);
    // The record was freed once: the pool verifier at shutdown finds neither a leak nor
    // a second free.
}

// The restart and shutdown work items keep their pool entry while they run (here seen
// from a bus command each sends): the removal, which waits for every entry before it
// frees what they use, waits for them.
TEST_F(IserAdapterStopTest, TheRestartAndShutdownWorkItemsHoldTheirEntryWhileTheyRun)
{
    LONG seen = -1;
    const auto look = [&](g7::BusChild& bus, ULONG code, void* block) {
        seen = ReadNoFence(&ext_->workItems.count);
        return bus.DefaultAnswer(code, block);
    };
    bus_->SetCommandHandler(G7_STOP_CHILD, look);
    g7::StorportRequest stop = Request(SRB_FUNCTION_PNP, 0, 0, 60);
    stop.pnp_action = StorStopDevice;
    stop.srb_pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    const auto stopped = g7::StorportExecute(adapter_, stop);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->srb_status, SRB_STATUS_SUCCESS);
    // Other work (a close, the watchdog's) may hold an entry at that moment too: what counts
    // is that the running work item's own is not back in the pool.
    EXPECT_GE(seen, 0);
    EXPECT_LE(seen, static_cast<LONG>(ISER_WORK_ITEMS) - 1) << "the shutdown work item's entry";
    bus_->SetCommandHandler(G7_STOP_CHILD, {});

    seen = -1;
    bus_->SetCommandHandler(G7_REGISTER_CALLBACK, look);
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(g7::StorportRestartDevice(adapter_, false), STATUS_SUCCESS);
    machine_.Drain();
    EXPECT_GE(seen, 0);
    EXPECT_LE(seen, static_cast<LONG>(ISER_WORK_ITEMS) - 1) << "the restart work item's entry";
    bus_->SetCommandHandler(G7_REGISTER_CALLBACK, {});
    EXPECT_EQ(ReadNoFence(&ext_->workItems.count), static_cast<LONG>(ISER_WORK_ITEMS));
}

// A PnP stop whose stop outlives the SRB's 300 seconds on srbq (a record its routine
// kept on the process queue, a Logout never answered: waits that give up one after the
// other) is timed out by the watchdog; the shutdown work item, ending later, does not
// complete it a second time.
TEST_F(IserAdapterStopTest, AShutdownSrbTimedOutDuringALongStopIsCompletedOnce)
{
    ASSERT_TRUE(LogInNone(NewRecord()));
    g7::StorportRequest stop = Request(SRB_FUNCTION_PNP, 0, 0, 100000);
    stop.pnp_action = StorStopDevice;
    stop.srb_pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    const auto ticket = g7::StorportSubmit(adapter_, stop);
    for (int t = 0; t < 500 && ReadNoFence(&ext_->stopRunning) == 0; t++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_NE(ReadNoFence(&ext_->stopRunning), 0);
    for (int s = 0; s < 1000 && ReadNoFence(&ext_->stopRunning) != 0; s++) machine_.Advance(g7::Seconds(1));
    ASSERT_EQ(ReadNoFence(&ext_->stopRunning), 0);
    machine_.Drain();
    const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_TIMEOUT);
    // A second completion of the SRB fails the port's checks at the machine's shutdown.
}

}  // namespace
}  // namespace iser_test
