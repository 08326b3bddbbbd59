// What the scenarios refuse before any machine boots: values that are not theirs, and
// a capture file that cannot be written, with the system's reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenarios.h"

namespace {

// One command line and the refusal it must draw; the rows fill the fields in this order.
struct Refusal {
    const char* scenario;
    // Option names and values are separate words, as a shell would split them. At least one word
    // is required, because the trace label reads the first.
    std::vector<std::string> args;
    // The start of what follows "g7sim <scenario>: " on standard error. It may stop short of the
    // full text, as "--pcap-limit takes a size of at least" does before its bound.
    const char* message;
};

// Each row passes through two stages: Parse must accept the words, then the scenario's run must
// turn them down. A row with an unknown option or a missing value would therefore stop at the
// Parse assertion and never reach the check it is meant for.
TEST(ScenarioRefusalsTest, BadValuesStopARunBeforeItBoots)
{
    // Some bounds depend on another option in the row: with "--processors 2" the NUMA node limit
    // is 2, so 3 is refused. Sizes with K or M are decimal, so "1M" is 1000000 bytes, still above
    // the 524288 (128 pages of 4096) that mode 3 allows.
    const Refusal cases[] = {
        {"traffic", {"--count", "5", "--seconds", "1"}, "--count and --seconds both say when to stop"},
        {"traffic", {"--pcap-limit", "2G"}, "--pcap-limit bounds the capture of --pcap FILE"},
        {"traffic", {"--pcap", "/nonexistent-g7-dir/wire.pcap"},
         "cannot write /nonexistent-g7-dir/wire.pcap: No such file or directory"},
        {"traffic", {"--pcap", "/"}, "cannot write /: Is a directory"},
        {"traffic", {"--pcap", "x.pcap", "--pcap-limit", "10K"}, "--pcap-limit takes a size of at least"},
        {"traffic", {"--seconds", "3601"}, "--seconds takes 1 to 3600"},
        {"traffic", {"--chip", "G6"}, "--chip takes G7, G8 or G9"},
        {"traffic", {"--vmq", "64"}, "--vmq takes 1 to 63"},
        {"bringup", {"--adapters", "17"}, "--adapters takes 1 to 16"},
        {"bringup", {"--processors", "65"}, "--processors takes 1 to 64"},
        {"boot", {"--processors", "2", "--numa-nodes", "3"}, "--numa-nodes takes 1 to 2"},
        {"link", {"--flaps", "0"}, "--flaps takes 1 to 100000"},
        {"default", {"--count", "0"}, "--count takes 1 to 1000000000"},
        // Every scenario that captures makes its file before it boots.
        {"dcb", {"--pcap", "/nonexistent-g7-dir/x.pcap"}, "cannot write /nonexistent-g7-dir/x.pcap: No such file"},
        {"sriov", {"--pcap", "/nonexistent-g7-dir/x.pcap"}, "cannot write /nonexistent-g7-dir/x.pcap: No such file"},
        {"rdma", {"--pcap", "/nonexistent-g7-dir/x.pcap"}, "cannot write /nonexistent-g7-dir/x.pcap: No such file"},
        {"uverbs", {"--pcap", "/nonexistent-g7-dir/x.pcap"}, "cannot write /nonexistent-g7-dir/x.pcap: No such file"},
        {"nvmf", {"--pcap", "/nonexistent-g7-dir/x.pcap"}, "cannot write /nonexistent-g7-dir/x.pcap: No such file"},
        {"iser", {"--pcap", "/"}, "cannot write /: Is a directory"},
        {"ctl", {"--pcap", "/"}, "cannot write /: Is a directory"},
        {"ctl", {"--dump-dir", "/nonexistent-g7-dir"}, "cannot write in /nonexistent-g7-dir: No such file"},
        {"ctl", {"--dump-dir", "/dev/null"}, "cannot write in /dev/null: Not a directory"},
        {"sriov", {"--vlan", "4001"}, "--vlan takes 0 to 4000"},
        {"rdma", {"--clients", "17"}, "--clients takes 1 to 16, not '17'"},
        {"rdma", {"--mode", "2"}, "--mode takes 1, 3, both or none, not '2'"},
        // The bound told is that of the modes that run: mode 3 maps a buffer with one fast
        // registration of at most 128 pages.
        {"rdma", {"--size", "0"}, "--size takes 1 to 524288 bytes when mode 3 runs"},
        {"rdma", {"--mode", "1", "--size", "0"}, "--size takes 1 to 1048576 bytes"},
        {"rdma", {"--mode", "1", "--size", "1048577"}, "--size takes 1 to 1048576 bytes"},
        {"rdma", {"--size", "524289"}, "--size takes 1 to 524288 bytes when mode 3 runs"},
        {"rdma", {"--mode", "3", "--size", "1M"}, "--size takes 1 to 524288 bytes when mode 3 runs"},
        {"nvmf", {"--profile", "fast"}, "--profile takes rich, nvmet, discovery, slow-ready or mqes63, not 'fast'"},
        {"traffic", {"--rss", "yes"}, "--rss takes on or off, not 'yes'"},
        {"rdma", {"--mode", "none", "--clients", "4"}, "--clients sets the ping test, which --mode none leaves out"},
        {"rdma", {"--mode", "none", "--size", "4K"}, "--size sets the ping test, which --mode none leaves out"},
        {"uverbs", {"--size", "2M"}, "--size takes 1 to 1048576 bytes"},
    };
    for (const Refusal& c : cases) {
        // Rows that begin with the same option share this label, such as the rdma ones on --size;
        // the captured text printed on a mismatch helps tell them apart.
        SCOPED_TRACE(std::string(c.scenario) + " " + c.args[0]);
        const g7sim::Scenario* scenario = g7sim::FindScenario(c.scenario);
        // A fatal assertion, since the pointer is dereferenced below; it ends the whole test, so
        // later rows do not run.
        ASSERT_NE(scenario, nullptr);
        g7sim::Options options;
        std::string error;
        // Parse looks at form, not range: "--count 0" is accepted here and refused only by run.
        ASSERT_TRUE(options.Parse(c.args, scenario->options, &error)) << error;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const g7sim::Result r = scenario->run(options);
        // Both captures end before any check, since GoogleTest permits one capture per stream at a
        // time and the next row starts new ones.
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.kind, g7sim::Result::Kind::Usage);
        // Status 2 sets a refusal apart from a failed run (1) and an interrupted one (130).
        EXPECT_EQ(g7sim::ExitCode(r), 2);
        EXPECT_NE(err.find(std::string("g7sim ") + c.scenario + ": " + c.message), std::string::npos) << err;
        // A run's own lines go to standard output, so even one line there would mean the scenario
        // had started its work before refusing.
        EXPECT_EQ(out, "") << "nothing ran";
    }
}

}  // namespace
