// PDU records, queues, pools, header parse and length preparation, data buffers.
#include "iscsi/pdu.h"

#include <stdio.h>

#include "iscsi/driver_services.h"
#include "iscsi/linked_queue.h"
#include "iscsi/node.h"
#include "iscsi/receive.h"
#include "iscsi/session.h"

// Manages the PDU records a connection sends and receives with. Records wait in the connection's
// transmit and receive pools, are taken and re-initialised by iscsi_pdu_get, and go back through
// iscsi_pdu_done to the queue their pool field names. On receive, iscsi_pdu_parse_bhs turns a
// complete header into lengths, checks them and has a data list attached, which
// iscsi_pdu_copy_to_sglist then fills; on send, iscsi_pdu_prepare_bhs works out the same lengths.
// Normal sessions borrow their records from a pool shared across the adapter.
static_assert(sizeof(iscsi_pdu) + ISCSI_PDU_EMBEDDED_SG * sizeof(iscsi_sglist_entry) <= ISCSI_PDU_ALLOC_SIZE);
// 4096 + 32767 is 36863, and 36863 >> 12 is 8: 32768 bytes rounded up to whole 4096-byte units.
static_assert(ISCSI_PDU_EMBEDDED_SG == (4096 + 32767) >> 12);

// ---------------------------------------------------------------------------
// Queues.

void iscsi_pduq_init(iscsi_pdu_queue* queue)
{
    queue->lock = &queue->lock_storage;
    os_lock_init(__func__, queue->lock);
    queue->count = 0;
    queue->head = nullptr;
    queue->tail = nullptr;
}

void iscsi_pduq_enqueue_nolock(iscsi_pdu_queue* queue, iscsi_pdu* pdu)
{
    iscsi_queue::append(queue, pdu);
}

iscsi_pdu* iscsi_pduq_dequeue_nolock(iscsi_pdu_queue* queue)
{
    iscsi_pdu* pdu = queue->head;
    if (pdu == nullptr)
        return nullptr;
    queue->head = pdu->next;
    // An emptied queue must forget its tail too, or the next append would link behind a PDU that
    // has left.
    if (queue->head == nullptr)
        queue->tail = nullptr;
    queue->count--;
    pdu->next = nullptr;
    return pdu;
}

void iscsi_pduq_enqueue(iscsi_pdu_queue* queue, iscsi_pdu* pdu)
{
    os_lock(__func__, queue->lock);
    iscsi_pduq_enqueue_nolock(queue, pdu);
    os_unlock(__func__, queue->lock);
}

iscsi_pdu* iscsi_pduq_dequeue(iscsi_pdu_queue* queue)
{
    os_lock(__func__, queue->lock);
    iscsi_pdu* pdu = iscsi_pduq_dequeue_nolock(queue);
    os_unlock(__func__, queue->lock);
    return pdu;
}

int iscsi_pduq_remove(iscsi_pdu_queue* queue, iscsi_pdu* pdu)
{
    os_lock(__func__, queue->lock);
    // ISCSI_ERR_NOT_FOUND tells the caller that the PDU was not on this queue, for instance
    // because another path took it first.
    const int rv = iscsi_queue::unlink(queue, pdu) ? 0 : ISCSI_ERR_NOT_FOUND;
    os_unlock(__func__, queue->lock);
    return rv;
}

void iscsi_pduq_append_queue(iscsi_pdu_queue* to, iscsi_pdu_queue* from)
{
    // The chain is cut off under one lock and attached under the other, never holding both, so two
    // moves in opposite directions cannot deadlock. In between, the PDUs are on neither queue.
    // Order is kept: 2 PDUs moved behind 3 leave a count of 5.
    os_lock(__func__, from->lock);
    iscsi_pdu* head = from->head;
    iscsi_pdu* tail = from->tail;
    const LONG count = from->count;
    from->head = from->tail = nullptr;
    from->count = 0;
    os_unlock(__func__, from->lock);
    if (head == nullptr)
        return;
    os_lock(__func__, to->lock);
    if (to->tail != nullptr)
        to->tail->next = head;
    else
        to->head = head;
    to->tail = tail;
    to->count += count;
    os_unlock(__func__, to->lock);
}

