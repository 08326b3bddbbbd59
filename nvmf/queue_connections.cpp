// RDMA queue connections: one endpoint of the endpoint library per NVMe queue, the queue
// records with their ring of capsule slots and command entries, connect, disconnect and
// reconnect, and the endpoint's callbacks (responses, disconnects, adapter pauses).
#include "trace.h"

#include "controller.h"
#include "scsi_translation.h"

namespace {

// What one connection can carry at once: a response lands in one of the endpoint's
// receive buffers, a data transfer holds one of its registrations, and a command takes
// up to three send-queue entries (fast-register, capsule, local invalidate).
ULONG _InFlightLimit(const NvmeQueueInfo* queue, const NdkSocket* endpoint)
{
    ULONG limit = queue->Depth > 0 ? queue->Depth - 1u : 0u;
    if (endpoint != NULL) {
        if (endpoint->ReceiveBufferCount != 0 && endpoint->ReceiveBufferCount < limit)
            limit = endpoint->ReceiveBufferCount;
        if (endpoint->MrEntryCount != 0 && endpoint->MrEntryCount < limit) limit = endpoint->MrEntryCount;
        if (endpoint->SendDepth != 0 && endpoint->SendDepth / 3u < limit) limit = endpoint->SendDepth / 3u;
    }
    return limit;
}

// How many commands may be out on a connection counting the given-up ones: no more than
// the ring's entries, nor than the receives posted for their answers.
ULONG _AnswerLimit(const NvmeQueueInfo* queue, const NdkSocket* endpoint)
{
    ULONG limit = queue->Depth;
    if (endpoint != NULL && endpoint->ReceiveBufferCount != 0 && endpoint->ReceiveBufferCount < limit)
        limit = endpoint->ReceiveBufferCount;
    return limit;
}

void _ContextRelease(NvmeRdmaContext* context)
{
    // A crash dump's context is a slice of the dump buffer.
    if (InterlockedDecrement(&context->References) == 0 && !context->DeviceExtension->CrashDump)
        ExFreePoolWithTag(context, NVME_TAG_RDMA_CTX);
}

ULONG _HighestFreeProcessor(ULONG64 mask)
{
    for (ULONG b = 64; b-- > 0;)
        if ((mask >> b) & 1) return b;
    return 0xFFFFFFFF;
}

BOOLEAN _ResolveSource(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, SOCKADDR_INET* source)
{
    UCHAR linkLayer[32];
    RtlZeroMemory(source, sizeof(*source));
    const UCHAR* address = slot->Descriptor.Address;
    const USHORT family = NVMeGet16(address, 0);
    NTSTATUS status;
    if (family == AF_INET) {
        ULONG ip;
        RtlCopyMemory(&ip, address + 4, 4);
        status = NVMeResolveRoute4(NVMePairedInterfaceIndex(extension), ip, source, linkLayer);
    } else if (family == AF_INET6) {
        ULONG64 ip[2];
        RtlCopyMemory(ip, address + 8, 16);
        status = NVMeResolveRoute6(NVMePairedInterfaceIndex(extension), ip, source, linkLayer);
    } else {
        return FALSE;
    }
    return NT_SUCCESS(status);
}

// Takes the processor that serves a queue from the group: the highest free one; an I/O
// queue keeps it for itself.
void _TakeProcessor(NvmeLockRecord* lock, NvmeQueueInfo* queue, NvmeGroupEntry* group, ULONG queueId,
                    GROUP_AFFINITY* affinity)
{
    RtlZeroMemory(affinity, sizeof(*affinity));
    queue->HasProcessor = 0;
    if (group == NULL) return;
    NVMeAcquireSpinLock(lock);
    const ULONG bit = _HighestFreeProcessor(group->FreeMask);
    if (bit != 0xFFFFFFFF && queueId != 0) group->FreeMask &= ~(1ull << bit);
    NVMeReleaseSpinLock(lock);
    affinity->Group = group->Group;
    if (bit == 0xFFFFFFFF) return;
    queue->Group = group->Group;
    queue->Processor = static_cast<UCHAR>(bit);
    queue->HasProcessor = 1;
    affinity->Mask = static_cast<KAFFINITY>(1ull << bit);
}

// Closes the queue's endpoint once no submission is inside it; submissions that come
// meanwhile find none. The queue takes the next connection's afterwards.
void _CloseQueueEndpoint(NvmeQueueInfo* queue, NdkSocket* endpoint)
{
    ExWaitForRundownProtectionRelease(&queue->EndpointRundown);
    if (endpoint != NULL) NdkSockClose(endpoint);
}

inline constexpr ULONG kCloseTurnStepUs = 1000;

// Several paths may end one queue's connection at once: a removal's or a failed start's
// free, a reset's reconnect, the PnP stop's free, the release. One closes at a time, and
// whoever comes second finds the connection gone and closes nothing; it waits for the
// close under way rather than returning under it, as its caller goes on to free what the
// endpoint's completions still write (the ring, the admin buffer). Each close is bounded,
// so the wait ends; it may last as long as the other close waits out the firmware's
// answers, so the waiter sleeps rather than stalling its processor.
void _TakeCloseTurn(NvmeDeviceExtension* extension, NvmeQueueInfo* queue)
{
    while (InterlockedCompareExchange(&queue->Closing, 1, 0) != 0) NVMeSleep(extension, kCloseTurnStepUs);
}

void _EndCloseTurn(NvmeQueueInfo* queue) { InterlockedExchange(&queue->Closing, 0); }

}  // namespace

