// Scatter-gather lists of sent net buffers: one element per page-contiguous run of the
// used data, at bus addresses the device reads the frame through; delivered now or
// from a DPC; refused without mapping anything; freed once; taken back at the halt.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "ndis_send_fixture.h"

namespace {

using namespace ndis_send_test;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, 256
// consecutive bytes are all different, and bytes read from a slightly wrong place do not match.
std::vector<uint8_t> SgFrame(size_t length, uint8_t seed = 1)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * 7);
    return f;
}

// One call of the scatter-gather handler: its arguments, and where it ran. The list is a pointer
// and not a copy, so its elements may be read only until the list is freed; after that the pointer
// is good for comparison alone.
struct Delivery {
    PDEVICE_OBJECT device = nullptr;
    PSCATTER_GATHER_LIST list = nullptr;
    PVOID context = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    PKTHREAD thread = nullptr;  // the thread the handler ran on
};

// Adds to the send fixture a handler that records deliveries and a reader that plays the device.
// Tests that look at deliveries start the adapter, call Record, and only then ask for lists.
class NdisSgListTest : public NdisSendTest {
protected:
    // Replaces the shared hook with a lambda that holds this fixture, so the hook must not run
    // once the fixture is gone. IRQL and thread are taken inside the handler because they describe
    // the call itself and cannot be found out afterwards.
    void Record()
    {
        SendHooks::on_sg_list = [this](PDEVICE_OBJECT device, PVOID reserved, PSCATTER_GATHER_LIST list,
                                       PVOID context) {
            EXPECT_EQ(reserved, nullptr);
            deliveries.push_back({device, list, context, KeGetCurrentIrql(), KeGetCurrentThread()});
        };
    }

    // The frame as the device reads it through the list's bus addresses.
    std::vector<uint8_t> DeviceView(PSCATTER_GATHER_LIST list)
    {
        // Bytes are appended in element order, so the result equals the frame only if the elements
        // are in order, leave nothing out and add up to the frame's length.
        std::vector<uint8_t> seen;
        for (ULONG i = 0; i < list->NumberOfElements; i++) {
            const SCATTER_GATHER_ELEMENT& e = list->Elements[i];
            // The translation is asked for the element's whole length, not only its first byte, so
            // an element that is mapped just in part does not pass.
            auto* host = static_cast<const uint8_t*>(
                g7::TranslateBusAddress(device_dma, static_cast<ULONG64>(e.Address.QuadPart), e.Length));
            EXPECT_NE(host, nullptr) << "element " << i;
            // A function that returns a value cannot use ASSERT_NE, so the null case leaves by
            // hand before the pointer is read. The bytes gathered so far go back, and the caller's
            // comparison fails as well.
            if (host == nullptr) return seen;
            seen.insert(seen.end(), host, host + e.Length);
        }
        return seen;
    }

    // In the order the handler was called. Record only appends; a test that goes through several
    // rounds clears it itself, so that index 0 is the current round's list.
    std::vector<Delivery> deliveries;
    // Storage the tests hand to NDIS to build a list in. It is read as a SCATTER_GATHER_LIST,
    // hence the alignment, and it has room for far more than the three elements the largest frames
    // here need.
    alignas(16) UCHAR list_buffer[4096] = {};
};

