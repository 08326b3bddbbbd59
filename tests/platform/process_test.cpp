// Emulated user processes: probing, locking and securing their ranges, views of common
// buffers and device registers mapped into them, MmMapIoSpace of a BAR, and the rule
// that a view is removed in its own process.
#include "g7/process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/machine.h"

namespace {

// Member order matters here: the machine is built first, then the scope, then the process, and
// destruction runs in reverse. TearDown runs before any of these destructors, so process_ is still
// alive when Shutdown collects its findings. Tests therefore release what they take from process_
// and dma_ themselves.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { dma_ = g7::CreateDmaAdapter(machine_); }
    void TearDown() override
    {
        // The adapter goes while the machine is still in scope, then the scope ends, then Shutdown
        // hands over its findings. Each finding becomes a failure, so a test whose own
        // expectations all pass still fails if it leaves something behind.
        g7::FreeDmaAdapter(dma_);
        scope_.reset();
        auto findings = machine_.Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    // Held in an optional so that TearDown can end the scope ahead of Shutdown instead of waiting
    // for member destruction.
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    PDMA_ADAPTER dma_ = nullptr;
    g7::UserProcess process_;
};

// The status a guarded block sees, STATUS_SUCCESS when nothing was raised.
template <typename F>
NTSTATUS Guarded(F f)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The filter takes whatever is raised, and the code is read inside the handler because
    // GetExceptionCode is valid only in the filter or handler. What f returns is dropped, so a
    // call that reports failure by its return value would still look like STATUS_SUCCESS here.
    __try {
        f();
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

TEST_F(ProcessTest, ProbesAcceptOnlyTheCurrentProcesssMemoryWithItsProtection)
{
    auto* user = static_cast<uint8_t*>(process_.Allocate(3 * PAGE_SIZE));
    // Pages one and two stay writable and page three becomes read-only, which lets one allocation
    // serve both the read and the write outcomes below.
    ASSERT_TRUE(process_.Protect(user + 2 * PAGE_SIZE, PAGE_SIZE, false));
    // Memory of the test program that no emulated process allocated, so it stands for a kernel
    // address.
    static uint8_t kernel[64];
    g7::UserProcess other;
    auto* foreign = static_cast<uint8_t*>(other.Allocate(PAGE_SIZE));

    struct Case {
        const char* what;
        const void* address;
        size_t length;
        ULONG alignment;
        NTSTATUS read;
        NTSTATUS write;
    };
    // Lengths are chosen to end on or just over a boundary. The first case starts at 10 and runs 2
    // * PAGE_SIZE - 10 bytes, stopping exactly at the read-only page. The second reaches one byte
    // into that page, enough to fail the write probe. The third starts 4 bytes before the end and
    // asks for 8. The last has length zero, so its kernel address is not checked.
    const Case cases[] = {
        {"own read-write pages", user + 10, 2 * PAGE_SIZE - 10, 1, STATUS_SUCCESS, STATUS_SUCCESS},
        {"into the read-only page", user + PAGE_SIZE, PAGE_SIZE + 1, 1, STATUS_SUCCESS, STATUS_ACCESS_VIOLATION},
        {"past the end", user + 3 * PAGE_SIZE - 4, 8, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"a kernel address", kernel, sizeof(kernel), 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"another process's memory", foreign, 16, 1, STATUS_ACCESS_VIOLATION, STATUS_ACCESS_VIOLATION},
        {"misaligned", user + 2, 8, 4, STATUS_DATATYPE_MISALIGNMENT, STATUS_DATATYPE_MISALIGNMENT},
        {"nothing at a kernel address", kernel, 0, 1, STATUS_SUCCESS, STATUS_SUCCESS},
    };
    g7::UserProcessScope bound(process_);
    EXPECT_EQ(PsGetCurrentProcess(), process_.eprocess());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Guarded([&] { ProbeForRead(c.address, c.length, c.alignment); }), c.read);
        EXPECT_EQ(Guarded([&] { ProbeForWrite(const_cast<void*>(c.address), c.length, c.alignment); }), c.write);
    }
    EXPECT_TRUE(other.Free(foreign));
}