NdkSocket* NVMeHoldQueueEndpoint(NvmeQueueInfo* queue)
{
    if (!ExAcquireRundownProtection(&queue->EndpointRundown)) return NULL;
    NvmeRdmaContext* rdma = __atomic_load_n(&queue->Rdma, __ATOMIC_ACQUIRE);
    NdkSocket* endpoint = rdma != NULL ? rdma->Endpoint : NULL;
    if (endpoint == NULL) ExReleaseRundownProtection(&queue->EndpointRundown);
    return endpoint;
}

void NVMeReleaseQueueEndpoint(NvmeQueueInfo* queue) { ExReleaseRundownProtection(&queue->EndpointRundown); }

void NVMePollCompletions(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    for (ULONG q = 0; slot->Queues != NULL && q <= slot->ProcessorCount; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        NdkSocket* endpoint = NVMeHoldQueueEndpoint(queue);
        if (endpoint == NULL) continue;
        NdkSockTakeCompletions(endpoint);
        NVMeReleaseQueueEndpoint(queue);
    }
}

BOOLEAN NVMeDumpCommandsOut(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    for (ULONG q = 0; slot->Queues != NULL && q <= 1 && q <= slot->ProcessorCount; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        if (queue->Entries == NULL) continue;
        KIRQL irql;
        KeAcquireSpinLock(&queue->Lock, &irql);
        // A given-up command may never be answered: only live ones are waited for.
        const LONG64 out = queue->Outstanding - queue->GivenUp;
        KeReleaseSpinLock(&queue->Lock, irql);
        if (out != 0) return TRUE;
        // The sends, registrations and invalidations of what was answered count too: until
        // they complete, the endpoint holds the requests the next command needs from its
        // caches, and the pool is not to be used.
        NdkSocket* endpoint = NVMeHoldQueueEndpoint(queue);
        if (endpoint == NULL) continue;
        bool sending = false;
        for (ULONG k = 0; k < NDKSOCK_REQUEST_KINDS; k++)
            sending = sending || __atomic_load_n(&endpoint->Submitted[k], __ATOMIC_ACQUIRE) >
                                     __atomic_load_n(&endpoint->Completed[k], __ATOMIC_ACQUIRE);
        NVMeReleaseQueueEndpoint(queue);
        if (sending) return TRUE;
    }
    return FALSE;
}

void NVMeBuildPrivateData(ULONG queueId, NvmeRdmaPrivateData* data)
{
    RtlZeroMemory(data, sizeof(*data));
    NVMePut16(data, 0, 0);
    NVMePut16(data, 2, static_cast<USHORT>(queueId));
    NVMePut16(data, 4, queueId == 0 ? NVME_ADMIN_HRQSIZE : NVME_IO_HRQSIZE);
    NVMePut16(data, 6, queueId == 0 ? NVME_ADMIN_SQSIZE : NVME_IO_SQSIZE);
}

