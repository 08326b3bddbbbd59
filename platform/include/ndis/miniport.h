// The miniport driver's contract with NDIS: the handler types, the characteristics it
// registers, the optional PnP and NDK provider handlers, and the registration calls.
#pragma once

#include "ndis/types.h"

// Records that later parts of NDIS define in full; handlers pass pointers to them.
struct _NET_BUFFER_LIST;
struct _NDIS_OID_REQUEST;
struct _NDIS_RESTART_ATTRIBUTES;
struct _NDIS_PORT_AUTHENTICATION_PARAMETERS;
struct _NDIS_PCI_DEVICE_CUSTOM_PROPERTIES;
struct _NDIS_RESOURCE_LIST;
struct _NDK_ADAPTER;
typedef struct _NET_BUFFER_LIST* PNET_BUFFER_LIST;
typedef struct _NDIS_OID_REQUEST* PNDIS_OID_REQUEST;
typedef struct _NDIS_RESOURCE_LIST* PNDIS_RESOURCE_LIST;

// ---------------------------------------------------------------------------
// Parameters NDIS passes to the handlers.

typedef struct _NDIS_MINIPORT_INIT_PARAMETERS {
    // The Type, Revision and Size in the header tell the handler which fields are there, so check
    // them before reading a field that a later revision might add.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, revision 1
    ULONG Flags;
    PNDIS_RESOURCE_LIST AllocatedResources;
    NDIS_HANDLE IMDeviceInstanceContext;
    // The context the driver set up in its add-device handler. It links the adapter being
    // initialized to that earlier PnP work.
    NDIS_HANDLE MiniportAddDeviceContext;
    // A 4-byte index at offset 32. NetLuid needs 8-byte alignment, so 4 bytes of padding follow
    // and it starts at 40.
    NET_IFINDEX IfIndex;
    NET_LUID NetLuid;
    struct _NDIS_PORT_AUTHENTICATION_PARAMETERS* DefaultPortAuthStates;
    struct _NDIS_PCI_DEVICE_CUSTOM_PROPERTIES* PciDeviceCustomProperties;
} NDIS_MINIPORT_INIT_PARAMETERS, *PNDIS_MINIPORT_INIT_PARAMETERS;
#define NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 1
// Sizes are measured through the last field of a revision rather than with sizeof, so tail padding
// is not counted and fields appended later leave the value unchanged.
#define NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_INIT_PARAMETERS, PciDeviceCustomProperties)
// The 4-byte header and Flags fill 0 to 8, three pointers reach 32, IfIndex and its padding 40,
// NetLuid 48, and the last two pointers 64.
static_assert(NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1 == 64);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, MiniportAddDeviceContext) == 24);
static_assert(offsetof(NDIS_MINIPORT_INIT_PARAMETERS, IfIndex) == 32);

typedef struct _NDIS_MINIPORT_PAUSE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG PauseReason;
} NDIS_MINIPORT_PAUSE_PARAMETERS, *PNDIS_MINIPORT_PAUSE_PARAMETERS;
#define NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_PAUSE_PARAMETERS, PauseReason)
static_assert(NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1 == 12);

// Each reason has its own bit, so a handler can test PauseReason with a mask.
#define NDIS_PAUSE_NDIS_INTERNAL 0x00000001
#define NDIS_PAUSE_LOW_POWER 0x00000002
#define NDIS_PAUSE_BIND_PROTOCOL 0x00000004
#define NDIS_PAUSE_UNBIND_PROTOCOL 0x00000008
#define NDIS_PAUSE_ATTACH_FILTER 0x00000010
#define NDIS_PAUSE_DETACH_FILTER 0x00000020
#define NDIS_PAUSE_FILTER_RESTART_STACK 0x00000040
#define NDIS_PAUSE_MINIPORT_DEVICE_REMOVE 0x00000080

typedef struct _NDIS_MINIPORT_RESTART_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    struct _NDIS_RESTART_ATTRIBUTES* RestartAttributes;
    ULONG Flags;
} NDIS_MINIPORT_RESTART_PARAMETERS, *PNDIS_MINIPORT_RESTART_PARAMETERS;
#define NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1 1
// Here the result differs from sizeof: pointer alignment rounds the whole structure up to 24,
// while the revision ends after Flags at 20.
#define NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_RESTART_PARAMETERS, Flags)
// Header 4, padding 4, the pointer to 16, then Flags to 20.
static_assert(NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1 == 20);

