// VMQ: allocation, completion, filters, free and the power cycle of NDIS's VM queues.
#include "nic/trace_log.h"

#include "virt/vmq.h"

#include <string.h>

#include "iwarp/filter.h"
#include "iwarp/rx_filter.h"
#include "nic/bus_commands.h"
#include "nic/doorbell.h"
#include "nic/interrupt.h"
#include "nic/mode_ops.h"
#include "nic/queue_commands.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"
#include "nic/receive.h"
#include "virt/dcb.h"
#include "virt/receive_filter.h"
#include "virt/vswitch.h"

namespace {

// The only lookahead split the adapter does: the Ethernet header.
constexpr ULONG kLookaheadSplit = 14;
constexpr ULONG kIngressKind = G7NIC_QUE_RX_VMQ | G7NIC_QUE_INGRESS;
constexpr ULONG kFreeList0Kind = G7NIC_QUE_RX_VMQ | G7NIC_QUE_FL0;
constexpr ULONG kFreeList1Kind = G7NIC_QUE_RX_VMQ | G7NIC_QUE_FL1;
// The queue-pair word of the VM resource: one queue pair.
constexpr ULONG kVmResourceQueuePairs = 0x00010001;
// Shared-memory usage of the free lists (NDIS_SHARED_MEMORY_USAGE): whole frames, or the
// lookahead part and the rest of a split frame.
constexpr ULONG kUsageReceive = NdisSharedMemoryUsageReceive;
constexpr ULONG kUsageLookahead = NdisSharedMemoryUsageReceiveLookahead;
constexpr ULONG kUsagePostLookahead = NdisSharedMemoryUsageReceivePostLookahead;
// NDIS's suggested buffer count is taken as given, but for what the hardware cannot
// hold: an ingress queue's entry count travels in a 16-bit command field and its ring
// keeps one entry for its status, so 2..65535 entries; a free list is counted in whole
// units of 8 descriptors (its unit count, 16-bit, has one unit more for the status), so
// a multiple of 8, at least 8.
constexpr ULONG kMinIngressEntries = 2;
constexpr ULONG kMaxIngressEntries = 0xFFFF;
constexpr ULONG kFreeListUnit = 8;
constexpr ULONG kMaxFreeListEntries = (0xFFFF - 1) * kFreeListUnit;

ULONG Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

LONG StateOf(G7NIC_VMQ_CTX* Vmq) { return InterlockedCompareExchange(&Vmq->QueueState, 0, 0); }
void SetState(G7NIC_VMQ_CTX* Vmq, LONG State) { InterlockedExchange(&Vmq->QueueState, State); }

G7NIC_VMQ_CTX* VmqOf(NicCtx* Adapter, ULONG QueueId)
{
    return QueueId >= 1 && QueueId < G7NIC_MAX_VMQ ? Adapter->VmqTable[QueueId] : NULL;
}

LONG LowestBit(ULONG64 Mask)
{
    for (LONG i = 0; i < 64; i++)
        if ((Mask >> i & 1) != 0) return i;
    return -1;
}

// The header revision and length checks every VMQ OID makes first. Revision 0 gives
// STATUS_NOT_SUPPORTED, a buffer shorter than Minimum NDIS_STATUS_INVALID_LENGTH with
// BytesNeeded set.
NDIS_STATUS CheckBuffer(PVOID Buffer, ULONG Length, ULONG Minimum, UINT* BytesNeeded)
{
    *BytesNeeded = Minimum;
    if (Buffer == NULL || Length < sizeof(NDIS_OBJECT_HEADER)) return NDIS_STATUS_INVALID_LENGTH;
    if (static_cast<const NDIS_OBJECT_HEADER*>(Buffer)->Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    if (Length < Minimum) return NDIS_STATUS_INVALID_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

void _NicIndicateRxQueueState(NicCtx* Adapter, ULONG QueueId, ULONG State)
{
    NDIS_RECEIVE_QUEUE_STATE info;
    RtlZeroMemory(&info, sizeof(info));
    info.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info.Header.Revision = NDIS_RECEIVE_QUEUE_STATE_REVISION_1;
    info.Header.Size = NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1;
    info.QueueId = QueueId;
    info.QueueState = State;
    NDIS_STATUS_INDICATION indication;
    RtlZeroMemory(&indication, sizeof(indication));
    indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
    indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
    indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
    indication.SourceHandle = Adapter->AdapterHandle;
    indication.PortNumber = 0;
    indication.StatusCode = NDIS_STATUS_RECEIVE_QUEUE_STATE;
    indication.StatusBuffer = &info;
    indication.StatusBufferSize = sizeof(info);
    NdisMIndicateStatusEx(Adapter->AdapterHandle, &indication);
}

// Fills the VM resource record and asks the bus for it (command 2); then the ingress
// queue's interrupt index for the requested affinity.
NTSTATUS _NicVMQInit(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq)
{
    VbdChildRecord* r = &Vmq->VmResource;
    RtlZeroMemory(r, sizeof(*r));
    r->Kind = VBD_CHILD_KIND_VM_RESOURCE;
    r->Version = VBD_CHILD_RECORD_VERSION;
    r->Size = VBD_CHILD_RECORD_SIZE_FIELD;
    r->ChildHandle = Adapter->ChildRecord.ChildHandle;
    r->VectorRequest = kVmResourceQueuePairs;
    r->CommandEntry = Adapter->ChildRecord.CommandEntry;
    int rc = G7Nic_VbdAllocVmResource(r);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] AllocateVMResource failed %d", Number(Adapter), rc);
        return STATUS_UNSUCCESSFUL;
    }
    NicRespQue* rx = &Vmq->RxQueue;
    rx->Header.InterruptIndex = G7Nic_GetQueIntrIndex(r, &Vmq->RequestedAffinity, &rx->InterruptDescription);
    return STATUS_SUCCESS;
}

// Gives the VM resource back to the bus (command 3); a refusal is only logged.
void VmqReleaseResource(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq)
{
    int rc = G7Nic_VbdFreeVmResource(&Vmq->VmResource);
    if (rc < 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] free vm resources failed %d", (int)Number(Adapter), rc);
}

NTSTATUS _NicInitializeVmq(NicCtx* Adapter, const NDIS_RECEIVE_QUEUE_PARAMETERS* Params, G7NIC_VMQ_CTX* Vmq)
{
    const ULONG n = Number(Adapter);
    if (!_NicValidGroupAffinity(&Params->ProcessorAffinity)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Requested group affinity failed validation", n);
        return STATUS_INVALID_PARAMETER;
    }
    NicRespQue* rx = &Vmq->RxQueue;
    Vmq->NdisQueueId = Params->QueueId;
    rx->VmqQueueId = Params->QueueId;
    rx->Header.ElementCount = Params->NumSuggestedReceiveBuffers;
    Vmq->SuggestedElements = Params->NumSuggestedReceiveBuffers;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] NumSuggestedReceiveBuffers=%d for NdisQueueId %i", n,
             (int)Params->NumSuggestedReceiveBuffers, (int)Params->QueueId);

    if (Params->LookaheadSize != 0 && (Params->Flags & NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED) != 0) {
        if (Params->LookaheadSize < kLookaheadSplit) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u] Requested LA size (%i) for NdisQueueId %i is too small,using our minium (%i)", n,
                     (int)Params->LookaheadSize, (int)Params->QueueId, (int)kLookaheadSplit);
        } else if (Params->LookaheadSize > kLookaheadSplit) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u] Requested LA size (%i) for NdisQueueId %i is above our maximum (%i), the request has "
                     "failed",
                     n, (int)Params->LookaheadSize, (int)Params->QueueId, (int)kLookaheadSplit);
            return STATUS_NOT_SUPPORTED;
        } else {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                     "[nic%u] requested lookahead size (%i) for ndisqueueid %i", n, (int)Params->LookaheadSize,
                     (int)Params->QueueId);
        }
        Vmq->LookaheadSize = kLookaheadSplit;
    }
    Vmq->QueueFlags = Params->Flags & 0xFFFF;
    Vmq->RequestedAffinity = Params->ProcessorAffinity;

    NTSTATUS status = _NicVMQInit(Adapter, Vmq);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Could not initialize receive block for NdisQueueId %i", n,
                 (int)Params->QueueId);
        return status;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Msi-X index for NdisQueueId %i is %d", n,
             (int)Params->QueueId, (int)rx->Header.InterruptIndex);
    return STATUS_SUCCESS;
}

