// Task management: aborts and resets as StartIo and HwResetBus ask for them, their
// completions, and the returns of outstanding SRBs that resets, time-outs, teardown and
// the adapter's stop share.
#pragma once

#include "driver/hba.h"

struct LuExt;

// Each answers 0 when the SRB was taken, else the SRB status to complete it with.
UCHAR AbortTask(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, LONG ticket);
UCHAR ResetLogicalUnit(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// With a null session the session is the SRB's target's.
UCHAR ResetDevice(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, iscsi_session* session);
UCHAR ResetAllTargets(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);

void AbortTaskComplete(iscsi_scsi_command* tmf, iscsi_connection* connection);
void ResetLogicalUnitComplete(iscsi_scsi_command* tmf, iscsi_connection* connection);
void ResetDeviceComplete(iscsi_scsi_command* tmf, iscsi_connection* connection);
// The watchdog's end of a bus reset that got no answer.
void CompleteBusResets(iSCSIHBAExtension* adapter);

void ClearAllAfterBusReset(iscsi_session* session);
void ClearSCAfterAbort(iscsi_session* session, iscsi_scsi_command* aborted);
void ClearSCAfterDeviceReset(iscsi_session* session, ULONG cmdSn);
void ClearSCAfterLunReset(iscsi_session* session, ULONG lun, ULONG cmdSn);
void CompleteAllSRBsForDevice(iscsi_session* session, UCHAR status, ULONG cmdSn);
void CompleteSRBsAfterLunReset(LuExt* entry, UCHAR status, ULONG cmdSn);

// Completes every SRB of the list (srbExt links) with the status of the close type;
// answers how many.
ULONG ReturnSRBs(iSCSIHBAExtension* adapter, PLIST_ENTRY list, ULONG closeType);
void DetachAllCommandsInLuns(iscsi_session* session, PLIST_ENTRY list);
BOOLEAN CheckForCommandsToBeReturnedWithBusyStatus(os_socket* osock, PLIST_ENTRY list);
void CheckLunForOverdueCommands(LuExt* entry, PLIST_ENTRY list, BOOLEAN* any);
void ReturnAllCommandsWithBusyStatus(os_socket* osock);
void ReturnLunCommandsWithBusyStatus(LuExt* entry, PLIST_ENTRY list);
void SetBusyStatusForSRB(LuExt* entry, PSCSI_REQUEST_BLOCK srb);
// Returns every outstanding SCSI command with busy status (adapter stop).
void CompleteAllOutStandingCommands(iSCSIHBAExtension* adapter);
// Completes every SRB of a list of srbExt links to Storport as its status stands.
void CompleteSrbList(iSCSIHBAExtension* adapter, PLIST_ENTRY list);
// A closing connection's TMFs get no response: their SRBs are completed with
// SRB_STATUS_BUS_RESET, a LUN reset's unit resumed, and their socket references dropped,
// so that the last reference can end the connection.
void EndTmfsOfClosingConnection(iscsi_session* session);
