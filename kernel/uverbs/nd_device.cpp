// The adapter's NetworkDirect device: registration, IRP dispatch, the first-level
// control switch, the application context and the handles' close.
#include "nic/trace_log.h"

#include "uverbs/nd_device.h"

#include <ntstrsafe.h>

#include "iwarp/dump.h"
#include "iwarp/route.h"
#include "nic/adapter.h"
#include "rdma/cl_status.h"
#include "rdma/mem.h"
#include "uverbs/irp_queues.h"
#include "uverbs/krping.h"
#include "uverbs/verbs_ioctl.h"

#ifdef G7_TEST_SEAMS
#include "uverbs/nd_device_seams.h"

// While this pointer is set, G7Nd_RegisterDevice returns the hook's result at once, before it
// builds a name or touches the adapter's Nd fields.
NDIS_STATUS (*G7Nd_RegisterDeviceTestHook)(NicCtx* Adapter) = NULL;
#endif

namespace {

// A size in bytes, as UNICODE_STRING counts: the two name arrays divide it by sizeof(WCHAR), so
// each holds 128 characters.
constexpr ULONG kNameBufferBytes = 256;
// The tag must be the same at rdma_zalloc and at each rdma_free of a context, on the failure paths
// as well as in _FreeContext.
constexpr ULONG kContextTag = RDMA_TAG("1asy");
constexpr ULONG kSlotTag = RDMA_TAG("1asp");
// Both the size of the address arrays and the bound of the caller's index, so valid indexes run
// from 0 to 9.
constexpr ULONG kAddressCount = 10;
// Generic all for the local system, administrators and users: NetworkDirect programs
// run as ordinary users.
const UNICODE_STRING kNdDeviceSddl = RTL_CONSTANT_STRING(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;BU)");
// The handle wait adds up requested sleeps, not measured time: 3000000 / 100 gives at most 30000
// sleeps, so about three seconds or more.
constexpr ULONG kDeregisterPollMicroseconds = 100;
constexpr ULONG kDeregisterWaitMicroseconds = 3000000;

// The two low bits of these codes are zero, which is METHOD_BUFFERED: input and output share the
// IRP's system buffer.
constexpr ULONG kIoctlAddress4 = 0x220090;
constexpr ULONG kIoctlAddress6 = 0x220094;
constexpr ULONG kIoctlStats = 0x2200D4;
constexpr ULONG kIoctlStags = 0x2200D8;
constexpr ULONG kIoctlQps = 0x2200DC;
constexpr ULONG kIoctlEps = 0x2200E0;
// The range test also lets through values between the five ping codes, such as 0x2200E5.
// krping_ioctl answers FALSE for those and they go on to iwarp_dev_ioctl.
constexpr ULONG kIoctlPingFirst = 0x2200E4;
constexpr ULONG kIoctlPingLast = 0x2200F4;
// Both ends are inclusive. The open code and the three fetch codes lie inside the range;
// kIoctlQueueAsync (0x2200C4) lies outside and is therefore tested on its own.
constexpr ULONG kProxyFirst = 0x220001;
constexpr ULONG kProxyLast = 0x220027;
constexpr ULONG kIoctlQueueAsync = 0x2200C4;
constexpr ULONG kIoctlOpen = 0x220004;
constexpr ULONG kIoctlFetchCm = 0x220018;
constexpr ULONG kIoctlFetchComp = 0x22001C;
constexpr ULONG kIoctlFetchVerbs = 0x220020;

// The string points into the caller's buffer, which must hold kNameBufferBytes and outlive the
// string. Prefix \Device\G7ND with number 2 gives \Device\G7ND2.
NTSTATUS _FormatName(PUNICODE_STRING Name, PWCH Buffer, PCWSTR Prefix, ULONG Number)
{
    Name->Buffer = Buffer;
    Name->Length = 0;
    Name->MaximumLength = (USHORT)kNameBufferBytes;
    return RtlUnicodeStringPrintf(Name, u"%ws%d", Prefix, (int)Number);
}

// The IRP may be gone once IoCompleteRequest returns, so the status comes back from the parameter
// and callers must not touch the IRP afterwards. For buffered requests Bytes is also how much the
// I/O manager copies to the caller.
NTSTATUS _Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Bytes)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Bytes;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

