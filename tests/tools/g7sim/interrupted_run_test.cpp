// A Ctrl-C before a scenario's next step: each scenario skips the rest, closes what it
// opened and shuts its machines down through the verifier, and its result says it was
// interrupted, not failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenarios.h"

namespace {

struct Case {
    const char* scenario;
    std::vector<std::string> args;
    std::vector<const char*> ran;      // lines of the steps up to the first check
    std::vector<const char*> skipped;  // lines of steps after it
};

TEST(InterruptedRunTest, ACtrlCSkipsTheStepsLeftAndShutsDownCleanly)
{
    const Case cases[] = {
        // The scan the login set going is let end before the logout.
        {"iser", {}, {"LoginToTarget answered 0", "LogoutFromTarget answered 0", "qviserx64 unloaded"},
         {"data verified", "LUN reset", "cable"}},
        {"iser", {"--boot"}, {"qviserx64 unloaded"}, {"data verified"}},
        {"nvmf", {}, {"add answered return code 0", "remove of target"}, {"Identify", "Compare", "data verified"}},
        {"sriov", {"--vfs", "2"}, {"not run (Ctrl-C)", "virtual functions left: 0"}, {"VPort 1 with NDK"}},
        {"uverbs", {}, {"both machines stopped"}, {"data verified"}},
        {"rdma", {}, {"both machines stopped"}, {"mode 1:", "connection 1"}},
        {"default", {}, {"== bring-up"}, {"== traffic"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario + (c.args.empty() ? std::string() : " " + c.args[0]));
        const g7sim::Scenario* scenario = g7sim::FindScenario(c.scenario);
        ASSERT_NE(scenario, nullptr);
        g7sim::Options options;
        std::string error;
        ASSERT_TRUE(options.Parse(c.args, scenario->options, &error)) << error;
        g7sim::RequestInterrupt();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const g7sim::Result r = scenario->run(options);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        g7sim::ClearInterrupt();
        EXPECT_EQ(r.kind, g7sim::Result::Kind::Interrupted) << out << err;
        EXPECT_EQ(g7sim::ExitCode(r), 130);
        EXPECT_EQ(out.find("FAILED"), std::string::npos) << out << err;
        EXPECT_EQ(err.find("verifier"), std::string::npos) << err;
        for (const char* line : c.ran) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        for (const char* line : c.skipped) EXPECT_EQ(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

}  // namespace
