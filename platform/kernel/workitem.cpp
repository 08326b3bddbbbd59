// I/O work items: queued to the machine's worker pool and run at PASSIVE_LEVEL.
#include "core.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "stress_hooks.h"

using namespace g7;

namespace {

// Queues driver callbacks and runs them on the machine's worker threads. An item is first set up
// by IoAllocateWorkItem or IoInitializeWorkItem, which stamp the magic that CheckedItem tests
// later. Both queueing calls go through Queue, which stores the routine in the item and links it
// into work_queue; WorkerThreadBody unlinks it and calls the routine with the lock released. The
// queue, the set of live items and the running count are guarded by the machine's clock lock. An
// item must be off the queue before it is freed or uninitialized.
constexpr ULONG kWorkItemMagic = 0x6b4f5749;  // "IWOk"
constexpr ULONG kWorkItemTag = 'kWoI';

IO_WORKITEM* CheckedItem(PIO_WORKITEM item, const char* call)
{
    if (item == nullptr || item->magic != kWorkItemMagic)
        BugCheck(kDriverVerifierDetectedViolation, "%s on %p, which is not an initialized work item", call,
                 static_cast<void*>(item));
    return item;
}

// Wake test for an idle worker. It has to agree with the test at the top of the loop in
// WorkerThreadBody: if it were stricter, a worker could sleep past runnable work; if looser, it
// would wake only to block again.
bool WorkAvailable(void* context)
{
    auto* m = static_cast<MachineState*>(context);
    return (!m->work_queue.empty() && !InCrashDump(*m)) || m->stopping;
}

void Queue(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routine_ex, PVOID context,
           const char* call)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, call);
    CheckedItem(item, call);
    MachineState& m = *item->machine;
    _KTHREAD* t = CurrentThreadOrNull();
    const PerturbDraw perturbed = PerturbDrawAt(t, PerturbPoint::WorkItemQueue);
    {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        // An item has one routine and one context slot, so queueing it twice would overwrite the
        // first request and link the item twice.
        if (item->queued)
            BugCheck(kDriverVerifierDetectedViolation, "%s of work item %p, which is already queued", call,
                     static_cast<void*>(item));
        // Exactly one of the two routine slots is passed in by the callers; the other is
        // overwritten with null, so an item can switch between the plain and the Ex form from one
        // use to the next.
        item->routine = routine;
        item->routine_ex = routine_ex;
        item->context = context;
        item->queued = TRUE;
        // Several workers take the items, so one queued later may run first: a perturbed
        // schedule puts it ahead of some that wait.
        const size_t waiting = m.work_queue.size();
        // The modulus keeps the result within 0 to waiting. With three items waiting and shifted
        // bits of 6, 6 % 4 = 2, so the item goes in before the last two; 3 would put it at the
        // front, 0 at the back.
        const size_t ahead = perturbed.perturbed ? static_cast<size_t>((perturbed.bits >> 20) % (waiting + 1)) : 0;
        m.work_queue.insert(m.work_queue.end() - static_cast<std::ptrdiff_t>(ahead), item);
        m.clock->SatisfyWaitersLocked();
    }
    PerturbYield(t, perturbed);
}

}  // namespace

