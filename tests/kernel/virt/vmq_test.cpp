// VMQ through its OIDs: allocation and its checks, the lookahead split, the processor
// affinity, the queue states that filters and completion move through, freeing, and the
// power cycle.
#include "vmq_fixture.h"

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctl/control_device.h"
#include "g7_formats.h"
#include "ctl/ioctl.h"
#include "ctl/ioctl_codes.h"
#include "g7/ndis.h"
#include "nic/driver.h"
#include "nic/oid.h"

namespace virttest {
namespace {

class VmqOids : public VmqTest {};

TEST_F(VmqOids, AllocationTakesIdsOneTo63OnceEach)
{
    size_t a = VmqAdapter();
    const struct {
        ULONG id;
        NDIS_STATUS status;
    } cases[] = {{0, NDIS_STATUS_INVALID_PARAMETER}, {64, NDIS_STATUS_INVALID_PARAMETER},
                 {63, NDIS_STATUS_SUCCESS},          {1, NDIS_STATUS_SUCCESS},
                 {63, NDIS_STATUS_INVALID_PARAMETER}};
    for (const auto& c : cases) EXPECT_EQ(Allocate(a, c.id).status, c.status) << "queue " << c.id;
    EXPECT_EQ(Traced("QueueId (0) invalid. Max VMQs (64/64) supported"), 1u);
    EXPECT_EQ(Traced("NdisQueue 63 already exists"), 1u);
    EXPECT_EQ(g7::NdisVmQueues(ndis(a)), (std::vector<ULONG>{1, 63}));
    // Every allocation holds a VM resource of the bus.
    EXPECT_EQ(bus(a).VmResourcesInUse(), 2u);

    g7::VmqQueueRequest other;
    other.queue_id = 9;
    other.queue_type = 2;
    EXPECT_EQ(g7::NdisVmqAllocateQueue(ndis(a), other).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("Unsupported QueueType (2) for allocation"), 1u);
}

TEST_F(VmqOids, ALookaheadSplitOf14IsTheOnlyOneTaken)
{
    size_t a = VmqAdapter();
    const struct {
        ULONG lookahead;
        bool splitFlag;
        NDIS_STATUS status;
        bool freeList1;
        const char* trace;
    } cases[] = {
        {14, true, NDIS_STATUS_SUCCESS, true, "requested lookahead size (14)"},
        {10, true, NDIS_STATUS_SUCCESS, true, "Requested LA size (10) for NdisQueueId 2 is too small,using our minium (14)"},
        {15, true, NDIS_STATUS_NOT_SUPPORTED, false, "Requested LA size (15) for NdisQueueId 3 is above our maximum (14)"},
        {64, false, NDIS_STATUS_SUCCESS, false, nullptr},
    };
    ULONG id = 1;
    for (const auto& c : cases) {
        g7::NdisOidResult result;
        if (c.splitFlag) {
            result = Allocate(a, id, c.lookahead);
        } else {
            // The size alone, without the split flag, asks for nothing.
            std::vector<uint8_t> b(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3, 0);
            auto* p = reinterpret_cast<NDIS_RECEIVE_QUEUE_PARAMETERS*>(b.data());
            p->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3,
                         NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3};
            p->QueueType = NdisReceiveQueueTypeVMQueue;
            p->QueueId = id;
            p->ProcessorAffinity.Mask = 1;
            p->LookaheadSize = c.lookahead;
            result = g7::NdisOidRequest(ndis(a), NdisRequestMethod, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, &b);
        }
        EXPECT_EQ(result.status, c.status) << "lookahead " << c.lookahead;
        if (c.trace != nullptr) {
            EXPECT_EQ(Traced(c.trace), 1u) << c.trace;
        }
        if (c.status == NDIS_STATUS_SUCCESS) {
            ASSERT_EQ(Complete(a, {id}).statuses.at(0), NDIS_STATUS_SUCCESS);
            G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), id);
            EXPECT_EQ(vmq->RxQueue.FreeList1InUse, c.freeList1 ? 1u : 0u) << "lookahead " << c.lookahead;
            EXPECT_EQ(vmq->LookaheadSize, c.freeList1 ? 14u : 0u);
        } else {
            EXPECT_EQ(G7Nic_GetVmqCtx(nic(a), id), nullptr);
        }
        id++;
    }
}

