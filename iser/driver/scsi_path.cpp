// SCSI requests as iSCSI commands, their status mapping and completion, and the adapter
// SRB queue.
#include "driver/scsi_path.h"

#include "driver/iser_transport.h"
#include "driver/logical_units.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/work_items.h"
#include "iscsi/scsi_command.h"
#include "iscsi/session.h"

namespace {

srbExt* _ExtensionOf(PSCSI_REQUEST_BLOCK srb) { return static_cast<srbExt*>(srb->SrbExtension); }

bool _IsReadOrWrite(PSCSI_REQUEST_BLOCK srb)
{
    return srb->Cdb[0] == SCSIOP_READ || srb->Cdb[0] == SCSIOP_WRITE;
}

void _Completion(void* context, iscsi_connection* connection)
{
    SendScsiCommandComplete(static_cast<iscsi_scsi_command*>(context), connection);
}

void _CdbEvent(iSCSIHBAExtension* adapter, const UCHAR* cdb)
{
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "CDB %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x",
                            cdb[0], cdb[1], cdb[2], cdb[3], cdb[4], cdb[5], cdb[6], cdb[7], cdb[8], cdb[9]);
}

// The status, SCSI status and length a finished command gives its SRB.
void _MapStatus(iSCSIHBAExtension* adapter, iscsi_scsi_command* command, PSCSI_REQUEST_BLOCK srb, UCHAR* srbStatus,
                UCHAR* scsiStatus, ULONG* length)
{
    const ULONG flags = command->flags;
    const bool readWrite = _IsReadOrWrite(srb);
    const bool underflow = (flags & (ISCSI_SCMD_UNDERFLOW | ISCSI_SCMD_BIDI_UNDERFLOW)) != 0;
    const bool overflow = (flags & (ISCSI_SCMD_OVERFLOW | ISCSI_SCMD_BIDI_OVERFLOW)) != 0;
    *length = srb->DataTransferLength;
    *scsiStatus = command->scsi_status;
    const auto reduce = [&] {
        // A residual beyond the transfer would make the length wrap: nothing arrived.
        *length = command->residual < srb->DataTransferLength ? srb->DataTransferLength - command->residual : 0;
        if (readWrite) InterlockedIncrement(&adapter->underflow);
    };
    if (command->response != 0) {
        InterlockedIncrement(&adapter->iscsiErrors);
        *srbStatus = SRB_STATUS_BUS_RESET;
        *scsiStatus = 0;
    } else if (command->scsi_status == SCSISTAT_RESERVATION_CONFLICT) {
        *srbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    } else if (command->scsi_status != SCSISTAT_GOOD) {
        if ((flags & ISCSI_SCMD_SENSE) != 0) {
            *srbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        } else if (underflow) {
            *srbStatus = SRB_STATUS_DATA_OVERRUN;
            reduce();
        } else if (overflow) {
            *srbStatus = SRB_STATUS_DATA_OVERRUN;
            if (readWrite) InterlockedIncrement(&adapter->overflow);
        } else {
            *srbStatus = SRB_STATUS_ERROR;
        }
    } else if (underflow) {
        *srbStatus = SRB_STATUS_DATA_OVERRUN;
        *scsiStatus = 0;
        reduce();
        if (readWrite) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "underrun 0x%x xfer len 0x%x status 0x%x",
                                    command->residual, command->expected_length, 0u);
            _CdbEvent(adapter, srb->Cdb);
        }
    } else if (overflow) {
        *srbStatus = SRB_STATUS_DATA_OVERRUN;
        *scsiStatus = 0;
        InterlockedIncrement(&adapter->overflow);
        if (readWrite) {
            qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "overflow 0x%x xfer len 0x%x status 0x%x",
                                    command->residual, command->expected_length,
                                    static_cast<unsigned>(command->scsi_status));
            _CdbEvent(adapter, srb->Cdb);
        }
    } else {
        *srbStatus = SRB_STATUS_SUCCESS;
        *scsiStatus = 0;
    }
}

