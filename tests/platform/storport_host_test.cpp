// The Storport host with a test miniport: the handlers' order through the adapter's
// life, requests on several processors, the rules checked on completions, BUSY and
// BUS_RESET retries, time-outs, paused and busy units, queue depth, bus scans with the
// disks' capacity, transfer limits, the removal against a scan, the SCSI WMI library,
// service requests, timers and a request's addresses.
#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "g7/faults.h"
#include "g7/registry.h"
#include "storport_host_fixture.h"

namespace storport_host_test {
namespace {

using g7::Milliseconds;
using g7::Seconds;

// Writes each unit as "path:target:lun" in the order StorportDevices lists them, so comparing the
// vectors checks the order of the scan's finds as well as the set: path 0, target 2, unit 3 gives
// "0:2:3".
std::vector<std::string> DeviceAddresses(g7::StorportAdapter* adapter)
{
    std::vector<std::string> out;
    for (const auto& d : g7::StorportDevices(adapter))
        out.push_back(std::to_string(d.path_id) + ":" + std::to_string(d.target_id) + ":" + std::to_string(d.lun));
    return out;
}

TEST_F(StorportHostTest, HandlersRunInTheOrderOfTheAdaptersLife)
{
    // A disk is one number, the target in the high byte and the unit in the low one: 0x203 is
    // target 2, unit 3, and comes back below as "0:2:3".
    mini_.disks = {0x000, 0x200, 0x203};
    g7::StorportStartOptions options;
    options.argument_string = "dump=0";
    ASSERT_EQ(g7::StorportStartDevice(adapter_, options), STATUS_SUCCESS);
    EXPECT_EQ(mini_.argument_string, "dump=0");
    EXPECT_EQ(DeviceAddresses(adapter_), (std::vector<std::string>{"0:0:0", "0:2:0", "0:2:3"}));

    // Reads the last function under the miniport's mutex, since the handlers append to the list.
    // back() needs a non-empty list, which the start's scan has already filled.
    auto last_function = [&] {
        std::lock_guard<std::mutex> lk(mini_.mu);
        return mini_.functions.back();
    };
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(last_function(), SRB_FUNCTION_PNP) << "the stop request goes before ScsiStopAdapter";
    EXPECT_EQ(g7::StorportStateOf(adapter_), g7::StorportAdapterState::Stopped);
    ASSERT_EQ(g7::StorportRestartDevice(adapter_), STATUS_SUCCESS);
    // Hibernation and resume take the same pair of control calls as stop and restart. Only the
    // request sent ahead of them differs: SRB_FUNCTION_POWER instead of SRB_FUNCTION_PNP.
    ASSERT_EQ(g7::StorportSetSystemPower(adapter_, StorPowerActionHibernate), STATUS_SUCCESS);
    EXPECT_EQ(last_function(), SRB_FUNCTION_POWER);
    ASSERT_EQ(g7::StorportResumePower(adapter_), STATUS_SUCCESS);
    // Control types 0, 1 and 2 are the query of supported types, ScsiStopAdapter and
    // ScsiRestartAdapter. The query comes between finding and initializing, and the 1-2 pair
    // appears twice, for stop/restart and then for hibernate/resume. HwInitialize appears once
    // because both ways back go through ScsiRestartAdapter.
    EXPECT_EQ(g7::StorportHandlerLog(adapter_),
              (std::vector<std::string>{"HwFindAdapter", "HwAdapterControl(0)", "HwInitialize", "HwAdapterControl(1)",
                                        "HwAdapterControl(2)", "HwAdapterControl(1)", "HwAdapterControl(2)"}));
    g7::StorportRemoveDevice(adapter_);
    // The handle is dead after the removal. The tests that loop over cases also use null as the
    // sign that a new adapter must be added.
    adapter_ = nullptr;
    mini_.object.DriverUnload(&mini_.object);
    // The miniport's own log has a third "stop" and the "free", both from the removal. "cleanup
    // tracing" comes last, from the unload, so the order of the two calls above matters.
    EXPECT_EQ(mini_.log, (std::vector<std::string>{"HwFindAdapter", "HwInitialize", "stop", "restart", "stop",
                                                   "restart", "stop", "free", "cleanup tracing"}));
}

TEST_F(StorportHostTest, RefusalsLeaveTheAdapterFailed)
{
    // Each row refuses the start at a different handler: HwFindAdapter in the first, HwInitialize
    // in the second.
    struct Case {
        ULONG find;
        BOOLEAN initialize;
        NTSTATUS status;
        const char* freed;  // whether HwFreeAdapterResources runs at the removal
    } cases[] = {
        {SP_RETURN_NOT_FOUND, TRUE, STATUS_NO_SUCH_DEVICE, nullptr},
        {SP_RETURN_FOUND, FALSE, STATUS_ADAPTER_HARDWARE_ERROR, "free"},
    };
    for (const Case& c : cases) {
        // The first pass uses the adapter the fixture supplies. The removal at the end of a pass
        // leaves null, so the next pass adds a fresh adapter with no trace of the earlier refusal.
        if (adapter_ == nullptr) {
            ASSERT_EQ(g7::StorportAddDevice(machine_, &mini_.object, pdo_->device(), &adapter_), STATUS_SUCCESS);
        }
        // The check at the end of the pass looks at the last entry, so entries from the previous
        // case must not be left in the log.
        mini_.log.clear();
        mini_.find_result = c.find;
        mini_.initialize_result = c.initialize;
        EXPECT_EQ(g7::StorportStartDevice(adapter_), c.status);
        EXPECT_EQ(g7::StorportStateOf(adapter_), g7::StorportAdapterState::Failed);
        // A failed adapter still takes a request and gives a result: the request ends at once with
        // NO_HBA rather than hanging or being left without an answer.
        auto result = g7::StorportExecute(adapter_, Read(0, 0));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->srb_status, SRB_STATUS_NO_HBA);
        g7::StorportRemoveDevice(adapter_);
        adapter_ = nullptr;
        // Resources are freed only if HwFindAdapter had succeeded. With SP_RETURN_NOT_FOUND there
        // is nothing to release; with a failed HwInitialize the found adapter's resources must
        // still go back.
        EXPECT_EQ(mini_.log.back() == "free", c.freed != nullptr);
    }
}

TEST_F(StorportHostTest, RequestsOutsideTheReportedAddressesNeverReachTheMiniport)
{
    // Two targets and four units make targets 0 to 1 and units 0 to 3 valid. Each case below steps
    // just past one limit and keeps the other two parts valid, so the status names the part that
    // was wrong.
    mini_.targets = 2;
    mini_.luns = 4;
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The start's scan has already sent requests. They are dropped here so that an empty list at
    // the end means none of the three cases got through.
    mini_.functions.clear();
    struct {
        UCHAR path, target, lun, status;
    } cases[] = {{1, 0, 0, SRB_STATUS_INVALID_PATH_ID}, {0, 2, 0, SRB_STATUS_INVALID_TARGET_ID},
                 {0, 0, 4, SRB_STATUS_INVALID_LUN}};
    for (const auto& c : cases) {
        auto r = Read(c.target, c.lun);
        r.path_id = c.path;
        auto result = g7::StorportExecute(adapter_, r);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->srb_status, c.status);
    }
    EXPECT_TRUE(mini_.functions.empty());
}

// Runs the same body once per synchronization model; the parameter is the value the miniport
// reports to the port.
class StorportDuplexTest : public StorportHostTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(StorportDuplexTest, StartIoRunsOnSeveralProcessorsOnlyInFullDuplex)
{
    const bool full = GetParam() == StorSynchronizeFullDuplex;
    mini_.synchronization = GetParam();
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // Atomic because in full duplex four processors run the hook at the same time. The spin in the
    // hook is bounded, so a port that let requests in one by one would fail the count at the end
    // instead of hanging the test.
    std::atomic<int> reads_arrived{0};
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        // Returning false leaves an SRB to the test miniport's usual handling, which the scan's
        // requests need; returning true means that the hook has completed or kept it.
        if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->Cdb[0] != SCSIOP_READ) return false;
        reads_arrived++;
        // Full duplex: wait until the four have come in together. Half duplex: linger, so
        // that a second one would be seen if the port let it in.
        for (int spin = 0; spin < (full ? 50'000'000 : 20'000) && reads_arrived < 4; spin++)
            std::this_thread::yield();
        Complete(extension, srb, SRB_STATUS_SUCCESS);
        return true;
    };
    // All four are submitted before the first wait. Executed one after another they could never
    // meet in HwStartIo, and the full duplex case would wait for companions that had not been
    // sent.
    std::vector<g7::StorportTicket> tickets;
    for (int p = 0; p < 4; p++) {
        auto r = Read(0, 0);
        r.processor = p;
        tickets.push_back(g7::StorportSubmit(adapter_, r));
    }
    for (auto t : tickets) EXPECT_EQ(g7::StorportWait(adapter_, t)->srb_status, SRB_STATUS_SUCCESS);
    // The peak number of callers inside HwStartIo at once. Half duplex must stay at 1 although the
    // four requests name four different processors.
    EXPECT_EQ(g7::StorportCountersOf(adapter_).most_in_start_io, full ? 4u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Models, StorportDuplexTest,
                         ::testing::Values(StorSynchronizeFullDuplex, StorSynchronizeHalfDuplex));

TEST_F(StorportHostTest, ACompletionStorportDidNotExpectStopsTheMachine)
{
    mini_.disks = {0x000};
    // Each call runs inside EXPECT_DEATH, whose statement executes in a child process. The
    // parent's adapter is therefore never started or stopped by it, and each of the three cases
    // can start it anew.
    auto run = [&](std::function<void(PVOID, PSCSI_REQUEST_BLOCK)> misuse) {
        ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
        // The callable is captured by value because the hook is stored in the miniport and
        // outlives this function's parameter.
        mini_.on_start_io = [misuse](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
            if (srb->Cdb[0] != SCSIOP_READ) return false;
            misuse(extension, srb);
            return true;
        };
        g7::StorportExecute(adapter_, Read(0, 0));
    };
    // The first completion is proper and hands the request back to the port; the second names an
    // SRB the miniport no longer owns.
    EXPECT_DEATH(run([](PVOID e, PSCSI_REQUEST_BLOCK srb) {
                     Complete(e, srb, SRB_STATUS_SUCCESS);
                     Complete(e, srb, SRB_STATUS_SUCCESS);
                 }),
                 "completed while it is not with the miniport");
    EXPECT_DEATH(run([](PVOID e, PSCSI_REQUEST_BLOCK srb) {
                     // The copy agrees with the real SRB in its other fields, but it has its own
                     // address and its OriginalRequest points to itself, so nothing ties it to a
                     // request the port issued.
                     SCSI_REQUEST_BLOCK stranger = *srb;
                     stranger.OriginalRequest = &stranger;
                     Complete(e, &stranger, SRB_STATUS_SUCCESS);
                 }),
                 "was not handed out by Storport");
    // PENDING says that a request is still under way, so it cannot be the status of one that has
    // ended.
    EXPECT_DEATH(run([](PVOID e, PSCSI_REQUEST_BLOCK srb) { Complete(e, srb, SRB_STATUS_PENDING); }),
                 "completed with SRB_STATUS_PENDING");
}

TEST_F(StorportHostTest, BusyRequestsGoAgainUntilTheirTimeOut)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // Counts down over the attempts of the first request: 3, 2 and 1 give BUSY, 0 gives SUCCESS,
    // hence three retries.
    int busy_left = 3;
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Cdb[0] != SCSIOP_READ) return false;
        // The second request is recognized by its time-out of 2 seconds and stays BUSY however
        // often it comes, since by then the countdown is used up.
        Complete(extension, srb, busy_left-- > 0 || srb->TimeOutValue == 2 ? SRB_STATUS_BUSY : SRB_STATUS_SUCCESS);
        return true;
    };
    const auto start = machine_.Now();
    auto recovered = g7::StorportExecute(adapter_, Read(0, 0));
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(recovered->busy_retries, 3u);
    // Three retries in no less than 750 ms means that the port waits about 250 ms before each one
    // rather than sending a BUSY request straight back.
    EXPECT_GE(machine_.Now() - start, Milliseconds(750));

    // A unit busy for good: the request ends BUSY once its 2 seconds are spent.
    auto stuck = g7::StorportExecute(adapter_, Read(0, 0, 2));
    ASSERT_TRUE(stuck);
    EXPECT_EQ(stuck->srb_status, SRB_STATUS_BUSY);
    // At 250 ms a wait, 2 seconds hold eight retries. The range of 6 to 8 allows for waits that
    // run a little long and for where the last one falls against the time-out.
    EXPECT_GE(stuck->busy_retries, 6u);
    EXPECT_LE(stuck->busy_retries, 8u);
}

