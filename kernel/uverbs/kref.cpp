// Reference counts and the clearing of a timer record.
#include "uverbs/kref.h"

void kref_init(kref* ref) { InterlockedExchange(&ref->refcount, 1); }

void kref_get(kref* ref) { InterlockedIncrement(&ref->refcount); }

int kref_put(kref* ref, void (*release)(kref* ref))
{
    if (InterlockedDecrement(&ref->refcount) != 0) return 0;
    release(ref);
    return 1;
}

void cl_timer_construct(cl_timer* timer)
{
    timer->pfn_callback = NULL;
    timer->context = NULL;
    timer->timeout_time = 0;
}
