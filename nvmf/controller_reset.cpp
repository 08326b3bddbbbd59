// The controller reset that follows a lost queue connection or a response for a command
// that is not outstanding (every queue reconnected, the controller started again), the
// reset that removes a target, the restart of the targets after a power transition, the
// adapter's stop, the shutdown notification and the PnP stop.
//
// Everything here that closes or opens endpoints runs on the driver's own threads: an
// endpoint's close waits for the endpoint library's work items, which must not queue
// behind the very work item that waits for them.
#include "trace.h"

#include "controller.h"
#include "scsi_translation.h"

namespace {

inline constexpr ULONG kForever = 0xFFFFFFFF;
inline constexpr ULONG kResetSettleUs = 10000;
inline constexpr ULONG kFailedResetDelayUs = 20000;
inline constexpr ULONG kStopStepUs = 5000;
inline constexpr ULONG kStopBoundExtraUs = 500000;
inline constexpr ULONG kCcShnMask = 0xC000;
inline constexpr ULONG kCcShnNormal = 0x4000;
inline constexpr ULONG kCstsShstMask = 0xC;
inline constexpr ULONG kCstsShstComplete = 0x8;

bool _AtPassive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// A reset or restart pauses the whole adapter until the target's start ends. Targets
// restart together, and one resume would let requests through to another still
// restarting: the adapter resumes only when the last of them ends. A target holds at
// most one pause, and gives it back once.
void _PauseForRestart(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    if (InterlockedExchange(&slot->Runtime.ResumeWhenReady, 1) != 0) return;
    KIRQL irql;
    KeAcquireSpinLock(&extension->RestartPauseLock, &irql);
    if (extension->RestartPauses++ == 0) StorPortPause(extension, kForever);
    KeReleaseSpinLock(&extension->RestartPauseLock, irql);
}

void _EndAdapterPause(NvmeDeviceExtension* extension)
{
    KIRQL irql;
    KeAcquireSpinLock(&extension->RestartPauseLock, &irql);
    if (--extension->RestartPauses == 0) StorPortResume(extension);
    KeReleaseSpinLock(&extension->RestartPauseLock, irql);
}

void _EndRestartPause(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    if (InterlockedExchange(&slot->Runtime.ResumeWhenReady, 0) == 0) return;
    _EndAdapterPause(extension);
}

// The start that follows a reconnect is bounded as an add is: a controller that never
// gets ready again does not keep Storport paused.
void _ArmBound(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    if (!slot->Runtime.TimersReady) return;
    LARGE_INTEGER bound;
    bound.QuadPart = -static_cast<LONGLONG>((extension->ReadyTimeoutUs + NVME_CONNECT_BOUND_EXTRA_US) * 10);
    KeSetTimer(&slot->Runtime.BoundTimer, bound, &slot->Runtime.BoundDpc);
}

// A target is freed once, by whoever claims its free first: a removal, a failed start's
// release, a failed reset, a failed restart. The others leave the target, and the slot (a
// later add may hold it by then), to the winner.
bool _ClaimFree(NvmeTargetSlot* slot)
{
    LONG unclaimed = 0;
    return __atomic_compare_exchange_n(&slot->Runtime.Releasing, &unclaimed, 1, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

// A reconnect that failed: the target goes, its requests end with an error, and Storport
// learns the bus changed and takes requests again.
void _RemoveAfterFailedReset(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, ULONG index)
{
    // A removal that gave up waiting for this reconnect (or a failed start's release) may
    // be freeing the target already: this reset then gives back only the pause it took.
    if (!_ClaimFree(slot)) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: freed by its removal, not by the reset", index);
        _EndRestartPause(extension, slot);
        return;
    }
    NVMeSetTargetFailed(slot, 1);
    NVMeDelay(extension, kFailedResetDelayUs);
    NVMeStopTargetTimers(extension, index);
    NVMeEndTargetSubmissions(extension, index, SRB_STATUS_ERROR);
    NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_ERROR, index);
    NVMeFreeTargetResources(extension, index);
    __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_WAIT_READY), __ATOMIC_RELEASE);
    __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
    NVMeFinishAddRequest(extension, index, NVME_PT_TARGET_FAILED);
    __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
    const bool paused = InterlockedExchange(&slot->Runtime.ResumeWhenReady, 0) != 0;
    // The slot's release is the last write to it: an add may take it at once.
    FreeTargetInfo(extension, slot);
    StorPortNotification(BusChangeDetected, extension, 0);
    if (paused) _EndAdapterPause(extension);
}

