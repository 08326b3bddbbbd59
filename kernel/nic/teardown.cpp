// Adapter teardown, shutdown and power transitions.
#include "nic/teardown.h"

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "nic/freelist.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/init.h"
#include "nic/link.h"
#include "nic/mode_ops.h"
#include "nic/offload.h"
#include "nic/oid_ndk.h"
#include "nic/queue_accounting.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"
#include "nic/runtime.h"
#include "ctl/control_device.h"
#include "rdma/ndk_provider.h"
#include "uverbs/file_tables.h"
#include "uverbs/nd_device.h"
#include "virt/dcb.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

namespace {

constexpr ULONG kQosParameterSetSize = 192;

ULONG _Number(NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Another adapter may be initialising: the reference changes only under the mutex.
void _ReleaseNdkProvider(NicCtx* Adapter)
{
    G7Nic_AcquireDriverMutex(Adapter->DriverContext);
    NdkProviderRelease(Adapter->DriverContext);
    G7Nic_ReleaseDriverMutex(Adapter->DriverContext);
}

void _StopEncapOffloads(NicCtx* Adapter)
{
    if (Adapter->Config.fEnableTO == 0) return;
    if ((Adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_NVGRE_RUNNING) != 0) G7Nic_NicStopNvgre(Adapter);
    if ((Adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_VXLAN_RUNNING) != 0) G7Nic_NicStopVxlan(Adapter);
}

// What the adapter was charged against its bus, taken while its queues still stand.
struct QueueCountsHeld {
    ULONG Ingress;
    ULONG Egress;
};

QueueCountsHeld _HeldQueueCounts(NicCtx* Adapter)
{
    return {G7Nic_IngressQueueCount(Adapter), G7Nic_EgressQueueCount(Adapter)};
}

void _ReleaseQueueCounters(NicCtx* Adapter, QueueCountsHeld Counts)
{
    (void)G7Nic_UpdateQCounter(Adapter, Counts.Ingress, Counts.Egress, FALSE);
    (void)G7Nic_InitializeQCounter(Adapter, 0, 0, TRUE);
}

// Frees the three parameter sets without touching the adapter (no bus command).
void _FreeQosParameterSets(NicCtx* Adapter) { G7NIC_DropQosParameterSets(Adapter); }

// Consumers hold open NDK adapters that point into this adapter: freeing it under them
// would be worse than waiting, so the wait has no end but says what it waits for.
void _WaitNdkAdaptersClosed(NicCtx* Adapter)
{
    if (Adapter->NdkAdapters.Flink == NULL) return;
    ULONGLONG nextReport = KeQueryInterruptTime() + G7NIC_WAIT_REPORT_INTERVAL;
    for (;;) {
        KIRQL oldIrql;
        KeAcquireSpinLock(&Adapter->NdkAdapterLock, &oldIrql);
        BOOLEAN empty = IsListEmpty(&Adapter->NdkAdapters);
        KeReleaseSpinLock(&Adapter->NdkAdapterLock, oldIrql);
        if (empty) return;
        NdisMSleep(G7NIC_WAIT_STEP_US);
        if (KeQueryInterruptTime() >= nextReport) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] still waiting for open NDK adapters to close\n",
                     _Number(Adapter));
            nextReport += G7NIC_WAIT_REPORT_INTERVAL;
        }
    }
}

// A gone adapter (surprise removal, fatal error) answers none of the upper layer's
// firmware requests and uses nothing any more: marked failed and stopped before the
// teardown waits for the consumers, whose closes would otherwise each wait for an answer
// until given up on, and then keep what they close for an adapter that is gone.
void _MarkNdkGone(NicCtx* Adapter, BOOLEAN HardwareGone)
{
    if (!HardwareGone && !G7Nic_AdapterGone(Adapter)) return;
    xriw_rdev* rdev = xriw_uld_to_rdev(Adapter->UldContext);
    if (rdev != NULL) InterlockedOr((volatile LONG*)&rdev->flags, XRIW_RDEV_FAILED | XRIW_RDEV_STOPPED);
}

