// Miniport run-time handlers.
#include "nic/runtime.h"

#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/oid.h"
#include "nic/queue_teardown.h"
#include "nic/teardown.h"
#include "rdma/ndk_pause.h"
#include "rdma/ndk_provider.h"

namespace {

NicCtx* _Adapter(NDIS_HANDLE Context) { return static_cast<NicCtx*>(Context); }

}  // namespace

BOOLEAN G7Nic_WaitCtrlTxIdle(NicCtx* Adapter, ULONG Limit100us)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    ULONGLONG nextReport = KeQueryInterruptTime() + G7NIC_WAIT_REPORT_INTERVAL;
    for (ULONG steps = 0; InterlockedCompareExchange(&Adapter->CtrlTxRefCount, 0, 0) > 1; steps++) {
        // An adapter that is gone (a fatal error may come during the wait) completes
        // nothing more: its requests are freed with their queues.
        ULONG limit = Limit100us != 0 ? Limit100us : (G7Nic_AdapterGone(Adapter) ? G7NIC_GONE_CTRL_TX_WAIT_STEPS : 0);
        if (limit != 0 && steps >= limit) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                     "[nic%u] gave up waiting for control transmits, %d references held\n", n,
                     InterlockedCompareExchange(&Adapter->CtrlTxRefCount, 0, 0) - 1);
            return FALSE;
        }
        NdisMSleep(G7NIC_WAIT_STEP_US);
        if (KeQueryInterruptTime() >= nextReport) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                     "[nic%u] still waiting for control transmits, %d references held\n", n,
                     InterlockedCompareExchange(&Adapter->CtrlTxRefCount, 0, 0) - 1);
            nextReport += G7NIC_WAIT_REPORT_INTERVAL;
        }
    }
    return TRUE;
}

void G7Nic_IndicateStatus(NicCtx* Adapter, NDIS_STATUS Code, PVOID Buffer, ULONG BufferSize, PVOID RequestId)
{
    NDIS_STATUS_INDICATION indication;
    RtlZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = Adapter->AdapterHandle;
    indication.PortNumber = 0;
    indication.StatusCode = Code;
    indication.RequestId = RequestId;
    indication.StatusBuffer = Buffer;
    indication.StatusBufferSize = BufferSize;
    NdisMIndicateStatusEx(Adapter->AdapterHandle, &indication);
}

// ---------------------------------------------------------------------------
// Pause and restart.

NDIS_STATUS G7Nic_MpPause(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters)
{
    UNREFERENCED_PARAMETER(PauseParameters);
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    G7Nic_LogMessage(adapter->DriverContext->DriverObject, (ULONG)G7NIC_EVENT_INFORMATIONAL, "Adapter %u paused", n);

    InterlockedExchange(&adapter->NdisRunning, 0);
    // A fatal error or surprise removal before the pause keeps refusing requests.
    (void)G7Nic_MoveMiniportState(adapter, G7NIC_MP_STATE_PAUSED);
    KeFlushQueuedDpcs();

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Waiting for Rx/Tx to Complete before disable ndk\n", n);
    G7Nic_NicWaitTxRxFinish(adapter, 1000);
    // The references belong to requests the adapter still reads; pause must not return
    // before they are back.
    G7Nic_WaitCtrlTxIdle(adapter, 0);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Rx/Tx Completed\n", n);

    adapter->NicModeOps->PauseNdk(adapter);
    if (!adapter->NicModeOps->IsVfMode) ServiceNdkPauseCallbacks(adapter);

    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return NDIS_STATUS_SUCCESS;
}

void ServiceNdkPauseCallbacks(NicCtx* Adapter)
{
    KeAcquireSpinLock(&Adapter->NdkLock, &Adapter->NdkOldIrql);
    if (Adapter->NdkConnectors.Flink != NULL) {
        for (PLIST_ENTRY link = Adapter->NdkConnectors.Flink; link != &Adapter->NdkConnectors; link = link->Flink) {
            NDK_ADAPTER_PAUSE_REGISTRATION* registration = G7Ndk_ConnectorPauseRegistration(link);
            if (registration != NULL && registration->Callback != NULL) registration->Callback(registration->Context);
        }
    }
    KeReleaseSpinLock(&Adapter->NdkLock, Adapter->NdkOldIrql);
}

NDIS_STATUS G7Nic_MpRestart(NDIS_HANDLE MiniportAdapterContext, PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters)
{
    UNREFERENCED_PARAMETER(RestartParameters);
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    G7Nic_LogMessage(adapter->DriverContext->DriverObject, (ULONG)G7NIC_EVENT_INFORMATIONAL, "Adapter %u restarted",
                     n);
    // The physical function has no VLAN of its own; the virtual function refreshes its
    // VLAN id here.
    (void)adapter->NicModeOps->GetVlanId(adapter);
    adapter->NicModeOps->ResumeNdk(adapter);
    (void)G7Nic_MoveMiniportState(adapter, G7NIC_MP_STATE_RUNNING);
    InterlockedExchange(&adapter->NdisRunning, 1);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Reset and the hang check: driven only by the fatal-error states.

NDIS_STATUS G7Nic_MpResetEx(NDIS_HANDLE MiniportAdapterContext, PBOOLEAN AddressingReset)
{
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    if (AddressingReset != NULL) *AddressingReset = FALSE;

    LONG state = InterlockedCompareExchange(&adapter->DeviceState, 0, 0);
    if (state < G7NIC_DEV_STATE_FATAL) return NDIS_STATUS_SUCCESS;
    // Only the first reset after the fatal error lets the data path drain; later
    // resets find 99 and answer at once.
    if (state == G7NIC_DEV_STATE_FATAL) G7Nic_NicWaitTxRxFinish(adapter, 0);
    InterlockedExchange(&adapter->DeviceState, G7NIC_DEV_STATE_HW_ERROR);
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_FUNC, "[nic%u]returns NDIS_STATUS_HARD_ERRORS!\n", n);
    return NDIS_STATUS_HARD_ERRORS;
}

