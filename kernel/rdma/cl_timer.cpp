// cl_timer: one-shot millisecond timers on a kernel timer and its DPC.
#include "rdma/cl_timer.h"

static void _cl_timer_dpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(arg1);
    UNREFERENCED_PARAMETER(arg2);
    auto* timer = (cl_timer*)context;
    // A stop may clear the deadline on another processor while this runs.
    InterlockedExchange64((LONG64 volatile*)&timer->timeout_time, 0);
    timer->pfn_callback(timer->context);
}

ULONG64 cl_get_time_stamp(void)
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    // Dividing the counter by (frequency / 1,000,000) needs a counter of at least 1 MHz;
    // a slower one is scaled the other way.
    if (frequency.QuadPart >= 1'000'000) return (ULONG64)counter.QuadPart / ((ULONG64)frequency.QuadPart / 1'000'000);
    return (ULONG64)counter.QuadPart * 1'000'000 / (ULONG64)frequency.QuadPart;
}

cl_status_t cl_timer_init(cl_timer* timer, cl_pfn_timer_callback_t callback, PVOID context)
{
    RtlZeroMemory(timer, sizeof(*timer));
    timer->pfn_callback = callback;
    timer->context = context;
    KeInitializeTimer(&timer->timer);
    KeInitializeDpc(&timer->dpc, _cl_timer_dpc, timer);
    return CL_SUCCESS;
}

cl_status_t cl_timer_start(cl_timer* timer, ULONG ms)
{
    InterlockedExchange64((LONG64 volatile*)&timer->timeout_time, (LONG64)(cl_get_time_stamp() + (ULONG64)ms * 1000));
    LARGE_INTEGER due;
    due.QuadPart = -(LONGLONG)ms * 10'000;
    KeSetTimer(&timer->timer, due, &timer->dpc);
    return CL_SUCCESS;
}

BOOLEAN cl_timer_stop(cl_timer* timer)
{
    BOOLEAN pending = KeCancelTimer(&timer->timer);
    InterlockedExchange64((LONG64 volatile*)&timer->timeout_time, 0);
    return pending;
}
