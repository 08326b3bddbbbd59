// Key table rows and typed values of the iSCSI library: the row format every key table
// uses (connection, session, node, CHAP and configuration keys), the value node that
// carries decoded values, and the generic handlers of each value type.
#pragma once

#include <ntddk.h>

struct iscsi_value;
struct iscsi_kvp;

// ---------------------------------------------------------------------------
// Results shared by every handler and by the key-value list engine.

constexpr int ISCSI_ERR_NOT_FOUND = -10;      // no common choice, nothing to remove
constexpr int ISCSI_ERR_DUPLICATE = -13;      // duplicate or conflicting value
constexpr int ISCSI_ERR_MALFORMED = -17;      // malformed text
constexpr int ISCSI_ERR_UNTERMINATED = -18;   // item not NUL-terminated inside its bound
constexpr int ISCSI_ERR_KEY_TOO_LONG = -19;   // key name of 64 characters or more
constexpr int ISCSI_ERR_NO_MEMORY = -22;      // out of memory, no room, or empty text where a copy is needed
constexpr int ISCSI_ERR_REFUSED = -26;        // value refused or not negotiable
constexpr int ISCSI_ERR_REPEATED = -28;       // key repeated during login
constexpr int ISCSI_ERR_ZERO_ADDRESS = -29;   // all-zero IPv4 address
constexpr int ISCSI_ERR_MISSING = -33;        // missing argument

// Roles of a node or of our side of a negotiation.
constexpr ULONG ISCSI_ROLE_TARGET = 0;
constexpr ULONG ISCSI_ROLE_INITIATOR = 1;

// ---------------------------------------------------------------------------
// Value types of a row.

constexpr ULONG ISCSI_VALUE_TEXT = 1;
constexpr ULONG ISCSI_VALUE_BOOLEAN = 2;
constexpr ULONG ISCSI_VALUE_LIST = 3;
constexpr ULONG ISCSI_VALUE_NUMBER = 4;
constexpr ULONG ISCSI_VALUE_RANGE = 5;
constexpr ULONG ISCSI_VALUE_BINARY = 6;

// Row flag bits. The comment gives the letter the key tables are written with.
constexpr ULONG ISCSI_KEY_TARGET_SENDS = 0x00000001;            // t: login and full-feature text
constexpr ULONG ISCSI_KEY_INITIATOR_SENDS = 0x00000002;         // i: login and full-feature text
constexpr ULONG ISCSI_KEY_TARGET_SENDS_LOGIN = 0x00000004;      // login only
constexpr ULONG ISCSI_KEY_INITIATOR_SENDS_LOGIN = 0x00000008;   // login only
constexpr ULONG ISCSI_KEY_TARGET_SENDS_TEXT = 0x00000010;       // T: full-feature text only
constexpr ULONG ISCSI_KEY_INITIATOR_SENDS_TEXT = 0x00000020;    // full-feature text only
constexpr ULONG ISCSI_KEY_TARGET_NODE = 0x00000040;             // G: target node configuration
constexpr ULONG ISCSI_KEY_INITIATOR_NODE = 0x00000080;          // N: initiator node configuration
constexpr ULONG ISCSI_KEY_REPEATABLE = 0x00001000;              // R: each occurrence forms a group
constexpr ULONG ISCSI_KEY_HAS_DEFAULT = 0x00002000;             // D
constexpr ULONG ISCSI_KEY_CHECK_MIN = 0x00004000;               // m
constexpr ULONG ISCSI_KEY_CHECK_MAX = 0x00008000;               // M
constexpr ULONG ISCSI_KEY_EMPTY_OK = 0x00010000;                // E
constexpr ULONG ISCSI_KEY_LEADING_ONLY = 0x00020000;            // L
constexpr ULONG ISCSI_KEY_SECURITY_STAGE = 0x00100000;          // S
constexpr ULONG ISCSI_KEY_OPERATIONAL_STAGE = 0x00200000;       // O
constexpr ULONG ISCSI_KEY_FULL_FEATURE = 0x00400000;            // F

// Row flags from the letters the key tables are written with ("tiGNDO"). An unknown
// letter sets ISCSI_KEY_FLAGS_INVALID, which the tables static_assert away.
constexpr ULONG ISCSI_KEY_FLAGS_INVALID = 0x80000000;
constexpr ULONG iscsi_key_flags(const char* letters) {
    ULONG flags = 0;
    for (; *letters != '\0'; letters++) {
        switch (*letters) {
        case 't': flags |= ISCSI_KEY_TARGET_SENDS; break;
        case 'i': flags |= ISCSI_KEY_INITIATOR_SENDS; break;
        case 'T': flags |= ISCSI_KEY_TARGET_SENDS_TEXT; break;
        case 'G': flags |= ISCSI_KEY_TARGET_NODE; break;
        case 'N': flags |= ISCSI_KEY_INITIATOR_NODE; break;
        case 'R': flags |= ISCSI_KEY_REPEATABLE; break;
        case 'D': flags |= ISCSI_KEY_HAS_DEFAULT; break;
        case 'm': flags |= ISCSI_KEY_CHECK_MIN; break;
        case 'M': flags |= ISCSI_KEY_CHECK_MAX; break;
        case 'E': flags |= ISCSI_KEY_EMPTY_OK; break;
        case 'L': flags |= ISCSI_KEY_LEADING_ONLY; break;
        case 'S': flags |= ISCSI_KEY_SECURITY_STAGE; break;
        case 'O': flags |= ISCSI_KEY_OPERATIONAL_STAGE; break;
        case 'F': flags |= ISCSI_KEY_FULL_FEATURE; break;
        default: flags |= ISCSI_KEY_FLAGS_INVALID; break;
        }
    }
    return flags;
}
static_assert(iscsi_key_flags("tiGNDO") == 0x2020C3);

