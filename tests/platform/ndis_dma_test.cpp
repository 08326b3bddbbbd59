// Scatter-gather DMA of a miniport: the registration an adapter makes while it
// initialises, the list size NDIS reports for it, and what NDIS does with one left
// behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

// Gives a description that NDIS accepts as it stands, so that a test can spoil one field at a
// time. The list handler does nothing because no test here maps a buffer; it has to be present all
// the same, since a description without one is refused.
NDIS_SG_DMA_DESCRIPTION SgDescription(ULONG maximum_mapping)
{
    NDIS_SG_DMA_DESCRIPTION d{};
    d.Header = {NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION, NDIS_SG_DMA_DESCRIPTION_REVISION_1,
                NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1};
    d.Flags = NDIS_SG_DMA_64_BIT_ADDRESS | NDIS_SG_DMA_V3_HAL_API;
    d.MaximumPhysicalMapping = maximum_mapping;
    d.ProcessSGListHandler = [](PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST, PVOID) {};
    return d;
}

using NdisScatterGatherTest = NdisHostTest;

// The expected size is the 16-byte header plus 24 bytes for each page, counting the length in
// pages rounded up and one page more, because a buffer may start in the middle of a page. For
// 0x10000 that is 16 + 1 = 17 entries, or 424 bytes; one byte more gives 18 entries, or 448 bytes.
// A length of 0 leaves the one extra entry.
TEST_F(NdisScatterGatherTest, RegistrationSizesTheListForTheLargestMapping)
{
    struct Case {
        ULONG maximum_mapping;
        ULONG list_size;  // 16-byte header and 24 bytes per page it may touch
    };
    static const Case kCases[] = {
        {0xFFFF, 16 + 17 * 24},
        {0x10000, 16 + 17 * 24},
        {0x10001, 16 + 18 * 24},
        {PAGE_SIZE, 16 + 2 * 24},
        {1, 16 + 2 * 24},
        {0, 16 + 24},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.maximum_mapping);
        NDIS_HANDLE dma = nullptr;
        NDIS_SG_DMA_DESCRIPTION d = SgDescription(k.maximum_mapping);
        // The registration is made in here because NDIS refuses it outside MiniportInitializeEx.
        // The size is written back into `d`, which therefore lives in the loop body, where it can
        // be checked after the handler has returned.
        mini.on_initialize = [&](NDIS_HANDLE h) {
            NDIS_STATUS status = NdisMRegisterScatterGatherDma(h, &d, &dma);
            EXPECT_EQ(NdisMGetDmaAlignment(h), 64u);
            return status;
        };
        ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
        EXPECT_NE(dma, nullptr);
        EXPECT_EQ(d.ScatterGatherListSize, k.list_size);
        EXPECT_TRUE(g7::NdisAdapterHasScatterGatherDma(adapter));
        // Giving the registration back in the halt handler is the orderly way. If it were still
        // held when the halt ends, NDIS would report a finding and TearDown would fail the test.
        mini.on_halt = [&] { NdisMDeregisterScatterGatherDma(dma); };
        g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
        EXPECT_FALSE(g7::NdisAdapterHasScatterGatherDma(adapter));
        // The hook refers to this round's `dma`, which goes out of scope here, so it must not be
        // left for a later halt to call.
        mini.on_halt = nullptr;
    }
}