NTSTATUS NVMeRdmaConnectQueue(NvmeDeviceExtension* extension, NvmeQueueInfo* queue, ULONG queueId,
                              const SOCKADDR_INET* local, GROUP_AFFINITY* affinity)
{
    NvmeTargetSlot* slot = &extension->Targets[queue->TargetIndex];
    auto* context = static_cast<NvmeRdmaContext*>(
        extension->CrashDump ? NVMeAllocatePool(extension, sizeof(NvmeRdmaContext))
                             : ExAllocatePoolZero(NonPagedPoolNx, sizeof(NvmeRdmaContext), NVME_TAG_RDMA_CTX));
    if (context == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    context->Queue = queue;
    context->DeviceExtension = extension;
    context->References = 1;
    context->TargetIndex = queue->TargetIndex;
    context->QueueId = static_cast<USHORT>(queueId);

    SOCKADDR_INET localAddress = *local;
    SOCKADDR_INET remote;
    RtlZeroMemory(&remote, sizeof(remote));
    const UCHAR* address = slot->Descriptor.Address;
    const USHORT family = NVMeGet16(address, 0);
    if (family == AF_INET) {
        RtlCopyMemory(&remote.Ipv4, address, 16);
    } else {
        RtlCopyMemory(&remote.Ipv6, address, 28);
        remote.Ipv6.sin6_scope_id = 0;
    }
    NvmeRdmaPrivateData privateData;
    NVMeBuildPrivateData(queueId, &privateData);

    NdkSocket* endpoint = NULL;
    NTSTATUS status = NdkSockCreate(NVMePairedInterfaceIndex(extension), NVMeRdmaConnectionClosed,
                                    NVMeRdmaReceiveCallback, NVMeRdmaAdapterPauseCallback, context, affinity, &endpoint);
    if (NT_SUCCESS(status)) {
        context->Endpoint = endpoint;
        __atomic_store_n(&queue->Rdma, context, __ATOMIC_RELEASE);
        status = NdkSockConnect(endpoint, reinterpret_cast<const SOCKADDR*>(&localAddress),
                                reinterpret_cast<const SOCKADDR*>(&remote), &privateData, sizeof(privateData));
    }
    // A crash dump's commands take every block of their sends, registrations and
    // invalidations from the endpoint's caches: the pool is not to be used then. (A
    // command has at most three requests and one block of each other kind out at once.)
    if (NT_SUCCESS(status) && extension->CrashDump) status = NdkSockPrimeCaches(endpoint);
    if (!NT_SUCCESS(status)) {
        // A free of the target that came meanwhile may have found the connection on the
        // queue and closed it (and let the context go): it is closed once, by whoever
        // takes it off the queue.
        bool mine = endpoint == NULL;
        if (!mine) {
            _TakeCloseTurn(extension, queue);
            mine = __atomic_load_n(&queue->Rdma, __ATOMIC_ACQUIRE) == context;
            if (mine) {
                _CloseQueueEndpoint(queue, endpoint);
                __atomic_store_n(&queue->Rdma, static_cast<NvmeRdmaContext*>(NULL), __ATOMIC_RELEASE);
                ExReInitializeRundownProtection(&queue->EndpointRundown);
            }
            _EndCloseTurn(queue);
        }
        if (mine) _ContextRelease(context);
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "queue %u of target %u: connect failed %#x", queueId,
                   queue->TargetIndex, status);
        return status;
    }
    return STATUS_SUCCESS;
}

