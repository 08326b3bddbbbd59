// Free lists and receive buffers.
#include "nic/freelist.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/send.h"
#include "nic/trace_log.h"

inline constexpr ULONG G7NIC_RX_CTX_TAG = 'xcxr';  // "rxcx"
inline constexpr ULONG G7NIC_SGL_BUFFER_TAG = 'blgs';  // "sglb"
// Shared memory comes in blocks of whole units; a failed request is halved down to this
// many units, then tried once at G7NIC_SHARED_MEMORY_MIN_BLOCK bytes.
inline constexpr ULONG G7NIC_SHARED_MEMORY_MIN_UNITS = 128;
inline constexpr ULONG G7NIC_SHARED_MEMORY_MIN_BLOCK = 128 * 1024;
inline constexpr ULONG G7NIC_RX_NBL_POOL_TAG = 'lNxR';  // "RxNl"

LONG G7Nic_FindFlBufSizeIndex(CommonCtx* Common, ULONG Size)
{
    LONG best = -1;
    ULONG bestSize = 0;
    for (ULONG i = 0; i < G7NIC_FL_BUFFER_SIZES; i++) {
        ULONG value =
            READ_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_FL_BUFFER_SIZE0 + 4 * i));
        if (value >= Size && (best < 0 || value < bestSize)) {
            best = (LONG)i;
            bestSize = value;
        }
    }
    return best < 0 ? 0 : best;
}

ULONG G7Nic_RxCtxAllocSize()
{
    // A power of two; what a system with longer cache lines asks for comes on top.
    const ULONG alignment = NdisGetSharedDataAlignment();
    ULONG size = G7NIC_RX_CTX_POOL_SIZE;
    if (alignment != 0) size = (size + alignment - 1) & ~(alignment - 1);
    return size < sizeof(NicRxCtx) ? (ULONG)sizeof(NicRxCtx) : size;
}

static ULONG _DefaultContextTarget(NicCtx* Adapter, ULONG Flags)
{
    if ((Flags & (G7NIC_QUE_RX_ETH | G7NIC_QUE_RX_VMQ | G7NIC_QUE_RX_NVGRE | G7NIC_QUE_RX_VPORT)) != 0)
        return Adapter->Config.FreeListSize;
    if ((Flags & G7NIC_QUE_RX_TOE) != 0) return Adapter->Config.ChmFlEntries;
    return Adapter->Config.OfldFreeListSize;
}

static void _NicFreeRxNbls(NicFreeList* FreeList);

ULONG G7Nic_RxCtxTag(const NicRxCtx* Context)
{
    return Context->ChunkSize == 0 ? G7NIC_RX_SHARED_CTX_TAG : G7NIC_RX_CTX_TAG;
}

void _NicFreeRxCtxs(NicFreeList* FreeList)
{
    NicCtx* adapter = FreeList->Header.Adapter;
    // VMQ and vPort buffers live in NDIS shared memory, which the queue's blocks return;
    // they are no DMA common buffers.
    const BOOLEAN dmaChunks = (FreeList->Header.Flags & (G7NIC_QUE_RX_VMQ | G7NIC_QUE_RX_VPORT)) == 0;
    // While NDIS holds buffers of the list, any chunk may hold one of them: the chunk
    // owners stay on the context list, without NBL or MDL, until the last NBL is back.
    const BOOLEAN lent = InterlockedCompareExchange((volatile LONG*)&FreeList->OutstandingNblCount, 0, 0) != 0;
    _NicFreeRxNbls(FreeList);
    LIST_ENTRY kept;
    InitializeListHead(&kept);
    while (!IsListEmpty(&FreeList->ContextList)) {
        NicRxCtx* ctx = CONTAINING_RECORD(RemoveHeadList(&FreeList->ContextList), NicRxCtx, Link);
        // The first buffer of a chunk owns the chunk.
        if (dmaChunks && ctx->ChunkIndex == 0 && ctx->BufferVa != NULL) {
            if (lent) {
                InsertTailList(&kept, &ctx->Link);
                continue;
            }
            _NicFreeRxChunk(adapter, ctx);
        }
        ExFreePoolWithTag(ctx, G7Nic_RxCtxTag(ctx));
    }
    while (!IsListEmpty(&kept)) InsertTailList(&FreeList->ContextList, RemoveHeadList(&kept));
    FreeList->ContextTarget = 0;
}

void _NicFreeRxChunk(NicCtx* Adapter, NicRxCtx* Owner)
{
    PHYSICAL_ADDRESS bus;
    bus.QuadPart = (LONGLONG)((Owner->BufferBusAddress & ~G7NIC_FL_SIZE_INDEX_MASK) - Owner->ChunkOffset);
    G7Nic_FreeCommonBuffer(Adapter, Owner->ChunkSize, bus, (PUCHAR)Owner->BufferVa - Owner->ChunkOffset);
}

