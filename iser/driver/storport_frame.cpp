// The Storport handlers of qviserx64: find adapter, initialise, start I/O, bus reset,
// adapter control and restart, resource release and service requests.
#include "driver/trace.h"

#include <netioapi.h>

#include "driver/boot_targets.h"
#include "driver/bus_attach.h"
#include "driver/frame.h"
#include "driver/logical_units.h"
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/registry.h"
#include "driver/routes.h"
#include "driver/scsi_path.h"
#include "driver/session_resources.h"
#include "driver/srb_ioctl.h"
#include "driver/task_management.h"
#include "driver/watchdog.h"
#include "driver/wmi_blocks.h"
#include "driver/work_items.h"
#include "iscsi/driver_services.h"
#include "ndksock.h"

namespace {

constexpr ULONG kPciConfigurationBytes = 64;
// 1-second steps the start waits for the boot login: the link's 25 s, a second connect
// and the login's exchanges fit well within.
constexpr ULONG kBootLoginWaitSteps = 120;

iSCSIHBAExtension* _Extension(PVOID deviceExtension) { return static_cast<iSCSIHBAExtension*>(deviceExtension); }

// A broken signature means the extension is not ours: nothing can be trusted further.
void _CheckSignature(iSCSIHBAExtension* extension)
{
    if (extension->signature != ISER_HBA_SIGNATURE)
        KeBugCheckEx(ISER_BAD_SIGNATURE_BUGCHECK, reinterpret_cast<ULONG_PTR>(extension), extension->signature,
                     ISER_HBA_SIGNATURE, 0);
}

void _RegisterAddressChange(iSCSIHBAExtension* extension)
{
    HANDLE handle = NULL;
    if (NT_SUCCESS(NotifyUnicastIpAddressChange(AF_UNSPEC, IpAddressChangeCallback, extension, FALSE, &handle)))
        extension->addressChangeHandle = handle;
}

void _StartWatchdog(iSCSIHBAExtension* extension)
{
    extension->maxCmdTimeoutAge = ISER_MAX_CMD_TIMEOUT_AGE;
    StorPortNotification(RequestTimerCall, extension, WatchDogRoutine, ISER_WATCHDOG_INTERVAL_US);
}

// Completes an SRB StartIo answered: a SCSI request straight to Storport, a queued one
// only when StartIo takes it off srbq under its ticket. Whoever took it first (a TMF's
// completion, the shutdown work item) completed it, and it is not touched again.
void _Complete(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb, UCHAR status, bool queued, LONG ticket = 0)
{
    if (queued && !TakeSRBFromAdapterQueue(extension, srb, ticket)) return;
    srb->SrbStatus = status;
    if (queued)
        QvStorPortCompleteRequest(extension, srb);
    else
        StorPortNotification(RequestComplete, extension, srb);
}

bool _IsReadOrWrite(PSCSI_REQUEST_BLOCK srb) { return srb->Cdb[0] == SCSIOP_READ || srb->Cdb[0] == SCSIOP_WRITE; }

// The power or PnP request the shutdown work item completes. Without a free work item
// it is answered BUSY, so that Storport asks again, rather than never completed.
UCHAR _QueueShutdown(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    extension->powerRequest = srb;
    // With the SRB's srbq ticket: the work item completes that request only while srbq
    // still holds it.
    const LONG ticket = SrbTicket(srb);
    if (NT_SUCCESS(AllocateAndQueueWorkItem(extension, ShutdownHandler, srb,
                                            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ticket)))))
        return 0;
    extension->powerRequest = NULL;
    QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "no work item for the shutdown of SRB %p",
                 static_cast<void*>(srb));
    return SRB_STATUS_BUSY;
}

