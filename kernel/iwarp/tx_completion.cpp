// Transmit completions of the iWARP provider.
#include "iwarp/tx_completion.h"

#include "iwarp/device.h"
#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "virt/pfvf_wr.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/tx_completion_seams.h"

void (*G7Iwarp_TxCompletionNotifyTestHook)(NicCtx* Adapter) = NULL;
#endif

void G7Iwarp_CompleteTxPkt(NicCtx* Adapter, TxOfldPkt* Packet)
{
    // A virtual function's request is a bare head with its work request behind it: only
    // the flags may be read before it is known to be a pkt_ctx.
    if ((Packet->Flags & G7NIC_TXPKT_NO_NOTIFY) == 0) {
        pkt_ctx* packet = CONTAINING_RECORD(Packet, pkt_ctx, Head);
        if (packet->Completion != NULL) {
            packet->Completion(Adapter, packet);
            return;
        }
    } else {
        PfVf_Pf_WrCompleted(Adapter, Packet);
    }
    ExFreePool(Packet);
}

void G7Iwarp_TxCompletionNotify(NicCtx* Adapter)
{
#ifdef G7_TEST_SEAMS
    if (G7Iwarp_TxCompletionNotifyTestHook != NULL) {
        G7Iwarp_TxCompletionNotifyTestHook(Adapter);
        return;
    }
#endif
    xriw_tx_completion_wake(Adapter);
}

LONG G7Iwarp_CtrlTxRefGet(NicCtx* Adapter) { return InterlockedIncrement(&Adapter->CtrlTxRefCount); }
LONG G7Iwarp_CtrlTxRefPut(NicCtx* Adapter) { return InterlockedDecrement(&Adapter->CtrlTxRefCount); }
LONG G7Iwarp_RdmaTxRefGet(NicCtx* Adapter) { return InterlockedIncrement(&Adapter->RdmaTxRefCount); }
LONG G7Iwarp_RdmaTxRefPut(NicCtx* Adapter) { return InterlockedDecrement(&Adapter->RdmaTxRefCount); }
