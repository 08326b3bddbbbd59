// The completion record and its waits, on virtual time; the firmware-reply wait; the
// status-code table.
#include "nic/trace_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <utility>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/wait.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/cl_status.h"
#include "rdma/err.h"
#include "rdma/sync.h"

#include "system_threads.h"

namespace {

// Exercises a completion record from both sides on a simulated machine, checking results, elapsed
// virtual time and what is left in the record's counters. The fixture gives each test its own
// machine and record. Helper threads get a context struct that points at the shared record, while
// timers with DPCs deliver a late reply or a device failure. The firmware-reply tests also check
// device flags and trace lines, since those decide how long later waits last and what a maintainer
// sees. The status table needs no machine and is tested without the fixture.
class IwarpWaitTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    // Must follow machine_: it is constructed from it, and reverse destruction ends the scope
    // while the machine still exists.
    g7::MachineScope scope_{machine_};
    xriw_wait_record wr_;

    void SetUp() override { xriw_init_wait_record(&wr_); }
    void TearDown() override
    {
        // Whatever the machine reports at shutdown becomes a failure, so a test can meet all its
        // own expectations and still fail here.
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    PKTHREAD Start(PKSTART_ROUTINE routine, PVOID context) { return g7_test::StartSystemThread(routine, context); }
    void Join(PKTHREAD t) { g7_test::JoinSystemThread(t); }
    // The two waiter counts, read under the locks that guard them.
    std::pair<LONG, LONG> Waiting()
    {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&wr_.lock, &lh);
        LONG record = wr_.waiters;
        rdma_spin_unlock(&lh);
        // The locks are taken one after the other, not nested, so the pair is no single snapshot:
        // a thread may register between the two reads. Callers that need a settled state have to
        // poll, as UntilWaiting does.
        rdma_spin_lock(&wr_.event.lock, &lh);
        LONG event = wr_.event.count;
        rdma_spin_unlock(&lh);
        return {record, event};
    }
    // Lets the machine's threads run until `waiters` of them wait on the record.
    void UntilWaiting(LONG waiters)
    {
        // Gives up after 1000 steps of one microsecond, about a millisecond of virtual time.
        for (int i = 0; i < 1000 && Waiting() != std::pair(waiters, waiters); i++)
            machine_.Advance(g7::Microseconds(1));
        // A fatal assertion in a helper returns from the helper only; the calling test records the
        // failure and goes on.
        ASSERT_EQ(Waiting(), std::pair(waiters, waiters));
    }
};

TEST_F(IwarpWaitTest, AWakeBeforeTheWaitIsTakenAtOnce)
{
    // No thread waits yet, so the record itself has to keep the completion. The wait then succeeds
    // with the clock unmoved and brings done back to 0, while reply still holds 7.
    xriw_signal_reply(&wr_, 7);
    g7::Ticks before = machine_.Now();
    EXPECT_TRUE(_wait_completion_count(&wr_, g7::Seconds(1)));
    EXPECT_EQ(machine_.Now(), before);
    EXPECT_EQ(wr_.done, 0);
    EXPECT_EQ(wr_.reply, 7);
    // Each wake is one completion: a second wait finds none.
    EXPECT_FALSE(_wait_completion_count(&wr_, g7::Milliseconds(5)));
}

TEST_F(IwarpWaitTest, AWaitWithoutAWakeTimesOutAndLeavesTheRecordIdle)
{
    g7::Ticks before = machine_.Now();
    EXPECT_FALSE(_wait_completion_count(&wr_, g7::Seconds(2)));
    EXPECT_EQ(machine_.Now() - before, g7::Seconds(2));
    // A waiter that times out must withdraw from both counts and leave the event unsignaled, or
    // the next wait would begin from stale state.
    EXPECT_EQ(wr_.waiters, 0);
    EXPECT_EQ(wr_.done, 0);
    EXPECT_EQ(wr_.event.count, 0);
    EXPECT_EQ(KeReadStateEvent(&wr_.event.event), 0);
}

struct Waiter {
    xriw_wait_record* wr;
    std::atomic<int>* returned;
    // Written by the waiting thread before it raises the shared counter, and read by the test
    // after the join.
    BOOLEAN taken = FALSE;
};