UCHAR _ExecuteScsi(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    if (ReadUCharAcquire(&extension->isRestarting)) {
        InterlockedIncrement(&extension->startIoRestarting);
        return SRB_STATUS_BUSY;
    }
    if (ReadUCharAcquire(&extension->activeSessions)) {
        UCHAR status = QueueScsiSrb(extension, srb);
        if (status != 0) InterlockedIncrement(&extension->startIoScsiRefused);
        return status;
    }
    InterlockedIncrement(&extension->startIoNoSession);
    // The only session lost and held for recovery leaves no session bound: its target's
    // busy mark still answers BUSY, as with other sessions bound, so that the port holds
    // the SRB rather than the disk failing with NO_DEVICE while the login is recovered.
    UCHAR busy = 0;
    if (CheckAndNotifyBusChange(extension, srb->TargetId, &busy) != 0 || busy != 0) {
        InterlockedIncrement(&extension->statusBusy);
        return SRB_STATUS_BUSY;
    }
    if (_IsReadOrWrite(srb)) InterlockedIncrement(&extension->arwNoDevice);
    return SRB_STATUS_NO_DEVICE;
}

}  // namespace

ULONG spFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PVOID LowerDevice,
                    PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again)
{
    UNREFERENCED_PARAMETER(ArgumentString);
    UNREFERENCED_PARAMETER(Again);
    iSCSIHBAExtension* extension = _Extension(DeviceExtension);
    auto* pdo = static_cast<PDEVICE_OBJECT>(HwContext);
    auto* fdo = static_cast<PDEVICE_OBJECT>(BusInformation);
    auto* ldo = static_cast<PDEVICE_OBJECT>(LowerDevice);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "%s PDO=%p FDO=%p LDO=%p", "spFindAdapter",
                 static_cast<void*>(pdo), static_cast<void*>(fdo), static_cast<void*>(ldo));
    qviscsi_write_event_log(fdo, ISCSI_EVENT_INFORMATIONAL, "%s PDO=%p FDO=%p LDO=%p\n", "spFindAdapter",
                            static_cast<void*>(pdo), static_cast<void*>(fdo), static_cast<void*>(ldo));
    WriteUCharRelease(&extension->isRestarting, 0);
    WriteUCharRelease(&extension->stopAdapter, 0);
    // An adapter of a machine whose firmware names a boot target logs in to it at start.
    const BOOLEAN ibft = IsIbftPresent();
    extension->BootEnabled = ibft ? 1 : 0;
    if (!ibft) SetServiceDemandStart(&QviserDriver.RegistryPath);
    extension->PDO = pdo;
    extension->FDO = fdo;
    extension->LowerDO = ldo;
    extension->signature = ISER_HBA_SIGNATURE;

    UCHAR pci[kPciConfigurationBytes];
    if (StorPortGetBusData(extension, PCIConfiguration, ConfigInfo->SystemIoBusNumber, ConfigInfo->SlotNumber, pci,
                           sizeof(pci)) == 0)
        return SP_RETURN_NOT_FOUND;

    extension->reducedACKEnabled = 0;
    RtlCopyMemory(extension->params, ISER_PARAMETER_ROW, sizeof(extension->params));
    ConfigInfo->RequestedDumpBufferSize = ISER_DUMP_CONTEXT_SIZE;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->MaximumTransferLength = extension->params[0];
    ConfigInfo->NumberOfPhysicalBreaks = extension->params[1];
    ConfigInfo->MaximumNumberOfTargets = ISER_MAX_TARGETS;
    ConfigInfo->MaximumNumberOfLogicalUnits = ISER_MAX_LUNS;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->Master = TRUE;
    ConfigInfo->Dma32BitAddresses = TRUE;
    ConfigInfo->NeedPhysicalAddresses = TRUE;
    ConfigInfo->TaggedQueuing = TRUE;
    ConfigInfo->CachesData = FALSE;
    ConfigInfo->AlignmentMask = 3;
    ConfigInfo->MapBuffers = STOR_MAP_NON_READ_WRITE_BUFFERS;
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    ConfigInfo->WmiDataProvider = TRUE;
    ConfigInfo->ResetTargetSupported = TRUE;
    ConfigInfo->VirtualDevice = TRUE;
    extension->systemIoBusNo = ConfigInfo->SystemIoBusNumber;
    extension->NumIscsiQues = ISER_NUM_ISCSI_QUEUES;

    if (IserVbdAttach(extension) != 0) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_BUS, "bus attach failed");
        return SP_RETURN_NOT_FOUND;
    }
    SetProcInfo(extension);
    return SP_RETURN_FOUND;
}