BOOLEAN SplitsLookahead(const G7NIC_VMQ_CTX* Vmq)
{
    return (Vmq->QueueFlags & NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED) != 0 && Vmq->LookaheadSize != 0;
}

// The user doorbells of the ingress queue and its free lists, and the free lists' whole
// rings announced to the adapter.
void PostFreeLists(NicCtx* Adapter, NicRespQue* Rx)
{
    CommonCtx* common = &Adapter->Common;
    Rx->Header.UserDoorbellOffset = Adapter->NicModeOps->GetIngressQueueDbAddr(common, Rx->Header.RelQueueId);
    for (ULONG i = 0; i < 2; i++) {
        NicFreeList* fl = &Rx->FreeList[i];
        if (i == 1 && Rx->FreeList1InUse == 0) break;
        fl->Header.UserDoorbellOffset = Adapter->NicModeOps->GetEgressQueueDbAddr(common, fl->Header.RelQueueId);
        fl->PendingDoorbellCount = fl->Header.ElementCount - 2;
        Adapter->NicModeOps->RingFlDb(Adapter, fl);
        fl->PendingDoorbellCount = 0;
    }
}

// Once activated a free list keeps its last slot empty: its size counts one less.
void MarkFreeListsActive(NicRespQue* Rx)
{
    for (ULONG i = 0; i < 2; i++) {
        NicFreeList* fl = &Rx->FreeList[i];
        if (i == 1 && Rx->FreeList1InUse == 0) break;
        fl->Header.Flags |= G7NIC_QUE_ACTIVE;
        fl->Header.ElementCount--;
    }
}

ULONG IngressEntries(ULONG Elements)
{
    if (Elements < kMinIngressEntries) return kMinIngressEntries;
    return Elements > kMaxIngressEntries ? kMaxIngressEntries : Elements;
}

ULONG FreeListEntries(ULONG Elements)
{
    if (Elements < kFreeListUnit) return kFreeListUnit;
    if (Elements > kMaxFreeListEntries) return kMaxFreeListEntries;
    return Elements & ~(kFreeListUnit - 1);
}

