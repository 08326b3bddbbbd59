// The close and destroy work of a connection, the release of its session, and the
// link-down tear-down.
#include "driver/boot_targets.h"
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/logical_units.h"
#include "driver/session_resources.h"
#include "driver/task_management.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/wmi_methods.h"
#include "driver/work_items.h"
#include "iscsi/control_pdus.h"
#include "iscsi/node.h"

namespace {

// What both ends of a connection give back: the source port and the connection count.
void _GiveBack(iSCSIHBAExtension* adapter, os_socket* osock)
{
    if (osock->source_port != 0) {
        PutSourcePortNumber(adapter, osock->source_port);
        osock->source_port = 0;
    }
    if ((QviserSocketFlags(osock) & OS_SOCKET_ESTABLISHED) != 0) {
        QviserClearSocketFlags(osock, OS_SOCKET_ESTABLISHED);
        InterlockedDecrement(reinterpret_cast<volatile LONG*>(&adapter->NoOfConnections));
    }
}

// Takes the login record from the connection under the node lock, which the watchdog's
// walk of the sessions holds while it reads it. The record leaves every login queue
// before it is freed, parked or queued for recovery: a completion routine that kept it
// on the process queue (or a record still pending) would otherwise leave a queue pointing
// into a freed record, or two queues sharing its link, and the adapter's stop waiting for
// the process queue to empty.
plogin* _TakeLoginRecord(iSCSIHBAExtension* adapter, os_socket* osock)
{
    os_spinlock* nodeLock = adapter->defaultInitiator->lock;
    os_lock(__func__, nodeLock);
    auto* record = static_cast<plogin*>(osock->login);
    osock->login = NULL;
    const bool queued = record != NULL && (LoginQueueUnlink(&adapter->loginProcessq, record) ||
                                           LoginQueueUnlink(&adapter->loginPendingq, record));
    os_unlock(__func__, nodeLock);
    if (queued)
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "released connection's login record %p was still queued",
                     static_cast<void*>(record));
    if (record != NULL) RemoveFromLoginQueue(adapter, record);
    return record;
}

void _FreeSessionOrConnection(iSCSIHBAExtension* adapter, iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    iscsi_node* node = adapter->defaultInitiator;
    // The connection is the driver's to close (its keep flag is set): this only ends a
    // login that was still counted.
    iscsi_connection_terminate(connection);
    if (session->connections.count <= 1) {
        os_lock(__func__, node->lock);
        session->flags &= ~ISCSI_SESSION_DRIVER_FLAG1;
        iscsi_session_free(session);
        os_unlock(__func__, node->lock);
    } else {
        iscsi_connection_close(connection);
        iscsi_connection_destroy(connection);
    }
}

}  // namespace

void QviserDropSocketReference(iscsi_connection* connection)
{
    os_socket* osock = &connection->osock;
    if (os_dec_atomic(&osock->references) != 0) return;
    if (osock->destroy)
        os_socket_destroy(osock);
    else
        TearDown(osock);
}

ULONG GetListCount(PLIST_ENTRY list)
{
    ULONG count = 0;
    for (PLIST_ENTRY l = list->Flink; l != list; l = l->Flink) count++;
    return count;
}

