// The receive DPCs of the Ethernet, VMQ, vPort and NVGRE/VXLAN queues, and the return
// of received NBLs.
#include "nic/receive.h"

#include "nic/adapter.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/rx_frame.h"
#include "nic/rx_walk.h"
#include "nic/send.h"
#include "nic/trace_log.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

// The NBL flag that marks a frame coalescing appended buffers to.
static constexpr ULONG G7NIC_NBL_FLAG_COALESCED = 0x8000;

// A trace frame: the trace CPL fills the buffer's first 24 bytes, its length is at
// bytes 6-7 and the captured frame follows it.
static constexpr ULONG G7NIC_TRACE_HEADER_SIZE = 24;
static constexpr ULONG G7NIC_TRACE_LENGTH = 6;

// At this link speed (bits per second) the NVGRE queue's budget is four times larger.
static constexpr ULONG64 G7NIC_NVGRE_FAST_LINK = 40000ULL * 1000 * 1000;

// ---------------------------------------------------------------------------
// Returned NBLs.

VOID G7Nic_MpReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    G7Nic_ReturnRxNbls(NetBufferLists, static_cast<NicCtx*>(MiniportAdapterContext), ReturnFlags);
}

// The NBL goes back to the state _NicAllocRxNbl left it in: one net buffer over the
// context's own MDL, nothing coalesced.
static void _ResetRxNbl(NicRxCtx* Context)
{
    PNET_BUFFER_LIST nbl = Context->Nbl;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    NET_BUFFER_LIST_INFO(nbl, TcpRecvSegCoalesceInfo) = NULL;
    nbl->NblFlags &= ~G7NIC_NBL_FLAG_COALESCED;
    if (nb != NULL && Context->Mdl != NULL) {
        // Appended buffers hang off the MDL; they go back on their own.
        Context->Mdl->Next = NULL;
        nb->MdlChain = Context->Mdl;
        nb->CurrentMdl = Context->Mdl;
        nb->CurrentMdlOffset = 0;
        nb->DataOffset = 0;
        nb->DataLength = Context->SavedMdlByteCount;
    }
}

// A context whose free list was torn down while NDIS held its NBL: nothing can take it
// back, so it goes with everything it holds. A chunk owner of a list that is gone joins
// the owners teardown kept: neighbour buffers of its chunk may still be lent out.
static void _FreeDetachedRxCtx(NicCtx* Adapter, NicRxCtx* Context)
{
    NicFreeList* fl = Context->FreeList;
    // A buffer in shared memory owns no chunk: its block went with the free list, which
    // waited for its lent buffers.
    const BOOLEAN chunkOwner = Context->ChunkSize != 0 && Context->ChunkIndex == 0 && Context->BufferVa != NULL;
    const BOOLEAN keepChunk = chunkOwner && fl->Header.Adapter == NULL && fl->ContextList.Flink != NULL;
    if (Context->Nbl != NULL) NdisFreeNetBufferList(Context->Nbl);
    if (Context->Mdl != NULL) {
        Context->Mdl->Next = NULL;
        Context->Mdl->ByteCount = Context->SavedMdlByteCount;
        Context->Mdl->ByteOffset = Context->SavedMdlByteOffset;
        NdisFreeMdl(Context->Mdl);
    }
    if (Context->SecondMdl != NULL) IoFreeMdl(Context->SecondMdl);
    Context->Nbl = NULL;
    Context->Mdl = NULL;
    Context->SecondMdl = NULL;
    if (keepChunk) {
        // NDIS returns lists on several processors at once.
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&fl->Lock, &lock);
        InsertTailList(&fl->ContextList, &Context->Link);
        KeReleaseInStackQueuedSpinLock(&lock);
        return;
    }
    if (chunkOwner) {
        PHYSICAL_ADDRESS bus;
        bus.QuadPart =
            (LONGLONG)((Context->BufferBusAddress & ~G7NIC_FL_SIZE_INDEX_MASK) - Context->ChunkOffset);
        G7Nic_FreeCommonBuffer(Adapter, Context->ChunkSize, bus, (PUCHAR)Context->BufferVa - Context->ChunkOffset);
    }
    ExFreePoolWithTag(Context, G7Nic_RxCtxTag(Context));
}

