// Initiator login.
#include "iscsi/login.h"

#include <string.h>

#include "iscsi/auth.h"
#include "iscsi/conn_keys.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"

namespace {

// Runs the initiator side of an iSCSI login, from building the key lists to entering the full
// feature phase or following a redirect. Preparation must come first: it fills the key lists, the
// stage byte and the data limits that each request is built from. Requests and responses then
// alternate, because the response handler itself sends the next request, text chunk or
// continuation request. Progress lives in the connection: its state picks the handler, login_stage
// holds the stages last asked for, and the login_text fields track unsent text. Flags on the key
// entries carry what is still to be offered.
constexpr ULONG kMessageSize = 256;

// Takes a pointer to member so one helper serves each login statistic. The increment is
// interlocked because the counters belong to the adapter, which sessions share. A session without
// an adapter is skipped.
void _count(iscsi_session* session, LONG iSCSIHBAExtension::*counter)
{
    if (session != nullptr && session->adapter != nullptr)
        InterlockedIncrement(&(session->adapter->*counter));
}

// Packs the stages in the connection's own layout, which is not the header's: _fill_login_bhs
// unpacks it through _csg, _nsg and _transit and shifts the fields into wire position. Change the
// masks and those readers together.
UCHAR _stage_byte(UCHAR csg, UCHAR nsg, bool transit)
{
    return static_cast<UCHAR>((csg & ISCSI_LOGIN_CSG_MASK) | ((nsg << ISCSI_LOGIN_NSG_SHIFT) & ISCSI_LOGIN_NSG_MASK) |
                              (transit ? ISCSI_LOGIN_TRANSIT : 0));
}

UCHAR _csg(const iscsi_connection* c) { return c->login_stage & ISCSI_LOGIN_CSG_MASK; }
UCHAR _nsg(const iscsi_connection* c) { return (c->login_stage & ISCSI_LOGIN_NSG_MASK) >> ISCSI_LOGIN_NSG_SHIFT; }
bool _transit(const iscsi_connection* c) { return (c->login_stage & ISCSI_LOGIN_TRANSIT) != 0; }

// The policy the login negotiates with: the one the driver built for this login, else
// the node's.
iscsi_auth_node* _auth_policy(const iscsi_session* session)
{
    if (session->auth_policy != nullptr)
        return session->auth_policy;
    return session->node != nullptr ? session->node->auth : nullptr;
}

bool _has_value(const iscsi_kvp* entry) { return entry->values != nullptr; }

// The fallback covers an entry with no value and one whose value holds no numbers, so a stored 0
// is returned as 0 and is not replaced by the fallback.
ULONG _number(const iscsi_kvp* entry, ULONG fallback)
{
    const iscsi_value* v = entry->values;
    return v != nullptr && v->number_count > 0 ? v->numbers[0] : fallback;
}

// A received value, not an answer keyword.
bool _received_value(const iscsi_kvp* entry)
{
    return entry->values != nullptr && (entry->flags & ISCSI_ANSWER_MASK) == 0;
}

// Wider than _received_value: an entry answered only with a keyword such as Reject also counts.
// The checks for misplaced or wholly rejected keys need this form, while code that reads a number
// needs the narrower one.
bool _received(const iscsi_kvp* entry)
{
    return entry->received_count > 0 || entry->values != nullptr || (entry->flags & ISCSI_ANSWER_MASK) != 0;
}

// Builds the copy and its value node before touching the entry, so running out of memory leaves
// the old value in place. Afterwards the entry owns the copy, and iscsi_kvp_free_values releases
// it with the chain.
int _set_text_value(iscsi_kvp* entry, const char* text)
{
    char* copy = iscsi_text_dup(text);
    iscsi_value* value = copy != nullptr ? iscsi_value_alloc() : nullptr;
    if (value == nullptr) {
        os_free(__func__, copy);
        return ISCSI_ERR_NO_MEMORY;
    }
    value->strings[0] = copy;
    value->string_count = 1;
    iscsi_kvp_free_values(entry);
    entry->values = value;
    return 0;
}

// Follows the same order as the text variant: allocate first, then drop the old chain, so a
// failure changes nothing. The new value replaces the whole chain with a single number.
int _set_number_value(iscsi_kvp* entry, ULONG number)
{
    iscsi_value* value = iscsi_value_alloc();
    if (value == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    value->numbers[0] = number;
    value->number_count = 1;
    iscsi_kvp_free_values(entry);
    entry->values = value;
    return 0;
}

// Operational keys the initiator offers during login.
bool _operational_offer(const iscsi_kvp* entry, bool discovery)
{
    const iscsi_key_def* row = entry->row;
    // An entry already marked sent is not offered again; this is what keeps later requests of the
    // same login from repeating the keys of earlier ones.
    if (row == nullptr || !_has_value(entry) || (entry->flags & ISCSI_KVP_SENT))
        return false;
    // Both row flags are required. A key that belongs to the operational stage but is not for the
    // initiator to send must not be offered, nor one the initiator sends in another stage.
    const ULONG both = ISCSI_KEY_OPERATIONAL_STAGE | ISCSI_KEY_INITIATOR_SENDS;
    if ((row->flags & both) != both)
        return false;
    // A discovery session drops the leading-only keys, the same ones iscsi_kvlist_check skips for
    // that session type.
    return !(discovery && (row->flags & ISCSI_KEY_LEADING_ONLY));
}

// Marks the two marker interval keys, which this initiator never offers by itself in _select_keys
// and answers with Irrelevant when a target sends them.
bool _marker_interval(ULONG index)
{
    return index == ISCSI_CONN_KEY_IF_MARK_INT || index == ISCSI_CONN_KEY_OF_MARK_INT;
}

// With need_value set, an entry without a value is left out of the text. Without it the entry is
// flagged even when empty, so that form is for keys the stage wants sent regardless.
void _flag_unless_sent(iscsi_kvp* entry, bool need_value)
{
    if (entry == nullptr || (entry->flags & ISCSI_KVP_SENT))
        return;
    if (need_value && !_has_value(entry))
        return;
    entry->flags |= ISCSI_KVP_SEND;
}

// Must select exactly the entries that iscsi_kvlist_to_text later writes with the ISCSI_KVP_SEND
// mask, since the text buffer is allocated from this sum. A null list counts as 0, and the first
// sizing error is returned in place of a size.
int _flagged_size(ULONG n, iscsi_kvp* list)
{
    int size = 0;
    for (ULONG i = 0; list != nullptr && i < n; ++i) {
        if (!(list[i].flags & ISCSI_KVP_SEND))
            continue;
        const int s = iscsi_kvp_size(&list[i]);
        if (s < 0)
            return s;
        size += s;
    }
    return size;
}

// The send limit the socket's send buffer allows, when it gives one large enough.
ULONG _socket_send_room(const iscsi_connection* connection)
{
    const iscsi_socket* isock = connection->socket;
    const ULONG size = isock != nullptr ? isock->max_send_size : 0;
    // Zero means the socket gives no usable limit, not that nothing may be sent, so callers test
    // for it before taking the smaller value. Testing the size first also keeps the unsigned
    // subtraction from wrapping.
    return size > ISCSI_LOGIN_HEADER_ROOM ? size - ISCSI_LOGIN_HEADER_ROOM : 0;
}

ULONG _socket_recv_room(const iscsi_connection* connection)
{
    const iscsi_socket* isock = connection->socket;
    const ULONG size = isock != nullptr ? isock->max_recv_size : 0;
    return size > ISCSI_LOGIN_HEADER_ROOM ? size - ISCSI_LOGIN_HEADER_ROOM : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sessions and ISIDs.

iscsi_session* iscsi_initiator_session_alloc(iSCSIHBAExtension* adapter, BOOLEAN commands)
{
    iscsi_session* session = iscsi_session_alloc(ISCSI_SESSION_OWNER_BYTES + ISCSI_SESSION_DRIVER_BYTES);
    if (session == nullptr)
        return nullptr;
    session->adapter = adapter;
    // The session is freed here when its driver resources cannot be had, so the caller receives
    // either a fully set up session or null and has nothing to clean up.
    if (!AllocResourcesForSession(session, commands)) {
        iscsi_session_free(session);
        return nullptr;
    }
    InitializeSession(session, commands);
    return session;
}

// Writes the six ISID bytes in wire order. The type takes the top two bits of the first byte and
// the low six bits of a the rest, so type 2 with a = 0 gives 0x80. The 16-bit fields go
// big-endian: d = 0x1234 fills the last two bytes with 0x12 and 0x34.
void iscsi_isid_to_bhs(const iscsi_isid* isid, UCHAR* bytes)
{
    bytes[0] = static_cast<UCHAR>((isid->type << 6) | (isid->a & 0x3f));
    iscsi_put_be16(bytes + 1, isid->b);
    bytes[3] = isid->c;
    iscsi_put_be16(bytes + 4, isid->d);
}

// Fills the fixed ISID fields and then picks the qualifier d. Normal sessions register the result
// with the adapter and move on until one is accepted, so two of them do not share an ISID. Other
// session types take a random qualifier and are not registered.
int iscsi_session_isid_generate(iscsi_session* session, ULONG a, ULONG b)
{
    iscsi_isid* isid = &session->isid;
    isid->type = ISCSI_ISID_TYPE;
    isid->a = 0;
    isid->b = ISCSI_ISID_B;
    isid->c = ISCSI_ISID_C;
    // The pad is cleared because the ISID is copied below as one 8-byte word for AddISID; leftover
    // bytes would make equal ISIDs look different.
    isid->pad = 0;
    if (session->type != ISCSI_SESSION_TYPE_NORMAL) {
        UCHAR bytes[2];
        os_fill_bytes(bytes, sizeof(bytes));
        isid->d = static_cast<USHORT>((bytes[0] << 8) | bytes[1]);
        return 0;
    }
    // Only the upper halves of a and b contribute. For example, a = 0x00120000 and b = 0x00300000
    // give d = 0x0032, and the next tries use 0x0034, 0x0036 and so on. The step of 2 keeps the
    // lowest bit as it started.
    isid->d = static_cast<USHORT>((a >> 16) | (b >> 16));
    // Every step of 2 through the 16-bit qualifier, then give up rather than spin.
    for (ULONG tries = 0; tries < 0x8000; ++tries) {
        ULONG64 word = 0;
        RtlCopyMemory(&word, isid, sizeof(word));
        if (AddISID(session->adapter, word) == STATUS_SUCCESS)
            return 0;
        isid->d = static_cast<USHORT>(isid->d + 2);
    }
    // Reached after 32768 refusals, when each qualifier with the same lowest bit has been tried
    // once and the 16-bit value has wrapped round to its start.
    return ISCSI_ERR_DUPLICATE;
}

// ---------------------------------------------------------------------------
// Preparation.

int iscsi_initiator_connection_login_prepare(iscsi_connection* connection, const char* target_name,
                                             const char* initiator_name, const char* initiator_alias)
{
    iscsi_session* session = connection->session;
    if (session == nullptr || session->node == nullptr)
        return ISCSI_ERR_MISSING;
    iscsi_node* node = session->node;
    const bool normal = session->type == ISCSI_SESSION_TYPE_NORMAL;

    // Session-wide keys are negotiated on the leading connection alone, so only that one rebuilds
    // the session's list. Another connection joining the session must keep the values already
    // agreed.
    if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_LEADING) != 0) {
        session->flags &= ~ISCSI_SESSION_LOGGED_IN;
        iscsi_kvp* keys = iscsi_kvlist_alloc(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table);
        if (keys == nullptr)
            return ISCSI_ERR_NO_MEMORY;
        // The session type is set after the copy so that the type of this session wins over
        // whatever the node's list holds. The new list replaces the old one only once it is
        // complete.
        if ((node->session_keys != nullptr && iscsi_kvlist_copy(ISCSI_SESS_KEY_COUNT, node->session_keys, keys) < 0) ||
            _set_number_value(&keys[ISCSI_SESS_KEY_SESSION_TYPE], session->type) < 0) {
            iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, keys);
            return ISCSI_ERR_NO_MEMORY;
        }
        if (session->keys != nullptr)
            iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, session->keys);
        session->keys = keys;
    }

    iscsi_kvp* keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    if (keys == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    if (node->connection_keys != nullptr && iscsi_kvlist_copy(ISCSI_CONN_KEY_COUNT, node->connection_keys, keys) < 0) {
        iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, keys);
        return ISCSI_ERR_NO_MEMORY;
    }
    if (connection->keys != nullptr)
        iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection->keys);
    connection->keys = keys;
    // Drops a target name copied from the node. A normal session sets its own just below, while a
    // discovery session must log in without one; with no value, the need_value test then keeps the
    // key out of the text.
    iscsi_kvp_free_values(&keys[ISCSI_CONN_KEY_TARGET_NAME]);

    if (normal) {
        if (target_name == nullptr || _set_text_value(&keys[ISCSI_CONN_KEY_TARGET_NAME], target_name) < 0)
            return ISCSI_ERR_NO_MEMORY;
    } else if (initiator_name != nullptr && initiator_name[0] != '\0' &&
               _set_text_value(&keys[ISCSI_CONN_KEY_INITIATOR_NAME], initiator_name) < 0) {
        return ISCSI_ERR_NO_MEMORY;
    }
    if (initiator_alias != nullptr && initiator_alias[0] != '\0' &&
        _set_text_value(&keys[ISCSI_CONN_KEY_INITIATOR_ALIAS], initiator_alias) < 0)
        return ISCSI_ERR_NO_MEMORY;

    keys[ISCSI_CONN_KEY_INITIATOR_NAME].flags |= ISCSI_KVP_SEND;
    _flag_unless_sent(&keys[ISCSI_CONN_KEY_INITIATOR_ALIAS], true);
    _flag_unless_sent(&keys[ISCSI_CONN_KEY_TARGET_NAME], true);
    if (session->keys != nullptr) {
        iscsi_kvp* type = &session->keys[ISCSI_SESS_KEY_SESSION_TYPE];
        // The sent mark is cleared because the session's list outlives one connection: a further
        // connection finds SessionType already marked by the first login, yet has to declare it
        // again in its own first request.
        type->flags = (type->flags & ~ISCSI_KVP_SENT) | ISCSI_KVP_SEND;
    }

    iscsi_auth_node* policy = _auth_policy(session);
    // When authentication has nothing left to do, the login starts directly in the operational
    // stage and asks for full feature at once. Otherwise it starts in the security stage.
    if (iscsi_auth_connection_done(connection, policy)) {
        iscsi_connection_set_state(connection, ISCSI_CONN_STATE_OPERATIONAL);
        connection->login_stage = _stage_byte(ISCSI_LOGIN_STAGE_OPERATIONAL, ISCSI_LOGIN_STAGE_FULL_FEATURE, true);
    } else {
        iscsi_connection_set_state(connection, ISCSI_CONN_STATE_SECURITY);
        int may_transit = 0;
        // The first call has no pairs, as nothing has been received yet. It lets the
        // authentication code prepare its opening keys and say whether the first request may
        // already ask to leave the security stage.
        const int rv = iscsi_auth_connection_process(connection, policy, nullptr, &may_transit);
        if (rv < 0)
            return rv;
        connection->login_stage = may_transit
                                      ? _stage_byte(ISCSI_LOGIN_STAGE_SECURITY, ISCSI_LOGIN_STAGE_OPERATIONAL, true)
                                      : _stage_byte(ISCSI_LOGIN_STAGE_SECURITY, ISCSI_LOGIN_STAGE_SECURITY, false);
    }

    // The receive limit starts from the value this side declares and is lowered to what the socket
    // can take. With a declared 262144 and a socket room of 65000, the limit becomes 65000.
    connection->recv_limit = _number(&keys[ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH], ISCSI_DEFAULT_SEGMENT_LIMIT);
    // The target has declared nothing yet, so login text goes out under the protocol default until
    // _operational_limits sees the target's own value.
    connection->send_limit = ISCSI_DEFAULT_SEGMENT_LIMIT;
    const ULONG recv_room = _socket_recv_room(connection);
    if (recv_room != 0 && recv_room < connection->recv_limit)
        connection->recv_limit = recv_room;
    const ULONG send_room = _socket_send_room(connection);
    if (send_room != 0 && send_room < connection->send_limit)
        connection->send_limit = send_room;
    return 0;
}