void NVMeRdmaDisconnectQueue(NvmeDeviceExtension* extension, NvmeQueueInfo* queue)
{
    if (__atomic_load_n(&queue->Rdma, __ATOMIC_ACQUIRE) == NULL &&
        __atomic_load_n(&queue->Closing, __ATOMIC_ACQUIRE) == 0)
        return;
    _TakeCloseTurn(extension, queue);
    NvmeRdmaContext* context = __atomic_load_n(&queue->Rdma, __ATOMIC_ACQUIRE);
    if (context == NULL) {
        _EndCloseTurn(queue);
        return;
    }
    // The endpoint goes first: once closed no callback can reach the context.
    _CloseQueueEndpoint(queue, context->Endpoint);
    __atomic_store_n(&queue->Rdma, static_cast<NvmeRdmaContext*>(NULL), __ATOMIC_RELEASE);
    context->Endpoint = NULL;
    ExReInitializeRundownProtection(&queue->EndpointRundown);
    PVOID abandoned = InterlockedExchangePointer(&context->AbandonedConnectData, NULL);
    if (abandoned != NULL) NVMeFreeZeroedPool(abandoned);
    __atomic_store_n(&context->Queue, static_cast<NvmeQueueInfo*>(NULL), __ATOMIC_RELEASE);
    _ContextRelease(context);
    _EndCloseTurn(queue);
}

ULONG NVMeAllocateQueue(NvmeDeviceExtension* extension, ULONG queueId, ULONG depth, ULONG node, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (slot->Queues == NULL || queueId > slot->ProcessorCount) return NVME_STATUS_OUT_OF_RANGE;
    NvmeQueueInfo* queue = &slot->Queues[queueId];
    queue->TargetIndex = targetIndex;
    queue->QueueId = static_cast<USHORT>(queueId);

    NvmeGroupEntry* group = NULL;
    if (slot->Nodes != NULL && node < slot->NodeCount)
        for (USHORT g = 0; g < slot->GroupCount; g++)
            if (slot->Groups[g].Group == slot->Nodes[node].Group) group = &slot->Groups[g];
    if (group == NULL && slot->GroupCount > 0) group = &slot->Groups[0];
    GROUP_AFFINITY affinity;
    _TakeProcessor(&extension->TargetLock, queue, group, queueId, &affinity);
    if (!queue->DpcReady) {
        KeInitializeDpc(&queue->Dpc, NVMeQueueDpcRoutine, queue);
        KeSetImportanceDpc(&queue->Dpc, LowImportance);
        InitializeListHead(&queue->Pending);
        KeInitializeSpinLock(&queue->PendingLock);
        KeInitializeSpinLock(&queue->Lock);
        ExInitializeRundownProtection(&queue->EndpointRundown);
        InitializeListHead(&queue->FreeList);
        queue->DpcReady = 1;
    }
    if (queue->HasProcessor) {
        PROCESSOR_NUMBER number;
        RtlZeroMemory(&number, sizeof(number));
        number.Group = queue->Group;
        number.Number = queue->Processor;
        KeSetTargetProcessorDpcEx(&queue->Dpc, &number);
    }

    SOCKADDR_INET source;
    if (!_ResolveSource(extension, slot, &source)) return NVME_STATUS_FAILURE;
    if (!NT_SUCCESS(NVMeRdmaConnectQueue(extension, queue, queueId, &source, &affinity))) return NVME_STATUS_FAILURE;

    const ULONG ringSize = depth * 144 + 4096;
    queue->Ring = static_cast<PUCHAR>(NVMeAllocateContiguousMemory(extension, ringSize, node));
    if (queue->Ring == NULL) return NVME_STATUS_RESOURCES;
    queue->RingSize = ringSize;
    const ULONG mdlArea = depth * extension->CapsuleMdlStorageStride;
    queue->CapsuleMdlArea = static_cast<PUCHAR>(NVMeAllocateContiguousMemory(extension, mdlArea, node));
    if (queue->CapsuleMdlArea == NULL) {
        NVMeFreeContiguousMemory(extension, queue->Ring, ringSize);
        queue->Ring = NULL;
        queue->RingSize = 0;
        return NVME_STATUS_RESOURCES;
    }
    queue->CapsuleMdlAreaSize = mdlArea;
    queue->Entries = static_cast<NvmeCommandEntry*>(NVMeAllocateZeroedBlock(extension, depth * sizeof(NvmeCommandEntry)));
    if (queue->Entries == NULL) return NVME_STATUS_RESOURCES;
    queue->Depth = static_cast<USHORT>(depth);
    if (queueId != 0)
        slot->IoQueueDepth = static_cast<USHORT>(depth);
    else
        slot->AdminQueueDepth = static_cast<USHORT>(depth);
    return NVME_STATUS_SUCCESS;
}

