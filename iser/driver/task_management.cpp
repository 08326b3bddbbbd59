// Task management requests and their completions, and the returns of outstanding SRBs.
//
// Locks are taken in this order: session lock; session command lock (the submission
// lock); sent-command queue lock; LU entry lock; command lock. SRBs go back to Storport
// only after the entry locks are released.
#include "driver/task_management.h"

#include "driver/iser_transport.h"
#include "driver/logical_units.h"
#include "driver/teardown.h"
#include "driver/scsi_path.h"
#include "driver/trace.h"
#include "iscsi/control_pdus.h"
#include "iscsi/node.h"
#include "iscsi/scsi_command.h"
#include "iscsi/session.h"

namespace {

// Second flags word: the TMF's socket reference and SRB were given back by the close of
// its connection; its completion, should it still run, only frees it.
constexpr ULONG TMF_ENDED = 0x100;

srbExt* _Ext(PSCSI_REQUEST_BLOCK srb) { return static_cast<srbExt*>(srb->SrbExtension); }
srbExt* _ExtOfLink(PLIST_ENTRY link) { return CONTAINING_RECORD(link, srbExt, link); }

iscsi_session* _SessionOf(iSCSIHBAExtension* adapter, UCHAR targetId)
{
    return targetId < ISER_MAX_TARGETS ? SessionOfTarget(adapter, targetId) : nullptr;
}

// The first two steps of every request: a reference on the session's socket and a
// command context for the TMF.
UCHAR _Begin(iscsi_session* session, iscsi_scsi_command** tmf)
{
    *tmf = nullptr;
    if (session == nullptr) return SRB_STATUS_NO_DEVICE;
    // As on the SCSI path: only a session still its target's under the session lock has
    // a leading socket its release has not begun to unlink and free.
    os_lock(__func__, session->lock);
    const ULONG id = session->target_id;
    os_socket* osock =
        id < ISER_MAX_TARGETS && SessionOfTarget(session->adapter, id) == session ? session->leading_socket : nullptr;
    if (osock == nullptr || (QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0) {
        os_unlock(__func__, session->lock);
        return SRB_STATUS_NO_DEVICE;
    }
    InterlockedIncrement(&osock->references);
    os_unlock(__func__, session->lock);
    iscsi_scsi_command* command = iscsi_scsi_command_alloc(session);
    if (command == nullptr) {
        QviserDropSocketReference(session->leading_connection);
        return SRB_STATUS_INTERNAL_ERROR;
    }
    *tmf = command;
    return 0;
}

void _AbortDone(void* context, iscsi_connection* connection)
{
    AbortTaskComplete(static_cast<iscsi_scsi_command*>(context), connection);
}
void _LunResetDone(void* context, iscsi_connection* connection)
{
    ResetLogicalUnitComplete(static_cast<iscsi_scsi_command*>(context), connection);
}
void _DeviceResetDone(void* context, iscsi_connection* connection)
{
    ResetDeviceComplete(static_cast<iscsi_scsi_command*>(context), connection);
}

// Fills the TMF for its SRB and its completion.
void _Fill(iscsi_scsi_command* tmf, PSCSI_REQUEST_BLOCK srb, iscsi_scsi_command_completion completion,
           iSCSIHBAExtension* adapter, UCHAR lun, LuExt* entry)
{
    iscsi_session* session = tmf->session;
    tmf->srb = srb;
    if (srb != nullptr) {
        tmf->srb_ticket = SrbTicket(srb);
        tmf->srb_path_id = srb->PathId;
        tmf->srb_target_id = srb->TargetId;
    }
    tmf->completion = completion;
    tmf->completion_context = tmf;
    tmf->completion_area = entry;
    tmf->adapter = adapter;
    tmf->lun = lun;
    tmf->connection = session->leading_connection;
    tmf->cmd_sn = session->cmd_sn;
    tmf->state = ISCSI_SCMD_STATE_SENT;
}

// Fills the TMF and sends it as an immediate request numbered with the session's current
// CmdSN; the caller holds the session's command lock. The library's result.
int _Send(iscsi_scsi_command* tmf, PSCSI_REQUEST_BLOCK srb, iscsi_scsi_command_completion completion,
          iSCSIHBAExtension* adapter, UCHAR lun, UCHAR function, ULONG referencedTag, ULONG refCmdSn, LuExt* entry)
{
    _Fill(tmf, srb, completion, adapter, lun, entry);
    // The library numbers it and queues it as active before it goes out.
    return ii_xmt_tmf_request(tmf->connection, tmf, function, lun, referencedTag, refCmdSn);
}

// A TMF that could not be sent: its context and the reference go back.
UCHAR _Abandon(iscsi_scsi_command* tmf)
{
    iscsi_connection* connection = tmf->session->leading_connection;
    iscsi_scsi_command_free(tmf);
    QviserDropSocketReference(connection);
    return SRB_STATUS_INTERNAL_ERROR;
}

// The completion's claim on the TMF: false when the connection's close ended it first.
bool _Claim(iscsi_scsi_command* tmf)
{
    os_lock(__func__, tmf->lock);
    const bool mine = (tmf->flags2 & TMF_ENDED) == 0;
    tmf->flags2 |= TMF_ENDED;
    os_unlock(__func__, tmf->lock);
    if (!mine) FreeScsiCommandResources(tmf);
    return mine;
}

void _EndTmf(iscsi_scsi_command* tmf, iscsi_connection* connection)
{
    FreeScsiCommandResources(tmf);
    QviserDropSocketReference(connection);
}

// Which commands a clean-up frees, and what it compares them with.
struct CommandMatch {
    bool (*match)(iscsi_scsi_command* command, const CommandMatch* with);
    ULONG lun;
    ULONG cmdSn;
};

UCHAR _Ignored(iscsi_scsi_command* command)
{
    os_lock(__func__, command->lock);
    const UCHAR ignored = command->ignore;
    os_unlock(__func__, command->lock);
    return ignored;
}

// Unlinks and frees, under the sent-command queue's lock, the commands `with` picks.
void _FreeCommands(iscsi_session* session, CommandMatch* with)
{
    iscsi_scmd_queue* queue = &session->active_commands;
    iscsi_scsi_command* dropped = nullptr;
    os_lock(__func__, queue->lock);
    iscsi_scsi_command* previous = nullptr;
    for (iscsi_scsi_command* c = queue->head; c != nullptr;) {
        iscsi_scsi_command* next = c->next;
        if (with->match(c, with)) {
            if (previous != nullptr)
                previous->next = next;
            else
                queue->head = next;
            if (queue->tail == c) queue->tail = previous;
            queue->count--;
            c->next = dropped;
            dropped = c;
        } else {
            previous = c;
        }
        c = next;
    }
    // A path that found one of them by its task tag (the receive path) holds it: it goes
    // back to the pool when that path lets go.
    while (dropped != nullptr) {
        iscsi_scsi_command* c = dropped;
        dropped = dropped->next;
        c->next = nullptr;
        iscsi_scsi_command_free(c);
    }
    os_unlock(__func__, queue->lock);
}

// Completes a task management SRB with `status` unless a bus reset's clean-up of the
// adapter SRB queue (or its time-out) completed it meanwhile: each is completed once, and
// one completed already is not read.
void _CompleteTmfSrb(iSCSIHBAExtension* adapter, iscsi_scsi_command* tmf, UCHAR status)
{
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(tmf->srb);
    if (srb == nullptr || !TakeSRBFromAdapterQueue(adapter, srb, tmf->srb_ticket)) return;
    srb->SrbStatus = status;
    InterlockedIncrement(&adapter->scsiFnSPNotifications);
    _Ext(srb)->Signature = 0;
    StorPortNotification(RequestComplete, adapter, srb);
}

bool _NotAfter(ULONG sn, ULONG limit) { return sn == limit || iscsi_sn_after(limit, sn); }

// An abort that finds nothing to end succeeds at once; its context and reference go back.
// Its SRB is completed when taken off srbq under StartIo's ticket: one completed already
// (timed out) is not touched.
UCHAR _NothingToAbort(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket, iscsi_scsi_command* tmf)
{
    iscsi_connection* connection = tmf->session->leading_connection;
    iscsi_scsi_command_free(tmf);
    if (TakeSRBFromAdapterQueue(adapter, srb, ticket)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        QvStorPortCompleteRequest(adapter, srb);
    }
    QviserDropSocketReference(connection);
    return 0;
}

}  // namespace

void CompleteSrbList(iSCSIHBAExtension* adapter, PLIST_ENTRY list)
{
    while (!IsListEmpty(list)) {
        srbExt* se = _ExtOfLink(RemoveHeadList(list));
        se->link.Flink = se->link.Blink = nullptr;
        se->command = nullptr;
        se->Signature = 0;
        StorPortNotification(RequestComplete, adapter, se->pSrb);
    }
}

UCHAR AbortTask(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    iscsi_session* session = _SessionOf(adapter, srb->TargetId);
    iscsi_scsi_command* tmf = nullptr;
    const UCHAR refused = _Begin(session, &tmf);
    if (refused != 0) return refused;
    PSCSI_REQUEST_BLOCK victim = srb->NextSrb;
    LuExt* entry = srb->Lun < ISCSI_LUN_ENTRIES ? QviserLuEntry(session, srb->Lun) : nullptr;
    ULONG tag = 0;
    ULONG cmdSn = 0;
    bool listed = false;
    iscsi_scsi_command* aborted = nullptr;
    if (victim != nullptr && entry != nullptr) {
        os_lock(__func__, entry->lock);
        for (PLIST_ENTRY l = entry->outstandingList.Flink; l != &entry->outstandingList; l = l->Flink) {
            srbExt* se = _ExtOfLink(l);
            if (se->pSrb != victim || se->command == nullptr) continue;
            iscsi_scsi_command* command = se->command;
            os_lock(__func__, command->lock);
            command->flags2 |= ISCSI_SCMD_ABORTED;
            tag = command->itt;
            cmdSn = command->cmd_sn;
            os_unlock(__func__, command->lock);
            // Held while the abort looks for it on the session's queues below.
            iscsi_scsi_command_hold(command);
            aborted = command;
            // Kept for the answer: the aborted request is found again by its SRB and
            // ticket, not by what the SRB holds then.
            tmf->aborted_srb = victim;
            tmf->aborted_ticket = se->ticket;
            listed = true;
            break;
        }
        os_unlock(__func__, entry->lock);
    }
    // Finished already (or nothing to abort): the abort has nothing left to do.
    if (!listed) return _NothingToAbort(adapter, srb, ticket, tmf);
    // A command numbered (and so sent, or going out) has its tag and CmdSN set together;
    // one with no tag still waits (for the window, a task tag or a logout) on the new
    // queue, under the lock where it is numbered. Taken off that queue it never goes out,
    // and no target knows it: the abort ends it at once, with no request (an ABORT TASK
    // naming no task would be refused, and the command would go out meanwhile).
    os_lock(__func__, session->submission_lock);
    bool unsent = false;
    if (tag == ISCSI_NO_TAG) {
        unsent = iscsi_scmdq_remove(&session->new_commands, aborted) == 0;
        if (!unsent) {
            // Numbered since it was looked at.
            os_lock(__func__, aborted->lock);
            tag = aborted->itt;
            cmdSn = aborted->cmd_sn;
            os_unlock(__func__, aborted->lock);
        }
    }
    int rv = 0;
    if (unsent)
        _Fill(tmf, srb, _AbortDone, adapter, srb->Lun, entry);
    else if (tag != ISCSI_NO_TAG)
        rv = _Send(tmf, srb, _AbortDone, adapter, srb->Lun, ISCSI_TMF_ABORT_TASK, tag, cmdSn, entry);
    os_unlock(__func__, session->submission_lock);
    if (unsent) {
        // Completes both SRBs; the command, off every queue, is the abort's to free.
        AbortTaskComplete(tmf, session->leading_connection);
        iscsi_scsi_command_free(aborted);
    }
    const bool gone = !unsent && tag == ISCSI_NO_TAG;
    iscsi_scsi_command_release(aborted);
    // Neither waiting nor numbered: a connection's release is ending it, and its SRB.
    if (gone) return _NothingToAbort(adapter, srb, ticket, tmf);
    if (rv < 0) return _Abandon(tmf);
    return 0;
}

namespace {

bool _LunCommandUpTo(iscsi_scsi_command* c, const CommandMatch* with)
{
    return c->lun == with->lun && _NotAfter(c->cmd_sn, with->cmdSn) && _Ignored(c) != 0;
}

bool _CommandUpTo(iscsi_scsi_command* c, const CommandMatch* with)
{
    return _NotAfter(c->cmd_sn, with->cmdSn) && _Ignored(c) != 0;
}

// The commands up to a bus reset's CmdSN whose SRBs went back; one whose SRB is still its
// completion's stays, so that it is neither lost nor freed under it.
bool _BusResetCommandUpTo(iscsi_scsi_command* c, const CommandMatch* with)
{
    return c->kind == ISCSI_SCMD_KIND_SCSI && _NotAfter(c->cmd_sn, with->cmdSn) && _Ignored(c) != 0;
}

}  // namespace

void ClearSCAfterAbort(iscsi_session* session, iscsi_scsi_command* aborted)
{
    // Sent (active) or still waiting to go (new): under the lock commands are numbered
    // and sent with, where one is always on one of the two queues. One that waited never
    // goes out now: its request is back with the port.
    os_lock(__func__, session->submission_lock);
    const bool queued = iscsi_scmdq_remove(&session->active_commands, aborted) == 0 ||
                        iscsi_scmdq_remove(&session->new_commands, aborted) == 0;
    os_unlock(__func__, session->submission_lock);
    if (queued) iscsi_scsi_command_free(aborted);
}

void AbortTaskComplete(iscsi_scsi_command* tmf, iscsi_connection* connection)
{
    if (!_Claim(tmf)) return;
    auto* entry = static_cast<LuExt*>(tmf->completion_area);
    iSCSIHBAExtension* adapter = tmf->adapter;
    iscsi_session* session = tmf->session;
    // The aborted request is found again among the unit's outstanding ones (every one of
    // them the driver's) by its SRB and ticket: one its response completed meanwhile is
    // gone from the entry, and its SRB may be the port's again, handed out anew.
    srbExt* found = nullptr;
    iscsi_scsi_command* command = nullptr;
    os_lock(__func__, entry->lock);
    for (PLIST_ENTRY l = entry->outstandingList.Flink; l != &entry->outstandingList && tmf->aborted_srb != nullptr;
         l = l->Flink) {
        srbExt* se = _ExtOfLink(l);
        if (se->pSrb != tmf->aborted_srb || se->ticket != tmf->aborted_ticket) continue;
        command = se->command;
        if (command != nullptr) {
            SetIgnore(entry, command);
            // Held while it is taken off its queue: its context cannot meanwhile go back
            // to the pool and carry another command.
            iscsi_scsi_command_hold(command);
        }
        RemoveSrbFromLun(entry, se);
        found = se;
        break;
    }
    os_unlock(__func__, entry->lock);
    if (found != nullptr) {
        if (command != nullptr) {
            ClearSCAfterAbort(session, command);
            iscsi_scsi_command_release(command);
        }
        PSCSI_REQUEST_BLOCK aborted = found->pSrb;
        found->command = nullptr;
        found->Signature = 0;
        aborted->SrbStatus = SRB_STATUS_BUS_RESET;
        StorPortNotification(RequestComplete, adapter, aborted);
    }
    _CompleteTmfSrb(adapter, tmf, SRB_STATUS_SUCCESS);
    FreeScsiCommandResources(tmf);
    QviserDropSocketReference(connection);
}

UCHAR ResetLogicalUnit(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    iscsi_session* session = _SessionOf(adapter, srb->TargetId);
    if (srb->Lun >= ISCSI_LUN_ENTRIES) return SRB_STATUS_NO_DEVICE;
    iscsi_scsi_command* tmf = nullptr;
    const UCHAR refused = _Begin(session, &tmf);
    if (refused != 0) return refused;
    LuExt* entry = QviserLuEntry(session, srb->Lun);
    os_lock(__func__, entry->lock);
    WriteUCharRelease(&entry->resetPending, 1);
    os_unlock(__func__, entry->lock);
    if (!ReadUCharAcquire(&adapter->stopAdapter)) StorPortPauseDevice(adapter, srb->PathId, srb->TargetId, srb->Lun, 60);
    InterlockedIncrement(&adapter->lunResetsInProgress);
    session->lun_reset_active = 1;
    os_lock(__func__, session->submission_lock);
    const int rv = _Send(tmf, srb, _LunResetDone, adapter, srb->Lun, ISCSI_TMF_LOGICAL_UNIT_RESET, ISCSI_NO_TAG, 0, entry);
    os_unlock(__func__, session->submission_lock);
    if (rv < 0) {
        // Never sent: the unit is not left paused and marked for a reset that will not come.
        os_lock(__func__, entry->lock);
        WriteUCharRelease(&entry->resetPending, 0);
        os_unlock(__func__, entry->lock);
        if (InterlockedDecrement(&adapter->lunResetsInProgress) <= 0) session->lun_reset_active = 0;
        StorPortResumeDevice(adapter, srb->PathId, srb->TargetId, srb->Lun);
        return _Abandon(tmf);
    }
    ii_process_new_scmd(session);
    return 0;
}

void CompleteSRBsAfterLunReset(LuExt* entry, UCHAR status, ULONG cmdSn)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    os_lock(__func__, entry->lock);
    for (PLIST_ENTRY l = entry->outstandingList.Flink; l != &entry->outstandingList;) {
        PLIST_ENTRY next = l->Flink;
        srbExt* se = _ExtOfLink(l);
        iscsi_scsi_command* command = se->command;
        if (command != nullptr && command->state >= ISCSI_SCMD_STATE_SENT && _NotAfter(command->cmd_sn, cmdSn)) {
            SetIgnore(entry, command);
            RemoveEntryList(l);
            if (entry->outstanding != 0) entry->outstanding--;
            InsertTailList(&taken, l);
        }
        l = next;
    }
    os_unlock(__func__, entry->lock);
    for (PLIST_ENTRY l = taken.Flink; l != &taken; l = l->Flink) _ExtOfLink(l)->pSrb->SrbStatus = status;
    CompleteSrbList(entry->adapter, &taken);
}