// ---------------------------------------------------------------------------
// Login Request.

static void _select_keys(iscsi_connection* connection)
{
    iscsi_session* session = connection->session;
    const bool leading = (iscsi_connection_flags(connection) & ISCSI_CONNECTION_LEADING) != 0;
    const bool discovery = session->type == ISCSI_SESSION_TYPE_DISCOVERY;
    iscsi_kvp* ckeys = connection->keys;
    iscsi_kvp* skeys = session->keys;
    const bool security = iscsi_connection_state(connection) == ISCSI_CONN_STATE_SECURITY;

    // A connection that joins an existing session offers no operational session keys, since those
    // were settled by the leading connection.
    if (leading && skeys != nullptr) {
        for (ULONG i = 0; i < ISCSI_SESS_KEY_COUNT; ++i) {
            if (!_operational_offer(&skeys[i], discovery))
                continue;
            // Clearing matters as much as setting: a flag copied from the node's list would
            // otherwise put an operational key into the security stage.
            if (security)
                skeys[i].flags &= ~ISCSI_KVP_SEND;
            else
                skeys[i].flags |= ISCSI_KVP_SEND;
        }
    }
    for (ULONG i = 0; ckeys != nullptr && i < ISCSI_CONN_KEY_COUNT; ++i) {
        if (_marker_interval(i) || !_operational_offer(&ckeys[i], false))
            continue;
        if (security)
            ckeys[i].flags &= ~ISCSI_KVP_SEND;
        else
            ckeys[i].flags |= ISCSI_KVP_SEND;
    }
    if (!security || ckeys == nullptr)
        return;
    // The names and the session type have to be in the first request of the login, which is why
    // they are repeated here for the security stage; the sent mark keeps them out of later ones.
    _flag_unless_sent(&ckeys[ISCSI_CONN_KEY_INITIATOR_NAME], false);
    _flag_unless_sent(&ckeys[ISCSI_CONN_KEY_INITIATOR_ALIAS], true);
    _flag_unless_sent(&ckeys[ISCSI_CONN_KEY_TARGET_NAME], true);
    if (skeys != nullptr)
        _flag_unless_sent(&skeys[ISCSI_SESS_KEY_SESSION_TYPE], false);
    if (discovery)
        _flag_unless_sent(&ckeys[ISCSI_CONN_KEY_AUTH_METHOD], false);
}

