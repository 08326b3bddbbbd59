// cl_qcpool and cl_cpool: pools of fixed-size objects built from one or more components
// laid out back to back, grown in chunks. The pool has no lock of its own: its users
// serialise it, take objects off the free list and give them back by appending them at
// the tail and counting them.
#pragma once

#include <wdm.h>

#include "rdma/cl_status.h"

// The link by which an object sits on the pool's free list.
typedef struct _cl_pool_item {
    LIST_ENTRY list_item;
} cl_pool_item_t;

typedef struct _cl_qlist {
    LIST_ENTRY list;
    ULONG64 count;
    ULONG state;
} cl_qlist_t;

// Pool and list states.
enum : ULONG {
    CL_UNINITIALIZED = 1,  // constructed or destroyed
    CL_INITIALIZED = 2,
};

// Builds one object from its components (an array of `num_components` addresses) and
// reports the link by which it goes on the free list; any status but CL_SUCCESS ends
// the grow.
typedef cl_status_t (*cl_pfn_qcpool_init_t)(PVOID* components, ULONG num_components, PVOID context,
                                            cl_pool_item_t** item);
typedef void (*cl_pfn_qcpool_dtor_t)(cl_pool_item_t* item, PVOID context);

typedef struct _cl_qcpool {
    ULONG num_components;
    // num_components sizes, each rounded up to a multiple of 8, followed in the same
    // block by num_components component addresses used while building an object.
    ULONG64* component_sizes;
    PVOID* p_components;
    ULONG64 num_objects;  // created so far
    ULONG64 max_objects;  // all ones: no limit
    ULONG64 grow_size;    // objects a later grow adds; kept for the users
    cl_pfn_qcpool_init_t pfn_init;
    cl_pfn_qcpool_dtor_t pfn_dtor;
    PVOID context;
    cl_qlist_t free_list;
    cl_qlist_t alloc_list;  // the chunks, each linked through its first 16 bytes
    ULONG state;
} cl_qcpool;

typedef cl_status_t (*cl_pfn_cpool_init_t)(PVOID object, PVOID context, cl_pool_item_t** item);
typedef void (*cl_pfn_cpool_dtor_t)(cl_pool_item_t* item, PVOID context);

typedef struct _cl_cpool {
    cl_qcpool qcpool;
    cl_pfn_cpool_init_t pfn_init;
    cl_pfn_cpool_dtor_t pfn_dtor;
    PVOID context;
} cl_cpool;

void cl_cpool_construct(cl_cpool* pool);
// CL_SUCCESS, CL_INVALID_SETTING (a non-zero maximum below the minimum), or the status of
// the first grow by `min_size` objects (the pool is then destroyed). max_size 0: no limit.
// A cl_cpool is destroyed with cl_qcpool_destroy(&pool->qcpool).
cl_status_t cl_cpool_init(cl_cpool* pool, SIZE_T min_size, SIZE_T max_size, SIZE_T grow_size,
                          SIZE_T object_size, cl_pfn_cpool_init_t pfn_init, cl_pfn_cpool_dtor_t pfn_dtor,
                          PVOID context);

// As cl_cpool_init for objects of `num_components` components; more than one component
// needs an initialiser.
cl_status_t cl_qcpool_init(cl_qcpool* pool, SIZE_T min_size, SIZE_T max_size, SIZE_T grow_size,
                           const SIZE_T* component_sizes, ULONG num_components, cl_pfn_qcpool_init_t pfn_init,
                           cl_pfn_qcpool_dtor_t pfn_dtor, PVOID context);
// Adds up to `count` objects to the free list: CL_INSUFFICIENT_MEMORY when the pool
// already holds its maximum or a chunk cannot be allocated, or an initialiser's failure.
cl_status_t cl_qcpool_grow(cl_qcpool* pool, SIZE_T count);
void cl_qcpool_destroy(cl_qcpool* pool);

// Allocations of the component library (tag "Bafo"): cl_malloc from the paged pool when
// `paged` is non-zero, else non-paged, not cleared; cl_zalloc non-paged and zero-filled.
PVOID cl_malloc(SIZE_T size, BOOLEAN paged);
PVOID cl_zalloc(SIZE_T size);
void cl_free(PVOID p);
