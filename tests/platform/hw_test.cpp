// Device plumbing: register windows behind the register accessors, DMA adapters with
// their bus-address space, and interrupt lines connected with IoConnectInterruptEx.
#include "g7/hw.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <optional>
#include <set>
#include <vector>

#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"

namespace {

// Turns whatever the machine reports at shutdown into a test failure, so a test using this fixture
// must release every window, buffer, mapping and interrupt it makes. Tests that expect findings
// own their machine instead.
class MachineTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The thread leaves the machine before Shutdown runs. The tests that own a machine keep
        // the same order by closing the scope's block first.
        scope_.reset();
        auto findings = machine_.Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    // Held in an optional so that TearDown can end it early. It is built from machine_, which
    // therefore has to be declared before it.
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
};

// --- Register windows ------------------------------------------------------------

struct Access {
    bool write;
    ULONG offset;
    // Stays 0 for a read, since the handler logs the request and not the answer.
    ULONG64 value;
    int width;
    // Lets a whole log be compared with an expected list in one step, order included.
    bool operator==(const Access&) const = default;
};

class RecordingHandler : public g7::RegisterWindowHandler {
public:
    // Answers with the top bytes of a fixed pattern, so the result shows the width that was asked
    // for. Width 1 shifts by 56 and gives 0x11, width 2 gives 0x1122, width 4 gives 0x11223344 and
    // width 8 gives the whole value. A width of 0 would shift by 64, which is undefined.
    ULONG64 ReadRegister(ULONG offset, int width) override
    {
        accesses.push_back({false, offset, 0, width});
        return 0x1122334455667788ull >> (64 - 8 * width);
    }
    void WriteRegister(ULONG offset, ULONG64 value, int width) override
    {
        accesses.push_back({true, offset, value, width});
    }
    std::vector<Access> accesses;
};

using RegisterWindowTest = MachineTest;

TEST_F(RegisterWindowTest, EveryAccessorWidthReachesTheHandlerWithItsOffset)
{
    RecordingHandler handler;
    // The size is deliberately not a whole number of pages, so the checks below show that the
    // window ends at the exact byte, 0x200f inside and 0x2010 outside.
    PUCHAR base = g7::MapRegisterWindow(machine_, 0x2010, &handler);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(base) % 4096, 0u);
    EXPECT_TRUE(g7::IsRegisterAddress(base + 0x200f));
    EXPECT_FALSE(g7::IsRegisterAddress(base + 0x2010));

    WRITE_REGISTER_UCHAR(base + 0x3, 0xab);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x10), 0xbeef);
    // The remainder is taken before the addition: 0x1b000 % 0x2000 is 0x1000, the offset expected
    // in the log.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x1b000 % 0x2000), 0x12345678);
    // 0x2008 plus eight bytes ends exactly at 0x2010, so this is the last aligned 8-byte register
    // of the window.
    WRITE_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base + 0x2008), 0x0102030405060708ull);
    EXPECT_EQ(READ_REGISTER_UCHAR(base + 0x7), 0x11);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + 0x2)), 0x1122);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x200c)), 0x11223344u);
    EXPECT_EQ(READ_REGISTER_ULONG64(reinterpret_cast<volatile ULONG64*>(base)), 0x1122334455667788ull);

    std::vector<Access> expected = {
        {true, 0x3, 0xab, 1},     {true, 0x10, 0xbeef, 2},  {true, 0x1000, 0x12345678, 4},
        {true, 0x2008, 0x0102030405060708ull, 8},            {false, 0x7, 0, 1},
        {false, 0x2, 0, 2},       {false, 0x200c, 0, 4},    {false, 0x0, 0, 8},
    };
    // Comparing the complete log also rules out extra accesses, or one wide access split into
    // several.
    EXPECT_EQ(handler.accesses, expected);
    g7::UnmapRegisterWindow(base);
    EXPECT_FALSE(g7::IsRegisterAddress(base));
}

// A thread remembers the window it reached last; an access after the window went
// must stop the machine all the same.
TEST_F(RegisterWindowTest, AWindowUnmappedAfterItsLastAccessStopsTheMachine)
{
    RecordingHandler handler;
    PUCHAR base = g7::MapRegisterWindow(machine_, 0x1000, &handler);
    // This write and the read after it make the window the one this thread reached last, which is
    // the state the test needs before the unmapping.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x40), 1);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x40)), 0x11223344u);
    EXPECT_EQ(handler.accesses.size(), 2u);
    g7::UnmapRegisterWindow(base);
    // The statement dies in a child process, so the parent's machine goes on and can still be shut
    // down by the fixture.
    EXPECT_DEATH(WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x40), 2),
                 "the address is in no device register window");
}

TEST_F(RegisterWindowTest, AccessesOutsideAWindowOrMisalignedStopTheMachine)
{
    RecordingHandler handler;
    PUCHAR base = g7::MapRegisterWindow(machine_, 0x1000, &handler);
    ULONG memory = 0;
    EXPECT_DEATH(READ_REGISTER_ULONG(&memory), "READ_REGISTER_ULONG at .*in no device register window");
    // Bytes 0xffe to 0x1001 cross the window's end and are misaligned too. The expected message is
    // the one about the window, so the range is judged before the alignment.
    EXPECT_DEATH(WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0xffe), 1),
                 "WRITE_REGISTER_ULONG at .*in no device register window");
    // Wholly inside the window, so only the alignment can stop this one: offset 2 is no multiple
    // of 4.
    EXPECT_DEATH(WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + 0x2), 1),
                 "4-byte register access must be aligned");
    // A driver that dereferences the window instead of calling the accessors crashes.
    EXPECT_DEATH(*reinterpret_cast<volatile ULONG*>(base + 0x10) = 1, "");
    // The access is volatile, so the read happens although its value is thrown away. The empty
    // pattern accepts any message, because the fault comes from the memory itself and not from an
    // accessor's check.
    EXPECT_DEATH((void)*reinterpret_cast<volatile ULONG*>(base + 0x10), "");
    g7::UnmapRegisterWindow(base);
    EXPECT_DEATH(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base)), "in no device register window");
    EXPECT_TRUE(handler.accesses.empty());
}