// The queues of a paused target connected anew and its controller started again from
// the ready wait; the target's pause ends with the start (ready, failed or past its
// bound). FALSE when a connection or the admin queue's Connect failed.
bool _ReconnectAndRestart(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, ULONG index, PSCSI_REQUEST_BLOCK srb)
{
    // A request start I/O or a queue DPC is still sending owns its command slot until the
    // send returns: the flush waits for those first (as a removal does), or it would end a
    // request its sender goes on using, and a refused send would end it again.
    NVMeEndTargetSubmissions(extension, index, SRB_STATUS_BUS_RESET);
    // The commands end before their endpoints close: each registration is returned to the
    // endpoint that made it, never to the one that replaces it.
    NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_BUS_RESET, index);
    NVMeAbandonFormat(extension, index);
    if (__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_ACQUIRE) || !NVMeReconnectQueues(extension, index))
        return false;
    NVMeReopenTargetSubmissions(slot);
    NVMeDelay(extension, kResetSettleUs);
    StorPortNotification(ResetDetected, extension, 0);
    __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
    if (NVMeConnectAdminQueue(extension, index) != NVME_STATUS_SUCCESS) {
        __atomic_store_n(&slot->Paused, (UCHAR)1, __ATOMIC_RELEASE);
        return false;
    }
    _ArmBound(extension, slot);
    NVMeStartStateMachine(extension, srb != NULL ? 1 : 0, srb, index);
    return true;
}

void _ResetWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(entry->Context2);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    const ULONG index = slot->TargetIndex;
    NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: reset, reconnecting every queue", index);
    if (!_ReconnectAndRestart(extension, slot, index, srb)) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: reconnect failed, target removed", index);
        NVMeLogError(extension, 0x107);
        _RemoveAfterFailedReset(extension, slot, index);
        if (srb != NULL) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            StorPortNotification(RequestComplete, extension, srb);
        }
    }
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    NVMePutWorkItemEntry(extension, entry);
}

void _PnpStopWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    NVMePnpStopWorkItem(extension);
    NVMePutWorkItemEntry(extension, entry);
}

}  // namespace

NvmeRestartWaiters NVMeTakeRestartWaiters(NvmeTargetSlot* slot)
{
    // A Storport reset waiting for the restart ends with it: done when the target serves
    // again, an error when the start failed or was given up on.
    NvmeRestartWaiters waiters{};
    waiters.ReadySrb = __atomic_exchange_n(&slot->ReadySrb, static_cast<PSCSI_REQUEST_BLOCK>(NULL), __ATOMIC_ACQ_REL);
    if (waiters.ReadySrb != NULL) {
        slot->CompleteWhenReady = 0;
        waiters.ReadySrbStatus =
            NVMeTargetReady(slot) && !NVMeTargetFailed(slot) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    }
    waiters.Paused = InterlockedExchange(&slot->Runtime.ResumeWhenReady, 0) != 0;
    return waiters;
}

void NVMeEndRestartWaiters(NvmeDeviceExtension* extension, const NvmeRestartWaiters& waiters)
{
    if (waiters.ReadySrb != NULL) {
        waiters.ReadySrb->SrbStatus = waiters.ReadySrbStatus;
        StorPortNotification(RequestComplete, extension, waiters.ReadySrb);
    }
    if (waiters.Paused) _EndAdapterPause(extension);
}

void NVMeResumeAfterReset(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    NVMeEndRestartWaiters(extension, NVMeTakeRestartWaiters(slot));
}

