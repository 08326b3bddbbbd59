// Machines: processors and groups, clocks shared between machines, thread binding,
// and private copies of a driver image per machine.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "g7/image.h"
#include "g7/machine.h"
#include "g7/pool.h"

namespace {

// Machines "a" and "b" on one virtual clock.
struct MachinesOnOneClock {
    static g7::MachineConfig Config(const char* name, std::shared_ptr<g7::Clock> clock)
    {
        g7::MachineConfig c;
        c.name = name;
        c.clock = std::move(clock);
        return c;
    }
    // Members are initialized in declaration order, so the clock has to stand before the machines:
    // both are then built from the same existing clock, and both are destroyed before this
    // reference to it goes.
    std::shared_ptr<g7::Clock> clock = g7::MakeClock(g7::ClockMode::Virtual);
    g7::Machine a{Config("a", clock)};
    g7::Machine b{Config("b", clock)};
};

TEST(MachineTest, ProcessorTopologyFollowsTheConfiguration)
{
    g7::MachineConfig c;
    c.processors_per_group = {4, 2};
    c.numa_nodes = 2;
    g7::Machine m(c);
    // Processor 5 counts across groups: group 0 takes indexes 0 to 3, so 5 is number 5 - 4 = 1 of
    // group 1, the pair expected below.
    g7::MachineScope s(m, 5);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), 6u);
    EXPECT_EQ(KeQueryActiveProcessorCountEx(1), 2u);
    EXPECT_EQ(KeQueryActiveGroupCount(), 2);
    PROCESSOR_NUMBER pn;
    EXPECT_EQ(KeGetCurrentProcessorNumberEx(&pn), 5u);
    EXPECT_EQ(pn.Group, 1);
    EXPECT_EQ(pn.Number, 1);
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&pn), 5u);
    // Group 1 has two processors, numbered 0 and 1, so number 2 is the first one past its end.
    PROCESSOR_NUMBER bad{1, 2, 0};
    EXPECT_EQ(KeGetProcessorIndexFromNumber(&bad), INVALID_PROCESSOR_INDEX);
    // Node numbers start at 0, so two configured nodes give 1 as the highest.
    EXPECT_EQ(KeQueryHighestNodeNumber(), 1);
    EXPECT_EQ(KeGetCurrentNodeNumber(), 1);

    // A zero length asks only for the size. The call fails but writes the bytes needed: one
    // 48-byte record for each of the six processors, 288 in all.
    ULONG length = 0;
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(nullptr, RelationProcessorCore, nullptr, &length),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(length, 6u * 48u);
    std::vector<UCHAR> buffer(length);
    auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    // The one-byte-short length is a separate variable because the call writes to it; `length`
    // keeps the full size for the call that has to succeed.
    ULONG short_length = length - 1;
    EXPECT_EQ(KeQueryLogicalProcessorRelationship(nullptr, RelationProcessorCore, info, &short_length),
              STATUS_INFO_LENGTH_MISMATCH);
    ASSERT_EQ(KeQueryLogicalProcessorRelationship(nullptr, RelationProcessorCore, info, &length), STATUS_SUCCESS);
    // With one group mask per record the stride is a constant 48 bytes, so the sixth record starts
    // at byte 240. Its mask is 2, which is bit 1: the second processor of group 1.
    auto* last = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + 5 * 48);
    EXPECT_EQ(last->Relationship, RelationProcessorCore);
    EXPECT_EQ(last->Processor.GroupMask[0].Group, 1);
    EXPECT_EQ(last->Processor.GroupMask[0].Mask, 2u);
}

