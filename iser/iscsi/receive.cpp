#include "iscsi/receive.h"

#include "iscsi/control_pdus.h"
#include "iscsi/driver_services.h"
#include "iscsi/key_def.h"
#include "iscsi/node.h"
#include "iscsi/scsi_command.h"
#include "iscsi/login.h"

namespace {

bool _target_opcode(UCHAR opcode)
{
    return (opcode >= ISCSI_OP_NOP_IN && opcode <= ISCSI_OP_LOGOUT_RSP) || opcode == ISCSI_OP_R2T ||
           opcode == ISCSI_OP_ASYNC_MSG || opcode >= 0x3c;
}

// The active SCSI command with this ITT, held: a reset's clean-up on another processor
// may end it while this path still uses it, and it stays allocated until released.
iscsi_scsi_command* _find_active(iscsi_session* session, ULONG itt)
{
    return iscsi_scmdq_find_held(&session->active_commands, itt, ISCSI_SCMD_KIND_SCSI);
}

// Copies `length` bytes of the PDU's data segment from `offset` out of its sglist.
ULONG _copy_out(const iscsi_pdu* pdu, ULONG offset, UCHAR* to, ULONG length)
{
    ULONG copied = 0;
    ULONG start = 0;
    for (ULONG i = 0; i < pdu->sg_count && copied < length; ++i) {
        const iscsi_sglist_entry& entry = pdu->sglist[i];
        const ULONG end = start + entry.length;
        if (offset + copied < end) {
            const ULONG inner = offset + copied - start;
            ULONG n = entry.length - inner;
            if (n > length - copied)
                n = length - copied;
            RtlCopyMemory(to + copied, entry.address + inner, n);
            copied += n;
        }
        start = end;
    }
    return copied;
}

}  // namespace

int ii_pdu_dispatch(iscsi_connection* connection, iscsi_pdu* pdu)
{
    iscsi_session* session = connection->session;
    const bool logged_in = session != nullptr && (session->flags & ISCSI_SESSION_LOGGED_IN) != 0;
    const UCHAR opcode = pdu->bhs[ISCSI_BHS_OPCODE] & ISCSI_BHS_OPCODE_MASK;
    pdu->position = 0;

    if ((pdu->flags & ISCSI_PDU_HEADER_DIGEST_ERROR) != 0) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR,
                                "conn 0x%p, pdu 0x%p, header digest error, reset.\n", static_cast<void*>(connection),
                                static_cast<void*>(pdu));
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_REFUSED;
    }
    if ((pdu->flags & ISCSI_PDU_DATA_DIGEST_ERROR) != 0) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR,
                                "conn 0x%p, pdu 0x%p, data digest error, reset.\n", static_cast<void*>(connection),
                                static_cast<void*>(pdu));
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_REFUSED;
    }
    if (!_target_opcode(opcode)) {
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_REFUSED;
    }
    if (iscsi_connection_state(connection) < ISCSI_CONN_STATE_FULL_FEATURE && opcode != ISCSI_OP_LOGIN_RSP) {
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_WRONG_STATE;
    }
    // Once the login is over a Login Response answers nothing: taken, it would move
    // ExpStatSN and the window and send a Login Request in the full feature phase.
    if (iscsi_connection_state(connection) >= ISCSI_CONN_STATE_FULL_FEATURE && opcode == ISCSI_OP_LOGIN_RSP) {
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_REFUSED;
    }
    ULONG exp_cmd_sn = 0;
    ULONG max_cmd_sn = 0;
    if (logged_in) {
        exp_cmd_sn = iscsi_get_be32(pdu->bhs + ISCSI_BHS_EXPCMDSN);
        max_cmd_sn = iscsi_get_be32(pdu->bhs + ISCSI_BHS_MAXCMDSN);
    }

    int rv;
    switch (opcode) {
    case ISCSI_OP_NOP_IN:
        rv = ii_rcv_nop_in(pdu);
        break;
    case ISCSI_OP_SCSI_RSP:
        rv = ii_rcv_scsi_response(pdu);
        break;
    case ISCSI_OP_TMF_RSP:
        rv = ii_rcv_tmf_response(pdu);
        break;
    case ISCSI_OP_LOGIN_RSP:
        rv = ii_rcv_login_response(pdu);
        break;
    case ISCSI_OP_TEXT_RSP:
        rv = ii_rcv_text_response(pdu);
        break;
    case ISCSI_OP_SCSI_DATA_IN:
        rv = ii_rcv_scsi_data_in(pdu);
        break;
    case ISCSI_OP_LOGOUT_RSP:
        rv = ii_rcv_logout_response(pdu);
        break;
    case ISCSI_OP_R2T:
        rv = ii_rcv_ready_to_transfer(pdu);
        break;
    case ISCSI_OP_ASYNC_MSG:
        rv = ii_rcv_async_message(pdu);
        break;
    case ISCSI_OP_REJECT:
        ii_rcv_reject(pdu);
        rv = ISCSI_ERR_REJECT_RECEIVED;
        break;
    default:  // vendor-specific
        iscsi_pdu_done(pdu);
        rv = ISCSI_ERR_REFUSED;
        break;
    }

    if (logged_in) {
        // Under the lock the sender numbers commands with: it reads the window there.
        // Requests are numbered and handed to the transport under that lock, and the
        // number is used up once sent: an ExpCmdSN past the next CmdSN would acknowledge
        // one still being sent, or whose send failed, and free it under its sender.
        os_lock(__func__, session->submission_lock);
        const bool acknowledged =
            iscsi_sn_after(exp_cmd_sn, session->exp_cmd_sn) && !iscsi_sn_after(exp_cmd_sn, session->cmd_sn);
        if (acknowledged)
            session->exp_cmd_sn = exp_cmd_sn;
        if (iscsi_sn_after(max_cmd_sn, session->max_cmd_sn))
            session->max_cmd_sn = max_cmd_sn;
        os_unlock(__func__, session->submission_lock);
        // ExpCmdSN acknowledges every request numbered before it: the control requests
        // held since their send (a text request, a logout, a ping) go back to the pool.
        // Nothing else would free a Discovery session's, which gets no SCSI response.
        if (acknowledged)
            iscsi_connection_clean_sentq(connection, exp_cmd_sn);
    }
    return rv;
}

