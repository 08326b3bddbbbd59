// cl_qcpool and cl_cpool object pools, and the component library's allocations.
#include "rdma/cl_pool.h"

#include "rdma/mem.h"

// Carves fixed-size objects out of non-paged chunks and keeps the unused ones on a free list, with
// thin allocation helpers underneath. cl_qcpool_init sets up the bookkeeping and runs the first
// grow; cl_qcpool_grow allocates a chunk, lays out the components and lets the initialiser report
// each object's link; cl_qcpool_destroy undoes both. The cl_cpool functions reuse this for
// single-component objects through two adapters. Nothing here takes a lock, so callers must
// serialise use of a pool.
static constexpr ULONG kClTag = RDMA_TAG("Bafo");

PVOID cl_malloc(SIZE_T size, BOOLEAN paged)
{
    return ExAllocatePoolWithTag(paged ? PagedPool : NonPagedPool, size, kClTag);
}

PVOID cl_zalloc(SIZE_T size) { return ExAllocatePoolZero(NonPagedPool, size, kClTag); }

void cl_free(PVOID p)
{
    if (p != NULL) ExFreePoolWithTag(p, kClTag);
}

static void _cl_qlist_init(cl_qlist_t* list)
{
    InitializeListHead(&list->list);
    list->count = 0;
    list->state = CL_INITIALIZED;
}

// Clamps the request to the room left, allocates one chunk for it and links each finished object
// to the free list. A failing initialiser ends the grow midway: objects already built stay on the
// free list.
cl_status_t cl_qcpool_grow(cl_qcpool* pool, SIZE_T count)
{
    if (pool->num_objects >= pool->max_objects) return CL_INSUFFICIENT_MEMORY;
    ULONG64 n = count;
    // With a maximum of 100 and 90 objects made, a request for 20 becomes 10.
    if (n > pool->max_objects - pool->num_objects) n = pool->max_objects - pool->num_objects;
    if (n == 0) return CL_SUCCESS;

    ULONG64 object_size = 0;
    for (ULONG i = 0; i < pool->num_components; i++) object_size += pool->component_sizes[i];
    // Keeps the 64-bit chunk size computed below from wrapping round to a small allocation.
    if (object_size != 0 && n > (MAXULONG64 - sizeof(LIST_ENTRY)) / object_size) return CL_INSUFFICIENT_MEMORY;

    auto* chunk = (PUCHAR)cl_zalloc((SIZE_T)(n * object_size + sizeof(LIST_ENTRY)));
    if (chunk == NULL) return CL_INSUFFICIENT_MEMORY;
    // Linked before any object is built, so that a failed initialiser still leaves the chunk where
    // destroy finds it.
    InsertTailList(&pool->alloc_list.list, (PLIST_ENTRY)chunk);
    pool->alloc_list.count++;

    PUCHAR object = chunk + sizeof(LIST_ENTRY);
    for (ULONG64 i = 0; i < n; i++, object += object_size) {
        PUCHAR component = object;
        for (ULONG c = 0; c < pool->num_components; c++) {
            pool->p_components[c] = component;
            component += pool->component_sizes[c];
        }
        // Without an initialiser the link lies at the start of the object, which must have room
        // for a LIST_ENTRY there.
        cl_pool_item_t* item = (cl_pool_item_t*)object;
        if (pool->pfn_init != NULL) {
            cl_status_t status = pool->pfn_init(pool->p_components, pool->num_components, pool->context, &item);
            if (status != CL_SUCCESS) {
                if (pool->pfn_dtor != NULL) pool->pfn_dtor(item, pool->context);
                return status;
            }
        }
        InsertHeadList(&pool->free_list.list, &item->list_item);
        pool->free_list.count++;
        pool->num_objects++;
    }
    return CL_SUCCESS;
}

