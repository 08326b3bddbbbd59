// The controller start state machine: the connect work item builds the processor tables,
// connects the admin queue and enables the controller; then one step at a time, each
// sending at most one command on the target's admin context, the machine waits for
// ready, identifies the controller and its namespaces, agrees the number of I/O queues,
// creates and connects them, learns which processor serves which queue and probes each
// namespace, up to the ready state 0x88.
//
// Each target has its own one-shot step timer. The ready wait (0x20) and queue creation
// (0x26) use synchronous commands and run in work items at PASSIVE_LEVEL; the other
// steps run in the timer's DPC. A bound timer ends a start that never finishes.
#include "trace.h"

#include "controller.h"

namespace {

constexpr ULONG kTolerableRangeErrors[] = {0x02, 0x0B, 0x0F};

ULONG _Index(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    return static_cast<ULONG>(slot - extension->Targets);
}

// The timers' DPCs get the slot; the slot lies in its adapter's extension.
NvmeDeviceExtension* _ExtensionOf(NvmeTargetSlot* slot)
{
    NvmeTargetSlot* first = slot - slot->TargetIndex;
    return reinterpret_cast<NvmeDeviceExtension*>(reinterpret_cast<PUCHAR>(first) -
                                                  offsetof(NvmeDeviceExtension, Targets));
}

// Crash-dump mode: how long a step's command may take to be answered, and how often the
// answer is looked for.
constexpr ULONG64 kDumpAnswerBoundUs = 1000000;
constexpr ULONG kDumpPollUs = 100;

bool _NamespaceManagement(const NvmeTargetSlot* slot) { return (slot->ControllerData[NVME_IDCTRL_OACS] & 0x8) != 0; }

void _StepWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    // The next step may be queued while this one runs; this one stays counted among the
    // start's threads until its synchronous command has ended.
    InterlockedExchange(&slot->Runtime.StepWorkQueued, 0);
    if (!slot->Runtime.Removing) NVMeRunStateMachine(extension, slot);
    InterlockedDecrement(&slot->Runtime.StartThreads);
    NVMePutWorkItemEntry(extension, entry);
}

void _StepDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(arg2);
    UNREFERENCED_PARAMETER(arg1);
    auto* slot = static_cast<NvmeTargetSlot*>(context);
    NvmeDeviceExtension* extension = _ExtensionOf(slot);
    if (slot->Runtime.Removing) return;
    // The ready wait reads CSTS synchronously: it waits at PASSIVE_LEVEL, never in a DPC.
    if (slot->State == NVME_STATE_WAIT_READY) {
        if (InterlockedExchange(&slot->Runtime.StepWorkQueued, 1) != 0) return;
        InterlockedIncrement(&slot->Runtime.StartThreads);
        if (NVMeAllocateAndQueueWorkItem(extension, _StepWorkItem, slot, NULL) != NVME_STATUS_SUCCESS) {
            InterlockedDecrement(&slot->Runtime.StartThreads);
            InterlockedExchange(&slot->Runtime.StepWorkQueued, 0);
            NVMeScheduleStateMachine(extension, _Index(extension, slot));
        }
        return;
    }
    NVMeRunStateMachine(extension, slot);
}

// The add request's bound: a start that has not ended by then is marked ready and
// failed, and the request answered.
void _BoundDpc(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(arg2);
    UNREFERENCED_PARAMETER(arg1);
    auto* slot = static_cast<NvmeTargetSlot*>(context);
    NvmeDeviceExtension* extension = _ExtensionOf(slot);
    if (slot->State != NVME_TARGET_STATE_READY && slot->State != NVME_STATE_FAILED) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: start did not end in time (state %#x)",
                   slot->TargetIndex, slot->State);
        NVMeSetTargetFailed(slot, 1);
        // No later step may take the forced state for a start that ended well.
        KeCancelTimer(&slot->Runtime.StepTimer);
        __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
        NVMeFinishAddRequest(extension, slot->TargetIndex, NVME_PT_TARGET_FAILED);
        // A restart after a reset that never ended: its requests now meet a failed target.
        NVMeResumeAfterReset(extension, slot);
    }
}

void _InitTimers(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    UNREFERENCED_PARAMETER(extension);
    if (slot->Runtime.TimersReady) return;
    KeInitializeTimer(&slot->Runtime.StepTimer);
    KeInitializeDpc(&slot->Runtime.StepDpc, _StepDpc, slot);
    KeInitializeTimer(&slot->Runtime.BoundTimer);
    KeInitializeDpc(&slot->Runtime.BoundDpc, _BoundDpc, slot);
    slot->Runtime.TimersReady = 1;
}

ULONG _StartTargetThread(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, PIO_WORKITEM_ROUTINE routine)
{
    return NVMeStartTargetThread(extension, slot, routine);
}

void _EndTargetThread(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, NvmeWorkItemEntry* entry)
{
    InterlockedDecrement(&slot->Runtime.StartThreads);
    NVMePutWorkItemEntry(extension, entry);
}