void _NicFreeKeptRxChunks(NicFreeList* FreeList, NicCtx* Adapter)
{
    // Each owner is taken under the lock the returns add them under; the chunk goes back
    // outside it, at PASSIVE_LEVEL.
    for (;;) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&FreeList->Lock, &lock);
        PLIST_ENTRY link = IsListEmpty(&FreeList->ContextList) ? NULL : RemoveHeadList(&FreeList->ContextList);
        KeReleaseInStackQueuedSpinLock(&lock);
        if (link == NULL) return;
        NicRxCtx* ctx = CONTAINING_RECORD(link, NicRxCtx, Link);
        _NicFreeRxChunk(Adapter, ctx);
        ExFreePoolWithTag(ctx, G7Nic_RxCtxTag(ctx));
    }
}

void G7Nic_FreeKeptRxChunks(NicCtx* Adapter)
{
    for (ULONG q = 0; q < G7NIC_RESP_QUE_COUNT; q++) {
        for (NicFreeList& fl : Adapter->RespQue[q].FreeList) {
            const BOOLEAN tornDown = fl.Header.Adapter == NULL && fl.ContextList.Flink != NULL;
            if (tornDown && fl.OutstandingNblCount == 0) _NicFreeKeptRxChunks(&fl, Adapter);
        }
    }
}

// Gives back every shared-memory block of a free list (its contexts must be gone).
static void _NicFreeSharedBlocks(NicFreeList* FreeList)
{
    NicCtx* adapter = FreeList->Header.Adapter;
    for (ULONG i = 0; i < G7NIC_FL_SHARED_MEMORY_BLOCKS; i++) {
        NicSharedMemoryBlock* block = &FreeList->SharedMemoryBlocks[i];
        if (block->AllocationHandle != NULL) pNdisFreeSharedMemory(adapter->AdapterHandle, block->AllocationHandle);
        if (block->SgListBuffer != NULL) ExFreePoolWithTag(block->SgListBuffer, G7NIC_SGL_BUFFER_TAG);
        RtlZeroMemory(block, sizeof(*block));
    }
}

// One block of NDIS shared memory of Units units: FALSE with the status NDIS gave when
// it has none.
static BOOLEAN _NicTakeSharedBlock(NicFreeList* FreeList, NicSharedMemoryBlock* Block, ULONG Unit, ULONG Units,
                                   NDIS_STATUS* Status)
{
    NicQueHeader* h = &FreeList->Header;
    NicCtx* adapter = h->Adapter;
    NicRespQue* owner = _NicFreeListOwner(FreeList);
    const ULONG length = Units * Unit;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] TotalAllocationSize %u", G7Nic_AdapterNumber(adapter),
             length);
    // One element per page at most, and one more for a start inside a page.
    const ULONG pages = BYTES_TO_PAGES(length) + 1;
    const ULONG sgLength = (ULONG)offsetof(SCATTER_GATHER_LIST, Elements) + pages * sizeof(SCATTER_GATHER_ELEMENT);
    auto* sgl = (PSCATTER_GATHER_LIST)ExAllocatePoolWithTag(NonPagedPool, sgLength, G7NIC_SGL_BUFFER_TAG);
    if (sgl == NULL) {
        *Status = NDIS_STATUS_RESOURCES;
        return FALSE;
    }
    RtlZeroMemory(sgl, sgLength);
    sgl->NumberOfElements = pages;

    const BOOLEAN revision2 = adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630;
    NDIS_SHARED_MEMORY_PARAMETERS params;
    RtlZeroMemory(&params, sizeof(params));
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision =
        revision2 ? NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2 : NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1;
    params.Header.Size =
        revision2 ? NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2 : NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1;
    params.QueueId = owner->VmqQueueId;
    params.PreferredNode = adapter->PreferredNumaNode;
    params.Usage = (NDIS_SHARED_MEMORY_USAGE)FreeList->SharedMemoryUsage;
    params.Length = length;
    params.SGListBuffer = sgl;
    params.SGListBufferLength = sgLength;
    if (revision2) params.VPortId = owner->VPortIndex;
    NDIS_HANDLE allocation = NULL;
    *Status = pNdisAllocateSharedMemory(adapter->AdapterHandle, &params, &allocation);
    if (*Status != NDIS_STATUS_SUCCESS) {
        ExFreePoolWithTag(sgl, G7NIC_SGL_BUFFER_TAG);
        return FALSE;
    }
    Block->VirtualAddress = params.VirtualAddress;
    Block->SgListBuffer = sgl;
    Block->AllocationHandle = allocation;
    Block->SharedMemoryHandle = params.SharedMemoryHandle;
    Block->UnitSize = Unit;
    Block->UnitCount = Units;
    Block->SgListBufferLength = sgLength;
    RtlZeroMemory(params.VirtualAddress, length);
    return TRUE;
}

