#include "iscsi/scsi_command.h"

#include "iscsi/conn_keys.h"
#include "iscsi/driver_services.h"
#include "iscsi/key_def.h"
#include "iscsi/node.h"

namespace {

// A command that cannot go now keeps its place ahead of the later ones.
void _scmdq_push_front(iscsi_scmd_queue* queue, iscsi_scsi_command* command)
{
    os_lock(__func__, queue->lock);
    command->next = queue->head;
    queue->head = command;
    if (queue->tail == nullptr)
        queue->tail = command;
    ++queue->count;
    os_unlock(__func__, queue->lock);
}

void _put_data_out_header(iscsi_scsi_command* command, iscsi_pdu* pdu, ULONG ttt, ULONG data_sn)
{
    UCHAR* bhs = pdu->bhs;
    bhs[ISCSI_BHS_OPCODE] = ISCSI_OP_SCSI_DATA_OUT;
    iscsi_put_be32(bhs + ISCSI_BHS_TTT, ttt);
    iscsi_put_be32(bhs + ISCSI_BHS_EXPSTATSN, iscsi_connection_exp_stat_sn(command->connection));
    iscsi_put_be32(bhs + ISCSI_BHS_DATASN, data_sn);
    pdu->sequence = command->cmd_sn;
}

// The sender's hold on a command whose PDUs it hands to the transport: a response that
// arrives meanwhile leaves the completion to the sender (iscsi_initiator_scsi_command_done),
// and a reset that ends the command leaves it allocated until the sender lets go.
void _sending_begin(iscsi_scsi_command* command)
{
    iscsi_scsi_command_hold(command);
    os_lock(__func__, command->lock);
    ++command->senders;
    os_unlock(__func__, command->lock);
}

// True when the completion waited for this sender: the caller runs it (_complete), then
// lets go of the command (iscsi_scsi_command_release).
bool _sending_end(iscsi_scsi_command* command)
{
    os_lock(__func__, command->lock);
    const bool owed = --command->senders == 0 && command->completion_deferred != 0;
    if (owed)
        command->completion_deferred = 0;
    os_unlock(__func__, command->lock);
    return owed;
}

void _complete(iscsi_scsi_command* command)
{
    if (command->completion != nullptr)
        command->completion(command->completion_context, command->connection);
}

int _xmt_scsi_command(iscsi_scsi_command* command, bool* went_out);

}  // namespace

int ii_scsi_command_itt(iscsi_scsi_command* command)
{
    if (command->tag == ISCSI_NO_TAG) {
        const ULONG tag = iscsi_session_task_tag_alloc(command->session);
        if (tag == ISCSI_NO_TAG)
            return ISCSI_ERR_NO_TASK_TAG;
        command->tag = tag;
        command->flags |= ISCSI_SCMD_SESSION_TAG;
    } else {
        command->flags |= ISCSI_SCMD_DDP_TAG;
    }
    // Under the command's lock, the number ahead of the tag: the driver's abort reads both
    // there, from the unit's list of outstanding requests, which holds the command before
    // it is numbered; a tag it sees has its CmdSN with it.
    os_lock(__func__, command->lock);
    command->cmd_sn = command->session->cmd_sn;
    command->itt = command->tag;
    os_unlock(__func__, command->lock);
    return 0;
}

void ii_process_new_scmd(iscsi_session* session)
{
    os_lock(__func__, session->submission_lock);
    for (;;) {
        iscsi_scsi_command* command = iscsi_scmdq_dequeue(&session->new_commands);
        if (command == nullptr)
            break;
        // Its connection is logging out: the command waits for the connection's release,
        // which returns it.
        if ((iscsi_connection_flags(command->connection) & ISCSI_CONNECTION_LOGGING_OUT) != 0) {
            _scmdq_push_front(&session->new_commands, command);
            break;
        }
        if (session->cmd_sn != session->max_cmd_sn && iscsi_sn_after(session->cmd_sn, session->max_cmd_sn)) {
            _scmdq_push_front(&session->new_commands, command);
            if (session->adapter != nullptr)
                InterlockedIncrement(&session->adapter->noCMDSNWindow);
            break;
        }
        // Every response lands in a receive the transport posted: what more would be in
        // flight waits here until responses free its place.
        const ULONG inFlight = static_cast<ULONG>(iscsi_scmdq_count(&session->active_commands));
        if (session->command_limit != 0 && inFlight >= session->command_limit) {
            _scmdq_push_front(&session->new_commands, command);
            break;
        }
        if (ii_scsi_command_itt(command) < 0) {
            _scmdq_push_front(&session->new_commands, command);
            qviscsi_write_event_log(iscsi_session_event_object(session), ISCSI_EVENT_INFORMATIONAL,
                                    "sess tag table full 0x%x ~ 0x%x, scmd %u, out %u/%u.\n", session->cmd_sn,
                                    session->max_cmd_sn, inFlight,
                                    session->tag_counter, session->tag_limit);
            break;
        }
        ++session->cmd_sn;
        iscsi_connection* connection = command->connection;
        bool went_out = false;
        // The sender's hold comes first: once queued as active, the command's tag (the
        // next one, so foreseeable) may be answered on another processor, and that
        // completion must wait for this sender rather than free the command under it.
        _sending_begin(command);
        iscsi_scmdq_enqueue(&session->active_commands, command);
        const int rv = _xmt_scsi_command(command, &went_out);
        if (rv < 0) {
            // The command stays active: the driver's recovery finds it there.
            iscsi_connection_set_flags(connection, ISCSI_CONNECTION_CLOSING);
            // A command PDU that went out took its CmdSN with it, even when the
            // unsolicited data behind it failed: the target holds that number.
            if (!went_out)
                --session->cmd_sn;  // 0 becomes all ones
        }
        if (_sending_end(command)) {
            // Answered while its data still went out: completed now, outside the lock
            // the completion's own callers never hold.
            os_unlock(__func__, session->submission_lock);
            _complete(command);
            os_lock(__func__, session->submission_lock);
        }
        iscsi_scsi_command_release(command);
        if (rv < 0)
            break;
    }
    os_unlock(__func__, session->submission_lock);
}

