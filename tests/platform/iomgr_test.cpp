// The I/O manager: devices and names, device stacks, IRP dispatch and completion,
// synchronous requests, cancellation, query-interface to a bus PDO, and the error log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g7/errlog.h"
#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/pool.h"

#include "counted_string.h"
#include "test_driver.h"

namespace {

// The tag characters run backwards because a multi-character constant puts its last character in
// the lowest byte: ' prI' lies in little-endian memory as "Irp ". The pool counts in these tests
// look tags up by this value, so the spelling has to match exactly.
constexpr ULONG kIrpTag = ' prI';
constexpr ULONG kMdlTag = ' ldM';
// The low two bits of a control code carry the transfer method, which decides how the I/O manager
// hands buffers to the driver. This one works out as 0x22 << 16 | 0x801 << 2 | 0 = 0x222004.
constexpr ULONG kTestIoctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

using g7test::Counted;

using g7test::TestDriver;

// ---------------------------------------------------------------------------
// A filter driver above the PDO, whose behaviour each test picks.

enum class FilterMode { Skip, CopyWithRoutine, FinishAfterLower };

// Lives in the filter's device extension, which is raw zeroed memory where no C++ constructor
// runs. That is why the log is a pointer to the fixture's vector and not a vector itself, and why
// routine_called and its neighbours can start out false without being set.
struct FilterExtension {
    PDEVICE_OBJECT lower;
    FilterMode mode;
    std::vector<std::string>* log;
    // Handed to IoSetCompletionRoutine on each dispatch, so a test can change them between
    // requests without attaching the filter again.
    BOOLEAN on_success, on_error, on_cancel;
    bool routine_called;
    bool routine_saw_pending;
    PDEVICE_OBJECT routine_device;
    // Set up afresh for each request in FinishAfterLower mode. One event per device means that
    // mode handles one request at a time.
    KEVENT lower_done;
};

// Records what the completion routine was given. It finds its state through Context, which leaves
// DeviceObject free to be checked as a result. Returning something other than
// STATUS_MORE_PROCESSING_REQUIRED lets completion carry on to the next stack location up.
NTSTATUS FilterCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    auto* x = static_cast<FilterExtension*>(Context);
    x->log->push_back("filter completion");
    x->routine_called = true;
    x->routine_device = DeviceObject;
    x->routine_saw_pending = Irp->PendingReturned;
    // A driver that sets a completion routine has to pass the pending mark up itself. Without this
    // the filter's own stack location stays unmarked, and the level above sees a completion that
    // does not look pended although IoCallDriver returned STATUS_PENDING.
    if (Irp->PendingReturned) IoMarkIrpPending(Irp);
    return STATUS_SUCCESS;
}

// Completion routine for FinishAfterLower. It wakes FilterDispatch and halts completion at this
// level, so the pending mark is not passed on: the dispatch routine finishes the IRP itself and
// returns a final status.
NTSTATUS SignalLowerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    auto* x = static_cast<FilterExtension*>(Context);
    x->log->push_back("lower done");
    KeSetEvent(&x->lower_done, IO_NO_INCREMENT, FALSE);
    // Stops IoCompleteRequest from going further up the stack. With any other status the IRP could
    // be completed and freed while FilterDispatch is still about to write its result into it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Handles each major function the filter registers, in the way x->mode picks. Skip gives up the
// IRP with no further interest in it, CopyWithRoutine watches it come back, and FinishAfterLower
// takes it back and completes it a second time from here.
NTSTATUS FilterDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    auto* x = static_cast<FilterExtension*>(DeviceObject->DeviceExtension);
    x->log->push_back("filter dispatch");
    switch (x->mode) {
    case FilterMode::Skip:
        // Moves the stack pointer back so that IoCallDriver's advance lands on the same location
        // again. The PDO then works in the filter's own location, and its pending mark there is
        // already the one the caller looks at.
        IoSkipCurrentIrpStackLocation(Irp);
        return IoCallDriver(x->lower, Irp);
    case FilterMode::CopyWithRoutine:
        IoCopyCurrentIrpStackLocationToNext(Irp);
        // Has to follow the copy, because the copy clears the Control byte of the next location,
        // and that byte holds the flags saying when the routine is to run.
        IoSetCompletionRoutine(Irp, FilterCompletion, x, x->on_success, x->on_error, x->on_cancel);
        return IoCallDriver(x->lower, Irp);
    case FilterMode::FinishAfterLower: {
        // Must be ready before the IRP goes down, since the lower driver may complete it inside
        // IoCallDriver and SignalLowerDone would then set the event before the call returns.
        KeInitializeEvent(&x->lower_done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(Irp);
        IoSetCompletionRoutine(Irp, SignalLowerDone, x, TRUE, TRUE, TRUE);
        // With any status other than STATUS_PENDING the lower driver has already completed the IRP
        // and SignalLowerDone has run, so there is nothing to wait for. The null timeout makes the
        // wait unbounded.
        if (IoCallDriver(x->lower, Irp) == STATUS_PENDING)
            KeWaitForSingleObject(&x->lower_done, Executive, KernelMode, FALSE, nullptr);
        x->log->push_back("filter finishes");
        // Overwrites the byte count the PDO reported, so a test can tell that the caller got the
        // filter's completion and not the PDO's.
        Irp->IoStatus.Information = 77;
        // Read before IoCompleteRequest, since the IRP may be gone once that call returns. The
        // dispatch routine has to return the same status it completed the IRP with.
        NTSTATUS status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    }
    return STATUS_INTERNAL_ERROR;
}

// Completes an IRP that a PDO pended, from a work item; the work item rides in the
// IRP's driver context.
struct LaterCompletion {
    // Read when the work item runs, not when it is queued, so the structure must outlive the
    // request. SynchronousRequestWaitsForAPdoThatCompletesFromAWorkItem relies on this by filling
    // in the status at dispatch time.
    NTSTATUS status;
    ULONG_PTR information;
};

void CompleteFromWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto irp = static_cast<PIRP>(Context);
    // Both pointers are taken out of the IRP first. After IoCompleteRequest the IRP no longer
    // belongs to this routine, yet the work item still has to be freed.
    auto* item = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
    auto* later = static_cast<LaterCompletion*>(irp->Tail.Overlay.DriverContext[1]);
    irp->IoStatus.Status = later->status;
    irp->IoStatus.Information = later->information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    IoFreeWorkItem(item);
}

// Holds on to the IRP and finishes it in CompleteFromWorkItem. The driver context and the pending
// mark must be in place before the item is queued, as the worker may complete the IRP straight
// away. For the same reason nothing touches the IRP after IoQueueWorkItem.
NTSTATUS PendAndCompleteLater(PDEVICE_OBJECT device, PIRP irp, LaterCompletion* later)
{
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    irp->Tail.Overlay.DriverContext[0] = item;
    irp->Tail.Overlay.DriverContext[1] = later;
    IoMarkIrpPending(irp);
    IoQueueWorkItem(item, CompleteFromWorkItem, DelayedWorkQueue, irp);
    return STATUS_PENDING;
}

