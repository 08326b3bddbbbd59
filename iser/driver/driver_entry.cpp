// DriverEntry: the driver-runtime initialisation, the virtual-miniport registration with
// Storport, tracing, and the driver-wide state of one load.
#include "driver/trace.h"

#include "driver/frame.h"
#include "driver/hba.h"

namespace {

// The pool-zeroing information class of NtQuerySystemInformation: one BOOLEAN, TRUE
// when the kernel zeroes every pool block itself.
constexpr ULONG kSystemPoolZeroingInformation = 227;
constexpr ULONG kMdlMappingNoExecute = 0x40000000;

typedef NTSTATUS (*QuerySystemInformationRoutine)(ULONG InformationClass, PVOID Information, ULONG Length,
                                                  PULONG ReturnLength);

// Decides how QviserAllocatePool works for the whole load, so it has to run before the first pool
// allocation. Each probe has a fallback that an older kernel accepts, and none of them can make
// the load fail.
void _DriverRuntimeInitialize()
{
    RTL_OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    // Without a version, 5.0 stands in: it makes laterThan61 false below and so selects plain
    // NonPagedPool with no extra mapping flag.
    if (!NT_SUCCESS(RtlGetVersion(&version))) {
        version.dwMajorVersion = 5;
        version.dwMinorVersion = 0;
    }
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"NtQuerySystemInformation");
    // Looked up at run time, so a missing export gives NULL here instead of keeping the driver
    // from loading.
    auto query = reinterpret_cast<QuerySystemInformationRoutine>(MmGetSystemRoutineAddress(&name));
    QviserDriver.nativeZeroing = FALSE;
    if (query != NULL) {
        BOOLEAN zeroed = FALSE;
        // Both the call and its answer must agree. A kernel that rejects the class leaves the flag
        // FALSE, and QviserAllocatePool then zeroes each block itself.
        if (NT_SUCCESS(query(kSystemPoolZeroingInformation, &zeroed, sizeof(zeroed), NULL)) && zeroed)
            QviserDriver.nativeZeroing = TRUE;
    }
    // NonPagedPoolNx and the no-execute mapping flag exist from 6.2 on: 6.1 gives false, 6.2 and
    // 10.0 give true.
    const bool laterThan61 = version.dwMajorVersion > 6 || (version.dwMajorVersion == 6 && version.dwMinorVersion > 1);
    QviserDriver.poolType = laterThan61 ? NonPagedPoolNx : NonPagedPool;
    QviserDriver.mdlPriorityFlags = laterThan61 ? kMdlMappingNoExecute : 0;
}

}  // namespace

// The pool choices and the locks come before StorPortInitialize because the registered callbacks
// share that state. A failed registration does not return at once: tracing and the event log are
// still used to report it, then undone.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    _DriverRuntimeInitialize();
    QviserDriver.DriverObject = DriverObject;
    os_lock_init(__func__, &QviserDriver.adapterListLock);
    os_lock_init(__func__, &QviserDriver.isidLock);
    os_lock_init(__func__, &QviserDriver.bootTargetLock);
    RtlZeroMemory(QviserDriver.bootTargetName, sizeof(QviserDriver.bootTargetName));

    VIRTUAL_HW_INITIALIZATION_DATA init;
    RtlZeroMemory(&init, sizeof(init));
    init.HwInitializationDataSize = sizeof(init);
    init.AdapterInterfaceType = Internal;
    init.HwInitialize = spInitialize;
    init.HwStartIo = spStartIo;
    init.HwFindAdapter = spFindAdapter;
    init.HwResetBus = spResetBus;
    init.HwAdapterControl = spAdapterControl;
    init.HwFreeAdapterResources = spFreeAdapterResoures;
    init.HwProcessServiceRequest = spProcessServiceRequest;
    init.HwCompleteServiceIrp = spCompleteServiceIrp;
    init.HwCleanupTracing = spCleanupTracing;
    init.DeviceExtensionSize = sizeof(iSCSIHBAExtension);
    init.SpecificLuExtensionSize = 1;
    // Storport reserves this much with every SRB, 200 bytes by the assertion in hba.h.
    init.SrbExtensionSize = sizeof(srbExt);
    init.NumberOfAccessRanges = 0;
    init.MapBuffers = FALSE;
    init.NeedPhysicalAddresses = FALSE;
    init.TaggedQueuing = TRUE;
    init.AutoRequestSense = TRUE;
    init.MultipleRequestPerLu = TRUE;
    init.ReceiveEvent = TRUE;
    init.PortVersionFlags = SP_VER_TRACE_SUPPORT;

    // The copy is kept for spFindAdapter, which sets the service's start type.
    const USHORT bytes = RegistryPath != NULL ? RegistryPath->Length : 0;
    // Length counts bytes, not characters: a path of 40 characters has Length 80 and takes 82
    // bytes here.
    QviserDriver.RegistryPath.Buffer =
        static_cast<PWCH>(os_alloc(__func__, static_cast<SIZE_T>(bytes) + sizeof(WCHAR), 0));
    // A failed allocation does not stop the load; the global path just stays without a buffer.
    if (QviserDriver.RegistryPath.Buffer != NULL) {
        if (bytes != 0) RtlCopyMemory(QviserDriver.RegistryPath.Buffer, RegistryPath->Buffer, bytes);
        QviserDriver.RegistryPath.Length = bytes;
        QviserDriver.RegistryPath.MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
    const NTSTATUS status = static_cast<NTSTATUS>(StorPortInitialize(DriverObject, RegistryPath, &init, NULL));

    // Runs whatever the status, so the WPP_CLEANUP of the failure branch always has a matching
    // start.
    WPP_INIT_TRACING(DriverObject, RegistryPath);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "%s v%u.%u.%u.%u", "DriverEntry", QVISER_VERSION[0],
                 QVISER_VERSION[1], QVISER_VERSION[2], QVISER_VERSION[3]);
    qviscsi_write_event_log(DriverObject, ISCSI_EVENT_INFORMATIONAL, "%s v%u.%u.%u.%u\n", "DriverEntry",
                            QVISER_VERSION[0], QVISER_VERSION[1], QVISER_VERSION[2], QVISER_VERSION[3]);
    if (!NT_SUCCESS(status)) {
        qviscsi_write_event_log(DriverObject, ISCSI_EVENT_ERROR, "StorPortInitialize failed: Error %lx",
                                static_cast<unsigned long>(status));
        // A separate entry, since the writer cuts each text at 95 characters and the two together
        // would have 105.
        qviscsi_write_event_log(DriverObject, ISCSI_EVENT_ERROR,
                                "Please check if Virtual Storport Miniport is supported by the OS");
        // Without the registration nothing will call the clean-up: undo here.
        WPP_CLEANUP(DriverObject);
        os_free(__func__, QviserDriver.RegistryPath.Buffer);
        QviserDriver.RegistryPath.Buffer = NULL;
    }
    return status;
}

void spCleanupTracing(PVOID Arg1)
{
    // The null extension selects every occupied slot, not one adapter's. This comes first and
    // WPP_CLEANUP last, so tracing stays up while resources are released.
    FreeResources(QviserDriver.savedPointers, NULL);
    os_free(__func__, QviserDriver.RegistryPath.Buffer);
    QviserDriver.RegistryPath.Buffer = NULL;
    WPP_CLEANUP(Arg1);
}