cl_status_t cl_qcpool_init(cl_qcpool* pool, SIZE_T min_size, SIZE_T max_size, SIZE_T grow_size,
                           const SIZE_T* component_sizes, ULONG num_components, cl_pfn_qcpool_init_t pfn_init,
                           cl_pfn_qcpool_dtor_t pfn_dtor, PVOID context)
{
    RtlZeroMemory(pool, sizeof(*pool));
    pool->state = CL_UNINITIALIZED;
    if (num_components == 0 || (num_components > 1 && pfn_init == NULL) || (max_size != 0 && max_size < min_size))
        return CL_INVALID_SETTING;

    auto* table = (PUCHAR)cl_zalloc((SIZE_T)num_components * (sizeof(ULONG64) + sizeof(PVOID)));
    if (table == NULL) return CL_INSUFFICIENT_MEMORY;
    pool->component_sizes = (ULONG64*)table;
    pool->p_components = (PVOID*)(table + (SIZE_T)num_components * sizeof(ULONG64));
    pool->num_components = num_components;
    // Rounding to 8 keeps the following component aligned: sizes 20 and 8 become 24 and 8, so
    // objects lie 32 bytes apart.
    for (ULONG i = 0; i < num_components; i++) pool->component_sizes[i] = ((ULONG64)component_sizes[i] + 7) & ~7ULL;

    pool->grow_size = grow_size;
    pool->pfn_init = pfn_init;
    pool->pfn_dtor = pfn_dtor;
    pool->context = context;
    pool->max_objects = max_size != 0 ? max_size : MAXULONG64;
    _cl_qlist_init(&pool->free_list);
    _cl_qlist_init(&pool->alloc_list);
    // Set before the first grow, because destroy frees nothing unless the state is CL_INITIALIZED.
    pool->state = CL_INITIALIZED;

    if (min_size > 0) {
        cl_status_t status = cl_qcpool_grow(pool, min_size);
        if (status != CL_SUCCESS) {
            cl_qcpool_destroy(pool);
            return status;
        }
    }
    return CL_SUCCESS;
}

void cl_qcpool_destroy(cl_qcpool* pool)
{
    if (pool->state == CL_INITIALIZED) {
        // Destructors run while the chunks that hold the objects still exist. Objects still out
        // with a user get no destructor call, yet their memory goes with the chunks.
        while (!IsListEmpty(&pool->free_list.list)) {
            auto* item = (cl_pool_item_t*)RemoveHeadList(&pool->free_list.list);
            pool->free_list.count--;
            if (pool->pfn_dtor != NULL) pool->pfn_dtor(item, pool->context);
        }
        while (!IsListEmpty(&pool->alloc_list.list)) {
            cl_free(RemoveHeadList(&pool->alloc_list.list));
            pool->alloc_list.count--;
        }
        cl_free(pool->component_sizes);
        pool->component_sizes = NULL;
        pool->p_components = NULL;
    }
    pool->state = CL_UNINITIALIZED;
}

void cl_cpool_construct(cl_cpool* pool)
{
    RtlZeroMemory(pool, sizeof(*pool));
    pool->qcpool.state = CL_UNINITIALIZED;
}

// The adapters pass the object's only component as the object.
static cl_status_t _cl_cpool_init_adapter(PVOID* components, ULONG num_components, PVOID context,
                                          cl_pool_item_t** item)
{
    UNREFERENCED_PARAMETER(num_components);
    auto* pool = (cl_cpool*)context;
    *item = (cl_pool_item_t*)components[0];
    return pool->pfn_init(components[0], pool->context, item);
}

static void _cl_cpool_dtor_adapter(cl_pool_item_t* item, PVOID context)
{
    auto* pool = (cl_cpool*)context;
    pool->pfn_dtor(item, pool->context);
}

cl_status_t cl_cpool_init(cl_cpool* pool, SIZE_T min_size, SIZE_T max_size, SIZE_T grow_size,
                          SIZE_T object_size, cl_pfn_cpool_init_t pfn_init, cl_pfn_cpool_dtor_t pfn_dtor,
                          PVOID context)
{
    // These fields must be in place first: the initial grow already calls the adapter, which reads
    // them through the pool passed as context.
    pool->pfn_init = pfn_init;
    pool->pfn_dtor = pfn_dtor;
    pool->context = context;
    return cl_qcpool_init(&pool->qcpool, min_size, max_size, grow_size, &object_size, 1,
                          pfn_init != NULL ? _cl_cpool_init_adapter : NULL,
                          pfn_dtor != NULL ? _cl_cpool_dtor_adapter : NULL, pool);
}
