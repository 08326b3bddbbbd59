// The iWARP provider's device of one adapter: the lower-layer information the adapter
// hands over (tarnet_lower_layer_info), the adapter's upper-layer context
// (xriw_uld_context) and the device (xriw_dev, beginning with the core's ib_device, with
// its embedded xriw_rdev), and the device's creation, registration and removal.
#pragma once

#include <wdm.h>

#include "iwarp/resource_pool.h"
#include "iwarp/wait.h"
#include "iwarp/work_queue.h"
#include "rdma/device.h"
#include "rdma/gen_pool.h"
#include "rdma/idr.h"
#include "rdma/skb.h"

struct NicCtx;
struct lld_port;
typedef struct _tid_tables tid_tables;
typedef struct _tarnet_dma_mem tarnet_dma_mem;

// The driver-wide slots of resources that the functions of one chip share; the bus
// names an adapter's slot in its child record.
inline constexpr ULONG XRIW_SHARED_RESOURCE_SLOTS = 8;
extern xriw_shared_resources xriw_shared_resource_slots[XRIW_SHARED_RESOURCE_SLOTS];

typedef struct _tarnet_resource_range {
    ULONG start;
    ULONG size;
} tarnet_resource_range;

// The adapter's virtual-resource ranges (what g7bus returns beside the tid tables).
typedef struct _tarnet_resource_ranges {
    tarnet_resource_range stag;
    tarnet_resource_range rqt;
    tarnet_resource_range pbl;
    tarnet_resource_range qp;
    tarnet_resource_range cq;
    tarnet_resource_range ocq;
    ULONG l2t_size;
} tarnet_resource_ranges;
static_assert(sizeof(tarnet_resource_ranges) == 52);

// TCP option bits of tarnet_lower_layer_info.tcp_flags, from the keywords of the same
// names.
inline constexpr ULONG XRIW_TCP_WIN_AUTO_ADJUST = 0x01;
inline constexpr ULONG XRIW_TCP_SACK = 0x02;
inline constexpr ULONG XRIW_TCP_TIMESTAMPS = 0x04;
inline constexpr ULONG XRIW_TCP_WINDOW_SCALING = 0x08;
inline constexpr ULONG XRIW_TCP_DELAYED_ACK = 0x10;
inline constexpr ULONG XRIW_TCP_NO_CONG_CONTROL = 0x20;
inline constexpr ULONG XRIW_TCP_ECN = 0x40;

inline constexpr ULONG XRIW_MTU_COUNT = 16;

// What the adapter tells the provider about itself; the provider keeps copies and never
// points into the adapter's own record.
typedef struct _tarnet_lower_layer_info {
    tid_tables* tids;
    lld_port* port;
    tarnet_resource_ranges* vres;
    ULONG udb_length;  // user-doorbell area
    ULONG udb_base;
    PUCHAR bar2;           // mapped user-doorbell window; never NULL for a usable adapter
    volatile ULONG* gts_reg;  // register window + 0x1B004
    volatile ULONG* db_reg;   // register window + 0x1B000, the kernel doorbell
    USHORT* rxq_ids;          // hardware ids of the RDMA ingress queues
    USHORT nrxq;
    USHORT ntxq;
    UCHAR nchan_nports;  // channel count in the low nibble, port count in the high one
    UCHAR chip_version;  // generation code in the high nibble
    USHORT udb_density;  // queues per user-doorbell page (a power of two)
    USHORT ucq_density;  // CQs per user-doorbell page (a power of two)
    USHORT reserved4a;
    ULONG ingress_padding_boundary;
    ULONG packet_shift;  // bytes in front of a message in a free-list buffer
    ULONG eg_status_page_size;
    USHORT* mtus;  // the adapter's MTU table (XRIW_MTU_COUNT entries)
    USHORT values[16];  // the adapter's 16-entry value table
    ULONG db_fifo_threshold;  // bits 18-29 of register 0x10A4
    LONG offload_capable;     // also the connection manager's copy (its value in the statistics)
    ULONG max_ord_ird;        // "MaxOrdIrd"
    ULONG snd_win;            // "TCPSendWindow"
    ULONG rcv_win;            // "TCPRecvWindow"
    ULONG ep_timeout;         // "EPTimeout", seconds
    ULONG mpa_rev;            // "MPARevision"
    ULONG tcp_flags;          // XRIW_TCP_*
    struct NicCtx* adapter;
    ULONG zero_word;
    ULONG ones_word;
    ULONG pbl_offset;  // added to the PBL range; 0 on a physical function
    ULONG stag_offset;
    ULONG pbl_size;
    ULONG stag_size;
    // The register window as the bus sees it: a page of it mapped into a process (the
    // kernel doorbell's) is mapped by this address, never by the kernel's view, so that
    // the process gets an uncached device mapping. 0 when the bus did not say.
    ULONG64 reg_bus_base;
    ULONG reg_length;
    // A virtual function's CQ and QP ids as the adapter numbers them, less its own (0 on
    // a physical function).
    USHORT cq_physid_off;
    USHORT qp_physid_off;
    ULONG fw_vers;  // the adapter's firmware version word
    // 1 when the firmware makes offloaded connections for server filters and for the
    // opens the adapter has no room for (filter mode).
    UCHAR ofld_conn_filter_mode;
    UCHAR reserved_d5[3];
} tarnet_lower_layer_info;
static_assert(offsetof(tarnet_lower_layer_info, vres) == 16);
static_assert(offsetof(tarnet_lower_layer_info, nrxq) == 64);
static_assert(offsetof(tarnet_lower_layer_info, ingress_padding_boundary) == 76);
static_assert(offsetof(tarnet_lower_layer_info, values) == 96);
static_assert(offsetof(tarnet_lower_layer_info, adapter) == 160);
static_assert(offsetof(tarnet_lower_layer_info, stag_size) == 188);
static_assert(offsetof(tarnet_lower_layer_info, reg_bus_base) == 192);
static_assert(offsetof(tarnet_lower_layer_info, reg_length) == 200);
static_assert(offsetof(tarnet_lower_layer_info, cq_physid_off) == 204);
static_assert(sizeof(tarnet_lower_layer_info) == 216);

