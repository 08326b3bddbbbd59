// The stress modes: seeded schedule perturbation and low resources. The same seed makes
// the same choices for the same calls; every point is reached; the rules hold under a
// perturbed schedule; low resources fail each kind at its rate, only for driver code.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/stress.h"
#include "g7_formats.h"
#include "g7bus.h"

namespace {

using g7::PerturbPoint;

// Filled in by CountingDpc and read by the test after a drain. The counters are atomic because
// DPCs may run on threads other than the test's. The plain processor field must be set before the
// first DPC is queued, since CountingDpc compares against it.
struct DpcProbe {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};  // DPCs of the probe running at once on its processor
    std::atomic<int> most_at_once{0};
    std::atomic<int> wrong_irql{0};
    std::atomic<int> wrong_processor{0};
    ULONG processor = 0;
};

void CountingDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* p = static_cast<DpcProbe*>(context);
    // The count includes this run, so a DPC running alone sees 1 and an overlap gives 2 or more.
    const int now = ++p->running;
    int most = p->most_at_once.load();
    // Raises the stored maximum without a lock. A failed exchange reloads most with the current
    // value, so the loop ends once this run's count is stored or another DPC has stored one at
    // least as high.
    while (now > most && !p->most_at_once.compare_exchange_weak(most, now)) {
    }
    if (KeGetCurrentIrql() != DISPATCH_LEVEL) p->wrong_irql++;
    if (KeGetCurrentProcessorNumberEx(nullptr) != p->processor) p->wrong_processor++;
    // Stretches the time between the increment and decrement of running, so that two overlapping
    // DPCs would be likely to see each other.
    for (int i = 0; i < 50; i++) YieldProcessor();
    p->running--;
    p->runs++;
}

// Records the order in which work items ran. next is both the count of runs and the next free
// slot, and it must go back to 0 before more than 64 runs pile up, because LoggingWork does not
// check the bound.
struct WorkLog {
    std::atomic<int> next{0};
    int order[64] = {};
};

// The context of one queued work item. Its address is handed to the worker, so the entry must stay
// in place until the queue has drained.
struct WorkEntry {
    WorkLog* log;
    int index;
    PIO_WORKITEM item;
};

void LoggingWork(PDEVICE_OBJECT, PVOID context)
{
    auto* e = static_cast<WorkEntry*>(context);
    // The atomic increment gives each run a slot of its own, so workers running together never
    // write the same element. The elements themselves are plain ints, to be read after a drain.
    e->log->order[e->log->next++] = e->index;
}

// A fixed sequence of calls at every kernel point, from the calling thread (and the
// DPC threads and workers it sets going), on `machine`.
void KernelWorkload(g7::Machine& machine, int rounds)
{
    DRIVER_OBJECT driver{};
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    DpcProbe probe;
    // Must match the target set on the DPC below. Processor 1 is the second one, so the machine
    // passed in needs at least two.
    probe.processor = 1;
    KDPC dpc;
    KeInitializeDpc(&dpc, CountingDpc, &probe);
    KeSetTargetProcessorDpc(&dpc, 1);
    KTIMER timer;
    KeInitializeTimer(&timer);
    WorkLog log;
    WorkEntry entries[4];
    for (int i = 0; i < 4; i++) {
        entries[i] = {&log, i, IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver))};
        // A fatal assertion returns from the function it stands in, which therefore has to return
        // void; the calling test itself carries on.
        ASSERT_NE(entries[i].item, nullptr);
    }
    for (int r = 0; r < rounds; r++) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
        KeSetEvent(&event, 0, FALSE);
        KeClearEvent(&event);
        // A KDPC that is still queued is not queued a second time, so the drain that ends each
        // round is what lets this insert count again.
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        for (WorkEntry& e : entries) IoQueueWorkItem(e.item, LoggingWork, DelayedWorkQueue, &e);
        LARGE_INTEGER due;
        // A negative due time is relative to now. The timer is due after 1 ms and the clock then
        // moves 5 ms, so even with the 3 ms lateness one test allows it fires by 4 ms, within its
        // round.
        due.QuadPart = -g7::Milliseconds(1);
        KeSetTimer(&timer, due, nullptr);
        machine.Advance(g7::Milliseconds(5));
        // The DPC, the work entries and the log live on this stack frame and are reused each
        // round, so nothing may still be running when the log is reset or the function returns.
        machine.Drain();
        log.next = 0;
    }
    for (WorkEntry& e : entries) IoFreeWorkItem(e.item);
}