// Completes the IRP inside the dispatch routine. It returns its own status argument and does not
// read the IRP again, because the IRP may already be freed by then.
NTSTATUS CompleteNow(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Gives each test its own machine with one bus PDO, and optionally a filter attached on top.
// Members are built in the order declared and destroyed in reverse, so the machine and its scope
// exist before the filter driver and outlast it.
class IoManagerTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    TestDriver filter_driver_{u"qvfilter"};
    std::unique_ptr<g7::PlatformDevice> pdo_;
    PDEVICE_OBJECT filter_ = nullptr;
    std::vector<std::string> log_;

    void SetUp() override { pdo_ = std::make_unique<g7::PlatformDevice>("\\Device\\G7Bus0Pdo"); }

    void TearDown() override
    {
        if (filter_ != nullptr) {
            // IoDetachDevice takes the lower device and releases whatever is attached to it, hence
            // the PDO and not the filter. It has to come before IoDeleteDevice, because deleting a
            // device that is still attached stops the machine. The PDO goes last, as the bottom of
            // the stack.
            IoDetachDevice(pdo_->device());
            IoDeleteDevice(filter_);
        }
        pdo_.reset();
    }

    // Creates the filter device, attaches it above the PDO and returns its extension so a test can
    // adjust or inspect it. The device is kept in filter_ for TearDown, so a test that wants a
    // second filter must first detach and delete the one it has.
    FilterExtension* AttachFilter(FilterMode mode)
    {
        for (UCHAR major : {IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_READ})
            filter_driver_.object.MajorFunction[major] = FilterDispatch;
        EXPECT_EQ(IoCreateDevice(&filter_driver_.object, sizeof(FilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &filter_),
                  STATUS_SUCCESS);
        auto* x = static_cast<FilterExtension*>(filter_->DeviceExtension);
        // The returned device is the one that was on top of the stack at that moment, and it is
        // where FilterDispatch sends its IRPs. Attaching also sets the filter's StackSize to one
        // more than that device's, here 1 + 1 = 2.
        x->lower = IoAttachDeviceToDeviceStack(filter_, pdo_->device());
        x->mode = mode;
        x->log = &log_;
        x->on_success = x->on_error = x->on_cancel = TRUE;
        // IoCreateDevice sets this flag. The I/O manager clears it by itself just for devices made
        // in DriverEntry, so code that creates a device elsewhere has to clear it once the device
        // is ready for requests.
        filter_->Flags &= ~DO_DEVICE_INITIALIZING;
        return x;
    }

    // The PDO answers IOCTLs: at once, or later from a work item.
    void PdoCompletes(NTSTATUS status, ULONG_PTR information, bool later, LaterCompletion* storage)
    {
        *storage = LaterCompletion{status, information};
        // The handler keeps the pointer to the caller's storage, so that variable must live until
        // the request is finished. Calling PdoCompletes again installs a new handler, which is how
        // the looping tests change the outcome.
        pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [this, later, storage](PDEVICE_OBJECT d, PIRP irp) {
            log_.push_back("pdo dispatch");
            return later ? PendAndCompleteLater(d, irp, storage) : CompleteNow(irp, storage->status,
                                                                                storage->information);
        });
    }

    // Sends an IOCTL without data. In the result, returned is what IoCallDriver gave back, while
    // status and information are the final outcome; the two statuses differ when the request was
    // pended.
    g7::IrpResult SendIoctl(PDEVICE_OBJECT device)
    {
        return g7::SendDeviceIoControl(device, kTestIoctl, nullptr, 0, nullptr, 0);
    }
};

// ---------------------------------------------------------------------------
// Devices and names