ULONG NVMeInitSubmissionQueueInfo(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    const ULONG granted = static_cast<UCHAR>(slot->IoSqGranted < slot->IoCqGranted ? slot->IoSqGranted
                                                                                    : slot->IoCqGranted);
    if (slot->Queues == NULL || queueId > slot->ProcessorCount || (queueId != 0 && queueId > granted))
        return NVME_STATUS_OUT_OF_RANGE;
    NvmeQueueInfo* queue = &slot->Queues[queueId];
    if (queue->Ring == NULL) return NVME_STATUS_RESOURCES;
    queue->Depth = queueId == 0 ? slot->AdminQueueDepth : slot->IoQueueDepth;
    queue->QueueId = static_cast<USHORT>(queueId);
    queue->SqTail = 0;
    queue->SqHead = 0;
    queue->Outstanding = 0;
    queue->GivenUp = 0;
    queue->SlotBase = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(queue->Ring) + 4095) & ~ULONG_PTR{4095});
    RtlZeroMemory(queue->Ring, queue->RingSize);
    queue->SlotBasePhysical = NVMeGetPhysicalAddress(extension, queue->SlotBase);
    if (queue->SlotBasePhysical == 0) return NVME_STATUS_RESOURCES;
    RtlZeroMemory(queue->CapsuleMdlArea, queue->CapsuleMdlAreaSize);
    InitializeListHead(&queue->FreeList);
    const NdkSocket* endpoint = queue->Rdma != NULL ? queue->Rdma->Endpoint : NULL;
    queue->InFlightLimit = _InFlightLimit(queue, endpoint);
    queue->AnswerLimit = _AnswerLimit(queue, endpoint);
    return NVME_STATUS_SUCCESS;
}

ULONG NVMeInitCompletionQueueInfo(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    const ULONG granted = static_cast<UCHAR>(slot->IoSqGranted < slot->IoCqGranted ? slot->IoSqGranted
                                                                                    : slot->IoCqGranted);
    if (slot->Queues == NULL || slot->CompletionRecords == NULL || queueId > slot->ProcessorCount ||
        (queueId != 0 && queueId > granted))
        return NVME_STATUS_OUT_OF_RANGE;
    NvmeQueueInfo* queue = &slot->Queues[queueId];
    if (queue->Ring == NULL) return NVME_STATUS_RESOURCES;
    // The completion record: queue id, depth, and the 16-byte-entry area after the
    // capsule slots. The RDMA path itself does not use it.
    PUCHAR record = slot->CompletionRecords + queueId * 48;
    RtlZeroMemory(record, 48);
    NVMePut16(record, 0, static_cast<USHORT>(queueId));
    NVMePut16(record, 2, queue->Depth);
    PUCHAR area = queue->SlotBase + static_cast<ULONG>(queue->Depth) * NVME_SQE_BYTES;
    const ULONG64 physical = NVMeGetPhysicalAddress(extension, area);
    if (physical == 0) return NVME_STATUS_RESOURCES;
    RtlCopyMemory(record + 8, &area, sizeof(area));
    NVMePut64(record, 16, physical);
    if (queueId != 0 && queueId > slot->IoCompletionRecordsCreated) slot->IoCompletionRecordsCreated = queueId;
    return NVME_STATUS_SUCCESS;
}