BOOLEAN G7Nic_MpCheckForHangEx(NDIS_HANDLE MiniportAdapterContext)
{
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    BOOLEAN hung = InterlockedCompareExchange(&adapter->DeviceState, 0, 0) >= G7NIC_DEV_STATE_FATAL;
    if (hung) G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_FUNC, "[nic%u] returns TRUE!\n", n);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return hung;
}

// ---------------------------------------------------------------------------
// Device PnP events.

VOID G7Nic_MpPnPEventNotify(NDIS_HANDLE MiniportAdapterContext, PNET_DEVICE_PNP_EVENT NetDevicePnPEvent)
{
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u]  ENTER event 0x%x\n", n,
             (ULONG)NetDevicePnPEvent->DevicePnPEvent);
    if (NetDevicePnPEvent->DevicePnPEvent == NdisDevicePnPEventSurpriseRemoved) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u]  Surprise Remove event received\n", n);
        if (G7Nic_NdkProviderRunning(adapter) && G7Nic_NdkWanted(adapter) && adapter->UldContext != NULL)
            SendPnpEventToDisableNdk(adapter);
        // The teardown still talks to the real bus entry (the bus may answer or fail;
        // either is ignored) but does not wait on the hardware for long.
        _Nic_UninitRemoved(adapter);
        // From here on every bus command, the halt's included, fails at once.
        adapter->ChildRecord.CommandEntry = &DummyG7BusExport;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
}

// ---------------------------------------------------------------------------
// Cancel handlers: sends and OID requests always run to completion.

VOID G7Nic_MpCancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId)
{
    UNREFERENCED_PARAMETER(CancelId);
    ULONG n = G7Nic_AdapterNumber(_Adapter(MiniportAdapterContext));
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
}

VOID G7Nic_MpCancelOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId)
{
    UNREFERENCED_PARAMETER(RequestId);
    ULONG n = G7Nic_AdapterNumber(_Adapter(MiniportAdapterContext));
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
}

VOID G7Nic_MpCancelDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PVOID RequestId)
{
    UNREFERENCED_PARAMETER(RequestId);
    ULONG n = G7Nic_AdapterNumber(_Adapter(MiniportAdapterContext));
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
}

// ---------------------------------------------------------------------------
// OID entry points.

namespace {

// OIDs after shutdown, surprise removal or a fatal error are refused, except a
// PacketDirect provider's close: it only gives back what the open took, and a client
// unbinding after a fatal error or a removal must be able to close, as the halt frees no
// provider. The teardown took the provider's hardware down with the device and left its
// record, which the close frees without the device.
bool _RefuseInShutdown(NicCtx* Adapter, PNDIS_OID_REQUEST OidRequest)
{
    if (InterlockedCompareExchange(&Adapter->MiniportState, 0, 0) != G7NIC_MP_STATE_SHUTDOWN) return false;
    if (OidRequest->RequestType == NdisRequestSetInformation &&
        OidRequest->DATA.SET_INFORMATION.Oid == OID_PD_CLOSE_PROVIDER)
        return false;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] in shutdown state, fail oid\n", G7Nic_AdapterNumber(Adapter));
    return true;
}

}  // namespace

NDIS_STATUS G7Nic_MpOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    if (OidRequest == NULL) return NDIS_STATUS_NOT_SUPPORTED;
    if (_RefuseInShutdown(adapter, OidRequest)) return NDIS_STATUS_NOT_ACCEPTED;
    switch (OidRequest->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
        return G7Nic_OidQueryInfo(adapter, OidRequest);
    case NdisRequestSetInformation:
        return G7Nic_OidSetInfo(adapter, OidRequest);
    case NdisRequestMethod:
        return G7Nic_OidRequest(adapter, OidRequest);
    default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

NDIS_STATUS G7Nic_MpDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    if (OidRequest != NULL && (OidRequest->RequestType == NdisRequestQueryInformation ||
                               OidRequest->RequestType == NdisRequestQueryStatistics))
        status = G7Nic_DirectOidQueryInfo(adapter, OidRequest);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return status;
}

NDIS_STATUS G7Nic_MpSynchronousOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    NicCtx* adapter = _Adapter(MiniportAdapterContext);
    ULONG n = G7Nic_AdapterNumber(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    if (OidRequest != NULL) {
        if (_RefuseInShutdown(adapter, OidRequest))
            status = NDIS_STATUS_NOT_ACCEPTED;
        else if (OidRequest->RequestType == NdisRequestMethod)
            status = G7Nic_OidRequest(adapter, OidRequest);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return status;
}