int iscsi_initiator_pdu_data_in_bhs_rcv(iscsi_pdu* pdu)
{
    if (pdu->command != nullptr)
        return 0;
    iscsi_connection* connection = pdu->connection;
    const UCHAR* bhs = pdu->bhs;
    const ULONG itt = iscsi_get_be32(bhs + ISCSI_BHS_ITT);
    iscsi_scsi_command* command = _find_active(connection->session, itt);
    if (command == nullptr) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv scsi data in with invalid itt 0x%x.\n", itt);
        return ISCSI_ERR_REFUSED;
    }
    // From here the PDU holds the command: its return to the pool lets go of it.
    pdu->command = command;
    pdu->flags |= ISCSI_PDU_COMMAND_HELD;
    if ((command->flags & ISCSI_SCMD_WRITE) != 0) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv scsi data in for write, itt 0x%x.\n", itt);
        return ISCSI_ERR_REFUSED;
    }
    // Data after the status: the command is ending (or ended) and its buffer is going back
    // to its owner; nothing may land in it any more.
    if (iscsi_scsi_command_answered(command)) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv scsi data in after status, itt 0x%x.\n", itt);
        return ISCSI_ERR_REFUSED;
    }
    const ULONG data_sn = iscsi_get_be32(bhs + ISCSI_BHS_DATASN);
    if (data_sn != command->next_data_sn) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv scsi data in datasn %u, exp. %u.\n", data_sn, command->next_data_sn);
        return ISCSI_ERR_REFUSED;
    }
    const ULONG offset = iscsi_get_be32(bhs + ISCSI_BHS_BUFFER_OFFSET);
    if (offset != command->next_offset) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv scsi data in offset 0x%x, exp. 0x%x.\n", offset, command->next_offset);
        return ISCSI_ERR_REFUSED;
    }
    // The data lands straight in the command's buffer: never past its end, whatever
    // the header claims.
    if (pdu->data_length > command->expected_length - offset) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR, "More data received than expected\n");
        return ISCSI_ERR_TOO_MUCH_DATA;
    }
    ++command->next_data_sn;
    command->next_offset += pdu->data_length;
    return iscsi_pdu_set_data_sglist(pdu, offset, command->sglist, command->sg_count);
}

