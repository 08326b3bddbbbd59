// The SCSI command path: the SRB extension's set-up, SCSI requests sent as iSCSI
// commands and their completion, the adapter SRB queue (srbq) on which every SRB but a
// SCSI request waits for its handler, and the completions to Storport.
#pragma once

#include "driver/hba.h"

struct LuExt;

void InitializeSrbExtension(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// 0 when the SRB was taken (it is or will be completed there), else the SRB status
// StartIo completes it with.
UCHAR QueueScsiSrb(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// 0 or a Storport failure.
ULONG StartScsiCommand(iSCSIHBAExtension* adapter, iscsi_scsi_command* command);
void SendScsiCommand(iscsi_scsi_command* command);
void QueueISCSIScsiCommand(iscsi_connection* connection, iscsi_scsi_command* command);
// The library's completion of a SCSI command (SCSI Response, or Data-In with status).
void SendScsiCommandComplete(iscsi_scsi_command* command, iscsi_connection* connection);
void FreeScsiCommandResources(iscsi_scsi_command* command);

// Puts the request StartIo takes on srbq, held by StartIo until ReleaseSRBFromStartIo.
void AddSRBToAdapterQueue(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// StartIo's end with the request left pending: a later clean-up of srbq may complete it.
// Nothing is done (nor read) when srbq no longer holds the request `ticket` names.
void ReleaseSRBFromStartIo(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket);
void RemoveSRBFromQueue(PSCSI_REQUEST_BLOCK srb);
// The ticket the SRB got when StartIo took it (new for each request); read while the SRB
// is the driver's.
LONG SrbTicket(PSCSI_REQUEST_BLOCK srb);
// Takes the request `ticket` names (the SRB as it was put on srbq) off srbq; false when
// srbq no longer holds it (completed already), without reading the SRB.
BOOLEAN TakeSRBFromAdapterQueue(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket);
void QvStorPortCompleteRequest(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
void CompleteSRBsINAdapterQueue(iSCSIHBAExtension* adapter);
void CompleteTimedOutSrb(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket, UCHAR function, UCHAR cdb0);

// Unlinks the SRB's extension from the entry's outstanding list; the caller holds the
// entry's lock. An extension on no list is left alone.
void RemoveSrbFromLun(LuExt* entry, struct srbExt* se);
// The command's ignore byte is clear (its SRB is still the completion's to finish); the
// caller holds the entry's lock.
BOOLEAN CanCompleteSRB(LuExt* entry, iscsi_scsi_command* command);
// Marks the command ignored (its SRB is completed elsewhere) and releases its buffer
// registrations; the caller holds the entry's lock.
void SetIgnore(LuExt* entry, iscsi_scsi_command* command);