// Each case is one full round: build the frame, map it, check the list while it is mapped, free
// it, and see the counters back at zero. All rounds share the adapter and the list buffer, so a
// round that left something mapped would upset the next one's counts.
TEST_F(NdisSgListTest, ElementsFollowPagesAndMdlsAndTheDeviceReadsTheFrame)
{
    // A 0 at the end of mdls takes the rest of the frame, an earlier 0 is an empty MDL. Data
    // starts at page_offset + leading_unused: 4090 + 2 = 4092 leaves 4 bytes in the page and 96
    // after it, while 4090 + 10 = 4100 is already in the next page and gives one element. At
    // offset 100 a 9000-byte frame splits into 3996, 4096 and 908. In the last case the first MDL
    // ends at 4050, so the second gives 46 and 954: runs of different MDLs are not joined, even
    // within a page.
    struct Case {
        const char* name;
        size_t frame;
        std::vector<ULONG> mdls;
        ULONG leading_unused, page_offset;
        std::vector<ULONG> elements;
    } cases[] = {
        {"one MDL within a page", 100, {}, 0, 0, {100}},
        {"leading offset moves the data across the page", 100, {}, 2, 4090, {4, 96}},
        {"leading offset past the page end", 100, {}, 10, 4090, {100}},
        {"several MDLs", 200, {14, 20, 0}, 0, 0, {14, 20, 166}},
        {"an empty MDL in the chain", 200, {14, 0, 0}, 0, 64, {14, 186}},
        {"a jumbo frame over three pages", 9000, {}, 0, 100, {3996, 4096, 908}},
        {"an MDL that crosses a page", 5000, {4000, 0}, 0, 50, {4000, 46, 954}},
    };
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    g7::SendNblFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliveries.clear();
        std::vector<uint8_t> frame = SgFrame(c.frame);
        PNET_BUFFER_LIST nbl = factory.Build({{frame, c.mdls, c.leading_unused, c.page_offset}});
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        // Only its address matters: it is unique to this round, so finding it in the delivery
        // shows that the context came through unchanged.
        int context = 0;
        {
            // Mapping and freeing a list both need DISPATCH_LEVEL. The block keeps the raised part
            // short, and the checks run after it.
            AtDispatch dispatch;
            ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, nb, &context, NDIS_SG_LIST_WRITE_TO_DEVICE,
                                                   list_buffer, sizeof(list_buffer)),
                      NDIS_STATUS_SUCCESS);
        }
        // An assertion that ends the test, because the next line indexes the vector. Delivery is
        // not deferred here, so the handler must have run inside the call.
        ASSERT_EQ(deliveries.size(), 1u) << "delivered before the call returned";
        // A reference into the vector: it holds only while nothing is added or cleared, so until
        // the next round begins.
        const Delivery& d = deliveries[0];
        EXPECT_EQ(d.list, reinterpret_cast<PSCATTER_GATHER_LIST>(list_buffer)) << "built in the caller's buffer";
        EXPECT_EQ(d.context, &context);
        EXPECT_EQ(d.device, g7::NdisAdapterFdo(adapter));
        EXPECT_EQ(d.irql, DISPATCH_LEVEL);
        std::vector<ULONG> lengths;
        for (ULONG i = 0; i < d.list->NumberOfElements; i++) {
            const SCATTER_GATHER_ELEMENT& e = d.list->Elements[i];
            lengths.push_back(e.Length);
            // The offset in the page plus the length may reach the page's end but not pass it:
            // 4092 + 4 = 4096 is just allowed.
            EXPECT_LE(static_cast<ULONG64>(e.Address.QuadPart) % PAGE_SIZE + e.Length, PAGE_SIZE)
                << "element " << i << " crosses a page";
        }
        EXPECT_EQ(lengths, c.elements);
        EXPECT_EQ(DeviceView(d.list), frame);
        // Lists are counted here, not elements: the jumbo frame's three elements still make one.
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(adapter), 1u);
        {
            AtDispatch dispatch;
            // The list goes before the net buffer list is released, since the free names the net
            // buffer that the list was built for.
            NdisMFreeNetBufferSGList(dma_handle, d.list, nb);
        }
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(adapter), 0u);
        EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 0u) << "every mapping ended";
        factory.Release(nbl);
    }
}

// 6000 bytes from the start of a page make two elements, 4096 and 1904. The list's storage belongs
// to NDIS here and ends with the free, so everything read from the list is read before that.
TEST_F(NdisSgListTest, WithoutABufferNdisAllocatesTheListAndFreesItWithTheMapping)
{
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    g7::SendNblFactory factory;
    std::vector<uint8_t> frame = SgFrame(6000);
    PNET_BUFFER_LIST nbl = factory.Build({{frame, {}, 0, 0}});
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    // Stays in force to the end of the test, so the mapping, the reading and the free all happen
    // at DISPATCH_LEVEL.
    AtDispatch dispatch;
    ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, nb, nullptr, NDIS_SG_LIST_WRITE_TO_DEVICE, nullptr, 0),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].list->NumberOfElements, 2u);
    EXPECT_EQ(DeviceView(deliveries[0].list), frame);
    NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, nb);
    EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 0u);
}

