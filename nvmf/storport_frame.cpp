// The Storport handlers of qvnvmfx64: find adapter, initialise, adapter control, the
// release of the adapter's resources and the bus reset.
#include "trace.h"

#include "controller.h"
#include "scsi_translation.h"

namespace {

constexpr char kDumpArgument[] = "dump=1";
// How often the release of the adapter's resources looks for queued work items to have
// given their entries back, and how often it says which are still out.
constexpr LONGLONG kWorkItemDrainReport100ns = 5LL * 10'000'000;
constexpr LONGLONG kWorkItemDrainPoll100ns = 10'000;

NvmeDeviceExtension* _Extension(PVOID deviceExtension) { return static_cast<NvmeDeviceExtension*>(deviceExtension); }

// The argument string begins with "dump=1", letters compared without regard to case.
bool _CrashDumpArgument(PCHAR argument)
{
    if (argument == NULL) return false;
    for (size_t i = 0; kDumpArgument[i] != '\0'; i++) {
        char c = argument[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kDumpArgument[i]) return false;
    }
    return true;
}

void _SetLibraryLimits(NvmeDeviceExtension* extension)
{
    NdkSockLimits limits;
    limits.ReceiveDepthCap = extension->MaxRqDepth != 0 ? extension->MaxRqDepth : extension->IoQEntries;
    limits.SendDepthCap = extension->MaxSqDepth != 0 ? extension->MaxSqDepth : extension->IoQEntries;
    limits.RegisteredBufferCap = extension->MaxRegBuffers != 0 ? extension->MaxRegBuffers : 128;
    NdkSockSetLimits(&limits, sizeof(limits));
}

// The library is the load's: the first adapter to initialise brings it up (a failure
// leaves the next adapter to try again) and the last one to go releases it.
bool _StartLibrary(NvmeDeviceExtension* extension)
{
    if (extension->CountedAdapter) return true;
    if (InterlockedIncrement(&NvmeDriver.AdapterCount) == 1 && !NT_SUCCESS(NdkSockInitialize())) {
        InterlockedDecrement(&NvmeDriver.AdapterCount);
        return false;
    }
    extension->CountedAdapter = 1;
    return true;
}

void _StopLibrary(NvmeDeviceExtension* extension)
{
    if (!extension->CountedAdapter) return;
    extension->CountedAdapter = 0;
    if (InterlockedDecrement(&NvmeDriver.AdapterCount) == 0) NdkSockCleanup();
}

void _SetPerformanceOptions(NvmeDeviceExtension* extension)
{
    PERF_CONFIGURATION_DATA perf;
    RtlZeroMemory(&perf, sizeof(perf));
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof(perf);
    if (StorPortInitializePerfOpts(extension, TRUE, &perf) != STOR_STATUS_SUCCESS) return;
    const ULONG supported = perf.Flags;
    RtlZeroMemory(&perf, sizeof(perf));
    perf.Version = STOR_PERF_VERSION;
    perf.Size = sizeof(perf);
    perf.Flags = (supported & STOR_PERF_DPC_REDIRECTION) != 0 ? STOR_PERF_DPC_REDIRECTION : 0;
    const ULONG status = StorPortInitializePerfOpts(extension, FALSE, &perf);
    if (status != STOR_STATUS_SUCCESS)
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "performance options not set: %#x", status);
}

// Waits until every work item queued has given its entry back. Not cut short: each
// holds the extension, the targets and their endpoints, all freed once this returns, and
// Storport frees the extension itself after that. A PnP stop Storport gave up waiting for
// may still be closing endpoints here, each close waiting out its own firmware answers;
// every step of every work item is bounded, so the wait ends.
void _WaitForWorkItems(NvmeDeviceExtension* extension)
{
    LONGLONG waited = 0;
    for (;;) {
        NVMeAcquireSpinLock(&extension->WorkItems.Lock);
        const ULONG home = extension->WorkItems.Count;
        NVMeReleaseSpinLock(&extension->WorkItems.Lock);
        if (home == extension->WorkItemsMade) return;
        if (waited != 0 && waited % kWorkItemDrainReport100ns == 0)
            NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "%u work item(s) still running at release",
                       extension->WorkItemsMade - home);
        LARGE_INTEGER interval;
        interval.QuadPart = -kWorkItemDrainPoll100ns;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
        waited += kWorkItemDrainPoll100ns;
    }
}

}  // namespace