void G7Nic_ReturnRxNbls(PNET_BUFFER_LIST NetBufferLists, NicCtx* Adapter, ULONG ReturnFlags)
{
    UNREFERENCED_PARAMETER(ReturnFlags);
    PNET_BUFFER_LIST next;
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL; nbl = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        NicRxCtx* ctx = (NicRxCtx*)nbl->MiniportReserved[0];
        NicFreeList* fl = ctx->FreeList;
        NDIS_HANDLE pool = nbl->NdisPoolHandle;

        // Teardown zeroes the free list's header; a queue made again has a new pool.
        if (fl->Header.Adapter != NULL && pool == fl->NblPool) {
            _ResetRxNbl(ctx);
            // The held count drops only once the buffer is on the return list, so that a
            // teardown that sees it at 0 finds every buffer.
            G7Nic_ReturnFlBuffer(ctx, FALSE);
            InterlockedDecrement((volatile LONG*)&fl->OutstandingNblCount);
            continue;
        }

        // The merged buffers' MDLs hang off this NBL's chain: unhook them first.
        if (ctx->Mdl != NULL) _ResetRxNbl(ctx);
        if (ctx->MergedContexts.Flink != NULL) {
            while (!IsListEmpty(&ctx->MergedContexts)) {
                NicRxCtx* merged = CONTAINING_RECORD(RemoveHeadList(&ctx->MergedContexts), NicRxCtx, MergedLink);
                _FreeDetachedRxCtx(Adapter, merged);
            }
        }
        _FreeDetachedRxCtx(Adapter, ctx);
        if (InterlockedDecrement((volatile LONG*)&fl->OutstandingNblCount) == 0) {
            if (pool != NULL) NdisFreeNetBufferListPool(pool);
            if (fl->NblPool == pool) fl->NblPool = NULL;
            // DMA memory goes back at PASSIVE_LEVEL only; chunks of a last list returned
            // at DISPATCH_LEVEL wait for the adapter's halt (G7Nic_FreeKeptRxChunks).
            if (fl->Header.Adapter == NULL && fl->ContextList.Flink != NULL && KeGetCurrentIrql() == PASSIVE_LEVEL)
                _NicFreeKeptRxChunks(fl, Adapter);
        }
    }
}

// ---------------------------------------------------------------------------
// The walk.

// An indication chain built during one pass.
struct RxChain {
    PNET_BUFFER_LIST Head;
    PNET_BUFFER_LIST Tail;
    ULONG Count;
};

static void _AppendToChain(RxChain* Chain, PNET_BUFFER_LIST Nbl)
{
    NET_BUFFER_LIST_NEXT_NBL(Nbl) = NULL;
    if (Chain->Tail == NULL) Chain->Head = Nbl;
    else NET_BUFFER_LIST_NEXT_NBL(Chain->Tail) = Nbl;
    Chain->Tail = Nbl;
    Chain->Count++;
}

static void _QueueRefill(NicFreeList* FreeList)
{
    InterlockedExchange(&FreeList->RefillQueued, 1);
    KeInsertQueueDpc(&FreeList->RefillDpc, NULL, NULL);
}

// The pass's frames go up while the miniport runs; otherwise NDIS must not see them
// and their buffers go straight back.
static void _IndicateChain(NicRespQue* Queue, RxChain* Chain, ULONG ReceiveFlags)
{
    if (Chain->Count == 0) return;
    NicCtx* adapter = Queue->Header.Adapter;
    // A header-split queue's NBLs are those of its second free list.
    NicFreeList* fl = &Queue->FreeList[Queue->FreeList1InUse == 1 ? 1 : 0];
    InterlockedExchangeAdd((volatile LONG*)&fl->OutstandingNblCount, (LONG)Chain->Count);
    if (InterlockedCompareExchange(&adapter->MiniportState, 0, 0) == G7NIC_MP_STATE_RUNNING) {
        Queue->Counters.IndicatedFrames += Chain->Count;
        NdisMIndicateReceiveNetBufferLists(adapter->AdapterHandle, Chain->Head, NDIS_DEFAULT_PORT_NUMBER,
                                           Chain->Count, ReceiveFlags);
    } else {
        G7Nic_ReturnRxNbls(Chain->Head, adapter, NDIS_RETURN_FLAGS_DISPATCH_LEVEL);
        // Nothing else gives buffers back while the miniport does not run.
        if (InterlockedCompareExchange(&fl->RefillQueued, 0, 0) == 0) _QueueRefill(fl);
        NicFreeList* data = &Queue->FreeList[0];
        if (data != fl && InterlockedCompareExchange(&data->RefillQueued, 0, 0) == 0) _QueueRefill(data);
    }
    Chain->Head = Chain->Tail = NULL;
    Chain->Count = 0;
}