void ClearSCAfterLunReset(iscsi_session* session, ULONG lun, ULONG cmdSn)
{
    CommandMatch with{_LunCommandUpTo, lun, cmdSn};
    _FreeCommands(session, &with);
}

void ClearSCAfterDeviceReset(iscsi_session* session, ULONG cmdSn)
{
    CommandMatch with{_CommandUpTo, 0, cmdSn};
    _FreeCommands(session, &with);
}

void ResetLogicalUnitComplete(iscsi_scsi_command* tmf, iscsi_connection* connection)
{
    if (!_Claim(tmf)) return;
    auto* entry = static_cast<LuExt*>(tmf->completion_area);
    iSCSIHBAExtension* adapter = tmf->adapter;
    iscsi_session* session = tmf->session;
    const ULONG cmdSn = tmf->cmd_sn;
    const UCHAR pathId = tmf->srb_path_id;
    const UCHAR targetId = tmf->srb_target_id;
    const UCHAR lun = tmf->lun;
    os_lock(__func__, entry->lock);
    const bool pending = entry->resetPending != 0;
    WriteUCharRelease(&entry->resetPending, 0);
    os_unlock(__func__, entry->lock);
    if (pending) {
        CompleteSRBsAfterLunReset(entry, SRB_STATUS_BUS_RESET, cmdSn);
        ClearSCAfterLunReset(session, entry->Lun, cmdSn);
    }
    if (InterlockedDecrement(&adapter->lunResetsInProgress) <= 0) session->lun_reset_active = 0;
    // The reset SRB is completed once in either case: a bus reset that cleared the
    // pending byte meanwhile completed the unit's SRBs, not this one.
    _CompleteTmfSrb(adapter, tmf, SRB_STATUS_SUCCESS);
    FreeScsiCommandResources(tmf);
    StorPortResumeDevice(adapter, pathId, targetId, lun);
    QviserDropSocketReference(connection);
}