// MDL building asks whether an address is device memory without a lock; the answers
// must be those of the window table, for views that outlive their device, and when
// more windows are mapped than the lock-free copy holds.
TEST_F(RegisterWindowTest, IsRegisterAddressAnswersForWindowsAndTheirViews)
{
    RecordingHandler handler;
    PUCHAR device = g7::MapRegisterWindow(machine_, 0x3000, &handler);
    // Gives the window a physical address, so that MmMapIoSpace calls for addresses from
    // 0xfe000000 up to 0xfe002fff can find it.
    g7::SetRegisterWindowPhysical(device, 0xfe000000ull);
    auto io_space = [](ULONG64 physical, SIZE_T length) {
        PHYSICAL_ADDRESS a;
        a.QuadPart = static_cast<LONGLONG>(physical);
        return static_cast<PUCHAR>(MmMapIoSpace(a, length, MmNonCached));
    };
    // Starts 0x1000 into the device's range and spans 0x100 bytes, so the window, this view and
    // the next one each have bounds of their own to check.
    PUCHAR view = io_space(0xfe001000ull, 0x100);
    PUCHAR physical = io_space(0xfe002000ull, 0x800);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(physical, nullptr);
    // Mapped and removed again before any question is asked, to have an address that once was
    // register space.
    PUCHAR gone = io_space(0xfe000000ull, 0x10);
    ASSERT_NE(gone, nullptr);
    MmUnmapIoSpace(gone, 0x10);
    ULONG memory = 0;

    struct Case {
        const char* what;
        const volatile void* address;
        bool answer;
    };
    auto check = [](const std::vector<Case>& cases, const char* when) {
        for (const Case& c : cases) EXPECT_EQ(g7::IsRegisterAddress(c.address), c.answer) << c.what << " " << when;
    };
    // Holds addresses on both sides of each edge. They are only compared, never dereferenced, so
    // pointing just outside a window does no harm.
    const std::vector<Case> mapped = {
        {"device window's first byte", device, true},
        {"device window's last byte", device + 0x2fff, true},
        {"just past the device window", device + 0x3000, false},
        {"just below the device window", device - 1, false},
        {"a view", view + 0xff, true},
        {"past a view's length", view + 0x100, false},
        {"a physical alias", physical, true},
        {"ordinary memory", &memory, false},
        {"null", nullptr, false},
    };
    check(mapped, "while mapped");
    // Kept out of the table above because that table is checked again after the crowd, when this
    // address may have served another window.
    check({{"an unmapped view", gone, false}}, "while mapped");

    // More windows than the lock-free copy holds: the map answers the same. (New windows
    // may take the unmapped view's place or sit right beside the others.)
    std::vector<PUCHAR> crowd;
    // Eighty small windows on top of those already mapped, to push the total beyond what the
    // lock-free copy takes.
    for (int i = 0; i < 80; ++i) crowd.push_back(g7::MapRegisterWindow(machine_, 0x100, &handler));
    check({{"device window", device + 0x2fff, true},
           {"a view", view, true},
           {"a physical alias", physical + 0x7ff, true},
           {"ordinary memory", &memory, false}},
          "with many windows");
    // The newest window is the likeliest to be known only to the map, so its last byte and the
    // byte after it are asked for directly.
    EXPECT_TRUE(g7::IsRegisterAddress(crowd.back() + 0xff));
    EXPECT_FALSE(g7::IsRegisterAddress(crowd.back() + 0x100));
    for (PUCHAR w : crowd) g7::UnmapRegisterWindow(w);
    // With the crowd gone the full table is checked again, the false answers included, so nothing
    // of the eighty windows may linger beside the first ones.
    check(mapped, "after the crowd went");
    EXPECT_FALSE(g7::IsRegisterAddress(crowd.front()));

    // Views outlive their device: still register space, not memory.
    g7::UnmapRegisterWindow(device);
    check({{"the device window", device, false},
           {"a view of a gone device", view, true},
           {"a physical alias of a gone device", physical + 0x7ff, true}},
          "after the device went");
    // Each view is unmapped on its own, with the length it was mapped with; removing the device
    // window did not do it.
    MmUnmapIoSpace(view, 0x100);
    MmUnmapIoSpace(physical, 0x800);
    check({{"an unmapped view", view, false}, {"an unmapped alias", physical, false}}, "after the views went");
    // Asking about an address must not touch the register behind it, since a read of a real device
    // register can have side effects.
    EXPECT_TRUE(handler.accesses.empty());
}

// A lock-free reader racing windows that come and go must never lose sight of a window
// that stays mapped the whole time, nor see one that never was.
TEST_F(RegisterWindowTest, IsRegisterAddressIsStableWhileOtherWindowsChange)
{
    RecordingHandler handler;
    PUCHAR stays = g7::MapRegisterWindow(machine_, 0x1000, &handler);
    ULONG memory = 0;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    // Counts wrong answers in an atomic instead of using test assertions inside the loop, which
    // keeps the loop tight and leaves the verdict to the main thread.
    std::thread reader([&] {
        while (!done.load(std::memory_order_acquire)) {
            // Asks about the middle of the lasting window, then about a stack variable that no
            // window covers, so both kinds of wrong answer are counted.
            if (!g7::IsRegisterAddress(stays + 0x800)) wrong.fetch_add(1);
            if (g7::IsRegisterAddress(&memory)) wrong.fetch_add(1);
        }
    });
    for (int round = 0; round < 300; ++round) {
        // Around the capacity of the lock-free copy, so the reader crosses to the map and back.
        std::vector<PUCHAR> others;
        // Seventy windows are mapped and then all removed in each of the 300 rounds, so the total
        // passes the lock-free copy's limit in both directions many times.
        for (int i = 0; i < 70; ++i) others.push_back(g7::MapRegisterWindow(machine_, 0x100, &handler));
        for (PUCHAR w : others) g7::UnmapRegisterWindow(w);
    }
    done.store(true, std::memory_order_release);
    // The join has to come before the count is read and before the lasting window is unmapped, or
    // the reader could rightly see it go and count an error.
    reader.join();
    EXPECT_EQ(wrong.load(), 0);
    g7::UnmapRegisterWindow(stays);
}

// --- DMA adapters ----------------------------------------------------------------

using DmaAdapterTest = MachineTest;

// Keeps what FreeCommonBuffer asks for: the address, the bus address and the length must all be
// those of the allocation.
struct CommonBuffer {
    PVOID va;
    PHYSICAL_ADDRESS bus;
    ULONG length;
};

// On failure va is null, and each caller checks that itself. The bus address is filled in by the
// call and means nothing when va is null.
CommonBuffer Allocate(PDMA_ADAPTER a, ULONG length)
{
    CommonBuffer b{nullptr, {}, length};
    b.va = a->DmaOperations->AllocateCommonBuffer(a, length, &b.bus, TRUE);
    return b;
}

// Passes the length and bus address stored at allocation; the tests below change one of them to
// see the machine stop.
void Free(PDMA_ADAPTER a, const CommonBuffer& b)
{
    a->DmaOperations->FreeCommonBuffer(a, b.length, b.bus, b.va, TRUE);
}

TEST_F(DmaAdapterTest, VersionDecidesTheOperationsTableTheDriverSees)
{
    for (ULONG version : {2u, 3u}) {
        SCOPED_TRACE(version);
        g7::DmaAdapterOptions options;
        options.version = version;
        PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_, options);
        EXPECT_EQ(a->Version, version);
        EXPECT_EQ(a->Size, sizeof(DMA_ADAPTER));
        EXPECT_NE(a->DmaOperations->AllocateCommonBuffer, nullptr);
        EXPECT_NE(a->DmaOperations->FreeCommonBuffer, nullptr);
        if (version >= 3) {
            EXPECT_EQ(a->DmaOperations->Size, sizeof(DMA_OPERATIONS));
            EXPECT_NE(a->DmaOperations->AllocateCommonBufferEx, nullptr);
        } else {
            // A version 2 table ends before the Ex entry by its Size as well as holding null
            // there, so a driver is warned whichever of the two it looks at.
            EXPECT_LE(a->DmaOperations->Size, offsetof(DMA_OPERATIONS, AllocateCommonBufferEx));
            EXPECT_EQ(a->DmaOperations->AllocateCommonBufferEx, nullptr);
        }
        g7::FreeDmaAdapter(a);
    }

    // IoGetDmaAdapter gives a version 3 adapter to a version 3 description.
    g7::PlatformDevice pdo;
    DEVICE_DESCRIPTION d = {};
    // The description's version selects the table, as the switch to version 2 further down shows
    // with all other fields left alone.
    d.Version = DEVICE_DESCRIPTION_VERSION3;
    d.Master = TRUE;
    d.ScatterGather = TRUE;
    d.Dma64BitAddresses = TRUE;
    d.InterfaceType = PCIBus;
    d.MaximumLength = 0x10000;
    ULONG map_registers = 0;
    PDMA_ADAPTER a = IoGetDmaAdapter(pdo.device(), &d, &map_registers);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Version, 3);
    EXPECT_GT(map_registers, 0u);
    // Each adapter obtained here is given back before the variable is reused.
    PutDmaAdapter(a);
    d.Version = DEVICE_DESCRIPTION_VERSION2;
    a = IoGetDmaAdapter(pdo.device(), &d, &map_registers);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->DmaOperations->AllocateCommonBufferEx, nullptr);
    PutDmaAdapter(a);
    // The same arguments have just succeeded, so the null that follows can only come from the
    // injected fault.
    g7::InjectFault(machine_, "IoGetDmaAdapter");
    EXPECT_EQ(IoGetDmaAdapter(pdo.device(), &d, &map_registers), nullptr);
}

