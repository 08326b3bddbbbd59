// Command submission and completion: the command context, the command slots whose index
// is the CID, the processor-to-queue choice, the keyed SGL of a command's data, the
// capsule send, the queue DPC and the flush of outstanding commands.
//
// A queue's ring, free list and counts are guarded by the queue's own lock: submissions
// come from start-I/O, queue DPCs, work items and completions, and responses from the
// receive path, on whichever processor the caller runs.
#include "trace.h"

#include "controller.h"
#include "scsi_translation.h"

namespace {

constexpr UCHAR kWriteBuffer = 0x3B;

NvmeQueueInfo* _Queue(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex)
{
    if (targetIndex >= NVME_MAX_TARGETS) return NULL;
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (slot->Queues == NULL || queueId > slot->ProcessorCount) return NULL;
    return &slot->Queues[queueId];
}

void _CompleteSrb(NvmeDeviceExtension* extension, NvmeCommandContext* context, UCHAR status)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (srb == NULL) return;
    // The context is the SRB's extension, Storport's again once the SRB is completed:
    // what the translation holds goes first (a refused submission, a flush).
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) NVMeFreeTranslationBuffer(extension, context, 0);
    if (srb->Function == SRB_FUNCTION_IO_CONTROL) NVMeReleasePassThroughHolds(context);
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, extension, srb);
}

// Returns a command's registration to the queue's endpoint, with a local invalidation.
// A queue whose endpoint is closing needs none: the close frees every registration.
void _ReleaseRegistration(NvmeQueueInfo* queue, NvmeCommandContext* context)
{
    if (context->Registration == NULL) return;
    NdkSocket* endpoint = NVMeHoldQueueEndpoint(queue);
    if (endpoint != NULL) {
        NdkSockReleaseBuffer(endpoint, static_cast<NdkSockMrEntry*>(context->Registration), TRUE);
        NVMeReleaseQueueEndpoint(queue);
    }
    context->Registration = NULL;
}

// Puts an in-use entry back on the free list; the queue lock is held.
void _FreeEntryLocked(NvmeQueueInfo* queue, NvmeCommandEntry* entry)
{
    if (entry->Context == NULL && queue->GivenUp > 0) queue->GivenUp--;
    entry->InUse = 0;
    entry->Context = NULL;
    queue->Outstanding--;
    InsertTailList(&queue->FreeList, &entry->Link);
}

}  // namespace

void NVMeInitCommandContext(NvmeCommandContext* context, NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    RtlZeroMemory(reinterpret_cast<PUCHAR>(context) + offsetof(NvmeCommandContext, OwnQueue),
                  offsetof(NvmeCommandContext, ReservationData) - offsetof(NvmeCommandContext, OwnQueue));
    context->DeviceExtension = extension;
    context->Srb = srb;
    context->TargetIndex = srb != NULL ? srb->TargetId : 0;
    context->SentQueueId = 0xFFFF;
}

BOOLEAN NVMeIsReadWriteCdb(UCHAR function, UCHAR operationCode)
{
    if (function != SRB_FUNCTION_EXECUTE_SCSI) return FALSE;
    switch (operationCode) {
    case 0x08: case 0x0A: case 0x28: case 0x2A: case 0x88: case 0x8A: case 0xA8: case 0xAA:
        return TRUE;
    default:
        return FALSE;
    }
}

ULONG NVMeDataDirection(const UCHAR* sqe)
{
    // The transfer direction is in the opcode's low two bits (the fabrics command type's
    // for fabrics commands): 01 host to controller, 10 controller to host, 11 both.
    const UCHAR code = sqe[0] == NVME_OPC_FABRICS ? sqe[4] : sqe[0];
    ULONG access = 0;
    if ((code & 0x1) != 0) access |= NDKSOCK_PEER_READS;
    if ((code & 0x2) != 0) access |= NDKSOCK_PEER_WRITES;
    return access;
}

