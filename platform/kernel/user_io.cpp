// The I/O manager's user side: file objects, handles and requests of user processes.
#include "g7/user_io.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "g7/handles.h"
#include "g7/pool.h"
#include "g7/iomgr.h"
#include "g7/process.h"
#include "process_internal.h"

namespace g7 {

void DeleteObjectWhenUnreferenced(void* object, void (*free_object)(void* object));

namespace {

// The allocation in SendDeviceControl and the frees there and in CompleteUserRequest must all pass
// this same tag.
constexpr ULONG kSystemBufferTag = 'BsoI';

// One request of a process that a driver may still hold.
struct UserRequest {
    // Valid while the record is in UserIoBook::pending, because completion frees the IRP and
    // removes the record under one hold of the lock.
    PIRP irp = nullptr;
    PEPROCESS process = nullptr;
    // SendDeviceControl takes a reference on it before sending, and CompleteUserRequest drops that
    // reference.
    PFILE_OBJECT file = nullptr;
    // Decides who deletes the record: SendDeviceControl after its wait if true,
    // CompleteUserRequest if false.
    bool synchronous = false;
    KEVENT own_event;              // a synchronous request's completion
    IO_STATUS_BLOCK own_iosb{};
    // Null for a synchronous request. The caller owns it and must keep it in place until its event
    // is set.
    UserOverlapped* overlapped = nullptr;
    void* user_output = nullptr;   // a buffered request's output, copied at completion
    ULONG output_length = 0;
    bool buffered = false;
    bool orphaned = false;  // its process ended: nothing of the process is touched
};

// One book serves all machines and processes, and mu guards all three containers. The lock is
// released before handles are closed or file references dropped, since either can send an IRP and
// wait for it.
struct UserIoBook {
    // Recursive: a cancel under it may complete the request on the same thread.
    std::recursive_mutex mu;
    std::set<UserRequest*> pending;
    // The handles each process may use; FileHandle consults this before it looks a handle up.
    std::map<PEPROCESS, std::set<HANDLE>> handles;
    // File objects per machine, counted from a successful create until CloseFileObject has sent
    // the close. This can outlast the handle.
    std::map<MachineState*, size_t> files;
};

UserIoBook& Book()
{
    // Allocated once and not deleted, so the book can still be used while other static objects are
    // being destroyed.
    static auto* book = new UserIoBook();
    return *book;
}

// The IRP_MJ_CLOSE of a file object, sent when its last reference goes.
void CloseFileObject(void* object)
{
    auto* file = static_cast<PFILE_OBJECT>(object);
    PDEVICE_OBJECT device = file->DeviceObject;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = BuildSynchronousIrp(IRP_MJ_CLOSE, device, &event, &iosb);
    // The last reference is already gone, so there is no caller to hand an error to and no later
    // chance to send the close.
    if (irp == nullptr) BugCheck(kDriverVerifierIomanagerViolation, "no IRP for the IRP_MJ_CLOSE of file %p", object);
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    if (IoCallDriver(device, irp) == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    {
        UserIoBook& book = Book();
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        // The count belongs to the current thread's machine, so the last reference must be dropped
        // on the machine where UserCreateFile counted the file.
        book.files[&CurrentState()]--;
    }
    // UserCreateFile took this reference. It goes only after the driver has finished with the
    // close.
    ObDereferenceObject(device);
    delete file;
}

// Carries the create and the cleanup. The wait matters because the event and the status block are
// in this stack frame.
NTSTATUS SendFileIrp(PFILE_OBJECT file, UCHAR major)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = BuildSynchronousIrp(major, file->DeviceObject, &event, &iosb);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    if (IoCallDriver(file->DeviceObject, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    return iosb.Status;
}

// Owns the one file reference that UserCreateFile takes for the handle, and gives it up in Close.
class UserFileHandle : public HandleObject {
public:
    UserFileHandle(PFILE_OBJECT file, PEPROCESS owner) : file_(file), owner_(owner) {}
    // A process's handle means nothing in another process.
    void* Object() override { return PsGetCurrentProcess() == owner_ ? file_ : nullptr; }
    const char* Kind() const override { return "file"; }
    std::string Describe() const override { return "file object of a user process on " + DeviceName(file_->DeviceObject); }
    void Close() override
    {
        (void)SendFileIrp(file_, IRP_MJ_CLEANUP);
        // The close waits for the last reference: the handle's, pending requests', drivers'.
        DeleteObjectWhenUnreferenced(file_, CloseFileObject);
        // This comes after the cleanup, which still needs the file, and after the deleter is
        // registered. With no request or driver holding the file, this is the last reference.
        ObDereferenceObject(file_);
    }
    PFILE_OBJECT file() const { return file_; }
    PEPROCESS owner() const { return owner_; }

private:
    PFILE_OBJECT file_;
    PEPROCESS owner_;
};

// Returns null for a handle that is not in this process's own set, even if the handle is valid in
// another process. Callers turn that into STATUS_INVALID_HANDLE.
UserFileHandle* FileHandle(UserProcess& process, HANDLE handle)
{
    {
        UserIoBook& book = Book();
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        auto it = book.handles.find(process.eprocess());
        if (it == book.handles.end() || it->second.count(handle) == 0) return nullptr;
    }
    // The cast relies on UserCreateFile being the only code that adds to the set, always with a
    // UserFileHandle.
    return static_cast<UserFileHandle*>(HandleLookup(handle));
}

// Runs on whichever thread completes the IRP, possibly inside IoCallDriver or IoCancelIrp. It
// delivers the result, frees the IRP and retires the record.
NTSTATUS CompleteUserRequest(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto* request = static_cast<UserRequest*>(context);
    // Copied out now because a synchronous request can be deleted by its waiter as soon as
    // own_event is set.
    PFILE_OBJECT file = request->file;
    bool free_request;
    {
        UserIoBook& book = Book();
        // CancelRequests and EndProcess use the same lock, so neither can meet a request whose IRP
        // is half torn down.
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        if (request->buffered) {
            // With an output length of 16, Information 8 copies 8 bytes and Information 20 stops
            // the machine. The check also covers a request with no system buffer: its output
            // length is 0, so anything above 0 is caught before the memcpy. Error statuses skip
            // both check and copy.
            if (!NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information > request->output_length)
                BugCheck(kDriverVerifierIomanagerViolation,
                         "buffered device-control IRP %p completed with Information %llu, above its output length %u",
                         static_cast<void*>(irp), static_cast<unsigned long long>(irp->IoStatus.Information),
                         request->output_length);
            if (!request->orphaned && !NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information != 0)
                memcpy(request->user_output, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
            if (irp->AssociatedIrp.SystemBuffer != nullptr)
                ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kSystemBufferTag);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
        // The status block is part of the IRP, so it is copied before IoFreeIrp.
        IO_STATUS_BLOCK result = irp->IoStatus;
        IoFreeIrp(irp);
        book.pending.erase(request);
        // Read before the event is set, for after that a synchronous record may no longer exist.
        free_request = !request->synchronous;
        if (request->synchronous) {
            // The result is stored before the event is set, since the woken thread reads it
            // straight away.
            request->own_iosb = result;
            KeSetEvent(&request->own_event, IO_NO_INCREMENT, FALSE);
        } else if (!request->orphaned) {
            request->overlapped->iosb = result;
            KeSetEvent(&request->overlapped->event, IO_NO_INCREMENT, FALSE);
        }
    }
    if (free_request) delete request;
    // This may be the last reference, which runs CloseFileObject. That sends an IRP and can wait,
    // so the lock is already released here.
    ObDereferenceObject(file);
    // The IRP is freed, and this status stops the I/O manager from touching it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Both device-control calls come through here; a null overlapped makes the request synchronous.
// Until the IRP is sent, each failure path frees exactly what has been made so far.
NTSTATUS SendDeviceControl(UserProcess& process, HANDLE handle, ULONG code, const void* input, ULONG input_length,
                           void* output, ULONG output_length, UserOverlapped* overlapped, ULONG* returned)
{
    if (returned != nullptr) *returned = 0;
    UserProcessScope scope(process);
    UserFileHandle* h = FileHandle(process, handle);
    if (h == nullptr) return STATUS_INVALID_HANDLE;
    PFILE_OBJECT file = h->file();
    PDEVICE_OBJECT device = file->DeviceObject;
    auto* request = new UserRequest();
    request->process = process.eprocess();
    request->file = file;
    request->synchronous = overlapped == nullptr;
    request->overlapped = overlapped;
    KeInitializeEvent(&request->own_event, NotificationEvent, FALSE);
    // Prepared before the send, because completion may fill it in before IoCallDriver returns.
    // STATUS_PENDING is what a caller sees until then.
    if (overlapped != nullptr) {
        KeInitializeEvent(&overlapped->event, NotificationEvent, FALSE);
        overlapped->iosb = IO_STATUS_BLOCK{};
        overlapped->iosb.Status = STATUS_PENDING;
    }
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) {
        delete request;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = file;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = input_length;
    stack->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        request->buffered = true;
        request->user_output = output;
        request->output_length = output_length;
        // One system buffer serves both directions. With 12 bytes of input and 64 of output it is
        // 64 bytes long, the input in the first 12. If both lengths are 0 there is no buffer at
        // all.
        ULONG length = std::max(input_length, output_length);
        if (length != 0) {
            PVOID buffer = ExAllocatePoolWithTag(SystemNonPagedPoolType(), length, kSystemBufferTag);
            if (buffer == nullptr) {
                IoFreeIrp(irp);
                delete request;
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            // Completion copies as many bytes as the driver reports, so zeroing keeps old pool
            // contents from reaching the process when the driver wrote fewer.
            RtlZeroMemory(buffer, length);
            // The I/O manager reads the caller's input and checks its output in the
            // caller's mode, as it does before any driver sees the request.
            NTSTATUS probe = STATUS_SUCCESS;
            // Touching a bad user address raises an exception. The copy sits inside the block with
            // the probes, because it reads the process's memory too.
            __try {
                if (input_length != 0) {
                    ProbeForRead(input, input_length, 1);
                    memcpy(buffer, input, input_length);
                }
                if (output_length != 0) ProbeForWrite(output, output_length, 1);
            } __except (EXCEPTION_EXECUTE_HANDLER) {
                probe = GetExceptionCode();
            }
            // The file reference is not taken yet and the record is not in the book, so these
            // three frees undo everything.
            if (!NT_SUCCESS(probe)) {
                ExFreePoolWithTag(buffer, kSystemBufferTag);
                IoFreeIrp(irp);
                delete request;
                return probe;
            }
            irp->AssociatedIrp.SystemBuffer = buffer;
        }
        irp->UserBuffer = output;
        break;
    }
    // The driver gets the process's own pointers, neither probed nor copied. buffered stays false,
    // so completion copies nothing back.
    case METHOD_NEITHER:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        irp->UserBuffer = output;
        break;
    default:
        // No device of the user side takes direct I/O yet.
        IoFreeIrp(irp);
        delete request;
        return STATUS_NOT_IMPLEMENTED;
    }
    request->irp = irp;
    // The three TRUE values ask for the routine on success, error and cancel. Without one of them,
    // that outcome would leave the record in the book and a synchronous caller waiting.
    IoSetCompletionRoutine(irp, CompleteUserRequest, request, TRUE, TRUE, TRUE);
    // Keeps the file object alive if the handle is closed while a driver holds the request.
    ObReferenceObject(file);
    {
        UserIoBook& book = Book();
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        // This has to come before IoCallDriver, which may complete the request and erase it from
        // the set before it returns.
        book.pending.insert(request);
    }
    NTSTATUS status = IoCallDriver(device, irp);
    if (overlapped != nullptr) {
        // The request (and the record) may be gone already: its outcome is in overlapped.
        if (status != STATUS_PENDING) {
            // The driver finished at once, so the caller gets the final status just as from a
            // synchronous call.
            KeWaitForSingleObject(&overlapped->event, Executive, KernelMode, FALSE, nullptr);
            if (returned != nullptr) *returned = static_cast<ULONG>(overlapped->iosb.Information);
            return overlapped->iosb.Status;
        }
        return STATUS_PENDING;
    }
    // Waits whatever IoCallDriver returned, because CompleteUserRequest sets this event for every
    // outcome. The record is deleted only after its result has been copied out.
    KeWaitForSingleObject(&request->own_event, Executive, KernelMode, FALSE, nullptr);
    IO_STATUS_BLOCK result = request->own_iosb;
    delete request;
    if (returned != nullptr) *returned = static_cast<ULONG>(result.Information);
    return result.Status;
}

// A null file selects all requests of the process.
void CancelRequests(PEPROCESS process, PFILE_OBJECT file)
{
    UserIoBook& book = Book();
    std::lock_guard<std::recursive_mutex> lk(book.mu);
    // IoCancelIrp may complete a request on this thread and erase it from pending, which would
    // break a loop over the set itself.
    std::vector<UserRequest*> mine;
    for (UserRequest* r : book.pending)
        if (r->process == process && (file == nullptr || r->file == file)) mine.push_back(r);
    // An earlier cancel may have completed a later entry, so each is looked up again before its
    // IRP is used. The lock keeps other threads from freeing that IRP in between.
    for (UserRequest* r : mine)
        if (book.pending.count(r) != 0) IoCancelIrp(r->irp);
}

void EndProcess(UserProcess& process)
{
    UserProcessScope scope(process);
    // Requests that complete during this cancel still deliver their results to the process. Only
    // those left over are orphaned below.
    CancelRequests(process.eprocess(), nullptr);
    std::set<HANDLE> handles;
    {
        UserIoBook& book = Book();
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        // What a driver still holds completes into nothing of the process.
        for (UserRequest* r : book.pending)
            if (r->process == process.eprocess()) r->orphaned = true;
        auto it = book.handles.find(process.eprocess());
        if (it != book.handles.end()) {
            // The set is moved out under the lock and closed after it, since closing sends IRPs
            // and may wait. Once it is moved, UserCloseHandle no longer finds these handles, so
            // none is closed twice.
            handles = std::move(it->second);
            book.handles.erase(it);
        }
    }
    for (HANDLE h : handles) (void)HandleClose(h);
}

// Constructed during static initialization, so EndProcess is installed without a call from anyone.
struct RegisterExit {
    RegisterExit() { SetProcessExitHandler(EndProcess); }
} register_exit;

}  // namespace

HANDLE UserCreateFile(UserProcess& process, std::string_view name, NTSTATUS* status)
{
    NTSTATUS ignored;
    if (status == nullptr) status = &ignored;
    // A Win32 device path ("\\.\X") names "\??\X".
    std::string path(name);
    if (path.rfind("\\\\.\\", 0) == 0) path = "\\??\\" + path.substr(4);
    PDEVICE_OBJECT device = FindDevice(path);
    if (device == nullptr) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    UserProcessScope scope(process);
    auto* file = new FILE_OBJECT{};
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // Given back by CloseFileObject, or just below if the create fails.
    ObReferenceObject(device);
    *status = SendFileIrp(file, IRP_MJ_CREATE);
    // A refused create gets no cleanup or close, and the file is not counted.
    if (!NT_SUCCESS(*status)) {
        ObDereferenceObject(device);
        delete file;
        return nullptr;
    }
    {
        UserIoBook& book = Book();
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        book.files[&CurrentState()]++;
    }
    ObReferenceObject(file);  // the handle's
    HANDLE handle = HandleInsert(std::make_unique<UserFileHandle>(file, process.eprocess()));
    UserIoBook& book = Book();
    std::lock_guard<std::recursive_mutex> lk(book.mu);
    // Until this insert FileHandle refuses the handle, though HandleInsert has already made it.
    book.handles[process.eprocess()].insert(handle);
    return handle;
}

NTSTATUS UserDeviceIoControl(UserProcess& process, HANDLE handle, ULONG code, const void* input, ULONG input_length,
                             void* output, ULONG output_length, ULONG* returned)
{
    return SendDeviceControl(process, handle, code, input, input_length, output, output_length, nullptr, returned);
}

NTSTATUS UserDeviceIoControlOverlapped(UserProcess& process, HANDLE handle, ULONG code, const void* input,
                                       ULONG input_length, void* output, ULONG output_length,
                                       UserOverlapped* overlapped)
{
    // The byte count is left in overlapped->iosb.Information. The output buffer and overlapped
    // must stay valid until the event is set.
    return SendDeviceControl(process, handle, code, input, input_length, output, output_length, overlapped, nullptr);
}

NTSTATUS UserCancelIo(UserProcess& process, HANDLE handle)
{
    UserProcessScope scope(process);
    UserFileHandle* h = FileHandle(process, handle);
    if (h == nullptr) return STATUS_INVALID_HANDLE;
    // This only asks for cancellation. A driver may hold a request for longer, so success here
    // does not mean that nothing is pending.
    CancelRequests(process.eprocess(), h->file());
    return STATUS_SUCCESS;
}

NTSTATUS UserCloseHandle(UserProcess& process, HANDLE handle)
{
    UserProcessScope scope(process);
    {
        UserIoBook& book = Book();
        std::lock_guard<std::recursive_mutex> lk(book.mu);
        auto it = book.handles.find(process.eprocess());
        // The erase decides which of two threads closing the same handle goes on; the other gets
        // STATUS_INVALID_HANDLE.
        if (it == book.handles.end() || it->second.erase(handle) == 0) return STATUS_INVALID_HANDLE;
    }
    return HandleClose(handle);
}

size_t UserHandleCount(UserProcess& process)
{
    UserIoBook& book = Book();
    std::lock_guard<std::recursive_mutex> lk(book.mu);
    auto it = book.handles.find(process.eprocess());
    // Uses find rather than operator[], so asking about a process without handles adds no entry.
    return it == book.handles.end() ? 0 : it->second.size();
}

size_t UserPendingCount(UserProcess& process)
{
    UserIoBook& book = Book();
    std::lock_guard<std::recursive_mutex> lk(book.mu);
    // Counts synchronous and overlapped requests alike, including cancelled ones that have not
    // completed yet.
    return static_cast<size_t>(std::count_if(book.pending.begin(), book.pending.end(),
                                              [&](UserRequest* r) { return r->process == process.eprocess(); }));
}

size_t UserFileObjectCount()
{
    UserIoBook& book = Book();
    std::lock_guard<std::recursive_mutex> lk(book.mu);
    // A machine without files gets a new entry of 0. The result can exceed the number of open
    // handles while a pending request or a driver still holds a file.
    return book.files[&CurrentState()];
}

}  // namespace g7
