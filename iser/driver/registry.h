// The driver's registry work as the frame calls it.
#pragma once

#include "driver/hba.h"

// "Start" := 3 (demand start) in the service key at the path.
NTSTATUS SetServiceDemandStart(PCUNICODE_STRING serviceKeyPath);
NTSTATUS ReserveTargetIdForPersistentTargets(iSCSIHBAExtension* extension);
NTSTATUS QviscsiTakeRegistryBackup(iSCSIHBAExtension* extension);
