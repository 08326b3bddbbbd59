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

// One receive buffer. Pool memory (tag "rxcx", "RXCX" in shared memory) of
// G7NIC_RX_CTX_POOL_SIZE bytes taken up to the shared-data alignment.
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
    ULONG ChunkIndex;  // 0: this context owns the DMA chunk (when ChunkSize is not 0)
    NicRxCtx* Self;
    ULONG Number;
    ULONG ChunkSize;    // 0: a buffer in NDIS shared memory, which its free list's blocks hold
    ULONG ChunkOffset;  // from the chunk's start to its first buffer (64-byte aligned)
    ULONG RscKey;       // VLAN id, IP version and TCP flags of the held frame
    // A frame that coalescing held, or a split frame: the contexts whose buffers it
    // appended (linked by MergedLink), given back with it.
    LIST_ENTRY MergedContexts;
    PMDL RscTailMdl;  // the last MDL of the held frame's chain
    SLIST_ENTRY ReturnedEntry;
    LIST_ENTRY MergedLink;
    // What coalescing keeps of the frame (the frame engineer's fields).
    ULONG RscL2Info;          // the RX_PKT layer-2 info word
    USHORT RscIpOffset;       // of the IP header in the buffer
    USHORT RscL2Length;
    USHORT RscIpHeaderLength;
    USHORT RscTcpHeaderLength;
    USHORT RscFrameLength;    // the frame length the adapter reported
    USHORT RscTci;
    USHORT RscErrorVector;    // the RX_PKT error vector
    UCHAR RscRxFlags;         // the RX_PKT interface and checksum byte
    // A buffer in shared memory (VMQ and VPort queues): its offset in its block, and where
    // the frame lies in NDIS's allocation for the net buffer's shared-memory information
    // ([1]: the outer headers of a looped-back frame, or the rest of a split frame's
    // first buffer). The handles are set once; the receive path fills the rest per frame.
    ULONG SharedMemoryBase;
    NET_BUFFER_SHARED_MEMORY SharedMemory[2];
    // The last shared-memory segment of the held frame (NULL outside shared memory):
    // NDIS reads a merged frame from the segments, not from the MDLs.
    NET_BUFFER_SHARED_MEMORY* RscTailSegment;
};
inline constexpr ULONG G7NIC_RX_CTX_POOL_SIZE = 223;
// The record fills the pool size taken up to the smallest shared-data alignment an x64
// system has (its 64-byte cache line).
static_assert(sizeof(NicRxCtx) <= ((G7NIC_RX_CTX_POOL_SIZE + 63) & ~63u));
// What a context's pool block really takes: the pool size taken up to the shared-data
// alignment the system recommends, so that no two contexts share a cache line.
ULONG G7Nic_RxCtxAllocSize();
#define G7NIC_RX_CTX_ALLOC_SIZE (G7Nic_RxCtxAllocSize())
static_assert(offsetof(NicRxCtx, ReturnedEntry) % 16 == 0);
inline constexpr ULONG G7NIC_RX_SHARED_CTX_TAG = 'XCXR';  // "RXCX"
// The pool tag a context was allocated with.
ULONG G7Nic_RxCtxTag(const NicRxCtx* Context);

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
// Frees every context on the free list's context list, with its buffer chunk. While
// NDIS still holds NBLs of the list, the chunk owners stay on the context list instead
// (a neighbour buffer may be among those NDIS reads).
void _NicFreeRxCtxs(NicFreeList* FreeList);
// Frees the DMA chunk whose first buffer Owner holds.
void _NicFreeRxChunk(NicCtx* Adapter, NicRxCtx* Owner);
// Frees the chunk owners a torn-down free list kept for its lent buffers (at
// PASSIVE_LEVEL, once the last of them is back).
void _NicFreeKeptRxChunks(NicFreeList* FreeList, NicCtx* Adapter);
// At halt (PASSIVE_LEVEL, NDIS holds no list any more): the chunks torn-down free lists
// kept for lists returned at DISPATCH_LEVEL, where DMA memory cannot be freed.
void G7Nic_FreeKeptRxChunks(NicCtx* Adapter);

// Puts a buffer back on its free list and counts it for the doorbell.
void G7Nic_RepostFlBuffer(NicRxCtx* Context);
// The same from outside the free list's refill DPC (any IRQL up to DISPATCH_LEVEL):
// under the free list's lock, which keeps one writer on the producer index.
void G7Nic_RepostFlBufferLocked(NicRxCtx* Context);

// The receive DPC's side of a free list (in the queue's DPC, no lock): the adapter
// fills buffers in ring order, so the DPC takes them in the same order.
// Takes the buffer at the free list's cursor: clears its hardware and software slots
// and advances the cursor and consumer index with wrap (the generation flips on wrap).
NicRxCtx* G7Nic_TakeFlBuffer(NicFreeList* FreeList);
// Undoes the last G7Nic_TakeFlBuffer of Context: the cursor goes back one slot and the
// slots name the buffer again.
void G7Nic_PutBackFlBuffer(NicFreeList* FreeList, NicRxCtx* Context);
// The cursor of a free list, to put back several taken buffers at once.
struct NicFlCursor {
    PVOID CurHwEntry;
    PVOID CurSwEntry;
    ULONG ConsumerIndex;
    ULONG GenerationBit;
};
NicFlCursor G7Nic_SaveFlCursor(const NicFreeList* FreeList);
// Restores the cursor and writes each of the Count contexts (taken in order from the
// saved cursor) back into its hardware and software slots.
void G7Nic_RestoreFlCursor(NicFreeList* FreeList, const NicFlCursor& Cursor, NicRxCtx* const* Contexts,
                           ULONG Count);
// Pushes a context (and any contexts merged into its frame) onto its free list's
// returned list for the refill DPC; queues the DPC when QueueRefill, or when the
// returned list holds more than a quarter of the free list and no refill is queued.
void G7Nic_ReturnFlBuffer(NicRxCtx* Context, BOOLEAN QueueRefill);
// The refill DPC: reposts every context returned to the free list.
KDEFERRED_ROUTINE G7Nic_FlQueDpcHandler;

NicOfldRxCtx* G7Nic_ChainRxCtx(NicOfldRxCtx* First, ULONG PayloadLength, ULONG BufferSize);
void G7Nic_FreeOfldRxCtx(NicCtx* Adapter, NicOfldRxCtx* Context);

struct NicTxNbCtx;
// Ends a frame that the NVGRE hairpin sent back out (or failed to, Dropped TRUE): counts
// it on its transmit queue, gives its receive buffer back and returns the sending
// context to the queue's lookaside.
void G7Nic_FreeFwdTxCtx(NicTxNbCtx* Ctx, PVOID Reserved, BOOLEAN Dropped);