// The rings take NDIS's suggested count as it comes, or *ReceiveBuffers without one; only
// what the hardware cannot hold changes it: a free list in whole units of 8 (its last
// slot then stays empty), an ingress queue of at most 65535 entries.
TEST_F(VmqOids, TheRingsTakeTheSuggestedCountLimitedOnlyByTheHardware)
{
    size_t a = VmqAdapter();
    const struct {
        ULONG suggested;
        ULONG ingress;   // as set up, before its status entry is set apart
        ULONG freeList;  // as set up, before its last slot is kept empty
    } rows[] = {
        {0, 1024, 1024},  // *ReceiveBuffers' default
        {100, 100, 96},   // below the keyword's range, and not in units of 8
        {64, 64, 64},
        {5000, 5000, 5000},  // above the keyword's range
    };
    ULONG id = 1;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.suggested);
        ASSERT_EQ(Allocate(a, id, 0, r.suggested).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(SetFilter(a, id, id, {0x02, 0, 0, 0, 0, (uint8_t)id}).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(Complete(a, {id}).statuses.at(0), NDIS_STATUS_SUCCESS);
        const G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), id);
        EXPECT_EQ(vmq->RxQueue.Header.ElementCount, r.ingress - 1);
        EXPECT_EQ(vmq->RxQueue.FreeList[0].Header.ElementCount, r.freeList - 1);
        EXPECT_EQ(vmq->RxQueue.FreeList[0].SharedMemoryUsage, (ULONG)NdisSharedMemoryUsageReceive);
        EXPECT_EQ(Free(a, id).status, NDIS_STATUS_SUCCESS);
        id++;
    }
    for (const auto& f : sim(a).Faults()) ADD_FAILURE() << "adapter fault: " << f;
}

TEST_F(VmqOids, TheAffinityNeedsItsLowestProcessorToExist)
{
    size_t a = VmqAdapter();
    const ULONG active = KeQueryActiveProcessorCountEx(0);
    ASSERT_GE(active, 2u);
    const struct {
        const char* what;
        KAFFINITY mask;
        NDIS_STATUS status;
    } cases[] = {
        {"no processor", 0, NDIS_STATUS_INVALID_PARAMETER},
        {"beyond the active ones", KAFFINITY{1} << active, NDIS_STATUS_INVALID_PARAMETER},
        {"the last one", KAFFINITY{1} << (active - 1), NDIS_STATUS_SUCCESS},
        {"higher bits beyond, the lowest valid", (KAFFINITY{1} << 40) | 2, NDIS_STATUS_SUCCESS},
    };
    ULONG id = 1;
    for (const auto& c : cases) {
        EXPECT_EQ(Allocate(a, id, 0, 0, GROUP_AFFINITY{c.mask, 0, {0, 0, 0}}).status, c.status) << c.what;
        if (c.status == NDIS_STATUS_SUCCESS) {
            ASSERT_EQ(Complete(a, {id}).statuses.at(0), NDIS_STATUS_SUCCESS);
            // The queue's DPC runs on the lowest processor of the mask.
            G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), id);
            KAFFINITY lowest = c.mask & (~c.mask + 1);
            EXPECT_EQ(KAFFINITY{1} << vmq->RxQueue.TargetProcessor.Number, lowest) << c.what;
        }
        id++;
    }
    EXPECT_EQ(Traced("ValidGroupAffinity failed (zero mask)"), 1u);
    EXPECT_EQ(Traced("ValidGroupAffinity failed (processor number out of range)"), 1u);
}

