// The StorPort* calls a miniport makes besides completing requests: notifications,
// logical-unit pause, busy and queue depth, addresses of a request's buffer, bus data,
// error-log entries, locks, DPCs, the extended functions and service requests.
#include <cstdio>
#include <cstdlib>

#include "g7/faults.h"
#include "g7/pool.h"
#include "host.h"

namespace g7 {

// Carries out a miniport's calls against its adapter's shared state. Typically a call checks the
// IRQL, turns the device extension back into a StorportAdapter and changes pause, busy, depth or
// timer fields under StorLock. Calls that may let requests move again drop the lock first and then
// go through IssueAndQueue, since issuing takes the same mutex. Service requests run the other
// way: StorportSendServiceRequest hands an IRP to the miniport, CompleteServiceIrp or adapter
// removal records the outcome, and StorportServiceResult collects it and deletes this record.
// Timers outlive their release by the miniport and are deleted only when the adapter goes.
struct StorServiceRequest {
    StorportAdapter* adapter = nullptr;
    // Set while the miniport holds the request; null for a refused request and again once
    // CompleteServiceIrp has taken the IRP back.
    PIRP irp = nullptr;
    // Signalled together with completed and result, under StorLock, so a waiter that then takes
    // the lock sees all three in step.
    KEVENT done{};
    bool completed = false;
    IrpResult result{};
};

namespace {

Ticks Now() { return static_cast<Ticks>(KeQueryInterruptTime()); }

// A request of the adapter that is with the miniport, or a bug check.
StorRequest* RequestOfLocked(StorportAdapter* a, PSCSI_REQUEST_BLOCK srb, const char* call)
{
    // OriginalRequest is only a candidate pointer. It is looked up in the adapter's records before
    // anything is read through it, and the record must also own this very SRB, so a copied SRB is
    // refused.
    auto* r = srb != nullptr ? static_cast<StorRequest*>(srb->OriginalRequest) : nullptr;
    if (r == nullptr || a->records.count(r) == 0 || &r->srb != srb)
        BugCheck(kDriverVerifierDetectedViolation, "%s: SRB %p was not handed out by Storport for adapter %p", call,
                 static_cast<void*>(srb), static_cast<void*>(a));
    // Being known to the adapter is not enough: a request still queued, or already completed, is
    // in another stage and its buffer may not be used by the miniport.
    if (r->stage != StorRequest::Stage::InMiniport)
        BugCheck(kDriverVerifierDetectedViolation, "%s: SRB %p is not with the miniport", call,
                 static_cast<void*>(srb));
    return r;
}

// Call this without StorLock, because it takes that lock itself and the mutex is not recursive.
// StorIssueLocked collects the DPCs to run while the lock is held, and they are queued only after
// it is released.
void IssueAndQueue(StorportAdapter* a)
{
    std::vector<int> dpcs;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        StorIssueLocked(a, &dpcs);
    }
    StorQueuePortDpcs(a, dpcs);
}

// Adapts the kernel's DPC signature to the miniport's. The context is the STOR_DPC that
// StorPortInitializeDpc filled in, which supplies both the routine and the device extension.
void StorDpcTrampoline(PKDPC, PVOID context, PVOID argument1, PVOID argument2)
{
    auto* dpc = static_cast<PSTOR_DPC>(context);
    dpc->HwDpcRoutine(dpc, dpc->HwDeviceExtension, argument1, argument2);
    // A miniport routine that changes the IRQL must restore it. Checking here names the culprit
    // before later DPCs run at the wrong level.
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "a Storport DPC routine returned at %s", IrqlName(KeGetCurrentIrql()));
}

StorTimer* TimerOfLocked(StorportAdapter* a, PVOID handle, const char* call)
{
    auto* t = static_cast<StorTimer*>(handle);
    // Membership is tested before freed is read, so a stray pointer is never dereferenced. Freed
    // timers stay in the set, which is how a second free or a late request on the same handle is
    // caught.
    if (t == nullptr || a->timers.count(t) == 0 || t->freed)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a timer handle of adapter %p (freed already?)", call,
                 handle, static_cast<void*>(a));
    return t;
}

