// The work-item pool: 140 entries made at resource allocation, each with a kernel work
// item for the adapter's PDO, so that deferred work never allocates.
#include "driver/work_items.h"

#include "driver/trace.h"

namespace {

void _Append(WorkItemQueue* queue, WorkItemEntry* entry)
{
    entry->next = nullptr;
    if (queue->tail != nullptr)
        queue->tail->next = entry;
    else
        queue->head = entry;
    queue->tail = entry;
    // Changed under the pool's lock, read without it by the stop's wait: atomic.
    InterlockedIncrement(&queue->count);
}

WorkItemEntry* _TakeHead(WorkItemQueue* queue)
{
    WorkItemEntry* entry = queue->head;
    if (entry == nullptr) return nullptr;
    queue->head = entry->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    InterlockedDecrement(&queue->count);
    entry->next = nullptr;
    return entry;
}

void _FreeEntry(WorkItemEntry* entry);
void _FreePool(iSCSIHBAExtension* extension);

void _CloseRunner(PDEVICE_OBJECT device, PVOID context)
{
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    WorkItemQueue* pool = &extension->workItems;
    for (;;) {
        bool freesPool = false;
        os_lock(__func__, pool->lock);
        WorkItemEntry* entry = extension->closesHead;
        if (entry != nullptr) {
            extension->closesHead = entry->next;
            if (extension->closesHead == nullptr) extension->closesTail = nullptr;
            entry->next = nullptr;
        } else {
            extension->closeRunnerBusy = 0;
            freesPool = extension->closeRunnerFreesPool != 0;
        }
        os_unlock(__func__, pool->lock);
        if (freesPool) {
            // The pool's free gave up waiting for this end: the pool is this runner's to
            // free, its own work item with it (nothing touches it after this routine).
            IoFreeWorkItem(extension->closeRunner);
            extension->closeRunner = nullptr;
            _FreePool(extension);
            return;
        }
        if (entry == nullptr) return;
        auto routine = reinterpret_cast<PIO_WORKITEM_ROUTINE>(entry->parameter2);
        entry->parameter2 = nullptr;
        routine(device, entry);  // puts the entry back, as a work item's does
    }
}

// A connection's close, queued behind those under way; the runner is started when none is.
void _RunClose(iSCSIHBAExtension* extension, WorkItemEntry* entry, PIO_WORKITEM_ROUTINE routine)
{
    if (extension->closeRunner == nullptr) {
        IoQueueWorkItem(entry->workItem, routine, DelayedWorkQueue, entry);
        return;
    }
    WorkItemQueue* pool = &extension->workItems;
    entry->parameter2 = reinterpret_cast<PVOID>(routine);
    entry->next = nullptr;
    os_lock(__func__, pool->lock);
    if (extension->closesTail != nullptr)
        extension->closesTail->next = entry;
    else
        extension->closesHead = entry;
    extension->closesTail = entry;
    const bool start = extension->closeRunnerBusy == 0;
    extension->closeRunnerBusy = 1;
    os_unlock(__func__, pool->lock);
    if (start) IoQueueWorkItem(extension->closeRunner, _CloseRunner, DelayedWorkQueue, extension);
}

void _FreeEntry(WorkItemEntry* entry)
{
    IoFreeWorkItem(entry->workItem);
    os_free(__func__, entry);
}

void _FreePool(iSCSIHBAExtension* extension)
{
    WorkItemQueue* pool = &extension->workItems;
    for (ULONG i = 0; i < ISER_WORK_ITEMS; i++) {
        os_lock(__func__, pool->lock);
        WorkItemEntry* entry = _TakeHead(pool);
        os_unlock(__func__, pool->lock);
        if (entry == nullptr) break;
        _FreeEntry(entry);
    }
    pool->lock = nullptr;
}

}  // namespace

NTSTATUS CreateAndInitializeWorkItems(iSCSIHBAExtension* extension)
{
    WorkItemQueue* pool = &extension->workItems;
    pool->lock = &pool->lockStorage;
    os_lock_init(__func__, pool->lock);
    pool->count = 0;
    pool->head = pool->tail = nullptr;
    for (ULONG i = 0; i < ISER_WORK_ITEMS; i++) {
        PIO_WORKITEM item = IoAllocateWorkItem(extension->PDO);
        if (item == nullptr) continue;
        auto* entry = static_cast<WorkItemEntry*>(os_alloc("CreateAndInitializeWorkItems", sizeof(WorkItemEntry), 0));
        if (entry == nullptr) {
            IoFreeWorkItem(item);
            continue;
        }
        entry->extension = extension;
        entry->workItem = item;
        os_lock(__func__, pool->lock);
        _Append(pool, entry);
        os_unlock(__func__, pool->lock);
    }
    extension->closesHead = extension->closesTail = nullptr;
    extension->closeRunnerBusy = 0;
    extension->closeRunnerFreesPool = 0;
    extension->closeRunner = IoAllocateWorkItem(extension->PDO);  // without it, closes run each on its own
    if (pool->count == static_cast<LONG>(ISER_WORK_ITEMS)) return STATUS_SUCCESS;
    QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "only %d of %u work items could be made", pool->count,
                 ISER_WORK_ITEMS);
    FreeAllWorkItems(extension);
    return STATUS_UNSUCCESSFUL;
}