void NVMeResetController(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, UCHAR noReconnect,
                         ULONG targetIndex)
{
    if (extension->CrashDump || targetIndex >= NVME_MAX_TARGETS) return;
    if (noReconnect) {
        NVMeRemoveTarget(extension, srb, targetIndex);
        return;
    }
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    bool queued = false;
    // A reset request the reset under way serves ends as done; one for a target that does
    // not serve (starting, failed, going) as an error; one no thread could take as busy.
    UCHAR refusal = SRB_STATUS_ERROR;
    NVMeAcquireSpinLock(extension->ResetLock);
    if (__atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) != 0) {
        refusal = SRB_STATUS_SUCCESS;
    } else if (__atomic_load_n(&extension->Stopping, __ATOMIC_ACQUIRE) != 0) {
        // The adapter stops (or shuts down): the stop disables the controller on the admin
        // context a reconnect would use, and the restart connects every queue anew.
    } else if (NVMeTargetReady(slot) && !__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_ACQUIRE) &&
               InterlockedExchange(&slot->Runtime.Resetting, 1) == 0) {
        __atomic_store_n(&slot->Paused, (UCHAR)1, __ATOMIC_RELEASE);
        __atomic_store_n(&slot->NoReconnect, (UCHAR)0, __ATOMIC_RELEASE);
        _PauseForRestart(extension, slot);
        if (NVMeAllocateAndStartThread(extension, _ResetWorkItem, slot, srb) == NVME_STATUS_SUCCESS) {
            __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
            queued = true;
        } else {
            // No thread for the reset: the target stays as it was and Storport serves on.
            __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
            InterlockedExchange(&slot->Runtime.Resetting, 0);
            _EndRestartPause(extension, slot);
            refusal = SRB_STATUS_BUSY;
        }
    }
    NVMeReleaseSpinLock(extension->ResetLock);
    if (queued) return;
    NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "NVMeResetController: reset called but already pending\n");
    if (srb != NULL) {
        srb->SrbStatus = refusal;
        StorPortNotification(RequestComplete, extension, srb);
    }
}

namespace {

// The close of a target's connections for a sleep (NVMeCloseTargetForSleep), on a thread
// of its own as a reset's reconnect is.
void _SleepCloseWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    auto* slot = static_cast<NvmeTargetSlot*>(entry->Context1);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    const ULONG index = slot->TargetIndex;
    NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: RDMA adapter paused while stopped, closing", index);
    // The commands end before their endpoints close (each registration goes back to the
    // endpoint that made it); Storport sends them again after the restart.
    NVMeEndTargetSubmissions(extension, index, SRB_STATUS_BUS_RESET);
    NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_BUS_RESET, index);
    for (ULONG q = 0; slot->Queues != NULL && q <= slot->ProcessorCount; q++)
        NVMeRdmaDisconnectQueue(extension, &slot->Queues[q]);
    NVMeReopenTargetSubmissions(slot);
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    NVMePutWorkItemEntry(extension, entry);
}

}  // namespace

void NVMeCloseTargetForSleep(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    if (extension->CrashDump || targetIndex >= NVME_MAX_TARGETS) return;
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    // The network function pauses its RDMA adapter after this adapter's stop, on its way
    // to D3, and waits (without end) for every connection on it to close: the stop
    // disables the controller but closes nothing, and leaves a target whose requests were
    // still out at the stop as it was. The connections close here, as a reset's
    // reconnect closes them, without the reconnect: the restart at D0 connects them anew.
    // A reset or a removal under way closes them itself; the claim keeps a reset from
    // starting meanwhile, and a stop or a removal waits for it as for a reset.
    NVMeAcquireSpinLock(extension->ResetLock);
    if (__atomic_load_n(&extension->Stopping, __ATOMIC_ACQUIRE) != 0 &&
        !__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_ACQUIRE) && slot->Queues != NULL &&
        InterlockedExchange(&slot->Runtime.Resetting, 1) == 0 &&
        NVMeAllocateAndStartThread(extension, _SleepCloseWorkItem, slot, NULL) != NVME_STATUS_SUCCESS) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: no thread to close for the sleep", targetIndex);
        InterlockedExchange(&slot->Runtime.Resetting, 0);
    }
    NVMeReleaseSpinLock(extension->ResetLock);
}

