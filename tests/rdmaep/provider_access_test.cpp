// NDK provider access: obtaining the NDK routines through Winsock Kernel, undoing every
// step on a failure so that the start can be retried, the clean-up, and the limits.
#include <gtest/gtest.h>

#include <cstring>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/wsk.h"
#include "ndksock.h"

namespace {

// Each fixture test calls the library's start, clean-up or limits routine in a machine of its own,
// then reads the outcome from NdkSockGlobalState and from the machine's Winsock Kernel counts.
// That global state outlives the machine, so TearDown puts it back before the next test. The death
// test at the end stands apart: it calls Winsock Kernel directly, with no library code between.
class NdkSockProviderAccessTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Must come before Shutdown, while the machine that holds the registration still runs; it
        // also serves a test that a failed ASSERT ended early.
        NdkSockCleanup();
        // LimitsNeedTheWholeRecord expects all ones at its start, so caps set by one test must not
        // reach another.
        const NdkSockLimits none = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        NdkSockGlobalState.Limits = none;
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    // Declared after machine_, so it is built once the machine exists and destroyed before it.
    g7::MachineScope scope_{machine_};
};

TEST_F(NdkSockProviderAccessTest, InitializeObtainsTheNdkRoutinesAndCleanupGivesBackWhatItTook)
{
    ASSERT_EQ(NdkSockInitialize(), STATUS_SUCCESS);
    auto counts = g7::WskCounts(machine_);
    EXPECT_EQ(counts.registered, 1u);
    EXPECT_EQ(counts.captured, 1u);
    EXPECT_EQ(counts.control_requests, 1u);
    EXPECT_NE(NdkSockGlobalState.OpenAdapter, nullptr);
    EXPECT_NE(NdkSockGlobalState.CloseAdapter, nullptr);

    // An interface no network adapter serves has no NDK adapter to open.
    NDK_ADAPTER* adapter = reinterpret_cast<NDK_ADAPTER*>(1);
    EXPECT_EQ(NdkSockGlobalState.OpenAdapter(NdkSockGlobalState.ProviderNpi.Client, NDK_VERSION_2_0, 77, &adapter),
              STATUS_NOT_FOUND);
    // The pointer started as 1, so null here shows that the failed open wrote it.
    EXPECT_EQ(adapter, nullptr);

    NdkSockCleanup();
    counts = g7::WskCounts(machine_);
    EXPECT_EQ(counts.registered, 0u);
    EXPECT_EQ(counts.captured, 0u);
    EXPECT_EQ(NdkSockGlobalState.OpenAdapter, nullptr);
    NdkSockCleanup();  // nothing left to give back
}

TEST_F(NdkSockProviderAccessTest, AFailureAtAnyStepLeavesNothingAndTheStartCanBeRetried)
{
    const struct {
        const char* point;
        NTSTATUS status;
    } cases[] = {
        {"WskRegister", STATUS_INSUFFICIENT_RESOURCES},
        {"WskCaptureProviderNPI", STATUS_DEVICE_NOT_READY},
        {"WskProviderNotReady", STATUS_NOINTERFACE},
        {"WskControlClient", STATUS_NOT_SUPPORTED},
    };
    // A failed WskRegister leaves nothing to undo, while WskControlClient fails with the client
    // registered and the provider captured; both counts must be 0 either way.
    for (const auto& c : cases) {
        g7::InjectFault(machine_, c.point, {0, 1, c.status});
        EXPECT_EQ(NdkSockInitialize(), c.status) << c.point;
        auto counts = g7::WskCounts(machine_);
        EXPECT_EQ(counts.registered, 0u) << c.point;
        EXPECT_EQ(counts.captured, 0u) << c.point;
        EXPECT_FALSE(NdkSockGlobalState.Registered || NdkSockGlobalState.Captured) << c.point;
        g7::ClearFaults(machine_);
        ASSERT_EQ(NdkSockInitialize(), STATUS_SUCCESS) << c.point;
        NdkSockCleanup();
    }
}

TEST_F(NdkSockProviderAccessTest, LimitsNeedTheWholeRecord)
{
    EXPECT_EQ(NdkSockGlobalState.Limits.ReceiveDepthCap, 0xFFFFFFFFu);
    const NdkSockLimits limits = {64, 128, 32};
    // Three 32-bit caps take 12 bytes, so 11 cuts into the last. SendDepthCap lies wholly inside
    // those 11 and must still stay unset.
    NdkSockSetLimits(&limits, 11);
    EXPECT_EQ(NdkSockGlobalState.Limits.SendDepthCap, 0xFFFFFFFFu) << "a short record changes nothing";
    NdkSockSetLimits(&limits, sizeof(limits));
    EXPECT_EQ(NdkSockGlobalState.Limits.ReceiveDepthCap, 64u);
    EXPECT_EQ(NdkSockGlobalState.Limits.SendDepthCap, 128u);
    EXPECT_EQ(NdkSockGlobalState.Limits.RegisteredBufferCap, 32u);
}

// No WskReleaseProviderNPI comes between the capture and WskDeregister, so one capture is still
// held there.
void DeregisterWhileCaptured()
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    static const WSK_CLIENT_DISPATCH dispatch = {MAKE_WSK_VERSION(1, 0), 0, nullptr};
    WSK_CLIENT_NPI npi = {nullptr, &dispatch};
    WSK_REGISTRATION registration;
    WSK_PROVIDER_NPI provider;
    WskRegister(&npi, &registration);
    WskCaptureProviderNPI(&registration, WSK_NO_WAIT, &provider);
    WskDeregister(&registration);
}

TEST(WskDeathTest, DeregisteringWhileTheProviderIsCapturedIsAMisuse)
{
    // The call runs in a child process, so its end does not take the test program along.
    EXPECT_DEATH(DeregisterWhileCaptured(), "provider NPI\\(s\\) captured");
}

}  // namespace
