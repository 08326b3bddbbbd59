// Key-value lists: text split into string pairs, pairs decoded into typed entries through
// the table rows, negotiated values merged and checked, entries written back as text.
#include "iscsi/key_list.h"

// ---------------------------------------------------------------------------
// Lists.

iscsi_kvp* iscsi_kvlist_alloc(ULONG n, const iscsi_key_def* table) {
    // A count of zero and a failed allocation both give null, so a caller that treats null as out
    // of memory must rule out n == 0 first.
    if (n == 0) {
        return nullptr;
    }
    auto* list = static_cast<iscsi_kvp*>(os_alloc(__func__, sizeof(iscsi_kvp) * n, 0));
    if (list == nullptr || table == nullptr) {
        return list;
    }
    // Entry i is tied to row i. Merge, copy and check pair two lists purely by index, so lists
    // used together must come from the same table in the same order. Rows and names are borrowed
    // pointers, and the table must outlive the list.
    for (ULONG i = 0; i < n; i++) {
        list[i].row = &table[i];
        list[i].name = table[i].name;
    }
    return list;
}

// Clears the values but leaves flags and received_count alone, so an entry can still carry an
// answer keyword after its values are gone. The pointer is nulled because later code takes
// non-null values as present.
void iscsi_kvp_free_values(iscsi_kvp* entry) {
    if (entry != nullptr) {
        iscsi_value_free(entry->values, entry->name);
        entry->values = nullptr;
    }
}

// n must be the count the list was allocated with: a smaller one leaves values behind, a larger
// one reads past the array.
void iscsi_kvlist_free(ULONG n, iscsi_kvp* list) {
    if (list == nullptr) {
        return;
    }
    for (ULONG i = 0; i < n; i++) {
        iscsi_kvp_free_values(&list[i]);
    }
    os_free(__func__, list);
}

// For an entry that is an allocation of its own. An element of a list must not come here, since
// its address is not what the allocator handed out; use iscsi_kvp_free_values for that.
void iscsi_kvp_free(iscsi_kvp* entry) {
    if (entry != nullptr) {
        iscsi_kvp_free_values(entry);
        os_free(__func__, entry);
    }
}