// The values count up from 0 by position, ending with NdisHaltDeviceStopped at 6. NDIS and the
// driver exchange the number, so reordering or inserting a name would change what a halt handler
// sees.
typedef enum _NDIS_HALT_ACTION {
    NdisHaltDeviceDisabled,
    NdisHaltDeviceInstanceDeInitialized,
    NdisHaltDevicePoweredDown,
    NdisHaltDeviceSurpriseRemoved,
    NdisHaltDeviceFailed,
    NdisHaltDeviceInitializationFailed,
    NdisHaltDeviceStopped
} NDIS_HALT_ACTION, *PNDIS_HALT_ACTION;

// In the bug check case the system has already crashed, so a shutdown handler should do no more
// than quiet the hardware and must not wait or rely on other threads.
typedef enum _NDIS_SHUTDOWN_ACTION {
    NdisShutdownPowerOff,
    NdisShutdownBugCheck
} NDIS_SHUTDOWN_ACTION, *PNDIS_SHUTDOWN_ACTION;

// NdisDevicePnPEventMaximum is 7, the count of the events before it, and is a bound rather than an
// event to handle.
typedef enum _NDIS_DEVICE_PNP_EVENT {
    NdisDevicePnPEventQueryRemoved,
    NdisDevicePnPEventRemoved,
    NdisDevicePnPEventSurpriseRemoved,
    NdisDevicePnPEventQueryStopped,
    NdisDevicePnPEventStopped,
    NdisDevicePnPEventPowerProfileChanged,
    NdisDevicePnPEventFilterListChanged,
    NdisDevicePnPEventMaximum
} NDIS_DEVICE_PNP_EVENT, *PNDIS_DEVICE_PNP_EVENT;

typedef struct _NET_DEVICE_PNP_EVENT {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_PORT_NUMBER PortNumber;
    NDIS_DEVICE_PNP_EVENT DevicePnPEvent;
    // What this points to depends on DevicePnPEvent, so look at the event and at
    // InformationBufferLength before casting it.
    PVOID InformationBuffer;
    ULONG InformationBufferLength;
    // A byte array needs no alignment, so it starts right after the length at 28 and ends at 44.
    // The revision 1 size is therefore 44, although sizeof rounds up to 48.
    UCHAR NdisReserved[2 * sizeof(PVOID)];
} NET_DEVICE_PNP_EVENT, *PNET_DEVICE_PNP_EVENT;
#define NET_DEVICE_PNP_EVENT_REVISION_1 1
#define NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NET_DEVICE_PNP_EVENT, NdisReserved)
// The header, port number and event take 12 bytes, and 4 of padding align the pointer at 16.
static_assert(offsetof(NET_DEVICE_PNP_EVENT, InformationBuffer) == 16);

// ---------------------------------------------------------------------------
// Handler types, with the Windows signatures. MINIPORT_X is the function type a
// driver declares its handler with; the _HANDLER form is the pointer it registers.

typedef NDIS_STATUS(SET_OPTIONS)(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext);
// Another name for the same function type. NDIS calls this handler from inside
// NdisMRegisterMiniportDriver, so the driver should use the handle passed in here and not count on
// the one that registration returns.
typedef SET_OPTIONS MINIPORT_SET_OPTIONS;
typedef SET_OPTIONS* SET_OPTIONS_HANDLER;

// NdisMiniportHandle is NDIS's handle for the adapter. The MiniportAdapterContext that later
// handlers receive is the one the driver sets through its miniport attributes during this call. On
// failure the handler must release what it acquired itself, because NDIS does not call the halt
// handler for an adapter that failed to initialize.
typedef NDIS_STATUS(MINIPORT_INITIALIZE)(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                          PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);
typedef MINIPORT_INITIALIZE* MINIPORT_INITIALIZE_HANDLER;

// With no return value a halt cannot be refused: it has to undo what initialization did. After a
// surprise removal the hardware may no longer answer, so loops that wait on a register need a
// limit.
typedef VOID(MINIPORT_HALT)(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction);
typedef MINIPORT_HALT* MINIPORT_HALT_HANDLER;

// This handler gets the driver object and no NDIS handle, so the driver must have kept the handle
// from registration somewhere it can reach in order to deregister here.
typedef VOID(MINIPORT_UNLOAD)(PDRIVER_OBJECT DriverObject);
typedef MINIPORT_UNLOAD* MINIPORT_DRIVER_UNLOAD;

// The handler may return NDIS_STATUS_PENDING and finish later with NdisMPauseComplete. The pause
// is complete once outstanding receive lists have come back and pending sends have been completed.
typedef NDIS_STATUS(MINIPORT_PAUSE)(NDIS_HANDLE MiniportAdapterContext,
                                     PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);