// Ends one service request on the miniport's behalf. The request is found by its IRP, so
// completing the same IRP twice stops at the bug check, because the first completion removed it
// from the set.
ULONG CompleteServiceIrp(StorportAdapter* a, PIRP irp)
{
    StorServiceRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        for (StorServiceRequest* s : a->service_requests)
            if (s->irp == irp) request = s;
        if (request == nullptr)
            BugCheck(kDriverVerifierDetectedViolation,
                     "StorPortCompleteServiceIrp: IRP %p is no service request outstanding on adapter %p",
                     static_cast<void*>(irp), static_cast<void*>(a));
        a->service_requests.erase(request);
        // The status and byte count are copied out now because the IRP is freed below, while the
        // result must last until the ticket's holder reads it.
        request->result = IrpResult{irp->IoStatus.Status, irp->IoStatus.Information, STATUS_PENDING};
        request->completed = true;
        request->irp = nullptr;
        // Setting the event inside the lock matters: the waiter deletes the record, but has to
        // take StorLock first, so this function is finished with the record by then.
        KeSetEvent(&request->done, IO_NO_INCREMENT, FALSE);
    }
    // Uses the parameter and not the record, which the waiter may have deleted as soon as the lock
    // was released.
    IoFreeIrp(irp);
    return STOR_STATUS_SUCCESS;
}

}  // namespace


// Kernel DPC behind the extended timers. It takes a snapshot of callback and context under the
// lock, then calls without it, because a callback may re-arm its own timer through
// StorPortExtendedFunction, which takes StorLock again.
void StorExTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<StorTimer*>(context);
    PHW_TIMER_EX callback;
    PVOID callback_context;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        callback = t->callback;
        callback_context = t->context;
    }
    // A timer cancelled or freed after its DPC was queued has a null callback, so the expiry ends
    // here without reaching the miniport.
    if (callback == nullptr) return;
    callback(t->adapter->extension, callback_context);
    if (KeGetCurrentIrql() != DISPATCH_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "a Storport timer callback returned at %s", IrqlName(KeGetCurrentIrql()));
}

// Deletes the adapter's timer records in an order that keeps DPCs off freed memory: detach the
// set, cancel the timers and unqueue their DPCs, wait for DPCs already running, and only then
// delete. Removing the flush would let StorExTimerDpc read a deleted record.
void StorFreeTimersAtRemoval(StorportAdapter* a)
{
    std::set<StorTimer*> timers;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // Once swapped out, a handle is no longer known to TimerOfLocked, so nothing can re-arm a
        // timer during the teardown.
        timers.swap(a->timers);
    }
    for (StorTimer* t : timers) {
        KeCancelTimer(&t->timer);
        KeRemoveQueueDpc(&t->dpc);
    }
    KeFlushQueuedDpcs();
    for (StorTimer* t : timers) {
        // Only timers the miniport never gave back are reported. Those it freed are still in the
        // set by design and are deleted silently.
        if (!t->freed) {
            std::lock_guard<std::mutex> lk(StorLock());
            char text[160];
            snprintf(text, sizeof(text), "adapter %p removed with timer %p not freed", static_cast<void*>(a),
                     static_cast<void*>(t));
            StorStateLocked(*a->machine).findings.push_back({"storport", text});
        }
        delete t;
    }
}

// Gives the miniport one chance to finish its outstanding service requests, then cancels what is
// left so that waiters do not hang on a removed adapter.
void StorEndServiceRequestsAtRemoval(StorportAdapter* a)
{
    bool outstanding;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        outstanding = !a->service_requests.empty();
    }
    if (!outstanding) return;
    // Runs without StorLock, because the miniport is expected to answer by completing its IRPs,
    // and CompleteServiceIrp takes that lock.
    if (a->driver->init.HwCompleteServiceIrp != nullptr) {
        StorHandlerScope scope(a, "HwCompleteServiceIrp");
        a->driver->init.HwCompleteServiceIrp(a->extension);
    }
    std::set<StorServiceRequest*> left;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // Taking the set over means a completion arriving after this point no longer finds its
        // request and ends in a bug check.
        left.swap(a->service_requests);
        for (StorServiceRequest* s : left) {
            char text[160];
            snprintf(text, sizeof(text), "adapter %p removed with service request IRP %p still with the miniport",
                     static_cast<void*>(a), static_cast<void*>(s->irp));
            StorStateLocked(*a->machine).findings.push_back({"storport", text});
            s->result = IrpResult{STATUS_CANCELLED, 0, STATUS_PENDING};
            s->completed = true;
            KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        }
    }
    for (StorServiceRequest* s : left) {
        IoFreeIrp(s->irp);
        s->irp = nullptr;
    }
}