// Carves a block of shared memory into receive buffers of Unit bytes, element by element
// of its scatter-gather list (a buffer never spans two elements), up to Target buffers
// for the free list. Returns how many it made, or -1 when a context could not be had.
static LONG _NicCarveSharedBlock(NicFreeList* FreeList, const NicSharedMemoryBlock* Block, ULONG Unit,
                                 ULONG SizeIndex, ULONG Made, ULONG Target)
{
    NicQueHeader* h = &FreeList->Header;
    const ULONG n = G7Nic_AdapterNumber(h->Adapter);
    const PSCATTER_GATHER_LIST sgl = (PSCATTER_GATHER_LIST)Block->SgListBuffer;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] pSharedMem->NumberOfEntries = %d", n,
             (int)sgl->NumberOfElements);
    ULONG made = 0;
    ULONG offset = 0;  // of the element in the block
    for (ULONG e = 0; e < sgl->NumberOfElements; e++) {
        const SCATTER_GATHER_ELEMENT& element = sgl->Elements[e];
        const ULONG buffers = element.Length / Unit;
        for (ULONG i = 0; i < buffers; i++) {
            if (Made + made == Target) {
                G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] No more entries", n);
                return (LONG)made;
            }
            NicRxCtx* ctx =
                (NicRxCtx*)ExAllocatePoolWithTag(NonPagedPool, G7NIC_RX_CTX_ALLOC_SIZE, G7NIC_RX_SHARED_CTX_TAG);
            if (ctx == NULL) {
                G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] rx ctx allocation for %s(size=%u) failed", n,
                         GetQueueTypeString(h->Flags), G7NIC_RX_CTX_ALLOC_SIZE);
                return -1;
            }
            RtlZeroMemory(ctx, G7NIC_RX_CTX_ALLOC_SIZE);
            const ULONG at = offset + i * Unit;
            ctx->BufferVa = (PUCHAR)Block->VirtualAddress + at;
            ctx->BufferBusAddress = ((ULONG64)element.Address.QuadPart + (ULONG64)i * Unit) | SizeIndex;
            ctx->BufferSize = Unit;
            ctx->ChunkIndex = Made + made;
            ctx->ChunkSize = 0;  // no DMA chunk: the block goes with the free list
            ctx->Number = Made + made;
            ctx->FreeList = FreeList;
            ctx->Self = ctx;
            ctx->SharedMemoryBase = at;
            ctx->SharedMemory[0].SharedMemoryHandle = Block->SharedMemoryHandle;
            ctx->SharedMemory[1].SharedMemoryHandle = Block->SharedMemoryHandle;
            InitializeListHead(&ctx->MergedContexts);
            InsertTailList(&FreeList->ContextList, &ctx->Link);
            made++;
        }
        offset += element.Length;
    }
    return (LONG)made;
}