NTSTATUS _NicSetupVMQ(NicRespQue* Rx, NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq)
{
    const NicConfig& cfg = Adapter->Config;
    const ULONG n = Number(Adapter);
    NicFreeList* fl0 = &Rx->FreeList[0];
    NicFreeList* fl1 = &Rx->FreeList[1];
    ULONG elements = Rx->Header.ElementCount;
    ULONG fl0Elements = 0;
    if (elements == 0) {
        elements = cfg.ResponseQueSize;
        fl0Elements = cfg.FreeListSize;
    }
    if (fl0Elements == 0) fl0Elements = elements;
    elements = IngressEntries(elements);
    fl0Elements = FreeListEntries(fl0Elements);

    // Free list 0's memory is for the part behind a split when free list 1 is in use
    // already (a queue set up again), else for whole frames.
    const ULONG fl0Usage = Rx->FreeList1InUse == 1 ? kUsagePostLookahead : kUsageReceive;
    // The flag itself is set before the first free list exists: the core lays that
    // list's buffers out for a split (no NBLs of their own; the second list's carry the
    // frames up) when it is set as they are built.
    const BOOLEAN split = SplitsLookahead(Vmq);
    Rx->FreeList1InUse = split ? 1 : 0;
    // Every slot of a ring holds a buffer of its own.
    fl0->ContextTarget = fl0Elements;
    fl1->ContextTarget = split ? fl0Elements : 0;

    NTSTATUS status = G7NIC_NicAllocQue(&Rx->Header, kIngressKind, elements, G7NIC_HW_ELEM_SIZE, 0, 0,
                                        Rx->Header.InterruptIndex, 0, Adapter);
    if (!NT_SUCCESS(status)) return status;
    fl0->SharedMemoryUsage = fl0Usage;
    status = G7NIC_NicAllocQue(&fl0->Header, kFreeList0Kind, fl0Elements, G7NIC_FL_HW_ELEM_SIZE,
                               G7NIC_FL_SW_ELEM_SIZE, G7NIC_STATUS_PAGE_SIZE, Rx->Header.InterruptIndex,
                               Vmq->LookaheadSize, Adapter);
    if (!NT_SUCCESS(status)) return status;
    if (split) {
        fl1->SharedMemoryUsage = kUsageLookahead;
        status = G7NIC_NicAllocQue(&fl1->Header, kFreeList1Kind, fl0Elements, G7NIC_FL_HW_ELEM_SIZE,
                                   G7NIC_FL_SW_ELEM_SIZE, G7NIC_STATUS_PAGE_SIZE, Rx->Header.InterruptIndex,
                                   Vmq->LookaheadSize, Adapter);
        if (!NT_SUCCESS(status)) return status;
    }
    status = G7NIC_ActivateIngressQue(Rx);
    if (!NT_SUCCESS(status)) return status;
    PostFreeLists(Adapter, Rx);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%u] VmQ: AbsId: %u, RelId: %u, Fl_0 Relid: %u, FL_1 RelId: %u, MsiMsgIdx: %d, MaxElems: %u, "
             "HwElemSize: %u",
             n, Rx->Header.AbsQueueId, Rx->Header.RelQueueId, fl0->Header.RelQueueId, fl1->Header.RelQueueId,
             (int)Rx->Header.InterruptIndex, Rx->Header.ElementCount, Rx->Header.HwElementSize);
    MarkFreeListsActive(Rx);
    return cfg.IntrModeration == 1 ? G7Nic_SetQueHoldoff(Rx, cfg.RxCoalesceTime, cfg.RxCoalesceThreshold)
                                   : G7Nic_SetQueHoldoff(Rx, 0, 1);
}

// The queue's DPC on the processor its affinity names (lowest set bit), at low
// importance until a filter runs.
void SetupVmqDpc(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq)
{
    NicRespQue* rx = &Vmq->RxQueue;
    const GROUP_AFFINITY& affinity = Vmq->RequestedAffinity;
    PROCESSOR_NUMBER target = {};
    target.Group = affinity.Group;
    target.Number = (UCHAR)LowestBit(affinity.Mask);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] QueId=%u AffinityMask=%#x ProcGroup=%u ProcNum=%u",
             Number(Adapter), Vmq->NdisQueueId, (ULONG)affinity.Mask, (ULONG)target.Group, (ULONG)target.Number);
    rx->DesiredAffinity = affinity;
    rx->TargetProcessor = target;
    rx->DpcRoutine = G7Nic_RxEthQueDpcHandler;
    KeInitializeDpc(&rx->Interrupt.Dpc, G7Nic_RxEthQueDpcHandler, rx);
    KeSetImportanceDpc(&rx->Interrupt.Dpc, LowImportance);
    (void)pKeSetTargetProcessorDpcEx(&rx->Interrupt.Dpc, &target);
}

// Takes the queues of a VMQ down after its interrupt was connected: nothing runs on
// them once this returns. Without Commands the queues are only freed, for an adapter
// that runs them no more (a fatal error, a stopped function).
void TeardownVmqQueues(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq, BOOLEAN TxBuilt, BOOLEAN InterruptConnected,
                       BOOLEAN Commands = TRUE)
{
    // The receive DPC reclaims the paired transmit ring: it stops before either goes.
    if (InterruptConnected) {
        (void)G7Nic_DeregisterWdmInterrupt(Adapter, &Vmq->RxQueue);
        KeFlushQueuedDpcs();
    }
    if (TxBuilt && Commands) (void)G7Nic_TeardownTxQue(&Vmq->TxQueue, Adapter);
    if (TxBuilt && !Commands) G7Nic_FreeTxQueMemory(&Vmq->TxQueue, Adapter);
    // What NDIS holds lives in the queue's memory; it comes back before the memory goes.
    G7Nic_WaitRxNblsReturned(Adapter, &Vmq->RxQueue);
    // The teardown clears the queue's header: what allocation gave it stays for a
    // completion that builds the queue again.
    NicQueHeader* h = &Vmq->RxQueue.Header;
    const LONG interruptIndex = h->InterruptIndex;
    const ULONG elements = Vmq->SuggestedElements;
    if (Commands)
        (void)G7NIC_NicTeardownResponseQue(&Vmq->RxQueue, Adapter);
    else
        G7Nic_FreeResponseQueMemory(&Vmq->RxQueue, Adapter);
    h->InterruptIndex = interruptIndex;
    h->ElementCount = elements;
}