// Frees the upper layer without a command to the adapter or the bus; its bus callbacks
// (67, 68) are withdrawn already.
void _FreeUpperLayer(NicCtx* Adapter)
{
    G7Iwarp_DeletePktCtxPool(Adapter);
    Adapter->NicModeOps->UldRemove(Adapter);
    io_map_hash_table_release(Adapter);
    if (Adapter->DmaAdapterHandle != NULL) {
        vbd_dma_adapter_handle* handle = Adapter->DmaAdapterHandle;
        Adapter->DmaAdapterHandle = NULL;
        ExFreePool(handle);
    }
    if (Adapter->ClipTable != NULL) {
        Adapter->NicModeOps->ClipTableFree(Adapter->ClipTable);
        Adapter->ClipTable = NULL;
    }
    if (Adapter->IbFileTables != NULL) {
        ib_file_tables_destroy(Adapter->IbFileTables);
        Adapter->IbFileTables = NULL;
    }
    tarnet_free_ib_debug_list(Adapter);
    Adapter->UldContext = NULL;
}

// A shutdown kept the upper layer, out of the reach of requests, for the halt (its bus
// callbacks already withdrawn): requests of the devices above may have used it until
// every path of the halt deregistered them. Whichever path the halt took, it goes.
void _FreeKeptUpperLayer(NicCtx* Adapter)
{
    if (Adapter->ShutdownUldContext == NULL) return;
    Adapter->UldContext = Adapter->ShutdownUldContext;
    Adapter->ShutdownUldContext = NULL;
    _FreeUpperLayer(Adapter);
}

const char* _HaltActionName(NDIS_HALT_ACTION Action)
{
    static constexpr const char* kNames[] = {
        "NdisHaltDeviceDisabled",  "NdisHaltDeviceInstanceDeInitialized", "NdisHaltDevicePoweredDown",
        "NdisHaltDeviceSurpriseRemoved", "NdisHaltDeviceFailed", "NdisHaltDeviceInitializationFailed",
        "NdisHaltDeviceStopped"};
    return (ULONG)Action < ARRAYSIZE(kNames) ? kNames[Action] : "Unknown";
}

const char* _ShutdownActionName(NDIS_SHUTDOWN_ACTION Action)
{
    switch (Action) {
    case NdisShutdownPowerOff:
        return "NdisShutdownPowerOff";
    case NdisShutdownBugCheck:
        return "NdisShutdownBugCheck";
    default:
        return " *** UNKNOWN *** ";
    }
}

// Halt and surprise removal each tear the adapter down; whichever comes first does it.
BOOLEAN _ClaimTeardown(NicCtx* Adapter) { return InterlockedExchange(&Adapter->TeardownClaimed, 1) == 0; }

BOOLEAN _IsFatal(LONG DeviceState)
{
    return DeviceState == G7NIC_DEV_STATE_FATAL || DeviceState == G7NIC_DEV_STATE_HW_ERROR;
}

