// Fabrics and admin commands: Connect, Property Get and Set, the controller's enable,
// disable and ready wait (synchronous, on the target's admin command context), and the
// admin commands of the start state machine (Identify, Number of Queues, LBA Range Type)
// and Abort.
#include "trace.h"

#include "controller.h"

namespace {

constexpr LONGLONG kSyncTimeout100ns = 10'000'000;  // one second

NvmeCommandContext* _PrepareSync(NvmeDeviceExtension* extension, ULONG targetIndex, USHORT queueId)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    NvmeCommandContext* context = slot->AdminContext;
    if (context == NULL) return NULL;
    RtlZeroMemory(context, sizeof(*context));
    context->DeviceExtension = extension;
    context->TargetIndex = targetIndex;
    context->OwnQueue = 1;
    context->QueueId = queueId;
    context->SentQueueId = 0xFFFF;
    context->Completion = NVMeSyncCommandCallback;
    KeInitializeEvent(&context->Event, SynchronizationEvent, FALSE);
    return context;
}

// Crash-dump mode: the response is polled for between short stalls, for at most
// `limitUs` (no interrupt or DPC brings it). TRUE when it came (the event is consumed).
bool _PollForResponse(NvmeDeviceExtension* extension, NvmeCommandContext* context, ULONG64 limitUs)
{
    constexpr ULONG kPollUs = 100;
    for (ULONG64 waited = 0;; waited += kPollUs) {
        NVMePollCompletions(extension, context->TargetIndex);
        if (KeReadStateEvent(&context->Event) != 0) {
            KeClearEvent(&context->Event);
            return true;
        }
        if (waited >= limitUs) return false;
        KeStallExecutionProcessor(kPollUs);
    }
}

// Submits the prepared command and waits for its response up to one second. A command
// that times out is given up: its late response is dropped and cannot complete the
// next command of the context. *Abandoned tells the caller so.
ULONG _RunSync(NvmeDeviceExtension* extension, NvmeCommandContext* context, bool* abandoned = NULL)
{
    if (abandoned != NULL) *abandoned = false;
    if (extension->CrashDump) NVMePollCompletions(extension, context->TargetIndex);
    if (!NVMeSubmitCommand(extension, context, FALSE, FALSE)) return NVME_STATUS_FAILURE;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -kSyncTimeout100ns;
    NTSTATUS wait;
    if (extension->CrashDump) {
        // No interrupts, no DPCs: the response is polled for, as long as the wait would be.
        wait = _PollForResponse(extension, context, kSyncTimeout100ns / 10) ? STATUS_SUCCESS : STATUS_TIMEOUT;
    } else {
        wait = KeWaitForSingleObject(&context->Event, Executive, KernelMode, FALSE, &timeout);
    }
    if (wait != STATUS_SUCCESS) {
        if (NVMeAbandonCommand(extension, context)) {
            if (abandoned != NULL) *abandoned = true;
            return NVME_STATUS_FAILURE;
        }
        // The response is being completed right now: its completion sets the event. In
        // crash-dump mode nothing but this thread runs it, and nothing may wait: it is
        // polled for, bounded.
        if (extension->CrashDump) {
            if (!_PollForResponse(extension, context, kSyncTimeout100ns / 10)) return NVME_STATUS_FAILURE;
        } else {
            KeWaitForSingleObject(&context->Event, Executive, KernelMode, FALSE, NULL);
        }
    }
    return NVME_STATUS_SUCCESS;
}

void _FabricsEntry(NvmeCommandContext* context, UCHAR fctype)
{
    RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
    context->SubmissionEntry[0] = NVME_OPC_FABRICS;
    context->SubmissionEntry[4] = fctype;
}

