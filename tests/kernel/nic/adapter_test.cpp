// The adapter context: adapter numbers across add and remove, the 16-adapter limit,
// AddDevice failures, the adapter context's initial state and its release under
// injected allocation failures.
#include <gtest/gtest.h>

#include "nic_driver_fixture.h"
#include "virt/vswitch.h"

namespace nictest {
namespace {

// Drives AddDevice and the adapter context allocator on a simulated machine and checks what each
// leaves in the driver's global state, in the pool and in the trace. The driver is loaded before
// each test, so a test starts with no adapter slot taken; the derived NicContext then adds one
// adapter and passes its handle and add-device context to G7Nic_NicAlloc. Taken numbers are read
// from g_DrvCtx.AdapterSlotBitmap, leaks from the live count of a pool tag. Tests of failure arm a
// named point, make the call and clear the point again before the next step.
class NicAdapter : public NicDriverTest {
protected:
    void SetUp() override
    {
        NicDriverTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    }

    // The number is taken from the add-device context, so it can be read as soon as AddDevice
    // returns, with no initialisation of the adapter.
    ULONG NumberOf(g7::NdisAdapter* adapter) { return AddContext(adapter)->AdapterNumber; }
};

TEST_F(NicAdapter, NumbersAreTheLowestFreeOnes)
{
    g7::NdisAdapter* a[3];
    for (int i = 0; i < 3; i++) ASSERT_EQ(AddAdapter(&a[i]), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NumberOf(a[0]), 0u);
    EXPECT_EQ(NumberOf(a[1]), 1u);
    EXPECT_EQ(NumberOf(a[2]), 2u);
    // One bit per number: numbers 0, 1 and 2 give 1 + 2 + 4 = 0x7.
    EXPECT_EQ(g_DrvCtx.AdapterSlotBitmap, 0x7u);

    // Removing number 1 clears bit 1, 0x7 becoming 0x5. The next add must fill that gap and not go
    // on with 3.
    RemoveAdapter(a[1]);
    EXPECT_EQ(g_DrvCtx.AdapterSlotBitmap, 0x5u);
    g7::NdisAdapter* again;
    ASSERT_EQ(AddAdapter(&again), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NumberOf(again), 1u);
}

TEST_F(NicAdapter, SeventeenthAdapterIsRefused)
{
    g7::NdisAdapter* adapters[16];
    for (ULONG i = 0; i < 16; i++) {
        ASSERT_EQ(AddAdapter(&adapters[i]), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(NumberOf(adapters[i]), i);
    }
    // The seventeenth add is expected to fail, so no place for an adapter is passed.
    EXPECT_EQ(AddAdapter(nullptr), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Traced("No adapter number left: at most 16 adapters"), 1u);
    EXPECT_EQ(g_DrvCtx.AdapterSlotBitmap, 0xFFFFu) << "no number beyond the adapter table";
    // One live block for each of the 16 adapters: the refused add has given back whatever it took.
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'adcx'), 16u);

