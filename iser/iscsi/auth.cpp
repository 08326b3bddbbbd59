// Authentication policy and state, AuthMethod negotiation and the security-stage step.
#include "iscsi/auth.h"

#include "iscsi/chap.h"
#include "iscsi/conn_keys.h"
#include "iscsi/session.h"

// ---------------------------------------------------------------------------
// Records.

iscsi_auth_node* iscsi_auth_node_alloc(ULONG role)
{
    // Nothing but the role is set here: the free below tests each node_data slot against null, so
    // the record relies on memory that starts zeroed.
    auto* node = static_cast<iscsi_auth_node*>(os_alloc(__func__, sizeof(iscsi_auth_node), 0));
    if (node != nullptr)
        node->role = role;
    return node;
}

// The session keeps a plain pointer to the node and does not own it: freeing the session leaves
// the node alone, so the node has to outlive the sessions made on it.
iscsi_auth_session* iscsi_auth_session_alloc(iscsi_auth_node* node)
{
    auto* session = static_cast<iscsi_auth_session*>(os_alloc(__func__, sizeof(iscsi_auth_session), 0));
    if (session != nullptr)
        session->node = node;
    return session;
}

iscsi_auth_connection* iscsi_auth_connection_alloc(iscsi_auth_session* session)
{
    auto* connection = static_cast<iscsi_auth_connection*>(os_alloc(__func__, sizeof(iscsi_auth_connection), 0));
    if (connection != nullptr)
        connection->session = session;
    return connection;
}

// Each method's data goes back through that method's own node_free, or through os_free when the
// table gives none. Null is accepted.
void iscsi_auth_node_free(iscsi_auth_node* node)
{
    if (node == nullptr)
        return;
    for (ULONG i = 0; i < ISCSI_AUTH_METHOD_COUNT; ++i) {
        if (node->node_data[i] == nullptr)
            continue;
        if (iscsi_auth_method_table[i].node_free != nullptr)
            iscsi_auth_method_table[i].node_free(node->node_data[i]);
        else
            os_free(__func__, node->node_data[i]);
        node->node_data[i] = nullptr;
    }
    os_free(__func__, node);
}

void iscsi_auth_session_free(iscsi_auth_session* session)
{
    if (session == nullptr)
        return;
    for (ULONG i = 0; i < ISCSI_AUTH_METHOD_COUNT; ++i) {
        if (session->session_data[i] == nullptr)
            continue;
        if (iscsi_auth_method_table[i].session_free != nullptr)
            iscsi_auth_method_table[i].session_free(session->session_data[i]);
        else
            os_free(__func__, session->session_data[i]);
        session->session_data[i] = nullptr;
    }
    os_free(__func__, session);
}

void iscsi_auth_connection_free(iscsi_auth_connection* connection)
{
    if (connection == nullptr)
        return;
    if (connection->connection_data != nullptr) {
        // The method number indexes the table; one out of range falls back to entry 0, so that the
        // lookup stays inside the table.
        const ULONG method = connection->method < ISCSI_AUTH_METHOD_COUNT ? connection->method : 0;
        if (iscsi_auth_method_table[method].connection_free != nullptr)
            iscsi_auth_method_table[method].connection_free(connection->connection_data);
        else
            os_free(__func__, connection->connection_data);
    }
    // The list of the last step is still held here, since iscsi_auth_step frees a list just when
    // the next step replaces it.
    if (connection->keys != nullptr)
        iscsi_kvlist_free(connection->key_count, connection->keys);
    os_free(__func__, connection);
}

// ---------------------------------------------------------------------------
// Policy.

