// Asynchronous events of the device's queues: completion-queue notifications from the
// RDMA ingress queues and error completions the firmware reports.
#pragma once

#include <wdm.h>

typedef struct _xriw_dev xriw_dev;

// A notification entry: the completion queue behind ingress queue `qid` has work
// (`index`, the entry index). Runs in the receive DPC; allocates nothing.
void xriw_ev_handler(xriw_dev* dev, ULONG qid, ULONG index);
// An asynchronous error completion (the whole FW6_MSG), on the work-queue thread.
void xriw_ev_dispatch(xriw_dev* dev, const UCHAR* msg);
