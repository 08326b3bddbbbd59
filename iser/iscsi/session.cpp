// Sessions, connections and SCSI command records: lifecycle, links and queues.
#include "iscsi/session.h"

#include "iscsi/auth.h"
#include "iscsi/conn_keys.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"

// ---------------------------------------------------------------------------
// Command queues.

void iscsi_scmdq_init(iscsi_scmd_queue* queue)
{
    // The lock pointer refers to storage inside the record itself, so an initialised queue must
    // stay at its address: a byte copy would still take the original's lock.
    queue->lock = &queue->lock_storage;
    os_lock_init(__func__, queue->lock);
    queue->count = 0;
    queue->head = nullptr;
    queue->tail = nullptr;
}

// Appends at the tail, and iscsi_scmdq_dequeue takes from the head, so commands leave in the order
// they came. A command has a single `next` link and must be on no other queue when it is added. No
// reference is taken: the queue relies on the one the command already has.
void iscsi_scmdq_enqueue(iscsi_scmd_queue* queue, iscsi_scsi_command* command)
{
    command->next = nullptr;
    os_lock(__func__, queue->lock);
    if (queue->tail != nullptr)
        queue->tail->next = command;
    else
        queue->head = command;
    queue->tail = command;
    queue->count++;
    os_unlock(__func__, queue->lock);
}

// The caller holds the queue's lock and passes the command's true predecessor, null for the head.
// With A, B, C queued, removing C with prev B leaves B.next null, the tail at B and a count of 2.
// Removing a sole command leaves head and tail both null, which is what the enqueue's empty test
// depends on.
static void _scmdq_unlink_after(iscsi_scmd_queue* queue, iscsi_scsi_command* prev, iscsi_scsi_command* command)
{
    if (prev != nullptr)
        prev->next = command->next;
    else
        queue->head = command->next;
    if (queue->tail == command)
        queue->tail = prev;
    queue->count--;
    command->next = nullptr;
}

// Null when the queue is empty. The reference count is untouched, so whoever takes the command
// also takes over the duty to free or requeue it.
iscsi_scsi_command* iscsi_scmdq_dequeue(iscsi_scmd_queue* queue)
{
    os_lock(__func__, queue->lock);
    iscsi_scsi_command* command = queue->head;
    if (command != nullptr)
        _scmdq_unlink_after(queue, nullptr, command);
    os_unlock(__func__, queue->lock);
    return command;
}

LONG iscsi_scmdq_count(iscsi_scmd_queue* queue)
{
    os_lock(__func__, queue->lock);
    const LONG count = queue->count;
    os_unlock(__func__, queue->lock);
    return count;
}

// The list is linked one way, so the walk carries the predecessor along for the unlink. The
// command is compared by address and not read until it has been found on the queue.
int iscsi_scmdq_remove_nolock(iscsi_scmd_queue* queue, iscsi_scsi_command* command)
{
    iscsi_scsi_command* prev = nullptr;
    for (iscsi_scsi_command* c = queue->head; c != nullptr; prev = c, c = c->next) {
        if (c == command) {
            _scmdq_unlink_after(queue, prev, c);
            return 0;
        }
    }
    return ISCSI_ERR_NOT_FOUND;
}

int iscsi_scmdq_remove(iscsi_scmd_queue* queue, iscsi_scsi_command* command)
{
    os_lock(__func__, queue->lock);
    const int rv = iscsi_scmdq_remove_nolock(queue, command);
    os_unlock(__func__, queue->lock);
    return rv;
}

iscsi_scsi_command* iscsi_scmdq_find_by_itt_nolock(iscsi_scmd_queue* queue, ULONG itt, UCHAR kind)
{
    if (itt == ISCSI_NO_TAG)
        return nullptr;
    for (iscsi_scsi_command* c = queue->head; c != nullptr; c = c->next) {
        // Tag and kind must both match; an entry with the right tag but the other kind is passed
        // over and the search goes on.
        if (c->itt == itt && c->kind == kind)
            return c;
    }
    return nullptr;
}

