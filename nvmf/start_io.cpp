// Start I/O: every SRB by function to the SCSI translation and submission, the
// pass-through, WMI, abort, reset, power and PnP handling; and the crash-dump bring-up of
// target slot 0.
#include "trace.h"

#include "controller.h"
#include "scsi_translation.h"

namespace {

// Crash-dump mode: how long a request's answer is polled for, and how often.
constexpr ULONG64 kDumpRequestBoundUs = 30'000'000;
constexpr ULONG kDumpPollUs = 100;

// Crash-dump mode: no interrupt or DPC brings the answer of a request start I/O sent, so
// it is polled for before start I/O returns; the answer completes the request. One that
// never comes is given up and the request ends with an error. The context is the
// request's only while a command entry holds it: whether one does is all that is asked
// until then, and whoever takes the command from its entry (the answer, or the give-up)
// ends the request, once. What else is out (a command given up before, the endpoint's
// own requests) decides nothing here.
void _PollDumpRequest(NvmeDeviceExtension* extension, NvmeCommandContext* context, ULONG targetIndex)
{
    for (ULONG64 waited = 0; waited < kDumpRequestBoundUs; waited += kDumpPollUs) {
        NVMePollCompletions(extension, targetIndex);
        if (!NVMeCommandHeld(extension, targetIndex, context)) return;
        NVMeBusyWait(kDumpPollUs, 1);
    }
    NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "crash dump: no answer from target %u", targetIndex);
    if (!NVMeGiveUpHeldCommand(extension, targetIndex, context)) return;
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    NVMeFreeTranslationBuffer(extension, context, 0);
    srb->DataTransferLength = 0;
    srb->SrbStatus = SRB_STATUS_ERROR;
    StorPortNotification(RequestComplete, extension, srb);
}

// A translated SCSI request: submitted, or completed as the translation left it. The
// target is held throughout: a removal frees its queues only after.
void _ExecuteScsiHeld(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeTargetSlot* slot);

// A target between its reset (or restart) and the end of its start: its queues may not be
// connected yet, though its state still reads ready from before. Its requests are sent
// again once it serves, not ended as if the disk were gone.
bool _Restarting(NvmeTargetSlot* slot)
{
    return (__atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) != 0 ||
            __atomic_load_n(&slot->Runtime.ResumeWhenReady, __ATOMIC_ACQUIRE) != 0) &&
           !NVMeTargetFailed(slot) && !__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_ACQUIRE);
}

void _ExecuteScsi(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    NvmeTargetSlot* slot = srb->TargetId < NVME_MAX_TARGETS ? &extension->Targets[srb->TargetId] : NULL;
    if (slot == NULL || !NVMeHoldTarget(slot)) {
        // A reset keeps submissions off while it flushes and reconnects: the request is
        // sent again after it.
        const bool resetting = slot != NULL && __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) != 0;
        srb->DataTransferLength = 0;
        srb->SrbStatus = resetting ? SRB_STATUS_BUSY : SRB_STATUS_NO_DEVICE;
        StorPortNotification(RequestComplete, extension, srb);
        return;
    }
    _ExecuteScsiHeld(extension, srb, slot);
    NVMeReleaseTarget(slot);
}