BOOLEAN spInitialize(PVOID DeviceExtension)
{
    iSCSIHBAExtension* extension = _Extension(DeviceExtension);
    extension->ddp = 1;
    extension->AdapterIndex = IserVbdGetAdapterIndex(extension);
    _CheckSignature(extension);
    if (ReadUCharAcquire(&extension->isInitialized) == 1) {
        qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "adapter:%d already initialized. exiting...\n",
                                static_cast<int>(extension->AdapterIndex));
        return TRUE;
    }
    if (!extension->countedAdapter) {
        extension->countedAdapter = 1;
        if (InterlockedIncrement(&QviserDriver.adapterCount) == 1) {
            NTSTATUS status = NdkSockInitialize();
            if (status < 0) {
                // Given back, so that the next adapter to initialise tries the library
                // again instead of running without it.
                InterlockedDecrement(&QviserDriver.adapterCount);
                extension->countedAdapter = 0;
                qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "adapter:%d NDK Initialization failed %#x\n",
                                        static_cast<int>(extension->AdapterIndex), static_cast<unsigned>(status));
                return FALSE;
            }
            QviserSetEndpointLimits();
        }
    }
    if (!AllocResources(extension)) {
        qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "Initialization failed: Lack of resource");
        return FALSE;
    }
    InitializeAdapterQueuesAndLocks(extension);
    // The address is needed before the boot table is read: the table's NIC must be this
    // adapter's.
    if (!IserVbdLearnAdapterMac(extension))
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_BUS, "the adapter's MAC address is not known yet");
    if (extension->BootEnabled != 0 && NT_SUCCESS(QviscsiIbftInit(extension))) extension->iBFTBooted = 1;
    iSCSIWmiInitialize(extension);
    bool linkQueried = false;
    if (plogin* boot = BootLoginOf(extension); boot != NULL) {
        // The boot login needs the link and the paired network interface, which the
        // link query brings up: it comes first here, not after the logins.
        IserVbdQueryLinkState(extension);
        linkQueried = true;
        boot->loginCallbackFn = LoginCompleteBoot;
        boot->IpType = 1;
        AddAndProcessPendingLoginQueue(extension, boot);
        // The watchdog, whose login time-out ends a target that stops answering, runs
        // only later: the wait is bounded, and a login still going on after it ends by
        // that time-out.
        ULONG step = 0;
        while (!IsEventDone(extension, EVENT_BOOT_LOGIN_DONE) && ++step < kBootLoginWaitSteps) {
        }
        if (step == kBootLoginWaitSteps)
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "boot login not done after %u s", kBootLoginWaitSteps);
    }
    ReserveTargetIdForPersistentTargets(extension);
    ScheduleLoginToPersistentTargets(extension);
    _StartWatchdog(extension);
    if (!linkQueried) IserVbdQueryLinkState(extension);
    _RegisterAddressChange(extension);
    WriteUCharRelease(&extension->isInitialized, 1);
    AddDeviceExtension(extension);
    return TRUE;
}