TEST_F(DmaAdapterTest, CommonBuffersTranslateOnlyWithinOneLiveBuffer)
{
    PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_);
    // One and a half pages, so the buffer ends in the middle of a page and a check that rounds to
    // pages would accept the byte at 0x1800.
    CommonBuffer one = Allocate(a, 0x1800);
    CommonBuffer two = Allocate(a, 0x1000);
    ASSERT_NE(one.va, nullptr);
    ASSERT_NE(two.va, nullptr);
    const auto bus1 = static_cast<ULONG64>(one.bus.QuadPart);
    const auto bus2 = static_cast<ULONG64>(two.bus.QuadPart);
    // Bus addresses are not host addresses and lie where no host address can.
    EXPECT_NE(bus1, reinterpret_cast<ULONG64>(one.va));
    // Host pointers of a user process on x86-64 lie below this bound, so a driver that hands the
    // device a virtual address is caught at translation.
    EXPECT_GE(bus1, 1ull << 48);
    EXPECT_EQ(bus1 % 4096, 0u);
    EXPECT_EQ(g7::DmaRegistrationCount(a), 2u);
    EXPECT_EQ(static_cast<UCHAR*>(one.va)[0x17ff], 0);  // zeroed and fully backed

    struct Case {
        const char* what;
        ULONG64 bus;
        size_t length;
        void* expected;
    };
    auto* va1 = static_cast<UCHAR*>(one.va);
    // The straddling rows start inside a live buffer, so testing only the start would let them
    // through. In the wrapping row, bus1 + 8 plus the largest 64-bit length comes back round to
    // bus1 + 7, below its own start, so an end computed without an overflow check looks valid.
    Case cases[] = {
        {"whole buffer", bus1, 0x1800, va1},
        {"inner range", bus1 + 0x100, 0x40, va1 + 0x100},
        {"last byte", bus1 + 0x17ff, 1, va1 + 0x17ff},
        {"zero length at the start", bus1, 0, va1},
        {"one byte past the end", bus1 + 0x1800, 1, nullptr},
        {"straddles the end", bus1 + 0x17f0, 0x20, nullptr},
        {"straddles into the next buffer", bus1 + 0x1000, bus2 - bus1, nullptr},
        {"below the first buffer", bus1 - 1, 2, nullptr},
        {"a host address", reinterpret_cast<ULONG64>(one.va), 8, nullptr},
        {"wraps around", bus1 + 8, ~0ull, nullptr},
        {"second buffer", bus2 + 0xff0, 0x10, static_cast<UCHAR*>(two.va) + 0xff0},
    };
    for (const Case& c : cases) EXPECT_EQ(g7::TranslateBusAddress(a, c.bus, c.length), c.expected) << c.what;

    Free(a, one);
    EXPECT_EQ(g7::TranslateBusAddress(a, bus1, 8), nullptr) << "freed";
    // Freeing one buffer must leave its neighbour translatable.
    EXPECT_NE(g7::TranslateBusAddress(a, bus2, 8), nullptr);
    Free(a, two);
    EXPECT_EQ(g7::DmaRegistrationCount(a), 0u);

    // Mappings made by other platform parts translate the same way.
    std::vector<UCHAR> host(100);
    // Fifty bytes from host offset 10, so valid offsets are 0 to 49. Offset 49 lands on host byte
    // 59, and two bytes from there run past the end.
    ULONG64 mapped = g7::MapDmaRange(a, host.data() + 10, 50);
    EXPECT_EQ(g7::TranslateBusAddress(a, mapped + 49, 1), host.data() + 59);
    EXPECT_EQ(g7::TranslateBusAddress(a, mapped + 49, 2), nullptr);
    g7::UnmapDmaRange(a, mapped);
    EXPECT_EQ(g7::TranslateBusAddress(a, mapped, 1), nullptr);
    g7::FreeDmaAdapter(a);
}

TEST_F(DmaAdapterTest, ExFormHonoursItsLimitAndTheModesAndInjectedFailures)
{
    PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_);
    PHYSICAL_ADDRESS bus{};
    PHYSICAL_ADDRESS limit{};
    // The limit is the highest address allowed, inclusive, which is why the check below adds the
    // length and takes one off.
    limit.QuadPart = 0xFFFFFFFF;
    PVOID va = a->DmaOperations->AllocateCommonBufferEx(a, &limit, 0x2000, &bus, TRUE, 1);
    ASSERT_NE(va, nullptr);
    EXPECT_LE(static_cast<ULONG64>(bus.QuadPart) + 0x2000 - 1, 0xFFFFFFFFull);
    EXPECT_EQ(g7::LastPreferredNode(a), 1u);
    Free(a, {va, bus, 0x2000});
    // Without a limit the buffer goes back to the high range, where bus addresses cannot be
    // mistaken for host ones.
    va = a->DmaOperations->AllocateCommonBufferEx(a, nullptr, 0x100, &bus, TRUE, MM_ANY_NODE_OK);
    ASSERT_NE(va, nullptr);
    EXPECT_GE(static_cast<ULONG64>(bus.QuadPart), 1ull << 48);
    Free(a, {va, bus, 0x100});
    // A zero length is refused with null and leaves nothing to free.
    EXPECT_EQ(a->DmaOperations->AllocateCommonBuffer(a, 0, &bus, TRUE), nullptr);

    // Injected failures, per form.
    g7::InjectFault(machine_, "AllocateCommonBufferEx", {.skip = 1});
    va = a->DmaOperations->AllocateCommonBufferEx(a, nullptr, 0x100, &bus, TRUE, 0);
    ASSERT_NE(va, nullptr);
    Free(a, {va, bus, 0x100});
    EXPECT_EQ(a->DmaOperations->AllocateCommonBufferEx(a, nullptr, 0x100, &bus, TRUE, 0), nullptr);
    // Faults are keyed by the routine's name: the earlier one hit only the Ex form, and this one
    // fails the plain form exactly twice before the third call works.
    g7::InjectFault(machine_, "AllocateCommonBuffer", {.count = 2});
    EXPECT_EQ(Allocate(a, 64).va, nullptr);
    EXPECT_EQ(Allocate(a, 64).va, nullptr);
    CommonBuffer b = Allocate(a, 64);
    ASSERT_NE(b.va, nullptr);
    Free(a, b);
    g7::FreeDmaAdapter(a);

    // An adapter whose Ex form always fails, and one that misaligns its buffers.
    g7::DmaAdapterOptions options;
    // Only the Ex form fails with this option; the plain allocation below still succeeds, as a
    // driver that falls back to it needs.
    options.fail_ex_only = true;
    options.misalign_common_buffers = true;
    a = g7::CreateDmaAdapter(machine_, options);
    EXPECT_EQ(a->DmaOperations->AllocateCommonBufferEx(a, nullptr, 0x100, &bus, TRUE, 0), nullptr);
    b = Allocate(a, 0x100);
    ASSERT_NE(b.va, nullptr);
    // The bus address and the host address are both off a 16-byte boundary, so a driver that
    // relies on either being aligned is exposed.
    EXPECT_NE(b.bus.QuadPart % 16, 0);
    EXPECT_NE(reinterpret_cast<uintptr_t>(b.va) % 16, 0u);
    // The misaligned start is still the registered start, so the whole length translates.
    EXPECT_EQ(g7::TranslateBusAddress(a, static_cast<ULONG64>(b.bus.QuadPart), 0x100), b.va);
    Free(a, b);
    g7::FreeDmaAdapter(a);
}

