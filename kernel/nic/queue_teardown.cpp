// NIC queue teardown.
#include "nic/queue_teardown.h"

#include <g7bus.h>
#include <g7_formats.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/driver.h"
#include "nic/freelist.h"
#include "nic/interrupt.h"
#include "nic/offload.h"
#include "nic/queue_commands.h"
#include "nic/queues.h"
#include "nic/send.h"
#include "nic/trace_log.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

// Transmit kinds whose pending list holds NBLs; the other transmit kinds (and the iWARP
// provider's control class) hold control and offload requests.
inline constexpr ULONG G7NIC_NBL_TX_KINDS =
    G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_NVGRE | G7NIC_QUE_TX_ETH;
inline constexpr ULONG G7NIC_OFLD_TX_KINDS =
    G7NIC_QUE_TX_TOE | G7NIC_QUE_TX_CTRL | G7NIC_QUE_TX_FWD | G7NIC_QUE_TX_RDMA | G7NIC_TXPKT_IWARP_CTRL;
inline constexpr ULONG G7NIC_PKT_TX_KINDS_LOGGED =
    G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_NVGRE | G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_FWD;
inline constexpr ULONG G7NIC_SHARED_MEMORY_KINDS = G7NIC_QUE_RX_VMQ | G7NIC_QUE_RX_VPORT;

// ---------------------------------------------------------------------------
// Waits.

BOOLEAN G7Nic_AdapterGone(NicCtx* Adapter)
{
    LONG device = InterlockedCompareExchange(&Adapter->DeviceState, 0, 0);
    if (device == G7NIC_DEV_STATE_FATAL || device == G7NIC_DEV_STATE_HW_ERROR) return TRUE;
    if (InterlockedCompareExchange(&Adapter->FirmwareState, 0, 0) == G7NIC_FW_STATE_ERROR) return TRUE;
    if (InterlockedCompareExchange(&Adapter->HardwareRemoved, 0, 0) != 0) return TRUE;
    VbdCommandEntry entry = *(VbdCommandEntry volatile*)&Adapter->ChildRecord.CommandEntry;
    return entry == &DummyG7BusExport;
}

static BOOLEAN _TxCreditsBack(NicTxQue* Queue)
{
    return (ULONG)InterlockedCompareExchange(&Queue->CreditsAvail, 0, 0) == Queue->Header.ElementCount;
}

static ULONG _OutstandingNbls(NicFreeList* FreeList)
{
    return (ULONG)InterlockedCompareExchange((volatile LONG*)&FreeList->OutstandingNblCount, 0, 0);
}

// Waits until the adapter has consumed everything on the transmit queue. The adapter's
// egress updates bring the credits back through the paired receive queue's DPC, so the
// queue's interrupt must still be connected.
static void _WaitTxCreditsBack(NicCtx* Adapter, NicTxQue* Queue, BOOLEAN Removed)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    ULONG waited = 0, gone = 0;
    while (!_TxCreditsBack(Queue)) {
        if (Removed || G7Nic_AdapterGone(Adapter)) {
            if (gone == G7NIC_TEARDOWN_GONE_WAIT_MS) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                         "[nic%u] TxQ:%u adapter gone, %d of %u credits back after %u ms, going on", n,
                         Queue->Header.RelQueueId, Queue->CreditsAvail, Queue->Header.ElementCount, waited);
                return;
            }
            gone++;
        } else if (waited != 0 && waited % G7NIC_TEARDOWN_HELD_LOG_MS == 0) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] TxQ:%u still waiting for credits: %d of %u back",
                     n, Queue->Header.RelQueueId, Queue->CreditsAvail, Queue->Header.ElementCount);
        }
        NdisMSleep(G7NIC_TEARDOWN_POLL_US);
        waited++;
    }
}

// Waits until NDIS has returned every receive NBL of the free list: its buffers are
// still NDIS's to read, whatever state the adapter is in.
static void _WaitRxNblsReturned(NicCtx* Adapter, NicRespQue* Queue)
{
    // A header-split queue lends the NBLs of its second free list.
    NicFreeList* fl = &Queue->FreeList[Queue->FreeList1InUse == 1 ? 1 : 0];
    ULONG waited = 0;
    while (_OutstandingNbls(fl) != 0) {
        if (waited % G7NIC_TEARDOWN_HELD_LOG_MS == 0) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%d] Pending packets in RxQ %p!!!",
                     G7Nic_AdapterNumber(Adapter), Queue);
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] RxQ:%u NDIS still holds %u NBLs after %u ms",
                     G7Nic_AdapterNumber(Adapter), Queue->Header.RelQueueId, _OutstandingNbls(fl), waited);
        }
        NdisMSleep(G7NIC_TEARDOWN_POLL_US);
        waited++;
    }
}