ULONG _Connect(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex, USHORT cntlid, USHORT sqsize,
               ULONG* dw0)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    NvmeCommandContext* context = _PrepareSync(extension, targetIndex, static_cast<USHORT>(queueId));
    if (context == NULL) return NVME_STATUS_FAILURE;
    auto* data = static_cast<PUCHAR>(NVMeAllocateZeroedBlock(extension, NVME_CONNECT_DATA_BYTES));
    if (data == NULL) return NVME_STATUS_RESOURCES;
    NVMeBuildConnectData(extension, slot, cntlid, data);
    _FabricsEntry(context, NVME_FCTYPE_CONNECT);
    NVMePut16(context->SubmissionEntry, 40, 0);
    NVMePut16(context->SubmissionEntry, 42, static_cast<USHORT>(queueId));
    NVMePut16(context->SubmissionEntry, 44, sqsize);
    ULONG result = NVME_STATUS_FAILURE;
    bool abandoned = false;
    if (NVMePrepareMDL(extension, context, data, NVME_CONNECT_DATA_BYTES) &&
        _RunSync(extension, context, &abandoned) == NVME_STATUS_SUCCESS) {
        result = NVMeStatusIsSuccess(context->ResponseStatus) ? NVME_STATUS_SUCCESS : NVME_STATUS_FAILURE;
        if (dw0 != NULL) *dw0 = context->ResponseDw0;
        if (result != 0)
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "target %u queue %u: Connect refused, status %#x",
                       targetIndex, queueId, context->ResponseStatus);
    }
    context->DataMdl = NULL;
    context->HasData = 0;
    // The invalidation of a given-up command's key is only posted: until the connection
    // closes, a late controller may still read the data, which must not be freed memory.
    // (A crash dump's memory is never used again.)
    NvmeRdmaContext* rdma = NULL;
    if (abandoned && !extension->CrashDump && slot->Queues != NULL && queueId <= slot->ProcessorCount)
        rdma = slot->Queues[queueId].Rdma;
    if (rdma != NULL && InterlockedCompareExchangePointer(&rdma->AbandonedConnectData, data, NULL) == NULL)
        return result;
    NVMeFreeZeroedBlock(extension, data);
    return result;
}

ULONG _PropertyGet(NvmeDeviceExtension* extension, ULONG offset, UCHAR eightBytes, ULONG64* value, ULONG targetIndex)
{
    NvmeCommandContext* context = _PrepareSync(extension, targetIndex, 0);
    if (context == NULL) return NVME_STATUS_FAILURE;
    _FabricsEntry(context, NVME_FCTYPE_PROPERTY_GET);
    context->SubmissionEntry[40] = eightBytes;
    NVMePut32(context->SubmissionEntry, 44, offset);
    if (_RunSync(extension, context) != NVME_STATUS_SUCCESS || !NVMeStatusIsSuccess(context->ResponseStatus))
        return NVME_STATUS_FAILURE;
    *value = eightBytes ? (static_cast<ULONG64>(context->ResponseDw1) << 32 | context->ResponseDw0)
                        : context->ResponseDw0;
    return NVME_STATUS_SUCCESS;
}

void _AdminEntry(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, UCHAR opcode)
{
    NvmeCommandContext* context = slot->AdminContext;
    RtlZeroMemory(context, sizeof(*context));
    context->DeviceExtension = extension;
    context->TargetIndex = slot->TargetIndex;
    context->OwnQueue = 1;
    context->QueueId = 0;
    context->SentQueueId = 0xFFFF;
    context->Completion = NVMeStateMachineCallback;
    context->SubmissionEntry[0] = opcode;
}

}  // namespace

void NVMeBuildConnectData(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, USHORT cntlid, PUCHAR data)
{
    RtlZeroMemory(data, NVME_CONNECT_DATA_BYTES);
    NVMeHostId(extension, slot, data + NVME_CONNECT_HOSTID);
    NVMePut16(data, NVME_CONNECT_CNTLID, cntlid);
    for (ULONG i = 0; i < NVME_NQN_WIRE_CHARS && slot->Descriptor.SubsystemNqn[i] != '\0'; i++)
        data[NVME_CONNECT_SUBNQN + i] = static_cast<UCHAR>(slot->Descriptor.SubsystemNqn[i]);
    for (ULONG i = 0; i < NVME_NQN_WIRE_CHARS && slot->Descriptor.HostNqn[i] != '\0'; i++)
        data[NVME_CONNECT_HOSTNQN + i] = static_cast<UCHAR>(slot->Descriptor.HostNqn[i]);
}

