// The adapter's control device: registration through NDIS, removal and IRP dispatch.
#include "ctl/control_device.h"

#include <ntstrsafe.h>

#include "nic/adapter.h"
#include "nic/mode_ops.h"

namespace {

// Name buffers of 256 bytes each, as the registration builds them on the stack.
constexpr ULONG kNameBufferBytes = 256;

// Only LocalSystem and the built-in Administrators may open the device.
const UNICODE_STRING kControlDeviceSddl = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");

// Name only points at Buffer, so the caller's buffer must live as long as the string is used.
// MaximumLength counts bytes: 256 here, or 128 characters. A prefix of \Device\G7NIC with number 3
// gives \Device\G7NIC3, and a name that does not fit comes back as a failure status.
NTSTATUS _FormatName(PUNICODE_STRING Name, PWCH Buffer, PCWSTR Prefix, ULONG Number)
{
    Name->Buffer = Buffer;
    Name->Length = 0;
    Name->MaximumLength = (USHORT)kNameBufferBytes;
    return RtlUnicodeStringPrintf(Name, u"%ws%d", Prefix, (int)Number);
}

}  // namespace

NDIS_STATUS G7Nic_RegisterDevice(NicCtx* Adapter)
{
    if (Adapter == NULL) return NDIS_STATUS_SUCCESS;
    const ULONG number = G7Nic_AdapterNumber(Adapter);

    WCHAR deviceBuffer[kNameBufferBytes / sizeof(WCHAR)];
    WCHAR linkBuffer[kNameBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    NTSTATUS status = _FormatName(&deviceName, deviceBuffer, u"\\Device\\G7NIC", number);
    if (!NT_SUCCESS(status)) return status;
    status = _FormatName(&linkName, linkBuffer, u"\\DosDevices\\G7NIC", number);
    if (!NT_SUCCESS(status)) return status;

    // Major functions left NULL here are not routed to the control device's dispatch routine.
    PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    dispatch[IRP_MJ_CREATE] = _NicDeviceDispatch;
    dispatch[IRP_MJ_CLOSE] = _NicDeviceDispatch;
    dispatch[IRP_MJ_DEVICE_CONTROL] = _NicDeviceDispatch;
    dispatch[IRP_MJ_CLEANUP] = _NicDeviceDispatch;

    NDIS_DEVICE_OBJECT_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attributes.Header.Revision = NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.DeviceName = &deviceName;
    attributes.SymbolicName = &linkName;
    attributes.MajorFunctions = dispatch;
    attributes.ExtensionSize = sizeof(NicDeviceExtension);
    attributes.DefaultSDDLString = &kControlDeviceSddl;
    attributes.DeviceClassGuid = NULL;

    PDEVICE_OBJECT device = NULL;
    NDIS_HANDLE handle = NULL;
    status = NdisRegisterDeviceEx(Adapter->DriverContext->MiniportDriverHandle, &attributes, &device, &handle);
    // Adapter's control device fields are still untouched here, and the status goes back unchanged
    // so that the caller can tell a name collision from other failures.
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisRegisterDeviceEx failed with status:%#x\n", number,
                 status);
        return status;
    }

    // The reserved extension belongs to the device object, so it can be filled in only after the
    // registration has succeeded.
    auto* extension = (NicDeviceExtension*)NdisGetDeviceReservedExtension(device);
    if (extension == NULL) {
        // The handle is not stored in Adapter yet, so G7Nic_DeRegisterDevice could not find this
        // device later; it has to be removed here.
        NdisDeregisterDeviceEx(handle);
        return STATUS_UNSUCCESSFUL;
    }
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Signature = G7NIC_DEVICE_EXT_SIGNATURE;
    extension->DriverContext = Adapter->DriverContext;
    extension->Adapter = Adapter;
    ExInitializeRundownProtection(&extension->AdapterRundown);
    // Created signaled, so the first waiter gets it at once. As a synchronization event it resets
    // when one wait is satisfied, which makes it work as a lock that its holder releases by
    // setting it.
    KeInitializeEvent(&extension->FilterTableLock, SynchronizationEvent, TRUE);

    Adapter->ControlDeviceObject = device;
    // A non-NULL handle is what G7Nic_StopDeviceRequests and G7Nic_DeRegisterDevice take as the
    // sign that the device exists, so it is stored only once the extension is ready.
    Adapter->ControlDeviceHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

