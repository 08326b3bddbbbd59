// Miniport run-time handlers. No adapter initialises yet, so NDIS calls none of these;
// each fails rather than pretend to act on an adapter.
#include "nic/runtime.h"

NDIS_STATUS G7Nic_MpPause(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(PauseParameters);
    // TODO(run-time handlers: pause with the transmit and receive drain)
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS G7Nic_MpRestart(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(RestartParameters);
    // TODO(run-time handlers: restart)
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS G7Nic_MpResetEx(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    if (AddressingReset != NULL) *AddressingReset = FALSE;
    // TODO(run-time handlers: reset after a fatal bus error)
    return NDIS_STATUS_FAILURE;
}

BOOLEAN G7Nic_MpCheckForHangEx(NDIS_HANDLE MiniportAdapterContext)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    // TODO(run-time handlers: the hang check reads the device state)
    return FALSE;
}

VOID G7Nic_MpPnPEventNotify(NDIS_HANDLE MiniportAdapterContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(NetDevicePnPEvent);
    // TODO(run-time handlers: surprise removal)
}

VOID G7Nic_MpCancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(CancelId);
    // TODO(run-time handlers: ENTER and EXIT lines; sends run to completion)
}

VOID G7Nic_MpCancelOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(RequestId);
    // TODO(run-time handlers: ENTER and EXIT lines; OID requests run to completion)
}

VOID G7Nic_MpCancelDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(RequestId);
    // TODO(run-time handlers: ENTER and EXIT lines; direct OID requests run to completion)
}
