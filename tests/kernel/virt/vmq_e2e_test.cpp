// VMQ end to end: frames for a VM queue's filters arrive on its ingress queue and go up
// with its id and their place in the queue's shared memory; others go up as the default
// queue's; sends naming the queue leave through its transmit queue.
#include "vmq_fixture.h"

#include <algorithm>

#include "g7/ndis_send.h"

namespace virttest {
namespace {

class VmqEndToEnd : public VmqTest {};

TEST_F(VmqEndToEnd, FramesForAFilterGoUpOnItsQueueAndOthersOnTheDefaultQueue)
{
    size_t a = VmqAdapter();
    Capture(a);
    ReadyQueue(a, 5, 3, kVmMac);
    EXPECT_EQ(State(a, 5), G7NIC_VMQ_STATE_READY);

    std::array<uint8_t, 6> own{};
    memcpy(own.data(), bus(a).config().mac_address, 6);
    const std::vector<std::vector<uint8_t>> frames = {FrameTo(kVmMac, 100, 4), FrameTo(kVmMac, 1400, 6),
                                                      FrameTo(own, 200, 4), FrameTo(kOtherVmMac, 50, 4)};
    for (const auto& f : frames) Put(a, f);
    std::vector<Received> got = TakeReceived();
    // The other VM's address has no filter: the adapter does not take it.
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(got[i].queue_id, 5u);
        EXPECT_NE(got[i].flags & NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID, 0u);
        EXPECT_NE(got[i].flags & NDIS_RECEIVE_FLAGS_SINGLE_QUEUE, 0u);
        EXPECT_EQ(got[i].frame, frames[i]);
    }
    EXPECT_EQ(got[2].queue_id, 0u);
    EXPECT_EQ(got[2].flags & NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID, 0u);
    EXPECT_EQ(got[2].frame, frames[2]);
}

TEST_F(VmqEndToEnd, ALookaheadSplitQueueHandsUpWholeFramesFromBothParts)
{
    size_t a = VmqAdapter();
    Capture(a);
    ReadyQueue(a, 7, 1, kVmMac, 14);
    G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), 7);
    ASSERT_NE(vmq, nullptr);
    EXPECT_EQ(vmq->RxQueue.FreeList1InUse, 1u);
    // The split-off headers come from lookahead memory; the first set-up gives the rest
    // memory for whole frames (post-lookahead memory only when set up again).
    std::vector<NDIS_SHARED_MEMORY_USAGE> usages;
    for (const g7::NdisSharedMemoryInfo& m : g7::NdisSharedMemoryAllocations(ndis(a))) {
        EXPECT_EQ(m.queue_id, 7u);
        usages.push_back(m.usage);
    }
    EXPECT_NE(std::find(usages.begin(), usages.end(), NdisSharedMemoryUsageReceiveLookahead), usages.end());
    EXPECT_NE(std::find(usages.begin(), usages.end(), NdisSharedMemoryUsageReceive), usages.end());
    EXPECT_EQ(std::find(usages.begin(), usages.end(), NdisSharedMemoryUsageReceivePostLookahead), usages.end());

    // NDIS compares each frame with the two segments of shared memory it names.
    std::vector<std::vector<uint8_t>> frames;
    for (size_t payload : {size_t{0}, size_t{6}, size_t{700}, size_t{1440}})
        for (int ip : {4, 6}) frames.push_back(FrameTo(kVmMac, payload, ip, std::nullopt, (uint8_t)payload));
    for (const auto& f : frames) Put(a, f);
    std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].queue_id, 7u);
        EXPECT_EQ(got[i].frame, frames[i]) << "frame " << i;
    }
    // Many more than a ring's worth: both free lists are refilled as NDIS gives back.
    for (int round = 0; round < 3000; round++) Put(a, frames[round % frames.size()]);
    EXPECT_EQ(TakeReceived().size(), 3000u);
}