void _ExecuteScsiHeld(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeTargetSlot* slot)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    const bool restarting = context != NULL && _Restarting(slot);
    if (context == NULL || restarting || NVMeTargetFailed(slot) ||
        __atomic_load_n(&slot->State, __ATOMIC_ACQUIRE) != NVME_TARGET_STATE_READY) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = restarting ? SRB_STATUS_BUSY : SRB_STATUS_NO_DEVICE;
        StorPortNotification(RequestComplete, extension, srb);
        return;
    }
    if (NVMeFormatLoad(&extension->FormatState) != 0 && NVMeIsReadWriteCdb(srb->Function, srb->Cdb[0]) &&
        srb->TargetId == NVMeFormatLoad(&extension->FormatTargetIndex) &&
        (NVMeFormatLoad(&extension->FormatAllNamespaces) != 0 ||
         srb->Lun == NVMeFormatLoad(&extension->FormatNamespaceIndex))) {
        srb->DataTransferLength = 0;
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        StorPortNotification(RequestComplete, extension, srb);
        return;
    }
    NVMeInitCommandContext(context, extension, srb);
    // Crash-dump mode: what the last request left in the completion queues (its send's and
    // its invalidation's completions) is taken first, so that the endpoint's requests are
    // back in their caches: nothing may come from the pool now.
    if (extension->CrashDump) NVMePollCompletions(extension, srb->TargetId);
    const ULONG disposition = NVMeTranslateScsiCommand(extension, srb);
    if (disposition == NVME_XLAT_SUBMIT) {
        const ULONG targetIndex = srb->TargetId;
        BOOLEAN sent;
        if (context->OwnQueue) {
            sent = NVMeSubmitCommand(extension, context, FALSE, FALSE);
        } else if (slot->QueuePerDpc && !extension->CrashDump) {
            const USHORT queueId = NVMeGetQueueForCurrentCpu(extension, context, TRUE);
            NvmeQueueInfo* queue = queueId != 0xFFFF && slot->Queues != NULL ? &slot->Queues[queueId] : NULL;
            if (queue == NULL || queue->Ring == NULL) {
                NVMeFreeTranslationBuffer(extension, context, 512);
                srb->SrbStatus = SRB_STATUS_ERROR;
                StorPortNotification(RequestComplete, extension, srb);
                return;
            }
            ExInterlockedInsertTailList(&queue->Pending, &context->PendingEntry, &queue->PendingLock);
            KeInsertQueueDpc(&queue->Dpc, NULL, NULL);
            return;
        } else {
            sent = NVMeSubmitCommand(extension, context, TRUE, FALSE);
        }
        // A refused submission completed the request, and freed what the translation held
        // before: the context is not touched after.
        if (sent && extension->CrashDump) _PollDumpRequest(extension, context, targetIndex);
        return;
    }
    NVMeFreeTranslationBuffer(extension, context, 512);
    if (disposition != NVME_XLAT_ANSWERED && (disposition < NVME_XLAT_FAILED || disposition > 11)) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION_;
    }
    StorPortNotification(RequestComplete, extension, srb);
}

// Power work runs at PASSIVE_LEVEL: stopping and restarting targets waits.
void _PowerWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    const auto state = static_cast<STOR_DEVICE_POWER_STATE>(reinterpret_cast<ULONG_PTR>(entry->Context1));
    const auto action = static_cast<STOR_POWER_ACTION>(reinterpret_cast<ULONG_PTR>(entry->Context2));
    switch (action) {
    case StorPowerActionSleep:
    case StorPowerActionHibernate:
        if (state == StorPowerDeviceD0) {
            NVMeRestartTargets(extension);
        } else {
            extension->LastPowerAction = action;
            NVMeStopAdapter(extension);
        }
        break;
    default:
        NVMeShutdownControllers(extension);
        break;
    }
    NVMePutWorkItemEntry(extension, entry);
}

constexpr WCHAR kDumpDriverName[] = u"qvnvmfx64.sys";

