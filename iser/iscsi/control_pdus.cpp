#include "iscsi/control_pdus.h"

#include "iscsi/conn_keys.h"
#include "iscsi/driver_services.h"
#include "iscsi/key_def.h"
#include "iscsi/node.h"
#include "iscsi/receive.h"

#include <storport.h>

namespace {

constexpr char kSendTargetsAll[] = "SendTargets=All";  // sent with its NUL

plogin* _login_record(iscsi_connection* connection) { return static_cast<plogin*>(connection->osock.login); }

// No new request may follow a Logout Request on its connection (RFC 7143); the flag is
// set under the submission lock, which the caller holds.
bool _logging_out(iscsi_connection* connection)
{
    return (iscsi_connection_flags(connection) & ISCSI_CONNECTION_LOGGING_OUT) != 0;
}

void _set_word(iscsi_connection* connection, ULONG* word, ULONG value)
{
    os_lock(__func__, connection->lock);
    *word = value;
    os_unlock(__func__, connection->lock);
}

// Sends the PDU without a keep queue; on failure it goes back to its pool.
int _send(iscsi_connection* connection, iscsi_pdu* pdu)
{
    // An immediate request takes no CmdSN, so no ExpCmdSN ever acknowledges it, and a
    // NOP-Out answering a ping has no answer either: held until acknowledged, an idle
    // session's answers would drain the transmit pool. The transport gives it back.
    if ((pdu->bhs[ISCSI_BHS_OPCODE] & ISCSI_BHS_IMMEDIATE) != 0)
        pdu->flags |= ISCSI_PDU_RELEASE_WHEN_SENT;
    const int rv = iscsi_connection_send_pdu(connection, pdu, nullptr);
    if (rv < 0)
        iscsi_pdu_done(pdu);
    return rv;
}

// Writes a request's BHS and sends it under the lock SCSI commands are numbered with, so
// that it carries a CmdSN no command shares; a request that is not immediate uses the
// number up once sent.
int _send_request(iscsi_connection* connection, iscsi_pdu* pdu, UCHAR opcode, UCHAR flags, ULONG itt, ULONG ttt)
{
    iscsi_session* session = connection->session;
    UCHAR* bhs = pdu->bhs;
    os_lock(__func__, session->submission_lock);
    if (opcode != ISCSI_OP_LOGOUT_REQ && _logging_out(connection)) {
        os_unlock(__func__, session->submission_lock);
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_WRONG_STATE;
    }
    bhs[ISCSI_BHS_OPCODE] = opcode;
    bhs[ISCSI_BHS_FLAGS] = flags;
    iscsi_put_be24(bhs + ISCSI_BHS_DATA_LENGTH, pdu->data_length);
    iscsi_put_be32(bhs + ISCSI_BHS_ITT, itt);
    iscsi_put_be32(bhs + ISCSI_BHS_TTT, ttt);
    iscsi_put_be32(bhs + ISCSI_BHS_CMDSN, session->cmd_sn);
    iscsi_put_be32(bhs + ISCSI_BHS_EXPSTATSN, iscsi_connection_exp_stat_sn(connection));
    pdu->sequence = session->cmd_sn;
    const int rv = _send(connection, pdu);
    if (rv >= 0 && (opcode & ISCSI_BHS_IMMEDIATE) == 0)
        ++session->cmd_sn;
    os_unlock(__func__, session->submission_lock);
    return rv < 0 ? rv : 0;
}

int _send_text_request(iscsi_connection* connection, ULONG itt, ULONG ttt, bool with_text)
{
    const ULONG length = with_text ? sizeof(kSendTargetsAll) : 0;
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, length, ISCSI_PDU_POOL_TX);
    if (pdu == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    if (with_text)
        iscsi_pdu_copy_to_sglist(pdu, 0, reinterpret_cast<const UCHAR*>(kSendTargetsAll), length);
    iscsi_connection_set_flags(connection, ISCSI_CONNECTION_REQUEST_SENT);
    _set_word(connection, &connection->text_outstanding, 1);
    const int rv = _send_request(connection, pdu, ISCSI_OP_TEXT_REQ, ISCSI_BHS_FINAL, itt, ttt);
    if (rv < 0)
        _set_word(connection, &connection->text_outstanding, 0);
    return rv;
}

}  // namespace

