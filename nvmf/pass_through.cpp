// Targets and the pass-through interface: the "NvmeMini" SRB_IO_CONTROL requests that add,
// query and remove targets and pass NVMe admin and NVM commands through to a connected
// controller after checking them, the target records, and the completion of passed
// commands.
//
// Every length the caller states is held against the SRB's own buffer: nothing past
// DataTransferLength is ever described to the controller. Add and remove finish later,
// from the start state machine and from the removal, never by waiting in start-I/O.
#include "trace.h"

#include "controller.h"
#include "scsi_translation.h"

namespace {

ULONG _Get(const PUCHAR buffer, ULONG at) { return NVMeGet32(buffer, at); }

void _SetReturnCode(PSCSI_REQUEST_BLOCK srb, ULONG code)
{
    NVMePut32(srb->DataBuffer, NVME_PT_RETURN_CODE, code);
}

void _Complete(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, UCHAR status)
{
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, extension, srb);
}

void _Refuse(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, ULONG code)
{
    _SetReturnCode(srb, code);
    _Complete(extension, srb, SRB_STATUS_SUCCESS);
}

NvmeCommandContext* _Context(PSCSI_REQUEST_BLOCK srb) { return static_cast<NvmeCommandContext*>(srb->SrbExtension); }

bool _EqualNoCase(const char* a, const char* b, ULONG limit)
{
    for (ULONG i = 0; i < limit; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
        if (x == '\0') return true;
    }
    return true;
}