// A free-list entry the receive path has no use for: its buffer goes back.
static void _DropBuffer(NicRespQue* Queue)
{
    NicRxCtx* ctx = G7Nic_TakeFlBuffer(&Queue->FreeList[0]);
    if (ctx == NULL) return;
    Queue->Counters.FlBuffersConsumed++;
    G7Nic_ReturnFlBuffer(ctx, TRUE);
}

// A frame the adapter's tracer captured: indicated as it is, behind its trace header.
// Returns the NBL to indicate, or NULL when the frame was dropped.
static PNET_BUFFER_LIST _TakeTraceFrame(NicRespQue* Queue, ULONG* ReceiveFlags)
{
    NicRxCtx* ctx = G7Nic_TakeFlBuffer(&Queue->FreeList[0]);
    if (ctx == NULL) return NULL;
    Queue->Counters.FlBuffersConsumed++;
    const PUCHAR buffer = (PUCHAR)ctx->BufferVa;
    ULONG length = G7GetBe16(buffer + G7NIC_TRACE_LENGTH);
    // Whatever length the header claims, the frame ends with the buffer.
    const ULONG capacity = ctx->BufferSize > G7NIC_TRACE_HEADER_SIZE ? ctx->BufferSize - G7NIC_TRACE_HEADER_SIZE : 0;
    if (length > capacity) length = capacity;
    if (length == 0 || ctx->Nbl == NULL || ctx->Mdl == NULL) {
        Queue->Counters.DroppedFrames++;
        G7Nic_ReturnFlBuffer(ctx, TRUE);
        return NULL;
    }
    PNET_BUFFER_LIST nbl = ctx->Nbl;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    RtlZeroMemory(nbl->NetBufferListInfo, sizeof(nbl->NetBufferListInfo));
    // The NBL last carried another frame: its protocol flags say nothing of this one.
    NET_BUFFER_LIST_NBL_FLAGS(nbl) &= ~(ULONG)(NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_IPV6 | NDIS_NBL_FLAGS_IS_TCP |
                                               NDIS_NBL_FLAGS_IS_UDP);
    const PUCHAR frame = buffer + G7NIC_TRACE_HEADER_SIZE;
    PMDL mdl = ctx->Mdl;
    mdl->Next = NULL;
    mdl->StartVa = PAGE_ALIGN(frame);
    mdl->ByteOffset = BYTE_OFFSET(frame);
    mdl->MappedSystemVa = frame;
    mdl->ByteCount = length;
    nb->MdlChain = mdl;
    nb->CurrentMdl = mdl;
    nb->CurrentMdlOffset = 0;
    nb->DataOffset = 0;
    nb->DataLength = length;
    // On a VMQ or VPort queue the frame goes up from the queue's shared memory under the
    // queue's id, as the indication's flags say of every frame of the chain.
    G7Nic_SetRxSharedMemory(ctx, nb, G7NIC_TRACE_HEADER_SIZE, length);
    if ((Queue->Header.Flags & (G7NIC_QUE_RX_VMQ | G7NIC_QUE_RX_VPORT)) != 0)
        G7Nic_SetRxQueueId(Queue, nbl, frame, 0, FALSE, ReceiveFlags);
    Queue->Counters.UnicastBytes += length;
    Queue->Counters.UnicastFrames++;
    return nbl;
}

static BOOLEAN _IsFreeListEntry(const UCHAR* Entry)
{
    return G7Nic_RespEntryType(Entry) == G7NIC_RSP_TYPE_FREE_LIST && G7Nic_RespNewBuffer(Entry);
}

// The paired Ethernet transmit ring: what the adapter reports sent since the last pass.
static void _ReclaimPairedTx(NicTxQue* TxQueue, ULONG SendCompleteFlags)
{
    if (TxQueue == NULL || TxQueue->Header.StatusPage == NULL) return;
    USHORT hwCidxBe = G7Nic_StatusPageCidxBe(TxQueue->Header.StatusPage);
    if (G7GetBe16((const UCHAR*)&hwCidxBe) != TxQueue->Header.ConsumerIndex)
        G7Nic_ReclaimTxEthDesc(TxQueue, hwCidxBe, NULL, SendCompleteFlags);
}

