// Views of provider memory in user processes, the I/O-map table and coherent DMA
// buffers.
#include "nic/trace_log.h"

#include "uverbs/user_map.h"

#include "iwarp/adapter_access.h"
#include "nic/adapter.h"
#include "rdma/mem.h"
#include "uverbs/hhash.h"

namespace {

constexpr ULONG kIoMapTag = RDMA_TAG("im02");
constexpr ULONG kIoMapTableSize = 16000;
constexpr ULONG kPage = 4096;

// The driver-wide I/O-map table: its lock (taken before the table's own), its users
// (adapters) and the table itself, made by the first user.
KSPIN_LOCK g_io_map_lock;
volatile LONG g_io_map_lock_ready = 0;
hhash* g_io_map_table = NULL;
LONG g_io_map_users = 0;  // under g_io_map_lock

void _EnsureLock()
{
    if (InterlockedCompareExchange(&g_io_map_lock_ready, 0, 0) == 2) return;
    if (InterlockedCompareExchange(&g_io_map_lock_ready, 1, 0) == 0) {
        KeInitializeSpinLock(&g_io_map_lock);
        InterlockedExchange(&g_io_map_lock_ready, 2);
    }
    while (InterlockedCompareExchange(&g_io_map_lock_ready, 0, 0) != 2) YieldProcessor();
}

// The table when no user and no mapping is left (under the lock), for destruction after it.
hhash* _TakeIdleTableLocked()
{
    hhash* table = g_io_map_table;
    if (table == NULL || g_io_map_users != 0 || table->entry_count != 0) return NULL;
    g_io_map_table = NULL;
    return table;
}

PVOID _MapIntoProcess(PMDL mdl, MEMORY_CACHING_TYPE cache, ULONG priority)
{
    PVOID uva = NULL;
    __try {
        uva = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, NULL, FALSE, priority);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        uva = NULL;
    }
    return uva;
}

// Drops the area's use of its I/O-map record; the last use unmaps and frees it.
void _PutIoMap(user_mmap_area* area)
{
    io_map_record* record = area->iomap;
    if (record == NULL) return;
    area->iomap = NULL;
    bool last = false;
    hhash* idle = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    if (--record->refcount == 0) {
        last = true;
        if (g_io_map_table != NULL) hhash_remove_by_key(g_io_map_table, record, record->phys);
        idle = _TakeIdleTableLocked();
    }
    KeReleaseSpinLock(&g_io_map_lock, irql);
    if (!last) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "called for 0x%p  refcnt: %d dev:%p \n", (PVOID)record,
                 (int)record->refcount, record->owner);
        return;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "called for 0x%p  FREE dev:%p \n", (PVOID)record, record->owner);
    __try {
        MmUnmapIoSpace(record->kva, record->size);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to MmUnmapIoSpace on pages\n");
    }
    rdma_free(record, kIoMapTag);
    if (idle != NULL) hhash_destroy_table(idle, FALSE);
}

}  // namespace

// ---------------------------------------------------------------------------
// The I/O-map table

hhash* io_map_hash_table_init(void)
{
    _EnsureLock();
    // Made outside the lock (it allocates); a second maker gives its table back.
    hhash* made = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    const bool exists = g_io_map_table != NULL;
    KeReleaseSpinLock(&g_io_map_lock, irql);
    if (!exists) {
        made = hhash_create_table(kIoMapTableSize, hhash_key_hash);
        if (made == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to create IO map hashtable\n");
            return NULL;
        }
    }
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    if (g_io_map_table == NULL) {
        g_io_map_table = made;
        made = NULL;
    }
    g_io_map_users++;
    hhash* table = g_io_map_table;
    KeReleaseSpinLock(&g_io_map_lock, irql);
    if (made != NULL) hhash_destroy_table(made, FALSE);
    return table;
}

void close_io_call_back(hhash_entry* entry)
{
    auto* record = (io_map_record*)entry->object;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "called for 0x%p  refcnt: %d dev:%p \n", (PVOID)record,
             (int)record->refcount, record->owner);
}

int io_map_release_device(PVOID owner)
{
    _EnsureLock();
    KIRQL irql;
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    if (g_io_map_table == NULL) {
        KeReleaseSpinLock(&g_io_map_lock, irql);
        return -22;
    }
    // Every record in the table is in use by a view (the last view takes it out). Its
    // view's release frees it, also after the adapter is gone: the files that hold the
    // views are closed after this. So the owner's records are only reported here.
    ULONG in_use = 0;
    for (ULONG i = 0; i < g_io_map_table->bucket_count; i++)
        for (hhash_entry* e = g_io_map_table->buckets[i]; e != NULL; e = e->next)
            if (e->parent == owner) {
                close_io_call_back(e);
                in_use++;
            }
    KeReleaseSpinLock(&g_io_map_lock, irql);
    if (in_use != 0)
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_MR, "%u device mappings of %p still in use by user views\n", in_use,
                 owner);
    return 0;
}

