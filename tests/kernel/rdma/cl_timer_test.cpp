// cl_timer on virtual time: one shot, deadline, restart and stop.
#include <gtest/gtest.h>

#include <vector>

#include "g7/machine.h"
#include "rdma/cl_timer.h"

namespace {

// Runs a cl_timer on a simulated clock and checks when its callback fires, at which IRQL, and what
// becomes of its deadline. OnTimer receives a Fired record as its context and notes the time, the
// IRQL and the timer's timeout_time as seen from inside the callback. Let moves the clock on,
// after which the tests read the record. SetUp fills in the record's timer pointer before a test
// can start the timer, because the callback reads through it.
struct Fired {
    std::vector<g7::Ticks> at;
    std::vector<KIRQL> irql;
    cl_timer* timer = nullptr;
    std::vector<ULONG64> deadline_seen;
};

void OnTimer(PVOID context)
{
    auto* f = (Fired*)context;
    f->at.push_back((g7::Ticks)KeQueryInterruptTime());
    f->irql.push_back(KeGetCurrentIrql());
    f->deadline_seen.push_back(f->timer->timeout_time);
}

class RdmaClTimerTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    cl_timer timer_;
    Fired fired_;

    void SetUp() override
    {
        fired_.timer = &timer_;
        ASSERT_EQ(cl_timer_init(&timer_, OnTimer, &fired_), CL_SUCCESS);
    }
    void TearDown() override
    {
        cl_timer_stop(&timer_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    void Let(g7::Ticks t)
    {
        machine_.Advance(t);
        machine_.Drain();
    }
};

TEST_F(RdmaClTimerTest, FiresOnceAtDispatchLevelAndClearsItsDeadlineFirst)
{
    g7::Ticks start = (g7::Ticks)KeQueryInterruptTime();
    ULONG64 now_us = cl_get_time_stamp();
    ASSERT_EQ(cl_timer_start(&timer_, 250), CL_SUCCESS);
    // The deadline is an absolute time in microseconds: 250 ms adds 250'000 to the current stamp.
    EXPECT_EQ(timer_.timeout_time, now_us + 250'000);
    Let(g7::Milliseconds(249));
    EXPECT_TRUE(fired_.at.empty());
    Let(g7::Seconds(5));
    ASSERT_EQ(fired_.at.size(), 1u);
    EXPECT_EQ(fired_.at[0] - start, g7::Milliseconds(250));
    EXPECT_EQ(fired_.irql[0], DISPATCH_LEVEL);
    EXPECT_EQ(fired_.deadline_seen[0], 0u);
    EXPECT_EQ(timer_.timeout_time, 0u);
    // Stopping a timer that has fired finds nothing pending.
    EXPECT_FALSE(cl_timer_stop(&timer_));
    EXPECT_EQ(timer_.timeout_time, 0u);
}

TEST_F(RdmaClTimerTest, StartingARunningTimerRestartsIt)
{
    g7::Ticks start = (g7::Ticks)KeQueryInterruptTime();
    cl_timer_start(&timer_, 100);
    Let(g7::Milliseconds(60));
    cl_timer_start(&timer_, 100);
    Let(g7::Seconds(1));
    ASSERT_EQ(fired_.at.size(), 1u);
    // The second start counts from 60 ms, so the timer fires at 60 + 100 = 160 ms. Had the first
    // start survived, there would be an event at 100 ms.
    EXPECT_EQ(fired_.at[0] - start, g7::Milliseconds(160));
}

TEST_F(RdmaClTimerTest, StoppingAPendingTimerCancelsIt)
{
    cl_timer_start(&timer_, 100);
    Let(g7::Milliseconds(50));
    EXPECT_TRUE(cl_timer_stop(&timer_));
    EXPECT_EQ(timer_.timeout_time, 0u);
    Let(g7::Seconds(1));
    EXPECT_TRUE(fired_.at.empty());
}

}  // namespace