void G7Nic_RxEthQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    NicQueHeader* h = &queue->Header;
    NicCtx* adapter = h->Adapter;

    if (G7Nic_RxPassThrottled(queue)) return;

    ULONG budget;
    ULONG receiveFlags;
    ULONG sendCompleteFlags;
    NicTxQue* txQueue = NULL;
    if ((h->Flags & G7NIC_QUE_RX_ETH) != 0) {
        budget = h->ElementCount;
        receiveFlags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
        sendCompleteFlags = NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL;
        LONG paired = FindFirstSetBit(&queue->TxQueueBitmap, 32);
        if (paired >= 0 && (ULONG)paired < G7NIC_MAX_ETH_QUES) txQueue = &adapter->TxQue[paired];
    } else {
        budget = adapter->Config.MaxRxIndicate;
        if ((h->Flags & G7NIC_QUE_RX_VPORT) != 0 &&
            (adapter->CurrentOffloadCaps & (G7NIC_OFFLOAD_RSC_IPV4 | G7NIC_OFFLOAD_RSC_IPV6)) != 0)
            budget *= 2;
        receiveFlags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_SINGLE_QUEUE |
                       NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID;
        // Dispatch level, and every NBL of a completion from one switch source.
        sendCompleteFlags = 3;
        if ((h->Flags & G7NIC_QUE_RX_VMQ) != 0) txQueue = &CONTAINING_RECORD(queue, G7NIC_VMQ_CTX, RxQueue)->TxQueue;
        // A VPort's pair i receives the egress updates of its own transmit queue (bit i
        // of its bitmap): without this pass its sends would never complete.
        if ((h->Flags & G7NIC_QUE_RX_VPORT) != 0)
            txQueue = &CONTAINING_RECORD(queue, G7NIC_VPORT_QPAIR, RxQueue)->TxQueue;
    }
    const ULONG checksumMask = G7Nic_RxChecksumMask(adapter);
    const BOOLEAN encapOffload = adapter->Config.fEnableTO != 0;
    NicFreeList* fl = &queue->FreeList[0];

    NicRxCtx* rscSlots[G7NIC_RSC_SLOTS] = {};
    RxChain chain = {};
    // Only data frames count against the budget, but egress updates arrive one per
    // transmitted NB: the pass is also bounded in entries so that its count fits the
    // re-arm write.
    ULONG frames = 0;
    ULONG consumed = 0;
    const UCHAR* entry;
    while (frames < budget && consumed < G7NIC_MAX_ENTRIES_PER_PASS && (entry = G7Nic_NextRespEntry(h)) != NULL) {
        const UCHAR opcode = entry[G7NIC_RSP_OPCODE];
        if ((opcode == G7NIC_CPL_RX_PKT || opcode == G7NIC_CPL_RX_MPS_PKT) && _IsFreeListEntry(entry)) {
            NicRxCtx* ctx = NULL;
            NDIS_STATUS status = _NicProcessRxPkt(queue, &ctx, checksumMask, &receiveFlags);
            if (status == G7NIC_RX_NOT_NOW) break;  // the entry waits for the next pass
            frames++;
            if (status == NDIS_STATUS_SUCCESS) {
                BOOLEAN merged = FALSE;
                if (encapOffload && _NicRxSplitEncapHdr(queue, ctx)) {
                    // Loopback frames go up as they are.
                } else {
                    LONG slot = _NicLookupRscFlow(adapter, queue, rscSlots, ctx);
                    if (slot >= 0) merged = _NicDoRsc(queue, ctx, &rscSlots[slot]);
                }
                if (!merged) _AppendToChain(&chain, ctx->Nbl);
            } else if (status == G7NIC_RX_OVERSIZE) {
                _QueueRefill(fl);
            } else {
                queue->Counters.DroppedFrames++;
                if (ctx != NULL) G7Nic_ReturnFlBuffer(ctx, TRUE);
            }
        } else if (opcode == G7NIC_CPL_TRACE_PKT_G8 && _IsFreeListEntry(entry)) {
            frames++;
            PNET_BUFFER_LIST nbl = _TakeTraceFrame(queue, &receiveFlags);
            if (nbl != NULL) _AppendToChain(&chain, nbl);
        } else if (opcode == G7NIC_CPL_SGE_EGR_UPDATE || opcode == G7NIC_CPL_FW4_MSG) {
            // The transmit ring is reclaimed from its status page below (and the
            // offload rings by the firmware event queue).
        } else if (_IsFreeListEntry(entry)) {
            _DropBuffer(queue);
        }
        consumed++;
        G7Nic_AdvanceRespQue(h);
    }

    _ReclaimPairedTx(txQueue, sendCompleteFlags);
    _IndicateChain(queue, &chain, receiveFlags);
    adapter->NicModeOps->RearmIngressQueue(queue, consumed, queue->HoldoffParams);
}

// ---------------------------------------------------------------------------
// The NVGRE/VXLAN queue.

