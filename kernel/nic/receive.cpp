// Receive NBL return and the receive DPCs. Nothing is indicated yet.
#include "nic/receive.h"

#include "nic/adapter.h"
#include "nic/doorbell.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/rx_walk.h"
#include "nic/send.h"

VOID G7Nic_MpReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    G7Nic_ReturnRxNbls(NetBufferLists, static_cast<NicCtx*>(MiniportAdapterContext), ReturnFlags);
}

void G7Nic_ReturnRxNbls(PNET_BUFFER_LIST NetBufferLists, NicCtx* Adapter, ULONG ReturnFlags)
{
    // Nothing is indicated yet, so no NBL can come back.
    UNREFERENCED_PARAMETER(NetBufferLists);
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(ReturnFlags);
    // TODO(receive path: repost the buffers of returned NBLs and drop the held count)
}

// Until the receive path exists each DPC consumes nothing and re-arms its queue, so the
// queue keeps interrupting for what the adapter posts.
static void _RearmUnconsumed(PVOID Context)
{
    NicRespQue* queue = (NicRespQue*)Context;
    NicModeOps.RearmIngressQueue(queue, 0, queue->HoldoffParams);
}

void G7Nic_RxEthQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    NicQueHeader* h = &queue->Header;
    NicCtx* adapter = h->Adapter;

    if (G7Nic_DpcWatchdogLow(adapter)) {
        queue->Counters.WatchdogSkips++;
        NicModeOps.RearmIngressQueue(queue, 0, G7NIC_HOLDOFF_WATCHDOG_THROTTLE);
        return;
    }

    ULONG budget;
    ULONG sendCompleteFlags;
    NicTxQue* txQueue = NULL;
    if ((h->Flags & G7NIC_QUE_RX_ETH) != 0) {
        budget = h->ElementCount;
        sendCompleteFlags = NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL;
        LONG paired = FindFirstSetBit(&queue->TxQueueBitmap, 32);
        if (paired >= 0 && (ULONG)paired < G7NIC_MAX_ETH_QUES) txQueue = &adapter->TxQue[paired];
    } else {
        budget = adapter->Config.MaxRxIndicate;
        // Dispatch level, and every NBL of a completion from one switch source.
        sendCompleteFlags = 3;
        // TODO(virtualization: the VMQ's or the VPort's paired transmit queue, and the
        // doubled budget of a VPort queue with receive coalescing)
    }

    // Only data frames count against the budget, but egress updates arrive one per
    // transmitted NB: the pass is also bounded in entries so that its count fits the
    // re-arm write.
    ULONG frames = 0;
    ULONG consumed = 0;
    const UCHAR* entry;
    while (frames < budget && consumed < G7NIC_MAX_ENTRIES_PER_PASS && (entry = G7Nic_NextRespEntry(h)) != NULL) {
        switch (entry[G7NIC_RSP_OPCODE]) {
        case G7NIC_CPL_SGE_EGR_UPDATE:
        case G7NIC_CPL_FW4_MSG:
            // The transmit ring is reclaimed from its status page below.
            break;
        default:
            // TODO(receive path: RX_PKT, RX_MPS_PKT and trace frames become NBLs, other
            // free-list entries give their buffer back; until then no free-list
            // buffer is taken)
            break;
        }
        consumed++;
        G7Nic_AdvanceRespQue(h);
    }

    if (txQueue != NULL && txQueue->Header.StatusPage != NULL) {
        USHORT hwCidxBe = G7Nic_StatusPageCidxBe(txQueue->Header.StatusPage);
        if (G7GetBe16((const UCHAR*)&hwCidxBe) != txQueue->Header.ConsumerIndex)
            G7Nic_ReclaimTxEthDesc(txQueue, hwCidxBe, NULL, sendCompleteFlags);
    }
    NicModeOps.RearmIngressQueue(queue, consumed, queue->HoldoffParams);
}

void G7Nic_RxNvgreQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    // TODO(receive path: the NVGRE/VXLAN queue's walk and forward)
    _RearmUnconsumed(DeferredContext);
}
