// VM queues on the NDIS host: NDIS's view of the queues a miniport accepted, the shared
// memory it hands out for them (reachable by the device, in page runs, within limits),
// and the checks of frames indicated with queue ids and shared-memory information.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "g7/hw.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7/ndis_vmq.h"
#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

// The miniport accepts every VMQ request.
NDIS_STATUS AcceptVmq(NDIS_HANDLE, PNDIS_OID_REQUEST r)
{
    // A method request and a set request keep their counts in different members of the DATA union,
    // so the type has to be checked first. In both cases the whole input is reported as read;
    // every type other than a method is handled as a set.
    if (r->RequestType == NdisRequestMethod) {
        r->DATA.METHOD_INFORMATION.BytesRead = r->DATA.METHOD_INFORMATION.InputBufferLength;
    } else {
        r->DATA.SET_INFORMATION.BytesRead = r->DATA.SET_INFORMATION.InformationBufferLength;
    }
    return NDIS_STATUS_SUCCESS;
}
// Has nothing to do: Indicate passes NDIS_RECEIVE_FLAGS_RESOURCES, so the lists are the test's
// again as soon as the indication returns.
VOID IgnoreReturns(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}

// A running adapter with two VM queues, and helpers that take the miniport's side: asking for
// shared memory and indicating frames that lie in it.
class NdisVmqTest : public NdisHostTest {
protected:
    void Customize(NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c) override
    {
        c.OidRequestHandler = AcceptVmq;
        c.ReturnNetBufferListsHandler = IgnoreReturns;
    }
    // Call inside a MachineScope: the adapter running, with queues 3 and 4 allocated
    // and the device's DMA adapter known.
    void Start()
    {
        // The DMA adapter is made known before the adapter is initialized, so that shared memory
        // requested later is mapped through it, where the tests can translate its addresses.
        dma = g7::CreateDmaAdapter(machine);
        g7::NdisSetDeviceDmaAdapter(pdo->device(), dma);
        ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
        // Two queues, so that a test can use one queue's memory for the other. Ids 7 and 9 stay
        // free for the cases about queues that were never allocated.
        for (ULONG q : {3u, 4u}) {
            g7::VmqQueueRequest r;
            r.queue_id = q;
            ASSERT_EQ(g7::NdisVmqAllocateQueue(adapter, r).status, NDIS_STATUS_SUCCESS);
        }
    }
    // Call inside a MachineScope, before TearDown.
    void Stop()
    {
        // Only a running adapter is paused; in any other state the halt follows directly.
        if (g7::NdisAdapterStateOf(adapter) == g7::NdisAdapterRunState::Running) {
            ASSERT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
        }
        // The order matters: the halt gives back memory still mapped through the DMA adapter, then
        // NDIS is told to forget that adapter, and only then is it freed.
        g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
        g7::NdisSetDeviceDmaAdapter(pdo->device(), nullptr);
        g7::FreeDmaAdapter(dma);
        dma = nullptr;
    }

    // Keeps a request together with the storage of its element list. params points into list, so a
    // copy's params would still point into the original's list.
    struct Allocation {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NDIS_HANDLE handle = nullptr;
        NDIS_SHARED_MEMORY_PARAMETERS params{};
        std::vector<uint8_t> list;
    };
    // The defaults make a request that succeeds for an allocated queue. Tests change one argument
    // to have it refused: too few list elements, or a revision that does not exist.
    Allocation Allocate(ULONG queue, ULONG length, ULONG list_elements = 16, UCHAR revision = 2)
    {
        Allocation a;
        // Room for exactly list_elements elements after the list's head, so asking for 1 leaves no
        // space for a second page run.
        a.list.assign(offsetof(SCATTER_GATHER_LIST, Elements) + list_elements * sizeof(SCATTER_GATHER_ELEMENT), 0);
        // Every revision but 1 gets the size of revision 2. With revision 0 the size is therefore
        // still a valid one and the revision alone is wrong.
        a.params.Header = {NDIS_OBJECT_TYPE_DEFAULT, revision,
                           static_cast<USHORT>(revision == 1 ? NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1
                                                             : NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2)};
        a.params.QueueId = queue;
        a.params.Usage = NdisSharedMemoryUsageReceive;
        a.params.Length = length;
        // The vector is not resized after this. Returning the allocation by value keeps the same
        // heap block, so the pointer stays good.
        a.params.SGListBuffer = reinterpret_cast<PSCATTER_GATHER_LIST>(a.list.data());
        a.params.SGListBufferLength = static_cast<ULONG>(a.list.size());
        // A value of its own, different from the queue ids, so that the test can recognize it in
        // what NDIS reports.
        a.params.VPortId = 9;
        a.status = NdisAllocateSharedMemory(handle(), &a.params, &a.handle);
        return a;
    }

