// Node configuration keys: PortalGroup, Target, TargetSessionMaxCmd, TargetDevice, ACL and
// ACL_Enable, with their handlers and the check of a node's key list.
#include "iscsi/node_keys.h"

#include <ntstrsafe.h>
#include <stdarg.h>

// Turns the text of each node key into iscsi_value chains and, for the keys with an encode
// handler, back into text. The table pairs every key with its handlers: decode fills a value,
// accept compares it with what the entry already holds, encode and size work as a pair, and remove
// takes nodes out of the entry again. Handlers share a slot layout inside iscsi_value, so a slot
// written by decode must keep its meaning in the others. Decoders cut the caller's text in place
// with temporary terminators and restore it. iscsi_node_keys_validate looks at the finished list
// as a whole.
constexpr iscsi_key_def iscsi_node_key_table[ISCSI_NODE_KEY_COUNT] = {
    {"PortalGroup", ISCSI_VALUE_TEXT, iscsi_key_flags("GR"), 0, 0, 0, kv_decode_portal_group, kv_accept_portal_group,
     kv_encode_portal_group, kv_size_portal_group, nullptr, nullptr, nullptr, kv_remove_portal_group},
    {"Target", ISCSI_VALUE_TEXT, iscsi_key_flags("NR"), 0, 0, 0, kv_decode_target, kv_accept_target, kv_encode_target,
     kv_size_target, nullptr, nullptr, nullptr, kv_remove_target},
    {"TargetSessionMaxCmd", ISCSI_VALUE_NUMBER, iscsi_key_flags("GDmM"), 128, 1, 2048, kv_decode_numeric, nullptr,
     kv_encode_numeric, kv_size_numeric, nullptr, nullptr, nullptr, nullptr},
    // The device text is not kept by the decode handler; accept, encode and size read it
    // from string slot 1 when something placed it there.
    {"TargetDevice", ISCSI_VALUE_TEXT, iscsi_key_flags("GR"), 0, 0, 0, kv_noop, kv_accept_target_device,
     kv_encode_target_device, kv_size_target_device, nullptr, nullptr, nullptr, nullptr},
    {"ACL", ISCSI_VALUE_TEXT, iscsi_key_flags("GR"), 0, 0, 0, kv_decode_acl, kv_accept_acl, nullptr, nullptr, nullptr,
     nullptr, nullptr, kv_remove_acl},
    {"ACL_Enable", ISCSI_VALUE_TEXT, iscsi_key_flags("GD"), 0, 0, 0, kv_decode_boolean, nullptr, kv_encode_boolean,
     kv_size_boolean, nullptr, nullptr, nullptr, nullptr},
};
// Evaluated while compiling, so a row the check rejects stops the build instead of surfacing at
// run time.
static_assert(iscsi_key_table_valid(iscsi_node_key_table, ISCSI_NODE_KEY_COUNT));

// ---------------------------------------------------------------------------
// Helpers.

#define IP_BYTES(a) ((a) & 0xff), (((a) >> 8) & 0xff), (((a) >> 16) & 0xff), ((a) >> 24)

namespace {

// Bounded writer for the encode handlers.
struct text_out {
    // Invariant: written never exceeds space, so the subtraction in put cannot wrap. Once overflow
    // is set it stays set, which lets the encode handlers chain calls and look at the result once,
    // in finish.
    char* out;
    ULONG space;
    ULONG written;
    bool overflow;

    // Copies all of the piece or none of it. A null buffer counts as overflow, and so does each
    // call after the first failure, so a later short piece cannot land behind a gap.
    void put(const char* text, size_t len) {
        if (overflow || out == nullptr || len > space - written) {
            overflow = true;
            return;
        }
        memcpy(out + written, text, len);
        written += static_cast<ULONG>(len);
    }
    // Formats into a small local buffer first and then goes through put for the bounds check. The
    // longest piece the handlers build is a comma, a full address and a ten-digit number, 27
    // characters, well under 64. The attribute counts the hidden object pointer as argument 1,
    // hence 2 and 3.
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        char text[64];
        va_list args;
        va_start(args, fmt);
        NTSTATUS status = RtlStringCchVPrintfA(text, sizeof(text), fmt, args);
        va_end(args);
        // A truncated result is reported as a failure status too, so clipped text never reaches
        // the output.
        if (!NT_SUCCESS(status)) {
            overflow = true;
            return;
        }
        put(text, strlen(text));
    }
    // Returns the length without the terminator, or an error if any piece failed to fit. The
    // terminator is written only when a byte is left: text that fills the buffer exactly is still
    // a success but is not terminated, so callers must use the returned length.
    int finish() {
        if (overflow) {
            return ISCSI_ERR_NO_MEMORY;
        }
        if (written < space) {
            out[written] = '\0';
        }
        return static_cast<int>(written);
    }
};

}  // namespace

