// MDLs: page arithmetic, allocation onto IRPs, non-paged and locked buffers, partial
// MDLs and system-space mappings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"

namespace {

// Lowest byte first, this tag reads "Mdl " in memory. The tests use it to count live MDL
// allocations in the machine's pool.
constexpr ULONG kMdlTag = ' ldM';

// One buffer and the results expected for it. Only the span depends on the offset; the other two
// results follow from the size alone.
struct SpanCase {
    ULONG_PTR offset;  // of the buffer in its page
    SIZE_T size;
    ULONG span_pages;
    ULONG bytes_to_pages;
    ULONG_PTR round_to_pages;
};

// The span is (offset + size + 0xFFF) >> 12. Two bytes at 0xFFF touch two pages though their size
// rounds to one, and an empty buffer at 0x10 still gives 0x100F >> 12 = 1.
constexpr SpanCase kSpanCases[] = {
    {0, 0, 0, 0, 0},
    {0x10, 0, 1, 0, 0},
    {0, 1, 1, 1, 0x1000},
    {0, 0x1000, 1, 1, 0x1000},
    {0, 0x1001, 2, 2, 0x2000},
    {0xFFF, 1, 1, 1, 0x1000},
    {0xFFF, 2, 2, 1, 0x1000},
    {0x800, 0x1000, 2, 1, 0x1000},
    {0x1, 0x2FFF, 3, 3, 0x3000},
    {0x1, 0x3000, 4, 3, 0x3000},
};

TEST(MdlPageMathTest, SpanAndRoundingFollowTheBufferOffset)
{
    for (auto& c : kSpanCases) {
        SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset << " size 0x" << c.size);
        // A made-up, page-aligned base plus the offset. It is never dereferenced: the macros and
        // MmSizeOfMdl only calculate with it.
        auto va = reinterpret_cast<PVOID>(0x7f0000000000ULL + 0x5000 + c.offset);
        EXPECT_EQ(ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, c.size), c.span_pages);
        EXPECT_EQ(BYTES_TO_PAGES(c.size), c.bytes_to_pages);
        EXPECT_EQ(ROUND_TO_PAGES(c.size), c.round_to_pages);
        EXPECT_EQ(BYTE_OFFSET(va), c.offset);
        EXPECT_EQ(PAGE_ALIGN(va), reinterpret_cast<PVOID>(0x7f0000005000ULL));
        // An MDL is its header followed by one page frame number for each page spanned, so its
        // size follows the span and not the rounded byte count.
        EXPECT_EQ(MmSizeOfMdl(va, c.size), sizeof(MDL) + c.span_pages * sizeof(PFN_NUMBER));
    }
}

// A page-aligned buffer of whole pages that the tests describe at various offsets.
struct Pages {
    explicit Pages(size_t count) : size(count * PAGE_SIZE), base(static_cast<uint8_t*>(aligned_alloc(PAGE_SIZE, size)))
    {
        // Each byte differs from its neighbours; as 7 is odd, the pattern runs through all 256
        // values before it repeats.
        for (size_t i = 0; i < size; i++) base[i] = static_cast<uint8_t>(i * 7);
    }
    ~Pages() { free(base); }
    // Must stay declared before `base`: members are initialized in this order, and the allocation
    // of `base` reads `size`.
    size_t size;
    uint8_t* base;
};

class MdlTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    // Binds the test's thread to the machine for the whole test. It stands after `machine_` so
    // that the binding ends before the machine is destroyed.
    g7::MachineScope scope_{machine_};
    Pages pages_{4};
};

