// DPCs: single queueing, per-processor targeting, importance, removal and flushing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "g7/hw.h"
#include "g7/machine.h"

namespace {

// Checks deferred procedure calls on a machine of two groups with two processors each. Most tests
// queue a routine that records its processor and IRQL in a shared probe, counts the run and then
// signals that it ran. With its block flag set it also keeps its processor busy until the test
// releases it, so the queue behind it can be examined while nothing there can run. Tests read the
// probe only after a wait, drain, flush or thread join has ordered them against the routine.
struct DpcProbe {
    std::atomic<int> runs{0};
    std::atomic<int> last_processor{-1};
    std::atomic<int> irql{-1};
    KEVENT ran;
    KEVENT release;
    std::atomic<bool> block{false};
    std::atomic<int> order_slot{0};
    int order[4] = {};
};

// The results are stored before the event is set, so a test woken by it reads the values of the
// run it waited for.
void Probe(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* p = static_cast<DpcProbe*>(context);
    p->irql = KeGetCurrentIrql();
    p->last_processor = static_cast<int>(KeGetCurrentProcessorNumberEx(nullptr));
    p->runs++;
    KeSetEvent(&p->ran, 0, FALSE);
    if (p->block) {
        // A DPC runs at DISPATCH_LEVEL, where a wait must have a zero timeout, so the routine
        // polls the event instead of sleeping on it.
        LARGE_INTEGER zero{};
        while (KeWaitForSingleObject(&p->release, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT)
            YieldProcessor();
    }
}

class DpcTest : public ::testing::Test {
protected:
    // Processor indexes run through the groups in order: group 0 holds 0 and 1, group 1 holds 2
    // and 3.
    g7::Machine machine_{[] {
        g7::MachineConfig c;
        c.processors_per_group = {2, 2};
        return c;
    }()};
    // Declared after the machine so that it is destroyed before it.
    g7::MachineScope scope_{machine_};
    DpcProbe probe_;
    KDPC dpc_;

    void SetUp() override
    {
        // This event resets itself, so one wait consumes one signal. The release event stays set
        // once signalled, so a later run that still finds the block flag set gets through too.
        KeInitializeEvent(&probe_.ran, SynchronizationEvent, FALSE);
        KeInitializeEvent(&probe_.release, NotificationEvent, FALSE);
        KeInitializeDpc(&dpc_, Probe, &probe_);
    }
};

TEST_F(DpcTest, RunsAtDispatchLevelOnItsTargetProcessorInEveryGroup)
{
    for (USHORT group = 0; group < 2; group++) {
        for (UCHAR number = 0; number < 2; number++) {
            PROCESSOR_NUMBER pn{group, number, 0};
            ASSERT_EQ(KeSetTargetProcessorDpcEx(&dpc_, &pn), STATUS_SUCCESS);
            ASSERT_TRUE(KeInsertQueueDpc(&dpc_, nullptr, nullptr));
            KeWaitForSingleObject(&probe_.ran, Executive, KernelMode, FALSE, nullptr);
            // Group 1, number 1 gives index 1 * 2 + 1 = 3.
            EXPECT_EQ(probe_.last_processor.load(), group * 2 + number);
            EXPECT_EQ(probe_.irql.load(), DISPATCH_LEVEL);
        }
    }
    // Group 1 has numbers 0 and 1 only, so number 2 names no processor.
    PROCESSOR_NUMBER bad{1, 2, 0};
    EXPECT_EQ(KeSetTargetProcessorDpcEx(&dpc_, &bad), STATUS_INVALID_PARAMETER);
}

TEST_F(DpcTest, QueuedDpcIsNotQueuedTwiceButMayBeQueuedAgainOnceRunning)
{
    probe_.block = true;
    KeSetTargetProcessorDpc(&dpc_, 1);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc_, nullptr, nullptr));
    KeWaitForSingleObject(&probe_.ran, Executive, KernelMode, FALSE, nullptr);
    // Running, so no longer queued: the next insert queues it behind itself.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc_, nullptr, nullptr));
    // The insert above is still pending behind the held run, so these two add nothing.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc_, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc_, nullptr, nullptr));
    probe_.block = false;
    KeSetEvent(&probe_.release, 0, FALSE);
    machine_.Drain();
    // Four inserts were tried and two accepted: the first, and the one made while the routine was
    // running.
    EXPECT_EQ(probe_.runs.load(), 2);
}