void _WriteBigEndian64(PUCHAR Out, ULONG64 Value)
{
    // The shift runs from 56 down to 0, so the top byte goes first: 0x20010DB800000000 is stored
    // as 20 01 0D B8 00 00 00 00.
    for (int i = 0; i < 8; i++) Out[i] = (UCHAR)(Value >> (56 - 8 * i));
}

// The local interface address of the index in the system buffer.
NTSTATUS _InterfaceAddress(PIRP Irp, NicCtx* Adapter, ULONG* Bytes)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PUCHAR buffer = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The index is read from the buffer, so a request too short to hold it has none.
    if (buffer == NULL || inLength < sizeof(ULONG) || Adapter->MediaConnectState != 1) return STATUS_INVALID_PARAMETER;
    ULONG index;
    // The index is copied out first because the address is later written over the same bytes.
    RtlCopyMemory(&index, buffer, sizeof(index));
    if (index >= kAddressCount) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    // The output length chooses the address family, not the control code: both address codes
    // arrive here, 4 bytes ask for IPv4 and 16 for IPv6.
    if (outLength == 4) {
        ULONG addresses[kAddressCount] = {};
        status = xriw_get_ip4_list(Adapter->NetIfIndex, addresses, kAddressCount);
        // An all-zero entry counts as no address at this index: the buffer stays as it was, *Bytes
        // keeps the caller's 0, and the status is the one the list call gave.
        if (addresses[index] != 0) {
            RtlCopyMemory(buffer, &addresses[index], 4);
            *Bytes = 4;
        }
    } else if (outLength == 16) {
        ULONG64 highs[kAddressCount] = {};
        ULONG64 lows[kAddressCount] = {};
        UCHAR prefixes[kAddressCount] = {};
        ULONG count = kAddressCount;
        status = xriw_get_ip6_list(Adapter->NetIfIndex, highs, lows, prefixes, &count);
        if (highs[index] != 0 || lows[index] != 0) {
            // The address is held as two 64-bit numbers. Writing the high half first, each in
            // big-endian order, yields the 16 bytes in network order. They fit, since a buffered
            // request's system buffer is as large as the longer of input and output.
            _WriteBigEndian64(buffer, highs[index]);
            _WriteBigEndian64(buffer + 8, lows[index]);
            *Bytes = 16;
        }
    }
    return status;
}

// Reached when the last reference goes. The pool is embedded in the context, so it is destroyed
// before the block that contains it is freed.
void _FreeContext(hca_context* Context)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "CLOSEALL_FREE app HCA context 0x%p refcnt: %d\n", Context,
             Context->refcount);
    cl_qcpool_destroy(&Context->cb_pool.qcpool);
    rdma_free(Context, kContextTag);
}

// Gives every record of the three callback lists back to the pool: under the context
// lock, the pool's own lock inside it.
void _ReturnCallbackRecords(hca_context* Context)
{
    KIRQL irql;
    KeAcquireSpinLock(&Context->lock, &irql);
    // The outer acquire has already raised the processor to DISPATCH_LEVEL, so the inner lock uses
    // the DPC-level form. The release order is the reverse, and only the outer release restores
    // the saved IRQL.
    KeAcquireSpinLockAtDpcLevel(&Context->cb_pool_lock);
    cl_qlist_t* free_list = &Context->cb_pool.qcpool.free_list;
    for (cl_qlist_t& list : Context->cb_lists) {
        while (!IsListEmpty(&list.list)) {
            // A record is unlinked and relinked in one step, and both counts follow it, so list
            // lengths and counters still agree when the locks are released.
            InsertTailList(&free_list->list, RemoveHeadList(&list.list));
            list.count--;
            free_list->count++;
        }
    }
    KeReleaseSpinLockFromDpcLevel(&Context->cb_pool_lock);
    KeReleaseSpinLock(&Context->lock, irql);
}

}  // namespace

// Just one caller can see the count reach zero, and that one frees. The context must not be used
// after this call, since the reference given up may have been the last. References are held by the
// open handle, by a verbs request while it runs and by a parked fetch.
void hca_context_put(hca_context* Context)
{
    if (InterlockedDecrement(&Context->refcount) == 0) _FreeContext(Context);
}