BOOLEAN spStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    iSCSIHBAExtension* extension = _Extension(DeviceExtension);
    InterlockedIncrement(&extension->startIoCalls);
    if (ReadUCharAcquire(&extension->isInitialized) == 0) {
        InterlockedIncrement(&extension->startIoNotInitialized);
        _Complete(extension, Srb, ReadUCharAcquire(&extension->stopAdapter) ? SRB_STATUS_SUCCESS : SRB_STATUS_NO_DEVICE, false);
        return TRUE;
    }
    if (ReadUCharAcquire(&extension->stopAdapter)) {
        InterlockedIncrement(&extension->startIoStopped);
        _Complete(extension, Srb, SRB_STATUS_NO_DEVICE, false);
        return TRUE;
    }
    Srb->SrbStatus = SRB_STATUS_SUCCESS;
    InitializeSrbExtension(extension, Srb);
    const LONG ticket = SrbTicket(Srb);
    const bool queued = Srb->Function != SRB_FUNCTION_EXECUTE_SCSI;
    if (queued) AddSRBToAdapterQueue(extension, Srb);

    UCHAR status = SRB_STATUS_SUCCESS;
    switch (Srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        status = _ExecuteScsi(extension, Srb);
        break;
    case SRB_FUNCTION_IO_CONTROL:
        InterlockedIncrement(&extension->startIoIoControl);
        qviSpPrivateIoctl(extension, Srb);
        status = Srb->SrbStatus;
        break;
    case SRB_FUNCTION_SHUTDOWN:
        InterlockedIncrement(&extension->startIoShutdown);
        break;
    case SRB_FUNCTION_FLUSH:
        InterlockedIncrement(&extension->startIoFlush);
        break;
    case SRB_FUNCTION_ABORT_COMMAND:
        status = AbortTask(extension, Srb, ticket);
        if (status != 0) InterlockedIncrement(&extension->startIoAbortRefused);
        break;
    case SRB_FUNCTION_RESET_BUS:
        ResetAllTargets(extension, Srb);
        status = AbortTask(extension, Srb, ticket);
        if (status != 0 && status != SRB_STATUS_SUCCESS) InterlockedIncrement(&extension->startIoBusResetError);
        break;
    case SRB_FUNCTION_RESET_DEVICE:
        status = ResetDevice(extension, Srb, NULL);
        if (status != 0) InterlockedIncrement(&extension->startIoTargetResetRefused);
        break;
    case SRB_FUNCTION_WMI:
        InterlockedIncrement(&extension->wmiCommands);
        SerializeWMICommand(extension, Srb);
        status = 0;
        break;
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        status = ResetLogicalUnit(extension, Srb);
        if (status != 0) InterlockedIncrement(&extension->startIoLunResetRefused);
        break;
    case SRB_FUNCTION_POWER: {
        const STOR_POWER_ACTION action = reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(Srb)->PowerAction;
        if (action == StorPowerActionSleep || action == StorPowerActionHibernate) {
            extension->isHibernating = 1;
            status = _QueueShutdown(extension, Srb);
        } else if (action >= StorPowerActionShutdown && action <= StorPowerActionShutdownOff) {
            status = _QueueShutdown(extension, Srb);
        } else {
            InterlockedIncrement(&extension->startIoPowerOther);
        }
        break;
    }
    case SRB_FUNCTION_PNP:
        if (reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(Srb)->PnPAction == StorStopDevice) {
            status = _QueueShutdown(extension, Srb);
        } else {
            InterlockedIncrement(&extension->startIoPnpOther);
        }
        break;
    case SRB_FUNCTION_DUMP_POINTERS:
        InterlockedIncrement(&extension->startIoDumpPointers);
        PrepareCrashDumpContext(extension);
        DumpPointers(Srb, extension);
        status = Srb->SrbStatus;
        break;
    default:
        InterlockedIncrement(&extension->startIoInvalidFunction);
        status = SRB_STATUS_INVALID_REQUEST;
        break;
    }
    if (status != 0)
        _Complete(extension, Srb, status, queued, ticket);
    else if (queued)
        ReleaseSRBFromStartIo(extension, Srb, ticket);
    return TRUE;
}

