// Value nodes and the generic handlers of each value type.
#include "iscsi/key_def.h"

#include <ntstrsafe.h>
#include <stdarg.h>

#include "iscsi/key_list.h"
#include "iscsi/os.h"

// ---------------------------------------------------------------------------
// Message text and small text helpers.

int iscsi_text_append(char* msg, ULONG msg_len, const char* format, ...) {
    // A null or zero-length buffer is an ordinary way to ask for no message, so callers pass msg
    // straight through without testing it.
    if (msg == nullptr || msg_len == 0) {
        return 0;
    }
    // The bounded scan finds where the existing text ends. If no terminator lies within msg_len
    // bytes, used equals msg_len and the next test returns without writing.
    size_t used = strnlen(msg, msg_len);
    if (used + 1 >= msg_len) {
        return 0;
    }
    va_list args;
    va_start(args, format);
    // A message that does not fit is cut; the text stays terminated inside the buffer.
    RtlStringCchVPrintfA(msg + used, msg_len - used, format, args);
    va_end(args);
    // Measured from the buffer rather than taken from the formatter, so a line that was cut counts
    // only the characters that were kept.
    return static_cast<int>(strnlen(msg + used, msg_len - used));
}

// Matches by prefix, so the caller can pass a whole pair: "CHAP_R=0x12" with key_len 11 gives 6,
// the length of the name. The text needs no terminator because key_len bounds the comparison, and
// case matters.
ULONG iscsi_key_holds_secret(const char* key, ULONG key_len) {
    static const char* const secret_keys[] = {"Auth_CHAP_Target", "Auth_CHAP_Initiator", "CHAP_R"};
    if (key == nullptr) {
        return 0;
    }
    for (const char* name : secret_keys) {
        size_t n = strlen(name);
        if (key_len >= n && memcmp(key, name, n) == 0) {
            return static_cast<ULONG>(n);
        }
    }
    return 0;
}

// Null stands for both empty text and a failed allocation, so a caller cannot tell them apart;
// iscsi_value_copy treats either as failure. The caller owns the copy.
char* iscsi_text_dup(const char* text) {
    if (text == nullptr || text[0] == '\0') {
        return nullptr;
    }
    size_t len = strlen(text);
    char* copy = static_cast<char*>(os_alloc(__func__, len + 1, 0));
    if (copy != nullptr) {
        // Only the len characters are copied; the byte behind them is not written here, so
        // termination rests on os_alloc returning zeroed memory.
        memcpy(copy, text, len);
    }
    return copy;
}

// Writes len characters and, when room remains, a terminator.
static int put_text(char* out, ULONG space, const char* text, size_t len) {
    // Text that exactly fills the space is a success without a terminator: "Yes" into 3 bytes
    // returns 3 and writes no NUL. Callers must therefore go by the returned count, not by strlen
    // of the output.
    if (out == nullptr || len > space) {
        return ISCSI_ERR_NO_MEMORY;
    }
    memcpy(out, text, len);
    if (len < space) {
        out[len] = '\0';
    }
    return static_cast<int>(len);
}

// The format attribute lets the compiler check the arguments at each call against the format
// string.
static int put_format(char* out, ULONG space, const char* format, ...) __attribute__((format(printf, 3, 4)));
static int put_format(char* out, ULONG space, const char* format, ...) {
    // Formatting goes through a local buffer because the formatter needs room for a terminator,
    // while put_text may fill out to its last byte. The longest text built here is an address with
    // a ten-digit port number, 15 + 1 + 10 = 26 characters.
    char text[96];
    va_list args;
    va_start(args, format);
    NTSTATUS status = RtlStringCchVPrintfA(text, sizeof(text), format, args);
    va_end(args);
    // A cut result comes back as a non-success status, so a shortened number is never passed on as
    // a valid one.
    if (!NT_SUCCESS(status)) {
        return ISCSI_ERR_NO_MEMORY;
    }
    return put_text(out, space, text, strlen(text));
}

// ---------------------------------------------------------------------------
// Value nodes.

iscsi_value* iscsi_value_alloc(void) {
    return static_cast<iscsi_value*>(os_alloc(__func__, sizeof(iscsi_value), 0));
}

// Goes through all the slots whatever the counts say, so a pointer stored before its count was
// raised is still released. Clearing each slot afterwards keeps a later call from freeing the same
// memory again.
void iscsi_value_release_contents(iscsi_value* value) {
    if (value == nullptr) {
        return;
    }
    for (char*& s : value->strings) {
        os_free(__func__, s);
        s = nullptr;
    }
    for (UCHAR*& b : value->buffers) {
        os_free(__func__, b);
        b = nullptr;
    }
    value->string_count = 0;
    value->buffer_count = 0;
}