void UpdateClosedSessionLog(iSCSIHBAExtension* adapter, iscsi_session* session, ULONG returned, ULONG busy)
{
    iscsi_connection* connection = session->leading_connection;
    os_socket* osock = connection != NULL ? &connection->osock : NULL;
    // Sessions are released on worker threads, several at once: the ring's index and
    // entry are taken under the node lock, and the events written from a copy after it.
    ULONG w[ISER_CLOSED_SESSION_WORDS];
    w[0] = session->cmd_sn;
    w[1] = osock != NULL ? QviserSocketFlags(osock) : 0;
    w[2] = osock != NULL ? osock->close_reason : 0;
    w[3] = session->target_id;
    w[4] = connection != NULL ? connection->isock.max_send_size : 0;
    w[5] = osock != NULL ? static_cast<ULONG>(osock->source_port) : 0;
    w[6] = connection != NULL ? connection->target_ipv4 : 0;
    w[7] = osock != NULL ? osock->login_word : 0;
    w[8] = returned;
    w[9] = osock != NULL ? osock->close_type : 0;
    w[10] = busy;
    w[11] = static_cast<ULONG>(adapter->rwNoDevice);
    os_spinlock* nodeLock = adapter->defaultInitiator->lock;
    os_lock(__func__, nodeLock);
    const ULONG index = adapter->sessDebugIndex;
    adapter->sessDebugIndex = (index + 1) % ISER_CLOSED_SESSION_RECORDS;
    RtlCopyMemory(adapter->closedSessions[index].words, w, sizeof(w));
    os_unlock(__func__, nodeLock);
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Session closed: id %d target %s\n",
                            static_cast<int>(session->target_id), session->target_name);
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "Closed sess info 0x%x 0x%x 0x%x 0x%x", w[0], w[1],
                            w[2], w[5]);
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x 0x%x", w[3],
                            w[4], w[6], w[7], w[8], w[9], w[10], w[11]);
}

void ReleaseSession(iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    if (session->type == ISCSI_SESSION_TYPE_NORMAL && session->target_id < ISER_MAX_TARGETS) {
        LIST_ENTRY list;
        InitializeListHead(&list);
        os_lock(__func__, connection->osock.locks[0]);
        DetachAllCommandsInLuns(session, &list);
        os_unlock(__func__, connection->osock.locks[0]);
        iscsi_scmdq_free_by_conn(&session->new_commands, connection);
        iscsi_scmdq_free_by_conn(&session->active_commands, connection);
        iscsi_scmdq_free_by_conn(&session->other_commands, connection);
        connection->osock.srbs_returned = ReturnSRBs(adapter, &list, connection->osock.close_type);
    }
    ReleaseConnection(connection);
}

namespace {

// A lost session's record waits for the watchdog's recovery rounds.
void _QueueForRecovery(iSCSIHBAExtension* adapter, plogin* record, ULONG closeType)
{
    if (closeType == QVISER_CLOSE_TYPE_MPIO_LOST) record->skipOnce = 1;
    record->limitRetry = 0;
    record->retries = 10;
    if (closeType == QVISER_CLOSE_TYPE_HOLD) {
        record->notifyFailureCount = 5;
        record->resume = 1;
    }
    os_lock(__func__, adapter->defaultInitiator->lock);
    LoginQueueAppend(&adapter->recovery_loginq, record);
    os_unlock(__func__, adapter->defaultInitiator->lock);
}

}  // namespace