int iscsi_auth_method_setup(iscsi_auth_node* node, iscsi_kvp* auth_method)
{
    // Refused before anything is cleared, so a missing value list leaves the earlier policy in
    // force.
    if (node == nullptr || auth_method == nullptr || auth_method->values == nullptr)
        return ISCSI_ERR_REFUSED;
    // Rebuilds the policy from the list. "None" alone gives forced 0 and NONE_ONLY; CHAP with None
    // gives count 2, forced 0 and neither flag; CHAP alone gives forced 1 and REQUIRED.
    node->allowed[ISCSI_AUTH_METHOD_NONE] = 0;
    node->allowed[ISCSI_AUTH_METHOD_CHAP] = 0;
    ULONG count = 0;
    for (iscsi_value* v = auth_method->values; v != nullptr; v = v->next) {
        // The number is used as an index into allowed, so a value without a number or with one
        // past the table is passed over and not counted.
        if (v->number_count != 0 && v->numbers[0] < ISCSI_AUTH_METHOD_COUNT) {
            node->allowed[v->numbers[0]] |= 1;
            ++count;
        }
    }
    if (node->allowed[ISCSI_AUTH_METHOD_NONE] & 1) {
        node->forced = 0;
        node->flags &= ~(ISCSI_AUTH_REQUIRED | ISCSI_AUTH_NONE_ONLY);
        if (count == 1)
            node->flags |= ISCSI_AUTH_NONE_ONLY;
    } else {
        node->forced = 1;
        // Assigned, not or-ed: a NONE_ONLY left by an earlier setup must not survive, or
        // iscsi_auth_is_done would report an initiator finished before it began.
        node->flags = ISCSI_AUTH_REQUIRED;
    }
    return 0;
}

static iscsi_value* _method_value(ULONG method)
{
    iscsi_value* v = iscsi_value_alloc();
    if (v != nullptr) {
        v->numbers[0] = method;
        v->number_count = 1;
    }
    return v;
}

int iscsi_auth_method_values(iscsi_kvp* auth_method)
{
    if (auth_method == nullptr)
        return ISCSI_ERR_MISSING;
    // Values already present win; the default list is for an entry that has none.
    if (auth_method->values != nullptr)
        return 0;
    iscsi_value* chap = _method_value(ISCSI_AUTH_METHOD_CHAP);
    iscsi_value* none = _method_value(ISCSI_AUTH_METHOD_NONE);
    // Both values or neither: the entry is untouched until both exist, so a failure leaves no
    // half-built list behind.
    if (chap == nullptr || none == nullptr) {
        iscsi_value_free(chap, nullptr);
        iscsi_value_free(none, nullptr);
        return ISCSI_ERR_NO_MEMORY;
    }
    // CHAP stands before None, and the order matters: _filter_values keeps it in the offer, and
    // _choose_method takes the first usable value it meets.
    chap->next = none;
    auth_method->values = chap;
    return 0;
}

// Configuration values that carry a name and a secret keep the secret in string 1; it is
// wiped before the list that held it goes back to the pool.
static void _wipe_config_secrets(const iscsi_auth_method& method, iscsi_kvp* list)
{
    for (ULONG k = 0; k < method.config_key_count; ++k) {
        if (!iscsi_key_holds_secret(list[k].name, static_cast<ULONG>(strlen(list[k].name))))
            continue;
        for (iscsi_value* v = list[k].values; v != nullptr; v = v->next) {
            // RtlSecureZeroMemory, because a plain clear of memory about to be freed may be
            // dropped by the compiler.
            if (v->strings[1] != nullptr)
                RtlSecureZeroMemory(v->strings[1], strlen(v->strings[1]));
        }
    }
}

