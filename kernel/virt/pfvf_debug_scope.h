// What a virtual function's debug request may look at: its own queues and its own RQT
// entries. The queue ids, RQT bases and indexes of such a request come from the guest.
#pragma once

#include <wdm.h>

struct NicCtx;
typedef struct _xriw_rdev xriw_rdev;

// Whether function VfId holds queue id QueueId (inside one of its queue-id blocks).
BOOLEAN PfVf_Pf_DebugOwnsQueue(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, ULONG QueueId);
// Whether entry Index of the RQT at Base lies inside an RQT range function VfId holds.
BOOLEAN PfVf_Pf_DebugOwnsRqtEntry(NicCtx* Adapter, ULONG VfId, ULONG Base, ULONG Index);