bool _EqualNqn(const char* a, const char* b)
{
    for (ULONG i = 0; i < 256; i++) {
        if (a[i] != b[i]) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

// Describes `length` bytes of the request's data (offset 156) for the transfer; the SRB
// must hold them.
bool _Describe(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, ULONG64 length)
{
    // The MDL describes the length rounded up to whole dwords: all of it must lie in the SRB.
    if (length == 0 || NVME_PT_DATA + ((length + 3) & ~3ull) > srb->DataTransferLength) return false;
    return NVMePrepareMDL(extension, _Context(srb), static_cast<PUCHAR>(srb->DataBuffer) + NVME_PT_DATA,
                          static_cast<ULONG>(length)) != FALSE;
}

// The direction check of vendor-specific commands; 0 when the command may go.
ULONG _VendorCheck(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    const ULONG direction = _Get(request, NVME_PT_DIRECTION);
    const ULONG64 bytes = static_cast<ULONG64>(_Get(request, NVME_PT_SQE + 40)) * 4;
    const ULONG dataLength = _Get(request, NVME_PT_DATA_LENGTH);
    const ULONG returnLength = _Get(request, NVME_PT_RETURN_LENGTH);
    if (direction == 0) return 0;
    if (direction != 1 && direction != 2) return NVME_PT_BAD_DIRECTION;
    if (bytes == 0) return NVME_PT_NO_VENDOR_LENGTH;
    if (direction == 1 && dataLength < bytes) return NVME_PT_DATA_TOO_SHORT;
    if (direction == 2 && returnLength < bytes + NVME_PT_DATA) return NVME_PT_RETURN_TOO_SHORT;
    return _Describe(extension, srb, bytes) ? 0 : NVME_PT_NOT_DESCRIBED;
}

ULONG _CheckNvmCommand(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request, NvmeTargetSlot* slot)
{
    const UCHAR opcode = request[NVME_PT_SQE];
    const ULONG dataLength = _Get(request, NVME_PT_DATA_LENGTH);
    switch (opcode) {
    case 0x00:
    case 0x04:
        return 0;
    case 0x01:
    case 0x02:
        return NVME_PT_READ_WRITE;
    case 0x05: {
        ULONG index = 0;
        NvmeCommandContext* context = _Context(srb);
        if (!NVMeLookupNamespaceSlot(context, 0, &index) || slot->Namespaces[index] == NULL ||
            slot->Namespaces[index]->State != 2)
            return NVME_PT_NOT_CONNECTED;
        const ULONG lbads = NVMeNamespaceLbads(slot->Namespaces[index]);
        if (lbads == 0) return NVME_PT_NOT_CONNECTED;
        const ULONG64 bytes = (static_cast<ULONG64>(_Get(request, NVME_PT_SQE + 48) & 0xFFFF) + 1) << lbads;
        if (dataLength < bytes) return NVME_PT_DATA_TOO_SHORT;
        return _Describe(extension, srb, bytes) ? 0 : NVME_PT_NOT_DESCRIBED;
    }
    case 0x09: {
        const ULONG64 bytes = (static_cast<ULONG64>(_Get(request, NVME_PT_SQE + 40) & 0xFF) + 1) * 16;
        if (dataLength < bytes) return NVME_PT_DATA_TOO_SHORT;
        return _Describe(extension, srb, bytes) ? 0 : NVME_PT_NOT_DESCRIBED;
    }
    default:
        if (opcode >= 0x80) {
            if ((slot->ControllerData[NVME_IDCTRL_NVSCC] & 1) == 0) return NVME_PT_NO_NVM_VENDOR;
            return _VendorCheck(extension, srb, request);
        }
        return NVME_PT_BAD_NVM_OPCODE;
    }
}

ULONG _CheckAdminCommand(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request,
                         NvmeTargetSlot* slot, ULONG targetIndex)
{
    const UCHAR opcode = request[NVME_PT_SQE];
    const ULONG dataLength = _Get(request, NVME_PT_DATA_LENGTH);
    const ULONG returnLength = _Get(request, NVME_PT_RETURN_LENGTH);
    const UCHAR oacs = slot->ControllerData[NVME_IDCTRL_OACS];
    const ULONG cdw10 = _Get(request, NVME_PT_SQE + 40);
    const ULONG cdw11 = _Get(request, NVME_PT_SQE + 44);
    switch (opcode) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x08:
        return NVME_PT_ADMIN_UNSUPPORTED;
    case 0x02: {
        // NUMD is up to 32 bits of dwords: the byte count needs 64 bits.
        const ULONG64 numd = (static_cast<ULONG64>(_Get(request, NVME_PT_SQE + 44) & 0xFFFF) << 16) + (cdw10 >> 16);
        const ULONG64 bytes = numd * 4 + 4;
        if (returnLength < bytes + NVME_PT_DATA) return NVME_PT_RETURN_TOO_SHORT;
        return _Describe(extension, srb, bytes) ? 0 : NVME_PT_NOT_DESCRIBED;
    }
    case 0x06:
        if ((extension->TargetInfo[targetIndex].Flags & NVME_TARGET_INFO_CONNECTED) == 0) return NVME_PT_NOT_CONNECTED;
        if (returnLength <= 4251) return NVME_PT_RETURN_TOO_SHORT;
        return _Describe(extension, srb, NVME_IDENTIFY_BYTES) ? 0 : NVME_PT_NOT_DESCRIBED;
    case 0x09:
    case 0x0A: {
        const ULONG feature = cdw10 & 0xFF;
        if (opcode == 0x09 && feature == 7) return NVME_PT_ADMIN_UNSUPPORTED;
        if (feature == 3) {
            if (opcode == 0x09 && dataLength < 64) return NVME_PT_DATA_TOO_SHORT;
            if (opcode == 0x0A && returnLength < 220) return NVME_PT_RETURN_TOO_SHORT;
            return _Describe(extension, srb, 64) ? 0 : NVME_PT_NOT_DESCRIBED;
        }
        return 0;
    }
    case 0x0C: {
        // Counted only once it passes; its completion gives the count back.
        const ULONG limit = static_cast<ULONG>(slot->ControllerData[NVME_IDCTRL_AERL]) + 1;
        if (static_cast<ULONG>(slot->AsyncEventsPassedThrough) + 1 > limit) return NVME_PT_AER_LIMIT;
        slot->AsyncEventsPassedThrough++;
        return 0;
    }
    case 0x0D:
        if ((oacs & 0x8) == 0) return NVME_PT_ADMIN_UNSUPPORTED;
        return NVMePassThroughCheckNamespaceManagement(extension, srb, request);
    case 0x15:
        if ((oacs & 0x8) == 0) return NVME_PT_ADMIN_UNSUPPORTED;
        return NVMePassThroughCheckNamespaceAttachment(extension, srb, request);
    case 0x10:
        return (oacs & 0x4) == 0 ? NVME_PT_ADMIN_UNSUPPORTED : 0;
    case 0x11: {
        if ((oacs & 0x4) == 0) return NVME_PT_ADMIN_UNSUPPORTED;
        const ULONG64 bytes = static_cast<ULONG64>(cdw10) * 4 + 4;
        if (dataLength < bytes) return NVME_PT_DATA_TOO_SHORT;
        return _Describe(extension, srb, bytes) ? 0 : NVME_PT_NOT_DESCRIBED;
    }
    case 0x80:
        if ((oacs & 0x2) == 0) return NVME_PT_ADMIN_UNSUPPORTED;
        // One Format NVM at a time in the adapter.
        if (!NVMeFormatMove(&extension->FormatState, 0, NVME_FORMAT_REQUESTED)) return NVME_PT_FORMAT_BUSY;
        _Context(srb)->Completion = NVMeFormatNvmComplete;
        return 0;
    case 0x81:
    case 0x82: {
        if ((oacs & 0x1) == 0) return NVME_PT_ADMIN_UNSUPPORTED;
        if (opcode == 0x81 && dataLength < cdw11) return NVME_PT_DATA_TOO_SHORT;
        if (opcode == 0x82 && returnLength < static_cast<ULONG64>(cdw11) + NVME_PT_DATA) return NVME_PT_RETURN_TOO_SHORT;
        if (cdw11 != 0 && !_Describe(extension, srb, cdw11)) return NVME_PT_NOT_DESCRIBED;
        return 0;
    }
    default:
        if (opcode == 0xC0 || opcode >= 0xC4) {
            if ((slot->ControllerData[NVME_IDCTRL_AVSCC] & 1) == 0) return NVME_PT_NO_ADMIN_VENDOR;
            return _VendorCheck(extension, srb, request);
        }
        return NVME_PT_BAD_ADMIN_OPCODE;
    }
}

// 0xC1: fills a slot and starts the connect; the request ends with the start.
bool _AddTarget(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    if (srb->DataTransferLength < NVME_PT_DATA + sizeof(NvmeTargetDescriptor)) {
        _Refuse(extension, srb, NVME_PT_DATA_TOO_SHORT);
        return true;
    }
    auto* descriptor = reinterpret_cast<NvmeTargetDescriptor*>(request + NVME_PT_DATA);
    // The NQNs are text of at most 255 characters within their fields.
    descriptor->SubsystemNqn[255] = '\0';
    descriptor->HostNqn[255] = '\0';
    NvmeTargetSlot* slot = NVMeAddTarget(extension, descriptor);
    if (slot == NULL) {
        _Refuse(extension, srb, NVME_PT_NOT_CONNECTED);
        return true;
    }
    const ULONG index = slot->TargetIndex;
    slot->Discovery = _EqualNoCase(descriptor->SubsystemNqn, NVME_DISCOVERY_NQN, NVME_NQN_WIRE_CHARS) ? 1 : 0;
    slot->Runtime.AddSrb = srb;
    if (!slot->Discovery && descriptor->RequestedIoQueues == 0) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: no I/O queues requested", index);
    }
    // The connect runs on a thread of its own: a refused connection closes its endpoint,
    // which waits for the endpoint library's work items, and they must not queue behind it.
    if (NVMeStartTargetThread(extension, slot, NVMeConnectTargetWorkItem) != NVME_STATUS_SUCCESS) {
        slot->Runtime.AddSrb = NULL;
        FreeTargetInfo(extension, slot);
        _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
    }
    return true;
}