void _NicUninit(NicCtx* Adapter, BOOLEAN HardwareGone)
{
    ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", n);
    InterlockedExchange(&Adapter->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    if (!_ClaimTeardown(Adapter)) return;
    G7Nic_StopDeviceRequests(Adapter);
    // The state moves by compare-exchange: a fatal error that came since the caller read
    // it is found here, and the adapter is then released without being driven.
    LONG state = InterlockedCompareExchange(&Adapter->DeviceState, G7NIC_DEV_STATE_NONE, G7NIC_DEV_STATE_FULLINIT);
    if (_IsFatal(state)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] fatal error before the teardown, device state %d\n", n,
                 state);
        (void)_FreeSystemResources(Adapter);
        return;
    }
    if (state != G7NIC_DEV_STATE_FULLINIT) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                 "*** WARNING ***  - [nic%u] - NIC HALT: DevState not in G7NIC_DEV_STATE_FULLINIT state\n", n);
        return;
    }
    // The debug dumps walk the queues and QoS sets freed below.
    G7Nic_WithdrawDumps(Adapter);
    // From here on NDIS hears of the link no more. After a surprise removal the bus
    // entry is still the real one until this teardown ends: the callback goes back too.
    G7Nic_CloseLinkReports(Adapter, TRUE);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Waiting for Rx/Tx to Complete...\n", n);
    _StopEncapOffloads(Adapter);
    G7Nic_NicWaitTxRxFinish(Adapter, 1000);
    // After surprise removal the references belong to requests the adapter will never
    // complete; after a second the teardown frees them with their queues.
    G7Nic_WaitCtrlTxIdle(Adapter, HardwareGone ? G7NIC_GONE_CTRL_TX_WAIT_STEPS : 0);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Rx/Tx Completed\n", n);

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Waiting for NdkAdapter to get close\n", n);
    _MarkNdkGone(Adapter, HardwareGone);
    _WaitNdkAdaptersClosed(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Waiting for NdkAdapter to get close completed\n", n);
    // NDIS frees its VM queues before a halt; any it left would keep bus resources.
    G7Nic_VmqFreeAll(Adapter);
    // Likewise the NIC switch: its VPorts, their queues and filters, and the VFs.
    G7Nic_VSwitchFreeAll(Adapter);

    CommonCtx* common = &Adapter->Common;
    G7Nic_StopTimestamps(Adapter);
    G7Nic_VbdFlushFilters(common);
    G7Nic_NicLinkStop(Adapter, &common->LldPort);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Link Stopped\n", n);

    static const UCHAR kNoMac[6] = {};
    (void)G7Nic_SetRdmaQueues(Adapter, 0, 0, kNoMac);
    G7NIC_FreeDcbQOSConfig(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] QOS resources freed\n", n);

    G7Nd_DeRegisterDevice(Adapter);
    // The hardware of a surprise removal is gone, whatever its bus entry still answers:
    // the upper layer's stop and the queue teardown wait for it as for one known gone.
    if (HardwareGone) InterlockedExchange(&Adapter->HardwareRemoved, 1);
    if (G7Nic_NdkWanted(Adapter) && Adapter->UldContext != NULL) {
        _MarkNdkGone(Adapter, FALSE);
        G7Nic_StopNdk(Adapter);
    }
    G7Nic_DeRegisterDevice(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Ioctl Deregistered\n", n);

    QueueCountsHeld counts = _HeldQueueCounts(Adapter);
    G7Nic_VbdStopChild(common);
    if (HardwareGone)
        G7Nic_NicFreeQuesRemoved(Adapter);
    else
        G7Nic_NicFreeQues(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] All Queues freed\n", n);
    _ReleaseQueueCounters(Adapter, counts);

    G7Nic_DeregisterSGDma(Adapter);
    G7Nic_FreeVI(Adapter, &common->LldPort);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] VI freed\n", n);
    G7Nic_ReleaseVbdAccess(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] VBD Resources freed\n", n);

    _ReleaseNdkProvider(Adapter);
    G7Nic_FreeDefragPool(Adapter);
}

// What a halt finds left after a power-down, a failed power-up or a shutdown, none of
// which return the scatter-gather registration, the QoS sets (and, after a shutdown,
// the devices and the defragmentation pool; the upper layer it kept goes after every
// path of the halt); NDIS's VM queues and NIC
// switch, whose free requests are refused from a power-down on. Each release is a
// no-op when already done and none needs the bus, which is detached.
void _ReleaseLeftovers(NicCtx* Adapter)
{
    G7Nd_DeRegisterDevice(Adapter);
    G7Nic_DeRegisterDevice(Adapter);
    // The adapter's function is stopped: the queues are only freed.
    G7Nic_VmqReleaseAll(Adapter);
    G7Nic_VSwitchReleaseAll(Adapter);
    if (Adapter->SgDmaHandle != NULL) G7Nic_DeregisterSGDma(Adapter);
    _FreeQosParameterSets(Adapter);
    G7Nic_FreeDefragPool(Adapter);
}

// Power-up steps that have something to undo, in order.
enum PowerUpStep : ULONG {
    PowerUpNone = 0,
    PowerUpNdkReference,
    PowerUpBusAccess,
    PowerUpDefragPool,
    PowerUpVi,
    PowerUpQueues,
    PowerUpNdk,
    PowerUpInterrupts,
    PowerUpLink,
    PowerUpDevices,
    PowerUpRunning,
};