void iscsi_initiator_scsi_command_done(iscsi_scsi_command* command)
{
    command->state = ISCSI_SCMD_STATE_COMPLETED;
    // A target may answer before the sender has handed over the command's last PDU: the
    // completion (which frees the command and gives its buffer back) is the sender's to
    // run once it is done with both.
    os_lock(__func__, command->lock);
    const bool sending = command->senders != 0;
    if (sending)
        command->completion_deferred = 1;
    os_unlock(__func__, command->lock);
    if (!sending && command->completion != nullptr)
        command->completion(command->completion_context, command->connection);
}

void ii_scsi_response_residual(iscsi_scsi_command* command, iscsi_pdu* pdu)
{
    const UCHAR* bhs = pdu->bhs;
    const UCHAR flags = bhs[ISCSI_BHS_FLAGS];
    // What of a read's data never arrived: there its buffer holds what it held before.
    const ULONG missing =
        (command->flags & (ISCSI_SCMD_READ | ISCSI_SCMD_WRITE)) == ISCSI_SCMD_READ ? command->remaining : 0;
    bool recorded = false;
    if ((flags & 0x02) != 0) {
        command->flags |= ISCSI_SCMD_UNDERFLOW;
        command->residual = iscsi_get_be32(bhs + ISCSI_BHS_RESIDUAL);
        command->remaining -= command->residual < command->remaining ? command->residual : command->remaining;
        recorded = true;
    } else if ((flags & 0x04) != 0) {
        command->flags |= ISCSI_SCMD_OVERFLOW;
        command->residual = iscsi_get_be32(bhs + ISCSI_BHS_RESIDUAL);
        recorded = true;
    }
    if ((bhs[ISCSI_BHS_OPCODE] & ISCSI_BHS_OPCODE_MASK) == ISCSI_OP_SCSI_RSP && (flags & 0x18) != 0) {
        command->flags |= (flags & 0x10) != 0 ? ISCSI_SCMD_BIDI_OVERFLOW : ISCSI_SCMD_BIDI_UNDERFLOW;
        command->residual = iscsi_get_be32(bhs + ISCSI_BHS_RESIDUAL);
        recorded = true;
    }
    if (command->remaining != 0 && !recorded) {
        command->flags |= ISCSI_SCMD_UNDERFLOW;
        command->residual = command->remaining;
        command->remaining = 0;
    }
    // A target that reports a smaller residual than the data it left out of a read (or an
    // overflow) would have the caller take those stale bytes for data read: the residual
    // covers at least what did not arrive. A larger one the target reports stands.
    if (missing != 0 && ((command->flags & ISCSI_SCMD_UNDERFLOW) == 0 || command->residual < missing)) {
        command->flags |= ISCSI_SCMD_UNDERFLOW;
        command->residual = missing;
        command->remaining = 0;
    }
    // The sent queue changes under its lock on the send path of any processor: no look at
    // it here, the clean takes the lock and copes with an empty queue.
    iscsi_connection* connection = command->connection;
    if (connection != nullptr)
        iscsi_connection_clean_sentq(connection, command->cmd_sn);
}

int ii_rcv_scsi_data_in(iscsi_pdu* pdu)
{
    iscsi_scsi_command* command = pdu->command;
    iscsi_connection* connection = pdu->connection;
    if (command != nullptr) {
        command->remaining -= pdu->data_length < command->remaining ? pdu->data_length : command->remaining;
        if ((pdu->bhs[ISCSI_BHS_FLAGS] & 0x01) != 0 && iscsi_scsi_command_take_status(command)) {
            command->flags |= ISCSI_SCMD_STATUS;
            command->scsi_status = pdu->bhs[ISCSI_BHS_BYTE3];
            const ULONG left = command->remaining;
            ii_scsi_response_residual(command, pdu);
            if (left != 0)
                qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                        "S bit set with %x bytes left\n", left);
            command->state = ISCSI_SCMD_STATE_SENT;
            iscsi_connection_advance_exp_stat_sn(connection);
            iscsi_initiator_scsi_command_done(command);
        }
    }
    iscsi_pdu_done(pdu);
    return 0;
}

