// Task management requests.
//
// TODO(task management and resets): the TMF PDUs (ABORT TASK, LOGICAL UNIT RESET,
// TARGET WARM RESET) and their completions come with the SCSI path. No session is ever
// bound yet, so every request finds no session and answers NO_DEVICE; a request for a
// bound session is refused as an internal error rather than claimed done.
#include "driver/task_management.h"

namespace {

UCHAR _NoSessionOr(iSCSIHBAExtension* adapter, UCHAR targetId)
{
    if (targetId >= ISER_MAX_TARGETS || adapter->sessions[targetId] == nullptr) return SRB_STATUS_NO_DEVICE;
    return SRB_STATUS_INTERNAL_ERROR;
}

}  // namespace

UCHAR AbortTask(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb) { return _NoSessionOr(adapter, srb->TargetId); }

UCHAR ResetLogicalUnit(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    return _NoSessionOr(adapter, srb->TargetId);
}

UCHAR ResetDevice(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, iscsi_session* session)
{
    if (session != nullptr) return SRB_STATUS_INTERNAL_ERROR;
    return srb != nullptr ? _NoSessionOr(adapter, srb->TargetId) : SRB_STATUS_NO_DEVICE;
}

UCHAR ResetAllTargets(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    UNREFERENCED_PARAMETER(srb);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++)
        if (adapter->sessions[id] != nullptr) ResetDevice(adapter, nullptr, adapter->sessions[id]);
    return 0;
}

void CompleteAllOutStandingCommands(iSCSIHBAExtension* adapter) { UNREFERENCED_PARAMETER(adapter); }
