// The close and destroy work of a connection, and the link-down tear-down.
//
// TODO(connection and session teardown): the SRBs of the session's logical units
// (DetachAllCommandsInLuns, ReturnSRBs), the closed-session log, the pending SendTargets
// answer, hibernation parking and the recovery of close types 3 to 5. Until then a
// released connection's session is freed and its login record with it.
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/session_resources.h"
#include "driver/teardown.h"
#include "driver/trace.h"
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

void ReleaseConnection(iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    os_socket* osock = &connection->osock;
    auto* record = static_cast<plogin*>(osock->login);
    osock->login = NULL;
    if (record != NULL) RemoveFromLoginQueue(adapter, record);
    _GiveBack(adapter, osock);
    const ULONG closeType = osock->close_type;
    _FreeSessionOrConnection(adapter, connection);
    // TODO(login recovery): close types 3 and 4 send the record to recovery_loginq and a
    // hibernating adapter parks it on hiberLoginq.
    if (record != NULL) {
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "record of close type %u freed", closeType);
        FreeTargetLoginInfo(adapter, record);
    }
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
    ReleaseConnection(connection);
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