// Waits until the offload client has given back every receive context and buffer it
// kept ("ToeRx Pend", "ToeRxData Pend"): they live in the offload queues' lookaside and
// free lists, which go next. The client returns them whatever the adapter's state, so
// the wait has no end but says what it waits for every 5 seconds.
static void _WaitOfldRxReturned(NicCtx* Adapter)
{
    ULONG waited = 0;
    for (;;) {
        const LONG contexts = InterlockedCompareExchange(&Adapter->ToeRxPending, 0, 0);
        const LONG buffers = InterlockedCompareExchange(&Adapter->ToeRxDataPending, 0, 0);
        if (contexts == 0 && buffers == 0) return;
        if (waited % G7NIC_TEARDOWN_HELD_LOG_MS == 0)
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                     "[nic%u] the offload client still holds %d receive contexts and %d buffers after %u ms",
                     G7Nic_AdapterNumber(Adapter), (int)contexts, (int)buffers, waited);
        NdisMSleep(G7NIC_TEARDOWN_POLL_US);
        waited++;
    }
}

void G7Nic_WaitRxNblsReturned(NicCtx* Adapter, NicRespQue* Queue) { _WaitRxNblsReturned(Adapter, Queue); }

// ---------------------------------------------------------------------------
// One queue.

// Every context back on the context list: those in the ring and those NDIS returned.
// Returns how many were in the ring and how many came from the returned list.
static void _CollectRxCtxs(NicFreeList* FreeList, PULONG FromRing, PULONG Returned)
{
    NicQueHeader* h = &FreeList->Header;
    *FromRing = *Returned = 0;
    if (h->SwRingBase != NULL) {
        // The whole ring: element count + 1 slots once activated, the element count
        // before (set-up lowers it by one at activation).
        NicFlSwDesc* sw = (NicFlSwDesc*)h->SwRingBase;
        ULONG slots = h->SwRingSize / sizeof(NicFlSwDesc);
        for (ULONG i = 0; i < slots; i++) {
            if (sw[i].Context != NULL) {
                InsertTailList(&FreeList->ContextList, &sw[i].Context->Link);
                sw[i].Context = NULL;
                (*FromRing)++;
            }
        }
    }
    PSLIST_ENTRY entry;
    while ((entry = InterlockedPopEntrySList(&FreeList->ReturnedContexts)) != NULL) {
        NicRxCtx* ctx = CONTAINING_RECORD(entry, NicRxCtx, ReturnedEntry);
        InsertTailList(&FreeList->ContextList, &ctx->Link);
        InterlockedIncrement((volatile LONG*)&FreeList->ReturnedCount);
        (*Returned)++;
    }
}

static ULONG _ListLength(PLIST_ENTRY Head)
{
    ULONG count = 0;
    for (PLIST_ENTRY e = Head->Flink; e != Head; e = e->Flink) count++;
    return count;
}

