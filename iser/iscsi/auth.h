// Authentication of the iSCSI library: the per-node policy, the per-session and
// per-connection state, the authentication method table, AuthMethod negotiation and the
// security-stage step that the login state machine calls.
#pragma once

#include "iscsi/key_list.h"

struct iscsi_session;
struct iscsi_connection;

// Method indexes: the AuthMethod choice index and the row of the method table.
constexpr ULONG ISCSI_AUTH_METHOD_NONE = 0;
constexpr ULONG ISCSI_AUTH_METHOD_CHAP = 1;
constexpr ULONG ISCSI_AUTH_METHOD_COUNT = 2;

// iscsi_auth_node flags.
constexpr ULONG ISCSI_AUTH_NONE_ONLY = 0x1;  // None is the only allowed method
constexpr ULONG ISCSI_AUTH_REQUIRED = 0x2;   // authentication is required

// Progress of a connection's authentication.
constexpr UCHAR ISCSI_AUTH_CHOOSING = 0;
constexpr UCHAR ISCSI_AUTH_RUNNING = 1;
constexpr UCHAR ISCSI_AUTH_DONE = 2;

struct iscsi_auth_node {
    ULONG flags;
    ULONG role;    // ISCSI_ROLE_INITIATOR or ISCSI_ROLE_TARGET
    ULONG forced;  // 1 when None is not allowed
    ULONG allowed[ISCSI_AUTH_METHOD_COUNT];      // bit 0: the method may be used
    void* node_data[ISCSI_AUTH_METHOD_COUNT];    // the method's node configuration (CHAP: chap_node)
};

struct iscsi_auth_session {
    ULONG state;  // 1 once created
    iscsi_auth_node* node;
    void* session_data[ISCSI_AUTH_METHOD_COUNT];
};

struct iscsi_auth_connection {
    UCHAR progress;  // ISCSI_AUTH_CHOOSING, _RUNNING or _DONE
    UCHAR method;    // chosen method index
    ULONG key_count; // entries of the method's key list
    iscsi_auth_session* session;
    void* connection_data;
    iscsi_kvp* keys;  // the method's protocol keys (CHAP: CHAP_A, CHAP_N, CHAP_R, CHAP_I, CHAP_C)
};

// One row of the authentication method table.
struct iscsi_auth_method {
    char name[12];
    ULONG config_key_count;
    ULONG protocol_key_count;
    const iscsi_key_def* config_keys;
    const iscsi_key_def* protocol_keys;
    void (*node_free)(void* node_data);
    void (*session_free)(void* session_data);
    void (*connection_free)(void* connection_data);
    int (*config_display)(iscsi_auth_node* auth, ULONG what, char* text, ULONG length);
    int (*config_size)(iscsi_auth_node* auth, ULONG what);
    int (*node_config)(iscsi_auth_node* auth, iscsi_kvp* list, char* msg, ULONG msg_len);
    int (*config_add)(iscsi_auth_node* auth, iscsi_kvp* entry, ULONG index);
    int (*config_remove)(iscsi_auth_node* auth, iscsi_kvp* entry, ULONG index, char* msg, ULONG msg_len);
    int (*connection_step)(iscsi_auth_connection* auth);
};

// Index 0 "None", index 1 "CHAP" (defined with CHAP).
extern const iscsi_auth_method iscsi_auth_method_table[ISCSI_AUTH_METHOD_COUNT];

// ---------------------------------------------------------------------------
// Records. Null when the allocation fails. The free calls hand each per-method pointer
// to the method's free handler (or free it) and then free the record.

iscsi_auth_node* iscsi_auth_node_alloc(ULONG role);
iscsi_auth_session* iscsi_auth_session_alloc(iscsi_auth_node* node);
iscsi_auth_connection* iscsi_auth_connection_alloc(iscsi_auth_session* session);
void iscsi_auth_node_free(iscsi_auth_node* node);
void iscsi_auth_session_free(iscsi_auth_session* session);
void iscsi_auth_connection_free(iscsi_auth_connection* connection);

// ---------------------------------------------------------------------------
// Policy.

// Sets the allowed methods from an AuthMethod entry; -26 when it holds no value.
int iscsi_auth_method_setup(iscsi_auth_node* node, iscsi_kvp* auth_method);
// An AuthMethod entry without values gets CHAP, then None. 0 or -22.
int iscsi_auth_method_values(iscsi_kvp* auth_method);
// Decodes the methods' configuration keys from a node's configuration pairs and hands
// them to the methods (CHAP: chap_node_alloc). The first error is returned.
int iscsi_auth_config_decode(iscsi_auth_node* node, iscsi_string_pairq* pairs, char* err, ULONG err_len);

// ---------------------------------------------------------------------------
// The security-stage step on explicit state: the session's and the connection's
// authentication state (created here on first use), the connection's key list (its
// AuthMethod entry is the offer, and after the login merged the peer's answer, the
// answer), and the connection's state as decode stage. 0 or positive to go on, negative
// to fail the login; *may_transit is set when the stage may be left.
int iscsi_auth_step(iscsi_auth_session** session_auth, iscsi_auth_connection** connection_auth,
                    iscsi_kvp* connection_keys, ULONG stage, iscsi_auth_node* node, iscsi_string_pairq* pairs,
                    int* may_transit);
// With a connection state: true when its progress is done. Without one: an initiator is
// done when None is the only allowed method, a target when authentication is not forced.
bool iscsi_auth_is_done(const iscsi_auth_connection* connection_auth, const iscsi_auth_node* node);
// Length of, and text of, the method keys flagged to be sent (NUL after each item); the
// written entries are marked sent. 0 without a method key list.
int iscsi_auth_keys_size(iscsi_auth_connection* connection_auth);
int iscsi_auth_keys_to_text(iscsi_auth_connection* connection_auth, char* buffer, ULONG space);

// The same on a connection record.
int iscsi_auth_connection_process(iscsi_connection* connection, iscsi_auth_node* node, iscsi_string_pairq* pairs,
                                  int* may_transit);
bool iscsi_auth_connection_done(iscsi_connection* connection, iscsi_auth_node* node);
int iscsi_auth_connection_size(iscsi_connection* connection);
int iscsi_auth_connection_to_text(iscsi_connection* connection, char* buffer, ULONG space);

// ---------------------------------------------------------------------------
// AuthMethod handlers (slots of the connection key table's AuthMethod row).

int kv_decode_auth_method(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_auth_method(char* out, ULONG space, iscsi_value* value);
int kv_size_auth_method(iscsi_value* value);
