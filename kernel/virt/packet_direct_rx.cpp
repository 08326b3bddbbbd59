// PacketDirect receive queues: the adapter's RSS set, or a VPort's queue pairs, taken
// over as a whole (one raw queue pair per RSS queue or pair; the VI's indirection table,
// or a VPort's filters, pointed at them) and given back.
#include "virt/packet_direct.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/freelist.h"
#include "nic/mode_ops.h"
#include "nic/rss.h"
#include "nic/rss_internal.h"
#include "nic/trace_log.h"
#include "virt/vport.h"

namespace {

constexpr ULONG kElementSize = NDIS_PD_QUEUE_PARAMETERS_SIZE;
constexpr ULONG kQueueRecordSize = 48;

// The frame a receive buffer must hold.
ULONG _RxFrameLength(NicCtx* Adapter) { return Adapter->CurrentMtu + 18; }

// The length the adapter fills in each buffer of a free list whose descriptors carry
// SizeIndex: the free-list buffer size that index names, as the adapter's register
// holds it. A virtual function has no such register: the frame length stands.
ULONG _AdapterRxBufferLength(NicCtx* Adapter, ULONG SizeIndex)
{
    const PUCHAR window = Adapter->Common.RegisterWindow;
    if (Adapter->NicModeOps->IsVfMode != 0 || window == NULL) return _RxFrameLength(Adapter);
    return READ_REGISTER_ULONG((volatile ULONG*)(window + G7NIC_REG_FL_BUFFER_SIZE0 + 4 * SizeIndex));
}

// Builds receive queue i on a new queue pair; the caller's element describes it.
NTSTATUS _BuildRxQueue(G7PD_PROVIDER_CTX* Provider, ULONG Index, const PROCESSOR_NUMBER& Processor,
                       NDIS_PD_QUEUE_PARAMETERS* Element, G7PD_QUEUE_CTX** Out, const char* Caller)
{
    NicCtx* adapter = Provider->Adapter;
    *Out = NULL;
    // The buffer-size index goes into every free-list address: a failed look-up (the
    // virtual function's form answers -1) must not.
    const LONG sizeIndex = adapter->NicModeOps->FindFlBufSizeIdx(&adapter->Common, _RxFrameLength(adapter));
    if (sizeIndex < 0 || sizeIndex >= (LONG)G7NIC_FL_BUFFER_SIZES) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "%s no free-list buffer size for %u bytes (%d)", Caller,
                 _RxFrameLength(adapter), (int)sizeIndex);
        return STATUS_UNSUCCESSFUL;
    }
    auto* queue = (G7PD_QUEUE_CTX*)G7PD_Alloc(adapter, sizeof(G7PD_QUEUE_CTX), G7PD_TAG_QUEUE);
    auto* counter = (G7PD_COUNTER_CTX*)G7PD_Alloc(adapter, sizeof(G7PD_COUNTER_CTX), G7PD_TAG_COUNTER);
    if (queue == NULL || counter == NULL) {
        G7PD_Free(queue);
        G7PD_Free(counter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7PD_QP_CTX* qp = NULL;
    NTSTATUS status = G7PD_CreateQueuePair(Provider, &qp, Caller);
    if (!NT_SUCCESS(status)) {
        G7PD_Free(queue);
        G7PD_Free(counter);
        return STATUS_UNSUCCESSFUL;
    }
    qp->RxFl.Shadow = (PD_BUFFER**)G7PD_Alloc(adapter, qp->RxFl.Size * sizeof(PD_BUFFER*), G7PD_TAG_QUEUE);
    if (qp->RxFl.Shadow == NULL) {
        G7PD_DestroyQueuePair(qp, Caller);
        G7PD_Free(queue);
        G7PD_Free(counter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    queue->NdisQueue.Header = {NDIS_PD_QUEUE_TYPE_RECEIVE, NDIS_PD_QUEUE_REVISION_1, (USHORT)kQueueRecordSize};
    queue->NdisQueue.Dispatch = &G7PD_RxQueueDispatch;
    queue->Qp = qp;
    queue->Threshold = 0;
    queue->FlBufSizeIdx = (ULONG)sizeIndex;
    queue->RxBufferLength = _AdapterRxBufferLength(adapter, (ULONG)sizeIndex);
    counter->Provider = Provider;
    counter->VPortId = Provider->VPortId;
    counter->Type = NDIS_PD_COUNTER_RECEIVE_QUEUE;
    counter->QueueMask = 1u << Index;
    queue->OwnCounter = counter;

    memset(Element, 0, sizeof(*Element));
    Element->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, (USHORT)kElementSize};
    Element->Flags = 1;
    Element->QueueType = NDIS_PD_QUEUE_RECEIVE;
    Element->QueueSize = G7PD_QP_DEPTH;
    Element->MaximumPartialBufferCount = queue->RxBufferLength;
    Element->Affinity = 1ull << (Processor.Number & 63);
    Element->Group = Processor.Group;
    Element->DrainNotificationGranularity = 1;
    Element->CounterHandle = counter;
    queue->Processor.Group = Processor.Group;
    queue->Processor.Number = (UCHAR)(Processor.Number & 63);
    queue->NamesProcessor = TRUE;
    qp->RecvCq->IbCq->cq_context = queue;
    qp->SendCq->IbCq->cq_context = queue;
    *Out = queue;
    return STATUS_SUCCESS;
}

void _DestroyRxQueues(G7PD_PROVIDER_CTX* Provider, const char* Caller)
{
    // Out of the table first (statistics read it), then destroyed.
    G7PD_QUEUE_CTX* queues[G7PD_MAX_QUEUES];
    const KIRQL irql = G7PD_LockTables(Provider->Adapter);
    for (ULONG i = 0; i < G7PD_MAX_QUEUES; i++) {
        queues[i] = Provider->RxQueues[i];
        Provider->RxQueues[i] = NULL;
    }
    Provider->RxQueueCount = 0;
    G7PD_UnlockTables(Provider->Adapter, irql);
    for (G7PD_QUEUE_CTX* queue : queues) G7PD_FreeQueueRecord(queue, Caller);
}

// The caller's arrays must hold every queue: n pointers and n elements of 56 bytes. A
// too small count or size is answered with what is needed.
NTSTATUS _CheckCallerArrays(ULONG N, ULONG* QueueCount, ULONG* ParametersSize)
{
    if (*QueueCount < N) {
        *QueueCount = N;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (*ParametersSize < kElementSize * N) {
        *ParametersSize = kElementSize * N;
        return STATUS_BUFFER_TOO_SMALL;
    }
    return STATUS_SUCCESS;
}

// Builds the N receive queues, queue i for the adapter queue served on Processors[i],
// into the caller's arrays and Ids. Nothing steers to them yet: a failure gives every
// one of them back at once.
NTSTATUS _BuildRxQueues(G7PD_PROVIDER_CTX* Provider, ULONG N, const PROCESSOR_NUMBER* Processors,
                        NDIS_PD_QUEUE** Queues, NDIS_PD_QUEUE_PARAMETERS* Parameters, ULONG* QueueCount,
                        ULONG* ElementSize, USHORT* Ids, const char* Caller)
{
    if (Provider->RxQueueCount != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] receive queues already acquired",
                 G7Nic_AdapterNumber(Provider->Adapter));
        return STATUS_INVALID_DEVICE_STATE;
    }
    for (ULONG i = 0; i < N; i++) {
        G7PD_QUEUE_CTX* queue = NULL;
        const NTSTATUS status = _BuildRxQueue(Provider, i, Processors[i], &Parameters[i], &queue, Caller);
        if (!NT_SUCCESS(status)) {
            _DestroyRxQueues(Provider, Caller);
            for (ULONG j = 0; j < N; j++) Queues[j] = NULL;
            return STATUS_UNSUCCESSFUL;
        }
        Ids[i] = (USHORT)queue->Qp->RxIq.Id;
        const KIRQL irql = G7PD_LockTables(Provider->Adapter);
        Provider->RxQueues[i] = queue;
        Provider->RxQueueCount = i + 1;
        G7PD_UnlockTables(Provider->Adapter, irql);
        Queues[i] = &queue->NdisQueue;
    }
    *QueueCount = N;
    *ElementSize = kElementSize;
    return STATUS_SUCCESS;
}

// The VPort the provider was opened on, while it is still that provider's.
G7NIC_VPORT_CTX* _ProviderVPort(G7PD_PROVIDER_CTX* Provider)
{
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Provider->Adapter, Provider->VPortId);
    return vport != NULL && vport->PdProvider == Provider ? vport : NULL;
}