// Sleeps 5 ms at a time while `busy` holds, for at most the connect bound (the ready
// time-out and its margin): a start or reconnect ends within it.
template <typename Busy>
void _WaitWithinConnectBound(const NvmeDeviceExtension* extension, Busy busy)
{
    LARGE_INTEGER poll;
    poll.QuadPart = -50'000;
    const ULONG64 bound = (static_cast<ULONG64>(extension->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US) / 5000;
    for (ULONG64 i = 0; i < bound && busy(); i++) KeDelayExecutionThread(KernelMode, FALSE, &poll);
}

// A removal that came while the target's add was starting: once the add has ended, the
// target it names is removed, or the request ends with 0 when the failed add freed it.
void _RemoveAfterAddWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(entry->Context2);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    const ULONG index = slot->TargetIndex;
    // The adapter's quiesce stops the start: its add then ends only with the adapter, and
    // the stop waits for this thread's entry.
    _WaitWithinConnectBound(extension, [slot] {
        return __atomic_load_n(&slot->Runtime.AddSrb, __ATOMIC_ACQUIRE) != NULL &&
               !__atomic_load_n(&slot->Runtime.Quiesced, __ATOMIC_ACQUIRE);
    });
    const bool pending = __atomic_load_n(&slot->Runtime.AddSrb, __ATOMIC_ACQUIRE) != NULL;
    NVMeAcquireSpinLock(&extension->TargetLock);
    const bool gone = (extension->TargetInfo[index].Flags & NVME_TARGET_INFO_CONNECTED) == 0 ||
                      slot->Runtime.Generation != slot->Runtime.RemoveAfterAddGeneration;
    NVMeReleaseSpinLock(&extension->TargetLock);
    __atomic_store_n(&slot->Runtime.RemoveAfterAddSrb, static_cast<PSCSI_REQUEST_BLOCK>(NULL), __ATOMIC_RELEASE);
    if (pending)
        _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
    else if (gone)
        _Refuse(extension, srb, NVME_PT_SUCCESS);
    else
        NVMeResetController(extension, srb, 1, index);
    NVMePutWorkItemEntry(extension, entry);
}

bool _RemoveTarget(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    if (srb->DataTransferLength < NVME_PT_DATA + sizeof(NvmeTargetDescriptor)) {
        _Refuse(extension, srb, NVME_PT_DATA_TOO_SHORT);
        return true;
    }
    auto* descriptor = reinterpret_cast<NvmeTargetDescriptor*>(request + NVME_PT_DATA);
    const ULONG index = descriptor->TargetIndex;
    if (index >= NVME_MAX_TARGETS) {
        _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        return true;
    }
    NvmeTargetSlot* slot = &extension->Targets[index];
    if ((extension->TargetInfo[index].Flags & NVME_TARGET_INFO_CONNECTED) == 0) {
        _Refuse(extension, srb, NVME_PT_SUCCESS);
        return true;
    }
    // One removal at a time: a second one for the same target is refused.
    if (slot->Runtime.RemoveSrb != NULL ||
        __atomic_load_n(&slot->Runtime.RemoveAfterAddSrb, __ATOMIC_ACQUIRE) != NULL) {
        _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        return true;
    }
    RtlZeroMemory(descriptor->SubsystemNqn, sizeof(descriptor->SubsystemNqn));
    for (ULONG i = 0; i < NVME_NQN_WIRE_CHARS && extension->TargetInfo[index].SubsystemNqn[i] != '\0'; i++)
        descriptor->SubsystemNqn[i] = extension->TargetInfo[index].SubsystemNqn[i];
    if (slot->Runtime.AddSrb != NULL) {
        // The add is still starting the target: the removal follows once it has ended.
        NVMeAcquireSpinLock(&extension->TargetLock);
        slot->Runtime.RemoveAfterAddGeneration = slot->Runtime.Generation;
        NVMeReleaseSpinLock(&extension->TargetLock);
        __atomic_store_n(&slot->Runtime.RemoveAfterAddSrb, srb, __ATOMIC_RELEASE);
        if (NVMeAllocateAndStartThread(extension, _RemoveAfterAddWorkItem, slot, srb) != NVME_STATUS_SUCCESS) {
            __atomic_store_n(&slot->Runtime.RemoveAfterAddSrb, static_cast<PSCSI_REQUEST_BLOCK>(NULL),
                             __ATOMIC_RELEASE);
            _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        }
        return true;
    }
    NVMeResetController(extension, srb, 1, index);
    return true;
}

// Ends a request the removal holds: a tool's with return code 0, a Storport reset as done.
void _EndRemovalRequest(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    if (srb == NULL) return;
    if (srb->Function == SRB_FUNCTION_IO_CONTROL) {
        _Refuse(extension, srb, NVME_PT_SUCCESS);
        return;
    }
    _Complete(extension, srb, SRB_STATUS_SUCCESS);
}