// Unlinks a node from an entry's chain (the node must be on it).
static void unlink_value(iscsi_kvp* entry, iscsi_value* node) {
    // Walking the links rather than the nodes makes removal of the first node the same as any
    // other: the link is then entry->values itself. The node's own next is cleared so that it no
    // longer leads into the chain it left.
    for (iscsi_value** link = &entry->values; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->next = nullptr;
            return;
        }
    }
}

// Two missing strings count as equal and a missing one never equals a present one. kv_remove_acl
// relies on this to match entries that have an address but no name.
static bool text_equal(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return strcmp(a, b) == 0;
}

// ---------------------------------------------------------------------------
// PortalGroup: "tag@address[:port],...[,timeout=milliseconds]".

int kv_decode_portal_group(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    size_t len = strlen(text);
    size_t list_end = len;
    ULONG timeout = 0;
    const char* timeout_key = strstr(text, "timeout=");
    if (timeout_key != nullptr) {
        // Has to come before the look at timeout_key[-1], which would otherwise read in front of
        // the text.
        if (timeout_key == text) {
            iscsi_text_append(msg, msg_len, "ERR! %s timeout should be at end.\n", text);
            return ISCSI_ERR_MALFORMED;
        }
        if (timeout_key[-1] != ',') {
            iscsi_text_append(msg, msg_len, "ERR! %s bad timeout.\n", text);
            return ISCSI_ERR_MALFORMED;
        }
        // Leaves the comma before "timeout=" out of the address list.
        list_end = static_cast<size_t>(timeout_key - text) - 1;
        const char* digits = timeout_key + 8;
        ULONG milliseconds = 0;
        // Everything after the "=" is handed over as the number, so the time-out has to be the
        // last item of the text.
        if (!kv_decimal_parse(digits, static_cast<ULONG>(strlen(digits)), &milliseconds)) {
            iscsi_text_append(msg, msg_len, "ERR! %s invalid timeout value.\n", text);
            return ISCSI_ERR_MALFORMED;
        }
        // The value is kept in whole seconds and multiplied back by the encoder. 1500 would come
        // back as 1000, so it is refused here instead of being rounded.
        if (milliseconds % 1000 != 0) {
            iscsi_text_append(msg, msg_len, "ERR! %s timeout need to be multiple of %u.\n", text, 1000u);
            return ISCSI_ERR_MALFORMED;
        }
        timeout = milliseconds / 1000;
    }
    // The search stops at list_end, so an "@" behind the address list is not taken for the tag
    // separator.
    const char* at = static_cast<const char*>(memchr(text, '@', list_end));
    ULONG tag = 0;
    if (at == nullptr || !kv_decimal_parse(text, static_cast<ULONG>(at - text), &tag)) {
        iscsi_text_append(msg, msg_len, "ERR! %s missing portal group tag.\n", text);
        return ISCSI_ERR_MALFORMED;
    }
    char* list = text + (at - text) + 1;
    char* end = text + list_end;
    if (list >= end) {
        iscsi_text_append(msg, msg_len, "ERR! %s missing ip address.\n", text);
        return ISCSI_ERR_MALFORMED;
    }
    // Here end is either the terminator of the text or the comma before the time-out. The byte is
    // saved and put back before rc is examined, so the caller's text is whole again on failure as
    // well.
    char saved = *end;
    *end = '\0';
    int rc = kv_decode_ip_address_list(context, list, value, msg, msg_len);
    *end = saved;
    if (rc < 0) {
        return rc;
    }
    // The list decoder may have chained several nodes. Each gets the tag and time-out, because the
    // other handlers compare or group nodes one by one without going back to the first.
    for (iscsi_value* v = value; v != nullptr; v = v->next) {
        v->numbers[2] = tag;
        v->numbers[3] = timeout;
        v->number_count = 4;
    }
    return 0;
}

