// The RDMA connection manager: connection identifiers (`rdma_cm_id`) addressed by IP
// address and port for the NDK provider and the user connection manager. It owns the
// port spaces, attaches identifiers to RDMA devices through the GID cache, creates their
// QPs and runs every connection over the iWARP connection manager (rdma/iwcm.h).
// Events reach the identifier's handler at PASSIVE_LEVEL: in the caller's thread
// (address resolution), on core_cma_thread (route and loopback work) or on the iWARP
// connection manager's thread (connection events).
//
// Locks, outer to inner: an identifier's handler mutex, the manager mutex, then spin
// locks. A handler may call back into the manager for its own identifier; it ends its
// identifier by returning non-zero, or by calling rdma_destroy_id, which from inside the
// handler is carried out once the handler has returned.
#pragma once

#include <wdm.h>
#include <ws2ipdef.h>

#include "iwarp/wait.h"
#include "rdma/addr.h"
#include "rdma/device.h"
#include "rdma/idr.h"
#include "rdma/verbs.h"

struct iw_cm_id;
struct iw_cm_event;

// Port spaces.
enum : int {
    RDMA_PS_SDP = 0x0001,
    RDMA_PS_TCP = 0x0106,  // the NDK provider's
    RDMA_PS_UDP = 0x0111,
};

// Identifier states.
enum cma_state : ULONG {
    CMA_IDLE = 0,
    CMA_ADDR_QUERY = 1,
    CMA_ADDR_RESOLVED = 2,
    CMA_ROUTE_QUERY = 3,
    CMA_ROUTE_RESOLVED = 4,
    CMA_CONNECT = 5,
    CMA_DISCONNECT = 6,
    CMA_ADDR_BOUND = 7,
    CMA_LISTEN = 8,
    CMA_DEVICE_REMOVAL = 9,
    CMA_DESTROYING = 10,
};

enum rdma_cm_event_type : ULONG {
    RDMA_CM_EVENT_ADDR_RESOLVED = 0,
    RDMA_CM_EVENT_ADDR_ERROR = 1,
    RDMA_CM_EVENT_ROUTE_RESOLVED = 2,
    RDMA_CM_EVENT_ROUTE_ERROR = 3,
    RDMA_CM_EVENT_CONNECT_REQUEST = 4,
    RDMA_CM_EVENT_CONNECT_RESPONSE = 5,
    RDMA_CM_EVENT_CONNECT_ERROR = 6,
    RDMA_CM_EVENT_UNREACHABLE = 7,
    RDMA_CM_EVENT_REJECTED = 8,
    RDMA_CM_EVENT_ESTABLISHED = 9,
    RDMA_CM_EVENT_DISCONNECTED = 10,
    RDMA_CM_EVENT_DEVICE_REMOVAL = 11,
    RDMA_CM_EVENT_DUPLICATE_DREQ = 12,
};

// Connection parameters given to connect and accept, and carried by events.
struct rdma_connect_params {
    const void* private_data;
    UCHAR private_data_len;
    UCHAR responder_resources;
    UCHAR initiator_depth;
    UCHAR flow_control;
    UCHAR retry_count;
    UCHAR rnr_retry_count;
    UCHAR srq;
    ULONG qp_num;
};
static_assert(offsetof(rdma_connect_params, private_data_len) == 8);
static_assert(offsetof(rdma_connect_params, srq) == 14);
static_assert(offsetof(rdma_connect_params, qp_num) == 16);

// What an event of a datagram identifier (port space RDMA_PS_UDP) carries besides the
// private data of `param`.
struct rdma_ud_params {
    ib_ah_attr ah_attr;
    ULONG qp_num;
    ULONG qkey;
};
struct rdma_cm_event {
    ULONG event;  // rdma_cm_event_type
    LONG status;
    rdma_connect_params param;
    rdma_ud_params ud;
};
static_assert(offsetof(rdma_cm_event, status) == 4 && offsetof(rdma_cm_event, param) == 8);

struct rdma_cm_id;

// Called at PASSIVE_LEVEL with the identifier's handler mutex held; a non-zero result
// asks the manager to destroy the identifier.
typedef int (*rdma_cm_event_handler)(rdma_cm_id* id, rdma_cm_event* event);

// The owners of one port in one port space.
struct rdma_port_binding {
    idr* ps;             // the port-space map the record lives in
    LIST_ENTRY owners;   // identifiers bound to the port, through rdma_cm_id.node
    USHORT port;         // host order
};

