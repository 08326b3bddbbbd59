// Network PnP events a miniport raises towards NDIS and the protocols above it (NDK
// enable/disable and the like).
#pragma once

#include "ndis/types.h"

// Lays out the record a miniport passes to NdisMNetPnPEvent to raise a Plug and Play or power
// event. The event code and its buffer sit in an inner NET_PNP_EVENT, and an outer notification
// adds the object header, the port and, from revision 2, the NIC switch and VPort. The assertions
// pin each offset for 64-bit pointers, so a moved or resized field stops the build instead of
// shifting what NDIS reads.
typedef ULONG NDIS_NIC_SWITCH_ID, *PNDIS_NIC_SWITCH_ID;
typedef ULONG NDIS_NIC_SWITCH_VPORT_ID, *PNDIS_NIC_SWITCH_VPORT_ID;
#define NDIS_DEFAULT_SWITCH_ID ((NDIS_NIC_SWITCH_ID)0)
#define NDIS_DEFAULT_VPORT_ID ((NDIS_NIC_SWITCH_VPORT_ID)0)

// The values are part of the binary interface, so each is written out; a new code goes before
// NetEventMaximum, which follows the last one and is 23 here.
typedef enum _NET_PNP_EVENT_CODE {
    NetEventSetPower = 0,
    NetEventQueryPower = 1,
    NetEventQueryRemoveDevice = 2,
    NetEventCancelRemoveDevice = 3,
    NetEventReconfigure = 4,
    NetEventBindList = 5,
    NetEventBindsComplete = 6,
    NetEventPnPCapabilities = 7,
    NetEventPause = 8,
    NetEventRestart = 9,
    NetEventPortActivation = 10,
    NetEventPortDeactivation = 11,
    NetEventIMReEnableDevice = 12,
    NetEventNDKEnable = 13,
    NetEventNDKDisable = 14,
    NetEventFilterPreDetach = 15,
    NetEventBindFailed = 16,
    NetEventSwitchActivate = 17,
    NetEventAllowBindsAbove = 18,
    NetEventInhibitBindsAbove = 19,
    NetEventAllowStartFilter = 20,
    NetEventRequirePause = 21,
    NetEventUploadGftFlowEntries = 22,
    NetEventMaximum
} NET_PNP_EVENT_CODE, *PNET_PNP_EVENT_CODE;
static_assert(sizeof(NET_PNP_EVENT_CODE) == 4);

// The 4-byte NetEvent and BufferLength are each followed by 4 bytes of padding, because a
// pointer-sized member comes next. The four reserved arrays take 4 * 4 * 8 = 128 bytes, from 24 to
// 152.
typedef struct _NET_PNP_EVENT {
    NET_PNP_EVENT_CODE NetEvent;
    PVOID Buffer;  // event-specific; NDIS copies what it keeps
    ULONG BufferLength;
    ULONG_PTR NdisReserved[4];
    ULONG_PTR NdisProtocolReserved[4];
    ULONG_PTR NdisMiniportReserved[4];
    ULONG_PTR NdisFilterReserved[4];
} NET_PNP_EVENT, *PNET_PNP_EVENT;
static_assert(offsetof(NET_PNP_EVENT, Buffer) == 8);
static_assert(offsetof(NET_PNP_EVENT, BufferLength) == 16);
static_assert(offsetof(NET_PNP_EVENT, NdisReserved) == 24);
static_assert(sizeof(NET_PNP_EVENT) == 152);

#define NET_PNP_EVENT_NOTIFICATION_REVISION_1 1
#define NET_PNP_EVENT_NOTIFICATION_REVISION_2 2

typedef struct _NET_PNP_EVENT_NOTIFICATION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    NDIS_PORT_NUMBER PortNumber;
    NET_PNP_EVENT NetPnPEvent;
    ULONG NdisReserved;
    // Revision 2: the NIC switch and VPort the event is about.
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_NIC_SWITCH_VPORT_ID VPortId;
} NET_PNP_EVENT_NOTIFICATION, *PNET_PNP_EVENT_NOTIFICATION;
#define NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NET_PNP_EVENT_NOTIFICATION, NdisReserved)
// Ends at VPortId: 168 + 4 = 172. sizeof gives 176, since the pointers inside NetPnPEvent round
// the structure up to 8 bytes, so the two are not interchangeable.
#define NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_2 \
    NDIS_SIZEOF_OBJECT_THROUGH(NET_PNP_EVENT_NOTIFICATION, VPortId)
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, PortNumber) == 4);
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, NetPnPEvent) == 8);
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, SwitchId) == 164);
static_assert(offsetof(NET_PNP_EVENT_NOTIFICATION, VPortId) == 168);
static_assert(NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1 == 164);
static_assert(NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_2 == 172);

// PASSIVE_LEVEL. NDIS copies the event buffer before returning; the caller keeps the
// notification.
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE MiniportAdapterHandle, PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification);
