// Connection and session keys: the two tables a login negotiates, their key-specific
// handlers, node checks, application of the negotiated values, task tags.
#include "iscsi/conn_keys.h"

#include <ntstrsafe.h>

#include "iscsi/auth.h"
#include "iscsi/session.h"

// ---------------------------------------------------------------------------
// Tables.

constexpr iscsi_key_def iscsi_connection_key_table[ISCSI_CONN_KEY_COUNT] = {
    {"HeaderDigest", ISCSI_VALUE_LIST, iscsi_key_flags("tiGNDO"), ISCSI_DIGEST_NONE, 0, 0, kv_decode_digest, nullptr,
     kv_encode_digest, kv_size_digest, kv_compute_digest, kv_check_choice, nullptr, nullptr},
    {"DataDigest", ISCSI_VALUE_LIST, iscsi_key_flags("tiGNDO"), ISCSI_DIGEST_NONE, 0, 0, kv_decode_digest, nullptr,
     kv_encode_digest, kv_size_digest, kv_compute_digest, kv_check_choice, nullptr, nullptr},
    {"SendTargets", ISCSI_VALUE_TEXT, iscsi_key_flags("iEF"), 0, 0, 0, kv_decode_send_targets, nullptr,
     kv_encode_send_targets, kv_size_send_targets, nullptr, nullptr, nullptr, nullptr},
    {"TargetName", ISCSI_VALUE_TEXT, iscsi_key_flags("iTGSOF"), 0, 0, 0, kv_decode_name, nullptr, kv_encode_string,
     kv_size_string, nullptr, nullptr, nullptr, nullptr},
    {"InitiatorName", ISCSI_VALUE_TEXT, iscsi_key_flags("iNSOF"), 0, 0, 0, kv_decode_name, nullptr, kv_encode_string,
     kv_size_string, nullptr, nullptr, nullptr, nullptr},
    {"TargetAlias", ISCSI_VALUE_TEXT, iscsi_key_flags("tGESOF"), 0, 0, 0, kv_decode_alias, nullptr, kv_encode_string,
     kv_size_string, nullptr, nullptr, nullptr, nullptr},
    {"InitiatorAlias", ISCSI_VALUE_TEXT, iscsi_key_flags("iNESOF"), 0, 0, 0, kv_decode_alias, nullptr,
     kv_encode_string, kv_size_string, nullptr, nullptr, nullptr, nullptr},
    {"TargetAddress", ISCSI_VALUE_TEXT, iscsi_key_flags("tRSOF"), 0, 0, 0, kv_decode_target_address, nullptr,
     kv_encode_target_address, kv_size_target_address, nullptr, nullptr, nullptr, nullptr},
    {"TargetPortalGroupTag", ISCSI_VALUE_NUMBER, iscsi_key_flags("tSOF"), 0, 0, 0, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, nullptr, nullptr, nullptr, nullptr},
    {"MaxRecvDataSegmentLength", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMSOF"), 8192, 0, 16777215,
     kv_decode_numeric, nullptr, kv_encode_numeric, kv_size_numeric, nullptr, nullptr, nullptr, nullptr},
    {"OFMarker", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDO"), 0, 0, 0, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_and, kv_check_and, nullptr, nullptr},
    {"IFMarker", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDO"), 0, 0, 0, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_and, kv_check_and, nullptr, nullptr},
    {"IFMarkInt", ISCSI_VALUE_RANGE, iscsi_key_flags("tiGNDmMO"), 2048, 1, 65535, kv_decode_range, nullptr,
     kv_encode_range, kv_size_range, kv_compute_irrelevant, nullptr, nullptr, nullptr},
    {"OFMarkInt", ISCSI_VALUE_RANGE, iscsi_key_flags("tiGNDmMO"), 2048, 1, 65535, kv_decode_range, nullptr,
     kv_encode_range, kv_size_range, kv_compute_irrelevant, nullptr, nullptr, nullptr},
    {"AuthMethod", ISCSI_VALUE_LIST, iscsi_key_flags("tiGNS"), 0, 0, 0, kv_decode_auth_method, nullptr,
     kv_encode_auth_method, kv_size_auth_method, nullptr, kv_check_choice, nullptr, nullptr},
    {"TargetRecvDataSegmentLength", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMSOF"), 262144, 0, 16777215,
     kv_decode_numeric, nullptr, kv_encode_numeric, kv_size_numeric, nullptr, nullptr, nullptr, nullptr},
    {"InitiatorRecvDataSegmentLength", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMSOF"), 8192, 0, 16777215,
     kv_decode_numeric, nullptr, kv_encode_numeric, kv_size_numeric, nullptr, nullptr, nullptr, nullptr},
};
// Rows are found by position, never by name: each ISCSI_CONN_KEY_ constant in the header is an
// index into this table. A row that is added, removed or moved needs its constant and
// ISCSI_CONN_KEY_COUNT changed with it. The check runs at compile time, so a table it turns down
// stops the build.
static_assert(iscsi_key_table_valid(iscsi_connection_key_table, ISCSI_CONN_KEY_COUNT));

// The default in each row is live data: number_or_default hands it out for a key that ended the
// login without a value, so changing one changes what such a session runs with. The
// FirstBurstLength default of 65536 must stay at or below the MaxBurstLength default of 262144, or
// iscsi_session_keys_validate would refuse a node that configures neither.
constexpr iscsi_key_def iscsi_session_key_table[ISCSI_SESS_KEY_COUNT] = {
    {"MaxConnections", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMLO"), 1, 1, 65535, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, kv_compute_min, kv_check_number, nullptr, nullptr},
    {"InitialR2T", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDLO"), 1, 0, 1, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_or, kv_check_or, nullptr, nullptr},
    {"MaxOutstandingR2T", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMLO"), 1, 1, 65535, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, kv_compute_min, kv_check_number, nullptr, nullptr},
    {"ImmediateData", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDLO"), 1, 0, 0, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_and, kv_check_and, nullptr, nullptr},
    {"FirstBurstLength", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMLO"), 65536, 512, 16777215, kv_decode_numeric,
     nullptr, kv_encode_numeric, kv_size_numeric, kv_compute_min, kv_check_number, nullptr, nullptr},
    {"MaxBurstLength", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMLO"), 262144, 512, 16777215, kv_decode_numeric,
     nullptr, kv_encode_numeric, kv_size_numeric, kv_compute_min, kv_check_number, nullptr, nullptr},
    {"DefaultTime2Wait", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMO"), 2, 0, 3600, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, kv_compute_max, kv_check_number_at_least, nullptr, nullptr},
    {"DefaultTime2Retain", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMO"), 20, 0, 3600, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, kv_compute_min, kv_check_number, nullptr, nullptr},
    {"DataPDUInOrder", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDLO"), 1, 0, 0, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_or, kv_check_or, nullptr, nullptr},
    {"DataSequenceInOrder", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDLO"), 1, 0, 0, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_or, kv_check_or, nullptr, nullptr},
    {"ErrorRecoveryLevel", ISCSI_VALUE_NUMBER, iscsi_key_flags("tiGNDmMO"), 0, 0, 2, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, kv_compute_min, kv_check_number, nullptr, nullptr},
    {"SessionType", ISCSI_VALUE_TEXT, iscsi_key_flags("iNDSOF"), ISCSI_SESSION_TYPE_NORMAL, 0, 0,
     kv_decode_session_type, nullptr, kv_encode_session_type, kv_size_session_type, nullptr, nullptr, nullptr,
     nullptr},
    {"RDMAExtensions", ISCSI_VALUE_BOOLEAN, iscsi_key_flags("tiGNDLO"), 1, 0, 0, kv_decode_boolean, nullptr,
     kv_encode_boolean, kv_size_boolean, kv_compute_or, kv_check_or, nullptr, nullptr},
};
// The same rule as for the connection table: position is identity, here through the
// ISCSI_SESS_KEY_ constants.
static_assert(iscsi_key_table_valid(iscsi_session_key_table, ISCSI_SESS_KEY_COUNT));

// ---------------------------------------------------------------------------
// Small helpers.

static int put_word(char* out, ULONG space, const char* word) {
    size_t len = strlen(word);
    // A word that exactly fills the space is accepted: "None" into 4 bytes is written whole and
    // returns 4.
    if (out == nullptr || len > space) {
        return ISCSI_ERR_NO_MEMORY;
    }
    memcpy(out, word, len);
    // The terminator is written only when a byte is left over, so the output may be unterminated
    // after an exact fit. Readers must go by the returned length.
    if (len < space) {
        out[len] = '\0';
    }
    return static_cast<int>(len);
}

// Each value in a chain stands for one choice of a list, and only its first number counts. An
// empty chain matches nothing.
static bool chain_has_number(const iscsi_value* chain, ULONG number) {
    for (; chain != nullptr; chain = chain->next) {
        if (chain->number_count > 0 && chain->numbers[0] == number) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Digests.

int kv_decode_digest(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (strcmp(text, "CRC32C") == 0) {
        value->numbers[0] = ISCSI_DIGEST_CRC32C;
    } else if (strcmp(text, "None") == 0) {
        value->numbers[0] = ISCSI_DIGEST_NONE;
    } else {
        iscsi_text_append(msg, msg_len, "ERR! digest %s.\n", text);
        return ISCSI_ERR_MALFORMED;
    }
    // The count is what marks the number as present: chain_has_number and holds_number ignore a
    // value whose number_count is 0.
    value->number_count = 1;
    return 0;
}

int kv_encode_digest(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    switch (value->numbers[0]) {
    case ISCSI_DIGEST_CRC32C: return put_word(out, space, "CRC32C");
    case ISCSI_DIGEST_NONE: return put_word(out, space, "None");
    // Valid digest codes start at 1, so a zeroed value that was never decoded ends here instead of
    // being sent as "None".
    default: return ISCSI_ERR_REFUSED;
    }
}

// Must agree with kv_encode_digest: 6 and 4 are the lengths of "CRC32C" and "None", without a
// terminator. Negative results are error codes, not sizes.
int kv_size_digest(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    switch (value->numbers[0]) {
    case ISCSI_DIGEST_CRC32C: return 6;
    case ISCSI_DIGEST_NONE: return 4;
    default: return ISCSI_ERR_REFUSED;
    }
}

// Settles the digest by the peer's order of preference: the first of its offers that our chain
// also holds wins. The result replaces the peer's chain, and ours is left as it was. With offers
// CRC32C, None against our None alone, the first offer is skipped, the second matches, and the
// peer's entry ends as the single value None.
int kv_compute_digest(iscsi_kvp* ours, iscsi_kvp* peer) {
    if (ours == nullptr || peer == nullptr || peer->values == nullptr) {
        return ISCSI_ERR_NOT_FOUND;
    }
    for (const iscsi_value* offer = peer->values; offer != nullptr; offer = offer->next) {
        if (!chain_has_number(ours->values, offer->numbers[0])) {
            continue;
        }
        iscsi_value* first = peer->values;
        // The chosen number is copied into the first value before the rest of the chain is
        // released, because the matching offer may itself be one of the values released.
        first->numbers[0] = offer->numbers[0];
        first->number_count = 1;
        iscsi_value_free(first->next, peer->name);
        // Cut the link to the released values; last_value follows next to the end of the chain
        // when the digest size is read.
        first->next = nullptr;
        return 0;
    }
    // No digest in common, or nothing on our side. The peer's chain is still complete at this
    // point, as it changes only on a match.
    return ISCSI_ERR_NOT_FOUND;
}

// ---------------------------------------------------------------------------
// SendTargets.

int kv_decode_send_targets(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(msg);
    UNREFERENCED_PARAMETER(msg_len);
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    value->number_count = 1;
    // A key without text is a form of its own here, not an error, unlike in the digest and session
    // type decoders.
    if (text == nullptr || text[0] == '\0') {
        value->numbers[0] = ISCSI_SEND_TARGETS_EMPTY;
        return 0;
    }
    if (strcmp(text, "All") == 0) {
        value->numbers[0] = ISCSI_SEND_TARGETS_ALL;
        return 0;
    }
    // Whatever is neither empty nor "All" is taken as a target name, with no check of its syntax.
    // The value gets its own copy, so it does not depend on the caller's buffer.
    value->strings[0] = iscsi_text_dup(text);
    if (value->strings[0] == nullptr) {
        // Take back the count set above, so that a failed decode does not leave a value that
        // claims to hold a number.
        value->number_count = 0;
        return ISCSI_ERR_NO_MEMORY;
    }
    value->string_count = 1;
    value->numbers[0] = ISCSI_SEND_TARGETS_NAME;
    return 0;
}

int kv_encode_send_targets(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    switch (value->numbers[0]) {
    case ISCSI_SEND_TARGETS_EMPTY: return put_word(out, space, "");
    case ISCSI_SEND_TARGETS_NAME: return kv_encode_string(out, space, value);
    case ISCSI_SEND_TARGETS_ALL: return put_word(out, space, "All");
    default: return ISCSI_ERR_REFUSED;
    }
}

int kv_size_send_targets(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    switch (value->numbers[0]) {
    // Zero is a real length here; only negative results are errors.
    case ISCSI_SEND_TARGETS_EMPTY: return 0;
    case ISCSI_SEND_TARGETS_NAME: return kv_size_string(value);
    case ISCSI_SEND_TARGETS_ALL: return 3;
    default: return ISCSI_ERR_REFUSED;
    }
}

// ---------------------------------------------------------------------------
// Names and aliases.

int kv_decode_name(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(msg);
    UNREFERENCED_PARAMETER(msg_len);
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    value->strings[0] = iscsi_text_dup(text);
    if (value->strings[0] == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    value->string_count = 1;
    return 0;
}

int kv_decode_alias(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (text == nullptr || text[0] == '\0') {
        // An empty alias succeeds but leaves string_count and strings[0] untouched, so success
        // alone does not mean that a string is there.
        return 0;
    }
    size_t len = strlen(text);
    // The limit counts characters without the terminator: 255 are accepted, 256 are refused.
    if (len > ISCSI_ALIAS_MAX) {
        iscsi_text_append(msg, msg_len, "ERR! iscsi alias %s, length %d > %d.\n", text, static_cast<int>(len),
                          static_cast<int>(ISCSI_ALIAS_MAX));
        return ISCSI_ERR_MALFORMED;
    }
    value->strings[0] = iscsi_text_dup(text);
    if (value->strings[0] == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    value->string_count = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// TargetAddress: "a.b.c.d[:port],tag".

int kv_decode_target_address(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    size_t len = strlen(text);
    const char* comma = static_cast<const char*>(memchr(text, ',', len));
    size_t portal_len = comma == nullptr ? len : static_cast<size_t>(comma - text);
    // The colon is searched for only ahead of the comma, so one in the tag part is never taken for
    // the start of a port.
    const char* colon = static_cast<const char*>(memchr(text, ':', portal_len));
    size_t address_len = colon == nullptr ? portal_len : static_cast<size_t>(colon - text);
    ULONG address = 0;
    // The address is parsed first and reports its own error, so a text with both a bad address and
    // no comma fails with the address parser's code and message.
    int rc = kv_ip_address_parse(text, static_cast<ULONG>(address_len), &address, msg, msg_len);
    if (rc < 0) {
        return rc;
    }
    // Stands when the text names no port. The tag has no such fallback: without a comma the text
    // is malformed.
    ULONG port = ISCSI_DEFAULT_PORT;
    ULONG tag = 0;
    bool good = comma != nullptr;
    // Each later step runs only while good holds, which also keeps comma + 1 and colon + 1 from
    // being formed from a null pointer.
    if (good && colon != nullptr) {
        good = kv_number_parse_auto(colon + 1, static_cast<ULONG>(portal_len - address_len - 1), &port) &&
               port <= 0xFFFF;
    }
    if (good) {
        good = kv_number_parse_auto(comma + 1, static_cast<ULONG>(len - portal_len - 1), &tag);
    }
    if (!good) {
        iscsi_text_append(msg, msg_len, "%s Invalid format.\n", text);
        return ISCSI_ERR_MALFORMED;
    }
    // The value is filled only after all parts have parsed, so a refused text leaves it unchanged.
    // The order address, port, tag is what the encode and size handlers rely on.
    value->numbers[0] = address;
    value->numbers[1] = port;
    value->numbers[2] = tag;
    value->number_count = 3;
    return 0;
}

int kv_encode_target_address(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // The longest text is 15 characters of address, two separators and two 10-digit numbers, 37 in
    // all, so 48 bytes hold it with its terminator.
    char text[48];
    ULONG a = value->numbers[0];
    // The first octet printed is the lowest byte of the number: 0x0100000A gives 10.0.0.1. The
    // port and tag are printed even when the port came from the default.
    if (!NT_SUCCESS(RtlStringCchPrintfA(text, sizeof(text), "%u.%u.%u.%u:%u,%u", a & 0xff, (a >> 8) & 0xff,
                                        (a >> 16) & 0xff, a >> 24, value->numbers[1], value->numbers[2]))) {
        return ISCSI_ERR_NO_MEMORY;
    }
    return put_word(out, space, text);
}

int kv_size_target_address(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return kv_digit_count_size(value->numbers[1]) + kv_digit_count_size(value->numbers[2]) + 17;
}

// Used for the two marker interval keys. It compares nothing and leaves the peer's values alone;
// the flag on the peer's entry alone carries the outcome.
int kv_compute_irrelevant(iscsi_kvp* ours, iscsi_kvp* peer) {
    UNREFERENCED_PARAMETER(ours);
    if (peer == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    peer->flags |= ISCSI_ANSWER_IRRELEVANT;
    return 0;
}

// ---------------------------------------------------------------------------
// SessionType.

int kv_decode_session_type(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (strcmp(text, "Normal") == 0) {
        value->numbers[0] = ISCSI_SESSION_TYPE_NORMAL;
    } else if (strcmp(text, "Discovery") == 0) {
        value->numbers[0] = ISCSI_SESSION_TYPE_DISCOVERY;
    } else {
        iscsi_text_append(msg, msg_len, "ERR! session type %s.\n", text);
        return ISCSI_ERR_MALFORMED;
    }
    value->number_count = 1;
    return 0;
}

int kv_encode_session_type(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    switch (value->numbers[0]) {
    case ISCSI_SESSION_TYPE_NORMAL: return put_word(out, space, "Normal");
    case ISCSI_SESSION_TYPE_DISCOVERY: return put_word(out, space, "Discovery");
    default: return ISCSI_ERR_REFUSED;
    }
}

// Lengths of "Normal" and "Discovery"; keep them in step with the words in kv_encode_session_type.
int kv_size_session_type(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    switch (value->numbers[0]) {
    case ISCSI_SESSION_TYPE_NORMAL: return 6;
    case ISCSI_SESSION_TYPE_DISCOVERY: return 9;
    default: return ISCSI_ERR_REFUSED;
    }
}

// ---------------------------------------------------------------------------
// Node checks.

static bool holds_number(const iscsi_kvp* entry, ULONG number) {
    return entry->values != nullptr && entry->values->number_count > 0 && entry->values->numbers[0] == number;
}

// The entry's first number, or its row's default when it holds none.
static ULONG number_or_default(const iscsi_kvp* entry) {
    if (entry->values != nullptr && entry->values->number_count > 0) {
        return entry->values->numbers[0];
    }
    // An entry with neither a value nor a row yields 0, which callers cannot tell from a
    // configured 0.
    return entry->row != nullptr ? entry->row->default_value : 0;
}

// Checks the node's own name for its role and refuses markers. A role other than
// ISCSI_ROLE_INITIATOR is treated as a target.
int iscsi_connection_keys_validate(ULONG role, iscsi_kvp* keys, char* msg, ULONG msg_len) {
    if (keys == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    const iscsi_kvp* name =
        &keys[role == ISCSI_ROLE_INITIATOR ? ISCSI_CONN_KEY_INITIATOR_NAME : ISCSI_CONN_KEY_TARGET_NAME];
    if (name->values == nullptr || name->values->strings[0] == nullptr) {
        iscsi_text_append(msg, msg_len, "%s missing!\n", name->name);
        return ISCSI_ERR_REFUSED;
    }
    // Only an explicit 1 is refused. An unset marker key passes, which fits its table default of
    // 0.
    if (holds_number(&keys[ISCSI_CONN_KEY_OF_MARKER], 1) || holds_number(&keys[ISCSI_CONN_KEY_IF_MARKER], 1)) {
        iscsi_text_append(msg, msg_len, "Marker NOT supported!\n");
        return ISCSI_ERR_REFUSED;
    }
    return 0;
}

// Refuses settings the session code cannot honour, because iscsi_session_keys_apply later sets
// both in-order options and recovery level 0 without reading those keys. Loosening a check here
// needs a matching change there.
int iscsi_session_keys_validate(iscsi_kvp* keys, char* msg, ULONG msg_len) {
    if (keys == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    static const ULONG in_order_keys[] = {ISCSI_SESS_KEY_DATA_SEQUENCE_IN_ORDER, ISCSI_SESS_KEY_DATA_PDU_IN_ORDER};
    for (ULONG index : in_order_keys) {
        if (holds_number(&keys[index], 0)) {
            iscsi_text_append(msg, msg_len, "%s=No NOT supported.\n", keys[index].name);
            return ISCSI_ERR_REFUSED;
        }
    }
    const iscsi_kvp* erl = &keys[ISCSI_SESS_KEY_ERROR_RECOVERY_LEVEL];
    // The table row admits levels up to 2; this narrower limit is the one that holds for a node.
    // An entry without a value passes.
    if (erl->values != nullptr && erl->values->numbers[0] > 0) {
        iscsi_text_append(msg, msg_len, "%s > 0 NOT supported.\n", erl->name);
        return ISCSI_ERR_REFUSED;
    }
    const iscsi_kvp* first = &keys[ISCSI_SESS_KEY_FIRST_BURST_LENGTH];
    const iscsi_kvp* max = &keys[ISCSI_SESS_KEY_MAX_BURST_LENGTH];
    // Defaults are filled in before comparing, so setting one key alone can fail. With
    // MaxBurstLength=32768 and no FirstBurstLength, the default 65536 is compared with 32768 and
    // refused. Equal lengths pass.
    ULONG first_burst = number_or_default(first);
    ULONG max_burst = number_or_default(max);
    if (first_burst > max_burst) {
        iscsi_text_append(msg, msg_len, "%s=%u > %s=%u.\n", first->name, first_burst, max->name, max_burst);
        return ISCSI_ERR_REFUSED;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Negotiated values.

static const iscsi_value* last_value(const iscsi_value* chain) {
    while (chain != nullptr && chain->next != nullptr) {
        chain = chain->next;
    }
    return chain;
}

// CRC32C adds a 4-byte digest. No value, or any other digest, counts as 0 bytes.
static ULONG digest_size(const iscsi_kvp* entry) {
    const iscsi_value* last = last_value(entry->values);
    return (last != nullptr && last->numbers[0] == ISCSI_DIGEST_CRC32C) ? 4 : 0;
}

// Works on plain settings and touches no record. The digest sizes are always rewritten, while the
// limits are only ever lowered from what the caller put in; the segment length keys are not read
// here.
void iscsi_connection_keys_apply(const iscsi_kvp* keys, iscsi_connection_key_settings* settings) {
    if (keys == nullptr || settings == nullptr) {
        return;
    }
    settings->header_digest_size = digest_size(&keys[ISCSI_CONN_KEY_HEADER_DIGEST]);
    settings->data_digest_size = digest_size(&keys[ISCSI_CONN_KEY_DATA_DIGEST]);
    const iscsi_value* tag = last_value(keys[ISCSI_CONN_KEY_TARGET_PORTAL_GROUP_TAG].values);
    // Without a negotiated tag neither field is written, so the caller must start with
    // has_target_portal_group_tag cleared to tell the two cases apart.
    if (tag != nullptr) {
        settings->target_portal_group_tag = tag->numbers[0];
        settings->has_target_portal_group_tag = TRUE;
    }
    if (settings->send_limit > ISCSI_DATA_SEGMENT_LIMIT) {
        settings->send_limit = ISCSI_DATA_SEGMENT_LIMIT;
    }
    if (settings->recv_limit > ISCSI_DATA_SEGMENT_LIMIT) {
        settings->recv_limit = ISCSI_DATA_SEGMENT_LIMIT;
    }
    settings->marker_word = 0xFFFFFFFF;
}

// Overwrites every field of the settings, so nothing the caller had in them survives, unlike the
// connection version.
void iscsi_session_keys_apply(const iscsi_kvp* keys, iscsi_session_key_settings* settings) {
    if (keys == nullptr || settings == nullptr) {
        return;
    }
    settings->max_connections = number_or_default(&keys[ISCSI_SESS_KEY_MAX_CONNECTIONS]);
    settings->max_outstanding_r2t = number_or_default(&keys[ISCSI_SESS_KEY_MAX_OUTSTANDING_R2T]);
    settings->first_burst_length = number_or_default(&keys[ISCSI_SESS_KEY_FIRST_BURST_LENGTH]);
    settings->max_burst_length = number_or_default(&keys[ISCSI_SESS_KEY_MAX_BURST_LENGTH]);
    settings->default_time2wait = number_or_default(&keys[ISCSI_SESS_KEY_DEFAULT_TIME2WAIT]);
    settings->default_time2retain = number_or_default(&keys[ISCSI_SESS_KEY_DEFAULT_TIME2RETAIN]);
    // Negotiation settles each burst length on its own, so their order is enforced again here: the
    // first burst may not exceed the maximum.
    if (settings->max_burst_length < settings->first_burst_length) {
        settings->first_burst_length = settings->max_burst_length;
    }
    // Round down to a multiple of 4, after the clamp so that a clamped value is rounded too. With
    // a maximum of 1022, a first burst of 65536 becomes 1022 and then 1020. Rounding down cannot
    // break the limit just applied.
    settings->first_burst_length &= ~3u;
    settings->error_recovery_level = 0;
    // Both in-order bits are set unconditionally, whatever the keys hold; the remaining bits
    // follow the keys. With all keys at their defaults the word comes to 0x5F.
    ULONG options = ISCSI_SESSION_OPT_DATA_PDU_IN_ORDER | ISCSI_SESSION_OPT_DATA_SEQUENCE_IN_ORDER;
    if (number_or_default(&keys[ISCSI_SESS_KEY_INITIAL_R2T]) != 0) {
        options |= ISCSI_SESSION_OPT_INITIAL_R2T;
    }
    if (number_or_default(&keys[ISCSI_SESS_KEY_IMMEDIATE_DATA]) != 0) {
        options |= ISCSI_SESSION_OPT_IMMEDIATE_DATA;
    }
    if (number_or_default(&keys[ISCSI_SESS_KEY_SESSION_TYPE]) == ISCSI_SESSION_TYPE_NORMAL) {
        options |= ISCSI_SESSION_OPT_NORMAL;
    }
    if (number_or_default(&keys[ISCSI_SESS_KEY_RDMA_EXTENSIONS]) != 0) {
        options |= ISCSI_SESSION_OPT_RDMA_EXTENSIONS;
    }
    settings->options = options;
}

int iscsi_connection_keys_read_setting(iscsi_connection* connection) {
    if (connection == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (connection->keys == nullptr) {
        return 0;
    }
    iscsi_connection_key_settings settings = {};
    // The current limits go in first because the apply step only lowers them. Left at zero, they
    // would be written back as zero below.
    settings.send_limit = connection->send_limit;
    settings.recv_limit = connection->recv_limit;
    iscsi_connection_keys_apply(connection->keys, &settings);
    connection->header_digest_length = static_cast<UCHAR>(settings.header_digest_size);
    connection->data_digest_length = static_cast<UCHAR>(settings.data_digest_size);
    // A connection without a session still gets its own settings; only the group tag, which
    // belongs to the session, is dropped.
    if (settings.has_target_portal_group_tag && connection->session != nullptr) {
        connection->session->target_portal_group_tag = settings.target_portal_group_tag;
    }
    connection->send_limit = settings.send_limit;
    connection->recv_limit = settings.recv_limit;
    if (connection->socket != nullptr) {
        connection->socket->tag_word = settings.marker_word;
    }
    // The settings hold plain copies of the numbers, so the list can go once they are stored.
    // Clearing the pointer makes a second call return 0 at the early exit instead of applying and
    // freeing again.
    iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection->keys);
    connection->keys = nullptr;
    return 0;
}

int iscsi_session_keys_read_setting(iscsi_session* session) {
    if (session == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (session->keys == nullptr) {
        return 0;
    }
    iscsi_session_key_settings settings = {};
    iscsi_session_keys_apply(session->keys, &settings);
    session->max_connections = settings.max_connections;
    session->max_outstanding_r2t = settings.max_outstanding_r2t;
    session->first_burst_length = settings.first_burst_length;
    session->max_burst_length = settings.max_burst_length;
    session->default_time2wait = settings.default_time2wait;
    session->default_time2retain = settings.default_time2retain;
    session->error_recovery_level = settings.error_recovery_level;
    // The record keeps the options in one byte. The highest bit defined now is 0x40, so one more
    // fits; a bit above 0x80 would be lost in this cast.
    session->options = static_cast<UCHAR>(settings.options);
    iscsi_kvlist_free(ISCSI_SESS_KEY_COUNT, session->keys);
    session->keys = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// Task tags.

ULONG iscsi_task_tag_next(ULONG* counter) {
    auto* word = reinterpret_cast<LONG volatile*>(counter);
    ULONG tag = static_cast<ULONG>(InterlockedIncrement(word));
    if (tag == ISCSI_RESERVED_TAG) {
        // 0xFFFFFFFF means "no task" on the wire; a command carrying it would be taken
        // for an unsolicited PDU by the target.
        tag = static_cast<ULONG>(InterlockedIncrement(word));
    }
    return tag;
}

// The session must not be null; unlike the key functions above, this one does not test it. No lock
// is needed, as the counter is advanced atomically.
ULONG iscsi_session_task_tag_alloc(iscsi_session* session) {
    return iscsi_task_tag_next(&session->tag_counter);
}

void iscsi_session_task_tag_free(iscsi_session* /*session*/, ULONG /*tag*/) {}