// A request of a 3-second time-out since Start timed out once, between 3 and 5 seconds
// later; the logical-unit reset the port sent first left it with the miniport (which
// declares no target reset), and HwResetBus, the last handler called, ended it.
void ExpectOneTimeOutEndedByHwResetBus(g7::StorportAdapter* adapter, g7::Machine& machine, g7::Ticks start)
{
    // The upper bound leaves room for the port noticing an expired request somewhat after its
    // third second.
    EXPECT_GE(machine.Now() - start, Seconds(3));
    EXPECT_LT(machine.Now() - start, Seconds(5));
    // The counts are compared as totals, not as differences, so this holds only for an adapter on
    // which nothing else has timed out or been reset.
    const auto counters = g7::StorportCountersOf(adapter);
    EXPECT_EQ(counters.time_outs, 1u);
    EXPECT_EQ(counters.unit_resets, 1u);
    EXPECT_EQ(counters.target_resets, 0u);
    EXPECT_EQ(counters.bus_resets, 1u);
    EXPECT_EQ(g7::StorportHandlerLog(adapter).back(), "HwResetBus(0)");
}

TEST_F(StorportHostTest, ARequestPastItsTimeOutBringsHwResetBus)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The miniport now keeps READs instead of answering them, so only a reset can end this one.
    mini_.hold_reads = true;
    const auto start = machine_.Now();
    auto result = g7::StorportExecute(adapter_, Read(0, 0, 3));
    ASSERT_TRUE(result);
    // The request is not marked for class retries, so its sender sees the BUS_RESET itself.
    EXPECT_EQ(result->srb_status, SRB_STATUS_BUS_RESET);
    ExpectOneTimeOutEndedByHwResetBus(adapter_, machine_, start);
}

TEST_F(StorportHostTest, AClassRequestPastItsTimeOutBringsHwResetBusAndGoesAgain)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The first READ is kept until HwResetBus ends it with BUS_RESET; its retry is answered.
    int reads = 0;
    mini_.on_start_io = [&](PVOID, PSCSI_REQUEST_BLOCK srb) {
        // The count rises only for READs, because the left side is tested first. The first READ
        // finds 0 and is kept; the retry finds 1 and goes to the usual handling, which leaves the
        // count at 2.
        if (srb->Cdb[0] != SCSIOP_READ || reads++ != 0) return false;
        std::lock_guard<std::mutex> lk(mini_.mu);
        // Once in this list, the READ is ended by the miniport's HwResetBus like one it had held
        // of its own accord.
        mini_.held.push_back(srb);
        return true;
    };
    const auto start = machine_.Now();
    auto read = Read(0, 0, 3);
    // Marks the READ as coming from a class driver, which sends a request again after a bus reset.
    // The caller then sees the retry's SUCCESS, and the reset shows only in bus_reset_retries.
    read.class_retries = true;
    auto result = g7::StorportExecute(adapter_, read);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result->bus_reset_retries, 1u);
    EXPECT_EQ(reads, 2);
    ExpectOneTimeOutEndedByHwResetBus(adapter_, machine_, start);
}

// What the port's recovery of an overdue READ (3-second time-out, kept by the miniport)
// asks of the miniport, by what the miniport does with each reset.
TEST_F(StorportHostTest, AnOverdueRequestBringsResetsThatWidenUntilItComesBack)
{
    // The ladder goes from logical-unit reset to target reset to bus reset, and each step is taken
    // only if the READ is still out. In the row without target reset, ends_read names the target
    // reset on purpose: had the port sent one anyway, it would have ended the READ and no bus
    // reset would be counted.
    struct Case {
        const char* name;
        bool target_reset;       // ResetTargetSupported
        UCHAR ends_read;         // the reset SRB whose handling ends the READ (0: only HwResetBus does)
        bool keep_unit_reset;    // the logical-unit reset is kept, never answered in time
        uint64_t unit_resets, target_resets, bus_resets;
        // A reset answered at once adds no time, so the READ ends within the usual 3 to 5 seconds.
        // In the last row the port first waits a full step for the unit reset, which moves both
        // bounds by kStorportResetStepSeconds.
        g7::Ticks ended_from, ended_before;  // when the READ ended, since it was sent
    } cases[] = {
        {"the logical-unit reset ends it", true, SRB_FUNCTION_RESET_LOGICAL_UNIT, false, 1, 0, 0, Seconds(3), Seconds(5)},
        {"the target reset ends it", true, SRB_FUNCTION_RESET_DEVICE, false, 1, 1, 0, Seconds(3), Seconds(5)},
        {"neither reset ends it: the bus reset", true, 0, false, 1, 1, 1, Seconds(3), Seconds(5)},
        {"no target reset declared: the bus reset follows", false, SRB_FUNCTION_RESET_DEVICE, false, 1, 0, 1,
         Seconds(3), Seconds(5)},
        {"a logical-unit reset that never ends is given up after its wait", true, SRB_FUNCTION_RESET_DEVICE, true, 1,
         1, 0, Seconds(3) + Seconds(g7::kStorportResetStepSeconds), Seconds(5) + Seconds(g7::kStorportResetStepSeconds)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (adapter_ == nullptr) {
            ASSERT_EQ(g7::StorportAddDevice(machine_, &mini_.object, pdo_->device(), &adapter_), STATUS_SUCCESS);
        }
        mini_.disks = {0x000};
        mini_.reset_target_supported = c.target_reset;
        ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
        // Unit resets the hook withheld. They are answered at the end of the pass, long after the
        // port has moved on to the next step.
        std::vector<PSCSI_REQUEST_BLOCK> kept;
        std::vector<UCHAR> resets;
        mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
            if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
                if (srb->Cdb[0] != SCSIOP_READ) return false;
                std::lock_guard<std::mutex> lk(mini_.mu);
                mini_.held.push_back(srb);
                return true;
            }
            {
                // The lock covers only the bookkeeping and is released before the completions
                // below, which call into the port and work on the held list.
                std::lock_guard<std::mutex> lk(mini_.mu);
                resets.push_back(srb->Function);
                EXPECT_EQ(srb->TargetId, 0);
                if (c.keep_unit_reset && srb->Function == SRB_FUNCTION_RESET_LOGICAL_UNIT) {
                    kept.push_back(srb);
                    return true;
                }
            }
            // The READ comes back before the reset itself is completed. When the port sees the
            // reset end it finds nothing overdue, and so does not go on to the next step.
            if (srb->Function == c.ends_read) mini_.CompleteHeld(extension, SRB_STATUS_BUS_RESET);
            Complete(extension, srb, SRB_STATUS_SUCCESS);
            return true;
        };
        // The checks below use differences from here, so whatever the start did to the counters
        // does not matter.
        const auto before = g7::StorportCountersOf(adapter_);
        const auto start = machine_.Now();
        // The 120 seconds limit the test's wait, not the request. They must exceed the slowest
        // row, which takes up to 5 seconds plus one step.
        auto result = g7::StorportExecute(adapter_, Read(0, 0, 3), Seconds(120));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->srb_status, SRB_STATUS_BUS_RESET);
        EXPECT_GE(machine_.Now() - start, c.ended_from);
        EXPECT_LT(machine_.Now() - start, c.ended_before);
        // Nothing more follows once the READ is back.
        machine_.Advance(3 * Seconds(g7::kStorportResetStepSeconds));
        const auto after = g7::StorportCountersOf(adapter_);
        EXPECT_EQ(after.time_outs - before.time_outs, 1u);
        EXPECT_EQ(after.unit_resets - before.unit_resets, c.unit_resets);
        EXPECT_EQ(after.target_resets - before.target_resets, c.target_resets);
        EXPECT_EQ(after.bus_resets - before.bus_resets, c.bus_resets);
        // Compares the order as well as the number: one unit reset and one target reset must
        // arrive as RESET_LOGICAL_UNIT, then RESET_DEVICE. Bus resets go through HwResetBus and
        // not through an SRB, so they are not in this list.
        std::vector<UCHAR> expected(c.unit_resets, SRB_FUNCTION_RESET_LOGICAL_UNIT);
        expected.insert(expected.end(), c.target_resets, SRB_FUNCTION_RESET_DEVICE);
        {
            std::lock_guard<std::mutex> lk(mini_.mu);
            EXPECT_EQ(resets, expected);
        }
        // The reset answered after the port gave up on it ends quietly.
        for (PSCSI_REQUEST_BLOCK srb : kept) Complete(Extension(), srb, SRB_STATUS_SUCCESS);
        // The hook refers to locals of this pass and would take the removal's PnP request for a
        // reset, so it is withdrawn before the adapter goes.
        mini_.on_start_io = nullptr;
        g7::StorportRemoveDevice(adapter_);
        adapter_ = nullptr;
    }
}

