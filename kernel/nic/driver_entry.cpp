// Driver entry, the driver context, the optional routines, registration and unload.
#include "nic/driver.h"

#include <ntstrsafe.h>

#include "nic/adapter.h"
#include "nic/init.h"
#include "nic/oid.h"
#include "nic/receive.h"
#include "nic/runtime.h"
#include "nic/send.h"
#include "nic/teardown.h"
#include "rdma/ndk_provider.h"

// Brings the driver up and takes it down again. DriverEntry starts tracing, fills the zeroed
// global context, builds the bit tables, replaces fallback pointers with the system's routines
// where they exist, then registers with NDIS, stepping down through the versions until one is
// accepted. Registration calls back into G7Nic_MpSetOptions with the same context, so its
// signature and version code must be set beforehand. Unload deregisters first and stops tracing
// last. The NDK provider state in the context is shared by the adapters, which count themselves in
// and out under the driver mutex.
DrvCtx g_DrvCtx;
RECORDER_LOG G7Nic_RecorderLog = NULL;

// Both tables are indexed by a byte value and hold a bit number from 0 to 7, or 8 when there is no
// such bit. Until G7Nic_InitBitSearchTables has run they are all zero, which would read as "bit 0"
// for every byte.
UCHAR FirstSetBitInByte[256];
UCHAR FirstZeroBitInByte[256];

namespace {

constexpr char kDisplayName[] = "Quorvix Network Adapter";
// Build and revision appear in the start-up trace only; NDIS is given just the major and minor
// driver version.
constexpr ULONG kVersionBuild = 9;
constexpr ULONG kVersionRevision = 0;

constexpr char kRecorderLogIdentifier[] = "QVNETWpp_Log";
constexpr ULONG kRecorderLogSize = 8192;
// Bytes reserved for error entries, so that a flood of ordinary entries cannot push them out of
// the recorder.
constexpr ULONG kRecorderLogErrorPartition = 200;

// The versions registration tries, newest first (6.40 is not one of them).
struct NdisVersionAttempt {
    ULONG Code;  // DrvCtx.NdisVersion
    // The decimal minor number handed to NDIS: 85 stands for NDIS 6.85.
    UCHAR Minor;
};
// The first version that registers wins, so the order decides which one is used: where NDIS goes
// up to 6.50, five attempts fail and the sixth is taken. Code and minor must match within an
// entry, because G7Nic_MpSetOptions goes by the code while NDIS goes by the minor.
constexpr NdisVersionAttempt kNdisVersions[] = {
    {G7NIC_NDIS_VERSION_685, 85}, {G7NIC_NDIS_VERSION_682, 82}, {G7NIC_NDIS_VERSION_680, 80},
    {G7NIC_NDIS_VERSION_670, 70}, {G7NIC_NDIS_VERSION_660, 60}, {G7NIC_NDIS_VERSION_650, 50},
    {G7NIC_NDIS_VERSION_630, 30}, {G7NIC_NDIS_VERSION_620, 20},
};

// Pool tags must be the same at allocation and free. They are stored low byte first, so pool tools
// show this one as "1ssr".
constexpr ULONG kRssProcessorInfoTag = 'rss1';
constexpr ULONG kRssProcessorListTag = 'rss2';

// ---------------------------------------------------------------------------
// Fallbacks of the optional routines.

KAFFINITY _QueueDpcFallback(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId, PGROUP_AFFINITY TargetProcessors,
                            PVOID MiniportDpcContext)
{
    // The older call takes one 32-bit processor mask.
    return NdisMQueueDpc(NdisInterruptHandle, MessageId, (ULONG)TargetProcessors->Mask, MiniportDpcContext);
}

// Leaves the allocation handle untouched and reports failure. A shared receive free list sees this
// like any other refusal: it retries with smaller requests and then gives up.
NDIS_STATUS _AllocateSharedMemoryFallback(NDIS_HANDLE, PNDIS_SHARED_MEMORY_PARAMETERS, PNDIS_HANDLE)
{
    return ReturnNotSupported();
}

// Has nothing to free, since the allocation fallback hands out no handle.
VOID _FreeSharedMemoryFallback(NDIS_HANDLE, NDIS_HANDLE) {}

NDIS_STATUS _InvalidateConfigBlockFallback(NDIS_HANDLE, ULONG, ULONGLONG) { return ReturnNotSupported(); }

VOID _TriggerPDDrainNotificationFallback(struct _NDIS_PD_QUEUE*) {}

// Reports success without setting a target, so the DPC keeps whatever target it had and callers do
// not take the missing routine for an error.
NTSTATUS _SetTargetProcessorDpcExFallback(PKDPC, PPROCESSOR_NUMBER) { return STATUS_SUCCESS; }

// Ignores the group. With a single processor group the number within the group is also the
// system-wide index.
ULONG _GetProcessorIndexFromNumberFallback(PPROCESSOR_NUMBER ProcNumber) { return ProcNumber->Number; }

// Gives 0 for every group, which is no real count; callers must not divide by it or size an array
// from it unchecked.
ULONG _QueryActiveProcessorCountExFallback(USHORT) { return 0; }

void _SetSystemGroupAffinityThreadFallback(PGROUP_AFFINITY, PGROUP_AFFINITY) {}

// ---------------------------------------------------------------------------

PVOID _NdisRoutine(PCWSTR Name)
{
    NDIS_STRING name;
    RtlInitUnicodeString(&name, Name);
    return NdisGetRoutineAddress(&name);
}

// MmGetSystemRoutineAddress searches the kernel and the HAL only, so NDIS exports have to go
// through _NdisRoutine instead. A name that is not exported gives NULL, which G7NIC_RESOLVE turns
// into the fallback.
PVOID _KernelRoutine(PCWSTR Name)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}

