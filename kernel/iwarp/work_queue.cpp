// Work queues: one kernel thread per queue.
#include "nic/trace_log.h"

#include "iwarp/work_queue.h"

#include "rdma/mem.h"
#include "rdma/sync.h"

// Runs work items one after another on a dedicated system thread. An enqueue links an item into a
// list under a spin lock, and the signalling form also sets the wake event; the thread clears the
// event, empties the list and waits again. A stop raises a flag that turns further items away,
// wakes the thread, waits for its exit and drains what is left in the caller's thread. Freeing a
// queue goes through the same stop first.
static constexpr ULONG kWorkQueueTag = RDMA_TAG("qw02");
static constexpr ULONG kWorkQueueNameTag = RDMA_TAG("wq01");

// Runs every queued item, including those queued while the pass runs.
static void _run_queued_works(workqueue_struct* wq)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&wq->lock, &lh);
    while (!IsListEmpty(&wq->works)) {
        PLIST_ENTRY link = RemoveHeadList(&wq->works);
        // Linking the entry to itself marks the item as not queued before its function runs, so
        // the function may queue it again or free it. The lock is dropped for the call because
        // _enqueue_work takes it.
        InitializeListHead(link);
        rdma_spin_unlock(&lh);
        work_struct* work = CONTAINING_RECORD(link, work_struct, entry);
        work->func(work);
        rdma_spin_lock(&wq->lock, &lh);
    }
    rdma_spin_unlock(&lh);
}

void worker_proc(PVOID context)
{
    auto* wq = (workqueue_struct*)context;
    do {
        NTSTATUS status = KeWaitForSingleObject(&wq->wake, Executive, KernelMode, FALSE, NULL);
        if (status != STATUS_SUCCESS)
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "KeWaitEvent returned error %d", (int)status);
        // Cleared before the list is emptied: an item signalled during the pass sets the event
        // again and the next wait returns at once. Clearing afterwards could erase that signal and
        // leave the item waiting.
        KeClearEvent(&wq->wake);
        _run_queued_works(wq);
    } while (ReadAcquire(&wq->stopping) == 0);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "shutting down workqueue thread for %s", wq->name);
    KeSetEvent(&wq->exited, 0, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

workqueue_struct* __create_workqueue(const char* name)
{
    if (name == NULL) name = "workqueue";
    auto* wq = (workqueue_struct*)rdma_zalloc(sizeof(workqueue_struct), kWorkQueueTag);
    if (wq == NULL) return NULL;
    SIZE_T length = strlen(name);
    wq->name = (PCHAR)rdma_zalloc(length + 1, kWorkQueueNameTag);
    if (wq->name == NULL) {
        rdma_free(wq, kWorkQueueTag);
        return NULL;
    }
    memcpy(wq->name, name, length + 1);

    KeInitializeEvent(&wq->wake, NotificationEvent, FALSE);
    KeInitializeEvent(&wq->exited, SynchronizationEvent, FALSE);
    InterlockedExchange(&wq->stopping, 0);
    KeInitializeSpinLock(&wq->lock);
    InitializeListHead(&wq->works);

    HANDLE handle;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, worker_proc, wq);
    if (!NT_SUCCESS(status)) {
        rdma_free(wq->name, kWorkQueueNameTag);
        rdma_free(wq, kWorkQueueTag);
        return NULL;
    }
    // The reference is kept until the queue stops, so that the stop can wait for the
    // thread itself to end: the exit event alone lets the queue (and the driver image)
    // go while the thread is still on its way out of worker_proc.
    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    // Creation still succeeds without the reference, because the thread already runs on wq. The
    // priority is then not raised, and the stop waits on the exit event alone.
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Error claiming reference on worker thread for wq %s",
                 wq->name);
    } else {
        wq->thread = (PKTHREAD)thread;
        KeSetPriorityThread((PKTHREAD)thread, LOW_REALTIME_PRIORITY);
    }
    ZwClose(handle);
    return wq;
}

void _enqueue_work(workqueue_struct* wq, work_struct* work)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&wq->lock, &lh);
    // Read under the lock: an item that passes this test is in the list before the final drain in
    // _stop_workqueue can take the lock.
    if (wq->stopping != 0) {
        rdma_spin_unlock(&lh);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Queing to a flushing wq %s!", wq->name);
        return;
    }
    if (work->entry.Flink == &work->entry) InsertTailList(&wq->works, &work->entry);
    rdma_spin_unlock(&lh);
}

void _enqueue_and_signal(workqueue_struct* wq, work_struct* work)
{
    _enqueue_work(wq, work);
    KeSetEvent(&wq->wake, 0, FALSE);
}

void _stop_workqueue(workqueue_struct* wq)
{
    if (wq == NULL) return;
    // Only the call that moves the flag from 0 to 1 goes on; a second gets 2 and returns without
    // waiting. A work item must not stop its own queue, as the worker would wait for its own exit.
    if (InterlockedIncrement(&wq->stopping) != 1) return;
    KeSetEvent(&wq->wake, 0, FALSE);
    KeWaitForSingleObject(&wq->exited, Executive, KernelMode, FALSE, NULL);
    if (wq->thread != NULL) {
        KeWaitForSingleObject(wq->thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(wq->thread);
        wq->thread = NULL;
    }
    _run_queued_works(wq);
}

void _free_workqueue(workqueue_struct* wq)
{
    if (wq == NULL) return;
    _stop_workqueue(wq);
    rdma_free(wq->name, kWorkQueueNameTag);
    rdma_free(wq, kWorkQueueTag);
}