typedef MINIPORT_PAUSE* MINIPORT_PAUSE_HANDLER;

// Starts data flow again after a pause or after initialization, which leaves the adapter paused.
// It may also pend, finishing with NdisMRestartComplete.
typedef NDIS_STATUS(MINIPORT_RESTART)(NDIS_HANDLE MiniportAdapterContext,
                                       PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);
typedef MINIPORT_RESTART* MINIPORT_RESTART_HANDLER;

// If this returns NDIS_STATUS_PENDING, the request stays with the driver until it calls
// NdisMOidRequestComplete. NDIS serializes these requests, so one that is never completed blocks
// those behind it.
typedef NDIS_STATUS(MINIPORT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
typedef MINIPORT_OID_REQUEST* MINIPORT_OID_REQUEST_HANDLER;

// NetBufferList is the head of a chain. There is no return value, so each list's outcome goes in
// its status and the list is handed back with NdisMSendNetBufferListsComplete, failures included.
typedef VOID(MINIPORT_SEND_NET_BUFFER_LISTS)(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferList,
                                              NDIS_PORT_NUMBER PortNumber, ULONG SendFlags);
typedef MINIPORT_SEND_NET_BUFFER_LISTS* MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER;

// The chain can combine lists from several receive indications, so walk it by Next and do not
// assume it matches one earlier call.
typedef VOID(MINIPORT_RETURN_NET_BUFFER_LISTS)(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                                ULONG ReturnFlags);
typedef MINIPORT_RETURN_NET_BUFFER_LISTS* MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER;

// CancelId is compared with the NetBufferListCancelId slot of the lists still queued. Matching
// lists are still completed in the usual way, with an aborted status.
typedef VOID(MINIPORT_CANCEL_SEND)(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);
typedef MINIPORT_CANCEL_SEND* MINIPORT_CANCEL_SEND_HANDLER;

// NDIS calls this periodically. Returning TRUE reports a hung adapter and leads NDIS to call the
// reset handler.
typedef BOOLEAN(MINIPORT_CHECK_FOR_HANG)(NDIS_HANDLE MiniportAdapterContext);
typedef MINIPORT_CHECK_FOR_HANG* MINIPORT_CHECK_FOR_HANG_HANDLER;

// Setting *AddressingReset to TRUE asks NDIS to send the packet filter, multicast addresses and
// similar settings again, for hardware that lost them in the reset.
typedef NDIS_STATUS(MINIPORT_RESET)(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset);
typedef MINIPORT_RESET* MINIPORT_RESET_HANDLER;

typedef VOID(MINIPORT_DEVICE_PNP_EVENT_NOTIFY)(NDIS_HANDLE MiniportAdapterContext,
                                                PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
typedef MINIPORT_DEVICE_PNP_EVENT_NOTIFY* MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER;

typedef VOID(MINIPORT_SHUTDOWN)(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction);
typedef MINIPORT_SHUTDOWN* MINIPORT_SHUTDOWN_HANDLER;

// RequestId identifies the pending request to cancel. The request may already have finished, so
// finding no match is a normal outcome.
typedef VOID(MINIPORT_CANCEL_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
typedef MINIPORT_CANCEL_OID_REQUEST* MINIPORT_CANCEL_OID_REQUEST_HANDLER;

// Unlike regular OID requests, direct ones are not serialized by NDIS, so the handler may run
// alongside other requests and must protect state it shares with them.
typedef NDIS_STATUS(MINIPORT_DIRECT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest);
typedef MINIPORT_DIRECT_OID_REQUEST* MINIPORT_DIRECT_OID_REQUEST_HANDLER;

typedef VOID(MINIPORT_CANCEL_DIRECT_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId);
typedef MINIPORT_CANCEL_DIRECT_OID_REQUEST* MINIPORT_CANCEL_DIRECT_OID_REQUEST_HANDLER;

// The result must be ready on return: a synchronous request cannot pend, which is why it has no
// cancel handler beside it.
typedef NDIS_STATUS(MINIPORT_SYNCHRONOUS_OID_REQUEST)(NDIS_HANDLE MiniportAdapterContext,
                                                       PNDIS_OID_REQUEST OidRequest);
typedef MINIPORT_SYNCHRONOUS_OID_REQUEST* MINIPORT_SYNCHRONOUS_OID_REQUEST_HANDLER;

// PnP handlers (optional, registered from SetOptions).
typedef NDIS_STATUS(MINIPORT_ADD_DEVICE)(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext);
typedef MINIPORT_ADD_DEVICE* MINIPORT_ADD_DEVICE_HANDLER;

// Takes the add-device context, not the adapter context, as do the two handlers below. They belong
// to the device's PnP lifetime, which begins before initialization and outlasts halt.
typedef VOID(MINIPORT_REMOVE_DEVICE)(NDIS_HANDLE MiniportAddDeviceContext);
typedef MINIPORT_REMOVE_DEVICE* MINIPORT_REMOVE_DEVICE_HANDLER;

typedef NDIS_STATUS(MINIPORT_FILTER_RESOURCE_REQUIREMENTS)(NDIS_HANDLE MiniportAddDeviceContext, PIRP Irp);
typedef MINIPORT_FILTER_RESOURCE_REQUIREMENTS* MINIPORT_FILTER_RESOURCE_REQUIREMENTS_HANDLER;

typedef NDIS_STATUS(MINIPORT_START_DEVICE)(NDIS_HANDLE MiniportAddDeviceContext, PIRP Irp);
typedef MINIPORT_START_DEVICE* MINIPORT_START_DEVICE_HANDLER;

// NDK provider handlers (optional, registered from SetOptions).
typedef struct _NDIS_OPEN_NDK_ADAPTER_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    struct {
        USHORT Major;
        USHORT Minor;
    } Version;  // the NDK version the consumer asks for
    NET_IFINDEX IfIndex;
} NDIS_OPEN_NDK_ADAPTER_PARAMETERS, *PNDIS_OPEN_NDK_ADAPTER_PARAMETERS;
// The 4-byte header and the two USHORT version numbers fill the first 8 bytes, so no padding is
// needed.
static_assert(offsetof(NDIS_OPEN_NDK_ADAPTER_PARAMETERS, IfIndex) == 8);

// On success the handler stores the opened adapter in *pNdkAdapter, and that same pointer comes
// back to CLOSE_NDK_ADAPTER.
typedef NDIS_STATUS(OPEN_NDK_ADAPTER)(NDIS_HANDLE MiniportAdapterContext,
                                       PNDIS_OPEN_NDK_ADAPTER_PARAMETERS OpenParameters,
                                       struct _NDK_ADAPTER** pNdkAdapter);
typedef OPEN_NDK_ADAPTER* OPEN_NDK_ADAPTER_HANDLER;

typedef NDIS_STATUS(CLOSE_NDK_ADAPTER)(NDIS_HANDLE MiniportAdapterContext, struct _NDK_ADAPTER* NdkAdapter);
typedef CLOSE_NDK_ADAPTER* CLOSE_NDK_ADAPTER_HANDLER;

// ---------------------------------------------------------------------------
// Miniport driver characteristics.

#define NDIS_INTERMEDIATE_DRIVER 0x00000001
#define NDIS_WDM_DRIVER 0x00000002

// The driver fills this in and passes it to NdisMRegisterMiniportDriver. Header.Revision and
// Header.Size must describe the same revision and suit the NDIS version given below, since they
// tell NDIS how many handler slots to read.
typedef struct _NDIS_MINIPORT_DRIVER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UCHAR MajorDriverVersion;
    UCHAR MinorDriverVersion;
    // Ends at 12. The pointers that follow need 8-byte alignment, so SetOptionsHandler starts at
    // 16.
    ULONG Flags;
    SET_OPTIONS_HANDLER SetOptionsHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandlerEx;
    MINIPORT_HALT_HANDLER HaltHandlerEx;
    MINIPORT_DRIVER_UNLOAD UnloadHandler;
    MINIPORT_PAUSE_HANDLER PauseHandler;
    MINIPORT_RESTART_HANDLER RestartHandler;
    MINIPORT_OID_REQUEST_HANDLER OidRequestHandler;
    MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER SendNetBufferListsHandler;
    MINIPORT_RETURN_NET_BUFFER_LISTS_HANDLER ReturnNetBufferListsHandler;
    MINIPORT_CANCEL_SEND_HANDLER CancelSendHandler;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandlerEx;
    MINIPORT_RESET_HANDLER ResetHandlerEx;
    MINIPORT_DEVICE_PNP_EVENT_NOTIFY_HANDLER DevicePnPEventNotifyHandler;
    MINIPORT_SHUTDOWN_HANDLER ShutdownHandlerEx;
    MINIPORT_CANCEL_OID_REQUEST_HANDLER CancelOidRequestHandler;
    // Revision 2 (NDIS 6.1 and later).
    MINIPORT_DIRECT_OID_REQUEST_HANDLER DirectOidRequestHandler;
    MINIPORT_CANCEL_DIRECT_OID_REQUEST_HANDLER CancelDirectOidRequestHandler;
    // Revision 3 (NDIS 6.80 and later).
    MINIPORT_SYNCHRONOUS_OID_REQUEST_HANDLER SynchronousOidRequestHandler;
} NDIS_MINIPORT_DRIVER_CHARACTERISTICS, *PNDIS_MINIPORT_DRIVER_CHARACTERISTICS;

#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 1
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 2
#define NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 3
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelOidRequestHandler)
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelDirectOidRequestHandler)
#define NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SynchronousOidRequestHandler)
// 15 handler pointers starting at 16 give 16 + 15 * 8 = 136. Revision 2 adds two for 152 and
// revision 3 one more for 160, so a new handler has to go at the end to keep the earlier offsets.
static_assert(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1 == 136);
static_assert(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2 == 152);
static_assert(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3 == 160);
static_assert(sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS) == 160);
static_assert(offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, Flags) == 8);
static_assert(offsetof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler) == 16);

