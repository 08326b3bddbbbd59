// The namespace records of a target kept in step with the commands a management program
// passes through while the namespaces serve as disks: Namespace Management (a delete of an
// attached namespace becomes a detach, then the delete), Namespace Attachment (a detached
// unit is held busy; an attached namespace serves once identified), Format NVM (the
// namespaces held, the adapter busy, the controller and each namespace identified again,
// then released), and the hold and release by hand (control codes 0xE000200C and
// 0xE0002008). A held namespace is not offered to the SCSI layer, its reads and writes
// are refused, and Storport is told the bus changed.
#include "trace.h"

#include "scsi_translation.h"

namespace {

inline constexpr ULONG kFormatIdle = 0;
inline constexpr ULONG kFormatRequested = 0x90;
inline constexpr ULONG kFormatHeld = 0x91;
inline constexpr ULONG kNone = 0xFFFFFFFF;

void _Finish(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, ULONG code, UCHAR status)
{
    NVMePut32(srb->DataBuffer, NVME_PT_RETURN_CODE, code);
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, extension, srb);
}

// A namespace a format or a hold by hand made unusable serves again.
void _ReleaseIfHeld(NvmeNamespaceRecord* ns)
{
    if (ReadAcquire(&ns->UsableState) != 2 || ns->PendingChange != 1) return;
    WriteRelease(&ns->UsableState, 1);
    ns->PendingChange = 0;
}

// The format's record back to idle: nothing held, no namespace named, no step pending.
void _ClearFormat(NvmeDeviceExtension* extension)
{
    NVMeFormatStore(&extension->FormatState, kFormatIdle);
    NVMeFormatStore(&extension->FormatNamespaceIndex, kNone);
    NVMeFormatStore(&extension->FormatAllNamespaces, 0);
    extension->FormatNsid = 0;
    extension->FormatPosition = 0;
    extension->FormatRefreshNeeded = 0;
}

// The request's target, or null when the request is too short to name one or names none.
NvmeTargetSlot* _Target(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, ULONG* index)
{
    if (srb->DataTransferLength < NVME_PT_TARGET_INDEX + 4) return NULL;
    *index = NVMeGet32(srb->DataBuffer, NVME_PT_TARGET_INDEX);
    if (*index >= NVME_MAX_TARGETS) return NULL;
    return &extension->Targets[*index];
}

}  // namespace

void NVMeIoctlDetachNamespaces(NvmeCommandContext* context)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    ULONG targetIndex = 0;
    NvmeTargetSlot* slot = _Target(extension, srb, &targetIndex);
    if (slot == NULL) {
        _Finish(extension, srb, NVME_PT_DATA_TOO_SHORT, SRB_STATUS_SUCCESS);
        return;
    }
    const ULONG state = NVMeFormatLoad(&extension->FormatState);
    if (state != kFormatIdle && state != kFormatRequested) {
        _Finish(extension, srb, NVME_PT_FORMAT_STATE, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // The target is held while its namespace records are marked: a removal frees them
    // only after. One whose submissions have ended is going: nothing of it is held.
    if (!NVMeHoldTarget(slot)) {
        _Finish(extension, srb, NVME_PT_NOT_CONNECTED, SRB_STATUS_SUCCESS);
        return;
    }
    const ULONG nsid = NVMeGet32(srb->DataBuffer, NVME_PT_SQE + 4);
    ULONG held = 0;
    NVMeFormatStore(&extension->FormatTargetIndex, targetIndex);
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) {
        NvmeNamespaceRecord* ns = slot->Namespaces[i];
        if (ns == NULL || ReadAcquire(&ns->UsableState) != 1) continue;
        if (nsid != kNone && ns->Nsid != nsid) continue;
        WriteRelease(&ns->UsableState, 2);
        ns->PendingChange = 1;
        held++;
        if (nsid != kNone) NVMeFormatStore(&extension->FormatNamespaceIndex, i);
    }
    NVMeReleaseTarget(slot);
    NVMeFormatStore(&extension->FormatAllNamespaces, nsid == kNone ? 1 : 0);
    if (held != 0) {
        NVMeFormatStore(&extension->FormatState, kFormatHeld);
        StorPortNotification(BusChangeDetected, extension, 0);
    } else {
        NVMeFormatStore(&extension->FormatNamespaceIndex, kNone);
        NVMeFormatStore(&extension->FormatAllNamespaces, 0);
    }
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_IO, "target %u: %u namespace(s) held", targetIndex, held);
    _Finish(extension, srb, NVME_PT_SUCCESS, SRB_STATUS_SUCCESS);
}