// Names come first, then the NDIS registration, then the extension. The adapter's device fields
// are filled in only at the end, so a failure on the way stores no handle for
// G7Nd_DeRegisterDevice to act on.
NDIS_STATUS G7Nd_RegisterDevice(NicCtx* Adapter)
{
#ifdef G7_TEST_SEAMS
    if (G7Nd_RegisterDeviceTestHook != NULL) return G7Nd_RegisterDeviceTestHook(Adapter);
#endif
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    WCHAR deviceBuffer[kNameBufferBytes / sizeof(WCHAR)];
    WCHAR linkBuffer[kNameBufferBytes / sizeof(WCHAR)];
    UNICODE_STRING deviceName;
    UNICODE_STRING linkName;
    NTSTATUS status = _FormatName(&deviceName, deviceBuffer, u"\\Device\\G7ND", number);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] nd device name generation failed %#x\n", number, status);
        return status;
    }
    status = _FormatName(&linkName, linkBuffer, u"\\DosDevices\\G7ND", number);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] nd device link name generation failed %#x\n", number,
                 status);
        return status;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] registering nd device %ws...\n", number,
             deviceBuffer);
    // The lock is ready before the device exists, because an open on the new device may need it as
    // soon as NDIS has created it.
    KeInitializeSpinLock(&Adapter->NdHandleLock);

    // Four major functions share one routine, which tells them apart by the stack location's
    // MajorFunction. The other entries stay NULL.
    PDRIVER_DISPATCH dispatch[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    dispatch[IRP_MJ_CREATE] = _NdDeviceDispatch;
    dispatch[IRP_MJ_CLOSE] = _NdDeviceDispatch;
    dispatch[IRP_MJ_CLEANUP] = _NdDeviceDispatch;
    dispatch[IRP_MJ_DEVICE_CONTROL] = _NdDeviceDispatch;
    NDIS_DEVICE_OBJECT_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES;
    attributes.Header.Revision = NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1;
    attributes.DeviceName = &deviceName;
    attributes.SymbolicName = &linkName;
    attributes.MajorFunctions = dispatch;
    // NDIS reserves this many bytes with the device object; NdisGetDeviceReservedExtension hands
    // the same memory back here, at dispatch and at deregistration.
    attributes.ExtensionSize = sizeof(NdDeviceExtension);
    attributes.DefaultSDDLString = &kNdDeviceSddl;
    attributes.DeviceClassGuid = NULL;
    PDEVICE_OBJECT device = NULL;
    NDIS_HANDLE handle = NULL;
    status = NdisRegisterDeviceEx(Adapter->DriverContext->MiniportDriverHandle, &attributes, &device, &handle);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] nd device registration failed %#x\n", number, status);
        return status;
    }
    auto* extension = (NdDeviceExtension*)NdisGetDeviceReservedExtension(device);
    if (extension == NULL) {
        // The adapter does not hold the handle yet, so the registration is undone through the
        // local variable.
        NdisDeregisterDeviceEx(handle);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] nd device extension failed %#x\n", number,
                 STATUS_UNSUCCESSFUL);
        return STATUS_UNSUCCESSFUL;
    }
    // Zeroing also starts the Active count at 0. The signature set next is what _NdDeviceDispatch
    // checks before it trusts any other field.
    RtlZeroMemory(extension, sizeof(*extension));
    extension->Signature = G7ND_DEVICE_EXT_SIGNATURE;
    extension->DriverContext = Adapter->DriverContext;
    extension->Adapter = Adapter;
    KeInitializeSpinLock(&extension->Lock);
    cm_proxy_init(&extension->Proxy);
    Adapter->NdOpenCount = 0;
    Adapter->NdDeviceObject = device;
    Adapter->NdDeviceHandle = handle;
    return NDIS_STATUS_SUCCESS;
}