// The receive buffers of a VMQ or VPort free list, in NDIS shared memory (the virtual
// machine's memory): blocks of whole units, carved element by element of each block's
// scatter-gather list. Blocks are asked for until the buffers carved reach the target:
// a unit that does not divide an element leaves the rest of that element unused, so a
// block holds fewer buffers than units when its elements are pages. A free list that
// gets fewer buffers than its ring holds fails.
static NTSTATUS _NicAllocSharedRxCtx(NicFreeList* FreeList, ULONG BufferSize, ULONG SizeIndex, ULONG HeaderOffset)
{
    NicQueHeader* h = &FreeList->Header;
    NicCtx* adapter = h->Adapter;
    const ULONG n = G7Nic_AdapterNumber(adapter);
    const BOOLEAN fl0 = (h->Flags & G7NIC_QUE_FL0) != 0;
    if (!fl0 && (h->Flags & G7NIC_QUE_FL1) == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Que flags(%#x) incorrect. Should not be here", n, h->Flags);
        return STATUS_UNSUCCESSFUL;
    }
    // A lookahead (second) list's buffers hold the split-off header only.
    const ULONG data = fl0 ? BufferSize : 64;
    const ULONG unit = ((HeaderOffset + 63) & ~63u) + data;
    ULONG packetShift;
    memcpy(&packetShift, adapter->Common.QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(packetShift));
    FreeList->UsableBufferLength = data - packetShift;

    const ULONG target = FreeList->ContextTarget;
    ULONG units = target;
    ULONG made = 0;
    ULONG blocks = 0;
    BOOLEAN triedMinimum = FALSE;
    while (made < target && blocks < G7NIC_FL_SHARED_MEMORY_BLOCKS && units != 0) {
        NDIS_STATUS status;
        NicSharedMemoryBlock* block = &FreeList->SharedMemoryBlocks[blocks];
        if (_NicTakeSharedBlock(FreeList, block, unit, units, &status)) {
            blocks++;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Allocated Shared Memory - %i units out of %d of memory",
                     n, (int)units, (int)target);
            const LONG carved = _NicCarveSharedBlock(FreeList, block, unit, SizeIndex, made, target);
            if (carved < 0) {
                _NicFreeRxCtxs(FreeList);
                _NicFreeSharedBlocks(FreeList);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // A block whose elements hold no unit at all: more of them would not either.
            if (carved == 0) break;
            made += (ULONG)carved;
            units = target - made;
            continue;
        }
        const ULONG failedLength = units * unit;
        units /= 2;
        if (units >= G7NIC_SHARED_MEMORY_MIN_UNITS) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ,
                     "[nic%u] AllocateSharedMemory failed,will attempt to allocate %i units of memory. Sts %#x", n,
                     (int)units, status);
        } else if (!triedMinimum && failedLength > G7NIC_SHARED_MEMORY_MIN_BLOCK) {
            triedMinimum = TRUE;
            units = G7NIC_SHARED_MEMORY_MIN_BLOCK / unit;
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ,
                     "[nic%u] AllocateSharedMemory failed for min blocks,will attempt to allocate %i units of memory. "
                     "Sts %#x",
                     n, (int)units, status);
        } else {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u] AllocateSharedMemory failed,reached minimum allocation size. Failing allocation.Sts %#x",
                     n, status);
            break;
        }
    }

    if (made < target) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ, "[nic%u] Number of Entries %d < RxCTxcount %d", n, (int)made,
                 (int)target);
        if (made < h->ElementCount) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Not Enough RxCtx Buffers avaialble. Bailing out", n);
            _NicFreeRxCtxs(FreeList);
            _NicFreeSharedBlocks(FreeList);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    FreeList->ContextTarget = made;
    return STATUS_SUCCESS;
}