static void _FreeFreeListBuffers(NicFreeList* FreeList, NicCtx* Adapter)
{
    NicQueHeader* h = &FreeList->Header;
    ULONG n = G7Nic_AdapterNumber(Adapter);
    if (FreeList->ContextList.Flink == NULL) return;  // the rings were never allocated
    ULONG fromRing, returned;
    _CollectRxCtxs(FreeList, &fromRing, &returned);
    if (FreeList->InUseCount != FreeList->ReturnedCount)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] FlQueId:%d RxCtxInUse=%d RxCtxReturned (%d) != 0", n,
                 h->RelQueueId, FreeList->InUseCount, FreeList->ReturnedCount);

    ULONG allocated = FreeList->ContextTarget;
    ULONG freed = _ListLength(&FreeList->ContextList);
    // NBLs NDIS still holds keep their pool: freeing it would pull the NBLs away under
    // NDIS. The handle stays beyond the zeroed header, as do the chunk owners of buffers
    // NDIS still reads; the last returned NBL frees them (receive.cpp), or the halt.
    NDIS_HANDLE keptPool = NULL;
    ULONG pending = _OutstandingNbls(FreeList);
    if (pending != 0 && FreeList->NblPool != NULL) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] FlQueId:%u PendingNbls:%d ", n, h->RelQueueId,
                 pending);
        keptPool = FreeList->NblPool;
        FreeList->NblPool = NULL;
    }
    _NicFreeRxCtxs(FreeList);
    FreeList->NblPool = keptPool;
    if (freed < allocated)
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] FlQueId:%d only %d rxctx out of %d is freed", n,
                 h->RelQueueId, freed, allocated);

    if ((h->Flags & G7NIC_SHARED_MEMORY_KINDS) != 0) {
        for (ULONG i = 0; i < G7NIC_FL_SHARED_MEMORY_BLOCKS; i++) {
            NicSharedMemoryBlock* block = &FreeList->SharedMemoryBlocks[i];
            if (block->AllocationHandle != NULL) pNdisFreeSharedMemory(Adapter->AdapterHandle, block->AllocationHandle);
            if (block->SgListBuffer != NULL) ExFreePool(block->SgListBuffer);
            RtlZeroMemory(block, sizeof(*block));
        }
    }
}

// Completes what still waits on a transmit queue's pending list: NBLs go back to NDIS
// as failed, control and offload requests to their owners.
static void _CompletePendingSends(NicTxQue* Queue, NicCtx* Adapter)
{
    if (Queue->PendingSends.Flink == NULL) return;
    ULONG kind = Queue->Header.Flags;
    if ((kind & G7NIC_NBL_TX_KINDS) != 0) {
        G7Nic_FailPendingNbls(Queue, NDIS_STATUS_FAILURE);
    } else if ((kind & G7NIC_OFLD_TX_KINDS) != 0) {
        PLIST_ENTRY entry;
        while ((entry = ExInterlockedRemoveHeadList(&Queue->PendingSends, &Queue->PendingLock)) != NULL)
            G7Nic_CompleteTxOfldPkt(Adapter, CONTAINING_RECORD(entry, TxOfldPkt, Link));
    }
}

// Frames the NVGRE ring still holds when it goes were never sent: each receive buffer
// goes back to its free list (whose queue goes after this one) and the frame counts as
// dropped. Otherwise the buffer's NBL would still be out when its pool is freed.
static void _ReleaseUnsentForwards(NicTxQue* Queue)
{
    NicQueHeader* h = &Queue->Header;
    ULONG released = 0;
    for (ULONG cidx = h->ConsumerIndex; cidx != h->ProducerIndex; cidx = cidx + 1 == h->ElementCount ? 0 : cidx + 1) {
        NicTxSwDesc* sw = (NicTxSwDesc*)((PUCHAR)h->SwRingBase + (ULONG64)cidx * h->SwElementSize);
        if (sw->Owner != NULL) G7Nic_FreeFwdTxCtx((NicTxNbCtx*)sw->Owner, NULL, TRUE);
        sw->Owner = NULL;
        sw->Index = 0;
        released++;
    }
    h->ConsumerIndex = h->ProducerIndex;
    InterlockedAdd(&Queue->CreditsAvail, (LONG)released);
}

// Takes back what the adapter reports consumed in the status page, with the reclaim of
// the ring's own kind.
static void _ReclaimConsumed(NicTxQue* Queue, NicCtx* Adapter)
{
    NicQueHeader* h = &Queue->Header;
    if (h->StatusPage == NULL) return;
    const UCHAR* status = (const UCHAR*)h->StatusPage;
    if ((h->Flags & G7NIC_QUE_TX_NVGRE) != 0) {
        USHORT hwCidx = (USHORT)G7Nic_StatusPageCidx(status);
        if (hwCidx != h->ConsumerIndex) _NicReclaimDoneTxNvgreDesc(Queue, NULL, hwCidx);
        _ReleaseUnsentForwards(Queue);
    } else if ((h->Flags & (G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_VPORT)) != 0) {
        USHORT hwCidxBe = G7Nic_StatusPageCidxBe(status);
        if (!_TxCreditsBack(Queue)) G7Nic_ReclaimTxEthDesc(Queue, hwCidxBe, NULL, 0);
    } else if ((h->Flags & G7NIC_OFLD_TX_KINDS) != 0) {
        if (!_TxCreditsBack(Queue)) G7Nic_ReclaimTxOfldDesc(Queue, NULL);
    }
    if (!_TxCreditsBack(Queue))
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%d] non-zero tx pending TotalCredits: %u CreditsAvail: %u",
                 G7Nic_AdapterNumber(Adapter), h->ElementCount, (ULONG)Queue->CreditsAvail);
    // What the adapter never took would otherwise stay with NDIS and the control device
    // for good, its lists and contexts with it (after the line that says it was there).
    if ((h->Flags & (G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_VPORT)) != 0) G7Nic_CancelUnsentFrames(Queue);
}