// A miniport none of whose resets ends the overdue request: the port asks again, the
// ladder from its start once per step wait, never faster, and stops once it is back.
TEST_F(StorportHostTest, ResetsThatEndNothingAreAskedAgainOncePerStepWait)
{
    mini_.disks = {0x000};
    mini_.hold_reads = true;
    // HwResetBus is still called and counted but leaves the held READ where it is, so even the
    // last step of the ladder fails to end it.
    mini_.bus_reset_ends_held = false;
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    const auto ticket = g7::StorportSubmit(adapter_, Read(0, 0, 3));
    // Time-out at 3 s, then a pass of the ladder at about 3, 33, 63 and 93 seconds.
    machine_.Advance(Seconds(100));
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket));
    // Passes at about 3, 33, 63 and 93 seconds fit into the 100; the next would come at about 123.
    // The time-out is counted once, although the ladder runs four times for the same request.
    auto counters = g7::StorportCountersOf(adapter_);
    EXPECT_EQ(counters.time_outs, 1u);
    EXPECT_EQ(counters.unit_resets, 4u);
    EXPECT_EQ(counters.bus_resets, 4u);
    // The test ends the READ itself, with a status no reset would give, so the result shows who
    // ended it.
    mini_.CompleteHeld(Extension(), SRB_STATUS_ERROR);
    auto result = g7::StorportWait(adapter_, ticket, Seconds(1));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->srb_status, SRB_STATUS_ERROR);
    // Without an end to the recovery, passes at about 123, 153 and 183 seconds would fall into
    // this stretch and raise the counts.
    machine_.Advance(Seconds(100));
    counters = g7::StorportCountersOf(adapter_);
    EXPECT_EQ(counters.unit_resets, 4u);
    EXPECT_EQ(counters.bus_resets, 4u);
}

// However an overdue request leaves the miniport, its unit stops counting it: the
// recovery ends and no further reset follows. A count left behind would bring the
// ladder again every step wait for a request long gone.
TEST_F(StorportHostTest, AnOverdueRequestThatEndsAnyWayEndsItsUnitsRecovery)
{
    enum class Way { Completion, UnitReset, BusReset, BusResetSentAgain, DeviceFailure, Removal };
    struct Case {
        const char* name;
        Way way;
        UCHAR status;  // the READ's as it ended (Removal: not looked at)
    } cases[] = {
        {"the miniport completes it during the recovery", Way::Completion, SRB_STATUS_ERROR},
        {"the logical-unit reset ends it", Way::UnitReset, SRB_STATUS_BUS_RESET},
        {"the bus reset ends it", Way::BusReset, SRB_STATUS_BUS_RESET},
        {"the bus reset ends it and the class driver sends it again", Way::BusResetSentAgain, SRB_STATUS_SUCCESS},
        {"the miniport ends the unit's requests as the device failed", Way::DeviceFailure, SRB_STATUS_NO_DEVICE},
        {"the miniport ends it at the adapter's removal", Way::Removal, SRB_STATUS_NO_HBA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (adapter_ == nullptr) {
            ASSERT_EQ(g7::StorportAddDevice(machine_, &mini_.object, pdo_->device(), &adapter_), STATUS_SUCCESS);
        }
        mini_.disks = {0x000};
        // Only the two bus reset rows may have HwResetBus end the READ. In the others it would
        // bring the READ back before the way under test had its turn.
        mini_.bus_reset_ends_held = c.way == Way::BusReset || c.way == Way::BusResetSentAgain;
        ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
        int reads = 0;
        // Stays empty if the removal's PnP request never reaches the hook. The later comparison
        // with a present 0 then fails instead of passing unnoticed.
        std::optional<ULONG> overdue_at_removal;
        mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
            if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
                // The first READ is kept; the class driver's second issue is answered.
                if (srb->Cdb[0] != SCSIOP_READ || reads++ != 0) return false;
                std::lock_guard<std::mutex> lk(mini_.mu);
                mini_.held.push_back(srb);
                return true;
            }
            if (srb->Function == SRB_FUNCTION_RESET_LOGICAL_UNIT && c.way == Way::UnitReset)
                mini_.CompleteHeld(extension, c.status);
            // The function code is checked first because only a PnP SRB may be read as a
            // SCSI_PNP_REQUEST_BLOCK. The action matters too: a stop also sends a PnP request.
            if (srb->Function == SRB_FUNCTION_PNP && c.way == Way::Removal &&
                reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(srb)->PnPAction == StorRemoveDevice) {
                mini_.CompleteHeld(extension, c.status);
                // The count is read here, inside the removal, as the adapter cannot be asked once
                // the removal has returned. It must already be 0 right after the completion.
                overdue_at_removal = g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue;
            }
            Complete(extension, srb, SRB_STATUS_SUCCESS);
            return true;
        };
        auto read = Read(0, 0, 3);
        read.class_retries = c.way == Way::BusResetSentAgain;
        const auto ticket = g7::StorportSubmit(adapter_, read);
        // In these three ways the READ must first become overdue and then be ended from outside.
        // In the reset ways the recovery itself brings the end, so the test just waits.
        if (c.way == Way::Completion || c.way == Way::DeviceFailure || c.way == Way::Removal) {
            // Past its time-out, with the recovery's first resets behind it.
            machine_.Advance(Seconds(5));
            // Five seconds lie past the latest moment at which a 3-second time-out is noticed, so
            // the READ is already counted as overdue.
            EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue, 1u);
            EXPECT_GE(g7::StorportCountersOf(adapter_).unit_resets, 1u);
        }
        if (c.way == Way::Completion) mini_.CompleteHeld(Extension(), c.status);
        if (c.way == Way::DeviceFailure) {
            {
                std::lock_guard<std::mutex> lk(mini_.mu);
                // The call below ends the unit's requests by address and names no SRB, with
                // SP_UNTAGGED in the unit's place. The miniport must drop its pointer first, or
                // the same READ could be completed a second time later.
                mini_.held.clear();
            }
            StorPortCompleteRequest(Extension(), 0, 0, SP_UNTAGGED, c.status);
        }
        if (c.way == Way::Removal) {
            g7::StorportRemoveDevice(adapter_);
            adapter_ = nullptr;
            // Neither the ticket nor the counters can be used after the removal, so this way is
            // judged by what the hook saw, and the pass ends here.
            EXPECT_EQ(overdue_at_removal, std::optional<ULONG>(0));
            mini_.on_start_io = nullptr;
            continue;
        }
        auto result = g7::StorportWait(adapter_, ticket, Seconds(120));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->srb_status, c.status);
        // This also covers the READ that was sent again: its first issue was overdue, and its
        // second must not inherit the mark.
        EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue, 0u);
        const auto ended = g7::StorportCountersOf(adapter_);
        EXPECT_EQ(ended.time_outs, 1u);
        // Three step waits would show up to three further passes of the ladder if a count had been
        // left behind.
        machine_.Advance(3 * Seconds(g7::kStorportResetStepSeconds));
        const auto later = g7::StorportCountersOf(adapter_);
        EXPECT_EQ(later.unit_resets, ended.unit_resets);
        EXPECT_EQ(later.target_resets, ended.target_resets);
        EXPECT_EQ(later.bus_resets, ended.bus_resets);
        mini_.on_start_io = nullptr;
        g7::StorportRemoveDevice(adapter_);
        adapter_ = nullptr;
    }
}

// Only the requests marked overdue count: one that ends in time leaves the recovery
// waiting for the overdue ones, and the recovery goes on until the last of them is back.
TEST_F(StorportHostTest, TheRecoveryWaitsForEveryOverdueRequestOfItsUnit)
{
    mini_.disks = {0x000};
    mini_.hold_reads = true;
    mini_.bus_reset_ends_held = false;
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    const auto first = g7::StorportSubmit(adapter_, Read(0, 0, 3));
    const auto second = g7::StorportSubmit(adapter_, Read(0, 0, 3));
    // With 600 seconds this READ is far from its time-out while the other two are overdue. It is
    // outstanding like them but must not enter the overdue count, which is therefore 2 and not 3.
    const auto in_time = g7::StorportSubmit(adapter_, Read(0, 0, 600));
    machine_.Advance(Seconds(5));
    EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue, 2u);
    // Ends the kept READs whose time-out is `timeout`, the first `count` of them.
    auto end_kept = [&](ULONG timeout, size_t count) {
        // The chosen SRBs are moved out of the held list under the lock and completed after it is
        // released, so that no completion runs with the miniport's mutex held.
        std::vector<PSCSI_REQUEST_BLOCK> ending;
        {
            std::lock_guard<std::mutex> lk(mini_.mu);
            for (auto it = mini_.held.begin(); it != mini_.held.end() && ending.size() < count;) {
                if ((*it)->TimeOutValue != timeout) {
                    ++it;
                    continue;
                }
                ending.push_back(*it);
                it = mini_.held.erase(it);
            }
        }
        // A failed assertion here only leaves the lambda. It guards against a READ that never
        // reached the miniport, which would make the later counts misleading.
        ASSERT_EQ(ending.size(), count);
        for (PSCSI_REQUEST_BLOCK srb : ending) Complete(Extension(), srb, SRB_STATUS_ERROR);
    };
    // Ends the READ that was in time. The overdue count must stay at 2, which shows that it
    // follows the marked requests and not whichever completion comes by.
    end_kept(600, 1);
    ASSERT_TRUE(g7::StorportWait(adapter_, in_time, Seconds(1)));
    EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue, 2u);
    // Ends one of the two overdue READs, in the order the miniport received them. Which ticket
    // that is does not matter, because both are waited for only after the second has ended too.
    end_kept(3, 1);
    machine_.Advance(Milliseconds(10));
    EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue, 1u);
    auto counters = g7::StorportCountersOf(adapter_);
    // The one still out brings the ladder's next pass.
    machine_.Advance(Seconds(g7::kStorportResetStepSeconds) + Seconds(1));
    EXPECT_GT(g7::StorportCountersOf(adapter_).unit_resets, counters.unit_resets);
    EXPECT_GT(g7::StorportCountersOf(adapter_).bus_resets, counters.bus_resets);
    end_kept(3, 1);
    ASSERT_TRUE(g7::StorportWait(adapter_, first, Seconds(1)));
    ASSERT_TRUE(g7::StorportWait(adapter_, second, Seconds(1)));
    EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).overdue, 0u);
    counters = g7::StorportCountersOf(adapter_);
    machine_.Advance(3 * Seconds(g7::kStorportResetStepSeconds));
    EXPECT_EQ(g7::StorportCountersOf(adapter_).unit_resets, counters.unit_resets);
    EXPECT_EQ(g7::StorportCountersOf(adapter_).bus_resets, counters.bus_resets);
    // One time-out for each of the two 3-second READs, and none for their repeated resets or for
    // the READ of 600 seconds.
    EXPECT_EQ(g7::StorportCountersOf(adapter_).time_outs, 2u);
}

