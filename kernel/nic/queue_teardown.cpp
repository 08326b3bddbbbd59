// NIC queue teardown.
#include "nic/queue_teardown.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/freelist.h"
#include "nic/interrupt.h"
#include "nic/queue_commands.h"
#include "nic/queues.h"


// Every context back on the context list: those in the ring and those returned.
static void _CollectRxCtxs(NicFreeList* FreeList)
{
    NicQueHeader* h = &FreeList->Header;
    if (h->SwRingBase != NULL) {
        NicFlSwDesc* sw = (NicFlSwDesc*)h->SwRingBase;
        ULONG slots = h->SwRingSize / sizeof(NicFlSwDesc);
        for (ULONG i = 0; i < slots; i++) {
            if (sw[i].Context != NULL) {
                InsertTailList(&FreeList->ContextList, &sw[i].Context->Link);
                sw[i].Context = NULL;
            }
        }
    }
    PSLIST_ENTRY entry;
    while ((entry = InterlockedPopEntrySList(&FreeList->ReturnedContexts)) != NULL) {
        NicRxCtx* ctx = CONTAINING_RECORD(entry, NicRxCtx, ReturnedEntry);
        InsertTailList(&FreeList->ContextList, &ctx->Link);
    }
}

void _NicFreeQue(NicQueHeader* Queue, NicCtx* Adapter)
{
    if (Queue->Adapter == NULL) return;
    if ((Queue->Flags & (G7NIC_QUE_FL0 | G7NIC_QUE_FL1)) != 0) {
        NicFreeList* fl = (NicFreeList*)Queue;
        if (fl->ContextList.Flink != NULL) {
            _CollectRxCtxs(fl);
            _NicFreeRxCtxs(fl);
        }
    }
    // TODO(queue teardown: complete pending sends, reclaim what the status page reports)
    if (Queue->SwRingBase != NULL) ExFreePoolWithTag(Queue->SwRingBase, G7NIC_SW_RING_TAG);
    if (Queue->HwRingBase != NULL) {
        PHYSICAL_ADDRESS bus;
        bus.QuadPart = (LONGLONG)(Queue->HwRingBusAddress - Queue->AlignmentOffset);
        G7Nic_FreeCommonBuffer(Adapter, Queue->AllocationSize + Queue->AlignmentOffset, bus,
                               (PUCHAR)Queue->HwRingBase - Queue->AlignmentOffset);
    }
    RtlZeroMemory(Queue, sizeof(*Queue));
}

static void _TeardownResponseQue(NicCtx* Adapter, NicRespQue* Queue)
{
    if (Queue->Header.Adapter == NULL) return;
    G7Nic_DeregisterWdmInterrupt(Adapter, Queue);
    _NicDisableQue(&Queue->Header);
    if (Queue->OfldRxContexts.L.Size != 0) {
        ExDeleteLookasideListEx(&Queue->OfldRxContexts);
        RtlZeroMemory(&Queue->OfldRxContexts, sizeof(Queue->OfldRxContexts));
    }
    _NicFreeQue(&Queue->FreeList[0].Header, Adapter);
    _NicFreeQue(&Queue->FreeList[1].Header, Adapter);
    _NicFreeQue(&Queue->Header, Adapter);
}

static void _TeardownTxQue(NicCtx* Adapter, NicTxQue* Queue)
{
    if (Queue->Header.Adapter == NULL) return;
    _NicDisableQue(&Queue->Header);
    if (Queue->SendContextsReady) {
        ExDeleteLookasideListEx(&Queue->SendContexts);
        Queue->SendContextsReady = FALSE;
    }
    _NicFreeQue(&Queue->Header, Adapter);
}

NTSTATUS G7Nic_NicFreeQues(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    // TODO(queue teardown: the waits for transmit credits and outstanding NBLs, the
    // steering filters of the NVGRE queue, the per-bus queue accounting)
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) _TeardownTxQue(Adapter, &Adapter->TxQue[G7NIC_TX_TOE_FIRST + i]);
    _TeardownTxQue(Adapter, &Adapter->TxQue[G7NIC_TX_CTRL]);
    _TeardownTxQue(Adapter, &Adapter->TxQue[G7NIC_TX_FWD]);
    _TeardownTxQue(Adapter, &Adapter->TxQue[G7NIC_TX_RDMA]);
    _TeardownResponseQue(Adapter, &Adapter->FwEventQue);
    Adapter->QueueCounts.FwEvt = 0;
    _TeardownTxQue(Adapter, &Adapter->TxQue[G7NIC_TX_NVGRE]);
    _TeardownResponseQue(Adapter, &Adapter->RespQue[G7NIC_RX_NVGRE]);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) {
        NicRespQue* rx = &Adapter->RespQue[i];
        if (rx->Header.Adapter != NULL) {
            G7Nic_DeregisterWdmInterrupt(Adapter, rx);
            KeFlushQueuedDpcs();
        }
    }
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) _TeardownTxQue(Adapter, &Adapter->TxQue[i]);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) _TeardownResponseQue(Adapter, &Adapter->RespQue[i]);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++)
        _TeardownResponseQue(Adapter, &Adapter->RespQue[G7NIC_RX_TOE_FIRST + i]);
    for (ULONG i = G7NIC_RX_RDMA_FIRST; i < G7NIC_RESP_QUE_COUNT; i++)
        _TeardownResponseQue(Adapter, &Adapter->RespQue[i]);
    return STATUS_SUCCESS;
}