TEST(MachineTest, TwoMachinesOnOneClockWaitForEachOther)
{
    MachinesOnOneClock both;
    g7::Machine& a = both.a;
    g7::Machine& b = both.b;
    std::atomic<ULONGLONG> b_woke_at{0};
    std::atomic<bool> b_entered{false};
    // Both threads belong to their machines before either waits, so the shared clock
    // cannot move until both have blocked.
    g7::MachineScope s(a);
    std::thread other([&] {
        g7::MachineScope s(b);
        b_entered = true;
        b.Advance(g7::Seconds(3));
        // Read while the thread is still bound to b and running, so the clock cannot go on to the
        // ten-second deadline before the value is taken.
        b_woke_at = KeQueryInterruptTime();
    });
    while (!b_entered) std::this_thread::yield();
    // The nearest deadline comes first: with both threads blocked the clock goes to 3 s and wakes
    // the other thread, and only when that one has left its scope can it go on to 10 s.
    a.Advance(g7::Seconds(10));
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(g7::Seconds(10)));
    other.join();
    EXPECT_EQ(b_woke_at.load(), static_cast<ULONGLONG>(g7::Seconds(3)));
}

TEST(MachineTest, NestedScopesSwitchTheCurrentMachine)
{
    g7::MachineConfig ca, cb;
    ca.name = "outer";
    cb.name = "inner";
    g7::Machine outer(ca), inner(cb);
    g7::MachineScope s(outer);
    EXPECT_EQ(g7::CurrentMachine(), &outer);
    {
        // The inner scope takes over the thread for both lookup and clock accounting; its end
        // gives the thread back to the outer machine, which the last check confirms.
        g7::MachineScope t(inner);
        EXPECT_EQ(g7::CurrentMachine(), &inner);
        inner.Advance(g7::Seconds(1));  // the outer binding must not hold the clock still
    }
    EXPECT_EQ(g7::CurrentMachine(), &outer);
}

TEST(MachineTest, SwitchingScopesOnOneClockNeverLetsItJump)
{
    // A thread that moves from one machine's scope to another's (delivering frames across
    // a wire) holds work in hand throughout: while every other thread waits, a moment in
    // which it counted for neither machine let the clock jump to the next deadline.
    MachinesOnOneClock both;
    g7::Machine& a = both.a;
    g7::Machine& b = both.b;
    std::atomic<bool> sleeper_entered{false};
    std::atomic<ULONGLONG> sleeper_woke_at{0};
    // Held by pointer so that the test can end this scope by hand, before the sleeper is joined.
    // Until then this thread counts as running on the shared clock.
    auto outer = std::make_unique<g7::MachineScope>(a);
    std::thread sleeper([&] {
        g7::MachineScope s(a);
        sleeper_entered = true;
        a.Advance(g7::Seconds(5));
        sleeper_woke_at = KeQueryInterruptTime();
    });
    while (!sleeper_entered) std::this_thread::yield();
    // Stays 0 as long as the clock has not moved. The sleeper's deadline at 5 s is the nearest
    // one, so a jump would show up here as a nonzero time and end the loop.
    ULONGLONG seen = 0;
    int switches = 0;
    for (; switches < 2000 && seen == 0; switches++) {
        {
            g7::MachineScope inner(b);
            seen = KeQueryInterruptTime();
        }
        // The OR keeps a nonzero reading from inside b's scope and adds the one taken after the
        // return to a, so a jump on either side of the switch is caught.
        seen |= KeQueryInterruptTime();
        std::this_thread::yield();
    }
    // Must come before the join: while this scope stands the clock cannot reach the sleeper's
    // deadline, and the join would wait forever.
    outer.reset();  // now nothing runs: the sleeper's deadline comes
    sleeper.join();
    EXPECT_EQ(seen, 0u) << "the clock moved at switch " << switches;
    EXPECT_EQ(sleeper_woke_at.load(), static_cast<ULONGLONG>(g7::Seconds(5)));
}

TEST(MachineTest, ClockHoldKeepsVirtualTimeStillUntilReleased)
{
    g7::Machine m;
    // Taken before the second thread starts and before anyone waits, so time has no chance to move
    // first. The pointer lets the other thread release it.
    auto hold = std::make_unique<g7::ClockHold>(m.clock());
    // Starts at a value other than the expected 0, so the final check passes only if the releaser
    // really stored its reading.
    std::atomic<ULONGLONG> seen_while_held{~0ULL};
    std::thread releaser([&] {
        // Whatever the waiter does meanwhile, time may not move while the hold stands.
        for (int i = 0; i < 2000; i++) std::this_thread::yield();
        // This thread enters no machine scope, so it asks the machine object for the time. The
        // reading has to precede the reset, after which the waiter's one-second deadline can be
        // reached.
        seen_while_held = static_cast<ULONGLONG>(m.Now());
        hold.reset();
    });
    {
        g7::MachineScope s(m);
        m.Advance(g7::Seconds(1));
        EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(g7::Seconds(1)));
    }
    releaser.join();
    EXPECT_EQ(seen_while_held.load(), 0u);
}