UCHAR ResetDevice(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, iscsi_session* session)
{
    if (session == nullptr) session = srb != nullptr ? _SessionOf(adapter, srb->TargetId) : nullptr;
    iscsi_scsi_command* tmf = nullptr;
    const UCHAR refused = _Begin(session, &tmf);
    if (refused != 0) return refused;
    os_lock(__func__, session->submission_lock);
    session->target_reset_active = 1;
    const int rv = _Send(tmf, srb, _DeviceResetDone, adapter, 0, ISCSI_TMF_TARGET_WARM_RESET, ISCSI_NO_TAG, 0, nullptr);
    if (rv < 0) session->target_reset_active = 0;
    os_unlock(__func__, session->submission_lock);
    if (rv < 0) return _Abandon(tmf);
    return 0;
}

void CompleteAllSRBsForDevice(iscsi_session* session, UCHAR status, ULONG cmdSn)
{
    for (ULONG lun = 0; lun < ISCSI_LUN_ENTRIES; lun++) {
        LuExt* entry = QviserLuEntry(session, lun);
        if ((entry->flags & LU_INITIALISED) == 0) continue;
        os_lock(__func__, entry->lock);
        const bool pending = entry->resetPending != 0;
        WriteUCharRelease(&entry->resetPending, 0);
        os_unlock(__func__, entry->lock);
        if (pending) CompleteSRBsAfterLunReset(entry, status, cmdSn);
    }
}