// What a good INQUIRY tells about the unit: type 0x1F (no unit) takes it off the
// session's queue-depth list; any other gets its depth once.
void _AfterInquiry(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LuExt* entry, iscsi_session* session)
{
    PVOID buffer = NULL;
    if (StorPortGetSystemAddress(adapter, srb, &buffer) != STOR_STATUS_SUCCESS || buffer == NULL) {
        InterlockedIncrement(&adapter->systemAddrFailures);
        return;
    }
    if (srb->DataTransferLength == 0) return;
    QviserSessionLuns* luns = QviserLunsOf(session);
    const bool standard = (srb->Cdb[1] & 0x01) == 0;
    if (standard && (static_cast<const UCHAR*>(buffer)[0] & 0x1F) == 0x1F) {
        os_lock(__func__, &luns->depthListLock);
        for (LuExt** link = &luns->depthList; *link != NULL; link = &(*link)->next) {
            if (*link != entry) continue;
            *link = entry->next;
            entry->next = NULL;
            break;
        }
        os_unlock(__func__, &luns->depthListLock);
        return;
    }
    if ((entry->flags & LU_QUEUE_DEPTH_SET) != 0) return;
    // Linked once: a depth the port refused leaves the entry listed for the next INQUIRY
    // to ask again, and linking it a second time would close the list on itself.
    os_lock(__func__, &luns->depthListLock);
    const bool first = (entry->flags & LU_QUEUE_DEPTH_SET) == 0;
    bool listed = false;
    for (LuExt* e = luns->depthList; e != NULL && !listed; e = e->next) listed = e == entry;
    if (first && !listed) {
        entry->next = luns->depthList;
        luns->depthList = entry;
    }
    os_unlock(__func__, &luns->depthListLock);
    if (first && StorPortSetDeviceQueueDepth(adapter, srb->PathId, srb->TargetId, srb->Lun, 254))
        entry->flags |= LU_QUEUE_DEPTH_SET;
}

}  // namespace

void InitializeSrbExtension(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    se->iSCSIHBAExtension = adapter;
    se->pSrb = srb;
    LONG ticket = InterlockedIncrement(&adapter->srbTickets);
    if (ticket == 0) ticket = InterlockedIncrement(&adapter->srbTickets);  // 0 is no request's
    InterlockedExchange(&se->ticket, ticket);
    se->Age = 1;
    const ULONG timeout = srb->TimeOutValue;
    se->Age1 = timeout / 4 != 0 ? timeout / 4 : 1;
    se->AgeLimit = timeout % 4 == 0 ? 1 : 0;
    se->command = nullptr;
    se->dequeued = 0;
    se->startIoHolds = 0;
    InterlockedExchange(&se->wmiOpen, ticket);
    se->LuExt = nullptr;
    se->sess = nullptr;
    se->link.Flink = se->link.Blink = nullptr;
}

void RemoveSrbFromLun(LuExt* entry, srbExt* se)
{
    if (se->link.Flink == nullptr) return;
    RemoveEntryList(&se->link);
    se->link.Flink = se->link.Blink = nullptr;
    if (entry->outstanding != 0) entry->outstanding--;
}

BOOLEAN CanCompleteSRB(LuExt* entry, iscsi_scsi_command* command)
{
    UNREFERENCED_PARAMETER(entry);
    os_lock(__func__, command->lock);
    const BOOLEAN can = command->ignore == 0 ? TRUE : FALSE;
    os_unlock(__func__, command->lock);
    return can;
}

void SetIgnore(LuExt* entry, iscsi_scsi_command* command)
{
    os_lock(__func__, command->lock);
    command->ignore = 1;
    entry->ignored++;
    os_unlock(__func__, command->lock);
    // The SRB goes back to Storport now: the target must no longer reach its buffer.
    if (QviserReleaseCommandRegistrations(command)) InterlockedIncrement(&entry->adapter->busyClearDDP);
}