void iscsi_pduq_free(iscsi_pdu_queue* queue, iscsi_pdu* kept)
{
    // Take the whole chain first: the PDUs go back to pools that have locks of their
    // own, and a PDU's pool may be this very queue's neighbour under another lock.
    os_lock(__func__, queue->lock);
    iscsi_pdu* chain = queue->head;
    queue->head = queue->tail = nullptr;
    queue->count = 0;
    os_unlock(__func__, queue->lock);
    while (chain != nullptr) {
        iscsi_pdu* pdu = chain;
        // The link is read before iscsi_pdu_done, which puts the PDU on its pool and so rewrites
        // next. The kept PDU leaves the queue as well, but stays with the caller.
        chain = chain->next;
        pdu->next = nullptr;
        if (pdu != kept)
            iscsi_pdu_done(pdu);
    }
}

// ---------------------------------------------------------------------------
// Records.

iscsi_sglist_entry* iscsi_pdu_embedded_sglist(iscsi_pdu* pdu)
{
    // The entries lie directly behind the record in the same allocation, so a record must be
    // allocated with ISCSI_PDU_ALLOC_SIZE and not with its plain size.
    return reinterpret_cast<iscsi_sglist_entry*>(pdu + 1);
}

static iscsi_session* _pdu_session(const iscsi_pdu* pdu)
{
    return pdu->connection != nullptr ? pdu->connection->session : nullptr;
}

void iscsi_pdu_init(iscsi_pdu* pdu, iscsi_connection* connection, iscsi_pdu_queue* pool)
{
    // Only the fields ahead of sglist are cleared. The pool fill attaches the MDL pair before it
    // calls this, so the MDL pointers must stay outside that range, or each reuse would lose the
    // block.
    RtlZeroMemory(pdu, offsetof(iscsi_pdu, sglist));
    pdu->sglist = iscsi_pdu_embedded_sglist(pdu);
    pdu->sg_capacity = ISCSI_PDU_EMBEDDED_SG;
    pdu->bhs = pdu->bhs_bytes;
    pdu->header_digest = pdu->header_digest_bytes;
    pdu->data_digest = pdu->data_digest_bytes;
    pdu->connection = connection;
    pdu->pool = pool;
}

iscsi_pdu* iscsi_pdu_get(iscsi_connection* connection, ULONG sg_entries, ULONG ahs_length, ULONG data_length,
                         ULONG pool)
{
    iscsi_pdu_queue* queue = pool != 0 ? &connection->tx_pool : &connection->rx_pool;
    // The receive pool too is taken under its lock: only the receive path takes from
    // it, but PDUs come back to it from other processors, and an unlocked take would
    // race with those returns on the head, tail and count.
    iscsi_pdu* pdu = iscsi_pduq_dequeue(queue);
    if (pdu == nullptr) {
        qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR,
                                "pool %d conn 0x%p, OOM, pool %u, sg %u, ahs %u, data %u.\n", static_cast<int>(pool),
                                static_cast<void*>(connection), static_cast<unsigned>(queue->count), sg_entries,
                                ahs_length, data_length);
        return nullptr;
    }
    iscsi_pdu_init(pdu, connection, queue);
    // iscsi_pdu_init has set the pool by now, so a failed buffer request can hand the record back
    // through iscsi_pdu_done.
    if (data_length != 0 && iscsi_pdu_alloc_data_buf(pdu, data_length) < 0) {
        iscsi_pdu_done(pdu);
        return nullptr;
    }
    return pdu;
}

void iscsi_pdu_done(iscsi_pdu* pdu)
{
    // Only buffers taken by iscsi_pdu_alloc_data_buf are freed; a list borrowed through
    // iscsi_pdu_set_data_sglist is left to its owner.
    if ((pdu->flags & ISCSI_PDU_SG_POOL_BUFFERS) && pdu->sg_count != 0) {
        iscsi_sglist_free_memory(_pdu_session(pdu), pdu->sglist, pdu->sg_count);
        pdu->sg_count = 0;
    }
    pdu->flags &= ~(ISCSI_PDU_SG_POOL_BUFFERS | ISCSI_PDU_RELEASE_WHEN_SENT);
    if ((pdu->flags & ISCSI_PDU_COMMAND_HELD) != 0) {
        pdu->flags &= ~ISCSI_PDU_COMMAND_HELD;
        iscsi_scsi_command* command = pdu->command;
        pdu->command = nullptr;
        iscsi_scsi_command_release(command);
    }
    // The enqueue comes last: from then on another processor may take the record and initialise
    // it. A PDU without a pool stays with the caller.
    iscsi_pdu_queue* pool = pdu->pool;
    if (pool != nullptr)
        iscsi_pduq_enqueue(pool, pdu);
}

