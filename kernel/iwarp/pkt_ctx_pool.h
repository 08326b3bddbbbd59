// The iWARP provider's control and offload requests (pkt_ctx): a transmit request head
// that the adapter core sends and reclaims, the provider's own fields, an inline area
// where CPL messages are built and a chain link. Each adapter keeps a lookaside list of
// them, so that a connection step takes the contexts it needs in one call (and fails
// before sending anything) and gives them back without going to the pool.
#pragma once

#include <wdm.h>

#include "nic/tx_ofld.h"
#include "rdma/mem.h"

struct NicCtx;
typedef struct _pkt_ctx pkt_ctx;

// Called once the adapter has consumed the request (G7Iwarp_CompleteTxPkt), at
// DISPATCH_LEVEL in the firmware event queue's DPC; the request is the callee's again.
typedef void (*pkt_ctx_completion)(NicCtx* Adapter, pkt_ctx* Packet);

inline constexpr ULONG PKT_CTX_HEADER_SIZE = 176;
inline constexpr ULONG PKT_CTX_INLINE_SIZE = 512;

typedef struct _pkt_ctx {
    TxOfldPkt Head;  // what the adapter core reads
    ULONG DataLength;  // the message's bytes at Data
    ULONG Reserved44;
    PUCHAR Data;         // the message: usually Inline, or the message right behind the header
    ULONG ControlQueue;  // non-zero: the control ring; zero: the RDMA ring
    ULONG Reserved54;
    pkt_ctx_completion Completion;  // NULL: the request is a pool block, freed on completion
    UCHAR Reserved60[PKT_CTX_HEADER_SIZE - 0x60];
    UCHAR Inline[PKT_CTX_INLINE_SIZE];
    // The next context of a chain; a sender may keep a context of its own here for the
    // completion to find.
    struct _pkt_ctx* ChainNext;
} pkt_ctx;
static_assert(sizeof(pkt_ctx) == 696);
static_assert(offsetof(pkt_ctx, DataLength) == sizeof(TxOfldPkt));
static_assert(offsetof(pkt_ctx, Data) == 0x48 && offsetof(pkt_ctx, ControlQueue) == 0x50);
static_assert(offsetof(pkt_ctx, Completion) == 0x58);
static_assert(offsetof(pkt_ctx, Inline) == PKT_CTX_HEADER_SIZE && offsetof(pkt_ctx, ChainNext) == 688);

// Pool tags: the list's header "epll"; its entries 0x00707065 (e, p, p and a zero byte).
inline constexpr ULONG PKT_CTX_POOL_HEADER_TAG = RDMA_TAG("epll");
inline constexpr ULONG PKT_CTX_TAG = 0x00707065;

// Creates the adapter's pool of pkt_ctx (Adapter->PktCtxPool): STATUS_SUCCESS or
// STATUS_INSUFFICIENT_RESOURCES (the adapter then has none). PASSIVE_LEVEL.
NTSTATUS G7Iwarp_CreatePktCtxPool(NicCtx* Adapter);
// Deletes the adapter's request-context pool: it hands out nothing more, and it goes (the
// adapter's pointer cleared) once every context it handed out is back; nothing when the
// adapter has none.
void G7Iwarp_DeletePktCtxPool(NicCtx* Adapter);

// The first of Count zeroed contexts linked through ChainNext (the last's is NULL), or
// NULL when any of them cannot be had (those taken go back). IRQL <= DISPATCH_LEVEL.
pkt_ctx* G7Iwarp_AllocPktCtxChain(NicCtx* Adapter, ULONG Count);
// Returns every context of the chain that starts at First to the pool; NULL is none.
void G7Iwarp_FreePktCtxChain(NicCtx* Adapter, pkt_ctx* First);