// Does not use the fixture, whose teardown would report the expected findings as failures.
TEST(DmaAdapterFindingTest, CommonBuffersLeftAtShutdownAreFindings)
{
    g7::Machine machine;
    std::vector<g7::VerifierFinding> findings;
    {
        g7::MachineScope scope(machine);
        PDMA_ADAPTER a = g7::CreateDmaAdapter(machine);
        ASSERT_NE(Allocate(a, 0x300).va, nullptr);
        // The adapter goes, its buffer stays: still the driver's leak.
        g7::FreeDmaAdapter(a);
        // This adapter is left unfreed on purpose. Only two findings are expected, one per buffer,
        // so the adapter itself adds none.
        PDMA_ADAPTER b = g7::CreateDmaAdapter(machine);
        ASSERT_NE(Allocate(b, 0x40).va, nullptr);
    }
    // Runs after the inner block has ended the scope, the same order the fixture uses.
    findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 2u);
    for (const auto& f : findings) {
        EXPECT_EQ(f.kind, "dma");
        EXPECT_NE(f.text.find("common buffer of"), std::string::npos) << f.text;
    }
}

TEST(DmaAdapterFindingTest, MappingsLeftAtShutdownAreFindings)
{
    g7::Machine machine;
    // Declared outside the scope's block, so the host memory is still there while the mappings
    // left on it are reported.
    std::vector<UCHAR> host(0x20000);
    {
        g7::MachineScope scope(machine);
        PDMA_ADAPTER a = g7::CreateDmaAdapter(machine);
        // Mapped and ended at once; it must not show up among the findings.
        g7::UnmapDmaRange(a, g7::MapDmaRange(a, host.data(), 10));
        g7::MapDmaRange(a, host.data() + 1, 50);
        // 0x1C000 is 114688 bytes, the number expected in the finding's text. Taking this size and
        // a small one covers both ways a mapping can be kept.
        g7::MapDmaRange(a, host.data(), 0x1C000);  // larger than a mapping slot
        g7::FreeDmaAdapter(a);
    }
    const std::vector<g7::VerifierFinding> findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 2u);
    std::set<std::string> texts;
    for (const auto& f : findings) {
        EXPECT_EQ(f.kind, "dma");
        EXPECT_NE(f.text.find("DMA mapping of"), std::string::npos) << f.text;
        // Keeps only the part before " bytes", which holds the size, and collects it in a set
        // because the order of the two findings is not part of the check.
        texts.insert(f.text.substr(0, f.text.find(" bytes")));
    }
    EXPECT_EQ(texts, (std::set<std::string>{"DMA mapping of 50", "DMA mapping of 114688"}));
}

TEST_F(DmaAdapterTest, FreeingWhatWasNotAllocatedStopsTheMachine)
{
    PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_);
    CommonBuffer b = Allocate(a, 0x100);
    // The address is right but 0x80 is not the 0x100 that was allocated, so this tests the length
    // on its own.
    EXPECT_DEATH(Free(a, {b.va, b.bus, 0x80}), "FreeCommonBuffer of bus address .* it was allocated as");
    PHYSICAL_ADDRESS host{};
    // A driver that mixes up the two addresses passes the virtual one here, and it is found under
    // no buffer.
    host.QuadPart = reinterpret_cast<LONGLONG>(b.va);
    EXPECT_DEATH(Free(a, {b.va, host, 0x100}), "which is no common buffer of DMA adapter");
    Free(a, b);
    // The first free has happened in the parent, so this is a true double free of the same values.
    EXPECT_DEATH(Free(a, b), "which is no common buffer");
    // The IRQL is raised inside the dying statement, which runs in a child process, so the parent
    // stays where it was and can free the adapter.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            Allocate(a, 0x100);
        },
        "AllocateCommonBuffer called at DISPATCH_LEVEL");
    g7::FreeDmaAdapter(a);
}

// Mappings are made and ended per frame; a device that keeps an ended one's address
// must still fault, however often its slot has been mapped since.
TEST_F(DmaAdapterTest, AnEndedMappingNeverTranslatesAgainAndEndsOnlyOnce)
{
    PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_);
    std::vector<UCHAR> host(0x30000);
    for (size_t i = 0; i < host.size(); i++) host[i] = static_cast<UCHAR>(i * 13);
    const ULONG64 first = g7::MapDmaRange(a, host.data() + 100, 200);
    EXPECT_GE(first, 1ull << 48);
    // The offset within the page must survive the mapping, since drivers and devices work out page
    // crossings from it.
    EXPECT_EQ(first % 4096, reinterpret_cast<uintptr_t>(host.data() + 100) % 4096) << "keeps the page offset";
    EXPECT_EQ(g7::TranslateBusAddress(a, first + 199, 1), host.data() + 299);
    EXPECT_EQ(g7::TranslateBusAddress(a, first + 199, 2), nullptr) << "past the end";
    EXPECT_EQ(g7::TranslateBusAddress(a, first - 1, 1), nullptr) << "before the start";
    g7::UnmapDmaRange(a, first);
    EXPECT_EQ(g7::TranslateBusAddress(a, first, 1), nullptr);
    // Two thousand rounds of mapping the same memory give slots ample chance to be used again.
    // Each new address must differ from the first, and the first must stay dead while the new
    // mapping is live.
    for (int i = 0; i < 2000; i++) {
        const ULONG64 again = g7::MapDmaRange(a, host.data() + 100, 200);
        ASSERT_NE(again, first) << "round " << i;
        ASSERT_EQ(g7::TranslateBusAddress(a, again, 200), host.data() + 100);
        ASSERT_EQ(g7::TranslateBusAddress(a, first, 1), nullptr) << "round " << i;
        g7::UnmapDmaRange(a, again);
    }
    // Larger than one mapping slot: registered like a common buffer, with the same checks.
    const ULONG64 large = g7::MapDmaRange(a, host.data() + 5, 0x2F000);
    EXPECT_EQ(g7::TranslateBusAddress(a, large, 0x2F000), host.data() + 5);
    // The large mapping counts as one registration, and so does the small one made further down,
    // whichever way each is kept.
    EXPECT_EQ(g7::DmaRegistrationCount(a), 1u);
    g7::UnmapDmaRange(a, large);
    EXPECT_EQ(g7::TranslateBusAddress(a, large, 1), nullptr);

    const ULONG64 live = g7::MapDmaRange(a, host.data(), 64);
    EXPECT_EQ(g7::DmaRegistrationCount(a), 1u);
    // Three ways to be wrong: a small mapping already ended, an address one byte into a live
    // mapping, and a large mapping already ended. Only the exact start of a live mapping may be
    // passed.
    EXPECT_DEATH(g7::UnmapDmaRange(a, first), "unmapping bus address .* which no mapping of DMA adapter");
    EXPECT_DEATH(g7::UnmapDmaRange(a, live + 1), "which no mapping of DMA adapter");
    EXPECT_DEATH(g7::UnmapDmaRange(a, large), "which no mapping of DMA adapter");
    // The live mapping is untouched by the attempts above, which died in child processes, so it
    // still has to be ended here.
    g7::UnmapDmaRange(a, live);
    EXPECT_EQ(g7::DmaRegistrationCount(a), 0u);
    g7::FreeDmaAdapter(a);
}

