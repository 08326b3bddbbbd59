// DMA adapters and the bus-address space their devices see. Bus addresses live above
// the host's user address range (bit 48 and up), so they never equal a host address:
// a driver that hands the device a virtual address instead of a bus address is
// caught when the device translates it.
//
// Two kinds of registration, kept apart for speed. Common buffers (rings, status
// pages; made and freed at set-up and teardown) sit in a map by bus address; a
// translation remembers its last hits per thread, valid while the adapter has freed
// no buffer since. Mappings (a frame's pages, made and ended per frame) live in a
// table of slots like an IOMMU's page table: the bus address names the slot and the
// slot's generation, so a translation reads the slot without a lock, and an address
// kept after its mapping ended names a generation the slot no longer has. Free slots
// wait in per-processor caches for the next mapping.
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core.h"
#include "process_internal.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/pool.h"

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

// Mapping bus addresses: bit 52, then the slot's generation (20 bits), the slot (16
// bits) and the offset within the slot's 64 KiB (the mapped range keeps its page
// offset). A mapping fills at most kSlotUse bytes of its slot, so two mappings are
// never adjacent in bus space.
constexpr ULONG64 kMapBase = 1ull << 52;
constexpr ULONG64 kMapBaseMask = ~((1ull << 52) - 1);
constexpr int kSlotShift = 16;
constexpr int kGenerationShift = 32;
constexpr ULONG64 kGenerationMask = (1ull << 20) - 1;
constexpr ULONG kSlotBytes = 1u << kSlotShift;
constexpr ULONG kSlotUse = kSlotBytes - 0x1000;
constexpr ULONG kSlotsPerChunk = 256;
constexpr ULONG kSlotChunks = 256;  // 65536 slots
constexpr ULONG kSlotCaches = 64;   // per processor (index modulo)
constexpr size_t kSlotCacheMost = 512;
constexpr size_t kSlotBatch = 128;  // slots a processor's empty cache takes from the spares at once

// One mapping slot. `tag` is the generation shifted left by one, plus 1 while mapped;
// the other fields are written before the tag that publishes them.
struct MapSlot {
    std::atomic<ULONG64> tag{0};
    std::atomic<uint8_t*> va{nullptr};
    std::atomic<ULONG> length{0};
};

struct alignas(64) SlotCache {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::vector<ULONG> free;
};

struct DmaAdapterObject {
    DMA_ADAPTER adapter{};  // first: a PDMA_ADAPTER is the object's address
    DMA_OPERATIONS operations{};
    ULONG magic = kDmaAdapterMagic;
    uint64_t id = 0;  // never reused, unlike the object's address
    MachineState* machine = nullptr;
    DmaAdapterOptions options;
    bool put = false;  // the driver or device let it go; kept while buffers remain
    ULONG last_node = MM_ANY_NODE_OK;
    std::shared_mutex mu;
    std::map<ULONG64, Registration> registrations;  // by bus address: common buffers, large mappings
    // Bumped whenever a registration ends: translations remembered before are void.
    std::atomic<uint64_t> epoch{0};

    std::atomic<MapSlot*> slot_chunks[kSlotChunks] = {};
    std::atomic<ULONG> slots_made{0};
    std::atomic<size_t> live_mappings{0};
    std::vector<ULONG> spare_slots;  // beyond the caches; under `mu`
    SlotCache slot_caches[kSlotCaches];
};

std::atomic<uint64_t> g_next_adapter_id{1};

