// The proxy control codes: binds, overlapped requests parked in the application's
// cancel-safe queues, and callback-record fetches.
#include "nic/trace_log.h"

#include "uverbs/irp_queues.h"

#include "nic/adapter.h"
#include "rdma/mem.h"
#include "uverbs/nd_device.h"

namespace {

// Attaches further file handles to an application's context and parks overlapped requests there
// until another request, a flush or a cancellation completes them. proxy_ioctl picks the handler
// by control code, and the handler finds the context in the file object's FsContext. The context's
// three queues are cancel-safe queues whose callbacks share the context's spin lock, so an IRP is
// taken off its queue by one party and completed by that one. A parked IRP holds a context
// reference from _CsqInsert until _CompleteParked. ndi_irp_queues_init must succeed before
// anything is parked.
constexpr ULONG kSlotTag = RDMA_TAG("1asp");
constexpr ULONG kBindInputLength = 16;
constexpr ULONG kFetchOutputLength = 16;

hca_context* _ContextOf(PIRP Irp)
{
    // NULL when the IRP has no file object or the handle has no context yet; the handlers answer
    // that with CL_INVALID_PARAMETER.
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != NULL ? (hca_context*)file->FsContext : NULL;
}

ndi_irp_queue* _QueueOf(PIO_CSQ Csq) { return CONTAINING_RECORD(Csq, ndi_irp_queue, csq); }

// The key of a parked IRP: object and ovp in driver-context words 0 and 1.
ULONG64 _Word(PIRP Irp, ULONG i) { return (ULONG64)(ULONG_PTR)Irp->Tail.Overlay.DriverContext[i]; }

// No key matches every IRP. A zero object or ovp in a key is a wildcard, but both zero match
// nothing. For an IRP parked with object 5 and ovp 9, the keys (5, 0), (0, 9) and (5, 9) match,
// while (5, 8) and (0, 0) do not.
bool _Matches(PIRP Irp, const ndi_ovp_req* key)
{
    if (key == NULL) return true;
    if (key->object != 0) return _Word(Irp, 0) == key->object && (key->ovp == 0 || _Word(Irp, 1) == key->ovp);
    return key->ovp != 0 && _Word(Irp, 1) == key->ovp;
}

// The key's two values are copied into the IRP, as the record behind InsertContext lives on the
// caller's stack. Words 0 and 1 are used because the cancel-safe queue framework keeps word 3 for
// itself.
NTSTATUS _CsqInsert(PIO_CSQ Csq, PIRP Irp, PVOID InsertContext)
{
    ndi_irp_queue* queue = _QueueOf(Csq);
    auto* key = (const ndi_ovp_req*)InsertContext;
    Irp->Tail.Overlay.DriverContext[0] = key != NULL ? (PVOID)(ULONG_PTR)key->object : NULL;
    Irp->Tail.Overlay.DriverContext[1] = key != NULL ? (PVOID)(ULONG_PTR)key->ovp : NULL;
    InsertTailList(&queue->irps, &Irp->Tail.Overlay.ListEntry);
    // Keeps the context, and the queue inside it, alive while the IRP is parked. _CompleteParked
    // drops this reference.
    InterlockedIncrement(&queue->owner->refcount);
    return STATUS_SUCCESS;
}

void _CsqRemove(PIO_CSQ Csq, PIRP Irp)
{
    UNREFERENCED_PARAMETER(Csq);
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
}

PIRP _CsqPeek(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext)
{
    ndi_irp_queue* queue = _QueueOf(Csq);
    auto* key = (const ndi_ovp_req*)PeekContext;
    // A NULL Irp starts at the head, otherwise the search goes on after the given IRP. IRPs are
    // inserted at the tail, so the oldest match is found first. The framework calls this with the
    // context's lock held.
    PLIST_ENTRY entry = Irp == NULL ? queue->irps.Flink : Irp->Tail.Overlay.ListEntry.Flink;
    for (; entry != &queue->irps; entry = entry->Flink) {
        PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (_Matches(candidate, key)) return candidate;
    }
    return NULL;
}

void _CsqAcquire(PIO_CSQ Csq, PKIRQL Irql)
{
    hca_context* context = _QueueOf(Csq)->owner;
    KeAcquireSpinLock(&context->lock, Irql);
}

void _CsqRelease(PIO_CSQ Csq, KIRQL Irql)
{
    hca_context* context = _QueueOf(Csq)->owner;
    KeReleaseSpinLock(&context->lock, Irql);
}

// For an IRP already removed from its queue. The reference goes last, since dropping it may end
// the context.
void _CompleteParked(hca_context* Context, PIRP Irp, NTSTATUS Status, CCHAR Boost)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, Boost);
    hca_context_put(Context);
}