void io_map_hash_table_release(NicCtx* Adapter)
{
    _EnsureLock();
    io_map_release_device(Adapter);
    hhash* idle = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    // An adapter whose start never took a use has none to give back.
    if (g_io_map_users > 0) g_io_map_users--;
    idle = _TakeIdleTableLocked();
    KeReleaseSpinLock(&g_io_map_lock, irql);
    if (idle != NULL) hhash_destroy_table(idle, FALSE);
}

ULONG io_map_count(void)
{
    _EnsureLock();
    KIRQL irql;
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    const ULONG n = g_io_map_table != NULL ? g_io_map_table->entry_count : 0;
    KeReleaseSpinLock(&g_io_map_lock, irql);
    return n;
}

int io_map_device_addr(user_mmap_area* area)
{
    _EnsureLock();
    const ULONG size = (ULONG)(area->end - area->start);
    KIRQL irql;
    KeAcquireSpinLock(&g_io_map_lock, &irql);
    if (g_io_map_table == NULL) {
        KeReleaseSpinLock(&g_io_map_lock, irql);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to add address to htable pages sz:%d, addr:0x%016I64x \n",
                 (int)size, (unsigned long long)area->phys);
        return -12;
    }
    // A record found under the address is used whatever its size.
    auto* record = (io_map_record*)hhash_find_by_key(g_io_map_table, area->phys);
    if (record != NULL) {
        record->refcount++;
        area->iomap = record;
        area->kva = record->kva;
        KeReleaseSpinLock(&g_io_map_lock, irql);
        return 0;
    }
    record = (io_map_record*)rdma_zalloc(sizeof(io_map_record), kIoMapTag);
    if (record == NULL) {
        KeReleaseSpinLock(&g_io_map_lock, irql);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Out of memory!!\n");
        return -12;
    }
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = (LONGLONG)area->phys;
    PVOID kva = MmMapIoSpace(pa, size, MmNonCached);
    if (kva == NULL) {
        KeReleaseSpinLock(&g_io_map_lock, irql);
        rdma_free(record, kIoMapTag);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to MmMapIoSpace pages sz:%d, addr:0x%016I64x \n", (int)size,
                 (unsigned long long)area->phys);
        return -12;
    }
    record->phys = area->phys;
    record->kva = kva;
    record->owner = area->owner;
    record->size = size;
    record->refcount = 1;
    if (hhash_add_object_by_key(g_io_map_table, record, area->owner, area->phys) == NULL) {
        KeReleaseSpinLock(&g_io_map_lock, irql);
        MmUnmapIoSpace(kva, size);
        rdma_free(record, kIoMapTag);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to add address to htable pages sz:%d, addr:0x%016I64x \n",
                 (int)size, (unsigned long long)area->phys);
        return -12;
    }
    area->iomap = record;
    area->kva = kva;
    KeReleaseSpinLock(&g_io_map_lock, irql);
    return 0;
}

// ---------------------------------------------------------------------------
// Views

PVOID Map_device_phys_addr_to_user(user_mmap_area* area)
{
    area->uva = NULL;
    area->mdl = NULL;
    const ULONG size = (ULONG)(area->end - area->start);
    area->device = 1;
    const MEMORY_CACHING_TYPE cache = (area->flags & USER_MAP_WRITE_COMBINED) != 0 ? MmWriteCombined : MmNonCached;
    if (io_map_device_addr(area) != 0) return NULL;
    PMDL mdl = IoAllocateMdl(area->kva, size, FALSE, TRUE, NULL);
    if (mdl == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to IoAllocateMdl on pages\n");
        _PutIoMap(area);
        return NULL;
    }
    MmBuildMdlForNonPagedPool(mdl);
    ULONG priority = NormalPagePriority | ExDefaultMdlProtection;
    if ((area->flags & USER_MAP_PROT_WRITE) == 0) priority |= MdlMappingNoWrite;
    PVOID uva = _MapIntoProcess(mdl, cache, priority);
    if (uva == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to MmMapLockedPagesSpecifyCache on pages\n");
        IoFreeMdl(mdl);
        _PutIoMap(area);
        return NULL;
    }
    area->mdl = mdl;
    area->uva = uva;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "Mapped phys IO addr:0x%016I64x size: %u to kernel 0x%p to user 0x%p\n",
             (unsigned long long)area->phys, size, area->kva, uva);
    return uva;
}

