// The records of the NetworkDirect device's user side: the application context that all
// handles of one application share, the slot of a bound handle, the emulated file
// descriptors (`ib_file`) with their operations and result slots, and the adapter's
// file table.
#pragma once

#include <wdm.h>

#include "rdma/cl_pool.h"
#include "uverbs/hhash.h"
#include "uverbs/user_map.h"

struct NicCtx;
struct cm_proxy;
struct ib_file;

// File kinds.
inline constexpr LONG IB_FILE_VERBS = 1;
inline constexpr LONG IB_FILE_UCMA = 2;
inline constexpr LONG IB_FILE_EVENT = 3;
inline constexpr ULONG IB_FILE_RESULT_SLOTS = 64;
inline constexpr ULONG IB_FILE_GUARD = 0xdeadbeef;

// The operations of a file kind. Buffers are the caller's user addresses; every access
// goes through the probing copies.
typedef struct _ib_file_ops {
    int (*mmap)(ib_file* file, user_mmap_area* area);
    int (*open)(ib_file* file);
    int (*release)(ib_file* file);
    // 65 when something is ready to read, else 0, after waiting up to `timeout` (a
    // relative time in 100-ns units, negative; 0: no limit) for it.
    int (*poll)(ib_file* file, LONGLONG timeout);
    LONG (*write)(ib_file* file, const void* user_in, ULONG in_length, void* user_out);
    LONG (*read)(ib_file* file, void* user_out, ULONG out_length);
    PVOID spare;
    int (*pre_close_notify)(ib_file* file);
} ib_file_ops;

// The operations user_file_open gives a new file of each kind (index = kind); the kinds'
// own tables until something replaces them.
extern const ib_file_ops* ib_file_kind_ops[4];

// One overlapped-request queue of an application (cancel-safe).
typedef struct _ndi_irp_queue {
    IO_CSQ csq;
    struct hca_context* owner;
    LIST_ENTRY irps;
} ndi_irp_queue;

// Queue indexes, in the order the context holds them.
inline constexpr ULONG NDI_QUEUE_CM = 0;
inline constexpr ULONG NDI_QUEUE_VERBS = 1;
inline constexpr ULONG NDI_QUEUE_CQ = 2;

// A callback record of an application (48 bytes, from its pool): on one of the three
// callback lists until a fetch has delivered its 16 bytes.
inline constexpr ULONG HCA_CB_RECORD_SIZE = 48;
typedef struct _hca_cb_record {
    cl_pool_item_t item;  // the pool's link, and the callback list's while queued
    UCHAR data[16];       // what a fetch returns
    ULONG delivered;
    ULONG reserved[3];
} hca_cb_record;
static_assert(sizeof(hca_cb_record) == HCA_CB_RECORD_SIZE);

// Callback-record pool: records made at the start, and per grow.
inline constexpr ULONG HCA_CB_POOL_MIN = 10;
inline constexpr ULONG HCA_CB_POOL_GROW = 5;

// One application: held in FsContext of its control handle and of every bound handle
// (pool tag "1asy").
struct hca_context {
    volatile UCHAR closing;  // set once when the control handle closes
    volatile LONG refcount;  // control handle, bound handles, parked and running requests
    cl_cpool cb_pool;         // callback records; no upper bound
    KSPIN_LOCK cb_pool_lock;  // the pool's free list (taken inside `lock`)
    cl_qlist_t cb_lists[3];   // callback records: CM, completion, verbs
    KSPIN_LOCK lock;  // the lists, the parked fetches and the three queues
    KIRQL irql;
    PIRP parked_fetch[3];  // CM, completion, verbs
    ndi_irp_queue queues[3];  // CM, VERBS, CQ
    volatile LONG open_files;
    ULONG client_value;  // the client's process id, for diagnostics
    NicCtx* adapter;
    struct NdDeviceExtension* device;  // the device the application opened
};

// The FsContext2 of a bound handle (pool tag "1asp").
typedef struct _hca_handle_slot {
    ULONG64 reserved;
    ib_file* file;
} hca_handle_slot;
static_assert(sizeof(hca_handle_slot) == 16);

struct ib_file_tables;

// An emulated file descriptor (pool tag "fil4").
struct ib_file {
    const ib_file_ops* ops;
    PVOID private_data;  // the kind's own record
    hca_context* context;
    hca_handle_slot* slot;  // the slot it was opened on
    NicCtx* adapter;
    ib_file_tables* tables;
    KMUTEX map_mutex;  // the mapping list
    LIST_ENTRY mappings;
    volatile LONG busy;
    volatile LONG refcount;
    LONG device_index;
    LONG kind;
    volatile LONG cm_proxy;
    LONG results[IB_FILE_RESULT_SLOTS];
    ULONG guard;
    // Below the guard: the file table's key, handed to user mode as the file handle.
    ULONG64 key;
    // Set when the adapter's table went away first: its release has run.
    volatile LONG shut_down;
    // An EVENT file's creation reference has an owner: the handle it was bound to, or
    // the VERBS file that made it, which drops it at its close when nobody bound it.
    volatile LONG adopted;
    // On its table's list of unhooked files (under the life lock) once its application's
    // control handle closed: the adapter's end still shuts it down. Self-linked else.
    LIST_ENTRY unhooked_link;
};

// The adapter's file table: the hash of its files by key, the CM-proxy record of the
// adapter, and a life count (the adapter's plus one per file), so that a file outliving
// its adapter still finds the record when its last handle closes.
struct ib_file_tables {
    hhash* files;  // NULL once the adapter destroyed the table
    KSPIN_LOCK life_lock;
    volatile LONG life;
    volatile LONG64 next_key;
    ULONG64 key_salt;
    cm_proxy* proxy;
    // Files unhooked from `files` (no longer found by key) that still live: their views
    // of the adapter's memory and their objects go at the adapter's end at the latest.
    LIST_ENTRY unhooked;
};

// One user mapping of a file (pool tag "fil1").
typedef struct _ib_file_mapping {
    LIST_ENTRY link;
    user_mmap_area area;
    PEPROCESS owner;  // the process the view is in
} ib_file_mapping;

// The 16-byte header of the command codes (little-endian, unaligned).
inline constexpr ULONG VERBS_IOCTL_HDR_SIZE = 16;

// Files.
ib_file* allocate_file_fd(hca_context* context);
ib_file* ib_file_get(ib_file* file);
// One more reference on a file found under its table's lock: false once its last
// reference went (its release has begun).
bool ib_file_try_get(ib_file* file);
void _fput(ib_file* file);
// The file of `key` in the adapter's table with one more reference, or NULL.
ib_file* ib_file_lookup(ib_file_tables* tables, ULONG64 key);
int add_address_mmap(ib_file* file, user_mmap_area* area);
int vm_segment_unmapp(ib_file* file, user_mmap_area* area);
void all_virtual_memory_unmapp(ib_file* file);
void all_virtual_memory_map_show(ib_file* file);
void file_shutdown(hhash_entry* entry);
void close_wake_call_back(hhash_entry* entry);
int wake_blocked_threads_for_close(hca_context* context);
void show_file_table_state(ib_file_tables* tables);
const char* ib_file_kind_name(const ib_file* file);
