// The NDK rows of the OID table: the adapter-state report OID_NDK_SET_STATE starts, and
// the connection and local-endpoint snapshots.
#pragma once

#include <ndis.h>

struct NicCtx;

// Queues the NDK enable (Enable non-zero) or disable report for the adapter (VPortId
// above 63) or a VPort; the outcome reaches NDIS through a work item. An enable while
// *NetworkDirect is 0 succeeds without doing anything. STATUS_INSUFFICIENT_RESOURCES
// when the work cannot be queued.
NTSTATUS G7Nic_QueueNdkAdapterStateChange(NicCtx* Adapter, UCHAR Enable, ULONG VPortId);