// There are two waits: a bounded one for open handles and an unbounded one for requests already
// inside. Both sleep, so the caller must be at PASSIVE_LEVEL. With no registered device the call
// does nothing, so calling it twice is harmless.
NDIS_STATUS G7Nd_DeRegisterDevice(NicCtx* Adapter)
{
    if (Adapter->NdDeviceHandle == NULL) return 0;
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] deregistering nd device %ws%u. refCount=%u\n", number,
             u"\\Device\\G7ND", number, (ULONG)ReadAcquire(&Adapter->NdOpenCount));
    // The limit keeps a program that never closes its handle from holding up the removal forever.
    for (ULONG waited = 0; ReadAcquire(&Adapter->NdOpenCount) != 0 && waited < kDeregisterWaitMicroseconds;
         waited += kDeregisterPollMicroseconds)
        NdisMSleep(kDeregisterPollMicroseconds);
    // Handles still open outlive the adapter: from here on they reach none. Requests
    // already inside finish first.
    auto* extension = (NdDeviceExtension*)NdisGetDeviceReservedExtension(Adapter->NdDeviceObject);
    if (extension != NULL) {
        KIRQL irql;
        // The adapter's lock is taken before the extension's. Clearing the pointer under
        // extension->Lock pairs with _NdDeviceDispatch, which reads it and raises Active under
        // that lock: a request either finds NULL or is counted and waited for below.
        KeAcquireSpinLock(&Adapter->NdHandleLock, &irql);
        KeAcquireSpinLockAtDpcLevel(&extension->Lock);
        extension->Adapter = NULL;
        KeReleaseSpinLockFromDpcLevel(&extension->Lock);
        KeReleaseSpinLock(&Adapter->NdHandleLock, irql);
        // A ping request inside may wait for its endpoints, the server's too: they stop
        // first, or the request and this wait would wait on each other.
        krping_adapter_stop(Adapter);
        while (ReadAcquire(&extension->Active) != 0) NdisMSleep(kDeregisterPollMicroseconds);
    }
    // This follows the wait for Active, when no counted request can still be using the ping record
    // that is released here.
    krping_adapter_exit(Adapter);
    NdisDeregisterDeviceEx(Adapter->NdDeviceHandle);
    Adapter->NdDeviceHandle = NULL;
    Adapter->NdDeviceObject = NULL;
    return 0;
}

// Every path completes the IRP or passes it to a routine that completes or parks it. The result is
// therefore returned from a local variable and never read back from the IRP.
NTSTATUS _NdDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (DeviceObject == NULL || Irp == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "[nicx]  null device %p %p\n", DeviceObject, Irp);
        if (Irp != NULL) _Complete(Irp, STATUS_UNSUCCESSFUL, 0);
        return STATUS_UNSUCCESSFUL;
    }
    auto* extension = (NdDeviceExtension*)NdisGetDeviceReservedExtension(DeviceObject);
    if (!G7Nic_IsValidSignature(extension, G7ND_DEVICE_EXT_SIGNATURE)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "[nicx]  invalid device extension %p %p\n", DeviceObject, Irp);
        return _Complete(Irp, STATUS_UNSUCCESSFUL, 0);
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->Lock, &irql);
    NicCtx* adapter = extension->Adapter;
    // The count keeps the adapter alive while this routine runs. It covers threads inside the
    // dispatch, not outstanding IRPs: a request that returns STATUS_PENDING is no longer counted
    // once the routine leaves.
    if (adapter != NULL) InterlockedIncrement(&extension->Active);
    KeReleaseSpinLock(&extension->Lock, irql);
    // The number serves the trace messages only; 0 stands in when the device has lost its adapter.
    const ULONG number = adapter != NULL ? G7Nic_AdapterNumber(adapter) : 0;

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        if (adapter == NULL) {
            status = _Complete(Irp, STATUS_INVALID_DEVICE_STATE, 0);
            break;
        }
        {
            const LONG open = InterlockedIncrement(&adapter->NdOpenCount);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "[nic%u] IRP_MJ_CREATE (%u)\n", number, (ULONG)open);
        }
        status = _Complete(Irp, STATUS_SUCCESS, 0);
        break;
    case IRP_MJ_CLOSE:
        // This runs even without an adapter, because the handle's context still has to be let go.
        // It comes before the open count drops, so the deregistration wait does not see the handle
        // as gone while its context is being torn down.
        iwarp_dev_close(adapter, Irp);
        if (adapter != NULL) {
            const LONG open = InterlockedDecrement(&adapter->NdOpenCount);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "[nic%u] IRP_MJ_CLOSE (%u)\n", number, (ULONG)open);
        }
        status = _Complete(Irp, STATUS_SUCCESS, 0);
        break;
    case IRP_MJ_CLEANUP:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "[nic%u] IRP_MJ_CLEANUP (%u)\n", number,
                 adapter != NULL ? (ULONG)adapter->NdOpenCount : 0);
        // The handle's ping buffers go with it, in the process that pinned them.
        if (adapter != NULL) krping_handle_close(adapter, stack->FileObject);
        status = _Complete(Irp, STATUS_SUCCESS, 0);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        if (adapter == NULL) {
            status = _Complete(Irp, STATUS_INVALID_DEVICE_STATE, 0);
        } else if (InterlockedCompareExchange(&adapter->DeviceState, 0, 0) != G7NIC_DEV_STATE_FULLINIT) {
            // Answering "success, no data" here would have the caller read whatever its
            // buffer or result slot held before.
            status = _Complete(Irp, STATUS_DEVICE_NOT_READY, 0);
        } else {
            status = _NdDeviceIoctl(Irp, adapter);
        }
        break;
    default:
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_DEBUG, "[nic%u] unknown majorfunction[%#x] ignored", number,
                 stack->MajorFunction);
        status = _Complete(Irp, STATUS_NOT_SUPPORTED, 0);
        break;
    }
    // From here on the removal may go ahead, so nothing below may touch the adapter. The test uses
    // the pointer saved at entry, not the extension's, which may have been cleared meanwhile;
    // otherwise the count would stay raised.
    if (adapter != NULL) InterlockedDecrement(&extension->Active);
    return status;
}

