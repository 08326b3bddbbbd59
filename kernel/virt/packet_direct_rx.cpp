// PacketDirect receive queues: the adapter's RSS set taken over as a whole (one raw
// queue pair per RSS queue, the default VI's indirection table pointed at them) and
// given back.
#include "virt/packet_direct.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/freelist.h"
#include "nic/mode_ops.h"
#include "nic/rss.h"
#include "nic/rss_internal.h"
#include "nic/trace_log.h"

namespace {

constexpr ULONG kElementSize = NDIS_PD_QUEUE_PARAMETERS_SIZE;
constexpr ULONG kQueueRecordSize = 48;

// The frame a receive buffer must hold.
ULONG _RxBufferLength(NicCtx* Adapter) { return Adapter->CurrentMtu + 18; }

// Builds receive queue i on a new queue pair; the caller's element describes it.
NTSTATUS _BuildRxQueue(G7PD_PROVIDER_CTX* Provider, ULONG Index, const PROCESSOR_NUMBER& Processor,
                       NDIS_PD_QUEUE_PARAMETERS* Element, G7PD_QUEUE_CTX** Out, const char* Caller)
{
    NicCtx* adapter = Provider->Adapter;
    *Out = NULL;
    // The buffer-size index goes into every free-list address: a failed look-up (the
    // virtual function's form answers -1) must not.
    const LONG sizeIndex = adapter->NicModeOps->FindFlBufSizeIdx(&adapter->Common, _RxBufferLength(adapter));
    if (sizeIndex < 0 || sizeIndex >= (LONG)G7NIC_FL_BUFFER_SIZES) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "%s no free-list buffer size for %u bytes (%d)", Caller,
                 _RxBufferLength(adapter), (int)sizeIndex);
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
    Element->MaximumPartialBufferCount = _RxBufferLength(adapter);
    Element->Affinity = 1ull << (Processor.Number & 63);
    Element->Group = Processor.Group;
    Element->DrainNotificationGranularity = 1;
    Element->CounterHandle = counter;
    queue->QueueParams = Element;
    qp->RecvCq->IbCq->cq_context = queue;
    qp->SendCq->IbCq->cq_context = queue;
    *Out = queue;
    return STATUS_SUCCESS;
}

void _DestroyRxQueues(G7PD_PROVIDER_CTX* Provider, const char* Caller)
{
    for (ULONG i = 0; i < G7PD_MAX_QUEUES; i++) {
        G7PD_QUEUE_CTX* queue = Provider->RxQueues[i];
        Provider->RxQueues[i] = NULL;
        G7PD_FreeQueueRecord(queue, Caller);
    }
    Provider->RxQueueCount = 0;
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
    ULONG n = G7Nic_RssEthRxQueueCount(adapter);
    if (n > G7PD_MAX_QUEUES) n = G7PD_MAX_QUEUES;
    // The caller's arrays must hold every queue: n pointers and n elements of 56 bytes.
    if (*QueueCount < n) {
        *QueueCount = n;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (*ParametersSize < kElementSize * n) {
        *ParametersSize = kElementSize * n;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (n == 0) return STATUS_UNSUCCESSFUL;
    if (provider->RxQueueCount != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PD, "[nic%u] receive queues already acquired", number);
        return STATUS_INVALID_DEVICE_STATE;
    }
    USHORT ids[G7PD_MAX_QUEUES];
    for (ULONG i = 0; i < n; i++) {
        G7PD_QUEUE_CTX* queue = NULL;
        const NTSTATUS status =
            _BuildRxQueue(provider, i, adapter->RespQue[i].TargetProcessor, &Parameters[i], &queue, __func__);
        if (!NT_SUCCESS(status)) {
            // Steering never reached these queues: they go again at once, and the
            // adapter's own RSS stays as it was.
            _DestroyRxQueues(provider, __func__);
            for (ULONG j = 0; j < n; j++) Queues[j] = NULL;
            return STATUS_UNSUCCESSFUL;
        }
        ids[i] = (USHORT)queue->Qp->RxIq.Id;
        provider->RxQueues[i] = queue;
        provider->RxQueueCount = i + 1;
        Queues[i] = &queue->NdisQueue;
    }
    *QueueCount = n;
    *ElementSize = kElementSize;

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
        return STATUS_UNSUCCESSFUL;
    }
    return result;
}

VOID G7PD_PDOffRssReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider)
{
    auto* provider = (G7PD_PROVIDER_CTX*)Provider;
    NicCtx* adapter = provider->Adapter;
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
    UNREFERENCED_PARAMETER(Provider);
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(Queues);
    UNREFERENCED_PARAMETER(QueueCount);
    UNREFERENCED_PARAMETER(Parameters);
    UNREFERENCED_PARAMETER(ParametersSize);
    UNREFERENCED_PARAMETER(ElementSize);
    // TODO(virtualization: the VPort's queue pairs, its RSS table or its filters moved to
    // the PD queues; no provider is opened on a VPort until VPorts exist)
    return STATUS_NOT_SUPPORTED;
}

VOID G7PD_PDOffVportReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider)
{
    UNREFERENCED_PARAMETER(Provider);
    // TODO(virtualization: the VPort's steering back and its PD queues destroyed)
}