TEST_F(IoManagerTest, DevicesHaveNamesLinksAndAZeroedExtension)
{
    TestDriver driver(u"qvtest");
    std::u16string name = u"\\Device\\QvTest0";
    UNICODE_STRING counted = Counted(name);
    // clash starts as a non-null dummy value so that the later check proves the failed create
    // really wrote null into it.
    PDEVICE_OBJECT first = nullptr, second = nullptr, clash = reinterpret_cast<PDEVICE_OBJECT>(1);
    ASSERT_EQ(IoCreateDevice(&driver.object, 100, &counted, FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE,
                             &first),
              STATUS_SUCCESS);
    EXPECT_EQ(first->Type, IO_TYPE_DEVICE);
    // The extension is allocated together with the device object and counted in its Size.
    EXPECT_EQ(first->Size, sizeof(DEVICE_OBJECT) + 100);
    EXPECT_EQ(first->DriverObject, &driver.object);
    EXPECT_EQ(first->StackSize, 1);
    EXPECT_EQ(first->DeviceType, static_cast<ULONG>(FILE_DEVICE_NETWORK));
    EXPECT_EQ(first->Characteristics, static_cast<ULONG>(FILE_DEVICE_SECURE_OPEN));
    EXPECT_EQ(first->Flags, static_cast<ULONG>(DO_DEVICE_INITIALIZING | DO_DEVICE_HAS_NAME));
    std::vector<uint8_t> zeros(100, 0);
    EXPECT_EQ(memcmp(first->DeviceExtension, zeros.data(), 100), 0);

    EXPECT_EQ(IoCreateDevice(&driver.object, 0, &counted, FILE_DEVICE_NETWORK, 0, FALSE, &clash),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(clash, nullptr);
    // The opposite choices to the first device: no name, no extension, and exclusive. The flags
    // therefore lack DO_DEVICE_HAS_NAME and the extension pointer is null.
    ASSERT_EQ(IoCreateDevice(&driver.object, 0, nullptr, FILE_DEVICE_NETWORK, 0, TRUE, &second), STATUS_SUCCESS);
    EXPECT_EQ(second->DeviceExtension, nullptr);
    EXPECT_EQ(second->Flags, static_cast<ULONG>(DO_DEVICE_INITIALIZING | DO_EXCLUSIVE));
    EXPECT_EQ(driver.object.DeviceObject, second) << "new devices go first in the driver's list";
    EXPECT_EQ(second->NextDevice, first);

    std::u16string link = u"\\DosDevices\\QvTest";
    UNICODE_STRING link_name = Counted(link);
    ASSERT_EQ(IoCreateSymbolicLink(&link_name, &counted), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link_name, &counted), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(g7::FindDevice("\\??\\qvtest"), first) << "\\DosDevices is \\??, and names ignore case";
    EXPECT_EQ(g7::FindDevice("\\Device\\QvTest0"), first);
    EXPECT_EQ(g7::DeviceName(first), "\\Device\\QvTest0");
    EXPECT_EQ(g7::SymbolicLinkTarget(machine_, "\\GLOBAL??\\QvTest"), "\\Device\\QvTest0");
    ASSERT_EQ(IoDeleteSymbolicLink(&link_name), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link_name), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(g7::FindDevice("\\??\\QvTest"), nullptr);

    // A missing parent directory gives a path error, which is distinct from the name collision
    // above.
    std::u16string nowhere = u"\\NoSuchDirectory\\X";
    UNICODE_STRING nowhere_name = Counted(nowhere);
    EXPECT_EQ(IoCreateDevice(&driver.object, 0, &nowhere_name, FILE_DEVICE_NETWORK, 0, FALSE, &clash),
              STATUS_OBJECT_PATH_NOT_FOUND);

    // The first device is now at the tail of the driver's list, so this checks that unlinking it
    // mends the NextDevice of the device in front of it.
    IoDeleteDevice(first);
    EXPECT_EQ(driver.object.DeviceObject, second);
    EXPECT_EQ(second->NextDevice, nullptr);
    EXPECT_EQ(g7::FindDevice("\\Device\\QvTest0"), nullptr);
    ASSERT_EQ(IoCreateDevice(&driver.object, 0, &counted, FILE_DEVICE_NETWORK, 0, FALSE, &first), STATUS_SUCCESS)
        << "the name is free again";
    IoDeleteDevice(first);
    IoDeleteDevice(second);
    EXPECT_EQ(driver.object.DeviceObject, nullptr);
}

TEST_F(IoManagerTest, AttachingStacksDevicesAndDetachingUndoesIt)
{
    AttachFilter(FilterMode::Skip);
    EXPECT_EQ(filter_->StackSize, 2);
    EXPECT_EQ(pdo_->device()->AttachedDevice, filter_);
    EXPECT_EQ(IoGetAttachedDevice(pdo_->device()), filter_);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo_->device());
    EXPECT_EQ(top, filter_);
    // IoGetAttachedDeviceReference and IoGetLowerDeviceObject take a reference for the caller,
    // while IoGetAttachedDevice does not. Each reference must be given back, or the device's
    // memory stays allocated after it is deleted.
    ObDereferenceObject(top);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(filter_);
    EXPECT_EQ(lower, pdo_->device());
    ObDereferenceObject(lower);
    EXPECT_EQ(IoGetLowerDeviceObject(pdo_->device()), nullptr);

    // A second device attaches at the top, above the filter.
    TestDriver other(u"qvupper");
    PDEVICE_OBJECT upper;
    ASSERT_EQ(IoCreateDevice(&other.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &upper), STATUS_SUCCESS);
    PDEVICE_OBJECT attached_to = nullptr;
    // The PDO is named as the target, but the new device goes on top of the whole stack. It
    // therefore attaches to the filter, and its StackSize becomes 2 + 1 = 3.
    ASSERT_EQ(IoAttachDeviceToDeviceStackSafe(upper, pdo_->device(), &attached_to), STATUS_SUCCESS);
    EXPECT_EQ(attached_to, filter_);
    EXPECT_EQ(upper->StackSize, 3);
    // Releases the upper device from the filter. The filter stays attached to the PDO, which is
    // the state TearDown expects to find.
    IoDetachDevice(filter_);
    EXPECT_EQ(filter_->AttachedDevice, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(pdo_->device()), filter_);
    IoDeleteDevice(upper);
}

TEST_F(IoManagerTest, DeletedDeviceLivesUntilItsLastReferenceGoes)
{
    TestDriver driver(u"qvref");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDevice(&driver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
    PDEVICE_OBJECT referenced = IoGetAttachedDeviceReference(device);
    ASSERT_EQ(referenced, device);
    // The PDO may count towards this tag as well, so the test compares with a starting count and
    // does not expect zero. The tag is "Devi" spelled backwards.
    uint64_t live = g7::PoolLiveCount(machine_, 'iveD');
    IoDeleteDevice(device);
    EXPECT_EQ(driver.object.DeviceObject, nullptr) << "gone from its driver at once";
    EXPECT_EQ(g7::PoolLiveCount(machine_, 'iveD'), live) << "but its memory stays while referenced";
    EXPECT_EQ(referenced->Type, IO_TYPE_DEVICE);
    ObDereferenceObject(referenced);
    EXPECT_EQ(g7::PoolLiveCount(machine_, 'iveD'), live - 1);
}

// ---------------------------------------------------------------------------
// Dispatch and completion through a two-device stack

TEST_F(IoManagerTest, CompletionRoutineRunsAfterTheLowerDriverWithTheUpperDevice)
{
    FilterExtension* x = AttachFilter(FilterMode::CopyWithRoutine);
    // PdoCompletes fills this in and the PDO's handler reads it during SendIoctl, so it is
    // declared in the test itself.
    LaterCompletion storage;
    PdoCompletes(STATUS_SUCCESS, 5, false, &storage);
    g7::IrpResult r = SendIoctl(filter_);
    EXPECT_EQ(r.returned, STATUS_SUCCESS);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 5u);
    EXPECT_EQ(log_, (std::vector<std::string>{"filter dispatch", "pdo dispatch", "filter completion"}));
    EXPECT_EQ(x->routine_device, filter_) << "the routine runs for the device that set it";
    EXPECT_FALSE(x->routine_saw_pending);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kIrpTag), 0u) << "the thread's IRP is freed at completion";
}

TEST_F(IoManagerTest, PendingReturnedReachesTheCompletionRoutineAndTheCaller)
{
    for (FilterMode mode : {FilterMode::CopyWithRoutine, FilterMode::Skip}) {
        SCOPED_TRACE(mode == FilterMode::Skip ? "skip" : "copy with routine");
        // On the second pass the filter from the first is still attached. It is detached, deleted
        // and forgotten before AttachFilter overwrites filter_, otherwise the old device would be
        // lost to TearDown.
        if (filter_ != nullptr) {
            IoDetachDevice(pdo_->device());
            IoDeleteDevice(filter_);
            filter_ = nullptr;
        }
        FilterExtension* x = AttachFilter(mode);
        LaterCompletion storage;
        PdoCompletes(STATUS_DEVICE_BUSY, 9, true, &storage);
        g7::IrpResult r = SendIoctl(filter_);
        EXPECT_EQ(r.returned, STATUS_PENDING);
        EXPECT_EQ(r.status, STATUS_DEVICE_BUSY);
        EXPECT_EQ(r.information, 9u);
        if (mode == FilterMode::CopyWithRoutine) {
            EXPECT_TRUE(x->routine_saw_pending);
        } else {
            // A skipped stack location leaves the filter no routine of its own. The caller still
            // sees STATUS_PENDING, because the PDO marked the very location the filter had been
            // using.
            EXPECT_FALSE(x->routine_called);
        }
        // The caller can be released from within IoCompleteRequest, before CompleteFromWorkItem
        // has freed its work item. Draining lets that work end before the stack is rebuilt and
        // storage goes out of scope.
        machine_.Drain();
    }
}

