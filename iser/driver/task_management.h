// Task management as StartIo and HwResetBus call it.
#pragma once

#include "driver/hba.h"

// Each answers 0 when the SRB was taken, else the SRB status to complete it with.
UCHAR AbortTask(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
UCHAR ResetLogicalUnit(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// With a null session the session is the SRB's target's.
UCHAR ResetDevice(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb, iscsi_session* session);
UCHAR ResetAllTargets(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// Returns every outstanding SCSI command with busy status (adapter stop).
void CompleteAllOutStandingCommands(iSCSIHBAExtension* adapter);