enum : ULONG {
    XRIW_RDEV_STOPPED = 0x1,          // NDK shut down: received messages ignored, firmware waits give up
    XRIW_RDEV_NO_STATUS_PAGE = 0x2,   // a user context cannot see the status page
    XRIW_RDEV_SHUTTING_DOWN = 0x4,    // incoming connection requests are dropped
    // The adapter answers no firmware request any more (a fatal error, a removal):
    // requests fail at once, and what the adapter was given (rings, ids, mapped buffers)
    // stays until the device ends.
    XRIW_RDEV_FAILED = 0x8,
    // A firmware answer was given up on and none has come since: a wait for the next
    // ends after its first second without one (the next answer clears the mark), so that
    // a firmware gone quiet costs each later request a second, not its own rounds.
    XRIW_RDEV_SILENT = 0x10,
};

// Queue-depth limits (rdev.limits), computed at creation from the padding boundary.
enum {
    XRIW_LIMIT_PAD_UNITS,
    XRIW_LIMIT_MAX_RQ,
    XRIW_LIMIT_MAX_CQ,
    XRIW_LIMIT_MAX_SQ,
    XRIW_LIMIT_MAX_QP_DEPTH,
    XRIW_LIMIT_MAX_RAW_SQ,
    XRIW_LIMIT_MAX_CQE,
    XRIW_LIMIT_EG_STATUS_PAGE,
    XRIW_LIMIT_COUNT
};

inline constexpr ULONG XRIW_STATUS_PAGE_SIZE = 4096;

// The device's status page: byte 0 tells posting code (also user mode) to hold its
// doorbells; the u32 at byte 4 is the chip's generation code.
inline constexpr ULONG XRIW_STATUS_DB_OFF = 0;
inline constexpr ULONG XRIW_STATUS_CHIP_GEN = 4;

typedef struct _xriw_rdev {
    xriw_shared_resources* slot;
    ULONG qpshift;
    ULONG qpmask;
    ULONG cqshift;
    ULONG cqmask;
    xriw_id_cache resource_cache;  // for kernel consumers
    ib_gen_pool* pbl_pool;
    ib_gen_pool* rqt_pool;
    ib_gen_pool* ocqp_pool;
    volatile LONG flags;  // XRIW_RDEV_*, changed by interlocked operations
    // Requests given up on since the firmware last answered (interlocked): past a few,
    // creates are refused at once (xriw_refuse_create).
    volatile LONG given_up;
    tarnet_lower_layer_info lli;
    ULONG udb_base;
    // The interrupt time, in seconds (interlocked), of the last request given up on or of
    // the last create let through while silent, as the probe whose answer clears the
    // mark (xriw_refuse_create).
    volatile LONG silent_probe_at;
    PUCHAR bar2;
    ULONG64 ocq_mw_pa;  // the on-chip-queue memory window (never mapped by this provider)
    PVOID ocq_mw_kva;
    ULONG raw_filter_map;  // free filter ids for raw queues
    xriw_resource_stats* stats;
    ULONG limits[XRIW_LIMIT_COUNT];
    PUCHAR status_page;
    PHYSICAL_ADDRESS status_page_pa;
    tarnet_dma_mem* status_page_dma;
} xriw_rdev;

// Doorbell flow-control states (xriw_dev.db_state).
enum : LONG {
    XRIW_DB_NORMAL = 0,
    XRIW_DB_FLOW_CONTROL = 1,
    XRIW_DB_DRAINING = 2,
    XRIW_DB_RECOVERY = 3,
};