void FreeAllWorkItems(iSCSIHBAExtension* extension)
{
    WorkItemQueue* pool = &extension->workItems;
    if (pool->lock == nullptr) return;
    if (extension->closeRunner != nullptr) {
        // Every entry is back: the runner has nothing left but to end, which it may not
        // have done yet.
        bool busy = true;
        for (ULONG ms = 0; ms < 1000; ms++) {
            LARGE_INTEGER step;
            step.QuadPart = -10'000LL;  // 1 ms
            os_lock(__func__, pool->lock);
            busy = extension->closeRunnerBusy != 0;
            // The last look: a runner still running keeps the pool, which a close ending
            // later gives its entry back to and the runner takes the lock of; its end
            // frees it.
            const bool last = ms + 1 == 1000;
            if (busy && last) extension->closeRunnerFreesPool = 1;
            os_unlock(__func__, pool->lock);
            if (!busy || last) break;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        if (busy) {
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER,
                         "a connection close never ended: the work items are left to its end");
            return;
        }
        IoFreeWorkItem(extension->closeRunner);
        extension->closeRunner = nullptr;
    }
    _FreePool(extension);
}

WorkItemEntry* GetWorkItemEntry(iSCSIHBAExtension* extension)
{
    WorkItemQueue* pool = &extension->workItems;
    os_lock(__func__, pool->lock);
    WorkItemEntry* entry = _TakeHead(pool);
    os_unlock(__func__, pool->lock);
    return entry;
}

void PutWorkItemEntry(iSCSIHBAExtension* extension, WorkItemEntry* entry)
{
    WorkItemQueue* pool = &extension->workItems;
    os_lock(__func__, pool->lock);
    os_socket* waiting = extension->waitingClosesHead;
    if (waiting != nullptr) {
        extension->waitingClosesHead = waiting->waiting_next;
        if (extension->waitingClosesHead == nullptr) extension->waitingClosesTail = nullptr;
        extension->waitingCloses--;
        waiting->waiting_next = nullptr;
    } else {
        _Append(pool, entry);
    }
    os_unlock(__func__, pool->lock);
    if (waiting == nullptr) return;
    // The entry goes straight to the oldest close that waited for one.
    entry->parameter1 = waiting->connection;
    entry->parameter2 = nullptr;
    _RunClose(extension, entry, waiting->waiting_routine);
}

void QueueConnectionWorkItem(iSCSIHBAExtension* extension, os_socket* osock, PIO_WORKITEM_ROUTINE routine)
{
    WorkItemQueue* pool = &extension->workItems;
    os_lock(__func__, pool->lock);
    WorkItemEntry* entry = _TakeHead(pool);
    if (entry == nullptr) {
        osock->waiting_next = nullptr;
        osock->waiting_routine = routine;
        if (extension->waitingClosesTail != nullptr)
            extension->waitingClosesTail->waiting_next = osock;
        else
            extension->waitingClosesHead = osock;
        extension->waitingClosesTail = osock;
        extension->waitingCloses++;
    }
    os_unlock(__func__, pool->lock);
    if (entry == nullptr) {
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "no work item free: close of connection %p waits",
                     static_cast<void*>(osock->connection));
        return;
    }
    entry->parameter1 = osock->connection;
    entry->parameter2 = nullptr;
    _RunClose(extension, entry, routine);
}

NTSTATUS AllocateAndQueueWorkItem(iSCSIHBAExtension* extension, PIO_WORKITEM_ROUTINE routine, PVOID parameter1,
                                  PVOID parameter2)
{
    WorkItemEntry* entry = GetWorkItemEntry(extension);
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    entry->parameter1 = parameter1;
    entry->parameter2 = parameter2;
    IoQueueWorkItem(entry->workItem, routine, DelayedWorkQueue, entry);
    return STATUS_SUCCESS;
}