ULONG NVMeFindAdapter(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PVOID LowerDevice,
                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again)
{
    UNREFERENCED_PARAMETER(Again);
    NvmeDeviceExtension* extension = _Extension(DeviceExtension);
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Signature = NVME_SIGNATURE;
    extension->BusInfoDevice = static_cast<PDEVICE_OBJECT>(BusInformation);
    extension->HwContextDevice = static_cast<PDEVICE_OBJECT>(HwContext);
    extension->LowerDevice = static_cast<PDEVICE_OBJECT>(LowerDevice);
    extension->LinkLock = &extension->LinkLockStorage;
    extension->ResetLock = &extension->ResetLockStorage;
    NVMeInitializeSpinLock(extension->LinkLock);
    NVMeInitializeSpinLock(extension->ResetLock);
    NVMeInitializeSpinLock(&extension->TargetLock);
    NVMeInitializeSpinLock(&extension->WorkItems.Lock);
    KeInitializeSpinLock(&extension->RestartPauseLock);
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_DRIVER, "Finding adapter %p\n", DeviceExtension);
    NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_INFORMATIONAL, "Finding adapter %p\n", DeviceExtension);

    extension->CrashDump = _CrashDumpArgument(ArgumentString) ? 1 : 0;

    extension->MaxTXSize = NVME_DEFAULT_MAX_TX_SIZE;
    extension->Namespaces = NVME_DEFAULT_NAMESPACES;
    extension->ReadyTimeoutUs = NVME_READY_TIMEOUT_US;
    extension->CapsuleMdlStorageSize = NVME_CAPSULE_MDL_STORAGE;
    extension->CapsuleMdlStorageStride = static_cast<ULONG>(MmSizeOfMdl(NULL, 0x3000));
    extension->IntCoalescingEntries = NVME_DEFAULT_COALESCING_ENTRIES;
    extension->AdQEntries = NVME_DEFAULT_ADQ_ENTRIES;
    extension->IoQEntries = NVME_DEFAULT_IOQ_ENTRIES;
    extension->IntCoalescingTime = NVME_DEFAULT_COALESCING_TIME;
    extension->SystemIoBusNumber = ConfigInfo->SystemIoBusNumber;
    extension->SlotNumber = ConfigInfo->SlotNumber;
    extension->NamespaceBlockSize = NVME_MAX_NAMESPACES * sizeof(NvmeNamespaceRecord);
    extension->FormatNamespaceIndex = 0xFFFFFFFF;

    // The dump stack sends no PnP request (and the normal load holds the function): the
    // dump load takes what it needs of the bus from the dump data instead.
    const int attach = extension->CrashDump ? 0 : NVMeVbdAttach(extension);
    if (attach != 0) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "VBD registration failed %d\n", attach);
        NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_ERROR, "VBD registration failed %d\n", attach);
        return SP_RETURN_NOT_FOUND;
    }
    if (!extension->CrashDump) {
        NVMeReadRegistryParameters(extension);
        NVMeReadAllRegistryKeys(extension);
    }

    ConfigInfo->MaximumTransferLength = extension->MaxTXSize;
    ConfigInfo->NumberOfPhysicalBreaks = 128;
    ConfigInfo->NumberOfBuses = 1;
    ConfigInfo->ScatterGather = TRUE;
    ConfigInfo->AlignmentMask = 3;
    ConfigInfo->CachesData = FALSE;
    ConfigInfo->ResetTargetSupported = TRUE;
    ConfigInfo->MaximumNumberOfTargets = static_cast<UCHAR>(NVME_MAX_TARGETS);
    ConfigInfo->MaximumNumberOfLogicalUnits = static_cast<UCHAR>(extension->Namespaces);
    ConfigInfo->SynchronizationModel = StorSynchronizeFullDuplex;
    ConfigInfo->Master = TRUE;
    ConfigInfo->NeedPhysicalAddresses = TRUE;
    ConfigInfo->SrbExtensionSize = sizeof(NvmeCommandContext);
    if ((ConfigInfo->Dma64BitAddresses & SCSI_DMA64_SYSTEM_SUPPORTED) != 0)
        ConfigInfo->Dma64BitAddresses = SCSI_DMA64_MINIPORT_SUPPORTED;
    ConfigInfo->VirtualDevice = TRUE;
    ConfigInfo->RequestedDumpBufferSize = NVME_DUMP_BUFFER_SIZE;
    ConfigInfo->WmiDataProvider = TRUE;
    extension->PortConfiguration = ConfigInfo;
    if (extension->CrashDump) {
        extension->DumpBuffer = ConfigInfo->DumpRegion.VirtualBase;
        // The boot target and its network function, as the normal load recorded them.
        extension->DumpContext = static_cast<NvmeDumpContext*>(ConfigInfo->MiniportDumpData);
        if (extension->DumpContext != NULL && extension->DumpContext->Signature == NVME_DUMP_CONTEXT_SIGNATURE)
            extension->NdkInterfaceIndex = extension->DumpContext->InterfaceIndex;
    }

    NVMeInitWmiContext(extension);
    // The crash-dump start's first half: the endpoint library and the boot target's two
    // connections, made where the network driver can still set them up. Whether it worked
    // is the initialisation's to find (slot 0 connected or not).
    if (extension->CrashDump && _StartLibrary(extension)) {
        _SetLibraryLimits(extension);
        extension->DumpBufferOffset = 0;
        NVMeConnectCrashDumpTarget(extension);
    }
    return SP_RETURN_FOUND;
}