namespace {

// A restart reconnects a target's queues as a reset does, and owns them as a reset's
// reconnect does until the start it hands them to: it takes the reset's mark under the
// reset lock, so that a removal (or a shutdown, or a sleep's close) waits for it before
// it frees or closes them. A reset under way restarts the target itself (its pause is set
// under the lock with its mark); a sleep's close still closing ends first, within a
// connect's bound. FALSE: the target is left to whoever holds it.
bool _TakeRestart(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    const ULONG64 bound = static_cast<ULONG64>(extension->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US;
    for (ULONG64 waited = 0;; waited += kStopStepUs) {
        NVMeAcquireSpinLock(extension->ResetLock);
        const bool paused = __atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE) != 0;
        const bool mine = !paused && InterlockedExchange(&slot->Runtime.Resetting, 1) == 0;
        NVMeReleaseSpinLock(extension->ResetLock);
        if (mine) return true;
        if (paused || waited > bound) return false;
        NVMeSleep(extension, kStopStepUs);
    }
}

// The restart's steps once it holds the target (_TakeRestart).
BOOLEAN _ReinitializeHeld(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, ULONG targetIndex)
{
    // A removal marked before the restart's mark did not see it, and frees the target
    // without waiting: the restart touches nothing of it. One marked after waits for the
    // restart (both marks and both reads are sequentially consistent, so one of the two
    // sees the other).
    if (__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_SEQ_CST)) return TRUE;
    // A target whose queues are gone (the shutdown freed them) is released by the caller,
    // unless a removal or a failed start's release claimed its free first.
    if (slot->Queues == NULL) return _ClaimFree(slot) ? FALSE : TRUE;
    __atomic_store_n(&slot->Paused, (UCHAR)1, __ATOMIC_RELEASE);
    __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
    _PauseForRestart(extension, slot);
    // The connections may not have lived through the power transition, and a Connect on a
    // queue still connected is refused: every queue is connected anew first.
    if (!_ReconnectAndRestart(extension, slot, targetIndex, NULL)) {
        // A removal that came meanwhile may be freeing the target: the restart then gives
        // back only its pause and leaves the target, and its slot, to the removal.
        if (!_ClaimFree(slot)) {
            NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: freed by its removal, not by the restart",
                       targetIndex);
            __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
            _EndRestartPause(extension, slot);
            return TRUE;
        }
        NVMeSetTargetFailed(slot, 1);
        NVMeStopTargetTimers(extension, targetIndex);
        NVMeEndTargetSubmissions(extension, targetIndex, SRB_STATUS_ERROR);
        NVMeFlushOutstandingCommands(extension, TRUE, SRB_STATUS_ERROR, targetIndex);
        NVMeFreeTargetResources(extension, targetIndex);
        __atomic_store_n(&slot->Paused, (UCHAR)0, __ATOMIC_RELEASE);
        _EndRestartPause(extension, slot);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOLEAN NVMeReinitializeTarget(NvmeDeviceExtension* extension, ULONG targetIndex)
{
    NvmeTargetSlot* slot = &extension->Targets[targetIndex];
    if (__atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE)) return TRUE;
    if (!_TakeRestart(extension, slot)) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: a reset holds it, no restart", targetIndex);
        return TRUE;
    }
    const BOOLEAN kept = _ReinitializeHeld(extension, slot, targetIndex);
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    return kept;
}

namespace {
bool _EnterStop(NvmeDeviceExtension* extension, bool takeTurn);
}  // namespace

namespace {

// The restart's steps, in the caller's turn (_EnterStop): the bus and the address
// notifications the stop left come back first, so the reconnect finds the paired
// interface, then every connected target starts again.
void _RestartInTurn(NvmeDeviceExtension* extension)
{
    if (!extension->CrashDump && extension->Initialized && !extension->Bus.Attached &&
        __atomic_load_n(&extension->Stopping, __ATOMIC_ACQUIRE)) {
        if (NVMeVbdAttach(extension) == 0) {
            NVMeVbdQueryLinkState(extension);
        } else {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "bus attach at restart failed");
        }
        HANDLE handle = NULL;
        if (extension->AddressChangeHandle == NULL &&
            NT_SUCCESS(NotifyUnicastIpAddressChange(AF_UNSPEC, NotifyIpChangeCallback, extension, FALSE, &handle)))
            extension->AddressChangeHandle = handle;
    }
    for (ULONG i = 0; i < NVME_MAX_TARGETS && _AtPassive(); i++) {
        if ((extension->TargetInfo[i].Flags & NVME_TARGET_INFO_CONNECTED) == 0) continue;
        NvmeTargetSlot* slot = &extension->Targets[i];
        if (NVMeReinitializeTarget(extension, i)) continue;
        NVMeFinishAddRequest(extension, i, NVME_PT_TARGET_FAILED);
        __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
        __atomic_store_n(&slot->State, (UCHAR)(0), __ATOMIC_RELEASE);
        // Last: an add may take the slot as soon as it is released.
        FreeTargetInfo(extension, slot);
        StorPortNotification(BusChangeDetected, extension, 0);
    }
    __atomic_store_n(&extension->Stopping, (UCHAR)0, __ATOMIC_RELEASE);
}

}  // namespace