// A thread remembers the common buffers it translated; a buffer freed since must
// fault on that thread too.
TEST_F(DmaAdapterTest, AFreedCommonBufferFaultsOnAThreadThatTranslatedItBefore)
{
    PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_);
    CommonBuffer kept = Allocate(a, 0x1000);
    CommonBuffer freed = Allocate(a, 0x1000);
    const auto kept_bus = static_cast<ULONG64>(kept.bus.QuadPart);
    const auto freed_bus = static_cast<ULONG64>(freed.bus.QuadPart);
    // The two promises force the order: the device thread translates, this thread frees, then the
    // device thread translates again. Without them the second lookup could run before the free and
    // rightly succeed.
    std::promise<void> freed_now;
    std::promise<void> translated;
    void* before = nullptr;
    void* after = nullptr;
    void* kept_after = nullptr;
    // The thread enters the machine itself, since the scope of the main thread does not cover it.
    // It leaves before waiting and enters again afterwards, so the check also holds for a thread
    // that came back.
    std::thread device([&] {
        {
            g7::MachineScope scope(machine_);
            before = g7::TranslateBusAddress(a, freed_bus + 8, 8);
            translated.set_value();
        }
        freed_now.get_future().wait();
        g7::MachineScope scope(machine_);
        after = g7::TranslateBusAddress(a, freed_bus + 8, 8);
        kept_after = g7::TranslateBusAddress(a, kept_bus, 8);
    });
    translated.get_future().wait();
    // Only after the other thread has translated the buffer, so that there is something remembered
    // to go stale.
    Free(a, freed);
    freed_now.set_value();
    // Joining makes the three plain pointers written by the thread readable here without a data
    // race.
    device.join();
    EXPECT_EQ(before, static_cast<UCHAR*>(freed.va) + 8);
    EXPECT_EQ(after, nullptr);
    // Shows that the null above is about the freed buffer and not a thread that can translate
    // nothing.
    EXPECT_EQ(kept_after, kept.va);
    Free(a, kept);
    g7::FreeDmaAdapter(a);
}

// Several processors map, translate and end mappings at once, as senders on several
// queues do: every translation finds its own bytes (and ThreadSanitizer sees the slot
// table's accesses).
TEST_F(DmaAdapterTest, MappingsOfSeveralProcessorsAtOnceTranslateToTheirOwnBytes)
{
    PDMA_ADAPTER a = g7::CreateDmaAdapter(machine_);
    constexpr int kThreads = 4;
    // Each thread works in a buffer of its own, so a translation that strays into another thread's
    // mapping gives a pointer outside it.
    std::vector<std::vector<UCHAR>> buffers(kThreads, std::vector<UCHAR>(256));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread enters as a different processor, 0 to 3.
            g7::MachineScope scope(machine_, t);
            std::vector<UCHAR>& mine = buffers[static_cast<size_t>(t)];
            for (int i = 0; i < 3000; i++) {
                // At most 127, so the 64 bytes mapped from there end before 191 and stay within
                // the 256-byte buffer.
                const size_t at = static_cast<size_t>(i % 128);
                mine[at] = static_cast<UCHAR>(t * 50 + i);
                const ULONG64 bus = g7::MapDmaRange(a, mine.data() + at, 64);
                const auto* seen = static_cast<const UCHAR*>(g7::TranslateBusAddress(a, bus, 64));
                // The pointer is compared first and the byte only when it matches, so a null or
                // foreign result is counted without being read.
                if (seen != mine.data() + at || *seen != static_cast<UCHAR>(t * 50 + i)) wrong++;
                g7::UnmapDmaRange(a, bus);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g7::DmaRegistrationCount(a), 0u);
    g7::FreeDmaAdapter(a);
}

// --- Interrupts ------------------------------------------------------------------

class InterruptTest : public MachineTest {
protected:
    static constexpr KIRQL kIrql = 7;

    void SetUp() override
    {
        pdo_.emplace();
        g7::CreateInterruptLines(device(), 4, kIrql);
    }
    // The lines go while their device object still exists, then the device, and the base class
    // shuts the machine down last so that it sees what was left behind.
    void TearDown() override
    {
        g7::DeleteInterruptLines(device());
        pdo_.reset();
        MachineTest::TearDown();
    }
    PDEVICE_OBJECT device() const { return pdo_->device(); }

    // Fills in a request that succeeds as it stands, so a test can change one field and know what
    // caused a refusal. The object pointer is written by the connect call and must stay valid
    // until then.
    IO_CONNECT_INTERRUPT_PARAMETERS FullySpecified(ULONG message, PKINTERRUPT* object, PKSERVICE_ROUTINE routine,
                                                   PVOID context, bool share = true)
    {
        IO_CONNECT_INTERRUPT_PARAMETERS p = {};
        p.Version = CONNECT_FULLY_SPECIFIED_GROUP;
        auto& f = p.FullySpecified;
        f.PhysicalDeviceObject = device();
        f.InterruptObject = object;
        f.ServiceRoutine = routine;
        f.ServiceContext = context;
        f.SynchronizeIrql = kIrql;
        f.ShareVector = share ? TRUE : FALSE;
        // Looked up from the line, because the vector has to belong to the device; a made-up one
        // is refused.
        f.Vector = g7::InterruptVector(device(), message);
        f.Irql = kIrql;
        f.InterruptMode = Latched;
        // One bit per processor, so 1 means processor 0 of group 0.
        f.ProcessorEnableMask = 1;
        f.Group = 0;
        return p;
    }

    // Names the same version the connection was made with; the message-based test fills in its own
    // request because it hands back a table instead of an object.
    static void Disconnect(PKINTERRUPT object)
    {
        IO_DISCONNECT_INTERRUPT_PARAMETERS d = {};
        d.Version = CONNECT_FULLY_SPECIFIED_GROUP;
        d.ConnectionContext.InterruptObject = object;
        IoDisconnectInterruptEx(&d);
    }

    std::optional<g7::PlatformDevice> pdo_;
};

struct IsrLog {
    int calls = 0;
    KIRQL irql = 0;
    PKINTERRUPT interrupt = nullptr;
    PKSPIN_LOCK lock = nullptr;
    bool lock_held = false;
    // No line has this number, so a message that was never delivered cannot pass for message 0.
    ULONG message = ~0u;
    // What Isr returns, so a test can make a routine decline an interrupt or accept it between two
    // firings.
    BOOLEAN claim = TRUE;
};

BOOLEAN Isr(PKINTERRUPT interrupt, PVOID context)
{
    auto* log = static_cast<IsrLog*>(context);
    log->calls++;
    log->irql = KeGetCurrentIrql();
    log->interrupt = interrupt;
    // KeTestSpinLock answers TRUE when the lock is free, hence the negation. The lock is optional,
    // since most tests do not supply one.
    if (log->lock != nullptr) log->lock_held = !KeTestSpinLock(log->lock);
    return log->claim;
}

// Notes the message number and leaves the rest to Isr, so the same log works for both kinds of
// routine.
BOOLEAN MessageIsr(PKINTERRUPT interrupt, PVOID context, ULONG message)
{
    static_cast<IsrLog*>(context)->message = message;
    return Isr(interrupt, context);
}