int ii_xmt_nop_out(iscsi_connection* connection, int ping, ULONG target_transfer_tag,
                   const iscsi_sglist_entry* sglist, ULONG sg_count)
{
    iscsi_session* session = connection->session;
    ULONG total = 0;
    if (sg_count != 0) {
        if (sglist == nullptr)
            return ISCSI_ERR_REFUSED;
        for (ULONG i = 0; i < sg_count && total < connection->send_limit; ++i) {
            const ULONG room = connection->send_limit - total;
            total += sglist[i].length < room ? sglist[i].length : room;
        }
    }
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, total, ISCSI_PDU_POOL_TX);
    if (pdu == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    ULONG copied = 0;
    for (ULONG i = 0; i < sg_count && copied < total; ++i) {
        const ULONG n = sglist[i].length < total - copied ? sglist[i].length : total - copied;
        iscsi_pdu_copy_to_sglist(pdu, copied, sglist[i].address, n);
        copied += n;
    }
    // A ping takes a task tag of its own: reusing the last one handed out would give it
    // the tag of a command that may still be outstanding.
    const ULONG itt = ping ? iscsi_session_task_tag_alloc(session) : ISCSI_NO_TAG;
    const UCHAR opcode = ping ? ISCSI_OP_NOP_OUT : ISCSI_OP_NOP_OUT | ISCSI_BHS_IMMEDIATE;
    return _send_request(connection, pdu, opcode, ISCSI_BHS_FINAL, itt, target_transfer_tag);
}

int ii_rcv_nop_in(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    const UCHAR* bhs = pdu->bhs;
    const ULONG stat_sn = iscsi_get_be32(bhs + ISCSI_BHS_STATSN);
    int rv = 0;
    if (stat_sn != iscsi_connection_exp_stat_sn(connection)) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL, "ii nop-in statsn %u, exp. %u.\n",
                                stat_sn, iscsi_connection_exp_stat_sn(connection));
        rv = ISCSI_ERR_REFUSED;
    } else if (iscsi_get_be32(bhs + ISCSI_BHS_ITT) == ISCSI_NO_TAG) {
        rv = ii_xmt_nop_out(connection, 0, iscsi_get_be32(bhs + ISCSI_BHS_TTT), pdu->sglist,
                            pdu->data_length != 0 ? pdu->sg_count : 0);
        // Once the Logout Request is out the ping goes unanswered: the logout's answer
        // (or its time-out) ends the connection, not the ping.
        if (rv == ISCSI_ERR_WRONG_STATE && _logging_out(connection))
            rv = 0;
    } else {
        iscsi_connection_advance_exp_stat_sn(connection);
    }
    iscsi_pdu_done(pdu);
    return rv;
}

int iscsi_connection_kvp_init(iscsi_connection* connection, ULONG target_transfer_tag, int continuation)
{
    if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_CLOSING) != 0)
        return ISCSI_ERR_WRONG_STATE;
    iscsi_session* session = connection->session;
    const ULONG itt = continuation ? session->tag_counter : iscsi_session_task_tag_alloc(session);
    return _send_text_request(connection, itt, target_transfer_tag, !continuation);
}

