// cl_timer: a one-shot millisecond timer whose callback runs in a DPC at DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

#include "rdma/cl_status.h"

typedef void (*cl_pfn_timer_callback_t)(PVOID context);

typedef struct _cl_timer {
    KTIMER timer;
    KDPC dpc;
    cl_pfn_timer_callback_t pfn_callback;
    PVOID context;
    // Microseconds on the performance-counter clock at which the timer fires; 0 while
    // it is not running.
    ULONG64 timeout_time;
} cl_timer;

// Clears the record and prepares the kernel timer and its DPC. Returns CL_SUCCESS.
cl_status_t cl_timer_init(cl_timer* timer, cl_pfn_timer_callback_t callback, PVOID context);
// Fires once after `ms` milliseconds; a running timer is restarted. Returns CL_SUCCESS.
cl_status_t cl_timer_start(cl_timer* timer, ULONG ms);
// Cancels the timer; TRUE when it was still pending.
BOOLEAN cl_timer_stop(cl_timer* timer);
// Microseconds on the performance-counter clock.
ULONG64 cl_get_time_stamp(void);