// A VPort without RSS of its own steers by its filters (VPort 0 always has the port's
// VI and its RSS table).
bool _SteersByFilters(const G7NIC_VPORT_CTX* VPort)
{
    return VPort->fvRssEnabled == 0 && VPort->Params.VPortId != 0;
}

// Points the VPort's VI back at its own receive queues, as activation left it (VPort 0:
// every pair, as the switch built it; another VPort: its first pair), before the RSS
// NDIS configured is replayed: no slot may keep naming a queue about to be destroyed.
void _RestoreVPortRss(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    const ULONG n = VPort->Params.NumQueuePairs;
    USHORT own[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    const ULONG count = VPort->Params.VPortId == 0 ? n : 1;
    for (ULONG i = 0; i < count; i++) own[i] = (USHORT)VPort->QPairs[i].RxQueue.Header.AbsQueueId;
    if (G7Nic_NicSetupRSS(Adapter, (USHORT)VPort->ViId, (ULONG)VPort->RssKeyIdx, VPort->RssSize, own, count) !=
        NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%d] config rss range failed", (int)G7Nic_AdapterNumber(Adapter));
    (void)G7Nic_NicRestoreRss(Adapter, VPort->Params.VPortId);
}

// A failed acquire gives back all it did, as a release would: NDIS releases only
// what it acquired, so queues left behind would outlive the provider and refuse every
// later acquire. A release that comes anyway finds nothing to do.
void _UndoAcquire(G7PD_PROVIDER_CTX* Provider, NDIS_PD_QUEUE** Queues, ULONG N, VOID (*Release)(NDIS_PD_PROVIDER_HANDLE))
{
    Release(Provider);
    for (ULONG i = 0; i < N; i++) Queues[i] = NULL;
}

}  // namespace

