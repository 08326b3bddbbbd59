// Port services a miniport asks for beside its requests: registry values under the
// miniport's service key, contiguous memory on a NUMA node, and the performance
// options. What the miniport leaves of its contiguous blocks and registry buffers when
// its adapter goes is a finding.
//
// Fault points: "StorPortRegistryRead" (FALSE), "StorPortAllocateRegistryBuffer"
// (NULL), "StorPortAllocateContiguousMemorySpecifyCacheNode" (the rule's status, as a
// STOR_STATUS), "StorPortInitializePerfOpts" (STOR_STATUS_NOT_IMPLEMENTED).
#include <cstring>

#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/registry.h"
#include "host.h"

namespace g7 {

namespace {

// Each StorPort call here checks the caller's IRQL, turns the device extension into its adapter
// and then works on that adapter's state. Blocks come from the pool and are entered in the
// adapter's registry_buffers or contiguous table under StorLock; the free calls and
// StorPortRegistryRead accept only pointers found there, and an unknown pointer is a bug check.
// What is still entered at removal is reported, then freed. StorLock is not recursive and the
// adapter lookups may take it themselves, so a lookup must come before the function's own lock.
constexpr ULONG kRegistryBufferTag = 'BRtS';
// Written backwards so that the bytes read "StCM" in memory on a little-endian machine.
// Allocation, free and the removal sweep must all use the same tag for a kind of block.
constexpr ULONG kContiguousTag = 'MCtS';
// What the port offers of the performance options.
constexpr ULONG kSupportedPerfFlags = STOR_PERF_DPC_REDIRECTION | STOR_PERF_CONCURRENT_CHANNELS |
                                      STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO |
                                      STOR_PERF_DPC_REDIRECTION_CURRENT_CPU;

// The miniport's service name: the driver object's name after "\Driver\".
std::string ServiceName(StorportAdapter* a)
{
    const UNICODE_STRING& name = a->driver->driver->DriverName;
    // Length counts bytes, hence the division, and the explicit count means no terminator is
    // needed: "\Driver\foo" has Length 22 and gives 11 characters.
    std::u16string text(name.Buffer != nullptr ? name.Buffer : u"", name.Length / sizeof(WCHAR));
    // The last backslash decides. In "\Driver\foo" it is at index 7, so substr(8) leaves "foo"; a
    // name without a backslash is used whole.
    size_t slash = text.rfind(u'\\');
    if (slash != std::u16string::npos) text = text.substr(slash + 1);
    return Utf16ToUtf8(text);
}

// Adapter 0 of service foo reads its own values under ...\Services\foo\Parameters\Device0, while
// the global key shared by the driver's adapters ends in plain Device.
std::string ParametersKey(StorportAdapter* a, bool global)
{
    std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + ServiceName(a) +
                       "\\Parameters\\Device";
    if (!global) path += std::to_string(a->number);
    return path;
}

}  // namespace

// Takes both tables from the adapter, records one finding per leftover block and then frees the
// blocks. A miniport that freed everything gets no finding.
void StorFreeMiniportMemoryAtRemoval(StorportAdapter* a)
{
    std::map<PVOID, SIZE_T> contiguous;
    std::set<PVOID> buffers;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // Swapping under the lock empties the adapter's tables before a block is freed, so no
        // table still lists memory that has gone back to the pool.
        contiguous.swap(a->contiguous);
        buffers.swap(a->registry_buffers);
        char text[160];
        for (const auto& [p, size] : contiguous) {
            snprintf(text, sizeof(text), "adapter %p removed with %zu bytes of contiguous memory at %p not freed",
                     static_cast<void*>(a), static_cast<size_t>(size), p);
            StorStateLocked(*a->machine).findings.push_back({"storport", text});
        }
        for (PVOID p : buffers) {
            snprintf(text, sizeof(text), "adapter %p removed with registry buffer %p not freed", static_cast<void*>(a),
                     p);
            StorStateLocked(*a->machine).findings.push_back({"storport", text});
        }
    }
    // The pool is called after StorLock is released, as in the free calls below; the local copies
    // are all that still names these blocks.
    for (const auto& entry : contiguous) PoolFree(entry.first, kContiguousTag, __builtin_return_address(0));
    for (PVOID p : buffers) PoolFree(p, kRegistryBufferTag, __builtin_return_address(0));
    a->dump_region.clear();
    // clear() keeps the vector's capacity, so this asks for the memory itself to be given back.
    a->dump_region.shrink_to_fit();
}

}  // namespace g7

using namespace g7;