// ---------------------------------------------------------------------------
// Header parse and length preparation.

static bool _initiator_may_receive(UCHAR opcode)
{
    // Admits 0x20 to 0x26, R2T, the asynchronous message and 0x3c to 0x3f, the last being Reject
    // behind iSCSI's vendor-specific codes. A code in a gap, such as 0x27, is refused.
    return (opcode >= ISCSI_OP_NOP_IN && opcode <= ISCSI_OP_LOGOUT_RSP) || opcode == ISCSI_OP_R2T ||
           opcode == ISCSI_OP_ASYNC_MSG || (opcode >= 0x3c && opcode <= ISCSI_OP_REJECT);
}

static bool _target_may_receive(UCHAR opcode)
{
    return opcode <= ISCSI_OP_LOGOUT_REQ || opcode == ISCSI_OP_SNACK_REQ || (opcode >= 0x1c && opcode <= 0x1e);
}

static void _pdu_lengths(iscsi_pdu* pdu, bool with_header_digest)
{
    const UCHAR* bhs = pdu->bhs;
    iscsi_connection* connection = pdu->connection;
    pdu->opcode = bhs[ISCSI_BHS_OPCODE] & ISCSI_BHS_OPCODE_MASK;
    pdu->header_digest_length = with_header_digest ? connection->header_digest_length : 0;
    // The header counts additional segments in 4-byte words, so a value of 2 means 8 bytes.
    pdu->ahs_length = ULONG(bhs[ISCSI_BHS_AHS_LENGTH]) * 4;
    pdu->data_length = iscsi_get_be24(bhs + ISCSI_BHS_DATA_LENGTH);
    pdu->pad_length = 0;
    pdu->data_digest_length = 0;
    if (pdu->data_length != 0) {
        pdu->pad_length = static_cast<UCHAR>(iscsi_pad_length(pdu->data_length));
        pdu->data_digest_length = connection->data_digest_length;
    }
    // With 10 data bytes, no AHS and two 4-byte digests this is 48 + 0 + 4 + 10 + 2 + 4 = 68. The
    // sum is at least 48, so zero can mark a PDU whose header is not parsed yet.
    pdu->total_length = ISCSI_BHS_SIZE + pdu->ahs_length + pdu->header_digest_length + pdu->data_length +
                        pdu->pad_length + pdu->data_digest_length;
}

int iscsi_pdu_parse_bhs(iscsi_pdu* pdu)
{
    iscsi_connection* connection = pdu->connection;
    // A header is parsed once: after that total_length is no longer 0, and a second call returns 0
    // without attaching another buffer. All 48 header bytes must have arrived.
    if (connection == nullptr || pdu->total_length != 0 || pdu->position != ISCSI_BHS_SIZE)
        return 0;
    _pdu_lengths(pdu, true);
    const UCHAR opcode = pdu->opcode;
    if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_INITIATOR) != 0) {
        if (!_initiator_may_receive(opcode))
            return ISCSI_ERR_REFUSED;
    } else if (!_target_may_receive(opcode)) {
        return -1;
    }
    // The receive feed has no AHS step, so a PDU with one could never complete: refuse
    // it here as a protocol error rather than hold a buffer nobody fills or frees.
    if (pdu->ahs_length != 0)
        return ISCSI_ERR_REFUSED;
    // A peer's DataSegmentLength is bounded by what this side declared it accepts;
    // anything longer would be copied past the buffers the data lands in.
    if (pdu->data_length > connection->recv_limit)
        return ISCSI_ERR_TOO_MUCH_DATA;

    int rv = 0;
    switch (opcode) {
    case ISCSI_OP_SCSI_CMD:
    case ISCSI_OP_SCSI_DATA_OUT:
        return ISCSI_ERR_REFUSED;
    case ISCSI_OP_TEXT_RSP:
        rv = iscsi_pdu_alloc_txt_resp_data(pdu);
        break;
    case ISCSI_OP_SCSI_DATA_IN:
        rv = iscsi_initiator_pdu_data_in_bhs_rcv(pdu);
        break;
    default:
        if (pdu->data_length != 0)
            rv = iscsi_pdu_alloc_data_buf(pdu, pdu->data_length);
        break;
    }
    if (rv < 0)
        return rv;
    // iscsi_pdu_copy_to_sglist would drop data without an error if there were no list to put it
    // in, so a case above that attached none is refused here.
    if (pdu->data_length != 0 && pdu->sg_count == 0)
        return ISCSI_ERR_NO_MEMORY;
    return rv;
}