BOOLEAN NVMeSyncCommandCallback(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    UNREFERENCED_PARAMETER(extension);
    KeSetEvent(&context->Event, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

ULONG NVMeFabricsConnectAdminQueue(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    ULONG dw0 = 0;
    const ULONG status = _Connect(extension, 0, targetIndex, 0xFFFF, NVME_ADMIN_SQSIZE, &dw0);
    if (status == 0)
        NVMePut16(extension->Targets[targetIndex].ControllerData, NVME_IDCTRL_CNTLID, static_cast<USHORT>(dw0));
    return status;
}

ULONG NVMeFabricsConnectIoQueue(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    // SQSIZE is zero-based and may not pass the controller's MQES.
    USHORT sqsize = NVME_IO_SQSIZE;
    if (slot->Queues != NULL && slot->Queues[0].ConnectedSqSize != 0 && slot->Queues[0].ConnectedSqSize < sqsize)
        sqsize = slot->Queues[0].ConnectedSqSize;
    return _Connect(extension, queueId, targetIndex, NVMeGet16(slot->ControllerData, NVME_IDCTRL_CNTLID), sqsize,
                    NULL);
}

ULONG NVMePropertyGet4(NvmeDeviceExtension* extension, ULONG offset, ULONG* value, ULONG targetIndex)
{
    ULONG64 v = 0;
    const ULONG status = _PropertyGet(extension, offset, 0, &v, targetIndex);
    if (status == NVME_STATUS_SUCCESS) *value = static_cast<ULONG>(v);
    return status;
}

ULONG NVMePropertyGet8(NvmeDeviceExtension* extension, ULONG offset, ULONG64* value, ULONG targetIndex)
{
    return _PropertyGet(extension, offset, 1, value, targetIndex);
}

ULONG NVMePropertySet(NvmeDeviceExtension* extension, ULONG offset, ULONG value, ULONG targetIndex)
{
    NvmeCommandContext* context = _PrepareSync(extension, targetIndex, 0);
    if (context == NULL) return NVME_STATUS_FAILURE;
    _FabricsEntry(context, NVME_FCTYPE_PROPERTY_SET);
    context->SubmissionEntry[40] = 0;
    NVMePut32(context->SubmissionEntry, 44, offset);
    NVMePut64(context->SubmissionEntry, 48, value);
    if (_RunSync(extension, context) != NVME_STATUS_SUCCESS || !NVMeStatusIsSuccess(context->ResponseStatus))
        return NVME_STATUS_FAILURE;
    return NVME_STATUS_SUCCESS;
}

BOOLEAN NVMeEnableController(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    // The answer is not what decides: the ready wait that follows reads CSTS.RDY, and a
    // controller the enable did not reach never reports ready (failure 1 of the start).
    if (NVMePropertySet(extension, NVME_PROP_CC, NVME_CC_ENABLE, targetIndex) != NVME_STATUS_SUCCESS)
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "target %u: enable not acknowledged", targetIndex);
    return TRUE;
}

BOOLEAN NVMeWaitForReadyState(NvmeDeviceExtension* extension, ULONG wanted, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    ULONG csts = 0;
    ULONG elapsed = 0;
    if (NVMePropertyGet4(extension, NVME_PROP_CSTS, &csts, targetIndex) != NVME_STATUS_SUCCESS) return FALSE;
    // All ones is no register at all (the controller is gone), whatever the wanted state.
    while (csts == 0xFFFFFFFF || (csts & 1) != wanted) {
        if (csts == 0xFFFFFFFF) return FALSE;
        NVMeDelay(extension, NVME_STEP_INTERVAL_US);
        elapsed += NVME_STEP_INTERVAL_US;
        if (elapsed > extension->ReadyTimeoutUs) return FALSE;
        if (NVMePropertyGet4(extension, NVME_PROP_CSTS, &csts, targetIndex) != NVME_STATUS_SUCCESS) return FALSE;
    }
    slot->ElapsedUs = elapsed;
    return TRUE;
}

BOOLEAN NVMeDisableController(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (slot->Queues == NULL) return FALSE;
    ULONG cc = 0;
    if (NVMePropertyGet4(extension, NVME_PROP_CC, &cc, targetIndex) != NVME_STATUS_SUCCESS) return FALSE;
    if ((cc & 1) != 0) {
        if (!NVMeWaitForReadyState(extension, 1, targetIndex)) return FALSE;
        if (NVMePropertySet(extension, NVME_PROP_CC, cc & ~1u, targetIndex) != NVME_STATUS_SUCCESS) return FALSE;
        if (!NVMeWaitForReadyState(extension, 0, targetIndex)) return FALSE;
    }
    __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_WAIT_READY), __ATOMIC_RELEASE);
    return TRUE;
}

