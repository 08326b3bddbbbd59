// The provider's device verbs: user contexts with their mapping keys, protection
// domains, the mmap operation through which a user process reaches queue memory and
// doorbell pages, the device, port, GID and P_Key queries, and the probing user copies
// every user address goes through.
//
// A user context hands out mapping keys (4 KB apart, never reused); each key names one
// pending xriw_mm_entry {kernel address, physical address, length} that the first
// xriw_mmap with that key and exactly that length consumes.
#pragma once

#include <wdm.h>

#include "iwarp/resource_pool.h"
#include "rdma/verbs.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _tarnet_dma_mem tarnet_dma_mem;
struct NicCtx;

inline constexpr ULONG XRIW_MMAP_KEY_STEP = 4096;

// A range a user context may map once (zero-filled at allocation).
typedef struct _xriw_mm_entry {
    LIST_ENTRY entry;
    ULONG64 addr;  // kernel address of the memory
    ULONG64 pa;    // physical (bus) address
    ULONG key;
    ULONG len;     // bytes
    // A queue's ring, held from the entry's insertion: the view its mapping makes takes
    // the use over (the ring goes after the view), an entry never mapped drops it with
    // its context. NULL for device pages and the status page.
    tarnet_dma_mem* ring;
} xriw_mm_entry;
static_assert(offsetof(xriw_mm_entry, addr) == 16 && offsetof(xriw_mm_entry, key) == 32);
static_assert(sizeof(xriw_mm_entry) == 48);

// The provider's user context (pool tag "prv4").
typedef struct _xriw_ucontext {
    ib_ucontext ibucontext;
    xriw_id_cache uctx;  // the lower layer's cached queue and CQ ids
    ULONG key;           // next mapping key; only grows
    KSPIN_LOCK mmap_lock;  // in-stack queued: the key and the mapping list
    LIST_ENTRY mmaps;      // pending xriw_mm_entry records
} xriw_ucontext;
static_assert(offsetof(xriw_ucontext, ibucontext) == 0);

// The provider's protection domain (pool tag "prv3").
typedef struct _xriw_pd {
    ib_pd ibpd;
    ULONG pdid;
    ULONG reserved;  // zero
    xriw_dev* dev;
    // The owner's reference, and one per region the device keeps naming this PD's id (a
    // deregistration the adapter did not answer): the id stays taken while an entry may
    // still carry it.
    volatile LONG refs;
} xriw_pd;
static_assert(offsetof(xriw_pd, ibpd) == 0 && offsetof(xriw_pd, pdid) == sizeof(ib_pd));

inline xriw_ucontext* to_xriw_ucontext(ib_ucontext* context) { return CONTAINING_RECORD(context, xriw_ucontext, ibucontext); }
inline xriw_pd* to_xriw_pd(ib_pd* pd) { return CONTAINING_RECORD(pd, xriw_pd, ibpd); }

// A kept region's hold on its PD, and its release (the last one gives the id back).
void xriw_pd_hold(xriw_pd* pd);
void xriw_pd_put(xriw_pd* pd);

// --- Mapping keys.

// Takes `count` consecutive keys (each XRIW_MMAP_KEY_STEP apart) under the context's
// lock and returns the first.
ULONG xriw_take_mmap_keys(xriw_ucontext* context, ULONG count);
// Appends a filled entry at the tail of the context's mapping list, under its lock.
void insert_mmap(xriw_ucontext* context, xriw_mm_entry* entry);
// A ring's entry: filled and held (tarnet_hold_dma_mem) for the entry.
void xriw_fill_ring_mmap(xriw_mm_entry* entry, tarnet_dma_mem* ring, ULONG64 pa, ULONG key, ULONG len);
// Frees an entry that was never mapped, dropping its hold on a ring.
void xriw_free_mmap_entry(NicCtx* adapter, xriw_mm_entry* entry);
// Withdraws the context's entries of `ring` that were never mapped (its queue is being
// destroyed): nothing maps the ring any more, and it goes as soon as its views do.
void xriw_withdraw_ring_mmaps(xriw_ucontext* context, tarnet_dma_mem* ring);
// Unlinks and returns the first pending entry whose key and length both match, or NULL.
xriw_mm_entry* xriw_take_mmap_entry(xriw_ucontext* context, ULONG key, ULONG len);

// --- User copies: 0, or 8 when the user range is not readable (writable) or the copy
// faults. Callers answer -14 for a non-zero result. PASSIVE_LEVEL, in the user's process.
int copy_from_user_buf(void* dst, const void* user_src, SIZE_T len);
int copy_to_user_buf(void* user_dst, const void* src, SIZE_T len);

// --- Device operations (reached through the device's slots).

int xriw_query_device(ib_device* device, ib_device_attr* attr);
int xriw_query_port(ib_device* device, UCHAR port, ib_port_attr* attr);
int xriw_query_gid(ib_device* device, UCHAR port, int index, ib_gid* gid);
int xriw_query_pkey(ib_device* device, UCHAR port, USHORT index, USHORT* pkey);
ib_ucontext* xriw_alloc_ucontext(ib_device* device, ib_udata* udata);
int xriw_dealloc_ucontext(ib_ucontext* context);
ib_pd* xriw_allocate_pd(ib_device* device, ib_ucontext* context, ib_udata* udata);
int xriw_deallocate_pd(ib_pd* pd);
int xriw_mmap(ib_ucontext* context, user_mmap_area* area);
// The operation of the slots this provider does not offer: -40.
int xriw_absent_op(void);

// The status-page warning for old user libraries is logged once per driver load; the
// count of such contexts since load.
ULONG xriw_downlevel_context_count(void);
