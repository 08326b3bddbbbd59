// The user object: how the driver holds each verbs object a process created through its
// verbs file (PD, AH, MR, MW, CQ, QP, SRQ), found by the small handle the process knows.
#pragma once

#include <wdm.h>

#include "rdma/verbs.h"
#include "uverbs/kref.h"

// Zero-filled at allocation; the head of the larger records of CQs, QPs, SRQs and MRs.
typedef struct _ib_uobject {
    ULONG64 user_handle;   // the process's value (CQ, QP, SRQ, AH); 0 for PD, MR, MW
    ib_ucontext* context;  // the user context the object belongs to
    PVOID object;          // the kernel object (ib_pd, ib_cq, ib_qp, ...)
    LIST_ENTRY list;       // on the context's list of its kind
    int id;                // the handle, from the id table of its kind
    kref ref;              // 1 at creation; each lookup takes one
    KSEMAPHORE lock;       // count 1: held by the creator until published, then by each user
    int live;              // lookups fail while 0
    ULONG tag;             // the pool tag of the whole record, for its free
} ib_uobject;

// The user context of an object made for a process; NULL for a kernel consumer's
// (no user object).
inline ib_ucontext* ib_uobject_context(PVOID uobject)
{
    return uobject != NULL ? ((ib_uobject*)uobject)->context : NULL;
}