// What the crash-dump stack needs to load this miniport for the boot disk: its limits and
// the boot target's record as the private dump data.
void _DumpPointers(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    if (srb->DataBuffer == NULL || srb->DataTransferLength < sizeof(MINIPORT_DUMP_POINTERS) ||
        extension->DumpContext == NULL) {
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return;
    }
    auto* dump = static_cast<PMINIPORT_DUMP_POINTERS>(srb->DataBuffer);
    RtlZeroMemory(dump, sizeof(*dump));
    dump->Version = DUMP_MINIPORT_VERSION_1;
    dump->Size = sizeof(MINIPORT_DUMP_POINTERS);
    RtlCopyMemory(dump->DriverName, kDumpDriverName, sizeof(kDumpDriverName) - sizeof(WCHAR));
    dump->CommonBufferSize = NVME_DUMP_BUFFER_SIZE;
    dump->MiniportPrivateDumpData = extension->DumpContext;
    dump->SystemIoBusNumber = extension->SystemIoBusNumber;
    dump->AdapterInterfaceType = Internal;
    dump->MaximumTransferLength = extension->MaxTXSize;
    dump->NumberOfPhysicalBreaks = 128;
    dump->AlignmentMask = 3;
    dump->NumberOfAccessRanges = 1;
    dump->NumberOfBuses = 1;
    dump->Master = TRUE;
    dump->MaximumNumberOfTargets = 1;
    srb->DataTransferLength = sizeof(MINIPORT_DUMP_POINTERS);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
}

}  // namespace

void NVMePowerRequest(NvmeDeviceExtension* extension, PSCSI_POWER_REQUEST_BLOCK srb)
{
    if ((srb->SrbPowerFlags & SRB_POWER_FLAGS_ADAPTER_REQUEST) == 0) return;
    const STOR_DEVICE_POWER_STATE state = srb->DevicePowerState;
    if (state != StorPowerDeviceD0 && state != StorPowerDeviceD3) return;
    const STOR_POWER_ACTION action = srb->PowerAction;
    if (action == StorPowerActionNone) return;
    if (action < StorPowerActionSleep || action > StorPowerActionWarmEject) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Unsupported Power Action requested\n");
        return;
    }
    // A shutdown frees the targets, closing endpoints whose close waits for the endpoint
    // library's work items: on a thread of the driver's. Sleep and hibernation close none.
    const bool shutdown = action != StorPowerActionSleep && action != StorPowerActionHibernate;
    PVOID context1 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(state));
    PVOID context2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(action));
    const ULONG queued = shutdown ? NVMeAllocateAndStartThread(extension, _PowerWorkItem, context1, context2)
                                  : NVMeAllocateAndQueueWorkItem(extension, _PowerWorkItem, context1, context2);
    if (queued != NVME_STATUS_SUCCESS)
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "no work item for power action %d", action);
}

namespace {

ULONG _AbortSrbHeld(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeTargetSlot* slot);

}  // namespace

ULONG NVMeAbortSrb(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    if (srb->NextSrb == NULL || context == NULL || srb->TargetId >= NVME_MAX_TARGETS) return NVME_ABORT_NONE;
    // The Abort goes on the target's admin queue: held as a SCSI request is.
    NvmeTargetSlot* slot = &extension->Targets[srb->TargetId];
    if (!NVMeHoldTarget(slot)) return NVME_ABORT_NONE;
    const ULONG result = _AbortSrbHeld(extension, srb, slot);
    NVMeReleaseTarget(slot);
    return result;
}

namespace {

ULONG _AbortSrbHeld(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeTargetSlot* slot)
{
    PSCSI_REQUEST_BLOCK victim = srb->NextSrb;
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    if (slot->Queues == NULL || NVMeTargetFailed(slot)) return NVME_ABORT_NONE;
    for (ULONG q = 0; q <= slot->IoQueuesCreated; q++) {
        NvmeQueueInfo* queue = &slot->Queues[q];
        if (queue->Entries == NULL) continue;
        USHORT cid = 0xFFFF;
        KIRQL irql;
        KeAcquireSpinLock(&queue->Lock, &irql);
        for (USHORT e = 0; e < queue->Depth; e++) {
            NvmeCommandEntry* entry = &queue->Entries[e];
            if (entry->InUse && entry->Context != NULL && entry->Context->Srb == victim) {
                entry->Context->AbortRequested = 1;
                cid = static_cast<USHORT>(entry->Cid);
                break;
            }
        }
        KeReleaseSpinLock(&queue->Lock, irql);
        if (cid == 0xFFFF) continue;
        NVMeInitCommandContext(context, extension, srb);
        context->AbortsRequested++;
        if (NVMeIssueAbort(context, queue->QueueId, cid)) return NVME_ABORT_SENT;
        // The refused submission completed the abort request.
        return NVME_ABORT_COMPLETED;
    }
    return NVME_ABORT_NONE;
}

}  // namespace

