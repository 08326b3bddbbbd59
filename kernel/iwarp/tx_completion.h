// Transmit completions of the iWARP provider's control and RDMA requests, handed back by
// the adapter core's control and offload transmit once the adapter has consumed them,
// and the base counts the provider's device holds on the adapter's in-flight counters.
#pragma once

#include <wdm.h>

struct NicCtx;
struct TxOfldPkt;

// A completed request of the provider (queue class 0x2000000 or 0x40000000). Requests
// the PF-VF channel submitted for a virtual function (flags bit 3) and requests without
// a completion routine are pool blocks and are freed; any other is a pkt_ctx whose
// completion routine gets it back. DISPATCH_LEVEL.
void G7Iwarp_CompleteTxPkt(NicCtx* Adapter, TxOfldPkt* Packet);
// The adapter's control or RDMA in-flight count reached 0: wakes the provider's
// transmit-completion waiter.
void G7Iwarp_TxCompletionNotify(NicCtx* Adapter);

// The provider's base count on CtrlTxRefCount and RdmaTxRefCount while its device
// exists: each adds or drops one and returns the new value.
LONG G7Iwarp_CtrlTxRefGet(NicCtx* Adapter);
LONG G7Iwarp_CtrlTxRefPut(NicCtx* Adapter);
LONG G7Iwarp_RdmaTxRefGet(NicCtx* Adapter);
LONG G7Iwarp_RdmaTxRefPut(NicCtx* Adapter);