    RemoveAdapter(adapters[9]);
    g7::NdisAdapter* replacement;
    ASSERT_EQ(AddAdapter(&replacement), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NumberOf(replacement), 9u);
}

TEST_F(NicAdapter, AddDeviceCollectsProcessorInformation)
{
    g7::NdisAdapter* adapter;
    ASSERT_EQ(AddAdapter(&adapter), NDIS_STATUS_SUCCESS);
    ADD_DEVICE_CONTEXT* context = AddContext(adapter);
    EXPECT_EQ(context->Signature, 0xcafebab1u);
    EXPECT_EQ(context->DriverContext, &g_DrvCtx);
    EXPECT_EQ(context->AdapterHandle, g7::NdisAdapterHandle(adapter));
    ASSERT_NE(context->RssProcessorInfo, nullptr);
    EXPECT_GT(context->RssProcessorInfo->RssProcessorCount, 0u);
    EXPECT_EQ(context->VectorBudget, context->RssProcessorInfo->RssProcessorCount + 2);
    // The processor array follows the information structure at a byte offset counted from its
    // start, hence the casts to PUCHAR before the addition.
    EXPECT_EQ((PUCHAR)context->FirstRssProcessor,
              (PUCHAR)context->RssProcessorInfo + context->RssProcessorInfo->RssProcessorArrayOffset);
    // The lower bound is 40 bytes for the fixed part and 8 for each processor: 4 processors need
    // at least 40 + 32 = 72 bytes.
    EXPECT_GE(context->RssProcessorInfoSize, 40u + 8u * context->RssProcessorInfo->RssProcessorCount);
    ASSERT_NE(context->SystemProcessorInfo, nullptr);
    EXPECT_EQ(context->SystemProcessorInfo->NumberOfProcessors, (ULONG)machine().processor_count());
    EXPECT_GT(context->SystemProcessorInfoSize, 0u);

    auto attributes = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES>(
        adapter, NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES);
    ASSERT_TRUE(attributes.has_value());
    EXPECT_EQ(attributes->Header.Revision, 1);
    EXPECT_EQ(attributes->Header.Size, 20);
    EXPECT_EQ(attributes->MiniportAddDeviceContext, context);
    EXPECT_EQ(attributes->Flags, 0u);
}

TEST_F(NicAdapter, AddDeviceOnASystemWithoutRssInformationUsesTheEmulation)
{
    // SetUp has already loaded the driver with the routine present. It is unloaded, the routine is
    // taken away and the driver is loaded again, so that the load itself takes place without the
    // routine.
    UnloadDriver();
    g7::NdisSetRoutinePresent(machine(), "NdisGetRssProcessorInformation", false);
    ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    g7::NdisAdapter* adapter;
    ASSERT_EQ(AddAdapter(&adapter), NDIS_STATUS_SUCCESS);
    ADD_DEVICE_CONTEXT* context = AddContext(adapter);
    EXPECT_EQ(context->RssProcessorInfoSize, 552u);
    EXPECT_EQ(context->VectorBudget, context->RssProcessorInfo->RssProcessorCount + 2);
}

struct AddFailureCase {
    const char* point;
    const char* line;  // the report of the failure, or "" when the step reports its own
};

// Pool points spell the tag in memory order, the reverse of the source constant: 'adcx' is "xcda",
// 'cpui' is "iupc" and 'sypi' is "ipys". The processor query and the allocation of its buffer
// report the same line.
const AddFailureCase kAddFailures[] = {
    {"pool:xcda", "ADD_DEVICE_CONTEXT allocation failed"},
    {"NdisMSetMiniportAttributes:0xA4", "NdisMSetMiniportAttributes failed"},
    {"NdisGetRssProcessorInformation", "Get rss information failed"},
    {"pool:iupc", "Get rss information failed"},
    {"NdisGetProcessorInformationEx", "NdisGetProcessorInformationEx() failed"},
    {"pool:ipys", "G7NIC_MALLOC() failed"},
};

TEST_F(NicAdapter, FailedAddDeviceLeavesTheNumberFreeAndNothingAllocated)
{
    for (const AddFailureCase& c : kAddFailures) {
        SCOPED_TRACE(c.point);
        // The trace is emptied in each round because two rows expect the same text; without this
        // the second of them would count 2.
        g7::ClearTrace(machine());
        g7::InjectFault(machine(), c.point);
        EXPECT_NE(AddAdapter(nullptr), NDIS_STATUS_SUCCESS);
        g7::ClearFaults(machine());
        EXPECT_EQ(Traced(c.line), 1u);
        EXPECT_EQ(g_DrvCtx.AdapterSlotBitmap, 0u);
        // Whichever step fails, the blocks of the steps before it must be gone too, so the three
        // tags are checked in each round.
        for (ULONG tag : {'adcx', 'cpui', 'sypi'}) EXPECT_EQ(g7::PoolLiveCount(machine(), tag), 0u);
    }
    // An add after the failed ones gets number 0, so none of them kept a slot.
    g7::NdisAdapter* adapter;
    ASSERT_EQ(AddAdapter(&adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NumberOf(adapter), 0u);
}

TEST_F(NicAdapter, SignatureTestNeedsARecordWithTheValue)
{
    // The signature is compared with the first word only; the 7 behind it plays no part.
    ULONG record[2] = {0xcafebab2, 7};
    EXPECT_TRUE(G7Nic_IsValidSignature(record, 0xcafebab2));
    EXPECT_FALSE(G7Nic_IsValidSignature(record, 0xcafebab1));
    EXPECT_FALSE(G7Nic_IsValidSignature(NULL, 0xcafebab2));
}

// ---------------------------------------------------------------------------
// The adapter context

class NicContext : public NicAdapter {
protected:
    void SetUp() override
    {
        NicAdapter::SetUp();
        // The adapter is added but not initialised, so NDIS holds no NicCtx for it and each test
        // allocates and frees its own.
        ASSERT_EQ(AddAdapter(&adapter_), NDIS_STATUS_SUCCESS);
    }

    NTSTATUS Alloc(NicCtx** nic)
    {
        return G7Nic_NicAlloc(g7::NdisAdapterHandle(adapter_), AddContext(adapter_), &g_DrvCtx, nic);
    }

    g7::NdisAdapter* adapter_ = nullptr;
};

TEST_F(NicContext, StartsWithItsFixedValues)
{
    NicCtx* nic = nullptr;
    ASSERT_EQ(Alloc(&nic), STATUS_SUCCESS);
    EXPECT_EQ(nic->Signature, 0xcafebab2u);
    EXPECT_EQ(nic->DriverContext, &g_DrvCtx);
    EXPECT_EQ(nic->AdapterHandle, g7::NdisAdapterHandle(adapter_));
    EXPECT_EQ(nic->AddDeviceContext, AddContext(adapter_));
    EXPECT_EQ(nic->HardwareState, 0);
    EXPECT_EQ(nic->DeviceState, G7NIC_DEV_STATE_NONE);
    EXPECT_EQ(nic->MediumType, 0u);
    EXPECT_EQ(nic->PhysicalMediumType, 14u);
    EXPECT_EQ(nic->MacOptions, 0x24Du);
    EXPECT_TRUE(IsListEmpty(&nic->NdkConnectors));
    EXPECT_TRUE(IsListEmpty(&nic->NdkListeners));
    EXPECT_TRUE(IsListEmpty(&nic->NdkAdapters));
    ASSERT_NE(nic->VSwitch, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'vswh'), 1u);
    // Every IP-filter row is marked unused from the start.
    for (const NicIpFilterRow& row : nic->IpFilters) {
        EXPECT_EQ(row.Ipv4FilterId, 0xFFFFFFFFu);
        EXPECT_EQ(row.Ipv6FilterId, 0xFFFFFFFFu);
        EXPECT_EQ(row.MacEntryIndex, 0xFFFFFFFFu);
    }
    // Freeing the context must release the virtual switch that came with it, so both tags return
    // to zero.
    EXPECT_EQ(G7Nic_NicFree(nic), STATUS_SUCCESS);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'nicx'), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'vswh'), 0u);
}