TEST_F(StorportHostTest, ClassRequestsEndedByABusResetGoAgainAtMostFourTimes)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The limit is on retries, so four retries make five READs. A request whose fifth READ is also
    // ended by a reset comes back with BUS_RESET, and more resets in store change nothing.
    struct Case {
        bool class_retries;
        int resets;  // READs the miniport ends with BUS_RESET before it answers
        UCHAR status;
        uint64_t retries;
        int reads;
    } cases[] = {
        {true, 1, SRB_STATUS_SUCCESS, 1, 2},
        {true, 4, SRB_STATUS_SUCCESS, 4, 5},
        {true, 5, SRB_STATUS_BUS_RESET, 4, 5},
        {true, 100, SRB_STATUS_BUS_RESET, 4, 5},
        {false, 1, SRB_STATUS_BUS_RESET, 0, 1},  // a tool's pass-through sees the reset
    };
    for (const Case& c : cases) {
        int reads = 0;
        mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
            if (srb->Cdb[0] != SCSIOP_READ) return false;
            // With 4 resets, READs 0 to 3 end in BUS_RESET and the fifth succeeds; with 5, the
            // fifth ends in BUS_RESET as well and the retries are used up.
            Complete(extension, srb, reads++ < c.resets ? SRB_STATUS_BUS_RESET : SRB_STATUS_SUCCESS);
            return true;
        };
        auto read = Read(0, 0);
        read.class_retries = c.class_retries;
        auto result = g7::StorportExecute(adapter_, read);
        ASSERT_TRUE(result) << c.resets;
        EXPECT_EQ(result->srb_status, c.status) << c.resets;
        EXPECT_EQ(result->bus_reset_retries, c.retries) << c.resets;
        EXPECT_EQ(reads, c.reads) << c.resets;
    }
    // The port's own requests are not the class driver's: a PnP request ended by a bus
    // reset is not sent again.
    int pnp = 0;
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Function != SRB_FUNCTION_PNP) return false;
        pnp++;
        Complete(extension, srb, SRB_STATUS_BUS_RESET);
        return true;
    };
    // The stop succeeds even though its PnP request came back with BUS_RESET, and the count below
    // shows that it was sent just once.
    ASSERT_EQ(g7::StorportStopDevice(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(pnp, 1);
}

TEST_F(StorportHostTest, PausedAndBusyUnitsHoldTheirRequests)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PVOID e = Extension();
    // The rows with a release hold for 100 seconds or until a completion, which cannot come while
    // the only READ is waiting. Nothing but the release can therefore let the request through in
    // the time the test allows.
    struct Case {
        const char* name;
        std::function<void()> hold;
        std::function<void()> release;  // empty: the hold's own time runs out
    } cases[] = {
        {"paused 5 s", [&] { EXPECT_TRUE(StorPortPauseDevice(e, 0, 0, 0, 5)); }, {}},
        {"paused, resumed", [&] { StorPortPauseDevice(e, 0, 0, 0, 100); }, [&] { StorPortResumeDevice(e, 0, 0, 0); }},
        {"adapter paused 5 s", [&] { EXPECT_TRUE(StorPortPause(e, 5)); }, {}},
        {"adapter paused, resumed", [&] { StorPortPause(e, 100); }, [&] { StorPortResume(e); }},
        {"busy, ready", [&] { EXPECT_TRUE(StorPortDeviceBusy(e, 0, 0, 0, 1)); }, [&] { StorPortDeviceReady(e, 0, 0, 0); }},
    };
    for (const Case& c : cases) {
        c.hold();
        // The READ's 30 seconds outlast each hold as tested, so its own time-out does not
        // interfere.
        auto ticket = g7::StorportSubmit(adapter_, Read(0, 0, 30));
        machine_.Advance(Seconds(1));
        EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << c.name;
        // The request waits in the port's queue for the unit and has not reached the miniport.
        EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).waiting, 1u) << c.name;
        // Without a release the test moves on by 5 seconds, which with the 1 second already spent
        // passes the end of a 5-second pause.
        if (c.release) {
            c.release();
        } else {
            machine_.Advance(Seconds(5));
        }
        auto result = g7::StorportWait(adapter_, ticket, Seconds(1));
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS) << c.name;
    }
    // The scan found no unit at target 3, unit 7, so there is nothing to pause and the call
    // returns FALSE.
    EXPECT_FALSE(StorPortPauseDevice(e, 0, 3, 7, 5)) << "no such unit";
}

TEST_F(StorportHostTest, TheAdaptersPauseAndBusyStatesEndAsTheMiniportSays)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PVOID e = Extension();
    auto hold = [&] { return g7::StorportAdapterHoldOf(adapter_); };
    ASSERT_TRUE(StorPortPause(e, 2));
    EXPECT_TRUE(hold().paused);
    machine_.Advance(Seconds(3));
    EXPECT_FALSE(hold().paused) << "the pause's own time ran out";
    // A pause of 100 seconds cannot run out here, so the cleared state after StorPortResume is the
    // call's doing.
    StorPortPause(e, 100);
    StorPortResume(e);
    EXPECT_FALSE(hold().paused);

    // Busy until two requests complete or the miniport is ready again: a request waits.
    ASSERT_TRUE(StorPortBusy(e, 2));
    EXPECT_TRUE(hold().busy);
    // No request is with the miniport, and the one submitted next is held back, so the count of 2
    // cannot fall. Only StorPortReady ends the busy state.
    EXPECT_EQ(hold().busy_remaining, 2u);
    auto held = g7::StorportSubmit(adapter_, Read(0, 0, 30));
    machine_.Advance(Seconds(1));
    EXPECT_FALSE(g7::StorportEnded(adapter_, held));
    StorPortReady(e);
    EXPECT_FALSE(hold().busy);
    auto result = g7::StorportWait(adapter_, held, Seconds(1));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(hold().in_miniport, 0u);
}

TEST_F(StorportHostTest, QueueDepthBoundsWhatAUnitHasOutstanding)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PVOID e = Extension();
    // Depths of 0 and 255 are refused, and so is an address without a unit. The depth of 2 set
    // after them is the one the unit's state reports.
    EXPECT_FALSE(StorPortSetDeviceQueueDepth(e, 0, 0, 0, 0));
    EXPECT_FALSE(StorPortSetDeviceQueueDepth(e, 0, 0, 0, 255));
    EXPECT_FALSE(StorPortSetDeviceQueueDepth(e, 0, 3, 7, 2)) << "no such unit";
    ASSERT_TRUE(StorPortSetDeviceQueueDepth(e, 0, 0, 0, 2));
    mini_.hold_reads = true;
    std::vector<g7::StorportTicket> tickets;
    // With a depth of 2, two of the five go to the miniport and are held there, and three wait in
    // the port.
    for (int i = 0; i < 5; i++) tickets.push_back(g7::StorportSubmit(adapter_, Read(0, 0, 60)));
    machine_.Drain();
    auto state = g7::StorportUnitStateOf(adapter_, 0, 0, 0);
    EXPECT_EQ(state.queue_depth, 2u);
    EXPECT_EQ(state.outstanding, 2u);
    EXPECT_EQ(state.waiting, 3u);
    // Ends the two held READs. Two of the three waiting take their places and are held in turn, so
    // 2 are outstanding again and 1 waits.
    mini_.CompleteHeld(e, SRB_STATUS_SUCCESS);
    machine_.Drain();
    state = g7::StorportUnitStateOf(adapter_, 0, 0, 0);
    EXPECT_EQ(state.outstanding, 2u);
    EXPECT_EQ(state.waiting, 1u);
    // Holding is switched off before the completions, because these release the fifth READ, and it
    // must be answered rather than held with nobody left to end it.
    mini_.hold_reads = false;
    mini_.CompleteHeld(e, SRB_STATUS_SUCCESS);
    for (auto t : tickets) EXPECT_EQ(g7::StorportWait(adapter_, t)->srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(StorportHostTest, ABusChangeBringsAScanThatKeepsTheDeviceList)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    EXPECT_EQ(DeviceAddresses(adapter_), (std::vector<std::string>{"0:0:0"}));
    EXPECT_NE(StorPortGetLogicalUnit(Extension(), 0, 0, 0), nullptr);
    EXPECT_EQ(StorPortGetLogicalUnit(Extension(), 0, 1, 0), nullptr);

    // Changing the miniport's disks does nothing by itself. The port learns of it from
    // BusChangeDetected, and the list is compared only after the scan has ended.
    mini_.disks = {0x000, 0x100, 0x102};
    StorPortNotification(BusChangeDetected, Extension());
    g7::StorportWaitForScans(adapter_);
    EXPECT_EQ(DeviceAddresses(adapter_), (std::vector<std::string>{"0:0:0", "0:1:0", "0:1:2"}));

    mini_.disks = {0x102};
    StorPortNotification(BusChangeDetected, Extension());
    g7::StorportWaitForScans(adapter_);
    EXPECT_EQ(DeviceAddresses(adapter_), (std::vector<std::string>{"0:1:2"}));
    EXPECT_EQ(StorPortGetLogicalUnit(Extension(), 0, 0, 0), nullptr) << "a unit gone leaves with its extension";
    // One scan from the start and one for each of the two bus changes.
    EXPECT_EQ(g7::StorportCountersOf(adapter_).scans, 3u);
}