// Sends a service request to the miniport and returns a ticket, which is the StorServiceRequest
// itself under an opaque type. The ticket is owned by the caller until StorportServiceResult
// returns a result for it.
StorportServiceTicket* StorportSendServiceRequest(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportSendServiceRequest");
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorportSendServiceRequest");
    auto* s = new StorServiceRequest();
    s->adapter = a;
    KeInitializeEvent(&s->done, NotificationEvent, FALSE);
    // Without a handler the ticket comes back already completed with STATUS_NOT_SUPPORTED. It
    // never gets an IRP or enters service_requests, so removal has nothing to do for it, and the
    // caller collects it like any other.
    if (a->driver->init.HwProcessServiceRequest == nullptr) {
        s->result = IrpResult{STATUS_NOT_SUPPORTED, 0, STATUS_NOT_SUPPORTED};
        s->completed = true;
        KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
        return reinterpret_cast<StorportServiceTicket*>(s);
    }
    s->irp = IoAllocateIrp(static_cast<CCHAR>(a->fdo->StackSize), FALSE);
    if (s->irp == nullptr) BugCheck(kPlatformMisuse, "StorportSendServiceRequest: no IRP");
    s->irp->IoStatus.Status = STATUS_PENDING;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(s->irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_MINIPORT_PROCESS_SERVICE_IRP;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // Registered before the miniport is called, because the miniport may complete the IRP
        // inside that call, and CompleteServiceIrp bug-checks on one it cannot find.
        a->service_requests.insert(s);
    }
    // Copied first, since a completion sets the record's irp to null. From the handler call on,
    // the record is used only as a pointer value to return.
    PIRP irp = s->irp;
    StorHandlerScope scope(a, "HwProcessServiceRequest");
    a->driver->init.HwProcessServiceRequest(a->extension, irp);
    return reinterpret_cast<StorportServiceTicket*>(s);
}

// Waits up to timeout and hands the result over once. An empty return leaves the ticket valid, so
// the caller may ask again; a returned result deletes it, and the ticket must not be used
// afterwards.
std::optional<IrpResult> StorportServiceResult(StorportServiceTicket* ticket, Ticks timeout)
{
    auto* s = reinterpret_cast<StorServiceRequest*>(ticket);
    LARGE_INTEGER wait;
    // A negative due time is relative to now, so the positive timeout is negated. A timeout of
    // zero stays zero and only polls.
    wait.QuadPart = -timeout;
    KeWaitForSingleObject(&s->done, Executive, KernelMode, FALSE, &wait);
    std::lock_guard<std::mutex> lk(StorLock());
    // The flag decides, not the wait status, so a completion that lands just after the wait timed
    // out is still delivered.
    if (!s->completed) return std::nullopt;
    IrpResult result = s->result;
    delete s;
    return result;
}

}  // namespace g7

using namespace g7;

// The notification type determines which variadic arguments follow, and each case must read them
// with exactly the types and order the miniport passed.
VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortNotification");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortNotification");
    va_list args;
    va_start(args, HwDeviceExtension);
    switch (NotificationType) {
    case RequestComplete:
        StorRequestCompleted(a, va_arg(args, PSCSI_REQUEST_BLOCK), "StorPortNotification(RequestComplete)");
        break;
    case RequestTimerCall: {
        PHW_TIMER routine = va_arg(args, PHW_TIMER);
        ULONG microseconds = va_arg(args, ULONG);
        std::lock_guard<std::mutex> lk(StorLock());
        // A zero interval or a null routine cancels the adapter's single timer. Otherwise the new
        // routine and due time replace the earlier ones, so at most one such call is pending per
        // adapter.
        if (microseconds == 0 || routine == nullptr) {
            KeCancelTimer(&a->call_timer);
            a->call_routine = nullptr;
        } else {
            a->call_routine = routine;
            LARGE_INTEGER due;
            due.QuadPart = -Microseconds(microseconds);
            KeSetTimer(&a->call_timer, due, &a->call_dpc);
        }
        break;
    }
    case BusChangeDetected: {
        bool started;
        {
            std::lock_guard<std::mutex> lk(StorLock());
            a->counters.bus_changes++;
            // The change is counted in any state, but a scan is queued only for a started adapter.
            // The state is read under the lock and the scan queued after it, so StorQueueScan is
            // entered without StorLock.
            started = a->state == StorportAdapterState::Started;
        }
        if (started) StorQueueScan(a);
        break;
    }
    case ResetDetected: {
        std::lock_guard<std::mutex> lk(StorLock());
        a->counters.resets_detected++;
        break;
    }
    default:
        // NextRequest and NextLuRequest: the port issues without being asked.
        break;
    }
    va_end(args);
}