TEST_F(ProcessTest, ASystemThreadHasNoUserMemory)
{
    void* user = process_.Allocate(PAGE_SIZE);
    // No UserProcessScope is open in this test, so the address is valid in process_ but not in the
    // context that probes it.
    EXPECT_NE(PsGetCurrentProcess(), process_.eprocess());
    EXPECT_EQ(Guarded([&] { ProbeForRead(user, 4, 1); }), STATUS_ACCESS_VIOLATION);
    // A different raised code comes back unchanged, which shows that Guarded reports the actual
    // status and that the access violation above is not a fixed answer.
    EXPECT_EQ(Guarded([] { ExRaiseStatus(STATUS_INVALID_PARAMETER); }), STATUS_INVALID_PARAMETER);
}

TEST_F(ProcessTest, LockingForWriteRaisesOnAReadOnlyRangeAndLocksNothing)
{
    auto* user = static_cast<uint8_t*>(process_.Allocate(2 * PAGE_SIZE));
    ASSERT_TRUE(process_.Protect(user + PAGE_SIZE, PAGE_SIZE, false));
    g7::UserProcessScope bound(process_);
    // The range starts 100 bytes into the writable page and is one page long, so its last 100
    // bytes lie in the read-only page. A lock that checked just the first page would wrongly
    // succeed.
    PMDL mdl = IoAllocateMdl(user + 100, PAGE_SIZE, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);

    // IoModifyAccess needs write access to the whole range. After the raise the MDL must carry no
    // locked flag and the process no lock, or the second attempt on the same MDL would start from
    // a half-done state.
    EXPECT_EQ(Guarded([&] { MmProbeAndLockPages(mdl, UserMode, IoModifyAccess); }), STATUS_ACCESS_VIOLATION);
    EXPECT_FALSE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(process_.LockedCount(), 0u);

    ASSERT_EQ(Guarded([&] { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }), STATUS_SUCCESS);
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    EXPECT_EQ(mdl->Process, process_.eprocess());
    EXPECT_EQ(process_.LockedCount(), 1u);
    EXPECT_FALSE(process_.Free(user));  // locked pages stay
    MmUnlockPages(mdl);
    EXPECT_EQ(process_.LockedCount(), 0u);
    IoFreeMdl(mdl);

    static uint8_t kernel[PAGE_SIZE];
    mdl = IoAllocateMdl(kernel, sizeof(kernel), FALSE, FALSE, nullptr);
    // UserMode makes the lock probe the address as a user one, so a kernel buffer is refused.
    // Nothing was locked, and the MDL is freed without MmUnlockPages.
    EXPECT_EQ(Guarded([&] { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }), STATUS_ACCESS_VIOLATION);
    IoFreeMdl(mdl);
    EXPECT_TRUE(process_.Free(user));
}

TEST_F(ProcessTest, LockedUserPagesGetASystemViewOfTheirOwn)
{
    auto* user = static_cast<uint8_t*>(process_.Allocate(3 * PAGE_SIZE));
    ASSERT_TRUE(process_.Protect(user + 2 * PAGE_SIZE, PAGE_SIZE, false));  // the range spans two host mappings
    g7::UserProcessScope bound(process_);
    // With 4096-byte pages the range runs from offset 100 to 8302, that is 110 bytes into the
    // third page. That page is read-only, so the lock below asks for read access.
    PMDL mdl = IoAllocateMdl(user + 100, 2 * PAGE_SIZE + 10, FALSE, FALSE, nullptr);
    ASSERT_EQ(Guarded([&] { MmProbeAndLockPages(mdl, UserMode, IoReadAccess); }), STATUS_SUCCESS);
    auto* system = static_cast<uint8_t*>(
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(system, nullptr);
    EXPECT_NE(system, user + 100);
    // The view is at another address but keeps the offset within the page, so system[n] is the
    // same byte as user[100 + n]. The checks below rely on this: system[PAGE_SIZE] against
    // user[100 + PAGE_SIZE], and system[5] against user[105].
    EXPECT_EQ(BYTE_OFFSET(system), 100u);
    user[100 + PAGE_SIZE] = 0x31;  // the process writes, the kernel reads
    EXPECT_EQ(system[PAGE_SIZE], 0x31);
    system[5] = 0x13;
    EXPECT_EQ(user[105], 0x13);
    // The MDL already has a system mapping, so this returns the existing one and there is still a
    // single view to unmap.
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), system);
    // The view is removed before the pages are unlocked, and the memory can be freed once both are
    // gone.
    MmUnmapLockedPages(system, mdl);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    EXPECT_TRUE(process_.Free(user));
}

