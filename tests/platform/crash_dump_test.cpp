// The crash-dump mode of a machine: the dump thread is the one that runs. DPCs, timer
// expiries, work items and interrupts wait, however long it stalls, and run once the mode
// ends; the dump thread may poll, but not wait or take pool.
#include <gtest/gtest.h>

#include <atomic>

#include "g7/hw.h"
#include "g7/machine.h"
#include "test_driver.h"

namespace {

// Counting callbacks stand in for a driver's DPC, work item and interrupt routines, and their
// totals tell held work from work that has run. The first test queues work from each source inside
// a CrashDumpScope, expects zero counts until the scope closes, then drains the machine and
// expects each piece to have run. The death test builds a fresh machine in the crash-dump mode for
// each forbidden call and matches the message it stops with.
std::atomic<int> g_dpcs{0}, g_work{0}, g_interrupts{0};

void CountDpc(PKDPC, PVOID, PVOID, PVOID) { g_dpcs++; }
void CountWork(PDEVICE_OBJECT, PVOID) { g_work++; }
BOOLEAN CountInterrupt(PKINTERRUPT, PVOID)
{
    g_interrupts++;
    return TRUE;
}

g7::MachineConfig TwoProcessors()
{
    g7::MachineConfig c;
    c.processors_per_group = {2};
    return c;
}

TEST(CrashDumpModeTest, OnlyTheDumpThreadRunsUntilTheModeEnds)
{
    g_dpcs = g_work = g_interrupts = 0;
    g7::Machine machine(TwoProcessors());
    g7::MachineScope scope(machine);
    g7test::TestDriver driver{u"qvcrash"};
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    KDPC dpc, timer_dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, CountDpc, nullptr);
    // Group 0, number 1: the hold has to cover a DPC aimed at a chosen processor too.
    PROCESSOR_NUMBER other{0, 1, 0};
    KeSetTargetProcessorDpcEx(&dpc, &other);
    KeInitializeDpc(&timer_dpc, CountDpc, nullptr);
    KeInitializeTimer(&timer);
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    {
        g7::CrashDumpScope crash(machine);
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -10'000;  // 1 ms
        KeSetTimer(&timer, due, &timer_dpc);
        IoQueueWorkItem(item, CountWork, DelayedWorkQueue, nullptr);
        // The routine itself returns TRUE, so FALSE here shows that it was held and not called.
        EXPECT_FALSE(g7::RunInterruptRoutine(CountInterrupt, nullptr, 6));
        // 50 stalls of 1000 microseconds make 50 ms, well past the timer's 1 ms, so a zero count
        // means the expiry is held, not that it is still to come.
        for (int i = 0; i < 50; i++) KeStallExecutionProcessor(1000);
        LARGE_INTEGER zero{};
        EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT) << "a poll is no wait";
        EXPECT_EQ(g_dpcs.load(), 0);
        EXPECT_EQ(g_work.load(), 0);
        EXPECT_EQ(g_interrupts.load(), 0);
        EXPECT_EQ(g7::CrashDumpHeldInterrupts(machine), 1u);
    }
    // Drain comes after the scope has closed, when the held work may run, and before the item is
    // freed, since a queued work item must not be freed.
    machine.Drain();
    EXPECT_EQ(g_dpcs.load(), 2) << "the DPC and the timer's";
    EXPECT_EQ(g_work.load(), 1);
    EXPECT_EQ(g_interrupts.load(), 1);
    IoFreeWorkItem(item);
    IoDeleteDevice(device);
}

TEST(CrashDumpModeDeathTest, TheDumpThreadNeitherWaitsNorTakesPool)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto crashed = [](auto call) {
        g7::Machine machine(TwoProcessors());
        g7::MachineScope scope(machine);
        g7::CrashDumpScope crash(machine);
        call();
    };
    EXPECT_DEATH(crashed([] {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10'000;
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    }), "KeWaitForSingleObject in the crash-dump mode");
    EXPECT_DEATH(crashed([] {
        LARGE_INTEGER interval;
        interval.QuadPart = -10'000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }), "KeDelayExecutionThread in the crash-dump mode");
    // The literal's characters lie in memory in reverse order, so 'pmuD' is reported as 'Dump'.
    EXPECT_DEATH(crashed([] { ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'pmuD'); }),
                 "pool allocation \\(tag 'Dump'\\) in the crash-dump mode");
}

}  // namespace