int ii_rcv_scsi_response(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    iscsi_scsi_command* command = pdu->command;
    // A command the PDU came with is held by whoever found it; one found here is held
    // until the completion below has run.
    const bool found = command == nullptr;
    if (found)
        command = _find_active(connection->session, iscsi_get_be32(pdu->bhs + ISCSI_BHS_ITT));
    if (command == nullptr) {
        iscsi_pdu_done(pdu);
        return 0;
    }
    // A response repeated by the target, or one for a command a Data-In with status ended,
    // finds the status taken: the command is (being) completed and is left alone.
    if (!iscsi_scsi_command_take_status(command)) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv scsi response after status, itt 0x%x.\n", command->itt);
        iscsi_pdu_done(pdu);
        if (found)
            iscsi_scsi_command_release(command);
        return 0;
    }
    iscsi_connection_advance_exp_stat_sn(connection);
    command->flags |= ISCSI_SCMD_STATUS;
    command->response = pdu->bhs[ISCSI_BHS_BYTE2];
    command->scsi_status = pdu->bhs[ISCSI_BHS_BYTE3];
    if (pdu->data_length >= 2) {
        UCHAR prefix[2];
        _copy_out(pdu, 0, prefix, 2);
        ULONG length = iscsi_get_be16(prefix);
        if (length > pdu->data_length - 2)
            length = pdu->data_length - 2;
        // Under the command's lock, where a reset or time-out marks the request gone: the
        // sense buffer of a request given back is not written.
        os_lock(__func__, command->lock);
        if (length > command->sense_length)
            length = command->sense_length;
        if (command->sense != nullptr && length != 0 && command->ignore == 0) {
            command->sense_length = _copy_out(pdu, 2, command->sense, length);
            command->flags |= ISCSI_SCMD_SENSE;
        }
        os_unlock(__func__, command->lock);
    }
    ii_scsi_response_residual(command, pdu);
    command->state = ISCSI_SCMD_STATE_SENT;
    iscsi_pdu_done(pdu);
    iscsi_initiator_scsi_command_done(command);
    if (found)
        iscsi_scsi_command_release(command);
    return 0;
}

// The logical unit an R2T names, as the driver indexes its entries: by the first
// level's address method, the second byte for peripheral device addressing (00) or the
// 14-bit LUN for flat space addressing (01); any other method names no entry.
static ULONG _lun_entry(const UCHAR* lun)
{
    const UCHAR method = lun[0] >> 6;
    if (method == 0) return lun[1];
    if (method == 1) return static_cast<ULONG>(lun[0] & 0x3F) << 8 | lun[1];
    return ISCSI_LUN_ENTRIES;
}

