// Pinned user memory for memory registration (ib_umem: the pinned buffer described as
// chunks of page entries), and the copies of RDMA core records into the user layouts
// that the user connection manager returns.
#pragma once

#include <wdm.h>

#include "rdma/verbs.h"

typedef struct _qviwarp_iobuf qviwarp_iobuf;

inline constexpr ULONG IB_UMEM_CHUNK_ENTRIES = 101;  // one chunk fits in a 4 KB page
inline constexpr ULONG IB_UMEM_PAGE_BATCH = 1024;    // page addresses fetched at a time

// One page of a chunk: its bus address and its 4096 bytes.
typedef struct _ib_umem_page {
    ULONG64 page_addr;
    ULONG64 reserved8;
    UCHAR reserved16[16];
    ULONG offset;
    ULONG length;
} ib_umem_page;
static_assert(sizeof(ib_umem_page) == 40);

// Tag "vmm1", zero-filled.
typedef struct _ib_umem_chunk {
    LIST_ENTRY list;
    ULONG nents;
    ULONG nmap;
    ib_umem_page page_list[IB_UMEM_CHUNK_ENTRIES];
} ib_umem_chunk;
static_assert(sizeof(ib_umem_chunk) <= 4096);

struct ib_umem {
    ULONG64 address;    // user start address
    ULONG64 virt_base;  // the I/O virtual address the region is registered at (set by the caller)
    ULONG64 length;
    ULONG offset;  // address & 0xfff
    ULONG page_size;
    ULONG writable;
    qviwarp_iobuf* iobuf;
    LIST_ENTRY chunk_list;
};