struct RssHeaderCase {
    ULONG ndisVersion;
    UCHAR revision;
    USHORT size;
};

TEST_F(NicContext, RssCapabilityHeaderFollowsTheNdisVersion)
{
    // The version has the major number in its high byte and the minor in its low byte, 0x620 being
    // 6.20. The revision steps at 6.30 and again at 6.60, while the size changes only once, from
    // 16 to 18.
    const RssHeaderCase cases[] = {
        {0x620, 1, 16}, {0x630, 2, 18}, {0x650, 2, 18}, {0x660, 3, 18}, {0x685, 3, 18},
    };
    // NdisVersion belongs to the loaded driver, so the registered value is kept and put back
    // before teardown unloads it.
    const ULONG registered = g_DrvCtx.NdisVersion;
    for (const RssHeaderCase& c : cases) {
        g_DrvCtx.NdisVersion = c.ndisVersion;
        NicCtx* nic = nullptr;
        ASSERT_EQ(Alloc(&nic), STATUS_SUCCESS);
        EXPECT_EQ(nic->RssCapabilities.Header.Type, 0x88) << std::hex << c.ndisVersion;
        EXPECT_EQ(nic->RssCapabilities.Header.Revision, c.revision) << std::hex << c.ndisVersion;
        EXPECT_EQ(nic->RssCapabilities.Header.Size, c.size) << std::hex << c.ndisVersion;
        G7Nic_NicFree(nic);
    }
    g_DrvCtx.NdisVersion = registered;
}