TEST_F(VmqEndToEnd, AFrameWhoseVlanNoFilterNamesGoesUpAsTheDefaultQueues)
{
    size_t a = VmqAdapter(g7::ChipGeneration::G9, {{"*VMQVlanFiltering", 1}});
    Capture(a);
    ASSERT_EQ(Allocate(a, 5).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 5, 2, kVmMac, USHORT{7}).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Complete(a, {5}).statuses.at(0), NDIS_STATUS_SUCCESS);

    const struct {
        const char* what;
        std::optional<uint16_t> tci;
        ULONG queue;
    } cases[] = {
        {"the filter's VLAN", 7, 5},
        {"another VLAN", 8, 0},
        {"untagged", std::nullopt, 0},
    };
    G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), 5);
    for (const auto& c : cases) {
        const ULONG64 mismatches = vmq->RxQueue.Counters.FilterMismatches;
        Put(a, FrameTo(kVmMac, 64, 4, c.tci));
        std::vector<Received> got = TakeReceived();
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].queue_id, c.queue) << c.what;
        // A frame of no queue's filter is no single queue's either.
        EXPECT_EQ((got[0].flags & NDIS_RECEIVE_FLAGS_SINGLE_QUEUE) != 0, c.queue != 0) << c.what;
        EXPECT_EQ(vmq->RxQueue.Counters.FilterMismatches - mismatches, c.queue != 0 ? 0u : 1u) << c.what;
    }
}

TEST_F(VmqEndToEnd, ASendNamingAReadyQueueLeavesThroughItsTransmitQueue)
{
    size_t a = VmqAdapter();
    ASSERT_EQ(Allocate(a, 5).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 5, 1, kVmMac).status, NDIS_STATUS_SUCCESS);
    G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(nic(a), 5);
    g7::SendNblFactory factory;
    auto send = [&](ULONG queue) {
        PNET_BUFFER_LIST nbl = factory.Build({{FrameTo(kOtherVmMac, 300), {}, 0, 0}});
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering{};
        filtering.FilteringInfo.QueueId = (USHORT)queue;
        NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = filtering.Value;
        g7::NdisSendNetBufferLists(ndis(a), nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        machine().Drain();
        for (PNET_BUFFER_LIST done : g7::NdisTakeSendCompletions(ndis(a))) {
            EXPECT_EQ(NET_BUFFER_LIST_STATUS(done), NDIS_STATUS_SUCCESS);
            factory.Release(done);
        }
    };
    // Before its filters run the queue does not send: the default queue does.
    send(5);
    EXPECT_EQ(vmq->TxQueue.Counters.NblsCompleted, 0u);
    EXPECT_EQ(nic(a)->TxQue[0].Counters.NblsCompleted, 1u);
    ASSERT_EQ(Complete(a, {5}).statuses.at(0), NDIS_STATUS_SUCCESS);
    send(5);
    EXPECT_EQ(vmq->TxQueue.Counters.NblsCompleted, 1u);
    send(0);
    send(9);
    EXPECT_EQ(nic(a)->TxQue[0].Counters.NblsCompleted, 3u);
}

// The virtual machine's memory may come in fragments: the queue takes blocks as large as
// NDIS gives (halving what it asks for), in page runs, and fails only when too little
// comes at all.
TEST_F(VmqEndToEnd, ReceiveBuffersAreTakenFromSharedMemoryInWhateverSlicesItComes)
{
    size_t a = VmqAdapter();
    Capture(a);
    g7::NdisSetSharedMemoryLimits(machine(), {64 * 1024, 4096});
    ASSERT_EQ(Allocate(a, 5).status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(SetFilter(a, 5, 1, kVmMac).status, NDIS_STATUS_SUCCESS);
    g7::VmqCompletion c = Complete(a, {5});
    EXPECT_EQ(c.statuses.at(0), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(State(a, 5), G7NIC_VMQ_STATE_FILTERED);
    EXPECT_TRUE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
    EXPECT_EQ(Traced("reached minimum allocation size. Failing allocation"), 1u);

    g7::NdisSetSharedMemoryLimits(machine(), {512 * 1024, 4096});
    c = Complete(a, {5});
    ASSERT_EQ(c.statuses.at(0), NDIS_STATUS_SUCCESS);
    const std::vector<g7::NdisSharedMemoryInfo> blocks = g7::NdisSharedMemoryAllocations(ndis(a));
    EXPECT_GT(blocks.size(), 1u);
    for (const g7::NdisSharedMemoryInfo& b : blocks) {
        EXPECT_LE(b.length, 512u * 1024);
        EXPECT_EQ(b.usage, NdisSharedMemoryUsageReceive);
    }
    // Buffers from every block and page carry frames intact.
    for (int i = 0; i < 2500; i++) Put(a, FrameTo(kVmMac, 64 + (i * 37) % 1400, 4, std::nullopt, (uint8_t)i));
    std::vector<Received> got = TakeReceived();
    ASSERT_EQ(got.size(), 2500u);
    for (int i = 0; i < 2500; i += 97)
        EXPECT_EQ(got[i].frame, FrameTo(kVmMac, 64 + (i * 37) % 1400, 4, std::nullopt, (uint8_t)i)) << i;
}

}  // namespace
}  // namespace virttest