// ---------------------------------------------------------------------------
// Optional handlers (NdisSetOptionalHandlers, called from SetOptions).

typedef struct _NDIS_MINIPORT_PNP_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, revision 1
    MINIPORT_ADD_DEVICE_HANDLER MiniportAddDeviceHandler;
    MINIPORT_REMOVE_DEVICE_HANDLER MiniportRemoveDeviceHandler;
    MINIPORT_FILTER_RESOURCE_REQUIREMENTS_HANDLER MiniportFilterResourceRequirementsHandler;
    MINIPORT_START_DEVICE_HANDLER MiniportStartDeviceHandler;
    // Coming after the pointers, this leaves 4 bytes of tail padding that the revision 1 size
    // leaves out: 8 + 4 * 8 + 4 = 44, against a sizeof of 48.
    ULONG Flags;
} NDIS_MINIPORT_PNP_CHARACTERISTICS, *PNDIS_MINIPORT_PNP_CHARACTERISTICS;
#define NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_MINIPORT_PNP_CHARACTERISTICS, Flags)
static_assert(NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1 == 44);

typedef struct _NDIS_NDK_PROVIDER_CHARACTERISTICS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_NDK_PROVIDER_CHARACTERISTICS, revision 1
    ULONG Flags;
    OPEN_NDK_ADAPTER_HANDLER OpenNDKAdapterHandler;
    CLOSE_NDK_ADAPTER_HANDLER CloseNDKAdapterHandler;
} NDIS_NDK_PROVIDER_CHARACTERISTICS, *PNDIS_NDK_PROVIDER_CHARACTERISTICS;
#define NDIS_NDK_PROVIDER_CHARACTERISTICS_REVISION_1 1
#define NDIS_SIZEOF_NDK_PROVIDER_CHARACTERISTICS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_NDK_PROVIDER_CHARACTERISTICS, CloseNDKAdapterHandler)
// Header and Flags share the first 8 bytes, and two handler pointers bring the size to 24 with no
// padding.
static_assert(NDIS_SIZEOF_NDK_PROVIDER_CHARACTERISTICS_REVISION_1 == 24);

