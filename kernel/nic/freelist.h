// Free lists and receive buffers: the receive context that owns each buffer, how
// contexts and buffers are made (DMA chunks carved into buffers), how a buffer goes
// back on its free list, and the offload receive contexts of the TOE queues.
#pragma once

#include <ndis.h>

#include <g7_formats.h>

struct CommonCtx;
struct NicCtx;
struct NicFreeList;
struct NicRespQue;

// One receive buffer. Pool memory (tag "rxcx", "RXCX" in shared memory) of at least
// G7NIC_RX_CTX_POOL_SIZE bytes.
struct NicRxCtx {
    PVOID BufferVa;
    ULONG64 BufferBusAddress;  // the size index in the low 4 bits
    PNET_BUFFER_LIST Nbl;
    PMDL Mdl;
    PMDL SecondMdl;  // restores the header of a looped-back frame
    ULONG SavedMdlByteCount;
    ULONG SavedMdlByteOffset;
    NicFreeList* FreeList;
    LIST_ENTRY Link;  // on the free list's context list while not in the ring
    ULONG BufferSize;
    NicRxCtx* Self;
    ULONG ChunkIndex;  // 0: this context owns the DMA chunk
    ULONG Number;
    ULONG ChunkSize;
    ULONG ChunkOffset;  // from the chunk's start to its first buffer (64-byte aligned)
    LIST_ENTRY Empty;
    SLIST_ENTRY ReturnedEntry;
};
inline constexpr ULONG G7NIC_RX_CTX_POOL_SIZE = 223;
static_assert(sizeof(NicRxCtx) <= G7NIC_RX_CTX_POOL_SIZE);
static_assert(offsetof(NicRxCtx, ReturnedEntry) % 16 == 0);

// A free list's software entry: the context whose buffer the hardware entry names.
struct NicFlSwDesc {
    NicRxCtx* Context;
    ULONG64 Index;
};
static_assert(sizeof(NicFlSwDesc) == 16);

// An offload receive context (152 bytes, lookaside "QVCX" of the RxToeQ queue).
struct NicOfldRxCtx {
    NicRxCtx* RxCtx;  // the free-list buffer it holds, or none
    NicRespQue* Queue;
    NicOfldRxCtx* Next;
    UCHAR Reserved[128];
};
static_assert(sizeof(NicOfldRxCtx) == 152);

// Register offsets: the ten free-list buffer sizes.
inline constexpr ULONG G7NIC_REG_FL_BUFFER_SIZE0 = 0x1044;
inline constexpr ULONG G7NIC_FL_BUFFER_SIZES = 10;

// The index (0-9) of the adapter's free-list buffer size for a buffer of Size bytes (the
// FindFlBufSizeIdx operation of the physical function): the smallest register value not
// below Size, ties to the lower index; 0 when none is large enough.
LONG G7Nic_FindFlBufSizeIndex(CommonCtx* Common, ULONG Size);

// Makes the free list's receive contexts and buffers, up to its target count.
NTSTATUS _NicAllocRxCtx(NicFreeList* FreeList, ULONG BufferSize, ULONG HeaderOffset);
// Makes the NBLs and MDLs that carry the free list's buffers up to NDIS.
NTSTATUS _NicAllocRxNbl(NicFreeList* FreeList, ULONG HeaderOffset);
// Frees every context on the free list's context list, with its buffer chunk.
void _NicFreeRxCtxs(NicFreeList* FreeList);

// Puts a buffer back on its free list and counts it for the doorbell.
void G7Nic_RepostFlBuffer(NicRxCtx* Context);
// The refill DPC: reposts every context returned to the free list.
KDEFERRED_ROUTINE G7Nic_FlQueDpcHandler;

NicOfldRxCtx* G7Nic_ChainRxCtx(NicOfldRxCtx* First, ULONG PayloadLength, ULONG BufferSize);
void G7Nic_FreeOfldRxCtx(NicCtx* Adapter, NicOfldRxCtx* Context);

struct NicTxNbCtx;
// Ends a frame that the NVGRE hairpin sent back out (or failed to, Dropped TRUE): counts
// it on its transmit queue, gives its receive buffer back and returns the sending
// context to the queue's lookaside.
void G7Nic_FreeFwdTxCtx(NicTxNbCtx* Ctx, PVOID Reserved, BOOLEAN Dropped);
