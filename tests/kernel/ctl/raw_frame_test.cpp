// Raw frames: the request's bytes go on the wire unchanged, the request completes once
// the adapter's descriptors come back, every failure completes it once with nothing
// left behind, frames of no Ethernet shape are refused, and a frame still in the ring
// when the adapter halts completes then. Also who may open the control device.
#include <gtest/gtest.h>

#include <vector>

#include "ctl_fixture.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "nic/adapter.h"

namespace {

using namespace ctltest;

// An ARP request of 60 bytes (padded to the minimum frame) from 02:47:37:00:00:00.
std::vector<uint8_t> ArpFrame()
{
    std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x47, 0x37, 0x00, 0x00, 0x00, 0x08, 0x06,
                              0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x47, 0x37, 0x00, 0x00, 0x00,
                              192,  168,  7,    1,    0,    0,    0,    0,    0,    0,    192,  168,  7,    2};
    // Grows the 42 bytes above by 18 zeros. The tests compare whole frames, so the padding must
    // reach the wire too.
    f.resize(60, 0);
    return f;
}

class RawFrameTest : public ControlDeviceTest {};

TEST_F(RawFrameTest, AFrameGoesOutUnchangedAndCompletesWhenReclaimed)
{
    size_t a = Up();
    const std::vector<uint8_t> frame = ArpFrame();
    auto request = tool(a).Start(G7NIC_IOCTL_SEND_FRAME, frame.data(), (ULONG)frame.size(), 0);
    machine().Drain();
    std::vector<std::vector<uint8_t>> sent = sim(a).TakeTransmittedFrames(0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frame);
    // Asked before Wait, so that the completion is known to have come during Drain and not from
    // the waiting.
    EXPECT_TRUE(request->Done());
    g7::ToolResult r = request->Wait();
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // A send returns no data, so success carries a count of 0, not the frame's length.
    EXPECT_EQ(r.bytes, 0u);
}

}  // namespace

namespace {

TEST_F(RawFrameTest, TheRequestWaitsForTheAdapterToTakeTheFrame)
{
    size_t a = Up();
    // Rung doorbells no longer make the simulated adapter take frames, so the state between
    // posting and reclaiming holds still long enough to be checked.
    sim(a).SetProcessEgressOnDoorbell(false);
    const std::vector<uint8_t> frame = ArpFrame();
    auto request = tool(a).Start(G7NIC_IOCTL_SEND_FRAME, frame.data(), (ULONG)frame.size(), 0);
    machine().Drain();
    EXPECT_FALSE(request->Done());
    // The tag reads backwards because the multi-character constant 'tcoi' lies in memory as i, o,
    // c, t, the order in which the fault point "pool:ioct" below spells it.
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'tcoi'), 2u) << "the request's context and its work request's record";
    // Takes the one waiting frame by hand. The request is looked at again only after the Drain
    // below, which lets the completion run.
    EXPECT_EQ(sim(a).ProcessEgress(nic(a)->TxQue[0].Header.RelQueueId), 1u);
    sim(a).SetProcessEgressOnDoorbell(true);
    machine().Drain();
    ASSERT_TRUE(request->Done());
    EXPECT_EQ(request->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'tcoi'), 0u);
    EXPECT_EQ(sim(a).TakeTransmittedFrames(0), (std::vector<std::vector<uint8_t>>{frame}));
}

