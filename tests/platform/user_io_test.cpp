// The I/O manager's user side: a process's handle to a device, its requests (buffered
// and neither, synchronous and overlapped), CancelIo, CloseHandle with IRP_MJ_CLEANUP
// at once and IRP_MJ_CLOSE at the last reference, the end of a process; and cancel-safe
// queues, through a device of the test's own that parks every device control.
#include "g7/user_io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/process.h"

namespace {

// A ParkingDevice notes creates, cleanups and closes as words in events, holds kPark requests in
// its queue, and completes the other control codes at once. The tests reach it through the
// g7::User calls on behalf of a g7::UserProcess, then check the events, the overlapped status
// blocks and the count of file objects. A parked request ends either when a test takes it with
// Next and completes it, or when a cancel reaches the queue's last callback, which adds
// "cancelled". The device must go before the machine scope, and the scope before Shutdown.
constexpr ULONG kPark = CTL_CODE(0x22, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kEcho = CTL_CODE(0x22, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
// With METHOD_NEITHER the driver gets the caller's own address in UserBuffer, so the handler has
// to probe it itself.
constexpr ULONG kNeither = CTL_CODE(0x22, 3, METHOD_NEITHER, FILE_ANY_ACCESS);

// Declared ahead because ParkingQueue points to the device while the device holds a ParkingQueue
// by value.
struct ParkingDevice;

// The queue's callbacks get only the IO_CSQ; it sits in a record of standard layout
// so that CONTAINING_RECORD (offsetof) finds its way back to the device.
struct ParkingQueue {
    IO_CSQ csq;
    ParkingDevice* device;
};
// Stops the build if a later member, such as one with virtual functions, would break the offsetof
// step in Of.
static_assert(std::is_standard_layout_v<ParkingQueue>);

// A device whose parked requests sit in a cancel-safe queue.
struct ParkingDevice {
    g7::PlatformDevice device{"\\Device\\UserIoTest", FILE_DEVICE_UNKNOWN};
    // Stores this, as the handlers below also do, and the list head points to itself; the object
    // must therefore stay at the address where it was built.
    ParkingQueue queue{{}, this};
    // Links IRPs through Tail.Overlay.ListEntry. The queue's callbacks change it with lock held.
    LIST_ENTRY parked;
    KSPIN_LOCK lock = 0;
    std::vector<std::string> events;
    // Set by create, cleanup and close, not by device controls. It holds no reference, so it
    // serves for comparison.
    PFILE_OBJECT last_file = nullptr;

    static ParkingDevice* Of(PIO_CSQ csq) { return CONTAINING_RECORD(csq, ParkingQueue, csq)->device; }

    ParkingDevice()
    {
        InitializeListHead(&parked);
        KeInitializeSpinLock(&lock);
        // The callbacks go in the order insert, remove, peek, acquire, release, complete
        // cancelled. The queue calls the first three between acquire and release, so they must not
        // take the lock themselves: a spin lock cannot be taken twice by its holder.
        EXPECT_EQ(IoCsqInitializeEx(
                      &queue.csq,
                      [](PIO_CSQ q, PIRP irp, PVOID) -> NTSTATUS {
                          InsertTailList(&Of(q)->parked, &irp->Tail.Overlay.ListEntry);
                          return STATUS_SUCCESS;
                      },
                      [](PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); },
                      [](PIO_CSQ q, PIRP irp, PVOID) -> PIRP {
                          // A null irp starts at the head of the list, any other continues behind
                          // that entry. Getting back to the head means the end, hence null. With
                          // insertion at the tail, the oldest request comes out first.
                          PLIST_ENTRY next = irp == nullptr ? Of(q)->parked.Flink : irp->Tail.Overlay.ListEntry.Flink;
                          return next == &Of(q)->parked ? nullptr : CONTAINING_RECORD(next, IRP, Tail.Overlay.ListEntry);
                      },
                      [](PIO_CSQ q, PKIRQL irql) { KeAcquireSpinLock(&Of(q)->lock, irql); },
                      [](PIO_CSQ q, KIRQL irql) { KeReleaseSpinLock(&Of(q)->lock, irql); },
                      [](PIO_CSQ q, PIRP irp) {
                          // The request is already off the list and the lock released when this
                          // runs, so it can be completed right here.
                          Of(q)->events.push_back("cancelled");
                          irp->IoStatus.Status = STATUS_CANCELLED;
                          irp->IoStatus.Information = 0;
                          IoCompleteRequest(irp, IO_NO_INCREMENT);
                      }),
                  STATUS_SUCCESS);
        // Builds one handler for each event word. Only the pointer is captured, so what must
        // outlive the device, as the string literals passed below do.
        auto record = [this](const char* what) {
            return [this, what](PDEVICE_OBJECT, PIRP irp) {
                events.push_back(what);
                last_file = IoGetCurrentIrpStackLocation(irp)->FileObject;
                irp->IoStatus.Status = STATUS_SUCCESS;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            };
        };
        device.OnMajor(IRP_MJ_CREATE, record("create"));
        device.OnMajor(IRP_MJ_CLEANUP, record("cleanup"));
        device.OnMajor(IRP_MJ_CLOSE, record("close"));
        device.OnMajor(IRP_MJ_DEVICE_CONTROL, [this](PDEVICE_OBJECT, PIRP irp) -> NTSTATUS {
            PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
            EXPECT_EQ(irp->RequestorMode, UserMode);
            EXPECT_NE(stack->FileObject, nullptr);
            switch (stack->Parameters.DeviceIoControl.IoControlCode) {
            case kPark:
                // The queue marks the IRP pending itself. After this call the request may be
                // cancelled and completed at any moment, so the handler returns without touching
                // it again.
                IoCsqInsertIrpEx(&queue.csq, irp, nullptr, nullptr);
                return STATUS_PENDING;
            case kEcho: {
                const ULONG n = stack->Parameters.DeviceIoControl.OutputBufferLength;
                irp->IoStatus.Status = STATUS_SUCCESS;
                irp->IoStatus.Information = n;  // the input, as the system buffer holds it
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                return STATUS_SUCCESS;
            }
            default: {
                NTSTATUS status = STATUS_SUCCESS;
                __try {
                    // Raises an exception for an address outside the user's range, which the
                    // handler below turns into the request's status instead of letting it escape.
                    ProbeForWrite(irp->UserBuffer, 4, 1);
                    *(ULONG*)irp->UserBuffer = 0x1234;
                } __except (EXCEPTION_EXECUTE_HANDLER) {
                    status = GetExceptionCode();
                }
                irp->IoStatus.Status = status;
                irp->IoStatus.Information = NT_SUCCESS(status) ? 4 : 0;
                IoCompleteRequest(irp, IO_NO_INCREMENT);
                // Returned from the local variable, since the IRP may be gone after completion.
                return status;
            }
            }
        });
    }
    // Gives the oldest parked request, or null when there is none. It can no longer be cancelled
    // through the queue, so the caller must complete it.
    PIRP Next() { return IoCsqRemoveNextIrp(&queue.csq, nullptr); }
};

class UserIoTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        device_.reset();
        scope_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    // Optional, so that TearDown can end the device and the scope in that order before it calls
    // Shutdown. The declaration order matters too: the device is built inside the scope, and the
    // scope on the machine.
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    std::optional<ParkingDevice> device_{std::in_place};
};

TEST_F(UserIoTest, CleanupAtCloseHandleAndCloseOnceThePendingRequestEnds)
{
    g7::UserProcess process;
    NTSTATUS status;
    EXPECT_EQ(g7::UserCreateFile(process, "\\\\.\\NoSuchDevice", &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    HANDLE h = g7::UserCreateFile(process, "\\Device\\UserIoTest", &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // Receives the status and the event signal at completion, so it must live until the parked
    // request has ended.
    g7::UserOverlapped ov;
    ASSERT_EQ(g7::UserDeviceIoControlOverlapped(process, h, kPark, nullptr, 0, nullptr, 0, &ov), STATUS_PENDING);
    EXPECT_EQ(g7::UserPendingCount(process), 1u);
    EXPECT_EQ(g7::UserCloseHandle(process, h), STATUS_SUCCESS);
    EXPECT_EQ(g7::UserCloseHandle(process, h), STATUS_INVALID_HANDLE);
    EXPECT_EQ(device_->events, (std::vector<std::string>{"create", "cleanup"})) << "the request holds the file";
    EXPECT_EQ(g7::UserFileObjectCount(), 1u);
    PIRP irp = device_->Next();
    ASSERT_NE(irp, nullptr);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // Drops the last reference to the file, so the close event arrives within this call, with the
    // handle long gone.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(ov.iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&ov.event), 1);
    EXPECT_EQ(device_->events, (std::vector<std::string>{"create", "cleanup", "close"}));
    EXPECT_EQ(g7::UserFileObjectCount(), 0u);
}

TEST_F(UserIoTest, CancelIoAndTheProcessEndCancelThroughTheQueue)
{
    auto process = std::make_unique<g7::UserProcess>();
    HANDLE h = g7::UserCreateFile(*process, "\\Device\\UserIoTest");
    HANDLE other = g7::UserCreateFile(*process, "\\Device\\UserIoTest");
    g7::UserOverlapped a, b, c;
    ASSERT_EQ(g7::UserDeviceIoControlOverlapped(*process, h, kPark, nullptr, 0, nullptr, 0, &a), STATUS_PENDING);
    ASSERT_EQ(g7::UserDeviceIoControlOverlapped(*process, other, kPark, nullptr, 0, nullptr, 0, &b), STATUS_PENDING);
    EXPECT_EQ(g7::UserCancelIo(*process, h), STATUS_SUCCESS);
    EXPECT_EQ(a.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(b.iosb.Status, STATUS_PENDING) << "another handle's request stays";
    // The handle still takes requests after CancelIo. Now b and c are parked on two open handles,
    // and the end of the process has to cancel both.
    ASSERT_EQ(g7::UserDeviceIoControlOverlapped(*process, h, kPark, nullptr, 0, nullptr, 0, &c), STATUS_PENDING);
    process.reset();
    EXPECT_EQ(b.iosb.Status, STATUS_CANCELLED);
    EXPECT_EQ(c.iosb.Status, STATUS_CANCELLED);
    size_t cancels = 0;
    for (const std::string& e : device_->events) cancels += e == "cancelled";
    EXPECT_EQ(cancels, 3u) << "each parked request cancelled once";
    EXPECT_EQ(device_->Next(), nullptr);
    EXPECT_EQ(g7::UserFileObjectCount(), 0u);
}

TEST_F(UserIoTest, BuffersAreTheProcesssAndHandlesOnlyItsOwn)
{
    g7::UserProcess process;
    g7::UserProcess stranger;
    HANDLE h = g7::UserCreateFile(process, "\\Device\\UserIoTest");
    auto* buffer = (UCHAR*)process.Allocate(4096);
    std::memcpy(buffer, "abcdefgh", 8);
    ULONG bytes = 0;
    // Input and output lie 100 bytes apart, so the text can arrive there only by way of the system
    // buffer.
    EXPECT_EQ(g7::UserDeviceIoControl(process, h, kEcho, buffer, 8, buffer + 100, 8, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(std::memcmp(buffer + 100, "abcdefgh", 8), 0);
    // An array on the test's stack, not memory from Allocate. The kEcho handler can only succeed,
    // so the access violation comes from the copying around it; in the kNeither call below it
    // comes from the handler's own probe.
    UCHAR host[8] = {};
    EXPECT_EQ(g7::UserDeviceIoControl(process, h, kEcho, host, 8, buffer, 8, &bytes), STATUS_ACCESS_VIOLATION)
        << "input outside the process";
    EXPECT_EQ(g7::UserDeviceIoControl(process, h, kNeither, nullptr, 0, buffer + 200, 4, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(*(ULONG*)(buffer + 200), 0x1234u);
    EXPECT_EQ(g7::UserDeviceIoControl(process, h, kNeither, nullptr, 0, host, 4, &bytes), STATUS_ACCESS_VIOLATION);
    // The same handle value means nothing in a process that did not open it.
    EXPECT_EQ(g7::UserDeviceIoControl(stranger, h, kEcho, nullptr, 0, nullptr, 0, &bytes), STATUS_INVALID_HANDLE);
    {
        g7::UserProcessScope scope(stranger);
        PVOID object = nullptr;
        EXPECT_NE(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
    }
    {
        g7::UserProcessScope scope(process);
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(h, 0, *IoFileObjectType, UserMode, &object, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(object, device_->last_file);
        ObDereferenceObject(object);
    }
    // Attached to the process, a system thread reaches its memory.
    KAPC_STATE apc;
    KeStackAttachProcess(process.eprocess(), &apc);
    // The outcome is kept in a variable and checked after the detach, so the thread leaves the
    // process whether or not the probe raises.
    NTSTATUS probe = STATUS_SUCCESS;
    __try {
        ProbeForRead(buffer, 8, 1);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        probe = GetExceptionCode();
    }
    KeUnstackDetachProcess(&apc);
    EXPECT_EQ(probe, STATUS_SUCCESS);
}

}  // namespace