PVOID Map_kernel_buffer_to_user(user_mmap_area* area)
{
    area->uva = NULL;
    area->mdl = NULL;
    MEMORY_CACHING_TYPE cache = MmCached;
    if ((area->flags & USER_MAP_WRITE_COMBINED) != 0)
        cache = MmWriteCombined;
    else if ((area->flags & USER_MAP_NONCACHED) != 0)
        cache = MmNonCached;
    // Whole pages are mapped: only a buffer that starts on a page boundary (and was
    // allocated in whole pages, as coherent buffers are) shows nothing but itself.
    if (((ULONG_PTR)area->kva & (kPage - 1)) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "kernel buffer 0x%p is not page aligned\n", area->kva);
        return NULL;
    }
    const ULONG size = (ULONG)((area->end - area->start + kPage - 1) & ~(ULONG64)(kPage - 1));
    PMDL mdl = IoAllocateMdl(area->kva, size, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to IoAllocateMdl on pages\n");
        return NULL;
    }
    MmBuildMdlForNonPagedPool(mdl);
    ULONG priority = NormalPagePriority | ExDefaultMdlProtection;
    if ((area->flags & USER_MAP_PROT_WRITE) == 0) priority |= MdlMappingNoWrite;
    PVOID uva = _MapIntoProcess(mdl, cache, priority);
    if (uva == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to MmMapLockedPagesSpecifyCache on pages\n");
        IoFreeMdl(mdl);
        return NULL;
    }
    area->device = 0;
    area->mdl = mdl;
    area->uva = uva;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "Mapped Kernel buffer 0x%p size:%u to user 0x%p\n", area->kva, size,
             uva);
    return uva;
}

int io_mem_map_release(user_mmap_area* area)
{
    if (area->uva != NULL && area->mdl != NULL) {
        __try {
            MmUnmapLockedPages(area->uva, area->mdl);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable to MmUnmapLockedPages on pages\n");
        }
        area->uva = NULL;
    }
    if (area->device) _PutIoMap(area);
    if (area->ring != NULL) {
        // The view is gone: the ring may go with its queue (or now, if the queue went).
        tarnet_free_dma_mem(NULL, area->ring);
        area->ring = NULL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// DMA

PVOID dma_alloc_coherent(NicCtx* Adapter, ULONG size, PHYSICAL_ADDRESS* bus, ULONG flags, tarnet_dma_mem** descriptor)
{
    UNREFERENCED_PARAMETER(flags);
    PVOID va = NULL;
    if (!NT_SUCCESS(tarnet_alloc_dma_mem(Adapter, size, &va, bus, descriptor))) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "failed size: %d\n", (int)size);
        return NULL;
    }
    if (((ULONG_PTR)va & (kPage - 1)) == 0) return va;
    // Hardware queues start on a page boundary. Never hand out the address rounded down
    // (that memory is not ours): take a page more and start at the first boundary in
    // it; the descriptor keeps what was allocated, for the free.
    tarnet_free_dma_mem(Adapter, *descriptor);
    const ULONG padded = size + kPage;
    PVOID raw = NULL;
    PHYSICAL_ADDRESS raw_bus = {};
    if (!NT_SUCCESS(tarnet_alloc_dma_mem(Adapter, padded, &raw, &raw_bus, descriptor))) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "failed size: %d\n", (int)padded);
        return NULL;
    }
    const ULONG_PTR skip = (kPage - ((ULONG_PTR)raw & (kPage - 1))) & (kPage - 1);
    va = (PUCHAR)raw + skip;
    bus->QuadPart = raw_bus.QuadPart + (LONGLONG)skip;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_MR, "aligned size(%d->%d): 0x%p:%#llx -> 0x%p:%#llx\n", (int)size,
             (int)padded, raw, (unsigned long long)raw_bus.QuadPart, va, (unsigned long long)bus->QuadPart);
    return va;
}

void dma_free_coherent(NicCtx* Adapter, ULONG size, PVOID address, PHYSICAL_ADDRESS bus, tarnet_dma_mem* descriptor)
{
    UNREFERENCED_PARAMETER(size);
    UNREFERENCED_PARAMETER(address);
    UNREFERENCED_PARAMETER(bus);
    if (descriptor != NULL) tarnet_free_dma_mem(Adapter, descriptor);
}