BOOLEAN NVMePrepareMDL(NvmeDeviceExtension* extension, NvmeCommandContext* context, PVOID buffer, ULONG length)
{
    UNREFERENCED_PARAMETER(extension);
    if (buffer == NULL || length == 0 || length > 0xFFFFFFFCu) return FALSE;
    const ULONG rounded = (length + 3) & ~3u;
    const ULONG_PTR start = reinterpret_cast<ULONG_PTR>(buffer);
    const ULONG offset = static_cast<ULONG>(start & (PAGE_SIZE - 1));
    const ULONG pages = (offset + rounded + PAGE_SIZE - 1) / PAGE_SIZE;
    if (pages > 26) return FALSE;
    PMDL mdl = reinterpret_cast<PMDL>(context->InlineMdl);
    MmInitializeMdl(mdl, buffer, rounded);
    mdl->Size = static_cast<CSHORT>((pages + 6) * 8);
    MmBuildMdlForNonPagedPool(mdl);
    context->DataMdl = mdl;
    context->HasData = 1;
    return TRUE;
}

ULONG NVMeMapCoreToQueue(NvmeDeviceExtension* extension, ULONG processor, USHORT* sqId, USHORT* cqId,
                         ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (extension->CrashDump) {
        *sqId = *cqId = 1;
        return NVME_STATUS_SUCCESS;
    }
    PROCESSOR_NUMBER number;
    KeGetCurrentProcessorNumberEx(&number);
    ULONG first = 0;
    for (USHORT g = 0; g < slot->GroupCount && slot->Groups != NULL; g++)
        if (slot->Groups[g].Group == number.Group) first = slot->Groups[g].FirstCore;
    const ULONG core = first + processor;
    if (core >= slot->ProcessorCount || slot->Cores == NULL) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "Invalid core number:%d\n", core);
        return NVME_STATUS_FAILURE;
    }
    if (slot->LearnedQueues == slot->ProcessorCount) {
        *sqId = slot->Cores[core].SqId;
        *cqId = slot->Cores[core].CqId;
    } else {
        *sqId = *cqId = static_cast<USHORT>(slot->LearnedQueues + 1);
    }
    return NVME_STATUS_SUCCESS;
}

USHORT NVMeGetQueueForCurrentCpu(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor)
{
    ULONG processor = 0;
    if (!extension->CrashDump) {
        PROCESSOR_NUMBER number;
        if (StorPortGetCurrentProcessorNumber(extension, &number) != STOR_STATUS_SUCCESS) return 0xFFFF;
        processor = number.Number;
    }
    if (!byProcessor) return context->QueueId;
    USHORT sq = 0, cq = 0;
    if (NVMeMapCoreToQueue(extension, processor, &sq, &cq, context->TargetIndex) != NVME_STATUS_SUCCESS) return 0xFFFF;
    return sq;
}

ULONG NVMeAllocateCommandSlot(NvmeDeviceExtension* extension, ULONG queueId, NvmeCommandContext* context,
                              NvmeCommandEntry** entry, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (entry == NULL || (queueId != 0 && queueId > slot->IoQueuesCreated)) return NVME_STATUS_OUT_OF_RANGE;
    NvmeQueueInfo* queue = _Queue(extension, queueId, targetIndex);
    if (queue == NULL || queue->Ring == NULL || queue->Entries == NULL) return NVME_STATUS_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    // The connection carries at most InFlightLimit commands (its receives, its
    // registrations and its send slots); more would be lost on the wire. Given-up commands
    // hold none of them but a receive for a late answer.
    if (IsListEmpty(&queue->FreeList) ||
        static_cast<ULONG64>(queue->Outstanding - queue->GivenUp) >= queue->InFlightLimit ||
        static_cast<ULONG64>(queue->Outstanding) >= queue->AnswerLimit) {
        KeReleaseSpinLock(&queue->Lock, irql);
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "Queue#%d is full\n", queueId);
        return NVME_STATUS_RESOURCES;
    }
    PLIST_ENTRY link = RemoveHeadList(&queue->FreeList);
    auto* e = CONTAINING_RECORD(link, NvmeCommandEntry, Link);
    e->InUse = 1;
    e->Context = context;
    queue->Outstanding++;
    KeReleaseSpinLock(&queue->Lock, irql);
    *entry = e;
    return NVME_STATUS_SUCCESS;
}