NTSTATUS _NicAllocRxCtx(NicFreeList* FreeList, ULONG BufferSize, ULONG HeaderOffset)
{
    NicQueHeader* h = &FreeList->Header;
    NicCtx* adapter = h->Adapter;
    CommonCtx* common = &adapter->Common;
    ULONG flags = h->Flags;

    if (FreeList->ContextTarget == 0) FreeList->ContextTarget = _DefaultContextTarget(adapter, flags);
    ULONG m = (BufferSize + 63) & ~63u;
    ULONG sizeIndex = (ULONG)adapter->NicModeOps->FindFlBufSizeIdx(common, BufferSize);
    // A size index that could not be read (all ones) would run into the buffer
    // addresses it travels in.
    if (sizeIndex > G7NIC_FL_SIZE_INDEX_MASK) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] no free-list buffer size index for %u bytes",
                 G7Nic_AdapterNumber(adapter), BufferSize);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (adapter->NicModeOps->IsVfMode == 0 && common->RegisterWindow != NULL) {
        // The adapter fills a buffer up to the size its index names; a smaller stride
        // would let a long frame run into the next buffer of the chunk.
        ULONG capacity = READ_REGISTER_ULONG(
            (volatile ULONG*)(common->RegisterWindow + G7NIC_REG_FL_BUFFER_SIZE0 + 4 * sizeIndex));
        ULONG stride = (capacity + 63) & ~63u;
        if (capacity >= BufferSize && stride > m) m = stride;
    }

    if ((flags & (G7NIC_QUE_RX_VMQ | G7NIC_QUE_RX_VPORT)) != 0)
        return _NicAllocSharedRxCtx(FreeList, m, sizeIndex, HeaderOffset);

    ULONG chunk = m <= 4096 ? 4096 : (m + 4095) & ~4095u;
    if ((flags & (G7NIC_QUE_RX_ETH | G7NIC_QUE_RX_NVGRE)) != 0) {
        if (adapter->CurrentMtu == 1500) chunk = 0x3000;
        else if (adapter->CurrentMtu == 9000) chunk = 0x9000;
    }
    ULONG perChunk = chunk / m;
    ULONG packetShift;
    memcpy(&packetShift, common->QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(packetShift));
    FreeList->UsableBufferLength = m - packetShift;

    ULONG made = 0;
    while (made < FreeList->ContextTarget) {
        PHYSICAL_ADDRESS bus = {};
        PUCHAR va = (PUCHAR)G7Nic_AllocCommonBuffer(adapter, chunk, &bus);
        if (va == NULL) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] fl buffer allocation for %s(size=%u) failed",
                     G7Nic_AdapterNumber(adapter), GetQueueTypeString(flags), chunk);
            _NicFreeRxCtxs(FreeList);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(va, chunk);
        // The buffer-size index travels in the low 4 bits of every buffer address, so
        // buffers must start on an aligned boundary even when the chunk does not.
        ULONG offset = (ULONG)((64 - (bus.QuadPart & 63)) & 63);
        ULONG buffers = offset == 0 ? perChunk : (chunk - offset) / m;
        if (buffers == 0) {
            // A misaligned chunk that holds no whole buffer would be asked for forever.
            G7Nic_FreeCommonBuffer(adapter, chunk, bus, va);
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] fl buffer allocation for %s(size=%u) failed",
                     G7Nic_AdapterNumber(adapter), GetQueueTypeString(flags), chunk);
            _NicFreeRxCtxs(FreeList);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < buffers; i++) {
            NicRxCtx* ctx = (NicRxCtx*)ExAllocatePoolWithTag(NonPagedPool, G7NIC_RX_CTX_ALLOC_SIZE,
                                                              G7NIC_RX_CTX_TAG);
            if (ctx == NULL) {
                G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] rx ctx allocation for %s(size=%u) failed",
                         G7Nic_AdapterNumber(adapter), GetQueueTypeString(flags), G7NIC_RX_CTX_ALLOC_SIZE);
                // A chunk none of whose contexts was made has no owner yet.
                if (i == 0) G7Nic_FreeCommonBuffer(adapter, chunk, bus, va);
                _NicFreeRxCtxs(FreeList);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            RtlZeroMemory(ctx, G7NIC_RX_CTX_ALLOC_SIZE);
            ctx->BufferVa = va + offset + i * m;
            ctx->BufferBusAddress = ((ULONG64)bus.QuadPart + offset + i * m) | sizeIndex;
            ctx->ChunkOffset = offset;
            ctx->BufferSize = m;
            ctx->ChunkIndex = i;
            ctx->Number = made;
            ctx->ChunkSize = chunk;
            ctx->FreeList = FreeList;
            ctx->Self = ctx;
            InitializeListHead(&ctx->MergedContexts);
            InsertTailList(&FreeList->ContextList, &ctx->Link);
            made++;
        }
    }
    // Contexts past the target stay on the context list; the ring takes one per slot.
    FreeList->ContextTarget = made;
    return STATUS_SUCCESS;
}

// The NBLs, MDLs and pool of a free list, as far as they were made.
static void _NicFreeRxNbls(NicFreeList* FreeList)
{
    PLIST_ENTRY head = &FreeList->ContextList;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
        NicRxCtx* ctx = CONTAINING_RECORD(e, NicRxCtx, Link);
        if (ctx->Nbl != NULL) NdisFreeNetBufferList(ctx->Nbl);
        if (ctx->Mdl != NULL) {
            // The receive path trims the MDL to each frame; it goes back at its full size.
            ctx->Mdl->ByteCount = ctx->SavedMdlByteCount;
            NdisFreeMdl(ctx->Mdl);
        }
        if (ctx->SecondMdl != NULL) IoFreeMdl(ctx->SecondMdl);
        ctx->Nbl = NULL;
        ctx->SecondMdl = NULL;
        ctx->Mdl = NULL;
    }
    if (FreeList->NblPool != NULL) NdisFreeNetBufferListPool(FreeList->NblPool);
    FreeList->NblPool = NULL;
}