void iscsi_pdu_prepare_bhs(iscsi_pdu* pdu)
{
    pdu->position = 0;
    // The lengths come from the BHS, so its opcode, AHS length and data length must be filled in
    // before the call. A Login Response is laid out without a header digest, since iSCSI digests
    // apply only after the login.
    _pdu_lengths(pdu, (pdu->bhs[ISCSI_BHS_OPCODE] & ISCSI_BHS_OPCODE_MASK) != ISCSI_OP_LOGIN_RSP);
}

// ---------------------------------------------------------------------------
// Data buffers and sglists.

int iscsi_pdu_alloc_data_buf(iscsi_pdu* pdu, ULONG length)
{
    pdu->data_length = length;
    if (length == 0)
        return 0;
    if (length > ISCSI_SGLIST_BUFFER_SIZE)
        return ISCSI_ERR_NO_MEMORY;
    // Segments of a page or more are served from the same 9000-byte pool buffer: it
    // holds them, described by one entry per physically contiguous run.
    iscsi_sglist_entry entries[ISCSI_SGLIST_BUFFER_ENTRIES_MAX];
    const int count = iscsi_sglist_add_buffer(_pdu_session(pdu), entries, length);
    if (count < 0)
        return count;
    if (count == 0)
        return ISCSI_ERR_NO_MEMORY;
    if (static_cast<ULONG>(count) > pdu->sg_capacity && iscsi_pdu_enlarge_sglist(pdu, count) < 0) {
        // The PDU is not flagged as holding pool buffers yet, so iscsi_pdu_done would not free
        // these; they go back here.
        iscsi_sglist_free_memory(_pdu_session(pdu), entries, count);
        return ISCSI_ERR_NO_MEMORY;
    }
    // This overwrites the list and its count, so the PDU must not still hold pool buffers from an
    // earlier call, which would be lost.
    RtlCopyMemory(pdu->sglist, entries, sizeof(iscsi_sglist_entry) * count);
    pdu->sg_count = count;
    pdu->flags |= ISCSI_PDU_SG_POOL_BUFFERS;
    return 0;
}

int iscsi_pdu_enlarge_sglist(iscsi_pdu* pdu, ULONG entries)
{
    UNREFERENCED_PARAMETER(pdu);
    if (entries > ISCSI_PDU_SG_MAX)
        return ISCSI_ERR_NO_MEMORY;
    // Nothing in this system creates a session's sglist-block pool, so there is never a
    // block to take: the PDU keeps its embedded entries and is left as it was.
    return ISCSI_ERR_NO_MEMORY;
}

