// The I/O manager's user side: what CreateFile, DeviceIoControl, CancelIo and
// CloseHandle of a user process do to a driver's device.
//
// A process opens a device by name (IRP_MJ_CREATE with a new FILE_OBJECT) and gets a
// handle that only that process can use, in drivers too (ObReferenceObjectByHandle in
// its context). Requests carry the file object, come from UserMode and run in the
// process (METHOD_NEITHER buffers are its addresses). CloseHandle sends IRP_MJ_CLEANUP;
// IRP_MJ_CLOSE follows when the last reference to the file object goes (requests still
// pending and drivers' references hold it). A device deleted while files are open on it
// stays in memory until their close. When a UserProcess ends, its pending requests are
// cancelled and its handles closed before its memory goes.
//
// Every call runs on a machine thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "wdm.h"

namespace g7 {

class UserProcess;

// An overlapped request's completion, as the process sees it.
struct UserOverlapped {
    KEVENT event;  // set at completion
    IO_STATUS_BLOCK iosb;
};

// The new handle, or NULL with the failure in *status (STATUS_OBJECT_NAME_NOT_FOUND, the
// driver's IRP_MJ_CREATE status, ...).
HANDLE UserCreateFile(UserProcess& process, std::string_view name, NTSTATUS* status = nullptr);
// Synchronous: waits for the request (STATUS_PENDING is never returned); *returned gets
// the byte count.
NTSTATUS UserDeviceIoControl(UserProcess& process, HANDLE handle, ULONG code, const void* input, ULONG input_length,
                             void* output, ULONG output_length, ULONG* returned = nullptr);
// Overlapped: STATUS_PENDING while the request is with the driver (its completion then
// sets overlapped->event and ->iosb), else its final status (also in ->iosb). The
// overlapped record must stay until completion or the process's end.
NTSTATUS UserDeviceIoControlOverlapped(UserProcess& process, HANDLE handle, ULONG code, const void* input,
                                       ULONG input_length, void* output, ULONG output_length,
                                       UserOverlapped* overlapped);
// Cancels the process's pending requests on the handle. STATUS_INVALID_HANDLE for a
// handle that is not the process's.
NTSTATUS UserCancelIo(UserProcess& process, HANDLE handle);
NTSTATUS UserCloseHandle(UserProcess& process, HANDLE handle);

size_t UserHandleCount(UserProcess& process);
// Requests of the process still with a driver.
size_t UserPendingCount(UserProcess& process);
// File objects of the current machine not yet closed (IRP_MJ_CLOSE not yet sent).
size_t UserFileObjectCount();

}  // namespace g7