void iscsi_value_free(iscsi_value* chain, const char* key_name) {
    UNREFERENCED_PARAMETER(key_name);
    while (chain != nullptr) {
        // The link is read first because the node may be gone after os_free.
        iscsi_value* next = chain->next;
        // A kept node is skipped whole, contents included, but the walk goes on to the nodes
        // behind it.
        if ((chain->kept & ISCSI_VALUE_KEPT) == 0) {
            iscsi_value_release_contents(chain);
            os_free(__func__, chain);
        }
        chain = next;
    }
}

// Builds the new chain in the source's order by writing through link, which points at the place
// where the next node belongs. The result is either complete or null; a partial chain is freed
// before returning.
iscsi_value* iscsi_value_copy(const iscsi_value* chain) {
    iscsi_value* head = nullptr;
    iscsi_value** link = &head;
    for (; chain != nullptr; chain = chain->next) {
        iscsi_value* node = iscsi_value_alloc();
        if (node == nullptr) {
            iscsi_value_free(head, nullptr);
            return nullptr;
        }
        *node = *chain;
        // The struct assignment also copied the source's pointers. They are all cleared before the
        // node joins the new chain, otherwise freeing the copy would free the source's strings and
        // buffers.
        node->next = nullptr;
        // The copy belongs to the new chain; a kept mark copied along would leak it.
        node->kept = 0;
        // The numbers do stay, so a copied binary value still has its length in numbers[0] but no
        // data; kv_encode_binary answers such a value with ISCSI_ERR_MISSING unless the length is
        // 0.
        node->buffer_count = 0;
        for (UCHAR*& b : node->buffers) {
            b = nullptr;
        }
        for (ULONG i = 0; i < 2; i++) {
            node->strings[i] = nullptr;
        }
        *link = node;
        // The node is linked before its strings are duplicated, so that iscsi_value_free(head) in
        // the failure path below reaches it too.
        link = &node->next;
        // Limits the loop to the two slots of the strings array even if the count in the source is
        // larger.
        ULONG strings = chain->string_count < 2 ? chain->string_count : 2;
        for (ULONG i = 0; i < strings; i++) {
            node->strings[i] = iscsi_text_dup(chain->strings[i]);
            if (node->strings[i] == nullptr) {
                iscsi_value_free(head, nullptr);
                return nullptr;
            }
        }
    }
    return head;
}

// Moves head along the next links until it points at the null one, so an empty list and a filled
// one take the same assignment. The chain is linked in, not copied, and the list owns it from then
// on.
void iscsi_value_list_append(iscsi_value** head, iscsi_value* chain) {
    if (head == nullptr) {
        return;
    }
    while (*head != nullptr) {
        head = &(*head)->next;
    }
    *head = chain;
}

ULONG iscsi_value_count(const iscsi_value* chain) {
    ULONG count = 0;
    for (; chain != nullptr; chain = chain->next) {
        count++;
    }
    return count;
}

// ---------------------------------------------------------------------------
// Numbers.

static ULONG digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<ULONG>(c - '0');
    }
    if (c >= 'a' && c <= 'z') {
        return static_cast<ULONG>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<ULONG>(c - 'A' + 10);
    }
    // One more than the value of 'z' (35), so the ">= base" tests of the callers refuse the
    // character in each base used here.
    return 36;
}

// True when text[0..len) is one or more digits of the base whose value fits 32 bits.
// The value itself comes from the OS layer's parser once the digits are known good.
static bool digits_to_number(const char* text, size_t len, ULONG base, ULONG* number) {
    if (len == 0) {
        return false;
    }
    // Counts digits from the first nonzero one, so leading zeros do not use up the length limit:
    // "0007" has one significant digit and "0000" has none.
    size_t significant = 0;
    for (size_t i = 0; i < len; i++) {
        if (digit_value(text[i]) >= base) {
            return false;
        }
        if (significant != 0 || text[i] != '0') {
            significant++;
        }
    }
    // Enough significant digits to overflow the OS parser's 64-bit accumulator are far
    // past 32 bits anyway.
    if (significant > 12) {
        return false;
    }
    // Room for the at most 12 significant digits plus the terminator. A 32-bit value needs no more
    // than 8 digits in hexadecimal, 10 in decimal and 11 in octal.
    char digits[24];
    // Drops the leading zeros but keeps one digit when the text is all zeros: "0000" gives skip 3
    // and leaves "0", "0042" gives skip 2 and leaves "42".
    size_t skip = len - (significant == 0 ? 1 : significant);
    memcpy(digits, text + skip, len - skip);
    digits[len - skip] = '\0';
    char* end = nullptr;
    ULONG64 value = os_ulong_from_text(digits, &end, base);
    // The parser must have consumed the whole copy, and the 64-bit result is checked before it is
    // narrowed. *number is written only past this point, so a failed parse leaves it as it was.
    if (end != digits + (len - skip) || value > 0xFFFFFFFFull) {
        return false;
    }
    *number = static_cast<ULONG>(value);
    return true;
}

