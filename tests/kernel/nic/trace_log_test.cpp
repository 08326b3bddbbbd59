// Trace print and event log: which sink a diagnostic site reaches under which gates,
// the event-log entry the worker writes, the cut of long texts, and the failure paths.
#include "nic/trace_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "g7/errlog.h"
#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "nic_driver_fixture.h"

namespace {

// This tag must match the one the logger allocates its records with: the leak checks count live
// blocks by it, and the pool fault point is named after it.
constexpr ULONG kLogRecordTag = 'LogE';

// The case tables fill this by position, debugger pair first, with the level before the flags in
// each pair.
struct Gates {
    ULONG windbgLevel, windbgFlags, eventlogLevel, eventlogFlags;
};

// The gates are process-wide variables, so a change outlives the test that made it unless the
// defaults are put back.
void SetGates(const Gates& g)
{
    WindbgTraceLevel = g.windbgLevel;
    WindbgTraceFlags = g.windbgFlags;
    EventlogTraceLevel = g.eventlogLevel;
    EventlogTraceFlags = g.eventlogFlags;
}

const Gates kDefaultGates{DefaultWindbgTraceLevel, DefaultWindbgTraceFlags, DefaultEventlogTraceLevel,
                          DefaultEventlogTraceFlags};

// The one diagnostic site the gate tests go through; the trace prefix names this
// function and the site's line.
const int kSiteLine = __LINE__ + 3;
void EmitSite(ULONG level, ULONG flag, const char* text)
{
    // This call must stay exactly three lines below kSiteLine, or the expected prefix no longer
    // matches. The text goes in as an argument, so a percent sign in it is not read as a format.
    G7_TRACE(level, flag, "%s", text);
}

// Runs the trace and event-log code on a simulated machine with a bare driver object instead of a
// loaded driver. Teardown doubles as a check on each test: no log record may stay allocated, and
// each finding of the machine's shutdown is a failure.
class TraceLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetGates(kDefaultGates);
        driver_.Type = IO_TYPE_DRIVER;
        driver_.Size = sizeof(DRIVER_OBJECT);
        driver_.DriverName.Buffer = name_.data();
        // A UNICODE_STRING length is in bytes and leaves out the terminator: 16 characters give
        // 32. The buffer is name_ itself, which therefore has to outlive the driver object's use.
        driver_.DriverName.Length = driver_.DriverName.MaximumLength = (USHORT)(name_.size() * sizeof(WCHAR));
        g7::InitializeDriverDispatch(&driver_);
        // A trace site names no I/O object, so its event-log entries depend on this global. Direct
        // calls to G7Nic_LogMessage pass the object themselves.
        EventLogIoObject = &driver_;
    }

    void TearDown() override
    {
        // Queued work items still own their records and use the driver object, so they must run
        // before the global is cleared and before live records are counted.
        machine_.Drain();
        EventLogIoObject = NULL;
        SetGates(kDefaultGates);
        EXPECT_EQ(g7::PoolLiveCount(machine_, kLogRecordTag), 0u);
        // The scope refers to the machine, so it ends before the shutdown that collects the
        // findings.
        scope_.reset();
        auto findings = machine_.Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Trace records whose text contains `needle`.
    std::vector<g7::TraceRecord> Traced(const std::string& needle)
    {
        std::vector<g7::TraceRecord> out;
        // A substring match finds a site's record by its bare text, although the record starts
        // with the site prefix.
        for (auto& r : g7::TraceRecords(machine_))
            if (r.text.find(needle) != std::string::npos) out.push_back(r);
        return out;
    }

    // Event-log entries written so far (after the work items ran).
    std::vector<g7::ErrorLogRecord> Logged()
    {
        // The entry is written by a work item, so without this drain a message just sent could be
        // missing from the result.
        machine_.Drain();
        return g7::ErrorLogRecords(machine_);
    }

    std::u16string name_ = u"\\Driver\\qvg7ndis";
    DRIVER_OBJECT driver_{};
    g7::Machine machine_;
    // Declared after machine_, so it is built after it and destroyed before it. It is optional so
    // that TearDown can end it early.
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
};