// The queue states: 1 allocated, 2 filters saved, 3 running, 4 running with filters.
TEST_F(VmqOids, FiltersAndCompletionMoveTheQueueThroughItsStates)
{
    size_t a = VmqAdapter();
    ASSERT_EQ(Allocate(a, 1).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Allocate(a, 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 1), G7NIC_VMQ_STATE_NEW);

    // A clear needs a filter: refused in states 1 and 3. The dispatcher names the set
    // request as NDIS's log of it does.
    EXPECT_EQ(Clear(a, 1, 1).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("] Set OID_RECEIVE_FILTER_CLEAR_FILTERS\n"), 1u);
    // Filters set before completion wait for it (1 -> 2) and start with it (2 -> 4).
    EXPECT_EQ(SetFilter(a, 1, 1, kVmMac).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 1), G7NIC_VMQ_STATE_FILTERED);
    EXPECT_EQ(SetFilter(a, 1, 2, kOtherVmMac).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Bitmap(a, 1), 0x3u);
    // Clearing one of two changes nothing, clearing the last goes back (2 -> 1).
    EXPECT_EQ(Clear(a, 1, 2).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 1), G7NIC_VMQ_STATE_FILTERED);
    EXPECT_EQ(Clear(a, 1, 1).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 1), G7NIC_VMQ_STATE_NEW);
    EXPECT_EQ(SetFilter(a, 1, 1, kVmMac).status, NDIS_STATUS_SUCCESS);

    // One completion for both: 2 -> 4 and 1 -> 3; a second one is refused per queue.
    g7::VmqCompletion c = Complete(a, {1, 2});
    EXPECT_EQ(c.result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c.statuses, (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}));
    EXPECT_EQ(State(a, 1), G7NIC_VMQ_STATE_READY);
    EXPECT_EQ(State(a, 2), G7NIC_VMQ_STATE_ALLOCATED);
    c = Complete(a, {2, 44});
    EXPECT_EQ(c.statuses, (std::vector<NDIS_STATUS>{NDIS_STATUS_INVALID_PARAMETER, NDIS_STATUS_INVALID_PARAMETER}));
    EXPECT_EQ(Clear(a, 2, 1).status, NDIS_STATUS_INVALID_PARAMETER);

    // Running queues start filters at once (3 -> 4); the last clear goes back (4 -> 3).
    EXPECT_EQ(SetFilter(a, 2, 5, {0x02, 0, 0, 0, 0, 0x22}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 2), G7NIC_VMQ_STATE_READY);
    EXPECT_EQ(nic(a)->RxFilters[4].Started, 1u);
    EXPECT_EQ(Clear(a, 2, 5).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 2), G7NIC_VMQ_STATE_ALLOCATED);
    EXPECT_EQ(nic(a)->RxFilters[4].UsageCount, 0);

    // A filter of another queue is not this queue's to clear.
    EXPECT_EQ(SetFilter(a, 2, 6, {0x02, 0, 0, 0, 0, 0x23}).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Clear(a, 2, 1).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(nic(a)->RxFilters[0].Started, 1u);
    EXPECT_EQ(State(a, 1), G7NIC_VMQ_STATE_READY);
}