void WaitWithoutLimit(PVOID context)
{
    auto* w = (Waiter*)context;
    // A limit of 0 means no time-out, not a poll: in the test below the remaining waiters stay
    // blocked while whole seconds pass.
    w->taken = _wait_completion_count(w->wr, 0);
    (*w->returned)++;
}

TEST_F(IwarpWaitTest, OneWakeReleasesExactlyOneOfSeveralWaiters)
{
    std::atomic<int> returned{0};
    Waiter waiters[3] = {{&wr_, &returned}, {&wr_, &returned}, {&wr_, &returned}};
    PKTHREAD threads[3];
    for (int i = 0; i < 3; i++) threads[i] = Start(WaitWithoutLimit, &waiters[i]);
    // All three must be blocked before the first wake. A thread arriving late could take a stored
    // completion without ever having been released from a wait.
    UntilWaiting(3);

    for (int wakes = 1; wakes <= 3; wakes++) {
        xriw_signal_reply(&wr_, wakes);
        for (int i = 0; i < 1000 && returned.load() < wakes; i++) machine_.Advance(g7::Microseconds(1));
        // The loop above stops as soon as the count is reached. This extra second gives a waiter
        // released by mistake time to return, which would push the count past wakes.
        machine_.Advance(g7::Seconds(1));
        EXPECT_EQ(returned.load(), wakes) << "after wake " << wakes;
        EXPECT_EQ(wr_.done, 0);
        // After wake 1 two waiters must be registered again, after wake 2 one, so the next signal
        // meets settled waiters.
        if (wakes < 3) UntilWaiting(3 - wakes);
    }
    // The threads use contexts on this stack frame and write the plain field taken, so they must
    // end before it is read and before the test returns.
    for (PKTHREAD t : threads) Join(t);
    for (const Waiter& w : waiters) EXPECT_TRUE(w.taken);
    EXPECT_EQ(wr_.event.count, 0);
}

// Several takers and a signaller racing on one record: each completion must reach one
// taker. A thread that registers as a waiter while another leaves the event must not
// find the event cleared under it with a completion still to take.
struct Taker {
    xriw_wait_record* wr;
    int takes;
    int missed = 0;  // waits that ended without a completion
};

void TakeMany(PVOID context)
{
    auto* t = (Taker*)context;
    // The hour is virtual. It turns a lost wake into a counted miss instead of a test that hangs.
    for (int i = 0; i < t->takes; i++)
        if (!_wait_completion_count(t->wr, g7::Seconds(3600))) t->missed++;
}

struct Signaller {
    xriw_wait_record* wr;
    int wakes;
};

void SignalMany(PVOID context)
{
    auto* s = (Signaller*)context;
    // Signals come back to back, so completions can pile up in the record while takers are still
    // waking.
    for (int i = 0; i < s->wakes; i++) xriw_signal_reply(s->wr, i);
}

TEST_F(IwarpWaitTest, EveryWakeReachesOneOfManyRacingTakers)
{
    constexpr int kTakers = 4;
    constexpr int kTakesEach = 500;
    Taker takers[kTakers];
    PKTHREAD threads[kTakers + 1];
    for (int i = 0; i < kTakers; i++) {
        takers[i] = {&wr_, kTakesEach};
        threads[i] = Start(TakeMany, &takers[i]);
    }
    // 4 takers with 500 takes each need 2000 wakes, exactly what is sent, so done has to end at 0.
    Signaller signaller{&wr_, kTakers * kTakesEach};
    threads[kTakers] = Start(SignalMany, &signaller);
    g7::Ticks before = machine_.Now();
    for (PKTHREAD t : threads) Join(t);
    for (const Taker& t : takers) EXPECT_EQ(t.missed, 0);
    // Complements missed: a taker that slept its full hour and then still found a completion would
    // count no miss, but the clock would show it.
    EXPECT_LT(machine_.Now() - before, g7::Seconds(3600)) << "a taker slept through a completion";
    EXPECT_EQ(wr_.done, 0);
    EXPECT_EQ(wr_.waiters, 0);
    EXPECT_EQ(wr_.event.count, 0);
}