// The removal's request is ended by whoever takes it from the slot: the removal, at its
// bound or at its end, or the PnP stop's free of every target. A NULL request is nobody's.
bool _TakeRemovalRequest(NvmeTargetSlot* slot, PSCSI_REQUEST_BLOCK srb)
{
    if (srb == NULL) return false;
    PSCSI_REQUEST_BLOCK mine = srb;
    return __atomic_compare_exchange_n(&slot->Runtime.RemoveSrb, &mine, static_cast<PSCSI_REQUEST_BLOCK>(NULL), false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// A removal request that ends before the target is gone: a tool's with return code 1.
void _FailRemovalRequest(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    if (srb->Function == SRB_FUNCTION_IO_CONTROL) {
        _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        return;
    }
    _Complete(extension, srb, SRB_STATUS_ERROR);
}

void _RemovalWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(entry->Context2);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    const ULONG index = slot->TargetIndex;
    // A reconnect under way (a reset's or a restart's) finishes first: it owns the queues
    // until it ends; so do the threads of the start that followed it (queue creation, a failed start's release),
    // and a stop or a shutdown that took hold of the target before it saw this removal
    // (its synchronous commands on the admin context, the shutdown's free).
    const auto busy = [slot] {
        return __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_SEQ_CST) != 0 ||
               __atomic_load_n(&slot->Runtime.StartThreads, __ATOMIC_ACQUIRE) != 0 ||
               __atomic_load_n(&slot->Runtime.StopHolds, __ATOMIC_SEQ_CST) != 0;
    };
    _WaitWithinConnectBound(extension, busy);
    bool late = false;
    if (busy()) {
        // A reconnect that waits out each firmware answer the adapter withholds, over every
        // queue's close and connect, outlasts the request's bound: the request ends there as
        // failed (and a reset request that asked for the removal with it), while the free
        // still waits for the reconnect. Every step of it is bounded, so the wait ends.
        late = true;
        if (_TakeRemovalRequest(slot, srb)) _FailRemovalRequest(extension, srb);
        srb = NULL;
        PSCSI_REQUEST_BLOCK reset = static_cast<PSCSI_REQUEST_BLOCK>(
            InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.ResetSrb), NULL));
        if (reset != NULL) _Refuse(extension, reset, NVME_PT_TARGET_FAILED);
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER,
                   "target %u: the removal's free waits past its bound for%s%s%s", index,
                   __atomic_load_n(&slot->Runtime.StopHolds, __ATOMIC_SEQ_CST) != 0 ? " the stop's hold" : "",
                   __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_SEQ_CST) != 0 ? " a reconnect" : "",
                   __atomic_load_n(&slot->Runtime.StartThreads, __ATOMIC_ACQUIRE) != 0 ? " the start's threads" : "");
        while (busy()) NVMeSleep(extension, 5000);
    }
    // A reconnect or start that failed meanwhile freed the target itself (or is freeing
    // it); the slot may even hold a target added since. Either way the one asked for is gone.
    // So it is when the adapter's PnP stop began during a wait past the bound: the stop
    // waited for the reconnect too and frees every target itself.
    NVMeAcquireSpinLock(&extension->TargetLock);
    const bool gone = extension->TargetInfo[index].Flags == 0 || slot->Runtime.Generation != slot->Runtime.RemoveGeneration ||
                      (late && __atomic_load_n(&slot->Runtime.Quiesced, __ATOMIC_ACQUIRE) != 0) ||
                      InterlockedExchange(&slot->Runtime.Releasing, 1) != 0;
    NVMeReleaseSpinLock(&extension->TargetLock);
    if (gone) {
        // A later add's removal may have taken the request field since: only this one's is
        // cleared, and the request ends once, by whoever takes it.
        if (_TakeRemovalRequest(slot, srb)) _EndRemovalRequest(extension, srb);
        // So does a reset request that asked for this removal.
        PSCSI_REQUEST_BLOCK reset = static_cast<PSCSI_REQUEST_BLOCK>(
            InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.ResetSrb), NULL));
        if (reset != NULL) _Refuse(extension, reset, NVME_PT_SUCCESS);
        NVMePutWorkItemEntry(extension, entry);
        return;
    }
    NVMeStopTargetTimers(extension, index);
    // Whoever asked for the removal, the target's commands end with an error: first those
    // start I/O is still sending or left on a pending list, then those out.
    NVMeEndTargetSubmissions(extension, index, SRB_STATUS_ERROR);
    NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_ERROR, index);
    NVMeAbandonFormat(extension, index);
    NVMeFreeTargetResources(extension, index);
    __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
    __atomic_store_n(&slot->State, (UCHAR)(0), __ATOMIC_RELEASE);
    __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
    NVMeFinishAddRequest(extension, index, NVME_PT_TARGET_FAILED);
    // A reset request waiting on this target ends with it.
    PSCSI_REQUEST_BLOCK reset = static_cast<PSCSI_REQUEST_BLOCK>(
        InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.ResetSrb), NULL));
    if (reset != NULL) _Refuse(extension, reset, NVME_PT_SUCCESS);
    // Whatever of the slot this removal still has is taken before the slot's release, the
    // last write to it (an add may take it at once); the requests end after it, so a tool
    // that adds the target again once its removal ended finds the slot free.
    const bool ownRequest = _TakeRemovalRequest(slot, srb);
    const NvmeRestartWaiters waiters = NVMeTakeRestartWaiters(slot);
    FreeTargetInfo(extension, slot);
    if (ownRequest) _EndRemovalRequest(extension, srb);
    StorPortNotification(BusChangeDetected, extension, 0);
    NVMeEndRestartWaiters(extension, waiters);
    NVMePutWorkItemEntry(extension, entry);
}