TEST(MachineTest, IdleMachineKeepsStillWhenNobodyWaitsOnIt)
{
    g7::Machine m;
    KTIMER timer;
    KDPC dpc;
    {
        g7::MachineScope s(m);
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
        LARGE_INTEGER due;
        // A negative due time is relative to now; a positive one would be an absolute time. With
        // the period of 10 ms the timer is due at 10, 20, 30 ms and so on.
        due.QuadPart = -g7::Milliseconds(10);
        KeSetTimerEx(&timer, due, 10, &dpc);
    }
    // Between a test's steps a periodic timer must not drive the clock by itself.
    for (int i = 0; i < 2000; i++) std::this_thread::yield();
    EXPECT_EQ(m.Now(), 0);
    g7::MachineScope s(m);
    // Now somebody waits, so time moves, past the expiries at 10, 20 and 30 ms. A periodic timer
    // is queued again after each expiry, which is why the cancel still finds it set.
    m.Advance(g7::Milliseconds(35));
    EXPECT_TRUE(KeCancelTimer(&timer));
    m.Drain();
}

TEST(MachineDeathTest, KernelCallOutsideAnyMachineIsCaught)
{
    // The death test runs its statement in a child process, so the abort does not end the test
    // program. No scope is open here, which is the condition under test.
    EXPECT_DEATH(KeGetCurrentIrql(), "bound to no machine");
}

// ---------------------------------------------------------------------------
// Driver images

LONG EntriesSeenBy(g7::DriverImage& image)
{
    // Relies on the test driver having stored the address of a LONG in DriverSection; for other
    // drivers the cast would be meaningless.
    return *static_cast<LONG*>(image.driver_object()->DriverSection);
}

TEST(DriverImageTest, EachMachineGetsAPrivateCopyOfTheDriversGlobals)
{
    g7::MachineConfig ca, cb;
    ca.name = "a";
    cb.name = "b";
    g7::Machine a(ca), b(cb);
    NTSTATUS status;
    auto image_a = g7::DriverImage::Load(a, G7_TEST_IMAGE, "g7testdrv", &status);
    ASSERT_NE(image_a, nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    auto image_b = g7::DriverImage::Load(b, G7_TEST_IMAGE, "g7testdrv", &status);
    ASSERT_NE(image_b, nullptr);
    // Both counts are read after both loads. If the two images shared their globals, the second
    // load would have raised the common counter to 2.
    EXPECT_EQ(EntriesSeenBy(*image_a), 1);
    EXPECT_EQ(EntriesSeenBy(*image_b), 1);
    EXPECT_NE(image_a->driver_object()->DriverSection, image_b->driver_object()->DriverSection);
    EXPECT_TRUE(image_a->Contains(reinterpret_cast<const void*>(image_a->driver_object()->DriverInit)));
    EXPECT_FALSE(image_b->Contains(reinterpret_cast<const void*>(image_a->driver_object()->DriverInit)));
    // The tag is written backwards because its characters are stored lowest byte first: 'rDsT'
    // lies in memory as "TsDr", the form the leak report prints.
    EXPECT_EQ(g7::PoolLiveCount(a, 'rDsT'), 1u);
    EXPECT_TRUE(image_a->Unload().empty());
    EXPECT_EQ(g7::PoolLiveCount(a, 'rDsT'), 0u);
    EXPECT_TRUE(image_b->Unload().empty());
}

TEST(DriverImageTest, ImageThatLeaksIsNamedAtUnload)
{
    g7::Machine m;
    NTSTATUS status;
    // The same image file as in the test above, loaded under another name; this one leaves a pool
    // block behind at unload.
    auto image = g7::DriverImage::Load(m, G7_TEST_IMAGE, "leaky", &status);
    ASSERT_NE(image, nullptr);
    auto findings = image->Unload();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].text.find("leaky: leaked 1 pool allocation(s) of tag 'TsDr'"), std::string::npos)
        << findings[0].text;
    // Unload reports the leaked block without freeing it, so the machine's own shutdown check
    // finds it again.
    EXPECT_TRUE(m.Shutdown().size() == 1) << "the machine sees the same block";
}