void G7Nic_StopDeviceRequests(NicCtx* Adapter)
{
    if (Adapter == NULL || Adapter->ControlDeviceHandle == NULL) return;
    auto* extension = (NicDeviceExtension*)NdisGetDeviceReservedExtension(Adapter->ControlDeviceObject);
    // Blocks until each request that acquired the rundown has released it; from then on the
    // acquire in _NicDeviceDispatch fails. Nothing here re-arms the rundown, so the stop lasts
    // until the device is registered anew.
    if (extension != NULL) ExWaitForRundownProtectionRelease(&extension->AdapterRundown);
}

NTSTATUS G7Nic_DeRegisterDevice(NicCtx* Adapter)
{
    if (Adapter == NULL) return 0;
    if (Adapter->ControlDeviceHandle != NULL) {
        auto* extension = (NicDeviceExtension*)NdisGetDeviceReservedExtension(Adapter->ControlDeviceObject);
        if (extension != NULL) {
            // Returns at once if G7Nic_StopDeviceRequests has already run the protection down.
            // Adapter may be cleared only after this wait, because a request in progress still
            // reads it.
            ExWaitForRundownProtectionRelease(&extension->AdapterRundown);
            extension->Adapter = NULL;
        }
        NdisDeregisterDeviceEx(Adapter->ControlDeviceHandle);
        // Clearing the handle turns a second call into a no-op.
        Adapter->ControlDeviceHandle = NULL;
        Adapter->ControlDeviceObject = NULL;
    }
    return 0;
}

// Requests that fail the device or signature check are still completed, with STATUS_UNSUCCESSFUL
// and zero bytes; only a NULL Irp returns without a completion.
NTSTATUS _NicDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (Irp == NULL) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    ULONG bytesReturned = 0;
    if (DeviceObject != NULL) {
        auto* extension = (NicDeviceExtension*)NdisGetDeviceReservedExtension(DeviceObject);
        if (G7Nic_IsValidSignature(extension, G7NIC_DEVICE_EXT_SIGNATURE)) {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
            switch (stack->MajorFunction) {
            case IRP_MJ_CREATE:
                // The count lives in the driver context, not the adapter, so opens and closes need
                // no rundown reference and a handle can still be closed after its adapter has
                // gone.
                InterlockedIncrement(&extension->DriverContext->CtlOpenCount);
                status = STATUS_SUCCESS;
                break;
            case IRP_MJ_CLOSE:
                InterlockedDecrement(&extension->DriverContext->CtlOpenCount);
                status = STATUS_SUCCESS;
                break;
            case IRP_MJ_DEVICE_CONTROL:
                // The adapter behind a handle kept open across its halt is gone.
                if (!ExAcquireRundownProtection(&extension->AdapterRundown)) {
                    status = STATUS_NO_SUCH_DEVICE;
                    break;
                }
                // Both the Adapter pointer and its operations table are read under the rundown
                // reference, since removal clears the pointer once the rundown has drained.
                status = extension->Adapter->NicModeOps->DeviceIoctl(extension, Irp, stack, &bytesReturned);
                ExReleaseRundownProtection(&extension->AdapterRundown);
                break;
            case IRP_MJ_CLEANUP:
                status = STATUS_SUCCESS;
                break;
            default:
                status = STATUS_NOT_SUPPORTED;
                break;
            }
        }
    }
    // A pending IRP belongs to whoever will complete it and must not be touched here. Otherwise it
    // is completed once, and the local status is returned because the IRP may already be freed
    // after IoCompleteRequest.
    if (status != STATUS_PENDING) {
        Irp->IoStatus.Information = bytesReturned;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return status;
}