// Completes the requests that match the given address with one status, and queues the port's DPC
// for the current processor only if there was a match.
VOID StorPortCompleteRequest(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, UCHAR SrbStatus)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortCompleteRequest");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortCompleteRequest");
    // SRB_STATUS strips the flag bits, so a pending status is refused even when flags are set on
    // it. A completion has to carry a final status.
    if (SRB_STATUS(SrbStatus) == SRB_STATUS_PENDING)
        BugCheck(kDriverVerifierDetectedViolation, "StorPortCompleteRequest with SRB_STATUS_PENDING");
    bool any;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        any = StorCompleteMatchingLocked(a, PathId, TargetId, Lun, SrbStatus);
    }
    if (any) KeInsertQueueDpc(a->port_dpcs[static_cast<size_t>(CurrentThread()->processor)].get(), nullptr, nullptr);
}

BOOLEAN StorPortPauseDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG TimeOut)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortPauseDevice");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortPauseDevice");
    std::lock_guard<std::mutex> lk(StorLock());
    StorUnit* u = StorUnitLocked(a, PathId, TargetId, Lun, false);
    if (u == nullptr) return FALSE;
    // The pause is stored as an absolute end time, so a later call replaces the earlier pause and
    // does not add to it. A TimeOut of 0 counts as one second: pausing with 0 and then 5 ends five
    // seconds after the second call.
    u->paused_until = Now() + Seconds(TimeOut == 0 ? 1 : TimeOut);
    StorArmTickLocked(a);
    return TRUE;
}

BOOLEAN StorPortResumeDevice(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortResumeDevice");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortResumeDevice");
    {
        std::lock_guard<std::mutex> lk(StorLock());
        StorUnit* u = StorUnitLocked(a, PathId, TargetId, Lun, false);
        if (u == nullptr) return FALSE;
        // Zero means not paused. The block ends before IssueAndQueue so that the lock is free when
        // requests held back by the pause are issued.
        u->paused_until = 0;
    }
    IssueAndQueue(a);
    return TRUE;
}

BOOLEAN StorPortPause(PVOID HwDeviceExtension, ULONG TimeOut)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortPause");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortPause");
    std::lock_guard<std::mutex> lk(StorLock());
    // Same rule as for a single unit, but stored on the adapter. The two end times are separate
    // fields, so resuming the adapter leaves a unit's own pause in place, and the other way round.
    a->paused_until = Now() + Seconds(TimeOut == 0 ? 1 : TimeOut);
    StorArmTickLocked(a);
    return TRUE;
}

BOOLEAN StorPortResume(PVOID HwDeviceExtension)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortResume");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortResume");
    {
        std::lock_guard<std::mutex> lk(StorLock());
        a->paused_until = 0;
    }
    IssueAndQueue(a);
    return TRUE;
}

BOOLEAN StorPortDeviceBusy(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG RequestsToComplete)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortDeviceBusy");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortDeviceBusy");
    std::lock_guard<std::mutex> lk(StorLock());
    StorUnit* u = StorUnitLocked(a, PathId, TargetId, Lun, false);
    if (u == nullptr) return FALSE;
    // A count of zero succeeds and changes nothing; it does not clear an earlier busy state, which
    // is what StorPortDeviceReady does. The unit is looked up first, so an unknown address still
    // returns FALSE.
    if (RequestsToComplete == 0) return TRUE;
    u->busy = true;
    // The count is overwritten, not added: busy for 8 followed by busy for 2 leaves 2.
    u->busy_remaining = RequestsToComplete;
    return TRUE;
}

BOOLEAN StorPortDeviceReady(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortDeviceReady");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortDeviceReady");
    {
        std::lock_guard<std::mutex> lk(StorLock());
        StorUnit* u = StorUnitLocked(a, PathId, TargetId, Lun, false);
        if (u == nullptr) return FALSE;
        u->busy = false;
        u->busy_remaining = 0;
    }
    // Requests held back while the unit was busy get no other prompt from this call, so issuing is
    // retried at once.
    IssueAndQueue(a);
    return TRUE;
}