// Returns NULL for a missing or zero length and when the pool has nothing. On success the pointer
// is entered in registry_buffers, which is what makes it acceptable to StorPortRegistryRead and
// StorPortFreeRegistryBuffer.
PUCHAR StorPortAllocateRegistryBuffer(PVOID HwDeviceExtension, PULONG Length)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorPortAllocateRegistryBuffer");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortAllocateRegistryBuffer");
    if (Length == nullptr || *Length == 0) return nullptr;
    auto* p = static_cast<PUCHAR>(PoolAllocate(false, *Length, kRegistryBufferTag, true,
                                               "StorPortAllocateRegistryBuffer", __builtin_return_address(0)));
    if (p == nullptr) return nullptr;
    std::lock_guard<std::mutex> lk(StorLock());
    a->registry_buffers.insert(p);
    return p;
}

VOID StorPortFreeRegistryBuffer(PVOID HwDeviceExtension, PUCHAR Buffer)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorPortFreeRegistryBuffer");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortFreeRegistryBuffer");
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // Erased before the pool gets the block back. Freed first, the same address could be
        // handed to another thread and entered again, and this erase would then remove the new
        // owner's entry.
        if (a->registry_buffers.erase(Buffer) == 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "StorPortFreeRegistryBuffer of %p, which StorPortAllocateRegistryBuffer never gave out",
                     static_cast<void*>(Buffer));
    }
    PoolFree(Buffer, kRegistryBufferTag, __builtin_return_address(0));
}

// Returns TRUE with the data in Buffer and its size in BufferLength. Of the FALSE returns, only
// the one for a short buffer changes BufferLength, so a caller can tell "too small" from "not
// there" by the changed length.
BOOLEAN StorPortRegistryRead(PVOID HwDeviceExtension, PUCHAR ValueName, ULONG Global, ULONG Type, PUCHAR Buffer,
                             PULONG BufferLength)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorPortRegistryRead");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortRegistryRead");
    {
        std::lock_guard<std::mutex> lk(StorLock());
        if (Buffer == nullptr || a->registry_buffers.count(Buffer) == 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "StorPortRegistryRead into %p, which StorPortAllocateRegistryBuffer never gave out",
                     static_cast<void*>(Buffer));
    }
    if (ValueName == nullptr || BufferLength == nullptr) return FALSE;
    if (ShouldFail("StorPortRegistryRead")) return FALSE;
    std::optional<RegistryValue> value =
        RegistryGetValue(*a->machine->machine, ParametersKey(a, Global != 0), reinterpret_cast<const char*>(ValueName));
    // The type must match exactly: a REG_EXPAND_SZ value asked for as REG_SZ counts as not found.
    if (!value || value->type != Type) return FALSE;
    std::vector<uint8_t> data = value->data;
    // Strings come back narrowed to the ANSI code page, with their terminator.
    if (Type == REG_SZ || Type == REG_EXPAND_SZ) {
        std::optional<std::string> text = value->String();
        if (!text) return FALSE;
        data.assign(text->begin(), text->end());
        data.push_back(0);
    }
    // The size compared is that of the converted data. A string "abc" needs 4 bytes with its
    // terminator, so a BufferLength of 2 becomes 4, nothing is copied, and the caller can retry
    // with a larger buffer.
    if (data.size() > *BufferLength) {
        *BufferLength = static_cast<ULONG>(data.size());
        return FALSE;
    }
    // An empty value still succeeds, with BufferLength set to 0; the copy is skipped because an
    // empty vector's data() may be null.
    if (!data.empty()) memcpy(Buffer, data.data(), data.size());
    *BufferLength = static_cast<ULONG>(data.size());
    return TRUE;
}

// Gives out a pool block rounded up to whole pages and enters it under the size the caller asked
// for. Once BufferPointer itself is known to be valid it is set to NULL, so a later failure never
// leaves a stale pointer in it.
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(PVOID HwDeviceExtension, SIZE_T NumberOfBytes,
                                                       PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                       PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                       PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                       MEMORY_CACHING_TYPE CacheType, NODE_REQUIREMENT PreferredNode,
                                                       PVOID* BufferPointer)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortAllocateContiguousMemorySpecifyCacheNode");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortAllocateContiguousMemorySpecifyCacheNode");
    (void)LowestAcceptableAddress;
    (void)HighestAcceptableAddress;
    (void)BoundaryAddressMultiple;
    if (BufferPointer == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    *BufferPointer = nullptr;
    if (NumberOfBytes == 0 || CacheType < MmNonCached || CacheType >= MmMaximumCacheType)
        return STOR_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    // Tested after the argument checks, so an invalid call gets its own status and not the
    // injected one.
    if (ShouldFail("StorPortAllocateContiguousMemorySpecifyCacheNode", &injected)) return static_cast<ULONG>(injected);
    // A node the machine does not have can hold nothing; MM_ANY_NODE_OK takes any.
    if (PreferredNode != MM_ANY_NODE_OK && PreferredNode > KeQueryHighestNodeNumber())
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    // Page-aligned, as contiguous memory is; its content is whatever was there.
    const SIZE_T bytes = (NumberOfBytes + PAGE_SIZE - 1) & ~static_cast<SIZE_T>(PAGE_SIZE - 1);
    // With 4096-byte pages, a request for 5000 bytes allocates 8192.
    PVOID p = PoolAllocate(false, bytes, kContiguousTag, false, "StorPortAllocateContiguousMemorySpecifyCacheNode",
                           __builtin_return_address(0), true);
    if (p == nullptr) return STOR_STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> lk(StorLock());
    // The unrounded size is kept, because the free call compares it with the number its caller
    // passes.
    a->contiguous[p] = NumberOfBytes;
    *BufferPointer = p;
    return STOR_STATUS_SUCCESS;
}

