// IRPs: allocation, IoCallDriver, IoCompleteRequest with completion routines,
// cancellation, and the synchronous requests that belong to a thread.
#include <map>
#include <mutex>
#include <set>

#include "core.h"
#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/pool.h"

namespace g7 {

namespace {

// ' prI' shows as "Irp ", the tag IRPs have on Windows; 'BsoI' shows as "IosB" and
// holds the system buffers of buffered requests.
constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kSystemBufferTag = 'BsoI';

// IRP AllocationFlags.
constexpr UCHAR kIrpQuotaCharged = 0x01;
constexpr UCHAR kIrpAllocatedFixedSize = 0x04;

// These two are bug check codes: IofCallDriver raises the first, and the second is raised when a
// cancel routine is found on an IRP at or after completion.
constexpr ULONG kNoMoreIrpStackLocations = 0x35;
constexpr ULONG kCancelStateInCompletedIrp = 0x48;

// What the book remembers about an IRP beyond the IRP's own fields. The record survives
// IoReuseIrp, which clears only the IRP itself.
struct IrpRecord {
    bool thread_irp = false;  // completed and freed by the I/O manager for its thread
    // A buffered device-control request: the caller's output length, which the data
    // copied back may not exceed.
    bool buffered_ioctl = false;
    ULONG output_length = 0;
};

// Bookkeeping for the IRPs of each simulated machine, keyed by its MachineState. The mutex guards
// both levels of maps; the functions here hold it only for lookups and updates, not while driver
// routines run.
struct IrpBook {
    std::mutex mu;
    struct PerMachine {
        std::map<PIRP, IrpRecord> live;  // from IoAllocateIrp and not yet freed
        std::set<PIRP> freed;            // freed, and not handed out again since
        KSPIN_LOCK cancel_lock = 0;
    };
    std::map<MachineState*, PerMachine> machines;
};

IrpBook& Book()
{
    // Allocated once and never destroyed, so the book stays usable by code that runs during static
    // destruction at exit.
    static auto* book = new IrpBook();
    return *book;
}

// Drops the records of a machine that is gone. Otherwise a later machine whose state lands at the
// same address would inherit its live and freed IRPs.
void ForgetIrps(MachineState& m)
{
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.machines.erase(&m);
}

// The static object below exists for its constructor, which registers the hook during static
// initialization.
struct RegisterHooks {
    RegisterHooks() { RegisterMachineGoneHook(ForgetIrps); }
} register_hooks;

// Stops on an IRP that was freed: it must not be read.
void CheckNotFreed(PIRP irp, const char* call)
{
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per = book.machines[&CurrentState()];
    if (per.freed.count(irp) != 0)
        BugCheck(kDriverVerifierIomanagerViolation, "%s of IRP %p, which was already freed (completed twice?)", call,
                 static_cast<void*>(irp));
}

// The output length of a buffered device-control IRP of a thread; false for others.
bool BufferedIoctlOutputLength(PIRP irp, ULONG* length)
{
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per = book.machines[&CurrentState()];
    auto it = per.live.find(irp);
    // On false, length is left unset, so callers must test the result before reading it.
    if (it == per.live.end() || !it->second.buffered_ioctl) return false;
    *length = it->second.output_length;
    return true;
}

// Call this only for an IRP that AllocateIrp has recorded: the map's operator[] would otherwise
// create a live entry for an unknown pointer. The same holds for MarkThreadIrp.
void MarkBufferedIoctl(PIRP irp, ULONG output_length)
{
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    IrpRecord& r = book.machines[&CurrentState()].live[irp];
    r.buffered_ioctl = true;
    r.output_length = output_length;
}

bool IsThreadIrp(PIRP irp)
{
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per = book.machines[&CurrentState()];
    auto it = per.live.find(irp);
    return it != per.live.end() && it->second.thread_irp;
}

void MarkThreadIrp(PIRP irp)
{
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.machines[&CurrentState()].live[irp].thread_irp = true;
}

// Allocates an IRP from pool and enters it in the book, which is what lets IoFreeIrp accept it
// later. Returns null for a negative stack size or when the pool gives no memory. The caller
// address is passed on to the pool allocation.
PIRP AllocateIrp(CCHAR stack_size, bool charge_quota, const void* caller)
{
    if (stack_size < 0) return nullptr;
    USHORT size = IoSizeOfIrp(stack_size);
    auto* irp = static_cast<PIRP>(PoolAllocate(false, size, kIrpTag, false, "IoAllocateIrp", caller));
    if (irp == nullptr) return nullptr;
    IoInitializeIrp(irp, size, stack_size);
    // This must follow IoInitializeIrp, which zeroes the whole packet. With quota the flags become
    // 0x04 | 0x01 = 0x05; the quota is only noted here, not charged.
    irp->AllocationFlags = kIrpAllocatedFixedSize | (charge_quota ? kIrpQuotaCharged : 0);
    IrpBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per = book.machines[&CurrentState()];
    // The pool may hand out the address of an IRP freed earlier. Unless it leaves the freed set,
    // CheckNotFreed would stop on this new IRP.
    per.freed.erase(irp);
    per.live[irp] = IrpRecord{};
    return irp;
}

// An IRP is with a driver while it has a current stack location.
bool HeldByDriver(PIRP irp) { return irp->CurrentLocation <= irp->StackCount; }

// Wipes a location that has completed. CompletionRoutine and Context are kept because
// IofCompleteRequest reads them after this call.
void ClearStackLocation(PIO_STACK_LOCATION stack)
{
    stack->MinorFunction = 0;
    stack->Flags = 0;
    // Dropping the invoke and pending bits keeps a resent IRP from acting on what was set for its
    // previous trip; only SL_ERROR_RETURNED survives.
    stack->Control &= SL_ERROR_RETURNED;
    stack->Parameters.Others.Argument1 = nullptr;
    stack->Parameters.Others.Argument2 = nullptr;
    stack->Parameters.Others.Argument3 = nullptr;
    stack->Parameters.Others.Argument4 = nullptr;
    stack->FileObject = nullptr;
}

// What the I/O manager does for a thread's IRP once every stack location has
// completed: hand back buffered data, release the buffers and MDLs it made, report
// the status, wake the thread and free the IRP.
void FinishThreadIrp(PIRP irp)
{
    // A driver that reports more bytes than the caller's buffer holds would have the
    // copy-back run past it (and hand out pool beyond the data it wrote).
    ULONG output_length;
    // The order of the tests matters: output_length is set only when the first call returns true,
    // and the short circuit keeps it from being read otherwise.
    if (BufferedIoctlOutputLength(irp, &output_length) && (irp->Flags & IRP_INPUT_OPERATION) &&
        !NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information > output_length)
        BugCheck(kDriverVerifierIomanagerViolation,
                 "buffered device-control IRP %p completed with Information %llu, above its output length %u",
                 static_cast<void*>(irp), static_cast<unsigned long long>(irp->IoStatus.Information),
                 output_length);
    if (irp->Flags & IRP_BUFFERED_IO) {
        // NT_ERROR is false for warnings, so a request ending in STATUS_BUFFER_OVERFLOW still gets
        // its data. Only Information bytes are copied: a driver reporting 512 for a 4096-byte
        // buffer changes only the first 512.
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information != 0 &&
            irp->UserBuffer != nullptr)
            memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
        // The system buffer may be freed only after the copy above, which reads from it.
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr)
            PoolFree(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag, nullptr);
        irp->AssociatedIrp.SystemBuffer = nullptr;
    }
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        // The link is read first because IoFreeMdl gives up the memory that holds it.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    // The status block must be filled before the event is set, since a woken waiter reads it at
    // once.
    if (irp->UserIosb != nullptr) *irp->UserIosb = irp->IoStatus;
    // The event pointer is saved because IoFreeIrp ends the life of the IRP. Setting the event
    // comes last: the waiter may then return and discard the event and the status block, which
    // often live on its stack.
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    if (event != nullptr) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

PVOID AllocateSystemBuffer(ULONG length, const void* caller)
{
    return PoolAllocate(false, length, kSystemBufferTag, false, nullptr, caller);
}

// Describes a caller's buffer with a locked MDL chained on the IRP.
bool LockBufferForIrp(PIRP irp, PVOID buffer, ULONG length, LOCK_OPERATION operation)
{
    // Passing the IRP with a FALSE secondary flag makes this MDL the IRP's MdlAddress.
    // FinishThreadIrp and ReleaseUnsentIrp find it there, so the caller does not keep the pointer.
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
    if (mdl == nullptr) return false;
    MmProbeAndLockPages(mdl, KernelMode, operation);
    return true;
}

// Builds the part shared by the synchronous requests. The IRP gets exactly the stack locations the
// target device asks for, and its creator has none of its own. Event and iosb must stay valid
// until completion, as FinishThreadIrp writes to both.
PIRP BuildThreadIrp(UCHAR major_function, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb,
                    const void* caller)
{
    PIRP irp = AllocateIrp(device->StackSize, false, caller);
    if (irp == nullptr) return nullptr;
    irp->Tail.Overlay.OriginalFileObject = nullptr;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->RequestorMode = KernelMode;
    irp->UserIosb = iosb;
    irp->UserEvent = event;
    // The request goes into the next location, the one IofCallDriver will make current for the
    // target driver.
    IoGetNextIrpStackLocation(irp)->MajorFunction = major_function;
    // This mark is what lets IofCompleteRequest run past the last location and free the IRP
    // itself, instead of stopping with a bug check.
    MarkThreadIrp(irp);
    return irp;
}

// Undoes a partly built request that was never sent. Unlike FinishThreadIrp it copies no data,
// reports no status and sets no event, because the builder's caller learns of the failure from a
// null return.
void ReleaseUnsentIrp(PIRP irp)
{
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr;) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    // The flag is zero until a builder has stored a system buffer, so a failed buffer allocation
    // frees nothing here.
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer != nullptr)
        PoolFree(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag, nullptr);
    IoFreeIrp(irp);
}

}  // namespace