// Stops the timers and waits for the start's threads (the connect, the step work items,
// the queue creation, a failed start's release) but `own` (the caller's, when it is one
// of them).
void _StopTimersAndThreads(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, LONG own)
{
    if (slot->Runtime.TimersReady) {
        KeCancelTimer(&slot->Runtime.StepTimer);
        KeCancelTimer(&slot->Runtime.BoundTimer);
        KeFlushQueuedDpcs();
    }
    LARGE_INTEGER poll;
    poll.QuadPart = -10'000;
    // Each gives up on its synchronous commands within their time-outs.
    const ULONG64 bound = (static_cast<ULONG64>(extension->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US) / 1000;
    for (ULONG64 i = 0; i < bound && __atomic_load_n(&slot->Runtime.StartThreads, __ATOMIC_ACQUIRE) > own; i++)
        KeDelayExecutionThread(KernelMode, FALSE, &poll);
}

// A failed start's release, on one of the start's threads (counted among them).
void _ReleaseFailedTarget(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    const ULONG index = _Index(extension, slot);
    InterlockedExchange(&slot->Runtime.Removing, 1);
    // A removal that came first frees the target itself.
    if (InterlockedExchange(&slot->Runtime.Releasing, 1) != 0) return;
    // A stop or a shutdown that took hold of the target before it saw this claim may still
    // be sending its synchronous commands on the admin context: nothing is freed under it
    // (one that comes later leaves the target alone). Claimed first, the free is never the
    // shutdown's, and neither waits for this thread. Each of its steps is bounded, so the
    // wait ends.
    NVMeWaitForStopHold(extension, slot, "the failed start's release");
    _StopTimersAndThreads(extension, slot, 1);
    NVMeEndTargetSubmissions(extension, index, SRB_STATUS_NO_DEVICE);
    NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_NO_DEVICE, index);
    NVMeFreeTargetResources(extension, index);
    NVMeFinishAddRequest(extension, index, NVME_PT_TARGET_FAILED);
    // What a restart left waiting is taken off the slot before its release: an add may
    // take the slot at once.
    const NvmeRestartWaiters waiters = NVMeTakeRestartWaiters(slot);
    FreeTargetInfo(extension, slot);
    // A restart after a reset that failed: the target's disks are gone.
    if (waiters.Paused) StorPortNotification(BusChangeDetected, extension, 0);
    NVMeEndRestartWaiters(extension, waiters);
}

// One of the start's threads: runs `Step` on its target, then counts itself out.
template <void (*Step)(NvmeDeviceExtension*, NvmeTargetSlot*)>
void _TargetThreadWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    Step(entry->DeviceExtension, slot);
    _EndTargetThread(entry->DeviceExtension, slot, entry);
}

// A synchronous step's way out of `from`: a start given up on while the step waited (the
// bound or a stop forced it to 0x88, failed) stays as it was forced, or a later step would
// send on the admin context a stop is disabling the controller on. FALSE when given up.
bool _LeaveStep(NvmeTargetSlot* slot, UCHAR from, UCHAR to)
{
    return __atomic_compare_exchange_n(&slot->State, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void _CreateIoQueues(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    const ULONG index = _Index(extension, slot);
    if (slot->Runtime.Removing) return;
    ULONG version = 0;
    // Adapter-wide, and targets make their queues at the same time.
    if (NVMePropertyGet4(extension, NVME_PROP_VS, &version, index) == NVME_STATUS_SUCCESS)
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&extension->ControllerVersion), static_cast<LONG>(version));
    ULONG failure = 0;
    if (!slot->IoQueuesAllocated) {
        if (NVMeAllocateIoQueues(extension, index)) {
            slot->IoQueuesAllocated = 1;
        } else {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "TargetId: %u Queue allocation failed in target side\n",
                       index);
            failure = 4;
        }
    }
    for (ULONG q = 1; failure == 0 && q <= slot->IoQueuesCreated; q++) {
        if (NVMeInitSubmissionQueueInfo(extension, q, index) != NVME_STATUS_SUCCESS ||
            NVMeInitCompletionQueueInfo(extension, q, index) != NVME_STATUS_SUCCESS ||
            NVMeInitCommandEntries(extension, q, index) != NVME_STATUS_SUCCESS ||
            NVMeFabricsConnectIoQueue(extension, q, index) != 0)
            failure = 8;
    }
    if (!_LeaveStep(slot, NVME_STATE_CREATE_QUEUES, failure != 0 ? NVME_STATE_FAILED : NVME_STATE_LEARNING)) return;
    if (failure != 0)
        NVMeStateMachineFailed(extension, failure, index);
    else
        slot->ReadyWaitUs = 0;
    NVMeScheduleStateMachine(extension, index);
}

NvmeNamespaceRecord* _Record(NvmeTargetSlot* slot, ULONG index)
{
    return index < NVME_MAX_NAMESPACES ? slot->Namespaces[index] : NULL;
}

// A one-block read of LBA 0 of the record's namespace on the admin context, sent by
// processor (during learning, on the next queue to learn).
bool _ReadFirstBlock(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, NvmeNamespaceRecord* record)
{
    const ULONG lbads = NVMeNamespaceLbads(record);
    if (lbads == 0) return false;
    const ULONG bytes = 1u << lbads;
    PVOID buffer = NVMeAllocatePool(extension, bytes);
    if (buffer == NULL) return false;
    NvmeCommandContext* context = slot->AdminContext;
    RtlZeroMemory(context, sizeof(*context));
    context->DeviceExtension = extension;
    context->TargetIndex = slot->TargetIndex;
    context->SentQueueId = 0xFFFF;
    context->Completion = NVMeStateMachineCallback;
    context->SubmissionEntry[0] = NVME_NVM_READ;
    NVMePut32(context->SubmissionEntry, 4, record->Nsid);
    context->OwnedBuffer = buffer;
    if (!NVMePrepareMDL(extension, context, buffer, bytes) || !NVMeSubmitCommand(extension, context, TRUE, FALSE)) {
        context->OwnedBuffer = NULL;
        NVMeFreePool(extension, buffer);
        return false;
    }
    return true;
}