void ResetDeviceComplete(iscsi_scsi_command* tmf, iscsi_connection* connection)
{
    if (!_Claim(tmf)) return;
    iSCSIHBAExtension* adapter = tmf->adapter;
    iscsi_session* session = tmf->session;
    const ULONG cmdSn = tmf->cmd_sn;
    WriteUCharRelease(&adapter->reset, 0);
    os_lock(__func__, session->submission_lock);
    session->target_reset_active = 0;
    os_unlock(__func__, session->submission_lock);
    CompleteAllSRBsForDevice(session, SRB_STATUS_BUS_RESET, cmdSn);
    ClearSCAfterDeviceReset(session, cmdSn);
    _CompleteTmfSrb(adapter, tmf, SRB_STATUS_SUCCESS);
    CompleteSRBsINAdapterQueue(adapter);
    _EndTmf(tmf, connection);
}

UCHAR ResetAllTargets(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    UNREFERENCED_PARAMETER(srb);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++)
        if (SessionOfTarget(adapter, id) != nullptr) ResetDevice(adapter, nullptr, SessionOfTarget(adapter, id));
    return 0;
}

void ClearAllAfterBusReset(iscsi_session* session)
{
    for (;;) {
        ULONG cmdSn = 0;
        iscsi_scsi_command* reset = nullptr;
        bool open = false;
        os_lock(__func__, session->active_commands.lock);
        for (iscsi_scsi_command* c = session->active_commands.head; c != nullptr; c = c->next) {
            if (c->kind != ISCSI_SCMD_KIND_TASK_MANAGEMENT || c->srb != nullptr) continue;
            reset = c;
            cmdSn = c->cmd_sn;
            if (cmdSn != 0) {
                // Claimed and unlinked under the queue's lock, where its response would
                // unlink it: a response that comes now finds nothing, and the TMF is this
                // clean-up's alone (its context cannot go to another command meanwhile).
                os_lock(__func__, c->lock);
                open = (c->flags2 & TMF_ENDED) == 0;
                c->flags2 |= TMF_ENDED;
                os_unlock(__func__, c->lock);
                iscsi_scmdq_remove_nolock(&session->active_commands, c);
            }
            break;
        }
        os_unlock(__func__, session->active_commands.lock);
        if (reset == nullptr || cmdSn == 0) return;
        CompleteAllSRBsForDevice(session, SRB_STATUS_BUS_RESET, cmdSn);
        // The commands up to its CmdSN go, then the TMF itself, so that the next round
        // finds the next one; its socket reference goes with it.
        CommandMatch with{_BusResetCommandUpTo, 0, cmdSn};
        _FreeCommands(session, &with);
        iscsi_scsi_command_free(reset);
        if (open) QviserDropSocketReference(session->leading_connection);
    }
}