TEST_F(ProcessTest, SecuringHoldsTheRangeAndRefusesWhatItCannotPromise)
{
    auto* user = static_cast<uint8_t*>(process_.Allocate(2 * PAGE_SIZE));
    ASSERT_TRUE(process_.Protect(user + PAGE_SIZE, PAGE_SIZE, false));
    g7::UserProcessScope bound(process_);

    // The range includes the read-only page, so read-write access cannot be promised for all of it
    // and no handle is given.
    EXPECT_EQ(MmSecureVirtualMemory(user, 2 * PAGE_SIZE, PAGE_READWRITE), nullptr);
    HANDLE read_only = MmSecureVirtualMemory(user + PAGE_SIZE, PAGE_SIZE, PAGE_READONLY);
    EXPECT_NE(read_only, nullptr);
    HANDLE read_write = MmSecureVirtualMemory(user, PAGE_SIZE, PAGE_READWRITE);
    ASSERT_NE(read_write, nullptr);
    EXPECT_EQ(process_.SecuredCount(), 2u);
    // While the range is secured for read-write, neither taking away write access nor freeing it
    // may succeed. The same two calls succeed further down, after both handles are released.
    EXPECT_FALSE(process_.Protect(user, PAGE_SIZE, false));
    EXPECT_FALSE(process_.Free(user));
    MmUnsecureVirtualMemory(read_write);
    MmUnsecureVirtualMemory(read_only);
    EXPECT_EQ(process_.SecuredCount(), 0u);
    EXPECT_TRUE(process_.Protect(user, PAGE_SIZE, false));
    EXPECT_TRUE(process_.Free(user));
    // The address is no longer memory of the process after the free, so even read-only access
    // cannot be secured.
    EXPECT_EQ(MmSecureVirtualMemory(user, PAGE_SIZE, PAGE_READONLY), nullptr);
}