void _NicFreeQue(NicQueHeader* Queue, NicCtx* Adapter)
{
    if (Queue->Adapter == NULL) return;
    if ((Queue->Flags & (G7NIC_QUE_FL0 | G7NIC_QUE_FL1)) != 0) {
        _FreeFreeListBuffers((NicFreeList*)Queue, Adapter);
    } else if ((Queue->Flags & (G7NIC_NBL_TX_KINDS | G7NIC_OFLD_TX_KINDS)) != 0) {
        // Pending work first: the reclaim of a control ring would otherwise write the
        // waiting requests into the ring it is about to free.
        _CompletePendingSends((NicTxQue*)Queue, Adapter);
        _ReclaimConsumed((NicTxQue*)Queue, Adapter);
    }
    if (Queue->SwRingBase != NULL) ExFreePoolWithTag(Queue->SwRingBase, G7NIC_SW_RING_TAG);
    if (Queue->HwRingBase != NULL) {
        PHYSICAL_ADDRESS bus;
        bus.QuadPart = (LONGLONG)(Queue->HwRingBusAddress - Queue->AlignmentOffset);
        G7Nic_FreeCommonBuffer(Adapter, Queue->AllocationSize + Queue->AlignmentOffset, bus,
                               (PUCHAR)Queue->HwRingBase - Queue->AlignmentOffset);
    }
    RtlZeroMemory(Queue, sizeof(*Queue));
}

static void _DeleteOfldRxContexts(NicRespQue* Queue)
{
    if (Queue->OfldRxContexts.L.Size != 0) {
        ExDeleteLookasideListEx(&Queue->OfldRxContexts);
        RtlZeroMemory(&Queue->OfldRxContexts, sizeof(Queue->OfldRxContexts));
    }
}

static void _DeleteSendContexts(NicTxQue* Queue)
{
    if (Queue->SendContextsReady) {
        ExDeleteLookasideListEx(&Queue->SendContexts);
        Queue->SendContextsReady = FALSE;
    }
}

void G7Nic_FreeResponseQueMemory(NicRespQue* Queue, NicCtx* Adapter)
{
    _DeleteOfldRxContexts(Queue);
    _NicFreeQue(&Queue->FreeList[0].Header, Adapter);
    _NicFreeQue(&Queue->FreeList[1].Header, Adapter);
    _NicFreeQue(&Queue->Header, Adapter);
}

NTSTATUS G7NIC_NicTeardownResponseQue(NicRespQue* Queue, NicCtx* Adapter)
{
    if (Queue == NULL || Adapter == NULL) return STATUS_INVALID_PARAMETER;
    if (Queue->Header.Adapter == NULL) return STATUS_SUCCESS;
    ULONG queueId = Queue->Header.RelQueueId;
    NTSTATUS status = _NicDisableQue(&Queue->Header);
    if (!NT_SUCCESS(status))
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] disable rx que %u failed", G7Nic_AdapterNumber(Adapter),
                 queueId);
    G7Nic_FreeResponseQueMemory(Queue, Adapter);
    return status;
}

NTSTATUS G7Nic_TeardownTxQue(NicTxQue* Queue, NicCtx* Adapter)
{
    if (Queue == NULL || Adapter == NULL) return STATUS_INVALID_PARAMETER;
    if (Queue->Header.Adapter == NULL) return STATUS_SUCCESS;
    ULONG n = G7Nic_AdapterNumber(Adapter);
    ULONG queueId = Queue->Header.RelQueueId;
    if ((Queue->Header.Flags & G7NIC_PKT_TX_KINDS_LOGGED) != 0) {
        const NicTxCounters& c = Queue->Counters;
        ULONG64 nbsSent = c.UnicastFrames + c.MulticastFrames + c.BroadcastFrames;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "[nic%u] TxQ:%u Nbls[R=%llu C=%llu] Nbs[R=%llu S=%llu D=%llu] QFull=%llu CreditsAvail %d", n, queueId,
                 c.NblsStarted, c.NblsCompleted, nbsSent, c.NbsCompleted, c.NbsDropped, c.QFull, Queue->CreditsAvail);
    }
    NTSTATUS status = _NicDisableQue(&Queue->Header);
    if (!NT_SUCCESS(status))
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] disable tx que %u failed", n, queueId);
    // The reclaim inside the free gives sending contexts back to their lookaside list.
    _NicFreeQue(&Queue->Header, Adapter);
    _DeleteSendContexts(Queue);
    return status;
}