// Encodings of a binary value.
constexpr ULONG ISCSI_ENCODING_HEX = 7;
constexpr ULONG ISCSI_ENCODING_BASE64 = 8;

// ---------------------------------------------------------------------------
// Handler slots. Every handler returns 0 or a positive count on success and a negative
// error on failure. Message buffers are the caller's text (may be null): a handler
// appends one line per error at the end of the text already there, never writing past
// msg_len bytes (terminator included).

// Value text to value node. The context is 1 in every call of this system.
typedef int (*iscsi_kv_decode_fn)(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
// Refuses a freshly decoded value that conflicts with the values the entry holds.
typedef int (*iscsi_kv_accept_fn)(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len);
// Value node to text: writes at most `space` characters and a terminating NUL when room
// remains (not counted); returns the characters written, -22 when the text does not fit.
typedef int (*iscsi_kv_encode_fn)(char* out, ULONG space, iscsi_value* value);
// Characters the encode handler will need (never less than it writes).
typedef int (*iscsi_kv_size_fn)(iscsi_value* value);
// The key's result function: writes the result into the peer's entry.
typedef int (*iscsi_kv_compute_fn)(iscsi_kvp* ours, iscsi_kvp* peer);
// Judges the peer's answer against our offer: -26 when not acceptable.
typedef int (*iscsi_kv_check_fn)(iscsi_kvp* ours, iscsi_kvp* peer);
typedef int (*iscsi_kv_reserved_fn)(void);
// Unlinks and frees the entry's values that match each node of the chain.
typedef int (*iscsi_kv_remove_fn)(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len);

// One row of a key table. A list of n entries is bound to the first n rows.
struct iscsi_key_def {
    char name[64];
    ULONG type;
    ULONG flags;
    ULONG default_value;
    ULONG minimum;
    ULONG maximum;
    iscsi_kv_decode_fn decode;
    iscsi_kv_accept_fn accept;
    iscsi_kv_encode_fn encode;
    iscsi_kv_size_fn size;
    iscsi_kv_compute_fn compute;
    iscsi_kv_check_fn check;
    iscsi_kv_reserved_fn reserved;
    iscsi_kv_remove_fn remove;
};
static_assert(offsetof(iscsi_key_def, type) == 64);
static_assert(offsetof(iscsi_key_def, decode) == 88);
static_assert(sizeof(iscsi_key_def) == 152);

constexpr ULONG ISCSI_KEY_NAME_MAX = 63;

// For static_assert on a table: every row named and its flag letters known.
constexpr bool iscsi_key_table_valid(const iscsi_key_def* table, ULONG count) {
    for (ULONG i = 0; i < count; i++) {
        if ((table[i].flags & ISCSI_KEY_FLAGS_INVALID) != 0 || table[i].name[0] == '\0') {
            return false;
        }
    }
    return true;
}

// One value node, zeroed when allocated; an entry's values form a chain in decode order.
constexpr UCHAR ISCSI_VALUE_KEPT = 0x01;  // owned elsewhere: the free walk leaves it alone

struct iscsi_value {
    iscsi_value* next;
    LONG group;        // occurrence of the key this value was decoded from
    ULONG encoding;    // binary values: ISCSI_ENCODING_HEX or ISCSI_ENCODING_BASE64
    UCHAR kept;
    UCHAR number_count;  // 0..5
    UCHAR string_count;  // 0..2
    UCHAR buffer_count;  // 0..4
    ULONG numbers[5];
    char* strings[2];
    UCHAR* buffers[4];
};
static_assert(offsetof(iscsi_value, kept) == 16);
static_assert(offsetof(iscsi_value, numbers) == 20);
static_assert(offsetof(iscsi_value, strings) == 40);
static_assert(sizeof(iscsi_value) == 88);

iscsi_value* iscsi_value_alloc(void);
// Frees every node of the chain whose kept bit is clear, with its strings and buffers.
void iscsi_value_free(iscsi_value* chain, const char* key_name);
// Deep copy of the strings; buffers are not carried over. Null on any failure, and when
// a node holds a null or empty string.
iscsi_value* iscsi_value_copy(const iscsi_value* chain);
void iscsi_value_list_append(iscsi_value** head, iscsi_value* chain);
// Frees the strings and buffers a value holds (not the node itself) and clears its counts.
void iscsi_value_release_contents(iscsi_value* value);
// Number of nodes in a chain.
ULONG iscsi_value_count(const iscsi_value* chain);

// ---------------------------------------------------------------------------
// Message text. Appends a formatted line to the NUL-terminated text in msg, cut at
// msg_len bytes; a null msg or zero length does nothing. Returns the characters added.
int iscsi_text_append(char* msg, ULONG msg_len, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Keys whose values carry a secret or a CHAP response: their value text is never put into
// a message. Returns the length of the secret key's name that the text begins with, 0 when
// it begins with no such name.
ULONG iscsi_key_holds_secret(const char* key, ULONG key_len);

// Library copy of a text (allocated with the OS layer); null when empty or out of memory.
char* iscsi_text_dup(const char* text);

// ---------------------------------------------------------------------------
// Number parsing: "0x"/"0X" hexadecimal, else decimal; the whole text must be digits of
// the base and fit 32 bits, else a message and -17.
int kv_number_parse(const char* text, ULONG* number, char* msg, ULONG msg_len);
// Automatic base ("0x" hexadecimal, leading "0" octal, else decimal) over exactly len
// characters; false when empty, when a character is not a digit of the base, or when the
// number does not fit 32 bits.
bool kv_number_parse_auto(const char* text, ULONG len, ULONG* number);
// Decimal digits only, exactly len characters, fitting 32 bits.
bool kv_decimal_parse(const char* text, ULONG len, ULONG* number);
// The size rule of decimal numbers: count of digits plus one, and 1 for zero.
int kv_digit_count_size(ULONG number);

// ---------------------------------------------------------------------------
// Generic handlers by value type.

int kv_decode_boolean(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_boolean(char* out, ULONG space, iscsi_value* value);
int kv_size_boolean(iscsi_value* value);
int kv_check_and(iscsi_kvp* ours, iscsi_kvp* peer);
int kv_compute_and(iscsi_kvp* ours, iscsi_kvp* peer);
int kv_check_or(iscsi_kvp* ours, iscsi_kvp* peer);
int kv_compute_or(iscsi_kvp* ours, iscsi_kvp* peer);

int kv_decode_numeric(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_numeric(char* out, ULONG space, iscsi_value* value);
int kv_size_numeric(iscsi_value* value);
// Refuses a peer's answer greater than our offer.
int kv_check_number(iscsi_kvp* ours, iscsi_kvp* peer);
// Refuses a peer's answer smaller than our offer (the check of the maximum rule).
int kv_check_number_at_least(iscsi_kvp* ours, iscsi_kvp* peer);
int kv_compute_min(iscsi_kvp* ours, iscsi_kvp* peer);
int kv_compute_max(iscsi_kvp* ours, iscsi_kvp* peer);

int kv_decode_range(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_range(char* out, ULONG space, iscsi_value* value);
int kv_size_range(iscsi_value* value);

// The peer answers exactly one value, one of those we offered.
int kv_check_choice(iscsi_kvp* ours, iscsi_kvp* peer);

int kv_encode_string(char* out, ULONG space, iscsi_value* value);
int kv_size_string(iscsi_value* value);

int kv_decode_encoded_numeric(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_binary(char* out, ULONG space, iscsi_value* value);
int kv_size_binary(iscsi_value* value);

// RFC 4648 base64 with the standard alphabet and "=" padding, without the "0b" prefix.
// Encode writes 4 * ceil(n / 3) characters and returns that count, -22 when space is short.
int kv_base64_encode(const UCHAR* data, ULONG length, char* out, ULONG space);

// IPv4: parses exactly len characters of dotted text into an address word whose bytes in
// memory are the address in network order; -17 (format) or -29 (all zeros).
int kv_ip_address_parse(const char* text, ULONG len, ULONG* address, char* msg, ULONG msg_len);
// Address list "a.b.c.d[:port],...": first item into value, further items appended.
int kv_decode_ip_address_list(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
// "%u.%u.%u.%u:%u" of numbers 0 (address) and 1 (port).
int kv_encode_ip_address(char* out, ULONG space, iscsi_value* value);
int kv_size_ip_address(iscsi_value* value);
// Writes "%u.%u.%u.%u" of an address word; returns the characters written or -22.
int kv_format_ip_address(char* out, ULONG space, ULONG address);

constexpr ULONG ISCSI_DEFAULT_PORT = 3260;

// ---------------------------------------------------------------------------
// Answer keywords. Flag bits of a received pair or of a list entry.
constexpr ULONG ISCSI_ANSWER_REJECT = 0x04;
constexpr ULONG ISCSI_ANSWER_NOT_UNDERSTOOD = 0x08;
constexpr ULONG ISCSI_ANSWER_IRRELEVANT = 0x10;
constexpr ULONG ISCSI_ANSWER_MASK = 0x1c;

// Sets the keyword's bit in *flags; -26 when the text is no keyword.
int kv_decode_answer_keyword(const char* text, ULONG* flags);
// Writes the keyword of the flags (NotUnderstood, else Reject, else Irrelevant); -26 when none.
int kv_encode_answer_keyword(char* out, ULONG space, ULONG flags);
int kv_size_answer_keyword(ULONG flags);
const char* kv_answer_keyword(ULONG flags);  // null when none
