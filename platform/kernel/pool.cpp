// Pool: every allocation is a separate host allocation (so AddressSanitizer sees
// overruns and use after free) recorded with its machine, tag, size and the driver
// code that asked for it.
#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "core.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/process.h"
#include "process_internal.h"
#include "stress_hooks.h"

namespace g7 {

namespace {

// Hands out and takes back pool blocks for the emulated machines, and calls BugCheck when a driver
// breaks a pool rule. The Ex routines decode their type or flags and meet in PoolAllocate and
// PoolFree, which keep one PoolBook up to date under its mutex: live blocks by address, totals by
// machine and tag, and registered lookaside lists. The counting functions read that book.
// PoolLeaks reports the blocks still live, so it has to run before PoolMachineGone, which frees
// them and drops the machine's totals.
constexpr UCHAR kUninitializedPattern = 0x5A;

// The tag, machine and paged fields are checked again when the block is freed; caller and serial
// serve the leak report.
struct Allocation {
    MachineState* machine;
    ULONG tag;
    SIZE_T bytes;
    bool paged;
    // Set only for non-paged blocks: PoolAllocate clears it when paged is asked for as well.
    bool no_execute;
    const void* caller;
    uint64_t serial;
    ULONG process;  // the id of the process the allocating thread acted for
};

struct PoolBook {
    std::mutex mu;
    std::unordered_map<void*, Allocation> live;
    // Records of freed blocks kept for the next allocations: a driver that allocates a
    // buffer per message costs the host no heap allocation for the record once warm.
    std::vector<std::unordered_map<void*, Allocation>::node_type> spare_nodes;
    // A tag's row stays after its last block is freed, with zero live counts, so that its
    // total_allocations is kept.
    std::map<MachineState*, std::map<ULONG, PoolTagStats>> stats;
    uint64_t next_serial = 0;
    // Every lookaside list initialised and not yet deleted, by the address of its record,
    // as Windows chains them for the balance set manager: what their caches hold is
    // counted from here. A list whose memory is freed without a delete leaves with it.
    struct Lookaside {
        MachineState* machine;
        const SLIST_HEADER* head;
        ULONG tag;
    };
    // Ordered by address because PoolFree searches it for the records that lie inside the block
    // being freed.
    std::map<uintptr_t, Lookaside> lookasides;
};

PoolBook& Book()
{
    static PoolBook* book = new PoolBook();  // outlives every machine, even static ones
    return *book;
}

// The no-execute pool came with Windows 8 (6.2).
bool MachineHasNoExecutePool(const MachineState& m)
{
    // 6.1 gives false, 6.2 gives true, and 10.0 gives true through the major number alone.
    return m.config.os_major > 6 || (m.config.os_major == 6 && m.config.os_minor >= 2);
}

// Names the nearest symbol at or below the address: a caller at 0x1042 in a function that starts
// at 0x1000 becomes its name followed by +0x42. Without a symbol the bare pointer is printed.
std::string CallerText(const void* caller)
{
    Dl_info info{};
    char text[256];
    if (caller != nullptr && dladdr(caller, &info) != 0 && info.dli_sname != nullptr) {
        snprintf(text, sizeof(text), "%s+0x%zx", info.dli_sname,
                 static_cast<size_t>(static_cast<const char*>(caller) - static_cast<const char*>(info.dli_saddr)));
    } else {
        snprintf(text, sizeof(text), "%p", caller);
    }
    return text;
}

}  // namespace

// Reads the lowest byte first, the order in which the tag lies in memory on x64: 0x64636261
// becomes "abcd". Unprintable bytes become dots, so two different tags can give the same text.
std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return text;
}