// Builds the queues of one VMQ and connects its interrupt; on a failure undoes what it
// did.
NTSTATUS BuildVmqQueues(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq)
{
    NicRespQue* rx = &Vmq->RxQueue;
    NTSTATUS status = _NicSetupVMQ(rx, Adapter, Vmq);
    if (!NT_SUCCESS(status)) {
        TeardownVmqQueues(Adapter, Vmq, FALSE, FALSE);
        return status;
    }
    status = G7Nic_RegisterWdmInterrupt(Adapter, rx);
    if (!NT_SUCCESS(status)) {
        TeardownVmqQueues(Adapter, Vmq, FALSE, FALSE);
        return status;
    }
    status = G7Nic_SetupTxQue(&Vmq->TxQueue, Adapter, G7NIC_QUE_TX_VMQ, rx);
    if (!NT_SUCCESS(status)) {
        TeardownVmqQueues(Adapter, Vmq, TRUE, TRUE);
        return status;
    }
    return STATUS_SUCCESS;
}

// One element of the allocation-complete array: 0 or the element's failure.
NDIS_STATUS CompleteOne(NicCtx* Adapter, ULONG QueueId, BOOLEAN* FiltersFailed)
{
    const ULONG n = Number(Adapter);
    G7NIC_VMQ_CTX* vmq = VmqOf(Adapter, QueueId);
    const LONG state = vmq != NULL ? StateOf(vmq) : 0;
    *FiltersFailed = FALSE;
    if (vmq == NULL || (state != G7NIC_VMQ_STATE_NEW && state != G7NIC_VMQ_STATE_FILTERED)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] NdisQueue %u - QueueState is %u", n, QueueId,
                 (ULONG)state);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    SetupVmqDpc(Adapter, vmq);
    NTSTATUS status = BuildVmqQueues(Adapter, vmq);
    if (!NT_SUCCESS(status)) return (NDIS_STATUS)status;

    NicRespQue* rx = &vmq->RxQueue;
    if (state == G7NIC_VMQ_STATE_NEW) {
        SetState(vmq, G7NIC_VMQ_STATE_ALLOCATED);
    } else if (NT_SUCCESS(_NicStartVmqFilters(Adapter, rx))) {
        SetState(vmq, G7NIC_VMQ_STATE_READY);
        KeSetImportanceDpc(&rx->Interrupt.Dpc, MediumHighImportance);
    } else {
        (void)_NicStopVmqFilters(Adapter, rx);
        TeardownVmqQueues(Adapter, vmq, TRUE, TRUE);
        *FiltersFailed = TRUE;
        return NDIS_STATUS_FAILURE;
    }
    Adapter->NicModeOps->RearmIngressQueue(rx, 0, rx->HoldoffParams);
    if (Adapter->Config.QOSEnable == 1) G7NIC_DcbEnablePrioForTxQueue(Adapter, &vmq->TxQueue, 0, 1);
    return NDIS_STATUS_SUCCESS;
}

BOOLEAN QueuesBuilt(LONG State) { return State == G7NIC_VMQ_STATE_ALLOCATED || State == G7NIC_VMQ_STATE_READY; }
BOOLEAN HasFilters(LONG State) { return State == G7NIC_VMQ_STATE_FILTERED || State == G7NIC_VMQ_STATE_READY; }

// Stops (in state 4) and gives back every filter of the queue.
void _NicDropVmqFilters(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq, LONG State)
{
    NicRespQue* rx = &Vmq->RxQueue;
    if (State == G7NIC_VMQ_STATE_READY) (void)_NicStopVmqFilters(Adapter, rx);
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++)
        if ((rx->VmqMacFilterBitmap >> slot & 1) != 0) (void)G7Nic_FreeRxFilter(Adapter, slot, 1);
    rx->VmqMacFilterBitmap = 0;
}

NTSTATUS PowerDownOne(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq, LONG State)
{
    NicRespQue* rx = &Vmq->RxQueue;
    if (State == G7NIC_VMQ_STATE_READY) (void)_NicStopVmqFilters(Adapter, rx);
    if (HasFilters(State)) {
        for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++)
            if ((rx->VmqMacFilterBitmap >> slot & 1) != 0) G7Nic_DropRxFilterHardware(Adapter, slot);
    }
    // A VMQ NDIS has not completed yet has no queues to stop.
    if (QueuesBuilt(State)) {
        (void)_NicDisableQue(&Vmq->TxQueue.Header);
        (void)G7Nic_DeregisterWdmInterrupt(Adapter, rx);
        KeFlushQueuedDpcs();
        NTSTATUS status = _NicDisableQue(&rx->Header);
        if (!NT_SUCCESS(status)) {
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] vmq power down NdisQueuId:%u disable queue %u failed",
                     (int)Number(Adapter), Vmq->NdisQueueId, rx->Header.RelQueueId);
            return status;
        }
    }
    VmqReleaseResource(Adapter, Vmq);
    return STATUS_SUCCESS;
}