BOOLEAN StorPortBusy(PVOID HwDeviceExtension, ULONG RequestsToComplete)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortBusy");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortBusy");
    std::lock_guard<std::mutex> lk(StorLock());
    // As with a single unit, zero leaves any earlier busy state as it was.
    if (RequestsToComplete == 0) return TRUE;
    a->busy = true;
    a->busy_remaining = RequestsToComplete;
    return TRUE;
}

BOOLEAN StorPortReady(PVOID HwDeviceExtension)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortReady");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortReady");
    {
        std::lock_guard<std::mutex> lk(StorLock());
        a->busy = false;
        a->busy_remaining = 0;
    }
    IssueAndQueue(a);
    return TRUE;
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun, ULONG Depth)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortSetDeviceQueueDepth");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortSetDeviceQueueDepth");
    // Injected failure: the miniport sees the same FALSE as for a bad depth, and the old depth
    // stays.
    if (ShouldFail("StorPortSetDeviceQueueDepth")) return FALSE;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        StorUnit* u = StorUnitLocked(a, PathId, TargetId, Lun, false);
        // Valid depths run from 1 to kStorMaximumQueueDepth inclusive. Zero is refused because it
        // would let no request through to the unit.
        if (u == nullptr || Depth == 0 || Depth > kStorMaximumQueueDepth) return FALSE;
        u->depth = Depth;
    }
    // A greater depth may make room for requests already waiting, so they are issued now and not
    // at the next completion.
    IssueAndQueue(a);
    return TRUE;
}

PVOID StorPortGetLogicalUnit(PVOID HwDeviceExtension, UCHAR PathId, UCHAR TargetId, UCHAR Lun)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortGetLogicalUnit");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortGetLogicalUnit");
    std::lock_guard<std::mutex> lk(StorLock());
    StorUnit* u = StorUnitLocked(a, PathId, TargetId, Lun, false);
    return u != nullptr ? u->extension : nullptr;
}

// Returns the address and the number of contiguous bytes from it. With an SRB, the address must
// lie in that request's buffer; without one, it is treated as other memory. Physical and virtual
// addresses are the same number here.
STOR_PHYSICAL_ADDRESS StorPortGetPhysicalAddress(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb,
                                                 PVOID VirtualAddress, ULONG* Length)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortGetPhysicalAddress");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortGetPhysicalAddress");
    STOR_PHYSICAL_ADDRESS physical;
    physical.QuadPart = 0;
    auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    ULONG run = 0;
    if (Srb != nullptr) {
        std::lock_guard<std::mutex> lk(StorLock());
        StorRequest* r = RequestOfLocked(a, Srb, "StorPortGetPhysicalAddress");
        auto begin = reinterpret_cast<ULONG_PTR>(r->buffer.data());
        // The end is exclusive. In a buffer of 0x3000 bytes, an address 0x800 bytes in gives a run
        // of 0x2800, and one exactly at the end gives none.
        ULONG_PTR end = begin + r->buffer.size();
        // The buffer is one run of pages: a frame is the host page address, so the
        // pages under one host buffer are contiguous.
        if (va >= begin && va < end) run = static_cast<ULONG>(end - va);
    } else if (VirtualAddress != nullptr) {
        // Other non-paged memory is contiguous only within its page.
        run = PAGE_SIZE - BYTE_OFFSET(VirtualAddress);
    }
    // An address the port cannot translate comes back with no run.
    if (ShouldFail("StorPortGetPhysicalAddress")) run = 0;
    // A run of zero leaves the physical address zero as well, so the caller can detect failure
    // from either value. For memory without an SRB, an address 0xF00 into a 4096-byte page gives a
    // run of 0x100.
    if (run != 0) physical.QuadPart = static_cast<LONGLONG>(va);
    if (Length != nullptr) *Length = run;
    return physical;
}