// A caller that moves the wire to the target asks whether the scans are done without
// waiting: a scan's request held by the miniport keeps the answer false, and the ask
// returns at once (a wait here would be the caller's deadlock).
TEST_F(StorportHostTest, ScansIdleAnswersWithoutWaitingWhileAScanRequestIsOut)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    EXPECT_TRUE(g7::StorportScansIdle(adapter_)) << "the start's scan has ended";

    std::atomic<int> inquiries{0};
    mini_.on_start_io = [&](PVOID, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Cdb[0] != SCSIOP_INQUIRY) return false;
        inquiries++;
        std::lock_guard<std::mutex> lk(mini_.mu);
        mini_.held.push_back(srb);
        return true;
    };
    StorPortNotification(BusChangeDetected, Extension());
    EXPECT_FALSE(g7::StorportScansIdle(adapter_)) << "a scan queued is not idle";
    // The scan runs on the machine's clock, so time is moved on in small steps, for at most one
    // second, until its first INQUIRY is held.
    for (int i = 0; i < 100 && inquiries == 0; i++) machine_.Advance(Milliseconds(10));
    ASSERT_EQ(inquiries, 1);
    // The clock is read before and after the question, so a call that waited by letting machine
    // time pass would be caught.
    const auto asked = machine_.Now();
    EXPECT_FALSE(g7::StorportScansIdle(adapter_)) << "the scan's INQUIRY is with the miniport";
    EXPECT_EQ(machine_.Now(), asked) << "the ask waited";

    // The hook goes before the INQUIRY is ended, as the scan then continues at once and its next
    // requests must be answered normally.
    mini_.on_start_io = nullptr;
    mini_.CompleteHeld(Extension(), SRB_STATUS_SUCCESS);
    g7::StorportWaitForScans(adapter_);
    EXPECT_TRUE(g7::StorportScansIdle(adapter_));
    EXPECT_EQ(DeviceAddresses(adapter_), (std::vector<std::string>{"0:0:0"}));
}

// A bus change while a scan runs queues the next one, which a second worker starts and
// which waits for the first to end. The first one's end leaves the scans idle only if
// no other is out: else the removal, waiting for idle scans, freed the request records
// the second scan still waited on.
TEST_F(StorportHostTest, AScanEndingWhileTheNextWaitsToRunLeavesTheScansBusy)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // Each scan's INQUIRY of target 0 is held until the test ends it.
    std::atomic<int> inquiries{0};
    mini_.on_start_io = [&](PVOID, PSCSI_REQUEST_BLOCK srb) {
        // Only target 0's INQUIRY is held, so each scan is caught once and the counter tells how
        // many scans have begun to ask.
        if (srb->Cdb[0] != SCSIOP_INQUIRY || srb->TargetId != 0) return false;
        inquiries++;
        std::lock_guard<std::mutex> lk(mini_.mu);
        mini_.held.push_back(srb);
        return true;
    };
    // Moves time on until n INQUIRYs have been held or a second has passed, and returns the count,
    // so a scan that never comes fails the assertion instead of hanging.
    auto advance_until = [&](int n) {
        for (int i = 0; i < 100 && inquiries < n; i++) machine_.Advance(Milliseconds(10));
        return inquiries.load();
    };
    StorPortNotification(BusChangeDetected, Extension());
    ASSERT_EQ(advance_until(1), 1);
    StorPortNotification(BusChangeDetected, Extension());  // the second scan starts and waits for the first
    machine_.Advance(Milliseconds(10));
    // SELECTION_TIMEOUT means that no device answered at target 0. The first scan goes on with the
    // other targets, whose INQUIRYs are not held, and so runs to its end.
    mini_.CompleteHeld(Extension(), SRB_STATUS_SELECTION_TIMEOUT);
    ASSERT_EQ(advance_until(2), 2) << "the second scan asks target 0 once the first ended";
    EXPECT_FALSE(g7::StorportScansIdle(adapter_)) << "the second scan's INQUIRY is with the miniport";

    mini_.on_start_io = nullptr;
    mini_.CompleteHeld(Extension(), SRB_STATUS_SELECTION_TIMEOUT);
    g7::StorportWaitForScans(adapter_);
    EXPECT_TRUE(g7::StorportScansIdle(adapter_));
    // The start's scan and the two from the bus changes: the second change was neither lost nor
    // merged into the running scan.
    EXPECT_EQ(g7::StorportCountersOf(adapter_).scans, 3u);
}

// How a miniport ends REPORT LUNS decides which units the scan finds. A list shorter than
// the allocation length may end in DATA_OVERRUN (an underrun), and then only the bytes
// moved are read; anything refused leaves LUN 0 alone.
TEST_F(StorportHostTest, TheScanReadsTheUnitListAnUnderrunMoved)
{
    mini_.disks = {0x000, 0x002, 0x005};
    struct Case {
        const char* what;
        UCHAR status;
        ULONG moved;  // bytes the miniport reports it moved; 0: the whole list
        std::vector<std::string> units;
    };
    const std::vector<Case> cases = {
        {"success", SRB_STATUS_SUCCESS, 0, {"0:0:0", "0:0:2", "0:0:5"}},
        {"underrun", SRB_STATUS_DATA_OVERRUN, 0, {"0:0:0", "0:0:2", "0:0:5"}},
        {"underrun that cut the list", SRB_STATUS_DATA_OVERRUN, 8 + 16, {"0:0:0", "0:0:2"}},
        {"underrun short of the header", SRB_STATUS_DATA_OVERRUN, 4, {"0:0:0"}},
        {"underrun with every byte moved", SRB_STATUS_DATA_OVERRUN, 8 + 8 * 256, {"0:0:0"}},
        {"error", SRB_STATUS_ERROR, 0, {"0:0:0"}},
    };
    // The hook reads the current row through this pointer, so it need not be set again for each
    // case. It begins at the first row because the start's own scan uses it too.
    const Case* now = &cases[0];
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Cdb[0] != SCSIOP_REPORT_LUNS) return false;
        // The answer is an 8-byte header, whose first four bytes give the list's length with the
        // high byte first, and then 8 bytes for each unit, with the unit's number in the second
        // byte of its entry. Three entries make a length of 24.
        auto* d = static_cast<PUCHAR>(srb->DataBuffer);
        memset(d, 0, srb->DataTransferLength);
        d[3] = 3 * 8;
        d[8 + 1] = 0;
        d[16 + 1] = 2;
        d[24 + 1] = 5;
        // The header announces three units whatever the row says. If 24 bytes were moved, only the
        // header and two entries are there, so units 0 and 2 are found. With 4 bytes the header
        // itself is incomplete. With 2,056, the whole allocation, DATA_OVERRUN is no underrun and
        // the list is not used.
        srb->DataTransferLength = now->moved != 0 ? now->moved : 8 + 3 * 8;
        Complete(extension, srb, now->status);
        return true;
    };
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    for (const Case& c : cases) {
        now = &c;
        StorPortNotification(BusChangeDetected, Extension());
        g7::StorportWaitForScans(adapter_);
        EXPECT_EQ(DeviceAddresses(adapter_), c.units) << c.what;
    }
}

TEST_F(StorportHostTest, TheScanAsksEachDiskItsCapacity)
{
    // Target 0: a disk of 0x400 blocks of 512 bytes; 1: one past 2^32 blocks of 4 KiB (the
    // 16-byte form); 2: a disk that refuses READ CAPACITY; 3: a unit that is no disk.
    mini_.disks = {0x000, 0x100, 0x200, 0x300};
    // Target 1's two questions, for example, are recorded as 0x10 for the 10-byte form and 0x11
    // for the 16-byte form.
    std::vector<UCHAR> asked;  // target << 4 | opcode's low bits, in order
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        auto* d = static_cast<PUCHAR>(srb->DataBuffer);
        const UCHAR target = srb->TargetId;
        switch (srb->Cdb[0]) {
        case SCSIOP_INQUIRY:
            // Only the unit that exists at target 3 gets this answer. Its other unit numbers, and
            // the other targets, are left to the usual handling.
            if (target != 3 || !mini_.Disk(target, srb->Lun)) return false;
            memset(d, 0, srb->DataTransferLength);
            d[0] = 0x05;  // CD/DVD
            Complete(extension, srb, SRB_STATUS_SUCCESS);
            return true;
        case SCSIOP_READ_CAPACITY: {
            asked.push_back(static_cast<UCHAR>(target << 4 | 0));
            if (target == 2) {
                Complete(extension, srb, SRB_STATUS_ERROR);
                return true;
            }
            EXPECT_EQ(srb->DataTransferLength, 8u);
            // Both fields have the high byte first: the last block's number, then the block size.
            // Target 0 gives 0x3FF and 0x200, thus 0x400 blocks of 512 bytes. Target 1's last
            // block of 0xFFFFFFFF says that the number does not fit and the 16-byte form must be
            // asked. Only these two targets get here.
            const uint8_t answer[2][8] = {{0, 0, 0x03, 0xFF, 0, 0, 0x02, 0}, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0}};
            memcpy(d, answer[target], 8);
            Complete(extension, srb, SRB_STATUS_SUCCESS);
            return true;
        }
        case SCSIOP_READ_CAPACITY16: {
            asked.push_back(static_cast<UCHAR>(target << 4 | 1));
            EXPECT_EQ(srb->Cdb[1], SERVICE_ACTION_READ_CAPACITY16);
            // Byte 13 is the low byte of the command's allocation length, so this checks that the
            // command asks for as much as its buffer holds.
            EXPECT_EQ(srb->Cdb[13], srb->DataTransferLength);
            // The last block is an 8-byte number here, followed by the block size. The 1 in byte 3
            // gives 0x100000000, thus 0x100000001 blocks, and the 0x10 in byte 10 gives 4,096
            // bytes.
            memset(d, 0, srb->DataTransferLength);
            d[3] = 0x01;  // last block 0x1'0000'0000
            d[10] = 0x10;
            Complete(extension, srb, SRB_STATUS_SUCCESS);
            return true;
        }
        default:
            return false;
        }
    };
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The count is one more than the last block's number. A disk that refuses the command, and a
    // unit that is no disk, stay in the list with 0 blocks and a block size of 0.
    struct Want {
        UCHAR target;
        ULONGLONG blocks;
        ULONG block_size;
    } want[] = {{0, 0x400, 512}, {1, 0x100000001ull, 4096}, {2, 0, 0}, {3, 0, 0}};
    auto devices = g7::StorportDevices(adapter_);
    ASSERT_EQ(devices.size(), std::size(want));
    for (size_t i = 0; i < devices.size(); i++) {
        EXPECT_EQ(devices[i].target_id, want[i].target);
        EXPECT_EQ(devices[i].blocks, want[i].blocks) << int(want[i].target);
        EXPECT_EQ(devices[i].block_size, want[i].block_size) << int(want[i].target);
    }
    // Only target 1 is asked in the 16-byte form. The order also shows that each target is
    // finished before the next one is asked.
    EXPECT_EQ(asked, (std::vector<UCHAR>{0x00, 0x10, 0x11, 0x20})) << "no capacity asked of what is no disk";
}

