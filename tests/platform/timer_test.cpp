// Timers in virtual time: one-shot, periodic, cancel, and timers as wait objects.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "g7/machine.h"

namespace {

struct TimerProbe {
    std::atomic<int> runs{0};
    std::vector<ULONGLONG> times;
};

void Tick(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* p = static_cast<TimerProbe*>(context);
    p->times.push_back(KeQueryInterruptTime());
    p->runs++;
}

LARGE_INTEGER In(g7::Ticks t)
{
    LARGE_INTEGER li;
    li.QuadPart = -t;
    return li;
}

class TimerTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    TimerProbe probe_;
    KTIMER timer_;
    KDPC dpc_;

    void SetUp() override
    {
        KeInitializeTimerEx(&timer_, NotificationTimer);
        KeInitializeDpc(&dpc_, Tick, &probe_);
    }
};

TEST_F(TimerTest, OneShotFiresOnceAtItsDueTime)
{
    ULONGLONG start = KeQueryInterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer_, In(g7::Milliseconds(250)), &dpc_));
    machine_.Advance(g7::Milliseconds(249));
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 0);
    machine_.Advance(g7::Seconds(5));
    machine_.Drain();
    ASSERT_EQ(probe_.runs.load(), 1);
    EXPECT_EQ(probe_.times[0] - start, static_cast<ULONGLONG>(g7::Milliseconds(250)));
    EXPECT_TRUE(KeReadStateTimer(&timer_));
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    ULONGLONG start = KeQueryInterruptTime();
    KeSetTimerEx(&timer_, In(g7::Milliseconds(100)), 200, &dpc_);
    // Each expiry's DPC runs before the clock moves on to the next one.
    machine_.Advance(g7::Milliseconds(700));
    machine_.Drain();
    ASSERT_EQ(probe_.runs.load(), 4);
    for (size_t i = 0; i < probe_.times.size(); i++)
        EXPECT_EQ(probe_.times[i] - start, static_cast<ULONGLONG>(g7::Milliseconds(100 + 200 * i)));
    EXPECT_TRUE(KeCancelTimer(&timer_));
    EXPECT_FALSE(KeCancelTimer(&timer_));
    machine_.Advance(g7::Seconds(10));
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 4);
}

TEST_F(TimerTest, ResettingAnArmedTimerReplacesItsDueTime)
{
    KeSetTimer(&timer_, In(g7::Milliseconds(100)), &dpc_);
    EXPECT_TRUE(KeSetTimer(&timer_, In(g7::Seconds(1)), &dpc_));
    machine_.Advance(g7::Milliseconds(500));
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 0);
    machine_.Advance(g7::Milliseconds(500));
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 1);
}

TEST_F(TimerTest, WaitingOnATimerReturnsAtItsExpiry)
{
    KTIMER sync;
    KeInitializeTimerEx(&sync, SynchronizationTimer);
    ULONGLONG start = KeQueryInterruptTime();
    KeSetTimer(&sync, In(g7::Seconds(3)), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&sync, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(g7::Seconds(3)));
    EXPECT_FALSE(KeReadStateTimer(&sync)) << "a synchronization timer is reset by the wait it satisfies";
}

TEST_F(TimerTest, StallMovesVirtualTimeAndFiresDueTimers)
{
    KeSetTimer(&timer_, In(g7::Microseconds(300)), &dpc_);
    ULONGLONG start = KeQueryInterruptTime();
    for (int i = 0; i < 4; i++) KeStallExecutionProcessor(100);
    EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(g7::Microseconds(400)));
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 1);
}

// A poll below DISPATCH_LEVEL waits for the clock like any timed wait, so it cannot run
// the clock past what a running thread of the machine is about to do: a stall that moved
// the clock itself timed such a poll out within microseconds of real time, while the
// answer it polled for was still on its way.
TEST_F(TimerTest, APassiveStallDoesNotOutrunARunningThread)
{
    struct Poll {
        std::atomic<bool> answered{false};
        std::atomic<bool> done{false};
        std::atomic<ULONGLONG> waited{0};
    } poll;
    auto routine = [](PVOID context) {
        auto* p = static_cast<Poll*>(context);
        ULONGLONG waited = 0;
        while (!p->answered.load() && waited < static_cast<ULONGLONG>(g7::Seconds(1))) {
            KeStallExecutionProcessor(1000);
            waited += g7::Milliseconds(1);
        }
        p->waited = waited;
        p->done = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    HANDLE handle = nullptr;
    ASSERT_TRUE(NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, &poll)));
    PVOID thread = nullptr;
    ASSERT_TRUE(NT_SUCCESS(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr)));
    ZwClose(handle);
    // This thread runs for the machine: ten milliseconds pass, then the answer comes.
    for (int ms = 0; ms < 10; ms++) machine_.Advance(g7::Milliseconds(1));
    poll.answered = true;
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    ASSERT_TRUE(poll.done.load());
    EXPECT_LE(poll.waited.load(), static_cast<ULONGLONG>(g7::Milliseconds(11)))
        << "the poll ran the clock ahead of the thread about to answer it";
}

// At DISPATCH_LEVEL a stall still moves the clock itself: a processor spinning on a lock
// the staller holds never waits, so the clock could not move for it otherwise.
TEST_F(TimerTest, AStallAtDispatchLevelMovesTheClockItself)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const ULONGLONG start = KeQueryInterruptTime();
    KeStallExecutionProcessor(250);
    EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(g7::Microseconds(250)));
    KeLowerIrql(old);
}

TEST(TimerVerifierTest, ArmedTimerAtShutdownIsAFinding)
{
    g7::Machine machine;
    KTIMER timer;
    {
        g7::MachineScope scope(machine);
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, In(g7::Seconds(60)), nullptr);
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "timer");
}

}  // namespace
