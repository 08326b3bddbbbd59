// The NIC switch record of an adapter: allocated with the adapter context, its table
// of VPorts indexed by VPort id.
#pragma once

#include <ndis.h>
#include <ndis/switch_records.h>

inline constexpr ULONG G7NIC_MAX_VPORTS = 64;

inline constexpr ULONG G7NIC_MAX_VFS = 32;

typedef struct _G7NIC_VPORT_CTX G7NIC_VPORT_CTX;

// A virtual function of the NIC switch (pool tag 'g7vf', zeroed): what NDIS gave when
// it allocated the VF, as completed with its id and requestor id, and the receive
// filter NDIS moved onto the VF's VPort, parked here for the VF's own use.
typedef struct _G7NIC_VF_CTX {
    ULONG VfId;
    ULONG VPortIndex;  // the VPort the VF is attached to (set when that VPort is created)
    NDIS_NIC_SWITCH_VF_PARAMETERS Params;
    // The parked filter's parameters (tag 'vpfl'; NULL when none) and its VLAN id.
    PNDIS_RECEIVE_FILTER_PARAMETERS VfFilterParams;
    USHORT VlanId;
} G7NIC_VF_CTX;

#include "nic/adapter.h"

// Queue pairs a VPort can hold.
inline constexpr ULONG G7NIC_VPORT_MAX_QUEUE_PAIRS = 16;

// One queue pair of a host VPort: a receive queue (with its free lists) and the
// transmit queue whose egress updates it receives.
typedef struct _G7NIC_VPORT_QPAIR {
    NicRespQue RxQueue;
    NicTxQue TxQueue;
    // The PacketDirect ingress queue that stands in for RxQueue while PacketDirect owns
    // the VPort.
    USHORT PdIngressQueueId;
} G7NIC_VPORT_QPAIR;