TEST(DriverImageTest, TimerLeftArmedIntoUnloadedCodeIsNamedAtUnload)
{
    g7::Machine m;
    NTSTATUS status;
    auto image = g7::DriverImage::Load(m, G7_TEST_IMAGE, "stray-timer", &status);
    ASSERT_NE(image, nullptr);
    auto findings = image->Unload();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "timer");
    EXPECT_NE(findings[0].text.find("stray-timer unloaded with timer"), std::string::npos) << findings[0].text;
    // The finding at unload does not disarm the timer, so shutdown reports it a second time.
    auto at_shutdown = m.Shutdown();
    ASSERT_EQ(at_shutdown.size(), 1u);
    EXPECT_EQ(at_shutdown[0].kind, "timer");
}

TEST(DriverImageTest, FailedDriverEntryReportsItsStatus)
{
    g7::Machine m;
    // Preset to success so that the expected error can only have been written by Load.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(g7::DriverImage::Load(m, G7_TEST_IMAGE, "failing", &status), nullptr);
    EXPECT_EQ(status, STATUS_DEVICE_DOES_NOT_EXIST);
    // No file exists at this path, so the failure comes from finding the image and has a different
    // status from that of a driver entry that fails.
    EXPECT_EQ(g7::DriverImage::Load(m, "/nonexistent/driver.sys.so", "x", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace

// A report on a hung run names the thread that spins on a held spin lock and the lock's
// owner.
TEST(MachineReportTest, ASpinningThreadIsReportedWithTheLocksOwner)
{
    g7::MachineConfig c;
    c.name = "spinner";
    // Two processors are needed: one for this thread, which holds the lock at DISPATCH_LEVEL, and
    // one on which the DPC can spin at the same time.
    c.processors_per_group = {2};
    g7::Machine m(c);
    g7::MachineScope s(m);
    // Static because the DPC routine is a lambda converted to a plain function pointer, which
    // cannot capture locals.
    static KSPIN_LOCK lock;
    static std::atomic<bool> taking{false};
    KeInitializeSpinLock(&lock);
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID, PVOID, PVOID) {
            // Set just before the acquire, so it says that the DPC has started but not yet that it
            // spins; the loop below therefore repeats the report until the spin shows.
            taking = true;
            KeAcquireSpinLockAtDpcLevel(&lock);
            KeReleaseSpinLockFromDpcLevel(&lock);
        },
        nullptr);
    KeSetTargetProcessorDpc(&dpc, 1);
    KIRQL old;
    // The lock must be held before the DPC is queued, or the DPC could take and release it without
    // spinning.
    KeAcquireSpinLock(&lock, &old);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    std::string report;
    // The limit on tries makes the test fail with the last report instead of hanging when the spin
    // is never reported.
    for (int tries = 0; tries < 100000 && report.find("spinning on") == std::string::npos; tries++) {
        if (!taking) {
            std::this_thread::yield();
            continue;
        }
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        g7::ReportMachines(out);
        // The memory stream sets the final text and size when it is closed, so the close comes
        // before the copy. The buffer then belongs to the caller, who frees it.
        fclose(out);
        report.assign(text, size);
        free(text);
    }
    // Released before draining, since the DPC cannot finish while the lock is held, and it must
    // finish before `dpc` leaves the stack.
    KeReleaseSpinLock(&lock, old);
    m.Drain();
    EXPECT_NE(report.find("machine 'spinner'"), std::string::npos) << report;
    EXPECT_NE(report.find("'dpc-1' processor 1, DISPATCH_LEVEL"), std::string::npos) << report;
    EXPECT_NE(report.find("(held by 'test')"), std::string::npos) << "the owner is the test's thread\n" << report;
}