// Takes a length because kv_decode_range passes pieces of a longer text that have no terminator of
// their own; the messages print with "%.*s" for the same reason.
static int number_parse_n(const char* text, size_t len, ULONG* number, char* msg, ULONG msg_len) {
    if (text == nullptr || number == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // A bare "0x" also comes here, leaves zero digits and is refused as malformed. A leading zero
    // without x stays decimal, so "010" is 10, whereas kv_number_parse_auto reads it as 8.
    if (len >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        if (!digits_to_number(text + 2, len - 2, 16, number)) {
            iscsi_text_append(msg, msg_len, "%.*s: invalid hex digits.\n", static_cast<int>(len), text);
            return ISCSI_ERR_MALFORMED;
        }
        return 0;
    }
    if (!digits_to_number(text, len, 10, number)) {
        iscsi_text_append(msg, msg_len, "%.*s: invalid decimal digits.\n", static_cast<int>(len), text);
        return ISCSI_ERR_MALFORMED;
    }
    return 0;
}

int kv_number_parse(const char* text, ULONG* number, char* msg, ULONG msg_len) {
    if (text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return number_parse_n(text, strlen(text), number, msg, msg_len);
}

bool kv_number_parse_auto(const char* text, ULONG len, ULONG* number) {
    if (text == nullptr || number == nullptr || len == 0) {
        return false;
    }
    // Only the lowercase prefix selects hexadecimal here. "0X10" falls to the octal branch and is
    // refused at the X.
    if (len >= 2 && text[0] == '0' && text[1] == 'x') {
        return digits_to_number(text + 2, len - 2, 16, number);
    }
    // "010" gives 8, "08" is refused, and a plain "0" passes through this branch as zero.
    if (text[0] == '0') {
        return digits_to_number(text, len, 8, number);
    }
    return digits_to_number(text, len, 10, number);
}

bool kv_decimal_parse(const char* text, ULONG len, ULONG* number) {
    return text != nullptr && number != nullptr && digits_to_number(text, len, 10, number);
}

// For numbers above zero the result is one more than the digits written: 3260 gives 5. The size
// handlers build on this, and kv_size_range uses the extra one to cover its separator.
int kv_digit_count_size(ULONG number) {
    if (number == 0) {
        return 1;
    }
    int digits = 0;
    for (; number != 0; number /= 10) {
        digits++;
    }
    return digits + 1;
}

static void set_one_number(iscsi_value* value, ULONG number) {
    value->numbers[0] = number;
    value->number_count = 1;
}

static iscsi_value* first_value(iscsi_kvp* entry) {
    return entry == nullptr ? nullptr : entry->values;
}

// ---------------------------------------------------------------------------
// Boolean.

int kv_decode_boolean(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // The comparison is exact, so "yes" or "YES" is refused.
    if (strcmp(text, "Yes") == 0) {
        set_one_number(value, 1);
        return 0;
    }
    if (strcmp(text, "No") == 0) {
        set_one_number(value, 0);
        return 0;
    }
    iscsi_text_append(msg, msg_len, "ERR! UNKNOWN boolean %s.\n", text);
    return ISCSI_ERR_REFUSED;
}

int kv_encode_boolean(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return value->numbers[0] != 0 ? put_text(out, space, "Yes", 3) : put_text(out, space, "No", 2);
}

int kv_size_boolean(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return value->numbers[0] != 0 ? 3 : 2;
}

// Under the AND rule the result can be Yes only if both sides say Yes. Having offered No we refuse
// a Yes, while an offer of Yes accepts either answer. With a value absent on either side there is
// nothing to judge, and the answer passes.
int kv_check_and(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return 0;
    }
    return (mine->numbers[0] == 0 && theirs->numbers[0] != 0) ? ISCSI_ERR_REFUSED : 0;
}

// Mirror of kv_check_and: once we offered Yes the OR result must be Yes, so an answer of No is
// refused, while an offer of No accepts either answer.
int kv_check_or(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return 0;
    }
    return (mine->numbers[0] != 0 && theirs->numbers[0] == 0) ? ISCSI_ERR_REFUSED : 0;
}