// The framework has already taken the IRP off the queue and released the lock, so it is completed
// here directly.
void _CsqCompleteCanceled(PIO_CSQ Csq, PIRP Irp)
{
    _CompleteParked(_QueueOf(Csq)->owner, Irp, STATUS_CANCELLED, IO_NO_INCREMENT);
}

// Completes up to `Count` (-1: all) parked IRPs that match the key; how many it did.
LONG _CompleteMatching(ndi_irp_queue* Queue, const ndi_ovp_req* Key, NTSTATUS Status, LONG Count)
{
    LONG completed = 0;
    while (Count == -1 || completed < Count) {
        // An IRP that is being cancelled at this moment is skipped by IoCsqRemoveNextIrp and left
        // to _CsqCompleteCanceled, so it is not completed twice.
        PIRP irp = IoCsqRemoveNextIrp(&Queue->csq, (PVOID)Key);
        if (irp == NULL) break;
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "completing object %p ovp %p\n",
                 irp->Tail.Overlay.DriverContext[0], irp->Tail.Overlay.DriverContext[1]);
        _CompleteParked(Queue->owner, irp, Status, IO_NETWORK_INCREMENT);
        completed++;
    }
    return completed;
}

// The IRP is finished here and must not be touched after the return. CL_COMPLETED tells this apart
// from the handlers' error codes, which come back with the IRP still open.
cl_status_t _CompleteNow(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return CL_COMPLETED;
}

// One record asks for one of three things: complete this IRP at once, complete parked IRPs that
// match the record, or park this IRP. Completing at once is tested first, so the type is not
// checked in that case.
cl_status_t _ProxyQueueAsyncIrp(hca_context* Context, PIRP Irp, const ndi_ovp_req* Request)
{
    if (Request->complete_at_once != 0)
        return _CompleteNow(Irp, Request->status == 0 ? STATUS_SUCCESS : cl_status_to_ntstatus(CL_ERROR));
    ndi_irp_queue* queue;
    switch (Request->type) {
    case 0: queue = &Context->queues[NDI_QUEUE_CM]; break;
    case 1: queue = &Context->queues[NDI_QUEUE_CQ]; break;
    case 2: queue = &Context->queues[NDI_QUEUE_VERBS]; break;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "bad type %d\n", (int)Request->type);
        return _CompleteNow(Irp, STATUS_INVALID_PARAMETER);
    }
    if (Request->complete_parked != 0) {
        // A parked request completed "pending" would never complete for its caller.
        if ((NTSTATUS)Request->status == STATUS_PENDING) return _CompleteNow(Irp, STATUS_INVALID_PARAMETER);
        // The parked IRPs get the status named in the record. This IRP gets its own answer:
        // success if at least one matched, STATUS_NOT_FOUND if none did.
        if (_CompleteMatching(queue, Request, (NTSTATUS)Request->status, -1) == 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "ERROR: No pending Overlapped I/O registered!.\n");
            return _CompleteNow(Irp, STATUS_NOT_FOUND);
        }
        return _CompleteNow(Irp, STATUS_SUCCESS);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "calling IoCsqInsertIrpEx() p_ovp_req %p\n", Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "inserting object %#llx ovp %#llx\n", Request->object,
             Request->ovp);
    // This also marks the IRP pending. Once it succeeds, another thread may complete or cancel the
    // IRP at any time, so nothing below touches it.
    NTSTATUS status = IoCsqInsertIrpEx(&queue->csq, Irp, NULL, (PVOID)Request);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "ERROR calling IoCsqInsertIrpEx() 0x%x\n", status);
        return _CompleteNow(Irp, STATUS_INVALID_PARAMETER);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "return CL_PENDING p_ovp_req %p\n", Request);
    return CL_PENDING;
}