void _FreeOwnedBuffer(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    if (context->OwnedBuffer != NULL && !extension->CrashDump) NVMeFreePool(extension, context->OwnedBuffer);
    context->OwnedBuffer = NULL;
}

// The record of the namespace whose range type was asked: with namespace management the
// records keep the NSID lists' order (the one identified last), else they are packed (the
// next usable one), so a dropped namespace leaves no gap.
NvmeNamespaceRecord* _RangeTypeRecord(NvmeTargetSlot* slot, bool management)
{
    return _Record(slot, management ? slot->IdentifiedNamespaceIndex - 1 : slot->NamespaceIndex);
}

void _ProcessFeaturesCompletion(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, NvmeCommandContext* context)
{
    const ULONG index = slot->TargetIndex;
    const USHORT status = context->ResponseStatus;
    if (context->SubmissionEntry[0] == NVME_ADMIN_SET_FEATURES) {
        if (!NVMeStatusIsSuccess(status)) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "TargetId: %u Queue allocation failed in target side\n",
                       index);
            NVMeStateMachineFailed(extension, 4, index);
            return;
        }
        ULONG sq = (context->ResponseDw0 & 0xFFFF) + 1;
        ULONG cq = (context->ResponseDw0 >> 16) + 1;
        // Crash-dump mode too: a controller granting more than the one queue asked for
        // would have the learning read each further one, on memory of the dump buffer.
        const ULONG cap = slot->ProcessorCount < slot->RequestedIoQueues ? slot->ProcessorCount : slot->RequestedIoQueues;
        if (sq > cap) sq = cap;
        if (cq > cap) cq = cap;
        slot->IoSqGranted = sq;
        slot->IoCqGranted = cq;
        slot->ReadyWaitUs = 0;
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_SET_FEATURES), __ATOMIC_RELEASE);
        return;
    }
    // Get Features, LBA Range Type.
    if (slot->LbaRangeProgress >= slot->IdentifiedNamespaceIndex) return;
    const bool management = _NamespaceManagement(slot);
    if (!NVMeStatusIsSuccess(status)) {
        bool tolerated = false;
        if (NVMeStatusType(status) == 0)
            for (ULONG sc : kTolerableRangeErrors) tolerated = tolerated || NVMeStatusCode(status) == sc;
        if (!tolerated) {
            NVMeStateMachineFailed(extension, 32, index);
            return;
        }
        NvmeNamespaceRecord* record = _RangeTypeRecord(slot, management);
        // A format the driver does not serve is dropped however the range type was
        // answered.
        const bool unusable = record != NULL && !NVMeNamespaceServable(record);
        if (record != NULL && NVMeGet64(record->Identify, NVME_IDNS_NCAP) != 0 && !unusable) {
            WriteRelease(&record->UsableState, 1);
            record->ReadOnly = 0;
            if (!management) record->State = 2;
            slot->NamespaceIndex++;
            slot->LbaRangeProgress++;
        } else {
            // Not served (no capacity, or a format the driver does not serve); an active
            // namespace of no capacity is passed over too, or the start would identify
            // past the last namespace and fail the whole controller for it.
            if (unusable) RtlZeroMemory(record, sizeof(*record));
            slot->LbaRangeProgress++;
        }
    } else {
        NvmeNamespaceRecord* record = _RangeTypeRecord(slot, management);
        if (record != NULL) {
            const UCHAR attributes = static_cast<const UCHAR*>(slot->AdminBuffer)[1];
            record->ReadOnly = (attributes & 0x1) == 0 ? 1 : 0;
            if (!NVMeNamespaceServable(record) || (attributes & 0x2) != 0) {
                RtlZeroMemory(record, sizeof(*record));
            } else {
                WriteRelease(&record->UsableState, 1);
                if (!management) record->State = 2;
                slot->NamespaceIndex++;
            }
        }
        slot->LbaRangeProgress++;
    }
    slot->ReadyWaitUs = 0;
    if (slot->NamespaceCount != 0 && slot->NamespaceCount != slot->LbaRangeProgress + slot->Runtime.SkippedNamespaces) {
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_IDENTIFY_NAMESPACE), __ATOMIC_RELEASE);
    } else {
        slot->UsableNamespaces = slot->NamespaceIndex;
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_CREATE_QUEUES), __ATOMIC_RELEASE);
    }
}

