// Work items on the worker pool.
#include <gtest/gtest.h>

#include <atomic>

#include "g7/faults.h"
#include "g7/machine.h"

namespace {

// Runs work items on a simulated machine and checks the IRQL they run at, the arguments their
// routines get, and what is reported when an item is not freed or its routine returns at a raised
// level. A probe travels as the routine's context: the routine fills in its fields, and the test
// reads them once the item has run. Drain lets queued items finish, so the checks on the probe
// come after it.
struct WorkProbe {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    PVOID io_object = nullptr;
    PIO_WORKITEM item = nullptr;
    KEVENT done;
};

void Work(PDEVICE_OBJECT device, PVOID context)
{
    auto* p = static_cast<WorkProbe*>(context);
    p->irql = KeGetCurrentIrql();
    p->io_object = device;
    p->runs++;
    // Set last, so that a waiter woken by the event finds the other fields already written.
    KeSetEvent(&p->done, 0, FALSE);
}

void WorkEx(PVOID io_object, PVOID context, PIO_WORKITEM item)
{
    auto* p = static_cast<WorkProbe*>(context);
    p->io_object = io_object;
    p->item = item;
    p->runs++;
    KeSetEvent(&p->done, 0, FALSE);
}

class WorkItemTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    WorkProbe probe_;
    DRIVER_OBJECT driver_{};  // drivers pass their driver object as the I/O object
    void SetUp() override { KeInitializeEvent(&probe_.done, SynchronizationEvent, FALSE); }
};

TEST_F(WorkItemTest, QueuedFromDispatchLevelRunsAtPassiveLevel)
{
    PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver_));
    ASSERT_NE(item, nullptr);
    KIRQL old;
    // The item is queued at DISPATCH_LEVEL to show that the routine does not inherit the level of
    // its caller.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(item, Work, DelayedWorkQueue, &probe_);
    KeLowerIrql(old);
    KeWaitForSingleObject(&probe_.done, Executive, KernelMode, FALSE, nullptr);
    // The event is set inside the routine, so the wait above can end before the routine has
    // returned. The drain covers that gap before the item is queued again.
    machine_.Drain();
    EXPECT_EQ(probe_.irql.load(), PASSIVE_LEVEL);
    EXPECT_EQ(probe_.io_object, &driver_);
    // Once run it may be queued again.
    IoQueueWorkItem(item, Work, DelayedWorkQueue, &probe_);
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 2);
    IoFreeWorkItem(item);
}

TEST_F(WorkItemTest, InitializedItemInDriverMemoryPassesItselfToTheExRoutine)
{
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePool2(POOL_FLAG_NON_PAGED, IoSizeofWorkItem(), 'kroW'));
    IoInitializeWorkItem(&driver_, item);
    IoQueueWorkItemEx(item, WorkEx, DelayedWorkQueue, &probe_);
    machine_.Drain();
    EXPECT_EQ(probe_.item, item);
    EXPECT_EQ(probe_.io_object, &driver_);
    // An item initialized in the driver's own memory is uninitialized and its pool block freed
    // here; IoFreeWorkItem pairs with IoAllocateWorkItem.
    IoUninitializeWorkItem(item);
    ExFreePoolWithTag(item, 'kroW');
}

void DelayFiveSeconds(PDEVICE_OBJECT, PVOID context)
{
    LARGE_INTEGER interval;
    // Negative means relative to now; a positive value would be an absolute time.
    interval.QuadPart = -g7::Seconds(5);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    static_cast<WorkProbe*>(context)->runs++;
}

TEST_F(WorkItemTest, DrainWaitsForAWorkItemThatWaitsOnTime)
{
    PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver_));
    ULONGLONG start = KeQueryInterruptTime();
    IoQueueWorkItem(item, DelayFiveSeconds, DelayedWorkQueue, &probe_);
    machine_.Drain();
    EXPECT_EQ(probe_.runs.load(), 1);
    // Equality without tolerance holds because the machine's clock moves by the delay itself, not
    // by the real time the test takes.
    EXPECT_EQ(KeQueryInterruptTime() - start, static_cast<ULONGLONG>(g7::Seconds(5)));
    IoFreeWorkItem(item);
}

TEST_F(WorkItemTest, AllocationFailureIsInjectable)
{
    // The fault hits one call: the first allocation returns null and the next one succeeds.
    g7::InjectFault(machine_, "IoAllocateWorkItem");
    EXPECT_EQ(IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver_)), nullptr);
    PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver_));
    EXPECT_NE(item, nullptr);
    IoFreeWorkItem(item);
}

TEST(WorkItemVerifierTest, UnfreedWorkItemIsAFindingAndALeak)
{
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        DRIVER_OBJECT driver{};
        // The result is dropped on purpose. The one item then gives two findings, first as a work
        // item and then as the pool block behind it.
        IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver));
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].kind, "work item");
    EXPECT_EQ(findings[1].kind, "pool leak");
}

void LeaveRaised(PDEVICE_OBJECT, PVOID)
{
    KIRQL old;
    // The old level is not restored, so the routine returns at DISPATCH_LEVEL, which the death
    // test below expects to be caught.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
}

TEST(WorkItemDeathTest, RoutineReturningAtRaisedIrqlStopsTheMachine)
{
    EXPECT_DEATH(
        {
            g7::Machine machine;
            g7::MachineScope scope(machine);
            DRIVER_OBJECT driver{};
            PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver));
            IoQueueWorkItem(item, LeaveRaised, DelayedWorkQueue, nullptr);
            machine.Drain();
        },
        "work item routine .* returned at DISPATCH_LEVEL");
}

}  // namespace