// Keeps the journal's order but drops the choices of other threads, whose number and order depend
// on how the host schedules them and so cannot be compared between runs. Entries with thread 0 are
// kept too.
std::vector<g7::PerturbChoice> OwnChoices(g7::Machine& machine, ULONG thread)
{
    std::vector<g7::PerturbChoice> own;
    for (const g7::PerturbChoice& c : g7::PerturbationJournal(machine))
        if (c.thread == thread || c.thread == 0) own.push_back(c);
    return own;
}

// The choices the test's thread (and the timers) drew for the workload under `seed`.
std::vector<g7::PerturbChoice> ChoicesFor(uint64_t seed)
{
    g7::MachineConfig config;
    config.processors_per_group = {2};
    g7::Machine machine(config);
    g7::PerturbationConfig perturb;
    perturb.seed = seed;
    // Half of the visits, on the scale where 1024 means every visit.
    perturb.rate = 512;
    // OwnChoices reads the journal, so it has to be on before the workload starts.
    perturb.journal = true;
    g7::StartPerturbation(machine, perturb);
    std::vector<g7::PerturbChoice> own;
    {
        g7::MachineScope scope(machine);
        KernelWorkload(machine, 16);
        own = OwnChoices(machine, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())));
    }
    EXPECT_TRUE(machine.Shutdown().empty());
    return own;
}

TEST(PerturbationTest, TheSameSeedMakesTheSameChoicesAndAnotherSeedOthers)
{
    const std::vector<g7::PerturbChoice> first = ChoicesFor(7);
    // Guards the comparisons below against passing on empty or tiny lists. A round has one lock
    // release, one event set, one DPC insert, four work-item inserts and one timer, so sixteen
    // rounds give 128 visits and 20 is a low floor.
    ASSERT_GT(first.size(), 20u);
    // The test's thread visits the spin-lock, event, DPC-queue and work-item-queue
    // points itself, and arms the timer.
    for (PerturbPoint point : {PerturbPoint::SpinLockRelease, PerturbPoint::EventSet, PerturbPoint::DpcQueue,
                               PerturbPoint::WorkItemQueue, PerturbPoint::TimerFire})
        EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const auto& c) { return c.point == point; }))
            << g7::PerturbPointName(point);
    // ChoicesFor builds a new machine each time, so the seed is the one input that differs between
    // these calls.
    EXPECT_EQ(ChoicesFor(7), first);
    EXPECT_NE(ChoicesFor(8), first);
}