NTSTATUS G7PD_PDOnRssReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider, ULONG Reserved, NDIS_PD_QUEUE** Queues,
                                   ULONG* QueueCount, NDIS_PD_QUEUE_PARAMETERS* Parameters, ULONG* ParametersSize,
                                   ULONG* ElementSize)
{
    UNREFERENCED_PARAMETER(Reserved);
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    NicCtx* adapter = provider->Adapter;
    const ULONG number = G7Nic_AdapterNumber(adapter);
    if (G7PD_DeviceGone(provider)) return STATUS_DEVICE_REMOVED;
    ULONG n = G7Nic_RssEthRxQueueCount(adapter);
    if (n > G7PD_MAX_QUEUES) n = G7PD_MAX_QUEUES;
    NTSTATUS status = _CheckCallerArrays(n, QueueCount, ParametersSize);
    if (!NT_SUCCESS(status)) return status;
    if (n == 0) return STATUS_UNSUCCESSFUL;
    PROCESSOR_NUMBER processors[G7PD_MAX_QUEUES];
    for (ULONG i = 0; i < n; i++) processors[i] = adapter->RespQue[i].TargetProcessor;
    USHORT ids[G7PD_MAX_QUEUES];
    status = _BuildRxQueues(provider, n, processors, Queues, Parameters, QueueCount, ElementSize, ids, __func__);
    if (!NT_SUCCESS(status)) return status;

    lld_port* port = &adapter->Common.LldPort;
    NTSTATUS result = STATUS_SUCCESS;
    int rc = G7Nic_VbdSetRssTable(&adapter->Common, port->ViId, 0, port->RssSize, n, ids);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%d] config rss range failed %d", (int)number, rc);
        result = STATUS_UNSUCCESSFUL;
    }
    rc = G7Nic_VbdConfigRss(&adapter->Common, port->ViId, G7NIC_RSS_HASH_ALL, ids[0], port->RssKeySlot);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%d] config vi rss failed %d", (int)number, rc);
        result = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(result)) _UndoAcquire(provider, Queues, n, G7PD_PDOffRssReceiveQueues);
    return result;
}

VOID G7PD_PDOffRssReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider)
{
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    NicCtx* adapter = provider->Adapter;
    // After the device went nothing steers to the shells, and the adapter is not driven.
    if (G7PD_DeviceGone(provider)) {
        _DestroyRxQueues(provider, __func__);
        return;
    }
    // Restoring RSS rewrites only what NDIS configured: the table the adapter started
    // with goes back first, so no slot is left naming a queue about to be destroyed.
    lld_port* port = &adapter->Common.LldPort;
    USHORT list[G7NIC_MAX_RSS_SLOTS] = {};
    const ULONG slots = G7Nic_BuildRssQueueList(adapter, list);
    if (slots != 0 &&
        G7Nic_NicSetupRSS(adapter, port->ViId, port->RssKeySlot, slots, list, adapter->QueueCounts.RxEth) !=
            NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%d] config rss range failed", (int)G7Nic_AdapterNumber(adapter));
    (void)G7Nic_NicRestoreRss(adapter, provider->VPortId);
    _DestroyRxQueues(provider, __func__);
}

