// Pinning of user (or kernel) buffers for memory registration: a pinned buffer is a list
// of segments, each secured (a user range), locked, mapped into system space and mapped
// for the adapter, whose pages are handed out one bus address at a time.
#pragma once

#include <wdm.h>

#include "uverbs/dma_map.h"

struct vbd_dma_adapter_handle;

// The longest segment, and the length below which a segment that ran out of memory is
// not halved again.
inline constexpr ULONG64 QVIWARP_IOBUF_MAX_SEGMENT = 0xFFFFF000;
inline constexpr ULONG64 QVIWARP_IOBUF_MIN_HALVED = 0x3EC000;

// Tag "im03", zeroed.
typedef struct _qviwarp_iobuf_seg {
    LIST_ENTRY link;
    PMDL mdl;
    ULONG64 va;    // start address
    PVOID kva;     // its system-space view
    ULONG64 size;  // bytes
    ULONG nr_pages;  // (size + offset of va in its page + 4095) / 4096
    ULONG is_user;
    HANDLE secure_handle;  // of a user range
    qviwarp_sge sge;
} qviwarp_iobuf_seg;

// Tag "im01", zeroed.
typedef struct _qviwarp_iobuf {
    vbd_dma_adapter_handle* device;
    ULONG64 va;
    ULONG64 size;
    LIST_ENTRY seg_list;
    ULONG nr_pages;  // total
    ULONG is_user;
    ULONG seg_num;
    PEPROCESS owner;  // the process whose range a user buffer pins
} qviwarp_iobuf;

// Where the page walk stands: the segment, the page in it, and (to find that page
// without walking the list again) the list element holding it and its first page.
typedef struct _qviwarp_iobuf_iter {
    qviwarp_iobuf_seg* seg;
    ULONG pg_idx;
    ULONG element;
    ULONG element_first_page;
} qviwarp_iobuf_iter;

// Pins [address, address + size) (a range of the calling process when is_user is set;
// writable when is_write is): the pinned buffer, or NULL with nothing left pinned.
// Segments that run out of memory are halved down to QVIWARP_IOBUF_MIN_HALVED.
// PASSIVE_LEVEL, in the process that owns a user range.
qviwarp_iobuf* qviwarp_iobuf_register(vbd_dma_adapter_handle* device, ULONG64 address, ULONG64 size, ULONG is_user,
                                      ULONG is_write);
// PASSIVE_LEVEL, in any process: a user range is let go of in the process that pinned it.
void qviwarp_iobuf_deregister(qviwarp_iobuf* iobuf);
void qviwarp_iobuf_iter_init(qviwarp_iobuf* iobuf, qviwarp_iobuf_iter* iter);
// Writes up to `count` page addresses (the adapter's bus address of each 4 KB page, in
// buffer order) from the cursor on and moves it: the number written.
ULONG qviwarp_iobuf_get_pages(qviwarp_iobuf* iobuf, qviwarp_iobuf_iter* iter, ULONG count, ULONG64* page_addrs);

// One segment: 0, -12 (no memory; the caller may retry shorter) or -14 (the range
// cannot be secured, locked or mapped).
int register_segment(vbd_dma_adapter_handle* device, ULONG64 address, ULONG64 length, ULONG is_user, ULONG is_write,
                     qviwarp_iobuf_seg** out);
void deregister_segment(qviwarp_iobuf_seg* seg, vbd_dma_adapter_handle* device);