// Undoes the steps up to Done in reverse order, each case falling through to the next.
void _PowerUpUnwind(NicCtx* Adapter, ULONG Done)
{
    CommonCtx* common = &Adapter->Common;
    // A control-device request in progress reads what the steps below take down.
    G7Nic_StopDeviceRequests(Adapter);
    if (Done >= PowerUpQueues) G7Nic_WithdrawDumps(Adapter);
    G7Nic_CloseLinkReports(Adapter, TRUE);
    switch (Done) {
    case PowerUpRunning:
        // DPCs and bus callbacks see the adapter as not running before its queues go.
        (void)InterlockedCompareExchange(&Adapter->DeviceState, G7NIC_DEV_STATE_NONE, G7NIC_DEV_STATE_FULLINIT);
        InterlockedExchange(&Adapter->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
        [[fallthrough]];
    case PowerUpDevices:
        if (Adapter->Config.fUserModeNetworkDirect != 0) G7Nd_DeRegisterDevice(Adapter);
        G7Nic_DeRegisterDevice(Adapter);
        [[fallthrough]];
    case PowerUpLink:
        G7Nic_StopTimestamps(Adapter);
        G7Nic_VbdFlushFilters(common);
        G7Nic_NicLinkStop(Adapter, &common->LldPort);
        [[fallthrough]];
    case PowerUpInterrupts:
        G7Nic_VbdStopChild(common);
        [[fallthrough]];
    case PowerUpNdk:
        G7Nic_StopNdk(Adapter);
        [[fallthrough]];
    case PowerUpQueues:
        // The power-up's last steps start DCB again: as at a power-down, a firmware
        // message from the bus DPC must not walk the queues being freed.
        if (Adapter->Config.QOSEnable == 1) G7NIC_DcbStopTxQueueUpdates(Adapter);
        G7Nic_NicFreeQues(Adapter);
        [[fallthrough]];
    case PowerUpVi:
        G7Nic_FreeVI(Adapter, &common->LldPort);
        [[fallthrough]];
    case PowerUpDefragPool:
        G7Nic_FreeDefragPool(Adapter);
        [[fallthrough]];
    case PowerUpBusAccess:
        G7Nic_ReleaseVbdAccess(Adapter);
        [[fallthrough]];
    case PowerUpNdkReference:
        NdkProviderRelease(Adapter->DriverContext);
        [[fallthrough]];
    default:
        break;
    }
    // Everything the power-up took is given back, the NDK provider reference and the
    // attachment among it: a fatal error reported meanwhile names hardware this adapter
    // no longer holds, and the halt's fatal path would release it all a second time.
    InterlockedExchange(&Adapter->DeviceState, G7NIC_DEV_STATE_NONE);
}

// The power-up steps under the driver mutex; *Done receives the last step that needs
// undoing.
NTSTATUS _PowerUpSteps(NicCtx* Adapter, PULONG Done)
{
    ULONG n = _Number(Adapter);
    CommonCtx* common = &Adapter->Common;
    NTSTATUS status;

    // A power-down or a failed power-up left the miniport state refusing requests; no
    // bus callback can report a fatal error before the bus access below, so that state
    // is theirs here and the adapter counts as powered down. From then on, the state
    // that refuses requests is the fatal error's, and the end of power-up keeps it.
    if (InterlockedCompareExchange(&Adapter->TeardownClaimed, 0, 0) == 0)
        (void)InterlockedCompareExchange(&Adapter->MiniportState, G7NIC_MP_STATE_D3, G7NIC_MP_STATE_SHUTDOWN);

    NdkProviderAcquire(Adapter->DriverContext);
    *Done = PowerUpNdkReference;

    status = Adapter->NicModeOps->SetupVbdAccess(Adapter);
    if (!NT_SUCCESS(status)) return status;
    *Done = PowerUpBusAccess;

    status = G7Nic_AllocDefragPool(Adapter);
    if (!NT_SUCCESS(status)) return status;
    *Done = PowerUpDefragPool;

    status = G7Nic_InitializeVI(Adapter, &common->LldPort);
    if (!NT_SUCCESS(status)) return status;
    common->Port = &common->LldPort;
    *Done = PowerUpVi;

    if (Adapter->Config.fEnableChimney != 0) {
        // As at initialisation: TCP offload without the firmware's connection limit
        // would be offered with a capacity of none.
        ULONG connections = 0;
        status = G7Nic_QueryMaxOfldConns(Adapter, &connections);
        if (!NT_SUCCESS(status)) return status;
        Adapter->Config.MaxOfldTcpConnections = connections;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "MaxTcpOffloadConnections %u\n", connections);
    }

    // The queue set-up frees what it built when it fails.
    status = G7Nic_SetupQueuesOnRssProcessors(Adapter);
    if (!NT_SUCCESS(status)) return status;
    *Done = PowerUpQueues;

    status = G7Nic_SetCurrentMac(Adapter);
    if (!NT_SUCCESS(status)) return status;
    // The transmit queue map kept from initialisation still fits the same queues.
    status = G7Nic_ProgramRss(Adapter);
    if (!NT_SUCCESS(status)) return status;

    (void)G7Nic_StartNdk(Adapter, TRUE);
    *Done = PowerUpNdk;

    status = G7Nic_ConnectQueueInterrupts(Adapter, TRUE);
    if (!NT_SUCCESS(status)) return status;
    *Done = PowerUpInterrupts;

    status = G7Nic_StartLink(Adapter);
    if (!NT_SUCCESS(status)) return status;
    *Done = PowerUpLink;
    // D3 may have reset the register; writing the same port again costs nothing.
    G7Nic_WriteVxlanPortRegister(Adapter);
    G7Nic_StartTimestamps(Adapter);

    status = G7Nic_StartControlDevice(Adapter);
    if (!NT_SUCCESS(status)) return status;
    *Done = PowerUpDevices;
    if (Adapter->Config.fUserModeNetworkDirect != 0) {
        status = G7Nd_RegisterDevice(Adapter);
        if (!NT_SUCCESS(status)) return status;
    }

    // A fatal error reported since the bus callbacks went in stays, with the miniport
    // state it set: the hang check reports it and the halt avoids the adapter.
    if (InterlockedCompareExchange(&Adapter->DeviceState, G7NIC_DEV_STATE_FULLINIT, G7NIC_DEV_STATE_NONE) ==
        G7NIC_DEV_STATE_NONE) {
        // A protocol that never set a packet filter would get frames it did not ask for.
        // The fatal callback marks the miniport state before the device state: one that
        // came after the exchange above may have marked it already, and that mark stays.
        (void)G7Nic_MoveMiniportState(Adapter,
                                      Adapter->PacketFilter != 0 ? G7NIC_MP_STATE_RUNNING : G7NIC_MP_STATE_PAUSED);
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] fatal error during power up\n", n);
    }
    *Done = PowerUpRunning;

    if (Adapter->Config.QOSEnable == 1) {
        G7NIC_DcbStateInit(Adapter);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "< [nic%u]  Applying Local Settings after Power Up\n", n);
        if (Adapter->QosLocal != NULL) {
            ULONG length = kQosParameterSetSize;
            (void)G7NIC_SetDCBQosParameters(Adapter, (struct _NDIS_QOS_PARAMETERS*)Adapter->QosLocal, &length, 0);
        }
    } else {
        G7NIC_DcbStateDeInit(Adapter);
    }

    G7Nic_MarkIpFiltersUnused(Adapter);
    return G7Nic_AcquireQueueCounters(Adapter);
}

}  // namespace