void _ReachedReady(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    // A target forced to 0x88 as failed (its start ran past the bound, or a stop gave up on
    // it) never serves: a step or a completion still under way when it was forced finds
    // the state 0x88 and ends here.
    if (NVMeTargetReady(slot)) return;
    if (NVMeTargetFailed(slot)) {
        NVMeFinishAddRequest(extension, slot->TargetIndex, NVME_PT_TARGET_FAILED);
        NVMeResumeAfterReset(extension, slot);
        return;
    }
    KeCancelTimer(&slot->Runtime.BoundTimer);
    __atomic_store_n(&slot->Ready, (UCHAR)(1), __ATOMIC_RELEASE);
    slot->LearnedQueues = slot->ProcessorCount;
    if (slot->CompleteWhenReady && slot->ReadySrb != NULL) {
        slot->ReadySrb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, slot->ReadySrb);
        slot->ReadySrb = NULL;
        slot->CompleteWhenReady = 0;
    }
    NVMeFinishAddRequest(extension, slot->TargetIndex, NVMeTargetFailed(slot) ? NVME_PT_TARGET_FAILED : NVME_PT_SUCCESS);
    NVMeRecordBootTarget(extension, slot);
    StorPortNotification(BusChangeDetected, extension, 0);
    NVMeResumeAfterReset(extension, slot);
}

}  // namespace

ULONG NVMeNamespaceLbads(const NvmeNamespaceRecord* record)
{
    const ULONG format = record->Identify[NVME_IDNS_FLBAS] & 0xF;
    const ULONG lbads = record->Identify[NVME_IDNS_LBAF + format * 4 + 2];
    return lbads >= 9 && lbads <= 16 ? lbads : 0;
}

BOOLEAN NVMeNamespaceServable(const NvmeNamespaceRecord* record)
{
    // Blocks of 512 B to 64 KiB, and no metadata with them: the driver moves none, so
    // reads and writes of such a format would not line up with the data.
    const ULONG format = record->Identify[NVME_IDNS_FLBAS] & 0xF;
    return NVMeNamespaceLbads(record) != 0 && NVMeGet16(record->Identify, NVME_IDNS_LBAF + format * 4) == 0;
}

void NVMeRecordBootTarget(NvmeDeviceExtension* extension, const NvmeTargetSlot* slot)
{
    NvmeDumpContext* dump = extension->DumpContext;
    if (extension->CrashDump || dump == NULL || slot->TargetIndex != 0 || slot->Discovery) return;
    // The signature is cleared first and set last: a dump load never takes a record
    // half written.
    __atomic_store_n(&dump->Signature, 0u, __ATOMIC_RELEASE);
    RtlCopyMemory(&dump->Descriptor, &slot->Descriptor, sizeof(dump->Descriptor));
    dump->InterfaceIndex = NVMePairedInterfaceIndex(extension);
    NVMeHostId(extension, slot, dump->HostId);
    __atomic_store_n(&dump->Signature, NVME_DUMP_CONTEXT_SIGNATURE, __ATOMIC_RELEASE);
}

void NVMeLogError(NvmeDeviceExtension* extension, ULONG uniqueValue)
{
    StorPortLogError(extension, NULL, 0, 0, 0, SP_INTERNAL_ADAPTER_ERROR, uniqueValue);
}

void NVMeStateMachineFailed(NvmeDeviceExtension* extension, ULONG code, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Driver received fatal error\n");
    __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_FAILED), __ATOMIC_RELEASE);
    slot->ErrorWord |= 1ull << (code % 64);
    NVMeLogError(extension, code);
}

void NVMeScheduleStateMachine(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (extension->CrashDump || __atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE) || slot->Runtime.Removing ||
        !slot->Runtime.TimersReady)
        return;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(slot->StepIntervalUs) * 10;
    KeSetTimer(&slot->Runtime.StepTimer, due, &slot->Runtime.StepDpc);
}

ULONG NVMeStartTargetThread(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, PIO_WORKITEM_ROUTINE routine)
{
    InterlockedIncrement(&slot->Runtime.StartThreads);
    const ULONG status = NVMeAllocateAndStartThread(extension, routine, slot, NULL);
    if (status != NVME_STATUS_SUCCESS) InterlockedDecrement(&slot->Runtime.StartThreads);
    return status;
}

void NVMeStopTargetTimers(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    // A step work item the timer queued, and a thread of the start, run their course first.
    _StopTimersAndThreads(extension, &extension->Targets[targetIndex], 0);
}