TEST_F(VmqOids, AFilterTheFirmwareRefusesLeavesNothingRunning)
{
    size_t a = VmqAdapter();
    ASSERT_EQ(Allocate(a, 3).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Allocate(a, 4).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 3, 1, kVmMac).status, NDIS_STATUS_SUCCESS);
    const size_t queuesBefore = sim(a).Queues().size();

    // At completion: the queue's queues go again and it keeps waiting (state 2).
    sim(a).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, 3);
    g7::VmqCompletion c = Complete(a, {3});
    EXPECT_EQ(c.result.status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(c.statuses.at(0), NDIS_STATUS_FAILURE);
    EXPECT_EQ(State(a, 3), G7NIC_VMQ_STATE_FILTERED);
    EXPECT_EQ(sim(a).Queues().size(), queuesBefore);
    EXPECT_TRUE(sim(a).Filters().empty());

    // On a running queue: the filter is refused and its slot given back.
    ASSERT_EQ(Complete(a, {4}).statuses.at(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(SetFilter(a, 4, 9, kOtherVmMac).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(State(a, 4), G7NIC_VMQ_STATE_ALLOCATED);
    EXPECT_EQ(nic(a)->RxFilters[8].UsageCount, 0);
    EXPECT_EQ(nic(a)->RxFilters[8].Ftid, -1);

    // Once the firmware takes filters again the waiting queue completes.
    sim(a).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, std::nullopt);
    c = Complete(a, {3});
    EXPECT_EQ(c.statuses.at(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 3), G7NIC_VMQ_STATE_READY);
    EXPECT_EQ(sim(a).Filters().size(), 2u);  // the slot's IPv4 and IPv6 entries
}

TEST_F(VmqOids, FreeingAQueueGivesBackEverythingItHeld)
{
    size_t a = VmqAdapter();
    const size_t macEntries = bus(a).MacEntriesInUse();
    const size_t queues = sim(a).Queues().size();
    for (LONG wanted : {G7NIC_VMQ_STATE_NEW, G7NIC_VMQ_STATE_FILTERED, G7NIC_VMQ_STATE_ALLOCATED,
                        G7NIC_VMQ_STATE_READY}) {
        ASSERT_EQ(Allocate(a, 8, 14).status, NDIS_STATUS_SUCCESS);
        if (wanted == G7NIC_VMQ_STATE_FILTERED || wanted == G7NIC_VMQ_STATE_READY) {
            ASSERT_EQ(SetFilter(a, 8, 2, kVmMac).status, NDIS_STATUS_SUCCESS);
        }
        if (wanted >= G7NIC_VMQ_STATE_ALLOCATED) {
            ASSERT_EQ(Complete(a, {8}).statuses.at(0), NDIS_STATUS_SUCCESS);
        }
        ASSERT_EQ(State(a, 8), wanted);
        (void)g7::NdisTakeStatusIndications(ndis(a));

        // NDIS clears a queue's filters before it frees it; a queue freed with filters
        // set loses them too, as NDIS then believes it gone.
        EXPECT_EQ(Free(a, 8).status, NDIS_STATUS_SUCCESS) << "state " << wanted;
        EXPECT_EQ(G7Nic_GetVmqCtx(nic(a), 8), nullptr) << "state " << wanted;
        EXPECT_EQ(bus(a).VmResourcesInUse(), 0u);
        EXPECT_EQ(bus(a).MacEntriesInUse(), macEntries);
        EXPECT_EQ(sim(a).Queues().size(), queues);
        EXPECT_TRUE(sim(a).Filters().empty());
        EXPECT_TRUE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
        EXPECT_EQ(nic(a)->RxFilters[1].UsageCount, 0);

        // The queue tells NDIS that its DMA stopped.
        std::vector<g7::NdisStatusRecord> status = g7::NdisTakeStatusIndications(ndis(a));
        ASSERT_EQ(status.size(), 1u);
        EXPECT_EQ(status[0].code, NDIS_STATUS_RECEIVE_QUEUE_STATE);
        const std::vector<uint8_t> expected = {0x80, 1, 16, 0, 0, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0};
        EXPECT_EQ(status[0].buffer, expected);
    }
    // The default queue is refused; an id beyond the table is no queue, and no error.
    EXPECT_EQ(Free(a, 0).status, NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Free(a, 64).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Traced("NdisQueueId(64) Greater than MaxVMs(63)"), 1u);
}

TEST_F(VmqOids, APowerCycleKeepsQueuesStatesAndFilters)
{
    size_t a = VmqAdapter();
    Capture(a);
    ReadyQueue(a, 5, 3, kVmMac, 14);
    ASSERT_EQ(Allocate(a, 6).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 6, 4, kOtherVmMac).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Allocate(a, 7).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Complete(a, {7}).statuses.at(0), NDIS_STATUS_SUCCESS);

    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    // Down: no VM resource, no filter, no MAC entry of a slot.
    EXPECT_EQ(bus(a).VmResourcesInUse(), 0u);
    EXPECT_TRUE(sim(a).Filters().empty());
    EXPECT_EQ(nic(a)->RxFilters[2].DestIdx, -1);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(State(a, 5), G7NIC_VMQ_STATE_READY);
    EXPECT_EQ(State(a, 6), G7NIC_VMQ_STATE_FILTERED);
    EXPECT_EQ(State(a, 7), G7NIC_VMQ_STATE_ALLOCATED);
    EXPECT_EQ(Bitmap(a, 5), 1u << 2);
    EXPECT_EQ(Bitmap(a, 6), 1u << 3);
    EXPECT_EQ(bus(a).VmResourcesInUse(), 3u);
    EXPECT_NE(nic(a)->RxFilters[3].DestIdx, -1);

    // The rebuilt queue takes its frames again, split as before.
    for (int i = 0; i < 600; i++) Put(a, FrameTo(kVmMac, 200 + i, 4 + 2 * (i % 2)));
    std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), 600u);
    for (const Received& r : got) EXPECT_EQ(r.queue_id, 5u);
    // The waiting queue still starts its filter when NDIS completes it.
    EXPECT_EQ(Complete(a, {6}).statuses.at(0), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(State(a, 6), G7NIC_VMQ_STATE_READY);
}