// Runs at DISPATCH_LEVEL, so signalling a record must not block. The record arrives as the DPC's
// context.
void SignalFromDpc(PKDPC, PVOID context, PVOID, PVOID) { xriw_signal_reply((xriw_wait_record*)context, -110); }

TEST_F(IwarpWaitTest, FirmwareReplyAfterTwoRoundsIsReturnedAndTraced)
{
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, SignalFromDpc, &wr_);
    LARGE_INTEGER due;
    // A negative due time is relative to now. Rounds last 30 seconds, so 65 seconds covers two
    // full rounds, traced as retry 0 and retry 1, and ends 5 seconds into the third, which leaves
    // no line.
    due.QuadPart = -g7::Seconds(65);
    KeSetTimer(&timer, due, &dpc);

    xriw_rdev rdev{};
    g7::ClearTrace(machine_);
    // The trace level is global and outlives the test, so it is saved here and put back right
    // after the call.
    ULONG level = WindbgTraceLevel;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    g7::Ticks before = machine_.Now();
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 5, 6, "test_caller"), -110);
    WindbgTraceLevel = level;
    EXPECT_EQ(machine_.Now() - before, g7::Seconds(65));
    EXPECT_EQ(g7::TraceCount(machine_, "Device not responding - tid 5 qpid 6 retry 0 caller test_caller"), 1u);
    EXPECT_EQ(g7::TraceCount(machine_, "Device not responding - tid 5 qpid 6 retry 1 caller test_caller"), 1u);
    EXPECT_EQ(g7::TraceCount(machine_, "Device not responding"), 2u);
    EXPECT_EQ(g7::TraceCount(machine_, "reply took 65000 ms func test_caller"), 1u);
    EXPECT_EQ(g7::TraceCount(machine_, "xriw: FW reply -110 tid 5 qpid 6 func test_caller"), 1u);
}

TEST_F(IwarpWaitTest, AStoppedDeviceEndsTheWaitAfterOneRoundWithEio)
{
    xriw_rdev rdev{};
    rdev.flags = XRIW_RDEV_STOPPED;
    g7::ClearTrace(machine_);
    g7::Ticks before = machine_.Now();
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 1, 2, "stopped"), -RDMA_EIO);
    // The stopped flag does not cut a round short; it only prevents another one. Compare the
    // failed flag below, which ends the wait within a second.
    EXPECT_EQ(machine_.Now() - before, g7::Seconds(30));
    EXPECT_EQ(g7::TraceCount(machine_, "Device not responding - tid 1 qpid 2 retry 0 caller stopped"), 1u);
}

// A firmware that stays silent is given up on after three rounds. One answer lost does
// not mark the device failed, only silent: the next wait without an answer ends after
// a second, and an answer clears the mark. A device marked failed ends a wait within
// its first second; an answer that is there is still taken.
TEST_F(IwarpWaitTest, AFirmwareSilentForThreeRoundsIsGivenUpOn)
{
    xriw_rdev rdev{};
    g7::ClearTrace(machine_);
    // Starts as TRUE so that the FALSE expected later proves the call wrote it.
    BOOLEAN answered = TRUE;
    g7::Ticks before = machine_.Now();
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 3, 4, "silent", &answered), -RDMA_ETIMEDOUT);
    EXPECT_FALSE(answered);
    // Three rounds of 30 seconds, traced as retry 0, 1 and 2.
    EXPECT_EQ(machine_.Now() - before, g7::Seconds(90));
    EXPECT_EQ(g7::TraceCount(machine_, "Device not responding - tid 3 qpid 4"), 3u);
    EXPECT_EQ(g7::TraceCount(machine_, "Device not responding - tid 3 qpid 4 retry 2 caller silent"), 1u);
    EXPECT_EQ(rdev.flags & XRIW_RDEV_FAILED, 0);
    EXPECT_NE(rdev.flags & XRIW_RDEV_SILENT, 0);

    // Only the record starts afresh; rdev keeps its silent mark, so it is the mark that shortens
    // the next wait from 90 seconds to one.
    xriw_init_wait_record(&wr_);
    before = machine_.Now();
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 3, 4, "silent again", &answered), -RDMA_ETIMEDOUT);
    EXPECT_FALSE(answered);
    EXPECT_EQ(machine_.Now() - before, g7::Seconds(1));
    // Signalled before the wait: the silent mark shortens waiting but must not hide a reply that
    // is present.
    xriw_signal_reply(&wr_, 0);
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 3, 4, "answered", &answered), 0);
    EXPECT_TRUE(answered);
    EXPECT_EQ(rdev.flags & XRIW_RDEV_SILENT, 0) << "an answer ends the silence";

    xriw_init_wait_record(&wr_);
    // Plain assignment, so the failed flag stands alone and the silent mark plays no part in what
    // follows.
    rdev.flags = XRIW_RDEV_FAILED;
    before = machine_.Now();
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 3, 4, "after", &answered), -RDMA_EIO);
    EXPECT_FALSE(answered);
    EXPECT_LE(machine_.Now() - before, g7::Seconds(1));
    // The device is still marked failed, so this shows that a stored completion wins over the
    // flag.
    xriw_signal_reply(&wr_, 0);
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 3, 4, "answered", &answered), 0);
    EXPECT_TRUE(answered);
}