ULONG NVMeConnectAdminQueue(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    ULONG status = NVMeInitSubmissionQueueInfo(extension, 0, targetIndex);
    if (status == NVME_STATUS_SUCCESS) status = NVMeInitCompletionQueueInfo(extension, 0, targetIndex);
    if (status == NVME_STATUS_SUCCESS) status = NVMeInitCommandEntries(extension, 0, targetIndex);
    if (status != NVME_STATUS_SUCCESS) return status;
    status = NVMeFabricsConnectAdminQueue(extension, targetIndex);
    if (status != 0) return status;
    // Without CAP the queue sizes are unknown: a controller whose CAP cannot be read is
    // not started (rather than sized from a value nobody read).
    ULONG64 cap = 0;
    if (NVMePropertyGet8(extension, NVME_PROP_CAP, &cap, targetIndex) != NVME_STATUS_SUCCESS) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_IO, "target %u: CAP could not be read", targetIndex);
        return NVME_STATUS_FAILURE;
    }
    // MQES is zero-based and 0 is not a valid value: a controller reporting it is taken at
    // the smallest valid one (two entries). Taken as it stands it would size every later
    // target's I/O queues of this adapter to one entry, where no command could ever go.
    ULONG mqes = static_cast<ULONG>(cap & 0xFFFF);
    if (mqes == 0) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_IO, "target %u: CAP.MQES of 0 taken as 1", targetIndex);
        mqes = 1;
    }
    slot->Queues[0].ConnectedSqSize = static_cast<USHORT>(mqes < NVME_IO_SQSIZE ? mqes : NVME_IO_SQSIZE);
    if (!extension->CrashDump && mqes + 1 < extension->IoQEntries) extension->IoQEntries = mqes + 1;
    NVMeEnableController(extension, targetIndex);
    return NVME_STATUS_SUCCESS;
}

BOOLEAN NVMeIdentify(NvmeDeviceExtension* extension, ULONG nsid, ULONG cns, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    const bool namespaceManagement = (slot->ControllerData[NVME_IDCTRL_OACS] & 0x8) != 0;
    if (cns == 0 && nsid > NVMeGet32(slot->ControllerData, NVME_IDCTRL_NN) && !namespaceManagement) {
        slot->UsableNamespaces = 0;
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_CREATE_QUEUES), __ATOMIC_RELEASE);
        NVMeScheduleStateMachine(extension, targetIndex);
        return TRUE;
    }
    _AdminEntry(extension, slot, NVME_ADMIN_IDENTIFY);
    NvmeCommandContext* context = slot->AdminContext;
    NVMePut32(context->SubmissionEntry, 4, cns == 0 ? nsid : 0);
    NVMePut32(context->SubmissionEntry, 40, cns);
    RtlZeroMemory(slot->AdminBuffer, NVME_IDENTIFY_BYTES);
    if (!NVMePrepareMDL(extension, context, slot->AdminBuffer, NVME_IDENTIFY_BYTES)) return FALSE;
    return NVMeSubmitCommand(extension, context, FALSE, FALSE);
}

BOOLEAN NVMeSetNumberOfQueues(NvmeDeviceExtension* extension, ULONG count, ULONG cns, ULONG targetIndex)
{
    UNREFERENCED_PARAMETER(cns);
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    _AdminEntry(extension, slot, NVME_ADMIN_SET_FEATURES);
    NvmeCommandContext* context = slot->AdminContext;
    const ULONG n = count == 0 ? 0 : count - 1;
    NVMePut32(context->SubmissionEntry, 40, 7);
    NVMePut32(context->SubmissionEntry, 44, (n & 0xFFFF) | (n << 16));
    return NVMeSubmitCommand(extension, context, FALSE, FALSE);
}

BOOLEAN NVMeLbaRangeFeature(NvmeDeviceExtension* extension, ULONG nsid, ULONG cns, ULONG targetIndex)
{
    UNREFERENCED_PARAMETER(cns);
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    const bool namespaceManagement = (slot->ControllerData[NVME_IDCTRL_OACS] & 0x8) != 0;
    if (!namespaceManagement && (nsid == 0 || nsid > slot->NamespaceCount)) return FALSE;
    _AdminEntry(extension, slot, NVME_ADMIN_GET_FEATURES);
    NvmeCommandContext* context = slot->AdminContext;
    NVMePut32(context->SubmissionEntry, 4, nsid);
    NVMePut32(context->SubmissionEntry, 40, 3);
    RtlZeroMemory(slot->AdminBuffer, NVME_IDENTIFY_BYTES);
    if (!NVMePrepareMDL(extension, context, slot->AdminBuffer, 64)) return FALSE;
    return NVMeSubmitCommand(extension, context, FALSE, FALSE);
}

BOOLEAN NVMeIssueAbort(NvmeCommandContext* context, USHORT sqid, USHORT cid)
{
    RtlZeroMemory(context->SubmissionEntry, sizeof(context->SubmissionEntry));
    context->AbortsIssued++;
    context->SubmissionEntry[0] = NVME_ADMIN_ABORT;
    NVMePut32(context->SubmissionEntry, 40, static_cast<ULONG>(sqid) | (static_cast<ULONG>(cid) << 16));
    context->OwnQueue = 1;
    context->QueueId = 0;
    context->HasData = 0;
    return NVMeSubmitCommand(context->DeviceExtension, context, FALSE, FALSE);
}