// The system's routine when the look-up finds one, else the fallback.
#define G7NIC_RESOLVE(Slot, Found, Fallback)                                             \
    do {                                                                                 \
        PVOID found_ = (Found);                                                          \
        (Slot) = found_ != NULL ? reinterpret_cast<decltype(Slot)>(found_) : (Fallback); \
    } while (0)

// Accepts the device's resource requirements as they stand, without touching the IRP.
NDIS_STATUS _FilterResourceRequirements(NDIS_HANDLE MiniportAddDeviceContext, PIRP Irp)
{
    UNREFERENCED_PARAMETER(MiniportAddDeviceContext);
    UNREFERENCED_PARAMETER(Irp);
    return NDIS_STATUS_SUCCESS;
}

// Shared by the failure exits of DriverEntry and by unload. Nothing may trace after it, and the
// recorder log goes before WPP itself is shut down.
void _StopTracing(PDRIVER_OBJECT DriverObject)
{
    // The log is NULL when its creation failed, which DriverEntry tolerates.
    if (G7Nic_RecorderLog != NULL) {
        WppRecorderLogDelete(G7Nic_RecorderLog);
        G7Nic_RecorderLog = NULL;
    }
    WPP_CLEANUP(DriverObject);
}

}  // namespace

// Each pointer starts at its fallback, so it can be called at any time, even before
// G7Nic_ResolveOptionalRoutines has run, and callers need no NULL check.
NDIS_M_QUEUE_DPC_EX_ROUTINE* pNdisMQueueDpcEx = _QueueDpcFallback;
NDIS_ALLOCATE_SHARED_MEMORY_ROUTINE* pNdisAllocateSharedMemory = _AllocateSharedMemoryFallback;
NDIS_FREE_SHARED_MEMORY_ROUTINE* pNdisFreeSharedMemory = _FreeSharedMemoryFallback;
NDIS_GET_RSS_PROCESSOR_INFORMATION_ROUTINE* pNdisGetRssProcessorInformation = G7Nic_EmulateGetRssProcessorInformation;
NDIS_M_INVALIDATE_CONFIG_BLOCK_ROUTINE* pNdisMInvalidateConfigBlock = _InvalidateConfigBlockFallback;
NDIS_M_TRIGGER_PD_DRAIN_NOTIFICATION_ROUTINE* pNdisMTriggerPDDrainNotification = _TriggerPDDrainNotificationFallback;
KE_SET_TARGET_PROCESSOR_DPC_EX_ROUTINE* pKeSetTargetProcessorDpcEx = _SetTargetProcessorDpcExFallback;
KE_GET_PROCESSOR_INDEX_FROM_NUMBER_ROUTINE* pKeGetProcessorIndexFromNumber = _GetProcessorIndexFromNumberFallback;
KE_QUERY_ACTIVE_PROCESSOR_COUNT_EX_ROUTINE* pKeQueryActiveProcessorCountEx = _QueryActiveProcessorCountExFallback;
KE_SET_SYSTEM_GROUP_AFFINITY_THREAD_ROUTINE* pKeSetSystemGroupAffinityThread = _SetSystemGroupAffinityThreadFallback;

