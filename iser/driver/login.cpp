// Login records as the frame handles them.
//
// TODO(login management, login recovery, restart and logout): the login queues' work
// items (TryLogin), session establishment, recovery and hibernation re-logins, logouts
// and the boot login's completion. Until then no login runs: a queued record waits on
// loginPendingq, and freeing one releases its memory and nothing else.
#include "driver/login.h"

void AddAndProcessPendingLoginQueue(iSCSIHBAExtension* adapter, plogin* record)
{
    LoginQueue* queue = &adapter->loginPendingq;
    record->next = NULL;
    os_lock(__func__, queue->lock);
    if (queue->tail != NULL)
        queue->tail->next = record;
    else
        queue->head = record;
    queue->tail = record;
    queue->count++;
    os_unlock(__func__, queue->lock);
}

void ScheduleLoginToPersistentTargets(iSCSIHBAExtension* adapter) { UNREFERENCED_PARAMETER(adapter); }

void DoHiberLogins(iSCSIHBAExtension* adapter)
{
    if (adapter->hiberLoginq.head == NULL) WriteUCharRelease(&adapter->isRestarting, 0);
}

void FreeTargetLoginInfo(iSCSIHBAExtension* adapter, plogin* record)
{
    UNREFERENCED_PARAMETER(adapter);
    os_free(__func__, record);
}

void CloseISCSIConnection(iscsi_connection* connection) { UNREFERENCED_PARAMETER(connection); }

BOOLEAN LoginCompleteBoot(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status)
{
    UNREFERENCED_PARAMETER(adapter);
    UNREFERENCED_PARAMETER(connection);
    UNREFERENCED_PARAMETER(record);
    UNREFERENCED_PARAMETER(status);
    return FALSE;
}
