// Sessions and connections of the iSCSI library.
//
// TODO(sessions, connections and SCSI commands): only the fields and calls that nodes,
// authentication and the data buffer pool use exist so far; the records' remaining
// fields (queues, locks, sequence numbers, negotiated settings, the endpoint halves),
// connection and command calls, and the complete session free come with that work.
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
    os_spinlock lock_storage;
};

// Connection flag bits.
constexpr ULONG ISCSI_CONNECTION_INITIATOR = 0x01;
constexpr ULONG ISCSI_CONNECTION_CLOSING = 0x10;

struct iscsi_connection {
    iscsi_session* session;
    ULONG flags;
    UCHAR state;  // 4 security, 5 operational, 6 full feature phase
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
