// The NDK provider: the driver-wide start and stop of the RDMA side, the NDIS NDK
// provider handlers and the adapter's upper-layer context.
#pragma once

#include <ndis.h>

struct NicCtx;
typedef struct _xriw_uld_context xriw_uld_context;
typedef struct _tarnet_lower_layer_info tarnet_lower_layer_info;

// Driver-wide start of the iWARP module and the RDMA core, with the first adapter that
// takes the NDK provider reference: STATUS_SUCCESS, or STATUS_UNSUCCESSFUL when the
// start fails.
NTSTATUS G7Ndk_Init(void);
// Driver-wide stop, after the last adapter drops the reference.
void G7Ndk_Exit(void);

// --- The adapter's NDK side.

// The capabilities block NicCtx keeps (tag 'ndkc'): the 56-byte NDIS_NDK_CAPABILITIES
// followed by the NDK adapter information its NdkInfo points to (104 bytes for NDK 2.x).
inline constexpr ULONG G7NDK_CAPABILITIES_SIZE = 56;
inline constexpr ULONG G7NDK_ADAPTER_INFO_MAX_SIZE = 104;
inline constexpr ULONG G7NDK_CAPABILITIES_BLOCK_SIZE = G7NDK_CAPABILITIES_SIZE + G7NDK_ADAPTER_INFO_MAX_SIZE;

// Per-adapter NDK start (initialisation and power-up). STATUS_NOT_SUPPORTED when the
// adapter offers no NDK; any other failure leaves nothing behind.
NTSTATUS G7Ndk_AdapterInit(NicCtx* Adapter);
// Per-adapter NDK stop. Leaves the upper-layer context pointer for the caller to clear.
void G7Ndk_AdapterExit(NicCtx* Adapter);
// Orderly NDK stop at system shutdown.
void G7Ndk_Shutdown(NicCtx* Adapter);
// Fills the capabilities block at Adapter->NdkCapabilities (G7NDK_CAPABILITIES_BLOCK_SIZE
// bytes): header, counts and the information pointer into the same block.
void G7Ndk_FillNdkCapabilities(NicCtx* Adapter);
// Report NDK enabled or disabled to NDIS (net PnP events 13 and 14).
void SendPnpEventToEnableNdk(NicCtx* Adapter);
void SendPnpEventToDisableNdk(NicCtx* Adapter);

// The NDIS NDK provider handlers (registered from SetOptions).
OPEN_NDK_ADAPTER G7Ndk_OpenNDKAdapter;
CLOSE_NDK_ADAPTER G7Ndk_CloseNDKAdapter;

// The physical function's UldAdd and UldRemove operations: creates the adapter's
// upper-layer context and adds the iWARP lower layer (NULL when that fails), and removes
// them again.
xriw_uld_context* _PfUldInit(NicCtx* Adapter);
void _PfUldDeinit(NicCtx* Adapter);
// Fills the iWARP provider's lower-layer information from the adapter (also for each
// virtual function, by the PF-VF channel).
void FillUldInfo(NicCtx* Adapter, tarnet_lower_layer_info* Info);