// An MDL's Size is 16 bits: 8,185 page frames fill it. A buffer spanning more is refused
// rather than given an MDL whose wrapped Size fails its first build.
TEST_F(MdlTest, ABufferOfMorePagesThanAnMdlsSizeHoldsIsRefused)
{
    // One page more than the largest MDL describes, so that 8,185 pages starting at 0x234 still
    // end inside the buffer. With a 48-byte header and 8-byte frames, 8,185 pages make 65,528
    // bytes; one more makes 65,536, which wraps to 0 in 16 bits.
    Pages big(8186);
    struct Case {
        ULONG offset;
        ULONG length;
        bool described;
    } cases[] = {
        {0, 8185 * PAGE_SIZE, true},
        {0x234, 8184 * PAGE_SIZE, true},  // spans 8,185 pages
        {0x234, 8185 * PAGE_SIZE, false},
        {0, 8185 * PAGE_SIZE + 1, false},
        {0, 32u << 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset 0x" << std::hex << c.offset << " length 0x" << c.length);
        PMDL mdl = IoAllocateMdl(big.base + c.offset, c.length, FALSE, FALSE, nullptr);
        EXPECT_EQ(mdl != nullptr, c.described);
        if (mdl == nullptr) continue;
        MmBuildMdlForNonPagedPool(mdl);
        const ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(big.base + c.offset, c.length);
        // The last entry is the one a size that is too small would lose. Frame numbers here are
        // the virtual address shifted by PAGE_SHIFT, so those of adjacent pages are consecutive.
        EXPECT_EQ(MmGetMdlPfnArray(mdl)[pages - 1],
                  (reinterpret_cast<ULONG_PTR>(big.base) >> PAGE_SHIFT) + pages - 1);
        IoFreeMdl(mdl);
    }
}

TEST_F(MdlTest, AllocatedMdlDescribesTheBufferAndChainsOntoAnIrp)
{
    PIRP irp = IoAllocateIrp(1, FALSE);
    uint8_t* va = pages_.base + 0x234;
    // The buffer ends at 0x234 + 0x2000 = 0x2234 in the block, so it touches three pages although
    // its length is only two.
    PMDL first = IoAllocateMdl(va, 0x2000, FALSE, FALSE, irp);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Next, nullptr);
    EXPECT_EQ(first->Size, static_cast<CSHORT>(sizeof(MDL) + 3 * sizeof(PFN_NUMBER)));
    // Allocation records the address and length only. No flag is set until the MDL is built or its
    // pages are locked.
    EXPECT_EQ(first->MdlFlags, 0);
    EXPECT_EQ(first->StartVa, pages_.base);
    EXPECT_EQ(first->ByteOffset, 0x234u);
    EXPECT_EQ(first->ByteCount, 0x2000u);
    EXPECT_EQ(MmGetMdlVirtualAddress(first), va);
    EXPECT_EQ(irp->MdlAddress, first);

    // TRUE marks a secondary buffer, which goes to the end of the IRP's chain. With FALSE, as for
    // the first one, the MDL becomes the IRP's MdlAddress.
    PMDL second = IoAllocateMdl(pages_.base, 16, TRUE, FALSE, irp);
    PMDL third = IoAllocateMdl(pages_.base + 32, 16, TRUE, FALSE, irp);
    EXPECT_EQ(irp->MdlAddress, first);
    EXPECT_EQ(first->Next, second);
    EXPECT_EQ(second->Next, third) << "secondary buffers chain at the end";
    PMDL loose = IoAllocateMdl(pages_.base, 16, FALSE, FALSE, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kMdlTag), 4u);

    EXPECT_EQ(IoAllocateMdl(va, MAXULONG - PAGE_SIZE + 1, FALSE, FALSE, nullptr), nullptr)
        << "at most 4 GB less a page";
    // Makes the next call fail as if memory had run out; the same small request would otherwise
    // succeed.
    g7::InjectFault(machine_, "IoAllocateMdl");
    EXPECT_EQ(IoAllocateMdl(va, 16, FALSE, FALSE, nullptr), nullptr);

    // The MDLs are freed one by one, chained or not. The list holds their addresses already, so no
    // Next pointer is read from a freed MDL.
    for (PMDL m : {first, second, third, loose}) IoFreeMdl(m);
    IoFreeIrp(irp);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kMdlTag), 0u);
}

TEST_F(MdlTest, NonPagedBuildFillsPageFramesAndTheSystemAddress)
{
    uint8_t* va = pages_.base + 0xF00;
    // 0xF00 + 0x1200 = 0x2100: the buffer has 0x100 bytes on the first page, the whole second page
    // and 0x100 bytes on the third, hence three frames.
    PMDL mdl = IoAllocateMdl(va, 0x1200, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(mdl->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(mdl->MappedSystemVa, va);
    PPFN_NUMBER pfns = MmGetMdlPfnArray(mdl);
    auto first_frame = reinterpret_cast<ULONG_PTR>(pages_.base) >> PAGE_SHIFT;
    EXPECT_EQ(pfns[0], first_frame);
    EXPECT_EQ(pfns[1], first_frame + 1);
    EXPECT_EQ(pfns[2], first_frame + 2);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute), va);
    EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority), va);
    EXPECT_EQ(mdl->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL) << "non-paged memory needs no mapping";

    // The fault hits the call by name even though the address is already known, so a caller's null
    // check can be tested on non-paged memory as well.
    g7::InjectFault(machine_, "MmGetSystemAddressForMdlSafe");
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), va) << "one failure only";
    IoFreeMdl(mdl);
}

