// Namespaces held out of service and returned to it by hand (control codes 0xE000200C
// and 0xE0002008): a held namespace is not offered to the SCSI layer, its reads and
// writes are refused, and Storport is told the bus changed.
//
// TODO(namespace changes and Format NVM through the pass-through): Namespace Management
// and Attachment with their checks and completions, and Format NVM with its
// re-identification; the pass-through refuses those opcodes until they exist.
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
    if (extension->FormatState != kFormatIdle && extension->FormatState != kFormatRequested) {
        _Finish(extension, srb, NVME_PT_FORMAT_STATE, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    const ULONG nsid = NVMeGet32(srb->DataBuffer, NVME_PT_SQE + 4);
    ULONG held = 0;
    extension->FormatTargetIndex = targetIndex;
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) {
        NvmeNamespaceRecord* ns = slot->Namespaces[i];
        if (ns == NULL || ns->UsableState != 1) continue;
        if (nsid != kNone && ns->Nsid != nsid) continue;
        ns->UsableState = 2;
        ns->PendingChange = 1;
        held++;
        if (nsid != kNone) extension->FormatNamespaceIndex = i;
    }
    extension->FormatAllNamespaces = nsid == kNone ? 1 : 0;
    if (held != 0) {
        extension->FormatState = kFormatHeld;
        StorPortNotification(BusChangeDetected, extension, 0);
    } else {
        extension->FormatNamespaceIndex = kNone;
        extension->FormatAllNamespaces = 0;
    }
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_IO, "target %u: %u namespace(s) held", targetIndex, held);
    _Finish(extension, srb, NVME_PT_SUCCESS, SRB_STATUS_SUCCESS);
}

void NVMeIoctlClearNamespaces(NvmeCommandContext* context)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (extension->FormatState != kFormatHeld ||
        (extension->FormatNamespaceIndex == kNone && !extension->FormatAllNamespaces) ||
        extension->FormatTargetIndex >= NVME_MAX_TARGETS) {
        _Finish(extension, srb, NVME_PT_FORMAT_STATE, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    NvmeTargetSlot* slot = &extension->Targets[extension->FormatTargetIndex];
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) {
        if (!extension->FormatAllNamespaces && i != extension->FormatNamespaceIndex) continue;
        NvmeNamespaceRecord* ns = slot->Namespaces[i];
        if (ns == NULL || ns->UsableState != 2 || ns->PendingChange != 1) continue;
        ns->UsableState = 1;
        ns->PendingChange = 0;
    }
    extension->FormatState = kFormatIdle;
    extension->FormatNamespaceIndex = kNone;
    extension->FormatAllNamespaces = 0;
    extension->FormatNsid = 0;
    extension->FormatPosition = 0;
    extension->FormatRefreshNeeded = 0;
    StorPortNotification(BusChangeDetected, extension, 0);
    _Finish(extension, srb, NVME_PT_SUCCESS, SRB_STATUS_SUCCESS);
}