BOOLEAN NVMeStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    auto* extension = static_cast<NvmeDeviceExtension*>(DeviceExtension);
    if (Srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        _ExecuteScsi(extension, Srb);
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_ABORT_COMMAND) {
        if (NVMeAbortSrb(extension, Srb) == NVME_ABORT_NONE) {
            Srb->SrbStatus = SRB_STATUS_ERROR;
            StorPortNotification(RequestComplete, extension, Srb);
        }
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_POWER) {
        Srb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, Srb);
        NVMePowerRequest(extension, reinterpret_cast<PSCSI_POWER_REQUEST_BLOCK>(Srb));
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_WMI) {
        // WMI requests go to the library when the target they name is ready.
        if (Srb->TargetId >= NVME_MAX_TARGETS || !NVMeTargetReady(&extension->Targets[Srb->TargetId])) {
            Srb->DataTransferLength = 0;
            Srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            StorPortNotification(RequestComplete, extension, Srb);
            return TRUE;
        }
        NVMeWmiSrb(extension, reinterpret_cast<PSCSI_WMI_REQUEST_BLOCK>(Srb));
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_RESET_BUS || Srb->Function == SRB_FUNCTION_RESET_DEVICE ||
        Srb->Function == SRB_FUNCTION_RESET_LOGICAL_UNIT) {
        // The class driver resets after a request timed out: the target's queues connect
        // anew and its controller starts again, and the request ends when it serves (a
        // removal would take every disk of the controller away for one slow command).
        if (Srb->TargetId >= NVME_MAX_TARGETS ||
            (extension->TargetInfo[Srb->TargetId].Flags & NVME_TARGET_INFO_CONNECTED) == 0) {
            Srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            StorPortNotification(RequestComplete, extension, Srb);
            return TRUE;
        }
        NVMeResetController(extension, Srb, 0, Srb->TargetId);
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_PNP) {
        auto* pnp = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(Srb);
        // Only the adapter's own stop or removal stops the adapter: a logical unit's
        // removal after a bus change concerns that unit alone.
        const bool adapter = (pnp->SrbPnPFlags & SRB_PNP_FLAGS_ADAPTER_REQUEST) != 0;
        const bool stop = pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorSurpriseRemoval ||
                          pnp->PnPAction == StorStopDevice;
        if (adapter && stop && extension->Initialized && !extension->CrashDump && extension->Targets[0].PnpSrb == NULL &&
            NVMeQueuePnpStop(extension, Srb))
            return TRUE;
        Srb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, Srb);
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_DUMP_POINTERS) {
        _DumpPointers(extension, Srb);
        StorPortNotification(RequestComplete, extension, Srb);
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_IO_CONTROL) {
        if (Srb->SrbExtension == NULL) {
            Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            StorPortNotification(RequestComplete, extension, Srb);
            return TRUE;
        }
        NVMeIoControl(extension, Srb);
        return TRUE;
    }
    NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_IO, "SRB function %#x refused", Srb->Function);
    Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, extension, Srb);
    return TRUE;
}

