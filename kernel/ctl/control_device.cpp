// The adapter's control device.
#include "ctl/control_device.h"

NTSTATUS G7Nic_RegisterDevice(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(control device: NdisRegisterDeviceEx of \Device\G7NIC<n> and its link)
    return STATUS_NOT_IMPLEMENTED;
}

void G7Nic_DeRegisterDevice(NicCtx* Adapter)
{
    // No control device is ever created yet, so there is none to remove.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(control device: NdisDeregisterDeviceEx and clear the handle)
}

NTSTATUS G7Nic_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(DeviceExtension);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    *BytesReturned = 0;
    // TODO(control device: the IOCTL codes of the physical function)
    return STATUS_NOT_IMPLEMENTED;
}