// The members all begin with the header, so Header.Type can be read first to tell which record is
// present. One union carries one record, so a driver offering both PnP and NDK handlers calls
// NdisSetOptionalHandlers twice.
typedef union _NDIS_DRIVER_OPTIONAL_HANDLERS {
    NDIS_OBJECT_HEADER Header;
    NDIS_MINIPORT_PNP_CHARACTERISTICS MiniportPnPCharacteristics;
    NDIS_NDK_PROVIDER_CHARACTERISTICS NdkProviderCharacteristics;
} NDIS_DRIVER_OPTIONAL_HANDLERS, *PNDIS_DRIVER_OPTIONAL_HANDLERS;

// ---------------------------------------------------------------------------
// Registration.

NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle);
// Takes the handle that NdisMRegisterMiniportDriver stored. Call it from the unload handler, and
// also when DriverEntry fails after registration succeeded, because the unload handler does not
// run in that case.
VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);
// NdisHandle is the driver handle NDIS passed to SetOptions.
NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE NdisHandle, PNDIS_DRIVER_OPTIONAL_HANDLERS OptionalHandlers);
// The address of an NDIS routine by name, or NULL on a system without it.
PVOID NdisGetRoutineAddress(PNDIS_STRING NdisRoutineName);

// The device objects of an adapter's stack. Resource lists are not kept by this NDIS
// and come back NULL.
VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            struct _CM_RESOURCE_LIST** AllocatedResources,
                            struct _CM_RESOURCE_LIST** AllocatedResourcesTranslated);