BOOLEAN NVMeConnectCrashDumpTarget(NvmeDeviceExtension* extension)
{
    // Slot 0 alone, the boot target the normal load recorded: one processor, one I/O queue
    // both ways, queues 0 and 1 of depth 2 carved from the dump buffer, each with its
    // connection, and the endpoints' caches filled for every request the dump sends.
    NvmeTargetSlot* slot = &extension->Targets[0];
    const NvmeDumpContext* dump = extension->DumpContext;
    if (dump == NULL || dump->Signature != NVME_DUMP_CONTEXT_SIGNATURE) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "crash dump: no boot target recorded");
        return FALSE;
    }
    RtlCopyMemory(&slot->Descriptor, &dump->Descriptor, sizeof(slot->Descriptor));
    slot->Descriptor.SubsystemNqn[255] = '\0';
    slot->Descriptor.HostNqn[255] = '\0';
    slot->Descriptor.TargetIndex = 0;
    NVMeAcquireSpinLock(&extension->TargetLock);
    extension->TargetInfo[0].Flags = NVME_TARGET_INFO_CONNECTED | NVME_TARGET_INFO_ALLOCATED;
    RtlCopyMemory(extension->TargetInfo[0].SubsystemNqn, slot->Descriptor.SubsystemNqn,
                  sizeof(extension->TargetInfo[0].SubsystemNqn));
    NVMeReleaseSpinLock(&extension->TargetLock);
    slot->TargetIndex = 0;
    slot->ProcessorCount = 1;
    slot->IoSqGranted = slot->IoCqGranted = 1;
    slot->RequestedIoQueues = 1;
    bool ok = false;
    do {
        slot->Queues = static_cast<NvmeQueueInfo*>(NVMeAllocatePool(extension, 2 * sizeof(NvmeQueueInfo)));
        slot->CompletionRecords = static_cast<PUCHAR>(NVMeAllocatePool(extension, 3 * 48));
        slot->AdminContext = static_cast<NvmeCommandContext*>(NVMeAllocatePool(extension, sizeof(NvmeCommandContext)));
        if (slot->Queues == NULL || slot->CompletionRecords == NULL || slot->AdminContext == NULL) break;
        if (NVMeAllocateQueue(extension, 0, 2, 0, 0) != NVME_STATUS_SUCCESS) break;
        if (NVMeAllocateQueue(extension, 1, 2, 0, 0) != NVME_STATUS_SUCCESS) break;
        slot->AdminQueueDepth = slot->IoQueueDepth = 2;
        slot->IoQueuesCreated = 1;
        slot->IoQueuesAllocated = 1;
        auto* block = static_cast<NvmeNamespaceRecord*>(
            NVMeAllocateContiguousMemory(extension, extension->NamespaceBlockSize, 0));
        if (block == NULL) break;
        for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) slot->Namespaces[i] = block + i;
        slot->AdminBuffer = NVMeAllocateContiguousMemory(extension, NVME_IDENTIFY_BYTES, 0);
        if (slot->AdminBuffer == NULL) break;
        ok = true;
    } while (false);
    if (!ok) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "crash dump: target 0 could not be connected");
        NVMeFreeTargetResources(extension, 0);
        FreeTargetInfo(extension, slot);
    }
    return ok ? TRUE : FALSE;
}

BOOLEAN NVMeStartCrashDumpTarget(NvmeDeviceExtension* extension)
{
    // Over the connections made before: capsules only, polled. A controller takes commands
    // on a queue only after its Fabrics Connect, and is enabled only over a connected admin
    // queue: the admin queue's Connect first, then the enable, then the start to ready.
    NvmeTargetSlot* slot = &extension->Targets[0];
    bool ok = false;
    if (slot->Queues != NULL && slot->Queues[0].Rdma != NULL && slot->Queues[1].Rdma != NULL &&
        NVMeConnectAdminQueue(extension, 0) == NVME_STATUS_SUCCESS) {
        NVMeSetTargetFailed(slot, 0);
        NVMeStartStateMachine(extension, 0, NULL, 0);
        ok = __atomic_load_n(&slot->State, __ATOMIC_ACQUIRE) == NVME_TARGET_STATE_READY && !NVMeTargetFailed(slot);
    }
    // What slot 0 holds stays as it is: its memory is the dump buffer's, and its endpoints
    // close only with the network driver's work items and waits, which a crashed machine
    // runs none of (the adapter's release frees them, where there is one).
    if (!ok) NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "crash-dump start of target 0 failed");
    return ok ? TRUE : FALSE;
}
