// What the iSCSI library asks of the driver when a connection ends: marking it closed,
// and the close, abort and destroy requests of its teardown.
#include "driver/iser_transport.h"
#include "driver/teardown.h"

#include "driver/logical_units.h"
#include "driver/task_management.h"
#include "driver/login.h"
#include "driver/trace.h"
#include "driver/work_items.h"
#include "iscsi/session.h"

NTSTATUS MarkConnectionAsClosed(iscsi_connection* connection, ULONG close_type, ULONG close_value, ULONG close_reason)
{
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    os_socket* osock = &connection->osock;
    const bool normal = session->type == ISCSI_SESSION_TYPE_NORMAL;
    // The session lock is the one the SCSI path checks the closing flag under before it
    // takes a socket reference: a command is either refused or found by the release.
    os_lock(__func__, session->lock);
    // The login word is changed under the socket's lock (a login ending on the receive
    // path marks it as this runs); that lock is taken inside the session lock only.
    os_lock(__func__, osock->locks[0]);
    const bool loggedIn = (osock->login_word & OS_SOCKET_LOGGED_IN) != 0;
    os_unlock(__func__, osock->locks[0]);
    // A session lost while logged in is held and recovered; one that logged out (its
    // Logout Request sent) ended as asked and is not logged in again.
    if (normal && loggedIn && close_type == QVISER_CLOSE_TYPE_CLOSE &&
        !ReadUCharAcquire(&adapter->stopAdapter) && iscsi_connection_state(connection) != ISCSI_CONN_STATE_LOGOUT)
        close_type = QVISER_CLOSE_TYPE_HOLD;
    if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0) {
        os_unlock(__func__, session->lock);
        return STATUS_UNSUCCESSFUL;
    }
    osock->close_reason = close_reason;
    const UCHAR id = session->target_id;
    const bool bound = id < ISER_MAX_TARGETS;
    if (normal && bound) {
        if (close_type == QVISER_CLOSE_TYPE_HOLD || close_type == QVISER_CLOSE_TYPE_BOOT_LOST) {
            WriteUCharRelease(&adapter->targetBusy[id], 1);
            QvStorPortPauseDevice(adapter, id,
                                  close_type == QVISER_CLOSE_TYPE_HOLD ? adapter->MaxRequestHoldTime : 130);
        } else {
            InterlockedExchange(reinterpret_cast<volatile LONG*>(&adapter->busChangePending[id]), 1);
        }
    }
    QviserSetSocketFlags(osock, OS_SOCKET_CLOSE_STARTED);
    osock->close_type = close_type;
    osock->close_mode = close_value;
    if (bound) {
        os_lock(__func__, &adapter->targetIdLock);
        adapter->targetIdSlots[id].flags &= static_cast<USHORT>(~TARGET_ID_LOGIN_ACTIVE);
        os_unlock(__func__, &adapter->targetIdLock);
        if (normal && SessionOfTarget(adapter, id) == session) {
            SetSessionOfTarget(adapter, id, NULL);
            bool any = false;
            for (ULONG t = 0; t < ISER_MAX_TARGETS && !any; t++) any = SessionOfTarget(adapter, t) != NULL;
            if (!any) WriteUCharRelease(&adapter->activeSessions, 0);
        }
    }
    os_unlock(__func__, session->lock);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "connection %p closed: type %u reason %u",
                 static_cast<void*>(connection), close_type, close_reason);
    if (normal && bound && close_type != QVISER_CLOSE_TYPE_HOLD && close_type != QVISER_CLOSE_TYPE_BOOT_LOST) {
        if (CheckAndNotifyBusChange(adapter, id, NULL) != 0) InterlockedIncrement(&adapter->noDev3);
    }
    EndTmfsOfClosingConnection(session);
    auto* record = static_cast<plogin*>(osock->login);
    if (close_reason == QVISER_CLOSE_COMMAND_TIMEOUT && record != NULL && record->logOff) {
        // The logout that waited on this session is answered by the release. The record's
        // login routine stays: the recovery login of this record calls it.
        record->logOff = 0;
    }
    QviserDropSocketReference(connection);
    return STATUS_SUCCESS;
}

void MarkConnectionForDestruction(iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    os_socket* osock = &connection->osock;
    // The attempt still holds its reference: the last one is not dropped before the
    // destroy flag is set.
    os_lock(__func__, session->lock);
    osock->destroy = 1;
    const bool first = (QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) == 0;
    if (first) QviserSetSocketFlags(osock, OS_SOCKET_CLOSE_STARTED);
    os_unlock(__func__, session->lock);
    if (first) QviserDropSocketReference(connection);
}

namespace {

void _QueueWork(iscsi_connection* connection, PIO_WORKITEM_ROUTINE routine)
{
    QueueConnectionWorkItem(connection->session->adapter, &connection->osock, routine);
}

}  // namespace

void AbortConnReq(iscsi_connection* connection) { _QueueWork(connection, CloseConnWorkItem); }
void CloseConnReq(iscsi_connection* connection) { _QueueWork(connection, CloseConnWorkItem); }
void SendAbortRpl(iscsi_connection* connection) { _QueueWork(connection, CloseConnWorkItem); }
void DestroyConnReq(iscsi_connection* connection) { _QueueWork(connection, DestroyConnWorkItem); }