namespace {

// The namespaces a format held serve again, the format's state goes back to idle and
// Storport looks at the units anew. A format's completion runs here on an endpoint a
// removal closes before it frees the records; a release by hand holds the target.
void _ReleaseHeldNamespaces(NvmeDeviceExtension* extension)
{
    const ULONG target = NVMeFormatLoad(&extension->FormatTargetIndex);
    const bool all = NVMeFormatLoad(&extension->FormatAllNamespaces) != 0;
    const ULONG kept = NVMeFormatLoad(&extension->FormatNamespaceIndex);
    NvmeTargetSlot* slot = target < NVME_MAX_TARGETS ? &extension->Targets[target] : NULL;
    for (ULONG i = 0; slot != NULL && i < NVME_MAX_NAMESPACES; i++) {
        if (!all && i != kept) continue;
        if (slot->Namespaces[i] != NULL) _ReleaseIfHeld(slot->Namespaces[i]);
    }
    _ClearFormat(extension);
    StorPortNotification(BusChangeDetected, extension, 0);
}

}  // namespace

void NVMeIoctlClearNamespaces(NvmeCommandContext* context)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (NVMeFormatLoad(&extension->FormatState) != kFormatHeld ||
        (NVMeFormatLoad(&extension->FormatNamespaceIndex) == kNone &&
         !NVMeFormatLoad(&extension->FormatAllNamespaces)) ||
        NVMeFormatLoad(&extension->FormatTargetIndex) >= NVME_MAX_TARGETS) {
        _Finish(extension, srb, NVME_PT_FORMAT_STATE, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    // A target whose submissions have ended is going: its removal ends the hold with it
    // and frees the records, which are not written meanwhile.
    NvmeTargetSlot* slot = &extension->Targets[NVMeFormatLoad(&extension->FormatTargetIndex)];
    if (!NVMeHoldTarget(slot)) {
        _Finish(extension, srb, NVME_PT_NOT_CONNECTED, SRB_STATUS_SUCCESS);
        return;
    }
    _ReleaseHeldNamespaces(extension);
    NVMeReleaseTarget(slot);
    _Finish(extension, srb, NVME_PT_SUCCESS, SRB_STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Namespace Management, Namespace Attachment and Format NVM through the pass-through.

namespace {

inline constexpr UCHAR kOpIdentify = 0x06;
inline constexpr UCHAR kOpNamespaceManagement = 0x0D;
inline constexpr UCHAR kOpNamespaceAttachment = 0x15;
inline constexpr UCHAR kOpFormatNvm = 0x80;
inline constexpr ULONG kFormatSent = 0x92;
inline constexpr ULONG kFormatControllerDone = 0x93;
inline constexpr ULONG kFormatNamespaceDone = 0x94;
inline constexpr ULONG kCreateDataBytes = 4096;
inline constexpr ULONG NVME_TAG_CONTROLLER_LIST = 'lcvN';

NvmeTargetSlot* _SlotOf(NvmeCommandContext* context)
{
    return &context->DeviceExtension->Targets[context->TargetIndex % NVME_MAX_TARGETS];
}

bool _HasIdentifyData(const NvmeNamespaceRecord* ns)
{
    for (ULONG i = 0; i < 8; i++)
        if (ns->Identify[i] != 0) return true;
    return false;
}

void _SetCode(PSCSI_REQUEST_BLOCK srb, ULONG code) { NVMePut32(srb->DataBuffer, NVME_PT_RETURN_CODE, code); }

// The record of `nsid` in the target, or null; its index through `index`.
NvmeNamespaceRecord* _Record(NvmeCommandContext* context, ULONG nsid, ULONG* index)
{
    ULONG found = 0xFFFFFFFF;
    NVMeGetNamespaceStateById(context->DeviceExtension, nsid, &found, context->TargetIndex);
    *index = found;
    return found < NVME_MAX_NAMESPACES ? _SlotOf(context)->Namespaces[found] : NULL;
}

// The detach a delete of an attached namespace sends first is over: its controller list
// goes, and the request is the delete again, as its caller wrote it (and as Storport sends
// it anew after a BUSY).
void _EndDetachOfDelete(NvmeCommandContext* context)
{
    if (context->OwnedBuffer == NULL) return;
    ExFreePoolWithTag(context->OwnedBuffer, NVME_TAG_CONTROLLER_LIST);
    context->OwnedBuffer = NULL;
    static_cast<PUCHAR>(context->Srb->DataBuffer)[NVME_PT_SQE] = kOpNamespaceManagement;
}

// A held record goes back to service: Storport takes the unit's requests again. The
// record serves first: a request the ready unit lets through reads it at once.
void _ReturnToService(NvmeCommandContext* context, NvmeNamespaceRecord* ns, ULONG index)
{
    WriteRelease(&ns->UsableState, 1);
    ns->PendingChange = 0;
    StorPortDeviceReady(context->DeviceExtension, 0, static_cast<UCHAR>(context->TargetIndex), static_cast<UCHAR>(index));
    StorPortNotification(BusChangeDetected, context->DeviceExtension, 0);
}

bool _Submit(NvmeCommandContext* context, BOOLEAN takeLock)
{
    context->OwnQueue = 1;
    context->QueueId = 0;
    return NVMeSubmitNextCommand(context->DeviceExtension, context, FALSE, takeLock) != FALSE;
}

}  // namespace

ULONG NVMePassThroughCheckNamespaceAttachment(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    NvmeTargetSlot* slot = _SlotOf(context);
    const ULONG nsid = NVMeGet32(request, NVME_PT_SQE + 4);
    const ULONG sel = NVMeGet32(request, NVME_PT_SQE + 40) & 0xF;
    ULONG index = 0;
    NvmeNamespaceRecord* ns = _Record(context, nsid, &index);
    if (ns == NULL) return NVME_PT_ATTACH_REFUSED;
    // The list is the caller's, or the one the driver made for a delete that detaches first.
    const bool ownList = context->OwnedBuffer != NULL;
    const ULONG dataLength = ownList ? 4 : NVMeGet32(request, NVME_PT_DATA_LENGTH);
    if (!ownList && (dataLength < 4 || srb->DataTransferLength < NVME_PT_DATA + 4)) return NVME_PT_DATA_TOO_SHORT;
    const UCHAR* list = ownList ? static_cast<const UCHAR*>(context->OwnedBuffer) : request + NVME_PT_DATA;
    const USHORT cntlid = NVMeGet16(slot->ControllerData, NVME_IDCTRL_CNTLID);
    // Only entries inside both the length the caller claims and the request's buffer.
    ULONG listBytes = dataLength;
    if (!ownList && listBytes > srb->DataTransferLength - NVME_PT_DATA) listBytes = srb->DataTransferLength - NVME_PT_DATA;
    bool named = false;
    for (ULONG i = 0; i < NVMeGet16(list, 0) && 2 + 2 * (i + 1) <= listBytes && !named; i++)
        named = NVMeGet16(list, 2 + 2 * i) == cntlid;
    if (named && sel == 1) {
        if (ReadAcquire(&ns->UsableState) == 1) {
            WriteRelease(&ns->UsableState, 2);
            ns->PendingChange = 2;
        } else if (ReadAcquire(&ns->UsableState) == 2 && ns->PendingChange == 2) {
            return NVME_PT_ATTACH_REFUSED;
        }
        if (!StorPortDeviceBusy(extension, 0, static_cast<UCHAR>(context->TargetIndex), static_cast<UCHAR>(index),
                                0xFFFFFFFF)) {
            // Not held after all: the unit serves on as before.
            if (ns->PendingChange == 2) {
                WriteRelease(&ns->UsableState, 1);
                ns->PendingChange = 0;
            }
            return NVME_PT_ATTACH_REFUSED;
        }
        StorPortNotification(BusChangeDetected, extension, 0);
    }
    const bool described = ownList ? NVMePrepareMDL(extension, context, context->OwnedBuffer, 4) != FALSE
                                   : NVME_PT_DATA + ((static_cast<ULONG64>(dataLength) + 3) & ~3ull) <=
                                             srb->DataTransferLength &&
                                         NVMePrepareMDL(extension, context, request + NVME_PT_DATA, dataLength) != FALSE;
    return described ? NVME_PT_SUCCESS : NVME_PT_NOT_DESCRIBED;
}

ULONG NVMePassThroughCheckNamespaceManagement(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    const ULONG sel = NVMeGet32(request, NVME_PT_SQE + 40) & 0xF;
    if (sel == 0) {
        const ULONG dataLength = NVMeGet32(request, NVME_PT_DATA_LENGTH);
        if (dataLength < kCreateDataBytes || srb->DataTransferLength < NVME_PT_DATA + kCreateDataBytes)
            return NVME_PT_DATA_TOO_SHORT;
        return NVMePrepareMDL(extension, context, request + NVME_PT_DATA, kCreateDataBytes) ? NVME_PT_SUCCESS
                                                                                          : NVME_PT_NOT_DESCRIBED;
    }
    if (sel != 1) return NVME_PT_SUCCESS;
    const ULONG nsid = NVMeGet32(request, NVME_PT_SQE + 4);
    ULONG index = 0;
    NvmeNamespaceRecord* ns = _Record(context, nsid, &index);
    context->HasData = 0;
    context->DataMdl = NULL;
    if (ns == NULL || ns->State != 2 || ReadAcquire(&ns->UsableState) != 1) return NVME_PT_SUCCESS;
    // An attached namespace is detached from this controller first; the delete follows
    // when the detach succeeds.
    auto* list = static_cast<PUCHAR>(ExAllocatePoolZero(NonPagedPoolNx, 4, NVME_TAG_CONTROLLER_LIST));
    if (list == NULL) return NVME_PT_NOT_DESCRIBED;
    NVMePut16(list, 0, 1);
    NVMePut16(list, 2, NVMeGet16(_SlotOf(context)->ControllerData, NVME_IDCTRL_CNTLID));
    context->OwnedBuffer = list;
    WriteRelease(&ns->UsableState, 2);
    ns->PendingChange = 3;
    request[NVME_PT_SQE] = kOpNamespaceAttachment;
    NVMePut32(request, NVME_PT_SQE + 40, (NVMeGet32(request, NVME_PT_SQE + 40) & ~0xFu) | 1);
    const ULONG code = NVMePassThroughCheckNamespaceAttachment(extension, srb, request);
    if (code != NVME_PT_SUCCESS) {
        _EndDetachOfDelete(context);
        WriteRelease(&ns->UsableState, 1);
        ns->PendingChange = 0;
    }
    return code;
}

BOOLEAN NVMeNamespaceManagementComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    NvmeTargetSlot* slot = _SlotOf(context);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    if (!NVMeStatusIsSuccess(context->ResponseStatus)) {
        _SetCode(srb, NVME_PT_TARGET_FAILED);
        return TRUE;
    }
    const ULONG sel = NVMeGet32(context->SubmissionEntry, 40) & 0xF;
    ULONG index = 0;
    if (sel == 1) {
        NvmeNamespaceRecord* ns = _Record(context, NVMeGet32(context->SubmissionEntry, 4), &index);
        if (ns == NULL) {
            _SetCode(srb, NVME_PT_TARGET_FAILED);
            return TRUE;
        }
        if (ReadAcquire(&ns->UsableState) == 1 && slot->UsableNamespaces > 0) slot->UsableNamespaces--;
        RtlZeroMemory(ns, sizeof(*ns));
        if (slot->NamespaceCount > 0) slot->NamespaceCount--;
        StorPortNotification(BusChangeDetected, extension, 0);
        _SetCode(srb, NVME_PT_SUCCESS);
        return TRUE;
    }
    const ULONG nsid = context->ResponseDw0;
    if (nsid == 0 || _Record(context, nsid, &index) != NULL) {
        _SetCode(srb, NVME_PT_TARGET_FAILED);
        return TRUE;
    }
    const ULONG free = NVMeFindFreeNamespaceSlot(extension, slot);
    if (free >= NVME_MAX_NAMESPACES) {
        _SetCode(srb, NVME_PT_NOT_CONNECTED);
        return TRUE;
    }
    NvmeNamespaceRecord* ns = slot->Namespaces[free];
    ns->Nsid = nsid;
    ns->State = 1;
    WriteRelease(&ns->UsableState, 0);
    ns->PendingChange = 0;
    RtlCopyMemory(ns->Identify, static_cast<PUCHAR>(srb->DataBuffer) + NVME_PT_DATA, kCreateDataBytes);
    slot->NamespaceCount++;
    _SetCode(srb, NVME_PT_SUCCESS);
    return TRUE;
}

namespace {

// Whether the command's controller list (the caller's, or the driver's own for a delete)
// names this controller: only then did the namespace's attachment to it change.
bool _ListNamesThisController(NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    const UCHAR* list = static_cast<const UCHAR*>(context->OwnedBuffer);
    ULONG bytes = 4;
    if (list == NULL) {
        // The submission checked that the request's buffer holds the claimed length (the
        // transfer length now says what moved, not what the buffer holds).
        list = static_cast<const UCHAR*>(srb->DataBuffer) + NVME_PT_DATA;
        bytes = NVMeGet32(srb->DataBuffer, NVME_PT_DATA_LENGTH);
    }
    const USHORT cntlid = NVMeGet16(_SlotOf(context)->ControllerData, NVME_IDCTRL_CNTLID);
    const ULONG count = NVMeGet16(list, 0);
    for (ULONG i = 0; i < count && 2 + 2 * (i + 1) <= bytes; i++)
        if (NVMeGet16(list, 2 + 2 * i) == cntlid) return true;
    return false;
}

}  // namespace

BOOLEAN NVMeNamespaceAttachmentComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    NvmeTargetSlot* slot = _SlotOf(context);
    const UCHAR opcode = context->SubmissionEntry[0];
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    ULONG index = 0;
    NvmeNamespaceRecord* ns = _Record(context, NVMeGet32(context->SubmissionEntry, 4), &index);
    if (ns == NULL) {
        _EndDetachOfDelete(context);
        _SetCode(srb, NVME_PT_NOT_CONNECTED);
        return TRUE;
    }
    if (!NVMeStatusIsSuccess(context->ResponseStatus)) {
        // A failed detach (alone or before a delete) returns the namespace to service.
        _EndDetachOfDelete(context);
        if (ReadAcquire(&ns->UsableState) == 2 && (ns->PendingChange == 2 || ns->PendingChange == 3))
            _ReturnToService(context, ns, index);
        _SetCode(srb, NVME_PT_TARGET_FAILED);
        return TRUE;
    }
    if (opcode == kOpIdentify) {
        // The attached namespace's Identify data is in its record: it serves from now on,
        // if its format is one the driver serves (as the start would have checked).
        ns->State = 2;
        ns->PendingChange = 0;
        if (!NVMeNamespaceServable(ns)) {
            NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "target %u: namespace %u attached in a format not served",
                       context->TargetIndex, ns->Nsid);
            WriteRelease(&ns->UsableState, 0);
            _SetCode(srb, NVME_PT_SUCCESS);
            return TRUE;
        }
        WriteRelease(&ns->UsableState, 1);
        ns->ReadOnly = 0;
        slot->UsableNamespaces++;
        StorPortNotification(BusChangeDetected, extension, 0);
        _SetCode(srb, NVME_PT_SUCCESS);
        return TRUE;
    }
    const ULONG sel = NVMeGet32(context->SubmissionEntry, 40) & 0xF;
    if ((sel == 0 || sel == 1) && !_ListNamesThisController(context)) {
        // Other controllers' attachments changed; this one's namespace serves as it did.
        if (ReadAcquire(&ns->UsableState) == 2 && ns->PendingChange == 2) _ReturnToService(context, ns, index);
        _SetCode(srb, NVME_PT_SUCCESS);
        return TRUE;
    }
    if (sel == 1 && ns->State == 2) {
        const ULONG pending = ns->PendingChange;
        // An active namespace counted as usable until now, held or not.
        if (slot->UsableNamespaces > 0) slot->UsableNamespaces--;
        ns->State = 1;
        WriteRelease(&ns->UsableState, 0);
        ns->ReadOnly = 1;
        if (pending != 3) ns->PendingChange = 0;
        StorPortDeviceReady(extension, 0, static_cast<UCHAR>(context->TargetIndex), static_cast<UCHAR>(index));
        StorPortNotification(BusChangeDetected, extension, 0);
        _SetCode(srb, NVME_PT_SUCCESS);
        if (pending != 3) return TRUE;
        // The detach was the first half of a delete: the delete goes now.
        _EndDetachOfDelete(context);
        ns->PendingChange = 0;
        RtlZeroMemory(context->SubmissionEntry + 24, 16);
        context->SubmissionEntry[0] = kOpNamespaceManagement;
        NVMePut32(context->SubmissionEntry, 40, (NVMeGet32(context->SubmissionEntry, 40) & ~0xFu) | 1);
        context->HasData = 0;
        context->DataMdl = NULL;
        context->PeerAccess = 0;
        // A refused submission completed the request itself.
        _Submit(context, TRUE);
        return FALSE;
    }
    if (sel == 0 && ns->State == 1) {
        RtlZeroMemory(context->SubmissionEntry, NVME_SQE_BYTES);
        context->SubmissionEntry[0] = kOpIdentify;
        NVMePut32(context->SubmissionEntry, 4, ns->Nsid);
        context->PeerAccess = 0;
        if (!NVMePrepareMDL(extension, context, ns->Identify, NVME_IDENTIFY_BYTES)) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            return TRUE;
        }
        // A refused submission completed the request itself.
        _Submit(context, TRUE);
        return FALSE;
    }
    _SetCode(srb, NVME_PT_TARGET_FAILED);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Format NVM.