BOOLEAN NVMeLookupCommandById(NvmeQueueInfo* queue, USHORT sqhd, USHORT cid, NvmeCommandContext** context)
{
    *context = NULL;
    // A CID is an index into the entries: one at or past the depth names nothing here.
    if (queue->Entries == NULL || cid >= queue->Depth) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    NvmeCommandEntry* e = &queue->Entries[cid];
    BOOLEAN found = FALSE;
    if (e->InUse) {
        // Only a response that matches an outstanding command frees a ring slot (a given-up
        // command gave its slot back when it was given up).
        if (sqhd != 0xFFFF && e->Context != NULL) queue->SqHead = static_cast<USHORT>((queue->SqHead + 1) % queue->Depth);
        *context = e->Context;
        found = e->Context != NULL;
        // An entry without context was given up: its late response frees the CID only.
        _FreeEntryLocked(queue, e);
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    return found;
}

BOOLEAN NVMeReleaseCommandSlot(NvmeDeviceExtension* extension, ULONG queueId, USHORT sqhd, USHORT cid,
                               NvmeCommandContext** context, ULONG targetIndex)
{
    *context = NULL;
    NvmeQueueInfo* queue = _Queue(extension, queueId, targetIndex);
    if (queue == NULL || queue->Ring == NULL || queue->Entries == NULL || cid >= queue->Depth) return FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (sqhd != 0xFFFF) queue->SqHead = sqhd;
    NvmeCommandEntry* e = &queue->Entries[cid];
    if (!e->InUse || e->Context == NULL) {
        KeReleaseSpinLock(&queue->Lock, irql);
        NVMeResetController(extension, NULL, 0, targetIndex);
        return FALSE;
    }
    NvmeCommandContext* c = e->Context;
    _FreeEntryLocked(queue, e);
    KeReleaseSpinLock(&queue->Lock, irql);
    _ReleaseRegistration(queue, c);
    *context = c;
    return TRUE;
}

namespace {

// Takes the entry's command from its context, if the entry still holds that one: its CID
// stays taken until its late response; its ring slot and its share of the in-flight limit
// are free at once (its capsule went out long ago). TRUE when taken: the context is the
// caller's, the registration returned.
BOOLEAN _GiveUpEntry(NvmeQueueInfo* queue, NvmeCommandEntry* e, NvmeCommandContext* context)
{
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    const BOOLEAN outstanding = e->InUse && e->Context == context;
    if (outstanding) {
        e->Context = NULL;
        queue->GivenUp++;
        queue->SqHead = static_cast<USHORT>((queue->SqHead + 1) % queue->Depth);
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    if (outstanding) {
        _ReleaseRegistration(queue, context);
        context->SentQueueId = 0xFFFF;
    }
    return outstanding;
}

}  // namespace

BOOLEAN NVMeAbandonCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    // Only taking the command from its slot gives it up. A slot that no longer holds it
    // was taken by its response (or a flush), whose completion is setting the waiter's
    // event right now: the context is not the caller's until then. The queue is the
    // context's own (the receive path clears the sent queue's number as it takes the
    // response, so that is not read here).
    if (!context->OwnQueue) return NVMeGiveUpHeldCommand(extension, context->TargetIndex, context);
    NvmeQueueInfo* queue = _Queue(extension, context->QueueId, context->TargetIndex);
    const USHORT cid = NVMeGet16(context->SubmissionEntry, 2);
    if (queue == NULL || queue->Entries == NULL || cid >= queue->Depth) return FALSE;
    return _GiveUpEntry(queue, &queue->Entries[cid], context);
}

BOOLEAN NVMeCommandHeld(NvmeDeviceExtension* extension, ULONG targetIndex, const NvmeCommandContext* context)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    for (ULONG q = 0; slot->Queues != NULL && q <= slot->ProcessorCount; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        if (queue->Entries == NULL) continue;
        KIRQL irql;
        KeAcquireSpinLock(&queue->Lock, &irql);
        bool held = false;
        for (ULONG i = 0; i < queue->Depth && !held; i++)
            held = queue->Entries[i].InUse && queue->Entries[i].Context == context;
        KeReleaseSpinLock(&queue->Lock, irql);
        if (held) return TRUE;
    }
    return FALSE;
}

