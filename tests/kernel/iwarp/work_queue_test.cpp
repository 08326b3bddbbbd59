// Work queues: one thread runs queued items once each, in order; stopping and freeing.
#include "nic/trace_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/work_queue.h"
#include "rdma/mem.h"

namespace {

// Checks a work queue through jobs that embed a work item and note how, where and in what order
// they ran. A test prepares a job, queues it with or without a wake, and waits on the job's event,
// which the handler sets once no repeats remain. Job data is plain and unlocked where the queue's
// single thread writes it, so tests read it after that event or after stopping the queue. Further
// tests cover stopping, freeing and failed creation.
struct Job {
    work_struct work;
    workqueue_struct* wq;
    std::atomic<int> runs{0};
    int requeues = 0;  // how often the job queues itself again
    std::vector<PKTHREAD>* threads = nullptr;
    std::vector<int>* order = nullptr;
    int id = 0;
    KPRIORITY priority = -1;
    KEVENT done;
};

void RunJob(work_struct* work)
{
    // The handler receives only the work item; the job is found from the item's offset inside it.
    Job* job = CONTAINING_RECORD(work, Job, work);
    job->runs++;
    job->priority = KeQueryPriorityThread(KeGetCurrentThread());
    if (job->threads) job->threads->push_back(KeGetCurrentThread());
    if (job->order) job->order->push_back(job->id);
    // With requeues at 2, the first two runs count down and queue again, and the third sets the
    // event: three runs, one signal.
    if (job->requeues > 0) {
        job->requeues--;
        _enqueue_work(job->wq, &job->work);  // no wake: the running pass must pick it up
    } else {
        KeSetEvent(&job->done, 0, FALSE);
    }
}

class IwarpWorkQueueTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    workqueue_struct* wq_ = nullptr;

    void SetUp() override
    {
        wq_ = __create_workqueue("iw_tarnet_0");
        ASSERT_NE(wq_, nullptr);
    }
    void TearDown() override
    {
        // The queue has to go before the machine shuts down, because whatever Shutdown reports
        // counts as a failure.
        _free_workqueue(wq_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    void Prepare(Job& job, int id = 0)
    {
        INIT_WORK(&job.work, RunJob);
        job.wq = wq_;
        job.id = id;
        // A notification event stays set, so WaitDone also succeeds when the job finished earlier.
        KeInitializeEvent(&job.done, NotificationEvent, FALSE);
    }
    void WaitDone(Job& job)
    {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&job.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    }
};

TEST_F(IwarpWorkQueueTest, ItemsRunOnTheQueueThreadInOrderAtPriority16)
{
    std::vector<PKTHREAD> threads;
    std::vector<int> order;
    Job jobs[3];
    for (int i = 0; i < 3; i++) {
        Prepare(jobs[i], i);
        jobs[i].threads = &threads;
        jobs[i].order = &order;
        _enqueue_work(wq_, &jobs[i].work);
    }
    // Supplies the wake that the plain enqueues left out. Were job 0 moved to the tail, the order
    // would be 1, 2, 0.
    _enqueue_and_signal(wq_, &jobs[0].work);  // already queued: stays where it is
    // Job 2 is last in line, so its end means the other two have run.
    WaitDone(jobs[2]);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(threads.size(), 3u);
    EXPECT_NE(threads[0], KeGetCurrentThread());
    EXPECT_EQ(threads[0], threads[2]);
    EXPECT_EQ(jobs[0].priority, LOW_REALTIME_PRIORITY);
    for (Job& j : jobs) EXPECT_EQ(j.runs.load(), 1);
    // Run, the item is idle again: it may be queued anew.
    EXPECT_EQ(jobs[1].work.entry.Flink, &jobs[1].work.entry);
}

TEST_F(IwarpWorkQueueTest, AnItemQueuedTwiceBeforeItRunsRunsOnce)
{
    Job job;
    Prepare(job);
    _enqueue_work(wq_, &job.work);
    _enqueue_work(wq_, &job.work);
    _enqueue_and_signal(wq_, &job.work);
    WaitDone(job);
    // Leaves time for a wrong second run to show up.
    machine_.Advance(g7::Seconds(1));
    EXPECT_EQ(job.runs.load(), 1);
}

TEST_F(IwarpWorkQueueTest, AnItemThatQueuesItselfRunsAgainInTheSamePass)
{
    Job job;
    Prepare(job);
    job.requeues = 2;
    _enqueue_and_signal(wq_, &job.work);
    WaitDone(job);
    EXPECT_EQ(job.runs.load(), 3);
}

TEST_F(IwarpWorkQueueTest, StoppingRunsWhatIsQueuedAndRefusesNewWork)
{
    Job queued[2];
    for (Job& j : queued) {
        Prepare(j);
        _enqueue_work(wq_, &j.work);
    }
    _stop_workqueue(wq_);
    // Checked without waiting: the items were queued with no wake, so the stop itself must get
    // them run before it returns.
    for (Job& j : queued) EXPECT_EQ(j.runs.load(), 1);
    EXPECT_EQ(g7::TraceCount(machine_, "shutting down workqueue thread for iw_tarnet_0"), 0u) << "level 5";

    // Stopped: a second stop returns at once; new work is dropped with a report.
    _stop_workqueue(wq_);
    EXPECT_EQ(wq_->stopping, 2);
    Job late;
    Prepare(late);
    g7::ClearTrace(machine_);
    _enqueue_and_signal(wq_, &late.work);
    EXPECT_EQ(g7::TraceCount(machine_, "Queing to a flushing wq iw_tarnet_0!"), 1u);
    // The refused item was never linked, so its owner may still queue it elsewhere.
    EXPECT_EQ(late.work.entry.Flink, &late.work.entry);
    machine_.Advance(g7::Seconds(1));
    EXPECT_EQ(late.runs.load(), 0);
}

TEST_F(IwarpWorkQueueTest, TheThreadReportsItsEndUnderTheQueuesName)
{
    ULONG level = WindbgTraceLevel;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    workqueue_struct* unnamed = __create_workqueue(nullptr);
    ASSERT_NE(unnamed, nullptr);
    // No stop was requested first, so the trace line counted below shows that freeing also ends
    // the thread.
    _free_workqueue(unnamed);
    WindbgTraceLevel = level;
    EXPECT_EQ(g7::TraceCount(machine_, "shutting down workqueue thread for workqueue"), 1u);
    // Both calls must accept null and do nothing.
    _free_workqueue(nullptr);
    _stop_workqueue(nullptr);
}

TEST_F(IwarpWorkQueueTest, CreationFailuresLeaveNothingBehind)
{
    // Fails one step of creation per pass; whichever it is, the blocks under both tags must be
    // given back.
    for (const char* point : {"pool:qw02", "pool:wq01", "PsCreateSystemThread"}) {
        g7::InjectFault(machine_, point);
        EXPECT_EQ(__create_workqueue("failing"), nullptr) << point;
        // Cleared in each pass so that only the next named point can fail.
        g7::ClearFaults(machine_);
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("qw02")), 1u) << point;  // the fixture's queue only
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("wq01")), 1u) << point;
    }
}

}  // namespace
