// The bring-up the iWARP fuzz harnesses share: a NIC adapter test whose NDK start brings
// up the iWARP device through its test seam, and an adapter with NetworkDirect on. A
// harness derives from it, brings its adapter up in Feed and drives it from there; End
// removes the adapters and shuts the machine down, so a leak or a verifier finding of
// the run is a finding.
#pragma once

#include "adapter_fixture.h"
#include "device_fixture.h"
#include "fuzz_input.h"

#include "g7/adapter.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "rdma/ndk_provider_seams.h"

namespace g7_fuzz {

class IwarpFuzzHarness : public nictest::NicAdapterTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
    }
    void End()
    {
        DropAdapters();
        TearDown();
    }

protected:
    // Adds an adapter (chip 0 of the iWARP tests' configuration) with NetworkDirect on and
    // initialises it; with `restart`, also restarts it, as NDIS does before traffic. The
    // adapter's iWARP device, or NULL after a failure (reported); `*index` names the
    // adapter for the fixture's accessors.
    xriw_dev* BringUpIwarpAdapter(size_t* index, bool restart = false)
    {
        const size_t a = *index = AddBusAdapter(iwarptest::ChipConfig(0));
        SetAdapterDword(a, "*NetworkDirect", 1);
        xriw_dev* dev = nullptr;
        if (InitializeAdapter(a) != NDIS_STATUS_SUCCESS ||
            (restart && g7::NdisRestartAdapter(ndis(a)) != NDIS_STATUS_SUCCESS) ||
            (dev = xriw_adapter_to_dev(nic(a))) == nullptr) {
            ADD_FAILURE() << "the adapter and its device did not come up";
            return nullptr;
        }
        return dev;
    }
};

}  // namespace g7_fuzz
