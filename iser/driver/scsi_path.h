// The SCSI command path as the frame uses it: the SRB extension's set-up, the adapter
// SRB queue (srbq) on which every SRB but a SCSI request waits for its handler, and the
// completions to Storport.
#pragma once

#include "driver/hba.h"

void InitializeSrbExtension(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
// 0 when the SRB was taken (it is or will be completed there), else the SRB status
// StartIo completes it with.
UCHAR QueueScsiSrb(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
void AddSRBToAdapterQueue(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
void RemoveSRBFromQueue(PSCSI_REQUEST_BLOCK srb);
void QvStorPortCompleteRequest(iSCSIHBAExtension* adapter, PSCSI_REQUEST_BLOCK srb);
void CompleteSRBsINAdapterQueue(iSCSIHBAExtension* adapter);