TEST_F(ProcessTest, AViewOfACommonBufferAliasesItsPagesAtAnotherAddress)
{
    PHYSICAL_ADDRESS bus{};
    const ULONG length = 2 * PAGE_SIZE;
    auto* kva = static_cast<uint8_t*>(dma_->DmaOperations->AllocateCommonBuffer(dma_, length, &bus, TRUE));
    ASSERT_NE(kva, nullptr);
    // The MDL describes non-paged memory, so MmBuildMdlForNonPagedPool fills it in without a probe
    // or lock, and no unlock is due at the end.
    PMDL mdl = IoAllocateMdl(kva, length, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    {
        g7::UserProcessScope bound(process_);
        auto* view = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
            mdl, UserMode, MmNonCached, nullptr, FALSE, NormalPagePriority | MdlMappingNoExecute));
        ASSERT_NE(view, nullptr);
        EXPECT_NE(view, kva);
        EXPECT_NE(reinterpret_cast<ULONG64>(view), static_cast<ULONG64>(bus.QuadPart));
        view[PAGE_SIZE + 5] = 0x5a;  // the user library writes ...
        EXPECT_EQ(kva[PAGE_SIZE + 5], 0x5a);  // ... and the kernel and the device see it
        kva[7] = 0xa5;
        EXPECT_EQ(view[7], 0xa5);
        // The same byte is read a third way, through the bus address the adapter gave out, which
        // ties the user view to what the device would reach.
        EXPECT_EQ(*static_cast<uint8_t*>(g7::TranslateBusAddress(dma_, static_cast<ULONG64>(bus.QuadPart) +
                                                                            PAGE_SIZE + 5, 1)),
                  0x5a);

        g7::UserViewInfo info;
        // The lookup uses an address 100 bytes inside the view, yet must return the whole view:
        // its start and full length.
        ASSERT_TRUE(process_.FindView(view + 100, &info));
        EXPECT_EQ(info.user, view);
        EXPECT_EQ(info.length, length);
        EXPECT_FALSE(info.device);
        EXPECT_TRUE(info.writable);
        EXPECT_EQ(info.cache, MmNonCached);
        EXPECT_EQ(Guarded([&] { ProbeForWrite(view, length, 4); }), STATUS_SUCCESS);

        // A second view of the same MDL, without write access. Both show the same pages, but
        // protection belongs to the view: the probe for write fails on this one while it passed on
        // the first.
        auto* read_only = static_cast<uint8_t*>(MmMapLockedPagesSpecifyCache(
            mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority | MdlMappingNoWrite));
        ASSERT_TRUE(process_.FindView(read_only, &info));
        EXPECT_FALSE(info.writable);
        EXPECT_EQ(read_only[PAGE_SIZE + 5], 0x5a);
        EXPECT_EQ(Guarded([&] { ProbeForRead(read_only, 8, 1); }), STATUS_SUCCESS);
        EXPECT_EQ(Guarded([&] { ProbeForWrite(read_only, 8, 1); }), STATUS_ACCESS_VIOLATION);
        EXPECT_EQ(process_.ViewCount(), 2u);

        // Both views go while their process is still bound, and before the MDL and the common
        // buffer they depend on.
        MmUnmapLockedPages(read_only, mdl);
        MmUnmapLockedPages(view, mdl);
        EXPECT_EQ(process_.ViewCount(), 0u);
        EXPECT_EQ(Guarded([&] { ProbeForRead(view, 8, 1); }), STATUS_ACCESS_VIOLATION);
    }
    IoFreeMdl(mdl);
    dma_->DmaOperations->FreeCommonBuffer(dma_, length, bus, kva, TRUE);
}