// ---------------------------------------------------------------------------
// Halt.

VOID G7Nic_MpHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction)
{
    NicCtx* adapter = static_cast<NicCtx*>(MiniportAdapterContext);
    ULONG n = _Number(adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", n);
    G7Nic_LogMessage(adapter->DriverContext->DriverObject, (ULONG)G7NIC_EVENT_INFORMATIONAL, "Adapter %u halting", n);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] HaltAction(%u) %s\n", n, (ULONG)HaltAction,
             _HaltActionName(HaltAction));

    // Control-device requests and queued NDK state reports read the adapter until they
    // end; no new one starts.
    G7Nic_StopDeviceRequests(adapter);
    G7Nic_WaitNdkStateReports(adapter);

    LONG state = InterlockedCompareExchange(&adapter->DeviceState, 0, 0);
    if (state == G7NIC_DEV_STATE_FULLINIT) {
        _Nic_Uninit(adapter);
    } else if (state > G7NIC_DEV_STATE_FULLINIT) {
        InterlockedExchange(&adapter->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
        // Unless a surprise removal already released it.
        if (_ClaimTeardown(adapter)) (void)_FreeSystemResources(adapter);
    } else {
        _ReleaseLeftovers(adapter);
    }
    _FreeKeptUpperLayer(adapter);

    G7Nic_FreeKeptRxChunks(adapter);
    KIRQL table;
    KeAcquireSpinLock(&NicCtxTableLock, &table);
    NicCtxTable[n & (G7NIC_MAX_ADAPTERS - 1)] = NULL;
    KeReleaseSpinLock(&NicCtxTableLock, table);
    // An address resolution or another adapter's event-log gate request that found the
    // adapter in the table before still reads it.
    ExWaitForRundownProtectionRelease(&adapter->AddressLookups);
    G7Nic_NicFree(adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Adapter context freed\n", n);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", n);
}

void _Nic_Uninit(NicCtx* Adapter) { _NicUninit(Adapter, FALSE); }

void _Nic_UninitRemoved(NicCtx* Adapter) { _NicUninit(Adapter, TRUE); }