MapSlot* SlotAt(DmaAdapterObject* o, ULONG slot)
{
    MapSlot* chunk = o->slot_chunks[slot / kSlotsPerChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + slot % kSlotsPerChunk;
}

// A translation remembered by one thread: valid while its adapter's epoch stands.
struct RememberedTranslation {
    uint64_t adapter_id = 0;
    uint64_t epoch = 0;
    ULONG64 start = 0;
    size_t length = 0;
    uint8_t* va = nullptr;
};
// A ring of 64 KiB, the buffers beside it, and a receive queue's free list of a thousand
// buffers the adapter writes into one after the other, each on a page of its own.
constexpr size_t kRemembered = 1024;
thread_local RememberedTranslation t_remembered[kRemembered] __attribute__((tls_model("initial-exec")));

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

// A common buffer's host block: whole pages of shared memory, so that a driver can map
// the buffer into a process as a second view of the same pages (process.cpp).
void* AllocateBlock(size_t bytes)
{
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void ReleaseRegistration(const Registration& r)
{
    if (r.kind != RegistrationKind::CommonBuffer) return;
    const size_t offset = static_cast<size_t>(static_cast<uint8_t*>(r.va) - static_cast<uint8_t*>(r.block));
    munmap(r.block, (r.length + offset + kBusPage - 1) / kBusPage * kBusPage);
}

void Destroy(DmaAdapterObject* o)
{
    {
        DmaBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        book.adapters.erase(o);
    }
    for (auto& [bus, r] : o->registrations) ReleaseRegistration(r);
    for (auto& chunk : o->slot_chunks) delete[] chunk.load();
    o->magic = 0;
    delete o;
}

void PutAdapter(PDMA_ADAPTER DmaAdapter)
{
    DmaAdapterObject* o = Object(DmaAdapter, "PutDmaAdapter");
    bool destroy = false;
    {
        std::lock_guard<std::shared_mutex> lk(o->mu);
        if (o->put)
            BugCheck(kDriverVerifierDetectedViolation, "DMA adapter %p put twice", static_cast<void*>(DmaAdapter));
        o->put = true;
        destroy = (o->registrations.empty() && o->live_mappings.load() == 0) || o->machine == nullptr;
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
    void* block = AllocateBlock(bytes);
    if (block == nullptr) return nullptr;
    ULONG64 bus = TakeBusRange(Length + offset, limit);
    if (bus == 0) {
        munmap(block, bytes);
        return nullptr;
    }
    void* va = static_cast<uint8_t*>(block) + offset;
    bus += offset;
    {
        std::lock_guard<std::shared_mutex> lk(o->mu);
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
        std::lock_guard<std::shared_mutex> lk(o->mu);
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
    // A view in a process keeps the shared pages here; on Windows the process would keep
    // access to pages given back to the system.
    ULONG process_id = 0;
    void* user = nullptr;
    if (VirtualAddress != nullptr && FindUserViewOfSystemRange(VirtualAddress, Length, &process_id, &user))
        BugCheck(kDriverVerifierDetectedViolation,
                 "FreeCommonBuffer of bus address %#llx (va %p, %lu bytes): process %u still maps it at %p",
                 static_cast<unsigned long long>(bus), VirtualAddress, static_cast<unsigned long>(Length), process_id,
                 user);
    Registration r;
    {
        std::lock_guard<std::shared_mutex> lk(o->mu);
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
        o->epoch.fetch_add(1, std::memory_order_release);
    }
    ReleaseRegistration(r);
}

// 'LGSH' shows as "HSGL": the lists GetScatterGatherList builds.
constexpr ULONG kSgListTag = 'LGSH';
// The mark in a list's Reserved field of one built in its caller's buffer, which
// PutScatterGatherList leaves to the caller.
constexpr ULONG_PTR kListInCallersBuffer = 0x4c47534255494c54ull;

// Calls Run(va, length) for each page run of Length bytes of the MDL chain from
// CurrentVa; false when the chain does not hold them.
template <typename F>
bool ForEachMdlPageRun(PMDL Mdl, PVOID CurrentVa, ULONG Length, F Run)
{
    PMDL mdl = Mdl;
    auto* start = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
    auto* va = static_cast<PUCHAR>(CurrentVa);
    if (va < start || va > start + MmGetMdlByteCount(mdl)) return false;
    ULONG left = Length;
    while (left != 0) {
        auto* end = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl)) + MmGetMdlByteCount(mdl);
        if (va == end) {
            mdl = mdl->Next;
            if (mdl == nullptr) return false;
            va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
            continue;
        }
        const uintptr_t page_left = kBusPage - reinterpret_cast<uintptr_t>(va) % kBusPage;
        ULONG run = static_cast<ULONG>(end - va);
        if (run > page_left) run = static_cast<ULONG>(page_left);
        if (run > left) run = left;
        Run(va, run);
        va += run;
        left -= run;
    }
    return true;
}

// Maps each page run of Length bytes of the MDL chain from CurrentVa into the elements of
// `list`, which has room for them (ForEachMdlPageRun counted them).
void FillList(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa, ULONG Length, PSCATTER_GATHER_LIST list,
              ULONG elements)
{
    list->NumberOfElements = elements;
    ULONG i = 0;
    ForEachMdlPageRun(Mdl, CurrentVa, Length, [&](PUCHAR va, ULONG run) {
        SCATTER_GATHER_ELEMENT& e = list->Elements[i++];
        e.Address.QuadPart = static_cast<LONGLONG>(MapDmaRange(DmaAdapter, va, run));
        e.Length = run;
        e.Reserved = 0;
    });
}

NTSTATUS GetScatterGatherListImpl(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl, PVOID CurrentVa,
                                  ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine, PVOID Context,
                                  BOOLEAN WriteToDevice)
{
    UNREFERENCED_PARAMETER(WriteToDevice);
    (void)Object(DmaAdapter, "GetScatterGatherList");
    if (CurrentThread()->irql != DISPATCH_LEVEL)
        BugCheck(kIrqlNotGreaterOrEqual, "GetScatterGatherList at IRQL %u; it runs at DISPATCH_LEVEL",
                 CurrentThread()->irql);
    if (Mdl == nullptr || ExecutionRoutine == nullptr || Length == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (ShouldFail("GetScatterGatherList", &status)) return status;
    ULONG elements = 0;
    if (!ForEachMdlPageRun(Mdl, CurrentVa, Length, [&](PUCHAR, ULONG) { elements++; }))
        return STATUS_INVALID_PARAMETER;
    const SIZE_T bytes = offsetof(SCATTER_GATHER_LIST, Elements) + sizeof(SCATTER_GATHER_ELEMENT) * elements;
    auto* list = static_cast<PSCATTER_GATHER_LIST>(PoolAllocate(false, bytes, kSgListTag, true, nullptr, nullptr));
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    FillList(DmaAdapter, Mdl, CurrentVa, Length, list, elements);
    ExecutionRoutine(DeviceObject, nullptr, list, Context);
    return STATUS_SUCCESS;
}

void PutScatterGatherListImpl(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather, BOOLEAN WriteToDevice)
{
    UNREFERENCED_PARAMETER(WriteToDevice);
    (void)Object(DmaAdapter, "PutScatterGatherList");
    if (CurrentThread()->irql != DISPATCH_LEVEL)
        BugCheck(kIrqlNotGreaterOrEqual, "PutScatterGatherList at IRQL %u; it runs at DISPATCH_LEVEL",
                 CurrentThread()->irql);
    for (ULONG i = 0; i < ScatterGather->NumberOfElements; i++)
        UnmapDmaRange(DmaAdapter, static_cast<ULONG64>(ScatterGather->Elements[i].Address.QuadPart));
    if (ScatterGather->Reserved != kListInCallersBuffer) PoolFree(ScatterGather, kSgListTag, nullptr);
}

// The bytes of a list of `elements` elements; 0 past what a ULONG counts.
ULONG ListBytes(ULONG64 elements)
{
    const ULONG64 bytes = offsetof(SCATTER_GATHER_LIST, Elements) + sizeof(SCATTER_GATHER_ELEMENT) * elements;
    return bytes > MAXULONG ? 0 : static_cast<ULONG>(bytes);
}

NTSTATUS CalculateScatterGatherListImpl(PDMA_ADAPTER DmaAdapter, PMDL Mdl, PVOID CurrentVa, ULONG Length,
                                        PULONG ScatterGatherListSize, PULONG NumberOfMapRegisters)
{
    (void)Object(DmaAdapter, "CalculateScatterGatherList");
    CheckIrqlAtMost(DISPATCH_LEVEL, "CalculateScatterGatherList");
    if (ScatterGatherListSize == nullptr || Length == 0) return STATUS_INVALID_PARAMETER;
    ULONG64 elements = 0;
    if (Mdl == nullptr) {
        // Each page the range spans may be a run of its own.
        elements = (reinterpret_cast<uintptr_t>(CurrentVa) % kBusPage + Length + kBusPage - 1) / kBusPage;
    } else if (!ForEachMdlPageRun(Mdl, CurrentVa, Length, [&](PUCHAR, ULONG) { elements++; })) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG bytes = ListBytes(elements);
    if (bytes == 0) return STATUS_INSUFFICIENT_RESOURCES;
    *ScatterGatherListSize = bytes;
    if (NumberOfMapRegisters != nullptr) *NumberOfMapRegisters = static_cast<ULONG>(elements);
    return STATUS_SUCCESS;
}

NTSTATUS BuildScatterGatherListImpl(PDMA_ADAPTER DmaAdapter, PDEVICE_OBJECT DeviceObject, PMDL Mdl, PVOID CurrentVa,
                                    ULONG Length, PDRIVER_LIST_CONTROL ExecutionRoutine, PVOID Context,
                                    BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer, ULONG ScatterGatherLength)
{
    UNREFERENCED_PARAMETER(WriteToDevice);
    (void)Object(DmaAdapter, "BuildScatterGatherList");
    if (CurrentThread()->irql != DISPATCH_LEVEL)
        BugCheck(kIrqlNotGreaterOrEqual, "BuildScatterGatherList at IRQL %u; it runs at DISPATCH_LEVEL",
                 CurrentThread()->irql);
    if (Mdl == nullptr || ExecutionRoutine == nullptr || Length == 0 || ScatterGatherBuffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (reinterpret_cast<uintptr_t>(ScatterGatherBuffer) % alignof(SCATTER_GATHER_LIST) != 0)
        BugCheck(kDriverVerifierDetectedViolation,
                 "BuildScatterGatherList into %p, which is not aligned for a scatter/gather list",
                 ScatterGatherBuffer);
    NTSTATUS status;
    if (ShouldFail("BuildScatterGatherList", &status)) return status;
    ULONG elements = 0;
    if (!ForEachMdlPageRun(Mdl, CurrentVa, Length, [&](PUCHAR, ULONG) { elements++; }))
        return STATUS_INVALID_PARAMETER;
    const ULONG bytes = ListBytes(elements);
    if (bytes == 0 || bytes > ScatterGatherLength) return STATUS_BUFFER_TOO_SMALL;
    auto* list = static_cast<PSCATTER_GATHER_LIST>(ScatterGatherBuffer);
    list->Reserved = kListInCallersBuffer;
    FillList(DmaAdapter, Mdl, CurrentVa, Length, list, elements);
    ExecutionRoutine(DeviceObject, nullptr, list, Context);
    return STATUS_SUCCESS;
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
        std::lock_guard<std::shared_mutex> olk(o->mu);
        for (auto& [bus, r] : o->registrations) {
            char text[200];
            snprintf(text, sizeof(text), "%s of %zu bytes at bus address %#llx (va %p) of DMA adapter %p never freed",
                     r.kind == RegistrationKind::CommonBuffer ? "common buffer" : "DMA mapping", r.length,
                     static_cast<unsigned long long>(bus), r.va, static_cast<void*>(o));
            findings.push_back({"dma", text});
        }
        const ULONG made = o->slots_made.load();
        for (ULONG slot = 0; slot < made; slot++) {
            MapSlot* s = SlotAt(o, slot);
            const ULONG64 tag = s == nullptr ? 0 : s->tag.load();
            if ((tag & 1) == 0) continue;
            const ULONG64 bus = kMapBase | (tag >> 1) << kGenerationShift | ULONG64{slot} << kSlotShift |
                                reinterpret_cast<uintptr_t>(s->va.load()) % kBusPage;
            char text[200];
            snprintf(text, sizeof(text), "DMA mapping of %lu bytes at bus address %#llx (va %p) of DMA adapter %p never freed",
                     static_cast<unsigned long>(s->length.load()), static_cast<unsigned long long>(bus),
                     static_cast<void*>(s->va.load()), static_cast<void*>(o));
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
            std::lock_guard<std::shared_mutex> lk(o->mu);
            for (auto& [bus, r] : o->registrations) ReleaseRegistration(r);
            o->registrations.clear();
            // Mappings name host memory the machine's owners free: the device reaches
            // none of it any more.
            const ULONG made = o->slots_made.load();
            for (ULONG slot = 0; slot < made; slot++) {
                MapSlot* ms = SlotAt(o, slot);
                if (ms == nullptr) continue;
                const ULONG64 tag = ms->tag.load();
                if ((tag & 1) == 0) continue;
                ms->tag.store(tag & ~1ull, std::memory_order_release);
                o->live_mappings.fetch_sub(1);
                o->spare_slots.push_back(slot);
            }
            o->epoch.fetch_add(1, std::memory_order_release);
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
    o->id = g_next_adapter_id.fetch_add(1);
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
    o->operations.GetScatterGatherList = GetScatterGatherListImpl;
    o->operations.PutScatterGatherList = PutScatterGatherListImpl;
    o->operations.CalculateScatterGatherList = CalculateScatterGatherListImpl;
    o->operations.BuildScatterGatherList = BuildScatterGatherListImpl;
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
    if ((bus & kMapBaseMask) == kMapBase) {
        const auto slot = static_cast<ULONG>(bus >> kSlotShift & 0xffff);
        const ULONG64 generation = bus >> kGenerationShift & kGenerationMask;
        const auto offset = static_cast<ULONG>(bus & (kSlotBytes - 1));
        MapSlot* s = slot < o->slots_made.load(std::memory_order_acquire) ? SlotAt(o, slot) : nullptr;
        if (s == nullptr) return nullptr;
        const ULONG64 live = generation << 1 | 1;
        if (s->tag.load(std::memory_order_acquire) != live) return nullptr;
        // Acquire loads keep the second look at the tag after them.
        uint8_t* va = s->va.load(std::memory_order_acquire);
        const ULONG mapped = s->length.load(std::memory_order_acquire);
        // Ended (and maybe mapped again) while it was read: the old address is stale.
        if (s->tag.load(std::memory_order_acquire) != live) return nullptr;
        const ULONG start = static_cast<ULONG>(reinterpret_cast<uintptr_t>(va) % kBusPage);
        if (offset < start || offset - start >= mapped || mapped - (offset - start) < length) return nullptr;
        return va + (offset - start);
    }
    const uint64_t epoch = o->epoch.load(std::memory_order_acquire);
    // Remembered by bus page: one look decides (a buffer of several pages may be
    // remembered once per page touched).
    RememberedTranslation& r = t_remembered[(bus / kBusPage) % kRemembered];
    if (r.adapter_id == o->id && r.epoch == epoch && bus - r.start < r.length && r.length - (bus - r.start) >= length)
        return r.va + (bus - r.start);
    std::shared_lock<std::shared_mutex> lk(o->mu);
    auto it = o->registrations.upper_bound(bus);
    if (it == o->registrations.begin()) return nullptr;
    --it;
    ULONG64 start = it->first;
    if (bus - start >= it->second.length || it->second.length - (bus - start) < length) return nullptr;
    r = RememberedTranslation{o->id, epoch, start, it->second.length, static_cast<uint8_t*>(it->second.va)};
    return static_cast<uint8_t*>(it->second.va) + (bus - start);
}

size_t DmaRegistrationCount(PDMA_ADAPTER adapter)
{
    DmaAdapterObject* o = Object(adapter, "DmaRegistrationCount");
    std::shared_lock<std::shared_mutex> lk(o->mu);
    return o->registrations.size() + o->live_mappings.load();
}

namespace {

SlotCache& CacheOfThisProcessor(DmaAdapterObject* o)
{
    _KTHREAD* t = CurrentThreadOrNull();
    return o->slot_caches[(t == nullptr ? 0 : static_cast<ULONG>(t->processor)) % kSlotCaches];
}

void Lock(SlotCache& c)
{
    while (c.busy.test_and_set(std::memory_order_acquire)) YieldProcessor();
}

void Unlock(SlotCache& c) { c.busy.clear(std::memory_order_release); }

// A free slot: from this processor's cache, else a batch from the spares (a processor
// that only maps gets back the slots the completing processors ended), else a new one.
// ~0u when every slot is in use.
ULONG TakeSlot(DmaAdapterObject* o)
{
    SlotCache& c = CacheOfThisProcessor(o);
    Lock(c);
    if (c.free.empty()) {
        Unlock(c);
        std::lock_guard<std::shared_mutex> lk(o->mu);
        if (o->spare_slots.empty()) {
            const ULONG slot = o->slots_made.load(std::memory_order_relaxed);
            if (slot >= kSlotChunks * kSlotsPerChunk) return ~0u;
            if (slot % kSlotsPerChunk == 0)
                o->slot_chunks[slot / kSlotsPerChunk].store(new MapSlot[kSlotsPerChunk], std::memory_order_release);
            o->slots_made.store(slot + 1, std::memory_order_release);
            return slot;
        }
        const ULONG slot = o->spare_slots.back();
        o->spare_slots.pop_back();
        Lock(c);
        if (c.free.capacity() == 0) c.free.reserve(kSlotCacheMost);
        for (size_t n = 0; n < kSlotBatch && !o->spare_slots.empty(); n++) {
            c.free.push_back(o->spare_slots.back());
            o->spare_slots.pop_back();
        }
        Unlock(c);
        return slot;
    }
    const ULONG slot = c.free.back();
    c.free.pop_back();
    Unlock(c);
    return slot;
}

// Gives a slot back to this processor's cache; a full cache hands half of it to the
// spares in one go.
void GiveSlot(DmaAdapterObject* o, ULONG slot)
{
    SlotCache& c = CacheOfThisProcessor(o);
    Lock(c);
    if (c.free.capacity() == 0) c.free.reserve(kSlotCacheMost);
    c.free.push_back(slot);
    if (c.free.size() < kSlotCacheMost) {
        Unlock(c);
        return;
    }
    ULONG moving[kSlotCacheMost / 2];
    for (ULONG& m : moving) {
        m = c.free.back();
        c.free.pop_back();
    }
    Unlock(c);
    std::lock_guard<std::shared_mutex> lk(o->mu);
    o->spare_slots.insert(o->spare_slots.end(), std::begin(moving), std::end(moving));
}

}  // namespace

ULONG64 MapDmaRange(PDMA_ADAPTER adapter, void* va, size_t length)
{
    DmaAdapterObject* o = Object(adapter, "MapDmaRange");
    if (va == nullptr || length == 0) BugCheck(kPlatformMisuse, "MapDmaRange needs an address and a length");
    // Keep the page offset, as an IOMMU mapping does.
    size_t offset = reinterpret_cast<uintptr_t>(va) % kBusPage;
    if (length + offset <= kSlotUse) {
        const ULONG slot = TakeSlot(o);
        if (slot != ~0u) {
            MapSlot* s = SlotAt(o, slot);
            const ULONG64 generation = ((s->tag.load(std::memory_order_relaxed) >> 1) + 1) & kGenerationMask;
            s->va.store(static_cast<uint8_t*>(va), std::memory_order_relaxed);
            s->length.store(static_cast<ULONG>(length), std::memory_order_relaxed);
            s->tag.store(generation << 1 | 1, std::memory_order_release);
            o->live_mappings.fetch_add(1, std::memory_order_relaxed);
            return kMapBase | generation << kGenerationShift | ULONG64{slot} << kSlotShift | offset;
        }
    }
    // Larger than a slot, or every slot taken: a registration like a common buffer's.
    ULONG64 bus = TakeBusRange(length + offset, MAXULONG64) + offset;
    std::lock_guard<std::shared_mutex> lk(o->mu);
    o->registrations[bus] = Registration{RegistrationKind::Mapping, va, nullptr, length, true};
    return bus;
}

void UnmapDmaRange(PDMA_ADAPTER adapter, ULONG64 bus)
{
    DmaAdapterObject* o = Object(adapter, "UnmapDmaRange");
    if ((bus & kMapBaseMask) == kMapBase) {
        const auto slot = static_cast<ULONG>(bus >> kSlotShift & 0xffff);
        const ULONG64 generation = bus >> kGenerationShift & kGenerationMask;
        MapSlot* s = slot < o->slots_made.load(std::memory_order_acquire) ? SlotAt(o, slot) : nullptr;
        ULONG64 live = generation << 1 | 1;
        const bool start_matches =
            s != nullptr && (bus & (kSlotBytes - 1)) == reinterpret_cast<uintptr_t>(s->va.load()) % kBusPage;
        if (s == nullptr || !start_matches ||
            !s->tag.compare_exchange_strong(live, generation << 1, std::memory_order_acq_rel))
            BugCheck(kDriverVerifierDetectedViolation,
                     "unmapping bus address %#llx, which no mapping of DMA adapter %p has",
                     static_cast<unsigned long long>(bus), static_cast<void*>(adapter));
        o->live_mappings.fetch_sub(1, std::memory_order_relaxed);
        GiveSlot(o, slot);
        return;
    }
    std::lock_guard<std::shared_mutex> lk(o->mu);
    auto it = o->registrations.find(bus);
    if (it == o->registrations.end() || it->second.kind != RegistrationKind::Mapping)
        BugCheck(kDriverVerifierDetectedViolation, "unmapping bus address %#llx, which no mapping of DMA adapter %p has",
                 static_cast<unsigned long long>(bus), static_cast<void*>(adapter));
    o->registrations.erase(it);
    o->epoch.fetch_add(1, std::memory_order_release);
}

ULONG LastPreferredNode(PDMA_ADAPTER adapter)
{
    DmaAdapterObject* o = Object(adapter, "LastPreferredNode");
    std::shared_lock<std::shared_mutex> lk(o->mu);
    return o->last_node;
}

}  // namespace g7
