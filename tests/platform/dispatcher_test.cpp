// Events, mutexes, semaphores and waits, including timed waits in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "g7/machine.h"

#include "system_threads.h"

namespace {

// Each test gets its own machine and drives the kernel's wait calls on it, checking both the
// returned status and the state the object is left in. Timed tests measure with
// KeQueryInterruptTime and expect exact differences, because time is virtual. Where a second
// thread is needed, the test shares a struct on its own stack with it and joins the thread before
// that struct goes away. Relative negates a tick count because the kernel reads a negative timeout
// as an interval and a positive one as an absolute system time. The death tests misuse an object
// and match the message the machine stops with.
LARGE_INTEGER Relative(g7::Ticks t)
{
    LARGE_INTEGER li;
    li.QuadPart = -t;
    return li;
}

// One per thread: the test sets go, and the thread answers through woken and done.
struct EventPair {
    KEVENT go;
    KEVENT done;
    std::atomic<int> woken{0};
};

void WaitThenSignal(PVOID context)
{
    auto* p = static_cast<EventPair*>(context);
    KeWaitForSingleObject(&p->go, Executive, KernelMode, FALSE, nullptr);
    // The count goes up before done is set, so a test that has waited on done can rely on reading
    // it.
    p->woken++;
    KeSetEvent(&p->done, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

class DispatcherTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    // Takes machine_ by reference, so it must be declared after it; it is then also destroyed
    // first.
    g7::MachineScope scope_{machine_};

    PKTHREAD Start(PKSTART_ROUTINE routine, PVOID context) { return g7_test::StartSystemThread(routine, context); }
    void Join(PKTHREAD t) { g7_test::JoinSystemThread(t); }
};

TEST_F(DispatcherTest, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    EventPair pairs[3];
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    PKTHREAD threads[3];
    for (auto& p : pairs) {
        KeInitializeEvent(&p.go, NotificationEvent, FALSE);
        KeInitializeEvent(&p.done, NotificationEvent, FALSE);
    }
    for (int i = 0; i < 3; i++) threads[i] = Start(WaitThenSignal, &pairs[i]);
    // KeSetEvent returns the previous state, here 0. It doesn't matter whether a thread is already
    // waiting, because a notification event stays set for a wait that starts later.
    for (auto& p : pairs) EXPECT_EQ(KeSetEvent(&p.go, 0, FALSE), 0);
    for (auto& p : pairs) {
        EXPECT_EQ(KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(p.woken.load(), 1);
        EXPECT_EQ(KeReadStateEvent(&p.go), 1);
    }
    for (auto* t : threads) Join(t);
}

TEST_F(DispatcherTest, SynchronizationEventWakesOneWaiterAndResets)
{
    KEVENT e;
    // It starts signalled, so the first poll succeeds and resets it, and the second times out.
    KeInitializeEvent(&e, SynchronizationEvent, TRUE);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
    // Two sets don't add up: the second finds the state already 1, and a single reset brings it
    // back to 0.
    EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&e), 1);
    EXPECT_EQ(KeReadStateEvent(&e), 0);
}

TEST_F(DispatcherTest, ThirtySecondTimeoutPassesInVirtualTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto real_start = std::chrono::steady_clock::now();
    ULONGLONG before = KeQueryInterruptTime();
    LARGE_INTEGER timeout = Relative(g7::Seconds(30));
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    ULONGLONG waited = KeQueryInterruptTime() - before;
    EXPECT_EQ(waited, static_cast<ULONGLONG>(g7::Seconds(30)));
    // The steady clock is real time: 30 virtual seconds must pass in under two real ones, so the
    // wait can't be sleeping them out.
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(2));
}

TEST_F(DispatcherTest, AbsoluteTimeoutUsesSystemTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline;
    // Positive, hence a point in system time. The exact 5 seconds below also need virtual time to
    // stand still between reading the clock and waiting.
    deadline.QuadPart = now.QuadPart + g7::Seconds(5);
    ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONGLONG>(g7::Seconds(5)));
}

struct TimedWake {
    KEVENT event;
    g7::Ticks delay;
};

void SetAfterDelay(PVOID context)
{
    auto* w = static_cast<TimedWake*>(context);
    LARGE_INTEGER d = Relative(w->delay);
    KeDelayExecutionThread(KernelMode, FALSE, &d);
    KeSetEvent(&w->event, 0, FALSE);
}

TEST_F(DispatcherTest, WaitEndsWhenSignalledBeforeItsTimeout)
{
    TimedWake w;
    KeInitializeEvent(&w.event, NotificationEvent, FALSE);
    w.delay = g7::Seconds(2);
    PKTHREAD t = Start(SetAfterDelay, &w);
    ULONGLONG before = KeQueryInterruptTime();
    LARGE_INTEGER timeout = Relative(g7::Seconds(10));
    EXPECT_EQ(KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    // 2 seconds, not 10: the thread's delay runs out first and its signal ends the wait.
    EXPECT_EQ(KeQueryInterruptTime() - before, static_cast<ULONGLONG>(g7::Seconds(2)));
    Join(t);
}

// The state is 1 when free and drops by one for each acquisition: 0 after the first, -1 after the
// second. Each release returns the state before it, so -1, then 0, and the mutex ends free at 1.
TEST_F(DispatcherTest, MutexIsRecursiveForItsOwnerAndReleasedInOrder)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&m), -1);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
}

// The test thread owns the mutex first. The contender sets holding once its timed wait has failed,
// and got once it has the mutex.
struct MutexContest {
    KMUTEX mutex;
    KEVENT holding;
    std::atomic<bool> got{false};
};