cl_status_t _FetchCallback(PIRP Irp, ULONG Kind)
{
    hca_context* context = _ContextOf(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (context == NULL || stack->Parameters.DeviceIoControl.OutputBufferLength != kFetchOutputLength) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "No output buffer, or buffer too small.\n");
        return CL_INVALID_PARAMETER;
    }
    // A fetch is served on a handle whose second context word is the kind number. No
    // handle carries one (a bound handle holds its slot there, a control handle nothing)
    // and nothing queues callback records, so every fetch ends here; the records' pool
    // and lists live with the context and go back at its close.
    UNREFERENCED_PARAMETER(Kind);
    // The file object can be read here because _ContextOf gave a context, which it does only when
    // there is one.
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "Invalid file object type for request: %016I64x\n",
             (ULONG64)(ULONG_PTR)stack->FileObject->FsContext2);
    return CL_INVALID_PARAMETER;
}

}  // namespace

NTSTATUS ndi_irp_queues_init(hca_context* Context)
{
    NTSTATUS status = STATUS_SUCCESS;
    // Stops at the first queue that fails and returns its status. The queues after it are then not
    // set up, so the context must not be used for parking.
    for (ULONG i = 0; i < 3 && NT_SUCCESS(status); i++) {
        ndi_irp_queue* queue = &Context->queues[i];
        queue->owner = Context;
        InitializeListHead(&queue->irps);
        status = IoCsqInitializeEx(&queue->csq, _CsqInsert, _CsqRemove, _CsqPeek, _CsqAcquire, _CsqRelease,
                                   _CsqCompleteCanceled);
    }
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "return status 0x%x\n", status);
    return status;
}

LONG ndi_irp_compl_cb(ndi_irp_queue* Queue, const ndi_ovp_req* Key, NTSTATUS Status, LONG Count)
{
    LONG completed = _CompleteMatching(Queue, Key, Status, Count);
    // What is left of the count: 5 asked with 2 matching IRPs parked gives 3. A count of -1 is
    // returned as it came.
    return Count == -1 ? -1 : Count - completed;
}

// A NULL key takes each parked IRP in turn. The caller needs a context reference of its own,
// because each completion drops one and the loop goes on using the context.
void ndi_irp_queues_flush(hca_context* Context)
{
    const ULONG order[] = {NDI_QUEUE_CM, NDI_QUEUE_CQ, NDI_QUEUE_VERBS};
    for (ULONG i : order) {
        ndi_irp_queue* queue = &Context->queues[i];
        for (;;) {
            PIRP irp = IoCsqRemoveNextIrp(&queue->csq, NULL);
            if (irp == NULL) break;
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "return CL_PENDING p_ovp_req %p : 0x%x\n", irp,
                     STATUS_CANCELLED);
            _CompleteParked(Context, irp, cl_status_to_ntstatus(CL_CANCELED), IO_NO_INCREMENT);
        }
    }
}

void dump_pending_io_completions(hca_context* Context)
{
    const char* names[] = {"CM OVERLAPP   : \n", "CQ OVERLAPP   : \n", "VERBS OVERLAPP: \n"};
    const ULONG order[] = {NDI_QUEUE_CM, NDI_QUEUE_CQ, NDI_QUEUE_VERBS};
    for (ULONG i = 0; i < 3; i++) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "%s", names[i]);
        ndi_irp_queue* queue = &Context->queues[order[i]];
        KIRQL irql;
        // The queues' own lock: while it is held, no listed IRP can be removed and completed under
        // the walk.
        KeAcquireSpinLock(&Context->lock, &irql);
        for (PLIST_ENTRY e = queue->irps.Flink; e != &queue->irps; e = e->Flink) {
            PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEBUG, "\tOVP_QUEUE: %p OVP_ID: %p\n",
                     irp->Tail.Overlay.DriverContext[0], irp->Tail.Overlay.DriverContext[1]);
        }
        KeReleaseSpinLock(&Context->lock, irql);
    }
}

