// A management tool's handle to a device: the I/O manager's side of CreateFile,
// DeviceIoControl and CloseHandle for a caller in user mode.
#include "g7/tool.h"

#include <cstring>
#include <string>

#include "core.h"
#include "g7/iomgr.h"
#include "g7/pool.h"

namespace g7 {

namespace {

// 'eliF' shows as "File", the tag file objects have on Windows.
constexpr ULONG kFileObjectTag = 'eliF';

// "\\.\X" is the Win32 name of the device that "\DosDevices\X" leads to.
std::string NtName(std::string_view name)
{
    // "\\.\Foo" loses its first four characters and becomes "\DosDevices\Foo". A name without that
    // prefix, or shorter than it, passes through unchanged.
    if (name.substr(0, 4) == "\\\\.\\") return "\\DosDevices\\" + std::string(name.substr(4));
    return std::string(name);
}

// Sends a request of the file object's own (create, cleanup, close) from user mode and
// waits for it.
NTSTATUS SendFileRequest(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The request enters at the top of the device stack, so drivers attached above the named
    // device see it too.
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    PIRP irp = BuildSynchronousIrp(major, top, &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    // The event and the status block live in this stack frame, so a pending request has to finish
    // before the function returns. A request that did not pend has already filled in iosb.
    if (IoCallDriver(top, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

}  // namespace

NTSTATUS ToolHandle::Open(std::string_view name, Account account, std::unique_ptr<ToolHandle>* handle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "CreateFile");
    // Whatever handle the caller passes in is destroyed here, and thereby closed, before the name
    // is even looked up. Each failure below therefore leaves *handle empty.
    handle->reset();
    PDEVICE_OBJECT device = FindDevice(NtName(name));
    if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Read and write are asked for together, which matches the TRUE that both access flags of the
    // file object get below.
    if (!SddlGrants(DeviceSecurity(device), account, GENERIC_READ | GENERIC_WRITE)) return STATUS_ACCESS_DENIED;

    auto* file = static_cast<PFILE_OBJECT>(ExAllocatePoolWithTag(SystemNonPagedPoolType(), sizeof(FILE_OBJECT), kFileObjectTag));
    if (file == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(file, sizeof(*file));
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->ReadAccess = TRUE;
    file->WriteAccess = TRUE;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    InitializeListHead(&file->IrpList);
    // The file object keeps its device in memory until it is closed.
    ObfReferenceObject(device);

    NTSTATUS status = SendFileRequest(device, file, IRP_MJ_CREATE);
    // A refused create means the file was never opened, so no cleanup or close is sent. Only the
    // device reference and the memory are given back.
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(device);
        ExFreePoolWithTag(file, kFileObjectTag);
        return status;
    }
    std::unique_ptr<ToolHandle> opened(new ToolHandle());
    // From here the ToolHandle owns the file object and the device reference, and Close gives up
    // both.
    opened->device_ = device;
    opened->file_ = file;
    *handle = std::move(opened);
    return status;
}

ToolHandle::~ToolHandle()
{
    // Close sets file_ to null, so a handle that was closed by hand is not closed a second time.
    if (file_ != nullptr) Close();
}

// The IRP points into the Request: its event, status block and both buffers. Every path returns a
// Request, and those that send nothing set the status and signal the event themselves, so Wait
// works the same for all of them.
std::unique_ptr<ToolHandle::Request> ToolHandle::Start(ULONG code, const void* input, ULONG input_length,
                                                       ULONG output_length)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "DeviceIoControl");
    std::unique_ptr<Request> request(new Request());
    KeInitializeEvent(&request->event_, NotificationEvent, FALSE);
    // The input is copied, so the caller may reuse its buffer as soon as Start returns.
    if (input != nullptr) request->input_.assign(static_cast<const uint8_t*>(input),
                                                 static_cast<const uint8_t*>(input) + input_length);
    // The IRP keeps the address of this storage, so the vector must not be resized while the
    // request is out.
    request->output_.assign(output_length, 0);
    // file_ is tested first because Close clears device_ as well, and DeviceLive should not be
    // asked about a null device.
    if (file_ == nullptr || !DeviceLive(device_)) {
        request->iosb_.Status = file_ == nullptr ? STATUS_INVALID_HANDLE : STATUS_NO_SUCH_DEVICE;
        KeSetEvent(&request->event_, IO_NO_INCREMENT, FALSE);
        return request;
    }
    PDEVICE_OBJECT top = IoGetAttachedDevice(device_);
    PIRP irp = IoBuildDeviceIoControlRequest(code, top, input != nullptr ? request->input_.data() : nullptr,
                                             input_length, output_length != 0 ? request->output_.data() : nullptr,
                                             output_length, FALSE, &request->event_, &request->iosb_);
    if (irp == nullptr) {
        request->iosb_.Status = STATUS_INSUFFICIENT_RESOURCES;
        KeSetEvent(&request->event_, IO_NO_INCREMENT, FALSE);
        return request;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file_;
    IoGetNextIrpStackLocation(irp)->FileObject = file_;
    // This may be STATUS_PENDING. The final status arrives in iosb_, which is what Wait reports.
    request->returned_ = IoCallDriver(top, irp);
    return request;
}

// A driver that still holds the IRP would write into freed members, so destruction blocks until
// the request completes.
ToolHandle::Request::~Request() { Wait(); }

bool ToolHandle::Request::Done() const { return KeReadStateEvent(const_cast<PKEVENT>(&event_)) != 0; }

ToolResult ToolHandle::Request::Wait()
{
    // A notification event stays signalled, so Wait can be called again, and the destructor's own
    // Wait then returns at once.
    KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, nullptr);
    return ToolResult{iosb_.Status, static_cast<ULONG>(iosb_.Information)};
}

ToolResult ToolHandle::DeviceIoControl(ULONG code, const void* input, ULONG input_length, void* output,
                                       ULONG output_length)
{
    std::unique_ptr<Request> request = Start(code, input, input_length, output_length);
    // NT_ERROR covers error codes only, so a warning such as STATUS_BUFFER_OVERFLOW still delivers
    // its bytes in the copy below.
    ToolResult result = request->Wait();
    // Only what the I/O manager copied back reaches the caller's buffer.
    if (output != nullptr && !NT_ERROR(result.status) && result.bytes != 0)
        memcpy(output, request->output_.data(), result.bytes);
    return result;
}

NTSTATUS ToolHandle::Close()
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "CloseHandle");
    if (file_ == nullptr) return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    // With the device gone there is no driver to tell, but the reference and the memory are
    // released all the same and the result is success.
    if (DeviceLive(device_)) {
        // Cleanup goes before close, as drivers expect. Its status is dropped, and the caller gets
        // that of the close.
        SendFileRequest(device_, file_, IRP_MJ_CLEANUP);
        status = SendFileRequest(device_, file_, IRP_MJ_CLOSE);
    }
    // The reference taken in Open kept device_ valid for the DeviceLive test above, so it is
    // dropped only now.
    ObfDereferenceObject(device_);
    ExFreePoolWithTag(file_, kFileObjectTag);
    file_ = nullptr;
    device_ = nullptr;
    return status;
}

}  // namespace g7