// Only a running adapter powers down: a D3 after a fatal error, or a second D3, touches
// neither the VM queues (powered down once, or left to the halt) nor the miniport state,
// which a fatal error leaves refusing requests.
TEST_F(VmqOids, AD3ForAnAdapterThatIsNotRunningLeavesTheVmQueuesAndTheStateAlone)
{
    for (bool fatal : {true, false}) {
        SCOPED_TRACE(fatal ? "after a fatal error" : "a second D3");
        size_t a = VmqAdapter();
        ReadyQueue(a, 5, 3, kVmMac);
        ASSERT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        // The handler as NDIS's set request reaches it: after a fatal error NDIS's own
        // requests are refused at the door, and NDIS sends no second D3 itself (one
        // follows a failed D0).
        auto d3 = [&] {
            ULONG power = NdisDeviceStateD3;
            NDIS_OID_REQUEST request{};
            request.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1,
                              NDIS_SIZEOF_OID_REQUEST_REVISION_1};
            request.RequestType = NdisRequestSetInformation;
            request.DATA.SET_INFORMATION.Oid = OID_PNP_SET_POWER;
            request.DATA.SET_INFORMATION.InformationBuffer = &power;
            request.DATA.SET_INFORMATION.InformationBufferLength = sizeof(power);
            return G7Nic_OidSetInfo(nic(a), &request);
        };
        if (fatal)
            ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
        else
            ASSERT_EQ(d3(), NDIS_STATUS_SUCCESS);
        const LONG state = nic(a)->MiniportState;
        const size_t resources = bus(a).VmResourcesInUse();
        bus(a).ClearCommands();
        EXPECT_EQ(d3(), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(bus(a).CommandCodes().empty());
        EXPECT_EQ(bus(a).VmResourcesInUse(), resources);
        EXPECT_EQ(nic(a)->MiniportState, state);
        EXPECT_EQ(State(a, 5), G7NIC_VMQ_STATE_READY);
        DropAdapters();
    }
}

TEST_F(VmqOids, AFilterWhoseHardwareCannotBeHadAgainDropsOutAtPowerUp)
{
    size_t a = VmqAdapter();
    ReadyQueue(a, 5, 1, kVmMac);
    ASSERT_EQ(SetFilter(a, 5, 2, kOtherVmMac).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
    // The first filter's MAC entry is refused on the way up.
    bus(a).SetCommandHandler(G7_CHANGE_MAC, [](g7::BusChild& bus, ULONG code, void* block) {
        const auto* mac = *reinterpret_cast<const UCHAR* const*>(static_cast<const UCHAR*>(block) + 0x30);
        if (memcmp(mac, kVmMac.data(), 6) == 0) return -28;
        return bus.DefaultAnswer(code, block);
    });
    ASSERT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Bitmap(a, 5), 1u << 1);
    EXPECT_EQ(State(a, 5), G7NIC_VMQ_STATE_READY);
    EXPECT_EQ(Traced("vmq power up G7_CHANGE_MAC returned -28"), 1u);
    // Its slot is free again, with nothing of it left.
    EXPECT_EQ(nic(a)->RxFilters[0].UsageCount, 0);
    EXPECT_EQ(nic(a)->RxFilters[0].SavedParams, nullptr);
}