PIRP BuildSynchronousIrp(UCHAR major_function, PDEVICE_OBJECT device, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    // The return address is taken here, in the outermost function, so that the allocation is
    // attributed to the code that asked for the IRP and not to a helper.
    return BuildThreadIrp(major_function, device, event, iosb, __builtin_return_address(0));
}

}  // namespace g7

using namespace g7;

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    return AllocateIrp(StackSize, ChargeQuota != FALSE, __builtin_return_address(0));
}

// Prepares packet memory that the caller supplies; it does not enter the IRP in the book. The
// stack locations follow the IRP directly, so PacketSize must cover both.
void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    if (StackSize < 0 || PacketSize < IoSizeOfIrp(StackSize))
        BugCheck(kDriverVerifierIomanagerViolation, "IoInitializeIrp of %p: %u bytes cannot hold %d stack locations",
                 static_cast<void*>(Irp), PacketSize, StackSize);
    memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    // One past the last location means that no driver holds the IRP yet. With StackSize 2 this is
    // 3, and the first IofCallDriver moves it to 2.
    Irp->CurrentLocation = static_cast<CCHAR>(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    // The pointer matches CurrentLocation: it points just past the array and must be stepped down
    // before a location is used.
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

// Readies an IRP for another trip without going through the pool. The reset zeroes the MDL and
// buffer pointers without releasing what they refer to, so the owner must do that beforehand.
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    CheckNotFreed(Irp, "IoReuseIrp");
    if (HeldByDriver(Irp))
        BugCheck(kDriverVerifierIomanagerViolation, "IoReuseIrp of IRP %p while a driver holds it (stack location %d)",
                 static_cast<void*>(Irp), Irp->CurrentLocation);
    // The flags describe how the memory was obtained and must outlive the zeroing in
    // IoInitializeIrp.
    UCHAR allocation_flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocation_flags;
    Irp->IoStatus.Status = Iostatus;
}