namespace {

// A namespace identified again after a format, in a format the driver does not serve: it
// leaves service (as the start would never have put it there) instead of going back when
// the format's hold ends.
void _TakeUnservedOutOfService(NvmeCommandContext* context, ULONG nsid)
{
    ULONG index = 0;
    NvmeNamespaceRecord* ns = _Record(context, nsid, &index);
    if (ns == NULL || ReadAcquire(&ns->UsableState) == 0 || NVMeNamespaceServable(ns)) return;
    NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "target %u: namespace %u formatted into a format not served",
               context->TargetIndex, nsid);
    NvmeTargetSlot* slot = _SlotOf(context);
    if (slot->UsableNamespaces > 0) slot->UsableNamespaces--;
    WriteRelease(&ns->UsableState, 0);
    ns->PendingChange = 0;
}

}  // namespace

ULONG NVMeRefreshNamespaces(NvmeCommandContext* context)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    // A format of all namespaces keeps no index: it releases them all.
    if (NVMeFormatLoad(&extension->FormatNamespaceIndex) == kNone && !NVMeFormatLoad(&extension->FormatAllNamespaces))
        return NVME_PT_FORMAT_STATE;
    _ReleaseHeldNamespaces(extension);
    return NVME_PT_SUCCESS;
}

void NVMeFormatFinish(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    if (extension->FormatRefreshNeeded) NVMeRefreshNamespaces(context);
    NVMeFormatStore(&extension->FormatState, kFormatIdle);
    NVMeFormatStore(&extension->FormatNamespaceIndex, kNone);
    NVMeFormatStore(&extension->FormatAllNamespaces, 0);
    extension->FormatRefreshNeeded = 0;
    extension->FormatPosition = 0;
    // The adapter was made busy for the format: it takes requests again.
    StorPortReady(extension);
}

