// The WPP stand-in: trace records, the controller's gates, conversions, WPP
// registration, the in-flight recorder and DbgPrint.
#define WPP_CONTROL_GUIDS                                                                                 \
    WPP_DEFINE_CONTROL_GUID(TestTraceGuid, (3B0C5DD6, C053, 444E, 8FA0, CA69DB583B19),                    \
                            WPP_DEFINE_BIT(TEST_INIT) WPP_DEFINE_BIT(TEST_IO) WPP_DEFINE_BIT(TEST_POWER))

#include "wppstub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "wpprecorder.h"

namespace {

// Emits trace messages on a simulated machine and reads them back as records, checking formatting,
// the flag and level gates, the ring's capacity and the order kept across threads. The same
// machine tracks tracing registration and recorder logs, whose lifetimes are checked through its
// lists, pool counts and shutdown findings. The fixture's scope makes the machine current for the
// test thread; a thread started by a test opens its own scope. Tests that look at shutdown or need
// their own configuration build a separate machine.
class Wpp : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    DRIVER_OBJECT driver_{};
};

TEST_F(Wpp, TraceRecordsKeepFlagLevelSiteAndFormattedText)
{
    g7_wpp_trace(WPP_BIT_TEST_IO, TRACE_LEVEL_ERROR, "Setup", 42, "queue %d: create failed %!STATUS!", 3,
                 STATUS_INSUFFICIENT_RESOURCES);
    g7_wpp_trace(WPP_BIT_TEST_INIT, TRACE_LEVEL_INFORMATION, "Init", 7, "status %!STATUS!, hr %!HRESULT!",
                 G7_NTSTATUS(0xC0DE0001), static_cast<LONG>(0x80004005));
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), 2u);
    // TEST_IO is the second bit defined in the control GUID, so its flag is 1 << 1 = 0x2.
    EXPECT_EQ(records[0].flag, 0x2u);
    EXPECT_EQ(records[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(records[0].function, "Setup");
    EXPECT_EQ(records[0].line, 42);
    EXPECT_EQ(records[0].text, "queue 3: create failed STATUS_INSUFFICIENT_RESOURCES");
    // A status without a known name falls back to eight hex digits, while 0x80004005 is found by
    // name as E_FAIL.
    EXPECT_EQ(records[1].text, "status 0xC0DE0001, hr E_FAIL");
    EXPECT_EQ(records[1].sequence, records[0].sequence + 1);
    EXPECT_EQ(g7::TraceCount(machine_, "create failed"), 1u);
    g7::ClearTrace(machine_);
    EXPECT_TRUE(g7::TraceRecords(machine_).empty());
}

TEST(WppNames, StatusAndHresultText)
{
    EXPECT_EQ(g7::NtStatusText(STATUS_SUCCESS), "STATUS_SUCCESS");
    EXPECT_EQ(g7::NtStatusText(STATUS_PENDING), "STATUS_PENDING");
    EXPECT_EQ(g7::NtStatusText(STATUS_INVALID_PARAMETER), "STATUS_INVALID_PARAMETER");
    EXPECT_EQ(g7::NtStatusText(G7_NTSTATUS(0xE0001234)), "0xE0001234");
    EXPECT_EQ(g7::HresultText(0), "S_OK");
    EXPECT_EQ(g7::HresultText(static_cast<LONG>(0x80070057)), "E_INVALIDARG");
    EXPECT_EQ(g7::HresultText(static_cast<LONG>(0x8007ABCD)), "0x8007ABCD");
}

TEST_F(Wpp, TheControllerGatesByFlagAndLevel)
{
    // A message with a flag now passes if it shares at least one bit with this mask and its level
    // is no higher than TRACE_LEVEL_WARNING; lower numbers are more severe. TEST_INIT | TEST_POWER
    // therefore passes through its TEST_POWER bit, and TEST_INIT alone is stopped even at critical
    // level.
    g7::SetTraceEnabled(machine_, WPP_BIT_TEST_IO | WPP_BIT_TEST_POWER, TRACE_LEVEL_WARNING);
    struct Case {
        ULONG flag;
        UCHAR level;
        bool emitted;
    };
    const Case cases[] = {
        {WPP_BIT_TEST_IO, TRACE_LEVEL_ERROR, true},
        {WPP_BIT_TEST_IO, TRACE_LEVEL_WARNING, true},
        {WPP_BIT_TEST_IO, TRACE_LEVEL_INFORMATION, false},
        {WPP_BIT_TEST_INIT, TRACE_LEVEL_CRITICAL, false},
        {WPP_BIT_TEST_INIT | WPP_BIT_TEST_POWER, TRACE_LEVEL_ERROR, true},
        {0x8000, TRACE_LEVEL_ERROR, false},
        {0, TRACE_LEVEL_ERROR, true},  // no flag: gated by level alone
        {0, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.flag << " level " << int(c.level));
        // Cleared for each row, so that the count below is 0 or 1 for this message alone.
        g7::ClearTrace(machine_);
        // The macro and the emitting routine must give the same answer for a row, or callers that
        // ask first would skip messages that would have been kept. The macro takes the level
        // first, the routine the flag first.
        EXPECT_EQ(WPP_LEVEL_FLAGS_ENABLED(c.level, c.flag) != FALSE, c.emitted);
        g7_wpp_trace(c.flag, c.level, "Gate", 1, "message");
        EXPECT_EQ(g7::TraceRecords(machine_).size(), c.emitted ? 1u : 0u);
    }
}

TEST_F(Wpp, TheRingKeepsTheLatestRecords)
{
    g7::SetTraceCapacity(machine_, 3);
    // Five messages go into three slots: 0 and 1 are dropped, 2 to 4 stay. Sequence numbers start
    // at 0 and count the dropped messages too, so the last record has sequence 4.
    for (int i = 0; i < 5; i++) g7_wpp_trace(1, TRACE_LEVEL_ERROR, "Ring", i, "message %d", i);
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "message 2");
    EXPECT_EQ(records[2].text, "message 4");
    EXPECT_EQ(records[2].sequence, 4u);
    EXPECT_EQ(g7::TraceDropped(machine_), 2u);
}