void _QueryInterface(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, PUCHAR request)
{
    if (_Get(request, NVME_PT_RETURN_LENGTH) < 160 || srb->DataTransferLength < 160) {
        _Refuse(extension, srb, NVME_PT_RETURN_TOO_SHORT);
        return;
    }
    const ULONG interfaceIndex = NVMePairedInterfaceIndex(extension);
    if (interfaceIndex == 0) {
        _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        return;
    }
    NVMePut32(request, NVME_PT_DATA, interfaceIndex);
    _Refuse(extension, srb, NVME_PT_SUCCESS);
}

}  // namespace

NvmeTargetSlot* NVMeAddTarget(NvmeDeviceExtension* extension, NvmeTargetDescriptor* descriptor)
{
    NvmeTargetSlot* result = NULL;
    NVMeAcquireSpinLock(&extension->TargetLock);
    // No target is added while the adapter's targets are quiesced: the stop frees them all.
    bool refused = __atomic_load_n(&extension->TargetsQuiesced, __ATOMIC_ACQUIRE) != 0;
    for (ULONG i = 0; i < NVME_MAX_TARGETS && !refused; i++)
        refused = (extension->TargetInfo[i].Flags & NVME_TARGET_INFO_CONNECTED) != 0 &&
                  _EqualNqn(extension->TargetInfo[i].SubsystemNqn, descriptor->SubsystemNqn);
    for (ULONG i = 0; i < NVME_MAX_TARGETS && !refused && result == NULL; i++) {
        if (extension->TargetInfo[i].Flags != 0) continue;
        NvmeTargetSlot* slot = &extension->Targets[i];
        slot->TargetIndex = i;
        descriptor->TargetIndex = i;
        RtlCopyMemory(&slot->Descriptor, descriptor, sizeof(*descriptor));
        RtlZeroMemory(extension->TargetInfo[i].SubsystemNqn, sizeof(extension->TargetInfo[i].SubsystemNqn));
        for (ULONG c = 0; c < 255 && descriptor->SubsystemNqn[c] != '\0'; c++)
            extension->TargetInfo[i].SubsystemNqn[c] = descriptor->SubsystemNqn[c];
        extension->TargetInfo[i].Flags = NVME_TARGET_INFO_CONNECTED | NVME_TARGET_INFO_ALLOCATED;
        slot->Runtime.Generation++;
        NVMeReopenTargetSubmissions(slot);
        __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_WAIT_READY), __ATOMIC_RELEASE);
        __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
        NVMeSetTargetFailed(slot, 0);
        __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
        __atomic_store_n(&slot->NoReconnect, (UCHAR)0, __ATOMIC_RELEASE);
        // A PnP stop's quiesce ended with the restart (the mark above is clear): the
        // target is not one a stop frees, and its removal frees it as any other's. Under
        // the lock, so a quiesce that comes next marks it again.
        InterlockedExchange(&slot->Runtime.Removing, 0);
        InterlockedExchange(&slot->Runtime.Releasing, 0);
        InterlockedExchange(&slot->Runtime.Quiesced, 0);
        slot->AsyncEventsPassedThrough = 0;
        RtlZeroMemory(slot->ControllerData, sizeof(slot->ControllerData));
        result = slot;
    }
    NVMeReleaseSpinLock(&extension->TargetLock);
    return result;
}

void FreeTargetInfo(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    if (slot == NULL || slot->TargetIndex == 255 || slot->TargetIndex >= NVME_MAX_TARGETS) return;
    NVMeAcquireSpinLock(&extension->TargetLock);
    NvmeTargetInfo* info = &extension->TargetInfo[slot->TargetIndex];
    info->Flags &= static_cast<USHORT>(~(NVME_TARGET_INFO_CONNECTED | NVME_TARGET_INFO_ALLOCATED));
    RtlZeroMemory(info->SubsystemNqn, sizeof(info->SubsystemNqn));
    NVMeReleaseSpinLock(&extension->TargetLock);
}

ULONG NVMeGetNamespaceStateById(NvmeDeviceExtension* extension, ULONG nsid, ULONG* index, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    *index = 0xFFFFFFFF;
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES && slot->Namespaces[i] != NULL; i++) {
        if (slot->Namespaces[i]->Nsid == nsid && nsid != 0) {
            *index = i;
            return slot->Namespaces[i]->State;
        }
    }
    return 0;
}

BOOLEAN NVMeLookupNamespaceSlot(NvmeCommandContext* context, ULONG nsid, ULONG* index)
{
    NvmeDeviceExtension* extension = context->DeviceExtension;
    if (context->TargetIndex >= NVME_MAX_TARGETS) return FALSE;
    if (nsid == 0) nsid = NVMeGet32(context->SubmissionEntry, 4);
    if (nsid == 0 && context->Srb != NULL) {
        PUCHAR request = static_cast<PUCHAR>(context->Srb->DataBuffer);
        nsid = NVMeGet32(request, NVME_PT_SQE + 4);
    }
    ULONG found = 0;
    NVMeGetNamespaceStateById(extension, nsid, &found, context->TargetIndex);
    *index = found;
    return found != 0xFFFFFFFF;
}

ULONG NVMeFindFreeNamespaceSlot(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    UNREFERENCED_PARAMETER(extension);
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES && slot->Namespaces[i] != NULL; i++) {
        const NvmeNamespaceRecord* r = slot->Namespaces[i];
        if (r->Nsid == 0 && r->State == 0 && ReadAcquire(&r->UsableState) == 0) return i;
    }
    return 0xFFFFFFFF;
}