// The reference is taken before the queue's lock is dropped. Taken afterwards, another processor
// could unlink and free the command in between, and the caller would hold a context already back
// in the pool.
iscsi_scsi_command* iscsi_scmdq_find_held(iscsi_scmd_queue* queue, ULONG itt, UCHAR kind)
{
    os_lock(__func__, queue->lock);
    iscsi_scsi_command* command = iscsi_scmdq_find_by_itt_nolock(queue, itt, kind);
    if (command != nullptr)
        iscsi_scsi_command_hold(command);
    os_unlock(__func__, queue->lock);
    return command;
}

// The lock is held for each dequeue but not for the free that follows. The free gives back the
// owner's reference, so a command that another path still holds leaves the queue here but reaches
// the pool with that path's release.
void iscsi_scmdq_free(iscsi_scmd_queue* queue)
{
    while (iscsi_scsi_command* command = iscsi_scmdq_dequeue(queue))
        iscsi_scsi_command_free(command);
}

void iscsi_scmdq_free_by_conn(iscsi_scmd_queue* queue, iscsi_connection* connection)
{
    // Unlink under the lock, free outside it: freeing returns PDUs to pools that take
    // their own locks.
    iscsi_scsi_command* dropped = nullptr;
    os_lock(__func__, queue->lock);
    iscsi_scsi_command* prev = nullptr;
    iscsi_scsi_command* c = queue->head;
    while (c != nullptr) {
        // Saved first, because the unlink clears the command's own link.
        iscsi_scsi_command* next = c->next;
        if (c->connection == connection) {
            _scmdq_unlink_after(queue, prev, c);
            // The link just cleared is reused to chain the dropped commands, last found first.
            // With A and C on this connection and B on another, the queue keeps B and the private
            // chain is C, A.
            c->next = dropped;
            dropped = c;
        } else {
            // The predecessor moves on past kept commands alone; after an unlink it is still the
            // one before the next entry.
            prev = c;
        }
        c = next;
    }
    os_unlock(__func__, queue->lock);
    while (dropped != nullptr) {
        iscsi_scsi_command* command = dropped;
        // Step to the next entry before the free: the context may be in the pool, or in use again,
        // as soon as it returns.
        dropped = dropped->next;
        command->next = nullptr;
        iscsi_scsi_command_free(command);
    }
}

// ---------------------------------------------------------------------------
// Sessions.

iscsi_session* iscsi_session_alloc(ULONG extra)
{
    // One allocation carries the record and the owner's bytes. The connection list's head, tail
    // and count are not set below, so its being empty at first depends on the memory arriving
    // zeroed.
    auto* session = static_cast<iscsi_session*>(os_alloc(__func__, sizeof(iscsi_session) + extra, 0));
    if (session == nullptr)
        return nullptr;
    session->lock = &session->lock_storage;
    os_lock_init(__func__, session->lock);
    session->state_lock = &session->state_lock_storage;
    os_lock_init(__func__, session->state_lock);
    session->submission_lock = &session->submission_lock_storage;
    os_lock_init(__func__, session->submission_lock);
    iscsi_connection_list* connections = &session->connections;
    connections->lock = &connections->lock_storage;
    os_lock_init(__func__, connections->lock);
    iscsi_scmdq_init(&session->new_commands);
    iscsi_scmdq_init(&session->active_commands);
    iscsi_scmdq_init(&session->other_commands);
    session->target_id = ISCSI_NO_TARGET_ID;
    session->tag_limit = 0xFFFFFFFF;
    // The owner's bytes begin directly behind the record, so they live exactly as long as it does
    // and are not freed separately.
    session->extra = extra != 0 ? session + 1 : nullptr;
    return session;
}

// The eight bytes of the identifier taken as one word, the form RemoveISID looks it up by. The pad
// byte is part of the word, so it must hold the same value as when the identifier was registered.
static ULONG64 _isid_word(const iscsi_isid& isid)
{
    ULONG64 word = 0;
    RtlCopyMemory(&word, &isid, sizeof(word));
    return word;
}

