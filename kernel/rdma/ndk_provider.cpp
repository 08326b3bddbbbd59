// The NDK provider.
#include "rdma/ndk_provider.h"

#include "iwarp/driver_start.h"
#include "nic/adapter.h"

#ifdef G7_TEST_SEAMS
#include "rdma/ndk_provider_seams.h"

NTSTATUS (*G7Ndk_InitTestHook)(void) = NULL;
void (*G7Ndk_ExitTestHook)(void) = NULL;
NTSTATUS (*G7Ndk_AdapterInitTestHook)(NicCtx* Adapter) = NULL;
void (*G7Ndk_AdapterExitTestHook)(NicCtx* Adapter) = NULL;
#endif

NTSTATUS G7Ndk_Init(void)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_InitTestHook != NULL) return G7Ndk_InitTestHook();
#endif
    return xriw_driver_init() < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void G7Ndk_Exit(void)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_ExitTestHook != NULL) {
        G7Ndk_ExitTestHook();
        return;
    }
#endif
    xriw_driver_exit();
}

NDIS_STATUS G7Ndk_OpenNDKAdapter(NDIS_HANDLE MiniportAdapterContext, PNDIS_OPEN_NDK_ADAPTER_PARAMETERS OpenParameters,
                                 struct _NDK_ADAPTER** pNdkAdapter)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OpenParameters);
    *pNdkAdapter = NULL;
    // TODO(NDK provider: the NDK adapter object and its dispatch table)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Ndk_CloseNDKAdapter(NDIS_HANDLE MiniportAdapterContext, struct _NDK_ADAPTER* NdkAdapter)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(NdkAdapter);
    // TODO(NDK provider: close the adapter object once its children are closed)
    return NDIS_STATUS_NOT_SUPPORTED;
}

xriw_uld_context* _PfUldInit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: FillUldInfo and xriw_uld_add)
    return NULL;
}

void _PfUldDeinit(NicCtx* Adapter)
{
    // No upper-layer context is ever made yet, so there is none to remove.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: release the user contexts and free the upper-layer context)
}

NTSTATUS G7Ndk_AdapterInit(NicCtx* Adapter)
{
#ifdef G7_TEST_SEAMS
    if (G7Ndk_AdapterInitTestHook != NULL) return G7Ndk_AdapterInitTestHook(Adapter);
#endif
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: ib file tables, CLIP table, DMA record, upper-layer context, bus
    // callbacks, IO-map use, packet-context list and dispatch tables)
    return STATUS_NOT_SUPPORTED;
}

void G7Ndk_AdapterExit(NicCtx* Adapter)
{
    if (Adapter->UldContext == NULL) return;
#ifdef G7_TEST_SEAMS
    if (G7Ndk_AdapterExitTestHook != NULL) {
        G7Ndk_AdapterExitTestHook(Adapter);
        return;
    }
#endif
    // TODO(NDK provider: the waits on the upper-layer context and the release of what the
    // start built)
}

void G7Ndk_Shutdown(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: stop the iWARP device, report NDK disabled and wait for the open
    // NDK adapters to close)
}

void G7Ndk_FillNdkCapabilities(NicCtx* Adapter)
{
    auto* caps = (PNDIS_NDK_CAPABILITIES)Adapter->NdkCapabilities;
    RtlZeroMemory(caps, G7NDK_CAPABILITIES_BLOCK_SIZE);
    caps->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    caps->Header.Revision = NDIS_NDK_CAPABILITIES_REVISION_1;
    caps->Header.Size = NDIS_SIZEOF_NDK_CAPABILITIES_REVISION_1;
    caps->NdkInfo = (struct _NDK_ADAPTER_INFO*)((PUCHAR)caps + G7NDK_CAPABILITIES_SIZE);
    // TODO(NDK provider: the counts from the iWARP device's attributes and the adapter
    // information behind the capabilities)
}

void SendPnpEventToEnableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: net PnP event 13 through NdisMNetPnPEvent)
}

void SendPnpEventToDisableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(NDK provider: net PnP event 14 through NdisMNetPnPEvent)
}
