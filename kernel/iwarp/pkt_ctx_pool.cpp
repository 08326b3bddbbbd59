// The adapter's pool of control and offload requests.
#include "iwarp/pkt_ctx_pool.h"

#include "nic/adapter.h"
#include "nic/driver.h"

NTSTATUS G7Iwarp_CreatePktCtxPool(NicCtx* Adapter)
{
    // A lookaside list's header is cache-aligned.
    auto* pool = (PNPAGED_LOOKASIDE_LIST)ExAllocatePoolZero((POOL_TYPE)(NonPagedPool | NonPagedPoolCacheAligned),
                                                         sizeof(NPAGED_LOOKASIDE_LIST), PKT_CTX_POOL_HEADER_TAG);
    Adapter->PktCtxPool = pool;
    if (pool == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The contexts hold no code; from NDIS 6.30 on they come from the no-execute pool.
    const ULONG flags = Adapter->DriverContext != NULL && Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630
                            ? POOL_NX_ALLOCATION
                            : 0;
    ExInitializeNPagedLookasideList(pool, NULL, NULL, flags, sizeof(pkt_ctx), PKT_CTX_TAG, 0);
    return STATUS_SUCCESS;
}

void G7Iwarp_DeletePktCtxPool(NicCtx* Adapter)
{
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    if (pool == NULL) return;
    Adapter->PktCtxPool = NULL;
    ExDeleteNPagedLookasideList(pool);
    rdma_free(pool, PKT_CTX_POOL_HEADER_TAG);
}

pkt_ctx* G7Iwarp_AllocPktCtxChain(NicCtx* Adapter, ULONG Count)
{
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    if (pool == NULL || Count == 0) return NULL;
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
        RtlZeroMemory(packet, sizeof(*packet));
        if (last == NULL) first = packet;
        else last->ChainNext = packet;
        last = packet;
    }
    return first;
}

void G7Iwarp_FreePktCtxChain(NicCtx* Adapter, pkt_ctx* First)
{
    PNPAGED_LOOKASIDE_LIST pool = Adapter->PktCtxPool;
    while (First != NULL) {
        pkt_ctx* next = First->ChainNext;
        ExFreeToNPagedLookasideList(pool, First);
        First = next;
    }
}
