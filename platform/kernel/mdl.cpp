// MDLs: allocation, partial MDLs, building for non-paged memory, locking and the
// system-space mappings.
#include <map>
#include <mutex>
#include <set>

#include "core.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/pool.h"
#include "process_internal.h"

namespace g7 {

namespace {

// ' ldM' shows as "Mdl ", the tag MDLs have on Windows.
constexpr ULONG kMdlTag = ' ldM';

constexpr ULONG kNoMoreSystemPtes = 0x3F;
constexpr ULONG kTargetMdlTooSmall = 0x40;

// A page's frame number. Every kernel buffer is host memory, so for now the frame is
// the host page address; the bus-address registry of DMA will take this place.
PFN_NUMBER PageFrameOf(ULONG_PTR page_address) { return page_address >> PAGE_SHIFT; }

// The record of outstanding MDLs, kept per machine, by which IoFreeMdl tells a valid free from a
// second one or from an MDL the driver set up itself. Hold mu for each access to live.
struct MdlBook {
    std::mutex mu;
    std::map<MachineState*, std::set<PMDL>> live;  // from IoAllocateMdl, not yet freed
};

MdlBook& Book()
{
    // Allocated once and never deleted, so the book remains usable while other static objects are
    // being destroyed at exit.
    static auto* book = new MdlBook();
    return *book;
}

// Runs when a machine goes away. It drops the records only and frees no MDL; a leftover record
// would be taken for one of a later machine at the same address.
void ForgetMdls(MachineState& m)
{
    MdlBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.live.erase(&m);
}

struct RegisterHooks {
    RegisterHooks() { RegisterMachineGoneHook(ForgetMdls); }
} register_hooks;

// Counts the pages touched, not the bytes divided by the page size: with 4 KB pages, 0x20 bytes
// starting at page offset 0xFF0 span two pages.
ULONG SpanPages(const MDL* mdl) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount); }

// The number of pages the MDL describes, once its array is known to hold them all.
ULONG CheckRoomForPages(const MDL* mdl, const char* call)
{
    const ULONG pages = SpanPages(mdl);
    // Size is a signed 16-bit field, hence the cast through USHORT below: an MDL of 0x9000 bytes
    // would otherwise read as negative and widen to a huge size that passes the test.
    size_t needed = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
    if (static_cast<size_t>(static_cast<USHORT>(mdl->Size)) < needed)
        BugCheck(kDriverVerifierDetectedViolation, "%s: MDL %p of %u bytes cannot hold the %u pages it describes",
                 call, static_cast<const void*>(mdl), static_cast<USHORT>(mdl->Size), pages);
    return pages;
}

// Writes pages entries after the MDL header with no check of its own; the callers get the count
// from CheckRoomForPages first.
void FillPageFrames(PMDL mdl, ULONG pages)
{
    PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
    auto start = reinterpret_cast<ULONG_PTR>(mdl->StartVa);
    for (ULONG i = 0; i < pages; i++) pfns[i] = PageFrameOf(start + static_cast<ULONG_PTR>(i) * PAGE_SIZE);
}

// Clears both mapping flags together, so that a later free, unlock or reuse does not try to undo
// the same mapping again.
void Unmap(PMDL mdl)
{
    UnmapUserPagesFromSystem(mdl);
    mdl->MdlFlags &= ~(MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
}

}  // namespace

}  // namespace g7

using namespace g7;

