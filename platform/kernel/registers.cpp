// Register windows. A window's host range is reserved without access rights, so code
// that dereferences it directly instead of calling the accessors faults at once; the
// accessors look the address up and hand the access to the window's device.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <shared_mutex>

#include "core.h"
#include "g7/hw.h"

using namespace g7;

namespace {

struct RegisterWindow {
    size_t length;      // what the device decodes
    size_t reserved;    // the reservation, whole pages
    RegisterWindowHandler* handler;  // nullptr: an alias whose device window is gone
    ULONG offset = 0;         // of the window's first byte in the device's window (aliases)
    uintptr_t parent = 0;     // the device window an alias shows (0 for a device window)
    ULONG64 physical = 0;     // the bus's physical address of a device window (0: none)
};

// The reserved ranges of the table, sorted by base, for `IsRegisterAddress`: every MDL
// built for nonpaged memory asks it, so its readers take no lock. A writer (holding the
// table's unique lock) makes `sequence` odd, rewrites the ranges and makes it even
// again. A reader that sees the sequence move reads again; one that finds it odd, or
// finds more windows than fit, asks the map under the shared lock.
struct WindowRanges {
    static constexpr size_t kCapacity = 64;
    static constexpr size_t kOverflow = kCapacity + 1;
    std::atomic<uint64_t> sequence{0};
    std::atomic<size_t> count{0};
    struct Range {
        std::atomic<uintptr_t> base{0};
        std::atomic<uintptr_t> end{0};
    };
    Range ranges[kCapacity];
};

struct WindowTable {
    std::shared_mutex mu;
    std::map<uintptr_t, RegisterWindow> windows;  // by base
    // Bumped whenever a window is mapped or unmapped: windows remembered before are void.
    std::atomic<uint64_t> epoch{1};
    WindowRanges ranges;
};

// Called with the table's unique lock held, after every change of the map.
void PublishRangesLocked(WindowTable& table)
{
    WindowRanges& r = table.ranges;
    r.sequence.fetch_add(1, std::memory_order_acq_rel);
    if (table.windows.size() > WindowRanges::kCapacity) {
        r.count.store(WindowRanges::kOverflow, std::memory_order_release);
    } else {
        size_t i = 0;
        for (const auto& [base, w] : table.windows) {
            r.ranges[i].base.store(base, std::memory_order_release);
            r.ranges[i].end.store(base + w.length, std::memory_order_release);
            ++i;
        }
        r.count.store(i, std::memory_order_release);
    }
    r.sequence.fetch_add(1, std::memory_order_release);
}

// The window a thread decoded last: a driver writes the same doorbell window again
// and again, and the table changes only when a device comes or goes.
struct RememberedWindow {
    uint64_t epoch = 0;
    uintptr_t base = 0;
    size_t length = 0;
    ULONG offset = 0;
    RegisterWindowHandler* handler = nullptr;
};
thread_local RememberedWindow t_window __attribute__((tls_model("initial-exec")));

WindowTable& Windows()
{
    static auto* table = new WindowTable();
    return *table;
}

size_t PageSize()
{
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// The window and offset of an access of `width` bytes at `address`; a verifier stop
// when no window decodes all of it or the access is not naturally aligned.
RegisterWindowHandler* Decode(const volatile void* address, int width, const char* call, ULONG* offset)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    WindowTable& table = Windows();
    const uint64_t epoch = table.epoch.load(std::memory_order_acquire);
    const RememberedWindow& last = t_window;
    if (last.epoch == epoch && a - last.base < last.length && last.length - (a - last.base) >= static_cast<size_t>(width) &&
        a % static_cast<uintptr_t>(width) == 0) {
        *offset = static_cast<ULONG>(a - last.base) + last.offset;
        return last.handler;
    }
    std::shared_lock<std::shared_mutex> lk(table.mu);
    auto it = table.windows.upper_bound(a);
    if (it == table.windows.begin())
        BugCheck(kDriverVerifierDetectedViolation, "%s at %p: the address is in no device register window", call,
                 const_cast<void*>(address));
    --it;
    uintptr_t base = it->first;
    if (a - base >= it->second.length || it->second.length - (a - base) < static_cast<size_t>(width))
        BugCheck(kDriverVerifierDetectedViolation,
                 "%s at %p: the address is in no device register window (nearest window %p, %zu bytes)", call,
                 const_cast<void*>(address), reinterpret_cast<void*>(base), it->second.length);
    if (a % static_cast<uintptr_t>(width) != 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s at %p: a %d-byte register access must be aligned to %d bytes",
                 call, const_cast<void*>(address), width, width);
    if (it->second.handler == nullptr)
        BugCheck(kDriverVerifierDetectedViolation,
                 "%s at %p: the address is a view of device registers whose device is gone", call,
                 const_cast<void*>(address));
    *offset = static_cast<ULONG>(a - base) + it->second.offset;
    t_window = RememberedWindow{epoch, base, it->second.length, it->second.offset, it->second.handler};
    return it->second.handler;
}

ULONG64 Read(const volatile void* address, int width, const char* call)
{
    ULONG offset = 0;
    RegisterWindowHandler* handler = Decode(address, width, call, &offset);
    return handler->ReadRegister(offset, width);
}

void Write(volatile void* address, ULONG64 value, int width, const char* call)
{
    ULONG offset = 0;
    RegisterWindowHandler* handler = Decode(address, width, call, &offset);
    handler->WriteRegister(offset, value, width);
}

}  // namespace