// Checks the driver's request first, then asks the fault rules, and only then takes host memory
// and records it. Returns null when a rule fails the call or the host has no memory; in both cases
// nothing has been recorded, so there is nothing to undo.
PVOID PoolAllocate(bool paged, SIZE_T bytes, ULONG tag, bool zeroed, const char* fault_point, const void* caller,
                   bool cache_aligned, bool no_execute)
{
    _KTHREAD* t = CurrentThread();
    if (no_execute && !paged && !MachineHasNoExecutePool(*t->machine))
        BugCheck(kBadPoolCaller, "no-execute non-paged pool asked for (tag '%s') on Windows %lu.%lu, which has none",
                 TagText(tag).c_str(), static_cast<unsigned long>(t->machine->config.os_major),
                 static_cast<unsigned long>(t->machine->config.os_minor));
    // Paged pool is allowed up to APC_LEVEL and non-paged pool up to DISPATCH_LEVEL, hence two
    // checks.
    if (paged && t->irql > APC_LEVEL)
        BugCheck(kIrqlNotLessOrEqual, "paged pool allocation (tag '%s') at %s", TagText(tag).c_str(), IrqlName(t->irql));
    if (t->irql > DISPATCH_LEVEL)
        BugCheck(kIrqlNotLessOrEqual, "pool allocation (tag '%s') at %s", TagText(tag).c_str(), IrqlName(t->irql));
    // Zero cannot be a real tag here because PoolFree takes it to mean that the caller names no
    // tag.
    if (tag == 0) BugCheck(kBadPoolCaller, "pool allocation with tag 0");
    if (IsCrashDumpThread(t))
        BugCheck(kBadPoolCaller, "pool allocation (tag '%s') in the crash-dump mode, where the pool is not to be trusted",
                 TagText(tag).c_str());
    // The per-tag fault point's name is built on the stack: an allocation with no
    // fault rule armed allocates nothing on the host's heap for it.
    char tag_point[9] = {'p', 'o', 'o', 'l', ':'};
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        tag_point[5 + i] = (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    // The named rules count the call even when the call-kind rule fails it.
    const bool swept = ShouldFailKind(FaultKind::Allocation);
    // A call can be failed under the routine's own name, under "pool", or under its tag, such as
    // "pool:abcd". fault_point may be null, and then the first of these is passed over.
    const bool named = (fault_point != nullptr && ShouldFailAlso(fault_point)) || ShouldFailAlso("pool") ||
                       ShouldFailAlso(std::string_view(tag_point, sizeof(tag_point)));
    if (swept || named || LowResourceFails(LowResource::Pool, caller)) return nullptr;
    // Pool blocks are 16-byte aligned on x64, cache-aligned ones 64; a zero-byte request
    // still gets a block.
    const SIZE_T alignment = cache_aligned ? 64 : 16;
    // Rounds up to a multiple of the alignment, as aligned_alloc expects: 20 bytes become 32 at
    // alignment 16 and 64 at alignment 64.
    SIZE_T rounded = (bytes + alignment - 1) & ~(alignment - 1);
    if (rounded == 0) rounded = alignment;
    void* p = aligned_alloc(alignment, rounded);
    if (p == nullptr) return nullptr;
    // The pattern makes a driver that reads memory it did not initialise see something other than
    // zeros. Just the requested bytes are filled, not the rounding after them.
    memset(p, zeroed ? 0 : kUninitializedPattern, bytes);
    const ULONG process = ProcessIdOf(PsGetCurrentProcess());
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    const Allocation record{t->machine, tag, bytes, paged, no_execute && !paged, caller, book.next_serial++, process};
    if (book.spare_nodes.empty()) {
        book.live[p] = record;
    } else {
        // A node's key can be changed only while the node is outside a map, so it is taken from
        // the spares, given the new address and record, and then inserted.
        auto node = std::move(book.spare_nodes.back());
        book.spare_nodes.pop_back();
        node.key() = p;
        node.mapped() = record;
        book.live.insert(std::move(node));
    }
    // The first allocation of a tag creates its row here with zero counts, which is why the tag is
    // written into it as well.
    PoolTagStats& s = book.stats[t->machine][tag];
    s.tag = tag;
    s.live_allocations++;
    s.live_bytes += bytes;
    s.total_allocations++;
    if (record.no_execute) s.no_execute_allocations++;
    return p;
}

// Looks the block up, checks it against its record and removes the record under the lock. The code
// after each check relies on BugCheck not returning.
void PoolFree(PVOID p, ULONG tag, const void* caller)
{
    UNREFERENCED_PARAMETER(caller);
    _KTHREAD* t = CurrentThread();
    if (p == nullptr) BugCheck(kBadPoolCaller, "pool free of a NULL pointer");
    if (t->irql > DISPATCH_LEVEL) BugCheck(kIrqlNotLessOrEqual, "pool free of %p at %s", p, IrqlName(t->irql));
    PoolBook& book = Book();
    {
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.live.find(p);
        if (it == book.live.end())
            BugCheck(kBadPoolCaller, "pool free of %p, which is not a live pool allocation (freed twice?)", p);
        Allocation& a = it->second;
        // A tag of zero, as ExFreePool passes, skips the comparison.
        if (tag != 0 && tag != a.tag)
            BugCheck(kBadPoolCaller, "pool block %p freed with tag '%s' but allocated with tag '%s'", p,
                     TagText(tag).c_str(), TagText(a.tag).c_str());
        if (a.paged && t->irql > APC_LEVEL)
            BugCheck(kIrqlNotLessOrEqual, "paged pool block %p freed at %s", p, IrqlName(t->irql));
        if (a.machine != t->machine)
            BugCheck(kBadPoolCaller, "pool block %p of machine '%s' freed on machine '%s'", p,
                     a.machine->config.name.c_str(), t->machine->config.name.c_str());
        PoolTagStats& s = book.stats[a.machine][a.tag];
        s.live_allocations--;
        s.live_bytes -= a.bytes;
        // Drops the lookaside lists whose records lie in the freed block, since
        // LookasideCachedBlocks would otherwise read their headers from freed memory. A block at
        // 0x1000 of 0x200 bytes drops a list at 0x1080 and keeps one at 0x1200.
        if (!book.lookasides.empty()) {
            const uintptr_t begin = reinterpret_cast<uintptr_t>(p);
            for (auto l = book.lookasides.lower_bound(begin); l != book.lookasides.end() && l->first < begin + a.bytes;)
                l = book.lookasides.erase(l);
        }
        // Bounds what the spare records hold on to after a burst of frees; beyond it a record is
        // simply erased.
        constexpr size_t kSpareNodes = 4096;
        if (book.spare_nodes.size() < kSpareNodes)
            book.spare_nodes.push_back(book.live.extract(it));
        else
            book.live.erase(it);
    }
    // Freed after the record is gone. The other way round, another thread could be given the same
    // address by the host while the old record was still in the map.
    free(p);
}

// Gives the size the driver asked for, not the rounded one: 20 for a request of 20 bytes that took
// 32 from the host.
SIZE_T PoolAllocationSize(PVOID p)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.live.find(p);
    if (it == book.live.end()) BugCheck(kBadPoolCaller, "%p is not a live pool allocation", p);
    return it->second.bytes;
}

