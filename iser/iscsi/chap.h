// CHAP authentication (RFC 1994 responses over the identifier, the secret and the
// challenge, with MD5 or SHA-1): the method's key rows, a node's CHAP configuration and
// the two sides of the exchange.
#pragma once

#include "iscsi/auth.h"
#include "iscsi/md5.h"
#include "iscsi/sha1.h"

// Protocol keys of a connection's CHAP key list, in table order.
enum : ULONG {
    CHAP_KEY_A = 0,
    CHAP_KEY_N = 1,
    CHAP_KEY_R = 2,
    CHAP_KEY_I = 3,
    CHAP_KEY_C = 4,
    CHAP_KEY_COUNT = 5,
};

// Configuration keys of a node, in table order.
enum : ULONG {
    CHAP_CONFIG_TARGET = 0,      // Auth_CHAP_Target
    CHAP_CONFIG_INITIATOR = 1,   // Auth_CHAP_Initiator
    CHAP_CONFIG_CHALLENGE_LENGTH = 2,
    CHAP_CONFIG_POLICY = 3,
    CHAP_CONFIG_KEY_COUNT = 4,
};

extern const iscsi_key_def chap_key_table[CHAP_KEY_COUNT];
extern const iscsi_key_def chap_config_key_table[CHAP_CONFIG_KEY_COUNT];

// Algorithms as values (CHAP_A text 5 and 7) and response lengths.
constexpr ULONG CHAP_ALGORITHM_MD5 = 1;
constexpr ULONG CHAP_ALGORITHM_SHA1 = 2;
constexpr ULONG CHAP_RESPONSE_MAX = SHA1_DIGEST_LENGTH;

constexpr ULONG CHAP_POLICY_ONEWAY = 1;
constexpr ULONG CHAP_POLICY_MUTUAL = 2;

constexpr ULONG CHAP_NAME_MIN = 1;
constexpr ULONG CHAP_NAME_MAX = 255;
constexpr ULONG CHAP_SECRET_MIN = 6;
constexpr ULONG CHAP_SECRET_MAX = 255;
constexpr ULONG CHAP_CHALLENGE_MIN = 16;
constexpr ULONG CHAP_CHALLENGE_MAX = 1024;

// Connection steps.
constexpr ULONG CHAP_STEP_START = 0;
constexpr ULONG CHAP_STEP_CHALLENGED = 1;
constexpr ULONG CHAP_STEP_RESPONDED = 2;
constexpr ULONG CHAP_STEP_DONE = 3;

struct chap_pair {
    chap_pair* next;
    char name[CHAP_NAME_MAX + 1];
    char secret[CHAP_SECRET_MAX + 1];
};
static_assert(offsetof(chap_pair, name) == 8);
static_assert(offsetof(chap_pair, secret) == 264);
static_assert(sizeof(chap_pair) == 520);

struct chap_pairq {
    os_spinlock* lock;
    LONG count;
    chap_pair* head;
    chap_pair* tail;
    os_spinlock lock_storage;
};

// A node's CHAP configuration. The local queue holds the node's own name and secret,
// the peer queue the names and secrets expected from the other side.
struct chap_node {
    ULONG policy;
    ULONG challenge_length;
    chap_pairq* local;
    chap_pairq* peer;
    chap_pairq local_queue;
    chap_pairq peer_queue;
};

struct chap_session {
    chap_node* node;
    iscsi_value* issued_ids;           // CHAP_I this session sent
    iscsi_value* issued_challenges;    // CHAP_C this session sent
    iscsi_value* received_challenges;  // CHAP_C received from initiators
};

struct chap_connection {
    ULONG step;
    UCHAR id;         // identifier of the challenge this side issued
    UCHAR algorithm;
    UCHAR policy;
    UCHAR challenge[CHAP_CHALLENGE_MAX];
    ULONG challenge_length;
    chap_session* session;
};

// ---------------------------------------------------------------------------
// Key handlers.

int kv_decode_chap_algorithm(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_encode_chap_algorithm(char* out, ULONG space, iscsi_value* value);
int kv_size_chap_algorithm(iscsi_value* value);
int kv_decode_chap_name(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_decode_chap_challenge(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_decode_chap_pair(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_accept_chap_pair(iscsi_kvp* entry, iscsi_value* value, char* msg, ULONG msg_len);
int kv_decode_chap_challenge_length(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);
int kv_decode_chap_policy(int context, char* text, iscsi_value* value, char* msg, ULONG msg_len);

// ---------------------------------------------------------------------------
// Pair queues. Secrets are wiped when a pair is freed.

void chap_pairq_init(chap_pairq* queue);
// One pair per value node (string 0 the name, string 1 the secret). -22 out of memory,
// -33 a null queue with values, -26 a name or secret outside its length bounds.
int chap_add_pairq(chap_pairq* queue, iscsi_value* values);
void chap_empty_pairq(chap_pairq* queue);
chap_pair* chap_pairq_find_by_name(chap_pairq* queue, const char* name);
chap_pair* chap_pairq_find(chap_pairq* queue, const char* name, const char* secret);
chap_pair* chap_pairq_find_by_secret(chap_pairq* queue, const char* secret);

// ---------------------------------------------------------------------------
// Method handlers.

int chap_node_alloc(iscsi_auth_node* auth, iscsi_kvp* config, char* msg, ULONG msg_len);
void chap_node_free(void* node);
void chap_session_free(void* session);
int chap_node_config_add(iscsi_auth_node* auth, iscsi_kvp* entry, ULONG index);
int chap_node_config_remove(iscsi_auth_node* auth, iscsi_kvp* entry, ULONG index, char* msg, ULONG msg_len);
int chap_node_config_display(iscsi_auth_node* auth, ULONG what, char* text, ULONG length);
int chap_node_config_size(iscsi_auth_node* auth, ULONG what);
int chap_connection_process(iscsi_auth_connection* auth);

// Response of algorithm 1 (MD5) or 2 (SHA-1) over id, secret and challenge; returns its
// length, or -26 for another algorithm.
int chap_compute_response(ULONG algorithm, UCHAR id, const char* secret, ULONG secret_length,
                          const UCHAR* challenge, ULONG challenge_length, UCHAR response[CHAP_RESPONSE_MAX]);