NTSTATUS PowerUpQueues(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq)
{
    const NicConfig& cfg = Adapter->Config;
    const ULONG n = Number(Adapter);
    NicRespQue* rx = &Vmq->RxQueue;
    NicTxQue* tx = &Vmq->TxQueue;
    // The rings come back empty and the buffers go back in (the adapter forgot them).
    rx->Header.ElementCount++;
    for (ULONG i = 0; i < 2; i++) {
        NicFreeList* fl = &rx->FreeList[i];
        if (i == 1 && rx->FreeList1InUse == 0) break;
        fl->Header.ElementCount++;
        fl->Header.Flags &= ~G7NIC_QUE_ACTIVE;
    }
    NTSTATUS status = G7NIC_ActivateIngressQue(rx);
    if (!NT_SUCCESS(status)) return status;
    PostFreeLists(Adapter, rx);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%u] - RxVmQ : AbsId: %u, RelId: %u, Fl_0 Relid: %u, FL_1 RelId: %u, MsiMsgIdx: %d, MaxElems: %u, "
             "HwElemSize: %u",
             n, rx->Header.AbsQueueId, rx->Header.RelQueueId, rx->FreeList[0].Header.RelQueueId,
             rx->FreeList[1].Header.RelQueueId, (int)rx->Header.InterruptIndex, rx->Header.ElementCount,
             rx->Header.HwElementSize);
    MarkFreeListsActive(rx);

    status = G7Nic_ActivateTxQue(tx);
    if (!NT_SUCCESS(status)) return status;
    tx->Header.UserDoorbellOffset = Adapter->NicModeOps->GetEgressQueueDbAddr(&Adapter->Common, tx->Header.RelQueueId);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%u] %s: AbsId: %d, RelId: %d, udb: 0x%llx NumElems: %u, HwElemSize: %u, SwElemSize: %u", n,
             GetQueueTypeString(tx->Header.Flags), (int)tx->Header.AbsQueueId, (int)tx->Header.RelQueueId,
             (unsigned long long)tx->Header.UserDoorbellOffset, tx->Header.ElementCount, tx->Header.HwElementSize,
             tx->Header.SwElementSize);
    status = G7Nic_SetQueHoldoff(rx, cfg.RxCoalesceTime, cfg.RxCoalesceThreshold);
    if (!NT_SUCCESS(status)) return status;
    status = G7Nic_RegisterWdmInterrupt(Adapter, rx);
    if (!NT_SUCCESS(status)) return status;
    Adapter->NicModeOps->RearmIngressQueue(rx, 0, rx->HoldoffParams);
    return STATUS_SUCCESS;
}

NTSTATUS PowerUpOne(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq, LONG State)
{
    NicRespQue* rx = &Vmq->RxQueue;
    if (QueuesBuilt(State)) {
        G7Nic_ReInitQueueHeader(&rx->Header);
        G7Nic_ReInitQueueHeader(&rx->FreeList[0].Header);
        if (rx->FreeList1InUse != 0) G7Nic_ReInitQueueHeader(&rx->FreeList[1].Header);
        G7Nic_ReInitQueueHeader(&Vmq->TxQueue.Header);
    }
    NTSTATUS status = _NicVMQInit(Adapter, Vmq);
    if (!NT_SUCCESS(status)) return status;
    if (QueuesBuilt(State)) {
        status = PowerUpQueues(Adapter, Vmq);
        if (!NT_SUCCESS(status)) return status;
    }
    if (HasFilters(State)) {
        for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++) {
            if ((rx->VmqMacFilterBitmap >> slot & 1) == 0) continue;
            if (G7Nic_RebuildRxFilterHardware(Adapter, slot)) continue;
            // A filter that drops out gives its slot back, or the slot would stay taken
            // with nothing to clear it.
            rx->VmqMacFilterBitmap &= ~(1ULL << slot);
            (void)G7Nic_FreeRxFilter(Adapter, slot, 0);
        }
    }
    if (State == G7NIC_VMQ_STATE_READY) return _NicStartVmqFilters(Adapter, rx);
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Look-up and checks.

static void _SetStateLocked(NicCtx* Adapter, G7NIC_VMQ_CTX* Vmq, LONG State)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    KIRQL irql = PASSIVE_LEVEL;
    if (sw != NULL) KeAcquireSpinLock(&sw->Lock, &irql);
    InterlockedExchange(&Vmq->QueueState, State);
    if (sw != NULL) KeReleaseSpinLock(&sw->Lock, irql);
}

// The control device copies a VMQ's counters under the switch lock: a record enters the
// table under it once it is whole, and leaves under it before it is freed.
static void _SetVmqSlot(NicCtx* Adapter, ULONG Id, G7NIC_VMQ_CTX* Vmq)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    KIRQL irql = PASSIVE_LEVEL;
    if (sw != NULL) KeAcquireSpinLock(&sw->Lock, &irql);
    Adapter->VmqTable[Id] = Vmq;
    if (sw != NULL) KeReleaseSpinLock(&sw->Lock, irql);
}

G7NIC_VMQ_CTX* G7Nic_GetVmqCtx(NicCtx* Adapter, ULONG QueueId)
{
    return QueueId < G7NIC_MAX_VMQ ? Adapter->VmqTable[QueueId] : NULL;
}

BOOLEAN _NicValidGroupAffinity(const GROUP_AFFINITY* Affinity)
{
    const LONG bit = LowestBit(Affinity->Mask);
    const ULONG active = pKeQueryActiveProcessorCountEx(Affinity->Group);
    if (active == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nicx] ValidGroupAffinity failed (KeQueryActiveProcessorCountEx error).Group: 0x%x, Mask: 0x%I64x",
                 (ULONG)Affinity->Group, (ULONG64)Affinity->Mask);
        return FALSE;
    }
    if (bit < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nicx] ValidGroupAffinity failed (zero mask)Group: 0x%x, Mask: 0x%I64x",
                 (ULONG)Affinity->Group, (ULONG64)Affinity->Mask);
        return FALSE;
    }
    if ((CHAR)bit >= (CHAR)active) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nicx] ValidGroupAffinity failed (processor number out of range). Group: 0x%x, Mask: 0x%I64x, "
                 "ProcessorNumber: %i, ActiveProcessors: %i",
                 (ULONG)Affinity->Group, (ULONG64)Affinity->Mask, (int)bit, (int)active);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------------
