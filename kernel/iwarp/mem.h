// Memory registration: the TPT entry of each stag and the page lists (PBL) in adapter
// memory, the requests that write adapter memory (inline chunks or DMA slices), and the
// memory verbs built on them: DMA, physical, user and fast-register regions, page lists
// for fast registration, memory windows, and deregistration.
#pragma once

#include <wdm.h>

#include "iwarp/doorbell_control.h"
#include "rdma/verbs.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_pd xriw_pd;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _skb skb;
typedef struct _pkt_ctx pkt_ctx;
typedef struct _tarnet_dma_mem tarnet_dma_mem;
struct ib_umem;

// The TPT attributes of a region or window, as last written to its entry.
typedef struct _xriw_tpt_attributes {
    ULONG64 len;
    ULONG64 va_fbo;  // virtual address of the first byte
    ULONG perms;     // TPT permissions (XRIW_TPT_PERM_* of the entry's word 1)
    ULONG stag;
    ULONG pdid;
    ULONG reserved;
    ULONG pbl_addr;  // adapter address of the page list, 0 for none
    ULONG pbl_size;  // entries
    ULONG flags;     // XRIW_MR_*
} xriw_tpt_attributes;
static_assert(sizeof(xriw_tpt_attributes) == 48);

// xriw_tpt_attributes.flags.
enum : ULONG {
    XRIW_MR_VALID = 0x1,
    XRIW_MR_TYPE_SHIFT = 1,  // bits 2-1: 0 region, 2 window
    XRIW_MR_TYPE_MASK = 0x6,
    XRIW_MR_ZERO_BASED = 0x20,
    XRIW_MR_BIND_ENABLED = 0x40,
    XRIW_MR_PAGE_SIZE_SHIFT = 7,  // bits 11-7: log2(page size) - 12
    XRIW_MR_PAGE_SIZE_MASK = 0xF80,
};

// Stag types of the TPT entry.
enum : ULONG {
    XRIW_STAG_TYPE_NSMR = 0,  // a region
    XRIW_STAG_TYPE_MW = 2,    // a window
};

// Tags: "mm05" physical, "mm06" DMA, "mm07" user, "mm09" fast-register.
typedef struct _xriw_mr {
    ib_mr ibmr;
    // The memory-id map holds regions and windows alike; both keep their attributes at
    // this offset, so the type bits tell which one an entry is.
    xriw_tpt_attributes attr;
    struct ib_umem* umem;  // user regions
    xriw_dev* dev;
    // Reserved at creation, so that deregistration allocates nothing.
    skb* dereg_skb;
    pkt_ctx* dereg_pkt;
    PVOID kva;  // a kernel buffer the region owns, freed at deregistration
    ULONG kva_tag;
    ULONG tag;  // the record's own: one of "mm05" to "mm09" by kind
    // On the device's kept list (kind XRIW_HELD_MR) while a deregistration the adapter
    // did not answer leaves its entry valid: the device frees the region at its end
    // unless a retry succeeds first. kept_pd holds the PD whose id the entry names.
    xriw_db_held kept;
    xriw_pd* kept_pd;
} xriw_mr;

// Tag "mm08".
typedef struct _xriw_mw {
    ib_mw ibmw;
    UCHAR reserved[sizeof(ib_mr) - sizeof(ib_mw)];
    xriw_tpt_attributes attr;
    xriw_dev* dev;
    skb* dereg_skb;
    pkt_ctx* dereg_pkt;
    // On the device's kept list (kind XRIW_HELD_MW) while a deallocation the adapter did
    // not answer leaves its entry valid, as a region's: the device frees the window at its
    // end unless a retry succeeds first. kept_pd holds the PD whose id the entry names.
    xriw_db_held kept;
    xriw_pd* kept_pd;
} xriw_mw;
static_assert(offsetof(xriw_mr, attr) == offsetof(xriw_mw, attr));

// Tag "mm10": the page array is one DMA common buffer the adapter fetches page lists
// from.
typedef struct _xriw_fr_page_list {
    ib_fast_reg_page_list ibpl;
    tarnet_dma_mem* dma;
    PHYSICAL_ADDRESS bus;
    xriw_dev* dev;
} xriw_fr_page_list;

inline xriw_mr* to_xriw_mr(ib_mr* mr) { return CONTAINING_RECORD(mr, xriw_mr, ibmr); }
inline xriw_mw* to_xriw_mw(ib_mw* mw) { return CONTAINING_RECORD(mw, xriw_mw, ibmw); }
inline xriw_fr_page_list* to_xriw_fr_page_list(ib_fast_reg_page_list* pl)
{
    return CONTAINING_RECORD(pl, xriw_fr_page_list, ibpl);
}

// Driver-wide switches: adapter-memory writes by DMA descriptor (when the adapter can),
// and the length up to which a write always goes inline.
extern LONG xriw_dma_writes_enabled;       // 1
extern ULONG xriw_inline_write_threshold;  // 128