BOOLEAN NVMeGiveUpHeldCommand(NvmeDeviceExtension* extension, ULONG targetIndex, NvmeCommandContext* context)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    for (ULONG q = 0; slot->Queues != NULL && q <= slot->ProcessorCount; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        for (ULONG i = 0; queue->Entries != NULL && i < queue->Depth; i++)
            if (_GiveUpEntry(queue, &queue->Entries[i], context)) return TRUE;
    }
    return FALSE;
}

NTSTATUS NVMeBuildKeyedSgl(NvmeDeviceExtension* extension, ULONG queueId, NvmeCommandContext* context, PUCHAR entry)
{
    NvmeQueueInfo* queue = _Queue(extension, queueId, context->TargetIndex);
    if (queue == NULL || context->DataMdl == NULL) return STATUS_INVALID_PARAMETER;
    ULONG length = MmGetMdlByteCount(context->DataMdl);
    if (context->Srb != NULL && NVMeIsReadWriteCdb(context->Srb->Function, context->Srb->Cdb[0])) {
        length = context->Srb->DataTransferLength;
    } else if (context->Srb != NULL && context->Srb->Function == SRB_FUNCTION_EXECUTE_SCSI &&
               context->Srb->Cdb[0] == kWriteBuffer) {
        // A firmware image: the parameter list's length of the SRB's pages, no more.
        const ULONG list = (static_cast<ULONG>(context->Srb->Cdb[6]) << 16) |
                           (static_cast<ULONG>(context->Srb->Cdb[7]) << 8) | context->Srb->Cdb[8];
        if (list < length) length = list;
    }
    ULONG access = context->PeerAccess != 0 ? context->PeerAccess : NVMeDataDirection(entry);
    if (access == 0) access = NDKSOCK_PEER_READS | NDKSOCK_PEER_WRITES;
    NdkSockMrEntry* registration = NULL;
    NdkSocket* endpoint = NVMeHoldQueueEndpoint(queue);
    if (endpoint == NULL) return STATUS_CONNECTION_DISCONNECTED;
    const NTSTATUS status = NdkSockRegisterBuffer(endpoint, context->DataMdl, length, access, &registration);
    NVMeReleaseQueueEndpoint(queue);
    if (!NT_SUCCESS(status)) return status;
    context->Registration = registration;
    NVMePut64(entry, 24, registration->BaseAddress);
    entry[32] = static_cast<UCHAR>(registration->Length);
    entry[33] = static_cast<UCHAR>(registration->Length >> 8);
    entry[34] = static_cast<UCHAR>(registration->Length >> 16);
    NVMePut32(entry, 35, registration->Token);
    entry[39] = NVME_SGL_KEYED_INVALIDATE;
    entry[1] |= NVME_PSDT_SGL;
    return STATUS_SUCCESS;
}

void NVMeSendCompleteCallback(NTSTATUS Status, PVOID Context)
{
    UNREFERENCED_PARAMETER(Status);
    UNREFERENCED_PARAMETER(Context);
}