// Allocation.

NDIS_STATUS _NicAllocateVmq(NicCtx* Adapter, const NDIS_RECEIVE_QUEUE_PARAMETERS* Params)
{
    const ULONG n = Number(Adapter);
    const ULONG id = Params->QueueId;
    if (Adapter->VmqTable[id] != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] NdisQueue %u already exists", n, id);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    auto* vmq = (G7NIC_VMQ_CTX*)NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, G7NIC_VMQ_CTX_SIZE,
                                                                  G7NIC_VMQ_CTX_TAG, NormalPoolPriority);
    if (vmq == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] NdisQueue %u pVmq is NULL", n, id);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    RtlZeroMemory(vmq, G7NIC_VMQ_CTX_SIZE);
    SetState(vmq, G7NIC_VMQ_STATE_NEW);
    NTSTATUS status = _NicInitializeVmq(Adapter, Params, vmq);
    if (!NT_SUCCESS(status)) {
        NdisFreeMemory(vmq, 0, 0);
        return (NDIS_STATUS)status;
    }
    _SetVmqSlot(Adapter, id, vmq);
    // The control device's queue tables show a VMQ as one pair.
    if (!Adapter->IsVSwitch && Adapter->VPortQueuePairs == 0) Adapter->VPortQueuePairs = 1;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_AllocateVmq(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& m = Request->DATA.METHOD_INFORMATION;
    NDIS_STATUS status = CheckBuffer(m.InformationBuffer, m.InputBufferLength, G7NIC_VMQ_ALLOCATE_MIN, &m.BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) return status;
    m.BytesRead = G7NIC_VMQ_ALLOCATE_MIN;
    const auto* params = (const NDIS_RECEIVE_QUEUE_PARAMETERS*)m.InformationBuffer;
    const ULONG n = Number(Adapter);
    if (params->QueueType != NdisReceiveQueueTypeVMQueue) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Unsupported QueueType (%i) for allocation", n,
                 (int)params->QueueType);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (params->QueueId < 1 || params->QueueId >= G7NIC_MAX_VMQ) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] QueueId (%i) invalid. Max VMQs (%i/%i) supported", n,
                 (int)params->QueueId, (int)G7NIC_MAX_VMQ, (int)G7NIC_MAX_VMQ);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return _NicAllocateVmq(Adapter, params);
}

NDIS_STATUS G7Nic_NICVMQAllocationComplete(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& m = Request->DATA.METHOD_INFORMATION;
    NDIS_STATUS status = CheckBuffer(m.InformationBuffer, m.InputBufferLength, G7NIC_VMQ_COMPLETE_MIN, &m.BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) return status;
    auto* array = (NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY*)m.InformationBuffer;
    // Each element is read and its status written in place: every one must lie in the
    // buffer, or none is looked at.
    constexpr ULONG kStride = NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1;
    const ULONG length = m.InputBufferLength < m.OutputBufferLength ? m.InputBufferLength : m.OutputBufferLength;
    const ULONG64 needed = (ULONG64)array->FirstElementOffset + (ULONG64)array->NumElements * kStride;
    if (array->NumElements != 0 && (needed > length || array->FirstElementOffset < G7NIC_VMQ_COMPLETE_MIN)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nic%u] Allocation complete array of %u elements at %u does not fit %u bytes", Number(Adapter),
                 array->NumElements, array->FirstElementOffset, length);
        m.BytesNeeded = needed > 0xFFFFFFFFull ? 0xFFFFFFFFu : (UINT)needed;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const ULONG64 read = (ULONG64)array->ElementSize * array->NumElements + G7NIC_VMQ_COMPLETE_MIN;
    m.BytesRead = read < m.InputBufferLength ? (UINT)read : m.InputBufferLength;

    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    for (ULONG i = 0; i < array->NumElements; i++) {
        PUCHAR at = (PUCHAR)m.InformationBuffer + array->FirstElementOffset + (SIZE_T)i * kStride;
        NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS element;
        memcpy(&element, at, sizeof(element));
        BOOLEAN filtersFailed = FALSE;
        element.CompletionStatus = CompleteOne(Adapter, element.QueueId, &filtersFailed);
        memcpy(at, &element, sizeof(element));
        // The request fails when the last queue that could be completed could not start
        // its filters.
        if (element.CompletionStatus != NDIS_STATUS_INVALID_PARAMETER)
            result = filtersFailed ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Filters.

NTSTATUS _NicStartVmqFilters(NicCtx* Adapter, NicRespQue* Queue)
{
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++) {
        if ((Queue->VmqMacFilterBitmap >> slot & 1) == 0) continue;
        if (G7Nic_StartFilter(Adapter, Queue, slot) < 0) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS _NicStopVmqFilters(NicCtx* Adapter, NicRespQue* Queue)
{
    int first = 0;
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++) {
        if ((Queue->VmqMacFilterBitmap >> slot & 1) == 0) continue;
        int rc = G7Nic_StopFilter(Adapter, slot);
        if (rc != 0 && first == 0) first = rc;
    }
    return first == 0 ? STATUS_SUCCESS : (NTSTATUS)first;
}

NDIS_STATUS _NicSetVMQRxFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length)
{
    const ULONG n = Number(Adapter);
    G7NIC_VMQ_CTX* vmq = VmqOf(Adapter, Params->QueueId);
    const LONG state = vmq != NULL ? StateOf(vmq) : 0;
    if (vmq == NULL || state < G7NIC_VMQ_STATE_NEW || state > G7NIC_VMQ_STATE_READY) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] -  QueueState (%u) invalid", (int)n, (ULONG)state);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const LONG slot = G7Nic_AllocateRxFilter(Adapter, Params, Length, 1);
    if (slot < 0) return NDIS_STATUS_FAILURE;
    NicRespQue* rx = &vmq->RxQueue;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] NdisQueId:%u FilterId:%u Filters=%#llx", n,
             Params->QueueId, Params->FilterId, (unsigned long long)(rx->VmqMacFilterBitmap | 1ULL << slot));
    if (state == G7NIC_VMQ_STATE_NEW || state == G7NIC_VMQ_STATE_FILTERED) {
        // Started when NDIS completes the allocation.
        SetState(vmq, G7NIC_VMQ_STATE_FILTERED);
    } else {
        if (G7Nic_StartFilter(Adapter, rx, (ULONG)slot) < 0) {
            // Half a start (one family programmed) must not outlive the slot.
            (void)G7Nic_StopFilter(Adapter, (ULONG)slot);
            (void)G7Nic_FreeRxFilter(Adapter, (ULONG)slot, 1);
            return NDIS_STATUS_FAILURE;
        }
        SetState(vmq, G7NIC_VMQ_STATE_READY);
        KeSetImportanceDpc(&rx->Interrupt.Dpc, MediumHighImportance);
    }
    rx->VmqMacFilterBitmap |= 1ULL << slot;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NICSetRxVMQFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& m = Request->DATA.METHOD_INFORMATION;
    NDIS_STATUS status =
        CheckBuffer(m.InformationBuffer, m.InputBufferLength, G7NIC_VMQ_SET_FILTER_MIN, &m.BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) return status;
    m.BytesRead = G7NIC_VMQ_SET_FILTER_MIN;
    return _NicSetVMQRxFilter(Adapter, (const NDIS_RECEIVE_FILTER_PARAMETERS*)m.InformationBuffer,
                              m.InputBufferLength);
}