// The longest page list a fast registration may carry: 128 pages when the adapter
// fetches page lists by DMA descriptor, else 32.
ULONG xriw_max_fastreg_pages(xriw_rdev* rdev);
// Whether the adapter fetches adapter-memory data and page lists by DMA descriptor.
BOOLEAN xriw_dsgl_capable(xriw_rdev* rdev);

// --- Verbs (the device's slots). Each returns the object or an error value carried in
// the pointer. PASSIVE_LEVEL: they wait for the adapter.

ib_mr* xriw_get_dma_mr(ib_pd* pd, int access);
ib_mr* xriw_register_phys_mem(ib_pd* pd, ib_phys_buf* buffer_list, int num_phys_buf, int access, ULONG64* iova_start);
// `umem` is a pinned ib_umem; the fourth argument is not used.
ib_mr* xriw_reg_user_mr(ib_pd* pd, PVOID umem, int access, PVOID reserved);
// 0, or -22 while the region is in use (nothing changed).
int xriw_dereg_mr(ib_mr* mr);
ib_mr* xriw_alloc_fast_reg_mr(ib_pd* pd, int max_pages);
ib_fast_reg_page_list* xriw_alloc_fastreg_pbl(ib_device* device, int page_list_len);
void xriw_free_fastreg_pbl(ib_fast_reg_page_list* page_list);
ib_mw* xriw_alloc_mw(ib_pd* pd);
int xriw_dealloc_mw(ib_mw* mw);

// A fast registration of `pages` pages for the region of `rkey`: 0 when the region is a
// fast-register region of this device whose page list holds them; -22 otherwise (the
// adapter would write the pages past the region's page list, into a neighbour's). The
// send path calls it before it builds the request.
int xriw_check_fastreg(xriw_dev* dev, ULONG rkey, ULONG pages);

// --- Adapter memory.

// Writes (reset: clears) the TPT entry of *stag. With reset FALSE and *stag 0xffffffff a
// new stag is allocated and returned through `stag`; a reset gives the stag's index back.
// `buf` and `spare` (either may be NULL) are consumed in every case. 0,
// XRIW_WRITE_NOT_SENT (a new stag refused; none taken) or -errno.
int write_tpt_entry(xriw_rdev* rdev, BOOLEAN reset, ULONG* stag, ULONG state, ULONG pdid, ULONG type, ULONG perms,
                    BOOLEAN bind_enabled, BOOLEAN zero_based, ULONG64 va, ULONG64 len, ULONG page_size_code,
                    ULONG pbl_size, ULONG pbl_addr, skb* buf, pkt_ctx* spare);
// What a new entry's or page list's write answers when it was refused before anything
// went out (the firmware is silent): nothing of it can land, its target is free to go
// back. A write that went out and was given up on answers -RDMA_ETIMEDOUT instead: it
// may still land, and its target stays the device's.
inline constexpr int XRIW_WRITE_NOT_SENT = -RDMA_EBUSY;
// Writes `entries` big-endian page addresses (already in adapter order) at the PBL
// address. 0, XRIW_WRITE_NOT_SENT, -RDMA_ETIMEDOUT (sent, unanswered) or another -errno.
int write_pbl(xriw_rdev* rdev, const ULONG64* pbl, ULONG pbl_addr, ULONG entries);
// Writes `len` bytes of `data` (zeros when NULL) at adapter address `addr` (in 32-byte
// units), by DMA slices when the adapter can and the write is longer than the inline
// threshold, else in inline chunks; waits for the adapter's one answer. `buf` and
// `spare` are consumed in every case. 0 or -errno; -RDMA_ETIMEDOUT when requests went out
// and the write ended without the adapter's answer (they may still land).
int write_adapter_mem(xriw_rdev* rdev, ULONG addr, ULONG len, const void* data, skb* buf, pkt_ctx* spare);
// A DMA write's source the adapter never answered for, off the device's kept list at its
// end: unmapped and freed.
void xriw_free_kept_write(xriw_dev* dev, xriw_db_held* kept);
// Frees a region left on the kept list (the device ends: the adapter reaches it no more).
void xriw_free_kept_mr(xriw_dev* dev, xriw_db_held* kept);
// The same for a window.
void xriw_free_kept_mw(xriw_dev* dev, xriw_db_held* kept);

// The page list of a physical buffer list: 0, -22 (a misaligned buffer, nothing to
// map) or -12. The array (tag "mm03", big-endian addresses) is the caller's.
int build_phys_page_list(const ib_phys_buf* buffer_list, int num_phys_buf, ULONG64* iova_start, ULONG64* total_size,
                         int* npages, int* shift, ULONG64** page_list);
// 1-based index of the lowest set bit of *p; 0 for 0.
int word_first_set_bit(const ULONG* p);