BOOLEAN NVMeFormatReidentify(NvmeCommandContext* context, ULONG nsid)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    NvmeTargetSlot* slot = _SlotOf(context);
    RtlZeroMemory(context->SubmissionEntry, NVME_SQE_BYTES);
    context->SubmissionEntry[0] = kOpIdentify;
    context->HasData = 0;
    context->DataMdl = NULL;
    context->PeerAccess = 0;
    PVOID buffer = NULL;
    if (nsid == 0) {
        NVMePut32(context->SubmissionEntry, 40, 1);
        buffer = slot->ControllerData;
    } else {
        NVMePut32(context->SubmissionEntry, 4, nsid);
        ULONG index = 0;
        NvmeNamespaceRecord* ns = _Record(context, nsid, &index);
        if (ns != NULL) buffer = ns->Identify;
    }
    extension->FormatNsid = nsid;
    if (buffer != NULL && !NVMePrepareMDL(extension, context, buffer, NVME_IDENTIFY_BYTES)) return FALSE;
    // A refusal leaves the request to the caller: the format ends first, then the request,
    // with an error (a BUSY would have Storport send the whole Format NVM again).
    context->OwnQueue = 1;
    context->QueueId = 0;
    return NVMeTrySubmitNextCommand(extension, context, FALSE, TRUE) == NVME_SUBMIT_SENT ? TRUE : FALSE;
}

