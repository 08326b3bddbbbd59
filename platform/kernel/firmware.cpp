// What firmware leaves for the operating system: low physical memory, which drivers
// read through views of \Device\PhysicalMemory, and the system firmware tables of the
// auxiliary kernel library.
#include "g7/firmware.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "aux_klib.h"
#include "core.h"
#include "g7/faults.h"
#include "g7/handles.h"
#include "g7/machine.h"
#include "g7/verifier.h"

namespace g7 {

namespace {

// One machine's firmware state, with mu guarding all of it. An empty low means nothing was written
// yet, and mapping then shows zeros.
struct Firmware {
    std::mutex mu;
    std::vector<uint8_t> low;  // kLowMemorySize bytes once written
    std::map<std::pair<ULONG, ULONG>, std::vector<uint8_t>> tables;
    // Views handed out, by their first byte: copies of the pages they show, which
    // nothing writes while firmware memory stays as firmware left it.
    std::map<const void*, std::unique_ptr<uint8_t[]>> views;
};

// This lock covers only the map of machines; each Firmware has its own.
struct FirmwareBook {
    std::mutex mu;
    std::map<MachineState*, std::shared_ptr<Firmware>> machines;
};

FirmwareBook& Book()
{
    static FirmwareBook book;
    return book;
}

// Creates the state on first use. The caller's shared_ptr keeps it alive after the book's lock is
// released, even if ForgetFirmware drops the book's reference meanwhile.
std::shared_ptr<Firmware> FirmwareOf(MachineState& m)
{
    FirmwareBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& f = book.machines[&m];
    if (f == nullptr) f = std::make_shared<Firmware>();
    return f;
}

void ForgetFirmware(MachineState& m)
{
    // Declared before the lock guard so that it is destroyed after it: the tables and views are
    // freed with the book unlocked.
    std::shared_ptr<Firmware> gone;
    FirmwareBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.machines.find(&m);
    if (it == book.machines.end()) return;
    gone = std::move(it->second);
    book.machines.erase(it);
}

// Reports one finding for each view still in the map, since ZwUnmapViewOfSection is what removes
// them.
std::vector<VerifierFinding> ViewsLeftMapped(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    auto f = FirmwareOf(m);
    std::lock_guard<std::mutex> lk(f->mu);
    for (const auto& [base, copy] : f->views) {
        char text[120];
        snprintf(text, sizeof(text), "view of \\Device\\PhysicalMemory at %p never unmapped", base);
        findings.push_back({"section view", text});
    }
    return findings;
}

struct RegisterHooks {
    RegisterHooks()
    {
        RegisterShutdownCheck(ViewsLeftMapped);
        RegisterMachineGoneHook(ForgetFirmware);
    }
} register_hooks;

// Carries no data. Its type is what ZwMapViewOfSection checks to tell this section from other
// handle objects.
class PhysicalMemorySection : public HandleObject {
public:
    const char* Kind() const override { return "section"; }
    std::string Describe() const override { return "section \\Device\\PhysicalMemory"; }
};

// Shared start of the calls below: check the IRQL, then ask for an injected failure. True means
// the caller returns *status at once, before looking at its arguments.
bool Entry(const char* call, NTSTATUS* status)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    return ShouldFail(call, status);
}

bool IsPhysicalMemoryName(const UNICODE_STRING* name)
{
    static constexpr char16_t kName[] = u"\\Device\\PhysicalMemory";
    constexpr size_t kChars = sizeof(kName) / sizeof(kName[0]) - 1;
    // Length is in bytes and excludes the terminator, so the name's 22 characters must give 44.
    // The name need not be null-terminated.
    if (name == nullptr || name->Buffer == nullptr || name->Length != kChars * sizeof(WCHAR)) return false;
    for (size_t i = 0; i < kChars; i++) {
        char16_t a = name->Buffer[i];
        char16_t b = kName[i];
        // Both sides are folded to upper case, for ASCII letters only, so the match ignores case.
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 0x20);
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 0x20);
        if (a != b) return false;
    }
    return true;
}

}  // namespace

void SetLowMemory(Machine& machine, ULONG64 physical, const std::vector<uint8_t>& bytes)
{
    // Testing physical first keeps the subtraction from wrapping. Sixteen bytes at 0xFFFF0 just
    // fit in the megabyte; seventeen stop the machine.
    if (physical > kLowMemorySize || bytes.size() > kLowMemorySize - physical)
        BugCheck(kPlatformMisuse, "SetLowMemory beyond the first megabyte");
    auto f = FirmwareOf(machine.state());
    std::lock_guard<std::mutex> lk(f->mu);
    // The whole range is allocated at the first write, so bytes never set read as zero. Views
    // already mapped are copies and do not change with later writes.
    if (f->low.empty()) f->low.assign(kLowMemorySize, 0);
    std::memcpy(f->low.data() + physical, bytes.data(), bytes.size());
}

void SetFirmwareTable(Machine& machine, ULONG provider, ULONG id, const std::vector<uint8_t>& bytes)
{
    auto f = FirmwareOf(machine.state());
    std::lock_guard<std::mutex> lk(f->mu);
    // Empty bytes remove the table, so a stored table is never empty.
    // AuxKlibGetSystemFirmwareTable relies on that.
    if (bytes.empty())
        f->tables.erase({provider, id});
    else
        f->tables[{provider, id}] = bytes;
}

}  // namespace g7

using namespace g7;

NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    NTSTATUS status;
    if (Entry("ZwOpenSection", &status)) return status;
    if (SectionHandle == nullptr || ObjectAttributes == nullptr || ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    if (ObjectAttributes->RootDirectory != nullptr || !IsPhysicalMemoryName(ObjectAttributes->ObjectName))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Firmware memory is for reading: a driver gets no writable or executable view.
    if (DesiredAccess & (SECTION_MAP_WRITE | SECTION_MAP_EXECUTE)) return STATUS_ACCESS_DENIED;
    *SectionHandle = HandleInsert(std::make_unique<PhysicalMemorySection>());
    return STATUS_SUCCESS;
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress, ULONG_PTR ZeroBits,
                            SIZE_T CommitSize, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG AllocationType, ULONG Win32Protect)
{
    UNREFERENCED_PARAMETER(ZeroBits);
    UNREFERENCED_PARAMETER(CommitSize);
    UNREFERENCED_PARAMETER(InheritDisposition);
    UNREFERENCED_PARAMETER(AllocationType);
    NTSTATUS status;
    if (Entry("ZwMapViewOfSection", &status)) return status;
    auto holder = HandleReference(SectionHandle);
    if (holder == nullptr) return STATUS_INVALID_HANDLE;
    // A valid handle to some other kind of object gets its own status, distinct from a bad handle.
    if (dynamic_cast<PhysicalMemorySection*>(holder.get()) == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    if (ProcessHandle != NtCurrentProcess() || BaseAddress == nullptr || ViewSize == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The caller must pass in a null base, because the view's address is chosen here.
    if (*BaseAddress != nullptr) return STATUS_CONFLICTING_ADDRESSES;
    if (Win32Protect != PAGE_READONLY) return STATUS_INVALID_PAGE_PROTECTION;
    ULONG64 offset = SectionOffset != nullptr ? static_cast<ULONG64>(SectionOffset->QuadPart) : 0;
    // The view begins at the page holding the offset. A negative offset becomes a huge unsigned
    // value and is turned away by the next test.
    const ULONG64 start = offset & ~static_cast<ULONG64>(PAGE_SIZE - 1);
    if (start >= kLowMemorySize) return STATUS_INVALID_VIEW_SIZE;
    // A size of 0 asks for everything up to the end of low memory. Otherwise the bytes skipped by
    // rounding down are added back: with 4096-byte pages, offset 0xF0010 and size 0x20 give start
    // 0xF0000 and 0x30 bytes, rounded up to 0x1000.
    ULONG64 size = *ViewSize == 0 ? kLowMemorySize - start : *ViewSize + (offset - start);
    size = (size + PAGE_SIZE - 1) & ~static_cast<ULONG64>(PAGE_SIZE - 1);
    if (size > kLowMemorySize - start) return STATUS_INVALID_VIEW_SIZE;
    auto f = FirmwareOf(CurrentState());
    auto copy = std::make_unique<uint8_t[]>(size);
    std::lock_guard<std::mutex> lk(f->mu);
    if (f->low.empty())
        std::memset(copy.get(), 0, size);
    else
        std::memcpy(copy.get(), f->low.data() + start, size);
    *BaseAddress = copy.get();
    *ViewSize = size;
    // Reports the rounded offset, since the base address corresponds to start. In the example
    // above the caller finds its byte 0x10 into the view.
    if (SectionOffset != nullptr) SectionOffset->QuadPart = static_cast<LONGLONG>(start);
    // std::move is only a cast here, and copy gives up its pointer inside the assignment, after
    // the key has been read from it. From then on the map owns the memory.
    f->views[copy.get()] = std::move(copy);
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress)
{
    NTSTATUS status;
    if (Entry("ZwUnmapViewOfSection", &status)) return status;
    if (ProcessHandle != NtCurrentProcess()) return STATUS_INVALID_PARAMETER;
    auto f = FirmwareOf(CurrentState());
    std::lock_guard<std::mutex> lk(f->mu);
    // Only the exact base address matches; one inside the view does not. Erasing frees the copy,
    // so pointers into it die here and a second unmap reports that nothing is mapped.
    return f->views.erase(BaseAddress) != 0 ? STATUS_SUCCESS : STATUS_NOT_MAPPED_VIEW;
}

// Nothing needs setting up, and the table call below does not require this one first.
NTSTATUS AuxKlibInitialize(void) { return STATUS_SUCCESS; }

NTSTATUS AuxKlibGetSystemFirmwareTable(ULONG FirmwareTableProviderSignature, ULONG FirmwareTableID,
                                       PVOID FirmwareTableBuffer, ULONG BufferLength, PULONG ReturnLength)
{
    NTSTATUS status;
    if (Entry("AuxKlibGetSystemFirmwareTable", &status)) return status;
    // A null buffer is accepted with length 0, which is how a caller asks for the size.
    if (FirmwareTableBuffer == nullptr && BufferLength != 0) return STATUS_INVALID_PARAMETER;
    auto f = FirmwareOf(CurrentState());
    std::lock_guard<std::mutex> lk(f->mu);
    auto it = f->tables.find({FirmwareTableProviderSignature, FirmwareTableID});
    if (it == f->tables.end()) return STATUS_NOT_FOUND;
    const ULONG size = static_cast<ULONG>(it->second.size());
    // Set before the length test, so a buffer that is too small still learns the size to allocate.
    // When the table does not exist, ReturnLength is left untouched.
    if (ReturnLength != nullptr) *ReturnLength = size;
    if (BufferLength < size) return STATUS_BUFFER_TOO_SMALL;
    // The buffer cannot be null here: a null one has length 0, and a stored table has at least one
    // byte, so the test above has already returned.
    std::memcpy(FirmwareTableBuffer, it->second.data(), size);
    return STATUS_SUCCESS;
}
