// Provider memory in user processes, and DMA: views of kernel memory (rings, the status
// page) and of device memory (doorbell pages) in the calling process; the driver-wide,
// reference-counted table of device-memory mappings, so that one doorbell page is
// mapped into system space once however many views use it; coherent DMA buffers (the
// one-shot bus mappings are in uverbs/dma_map.h).
#pragma once

#include <wdm.h>

struct NicCtx;
typedef struct _tarnet_dma_mem tarnet_dma_mem;
typedef struct _hhash hhash;
typedef struct _hhash_entry hhash_entry;

// Protection and cache bits of a mapping request's flags.
inline constexpr ULONG USER_MAP_PROT_READ = 0x1;
inline constexpr ULONG USER_MAP_PROT_WRITE = 0x2;
inline constexpr ULONG USER_MAP_PROT_MASK = 0x3;
inline constexpr ULONG USER_MAP_NONCACHED = 0x10;
inline constexpr ULONG USER_MAP_WRITE_COMBINED = 0x20;

// One mapped device physical address (pool tag "im02").
typedef struct _io_map_record {
    ULONG64 phys;  // the key
    PVOID kva;     // the system-space mapping
    PVOID owner;   // the device that mapped it
    ULONG size;
    LONG refcount;  // views using it
} io_map_record;

// A view of provider memory in a user process: the mapping request of the user-verbs
// mmap, filled by the provider's mmap and by the routines below.
struct user_mmap_area {
    LIST_ENTRY entry;  // in its file's list of views
    ULONG64 start;     // the requested range, [start, end)
    ULONG64 end;
    ULONG64 key;       // the provider's mapping key
    ULONG flags;       // USER_MAP_*
    ULONG device;      // non-zero: device memory
    ULONG64 phys;      // physical address of device memory
    PVOID kva;         // kernel address
    PVOID uva;         // the view in the process
    PMDL mdl;
    io_map_record* iomap;
    PVOID owner;  // the adapter of a device mapping
    // A queue's ring the view shows, held until the view is gone (its owner may destroy
    // the queue before): dropped by io_mem_map_release after the unmap.
    tarnet_dma_mem* ring;
};

// The view of the area's device memory in the calling process, or NULL.
PVOID Map_device_phys_addr_to_user(user_mmap_area* area);
// The view of the area's kernel memory (4 KB aligned) in the calling process, or NULL.
PVOID Map_kernel_buffer_to_user(user_mmap_area* area);
// Finds or makes the system-space mapping of the area's physical address: 0 or -12.
int io_map_device_addr(user_mmap_area* area);
// Removes the view and gives back its I/O-map use; the caller frees the MDL. 0. In the
// process that owns the view.
int io_mem_map_release(user_mmap_area* area);

// Counts one more user of the driver-wide I/O-map table, creating it for the first: the
// table, or NULL (no user counted) when it cannot be made.
hhash* io_map_hash_table_init(void);
// Lets go of the owner's mappings and drops one user; the last user destroys the table
// once no mapping is left. A mapping still in use by a view outlives the call and is
// freed with its last view.
void io_map_hash_table_release(NicCtx* Adapter);
// Lets go of the owner's mappings: 0, or -22 without a table.
int io_map_release_device(PVOID owner);
// The table's callback for one of an owner's records.
void close_io_call_back(hhash_entry* entry);
// Mappings in the table (for the adapter dump and tests).
ULONG io_map_count(void);

// A zeroed, cache-enabled common buffer starting on a 4 KB boundary: its kernel
// address, with its bus address and the descriptor that frees it; NULL on failure.
PVOID dma_alloc_coherent(NicCtx* Adapter, ULONG size, PHYSICAL_ADDRESS* bus, ULONG flags, tarnet_dma_mem** descriptor);
void dma_free_coherent(NicCtx* Adapter, ULONG size, PVOID address, PHYSICAL_ADDRESS bus, tarnet_dma_mem* descriptor);