BOOLEAN spResetBus(PVOID DeviceExtension, ULONG PathId)
{
    UNREFERENCED_PARAMETER(PathId);
    iSCSIHBAExtension* extension = _Extension(DeviceExtension);
    extension->reset = 1;
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++)
        if (SessionOfTarget(extension, id) != NULL) ResetDevice(extension, NULL, SessionOfTarget(extension, id));
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS spAdapterControl(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                             PVOID Parameters)
{
    iSCSIHBAExtension* extension = _Extension(DeviceExtension);
    switch (ControlType) {
    case ScsiQuerySupportedControlTypes: {
        static constexpr BOOLEAN kSupported[ScsiAdapterControlMax] = {TRUE, TRUE, TRUE, FALSE, FALSE};
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
        // Only as many entries as the caller's list holds.
        for (ULONG i = 0; i < ScsiAdapterControlMax && i < list->MaxControlType; i++)
            list->SupportedTypeList[i] = kSupported[i];
        list->MaxControlType = ScsiAdapterControlMax;
        break;
    }
    case ScsiStopAdapter:
        StopAdapter(extension);
        SavePointers(QviserDriver.savedPointers, extension);
        break;
    case ScsiRestartAdapter:
        WriteUCharRelease(&extension->isRestarting, 1);
        WriteUCharRelease(&extension->stopAdapter, 0);
        if (!spRestart(extension)) {
            WriteUCharRelease(&extension->isRestarting, 0);
            return ScsiAdapterControlUnsuccessful;
        }
        break;
    default:
        break;
    }
    return ScsiAdapterControlSuccess;
}

BOOLEAN spRestart(iSCSIHBAExtension* extension)
{
    extension->ddp = 1;
    _CheckSignature(extension);
    if (ReadUCharAcquire(&extension->isInitialized) == 1) {
        WriteUCharRelease(&extension->isRestarting, 0);
        return TRUE;
    }
    if (!extension->isHibernating) {
        PVOID fdo = NULL;
        PVOID pdo = NULL;
        PVOID ldo = NULL;
        if (StorPortGetDeviceObjects(extension, &fdo, &pdo, &ldo) != STOR_STATUS_SUCCESS) return FALSE;
        extension->FDO = static_cast<PDEVICE_OBJECT>(fdo);
        extension->PDO = static_cast<PDEVICE_OBJECT>(pdo);
        extension->LowerDO = static_cast<PDEVICE_OBJECT>(ldo);
        if (!AllocResources(extension)) {
            qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "Initialization failed: Lack of resource");
            return FALSE;
        }
    }
    InitializeAdapterQueuesAndLocks(extension);
    _StartWatchdog(extension);
    _RegisterAddressChange(extension);
    WriteUCharRelease(&extension->isInitialized, 1);
    extension->isHibernating = 0;
    // The processor masks and the hibernation logins follow in the restart work item,
    // once it has attached again: both read what the attach writes (the child record,
    // and whether the restart is still in progress). Queued last: a failed attach ends
    // what the restart started, which must all be in place by then.
    if (!NT_SUCCESS(AllocateAndQueueWorkItem(extension, RestartHandler, NULL, NULL))) {
        // Without its work item the adapter would never attach again nor end its restart.
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "no work item for the restart handler");
        EndFailedRestart(extension);
        return FALSE;
    }
    return TRUE;
}

void spFreeAdapterResoures(PVOID DeviceExtension)
{
    iSCSIHBAExtension* extension = _Extension(DeviceExtension);
    StopAdapter(extension);
    // An adapter whose initialisation failed never ran the stop sequence that detaches
    // it: without this its bus child would stay attached for good.
    if (extension->bus.attached) IserVbdDetach(extension);
    // The slot holds the adapter's resources only after an adapter-control stop; keep
    // them there now too, so that a removal without one frees them as well.
    if (extension->defaultInitiator != NULL || extension->dumpContext != NULL || extension->workItems.lock != NULL)
        SavePointers(QviserDriver.savedPointers, extension);
    FreeResources(QviserDriver.savedPointers, extension);
}

void spProcessServiceRequest(PVOID DeviceExtension, PVOID Irp)
{
    auto* irp = static_cast<PIRP>(Irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    StorPortCompleteServiceIrp(DeviceExtension, Irp);
}

void spCompleteServiceIrp(PVOID DeviceExtension)
{
    UNREFERENCED_PARAMETER(DeviceExtension);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "complete service IRPs");
}