// Works in two passes: it adds up the sizes of the four sources, then writes them in the same
// order into one buffer. The result is left on the connection for _send_login_chunk, which cuts it
// up and frees it. With nothing to say it succeeds without a buffer, and the request goes out
// empty.
static int _build_login_text(iscsi_connection* connection, iscsi_string_pairq* pairs)
{
    iscsi_session* session = connection->session;
    const bool security = iscsi_connection_state(connection) == ISCSI_CONN_STATE_SECURITY;
    // Pairs still in the queue are ones no decoder took, and each is answered with NotUnderstood.
    // The size and text calls must use the same keyword, or the buffer would not fit.
    int size = pairs != nullptr ? iscsi_string_pairq_size(pairs, ISCSI_ANSWER_NOT_UNDERSTOOD) : 0;
    const int auth_size = security ? iscsi_auth_connection_size(connection) : 0;
    const int conn_size = _flagged_size(ISCSI_CONN_KEY_COUNT, connection->keys);
    const int sess_size = _flagged_size(ISCSI_SESS_KEY_COUNT, session->keys);
    // Each size is checked before the sum, because a negative error code added to the others could
    // pass as a plausible smaller size.
    if (size < 0 || auth_size < 0 || conn_size < 0 || sess_size < 0)
        return ISCSI_ERR_MALFORMED;
    size += auth_size + conn_size + sess_size;
    connection->login_text_length = 0;
    connection->login_text_remaining = 0;
    if (size == 0)
        return 0;
    // One byte more than the items need: the writers end the text with a NUL when room
    // is left.
    const ULONG space = static_cast<ULONG>(size) + 1;
    auto* text = static_cast<char*>(os_alloc(__func__, space, 0));
    if (text == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    ULONG used = 0;
    int n = 0;
    if (pairs != nullptr && pairs->count != 0) {
        // Each writer gets the remaining part of the buffer and its remaining room. With 40
        // characters of answers and 60 of keys, space is 101: the first writer sees 101 bytes, the
        // next starts at offset 40 with 61, and used ends at 100, without the spare NUL.
        n = iscsi_string_pairq_to_text(pairs, text, space, ISCSI_ANSWER_NOT_UNDERSTOOD);
        used += n > 0 ? static_cast<ULONG>(n) : 0;
    }
    if (n >= 0 && security && auth_size > 0) {
        n = iscsi_auth_connection_to_text(connection, text + used, space - used);
        used += n > 0 ? static_cast<ULONG>(n) : 0;
    }
    if (n >= 0 && conn_size > 0) {
        // The entries are selected by their own flags, not by those of their rows, and the last
        // argument marks them as sent. That mark is what stops _select_keys from offering them
        // again.
        n = iscsi_kvlist_to_text(ISCSI_CONN_KEY_COUNT, connection->keys, 0, ISCSI_KVP_SEND, ISCSI_KV_NO_AFFIX, '\0',
                                 text + used, space - used, 1);
        used += n > 0 ? static_cast<ULONG>(n) : 0;
    }
    if (n >= 0 && sess_size > 0 && used < space - 1) {
        n = iscsi_kvlist_to_text(ISCSI_SESS_KEY_COUNT, session->keys, 0, ISCSI_KVP_SEND, ISCSI_KV_NO_AFFIX, '\0',
                                 text + used, space - used, 1);
        used += n > 0 ? static_cast<ULONG>(n) : 0;
    }
    if (n < 0) {
        os_free(__func__, text);
        return n;
    }
    connection->login_text = text;
    connection->login_text_length = used;
    connection->login_text_remaining = used;
    return 0;
}

// `more`: text follows in later requests (C). A request that continues its text or asks
// for the rest of the target's never asks for transit: a target refuses T with C, and may
// not answer an empty request with T.
static void _fill_login_bhs(iscsi_connection* connection, iscsi_pdu* pdu, ULONG chunk, bool more, bool transit)
{
    iscsi_session* session = connection->session;
    UCHAR* bhs = pdu->bhs;
    bhs[ISCSI_BHS_OPCODE] = ISCSI_OP_LOGIN_REQ | ISCSI_BHS_IMMEDIATE;
    // The stages move into wire position here: T is 0x80, C is 0x40, the current stage sits in
    // bits 2 and 3 and the next one in bits 0 and 1. Operational to full feature with transit
    // gives 0x87; the same request with more text to follow gives 0x47.
    bhs[ISCSI_BHS_FLAGS] = static_cast<UCHAR>((transit && !more ? 0x80 : 0) | (more ? 0x40 : 0) |
                                              (_csg(connection) << 2) | _nsg(connection));
    bhs[ISCSI_BHS_BYTE2] = 0;  // Version-max
    bhs[ISCSI_BHS_BYTE3] = 0;  // Version-min
    iscsi_put_be24(bhs + ISCSI_BHS_DATA_LENGTH, chunk);
    iscsi_isid_to_bhs(&session->isid, bhs + ISCSI_BHS_ISID);
    iscsi_put_be16(bhs + ISCSI_BHS_TSIH, session->tsih);
    // Login requests are immediate: neither the tag nor CmdSN advances.
    iscsi_put_be32(bhs + ISCSI_BHS_ITT, session->tag_counter);
    iscsi_put_be16(bhs + ISCSI_BHS_CID, connection->cid);
    iscsi_put_be32(bhs + ISCSI_BHS_CMDSN, session->cmd_sn);
    // Acknowledges the target's last response, so exp_stat_sn must be advanced before this header
    // is filled. The response handler does so ahead of each send.
    iscsi_put_be32(bhs + ISCSI_BHS_EXPSTATSN, connection->exp_stat_sn);
    pdu->sequence = session->cmd_sn;
}

// Sends the next chunk of the login text. A target answers a request with C set by an
// empty response and takes the next chunk only after it: the response handler sends each
// further chunk when that answer arrived. The text goes once all of it is out.
static int _send_login_chunk(iscsi_connection* connection)
{
    // A zero limit would never move the text forward.
    if (connection->send_limit == 0)
        return ISCSI_ERR_REFUSED;
    iscsi_connection_set_flags(connection, ISCSI_CONNECTION_REQUEST_SENT);
    int rv = 0;
    // The lock covers the choice of chunk, the send and the update of the remaining count, so the
    // response handler cannot read the count between the send and its update.
    os_lock(__func__, connection->lock);
    const ULONG remaining = connection->login_text_remaining;
    // With 20000 bytes of text and a limit of 8192, the chunks are 8192, 8192 and 3616 bytes.
    // Before the second, 11808 bytes remain, so it starts at offset 20000 - 11808 = 8192. The
    // first two carry C, the last does not.
    const ULONG chunk = remaining < connection->send_limit ? remaining : connection->send_limit;
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, chunk, ISCSI_PDU_POOL_TX);
    if (pdu == nullptr) {
        rv = ISCSI_ERR_NO_MEMORY;
    } else {
        if (chunk != 0) {
            const char* from = connection->login_text + (connection->login_text_length - remaining);
            iscsi_sglist_copy_from_buffer(reinterpret_cast<const UCHAR*>(from), chunk, pdu->sglist, pdu->sg_count);
        }
        _fill_login_bhs(connection, pdu, chunk, remaining > chunk, _transit(connection));
        // Set before the send, because the answer may arrive before the send call returns; setting
        // it afterwards could overwrite the handler's reset.
        connection->login_outstanding = 1;
        rv = iscsi_connection_send_pdu(connection, pdu, nullptr);
        // A failed send gives the PDU back and leaves the remaining count as it was, so the same
        // chunk is still the next one to go.
        if (rv < 0) {
            connection->login_outstanding = 0;
            iscsi_pdu_done(pdu);
        } else {
            connection->login_text_remaining = remaining - chunk;
        }
    }
    if (rv >= 0 && connection->login_text_remaining == 0) {
        os_free(__func__, connection->login_text);
        connection->login_text = nullptr;
        connection->login_text_length = 0;
    }
    os_unlock(__func__, connection->lock);
    return rv;
}