void CompleteBusResets(iSCSIHBAExtension* adapter)
{
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) {
        iscsi_session* session = SessionOfTarget(adapter, id);
        if (session == nullptr) continue;
        os_lock(__func__, session->submission_lock);
        const bool pending = session->target_reset_active != 0;
        session->target_reset_active = 0;
        os_unlock(__func__, session->submission_lock);
        if (pending) ClearAllAfterBusReset(session);
    }
    CompleteSRBsINAdapterQueue(adapter);
    WriteUCharRelease(&adapter->reset, 0);
}

void SetBusyStatusForSRB(LuExt* entry, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _Ext(srb);
    if (se->command != nullptr)
        SetIgnore(entry, se->command);
    else
        InterlockedIncrement(&entry->adapter->nullSC);
    entry->busy++;
    srb->SrbStatus = SRB_STATUS_BUS_RESET;
    InterlockedIncrement(&entry->adapter->busySRB);
}

void ReturnLunCommandsWithBusyStatus(LuExt* entry, PLIST_ENTRY list)
{
    while (!IsListEmpty(&entry->outstandingList)) {
        PLIST_ENTRY l = RemoveHeadList(&entry->outstandingList);
        SetBusyStatusForSRB(entry, _ExtOfLink(l)->pSrb);
        if (entry->outstanding != 0) entry->outstanding--;
        InsertTailList(list, l);
    }
}