// Frees an IRP that came from AllocateIrp; memory a driver set up with IoInitializeIrp alone has
// no live record and stops here. The IRP must be unsent or have completed past its last location.
void IoFreeIrp(PIRP Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeIrp");
    {
        IrpBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        auto& per = book.machines[&CurrentState()];
        auto it = per.live.find(Irp);
        if (it == per.live.end())
            BugCheck(kDriverVerifierIomanagerViolation, "IoFreeIrp of %p, which is not an IRP from IoAllocateIrp%s",
                     static_cast<void*>(Irp), per.freed.count(Irp) ? " (it was freed already)" : "");
        if (HeldByDriver(Irp))
            BugCheck(kDriverVerifierIomanagerViolation,
                     "IoFreeIrp of IRP %p while a driver still holds it (stack location %d of %d)",
                     static_cast<void*>(Irp), Irp->CurrentLocation, Irp->StackCount);
        per.live.erase(it);
        // The address enters the freed set before the pool gets the memory back. In the reverse
        // order another thread could be given the same address, and this insert would then mark
        // its new IRP as freed.
        per.freed.insert(Irp);
    }
    Irp->Type = 0;
    PoolFree(Irp, kIrpTag, __builtin_return_address(0));
}

// Moves the IRP down one stack location and calls the dispatch routine of the target driver. The
// caller must have filled the next location beforehand.
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    CheckNotFreed(Irp, "IoCallDriver");
    if (Irp->Type != IO_TYPE_IRP)
        BugCheck(kDriverVerifierIomanagerViolation, "IoCallDriver with %p, which is not an IRP",
                 static_cast<void*>(Irp));
    Irp->CurrentLocation--;
    // Locations count down to 1. An IRP with StackCount 2 starts at 3, so two calls bring it to 2
    // and 1, and a third reaches 0 and stops here.
    if (Irp->CurrentLocation <= 0)
        BugCheck(kNoMoreIrpStackLocations,
                 "IoCallDriver of IRP %p to device %p: no stack location left (StackCount %d)",
                 static_cast<void*>(Irp), static_cast<void*>(DeviceObject), Irp->StackCount);
    // The pointer moves together with CurrentLocation, as IofCompleteRequest relies on both to
    // agree on the way back up.
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    // Completion and cancellation later read the device from here to pass it to the driver's
    // routines.
    stack->DeviceObject = DeviceObject;
    // The major function indexes the driver's dispatch table below, so it must be checked first.
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        BugCheck(kDriverVerifierIomanagerViolation, "IoCallDriver of IRP %p with major function 0x%x",
                 static_cast<void*>(Irp), stack->MajorFunction);
    // Kept in a local because the message after the dispatch needs it, when the IRP may no longer
    // exist.
    UCHAR major = stack->MajorFunction;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[major];
    if (dispatch == nullptr) dispatch = InvalidDeviceRequest;
    KIRQL before = KeGetCurrentIrql();
    // The IRP may be completed and freed by the time the routine returns.
    NTSTATUS status = dispatch(DeviceObject, Irp);
    if (KeGetCurrentIrql() != before)
        BugCheck(kIrqlUnexpectedValue, "dispatch routine %p of major function 0x%x returned at IRQL %d, called at %d",
                 reinterpret_cast<void*>(dispatch), major, KeGetCurrentIrql(), before);
    return status;
}