TEST(PerturbationTest, EveryKernelPointIsReachedAndTheRulesStillHold)
{
    g7::MachineConfig config;
    config.processors_per_group = {4};
    config.worker_threads = 3;
    g7::Machine machine(config);
    g7::PerturbationConfig perturb;
    perturb.seed = 3;
    perturb.rate = 1024;  // every visit
    perturb.max_timer_lateness = g7::Milliseconds(3);
    g7::StartPerturbation(machine, perturb);
    {
        g7::MachineScope scope(machine);
        // DPCs from several threads at once to one processor: still one at a time
        // there, at DISPATCH_LEVEL.
        DpcProbe probe;
        probe.processor = 2;
        constexpr int kDpcs = 8;
        KDPC dpcs[kDpcs];
        for (KDPC& d : dpcs) {
            KeInitializeDpc(&d, CountingDpc, &probe);
            KeSetTargetProcessorDpc(&d, 2);
        }
        for (int round = 0; round < 20; round++) {
            for (KDPC& d : dpcs) KeInsertQueueDpc(&d, nullptr, nullptr);
            // Without a drain between rounds a DPC could still be queued when inserted again, and
            // the total of 20 * 8 = 160 runs below would come up short.
            machine.Drain();
        }
        EXPECT_EQ(probe.runs, 20 * kDpcs);
        // Exactly 1 shows both that DPCs ran and that no two overlapped.
        EXPECT_EQ(probe.most_at_once, 1);
        EXPECT_EQ(probe.wrong_irql, 0);
        EXPECT_EQ(probe.wrong_processor, 0);

        // Work items: each runs once, and some overtake others queued before them.
        DRIVER_OBJECT driver{};
        WorkLog log;
        WorkEntry entries[32];
        bool overtaken = false;
        // One round may happen to finish in order, so up to ten are tried and the loop stops at
        // the first that does not.
        for (int round = 0; round < 10 && !overtaken; round++) {
            for (int i = 0; i < 32; i++) {
                entries[i] = {&log, i, IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver))};
                ASSERT_NE(entries[i].item, nullptr);
            }
            for (WorkEntry& e : entries) IoQueueWorkItem(e.item, LoggingWork, DelayedWorkQueue, &e);
            machine.Drain();
            ASSERT_EQ(log.next, 32);
            std::vector<int> seen(log.order, log.order + 32);
            // Order has to be judged before the sort. A log of 1, 0, 2, ... is unsorted and counts
            // as overtaking; once sorted it must read 0 to 31, which shows that no item was lost
            // or run twice.
            overtaken = !std::is_sorted(seen.begin(), seen.end());
            std::sort(seen.begin(), seen.end());
            for (int i = 0; i < 32; i++) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
            for (WorkEntry& e : entries) IoFreeWorkItem(e.item);
            log.next = 0;
        }
        EXPECT_TRUE(overtaken);

        // A timer fires late, never early, and no later than the bound.
        KTIMER timer;
        KeInitializeTimer(&timer);
        bool late = false;
        for (int round = 0; round < 8; round++) {
            const g7::Ticks start = machine.Now();
            LARGE_INTEGER due;
            due.QuadPart = -g7::Milliseconds(10);
            KeSetTimer(&timer, due, nullptr);
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            const g7::Ticks took = machine.Now() - start;
            EXPECT_GE(took, g7::Milliseconds(10));
            // The 10 ms due time plus the 3 ms max_timer_lateness set above.
            EXPECT_LE(took, g7::Milliseconds(13));
            // A single late round of the eight is enough, since a perturbed timer may also draw no
            // delay.
            late = late || took > g7::Milliseconds(10);
        }
        EXPECT_TRUE(late);
        // Adds the spin-lock and event calls that the sections above do not make themselves, so
        // the count check below can cover those points.
        KernelWorkload(machine, 4);
    }
    const g7::PerturbationCounts counts = g7::PerturbationCountsOf(machine);
    for (int p = 0; p < g7::kPerturbPoints; p++) {
        // This test creates no adapter, so that point cannot be visited.
        if (static_cast<PerturbPoint>(p) == PerturbPoint::AdapterDelivery) continue;
        EXPECT_GT(counts.perturbed[p], 0u) << g7::PerturbPointName(static_cast<PerturbPoint>(p));
    }
    g7::StopPerturbation(machine);
    // Taken after the stop, as the baseline for the second workload. Visits are compared rather
    // than perturbations, so a stopped machine must not even count the points it passes.
    const g7::PerturbationCounts stopped = g7::PerturbationCountsOf(machine);
    {
        g7::MachineScope scope(machine);
        KernelWorkload(machine, 2);
    }
    const g7::PerturbationCounts after = g7::PerturbationCountsOf(machine);
    for (int p = 0; p < g7::kPerturbPoints; p++) EXPECT_EQ(after.visits[p], stopped.visits[p]);
    EXPECT_TRUE(machine.Shutdown().empty());
}