namespace g7 {

PUCHAR MapRegisterWindow(Machine& /*machine*/, size_t length, RegisterWindowHandler* handler)
{
    if (length == 0 || handler == nullptr) BugCheck(kPlatformMisuse, "MapRegisterWindow needs a length and a handler");
    size_t reserved = (length + PageSize() - 1) / PageSize() * PageSize();
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) BugCheck(kPlatformMisuse, "MapRegisterWindow: cannot reserve %zu bytes", reserved);
    WindowTable& table = Windows();
    std::unique_lock<std::shared_mutex> lk(table.mu);
    table.windows[reinterpret_cast<uintptr_t>(base)] = RegisterWindow{length, reserved, handler};
    PublishRangesLocked(table);
    table.epoch.fetch_add(1, std::memory_order_release);
    return static_cast<PUCHAR>(base);
}

void UnmapRegisterWindow(PUCHAR base)
{
    if (base == nullptr) return;
    WindowTable& table = Windows();
    size_t reserved = 0;
    {
        std::unique_lock<std::shared_mutex> lk(table.mu);
        auto it = table.windows.find(reinterpret_cast<uintptr_t>(base));
        if (it == table.windows.end() || it->second.parent != 0)
            BugCheck(kPlatformMisuse, "UnmapRegisterWindow of %p, which is no mapped window", static_cast<void*>(base));
        reserved = it->second.reserved;
        table.windows.erase(it);
        // Views of the window that outlive it (a process still holding a doorbell page)
        // stay reserved; an access through one is a verifier stop, not a write to
        // whatever took the device's place.
        for (auto& [alias_base, w] : table.windows)
            if (w.parent == reinterpret_cast<uintptr_t>(base)) w.handler = nullptr;
        PublishRangesLocked(table);
        table.epoch.fetch_add(1, std::memory_order_release);
    }
    munmap(base, reserved);
}

void SetRegisterWindowPhysical(PUCHAR base, ULONG64 physical)
{
    WindowTable& table = Windows();
    std::unique_lock<std::shared_mutex> lk(table.mu);
    auto it = table.windows.find(reinterpret_cast<uintptr_t>(base));
    if (it == table.windows.end() || it->second.parent != 0)
        BugCheck(kPlatformMisuse, "SetRegisterWindowPhysical of %p, which is no mapped window",
                 static_cast<void*>(base));
    it->second.physical = physical;
}

namespace {

// A new reservation showing [offset, offset + length) of the device window at `parent`.
PUCHAR MapAliasLocked(WindowTable& table, uintptr_t parent, const RegisterWindow& device, ULONG offset,
                      size_t length)
{
    size_t reserved = (length + PageSize() - 1) / PageSize() * PageSize();
    void* base = mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    RegisterWindow alias{length, reserved, device.handler, offset, parent, 0};
    table.windows[reinterpret_cast<uintptr_t>(base)] = alias;
    PublishRangesLocked(table);
    table.epoch.fetch_add(1, std::memory_order_release);
    return static_cast<PUCHAR>(base);
}

}  // namespace

PUCHAR MapRegisterPhysical(ULONG64 physical, size_t length)
{
    if (length == 0) return nullptr;
    WindowTable& table = Windows();
    std::unique_lock<std::shared_mutex> lk(table.mu);
    for (auto& [base, w] : table.windows) {
        if (w.parent != 0 || w.physical == 0 || physical < w.physical) continue;
        const ULONG64 offset = physical - w.physical;
        if (offset >= w.length || w.length - offset < length) continue;
        return MapAliasLocked(table, base, w, static_cast<ULONG>(offset), length);
    }
    return nullptr;
}