TEST_F(Wpp, LongTextIsCutAtTheLimit)
{
    std::string long_text(10000, 'x');
    g7_wpp_trace(1, TRACE_LEVEL_ERROR, "Long", 1, "%s", long_text.c_str());
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), 1u);
    // The cut keeps the start of the text. The limit must be below 10000 for this to show a cut at
    // all, as substr would otherwise return the whole string.
    EXPECT_EQ(records[0].text, long_text.substr(0, g7::kTraceTextLimit));
}

TEST_F(Wpp, MessagesFromManyThreadsStayWhole)
{
    constexpr int kThreads = 4;
    constexpr int kMessages = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // A scope covers one thread, so each thread opens its own. The processor number is
            // wrapped because there may be fewer processors than threads.
            g7::MachineScope scope(machine_, t % machine_.processor_count());
            for (int i = 0; i < kMessages; i++)
                g7_wpp_trace(1, TRACE_LEVEL_ERROR, "Thread", t, "thread %d message %d end", t, i);
        });
    }
    for (auto& t : threads) t.join();
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kMessages));
    // The next message number expected from each thread. The threads may interleave in any way,
    // but the messages of one thread must come whole and in order; the line field carries the
    // thread number.
    std::vector<int> next(kThreads, 0);
    for (const auto& r : records) {
        int t = r.line;
        ASSERT_EQ(r.text, "thread " + std::to_string(t) + " message " + std::to_string(next[t]) + " end");
        next[t]++;
        EXPECT_EQ(r.processor, t % machine_.processor_count());
    }
}