void ReturnAllCommandsWithBusyStatus(os_socket* osock)
{
    iscsi_session* session = osock->connection->session;
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    QviserSessionLuns* luns = QviserLunsOf(session);
    os_lock(__func__, &luns->depthListLock);
    for (ULONG lun = 0; lun < ISCSI_LUN_ENTRIES; lun++) {
        LuExt* entry = &luns->entries[lun];
        if ((entry->flags & LU_INITIALISED) == 0) continue;
        os_lock(__func__, entry->lock);
        ReturnLunCommandsWithBusyStatus(entry, &taken);
        os_unlock(__func__, entry->lock);
    }
    os_unlock(__func__, &luns->depthListLock);
    CompleteSrbList(session->adapter, &taken);
}

void CompleteAllOutStandingCommands(iSCSIHBAExtension* adapter)
{
    iscsi_node* node = adapter->defaultInitiator;
    if (node == nullptr) return;
    os_lock(__func__, node->lock);
    for (auto* session = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); session != nullptr;
         session = session->next) {
        if (session->target_id == ISCSI_NO_TARGET_ID || session->leading_socket == nullptr) continue;
        ReturnAllCommandsWithBusyStatus(session->leading_socket);
    }
    os_unlock(__func__, node->lock);
}

void CheckLunForOverdueCommands(LuExt* entry, PLIST_ENTRY list, BOOLEAN* any)
{
    for (PLIST_ENTRY l = entry->outstandingList.Flink; l != &entry->outstandingList;) {
        PLIST_ENTRY next = l->Flink;
        srbExt* se = _ExtOfLink(l);
        if (se->command != nullptr) {
            if (se->Age1 != 0) se->Age1--;
            if (se->Age1 <= se->AgeLimit) {
                SetBusyStatusForSRB(entry, se->pSrb);
                RemoveEntryList(l);
                if (entry->outstanding != 0) entry->outstanding--;
                InsertTailList(list, l);
                *any = TRUE;
            }
        }
        l = next;
    }
}

