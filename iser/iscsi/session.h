// Sessions and connections of the iSCSI library.
//
// TODO(sessions, connections and SCSI commands): only the fields and calls that nodes,
// authentication, the data buffer pool, the negotiated settings and task tags use exist
// so far; the records' remaining fields (queues, locks, sequence numbers, the endpoint
// halves), connection and command calls, and the complete session free come with that
// work.
#pragma once

#include "iscsi/key_list.h"

struct iscsi_node;
struct iscsi_initiator_target;
struct iscsi_sglist_buffer_pool;
struct iscsi_auth_node;
struct iscsi_auth_session;
struct iscsi_auth_connection;
struct iscsi_connection;

// Session flag bits.
constexpr ULONG ISCSI_SESSION_DRIVER_FLAG0 = 0x01;
constexpr ULONG ISCSI_SESSION_LOGGED_IN = 0x08;
constexpr ULONG ISCSI_SESSION_CLOSING = 0x10;
constexpr ULONG ISCSI_SESSION_NO_NEW_CONNECTION = 0x40;
constexpr ULONG ISCSI_SESSION_TARGET_DETACHED = 0x80;

struct iscsi_session {
    os_spinlock* lock;
    iscsi_sglist_buffer_pool* sglist_buffer_pool;  // filled by the driver
    void* adapter;                                 // the driver's adapter extension
    iscsi_session* next;                           // in the node's session list
    iscsi_node* node;
    iscsi_kvp* keys;                               // session key list, present during login
    ULONG flags;
    iscsi_auth_node* auth_policy;                  // built by the driver for the login
    iscsi_auth_session* auth;
    iscsi_initiator_target* target;
    ULONG target_portal_group_tag;

    // Negotiated at login (iscsi_session_keys_read_setting).
    ULONG max_connections;
    ULONG max_outstanding_r2t;
    ULONG first_burst_length;  // never above max_burst_length, a multiple of 4
    ULONG max_burst_length;
    ULONG default_time2wait;
    ULONG default_time2retain;
    ULONG error_recovery_level;
    UCHAR options;  // ISCSI_SESSION_OPT_*

    // Initiator task tags; the counter also numbers the non-SCSI requests.
    ULONG tag_counter;
    ULONG tags_outstanding;
    ULONG tag_limit;   // all ones
    void* tag_layout;  // no layout record in this system

    os_spinlock lock_storage;
};

// Connection flag bits.
constexpr ULONG ISCSI_CONNECTION_INITIATOR = 0x01;
constexpr ULONG ISCSI_CONNECTION_CLOSING = 0x10;

struct iscsi_connection {
    iscsi_socket* socket;
    iscsi_session* session;
    ULONG flags;
    UCHAR state;  // 4 security, 5 operational, 6 full feature phase
    UCHAR header_digest_length;  // 0 or 4
    UCHAR data_digest_length;    // 0 or 4
    ULONG send_limit;  // largest data segment this side sends; 8192 until negotiated
    ULONG recv_limit;  // largest data segment this side accepts; 8192 until negotiated
    iscsi_kvp* keys;  // connection key list (17 entries), present during login
    iscsi_auth_connection* auth;
};

// A session with `extra` bytes for its owner behind it; null when out of memory.
iscsi_session* iscsi_session_alloc(ULONG extra);
// Unlinks the session from its node and frees it with its key list and authentication
// records.
int iscsi_session_free(iscsi_session* session);
void iscsi_session_add_to_node(iscsi_session* session, iscsi_node* node);
void iscsi_session_remove_from_node(iscsi_session* session);
// No new connection may join, and the session is closing.
void iscsi_session_set_closing(iscsi_session* session);