int ii_rcv_text_response(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    const UCHAR* bhs = pdu->bhs;
    _set_word(connection, &connection->text_outstanding, 0);
    const ULONG stat_sn = iscsi_get_be32(bhs + ISCSI_BHS_STATSN);
    if (stat_sn != iscsi_connection_exp_stat_sn(connection))
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL,
                                "initiator conn 0x%p, text response, rcv statsn 0x%x exp. 0x%x.\n",
                                static_cast<void*>(connection), stat_sn, iscsi_connection_exp_stat_sn(connection));
    iscsi_connection_advance_exp_stat_sn(connection);
    connection->osock.text_reply_length += pdu->data_length;
    const ULONG total = connection->osock.text_reply_length;

    int rv = 0;
    if ((bhs[ISCSI_BHS_FLAGS] & ISCSI_BHS_FINAL) != 0) {
        connection->osock.text_reply_length = 0;
        ReplySendTargets(connection, total, STATUS_SUCCESS);
    } else {
        // The rest is asked for under the answer's own task tag: a session that numbered
        // other tasks meanwhile has moved its tag counter on.
        rv = (iscsi_connection_flags(connection) & ISCSI_CONNECTION_CLOSING) != 0
                 ? ISCSI_ERR_WRONG_STATE
                 : _send_text_request(connection, iscsi_get_be32(bhs + ISCSI_BHS_ITT),
                                      iscsi_get_be32(bhs + ISCSI_BHS_TTT), false);
        if (rv < 0) {
            connection->osock.text_reply_length = 0;
            ReplySendTargets(connection, total, STATUS_UNSUCCESSFUL);
        }
    }
    if (connection->login_text != nullptr) {
        os_free(__func__, connection->login_text);
        connection->login_text = nullptr;
    }
    if (connection->rx_pdu == pdu)
        connection->rx_pdu = nullptr;
    iscsi_pdu_done(pdu);
    return rv;
}

int ii_xmt_tmf_request(iscsi_connection* connection, iscsi_scsi_command* command, UCHAR function, UCHAR lun,
                       ULONG referenced_task_tag, ULONG ref_cmd_sn)
{
    iscsi_session* session = connection->session;
    if (_logging_out(connection))
        return ISCSI_ERR_WRONG_STATE;
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, 0, ISCSI_PDU_POOL_TX);
    if (pdu == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    pdu->sequence = session->cmd_sn;
    const ULONG itt = iscsi_session_task_tag_alloc(session);
    if (itt == ISCSI_NO_TAG) {
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_NO_TASK_TAG;
    }
    // Numbered and marked before it is queued: a lookup on another processor sees it
    // whole, and only a Task Management Function Response names it. Its tag is
    // foreseeable, so a response may end (and free) it before the send returns: the
    // sender's hold keeps it allocated until the sender is done with it.
    command->itt = itt;
    command->kind = ISCSI_SCMD_KIND_TASK_MANAGEMENT;
    iscsi_scsi_command_hold(command);
    iscsi_scmdq_enqueue(&session->active_commands, command);
    UCHAR* bhs = pdu->bhs;
    bhs[ISCSI_BHS_OPCODE] = ISCSI_OP_TMF_REQ | ISCSI_BHS_IMMEDIATE;
    bhs[ISCSI_BHS_FLAGS] = static_cast<UCHAR>(ISCSI_BHS_FINAL | (function & 0x7f));
    bhs[ISCSI_BHS_LUN + 1] = lun;
    iscsi_put_be32(bhs + ISCSI_BHS_ITT, itt);
    iscsi_put_be32(bhs + ISCSI_BHS_TTT, referenced_task_tag);
    iscsi_put_be32(bhs + ISCSI_BHS_CMDSN, command->cmd_sn);
    iscsi_put_be32(bhs + ISCSI_BHS_EXPSTATSN, iscsi_connection_exp_stat_sn(connection));
    iscsi_put_be32(bhs + ISCSI_BHS_MAXCMDSN, ref_cmd_sn);
    int rv = _send(connection, pdu);
    if (rv < 0) {
        // A response that took its status first has ended it through its completion:
        // the request counts as answered, and the caller must not end it again.
        if (iscsi_scsi_command_take_status(command))
            iscsi_scmdq_remove(&session->active_commands, command);
        else
            rv = 0;
    }
    iscsi_scsi_command_release(command);
    return rv;
}

