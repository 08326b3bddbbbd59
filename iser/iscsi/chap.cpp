// CHAP: key rows and handlers, a node's CHAP configuration, and the initiator and target
// sides of the exchange. Secrets never reach a message, a trace or a display; they are
// wiped when the pair that holds them is freed.
#include "iscsi/chap.h"

#include <bcrypt.h>

#include "iscsi/linked_queue.h"

// ---------------------------------------------------------------------------
// Tables.

#define CHAP_TI (ISCSI_KEY_TARGET_SENDS | ISCSI_KEY_INITIATOR_SENDS)
// Used by the configuration rows only; it marks a key as valid on initiator nodes and target nodes
// alike.
#define CHAP_NODE_KEY (ISCSI_KEY_TARGET_NODE | ISCSI_KEY_INITIATOR_NODE)

// The row order is the index order: the exchange code reads a connection's key list as
// keys[CHAP_KEY_A], keys[CHAP_KEY_N] and so on, so moving a row means moving its constant too. The
// maximum of 255 on CHAP_I matters because the identifier is later narrowed to one byte.
const iscsi_key_def chap_key_table[CHAP_KEY_COUNT] = {
    {"CHAP_A", ISCSI_VALUE_LIST, CHAP_TI | ISCSI_KEY_SECURITY_STAGE, 0, 0, 0, kv_decode_chap_algorithm, nullptr,
     kv_encode_chap_algorithm, kv_size_chap_algorithm, nullptr, nullptr, nullptr, nullptr},
    {"CHAP_N", ISCSI_VALUE_TEXT, CHAP_TI | ISCSI_KEY_SECURITY_STAGE, 0, 0, 0, kv_decode_chap_name, nullptr,
     kv_encode_string, kv_size_string, nullptr, nullptr, nullptr, nullptr},
    {"CHAP_R", ISCSI_VALUE_BINARY, CHAP_TI | ISCSI_KEY_SECURITY_STAGE, 0, 0, 0, kv_decode_encoded_numeric, nullptr,
     kv_encode_binary, kv_size_binary, nullptr, nullptr, nullptr, nullptr},
    {"CHAP_I", ISCSI_VALUE_NUMBER, CHAP_TI | ISCSI_KEY_CHECK_MAX | ISCSI_KEY_SECURITY_STAGE, 0, 0, 255,
     kv_decode_numeric, nullptr, kv_encode_numeric, kv_size_numeric, nullptr, nullptr, nullptr, nullptr},
    {"CHAP_C", ISCSI_VALUE_BINARY, CHAP_TI | ISCSI_KEY_SECURITY_STAGE, 0, 0, 0, kv_decode_chap_challenge, nullptr,
     kv_encode_binary, kv_size_binary, nullptr, nullptr, nullptr, nullptr},
};