// Part of the login text is still to go: the target owes, or just gave, the empty answer
// to a request with C set.
static bool _login_text_unsent(const iscsi_connection* connection)
{
    return connection->login_text != nullptr && connection->login_text_remaining != 0;
}

// Builds text only when none is pending, then sends one chunk. The caller's pairs are needed just
// for the building, as leftover ones are turned into text there. Success means the first chunk was
// handed over, not that the whole text is out.
int ii_xmt_login_request(iscsi_connection* connection, iscsi_string_pairq* pairs)
{
    if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_CLOSING) != 0)
        return ISCSI_ERR_WRONG_STATE;
    iscsi_session* session = connection->session;
    if (session == nullptr)
        return ISCSI_ERR_MISSING;
    _select_keys(connection);
    if (connection->login_text == nullptr) {
        const int rv = _build_login_text(connection, pairs);
        if (rv < 0)
            return rv;
    }
    return _send_login_chunk(connection);
}

// ---------------------------------------------------------------------------
// Login Response.

namespace {

// Working state of one response, passed through the handlers. The step owns the text buffer, the
// pair queue and both received lists, and ii_rcv_login_response frees them whatever the outcome.
// The pairs point into the text, so it is kept while the stage handlers run. Set queued once the
// PDU has moved to the connection's queue.
struct login_step {
    iscsi_pdu* pdu;
    iscsi_connection* connection;
    iscsi_session* session;
    bool transit;
    bool more;
    UCHAR csg;
    UCHAR nsg;
    bool queued;
    UCHAR* text;
    iscsi_string_pairq* pairs;
    iscsi_kvp* conn_received;
    iscsi_kvp* sess_received;
    char msg[kMessageSize];
};

// Every message of the response handler goes to the event log of the session's adapter.
#define LOGIN_EVENT(s, id, ...) qviscsi_write_event_log(iscsi_session_event_object((s).session), (id), __VA_ARGS__)

// Turns a non-zero login status into a result code and logs the target concerned. Class 1 is a
// redirect and hands over to ii_target_redirect_prepare, whose result becomes the result of the
// login step. Class 2 reports an initiator error, with details 1 to 3 told apart, and class 3 a
// target error.
int _status_failure(login_step& s, UCHAR status_class, UCHAR status_detail)
{
    const ULONG info = ISCSI_EVENT_INFORMATIONAL;
    LOGIN_EVENT(s, info, "login failed, status %u, %u.\n", status_class, status_detail);
    const auto* record = static_cast<const plogin*>(s.connection->osock.login);
    LOGIN_EVENT(s, info, "%s\n", record != nullptr ? record->TargetName : s.session->target_name);
    LOGIN_EVENT(s, info, "target IP address %x\n", s.connection->target_ipv4);
    switch (status_class) {
    case 1:
        _count(s.session, &iSCSIHBAExtension::LoginRedirectRsps);
        return ii_target_redirect_prepare(s.pdu, s.session->node);
    case 2:
        switch (status_detail) {
        case 1:
            return ISCSI_LOGIN_AUTH_FAILED;
        case 2:
            return ISCSI_LOGIN_AUTHZ_FAILED;
        case 3:
            return ISCSI_LOGIN_TARGET_NOT_FOUND;
        default:
            return ISCSI_LOGIN_INITIATOR_ERROR;
        }
    case 3:
        return ISCSI_LOGIN_TARGET_ERROR;
    default:
        _count(s.session, &iSCSIHBAExtension::LoginAuthenticateFails);
        return ISCSI_LOGIN_AUTH_FAILED;
    }
}

// Joins the data of the queued continuation responses and this one.
int _join_text(login_step& s, ULONG* length)
{
    iscsi_pdu_queue* queued = &s.connection->login_responses;
    ULONG total = 0;
    for (iscsi_pdu* p = queued->head; p != nullptr; p = p->next) {
        // Each PDU records where its data starts in the joined text. Pieces of 8192, 8192 and 100
        // bytes get positions 0, 8192 and 16384, so a key split across two PDUs becomes whole
        // again.
        p->position = total;
        total += p->data_length;
    }
    s.pdu->position = total;
    total += s.pdu->data_length;
    // Two NULs past the text bound every scan of it.
    s.text = static_cast<UCHAR*>(os_alloc(__func__, total + 2, 0));
    if (s.text == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    if (queued->head != nullptr && iscsi_pduq_data_to_one_buffer(queued, &s.text) < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "iscsi_pduq_data_to_one_buffer failed\n");
        return ISCSI_ERR_NO_MEMORY;
    }
    if (iscsi_pdu_data_to_one_buffer(s.pdu, &s.text) < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "iscsi_pdu_data_to_one_buffer failed\n");
        return ISCSI_ERR_NO_MEMORY;
    }
    // The queue is emptied only after both copies succeeded. The next response then starts with no
    // gathered text and is not taken for the end of this one.
    iscsi_pduq_free(queued, nullptr);
    *length = total;
    return 0;
}