// With delivery deferred, a successful return means only that the list will come. The two requests
// differ in seed, length and context, so lists that were mixed up or arrived in the wrong order
// would show.
TEST_F(NdisSgListTest, DeferredListsArriveLaterFromADpcAtDispatchLevel)
{
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    // Set after the start and before the first request, so that both requests are deferred.
    g7::NdisSetScatterGatherDeferred(adapter, true);
    g7::SendNblFactory factory;
    std::vector<uint8_t> first = SgFrame(300, 1), second = SgFrame(5000, 9);
    PNET_BUFFER_LIST a = factory.Build({{first, {}, 0, 0}});
    PNET_BUFFER_LIST b = factory.Build({{second, {}, 0, 4000}});
    // Both lists are outstanding at once, so each needs storage of its own. It is declared outside
    // the block because the list is built and read there until the free at the end.
    UCHAR second_buffer[512];
    {
        AtDispatch dispatch;
        // The context is the net buffer list itself, which lets each delivery be matched to its
        // request below.
        ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(a), a, 0, list_buffer,
                                               sizeof(list_buffer)),
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(b), b, 0, second_buffer,
                                               sizeof(second_buffer)),
                  NDIS_STATUS_SUCCESS);
    }
    // Another processor's DPC may take the lists as soon as they are queued, so the
    // test looks at them only once the machine is idle.
    machine.Drain();
    ASSERT_EQ(deliveries.size(), 2u);
    for (const Delivery& d : deliveries) EXPECT_NE(d.thread, KeGetCurrentThread()) << "the handler ran inside the call";
    EXPECT_EQ(deliveries[0].context, a) << "in the order they were asked for";
    EXPECT_EQ(deliveries[1].context, b);
    for (const Delivery& d : deliveries) EXPECT_EQ(d.irql, DISPATCH_LEVEL);
    EXPECT_EQ(DeviceView(deliveries[0].list), first);
    EXPECT_EQ(DeviceView(deliveries[1].list), second);
    // Raised only now, after the machine has drained and the lists were checked, because the two
    // frees need DISPATCH_LEVEL.
    AtDispatch dispatch;
    NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, NET_BUFFER_LIST_FIRST_NB(a));
    NdisMFreeNetBufferSGList(dma_handle, deliveries[1].list, NET_BUFFER_LIST_FIRST_NB(b));
}

// A refused list maps nothing and calls nobody, whatever the reason.
TEST_F(NdisSgListTest, ARefusedListMapsNothingAndCallsNobody)
{
    // Both rows offer a buffer that is large enough, so the injected status is the only reason for
    // the refusal, and it must come back unchanged.
    struct Case {
        const char* name;
        ULONG buffer_size;
        std::optional<NTSTATUS> injected;
        NDIS_STATUS expected;
    } cases[] = {
        {"injected", sizeof(list_buffer), NDIS_STATUS_RESOURCES, NDIS_STATUS_RESOURCES},
        {"injected with its own status", sizeof(list_buffer), NDIS_STATUS_FAILURE, NDIS_STATUS_FAILURE},
    };
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    g7::SendNblFactory factory;
    std::vector<uint8_t> frame = SgFrame(9000);  // three elements
    PNET_BUFFER_LIST nbl = factory.Build({{frame, {}, 0, 100}});
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Armed again in every round: one fault refuses one call, and the allocations after the
        // loop succeed without anything being disarmed.
        if (c.injected) g7::InjectFault(machine, "NdisMAllocateNetBufferSGList", {0, 1, *c.injected});
        AtDispatch dispatch;
        // There is nothing to free after a refusal. The counters below must be zero without a free
        // call.
        EXPECT_EQ(NdisMAllocateNetBufferSGList(dma_handle, nb, nullptr, 0, list_buffer, c.buffer_size), c.expected);
        EXPECT_TRUE(deliveries.empty());
        EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 0u);
        EXPECT_EQ(g7::NdisMappedScatterGatherLists(adapter), 0u);
    }
    // The exact size is enough; a smaller buffer makes NDIS build the list in storage of
    // its own, which goes with the list.
    AtDispatch dispatch;
    // Counted from the offset of Elements, as the array is the open end of the structure. On a
    // 64-bit build this is 16 + 3 * 24 = 88 bytes.
    const ULONG exact = offsetof(SCATTER_GATHER_LIST, Elements) + 3 * sizeof(SCATTER_GATHER_ELEMENT);
    // Exactly enough, one element short, and nothing at all. The last two still pass the buffer's
    // address, so it is the size that decides where the list is built.
    for (ULONG size : {exact, exact - (ULONG)sizeof(SCATTER_GATHER_ELEMENT), 0u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(NdisMAllocateNetBufferSGList(dma_handle, nb, nullptr, 0, list_buffer, size), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(deliveries.size(), 1u);
        // Compares two truth values, so it checks both directions: the caller's buffer is used at
        // the exact size and is left alone at the smaller ones.
        EXPECT_EQ(deliveries[0].list == reinterpret_cast<PSCATTER_GATHER_LIST>(list_buffer), size == exact);
        EXPECT_EQ(deliveries[0].list->NumberOfElements, 3u);
        NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, nb);
        deliveries.clear();
    }
}