ULONG NVMeSendCommandCapsule(NvmeDeviceExtension* extension, ULONG queueId, NvmeCommandEntry* entry,
                             const UCHAR* submissionEntry, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (entry == NULL || (queueId != 0 && queueId > slot->IoQueuesCreated)) return NVME_STATUS_OUT_OF_RANGE;
    NvmeQueueInfo* queue = _Queue(extension, queueId, targetIndex);
    if (queue == NULL || queue->Ring == NULL) return NVME_STATUS_RESOURCES;
    // The endpoint is held from here to the send's return: a queue closed meanwhile
    // waits for it.
    NdkSocket* endpoint = NVMeHoldQueueEndpoint(queue);
    if (endpoint == NULL) return NVME_STATUS_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&queue->Lock, &irql);
    USHORT next = static_cast<USHORT>(queue->SqTail + 1);
    if (next == queue->Depth) next = 0;
    if (next == queue->SqHead) {
        KeReleaseSpinLock(&queue->Lock, irql);
        NVMeReleaseQueueEndpoint(queue);
        return NVME_STATUS_RESOURCES;
    }
    const USHORT taken = queue->SqTail;
    PUCHAR capsule = queue->SlotBase + static_cast<ULONG>(taken) * NVME_SQE_BYTES;
    RtlCopyMemory(capsule, submissionEntry, NVME_SQE_BYTES);
    queue->SqTail = next;
    KeReleaseSpinLock(&queue->Lock, irql);
    PMDL mdl = entry->CapsuleMdl;
    MmInitializeMdl(mdl, capsule, NVME_SQE_BYTES);
    const ULONG offset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(capsule) & (PAGE_SIZE - 1));
    mdl->Size = static_cast<CSHORT>(offset <= PAGE_SIZE - NVME_SQE_BYTES ? 56 : 64);
    MmBuildMdlForNonPagedPool(mdl);
    const NTSTATUS status = NdkSockSend(endpoint, mdl, NVME_SQE_BYTES, FALSE, 0, entry, NVMeSendCompleteCallback);
    if (status == STATUS_PENDING) {
        NVMeReleaseQueueEndpoint(queue);
        return NVME_STATUS_SUCCESS;
    }
    // The capsule never went out, so no response will free its ring slot: it is given back
    // here (the tail steps back when no send took a slot after it, else the slot counts as
    // answered), or a queue's depth of such failures would leave the ring full for good.
    KeAcquireSpinLock(&queue->Lock, &irql);
    if (queue->SqTail == next) {
        queue->SqTail = taken;
    } else {
        queue->SqHead = static_cast<USHORT>((queue->SqHead + 1) % queue->Depth);
    }
    KeReleaseSpinLock(&queue->Lock, irql);
    // Held until now: a reconnect starts the ring anew only once this sender is gone.
    NVMeReleaseQueueEndpoint(queue);
    return static_cast<ULONG>(status);
}