TEST_F(RawFrameTest, FramesOfNoEthernetShapeAreRefused)
{
    size_t a = Up();
    // With a MaxFrameSize of 1500, for example, the largest frame accepted is 1518 bytes and 1519
    // is refused.
    const ULONG largest = nic(a)->MaxFrameSize + 14 + 4;
    struct Case {
        ULONG length;
        NTSTATUS status;
    };
    // Both limits are tried from either side: 13 against 14, and largest against largest + 1.
    // 65536 is there because a length cut to 16 bits would turn it into 0.
    for (const Case& c : {Case{0, STATUS_INVALID_PARAMETER}, Case{13, STATUS_INVALID_PARAMETER},
                          Case{14, STATUS_SUCCESS}, Case{largest, STATUS_SUCCESS},
                          Case{largest + 1, STATUS_INVALID_PARAMETER}, Case{65536, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE(c.length);
        std::vector<uint8_t> frame(c.length, 0x42);
        Answer r = Ioctl(a, G7NIC_IOCTL_SEND_FRAME, frame, 0);
        EXPECT_EQ(r.status, c.status);
        machine().Drain();
        // Taking the frames also removes them, so each pass counts its own: the second accepted
        // length would otherwise find 2.
        const auto sent = sim(a).TakeTransmittedFrames(0);
        EXPECT_EQ(sent.size(), c.status == STATUS_SUCCESS ? 1u : 0u);
    }
}

TEST_F(RawFrameTest, EachFailureCompletesTheRequestOnceAndLeavesNothing)
{
    size_t a = Up();
    const std::vector<uint8_t> frame = ArpFrame();
    struct Case {
        const char* point;
        g7::FaultRule rule;
        NTSTATUS status;
    };
    // The rule's first number is how many calls pass before the fault. {1, 1, ...} lets the
    // request's context be allocated and fails the next allocation under the same tag, so one
    // point name covers two different unwinding paths.
    const Case cases[] = {
        {"IoAllocateMdl", {}, STATUS_INSUFFICIENT_RESOURCES},
        {"pool:ioct", {}, STATUS_INSUFFICIENT_RESOURCES},  // the request's context
        {"GetScatterGatherList", {0, 1, STATUS_DEVICE_BUSY}, STATUS_DEVICE_BUSY},
        {"pool:ioct", {1, 1, STATUS_INSUFFICIENT_RESOURCES}, STATUS_INSUFFICIENT_RESOURCES},  // its work request's
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        g7::InjectFault(machine(), c.point, c.rule);
        Answer r = Ioctl(a, G7NIC_IOCTL_SEND_FRAME, frame, 0);
        // Cleared before anything else runs, so that a rule not used up cannot fail the drain
        // below or the next case.
        g7::ClearFaults(machine());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.bytes, 0u);
        machine().Drain();
        EXPECT_TRUE(sim(a).TakeTransmittedFrames(0).empty());
        EXPECT_EQ(g7::PoolLiveCount(machine(), 'tcoi'), 0u);
        // Credits equal to the ring's size mean that no descriptor is still charged to the failed
        // send. A credit lost here would shrink the ring for later frames.
        EXPECT_EQ(nic(a)->TxQue[0].CreditsAvail, (LONG)nic(a)->TxQue[0].Header.ElementCount);
    }
    // The next frame goes as if nothing happened.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_SEND_FRAME, frame, 0).status, STATUS_SUCCESS);
}

// The adapter is removed with the frame still in its ring: the ring goes, and the
// request with it.
TEST_F(RawFrameTest, AFrameTheAdapterNeverTookCompletesWhenItsRingGoes)
{
    size_t a = Up();
    sim(a).SetProcessEgressOnDoorbell(false);
    const std::vector<uint8_t> frame = ArpFrame();
    auto request = tool(a).Start(G7NIC_IOCTL_SEND_FRAME, frame.data(), (ULONG)frame.size(), 0);
    machine().Drain();
    ASSERT_FALSE(request->Done());
    g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
    OnlyHaltFollows(a);
    ASSERT_TRUE(request->Done());
    // The status tells a frame dropped with its ring from one that was sent, which completes with
    // STATUS_SUCCESS.
    EXPECT_EQ(request->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'tcoi'), 0u);
    Close(a);
}

TEST_F(RawFrameTest, OnlyLocalSystemAndAdministratorsOpenTheControlDevice)
{
    size_t a = Up();
    std::unique_ptr<g7::ToolHandle> other;
    EXPECT_EQ(g7::ToolHandle::Open(DeviceName(a), g7::Account::User, &other), STATUS_ACCESS_DENIED);
    // The count is measured against this baseline rather than 0, so handles already open do not
    // matter: the administrator's open adds exactly one and its close takes it away.
    const LONG opened = nic(a)->DriverContext->CtlOpenCount;
    EXPECT_EQ(g7::ToolHandle::Open(DeviceName(a), g7::Account::Administrator, &other), STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->DriverContext->CtlOpenCount, opened + 1);
    EXPECT_EQ(other->Close(), STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->DriverContext->CtlOpenCount, opened);
}

}  // namespace