TEST_F(IoManagerTest, MoreProcessingRequiredHandsTheIrpBackToTheDriverThatAskedForIt)
{
    for (bool later : {false, true}) {
        SCOPED_TRACE(later ? "lower pends" : "lower completes at once");
        if (filter_ != nullptr) {
            IoDetachDevice(pdo_->device());
            IoDeleteDevice(filter_);
            filter_ = nullptr;
        }
        // log_ belongs to the fixture and would otherwise still hold the first pass's entries when
        // the exact sequence is compared.
        log_.clear();
        AttachFilter(FilterMode::FinishAfterLower);
        LaterCompletion storage;
        PdoCompletes(STATUS_UNSUCCESSFUL, 1, later, &storage);
        g7::IrpResult r = SendIoctl(filter_);
        // Holds for both passes. When the PDO pends, the filter waits inside its dispatch routine
        // and then returns the final status, so the caller does not learn that anything was
        // pending below.
        EXPECT_EQ(r.returned, STATUS_UNSUCCESSFUL) << "the filter finished it before returning";
        EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(r.information, 77u) << "set by the filter after the lower driver was done";
        EXPECT_EQ(log_, (std::vector<std::string>{"filter dispatch", "pdo dispatch", "lower done", "filter finishes"}));
        machine_.Drain();
    }
}

// One row of the table: the status the PDO completes with, whether the IRP is cancelled before it
// is sent, the three conditions given to the filter's routine, and whether that routine should
// run.
struct InvokeCase {
    const char* what;
    NTSTATUS status;
    bool cancel;
    BOOLEAN on_success, on_error, on_cancel;
    bool called;
};

