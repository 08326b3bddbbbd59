// VMQ: the receive queues NDIS allocates for virtual machines outside NIC-switch mode.
// Each VMQ holds a VM resource the bus grants, one ingress queue with one or two free
// lists (the second when NDIS asks for a lookahead split), one transmit queue, and the
// receive filters (slots of the adapter's receive-filter table) that steer MAC and VLAN
// traffic to its ingress queue.
//
// NDIS serialises the VMQ OIDs of an adapter; QueueState is the one field other paths
// (the receive DPC, the transmit selector, the queue-parameters OID) read, with locked
// operations.
#pragma once

#include <ndis.h>

#include "nic/adapter.h"

// VMQ ids NDIS may allocate: 1..63 (0 is the default queue).
inline constexpr ULONG G7NIC_MAX_VMQ = G7NIC_VMQ_TABLE_SIZE;

// QueueState.
inline constexpr LONG G7NIC_VMQ_STATE_NEW = 1;          // allocated; no queues, no filters
inline constexpr LONG G7NIC_VMQ_STATE_FILTERED = 2;     // filters saved, not started
inline constexpr LONG G7NIC_VMQ_STATE_ALLOCATED = 3;    // queues running, no filter
inline constexpr LONG G7NIC_VMQ_STATE_READY = 4;        // queues running, filters started
inline constexpr LONG G7NIC_VMQ_STATE_FREEING = 5;      // being freed
inline constexpr LONG G7NIC_VMQ_STATE_RELEASING = 6;    // VM resource being released

// One VMQ: NDIS memory of normal priority, tag 'vmqp', zeroed. The record is allocated
// at its fixed size; the fields below fit in it.
typedef struct _G7NIC_VMQ_CTX {
    volatile LONG QueueState;  // locked reads and writes only
    ULONG NdisQueueId;
    ULONG LookaheadSize;  // 0: no split
    ULONG QueueFlags;     // low 16 bits of the allocation's Flags
    GROUP_AFFINITY RequestedAffinity;
    VbdChildRecord VmResource;  // kind 2: the bus's VM resource (commands 2 and 3)
    NicRespQue RxQueue;         // VmqMacFilterBitmap: the slots that steer here
    NicTxQue TxQueue;
    // NDIS's suggested ring size, kept for a completion that builds the queue again.
    ULONG SuggestedElements;
} G7NIC_VMQ_CTX;
inline constexpr ULONG G7NIC_VMQ_CTX_SIZE = 5440;
inline constexpr ULONG G7NIC_VMQ_CTX_TAG = 'pqmv';  // "vmqp"
static_assert(sizeof(G7NIC_VMQ_CTX) <= G7NIC_VMQ_CTX_SIZE);
static_assert(offsetof(G7NIC_VMQ_CTX, RequestedAffinity) == 16 && offsetof(G7NIC_VMQ_CTX, VmResource) == 32);

// Minimum input sizes of the VMQ OIDs.
inline constexpr ULONG G7NIC_VMQ_ALLOCATE_MIN = 1084;
inline constexpr ULONG G7NIC_VMQ_COMPLETE_MIN = 20;
inline constexpr ULONG G7NIC_VMQ_FREE_MIN = 12;
inline constexpr ULONG G7NIC_VMQ_SET_FILTER_MIN = 36;
inline constexpr ULONG G7NIC_VMQ_CLEAR_FILTER_MIN = 16;

// Whether a VMQ's queues are built and running, neither being built nor torn down.
inline BOOLEAN G7Nic_VmqRunning(const G7NIC_VMQ_CTX* Vmq)
{
    const LONG state = ReadAcquire(&Vmq->QueueState);
    return state == G7NIC_VMQ_STATE_ALLOCATED || state == G7NIC_VMQ_STATE_READY;
}

// The VMQ record of NDIS queue QueueId, or NULL when no VMQ holds that id (including
// ids outside the table).
G7NIC_VMQ_CTX* G7Nic_GetVmqCtx(NicCtx* Adapter, ULONG QueueId);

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

// The inner steps, exposed for the OID handlers' tests.
NDIS_STATUS _NicAllocateVmq(NicCtx* Adapter, const NDIS_RECEIVE_QUEUE_PARAMETERS* Params);
BOOLEAN _NicValidGroupAffinity(const GROUP_AFFINITY* Affinity);
NDIS_STATUS _NicSetVMQRxFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length);
NDIS_STATUS _NicVMQClearRxFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS* Params);
NDIS_STATUS _NicFreeRxVMQ(NicCtx* Adapter, const NDIS_RECEIVE_QUEUE_FREE_PARAMETERS* Params);
// Starts (stops) the steering of every slot in the queue's filter bitmap, lowest first:
// 0, or STATUS_UNSUCCESSFUL (the first stop error) at the first failure.
NTSTATUS _NicStartVmqFilters(NicCtx* Adapter, NicRespQue* Queue);
NTSTATUS _NicStopVmqFilters(NicCtx* Adapter, NicRespQue* Queue);

// Stops every allocated VMQ before the adapter powers down: filters, queues and VM
// resources go, records, states and filter bitmaps stay. The first queue that cannot
// be disabled ends the walk with its status.
NTSTATUS G7Nic_VmqPowerDown(NicCtx* Adapter);
// Rebuilds every allocated VMQ after the adapter powered up. Filters whose MAC entry or
// filter ids cannot be had again drop out of their bitmap; any other failure ends the
// walk with its status.
NTSTATUS G7Nic_VmqPowerUp(NicCtx* Adapter);
// Frees every VMQ still allocated (the halt's safety net: NDIS frees its queues before
// a halt). PASSIVE_LEVEL.
void G7Nic_VmqFreeAll(NicCtx* Adapter);
// The same without a command to the adapter or the bus (the queues' interrupts are
// disconnected, their memory freed), for an adapter after a fatal error, a shutdown or a
// power-down: its queues run no more and NDIS's queue-free requests are refused.
void G7Nic_VmqReleaseAll(NicCtx* Adapter);