TEST_F(StorportHostTest, TransfersPastWhatTheAdapterOrAnMdlTakesNeverReachTheMiniport)
{
    mini_.disks = {0x000};
    mini_.max_transfer = 0xFFFFFFFF;  // no limit of its own: only the MDL's
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // Holds the byte count of the MDL the miniport was given, or 0 if the READ never reached it.
    ULONG seen = 0;
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Cdb[0] != SCSIOP_READ) return false;
        PVOID mdl = nullptr;
        EXPECT_EQ(StorPortGetOriginalMdl(extension, srb, &mdl), STOR_STATUS_SUCCESS);
        if (mdl != nullptr) seen = MmGetMdlByteCount(static_cast<PMDL>(mdl));
        Complete(extension, srb, SRB_STATUS_SUCCESS);
        return true;
    };
    // The most one MDL describes wherever the buffer starts: 8,184 pages.
    constexpr ULONG kLargest = 8184 * PAGE_SIZE;
    // 8,184 pages of 4,096 bytes are 33,521,664 bytes. One byte more is refused, and so are 32
    // MiB, which would be 8,192 pages.
    struct Case {
        ULONG bytes;
        UCHAR status;
    } cases[] = {
        {kLargest, SRB_STATUS_SUCCESS},
        {kLargest + 1, SRB_STATUS_INVALID_REQUEST},
        {32u << 20, SRB_STATUS_INVALID_REQUEST},
    };
    for (const Case& c : cases) {
        seen = 0;
        auto result = g7::StorportExecute(adapter_, Scsi(0, 0, {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}, c.bytes));
        ASSERT_TRUE(result) << c.bytes;
        EXPECT_EQ(result->srb_status, c.status) << c.bytes;
        EXPECT_EQ(seen, c.status == SRB_STATUS_SUCCESS ? c.bytes : 0u) << c.bytes;
    }
}

TEST_F(StorportHostTest, ATransferPastTheReportedLimitNeverReachesTheMiniport)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    int reads = 0;
    mini_.on_start_io = [&](PVOID, PSCSI_REQUEST_BLOCK srb) {
        // Only counts and then returns false, so a READ that gets through is answered by the
        // miniport's usual handling.
        reads += srb->Cdb[0] == SCSIOP_READ;
        return false;
    };
    // The two sizes lie on either side of the limit: 65,536 bytes pass and 65,537 are refused
    // before HwStartIo is called.
    for (ULONG bytes : {0x10000u, 0x10001u}) {
        reads = 0;
        auto result = g7::StorportExecute(adapter_, Scsi(0, 0, {SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}, bytes));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->srb_status, bytes <= 0x10000 ? SRB_STATUS_SUCCESS : SRB_STATUS_INVALID_REQUEST) << bytes;
        EXPECT_EQ(reads, bytes <= 0x10000 ? 1 : 0) << bytes;
    }
}

// A bus change a miniport reports while the adapter goes: the scan it would queue could
// otherwise run on an adapter already freed.
TEST_F(StorportHostTest, TheRemovalQueuesNoScanAndWaitsForARunningOne)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PVOID e = Extension();
    // A bus change while the miniport handles the removal's PnP request.
    std::atomic<int> inquiries_after_pnp{0};
    // Set before the bus change is reported, so an INQUIRY from a scan that was queued after all
    // could not slip past the count.
    std::atomic<bool> pnp_seen{false};
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Function == SRB_FUNCTION_PNP) {
            pnp_seen = true;
            StorPortNotification(BusChangeDetected, extension);
            return false;
        }
        if (pnp_seen && srb->Cdb[0] == SCSIOP_INQUIRY) inquiries_after_pnp++;
        return false;
    };
    g7::StorportRemoveDevice(adapter_);
    adapter_ = nullptr;
    // Gives a scan that had been queued in spite of the removal the chance to run and be counted
    // before the check.
    machine_.Drain();
    EXPECT_EQ(inquiries_after_pnp, 0);
    // The old extension pointer is only looked up, not followed. The port must no longer know an
    // adapter for it.
    EXPECT_EQ(g7::StorportAdapterOf(e), nullptr);

    // A scan still waiting for the miniport when the removal begins: the removal waits
    // for it (its request is bounded), and the scan asks nothing more.
    ASSERT_EQ(g7::StorportAddDevice(machine_, &mini_.object, pdo_->device(), &adapter_), STATUS_SUCCESS);
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The new adapter has its own device extension; the earlier pointer belonged to the one
    // removed.
    e = Extension();
    std::atomic<int> inquiries{0};
    mini_.on_start_io = [&](PVOID extension, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Function == SRB_FUNCTION_PNP) {
            // A miniport ends what it still holds when its adapter goes.
            mini_.CompleteHeld(extension, SRB_STATUS_NO_DEVICE);
            return false;
        }
        if (srb->Cdb[0] != SCSIOP_INQUIRY) return false;
        inquiries++;
        std::lock_guard<std::mutex> lk(mini_.mu);
        mini_.held.push_back(srb);
        return true;
    };
    StorPortNotification(BusChangeDetected, e);
    // The removal must begin while the scan's INQUIRY is held, so the test first waits for it to
    // reach the miniport.
    for (int i = 0; i < 100 && inquiries == 0; i++) machine_.Advance(Milliseconds(10));
    ASSERT_EQ(inquiries, 1);
    const auto start = machine_.Now();
    g7::StorportRemoveDevice(adapter_);
    adapter_ = nullptr;
    EXPECT_EQ(inquiries, 1) << "the scan stopped at its next request";
    // The removal waited for the scan but not without end; the limit is measured on the machine's
    // clock.
    EXPECT_LT(machine_.Now() - start, Seconds(241));
}

// A thread keeps the answer for the extension it asked about last; the adapter's removal
// must still make that extension a stranger to the port.
TEST_F(StorportHostTest, AnExtensionAskedAboutBeforeItsAdapterWentIsRefusedAfter)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PVOID e = Extension();
    PROCESSOR_NUMBER number{};
    // Asked twice, so that the second call can be served from the answer the thread kept from the
    // first, as it would be in normal use.
    ASSERT_EQ(StorPortExtendedFunction(ExtFunctionGetCurrentProcessorNumber, e, &number), STOR_STATUS_SUCCESS);
    ASSERT_EQ(StorPortExtendedFunction(ExtFunctionGetCurrentProcessorNumber, e, &number), STOR_STATUS_SUCCESS);
    g7::StorportRemoveDevice(adapter_);
    adapter_ = nullptr;
    // The same thread asks about the same pointer, the one case in which an answer kept past the
    // removal would still be found.
    EXPECT_DEATH(StorPortExtendedFunction(ExtFunctionGetCurrentProcessorNumber, e, &number),
                 "is not the device extension of a Storport adapter");
}

// ---------------------------------------------------------------------------
// The SCSI WMI library.

constexpr GUID kBlockGuid = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kMethodGuid = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 9}};
// Deliberately not in the miniport's GUID list, for the requests that must be refused.
constexpr GUID kUnknownGuid = {0x77777777, 0x8888, 0x9999, {1, 2, 3, 4, 5, 6, 7, 10}};

// The MOF text the test program carries for its miniport, as a driver image carries
// its classes: WMI registration checks the registering image holds the resource it names.
__attribute__((section(".rsrc.MiniMof"), used)) const char kMiniMof[] = "class MiniBlock {};";