BOOLEAN NVMeBuildCoreTable(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    ULONG highest = 0;
    if (StorPortGetHighestNodeNumber(extension, &highest) != STOR_STATUS_SUCCESS) return FALSE;
    slot->NodeCount = highest + 1;
    slot->Nodes = static_cast<NvmeNodeEntry*>(NVMeAllocatePool(extension, slot->NodeCount * sizeof(NvmeNodeEntry)));
    if (slot->Nodes == NULL) return FALSE;
    RtlZeroMemory(slot->Nodes, slot->NodeCount * sizeof(NvmeNodeEntry));
    USHORT groups = 0;
    if (StorPortGetActiveGroupCount(extension, &groups) != STOR_STATUS_SUCCESS || groups == 0) return FALSE;
    slot->GroupCount = groups;
    slot->Groups = static_cast<NvmeGroupEntry*>(NVMeAllocatePool(extension, groups * sizeof(NvmeGroupEntry)));
    if (slot->Groups == NULL) return FALSE;
    RtlZeroMemory(slot->Groups, groups * sizeof(NvmeGroupEntry));
    ULONG sum = 0;
    for (USHORT g = 0; g < groups; g++) {
        KAFFINITY mask = 0;
        if (StorPortGetGroupAffinity(extension, g, &mask) != STOR_STATUS_SUCCESS) return FALSE;
        slot->Groups[g].Group = g;
        slot->Groups[g].FreeMask = mask;
        slot->Groups[g].FirstCore = sum;
        slot->Groups[g].ProcessorCount = static_cast<ULONG>(__builtin_popcountll(mask));
        sum += slot->Groups[g].ProcessorCount;
    }
    slot->ProcessorCount = 0;
    for (ULONG n = 0; n < slot->NodeCount; n++) {
        GROUP_AFFINITY affinity;
        RtlZeroMemory(&affinity, sizeof(affinity));
        const ULONG status = StorPortGetNodeAffinity(extension, n, &affinity);
        if (status != STOR_STATUS_SUCCESS) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "GetNodeAffinity failed, sts=%#x\n", status);
            return FALSE;
        }
        slot->Nodes[n].Node = n;
        slot->Nodes[n].ProcessorCount = static_cast<ULONG>(__builtin_popcountll(affinity.Mask));
        slot->Nodes[n].Mask = affinity.Mask;
        slot->Nodes[n].Group = affinity.Group;
        slot->ProcessorCount += slot->Nodes[n].ProcessorCount;
    }
    if (slot->ProcessorCount == 0) return FALSE;
    slot->Cores = static_cast<NvmeCoreEntry*>(NVMeAllocatePool(extension, slot->ProcessorCount * sizeof(NvmeCoreEntry)));
    if (slot->Cores == NULL) return FALSE;
    RtlZeroMemory(slot->Cores, slot->ProcessorCount * sizeof(NvmeCoreEntry));
    ULONG filled = 0;
    for (ULONG n = 0; n < slot->NodeCount; n++) {
        NvmeNodeEntry* node = &slot->Nodes[n];
        if (node->ProcessorCount == 0) continue;
        ULONG groupFirst = 0;
        for (USHORT g = 0; g < groups; g++)
            if (slot->Groups[g].Group == node->Group) groupFirst = slot->Groups[g].FirstCore;
        node->FirstCore = groupFirst;
        for (ULONG b = 0; b < 64; b++) {
            if (((node->Mask >> b) & 1) == 0) continue;
            if (filled < slot->ProcessorCount) {
                slot->Cores[filled].Node = static_cast<USHORT>(n);
                slot->Cores[filled].Group = node->Group;
            }
            filled++;
        }
        node->LastCore = filled - 1;
    }
    if (slot->ProcessorCount < filled) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Cores number mismatch Total Cores:%d NumActiveCires:%d\n",
                   filled, slot->ProcessorCount);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN NVMeAllocateIoQueues(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (extension->CrashDump) {
        if (NVMeAllocateQueue(extension, 1, 2, 0, targetIndex) != NVME_STATUS_SUCCESS) return FALSE;
        slot->IoQueuesCreated = 1;
        return TRUE;
    }
    slot->IoQueuesCreated = 0;
    if (slot->IoSqGranted == 0) return FALSE;
    ULONG previous = 0;
    for (ULONG c = 0; c < slot->ProcessorCount; c++) {
        ULONG id = previous + 1;
        if (id > slot->IoSqGranted) id = 1;
        if (id > slot->IoQueuesCreated) {
            if (NVMeAllocateQueue(extension, id, extension->IoQEntries, slot->Cores[c].Node, targetIndex) !=
                NVME_STATUS_SUCCESS)
                return FALSE;
            slot->IoQueuesCreated++;
        }
        slot->Cores[c].SqId = slot->Cores[c].CqId = static_cast<USHORT>(id);
        previous = id;
    }
    return TRUE;
}

BOOLEAN NVMeStartStateMachine(NvmeDeviceExtension* extension, UCHAR completeWhenReady, PSCSI_REQUEST_BLOCK srb,
                              ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    _InitTimers(extension, slot);
    slot->CompleteWhenReady = completeWhenReady;
    slot->ReadySrb = srb;
    slot->ReadyWaitUs = 0;
    slot->ErrorWord = 0;
    slot->IdentifiedNamespaceIndex = 0;
    slot->NamespaceIndex = 0;
    slot->CurrentNsid = 0;
    slot->NamespaceCount = 0;
    slot->LbaRangeProgress = 0;
    slot->Runtime.SkippedNamespaces = 0;
    slot->ProbeIndex = 0;
    slot->LearnedQueues = 0;
    slot->AllProbed = 0;
    slot->IoSqGranted = 0;
    slot->IoCqGranted = 0;
    slot->NextQueueToLearn = 1;
    slot->StepIntervalUs = NVME_STEP_INTERVAL_US;
    __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_WAIT_READY), __ATOMIC_RELEASE);
    if (slot->Namespaces[0] != NULL) RtlZeroMemory(slot->Namespaces[0], extension->NamespaceBlockSize);
    if (extension->CrashDump) {
        // The steps run here one after another, a stall between them, until the target
        // is ready or failed; bounded as a start is.
        slot->LearnedQueues = slot->ProcessorCount;
        ULONG64 waited = 0;
        const ULONG64 bound = extension->ReadyTimeoutUs + NVME_CONNECT_BOUND_EXTRA_US;
        while (slot->State != NVME_TARGET_STATE_READY && slot->State != NVME_STATE_FAILED && waited < bound) {
            NVMeRunStateMachine(extension, slot);
            // A step that sent a command is answered before the next one runs: run again
            // at once, it would send its command a second time on the same context.
            // Nothing but this thread takes the answer: it is polled for.
            for (ULONG64 w = 0; w < kDumpAnswerBoundUs; w += kDumpPollUs) {
                NVMePollCompletions(extension, targetIndex);
                if (!NVMeDumpCommandsOut(extension, targetIndex)) break;
                NVMeBusyWait(kDumpPollUs, 1);
            }
            NVMeBusyWait(slot->StepIntervalUs, 1);
            waited += slot->StepIntervalUs;
        }
        if (slot->State == NVME_TARGET_STATE_READY) _ReachedReady(extension, slot);
        return TRUE;
    }
    if (__atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE)) return TRUE;
    // The first step runs at once where its synchronous ready read may wait; from a DPC
    // it runs on the step timer.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL && !slot->Runtime.Removing)
        NVMeRunStateMachine(extension, slot);
    else
        NVMeScheduleStateMachine(extension, targetIndex);
    return TRUE;
}