typedef struct _xriw_dev {
    ib_device ibdev;
    xriw_shared_resources* slot;
    xriw_rdev rdev;
    PVOID* cqtab;  // CQ pointers by CQ id
    ULONG cqtab_count;
    PVOID* qptab;  // QP pointers by QP id
    ULONG qptab_count;
    idr rawqpidr;    // raw Ethernet QPs
    idr srqidr;      // shared receive queues
    idr rawrqidr;    // raw receive queues by filter index
    idr mmidr;       // memory registrations by id (stag = id << 8)
    KSPIN_LOCK lock;  // the QP table, the id maps and the doorbell state

    // Connection manager.
    KMUTEX cm_mutex;
    LONG db_state;         // XRIW_DB_*, under lock
    LIST_ENTRY db_held;    // queues whose doorbells are held (xriw_db_held_queue)
    LIST_ENTRY ep_list;
    LONG ofld_capable;     // copied from the lower-layer information
    workqueue_struct* workq;  // "iw_tarnet_%d"
    work_struct cm_work;      // process_work, the device in data
    skb_queue_head rxq;       // CPL messages waiting for the connection manager
    LIST_ENTRY timeout_list;  // endpoints whose timer expired
    KSPIN_LOCK timeout_lock;  // in-stack queued

    // Device verbs.
    ULONG device_cap_flags;  // reported by query_device
    ULONG fw_vers;           // firmware version of the lower layer
    ULONG ird_budget;        // adapter-wide inbound-read resources still free
    ULONG ird_adapter;       // the whole of them, as the device reports them
    UCHAR dsgl_writes;       // adapter memory is written by DMA descriptor lists
    // Filter mode (cm/): IPv4 listeners are server filters whose SYNs the firmware
    // offloads, and an open the adapter has no resources for goes to the firmware.
    UCHAR filter_mode;  // the lower-layer information's, at creation
    UCHAR reserved_verbs[2];

    // Raw Ethernet queues.
    volatile LONG raw_iq_turn;  // the raw QPs' turn through the lower layer's ingress queues
    LIST_ENTRY raw_kept;  // queues the adapter may still use (a refused free, an unanswered fini): their rings wait for the device's end
    // Filter-mode SYN buffers the firmware holds as the cookies of its offload-connection
    // requests (cm/passive.cpp): only a reply naming one of them is taken.
    skb_queue_head syn_cookies;
} xriw_dev;
static_assert(offsetof(xriw_dev, ibdev) == 0);
static_assert(sizeof(xriw_dev) == 1640);

// The adapter's upper-layer context: its place in the driver-wide list, its copy of the
// lower-layer information, the device (or the error value its creation gave) and the
// drains of the NDK stop.
typedef struct _xriw_uld_context {
    LIST_ENTRY entry;  // under the device-list mutex
    tarnet_lower_layer_info lldi;
    xriw_dev* dev;  // or an error value (-999..-1)
    xriw_wait_record tx_comp_wr;
    xriw_wait_record abort_wr;
    xriw_wait_record ep_wr;
    volatile LONG pending_aborts;  // base count 1
    volatile LONG live_eps;        // base count 1
} xriw_uld_context;
static_assert(offsetof(xriw_uld_context, lldi) == 16);
static_assert(offsetof(xriw_uld_context, dev) == 232);
static_assert(sizeof(xriw_uld_context) == 440);

// The driver-wide list of upper-layer contexts and its mutex (driver_start.cpp).
extern LIST_ENTRY xriw_uld_list;
extern KMUTEX xriw_dev_mutex;

// --- Creation and removal.

// A linked context with its device created and registered, or -12 carried in the
// pointer (every failure). PASSIVE_LEVEL.
xriw_uld_context* xriw_uld_add(const tarnet_lower_layer_info* lldi);
// Gives the ids cached for the device's kernel consumers back to the chip's tables.
void xriw_release_uld_ucontext(xriw_uld_context* ctx);
// Unlinks the context, removes its device and frees it.
void xriw_free_uld_context(xriw_uld_context* ctx);

// The device of the lower-layer information, or an error value (-12, -22 or the
// failing step's).
xriw_dev* xriw_alloc(const tarnet_lower_layer_info* lldi);
int xriw_rdev_open(xriw_rdev* rdev);
void xriw_rdev_release(xriw_rdev* rdev);
// Unregisters and frees the context's device.
void xriw_remove(xriw_uld_context* ctx);

// The queue-depth limits of a padding boundary.
void xriw_compute_limits(ULONG ingress_padding_boundary, ULONG eg_status_page_size, ULONG (&limits)[XRIW_LIMIT_COUNT]);

// --- Counters and drains of the upper-layer context.

void xriw_ep_count_get(NicCtx* adapter);
void xriw_ep_count_put(NicCtx* adapter);
void xriw_abort_count_get(NicCtx* adapter);
void xriw_abort_count_put(NicCtx* adapter);
void xriw_tx_completion_wake(NicCtx* adapter);
// In this order, at PASSIVE_LEVEL, by the NDK stop and shutdown.
void wait_for_all_ep_destroy(xriw_uld_context* ctx);
void wait_for_pending_aborts(xriw_uld_context* ctx);
void wait_for_tx_completions(xriw_uld_context* ctx);