void TakeMutexWithTimeout(PVOID context)
{
    auto* c = static_cast<MutexContest*>(context);
    LARGE_INTEGER timeout = Relative(g7::Milliseconds(100));
    NTSTATUS s = KeWaitForSingleObject(&c->mutex, Executive, KernelMode, FALSE, &timeout);
    EXPECT_EQ(s, STATUS_TIMEOUT);
    KeSetEvent(&c->holding, 0, FALSE);
    // With no timeout, this wait can end only when the test thread releases the mutex.
    s = KeWaitForSingleObject(&c->mutex, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(s, STATUS_SUCCESS);
    c->got = true;
    KeReleaseMutex(&c->mutex, FALSE);
}

TEST_F(DispatcherTest, MutexExcludesOtherThreadsUntilReleased)
{
    MutexContest c;
    KeInitializeMutex(&c.mutex, 0);
    KeInitializeEvent(&c.holding, NotificationEvent, FALSE);
    KeWaitForSingleObject(&c.mutex, Executive, KernelMode, FALSE, nullptr);
    PKTHREAD t = Start(TakeMutexWithTimeout, &c);
    // The mutex is still held here, so the contender's 100 ms wait has to time out before the test
    // can go on.
    KeWaitForSingleObject(&c.holding, Executive, KernelMode, FALSE, nullptr);
    // A further second of virtual time gives the contender every chance to get in wrongly before
    // got is checked.
    machine_.Advance(g7::Seconds(1));
    EXPECT_FALSE(c.got.load());
    KeReleaseMutex(&c.mutex, FALSE);
    Join(t);
    EXPECT_TRUE(c.got.load());
}

TEST_F(DispatcherTest, SemaphoreCountsDownToZeroAndBackToItsLimit)
{
    KSEMAPHORE s;
    // Count 2, limit 3: two polls succeed and the third finds 0. Releasing 3 returns the old
    // count, 0, and lands exactly on the limit.
    KeInitializeSemaphore(&s, 2, 3);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&s), 3);
}

TEST_F(DispatcherTest, WaitAnyReturnsTheIndexAndWaitAllNeedsEveryObject)
{
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[] = {&a, &b};
    LARGE_INTEGER zero{};
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&b), 1) << "a failed WaitAll must not consume any object";
    // Object b has index 1, hence STATUS_WAIT_1. The wait also resets b, a synchronization event,
    // which is why it is set again below.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_1);
    KeSetEvent(&a, 0, FALSE);
    KeSetEvent(&b, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &zero, nullptr),
              STATUS_WAIT_0);
    // The satisfied WaitAll leaves the notification event set and resets only the synchronization
    // event.
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
}

TEST_F(DispatcherTest, FastMutexRaisesToApcLevel)
{
    FAST_MUTEX m;
    ExInitializeFastMutex(&m);
    ExAcquireFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // Unlike a KMUTEX, a fast mutex isn't recursive: even the thread that holds it is refused.
    EXPECT_FALSE(ExTryToAcquireFastMutex(&m)) << "a held fast mutex cannot be taken again";
    ExReleaseFastMutex(&m);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(ExTryToAcquireFastMutex(&m));
    ExReleaseFastMutex(&m);
}

// ---------------------------------------------------------------------------
// Rules the verifier enforces.

using DispatcherDeathTest = DispatcherTest;

// The nonzero timeout is what breaks the rule, as a poll is allowed at this level. The statement
// runs in a child process, so the raised IRQL doesn't reach later tests.
TEST_F(DispatcherDeathTest, WaitAtDispatchLevelStopsTheMachine)
{
    EXPECT_DEATH(
        {
            KEVENT e;
            KeInitializeEvent(&e, NotificationEvent, FALSE);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            LARGE_INTEGER timeout = Relative(g7::Milliseconds(1));
            KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout);
        },
        "BUGCHECK 0x0000000A.*KeWaitForSingleObject at DISPATCH_LEVEL");
}

TEST_F(DispatcherTest, ZeroTimeoutPollIsAllowedAtDispatchLevel)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    KeLowerIrql(old);
}

// No second thread is involved: the mutex is free, and the caller never acquired it, which is
// enough to fail the ownership check.
TEST_F(DispatcherDeathTest, ReleasingAMutexOwnedByAnotherThreadStopsTheMachine)
{
    EXPECT_DEATH(
        {
            KMUTEX m;
            KeInitializeMutex(&m, 0);
            KeReleaseMutex(&m, FALSE);
        },
        "BUGCHECK 0x00000011.*does not own it");
}

// The count starts at its limit of 1, so releasing one more would make it 2.
TEST_F(DispatcherDeathTest, SemaphoreReleasedPastItsLimitStopsTheMachine)
{
    EXPECT_DEATH(
        {
            KSEMAPHORE s;
            KeInitializeSemaphore(&s, 1, 1);
            KeReleaseSemaphore(&s, 0, 1, FALSE);
        },
        "would pass its limit");
}

// The pool block is never passed to KeInitializeEvent, and even a zero-timeout poll on it must
// stop the machine.
TEST_F(DispatcherDeathTest, WaitingOnAnUninitializedObjectStopsTheMachine)
{
    EXPECT_DEATH(
        {
            auto* e = static_cast<KEVENT*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(KEVENT), 'tseT'));
            LARGE_INTEGER zero{};
            KeWaitForSingleObject(e, Executive, KernelMode, FALSE, &zero);
        },
        "not an initialized dispatcher object");
}

}  // namespace