BOOLEAN CheckForCommandsToBeReturnedWithBusyStatus(os_socket* osock, PLIST_ENTRY list)
{
    iscsi_session* session = osock->connection->session;
    BOOLEAN any = FALSE;
    QviserSessionLuns* luns = QviserLunsOf(session);
    os_lock(__func__, &luns->depthListLock);
    for (ULONG lun = 0; lun < ISCSI_LUN_ENTRIES; lun++) {
        LuExt* entry = &luns->entries[lun];
        if ((entry->flags & LU_INITIALISED) == 0) continue;
        os_lock(__func__, entry->lock);
        CheckLunForOverdueCommands(entry, list, &any);
        os_unlock(__func__, entry->lock);
    }
    os_unlock(__func__, &luns->depthListLock);
    return any;
}

void DetachAllCommandsInLuns(iscsi_session* session, PLIST_ENTRY list)
{
    for (ULONG lun = 0; lun < ISCSI_LUN_ENTRIES; lun++) {
        LuExt* entry = QviserLuEntry(session, lun);
        if ((entry->flags & LU_INITIALISED) == 0) continue;
        os_lock(__func__, entry->lock);
        while (!IsListEmpty(&entry->outstandingList)) {
            PLIST_ENTRY l = RemoveHeadList(&entry->outstandingList);
            srbExt* se = _ExtOfLink(l);
            if (se->command != nullptr) SetIgnore(entry, se->command);
            InsertTailList(list, l);
        }
        entry->outstanding = 0;
        os_unlock(__func__, entry->lock);
    }
}