// Completion routine for an IRP the test allocated. It copies the final status to the NTSTATUS
// that Context points to and then stops completion, so the test owns the IRP again and may reuse
// or free it.
NTSTATUS TakeBack(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    EXPECT_EQ(DeviceObject, nullptr) << "the IRP's creator owns no stack location";
    *static_cast<NTSTATUS*>(Context) = Irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(IoManagerTest, CompletionRoutineRunsOnlyForTheOutcomesItAskedFor)
{
    FilterExtension* x = AttachFilter(FilterMode::CopyWithRoutine);
    // The last two rows share the status STATUS_CANCELLED and differ in whether IoCancelIrp was
    // called. They show that the cancel condition looks at the IRP's Cancel flag and not at its
    // status. In the fifth row the routine runs on that flag alone, since on_error is FALSE.
    const InvokeCase cases[] = {
        {"success, on success", STATUS_SUCCESS, false, TRUE, FALSE, FALSE, true},
        {"success, on error and cancel", STATUS_SUCCESS, false, FALSE, TRUE, TRUE, false},
        {"error, on error", STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, true},
        {"error, on success", STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, false},
        {"cancelled, on cancel", STATUS_CANCELLED, true, FALSE, FALSE, TRUE, true},
        {"not cancelled, on cancel", STATUS_CANCELLED, false, FALSE, FALSE, TRUE, false},
    };
    // Two stack locations, one for the filter and one for the PDO. The creator gets none of its
    // own, which is why TakeBack is called with a null device. The same IRP serves all the cases.
    PIRP irp = IoAllocateIrp(filter_->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        x->on_success = c.on_success;
        x->on_error = c.on_error;
        x->on_cancel = c.on_cancel;
        x->routine_called = false;
        LaterCompletion storage;
        PdoCompletes(c.status, 0, false, &storage);
        // Resets the IRP, including a Cancel flag left by the case before; the last row depends on
        // that. It has to precede IoCancelIrp, or the mark just made would be wiped out.
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        if (c.cancel) {
            EXPECT_FALSE(IoCancelIrp(irp)) << "nothing to cancel yet, but the IRP is marked";
        }
        // The next location is the one the filter will receive as its current one. It is filled in
        // again for each case because the reuse cleared it.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = kTestIoctl;
        // STATUS_PENDING is not an outcome in the table, so a match below proves that TakeBack ran
        // and wrote the value.
        NTSTATUS seen = STATUS_PENDING;
        IoSetCompletionRoutine(irp, TakeBack, &seen, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(filter_, irp), c.status);
        EXPECT_EQ(seen, c.status);
        EXPECT_EQ(x->routine_called, c.called);
    }
    IoFreeIrp(irp);
}

// ---------------------------------------------------------------------------
// Requests to a bus PDO

DEFINE_GUID(GUID_TEST_BUS_INTERFACE, 0xec27e101, 0x855c, 0x4c31, 0x98, 0xdf, 0xaf, 0x38, 0xf2, 0x35, 0x54, 0x3d);
// No handler is registered for this one; it serves to ask the PDO for an interface it does not
// know.
DEFINE_GUID(GUID_OTHER_INTERFACE, 0x12345678, 0x1234, 0x1234, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34, 0x12, 0x34);

// The common INTERFACE header must come first. The query passes a pointer to the header, and
// AnswerBusInterface casts it back to the whole structure.
struct TestBusInterface {
    INTERFACE header;
    ULONG (*GetCount)(PVOID Context);
};
// On a 64-bit target the header takes 32 bytes: two 16-bit fields, 4 bytes of padding and three
// pointers. GetCount adds 8.
static_assert(sizeof(TestBusInterface) == 40);

// The Context behind the interface. The reference count is a plain increment and decrement, enough
// to show that each successful query is matched by one release.
struct BusState {
    LONG references = 0;
    ULONG count = 3;
};

void BusReference(PVOID Context) { static_cast<BusState*>(Context)->references++; }
void BusDereference(PVOID Context) { static_cast<BusState*>(Context)->references--; }
ULONG BusGetCount(PVOID Context) { return static_cast<BusState*>(Context)->count; }

// Answers the test interface as a bus driver does: checks size and version, fills
// the caller's structure and takes a reference for the caller.
NTSTATUS AnswerBusInterface(PIO_STACK_LOCATION stack, BusState* bus)
{
    // A larger structure than needed is accepted but a smaller one is not, since the fill below
    // writes 40 bytes. The version has to match exactly. Both checks come before anything is
    // written, so a refused caller gets neither data nor a reference.
    if (stack->Parameters.QueryInterface.Size < sizeof(TestBusInterface) ||
        stack->Parameters.QueryInterface.Version != 2)
        return STATUS_INVALID_PARAMETER;
    auto* iface = reinterpret_cast<TestBusInterface*>(stack->Parameters.QueryInterface.Interface);
    iface->header.Size = sizeof(TestBusInterface);
    iface->header.Version = 2;
    iface->header.Context = bus;
    iface->header.InterfaceReference = BusReference;
    iface->header.InterfaceDereference = BusDereference;
    iface->GetCount = BusGetCount;
    // Taken on behalf of the caller, who gives it back through InterfaceDereference when finished
    // with the interface.
    BusReference(bus);
    return STATUS_SUCCESS;
}

// What a function driver writes to ask its bus for an interface.
NTSTATUS QueryBusInterface(PDEVICE_OBJECT lower, const GUID& type, USHORT version, TestBusInterface* iface)
{
    // The event and status block are on this stack frame and the IRP points to both. The function
    // therefore must not return while the request is pending, which the wait below ensures.
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The I/O manager fills in the major function and frees this IRP when it completes, so the
    // function neither frees it nor touches it after IoCallDriver.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, lower, nullptr, 0, nullptr, &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A PnP IRP starts out as not supported. A driver that does not recognise the request leaves
    // this value alone, which lets the caller tell "nobody answered" from a real result.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &type;
    stack->Parameters.QueryInterface.Size = sizeof(*iface);
    stack->Parameters.QueryInterface.Version = version;
    stack->Parameters.QueryInterface.Interface = &iface->header;
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    NTSTATUS status = IoCallDriver(lower, irp);
    // On STATUS_PENDING the value from IoCallDriver says nothing about the outcome, so the final
    // status comes from the status block once the event is set. Otherwise the returned status is
    // already final.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

TEST_F(IoManagerTest, QueryInterfaceIsAnsweredFromThePdoDispatch)
{
    BusState bus;
    pdo_->OnQueryInterface(GUID_TEST_BUS_INTERFACE,
                           [&bus](PIO_STACK_LOCATION stack) { return AnswerBusInterface(stack, &bus); });
    TestBusInterface iface{};
    ASSERT_EQ(QueryBusInterface(pdo_->device(), GUID_TEST_BUS_INTERFACE, 2, &iface), STATUS_SUCCESS);
    EXPECT_EQ(iface.header.Size, sizeof(TestBusInterface));
    EXPECT_EQ(iface.GetCount(iface.header.Context), 3u);
    EXPECT_EQ(bus.references, 1);
    iface.header.InterfaceDereference(iface.header.Context);

    // Neither refused query takes a reference. That is why the count is back at exactly 0 at the
    // end, after two successful queries and two releases.
    EXPECT_EQ(QueryBusInterface(pdo_->device(), GUID_TEST_BUS_INTERFACE, 1, &iface), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(QueryBusInterface(pdo_->device(), GUID_OTHER_INTERFACE, 2, &iface), STATUS_NOT_SUPPORTED)
        << "a PDO leaves an interface it does not know with the status the IRP came with";
    g7::IrpResult r = g7::SendQueryInterface(pdo_->device(), GUID_TEST_BUS_INTERFACE, sizeof(iface), 2, &iface.header);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    iface.header.InterfaceDereference(iface.header.Context);
    EXPECT_EQ(bus.references, 0);
    EXPECT_EQ(g7::SendIrp(pdo_->device(), IRP_MJ_READ, 0).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoManagerTest, SynchronousRequestWaitsForAPdoThatCompletesFromAWorkItem)
{
    BusState bus;
    LaterCompletion later{STATUS_SUCCESS, 0};
    pdo_->OnPnp(IRP_MN_QUERY_INTERFACE, [&](PDEVICE_OBJECT d, PIRP irp) {
        // The interface is filled in during dispatch, while the stack location is current. The
        // work item later delivers just the status stored here, replacing the value later was
        // created with.
        later.status = AnswerBusInterface(IoGetCurrentIrpStackLocation(irp), &bus);
        return PendAndCompleteLater(d, irp, &later);
    });
    TestBusInterface iface{};
    ASSERT_EQ(QueryBusInterface(pdo_->device(), GUID_TEST_BUS_INTERFACE, 2, &iface), STATUS_SUCCESS);
    EXPECT_EQ(iface.GetCount(iface.header.Context), 3u);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kIrpTag), 0u);
    iface.header.InterfaceDereference(iface.header.Context);
    machine_.Drain();
}

TEST_F(IoManagerTest, BufferedAndDirectRequestsMoveOnlyTheDataTheDriverReports)
{
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        // The same handler serves all three requests and picks its branch from the method bits of
        // the control code.
        switch (METHOD_FROM_CTL_CODE(stack->Parameters.DeviceIoControl.IoControlCode)) {
        case METHOD_BUFFERED: {
            // Buffered requests use one system buffer for both input and output, so writing the
            // answer destroys the input. The handler writes five bytes but reports 3, and the
            // reported count governs how much reaches the caller.
            auto* buffer = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
            EXPECT_EQ(std::string(buffer, 5), "hello");
            memcpy(buffer, "WORLD", 5);
            return CompleteNow(irp, STATUS_SUCCESS, 3);
        }
        case METHOD_OUT_DIRECT: {
            EXPECT_EQ(std::string(static_cast<char*>(irp->AssociatedIrp.SystemBuffer), 2), "in");
            // With direct output the small input still arrives in the system buffer, while the
            // output buffer is described by an MDL with its pages already locked. The driver
            // writes through a system mapping of those pages.
            EXPECT_TRUE(irp->MdlAddress->MdlFlags & MDL_PAGES_LOCKED);
            auto* out = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
            memcpy(out, "direct", 6);
            return CompleteNow(irp, STATUS_SUCCESS, 6);
        }
        default:
            // With METHOD_NEITHER the driver gets the caller's own pointers: input in the stack
            // location, output in UserBuffer. What it writes is in place at once, without a copy
            // at completion.
            EXPECT_EQ(std::string(static_cast<char*>(stack->Parameters.DeviceIoControl.Type3InputBuffer), 2), "in");
            memcpy(irp->UserBuffer, "neither", 7);
            return CompleteNow(irp, STATUS_SUCCESS, 7);
        }
    });
    char out[16] = "..............";
    g7::IrpResult r = g7::SendDeviceIoControl(pdo_->device(), kTestIoctl, "hello", 5, out, 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // Out of "WORLD" just the 3 reported bytes arrived; positions 3 to 7 still hold the dots the
    // array began with.
    EXPECT_EQ(std::string(out, 8), "WOR.....");

    ULONG direct = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
    r = g7::SendDeviceIoControl(pdo_->device(), direct, "in", 2, out, 10);
    // The array is not reset between requests. "direct" covers positions 0 to 5, including the
    // earlier "WOR", and leaves two of the original dots.
    EXPECT_EQ(std::string(out, 8), "direct..");
    EXPECT_EQ(g7::PoolLiveCount(machine_, kMdlTag), 0u) << "the I/O manager unlocks and frees its MDL";

    ULONG neither = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS);
    r = g7::SendDeviceIoControl(pdo_->device(), neither, "in", 2, out, 10);
    EXPECT_EQ(std::string(out, 8), "neither.");
    EXPECT_EQ(g7::PoolLiveCount(machine_, kIrpTag), 0u);
}