TEST_F(InterruptTest, ConnectedRoutineRunsAtTheLineIrqlWithItsLockUntilDisconnected)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    IsrLog log;
    log.lock = &lock;
    PKINTERRUPT object = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(2, &object, Isr, &log);
    // The driver's own lock is supplied, which lets the routine and this test look at the lock
    // that the interrupt is supposed to hold.
    p.FullySpecified.SpinLock = &lock;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(g7::InterruptConnected(device(), 2));
    EXPECT_FALSE(g7::InterruptConnected(device(), 1));

    // The routine runs on this thread before the call returns, so its log can be read straight
    // away.
    EXPECT_TRUE(g7::FireInterrupt(device(), 2));
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.irql, kIrql);
    EXPECT_EQ(log.interrupt, object);
    EXPECT_TRUE(log.lock_held);
    // Both the IRQL and the lock must be back as they were; leaving either behind would affect the
    // code that was interrupted.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));

    // A line nobody connected: spurious, nothing runs.
    EXPECT_FALSE(g7::FireInterrupt(device(), 1));
    // The count belongs to the device: it is 1 after this firing and reaches 2 after the one on
    // the disconnected line at the end.
    EXPECT_EQ(g7::SpuriousInterruptCount(device()), 1u);

    // KeSynchronizeExecution and the interrupt spin lock exclude the routine.
    struct Sync {
        PKSPIN_LOCK lock;
        KIRQL irql;
        bool held;
    } sync{&lock, 0, false};
    // The callback sees the same IRQL and the same lock as the routine did, which is what keeps
    // the two apart.
    EXPECT_TRUE(KeSynchronizeExecution(
        object,
        [](PVOID c) -> BOOLEAN {
            auto* s = static_cast<Sync*>(c);
            s->irql = KeGetCurrentIrql();
            s->held = !KeTestSpinLock(s->lock);
            return TRUE;
        },
        &sync));
    EXPECT_EQ(sync.irql, kIrql);
    EXPECT_TRUE(sync.held);
    // Returns the previous IRQL, which has to be handed back at release, or the thread would not
    // come down to PASSIVE_LEVEL.
    KIRQL old = KeAcquireInterruptSpinLock(object);
    EXPECT_EQ(KeGetCurrentIrql(), kIrql);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseInterruptSpinLock(object, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    Disconnect(object);
    EXPECT_FALSE(g7::InterruptConnected(device(), 2));
    // Message 2 had a routine until now; after the disconnect it is as spurious as a line never
    // connected, and the call count stays at 1.
    EXPECT_FALSE(g7::FireInterrupt(device(), 2));
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(g7::SpuriousInterruptCount(device()), 2u);
}

// DPCs an interrupt's routine queues: the one for the interrupted thread's own processor
// runs on that thread as the routine returns, when the thread was below DISPATCH_LEVEL,
// or as the thread leaves DISPATCH_LEVEL; another processor's, when that processor's DPC
// thread is idle, on the interrupted thread too at the same moment, as that processor.
struct DpcSeen {
    // The defaults match no real run: no thread, and a processor number that does not exist.
    PKTHREAD thread = nullptr;
    KIRQL irql = 0;
    ULONG processor = ~0u;
    int runs = 0;
};

void NoteDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* seen = static_cast<DpcSeen*>(context);
    // Atomic: a test may look at it before its drain, while the DPC may run elsewhere.
    __atomic_store_n(&seen->thread, KeGetCurrentThread(), __ATOMIC_RELAXED);
    seen->irql = KeGetCurrentIrql();
    seen->processor = KeGetCurrentProcessorIndex();
    // Last, and a release: a test that polls `runs` reads the rest after it.
    __atomic_add_fetch(&seen->runs, 1, __ATOMIC_RELEASE);
}

// Both DPCs hang off one context pointer, since an interrupt routine gets only one.
struct QueueingIsr {
    KDPC local;
    KDPC remote;
};

BOOLEAN QueueDpcsIsr(PKINTERRUPT, PVOID context)
{
    auto* q = static_cast<QueueingIsr*>(context);
    KeInsertQueueDpc(&q->local, nullptr, nullptr);
    KeInsertQueueDpc(&q->remote, nullptr, nullptr);
    return TRUE;
}

TEST_F(InterruptTest, DpcsQueuedByAnInterruptRunAsTheInterruptedThreadLeavesDispatchLevel)
{
    // Each firing's DPCs run once, at DISPATCH_LEVEL, as their processors. The interrupted
    // thread runs them (the DPC threads are idle between firings) once the routine
    // returns below DISPATCH_LEVEL, or once the thread lowers its IRQL below it, and not
    // before: a DPC never runs inside the thread's own DISPATCH_LEVEL section.
    struct Case {
        const char* what;
        KIRQL fired_at;
    };
    const Case cases[] = {
        {"interrupting PASSIVE_LEVEL", PASSIVE_LEVEL},
        {"interrupting APC_LEVEL", APC_LEVEL},
        {"interrupting DISPATCH_LEVEL", DISPATCH_LEVEL},
    };
    QueueingIsr q;
    DpcSeen local, remote;
    const ULONG here = KeGetCurrentProcessorIndex();
    // The next processor, wrapping at the end: with four of them, 3 is followed by 0.
    const CHAR there = static_cast<CHAR>((here + 1) % KeQueryActiveProcessorCount(nullptr));
    KeInitializeDpc(&q.local, NoteDpc, &local);
    KeInitializeDpc(&q.remote, NoteDpc, &remote);
    // Only the remote DPC gets a target; the local one goes to the processor it was queued on.
    KeSetTargetProcessorDpc(&q.remote, there);
    PKINTERRUPT object = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(1, &object, QueueDpcsIsr, &q);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int ran_here = 0;
        for (int firing = 0; firing < 20; firing++) {
            local = {};
            // May be cleared without a lock, because the drain at the end of the previous firing
            // has let that firing's DPCs finish.
            remote = {};
            KIRQL old = PASSIVE_LEVEL;
            if (c.fired_at != PASSIVE_LEVEL) KeRaiseIrql(c.fired_at, &old);
            EXPECT_TRUE(g7::FireInterrupt(device(), 1));
            // Firing must leave the thread at the level it was interrupted at, even when DPCs ran
            // at DISPATCH_LEVEL on the way out.
            EXPECT_EQ(KeGetCurrentIrql(), c.fired_at);
            if (c.fired_at == DISPATCH_LEVEL) {
                // Not run here yet; a DPC thread may be running them meanwhile.
                EXPECT_NE(__atomic_load_n(&local.thread, __ATOMIC_RELAXED), KeGetCurrentThread());
                EXPECT_NE(__atomic_load_n(&remote.thread, __ATOMIC_RELAXED), KeGetCurrentThread());
            }
            if (c.fired_at != PASSIVE_LEVEL) KeLowerIrql(old);
            // The thread may have acted as the other processor while running the remote DPC, so
            // this checks that it got its own number back.
            EXPECT_EQ(KeGetCurrentProcessorIndex(), here);
            // Waits for a DPC that a DPC thread took instead; after this the plain reads below
            // cannot race with a run.
            machine_.Drain();
            EXPECT_EQ(local.runs, 1);
            EXPECT_EQ(local.irql, DISPATCH_LEVEL);
            EXPECT_EQ(local.processor, here);
            EXPECT_EQ(remote.runs, 1);
            EXPECT_EQ(remote.irql, DISPATCH_LEVEL);
            EXPECT_EQ(remote.processor, static_cast<ULONG>(there));
            // Adds one only if both DPCs ran on this thread.
            ran_here += local.thread == KeGetCurrentThread() && remote.thread == KeGetCurrentThread();
        }
        // Out of 20 firings, not all are required, because a DPC thread that happens to be awake
        // may take some of them first.
        EXPECT_GT(ran_here, 15);
    }
    Disconnect(object);
}

BOOLEAN QueueRemoteDpcIsr(PKINTERRUPT, PVOID context)
{
    KeInsertQueueDpc(static_cast<PKDPC>(context), nullptr, nullptr);
    return TRUE;
}