ULONG NVMeInitCommandEntries(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (slot->Queues == NULL || queueId > slot->ProcessorCount) return NVME_STATUS_OUT_OF_RANGE;
    NvmeQueueInfo* queue = &slot->Queues[queueId];
    if (queue->Entries == NULL || queue->CapsuleMdlArea == NULL) return NVME_STATUS_RESOURCES;
    InitializeListHead(&queue->FreeList);
    for (ULONG i = 0; i < queue->Depth; i++) {
        NvmeCommandEntry* e = &queue->Entries[i];
        e->InUse = 0;
        e->Context = NULL;
        e->Cid = i;
        e->CapsuleMdlSize = extension->CapsuleMdlStorageSize;
        e->CapsuleMdl = reinterpret_cast<PMDL>(queue->CapsuleMdlArea + i * extension->CapsuleMdlStorageStride);
        InsertTailList(&queue->FreeList, &e->Link);
    }
    return NVME_STATUS_SUCCESS;
}

BOOLEAN NVMeReconnectQueues(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (slot->Queues == NULL || __atomic_load_n(&slot->NoReconnect, __ATOMIC_ACQUIRE)) return FALSE;
    // Every old connection ends before the first new one is asked for: the controller
    // then meets the new association on queues it has already let go.
    for (ULONG q = 0; q <= slot->ProcessorCount; q++)
        if (slot->Queues[q].Ring != NULL) NVMeRdmaDisconnectQueue(extension, &slot->Queues[q]);
    // Every processor is free again once no old connection is left to give one back.
    for (USHORT g = 0; g < slot->GroupCount; g++) {
        KAFFINITY mask = 0;
        if (StorPortGetGroupAffinity(extension, slot->Groups[g].Group, &mask) != STOR_STATUS_SUCCESS) return FALSE;
        NVMeAcquireSpinLock(&extension->TargetLock);
        slot->Groups[g].FreeMask = mask;
        NVMeReleaseSpinLock(&extension->TargetLock);
    }
    USHORT g = 0;
    for (ULONG q = 0; q <= slot->ProcessorCount; q++) {
        while (g + 1u < slot->GroupCount && q > slot->Groups[g].FirstCore + slot->Groups[g].ProcessorCount) g++;
        NvmeQueueInfo* queue = &slot->Queues[q];
        if (queue->Ring == NULL) continue;
        GROUP_AFFINITY affinity;
        _TakeProcessor(&extension->TargetLock, queue, slot->GroupCount > 0 ? &slot->Groups[g] : NULL, q, &affinity);
        SOCKADDR_INET source;
        if (!_ResolveSource(extension, slot, &source)) return FALSE;
        if (!NT_SUCCESS(NVMeRdmaConnectQueue(extension, queue, q, &source, &affinity))) return FALSE;
    }
    return TRUE;
}

void NVMeFreeTargetTables(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (slot->AdminContext != NULL) NVMeFreePool(extension, slot->AdminContext);
    slot->AdminContext = NULL;
    if (slot->Cores != NULL) NVMeFreePool(extension, slot->Cores);
    slot->Cores = NULL;
    if (slot->Nodes != NULL) NVMeFreePool(extension, slot->Nodes);
    slot->Nodes = NULL;
    if (slot->Groups != NULL) NVMeFreePool(extension, slot->Groups);
    slot->Groups = NULL;
    if (slot->Queues != NULL) NVMeFreePool(extension, slot->Queues);
    slot->Queues = NULL;
    if (slot->CompletionRecords != NULL) NVMeFreePool(extension, slot->CompletionRecords);
    slot->CompletionRecords = NULL;
}

void NVMeFreeTargetResources(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    // Every endpoint closes first: a completion still running on one (of any queue) may
    // write into the admin buffer, the namespace records or another queue's ring, and the
    // close waits for it. Nothing is freed before the last one is closed.
    for (ULONG q = 0; slot->Queues != NULL && q <= slot->ProcessorCount; q++)
        NVMeRdmaDisconnectQueue(extension, &slot->Queues[q]);
    if (slot->AdminBuffer != NULL) NVMeFreeContiguousMemory(extension, slot->AdminBuffer, NVME_IDENTIFY_BYTES);
    slot->AdminBuffer = NULL;
    if (slot->Namespaces[0] != NULL)
        NVMeFreeContiguousMemory(extension, slot->Namespaces[0], extension->NamespaceBlockSize);
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) slot->Namespaces[i] = NULL;
    if (slot->Queues != NULL) {
        for (ULONG q = 0; q <= slot->ProcessorCount; q++) {
            NvmeQueueInfo* queue = &slot->Queues[q];
            if (queue->DpcReady) KeRemoveQueueDpc(&queue->Dpc);
            if (queue->Ring != NULL) NVMeFreeContiguousMemory(extension, queue->Ring, queue->RingSize);
            queue->Ring = NULL;
            if (queue->CapsuleMdlArea != NULL)
                NVMeFreeContiguousMemory(extension, queue->CapsuleMdlArea, queue->CapsuleMdlAreaSize);
            queue->CapsuleMdlArea = NULL;
            if (queue->Entries != NULL) NVMeFreeZeroedBlock(extension, queue->Entries);
            queue->Entries = NULL;
        }
    }
    NVMeFreeTargetTables(extension, targetIndex);
    slot->IoQueuesCreated = 0;
    slot->IoCompletionRecordsCreated = 0;
    slot->IoQueuesAllocated = 0;
}