NDIS_STATUS _NicVMQClearRxFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS* Params)
{
    const ULONG n = Number(Adapter);
    G7NIC_VMQ_CTX* vmq = VmqOf(Adapter, Params->QueueId);
    const LONG state = vmq != NULL ? StateOf(vmq) : 0;
    if (vmq == NULL || (state != G7NIC_VMQ_STATE_FILTERED && state != G7NIC_VMQ_STATE_READY)) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] QueueState (%u) invalid", (int)n, (ULONG)state);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    NicRespQue* rx = &vmq->RxQueue;
    const ULONG slot = Params->FilterId - 1;
    // Only a filter of this queue: any other id would tear down another queue's steering
    // (or name no slot at all).
    if (slot >= G7NIC_RX_FILTER_SLOTS || (rx->VmqMacFilterBitmap >> slot & 1) == 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] FilterId %u is not set on NdisQueue %u", (int)n,
                 Params->FilterId, Params->QueueId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (state == G7NIC_VMQ_STATE_READY) (void)G7Nic_StopFilter(Adapter, slot);
    (void)G7Nic_FreeRxFilter(Adapter, slot, 1);
    rx->VmqMacFilterBitmap &= ~(1ULL << slot);
    if (rx->VmqMacFilterBitmap == 0) {
        if (state == G7NIC_VMQ_STATE_FILTERED) {
            SetState(vmq, G7NIC_VMQ_STATE_NEW);
        } else {
            SetState(vmq, G7NIC_VMQ_STATE_ALLOCATED);
            KeSetImportanceDpc(&rx->Interrupt.Dpc, LowImportance);
        }
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NICVMQClearFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& s = Request->DATA.SET_INFORMATION;
    NDIS_STATUS status =
        CheckBuffer(s.InformationBuffer, s.InformationBufferLength, G7NIC_VMQ_CLEAR_FILTER_MIN, &s.BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) return status;
    s.BytesRead = G7NIC_VMQ_CLEAR_FILTER_MIN;
    return _NicVMQClearRxFilter(Adapter, (const NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS*)s.InformationBuffer);
}

// ---------------------------------------------------------------------------
// Free.