// Each case initialises and halts the same adapter again. A refused registration has to leave the
// handle null and the adapter without scatter-gather DMA. "revision 2" is the case that must
// succeed: a newer revision passes although the size is still that of revision 1.
TEST_F(NdisScatterGatherTest, BadDescriptionsAndFailuresRegisterNothing)
{
    struct Case {
        const char* what;
        std::function<void(NDIS_SG_DMA_DESCRIPTION&)> spoil;
        const char* fault;
        NDIS_STATUS expected;
    };
    const Case kCases[] = {
        {"wrong type", [](auto& d) { d.Header.Type = NDIS_OBJECT_TYPE_DEFAULT; }, nullptr,
         NDIS_STATUS_INVALID_PARAMETER},
        {"revision 0", [](auto& d) { d.Header.Revision = 0; }, nullptr, NDIS_STATUS_INVALID_PARAMETER},
        {"35 bytes", [](auto& d) { d.Header.Size = 35; }, nullptr, NDIS_STATUS_INVALID_PARAMETER},
        {"no list handler", [](auto& d) { d.ProcessSGListHandler = nullptr; }, nullptr,
         NDIS_STATUS_INVALID_PARAMETER},
        {"revision 2", [](auto& d) { d.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_2; }, nullptr,
         NDIS_STATUS_SUCCESS},
        {"injected", {}, "NdisMRegisterScatterGatherDma", NDIS_STATUS_RESOURCES},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        if (k.fault != nullptr) g7::InjectFault(machine, k.fault);
        // Starts as a non-null value so that a refusal has to clear it, and `seen` starts as
        // pending, which no case expects, so a handler that never ran cannot pass for a result.
        NDIS_HANDLE dma = reinterpret_cast<NDIS_HANDLE>(1);
        NDIS_STATUS seen = NDIS_STATUS_PENDING;
        mini.on_initialize = [&](NDIS_HANDLE h) {
            NDIS_SG_DMA_DESCRIPTION d = SgDescription(0xFFFF);
            if (k.spoil) k.spoil(d);
            seen = NdisMRegisterScatterGatherDma(h, &d, &dma);
            // Reports success even when the registration was refused, so that the adapter is up
            // and can be asked what it holds. The status of the registration goes out through
            // `seen`.
            return NDIS_STATUS_SUCCESS;
        };
        ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(seen, k.expected);
        EXPECT_EQ(dma != nullptr, k.expected == NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisAdapterHasScatterGatherDma(adapter), k.expected == NDIS_STATUS_SUCCESS);
        // The one accepted case gives its registration back before the halt, since a halt that
        // finds it still there would add a finding the test does not expect.
        if (dma != nullptr) NdisMDeregisterScatterGatherDma(dma);
        g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
        g7::ClearFaults(machine);
    }
}

// Leaves a registration behind twice: once at a halt, and once when the initialisation fails after
// registering. NDIS takes it back both times but words the two findings differently, so both
// fragments are expected.
TEST_F(NdisScatterGatherTest, ARegistrationLeftAtTheHaltIsAFinding)
{
    expected_findings = {"halted with its scatter-gather DMA still registered",
                         "failed its initialisation with its scatter-gather DMA still registered"};
    g7::MachineScope scope(machine);
    // The description and the handle are shared by both initialisations, so they are declared
    // outside the handlers that refer to them.
    NDIS_SG_DMA_DESCRIPTION d = SgDescription(0xFFFF);
    NDIS_HANDLE dma = nullptr;
    mini.on_initialize = [&](NDIS_HANDLE h) { return NdisMRegisterScatterGatherDma(h, &d, &dma); };
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    // NDIS took it back: the adapter may register again.
    EXPECT_FALSE(g7::NdisAdapterHasScatterGatherDma(adapter));
    // The second registration succeeding shows that the first was really released, because an
    // adapter that still held one would stop the machine here. The handler then fails on purpose
    // to reach the other finding.
    mini.on_initialize = [&](NDIS_HANDLE h) {
        EXPECT_EQ(NdisMRegisterScatterGatherDma(h, &d, &dma), NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_FAILURE;
    };
    EXPECT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_FAILURE);
    EXPECT_FALSE(g7::NdisAdapterHasScatterGatherDma(adapter));
}

TEST_F(NdisScatterGatherTest, RegistrationOutsideTheInitialisationOrTwiceStopsTheMachine)
{
    // The adapter handle itself is valid and initialised, without a registration. What stops the
    // machine is the moment of the call, after MiniportInitializeEx has returned.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            g7::NdisInitializeAdapter(adapter);
            NDIS_SG_DMA_DESCRIPTION d = SgDescription(0xFFFF);
            NDIS_HANDLE dma = nullptr;
            NdisMRegisterScatterGatherDma(handle(), &d, &dma);
        },
        "not inside MiniportInitializeEx");
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            mini.on_initialize = [](NDIS_HANDLE h) {
                // A call made at the right time with a good description, so the first one succeeds
                // and the second can fail for the single reason that the adapter already holds a
                // registration.
                NDIS_SG_DMA_DESCRIPTION d = SgDescription(0xFFFF);
                NDIS_HANDLE dma = nullptr;
                NdisMRegisterScatterGatherDma(h, &d, &dma);
                return NdisMRegisterScatterGatherDma(h, &d, &dma);
            };
            g7::NdisInitializeAdapter(adapter);
        },
        "already holds a registration");
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            int not_a_handle = 0;
            NdisMDeregisterScatterGatherDma(&not_a_handle);
        },
        "not a scatter-gather DMA handle");
}

}  // namespace
