// The fixture the tests of an adapter's iWARP device start from: the adapter core's
// fixture with the NDK start's test seams bringing the device up and down, a trace ring
// large enough for a test's messages, and the driver's trace settings put back after
// each test (they are process-wide).
#pragma once

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "g7/trace.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "nic/trace_log.h"
#include "rdma/err.h"

namespace iwarptest {

class DeviceTestBase : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_AdapterInitTestHook = StartDevice;
        G7Ndk_AdapterExitTestHook = StopDevice;
        g7::SetTraceCapacity(machine(), 1 << 16);
        savedTraceFlags_ = WindbgTraceFlags;
        savedTraceLevel_ = WindbgTraceLevel;
    }
    // The adapters go before the trace settings are restored, so their stop is traced as
    // the test asked.
    void TearDown() override
    {
        DropAdapters();
        WindbgTraceFlags = savedTraceFlags_;
        WindbgTraceLevel = savedTraceLevel_;
        NicAdapterTest::TearDown();
    }

    // Adds `flags` to the driver's trace flags and sets its level for this test.
    void TraceFor(ULONG flags, ULONG level)
    {
        WindbgTraceFlags |= flags;
        WindbgTraceLevel = level;
    }

private:
    ULONG savedTraceFlags_ = 0;
    ULONG savedTraceLevel_ = 0;
};

// One adapter of the chip configuration `chip` with its iWARP device up, a protection
// domain and a send and a receive CQ: what the queue-pair tests start from. A test's own
// QPs go before this fixture's TearDown frees the CQs and the PD; the adapter must then
// have found no fault.
class QueueTestBase : public DeviceTestBase {
protected:
    void StartQueueDevice(int chip, int send_cq_entries, int recv_cq_entries)
    {
        a_ = AddBusAdapter(ChipConfig(chip));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
        pd_ = dev()->ibdev.alloc_pd(&dev()->ibdev, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(pd_));
        pd_->device = &dev()->ibdev;
        scq_ = CreateCq(send_cq_entries);
        rcq_ = CreateCq(recv_cq_entries);
    }
    void TearDown() override
    {
        if (scq_ != nullptr) dev()->ibdev.destroy_cq(&scq_->ibcq);
        if (rcq_ != nullptr) dev()->ibdev.destroy_cq(&rcq_->ibcq);
        if (pd_ != nullptr && !IS_ERR(pd_)) dev()->ibdev.dealloc_pd(pd_);
        machine().Drain();
        EXPECT_TRUE(adapter().Faults().empty()) << (adapter().Faults().empty() ? "" : adapter().Faults()[0]);
        DeviceTestBase::TearDown();
    }

    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    g7::SimAdapter& adapter() { return sim(a_); }

    xriw_cq* CreateCq(int entries)
    {
        ib_cq* cq = dev()->ibdev.create_cq(&dev()->ibdev, entries, 0, nullptr, nullptr);
        machine().Drain();
        EXPECT_FALSE(IS_ERR_OR_NULL(cq));
        if (IS_ERR_OR_NULL(cq)) return nullptr;
        cq->device = &dev()->ibdev;
        return to_xriw_cq(cq);
    }

    size_t a_ = 0;
    ib_pd* pd_ = nullptr;
    xriw_cq* scq_ = nullptr;
    xriw_cq* rcq_ = nullptr;
};

}  // namespace iwarptest