// The variadic signature lets fallbacks with different parameters share one result.
NTSTATUS ReturnNotSupported(...) { return STATUS_NOT_SUPPORTED; }

// Looks up each name once and stores either the system's routine or the fallback, so a pointer
// never becomes NULL and running this again does no harm. DriverEntry calls it before registering,
// because NDIS may call handlers that use the pointers afterwards.
void G7Nic_ResolveOptionalRoutines(void)
{
    G7NIC_RESOLVE(pNdisMQueueDpcEx, _NdisRoutine(u"NdisMQueueDpcEx"), _QueueDpcFallback);
    G7NIC_RESOLVE(pNdisAllocateSharedMemory, _NdisRoutine(u"NdisAllocateSharedMemory"), _AllocateSharedMemoryFallback);
    G7NIC_RESOLVE(pNdisFreeSharedMemory, _NdisRoutine(u"NdisFreeSharedMemory"), _FreeSharedMemoryFallback);
    G7NIC_RESOLVE(pNdisGetRssProcessorInformation, _NdisRoutine(u"NdisGetRssProcessorInformation"),
                  G7Nic_EmulateGetRssProcessorInformation);
    G7NIC_RESOLVE(pNdisMInvalidateConfigBlock, _NdisRoutine(u"NdisMInvalidateConfigBlock"),
                  _InvalidateConfigBlockFallback);
    G7NIC_RESOLVE(pNdisMTriggerPDDrainNotification, _NdisRoutine(u"NdisMTriggerPDDrainNotification"),
                  _TriggerPDDrainNotificationFallback);
    G7NIC_RESOLVE(pKeSetTargetProcessorDpcEx, _KernelRoutine(u"KeSetTargetProcessorDpcEx"),
                  _SetTargetProcessorDpcExFallback);
    G7NIC_RESOLVE(pKeGetProcessorIndexFromNumber, _KernelRoutine(u"KeGetProcessorIndexFromNumber"),
                  _GetProcessorIndexFromNumberFallback);
    G7NIC_RESOLVE(pKeQueryActiveProcessorCountEx, _KernelRoutine(u"KeQueryActiveProcessorCountEx"),
                  _QueryActiveProcessorCountExFallback);
    G7NIC_RESOLVE(pKeSetSystemGroupAffinityThread, _KernelRoutine(u"KeSetSystemGroupAffinityThread"),
                  _SetSystemGroupAffinityThreadFallback);
}

void G7Nic_InitBitSearchTables(void)
{
    // The counter is wider than a byte because a UCHAR would wrap from 255 to 0 and the loop would
    // never end.
    for (ULONG b = 0; b < 256; b++) {
        // 8 doubles as "not found yet", so only the lowest match is kept. For 0x0B (binary
        // 00001011) the first set bit is 0 and the first clear bit is 2; 0x00 gives 8 and 0, and
        // 0xFF gives 0 and 8.
        UCHAR set = 8;
        UCHAR clear = 8;
        for (UCHAR bit = 0; bit < 8; bit++) {
            if (set == 8 && (b & (1U << bit)) != 0) set = bit;
            if (clear == 8 && (b & (1U << bit)) == 0) clear = bit;
        }
        FirstSetBitInByte[b] = set;
        FirstZeroBitInByte[b] = clear;
    }
}