BOOLEAN NVMeRestartTargets(NvmeDeviceExtension* extension)
{
    // A stop still running (the sleep's power work item, say) ends before the restart
    // sends its own commands on the targets' admin contexts.
    const bool turn = _EnterStop(extension, true);
    // A PnP stop's quiesce ends here once its free is done (it ran in the stop's turn), and
    // targets may be added again. A stop that quiesced the targets but has not yet taken
    // its turn (it still waits for their threads) has yet to leave the bus and free every
    // target: a restart now would be undone by it, and would reconnect targets it is about
    // to free. This restart is only noted; the stop restarts the adapter at its end, in its
    // turn, and ends the quiesce itself.
    if (!NVMeEndQuiesceAtRestart(extension)) _RestartInTurn(extension);
    if (turn) InterlockedExchange(&extension->StopRunning, 0);
    return TRUE;
}

namespace {

ULONG64 _StopBound(NvmeDeviceExtension* extension)
{
    return static_cast<ULONG64>(extension->ReadyTimeoutUs) + kStopBoundExtraUs;
}

// One stop or shutdown at a time: they share each target's admin context. When another
// caller's runs, this one waits for it to end; then a stop has nothing left to do
// (false), while a shutdown (`takeTurn`) still has to notify the controllers and runs
// next. A stop gives up waiting at the bound of one target's stop; a shutdown waits for
// its turn however many targets the other caller stops: every step of a stop or a
// shutdown is bounded itself, so the wait ends.
bool _EnterStop(NvmeDeviceExtension* extension, bool takeTurn)
{
    if (InterlockedExchange(&extension->StopRunning, 1) == 0) return true;
    if (!_AtPassive()) return false;
    const ULONG64 bound = _StopBound(extension);
    for (ULONG64 waited = 0; takeTurn || waited <= bound; waited += kStopStepUs) {
        if (__atomic_load_n(&extension->StopRunning, __ATOMIC_ACQUIRE) == 0) {
            if (!takeTurn) return false;
            if (InterlockedExchange(&extension->StopRunning, 1) == 0) return true;
        }
        NVMeSleep(extension, kStopStepUs);
    }
    return false;
}

// A reset's reconnect uses the admin context too (its Connect and the enable) and
// replaces the target's queues: it ends before a stop disables the controller on that
// context or a shutdown frees the queues. No reset starts once the stop has begun
// (NVMeResetController looks for it under the reset lock, taken here once so that a reset
// which missed it is seen running). The reconnect is bounded as a connect is, but one
// that waits out each firmware answer the adapter withholds outlasts that bound: the wait
// is for its end, not for the bound, since each of its steps is bounded, so the wait
// ends. It may last minutes: it sleeps.
void _WaitForReset(NvmeDeviceExtension* extension, NvmeTargetSlot* slot)
{
    NVMeAcquireSpinLock(extension->ResetLock);
    NVMeReleaseSpinLock(extension->ResetLock);
    while (__atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) != 0) NVMeSleep(extension, kStopStepUs);
}

// The stop's hold on a target ends: a removal or a failed start's release waiting for it
// frees the target.
void _LetGo(NvmeTargetSlot* slot) { InterlockedExchange(&slot->Runtime.StopHolds, 0); }

}  // namespace

void NVMeWaitForStopHold(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, const char* waiter)
{
    const ULONG64 bound = static_cast<ULONG64>(extension->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US;
    ULONG64 waited = 0;
    while (__atomic_load_n(&slot->Runtime.StopHolds, __ATOMIC_SEQ_CST) != 0) {
        // Nothing the stop still uses is freed: past the bound the wait goes on, and says so.
        if (waited <= bound && waited + kStopStepUs > bound)
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER,
                       "target %u: %s still waits for the stop's hold on the target after %llu ms",
                       slot->TargetIndex, waiter, static_cast<unsigned long long>(bound / 1000));
        NVMeSleep(extension, kStopStepUs);
        waited += kStopStepUs;
    }
}