TEST_F(StorportHostTest, WmiRequestsGoThroughTheLibraryToTheCallbacks)
{
    static SCSIWMIGUIDREGINFO guids[] = {{&kBlockGuid, 1, 0}, {&kMethodGuid, 1, WMIREG_FLAG_EXPENSIVE}};
    // The callbacks are plain function pointers, so their lambdas can capture nothing and reach
    // the extension through a static.
    static PVOID extension;
    extension = Extension();
    mini_.wmi.GuidCount = 2;
    mini_.wmi.GuidList = guids;
    mini_.wmi.QueryWmiRegInfo = [](PVOID, PSCSIWMI_REQUEST_CONTEXT, PWCHAR* mof) -> BOOLEAN {
        static WCHAR name[] = u"MiniMof";
        *mof = name;
        return TRUE;
    };
    mini_.wmi.QueryWmiDataBlock = [](PVOID, PSCSIWMI_REQUEST_CONTEXT c, ULONG, ULONG, ULONG, PULONG, ULONG avail,
                                     PUCHAR buffer) -> BOOLEAN {
        // The size of 8 is posted even when the buffer is too small, so that the requester learns
        // what the block needs. Data is copied only if it fits.
        ScsiPortWmiPostProcess(c, avail < 8 ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS, 8);
        if (avail >= 8) memcpy(buffer, "8 bytes!", 8);
        // The request context carries the SRB. The library's size and status are copied into it
        // before it is completed, because the SRB belongs to the port again after RequestComplete.
        auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(c->UserContext);
        srb->DataTransferLength = ScsiPortWmiGetReturnSize(c);
        srb->SrbStatus = ScsiPortWmiGetReturnStatus(c);
        StorPortNotification(RequestComplete, extension, srb);
        return FALSE;
    };
    mini_.wmi.ExecuteWmiMethod = [](PVOID, PSCSIWMI_REQUEST_CONTEXT c, ULONG, ULONG, ULONG method, ULONG in,
                                    ULONG out, PUCHAR buffer) -> BOOLEAN {
        EXPECT_EQ(method, 5u);
        EXPECT_LE(in, out);
        // Input and output share one buffer. Only the `in` bytes are reversed, and the same number
        // is reported as the size of the result.
        std::reverse(buffer, buffer + in);
        ScsiPortWmiPostProcess(c, SRB_STATUS_SUCCESS, in);
        auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(c->UserContext);
        srb->DataTransferLength = ScsiPortWmiGetReturnSize(c);
        srb->SrbStatus = ScsiPortWmiGetReturnStatus(c);
        StorPortNotification(RequestComplete, extension, srb);
        return FALSE;
    };
    // Unlike the other two, this callback posts no result and does not complete the SRB. The
    // request still comes back with SUCCESS and a length of 0, as checked further down.
    mini_.wmi.SetWmiDataItem = [](PVOID, PSCSIWMI_REQUEST_CONTEXT, ULONG, ULONG, ULONG, ULONG, PUCHAR) -> BOOLEAN {
        return TRUE;
    };
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);

    // Builds one WMI request to the adapter, runs it to its end and returns the result. The size
    // of `data` is the buffer offered, and `input` says how many of its bytes are input.
    auto wmi = [&](UCHAR sub, const GUID& guid, std::vector<uint8_t> data, ULONG input = 0, ULONG id = 0) {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_WMI;
        r.wmi_sub_function = sub;
        r.wmi_flags = SRB_WMI_FLAGS_ADAPTER_REQUEST;
        r.wmi_guid = guid;
        r.wmi_input_size = input;
        r.wmi_item_or_method_id = id;
        r.data = std::move(data);
        return *g7::StorportExecute(adapter_, r);
    };
    // The registration query asks for the whole list, so the GUID plays no part; one the miniport
    // does not know shows that.
    auto reg = wmi(IRP_MN_REGINFO, kUnknownGuid, std::vector<uint8_t>(256));
    ASSERT_EQ(reg.srb_status, SRB_STATUS_SUCCESS);
    ULONG count;
    memcpy(&count, reg.data.data(), 4);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(memcmp(reg.data.data() + 4, &kBlockGuid, sizeof(GUID)), 0);
    ULONG flags;
    // Each entry takes 24 bytes: the GUID's 16, then 4 for the instance count and 4 for the flags.
    // After the 4-byte count, the second entry's flags lie at 4 + 24 + 20 = 48.
    memcpy(&flags, reg.data.data() + 4 + 24 + 20, 4);
    EXPECT_EQ(flags, static_cast<ULONG>(WMIREG_FLAG_EXPENSIVE));
    // The 4-byte count, two entries of 24 bytes and the MOF name with its terminator, 16 bytes in
    // UTF-16, make 68.
    EXPECT_EQ(reg.data_transfer_length, 4u + 2 * 24 + sizeof(u"MiniMof"));
    EXPECT_EQ(wmi(IRP_MN_REGINFO, kUnknownGuid, std::vector<uint8_t>(10)).srb_status, SRB_STATUS_DATA_OVERRUN);
    // A MOF resource the image does not carry registers nothing.
    mini_.wmi.QueryWmiRegInfo = [](PVOID, PSCSIWMI_REQUEST_CONTEXT, PWCHAR* mof) -> BOOLEAN {
        static WCHAR name[] = u"NoSuchMof";
        *mof = name;
        return TRUE;
    };
    auto missing = wmi(IRP_MN_REGINFO, kUnknownGuid, std::vector<uint8_t>(256));
    EXPECT_EQ(missing.srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(missing.data_transfer_length, 0u);

    auto block = wmi(IRP_MN_QUERY_SINGLE_INSTANCE, kBlockGuid, std::vector<uint8_t>(16));
    EXPECT_EQ(block.srb_status, SRB_STATUS_SUCCESS);
    // The offered buffer had 16 bytes. The result is cut to the 8 the callback reported, so the
    // comparison also checks the length.
    EXPECT_EQ(std::string(block.data.begin(), block.data.end()), "8 bytes!");
    auto short_block = wmi(IRP_MN_QUERY_SINGLE_INSTANCE, kBlockGuid, std::vector<uint8_t>(4));
    EXPECT_EQ(short_block.srb_status, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(short_block.data_transfer_length, 8u) << "the size the answer needs";

    // Four bytes are offered, of which three are input, for method 5. The callback reverses those
    // three, and the fourth is not part of the result.
    auto method = wmi(IRP_MN_EXECUTE_METHOD, kMethodGuid, {1, 2, 3, 0}, 3, 5);
    EXPECT_EQ(method.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(method.data, (std::vector<uint8_t>{3, 2, 1}));
    auto item = wmi(IRP_MN_CHANGE_SINGLE_ITEM, kBlockGuid, {9}, 1);
    EXPECT_EQ(item.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(item.data_transfer_length, 0u);
    EXPECT_EQ(wmi(IRP_MN_QUERY_SINGLE_INSTANCE, kUnknownGuid, std::vector<uint8_t>(16)).srb_status, SRB_STATUS_ERROR);
    // The GUID is known here, so the status differs from the unknown GUID's ERROR: the miniport
    // registered a callback for setting an item but none for setting a whole block.
    EXPECT_EQ(wmi(IRP_MN_CHANGE_SINGLE_INSTANCE, kBlockGuid, {1}, 1).srb_status, SRB_STATUS_INVALID_REQUEST)
        << "no set callback";
}

// ---------------------------------------------------------------------------
// Port services beside requests: registry values, the PDO's driver key, contiguous
// memory on a node, the performance options.

TEST_F(StorportHostTest, RegistryReadsComeFromTheMiniportsParametersKeyIntoAPortBuffer)
{
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    const std::string global = g7::StorportParametersKeyPath(adapter_);
    EXPECT_EQ(global, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\stormini\\Parameters\\Device");
    // With false the path is that of the key for this one adapter, which adds its number to the
    // common key's name.
    EXPECT_EQ(g7::StorportParametersKeyPath(adapter_, false), global + "0");
    g7::RegistrySetDword(machine_, global, "Depth", 77);
    g7::RegistrySetString(machine_, global, "Name", "abc");
    ULONG size = 4;
    PUCHAR buffer = StorPortAllocateRegistryBuffer(Extension(), &size);
    ASSERT_NE(buffer, nullptr);
    // The length goes in as the room available and comes out as the bytes used or needed. It is
    // copied to a local so that both the return value and the new length can be checked. TRUE
    // selects the common key.
    auto read = [&](const char* name, ULONG type, ULONG length) {
        ULONG l = length;
        BOOLEAN ok = StorPortRegistryRead(Extension(), reinterpret_cast<PUCHAR>(const_cast<char*>(name)), TRUE, type,
                                          buffer, &l);
        return std::make_pair(ok, l);
    };
    EXPECT_EQ(read("Depth", REG_DWORD, 4), std::make_pair(BOOLEAN{TRUE}, 4u));
    ULONG value;
    memcpy(&value, buffer, 4);
    EXPECT_EQ(value, 77u);
    // "abc" with its terminator takes exactly the 4 bytes of the buffer.
    EXPECT_EQ(read("Name", REG_SZ, 4), std::make_pair(BOOLEAN{TRUE}, 4u));
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "abc");
    EXPECT_EQ(read("Name", REG_DWORD, 4).first, FALSE) << "another type";
    EXPECT_EQ(read("Missing", REG_DWORD, 4).first, FALSE);
    EXPECT_EQ(read("Name", REG_SZ, 2), std::make_pair(BOOLEAN{FALSE}, 4u)) << "too small: the size it needs";
    // "Depth" was read successfully above, so the failure that follows comes from the injected
    // fault and not from the value or its type.
    g7::InjectFault(machine_, "StorPortRegistryRead");
    EXPECT_EQ(read("Depth", REG_DWORD, 4).first, FALSE);
    StorPortFreeRegistryBuffer(Extension(), buffer);
}

TEST_F(StorportHostTest, ThePdoHasADriverKeyAndTheFdoNone)
{
    const std::string key = g7::StorportDriverKeyPath(adapter_);
    // rfind with position 0 gives 0 only if the key starts with this text. The rest of the path is
    // left open.
    EXPECT_EQ(key.rfind("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e97b-", 0), 0u);
    // Written through the path and read back through the PDO's handle, which shows that both lead
    // to the same key.
    g7::RegistrySetString(machine_, key, "MaxRqDepth", "0x40");
    HANDLE handle = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo_->device(), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &handle), STATUS_SUCCESS);
    const std::u16string text = u"MaxRqDepth";
    UNICODE_STRING name = g7test::Counted(text);
    UCHAR info[128] = {};
    ULONG returned = 0;
    ASSERT_EQ(ZwQueryValueKey(handle, &name, KeyValueFullInformation, info, sizeof(info), &returned), STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(info)->Type, static_cast<ULONG>(REG_SZ));
    ZwClose(handle);
    // The driver key belongs to the PDO. The FDO is refused, and as no key is opened there is no
    // handle to close.
    EXPECT_EQ(IoOpenDeviceRegistryKey(g7::StorportFdo(adapter_), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &handle),
              STATUS_INVALID_DEVICE_REQUEST);
    // The device is the right one here and the kind of key is not, so the status complains about
    // the parameter.
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo_->device(), 8, KEY_READ, &handle), STATUS_INVALID_PARAMETER);
}

