// The NIC switch record of an adapter: allocated with the adapter context, its table
// of VPorts indexed by VPort id.
#pragma once

#include <ndis.h>
#include <ndis/switch_records.h>

inline constexpr ULONG G7NIC_MAX_VPORTS = 64;

inline constexpr ULONG G7NIC_MAX_VFS = 32;

typedef struct _G7NIC_VPORT_CTX G7NIC_VPORT_CTX;

// A virtual function of the NIC switch: its NDIS id and the VPort it is attached to.
// TODO(virtualization: the rest of the record OID_NIC_SWITCH_ALLOCATE_VF fills)
typedef struct _G7NIC_VF_CTX {
    ULONG VfId;
    ULONG VPortIndex;
    // What NDIS gave when it allocated the VF, and the VLAN the VF's traffic carries.
    NDIS_NIC_SWITCH_VF_PARAMETERS Params{};
    USHORT VlanId = 0;
} G7NIC_VF_CTX;

struct NicRespQue;
struct NicTxQue;

// Queue pairs a VPort can hold.
inline constexpr ULONG G7NIC_VPORT_MAX_QUEUE_PAIRS = 16;

// A VPort of the NIC switch. TODO(virtualization: the OIDs that create, set and delete
// VPorts fill this record and its queue pairs; its VI, RSS and NDK state are read by
// the dumps and the lower layer)
typedef struct _G7NIC_VPORT_CTX {
    NDIS_NIC_SWITCH_VPORT_PARAMETERS Params;
    G7NIC_VF_CTX* pVF;  // the attached virtual function, or NULL
    ULONG ViId;
    ULONG RssSize;
    LONG RssKeyIdx;
    UCHAR fvRssEnabled;
    UCHAR fQPairEnabled;
    UCHAR fPDEnabled;
    ULONG NdkState;
    ULONG Vin;
    ULONG ViVld;
    ULONG SmacIdx;
    // The queue pairs in use, in order: receive queue (its first free list with it) and
    // transmit queue; NULL when absent.
    NicRespQue* RxQueues[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    NicTxQue* TxQueues[G7NIC_VPORT_MAX_QUEUE_PAIRS];
} G7NIC_VPORT_CTX;

// TODO(virtualization: the switch parameters and the rest of the record that the NIC
// switch OIDs fill; the VPort table, the functions, their VLANs and each VPort's NDK
// state are known so far.)
typedef struct _G7NIC_VSWITCH_CTX {
    // Taken by whoever adds or removes a VPort or VF record, and by the dumps that read
    // them (zero, as the record is allocated, is a released lock).
    KSPIN_LOCK Lock;
    NDIS_NIC_SWITCH_PARAMETERS Params;  // the switch as NDIS created it
    G7NIC_VPORT_CTX* VPorts[G7NIC_MAX_VPORTS];
    G7NIC_VF_CTX* VfTable[G7NIC_MAX_VFS];  // by NDIS VF id
    USHORT VfVlanIds[G7NIC_MAX_VFS];
    UCHAR VPortNdkEnabled[G7NIC_MAX_VPORTS];  // the VPort's NDK block asked for NDK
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

struct NicTxQue;
struct NicRespQue;

// The queue pairs of VPort VPortId that the control device's tables and its coalescing
// request reach: for a VPort the host owns (none a virtual function is assigned to),
// each queue pair in use (its state flag 0x2 set), in order, up to Capacity; 0 for a
// VPort a virtual function owns, or for none.
// TODO(virtualization: the VPort record's attached function and queue pairs; no VPort
// exists until the NIC switch does)
ULONG G7Nic_VPortHostQueuePairs(NicCtx* Adapter, ULONG VPortId, NicTxQue** TxQueues, NicRespQue** RxQueues,
                                ULONG Capacity);