int iscsi_pdu_set_data_sglist(iscsi_pdu* pdu, ULONG offset, void* list, ULONG count)
{
    const ULONG length = pdu->data_length;
    // The count says how the list is read: 0 a plain buffer address, 1 a single entry, more an
    // array. In the first two cases the one entry built starts offset bytes into the buffer and
    // runs for the PDU's data length.
    if (count == 0 || count == 1) {
        UCHAR* base = count == 0 ? static_cast<UCHAR*>(list) : static_cast<iscsi_sglist_entry*>(list)->address;
        iscsi_sglist_entry* entry = &pdu->sglist[0];
        RtlZeroMemory(entry, sizeof(*entry));
        entry->base = base;
        entry->address = base + offset;
        entry->offset = offset;
        entry->length = length;
        entry->flags = ISCSI_SGL_BORROWED;
        pdu->sg_count = 1;
        return 0;
    }
    const auto* sglist = static_cast<const iscsi_sglist_entry*>(list);
    ULONG index = 0;
    ULONG inner = 0;
    if (iscsi_sglist_find_offset(sglist, count, offset, &index, &inner) < 0 || (index == count && length != 0)) {
        qviscsi_write_event_log(iscsi_connection_event_object(pdu->connection), ISCSI_EVENT_ERROR,
                                "More data received than expected\n");
        return ISCSI_ERR_TOO_MUCH_DATA;
    }
    ULONG needed = 0;
    ULONG64 covered = 0;
    // Counting first means a list that is too short is refused before the PDU's own list is
    // changed. With 4096-byte entries, offset 5000 and length 8000, the data starts in entry 1 at
    // inner 904; 3192 + 4096 + 4096 covers 8000, so three entries are needed.
    for (ULONG i = index; covered < length; ++i) {
        if (i == count) {
            qviscsi_write_event_log(iscsi_connection_event_object(pdu->connection), ISCSI_EVENT_ERROR,
                                    "More data received than expected\n");
            return ISCSI_ERR_TOO_MUCH_DATA;
        }
        covered += sglist[i].length - (i == index ? inner : 0);
        needed++;
    }
    // The enlarge call always fails, so data spread over more than the embedded entries is refused
    // with ISCSI_ERR_NO_MEMORY.
    if (needed > pdu->sg_capacity) {
        const int rv = iscsi_pdu_enlarge_sglist(pdu, needed);
        if (rv < 0)
            return rv;
    }
    ULONG left = length;
    for (ULONG n = 0; n < needed; ++n) {
        const iscsi_sglist_entry* from = &sglist[index + n];
        iscsi_sglist_entry* to = &pdu->sglist[n];
        const ULONG skip = n == 0 ? inner : 0;
        RtlZeroMemory(to, sizeof(*to));
        to->base = from->base;
        to->address = from->address + skip;
        // A physical address of 0 must stay 0; adding the skip would turn it into a false address.
        to->physical = from->physical != 0 ? from->physical + skip : 0;
        to->offset = from->offset + skip;
        // For the three entries counted in the example above, the lengths become 3192, 4096 and
        // 712: only the first is shifted and only the last is cut short.
        to->length = from->length - skip < left ? from->length - skip : left;
        to->flags = ISCSI_SGL_BORROWED;
        left -= to->length;
    }
    pdu->sg_count = needed;
    return 0;
}

static void _pdu_gather(const iscsi_pdu* pdu, UCHAR* destination)
{
    ULONG copied = 0;
    for (ULONG i = 0; i < pdu->sg_count && copied < pdu->data_length; ++i) {
        ULONG n = pdu->sglist[i].length;
        if (n > pdu->data_length - copied)
            n = pdu->data_length - copied;
        RtlCopyMemory(destination + copied, pdu->sglist[i].address, n);
        copied += n;
    }
}

int iscsi_pdu_data_to_one_buffer(iscsi_pdu* pdu, UCHAR** buffer)
{
    if (pdu->data_length == 0)
        return 0;
    if (*buffer == nullptr) {
        *buffer = static_cast<UCHAR*>(os_alloc(__func__, pdu->data_length, 0));
        if (*buffer == nullptr)
            return ISCSI_ERR_NO_MEMORY;
    }
    _pdu_gather(pdu, *buffer + pdu->position);
    return static_cast<int>(pdu->data_length);
}

