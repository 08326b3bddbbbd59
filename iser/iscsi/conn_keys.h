// Connection and session keys: the two key tables a login negotiates, their key-specific
// handlers, the checks of a node's configured keys, the application of negotiated values
// and initiator task tags.
#pragma once

#include "iscsi/key_list.h"

// Connection key table, in table order.
enum : ULONG {
    ISCSI_CONN_KEY_HEADER_DIGEST = 0,
    ISCSI_CONN_KEY_DATA_DIGEST = 1,
    ISCSI_CONN_KEY_SEND_TARGETS = 2,
    ISCSI_CONN_KEY_TARGET_NAME = 3,
    ISCSI_CONN_KEY_INITIATOR_NAME = 4,
    ISCSI_CONN_KEY_TARGET_ALIAS = 5,
    ISCSI_CONN_KEY_INITIATOR_ALIAS = 6,
    ISCSI_CONN_KEY_TARGET_ADDRESS = 7,
    ISCSI_CONN_KEY_TARGET_PORTAL_GROUP_TAG = 8,
    ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH = 9,
    ISCSI_CONN_KEY_OF_MARKER = 10,
    ISCSI_CONN_KEY_IF_MARKER = 11,
    ISCSI_CONN_KEY_IF_MARK_INT = 12,
    ISCSI_CONN_KEY_OF_MARK_INT = 13,
    ISCSI_CONN_KEY_AUTH_METHOD = 14,
    ISCSI_CONN_KEY_TARGET_RECV_DATA_SEGMENT_LENGTH = 15,
    ISCSI_CONN_KEY_INITIATOR_RECV_DATA_SEGMENT_LENGTH = 16,
    ISCSI_CONN_KEY_COUNT = 17,
};

// Session key table, in table order.
enum : ULONG {
    ISCSI_SESS_KEY_MAX_CONNECTIONS = 0,
    ISCSI_SESS_KEY_INITIAL_R2T = 1,
    ISCSI_SESS_KEY_MAX_OUTSTANDING_R2T = 2,
    ISCSI_SESS_KEY_IMMEDIATE_DATA = 3,
    ISCSI_SESS_KEY_FIRST_BURST_LENGTH = 4,
    ISCSI_SESS_KEY_MAX_BURST_LENGTH = 5,
    ISCSI_SESS_KEY_DEFAULT_TIME2WAIT = 6,
    ISCSI_SESS_KEY_DEFAULT_TIME2RETAIN = 7,
    ISCSI_SESS_KEY_DATA_PDU_IN_ORDER = 8,
    ISCSI_SESS_KEY_DATA_SEQUENCE_IN_ORDER = 9,
    ISCSI_SESS_KEY_ERROR_RECOVERY_LEVEL = 10,
    ISCSI_SESS_KEY_SESSION_TYPE = 11,
    ISCSI_SESS_KEY_RDMA_EXTENSIONS = 12,
    ISCSI_SESS_KEY_COUNT = 13,
};

extern const iscsi_key_def iscsi_connection_key_table[ISCSI_CONN_KEY_COUNT];
extern const iscsi_key_def iscsi_session_key_table[ISCSI_SESS_KEY_COUNT];

// Values of the key-specific handlers.
constexpr ULONG ISCSI_DIGEST_NONE = 1;
constexpr ULONG ISCSI_DIGEST_CRC32C = 2;
constexpr ULONG ISCSI_SEND_TARGETS_EMPTY = 1;
constexpr ULONG ISCSI_SEND_TARGETS_NAME = 2;
constexpr ULONG ISCSI_SEND_TARGETS_ALL = 3;

constexpr ULONG ISCSI_ALIAS_MAX = 255;

// The transport's buffer of 12288 bytes less 312 bytes of headers.
constexpr ULONG ISCSI_DATA_SEGMENT_LIMIT = 11976;

// ---------------------------------------------------------------------------
// Key-specific handlers.