int ii_rcv_tmf_response(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    // Only a task management request: a SCSI command with this tag is not this
    // response's to end. Held, and ended once, as a SCSI Response ends its command.
    iscsi_scsi_command* command = iscsi_scmdq_find_held(
        &connection->session->active_commands, iscsi_get_be32(pdu->bhs + ISCSI_BHS_ITT), ISCSI_SCMD_KIND_TASK_MANAGEMENT);
    const bool taken = command != nullptr && iscsi_scsi_command_take_status(command);
    if (taken) {
        iscsi_connection_advance_exp_stat_sn(connection);
        command->response = pdu->bhs[ISCSI_BHS_BYTE2];
        command->flags |= ISCSI_SCMD_STATUS;
    }
    iscsi_pdu_done(pdu);
    if (taken)
        iscsi_initiator_scsi_command_done(command);
    if (command != nullptr)
        iscsi_scsi_command_release(command);
    return 0;
}

int ii_xmt_logout_request(iscsi_connection* connection, UCHAR reason)
{
    iscsi_session* session = connection->session;
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, 0, ISCSI_PDU_POOL_TX);
    if (pdu == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    // A tag of its own, never one a command may still hold.
    const ULONG itt = iscsi_session_task_tag_alloc(session);
    // Marked under the session lock a lost connection's close decides under whether the
    // session is held for recovery: a session whose logout was asked ends instead.
    os_lock(__func__, session->lock);
    iscsi_connection_set_state(connection, ISCSI_CONN_STATE_LOGOUT);
    os_unlock(__func__, session->lock);
    // The CID, when the reason names a connection, is the first half of the word the
    // other requests carry their target transfer tag in; the second half is reserved.
    const ULONG cid = reason != ISCSI_LOGOUT_CLOSE_SESSION ? static_cast<ULONG>(connection->cid) << 16 : 0;
    iscsi_connection_set_flags(connection, ISCSI_CONNECTION_REQUEST_SENT);
    // No new command may follow a Logout Request on its connection: marked under the
    // lock commands are numbered and sent with, so that every command sent before goes
    // ahead of the request and none after it.
    os_lock(__func__, session->submission_lock);
    iscsi_connection_set_flags(connection, ISCSI_CONNECTION_LOGGING_OUT);
    os_unlock(__func__, session->submission_lock);
    // The word stays set until the Logout Response clears it: the watchdog times the
    // logout by it.
    _set_word(connection, &connection->logout_outstanding, 1);
    return _send_request(connection, pdu, ISCSI_OP_LOGOUT_REQ, static_cast<UCHAR>(ISCSI_BHS_FINAL | (reason & 0x7f)),
                         itt, cid);
}

int ii_rcv_logout_response(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    _set_word(connection, &connection->logout_outstanding, 0);
    iscsi_session* session = connection->session;
    if (session->adapter != nullptr)
        InterlockedIncrement(&session->adapter->gracefulLogOut);
    // The routine and its request are read under the node lock, where the driver's
    // time-out of the request withdraws both and the connection's release takes the
    // record; the routine takes the request itself before it answers it.
    iscsi_node* node = session->node;
    if (node != nullptr)
        os_lock(__func__, node->lock);
    plogin* login = _login_record(connection);
    void (*callback)(iscsi_connection*, PVOID) = nullptr;
    PVOID request = nullptr;
    if (login != nullptr) {
        login->logOff = 0;
        callback = login->logoutCallbackFn;
        login->logoutCallbackFn = nullptr;
        request = login->wmiRequestContext;
    }
    if (node != nullptr)
        os_unlock(__func__, node->lock);
    if (callback != nullptr)
        callback(connection, request);
    if (iscsi_connection_clear_flags(connection, ISCSI_CONNECTION_LOGOUT_REQUESTED) != 0)
        iscsi_connection_set_flags(connection, ISCSI_CONNECTION_CLOSING);
    iscsi_pdu_done(pdu);
    return 0;
}