BOOLEAN NVMeFormatNvmComplete(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    auto* request = static_cast<PUCHAR>(srb->DataBuffer);
    const bool error = !NVMeStatusIsSuccess(context->ResponseStatus);
    bool end = error;
    ULONG next = 0xFFFFFFFF;  // the NSID to identify next (0: the controller)
    const ULONG state = NVMeFormatLoad(&extension->FormatState);
    if (!error && (state == kFormatControllerDone || state == kFormatNamespaceDone) && extension->FormatNsid != 0)
        _TakeUnservedOutOfService(context, extension->FormatNsid);
    switch (state) {
    case kFormatSent:
        // The caller gets the Format NVM's own completion, not a re-identify's.
        if (context->Response != NULL) RtlCopyMemory(request + NVME_PT_CQE, context->Response, NVME_CQE_BYTES);
        if (!error) {
            next = 0;
            NVMeFormatStore(&extension->FormatState, kFormatControllerDone);
        }
        break;
    case kFormatControllerDone:
        if (error) break;
        if (!NVMeFormatLoad(&extension->FormatAllNamespaces)) {
            if (NVMeFormatLoad(&extension->FormatNamespaceIndex) == kNone) {
                end = true;
                break;
            }
            next = NVMeGet32(request, NVME_PT_SQE + 4);
            NVMeFormatStore(&extension->FormatState, kFormatNamespaceDone);
            break;
        }
        for (NvmeTargetSlot* slot = _SlotOf(context); extension->FormatPosition < NVME_MAX_NAMESPACES;) {
            NvmeNamespaceRecord* ns = slot->Namespaces[extension->FormatPosition++];
            if (ns != NULL && ReadAcquire(&ns->UsableState) == 2 && ns->PendingChange == 1) {
                next = ns->Nsid;
                break;
            }
        }
        if (next == 0xFFFFFFFF) end = true;
        break;
    default:
        end = true;
        break;
    }
    if (!end && next != 0xFFFFFFFF) {
        if (NVMeFormatReidentify(context, next)) return FALSE;
        NVMeFormatFinish(extension, context);
        srb->SrbStatus = SRB_STATUS_ERROR;
        return TRUE;
    }
    NVMeFormatFinish(extension, context);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    _SetCode(srb, NVME_PT_SUCCESS);
    return TRUE;
}