TEST_F(IoManagerTest, BufferedReadCopiesBackAndWriteCopiesIn)
{
    // Must be set before the request is built, because IoBuildSynchronousFsdRequest looks at the
    // device's flags to decide whether to allocate a system buffer.
    pdo_->device()->Flags |= DO_BUFFERED_IO;
    pdo_->OnMajor(IRP_MJ_READ, [](PDEVICE_OBJECT, PIRP irp) {
        EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.ByteOffset.QuadPart, 512);
        memcpy(irp->AssociatedIrp.SystemBuffer, "abcd", 4);
        return CompleteNow(irp, STATUS_SUCCESS, 4);
    });
    pdo_->OnMajor(IRP_MJ_WRITE, [](PDEVICE_OBJECT, PIRP irp) {
        EXPECT_EQ(std::string(static_cast<char*>(irp->AssociatedIrp.SystemBuffer), 3), "xyz");
        return CompleteNow(irp, STATUS_SUCCESS, 3);
    });
    char data[8] = "-------";
    LARGE_INTEGER offset;
    offset.QuadPart = 512;
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, pdo_->device(), data, 6, &offset, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(pdo_->device(), irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);
    // Six bytes were asked for and 4 reported, so positions 4 and 5 keep their dashes although
    // they lie inside the requested length.
    EXPECT_EQ(std::string(data, 7), "abcd---");
    EXPECT_EQ(KeReadStateEvent(&event), 1);

    char text[] = "xyz";
    // A notification event stays signalled after the read, so it is cleared before it serves the
    // second request.
    KeClearEvent(&event);
    irp = IoBuildSynchronousFsdRequest(IRP_MJ_WRITE, pdo_->device(), text, 3, nullptr, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(pdo_->device(), irp), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 3u);
    // This builder does not handle device control requests and returns null for them;
    // IoBuildDeviceIoControlRequest is the routine for those.
    EXPECT_EQ(IoBuildSynchronousFsdRequest(IRP_MJ_DEVICE_CONTROL, pdo_->device(), nullptr, 0, nullptr, &event, &iosb),
              nullptr);
}

struct CancelProbe {
    KIRQL irql_in_routine = 0;
    bool saw_cancel = false;
};

// A cancel routine receives the device and the IRP but no context argument, so the running test
// leaves its probe here. It must be set before an IRP with this cancel routine can be cancelled.
CancelProbe* g_cancel_probe;

// Called by IoCancelIrp with the cancel spin lock held. It takes its readings first, while the
// lock still keeps the IRQL raised, then lets go of the lock and completes the IRP.
void CancelPendingIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    g_cancel_probe->irql_in_routine = KeGetCurrentIrql();
    g_cancel_probe->saw_cancel = Irp->Cancel;
    // The lock is released with the IRQL that IoCancelIrp saved in the IRP. It has to happen
    // before completion, both because the IRP may be freed there and because completion should not
    // run under the system-wide cancel lock.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    CompleteNow(Irp, STATUS_CANCELLED);
}

TEST_F(IoManagerTest, CancelRunsTheCancelRoutineHoldingTheCancelLock)
{
    CancelProbe probe;
    g_cancel_probe = &probe;
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelPendingIoctl);
        return STATUS_PENDING;
    });
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(kTestIoctl, pdo_->device(), nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    ASSERT_EQ(IoCallDriver(pdo_->device(), irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    // TRUE means a cancel routine was found and called. Here it also completes the IRP before the
    // call returns, so irp is not used after this line.
    EXPECT_TRUE(IoCancelIrp(irp));
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(probe.irql_in_routine, DISPATCH_LEVEL);
    EXPECT_TRUE(probe.saw_cancel);
    // Shows that releasing the lock with CancelIrql brought the thread back to the level it had
    // before the cancel.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IoManagerTest, StackLocationsCountDownFromTheTop)
{
    PIRP irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    // The stack locations lie in memory directly behind the IRP header, so first is location 1,
    // the one used by the lowest driver.
    auto* first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    EXPECT_EQ(irp->Size, IoSizeOfIrp(3));
    EXPECT_EQ(irp->StackCount, 3);
    // A new IRP starts one past its last location, 3 + 1 = 4, meaning that no driver holds it yet.
    // The next location is number 3, which is first + 2.
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp), first + 2);
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(irp->CurrentLocation, 3);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp), first + 2);
    // Undoes the step above, so the IRP is back at location 4 and is not held by a driver when it
    // is reused and freed.
    IoSkipCurrentIrpStackLocation(irp);
    // Remembered because IoReuseIrp clears the rest of the header but has to keep this field,
    // which records how the IRP was allocated. Flags is set to a non-zero value to prove that it
    // does get cleared.
    UCHAR allocation_flags = irp->AllocationFlags;
    irp->Flags = IRP_BUFFERED_IO;
    IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(irp->Flags, 0u);
    EXPECT_EQ(irp->AllocationFlags, allocation_flags);
    EXPECT_EQ(irp->CurrentLocation, 4);
    IoFreeIrp(irp);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kIrpTag), 0u);
}

TEST_F(IoManagerTest, FailuresAreInjectable)
{
    TestDriver driver(u"qvtest");
    PDEVICE_OBJECT device = nullptr;
    // The status given here is the one the failing call returns. Routines that report failure with
    // a null pointer, like those below, are injected without one.
    g7::InjectFault(machine_, "IoCreateDevice", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(IoCreateDevice(&driver.object, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device, nullptr);

    g7::InjectFault(machine_, "IoAllocateIrp");
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr);
    g7::InjectFault(machine_, "IoBuildDeviceIoControlRequest");
    KEVENT event;
    IO_STATUS_BLOCK iosb;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kTestIoctl, pdo_->device(), nullptr, 0, nullptr, 0, FALSE, &event, &iosb),
              nullptr);
    g7::InjectFault(machine_, "pool:IosB");
    // This request passes real buffers, unlike the one before, so a system buffer is needed and
    // the failing pool allocation is reached. The IRP count afterwards shows that the half-built
    // IRP was released.
    char buffer[4];
    EXPECT_EQ(IoBuildDeviceIoControlRequest(kTestIoctl, pdo_->device(), buffer, 4, buffer, 4, FALSE, &event, &iosb),
              nullptr)
        << "no system buffer, no IRP";
    EXPECT_EQ(g7::PoolLiveCount(machine_, kIrpTag), 0u);

    PIRP irp = IoAllocateIrp(1, FALSE);
    g7::InjectFault(machine_, "IoSetCompletionRoutineEx");
    EXPECT_EQ(IoSetCompletionRoutineEx(pdo_->device(), irp, TakeBack, nullptr, TRUE, TRUE, TRUE),
              STATUS_INSUFFICIENT_RESOURCES);
    // The failed call left the IRP with its creator, who still has to free it.
    IoFreeIrp(irp);
}