int iscsi_pduq_data_to_one_buffer(iscsi_pdu_queue* queue, UCHAR** buffer)
{
    ULONG total = 0;
    // The queue is walked twice without taking its lock, so the caller must keep it unchanged
    // meanwhile; the buffer is sized from this first pass.
    for (iscsi_pdu* pdu = queue->head; pdu != nullptr; pdu = pdu->next)
        total += pdu->data_length;
    if (total == 0)
        return 0;
    if (*buffer == nullptr) {
        *buffer = static_cast<UCHAR*>(os_alloc(__func__, total, 0));
        if (*buffer == nullptr)
            return ISCSI_ERR_NO_MEMORY;
    }
    // Here position is the PDU's place in the joined data. With a total of 1000 and position 900,
    // 200 bytes are refused because only 100 remain; subtracting instead of adding keeps the test
    // from wrapping. On that error a buffer allocated above stays in *buffer for the caller to
    // free.
    for (iscsi_pdu* pdu = queue->head; pdu != nullptr; pdu = pdu->next) {
        // A position from the peer's sequence must not place data outside the buffer.
        if (pdu->position > total || pdu->data_length > total - pdu->position)
            return ISCSI_ERR_TOO_MUCH_DATA;
        _pdu_gather(pdu, *buffer + pdu->position);
    }
    return static_cast<int>(total);
}

// ---------------------------------------------------------------------------
// Pools.

static void _pdu_free_record(iscsi_pdu* pdu)
{
    os_pdu_mdl_free(pdu);
    os_free(__func__, pdu);
}

static void _pool_free_all(iscsi_pdu_queue* pool)
{
    while (iscsi_pdu* pdu = iscsi_pduq_dequeue(pool))
        _pdu_free_record(pdu);
}

static bool _is_normal(const iscsi_connection* connection)
{
    // Only a normal session with an adapter draws on the global pool and returns records to it;
    // other connections allocate and free their own.
    const iscsi_session* session = connection->session;
    return session != nullptr && session->type == ISCSI_SESSION_TYPE_NORMAL && session->adapter != nullptr;
}

static void _move_from_global(iscsi_pdu_queue* global, iscsi_connection* connection, iscsi_pdu_queue* pool,
                              ULONG count)
{
    // The caller holds the global lock and has checked the count, so the dequeue cannot come back
    // empty. The connection pool's lock is taken inside the global one; keep to that order.
    for (ULONG i = 0; i < count; ++i) {
        iscsi_pdu* pdu = iscsi_pduq_dequeue_nolock(global);
        iscsi_pdu_init(pdu, connection, pool);
        iscsi_pduq_enqueue(pool, pdu);
    }
}

NTSTATUS iscsi_connection_pdu_pool_fill(iscsi_connection* connection)
{
    const ULONG tx = connection->tx_pool_size;
    const ULONG rx = connection->rx_pool_size;
    if (_is_normal(connection)) {
        iscsi_pdu_queue* global = &connection->session->adapter->global_pdu_pool;
        os_lock(__func__, global->lock);
        // All or nothing: with 150 records wanted and 120 in the global pool, those 120 stay there
        // and 150 new ones are allocated. On release the new ones join the global pool, which
        // thereby grows for later connections.
        if (static_cast<ULONG64>(global->count) >= static_cast<ULONG64>(tx) + rx) {
            _move_from_global(global, connection, &connection->tx_pool, tx);
            _move_from_global(global, connection, &connection->rx_pool, rx);
            os_unlock(__func__, global->lock);
            return STATUS_SUCCESS;
        }
        os_unlock(__func__, global->lock);
    }
    for (ULONG i = 0; i < tx + rx; ++i) {
        auto* pdu = static_cast<iscsi_pdu*>(os_alloc(__func__, ISCSI_PDU_ALLOC_SIZE, 0));
        if (pdu != nullptr && os_pdu_mdl_alloc(pdu) != STATUS_SUCCESS) {
            os_free(__func__, pdu);
            pdu = nullptr;
        }
        if (pdu == nullptr) {
            // The record that failed is already freed; this takes back the ones queued so far.
            // Those of a normal session go to the global pool, not back to the system.
            iscsi_connection_pdu_pool_release(connection);
            qviscsi_write_event_log(iscsi_connection_event_object(connection), ISCSI_EVENT_ERROR,
                                    "Pdu pool allocation for conn %p failed", static_cast<void*>(connection));
            return STATUS_UNSUCCESSFUL;
        }
        iscsi_pdu_queue* pool = i < tx ? &connection->tx_pool : &connection->rx_pool;
        iscsi_pdu_init(pdu, connection, pool);
        iscsi_pduq_enqueue(pool, pdu);
    }
    return STATUS_SUCCESS;
}