int iscsi_session_free(iscsi_session* session)
{
    if (session == nullptr)
        return ISCSI_ERR_MISSING;
    session->flags &= ~(ISCSI_SESSION_DRIVER_FLAG0 | ISCSI_SESSION_LOGGED_IN);
    // Kept for the end of the function, where the same answer decides whether the record is freed
    // or parked.
    const bool normal = session->type == ISCSI_SESSION_TYPE_NORMAL;
    if (normal && session->adapter != nullptr)
        RemoveISID(session->adapter, _isid_word(session->isid));

    iscsi_auth_node_free(session->auth_policy);
    session->auth_policy = nullptr;
    // The loop ends because destroying a connection unlinks it, which moves the list's head. The
    // close must come first: it finds the connection's commands through the session's queues and
    // frees them while the pools their PDUs return to still exist.
    while (iscsi_connection* connection = session->connections.head) {
        iscsi_connection_close(connection);
        iscsi_connection_destroy(connection);
    }
    session->leading_connection = nullptr;
    session->leading_socket = nullptr;

    // Must precede the append to the free-session list below: both lists use the session's single
    // `next` link.
    iscsi_session_remove_from_node(session);
    // The closes above dropped the commands bound to a connection. This catches the rest, such as
    // a command allocated while the session had no leading connection, whose connection is null.
    iscsi_scmdq_free(&session->new_commands);
    iscsi_scmdq_free(&session->active_commands);
    iscsi_scmdq_free(&session->other_commands);
    if (session->keys != nullptr)
        iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, session->keys);
    session->keys = nullptr;
    iscsi_auth_session_free(session->auth);
    session->auth = nullptr;

    iSCSIHBAExtension* adapter = session->adapter;
    // Without an adapter there is no list to park the record on. The command contexts go back
    // before the record, since FreeSCs finds them through it.
    if (!normal || adapter == nullptr) {
        FreeSCs(session);
        os_free(__func__, session);
        return 0;
    }
    // The record keeps its command contexts and data pool for the next session.
    SessionList* stale = &adapter->staleSessions;
    session->next = nullptr;
    os_lock(__func__, stale->lock);
    if (stale->tail != nullptr)
        stale->tail->next = session;
    else
        stale->head = session;
    stale->tail = session;
    stale->count++;
    // Once the lock is dropped another processor may take the session from the list, so nothing
    // after this touches it.
    os_unlock(__func__, stale->lock);
    return 0;
}

int iscsi_session_add_connection(iscsi_session* session, iscsi_connection* connection)
{
    // A refusal comes before any field of the connection is changed: it is still unlinked and
    // remains the caller's to destroy.
    if (session->flags & ISCSI_SESSION_NO_NEW_CONNECTION) {
        os_trace(1, "failed to add conn to sess 0x%p, flag 0x%lx closing.\n", static_cast<void*>(session),
                 static_cast<unsigned long>(session->flags));
        return ISCSI_ERR_REFUSED;
    }
    iscsi_connection_list* list = &session->connections;
    connection->next = nullptr;
    os_lock(__func__, list->lock);
    // Asked before linking, since afterwards the head is non-null whatever the list held.
    const bool first = list->head == nullptr;
    if (list->tail != nullptr)
        list->tail->next = connection;
    else
        list->head = connection;
    list->tail = connection;
    list->count++;
    connection->session = session;
    if (first) {
        iscsi_connection_set_flags(connection, ISCSI_CONNECTION_LEADING);
        session->leading_connection = connection;
        // This points into the connection's own record, so it has to be cleared before that record
        // is freed; _session_unlink_connection does so under the same lock.
        session->leading_socket = &connection->osock;
    }
    os_unlock(__func__, list->lock);
    return 0;
}

void iscsi_session_add_to_node(iscsi_session* session, iscsi_node* node)
{
    iscsi_node_queue* sessions = &node->queues[ISCSI_NODE_QUEUE_SESSIONS];
    session->next = nullptr;
    os_lock(__func__, sessions->lock);
    if (sessions->tail != nullptr)
        static_cast<iscsi_session*>(sessions->tail)->next = session;
    else
        sessions->head = session;
    sessions->tail = session;
    sessions->count++;
    os_unlock(__func__, sessions->lock);
    // Removal finds the list to search through this pointer; while it is null,
    // iscsi_session_remove_from_node does nothing.
    session->node = node;
}