UCHAR QueueScsiSrb(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    se->flag = 0;
    se->command = nullptr;
    se->Signature = ISER_SRB_SIGNATURE;
    se->pSrb = srb;
    se->iSCSIHBAExtension = adapter;
    const UCHAR target = srb->TargetId;
    iscsi_session* session = target < ISER_MAX_TARGETS ? SessionOfTarget(adapter, target) : nullptr;
    os_socket* osock = nullptr;
    bool closing = false;
    if (session != nullptr && srb->Lun < ISCSI_LUN_ENTRIES) {
        // The close takes the session from its target and marks the socket closing under
        // the session lock, before its release may unlink and free the connection: a
        // session still its target's under that lock has its leading socket alive, and
        // the reference below keeps it so.
        os_lock(__func__, session->lock);
        if (SessionOfTarget(adapter, target) == session) {
            osock = session->leading_socket;
            // A session whose Logout Request went out takes no new command either: none
            // may follow the request on its connection.
            closing = osock != nullptr && ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0 ||
                                           (iscsi_connection_flags(osock->connection) & ISCSI_CONNECTION_LOGGING_OUT) != 0);
        } else {
            closing = true;
        }
        if (osock == nullptr || closing) os_unlock(__func__, session->lock);
    }
    if (session == nullptr || osock == nullptr || closing || srb->Lun >= ISCSI_LUN_ENTRIES) {
        UCHAR busy = 0;
        if (CheckAndNotifyBusChange(adapter, target, &busy) != 0)
            InterlockedIncrement(session == nullptr ? &adapter->noDev1 : &adapter->noDev2);
        se->Signature = 0;
        if (busy != 0) {
            InterlockedIncrement(&adapter->statusBusy);
            return SRB_STATUS_BUSY;
        }
        if (_IsReadOrWrite(srb)) InterlockedIncrement(&adapter->rwNoDevice);
        return SRB_STATUS_NO_DEVICE;
    }

    LuExt* entry = QviserLuEntry(session, srb->Lun);
    InterlockedIncrement(&osock->references);
    se->LuExt = entry;
    os_lock(__func__, entry->lock);
    entry->outstanding++;
    InsertTailList(&entry->outstandingList, &se->link);
    os_unlock(__func__, entry->lock);
    se->sess = session;
    os_unlock(__func__, session->lock);

    bool referenceDropped = false;
    iscsi_scsi_command* command = iscsi_scsi_command_alloc(session);
    if (command == nullptr) {
        srb->SrbStatus = SRB_STATUS_BUSY;
    } else {
        se->command = command;
        PVOID address = NULL;
        if (StorPortGetSystemAddress(adapter, srb, &address) != STOR_STATUS_SUCCESS || address == NULL) {
            address = srb->DataBuffer;
            if (srb->DataTransferLength != 0) InterlockedIncrement(&adapter->systemAddrFailures);
        }
        command->sglist = address;
        command->sg_count = 0;
        command->completion_area = entry;
        command->srb = srb;
        command->adapter = adapter;
        const ULONG started = StartScsiCommand(adapter, command);
        referenceDropped = true;
        if (started == STOR_STATUS_SUCCESS) return 0;
        InterlockedIncrement(&adapter->sglFailures);
        srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "SGL failure");
        se->command = nullptr;
        iscsi_scsi_command_free(command);
    }
    os_lock(__func__, entry->lock);
    entry->notSent++;
    RemoveSrbFromLun(entry, se);
    os_unlock(__func__, entry->lock);
    se->Signature = 0;
    StorPortNotification(RequestComplete, adapter, srb);
    if (!referenceDropped) QviserDropSocketReference(session->leading_connection);
    return 0;
}

ULONG StartScsiCommand(iSCSIHBAExtension* adapter, iscsi_scsi_command* command)
{
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(command->srb);
    iscsi_connection* connection = command->session->leading_connection;
    command->flags &= ~ISCSI_SCMD_WRITE;
    if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0) command->flags |= ISCSI_SCMD_WRITE;
    PVOID mdl = NULL;
    ULONG status = StorPortGetOriginalMdl(adapter, srb, &mdl);
    // A request that moves no data has no MDL and needs none.
    if (srb->DataTransferLength == 0) status = STOR_STATUS_SUCCESS;
    if (status == STOR_STATUS_SUCCESS && mdl == NULL && srb->DataTransferLength != 0) status = STOR_STATUS_INVALID_PARAMETER;
    if (status == STOR_STATUS_SUCCESS) {
        command->data_mdl = mdl;
        SendScsiCommand(command);
    }
    QviserDropSocketReference(connection);
    return status;
}

void SendScsiCommand(iscsi_scsi_command* command)
{
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(command->srb);
    iscsi_session* session = command->session;
    command->completion = _Completion;
    command->completion_context = command;
    command->connection = session->leading_connection;
    if ((srb->SrbFlags & SRB_FLAGS_DATA_IN) != 0) command->flags |= ISCSI_SCMD_READ;
    if ((srb->SrbFlags & SRB_FLAGS_DATA_OUT) != 0) command->flags |= ISCSI_SCMD_WRITE;
    command->lun = srb->Lun;
    command->cdb_length = srb->CdbLength <= 16 ? srb->CdbLength : 16;
    RtlZeroMemory(command->cdb, sizeof(command->cdb));
    RtlCopyMemory(command->cdb, srb->Cdb, 16);
    command->sense_length = srb->SenseInfoBuffer != NULL ? srb->SenseInfoBufferLength : 0;
    command->sense = static_cast<UCHAR*>(srb->SenseInfoBuffer);
    command->expected_length = srb->DataTransferLength;
    command->remaining = srb->DataTransferLength;
    command->residual = 0;
    command->flags &= ~(ISCSI_SCMD_UNDERFLOW | ISCSI_SCMD_OVERFLOW | ISCSI_SCMD_BIDI_UNDERFLOW |
                        ISCSI_SCMD_BIDI_OVERFLOW | ISCSI_SCMD_SENSE | ISCSI_SCMD_STATUS);
    command->response = 0;
    command->scsi_status = 0;
    QueueISCSIScsiCommand(command->connection, command);
}