void MarkFatal(PKDPC, PVOID context, PVOID, PVOID)
{
    // Changes the adapter's state without signalling the record, so nothing wakes the waiter; the
    // wait has to look at the state itself from time to time.
    InterlockedExchange(&((NicCtx*)context)->DeviceState, G7NIC_DEV_STATE_FATAL);
}

// The bus's fatal error (the adapter's state) ends a wait within a second of it, and
// marks the device failed for the requests after.
TEST_F(IwarpWaitTest, AFatalErrorEndsTheWaitWithinASecond)
{
    auto nic = std::make_unique<NicCtx>();
    // Mode 1 is the virtual function's, which dumps no mailboxes; this adapter has no register
    // window set.
    nic->NicModeOps = SelectNicModeOps(1);
    InterlockedExchange(&nic->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    xriw_rdev rdev{};
    rdev.lli.adapter = nic.get();
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, MarkFatal, nic.get());
    LARGE_INTEGER due;
    due.QuadPart = -g7::Seconds(5);
    KeSetTimer(&timer, due, &dpc);
    BOOLEAN answered = TRUE;
    const g7::Ticks before = machine_.Now();
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 1, 2, "fatal", &answered), -RDMA_EIO);
    EXPECT_FALSE(answered);
    // The state turns fatal at 5 seconds, so noticing it by 6 is far ahead of the round's end at
    // 30.
    EXPECT_LE(machine_.Now() - before, g7::Seconds(6));
    EXPECT_NE(rdev.flags & XRIW_RDEV_FAILED, 0);
}

TEST_F(IwarpWaitTest, AReplyAlreadyThereIsReturnedWithoutWaiting)
{
    xriw_rdev rdev{};
    xriw_signal_reply(&wr_, 0);
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 1, 2, "ok"), 0);
    xriw_signal_reply(&wr_, -22);
    // With the reply already stored, the wait must cope with a null device.
    EXPECT_EQ(xriw_wait_for_reply(nullptr, &wr_, 1, 2, "fail"), -22);
}