// The header plus one frame number for each page touched. With 4 KB pages, 0x2000 bytes at page
// offset 0x10 need three entries, while the same length on a page boundary needs two.
SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    return sizeof(MDL) + ADDRESS_AND_SIZE_TO_SPAN_PAGES(Base, Length) * sizeof(PFN_NUMBER);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    // Windows 7 and later describe at most 4 GB less a page.
    if (Length > MAXULONG - PAGE_SIZE) return nullptr;
    SIZE_T size = MmSizeOfMdl(VirtualAddress, Length);
    // An MDL's Size is 16 bits, and every check of its page array reads it: a buffer of
    // more pages than that holds (some 32 MB) could not be described, and a wrapped Size
    // would fail the first build or lock of it. Refused, as older Windows refused it.
    if (size > 0xFFFF) return nullptr;
    auto* mdl = static_cast<PMDL>(PoolAllocate(false, size, kMdlTag, false, "IoAllocateMdl",
                                               __builtin_return_address(0)));
    if (mdl == nullptr) return nullptr;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    {
        MdlBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        // Recorded under the current machine, so the MDL has to be freed while that same machine
        // is current.
        book.live[&CurrentState()].insert(mdl);
    }
    if (Irp != nullptr) {
        // A primary buffer replaces the IRP's MDL pointer outright, without linking to a chain
        // already there; only a secondary buffer is appended.
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            // Walks the links themselves rather than the MDLs, so an empty chain needs no special
            // case: tail then still points at Irp->MdlAddress.
            PMDL* tail = &Irp->MdlAddress;
            while (*tail != nullptr) tail = &(*tail)->Next;
            *tail = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL Mdl)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
    {
        // The record is looked up before any field of the MDL is read, as a block freed earlier
        // may no longer hold an MDL. It is also erased before PoolFree: once the block is back in
        // the pool, another thread could be given the same address and record it anew.
        MdlBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        if (book.live[&CurrentState()].erase(Mdl) == 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "IoFreeMdl of %p, which is not an MDL from IoAllocateMdl (freed twice?)", static_cast<void*>(Mdl));
    }
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        BugCheck(kDriverVerifierDetectedViolation,
                 "IoFreeMdl of MDL %p whose pages are still locked (MmUnlockPages first)",
                 static_cast<void*>(Mdl));
    // A mapped partial MDL loses its mapping with it, as MmPrepareMdlForReuse would.
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) Unmap(Mdl);
    PoolFree(Mdl, kMdlTag, __builtin_return_address(0));
}

// Makes the target describe a part of the source by copying its frame numbers; no page is locked
// here. The lock stays with the source, so the target carries MDL_PARTIAL instead of
// MDL_PAGES_LOCKED. All checks come before the first write to the target.
void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length)
{
    auto source_va = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(SourceMdl));
    auto va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    // Wraps to a huge value when va lies below the source; the first half of the next test catches
    // that case. An offset equal to ByteCount passes and leaves an empty remainder.
    ULONG_PTR offset = va - source_va;
    if (va < source_va || offset > SourceMdl->ByteCount)
        BugCheck(kDriverVerifierDetectedViolation, "IoBuildPartialMdl: address %p lies outside source MDL %p [%p, +%u)",
                 VirtualAddress, static_cast<void*>(SourceMdl), reinterpret_cast<void*>(source_va),
                 SourceMdl->ByteCount);
    // Zero means the rest of the source: from offset 0x1800 in a source of 0x3000 bytes, Length
    // becomes 0x1800.
    if (Length == 0) Length = static_cast<ULONG>(SourceMdl->ByteCount - offset);
    // The sum is made in pointer width, so on a 64-bit host a large Length cannot wrap past this
    // check.
    if (offset + Length > SourceMdl->ByteCount)
        BugCheck(kDriverVerifierDetectedViolation,
                 "IoBuildPartialMdl: [%p, +%u) runs past the end of source MDL %p [%p, +%u)", VirtualAddress, Length,
                 static_cast<void*>(SourceMdl), reinterpret_cast<void*>(source_va), SourceMdl->ByteCount);
    if (TargetMdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED)
        BugCheck(kDriverVerifierDetectedViolation,
                 "IoBuildPartialMdl: target MDL %p is still mapped (MmPrepareMdlForReuse first)",
                 static_cast<void*>(TargetMdl));
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    if (static_cast<size_t>(static_cast<USHORT>(TargetMdl->Size)) < sizeof(MDL) + pages * sizeof(PFN_NUMBER))
        BugCheck(kTargetMdlTooSmall, "IoBuildPartialMdl: target MDL %p of %u bytes cannot hold %u pages",
                 static_cast<void*>(TargetMdl), static_cast<USHORT>(TargetMdl->Size), pages);

    TargetMdl->StartVa = PAGE_ALIGN(VirtualAddress);
    TargetMdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    TargetMdl->ByteCount = Length;
    TargetMdl->Process = SourceMdl->Process;
    // The flags are rebuilt rather than added to, so a reused target keeps nothing of its previous
    // source but how it was allocated.
    CSHORT flags = TargetMdl->MdlFlags & (MDL_ALLOCATED_FIXED_SIZE | MDL_ALLOCATED_MUST_SUCCEED);
    flags |= MDL_PARTIAL;
    flags |= SourceMdl->MdlFlags & (MDL_IO_SPACE | MDL_SOURCE_IS_NONPAGED_POOL);
    // Says that the mapping belongs to the source. MDL_MAPPED_TO_SYSTEM_VA stays clear in the
    // target, so MmUnmapLockedPages cannot take down the parent's mapping through it, and
    // MmGetSystemAddressForMdlSafe goes on to map the target itself.
    if (SourceMdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) flags |= MDL_PARENT_MAPPED_SYSTEM_VA;
    TargetMdl->MdlFlags = flags;
    if (SourceMdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA))
        TargetMdl->MappedSystemVa = static_cast<PUCHAR>(SourceMdl->MappedSystemVa) + offset;
    // Index of the first frame to copy, counted from the source's page-aligned start. With 4 KB
    // pages, a source at 0x10010 and a partial at 0x12800 give (0x12000 - 0x10000) >> 12 = 2.
    ULONG_PTR first = (reinterpret_cast<ULONG_PTR>(PAGE_ALIGN(VirtualAddress)) -
                       reinterpret_cast<ULONG_PTR>(SourceMdl->StartVa)) >> PAGE_SHIFT;
    memcpy(MmGetMdlPfnArray(TargetMdl), MmGetMdlPfnArray(SourceMdl) + first, pages * sizeof(PFN_NUMBER));
}

