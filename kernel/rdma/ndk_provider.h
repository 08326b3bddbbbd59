// The NDK provider: the driver-wide start and stop of the RDMA side, the NDIS NDK
// provider handlers and the adapter's upper-layer context.
//
// Test seam, until the RDMA core's start exists: G7Ndk_InitTestHook, when set, answers
// G7Ndk_Init in place of the driver-wide start (so a test can make the start succeed or
// fail), and G7Ndk_ExitTestHook, when set, is called by G7Ndk_Exit in place of the stop.
// Tests set them before the first adapter initialises and clear them afterwards.
#pragma once

#include <ndis.h>

struct NicCtx;
typedef struct _xriw_uld_context xriw_uld_context;

// Driver-wide start of the iWARP module and the RDMA core, with the first adapter that
// takes the NDK provider reference: STATUS_SUCCESS, or STATUS_UNSUCCESSFUL when the
// start fails.
NTSTATUS G7Ndk_Init(void);
// Driver-wide stop, after the last adapter drops the reference.
void G7Ndk_Exit(void);

extern NTSTATUS (*G7Ndk_InitTestHook)(void);
extern void (*G7Ndk_ExitTestHook)(void);

// The NDIS NDK provider handlers (registered from SetOptions).
OPEN_NDK_ADAPTER G7Ndk_OpenNDKAdapter;
CLOSE_NDK_ADAPTER G7Ndk_CloseNDKAdapter;

// The physical function's UldAdd and UldRemove operations: creates the adapter's
// upper-layer context and adds the iWARP lower layer (NULL when that fails), and removes
// them again.
xriw_uld_context* _PfUldInit(NicCtx* Adapter);
void _PfUldDeinit(NicCtx* Adapter);
