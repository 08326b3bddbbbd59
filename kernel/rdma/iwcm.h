// The iWARP connection manager: one iw_cm_id per connection or listener, between the
// RDMA connection manager (its owner) and the iWARP provider's connection manager
// (reached through the device's iw_cm_verbs).
//
// The provider delivers events through the identifier's event entry at any IRQL up to
// DISPATCH_LEVEL; they are queued on the identifier and handed to the owner's handler
// at PASSIVE_LEVEL on core_iwqv_cm_thread, one identifier's events one at a time and in
// the order they arrived. Handlers run without the identifier's lock; a non-zero result
// asks for the identifier's destruction. A handler may also call iw_destroy_cm_id on the
// identifier it was called for: the record is then freed once the handler has returned.
#pragma once

#include <wdm.h>
#include <ws2ipdef.h>

#include "iwarp/wait.h"
#include "rdma/device.h"
#include "rdma/verbs.h"

struct iw_cm_id;

// A socket address (family AF_INET or AF_INET6, network byte order) in a 128-byte slot.
typedef union _iw_sockaddr {
    SOCKADDR sa;
    SOCKADDR_IN sin;
    SOCKADDR_IN6 sin6;
    UCHAR bytes[128];
} iw_sockaddr;
static_assert(sizeof(iw_sockaddr) == 128);

enum : ULONG {
    IW_CM_EVENT_CONNECT_REQUEST = 1,
    IW_CM_EVENT_CONNECT_REPLY = 2,
    IW_CM_EVENT_ESTABLISHED = 3,
    IW_CM_EVENT_DISCONNECT = 4,
    IW_CM_EVENT_CLOSE = 5,
};

// Identifier states, as iwcm_dump_id names them.
enum : LONG {
    IW_CM_STATE_IDLE = 0,
    IW_CM_STATE_LISTEN = 1,
    IW_CM_STATE_CONN_RECV = 2,
    IW_CM_STATE_CONN_SENT = 3,
    IW_CM_STATE_ESTABLISHED = 4,
    IW_CM_STATE_CLOSING = 5,
    IW_CM_STATE_DESTROYING = 6,
};

// Identifier flags.
enum : LONG {
    IWCM_F_CALLBACK_DESTROY = 0x2,  // the last reference drop frees the record
    IWCM_F_CONNECT_WAIT = 0x4,      // a connect, accept or reject is in progress
    IWCM_F_TORN_DOWN = 0x8,         // the creation reference has been dropped
    IWCM_F_TEARDOWN_PENDING = 0x10, // torn down on the manager's thread while an operation was in
                                    // progress: whoever ends the operation finishes the teardown
    IWCM_F_DISCONNECT_PENDING = 0x20,  // the same for a disconnect; carried out before a pending teardown
    IWCM_F_DISCONNECT_ABRUPT = 0x40,   // the pending disconnect is abrupt
};

// Built by the provider; the manager copies it (and its private data) before the event
// entry returns.
struct iw_cm_event {
    ULONG event;  // IW_CM_EVENT_*
    LONG status;  // 0 or a negative errno
    iw_sockaddr local_addr;
    iw_sockaddr remote_addr;
    PVOID private_data;
    UCHAR private_data_len;
    PVOID provider_data;  // the provider's endpoint of a new request
    UCHAR ird;
    UCHAR ord;
};
static_assert(offsetof(iw_cm_event, local_addr) == 8);
static_assert(offsetof(iw_cm_event, remote_addr) == 136);

struct iw_cm_connect_params {
    PVOID private_data;
    USHORT private_data_len;
    ULONG ord;
    ULONG ird;
    ULONG qpn;
    // A user's connection: the process whose QP `qpn` must be (NULL: a kernel consumer).
    PVOID owner;
};

// The provider's connection operations of a device, in slot order.
struct iw_cm_verbs {
    void (*add_ref)(ib_qp* qp);
    void (*rem_ref)(ib_qp* qp);
    // The QP of the number with a reference taken (dropped by rem_ref), or NULL: found
    // and referenced as one step, so that a destroy cannot come in between.
    ib_qp* (*get_qp)(ib_device* device, int qpn);
    int (*connect)(iw_cm_id* cm_id, iw_cm_connect_params* params);
    int (*accept)(iw_cm_id* cm_id, iw_cm_connect_params* params);
    int (*reject)(iw_cm_id* cm_id, const void* private_data, UCHAR private_data_len);
    int (*create_listen)(iw_cm_id* cm_id, int backlog);
    int (*destroy_listen)(iw_cm_id* cm_id);
};
static_assert(sizeof(iw_cm_verbs) == 8 * sizeof(PVOID));