namespace {

// A stop or a shutdown sends synchronous commands on the target's admin context, and the
// shutdown frees its queues: a removal or a failed start's release must not free them
// meanwhile. The stop takes hold of the target first and then looks for a removal of its
// own (NVMeRemoveTarget marks it before its work item looks at the hold) or a release
// that claimed the free (it marks the target removed and claims before it looks at the
// hold): either the stop sees it and leaves the target to it, or it sees the hold and
// waits for the stop to let go. False when the target is theirs.
bool _HoldAgainstRemoval(NvmeTargetSlot* slot)
{
    InterlockedExchange(&slot->Runtime.StopHolds, 1);
    if (__atomic_load_n(&slot->Runtime.Removing, __ATOMIC_SEQ_CST) &&
        (__atomic_load_n(&slot->NoReconnect, __ATOMIC_SEQ_CST) ||
         __atomic_load_n(&slot->Runtime.Releasing, __ATOMIC_SEQ_CST))) {
        _LetGo(slot);
        return false;
    }
    return true;
}

// The start's state machine uses the admin context too: its steps end (or are given up
// on at the bound) before a stop sends its own commands there.
void _WaitForStateMachine(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, ULONG64 bound)
{
    ULONG64 waited = 0;
    while (slot->State != NVME_TARGET_STATE_READY && slot->State != NVME_STATE_FAILED) {
        if (waited > bound) {
            __atomic_store_n(&slot->State, (UCHAR)(NVME_TARGET_STATE_READY), __ATOMIC_RELEASE);
            NVMeSetTargetFailed(slot, 1);
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "State machine timedout or device removed during shutdown\n");
            NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_ERROR,
                              "State machine timedout or device removed during shutdown\n");
            // The start is over: an add waiting for it ends now (its bound sees the
            // forced state and would not), and a reset's pause with it.
            NVMeFinishAddRequest(extension, slot->TargetIndex, NVME_PT_TARGET_FAILED);
            NVMeResumeAfterReset(extension, slot);
            // A step still waiting on its synchronous command (the queue creation's
            // Connect, say) uses the admin context the stop is about to prepare its own
            // commands on: it ends (each of its commands is bounded) before the stop goes
            // on, and no timer starts another.
            NVMeStopTargetTimers(extension, slot->TargetIndex);
            break;
        }
        NVMeSleep(extension, kStopStepUs);
        waited += kStopStepUs;
        slot->ElapsedUs += kStopStepUs;
    }
}

// One target's stop, under the stop's hold on it: its reset and start end, then its
// controller is disabled.
void _StopTarget(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, ULONG i, ULONG64 bound)
{
    _WaitForReset(extension, slot);
    _WaitForStateMachine(extension, slot, bound);
    // A target that failed is being freed by its own work item.
    if (slot->Queues == NULL || slot->State == NVME_STATE_FAILED) return;
    if (NVMeFlushOutstandingCommands(extension, FALSE, 0, i)) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: requests outstanding at the stop", i);
        return;
    }
    if (!NVMeDisableController(extension, i))
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: disable at the stop failed", i);
}

// The stop's steps, run in the caller's turn (_EnterStop): the bus left, and every
// connected target's controller disabled once its reset and start have ended. Nothing is
// freed here.
void _StopTargets(NvmeDeviceExtension* extension)
{
    const ULONG64 bound = _StopBound(extension);
    if (__atomic_exchange_n(&extension->Stopping, (UCHAR)1, __ATOMIC_ACQ_REL) != 0) return;
    NVMeLeaveBus(extension);
    // The waits and the disable's synchronous commands need PASSIVE_LEVEL.
    if (!_AtPassive()) return;
    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++) {
        if ((extension->TargetInfo[i].Flags & NVME_TARGET_INFO_CONNECTED) == 0) continue;
        NvmeTargetSlot* slot = &extension->Targets[i];
        // A target a removal of its own takes away is not waited for or disabled; one the
        // adapter's quiesce (PnP stop) marked is stopped as every other: its controller
        // is disabled before its queues go.
        if (!_HoldAgainstRemoval(slot)) continue;
        _StopTarget(extension, slot, i, bound);
        _LetGo(slot);
    }
}