// NDIS fills the allocation-complete array; the elements must lie in its buffer.
TEST_F(VmqOids, AnAllocationCompleteArrayBeyondItsBufferIsRefusedWhole)
{
    size_t a = VmqAdapter();
    ASSERT_EQ(Allocate(a, 2).status, NDIS_STATUS_SUCCESS);
    constexpr size_t kHeader = NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1;
    const struct {
        const char* what;
        ULONG elements;
        ULONG first;
        size_t length;
    } cases[] = {
        {"three elements, room for one", 3, kHeader, kHeader + 16},
        {"an element at the end", 1, kHeader + 8, kHeader + 16},
        {"an offset that wraps", 1, 0xFFFFFFF8u, kHeader + 16},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b(c.length, 0);
        auto* array = reinterpret_cast<NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY*>(b.data());
        array->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, static_cast<USHORT>(kHeader)};
        array->NumElements = c.elements;
        array->FirstElementOffset = c.first;
        array->ElementSize = 16;
        NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS e{};
        e.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 16};
        e.QueueId = 2;
        memcpy(b.data() + kHeader, &e, sizeof(e));
        g7::NdisOidResult r =
            g7::NdisOidRequest(ndis(a), NdisRequestMethod, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, &b);
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH) << c.what;
        EXPECT_EQ(State(a, 2), G7NIC_VMQ_STATE_NEW) << c.what;
    }
    EXPECT_EQ(Complete(a, {2}).statuses.at(0), NDIS_STATUS_SUCCESS);
}

TEST_F(VmqOids, TheOidsCheckRevisionAndLengthFirst)
{
    size_t a = VmqAdapter();
    const struct {
        NDIS_OID oid;
        NDIS_REQUEST_TYPE type;
        UINT minimum;
    } cases[] = {
        {OID_RECEIVE_FILTER_ALLOCATE_QUEUE, NdisRequestMethod, 1084},
        {OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, NdisRequestMethod, 20},
        {OID_RECEIVE_FILTER_SET_FILTER, NdisRequestMethod, 36},
        {OID_RECEIVE_FILTER_CLEAR_FILTER, NdisRequestSetInformation, 16},
        {OID_RECEIVE_FILTER_FREE_QUEUE, NdisRequestSetInformation, 12},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> shortBuffer(c.minimum - 1, 0);
        shortBuffer[0] = NDIS_OBJECT_TYPE_DEFAULT;
        shortBuffer[1] = 1;
        g7::NdisOidResult r = g7::NdisOidRequest(ndis(a), c.type, c.oid, &shortBuffer);
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH) << std::hex << c.oid;
        EXPECT_EQ(r.bytes_needed, c.minimum) << std::hex << c.oid;
        std::vector<uint8_t> revision0(c.minimum, 0);
        revision0[0] = NDIS_OBJECT_TYPE_DEFAULT;
        EXPECT_EQ(g7::NdisOidRequest(ndis(a), c.type, c.oid, &revision0).status, NDIS_STATUS_NOT_SUPPORTED)
            << std::hex << c.oid;
    }
}

// The control device's statistics: the VMQ sections show each queue that runs, and a
// request (clearing what it read) that runs while queues are freed reads only queues that
// still stand.
// A queue NDIS left allocated is freed at halt as a free request frees it: marked freeing
// (under the switch lock the control device reads queues under) before its queues go,
// so no statistics, queue table or coalescing request reads them while they do.
TEST_F(VmqOids, AQueueFreedAtHaltIsMarkedFreeingBeforeItsQueuesGo)
{
    size_t a = VmqAdapter();
    ReadyQueue(a, 1, 1, {0x02, 0, 0, 0, 0, 1});
    G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), 1);
    ASSERT_NE(vmq, nullptr);
    const ULONG ingress = vmq->RxQueue.Header.RelQueueId;
    std::optional<LONG> stateAtFree;
    sim(a).InjectMailboxFailureWhen(
        [&](const uint8_t* c, ULONG) {
            if (c[0] == G7NIC_FW_OP_INGRESS && (G7FwCmdAction(c) & G7NIC_FW_ACT_FREE) != 0 &&
                G7GetBe16(c + G7NIC_FW_IQ_ID) == ingress)
                stateAtFree = InterlockedCompareExchange(&vmq->QueueState, 0, 0);
            return false;
        },
        -5);
    Halt(a);
    ASSERT_TRUE(stateAtFree.has_value());
    EXPECT_EQ(*stateAtFree, G7NIC_VMQ_STATE_FREEING);
}