ULONG ReturnSRBs(iSCSIHBAExtension* adapter, PLIST_ENTRY list, ULONG closeType)
{
    UCHAR status = SRB_STATUS_ERROR;
    if (closeType == 1 || closeType == 2)
        status = SRB_STATUS_LINK_DOWN;
    else if (closeType >= 3 && closeType <= 5)
        status = SRB_STATUS_BUSY;
    ULONG count = 0;
    for (PLIST_ENTRY l = list->Flink; l != list; l = l->Flink) {
        _ExtOfLink(l)->pSrb->SrbStatus = status;
        count++;
    }
    CompleteSrbList(adapter, list);
    return count;
}

void EndTmfsOfClosingConnection(iscsi_session* session)
{
    iscsi_scsi_command* ended[64];
    ULONG count = 0;
    for (;;) {
        count = 0;
        os_lock(__func__, session->active_commands.lock);
        for (iscsi_scsi_command* c = session->active_commands.head; c != nullptr && count < 64; c = c->next) {
            if (c->completion != _AbortDone && c->completion != _LunResetDone && c->completion != _DeviceResetDone)
                continue;
            os_lock(__func__, c->lock);
            const bool open = (c->flags2 & TMF_ENDED) == 0;
            c->flags2 |= TMF_ENDED;
            os_unlock(__func__, c->lock);
            if (open) ended[count++] = c;
        }
        os_unlock(__func__, session->active_commands.lock);
        if (count == 0) return;
        // The commands stay queued for the release to free; what their responses would
        // have done for Storport is done now.
        for (ULONG i = 0; i < count; i++) {
            iscsi_scsi_command* tmf = ended[i];
            iSCSIHBAExtension* adapter = tmf->adapter;
            if (tmf->completion == _LunResetDone) {
                auto* entry = static_cast<LuExt*>(tmf->completion_area);
                os_lock(__func__, entry->lock);
                WriteUCharRelease(&entry->resetPending, 0);
                os_unlock(__func__, entry->lock);
                if (InterlockedDecrement(&adapter->lunResetsInProgress) <= 0) session->lun_reset_active = 0;
                StorPortResumeDevice(adapter, tmf->srb_path_id, tmf->srb_target_id, tmf->lun);
            } else if (tmf->completion == _DeviceResetDone) {
                session->target_reset_active = 0;
            }
            _CompleteTmfSrb(adapter, tmf, SRB_STATUS_BUS_RESET);
            QviserDropSocketReference(session->leading_connection);
        }
    }
}