TEST_F(StorportHostTest, ContiguousMemoryComesFromAnExistingNodeOrAny)
{
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    // From 0 to -1, the largest unsigned value, allows the whole physical range, and a boundary of
    // 0 sets no line the block may not cross. Only the node can then make an allocation fail.
    high.QuadPart = -1;
    PVOID p = nullptr;
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(Extension(), 5000, low, high, boundary, MmCached, 0, &p),
              STOR_STATUS_SUCCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 64, 0u);
    EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(Extension(), p, 5000, MmCached), STOR_STATUS_SUCCESS);
    PVOID q = nullptr;
    // The machine has no node 9. The call fails although memory is available elsewhere, and leaves
    // the pointer null.
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(Extension(), 64, low, high, boundary, MmCached, 9, &q),
              STOR_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(q, nullptr);
    // The same request succeeds once it accepts any node.
    EXPECT_EQ(StorPortAllocateContiguousMemorySpecifyCacheNode(Extension(), 64, low, high, boundary, MmCached,
                                                               MM_ANY_NODE_OK, &q),
              STOR_STATUS_SUCCESS);
    EXPECT_EQ(StorPortFreeContiguousMemorySpecifyCache(Extension(), q, 64, MmCached), STOR_STATUS_SUCCESS);
}

TEST_F(StorportHostTest, PerformanceOptionsAreQueriedThenSet)
{
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PERF_CONFIGURATION_DATA perf{};
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof(perf);
    ASSERT_EQ(StorPortInitializePerfOpts(Extension(), TRUE, &perf), STOR_STATUS_SUCCESS);
    EXPECT_NE(perf.Flags & STOR_PERF_DPC_REDIRECTION, 0u);
    // The query only reports what the port supports. Nothing is switched on until the second call
    // passes FALSE with the chosen flags.
    EXPECT_EQ(g7::StorportPerfOptions(adapter_), 0u);
    perf.Flags = STOR_PERF_DPC_REDIRECTION;
    ASSERT_EQ(StorPortInitializePerfOpts(Extension(), FALSE, &perf), STOR_STATUS_SUCCESS);
    EXPECT_EQ(g7::StorportPerfOptions(adapter_), static_cast<ULONG>(STOR_PERF_DPC_REDIRECTION));
    // Version and size are checked separately, so each is made wrong while the other is right.
    // That is why the version is put back before the size is changed.
    perf.Version = 7;
    EXPECT_EQ(StorPortInitializePerfOpts(Extension(), TRUE, &perf), STOR_STATUS_INVALID_PARAMETER);
    perf.Version = STOR_PERF_VERSION;
    perf.Size = 32;
    EXPECT_EQ(StorPortInitializePerfOpts(Extension(), TRUE, &perf), STOR_STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Service requests, timers and a request's addresses.

TEST_F(StorportHostTest, ServiceRequestsReachTheMiniportAndComeBack)
{
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // The ticket stands for the request until its result is fetched. The status and information
    // must then arrive unchanged, and the log shows that the miniport's handler ran.
    auto* ticket = g7::StorportSendServiceRequest(adapter_);
    auto result = g7::StorportServiceResult(ticket);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, STATUS_SUCCESS);
    EXPECT_EQ(result->information, 7u);
    EXPECT_EQ(mini_.log.back(), "service");
}

// This form of timer routine receives only the device extension, so its counter must be a global.
// The newer form below gets a context pointer and counts in the test's own variable.
std::atomic<int> g_timer_calls{0};
VOID TimerRoutine(PVOID) { g_timer_calls++; }
VOID TimerExRoutine(PVOID, PVOID context) { (*static_cast<std::atomic<int>*>(context))++; }

TEST_F(StorportHostTest, TimersRunOnTheMachineClock)
{
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    PVOID e = Extension();
    // The counter outlives the test, so a repeated run in the same process must start it from 0.
    g_timer_calls = 0;
    // The time is in microseconds: nothing may run by 1.9 seconds, and the call has come by 2.1.
    // The argument is passed through a variable argument list, so its type is spelled out as
    // ULONG.
    StorPortNotification(RequestTimerCall, e, TimerRoutine, ULONG{2'000'000});
    machine_.Advance(Milliseconds(1900));
    EXPECT_EQ(g_timer_calls, 0);
    machine_.Advance(Milliseconds(200));
    EXPECT_EQ(g_timer_calls, 1) << "a timer call is one-shot";
    StorPortNotification(RequestTimerCall, e, TimerRoutine, ULONG{1'000'000});
    // A new call replaces the one pending, and a time of 0 leaves none. The count stays at 1
    // although 2 seconds pass.
    StorPortNotification(RequestTimerCall, e, TimerRoutine, ULONG{0});
    machine_.Advance(Seconds(2));
    EXPECT_EQ(g_timer_calls, 1) << "0 microseconds cancels";

    std::atomic<int> fired{0};
    PVOID timer = nullptr;
    ASSERT_EQ(StorPortInitializeTimer(e, &timer), STOR_STATUS_SUCCESS);
    // Due after 500,000 microseconds with no period, so it has run once when 600 ms have passed.
    ASSERT_EQ(StorPortRequestTimer(e, timer, TimerExRoutine, &fired, 500'000, 0), STOR_STATUS_SUCCESS);
    machine_.Advance(Milliseconds(600));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(StorPortFreeTimer(e, timer), STOR_STATUS_SUCCESS);
}

TEST_F(StorportHostTest, ARequestsBufferHasItsAddressesForTheMiniport)
{
    mini_.disks = {0x000};
    ASSERT_EQ(g7::StorportStartDevice(adapter_), STATUS_SUCCESS);
    // Each default is a value the checks reject, so a field the hook never wrote fails the test.
    // This is why run_outside starts at 1 while its expected value is 0.
    struct Seen {
        bool system_is_buffer = false;
        ULONG mdl_bytes = 0;
        ULONG run_inside = 0;
        ULONG run_outside = 1;
        ULONG run_pool = 0;
        ULONG extension_zero = 0;
    } seen;
    // Memory that belongs to no request. It is asked about with a null SRB and stands for a block
    // the miniport allocated itself.
    static UCHAR pool_like[64];
    mini_.on_start_io = [&](PVOID e, PSCSI_REQUEST_BLOCK srb) {
        if (srb->Cdb[0] != SCSIOP_READ) return false;
        PVOID system = nullptr;
        seen.system_is_buffer =
            StorPortGetSystemAddress(e, srb, &system) == STOR_STATUS_SUCCESS && system == srb->DataBuffer;
        PVOID mdl = nullptr;
        if (StorPortGetOriginalMdl(e, srb, &mdl) == STOR_STATUS_SUCCESS) seen.mdl_bytes = MmGetMdlByteCount(static_cast<PMDL>(mdl));
        auto* data = static_cast<PUCHAR>(srb->DataBuffer);
        // The READ moves 512 bytes, so from byte 100 there are 412 left. Byte 4096 lies outside
        // the buffer, and for it the length is 0.
        StorPortGetPhysicalAddress(e, srb, data + 100, &seen.run_inside);
        StorPortGetPhysicalAddress(e, srb, data + 4096, &seen.run_outside);
        StorPortGetPhysicalAddress(e, nullptr, pool_like, &seen.run_pool);
        auto* ext = static_cast<MiniSrbExtension*>(srb->SrbExtension);
        seen.extension_zero = ext->marker == 0 ? 1 : 0;
        ext->marker = 0xFEED;  // the next request must not see it
        Complete(e, srb, SRB_STATUS_SUCCESS);
        return true;
    };
    // The first pass leaves its mark in the SRB extension. Only the second can show that the port
    // clears the extension between requests.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(g7::StorportExecute(adapter_, Read(0, 0))->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_TRUE(seen.system_is_buffer);
        EXPECT_EQ(seen.mdl_bytes, 512u);
        EXPECT_EQ(seen.run_inside, 412u) << "contiguous to the buffer's end";
        EXPECT_EQ(seen.run_outside, 0u);
        // For memory outside a request the run ends with its page, not with the 64-byte array: at
        // offset 0x40 in the page it would be 4,032 bytes.
        EXPECT_EQ(seen.run_pool, PAGE_SIZE - BYTE_OFFSET(pool_like));
        EXPECT_EQ(seen.extension_zero, 1u) << "each request starts with a zeroed SRB extension";
    }
}

// Uses its own machine instead of the fixture, as registering the driver is itself what is tested.
TEST(StorportRegistrationTest, OnlyTheVirtualFormIsAccepted)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    StorMiniport mini;
    auto init = InitializationData();
    init.HwInitializationDataSize = 168;
    EXPECT_EQ(StorPortInitialize(&mini.object, nullptr, &init, nullptr), static_cast<ULONG>(STATUS_REVISION_MISMATCH));
    // Each refusal starts from fresh data, so that just one thing is wrong and the status can be
    // tied to it.
    init = InitializationData();
    init.HwStartIo = nullptr;
    EXPECT_EQ(StorPortInitialize(&mini.object, nullptr, &init, nullptr), static_cast<ULONG>(STATUS_INVALID_PARAMETER));
    init = InitializationData();
    // The data is valid again, but the machine now behaves as a system without virtual miniports,
    // so the refusal is about support and not about a parameter.
    g7::StorportSetVirtualSupported(machine, false);
    EXPECT_EQ(StorPortInitialize(&mini.object, nullptr, &init, nullptr), static_cast<ULONG>(STATUS_NOT_SUPPORTED));
    g7::StorportSetVirtualSupported(machine, true);
    // Succeeds with the same driver object that was refused three times, so a refusal leaves
    // nothing registered. The next call collides because this one did register it.
    ASSERT_EQ(StorPortInitialize(&mini.object, nullptr, &init, nullptr), static_cast<ULONG>(STATUS_SUCCESS));
    EXPECT_EQ(StorPortInitialize(&mini.object, nullptr, &init, nullptr), static_cast<ULONG>(STATUS_OBJECT_NAME_COLLISION));
    ASSERT_TRUE(g7::StorportRegisteredDriver(machine, &mini.object));
    // The unload routine ends the registration and still runs the miniport's own cleanup, as the
    // log shows.
    mini.object.DriverUnload(&mini.object);
    EXPECT_FALSE(g7::StorportRegisteredDriver(machine, &mini.object));
    EXPECT_EQ(mini.log, (std::vector<std::string>{"cleanup tracing"}));
    // Shutdown returns a list of what it found left over; an empty one means the registration and
    // the unload balanced out.
    EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace
}  // namespace storport_host_test