// The miniport must pass the base address and the byte count of its allocation call; the cache
// type is not compared.
ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID HwDeviceExtension, PVOID BaseAddress, SIZE_T NumberOfBytes,
                                               MEMORY_CACHING_TYPE CacheType)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "StorPortFreeContiguousMemorySpecifyCache");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortFreeContiguousMemorySpecifyCache");
    (void)CacheType;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // Lookup, size check and erase share one hold of the lock, so of two threads freeing the
        // same block only one finds it and the other ends in the bug check.
        auto it = a->contiguous.find(BaseAddress);
        if (it == a->contiguous.end())
            BugCheck(kDriverVerifierDetectedViolation,
                     "StorPortFreeContiguousMemorySpecifyCache of %p, which the port never gave out", BaseAddress);
        // A block asked for with 5000 bytes must be freed with 5000; the rounded 8192 is a
        // mismatch.
        if (it->second != NumberOfBytes)
            BugCheck(kDriverVerifierDetectedViolation,
                     "StorPortFreeContiguousMemorySpecifyCache of %p with %zu bytes; it has %zu", BaseAddress,
                     static_cast<size_t>(NumberOfBytes), static_cast<size_t>(it->second));
        a->contiguous.erase(it);
    }
    PoolFree(BaseAddress, kContiguousTag, __builtin_return_address(0));
    return STOR_STATUS_SUCCESS;
}

// Works in two modes: a query writes the supported flags into the caller's structure and leaves
// the adapter alone, while a set stores the caller's flags on the adapter.
ULONG StorPortInitializePerfOpts(PVOID HwDeviceExtension, BOOLEAN Query, PPERF_CONFIGURATION_DATA PerfConfigData)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorPortInitializePerfOpts");
    StorportAdapter* a = StorAdapterOfExtension(HwDeviceExtension, "StorPortInitializePerfOpts");
    if (PerfConfigData == nullptr) return STOR_STATUS_INVALID_PARAMETER;
    if (ShouldFail("StorPortInitializePerfOpts")) return STOR_STATUS_NOT_IMPLEMENTED;
    // Older versions down to 1 are accepted, but the structure must have at least the full current
    // size, since Flags is read or written below.
    if (PerfConfigData->Version < 1 || PerfConfigData->Version > STOR_PERF_VERSION ||
        PerfConfigData->Size < sizeof(PERF_CONFIGURATION_DATA))
        return STOR_STATUS_INVALID_PARAMETER;
    if (Query) {
        PerfConfigData->Flags = kSupportedPerfFlags;
        return STOR_STATUS_SUCCESS;
    }
    // One unsupported bit refuses the whole set, and the options stored earlier stay as they were.
    if ((PerfConfigData->Flags & ~kSupportedPerfFlags) != 0) return STOR_STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(StorLock());
    // The new flags replace the old ones and are not merged with them, so a set with 0 turns every
    // option off.
    a->perf_flags = PerfConfigData->Flags;
    return STOR_STATUS_SUCCESS;
}

namespace g7 {

ULONG StorportPerfOptions(StorportAdapter* adapter)
{
    // Has to run before the lock below: it takes StorLock itself, and a second lock on the same
    // thread would deadlock.
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportPerfOptions");
    std::lock_guard<std::mutex> lk(StorLock());
    return a->perf_flags;
}

// Gives the same path StorPortRegistryRead looks in, so a value stored under this key is the one
// the miniport reads.
std::string StorportParametersKeyPath(StorportAdapter* adapter, bool global)
{
    return ParametersKey(StorAdapterOrMisuse(adapter, "StorportParametersKeyPath"), global);
}

}  // namespace g7
