// What the iSCSI library asks of the driver when a connection ends: marking it closed,
// and the close, abort and destroy requests of its teardown.
//
// TODO(connection and session teardown): a logged-in normal session turning close type
// 0 into 4, pausing the target's LUNs (close types 4 and 5), the bus-change-pending word,
// the target id slot and session table, the bus change report, and close reason 12's
// logout handling. What is here is what login and logout need: the connection is marked
// closing once, and its last socket reference hands it to the close work.
#include "driver/iser_transport.h"
#include "driver/teardown.h"

#include "driver/trace.h"
#include "driver/work_items.h"
#include "iscsi/session.h"

NTSTATUS MarkConnectionAsClosed(iscsi_connection* connection, ULONG close_type, ULONG close_value, ULONG close_reason)
{
    iscsi_session* session = connection->session;
    os_socket* osock = &connection->osock;
    os_lock(__func__, session->state_lock);
    if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0) {
        os_unlock(__func__, session->state_lock);
        return STATUS_UNSUCCESSFUL;
    }
    osock->close_reason = close_reason;
    QviserSetSocketFlags(osock, OS_SOCKET_CLOSE_STARTED);
    osock->close_type = close_type;
    osock->close_mode = close_value;
    os_unlock(__func__, session->state_lock);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "connection %p closed: type %u reason %u",
                 static_cast<void*>(connection), close_type, close_reason);
    QviserDropSocketReference(connection);
    return STATUS_SUCCESS;
}

namespace {

void _QueueWork(iscsi_connection* connection, PIO_WORKITEM_ROUTINE routine)
{
    iSCSIHBAExtension* adapter = connection->session->adapter;
    const NTSTATUS status = AllocateAndQueueWorkItem(adapter, routine, connection, NULL);
    // TODO(connection and session teardown): retry a close that found the pool empty.
    if (!NT_SUCCESS(status))
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "no work item to close connection %p",
                     static_cast<void*>(connection));
}

}  // namespace

void AbortConnReq(iscsi_connection* connection) { _QueueWork(connection, CloseConnWorkItem); }
void CloseConnReq(iscsi_connection* connection) { _QueueWork(connection, CloseConnWorkItem); }
void SendAbortRpl(iscsi_connection* connection) { _QueueWork(connection, CloseConnWorkItem); }
void DestroyConnReq(iscsi_connection* connection) { _QueueWork(connection, DestroyConnWorkItem); }
