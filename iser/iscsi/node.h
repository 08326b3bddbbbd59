// Nodes of the iSCSI library (an initiator's or a target's identity with its configured
// key lists and authentication policy), the two global node lists, initiator target
// records, and the scatter-gather helpers over the sessions' 9000-byte data buffers.
#pragma once

#include "iscsi/auth.h"
#include "iscsi/conn_keys.h"
#include "iscsi/node_keys.h"
#include "iscsi/session.h"

// ---------------------------------------------------------------------------
// Node lists: index ISCSI_ROLE_TARGET (0) and ISCSI_ROLE_INITIATOR (1).

struct iscsi_node;

struct iscsi_node_list {
    os_spinlock* lock;
    LONG count;
    iscsi_node* head;
    iscsi_node* tail;
    os_spinlock lock_storage;
};
static_assert(sizeof(iscsi_node_list) == 48);

// Null until the driver creates them (iscsi_node_lists_create).
extern iscsi_node_list* iscsi_node_lists[2];

// Creates both lists; 0 or -22. Releasing removes every node that has no session and
// frees the lists when both are empty; it returns the number of nodes still listed.
int iscsi_node_lists_create(void);
ULONG iscsi_node_lists_release(void);

// ---------------------------------------------------------------------------
// Nodes.

// A configuration queue of a node: queue 0 holds its sessions (linked through the
// session record), queue 1 its initiator target records, queue 2 is the driver's.
struct iscsi_node_queue {
    os_spinlock* lock;
    LONG count;
    void* head;
    void* tail;
    os_spinlock lock_storage;
};
static_assert(sizeof(iscsi_node_queue) == 48);

constexpr ULONG ISCSI_NODE_QUEUE_SESSIONS = 0;
constexpr ULONG ISCSI_NODE_QUEUE_TARGETS = 1;
constexpr ULONG ISCSI_INITIATOR_NODE_QUEUES = 3;
constexpr ULONG ISCSI_INITIATOR_NODE_DRIVER_AREA = 408;

// Node state bits.
constexpr ULONG ISCSI_NODE_REMOVING = 0x1;  // lookups skip the node
constexpr ULONG ISCSI_NODE_BOOT = 0x8;

// An iSCSI name is at most 223 bytes; the alias key allows 255 characters.
constexpr ULONG ISCSI_NODE_NAME_SIZE = 224;
constexpr ULONG ISCSI_NODE_ALIAS_SIZE = 256;

struct iscsi_node {
    os_spinlock* lock;
    LONG* login_counter;  // logins in progress; changed only atomically
    iscsi_node_queue* queues;
    iscsi_node* next;
    ULONG state;
    ULONG role;
    char name[ISCSI_NODE_NAME_SIZE];
    char alias[ISCSI_NODE_ALIAS_SIZE];
    ULONG list_sizes[3];  // ISCSI_CONN_KEY_COUNT, ISCSI_SESS_KEY_COUNT, ISCSI_NODE_KEY_COUNT
    iscsi_kvp* connection_keys;
    iscsi_kvp* session_keys;
    iscsi_kvp* node_keys;
    iscsi_auth_node* auth;
    iscsi_kvp* second_connection_keys;
    iscsi_kvp* second_session_keys;
    iscsi_kvp* second_node_keys;
    iscsi_auth_node* second_auth;
    void* driver_area;
};
static_assert(sizeof(iscsi_node::name) == 224);

// The node record, the driver's area, the lock, the login counter and the queues in one
// zeroed block; null when out of memory.
iscsi_node* iscsi_node_alloc(ULONG role, ULONG driver_area_size, ULONG queue_count);
void iscsi_node_free(iscsi_node* node);

// Builds a node from configuration text (key=value items, each NUL-terminated), or
// reconfigures `existing`. Messages go to msg. 0 or a negative error; on failure nothing
// is listed and an existing node is left as it was.
int iscsi_node_add(int boot, ULONG role, iscsi_node* existing, const char* text, ULONG text_length, char* msg,
                   ULONG msg_len);
iscsi_node* iscsi_node_find_by_name(ULONG role, const char* name);
iscsi_node* iscsi_node_find_by_alias(ULONG role, const char* alias);
// Removes `node`, or every node of the role when null; a node with sessions stays
// listed, hidden from lookups. Returns 0.
int iscsi_node_remove(ULONG role, iscsi_node* node, char* msg, ULONG msg_len);

// ---------------------------------------------------------------------------
// Initiator target records (queue 1 of an initiator node).