// Builds the newer per-processor description from the older NdisGetProcessorInformation, with
// every processor in group 0. It is called twice: with *Size at 0 to learn the size, then with a
// buffer at least that large. A non-zero size that is too small is an invalid parameter, and the
// needed size is not reported then.
NDIS_STATUS G7Nic_EmulateGetRssProcessorInformation(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo,
                                                    PSIZE_T Size)
{
    UNREFERENCED_PARAMETER(NdisHandle);
    if (Size == NULL) return STATUS_INVALID_PARAMETER;
    if (*Size == 0) {
        *Size = G7NIC_EMULATED_RSS_INFO_SIZE;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (RssProcessorInfo == NULL || *Size < G7NIC_EMULATED_RSS_INFO_SIZE) return STATUS_INVALID_PARAMETER;
    // Clears all the caller's bytes, so fields not set below, and entries past the count, read as
    // zero.
    RtlZeroMemory(RssProcessorInfo, *Size);

    auto* system =
        (PNDIS_SYSTEM_PROCESSOR_INFO)G7Nic_AllocatePool(sizeof(NDIS_SYSTEM_PROCESSOR_INFO), kRssProcessorInfoTag);
    if (system == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // One byte per processor number, enough for a full group.
    auto* list = (PUCHAR)G7Nic_AllocatePool(MAXIMUM_PROC_PER_GROUP, kRssProcessorListTag);
    if (list == NULL) {
        G7Nic_FreePool(system, kRssProcessorInfoTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    system->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    system->Header.Revision = NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1;
    system->Header.Size = NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1;
    // The system fills this array, so it must be attached before the query.
    system->RssProcessors = list;
    NDIS_STATUS status = NdisGetProcessorInformation(system);
    if (status == NDIS_STATUS_SUCCESS) {
        ULONG count = system->RssCpuCount;
        // Both the number list and the emulated entries are limited to one group, so a larger
        // count would read past the list.
        if (count > MAXIMUM_PROC_PER_GROUP) count = MAXIMUM_PROC_PER_GROUP;
        RssProcessorInfo->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        RssProcessorInfo->Header.Revision = NDIS_RSS_PROCESSOR_INFO_REVISION_1;
        RssProcessorInfo->Header.Size = NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1;
        RssProcessorInfo->RssBaseProcessor.Group = 0;
        // The pool block was zeroed, so with a count of 0 the base processor is 0 rather than
        // leftover memory.
        RssProcessorInfo->RssBaseProcessor.Number = list[0];
        RssProcessorInfo->MaxNumRssProcessors = count;
        RssProcessorInfo->PreferredNumaNode = 0;
        RssProcessorInfo->RssProcessorArrayOffset = sizeof(NDIS_RSS_PROCESSOR_INFO);
        RssProcessorInfo->RssProcessorCount = count;
        RssProcessorInfo->RssProcessorEntrySize = sizeof(NDIS_RSS_PROCESSOR);
        // The entries follow the fixed structure directly; readers find them through the offset
        // and entry size stored above, not through a pointer.
        auto* entries = (PNDIS_RSS_PROCESSOR)((PUCHAR)RssProcessorInfo + RssProcessorInfo->RssProcessorArrayOffset);
        for (ULONG i = 0; i < count; i++) {
            entries[i].ProcNum.Group = 0;
            entries[i].ProcNum.Number = list[i];
        }
    }
    // Reached on success and on a failed query alike, so both temporary blocks are released and
    // the query's status is passed on.
    G7Nic_FreePool(list, kRssProcessorListTag);
    G7Nic_FreePool(system, kRssProcessorInfoTag);
    return status;
}

// Returns zeroed non-paged memory or NULL. Callers rely on the zeroing, and must free with the
// same tag.
PVOID G7Nic_AllocatePool(SIZE_T Size, ULONG Tag)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Size, Tag);
    if (block != NULL) RtlZeroMemory(block, Size);
    return block;
}

void G7Nic_FreePool(PVOID Block, ULONG Tag) { ExFreePoolWithTag(Block, Tag); }

// ---------------------------------------------------------------------------
// Registration

NDIS_STATUS RegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   PNDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics, DrvCtx* DriverContext,
                                   UCHAR MajorVersion, UCHAR MinorVersion)
{
    // The caller reuses one structure for every attempt, so nothing from a refused version may
    // remain in it.
    RtlZeroMemory(Characteristics, sizeof(*Characteristics));
    Characteristics->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
    // NDIS checks that revision and size suit the version asked for. Minor 85 takes revision 3, 70
    // takes revision 2, and anything below 20 revision 1.
    if (MinorVersion < 20) {
        Characteristics->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
        Characteristics->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1;
    } else if (MinorVersion < 80) {
        Characteristics->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
        Characteristics->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
    } else {
        Characteristics->Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
        Characteristics->Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3;
    }
    Characteristics->MajorNdisVersion = MajorVersion;
    Characteristics->MinorNdisVersion = MinorVersion;
    Characteristics->MajorDriverVersion = G7NIC_DRIVER_MAJOR_VERSION;
    Characteristics->MinorDriverVersion = G7NIC_DRIVER_MINOR_VERSION;
    Characteristics->Flags = NDIS_WDM_DRIVER;
    Characteristics->SetOptionsHandler = G7Nic_MpSetOptions;
    Characteristics->InitializeHandlerEx = G7Nic_MpInitializeEx;
    Characteristics->HaltHandlerEx = G7Nic_MpHaltEx;
    Characteristics->UnloadHandler = G7Nic_MpUnload;
    Characteristics->PauseHandler = G7Nic_MpPause;
    Characteristics->RestartHandler = G7Nic_MpRestart;
    Characteristics->OidRequestHandler = G7Nic_MpOidRequest;
    Characteristics->SendNetBufferListsHandler = G7Nic_MpSendNetBufferLists;
    Characteristics->ReturnNetBufferListsHandler = G7Nic_MpReturnNetBufferLists;
    Characteristics->CancelSendHandler = G7Nic_MpCancelSend;
    Characteristics->CheckForHangHandlerEx = G7Nic_MpCheckForHangEx;
    Characteristics->ResetHandlerEx = G7Nic_MpResetEx;
    Characteristics->DevicePnPEventNotifyHandler = G7Nic_MpPnPEventNotify;
    Characteristics->ShutdownHandlerEx = G7Nic_MpShutdownEx;
    Characteristics->CancelOidRequestHandler = G7Nic_MpCancelOidRequest;
    Characteristics->DirectOidRequestHandler = G7Nic_MpDirectOidRequest;
    Characteristics->CancelDirectOidRequestHandler = G7Nic_MpCancelDirectOidRequest;
    // Set for every version, though only revision 3 has room for it: for the older revisions the
    // header size ends before this field.
    Characteristics->SynchronousOidRequestHandler = G7Nic_MpSynchronousOidRequest;
    // NDIS runs G7Nic_MpSetOptions inside this call, and on success stores the handle that unload
    // needs for deregistering.
    return NdisMRegisterMiniportDriver(DriverObject, RegistryPath, (NDIS_HANDLE)DriverContext, Characteristics,
                                       &DriverContext->MiniportDriverHandle);
}

// Adds the optional handler sets while registration is still in progress. An error returned here
// fails that registration, and DriverEntry then moves on to the next lower version.
NDIS_STATUS G7Nic_MpSetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nicx] ENTER\n");
    // Depends on DriverEntry having set the signature before it registers.
    if (!G7Nic_IsValidSignature(DriverContext, G7NIC_DRV_CTX_SIGNATURE)) return STATUS_UNSUCCESSFUL;
    auto* context = (DrvCtx*)DriverContext;

    NDIS_MINIPORT_PNP_CHARACTERISTICS pnp;
    RtlZeroMemory(&pnp, sizeof(pnp));
    pnp.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS;
    pnp.Header.Revision = NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1;
    pnp.Header.Size = NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1;
    pnp.MiniportAddDeviceHandler = G7Nic_MpAddDevice;
    pnp.MiniportRemoveDeviceHandler = G7Nic_MpRemoveDevice;
    pnp.MiniportFilterResourceRequirementsHandler = _FilterResourceRequirements;
    pnp.MiniportStartDeviceHandler = NULL;
    NDIS_STATUS status = NdisSetOptionalHandlers(NdisDriverHandle, (PNDIS_DRIVER_OPTIONAL_HANDLERS)&pnp);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "NdisSetOptionalHandlers(PnP) failed %#x\n", status);
        return status;
    }

    // NDK handlers exist from NDIS 6.30 on. The version checked is the one being tried now, so the
    // 6.20 attempt registers without RDMA support.
    if (context->NdisVersion >= G7NIC_NDIS_VERSION_630) {
        NDIS_NDK_PROVIDER_CHARACTERISTICS ndk;
        RtlZeroMemory(&ndk, sizeof(ndk));
        ndk.Header.Type = NDIS_OBJECT_TYPE_NDK_PROVIDER_CHARACTERISTICS;
        ndk.Header.Revision = NDIS_NDK_PROVIDER_CHARACTERISTICS_REVISION_1;
        ndk.Header.Size = NDIS_SIZEOF_NDK_PROVIDER_CHARACTERISTICS_REVISION_1;
        ndk.OpenNDKAdapterHandler = G7Ndk_OpenNDKAdapter;
        ndk.CloseNDKAdapterHandler = G7Ndk_CloseNDKAdapter;
        status = NdisSetOptionalHandlers(NdisDriverHandle, (PNDIS_DRIVER_OPTIONAL_HANDLERS)&ndk);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "NdisSetOptionalHandlers(NDK) failed %#x\n", status);
            return status;
        }
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nicx] EXIT\n");
    return NDIS_STATUS_SUCCESS;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    EventLogIoObject = DriverObject;

    RECORDER_LOG_CREATE_PARAMS recorder;
    RECORDER_LOG_CREATE_PARAMS_INIT(&recorder, kRecorderLogIdentifier);
    recorder.TotalBufferSize = kRecorderLogSize;
    recorder.ErrorPartitionSize = kRecorderLogErrorPartition;
    G7Nic_RecorderLog = NULL;
    NTSTATUS status = WppRecorderLogCreate(&recorder, &G7Nic_RecorderLog);
    // Tracing to the recorder is a convenience: without it the driver still loads.
    if (!NT_SUCCESS(status)) {
        G7Nic_RecorderLog = NULL;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "WppRecorderLogCreate failed %!STATUS!", status);
    }

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "Quorvix G7/G8 NDIS Driver v%d.%d.%d.%d\n",
             G7NIC_DRIVER_MAJOR_VERSION, G7NIC_DRIVER_MINOR_VERSION, kVersionBuild, kVersionRevision);

    // Must come before the first pool allocation, so that non-paged pool can be made
    // non-executable where the system supports it.
    ExInitializeDriverRuntime(DrvRtPoolNxOptIn);

    // Comes before every other write to the context; clearing it later would wipe the signature
    // that G7Nic_MpSetOptions checks.
    RtlZeroMemory(&g_DrvCtx, sizeof(g_DrvCtx));
    g_DrvCtx.DriverObject = DriverObject;
    g_DrvCtx.Signature = G7NIC_DRV_CTX_SIGNATURE;
    g_DrvCtx.DriverVersion = G7NIC_DRIVER_VERSION;
    // A name that does not fit is dropped altogether instead of being kept cut short.
    if (!NT_SUCCESS(RtlStringCbCopyA(g_DrvCtx.DisplayName, sizeof(g_DrvCtx.DisplayName), kDisplayName)))
        g_DrvCtx.DisplayName[0] = '\0';

    RTL_OSVERSIONINFOEXW version;
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    status = RtlGetVersion((PRTL_OSVERSIONINFOW)&version);
    if (!NT_SUCCESS(status)) {
        // Unload is not called when DriverEntry fails, so each failure exit has to stop tracing
        // itself.
        _StopTracing(DriverObject);
        return status;
    }
    // Packs product type, major and minor version into one number: a Windows 10 workstation (type
    // 1, version 10.0) gives 0x1A0, and Server 2012 R2 (type 3, version 6.3) gives 0x363. Major
    // and minor each have four bits.
    g_DrvCtx.OsCode = ((ULONG)version.wProductType << 8) | (version.dwMajorVersion << 4) | version.dwMinorVersion;

    G7Nic_InitBitSearchTables();
    G7Nic_ResolveOptionalRoutines();

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, " - Start registering to NDIS\n");
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS characteristics;
    status = NDIS_STATUS_FAILURE;
    for (const NdisVersionAttempt& attempt : kNdisVersions) {
        // Set before the call, because G7Nic_MpSetOptions reads it during registration. After the
        // loop it holds the version that was accepted.
        g_DrvCtx.NdisVersion = attempt.Code;
        status = RegisterMiniportDriver(DriverObject, RegistryPath, &characteristics, &g_DrvCtx,
                                        NDIS_MINIPORT_MAJOR_VERSION, attempt.Minor);
        if (status == NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "NDIS%d.%d registration succeeded\n",
                     NDIS_MINIPORT_MAJOR_VERSION, attempt.Minor);
            break;
        }
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "NDIS%d.%d registration failed\n", NDIS_MINIPORT_MAJOR_VERSION,
                 attempt.Minor);
    }
    // The status is that of the last and lowest version tried.
    if (status != NDIS_STATUS_SUCCESS) {
        _StopTracing(DriverObject);
        return status;
    }

    // No adapter handler runs before DriverEntry returns, so the mutex is in time here;
    // SetOptions, which runs during registration, must not use it.
    g_DrvCtx.NdkProviderState = G7NIC_NDK_PROVIDER_STOPPED;
    KeInitializeMutex(&g_DrvCtx.DriverMutex, 0);
    return STATUS_SUCCESS;
}