NTSTATUS _FreeSystemResources(NicCtx* Adapter)
{
    ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", n);
    // The adapter is not driven after a fatal error, but the bus still holds its link and
    // event callbacks and its attachment: left there, a later callback runs on the freed
    // context and a later initialisation of the function finds it attached.
    G7Nic_CloseLinkReports(Adapter, TRUE);
    G7Nic_WithdrawBusEvents(Adapter);
    // Sets that exist are freed whatever *QOS now says: nothing else would free them.
    _FreeQosParameterSets(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] QOS resources freed\n", n);

    G7Nd_DeRegisterDevice(Adapter);
    // An open NDK adapter still uses the device the upper layer's removal frees.
    _MarkNdkGone(Adapter, TRUE);
    _WaitNdkAdaptersClosed(Adapter);
    // NDIS's VM queues and the NIC switch hold queues, shared memory and bus resources
    // of their own, which the queue-memory release below does not reach; the VFs'
    // RDMA state goes while the upper layer still stands. Nothing of it reaches the
    // dead adapter.
    G7Nic_VmqReleaseAll(Adapter);
    G7Nic_VSwitchReleaseAll(Adapter);
    if (G7Nic_NdkWanted(Adapter) && Adapter->UldContext != NULL) {
        // The bus's doorbell and control callbacks name the context the removal frees.
        G7Nic_DeregisterUldCallbacks(Adapter);
        _FreeUpperLayer(Adapter);
    }
    Adapter->UldContext = NULL;

    G7Nic_DeRegisterDevice(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Ioctl Deregistered\n", n);

    // The per-bus counts are the driver's own bookkeeping: without their release every
    // fatal error would leave the bus's queue budget smaller.
    QueueCountsHeld counts = _HeldQueueCounts(Adapter);
    NTSTATUS status = G7Nic_NicFreeQueMemory(Adapter);
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] nic queues system resources freed\n", n);
    _ReleaseQueueCounters(Adapter, counts);

    G7Nic_DeregisterSGDma(Adapter);
    // Last, after the queues' interrupts are disconnected: the function is free for its
    // next initialisation.
    (void)G7Nic_DetachFromBus(Adapter);
    if (Adapter->DriverContext != NULL) _ReleaseNdkProvider(Adapter);
    G7Nic_FreeDefragPool(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", n);
    return status;
}

// ---------------------------------------------------------------------------
// Shutdown.

VOID G7Nic_MpShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction)
{
    NicCtx* adapter = static_cast<NicCtx*>(MiniportAdapterContext);
    BOOLEAN valid = G7Nic_IsValidSignature(adapter, G7NIC_NIC_CTX_SIGNATURE);
    ULONG n = valid ? _Number(adapter) : 0;
    // A bug check calls at HIGH_LEVEL, where the entry could not be queued.
    if (ShutdownAction != NdisShutdownBugCheck)
        G7Nic_LogMessage(g_DrvCtx.DriverObject, (ULONG)G7NIC_EVENT_INFORMATIONAL, "Adapter %u is shutting down", n);
    if (!valid) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "*** FATAL ERROR ***  - INVALID NIC CONTEXT. STS = [0x%08X]\n",
                 (ULONG)STATUS_UNSUCCESSFUL);
        return;
    }
    if (InterlockedCompareExchange(&adapter->DeviceState, 0, 0) != G7NIC_DEV_STATE_FULLINIT) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                 "*** WARNING ***  - [nic%u] - NIC SHUTDOWN: DevState not in G7NIC_DEV_STATE_FULLINIT state\n", n);
        return;
    }
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: Action[0x%08X]: %s\n", n,
             (ULONG)ShutdownAction, _ShutdownActionName(ShutdownAction));
    // At a bug check nothing may wait or touch the adapter.
    if (ShutdownAction == NdisShutdownBugCheck) return;

    // Marked before the mutex wait, so that the data path and the RDMA code stop taking
    // work while shutdown waits for another adapter's handler.
    InterlockedExchange(&adapter->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    // The control device stays, but its requests and the debug dumps would read the
    // queues freed below.
    G7Nic_StopDeviceRequests(adapter);
    G7Nic_WithdrawDumps(adapter);
    G7Nic_CloseLinkReports(adapter, TRUE);
    if (xriw_adapter_to_dev(adapter) != NULL) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: NDK Shutdown in progress\n", n);
        xriw_rdev* rdev = xriw_uld_to_rdev(adapter->UldContext);
        if (rdev != NULL) InterlockedOr((volatile LONG*)&rdev->flags, XRIW_RDEV_SHUTTING_DOWN);
    }

    G7Nic_AcquireDriverMutex(adapter->DriverContext);
    // A fatal error that came while shutdown waited leaves the adapter to the halt's
    // path that avoids it.
    if (InterlockedCompareExchange(&adapter->DeviceState, G7NIC_DEV_STATE_NONE, G7NIC_DEV_STATE_FULLINIT) !=
        G7NIC_DEV_STATE_FULLINIT) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: fatal error, adapter left as it is\n",
                 n);
        G7Nic_ReleaseDriverMutex(adapter->DriverContext);
        return;
    }
    G7Nic_NicWaitTxRxFinish(adapter, 500);
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: Rx/Tx done\n", n);

    if (adapter->UldContext != NULL) {
        G7Ndk_Shutdown(adapter);
        // The bus keeps no callback naming the upper layer past the detach below. The
        // layer itself stays for the halt, out of reach: the NetworkDirect device, which
        // stays too, may have a request in it.
        G7Nic_DeregisterUldCallbacks(adapter);
        adapter->ShutdownUldContext = adapter->UldContext;
        adapter->UldContext = NULL;
    }
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: Ndk cleanup done\n", n);
    // NDIS frees no VM queue after a shutdown (every request is refused), and the
    // adapter must not write into one past it: they go with the adapter's own queues.
    G7Nic_VmqFreeAll(adapter);
    G7Nic_VSwitchFreeAll(adapter);

    CommonCtx* common = &adapter->Common;
    G7Nic_StopTimestamps(adapter);
    G7Nic_NicLinkStop(adapter, &common->LldPort);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: Link Stopped\n", n);
    G7NIC_FreeDcbQOSConfig(adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: QOS resources freed\n", n);

    QueueCountsHeld counts = _HeldQueueCounts(adapter);
    G7Nic_VbdStopChild(common);
    G7Nic_NicFreeQues(adapter);
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: All Queues freed\n", n);
    _ReleaseQueueCounters(adapter, counts);
    G7Nic_DeregisterSGDma(adapter);
    G7Nic_FreeVI(adapter, &common->LldPort);
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: VI Freed (via VBD)\n", n);
    G7Nic_ReleaseVbdAccess(adapter);
    G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NIC SHUTDOWN: VBD Resources freed\n", n);
    // A fatal error reported since the state left "running" names hardware given back
    // above: the halt must find what a shutdown leaves, not the fatal state, or it would
    // detach and give back the NDK provider reference a second time.
    InterlockedExchange(&adapter->DeviceState, G7NIC_DEV_STATE_NONE);

    NdkProviderRelease(adapter->DriverContext);
    G7Nic_ReleaseDriverMutex(adapter->DriverContext);
}