cl_status_t proxy_bind_file(PIRP Irp, NicCtx* Adapter)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    hca_context* context = _ContextOf(Irp);
    const PUCHAR input = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    if (context == NULL || input == NULL || stack->Parameters.DeviceIoControl.OutputBufferLength != 0 ||
        stack->Parameters.DeviceIoControl.InputBufferLength != kBindInputLength) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "No input buffer, or buffer too small.\n");
        return CL_INVALID_PARAMETER;
    }
    ULONG64 handle;
    // The handle to bind is in bytes 8 to 15 of the 16-byte input.
    RtlCopyMemory(&handle, input + 8, sizeof(handle));
    PFILE_OBJECT other = NULL;
    // RequestorMode makes a user's handle undergo the access check, and the type argument refuses
    // handles that are not files. The reference keeps the file object until the end of the bind.
    NTSTATUS status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, READ_CONTROL, *IoFileObjectType,
                                                Irp->RequestorMode, (PVOID*)&other, NULL);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "ObReferenceObjectByHandle returned 0x%08X\n", status);
        return CL_INVALID_PARAMETER;
    }
    // FsContext has this driver's meaning only on a file opened on the same device.
    if (other->DeviceObject != stack->DeviceObject) {
        ObDereferenceObject(other);
        return CL_INVALID_PARAMETER;
    }
    // Allocated before the spin lock is taken, so that claiming the handle is just a few stores.
    // The loser of a race frees its slot again.
    auto* slot = (hca_handle_slot*)rdma_zalloc(sizeof(hca_handle_slot), kSlotTag);
    if (slot == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "cl_malloc( %d ) failed.\n", (int)sizeof(hca_handle_slot));
        ObDereferenceObject(other);
        return CL_INSUFFICIENT_MEMORY;
    }
    // Two binds (or a bind and an open) of one new handle may race: only the first to
    // claim it under the handle lock gets it.
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->NdHandleLock, &irql);
    const bool fresh = other->FsContext == NULL && other->FsContext2 == NULL;
    if (fresh) {
        // The bound handle's own reference on the context, counted before the context can be found
        // through that handle.
        InterlockedIncrement(&context->refcount);
        other->FsContext2 = slot;
        other->FsContext = context;
    }
    KeReleaseSpinLock(&Adapter->NdHandleLock, irql);
    if (!fresh) {
        rdma_free(slot, kSlotTag);
        ObDereferenceObject(other);
        return CL_INVALID_PARAMETER;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "OPEN: FsContext: %p refcnt: %d FsContext2: %p\n", context,
             context->refcount, slot);
    // Drops just the lookup's reference on the file object. The context reference stays with the
    // bound handle.
    ObDereferenceObject(other);
    return CL_SUCCESS;
}

cl_status_t proxy_queue_async_irp(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    hca_context* context = _ContextOf(Irp);
    if (context == NULL || Irp->AssociatedIrp.SystemBuffer == NULL ||
        stack->Parameters.DeviceIoControl.InputBufferLength != NDI_OVP_REQ_SIZE) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEBUG, "No input buffer, or buffer too small.\n");
        return CL_INVALID_PARAMETER;
    }
    ndi_ovp_req request;
    // The copy on the stack stays readable after the IRP, and its system buffer with it, has been
    // completed.
    RtlCopyMemory(&request, Irp->AssociatedIrp.SystemBuffer, sizeof(request));
    return _ProxyQueueAsyncIrp(context, Irp, &request);
}

cl_status_t proxy_ioctl(PIRP Irp, NicCtx* Adapter)
{
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case 0x220008:
    case 0x22000C:
    case 0x220010:
    case 0x220014:
        return proxy_bind_file(Irp, Adapter);
    case 0x220018: return _FetchCallback(Irp, 2);
    case 0x22001C: return _FetchCallback(Irp, 1);
    case 0x220020: return _FetchCallback(Irp, 3);
    case 0x2200C4: return proxy_queue_async_irp(Irp);
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEBUG, "%s - unsupported command %d!!\n", "proxy_ioctl", (int)code);
        return CL_INVALID_PARAMETER;
    }
}