void NVMeRunStateMachine(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    const ULONG index = _Index(extension, slot);
    const bool management = _NamespaceManagement(slot);
    switch (slot->State) {
    case NVME_STATE_WAIT_READY: {
        if (slot->ReadyWaitUs > extension->ReadyTimeoutUs || slot->ErrorWord != 0) {
            NVMeStateMachineFailed(extension, 1, index);
            break;
        }
        ULONG csts = 0;
        if (NVMePropertyGet4(extension, NVME_PROP_CSTS, &csts, index) == NVME_STATUS_SUCCESS && csts != 0xFFFFFFFF &&
            (csts & 1) != 0) {
            slot->ReadyWaitUs = 0;
            _LeaveStep(slot, NVME_STATE_WAIT_READY, NVME_STATE_IDENTIFY_CONTROLLER);
        } else {
            slot->ReadyWaitUs += slot->StepIntervalUs;
        }
        break;
    }
    case NVME_STATE_IDENTIFY_CONTROLLER:
        if (NVMeIdentify(extension, 0, 1, index)) return;
        NVMeStateMachineFailed(extension, 64, index);
        break;
    case NVME_STATE_ACTIVE_LIST:
        if (NVMeIdentify(extension, 0, 2, index)) return;
        NVMeStateMachineFailed(extension, 128, index);
        break;
    case NVME_STATE_ALLOCATED_LIST:
        if (NVMeIdentify(extension, 0, 0x10, index)) return;
        NVMeStateMachineFailed(extension, 256, index);
        break;
    case NVME_STATE_IDENTIFY_NAMESPACE: {
        ULONG nsid = slot->CurrentNsid + 1;
        if (management && slot->NamespaceCount > 0) {
            NvmeNamespaceRecord* record = _Record(slot, slot->IdentifiedNamespaceIndex);
            nsid = record != NULL ? record->Nsid : 0xFFFFFFFF;
        }
        if (NVMeIdentify(extension, nsid, 0, index)) return;
        NVMeStateMachineFailed(extension, 512, index);
        break;
    }
    case NVME_STATE_SET_FEATURES:
        if (slot->IoSqGranted != 0) {
            if (NVMeLbaRangeFeature(extension, slot->CurrentNsid, 0, index)) return;
        } else {
            // The count is sent zero-based: a count of 0 would ask for 65,536 queues (the
            // reserved 0xFFFF), which a controller refuses. The dump load asks for its one.
            if (NVMeSetNumberOfQueues(extension, extension->CrashDump ? 1 : slot->ProcessorCount, 0, index)) return;
        }
        NVMeStateMachineFailed(extension, 16, index);
        break;
    case NVME_STATE_CREATE_QUEUES:
        // Crash-dump mode has no work-item pool: its queues are made in the step.
        if (extension->CrashDump) {
            _CreateIoQueues(extension, slot);
            return;
        }
        // On a thread of its own, as the connect: a refused I/O connection waits for the
        // endpoint library's work items.
        if (_StartTargetThread(extension, slot, _TargetThreadWorkItem<_CreateIoQueues>) == NVME_STATUS_SUCCESS) return;
        break;  // no work item free now: the next step tries again
    case NVME_STATE_LEARNING: {
        NvmeNamespaceRecord* first = _Record(slot, 0);
        if (slot->NamespaceCount > 0 && slot->UsableNamespaces > 0 && first != NULL && first->Nsid != 0 &&
            _ReadFirstBlock(extension, slot, first))
            return;
        slot->LearnedQueues = slot->ProcessorCount;
        __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
        break;
    }
    case NVME_STATE_PROBE: {
        NvmeNamespaceRecord* record = _Record(slot, slot->ProbeIndex);
        const bool read = record != NULL && record->Nsid != 0 && ReadAcquire(&record->UsableState) == 1 &&
                          (!management || record->State == 2);
        if (read) {
            if (_ReadFirstBlock(extension, slot, record)) return;
            __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
            break;
        }
        slot->ProbeIndex++;
        if (slot->ProbeIndex >= slot->NamespaceCount) {
            slot->AllProbed = 1;
            __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
        }
        break;
    }
    case NVME_TARGET_STATE_READY:
        _ReachedReady(extension, slot);
        return;
    case NVME_STATE_FAILED:
        if (_StartTargetThread(extension, slot, _TargetThreadWorkItem<_ReleaseFailedTarget>) == NVME_STATUS_SUCCESS) return;
        break;
    default:
        NVMeStateMachineFailed(extension, 0x20000, index);
        break;
    }
    NVMeScheduleStateMachine(extension, index);
}