typedef int (*iw_cm_handler)(iw_cm_id* cm_id, iw_cm_event* event);
typedef int (*iw_event_handler)(iw_cm_id* cm_id, iw_cm_event* event);

struct iw_cm_id {
    // What the owner and the provider see.
    iw_cm_handler cm_handler;
    PVOID context;  // the owner's rdma_cm_id
    ib_device* device;
    iw_sockaddr local_addr;
    iw_sockaddr remote_addr;
    PVOID provider_data;  // the provider's endpoint
    iw_event_handler event_handler;
    ULONG if_selector;
    void (*add_ref)(iw_cm_id* cm_id);
    void (*rem_ref)(iw_cm_id* cm_id);

    // The manager's own part. The lock guards the state, the QP and both entry lists.
    LONG state;
    volatile LONG flags;
    ib_qp* qp;
    xriw_wait_record destroy_comp;
    xriw_counted_event connect_wait;
    LIST_ENTRY work_list;
    KSPIN_LOCK lock;
    volatile LONG refcount;
    LIST_ENTRY work_free_list;
    PVOID reply_private_data;  // reserved by iw_cm_connect for the reply's private data
    USHORT reply_private_data_len;
    BOOLEAN work_scheduled;    // an entry of this identifier is on the thread's list or running
    PVOID volatile handler_thread;  // the thread running this identifier's handler, if any
};

// Work entries of an identifier; the first three fields are the layout the manager's
// thread runs.
struct iwcm_work {
    PVOID reserved;
    LIST_ENTRY list;  // link in the thread's work list
    void (*func)(iwcm_work* work);
    iw_cm_id* cm_id;
    LIST_ENTRY id_list;  // link in the identifier's work list
    iw_cm_event event;
    LIST_ENTRY free_list;
};
static_assert(offsetof(iwcm_work, list) == 8 && offsetof(iwcm_work, func) == 24);

// Starts core_iwqv_cm_thread: 0, -22 when already started, -12 when the thread cannot be
// started. iw_cm_cleanup stops it again.
int iw_cm_init(void);
void iw_cm_cleanup(void);

// A new identifier in IDLE with `work_entries` event entries, or -12 carried in the pointer.
iw_cm_id* iw_create_cm_id(ib_device* device, iw_cm_handler handler, PVOID context, int work_entries,
                          ULONG if_selector);
// Tears the identifier down and frees it once its last reference has gone: waits for
// that (PASSIVE_LEVEL) unless called on core_iwqv_cm_thread (from a handler), where
// nothing is waited for: a connect or accept in progress finishes the teardown when it
// ends, and the last reference frees the record.
void iw_destroy_cm_id(iw_cm_id* cm_id);

int iw_cm_listen(iw_cm_id* cm_id, int backlog);
int iw_cm_connect(iw_cm_id* cm_id, iw_cm_connect_params* params);
int iw_cm_accept(iw_cm_id* cm_id, iw_cm_connect_params* params);
int iw_cm_reject(iw_cm_id* cm_id, const void* private_data, UCHAR private_data_len);
// Waits for a connect, accept or reject in progress first, except on core_iwqv_cm_thread,
// where the disconnect is left to whoever ends that operation and 0 is returned: it then
// happens if the connection was established, and nothing happens if the operation failed.
int iw_cm_disconnect(iw_cm_id* cm_id, int abrupt);
int iw_cm_init_qp_attr(iw_cm_id* cm_id, ib_qp_attr* qp_attr, int* qp_attr_mask);

// The provider's way in: 0, or -12 when the identifier has no free event entry (or the
// private data cannot be copied). Any IRQL up to DISPATCH_LEVEL.
int iwcm_provider_event_handler(iw_cm_id* cm_id, iw_cm_event* event);

void iw_cm_add_ref(iw_cm_id* cm_id);
void iw_cm_rem_ref(iw_cm_id* cm_id);

void iwcm_dump_id(iw_cm_id* cm_id);
// The state's name as iwcm_dump_id prints it.
const char* iwcm_state_name(LONG state);