// Requests answered in this switch are completed once at its end with their byte count. Those
// passed to iwarp_dev_ioctl return directly, since that routine takes over completion and
// completing an IRP twice brings the system down.
NTSTATUS _NdDeviceIoctl(PIRP Irp, NicCtx* Adapter)
{
    // The verbs path completes the IRP without setting a byte count itself, so this zero is what
    // the caller gets unless verbs_ioctl stores another value.
    Irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG bytes = 0;
    NTSTATUS status;
    switch (code) {
    case kIoctlAddress4:
    case kIoctlAddress6:
        status = _InterfaceAddress(Irp, Adapter, &bytes);
        break;
    case kIoctlStats:
    case kIoctlStags:
    case kIoctlQps:
    case kIoctlEps:
        if (Irp->AssociatedIrp.SystemBuffer == NULL) {
            status = STATUS_INVALID_PARAMETER;
        } else if (code == kIoctlStats) {
            status = xriw_ioctl_get_stats(Adapter, Irp, &bytes);
        } else if (code == kIoctlStags) {
            status = xriw_ioctl_dump_stags(Adapter, Irp, &bytes);
        } else if (code == kIoctlQps) {
            status = xriw_ioctl_dump_qps(Adapter, Irp, &bytes);
        } else {
            status = xriw_ioctl_dump_eps(Adapter, Irp, &bytes);
        }
        break;
    default:
        if (code >= kIoctlPingFirst && code <= kIoctlPingLast && krping_ioctl(Adapter, Irp, code, &status, &bytes))
            break;
        return iwarp_dev_ioctl(Irp, &Adapter->NdHandleLock, Adapter);
    }
    return _Complete(Irp, status, bytes);
}