// The pattern of failures of `calls` allocations of test code under `seed`.
std::vector<bool> PoolFailures(uint64_t seed, uint32_t rate, int calls, g7::LowResourceCounts* counts)
{
    g7::Machine machine;
    g7::LowResourceConfig low;
    low.seed = seed;
    low.rate[static_cast<int>(g7::LowResource::Pool)] = rate;
    // The allocations below come from test code, which the default setting would spare.
    low.drivers_only = false;
    g7::StartLowResources(machine, low);
    std::vector<bool> failed;
    {
        g7::MachineScope scope(machine);
        for (int i = 0; i < calls; i++) {
            PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'tsTS');
            // Element i belongs to call i, so two vectors compare as patterns and not just as
            // totals. Successful blocks are freed at once, which keeps memory use from adding
            // failures of its own.
            failed.push_back(p == nullptr);
            if (p != nullptr) ExFreePoolWithTag(p, 'tsTS');
        }
    }
    *counts = g7::LowResourceCountsOf(machine);
    g7::StopLowResources(machine);
    EXPECT_TRUE(machine.Shutdown().empty());
    return failed;
}

TEST(LowResourcesTest, PoolFailsAtItsRateInThePatternOfTheSeed)
{
    g7::LowResourceCounts counts;
    const std::vector<bool> first = PoolFailures(11, 256, 2000, &counts);
    const auto failed = static_cast<uint64_t>(std::count(first.begin(), first.end(), true));
    const int pool = static_cast<int>(g7::LowResource::Pool);
    EXPECT_EQ(counts.calls[pool], 2000u);
    // Ties each null the caller saw to a counted failure, so none came from elsewhere.
    EXPECT_EQ(counts.failed[pool], failed);
    // A quarter, give or take.
    EXPECT_GT(failed, 400u);
    // A rate of 256 in 1024 over 2000 calls gives 500 expected failures with a standard deviation
    // of about 19, so the bounds lie some five deviations out on either side.
    EXPECT_LT(failed, 600u);
    g7::LowResourceCounts again;
    EXPECT_EQ(PoolFailures(11, 256, 2000, &again), first);
    EXPECT_NE(PoolFailures(12, 256, 2000, &again), first);
}

TEST(LowResourcesTest, WorkItemsBusCommandsAndMailboxCommandsFailAsTheirKindsSay)
{
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        g7::BusChild child;
        g7::LowResourceConfig low = g7::LowResourceConfig::Uniform(5, 1024);
        // Every other kind fails on each call; pool is left alone so that its failures cannot be
        // mistaken for those of the kind being checked.
        low.rate[static_cast<int>(g7::LowResource::Pool)] = 0;
        low.drivers_only = false;
        g7::StartLowResources(machine, low);
        DRIVER_OBJECT driver{};
        EXPECT_EQ(IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver)), nullptr);
        // A command that takes a resource fails for want of it; one that gives back, or
        // reads the bus's own state, never does.
        VbdCommandEntry entry = child.command_entry();
        VbdCmdBlock block{};
        EXPECT_EQ(entry(G7_ALLOC_VI, &block), g7::kBusENOMEM);
        // The zeroed block may well be refused for other reasons, so these two checks rule out
        // just the one error code.
        EXPECT_NE(entry(G7_FREE_VI, &block), g7::kBusENOMEM);
        EXPECT_NE(entry(G7_GET_PORT_STATUS, &block), g7::kBusENOMEM);
        // A mailbox command's answer never comes (a time-out) or the firmware refuses it.
        bool timed_out = false, refused = false;
        // At full rate each call fails, but the way it fails is drawn anew, so both results should
        // turn up within 32 tries.
        for (int i = 0; i < 32; i++) {
            const int r = entry(G7_FW_MAILBOX, &block);
            timed_out = timed_out || r == g7::kBusETIMEDOUT;
            refused = refused || r == g7::kBusENOMEM;
            EXPECT_TRUE(r == g7::kBusETIMEDOUT || r == g7::kBusENOMEM) << r;
        }
        EXPECT_TRUE(timed_out && refused);
        const g7::LowResourceCounts counts = g7::LowResourceCountsOf(machine);
        EXPECT_EQ(counts.failed[static_cast<int>(g7::LowResource::WorkItem)], 1u);
        // From G7_ALLOC_VI alone: the free and the status query must not add to the failures.
        EXPECT_EQ(counts.failed[static_cast<int>(g7::LowResource::BusCommand)], 1u);
        EXPECT_EQ(counts.failed[static_cast<int>(g7::LowResource::FirmwareCommand)], 32u);
        g7::StopLowResources(machine);
        // The same call that failed above now succeeds, which shows that the failure came from the
        // low-resource mode.
        PIO_WORKITEM item = IoAllocateWorkItem(reinterpret_cast<PDEVICE_OBJECT>(&driver));
        ASSERT_NE(item, nullptr);
        IoFreeWorkItem(item);
    }
    EXPECT_TRUE(machine.Shutdown().empty());
}