NTSTATUS _NicAllocRxNbl(NicFreeList* FreeList, ULONG HeaderOffset)
{
    NicQueHeader* h = &FreeList->Header;
    NicCtx* adapter = h->Adapter;
    ULONG n = G7Nic_AdapterNumber(adapter);
    BOOLEAN fl1 = (h->Flags & G7NIC_QUE_FL1) != 0;
    BOOLEAN headerSplit = _NicFreeListOwner(FreeList)->FreeList1InUse == 1;
    if (fl1 && !headerSplit) return STATUS_SUCCESS;

    NET_BUFFER_LIST_POOL_PARAMETERS params = {};
    params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    params.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    params.fAllocateNetBuffer = TRUE;
    params.ContextSize = 0;
    params.PoolTag = G7NIC_RX_NBL_POOL_TAG;
    FreeList->NblPool = NdisAllocateNetBufferListPool(adapter->AdapterHandle, &params);
    if (FreeList->NblPool == NULL) {
        if (fl1) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] FL1 nbl pool allocation failed", n);
        else G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] FL0 nbl pool allocation failed", n);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    ULONG packetShift;
    memcpy(&packetShift, adapter->Common.QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(packetShift));
    // Header-split buffers (and offload buffers) are handed up whole; the others start
    // at the frame, behind the bytes the adapter puts in front of it.
    BOOLEAN fromStart = (headerSplit && HeaderOffset != 0) || (h->Flags & G7NIC_QUE_RX_TOE) != 0;
    BOOLEAN secondMdl = !fromStart && adapter->Config.fEnableTO != 0;
    BOOLEAN withNbl = !headerSplit || fl1;
    ULONG length = FreeList->UsableBufferLength - HeaderOffset;

    ULONG done = 0;
    PLIST_ENTRY head = &FreeList->ContextList;
    for (PLIST_ENTRY e = head->Flink; e != head && done < FreeList->ContextTarget; e = e->Flink, done++) {
        NicRxCtx* ctx = CONTAINING_RECORD(e, NicRxCtx, Link);
        PUCHAR start = (PUCHAR)ctx->BufferVa + (fromStart ? 0 : packetShift);
        ctx->Mdl = NdisAllocateMdl(adapter->AdapterHandle, start, length);
        if (ctx->Mdl != NULL && secondMdl) {
            // Restores the header of a frame sent back out; built when it is used.
            ctx->SecondMdl = IoAllocateMdl(start, length, FALSE, FALSE, NULL);
        }
        if (ctx->Mdl == NULL || (secondMdl && ctx->SecondMdl == NULL)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisAllocateMdl failed", n);
            _NicFreeRxNbls(FreeList);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ctx->SavedMdlByteCount = MmGetMdlByteCount(ctx->Mdl);
        ctx->SavedMdlByteOffset = MmGetMdlByteOffset(ctx->Mdl);
        if (!withNbl) continue;
        ctx->Nbl = NdisAllocateNetBufferAndNetBufferList(FreeList->NblPool, 0, 0, ctx->Mdl, 0, length);
        if (ctx->Nbl == NULL) {
            if (fl1)
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                         "[nic%u] fl1 NdisAllocateNetBufferAndNetBufferList allocation failed", n);
            else
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                         "[nic%u] fl0 NdisAllocateNetBufferAndNetBufferList allocation failed", n);
            _NicFreeRxNbls(FreeList);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ctx->Nbl->SourceHandle = adapter->AdapterHandle;
        ctx->Nbl->MiniportReserved[0] = ctx;
    }
    return STATUS_SUCCESS;
}

void G7Nic_RepostFlBuffer(NicRxCtx* Context)
{
    NicFreeList* fl = Context->FreeList;
    NicQueHeader* h = &fl->Header;
    ULONG slot = h->ProducerIndex;
    PUCHAR hw = (PUCHAR)h->HwRingBase + (ULONG64)slot * G7NIC_FL_HW_ELEM_SIZE;
    ULONG64 address = Context->BufferBusAddress;
    G7PutFlEntry(hw, address);
    NicFlSwDesc* sw = (NicFlSwDesc*)h->SwRingBase + slot;
    sw->Context = Context;
    sw->Index = slot;
    // The ring has one slot more than the element count the driver keeps.
    h->ProducerIndex = slot + 1 >= h->ElementCount + 1 ? 0 : slot + 1;
    h->Adapter->NicModeOps->RingFlDb(h->Adapter, fl);
}

void G7Nic_RepostFlBufferLocked(NicRxCtx* Context)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Context->FreeList->Lock, &lock);
    G7Nic_RepostFlBuffer(Context);
    KeReleaseInStackQueuedSpinLock(&lock);
}

void G7Nic_FlQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicFreeList* fl = (NicFreeList*)DeferredContext;
    // The offload client and the forward completion repost from other processors; the
    // producer index has one writer at a time.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&fl->Lock, &lock);
    PSLIST_ENTRY entry;
    while ((entry = InterlockedPopEntrySList(&fl->ReturnedContexts)) != NULL) {
        NicRxCtx* ctx = CONTAINING_RECORD(entry, NicRxCtx, ReturnedEntry);
        InterlockedIncrement((volatile LONG*)&fl->ReturnedCount);
        G7Nic_RepostFlBuffer(ctx);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&lock);
    InterlockedExchange(&fl->RefillQueued, 0);
}

// ---------------------------------------------------------------------------
// The receive DPC's side of a free list.

// The free-list ring has one slot more than the element count the driver keeps, on the
// consumer's side as on the producer's.
static ULONG _FlSlots(const NicQueHeader* H) { return H->ElementCount + 1; }