void ReleaseConnection(iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    os_socket* osock = &connection->osock;
    const bool normal = session->type == ISCSI_SESSION_TYPE_NORMAL;
    plogin* record = _TakeLoginRecord(adapter, osock);
    _GiveBack(adapter, osock);
    const ULONG closeType = osock->close_type;

    LIST_ENTRY left;
    InitializeListHead(&left);
    os_lock(__func__, connection->lock);
    osock->state |= 0x80;
    if (normal && session->target_id < ISER_MAX_TARGETS) DetachAllCommandsInLuns(session, &left);
    os_unlock(__func__, connection->lock);
    // A SendTargets request ends with its connection, whose Text Response cannot come any
    // more (answered once: the request is taken from the record first).
    if (record != NULL) FailPendingSendTargets(adapter, record);

    bool answered = false;
    if (session->connections.count <= 1) {
        if (normal) {
            const ULONG reason = osock->close_reason;
            if (reason < sizeof(adapter->closeReasons) / sizeof(adapter->closeReasons[0]))
                InterlockedIncrement(&adapter->closeReasons[reason]);
            UpdateClosedSessionLog(adapter, session, osock->srbs_returned, GetLunBusyCount(session));
        }
        if (record != NULL) {
            if (record->logOff) InterlockedIncrement(&adapter->logoutMrelconn);
            // A logout that a command time-out overtook waits with its routine alone.
            answered = AnswerPendingLogout(adapter, record) != FALSE;
        }
    }
    _FreeSessionOrConnection(adapter, connection);

    if (record != NULL && !answered) {
        // Close types 0 and 1 end the session for good; so do 2 and 6 (a login that
        // failed on its data), which would otherwise leave the record and its target id
        // held with nothing to recover or free them.
        const bool retire = !normal || closeType == QVISER_CLOSE_TYPE_CLOSE || closeType == QVISER_CLOSE_TYPE_LINK_GONE ||
                            closeType == 2 || closeType == QVISER_CLOSE_TYPE_LOGIN_DATA || closeType > 6;
        if (retire) {
            if (adapter->isHibernating) {
                record->logOff = 0;
                record->logoutCallbackFn = NULL;
                // Under the node lock, as every login queue: releases run on worker threads.
                os_lock(__func__, adapter->defaultInitiator->lock);
                adapter->hiberLogins++;
                LoginQueueAppend(&adapter->hiberLoginq, record);
                os_unlock(__func__, adapter->defaultInitiator->lock);
            } else {
                FreeTargetLoginInfo(adapter, record);
            }
        } else if (closeType == QVISER_CLOSE_TYPE_BOOT_LOST) {
            // The boot receive counts towards resuming the boot disks; the record itself is
            // recovered as a held target's is (left aside, it was never logged in again
            // nor freed), its disks resumed when the recovery succeeds.
            BootRecvConnectionLost(adapter);
            if (ReadUCharAcquire(&adapter->stopAdapter))
                FreeTargetLoginInfo(adapter, record);
            else
                _QueueForRecovery(adapter, record, QVISER_CLOSE_TYPE_HOLD);
        } else if (ReadUCharAcquire(&adapter->stopAdapter)) {
            FreeTargetLoginInfo(adapter, record);
        } else {
            _QueueForRecovery(adapter, record, closeType);
        }
    }
    if (normal) ReturnSRBs(adapter, &left, closeType);
    KeSetEvent(&adapter->adapterEvent, IO_NO_INCREMENT, FALSE);
}

void DestroyFailedConnection(iscsi_connection* connection)
{
    iSCSIHBAExtension* adapter = connection->session->adapter;
    _GiveBack(adapter, &connection->osock);
    _FreeSessionOrConnection(adapter, connection);
    KeSetEvent(&adapter->adapterEvent, IO_NO_INCREMENT, FALSE);
}

void CloseConnWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    iSCSIHBAExtension* adapter = entry->extension;
    auto* connection = static_cast<iscsi_connection*>(entry->parameter1);
    QviserCloseRdmaConnection(connection);
    ReleaseSession(connection);
    PutWorkItemEntry(adapter, entry);
}

void DestroyConnWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* entry = static_cast<WorkItemEntry*>(Context);
    iSCSIHBAExtension* adapter = entry->extension;
    auto* connection = static_cast<iscsi_connection*>(entry->parameter1);
    if (connection->osock.rdma_context != NULL) QviserCloseRdmaConnection(connection);
    DestroyFailedConnection(connection);
    PutWorkItemEntry(adapter, entry);
}

void TearAllConnections(iSCSIHBAExtension* adapter)
{
    iscsi_node* node = adapter->defaultInitiator;
    if (node == NULL) return;
    bool any = false;
    os_lock(__func__, node->lock);
    for (auto* session = static_cast<iscsi_session*>(node->queues[ISCSI_NODE_QUEUE_SESSIONS].head); session != NULL;
         session = session->next) {
        if (session->target_id == ISCSI_NO_TARGET_ID) continue;
        for (iscsi_connection* connection = session->connections.head; connection != NULL;
             connection = connection->next) {
            if ((QviserSocketFlags(&connection->osock) & OS_SOCKET_CLOSE_STARTED) != 0) continue;
            if (MarkConnectionAsClosed(connection, 0, 1, QVISER_CLOSE_LINK_DOWN) == STATUS_SUCCESS) {
                qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_WARNING, "Connection closed to target %s : link down",
                                        session->target_name);
                any = true;
            }
        }
    }
    os_unlock(__func__, node->lock);
    if (any) InterlockedIncrement(&adapter->tearDown);
}
