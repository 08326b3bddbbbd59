// The adapter's pool of control and offload requests.
#include "iwarp/pkt_ctx_pool.h"

#include "nic/adapter.h"
#include "nic/driver.h"

namespace {

// The pool's header: the lookaside list first (the adapter's pointer is to it), then the
// holds on it: one per context handed out and not yet back, and the adapter's own, which
// the delete drops. The last hold to go deletes the list, so a context still out when the
// pool is deleted (one the adapter never completed, the spare of an endpoint still
// ending) goes back to a list that still exists.
struct PktCtxPoolBlock {
    NPAGED_LOOKASIDE_LIST List;
    volatile LONG Holds;
    volatile LONG Deleted;
};

PktCtxPoolBlock* _BlockOf(PNPAGED_LOOKASIDE_LIST List) { return CONTAINING_RECORD(List, PktCtxPoolBlock, List); }

void _DropHold(NicCtx* Adapter, PktCtxPoolBlock* Block)
{
    if (InterlockedDecrement(&Block->Holds) != 0) return;
    InterlockedCompareExchangePointer((PVOID volatile*)&Adapter->PktCtxPool, NULL, &Block->List);
    ExDeleteNPagedLookasideList(&Block->List);
    rdma_free(Block, PKT_CTX_POOL_HEADER_TAG);
}

}  // namespace

NTSTATUS G7Iwarp_CreatePktCtxPool(NicCtx* Adapter)
{
    // A lookaside list's header is cache-aligned.
    auto* block = (PktCtxPoolBlock*)ExAllocatePoolZero((POOL_TYPE)(NonPagedPool | NonPagedPoolCacheAligned),
                                                       sizeof(PktCtxPoolBlock), PKT_CTX_POOL_HEADER_TAG);
    Adapter->PktCtxPool = block != NULL ? &block->List : NULL;
    if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The contexts hold no code; from NDIS 6.30 on they come from the no-execute pool.
    const ULONG flags = Adapter->DriverContext != NULL && Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630
                            ? POOL_NX_ALLOCATION
                            : 0;
    ExInitializeNPagedLookasideList(&block->List, NULL, NULL, flags, sizeof(pkt_ctx), PKT_CTX_TAG, 0);
    block->Holds = 1;
    return STATUS_SUCCESS;
}

void G7Iwarp_DeletePktCtxPool(NicCtx* Adapter)
{
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    if (pool == NULL) return;
    PktCtxPoolBlock* block = _BlockOf(pool);
    if (InterlockedExchange(&block->Deleted, 1) != 0) return;
    _DropHold(Adapter, block);
}

pkt_ctx* G7Iwarp_AllocPktCtxChain(NicCtx* Adapter, ULONG Count)
{
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    if (pool == NULL || Count == 0 || ReadAcquire(&_BlockOf(pool)->Deleted) != 0) return NULL;
    pkt_ctx* first = NULL;
    pkt_ctx* last = NULL;
    for (ULONG i = 0; i < Count; i++) {
        auto* packet = (pkt_ctx*)ExAllocateFromNPagedLookasideList(pool);
        if (packet == NULL) {
            // All or nothing: a step that needs several requests must fail before it
            // sends any of them.
            G7Iwarp_FreePktCtxChain(Adapter, first);
            return NULL;
        }
        InterlockedIncrement(&_BlockOf(pool)->Holds);
        RtlZeroMemory(packet, sizeof(*packet));
        if (last == NULL) first = packet;
        else last->ChainNext = packet;
        last = packet;
    }
    return first;
}

void G7Iwarp_FreePktCtxChain(NicCtx* Adapter, pkt_ctx* First)
{
    if (First == NULL) return;
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    if (pool == NULL) return;  // no pool handed these out
    PktCtxPoolBlock* block = _BlockOf(pool);
    while (First != NULL) {
        pkt_ctx* next = First->ChainNext;
        ExFreeToNPagedLookasideList(pool, First);
        _DropHold(Adapter, block);
        First = next;
    }
}
