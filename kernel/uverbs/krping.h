// The kernel RDMA ping test: a diagnostic that a user-mode tool drives through five
// control codes of the NetworkDirect device. A server listens on an IPv4 address and TCP
// port; clients connect to it; per connection the client advertises two buffers the tool
// registered beforehand, the server RDMA-READs the first, RDMA-WRITEs the second and
// answers each with a completion message, and both sides count the traffic.
#pragma once

#include <wdm.h>

#include "rdma/cma.h"
#include "rdma/verbs.h"
#include "uverbs/umem.h"

struct NicCtx;
typedef struct _tarnet_dma_mem tarnet_dma_mem;

inline constexpr ULONG KRPING_IOCTL_SERVER = 0x2200E4;
inline constexpr ULONG KRPING_IOCTL_CLIENT = 0x2200E8;
inline constexpr ULONG KRPING_IOCTL_CLEANUP = 0x2200EC;
inline constexpr ULONG KRPING_IOCTL_BUF_REG = 0x2200F0;
inline constexpr ULONG KRPING_IOCTL_STATS = 0x2200F4;

// Test flags of the parameter block.
inline constexpr ULONG KRPING_READ_TEST = 0x1;
inline constexpr ULONG KRPING_WRITE_TEST = 0x2;
// Memory modes: user memory regions registered once, or fast registration before each
// advertisement.
inline constexpr ULONG KRPING_MEM_USER_MR = 1;
inline constexpr ULONG KRPING_MEM_FASTREG = 3;

// The parameters of a server or client request (little-endian).
struct krping_params {
    ULONG reserved0;
    ULONG flags;         // KRPING_READ_TEST | KRPING_WRITE_TEST
    ULONG mem_mode;      // KRPING_MEM_*
    ULONG addr;          // IPv4, network order
    USHORT port;         // host order
    UCHAR reserved18[18];
    ULONG client_count;  // client requests only
    UCHAR reserved40;
    UCHAR no_invalidate;  // non-zero: fast-register without a local invalidate first
    UCHAR reserved42[30];
};
static_assert(sizeof(krping_params) == 72);
static_assert(offsetof(krping_params, port) == 16 && offsetof(krping_params, client_count) == 36);
static_assert(offsetof(krping_params, no_invalidate) == 41);

// A buffer registration request: user addresses of the calling process.
struct krping_buf_reg {
    ULONG64 read_addr;   // the buffer the peer reads
    ULONG64 write_addr;  // the buffer the peer writes
    ULONG64 read_len;
    ULONG64 write_len;
    UCHAR reserved32[8];
};
static_assert(sizeof(krping_buf_reg) == 40);

// The statistics of a test record, as the statistics request returns them.
struct krping_stats {
    volatile LONG64 send_bytes;
    volatile LONG64 sends;
    volatile LONG64 recv_bytes;
    volatile LONG64 recvs;
    volatile LONG64 write_bytes;
    volatile LONG64 writes;
    volatile LONG64 read_bytes;
    volatile LONG64 reads;
    volatile LONG started;
    volatile LONG established;
    volatile LONG disconnects;
    volatile LONG errors;
};
static_assert(sizeof(krping_stats) == 80);
static_assert(offsetof(krping_stats, reads) == 56 && offsetof(krping_stats, started) == 64);

// Message types.
enum : USHORT {
    KRPING_MSG_READ_ADV = 1,
    KRPING_MSG_WRITE_ADV = 2,
    KRPING_MSG_READ_DONE = 3,
    KRPING_MSG_WRITE_DONE = 4,
};

// The message the two hosts exchange with SEND (host order).
struct krping_msg {
    USHORT type;
    USHORT flag;  // 1 in a read advertisement when the write test is on too
    ULONG reserved4;
    ULONG rkey;
    ULONG reserved12;
    ULONG64 addr;
    ULONG64 len;
    ULONG64 reserved32;
};
static_assert(sizeof(krping_msg) == 40);
static_assert(offsetof(krping_msg, rkey) == 8 && offsetof(krping_msg, addr) == 16 && offsetof(krping_msg, len) == 24);

// Endpoint states.
enum : LONG {
    KRPING_NEW = 0,
    KRPING_CONNECT_REQUEST = 1,
    KRPING_ADDR_RESOLVED = 2,
    KRPING_ROUTE_RESOLVED = 3,
    KRPING_CONNECTED = 4,
    KRPING_RDMA_READ_DONE = 5,
    KRPING_RDMA_WRITE_DONE = 6,
    KRPING_READ_ADV = 7,
    KRPING_WRITE_ADV = 8,
    KRPING_DISCONNECTED = 9,
    KRPING_ERROR = 1000,  // + the error code
};