TEST(IoManagerVerifierTest, SymbolicLinkLeftBehindIsAFinding)
{
    // The test has its own machine and not the fixture's, because it needs to call Shutdown itself
    // and look at the findings. The scope ends before that happens.
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        std::u16string link = u"\\DosDevices\\Forgotten", target = u"\\Device\\Gone";
        UNICODE_STRING l = Counted(link), t = Counted(target);
        // The link is accepted although no device called \Device\Gone was created, so a link's
        // target is not checked when the link is made.
        ASSERT_EQ(IoCreateSymbolicLink(&l, &t), STATUS_SUCCESS);
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "symbolic link");
    EXPECT_NE(findings[0].text.find("\\??\\Forgotten -> \\Device\\Gone"), std::string::npos) << findings[0].text;
}

// ---------------------------------------------------------------------------
// Verifier stops

using IoManagerDeathTest = IoManagerTest;

// Shares the IoManagerTest fixture under a second name, since GoogleTest runs suites whose names
// end in DeathTest ahead of the others.
TEST_F(IoManagerDeathTest, CompletingAThreadIrpTwiceStopsTheMachine)
{
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return STATUS_SUCCESS;
    });
    // EXPECT_DEATH runs its statement in a child process. The stop happens there, and the parent's
    // machine and PDO remain intact for TearDown.
    EXPECT_DEATH(SendIoctl(pdo_->device()), "BUGCHECK 0x000000C9.*IoCompleteRequest of IRP .* already freed");
}

// Stops completion as TakeBack does but ignores its context, so the tests below can pass null.
NTSTATUS KeepIt(PDEVICE_OBJECT, PIRP, PVOID) { return STATUS_MORE_PROCESSING_REQUIRED; }

TEST_F(IoManagerDeathTest, CompletingAnIrpItsCreatorTookBackStopsTheMachine)
{
    LaterCompletion storage;
    PdoCompletes(STATUS_SUCCESS, 0, false, &storage);
    // The IRP is allocated inside the statement and so exists in the child process alone. After
    // KeepIt has stopped completion the IRP is still allocated, but its stack position is back
    // above the last driver, so this stop is reported differently from that of a freed IRP.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoSetCompletionRoutine(irp, KeepIt, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(pdo_->device(), irp);
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        },
        "BUGCHECK 0x000000C9.*which no driver holds \\(completed twice\\?\\)");
}

TEST_F(IoManagerDeathTest, AllocatedIrpCompletedPastItsCreatorStopsTheMachine)
{
    LaterCompletion storage;
    PdoCompletes(STATUS_SUCCESS, 0, false, &storage);
    // No completion routine is set, so nothing halts completion at the top of the stack. An IRP
    // from IoAllocateIrp is not tied to a thread the I/O manager could finish it for, and its
    // creator is expected to take it back.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoCallDriver(pdo_->device(), irp);
        },
        "no thread owns it");
}

TEST_F(IoManagerDeathTest, FreeingAnIrpALowerDriverHoldsStopsTheMachine)
{
    // Keeps the IRP pending for good, so the PDO is still its holder when the creator frees it.
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    });
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(1, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoCallDriver(pdo_->device(), irp);
            IoFreeIrp(irp);
        },
        "IoFreeIrp of IRP .* while a driver still holds it");
}

TEST_F(IoManagerDeathTest, CompletionRulesAreEnforced)
{
    // Each handler below breaks one rule and is checked in its own child process, so a raised IRQL
    // or a stray cancel routine does not carry over to the next check.
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        KeRaiseIrql(HIGH_LEVEL, &old);
        return CompleteNow(irp, STATUS_SUCCESS);
    });
    EXPECT_DEATH(SendIoctl(pdo_->device()), "BUGCHECK 0x000000C9.*above DISPATCH_LEVEL");
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        // A driver has to clear its cancel routine before completing, or a cancel could still call
        // it for an IRP that is already finished.
        IoSetCancelRoutine(irp, CancelPendingIoctl);
        return CompleteNow(irp, STATUS_SUCCESS);
    });
    EXPECT_DEATH(SendIoctl(pdo_->device()), "BUGCHECK 0x00000048.*cancel routine .* still set");
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) { return CompleteNow(irp, STATUS_PENDING); });
    EXPECT_DEATH(SendIoctl(pdo_->device()), "with status STATUS_PENDING");
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT, PIRP irp) {
        KIRQL old;
        // Completing at DISPATCH_LEVEL is allowed, so this gets past the completion checks. The
        // stop comes when the dispatch routine returns without having lowered the IRQL again.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        return CompleteNow(irp, STATUS_SUCCESS);
    });
    EXPECT_DEATH(SendIoctl(pdo_->device()), "BUGCHECK 0x000000C8.*returned at IRQL 2, called at 0");
}

TEST_F(IoManagerDeathTest, PassingAnIrpOnWithoutAStackLocationLeftStopsTheMachine)
{
    // The PDO passes the IRP on as if a device sat below it, but the IRP was sized
    // for the PDO alone.
    pdo_->OnMajor(IRP_MJ_DEVICE_CONTROL, [](PDEVICE_OBJECT d, PIRP irp) { return IoCallDriver(d, irp); });
    // The PDO's StackSize is 1, so the IRP has one location and the first IoCallDriver uses it up.
    // The handler's own IoCallDriver then finds none left and stops before KeepIt could run.
    EXPECT_DEATH(
        {
            PIRP irp = IoAllocateIrp(pdo_->device()->StackSize, FALSE);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
            IoSetCompletionRoutine(irp, KeepIt, nullptr, TRUE, TRUE, TRUE);
            IoCallDriver(pdo_->device(), irp);
        },
        "BUGCHECK 0x00000035.*no stack location left");
}

TEST_F(IoManagerDeathTest, DeletingADeviceStillAttachedStopsTheMachine)
{
    AttachFilter(FilterMode::Skip);
    // The delete fails in the child process, so the parent still has an attached filter for
    // TearDown to detach and delete.
    EXPECT_DEATH(IoDeleteDevice(filter_), "still attached to device");
}

// ---------------------------------------------------------------------------
// Error log

class ErrorLogTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    TestDriver driver_{u"qvg7ndis"};
    std::u16string device_name_ = u"\\Device\\QvNic0";
    PDEVICE_OBJECT device_ = nullptr;

    void SetUp() override
    {
        UNICODE_STRING name = Counted(device_name_);
        // The device has a name because the log record reports it as the object the entry came
        // from.
        ASSERT_EQ(IoCreateDevice(&driver_.object, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE, &device_), STATUS_SUCCESS);
    }
    void TearDown() override { IoDeleteDevice(device_); }

    // A packet with two insertion strings after two words of dump data.
    PIO_ERROR_LOG_PACKET Fill(UCHAR size)
    {
        // size is the length of the whole entry, not just the header. The strings below take 48
        // bytes after the 48-byte packet, so callers must pass at least 96.
        auto* p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device_, size));
        if (p == nullptr) return nullptr;
        p->ErrorCode = G7_NTSTATUS(0xC0040005);
        p->FinalStatus = STATUS_INSUFFICIENT_RESOURCES;
        p->UniqueErrorValue = 0x1234;
        p->MajorFunctionCode = IRP_MJ_PNP;
        // Counted in bytes, so 8 covers the two words. The second word sits in the structure's
        // tail padding, at offset 44, and so ends exactly where the strings begin at 48.
        p->DumpDataSize = 8;
        p->DumpData[0] = 0xAABBCCDD;
        p->DumpData[1] = 0x11223344;
        p->NumberOfStrings = 2;
        p->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
        // The embedded zero separates the two strings and the literal's own terminator ends the
        // second. With both, the array holds 16 + 1 + 6 + 1 = 24 characters, or 48 bytes, and
        // sizeof copies them all.
        const char16_t strings[] = u"Driver unloading\0port 1";
        memcpy(reinterpret_cast<uint8_t*>(p) + p->StringOffset, strings, sizeof(strings));
        return p;
    }
};

TEST_F(ErrorLogTest, WrittenPacketIsCapturedWithItsStringsAndDumpData)
{
    constexpr UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + sizeof(u"Driver unloading\0port 1");
    PIO_ERROR_LOG_PACKET p = Fill(size);
    ASSERT_NE(p, nullptr);
    IoWriteErrorLogEntry(p);
    auto records = g7::ErrorLogRecords(machine_);
    ASSERT_EQ(records.size(), 1u);
    const g7::ErrorLogRecord& r = records[0];
    EXPECT_EQ(r.source, "qvg7ndis");
    EXPECT_EQ(r.object, "\\Device\\QvNic0");
    EXPECT_EQ(r.error_code, G7_NTSTATUS(0xC0040005));
    EXPECT_EQ(r.final_status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r.unique_error_value, 0x1234u);
    EXPECT_EQ(r.major_function_code, IRP_MJ_PNP);
    EXPECT_EQ(r.strings, (std::vector<std::string>{"Driver unloading", "port 1"}));
    // The dump data is kept as raw bytes, so each word appears with its lowest byte first:
    // 0xAABBCCDD becomes DD CC BB AA.
    EXPECT_EQ(r.dump_data, (std::vector<uint8_t>{0xDD, 0xCC, 0xBB, 0xAA, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(r.packet.size(), size);
    EXPECT_EQ(g7::PoolLiveCount(machine_, 'rEoI'), 0u) << "writing hands the packet over";

    // Freed instead of written: nothing is logged.
    IoFreeErrorLogEntry(IoAllocateErrorLogEntry(&driver_.object, sizeof(IO_ERROR_LOG_PACKET)));
    EXPECT_EQ(g7::ErrorLogRecords(machine_).size(), 1u);
}

TEST_F(ErrorLogTest, EntriesAreZeroedAndLimitedTo240Bytes)
{
    // 48 is the bare packet, 240 the largest size accepted and 241 the first one refused; 255 is
    // the largest a UCHAR can ask for.
    const std::pair<UCHAR, bool> cases[] = {{48, true}, {200, true}, {240, true}, {241, false}, {255, false}};
    for (auto [size, fits] : cases) {
        SCOPED_TRACE(size);
        auto* entry = static_cast<uint8_t*>(IoAllocateErrorLogEntry(device_, size));
        ASSERT_EQ(entry != nullptr, fits);
        if (entry == nullptr) continue;
        for (UCHAR i = 0; i < size; i++) ASSERT_EQ(entry[i], 0);
        IoFreeErrorLogEntry(entry);
    }
    EXPECT_EQ(IoAllocateErrorLogEntry(nullptr, 48), nullptr);
    g7::InjectFault(machine_, "IoAllocateErrorLogEntry");
    EXPECT_EQ(IoAllocateErrorLogEntry(device_, 48), nullptr);
}

TEST_F(ErrorLogTest, StringsAreReadOnlyWithinTheEntry)
{
    // 52 bytes leave room for 4 bytes of text after the 48-byte packet, which is two UTF-16
    // characters.
    auto* p = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(device_, 52));
    ASSERT_NE(p, nullptr);
    // Claims more strings than the entry can hold. The reader has to stop at the end of the entry,
    // so it yields the one unterminated "ab" and neither reads past the end nor adds empty
    // strings.
    p->NumberOfStrings = 3;
    p->StringOffset = 48;
    memcpy(reinterpret_cast<uint8_t*>(p) + 48, u"abcd", 4);  // "ab" and no terminator
    IoWriteErrorLogEntry(p);
    EXPECT_EQ(g7::ErrorLogRecords(machine_).at(0).strings, (std::vector<std::string>{"ab"}));
}

TEST_F(ErrorLogTest, EventTextShowsWhatAnEventViewerWould)
{
    constexpr UCHAR size = sizeof(IO_ERROR_LOG_PACKET) + sizeof(u"Driver unloading\0port 1");
    IoWriteErrorLogEntry(Fill(size));
    std::string text = g7::ErrorLogText(g7::ErrorLogRecords(machine_).at(0));
    // The event ID is the low 16 bits of 0xC0040005, and its top two bits give the level Error.
    // The data lines show the packet header as little-endian words: 0008001b is DumpDataSize 8
    // above major function 0x1b, and 00300002 is StringOffset 48 above two strings.
    EXPECT_EQ(text,
              "Source: qvg7ndis\n"
              "Event ID: 5\n"
              "Level: Error\n"
              "Category: 0\n"
              "Description: the following information was included with the event:\n"
              "\\Device\\QvNic0\n"
              "Driver unloading\n"
              "port 1\n"
              "Data (words):\n"
              "0000: 0008001b 00300002 00000000 c0040005\n"
              "0010: 00001234 c000009a 00000000 00000000\n"
              "0020: 00000000 00000000 aabbccdd 11223344\n");
}

TEST_F(ErrorLogTest, WritingAnEntryTwiceStopsTheMachine)
{
    PIO_ERROR_LOG_PACKET p = Fill(120);
    // Hands the packet over to the log, so p is no longer a valid entry. This write runs in the
    // parent process and just the second one runs in the child that is expected to die.
    IoWriteErrorLogEntry(p);
    EXPECT_DEATH(IoWriteErrorLogEntry(p), "BUGCHECK 0x000000C9.*not an error log entry from IoAllocateErrorLogEntry");
}

}  // namespace