TEST_F(TraceLog, GatesPickTheSinksAndTheEventCode)
{
    struct Case {
        const char* what;
        Gates gates;
        ULONG level;
        ULONG flag;
        bool traced;
        bool logged;
        // Compared only when an entry is expected; the zeros in the other rows are fillers.
        ULONG code;
    };
    // A sink takes a message when its level gate is at least the message's level and its flag mask
    // has the message's bit. The default event-log gates are level 4 and mask 0x181, that is INIT
    // 0x1, PFVF 0x80 and VMQ 0x100. So NDK_CM (0x8) at level 2 misses the event log by flag, and
    // INIT at level 5 misses it by level.
    const Case cases[] = {
        {"default: level-4 ENTER line traced only", kDefaultGates, 4, TRACE_FLAG_FUNC, true, false, 0},
        {"default: level-5 ENTER line nowhere", kDefaultGates, 5, TRACE_FLAG_FUNC, false, false, 0},
        {"default: INIT error both ways", kDefaultGates, 2, TRACE_FLAG_INIT, true, true, 0xC0000003},
        {"default: VMQ warning both ways", kDefaultGates, 3, TRACE_FLAG_VMQ, true, true, 0x80000002},
        {"default: PFVF critical both ways", kDefaultGates, 1, TRACE_FLAG_PFVF, true, true, 0x80000002},
        {"default: INIT information both ways", kDefaultGates, 4, TRACE_FLAG_INIT, true, true, 0x40000001},
        {"default: NDK_CM traced only", kDefaultGates, 2, TRACE_FLAG_NDK_CM, true, false, 0},
        {"default: TX nowhere", kDefaultGates, 1, TRACE_FLAG_TX, false, false, 0},
        {"default: INIT verbose nowhere", kDefaultGates, 5, TRACE_FLAG_INIT, false, false, 0},
        {"event log opened to verbose FUNC", {0, 0, 5, TRACE_FLAG_FUNC}, 5, TRACE_FLAG_FUNC, false, true, 0x40000001},
        {"trace closed, event log at errors", {0, 0xFFFF, 2, 0xFFFF}, 2, TRACE_FLAG_RX, false, true, 0xC0000003},
        {"event log level below the message", {5, 0xFFFF, 2, 0xFFFF}, 3, TRACE_FLAG_RX, true, false, 0},
        {"both closed by flags", {5, TRACE_FLAG_TX, 5, TRACE_FLAG_TX}, 1, TRACE_FLAG_RX, false, false, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetGates(c.gates);
        // The number stands between fixed words, so the text of case 1 is not found inside that of
        // case 11.
        std::string text = "gate case " + std::to_string(n++) + " text";
        EmitSite(c.level, c.flag, text.c_str());

        auto traced = Traced(text);
        ASSERT_EQ(traced.size(), c.traced ? 1u : 0u);
        if (c.traced) {
            EXPECT_EQ(traced[0].text, "[" + std::to_string(kSiteLine) + ":EmitSite] - " + text);
            EXPECT_EQ(traced[0].flag, c.flag);
            EXPECT_EQ(traced[0].level, c.level);
        }
        auto logged = Logged();
        // Stops the case here on a wrong count, so that the indexing below cannot run past an
        // empty vector.
        ASSERT_EQ(logged.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ((ULONG)logged[0].error_code, c.code);
            ASSERT_EQ(logged[0].strings.size(), 1u);
            EXPECT_EQ(logged[0].strings[0], text);  // the bare text, without the site prefix
            EXPECT_EQ(logged[0].source, "qvg7ndis");
        }
        g7::ClearTrace(machine_);
        // The next case counts all entries in the log, so this one's must go first.
        g7::ClearErrorLog(machine_);
    }
}

TEST_F(TraceLog, SitesWorkAtDispatchLevel)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EmitSite(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "from a DPC");
    // The IRQL goes back down before Logged drains the queue, because work items run at
    // PASSIVE_LEVEL.
    KeLowerIrql(old);
    EXPECT_EQ(g7::TraceCount(machine_, "from a DPC"), 1u);
    auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].strings[0], "from a DPC");
}

TEST_F(TraceLog, EventCodesFollowTheLevels)
{
    // Indexed by level. The top two bits of a code are its severity: 0xC is error, 0x8 warning and
    // 0x4 informational. Levels 1 and 3 share a code, as do 4 and 5.
    const ULONG expected[] = {0x0, 0x80000002, 0xC0000003, 0x80000002, 0x40000001, 0x40000001};
    for (ULONG level = 0; level < 6; level++) EXPECT_EQ(EventCodeForLevel(level), expected[level]) << level;
}