BOOLEAN NVMeInitialize(PVOID DeviceExtension)
{
    NvmeDeviceExtension* extension = _Extension(DeviceExtension);
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_DRIVER, "Initializing adapter %p\n", DeviceExtension);
    // Crash-dump mode: the rest of slot 0's start, over the connections the find made; the
    // machine may be down already, so nothing is logged and nothing allocated.
    if (extension->CrashDump) return NVMeStartCrashDumpTarget(extension);
    NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_INFORMATIONAL, "Initializing adapter %p\n",
                      DeviceExtension);
    if (!_StartLibrary(extension)) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "NDK Initialization failed\n");
        NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_ERROR, "NDK Initialization failed\n");
        return FALSE;
    }
    _SetLibraryLimits(extension);

    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++) {
        NvmeTargetSlot* slot = &extension->Targets[i];
        slot->Namespaces[0] = NULL;
        slot->AdminContext = NULL;
        slot->Queues = NULL;
        slot->CompletionRecords = NULL;
    }

    if (!NT_SUCCESS(NVMeCreateAndInitializeWorkItems(extension))) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Failed to allocate WorkItem\n");
        NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_ERROR, "Failed to allocate WorkItem\n");
        return FALSE;
    }
    extension->WorkItemsMade = NVME_WORK_ITEMS;
    KeInitializeSpinLock(&extension->FreedBuffersLock);
    extension->FreedBuffers.Next = NULL;
    StorPortInitializeDpc(extension, &extension->AdapterDpc, NVMeAdapterDpcRoutine);
    extension->AdapterDpcReady = 1;
    // Without it the boot target is not recorded and a crash dump cannot be written: the
    // adapter serves on all the same.
    extension->DumpContext = static_cast<NvmeDumpContext*>(NVMeAllocateZeroedPool(sizeof(NvmeDumpContext)));
    _SetPerformanceOptions(extension);
    NVMeVbdQueryLinkState(extension);
    HANDLE handle = NULL;
    if (NT_SUCCESS(NotifyUnicastIpAddressChange(AF_UNSPEC, NotifyIpChangeCallback, extension, FALSE, &handle)))
        extension->AddressChangeHandle = handle;
    else
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "no address-change notification");
    extension->Initialized = 1;
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS NVMeAdapterControl(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                               PVOID Parameters)
{
    NvmeDeviceExtension* extension = _Extension(DeviceExtension);
    switch (ControlType) {
    case ScsiQuerySupportedControlTypes: {
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(Parameters);
        // Only as many entries as the caller's list holds.
        if (list->MaxControlType > ScsiQuerySupportedControlTypes)
            list->SupportedTypeList[ScsiQuerySupportedControlTypes] = TRUE;
        if (list->MaxControlType > ScsiStopAdapter) list->SupportedTypeList[ScsiStopAdapter] = TRUE;
        if (list->MaxControlType > ScsiRestartAdapter) list->SupportedTypeList[ScsiRestartAdapter] = TRUE;
        return ScsiAdapterControlSuccess;
    }
    case ScsiStopAdapter:
        NVMeStopAdapter(extension);
        return ScsiAdapterControlSuccess;
    case ScsiRestartAdapter:
        NVMeRestartTargets(extension);
        return ScsiAdapterControlSuccess;
    default:
        return ScsiAdapterControlUnsuccessful;
    }
}

void NVMeFreeAdapterResources(PVOID DeviceExtension)
{
    NvmeDeviceExtension* extension = _Extension(DeviceExtension);
    // Nothing may queue work any more: no address changes, no bus callbacks. An adapter
    // that never went through a stop or shutdown leaves the bus here.
    NVMeLeaveBus(extension);
    __atomic_store_n(&extension->Stopping, (UCHAR)1, __ATOMIC_RELEASE);
    NVMeQuiesceTargets(extension);
    _WaitForWorkItems(extension);
    NVMeFreeAllTargets(extension);
    // A free the adapter DPC still has queued is done here.
    if (extension->AdapterDpcReady) {
        KeFlushQueuedDpcs();
        NVMeDrainFreedBuffers(extension);
    }
    NVMeFreeAllWorkItems(extension);
    extension->WorkItemsMade = 0;
    // The dump load's record is the normal load's, which frees it.
    if (!extension->CrashDump) NVMeFreeZeroedPool(extension->DumpContext);
    extension->DumpContext = NULL;
    _StopLibrary(extension);
}

BOOLEAN NVMeResetBus(PVOID DeviceExtension, ULONG PathId)
{
    // Resets arrive as requests.
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(PathId);
    return TRUE;
}