void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    // Locked, mapped and partial MDLs already have frames or an address that this build would
    // overwrite. A second build of a plain non-paged MDL is let through.
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL))
        BugCheck(kDriverVerifierDetectedViolation,
                 "MmBuildMdlForNonPagedPool called on MDL %p having incorrect flags 0x%x",
                 static_cast<void*>(mdl), static_cast<USHORT>(mdl->MdlFlags));
    FillPageFrames(mdl, CheckRoomForPages(mdl, "MmBuildMdlForNonPagedPool"));
    // Such memory is reachable at its own address, so no mapping is made and
    // MDL_MAPPED_TO_SYSTEM_VA stays clear; the mapping calls return this address for as long as
    // the source flag is set.
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    if (IsRegisterAddress(mdl->StartVa)) mdl->MdlFlags |= MDL_IO_SPACE;
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress)
{
    PHYSICAL_ADDRESS physical;
    // The identity mapping agrees with PageFrameOf: shifting this value right by PAGE_SHIFT gives
    // the frame number found in an MDL's array. Change the two together.
    physical.QuadPart = reinterpret_cast<LONGLONG>(BaseAddress);
    return physical;
}

void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    PMDL mdl = MemoryDescriptorList;
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL))
        BugCheck(kDriverVerifierDetectedViolation, "MmProbeAndLockPages called on MDL %p having incorrect flags 0x%x",
                 static_cast<void*>(mdl), static_cast<USHORT>(mdl->MdlFlags));
    // The room is checked ahead of LockUserPages, so an MDL too small for its range stops before
    // any user page is locked.
    const ULONG pages = CheckRoomForPages(mdl, "MmProbeAndLockPages");
    // Stays null for a kernel-mode lock, and MmMapLockedPagesSpecifyCache then uses the buffer's
    // own address instead of asking for a separate view.
    mdl->Process = nullptr;
    // A bad or read-only user range raises before anything is locked.
    if (AccessMode != KernelMode) LockUserPages(mdl, Operation);
    FillPageFrames(mdl, pages);
    // Set only once LockUserPages has returned: a range that raises leaves the MDL marked
    // unlocked, so it can be freed without MmUnlockPages.
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    // Read, write and modify name what is done to the memory, so both write and modify access set
    // the flag.
    if (Operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
}

