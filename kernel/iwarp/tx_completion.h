// Transmit completions of the iWARP provider's control and RDMA requests, handed back by
// the adapter core's control and offload transmit once the adapter has consumed them.
#pragma once

#include <wdm.h>

struct NicCtx;
struct TxOfldPkt;

// A completed request of the provider (queue class 0x2000000 or 0x40000000): calls its
// completion routine, or frees it when it has none or flags bit 3 is set.
void G7Iwarp_CompleteTxPkt(NicCtx* Adapter, TxOfldPkt* Packet);
// The adapter's control or RDMA in-flight count reached 0: wakes the provider's
// transmit-completion waiter.
void G7Iwarp_TxCompletionNotify(NicCtx* Adapter);

// Test seams, until the provider's transmit completion exists: when set, each answers in
// place of its function.
extern void (*G7Iwarp_CompleteTxPktTestHook)(NicCtx* Adapter, TxOfldPkt* Packet);
extern void (*G7Iwarp_TxCompletionNotifyTestHook)(NicCtx* Adapter);