int ii_xmt_scsi_command(iscsi_scsi_command* command)
{
    bool went_out = false;
    _sending_begin(command);
    const int rv = _xmt_scsi_command(command, &went_out);
    if (_sending_end(command))
        _complete(command);
    iscsi_scsi_command_release(command);
    return rv;
}

namespace {

// Builds and sends the command PDU and the unsolicited data behind it; `*went_out` says
// whether the command PDU reached the transport.
int _xmt_scsi_command(iscsi_scsi_command* command, bool* went_out)
{
    iscsi_connection* connection = command->connection;
    // A CDB beyond the 16 bytes of the header would need an additional header segment,
    // which this library does not build.
    if (command->cdb_length > ISCSI_BHS_SIZE - ISCSI_BHS_CDB)
        return ISCSI_ERR_REFUSED;

    iscsi_pdu* pdu;
    if ((command->flags & ISCSI_SCMD_WRITE) != 0) {
        const int rv = ii_scsi_command_write_prepare(command);
        if (rv < 0)
            return rv;
        pdu = command->pdu;
    } else {
        pdu = iscsi_pdu_get(connection, 0, 0, 0, ISCSI_PDU_POOL_TX);
        if (pdu == nullptr)
            return ISCSI_ERR_NO_MEMORY;
        pdu->bhs[ISCSI_BHS_FLAGS] = ISCSI_BHS_FINAL;
        if ((command->flags & ISCSI_SCMD_READ) != 0)
            pdu->bhs[ISCSI_BHS_FLAGS] |= 0x40;
        command->pdu = pdu;
    }

    command->state = ISCSI_SCMD_STATE_SENDING;
    UCHAR* bhs = pdu->bhs;
    bhs[ISCSI_BHS_OPCODE] = ISCSI_OP_SCSI_CMD;
    bhs[ISCSI_BHS_FLAGS] = static_cast<UCHAR>((bhs[ISCSI_BHS_FLAGS] & 0xe0) | 1);  // task attribute Simple
    bhs[ISCSI_BHS_LUN + 1] = command->lun;
    iscsi_put_be32(bhs + ISCSI_BHS_ITT, command->itt);
    iscsi_put_be32(bhs + ISCSI_BHS_TTT, command->expected_length);
    iscsi_put_be32(bhs + ISCSI_BHS_CMDSN, command->cmd_sn);
    iscsi_put_be32(bhs + ISCSI_BHS_EXPSTATSN, iscsi_connection_exp_stat_sn(connection));
    RtlZeroMemory(bhs + ISCSI_BHS_CDB, ISCSI_BHS_SIZE - ISCSI_BHS_CDB);
    RtlCopyMemory(bhs + ISCSI_BHS_CDB, command->cdb, command->cdb_length);
    pdu->sequence = command->cmd_sn;
    pdu->command = command;

    command->pdu = nullptr;  // from here on the transport and the keep queue own it
    // Settled before the command goes out: its response may be handled on another
    // processor before the send returns.
    command->state = ISCSI_SCMD_STATE_SENT;
    const bool unsolicited = command->data_queue.count != 0;
    const int rv = iscsi_connection_send_pdu(connection, pdu, &command->keep_queue);
    if (rv < 0) {
        command->state = ISCSI_SCMD_STATE_SENDING;
        iscsi_pdu_done(pdu);
        return rv;
    }
    *went_out = true;
    // Unsolicited Data-Out follows the command at once: with InitialR2T=No no R2T ever
    // asks for it, so holding it for one would stall the write. A response that came
    // meanwhile waits for the sender's hold to end.
    if (unsolicited)
        return iscsi_scsi_command_data_send(command);
    return 0;
}

}  // namespace

