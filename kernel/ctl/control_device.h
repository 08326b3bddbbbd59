// The adapter's control device ("\Device\G7NIC<n>", linked as "\DosDevices\G7NIC<n>")
// through which management tools read statistics and diagnostic state.
#pragma once

#include <ndis.h>

struct NicCtx;
struct DrvCtx;

// The reserved extension of a control device (72 bytes requested, zeroed).
struct NicDeviceExtension {
    ULONG Signature;  // G7NIC_DEVICE_EXT_SIGNATURE
    DrvCtx* DriverContext;
    NicCtx* Adapter;
    // A handle opened before the device was removed still reaches the dispatch routine
    // (the device object lives until its last close): its requests hold this reference
    // while they use Adapter, and removal waits for them and then refuses the rest.
    EX_RUNDOWN_REF AdapterRundown;
    // Held by a filter request from the choice of its table row until the row holds its
    // filters (or is left free again), which may take the firmware's answers: two tools'
    // requests never pick one row, and a removal never meets a row half written.
    KEVENT FilterTableLock;
    UCHAR Reserved[16];
};
static_assert(sizeof(NicDeviceExtension) == 72);
static_assert(offsetof(NicDeviceExtension, DriverContext) == 8 && offsetof(NicDeviceExtension, Adapter) == 16);

// Creates the adapter's control device; STATUS_OBJECT_NAME_COLLISION (returned as such)
// when its name is taken. Success and nothing done for NULL.
NDIS_STATUS G7Nic_RegisterDevice(NicCtx* Adapter);
// Waits for the requests in progress on the control device to leave the adapter and
// refuses every later one (STATUS_NO_SUCH_DEVICE); the device stays. What ends the
// adapter (halt, surprise removal, shutdown) calls it first, as the requests read what
// the end frees (the queues, the iWARP device).
void G7Nic_StopDeviceRequests(NicCtx* Adapter);
// Removes the control device when it exists and clears its handle, after any request
// in progress on it has left the adapter; later requests on handles still open are
// refused. Returns 0.
NTSTATUS G7Nic_DeRegisterDevice(NicCtx* Adapter);

// The one dispatch routine of the control device (create, close, device control,
// cleanup).
DRIVER_DISPATCH _NicDeviceDispatch;

// The IOCTL handler of the physical function (the DeviceIoctl operation): serves one
// DEVICE_CONTROL request of the control device whose extension is DeviceExtension and
// sets *BytesReturned.
NTSTATUS G7Nic_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned);
