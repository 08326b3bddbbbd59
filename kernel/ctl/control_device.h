// The adapter's control device ("\Device\G7NIC<n>") through which management tools
// read statistics and diagnostic state.
#pragma once

#include <wdm.h>

struct NicCtx;

// Creates the adapter's control device; STATUS_OBJECT_NAME_COLLISION when its name is
// taken. Initialisation and power-up go on without the device.
NTSTATUS G7Nic_RegisterDevice(NicCtx* Adapter);
// Removes the control device when it exists and clears its handle.
void G7Nic_DeRegisterDevice(NicCtx* Adapter);

// The IOCTL handler of the physical function (the DeviceIoctl operation): serves one
// DEVICE_CONTROL request of the control device whose extension is DeviceExtension and
// sets *BytesReturned.
NTSTATUS G7Nic_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned);