// Takes the response text through splitting, decoding and checking without changing the negotiated
// lists, so a refused response leaves them as they were. The stage handlers merge the received
// lists afterwards.
int _decode_and_check(login_step& s)
{
    iscsi_connection* c = s.connection;
    iscsi_session* session = s.session;
    ULONG length = 0;
    int rv = _join_text(s, &length);
    if (rv < 0)
        return rv;
    rv = iscsi_kv_text_to_string_pairq(length, reinterpret_cast<char*>(s.text), s.pairs, s.msg, sizeof(s.msg));
    if (rv < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "splitting buffer to key-value string pairs failed rv %d\n", rv);
        return rv;
    }
    // The connection state is passed as the decode stage, so the state values have to agree with
    // the ISCSI_STAGE numbers. The session table goes first, and the connection table then works
    // on the same queue.
    rv = iscsi_kvlist_decode_string_pairq(iscsi_connection_state(c), ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT, s.sess_received,
                                          s.pairs, s.msg, sizeof(s.msg));
    if (rv < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "iscsi_session_key_decode failed\n");
        return rv;
    }
    rv = iscsi_kvlist_decode_string_pairq(iscsi_connection_state(c), ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, s.conn_received,
                                          s.pairs, s.msg, sizeof(s.msg));
    if (rv < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "iscsi_connection_key_decode failed\n");
        return rv;
    }

    bool any_connection_key = false;
    bool all_rejected = true;
    for (ULONG i = 0; i < ISCSI_CONN_KEY_COUNT; ++i) {
        if (!_received(&s.conn_received[i]))
            continue;
        any_connection_key = true;
        if (!(s.conn_received[i].flags & ISCSI_ANSWER_REJECT))
            all_rejected = false;
    }
    // Refuses the login when the target rejected each connection key it answered, or rejected the
    // segment length on its own. A response without any connection key passes, as an empty set of
    // answers is no rejection.
    if ((any_connection_key && all_rejected) ||
        (s.conn_received[ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH].flags & ISCSI_ANSWER_REJECT)) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "initiator rcv'ed no valid target key-value pair.\n");
        return ISCSI_ERR_REFUSED;
    }
    const iscsi_kvp* session_key = nullptr;
    for (ULONG i = 0; i < ISCSI_SESS_KEY_COUNT && session_key == nullptr; ++i)
        session_key = _received(&s.sess_received[i]) ? &s.sess_received[i] : nullptr;
    // Session keys are acceptable only outside the security stage and on the leading connection.
    // Anywhere else they would alter values the session already runs with, so the login is refused
    // and the first such key is named in the log.
    if (session_key != nullptr &&
        (iscsi_connection_state(c) == ISCSI_CONN_STATE_SECURITY || !(iscsi_connection_flags(c) & ISCSI_CONNECTION_LEADING) || session->keys == nullptr)) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "non-leading conn 0x%p, rcv sess. %s, close.\n", static_cast<void*>(c),
                    session_key->name);
        return ISCSI_ERR_REFUSED;
    }
    // The check handlers take our list first and the received one second. They must run before the
    // merge, while the two sides' values are still separate.
    if (session->keys != nullptr &&
        iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, session->keys, s.sess_received, session->type) < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "check compute value for session failed\n");
        return ISCSI_ERR_REFUSED;
    }
    if (iscsi_kvlist_check(ISCSI_CONN_KEY_COUNT, c->keys, s.conn_received, session->type) < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "check compute value for connection failed\n");
        return ISCSI_ERR_REFUSED;
    }
    for (ULONG i = 0; i < ISCSI_CONN_KEY_COUNT; ++i) {
        iscsi_kvp* entry = &s.conn_received[i];
        if (!_marker_interval(i))
            continue;
        // Flags the answer in the received list; the stage handler's merge, called with flags, is
        // the step that relates it to the connection's own entries. An interval the target already
        // answered with a keyword is left alone.
        if (_received(entry) && !(entry->flags & ISCSI_ANSWER_MASK))
            entry->flags |= ISCSI_ANSWER_IRRELEVANT | ISCSI_KVP_SEND;
    }
    return 0;
}

// Handles a response in the security stage: merge the received keys, run the authentication step
// on the pairs, choose the stages of the next request and send it. It sends a request on success
// in each case, even when the target agreed to move on, since the operational stage opens with the
// initiator's offer.
int _security_stage(login_step& s)
{
    iscsi_connection* c = s.connection;
    if (s.conn_received[ISCSI_CONN_KEY_AUTH_METHOD].flags & ISCSI_ANSWER_REJECT) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "conn key check failed %d %s\n", ISCSI_ERR_REFUSED, __func__);
        return ISCSI_ERR_REFUSED;
    }
    int rv = iscsi_kvlist_merge(1, ISCSI_CONN_KEY_COUNT, s.conn_received, c->keys);
    if (rv < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "merge value failed %d %s\n", rv, __func__);
        return rv;
    }
    int may_transit = 0;
    iscsi_auth_node* policy = _auth_policy(s.session);
    rv = iscsi_auth_connection_process(c, policy, s.pairs, &may_transit);
    if (rv < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "connection auth process failed %d %s\n", rv, __func__);
        return rv;
    }
    // The target agreed to the transit we asked for. The state changes before the request is
    // built, so _select_keys releases the operational keys into it. The request in turn asks to go
    // from operational to full feature.
    if (s.transit && _transit(c)) {
        if (s.nsg == ISCSI_LOGIN_STAGE_OPERATIONAL) {
            iscsi_connection_set_state(c, ISCSI_CONN_STATE_OPERATIONAL);
            c->login_stage = _stage_byte(s.nsg, ISCSI_LOGIN_STAGE_FULL_FEATURE, true);
        } else {
            c->login_stage = _stage_byte(s.nsg, _nsg(c), _transit(c));
        }
    } else if (may_transit || iscsi_auth_connection_done(c, policy)) {
        c->login_stage = _stage_byte(ISCSI_LOGIN_STAGE_SECURITY, ISCSI_LOGIN_STAGE_OPERATIONAL, true);
    } else {
        c->login_stage = _stage_byte(ISCSI_LOGIN_STAGE_SECURITY, ISCSI_LOGIN_STAGE_SECURITY, false);
    }
    rv = ii_xmt_login_request(c, s.pairs);
    if (rv < 0)
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "xmt login request failed\n");
    return rv;
}