// A view keeps the pages it shows here (it is a second mapping of them): on Windows the
// process would keep reaching pages the system gave to someone else. Freeing a common
// buffer while a process still maps any page of it is the driver's violation; once the
// view is gone the buffer goes.
TEST_F(ProcessTest, FreeingACommonBufferAProcessStillMapsIsAViolation)
{
    PHYSICAL_ADDRESS bus{};
    const ULONG length = 3 * PAGE_SIZE;
    auto* kva = static_cast<uint8_t*>(dma_->DmaOperations->AllocateCommonBuffer(dma_, length, &bus, TRUE));
    ASSERT_NE(kva, nullptr);
    // A view of the middle page only.
    PMDL mdl = IoAllocateMdl(kva + PAGE_SIZE, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    {
        g7::UserProcessScope bound(process_);
        void* view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
        ASSERT_NE(view, nullptr);
        // EXPECT_DEATH runs the call in a child process, so here the buffer and the view are still
        // intact and can be released in the proper order: view, MDL, buffer.
        EXPECT_DEATH(dma_->DmaOperations->FreeCommonBuffer(dma_, length, bus, kva, TRUE),
                     "FreeCommonBuffer of bus address .* still maps it at");
        MmUnmapLockedPages(view, mdl);
    }
    IoFreeMdl(mdl);
    dma_->DmaOperations->FreeCommonBuffer(dma_, length, bus, kva, TRUE);
}

TEST_F(ProcessTest, AnInjectedMappingFailureRaises)
{
    PHYSICAL_ADDRESS bus{};
    auto* kva = dma_->DmaOperations->AllocateCommonBuffer(dma_, PAGE_SIZE, &bus, TRUE);
    PMDL mdl = IoAllocateMdl(kva, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    {
        g7::UserProcessScope bound(process_);
        // For UserMode this routine signals failure by raising, not by returning null, which is
        // why the call sits in Guarded. No view is left, so there is nothing to unmap.
        g7::InjectFault(machine_, "MmMapLockedPagesSpecifyCache");
        EXPECT_EQ(Guarded([&] {
                      MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
                  }),
                  STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(process_.ViewCount(), 0u);
    }
    IoFreeMdl(mdl);
    dma_->DmaOperations->FreeCommonBuffer(dma_, PAGE_SIZE, bus, kva, TRUE);
}

// Reads answer with their own offset and writes are kept in order with theirs, so a test can tell
// exactly which register an access reached.
class RecordingRegisters : public g7::RegisterWindowHandler {
public:
    ULONG64 ReadRegister(ULONG offset, int) override { return offset; }
    void WriteRegister(ULONG offset, ULONG64 value, int) override { writes.push_back({offset, value}); }
    std::vector<std::pair<ULONG, ULONG64>> writes;
};

TEST_F(ProcessTest, DoorbellPagesReachTheDeviceThroughIoSpaceAndUserViews)
{
    RecordingRegisters device;
    PUCHAR bar = g7::MapRegisterWindow(machine_, 0x10000, &device);
    // Gives the window a physical base, so a physical address can be turned into a register
    // offset: 0xE0003000 is offset 0x3000, and the write at kernel + 0x8 arrives at 0x3008.
    g7::SetRegisterWindowPhysical(bar, 0xE0000000ull);

    PHYSICAL_ADDRESS page{};
    page.QuadPart = 0xE0003000ll;
    auto* kernel = static_cast<PUCHAR>(MmMapIoSpace(page, PAGE_SIZE, MmNonCached));
    ASSERT_NE(kernel, nullptr);
    EXPECT_NE(kernel, bar + 0x3000);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kernel + 0x8), 0x11);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(kernel + 0x14)), 0x3014u);

    // A range the BAR does not hold, and an injected failure, map nothing.
    page.QuadPart = 0xE000F000ll;
    // The window is 0x10000 bytes and ends at 0xE0010000. Two pages from 0xE000F000 would end at
    // 0xE0011000, one page too far, so the whole request is refused.
    EXPECT_EQ(MmMapIoSpace(page, 2 * PAGE_SIZE, MmNonCached), nullptr);
    // Back to the address that mapped before, so that this refusal can come only from the injected
    // fault.
    page.QuadPart = 0xE0003000ll;
    g7::InjectFault(machine_, "MmMapIoSpace");
    EXPECT_EQ(MmMapIoSpace(page, PAGE_SIZE, MmNonCached), nullptr);

    PMDL mdl = IoAllocateMdl(kernel, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    EXPECT_TRUE(mdl->MdlFlags & MDL_IO_SPACE);
    {
        g7::UserProcessScope bound(process_);
        auto* user = static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmWriteCombined, nullptr, FALSE,
                                                                      NormalPagePriority | MdlMappingNoExecute));
        ASSERT_NE(user, nullptr);
        EXPECT_NE(user, kernel);
        g7::UserViewInfo info;
        ASSERT_TRUE(process_.FindView(user, &info));
        EXPECT_TRUE(info.device);
        EXPECT_EQ(info.cache, MmWriteCombined);
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(user + 0x14), 0x22);
        MmUnmapLockedPages(user, mdl);
    }
    IoFreeMdl(mdl);
    MmUnmapIoSpace(kernel, PAGE_SIZE);

    // The first write came through the kernel mapping and the second through the user view, at
    // 0x3000 + 0x14. The register read leaves no entry.
    const std::vector<std::pair<ULONG, ULONG64>> expected = {{0x3008, 0x11}, {0x3014, 0x22}};
    EXPECT_EQ(device.writes, expected);
    g7::UnmapRegisterWindow(bar);
}