ULONG NVMeTrySubmitCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                           BOOLEAN takeLock)
{
    STOR_LOCK_HANDLE lock;
    if (takeLock) StorPortAcquireSpinLock(extension, StartIoLock, NULL, &lock);
    ULONG outcome = NVME_SUBMIT_ERROR;
    NvmeTargetSlot* slot = &extension->Targets[context->TargetIndex % NVME_MAX_TARGETS];
    do {
        if (context->TargetIndex >= NVME_MAX_TARGETS) break;
        if (__atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE)) {
            outcome = NVME_SUBMIT_BUSY;
            break;
        }
        const USHORT queueId = NVMeGetQueueForCurrentCpu(extension, context, byProcessor);
        if (queueId == 0xFFFF) break;
        NvmeCommandEntry* entry = NULL;
        if (NVMeAllocateCommandSlot(extension, queueId, context, &entry, context->TargetIndex) != NVME_STATUS_SUCCESS) {
            outcome = NVME_SUBMIT_BUSY;
            break;
        }
        NVMePut16(context->SubmissionEntry, 2, static_cast<USHORT>(entry->Cid));
        context->SentQueueId = queueId;
        if (context->HasData) {
            const NTSTATUS status = NVMeBuildKeyedSgl(extension, queueId, context, context->SubmissionEntry);
            if (!NT_SUCCESS(status)) {
                NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "Register RDMA buffer failed, ret:%#x\n", status);
                NvmeCommandContext* released = NULL;
                NVMeReleaseCommandSlot(extension, queueId, 0xFFFF, static_cast<USHORT>(entry->Cid), &released,
                                       context->TargetIndex);
                context->SentQueueId = 0xFFFF;
                break;
            }
            // Crash-dump mode: the fast-register just posted completes at once; its request
            // goes back to the endpoint's cache before the capsule's send takes one, as no
            // block may come from the pool now.
            if (extension->CrashDump) NVMePollCompletions(extension, context->TargetIndex);
        } else {
            RtlZeroMemory(context->SubmissionEntry + 24, 15);
            context->SubmissionEntry[39] = NVME_SGL_NO_DATA;
            context->SubmissionEntry[1] |= NVME_PSDT_SGL;
        }
        const ULONG sent =
            NVMeSendCommandCapsule(extension, queueId, entry, context->SubmissionEntry, context->TargetIndex);
        if (sent != NVME_STATUS_SUCCESS) {
            NvmeCommandContext* released = NULL;
            outcome = NVMeReleaseCommandSlot(extension, queueId, 0xFFFF, static_cast<USHORT>(entry->Cid), &released,
                                             context->TargetIndex)
                          ? NVME_SUBMIT_BUSY
                          : NVME_SUBMIT_ERROR;
            context->SentQueueId = 0xFFFF;
            break;
        }
        outcome = NVME_SUBMIT_SENT;
    } while (false);
    if (takeLock) StorPortReleaseSpinLock(extension, &lock);
    return outcome;
}

BOOLEAN NVMeSubmitCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                          BOOLEAN takeLock)
{
    const ULONG outcome = NVMeTrySubmitCommand(extension, context, byProcessor, takeLock);
    if (outcome == NVME_SUBMIT_BUSY) _CompleteSrb(extension, context, SRB_STATUS_BUSY);
    if (outcome == NVME_SUBMIT_ERROR) _CompleteSrb(extension, context, SRB_STATUS_ERROR);
    return outcome == NVME_SUBMIT_SENT;
}

ULONG NVMeTrySubmitNextCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                               BOOLEAN takeLock)
{
    if (context->TargetIndex >= NVME_MAX_TARGETS) return NVME_SUBMIT_ERROR;
    NvmeTargetSlot* slot = &extension->Targets[context->TargetIndex];
    if (!NVMeHoldTarget(slot)) return NVME_SUBMIT_ERROR;
    const ULONG outcome = NVMeTrySubmitCommand(extension, context, byProcessor, takeLock);
    NVMeReleaseTarget(slot);
    return outcome;
}

BOOLEAN NVMeSubmitNextCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                              BOOLEAN takeLock)
{
    NvmeTargetSlot* slot = context->TargetIndex < NVME_MAX_TARGETS ? &extension->Targets[context->TargetIndex] : NULL;
    if (slot != NULL && !NVMeHoldTarget(slot)) {
        const bool resetting = __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) != 0;
        _CompleteSrb(extension, context, resetting ? SRB_STATUS_BUS_RESET : SRB_STATUS_NO_DEVICE);
        return FALSE;
    }
    const BOOLEAN sent = NVMeSubmitCommand(extension, context, byProcessor, takeLock);
    if (slot != NULL) NVMeReleaseTarget(slot);
    return sent;
}

void NVMeQueueDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    auto* queue = static_cast<NvmeQueueInfo*>(DeferredContext);
    NvmeDeviceExtension* extension = queue->Rdma != NULL ? queue->Rdma->DeviceExtension : NULL;
    for (;;) {
        PLIST_ENTRY link = ExInterlockedRemoveHeadList(&queue->Pending, &queue->PendingLock);
        if (link == NULL) return;
        auto* context = CONTAINING_RECORD(link, NvmeCommandContext, PendingEntry);
        NVMeSubmitCommand(extension != NULL ? extension : context->DeviceExtension, context, TRUE, FALSE);
    }
}