// A data segment limit the target declared, rounded down to a multiple of 4. Zero would
// stall every later send (each chunk would carry nothing), so it refuses the login.
int _declared_limit(login_step& s, const iscsi_kvp* entry, ULONG* limit)
{
    // Rounding down keeps data segments on 4-byte boundaries, so 8191 becomes 8188. Declared
    // values of 1 to 3 become 0 and are refused as well. On refusal the caller's limit is not
    // written.
    const ULONG value = _number(entry, 0) & ~3u;
    if (value == 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_ERROR, "%s %u refused: no data could be sent.\n", entry->name, _number(entry, 0));
        return ISCSI_ERR_REFUSED;
    }
    *limit = value;
    return 0;
}

// Sets the connection's data limits from the target's declarations, in an order that matters: the
// general segment length comes first, and the two directional keys override it when present. It
// reads the received list, so it does not depend on the connection merge that follows.
int _operational_limits(login_step& s)
{
    iscsi_connection* c = s.connection;
    const ULONG room = _socket_send_room(c);
    const iscsi_kvp* mrdsl = &s.conn_received[ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH];
    if (_received_value(mrdsl)) {
        ULONG limit = 0;
        const int rv = _declared_limit(s, mrdsl, &limit);
        if (rv < 0)
            return rv;
        // The target's limit is capped by the socket: a declared 262144 with a room of 65000 gives
        // 65000, while a declared 8192 stays 8192.
        c->send_limit = room != 0 && room < limit ? room : limit;
    } else {
        const ULONG size = c->socket != nullptr ? c->socket->max_send_size : 0;
        c->send_limit = size > ISCSI_LOGIN_HEADER_ROOM && size < 8504 ? room : ISCSI_DEFAULT_SEGMENT_LIMIT;
    }
    const iscsi_kvp* trdsl = &s.conn_received[ISCSI_CONN_KEY_TARGET_RECV_DATA_SEGMENT_LENGTH];
    if (_received_value(trdsl)) {
        // Written straight to the send limit, so this key replaces the value chosen above,
        // including its socket cap. A target that sent 262144 in the general key and 16384 here is
        // sent at most 16384 bytes per segment.
        const int rv = _declared_limit(s, trdsl, &c->send_limit);
        if (rv < 0)
            return rv;
        c->target_recv_segment_length = c->send_limit;
    }
    const iscsi_kvp* irdsl = &s.conn_received[ISCSI_CONN_KEY_INITIATOR_RECV_DATA_SEGMENT_LENGTH];
    if (_received_value(irdsl)) {
        const int rv = _declared_limit(s, irdsl, &c->recv_limit);
        if (rv < 0)
            return rv;
        c->initiator_recv_segment_length = c->recv_limit;
    }
    return 0;
}

// Merges the target's answers and either sends another request or returns 1 to let the login
// finish. A negative result fails the login and 0 means a request is on its way, so the caller
// goes on to _full_feature only for a positive one.
int _operational_stage(login_step& s, bool with_data)
{
    iscsi_connection* c = s.connection;
    iscsi_session* session = s.session;
    // Transit needs both sides. If the target answers our T without its own, the state stays
    // operational and the code below sends a further request to ask again.
    if (s.transit && _transit(c)) {
        c->login_stage = _stage_byte(s.nsg, _nsg(c), _transit(c));
        if (s.nsg == ISCSI_LOGIN_STAGE_FULL_FEATURE)
            iscsi_connection_set_state(c, ISCSI_CONN_STATE_FULL_FEATURE);
    }
    if (with_data) {
        int rv = 0;
        // Other connections received no session keys, as _decode_and_check refuses them there, so
        // only the leading one has anything to merge into the session.
        if ((iscsi_connection_flags(c) & ISCSI_CONNECTION_LEADING) && session->keys != nullptr)
            rv = iscsi_kvlist_merge(1, ISCSI_SESS_KEY_COUNT, s.sess_received, session->keys);
        if (rv >= 0) {
            const int limits = _operational_limits(s);
            if (limits < 0)
                return limits;
            rv = iscsi_kvlist_merge(1, ISCSI_CONN_KEY_COUNT, s.conn_received, c->keys);
        }
        if (rv < 0) {
            LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "merge value failed %d %s\n", rv, __func__);
            return rv;
        }
    }
    if (iscsi_connection_state(c) != ISCSI_CONN_STATE_FULL_FEATURE) {
        const int rv = ii_xmt_login_request(c, s.pairs);
        if (rv < 0)
            LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "ii_xmt_login_request failed %d %s\n", rv, __func__);
        return rv;
    }
    return 1;  // the full feature phase is reached
}

// Finishes the login after the last merge: the agreed values are read from the key lists into the
// connection and, for the leading one, into the session. Then the login is no longer counted or
// marked active. A failure to read the values returns before that bookkeeping is done.
int _full_feature(login_step& s)
{
    iscsi_connection* c = s.connection;
    iscsi_session* session = s.session;
    const UCHAR* bhs = s.pdu->bhs;
    int rv = iscsi_connection_keys_read_setting(c);
    if (rv < 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "iscsi_connection_keys_read_setting failed %d %s\n", rv, __func__);
        return rv;
    }
    if (session->tsih == 0) {
        session->tsih = static_cast<USHORT>(iscsi_get_be16(bhs + ISCSI_BHS_TSIH));
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "tsih 0x%x\n", session->tsih);
    }
    _count(session, &iSCSIHBAExtension::LoginAcceptRsps);
    if ((iscsi_connection_flags(c) & ISCSI_CONNECTION_LEADING) != 0) {
        rv = iscsi_session_keys_read_setting(session);
        if (rv < 0) {
            LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "iscsi_session_keys_read_setting failed %s %d\n", __func__, rv);
            return rv;
        }
        // The command window is shared by the whole session, so only the leading connection starts
        // it from its final response. Another connection's login must not reset a window already
        // in use.
        session->exp_cmd_sn = iscsi_get_be32(bhs + ISCSI_BHS_EXPCMDSN);
        session->max_cmd_sn = iscsi_get_be32(bhs + ISCSI_BHS_MAXCMDSN);
        session->window = iscsi_cmd_window(session->exp_cmd_sn, session->max_cmd_sn);
    }
    if (session->node != nullptr && session->node->login_counter != nullptr)
        InterlockedDecrement(session->node->login_counter);
    iscsi_connection_clear_flags(c, ISCSI_CONNECTION_LOGIN_ACTIVE);
    if (c->timer != nullptr)
        c->timer->state &= ~0xf0;
    return 0;
}