// Walks the IRP back up through its stack locations and calls the completion routines that apply.
// The walk ends early when a routine takes the IRP back; otherwise it must be a thread's IRP,
// which is then finished and freed.
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        BugCheck(kDriverVerifierIomanagerViolation, "IoCompleteRequest of IRP %p above DISPATCH_LEVEL",
                 static_cast<void*>(Irp));
    CheckNotFreed(Irp, "IoCompleteRequest");
    // Catches a second completion of an IRP whose memory is still live, for example one its
    // creator kept from its completion routine.
    if (Irp->Type != IO_TYPE_IRP || !HeldByDriver(Irp))
        BugCheck(kDriverVerifierIomanagerViolation,
                 "IoCompleteRequest of IRP %p, which no driver holds (completed twice?)", static_cast<void*>(Irp));
    if (Irp->IoStatus.Status == STATUS_PENDING)
        BugCheck(kDriverVerifierIomanagerViolation, "IoCompleteRequest of IRP %p with status STATUS_PENDING",
                 static_cast<void*>(Irp));
    // A driver must take back its cancel routine before completing, or IoCancelIrp could still
    // call it for a request that is over.
    if (Irp->CancelRoutine != nullptr)
        BugCheck(kCancelStateInCompletedIrp, "IoCompleteRequest of IRP %p with its cancel routine %p still set",
                 static_cast<void*>(Irp), reinterpret_cast<void*>(Irp->CancelRoutine));

    // From here stack stays one location below the current one: it is the location just completed,
    // and it holds the completion routine set by the driver above.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // With StackCount 2 and completion by the lower driver, CurrentLocation goes from 1 to 2 and
    // then 3, and the body runs for each. It leaves the loop at 4. A later completion after
    // STATUS_MORE_PROCESSING_REQUIRED resumes from the location that was current then.
    for (Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++;
         Irp->CurrentLocation <= Irp->StackCount + 1;
         stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        bool success = NT_SUCCESS(Irp->IoStatus.Status);
        // Success here is NT_SUCCESS, so a warning status counts as an error. The cancel test
        // stands apart from the status: a cancelled IRP that still succeeded runs a routine
        // registered for cancel only.
        if ((success && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
            (!success && (stack->Control & SL_INVOKE_ON_ERROR)) ||
            (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL))) {
            ClearStackLocation(stack);
            // The routine runs for the driver that set it, whose location is now
            // current; the IRP's creator set the last one and owns no location.
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            KIRQL before = KeGetCurrentIrql();
            // Read before the call because the routine may free the IRP, and the IRQL message
            // still needs the address.
            PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
            NTSTATUS status = routine(device, Irp, stack->Context);
            if (KeGetCurrentIrql() != before)
                BugCheck(kIrqlUnexpectedValue, "completion routine %p returned at IRQL %d, called at %d",
                         reinterpret_cast<void*>(routine), KeGetCurrentIrql(), before);
            // The routine took the IRP back; it may already be freed or sent again.
            if (status == STATUS_MORE_PROCESSING_REQUIRED) return;
        } else {
            // With no routine to pass the pending mark upward, it is done here. At StackCount + 1
            // there is no location left to mark, and writing one would land past the array.
            if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) IoMarkIrpPending(Irp);
            ClearStackLocation(stack);
        }
    }
    if (!IsThreadIrp(Irp))
        BugCheck(kDriverVerifierIomanagerViolation,
                 "IRP %p completed past its first stack location, but no thread owns it: the completion routine of "
                 "the driver that allocated it must return STATUS_MORE_PROCESSING_REQUIRED",
                 static_cast<void*>(Irp));
    FinishThreadIrp(Irp);
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    NTSTATUS status;
    // When ShouldFail reports a failure the IRP is left as it was, so the caller must check the
    // status before sending it and counting on the routine.
    if (ShouldFail("IoSetCompletionRoutineEx", &status)) return status;
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

