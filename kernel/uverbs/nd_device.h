// The adapter's NetworkDirect device ("\Device\G7ND<n>"), through which user-mode RDMA
// consumers reach the adapter: the device, its IRP dispatch, the first-level control
// switch and the per-application context.
#pragma once

#include <ndis.h>

#include "uverbs/cm_proxy.h"
#include "uverbs/ib_file.h"

struct NicCtx;
struct DrvCtx;

inline constexpr ULONG G7ND_DEVICE_EXT_SIGNATURE = 0xcafebab3;

// The device's extension. The adapter is cleared when the device is deregistered: a
// handle still open then reaches no adapter.
struct NdDeviceExtension {
    ULONG Signature;
    DrvCtx* DriverContext;
    NicCtx* Adapter;  // under Lock
    KSPIN_LOCK Lock;
    volatile LONG Active;  // requests using Adapter
    // The adapter's CM-proxy record: it lives with the device, as long as any file may
    // reach it.
    cm_proxy Proxy;
};

// Creates the device and its link; a failure fails the step that asked for it.
NDIS_STATUS G7Nd_RegisterDevice(NicCtx* Adapter);
// Removes the device once its handles are closed (or after 3 seconds); nothing when the
// adapter has none. Returns 0.
NDIS_STATUS G7Nd_DeRegisterDevice(NicCtx* Adapter);

NTSTATUS _NdDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS _NdDeviceIoctl(PIRP Irp, NicCtx* Adapter);
NTSTATUS iwarp_dev_ioctl(PIRP Irp, PKSPIN_LOCK HandleLock, NicCtx* Adapter);
NTSTATUS iwarp_dev_open(PIRP Irp, NicCtx* Adapter);
// Makes the handle's context and publishes it in its FsContext, whole. *Status tells why
// none was made: no memory, or the handle has a context (or a bind) already.
hca_context* allocate_hca_context(PIRP Irp, NicCtx* Adapter, ULONG Client, NTSTATUS* Status);
// IRP_MJ_CLOSE of any handle; Adapter is NULL once the device lost its adapter.
void iwarp_dev_close(NicCtx* Adapter, PIRP Irp);
void iwarp_dev_cancel_ioctl(PIRP Irp);
// Drops one reference; the last frees the context.
void hca_context_put(hca_context* context);

// Codes of the device.
inline constexpr ULONG ND_IOCTL(ULONG function, ULONG method) { return (0x22u << 16) | (function << 2) | method; }
