// The ping test between two machines as the rdma scenario runs it: a failure's line
// names the call the endpoints saw refused, which the counts alone do not show.
#include "rdma_ping.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "g7/back_to_back.h"
#include "g7/machine.h"
#include "ndk_connection.h"

namespace {

// Two G9 machines back to back with NDK and user-mode RDMA on, as the scenario runs them.
void StartPair(g7::BackToBack& pair)
{
    g7::BackToBackOptions start;
    start.chip = g7::ChipGeneration::G9;
    start.keywords = {{"*NetworkDirect", 1}, {"UserModeNetworkDirect", 1}};
    std::string why;
    ASSERT_TRUE(pair.Start(start, &why)) << why;
}

TEST(RdmaPingTest, AFailedModeNamesTheRefusedCallOnItsLine)
{
    // One page past what one fast registration maps: mode 3's registration is refused,
    // which the scenario's options refuse up front; here it runs.
    g7::BackToBack pair;
    ASSERT_NO_FATAL_FAILURE(StartPair(pair));
    g7sim::Outcome outcome("rdma");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        g7sim::NdkPair consumers(pair, outcome);
        EXPECT_TRUE(consumers.OpenBoth());
        g7sim::PingOptions ping;
        ping.modes = {3};
        ping.size = static_cast<uint32_t>(g7sim::kPingFastRegisterBytes + 4096);
        EXPECT_FALSE(g7sim::RunPingTest(pair, consumers.ip_a(), consumers.ip_b(), ping, outcome));
        consumers.Close();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pair.Stop().empty());
    ASSERT_TRUE(outcome.failed()) << out;
    EXPECT_NE(outcome.first_failure().find("(host-a: krping_fastreg_mr: ib_post_send error -22)"), std::string::npos)
        << outcome.first_failure();
    // The lines printed for the failure show the refusal among what the endpoints said.
    EXPECT_NE(out.find("krping_fastreg_mr] - ib_post_send error -22"), std::string::npos) << out;
}

// The machines' time moves by the run's steps alone. The client's request waits on a
// thread of A bound by a machine scope; were the run's thread outside every machine
// between two steps, the shared clock could jump to that wait's next deadline (the
// connection's 60-second wait) with the server's answer still on the wire, and the
// connection would fail for want of a step: each step is therefore taken from a thread
// of a machine on the clock, and the time a step ends at is the time the next begins at.
TEST(RdmaPingTest, TheClockMovesOnlyByTheSteps)
{
    g7::BackToBack pair;
    ASSERT_NO_FATAL_FAILURE(StartPair(pair));
    g7sim::Outcome outcome("rdma");
    g7::Machine& a = *pair.a().machine;
    long steps = 0, off_the_clock = 0, moved_between = 0;
    g7::Ticks ended_at = -1;
    const std::function<void()> step = [&] {
        steps++;
        g7::Machine* caller = g7::CurrentMachine();
        if (caller == nullptr || &caller->clock() != &a.clock()) off_the_clock++;
        if (ended_at >= 0 && a.Now() != ended_at) moved_between++;
        g7::MachineScope scope(a);
        while (pair.Pump()) {
        }
        a.Advance(g7::Milliseconds(1));
        while (pair.Pump()) {
        }
        ended_at = a.Now();
    };
    testing::internal::CaptureStdout();
    bool passed = false;
    {
        g7sim::NdkPair consumers(pair, outcome);
        EXPECT_TRUE(consumers.OpenBoth());
        g7sim::PingOptions ping;
        ping.modes = {1};
        const g7sim::PingEnd client{pair.a().label, &a, pair.a().adapter};
        const g7sim::PingEnd server{pair.b().label, pair.b().machine.get(), pair.b().adapter};
        passed = g7sim::RunPingTest(client, server, consumers.ip_b(), step, ping, outcome);
        consumers.Close();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pair.Stop().empty());
    EXPECT_TRUE(passed) << out;
    EXPECT_FALSE(outcome.failed()) << outcome.first_failure();
    EXPECT_GT(steps, 2200);
    EXPECT_EQ(off_the_clock, 0) << "of " << steps << " step(s), taken outside every machine of the clock";
    EXPECT_EQ(moved_between, 0) << "of " << steps << " step(s), begun after the clock moved by itself";
}

}  // namespace