void NVMeRdmaReceiveCallback(PVOID Context, PVOID Data, ULONG Bytes, UCHAR Invalidated, ULONG Token)
{
    auto* rdma = static_cast<NvmeRdmaContext*>(Context);
    NvmeDeviceExtension* extension = rdma->DeviceExtension;
    NvmeQueueInfo* queue = rdma->Queue;
    if (queue == NULL) return;
    NvmeTargetSlot* slot = &extension->Targets[queue->TargetIndex];
    // A response is 16 bytes; anything shorter is not one.
    if (Bytes < NVME_CQE_BYTES || __atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE)) {
        InterlockedIncrement64(&queue->DroppedResponses);
        return;
    }
    const auto* cqe = static_cast<const UCHAR*>(Data);
    const USHORT sqhd = NVMeGet16(cqe, 8);
    const USHORT cid = NVMeGet16(cqe, 12);
    NvmeCommandContext* context = NULL;
    if (!NVMeLookupCommandById(queue, sqhd, cid, &context)) {
        InterlockedIncrement64(&queue->DroppedResponses);
        return;
    }
    context->ResponseDw0 = NVMeGet32(cqe, 0);
    context->ResponseDw1 = NVMeGet32(cqe, 4);
    context->ResponseStatus = NVMeGet16(cqe, 14);
    context->Response = const_cast<UCHAR*>(cqe);
    context->SentQueueId = 0xFFFF;

    // The data is in place once the response is here: the registration goes before the
    // completion routine hands the buffer on. The peer's Send with Invalidate ended this
    // registration only when it named this registration's key.
    if (context->Registration != NULL) {
        auto* registration = static_cast<NdkSockMrEntry*>(context->Registration);
        const bool peerInvalidatedThis = Invalidated && Token == registration->Token;
        if (Invalidated && !peerInvalidatedThis) InterlockedIncrement64(&queue->ForeignInvalidations);
        if (peerInvalidatedThis) InterlockedIncrement64(&queue->PeerInvalidations);
        if (rdma->Endpoint != NULL) NdkSockReleaseBuffer(rdma->Endpoint, registration, peerInvalidatedThis ? 0 : 1);
        context->Registration = NULL;
    } else if (Invalidated) {
        InterlockedIncrement64(&queue->ForeignInvalidations);
    }

    if (slot->State == NVME_STATE_LEARNING && context == slot->AdminContext && queue->QueueId != 0) {
        PROCESSOR_NUMBER number;
        KeGetCurrentProcessorNumberEx(&number);
        ULONG first = 0;
        for (USHORT g = 0; g < slot->GroupCount; g++)
            if (slot->Groups[g].Group == number.Group) first = slot->Groups[g].FirstCore;
        const ULONG core = first + number.Number;
        if (slot->Cores != NULL && core < slot->ProcessorCount) {
            slot->Cores[core].SqId = static_cast<USHORT>(slot->NextQueueToLearn);
            slot->Cores[core].CqId = static_cast<USHORT>(slot->NextQueueToLearn);
            slot->Cores[core].Mapped = 1;
        }
        slot->LearnedQueues++;
        slot->NextQueueToLearn++;
        NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_IO, "Mapped#%d: core(%d) to QueueID(%d) , QueuesMapped %d\n",
                   slot->LearnedQueues, core, slot->NextQueueToLearn - 1, slot->NextQueueToLearn);
        if (context->OwnedBuffer != NULL) {
            NVMeFreePool(extension, context->OwnedBuffer);
            context->OwnedBuffer = NULL;
        }
    }

    // A completion may hand the context back (a synchronous command's waiter reuses it
    // for its next command at once): what is needed after it is read before.
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    BOOLEAN complete;
    if (context->Completion != NULL) {
        complete = context->Completion(extension, context);
    } else {
        if (context->Srb != NULL && (context->Srb->Function == SRB_FUNCTION_EXECUTE_SCSI ||
                                      context->Srb->Function == SRB_FUNCTION_ABORT_COMMAND)) {
            complete = NVMeCompleteTranslatedCommand(extension, context);
        } else {
            if (context->Srb != NULL)
                context->Srb->SrbStatus = NVMeStatusIsSuccess(context->ResponseStatus) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
            complete = TRUE;
        }
    }
    if (complete && srb != NULL) StorPortNotification(RequestComplete, extension, srb);
}