TEST_F(NicContext, FailedAllocationLeavesNothing)
{
    // The first point fails the context block, the second its virtual switch. In both cases
    // neither tag may stay live and the output pointer must be null.
    for (const char* point : {"pool:xcin", "pool:hwsv"}) {
        SCOPED_TRACE(point);
        g7::InjectFault(machine(), point);
        NicCtx* nic = nullptr;
        EXPECT_EQ(Alloc(&nic), STATUS_INSUFFICIENT_RESOURCES);
        g7::ClearFaults(machine());
        EXPECT_EQ(nic, nullptr);
        EXPECT_EQ(g7::PoolLiveCount(machine(), 'nicx'), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), 'vswh'), 0u);
    }
    // The trace is not cleared between the rounds, so each message is counted once over both.
    EXPECT_EQ(Traced("alloc adapter context failed 0xc000009a"), 1u);
    EXPECT_EQ(Traced("default vswitch allocation failed"), 1u);
}

TEST_F(NicContext, AllocWithoutOutputOrDriverContextIsRefused)
{
    NicCtx* nic = nullptr;
    EXPECT_EQ(G7Nic_NicAlloc(g7::NdisAdapterHandle(adapter_), AddContext(adapter_), NULL, &nic),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_NicAlloc(g7::NdisAdapterHandle(adapter_), AddContext(adapter_), &g_DrvCtx, NULL),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Traced("invalid parameters sts: 0xc000000d"), 2u);
    EXPECT_EQ(G7Nic_NicFree(NULL), STATUS_INVALID_PARAMETER);
}

TEST_F(NicContext, FreeReleasesTheBlocksTheContextHolds)
{
    NicCtx* nic = nullptr;
    ASSERT_EQ(Alloc(&nic), STATUS_SUCCESS);
    NDIS_HANDLE handle = g7::NdisAdapterHandle(adapter_);
    // The test allocates these blocks itself and hands them over by storing the pointers; from
    // then on G7Nic_NicFree must release them. Two blocks share the tag 'indt', so a zero count
    // there needs both to be freed.
    nic->NdkCapabilities = NdisAllocateMemoryWithTagPriority(handle, 128, 'ndkc', NormalPoolPriority);
    nic->Rss.HashKey = (PUCHAR)NdisAllocateMemoryWithTagPriority(handle, 40, 'hsak', NormalPoolPriority);
    nic->Rss.IndirectionTable =
        (PPROCESSOR_NUMBER)NdisAllocateMemoryWithTagPriority(handle, 512, 'indt', NormalPoolPriority);
    nic->Rss.EntryTable =
        (RssIndirectionEntryV2*)NdisAllocateMemoryWithTagPriority(handle, 24 * 128, 'indt', NormalPoolPriority);
    EXPECT_EQ(G7Nic_NicFree(nic), STATUS_SUCCESS);
    for (ULONG tag : {'nicx', 'vswh', 'ndkc', 'hsak', 'indt'}) EXPECT_EQ(g7::PoolLiveCount(machine(), tag), 0u);
}

}  // namespace
}  // namespace nictest