// The "cma" client's data of one RDMA device.
struct cma_dev_entry {
    LIST_ENTRY list;  // in the manager's device list
    ib_device* device;
    ULONG64 node_guid;
    xriw_wait_record comp;     // completed when refcount reaches 0
    volatile LONG refcount;    // 1 for the device, + 1 per attached identifier
    LIST_ENTRY id_list;        // attached identifiers, through rdma_cm_id.list
};

struct rdma_cm_id {
    // What the consumer sees.
    ib_device* device;
    PVOID context;
    ib_qp* qp;
    rdma_cm_event_handler event_handler;
    SOCKADDR_INET src_addr;
    SOCKADDR_INET dst_addr;
    rdma_device_address dev_addr;  // its if_selector is the one given at creation
    // The path records of an InfiniBand route; an iWARP route has none.
    ib_sa_path_rec* path_rec;
    int num_paths;
    int ps;
    UCHAR port_num;

    // The manager's part.
    rdma_port_binding* bind_list;
    LIST_ENTRY node;  // in bind_list->owners
    // In the attached device's id_list, or in the listen-any list for a listener without
    // a device; linked to itself when on neither.
    LIST_ENTRY list;
    // A listener without a device: the head of its per-device listeners. A per-device
    // listener: its link in that list.
    LIST_ENTRY listen_list;
    cma_dev_entry* cma_dev;
    volatile ULONG state;  // cma_state, under lock
    KSPIN_LOCK lock;
    xriw_wait_record comp;   // completed when refcount reaches 0
    volatile LONG refcount;  // 1 at creation
    KMUTEX handler_mutex;
    int backlog;
    iw_cm_id* cm_id;
    ULONG qp_num;
    UCHAR srq;

    // The thread running this identifier's handler (NULL outside handlers) and whether
    // that handler asked for the identifier's destruction by calling rdma_destroy_id,
    // which cannot wait for its own caller.
    PVOID volatile handler_thread;
    volatile LONG destroy_requested;
    // The process a user's identifier (and the identifiers of its connection requests)
    // acts for: its connections take only QPs of that process's contexts. NULL for a
    // kernel consumer's.
    PVOID owner;
    // The consumer's own, which the manager never reads (NULL at creation). Unlike context,
    // which a consumer may move from one of its records to another while events arrive,
    // what the consumer puts here stays put. A listener's, like its owner, goes to the
    // identifiers of its connection requests from their creation, so a handler has it from
    // their first event on; set it before rdma_listen.
    PVOID consumer_data;
};

// The start and stop of the manager, user-counted: the first cma_init starts it, the
// cma_cleanup that brings the count back to 0 stops it. PASSIVE_LEVEL.
int cma_init(void);
void cma_cleanup(void);

// An identifier in state IDLE, or the error -12 carried in the pointer.
rdma_cm_id* rdma_create_id(rdma_cm_event_handler event_handler, PVOID context, int ps, LONG if_selector);
void rdma_destroy_id(rdma_cm_id* id);

int rdma_bind_addr(rdma_cm_id* id, const SOCKADDR* addr);
// The result arrives as RDMA_CM_EVENT_ADDR_RESOLVED or RDMA_CM_EVENT_ADDR_ERROR, possibly
// before the call returns.
int rdma_resolve_addr(rdma_cm_id* id, const SOCKADDR* src_addr, const SOCKADDR* dst_addr, ULONG timeout_ms);
// RDMA_CM_EVENT_ROUTE_RESOLVED follows on core_cma_thread.
int rdma_resolve_route(rdma_cm_id* id, ULONG timeout_ms);

int rdma_create_qp(rdma_cm_id* id, ib_pd* pd, ib_qp_init_attr* qp_init_attr);
int rdma_init_qp_attr(rdma_cm_id* id, ib_qp_attr* qp_attr, int* qp_attr_mask);

int rdma_connect(rdma_cm_id* id, const rdma_connect_params* params);
int rdma_listen(rdma_cm_id* id, int backlog);
int rdma_accept(rdma_cm_id* id, const rdma_connect_params* params);
int rdma_reject(rdma_cm_id* id, const void* private_data, UCHAR private_data_len);
int rdma_disconnect(rdma_cm_id* id);
int rdma_notify(rdma_cm_id* id);

void rdma_dump_id(rdma_cm_id* id);
void iwcm_dump_all_ids(void);

// The handlers the manager gives its iWARP identifiers: a listener's, and a connection's.
int iw_conn_req_handler(iw_cm_id* cm_id, iw_cm_event* iw_event);
int cma_iwarp_event_handler(iw_cm_id* cm_id, iw_cm_event* iw_event);

// The "cma" client's add and remove operations.
int cma_client_add(ib_device* device);
void cma_client_remove(ib_device* device);