TEST_F(InterruptTest, AThreadThatPollsAtDispatchLevelLeavesTheDpcsOfItsInterruptToTheirProcessors)
{
    // A driver that signals its device at DISPATCH_LEVEL and polls for what the DPC on
    // another processor does: the DPC may not wait for the poller to lower its IRQL.
    DpcSeen seen;
    KDPC dpc;
    KeInitializeDpc(&dpc, NoteDpc, &seen);
    const CHAR there = static_cast<CHAR>((KeGetCurrentProcessorIndex() + 1) % KeQueryActiveProcessorCount(nullptr));
    KeSetTargetProcessorDpc(&dpc, there);
    PKINTERRUPT object = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(1, &object, QueueRemoteDpcIsr, &dpc);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    // Lets earlier work finish first, so the other processor is idle and the run seen below
    // belongs to this interrupt.
    machine_.Drain();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(g7::FireInterrupt(device(), 1));
    // Bounded at 100000 polls of 10 microseconds, about one second of stalling, so a DPC that does
    // wait for the poller gives a failed check and not a hang.
    for (int polls = 0; polls < 100000 && __atomic_load_n(&seen.runs, __ATOMIC_ACQUIRE) == 0; polls++)
        KeStallExecutionProcessor(10);
    // Taken before the IRQL is lowered. A DPC that ran only on lowering would bring the later
    // count to 1 as well, so this copy is what tells the two cases apart.
    const int runs_while_polling = __atomic_load_n(&seen.runs, __ATOMIC_ACQUIRE);
    KeLowerIrql(old);
    machine_.Drain();
    EXPECT_EQ(runs_while_polling, 1);
    EXPECT_EQ(seen.runs, 1);
    // The poller never left DISPATCH_LEVEL while the DPC ran, so the run must have been on another
    // thread, acting as the target processor.
    EXPECT_NE(seen.thread, KeGetCurrentThread());
    EXPECT_EQ(seen.processor, static_cast<ULONG>(there));
    Disconnect(object);
}

// Takes the lock and returns without releasing it, which is the offence the death test below
// provokes.
void KeepLockDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    KeAcquireSpinLockAtDpcLevel(static_cast<PKSPIN_LOCK>(context));
}

// Holds the DPC with the lock it keeps, so the routine's single context reaches the DPC and both
// live equally long.
struct LockKeepingIsr {
    KDPC dpc;
    KSPIN_LOCK lock;
};

BOOLEAN QueueLockKeepingDpc(PKINTERRUPT, PVOID context)
{
    KeInsertQueueDpc(&static_cast<LockKeepingIsr*>(context)->dpc, nullptr, nullptr);
    return TRUE;
}

using InterruptDeathTest = InterruptTest;

// The verifier watches a DPC run on the interrupted thread as it watches the DPC thread's.
TEST_F(InterruptDeathTest, ADpcRunAsTheRoutineReturnsMayNotKeepALock)
{
    // The whole setup sits inside the dying statement, so the connection is made only in the child
    // process and the parent has nothing to disconnect. It fires at PASSIVE_LEVEL, which makes the
    // DPC run on this thread as the routine returns.
    EXPECT_DEATH(
        {
            LockKeepingIsr isr;
            KeInitializeSpinLock(&isr.lock);
            KeInitializeDpc(&isr.dpc, KeepLockDpc, &isr.lock);
            PKINTERRUPT object = nullptr;
            IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(1, &object, QueueLockKeepingDpc, &isr);
            if (IoConnectInterruptEx(&p) == STATUS_SUCCESS) g7::FireInterrupt(device(), 1);
        },
        "returned holding 1 spin lock");
}