TEST_F(MdlTest, MdlInCallerMemoryWorksLikeAnAllocatedOne)
{
    // Room for two frames, because 0x1000 bytes at offset 0x10 run into a second page. The
    // alignment suits the pointers and frame numbers stored in it.
    alignas(8) uint8_t storage[sizeof(MDL) + 2 * sizeof(PFN_NUMBER)];
    auto mdl = reinterpret_cast<PMDL>(storage);
    uint8_t* va = pages_.base + 0x10;
    // An assertion, since going on with too small an array would let the build write frame numbers
    // past its end.
    ASSERT_EQ(MmSizeOfMdl(va, 0x1000), sizeof(storage));
    // The storage belongs to the test, so it is set up here and never passed to IoFreeMdl, which
    // accepts only MDLs from IoAllocateMdl.
    MmInitializeMdl(mdl, va, 0x1000);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), va);
    EXPECT_EQ(MmGetMdlByteCount(mdl), 0x1000u);
    EXPECT_EQ(MmGetMdlByteOffset(mdl), 0x10u);
}

TEST_F(MdlTest, LockedPagesMapOnDemandAndUnmapWhenUnlocked)
{
    uint8_t* va = pages_.base + 0x100;
    PMDL mdl = IoAllocateMdl(va, 0x2000, FALSE, FALSE, nullptr);
    // Write access adds MDL_WRITE_OPERATION to the locked flag; the read lock further down sets
    // the locked flag alone.
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    EXPECT_EQ(mdl->MdlFlags, MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
    EXPECT_EQ(MmGetMdlPfnArray(mdl)[2], (reinterpret_cast<ULONG_PTR>(pages_.base) >> PAGE_SHIFT) + 2);

    // The address of locked pages is obtained by mapping them, so a fault in the mapping call
    // comes out as a null address. The failed attempt must leave no mapped flag behind.
    g7::InjectFault(machine_, "MmMapLockedPagesSpecifyCache");
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, 0);

    auto* mapped = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped[0], va[0]);
    EXPECT_EQ(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA, MDL_MAPPED_TO_SYSTEM_VA);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), mapped) << "the mapping is kept";

    // The mapping made on demand has no unmap call of its own here: unlocking removes it together
    // with the lock, which leaves the flags at 0.
    MmUnlockPages(mdl);
    EXPECT_EQ(mdl->MdlFlags, 0);
    IoFreeMdl(mdl);

    PMDL read = IoAllocateMdl(va, 16, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(read, KernelMode, IoReadAccess);
    EXPECT_EQ(read->MdlFlags, MDL_PAGES_LOCKED);
    PVOID explicit_map = MmMapLockedPagesSpecifyCache(read, KernelMode, MmNonCached, nullptr, FALSE, HighPagePriority);
    EXPECT_EQ(explicit_map, va);
    // A mapping made explicitly can be undone on its own; the pages stay locked and still need
    // their unlock before the MDL is freed.
    MmUnmapLockedPages(explicit_map, read);
    EXPECT_EQ(read->MdlFlags, MDL_PAGES_LOCKED);
    MmUnlockPages(read);
    IoFreeMdl(read);
}

TEST_F(MdlTest, PartialMdlTakesItsSliceOfTheSourcePages)
{
    uint8_t* va = pages_.base + 0x100;
    PMDL source = IoAllocateMdl(va, 0x3000, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(source);
    // Allocated for the source's full range, so it has frames enough for each slice built into it
    // below.
    PMDL partial = IoAllocateMdl(va, 0x3000, FALSE, FALSE, nullptr);

    uint8_t* slice = va + 0x1000;  // page 1 offset 0x100, into page 2
    // 0x100 + 0x1800 = 0x1900 covers two pages, so the partial copies the source's frames 1 and 2
    // to its own entries 0 and 1.
    IoBuildPartialMdl(source, partial, slice, 0x1800);
    EXPECT_EQ(partial->StartVa, pages_.base + 0x1000);
    EXPECT_EQ(partial->ByteOffset, 0x100u);
    EXPECT_EQ(partial->ByteCount, 0x1800u);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL | MDL_SOURCE_IS_NONPAGED_POOL);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), slice);
    EXPECT_EQ(MmGetMdlPfnArray(partial)[0], MmGetMdlPfnArray(source)[1]);
    EXPECT_EQ(MmGetMdlPfnArray(partial)[1], MmGetMdlPfnArray(source)[2]);

    // This address is 0x3000 into the block and the source ends at 0x3100, so 0x100 bytes remain.
    // The partial can be rebuilt directly because it was never mapped.
    IoBuildPartialMdl(source, partial, va + 0x2F00, 0);  // the source's fourth page
    EXPECT_EQ(partial->ByteCount, 0x100u) << "length 0 is the rest of the source";
    EXPECT_EQ(MmGetMdlPfnArray(partial)[0], MmGetMdlPfnArray(source)[3]);
    IoBuildPartialMdl(source, partial, va, 0x3000);
    EXPECT_EQ(partial->ByteCount, 0x3000u) << "the whole source is a partial too";
    IoFreeMdl(partial);
    IoFreeMdl(source);
}

TEST_F(MdlTest, PartialOfALockedSourceIsMappedAndReleasedWithIt)
{
    uint8_t* va = pages_.base;
    PMDL source = IoAllocateMdl(va, 0x4000, FALSE, FALSE, nullptr);
    MmProbeAndLockPages(source, KernelMode, IoReadAccess);
    PMDL partial = IoAllocateMdl(va, 0x1000, FALSE, FALSE, nullptr);
    IoBuildPartialMdl(source, partial, va + 0x2000, 0x1000);
    // The partial does not take over the locked flag: the lock stays with the source, which alone
    // is unlocked at the end.
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(partial, NormalPagePriority), va + 0x2000);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL | MDL_MAPPED_TO_SYSTEM_VA | MDL_PARTIAL_HAS_BEEN_MAPPED);
    // Drops the partial's mapping before the MDL is built again for another slice; both mapping
    // flags go with it.
    MmPrepareMdlForReuse(partial);
    EXPECT_EQ(partial->MdlFlags, MDL_PARTIAL);
    IoBuildPartialMdl(source, partial, va + 0x3000, 0x1000);
    // The address is not needed; the call only gives the partial a mapping for IoFreeMdl to
    // release.
    MmGetSystemAddressForMdlSafe(partial, NormalPagePriority);
    IoFreeMdl(partial);  // a mapped partial MDL goes with its mapping
    // The partial is gone by now. Its pages were locked through the source, so they must stay
    // locked for as long as the partial is in use.
    MmUnlockPages(source);
    IoFreeMdl(source);
}

using MdlDeathTest = MdlTest;

TEST_F(MdlDeathTest, FreeingALockedMdlStopsTheMachine)
{
    // Each statement runs in a child process that dies, so what it allocates or locks never
    // reaches this process, and the cases do not affect each other.
    EXPECT_DEATH(
        {
            PMDL mdl = IoAllocateMdl(pages_.base, 64, FALSE, FALSE, nullptr);
            MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
            IoFreeMdl(mdl);
        },
        "BUGCHECK 0x000000C4.*IoFreeMdl of MDL .* still locked");
    EXPECT_DEATH(
        {
            PMDL mdl = IoAllocateMdl(pages_.base, 64, FALSE, FALSE, nullptr);
            IoFreeMdl(mdl);
            IoFreeMdl(mdl);
        },
        "not an MDL from IoAllocateMdl \\(freed twice\\?\\)");
    // The first lock asks for read access, so the flags found by the second are MDL_PAGES_LOCKED
    // alone, the 0x2 in the message.
    EXPECT_DEATH(
        {
            PMDL mdl = IoAllocateMdl(pages_.base, 64, FALSE, FALSE, nullptr);
            MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
            MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        },
        "MmProbeAndLockPages called on MDL .* having incorrect flags 0x2");
    // This MDL was neither locked nor built for non-paged memory, so it has no page frames to map.
    EXPECT_DEATH(
        {
            PMDL mdl = IoAllocateMdl(pages_.base, 64, FALSE, FALSE, nullptr);
            MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
        },
        "whose pages are not locked");
}

TEST_F(MdlDeathTest, PartialMdlOutsideItsSourceStopsTheMachine)
{
    uint8_t* va = pages_.base + 0x100;
    PMDL source = IoAllocateMdl(va, 0x1000, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(source);
    PMDL partial = IoAllocateMdl(va, 0x1000, FALSE, FALSE, nullptr);
    EXPECT_DEATH(IoBuildPartialMdl(source, partial, va - 1, 16), "lies outside source MDL");
    // 0xFF0 + 0x20 = 0x1010, which is 0x10 bytes more than the source's length of 0x1000.
    EXPECT_DEATH(IoBuildPartialMdl(source, partial, va + 0xFF0, 0x20), "runs past the end of source MDL");
    // 16 bytes at page offset 0x100 need one frame. The slice tried below runs from 0xF00 to
    // 0x1100 in the block, ending exactly where the source ends but needing two frames.
    PMDL small = IoAllocateMdl(va, 16, FALSE, FALSE, nullptr);
    // Inside the source, but across two pages that a one-page MDL cannot hold.
    EXPECT_DEATH(IoBuildPartialMdl(source, small, va + 0xE00, 0x200), "BUGCHECK 0x00000040");
    IoFreeMdl(small);
    IoFreeMdl(partial);
    IoFreeMdl(source);
}

}  // namespace
