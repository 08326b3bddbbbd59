// PacketDirect.
#pragma once

#include <ndis.h>

struct NicCtx;

// Indicates the PacketDirect capabilities to NDIS (from NDIS 6.50); a failure fails the
// initialisation step that asked.
NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter);

// OID_PD_OPEN_PROVIDER (method) and OID_PD_CLOSE_PROVIDER (set).
NDIS_STATUS G7Nic_PDOpenProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_PDCloseProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request);

// The counters of one PacketDirect queue as the control device's statistics show them.
typedef struct _G7PD_QUEUE_COUNTERS {
    ULONG QueueId;
    ULONG VPortId;
    ULONG64 PktsSent;
    ULONG64 BytesSent;
    ULONG64 RecvPkts;
    ULONG64 RecvBytes;
} G7PD_QUEUE_COUNTERS;

// The PacketDirect transmit (or receive) queues of the provider open on VPort VPortId:
// their ids and counters, up to Capacity, each queue's live counters zeroed after the
// copy when Clear is set. The number of queues.
// TODO(PacketDirect: the provider's queues and counters; no provider exists yet)
ULONG G7PD_VPortQueueCounters(NicCtx* Adapter, ULONG VPortId, BOOLEAN Receive, G7PD_QUEUE_COUNTERS* Out,
                              ULONG Capacity, BOOLEAN Clear);