TEST_F(TraceLog, TracePrintEmitsOnlyForOneNamedFlagAndAKnownLevel)
{
    struct Case {
        ULONG level;
        ULONG flag;
        bool emitted;
    };
    const Case cases[] = {
        {4, 0x3, false},       // two flags
        {4, 0x4000, false},    // the bit without a name
        {4, 0, false},         // no flag
        {4, 0x10000, false},   // beyond the named flags
        {6, TRACE_FLAG_INIT, false},
        {5, TRACE_FLAG_DEBUG, true},
        {0, TRACE_FLAG_FUNC, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " flag " << std::hex << c.flag);
        g7::ClearTrace(machine_);
        // TracePrint does not consult the gates, which are applied at the site: DEBUG at level 5
        // comes out here although the default trace level stops a level-5 message. It adds no site
        // prefix either.
        TracePrint(c.level, c.flag, "direct %u", 7u);
        auto records = g7::TraceRecords(machine_);
        ASSERT_EQ(records.size(), c.emitted ? 1u : 0u);
        if (c.emitted) {
            EXPECT_EQ(records[0].text, "direct 7");
        }
    }
    // Every named flag on its own is emitted, with its name.
    const char* names[] = {"INIT", "OID", "TOE",  "NDK_CM", "NDK_CQ", "NDK_QP", "NDK_MR", "PFVF",
                           "VMQ",  "TX",  "RX",   "PD",     "DCBX",   "FUNC",   nullptr,  "DEBUG"};
    // The index into names is the bit number: bit 13 is flag 0x2000, FUNC, while bit 14 is 0x4000,
    // the gap in the table.
    for (ULONG bit = 0; bit < 16; bit++) {
        g7::ClearTrace(machine_);
        TracePrint(TRACE_LEVEL_ERROR, 1u << bit, "bit");
        EXPECT_EQ(g7::TraceRecords(machine_).size(), names[bit] != nullptr ? 1u : 0u) << bit;
        if (names[bit] != nullptr) {
            EXPECT_STREQ(TraceFlagName(1u << bit), names[bit]);
        } else {
            EXPECT_EQ(TraceFlagName(1u << bit), nullptr);
        }
    }
    // Levels run from 0 to 5, which is why level 6 was refused above.
    EXPECT_EQ(TraceLevelCount, 6u);
    EXPECT_STREQ(TraceLevelNames[TRACE_LEVEL_INFORMATION], "INFORMATION");
}

TEST_F(TraceLog, EntryCarriesTheTextWidenedAfterA48ByteHeader)
{
    // The space after the escape matters: a hex digit there would be taken as part of it.
    const char text[] = "[nic0] caf\xe9 link up";  // one byte above 0x7f
    ASSERT_EQ(G7Nic_LogMessage(&driver_, 0xC0000003, "%s", text), STATUS_SUCCESS);
    auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    const auto& p = logged[0].packet;
    size_t len = strlen(text);
    // 48 header bytes, two per character and two for the NUL. These 19 characters make 2 * 19 + 50
    // = 88.
    ASSERT_EQ(p.size(), 2 * len + 50);
    IO_ERROR_LOG_PACKET header;
    // Copied out because a byte vector's data need not be aligned for the packet structure.
    memcpy(&header, p.data(), sizeof(header));
    EXPECT_EQ(header.MajorFunctionCode, 0);
    EXPECT_EQ(header.RetryCount, 0);
    EXPECT_EQ(header.DumpDataSize, 0);
    EXPECT_EQ(header.NumberOfStrings, 1);
    EXPECT_EQ(header.StringOffset, 48);
    EXPECT_EQ(header.EventCategory, 0);
    EXPECT_EQ((ULONG)header.ErrorCode, 0xC0000003u);
    EXPECT_EQ(header.UniqueErrorValue, 0u);
    EXPECT_EQ(header.FinalStatus, 0);
    EXPECT_EQ(header.SequenceNumber, 0u);
    EXPECT_EQ(header.IoControlCode, 0u);
    EXPECT_EQ(header.DeviceOffset.QuadPart, 0);
    // One 16-bit character per byte, the byte's value unchanged, then the NUL.
    for (size_t i = 0; i <= len; i++) {
        WCHAR c;
        memcpy(&c, p.data() + 48 + 2 * i, sizeof(c));
        // The cast through UCHAR keeps 0xE9 as 0x00E9; a signed char would widen to 0xFFE9.
        EXPECT_EQ(c, (WCHAR)(UCHAR)text[i]) << i;
    }
}