// A physical function that hears nothing from the firmware shows what the firmware's
// mailbox and its own mailbox hold: the lines carry the register values, each 64-bit
// register made of its low and high 32-bit halves.
TEST_F(IwarpWaitTest, ARoundWithoutAReplyTracesBothMailboxesFromTheRegisters)
{
    g7::SimAdapterConfig config{};
    config.chip = g7::ChipGeneration::G7;
    g7::SimAdapter sim(machine_, config);
    auto nic = std::make_unique<NicCtx>();
    nic->Common.RegisterWindow = sim.register_window();
    nic->MailboxNumber = 2;
    // Writes eight 64-bit registers, low half at the lower address. Adding i to both halves makes
    // each register distinct: i = 1 on mailbox 4 reads CAFE000140000001, so swapped halves or a
    // wrong order would show.
    auto fill = [&](ULONG base, ULONG high, ULONG low) {
        for (ULONG i = 0; i < 8; i++) {
            WRITE_REGISTER_ULONG((volatile ULONG*)(sim.register_window() + base + 8 * i), low + i);
            WRITE_REGISTER_ULONG((volatile ULONG*)(sim.register_window() + base + 8 * i + 4), high + i);
        }
    };
    fill(0x1F240, 0xCAFE0000, 0x40000000);          // mailbox 4
    fill(0x1E240, 0x0BAD0000, 0x00000000);          // function 0's mailbox: not this adapter's
    // Mailboxes of the functions lie 1024 bytes apart, which puts function 2's at 0x1EA40.
    fill(0x1E240 + 2 * 1024, 0xBEEF0000, 0x20000000);  // function 2's

    xriw_rdev rdev{};
    rdev.lli.adapter = nic.get();
    // Ends the wait after one round, so each mailbox is dumped once.
    rdev.flags = XRIW_RDEV_STOPPED;
    const ULONG level = WindbgTraceLevel;
    nic->NicModeOps = SelectNicModeOps(0);
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    g7::ClearTrace(machine_);
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 1, 2, "mbox"), -RDMA_EIO);
    WindbgTraceLevel = level;

    std::vector<std::string> lines;
    for (const g7::TraceRecord& r : g7::TraceRecords(machine_)) {
        const size_t at = r.text.find("MBox ");
        if (at == std::string::npos) continue;
        EXPECT_EQ(r.level, TRACE_LEVEL_VERBOSE);
        EXPECT_EQ(r.flag, TRACE_FLAG_INIT);
        lines.push_back(r.text.substr(at));
    }
    const std::vector<std::string> expected = {
        "MBox 4: CAFE000040000000 CAFE000140000001 CAFE000240000002 CAFE000340000003 CAFE000440000004 "
        "CAFE000540000005 CAFE000640000006 CAFE000740000007",
        "MBox 2: BEEF000020000000 BEEF000120000001 BEEF000220000002 BEEF000320000003 BEEF000420000004 "
        "BEEF000520000005 BEEF000620000006 BEEF000720000007",
    };
    // Comparing the whole list also fixes the order and rules out a line from function 0's
    // mailbox.
    EXPECT_EQ(lines, expected);

    // A virtual function has no access to these registers and dumps nothing.
    nic->NicModeOps = SelectNicModeOps(1);
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    // Flags and register contents are unchanged, so the mode alone accounts for the missing dump.
    g7::ClearTrace(machine_);
    EXPECT_EQ(xriw_wait_for_reply(&rdev, &wr_, 1, 2, "mbox"), -RDMA_EIO);
    WindbgTraceLevel = level;
    EXPECT_EQ(g7::TraceCount(machine_, "MBox "), 0u);
}

TEST(IwarpStatusMapTest, EveryCodeHasItsNtstatus)
{
    // Indexed by status code; the loop bound of 22 must stay equal to the number of entries.
    const NTSTATUS expected[] = {
        (NTSTATUS)0x00000000, (NTSTATUS)0xC0000183, (NTSTATUS)0xC0000184, (NTSTATUS)0xC00000BB,
        (NTSTATUS)0xC00000EF, (NTSTATUS)0xC000000D, (NTSTATUS)0xC000009A, (NTSTATUS)0xC0000017,
        (NTSTATUS)0xC0000022, (NTSTATUS)0x40000012, (NTSTATUS)0x00000080, (NTSTATUS)0x00000103,
        (NTSTATUS)0x00000102, (NTSTATUS)0xC0000120, (NTSTATUS)0xC00000D0, (NTSTATUS)0xC000003C,
        (NTSTATUS)0xC0000225, (NTSTATUS)0xC00000A3, (NTSTATUS)0x80000011, (NTSTATUS)0xC000013B,
        (NTSTATUS)0xC00000BD, (NTSTATUS)0xC0000010,
    };
    for (cl_status_t code = 0; code < 22; code++) EXPECT_EQ(cl_status_to_ntstatus(code), expected[code]) << code;
    // 22 is the first code past the table and 0xFFFFFFFF the largest possible; both must get the
    // fallback instead of an out-of-range read.
    for (cl_status_t code : {22u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(cl_status_to_ntstatus(code), (NTSTATUS)0xC0000001);
}

}  // namespace