int kv_decode_digest(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_digest(char* out, ULONG space, iscsi_value* value);
int kv_size_digest(iscsi_value* value);
int kv_compute_digest(iscsi_kvp* ours, iscsi_kvp* peer);

int kv_decode_send_targets(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_send_targets(char* out, ULONG space, iscsi_value* value);
int kv_size_send_targets(iscsi_value* value);

int kv_decode_name(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_decode_alias(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);

int kv_decode_target_address(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_target_address(char* out, ULONG space, iscsi_value* value);
int kv_size_target_address(iscsi_value* value);

int kv_compute_irrelevant(iscsi_kvp* ours, iscsi_kvp* peer);

int kv_decode_session_type(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_session_type(char* out, ULONG space, iscsi_value* value);
int kv_size_session_type(iscsi_value* value);

// ---------------------------------------------------------------------------
// Checks of a node's configured keys (when the node is added); -26 and a message on the
// first rule that fails.

int iscsi_connection_keys_validate(ULONG role, iscsi_kvp* keys, char* msg, ULONG msg_len);
int iscsi_session_keys_validate(iscsi_kvp* keys, char* msg, ULONG msg_len);

// ---------------------------------------------------------------------------
// Negotiated values as the connection and session records take them at the end of a
// login. The record-level calls below fill these from their records' fields, apply,
// and free the key lists.

struct iscsi_connection_key_settings {
    ULONG header_digest_size;      // 4 with CRC32C, else 0
    ULONG data_digest_size;
    ULONG target_portal_group_tag; // updated only when the key was negotiated
    BOOLEAN has_target_portal_group_tag;
    ULONG send_limit;              // data segment limits, lowered to the transport's buffer
    ULONG recv_limit;
    ULONG marker_word;             // all ones
};

// Session option bits.
constexpr ULONG ISCSI_SESSION_OPT_INITIAL_R2T = 0x01;
constexpr ULONG ISCSI_SESSION_OPT_IMMEDIATE_DATA = 0x02;
constexpr ULONG ISCSI_SESSION_OPT_DATA_PDU_IN_ORDER = 0x04;
constexpr ULONG ISCSI_SESSION_OPT_DATA_SEQUENCE_IN_ORDER = 0x08;
constexpr ULONG ISCSI_SESSION_OPT_NORMAL = 0x10;
constexpr ULONG ISCSI_SESSION_OPT_RDMA_EXTENSIONS = 0x40;

struct iscsi_session_key_settings {
    ULONG max_connections;
    ULONG max_outstanding_r2t;
    ULONG first_burst_length;
    ULONG max_burst_length;
    ULONG default_time2wait;
    ULONG default_time2retain;
    ULONG error_recovery_level;
    ULONG options;
};

// Apply the negotiated connection keys (17 entries) to the settings, which hold the
// connection's current limits on entry.
void iscsi_connection_keys_apply(const iscsi_kvp* keys, iscsi_connection_key_settings* settings);
// Apply the negotiated session keys (13 entries); a key without a value takes its default.
void iscsi_session_keys_apply(const iscsi_kvp* keys, iscsi_session_key_settings* settings);

struct iscsi_connection;
struct iscsi_session;

// Called by the login state machine when a login completes: each applies its record's
// negotiated keys and frees and detaches the key list. 0, or -33 without a record.
int iscsi_connection_keys_read_setting(iscsi_connection* connection);
int iscsi_session_keys_read_setting(iscsi_session* session);

// ---------------------------------------------------------------------------
// Initiator task tags: the next tag of a session's 32-bit counter. The counter wraps
// modulo 2^32 and never hands out 0xFFFFFFFF, the reserved tag.
constexpr ULONG ISCSI_RESERVED_TAG = 0xFFFFFFFF;
ULONG iscsi_task_tag_next(ULONG* counter);

// The first tag of a new session is 1. Freeing a tag has no effect: tags are a counter.
ULONG iscsi_session_task_tag_alloc(iscsi_session* session);
void iscsi_session_task_tag_free(iscsi_session* session, ULONG tag);