VOID G7Nic_MpUnload(PDRIVER_OBJECT DriverObject)
{
    G7Nic_LogMessage(DriverObject, (ULONG)G7NIC_EVENT_INFORMATIONAL, "Driver unloading");
    // A mismatch is only traced; unloading goes on with the global context.
    if (DriverObject != g_DrvCtx.DriverObject)
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "Driver object mismatch\n");
    // Handlers may trace until deregistration returns, so tracing stops after it.
    NdisMDeregisterMiniportDriver(g_DrvCtx.MiniportDriverHandle);
    _StopTracing(DriverObject);
}

// ---------------------------------------------------------------------------
// The NDK provider reference

namespace {

// Every change of the reference runs under the driver mutex; a caller that forgot it
// would let two adapters start or stop the RDMA side at once.
void _AssertDriverMutexHeld(DrvCtx* DriverContext)
{
    // The mutex state is 1 when free and 0 or less when held, lower still when taken recursively.
    // The owner check rules out another thread holding it. ASSERT does nothing in free builds.
    ASSERT(KeReadStateMutex(&DriverContext->DriverMutex) <= 0 &&
           DriverContext->DriverMutex.OwnerThread == KeGetCurrentThread());
}

}  // namespace

// Counts the adapter in and starts the RDMA side for the first one. The count rises even when the
// start fails, so each call needs one NdkProviderRelease; success shows only in NdkProviderState.
void NdkProviderAcquire(DrvCtx* DriverContext)
{
    _AssertDriverMutexHeld(DriverContext);
    InterlockedIncrement(&DriverContext->NdkAdapterCount);
    if (DriverContext->NdkProviderState != G7NIC_NDK_PROVIDER_STOPPED) return;
    // A failed start stays at "attempted", so no later adapter retries before every
    // adapter has let go.
    DriverContext->NdkProviderState = G7NIC_NDK_PROVIDER_STARTING;
    if (NT_SUCCESS(G7Ndk_Init())) DriverContext->NdkProviderState = G7NIC_NDK_PROVIDER_RUNNING;
}

void NdkProviderRelease(DrvCtx* DriverContext)
{
    _AssertDriverMutexHeld(DriverContext);
    // Only the last adapter to leave goes further. After a failed start with two adapters, the
    // first release takes the count from 2 to 1 and returns; the second reaches 0, skips
    // G7Ndk_Exit because nothing is running, and resets the state so that the next acquire tries
    // again.
    if (InterlockedDecrement(&DriverContext->NdkAdapterCount) != 0) return;
    if (DriverContext->NdkProviderState == G7NIC_NDK_PROVIDER_RUNNING) G7Ndk_Exit();
    DriverContext->NdkProviderState = G7NIC_NDK_PROVIDER_STOPPED;
}