// Runs the configuration pairs past each method that has configuration keys. The first negative
// result ends the walk, and what earlier methods stored in the node stays.
int iscsi_auth_config_decode(iscsi_auth_node* node, iscsi_string_pairq* pairs, char* err, ULONG err_len)
{
    if (node == nullptr || pairs == nullptr)
        return ISCSI_ERR_MISSING;
    for (ULONG m = 0; m < ISCSI_AUTH_METHOD_COUNT; ++m) {
        const iscsi_auth_method& method = iscsi_auth_method_table[m];
        if (method.config_key_count == 0)
            continue;
        iscsi_kvp* list = iscsi_kvlist_alloc(method.config_key_count, method.config_keys);
        if (list == nullptr)
            return ISCSI_ERR_NO_MEMORY;
        int rv = iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_CONFIG, node->role, method.config_key_count, list,
                                                  pairs, err, err_len);
        // node_config runs on a positive decode result; with 0 the method's data in the node is
        // left as it was.
        if (rv > 0 && method.node_config != nullptr)
            rv = method.node_config(node, list, err, err_len);
        // Wiped and freed before the result is looked at, so that a failed decode or node_config
        // leaves no secret in the pool either.
        _wipe_config_secrets(method, list);
        iscsi_kvlist_free(method.config_key_count, list);
        if (rv < 0)
            return rv;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The security-stage step.

static bool _usable(const iscsi_auth_node* node, ULONG method)
{
    if (method >= ISCSI_AUTH_METHOD_COUNT || (node->allowed[method] & 1) == 0)
        return false;
    // Being allowed is not enough for a method other than None: without its data in the node it
    // could not run, so CHAP with no configuration is neither offered nor chosen.
    return method == ISCSI_AUTH_METHOD_NONE || node->node_data[method] != nullptr;
}

// Keeps the values of the entry that `keep` accepts, in their order, and frees the rest.
static void _filter_values(iscsi_kvp* entry, const iscsi_auth_node* node, LONG keep_only)
{
    // `link` points at the pointer that leads to the current value, so removing the head needs no
    // case of its own.
    iscsi_value** link = &entry->values;
    while (*link != nullptr) {
        iscsi_value* v = *link;
        // A value without a number gets the count as its method, which _usable refuses and which
        // no chosen method equals: it is dropped in both modes.
        const ULONG method = v->number_count != 0 ? v->numbers[0] : ISCSI_AUTH_METHOD_COUNT;
        // With keep_only negative each usable value stays. Otherwise one value at most does: once
        // the head is kept, `link` moves past it and the head test fails for the rest. CHAP, None
        // with keep_only CHAP leaves CHAP; a second CHAP would go too.
        const bool keep = keep_only >= 0 ? method == static_cast<ULONG>(keep_only) && link == &entry->values
                                         : _usable(node, method);
        if (keep) {
            link = &v->next;
            continue;
        }
        *link = v->next;
        v->next = nullptr;
        iscsi_value_free(v, entry->name);
    }
}

// Settles AuthMethod from the peer's answer or offer. 1 means a method was chosen, 0 that this
// step ends here without an error, a negative value that no method could be agreed.
static int _choose_method(iscsi_auth_connection* conn, iscsi_kvp* entry, iscsi_auth_node* node, bool initiator)
{
    if (entry->flags & ISCSI_ANSWER_REJECT) {
        if (initiator)
            return ISCSI_ERR_REFUSED;
        entry->flags |= ISCSI_KVP_SEND;
        return 0;
    }
    // The peer sent no AuthMethod at all: that counts as None unless the policy forces
    // authentication.
    if (entry->received_count == 0) {
        if (node->forced) {
            os_trace(1, "No valid AuthMethod, Authentication forced %d.\n", node->forced);
            return -3;
        }
        conn->progress = ISCSI_AUTH_DONE;
        conn->method = ISCSI_AUTH_METHOD_NONE;
        return 0;
    }
    iscsi_value* chosen = nullptr;
    for (iscsi_value* v = entry->values; v != nullptr && chosen == nullptr; v = v->next) {
        if (v->number_count != 0 && _usable(node, v->numbers[0]))
            chosen = v;
    }
    // The values are freed before the entry is marked, so that the answer carries the reject and
    // no method list.
    if (chosen == nullptr) {
        iscsi_kvp_free_values(entry);
        entry->flags |= ISCSI_ANSWER_REJECT | ISCSI_KVP_SEND;
        return -2;
    }
    conn->method = static_cast<UCHAR>(chosen->numbers[0]);
    // None without a forced policy has no exchange to run and is finished at once; any other
    // choice leaves the exchange to connection_step.
    conn->progress = (conn->method != ISCSI_AUTH_METHOD_NONE || node->forced) ? ISCSI_AUTH_RUNNING : ISCSI_AUTH_DONE;
    if (!initiator) {
        // Move the chosen value to the front so that it is the one kept.
        if (chosen != entry->values) {
            // The chosen value is in the list and is not its head, so the walk ends at its
            // predecessor. From None, CHAP with CHAP chosen, the list becomes CHAP, None, and the
            // filter then drops None.
            iscsi_value* prev = entry->values;
            while (prev->next != chosen)
                prev = prev->next;
            prev->next = chosen->next;
            chosen->next = entry->values;
            entry->values = chosen;
        }
        _filter_values(entry, node, conn->method);
        entry->flags |= ISCSI_KVP_SEND;
    }
    return 1;
}

// Called once per login exchange, with its state kept in the two records between calls. An
// initiator's first call just prepares the offer, a later one reads the answer; a target chooses
// in its first call. Then each call runs one connection_step. Negative results are failures, and
// may_transit is set to 1 or left alone, never cleared here.
int iscsi_auth_step(iscsi_auth_session** session_auth, iscsi_auth_connection** connection_auth,
                    iscsi_kvp* connection_keys, ULONG stage, iscsi_auth_node* node, iscsi_string_pairq* pairs,
                    int* may_transit)
{
    if (session_auth == nullptr || connection_auth == nullptr || connection_keys == nullptr || node == nullptr)
        return ISCSI_ERR_MISSING;
    const bool initiator = node->role == ISCSI_ROLE_INITIATOR;
    iscsi_kvp* entry = &connection_keys[ISCSI_CONN_KEY_AUTH_METHOD];

    // Made by the first step that finds none and reused afterwards through the caller's pointer.
    if (*session_auth == nullptr) {
        *session_auth = iscsi_auth_session_alloc(node);
        if (*session_auth == nullptr)
            return -1;
        (*session_auth)->state = 1;
    }
    if (*connection_auth == nullptr) {
        *connection_auth = iscsi_auth_connection_alloc(*session_auth);
        if (*connection_auth == nullptr)
            return initiator ? -2 : -1;
        if (initiator) {
            entry->flags |= ISCSI_KVP_SEND;
            // Trims the offer to what the node can really run, before it is sent.
            _filter_values(entry, node, -1);
            for (iscsi_value* v = entry->values; v != nullptr; v = v->next) {
                // The filter above dropped values without a number, so numbers[0] is valid. With
                // None on offer the security stage may be left without an exchange.
                if (v->numbers[0] == ISCSI_AUTH_METHOD_NONE && may_transit != nullptr)
                    *may_transit = 1;
            }
            return 0;
        }
    }
    iscsi_auth_connection* conn = *connection_auth;

    if (conn->progress == ISCSI_AUTH_CHOOSING) {
        const int rv = _choose_method(conn, entry, node, initiator);
        if (rv <= 0)
            return rv;
        // A target stops here, as its choice has to go out before the method's keys follow. An
        // initiator whose method has an exchange goes on and prepares its first keys in the same
        // call.
        if (!initiator || conn->progress == ISCSI_AUTH_DONE)
            return 0;
    }
    if (conn->method == ISCSI_AUTH_METHOD_NONE && conn->progress != ISCSI_AUTH_DONE)
        conn->progress = ISCSI_AUTH_DONE;

    const iscsi_auth_method& method = iscsi_auth_method_table[conn->method];
    // The previous step's keys have been sent by now. A fresh list keeps them from being sent
    // again and keeps old received counts out of the checks below.
    if (conn->keys != nullptr) {
        iscsi_kvlist_free(conn->key_count, conn->keys);
        conn->keys = nullptr;
        conn->key_count = 0;
    }
    // With no protocol keys the list stays null, and the size and text functions below answer 0.
    if (method.protocol_key_count == 0)
        return 0;
    conn->keys = iscsi_kvlist_alloc(method.protocol_key_count, method.protocol_keys);
    if (conn->keys == nullptr)
        return -1;
    conn->key_count = method.protocol_key_count;

    // An initiator may step without received pairs, as there may be nothing to read yet; a target
    // has nothing to answer without them.
    if (pairs != nullptr) {
        const int rv = iscsi_kvlist_decode_string_pairq(stage, node->role, conn->key_count, conn->keys, pairs,
                                                        nullptr, 0);
        if (rv < 0)
            return rv;
        for (ULONG k = 0; k < conn->key_count; ++k) {
            // A received key that carries an answer flag instead of a usable value ends the
            // exchange; the code differs by role.
            if (conn->keys[k].received_count != 0 && (conn->keys[k].flags & ISCSI_ANSWER_MASK) != 0)
                return initiator ? -1 : -2;
        }
    } else if (!initiator) {
        return ISCSI_ERR_REFUSED;
    }

    // Called without a null test: a method that lists protocol keys must provide a
    // connection_step.
    const int rv = method.connection_step(conn);
    if (rv > 0 && may_transit != nullptr)
        *may_transit = 1;
    return rv;
}

// Once a connection record exists, its progress decides. Before that the policy does: an initiator
// is done if it allows None alone, a target if authentication is not forced.
bool iscsi_auth_is_done(const iscsi_auth_connection* connection_auth, const iscsi_auth_node* node)
{
    if (connection_auth != nullptr)
        return connection_auth->progress == ISCSI_AUTH_DONE;
    if (node == nullptr)
        return false;
    if (node->role == ISCSI_ROLE_INITIATOR)
        return (node->flags & ISCSI_AUTH_NONE_ONLY) != 0;
    return node->forced == 0;
}

int iscsi_auth_keys_size(iscsi_auth_connection* connection_auth)
{
    if (connection_auth == nullptr || connection_auth->keys == nullptr)
        return 0;
    return iscsi_kvlist_size(connection_auth->key_count, connection_auth->keys);
}

// Writes the keys marked for sending that the last step left in the connection's list, so it has
// to run before the next step replaces them.
int iscsi_auth_keys_to_text(iscsi_auth_connection* connection_auth, char* buffer, ULONG space)
{
    if (connection_auth == nullptr || connection_auth->keys == nullptr)
        return 0;
    return iscsi_kvlist_to_text(connection_auth->key_count, connection_auth->keys, 0, ISCSI_KVP_SEND,
                                ISCSI_KV_NO_AFFIX, '\0', buffer, space, 1);
}

int iscsi_auth_connection_process(iscsi_connection* connection, iscsi_auth_node* node, iscsi_string_pairq* pairs,
                                  int* may_transit)
{
    if (connection == nullptr || connection->session == nullptr)
        return ISCSI_ERR_MISSING;
    // The session's record is passed by address and shared by its connections, while each
    // connection has its own; the stage is the connection's current state.
    return iscsi_auth_step(&connection->session->auth, &connection->auth, connection->keys, iscsi_connection_state(connection),
                           node, pairs, may_transit);
}

bool iscsi_auth_connection_done(iscsi_connection* connection, iscsi_auth_node* node)
{
    // A null connection is answered from the node's policy alone.
    return iscsi_auth_is_done(connection != nullptr ? connection->auth : nullptr, node);
}

int iscsi_auth_connection_size(iscsi_connection* connection)
{
    return connection != nullptr ? iscsi_auth_keys_size(connection->auth) : 0;
}

int iscsi_auth_connection_to_text(iscsi_connection* connection, char* buffer, ULONG space)
{
    return connection != nullptr ? iscsi_auth_keys_to_text(connection->auth, buffer, space) : 0;
}

// ---------------------------------------------------------------------------
// AuthMethod handlers.

int kv_decode_auth_method(int /*context*/, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (value == nullptr)
        return ISCSI_ERR_MISSING;
    if (text != nullptr) {
        for (ULONG m = 0; m < ISCSI_AUTH_METHOD_COUNT; ++m) {
            // The comparison is exact, case included. The matching table index becomes the value's
            // number, which is why that number can index allowed, node_data and the table
            // elsewhere.
            if (strcmp(text, iscsi_auth_method_table[m].name) == 0) {
                value->numbers[0] = m;
                value->number_count = 1;
                return 0;
            }
        }
    }
    iscsi_text_append(msg, msg_len, "WARN! AuthMethod, %s, not supported.\n", text != nullptr ? text : "");
    return ISCSI_ERR_MALFORMED;
}

int kv_encode_auth_method(char* out, ULONG space, iscsi_value* value)
{
    if (value == nullptr || value->number_count == 0 || value->numbers[0] >= ISCSI_AUTH_METHOD_COUNT)
        return ISCSI_ERR_REFUSED;
    const char* name = iscsi_auth_method_table[value->numbers[0]].name;
    const ULONG length = static_cast<ULONG>(strlen(name));
    // The terminator is not counted: a name of 4 characters fits a space of 4 and is written
    // without one; with a space of 5 it gets a zero at out[4]. Both return 4.
    if (out == nullptr || length > space)
        return ISCSI_ERR_NO_MEMORY;
    RtlCopyMemory(out, name, length);
    if (length < space)
        out[length] = '\0';
    return static_cast<int>(length);
}

int kv_size_auth_method(iscsi_value* value)
{
    if (value == nullptr || value->number_count == 0 || value->numbers[0] >= ISCSI_AUTH_METHOD_COUNT)
        return ISCSI_ERR_REFUSED;
    // The length without a terminator, the same number kv_encode_auth_method returns for the
    // value.
    return static_cast<int>(strlen(iscsi_auth_method_table[value->numbers[0]].name));
}