// Clearing the node pointer first makes a repeated call a no-op. A session that is not found on
// the list leaves the list and its count as they were.
void iscsi_session_remove_from_node(iscsi_session* session)
{
    iscsi_node* node = session->node;
    if (node == nullptr)
        return;
    session->node = nullptr;
    iscsi_node_queue* sessions = &node->queues[ISCSI_NODE_QUEUE_SESSIONS];
    os_lock(__func__, sessions->lock);
    iscsi_session* prev = nullptr;
    for (auto* s = static_cast<iscsi_session*>(sessions->head); s != nullptr; prev = s, s = s->next) {
        // The loop's step still runs on `continue`, so prev stays one entry behind s.
        if (s != session)
            continue;
        if (prev != nullptr)
            prev->next = s->next;
        else
            sessions->head = s->next;
        if (sessions->tail == s)
            sessions->tail = prev;
        sessions->count--;
        break;
    }
    os_unlock(__func__, sessions->lock);
    session->next = nullptr;
}

// The refusal bit goes up before the connections are walked, so a connection that tries to join
// later is turned away rather than left unmarked. The walk takes no list lock: the caller must
// keep connections from being unlinked meanwhile.
void iscsi_session_set_closing(iscsi_session* session)
{
    session->flags |= ISCSI_SESSION_NO_NEW_CONNECTION | ISCSI_SESSION_CLOSING;
    for (iscsi_connection* c = session->connections.head; c != nullptr; c = c->next)
        iscsi_connection_set_flags(c, ISCSI_CONNECTION_CLOSING);
}

// ---------------------------------------------------------------------------
// Connections.

ULONG iscsi_connection_init(iscsi_connection* connection)
{
    connection->lock = &connection->lock_storage;
    os_lock_init(__func__, connection->lock);
    iscsi_pduq_init(&connection->tx_pool);
    iscsi_pduq_init(&connection->rx_pool);
    iscsi_pduq_init(&connection->login_responses);
    iscsi_pduq_init(&connection->sent);

    // Both socket records are embedded and point back to the connection, so a transport call given
    // just a socket can reach it. The connection must therefore not be moved once laid out. The
    // send hook is not set here: until the transport installs one, iscsi_connection_send_pdu
    // answers ISCSI_ERR_WRONG_STATE.
    iscsi_socket* isock = &connection->isock;
    isock->connection = connection;
    isock->state = 3;
    isock->tag_word = 0xFFFFFFFF;
    isock->osock = &connection->osock;
    connection->socket = isock;

    InitializeOSSocket(&connection->osock);
    connection->osock.connection = connection;

    iscsi_connection_set_state(connection, ISCSI_CONN_STATE_NEW);
    connection->send_limit = ISCSI_DEFAULT_SEGMENT_LIMIT;
    connection->recv_limit = ISCSI_DEFAULT_SEGMENT_LIMIT;
    return sizeof(iscsi_connection);
}

iscsi_connection* iscsi_connection_create(int initiator)
{
    auto* connection = static_cast<iscsi_connection*>(os_alloc(__func__, sizeof(iscsi_connection), 0));
    if (connection == nullptr)
        return nullptr;
    iscsi_connection_init(connection);
    if (initiator)
        iscsi_connection_set_flags(connection, ISCSI_CONNECTION_INITIATOR);
    return connection;
}

// The record stays allocated and linked to its session; iscsi_connection_destroy finishes the
// work. The state returns to NEW, so it is the CLOSED flag that tells a closed connection from a
// fresh one.
int iscsi_connection_close(iscsi_connection* connection)
{
    iscsi_connection_set_flags(connection, ISCSI_CONNECTION_CLOSED);
    if (iscsi_session* session = connection->session) {
        iscsi_scmdq_free_by_conn(&session->new_commands, connection);
        iscsi_scmdq_free_by_conn(&session->active_commands, connection);
        iscsi_scmdq_free_by_conn(&session->other_commands, connection);
    }
    // The pointer is kept, and a later cleanup releases the same socket again before clearing it,
    // so os_socket_release has to accept a socket it has already released.
    if (connection->socket != nullptr)
        os_socket_release(connection->socket);
    iscsi_connection_set_state(connection, ISCSI_CONN_STATE_NEW);
    return 0;
}

