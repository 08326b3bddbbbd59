// A management tool's view of a device: open it by its Win32 name ("\\.\G7NIC0") as a
// user-mode tool does with CreateFile, send it DeviceIoControl requests and close it.
// The I/O manager's part is played in full: the open is checked against the device's
// security descriptor, IRP_MJ_CREATE carries a file object, requests carry it too and
// come from user mode, and closing sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE.
//
// Use on a thread of the device's machine, at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "g7/security.h"
#include "wdm.h"

namespace g7 {

struct ToolResult {
    NTSTATUS status;
    ULONG bytes;  // IoStatus.Information: what came back
};

class ToolHandle {
public:
    // CreateFile(name, GENERIC_READ | GENERIC_WRITE): STATUS_OBJECT_NAME_NOT_FOUND for no
    // such device, STATUS_ACCESS_DENIED when its security descriptor refuses `account`,
    // else the driver's answer to IRP_MJ_CREATE.
    static NTSTATUS Open(std::string_view name, Account account, std::unique_ptr<ToolHandle>* handle);
    ~ToolHandle();  // closes the handle when it is still open
    ToolHandle(const ToolHandle&) = delete;
    ToolHandle& operator=(const ToolHandle&) = delete;

    // One request, waited for: `output` receives what the I/O manager copies back.
    ToolResult DeviceIoControl(ULONG code, const void* input, ULONG input_length, void* output, ULONG output_length);

    // A request the tool does not wait for (an overlapped DeviceIoControl): its buffers
    // are its own. Destroying it waits for the request to complete.
    class Request {
    public:
        ~Request();
        bool Done() const;
        ToolResult Wait();
        const std::vector<uint8_t>& output() const { return output_; }

    private:
        friend class ToolHandle;
        Request() = default;
        KEVENT event_{};
        IO_STATUS_BLOCK iosb_{};
        NTSTATUS returned_ = STATUS_SUCCESS;
        std::vector<uint8_t> input_;
        std::vector<uint8_t> output_;
    };
    std::unique_ptr<Request> Start(ULONG code, const void* input, ULONG input_length, ULONG output_length);

    // CloseHandle: IRP_MJ_CLEANUP, then IRP_MJ_CLOSE. Returns the close's status.
    NTSTATUS Close();

    PDEVICE_OBJECT device() const { return device_; }

private:
    ToolHandle() = default;
    PDEVICE_OBJECT device_ = nullptr;
    PFILE_OBJECT file_ = nullptr;
};

}  // namespace g7