int iscsi_kvp_default(iscsi_kvp* entry) {
    if (entry == nullptr || entry->row == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Existing values win over the default, so filling defaults twice, or after values were set,
    // changes nothing.
    if (entry->values != nullptr || (entry->row->flags & ISCSI_KEY_HAS_DEFAULT) == 0) {
        return 0;
    }
    iscsi_value* value = iscsi_value_alloc();
    if (value == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    // received_count stays 0 here. iscsi_kvp_merge relies on that to tell a default from a value
    // the peer sent.
    value->numbers[0] = entry->row->default_value;
    value->number_count = 1;
    entry->values = value;
    return 0;
}

int iscsi_kvlist_fill_defaults(ULONG n, iscsi_kvp* list) {
    if (list == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (ULONG i = 0; i < n; i++) {
        if (list[i].row == nullptr) {
            continue;
        }
        int rc = iscsi_kvp_default(&list[i]);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

// Deep-copies values and appends them behind whatever the target entries already hold. Flags and
// received_count are not carried over. When memory runs out, copies made so far stay in the target
// list and are released with it.
int iscsi_kvlist_copy(ULONG n, const iscsi_kvp* from, iscsi_kvp* to) {
    if (from == nullptr || to == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (ULONG i = 0; i < n; i++) {
        if (from[i].values == nullptr || (from[i].flags & ISCSI_ANSWER_MASK) != 0) {
            continue;
        }
        iscsi_value* copy = iscsi_value_copy(from[i].values);
        if (copy == nullptr) {
            return ISCSI_ERR_NO_MEMORY;
        }
        iscsi_value_list_append(&to[i].values, copy);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// String pairs.

void iscsi_string_pairq_init(iscsi_string_pairq* queue) {
    memset(queue, 0, sizeof(*queue));
    // The lock pointer refers to storage inside the queue itself, so a queue must not be copied by
    // value or moved once initialised.
    queue->lock = &queue->lock_storage;
    os_lock_init(__func__, queue->lock);
}

iscsi_string_pairq* iscsi_string_pairq_alloc(void) {
    auto* queue = static_cast<iscsi_string_pairq*>(os_alloc(__func__, sizeof(iscsi_string_pairq), 0));
    if (queue != nullptr) {
        iscsi_string_pairq_init(queue);
    }
    return queue;
}

// Frees the pairs and then the queue itself, for queues from iscsi_string_pairq_alloc.
// iscsi_string_pairq_free just empties a queue, which suits one embedded in another object.
void iscsi_string_pairq_release(iscsi_string_pairq* queue) {
    if (queue != nullptr) {
        iscsi_string_pairq_free(queue);
        os_free(__func__, queue);
    }
}

void iscsi_string_pair_free(iscsi_string_pair* pair) {
    if (pair == nullptr) {
        return;
    }
    // The first value node is part of the pair, so freeing starts at the second. Key and value
    // strings are left alone: they point into the text that was split.
    iscsi_string_pair_value* node = pair->first.next;
    while (node != nullptr) {
        iscsi_string_pair_value* next = node->next;
        os_free(__func__, node);
        node = next;
    }
    os_free(__func__, pair);
}

void iscsi_string_pairq_free(iscsi_string_pairq* queue) {
    if (queue == nullptr) {
        return;
    }
    iscsi_string_pair* pair = queue->head;
    while (pair != nullptr) {
        iscsi_string_pair* next = pair->next;
        iscsi_string_pair_free(pair);
        pair = next;
    }
    // Resetting the ends and the count leaves an empty queue that can be filled again.
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->count = 0;
}

iscsi_string_pair* iscsi_string_pair_find(iscsi_string_pairq* queue, const char* key) {
    if (queue == nullptr || key == nullptr) {
        return nullptr;
    }
    size_t len = strlen(key);
    for (iscsi_string_pair* pair = queue->head; pair != nullptr; pair = pair->next) {
        // Comparing the length first keeps a key from matching a longer one that starts the same
        // way. The match is case-sensitive, and the pair found still belongs to the queue.
        if (static_cast<size_t>(pair->key_length) == len && memcmp(pair->key, key, len) == 0) {
            return pair;
        }
    }
    return nullptr;
}

// Takes the pair out without freeing it; that is left to the caller. The list is singly linked, so
// the walk has to carry the predecessor along.
static void pairq_unlink(iscsi_string_pairq* queue, iscsi_string_pair* pair) {
    iscsi_string_pair* prev = nullptr;
    for (iscsi_string_pair* p = queue->head; p != nullptr; prev = p, p = p->next) {
        if (p != pair) {
            continue;
        }
        if (prev == nullptr) {
            queue->head = p->next;
        } else {
            prev->next = p->next;
        }
        // When the last pair goes, the tail moves back to its predecessor, which is null if the
        // queue is now empty. split_one tests the tail to decide whether to set the head.
        if (queue->tail == p) {
            queue->tail = prev;
        }
        queue->count--;
        p->next = nullptr;
        return;
    }
}

// How much of an item without "=" a message may show: the leading key-like characters,
// cut to the key limit, and only the key name when it names a secret.
static int printable_item_length(const char* item, ULONG remaining) {
    ULONG len = 0;
    while (len < remaining && len < ISCSI_KEY_NAME_MAX && item[len] != '\0' && item[len] != '"' &&
           item[len] != ':') {
        len++;
    }
    // A nonzero result is used as the length to print, which cuts the item off after the key name
    // so that the secret behind it stays out of the message.
    ULONG secret = iscsi_key_holds_secret(item, len);
    return static_cast<int>(secret != 0 ? secret : len);
}

// Keeps values in order of arrival. The first fills the node inside the pair, later ones get nodes
// at the end of the chain. A null value, left by an answer keyword, adds nothing and is not an
// error.
static int add_pair_value(iscsi_string_pair* pair, char* value) {
    if (value == nullptr) {
        return 0;
    }
    if (pair->first.value == nullptr) {
        pair->first.value = value;
        return 0;
    }
    auto* node = static_cast<iscsi_string_pair_value*>(os_alloc(__func__, sizeof(iscsi_string_pair_value), 0));
    if (node == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    node->value = value;
    iscsi_string_pair_value* last = &pair->first;
    while (last->next != nullptr) {
        last = last->next;
    }
    last->next = node;
    return 0;
}

// Splits one item off the front of the text in place. Nothing is copied: the pair points into the
// buffer, which must be writable and must outlive the queue.
static int split_one(char* item, ULONG remaining, iscsi_string_pairq* queue, ULONG* consumed, char* err,
                     ULONG err_len) {
    // The key ends at "="; a NUL before it means the item has none.
    ULONG key_len = 0;
    while (key_len < remaining && item[key_len] != '=' && item[key_len] != '\0') {
        key_len++;
    }
    // The length test comes first so that the byte just past the remaining text is never read.
    if (key_len == remaining || item[key_len] != '=') {
        iscsi_text_append(err, err_len, "key-value pair %.*s, missing \"=\".\n", printable_item_length(item, remaining),
                          item);
        return ISCSI_ERR_MALFORMED;
    }
    // Overwriting "=" turns the key into a C string, which the messages below and the lookup by
    // name depend on.
    item[key_len] = '\0';
    // For "MaxBurstLength=512" and its NUL, 19 bytes in all, key_len is 14 and value_room is 4.
    // The NUL is found at offset 3 of the value, so 14 + 1 + 3 + 1 = 19 bytes are consumed.
    char* value = item + key_len + 1;
    ULONG value_room = remaining - key_len - 1;
    // The search is bounded by the bytes left, so a text that stops right after "=" or in the
    // middle of a value is reported as unterminated instead of being read past its end.
    char* end = static_cast<char*>(memchr(value, '\0', value_room));
    if (end == nullptr) {
        iscsi_text_append(err, err_len, "key-value pair %s not terminated with NULL.\n", item);
        return ISCSI_ERR_UNTERMINATED;
    }
    if (key_len > ISCSI_KEY_NAME_MAX) {
        iscsi_text_append(err, err_len, "%s: key length %d > max %d.\n", item, static_cast<int>(key_len),
                          static_cast<int>(ISCSI_KEY_NAME_MAX));
        return ISCSI_ERR_KEY_TOO_LONG;
    }
    *consumed = key_len + 1 + static_cast<ULONG>(end - value) + 1;

    ULONG flags = 0;
    // An answer keyword is kept as flags alone, with the value dropped to null. An empty value is
    // different: it gets its own flag but keeps a non-null pointer to an empty string.
    if (kv_decode_answer_keyword(value, &flags) == 0) {
        value = nullptr;
    } else if (value[0] == '\0') {
        flags = ISCSI_KVP_NO_VALUE;
    }
    // A repeated key does not get a second pair. Its flags are combined and its value is chained,
    // and decoding later counts the chained values to detect the repeat.
    iscsi_string_pair* pair = iscsi_string_pair_find(queue, item);
    if (pair != nullptr) {
        pair->flags |= flags;
        return add_pair_value(pair, value);
    }
    pair = static_cast<iscsi_string_pair*>(os_alloc(__func__, sizeof(iscsi_string_pair), 0));
    if (pair == nullptr) {
        return ISCSI_ERR_NO_MEMORY;
    }
    // Ids start at 1 for the first key put into an empty queue and follow the order in which new
    // keys appear.
    pair->id = static_cast<ULONG>(queue->count) + 1;
    pair->flags = flags;
    pair->key_length = static_cast<LONG>(key_len);
    pair->key = item;
    pair->first.value = value;
    if (queue->tail == nullptr) {
        queue->head = pair;
    } else {
        queue->tail->next = pair;
    }
    queue->tail = pair;
    queue->count++;
    return 0;
}

int iscsi_kv_text_to_string_pairq(ULONG length, char* text, iscsi_string_pairq* queue, char* err, ULONG err_len) {
    if (text == nullptr || queue == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG pos = 0;
    while (pos < length) {
        ULONG consumed = 0;
        // A successful split consumes at least two bytes, the "=" and the NUL, so the loop always
        // advances.
        int rc = split_one(text + pos, length - pos, queue, &consumed, err, err_len);
        if (rc < 0) {
            // One bad item empties the whole queue, including pairs that were in it before this
            // call, so the caller never works with half a text.
            iscsi_string_pairq_free(queue);
            return rc;
        }
        pos += consumed;
    }
    return 0;
}

int iscsi_string_pairq_size(iscsi_string_pairq* queue, ULONG keyword_flags) {
    if (queue == nullptr) {
        return 0;
    }
    int keyword = kv_size_answer_keyword(keyword_flags);
    if (keyword == 0) {
        return ISCSI_ERR_REFUSED;
    }
    int size = 0;
    for (iscsi_string_pair* pair = queue->head; pair != nullptr; pair = pair->next) {
        // The 2 covers "=" and the closing NUL. A 14-character key answered with the 6-character
        // "Reject" takes 14 + 6 + 2 = 22 bytes.
        size += keyword + pair->key_length + 2;
    }
    return size;
}

int iscsi_string_pairq_to_text(iscsi_string_pairq* queue, char* buffer, ULONG space, ULONG keyword_flags) {
    if (queue == nullptr || buffer == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Every pair in the queue is answered with this same keyword and its received values are
    // ignored. After iscsi_kvlist_decode_string_pairq has run to its end, the pairs left are the
    // keys that matched no list entry.
    const char* keyword = kv_answer_keyword(keyword_flags);
    if (keyword == nullptr) {
        return ISCSI_ERR_REFUSED;
    }
    size_t keyword_len = strlen(keyword);
    ULONG pos = 0;
    for (iscsi_string_pair* pair = queue->head; pair != nullptr; pair = pair->next) {
        size_t need = static_cast<size_t>(pair->key_length) + 1 + keyword_len + 1;
        // pos never passes space, so the subtraction cannot wrap. Pairs written before the failure
        // remain in the buffer, but no length is returned for them.
        if (need > space - pos) {
            return ISCSI_ERR_NO_MEMORY;
        }
        memcpy(buffer + pos, pair->key, static_cast<size_t>(pair->key_length));
        pos += static_cast<ULONG>(pair->key_length);
        buffer[pos++] = '=';
        memcpy(buffer + pos, keyword, keyword_len);
        pos += static_cast<ULONG>(keyword_len);
        buffer[pos++] = '\0';
    }
    return static_cast<int>(pos);
}

// ---------------------------------------------------------------------------
// Decoding.

int iscsi_kvp_rcv_check(iscsi_kvp* entry, ULONG stage, ULONG role, char* err, ULONG err_len) {
    // There are three outcomes. A negative code stops decoding, 0 with the reject flag set means
    // the key is to be answered instead of decoded, and plain 0 lets decoding go on.
    if (entry == nullptr || entry->row == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    ULONG row_flags = entry->row->flags;
    // The current arrival is already counted, so a first one gives 1 and passes. Before full
    // feature a repeat is an error; from that stage on it is flagged and reported, and decoding
    // continues.
    if (entry->received_count > 1 && (row_flags & ISCSI_KEY_REPEATABLE) == 0) {
        iscsi_text_append(err, err_len, "%s: rcv'd %u times.\n", entry->name, entry->received_count);
        entry->flags |= ISCSI_KVP_REPEATED;
        if (stage < ISCSI_STAGE_FULL_FEATURE) {
            return ISCSI_ERR_REPEATED;
        }
    }
    if ((entry->flags & ISCSI_KVP_NO_VALUE) != 0 && (row_flags & ISCSI_KEY_EMPTY_OK) == 0) {
        iscsi_text_append(err, err_len, "%s: rcv'd empty value.\n", entry->name);
        return ISCSI_ERR_REFUSED;
    }
    // The role is our own, so the sender flags to test are those of the other side.
    bool peer_is_target = role == ISCSI_ROLE_INITIATOR;
    if (stage == ISCSI_STAGE_SECURITY || stage == ISCSI_STAGE_OPERATIONAL) {
        ULONG stage_bit = stage == ISCSI_STAGE_SECURITY ? ISCSI_KEY_SECURITY_STAGE : ISCSI_KEY_OPERATIONAL_STAGE;
        ULONG sender = peer_is_target ? (ISCSI_KEY_TARGET_SENDS | ISCSI_KEY_TARGET_SENDS_LOGIN)
                                      : (ISCSI_KEY_INITIATOR_SENDS | ISCSI_KEY_INITIATOR_SENDS_LOGIN);
        // The row must allow both this stage and this sender. A failure here marks the key for a
        // reject answer and returns no error, so the rest of the text can still be handled.
        if ((row_flags & stage_bit) == 0 || (row_flags & sender) == 0) {
            entry->flags |= ISCSI_ANSWER_REJECT;
        }
    } else if (stage >= ISCSI_STAGE_FULL_FEATURE) {
        ULONG sender = peer_is_target ? (ISCSI_KEY_TARGET_SENDS | ISCSI_KEY_TARGET_SENDS_TEXT)
                                      : (ISCSI_KEY_INITIATOR_SENDS | ISCSI_KEY_INITIATOR_SENDS_TEXT);
        if ((row_flags & ISCSI_KEY_FULL_FEATURE) == 0 || (row_flags & sender) == 0) {
            entry->flags |= ISCSI_ANSWER_REJECT;
        }
    } else if (stage == ISCSI_STAGE_CONFIG) {
        // In the configuration stage the test is against our own node type, not the peer's, and a
        // mismatch is an error because there is nobody to send an answer to.
        if (role == ISCSI_ROLE_INITIATOR && (row_flags & ISCSI_KEY_INITIATOR_NODE) == 0) {
            iscsi_text_append(err, err_len, "%s: unexpected initiator key.\n", entry->name);
            return ISCSI_ERR_REFUSED;
        }
        if (role == ISCSI_ROLE_TARGET && (row_flags & ISCSI_KEY_TARGET_NODE) == 0) {
            iscsi_text_append(err, err_len, "%s: unexpected target key.\n", entry->name);
            return ISCSI_ERR_REFUSED;
        }
    }
    // Also true when the reject came in with the pair's flags. Values from earlier arrivals are
    // dropped, so a rejected key has none left to use.
    if ((entry->flags & ISCSI_ANSWER_REJECT) != 0) {
        iscsi_kvp_free_values(entry);
    }
    return 0;
}

int iscsi_kvp_value_check(const iscsi_value* values, const iscsi_key_def* row, char* err, ULONG err_len) {
    if (row == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    int rc = 0;
    for (const iscsi_value* v = values; v != nullptr; v = v->next) {
        // At most five numbers of a value are checked, even if the count claims more. Both limits
        // are inclusive, and the loop keeps going after a failure so that each bad number gets its
        // own message.
        ULONG count = v->number_count < 5 ? v->number_count : 5;
        for (ULONG i = 0; i < count; i++) {
            ULONG n = v->numbers[i];
            if ((row->flags & ISCSI_KEY_CHECK_MIN) != 0 && n < row->minimum) {
                iscsi_text_append(err, err_len, "%s ERR: %u < min %u.\n", row->name, n, row->minimum);
                rc = ISCSI_ERR_REFUSED;
            }
            if ((row->flags & ISCSI_KEY_CHECK_MAX) != 0 && n > row->maximum) {
                iscsi_text_append(err, err_len, "%s ERR: %u > max %u.\n", row->name, n, row->maximum);
                rc = ISCSI_ERR_REFUSED;
            }
        }
    }
    return rc;
}

// Frees what a decoded value holds: its own strings and buffers and any nodes a handler
// chained behind it.
static void discard_decoded(iscsi_value* value, const char* name) {
    // The head lives on the caller's stack, so its contents are released but the struct itself
    // must not be freed.
    iscsi_value_free(value->next, name);
    value->next = nullptr;
    iscsi_value_release_contents(value);
}

// Decode, accept and range-check one value text; on success the value (and any chain the
// handler built) is appended to the entry with the group number. Returns 0, the handler's
// error, or 1 when only the range check failed.
static int decode_one(iscsi_kvp* entry, char* text, LONG group, char* err, ULONG err_len) {
    const iscsi_key_def* row = entry->row;
    // Starts out zeroed so that a handler failing halfway leaves null pointers, not garbage, for
    // discard_decoded.
    iscsi_value decoded = {};
    if (row->decode != nullptr) {
        int rc = row->decode(1, text, &decoded, err, err_len);
        if (rc < 0) {
            discard_decoded(&decoded, entry->name);
            return rc;
        }
    }
    if (row->accept != nullptr) {
        int rc = row->accept(entry, &decoded, err, err_len);
        if (rc < 0) {
            discard_decoded(&decoded, entry->name);
            return rc;
        }
    }
    if (iscsi_kvp_value_check(&decoded, row, err, err_len) < 0) {
        discard_decoded(&decoded, entry->name);
        // A positive code keeps a range failure apart from the negative handler errors.
        // iscsi_kvp_decode_buffer turns it into a reject answer for a single value and drops just
        // that element for a list.
        return 1;
    }
    iscsi_value* node = iscsi_value_alloc();
    if (node == nullptr) {
        discard_decoded(&decoded, entry->name);
        return ISCSI_ERR_NO_MEMORY;
    }
    *node = decoded;
    // The struct copy above handed the strings and the chain over to the heap node, so decoded
    // must not be discarded from here on. Chained nodes get the same group because they came from
    // one text.
    for (iscsi_value* v = node; v != nullptr; v = v->next) {
        v->group = group;
    }
    iscsi_value_list_append(&entry->values, node);
    return 0;
}

int iscsi_kvp_decode_buffer(int from_peer, ULONG role, ULONG stage, iscsi_kvp* entry, char* text, char* err,
                            ULONG err_len) {
    UNREFERENCED_PARAMETER(from_peer);
    if (entry == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // The group is the count before this arrival: 0 for the first occurrence of the key, 1 for the
    // second. Elements of one list share it, and writing uses it to give each occurrence its own
    // key again.
    LONG group = static_cast<LONG>(entry->received_count);
    entry->received_count++;
    int rc = iscsi_kvp_rcv_check(entry, stage, role, err, err_len);
    if (rc < 0) {
        return rc;
    }
    // The flag may come from the peer's keyword or from the check just made. This test must
    // precede the null test below, because a lone keyword arrives with null text.
    if ((entry->flags & ISCSI_ANSWER_MASK) != 0) {
        return stage != ISCSI_STAGE_CONFIG ? 0 : ISCSI_ERR_REFUSED;
    }
    if (text == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (entry->row->type != ISCSI_VALUE_LIST) {
        rc = decode_one(entry, text, group, err, err_len);
        if (rc == 1) {
            if (stage == ISCSI_STAGE_CONFIG) {
                return ISCSI_ERR_REFUSED;
            }
            // An out-of-range value ends in a reject answer, not in an error, so negotiation
            // continues. Values from earlier arrivals go too.
            entry->flags |= ISCSI_ANSWER_REJECT;
            iscsi_kvp_free_values(entry);
            return 0;
        }
        return rc;
    }
    // A list: every element that decodes and passes counts; the others are dropped with
    // their messages.
    ULONG accepted = 0;
    char* item = text;
    for (;;) {
        // Commas become NULs just while their element is decoded and are put back afterwards, so
        // the text ends up as it was. Empty elements are skipped: "a,,b" offers two values to the
        // decoder.
        char* comma = strchr(item, ',');
        if (comma != nullptr) {
            *comma = '\0';
        }
        if (item[0] != '\0') {
            rc = decode_one(entry, item, group, err, err_len);
            if (rc == 0) {
                // Of the failures, just the lack of memory ends the loop, since it says nothing
                // about the element. Elements already accepted stay in the entry.
                accepted++;
            } else if (rc == ISCSI_ERR_NO_MEMORY) {
                if (comma != nullptr) {
                    *comma = ',';
                }
                return rc;
            }
        }
        if (comma == nullptr) {
            break;
        }
        *comma = ',';
        item = comma + 1;
    }
    // Reached for an empty text or one made of commas as well as for a list whose elements all
    // failed.
    if (accepted == 0) {
        iscsi_text_append(err, err_len, "%s, ERR! NO valid value found.\n", entry->name);
        return ISCSI_ERR_REFUSED;
    }
    return 0;
}

int iscsi_kvp_decode_string_pair(ULONG role, ULONG stage, iscsi_kvp* entry, iscsi_string_pair* pair, char* err,
                                 ULONG err_len) {
    if (entry == nullptr || pair == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (entry->row == nullptr) {
        return ISCSI_ERR_REFUSED;
    }
    entry->pair_id = pair->id;
    // The flags must be in place before decoding, as the receive check reads the empty-value and
    // answer bits from the entry.
    entry->flags |= pair->flags;
    if (pair->first.value == nullptr) {
        // An answer keyword alone: it still counts as one occurrence of the key.
        return iscsi_kvp_decode_buffer(1, role, stage, entry, nullptr, err, err_len);
    }
    // Each chained value counts as one arrival. A non-repeatable key sent twice during login
    // decodes its first value, then fails on the second with a count of 2.
    for (iscsi_string_pair_value* v = &pair->first; v != nullptr; v = v->next) {
        int rc = iscsi_kvp_decode_buffer(1, role, stage, entry, v->value, err, err_len);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

int iscsi_kvlist_decode_string_pairq(ULONG stage, ULONG role, ULONG n, iscsi_kvp* list, iscsi_string_pairq* queue,
                                     char* err, ULONG err_len) {
    if (list == nullptr || queue == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    int decoded = 0;
    for (ULONG i = 0; i < n; i++) {
        if (list[i].name == nullptr) {
            continue;
        }
        // Keys are handled in list order, not in the order they were sent. The result counts the
        // pairs matched without an error, including those that ended up rejected.
        iscsi_string_pair* pair = iscsi_string_pair_find(queue, list[i].name);
        if (pair == nullptr) {
            continue;
        }
        int rc = iscsi_kvp_decode_string_pair(role, stage, &list[i], pair, err, err_len);
        // The pair leaves the queue whether or not decoding worked, so what remains was never
        // matched or never reached.
        pairq_unlink(queue, pair);
        iscsi_string_pair_free(pair);
        if (rc < 0) {
            return rc;
        }
        decoded++;
    }
    return decoded;
}

// ---------------------------------------------------------------------------
// Negotiation.

int iscsi_kvp_merge(iscsi_kvp* from, iscsi_kvp* to) {
    if (from == nullptr || to == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    if (from->values == nullptr || (from->flags & ISCSI_ANSWER_MASK) != 0) {
        return 0;
    }
    if (to->values != nullptr && to->received_count == 0) {
        // Values never received are our defaults: the peer's replace them.
        iscsi_kvp_free_values(to);
    }
    // Ownership moves with the chain. Clearing the source below keeps the same values from being
    // freed twice, and its zeroed count keeps these arrivals from being added again.
    iscsi_value_list_append(&to->values, from->values);
    to->received_count += from->received_count;
    from->values = nullptr;
    from->received_count = 0;
    return 0;
}

int iscsi_kvlist_merge(int with_flags, ULONG n, iscsi_kvp* received, iscsi_kvp* ours) {
    if (received == nullptr || ours == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (ULONG i = 0; i < n; i++) {
        bool has_values = received[i].values != nullptr && (received[i].flags & ISCSI_ANSWER_MASK) == 0;
        // Flags always travel with values. An entry without usable values, such as one holding
        // just an answer keyword, passes its flags on when with_flags is set.
        if (with_flags || has_values) {
            ours[i].flags |= received[i].flags;
        }
        if (has_values) {
            int rc = iscsi_kvp_merge(&received[i], &ours[i]);
            if (rc < 0) {
                return rc;
            }
        }
    }
    return 0;
}

int iscsi_kvlist_check(ULONG n, iscsi_kvp* ours, iscsi_kvp* theirs, ULONG session_type) {
    if (ours == nullptr || theirs == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    for (ULONG i = 0; i < n; i++) {
        const iscsi_key_def* row = ours[i].row;
        // A check compares both sides, so it is skipped when either has no value, for instance
        // because the key was rejected or never sent.
        if (row == nullptr || row->check == nullptr || ours[i].values == nullptr || theirs[i].values == nullptr) {
            continue;
        }
        if (session_type == ISCSI_SESSION_TYPE_DISCOVERY && (row->flags & ISCSI_KEY_LEADING_ONLY) != 0) {
            continue;
        }
        int rc = row->check(&ours[i], &theirs[i]);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Writing text.

// The first value of each group, in chain order.
static iscsi_value* next_group(iscsi_value* v) {
    // The argument must not be null. For groups 0, 0, 1 a call on the first node returns the
    // third. Only neighbours are compared, so the values of a group must be adjacent in the chain.
    LONG group = v->group;
    while (v != nullptr && v->group == group) {
        v = v->next;
    }
    return v;
}

int iscsi_kvp_size(iscsi_kvp* entry) {
    if (entry == nullptr || entry->name == nullptr) {
        return 0;
    }
    int name_len = static_cast<int>(strlen(entry->name));
    // An answer keyword takes precedence over values here and in iscsi_kvp_to_text; the two must
    // agree for the size to fit the text.
    if ((entry->flags & ISCSI_ANSWER_MASK) != 0) {
        return name_len + kv_size_answer_keyword(entry->flags) + 2;
    }
    const iscsi_key_def* row = entry->row;
    if (entry->values == nullptr || row == nullptr || row->size == nullptr) {
        return 0;
    }
    int size = name_len + 1;
    if ((row->flags & ISCSI_KEY_REPEATABLE) != 0) {
        bool first = true;
        for (iscsi_value* v = entry->values; v != nullptr; v = next_group(v)) {
            int rc = row->size(v);
            if (rc < 0) {
                return rc;
            }
            // Later groups repeat the name, "=" and the closing byte. With a 13-character name and
            // two values of 10 and 12 bytes, the total is 14 + 10 + 12 + 15 + 1 = 52.
            size += rc + (first ? 0 : name_len + 2);
            first = false;
        }
    } else {
        for (iscsi_value* v = entry->values; v != nullptr; v = v->next) {
            int rc = row->size(v);
            if (rc < 0) {
                return rc;
            }
            // One byte is added per element although the last has no comma after it, so the size
            // of a list is an upper bound, not the exact length.
            size += rc + (row->type == ISCSI_VALUE_LIST ? 1 : 0);
        }
    }
    return size + 1;
}

int iscsi_kvlist_size(ULONG n, iscsi_kvp* list) {
    if (list == nullptr) {
        return 0;
    }
    int size = 0;
    for (ULONG i = 0; i < n; i++) {
        // Matches what iscsi_kvlist_to_text writes when it selects by entry flags with
        // ISCSI_KVP_SEND as the mask.
        if ((list[i].flags & ISCSI_KVP_SEND) == 0) {
            continue;
        }
        int rc = iscsi_kvp_size(&list[i]);
        if (rc < 0) {
            return rc;
        }
        size += rc;
    }
    return size;
}

namespace {

// Bounded writer over the free part of a text buffer.
struct text_cursor {
    char* out;
    ULONG room;
    ULONG written;
    // Once set, later writes do nothing, so a caller can chain them and test for failure once at
    // the end.
    bool overflow;

    void put(const char* text, size_t len) {
        // A piece is written whole or not at all. written never exceeds room, which keeps the
        // subtraction from wrapping.
        if (overflow || len > room - written) {
            overflow = true;
            return;
        }
        memcpy(out + written, text, len);
        written += static_cast<ULONG>(len);
    }
    void put_char(char c) {
        if (c != ISCSI_KV_NO_AFFIX) {
            put(&c, 1);
        }
    }
    void put_value(const iscsi_key_def* row, iscsi_value* v, int* error) {
        if (overflow) {
            return;
        }
        // The encoder writes straight into the buffer and must return no more than the room it was
        // given. Its failure also sets overflow to stop further output, while the error code tells
        // it apart from a full buffer.
        int rc = row->encode(out + written, room - written, v);
        if (rc < 0) {
            *error = rc;
            overflow = true;
            return;
        }
        written += static_cast<ULONG>(rc);
    }
};

}  // namespace

int iscsi_kvp_to_text(ULONG space, char* buffer, iscsi_kvp* entry, char prefix, char suffix, int mark_sent) {
    if (space == 0 || buffer == nullptr || entry == nullptr) {
        return ISCSI_ERR_MISSING;
    }
    // Output is appended after the text already in the buffer, so the buffer must hold a NUL at
    // the point where writing should begin.
    size_t used = strnlen(buffer, space);
    text_cursor cursor = {buffer + used, static_cast<ULONG>(space - used), 0, false};
    int error = ISCSI_ERR_NO_MEMORY;
    const iscsi_key_def* row = entry->row;
    size_t name_len = entry->name == nullptr ? 0 : strlen(entry->name);
    bool keyword = (entry->flags & ISCSI_ANSWER_MASK) != 0;
    if (keyword) {
        const char* word = kv_answer_keyword(entry->flags);
        cursor.put_char(prefix);
        cursor.put(entry->name, name_len);
        cursor.put("=", 1);
        cursor.put(word, strlen(word));
    } else {
        if (entry->values == nullptr || row == nullptr || row->encode == nullptr) {
            // Nothing to write is a success of length 0. It returns before the flags are touched,
            // so a pending send stays pending.
            return 0;
        }
        if ((row->flags & ISCSI_KEY_REPEATABLE) != 0) {
            for (iscsi_value* v = entry->values; v != nullptr; v = next_group(v)) {
                // The suffix closes the previous group here and the last one after the loop, so
                // each group comes out as a complete prefix, key, value and suffix.
                if (v != entry->values) {
                    cursor.put_char(suffix);
                }
                cursor.put_char(prefix);
                cursor.put(entry->name, name_len);
                cursor.put("=", 1);
                cursor.put_value(row, v, &error);
            }
        } else {
            cursor.put_char(prefix);
            cursor.put(entry->name, name_len);
            cursor.put("=", 1);
            if (row->type == ISCSI_VALUE_LIST) {
                for (iscsi_value* v = entry->values; v != nullptr; v = v->next) {
                    if (v != entry->values) {
                        cursor.put(",", 1);
                    }
                    cursor.put_value(row, v, &error);
                }
            } else {
                cursor.put_value(row, entry->values, &error);
            }
        }
    }
    cursor.put_char(suffix);
    if (cursor.overflow) {
        // Leave the buffer's text as it was.
        if (cursor.room > 0) {
            cursor.out[0] = '\0';
        }
        return error;
    }
    // This NUL is for readers of the buffer and is not part of the returned length. A NUL suffix
    // has already been written and counted, so no second one is needed.
    if (cursor.written < cursor.room && suffix != '\0') {
        cursor.out[cursor.written] = '\0';
    }
    if (mark_sent) {
        if (keyword) {
            // Sending the answer settles one arrival: the keyword is cleared and the count goes
            // down, so a key received once and answered may arrive again without looking like a
            // repeat.
            entry->flags &= ~(ISCSI_ANSWER_MASK | ISCSI_KVP_SEND);
            if (entry->received_count > 0) {
                entry->received_count--;
            }
        } else {
            entry->flags &= ~ISCSI_KVP_SEND;
            entry->flags |= ISCSI_KVP_SENT;
        }
    }
    // Applies after any successful write, even without mark_sent. Size the entry before writing
    // it, since its values are gone afterwards.
    if ((entry->flags & ISCSI_KVP_FREE_AFTER_SEND) != 0) {
        iscsi_kvp_free_values(entry);
        entry->flags &= ~ISCSI_KVP_FREE_AFTER_SEND;
    }
    return static_cast<int>(cursor.written);
}

int iscsi_kvlist_to_text(ULONG n, iscsi_kvp* list, int by_row, ULONG mask, char prefix, char suffix, char* buffer,
                         ULONG space, int mark_sent) {
    if (list == nullptr || buffer == nullptr || space == 0) {
        return ISCSI_ERR_MISSING;
    }
    ULONG pos = 0;
    for (ULONG i = 0; i < n; i++) {
        bool selected = by_row ? (list[i].row != nullptr && (list[i].row->flags & mask) != 0)
                               : (list[i].flags & mask) != 0;
        if (!selected) {
            continue;
        }
        // Tested here because zero space would make iscsi_kvp_to_text report a missing argument
        // instead of a full buffer.
        if (pos >= space) {
            return ISCSI_ERR_NO_MEMORY;
        }
        // Without this NUL, stale bytes in the buffer would be taken for existing text and the
        // entry would be written behind them.
        buffer[pos] = '\0';
        int rc = iscsi_kvp_to_text(space - pos, buffer + pos, &list[i], prefix, suffix, mark_sent);
        // Entries written before the failure keep the flag changes and freed values of a completed
        // write.
        if (rc < 0) {
            return rc;
        }
        pos += static_cast<ULONG>(rc);
    }
    return static_cast<int>(pos);
}

// Fits the decode slot of a table row. decode_one then continues with a zeroed value, so the
// accept handler and the range check see no numbers.
int kv_noop(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len) {
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(text);
    UNREFERENCED_PARAMETER(value);
    UNREFERENCED_PARAMETER(msg);
    UNREFERENCED_PARAMETER(msg_len);
    return 0;
}