TEST_F(DpcTest, RemovedDpcDoesNotRunAndFlushWaitsForRunningOnes)
{
    DpcProbe blocker;
    KeInitializeEvent(&blocker.ran, SynchronizationEvent, FALSE);
    KeInitializeEvent(&blocker.release, NotificationEvent, FALSE);
    blocker.block = true;
    KDPC first;
    KeInitializeDpc(&first, Probe, &blocker);
    // Both DPCs target processor 2, so once the blocker runs there the other stays queued and can
    // still be removed.
    KeSetTargetProcessorDpc(&first, 2);
    KeSetTargetProcessorDpc(&dpc_, 2);
    KeInsertQueueDpc(&first, nullptr, nullptr);
    KeWaitForSingleObject(&blocker.ran, Executive, KernelMode, FALSE, nullptr);
    KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc_));
    // The first removal already took it off the queue, so there is nothing left to remove.
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc_));
    // The release must come before the flush, which waits for the running routine and would
    // otherwise never return. The flush also ends the use of the blocker and its KDPC, both on
    // this stack.
    KeSetEvent(&blocker.release, 0, FALSE);
    KeFlushQueuedDpcs();
    EXPECT_EQ(blocker.runs.load(), 1);
    EXPECT_EQ(probe_.runs.load(), 0);
}

struct OrderProbe {
    KEVENT release;
    std::atomic<int> next{0};
    // Filled in run order with the ids of the DPCs; -1 marks a slot no routine reached.
    int seen[3] = {-1, -1, -1};
};

// The KDPC is embedded so that the routine can get from the pointer it is given back to the whole
// record, without using the context.
struct OrderedDpc {
    KDPC dpc;
    OrderProbe* probe;
    int id;
};

// Id 0 is only the gate that holds the processor and takes no slot, so the array shows the order
// of the others. They share one target processor and so run one after another.
void Record(PKDPC dpc, PVOID, PVOID, PVOID)
{
    auto* o = CONTAINING_RECORD(dpc, OrderedDpc, dpc);
    if (o->id == 0) {
        LARGE_INTEGER zero{};
        while (KeWaitForSingleObject(&o->probe->release, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT)
            YieldProcessor();
        return;
    }
    o->probe->seen[o->probe->next++] = o->id;
}

TEST_F(DpcTest, HighImportanceDpcGoesToTheFrontOfTheQueue)
{
    OrderProbe probe;
    KeInitializeEvent(&probe.release, NotificationEvent, FALSE);
    OrderedDpc d[3];
    for (int i = 0; i < 3; i++) {
        d[i].probe = &probe;
        d[i].id = i;
        KeInitializeDpc(&d[i].dpc, Record, nullptr);
        KeSetTargetProcessorDpc(&d[i].dpc, 3);
    }
    KeSetImportanceDpc(&d[2].dpc, HighImportance);
    // The test need not wait for this one to start. Were it still queued, the high importance DPC
    // would go ahead of it as well, and the recorded order would still be 2, then 1.
    KeInsertQueueDpc(&d[0].dpc, nullptr, nullptr);  // blocks processor 3 until released
    KeInsertQueueDpc(&d[1].dpc, nullptr, nullptr);
    KeInsertQueueDpc(&d[2].dpc, nullptr, nullptr);
    KeSetEvent(&probe.release, 0, FALSE);
    machine_.Drain();
    EXPECT_EQ(probe.seen[0], 2);
    EXPECT_EQ(probe.seen[1], 1);
}

TEST_F(DpcTest, AffinityToAProcessorWaitsOutTheDpcRunningThere)
{
    probe_.block = true;
    KeSetTargetProcessorDpc(&dpc_, 2);
    KeInsertQueueDpc(&dpc_, nullptr, nullptr);
    KeWaitForSingleObject(&probe_.ran, Executive, KernelMode, FALSE, nullptr);
    std::atomic<bool> moved{false};
    std::thread mover([&] {
        // The new thread opens its own scope on the machine before it makes kernel calls.
        g7::MachineScope s(machine_);
        GROUP_AFFINITY affinity{}, previous{};
        affinity.Group = 1;
        affinity.Mask = 1;  // group 1, number 0: processor index 2
        KeSetSystemGroupAffinityThread(&affinity, &previous);
        moved = true;
        EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 2u);
        EXPECT_EQ(probe_.runs.load(), 1);
        KeRevertToUserGroupAffinityThread(&previous);
        EXPECT_EQ(KeGetCurrentProcessorNumberEx(nullptr), 0u);
    });
    // Gives the other thread many chances to move too early. If it has not been scheduled by then
    // the check below still passes, so slow scheduling cannot fail the test.
    for (int i = 0; i < 1000; i++) std::this_thread::yield();
    EXPECT_FALSE(moved.load()) << "the thread may not run on processor 2 while a DPC runs there";
    probe_.block = false;
    KeSetEvent(&probe_.release, 0, FALSE);
    mover.join();
    EXPECT_TRUE(moved.load());
}

