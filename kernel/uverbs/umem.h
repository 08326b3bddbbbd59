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

// Pins [address, address + length) of the calling process (writable when `writable`)
// through the device's DMA context and describes its pages in chunks: 0, or -12 on any
// failure with nothing left pinned. The umem must be zeroed by the caller.
// PASSIVE_LEVEL, in the process that owns the range.
int ib_umem_get(ib_device* device, ib_umem* umem, ULONG64 address, ULONG64 length, ULONG writable);
// Unpins and frees the chunks; safe on a umem whose pinning failed or that was released.
void ib_umem_release(ib_device* device, ib_umem* umem);

// The user address layout (32 bytes).
inline constexpr ULONG IB_USER_AH_SIZE = 32;
inline constexpr ULONG IB_USER_AH_DGID = 0;
inline constexpr ULONG IB_USER_AH_FLOW_LABEL = 16;
inline constexpr ULONG IB_USER_AH_SGID_INDEX = 20;
inline constexpr ULONG IB_USER_AH_HOP_LIMIT = 21;
inline constexpr ULONG IB_USER_AH_TRAFFIC_CLASS = 22;
inline constexpr ULONG IB_USER_AH_DLID = 24;
inline constexpr ULONG IB_USER_AH_SL = 26;
inline constexpr ULONG IB_USER_AH_SRC_PATH_BITS = 27;
inline constexpr ULONG IB_USER_AH_STATIC_RATE = 28;
inline constexpr ULONG IB_USER_AH_IS_GLOBAL = 29;
inline constexpr ULONG IB_USER_AH_PORT_NUM = 30;
// ib_ah_attr.ah_flags: the global route is valid.
inline constexpr UCHAR IB_AH_GRH = 1;

// The user QP attributes (144 bytes; the mask word at 0 is the caller's).
inline constexpr ULONG IB_USER_QP_ATTR_SIZE = 144;
inline constexpr ULONG IB_USER_QP_ATTR_STATE = 4;
inline constexpr ULONG IB_USER_QP_ATTR_RQ_PSN = 24;
inline constexpr ULONG IB_USER_QP_ATTR_SQ_PSN = 28;
inline constexpr ULONG IB_USER_QP_ATTR_ACCESS = 36;
inline constexpr ULONG IB_USER_QP_ATTR_AH = 40;
inline constexpr ULONG IB_USER_QP_ATTR_ALT_AH = 72;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_SEND_WR = 104;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_RECV_WR = 108;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_SEND_SGE = 112;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_RECV_SGE = 116;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_INLINE = 120;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_RD_ATOMIC = 130;
inline constexpr ULONG IB_USER_QP_ATTR_MAX_DEST_RD_ATOMIC = 131;
static_assert(IB_USER_QP_ATTR_ALT_AH + IB_USER_AH_SIZE == IB_USER_QP_ATTR_MAX_SEND_WR);

// The core's address attributes in the user layout; the two reserved bytes are left as
// the caller zeroed them.
void ib_copy_ah_attr_to_user(UCHAR* dst, const ib_ah_attr* src);
// The core's QP attributes in the user layout from byte 4 on. The core's record holds
// the state, the PSNs, the access flags, the capacities and the RDMA read depths; the
// user layout's other fields (path MTU, qkey, destination QP, addresses, timers) have
// no source in it and read as 0.
void ib_copy_qp_attr_to_user(UCHAR* dst, const ib_qp_attr* src);

// The user path record layout (64 bytes).
inline constexpr ULONG IB_USER_PATH_REC_SIZE = 64;
inline constexpr ULONG IB_USER_PATH_DGID = 0;
inline constexpr ULONG IB_USER_PATH_SGID = 16;
inline constexpr ULONG IB_USER_PATH_DLID = 32;
inline constexpr ULONG IB_USER_PATH_SLID = 34;
inline constexpr ULONG IB_USER_PATH_RAW_TRAFFIC = 36;
inline constexpr ULONG IB_USER_PATH_FLOW_LABEL = 40;
inline constexpr ULONG IB_USER_PATH_REVERSIBLE = 44;
inline constexpr ULONG IB_USER_PATH_MTU = 48;
inline constexpr ULONG IB_USER_PATH_PKEY = 52;
inline constexpr ULONG IB_USER_PATH_HOP_LIMIT = 54;
inline constexpr ULONG IB_USER_PATH_TRAFFIC_CLASS = 55;
inline constexpr ULONG IB_USER_PATH_NUMB_PATH = 56;
inline constexpr ULONG IB_USER_PATH_SL = 57;
inline constexpr ULONG IB_USER_PATH_MTU_SELECTOR = 58;
inline constexpr ULONG IB_USER_PATH_RATE_SELECTOR = 59;
inline constexpr ULONG IB_USER_PATH_RATE = 60;
inline constexpr ULONG IB_USER_PATH_PACKET_LIFE_TIME_SELECTOR = 61;
inline constexpr ULONG IB_USER_PATH_PACKET_LIFE_TIME = 62;
inline constexpr ULONG IB_USER_PATH_PREFERENCE = 63;
static_assert(IB_USER_PATH_PREFERENCE + 1 == IB_USER_PATH_REC_SIZE);

// The core's path record in the user layout (all 64 bytes; the MTU widened to 32 bits).
void ib_copy_path_rec_to_user(UCHAR* dst, const ib_sa_path_rec* src);