// Reads PCI configuration space from offset 0 and returns the bytes read, or 0 on failure or for
// another bus type. Bus and slot are ignored because the IRP goes to this adapter's own lower
// device, which already fixes the function.
ULONG StorPortGetBusData(PVOID DeviceExtension, ULONG BusDataType, ULONG SystemIoBusNumber, ULONG SlotNumber,
                         PVOID Buffer, ULONG Length)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorPortGetBusData");
    StorportAdapter* a = StorAdapterOfExtension(DeviceExtension, "StorPortGetBusData");
    (void)SystemIoBusNumber;
    (void)SlotNumber;
    if (BusDataType != PCIConfiguration || Buffer == nullptr || Length == 0) return 0;
    // The bus driver below answers with the function's configuration space.
    IrpResult r = SendIrp(a->lower, IRP_MJ_PNP, IRP_MN_READ_CONFIG, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.ReadWriteConfig.WhichSpace = PCI_WHICHSPACE_CONFIG;
        stack->Parameters.ReadWriteConfig.Buffer = Buffer;
        stack->Parameters.ReadWriteConfig.Offset = 0;
        stack->Parameters.ReadWriteConfig.Length = Length;
    });
    return NT_SUCCESS(r.status) ? static_cast<ULONG>(r.information) : 0;
}

VOID StorPortStallExecution(ULONG Delay) { KeStallExecutionProcessor(Delay); }

VOID StorPortLogError(PVOID HwDeviceExtension, PSCSI_REQUEST_BLOCK Srb, UCHAR PathId, UCHAR TargetId, UCHAR Lun,
                      ULONG ErrorCode, ULONG UniqueId)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortLogError");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortLogError");
    (void)Srb;
    // Allocation may fail, and the entry is then dropped without notice, since the miniport has no
    // return value to check.
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(a->fdo, static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET))));
    if (entry == nullptr) return;
    memset(entry, 0, sizeof(IO_ERROR_LOG_PACKET));
    // Storport's own event: an error with the miniport's code in the low word, the
    // unit's address as the dump data.
    entry->ErrorCode = static_cast<NTSTATUS>(0xC0040000UL | (ErrorCode & 0xFFFF));
    entry->UniqueErrorValue = UniqueId;
    entry->DumpDataSize = sizeof(ULONG);
    // Packs one byte each for path, target and unit: path 1, target 2, LUN 3 becomes 0x00010203.
    entry->DumpData[0] = (ULONG{PathId} << 16) | (ULONG{TargetId} << 8) | Lun;
    IoWriteErrorLogEntry(entry);
}

// Picks the lock named by SpinLock and takes it as an in-stack queued lock. The queue node lives
// in LockHandle, so the handle must stay in place, unmodified, until it is passed to
// StorPortReleaseSpinLock.
VOID StorPortAcquireSpinLock(PVOID DeviceExtension, STOR_SPINLOCK SpinLock, PVOID LockContext,
                             PSTOR_LOCK_HANDLE LockHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortAcquireSpinLock");
    StorportAdapter* a = StorAdapterOfExtension(DeviceExtension, "StorPortAcquireSpinLock");
    PKSPIN_LOCK lock;
    switch (SpinLock) {
    case StartIoLock: lock = &a->start_io_lock; break;
    case InterruptLock: lock = &a->interrupt_lock; break;
    case DpcLock:
        // The DPC lock belongs to one STOR_DPC and not to the adapter, so the caller has to say
        // which; the other two locks ignore LockContext.
        if (LockContext == nullptr)
            BugCheck(kDriverVerifierDetectedViolation, "StorPortAcquireSpinLock(DpcLock) without its STOR_DPC");
        lock = &static_cast<PSTOR_DPC>(LockContext)->Lock;
        break;
    default:
        BugCheck(kDriverVerifierDetectedViolation, "StorPortAcquireSpinLock: unknown lock %d", static_cast<int>(SpinLock));
    }
    LockHandle->Lock = SpinLock;
    LockHandle->Context.Lock = lock;
    KeAcquireInStackQueuedSpinLock(lock, &LockHandle->Context.LockHandle);
}

VOID StorPortReleaseSpinLock(PVOID DeviceExtension, PSTOR_LOCK_HANDLE LockHandle)
{
    (void)DeviceExtension;
    // The handle alone identifies the lock and the IRQL to return to, so the adapter is not
    // needed.
    KeReleaseInStackQueuedSpinLock(&LockHandle->Context.LockHandle);
}

VOID StorPortInitializeDpc(PVOID DeviceExtension, PSTOR_DPC Dpc, PHW_DPC_ROUTINE HwDpcRoutine)
{
    // Called only for its check that the extension belongs to an adapter; the result is not used.
    StorAdapterOfExtension(DeviceExtension, "StorPortInitializeDpc");
    Dpc->HwDeviceExtension = DeviceExtension;
    Dpc->HwDpcRoutine = HwDpcRoutine;
    KeInitializeSpinLock(&Dpc->Lock);
    // The STOR_DPC is its own context, so it must stay allocated for as long as it can be queued
    // or running.
    KeInitializeDpc(&Dpc->Dpc, StorDpcTrampoline, Dpc);
}

