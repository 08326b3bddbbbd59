// VMQ end to end: frames for a VM queue's filters arrive on its ingress queue and go up
// with its id and their place in the queue's shared memory; others go up as the default
// queue's; sends naming the queue leave through its transmit queue.
#include "vmq_fixture.h"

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

}  // namespace
}  // namespace virttest
