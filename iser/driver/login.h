// Login management, recovery and logout as the frame calls them.
#pragma once

#include "iscsi/driver_services.h"

void AddAndProcessPendingLoginQueue(iSCSIHBAExtension* adapter, plogin* record);
void ScheduleLoginToPersistentTargets(iSCSIHBAExtension* adapter);
// Re-logins of the records parked for hibernation; none left clears isRestarting.
void DoHiberLogins(iSCSIHBAExtension* adapter);
void FreeTargetLoginInfo(iSCSIHBAExtension* adapter, plogin* record);
// Queues a logout on a connection in full feature phase.
void CloseISCSIConnection(iscsi_connection* connection);
BOOLEAN LoginCompleteBoot(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status);
