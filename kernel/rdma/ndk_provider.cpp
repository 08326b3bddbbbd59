// The NDK provider.
#include "rdma/ndk_provider.h"

#include "iwarp/driver_start.h"

NTSTATUS (*G7Ndk_InitTestHook)(void) = NULL;
void (*G7Ndk_ExitTestHook)(void) = NULL;

NTSTATUS G7Ndk_Init(void)
{
    if (G7Ndk_InitTestHook != NULL) return G7Ndk_InitTestHook();
    return xriw_driver_init() < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void G7Ndk_Exit(void)
{
    if (G7Ndk_ExitTestHook != NULL) {
        G7Ndk_ExitTestHook();
        return;
    }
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
