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

// The NDIS I/O work-item routine of the report; Context is the state-change record.
void _HandleNdkAdapterState(PVOID Context, NDIS_HANDLE WorkItem);

// Halt calls this before the adapter context goes: it waits (at PASSIVE_LEVEL, saying so
// every 5 seconds) until no queued state report still refers to the adapter.
void G7Nic_WaitNdkStateReports(NicCtx* Adapter);

// OID_NDK_CONNECTIONS and OID_NDK_LOCAL_ENDPOINTS queries, with the completion the
// query table uses (BytesWritten, BytesNeeded).
NDIS_STATUS G7Nic_QueryNdkConnections(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_QueryNdkLocalEndpoints(NicCtx* Adapter, PNDIS_OID_REQUEST Request);

// Fill the record in place with at most Capacity entries (two per connection or
// endpoint: one with port 5445 shown as 445, one as stored); the caller has zeroed the
// record's head and Capacity entries.
void _SnapshotNdkConnections(NicCtx* Adapter, PNDIS_NDK_CONNECTIONS Connections, ULONG Capacity);
void _SnapshotNdkLocalEndpoints(NicCtx* Adapter, PNDIS_NDK_LOCAL_ENDPOINTS Endpoints, ULONG Capacity);