// Rows are indexed by CHAP_CONFIG_* and the names are reused when a node is displayed. The pair
// rows are repeatable, so one entry can hold a chain of pairs, which kv_accept_chap_pair checks
// for duplicates. No row has an encode or size handler; the text form comes from
// chap_node_config_display, which leaves secrets out.
const iscsi_key_def chap_config_key_table[CHAP_CONFIG_KEY_COUNT] = {
    {"Auth_CHAP_Target", ISCSI_VALUE_TEXT, CHAP_NODE_KEY | ISCSI_KEY_REPEATABLE, 0, 0, 0, kv_decode_chap_pair,
     kv_accept_chap_pair, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Auth_CHAP_Initiator", ISCSI_VALUE_TEXT, CHAP_NODE_KEY | ISCSI_KEY_REPEATABLE, 0, 0, 0, kv_decode_chap_pair,
     kv_accept_chap_pair, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"Auth_CHAP_ChallengeLength", ISCSI_VALUE_NUMBER,
     CHAP_NODE_KEY | ISCSI_KEY_HAS_DEFAULT | ISCSI_KEY_CHECK_MIN | ISCSI_KEY_CHECK_MAX, CHAP_CHALLENGE_MIN,
     CHAP_CHALLENGE_MIN, CHAP_CHALLENGE_MAX, kv_decode_chap_challenge_length, nullptr, nullptr, nullptr, nullptr,
     nullptr, nullptr, nullptr},
    {"Auth_CHAP_Policy", ISCSI_VALUE_TEXT, CHAP_NODE_KEY | ISCSI_KEY_HAS_DEFAULT, CHAP_POLICY_ONEWAY, 0, 0,
     kv_decode_chap_policy, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The row number is the method index used for node_data, session_data and allowed. "None" has no
// keys and no handlers, so code that goes through the table has to test a slot before calling it.
// CHAP leaves connection_free null because a chap_connection owns no further allocation and
// freeing the block is enough.
const iscsi_auth_method iscsi_auth_method_table[ISCSI_AUTH_METHOD_COUNT] = {
    {"None", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {"CHAP", CHAP_CONFIG_KEY_COUNT, CHAP_KEY_COUNT, chap_config_key_table, chap_key_table, chap_node_free,
     chap_session_free, nullptr, chap_node_config_display, chap_node_config_size, chap_node_alloc,
     chap_node_config_add, chap_node_config_remove, chap_connection_process},
};

// ---------------------------------------------------------------------------
// Key handlers.

int kv_decode_chap_algorithm(int /*context*/, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (value == nullptr)
        return ISCSI_ERR_MISSING;
    ULONG number = 0;
    const int rv = kv_number_parse(text, &number, msg, msg_len);
    if (rv < 0)
        return rv;
    // These are the algorithm numbers of the CHAP_A key: 5 is MD5 and 7 is SHA1. Another number,
    // for example 6, is refused as malformed.
    if (number != 5 && number != 7) {
        iscsi_text_append(msg, msg_len, "invaild chap algorithm %u.\n", number);
        return ISCSI_ERR_MALFORMED;
    }
    // The constant is stored instead of the number from the text, and kv_encode_chap_algorithm
    // maps it back. Comparisons elsewhere must use the constants.
    value->numbers[0] = number == 5 ? CHAP_ALGORITHM_MD5 : CHAP_ALGORITHM_SHA1;
    value->number_count = 1;
    return 0;
}

// Writes the single digit for the first number of the value and returns 1, the count without a
// terminator. An empty value or an unknown algorithm is refused, so a bad value cannot turn into a
// wrong digit.
int kv_encode_chap_algorithm(char* out, ULONG space, iscsi_value* value)
{
    if (value == nullptr || value->number_count == 0 ||
        (value->numbers[0] != CHAP_ALGORITHM_MD5 && value->numbers[0] != CHAP_ALGORITHM_SHA1))
        return ISCSI_ERR_REFUSED;
    if (out == nullptr || space < 1)
        return ISCSI_ERR_NO_MEMORY;
    out[0] = value->numbers[0] == CHAP_ALGORITHM_MD5 ? '5' : '7';
    // The terminator is added only when there is room; a one-byte buffer still succeeds with just
    // the digit.
    if (space > 1)
        out[1] = '\0';
    return 1;
}

// Both algorithms encode to one digit, which must agree with the 1 that kv_encode_chap_algorithm
// returns.
int kv_size_chap_algorithm(iscsi_value* /*value*/) { return 1; }

int kv_decode_chap_name(int /*context*/, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (value == nullptr)
        return ISCSI_ERR_MISSING;
    // The scan stops one byte past the maximum, which is enough to tell that a name is too long
    // without walking all of it. A null text counts as length 0.
    const size_t length = text != nullptr ? strnlen(text, CHAP_NAME_MAX + 1) : 0;
    if (length < CHAP_NAME_MIN || length > CHAP_NAME_MAX) {
        iscsi_text_append(msg, msg_len, "ERR! chap id needs to be %d ~ %d characters.\n", CHAP_NAME_MIN,
                          CHAP_NAME_MAX);
        return ISCSI_ERR_MALFORMED;
    }
    value->strings[0] = iscsi_text_dup(text);
    if (value->strings[0] == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    value->string_count = 1;
    return 0;
}

int kv_decode_chap_challenge(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    // The general binary decoder fills buffers[0] with the bytes and numbers[0] with their count;
    // this handler adds the length limits on top.
    const int rv = kv_decode_encoded_numeric(context, text, value, msg, msg_len);
    if (rv < 0)
        return rv;
    const ULONG length = value->numbers[0];
    // An empty challenge is refused as well as one above the maximum, so the exchange code can
    // hash what it gets without a length check of its own.
    if (length == 0 || length > CHAP_CHALLENGE_MAX) {
        iscsi_text_append(msg, msg_len, "challenge length %u > 1024.\n", length);
        // The decoded bytes are dropped and the count is reset, so that the refused value does not
        // look filled to the caller.
        iscsi_value_release_contents(value);
        value->number_count = 0;
        return ISCSI_ERR_REFUSED;
    }
    return rv;
}

// Copies length bytes out of a longer text. No terminator is written, so the extra byte has to
// come zeroed from os_alloc; callers use the result with strlen and strcmp.
static char* _dup_bounded(const char* text, size_t length)
{
    auto* copy = static_cast<char*>(os_alloc(__func__, length + 1, 0));
    if (copy != nullptr)
        RtlCopyMemory(copy, text, length);
    return copy;
}

// Wipes up to the terminator before freeing, so the text must still be terminated and not
// shortened when it gets here.
static void _free_secret_text(char* text)
{
    if (text != nullptr) {
        RtlSecureZeroMemory(text, strlen(text));
        os_free(__func__, text);
    }
}

// Parses "name":"secret" with both quotes required. For "host1":"abcdefghijkl" the name starts at
// offset 1, its closing quote is at 6, the colon at 7, the next quote at 8 and the secret at 9,
// giving lengths 5 and 12 for the limit checks. There is no escape, so neither part can contain a
// double quote. The error messages state the broken rule and leave out the input, which may hold
// the secret.
int kv_decode_chap_pair(int /*context*/, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (value == nullptr || text == nullptr)
        return ISCSI_ERR_MISSING;
    if (text[0] != '"') {
        iscsi_text_append(msg, msg_len, "ERR! chap id should be in double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    const char* name = text + 1;
    const char* name_end = strchr(name, '"');
    if (name_end == nullptr) {
        iscsi_text_append(msg, msg_len, "ERR! chap id missing 2nd double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    // The characters behind the quote are tested one at a time: if the text ends here, the
    // terminator fails this test and the next byte is not read.
    if (name_end[1] != ':') {
        iscsi_text_append(msg, msg_len, "ERR! chap pair missing seperator %c.\n", ':');
        return ISCSI_ERR_MALFORMED;
    }
    if (name_end[2] != '"') {
        iscsi_text_append(msg, msg_len, "ERR! chap secret should be in double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    const char* secret = name_end + 3;
    const char* secret_end = strchr(secret, '"');
    if (secret_end == nullptr) {
        iscsi_text_append(msg, msg_len, "ERR! chap secret missing 2nd double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    // The lengths are measured between the quotes and checked before anything is allocated, so the
    // refusals above and below have nothing to free.
    const size_t name_length = static_cast<size_t>(name_end - name);
    const size_t secret_length = static_cast<size_t>(secret_end - secret);
    if (name_length < CHAP_NAME_MIN || name_length > CHAP_NAME_MAX) {
        iscsi_text_append(msg, msg_len, "ERR! chap id needs to be %d ~ %d characters.\n", CHAP_NAME_MIN,
                          CHAP_NAME_MAX);
        return ISCSI_ERR_MALFORMED;
    }
    if (secret_length < CHAP_SECRET_MIN || secret_length > CHAP_SECRET_MAX) {
        iscsi_text_append(msg, msg_len, "ERR! chap secret needs to be %d ~ %d characters.\n", CHAP_SECRET_MIN,
                          CHAP_SECRET_MAX);
        return ISCSI_ERR_MALFORMED;
    }
    char* name_copy = _dup_bounded(name, name_length);
    char* secret_copy = _dup_bounded(secret, secret_length);
    // Either copy may be the one that failed. The secret goes through the wiping free, since its
    // copy may have succeeded when the name's did not.
    if (name_copy == nullptr || secret_copy == nullptr) {
        os_free(__func__, name_copy);
        _free_secret_text(secret_copy);
        return ISCSI_ERR_NO_MEMORY;
    }
    // Index 0 is the name and index 1 the secret; the duplicate check, the queues and the add and
    // remove calls all depend on this layout.
    value->strings[0] = name_copy;
    value->strings[1] = secret_copy;
    value->string_count = 2;
    return 0;
}

// Checks a decoded pair against those the entry already holds. Sharing either the name or the
// secret is enough to refuse it, so an accepted entry has distinct names and distinct secrets.
// Returns 0 when the pair may be added.
int kv_accept_chap_pair(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (entry == nullptr || value == nullptr || value->strings[0] == nullptr || value->strings[1] == nullptr)
        return ISCSI_ERR_MISSING;
    for (const iscsi_value* v = entry->values; v != nullptr; v = v->next) {
        const bool same_name = v->strings[0] != nullptr && strcmp(v->strings[0], value->strings[0]) == 0;
        const bool same_secret = v->strings[1] != nullptr && strcmp(v->strings[1], value->strings[1]) == 0;
        if (same_name || same_secret) {
            iscsi_text_append(msg, msg_len, "duplicate chap name or secret for %s.\n", value->strings[0]);
            // The refused value is freed by the caller, which does not know it holds a secret.
            RtlSecureZeroMemory(value->strings[1], strlen(value->strings[1]));
            return ISCSI_ERR_DUPLICATE;
        }
    }
    return 0;
}

int kv_decode_chap_challenge_length(int /*context*/, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (value == nullptr)
        return ISCSI_ERR_MISSING;
    ULONG number = 0;
    const int rv = kv_number_parse(text, &number, msg, msg_len);
    if (rv < 0)
        return rv;
    // The length must be a nonzero multiple of 16: 32 passes, 24 is refused because it leaves 8.
    // The lower and upper limits are not tested here; they are in the key's table row.
    if (number == 0 || number % 16 != 0) {
        iscsi_text_append(msg, msg_len, "ERR! Invalid ChallengeLength %u.\n", number);
        return ISCSI_ERR_REFUSED;
    }
    value->numbers[0] = number;
    value->number_count = 1;
    return 0;
}

int kv_decode_chap_policy(int /*context*/, char* text, iscsi_value* value, char* msg, ULONG msg_len)
{
    if (value == nullptr)
        return ISCSI_ERR_MISSING;
    // The comparison is exact, including case, so "oneway" is refused. Null text takes the same
    // path as an unknown word.
    if (text != nullptr && strcmp(text, "Oneway") == 0) {
        value->numbers[0] = CHAP_POLICY_ONEWAY;
    } else if (text != nullptr && strcmp(text, "Mutual") == 0) {
        value->numbers[0] = CHAP_POLICY_MUTUAL;
    } else {
        iscsi_text_append(msg, msg_len, "ERR! invalid policy %s.\n", text != nullptr ? text : "");
        return ISCSI_ERR_REFUSED;
    }
    value->number_count = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Pair queues.

void chap_pairq_init(chap_pairq* queue)
{
    // After this the lock pointer refers to storage inside the queue itself, so an initialised
    // queue must not be copied or moved. A null lock pointer marks a queue that was not set up,
    // which the emptying and searching calls test for.
    RtlZeroMemory(queue, sizeof(*queue));
    queue->lock = &queue->lock_storage;
    os_lock_init(__func__, queue->lock);
}

// Wipes the whole record, name, secret and link included. A caller that walks a list has to read
// the next pointer before calling this.
static void _free_pair(chap_pair* pair)
{
    RtlSecureZeroMemory(pair, sizeof(*pair));
    os_free(__func__, pair);
}

// True when the text is present and its length lies within both limits. The scan is bounded, so an
// overlong text is not walked to its end.
static bool _fits(const char* text, ULONG minimum, ULONG maximum)
{
    if (text == nullptr)
        return false;
    const size_t length = strnlen(text, maximum + 1);
    return length >= minimum && length <= maximum;
}

// Appends a copy of each name and secret in the chain; the chain stays with the caller. A null
// chain is success, which is how an absent configuration key passes. On an error the pairs
// appended before it remain in the queue, so a caller that wants all or nothing has to empty it,
// as chap_node_alloc does by freeing the node.
int chap_add_pairq(chap_pairq* queue, iscsi_value* values)
{
    if (values == nullptr)
        return 0;
    if (queue == nullptr)
        return ISCSI_ERR_MISSING;
    for (iscsi_value* v = values; v != nullptr; v = v->next) {
        // Names and secrets may come from callers other than the configuration decoder:
        // what does not fit the pair's fields is refused, never cut.
        if (!_fits(v->strings[0], CHAP_NAME_MIN, CHAP_NAME_MAX) ||
            !_fits(v->strings[1], CHAP_SECRET_MIN, CHAP_SECRET_MAX))
            return ISCSI_ERR_REFUSED;
        auto* pair = static_cast<chap_pair*>(os_alloc(__func__, sizeof(chap_pair), 0));
        if (pair == nullptr)
            return ISCSI_ERR_NO_MEMORY;
        // The terminators are not copied, so both fields rely on the record coming zeroed from
        // os_alloc.
        RtlCopyMemory(pair->name, v->strings[0], strlen(v->strings[0]));
        RtlCopyMemory(pair->secret, v->strings[1], strlen(v->strings[1]));
        // The lock covers only the linking; the pair is complete before it becomes visible to a
        // search.
        os_lock(__func__, queue->lock);
        iscsi_queue::append(queue, pair);
        os_unlock(__func__, queue->lock);
    }
    return 0;
}

// Detaches the whole list under the lock and then wipes and frees the pairs outside it, which
// keeps the locked part short. The queue stays initialised and can be filled again.
void chap_empty_pairq(chap_pairq* queue)
{
    if (queue == nullptr || queue->lock == nullptr)
        return;
    os_lock(__func__, queue->lock);
    chap_pair* pair = queue->head;
    queue->head = queue->tail = nullptr;
    queue->count = 0;
    os_unlock(__func__, queue->lock);
    while (pair != nullptr) {
        chap_pair* next = pair->next;
        _free_pair(pair);
        pair = next;
    }
}

// Returns the first pair that matches, or null. A null name or secret matches every pair, which
// lets one loop serve the three lookups below. The wrappers turn a null argument into "not found",
// so that a missing name from a peer cannot act as this wildcard.
static chap_pair* _pairq_find(chap_pairq* queue, const char* name, const char* secret)
{
    if (queue == nullptr || queue->lock == nullptr)
        return nullptr;
    os_lock(__func__, queue->lock);
    chap_pair* found = queue->head;
    for (; found != nullptr; found = found->next) {
        if ((name == nullptr || strcmp(found->name, name) == 0) &&
            (secret == nullptr || strcmp(found->secret, secret) == 0))
            break;
    }
    os_unlock(__func__, queue->lock);
    return found;
}

chap_pair* chap_pairq_find_by_name(chap_pairq* queue, const char* name)
{
    return name != nullptr ? _pairq_find(queue, name, nullptr) : nullptr;
}

// Both parts must match the same pair; removal uses this so that knowing a name is not enough to
// delete its entry.
chap_pair* chap_pairq_find(chap_pairq* queue, const char* name, const char* secret)
{
    return name != nullptr && secret != nullptr ? _pairq_find(queue, name, secret) : nullptr;
}

// Used to detect one secret configured for both directions.
chap_pair* chap_pairq_find_by_secret(chap_pairq* queue, const char* secret)
{
    return secret != nullptr ? _pairq_find(queue, nullptr, secret) : nullptr;
}

// Removes one pair and frees it. The pair must be on this queue, and pointers to it are invalid
// afterwards.
static void _unlink_pair(chap_pairq* queue, chap_pair* pair)
{
    os_lock(__func__, queue->lock);
    (void)iscsi_queue::unlink(queue, pair);
    os_unlock(__func__, queue->lock);
    _free_pair(pair);
}

// ---------------------------------------------------------------------------
// A node's CHAP configuration.

static chap_node* _chap_node(iscsi_auth_node* auth)
{
    // Null when the node is null or has no CHAP configuration yet; callers have to handle both the
    // same way.
    return auth != nullptr ? static_cast<chap_node*>(auth->node_data[ISCSI_AUTH_METHOD_CHAP]) : nullptr;
}

// Which queue holds the pairs of a configuration key: a node's own pairs are those of its
// role (Auth_CHAP_Initiator for an initiator), the others are the peer's.
static chap_pairq* _queue_of(chap_node* node, ULONG role, ULONG index)
{
    // The two comparisons agree exactly when the key belongs to the node's own role. Initiator
    // with CHAP_CONFIG_INITIATOR gives true == true, so local; initiator with CHAP_CONFIG_TARGET
    // gives true == false, so peer; target with CHAP_CONFIG_TARGET gives false == false, so local
    // again.
    const bool local = (role == ISCSI_ROLE_INITIATOR) == (index == CHAP_CONFIG_INITIATOR);
    return local ? node->local : node->peer;
}

// Builds the node's CHAP configuration from the decoded key list, which must be indexed by
// CHAP_CONFIG_*. It either leaves a complete, checked configuration in node_data or leaves the
// slot null. An existing configuration is refused rather than replaced; later changes go through
// the add and remove calls.
int chap_node_alloc(iscsi_auth_node* auth, iscsi_kvp* config, char* msg, ULONG msg_len)
{
    if (auth == nullptr || config == nullptr)
        return ISCSI_ERR_MISSING;
    if (_chap_node(auth) != nullptr) {
        os_trace(1, "chap node method data not NULL.\n");
        return ISCSI_ERR_REFUSED;
    }
    auto* node = static_cast<chap_node*>(os_alloc(__func__, sizeof(chap_node), 0));
    if (node == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    chap_pairq_init(&node->local_queue);
    chap_pairq_init(&node->peer_queue);
    // Both pointers refer to queues embedded in the node, so they live exactly as long as it does.
    node->local = &node->local_queue;
    node->peer = &node->peer_queue;
    auth->node_data[ISCSI_AUTH_METHOD_CHAP] = node;

    const bool initiator = auth->role == ISCSI_ROLE_INITIATOR;
    // Defaults go in first so that the challenge length and policy have values when they are read
    // below. From here on each step runs only while rv is not negative, and a failure falls
    // through to the single cleanup at the end.
    int rv = iscsi_kvlist_fill_defaults(CHAP_CONFIG_KEY_COUNT, config);
    if (rv >= 0)
        rv = chap_add_pairq(_queue_of(node, auth->role, CHAP_CONFIG_TARGET), config[CHAP_CONFIG_TARGET].values);
    if (rv >= 0) {
        rv = chap_add_pairq(_queue_of(node, auth->role, CHAP_CONFIG_INITIATOR),
                            config[CHAP_CONFIG_INITIATOR].values);
    }
    if (rv >= 0) {
        const iscsi_value* length = config[CHAP_CONFIG_CHALLENGE_LENGTH].values;
        const iscsi_value* policy = config[CHAP_CONFIG_POLICY].values;
        node->challenge_length = length != nullptr ? length->numbers[0] : CHAP_CHALLENGE_MIN;
        node->policy = policy != nullptr ? policy->numbers[0] : CHAP_POLICY_ONEWAY;
        // A node may have one identity of its own, because both sides of the exchange answer with
        // the head of the local queue and do not search it. The peer queue has no such limit.
        if (node->local->count > 1) {
            iscsi_text_append(msg, msg_len, "too many %s chap id/secret: %u.\n", initiator ? "initiator" : "target",
                              static_cast<ULONG>(node->local->count));
            rv = ISCSI_ERR_REFUSED;
        }
    }
    if (rv >= 0) {
        // With the same secret in both directions, a response computed for one direction would be
        // valid in the other as well, and mutual authentication would prove nothing.
        for (chap_pair* p = node->local->head; p != nullptr; p = p->next) {
            if (chap_pairq_find_by_secret(node->peer, p->secret) != nullptr) {
                iscsi_text_append(msg, msg_len, "chap id %s: same secret for target and initiator.\n", p->name);
                rv = ISCSI_ERR_REFUSED;
                break;
            }
        }
    }
    // The slot was filled before the checks, so it has to be cleared together with the free. A
    // stale pointer would otherwise be used by later calls and make the next configuration attempt
    // look like a duplicate.
    if (rv < 0) {
        chap_node_free(node);
        auth->node_data[ISCSI_AUTH_METHOD_CHAP] = nullptr;
        return rv;
    }
    return 0;
}

// The queues are emptied first because they are part of the node's memory; the pairs they hold are
// separate allocations and would be lost with it.
void chap_node_free(void* data)
{
    auto* node = static_cast<chap_node*>(data);
    if (node == nullptr)
        return;
    chap_empty_pairq(node->local);
    chap_empty_pairq(node->peer);
    RtlSecureZeroMemory(node, sizeof(*node));
    os_free(__func__, node);
}

// Frees the lists of identifiers and challenges that the target side gathered. The node pointer in
// the session is borrowed and is left alone.
void chap_session_free(void* data)
{
    auto* session = static_cast<chap_session*>(data);
    if (session == nullptr)
        return;
    iscsi_value_free(session->issued_ids, "CHAP_I");
    iscsi_value_free(session->issued_challenges, "CHAP_C");
    iscsi_value_free(session->received_challenges, "CHAP_C");
    os_free(__func__, session);
}

// Applies one changed configuration key to a node that is already set up. Challenge length and
// policy are overwritten, a local pair replaces the present one, and peer pairs are merged by
// name. Peer values handled before an error stay applied.
int chap_node_config_add(iscsi_auth_node* auth, iscsi_kvp* entry, ULONG index)
{
    chap_node* node = _chap_node(auth);
    if (index >= CHAP_CONFIG_KEY_COUNT)
        return ISCSI_ERR_REFUSED;
    if (node == nullptr || entry == nullptr || entry->values == nullptr)
        return ISCSI_ERR_MISSING;
    if (index == CHAP_CONFIG_CHALLENGE_LENGTH) {
        // A connection copies this length and the policy on its first CHAP step, so a change
        // reaches connections that start afterwards and not an exchange already running.
        node->challenge_length = entry->values->numbers[0];
        return 0;
    }
    if (index == CHAP_CONFIG_POLICY) {
        node->policy = entry->values->numbers[0];
        return 0;
    }
    chap_pairq* queue = _queue_of(node, auth->role, index);
    // The node's own identity is replaced as a whole, since the exchange uses only the head of
    // this queue; appending would leave the old pair in use.
    if (queue == node->local) {
        chap_empty_pairq(queue);
        return chap_add_pairq(queue, entry->values);
    }
    for (iscsi_value* v = entry->values; v != nullptr; v = v->next) {
        if (!_fits(v->strings[0], CHAP_NAME_MIN, CHAP_NAME_MAX) ||
            !_fits(v->strings[1], CHAP_SECRET_MIN, CHAP_SECRET_MAX))
            return ISCSI_ERR_REFUSED;
        chap_pair* existing = chap_pairq_find_by_name(queue, v->strings[0]);
        if (existing != nullptr) {
            os_lock(__func__, queue->lock);
            // The whole field is cleared before the copy. Replacing a 16-character secret with one
            // of 12 would otherwise leave the last 4 old characters behind it and give a wrong
            // secret.
            RtlSecureZeroMemory(existing->secret, sizeof(existing->secret));
            RtlCopyMemory(existing->secret, v->strings[1], strlen(v->strings[1]));
            os_unlock(__func__, queue->lock);
            continue;
        }
        // chap_add_pairq walks the chain it is given, so the value is cut loose for the call to
        // add just this one. The link is put back before the result is looked at, because the
        // entry still owns the rest of the chain.
        iscsi_value* next = v->next;
        v->next = nullptr;
        const int rv = chap_add_pairq(queue, v);
        v->next = next;
        if (rv < 0)
            return rv;
    }
    return 0;
}

// Undoes one configuration key. Challenge length and policy go back to their defaults whatever the
// entry holds; for a pair key an entry without values clears the whole queue.
int chap_node_config_remove(iscsi_auth_node* auth, iscsi_kvp* entry, ULONG index, char* msg, ULONG msg_len)
{
    chap_node* node = _chap_node(auth);
    if (node == nullptr)
        return ISCSI_ERR_MISSING;
    if (index >= CHAP_CONFIG_KEY_COUNT ||
        (auth->role != ISCSI_ROLE_INITIATOR && auth->role != ISCSI_ROLE_TARGET))
        return ISCSI_ERR_REFUSED;
    if (index == CHAP_CONFIG_CHALLENGE_LENGTH) {
        node->challenge_length = CHAP_CHALLENGE_MIN;
        return 0;
    }
    if (index == CHAP_CONFIG_POLICY) {
        node->policy = CHAP_POLICY_ONEWAY;
        return 0;
    }
    chap_pairq* queue = _queue_of(node, auth->role, index);
    if (entry == nullptr || entry->values == nullptr) {
        chap_empty_pairq(queue);
        return 0;
    }
    for (iscsi_value* v = entry->values; v != nullptr; v = v->next) {
        // Name and secret must both match. A pair that is not found is reported in the message but
        // does not stop the loop or change the result of 0.
        chap_pair* pair = chap_pairq_find(queue, v->strings[0], v->strings[1]);
        if (pair == nullptr) {
            iscsi_text_append(msg, msg_len, "chap id %s not found.\n", v->strings[0] != nullptr ? v->strings[0] : "");
            continue;
        }
        // One match clears the node's own identity, so there is nothing left to search for and the
        // loop ends.
        if (queue == node->local) {
            chap_empty_pairq(queue);
            break;
        }
        _unlink_pair(queue, pair);
    }
    return 0;
}

// Prints one line per pair with the key and the name. The secret is left out on purpose, and this
// has to stay so when the format changes.
static int _display_pairs(chap_pairq* queue, const char* key, char* text, ULONG length)
{
    int written = 0;
    os_lock(__func__, queue->lock);
    for (chap_pair* p = queue->head; p != nullptr; p = p->next)
        written += iscsi_text_append(text, length, "\t%s=\"%s\"\n", key, p->name);
    os_unlock(__func__, queue->lock);
    return written;
}

// The argument what is a CHAP_CONFIG_* index, or CHAP_CONFIG_KEY_COUNT to show all keys. Nodes
// without CHAP configuration and empty buffers give 0.
int chap_node_config_display(iscsi_auth_node* auth, ULONG what, char* text, ULONG length)
{
    chap_node* node = _chap_node(auth);
    if (node == nullptr || text == nullptr || length == 0)
        return 0;
    int written = 0;
    for (ULONG index = 0; index < CHAP_CONFIG_KEY_COUNT; ++index) {
        if (what != index && what != CHAP_CONFIG_KEY_COUNT)
            continue;
        const char* key = chap_config_key_table[index].name;
        if (index == CHAP_CONFIG_TARGET || index == CHAP_CONFIG_INITIATOR) {
            written += _display_pairs(_queue_of(node, auth->role, index), key, text, length);
        } else if (index == CHAP_CONFIG_CHALLENGE_LENGTH) {
            written += iscsi_text_append(text, length, "\t%s=%u\n", key, node->challenge_length);
        } else {
            written += iscsi_text_append(text, length, "\t%s=%s\n", key,
                                         node->policy == CHAP_POLICY_MUTUAL ? "Mutual" : "Oneway");
        }
    }
    return written;
}

// Gives an upper estimate for the text of chap_node_config_display with the same selection, so a
// new key or a longer format there must be reflected here. For Auth_CHAP_Policy it counts 16 + 12
// = 28, while the longest line, with "Mutual", takes 25.
int chap_node_config_size(iscsi_auth_node* auth, ULONG what)
{
    chap_node* node = _chap_node(auth);
    if (node == nullptr)
        return 0;
    // Each line: a tab, the key, "=", the value, a line feed; 12 covers the punctuation,
    // the quotes of a name, and the longest challenge length or policy value.
    int size = 0;
    for (ULONG index = 0; index < CHAP_CONFIG_KEY_COUNT; ++index) {
        if (what != index && what != CHAP_CONFIG_KEY_COUNT)
            continue;
        const int key = static_cast<int>(strlen(chap_config_key_table[index].name));
        if (index == CHAP_CONFIG_TARGET || index == CHAP_CONFIG_INITIATOR) {
            chap_pairq* queue = _queue_of(node, auth->role, index);
            os_lock(__func__, queue->lock);
            for (chap_pair* p = queue->head; p != nullptr; p = p->next)
                size += key + static_cast<int>(strlen(p->name)) + 12;
            os_unlock(__func__, queue->lock);
        } else {
            size += key + 12;
        }
    }
    return size;
}

// ---------------------------------------------------------------------------
// Responses.

int chap_compute_response(ULONG algorithm, UCHAR id, const char* secret, ULONG secret_length,
                          const UCHAR* challenge, ULONG challenge_length, UCHAR response[CHAP_RESPONSE_MAX])
{
    // The digest runs over the identifier byte, the secret and the challenge, in this order and
    // with nothing between them, as CHAP defines it. The secret's length must therefore exclude
    // the terminator. The return value is the digest length, 16 bytes for MD5 and 20 for SHA1, or
    // negative for an unknown algorithm, in which case the response buffer is not written. The
    // same call produces our response and the value a peer's response is checked against.
    if (algorithm == CHAP_ALGORITHM_MD5) {
        md5_context context;
        md5_init(&context);
        md5_update(&context, &id, 1);
        md5_update(&context, secret, secret_length);
        md5_update(&context, challenge, challenge_length);
        md5_final(&context, response);
        return MD5_DIGEST_LENGTH;
    }
    if (algorithm == CHAP_ALGORITHM_SHA1) {
        sha1_context context;
        sha1_init(&context);
        sha1_update(&context, &id, 1);
        sha1_update(&context, secret, secret_length);
        sha1_update(&context, challenge, challenge_length);
        sha1_final(&context, response);
        return SHA1_DIGEST_LENGTH;
    }
    return ISCSI_ERR_REFUSED;
}

// True when the received response has the expected length and bytes; every byte is
// compared so that the time taken says nothing about where a forgery went wrong.
static bool _response_matches(const iscsi_value* received, const UCHAR* expected, int expected_length)
{
    if (received == nullptr || received->buffers[0] == nullptr ||
        received->numbers[0] != static_cast<ULONG>(expected_length))
        return false;
    UCHAR difference = 0;
    // A differing pair of bytes, such as 0x41 and 0x40, sets a bit in the accumulator that later
    // equal bytes cannot clear.
    for (int i = 0; i < expected_length; ++i)
        difference |= static_cast<UCHAR>(received->buffers[0][i] ^ expected[i]);
    return difference == 0;
}

static bool _random(void* buffer, ULONG length)
{
    // The null algorithm handle is valid only together with the system-preferred flag. A failure
    // must end the exchange, since the buffer then holds no usable random bytes.
    return NT_SUCCESS(BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), length, BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// ---------------------------------------------------------------------------
// Values to send. Each replaces what the entry holds and marks it to be sent.

static iscsi_value* _set_value(iscsi_kvp* entry)
{
    // The new value is allocated before the old ones are freed, so a failure leaves the entry as
    // it was. Pointers into the entry's previous values are invalid after success.
    iscsi_value* v = iscsi_value_alloc();
    if (v == nullptr)
        return nullptr;
    iscsi_kvp_free_values(entry);
    entry->values = v;
    entry->flags |= ISCSI_KVP_SEND;
    return v;
}

static bool _send_number(iscsi_kvp* entry, ULONG number)
{
    iscsi_value* v = _set_value(entry);
    if (v == nullptr)
        return false;
    v->numbers[0] = number;
    v->number_count = 1;
    return true;
}

// The text is duplicated, so the entry does not depend on the pair it came from. The copy is made
// first, which keeps the entry untouched when memory runs out.
static bool _send_text(iscsi_kvp* entry, const char* text)
{
    char* copy = iscsi_text_dup(text);
    if (copy == nullptr)
        return false;
    iscsi_value* v = _set_value(entry);
    if (v == nullptr) {
        os_free(__func__, copy);
        return false;
    }
    v->strings[0] = copy;
    v->string_count = 1;
    return true;
}

// Builds a stand-alone value with its own copy of the bytes; numbers[0] is their count. It is used
// both for keys to send and for the session's history, so the two can be freed independently.
static iscsi_value* _binary_value(const UCHAR* bytes, ULONG length, ULONG encoding)
{
    // One spare zero byte behind the data, as the decoder leaves it.
    auto* buffer = static_cast<UCHAR*>(os_alloc(__func__, length + 1, 0));
    // The value is allocated only if the buffer was, so one null check covers both failures.
    iscsi_value* v = buffer != nullptr ? iscsi_value_alloc() : nullptr;
    if (v == nullptr) {
        os_free(__func__, buffer);
        return nullptr;
    }
    RtlCopyMemory(buffer, bytes, length);
    v->numbers[0] = length;
    v->number_count = 1;
    v->buffers[0] = buffer;
    v->buffer_count = 1;
    v->encoding = encoding;
    return v;
}

// The new value is complete before the old ones are freed, so the bytes passed in may even belong
// to the value being replaced.
static bool _send_binary(iscsi_kvp* entry, const UCHAR* bytes, ULONG length, ULONG encoding)
{
    iscsi_value* v = _binary_value(bytes, length, encoding);
    if (v == nullptr)
        return false;
    iscsi_kvp_free_values(entry);
    entry->values = v;
    entry->flags |= ISCSI_KVP_SEND;
    return true;
}

// Keeps the first value of a list entry and frees the others.
static void _keep_first(iscsi_kvp* entry)
{
    if (entry->values != nullptr && entry->values->next != nullptr) {
        iscsi_value_free(entry->values->next, entry->name);
        // The link has to be cleared, or the entry would free the same values again later.
        entry->values->next = nullptr;
    }
}

// Tells a value that came from the peer from one this side put into the same entry. The step
// checks need the counts to cover the current round only: the initiator requires CHAP_A in the
// challenge round and refuses it in the next.
static bool _received(const iscsi_kvp* keys, ULONG k) { return keys[k].received_count != 0; }

// The length is compared first, so memcmp does not read past the shorter buffer.
static bool _same_bytes(const iscsi_value* a, const UCHAR* bytes, ULONG length)
{
    return a->numbers[0] == length && a->buffers[0] != nullptr && memcmp(a->buffers[0], bytes, length) == 0;
}

static void _append(iscsi_value** chain, iscsi_value* v)
{
    iscsi_value_list_append(chain, v);
}

// ---------------------------------------------------------------------------
// Initiator side.

static int _initiator_process(iscsi_auth_connection* auth, chap_connection* conn, chap_node* node)
{
    iscsi_kvp* keys = auth->keys;
    // The step names the message expected next: START makes the offer, CHALLENGED answers the
    // target's challenge, RESPONDED takes the target's last message. A step advances only after
    // its work succeeded, and a negative result fails the login.
    switch (conn->step) {
    case CHAP_STEP_START: {
        ULONG received = 0;
        const char* name = "";
        for (ULONG k = 0; k < CHAP_KEY_COUNT; ++k) {
            if (_received(keys, k)) {
                ++received;
                name = keys[k].name;
            }
        }
        // Nothing may have arrived before this side has made its offer, so a CHAP key here means
        // that the peer is out of order.
        if (received != 0) {
            os_trace(1, "ii chap start rcv %u %s.\n", received, name);
            return -1;
        }
        iscsi_value* md5 = iscsi_value_alloc();
        iscsi_value* sha1 = iscsi_value_alloc();
        // Both values are obtained before the entry is touched; if one is missing, the other is
        // released and no half offer is sent.
        if (md5 == nullptr || sha1 == nullptr) {
            iscsi_value_free(md5, nullptr);
            iscsi_value_free(sha1, nullptr);
            return -2;
        }
        md5->numbers[0] = CHAP_ALGORITHM_MD5;
        md5->number_count = 1;
        sha1->numbers[0] = CHAP_ALGORITHM_SHA1;
        sha1->number_count = 1;
        // The list order is the order of preference, MD5 before SHA1. The target side below keeps
        // the first value, so between two peers running this code MD5 is chosen.
        md5->next = sha1;
        iscsi_kvp_free_values(&keys[CHAP_KEY_A]);
        keys[CHAP_KEY_A].values = md5;
        keys[CHAP_KEY_A].flags |= ISCSI_KVP_SEND;
        conn->step = CHAP_STEP_CHALLENGED;
        return 0;
    }
    case CHAP_STEP_CHALLENGED: {
        // The challenge round carries the chosen algorithm, the identifier and the challenge
        // together. A name or a response from the target is too early here, because this side has
        // not challenged it yet.
        if (!_received(keys, CHAP_KEY_A) || !_received(keys, CHAP_KEY_I) || !_received(keys, CHAP_KEY_C) ||
            _received(keys, CHAP_KEY_N) || _received(keys, CHAP_KEY_R) || keys[CHAP_KEY_A].values == nullptr ||
            keys[CHAP_KEY_I].values == nullptr || keys[CHAP_KEY_C].values == nullptr) {
            os_trace(1, "ii chap challenge: bad keys\n");
            return -1;
        }
        _keep_first(&keys[CHAP_KEY_A]);
        conn->algorithm = static_cast<UCHAR>(keys[CHAP_KEY_A].values->numbers[0]);
        // The identifier is copied out because the mutual branch below replaces the CHAP_I value
        // with our own.
        const UCHAR id = static_cast<UCHAR>(keys[CHAP_KEY_I].values->numbers[0]);
        chap_pair* local = node->local->head;
        if (local == nullptr) {
            os_trace(1, "ii chap initiator secret not provisioned, id %u.\n", id);
            return -2;
        }
        const iscsi_value* challenge = keys[CHAP_KEY_C].values;
        // Our binary keys go out in the encoding the target used for its challenge. It is read now
        // because the value it sits in may be freed further down.
        const ULONG encoding = challenge->encoding;
        UCHAR response[CHAP_RESPONSE_MAX];
        const int length = chap_compute_response(conn->algorithm, id, local->secret,
                                                 static_cast<ULONG>(strlen(local->secret)), challenge->buffers[0],
                                                 challenge->numbers[0], response);
        if (length < 0) {
            os_trace(1, "ii chap: unknown algorithm 0x%x.\n", conn->algorithm);
            return -2;
        }
        const bool sent = _send_text(&keys[CHAP_KEY_N], local->name) &&
                          _send_binary(&keys[CHAP_KEY_R], response, static_cast<ULONG>(length), encoding);
        // The response is wiped whether or not the keys could be stored; the entry has its own
        // copy.
        RtlSecureZeroMemory(response, sizeof(response));
        if (!sent)
            return -2;
        // For mutual CHAP this side now challenges the target. The identifier and challenge stay
        // in the connection, because the target's response is checked against them in the next
        // round. The length test keeps the random fill inside the connection's challenge buffer.
        if (conn->policy == CHAP_POLICY_MUTUAL) {
            if (conn->challenge_length == 0 || conn->challenge_length > CHAP_CHALLENGE_MAX ||
                !_random(&conn->id, 1) || !_random(conn->challenge, conn->challenge_length))
                return -2;
            // These calls free the received CHAP_I and CHAP_C values, so the challenge pointer
            // must not be used after this point. The response has been computed by then.
            if (!_send_number(&keys[CHAP_KEY_I], conn->id) ||
                !_send_binary(&keys[CHAP_KEY_C], conn->challenge, conn->challenge_length, encoding))
                return -2;
        }
        conn->step = CHAP_STEP_RESPONDED;
        // With the one-way policy the initiator has nothing to verify, so its part is finished
        // once the response is queued. With the mutual policy, progress stays open until the
        // target's response has been checked.
        if (conn->policy != CHAP_POLICY_MUTUAL)
            auth->progress = ISCSI_AUTH_DONE;
        return 1;
    }
    case CHAP_STEP_RESPONDED: {
        if (_received(keys, CHAP_KEY_A) || _received(keys, CHAP_KEY_I) || _received(keys, CHAP_KEY_C)) {
            os_trace(1, "ii chap response: bad keys\n");
            return -1;
        }
        if (conn->policy == CHAP_POLICY_MUTUAL) {
            if (!_received(keys, CHAP_KEY_N) || !_received(keys, CHAP_KEY_R) || keys[CHAP_KEY_N].values == nullptr ||
                keys[CHAP_KEY_R].values == nullptr) {
                os_trace(1, "ii chap response: missing target response.\n");
                return -1;
            }
            // The target's name selects which peer secret to check with. An unknown or missing
            // name fails the same way as a wrong response, with -3.
            chap_pair* peer = chap_pairq_find_by_name(node->peer, keys[CHAP_KEY_N].values->strings[0]);
            if (peer == nullptr)
                return -3;
            UCHAR expected[CHAP_RESPONSE_MAX];
            const int length = chap_compute_response(conn->algorithm, conn->id, peer->secret,
                                                     static_cast<ULONG>(strlen(peer->secret)), conn->challenge,
                                                     conn->challenge_length, expected);
            // The length test comes first because an unknown algorithm leaves the expected buffer
            // unset.
            const bool good = length > 0 && _response_matches(keys[CHAP_KEY_R].values, expected, length);
            RtlSecureZeroMemory(expected, sizeof(expected));
            if (!good) {
                os_trace(1, conn->algorithm == CHAP_ALGORITHM_SHA1 ? "ii chap SHA1 digest bad.\n"
                                                                   : "ii chap MD5 digest bad.\n");
                return -3;
            }
        } else if (_received(keys, CHAP_KEY_N) || _received(keys, CHAP_KEY_R)) {
            os_trace(1, "ii chap response: extra target response.\n");
            return -1;
        }
        conn->step = CHAP_STEP_DONE;
        auth->progress = ISCSI_AUTH_DONE;
        return 0;
    }
    // A finished exchange cannot be stepped again; a further call fails the login and does not
    // restart CHAP.
    case CHAP_STEP_DONE:
        os_trace(1, "chap already done %u.\n", conn->step);
        return -2;
    default:
        return -2;
    }
}

// ---------------------------------------------------------------------------
// Target side.

static int _target_respond(iscsi_auth_connection* auth, chap_connection* conn, chap_node* node)
{
    iscsi_kvp* keys = auth->keys;
    const bool have_id = _received(keys, CHAP_KEY_I) && keys[CHAP_KEY_I].values != nullptr;
    const bool have_challenge = _received(keys, CHAP_KEY_C) && keys[CHAP_KEY_C].values != nullptr;
    // Without an identifier and a challenge the initiator does not ask the target to prove itself.
    // That completes a one-way login, but a node with the mutual policy refuses it even though the
    // initiator's own response was good.
    if (!have_id && !have_challenge) {
        if (conn->policy == CHAP_POLICY_MUTUAL) {
            os_trace(1, "mutual chap required.\n");
            return -3;
        }
        conn->step = CHAP_STEP_DONE;
        auth->progress = ISCSI_AUTH_DONE;
        return 0;
    }
    // An identifier without a challenge, or the reverse, cannot be answered, so a half request is
    // an error and is not treated as one-way.
    if (!have_id || !have_challenge) {
        os_trace(1, "chap respond: bad keys! I %u, C %u.\n", keys[CHAP_KEY_I].received_count,
                 keys[CHAP_KEY_C].received_count);
        return -2;
    }
    chap_session* session = conn->session;
    const UCHAR id = static_cast<UCHAR>(keys[CHAP_KEY_I].values->numbers[0]);
    const iscsi_value* challenge = keys[CHAP_KEY_C].values;
    for (const iscsi_value* v = session->issued_ids; v != nullptr; v = v->next) {
        if (v->numbers[0] == id) {
            os_trace(1, "chap id 0x%x reflected.\n", id);
            break;
        }
    }
    // The peer must not present a challenge that this session issued itself, since our answer
    // would be the response to our own question. The history belongs to the session, so challenges
    // from its other connections count too.
    for (const iscsi_value* v = session->issued_challenges; v != nullptr; v = v->next) {
        if (_same_bytes(v, challenge->buffers[0], challenge->numbers[0])) {
            os_trace(1, "chap challenge reflected, len %u.\n", challenge->numbers[0]);
            return -2;
        }
    }
    // A challenge is answered once per session; the same bytes a second time end the exchange.
    for (const iscsi_value* v = session->received_challenges; v != nullptr; v = v->next) {
        if (_same_bytes(v, challenge->buffers[0], challenge->numbers[0])) {
            os_trace(1, "chap challenge re-used, len %u.\n", challenge->numbers[0]);
            return -2;
        }
    }
    // The challenge is recorded before the answer is computed, so it counts as used even if a
    // later step fails. If it cannot be recorded, no answer is given. A copy is stored because the
    // key entry's value does not live as long as the session.
    iscsi_value* remembered = _binary_value(challenge->buffers[0], challenge->numbers[0], challenge->encoding);
    if (remembered == nullptr)
        return -1;
    _append(&session->received_challenges, remembered);

    chap_pair* local = node->local->head;
    if (local == nullptr) {
        os_trace(1, "chap target secret not provisioned.\n");
        return -1;
    }
    UCHAR response[CHAP_RESPONSE_MAX];
    const int length = chap_compute_response(conn->algorithm, id, local->secret,
                                             static_cast<ULONG>(strlen(local->secret)), challenge->buffers[0],
                                             challenge->numbers[0], response);
    if (length < 0) {
        os_trace(1, "chap respond: unknown algorithm 0x%x.\n", conn->algorithm);
        return -1;
    }
    // The target sends its binary keys in Base64, whereas the initiator follows the encoding it
    // received.
    const bool sent = _send_binary(&keys[CHAP_KEY_R], response, static_cast<ULONG>(length), ISCSI_ENCODING_BASE64) &&
                      _send_text(&keys[CHAP_KEY_N], local->name);
    RtlSecureZeroMemory(response, sizeof(response));
    if (!sent)
        return -1;
    conn->step = CHAP_STEP_DONE;
    auth->progress = ISCSI_AUTH_DONE;
    return 0;
}

static int _target_process(iscsi_auth_connection* auth, chap_connection* conn, chap_node* node)
{
    iscsi_kvp* keys = auth->keys;
    switch (conn->step) {
    case CHAP_STEP_START: {
        // The first message may carry the algorithm list and nothing else from CHAP. A name or
        // response now would answer a challenge that has not been issued.
        if (!_received(keys, CHAP_KEY_A) || keys[CHAP_KEY_A].values == nullptr || _received(keys, CHAP_KEY_N) ||
            _received(keys, CHAP_KEY_R) || _received(keys, CHAP_KEY_I) || _received(keys, CHAP_KEY_C)) {
            os_trace(1, "chap start: bad keys! A %u, N %u, R %u, I %u, C %u.\n", keys[CHAP_KEY_A].received_count,
                     keys[CHAP_KEY_N].received_count, keys[CHAP_KEY_R].received_count,
                     keys[CHAP_KEY_I].received_count, keys[CHAP_KEY_C].received_count);
            return -2;
        }
        // The first offered algorithm is taken. An offer of MD5 then SHA1 shrinks to MD5, and
        // marking the entry to be sent returns that one value to the initiator as the choice.
        _keep_first(&keys[CHAP_KEY_A]);
        keys[CHAP_KEY_A].flags |= ISCSI_KVP_SEND;
        conn->algorithm = static_cast<UCHAR>(keys[CHAP_KEY_A].values->numbers[0]);
        // The identifier and challenge are drawn fresh for this connection and kept in it for
        // checking the response. The length test comes first, so the random fill cannot run past
        // the challenge buffer.
        if (conn->challenge_length == 0 || conn->challenge_length > CHAP_CHALLENGE_MAX ||
            !_random(&conn->id, 1) || !_random(conn->challenge, conn->challenge_length))
            return -1;
        iscsi_value* issued_id = iscsi_value_alloc();
        iscsi_value* issued_challenge = _binary_value(conn->challenge, conn->challenge_length, ISCSI_ENCODING_BASE64);
        // The history values are not linked to the session until both keys are set, so on failure
        // they still belong to this function and are freed here.
        if (issued_id == nullptr || issued_challenge == nullptr || !_send_number(&keys[CHAP_KEY_I], conn->id) ||
            !_send_binary(&keys[CHAP_KEY_C], conn->challenge, conn->challenge_length, ISCSI_ENCODING_BASE64)) {
            iscsi_value_free(issued_id, nullptr);
            iscsi_value_free(issued_challenge, nullptr);
            return -1;
        }
        issued_id->numbers[0] = conn->id;
        issued_id->number_count = 1;
        // From here on the session owns both values; _target_respond compares a peer's challenge
        // with the issued ones.
        _append(&conn->session->issued_ids, issued_id);
        _append(&conn->session->issued_challenges, issued_challenge);
        conn->step = CHAP_STEP_CHALLENGED;
        return 0;
    }
    case CHAP_STEP_CHALLENGED: {
        // Name and response are required and the algorithm must not be sent again. CHAP_I and
        // CHAP_C are not judged here, because they are the optional request for mutual CHAP that
        // _target_respond deals with.
        if (!_received(keys, CHAP_KEY_N) || !_received(keys, CHAP_KEY_R) || _received(keys, CHAP_KEY_A) ||
            keys[CHAP_KEY_N].values == nullptr || keys[CHAP_KEY_R].values == nullptr) {
            os_trace(1, "chap challenge: bad keys! N %u, R %u, A %u.\n", keys[CHAP_KEY_N].received_count,
                     keys[CHAP_KEY_R].received_count, keys[CHAP_KEY_A].received_count);
            return -2;
        }
        const char* name = keys[CHAP_KEY_N].values->strings[0];
        // The initiator's name picks the secret from the peer queue, which for a target holds the
        // Auth_CHAP_Initiator pairs.
        chap_pair* peer = chap_pairq_find_by_name(node->peer, name);
        if (peer == nullptr) {
            os_trace(1, "Chap initiator name %s not found.\n", name != nullptr ? name : "");
            return -3;
        }
        UCHAR expected[CHAP_RESPONSE_MAX];
        const int length = chap_compute_response(conn->algorithm, conn->id, peer->secret,
                                                 static_cast<ULONG>(strlen(peer->secret)), conn->challenge,
                                                 conn->challenge_length, expected);
        // A negative length from an unknown algorithm stops the check before the expected buffer
        // is read.
        const bool good = length > 0 && _response_matches(keys[CHAP_KEY_R].values, expected, length);
        RtlSecureZeroMemory(expected, sizeof(expected));
        if (!good) {
            os_trace(1, conn->algorithm == CHAP_ALGORITHM_SHA1 ? "Chap SHA1 digest bad.\n" : "Chap MD5 digest bad.\n");
            return -3;
        }
        // The initiator has proved itself at this point. Its own challenge, if there is one, came
        // in the same message, so it is handled in this call without waiting for another round.
        conn->step = CHAP_STEP_RESPONDED;
        return _target_respond(auth, conn, node);
    }
    case CHAP_STEP_RESPONDED:
        return _target_respond(auth, conn, node);
    case CHAP_STEP_DONE:
        os_trace(1, "chap already done.\n");
        return -2;
    default:
        return -1;
    }
}

// Entry point for one round of the exchange, called through the method table's connection_step. It
// creates the session and connection state on first use and then runs the side that matches the
// node's role; a role that is neither initiator nor target fails.
int chap_connection_process(iscsi_auth_connection* auth)
{
    if (auth == nullptr || auth->session == nullptr || auth->session->node == nullptr || auth->keys == nullptr)
        return -1;
    iscsi_auth_session* auth_session = auth->session;
    iscsi_auth_node* auth_node = auth_session->node;
    chap_node* node = _chap_node(auth_node);
    if (node == nullptr)
        return -1;
    auto* session = static_cast<chap_session*>(auth_session->session_data[ISCSI_AUTH_METHOD_CHAP]);
    // One chap_session serves the connections that share this authentication session, which is
    // what lets the challenge history span them. The slot owns it, and chap_session_free releases
    // it.
    if (session == nullptr) {
        session = static_cast<chap_session*>(os_alloc(__func__, sizeof(chap_session), 0));
        if (session == nullptr)
            return -1;
        session->node = node;
        auth_session->session_data[ISCSI_AUTH_METHOD_CHAP] = session;
    }
    auto* conn = static_cast<chap_connection*>(auth->connection_data);
    if (conn == nullptr) {
        conn = static_cast<chap_connection*>(os_alloc(__func__, sizeof(chap_connection), 0));
        if (conn == nullptr)
            return -1;
        conn->step = CHAP_STEP_START;
        // Length and policy are copied, so a configuration change cannot alter the rules of an
        // exchange halfway through. The session pointer is borrowed, so the session has to outlive
        // the connection's state.
        conn->challenge_length = node->challenge_length;
        conn->policy = static_cast<UCHAR>(node->policy);
        conn->session = session;
        auth->connection_data = conn;
    }
    if (auth_node->role == ISCSI_ROLE_TARGET)
        return _target_process(auth, conn, node);
    if (auth_node->role == ISCSI_ROLE_INITIATOR)
        return _initiator_process(auth, conn, node);
    return -1;
}