// Checks an R2T against its command and sends the burst it asks for.
static int _answer_r2t(iscsi_connection* connection, iscsi_scsi_command* command, ULONG ttt, ULONG r2t_sn,
                       ULONG offset, ULONG desired)
{
    // Only a write has data to send: an R2T for anything else would hand the target
    // whatever the command's buffer holds.
    if ((command->flags & ISCSI_SCMD_WRITE) == 0) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv r2t for non-write, itt 0x%x.\n", command->itt);
        return ISCSI_ERR_REFUSED;
    }
    if ((command->flags2 & ISCSI_SCMD_ABORTED) != 0 || command->session->target_reset_active)
        return 0;
    os_lock(__func__, command->lock);
    const bool ignored = command->ignore != 0;
    os_unlock(__func__, command->lock);
    if (ignored)
        return 0;
    if (r2t_sn != command->expected_r2t_sn) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii sc itt 0x%x, rcv r2tsn %u, exp. %u.\n", command->itt, r2t_sn, command->expected_r2t_sn);
        return ISCSI_ERR_REFUSED;
    }
    if (offset != command->next_r2t_offset) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii sc itt 0x%x, rcv r2tsn %u, offset %u, exp. %u.\n", command->itt, r2t_sn, offset,
                                command->next_r2t_offset);
        return ISCSI_ERR_REFUSED;
    }
    if (desired > command->burst_limit) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii sc itt 0x%x, rcv r2tsn %u, offset %u, burst %u, > %u.\n", command->itt, r2t_sn, offset,
                                desired, command->burst_limit);
        return ISCSI_ERR_REFUSED;
    }

    // A command whose request went back already (a reset, a time-out) has no buffer to
    // send from any more: the burst is built under the command's lock, where a reset
    // marks the request gone, so that one that came since the check above stops it.
    // Nor has one whose status is taken: its buffer goes back as soon as its last sender
    // lets go. A status taken after this check finds this path counted as a sender and
    // leaves the completion to it.
    os_lock(__func__, command->lock);
    if (command->ignore != 0) {
        os_unlock(__func__, command->lock);
        return 0;
    }
    if (iscsi_scsi_command_answered(command)) {
        os_unlock(__func__, command->lock);
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii rcv r2t after status, itt 0x%x.\n", command->itt);
        return 0;
    }
    ++command->expected_r2t_sn;
    command->next_r2t_offset += desired;
    ++command->r2ts_received;
    os_lock(__func__, command->data_queue.lock);
    iscsi_pdu* before = command->data_queue.tail;
    const int built = iscsi_scsi_command_build_burst(command, offset, desired);
    if (built <= 0) {
        os_unlock(__func__, command->data_queue.lock);
        os_unlock(__func__, command->lock);
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_WARNING,
                                "ii write, solicited %u ERR, pdu %d, sgmax %u.\n", desired, built, command->sg_count);
        return ISCSI_ERR_REFUSED;
    }
    ULONG data_sn = 0;
    for (iscsi_pdu* p = before != nullptr ? before->next : command->data_queue.head; p != nullptr; p = p->next) {
        UCHAR* out = p->bhs;
        out[ISCSI_BHS_OPCODE] = ISCSI_OP_SCSI_DATA_OUT;
        out[ISCSI_BHS_FLAGS] = p->next == nullptr ? ISCSI_BHS_FINAL : 0;
        iscsi_put_be32(out + ISCSI_BHS_TTT, ttt);
        iscsi_put_be32(out + ISCSI_BHS_EXPSTATSN, iscsi_connection_exp_stat_sn(connection));
        iscsi_put_be32(out + ISCSI_BHS_DATASN, data_sn++);
        p->sequence = command->cmd_sn;
    }
    // Counted before the lock goes: the unsolicited sender may take the queue as soon as
    // it can, and a burst it sends uncounted would leave the command expecting its data.
    iscsi_scsi_command_data_count_nolock(command);
    os_unlock(__func__, command->data_queue.lock);
    ++command->senders;
    os_unlock(__func__, command->lock);
    // The transport takes the queue's own lock while it moves the PDUs to the keep queue.
    return iscsi_scsi_command_burst_send(command);
}

int ii_rcv_ready_to_transfer(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    iscsi_session* session = connection->session;
    const UCHAR* bhs = pdu->bhs;
    const ULONG itt = iscsi_get_be32(bhs + ISCSI_BHS_ITT);
    const ULONG ttt = iscsi_get_be32(bhs + ISCSI_BHS_TTT);
    const ULONG r2t_sn = iscsi_get_be32(bhs + ISCSI_BHS_DATASN);
    const ULONG offset = iscsi_get_be32(bhs + ISCSI_BHS_BUFFER_OFFSET);
    const ULONG desired = iscsi_get_be32(bhs + ISCSI_BHS_RESIDUAL);
    const ULONG lun = _lun_entry(bhs + ISCSI_BHS_LUN);
    iscsi_pdu_done(pdu);

    // The reset is about to discard what this R2T asks for: it is counted and dropped,
    // not answered with data.
    if (session->lun_reset_active && lun < ISCSI_LUN_ENTRIES && IsLunResetPending(session, lun)) {
        InterlockedIncrement(&session->adapter->ignoredR2Ts);
        return 0;
    }

    if (ttt == ISCSI_NO_TAG) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL,
                                "ii rcv r2t with invalid ttt 0x%x.\n", ttt);
        return 0;
    }
    iscsi_scsi_command* command = _find_active(session, itt);
    if (command == nullptr) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_INFORMATIONAL,
                                "ii rcv r2t with invalid itt 0x%x.\n", itt);
        return 0;
    }
    const int rv = _answer_r2t(connection, command, ttt, r2t_sn, offset, desired);
    iscsi_scsi_command_release(command);
    return rv;
}