TEST(LowResourcesTest, ByDefaultOnlyADriverImagesCallsFail)
{
    g7::Machine machine;
    g7::StartLowResources(machine, g7::LowResourceConfig::Uniform(1, 1024));
    {
        g7::MachineScope scope(machine);
        PVOID p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, 'tsTS');
        ASSERT_NE(p, nullptr);
        ExFreePoolWithTag(p, 'tsTS');
    }
    // The test image's DriverEntry allocates its block and fails without it.
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(g7::DriverImage::Load(machine, G7_TEST_IMAGE, "g7testdrv", &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // Full rate, yet one failure: the test's own allocation above was spared, and the driver gave
    // up after its first.
    EXPECT_EQ(g7::LowResourceCountsOf(machine).failed[static_cast<int>(g7::LowResource::Pool)], 1u);
    g7::StopLowResources(machine);
    // Loading the same image on the same machine again also checks that the failed load left
    // nothing behind to block it.
    auto image = g7::DriverImage::Load(machine, G7_TEST_IMAGE, "g7testdrv", &status);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->Unload().empty());
    EXPECT_TRUE(machine.Shutdown().empty());
}

TEST(LowResourcesTest, ASilentFirmwareTimesOutEveryCommandUntilItComesBack)
{
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        g7::SimAdapterConfig config{};
        g7::SimAdapter adapter(machine, config);
        const ULONG id = G7NIC_FW_PARAM_MAX_OFLD_CONNS;
        ULONG value = 0;
        // Shows that the query works beforehand, so the time-outs that follow can be put down to
        // the silence.
        ASSERT_EQ(adapter.QueryFirmwareParams(1, &id, &value), 0);
        adapter.SetFirmwareSilent(true);
        EXPECT_EQ(adapter.QueryFirmwareParams(1, &id, &value), g7::kBusETIMEDOUT);
        uint8_t command[16] = {};
        uint8_t reply[64] = {};
        EXPECT_EQ(adapter.FirmwareMailbox(command, sizeof(command), reply), g7::kBusETIMEDOUT);
        uint8_t memory[8];
        EXPECT_EQ(adapter.ReadMemory(0, sizeof(memory), memory), g7::kBusETIMEDOUT);
        adapter.SetFirmwareSilent(false);
        // The same adapter object answers again, with no reset or rebuild in between.
        EXPECT_EQ(adapter.QueryFirmwareParams(1, &id, &value), 0);
        // The time-outs must not be recorded as faults. This has to be read while the adapter is
        // still in scope.
        EXPECT_TRUE(adapter.Faults().empty());
    }
    EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace
