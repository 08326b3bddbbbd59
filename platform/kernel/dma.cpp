// DMA adapters and the bus-address space their devices see. Bus addresses live above
// the host's user address range (bit 48 and up), so they never equal a host address:
// a driver that hands the device a virtual address instead of a bus address is
// caught when the device translates it.
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <mutex>
#include <set>

#include "core.h"
#include "g7/faults.h"
#include "g7/hw.h"

using namespace g7;

namespace {

constexpr ULONG kDmaAdapterMagic = 0x414d4447;  // "GDMA"
constexpr ULONG64 kBusBase = 0x000f000000000000ull;
constexpr ULONG64 kLowBusBase = 0x00000000c0000000ull;  // for buffers with a maximum address
constexpr ULONG64 kBusPage = 0x1000;
constexpr size_t kMisalignment = 8;

enum class RegistrationKind { CommonBuffer, Mapping };

struct Registration {
    RegistrationKind kind;
    void* va;           // what the driver sees
    void* block;        // the host allocation behind a common buffer
    size_t length;
    bool cache_enabled;
};

struct DmaAdapterObject {
    DMA_ADAPTER adapter{};  // first: a PDMA_ADAPTER is the object's address
    DMA_OPERATIONS operations{};
    ULONG magic = kDmaAdapterMagic;
    MachineState* machine = nullptr;
    DmaAdapterOptions options;
    bool put = false;  // the driver or device let it go; kept while buffers remain
    ULONG last_node = MM_ANY_NODE_OK;
    std::mutex mu;
    std::map<ULONG64, Registration> registrations;  // by bus address
    // Nodes of ended mappings, reused by the next ones: a transmit path maps and
    // unmaps every frame, and the model of it should not allocate for that.
    std::vector<std::map<ULONG64, Registration>::node_type> spare_nodes;
};

struct DmaBook {
    std::mutex mu;
    std::set<DmaAdapterObject*> adapters;
    ULONG64 next_bus = kBusBase;
    ULONG64 next_low_bus = kLowBusBase;
};

DmaBook& Book()
{
    static auto* book = new DmaBook();
    return *book;
}

DmaAdapterObject* Object(PDMA_ADAPTER adapter, const char* call)
{
    auto* o = reinterpret_cast<DmaAdapterObject*>(adapter);
    if (o == nullptr || o->magic != kDmaAdapterMagic)
        BugCheck(kDriverVerifierDetectedViolation, "%s with %p, which is no DMA adapter", call,
                 static_cast<void*>(adapter));
    return o;
}

// A fresh bus range of `length` bytes followed by an unused page, so that two
// buffers are never adjacent in bus space. 0 when it cannot end at or below `limit`.
ULONG64 TakeBusRange(size_t length, ULONG64 limit)
{
    ULONG64 span = (length + kBusPage - 1) / kBusPage * kBusPage + kBusPage;
    DmaBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    ULONG64& cursor = limit < kBusBase ? book.next_low_bus : book.next_bus;
    if (cursor + length - 1 > limit) return 0;
    ULONG64 bus = cursor;
    cursor += span;
    return bus;
}

void ReleaseRegistration(const Registration& r)
{
    if (r.kind == RegistrationKind::CommonBuffer) free(r.block);
}

void Destroy(DmaAdapterObject* o)
{
    {
        DmaBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        book.adapters.erase(o);
    }
    for (auto& [bus, r] : o->registrations) ReleaseRegistration(r);
    o->magic = 0;
    delete o;
}

void PutAdapter(PDMA_ADAPTER DmaAdapter)
{
    DmaAdapterObject* o = Object(DmaAdapter, "PutDmaAdapter");
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lk(o->mu);
        if (o->put)
            BugCheck(kDriverVerifierDetectedViolation, "DMA adapter %p put twice", static_cast<void*>(DmaAdapter));
        o->put = true;
        destroy = o->registrations.empty() || o->machine == nullptr;
    }
    // An adapter put with common buffers outstanding stays until the machine's
    // shutdown names the buffers.
    if (destroy) Destroy(o);
}

PVOID Allocate(DmaAdapterObject* o, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled,
               ULONG64 limit)
{
    if (Length == 0 || LogicalAddress == nullptr) return nullptr;
    size_t offset = o->options.misalign_common_buffers ? kMisalignment : 0;
    size_t bytes = (Length + offset + kBusPage - 1) / kBusPage * kBusPage;
    void* block = aligned_alloc(kBusPage, bytes);
    if (block == nullptr) return nullptr;
    ULONG64 bus = TakeBusRange(Length + offset, limit);
    if (bus == 0) {
        free(block);
        return nullptr;
    }
    memset(block, 0, bytes);
    void* va = static_cast<uint8_t*>(block) + offset;
    bus += offset;
    {
        std::lock_guard<std::mutex> lk(o->mu);
        o->registrations[bus] = Registration{RegistrationKind::CommonBuffer, va, block, Length, CacheEnabled != FALSE};
    }
    LogicalAddress->QuadPart = static_cast<LONGLONG>(bus);
    return va;
}

PVOID AllocateCommonBufferImpl(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                               BOOLEAN CacheEnabled)
{
    DmaAdapterObject* o = Object(DmaAdapter, "AllocateCommonBuffer");
    CheckIrqlAtMost(PASSIVE_LEVEL, "AllocateCommonBuffer");
    if (ShouldFail("AllocateCommonBuffer")) return nullptr;
    return Allocate(o, Length, LogicalAddress, CacheEnabled, MAXULONG64);
}

PVOID AllocateCommonBufferExImpl(PDMA_ADAPTER DmaAdapter, PPHYSICAL_ADDRESS MaximumAddress, ULONG Length,
                                 PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled,
                                 NODE_REQUIREMENT PreferredNode)
{
    DmaAdapterObject* o = Object(DmaAdapter, "AllocateCommonBufferEx");
    CheckIrqlAtMost(PASSIVE_LEVEL, "AllocateCommonBufferEx");
    {
        std::lock_guard<std::mutex> lk(o->mu);
        o->last_node = PreferredNode;
    }
    if (o->options.fail_ex_only || ShouldFail("AllocateCommonBufferEx")) return nullptr;
    ULONG64 limit = MaximumAddress != nullptr ? static_cast<ULONG64>(MaximumAddress->QuadPart) : MAXULONG64;
    return Allocate(o, Length, LogicalAddress, CacheEnabled, limit);
}

void FreeCommonBufferImpl(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                          PVOID VirtualAddress, BOOLEAN CacheEnabled)
{
    DmaAdapterObject* o = Object(DmaAdapter, "FreeCommonBuffer");
    CheckIrqlAtMost(PASSIVE_LEVEL, "FreeCommonBuffer");
    auto bus = static_cast<ULONG64>(LogicalAddress.QuadPart);
    Registration r;
    {
        std::lock_guard<std::mutex> lk(o->mu);
        auto it = o->registrations.find(bus);
        if (it == o->registrations.end() || it->second.kind != RegistrationKind::CommonBuffer)
            BugCheck(kDriverVerifierDetectedViolation,
                     "FreeCommonBuffer of bus address %#llx, which is no common buffer of DMA adapter %p",
                     static_cast<unsigned long long>(bus), static_cast<void*>(DmaAdapter));
        if (it->second.va != VirtualAddress || it->second.length != Length ||
            it->second.cache_enabled != (CacheEnabled != FALSE))
            BugCheck(kDriverVerifierDetectedViolation,
                     "FreeCommonBuffer of bus address %#llx with va %p, %lu bytes, cache %d; it was allocated as va "
                     "%p, %zu bytes, cache %d",
                     static_cast<unsigned long long>(bus), VirtualAddress, static_cast<unsigned long>(Length),
                     CacheEnabled, it->second.va, it->second.length, it->second.cache_enabled ? 1 : 0);
        r = it->second;
        o->registrations.erase(it);
    }
    ReleaseRegistration(r);
}

ULONG GetDmaAlignmentImpl(PDMA_ADAPTER DmaAdapter)
{
    Object(DmaAdapter, "GetDmaAlignment");
    return 1;
}

std::vector<VerifierFinding> CommonBuffersLeft(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    DmaBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    for (DmaAdapterObject* o : book.adapters) {
        if (o->machine != &m) continue;
        std::lock_guard<std::mutex> olk(o->mu);
        for (auto& [bus, r] : o->registrations) {
            char text[200];
            snprintf(text, sizeof(text), "%s of %zu bytes at bus address %#llx (va %p) of DMA adapter %p never freed",
                     r.kind == RegistrationKind::CommonBuffer ? "common buffer" : "DMA mapping", r.length,
                     static_cast<unsigned long long>(bus), r.va, static_cast<void*>(o));
            findings.push_back({"dma", text});
        }
    }
    return findings;
}

void ForgetAdapters(MachineState& m)
{
    std::vector<DmaAdapterObject*> gone;
    {
        DmaBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        for (DmaAdapterObject* o : book.adapters)
            if (o->machine == &m) gone.push_back(o);
    }
    for (DmaAdapterObject* o : gone) {
        bool destroy = false;
        {
            std::lock_guard<std::mutex> lk(o->mu);
            for (auto& [bus, r] : o->registrations) ReleaseRegistration(r);
            o->registrations.clear();
            o->machine = nullptr;
            destroy = o->put;
        }
        // A live adapter outlasts its machine until its owner frees it.
        if (destroy) Destroy(o);
    }
}

struct RegisterHooks {
    RegisterHooks()
    {
        RegisterShutdownCheck(CommonBuffersLeft);
        RegisterMachineGoneHook(ForgetAdapters);
    }
} register_hooks;

DmaAdapterObject* NewAdapter(MachineState& m, const DmaAdapterOptions& options)
{
    auto* o = new DmaAdapterObject();
    o->machine = &m;
    o->options = options;
    o->adapter.Version = static_cast<USHORT>(options.version);
    o->adapter.Size = sizeof(DMA_ADAPTER);
    o->adapter.DmaOperations = &o->operations;
    o->operations.Size = options.version >= 3 ? sizeof(DMA_OPERATIONS)
                                              : static_cast<ULONG>(offsetof(DMA_OPERATIONS, GetDmaAdapterInfo));
    o->operations.PutDmaAdapter = PutAdapter;
    o->operations.AllocateCommonBuffer = AllocateCommonBufferImpl;
    o->operations.FreeCommonBuffer = FreeCommonBufferImpl;
    o->operations.GetDmaAlignment = GetDmaAlignmentImpl;
    if (options.version >= 3) o->operations.AllocateCommonBufferEx = AllocateCommonBufferExImpl;
    DmaBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.adapters.insert(o);
    return o;
}

}  // namespace

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDmaAdapter");
    if (PhysicalDeviceObject == nullptr || DeviceDescription == nullptr || NumberOfMapRegisters == nullptr)
        return nullptr;
    if (DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION3) return nullptr;
    if (ShouldFail("IoGetDmaAdapter")) return nullptr;
    DmaAdapterOptions options;
    options.version = DeviceDescription->Version >= DEVICE_DESCRIPTION_VERSION3 ? 3 : 2;
    DmaAdapterObject* o = NewAdapter(CurrentState(), options);
    ULONG pages = DeviceDescription->MaximumLength / static_cast<ULONG>(kBusPage) + 1;
    *NumberOfMapRegisters = pages < 256 ? pages : 256;
    return &o->adapter;
}

namespace g7 {

PDMA_ADAPTER CreateDmaAdapter(Machine& machine, const DmaAdapterOptions& options)
{
    return &NewAdapter(machine.state(), options)->adapter;
}

void FreeDmaAdapter(PDMA_ADAPTER adapter)
{
    if (adapter == nullptr) return;
    PutAdapter(adapter);
}

void* TranslateBusAddress(PDMA_ADAPTER adapter, ULONG64 bus, size_t length)
{
    DmaAdapterObject* o = Object(adapter, "TranslateBusAddress");
    if (length == 0) length = 1;
    if (bus + length < bus) return nullptr;
    std::lock_guard<std::mutex> lk(o->mu);
    auto it = o->registrations.upper_bound(bus);
    if (it == o->registrations.begin()) return nullptr;
    --it;
    ULONG64 start = it->first;
    if (bus - start >= it->second.length || it->second.length - (bus - start) < length) return nullptr;
    return static_cast<uint8_t*>(it->second.va) + (bus - start);
}

size_t DmaRegistrationCount(PDMA_ADAPTER adapter)
{
    DmaAdapterObject* o = Object(adapter, "DmaRegistrationCount");
    std::lock_guard<std::mutex> lk(o->mu);
    return o->registrations.size();
}

ULONG64 MapDmaRange(PDMA_ADAPTER adapter, void* va, size_t length)
{
    DmaAdapterObject* o = Object(adapter, "MapDmaRange");
    if (va == nullptr || length == 0) BugCheck(kPlatformMisuse, "MapDmaRange needs an address and a length");
    // Keep the page offset, as an IOMMU mapping does.
    size_t offset = reinterpret_cast<uintptr_t>(va) % kBusPage;
    ULONG64 bus = TakeBusRange(length + offset, MAXULONG64) + offset;
    std::lock_guard<std::mutex> lk(o->mu);
    const Registration mapping{RegistrationKind::Mapping, va, nullptr, length, true};
    if (o->spare_nodes.empty()) {
        o->registrations[bus] = mapping;
    } else {
        auto node = std::move(o->spare_nodes.back());
        o->spare_nodes.pop_back();
        node.key() = bus;
        node.mapped() = mapping;
        o->registrations.insert(std::move(node));
    }
    return bus;
}

void UnmapDmaRange(PDMA_ADAPTER adapter, ULONG64 bus)
{
    DmaAdapterObject* o = Object(adapter, "UnmapDmaRange");
    std::lock_guard<std::mutex> lk(o->mu);
    auto it = o->registrations.find(bus);
    if (it == o->registrations.end() || it->second.kind != RegistrationKind::Mapping)
        BugCheck(kDriverVerifierDetectedViolation, "unmapping bus address %#llx, which no mapping of DMA adapter %p has",
                 static_cast<unsigned long long>(bus), static_cast<void*>(adapter));
    o->spare_nodes.push_back(o->registrations.extract(it));
}

ULONG LastPreferredNode(PDMA_ADAPTER adapter)
{
    DmaAdapterObject* o = Object(adapter, "LastPreferredNode");
    std::lock_guard<std::mutex> lk(o->mu);
    return o->last_node;
}

}  // namespace g7