// Asks for the rest of a continued response: an empty request of the same stage, C and T
// clear.
int _request_continuation(iscsi_connection* connection)
{
    // Unlike ii_xmt_login_request this bypasses key selection and text building, so no new key
    // slips into a request that merely asks for the rest of the target's text.
    if ((iscsi_connection_flags(connection) & ISCSI_CONNECTION_CLOSING) != 0)
        return ISCSI_ERR_WRONG_STATE;
    iscsi_pdu* pdu = iscsi_pdu_get(connection, 0, 0, 0, ISCSI_PDU_POOL_TX);
    if (pdu == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    _fill_login_bhs(connection, pdu, 0, false, false);
    iscsi_connection_set_flags(connection, ISCSI_CONNECTION_REQUEST_SENT);
    os_lock(__func__, connection->lock);
    // Raised under the lock before sending, as for a text chunk, and taken back if the send fails,
    // so the flag stands only while an answer is really owed.
    connection->login_outstanding = 1;
    const int rv = iscsi_connection_send_pdu(connection, pdu, nullptr);
    if (rv < 0) {
        connection->login_outstanding = 0;
        iscsi_pdu_done(pdu);
    }
    os_unlock(__func__, connection->lock);
    return rv;
}

// The text of the continued responses gathered so far and this one's, refused past the
// bound.
int _check_gathered_text(login_step& s)
{
    // Counts this response before it is queued, so the gathered text never grows past the bound.
    // On refusal the queue is released too, and the refused PDU itself is left to the caller.
    ULONG total = s.pdu->data_length;
    for (const iscsi_pdu* p = s.connection->login_responses.head; p != nullptr; p = p->next)
        total += p->data_length;
    if (total <= ISCSI_LOGIN_RESPONSE_TEXT_MAX)
        return 0;
    LOGIN_EVENT(s, ISCSI_EVENT_ERROR, "login response text of %u bytes exceeds %u, refused.\n", total,
                ISCSI_LOGIN_RESPONSE_TEXT_MAX);
    iscsi_pduq_free(&s.connection->login_responses, nullptr);
    return ISCSI_ERR_REFUSED;
}

// Validates a response step by step and passes it to the stage handler. The order matters: status
// first, then stages and the C and T bits, then the cases that need only another request, and
// decoding last. Each early return relies on ii_rcv_login_response for the cleanup.
int _login_response(login_step& s)
{
    iscsi_connection* c = s.connection;
    iscsi_session* session = s.session;
    iscsi_pdu* pdu = s.pdu;
    const UCHAR* bhs = pdu->bhs;
    const UCHAR flags = bhs[ISCSI_BHS_FLAGS];
    const UCHAR version_max = bhs[ISCSI_BHS_BYTE2];
    const UCHAR version_active = bhs[ISCSI_BHS_BYTE3];
    const UCHAR status_class = bhs[36];
    const UCHAR status_detail = bhs[37];
    // Splits the header's flag byte the way _fill_login_bhs packs it: 0x87 reads as transit set,
    // no continuation, current stage 1 and next stage 3.
    s.transit = (flags & 0x80) != 0;
    s.more = (flags & 0x40) != 0;
    s.csg = (flags >> 2) & 3;
    s.nsg = flags & 3;
    bool with_data = pdu->data_length != 0;

    // Whether part of our text is still to go is read where the sender changes it: the
    // answer to a chunk may arrive while the send of that chunk still holds the lock.
    os_lock(__func__, c->lock);
    c->login_outstanding = 0;
    const bool sending = _login_text_unsent(c);
    os_unlock(__func__, c->lock);

    // Checked before the stage fields, because a failing response reports only its status and its
    // stage bits need not match what was asked.
    if (status_class != 0)
        return _status_failure(s, status_class, status_detail);
    if (s.csg != _csg(c)) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "initiator login failed, rcv csg %u, exp. %u.\n", s.csg, _csg(c));
        _count(session, &iSCSIHBAExtension::LoginOtherFailRsps);
        return ISCSI_LOGIN_STAGE_MISMATCH;
    }
    // A target may grant transit only when it was asked for, and only to the stage that was asked
    // for. Past these tests the stage handlers can rely on s.nsg being equal to the connection's
    // own next stage.
    if (s.transit) {
        if (!_transit(c)) {
            LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "initiator login failed, rcv transit %u, exp. %u.\n", 1u, 0u);
            return ISCSI_ERR_REFUSED;
        }
        if (s.nsg != _nsg(c)) {
            LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "initiator login failed, rcv nsg %u, exp. %u.\n", s.nsg, _nsg(c));
            return ISCSI_ERR_REFUSED;
        }
    }
    // A continued response never ends the stage, with data or without.
    if (s.more && s.transit) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "ii login resp, sess 0x%p receive C-bit is 1, but T-bit is not 0!\n",
                    static_cast<void*>(session));
        return ISCSI_ERR_REFUSED;
    }
    // While our own text is still going out, the target can only acknowledge the part it
    // has: an answer with text, transit or a continuation of its own answers nothing we
    // have finished asking.
    if (sending && (with_data || s.more || s.transit)) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL,
                    "ii login resp, sess 0x%p answers a request text %u bytes short of its end.\n",
                    static_cast<void*>(session), c->login_text_remaining);
        return ISCSI_ERR_REFUSED;
    }
    if (s.more) {
        // The bound is tested before the PDU joins the queue, since a target could otherwise keep
        // the C bit set and make the gathered text grow without end.
        const int rv = _check_gathered_text(s);
        if (rv < 0)
            return rv;
        if (with_data) {
            iscsi_pduq_enqueue(&c->login_responses, pdu);
            // The connection's queue now holds the PDU, so the caller must not release it, even
            // when the continuation request below fails.
            s.queued = true;
        }
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "More pdus to come %s %d\n", __func__, 5);
        // A target sends the rest of its text only when asked for it with an empty
        // request; without one, a target that waits would hold the login until it
        // times out.
        c->exp_stat_sn = iscsi_get_be32(bhs + ISCSI_BHS_STATSN) + 1;
        return _request_continuation(c);
    }
    if (version_max != 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "ii login response, version %u (%u~%u).\n", version_max, 0u, 0u);
        return ISCSI_ERR_REFUSED;
    }
    if (version_active != 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "ii login response, version active %u (%u~%u).\n", version_active, 0u, 0u);
        return ISCSI_ERR_REFUSED;
    }
    // TSIH 0 is reserved: the response that ends the login names the session it made (or
    // the one the login joined).
    if (s.transit && s.nsg == ISCSI_LOGIN_STAGE_FULL_FEATURE && iscsi_get_be16(bhs + ISCSI_BHS_TSIH) == 0) {
        LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "ii login response, final without tsih.\n");
        return ISCSI_ERR_REFUSED;
    }
    // The session takes its handle from the final operational response of the leading connection.
    // It is set once: a value that is already there is kept.
    if (s.csg == ISCSI_LOGIN_STAGE_OPERATIONAL && s.transit && (iscsi_connection_flags(c) & ISCSI_CONNECTION_LEADING) &&
        session->tsih == 0)
        session->tsih = static_cast<USHORT>(iscsi_get_be16(bhs + ISCSI_BHS_TSIH));
    c->exp_stat_sn = iscsi_get_be32(bhs + ISCSI_BHS_STATSN) + 1;
    if (sending) {
        // The target took the chunk: the next one goes.
        const int rv = _send_login_chunk(c);
        if (rv < 0)
            LOGIN_EVENT(s, ISCSI_EVENT_INFORMATIONAL, "ii_xmt_login_request failed %d %s\n", rv, __func__);
        // An acknowledged chunk ends the step here. Nothing is decoded, because the tests above
        // made sure that such an answer carries no text.
        return rv;
    }
    // The last part of a continued response may carry no text of its own.
    if (c->login_responses.head != nullptr) {
        const int rv = _check_gathered_text(s);
        if (rv < 0)
            return rv;
        // The queued parts still have to be decoded even when this last response is empty, so the
        // step is treated as one with data.
        with_data = true;
    }

    s.pairs = iscsi_string_pairq_alloc();
    s.conn_received = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    s.sess_received = iscsi_kvlist_alloc(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table);
    if (s.pairs == nullptr || s.conn_received == nullptr || s.sess_received == nullptr) {
        LOGIN_EVENT(s, ISCSI_EVENT_ERROR, "Out of memory %s %d\n", __func__, 9);
        return ISCSI_ERR_NO_MEMORY;
    }
    if (c->keys == nullptr)
        return ISCSI_ERR_MISSING;
    if (with_data) {
        const int rv = _decode_and_check(s);
        if (rv < 0)
            return rv;
    }
    // One response is handled in one stage. When the security handler switches the state to
    // operational, it has already sent the next request, and the operational handler first runs on
    // the answer to that.
    if (iscsi_connection_state(c) == ISCSI_CONN_STATE_SECURITY)
        return _security_stage(s);
    if (iscsi_connection_state(c) != ISCSI_CONN_STATE_OPERATIONAL)
        return ISCSI_ERR_WRONG_STATE;
    const int rv = _operational_stage(s, with_data);
    if (rv <= 0)
        return rv;
    return _full_feature(s);
}

}  // namespace

