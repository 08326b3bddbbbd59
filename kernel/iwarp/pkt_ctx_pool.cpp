// The adapter's pool of control and offload requests.
#include "iwarp/pkt_ctx_pool.h"

#include "nic/adapter.h"
#include "nic/driver.h"

namespace {

// The pool's header: the lookaside list first (the adapter's pointer is to it), then the
// holds on it: one per context handed out and not yet back, and the adapter's own, which
// the delete drops. The last hold to go deletes the list, so a context still out when the
// pool is deleted (one the adapter never completed, the spare of an endpoint still
// ending) goes back to a list that still exists. The holds, the mark and the adapter's
// pointer change under the adapter's PktCtxPoolLock: a context is taken and given back
// only while its hold keeps the header, and a pool created again while contexts of the
// deleted one are still out is that same pool, so every context returns where it came
// from.
struct PktCtxPoolBlock {
    NPAGED_LOOKASIDE_LIST List;
    LONG Holds;
    LONG Deleted;
};

PktCtxPoolBlock* _BlockOf(PNPAGED_LOOKASIDE_LIST List) { return CONTAINING_RECORD(List, PktCtxPoolBlock, List); }

// Drops `Count` holds; the last one takes the pool off the adapter and deletes it.
void _DropHolds(NicCtx* Adapter, PktCtxPoolBlock* Block, LONG Count)
{
    KIRQL old;
    KeAcquireSpinLock(&Adapter->PktCtxPoolLock, &old);
    Block->Holds -= Count;
    const BOOLEAN last = Block->Holds == 0;
    if (last && Adapter->PktCtxPool == &Block->List) Adapter->PktCtxPool = NULL;
    KeReleaseSpinLock(&Adapter->PktCtxPoolLock, old);
    if (!last) return;
    ExDeleteNPagedLookasideList(&Block->List);
    rdma_free(Block, PKT_CTX_POOL_HEADER_TAG);
}

}  // namespace

NTSTATUS G7Iwarp_CreatePktCtxPool(NicCtx* Adapter)
{
    {
        // A deleted pool some of whose contexts are still out is taken up again.
        KIRQL old;
        KeAcquireSpinLock(&Adapter->PktCtxPoolLock, &old);
        PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
        if (pool != NULL && _BlockOf(pool)->Deleted != 0) {
            _BlockOf(pool)->Deleted = 0;
            _BlockOf(pool)->Holds++;
        }
        KeReleaseSpinLock(&Adapter->PktCtxPoolLock, old);
        if (pool != NULL) return STATUS_SUCCESS;
    }
    // A lookaside list's header is cache-aligned.
    auto* block = (PktCtxPoolBlock*)ExAllocatePoolZero((POOL_TYPE)(NonPagedPool | NonPagedPoolCacheAligned),
                                                       sizeof(PktCtxPoolBlock), PKT_CTX_POOL_HEADER_TAG);
    if (block == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The contexts hold no code; from NDIS 6.30 on they come from the no-execute pool.
    const ULONG flags = Adapter->DriverContext != NULL && Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630
                            ? POOL_NX_ALLOCATION
                            : 0;
    ExInitializeNPagedLookasideList(&block->List, NULL, NULL, flags, sizeof(pkt_ctx), PKT_CTX_TAG, 0);
    block->Holds = 1;
    KIRQL old;
    KeAcquireSpinLock(&Adapter->PktCtxPoolLock, &old);
    Adapter->PktCtxPool = &block->List;
    KeReleaseSpinLock(&Adapter->PktCtxPoolLock, old);
    return STATUS_SUCCESS;
}

void G7Iwarp_DeletePktCtxPool(NicCtx* Adapter)
{
    KIRQL old;
    KeAcquireSpinLock(&Adapter->PktCtxPoolLock, &old);
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    const BOOLEAN drop = pool != NULL && _BlockOf(pool)->Deleted == 0;
    if (drop) _BlockOf(pool)->Deleted = 1;
    KeReleaseSpinLock(&Adapter->PktCtxPoolLock, old);
    if (drop) _DropHolds(Adapter, _BlockOf(pool), 1);
}

pkt_ctx* G7Iwarp_AllocPktCtxChain(NicCtx* Adapter, ULONG Count)
{
    if (Count == 0) return NULL;
    // The holds of the whole chain are taken first, with the look at the mark: a delete
    // that follows leaves the header to them.
    KIRQL old;
    KeAcquireSpinLock(&Adapter->PktCtxPoolLock, &old);
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    const BOOLEAN open = pool != NULL && _BlockOf(pool)->Deleted == 0;
    if (open) _BlockOf(pool)->Holds += (LONG)Count;
    KeReleaseSpinLock(&Adapter->PktCtxPoolLock, old);
    if (!open) return NULL;
    pkt_ctx* first = NULL;
    pkt_ctx* last = NULL;
    for (ULONG i = 0; i < Count; i++) {
        auto* packet = (pkt_ctx*)ExAllocateFromNPagedLookasideList(pool);
        if (packet == NULL) {
            // All or nothing: a step that needs several requests must fail before it
            // sends any of them.
            G7Iwarp_FreePktCtxChain(Adapter, first);
            _DropHolds(Adapter, _BlockOf(pool), (LONG)(Count - i));
            return NULL;
        }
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
    // The contexts' holds keep the pool they came from on the adapter.
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    if (pool == NULL) return;  // no pool handed these out
    LONG count = 0;
    while (First != NULL) {
        pkt_ctx* next = First->ChainNext;
        ExFreeToNPagedLookasideList(pool, First);
        count++;
        First = next;
    }
    _DropHolds(Adapter, _BlockOf(pool), count);
}