// A target whose start failed (its release frees it) or whose free another path claimed.
bool _Released(const NvmeTargetSlot* slot)
{
    return __atomic_load_n(&slot->State, __ATOMIC_ACQUIRE) == NVME_STATE_FAILED ||
           __atomic_load_n(&slot->Runtime.Releasing, __ATOMIC_SEQ_CST) != 0;
}

// The normal shutdown notification, then CSTS read every 5 ms until SHST says the
// shutdown is complete, for at most the ready time-out, in time, not in reads: each read
// may itself wait for its answer. It sleeps between reads (PASSIVE_LEVEL).
bool _NotifyShutdown(NvmeDeviceExtension* extension, ULONG i)
{
    ULONG cc = 0;
    if (NVMePropertyGet4(extension, NVME_PROP_CC, &cc, i) != NVME_STATUS_SUCCESS ||
        NVMePropertySet(extension, NVME_PROP_CC, (cc & ~kCcShnMask) | kCcShnNormal, i) != NVME_STATUS_SUCCESS) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: shutdown notification not sent", i);
        return false;
    }
    // Bounded by the ready time-out, in time: however long each CSTS read takes, the
    // reads (5 ms apart) stop once that much has passed.
    const ULONG64 boundUs = extension->ReadyTimeoutUs;
    const ULONG64 start = KeQueryInterruptTime();
    for (;;) {
        ULONG csts = 0;
        if (NVMePropertyGet4(extension, NVME_PROP_CSTS, &csts, i) != NVME_STATUS_SUCCESS) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: CSTS unreadable during the shutdown", i);
            return false;
        }
        if (csts == 0xFFFFFFFF) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "target %u: controller gone during the shutdown", i);
            return false;
        }
        if ((csts & kCstsShstMask) == kCstsShstComplete) return true;
        const ULONG64 elapsedUs = (KeQueryInterruptTime() - start) / 10;
        if (elapsedUs >= boundUs) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER,
                       "target %u: shutdown not complete after %llu ms (CSTS %#x, bound %llu ms)", i,
                       static_cast<unsigned long long>(elapsedUs / 1000), csts,
                       static_cast<unsigned long long>(boundUs / 1000));
            return false;
        }
        NVMeSleep(extension, kStopStepUs);
    }
}

// One target's shutdown, under the shutdown's hold on it: its controller is disabled and
// told to shut down, and once it has, its queues are freed.
void _ShutDownTarget(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, ULONG i, ULONG64 bound, bool afterStop)
{
    // The shutdown frees the target's queues: a reset still reconnecting owns them.
    _WaitForReset(extension, slot);
    // The queues are read only once the target's state says it stands: a target whose
    // start failed, or whose free another path claimed, is being released and its queues
    // may be gone.
    if (_Released(slot)) return;
    if (slot->Queues == NULL || slot->Queues[0].Rdma == NULL) return;
    if (!afterStop) _WaitForStateMachine(extension, slot, bound);
    if (slot->Queues == NULL || _Released(slot)) return;
    if (NVMeFlushOutstandingCommands(extension, FALSE, 0, i) || !NVMeDisableController(extension, i)) return;
    if (!_NotifyShutdown(extension, i)) return;
    // Nothing is outstanding and the controller is shut down: its queues go, and the
    // target serves nothing until it is added again.
    // Another path (a failed start's release, say) that claimed the target's free first
    // frees it: freeing it here too would free it twice. The claim is the shutdown's only
    // for its free: a removal that comes later frees the rest of the target (its slot,
    // its requests) as it would have.
    if (!_ClaimFree(slot)) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "target %u: freed by another path, not by the shutdown", i);
        return;
    }
    __atomic_store_n(&slot->Ready, (UCHAR)(0), __ATOMIC_RELEASE);
    __atomic_store_n(&slot->State, (UCHAR)(NVME_STATE_WAIT_READY), __ATOMIC_RELEASE);
    NVMeStopTargetTimers(extension, i);
    NVMeEndTargetSubmissions(extension, i, SRB_STATUS_NO_DEVICE);
    NVMeFreeTargetResources(extension, i);
    InterlockedExchange(&slot->Runtime.Releasing, 0);
}

}  // namespace