// ---------------------------------------------------------------------------
// Every queue.

static void _DisconnectInterrupt(NicCtx* Adapter, NicRespQue* Queue)
{
    if (Queue->Header.Adapter != NULL) G7Nic_DeregisterWdmInterrupt(Adapter, Queue);
}

// Disconnects the interrupt of every ingress queue but the Ethernet ones and lets the
// DPCs already queued finish: no DPC may run on a queue whose memory goes.
static void _DisconnectNonEthInterrupts(NicCtx* Adapter)
{
    _DisconnectInterrupt(Adapter, &Adapter->FwEventQue);
    _DisconnectInterrupt(Adapter, &Adapter->RespQue[G7NIC_RX_NVGRE]);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++)
        _DisconnectInterrupt(Adapter, &Adapter->RespQue[G7NIC_RX_TOE_FIRST + i]);
    for (ULONG i = G7NIC_RX_RDMA_FIRST; i < G7NIC_RESP_QUE_COUNT; i++)
        _DisconnectInterrupt(Adapter, &Adapter->RespQue[i]);
    KeFlushQueuedDpcs();
}

// Stops the steering filters of the NVGRE receive queue and gives their ids back.
static void _StopSteering(NicCtx* Adapter)
{
    if ((Adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_NVGRE_RUNNING) != 0) G7Nic_NicStopNvgre(Adapter);
    if ((Adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_VXLAN_RUNNING) != 0) G7Nic_NicStopVxlan(Adapter);
    G7Nic_NicFreeNvgreFilt(Adapter, &Adapter->RespQue[G7NIC_RX_NVGRE]);
    G7Nic_NicFreeVxlanFilt(Adapter, &Adapter->RespQue[G7NIC_RX_NVGRE]);
}

// Quiesces the Ethernet receive queues: the transmit queue reporting to each has all
// its credits back, then its interrupt is gone, then NDIS has every NBL back.
static void _QuiesceEthQueues(NicCtx* Adapter, BOOLEAN Removed)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) {
        NicRespQue* rx = &Adapter->RespQue[i];
        if (rx->Header.Adapter == NULL) continue;
        LONG j = FindFirstSetBit(&rx->TxQueueBitmap, G7NIC_MAX_ETH_QUES);
        if (j < 0) {
            // Nothing to wait for; the interrupt still goes below, before any memory.
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] Cannot find the nextsetbit, j is %d", n, j);
        } else {
            NicTxQue* tx = &Adapter->TxQue[j];
            if ((tx->Header.Flags & G7NIC_QUE_ACTIVE) != 0) _WaitTxCreditsBack(Adapter, tx, Removed);
        }
        G7Nic_DeregisterWdmInterrupt(Adapter, rx);
        KeFlushQueuedDpcs();
        if ((rx->Header.Flags & G7NIC_QUE_ACTIVE) != 0) _WaitRxNblsReturned(Adapter, rx);
    }
}