    // A received list of the miniport's with one net buffer holding `frame`, the given
    // queue id and shared-memory segments.
    PNET_BUFFER_LIST Received(g7::SendNblFactory& factory, const std::vector<uint8_t>& frame, ULONG queue,
                              PNET_BUFFER_SHARED_MEMORY segments)
    {
        PNET_BUFFER_LIST nbl = factory.Build({{frame, {}, 0, 0}});
        nbl->SourceHandle = handle();
        // The queue id travels in a union as wide as a pointer: the field is set first, then the
        // whole value goes into the list's information slot.
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering{};
        filtering.FilteringInfo.QueueId = static_cast<USHORT>(queue);
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = filtering.Value;
        // Only the pointer is stored, so the caller's segments must live until the indication is
        // over. Null makes a frame without shared-memory information.
        NET_BUFFER_LIST_FIRST_NB(nbl)->SharedMemoryInfo = segments;
        return nbl;
    }
    // The count must be the number of lists in the chain. With the resources flag the lists belong
    // to the caller again on return, so a test may indicate the same one twice or release it at
    // once.
    void Indicate(PNET_BUFFER_LIST chain, ULONG count, ULONG flags)
    {
        NdisMIndicateReceiveNetBufferLists(handle(), chain, 0, count,
                                           flags | NDIS_RECEIVE_FLAGS_RESOURCES | NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID);
    }

    // Valid between Start and Stop only.
    PDMA_ADAPTER dma = nullptr;
};

// Neighbouring bytes always differ: seed 5 gives 5, 8, 11 and so on. The case that moves a segment
// by one byte depends on that.
std::vector<uint8_t> VmqFrame(size_t length, uint8_t seed)
{
    std::vector<uint8_t> f(length);
    for (size_t i = 0; i < length; i++) f[i] = static_cast<uint8_t>(seed + i * 3);
    return f;
}

