// The command line of a scenario: what is refused and with what message, where help
// counts, and the typed reads.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g7/bus.h"
#include "scenarios.h"

namespace {

const std::vector<g7sim::OptionDef> kSpecs = {
    {"--count", "N", "lists to send (1-1000000000, default 10000)"},
    {"--pcap", "FILE", "capture the wire to FILE,\none record per frame"},
    {"--real-time", nullptr, "follow the host clock"},
};

struct ParseCase {
    std::vector<std::string> args;
    bool ok;
    const char* error;  // a part of the message, when refused
    bool help;
    const char* pcap;   // the value --pcap got, when accepted
};

TEST(OptionsTest, ParseRefusesWhatIsWrongAndSaysWhat)
{
    const ParseCase cases[] = {
        {{}, true, nullptr, false, ""},
        {{"--count", "5", "--pcap", "x.pcap", "--real-time"}, true, nullptr, false, "x.pcap"},
        {{"--pcap=a=b.pcap"}, true, nullptr, false, "a=b.pcap"},
        // Help in the option position, anywhere; as a value it is that value.
        {{"--count", "5", "help"}, true, nullptr, true, ""},
        {{"-h"}, true, nullptr, true, ""},
        {{"--pcap", "help"}, true, nullptr, false, "help"},
        {{"--pcap", "-h", "--count", "1"}, true, nullptr, false, "-h"},
        {{"--pcap=--help"}, true, nullptr, false, "--help"},
        // A value missing, empty, or taken for the next option.
        {{"--count"}, false, "--count needs a value, N: lists to send (1-1000000000, default 10000)", false, ""},
        // An option whose help spans lines is told whole, not cut at the first line.
        {{"--pcap"}, false, "--pcap needs a value, FILE: capture the wire to FILE, one record per frame", false, ""},
        {{"--count", "--real-time"}, false, "--count needs a value, N", false, ""},
        {{"--pcap", ""}, false, "--pcap needs a value, FILE", false, ""},
        {{"--pcap="}, false, "--pcap needs a value, FILE", false, ""},
        // Words that are no option of the scenario's.
        {{"--cuont", "5"}, false, "unknown option '--cuont'", false, ""},
        {{"5"}, false, "unexpected argument '5'", false, ""},
        {{"--count", "1", "--count", "2"}, false, "--count is given twice", false, ""},
        {{"--real-time=yes"}, false, "--real-time takes no value", false, ""},
        // The run's own lines are on standard output: a capture cannot go there too.
        {{"--pcap", "-"}, false, "--pcap takes a file name, not '-': standard output carries the run's own lines", false,
         ""},
        {{"--pcap=./-"}, true, nullptr, false, "./-"},
    };
    for (const ParseCase& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        g7sim::Options options;
        std::string error;
        ASSERT_EQ(options.Parse(c.args, kSpecs, &error), c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(options.help(), c.help);
        if (!c.help) {
            EXPECT_EQ(options.Value("--pcap"), c.pcap);
        }
    }
}

TEST(OptionsTest, TypedReadsSayWhatTheyTake)
{
    const std::vector<g7sim::OptionDef> defs = {
        {"--n", "N", "a number"}, {"--on", "on|off", "a switch"}, {"--chip", "G7|G8|G9", "a chip"},
        {"--size", "SIZE", "a size"}};
    struct Case {
        std::vector<std::string> args;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {{"--n", "16"}, true, nullptr},
        {{"--n", "17"}, false, "--n takes 1 to 16, not '17'"},
        {{"--n", "0"}, false, "--n takes 1 to 16, not '0'"},
        {{"--n", "-3"}, false, "--n takes 1 to 16"},
        {{"--n", "4x"}, false, "--n takes 1 to 16, not '4x'"},
        {{"--n", "99999999999999999999"}, false, "--n takes 1 to 16"},
        {{"--on", "maybe"}, false, "--on takes on or off, not 'maybe'"},
        // Words in any case, as the chip's name is taken.
        {{"--on", "ON"}, true, nullptr},
        {{"--on", "Off"}, true, nullptr},
        {{"--chip", "g8"}, true, nullptr},
        {{"--chip", "G10"}, false, "--chip takes G7, G8 or G9, not 'G10'"},
        {{"--size", "2G"}, true, nullptr},
        {{"--size", "2.5G"}, false, "--size takes a size of at least 100.0 kB"},
        {{"--size", "99K"}, false, "not '99K'"},
        {{"--size", "5P"}, false, "not '5P'"},
        {{"--size", "99999999999T"}, false, "not '99999999999T'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        g7sim::Options options;
        std::string error;
        ASSERT_TRUE(options.Parse(c.args, defs, &error)) << error;
        int n = 0;
        bool on = false;
        g7::ChipGeneration chip = g7::ChipGeneration::G9;
        uint64_t size = 0;
        const bool ok = options.Int("--n", 1, 16, &n, &error) && options.OnOff("--on", &on, &error) &&
                        options.Chip("--chip", &chip, &error) && options.Size("--size", 100'000, &size, &error);
        EXPECT_EQ(ok, c.ok) << error;
        if (!c.ok) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // A bounded size reads K and M as the unbounded one does, so "1M" means the same
    // wherever a size is taken.
    const struct {
        const char* text;
        bool ok;
        uint64_t bytes;
    } bounded[] = {
        {"1048576", true, 1048576}, {"1M", true, 1000000}, {"1048577", false, 0}, {"2M", false, 0},
        {"0", false, 0},            {"1", true, 1},        {"4K", true, 4000},     {"1MiB", false, 0},
    };
    for (const auto& c : bounded) {
        SCOPED_TRACE(c.text);
        g7sim::Options options;
        std::string error;
        ASSERT_TRUE(options.Parse({"--size", c.text}, defs, &error)) << error;
        uint64_t size = 7;
        EXPECT_EQ(options.Size("--size", 1, 1 << 20, &size, &error), c.ok) << error;
        EXPECT_EQ(size, c.ok ? c.bytes : 7u);
        if (!c.ok) {
            EXPECT_NE(error.find(std::string("--size takes 1 to 1048576 bytes")), std::string::npos) << error;
        }
    }
    g7sim::Options options;
    std::string error;
    ASSERT_TRUE(options.Parse({"--size", "1500mb", "--chip", "G8"}, defs, &error));
    int n = 7;
    uint64_t size = 0;
    g7::ChipGeneration chip = g7::ChipGeneration::G9;
    EXPECT_TRUE(options.Int("--n", 1, 16, &n, &error));
    EXPECT_EQ(n, 7) << "an option not given leaves the default";
    EXPECT_TRUE(options.Size("--size", 1, &size, &error));
    EXPECT_EQ(size, 1'500'000'000u);
    EXPECT_TRUE(options.Chip("--chip", &chip, &error));
    EXPECT_EQ(chip, g7::ChipGeneration::G8);
}

// Help text wraps at word ends within its width; continuation lines keep their indent
// and a newline in the text starts a line of its own.
TEST(HelpTextTest, WrapsWithinTheWidthAndKeepsContinuationsIndented)
{
    EXPECT_EQ(g7sim::Wrapped("aaa bbb ccc", 4, 4, 12), "aaa bbb\n    ccc");
    EXPECT_EQ(g7sim::Wrapped("one\ntwo three", 0, 2, 80), "one\n  two three");
    EXPECT_EQ(g7sim::Wrapped("averyveryverylongword x", 0, 0, 8), "averyveryverylongword\nx") << "words are not cut";

    const std::string help = g7sim::HelpText("scripts/run.sh");
    bool in_scenarios = false;
    size_t at = 0;
    while (at < help.size()) {
        const size_t end = help.find('\n', at);
        const std::string line = help.substr(at, end - at);
        at = end == std::string::npos ? help.size() : end + 1;
        EXPECT_LE(line.size(), g7sim::kHelpWidth) << line;
        if (line == "scenarios:") in_scenarios = true;
        if (line == "environment:") in_scenarios = false;
        // A scenario's lines: its name at column 2, everything else indented past it.
        if (in_scenarios && !line.empty() && line != "scenarios:") {
            const bool named = line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ';
            const bool under = line.rfind("      ", 0) == 0;
            EXPECT_TRUE(named || under) << "a line at the margin: " << line;
            if (named) {
                EXPECT_NE(g7sim::FindScenario(line.substr(2, line.find(' ', 2) - 2)), nullptr) << line;
            }
        }
    }
    EXPECT_NE(help.find("usage: scripts/run.sh [scenario] [options]"), std::string::npos);
}

}  // namespace
