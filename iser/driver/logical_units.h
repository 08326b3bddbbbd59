// Target ids and bus changes as the frame and the SCSI path use them.
#pragma once

#include "driver/hba.h"

// busy := the target's busy mark. Atomically clears a pending bus change of the
// target; when there was one, pauses the target's 255 LUNs for 2 seconds and reports
// BusChangeDetected. Answers the value found.
ULONG CheckAndNotifyBusChange(iSCSIHBAExtension* adapter, UCHAR targetId, UCHAR* busy);
void QvStorPortPauseDevice(iSCSIHBAExtension* adapter, UCHAR targetId, ULONG seconds);
void QvStorPortResumeDevice(iSCSIHBAExtension* adapter, UCHAR targetId);