// Whether the adapter has written the entry after the cursor.
static BOOLEAN _NextEntryReady(const NicQueHeader* H)
{
    const UCHAR* entry;
    ULONG generation = H->GenerationBit;
    if (H->ConsumerIndex + 1 >= H->ElementCount) {
        entry = (const UCHAR*)H->HwRingBase;
        generation ^= 1;
    } else {
        entry = (const UCHAR*)H->CurHwEntry + H->HwElementSize;
    }
    ULONG written = (__atomic_load_n(&entry[G7NIC_RSP_GEN_BYTE], __ATOMIC_ACQUIRE) & G7NIC_RSP_GEN_BIT) ? 1 : 0;
    return written == generation;
}


void G7Nic_RxNvgreQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    NicQueHeader* h = &queue->Header;
    NicCtx* adapter = h->Adapter;

    if (G7Nic_RxPassThrottled(queue)) return;

    ULONG budget = adapter->Config.MaxRxIndicate;
    // A link that is down reports its speed as unknown (all ones), which is no fast link.
    const ULONG64 linkSpeed = adapter->RcvLinkSpeed;
    if (linkSpeed != NDIS_LINK_SPEED_UNKNOWN && linkSpeed >= G7NIC_NVGRE_FAST_LINK) budget *= 4;
    ULONG receiveFlags = NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_SINGLE_QUEUE;
    BOOLEAN forwarding =
        (adapter->CurrentOffloadCaps & (G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING)) != 0;
    const ULONG checksumMask = G7Nic_RxChecksumMask(adapter);
    NicFreeList* fl = &queue->FreeList[0];

    RxChain chain = {};
    ULONG frames = 0;
    ULONG consumed = 0;
    const UCHAR* entry;
    while (frames < budget && consumed < G7NIC_MAX_ENTRIES_PER_PASS && (entry = G7Nic_NextRespEntry(h)) != NULL) {
        const UCHAR opcode = entry[G7NIC_RSP_OPCODE];
        if (opcode == G7NIC_CPL_RX_PKT && _IsFreeListEntry(entry)) {
            NicRxCtx* ctx = NULL;
            NDIS_STATUS status;
            BOOLEAN forwarded = FALSE;
            if (forwarding) {
                BOOLEAN lastOfPass = frames + 1 >= budget || consumed + 1 >= G7NIC_MAX_ENTRIES_PER_PASS ||
                                     !_NextEntryReady(h);
                status = _NicProcessNvgreRxPkt(queue, &ctx, lastOfPass);
                forwarded = TRUE;
                if (status == G7NIC_RX_CSUM_FAILED) {
                    // The adapter's verdict on this frame holds for the frames behind it.
                    forwarding = FALSE;
                    forwarded = FALSE;
                    ctx = NULL;
                    status = _NicProcessRxPkt(queue, &ctx, checksumMask, &receiveFlags);
                }
            } else {
                status = _NicProcessRxPkt(queue, &ctx, checksumMask, &receiveFlags);
            }
            if (status == G7NIC_RX_NOT_NOW) break;
            frames++;
            if (status == NDIS_STATUS_SUCCESS) {
                if (!forwarded) _AppendToChain(&chain, ctx->Nbl);
            } else if (status == G7NIC_RX_OVERSIZE) {
                _QueueRefill(fl);
            } else if (status == G7NIC_RX_DROP) {
                queue->Counters.DroppedFrames++;
                if (ctx != NULL) G7Nic_RepostRxBufferNow(queue, ctx);
            }
            // Any other status is the forward's own failure: its completion gave the
            // buffer back and counted the drop.
        } else if (opcode == G7NIC_CPL_FW4_MSG || G7Nic_RespEntryType(entry) != G7NIC_RSP_TYPE_FREE_LIST) {
            // Nothing of the receive path's.
        } else if (_IsFreeListEntry(entry)) {
            _DropBuffer(queue);
        }
        consumed++;
        G7Nic_AdvanceRespQue(h);
    }

    _IndicateChain(queue, &chain, receiveFlags);
    NicTxQue* tx = &adapter->TxQue[G7NIC_TX_NVGRE];
    if (tx->Header.Adapter != NULL && tx->Header.StatusPage != NULL) {
        USHORT hwCidx = (USHORT)G7Nic_StatusPageCidx(tx->Header.StatusPage);
        if (hwCidx != tx->Header.ConsumerIndex) _NicReclaimDoneTxNvgreDesc(tx, NULL, hwCidx);
    }
    adapter->NicModeOps->RearmIngressQueue(queue, consumed, queue->HoldoffParams);
}