void NVMeFinishAddRequest(NvmeDeviceExtension* extension, ULONG targetIndex, ULONG returnCode)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    PSCSI_REQUEST_BLOCK srb =
        static_cast<PSCSI_REQUEST_BLOCK>(InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.AddSrb), NULL));
    if (srb == NULL) return;
    _Refuse(extension, srb, returnCode);
}

BOOLEAN NVMePassThrough(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeTargetSlot** held)
{
    *held = NULL;
    auto* request = static_cast<PUCHAR>(srb->DataBuffer);
    NvmeCommandContext* context = _Context(srb);
    if (srb->DataTransferLength <= 155) {
        _Refuse(extension, srb, NVME_PT_DATA_TOO_SHORT);
        return TRUE;
    }
    const ULONG targetIndex = _Get(request, NVME_PT_TARGET_INDEX);
    context->TargetIndex = targetIndex;
    const ULONG returnLength = _Get(request, NVME_PT_RETURN_LENGTH);
    // The return buffer is the SRB's: a larger claim would expose what lies beyond it.
    if (returnLength < NVME_PT_DATA || returnLength > srb->DataTransferLength) {
        _Refuse(extension, srb, NVME_PT_RETURN_TOO_SHORT);
        return TRUE;
    }
    context->Completion = NVMeIoctlCompletion;
    const UCHAR opcode = request[NVME_PT_SQE];
    const ULONG qid = _Get(request, NVME_PT_QID);
    if (qid == 0 && opcode == 0xC1) return _AddTarget(extension, srb, request);
    if (qid == 0 && opcode == 0xC2) {
        _QueryInterface(extension, srb, request);
        return TRUE;
    }
    if (qid == 0 && opcode == 0xC3) return _RemoveTarget(extension, srb, request);
    if (targetIndex >= NVME_MAX_TARGETS) {
        _Refuse(extension, srb, NVME_PT_NOT_CONNECTED);
        return TRUE;
    }
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    // Held from this check to the command's send: a removal frees the queues only after.
    if (!NVMeHoldTarget(slot)) {
        _Refuse(extension, srb, NVME_PT_NOT_CONNECTED);
        return TRUE;
    }
    *held = slot;
    if ((extension->TargetInfo[targetIndex].Flags & NVME_TARGET_INFO_CONNECTED) == 0 || !NVMeTargetReady(slot) ||
        NVMeTargetFailed(slot) || slot->Queues == NULL) {
        _Refuse(extension, srb, NVME_PT_NOT_CONNECTED);
        return TRUE;
    }
    const ULONG code = qid != 0 ? _CheckNvmCommand(extension, srb, request, slot)
                                : _CheckAdminCommand(extension, srb, request, slot, targetIndex);
    if (code != 0) {
        context->HasData = 0;
        context->DataMdl = NULL;
        _Refuse(extension, srb, code);
        return TRUE;
    }
    RtlCopyMemory(context->SubmissionEntry, request + NVME_PT_SQE, NVME_SQE_BYTES);
    // The data descriptor is the driver's to write.
    RtlZeroMemory(context->SubmissionEntry + 24, 16);
    context->SubmissionEntry[1] = 0;
    context->OwnQueue = qid == 0 ? 1 : 0;
    context->QueueId = 0;
    // The caller says which way the data goes; the registration allows that way only.
    const ULONG direction = _Get(request, NVME_PT_DIRECTION);
    context->PeerAccess = direction == 1 ? NDKSOCK_PEER_READS : direction == 2 ? NDKSOCK_PEER_WRITES : 0;
    return FALSE;
}