static void _WriteFlSlot(NicQueHeader* H, PVOID HwEntry, PVOID SwEntry, NicRxCtx* Context)
{
    G7PutFlEntry((PUCHAR)HwEntry, Context->BufferBusAddress);
    NicFlSwDesc* sw = (NicFlSwDesc*)SwEntry;
    sw->Context = Context;
    sw->Index = (ULONG64)(((PUCHAR)SwEntry - (PUCHAR)H->SwRingBase) / sizeof(NicFlSwDesc));
}

static void _AdvanceFlCursor(NicQueHeader* H)
{
    H->ConsumerIndex++;
    if (H->ConsumerIndex >= _FlSlots(H)) {
        H->ConsumerIndex = 0;
        H->CurHwEntry = H->HwRingBase;
        H->CurSwEntry = H->SwRingBase;
        H->GenerationBit ^= 1;
    } else {
        H->CurHwEntry = (PUCHAR)H->CurHwEntry + G7NIC_FL_HW_ELEM_SIZE;
        H->CurSwEntry = (PUCHAR)H->CurSwEntry + sizeof(NicFlSwDesc);
    }
}

NicRxCtx* G7Nic_TakeFlBuffer(NicFreeList* FreeList)
{
    NicQueHeader* h = &FreeList->Header;
    NicFlSwDesc* sw = (NicFlSwDesc*)h->CurSwEntry;
    NicRxCtx* ctx = sw->Context;
    G7PutFlEntry((PUCHAR)h->CurHwEntry, 0);
    sw->Context = NULL;
    sw->Index = 0;
    // The adapter has moved past the slot whatever it held; staying in step with it
    // matters more than the missing buffer.
    _AdvanceFlCursor(h);
    return ctx;
}

void G7Nic_PutBackFlBuffer(NicFreeList* FreeList, NicRxCtx* Context)
{
    NicQueHeader* h = &FreeList->Header;
    if (h->ConsumerIndex == 0) {
        h->ConsumerIndex = _FlSlots(h) - 1;
        h->CurHwEntry = (PUCHAR)h->HwRingBase + (ULONG64)h->ConsumerIndex * G7NIC_FL_HW_ELEM_SIZE;
        h->CurSwEntry = (PUCHAR)h->SwRingBase + (ULONG64)h->ConsumerIndex * sizeof(NicFlSwDesc);
        h->GenerationBit ^= 1;
    } else {
        h->ConsumerIndex--;
        h->CurHwEntry = (PUCHAR)h->CurHwEntry - G7NIC_FL_HW_ELEM_SIZE;
        h->CurSwEntry = (PUCHAR)h->CurSwEntry - sizeof(NicFlSwDesc);
    }
    if (Context != NULL) _WriteFlSlot(h, h->CurHwEntry, h->CurSwEntry, Context);
}

NicFlCursor G7Nic_SaveFlCursor(const NicFreeList* FreeList)
{
    const NicQueHeader* h = &FreeList->Header;
    NicFlCursor cursor;
    cursor.CurHwEntry = h->CurHwEntry;
    cursor.CurSwEntry = h->CurSwEntry;
    cursor.ConsumerIndex = h->ConsumerIndex;
    cursor.GenerationBit = h->GenerationBit;
    return cursor;
}

void G7Nic_RestoreFlCursor(NicFreeList* FreeList, const NicFlCursor& Cursor, NicRxCtx* const* Contexts,
                           ULONG Count)
{
    NicQueHeader* h = &FreeList->Header;
    h->CurHwEntry = Cursor.CurHwEntry;
    h->CurSwEntry = Cursor.CurSwEntry;
    h->ConsumerIndex = Cursor.ConsumerIndex;
    h->GenerationBit = Cursor.GenerationBit;
    // Walk the slots the contexts were taken from, then leave the cursor where it was.
    for (ULONG i = 0; i < Count; i++) {
        if (Contexts[i] != NULL) _WriteFlSlot(h, h->CurHwEntry, h->CurSwEntry, Contexts[i]);
        _AdvanceFlCursor(h);
    }
    h->CurHwEntry = Cursor.CurHwEntry;
    h->CurSwEntry = Cursor.CurSwEntry;
    h->ConsumerIndex = Cursor.ConsumerIndex;
    h->GenerationBit = Cursor.GenerationBit;
}