// The result replaces the peer's value and our own entry stays unchanged. Unlike the check
// functions, a missing value is an error here, because there is no result to write.
int kv_compute_and(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    set_one_number(theirs, (mine->numbers[0] != 0 && theirs->numbers[0] != 0) ? 1 : 0);
    return 0;
}

int kv_compute_or(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    set_one_number(theirs, (mine->numbers[0] != 0 || theirs->numbers[0] != 0) ? 1 : 0);
    return 0;
}

// ---------------------------------------------------------------------------
// Number.

int kv_decode_numeric(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG number = 0;
    // kv_number_parse has already written the message when it fails. The node is filled in only
    // after success, so a refused text leaves it untouched.
    int rc = kv_number_parse(text, &number, msg, msg_len);
    if (rc < 0) {
        return rc;
    }
    set_one_number(value, number);
    return 0;
}

// Always writes decimal, so a value that arrived as "0x10" goes out as "16".
int kv_encode_numeric(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return put_format(out, space, "%u", value->numbers[0]);
}

int kv_size_numeric(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return kv_digit_count_size(value->numbers[0]);
}

// Check that goes with the minimum rule: if we offered 8192, an answer of 4096 is accepted and
// 16384 is refused, since the smaller of two numbers cannot exceed our own.
int kv_check_number(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return 0;
    }
    return theirs->numbers[0] > mine->numbers[0] ? ISCSI_ERR_REFUSED : 0;
}

int kv_check_number_at_least(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return 0;
    }
    return theirs->numbers[0] < mine->numbers[0] ? ISCSI_ERR_REFUSED : 0;
}

// Lowers the peer's value to ours when ours is smaller: ours 4096 and theirs 8192 leaves 4096 in
// the peer's entry. Our entry is only read.
int kv_compute_min(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (mine->numbers[0] < theirs->numbers[0]) {
        theirs->numbers[0] = mine->numbers[0];
    }
    return 0;
}