// ---------------------------------------------------------------------------
// Power transitions.

NTSTATUS G7Nic_PowerDown(NicCtx* Adapter)
{
    ULONG n = _Number(Adapter);
    CommonCtx* common = &Adapter->Common;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    // Only a running adapter powers down. A second D3 (after a failed power-up, say)
    // would give back again what is no longer held: the NDK provider reference of
    // another adapter among it. A fatal error leaves the adapter to the halt.
    if (InterlockedCompareExchange(&Adapter->DeviceState, G7NIC_DEV_STATE_NONE, G7NIC_DEV_STATE_FULLINIT) !=
        G7NIC_DEV_STATE_FULLINIT) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] Power down: the adapter is not running\n", n);
        return STATUS_SUCCESS;
    }
    InterlockedExchange(&Adapter->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    G7Nic_WithdrawDumps(Adapter);
    // The one link indication of a power-down is the "unknown" state below.
    G7Nic_CloseLinkReports(Adapter, TRUE);

    if (Adapter->Config.fUserModeNetworkDirect != 0) G7Nd_DeRegisterDevice(Adapter);
    G7Nic_DeRegisterDevice(Adapter);
    _StopEncapOffloads(Adapter);
    G7Nic_WaitCtrlTxIdle(Adapter, 0);

    // NDK goes while the function and its queues still run, as at the halt: the pause told
    // the consumers to close, and their closes (each endpoint's teardown, each queue
    // pair's reset) wait for the firmware's answers, which a stopped function never
    // sends; an NDK adapter a consumer still holds names the device NDK's stop frees.
    if (G7Nic_NdkWanted(Adapter) && Adapter->UldContext != NULL) {
        // Open NDK adapters point into the device the stop frees, and none can close once
        // it is gone: as at a halt they close first. Their consumers hear that NDK is
        // disabled (and enabled again at power-up), besides the pause that told them.
        KIRQL irql;
        KeAcquireSpinLock(&Adapter->NdkAdapterLock, &irql);
        const BOOLEAN open = Adapter->NdkAdapters.Flink != NULL && !IsListEmpty(&Adapter->NdkAdapters);
        KeReleaseSpinLock(&Adapter->NdkAdapterLock, irql);
        if (open) {
            InterlockedExchange(&Adapter->NdkDisabledForPowerDown, 1);
            SendPnpEventToDisableNdk(Adapter);
            _MarkNdkGone(Adapter, FALSE);
            _WaitNdkAdaptersClosed(Adapter);
        }
        _MarkNdkGone(Adapter, FALSE);
        G7Nic_StopNdk(Adapter);
    }

    // Power-up starts the IP-filter table afresh; the filters' ids and MAC entries
    // must go back while the queues that carry the removal replies still run.
    _RemoveIpFilters(Adapter);

    // The firmware must not steer PTP messages to a receive queue that goes below.
    G7Nic_StopTimestamps(Adapter);
    static const UCHAR kNoMac[6] = {};
    G7Nic_NicLinkStop(Adapter, &common->LldPort);
    (void)G7Nic_SetRdmaQueues(Adapter, 0, 0, kNoMac);
    G7Nic_VbdStopChild(common);

    NicLinkState linkState;
    KIRQL oldIrql;
    KeAcquireSpinLock(&Adapter->LinkLock, &oldIrql);
    Adapter->LinkState.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Adapter->LinkState.Header.Revision = NDIS_LINK_STATE_REVISION_1;
    Adapter->LinkState.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
    Adapter->LinkState.MediaConnectState = MediaConnectStateUnknown;
    Adapter->LinkState.MediaDuplexState = MediaDuplexStateUnknown;
    Adapter->LinkState.XmitLinkSpeed = NDIS_LINK_SPEED_UNKNOWN;
    Adapter->LinkState.RcvLinkSpeed = Adapter->RcvLinkSpeed;
    Adapter->LinkState.PauseFunctions = NdisPauseFunctionsSendAndReceive;
    Adapter->LinkState.AutoNegotiationFlags = 4;
    // The link report of power-up indicates only a change of this field; left at
    // connected, the link that comes back up would never be indicated.
    Adapter->MediaConnectState = MediaConnectStateUnknown;
    linkState = Adapter->LinkState;
    KeReleaseSpinLock(&Adapter->LinkLock, oldIrql);
    G7Nic_IndicateLinkState(Adapter, &linkState);

    // DCB keeps running through a power-down, and the bus DPC may hand it a firmware
    // message that walks the transmit queues: it must not meet them half freed.
    if (Adapter->Config.QOSEnable == 1) G7NIC_DcbStopTxQueueUpdates(Adapter);
    QueueCountsHeld counts = _HeldQueueCounts(Adapter);
    G7Nic_NicFreeQues(Adapter);
    _ReleaseQueueCounters(Adapter, counts);
    G7Nic_FreeVI(Adapter, &common->LldPort);
    G7Nic_ReleaseVbdAccess(Adapter);
    // A fatal error reported during the power-down names hardware that is given back
    // now; power-up starts from none.
    InterlockedExchange(&Adapter->DeviceState, G7NIC_DEV_STATE_NONE);
    _ReleaseNdkProvider(Adapter);
    G7Nic_FreeDefragPool(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_PowerUp(NicCtx* Adapter)
{
    ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] ENTER\n", n);
    // Only a powered-down adapter comes up again. A D0 while it runs would attach a
    // second time over the live bus record, and the refused attach would leave the
    // halt that follows without the adapter's DMA.
    if (InterlockedCompareExchange(&Adapter->DeviceState, 0, 0) != G7NIC_DEV_STATE_NONE) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Power up refused: the adapter is not powered down\n", n);
        return STATUS_INVALID_DEVICE_STATE;
    }
    G7Nic_AcquireDriverMutex(Adapter->DriverContext);
    ULONG done = PowerUpNone;
    NTSTATUS status = _PowerUpSteps(Adapter, &done);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Power up failed %#x\n", n, status);
        _PowerUpUnwind(Adapter, done);
    }
    G7Nic_ReleaseDriverMutex(Adapter->DriverContext);
    // NDK consumers told at the power-down that NDK was gone may open adapters again.
    if (NT_SUCCESS(status) && Adapter->UldContext != NULL &&
        InterlockedExchange(&Adapter->NdkDisabledForPowerDown, 0) != 0)
        SendPnpEventToEnableNdk(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    return status;
}