// A registered user buffer (tag 'KRRW').
struct krping_rdma_buf {
    ib_umem umem;
    ib_mr* mr;                         // while an endpoint uses the buffer
    ib_fast_reg_page_list* page_list;  // fast-register mode
    LIST_ENTRY link;
    ULONG page_count;
    volatile LONG in_use;  // 1 while an endpoint holds the buffer
    // The handle whose request registered the buffer: its close lets go of the pages, so
    // that the process does not end with them locked.
    PVOID owner;
    volatile LONG orphaned;  // that handle closed while an endpoint held the buffer
};

struct krping_adapter;

// One of an endpoint's three 40-byte message buffers.
struct krping_msg_buf {
    PVOID va;
    PHYSICAL_ADDRESS dma;
    tarnet_dma_mem* handle;
    ib_mr* mr;
    struct krping_cb* owner;
    ULONG size;
};

// One test endpoint: a client connection or an accepted server connection (tag 'KREP').
struct krping_cb {
    volatile LONG state;
    rdma_cm_id* cm_id;
    krping_rdma_buf* read_buf;
    krping_rdma_buf* write_buf;
    krping_adapter* record;
    ib_pd* pd;
    ib_cq* cq;
    ib_qp* qp;
    krping_msg_buf send_buf[2];
    krping_msg_buf recv_buf;
    // A second receive buffer, posted with the first: a client sends its two
    // advertisements back to back, and the second must find a receive posted.
    krping_msg_buf recv_buf1;
    KEVENT cm_event;
    KEVENT comp_event;
    ULONG read_len;
    ULONG write_len;
    UCHAR key;
    LIST_ENTRY link;
    PIO_WORKITEM work_item;
    // Set when the test record must end the endpoint (its buffers' handle closed, or the
    // adapter going): the endpoint leaves at its next wake-up.
    volatile LONG stop;
    // The memory mode of the request that made the endpoint.
    ULONG mem_mode;
    // What the completion handler saw for the work item, so that two completions between
    // two wake-ups are both handled: per receive buffer the arrival number of the message
    // it holds (0: none), and the RDMA READ and WRITE completions.
    volatile LONG recv_full[2];
    volatile LONG recv_seq;
    volatile LONG read_done;
    volatile LONG write_done;
};

// The test record of one adapter.
struct krping_adapter {
    NicCtx* adapter;
    rdma_cm_id* listen_id;  // read, made and destroyed under listen_mutex
    KMUTEX listen_mutex;    // also over the requests' stores and reads of `params`
    krping_params params;
    krping_stats stats;
    LIST_ENTRY read_bufs;
    KSPIN_LOCK read_lock;
    LIST_ENTRY write_bufs;
    KSPIN_LOCK write_lock;
    LIST_ENTRY endpoints;
    KSPIN_LOCK ep_lock;
    ULONG endpoint_count;  // on `endpoints`, under ep_lock: at most KRPING_MAX_ENDPOINTS
    // Set (under ep_lock) once the device's removal began: no endpoint starts, one listed
    // meanwhile is stopped, and the requests inside wait for endpoints a bounded time.
    volatile LONG stopping;
};

// The endpoints one record runs at once (client endpoints and accepted connections):
// each takes a work item of the system's and memory of its own.
inline constexpr ULONG KRPING_MAX_ENDPOINTS = 64;

// The five control handlers: each sets *Bytes (0, or 80 for the statistics) and returns
// the request's status. They run in the calling thread, at PASSIVE_LEVEL.
NTSTATUS krping_server(NicCtx* Adapter, PIRP Irp, ULONG* Bytes);
NTSTATUS krping_client_begin(NicCtx* Adapter, PIRP Irp, ULONG* Bytes);
NTSTATUS krping_handle_cleanup(NicCtx* Adapter, PIRP Irp, ULONG* Bytes);
NTSTATUS krping_handle_rdma_buf_reg(NicCtx* Adapter, PIRP Irp, ULONG* Bytes);
NTSTATUS krping_get_stats(NicCtx* Adapter, PIRP Irp, ULONG* Bytes);

// Routes one of the five codes to its handler; FALSE for any other code.
BOOLEAN krping_ioctl(NicCtx* Adapter, PIRP Irp, ULONG Code, NTSTATUS* Status, ULONG* Bytes);

// The close of a handle: the buffers its requests registered are released; endpoints
// holding one are ended first. In the process that owns the handle, PASSIVE_LEVEL.
void krping_handle_close(NicCtx* Adapter, PVOID FileObject);

// The adapter's NetworkDirect device goes: its endpoints end, its buffers and listening
// id are released, and its test record is given back.
void krping_adapter_exit(NicCtx* Adapter);
// The removal's first step, before it waits for the requests inside the device: ends the
// listener and stops every endpoint, so that a request waiting for them ends too.
void krping_adapter_stop(NicCtx* Adapter);

// The adapter's test record, or NULL when it never ran a test (for tests and dumps).
krping_adapter* krping_find_record(NicCtx* Adapter);