bool PoolAllocationNoExecute(PVOID p)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.live.find(p);
    if (it == book.live.end()) BugCheck(kBadPoolCaller, "%p is not a live pool allocation", p);
    return it->second.no_execute;
}

// The non-paged type that suits the current machine, so that a caller does not ask for no-execute
// pool where PoolAllocate would bug check.
POOL_TYPE SystemNonPagedPoolType()
{
    return MachineHasNoExecutePool(*CurrentThread()->machine) ? NonPagedPoolNx : NonPagedPool;
}

uint64_t PoolLiveCount(Machine& machine, ULONG tag)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per_tag = book.stats[&machine.state()];
    // Looked up with find so that asking about an unused tag does not add a row that PoolStats
    // would then list.
    auto it = per_tag.find(tag);
    return it == per_tag.end() ? 0 : it->second.live_allocations;
}

uint64_t PoolLiveBytes(Machine& machine, ULONG tag)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per_tag = book.stats[&machine.state()];
    auto it = per_tag.find(tag);
    return it == per_tag.end() ? 0 : it->second.live_bytes;
}

uint64_t PoolLiveCountOf(Machine& machine, ULONG tag, const UserProcess& process)
{
    return PoolLiveCountOf(machine, tag, process.id());
}

// The totals are not split by process, so this walks every live block. The id is the one recorded
// at allocation; a block freed or used later in another process's context still counts for the
// first.
uint64_t PoolLiveCountOf(Machine& machine, ULONG tag, ULONG id)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    uint64_t n = 0;
    for (auto& [p, a] : book.live)
        if (a.machine == &machine.state() && a.tag == tag && a.process == id) n++;
    return n;
}

