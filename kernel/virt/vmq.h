// VMQ: the queues NDIS allocates for virtual machines' receive filters.
#pragma once

#include <ndis.h>

#include "nic/adapter.h"

// VMQ ids NDIS may allocate: 1..63 (0 is the default queue).
inline constexpr ULONG G7NIC_MAX_VMQ = 64;

// Queue states in which the queue's DPCs run and follow its processor.
inline constexpr LONG G7NIC_VMQ_STATE_ALLOCATED = 3;
inline constexpr LONG G7NIC_VMQ_STATE_READY = 4;

// One VMQ (tag 'vmqp').
// TODO(virtualization: the VM resource record and the rest of the queue's life; only the
// fields the OID layer reads and writes are here so far.)
typedef struct _G7NIC_VMQ_CTX {
    volatile LONG QueueState;  // locked reads and writes only
    ULONG NdisQueueId;
    ULONG LookaheadSize;
    ULONG QueueFlags;
    GROUP_AFFINITY RequestedAffinity;
    NicRespQue RxQueue;
    NicTxQue TxQueue;
} G7NIC_VMQ_CTX;

// Stops every allocated VMQ before the adapter powers down.
void G7Nic_VmqPowerDown(NicCtx* Adapter);
// Rebuilds every allocated VMQ after the adapter powered up.
void G7Nic_VmqPowerUp(NicCtx* Adapter);

// The VMQ record of NDIS queue QueueId, or NULL when no VMQ holds that id (including
// ids outside the table).
G7NIC_VMQ_CTX* G7Nic_GetVmqCtx(NicCtx* Adapter, ULONG QueueId);
// Test seam until the VMQ table exists: when set, G7Nic_GetVmqCtx answers through it.
extern G7NIC_VMQ_CTX* (*G7Nic_GetVmqCtxTestHook)(NicCtx* Adapter, ULONG QueueId);

// The VMQ OID handlers. Each sets the request's byte counts and returns an NDIS status.
// OID_RECEIVE_FILTER_ALLOCATE_QUEUE (method).
NDIS_STATUS G7Nic_AllocateVmq(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE (method).
NDIS_STATUS G7Nic_NICVMQAllocationComplete(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_FREE_QUEUE (set).
NDIS_STATUS G7Nic_NICFreeRxVMQ(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_SET_FILTER (method) outside NIC-switch mode.
NDIS_STATUS G7Nic_NICSetRxVMQFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_CLEAR_FILTER (set) outside NIC-switch mode.
NDIS_STATUS G7Nic_NICVMQClearFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