BOOLEAN StorPortIssueDpc(PVOID DeviceExtension, PSTOR_DPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortIssueDpc");
    StorportAdapter* a = StorAdapterOfExtension(DeviceExtension, "StorPortIssueDpc");
    // The dump stack runs no DPCs, so the attempt is recorded as a finding and reported as not
    // queued, without stopping the machine.
    if (a->crash_dump) {
        std::lock_guard<std::mutex> lk(StorLock());
        char text[160];
        snprintf(text, sizeof(text), "adapter %p: StorPortIssueDpc in the crash-dump stack, which runs no DPC",
                 static_cast<void*>(a));
        StorStateLocked(*a->machine).findings.push_back({"storport", text});
        return FALSE;
    }
    if (Dpc->HwDpcRoutine == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "StorPortIssueDpc of %p, which StorPortInitializeDpc never set up",
                 static_cast<void*>(Dpc));
    // FALSE here means the DPC was already queued. The earlier arguments then stand and the new
    // ones are dropped, so a miniport must not count on one run per call.
    return KeInsertQueueDpc(&Dpc->Dpc, SystemArgument1, SystemArgument2);
}

// One entry point for many functions: the code selects which variadic arguments are read, in a
// fixed order. Failures come back as a STOR_STATUS value, while misuse of an SRB or timer handle
// ends in a bug check.
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortExtendedFunction");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortExtendedFunction");
    va_list args;
    va_start(args, HwDeviceExtension);
    ULONG status = STOR_STATUS_SUCCESS;
    switch (FunctionCode) {
    case ExtFunctionAllocatePool: {
        ULONG bytes = va_arg(args, ULONG);
        ULONG tag = va_arg(args, ULONG);
        auto** out = va_arg(args, PVOID*);
        *out = PoolAllocate(false, bytes, tag, false, "StorPortAllocatePool", __builtin_return_address(0));
        if (*out == nullptr) status = STOR_STATUS_INSUFFICIENT_RESOURCES;
        break;
    }
    case ExtFunctionFreePool:
        PoolFree(va_arg(args, PVOID), 0, __builtin_return_address(0));
        break;
    case ExtFunctionGetSystemAddress: {
        auto srb = va_arg(args, PSCSI_REQUEST_BLOCK);
        auto** out = va_arg(args, PVOID*);
        std::lock_guard<std::mutex> lk(StorLock());
        StorRequest* r = RequestOfLocked(a, srb, "StorPortGetSystemAddress");
        *out = nullptr;
        // The output was cleared just above, so a failed call leaves null and not a stale address.
        // A request without data has no address to give and fails the same way.
        if (ShouldFail("StorPortGetSystemAddress") || r->buffer.empty())
            status = STOR_STATUS_UNSUCCESSFUL;
        else
            *out = r->buffer.data();
        break;
    }
    case ExtFunctionGetOriginalMdl: {
        auto srb = va_arg(args, PSCSI_REQUEST_BLOCK);
        auto** out = va_arg(args, PVOID*);
        std::lock_guard<std::mutex> lk(StorLock());
        StorRequest* r = RequestOfLocked(a, srb, "StorPortGetOriginalMdl");
        *out = r->mdl;
        // The output has already been written, so the miniport receives null together with the
        // failure status.
        if (r->mdl == nullptr) status = STOR_STATUS_UNSUCCESSFUL;
        break;
    }
    case ExtFunctionCompleteServiceIrp:
        status = CompleteServiceIrp(a, static_cast<PIRP>(va_arg(args, PVOID)));
        break;
    case ExtFunctionGetDeviceObjects: {
        auto** fdo = va_arg(args, PVOID*);
        auto** pdo = va_arg(args, PVOID*);
        auto** lower = va_arg(args, PVOID*);
        // On this failure the three outputs are left untouched, so the caller must look at the
        // status before using them.
        if (ShouldFail("StorPortGetDeviceObjects")) {
            status = STOR_STATUS_UNSUCCESSFUL;
            break;
        }
        *fdo = a->fdo;
        *pdo = a->pdo;
        *lower = a->lower;
        break;
    }
    case ExtFunctionGetCurrentProcessorNumber:
        KeGetCurrentProcessorNumberEx(va_arg(args, PPROCESSOR_NUMBER));
        break;
    case ExtFunctionGetActiveGroupCount:
        *va_arg(args, PUSHORT) = KeQueryActiveGroupCount();
        break;
    case ExtFunctionGetGroupAffinity: {
        ULONG group = va_arg(args, ULONG);
        PKAFFINITY mask = va_arg(args, PKAFFINITY);
        if (group >= KeQueryActiveGroupCount())
            status = STOR_STATUS_INVALID_PARAMETER;
        else
            *mask = KeQueryGroupAffinity(static_cast<USHORT>(group));
        break;
    }
    // Nodes are numbered from 0, so the count is the highest number plus one: a highest node of 1
    // means two nodes.
    case ExtFunctionGetActiveNodeCount:
        *va_arg(args, PULONG) = ULONG{KeQueryHighestNodeNumber()} + 1;
        break;
    case ExtFunctionGetNodeAffinity: {
        ULONG node = va_arg(args, ULONG);
        PGROUP_AFFINITY affinity = va_arg(args, PGROUP_AFFINITY);
        // The limit here is a highest number and not a count, so equality is allowed, unlike in
        // the group check above. With a highest node of 1, nodes 0 and 1 pass and 2 is refused.
        if (node > KeQueryHighestNodeNumber()) {
            status = STOR_STATUS_INVALID_PARAMETER;
            break;
        }
        USHORT count = 0;
        KeQueryNodeActiveAffinity(static_cast<USHORT>(node), affinity, &count);
        break;
    }
    case ExtFunctionGetHighestNodeNumber:
        *va_arg(args, PULONG) = KeQueryHighestNodeNumber();
        break;
    // Creates an idle timer with no callback. Its address becomes the handle, and entering it in
    // the adapter's set is what makes TimerOfLocked accept it later.
    case ExtFunctionInitializeTimer: {
        auto** handle = va_arg(args, PVOID*);
        auto* t = new StorTimer();
        t->adapter = a;
        KeInitializeTimer(&t->timer);
        KeInitializeDpc(&t->dpc, StorExTimerDpc, t);
        std::lock_guard<std::mutex> lk(StorLock());
        a->timers.insert(t);
        *handle = t;
        break;
    }
    case ExtFunctionRequestTimer: {
        PVOID handle = va_arg(args, PVOID);
        PHW_TIMER_EX callback = va_arg(args, PHW_TIMER_EX);
        PVOID context = va_arg(args, PVOID);
        // The time until expiry, in microseconds. The argument after it is read and ignored.
        ULONGLONG value = va_arg(args, ULONGLONG);
        (void)va_arg(args, ULONGLONG);
        std::lock_guard<std::mutex> lk(StorLock());
        StorTimer* t = TimerOfLocked(a, handle, "StorPortRequestTimer");
        // A zero time or null callback cancels the timer but keeps the handle valid, so it can be
        // armed again later.
        if (value == 0 || callback == nullptr) {
            KeCancelTimer(&t->timer);
            t->callback = nullptr;
            break;
        }
        t->callback = callback;
        t->context = context;
        LARGE_INTEGER due;
        // Negative for a relative due time. With 100 ns ticks, 500 microseconds becomes -5000.
        // Setting a timer that is still pending replaces its earlier due time.
        due.QuadPart = -static_cast<LONGLONG>(value) * kTicksPerMicrosecond;
        KeSetTimer(&t->timer, due, &t->dpc);
        break;
    }
    case ExtFunctionFreeTimer: {
        PVOID handle = va_arg(args, PVOID);
        std::lock_guard<std::mutex> lk(StorLock());
        StorTimer* t = TimerOfLocked(a, handle, "StorPortFreeTimer");
        // The record stays until the adapter goes, in case its DPC is running now.
        KeCancelTimer(&t->timer);
        KeRemoveQueueDpc(&t->dpc);
        // Stops a DPC that has started but not yet read the callback. The freed mark then makes
        // TimerOfLocked refuse the handle, and StorFreeTimersAtRemoval deletes the record without
        // reporting it.
        t->callback = nullptr;
        t->freed = true;
        break;
    }
    default:
        // An unknown code reads no arguments and tells the miniport that the function is
        // unavailable, so it can fall back.
        status = STOR_STATUS_NOT_IMPLEMENTED;
        break;
    }
    va_end(args);
    return status;
}
