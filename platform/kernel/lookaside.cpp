// Lookaside lists.
//
// The cache is the list's SLIST_HEADER, which only this file changes. A warm allocation
// or free is one pass under the list's own lock, a bit of the header: the pop or push and
// the counters together, one interlocked operation in all, as Windows' single
// compare-exchange of the header is. (The sequenced-list calls would take a lock of
// their own and the counters two more interlocked operations: the cost that made a
// driver's per-request blocks dear.) Entries are 16-byte aligned, so bit 0 of the first
// entry's address is free to be the lock; the depth and sequence words keep their
// meaning, so QueryDepthSList reads the list as ever. Windows updates the counters
// without interlocks; under the lock they are exact here.
//
// The depth is tuned the way the balance set manager tunes it once a second, except that
// the tuning runs on the first allocation after each second of machine time instead of
// on a system thread: a list nobody allocates from has nothing to tune.
#include <thread>

#include "core.h"
#include "g7/faults.h"
#include "g7/pool.h"

using namespace g7;

namespace {

constexpr USHORT kMinimumDepth = 4;
constexpr USHORT kMaximumDepth = 256;
// Fewer allocations than this in a second: the list is idle and gives up cache.
constexpr ULONG kBusyAllocationsPerSecond = 75;

enum class Kind { NonPaged, Paged, Ex };

template <typename T>
T Load(const T* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
void Store(T* p, T v)
{
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}
// Counted under the list's lock (the tuning reads the counters without it).
void Count(ULONG* p) { Store(p, Load(p) + 1); }

constexpr ULONGLONG kDepthMask = 0xffff;
constexpr ULONGLONG kSequenceOne = 0x10000;
constexpr ULONGLONG kLockBit = 1;

// The wait for a held cache lock, out of the way of the uncontended take.
[[gnu::cold, gnu::noinline]] void WaitForCache(SLIST_HEADER& h)
{
    int spins = 0;
    do {
        while (__atomic_load_n(&h.Region, __ATOMIC_RELAXED) & kLockBit) {
            // The holder runs a handful of instructions; yield only when the host has
            // descheduled it.
            if (++spins < 128)
                __builtin_ia32_pause();
            else
                std::this_thread::yield();
        }
    } while (__atomic_fetch_or(&h.Region, kLockBit, __ATOMIC_ACQUIRE) & kLockBit);
}

// The list's lock: bit 0 of the header's first-entry word. Nothing is called while it
// is held, so it cannot deadlock and serves at any IRQL. The release stores the new
// first entry, so a pop or push writes that word once.
class CacheLock {
public:
    explicit CacheLock(SLIST_HEADER& h) : h_(h)
    {
        if (__builtin_expect(__atomic_fetch_or(&h_.Region, kLockBit, __ATOMIC_ACQUIRE) & kLockBit, 0))
            WaitForCache(h_);
        first_ = __atomic_load_n(&h_.Region, __ATOMIC_RELAXED) & ~kLockBit;
    }
    ~CacheLock() { __atomic_store_n(&h_.Region, first_, __ATOMIC_RELEASE); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    PSLIST_ENTRY First() const { return reinterpret_cast<PSLIST_ENTRY>(first_); }
    // A cached block, or NULL.
    PSLIST_ENTRY Pop()
    {
        PSLIST_ENTRY first = First();
        if (first == NULL) return NULL;
        Sequence(-1);
        first_ = reinterpret_cast<ULONGLONG>(first->Next);
        return first;
    }
    void Push(PSLIST_ENTRY entry)
    {
        entry->Next = First();
        Sequence(+1);
        first_ = reinterpret_cast<ULONGLONG>(entry);
    }
    USHORT Depth() const { return static_cast<USHORT>(__atomic_load_n(&h_.Alignment, __ATOMIC_RELAXED) & kDepthMask); }
    // Empties the list; returns its former chain.
    PSLIST_ENTRY TakeAll()
    {
        PSLIST_ENTRY first = First();
        __atomic_store_n(&h_.Alignment, __atomic_load_n(&h_.Alignment, __ATOMIC_RELAXED) & ~kDepthMask,
                         __ATOMIC_RELAXED);
        first_ = 0;
        return first;
    }

private:
    // Depth up or down by one, sequence up by one, as the sequenced-list calls count.
    void Sequence(int delta)
    {
        const ULONGLONG w = __atomic_load_n(&h_.Alignment, __ATOMIC_RELAXED);
        __atomic_store_n(&h_.Alignment, ((w & ~kDepthMask) + kSequenceOne) | ((w + delta) & kDepthMask),
                         __ATOMIC_RELAXED);
    }

    SLIST_HEADER& h_;
    ULONGLONG first_;
};

const char* CallName(Kind kind, const char* nonpaged, const char* paged, const char* ex)
{
    return kind == Kind::NonPaged ? nonpaged : kind == Kind::Paged ? paged : ex;
}

bool RaisesOnFailure(Kind kind, POOL_TYPE type, ULONG ex_flags)
{
    if (kind == Kind::Ex) return (ex_flags & EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL) != 0;
    return (static_cast<ULONG>(type) & POOL_RAISE_IF_ALLOCATION_FAILURE) != 0;
}

// Future[0] holds the machine second of the last tuning, Future[1] the Ex flags.
template <typename L>
[[gnu::noinline]] void TuneDepthNow(L& l, ULONG now, ULONG last)
{
    if (!__atomic_compare_exchange_n(&l.Future[0], &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;

    ULONG total = Load(&l.TotalAllocates);
    ULONG misses = Load(&l.AllocateMisses);
    ULONG allocations = total - Load(&l.LastTotalAllocates);
    ULONG missed = misses - Load(&l.LastAllocateMisses);
    Store(&l.LastTotalAllocates, total);
    Store(&l.LastAllocateMisses, misses);

    LONG depth = Load(&l.Depth);
    LONG maximum = Load(&l.MaximumDepth);
    if (allocations < kBusyAllocationsPerSecond) {
        depth -= 10;
    } else {
        // Misses per thousand allocations.
        ULONG miss_rate = static_cast<ULONG>(static_cast<ULONGLONG>(missed) * 1000 / allocations);
        if (miss_rate < 5)
            depth -= 1;
        else
            depth += static_cast<LONG>(static_cast<ULONGLONG>(maximum - depth) * miss_rate / 2000) + 5;
    }
    if (depth < kMinimumDepth) depth = kMinimumDepth;
    if (depth > maximum) depth = maximum;
    Store(&l.Depth, static_cast<USHORT>(depth));
}

// Tunes the depth on the first allocation of a machine second: one clock read and a
// compare on every other.
template <typename L>
inline void TuneDepth(L& l, _KTHREAD* t)
{
    const ULONG now = static_cast<ULONG>(t->machine->clock->Now() / kTicksPerSecond);
    const ULONG last = Load(&l.Future[0]);
    if (__builtin_expect(now != last, 0)) TuneDepthNow(l, now, last);
}

template <typename L>
void InitializeCommon(L& l, POOL_TYPE type, SIZE_T size, ULONG tag)
{
    InitializeSListHead(&l.ListHead);
    l.Depth = kMinimumDepth;
    l.MaximumDepth = kMaximumDepth;
    l.TotalAllocates = 0;
    l.AllocateMisses = 0;
    l.TotalFrees = 0;
    l.FreeMisses = 0;
    l.Type = type;
    l.Tag = tag;
    // A block must hold the link that chains it while it is cached; the pool's smallest
    // block on Windows is larger than that anyway.
    l.Size = static_cast<ULONG>(size < LOOKASIDE_MINIMUM_BLOCK_SIZE ? LOOKASIDE_MINIMUM_BLOCK_SIZE : size);
    InitializeListHead(&l.ListEntry);
    l.LastTotalAllocates = 0;
    l.LastAllocateMisses = 0;
    l.Future[0] = static_cast<ULONG>(KeQueryInterruptTime() / kTicksPerSecond);
    l.Future[1] = 0;
    LookasideRegistered(&l, &l.ListHead, tag);
}

bool IsPagedType(POOL_TYPE type) { return (static_cast<ULONG>(type) & PagedPool) != 0; }

// The pool call a list makes when its caller gave no Allocate routine. The block is
// laid at the door of the driver that asked the list for it.
PVOID PoolBlock(POOL_TYPE type, ULONG size, ULONG tag, const void* caller)
{
    return PoolAllocate(IsPagedType(type), size, tag, false, nullptr, caller, false,
                        (static_cast<ULONG>(type) & POOL_NX_ALLOCATION) != 0);
}

// The IRQL a call of the list may come at: a paged list's blocks may fault.
KIRQL HighestIrql(Kind kind, POOL_TYPE type)
{
    return kind == Kind::Paged || (kind == Kind::Ex && IsPagedType(type)) ? APC_LEVEL : DISPATCH_LEVEL;
}

// An allocation with a fault rule in place or that the cache could not serve: the fault
// check, the block from the caller's routine or the pool, the raise on failure.
template <typename L>
[[gnu::noinline]] PVOID AllocateSlow(L& l, Kind kind, PLOOKASIDE_LIST_EX ex_list, const void* caller, bool counted)
{
    // An Ex list's routine takes the list; the others' do not.
    const PALLOCATE_FUNCTION_EX allocate_ex = kind == Kind::Ex ? l.AllocateEx : NULL;
    const PALLOCATE_FUNCTION allocate = kind == Kind::Ex ? NULL : l.Allocate;
    const char* call = CallName(kind, "ExAllocateFromNPagedLookasideList", "ExAllocateFromPagedLookasideList",
                                "ExAllocateFromLookasideListEx");
    const bool fail = !counted && ShouldFail(call);
    PVOID entry = NULL;
    if (!counted) {
        CacheLock lock(l.ListHead);
        Count(&l.TotalAllocates);
        if (!fail) entry = lock.Pop();
        if (entry == NULL) Count(&l.AllocateMisses);
    }
    if (fail) return NULL;
    if (entry == NULL) {
        if (allocate_ex != NULL)
            entry = allocate_ex(l.Type, l.Size, l.Tag, ex_list);
        else if (allocate != NULL)
            entry = allocate(l.Type, l.Size, l.Tag);
        else
            entry = PoolBlock(l.Type, l.Size, l.Tag, caller);
        if (entry == NULL && RaisesOnFailure(kind, l.Type, Load(&l.Future[1]))) {
            BugCheck(0x1E, "KMODE_EXCEPTION_NOT_HANDLED: %s raised STATUS_INSUFFICIENT_RESOURCES for tag '%s'",
                     call, TagText(l.Tag).c_str());
        }
    }
    TuneDepth(l, CurrentThread());
    return entry;
}

// A warm allocation: the IRQL check, the pop and its counters under the list's lock, the
// tuning clock's compare. Anything else goes to AllocateSlow.
template <typename L>
inline PVOID AllocateFrom(L& l, Kind kind, PLOOKASIDE_LIST_EX ex_list, const void* caller)
{
    _KTHREAD* t = CurrentThread();
    const KIRQL highest = HighestIrql(kind, l.Type);
    if (__builtin_expect(t->irql > highest, 0))
        IrqlTooHigh(t->irql, highest,
                    CallName(kind, "ExAllocateFromNPagedLookasideList", "ExAllocateFromPagedLookasideList",
                             "ExAllocateFromLookasideListEx"));
    if (__builtin_expect(g_fault_rule_count.load(std::memory_order_relaxed) != 0, 0))
        return AllocateSlow(l, kind, ex_list, caller, false);
    PVOID entry;
    {
        CacheLock lock(l.ListHead);
        Count(&l.TotalAllocates);
        entry = lock.Pop();
        if (entry == NULL) Count(&l.AllocateMisses);
    }
    if (__builtin_expect(entry == NULL, 0)) return AllocateSlow(l, kind, ex_list, caller, true);
    TuneDepth(l, t);
    return entry;
}

// A block out of the cache, to the caller's routine or the pool.
void GiveBack(PVOID entry, PFREE_FUNCTION free_fn, PFREE_FUNCTION_EX free_ex, PLOOKASIDE_LIST_EX ex_list,
              const void* caller)
{
    if (free_ex != NULL)
        free_ex(entry, ex_list);
    else if (free_fn != NULL)
        free_fn(entry);
    else
        PoolFree(entry, 0, caller);
}

// A block the cache has no room for.
template <typename L>
[[gnu::noinline]] void FreeUncached(L& l, Kind kind, PVOID entry, PLOOKASIDE_LIST_EX ex_list, const void* caller)
{
    GiveBack(entry, kind == Kind::Ex ? NULL : l.Free, kind == Kind::Ex ? l.FreeEx : NULL, ex_list, caller);
}

template <typename L>
inline void FreeTo(L& l, Kind kind, PVOID entry, PLOOKASIDE_LIST_EX ex_list, const void* caller)
{
    const KIRQL irql = CurrentThread()->irql;
    const KIRQL highest = HighestIrql(kind, l.Type);
    if (__builtin_expect(irql > highest, 0))
        IrqlTooHigh(irql, highest,
                    CallName(kind, "ExFreeToNPagedLookasideList", "ExFreeToPagedLookasideList",
                             "ExFreeToLookasideListEx"));
    if (__builtin_expect((reinterpret_cast<uintptr_t>(entry) & 15) != 0, 0)) {
        BugCheck(kDriverVerifierDetectedViolation, "%s: block %p is not 16-byte aligned",
                 CallName(kind, "ExFreeToNPagedLookasideList", "ExFreeToPagedLookasideList", "ExFreeToLookasideListEx"),
                 entry);
    }
    bool cached;
    {
        CacheLock lock(l.ListHead);
        Count(&l.TotalFrees);
        cached = lock.Depth() < Load(&l.Depth);
        if (cached)
            lock.Push(static_cast<PSLIST_ENTRY>(entry));
        else
            Count(&l.FreeMisses);
    }
    if (__builtin_expect(!cached, 0)) FreeUncached(l, kind, entry, ex_list, caller);
}

template <typename L>
void FreeCached(L& l, PFREE_FUNCTION free_fn, PFREE_FUNCTION_EX free_ex, PLOOKASIDE_LIST_EX ex_list,
                const void* caller)
{
    PSLIST_ENTRY entry;
    {
        CacheLock lock(l.ListHead);
        entry = lock.TakeAll();
    }
    while (entry != NULL) {
        PSLIST_ENTRY next = entry->Next;
        GiveBack(entry, free_fn, free_ex, ex_list, caller);
        entry = next;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Non-paged and paged lists

namespace {

void InitializeClassic(GENERAL_LOOKASIDE& l, bool paged, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free_fn,
                       ULONG flags, SIZE_T size, ULONG tag)
{
    ULONG type = (paged ? PagedPool : NonPagedPool) |
                 (flags & (POOL_NX_ALLOCATION | POOL_RAISE_IF_ALLOCATION_FAILURE));
    InitializeCommon(l, static_cast<POOL_TYPE>(type), size, tag);
    l.Allocate = allocate;
    l.Free = free_fn;
}

}  // namespace

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    UNREFERENCED_PARAMETER(Depth);
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExInitializeNPagedLookasideList");
    InitializeClassic(Lookaside->L, false, Allocate, Free, Flags, Size, Tag);
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExDeleteNPagedLookasideList");
    LookasideUnregistered(&Lookaside->L);
    FreeCached(Lookaside->L, Lookaside->L.Free, NULL, NULL, __builtin_return_address(0));
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateFrom(Lookaside->L, Kind::NonPaged, NULL, __builtin_return_address(0));
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeTo(Lookaside->L, Kind::NonPaged, Entry, NULL, __builtin_return_address(0));
}

void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    UNREFERENCED_PARAMETER(Depth);
    CheckIrqlAtMost(APC_LEVEL, "ExInitializePagedLookasideList");
    InitializeClassic(Lookaside->L, true, Allocate, Free, Flags, Size, Tag);
}

void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    CheckIrqlAtMost(APC_LEVEL, "ExDeletePagedLookasideList");
    LookasideUnregistered(&Lookaside->L);
    FreeCached(Lookaside->L, Lookaside->L.Free, NULL, NULL, __builtin_return_address(0));
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateFrom(Lookaside->L, Kind::Paged, NULL, __builtin_return_address(0));
}

void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeTo(Lookaside->L, Kind::Paged, Entry, NULL, __builtin_return_address(0));
}

// ---------------------------------------------------------------------------
// LOOKASIDE_LIST_EX: one record for both pool kinds; the pool type decides.

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags, SIZE_T Size, ULONG Tag,
                                     USHORT Depth)
{
    UNREFERENCED_PARAMETER(Depth);
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExInitializeLookasideListEx");
    constexpr ULONG kKnownFlags = EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE;
    if ((Flags & ~kKnownFlags) != 0 || Flags == kKnownFlags) return STATUS_INVALID_PARAMETER_5;
    NTSTATUS status;
    if (ShouldFail("ExInitializeLookasideListEx", &status)) return status;
    InitializeCommon(Lookaside->L, PoolType, Size, Tag);
    Lookaside->L.AllocateEx = Allocate;
    Lookaside->L.FreeEx = Free;
    Lookaside->L.Future[1] = Flags;
    return STATUS_SUCCESS;
}

void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    LookasideUnregistered(&Lookaside->L);
    FreeCached(Lookaside->L, NULL, Lookaside->L.FreeEx, Lookaside, __builtin_return_address(0));
}

void ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    FreeCached(Lookaside->L, NULL, Lookaside->L.FreeEx, Lookaside, __builtin_return_address(0));
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    return AllocateFrom(Lookaside->L, Kind::Ex, Lookaside, __builtin_return_address(0));
}

void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry)
{
    FreeTo(Lookaside->L, Kind::Ex, Entry, Lookaside, __builtin_return_address(0));
}