void NVMeIoControlDispatch(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    auto* header = static_cast<PSRB_IO_CONTROL>(srb->DataBuffer);
    NvmeCommandContext* context = _Context(srb);
    switch (header->ControlCode) {
    case NVME_IOCTL_PASS_THROUGH: {
        auto* request = static_cast<PUCHAR>(srb->DataBuffer);
        if (context->OwnQueue && request[NVME_PT_SQE] == 0x80) {
            const ULONG code = NVMePassThroughCheckFormat(extension, srb, request);
            if (code != 0) {
                // A refused format leaves nothing pending.
                NVMeFormatMove(&extension->FormatState, NVME_FORMAT_REQUESTED, 0);
                _SetReturnCode(srb, code);
                _Complete(extension, srb, code == NVME_PT_FORMAT_STATE ? SRB_STATUS_INVALID_REQUEST : SRB_STATUS_SUCCESS);
                return;
            }
        }
        // A passed-through AER was counted when it passed; one that never goes out gives
        // its count back (the refusal ended the request: nothing of it is read after).
        NvmeTargetSlot* slot = &extension->Targets[context->TargetIndex % NVME_MAX_TARGETS];
        const bool asyncEvent = context->OwnQueue && context->SubmissionEntry[0] == NVME_ADMIN_ASYNC_EVENT;
        if (!NVMeSubmitCommand(extension, context, context->OwnQueue ? FALSE : TRUE, FALSE) && asyncEvent &&
            slot->AsyncEventsPassedThrough > 0)
            slot->AsyncEventsPassedThrough--;
        return;
    }
    case NVME_IOCTL_RESET: {
        NvmeTargetSlot* slot = &extension->Targets[0];
        if ((extension->TargetInfo[0].Flags & NVME_TARGET_INFO_CONNECTED) == 0 || slot->Runtime.ResetSrb != NULL) {
            _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
            return;
        }
        slot->Runtime.ResetSrb = srb;
        NVMeResetController(extension, NULL, 1, 0);
        return;
    }
    case NVME_IOCTL_CLEAR_NAMESPACES:
        NVMeIoctlClearNamespaces(context);
        return;
    case NVME_IOCTL_DETACH_NAMESPACES:
        NVMeIoctlDetachNamespaces(context);
        return;
    default:
        _Complete(extension, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
}

void NVMeIoControl(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    auto* header = static_cast<PSRB_IO_CONTROL>(srb->DataBuffer);
    if (header == NULL || srb->DataTransferLength < sizeof(SRB_IO_CONTROL)) {
        _Complete(extension, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    if (RtlCompareMemory(header->Signature, NVME_IOCTL_SIGNATURE, 8) != 8) {
        _SetReturnCode(srb, NVME_PT_BAD_SIGNATURE);
        _Complete(extension, srb, SRB_STATUS_INVALID_REQUEST);
        return;
    }
    if (static_cast<ULONG64>(header->Length) + sizeof(SRB_IO_CONTROL) > srb->DataTransferLength) {
        _SetReturnCode(srb, NVME_PT_RETURN_TOO_SHORT);
        _Complete(extension, srb, SRB_STATUS_ERROR);
        return;
    }
    NVMeInitCommandContext(_Context(srb), extension, srb);
    if (header->ControlCode == NVME_IOCTL_PASS_THROUGH) {
        NvmeTargetSlot* held = NULL;
        if (!NVMePassThrough(extension, srb, &held)) NVMeIoControlDispatch(extension, srb);
        if (held != NULL) NVMeReleaseTarget(held);
        return;
    }
    NVMeIoControlDispatch(extension, srb);
}

BOOLEAN NVMeIoctlCompletion(NvmeDeviceExtension* extension, NvmeCommandContext* context)
{
    PSCSI_REQUEST_BLOCK srb = context->Srb;
    if (srb == NULL) return FALSE;
    auto* request = static_cast<PUCHAR>(srb->DataBuffer);
    auto* header = static_cast<PSRB_IO_CONTROL>(srb->DataBuffer);
    if (header->ControlCode != NVME_IOCTL_PASS_THROUGH) {
        _SetReturnCode(srb, NVME_PT_DATA_TOO_SHORT);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return TRUE;
    }
    NvmeTargetSlot* slot = &context->DeviceExtension->Targets[context->TargetIndex % NVME_MAX_TARGETS];
    if (context->OwnQueue && context->SubmissionEntry[0] == NVME_ADMIN_ASYNC_EVENT && slot->AsyncEventsPassedThrough > 0)
        slot->AsyncEventsPassedThrough--;
    const ULONG direction = _Get(request, NVME_PT_DIRECTION);
    // The answer never claims more than the SRB's own buffer: a write's answer is the
    // header and one byte more, which an SRB of the header alone does not have (the
    // return length was held against the buffer as the request came).
    if (direction == 1 && srb->DataTransferLength > NVME_PT_DATA) srb->DataTransferLength = NVME_PT_DATA + 1;
    if (direction == 2) srb->DataTransferLength = _Get(request, NVME_PT_RETURN_LENGTH);
    if (context->Response != NULL) RtlCopyMemory(request + NVME_PT_CQE, context->Response, NVME_CQE_BYTES);
    // Namespace commands keep the target's records in step (the attach's Identify and the
    // delete after a detach come back here too).
    if (context->OwnQueue) {
        const UCHAR opcode = context->SubmissionEntry[0];
        if (opcode == 0x0D) return NVMeNamespaceManagementComplete(extension, context);
        if (opcode == 0x15 || (opcode == NVME_ADMIN_IDENTIFY && request[NVME_PT_SQE] == 0x15))
            return NVMeNamespaceAttachmentComplete(extension, context);
    }
    _SetReturnCode(srb, NVME_PT_SUCCESS);
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    return TRUE;
}

void NVMeRemoveTarget(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    // A Storport reset of a target that is not there has nothing to reset.
    if (srb != NULL && srb->Function != SRB_FUNCTION_IO_CONTROL &&
        (extension->TargetInfo[targetIndex].Flags & NVME_TARGET_INFO_CONNECTED) == 0) {
        _Complete(extension, srb, SRB_STATUS_NO_DEVICE);
        return;
    }
    const UCHAR wasFailed = NVMeTargetFailed(slot);
    const UCHAR wasNoReconnect = __atomic_load_n(&slot->NoReconnect, __ATOMIC_ACQUIRE);
    // A removal refused (another removal, a failed start's release or the adapter's
    // quiesce has the target) leaves the target as it was: only the one that claims it
    // marks it failed.
    if (InterlockedExchange(&slot->Runtime.Removing, 1) != 0) {
        if (srb == NULL) return;
        if (srb->Function == SRB_FUNCTION_IO_CONTROL)
            _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        else
            _Complete(extension, srb, SRB_STATUS_BUSY);
        return;
    }
    NVMeSetTargetFailed(slot, 1);
    // A reset running on another thread clears it under its own lock. A stop that sees the
    // removal's claim before this mark holds the target, and the removal waits for it.
    __atomic_store_n(&slot->NoReconnect, (UCHAR)1, __ATOMIC_SEQ_CST);
    slot->Runtime.RemoveSrb = srb;
    NVMeAcquireSpinLock(&extension->TargetLock);
    slot->Runtime.RemoveGeneration = slot->Runtime.Generation;
    NVMeReleaseSpinLock(&extension->TargetLock);
    if (NVMeAllocateAndStartThread(extension, _RemovalWorkItem, slot, srb) != NVME_STATUS_SUCCESS) {
        // No removal runs: the target serves on as it did, and the requests that asked
        // for the removal end as refused.
        slot->Runtime.RemoveSrb = NULL;
        __atomic_store_n(&slot->NoReconnect, wasNoReconnect, __ATOMIC_RELEASE);
        NVMeSetTargetFailed(slot, wasFailed);
        InterlockedExchange(&slot->Runtime.Removing, 0);
        PSCSI_REQUEST_BLOCK reset = static_cast<PSCSI_REQUEST_BLOCK>(
            InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.ResetSrb), NULL));
        if (reset != NULL) _Refuse(extension, reset, NVME_PT_TARGET_FAILED);
        if (srb == NULL) return;
        if (srb->Function == SRB_FUNCTION_IO_CONTROL)
            _Refuse(extension, srb, NVME_PT_TARGET_FAILED);
        else
            _Complete(extension, srb, SRB_STATUS_BUSY);
    }
}

void NVMeEndTargetRequests(NvmeDeviceExtension* extension)
{
    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++) {
        NvmeTargetSlot* slot = &extension->Targets[i];
        if (slot->Queues != NULL) NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_NO_DEVICE, i);
        NVMeFinishAddRequest(extension, i, NVME_PT_TARGET_FAILED);
        PSCSI_REQUEST_BLOCK reset = static_cast<PSCSI_REQUEST_BLOCK>(
            InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.ResetSrb), NULL));
        if (reset != NULL) _Refuse(extension, reset, NVME_PT_TARGET_FAILED);
    }
}