BOOLEAN NVMeHoldTarget(NvmeTargetSlot* slot) { return ExAcquireRundownProtection(&slot->Runtime.SubmitRundown); }

void NVMeReleaseTarget(NvmeTargetSlot* slot) { ExReleaseRundownProtection(&slot->Runtime.SubmitRundown); }

void NVMeEndTargetSubmissions(NvmeDeviceExtension* extension, ULONG targetIndex, UCHAR srbStatus)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    ExWaitForRundownProtectionRelease(&slot->Runtime.SubmitRundown);
    InterlockedExchange(&slot->Runtime.SubmissionsEnded, 1);
    if (slot->Queues == NULL) return;
    // No start I/O queues a DPC now: the queued ones are taken back, and a running one ends.
    for (ULONG q = 0; q <= slot->ProcessorCount; q++)
        if (slot->Queues[q].DpcReady) KeRemoveQueueDpc(&slot->Queues[q].Dpc);
    KeFlushQueuedDpcs();
    // What no DPC will take now ends here; the flush of the request list never sees it.
    for (ULONG q = 0; q <= slot->ProcessorCount; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        if (!queue->DpcReady) continue;
        for (PLIST_ENTRY link = ExInterlockedRemoveHeadList(&queue->Pending, &queue->PendingLock); link != NULL;
             link = ExInterlockedRemoveHeadList(&queue->Pending, &queue->PendingLock))
            _CompleteSrb(extension, CONTAINING_RECORD(link, NvmeCommandContext, PendingEntry), srbStatus);
    }
}

void NVMeReopenTargetSubmissions(NvmeTargetSlot* slot)
{
    if (InterlockedExchange(&slot->Runtime.SubmissionsEnded, 0) != 0)
        ExReInitializeRundownProtection(&slot->Runtime.SubmitRundown);
}

BOOLEAN NVMeFlushOutstandingCommands(NvmeDeviceExtension* extension, BOOLEAN complete, UCHAR srbStatus,
                                     ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    BOOLEAN noted = FALSE;
    if (slot->Queues == NULL) return FALSE;
    for (ULONG q = 0; q <= slot->IoQueuesCreated && q <= slot->ProcessorCount; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        if (queue->Ring == NULL || queue->Entries == NULL) continue;
        for (ULONG i = 0; i < queue->Depth; i++) {
            NvmeCommandEntry* e = &queue->Entries[i];
            KIRQL irql;
            KeAcquireSpinLock(&queue->Lock, &irql);
            NvmeCommandContext* context = e->InUse ? e->Context : NULL;
            const bool abandoned = e->InUse && e->Context == NULL;
            if (abandoned) _FreeEntryLocked(queue, e);
            KeReleaseSpinLock(&queue->Lock, irql);
            if (context == NULL) continue;
            if (context->Srb != NULL) {
                if (context->SubmissionEntry[0] != NVME_ADMIN_ASYNC_EVENT || q != 0) noted = TRUE;
                if (!complete) continue;
            }
            NvmeCommandContext* released = NULL;
            if (!NVMeReleaseCommandSlot(extension, q, 0xFFFF, static_cast<USHORT>(i), &released, targetIndex)) continue;
            if (released->Srb != NULL) {
                if (released->SubmissionEntry[0] == NVME_ADMIN_ASYNC_EVENT && q == 0 &&
                    slot->AsyncEventsPassedThrough > 0)
                    slot->AsyncEventsPassedThrough--;
                _CompleteSrb(extension, released, srbStatus);
            } else if (released->Completion == NVMeSyncCommandCallback) {
                // A synchronous waiter learns at once that its command is gone.
                released->ResponseStatus = 0xFFFF;
                KeSetEvent(&released->Event, IO_NO_INCREMENT, FALSE);
            }
        }
    }
    return noted;
}