void iscsi_connection_pdu_pool_release(iscsi_connection* connection)
{
    if (!_is_normal(connection)) {
        _pool_free_all(&connection->tx_pool);
        _pool_free_all(&connection->rx_pool);
        return;
    }
    iscsi_pdu_queue* global = &connection->session->adapter->global_pdu_pool;
    iscsi_pdu_queue* pools[] = {&connection->tx_pool, &connection->rx_pool};
    for (iscsi_pdu_queue* pool : pools) {
        while (iscsi_pdu* pdu = iscsi_pduq_dequeue(pool)) {
            // The connection may go away after this, so the record drops its pointer;
            // _move_from_global sets both fields again.
            pdu->pool = global;
            pdu->connection = nullptr;
            iscsi_pduq_enqueue(global, pdu);
        }
    }
}

void iscsi_pdu_free_from_global_pool(iSCSIHBAExtension* adapter)
{
    // Call this after the last connection has released its records: a later release would put
    // records back into the emptied pool.
    _pool_free_all(&adapter->global_pdu_pool);
}

// ---------------------------------------------------------------------------
// Diagnostics.

int iscsi_pdu_display(iscsi_pdu* pdu, char* buffer, ULONG length, int with_contents)
{
    if (buffer == nullptr || length == 0)
        return 0;
    const unsigned mode = pdu->connection != nullptr ? pdu->connection->mode : 255;
    int n = snprintf(buffer, length, "PDU: mode 0x%x, %u=48+%u+%u+%u+%u+%u, f 0x%x, op 0x%x, off 0x%x, sg %u/%u.\n",
                     mode, pdu->total_length, pdu->ahs_length, pdu->header_digest_length, pdu->data_length,
                     pdu->pad_length, pdu->data_digest_length, pdu->flags, pdu->opcode, pdu->position, pdu->sg_count,
                     pdu->sg_capacity);
    // snprintf returns the length it wanted: with a buffer of 64 and 120 characters wanted, 63 are
    // counted. That keeps length - written above zero; as an unsigned value it would otherwise
    // wrap.
    ULONG written = n < 0 ? 0 : (static_cast<ULONG>(n) < length ? static_cast<ULONG>(n) : length - 1);
    if (!with_contents)
        return static_cast<int>(written);
    written += iscsi_hex_dump("PDU BHS", pdu->bhs, 0, ISCSI_BHS_SIZE, buffer + written, length - written);
    if (pdu->header_digest_length != 0 && written < length)
        written += iscsi_hex_dump("    HeaderDigest", pdu->header_digest, 0, ISCSI_DIGEST_SIZE, buffer + written,
                                  length - written);
    if (pdu->data_digest_length != 0 && written < length)
        written += iscsi_hex_dump("    DataDigest", pdu->data_digest, 0, ISCSI_DIGEST_SIZE, buffer + written,
                                  length - written);
    if (pdu->sg_count != 0 && written < length)
        written += iscsi_sglist_dump("PDU", pdu->sglist, pdu->sg_count, buffer + written, length - written, 1);
    return static_cast<int>(written);
}

// Entries wholly before the offset only advance start. With two 4096-byte entries, offset 4000 and
// length 200, 96 bytes end entry 0 and 104 begin entry 1. Bytes beyond the end of the list are
// neither copied nor reported, so lengths must be checked before the call.
void iscsi_pdu_copy_to_sglist(iscsi_pdu* pdu, ULONG offset, const UCHAR* data, ULONG length)
{
    ULONG start = 0;
    ULONG copied = 0;
    for (ULONG i = 0; i < pdu->sg_count && copied < length; ++i) {
        iscsi_sglist_entry& entry = pdu->sglist[i];
        const ULONG end = start + entry.length;
        if (offset + copied < end) {
            const ULONG inner = offset + copied - start;
            ULONG n = entry.length - inner;
            if (n > length - copied)
                n = length - copied;
            RtlCopyMemory(entry.address + inner, data + copied, n);
            copied += n;
        }
        start = end;
    }
}