// A list is known by its address and by the net buffer it maps, and its record ends with the free.
// The cases are 0 a list never built, 1 a plain second free, 2 the wrong net buffer, 3 a copy at
// another address, and 4 a second free of a list in storage of NDIS's own.
TEST_F(NdisSgListTest, FreeingAListTwiceOrOneNdisDidNotBuildStopsTheMachine)
{
    // Runs inside EXPECT_DEATH, in a child process. Each case therefore starts from an unused
    // fixture, and what it leaves allocated or mapped ends with that process.
    auto scenario = [this](int which) {
        g7::MachineScope scope(machine);
        StartAdapter(true);
        Record();
        g7::SendNblFactory factory;
        PNET_BUFFER_LIST nbl = factory.Build({{SgFrame(64), {}, 0, 0}});
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        AtDispatch dispatch;
        // The machine must stop at this free, so case 0 does not get as far as the allocation.
        if (which == 0) {
            SCATTER_GATHER_LIST forged{};
            NdisMFreeNetBufferSGList(dma_handle, &forged, nb);
        }
        // Case 4: NDIS builds the list in storage of its own.
        if (which == 4)
            NdisMAllocateNetBufferSGList(dma_handle, nb, nullptr, 0, nullptr, 0);
        else
            NdisMAllocateNetBufferSGList(dma_handle, nb, nullptr, 0, list_buffer, sizeof(list_buffer));
        // The list is a real one and still mapped; only the net buffer named with it is not its
        // own.
        if (which == 2) {
            PNET_BUFFER_LIST other = factory.Build({{SgFrame(64), {}, 0, 0}});
            NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, NET_BUFFER_LIST_FIRST_NB(other));
        }
        if (which == 3) {
            // A copy of a mapped list, word for word, is still not the list NDIS built.
            alignas(16) UCHAR copy[sizeof(list_buffer)];
            // The whole buffer is copied, so the contents agree in every byte and the address is
            // the only difference.
            memcpy(copy, list_buffer, sizeof(copy));
            NdisMFreeNetBufferSGList(dma_handle, reinterpret_cast<PSCATTER_GATHER_LIST>(copy), nb);
        }
        // In cases 1 and 4 this is the proper free, and the next line is the one that must stop
        // the machine. The other cases have stopped before they get here.
        NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, nb);
        NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, nb);
    };
    EXPECT_DEATH(scenario(0), "is not one NDIS built and has not freed yet");
    EXPECT_DEATH(scenario(1), "is not one NDIS built and has not freed yet");
    // The message contains the net buffer's address, which differs from run to run, so the pattern
    // skips it.
    EXPECT_DEATH(scenario(2), "maps net buffer .*, not ");
    EXPECT_DEATH(scenario(3), "is not one NDIS built and has not freed yet");
    EXPECT_DEATH(scenario(4), "is not one NDIS built and has not freed yet");
}

// A list buffer the miniport uses again for the next list is the next list's: the
// freed list's record does not answer for it, and each free ends its own list only.
TEST_F(NdisSgListTest, AListBufferUsedAgainMapsItsNewFrameAndIsFreedOnce)
{
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    g7::SendNblFactory factory;
    std::vector<uint8_t> first = SgFrame(64, 1), second = SgFrame(200, 9);
    PNET_BUFFER_LIST a = factory.Build({{first, {}, 0, 0}});
    PNET_BUFFER_LIST b = factory.Build({{second, {}, 0, 0}});
    AtDispatch dispatch;
    // A second buffer, so that two lists are mapped at the same time and ending one can be seen to
    // leave the other alone.
    alignas(16) UCHAR other_buffer[256] = {};
    ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(a), nullptr, 0, list_buffer,
                                           sizeof(list_buffer)),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(b), nullptr, 0, other_buffer,
                                           sizeof(other_buffer)),
              NDIS_STATUS_SUCCESS);
    NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, NET_BUFFER_LIST_FIRST_NB(a));
    // Both frames fit within a page, so each list has one registration: of the two, the one for
    // the second frame remains.
    EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 1u);
    EXPECT_EQ(DeviceView(deliveries[1].list), second);
    // The first buffer again, for a new list of the first frame.
    ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(a), nullptr, 0, list_buffer,
                                           sizeof(list_buffer)),
              NDIS_STATUS_SUCCESS);
    // Deliveries are not cleared in this test, so the new list is number 2. Its pointer equals
    // that of number 0, because both were built in list_buffer.
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(DeviceView(deliveries[2].list), first);
    EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 2u);
    // Freed in another order than they were mapped: the list in the buffer used twice goes last.
    NdisMFreeNetBufferSGList(dma_handle, deliveries[1].list, NET_BUFFER_LIST_FIRST_NB(b));
    NdisMFreeNetBufferSGList(dma_handle, deliveries[2].list, NET_BUFFER_LIST_FIRST_NB(a));
    EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 0u);
}