int ii_scsi_command_write_prepare(iscsi_scsi_command* command)
{
    iscsi_session* session = command->session;
    iscsi_connection* connection = command->connection;
    int rv = 0;

    os_lock(__func__, command->data_queue.lock);
    ULONG immediate = command->immediate_length;
    if ((session->options & ISCSI_SESSION_OPT_IMMEDIATE_DATA) != 0) {
        immediate = command->expected_length;
        if (connection->initiator_recv_segment_length < immediate)
            immediate = connection->initiator_recv_segment_length;
    }
    // Immediate data is one PDU and counts against the first burst: beyond either
    // limit the target would refuse the command.
    if (immediate > connection->send_limit)
        immediate = connection->send_limit;
    if (session->first_burst_length != 0 && immediate > session->first_burst_length)
        immediate = session->first_burst_length;
    command->immediate_length = immediate;

    ULONG unsolicited = command->unsolicited_length;
    if ((session->options & ISCSI_SESSION_OPT_INITIAL_R2T) == 0) {
        unsolicited = command->expected_length - immediate;
        // Everything sent unasked, immediate data included, must fit in the first burst;
        // the target asks for the rest with R2Ts.
        if (session->first_burst_length != 0 && immediate + unsolicited > session->first_burst_length)
            unsolicited = session->first_burst_length - immediate;
    }
    if (immediate + unsolicited > command->expected_length)
        unsolicited = command->expected_length - immediate;
    command->unsolicited_length = unsolicited;

    command->burst_limit = session->max_burst_length;
    command->next_r2t_offset = immediate + unsolicited;

    iscsi_pdu* pdu = nullptr;
    if (immediate != 0) {
        const int built = iscsi_scsi_command_build_burst(command, 0, immediate);
        if (built != 1) {
            qviscsi_write_event_log(iscsi_session_event_object(session), ISCSI_EVENT_WARNING,
                                    "ii write, immediate %u ERR, pdu %d, sgmax %u.\n", immediate, built,
                                    command->sg_count);
            iscsi_pduq_free(&command->data_queue, nullptr);
            os_unlock(__func__, command->data_queue.lock);
            return built < 0 ? built : ISCSI_ERR_REFUSED;
        }
        pdu = iscsi_pduq_dequeue_nolock(&command->data_queue);
        command->remaining -= immediate;
        if (unsolicited != 0)
            pdu->bhs[ISCSI_BHS_FLAGS] &= static_cast<UCHAR>(~ISCSI_BHS_FINAL);
        else
            pdu->bhs[ISCSI_BHS_FLAGS] |= ISCSI_BHS_FINAL;
        iscsi_put_be32(pdu->bhs + ISCSI_BHS_BUFFER_OFFSET, 0);
    } else {
        pdu = iscsi_pdu_get(connection, 0, 0, 0, ISCSI_PDU_POOL_TX);
        if (pdu == nullptr) {
            os_unlock(__func__, command->data_queue.lock);
            return ISCSI_ERR_NO_MEMORY;
        }
        pdu->bhs[ISCSI_BHS_FLAGS] = unsolicited != 0 ? 0 : ISCSI_BHS_FINAL;
    }
    pdu->bhs[ISCSI_BHS_FLAGS] |= 0x20;  // W
    command->pdu = pdu;

    if (unsolicited != 0) {
        const int built = iscsi_scsi_command_build_burst(command, immediate, unsolicited);
        if (built <= 0) {
            qviscsi_write_event_log(iscsi_session_event_object(session), ISCSI_EVENT_WARNING,
                                    "ii write, unsolicited %u ERR, pdu %d, sgmax %u.\n", unsolicited, built,
                                    command->sg_count);
            iscsi_pduq_free(&command->data_queue, nullptr);
            iscsi_pdu_done(pdu);
            command->pdu = nullptr;
            os_unlock(__func__, command->data_queue.lock);
            return built < 0 ? built : ISCSI_ERR_REFUSED;
        }
        ULONG data_sn = 0;
        for (iscsi_pdu* p = command->data_queue.head; p != nullptr; p = p->next)
            _put_data_out_header(command, p, ISCSI_NO_TAG, data_sn++);
    }
    os_unlock(__func__, command->data_queue.lock);
    return rv;
}