TEST_F(Wpp, InitTracingRecordsTheDriverAndItsControlGuid)
{
    // The GUID as Windows lays it out in memory.
    const UCHAR expected[16] = {214, 93, 12, 59, 83, 192, 78, 68, 143, 160, 202, 105, 219, 88, 59, 25};
    // A byte comparison, since the layout itself matters: the first three GUID fields are
    // little-endian and the last eight bytes stand in written order.
    EXPECT_EQ(memcmp(&WPP_G7_CONTROL_GUID, expected, sizeof(expected)), 0);
    EXPECT_EQ(WPP_BIT_TEST_INIT, 0x1u);
    EXPECT_EQ(WPP_BIT_TEST_POWER, 0x4u);

    UNICODE_STRING path{};
    WCHAR buffer[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\test";
    path.Buffer = buffer;
    // Both lengths are in bytes; Length leaves out the terminating null and MaximumLength includes
    // it.
    path.Length = sizeof(buffer) - sizeof(WCHAR);
    path.MaximumLength = sizeof(buffer);
    // The default recorder log exists between WPP_INIT_TRACING and WPP_CLEANUP, so it is checked
    // before, between and after the two.
    EXPECT_FALSE(WppRecorderIsDefaultLogAvailable());
    WPP_INIT_TRACING(&driver_, &path);
    auto drivers = g7::WppDrivers(machine_);
    ASSERT_EQ(drivers.size(), 1u);
    EXPECT_EQ(drivers[0].driver_object, &driver_);
    EXPECT_TRUE(drivers[0].control_guid == WPP_G7_CONTROL_GUID);
    EXPECT_EQ(drivers[0].registry_path, std::u16string(buffer));
    EXPECT_TRUE(WppRecorderIsDefaultLogAvailable());
    EXPECT_NE(WppRecorderLogGetDefault(), nullptr);
    WPP_CLEANUP(&driver_);
    EXPECT_TRUE(g7::WppDrivers(machine_).empty());
    EXPECT_EQ(WppRecorderLogGetDefault(), nullptr);
}

TEST(WppShutdown, TracingLeftInitializedIsAFinding)
{
    g7::Machine machine;
    DRIVER_OBJECT driver{};
    {
        g7::MachineScope scope(machine);
        // A null registry path still registers the driver. The scope then ends without
        // WPP_CLEANUP, which Shutdown reports.
        WPP_INIT_TRACING(&driver, nullptr);
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "wpp");
    EXPECT_NE(findings[0].text.find("never called WPP_CLEANUP"), std::string::npos);
}

// The pool tag that recorder logs are counted under; a tag is written reversed because its low
// byte is shown first.
constexpr ULONG kRecorderTag = 'RppW';

TEST_F(Wpp, RecorderLogsArePoolObjectsUntilDeleted)
{
    RECORDER_LOG_CREATE_PARAMS params;
    RECORDER_LOG_CREATE_PARAMS_INIT(&params, "QVNETWpp_Log");
    params.TotalBufferSize = 8192;
    params.ErrorPartitionSize = 200;
    RECORDER_LOG log = nullptr;
    ASSERT_EQ(WppRecorderLogCreate(&params, &log), STATUS_SUCCESS);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kRecorderTag), 1u);
    auto logs = g7::RecorderLogs(machine_);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].log, log);
    EXPECT_EQ(logs[0].identifier, "QVNETWpp_Log");
    EXPECT_EQ(logs[0].total_buffer_size, 8192u);
    EXPECT_EQ(logs[0].error_partition_size, 200u);
    WppRecorderLogDelete(log);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kRecorderTag), 0u);
    EXPECT_TRUE(g7::RecorderLogs(machine_).empty());
}