TEST_F(VmqOids, StatisticsShowTheQueuesAndRaceTheirFreeing)
{
    size_t a = VmqAdapter();
    ReadyQueue(a, 1, 1, {0x02, 0, 0, 0, 0, 1});
    ReadyQueue(a, 2, 2, {0x02, 0, 0, 0, 0, 2});
    // One allocated, with no filter yet: its queues do not run, so no table shows it.
    ASSERT_EQ(Allocate(a, 3).status, NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    NicDeviceExtension extension{};
    extension.Signature = G7NIC_DEVICE_EXT_SIGNATURE;
    extension.DriverContext = n->DriverContext;
    extension.Adapter = n;
    auto statistics = [&](ULONG flags, std::vector<char>* text) {
        std::vector<char> out(200 * 200 + 4, 0);
        ULONG bytes = 0;
        EXPECT_EQ(G7Nic_IoctlStatistics(&extension, &flags, sizeof(flags), out.data(), (ULONG)out.size(), &bytes),
                  STATUS_SUCCESS);
        if (text != nullptr) {
            text->clear();
            for (ULONG r = 0; bytes != 0 && r < *(ULONG*)out.data(); r++)
                text->insert(text->end(), out.data() + 4 + 200 * r, out.data() + 4 + 200 * r + strnlen(out.data() + 4 + 200 * r, 199));
        }
        return bytes;
    };
    std::vector<char> text;
    ASSERT_GT(statistics(G7NIC_STATS_RX_VMQ | G7NIC_STATS_TX_VMQ, &text), 0u);
    const std::string all(text.begin(), text.end());
    for (ULONG id : {1u, 2u}) {
        const std::string rx = "RxVmq#" + std::to_string(n->VmqTable[id]->RxQueue.Header.AbsQueueId);
        const std::string tx = "TxVmq#" + std::to_string(n->VmqTable[id]->TxQueue.Header.AbsQueueId);
        EXPECT_NE(all.find(rx), std::string::npos) << rx;
        EXPECT_NE(all.find(tx), std::string::npos) << tx;
    }
    EXPECT_EQ(all.find("RxVmq#0"), std::string::npos);
    EXPECT_EQ(Free(a, 3).status, NDIS_STATUS_SUCCESS);

    // The receive rows of a VMQ queue are the counters its data path keeps: segments too
    // short to coalesce, frames no filter of the queue names, looped-back tunnel frames.
    // Queue 1's column is the first.
    NicRxCounters& counters = n->VmqTable[1]->RxQueue.Counters;
    counters.CoalesceTooSmall = 5;
    counters.FilterMismatches = 7;
    counters.LoopbackFrames = 3;
    counters.LoopbackBytes = 300;
    ASSERT_GT(statistics(G7NIC_STATS_RX_VMQ, &text), 0u);
    const std::string rx(text.begin(), text.end());
    for (const auto& [label, value] : std::vector<std::pair<std::string, ULONG>>{
             {"UnalignedDataAborts", 5}, {"VlanMismatch", 7}, {"EncapPkts", 3}, {"EncapBytes", 300}}) {
        char row[64];
        snprintf(row, sizeof(row), "%-21s%-21u", label.c_str(), value);
        EXPECT_NE(rx.find(row), std::string::npos) << row;
    }

    std::atomic<bool> stop{false};
    std::atomic<int> requests{0};
    std::thread reader([&] {
        g7::MachineScope scope(machine(), 1);
        while (!stop.load()) {
            (void)statistics(G7NIC_STATS_RX_VMQ | G7NIC_STATS_TX_VMQ | G7NIC_STATS_CLEAR, nullptr);
            requests++;
        }
    });
    // The frees meet requests already running, and more follow them.
    while (requests.load() == 0) std::this_thread::yield();
    for (ULONG id = 1; id <= 2; id++) EXPECT_EQ(Free(a, id).status, NDIS_STATUS_SUCCESS);
    const int during = requests.load();
    while (requests.load() < during + 2) std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_GT(requests.load(), 0);
}

}  // namespace
}  // namespace virttest