namespace g7 {

void WorkerThreadBody(_KTHREAD* t)
{
    MachineState& m = *t->machine;
    Clock& clock = *m.clock;
    std::unique_lock<std::mutex> lk(clock.lock());
    for (;;) {
        // In the crash-dump mode no work item runs: they wait for its end.
        if (m.work_queue.empty() || (InCrashDump(m) && !m.stopping)) {
            // Once stopping is set, this branch is reached only with an empty queue. Items already
            // queued therefore still run before the worker leaves, even in the crash-dump mode.
            if (m.stopping) break;
            t->waiter.try_satisfy = WorkAvailable;
            t->waiter.context = &m;
            t->waiter.deadline = kNoDeadline;
            clock.Block(lk, t->waiter);
            continue;
        }
        IO_WORKITEM* item = m.work_queue.front();
        m.work_queue.pop_front();
        // The routine may queue the item again or free it, so nothing touches it after the call.
        item->queued = FALSE;
        // Copied while the lock is held: once it is released, the item may be queued again with
        // other values.
        PIO_WORKITEM_ROUTINE routine = item->routine;
        PIO_WORKITEM_ROUTINE_EX routine_ex = item->routine_ex;
        PVOID io_object = item->io_object;
        PVOID context = item->context;
        m.work_running++;
        lk.unlock();
        PerturbVisit(t, PerturbPoint::WorkItemRun);
        // Only the Ex form receives the item itself, which lets such a routine free or requeue it.
        if (routine_ex)
            routine_ex(io_object, context, item);
        else
            routine(static_cast<PDEVICE_OBJECT>(io_object), context);
        const void* code = routine_ex ? reinterpret_cast<const void*>(routine_ex) : reinterpret_cast<const void*>(routine);
        if (t->irql != PASSIVE_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "work item routine %p returned at %s", code, IrqlName(t->irql));
        // The worker thread is reused for the next item, so anything left held here would leak
        // into an unrelated routine.
        if (t->spin_locks_held != 0 || t->mutexes_held != 0 || t->critical_region != 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "work item routine %p returned holding %d spin lock(s), %d mutex(es), %d critical region(s)", code,
                     t->spin_locks_held, t->mutexes_held, t->critical_region);
        // The count drops only after the checks, and the waiters are looked at again under the
        // same lock that changed it.
        lk.lock();
        m.work_running--;
        clock.SatisfyWaitersLocked();
    }
}

}  // namespace g7

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateWorkItem");
    // Both failure sources give the caller the same null as a real shortage of pool, before
    // anything is allocated.
    if (ShouldFail("IoAllocateWorkItem") || LowResourceFails(LowResource::WorkItem, __builtin_return_address(0)))
        return nullptr;
    auto* item = static_cast<IO_WORKITEM*>(
        PoolAllocate(false, sizeof(IO_WORKITEM), kWorkItemTag, true, nullptr, __builtin_return_address(0)));
    if (item == nullptr) return nullptr;
    MachineState& m = CurrentState();
    item->magic = kWorkItemMagic;
    item->allocated = TRUE;
    item->io_object = DeviceObject;
    item->machine = &m;
    item->owner = __builtin_return_address(0);
    std::lock_guard<std::mutex> lk(m.clock->lock());
    m.work_items.insert(item);
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeWorkItem");
    IO_WORKITEM* item = CheckedItem(IoWorkItem, "IoFreeWorkItem");
    // Storage given to IoInitializeWorkItem belongs to the caller and must not go to PoolFree; the
    // allocated flag tells the two kinds apart.
    if (!item->allocated)
        BugCheck(kDriverVerifierDetectedViolation, "IoFreeWorkItem of %p, which IoInitializeWorkItem set up",
                 static_cast<void*>(item));
    MachineState& m = *item->machine;
    {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        if (item->queued)
            BugCheck(kDriverVerifierDetectedViolation, "IoFreeWorkItem of %p while it is queued",
                     static_cast<void*>(item));
        m.work_items.erase(item);
    }
    // With the magic gone, CheckedItem rejects the item if it is used again while the memory still
    // holds this value.
    item->magic = 0;
    PoolFree(item, kWorkItemTag, __builtin_return_address(0));
}

void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    Queue(IoWorkItem, WorkerRoutine, nullptr, Context, "IoQueueWorkItem");
}

void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                       PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    Queue(IoWorkItem, nullptr, WorkerRoutine, Context, "IoQueueWorkItemEx");
}

ULONG IoSizeofWorkItem(void) { return sizeof(IO_WORKITEM); }

// Sets up an item in storage the caller owns. Everything is zeroed first, so the item starts
// unqueued; calling this on an item that is still queued would lose that state.
void IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem)
{
    MachineState& m = CurrentState();
    memset(IoWorkItem, 0, sizeof(*IoWorkItem));
    IoWorkItem->magic = kWorkItemMagic;
    IoWorkItem->allocated = FALSE;
    IoWorkItem->io_object = IoObject;
    IoWorkItem->machine = &m;
    IoWorkItem->owner = __builtin_return_address(0);
    std::lock_guard<std::mutex> lk(m.clock->lock());
    m.work_items.insert(IoWorkItem);
}

// Counterpart of IoInitializeWorkItem: it unregisters the item and clears the magic but leaves the
// storage to the caller. The item must be initialized again before its next use.
void IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem)
{
    IO_WORKITEM* item = CheckedItem(IoWorkItem, "IoUninitializeWorkItem");
    MachineState& m = *item->machine;
    std::lock_guard<std::mutex> lk(m.clock->lock());
    if (item->queued)
        BugCheck(kDriverVerifierDetectedViolation, "IoUninitializeWorkItem of %p while it is queued",
                 static_cast<void*>(item));
    m.work_items.erase(item);
    item->magic = 0;
}
