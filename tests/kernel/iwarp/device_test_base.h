// The fixture the tests of an adapter's iWARP device start from: the adapter core's
// fixture with the NDK start's test seams bringing the device up and down, a trace ring
// large enough for a test's messages, and the driver's trace settings put back after
// each test (they are process-wide).
#pragma once

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "g7/trace.h"
#include "nic/trace_log.h"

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

}  // namespace iwarptest