BOOLEAN NVMeStateMachineCallback(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    NvmeTargetSlot* slot = &extension->Targets[context->TargetIndex];
    const ULONG index = slot->TargetIndex;
    const USHORT status = context->ResponseStatus;
    const bool management = _NamespaceManagement(slot);
    const auto* data = static_cast<const UCHAR*>(slot->AdminBuffer);
    context->HasData = 0;
    context->DataMdl = NULL;
    switch (slot->State) {
    case NVME_STATE_IDENTIFY_CONTROLLER: {
        if (!NVMeStatusIsSuccess(status)) {
            NVMeStateMachineFailed(extension, 64, index);
            break;
        }
        const USHORT cntlid = NVMeGet16(slot->ControllerData, NVME_IDCTRL_CNTLID);
        RtlCopyMemory(slot->ControllerData, data, NVME_IDENTIFY_BYTES);
        // The controller id the admin Connect returned is the one I/O queues must name.
        NVMePut16(slot->ControllerData, NVME_IDCTRL_CNTLID, cntlid);
        slot->ReadyWaitUs = 0;
        const ULONG nn = NVMeGet32(slot->ControllerData, NVME_IDCTRL_NN);
        if (nn == 0) {
            slot->UsableNamespaces = 0;
            if (slot->Discovery)
                __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
            else
                NVMeStateMachineFailed(extension, 64, index);
            break;
        }
        if (slot->RequestedIoQueues == 0) {
            // Namespaces but no I/O queue asked for: nothing could ever reach them.
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: namespaces but no I/O queues requested", index);
            NVMeStateMachineFailed(extension, 4, index);
            break;
        }
        if ((slot->ControllerData[NVME_IDCTRL_OACS] & 0x8) != 0) {
            __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_ACTIVE_LIST), __ATOMIC_RELEASE);
        } else {
            // The records hold at most 128 namespaces.
            slot->NamespaceCount = nn < NVME_MAX_NAMESPACES ? nn : NVME_MAX_NAMESPACES;
            __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_IDENTIFY_NAMESPACE), __ATOMIC_RELEASE);
        }
        break;
    }
    case NVME_STATE_ACTIVE_LIST:
    case NVME_STATE_ALLOCATED_LIST: {
        const bool active = slot->State == NVME_STATE_ACTIVE_LIST;
        if (!NVMeStatusIsSuccess(status)) {
            NVMeStateMachineFailed(extension, active ? 128 : 256, index);
            break;
        }
        // The lists are in increasing NSID order. A repeated NSID is the namespace already
        // taken (a second record would be a second disk over the same blocks); a list that
        // goes down is not one a controller may send.
        ULONG previous = 0;
        bool disordered = false;
        for (ULONG i = 0; i < 1024 && slot->NamespaceCount < NVME_MAX_NAMESPACES; i++) {
            const ULONG nsid = NVMeGet32(data, i * 4);
            if (nsid == 0) break;
            if (nsid == previous) continue;
            if (nsid < previous) {
                disordered = true;
                break;
            }
            previous = nsid;
            if (!active) {
                ULONG found = 0;
                if (NVMeGetNamespaceStateById(extension, nsid, &found, index) != 0) continue;
            }
            NvmeNamespaceRecord* record = slot->Namespaces[slot->NamespaceCount];
            record->Nsid = nsid;
            record->State = active ? 2 : 1;
            slot->NamespaceCount++;
        }
        if (disordered) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "TargetId: %u namespace list not in increasing order\n",
                       index);
            NVMeStateMachineFailed(extension, active ? 128 : 256, index);
            break;
        }
        __atomic_store_n(&slot->State, (UCHAR)(active ? NVME_STATE_ALLOCATED_LIST : NVME_STATE_IDENTIFY_NAMESPACE), __ATOMIC_RELEASE);
        if (!active && slot->NamespaceCount == 0) {
            slot->UsableNamespaces = 0;
            __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_CREATE_QUEUES), __ATOMIC_RELEASE);
        }
        break;
    }
    case NVME_STATE_IDENTIFY_NAMESPACE: {
        const ULONG nsid = NVMeGet32(context->SubmissionEntry, 4);
        if (!NVMeStatusIsSuccess(status)) {
            if (NVMeStatusType(status) == 0 && NVMeStatusCode(status) == 0x0B &&
                slot->CurrentNsid < NVMeGet32(slot->ControllerData, NVME_IDCTRL_NN) && !management) {
                slot->ReadyWaitUs = 0;
                slot->CurrentNsid++;
                // The skipped NSID is one of the count (NN) that no range query answers:
                // without counting it the identification would run past NN and fail.
                slot->Runtime.SkippedNamespaces++;
                if (slot->LbaRangeProgress + slot->Runtime.SkippedNamespaces >= slot->NamespaceCount) {
                    slot->UsableNamespaces = slot->NamespaceIndex;
                    __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_CREATE_QUEUES), __ATOMIC_RELEASE);
                }
                break;
            }
            NVMeStateMachineFailed(extension, 512, index);
            break;
        }
        const ULONG recordIndex = management ? slot->IdentifiedNamespaceIndex : slot->NamespaceIndex;
        NvmeNamespaceRecord* record = _Record(slot, recordIndex);
        if (record == NULL) {
            NVMeStateMachineFailed(extension, 512, index);
            break;
        }
        slot->IdentifiedNamespaceIndex++;
        RtlCopyMemory(record->Identify, data, NVME_IDENTIFY_BYTES);
        if (!management) record->Nsid = nsid;
        slot->CurrentNsid = record->Nsid;
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_SET_FEATURES), __ATOMIC_RELEASE);
        break;
    }
    case NVME_STATE_SET_FEATURES:
        _ProcessFeaturesCompletion(extension, slot, context);
        break;
    case NVME_STATE_LEARNING: {
        _FreeOwnedBuffer(extension, context);
        slot->ReadyWaitUs = 0;
        const ULONG granted = slot->IoSqGranted < slot->IoCqGranted ? slot->IoSqGranted : slot->IoCqGranted;
        if (slot->LearnedQueues < granted) break;
        slot->LearnedQueues = slot->ProcessorCount;
        __atomic_store_n(&slot->State, (UCHAR)(slot->NextQueueToLearn >= granted + 1 ? NVME_STATE_PROBE : NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
        break;
    }
    case NVME_STATE_PROBE: {
        _FreeOwnedBuffer(extension, context);
        if (!(NVMeStatusType(status) == 0 && NVMeStatusCode(status) == 0x82)) {
            NvmeNamespaceRecord* record = _Record(slot, slot->ProbeIndex);
            if (record != NULL) record->Probed = 1;
            slot->ProbeIndex++;
            if (slot->ProbeIndex >= slot->NamespaceCount) {
                slot->AllProbed = 1;
                __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
            }
        }
        break;
    }
    case NVME_TARGET_STATE_READY:
        return TRUE;
    default:
        NVMeStateMachineFailed(extension, 0x20000, index);
        break;
    }
    NVMeScheduleStateMachine(extension, index);
    return TRUE;
}

void NVMeConnectTargetWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    const ULONG index = _Index(extension, slot);
    _InitTimers(extension, slot);
    bool ok = false;
    do {
        if (!NVMeBuildCoreTable(extension, index)) break;
        ULONG requested = slot->Descriptor.RequestedIoQueues;
        if (requested > slot->ProcessorCount) requested = slot->ProcessorCount;
        if (requested < slot->ProcessorCount) slot->QueuePerDpc = 1;
        if (slot->Discovery) requested = 0;
        slot->RequestedIoQueues = requested;
        slot->Queues = static_cast<NvmeQueueInfo*>(
            NVMeAllocatePool(extension, (slot->ProcessorCount + 1) * sizeof(NvmeQueueInfo)));
        if (slot->Queues == NULL) break;
        RtlZeroMemory(slot->Queues, (slot->ProcessorCount + 1) * sizeof(NvmeQueueInfo));
        slot->CompletionRecords = static_cast<PUCHAR>(NVMeAllocatePool(extension, (slot->ProcessorCount + 1) * 48 + 48));
        if (slot->CompletionRecords == NULL) break;
        RtlZeroMemory(slot->CompletionRecords, (slot->ProcessorCount + 1) * 48 + 48);
        slot->AdminContext = static_cast<NvmeCommandContext*>(NVMeAllocatePool(extension, sizeof(NvmeCommandContext)));
        if (slot->AdminContext == NULL) break;
        RtlZeroMemory(slot->AdminContext, sizeof(NvmeCommandContext));
        if (NVMeAllocateQueue(extension, 0, extension->AdQEntries, 0, index) != NVME_STATUS_SUCCESS) break;
        slot->AdminQueueDepth = static_cast<USHORT>(extension->AdQEntries);
        if (NVMeConnectAdminQueue(extension, index) != NVME_STATUS_SUCCESS) break;
        auto* block = static_cast<NvmeNamespaceRecord*>(
            NVMeAllocateContiguousMemory(extension, extension->NamespaceBlockSize, 0));
        if (block == NULL) break;
        for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) slot->Namespaces[i] = block + i;
        slot->AdminBuffer = NVMeAllocateContiguousMemory(extension, NVME_IDENTIFY_BYTES, 0);
        if (slot->AdminBuffer == NULL) break;
        __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
        NVMeSetTargetFailed(slot, 0);
        slot->LearnedQueues = 0;
        slot->ProbeIndex = 0;
        slot->IoQueuesAllocated = 0;
        ok = true;
    } while (false);
    if (ok && !slot->Runtime.Removing) {
        // The start runs on from timers and completions; the bound ends it if it does not.
        LARGE_INTEGER bound;
        bound.QuadPart = -static_cast<LONGLONG>((extension->ReadyTimeoutUs + NVME_CONNECT_BOUND_EXTRA_US) * 10);
        KeSetTimer(&slot->Runtime.BoundTimer, bound, &slot->Runtime.BoundDpc);
        NVMeStartStateMachine(extension, 0, NULL, index);
    } else {
        // Closing the queues waits for the endpoint library's work items: not here.
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_FAILED), __ATOMIC_RELEASE);
        // Released here when no thread is free for it, as that thread would: a shutdown
        // holding the target is waited for, and one that comes later leaves it alone.
        if (_StartTargetThread(extension, slot, _TargetThreadWorkItem<_ReleaseFailedTarget>) != NVME_STATUS_SUCCESS)
            _ReleaseFailedTarget(extension, slot);
    }
    _EndTargetThread(extension, slot, entry);
}
