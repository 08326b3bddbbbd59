// Locks, sleeps, mutexes and semaphores as the RDMA core and the iWARP provider use
// them, on the kernel's own primitives.
#pragma once

#include <wdm.h>

// An in-stack queued spin lock taken in the form that suits the caller's IRQL: the
// DPC-level form when the caller already runs at DISPATCH_LEVEL, the raising form
// otherwise. The release uses the form the acquire chose.
typedef struct _RDMA_LOCK_HANDLE {
    KLOCK_QUEUE_HANDLE queue;
    BOOLEAN at_dpc_level;
} RDMA_LOCK_HANDLE, *PRDMA_LOCK_HANDLE;

inline void rdma_spin_lock(PKSPIN_LOCK lock, PRDMA_LOCK_HANDLE handle)
{
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        handle->at_dpc_level = TRUE;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(lock, &handle->queue);
    } else {
        handle->at_dpc_level = FALSE;
        KeAcquireInStackQueuedSpinLock(lock, &handle->queue);
    }
}

inline void rdma_spin_unlock(PRDMA_LOCK_HANDLE handle)
{
    if (handle->at_dpc_level)
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle->queue);
    else
        KeReleaseInStackQueuedSpinLock(&handle->queue);
}

// Delays the calling thread by `us` microseconds (PASSIVE_LEVEL; not alertable).
// Not named usleep: the host C library of this build declares that name.
void rdma_usleep(ULONG us);

// Kernel mutexes. The owning thread may acquire one again (the RDMA core relies on it);
// each acquire needs its release.
int mutex_init(PKMUTEX m);
void mutex_acquire(PKMUTEX m);
void mutex_release(PKMUTEX m);

// Semaphores with the limit 0x7fffffff. sema_down waits alertably: without a bound when
// `block` is non-zero, as a poll otherwise; it returns the wait status
// (STATUS_SUCCESS when a count was taken, STATUS_TIMEOUT for a poll that found none).
int sema_init(PKSEMAPHORE s, LONG count);
NTSTATUS sema_down(PKSEMAPHORE s, UCHAR block);
void sema_up(PKSEMAPHORE s);