void QueueISCSIScsiCommand(iscsi_connection* connection, iscsi_scsi_command* command)
{
    iscsi_session* session = connection->session;
    iscsi_scmdq_enqueue(&session->new_commands, command);
    ii_process_new_scmd(session);
}

void FreeScsiCommandResources(iscsi_scsi_command* command)
{
    iscsi_scmdq_remove(&command->session->active_commands, command);
    iscsi_scsi_command_free(command);
}

void SendScsiCommandComplete(iscsi_scsi_command* command, iscsi_connection* connection)
{
    // A closing connection's SRBs are the teardown's to return.
    if ((QviserSocketFlags(&connection->osock) & OS_SOCKET_CLOSE_STARTED) != 0) return;
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(command->srb);
    auto* entry = static_cast<LuExt*>(command->completion_area);
    iSCSIHBAExtension* adapter = command->adapter;
    iscsi_session* session = command->session;
    UCHAR srbStatus = SRB_STATUS_SUCCESS;
    UCHAR scsiStatus = 0;
    ULONG length = 0;

    os_lock(__func__, entry->lock);
    const bool complete = CanCompleteSRB(entry, command) != FALSE;
    if (complete) {
        srbExt* se = _ExtensionOf(srb);
        RemoveSrbFromLun(entry, se);
        se->command = nullptr;
    } else {
        InterlockedIncrement(&adapter->discardedSc);
    }
    os_unlock(__func__, entry->lock);
    // An ignored command's SRB went back to Storport already: it is not read again.
    if (complete) _MapStatus(adapter, command, srb, &srbStatus, &scsiStatus, &length);
    // What the SRB takes from the command is read before the command goes back.
    const bool sensed = (command->flags & ISCSI_SCMD_SENSE) != 0;
    const ULONG senseLength = command->sense_length;
    FreeScsiCommandResources(command);
    if (!complete) return;

    srb->SrbStatus = srbStatus;
    srb->ScsiStatus = scsiStatus;
    srb->DataTransferLength = length;
    // The sense bytes the target sent, not the buffer's size, are what the port reads.
    if ((srbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0 && sensed)
        srb->SenseInfoBufferLength = static_cast<UCHAR>(senseLength);
    // Completed GOOD by the target: an answer shorter than the buffer (an underflow) too.
    if (srb->Cdb[0] == SCSIOP_INQUIRY && scsiStatus == SCSISTAT_GOOD &&
        (srbStatus == SRB_STATUS_SUCCESS || srbStatus == SRB_STATUS_DATA_OVERRUN))
        _AfterInquiry(adapter, srb, entry, session);
    _ExtensionOf(srb)->Signature = 0;
    StorPortNotification(RequestComplete, adapter, srb);
}

void AddSRBToAdapterQueue(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    os_lock(__func__, &adapter->srbqLock);
    InterlockedIncrement(&adapter->pendingSRBs);
    se->startIoHolds = 1;
    InsertTailList(&adapter->srbq, &se->link);
    os_unlock(__func__, &adapter->srbqLock);
}

void ReleaseSRBFromStartIo(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    os_lock(__func__, &adapter->srbqLock);
    for (PLIST_ENTRY link = adapter->srbq.Flink; link != &adapter->srbq; link = link->Flink) {
        srbExt* se = CONTAINING_RECORD(link, srbExt, link);
        if (se->pSrb != srb || se->ticket != ticket) continue;
        se->startIoHolds = 0;
        break;
    }
    os_unlock(__func__, &adapter->srbqLock);
}

void RemoveSRBFromQueue(PSCSI_REQUEST_BLOCK srb)
{
    srbExt* se = _ExtensionOf(srb);
    iSCSIHBAExtension* adapter = se->iSCSIHBAExtension;
    if (adapter == nullptr || se->link.Flink == nullptr) return;
    LuExt* entry = srb->Function == SRB_FUNCTION_EXECUTE_SCSI ? se->LuExt : nullptr;
    if (entry != nullptr) {
        os_lock(__func__, entry->lock);
        if (se->link.Flink != nullptr) {
            RemoveSrbFromLun(entry, se);
            entry->removed++;
        }
        os_unlock(__func__, entry->lock);
        return;
    }
    os_lock(__func__, &adapter->srbqLock);
    if (se->link.Flink != nullptr) {
        RemoveEntryList(&se->link);
        se->link.Flink = se->link.Blink = nullptr;
        InterlockedDecrement(&adapter->pendingSRBs);
    }
    os_unlock(__func__, &adapter->srbqLock);
}

LONG SrbTicket(PSCSI_REQUEST_BLOCK srb) { return ReadAcquire(&_ExtensionOf(srb)->ticket); }

BOOLEAN TakeSRBFromAdapterQueue(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket)
{
    // Decided from srbq alone: an SRB completed meanwhile (a bus reset's clean-up, a
    // time-out) is the port's again, and neither it nor its extension may be read; every
    // extension still on srbq is the driver's.
    BOOLEAN taken = FALSE;
    os_lock(__func__, &adapter->srbqLock);
    for (PLIST_ENTRY link = adapter->srbq.Flink; link != &adapter->srbq; link = link->Flink) {
        srbExt* se = CONTAINING_RECORD(link, srbExt, link);
        if (se->pSrb != srb || se->ticket != ticket) continue;
        RemoveEntryList(link);
        se->link.Flink = se->link.Blink = nullptr;
        InterlockedDecrement(&adapter->pendingSRBs);
        taken = TRUE;
        break;
    }
    os_unlock(__func__, &adapter->srbqLock);
    return taken;
}

void QvStorPortCompleteRequest(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb)
{
    InterlockedIncrement(&adapter->scsiFnSPNotifications);
    RemoveSRBFromQueue(srb);
    _ExtensionOf(srb)->Signature = 0;
    StorPortNotification(RequestComplete, adapter, srb);
}

namespace {

// SRBs on srbq that another owner completes: a WMI request answers through its method's
// completion (or its time-out), a power or PnP stop through the shutdown work item, and
// one StartIo still handles (a bus reset's own SRB while its target resets go out, whose
// ends may come first) through StartIo, which reads it until it returns.
bool _OwnedElsewhere(const srbExt* se)
{
    const PSCSI_REQUEST_BLOCK srb = se->pSrb;
    return se->startIoHolds != 0 || srb->Function == SRB_FUNCTION_WMI || srb->Function == SRB_FUNCTION_POWER ||
           srb->Function == SRB_FUNCTION_PNP;
}

}  // namespace

void CompleteSRBsINAdapterQueue(iSCSIHBAExtension* adapter)
{
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    os_lock(__func__, &adapter->srbqLock);
    for (PLIST_ENTRY link = adapter->srbq.Flink; link != &adapter->srbq;) {
        PLIST_ENTRY next = link->Flink;
        if (!_OwnedElsewhere(CONTAINING_RECORD(link, srbExt, link))) {
            RemoveEntryList(link);
            InsertTailList(&taken, link);
            InterlockedDecrement(&adapter->pendingSRBs);
        }
        link = next;
    }
    os_unlock(__func__, &adapter->srbqLock);
    while (!IsListEmpty(&taken)) {
        srbExt* se = CONTAINING_RECORD(RemoveHeadList(&taken), srbExt, link);
        se->link.Flink = se->link.Blink = nullptr;
        PSCSI_REQUEST_BLOCK srb = se->pSrb;
        const UCHAR function = srb->Function;
        srb->SrbStatus = function == SRB_FUNCTION_RESET_LOGICAL_UNIT || function == SRB_FUNCTION_RESET_DEVICE
                             ? SRB_STATUS_SUCCESS
                             : SRB_STATUS_BUS_RESET;
        se->Signature = 0;
        InterlockedIncrement(&adapter->scsiFnSPNotifications);
        StorPortNotification(RequestComplete, adapter, srb);
    }
}

void CompleteTimedOutSrb(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket, UCHAR function, UCHAR cdb0)
{
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "Command 0x%x timed out cdb[0] 0x%02x",
                            static_cast<unsigned>(function), static_cast<unsigned>(cdb0));
    if (function == SRB_FUNCTION_WMI) {
        // Through the WMI serialisation, which lowers pendingWMI and starts the next
        // request; whoever still holds the request lets go of it first. Its answer may
        // have come meanwhile: nothing of the SRB is written before the claim.
        CompleteTimedOutWMICommand(adapter, srb, ticket);
        return;
    }
    // Off srbq under its lock, the request is the watchdog's alone.
    srbExt* se = _ExtensionOf(srb);
    se->link.Flink = se->link.Blink = nullptr;
    se->Signature = 0;
    se->dequeued = 1;
    srb->SrbStatus = SRB_STATUS_TIMEOUT;
    StorPortNotification(RequestComplete, adapter, srb);
}