constexpr ULONG ISCSI_TARGET_CLOSING = 0x1;

// Bits the library sets in the driver record of a pending request when its target goes.
constexpr ULONG ISCSI_PENDING_TARGET_GONE = 0x10 | 0x10000;

// The part of a driver record that a pending request points at.
struct iscsi_pending_owner {
    void* target;  // cleared when the target record goes
    ULONG state;
};

struct iscsi_pending_request {
    iscsi_pending_request* next;
    iscsi_pending_owner* owner;
};

struct iscsi_initiator_target {
    iscsi_initiator_target* next;
    ULONG state;
    iscsi_session* session;
    iscsi_value* targets;  // the "Target" value chain
    os_spinlock* pending_lock;
    LONG pending_count;
    iscsi_pending_request* pending_head;
    iscsi_pending_request* pending_tail;
    os_spinlock pending_lock_storage;
    void* buffer;
    void* timer_hook;  // stays empty: the OS layer's timer hook starts nothing
};

void iscsi_initiator_node_targets_free(iscsi_node* node);
int iscsi_initiator_target_free(iscsi_initiator_target* target);

// ---------------------------------------------------------------------------
// Timer record of a connection (the driver's watchdog reads its state word).

struct iscsi_timer {
    LONG state;
    iscsi_connection* connection;
};

void iscsi_timer_release(iscsi_timer* timer);

// ---------------------------------------------------------------------------
// Scatter-gather lists.

constexpr ULONG ISCSI_SGL_POOL_BUFFER = 0x01;  // entry 0: the list holds one pool buffer
constexpr ULONG ISCSI_SGL_BORROWED = 0x04;     // memory of the caller, forgotten on release
constexpr ULONG ISCSI_SGL_KEEP = 0x20;         // left alone on release

struct iscsi_sglist_entry {
    ULONG flags;
    UCHAR* base;
    UCHAR* address;  // base + offset
    ULONG64 physical;
    ULONG offset;
    ULONG length;
};
static_assert(sizeof(iscsi_sglist_entry) == 40);
static_assert(offsetof(iscsi_sglist_entry, physical) == 24);

// A session's data buffers: 9000 bytes each, followed by the 8-byte link of the free list.
constexpr ULONG ISCSI_SGLIST_BUFFER_SIZE = 9000;
constexpr ULONG ISCSI_SGLIST_BUFFER_BLOCK = ISCSI_SGLIST_BUFFER_SIZE + 8;
// The most entries one buffer can need (one per physically contiguous run).
constexpr ULONG ISCSI_SGLIST_BUFFER_ENTRIES_MAX = 32;


// Pool set-up for its owner (the driver fills it when the session is created).
void iscsi_sglist_pool_init(iscsi_sglist_buffer_pool* pool);
// Appends a buffer of ISCSI_SGLIST_BUFFER_BLOCK bytes to the pool.
void iscsi_sglist_pool_put(iscsi_sglist_buffer_pool* pool, UCHAR* buffer);
// Takes the first buffer, or null when the pool is empty.
UCHAR* iscsi_sglist_pool_get(iscsi_sglist_buffer_pool* pool);

// Physical address of va and the length of the physically contiguous run from it (at
// most `length`).
ULONG64 iscsi_sglist_physical_address(iscsi_session* session, UCHAR* va, ULONG length, ULONG* contiguous);

// Describes `size` bytes of one pool buffer in the entries (room for
// ISCSI_SGLIST_BUFFER_ENTRIES_MAX); returns the entries used or -1.
int iscsi_sglist_add_buffer(iscsi_session* session, iscsi_sglist_entry* sglist, ULONG size);
void iscsi_sglist_free_memory(iscsi_session* session, iscsi_sglist_entry* sglist, ULONG count);
int iscsi_sglist_copy_from_buffer(const UCHAR* data, ULONG length, iscsi_sglist_entry* sglist, ULONG count);
int iscsi_sglist_copy_sglist(ULONG offset, const iscsi_sglist_entry* from, ULONG from_count,
                             iscsi_sglist_entry* to, ULONG to_count);
int iscsi_sglist_find_offset(const iscsi_sglist_entry* sglist, ULONG count, ULONG offset, ULONG* index,
                             ULONG* offset_in_entry);
int iscsi_sglist_dump(const char* label, const iscsi_sglist_entry* sglist, ULONG count, char* text, ULONG length,
                      int with_data);
int iscsi_hex_dump(const char* label, const UCHAR* data, ULONG start, ULONG count, char* text, ULONG length);