int kv_accept_portal_group(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len) {
    if (entry == nullptr || value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Two separate passes, so a reused tag is reported ahead of a reused address even when the
    // address clash sits earlier in the chain.
    for (const iscsi_value* held = entry->values; held != nullptr; held = held->next) {
        if (held->numbers[2] == value->numbers[2]) {
            iscsi_text_append(msg, msg_len, "%s, duplicate tag %u.\n", entry->name, value->numbers[2]);
            return ISCSI_ERR_DUPLICATE;
        }
    }
    for (const iscsi_value* held = entry->values; held != nullptr; held = held->next) {
        if (held->numbers[0] == value->numbers[0] && held->numbers[1] == value->numbers[1]) {
            iscsi_text_append(msg, msg_len, "%s, duplicate ip %u.%u.%u.%u, port %u.\n", entry->name,
                              IP_BYTES(value->numbers[0]), value->numbers[1]);
            return ISCSI_ERR_DUPLICATE;
        }
    }
    return 0;
}

int kv_encode_portal_group(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    text_out text = {out, space, 0, false};
    ULONG tag = value->numbers[2];
    text.format("%u@", tag);
    bool first = true;
    for (const iscsi_value* v = value; v != nullptr; v = v->next) {
        if (v->numbers[2] != tag) {
            continue;
        }
        text.format("%s%u.%u.%u.%u:%u", first ? "" : ",", IP_BYTES(v->numbers[0]), v->numbers[1]);
        first = false;
    }
    if (value->numbers[3] != 0) {
        // Cannot overflow for decoded values: the largest is 4294967 seconds, and 4294967000 still
        // fits in 32 bits.
        text.format(",timeout=%u", value->numbers[3] * 1000);
    }
    return text.finish();
}

// Counts every separator and the time-out text as well, so that a buffer sized by it
// always holds what the encode handler writes.
int kv_size_portal_group(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG tag = value->numbers[2];
    int size = kv_digit_count_size(tag) + 1;
    for (const iscsi_value* v = value; v != nullptr; v = v->next) {
        if (v->numbers[2] == tag) {
            // 16 covers the longest dotted address, 15 characters, and the colon before the port.
            // The extra 1 is the comma, counted for the first address too, so the result may be
            // larger than the text. It must be kept in step with the format used by
            // kv_encode_portal_group.
            size += kv_digit_count_size(v->numbers[1]) + 16 + 1;
        }
    }
    if (value->numbers[3] != 0) {
        // 9 is the length of ",timeout=".
        size += 9 + kv_digit_count_size(value->numbers[3] * 1000);
    }
    return size;
}

// Removes, for each node of the given chain, the first held node with the same address, port and
// tag. The time-out is not compared, and a node without a match is passed over, so the result is 0
// even if nothing was removed.
int kv_remove_portal_group(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(msg);
    UNREFERENCED_PARAMETER(msg_len);
    if (entry == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (const iscsi_value* gone = chain; gone != nullptr; gone = gone->next) {
        for (iscsi_value* held = entry->values; held != nullptr; held = held->next) {
            if (held->numbers[0] == gone->numbers[0] && held->numbers[1] == gone->numbers[1] &&
                held->numbers[2] == gone->numbers[2]) {
                unlink_value(entry, held);
                iscsi_value_free(held, entry->name);
                // Leaving the inner loop is required: held has just been freed, and the loop step
                // would read its next pointer.
                break;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Target: "\"name\":\"address[:port],...\"".

int kv_decode_target(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (text[0] != '"') {
        iscsi_text_append(msg, msg_len, "ERR! Targetname should be in double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    char* name = text + 1;
    char* name_end = strchr(name, '"');
    if (name_end == nullptr) {
        iscsi_text_append(msg, msg_len, "ERR! Targetname  missing 2nd double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    // A name with no address part is well formed but not usable here, so it gets a warning and a
    // different code from the syntax errors.
    if (name_end[1] != ':') {
        iscsi_text_append(msg, msg_len, "WARNING! %.*s, missing target address.\n", static_cast<int>(name_end - name),
                          name);
        return ISCSI_ERR_REFUSED;
    }
    char* list = name_end + 2;
    if (list[0] != '"') {
        iscsi_text_append(msg, msg_len, "ERR! ip address should be in double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    list++;
    char* list_end = strchr(list, '"');
    if (list_end == nullptr) {
        iscsi_text_append(msg, msg_len, "ERR! ip address missing 2nd double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    *name_end = '\0';
    // The name is copied while its closing quote is replaced by a terminator. The quote returns
    // before the copy is checked, so running out of memory leaves the text intact.
    char* copy = iscsi_text_dup(name);
    *name_end = '"';
    if (copy == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    *list_end = '\0';
    int rc = kv_decode_ip_address_list(context, list, value, msg, msg_len);
    *list_end = '"';
    // The copy is not attached to the value yet, so this function still owns it and has to free
    // it.
    if (rc < 0) {
        os_free(__func__, copy);
        return rc;
    }
    // Only the first node carries the name. The unnamed nodes after it belong to the same target,
    // up to the next named node, and encode, size and remove all depend on that rule to find where
    // a target ends.
    value->strings[0] = copy;
    value->string_count = 1;
    return 0;
}

int kv_accept_target(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len) {
    if (entry == nullptr || value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (const iscsi_value* held = entry->values; held != nullptr; held = held->next) {
        // Unnamed nodes are further addresses of a target already looked at. Without the null
        // test, one of them would equal a value that has no name.
        if (held->strings[0] != nullptr && text_equal(held->strings[0], value->strings[0])) {
            iscsi_text_append(msg, msg_len, "target %s already declared.\n", value->strings[0]);
            return ISCSI_ERR_DUPLICATE;
        }
    }
    return 0;
}

int kv_encode_target(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr || value->strings[0] == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    text_out text = {out, space, 0, false};
    text.put(value->strings[0], strlen(value->strings[0]));
    text.put("@", 1);
    // The first node is let in although it has a name. After that, a named node marks the start of
    // the next target and ends the walk.
    for (const iscsi_value* v = value; v != nullptr && (v == value || v->strings[0] == nullptr); v = v->next) {
        text.format("%s%u.%u.%u.%u:%u", v == value ? "" : ",", IP_BYTES(v->numbers[0]), v->numbers[1]);
    }
    return text.finish();
}

// Counts the "@" and the commas as well (one per address).
int kv_size_target(iscsi_value* value) {
    if (value == nullptr || value->strings[0] == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    int size = static_cast<int>(strlen(value->strings[0]));
    for (const iscsi_value* v = value; v != nullptr && (v == value || v->strings[0] == nullptr); v = v->next) {
        // The extra 1 stands for the "@" at the first address and for a comma at each later one.
        // 16 is the longest dotted address plus the colon.
        size += kv_digit_count_size(v->numbers[1]) + 16 + 1;
    }
    return size;
}

// Nodes of the request with fewer than two numbers carry no address. They are skipped, so that
// their unset slots are not compared with a held address.
static bool address_named(const iscsi_value* chain, const iscsi_value* held) {
    for (; chain != nullptr; chain = chain->next) {
        if (chain->number_count >= 2 && chain->numbers[0] == held->numbers[0] &&
            chain->numbers[1] == held->numbers[1]) {
            return true;
        }
    }
    return false;
}

// Removes a whole target, or just some of its addresses if the request lists any. With target "a"
// at addresses A, B and C, a request for "a" with A leaves B and C, and B becomes the named node.
// The target is cut out of the entry first, then filtered, and the survivors are put back in the
// same place.
int kv_remove_target(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len) {
    if (chain == nullptr || entry == nullptr || chain->strings[0] == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Keeps the link that leads to the target, not the previous node, so the later splice also
    // works when the target is first in the entry.
    iscsi_value** link = &entry->values;
    while (*link != nullptr && !text_equal((*link)->strings[0], chain->strings[0])) {
        link = &(*link)->next;
    }
    if (*link == nullptr) {
        iscsi_text_append(msg, msg_len, "%s, %s NOT found.\n", entry->name, chain->strings[0]);
        return ISCSI_ERR_NOT_FOUND;
    }
    // Cut the target (its named node and the addresses up to the next name) out.
    iscsi_value* target = *link;
    iscsi_value* last = target;
    while (last->next != nullptr && last->next->strings[0] == nullptr) {
        last = last->next;
    }
    iscsi_value* rest = last->next;
    // Ends the cut-out list at the target's own last node. Without this, the filter loop below
    // would run on into the targets that follow.
    last->next = nullptr;
    *link = rest;

    bool names_addresses = false;
    for (const iscsi_value* v = chain; v != nullptr; v = v->next) {
        names_addresses = names_addresses || v->number_count >= 2;
    }
    if (!names_addresses) {
        iscsi_value_free(target, entry->name);
        return 0;
    }
    // The name is taken off the first node before filtering, because that node may be freed while
    // others of the target remain.
    char* name = target->strings[0];
    target->strings[0] = nullptr;
    target->string_count = 0;
    iscsi_value* kept = nullptr;
    iscsi_value** kept_tail = &kept;
    while (target != nullptr) {
        // The successor is read before the node is freed or relinked, since both make its next
        // pointer unusable for the walk.
        iscsi_value* next = target->next;
        target->next = nullptr;
        if (address_named(chain, target)) {
            iscsi_value_free(target, entry->name);
        } else {
            *kept_tail = target;
            kept_tail = &target->next;
        }
        target = next;
    }
    // No address is left, so the name has no owner any more. The entry needs no repair, as the
    // link already leads to the remaining targets.
    if (kept == nullptr) {
        os_free(__func__, name);
        return 0;
    }
    // The first survivor takes over the name. An unnamed first node would otherwise be counted
    // among the addresses of the target before it.
    kept->strings[0] = name;
    kept->string_count = 1;
    *kept_tail = rest;
    *link = kept;
    return 0;
}

// ---------------------------------------------------------------------------
// TargetDevice.

int kv_accept_target_device(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len) {
    if (entry == nullptr || value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Without a text there is nothing to compare, so the value is accepted, even next to others
    // that have no text.
    if (value->strings[1] == nullptr) {
        return 0;
    }
    for (const iscsi_value* held = entry->values; held != nullptr; held = held->next) {
        if (held->strings[1] != nullptr && strcmp(held->strings[1], value->strings[1]) == 0) {
            iscsi_text_append(msg, msg_len, "ERR! duplicate %s.\n", value->strings[1]);
            return ISCSI_ERR_DUPLICATE;
        }
    }
    return 0;
}

int kv_encode_target_device(char* out, ULONG space, iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    text_out text = {out, space, 0, false};
    if (value->strings[1] != nullptr) {
        // The length scan is bounded, so at most ISCSI_TARGET_DEVICE_TEXT_MAX characters are
        // written. A value without text encodes to an empty string and returns 0.
        text.put(value->strings[1], strnlen(value->strings[1], ISCSI_TARGET_DEVICE_TEXT_MAX));
    }
    return text.finish();
}

int kv_size_target_device(iscsi_value* value) {
    if (value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    return value->strings[1] == nullptr ? 0 : static_cast<int>(strlen(value->strings[1]));
}

// ---------------------------------------------------------------------------
// ACL: "\"initiator name and/or address\"[:\"lun[,lun|range]...:permission,...\"]".

namespace {

constexpr ULONG ACL_BITMAP_BYTES = ISCSI_ACL_MAX_LUNS / 8;
constexpr ULONG ACL_READ = 1;
constexpr ULONG ACL_WRITE = 2;

// Working state of one ACL text, gathered over all its items and turned into the compact form of
// the value at the end of acl_decode. The bitmaps span the full LUN range, so items can come in
// any numeric order.
struct acl_state {
    UCHAR* bitmaps[3];  // named, readable, writable
    // The three marks have three states: 0 while untouched, 1 when set by an ALL item, -1 when set
    // by numbered LUNs. "3:R" alone gives all_read -1, all_write 0 and no_access -1. Only the
    // value 1 becomes a flag in the result.
    LONG all_read;
    LONG all_write;
    LONG no_access;
    // One above the highest numbered LUN, so that 0 can mean that no LUN was numbered while LUN 0
    // gives 1.
    ULONG highest_plus_one;
};

}  // namespace

// LUN 10 is bit 2 of byte 1. There is no range check here: the caller must keep lun below
// ISCSI_ACL_MAX_LUNS.
static void acl_mark(UCHAR* bitmap, ULONG lun) {
    bitmap[lun / 8] = static_cast<UCHAR>(bitmap[lun / 8] | (1u << (lun % 8)));
}

static bool acl_test(const UCHAR* bitmap, ULONG lun) {
    return (bitmap[lun / 8] & (1u << (lun % 8))) != 0;
}

static int acl_permission(const char* text, size_t len, ULONG* rights) {
    struct {
        const char* word;
        ULONG rights;
    } static const words[] = {{"RW", ACL_READ | ACL_WRITE}, {"WR", ACL_READ | ACL_WRITE}, {"R", ACL_READ},
                              {"W", ACL_WRITE}, {"NONE", 0}};
    for (const auto& w : words) {
        // The word ends at len, not at a terminator, since further items may follow it. Comparing
        // the lengths first also keeps "R" from matching the start of "RW". Case matters.
        if (strlen(w.word) == len && memcmp(w.word, text, len) == 0) {
            *rights = w.rights;
            return 0;
        }
    }
    return ISCSI_ERR_MALFORMED;
}

// LUN numbers and ranges (comma-separated) that receive one permission.
static int acl_apply_luns(acl_state* state, char* luns, ULONG rights, char* msg, ULONG msg_len) {
    char* item = luns;
    for (;;) {
        // Each item is terminated at its comma for decoding and for the messages, and the comma is
        // restored before any error is returned.
        char* comma = strchr(item, ',');
        if (comma != nullptr) {
            *comma = '\0';
        }
        iscsi_value range = {};
        int rc = kv_decode_range(1, item, &range, msg, msg_len);
        // This has to come before the loop. It keeps acl_mark inside the bitmaps, and it also
        // bounds lun so that the increment cannot wrap.
        if (rc == 0 && range.numbers[1] >= ISCSI_ACL_MAX_LUNS) {
            iscsi_text_append(msg, msg_len, "ERR! %s lun > %u.\n", item, ISCSI_ACL_MAX_LUNS);
            rc = ISCSI_ERR_MALFORMED;
        }
        for (ULONG lun = range.numbers[0]; rc == 0 && lun <= range.numbers[1]; lun++) {
            // A LUN may appear once in the whole text, whatever the permission: "0,3:RW,3:R" fails
            // at the second 3. Marks made before the failure stay in the state, which
            // kv_decode_acl then discards.
            if (acl_test(state->bitmaps[0], lun)) {
                iscsi_text_append(msg, msg_len, "ERR! %s lun %u overlaps.\n", item, lun);
                rc = ISCSI_ERR_MALFORMED;
                break;
            }
            // Set for NONE as well. Such a LUN is named but neither readable nor writable, which
            // is how it differs from one that was not mentioned.
            acl_mark(state->bitmaps[0], lun);
            if (rights & ACL_READ) {
                acl_mark(state->bitmaps[1], lun);
            }
            if (rights & ACL_WRITE) {
                acl_mark(state->bitmaps[2], lun);
            }
            if (lun + 1 > state->highest_plus_one) {
                state->highest_plus_one = lun + 1;
            }
        }
        if (comma != nullptr) {
            *comma = ',';
        }
        if (rc < 0) {
            return rc;
        }
        if (comma == nullptr) {
            break;
        }
        item = comma + 1;
    }
    // Set for every numbered item, whatever its rights, and so tells acl_apply_all that numbered
    // LUNs have been seen.
    state->no_access = -1;
    if (rights & ACL_READ) {
        state->all_read = -1;
    }
    if (rights & ACL_WRITE) {
        state->all_write = -1;
    }
    return 0;
}

// Applies one permission to ALL. Separate rights can be combined, as in "ALL:R,ALL:W", but the
// same right twice is refused, and so is NONE together with either. An ALL item after numbered
// LUNs is refused too, since those leave no_access at -1.
static int acl_apply_all(acl_state* state, const char* item, ULONG rights, char* msg, ULONG msg_len) {
    bool overlap;
    if (rights == 0) {
        overlap = state->all_read != 0 || state->all_write != 0 || state->no_access != 0;
    } else {
        overlap = ((rights & ACL_READ) && (state->all_read != 0 || state->no_access != 0)) ||
                  ((rights & ACL_WRITE) && (state->all_write != 0 || state->no_access != 0));
    }
    if (overlap) {
        iscsi_text_append(msg, msg_len, "ERR! %s lun overlaps with ALL.\n", item);
        return ISCSI_ERR_MALFORMED;
    }
    if (rights == 0) {
        state->no_access = 1;
    }
    if (rights & ACL_READ) {
        state->all_read = 1;
    }
    if (rights & ACL_WRITE) {
        state->all_write = 1;
    }
    return 0;
}

// The LUN information between its quotes: items "luns:permission" separated by commas,
// where the LUN part itself may hold commas and runs up to its colon.
static int acl_parse_luns(acl_state* state, char* info, char* msg, ULONG msg_len) {
    // For "0,3:RW,5:R" the first colon ends the LUN part "0,3", and the comma after RW starts the
    // next item, "5:R". Looking for the colon first is what keeps the commas between LUNs from
    // splitting an item. Empty text or a trailing comma simply ends the loop.
    char* pos = info;
    while (*pos != '\0') {
        char* colon = strchr(pos, ':');
        if (colon == nullptr) {
            iscsi_text_append(msg, msg_len, "ERR! %s missing lun number.\n", pos);
            return ISCSI_ERR_MALFORMED;
        }
        char* permission = colon + 1;
        char* comma = strchr(permission, ',');
        size_t permission_len = comma == nullptr ? strlen(permission) : static_cast<size_t>(comma - permission);
        ULONG rights = 0;
        if (acl_permission(permission, permission_len, &rights) < 0) {
            iscsi_text_append(msg, msg_len, "ERR! %s invalid lun permission.\n", pos);
            return ISCSI_ERR_MALFORMED;
        }
        *colon = '\0';
        // Both the comparison and the LUN parser need the part to end at the colon, which is why
        // it is replaced by a terminator around this call.
        int rc = strcmp(pos, "ALL") == 0 ? acl_apply_all(state, pos, rights, msg, msg_len)
                                         : acl_apply_luns(state, pos, rights, msg, msg_len);
        *colon = ':';
        if (rc < 0) {
            return rc;
        }
        if (comma == nullptr) {
            break;
        }
        pos = comma + 1;
    }
    return 0;
}

// Splits the initiator information into an optional name and an optional address.
static int acl_parse_initiator(char* info, char** name, ULONG* address, char* msg, ULONG msg_len) {
    char* item = info;
    for (;;) {
        char* comma = strchr(item, ',');
        size_t len = comma == nullptr ? strlen(item) : static_cast<size_t>(comma - item);
        // A leading digit alone decides that a part is an address, so an initiator name cannot
        // begin with one. Empty parts between commas are skipped.
        if (len > 0 && item[0] >= '0' && item[0] <= '9') {
            int rc = kv_ip_address_parse(item, static_cast<ULONG>(len), address, msg, msg_len);
            if (rc < 0) {
                return rc;
            }
        } else if (len > 0) {
            // At most one name is allowed. On this error the earlier copy stays in *name, and
            // kv_decode_acl frees it.
            if (*name != nullptr) {
                iscsi_text_append(msg, msg_len, "ERR! duplicate ACL initiator name %.*s.\n", static_cast<int>(len),
                                  item);
                return ISCSI_ERR_MALFORMED;
            }
            if (comma != nullptr) {
                *comma = '\0';
            }
            *name = iscsi_text_dup(item);
            if (comma != nullptr) {
                *comma = ',';
            }
            if (*name == nullptr) {
                return ISCSI_ERR_NO_MEMORY;
            }
        }
        if (comma == nullptr) {
            return 0;
        }
        item = comma + 1;
    }
}

// Does the decoding for kv_decode_acl and returns straight from any failure without cleaning up.
// That works because every allocation is already stored in state, *name or value, where the caller
// can find it.
static int acl_decode(char* text, iscsi_value* value, acl_state* state, char** name, char* msg, ULONG msg_len) {
    if (text[0] != '"') {
        iscsi_text_append(msg, msg_len, "ERR! ACL:Initiator info should be in double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    char* info = text + 1;
    char* info_end = strchr(info, '"');
    if (info_end == nullptr) {
        iscsi_text_append(msg, msg_len, "ERR! ACL:Initiator info missing 2nd double quote.\n");
        return ISCSI_ERR_MALFORMED;
    }
    if (info_end[1] != '\0' && info_end[1] != ':') {
        iscsi_text_append(msg, msg_len, "ERR! incorrect/missing seperator %c.\n", ':');
        return ISCSI_ERR_MALFORMED;
    }
    if (info_end == info) {
        iscsi_text_append(msg, msg_len, "ERR! ACL missing initiator info.\n");
        return ISCSI_ERR_MALFORMED;
    }
    ULONG address = 0;
    *info_end = '\0';
    int rc = acl_parse_initiator(info, name, &address, msg, msg_len);
    *info_end = '"';
    if (rc < 0) {
        return rc;
    }
    // Looping by reference stores each pointer in the state at once, so a failure on a later
    // bitmap still leaves the earlier ones to be freed. Bits are tested and ORed in without
    // clearing first, so the code depends on os_alloc returning zeroed memory.
    for (UCHAR*& bitmap : state->bitmaps) {
        bitmap = static_cast<UCHAR*>(os_alloc(__func__, ACL_BITMAP_BYTES, 0));
        if (bitmap == nullptr) {
            iscsi_text_append(msg, msg_len, "target out of memory.\n");
            return ISCSI_ERR_NO_MEMORY;
        }
    }
    // An ACL without a LUN part grants full access to all LUNs.
    if (info_end[1] == '\0') {
        state->all_read = 1;
        state->all_write = 1;
    } else {
        char* luns = info_end + 2;
        if (luns[0] != '"') {
            iscsi_text_append(msg, msg_len, "ERR! ACL: Lun information should be in double quote.\n");
            return ISCSI_ERR_MALFORMED;
        }
        luns++;
        char* luns_end = strchr(luns, '"');
        if (luns_end == nullptr) {
            iscsi_text_append(msg, msg_len, "ERR! ACL: Lun information missing 2nd double quote.\n");
            return ISCSI_ERR_MALFORMED;
        }
        *luns_end = '\0';
        rc = acl_parse_luns(state, luns, msg, msg_len);
        *luns_end = '"';
        if (rc < 0) {
            return rc;
        }
    }

    ULONG flags = 0;
    if (state->no_access == 1) {
        flags = ISCSI_ACL_NO_ACCESS;
    } else {
        if (state->all_read == 1) {
            flags |= ISCSI_ACL_ALL_READ;
        }
        if (state->all_write == 1) {
            flags |= ISCSI_ACL_ALL_WRITE;
        }
    }
    // Bitmaps are stored only if they add something: not when ALL covers both rights, and not when
    // no LUN was numbered.
    if (flags != (ISCSI_ACL_ALL_READ | ISCSI_ACL_ALL_WRITE) && state->highest_plus_one > 0) {
        // Rounds up to whole 32-bit words, because the result is written word by word. With 40 as
        // the highest LUN, 41 bits need 2 words, or 8 bytes.
        ULONG bytes = (state->highest_plus_one + 31) / 32 * 4;
        // A right already granted through ALL needs no bitmap of its own. "ALL:R,3:W" stores slots
        // 0 and 2 and leaves slot 1 unfilled.
        bool wanted[3] = {true, state->all_read != 1, state->all_write != 1};
        for (ULONG i = 0; i < 3; i++) {
            if (!wanted[i]) {
                continue;
            }
            value->buffers[i] = static_cast<UCHAR*>(os_alloc(__func__, bytes, 0));
            if (value->buffers[i] == nullptr) {
                return ISCSI_ERR_NO_MEMORY;
            }
            // LUN n sits at bit n mod 32 of 32-bit word n / 32.
            for (ULONG lun = 0; lun < state->highest_plus_one; lun++) {
                if (acl_test(state->bitmaps[i], lun)) {
                    reinterpret_cast<ULONG*>(value->buffers[i])[lun / 32] |= 1u << (lun % 32);
                }
            }
            // Index of the last filled slot plus one, not the number of buffers. In the
            // "ALL:R,3:W" case it is 3 with two buffers, so a reader must expect a gap.
            value->buffer_count = static_cast<UCHAR>(i + 1);
        }
    }
    // Slot 0 holds the flags, 1 the address, 2 the highest LUN plus one. An address of 0 means
    // that none was given, and kv_accept_acl reads it that way.
    value->numbers[0] = flags;
    value->numbers[1] = address;
    value->numbers[2] = state->highest_plus_one;
    value->number_count = 3;
    // Ownership of the name moves to the value, and the caller's pointer is cleared so that its
    // cleanup does not free the same string.
    if (*name != nullptr) {
        value->strings[0] = *name;
        value->string_count = 1;
        *name = nullptr;
    }
    return 0;
}

// Owns the cleanup for acl_decode. The working bitmaps are dropped on success and failure alike,
// as the value has its own smaller copies by then.
int kv_decode_acl(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    if (value == nullptr || text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    acl_state state = {};
    char* name = nullptr;
    int rc = acl_decode(text, value, &state, &name, msg, msg_len);
    for (UCHAR* bitmap : state.bitmaps) {
        os_free(__func__, bitmap);
    }
    os_free(__func__, name);
    // A failure may come after some buffers were already stored in the value, so its contents are
    // released and it goes back without valid numbers.
    if (rc < 0) {
        iscsi_value_release_contents(value);
        value->number_count = 0;
    }
    return rc;
}

int kv_accept_acl(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len) {
    if (entry == nullptr || value == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    const char* name = value->strings[0];
    ULONG address = value->numbers[1];
    for (const iscsi_value* held = entry->values; held != nullptr; held = held->next) {
        // A value without a name is identified by its address alone and clashes with any held
        // entry of that address, named or not.
        if (name == nullptr) {
            if (address != 0 && held->numbers[1] == address) {
                iscsi_text_append(msg, msg_len, "duplicate ACL ip %u.%u.%u.%u.\n", IP_BYTES(address));
                return ISCSI_ERR_DUPLICATE;
            }
            continue;
        }
        // A named value clashes on the same name, whatever the addresses.
        if (held->strings[0] != nullptr && strcmp(held->strings[0], name) == 0) {
            iscsi_text_append(msg, msg_len, "%s duplicate ACL initiator name.\n", name);
            return ISCSI_ERR_DUPLICATE;
        }
        if (address != 0 && held->strings[0] == nullptr && held->numbers[1] == address) {
            iscsi_text_append(msg, msg_len, "%s conflict w/ ACL ip %u.%u.%u.%u.\n", name, IP_BYTES(address));
            return ISCSI_ERR_DUPLICATE;
        }
    }
    return 0;
}

// An entry is removed when both name and address agree. The permissions are not compared, so the
// request need not repeat them. A request without a match is passed over, and the result is still
// 0.
int kv_remove_acl(iscsi_value* chain, iscsi_kvp* entry, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(msg);
    UNREFERENCED_PARAMETER(msg_len);
    if (entry == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (const iscsi_value* gone = chain; gone != nullptr; gone = gone->next) {
        for (iscsi_value* held = entry->values; held != nullptr; held = held->next) {
            if (text_equal(held->strings[0], gone->strings[0]) && held->numbers[1] == gone->numbers[1]) {
                unlink_value(entry, held);
                iscsi_value_free(held, entry->name);
                // The freed node must not be used to continue the walk, so each requested node
                // removes at most one entry.
                break;
            }
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------

int iscsi_node_keys_validate(ULONG role, iscsi_kvp* keys, char* msg, ULONG msg_len) {
    // Decided before the null check, so an initiator passes even without a key list. The
    // requirements below concern the other roles.
    if (role == ISCSI_ROLE_INITIATOR) {
        return 0;
    }
    if (keys == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    const iscsi_kvp* device = &keys[ISCSI_NODE_KEY_TARGET_DEVICE];
    // The checks stop at the first problem, so one call reports one missing or excessive key.
    if (device->values == nullptr) {
        iscsi_text_append(msg, msg_len, "%s missing.\n", device->name);
        return ISCSI_ERR_REFUSED;
    }
    // Each device received counts as a LUN, and the ACL bitmaps above cover ISCSI_ACL_MAX_LUNS of
    // them. Exactly that many is still accepted.
    if (device->received_count > ISCSI_ACL_MAX_LUNS) {
        iscsi_text_append(msg, msg_len, "%s too many luns > %u.\n", device->name, ISCSI_ACL_MAX_LUNS);
        return ISCSI_ERR_REFUSED;
    }
    const iscsi_kvp* portals = &keys[ISCSI_NODE_KEY_PORTAL_GROUP];
    if (portals->values == nullptr) {
        iscsi_text_append(msg, msg_len, "%s missing.\n", portals->name);
        return ISCSI_ERR_REFUSED;
    }
    return 0;
}
