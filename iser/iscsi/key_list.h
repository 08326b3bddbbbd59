// Key-value lists and text pairs: iSCSI text (NUL-separated key=value items) split into
// string pairs, pairs decoded into typed key lists through their table rows, negotiated
// values merged and checked, and list entries written back as text.
#pragma once

#include "iscsi/key_def.h"
#include "iscsi/os.h"

// Stages of a decode: configuration text, the two login stages, full-feature text.
constexpr ULONG ISCSI_STAGE_CONFIG = 0;
constexpr ULONG ISCSI_STAGE_SECURITY = 4;
constexpr ULONG ISCSI_STAGE_OPERATIONAL = 5;
constexpr ULONG ISCSI_STAGE_FULL_FEATURE = 6;

// Session types as the SessionType key holds them.
constexpr ULONG ISCSI_SESSION_TYPE_DISCOVERY = 0;
constexpr ULONG ISCSI_SESSION_TYPE_NORMAL = 2;

// Entry flags (the answer bits are ISCSI_ANSWER_*).
constexpr ULONG ISCSI_KVP_REPEATED = 0x020;
constexpr ULONG ISCSI_KVP_SEND = 0x040;
constexpr ULONG ISCSI_KVP_SENT = 0x080;
constexpr ULONG ISCSI_KVP_FREE_AFTER_SEND = 0x100;
constexpr ULONG ISCSI_KVP_NO_VALUE = 0x800;

// Prefix or suffix character meaning "none" for the text writers.
constexpr char ISCSI_KV_NO_AFFIX = 'Z';

// One entry of a key list, bound to the row of the same index.
struct iscsi_kvp {
    void* unused;
    const iscsi_key_def* row;
    const char* name;
    ULONG flags;
    ULONG received_count;  // occurrences received; each is one value group
    ULONG pair_id;         // position of the pair it was decoded from
    iscsi_value* values;
};
static_assert(offsetof(iscsi_kvp, row) == 8);
static_assert(offsetof(iscsi_kvp, flags) == 24);
static_assert(offsetof(iscsi_kvp, values) == 40);
static_assert(sizeof(iscsi_kvp) == 48);

// A value of a received pair; the first is embedded in the pair.
struct iscsi_string_pair_value {
    iscsi_string_pair_value* next;
    char* value;  // into the text buffer; null when the pair carried no value
};
static_assert(sizeof(iscsi_string_pair_value) == 16);

struct iscsi_string_pair {
    iscsi_string_pair* next;
    ULONG id;     // 1-based position of the key in the text
    ULONG flags;  // answer keyword bits; ISCSI_KVP_NO_VALUE when the value was empty
    LONG key_length;
    char* key;    // into the text buffer, which must outlive the queue
    iscsi_string_pair_value first;
};

struct iscsi_string_pairq {
    os_spinlock* lock;
    LONG count;
    iscsi_string_pair* head;
    iscsi_string_pair* tail;
    os_spinlock lock_storage;
};
static_assert(sizeof(iscsi_string_pairq) == 48);

// ---------------------------------------------------------------------------
// Lists.

iscsi_kvp* iscsi_kvlist_alloc(ULONG n, const iscsi_key_def* table);
void iscsi_kvlist_free(ULONG n, iscsi_kvp* list);
void iscsi_kvp_free(iscsi_kvp* entry);
// Frees an entry's values and clears the chain (the entry itself stays).
void iscsi_kvp_free_values(iscsi_kvp* entry);
int iscsi_kvlist_fill_defaults(ULONG n, iscsi_kvp* list);
int iscsi_kvp_default(iscsi_kvp* entry);
int iscsi_kvlist_copy(ULONG n, const iscsi_kvp* from, iscsi_kvp* to);

// ---------------------------------------------------------------------------
// String pairs.

void iscsi_string_pairq_init(iscsi_string_pairq* queue);
// Allocates and initialises a queue; iscsi_string_pairq_release empties and frees it.
iscsi_string_pairq* iscsi_string_pairq_alloc(void);
void iscsi_string_pairq_release(iscsi_string_pairq* queue);
// Splits `length` bytes of text (modified in place) into pairs appended to the queue.
int iscsi_kv_text_to_string_pairq(ULONG length, char* text, iscsi_string_pairq* queue, char* err, ULONG err_len);
iscsi_string_pair* iscsi_string_pair_find(iscsi_string_pairq* queue, const char* key);
void iscsi_string_pair_free(iscsi_string_pair* pair);
void iscsi_string_pairq_free(iscsi_string_pairq* queue);
// Answers every pair left in the queue with one keyword: "key=keyword" per pair, each
// followed by its NUL.
int iscsi_string_pairq_size(iscsi_string_pairq* queue, ULONG keyword_flags);
int iscsi_string_pairq_to_text(iscsi_string_pairq* queue, char* buffer, ULONG space, ULONG keyword_flags);

// ---------------------------------------------------------------------------
// Decoding.

int iscsi_kvlist_decode_string_pairq(ULONG stage, ULONG role, ULONG n, iscsi_kvp* list, iscsi_string_pairq* queue,
                                     char* err, ULONG err_len);
int iscsi_kvp_decode_string_pair(ULONG role, ULONG stage, iscsi_kvp* entry, iscsi_string_pair* pair, char* err,
                                 ULONG err_len);
int iscsi_kvp_decode_buffer(int from_peer, ULONG role, ULONG stage, iscsi_kvp* entry, char* text, char* err,
                            ULONG err_len);
int iscsi_kvp_rcv_check(iscsi_kvp* entry, ULONG stage, ULONG role, char* err, ULONG err_len);
int iscsi_kvp_value_check(const iscsi_value* values, const iscsi_key_def* row, char* err, ULONG err_len);

// ---------------------------------------------------------------------------
// Negotiation.

int iscsi_kvlist_merge(int with_flags, ULONG n, iscsi_kvp* received, iscsi_kvp* ours);
int iscsi_kvp_merge(iscsi_kvp* from, iscsi_kvp* to);
// Runs the rows' check handlers on (ours, theirs); leading-only keys are skipped in a
// Discovery session.
int iscsi_kvlist_check(ULONG n, iscsi_kvp* ours, iscsi_kvp* theirs, ULONG session_type);

// ---------------------------------------------------------------------------
// Writing text.

int iscsi_kvlist_size(ULONG n, iscsi_kvp* list);
int iscsi_kvp_size(iscsi_kvp* entry);
// Appends every entry selected by mask (against the row flags when by_row, else the
// entry flags); returns the characters added or the first error.
int iscsi_kvlist_to_text(ULONG n, iscsi_kvp* list, int by_row, ULONG mask, char prefix, char suffix, char* buffer,
                         ULONG space, int mark_sent);
// Appends one entry at the end of the text in buffer (space counts the whole buffer).
int iscsi_kvp_to_text(ULONG space, char* buffer, iscsi_kvp* entry, char prefix, char suffix, int mark_sent);

int kv_noop(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