// Returns copies, in ascending order of the tag's numeric value, including tags with no live
// blocks left.
std::vector<PoolTagStats> PoolStats(Machine& machine)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    std::vector<PoolTagStats> out;
    for (auto& [tag, s] : book.stats[&machine.state()]) out.push_back(s);
    return out;
}

// The header is read later through this pointer, so it has to stay readable until the list is
// unregistered or the pool block holding it is freed. Registering the same address again replaces
// the entry.
void LookasideRegistered(const void* list, const SLIST_HEADER* head, ULONG tag)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.lookasides[reinterpret_cast<uintptr_t>(list)] = {CurrentThread()->machine, head, tag};
}

void LookasideUnregistered(const void* list)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.lookasides.erase(reinterpret_cast<uintptr_t>(list));
}

std::map<ULONG, uint64_t> LookasideCachedBlocks(Machine& machine)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    std::map<ULONG, uint64_t> by_tag;
    for (const auto& [address, l] : book.lookasides) {
        if (l.machine != &machine.state()) continue;
        // The depth word of the list's header, which its pushes and pops update atomically.
        const ULONGLONG word = __atomic_load_n(&l.head->Alignment, __ATOMIC_RELAXED);
        // The low 16 bits hold the depth: a word of 0x50003 adds 3. Tags whose lists are all empty
        // do not appear in the result.
        if ((word & 0xffff) != 0) by_tag[l.tag] += word & 0xffff;
    }
    return by_tag;
}

void PoolMachineCreated(MachineState& m)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.stats[&m];
}

void PoolMachineGone(MachineState& m)
{
    PoolBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.stats.erase(&m);
    for (auto l = book.lookasides.begin(); l != book.lookasides.end();)
        l = l->second.machine == &m ? book.lookasides.erase(l) : std::next(l);
    // Leaked blocks were reported; they are released so that the host's own leak
    // checker reports only what the platform itself leaks.
    for (auto it = book.live.begin(); it != book.live.end();) {
        if (it->second.machine == &m) {
            // Freed before the erase, because the address is the key of the entry being erased.
            free(it->first);
            it = book.live.erase(it);
        } else {
            ++it;
        }
    }
}

// Sums the machine's live blocks by tag into one finding each. With an image range, only blocks
// whose caller lies in [image_begin, image_end) count; a null image_begin counts them all.
std::vector<VerifierFinding> PoolLeaks(MachineState& m, const void* image_begin, const void* image_end)
{
    struct TagLeak {
        uint64_t count = 0;
        uint64_t bytes = 0;
        uint64_t first_serial = UINT64_MAX;
        const void* first_caller = nullptr;
    };
    std::map<ULONG, TagLeak> leaks;
    {
        PoolBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        for (auto& [p, a] : book.live) {
            if (a.machine != &m) continue;
            if (image_begin != nullptr && (a.caller < image_begin || a.caller >= image_end)) continue;
            TagLeak& l = leaks[a.tag];
            l.count++;
            l.bytes += a.bytes;
            // The map has no useful order, so the earliest block is found by its serial. Starting
            // from UINT64_MAX lets the first block seen take the place.
            if (a.serial < l.first_serial) {
                l.first_serial = a.serial;
                l.first_caller = a.caller;
            }
        }
    }
    std::vector<VerifierFinding> out;
    for (auto& [tag, l] : leaks) {
        char text[512];
        snprintf(text, sizeof(text), "leaked %llu pool allocation(s) of tag '%s' (%llu bytes), the first from %s",
                 static_cast<unsigned long long>(l.count), TagText(tag).c_str(),
                 static_cast<unsigned long long>(l.bytes), CallerText(l.first_caller).c_str());
        out.push_back({"pool leak", text});
    }
    return out;
}

}  // namespace g7

using namespace g7;

