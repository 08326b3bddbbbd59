// The end of a login attempt, the PDUs the transport receives, and the non-SCSI requests
// the driver queues on a connection.
#include "driver/iser_transport.h"
#include "driver/login.h"
#include "driver/teardown.h"
#include "driver/trace.h"
#include "driver/wmi_methods.h"
#include "iscsi/control_pdus.h"
#include "iscsi/login.h"
#include "iscsi/node.h"
#include "iscsi/receive.h"

ULONG LoginStatusFromResult(int result)
{
    switch (result) {
    case ISCSI_ERR_NO_MEMORY:
        return LOGIN_STATUS_NO_RESOURCES;
    case ISCSI_LOGIN_AUTHZ_FAILED:
        return LOGIN_STATUS_AUTHZ_FAILED;
    case ISCSI_LOGIN_TARGET_NOT_FOUND:
        return LOGIN_STATUS_TARGET_NOT_FOUND;
    case ISCSI_LOGIN_STAGE_MISMATCH:
        return LOGIN_STATUS_STAGE_MISMATCH;
    case ISCSI_LOGIN_AUTH_FAILED:
        return LOGIN_STATUS_AUTH_FAILED;
    case ISCSI_LOGIN_INITIATOR_ERROR:
        return LOGIN_STATUS_INITIATOR_ERROR;
    case ISCSI_LOGIN_TARGET_ERROR:
        return LOGIN_STATUS_TARGET_ERROR;
    default:
        return LOGIN_STATUS_PROTOCOL_ERROR;
    }
}

void LoginComplete(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status)
{
    if (record == NULL) {
        QVISER_TRACE(TRACE_LEVEL_WARNING, QVISER_TRACE_DRIVER, "login status %u without a record", status);
        return;
    }
    // The boot record ends like any other: its routine decides, and the attempt's socket
    // reference, a failed record and its queue places are given back here as for every
    // record (kept, they held the connection and the process queue for good).
    if (connection == NULL) connection = record->scratch1;
    record->scratch1 = NULL;
    record->scratch2 = 0;
    if (status != LOGIN_STATUS_SUCCESS) InterlockedIncrement(&adapter->LoginFailures);
    const BOOLEAN finished = record->loginCallbackFn(adapter, connection, record, status);
    if (connection != NULL) {
        os_socket* osock = &connection->osock;
        // Written under the locks their readers hold: a peer's disconnect and a close read
        // the record under the node lock, and the watchdog and the close read the login
        // word under the socket's lock. No caller holds either here (the completion
        // routines take the node lock themselves).
        if (finished) {
            os_spinlock* nodeLock = adapter->defaultInitiator->lock;
            os_lock(__func__, nodeLock);
            osock->login = NULL;
            os_unlock(__func__, nodeLock);
        }
        if (status == LOGIN_STATUS_SUCCESS) {
            os_lock(__func__, osock->locks[0]);
            osock->login_word |= OS_SOCKET_LOGGED_IN;
            os_unlock(__func__, osock->locks[0]);
        }
        // The attempt's reference; the connection keeps its own.
        QviserDropSocketReference(connection);
    }
    if (finished) {
        // A finished record is freed: it must be on no queue then, whether or not its
        // routine took it off the process queue.
        RemoveFromProcessLoginQ(adapter, record);
        RemoveFromLoginQueue(adapter, record);
        if (!AnswerPendingLogout(adapter, record)) FreeTargetLoginInfo(adapter, record);
    }
    ProcessLoginPendingQueue(adapter);
}