static void _session_unlink_connection(iscsi_session* session, iscsi_connection* connection)
{
    iscsi_connection_list* list = &session->connections;
    os_lock(__func__, list->lock);
    iscsi_connection* prev = nullptr;
    for (iscsi_connection* c = list->head; c != nullptr; prev = c, c = c->next) {
        if (c != connection)
            continue;
        if (prev != nullptr)
            prev->next = c->next;
        else
            list->head = c->next;
        if (list->tail == c)
            list->tail = prev;
        list->count--;
        break;
    }
    // The list's lock covers the leading pointers too, as it does where they are set. No other
    // connection is promoted; commands allocated from here on get a null connection until a new
    // leader is set.
    if (session->leading_connection == connection) {
        session->leading_connection = nullptr;
        session->leading_socket = nullptr;
    }
    os_unlock(__func__, list->lock);
    connection->next = nullptr;
}

// Unlinking comes first, so that a walk of the session's list no longer finds the connection. The
// PDUs under reassembly, waiting and sent are given back before the pools are released, because
// they return to those pools. Pointers are cleared as their objects go, so a second cleanup does
// not free them twice.
int iscsi_connection_cleanup(iscsi_connection* connection)
{
    if (connection == nullptr)
        return 1;
    if (connection->session != nullptr)
        _session_unlink_connection(connection->session, connection);
    if (connection->socket != nullptr)
        os_socket_release(connection->socket);
    connection->socket = nullptr;
    if (connection->rx_pdu != nullptr) {
        iscsi_pdu_done(connection->rx_pdu);
        connection->rx_pdu = nullptr;
    }
    iscsi_pduq_free(&connection->login_responses, nullptr);
    iscsi_pduq_free(&connection->sent, nullptr);
    iscsi_connection_pdu_pool_release(connection);
    iscsi_auth_connection_free(connection->auth);
    connection->auth = nullptr;
    if (connection->keys != nullptr)
        iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection->keys);
    connection->keys = nullptr;
    os_free(__func__, connection->login_text);
    connection->login_text = nullptr;
    return 0;
}

int iscsi_connection_destroy(iscsi_connection* connection)
{
    const int rv = iscsi_connection_cleanup(connection);
    if (connection != nullptr)
        os_free(__func__, connection);
    return rv;
}

iscsi_pdu* iscsi_connection_rx_pdu(iscsi_socket* isock)
{
    iscsi_connection* connection = isock != nullptr ? isock->connection : nullptr;
    if (connection == nullptr)
        return nullptr;
    // Calls made while one PDU is arriving in pieces get the same PDU. The receive path must clear
    // rx_pdu when it takes the finished PDU over, or the next one would be written into it.
    if (connection->rx_pdu != nullptr)
        return connection->rx_pdu;
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, 0, ISCSI_PDU_POOL_RX);
    // A null from an empty pool is stored as well, so the next call simply tries the pool again.
    connection->rx_pdu = pdu;
    return pdu;
}

int iscsi_connection_send_pdu(iscsi_connection* connection, iscsi_pdu* pdu, iscsi_pdu_queue* keep)
{
    iscsi_pdu_prepare_bhs(pdu);
    // The queue lives on this stack and no other processor sees it, hence the unlocked calls. The
    // transport must have moved the PDU off it by the time a successful send returns.
    iscsi_pdu_queue one;
    iscsi_pduq_init(&one);
    iscsi_pduq_enqueue_nolock(&one, pdu);
    iscsi_socket* isock = connection->socket;
    if (isock == nullptr || isock->send == nullptr) {
        iscsi_pduq_dequeue_nolock(&one);
        return ISCSI_ERR_WRONG_STATE;
    }
    const int rv = isock->send(isock, &one, keep);
    if (rv < 0) {
        // Leave the PDU in no queue, so the caller can return it to its pool.
        if (iscsi_pduq_dequeue_nolock(&one) != pdu)
            iscsi_pduq_remove(keep != nullptr ? keep : &connection->sent, pdu);
    }
    return rv;
}