namespace {

// The low bit tells the paged types apart: PagedPool is 1 and PagedPoolCacheAligned 5, while
// NonPagedPool is 0 and NonPagedPoolCacheAligned 4.
bool IsPaged(POOL_TYPE type) { return (type & 1) != 0; }
// NonPagedPoolCacheAligned and the types built on it.
bool IsCacheAligned(POOL_TYPE type) { return (type & 4) != 0; }
// NonPagedPoolNx and the types built on it.
bool IsNoExecute(POOL_TYPE type) { return (type & POOL_NX_ALLOCATION) != 0; }

}  // namespace

// The return address is taken here and not in a shared helper, because there it would name this
// routine instead of the driver code that PoolLeaks filters by and reports.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return PoolAllocate(IsPaged(PoolType), NumberOfBytes, Tag, false, "ExAllocatePoolWithTag",
                        __builtin_return_address(0), IsCacheAligned(PoolType), IsNoExecute(PoolType));
}

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, EX_POOL_PRIORITY Priority)
{
    UNREFERENCED_PARAMETER(Priority);
    return PoolAllocate(IsPaged(PoolType), NumberOfBytes, Tag, false, "ExAllocatePoolWithTagPriority",
                        __builtin_return_address(0), IsCacheAligned(PoolType), IsNoExecute(PoolType));
}

PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return PoolAllocate(IsPaged(PoolType), NumberOfBytes, Tag, false, "ExAllocatePoolUninitialized",
                        __builtin_return_address(0), IsCacheAligned(PoolType), IsNoExecute(PoolType));
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return PoolAllocate(IsPaged(PoolType), NumberOfBytes, Tag, true, "ExAllocatePoolZero",
                        __builtin_return_address(0), IsCacheAligned(PoolType), IsNoExecute(PoolType));
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Windows 10 version 2004 (build 19041) brought the routine; an older system does
    // not load a driver that imports it, so a call there is one no real system makes.
    const MachineConfig& system = CurrentThread()->machine->config;
    if (!system.HasPoolZeroing())
        BugCheck(kBadPoolCaller,
                 "ExAllocatePool2 (tag '%s') called on Windows %lu.%lu build %lu, which has no such routine",
                 TagText(Tag).c_str(), static_cast<unsigned long>(system.os_major),
                 static_cast<unsigned long>(system.os_minor), static_cast<unsigned long>(system.os_build));
    bool paged = (Flags & POOL_FLAG_PAGED) != 0;
    bool non_paged = (Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE)) != 0;
    // Exactly one kind has to be named. The two flags differ when one is set, so equality covers
    // both the missing and the contradictory request.
    if (paged == non_paged)
        BugCheck(kBadPoolCaller, "ExAllocatePool2 flags 0x%llx name neither or both of paged and non-paged",
                 static_cast<unsigned long long>(Flags));
    // Memory is zeroed unless the caller opts out, the reverse of ExAllocatePoolWithTag.
    // POOL_FLAG_NON_PAGED means no-execute memory; POOL_FLAG_NON_PAGED_EXECUTE alone gives
    // executable memory.
    PVOID p = PoolAllocate(paged, NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0, "ExAllocatePool2",
                           __builtin_return_address(0), (Flags & POOL_FLAG_CACHE_ALIGNED) != 0,
                           (Flags & POOL_FLAG_NON_PAGED) != 0);
    // A caller that set this flag does not expect null, so the failure ends in a bug check,
    // injected failures included.
    if (p == nullptr && (Flags & POOL_FLAG_RAISE_ON_FAILURE) != 0)
        BugCheck(kBadPoolCaller, "ExAllocatePool2 with POOL_FLAG_RAISE_ON_FAILURE failed (tag '%s')",
                 TagText(Tag).c_str());
    return p;
}

void ExFreePoolWithTag(PVOID P, ULONG Tag) { PoolFree(P, Tag, __builtin_return_address(0)); }

void ExFreePool(PVOID P) { PoolFree(P, 0, __builtin_return_address(0)); }

// A driver built without the opt-in keeps the executable pool whatever it asks here.
void ExInitializeDriverRuntime(ULONG RuntimeFlags) { UNREFERENCED_PARAMETER(RuntimeFlags); }