int CreateNonDdpIscsiPdu(iscsi_connection* connection, const UCHAR* bhs, const UCHAR* data, ULONG dataLength,
                         iscsi_scsi_command* command)
{
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    os_socket* osock = &connection->osock;
    const UCHAR opcode = bhs[0] & ISCSI_BHS_OPCODE_MASK;
    connection->isock.rx_connection = connection;
    iscsi_pdu* pdu = NULL;
    int rv = os_sock_read_pdus_nic(&connection->isock, bhs, ISCSI_BHS_SIZE, data, dataLength, &pdu);
    // One message is one whole PDU: one the feed still waits on is shorter than its
    // header says.
    if (rv >= 0 && connection->rx_pdu != NULL) rv = ISCSI_ERR_REFUSED;
    if (rv < 0 && connection->rx_pdu != NULL) {
        iscsi_pdu_done(connection->rx_pdu);
        connection->rx_pdu = NULL;
    }
    if (rv >= 0) {
        // A Data-In matched its command (and holds it) while its header was read.
        if (command != NULL) pdu->command = command;
        if (opcode == ISCSI_OP_TEXT_RSP) CopySendTargetsText(connection, pdu);
        rv = ii_pdu_dispatch(connection, pdu);
        if (rv == ISCSI_LOGIN_REDIRECTED) return rv;
        if (rv >= 0) {
            if (opcode == ISCSI_OP_LOGIN_RSP && (iscsi_connection_flags(connection) & ISCSI_CONNECTION_LOGIN_ACTIVE) == 0) {
                os_lock(__func__, osock->locks[0]);
                const bool inProgress = (osock->login_word & OS_SOCKET_LOGIN_IN_PROGRESS) != 0;
                osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
                os_unlock(__func__, osock->locks[0]);
                if (inProgress) LoginComplete(adapter, connection, static_cast<plogin*>(osock->login), 0);
            } else if (opcode == ISCSI_OP_LOGOUT_RSP && osock->login == NULL) {
                // No record to carry the logout's routine: the session ends here.
                ISCSILogOutComplete(connection, NULL);
            }
            return rv;
        }
    }
    if (rv == ISCSI_ERR_REJECT_RECEIVED) {
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "%02x %02x %02x %02x %02x %02x %02x %02x",
                                bhs[0], bhs[1], bhs[2], bhs[3], bhs[4], bhs[5], bhs[6], bhs[7]);
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_INFORMATIONAL, "%02x %02x %02x %02x %02x %02x %02x %02x",
                                bhs[8], bhs[9], bhs[10], bhs[11], bhs[12], bhs[13], bhs[14], bhs[15]);
    }
    os_lock(__func__, osock->locks[0]);
    osock->last_login_result = rv;
    const bool inProgress = (osock->login_word & OS_SOCKET_LOGIN_IN_PROGRESS) != 0;
    osock->login_word &= ~OS_SOCKET_LOGIN_IN_PROGRESS;
    os_unlock(__func__, osock->locks[0]);
    qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "login retval %d\n", rv);
    // Held across the login's end: a recovery login that is retried hands the connection
    // to its destruction (and the close below is then refused), which must not free it
    // while this path still uses it.
    if (inProgress) {
        InterlockedIncrement(&osock->references);
        LoginComplete(adapter, connection, static_cast<plogin*>(osock->login), LoginStatusFromResult(rv));
    }
    iscsi_node* node = adapter->defaultInitiator;
    os_lock(__func__, node->lock);
    const NTSTATUS closed =
        MarkConnectionAsClosed(connection, rv == ISCSI_ERR_TOO_MUCH_DATA ? 6 : 0, 1, QVISER_CLOSE_LOGIN_FAILURE);
    os_unlock(__func__, node->lock);
    if (closed == STATUS_SUCCESS)
        qviscsi_write_event_log(adapter->FDO, ISCSI_EVENT_ERROR, "Connection closed: iSCSI Login failure to target %s",
                                session->target_name);
    if (inProgress) QviserDropSocketReference(connection);
    return rv;
}

NTSTATUS QueueISCSICommand(ULONG type, iscsi_connection* connection, void (*completion)(iscsi_connection*, PVOID),
                           PVOID context)
{
    iscsi_session* session = connection->session;
    os_socket* osock = &connection->osock;
    os_lock(__func__, session->state_lock);
    if ((QviserSocketFlags(osock) & OS_SOCKET_CLOSE_STARTED) != 0) {
        os_unlock(__func__, session->state_lock);
        return STATUS_UNSUCCESSFUL;
    }
    InterlockedIncrement(&osock->references);
    os_unlock(__func__, session->state_lock);
    int rv = 0;
    switch (type) {
    case ISCSI_COMMAND_LOGIN:
        rv = ii_xmt_login_request(connection, NULL);
        break;
    case ISCSI_COMMAND_LOGOUT: {
        // The routine, its request and the logout mark are set under the node lock, where
        // the Logout Response takes them, a time-out of the request withdraws them and the
        // connection's release takes the record.
        os_spinlock* nodeLock = session->adapter->defaultInitiator->lock;
        os_lock(__func__, nodeLock);
        auto* record = static_cast<plogin*>(osock->login);
        bool answerNow = false;
        if (record != NULL) {
            if (record->disconnected) {
                record->disconnected = 0;
                record->logoutCallbackFn = NULL;
                answerNow = true;
            } else {
                // The request (with its ticket) waits with the record already: its caller
                // left it there under this lock. A logout for no request (the adapter's
                // stop) leaves a SendTargets waiting there for its answer or the release.
                record->logoutCallbackFn = completion;
                record->logOff = 1;
            }
        }
        os_unlock(__func__, nodeLock);
        if (answerNow) {
            if (completion != NULL) completion(connection, context);
            break;
        }
        rv = ii_xmt_logout_request(connection, ISCSI_LOGOUT_CLOSE_SESSION);
        break;
    }
    case ISCSI_COMMAND_SEND_TARGETS:
        // The answer waits with the login record (its WMI request); the watchdog counts
        // the exchange from here.
        rv = iscsi_connection_kvp_init(connection, ISCSI_NO_TAG, 0);
        if (rv >= 0) {
            os_lock(__func__, connection->lock);
            connection->text_outstanding = 1;
            os_unlock(__func__, connection->lock);
        }
        break;
    default:
        rv = -1;
        break;
    }
    QviserDropSocketReference(connection);
    return rv < 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

void ISCSILogOutComplete(iscsi_connection* connection, PVOID context)
{
    UNREFERENCED_PARAMETER(context);
    iscsi_session* session = connection->session;
    iSCSIHBAExtension* adapter = session->adapter;
    os_lock(__func__, adapter->defaultInitiator->lock);
    const NTSTATUS status = MarkConnectionAsClosed(connection, 0, 2, QVISER_CLOSE_LOGOUT);
    os_unlock(__func__, adapter->defaultInitiator->lock);
    if (status == STATUS_SUCCESS && session->type == ISCSI_SESSION_TYPE_NORMAL)
        InterlockedIncrement(&adapter->LogoutNormals);
}

NTSTATUS CloseISCSIConnection(iscsi_connection* connection)
{
    return QueueISCSICommand(ISCSI_COMMAND_LOGOUT, connection, ISCSILogOutComplete, NULL);
}
