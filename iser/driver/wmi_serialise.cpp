// WMI request serialisation: one WMI request runs at a time, in a pooled work item at
// PASSIVE_LEVEL; the next starts from the completion of the previous.
#include "driver/scsi_path.h"
#include "driver/trace.h"
#include "driver/wmi_methods.h"
#include "driver/work_items.h"
#include "iscsi/linked_queue.h"

namespace {

srbExt* _ExtensionOf(PSCSI_REQUEST_BLOCK srb) { return static_cast<srbExt*>(srb->SrbExtension); }

// The one answer of the request `ticket` names: false when it was answered (or timed out)
// already, or when its SRB is another request's now.
bool _Claim(PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    return ticket != 0 && InterlockedCompareExchange(&_ExtensionOf(srb)->wmiOpen, 0, ticket) == ticket;
}

bool _Open(PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    return ticket != 0 && ReadAcquire(&_ExtensionOf(srb)->wmiOpen) == ticket;
}

// The context the adapter keeps is the request in the WMI library's hands; an ended
// request is no longer it (its SRB may come back as a new request).
void _Ended(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->wmiRequestContext), nullptr,
                                      &_ExtensionOf(srb)->WmiRequestContext);
}

srbExt* _TakeHead(SrbExtQueue* queue)
{
    srbExt* se = queue->head;
    if (se == nullptr) return nullptr;
    queue->head = se->next;
    if (queue->head == nullptr) queue->tail = nullptr;
    queue->count--;
    se->next = nullptr;
    return se;
}

// Completes a claimed WMI SRB to Storport: straight when its extension's flag says so,
// else as the SCSI path completes, off srbq. Taken off by its ticket, not by its links:
// the watchdog may have taken it off already to time it out (and then loses the claim).
void _CompleteSrb(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    if (_ExtensionOf(srb)->flag != 0) {
        InterlockedIncrement(&extension->wmiCompletedDirect);
        InterlockedIncrement(&extension->wmiNoSPNotifications);
        StorPortNotification(RequestComplete, extension, srb);
    } else {
        InterlockedIncrement(&extension->wmiCompletedSrbPath);
        InterlockedIncrement(&extension->wmiSPNotifications);
        TakeSRBFromAdapterQueue(extension, srb, ticket);
        InterlockedIncrement(&extension->scsiFnSPNotifications);
        _ExtensionOf(srb)->Signature = 0;
        StorPortNotification(RequestComplete, extension, srb);
    }
}

// One WMI request is over: lowers pendingWMI and answers the next request to start,
// or null.
PSCSI_REQUEST_BLOCK _Finished(iSCSIHBAExtension* extension)
{
    SrbExtQueue* queue = &extension->wmiQueue;
    os_lock(__func__, queue->lock);
    LONG before = extension->pendingWMI--;
    srbExt* next = before == 1 ? nullptr : _TakeHead(queue);
    os_unlock(__func__, queue->lock);
    return next != nullptr ? next->pSrb : nullptr;
}

// Starts WMI requests from `srb` on. A request that finds no free work item is completed
// BUSY (Storport retries it) and the next one is tried, so that pendingWMI never stays
// raised by a request nobody will run.
void _Start(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    while (srb != nullptr) {
        const LONG ticket = ReadAcquire(&_ExtensionOf(srb)->ticket);
        if (NT_SUCCESS(AllocateAndQueueWorkItem(extension, iSCSIWmiWorkItem, srb,
                                                reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(ticket)))))
            return;
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_WMI, "no work item for WMI SRB %p: completed busy",
                     static_cast<void*>(srb));
        InterlockedIncrement(&extension->wmiBusyNoWorkItem);
        if (_Claim(srb, ticket)) {
            srb->SrbStatus = SRB_STATUS_BUSY;
            srb->DataTransferLength = 0;
            _CompleteSrb(extension, srb, ticket);
        }
        srb = _Finished(extension);
    }
}

}  // namespace

NTSTATUS SerializeWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    SrbExtQueue* queue = &extension->wmiQueue;
    os_lock(__func__, queue->lock);
    if (extension->pendingWMI++ != 0) {
        iscsi_queue::append(queue, _ExtensionOf(srb));
        os_unlock(__func__, queue->lock);
        return 0;
    }
    os_unlock(__func__, queue->lock);
    _Start(extension, srb);
    return 0;
}

void CompleteWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb, PSCSIWMI_REQUEST_CONTEXT requestContext,
                        LONG ticket, BOOLEAN postProcess, UCHAR srbStatus, ULONG size)
{
    if (!_Claim(srb, ticket)) {
        // Timed out meanwhile: the time-out completed it and started the next request.
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_WMI, "late answer of WMI SRB %p dropped",
                     static_cast<void*>(srb));
        return;
    }
    CompleteClaimedWMICommand(extension, srb, requestContext, postProcess, srbStatus, size);
}

LONG WmiRequestTicket(PSCSIWMI_REQUEST_CONTEXT requestContext)
{
    return SrbTicket(static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext));
}

BOOLEAN ClaimWMICommand(PSCSIWMI_REQUEST_CONTEXT requestContext, LONG ticket)
{
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext);
    if (_Claim(srb, ticket)) return TRUE;
    QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_WMI, "late answer of WMI SRB %p dropped", static_cast<void*>(srb));
    return FALSE;
}

BOOLEAN WmiRequestOpen(PSCSIWMI_REQUEST_CONTEXT requestContext, LONG ticket)
{
    return _Open(static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext), ticket);
}

void CompleteClaimedWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb,
                               PSCSIWMI_REQUEST_CONTEXT requestContext, BOOLEAN postProcess, UCHAR srbStatus,
                               ULONG size)
{
    // Claimed and not yet completed, the SRB is still this request's: so is its ticket.
    const LONG ticket = SrbTicket(srb);
    if (postProcess) ScsiPortWmiPostProcess(requestContext, srbStatus, size);
    srb->DataTransferLength = ScsiPortWmiGetReturnSize(requestContext);
    srb->SrbStatus = ScsiPortWmiGetReturnStatus(requestContext);
    _Ended(extension, srb);
    _CompleteSrb(extension, srb, ticket);
    _Start(extension, _Finished(extension));
}

void iSCSIWmiWorkItem(PDEVICE_OBJECT deviceObject, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* entry = static_cast<WorkItemEntry*>(context);
    iSCSIHBAExtension* extension = entry->extension;
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(entry->parameter1);
    const auto ticket = static_cast<LONG>(reinterpret_cast<ULONG_PTR>(entry->parameter2));
    // The request this work item was queued for, not a later one its SRB came back as
    // after a time-out (whose own work item runs it).
    const bool mine = srb != nullptr && ReadAcquire(&_ExtensionOf(srb)->ticket) == ticket;
    // A request that timed out before its turn came is over.
    if (mine && _Open(srb, ticket)) {
        auto* wmi = reinterpret_cast<PSCSI_WMI_REQUEST_BLOCK>(srb);
        PSCSIWMI_REQUEST_CONTEXT requestContext = &_ExtensionOf(srb)->WmiRequestContext;
        requestContext->UserContext = srb;
        // Read by the watchdog's time-out of the request. Published before the request is
        // looked at again: a time-out that came before the publication finds it not yet
        // dispatched and completes it, and is seen below; one that comes after finds it
        // running and withdraws it from whoever keeps it. A full barrier: the store must
        // not pass the load below, or each side could miss the other.
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&extension->wmiRequestContext), requestContext);
        if (!_Open(srb, ticket)) {
            _Ended(extension, srb);
        } else {
            PSCSI_WMILIB_CONTEXT library = (wmi->WMIFlags & SRB_WMI_FLAGS_ADAPTER_REQUEST) != 0
                                               ? &extension->WmiLibContext
                                               : &extension->WmiDeviceLibContext;
            BOOLEAN pending = ScsiPortWmiDispatchFunction(library, wmi->WMISubFunction, extension, requestContext,
                                                          wmi->DataPath, wmi->DataTransferLength, wmi->DataBuffer);
            // The library ended the request itself: its result stands.
            if (!pending) CompleteWMICommand(extension, srb, requestContext, ticket, FALSE, 0, 0);
        }
    }
    PutWorkItemEntry(extension, entry);
}

void CompleteQueuedWMICommands(iSCSIHBAExtension* extension, UCHAR srbStatus)
{
    SrbExtQueue* queue = &extension->wmiQueue;
    for (;;) {
        os_lock(__func__, queue->lock);
        srbExt* se = _TakeHead(queue);
        LONG ticket = 0;
        if (se != nullptr) {
            extension->pendingWMI--;
            ticket = ReadAcquire(&se->ticket);  // a waiting request's SRB is still its own
        }
        os_unlock(__func__, queue->lock);
        if (se == nullptr) return;
        if (!_Claim(se->pSrb, ticket)) continue;
        se->pSrb->SrbStatus = srbStatus;
        se->pSrb->DataTransferLength = 0;
        _CompleteSrb(extension, se->pSrb, ticket);
    }
}

void CompleteTimedOutWMICommand(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    // Nothing of the SRB is written before the claim: an answer that came first completed
    // it, and the port may have handed it out again.
    srbExt* se = _ExtensionOf(srb);
    SrbExtQueue* queue = &extension->wmiQueue;
    os_lock(__func__, queue->lock);
    // Still open under its ticket, the request is the SRB's: one on the wait queue is it.
    bool waiting = _Open(srb, ticket) && iscsi_queue::unlink(queue, se);
    if (waiting) extension->pendingWMI--;
    os_unlock(__func__, queue->lock);
    if (waiting) {
        if (_Claim(srb, ticket)) {
            se->dequeued = 1;
            srb->SrbStatus = SRB_STATUS_TIMEOUT;
            srb->DataTransferLength = 0;
            _CompleteSrb(extension, srb, ticket);
        }
        return;
    }
    // In the WMI library's hands: the record or session that keeps the request for its
    // answer forgets it, and the library ends it.
    PSCSIWMI_REQUEST_CONTEXT requestContext = &se->WmiRequestContext;
    if (_Open(srb, ticket) &&
        ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&extension->wmiRequestContext)) == requestContext) {
        if (ForgetWmiRequest(extension, requestContext, ticket)) {
            se->dequeued = 1;
            CompleteClaimedWMICommand(extension, srb, requestContext, TRUE, SRB_STATUS_TIMEOUT, 0);
        }
        return;
    }
    // Started but not dispatched yet: its work item finds it ended and runs nothing.
    if (!_Claim(srb, ticket)) return;
    se->dequeued = 1;
    srb->SrbStatus = SRB_STATUS_TIMEOUT;
    srb->DataTransferLength = 0;
    _CompleteSrb(extension, srb, ticket);
    _Start(extension, _Finished(extension));
}
