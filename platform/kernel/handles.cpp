// The per-machine handle tables and ZwClose.
#include <cinttypes>
#include <map>

#include "core.h"
#include "g7/faults.h"
#include "g7/handles.h"

namespace g7 {

namespace {

// Kernel handles have the top bit set; the low two bits of a handle are tag bits
// that Windows never hands out set.
constexpr ULONG_PTR kKernelHandleBase = 0xFFFFFFFF80000000ULL;

// One machine's open handles. next only grows, so a closed handle's value is not given out again
// by the same table.
struct HandleTable {
    uint64_t next = 1;
    std::map<ULONG_PTR, std::shared_ptr<HandleObject>> entries;
};

// mu guards the map and the tables in it. Calls into the handle objects themselves are made after
// it is released.
struct HandleBook {
    std::mutex mu;
    std::map<MachineState*, HandleTable> tables;
};

// Built on first use and never destroyed, so it works during static initialization and at exit.
HandleBook& Book()
{
    static auto* book = new HandleBook();
    return *book;
}

std::string HandleText(ULONG_PTR value)
{
    char text[32];
    snprintf(text, sizeof(text), "0x%" PRIxPTR, value);
    return text;
}

// Copies the references under the lock and calls Describe after releasing it, so Describe may use
// handles itself. The copies keep the objects alive if another thread closes them meanwhile. Lines
// come in ascending handle value.
std::vector<std::string> Descriptions(MachineState& m)
{
    std::vector<std::pair<ULONG_PTR, std::shared_ptr<HandleObject>>> open;
    {
        HandleBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.tables.find(&m);
        if (it != book.tables.end()) open.assign(it->second.entries.begin(), it->second.entries.end());
    }
    std::vector<std::string> lines;
    for (auto& [value, object] : open) lines.push_back("handle " + HandleText(value) + ": " + object->Describe());
    return lines;
}

std::vector<VerifierFinding> HandlesLeftOpen(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    for (auto& line : Descriptions(m)) findings.push_back({"handle", line + " left open"});
    return findings;
}

void ForgetHandles(MachineState& m)
{
    // Declared outside the locked block so that its destructor runs after the unlock.
    HandleTable gone;
    {
        HandleBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.tables.find(&m);
        if (it == book.tables.end()) return;
        gone = std::move(it->second);
        book.tables.erase(it);
    }
    // The objects are destroyed here, outside the lock, without Close(): their
    // machine is gone and they were reported.
}

struct RegisterHooks {
    RegisterHooks()
    {
        RegisterShutdownCheck(HandlesLeftOpen);
        RegisterMachineGoneHook(ForgetHandles);
    }
} register_hooks;

}  // namespace

// Takes ownership of the object and creates the machine's table on first use.
HANDLE HandleInsert(std::unique_ptr<HandleObject> object)
{
    MachineState& m = CurrentState();
    HandleBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    HandleTable& table = book.tables[&m];
    // The shift keeps the two tag bits clear: a machine's first handles are 0xFFFFFFFF80000004 and
    // 0xFFFFFFFF80000008.
    ULONG_PTR value = kKernelHandleBase | (table.next++ << 2);
    table.entries.emplace(value, std::shared_ptr<HandleObject>(std::move(object)));
    return reinterpret_cast<HANDLE>(value);
}

// Searches the current machine's table only; the same value may name another object in another
// machine. The returned reference keeps the object alive even if the handle is closed.
std::shared_ptr<HandleObject> HandleReference(HANDLE handle)
{
    MachineState& m = CurrentState();
    HandleBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto table = book.tables.find(&m);
    if (table == book.tables.end()) return nullptr;
    auto it = table->second.entries.find(reinterpret_cast<ULONG_PTR>(handle));
    return it == table->second.entries.end() ? nullptr : it->second;
}

// The reference is dropped before returning, so the pointer is good only while the handle stays
// open.
HandleObject* HandleLookup(HANDLE handle) { return HandleReference(handle).get(); }

NTSTATUS HandleClose(HANDLE handle)
{
    MachineState& m = CurrentState();
    std::shared_ptr<HandleObject> object;
    {
        HandleBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        auto table = book.tables.find(&m);
        if (table == book.tables.end()) return STATUS_INVALID_HANDLE;
        auto it = table->second.entries.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it == table->second.entries.end()) return STATUS_INVALID_HANDLE;
        // Taken out under the lock, so of two racing closes only one finds the entry and calls
        // Close.
        object = std::move(it->second);
        table->second.entries.erase(it);
    }
    object->Close();
    return STATUS_SUCCESS;
}

size_t OpenHandleCount(Machine& machine)
{
    HandleBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.tables.find(&machine.state());
    return it == book.tables.end() ? 0 : it->second.entries.size();
}

std::vector<std::string> OpenHandleDescriptions(Machine& machine) { return Descriptions(machine.state()); }

}  // namespace g7

using namespace g7;

NTSTATUS ZwClose(HANDLE Handle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    NTSTATUS status;
    // An injected failure returns before the close, so the handle stays open.
    if (ShouldFail("ZwClose", &status)) return status;
    return HandleClose(Handle);
}