TEST_F(Wpp, RecorderLogCreateFailures)
{
    RECORDER_LOG_CREATE_PARAMS good;
    RECORDER_LOG_CREATE_PARAMS_INIT(&good, "a-much-too-long-identifier");
    // A long identifier is cut, not refused: 15 characters and the terminating null are kept.
    EXPECT_STREQ(good.LogIdentifier, "a-much-too-long");
    EXPECT_EQ(good.TotalBufferSize, static_cast<ULONG>(RECORDER_LOG_DEFAULT_TOTAL_BUFFER_SIZE));

    struct Case {
        const char* name;
        void (*spoil)(RECORDER_LOG_CREATE_PARAMS*);
    };
    const Case cases[] = {
        {"size", [](RECORDER_LOG_CREATE_PARAMS* p) { p->Size = sizeof(*p) - 4; }},
        {"no buffer", [](RECORDER_LOG_CREATE_PARAMS* p) { p->TotalBufferSize = 0; }},
        {"error partition larger than the log",
         [](RECORDER_LOG_CREATE_PARAMS* p) { p->ErrorPartitionSize = p->TotalBufferSize + 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils a fresh copy, so the refusal comes from that one change.
        RECORDER_LOG_CREATE_PARAMS params = good;
        c.spoil(&params);
        // A non-null start value shows that a failed create clears the output instead of leaving
        // it untouched.
        RECORDER_LOG log = reinterpret_cast<RECORDER_LOG>(1);
        EXPECT_EQ(WppRecorderLogCreate(&params, &log), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(log, nullptr);
    }

    // The braces hold the number of calls to let through, the number to fail and the status to
    // return: here the very next call fails.
    g7::InjectFault(machine_, "WppRecorderLogCreate", {0, 1, STATUS_UNSUCCESSFUL});
    RECORDER_LOG log = reinterpret_cast<RECORDER_LOG>(1);
    EXPECT_EQ(WppRecorderLogCreate(&good, &log), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(log, nullptr);
    // This fault sits deeper, in the pool allocation made under the log's tag, so the create
    // itself must turn it into STATUS_INSUFFICIENT_RESOURCES.
    g7::InjectFault(machine_, "pool:" + g7::TagText(kRecorderTag));
    EXPECT_EQ(WppRecorderLogCreate(&good, &log), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kRecorderTag), 0u);
}

TEST_F(Wpp, DeletingWhatIsNotALiveLogStopsTheMachine)
{
    RECORDER_LOG_CREATE_PARAMS params;
    RECORDER_LOG_CREATE_PARAMS_INIT(&params, "log");
    RECORDER_LOG log;
    ASSERT_EQ(WppRecorderLogCreate(&params, &log), STATUS_SUCCESS);
    WppRecorderLogDelete(log);
    // The second delete runs in a child process, so the machine of this test goes on.
    EXPECT_DEATH(WppRecorderLogDelete(log), "WppRecorderLogDelete of .*, which is not a live recorder log");
}

TEST_F(Wpp, DebugPrintsGoToTheSameSinkWithFlagZero)
{
    DbgPrint("plain %d", 1);
    // The double parentheses are needed: KdPrint is a macro with one parameter, which is the whole
    // argument list.
    KdPrint(("kd %s", "two"));
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_ERROR_LEVEL, "error %!STATUS!", STATUS_TIMEOUT);
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_WARNING_LEVEL, "warning");
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "trace");
    // DPFLTR_MASK makes the rest a bit mask instead of a level number. The warning level is 1, so
    // its bit is 1 << 1 = 0x2 and the record comes out as a warning.
    DbgPrintEx(DPFLTR_IHVDRIVER_ID, DPFLTR_MASK | 0x2, "mask");
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), 6u);
    const struct {
        const char* text;
        UCHAR level;
    } expected[] = {{"plain 1", TRACE_LEVEL_INFORMATION}, {"kd two", TRACE_LEVEL_INFORMATION},
                    {"error STATUS_TIMEOUT", TRACE_LEVEL_ERROR}, {"warning", TRACE_LEVEL_WARNING},
                    {"trace", TRACE_LEVEL_VERBOSE},          {"mask", TRACE_LEVEL_WARNING}};
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(records[i].text, expected[i].text);
        EXPECT_EQ(records[i].level, expected[i].level) << expected[i].text;
        EXPECT_EQ(records[i].flag, 0u);
        // Debug prints carry no call site, so the function name stays empty.
        EXPECT_TRUE(records[i].function.empty());
    }
}

TEST(WppEcho, TheEnvironmentVariablePrintsUpToItsLevel)
{
    // A child process keeps the environment variable away from the other tests, and the variable
    // is set before the machine is built. Both messages must be recorded, which the exit code
    // tells, while the pattern ends right after the warning: the information message is stored but
    // not echoed.
    EXPECT_EXIT(
        {
            setenv("G7_TRACE", "warning", 1);
            g7::MachineConfig config;
            config.name = "echo";
            g7::Machine machine(config);
            g7::MachineScope scope(machine);
            g7_wpp_trace(0x10, TRACE_LEVEL_WARNING, "Shown", 12, "visible %!STATUS!", STATUS_SUCCESS);
            g7_wpp_trace(0x10, TRACE_LEVEL_INFORMATION, "Hidden", 13, "invisible");
            fflush(stderr);
            _exit(g7::TraceRecords(machine).size() == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "\\[echo [0-9.]+ cpu0\\] WARNING 0x00000010 Shown:12 visible STATUS_SUCCESS\n$");
}

}  // namespace