void NVMeStopAdapter(NvmeDeviceExtension* extension)
{
    if (!_EnterStop(extension, false)) return;
    _StopTargets(extension);
    InterlockedExchange(&extension->StopRunning, 0);
}

void NVMeShutdownControllers(NvmeDeviceExtension* extension)
{
    if (!_EnterStop(extension, true)) return;
    // After a stop the state machines have ended already (the stop waited for them) and
    // the controllers are disabled: only the notification and the free are left.
    const bool afterStop = __atomic_exchange_n(&extension->Stopping, (UCHAR)1, __ATOMIC_ACQ_REL) != 0;
    NVMeLeaveBus(extension);
    if (!_AtPassive()) {
        InterlockedExchange(&extension->StopRunning, 0);
        return;
    }
    const ULONG64 bound = _StopBound(extension);
    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++) {
        NvmeTargetSlot* slot = &extension->Targets[i];
        // A target a removal of its own takes away is left to it: the removal frees it.
        if (!_HoldAgainstRemoval(slot)) continue;
        _ShutDownTarget(extension, slot, i, bound, afterStop);
        _LetGo(slot);
    }
    InterlockedExchange(&extension->StopRunning, 0);
}

void NVMePnpStopWorkItem(NvmeDeviceExtension* extension)
{
    // No target starts another step; the connects, resets, removals and steps under way
    // (each holds a work-item entry, as this one does) end before anything is freed.
    NVMeQuiesceTargets(extension);
    // The whole stop is one turn, from the wait for those to the free: a restart that
    // comes meanwhile (Storport's, once it gave up waiting for this request) or a shutdown
    // waits for it, rather than reconnecting or freeing a target, and closing its
    // endpoints, under a removal's free or the stop's own. Each step is bounded, so the
    // wait ends.
    const bool turn = _EnterStop(extension, true);
    const ULONG64 bound = (static_cast<ULONG64>(extension->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US) / kStopStepUs;
    for (ULONG64 n = 0; n < bound; n++) {
        NVMeAcquireSpinLock(&extension->WorkItems.Lock);
        const ULONG home = extension->WorkItems.Count;
        NVMeReleaseSpinLock(&extension->WorkItems.Lock);
        if (home + 1 >= extension->WorkItemsMade) break;
        NVMeSleep(extension, kStopStepUs);
    }
    if (turn) _StopTargets(extension);
    // A reset (or a sleep's close) still under way past those bounds, each firmware answer
    // it waits out costing it the whole of one, owns the target's queues: they are not
    // freed, nor their connections closed, under its reconnect. It starts no other step
    // once the quiesce is seen, and each of its own steps is bounded, so the wait ends.
    for (ULONG i = 0; i < NVME_MAX_TARGETS; i++)
        while (__atomic_load_n(&extension->Targets[i].Runtime.Resetting, __ATOMIC_ACQUIRE) != 0)
            NVMeSleep(extension, kStopStepUs);
    // Whatever is still outstanding ends here before its queue goes (NO_DEVICE).
    NVMeFreeAllTargets(extension);
    // A restart that came before this turn (Storport's, once it gave up waiting for this
    // request) left the restart to the stop: it runs now, still in the stop's turn, so the
    // adapter ends as after a stop and a restart in their order. The work item always runs
    // at PASSIVE_LEVEL, where the turn is always taken.
    const bool restarted = NVMeTargetsFreedByStop(extension);
    if (restarted && turn) _RestartInTurn(extension);
    if (turn) InterlockedExchange(&extension->StopRunning, 0);
    PSCSI_REQUEST_BLOCK srb = extension->Targets[0].PnpSrb;
    extension->Targets[0].PnpSrb = NULL;
    if (srb != NULL) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        StorPortNotification(RequestComplete, extension, srb);
    }
}

BOOLEAN NVMeQueuePnpStop(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    extension->Targets[0].PnpSrb = srb;
    if (NVMeAllocateAndStartThread(extension, _PnpStopWorkItem, NULL, NULL) == NVME_STATUS_SUCCESS) return TRUE;
    extension->Targets[0].PnpSrb = NULL;
    return FALSE;
}