// The fixture starts at PASSIVE_LEVEL and nothing raises it here, so the call itself is the
// misuse. The adapter is started inside the death statement, and the parent process never runs it.
TEST_F(NdisSgListTest, ListsAreMappedAndFreedAtDispatchLevelOnly)
{
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            StartAdapter(true);
            g7::SendNblFactory factory;
            PNET_BUFFER_LIST nbl = factory.Build({{SgFrame(64), {}, 0, 0}});
            NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(nbl), nullptr, 0, list_buffer,
                                         sizeof(list_buffer));
        },
        "NdisMAllocateNetBufferSGList at PASSIVE_LEVEL; it requires DISPATCH_LEVEL");
}

// NDIS unmaps what a halted adapter left mapped, and says so.
TEST_F(NdisSgListTest, AListStillMappedAtTheHaltIsAFindingAndIsUnmapped)
{
    // The list is left mapped on purpose: 5000 bytes make two elements, and the finding still
    // speaks of one list.
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST nbl = factory.Build({{SgFrame(5000), {}, 0, 0}});
    {
        AtDispatch dispatch;
        ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(nbl), nullptr, 0, list_buffer,
                                               sizeof(list_buffer)),
                  NDIS_STATUS_SUCCESS);
    }
    // The block above has ended, so the pause and the halt run at the lower IRQL. The adapter is
    // paused before it is halted.
    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 0u);
    expected_findings.push_back("deregistered its scatter-gather DMA with 1 scatter-gather lists still mapped");
}

TEST_F(NdisSgListTest, AListStillMappedUnderAKeptRegistrationIsAFindingAtTheHalt)
{
    g7::MachineScope scope(machine);
    // Here the miniport keeps its scatter-gather registration, so it is the halt that meets the
    // mapped list. That gives two findings, one for the list and one for the registration.
    StartAdapter(true, /*keep_registration=*/true);
    Record();
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST nbl = factory.Build({{SgFrame(100), {}, 0, 0}});
    {
        AtDispatch dispatch;
        ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(nbl), nullptr, 0, list_buffer,
                                               sizeof(list_buffer)),
                  NDIS_STATUS_SUCCESS);
    }
    ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    // Findings or not, no mapping outlives the halt.
    EXPECT_EQ(g7::DmaRegistrationCount(device_dma), 0u);
    expected_findings.push_back("halted with 1 scatter-gather lists still mapped");
    expected_findings.push_back("halted with its scatter-gather DMA still registered");
}

// Without the device's DMA adapter NDIS still maps: through one of its own.
TEST_F(NdisSgListTest, WithoutTheDevicesDmaAdapterNdisMapsThroughItsOwn)
{
    g7::MachineScope scope(machine);
    StartAdapter(true);
    Record();
    // Taken away after the start and before the request. The adapter behind device_dma still
    // exists, which is why the translation below can ask it.
    g7::NdisSetDeviceDmaAdapter(pdo->device(), nullptr);
    g7::SendNblFactory factory;
    PNET_BUFFER_LIST nbl = factory.Build({{SgFrame(100), {}, 0, 0}});
    AtDispatch dispatch;
    ASSERT_EQ(NdisMAllocateNetBufferSGList(dma_handle, NET_BUFFER_LIST_FIRST_NB(nbl), nullptr, 0, list_buffer,
                                           sizeof(list_buffer)),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(deliveries.size(), 1u);
    auto bus = static_cast<ULONG64>(deliveries[0].list->Elements[0].Address.QuadPart);
    // DeviceView cannot serve here, as it reads through device_dma. One byte is enough to show
    // that this adapter does not know the address.
    EXPECT_EQ(g7::TranslateBusAddress(device_dma, bus, 1), nullptr) << "not through the device's adapter";
    NdisMFreeNetBufferSGList(dma_handle, deliveries[0].list, NET_BUFFER_LIST_FIRST_NB(nbl));
}

}  // namespace