// Entry point for a received login response and the single place where a step's resources are
// released. It takes over the PDU: it is given back here unless the step queued it. A negative
// result is also noted in the connection's timer state.
int ii_rcv_login_response(iscsi_pdu* pdu)
{
    // Zeroing the step lets the cleanup below run after any early return, as buffers and lists
    // that were never allocated are null.
    login_step s = {};
    s.pdu = pdu;
    s.connection = pdu->connection;
    s.session = s.connection != nullptr ? s.connection->session : nullptr;
    if (s.session == nullptr) {
        iscsi_pdu_done(pdu);
        return ISCSI_ERR_MISSING;
    }
    const int rv = _login_response(s);
    os_free(__func__, s.text);
    iscsi_string_pairq_release(s.pairs);
    if (s.conn_received != nullptr)
        iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, s.conn_received);
    if (s.sess_received != nullptr)
        iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, s.sess_received);
    if (!s.queued)
        iscsi_pdu_done(pdu);
    if (rv < 0 && s.connection->timer != nullptr)
        s.connection->timer->state |= 0x20;
    return rv;
}

// ---------------------------------------------------------------------------
// Redirection.

namespace {

// Decimal port after `text`; false when absent digits or out of range.
bool _parse_port(const char* text, USHORT* port)
{
    ULONG value = 0;
    ULONG digits = 0;
    // Stops at the first character that is no digit, so "3260,1" gives 3260. The cap of six digits
    // keeps the value at 999999 or less, so 65536 is seen as out of range and does not wrap to a
    // small port.
    for (; *text >= '0' && *text <= '9' && digits < 6; ++text, ++digits)
        value = value * 10 + static_cast<ULONG>(*text - '0');
    if (digits == 0 || value == 0 || value > 0xFFFF)
        return false;
    *port = static_cast<USHORT>(value);
    return true;
}

}  // namespace

// Reads the TargetAddress key from a redirect response, parses the address and port, and passes
// them to the driver's HandleRedirection. The PDU is only read and stays with the caller.
// ISCSI_LOGIN_REDIRECTED is returned only when the driver accepted the new address; other outcomes
// give ISCSI_ERR_REFUSED.
int ii_target_redirect_prepare(iscsi_pdu* pdu, iscsi_node* /*node*/)
{
    iscsi_connection* connection = pdu->connection;
    iscsi_session* session = connection->session;
    PVOID object = iscsi_session_event_object(session);
    const ULONG length = pdu->data_length;
    auto* text = static_cast<char*>(os_alloc(__func__, length + 2, 0));
    if (text == nullptr || iscsi_pdu_data_to_one_buffer(pdu, reinterpret_cast<UCHAR**>(&text)) < 0) {
        qviscsi_write_event_log(object, ISCSI_EVENT_INFORMATIONAL, "iscsi_pdu_data_to_one_buffer failed\n");
        os_free(__func__, text);
        return ISCSI_ERR_REFUSED;
    }
    // Refusal is the starting result, so each break below leaves the block with it and still
    // reaches the two frees at the end. Keep new checks inside the block for the same reason.
    int rv = ISCSI_ERR_REFUSED;
    // The value is part of the text, so a buffer as long as the text always holds it.
    auto* value = static_cast<char*>(os_alloc(__func__, length + 2, 0));
    // The family of the current connection decides how the new address is parsed, so an address of
    // the other family fails to parse and the redirect is refused.
    const bool ipv6 = connection->address_family == ISCSI_ADDRESS_IPV6;
    const USHORT current_port = os_ntohs(connection->target_port);
    do {
        if (value == nullptr)
            break;
        if (connection->osock.login == nullptr) {
            qviscsi_write_event_log(object, ISCSI_EVENT_INFORMATIONAL,
                                    "No valid Login state present!!Dropping the redirection request\n");
            break;
        }
        const char key[] = "TargetAddress=";
        const int found = length != 0 ? CaptureKeyValue(text, key, value, sizeof(key) - 1) : 0;
        if (found != 1) {
            qviscsi_write_event_log(object, ISCSI_EVENT_INFORMATIONAL,
                                    ipv6 ? "ERROR!! No of fields %d, in target redirection\n"
                                         : "No of fields %d, in target redirection\n",
                                    found);
            break;
        }
        ULONG64 high = 0;
        ULONG64 low = 0;
        ULONG ipv4 = 0;
        // The port is optional in the address, so the current one stands unless the value names
        // another. It is converted to host order because _parse_port also yields host order.
        USHORT port = current_port;
        if (ipv6) {
            const char* open = value[0] == '[' ? value : nullptr;
            const char* close = open != nullptr ? strchr(open, ']') : nullptr;
            // An IPv6 address must stand in brackets and be 1 to 79 characters long between them.
            // In a value of the form [address]:3260,1 the closing bracket is followed by a colon,
            // so the port is read two characters past it.
            if (close == nullptr || close - open - 1 > 79 || close - open - 1 <= 0)
                break;
            if (close[1] == ':' && !_parse_port(close + 2, &port))
                break;
            if (!ConvertIpv6TextToAddress(open + 1, static_cast<ULONG>(close - open - 1), &high, &low)) {
                qviscsi_write_event_log(object, ISCSI_EVENT_INFORMATIONAL,
                                        "ERROR!! Invalid IPv6 address..Dropping the Redirection Login!!\n");
                break;
            }
        } else {
            // The address ends at the port's colon or at the portal group tag's comma.
            const size_t address_length = strcspn(value, ":,");
            if (address_length == 0)
                break;
            // For a value such as a.b.c.d:3261,1 the address length is 7, the character there is
            // the colon, and the port text starts at offset 8. With a comma or the end of the text
            // in that place, no port was given and the current one is kept.
            if (value[address_length] == ':' && !_parse_port(value + address_length + 1, &port))
                break;
            if (!ConvertIpv4TextToAddress(value, static_cast<ULONG>(address_length), &ipv4)) {
                qviscsi_write_event_log(object, ISCSI_EVENT_INFORMATIONAL,
                                        "ERROR!! Invalid IPv4 address..Dropping the Redirection Login!!\n");
                break;
            }
        }
        // A redirection the driver could not take must not read as handed over.
        if (HandleRedirection(session->adapter, connection, ipv6 ? ISCSI_ADDRESS_IPV6 : ISCSI_ADDRESS_IPV4, high, low,
                              ipv4, port) != STATUS_SUCCESS)
            break;
        rv = ISCSI_LOGIN_REDIRECTED;
    } while (false);
    os_free(__func__, value);
    os_free(__func__, text);
    return rv;
}