// Relies on the sent queue being in sequence order. With 8, 9, 10 and 11 queued and sn 10, PDUs 8
// and 9 go and the walk stops at 10. Across the wrap, 0xFFFFFFFF with sn 1 differs by 0xFFFFFFFE,
// which is not "after", so that PDU is released too.
void iscsi_connection_clean_sentq(iscsi_connection* connection, ULONG sn)
{
    iscsi_pdu_queue* sent = &connection->sent;
    iscsi_pdu* released = nullptr;
    iscsi_pdu* released_tail = nullptr;
    os_lock(__func__, sent->lock);
    iscsi_pdu* prev = nullptr;
    for (iscsi_pdu* pdu = sent->head; pdu != nullptr;) {
        // Its send may still be under way: only its completion gives it back, else a
        // late completion would release the PDU again once reused.
        if ((pdu->flags & ISCSI_PDU_RELEASE_WHEN_SENT) != 0) {
            // A kept PDU becomes the predecessor for later unlinks, and its sequence number does
            // not end the walk.
            prev = pdu;
            pdu = pdu->next;
            continue;
        }
        if (pdu->sequence == sn || iscsi_sn_after(pdu->sequence, sn))
            break;
        iscsi_pdu* next = pdu->next;
        if (prev != nullptr)
            prev->next = next;
        else
            sent->head = next;
        if (sent->tail == pdu)
            sent->tail = prev;
        --sent->count;
        pdu->next = nullptr;
        if (released_tail != nullptr)
            released_tail->next = pdu;
        else
            released = pdu;
        released_tail = pdu;
        pdu = next;
    }
    os_unlock(__func__, sent->lock);
    // The PDUs go back to their pools with the sent queue's lock already dropped, oldest first.
    while (released != nullptr) {
        iscsi_pdu* pdu = released;
        released = released->next;
        pdu->next = nullptr;
        iscsi_pdu_done(pdu);
    }
}

// The removal doubles as the ownership test: whoever unlinks the PDU releases it. One that is not
// on the sent queue, such as a PDU on a command's keep queue, is left alone.
void iscsi_connection_send_done(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    if (connection != nullptr && iscsi_pduq_remove(&connection->sent, pdu) == 0)
        iscsi_pdu_done(pdu);
}

// ---------------------------------------------------------------------------
// SCSI commands.

iscsi_scsi_command* iscsi_scsi_command_alloc(iscsi_session* session)
{
    iscsi_scsi_command* command = GetSC(session);
    if (command == nullptr) {
        if (session->adapter != nullptr)
            InterlockedIncrement(&session->adapter->noSCInPool);
        return nullptr;
    }
    command->session = session;
    command->connection = session->leading_connection;
    command->lock = &command->lock_storage;
    os_lock_init(__func__, command->lock);
    // Initialising forgets whatever the queues held, so they must have been emptied before the
    // context was pooled; _scsi_command_put does that.
    iscsi_pduq_init(&command->data_queue);
    iscsi_pduq_init(&command->keep_queue);
    command->itt = ISCSI_NO_TAG;
    command->tag = ISCSI_NO_TAG;
    command->kind = ISCSI_SCMD_KIND_SCSI;
    // A plain assignment, which also wipes the two tag bits. The tag they stood for must have been
    // given back by iscsi_scsi_command_unmap before the context was pooled.
    command->flags = ISCSI_SCMD_ALLOCATED;
    command->pdu = nullptr;
    command->state = 0;
    command->immediate_length = 0;
    command->expected_r2t_sn = 0;
    command->flags2 = 0;
    command->ignore = 0;
    command->next = nullptr;
    // Contexts are pooled: the transfer state of the last command that used this one
    // would make a recycled read refuse its first Data-In, or pass an R2T's checks; the
    // request it carried (its SRB, buffer and sense buffer) went back long ago.
    command->srb = nullptr;
    command->sglist = nullptr;
    command->sg_count = 0;
    command->sense = nullptr;
    command->sense_length = 0;
    command->expected_length = 0;
    command->data_mdl = nullptr;
    command->completion = nullptr;
    command->completion_context = nullptr;
    command->completion_area = nullptr;
    command->adapter = nullptr;
    command->srb_ticket = 0;
    command->srb_path_id = 0;
    command->srb_target_id = 0;
    command->aborted_srb = nullptr;
    command->aborted_ticket = 0;
    command->cmd_sn = 0;
    command->lun = 0;
    command->cdb_length = 0;
    command->unsolicited_length = 0;
    command->burst_limit = 0;
    command->next_r2t_offset = 0;
    command->next_offset = 0;
    command->next_data_sn = 0;
    command->r2ts_received = 0;
    command->remaining = 0;
    command->residual = 0;
    command->response = 0;
    command->scsi_status = 0;
    command->completion_deferred = 0;
    command->senders = 0;
    // Arms iscsi_scsi_command_take_status for this use; left at 1, the first real response would
    // be taken for a repeat.
    command->answered = 0;
    // The count starts with the owner's reference, and `released` at 0 lets
    // iscsi_scsi_command_free give it back.
    command->references = 1;
    command->released = 0;
    return command;
}