NTSTATUS G7PD_PDOnVportReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider, ULONG Reserved, NDIS_PD_QUEUE** Queues,
                                     ULONG* QueueCount, NDIS_PD_QUEUE_PARAMETERS* Parameters, ULONG* ParametersSize,
                                     ULONG* ElementSize)
{
    UNREFERENCED_PARAMETER(Reserved);
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    NicCtx* adapter = provider->Adapter;
    const ULONG number = G7Nic_AdapterNumber(adapter);
    if (G7PD_DeviceGone(provider)) return STATUS_DEVICE_REMOVED;
    G7NIC_VPORT_CTX* vport = _ProviderVPort(provider);
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] VPort %u of the provider is gone", number,
                 provider->VPortId);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG n = vport->Params.NumQueuePairs;
    if (n > G7NIC_VPORT_MAX_QUEUE_PAIRS) n = G7NIC_VPORT_MAX_QUEUE_PAIRS;
    NTSTATUS status = _CheckCallerArrays(n, QueueCount, ParametersSize);
    if (!NT_SUCCESS(status)) return status;
    // The PD queues stand in for the VPort's pairs, running or not yet: a VPort holds at
    // least one.
    if (n == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] VPort %u has no queue pairs", number, provider->VPortId);
        return STATUS_INVALID_DEVICE_STATE;
    }
    PROCESSOR_NUMBER processors[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    for (ULONG i = 0; i < n; i++) processors[i] = vport->QPairs[i].RxQueue.TargetProcessor;
    USHORT ids[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    status = _BuildRxQueues(provider, n, processors, Queues, Parameters, QueueCount, ElementSize, ids, __func__);
    if (!NT_SUCCESS(status)) return status;
    for (ULONG i = 0; i < n; i++) vport->QPairs[i].PdIngressQueueId = ids[i];
    // The RSS routines take the PD ingress queues from here on. Set only now that they
    // all exist: a size query or a failed build must leave the VPort's steering on its
    // own queues.
    vport->fPDEnabled = 1;

    if (_SteersByFilters(vport)) {
        for (ULONG i = 0; i < n; i++) {
            if (NT_SUCCESS(G7Nic_MovePDFiltersToQueue(adapter, &vport->QPairs[i].RxQueue, ids[i]))) continue;
            // Nothing may steer to queues about to go: what moved goes back first.
            for (ULONG j = 0; j <= i; j++) (void)G7Nic_MovePDFiltersBack(adapter, &vport->QPairs[j].RxQueue);
            vport->fPDEnabled = 0;
            _DestroyRxQueues(provider, __func__);
            for (ULONG j = 0; j < n; j++) Queues[j] = NULL;
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS result = STATUS_SUCCESS;
    int rc = G7Nic_VbdSetRssTable(&adapter->Common, (USHORT)vport->ViId, 0, vport->RssSize, n, ids);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%d] config rss range failed %d", (int)number, rc);
        result = STATUS_UNSUCCESSFUL;
    }
    if (vport->Params.VPortId == 0) {
        rc = G7Nic_VbdConfigRss(&adapter->Common, (USHORT)vport->ViId, G7NIC_RSS_HASH_ALL, ids[0],
                                G7Nic_RssKeySlotOf(adapter, vport->RssKeyIdx));
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%d] config vi rss failed %d", (int)number, rc);
            result = STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(result)) _UndoAcquire(provider, Queues, n, G7PD_PDOffVportReceiveQueues);
    return result;
}

VOID G7PD_PDOffVportReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider)
{
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    NicCtx* adapter = provider->Adapter;
    G7NIC_VPORT_CTX* vport = _ProviderVPort(provider);
    // After the device went the VPort steers to its own queues already (or is gone).
    if (vport != NULL && provider->RxQueueCount != 0 && !G7PD_DeviceGone(provider)) {
        vport->fPDEnabled = 0;
        if (_SteersByFilters(vport))
            (void)G7Nic_MovePDFiltersBack(adapter, &vport->QPairs[0].RxQueue);
        else
            _RestoreVPortRss(adapter, vport);
        for (ULONG i = 0; i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++) vport->QPairs[i].PdIngressQueueId = 0;
    }
    _DestroyRxQueues(provider, __func__);
}