// Proxy codes go to proxy_ioctl or the open; any other code goes to verbs_ioctl and needs a handle
// that already has a context. HandleLock must be the lock under which allocate_hca_context
// publishes that context.
NTSTATUS iwarp_dev_ioctl(PIRP Irp, PKSPIN_LOCK HandleLock, NicCtx* Adapter)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "iwarp_dev_ioctl: buf_size (%d) p_buf (%016I64x).\n",
             (int)stack->Parameters.DeviceIoControl.InputBufferLength, (ULONG64)(ULONG_PTR)Irp->AssociatedIrp.SystemBuffer);
    if ((code >= kProxyFirst && code <= kProxyLast) || code == kIoctlQueueAsync) {
        if (code == kIoctlOpen) {
            NTSTATUS status = iwarp_dev_open(Irp, Adapter);
            return _Complete(Irp, status, 0);
        }
        cl_status_t cl = proxy_ioctl(Irp, Adapter);
        // With these two results the IRP is already completed or is parked for later, so it must
        // not be touched here. Any other result is translated and completed below with no data.
        if (cl == CL_COMPLETED) return STATUS_SUCCESS;
        if (cl == CL_PENDING) return STATUS_PENDING;
        NTSTATUS status = cl_status_to_ntstatus(cl);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "status  0x%x\n", status);
        return _Complete(Irp, status, 0);
    }
    PFILE_OBJECT file = stack->FileObject;
    KIRQL irql;
    KeAcquireSpinLock(HandleLock, &irql);
    auto* context = file != NULL ? (hca_context*)file->FsContext : NULL;
    // A handle gets its context from the open request (0x220004), so a verbs request sent before
    // it, or after the close began, ends with STATUS_INVALID_HANDLE.
    if (context == NULL || context->closing) {
        KeReleaseSpinLock(HandleLock, irql);
        return _Complete(Irp, STATUS_INVALID_HANDLE, 0);
    }
    // The reference is taken while the lock still covers the lookup. It lets verbs_ioctl run
    // without the spin lock, yet with the context kept in memory until the matching put.
    InterlockedIncrement(&context->refcount);
    KeReleaseSpinLock(HandleLock, irql);
    NTSTATUS status = verbs_ioctl(Irp, Adapter);
    hca_context_put(context);
    // _Complete is not used here because it would overwrite the byte count in
    // IoStatus.Information.
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS iwarp_dev_open(PIRP Irp, NicCtx* Adapter)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    const PUCHAR input = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    // The FsContext test is only an early refusal made without the lock; allocate_hca_context
    // repeats it under the lock, and that second test decides.
    if (file == NULL || file->FsContext != NULL || stack->Parameters.DeviceIoControl.InputBufferLength != 8 ||
        input == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "context already exists or bad parameters.\n");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG version;
    ULONG client;
    // The eight input bytes are two 32-bit values: 01 00 00 00 07 00 00 00 gives version 1 and
    // client 7.
    RtlCopyMemory(&version, input, 4);
    RtlCopyMemory(&client, input + 4, 4);
    if (version != 1) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Unsupported client version: %d\n", (int)version);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = STATUS_SUCCESS;
    (void)allocate_hca_context(Irp, Adapter, client, &status);
    return status;
}

// *Status starts as STATUS_INSUFFICIENT_RESOURCES, so each early return reports that, even when
// ndi_irp_queues_init failed with a code of its own. On success the file object holds the context
// and its first reference.
hca_context* allocate_hca_context(PIRP Irp, NicCtx* Adapter, ULONG Client, NTSTATUS* Status)
{
    *Status = STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto* context = (hca_context*)rdma_zalloc(sizeof(hca_context), kContextTag);
    if (context == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "cl_malloc( %d ) failed.\n", (int)sizeof(hca_context));
        return NULL;
    }
    cl_cpool_construct(&context->cb_pool);
    KeInitializeSpinLock(&context->cb_pool_lock);
    for (cl_qlist_t& list : context->cb_lists) {
        InitializeListHead(&list.list);
        list.count = 0;
        list.state = CL_INITIALIZED;
    }
    KeInitializeSpinLock(&context->lock);
    if (cl_cpool_init(&context->cb_pool, HCA_CB_POOL_MIN, 0, HCA_CB_POOL_GROW, HCA_CB_RECORD_SIZE, NULL, NULL, NULL) !=
        CL_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "cl_malloc( %d ) failed.\n", (int)sizeof(hca_context));
        rdma_free(context, kContextTag);
        return NULL;
    }
    context->device = (NdDeviceExtension*)NdisGetDeviceReservedExtension(stack->DeviceObject);
    NTSTATUS status = ndi_irp_queues_init(context);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "ndi_irp_queues_init failed.\n");
        // The pool has been built by now, so it is destroyed before the block is freed; the
        // failure above had no finished pool and frees the block alone.
        cl_qcpool_destroy(&context->cb_pool.qcpool);
        rdma_free(context, kContextTag);
        return NULL;
    }
    // This first reference belongs to the handle and is dropped by iwarp_dev_close.
    context->refcount = 1;
    // Whole before it is published: a request on the handle may follow it at once.
    context->client_value = Client;
    context->adapter = Adapter;
    // A bind naming this handle may race with its open: the first under the lock wins.
    // The lock is the adapter's this request came in with: the device may be losing its
    // adapter pointer meanwhile (the adapter itself lives until this request is out).
    PFILE_OBJECT file = stack->FileObject;
    PKSPIN_LOCK handleLock = &Adapter->NdHandleLock;
    KIRQL irql;
    KeAcquireSpinLock(handleLock, &irql);
    // Both fields must be empty: a bound handle has its slot in FsContext2, and a handle is either
    // bound or opened, not both.
    const bool fresh = file->FsContext == NULL && file->FsContext2 == NULL;
    if (fresh) file->FsContext = context;
    KeReleaseSpinLock(handleLock, irql);
    if (!fresh) {
        // The losing context was never published, so nobody else can hold a reference and it is
        // freed directly instead of through hca_context_put.
        cl_qcpool_destroy(&context->cb_pool.qcpool);
        rdma_free(context, kContextTag);
        *Status = STATUS_INVALID_DEVICE_REQUEST;
        return NULL;
    }
    *Status = STATUS_SUCCESS;
    return context;
}

