// DriverEntry: the pool-zeroing probe, the virtual-miniport registration with Storport
// and tracing; the driver-wide state of one load.
#include "trace.h"

#include "controller.h"
#include "frame.h"

// Runs once at driver load: logs the version, records in NvmeDriver whether the kernel zeroes pool
// itself, stores the driver object, then hands Storport the callback table. Tracing starts after
// registration and is ended by the clean-up callback, or by DriverEntry itself when registration
// fails.
NvmeDriverGlobals NvmeDriver;

namespace {

// The pool-zeroing information class of NtQuerySystemInformation: one BOOLEAN, TRUE
// when the kernel zeroes every pool block itself.
constexpr ULONG kSystemPoolZeroingInformation = 0xE3;

typedef NTSTATUS (*QuerySystemInformationRoutine)(ULONG InformationClass, PVOID Information, ULONG Length,
                                                  PULONG ReturnLength);

// The routine is looked up by name at run time, so a kernel that does not export it still loads
// the driver.
void _ProbePoolZeroing()
{
    // FALSE is the answer for every failure: a missing export, a query error or a zero reply.
    NvmeDriver.PoolZeroedBySystem = FALSE;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"NtQuerySystemInformation");
    auto query = reinterpret_cast<QuerySystemInformationRoutine>(MmGetSystemRoutineAddress(&name));
    if (query == NULL) return;
    BOOLEAN zeroed = FALSE;
    if (NT_SUCCESS(query(kSystemPoolZeroingInformation, &zeroed, sizeof(zeroed), NULL)) && zeroed)
        NvmeDriver.PoolZeroedBySystem = TRUE;
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // The log entry needs no tracing, which is not up yet; the I/O manager accepts a driver object
    // here as well as a device object.
    NVMeWriteEventLog(reinterpret_cast<PDEVICE_OBJECT>(DriverObject), NVME_EVENT_INFORMATIONAL, "%s v%u.%u.%u.%u\n",
                      "DriverEntry", NVME_VERSION[0], NVME_VERSION[1], NVME_VERSION[2], NVME_VERSION[3]);
    _ProbePoolZeroing();
    NvmeDriver.DriverObject = DriverObject;
    NVMeLoadHostIdentity(RegistryPath);

    VIRTUAL_HW_INITIALIZATION_DATA init;
    // Callbacks not assigned below stay NULL, which tells Storport they are absent.
    RtlZeroMemory(&init, sizeof(init));
    init.HwInitializationDataSize = sizeof(init);
    init.AdapterInterfaceType = Internal;
    init.DeviceExtensionSize = sizeof(NvmeDeviceExtension);
    // Storport allocates this much with each request, so a command context comes with its SRB.
    init.SrbExtensionSize = sizeof(NvmeCommandContext);
    init.SpecificLuExtensionSize = 0;
    init.NumberOfAccessRanges = 1;
    init.TaggedQueuing = TRUE;
    init.AutoRequestSense = TRUE;
    init.MultipleRequestPerLu = TRUE;
    init.HwInitialize = NVMeInitialize;
    init.HwStartIo = NVMeStartIo;
    init.HwFindAdapter = NVMeFindAdapter;
    init.HwResetBus = NVMeResetBus;
    init.HwAdapterControl = NVMeAdapterControl;
    init.HwFreeAdapterResources = NVMeFreeAdapterResources;
    init.HwCleanupTracing = NVMeCleanupTracing;
    init.PortVersionFlags = SP_VER_TRACE_SUPPORT;
    // The status is held, not returned at once, so that a failure is still traced before the
    // clean-up.
    const NTSTATUS status = static_cast<NTSTATUS>(StorPortInitialize(DriverObject, RegistryPath, &init, NULL));

    WPP_INIT_TRACING(DriverObject, RegistryPath);
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_DRIVER, "%s v%u.%u.%u.%u", "DriverEntry", NVME_VERSION[0],
               NVME_VERSION[1], NVME_VERSION[2], NVME_VERSION[3]);
    // Without the registration nothing will call the clean-up: undo here.
    if (!NT_SUCCESS(status)) WPP_CLEANUP(DriverObject);
    return status;
}

void NVMeCleanupTracing(PVOID Arg1) { WPP_CLEANUP(Arg1); }