TEST_F(ProcessTest, AMultiPageBufferMapsForDmaAsDiscontiguousPages)
{
    std::vector<uint8_t> buffer(3 * PAGE_SIZE + 200);
    // Moves up to the next page boundary; the outer remainder turns a full page into zero when the
    // buffer is already aligned. At most PAGE_SIZE - 1 bytes are skipped, leaving at least 2 *
    // PAGE_SIZE + 201, which covers the 100-byte offset and the two pages mapped.
    uint8_t* start = buffer.data() + (PAGE_SIZE - reinterpret_cast<uintptr_t>(buffer.data()) % PAGE_SIZE) % PAGE_SIZE;
    PMDL mdl = IoAllocateMdl(start + 100, 2 * PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    struct Seen {
        PDMA_ADAPTER dma;
        std::vector<SCATTER_GATHER_ELEMENT> elements;
        PSCATTER_GATHER_LIST list;
    } seen{dma_, {}, nullptr};
    KIRQL old;
    // GetScatterGatherList and PutScatterGatherList must be called at DISPATCH_LEVEL, so the level
    // is lowered only after the list is returned.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = dma_->DmaOperations->GetScatterGatherList(
        dma_, nullptr, mdl, MmGetMdlVirtualAddress(mdl), 2 * PAGE_SIZE,
        [](PDEVICE_OBJECT, PIRP, PSCATTER_GATHER_LIST list, PVOID context) {
            // The elements are copied out for the checks, and the list pointer is kept because
            // PutScatterGatherList needs it. The lambda captures nothing, as it must convert to a
            // plain function pointer, so the context argument carries the results.
            auto* s = static_cast<Seen*>(context);
            s->list = list;
            for (ULONG i = 0; i < list->NumberOfElements; i++) s->elements.push_back(list->Elements[i]);
        },
        &seen, TRUE);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(seen.elements.size(), 3u);  // 100 bytes in, two pages long: three pages
    // The lengths add up to the request: 3996 + 4096 + 100 = 8192 with 4096-byte pages.
    EXPECT_EQ(seen.elements[0].Length, PAGE_SIZE - 100u);
    EXPECT_EQ(seen.elements[1].Length, PAGE_SIZE);
    EXPECT_EQ(seen.elements[2].Length, 100u);
    for (size_t i = 0; i + 1 < seen.elements.size(); i++)
        EXPECT_NE(seen.elements[i].Address.QuadPart + seen.elements[i].Length, seen.elements[i + 1].Address.QuadPart)
            << "element " << i << " runs on into the next";
    // The second element begins at the second page's boundary, so its byte 100 is start[PAGE_SIZE
    // + 100].
    start[PAGE_SIZE + 100] = 0x77;
    EXPECT_EQ(*static_cast<uint8_t*>(
                  g7::TranslateBusAddress(dma_, static_cast<ULONG64>(seen.elements[1].Address.QuadPart) + 100, 1)),
              0x77);
    dma_->DmaOperations->PutScatterGatherList(dma_, seen.list, TRUE);
    KeLowerIrql(old);
    IoFreeMdl(mdl);
}

using ProcessDeathTest = ProcessTest;

TEST_F(ProcessDeathTest, AViewRemovedOutsideItsProcessOrLeftAtItsEndStopsTheMachine)
{
    PHYSICAL_ADDRESS bus{};
    auto* kva = dma_->DmaOperations->AllocateCommonBuffer(dma_, PAGE_SIZE, &bus, TRUE);
    PMDL mdl = IoAllocateMdl(kva, PAGE_SIZE, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // Declared outside the block so that the view outlives the binding and can be misused below
    // with no process bound.
    PVOID view = nullptr;
    {
        g7::UserProcessScope bound(process_);
        view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    }
    EXPECT_DEATH(MmUnmapLockedPages(view, mdl), "removed in the context of the process that owns it");
    // The explicit destructor call happens in the child process of the death test. Here process_
    // is untouched, so it can be bound again to remove the view properly.
    EXPECT_DEATH(process_.~UserProcess(), "PROCESS_HAS_LOCKED_PAGES");
    {
        g7::UserProcessScope bound(process_);
        MmUnmapLockedPages(view, mdl);
    }
    IoFreeMdl(mdl);
    dma_->DmaOperations->FreeCommonBuffer(dma_, PAGE_SIZE, bus, kva, TRUE);
}

}  // namespace