TEST_F(InterruptTest, AnInterruptRaisedUnderItsOwnLockRunsWhenTheLockIsReleased)
{
    struct Context {
        PDEVICE_OBJECT device;
        PKINTERRUPT object = nullptr;
        int isr_calls = 0;
        // Starts at -1, a value the callback cannot store, so the 0 expected below shows that the
        // callback really ran and looked.
        int calls_seen_inside = -1;
    } c{device()};
    IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(
        1, &c.object,
        [](PKINTERRUPT, PVOID context) -> BOOLEAN {
            static_cast<Context*>(context)->isr_calls++;
            return TRUE;
        },
        &c);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    // A device that signals while the driver synchronises with its routine (a doorbell
    // written inside KeSynchronizeExecution): the routine runs after, not inside.
    EXPECT_TRUE(KeSynchronizeExecution(
        c.object,
        [](PVOID context) -> BOOLEAN {
            auto* c = static_cast<Context*>(context);
            // Reports success although the routine has not run yet: the line is connected and the
            // call is only put off until the lock is free.
            EXPECT_TRUE(g7::FireInterrupt(c->device, 1));
            c->calls_seen_inside = c->isr_calls;
            return TRUE;
        },
        &c));
    // Zero calls inside and one after: the interrupt is neither run under its own lock, which
    // would deadlock or break the exclusion, nor lost.
    EXPECT_EQ(c.calls_seen_inside, 0);
    EXPECT_EQ(c.isr_calls, 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    Disconnect(c.object);
}

TEST_F(InterruptTest, ConnectFailsAsWindowsDoes)
{
    IsrLog log;
    PKINTERRUPT object = nullptr;
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing. Each
        // one changes the single thing its row is about.
        void (*change)(IO_CONNECT_INTERRUPT_PARAMETERS& p);
        NTSTATUS status;
    };
    Case cases[] = {
        {"no routine", [](auto& p) { p.FullySpecified.ServiceRoutine = nullptr; }, STATUS_INVALID_PARAMETER},
        {"no object slot", [](auto& p) { p.FullySpecified.InterruptObject = nullptr; }, STATUS_INVALID_PARAMETER},
        {"vector of no line", [](auto& p) { p.FullySpecified.Vector = 0xff; }, STATUS_INVALID_PARAMETER},
        {"IRQL not the line's", [](auto& p) { p.FullySpecified.Irql = 5, p.FullySpecified.SynchronizeIrql = 5; },
         STATUS_INVALID_PARAMETER},
        {"synchronize IRQL below the IRQL", [](auto& p) { p.FullySpecified.SynchronizeIrql = 6; },
         STATUS_INVALID_PARAMETER},
        {"mode neither level-sensitive nor latched",
         [](auto& p) {
             // Copies the bits of 2 into the field, which avoids writing an enumerator that does
             // not exist.
             ULONG two = 2;
             memcpy(&p.FullySpecified.InterruptMode, &two, sizeof(two));
         },
         STATUS_INVALID_PARAMETER},
        {"no processor", [](auto& p) { p.FullySpecified.ProcessorEnableMask = 0; }, STATUS_INVALID_PARAMETER},
        {"group that does not exist", [](auto& p) { p.FullySpecified.Group = 9; }, STATUS_INVALID_PARAMETER},
        {"device with no lines", [](auto& p) { p.FullySpecified.PhysicalDeviceObject = nullptr; },
         STATUS_INVALID_PARAMETER},
        {"unknown version", [](auto& p) { p.Version = 9; }, STATUS_INVALID_PARAMETER},
        {"line-based on a message device", [](auto& p) { p.Version = CONNECT_LINE_BASED; }, STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Built afresh for each row, so one row's change cannot leak into the next.
        IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(0, &object, Isr, &log);
        c.change(p);
        EXPECT_EQ(IoConnectInterruptEx(&p), c.status) << c.what;
        // A refused request must leave nothing behind, or the next row would meet a line already
        // taken.
        EXPECT_FALSE(g7::InterruptConnected(device(), 0)) << c.what;
    }

    // Injected failure.
    g7::InjectFault(machine_, "IoConnectInterruptEx", {.status = STATUS_INSUFFICIENT_RESOURCES});
    IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(0, &object, Isr, &log);
    EXPECT_EQ(IoConnectInterruptEx(&p), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(g7::InterruptConnected(device(), 0));

    // A second connection to a line: only when both share it; shared routines chain
    // until one claims the interrupt.
    PKINTERRUPT first = nullptr, second = nullptr, third = nullptr;
    IsrLog log1, log2;
    // The first routine declines, so the firing below must go on to the second one, and both
    // counts become 1.
    log1.claim = FALSE;
    p = FullySpecified(0, &first, Isr, &log1, true);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    p = FullySpecified(0, &second, Isr, &log2, false);
    // Refused because this request does not share, although the existing connection does.
    EXPECT_EQ(IoConnectInterruptEx(&p), STATUS_INVALID_PARAMETER);
    p = FullySpecified(0, &second, Isr, &log2, true);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    EXPECT_TRUE(g7::FireInterrupt(device(), 0));
    EXPECT_EQ(log1.calls, 1);
    EXPECT_EQ(log2.calls, 1);
    // A latched (message) interrupt reaches every routine on the line, even after one
    // claimed it.
    log1.claim = TRUE;
    EXPECT_TRUE(g7::FireInterrupt(device(), 0));
    EXPECT_EQ(log1.calls, 2);
    EXPECT_EQ(log2.calls, 2);
    Disconnect(first);
    Disconnect(second);
    // On a level-sensitive line the first claim ends the chain.
    p = FullySpecified(0, &first, Isr, &log1, true);
    // The mode is set in each request, so both connections to the line have to ask for
    // level-sensitive.
    p.FullySpecified.InterruptMode = LevelSensitive;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    p = FullySpecified(0, &second, Isr, &log2, true);
    p.FullySpecified.InterruptMode = LevelSensitive;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    EXPECT_TRUE(g7::FireInterrupt(device(), 0));
    // The first routine still claims, so its count goes from 2 to 3 while the second one's stays
    // at 2.
    EXPECT_EQ(log1.calls, 3);
    EXPECT_EQ(log2.calls, 2);
    Disconnect(first);
    Disconnect(second);
    p = FullySpecified(0, &first, Isr, &log1, false);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    p = FullySpecified(0, &third, Isr, &log2, true);
    // The reverse of the earlier refusal: now the new request shares, but the connection already
    // there does not.
    EXPECT_EQ(IoConnectInterruptEx(&p), STATUS_INVALID_PARAMETER);
    Disconnect(first);
}

TEST_F(InterruptTest, MessageBasedConnectionCoversEveryMessage)
{
    IsrLog log;
    PIO_INTERRUPT_MESSAGE_INFO table = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS p = {};
    p.Version = CONNECT_MESSAGE_BASED;
    p.MessageBased.PhysicalDeviceObject = device();
    p.MessageBased.ConnectionContext.InterruptMessageTable = &table;
    p.MessageBased.MessageServiceRoutine = MessageIsr;
    p.MessageBased.ServiceContext = &log;
    // Routines run at the synchronize IRQL, here above the lines' own.
    p.MessageBased.SynchronizeIrql = kIrql + 2;
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->MessageCount, 4u);
    // The table reports the lines' own level, 7, and not the raised level at which the routine
    // runs.
    EXPECT_EQ(table->UnifiedIrql, kIrql);
    for (ULONG m = 0; m < 4; m++) {
        // Entries follow the message numbers, so entry m carries the vector of line m and an
        // interrupt object of its own to compare with.
        EXPECT_EQ(table->MessageInfo[m].Vector, g7::InterruptVector(device(), m));
        EXPECT_NE(table->MessageInfo[m].InterruptObject, nullptr);
    }
    EXPECT_TRUE(g7::FireInterrupt(device(), 3));
    EXPECT_EQ(log.message, 3u);
    // The routine gets the object from the table entry of the message that fired, so a driver can
    // match the two.
    EXPECT_EQ(log.interrupt, table->MessageInfo[3].InterruptObject);
    EXPECT_EQ(log.irql, kIrql + 2);

    // The lines are taken: a fully specified connection to one of them fails.
    PKINTERRUPT object = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS f = FullySpecified(1, &object, Isr, &log, false);
    EXPECT_EQ(IoConnectInterruptEx(&f), STATUS_INVALID_PARAMETER);

    IO_DISCONNECT_INTERRUPT_PARAMETERS d = {};
    d.Version = CONNECT_MESSAGE_BASED;
    // The table from the connect call is handed back, not a single object, and this one call
    // releases all four lines.
    d.ConnectionContext.InterruptMessageTable = table;
    IoDisconnectInterruptEx(&d);
    for (ULONG m = 0; m < 4; m++) EXPECT_FALSE(g7::InterruptConnected(device(), m));
}

TEST_F(InterruptTest, VectorsAreDistinctAcrossDevicesOfAMachine)
{
    g7::PlatformDevice other;
    g7::CreateInterruptLines(other.device(), 2, 8);
    std::set<ULONG> vectors;
    for (ULONG m = 0; m < 4; m++) vectors.insert(g7::InterruptVector(device(), m));
    for (ULONG m = 0; m < 2; m++) vectors.insert(g7::InterruptVector(other.device(), m));
    // Four vectors from the fixture's device and two from this one; any shared vector would make
    // the set smaller than six.
    EXPECT_EQ(vectors.size(), 6u);
    EXPECT_EQ(g7::InterruptIrql(other.device(), 1), 8);
    EXPECT_EQ(g7::InterruptLineCount(other.device()), 2u);
    // The fixture cleans up only its own device, so these lines are removed here, before the
    // device object goes out of scope.
    g7::DeleteInterruptLines(other.device());
    EXPECT_EQ(g7::InterruptLineCount(other.device()), 0u);
}

TEST(InterruptFindingTest, InterruptLeftConnectedAtShutdownIsAFinding)
{
    g7::Machine machine;
    std::vector<g7::VerifierFinding> findings;
    // Lines are keyed by the device object only, so plain records stand in for devices.
    DEVICE_OBJECT kept = {}, gone = {};
    IsrLog log;
    {
        g7::MachineScope scope(machine);
        for (DEVICE_OBJECT* device : {&kept, &gone}) {
            g7::CreateInterruptLines(device, 1, 7);
            PKINTERRUPT object = nullptr;
            IO_CONNECT_INTERRUPT_PARAMETERS p = {};
            // The form that names no processor group; the Group field is left at zero.
            p.Version = CONNECT_FULLY_SPECIFIED;
            p.FullySpecified.PhysicalDeviceObject = device;
            p.FullySpecified.InterruptObject = &object;
            p.FullySpecified.ServiceRoutine = Isr;
            p.FullySpecified.ServiceContext = &log;
            p.FullySpecified.SynchronizeIrql = 7;
            p.FullySpecified.Irql = 7;
            p.FullySpecified.Vector = g7::InterruptVector(device, 0);
            p.FullySpecified.ProcessorEnableMask = 1;
            ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
        }
        // The connection is still there when its lines go. The line count drops to 0 at once, but
        // the connection is remembered until shutdown.
        g7::DeleteInterruptLines(&gone);
        EXPECT_EQ(g7::InterruptLineCount(&gone), 0u);
    }
    findings = machine.Shutdown();
    // One finding for each device, although one of them no longer had any lines.
    ASSERT_EQ(findings.size(), 2u);
    for (const auto& f : findings) {
        EXPECT_EQ(f.kind, "interrupt");
        EXPECT_NE(f.text.find("left connected"), std::string::npos) << f.text;
    }
    // The connection whose device went away comes second, after the one that was still on its
    // line, so this check depends on that order.
    EXPECT_NE(findings[1].text.find("when its device went away"), std::string::npos) << findings[1].text;
}

TEST_F(InterruptTest, DisconnectingWhatIsNotConnectedStopsTheMachine)
{
    IsrLog log;
    PKINTERRUPT object = nullptr;
    IO_CONNECT_INTERRUPT_PARAMETERS p = FullySpecified(0, &object, Isr, &log);
    ASSERT_EQ(IoConnectInterruptEx(&p), STATUS_SUCCESS);
    // Keeps the pointer's value to be looked up after the disconnect; the test itself does not
    // read through it.
    PKINTERRUPT stale = object;
    Disconnect(object);
    EXPECT_DEATH(Disconnect(stale), "no connected interrupt object");
    // An address that never was an interrupt object must be turned down like a stale one, which
    // means it is checked against the known connections before being used.
    EXPECT_DEATH(Disconnect(reinterpret_cast<PKINTERRUPT>(&log)), "no connected interrupt object");
}

}  // namespace