NDIS_STATUS _NicFreeRxVMQ(NicCtx* Adapter, const NDIS_RECEIVE_QUEUE_FREE_PARAMETERS* Params)
{
    const ULONG n = Number(Adapter);
    const ULONG id = Params->QueueId;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] freeing NdisQueueId %d", (int)n, (int)id);
    if (id < 1 || id >= G7NIC_MAX_VMQ) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ, "[nic%d] NdisQueueId(%d) Greater than MaxVMs(%d)", (int)n, (int)id,
                 (int)(G7NIC_MAX_VMQ - 1));
        return NDIS_STATUS_SUCCESS;
    }
    G7NIC_VMQ_CTX* vmq = Adapter->VmqTable[id];
    LONG state = vmq != NULL ? StateOf(vmq) : 0;
    if (vmq == NULL || state < G7NIC_VMQ_STATE_NEW || state > G7NIC_VMQ_STATE_READY) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] NdisQueueId(%d) Invalid State %u", (int)n, (int)id,
                 (ULONG)state);
        return NDIS_STATUS_SUCCESS;
    }
    if (HasFilters(state)) {
        // NDIS clears a queue's filters before it frees it. Answering success and keeping
        // the queue would leave NDIS and the adapter disagreeing about the id (and the
        // queue's memory held for good): its filters go with it.
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ, "[nic%d] NdisQueueId(%d) freed with filters %#llx set", (int)n,
                 (int)id, (unsigned long long)vmq->RxQueue.VmqMacFilterBitmap);
        _NicDropVmqFilters(Adapter, vmq, state);
        state = state == G7NIC_VMQ_STATE_READY ? G7NIC_VMQ_STATE_ALLOCATED : G7NIC_VMQ_STATE_NEW;
    }
    // The control device reads and clears a standing queue's counters under the switch
    // lock: once it is freeing, under the same lock, none does while it is torn down.
    _SetStateLocked(Adapter, vmq, G7NIC_VMQ_STATE_FREEING);
    _NicIndicateRxQueueState(Adapter, id, NdisReceiveQueueOperationalStateDmaStopped);
    if (state == G7NIC_VMQ_STATE_ALLOCATED) {
        TeardownVmqQueues(Adapter, vmq, TRUE, TRUE);
        const NicRxCounters& c = vmq->RxQueue.Counters;
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ,
                 "[nic%d] Tear Down of NdisQueueId=%u. Uc(%llu, %llu) Mc(%llu, %llu) Bc(%llu, %llu) mismatch(%llu)",
                 (int)n, id, (unsigned long long)c.UnicastFrames, (unsigned long long)c.UnicastBytes,
                 (unsigned long long)c.MulticastFrames, (unsigned long long)c.MulticastBytes,
                 (unsigned long long)c.BroadcastFrames, (unsigned long long)c.BroadcastBytes,
                 (unsigned long long)c.FilterMismatches);
    }
    SetState(vmq, G7NIC_VMQ_STATE_RELEASING);
    VmqReleaseResource(Adapter, vmq);
    _SetVmqSlot(Adapter, id, NULL);
    NdisFreeMemory(vmq, 0, 0);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NICFreeRxVMQ(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& s = Request->DATA.SET_INFORMATION;
    NDIS_STATUS status = CheckBuffer(s.InformationBuffer, s.InformationBufferLength, G7NIC_VMQ_FREE_MIN, &s.BytesNeeded);
    if (status != NDIS_STATUS_SUCCESS) return status;
    s.BytesRead = G7NIC_VMQ_FREE_MIN;
    const auto* params = (const NDIS_RECEIVE_QUEUE_FREE_PARAMETERS*)s.InformationBuffer;
    if (params->QueueId == 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Received request to free default queue. NdisQueId %i ",
                 Number(Adapter), (int)params->QueueId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    return _NicFreeRxVMQ(Adapter, params);
}

namespace {

// Frees every VMQ left allocated; without Commands nothing reaches the adapter or the
// bus but the disconnection of the queues' interrupts.
void _FreeAllVmqs(NicCtx* Adapter, BOOLEAN Commands)
{
    for (ULONG id = 1; id < G7NIC_MAX_VMQ; id++) {
        G7NIC_VMQ_CTX* vmq = Adapter->VmqTable[id];
        if (vmq == NULL) continue;
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ, "[nic%u] NdisQueue %u still allocated at halt, freeing it",
                 Number(Adapter), id);
        const LONG state = StateOf(vmq);
        // As a free request does: the control device reads a standing queue's records
        // under the switch lock, and no longer once it is freeing.
        _SetStateLocked(Adapter, vmq, G7NIC_VMQ_STATE_FREEING);
        if (Commands) {
            _NicDropVmqFilters(Adapter, vmq, state);
        } else {
            NicRespQue* rx = &vmq->RxQueue;
            for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS; slot++)
                if ((rx->VmqMacFilterBitmap >> slot & 1) != 0) (void)G7Nic_FreeRxFilter(Adapter, slot, 0);
            rx->VmqMacFilterBitmap = 0;
        }
        if (QueuesBuilt(state)) TeardownVmqQueues(Adapter, vmq, TRUE, TRUE, Commands);
        SetState(vmq, G7NIC_VMQ_STATE_RELEASING);
        // A detach gives the VM resources back with the function.
        if (Commands) VmqReleaseResource(Adapter, vmq);
        _SetVmqSlot(Adapter, id, NULL);
        NdisFreeMemory(vmq, 0, 0);
    }
}

}  // namespace

void G7Nic_VmqFreeAll(NicCtx* Adapter) { _FreeAllVmqs(Adapter, TRUE); }

void G7Nic_VmqReleaseAll(NicCtx* Adapter) { _FreeAllVmqs(Adapter, FALSE); }

// ---------------------------------------------------------------------------
// Power.

NTSTATUS G7Nic_VmqPowerDown(NicCtx* Adapter)
{
    const ULONG n = Number(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] ENTER", n);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG id = 1; id < G7NIC_MAX_VMQ && NT_SUCCESS(status); id++) {
        G7NIC_VMQ_CTX* vmq = Adapter->VmqTable[id];
        if (vmq == NULL) continue;
        const LONG state = StateOf(vmq);
        if (state == G7NIC_VMQ_STATE_FREEING || state == G7NIC_VMQ_STATE_RELEASING) continue;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] vmq power down NdisQueuId:%u QueueState:%u", (int)n,
                 id, (ULONG)state);
        status = PowerDownOne(Adapter, vmq, state);
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT", n);
    return status;
}

NTSTATUS G7Nic_VmqPowerUp(NicCtx* Adapter)
{
    const ULONG n = Number(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] ENTER", n);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG id = 1; id < G7NIC_MAX_VMQ && NT_SUCCESS(status); id++) {
        G7NIC_VMQ_CTX* vmq = Adapter->VmqTable[id];
        if (vmq == NULL) continue;
        const LONG state = StateOf(vmq);
        if (state == G7NIC_VMQ_STATE_FREEING || state == G7NIC_VMQ_STATE_RELEASING) continue;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] vmq power up NdisQueuId:%u QueueState:%u", (int)n, id,
                 (ULONG)state);
        status = PowerUpOne(Adapter, vmq, state);
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT", n);
    return status;
}