ULONG NVMePrepareFormatNvm(NvmeCommandContext* context)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    auto* request = static_cast<PUCHAR>(srb->DataBuffer);
    const ULONG state = NVMeFormatLoad(&extension->FormatState);
    if (state != kFormatIdle && state != kFormatRequested) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return NVME_PT_FORMAT_STATE;
    }
    NvmeTargetSlot* slot = _SlotOf(context);
    const ULONG nsid = NVMeGet32(request, NVME_PT_SQE + 4);
    NVMeFormatStore(&extension->FormatTargetIndex, context->TargetIndex);
    NVMeFormatStore(&extension->FormatNamespaceIndex, kNone);
    extension->FormatPosition = 0;
    if (nsid == kNone) {
        NVMeFormatStore(&extension->FormatAllNamespaces, 1);
        for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) {
            NvmeNamespaceRecord* ns = slot->Namespaces[i];
            if (ns == NULL || ReadAcquire(&ns->UsableState) != 1 || !_HasIdentifyData(ns)) continue;
            WriteRelease(&ns->UsableState, 2);
            ns->PendingChange = 1;
            NVMeFormatStore(&extension->FormatState, kFormatHeld);
        }
    } else {
        ULONG index = 0;
        NvmeNamespaceRecord* ns = _Record(context, nsid, &index);
        if (ns != NULL) {
            NVMeFormatStore(&extension->FormatNamespaceIndex, index);
            if (ReadAcquire(&ns->UsableState) == 1 && _HasIdentifyData(ns)) {
                WriteRelease(&ns->UsableState, 2);
                ns->PendingChange = 1;
                NVMeFormatStore(&extension->FormatState, kFormatHeld);
            }
        }
    }
    if (!StorPortBusy(extension, 0xFFFFFFFF)) {
        // Nothing is formatted: what was held serves again.
        if (NVMeFormatLoad(&extension->FormatState) == kFormatHeld) NVMeRefreshNamespaces(context);
        NVMeFormatStore(&extension->FormatState, kFormatIdle);
        return NVME_PT_FORMAT_BUSY;
    }
    if (NVMeFormatLoad(&extension->FormatState) == kFormatHeld) StorPortNotification(BusChangeDetected, extension, 0);
    return NVME_PT_SUCCESS;
}