void NVMeRdmaConnectionClosed(PVOID Context)
{
    auto* rdma = static_cast<NvmeRdmaContext*>(Context);
    NvmeDeviceExtension* extension = rdma->DeviceExtension;
    NvmeTargetSlot* slot = &extension->Targets[rdma->TargetIndex];
    NvmeQueueInfo* queue = rdma->Queue;
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_IO, "NVMe Connection closed QueueId = %d Mask = %x\n",
               rdma->QueueId, queue != NULL && queue->HasProcessor ? 1u << queue->Processor : 0u);
    if (queue != NULL && rdma->QueueId != 0 && queue->HasProcessor) {
        // The reconnect thread takes processors from the same masks.
        NVMeAcquireSpinLock(&extension->TargetLock);
        for (USHORT g = 0; slot->Groups != NULL && g < slot->GroupCount; g++)
            if (slot->Groups[g].Group == queue->Group) slot->Groups[g].FreeMask |= 1ull << queue->Processor;
        NVMeReleaseSpinLock(&extension->TargetLock);
    }
    // The adapter's stop sets Stopping on another thread while endpoints close.
    if (!__atomic_load_n(&extension->Stopping, __ATOMIC_ACQUIRE) &&
        !__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_ACQUIRE))
        NVMeResetController(extension, NULL, 0, rdma->TargetIndex);
}

namespace {

void _PauseWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* rdma = static_cast<NvmeRdmaContext*>(entry->Context1);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    // The context lives while this holds it, but its queue and the target's tables may be
    // freed under it at any time: nothing of them is touched. The endpoint is not closed by
    // a pause; the reset reconnects it, and its close gives the processor back.
    const ULONG index = rdma->TargetIndex;
    NvmeTargetSlot* slot = &extension->Targets[index];
    if (__atomic_load_n(&rdma->Queue, __ATOMIC_ACQUIRE) != NULL &&
        !__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_ACQUIRE)) {
        // A stopped adapter (asleep) reconnects nothing, but its connections must close
        // for the network function to go on to D3.
        if (__atomic_load_n(&extension->Stopping, __ATOMIC_ACQUIRE))
            NVMeCloseTargetForSleep(extension, index);
        else
            NVMeResetController(extension, NULL, 0, index);
    }
    _ContextRelease(rdma);
    NVMePutWorkItemEntry(extension, entry);
}

}  // namespace

void NVMeRdmaAdapterPauseCallback(PVOID Endpoint)
{
    auto* endpoint = static_cast<NdkSocket*>(Endpoint);
    auto* rdma = static_cast<NvmeRdmaContext*>(endpoint->Context);
    if (rdma == NULL) return;
    InterlockedIncrement(&rdma->References);
    if (NVMeAllocateAndQueueWorkItem(rdma->DeviceExtension, _PauseWorkItem, rdma, NULL) != NVME_STATUS_SUCCESS)
        _ContextRelease(rdma);
}
