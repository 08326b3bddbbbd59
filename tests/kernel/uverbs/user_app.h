// A user process of an application that opens an adapter's NetworkDirect device
// (\\.\G7ND<n>) and sends it requests: what the test user library and the tools that
// act as a process build on. Free of any test framework: a request the driver refuses
// where the caller counted on success goes to the failure hook (the tests' fixture
// makes it a test failure; a tool counts it).
#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <string>
#include <vector>

#include "g7/process.h"
#include "g7/user_io.h"

namespace ndtest {


constexpr ULONG kOpen = 0x220004;
constexpr ULONG kBind = 0x220008;
constexpr ULONG kFetchCm = 0x220018;
constexpr ULONG kQueue = 0x2200C4;
constexpr ULONG kWrite = 0x220033;
constexpr ULONG kOpenVerbs = 0x220038;
constexpr ULONG kCloseFile = 0x22003C;
constexpr ULONG kRead = 0x220043;
constexpr ULONG kOpenUcma = 0x220054;
constexpr ULONG kQueryHandle = 0x22006B;
constexpr ULONG kBindFile = 0x22006F;
constexpr ULONG kMap = 0x220073;
constexpr ULONG kUnmap = 0x220077;
constexpr ULONG kEventBind = 0x22007B;
constexpr ULONG kAddress4 = 0x220090;
constexpr ULONG kAddress6 = 0x220094;
constexpr ULONG kSlotRead = 0x22008F;
constexpr ULONG kPageSize = 0x22009F;
constexpr ULONG kProxyReply = 0x2200A4;
constexpr ULONG kProxyNotify = 0x2200A8;
constexpr ULONG kProxyGet = 0x2200AF;
constexpr ULONG kProxyOpen = 0x2200B0;
constexpr ULONG kPreClose = 0x2200BB;
constexpr ULONG kTraceControl = 0x2200BF;
constexpr ULONG kL2tDump = 0x2200CF;

using Bytes = std::vector<UCHAR>;

inline Bytes U32s(std::initializer_list<ULONG> words)
{
    Bytes b;
    for (ULONG w : words)
        for (int i = 0; i < 4; i++) b.push_back((UCHAR)(w >> (8 * i)));
    return b;
}

inline void Put64(Bytes& b, size_t at, ULONG64 v)
{
    if (b.size() < at + 8) b.resize(at + 8);
    std::memcpy(b.data() + at, &v, 8);
}

inline Bytes Header(ULONG command, ULONG64 handle = 0)
{
    Bytes b(16, 0);
    std::memcpy(b.data(), &command, 4);
    std::memcpy(b.data() + 4, &handle, 8);
    return b;
}

// Where a refused request goes: prints it unless a hook is set.
inline void (*g_app_failure)(const std::string& what, NTSTATUS status) = nullptr;
inline void Failure(const std::string& what, NTSTATUS status)
{
    if (g_app_failure != nullptr) g_app_failure(what, status);
    else fprintf(stderr, "%s failed (%#x)\n", what.c_str(), (unsigned)status);
}

// One user process of an application.
struct App {
    g7::UserProcess process;
    std::string name;
    // Requests the process sent to the driver (its threads may send them at once).
    std::atomic<size_t> ioctls{0};
    std::mutex handles_lock;
    std::vector<HANDLE> handles;  // every handle it opened, in order

    struct Answer {
        NTSTATUS status;
        ULONG bytes;
        Bytes out;
    };

    HANDLE Open()
    {
        NTSTATUS status;
        HANDLE h = g7::UserCreateFile(process, name, &status);
        if (status != STATUS_SUCCESS) Failure("open of " + name, status);
        if (h != nullptr) {
            std::lock_guard<std::mutex> guard(handles_lock);
            handles.push_back(h);
        }
        return h;
    }
    void* Copy(const Bytes& in)
    {
        if (in.empty()) return nullptr;
        void* p = process.Allocate(in.size());
        std::memcpy(p, in.data(), in.size());
        return p;
    }
    Answer Ioctl(HANDLE h, ULONG code, const Bytes& in = {}, ULONG out_length = 0)
    {
        void* out = out_length != 0 ? process.Allocate(out_length) : nullptr;
        ULONG bytes = 0;
        ioctls++;
        NTSTATUS status = g7::UserDeviceIoControl(process, h, code, Copy(in), (ULONG)in.size(), out, out_length, &bytes);
        Answer a{status, bytes, Bytes(out_length)};
        if (out_length != 0) std::memcpy(a.out.data(), out, out_length);
        return a;
    }
    NTSTATUS Overlapped(HANDLE h, ULONG code, const Bytes& in, g7::UserOverlapped* ov)
    {
        ioctls++;
        return g7::UserDeviceIoControlOverlapped(process, h, code, Copy(in), (ULONG)in.size(), nullptr, 0, ov);
    }
    // A control handle (client version 1).
    HANDLE Control()
    {
        HANDLE h = Open();
        const NTSTATUS status = Ioctl(h, kOpen, U32s({1, 0x1234})).status;
        if (status != STATUS_SUCCESS) Failure("control open", status);
        return h;
    }
    HANDLE Bound(HANDLE control)
    {
        HANDLE h = Open();
        Bytes in(16, 0);
        Put64(in, 8, (ULONG64)(ULONG_PTR)h);
        const NTSTATUS status = Ioctl(control, kBind, in).status;
        if (status != STATUS_SUCCESS) Failure("bind", status);
        return h;
    }
    LONG Slot(HANDLE h, ULONG slot)
    {
        Answer a = Ioctl(h, kSlotRead, Header(slot), 4);
        if (a.status != STATUS_SUCCESS) Failure("slot read", a.status);
        LONG v;
        std::memcpy(&v, a.out.data(), 4);
        return v;
    }
    // Closes every handle it opened, the newest first, as a library's clean end does:
    // the first failure's status, or success.
    NTSTATUS CloseAll()
    {
        NTSTATUS first = STATUS_SUCCESS;
        std::lock_guard<std::mutex> guard(handles_lock);
        while (!handles.empty()) {
            const NTSTATUS s = g7::UserCloseHandle(process, handles.back());
            if (s != STATUS_SUCCESS && first == STATUS_SUCCESS) first = s;
            handles.pop_back();
        }
        return first;
    }
    ULONG64 FileHandle(HANDLE h)
    {
        Answer a = Ioctl(h, kQueryHandle, {}, 8);
        ULONG64 v = 0;
        std::memcpy(&v, a.out.data(), 8);
        return v;
    }
};

}  // namespace ndtest