PUCHAR MapRegisterView(const volatile void* address, size_t length)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    WindowTable& table = Windows();
    std::unique_lock<std::shared_mutex> lk(table.mu);
    auto it = table.windows.upper_bound(a);
    if (it == table.windows.begin()) return nullptr;
    --it;
    const RegisterWindow& w = it->second;
    if (a - it->first >= w.length || w.length - (a - it->first) < length || w.handler == nullptr) return nullptr;
    const uintptr_t device_base = w.parent != 0 ? w.parent : it->first;
    auto device = table.windows.find(device_base);
    if (device == table.windows.end()) return nullptr;
    return MapAliasLocked(table, device_base, device->second, static_cast<ULONG>(a - it->first) + w.offset, length);
}

bool UnmapRegisterView(PUCHAR base)
{
    WindowTable& table = Windows();
    size_t reserved = 0;
    {
        std::unique_lock<std::shared_mutex> lk(table.mu);
        auto it = table.windows.find(reinterpret_cast<uintptr_t>(base));
        if (it == table.windows.end() || it->second.parent == 0) return false;
        reserved = it->second.reserved;
        table.windows.erase(it);
        PublishRangesLocked(table);
        table.epoch.fetch_add(1, std::memory_order_release);
    }
    munmap(base, reserved);
    return true;
}

size_t RegisterViewLength(const volatile void* base)
{
    WindowTable& table = Windows();
    std::shared_lock<std::shared_mutex> lk(table.mu);
    auto it = table.windows.find(reinterpret_cast<uintptr_t>(base));
    return it == table.windows.end() || it->second.parent == 0 ? 0 : it->second.length;
}

bool IsRegisterAddress(const volatile void* address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    WindowTable& table = Windows();
    const WindowRanges& r = table.ranges;
    for (;;) {
        const uint64_t sequence = r.sequence.load(std::memory_order_acquire);
        const size_t count = r.count.load(std::memory_order_acquire);
        // A writer between its two bumps, or too many windows: the map answers.
        if (sequence % 2 != 0 || count > WindowRanges::kCapacity) break;
        bool inside = false;
        // Windows do not overlap, so the first base and the last end bound them all: most
        // addresses asked about are ordinary memory outside that span.
        if (count > 0 && a >= r.ranges[0].base.load(std::memory_order_acquire) &&
            a < r.ranges[count - 1].end.load(std::memory_order_acquire)) {
            // The last range whose base is at or below the address.
            size_t low = 0;
            size_t high = count;
            while (low < high) {
                const size_t mid = low + (high - low) / 2;
                if (r.ranges[mid].base.load(std::memory_order_acquire) <= a)
                    low = mid + 1;
                else
                    high = mid;
            }
            // (A read torn by a writer can leave no such range; the sequence check below
            // then throws the answer away.)
            if (low > 0) {
                const uintptr_t base = r.ranges[low - 1].base.load(std::memory_order_acquire);
                inside = a - base < r.ranges[low - 1].end.load(std::memory_order_acquire) - base;
            }
        }
        if (r.sequence.load(std::memory_order_relaxed) == sequence) return inside;
    }
    std::shared_lock<std::shared_mutex> lk(table.mu);
    auto it = table.windows.upper_bound(a);
    if (it == table.windows.begin()) return false;
    --it;
    return a - it->first < it->second.length;
}

}  // namespace g7

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register)
{
    return static_cast<UCHAR>(Read(Register, 1, "READ_REGISTER_UCHAR"));
}
USHORT READ_REGISTER_USHORT(volatile USHORT* Register)
{
    return static_cast<USHORT>(Read(Register, 2, "READ_REGISTER_USHORT"));
}
ULONG READ_REGISTER_ULONG(volatile ULONG* Register)
{
    return static_cast<ULONG>(Read(Register, 4, "READ_REGISTER_ULONG"));
}
ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register) { return Read(Register, 8, "READ_REGISTER_ULONG64"); }

void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { Write(Register, Value, 1, "WRITE_REGISTER_UCHAR"); }
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value)
{
    Write(Register, Value, 2, "WRITE_REGISTER_USHORT");
}
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { Write(Register, Value, 4, "WRITE_REGISTER_ULONG"); }
void WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value)
{
    Write(Register, Value, 8, "WRITE_REGISTER_ULONG64");
}