TEST_F(TraceLog, LongTextIsTracedWholeAndCutTo95CharactersInTheEventLog)
{
    for (size_t length : {300u, 510u, 600u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        // A repeating alphabet shows a shifted or wrongly placed cut, which a run of one letter
        // would hide. The last character kept, at index 94, is 'q' (94 % 26 = 16).
        for (size_t i = 0; i < length; i++) text[i] = (char)('a' + i % 26);
        g7::ClearTrace(machine_);
        g7::ClearErrorLog(machine_);
        EmitSite(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, text.c_str());

        auto traced = g7::TraceRecords(machine_);
        ASSERT_EQ(traced.size(), 1u);
        EXPECT_EQ(traced[0].text, "[" + std::to_string(kSiteLine) + ":EmitSite] - " + text);

        // An over-long text keeps its beginning in the record; the entry is the largest
        // the error log takes and shows the first 95 characters.
        auto logged = Logged();
        ASSERT_EQ(logged.size(), 1u);
        // The same size formula at the limit: 2 * 95 + 50 = 240 bytes, so one more character would
        // not fit.
        EXPECT_EQ(logged[0].packet.size(), (size_t)ERROR_LOG_MAXIMUM_SIZE);
        ASSERT_EQ(logged[0].strings.size(), 1u);
        EXPECT_EQ(logged[0].strings[0], text.substr(0, 95));
    }
}

TEST_F(TraceLog, AnEmptyTextStillMakesAnEntry)
{
    ASSERT_EQ(G7Nic_LogMessage(&driver_, 0x40000001, "%s", ""), STATUS_SUCCESS);
    auto logged = Logged();
    ASSERT_EQ(logged.size(), 1u);
    // The header and the terminating NUL alone: 48 + 2.
    EXPECT_EQ(logged[0].packet.size(), 50u);
    ASSERT_EQ(logged[0].strings.size(), 1u);
    EXPECT_EQ(logged[0].strings[0], "");
}

TEST_F(TraceLog, WithoutPoolTheRecordIsNotMadeAndOneTraceLineSaysSo)
{
    // The fault stays armed for the whole test, so both the direct call and the later site call
    // fail.
    g7::InjectFault(machine_, "pool:" + g7::TagText(kLogRecordTag), {0, 0, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(G7Nic_LogMessage(&driver_, 0xC0000003, "lost %d", 1), STATUS_INSUFFICIENT_RESOURCES);
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "[nicxx] G7Nic_LogMessage() Allocate memory for log entry failed\n");
    // Level 5 lies above the default trace level, yet the line appears: the failure report is
    // printed without passing the gates.
    EXPECT_EQ(records[0].level, TRACE_LEVEL_VERBOSE);
    EXPECT_EQ(records[0].flag, TRACE_FLAG_INIT);

    // Through a site that passes both gates: the site's own trace line and the one
    // failure line, and a single allocation attempt, so the failure report did not
    // go back through the event log.
    g7::ClearTrace(machine_);
    EmitSite(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "site under pressure");
    EXPECT_EQ(g7::TraceRecords(machine_).size(), 2u);
    EXPECT_EQ(g7::TraceCount(machine_, "Allocate memory for log entry failed"), 1u);
    // The count runs over the whole test: one attempt by the direct call and one by the site. A
    // report sent back through the event log would have added more.
    EXPECT_EQ(g7::FaultPointCalls(machine_, "pool:" + g7::TagText(kLogRecordTag)), 2u);
    EXPECT_TRUE(Logged().empty());
}

TEST_F(TraceLog, WithoutAWorkItemTheRecordIsFreed)
{
    g7::InjectFault(machine_, "IoAllocateWorkItem");
    EXPECT_EQ(G7Nic_LogMessage(&driver_, 0xC0000003, "lost"), STATUS_INSUFFICIENT_RESOURCES);
    // Checked before any drain, so it is the failing call itself that released the record and not
    // a worker.
    EXPECT_EQ(g7::PoolLiveCount(machine_, kLogRecordTag), 0u);
    EXPECT_EQ(g7::TraceCount(machine_, "[nicxx] G7Nic_LogMessage() Allocate workitem for log entry failed\n"), 1u);
    EXPECT_TRUE(Logged().empty());
}

TEST_F(TraceLog, WithoutAnErrorLogEntryTheWorkerStillFreesEverything)
{
    g7::InjectFault(machine_, "IoAllocateErrorLogEntry");
    // The entry is allocated later, in the worker, so the caller has already been told of success
    // and never learns of this failure.
    EXPECT_EQ(G7Nic_LogMessage(&driver_, 0xC0000003, "dropped"), STATUS_SUCCESS);
    // Logged runs the worker, so it has to come before the live count below.
    EXPECT_TRUE(Logged().empty());
    EXPECT_EQ(g7::PoolLiveCount(machine_, kLogRecordTag), 0u);
}

TEST_F(TraceLog, NoIoObjectNoEntry)
{
    // The global object is still set here, so the refusal shows that the argument alone is
    // checked, with no fallback.
    EXPECT_EQ(G7Nic_LogMessage(NULL, 0xC0000003, "early"), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(Logged().empty());
}

TEST_F(TraceLog, ConcurrentCallersNeverMixTheirTexts)
{
    constexpr int kThreads = 4;
    constexpr int kMessages = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([this, t] {
            // The fixture's scope was opened on the test thread; each worker thread opens its own.
            g7::MachineScope scope(machine_, t);
            // Letter and length differ by thread and message, from 64 to 213 characters, so bytes
            // from another caller's text would show.
            for (int i = 0; i < kMessages; i++)
                TracePrint(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "thread %d message %d %s", t, i,
                           std::string(64 + i, (char)('A' + t)).c_str());
        });
    }
    for (auto& th : threads) th.join();
    auto records = g7::TraceRecords(machine_);
    ASSERT_EQ(records.size(), (size_t)(kThreads * kMessages));
    for (const auto& r : records) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(r.text.c_str(), "thread %d message %d", &t, &i), 2) << r.text;
        // Each text is rebuilt from the numbers it carries, so the records may arrive in whatever
        // order the threads ran.
        std::string expected = "thread " + std::to_string(t) + " message " + std::to_string(i) + " " +
                               std::string(64 + i, (char)('A' + t));
        EXPECT_EQ(r.text, expected);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The event-log gates in the adapter's configuration.

namespace nictest {
namespace {

// Runs the registry functions against a loaded driver with one adapter, whose handle and
// configuration key name the same settings. The gates are global, so each test puts the defaults
// back at its end.
class EventlogRegistry : public NicDriverTest {
protected:
    void SetUp() override
    {
        NicDriverTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(AddAdapter(&adapter_), NDIS_STATUS_SUCCESS);
        key_ = g7::NdisAdapterKeyPath(adapter_);
    }

    NDIS_HANDLE handle() { return g7::NdisAdapterHandle(adapter_); }

    g7::NdisAdapter* adapter_ = nullptr;
    std::string key_;
};

TEST_F(EventlogRegistry, OnlyACompletePairReplacesTheGates)
{
    struct Case {
        const char* what;
        std::optional<ULONG> flags, level;  // absent when nullopt
        ULONG gate_flags, gate_level;       // afterwards
    };
    const Case cases[] = {
        {"both", 0x1, 2, 0x1, 2},
        {"both, flags zero", 0x0, 5, 0x0, 5},
        {"flags only", 0x1, std::nullopt, 0x181, 4},
        {"level only", std::nullopt, 5, 0x181, 4},
        {"neither", std::nullopt, std::nullopt, 0x181, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EventlogTraceFlags = DefaultEventlogTraceFlags;
        EventlogTraceLevel = DefaultEventlogTraceLevel;
        // Values from the previous case would otherwise remain and complete a pair that should be
        // partial.
        g7::RegistryDeleteValue(machine(), key_, "EventlogFlags");
        g7::RegistryDeleteValue(machine(), key_, "EventlogLevel");
        if (c.flags) g7::RegistrySetDword(machine(), key_, "EventlogFlags", *c.flags);
        if (c.level) g7::RegistrySetDword(machine(), key_, "EventlogLevel", *c.level);
        g7::ClearTrace(machine());

        // Neither a stored value nor the absent marker, so an output left unwritten is noticed.
        ULONG flags = 0x55, level = 0x55;
        EXPECT_EQ(G7Nic_ReadEventlogRegistryKeys(handle(), &flags, &level), NDIS_STATUS_SUCCESS);
        // An absent value is reported as 0xFFFFFFFF but not applied: with flags 0x1 alone the
        // outputs are 0x1 and 0xFFFFFFFF, and the gates stay at 0x181 and 4.
        EXPECT_EQ(flags, c.flags.value_or(0xFFFFFFFF));
        EXPECT_EQ(level, c.level.value_or(0xFFFFFFFF));
        EXPECT_EQ(EventlogTraceFlags, c.gate_flags);
        EXPECT_EQ(EventlogTraceLevel, c.gate_level);
        // The report gives what was read, an unread value as 0xFFFFFFFF.
        char line[128];
        // Must print as the driver does: %#x gives a zero flag as plain 0, and an absent level
        // comes out as 4294967295.
        snprintf(line, sizeof(line), "[nicx] Updating eventlog related registry keys. Flag:%#x Level:%u\n", flags,
                 level);
        EXPECT_EQ(Traced(line), 1u) << line;
    }
    EventlogTraceFlags = DefaultEventlogTraceFlags;
    EventlogTraceLevel = DefaultEventlogTraceLevel;
}

TEST_F(EventlogRegistry, AConfigurationThatCannotBeOpenedChangesNothing)
{
    // A complete pair is stored, so the gates would change if the configuration were read.
    g7::RegistrySetDword(machine(), key_, "EventlogFlags", 0x7);
    g7::RegistrySetDword(machine(), key_, "EventlogLevel", 1);
    g7::InjectFault(machine(), "NdisOpenConfigurationEx", {0, 0, NDIS_STATUS_RESOURCES});
    ULONG flags = 0x55, level = 0x66;
    // A failed open still returns success and leaves the outputs as they were, unlike an absent
    // value, which is reported as 0xFFFFFFFF.
    EXPECT_EQ(G7Nic_ReadEventlogRegistryKeys(handle(), &flags, &level), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x55u);
    EXPECT_EQ(level, 0x66u);
    EXPECT_EQ(EventlogTraceFlags, DefaultEventlogTraceFlags);
    EXPECT_EQ(EventlogTraceLevel, DefaultEventlogTraceLevel);
    EXPECT_EQ(Traced("Updating eventlog related registry keys"), 0u);

    // The same fault is still armed, so this write cannot open the configuration either, and it
    // too reports success.
    EXPECT_EQ(G7Nic_WriteEventlogRegistryKeys(handle(), 0x100, 3), NDIS_STATUS_SUCCESS);
    g7::ClearFaults(machine());
    EXPECT_EQ(G7Nic_ReadEventlogRegistryKeys(handle(), &flags, &level), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x7u);  // the failed write left the stored values alone
    EXPECT_EQ(level, 1u);
    // The read that succeeded above also applied 0x7 and 1 to the gates.
    EventlogTraceFlags = DefaultEventlogTraceFlags;
    EventlogTraceLevel = DefaultEventlogTraceLevel;
}

TEST_F(EventlogRegistry, WrittenValuesAreReadAtTheNextInitialisation)
{
    // 0x2181 is the default mask 0x181 with FUNC (0x2000) added, and 5 is the verbose level, so
    // both values differ from the defaults.
    EXPECT_EQ(G7Nic_WriteEventlogRegistryKeys(handle(), 0x2181, 5), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Traced("[nicx] Writing new eventlog related registry keys. Flag:0x2181 Level:5\n"), 1u);
    // Writing sets no gate; the caller does.
    EXPECT_EQ(EventlogTraceFlags, DefaultEventlogTraceFlags);
    EXPECT_EQ(EventlogTraceLevel, DefaultEventlogTraceLevel);

    ULONG flags = 0, level = 0;
    EXPECT_EQ(G7Nic_ReadEventlogRegistryKeys(handle(), &flags, &level), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(flags, 0x2181u);
    EXPECT_EQ(level, 5u);
    // The read is the step that applies a stored pair to the gates.
    EXPECT_EQ(EventlogTraceFlags, 0x2181u);
    EXPECT_EQ(EventlogTraceLevel, 5u);
    EventlogTraceFlags = DefaultEventlogTraceFlags;
    EventlogTraceLevel = DefaultEventlogTraceLevel;
}

}  // namespace
}  // namespace nictest