// A VPort of the NIC switch (pool tag 'g7vp', zeroed). NDIS serialises the OIDs that
// change it; the receive DPCs and transmit selectors read it without a lock, which
// fQPairEnabled orders: set only once every pair runs, cleared before any goes.
typedef struct _G7NIC_VPORT_CTX {
    NDIS_NIC_SWITCH_VPORT_PARAMETERS Params;  // NumQueuePairs and VPortState are the live values
    G7NIC_VF_CTX* pVF;  // the attached virtual function, or NULL
    ULONG ViId;
    ULONG RssSize;
    LONG RssKeyIdx;
    // The power-down gave the bus back the VPort's own key index (a halt after it finds
    // no bus to give it to): the power-up takes one again.
    UCHAR OwnRssKeyGivenBack;
    UCHAR fvRssEnabled;
    volatile LONG fQPairEnabled;
    UCHAR fPDEnabled;
    ULONG NdkState;
    ULONG Vin;
    ULONG ViVld;
    ULONG SmacIdx;
    // The bus's VM resource behind the pairs' interrupts (commands 2 and 3).
    VbdChildRecord VmResource;
    G7NIC_VPORT_QPAIR QPairs[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    // The queue pairs in use, in order (the dumps and the control device read them):
    // the pairs' own queues once initialised, NULL when absent.
    NicRespQue* RxQueues[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    NicTxQue* TxQueues[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    // The RSS v2 state of the VPort: its processor entries (tag 'indt') seeded at
    // creation, and the blocks the RSS handlers keep.
    RssState Rss;
    // Hash & 127 -> queue-pair index, for the RSS transmit selector.
    UCHAR TxIndirection[128];
    // The PacketDirect provider opened on the VPort, or NULL.
    PVOID PdProvider;
    // Slots set or moved here while the state said activated but the pairs did not run
    // (a failed activation or pair-count rebuild): NDIS was told they steer, so they
    // start once the pairs run, not only the lowest as on a first activation.
    ULONG64 HeldBackFilters;
} G7NIC_VPORT_CTX;

// The NIC switch record (pool tag 'vswh', allocated and zeroed with the adapter).
typedef struct _G7NIC_VSWITCH_CTX {
    // Taken by whoever adds or removes a VPort or VF record, and by the dumps that read
    // them (zero, as the record is allocated, is a released lock).
    KSPIN_LOCK Lock;
    NDIS_NIC_SWITCH_PARAMETERS Params;  // the switch as NDIS created it
    ULONG DefaultVPortQueuePairs;       // the parameters' word at 548
    G7NIC_VPORT_CTX* VPorts[G7NIC_MAX_VPORTS];
    G7NIC_VF_CTX* VfTable[G7NIC_MAX_VFS];  // by NDIS VF id
    USHORT VfVlanIds[G7NIC_MAX_VFS];
    UCHAR VPortNdkEnabled[G7NIC_MAX_VPORTS];  // the VPort's NDK block asked for NDK
    // Moves, under Lock, whenever a VPort record or a VPort's queue pairs leave the
    // dumps' view: a dump that copied a record reads behind it only while this stands.
    ULONG ViewGeneration;
} G7NIC_VSWITCH_CTX;

struct NicCtx;

// The NIC switch and VPort OID handlers. Each sets the request's byte counts and
// returns an NDIS status.
// OID_NIC_SWITCH_CREATE_SWITCH (method): the switch and its default VPort 0.
NDIS_STATUS G7Nic_CreateVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_NIC_SWITCH_PARAMETERS (set).
NDIS_STATUS G7Nic_SetVSwitchParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_NIC_SWITCH_DELETE_SWITCH (set).
NDIS_STATUS G7Nic_DeleteVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_NIC_SWITCH_CREATE_VPORT (method).
NDIS_STATUS G7Nic_CreateVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_NIC_SWITCH_VPORT_PARAMETERS (set).
NDIS_STATUS G7Nic_SetVPortParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_NIC_SWITCH_DELETE_VPORT (set).
NDIS_STATUS G7Nic_DeleteVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_SET_FILTER (method) in NIC-switch mode, on the filter's VPort.
NDIS_STATUS G7Nic_SetVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_CLEAR_FILTER (set) in NIC-switch mode.
NDIS_STATUS G7Nic_ClearVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_RECEIVE_FILTER_MOVE_FILTER (set).
NDIS_STATUS G7Nic_MoveVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request);

// Deletes what NDIS left of the NIC switch at a halt: filters on VPorts, the VPorts
// with their queues and VIs, the VFs (given back to the bus), the default VPort.
// PASSIVE_LEVEL.
void G7Nic_VSwitchFreeAll(NicCtx* Adapter);
// The same without a command to the adapter or the bus (the queues' interrupts are
// disconnected, their memory and the records freed), for an adapter after a fatal error,
// a shutdown or a power-down: it runs its queues no more and NDIS's requests are refused.
void G7Nic_VSwitchReleaseAll(NicCtx* Adapter);

// Power-down of the switch's host VPorts, while the function still runs: their filters
// stop, their pairs and own VIs go back; the records stay. Power-up builds them again.
// PASSIVE_LEVEL, from the set-power request.
void G7Nic_VSwitchPowerDown(NicCtx* Adapter);
void G7Nic_VSwitchPowerUp(NicCtx* Adapter);

struct NicTxQue;
struct NicRespQue;

// The queue pairs of VPort VPortId that the control device's tables and its coalescing
// request reach: for a VPort the host owns (none a virtual function is assigned to),
// each queue pair in use (its state flag 0x2 set), in order, up to Capacity; 0 for a
// VPort a virtual function owns, or for none.
ULONG G7Nic_VPortHostQueuePairs(NicCtx* Adapter, ULONG VPortId, NicTxQue** TxQueues, NicRespQue** RxQueues,
                                ULONG Capacity);

// What the control device does with one queue pair while the pair's records cannot go.
typedef void G7NIC_QPAIR_VISIT(PVOID Context, NicTxQue* TxQueue, NicRespQue* RxQueue);
// Calls Visit, under the switch lock (DISPATCH_LEVEL), for the pairs of VPort VPortId that
// G7Nic_VPortHostQueuePairs answers, up to Limit; a VPort deleted or a pair torn down
// meanwhile is not reached. The number visited.
ULONG G7Nic_VisitVPortHostQueuePairs(NicCtx* Adapter, ULONG VPortId, G7NIC_QPAIR_VISIT* Visit, PVOID Context,
                                     ULONG Limit);
// The same for the VMQs whose queues run (none being built or freed), in queue-id order.
ULONG G7Nic_VisitVmqQueuePairs(NicCtx* Adapter, G7NIC_QPAIR_VISIT* Visit, PVOID Context, ULONG Limit);