int iscsi_scsi_command_build_burst(iscsi_scsi_command* command, ULONG offset, ULONG length)
{
    iscsi_connection* connection = command->connection;
    if (offset >= command->expected_length || length > command->expected_length - offset)
        return ISCSI_ERR_REFUSED;
    if (length == 0)
        return 0;
    auto* list = static_cast<iscsi_sglist_entry*>(command->sglist);
    ULONG index = 0;
    ULONG inner = 0;
    if (command->sg_count != 0 &&
        iscsi_sglist_find_offset(list, command->sg_count, offset, &index, &inner) < 0)
        return ISCSI_ERR_REFUSED;
    if (connection->send_limit == 0)
        return ISCSI_ERR_REFUSED;

    int built = 0;
    while (length != 0) {
        const ULONG segment = length < connection->send_limit ? length : connection->send_limit;
        ULONG entries = 1;
        if (command->sg_count != 0) {
            // A list that covers less than the expected length ends before the burst
            // does: nothing is read past its last entry.
            ULONG64 covered = index < command->sg_count ? list[index].length - inner : 0;
            while (covered < segment && index + entries < command->sg_count)
                covered += list[index + entries++].length;
            if (index >= command->sg_count || covered < segment) {
                os_trace(1, "sc build burst pdus, itt 0x%x, off %u/%u, not enought data %u < %u, idx %u.\n",
                         command->itt, offset, command->expected_length, static_cast<ULONG>(covered), segment,
                         index);
                return ISCSI_ERR_REFUSED;
            }
        }
        iscsi_pdu* pdu = iscsi_pdu_get(connection, entries, 0, 0, ISCSI_PDU_POOL_TX);
        if (pdu == nullptr)
            return ISCSI_ERR_NO_MEMORY;
        if (entries > pdu->sg_capacity) {
            const int rv = iscsi_pdu_enlarge_sglist(pdu, entries);
            if (rv < 0) {
                iscsi_pdu_done(pdu);
                return rv;
            }
        }
        if (command->sg_count != 0) {
            ULONG left = segment;
            for (ULONG i = 0; i < entries; ++i) {
                iscsi_sglist_entry& to = pdu->sglist[i];
                to = list[index];
                if (inner != 0) {
                    to.address += inner;
                    to.offset += inner;
                    to.physical += inner;
                    to.length -= inner;
                }
                if (to.length > left)
                    to.length = left;
                left -= to.length;
                inner += to.length;
                if (inner == list[index].length) {
                    ++index;
                    inner = 0;
                }
            }
        } else {
            iscsi_sglist_entry& to = pdu->sglist[0];
            RtlZeroMemory(&to, sizeof(to));
            to.base = static_cast<UCHAR*>(command->sglist) + offset;
            to.address = to.base;
            to.length = segment;
        }
        pdu->sg_count = entries;
        pdu->command = command;
        UCHAR* bhs = pdu->bhs;
        iscsi_put_be24(bhs + ISCSI_BHS_DATA_LENGTH, segment);
        bhs[ISCSI_BHS_LUN + 1] = command->lun;
        iscsi_put_be32(bhs + ISCSI_BHS_ITT, command->itt);
        iscsi_put_be32(bhs + ISCSI_BHS_BUFFER_OFFSET, offset);
        pdu->data_length = segment;
        offset += segment;
        length -= segment;
        if (length == 0)
            bhs[ISCSI_BHS_FLAGS] |= ISCSI_BHS_FINAL;
        iscsi_pduq_enqueue_nolock(&command->data_queue, pdu);
        ++built;
    }
    return built;
}

void iscsi_scsi_command_data_count_nolock(iscsi_scsi_command* command)
{
    for (iscsi_pdu* pdu = command->data_queue.head; pdu != nullptr; pdu = pdu->next) {
        if ((pdu->flags & ISCSI_PDU_DATA_OUT_COUNTED) != 0)
            continue;
        pdu->flags |= ISCSI_PDU_DATA_OUT_COUNTED;
        iscsi_pdu_prepare_bhs(pdu);
        command->remaining -= pdu->data_length < command->remaining ? pdu->data_length : command->remaining;
    }
}

int iscsi_scsi_command_data_send(iscsi_scsi_command* command)
{
    // An R2T's burst may be appended and sent from the receive path while the
    // unsolicited data still goes out: the queue is walked under its lock, and a PDU
    // another send already prepared and counted is not counted again.
    os_lock(__func__, command->data_queue.lock);
    iscsi_scsi_command_data_count_nolock(command);
    os_unlock(__func__, command->data_queue.lock);
    iscsi_socket* isock = command->connection->socket;
    if (isock == nullptr || isock->send == nullptr)
        return ISCSI_ERR_WRONG_STATE;
    return isock->send(isock, &command->data_queue, &command->keep_queue);
}

int iscsi_scsi_command_burst_send(iscsi_scsi_command* command)
{
    const int rv = iscsi_scsi_command_data_send(command);
    if (_sending_end(command))
        _complete(command);
    return rv;
}
