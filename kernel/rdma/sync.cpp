// Sleeps, mutexes and semaphores of the RDMA core.
#include "rdma/sync.h"

void rdma_usleep(ULONG us)
{
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in 100 ns units: 50 microseconds become -500. The
    // widening to signed 64 bits comes before the negation, which would otherwise wrap in 32
    // unsigned bits.
    interval.QuadPart = -(LONGLONG)us * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

int mutex_init(PKMUTEX m)
{
    KeInitializeMutex(m, 0);
    return 0;
}

void mutex_acquire(PKMUTEX m)
{
    while (KeWaitForSingleObject(m, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
    }
}

void mutex_release(PKMUTEX m) { KeReleaseMutex(m, FALSE); }

int sema_init(PKSEMAPHORE s, LONG count)
{
    KeInitializeSemaphore(s, count, 0x7fffffff);
    return 0;
}

NTSTATUS sema_down(PKSEMAPHORE s, UCHAR block)
{
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    // An alertable wait can also end without a count, so callers compare with STATUS_SUCCESS;
    // NT_SUCCESS would accept STATUS_TIMEOUT too.
    return KeWaitForSingleObject(s, Executive, KernelMode, TRUE, block ? NULL : &poll);
}

void sema_up(PKSEMAPHORE s) { KeReleaseSemaphore(s, 0, 1, FALSE); }