// One allocation is checked in full and then kept while three others are refused, so that the
// counts at the end show whether a refusal left anything behind.
TEST_F(NdisVmqTest, SharedMemoryIsTheQueuesAndTheDeviceReachesItInPageRuns)
{
    g7::MachineScope scope(machine);
    Start();
    // The first number caps an allocation's length, and 0 sets no cap, as the 10000 bytes below
    // show. The second caps one element, which gives 4096, 4096 and 10000 - 8192 = 1808.
    g7::NdisSetSharedMemoryLimits(machine, {0, 4096});
    Allocation a = Allocate(3, 10000);
    ASSERT_EQ(a.status, NDIS_STATUS_SUCCESS);
    const auto* list = reinterpret_cast<const SCATTER_GATHER_LIST*>(a.list.data());
    ASSERT_EQ(list->NumberOfElements, 3u);
    auto* memory = static_cast<uint8_t*>(a.params.VirtualAddress);
    // The list describes the 10000 bytes asked for: two pages and the rest.
    const ULONG lengths[] = {4096, 4096, 1808};
    // Translating each element leads to the same memory the miniport sees, at i * 4096, so the
    // runs follow one another without a gap.
    for (ULONG i = 0; i < 3; i++) {
        EXPECT_EQ(list->Elements[i].Length, lengths[i]);
        EXPECT_EQ(g7::TranslateBusAddress(dma, static_cast<ULONG64>(list->Elements[i].Address.QuadPart), lengths[i]),
                  memory + i * 4096)
            << "element " << i;
    }
    std::vector<g7::NdisSharedMemoryInfo> info = g7::NdisSharedMemoryAllocations(adapter);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].queue_id, 3u);
    EXPECT_EQ(info[0].vport_id, 9u);
    EXPECT_EQ(info[0].revision, 2u);
    EXPECT_EQ(info[0].length, 10000u);
    EXPECT_EQ(info[0].elements, 3u);

    // Limits and refusals: nothing is held after any of them.
    g7::NdisSetSharedMemoryLimits(machine, {8192, 4096});
    // One byte over the cap of 8192 is refused. The next request is exactly at the cap, but it
    // needs two elements of 4096 and its list has room for one.
    EXPECT_EQ(Allocate(3, 8193).status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(Allocate(3, 8192, 1).status, NDIS_STATUS_BUFFER_TOO_SHORT);
    g7::InjectFault(machine, "NdisAllocateSharedMemory", {0, 1, NDIS_STATUS_FAILURE});
    EXPECT_EQ(Allocate(4, 100).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisSharedMemoryAllocations(adapter).size(), 1u);
    // One registration for each of the first allocation's three elements; the refused requests
    // have added none.
    EXPECT_EQ(g7::DmaRegistrationCount(dma), 3u);
    NdisFreeSharedMemory(handle(), a.handle);
    EXPECT_EQ(g7::DmaRegistrationCount(dma), 0u);
    Stop();
}

// The handles are dropped, so nothing can free the memory before the halt. Queue 3's allocation is
// reported twice, when its queue is freed and again at the halt, because freeing a queue does not
// free its memory.
TEST_F(NdisVmqTest, MemoryLeftWithAFreedQueueOrAHaltedAdapterIsAFinding)
{
    g7::MachineScope scope(machine);
    Start();
    ASSERT_EQ(Allocate(3, 100).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Allocate(4, 100).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisVmqFreeQueue(adapter, 3).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisVmQueues(adapter), (std::vector<ULONG>{4}));
    Stop();
    EXPECT_TRUE(g7::NdisSharedMemoryAllocations(adapter).empty());
    // The two findings of the halt are listed with the later allocation first: queue 4, then queue
    // 3.
    expected_findings = {"freed queue 3 with 1 shared-memory allocations of it held",
                         "halted with a 100-byte shared-memory allocation of queue 4 still held",
                         "halted with a 100-byte shared-memory allocation of queue 3 still held"};
}

// Each misuse runs in a child process after a normal Start, so it meets an adapter in good order
// and no Stop is needed.
TEST_F(NdisVmqTest, WhatNdisNeverGaveIsAMisuse)
{
    const struct {
        const char* what;
        std::function<void()> breaks;
        const char* message;
    } cases[] = {
        {"a queue never allocated", [this] { Allocate(7, 100); }, "queue 7 was never allocated"},
        {"a parameters header of revision 0", [this] { Allocate(3, 100, 16, 0); }, "bad parameters header"},
        {"a handle never given",
         [this] {
             // A real address that NDIS never handed out as an allocation.
             static char not_an_allocation;
             NdisFreeSharedMemory(handle(), &not_an_allocation);
         },
         "is no shared memory allocation of adapter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                Start();
                c.breaks();
            },
            c.message);
    }
}

