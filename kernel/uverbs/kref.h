// Reference counts shared across the RDMA code, and the clearing of a timer record
// before its initialisation.
#pragma once

#include <wdm.h>

#include "rdma/cl_timer.h"

typedef struct _kref {
    volatile LONG refcount;
} kref;

void kref_init(kref* ref);
void kref_get(kref* ref);
// Drops one reference; the last one calls release(ref) and answers 1, else 0.
int kref_put(kref* ref, void (*release)(kref* ref));

// Clears the callback, context and deadline of a timer before cl_timer_init.
void cl_timer_construct(cl_timer* timer);
