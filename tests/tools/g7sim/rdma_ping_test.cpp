// The ping test between two machines as the rdma scenario runs it: a failure's line
// names the call the endpoints saw refused, which the counts alone do not show.
#include "rdma_ping.h"

#include <gtest/gtest.h>

#include <string>

#include "g7/back_to_back.h"
#include "ndk_connection.h"

namespace {

TEST(RdmaPingTest, AFailedModeNamesTheRefusedCallOnItsLine)
{
    // One page past what one fast registration maps: mode 3's registration is refused,
    // which the scenario's options refuse up front; here it runs.
    g7::BackToBackOptions start;
    start.chip = g7::ChipGeneration::G9;
    start.keywords = {{"*NetworkDirect", 1}, {"UserModeNetworkDirect", 1}};
    g7::BackToBack pair;
    std::string why;
    ASSERT_TRUE(pair.Start(start, &why)) << why;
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

}  // namespace