// Raises the peer's value to ours when ours is larger: ours 20 and theirs 5 leaves 20 in the
// peer's entry.
int kv_compute_max(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (mine->numbers[0] > theirs->numbers[0]) {
        theirs->numbers[0] = mine->numbers[0];
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Range.

int kv_decode_range(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    size_t len = strlen(text);
    // Splits at the first tilde. In "1~2~3" the second part becomes "2~3", which then fails as a
    // number.
    const char* tilde = static_cast<const char*>(memchr(text, '~', len));
    ULONG low = 0;
    ULONG high = 0;
    if (tilde == nullptr) {
        int rc = number_parse_n(text, len, &low, msg, msg_len);
        if (rc < 0) {
            return rc;
        }
        // A single number is a range of one, so "5" is stored as 5 and 5, and kv_encode_range
        // writes it back as "5".
        high = low;
    } else {
        // The two tests for a missing part come before the parsing, so that the message names the
        // absent side. A lone "~" is reported as missing its first part.
        if (tilde == text) {
            iscsi_text_append(msg, msg_len, "ERR! %s: range missing 1st part.\n", text);
            return ISCSI_ERR_MALFORMED;
        }
        if (tilde == text + len - 1) {
            iscsi_text_append(msg, msg_len, "ERR! %s: range missing 2nd part.\n", text);
            return ISCSI_ERR_MALFORMED;
        }
        size_t first = static_cast<size_t>(tilde - text);
        int rc = number_parse_n(text, first, &low, msg, msg_len);
        if (rc < 0) {
            return rc;
        }
        // Each part is parsed separately and may be decimal or hexadecimal, so "0x10~32" gives 16
        // to 32.
        rc = number_parse_n(tilde + 1, len - first - 1, &high, msg, msg_len);
        if (rc < 0) {
            return rc;
        }
        if (high < low) {
            iscsi_text_append(msg, msg_len, "INVALID Range %u < %u.\n", high, low);
            return ISCSI_ERR_REFUSED;
        }
    }
    // Stored only after both parts and their order have been checked, so a failed decode does not
    // leave half a range in the node.
    value->numbers[0] = low;
    value->numbers[1] = high;
    value->number_count = 2;
    return 0;
}

int kv_encode_range(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (value->numbers[1] != value->numbers[0]) {
        return put_format(out, space, "%u~%u", value->numbers[0], value->numbers[1]);
    }
    return put_format(out, space, "%u", value->numbers[0]);
}

int kv_size_range(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // The spare character in the first size pays for the tilde: "1~20" takes 4 characters and the
    // size is 2 + 3 = 5. For "0~5" the size is 1 + 2 = 3, exactly what is written.
    int size = kv_digit_count_size(value->numbers[0]);
    if (value->numbers[1] != value->numbers[0]) {
        size += kv_digit_count_size(value->numbers[1]);
    }
    return size;
}

// ---------------------------------------------------------------------------
// List of choices.

int kv_check_choice(iscsi_kvp* ours, iscsi_kvp* peer) {
    iscsi_value* mine = first_value(ours);
    iscsi_value* theirs = first_value(peer);
    if (mine == nullptr || theirs == nullptr) {
        return 0;
    }
    // A second value is refused even if we offered both, because an answer has to settle on one
    // choice.
    if (theirs->next != nullptr) {
        return ISCSI_ERR_REFUSED;
    }
    // Choices are compared by numbers[0], so both chains must use the same numbering. The order of
    // our offer plays no part here.
    for (; mine != nullptr; mine = mine->next) {
        if (mine->numbers[0] == theirs->numbers[0]) {
            return 0;
        }
    }
    return ISCSI_ERR_REFUSED;
}

// ---------------------------------------------------------------------------
// Text.

int kv_encode_string(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    const char* text = value->strings[0];
    // A value without text is encoded as empty text and returns 0 characters, not an error.
    if (text == nullptr) {
        return put_text(out, space, "", 0);
    }
    return put_text(out, space, text, strlen(text));
}

// Also returns 0 for a null value, where the size handlers of the other types return
// ISCSI_ERR_MISSING.
int kv_size_string(iscsi_value* value) {
    if (value == nullptr || value->strings[0] == nullptr) {
        return 0;
    }
    return static_cast<int>(strlen(value->strings[0]));
}

// ---------------------------------------------------------------------------
// Binary.

static const char base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    // The padding character '=' ends up here as well; decode_base64 strips trailing padding before
    // its check, so padding elsewhere is refused.
    return -1;
}

static int decode_hex(const char* digits, iscsi_value* value) {
    size_t count = strlen(digits);
    if (count == 0) {
        return ISCSI_ERR_MISSING;
    }
    // All digits are checked before anything is allocated, so the conversion below cannot fail and
    // has no buffer to give back.
    for (size_t i = 0; i < count; i++) {
        if (digit_value(digits[i]) >= 16) {
            return ISCSI_ERR_REFUSED;
        }
    }
    // count / 2 + 1 is never below the byte count computed next, so passing this test means the
    // cast to ULONG loses nothing.
    if (count / 2 + 1 > 0xFFFFFFFFull) {
        return ISCSI_ERR_REFUSED;
    }
    ULONG bytes = static_cast<ULONG>((count + 1) / 2);
    UCHAR* buffer = static_cast<UCHAR*>(os_alloc(__func__, bytes, 0));
    if (buffer == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    size_t pos = 0;
    ULONG out = 0;
    // With an odd number of digits the first one forms a byte of its own, as if a zero stood
    // before it: "abc" becomes 0x0a, 0xbc. An even number is left for the loop, which takes two
    // digits at a time.
    if (count % 2 != 0) {
        buffer[out++] = static_cast<UCHAR>(digit_value(digits[pos++]));
    }
    while (pos < count) {
        buffer[out++] = static_cast<UCHAR>(digit_value(digits[pos]) << 4 | digit_value(digits[pos + 1]));
        pos += 2;
    }
    // For binary values numbers[0] holds the length in bytes, which the encode and size handlers
    // read. The node takes over the buffer, so it should not already hold one in this slot.
    value->numbers[0] = bytes;
    value->number_count = 1;
    value->buffers[0] = buffer;
    value->buffer_count = 1;
    value->encoding = ISCSI_ENCODING_HEX;
    return 0;
}

// Expects a character count that is a multiple of 4, which the caller checks. Example: "TWE=" has
// 4 characters and 1 pad, so bytes = 4 / 4 * 3 - 1 = 2 and the result is "Ma". Empty input gives a
// value of length 0 with a one-byte buffer.
static int decode_base64(const char* chars, iscsi_value* value) {
    size_t count = strlen(chars);
    size_t pads = 0;
    if (count >= 1 && chars[count - 1] == '=') {
        pads = (count >= 2 && chars[count - 2] == '=') ? 2 : 1;
    }
    for (size_t i = 0; i < count - pads; i++) {
        if (base64_value(chars[i]) < 0) {
            return ISCSI_ERR_REFUSED;
        }
    }
    // Includes the extra terminating byte in the limit, so bytes + 1 cannot wrap to zero in the
    // allocation below.
    if (count / 4 * 3 + 1 > 0xFFFFFFFFull) {
        return ISCSI_ERR_REFUSED;
    }
    ULONG bytes = static_cast<ULONG>(count / 4 * 3 - pads);
    // Room for a terminating zero byte behind the decoded bytes.
    UCHAR* buffer = static_cast<UCHAR*>(os_alloc(__func__, bytes + 1, 0));
    if (buffer == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    ULONG out = 0;
    for (size_t i = 0; i < count; i += 4) {
        ULONG quad = 0;
        for (size_t j = 0; j < 4; j++) {
            // After the check above only padding can give -1 here. It counts as zero bits, and the
            // "out < bytes" bound below drops the bytes made from it.
            int v = base64_value(chars[i + j]);
            quad = quad << 6 | static_cast<ULONG>(v < 0 ? 0 : v);
        }
        UCHAR three[3] = {static_cast<UCHAR>(quad >> 16), static_cast<UCHAR>(quad >> 8), static_cast<UCHAR>(quad)};
        for (size_t j = 0; j < 3 && out < bytes; j++) {
            buffer[out++] = three[j];
        }
    }
    buffer[bytes] = 0;
    value->numbers[0] = bytes;
    value->number_count = 1;
    value->buffers[0] = buffer;
    value->buffer_count = 1;
    value->encoding = ISCSI_ENCODING_BASE64;
    return 0;
}

// Binary values carry CHAP exchange values, so their text is never repeated in a message.
int kv_decode_encoded_numeric(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return decode_hex(text + 2, value);
    }
    if (text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        // decode_base64 reads four characters per round, so a length that is not a multiple of 4
        // has to be stopped here or it would read past the end of the text.
        if (strlen(text + 2) % 4 != 0) {
            iscsi_text_append(msg, msg_len, "%s: invalid encoding format.\n", "binary value");
            return ISCSI_ERR_MALFORMED;
        }
        return decode_base64(text + 2, value);
    }
    iscsi_text_append(msg, msg_len, "%s: invalid encoding format.\n", "binary value");
    return ISCSI_ERR_MALFORMED;
}

int kv_base64_encode(const UCHAR* data, ULONG length, char* out, ULONG space) {
    // Computed in 64 bits so that a large length cannot wrap: 1 to 3 bytes need 4 characters, 4
    // bytes need 8. The terminator is not part of the count and is written only if there is room.
    ULONG64 needed = (static_cast<ULONG64>(length) + 2) / 3 * 4;
    if (out == nullptr || needed > space || (data == nullptr && length != 0)) {
        return ISCSI_ERR_NO_MEMORY;
    }
    ULONG pos = 0;
    for (ULONG i = 0; i < length; i += 3) {
        ULONG remain = length - i;
        // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. "Ma" gives
        // 0x4D6100 and the indexes 19, 22, 4, so the output is "TWE" plus one '=' for the absent
        // third byte.
        ULONG quad = static_cast<ULONG>(data[i]) << 16;
        if (remain > 1) {
            quad |= static_cast<ULONG>(data[i + 1]) << 8;
        }
        if (remain > 2) {
            quad |= data[i + 2];
        }
        out[pos++] = base64_alphabet[(quad >> 18) & 0x3f];
        out[pos++] = base64_alphabet[(quad >> 12) & 0x3f];
        out[pos++] = remain > 1 ? base64_alphabet[(quad >> 6) & 0x3f] : '=';
        out[pos++] = remain > 2 ? base64_alphabet[quad & 0x3f] : '=';
    }
    if (pos < space) {
        out[pos] = '\0';
    }
    return static_cast<int>(pos);
}

int kv_encode_binary(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG length = value->numbers[0];
    const UCHAR* data = value->buffers[0];
    if (data == nullptr && length != 0) {
        return ISCSI_ERR_MISSING;
    }
    // The value goes out in the encoding recorded when it was decoded. Hexadecimal output has two
    // digits per byte, so "0xabc" is written back as "0x0abc".
    if (value->encoding == ISCSI_ENCODING_HEX) {
        ULONG64 needed = 2 + 2ull * length;
        if (out == nullptr || needed > space) {
            return ISCSI_ERR_NO_MEMORY;
        }
        static const char hex[] = "0123456789abcdef";
        out[0] = '0';
        out[1] = 'x';
        for (ULONG i = 0; i < length; i++) {
            out[2 + 2 * i] = hex[data[i] >> 4];
            out[3 + 2 * i] = hex[data[i] & 0xf];
        }
        if (needed < space) {
            out[needed] = '\0';
        }
        return static_cast<int>(needed);
    }
    if (value->encoding == ISCSI_ENCODING_BASE64) {
        // Tested first because space - 2 is unsigned and would wrap to a huge size if fewer than
        // two bytes were available.
        if (out == nullptr || space < 2) {
            return ISCSI_ERR_NO_MEMORY;
        }
        out[0] = '0';
        out[1] = 'b';
        int rc = kv_base64_encode(data, length, out + 2, space - 2);
        return rc < 0 ? rc : rc + 2;
    }
    // A node whose encoding was never set holds zero and ends here, so code that builds a binary
    // value by hand must also set the encoding.
    return ISCSI_ERR_REFUSED;
}

int kv_size_binary(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Widened to 64 bits for the arithmetic. The 3 covers the two prefix characters and one spare:
    // 16 bytes give 35 for the 34 characters written in hexadecimal, and 27 for 26 in base64.
    ULONG64 n = value->numbers[0];
    if (value->encoding == ISCSI_ENCODING_HEX) {
        return static_cast<int>(2 * n + 3);
    }
    if (value->encoding == ISCSI_ENCODING_BASE64) {
        return static_cast<int>((n + 2) / 3 * 4 + 3);
    }
    return ISCSI_ERR_REFUSED;
}

// ---------------------------------------------------------------------------
// IPv4 addresses and address lists.

int kv_ip_address_parse(const char* text, ULONG len, ULONG* address, char* msg, ULONG msg_len) {
    if (text == nullptr || address == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG dots = 0;
    for (ULONG i = 0; i < len; i++) {
        if (text[i] == '.') {
            dots++;
        }
    }
    ULONG parts[4] = {};
    // Exactly three dots are required up front, so the fourth part below always runs to the end of
    // the text and nothing can follow it unnoticed.
    bool good = dots == 3;
    ULONG start = 0;
    for (ULONG part = 0; good && part < 4; part++) {
        ULONG end = start;
        while (end < len && text[end] != '.') {
            end++;
        }
        // Octets above 255 are refused rather than cut to their low byte.
        good = kv_number_parse_auto(text + start, end - start, &parts[part]) && parts[part] <= 255;
        start = end + 1;
    }
    if (!good) {
        iscsi_text_append(msg, msg_len, "ERR! %.*s: invalid IP address format.\n", static_cast<int>(len), text);
        return ISCSI_ERR_MALFORMED;
    }
    ULONG word = parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;
    if (word == 0) {
        iscsi_text_append(msg, msg_len, "ERR! %.*s: all zero IP address.\n", static_cast<int>(len), text);
        return ISCSI_ERR_ZERO_ADDRESS;
    }
    *address = word;
    return 0;
}

// Reverses the packing of kv_ip_address_parse by printing the lowest byte first.
int kv_format_ip_address(char* out, ULONG space, ULONG address) {
    return put_format(out, space, "%u.%u.%u.%u", address & 0xff, (address >> 8) & 0xff, (address >> 16) & 0xff,
                      address >> 24);
}

// One item "address[:port]" of an address list.
static int parse_address_item(const char* item, ULONG len, ULONG* address, ULONG* port, char* msg, ULONG msg_len) {
    const char* colon = static_cast<const char*>(memchr(item, ':', len));
    // Everything before the first colon must be the address; a second colon ends up in the port
    // text and makes it invalid.
    ULONG address_len = colon == nullptr ? len : static_cast<ULONG>(colon - item);
    int rc = kv_ip_address_parse(item, address_len, address, msg, msg_len);
    if (rc < 0) {
        return rc;
    }
    *port = ISCSI_DEFAULT_PORT;
    if (colon != nullptr) {
        ULONG port_len = len - address_len - 1;
        if (!kv_number_parse_auto(colon + 1, port_len, port) || *port > 0xFFFF) {
            iscsi_text_append(msg, msg_len, "ERR! %.*s: invalid IP address format.\n", static_cast<int>(len), item);
            return ISCSI_ERR_MALFORMED;
        }
    }
    return 0;
}

// True when a node of the chain holds the address and port.
static bool address_held(const iscsi_value* chain, ULONG address, ULONG port) {
    for (; chain != nullptr; chain = chain->next) {
        if (chain->number_count >= 2 && chain->numbers[0] == address && chain->numbers[1] == port) {
            return true;
        }
    }
    return false;
}

// The first item fills the caller's node and later ones go to a separate chain, which is attached
// to the value once the whole text has been accepted. A failure part way through can then free
// that chain without touching nodes already linked behind the value.
int kv_decode_ip_address_list(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    size_t len = strlen(text);
    if (len == 0) {
        iscsi_text_append(msg, msg_len, "ERR! missing IP address.\n");
        return ISCSI_ERR_REFUSED;
    }
    iscsi_value* appended = nullptr;
    iscsi_value** tail = &appended;
    iscsi_value* node = value;
    size_t start = 0;
    int rc = 0;
    while (start <= len) {
        const char* item = text + start;
        const char* comma = static_cast<const char*>(memchr(item, ',', len - start));
        ULONG item_len = static_cast<ULONG>(comma == nullptr ? len - start : static_cast<size_t>(comma - item));
        ULONG address = 0;
        ULONG port = 0;
        rc = parse_address_item(item, item_len, &address, &port, msg, msg_len);
        if (rc < 0) {
            break;
        }
        if (node == nullptr && (address_held(value, address, port) || address_held(appended, address, port))) {
            iscsi_text_append(msg, msg_len, "ERR! duplicate ip address %u.%u.%u.%u:%u.\n", address & 0xff,
                              (address >> 8) & 0xff, (address >> 16) & 0xff, address >> 24, port);
            rc = ISCSI_ERR_DUPLICATE;
            break;
        }
        if (node == nullptr) {
            node = iscsi_value_alloc();
            if (node == nullptr) {
                iscsi_text_append(msg, msg_len, "ERR! out of memory.\n");
                rc = ISCSI_ERR_NO_MEMORY;
                break;
            }
            *tail = node;
            tail = &node->next;
        }
        node->numbers[0] = address;
        node->numbers[1] = port;
        node->number_count = 2;
        // Tells the next round that the caller's node is used up and a new one has to be
        // allocated.
        node = nullptr;
        if (comma == nullptr) {
            break;
        }
        start += item_len + 1;
    }
    // The first item may already be in the caller's node, so its numbers are cleared as well and
    // the node does not pass for a decoded address.
    if (rc < 0) {
        iscsi_value_free(appended, nullptr);
        value->number_count = 0;
        value->numbers[0] = 0;
        value->numbers[1] = 0;
        return rc;
    }
    iscsi_value_list_append(&value->next, appended);
    return 0;
}

int kv_encode_ip_address(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG a = value->numbers[0];
    return put_format(out, space, "%u.%u.%u.%u:%u", a & 0xff, (a >> 8) & 0xff, (a >> 16) & 0xff, a >> 24,
                      value->numbers[1]);
}

// 16 covers the longest dotted address (15 characters) and the colon. With port 3260 the size is 5
// + 16 = 21, against at most 20 characters written.
int kv_size_ip_address(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return kv_digit_count_size(value->numbers[1]) + 16;
}

// ---------------------------------------------------------------------------
// Answer keywords.

const char* kv_answer_keyword(ULONG flags) {
    // The order of the tests sets the precedence when several bits are present: REJECT together
    // with IRRELEVANT yields "Reject".
    if (flags & ISCSI_ANSWER_NOT_UNDERSTOOD) {
        return "NotUnderstood";
    }
    if (flags & ISCSI_ANSWER_REJECT) {
        return "Reject";
    }
    if (flags & ISCSI_ANSWER_IRRELEVANT) {
        return "Irrelevant";
    }
    return nullptr;
}

// The bit is added to what *flags already holds, so the caller must initialise it. A refusal just
// means the text is an ordinary value and leaves *flags unchanged.
int kv_decode_answer_keyword(const char* text, ULONG* flags) {
    if (text == nullptr || flags == nullptr) {
        return ISCSI_ERR_REFUSED;
    }
    if (strcmp(text, "NotUnderstood") == 0) {
        *flags |= ISCSI_ANSWER_NOT_UNDERSTOOD;
    } else if (strcmp(text, "Irrelevant") == 0) {
        *flags |= ISCSI_ANSWER_IRRELEVANT;
    } else if (strcmp(text, "Reject") == 0) {
        *flags |= ISCSI_ANSWER_REJECT;
    } else {
        return ISCSI_ERR_REFUSED;
    }
    return 0;
}

int kv_encode_answer_keyword(char* out, ULONG space, ULONG flags) {
    const char* keyword = kv_answer_keyword(flags);
    if (keyword == nullptr) {
        return ISCSI_ERR_REFUSED;
    }
    return put_text(out, space, keyword, strlen(keyword));
}

// Gives the exact length with no spare character, for example 6 for "Reject", and 0 when no
// keyword bit is set, where the encoder returns an error.
int kv_size_answer_keyword(ULONG flags) {
    const char* keyword = kv_answer_keyword(flags);
    return keyword == nullptr ? 0 : static_cast<int>(strlen(keyword));
}