// A buffer goes back to the ring whole: the receive path points its MDL at each frame
// and chains appended buffers behind it. The MDL was made over the buffer from its
// start or from the packet shift (less than a page in), the one address there with the
// saved byte offset.
static void _RestoreRxMdl(NicRxCtx* Context)
{
    PMDL mdl = Context->Mdl;
    if (mdl == NULL) return;
    PUCHAR start = (PUCHAR)PAGE_ALIGN(Context->BufferVa) + Context->SavedMdlByteOffset;
    if (start < (PUCHAR)Context->BufferVa) start += PAGE_SIZE;
    mdl->Next = NULL;
    mdl->StartVa = PAGE_ALIGN(start);
    mdl->ByteOffset = Context->SavedMdlByteOffset;
    mdl->MappedSystemVa = start;
    mdl->ByteCount = Context->SavedMdlByteCount;
}

// Queues the free list's refill when asked to, or when a quarter of it waits.
static void _RefillWhenDue(NicFreeList* FreeList, BOOLEAN QueueRefill)
{
    BOOLEAN queue = QueueRefill;
    if (!queue && InterlockedCompareExchange(&FreeList->RefillQueued, 0, 0) == 0)
        queue = QueryDepthSList(&FreeList->ReturnedContexts) > FreeList->Header.ElementCount / 4;
    if (queue) {
        InterlockedExchange(&FreeList->RefillQueued, 1);
        KeInsertQueueDpc(&FreeList->RefillDpc, NULL, NULL);
    }
}

void G7Nic_ReturnFlBuffer(NicRxCtx* Context, BOOLEAN QueueRefill)
{
    NicFreeList* fl = Context->FreeList;
    // A split frame's data buffers belong to the queue's other free list.
    NicFreeList* other = NULL;
    // Merged contexts are only linked through their MergedLink; the list head lives in
    // the held frame's context.
    if (Context->MergedContexts.Flink != NULL) {
        while (!IsListEmpty(&Context->MergedContexts)) {
            NicRxCtx* merged = CONTAINING_RECORD(RemoveHeadList(&Context->MergedContexts), NicRxCtx, MergedLink);
            _RestoreRxMdl(merged);
            InterlockedPushEntrySList(&merged->FreeList->ReturnedContexts, &merged->ReturnedEntry);
            if (merged->FreeList != fl) other = merged->FreeList;
        }
    }
    _RestoreRxMdl(Context);
    InterlockedPushEntrySList(&fl->ReturnedContexts, &Context->ReturnedEntry);
    if (other != NULL) _RefillWhenDue(other, QueueRefill);
    _RefillWhenDue(fl, QueueRefill);
}

NicOfldRxCtx* G7Nic_ChainRxCtx(NicOfldRxCtx* First, ULONG PayloadLength, ULONG BufferSize)
{
    NicRespQue* queue = First->Queue;
    ULONG buffers = BufferSize == 0 ? 1 : (PayloadLength + BufferSize - 1) / BufferSize;
    NicOfldRxCtx* last = First;
    for (ULONG i = 1; i < buffers; i++) {
        NicOfldRxCtx* next = (NicOfldRxCtx*)ExAllocateFromLookasideListEx(&queue->OfldRxContexts);
        if (next == NULL) {
            NicOfldRxCtx* c = First;
            while (c != NULL) {
                NicOfldRxCtx* following = c->Next;
                ExFreeToLookasideListEx(&queue->OfldRxContexts, c);
                c = following;
            }
            return NULL;
        }
        RtlZeroMemory(next, sizeof(*next));
        next->Queue = queue;
        last->Next = next;
        last = next;
    }
    return First;
}

void G7Nic_FreeOfldRxCtx(NicCtx* Adapter, NicOfldRxCtx* Context)
{
    if (Context->RxCtx != NULL) {
        InterlockedDecrement(&Adapter->ToeRxDataPending);
        G7Nic_RepostFlBufferLocked(Context->RxCtx);
    } else {
        InterlockedDecrement(&Adapter->ToeRxPending);
    }
    ExFreeToLookasideListEx(&Context->Queue->OfldRxContexts, Context);
}

void G7Nic_FreeFwdTxCtx(NicTxNbCtx* Ctx, PVOID Reserved, BOOLEAN Dropped)
{
    UNREFERENCED_PARAMETER(Reserved);
    NicTxQue* queue = Ctx->Queue;
    if (Dropped) queue->Counters.NbsDropped++;
    else queue->Counters.NbsCompleted++;
    NicRxCtx* rx = (NicRxCtx*)Ctx->RxBuf;
    if (rx != NULL) {
        InterlockedIncrement((volatile LONG*)&rx->FreeList->ReturnedCount);
        _RestoreRxMdl(rx);
        G7Nic_RepostFlBufferLocked(rx);
        Ctx->RxBuf = NULL;
    }
    ExFreeToLookasideListEx(&queue->SendContexts, Ctx);
}