// An interrupt service routine that queues a DPC, then holds the processor until the
// test lets it return.
struct HeldService {
    PKDPC dpc;
    BOOLEAN queued = FALSE;
    // 0 at the start, 1 once the interrupt routine has queued the DPC, 2 once the other processor
    // has made its attempt.
    std::atomic<int> stage{0};
};

BOOLEAN QueueAndHold(PKINTERRUPT, PVOID context)
{
    auto* s = static_cast<HeldService*>(context);
    s->queued = KeInsertQueueDpc(s->dpc, nullptr, nullptr);
    // Set after the insert, so the other thread's attempt comes second.
    s->stage = 1;
    while (s->stage.load() != 2) std::this_thread::yield();
    return TRUE;
}

// A DPC an interrupt queues for its own processor is queued under that processor's queue
// alone; another processor queueing the same (untargeted) DPC meanwhile must find it
// queued, or it would sit in two queues at once and run twice.
TEST_F(DpcTest, DpcAnInterruptQueuedIsNotQueuedAgainFromAnotherProcessor)
{
    HeldService service{&dpc_};
    std::atomic<int> other_processor{-1};
    // Starts true so that the final check passes only if the thread stored a refusal.
    std::atomic<bool> other_queued{true};
    std::thread elsewhere([&] {
        g7::MachineScope s(machine_);
        GROUP_AFFINITY affinity{}, previous{};
        affinity.Group = 0;
        affinity.Mask = 2;  // processor 1
        KeSetSystemGroupAffinityThread(&affinity, &previous);
        while (service.stage.load() != 1) std::this_thread::yield();
        other_processor = static_cast<int>(KeGetCurrentProcessorNumberEx(nullptr));
        other_queued = KeInsertQueueDpc(&dpc_, nullptr, nullptr) != FALSE;
        // Without this step the interrupt routine would spin forever.
        service.stage = 2;
        KeRevertToUserGroupAffinityThread(&previous);
    });
    // The interrupt level is above DISPATCH_LEVEL, so the DPC stays queued for as long as the
    // routine holds the processor.
    EXPECT_TRUE(g7::RunInterruptRoutine(QueueAndHold, &service, DISPATCH_LEVEL + 3));
    elsewhere.join();
    machine_.Drain();
    EXPECT_TRUE(service.queued);
    EXPECT_EQ(other_processor.load(), 1);
    EXPECT_FALSE(other_queued.load());
    EXPECT_EQ(probe_.runs.load(), 1);
    EXPECT_EQ(probe_.last_processor.load(), 0) << "the interrupted processor runs its interrupt's DPC";
}

TEST_F(DpcTest, WatchdogInformationIsWhatTheTestSet)
{
    KDPC_WATCHDOG_INFORMATION info{100, 60, 2000, 10, 0};
    g7::SetDpcWatchdogInformation(machine_, 1, info);
    g7::RunOnProcessor(machine_, 1, [] {
        KDPC_WATCHDOG_INFORMATION got{};
        EXPECT_EQ(KeQueryDpcWatchdogInformation(&got), STATUS_SUCCESS);
        EXPECT_EQ(got.DpcTimeLimit, 100u);
        EXPECT_EQ(got.DpcTimeCount, 60u);
        EXPECT_EQ(got.DpcWatchdogLimit, 2000u);
    });
    // The limits were set for processor 1 alone, so the query made outside it reads a zero limit.
    KDPC_WATCHDOG_INFORMATION other{};
    KeQueryDpcWatchdogInformation(&other);
    EXPECT_EQ(other.DpcTimeLimit, 0u);
}

// A DPC routine is entered at DISPATCH_LEVEL and has to return at that level.
void ReturnAtPassive(PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }

void ReturnHoldingLock(PKDPC, PVOID context, PVOID, PVOID)
{
    // This form of acquire leaves the IRQL alone, so the held lock is the only rule broken on
    // return.
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

using DpcDeathTest = DpcTest;

TEST_F(DpcDeathTest, RoutineThatLowersIrqlOrKeepsALockStopsTheMachine)
{
    // The statement runs in a child process, so the stop ends that process and the fixture's
    // machine here is untouched. The drain makes the routine run before the statement ends.
    EXPECT_DEATH(
        {
            KDPC d;
            KeInitializeDpc(&d, ReturnAtPassive, nullptr);
            KeInsertQueueDpc(&d, nullptr, nullptr);
            machine_.Drain();
        },
        "returned at PASSIVE_LEVEL");
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KDPC d;
            KeInitializeDpc(&d, ReturnHoldingLock, &lock);
            KeInsertQueueDpc(&d, nullptr, nullptr);
            machine_.Drain();
        },
        "returned holding 1 spin lock");
}

}  // namespace