int ii_rcv_async_message(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    iscsi_session* session = connection->session;
    const UCHAR* bhs = pdu->bhs;
    const ULONG stat_sn = iscsi_get_be32(bhs + ISCSI_BHS_STATSN);
    const UCHAR event = bhs[36];
    const UCHAR vcode = bhs[37];
    plogin* login = _login_record(connection);
    qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL,
                            "Async event %x:%x:%x:%x%x target name %s target id %d", event, vcode,
                            iscsi_get_be16(bhs + 38), iscsi_get_be16(bhs + 40), iscsi_get_be16(bhs + 42),
                            login != nullptr ? login->TargetName : "", session->target_id);
    int rv = 0;
    if (session->target_id == ISCSI_NO_TARGET_ID) {
        // No target to act for, but the status number is still consumed: leaving
        // ExpStatSN behind would fail the next NOP-In's check and drop the connection.
        if (stat_sn == iscsi_connection_exp_stat_sn(connection))
            iscsi_connection_advance_exp_stat_sn(connection);
        iscsi_pdu_done(pdu);
        return 0;
    }
    iscsi_pdu_done(pdu);
    if (stat_sn != iscsi_connection_exp_stat_sn(connection)) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR, "%s statsn %u, exp. %u.\n",
                                "ii_rcv_async_message", stat_sn, iscsi_connection_exp_stat_sn(connection));
        return ISCSI_ERR_REFUSED;
    }
    iscsi_connection_advance_exp_stat_sn(connection);
    switch (event) {
    case 0:
        StorPortNotification(BusChangeDetected, session->adapter);
        break;
    case 1:
    case 4:
        break;
    case 2:
    case 3:
    case 5: {
        iSCSIHBAExtension* adapter = session->adapter;
        ULONG close_type = 4;
        if (adapter != nullptr && login != nullptr && adapter->bootLogin == login)
            close_type = 5;
        else if (login != nullptr && login->MPIO)
            close_type = 3;
        constexpr ULONG kCloseValue = 1;
        constexpr ULONG kCloseReasonAsyncEvent = 2;
        os_spinlock* node_lock =
            adapter != nullptr && adapter->defaultInitiator != nullptr ? adapter->defaultInitiator->lock : nullptr;
        if (node_lock != nullptr)
            os_lock(__func__, node_lock);
        MarkConnectionAsClosed(connection, close_type, kCloseValue, kCloseReasonAsyncEvent);
        if (node_lock != nullptr)
            os_unlock(__func__, node_lock);
        break;
    }
    default:
        rv = ISCSI_ERR_REFUSED;
        break;
    }
    return rv;
}

int ii_rcv_reject(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    const UCHAR* bhs = pdu->bhs;
    const ULONG stat_sn = iscsi_get_be32(bhs + ISCSI_BHS_STATSN);
    if (stat_sn != iscsi_connection_exp_stat_sn(connection))
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL, "ii reject statsn %u, exp. %u.\n",
                                stat_sn, iscsi_connection_exp_stat_sn(connection));
    else
        iscsi_connection_advance_exp_stat_sn(connection);
    if (pdu->data_length != 0)
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL, "targetid %d, reject reason %d\n",
                                connection->session->target_id, bhs[ISCSI_BHS_BYTE2]);
    else
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL, "ii reject, no data.\n");
    iscsi_pdu_done(pdu);
    return 0;
}

void iscsi_connection_terminate(iscsi_connection* connection)
{
    iscsi_connection_set_state(connection, ISCSI_CONN_STATE_TERMINATED);
    if (iscsi_connection_clear_flags(connection, ISCSI_CONNECTION_LOGIN_ACTIVE) != 0) {
        iscsi_node* node = connection->session != nullptr ? connection->session->node : nullptr;
        if (node != nullptr && node->login_counter != nullptr)
            InterlockedDecrement(node->login_counter);
    }
    if (connection->timer != nullptr) {
        iscsi_timer_release(connection->timer);
        connection->timer = nullptr;
    }
    if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_DRIVER_KEEPS) == 0) {
        iscsi_connection_close(connection);
        iscsi_connection_destroy(connection);
    }
}