// First the layout is accepted as it stands. Then each case changes one thing about it and must
// stop the machine, which ties the stop to that change.
TEST_F(NdisVmqTest, IndicatedFramesMustBeWhereTheirSegmentsSay)
{
    // A frame of queue 3 in two segments of its memory, and what breaks that.
    const std::vector<uint8_t> frame = VmqFrame(300, 5);
    // place makes first point to second inside the same object, so a Layout must stay where it is
    // once it has been filled.
    struct Layout {
        NET_BUFFER_SHARED_MEMORY first{}, second{};
    };
    // Puts the frame's first 14 bytes at offset 64 and the other 286 at 1000, within the 4096
    // allocated, and describes both places as a chain of two segments. The gap between them means
    // that the offsets have to be followed.
    auto place = [&](Layout* l, const Allocation& a) {
        memcpy(static_cast<uint8_t*>(a.params.VirtualAddress) + 64, frame.data(), 14);
        memcpy(static_cast<uint8_t*>(a.params.VirtualAddress) + 1000, frame.data() + 14, frame.size() - 14);
        l->first = {&l->second, 0, a.params.SharedMemoryHandle, 64, 14};
        l->second = {nullptr, 0, a.params.SharedMemoryHandle, 1000, static_cast<ULONG>(frame.size() - 14)};
    };
    {
        g7::MachineScope scope(machine);
        Start();
        Allocation a = Allocate(3, 4096);
        Layout l;
        place(&l, a);
        g7::SendNblFactory factory;
        PNET_BUFFER_LIST nbl = Received(factory, frame, 3, &l.first);
        // The flag is true here, as the indication holds one list of queue 3.
        Indicate(nbl, 1, NDIS_RECEIVE_FLAGS_SINGLE_QUEUE);
        // The default queue's frames may lie in any queue's memory.
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = nullptr;
        Indicate(nbl, 1, 0);
        factory.Release(nbl);
        NdisFreeSharedMemory(handle(), a.handle);
        Stop();
    }

    // The memory is queue 3's in every case; queue is only what the frame claims. A length of 4000
    // from offset 1000 ends at 5000, past the 4096. One byte less gives 14 + 285 = 299 against a
    // frame of 300. Queue 9 does not exist, while queue 4 does but does not own the memory.
    const struct {
        const char* what;
        std::function<void(Layout*)> change;
        ULONG queue;
        const char* message;
    } cases[] = {
        {"no information", [](Layout*) {}, 3, "has no shared-memory information"},
        {"a byte that differs", [](Layout* l) { l->second.SharedMemoryOffset++; }, 3,
         "do not hold the net buffer's bytes"},
        {"a segment past its allocation", [](Layout* l) { l->second.SharedMemoryLength = 4000; }, 3,
         "reaches past its allocation"},
        {"a segment short", [](Layout* l) { l->second.SharedMemoryLength--; }, 3, "not as long as the net buffer"},
        {"no such allocation", [](Layout* l) { l->second.SharedMemoryHandle = l; }, 3, "names no allocation"},
        {"a queue never allocated", [](Layout*) {}, 9, "names queue 9, which NDIS never allocated"},
        {"another queue's memory", [](Layout*) {}, 4, "lies in another queue's shared memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                Start();
                Allocation a = Allocate(3, 4096);
                Layout l;
                place(&l, a);
                c.change(&l);
                g7::SendNblFactory factory;
                const bool none = std::string(c.what) == "no information";
                Indicate(Received(factory, frame, c.queue, none ? nullptr : &l.first), 1, 0);
            },
            c.message);
    }
    // Each frame lies correctly in its own queue's memory, so only the single-queue flag is wrong
    // for the chain of two.
    auto twoQueues = [&] {
        g7::MachineScope scope(machine);
        Start();
        Allocation a = Allocate(3, 4096);
        Allocation b = Allocate(4, 4096);
        Layout l3;
        Layout l4;
        place(&l3, a);
        place(&l4, b);
        g7::SendNblFactory factory;
        PNET_BUFFER_LIST first = Received(factory, frame, 3, &l3.first);
        NET_BUFFER_LIST_NEXT_NBL(first) = Received(factory, frame, 4, &l4.first);
        Indicate(first, 2, NDIS_RECEIVE_FLAGS_SINGLE_QUEUE);
    };
    EXPECT_DEATH(twoQueues(), "a single-queue indication holds queues 3 and 4");
}

}  // namespace
