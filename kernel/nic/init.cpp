// Adapter initialisation.
#include "nic/init.h"

NDIS_STATUS G7Nic_MpInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                 PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters)
{
    UNREFERENCED_PARAMETER(NdisMiniportHandle);
    UNREFERENCED_PARAMETER(MiniportDriverContext);
    UNREFERENCED_PARAMETER(MiniportInitParameters);
    // TODO(adapter initialisation: the numbered steps and their unwind)
    return NDIS_STATUS_FAILURE;
}

NTSTATUS RegisterDeviceGenAttributes(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(adapter initialisation: current MAC and the general attributes)
    return STATUS_NOT_IMPLEMENTED;
}