void MmUnlockPages(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED))
        BugCheck(kDriverVerifierDetectedViolation, "MmUnlockPages of MDL %p, whose pages are not locked",
                 static_cast<void*>(mdl));
    // The mapping goes first, while the pages are still locked and Process is still set; a driver
    // need not unmap before it unlocks.
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) Unmap(mdl);
    UnlockUserPages(mdl);
    mdl->Process = nullptr;
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority)
{
    UNREFERENCED_PARAMETER(CacheType);
    UNREFERENCED_PARAMETER(RequestedAddress);
    PMDL mdl = MemoryDescriptorList;
    // One of three states will do: locked pages, non-paged memory, or a partial MDL, which relies
    // on its source for the lock.
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)))
        BugCheck(kDriverVerifierDetectedViolation, "MmMapLockedPagesSpecifyCache of MDL %p, whose pages are not locked",
                 static_cast<void*>(mdl));
    if (AccessMode != KernelMode) {
        // Mapping into a process changes its address space: only at or below APC_LEVEL.
        CheckIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
        // The user-mode path ends here: it is left out of the mapping counters below and does not
        // set the system mapping flags. CacheType matters only on this path.
        return MapIntoCurrentProcess(mdl, CacheType, Priority);
    }
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    MachineState& machine = CurrentState();
    // Counts requests, not mappings made: non-paged MDLs and calls that then fail are included. A
    // call that MmGetSystemAddressForMdlSafe answers from an existing address never gets here and
    // is not counted.
    if ((Priority & MdlMappingNoExecute) != 0)
        machine.no_execute_mappings.fetch_add(1, std::memory_order_relaxed);
    else
        machine.executable_mappings.fetch_add(1, std::memory_order_relaxed);
    // Comes before the already-mapped check, so non-paged MDLs, and partials that inherited the
    // flag, can be asked for repeatedly and need no unmap.
    if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) return mdl->MappedSystemVa;
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
        BugCheck(kDriverVerifierDetectedViolation, "MmMapLockedPagesSpecifyCache of MDL %p, which is already mapped",
                 static_cast<void*>(mdl));
    if (ShouldFail("MmMapLockedPagesSpecifyCache")) {
        if (BugCheckOnFailure)
            BugCheck(kNoMoreSystemPtes, "MmMapLockedPagesSpecifyCache of MDL %p found no system PTEs",
                     static_cast<void*>(mdl));
        return nullptr;
    }
    // Locked pages of a process get a system-space view of their own, so that a driver
    // using the process's address where the system address belongs is caught.
    PVOID system = MmGetMdlVirtualAddress(mdl);
    if (mdl->Process != nullptr) {
        system = MapUserPagesIntoSystem(mdl);
        if (system == nullptr) {
            if (BugCheckOnFailure)
                BugCheck(kNoMoreSystemPtes, "MmMapLockedPagesSpecifyCache of MDL %p found no system PTEs",
                         static_cast<void*>(mdl));
            return nullptr;
        }
    }
    mdl->MappedSystemVa = system;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    // This second flag is what IoFreeMdl and MmPrepareMdlForReuse look at to remove a partial's
    // mapping. A full MDL loses its own in MmUnlockPages or MmUnmapLockedPages.
    if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmUnmapLockedPages");
    // Mappings into a process are tried first, since they leave no mark in the flags tested next;
    // only an address not handled there must match the MDL's system mapping.
    if (UnmapFromProcess(BaseAddress, mdl)) return;
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || BaseAddress != mdl->MappedSystemVa)
        BugCheck(kDriverVerifierDetectedViolation, "MmUnmapLockedPages of %p, which is not the mapping of MDL %p",
                 BaseAddress, static_cast<void*>(mdl));
    Unmap(mdl);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    // Injectable even for an MDL that is mapped already, which on Windows cannot
    // fail, so that a driver's handling of NULL can be exercised.
    if (ShouldFail("MmGetSystemAddressForMdlSafe")) return nullptr;
    // A partial whose parent alone is mapped does not match here, as MDL_PARENT_MAPPED_SYSTEM_VA
    // is not among the flags tested.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    // FALSE for BugCheckOnFailure makes a lack of mappings come back as NULL for the caller to
    // handle.
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

namespace g7 {

SystemMappingCounts SystemMappings(Machine& machine)
{
    // Two separate loads: while drivers are still mapping, the pair need not belong to one moment.
    return {machine.state().no_execute_mappings.load(), machine.state().executable_mappings.load()};
}

}  // namespace g7

void MmPrepareMdlForReuse(PMDL Mdl)
{
    // Does nothing for an MDL without a partial mapping, so it may be called before each rebuild.
    // Unmapping clears the flag, which lets IoBuildPartialMdl accept the target again and makes a
    // second call harmless.
    if (Mdl->MdlFlags & MDL_PARTIAL_HAS_BEEN_MAPPED) MmUnmapLockedPages(Mdl->MappedSystemVa, Mdl);
}