// The flag bits record where the tag came from, and clearing the bit makes a second call a no-op.
// The connection, sg_count and expected_length must still be those of the mapping, since the unmap
// is told them again. With neither bit set the tag is left alone.
void iscsi_scsi_command_unmap(iscsi_scsi_command* command)
{
    if (command->flags & ISCSI_SCMD_DDP_TAG) {
        iscsi_socket* isock = command->connection != nullptr ? command->connection->socket : nullptr;
        os_socket_sglist_ddp_unmap(isock, command->tag, 0, command->sg_count, command->expected_length, command);
        command->flags &= ~ISCSI_SCMD_DDP_TAG;
    } else if (command->flags & ISCSI_SCMD_SESSION_TAG) {
        iscsi_session_task_tag_free(command->session, command->tag);
        command->flags &= ~ISCSI_SCMD_SESSION_TAG;
    }
}

namespace {

// Runs when the last reference goes, so no other path may still use the command and it must be off
// the session's queues. The tag is unmapped first, while the fields describing the buffer are
// intact.
void _scsi_command_put(iscsi_scsi_command* command)
{
    iscsi_scsi_command_unmap(command);
    command->itt = 0;
    iscsi_pduq_free(&command->data_queue, nullptr);
    iscsi_pduq_free(&command->keep_queue, nullptr);
    if (command->pdu != nullptr) {
        iscsi_pdu_done(command->pdu);
        command->pdu = nullptr;
    }
    // A command freed without its response (abort, reset, time-out, teardown) still holds
    // the regions it advertised.
    QviserReleaseCommandRegistrations(command);
    // Last, because the context can be handed out again as soon as it is back in the pool.
    PutSC(command->session, command);
}

}  // namespace

bool iscsi_scsi_command_take_status(iscsi_scsi_command* command)
{
    // Exchange rather than test and set: if two processors bring a status at once, one reads 0 and
    // wins, the other reads 1.
    return os_exchange_atomic(&command->answered, 1) == 0;
}

bool iscsi_scsi_command_answered(const iscsi_scsi_command* command)
{
    return os_read_atomic(&command->answered) != 0;
}

void iscsi_scsi_command_hold(iscsi_scsi_command* command) { InterlockedIncrement(&command->references); }

// The caller must not touch the command afterwards. With the owner and one finder the count is 2:
// the owner's free brings it to 1 and the context stays, then the finder's release brings it to 0
// and the context is put back.
void iscsi_scsi_command_release(iscsi_scsi_command* command)
{
    if (InterlockedDecrement(&command->references) == 0)
        _scsi_command_put(command);
}

// A second caller must still hold a reference of its own, or know that another path does. Once the
// context is pooled and allocated again, `released` is back at 0 and the call would end the new
// use.
void iscsi_scsi_command_free(iscsi_scsi_command* command)
{
    // Two owners may end one command (a reset's clean-up and the response the receive
    // path holds it for): the owner's reference goes back once.
    if (InterlockedExchange(&command->released, 1) != 0)
        return;
    iscsi_scsi_command_release(command);
}

PVOID iscsi_session_event_object(const iscsi_session* session)
{
    return session != nullptr && session->adapter != nullptr ? session->adapter->FDO : nullptr;
}

// A null connection and a connection not yet in a session both come out as null, through the
// session's own test.
PVOID iscsi_connection_event_object(const iscsi_connection* connection)
{
    return iscsi_session_event_object(connection != nullptr ? connection->session : nullptr);
}
