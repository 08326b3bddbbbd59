// Closing and releasing a session: a second close, the ring of closed sessions, and a
// lost session parked while the machine hibernates and logged in again after it.
#include <atomic>
#include <thread>

#include "driver/teardown.h"
#include "driver/work_items.h"
#include "iscsi/node.h"
#include "scsi_path_fixture.h"

namespace iser_test {
namespace {

using IserTeardownTest = IserScsiTest;

// A connection's close waits for its endpoint's disconnect, which system work items carry
// out. Closes under way together leave a worker free for that work: they run one after
// another, so that two closes on a machine of two workers do not hold both while the work
// they wait for waits behind them.
struct CloseProbe {
    KEVENT released;  // set by the plain work item the closes wait for
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> waitedOut{0};
    std::atomic<int> done{0};
};
CloseProbe* g_closeProbe = nullptr;

void _BlockingClose(PDEVICE_OBJECT, PVOID context)
{
    auto* entry = static_cast<WorkItemEntry*>(context);
    CloseProbe* probe = g_closeProbe;
    const int now = ++probe->running;
    int most = probe->most.load();
    while (now > most && !probe->most.compare_exchange_weak(most, now)) {}
    LARGE_INTEGER limit;
    limit.QuadPart = -10 * 10'000'000LL;  // 10 s of machine time
    if (KeWaitForSingleObject(&probe->released, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
        ++probe->waitedOut;
    --probe->running;
    ++probe->done;
    PutWorkItemEntry(entry->extension, entry);
}

void _Release(PDEVICE_OBJECT, PVOID context)
{
    auto* entry = static_cast<WorkItemEntry*>(context);
    KeSetEvent(&g_closeProbe->released, IO_NO_INCREMENT, FALSE);
    PutWorkItemEntry(entry->extension, entry);
}

TEST_F(IserTeardownTest, ClosesUnderWayTogetherLeaveAWorkerForTheWorkTheyWaitFor)
{
    ASSERT_EQ(machine_.config().worker_threads, 2);
    CloseProbe probe;
    g_closeProbe = &probe;
    {
        g7::MachineScope scope(machine_);
        KeInitializeEvent(&probe.released, NotificationEvent, FALSE);
        os_socket first{};
        os_socket second{};
        QueueConnectionWorkItem(ext_, &first, _BlockingClose);
        QueueConnectionWorkItem(ext_, &second, _BlockingClose);
        ASSERT_EQ(AllocateAndQueueWorkItem(ext_, _Release, nullptr, nullptr), STATUS_SUCCESS);
    }
    for (int t = 0; t < 30'000 && probe.done.load() < 2; t++) machine_.Advance(g7::Milliseconds(1));
    machine_.Drain();
    EXPECT_EQ(probe.done.load(), 2);
    EXPECT_EQ(probe.waitedOut.load(), 0) << "the work the closes waited for never ran";
    EXPECT_EQ(probe.most.load(), 1) << "closes ran together";
    g_closeProbe = nullptr;
}

// The free of the work items waits a while for the close runner to end. A close that
// outlasts that wait keeps the pool: its entry comes back to it and the runner takes its
// lock, and the runner's end frees the pool and its own work item.
TEST_F(IserTeardownTest, ACloseOutlastingTheWorkItemsFreeLeavesThePoolToTheRunnersEnd)
{
    CloseProbe probe;
    g_closeProbe = &probe;
    os_socket closing{};
    {
        g7::MachineScope scope(machine_);
        KeInitializeEvent(&probe.released, NotificationEvent, FALSE);
        QueueConnectionWorkItem(ext_, &closing, _BlockingClose);
        FreeAllWorkItems(ext_);
        EXPECT_EQ(probe.done.load(), 0);
        EXPECT_NE(ext_->workItems.lock, nullptr) << "the pool was freed under the close";
        KeSetEvent(&probe.released, IO_NO_INCREMENT, FALSE);
    }
    machine_.Drain();
    EXPECT_EQ(probe.done.load(), 1);
    EXPECT_EQ(probe.waitedOut.load(), 0);
    EXPECT_EQ(ext_->workItems.lock, nullptr) << "the runner's end freed the pool";
    EXPECT_EQ(ext_->closeRunner, nullptr);
    g_closeProbe = nullptr;
    // The rest of the test's teardown closes the session on a pool of its own.
    ASSERT_EQ(CreateAndInitializeWorkItems(ext_), STATUS_SUCCESS);
}

TEST_F(IserTeardownTest, ClosingAClosedConnectionAgainChangesNothing)
{
    os_spinlock* node = ext_->defaultInitiator->lock;
    os_lock(__func__, node);
    EXPECT_EQ(MarkConnectionAsClosed(connection_, 0, 1, QVISER_CLOSE_LINK_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(MarkConnectionAsClosed(connection_, 1, 1, QVISER_CLOSE_LOGOUT_TIMEOUT), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(connection_->osock.close_reason, QVISER_CLOSE_LINK_DOWN);
    EXPECT_EQ(connection_->osock.close_type, QVISER_CLOSE_TYPE_HOLD) << "a logged-in session is held";
    os_unlock(__func__, node);
    EXPECT_EQ(SessionOfTarget(ext_, target_), nullptr);
    EXPECT_EQ(ReadUCharAcquire(&ext_->activeSessions), 0);
    connection_ = nullptr;
}

TEST_F(IserTeardownTest, The33rdClosedSessionOverwritesTheFirstEntry)
{
    for (ULONG i = 0; i < ISER_CLOSED_SESSION_RECORDS + 1; i++) UpdateClosedSessionLog(ext_, session_, i, 7);
    EXPECT_EQ(ext_->sessDebugIndex, 1u);
    EXPECT_EQ(ext_->closedSessions[0].words[8], ISER_CLOSED_SESSION_RECORDS) << "SRBs returned";
    EXPECT_EQ(ext_->closedSessions[1].words[8], 1u);
    EXPECT_EQ(ext_->closedSessions[0].words[10], 7u) << "busy sum";
    EXPECT_EQ(ext_->closedSessions[0].words[3], target_);
    const auto events = TakeEvents();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 3], "Session closed: id " + std::to_string(target_) + " target " + kTarget + "\n");
}

// Sessions are released on worker threads, several at once: each release takes its own
// entry of the ring, and none of their advances of the index is lost.
TEST_F(IserTeardownTest, ReleasesOnSeveralProcessorsEachTakeTheirOwnRingEntry)
{
    constexpr ULONG kThreads = 4;
    constexpr ULONG kEach = 8 * ISER_CLOSED_SESSION_RECORDS + 5;
    const ULONG start = ext_->sessDebugIndex;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (ULONG t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            g7::MachineScope scope(machine_, t);
            while (!go) std::this_thread::yield();
            for (ULONG i = 0; i < kEach; i++) UpdateClosedSessionLog(ext_, session_, t, 0);
        });
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ext_->sessDebugIndex, (start + kThreads * kEach) % ISER_CLOSED_SESSION_RECORDS);
    TakeEvents();
}

TEST_F(IserTeardownTest, WhileHibernatingALostSessionIsParkedAndLoggedInAgainAfterTheRestart)
{
    ext_->isHibernating = 1;
    WriteUCharRelease(&ext_->stopAdapter, 1);  // set by the power request's stop
    fake_->PeerDisconnect();
    for (int i = 0; i < 3000 && ParkedForHibernation() == 0; i++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_EQ(ParkedForHibernation(), 1);
    EXPECT_EQ(ext_->hiberLogins, 1u);
    EXPECT_EQ(QueuedForRecovery(), 0);
    connection_ = nullptr;

    ext_->isHibernating = 0;
    WriteUCharRelease(&ext_->stopAdapter, 0);
    WriteUCharRelease(&ext_->isRestarting, 1);
    DoHiberLogins(ext_);
    EXPECT_EQ(ParkedForHibernation(), 0);
    SentMessage request;
    bool sent = false;
    for (int i = 0; i < 2000 && !sent; i++) {
        for (const SentMessage& m : TakePending())
            if (m.opcode() == 0x03) {
                request = m;
                sent = true;
            }
        if (!sent) machine_.Advance(g7::Milliseconds(1));
    }
    ASSERT_TRUE(sent);
    const uint64_t scans = g7::StorportCountersOf(adapter_).scans;
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    ASSERT_NE(SessionOfTarget(ext_, target_), nullptr);
    session_ = SessionOfTarget(ext_, target_);
    connection_ = session_->leading_connection;
    EXPECT_EQ(ReadUCharAcquire(&ext_->isRestarting), 0) << "the last parked login is back";
    EXPECT_EQ(ext_->hiberLogins, 0u);
    ServeScan(scans);
}

// Every pooled work item taken when the peer leaves: the close waits for the next item
// given back instead of being dropped (which left the connection, its session and its
// SRBs with no one to release them).
TEST_F(IserTeardownTest, ACloseThatFindsNoWorkItemRunsOnTheNextOneGivenBack)
{
    std::vector<WorkItemEntry*> taken;
    while (WorkItemEntry* entry = GetWorkItemEntry(ext_)) taken.push_back(entry);
    ASSERT_EQ(taken.size(), ISER_WORK_ITEMS);
    // Read under the pool's lock, which the close takes on a worker thread.
    auto waiting = [&] {
        os_lock(__func__, ext_->workItems.lock);
        const LONG n = ext_->waitingCloses;
        os_unlock(__func__, ext_->workItems.lock);
        return n;
    };
    fake_->PeerDisconnect();
    for (int i = 0; i < 100 && waiting() == 0; i++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_EQ(waiting(), 1);
    machine_.Advance(g7::Milliseconds(50));
    EXPECT_NE(OnlyConnection(), nullptr) << "not released without a work item";

    PutWorkItemEntry(ext_, taken.back());
    taken.pop_back();
    for (int i = 0; i < 6000 && QueuedForRecovery() == 0; i++) machine_.Advance(g7::Milliseconds(1));
    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(OnlyConnection(), nullptr) << "released on the entry given back";
    EXPECT_EQ(QueuedForRecovery(), 1);
    connection_ = nullptr;
    for (WorkItemEntry* entry : taken) PutWorkItemEntry(ext_, entry);
    machine_.Drain();
    EXPECT_EQ(ReadAcquire(&ext_->workItems.count), static_cast<LONG>(ISER_WORK_ITEMS));
}

TEST_F(IserTeardownTest, AfterARestartWithNothingParkedRestartingEndsAtOnce)
{
    WriteUCharRelease(&ext_->isRestarting, 1);
    DoHiberLogins(ext_);
    EXPECT_EQ(ReadUCharAcquire(&ext_->isRestarting), 0);
}

}  // namespace
}  // namespace iser_test