// Takes the machine's single cancel lock. A map node does not move when others are added, so the
// pointer stays good after the mutex is released, until ForgetIrps removes the machine.
void IoAcquireCancelSpinLock(PKIRQL Irql)
{
    PKSPIN_LOCK lock;
    {
        IrpBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        lock = &book.machines[&CurrentState()].cancel_lock;
    }
    // The spin lock is taken outside the book's mutex. Waiting for it with the mutex held would
    // deadlock, since the holder needs the mutex in IoReleaseCancelSpinLock.
    KeAcquireSpinLock(lock, Irql);
}

void IoReleaseCancelSpinLock(KIRQL Irql)
{
    PKSPIN_LOCK lock;
    {
        IrpBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        lock = &book.machines[&CurrentState()].cancel_lock;
    }
    KeReleaseSpinLock(lock, Irql);
}

// Returns TRUE if a cancel routine was called, not that the IRP has completed. On FALSE the Cancel
// flag stays set, for the driver to notice and for SL_INVOKE_ON_CANCEL at completion.
BOOLEAN IoCancelIrp(PIRP Irp)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
    CheckNotFreed(Irp, "IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The flag is set before the routine is taken, so a driver that installs its routine and then
    // tests Cancel cannot miss the request.
    Irp->Cancel = TRUE;
    // The exchange is atomic: either this call or a driver clearing its routine gets the pointer,
    // and only the one that gets it may go on to cancel or complete.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (!HeldByDriver(Irp))
        BugCheck(kCancelStateInCompletedIrp, "IoCancelIrp of IRP %p found cancel routine %p on a completed IRP",
                 static_cast<void*>(Irp), reinterpret_cast<void*>(routine));
    // The routine runs with the cancel spin lock held and releases it.
    Irp->CancelIrql = irql;
    // The IRP must not be touched after this call, because the cancel routine may complete it. The
    // routine releases the lock with the IRQL stored in CancelIrql.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    if (ShouldFail("IoBuildSynchronousFsdRequest")) return nullptr;
    // Other major functions are refused before anything is allocated, so there is nothing to
    // release on this path.
    switch (MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_PNP:
    case IRP_MJ_POWER:
        break;
    default:
        return nullptr;
    }
    const void* caller = __builtin_return_address(0);
    PIRP irp = BuildThreadIrp(static_cast<UCHAR>(MajorFunction), DeviceObject, Event, IoStatusBlock, caller);
    if (irp == nullptr) return nullptr;
    // The remaining kinds move no data, so Buffer, Length and StartingOffset are ignored for them.
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE) return irp;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    // Read and write parameters share their layout for these two fields, so the Read member serves
    // both.
    stack->Parameters.Read.Length = Length;
    stack->Parameters.Read.ByteOffset.QuadPart = StartingOffset != nullptr ? StartingOffset->QuadPart : 0;
    irp->UserBuffer = Buffer;
    // Buffered I/O wins if the device has both flags. With neither flag the driver gets only the
    // raw pointer in UserBuffer.
    if (DeviceObject->Flags & DO_BUFFERED_IO) {
        irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(Length, caller);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) {
            ReleaseUnsentIrp(irp);
            return nullptr;
        }
        // Set only once the buffer exists. For a read, IRP_INPUT_OPERATION is added so that
        // FinishThreadIrp copies the data back; a write needs its data copied in now instead.
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        if (MajorFunction == IRP_MJ_WRITE)
            memcpy(irp->AssociatedIrp.SystemBuffer, Buffer, Length);
        else
            irp->Flags |= IRP_INPUT_OPERATION;
    } else if (DeviceObject->Flags & DO_DIRECT_IO) {
        // The access is named from the device's side: a read request makes the device write to the
        // caller's memory.
        if (!LockBufferForIrp(irp, Buffer, Length, MajorFunction == IRP_MJ_READ ? IoWriteAccess : IoReadAccess)) {
            ReleaseUnsentIrp(irp);
            return nullptr;
        }
    }
    return irp;
}

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    if (ShouldFail("IoBuildDeviceIoControlRequest")) return nullptr;
    const void* caller = __builtin_return_address(0);
    UCHAR major = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    PIRP irp = BuildThreadIrp(major, DeviceObject, Event, IoStatusBlock, caller);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    // The transfer method is encoded in the control code and decides how each of the two buffers
    // reaches the driver.
    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED:
        if (InputBufferLength != 0 || OutputBufferLength != 0) {
            // One system buffer serves both directions, so it takes the larger length: 16 bytes in
            // and 64 out give 64. The driver overwrites the input with its output.
            ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(length, caller);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                ReleaseUnsentIrp(irp);
                return nullptr;
            }
            if (InputBuffer != nullptr && InputBufferLength != 0)
                memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBufferLength != 0) irp->Flags |= IRP_INPUT_OPERATION;
            irp->UserBuffer = OutputBuffer;
        }
        // Records the limit that FinishThreadIrp holds Information against. The larger shared
        // buffer cannot serve as that limit: with 64 bytes in and 16 out, only 16 may go back.
        MarkBufferedIoctl(irp, OutputBufferLength);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // In the direct methods only the input goes through a system buffer. Without
        // IRP_INPUT_OPERATION, completion frees that buffer and copies nothing back.
        if (InputBuffer != nullptr && InputBufferLength != 0) {
            irp->AssociatedIrp.SystemBuffer = AllocateSystemBuffer(InputBufferLength, caller);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) {
                ReleaseUnsentIrp(irp);
                return nullptr;
            }
            memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            // The flags must be set before the MDL is attempted, so that ReleaseUnsentIrp frees
            // the system buffer if that fails.
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer != nullptr && OutputBufferLength != 0) {
            // For METHOD_IN_DIRECT the output buffer is really a second source of data, so the
            // device needs only read access to it.
            LOCK_OPERATION operation =
                METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
            if (!LockBufferForIrp(irp, OutputBuffer, OutputBufferLength, operation)) {
                ReleaseUnsentIrp(irp);
                return nullptr;
            }
        }
        break;
    case METHOD_NEITHER:
        // Both pointers are handed over as they are, with no copy and no locked pages, so the
        // caller's buffers must stay valid until the request completes.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    return irp;
}
