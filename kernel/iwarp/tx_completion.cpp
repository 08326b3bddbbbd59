// Transmit completions of the iWARP provider.
#include "iwarp/tx_completion.h"

void (*G7Iwarp_CompleteTxPktTestHook)(NicCtx* Adapter, TxOfldPkt* Packet) = NULL;
void (*G7Iwarp_TxCompletionNotifyTestHook)(NicCtx* Adapter) = NULL;

void G7Iwarp_CompleteTxPkt(NicCtx* Adapter, TxOfldPkt* Packet)
{
    if (G7Iwarp_CompleteTxPktTestHook != NULL) {
        G7Iwarp_CompleteTxPktTestHook(Adapter, Packet);
        return;
    }
    // TODO(iWARP offload message buffers: call the pkt_ctx's completion routine unless
    // flags bit 3 is set or it has none, else free the pool block; the provider sends
    // nothing yet, so no request of its own reaches here)
}

void G7Iwarp_TxCompletionNotify(NicCtx* Adapter)
{
    if (G7Iwarp_TxCompletionNotifyTestHook != NULL) {
        G7Iwarp_TxCompletionNotifyTestHook(Adapter);
        return;
    }
    // TODO(iWARP device: wake the upper-layer context's transmit-completion wait
    // (xriw_tx_completion_wake); no device waits on it yet)
}