// A handle comes in two forms. A bound one has a slot in FsContext2 and gives up only its file and
// its reference to the context. An opened one shuts the context down: new requests are refused,
// waiters woken, parked fetches cancelled, queues flushed and callback records returned, then the
// reference goes. Adapter may be NULL.
void iwarp_dev_close(NicCtx* Adapter, PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    auto* context = file != NULL ? (hca_context*)file->FsContext : NULL;
    if (context == NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Client closed with a null open context .\n");
        return;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "IRP: %p p_context: %p refcnt: %d\n", Irp, context,
             context->refcount);
    auto* slot = (hca_handle_slot*)file->FsContext2;
    if (slot != NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "FsContext: %p FsContext2:%p\n", context, slot);
        file->FsContext = NULL;
        file->FsContext2 = NULL;
        ib_file* bound = slot->file;
        // The file is taken out of the slot before its reference is dropped, so the slot never
        // points at a file that may be gone.
        slot->file = NULL;
        if (bound != NULL) _fput(bound);
        rdma_free(slot, kSlotTag);
        // The context is not marked closing on this path, because the reference dropped here need
        // not be the last.
        hca_context_put(context);
        return;
    }
    // This comes first so that iwarp_dev_ioctl turns away new verbs requests while the steps below
    // empty the context.
    context->closing = 1;
    // Once the device lost its adapter, the adapter's file table is gone with it (its
    // files were shut down then); the context's adapter pointer is not followed.
    if (Adapter != NULL) (void)wake_blocked_threads_for_close(context);
    for (ULONG kind = 0; kind < 3; kind++) {
        KIRQL irql;
        KeAcquireSpinLock(&context->lock, &irql);
        PIRP parked = context->parked_fetch[kind];
        // The lock is released before the cancel because iwarp_dev_cancel_ioctl takes it itself
        // and spin locks are not recursive. That routine checks the parked slot again.
        KeReleaseSpinLock(&context->lock, irql);
        if (parked != NULL) iwarp_dev_cancel_ioctl(parked);
    }
    ndi_irp_queues_flush(context);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "Closing g app HCA context 0x%p refcnt:%d\n", context,
             context->refcount);
    // The records go back while the pool still exists; the put below may destroy it.
    _ReturnCallbackRecords(context);
    file->FsContext = NULL;
    hca_context_put(context);
}

// The parked_fetch entry decides who owns a waiting fetch: whoever clears it under the context
// lock completes the IRP. A caller that comes too late finds another value there and leaves the
// IRP alone.
void iwarp_dev_cancel_ioctl(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    auto* context = (hca_context*)file->FsContext;
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    ULONG kind;
    // The kind is the index into parked_fetch, the same 0 to 2 that iwarp_dev_close walks through.
    switch (code) {
    case kIoctlFetchCm: kind = 0; break;
    case kIoctlFetchComp: kind = 1; break;
    case kIoctlFetchVerbs: kind = 2; break;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid CB type\n");
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&context->lock, &irql);
    bool mine = context->parked_fetch[kind] == Irp;
    if (mine) {
        context->parked_fetch[kind] = NULL;
        // A driver must remove its cancel routine before it completes an IRP, or a later cancel
        // could still call it.
        IoSetCancelRoutine(Irp, NULL);
    }
    KeReleaseSpinLock(&context->lock, irql);
    if (!mine) return;
    // Completion runs outside the spin lock, since it can call into other drivers' completion
    // routines.
    _Complete(Irp, STATUS_CANCELLED, 0);
    // This drops the reference the parked fetch held. It comes last because it may free the
    // context together with the lock used above.
    hca_context_put(context);
}