void NVMeQuiesceTargets(NvmeDeviceExtension* extension)
{
    // An add that took its slot before this mark is quiesced with the rest below.
    NVMeAcquireSpinLock(&extension->TargetLock);
    // A restart already owed to an earlier quiesce stays owed.
    if (__atomic_load_n(&extension->TargetsQuiesced, __ATOMIC_ACQUIRE) != NVME_QUIESCE_RESTART_OWED)
        InterlockedExchange(&extension->TargetsQuiesced, NVME_QUIESCE_STOPPING);
    NVMeReleaseSpinLock(&extension->TargetLock);
    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++) {
        NvmeTargetSlot* slot = &extension->Targets[i];
        InterlockedExchange(&slot->Runtime.Quiesced, 1);
        InterlockedExchange(&slot->Runtime.Removing, 1);
        NVMeStopTargetTimers(extension, i);
    }
}

bool NVMeTargetsFreedByStop(NvmeDeviceExtension* extension)
{
    NVMeAcquireSpinLock(&extension->TargetLock);
    const bool restarted = __atomic_load_n(&extension->TargetsQuiesced, __ATOMIC_ACQUIRE) == NVME_QUIESCE_RESTART_OWED;
    InterlockedExchange(&extension->TargetsQuiesced, restarted ? NVME_QUIESCE_NONE : NVME_QUIESCE_FREED);
    NVMeReleaseSpinLock(&extension->TargetLock);
    return restarted;
}

bool NVMeEndQuiesceAtRestart(NvmeDeviceExtension* extension)
{
    NVMeAcquireSpinLock(&extension->TargetLock);
    const LONG mark = __atomic_load_n(&extension->TargetsQuiesced, __ATOMIC_ACQUIRE);
    const bool deferred = mark == NVME_QUIESCE_STOPPING || mark == NVME_QUIESCE_RESTART_OWED;
    InterlockedExchange(&extension->TargetsQuiesced, deferred ? NVME_QUIESCE_RESTART_OWED : NVME_QUIESCE_NONE);
    NVMeReleaseSpinLock(&extension->TargetLock);
    return deferred;
}

void NVMeFreeAllTargets(NvmeDeviceExtension* extension)
{
    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++) {
        NvmeTargetSlot* slot = &extension->Targets[i];
        if (extension->TargetInfo[i].Flags == 0 && slot->Queues == NULL && slot->Runtime.AddSrb == NULL) continue;
        InterlockedExchange(&slot->Runtime.Removing, 1);
        // A removal, or a failed start's release, that claimed the target's free first
        // frees it, its requests and its slot; its work may outlast the wait for the
        // driver's threads (each close of an endpoint may wait out the firmware's answers).
        // Its free is waited for within the connect bound and left to it either way:
        // freeing it here too would free it twice.
        if (InterlockedExchange(&slot->Runtime.Releasing, 1) != 0) {
            _WaitWithinConnectBound(extension, [extension, slot, i] {
                return slot->Queues != NULL || extension->TargetInfo[i].Flags != 0;
            });
            continue;
        }
        NVMeStopTargetTimers(extension, i);
        NVMeEndTargetSubmissions(extension, i, SRB_STATUS_NO_DEVICE);
        NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_NO_DEVICE, i);
        NVMeAbandonFormat(extension, i);
        NVMeFreeTargetResources(extension, i);
        NVMeFinishAddRequest(extension, i, NVME_PT_TARGET_FAILED);
        // A removal ends its own request as it ends: each is taken once, by one of them.
        PSCSI_REQUEST_BLOCK pending[2] = {
            __atomic_exchange_n(&slot->Runtime.RemoveSrb, static_cast<PSCSI_REQUEST_BLOCK>(NULL), __ATOMIC_ACQ_REL),
            static_cast<PSCSI_REQUEST_BLOCK>(
                InterlockedExchangePointer(reinterpret_cast<PVOID*>(&slot->Runtime.ResetSrb), NULL))};
        for (PSCSI_REQUEST_BLOCK srb : pending) _EndRemovalRequest(extension, srb);
        __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
        NVMeResumeAfterReset(extension, slot);
        slot->TargetIndex = i;
        __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
        __atomic_store_n(&slot->State, (UCHAR)(0), __ATOMIC_RELEASE);
        // Last: the slot is free for an add from here on.
        FreeTargetInfo(extension, slot);
    }
}
