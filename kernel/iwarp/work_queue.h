// Work queues: one kernel thread per queue runs the work items queued to it, one at a
// time, in the order they were queued. The iWARP device's connection-manager queue
// ("iw_tarnet_%d") runs every CPL handler and expired endpoint timer.
#pragma once

#include <wdm.h>

struct _work_struct;
typedef void (*work_func_t)(struct _work_struct* work);

// Embedded in its owner. The link points to itself while the item is not queued.
typedef struct _work_struct {
    ULONG_PTR data;  // for the owner's use
    LIST_ENTRY entry;
    work_func_t func;
} work_struct;
static_assert(sizeof(work_struct) == 32);

typedef struct _workqueue_struct {
    PCHAR name;       // private copy (tag "wq01")
    PKTHREAD thread;  // referenced while the queue runs; NULL once stopped
    KEVENT wake;      // notification event: work was queued or the queue stops
    KEVENT exited;    // synchronization event: the thread's last act
    LONG stopping;    // 0 while running; set atomically
    KSPIN_LOCK lock;  // in-stack queued
    LIST_ENTRY works;
} workqueue_struct;
static_assert(offsetof(workqueue_struct, wake) == 16);
static_assert(offsetof(workqueue_struct, exited) == 40);
static_assert(offsetof(workqueue_struct, stopping) == 64);
static_assert(offsetof(workqueue_struct, lock) == 72);
static_assert(offsetof(workqueue_struct, works) == 80);
static_assert(sizeof(workqueue_struct) == 96);

// Prepares a work item that is not queued.
inline void INIT_WORK(work_struct* work, work_func_t func)
{
    work->data = 0;
    InitializeListHead(&work->entry);
    work->func = func;
}

// A queue with its thread running, or NULL. `name` NULL: "workqueue". PASSIVE_LEVEL.
workqueue_struct* __create_workqueue(const char* name);
// Queues the item unless the queue is stopping (the item is then dropped, with a
// trace) or the item is already queued. Any IRQL up to DISPATCH_LEVEL.
void _enqueue_work(workqueue_struct* wq, work_struct* work);
// _enqueue_work, then wakes the thread.
void _enqueue_and_signal(workqueue_struct* wq, work_struct* work);
// Stops the thread and runs what is still queued in the caller's thread. Only the first
// call does it; later calls return at once. PASSIVE_LEVEL.
void _stop_workqueue(workqueue_struct* wq);
// Stops the queue and frees it. PASSIVE_LEVEL.
void _free_workqueue(workqueue_struct* wq);
// The thread body.
void worker_proc(PVOID context);