static NTSTATUS _NicFreeQues(NicCtx* Adapter, BOOLEAN Removed)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    // Every interrupt goes before the first queue's memory: a DPC of the event queue
    // reclaims the control and offload rings, and a DPC of an Ethernet queue its
    // transmit rings.
    _QuiesceEthQueues(Adapter, Removed);
    _DisconnectNonEthInterrupts(Adapter);

    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++)
        G7Nic_TeardownTxQue(&Adapter->TxQue[G7NIC_TX_TOE_FIRST + i], Adapter);
    G7Nic_TeardownTxQue(&Adapter->TxQue[G7NIC_TX_CTRL], Adapter);
    G7Nic_TeardownTxQue(&Adapter->TxQue[G7NIC_TX_FWD], Adapter);
    G7Nic_TeardownTxQue(&Adapter->TxQue[G7NIC_TX_RDMA], Adapter);
    G7NIC_NicTeardownResponseQue(&Adapter->FwEventQue, Adapter);
    G7Nic_TeardownTxQue(&Adapter->TxQue[G7NIC_TX_NVGRE], Adapter);
    if (Adapter->RespQue[G7NIC_RX_NVGRE].Header.Adapter != NULL) {
        _StopSteering(Adapter);
        G7NIC_NicTeardownResponseQue(&Adapter->RespQue[G7NIC_RX_NVGRE], Adapter);
    }
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) G7Nic_TeardownTxQue(&Adapter->TxQue[i], Adapter);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) G7NIC_NicTeardownResponseQue(&Adapter->RespQue[i], Adapter);
    _WaitOfldRxReturned(Adapter);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++)
        G7NIC_NicTeardownResponseQue(&Adapter->RespQue[G7NIC_RX_TOE_FIRST + i], Adapter);
    for (ULONG i = G7NIC_RX_RDMA_FIRST; i < G7NIC_RESP_QUE_COUNT; i++)
        G7NIC_NicTeardownResponseQue(&Adapter->RespQue[i], Adapter);
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_NicFreeQues(NicCtx* Adapter) { return _NicFreeQues(Adapter, FALSE); }

NTSTATUS G7Nic_NicFreeQuesRemoved(NicCtx* Adapter) { return _NicFreeQues(Adapter, TRUE); }

void G7Nic_FreeTxQueMemory(NicTxQue* Queue, NicCtx* Adapter)
{
    if (Queue->Header.Adapter == NULL) return;
    _NicFreeQue(&Queue->Header, Adapter);
    _DeleteSendContexts(Queue);
}

NTSTATUS G7Nic_NicFreeQueMemory(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) _DisconnectInterrupt(Adapter, &Adapter->RespQue[i]);
    _DisconnectNonEthInterrupts(Adapter);

    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) G7Nic_FreeTxQueMemory(&Adapter->TxQue[G7NIC_TX_TOE_FIRST + i], Adapter);
    G7Nic_FreeTxQueMemory(&Adapter->TxQue[G7NIC_TX_CTRL], Adapter);
    G7Nic_FreeTxQueMemory(&Adapter->TxQue[G7NIC_TX_FWD], Adapter);
    G7Nic_FreeTxQueMemory(&Adapter->TxQue[G7NIC_TX_RDMA], Adapter);
    G7Nic_FreeResponseQueMemory(&Adapter->FwEventQue, Adapter);
    G7Nic_FreeTxQueMemory(&Adapter->TxQue[G7NIC_TX_NVGRE], Adapter);
    if (Adapter->RespQue[G7NIC_RX_NVGRE].Header.Adapter != NULL) {
        _StopSteering(Adapter);
        G7Nic_FreeResponseQueMemory(&Adapter->RespQue[G7NIC_RX_NVGRE], Adapter);
    }
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) G7Nic_FreeResponseQueMemory(&Adapter->RespQue[i], Adapter);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) G7Nic_FreeTxQueMemory(&Adapter->TxQue[i], Adapter);
    _WaitOfldRxReturned(Adapter);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++)
        G7Nic_FreeResponseQueMemory(&Adapter->RespQue[G7NIC_RX_TOE_FIRST + i], Adapter);
    for (ULONG i = G7NIC_RX_RDMA_FIRST; i < G7NIC_RESP_QUE_COUNT; i++)
        G7Nic_FreeResponseQueMemory(&Adapter->RespQue[i], Adapter);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Drain and reuse.

// What the adapter reports consumed completes; on a dead adapter, which consumes
// nothing more, the rest fails, as NDIS waits for every send before a pause completes.
static void _FinishTxEthRing(NicCtx* Adapter, NicTxQue* Tx)
{
    if (Tx->Header.Adapter == NULL || Tx->Header.StatusPage == NULL || _TxCreditsBack(Tx)) return;
    G7Nic_ReclaimTxEthDesc(Tx, G7Nic_StatusPageCidxBe(Tx->Header.StatusPage), NULL, 0);
    if (!_TxCreditsBack(Tx) && G7Nic_AdapterGone(Adapter)) G7Nic_CancelUnsentFrames(Tx);
}