ULONG NVMePassThroughCheckFormat(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    const ULONG nsid = NVMeGet32(request, NVME_PT_SQE + 4);
    const ULONG nn = NVMeGet32(_SlotOf(context)->ControllerData, NVME_IDCTRL_NN);
    if (nsid == 0 || (nsid != kNone && nsid > nn)) return NVME_PT_FORMAT_NSID;
    if (NVMeFormatLoad(&extension->FormatState) != kFormatRequested) return NVME_PT_FORMAT_NOT_PENDING;
    const ULONG code = NVMePrepareFormatNvm(context);
    if (code != NVME_PT_SUCCESS) return code;
    if (NVMeFormatLoad(&extension->FormatState) == kFormatHeld) extension->FormatRefreshNeeded = 1;
    NVMeFormatStore(&extension->FormatState, kFormatSent);
    return NVME_PT_SUCCESS;
}

void NVMeReleasePassThroughHolds(NvmeCommandContext* context)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    if (context->Srb == NULL || !context->OwnQueue) return;
    const UCHAR opcode = context->SubmissionEntry[0];
    if (opcode == kOpFormatNvm) {
        // Sent and answered, the format ends through its completion; a reset's abandon
        // takes one whose re-identification was under way.
        if (NVMeFormatLoad(&extension->FormatState) == kFormatSent) NVMeFormatFinish(extension, context);
        return;
    }
    if (opcode != kOpNamespaceAttachment) return;
    if ((NVMeGet32(context->SubmissionEntry, 40) & 0xF) == 1 && _ListNamesThisController(context)) {
        ULONG index = 0;
        NvmeNamespaceRecord* ns = _Record(context, NVMeGet32(context->SubmissionEntry, 4), &index);
        if (ns != NULL && ReadAcquire(&ns->UsableState) == 2 && (ns->PendingChange == 2 || ns->PendingChange == 3))
            _ReturnToService(context, ns, index);
        else if (ns != NULL)
            StorPortDeviceReady(extension, 0, static_cast<UCHAR>(context->TargetIndex), static_cast<UCHAR>(index));
    }
    _EndDetachOfDelete(context);
}

void NVMeAbandonFormat(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    const ULONG state = NVMeFormatLoad(&extension->FormatState);
    if (NVMeFormatLoad(&extension->FormatTargetIndex) != targetIndex) return;
    if (state == kFormatHeld) {
        // A hold by hand on a target that goes: nothing of it is left to release, and a
        // hold kept would refuse every later Format NVM of any target.
        _ClearFormat(extension);
        return;
    }
    if (state < kFormatSent) return;
    // The format's request ended with the target's other commands: its chain will not
    // run, so the held namespaces serve again and the adapter takes requests.
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES && slot->Namespaces[i] != NULL; i++) _ReleaseIfHeld(slot->Namespaces[i]);
    _ClearFormat(extension);
    StorPortReady(extension);
}
