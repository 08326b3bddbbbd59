// A scenario's capture holds both directions of the wire in one file: its records come
// in time order, as a capture of a real link does, whichever end sent each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "scenarios.h"

namespace {

// Runs two scenarios that each write a capture to a temporary file, then reads the file back and
// checks that no record's stamp is below the one before it. Stamps walks the records, using Le32
// for their little-endian fields, and hands the test a plain list of times. The file is deleted
// before that list is checked.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Each record's stamp in nanoseconds; empty when the file is not a whole capture.
std::vector<uint64_t> Stamps(const std::string& path)
{
    std::vector<uint64_t> stamps;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return stamps;
    uint8_t header[24];
    if (fread(header, 1, sizeof(header), f) == sizeof(header)) {
        uint8_t record[16];
        std::vector<uint8_t> frame;
        while (fread(record, 1, sizeof(record), f) == sizeof(record)) {
            // The stored frame length; reading that many bytes brings the file to the next record
            // header.
            frame.resize(Le32(record + 8));
            if (fread(frame.data(), 1, frame.size(), f) != frame.size()) break;
            // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005.
            stamps.push_back(uint64_t{Le32(record)} * 1'000'000'000 + Le32(record + 4));
        }
    }
    fclose(f);
    return stamps;
}

TEST(CaptureOrderTest, RecordsOfBothDirectionsComeInTimeOrder)
{
    const struct {
        const char* scenario;
        std::vector<std::string> args;
    } runs[] = {
        {"rdma", {"--mode", "none"}},
        {"uverbs", {"--count", "2", "--size", "6000"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.scenario);
        const std::string path = testing::TempDir() + "g7sim-order-" + run.scenario + "-" + std::to_string(getpid()) + ".pcap";
        std::vector<std::string> args = run.args;
        args.insert(args.end(), {"--pcap", path});
        g7sim::Options options;
        std::string error;
        ASSERT_TRUE(g7sim::OptionsFor(run.scenario, args, &options, &error)) << error;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const g7sim::Result r = g7sim::FindScenario(run.scenario)->run(options);
        // Both captures end before the ASSERT below, which may leave the test.
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.kind, g7sim::Result::Kind::Passed) << r.reason << "\n" << out;
        const std::vector<uint64_t> stamps = Stamps(path);
        unlink(path.c_str());
        // Keeps a nearly empty capture from passing the order check.
        ASSERT_GT(stamps.size(), 20u);
        // Stamps 10, 30, 20, 15 give backwards 2 and first 2, reported as record 3. Equal stamps
        // pass.
        size_t backwards = 0, first = 0;
        for (size_t i = 1; i < stamps.size(); i++)
            if (stamps[i] < stamps[i - 1] && backwards++ == 0) first = i;
        EXPECT_EQ(backwards, 0u) << "record " << first + 1 << " at " << stamps[first] << " ns after one at "
                                 << stamps[first - 1] << " ns";
    }
}

}  // namespace