void G7Nic_NicWaitTxRxFinish(NicCtx* Adapter, ULONG Milliseconds)
{
    if (Adapter == NULL) return;
    if (Milliseconds != 0) NdisMSleep(Milliseconds * 1000);
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) _FinishTxEthRing(Adapter, &Adapter->TxQue[i]);
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    for (ULONG id = 0; id < G7NIC_MAX_VPORTS && Adapter->IsVSwitch && sw != NULL; id++) {
        // Under the switch lock, which a VPort's removal from the table takes before the
        // VPort is freed.
        KIRQL irql;
        KeAcquireSpinLock(&sw->Lock, &irql);
        // Its pairs only while they run: their teardown stops them before it takes the
        // lock, so a teardown and this walk never overlap.
        G7NIC_VPORT_CTX* vport = sw->VPorts[id];
        if (vport != NULL && vport->pVF == NULL && InterlockedCompareExchange(&vport->fQPairEnabled, 0, 0) != 0) {
            for (ULONG i = 0; i < vport->Params.NumQueuePairs && i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++)
                _FinishTxEthRing(Adapter, &vport->QPairs[i].TxQueue);
        }
        KeReleaseSpinLock(&sw->Lock, irql);
    }
    for (ULONG id = 0; id < G7NIC_VMQ_TABLE_SIZE && !Adapter->IsVSwitch; id++) {
        // Under the switch lock too, which a VM queue's free takes to mark it freeing
        // before its queues go, and to take it out of the table before it is freed.
        KIRQL irql = PASSIVE_LEVEL;
        if (sw != NULL) KeAcquireSpinLock(&sw->Lock, &irql);
        G7NIC_VMQ_CTX* vmq = Adapter->VmqTable[id];
        if (vmq != NULL && G7Nic_VmqRunning(vmq)) _FinishTxEthRing(Adapter, &vmq->TxQueue);
        if (sw != NULL) KeReleaseSpinLock(&sw->Lock, irql);
    }
    for (ULONG i = 0; i < G7NIC_MAX_ETH_QUES; i++) {
        NicRespQue* rx = &Adapter->RespQue[i];
        if (rx->Header.Adapter != NULL) _WaitRxNblsReturned(Adapter, rx);
    }
}

void G7Nic_ReInitQueueHeader(NicQueHeader* Queue)
{
    if (Queue == NULL || Queue->Adapter == NULL) return;
    BOOLEAN freeList = (Queue->Flags & (G7NIC_QUE_FL0 | G7NIC_QUE_FL1)) != 0;
    NicFreeList* fl = (NicFreeList*)Queue;
    if (freeList && fl->ContextList.Flink != NULL) {
        ULONG fromRing, returned;
        _CollectRxCtxs(fl, &fromRing, &returned);
        if (fl->InUseCount != fl->ReturnedCount)
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nicxx] FlQueId:%d RxCtxInUse=%d RxCtxReturned (%d) != 0",
                     Queue->RelQueueId, fl->InUseCount, fl->ReturnedCount);
        // Every context is back: the counts start over with the refill below.
        fl->InUseCount = 0;
        fl->ReturnedCount = 0;
    }
    Queue->GenerationBit = 1;
    if (Queue->HwRingBase != NULL) RtlZeroMemory(Queue->HwRingBase, Queue->AllocationSize);
    Queue->CurHwEntry = Queue->HwRingBase;
    Queue->CurSwEntry = Queue->SwRingBase;
    Queue->ProducerIndex = 0;
    Queue->ConsumerIndex = 0;
    if (!freeList || fl->ContextList.Flink == NULL || Queue->SwRingBase == NULL) return;

    NicFlSwDesc* sw = (NicFlSwDesc*)Queue->SwRingBase;
    PUCHAR hw = (PUCHAR)Queue->HwRingBase;
    ULONG slots = Queue->SwRingSize / sizeof(NicFlSwDesc);
    ULONG fill = Queue->ElementCount + 1 < slots ? Queue->ElementCount + 1 : slots;
    for (ULONG i = 0; i < fill && !IsListEmpty(&fl->ContextList); i++) {
        NicRxCtx* ctx = CONTAINING_RECORD(RemoveHeadList(&fl->ContextList), NicRxCtx, Link);
        sw[i].Context = ctx;
        sw[i].Index = i;
        G7PutFlEntry(hw + (ULONG64)i * G7NIC_FL_HW_ELEM_SIZE, ctx->BufferBusAddress);
        fl->InUseCount++;
    }
}
