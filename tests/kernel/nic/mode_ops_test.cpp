// The personality tables: each slot of NicModeOps and IwarpModeOps holds the routine
// its personality names, and the constants and constant answers are the personality's.
#include "nic/mode_ops.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ctl/control_device.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/resource_pool.h"
#include "iwarp/tid_table.h"
#include "nic/bus_attach.h"
#include "nic/clip.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/init.h"
#include "nic/link.h"
#include "nic/queues.h"
#include "nic/stats.h"
#include "nic/tx_wr.h"
#include "rdma/ndk_provider.h"
#include "rdma/skb.h"
#include "uverbs/kernel_support.h"
#include "virt/receive_filter.h"
#include "virt/sriov.h"
#include "virt/vf_iwarp.h"
#include "virt/vf_mode.h"
#include "adapter_fixture.h"
#include "g7/frames.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7/wire.h"
#include "nic_driver_fixture.h"

namespace {

// Compares the routine and constant tables of the physical and the virtual function with what each
// should hold, then checks how a whole adapter comes to use one or the other. Each row pairs a
// small reader for one slot with the two expected addresses, and the first test walks the rows
// against the tables chosen for a flag. The next tests call slots straight through the tables. The
// two fixtures then go through the driver: one reads the VF value of an added adapter, the other
// passes frames between two running adapters after a third has tried to start as a virtual
// function.
struct SlotRow {
    const char* name;
    const void* (*slot)(const NIC_MODE_OPS*, const IWARP_MODE_OPS*);  // the slot's value in a table pair
    const void* pf;
    const void* vf;
};

// Turns a routine's address into an untyped pointer, so that routines with different signatures
// can sit in one array and be compared for equality. The result is never called.
#define FN(f) reinterpret_cast<const void*>(&(f))
// The slot name is used twice: as text for the failure message and as the member the lambda reads.
// The lambda captures nothing, which is what lets it convert to the plain function pointer in
// SlotRow.
#define NIC_ROW(slot, pf, vf) \
    {#slot, [](const NIC_MODE_OPS* n, const IWARP_MODE_OPS*) { return reinterpret_cast<const void*>(n->slot); }, \
     FN(pf), FN(vf)}
// Same shape as NIC_ROW but reads the second argument. Keeping both parameters in each reader lets
// one row type and one call form serve both tables.
#define IWARP_ROW(slot, pf, vf) \
    {#slot, [](const NIC_MODE_OPS*, const IWARP_MODE_OPS* i) { return reinterpret_cast<const void*>(i->slot); }, \
     FN(pf), FN(vf)}

// In slot order, as the personality tables give them.
const SlotRow kNicRows[] = {
    NIC_ROW(DeviceIoctl, G7Nic_DeviceIoctl, Vf_DeviceIoctl),
    NIC_ROW(StopVfChannel, PfStopVfChannel, Vf_StopChannelThread),
    NIC_ROW(UldRemove, _PfUldDeinit, Vf_UldDeinit),
    NIC_ROW(RegisterUldCallbacks, G7Nic_RegisterUldCallbacks, VfRegisterUldCallbacks),
    NIC_ROW(UldAdd, _PfUldInit, Vf_UldInit),
    NIC_ROW(ClipEntryFree, clipm_entry_free, Vf_clipm_entry_free),
    NIC_ROW(ClipEntryAlloc, clipm_entry_alloc, Vf_clipm_entry_alloc),
    NIC_ROW(ClipTableFree, clipm_free, VfClipTableFree),
    NIC_ROW(ClipTableAlloc, clipm_alloc, VfClipTableAlloc),
    NIC_ROW(ResumeNdk, PfResumeNdk, Vf_EnableNdk),
    NIC_ROW(PauseNdk, PfPauseNdk, Vf_DisableNdk),
    NIC_ROW(GetVlanId, PfGetVlanId, Vf_GetVlanId),
    NIC_ROW(GetIngressQueueDbAddr, G7Nic_GetIngressQueDbOffset, VfGetIngressQueueDbAddr),
    NIC_ROW(GetEgressQueueDbAddr, G7Nic_GetEgressQueDbOffset, VfGetEgressQueueDbAddr),
    NIC_ROW(MapQueueDb, PfMapQueueDb, Vf_MapQueueDb),
    NIC_ROW(SetupRxFilterCaps, G7Nic_SetupRxFilterCapabilities, VfSetupRxFilterCaps),
    NIC_ROW(TxCtrl0FuncBits, G7Nic_GetTxCtrl0, VfTxCtrl0FuncBits),
    NIC_ROW(CanSendImmediate, G7Nic_IsImmediateTx, VfCanSendImmediate),
    NIC_ROW(WriteTxWrHeader, G7Nic_WriteTxWrHdr, Vf_WriteTxWrHdr),
    NIC_ROW(InitializeQueueCount, InitializeQueueCount, Vf_InitializeQueueCount),
    NIC_ROW(LinkChanged, g7_os_link_changed, Vf_os_link_changed),
    NIC_ROW(RegisterGenAttributes, RegisterDeviceGenAttributes, Vf_RegisterDeviceGenAttributes),
    NIC_ROW(QueryStatistic, G7Nic_GetStatistic, Vf_GetStatistic),
    NIC_ROW(SetupSriov, G7Nic_SetupSriov, Vf_SetupSriov),
    NIC_ROW(RingTxDb, G7Nic_RingTxDoorbell, Vf_RingTxDoorbell),
    NIC_ROW(RingFlDb, G7Nic_RingFlDoorbell, Vf_RingFlDoorbell),
    NIC_ROW(FindPktCntIdx, G7Nic_ClosestPktCntIdx, Vf_ClosestPktCntIdx),
    NIC_ROW(FindFlBufSizeIdx, G7Nic_FindFlBufSizeIndex, Vf_FindTimerIndex),
    NIC_ROW(FwMailbox, G7Nic_VbdFwMailbox, Vf_VbdFwMailbox),
    NIC_ROW(RearmIngressQueue, G7Nic_RearmIngressQue, Vf_RearmIngressQue),
    NIC_ROW(SetupVbdAccess, G7Nic_SetupVbdAccess, VfNic_SetupVbdAccess),
};

// Some expected addresses repeat: l2t_table_free is the same routine for both personalities, and
// get_iq_id and get_cq_iq_id share one pair.
const SlotRow kIwarpRows[] = {
    IWARP_ROW(get_iq_id, pf_get_iq_id, vf_get_iq_id),
    IWARP_ROW(ring_sq_db, pf_ring_sq_db, vf_ring_sq_db),
    IWARP_ROW(ring_rq_db, pf_ring_rq_db, vf_ring_rq_db),
    IWARP_ROW(cq_arm, pf_cq_arm, vf_cq_arm),
    IWARP_ROW(cq_consume, pf_cq_consume, vf_cq_consume),
    IWARP_ROW(l2t_table_free, l2t_free_table, l2t_free_table),
    IWARP_ROW(l2t_unref, xriw_l2t_unref, vf_l2t_unref),
    IWARP_ROW(l2t_ref, xriw_l2t_ref, vf_l2t_ref),
    IWARP_ROW(l2t_find_ref, xriw_l2t_find_ref, vf_l2t_find_ref),
    IWARP_ROW(l2t_add, xriw_l2t_add, vf_l2t_add),
    IWARP_ROW(map_db_page, PfMapDbPage, vf_map_queue_db),
    IWARP_ROW(get_cq_iq_id, pf_get_iq_id, vf_get_iq_id),
    IWARP_ROW(get_ftid_base, xriw_get_fidx_base, VfGetFtidBase),
    IWARP_ROW(free_skb, pf_kfree_skb, vf_kfree_skb),
    IWARP_ROW(alloc_skb, pf_alloc_skb, vf_alloc_skb),
    IWARP_ROW(ofld_send, G7Iwarp_OfldSend, vf_ofld_send),
    IWARP_ROW(put_resource, xriw_put_resource, vf_put_resource),
    IWARP_ROW(free_stid, G7Iwarp_FreeStid, vf_free_stid),
    IWARP_ROW(free_atid, G7Iwarp_FreeAtid, vf_free_atid),
    IWARP_ROW(pblpool_free, xriw_pblpool_free, vf_pblpool_free),
    IWARP_ROW(pblpool_alloc, xriw_pblpool_alloc, vf_pblpool_alloc),
    IWARP_ROW(rqtpool_free, xriw_rqtpool_free, vf_rqtpool_free),
    IWARP_ROW(rqtpool_alloc, xriw_rqtpool_alloc, vf_rqtpool_alloc),
    IWARP_ROW(alloc_resource_id, xriw_alloc_resource_id, vf_alloc_resource_id),
    IWARP_ROW(alloc_sftid, G7Iwarp_AllocSftid, vf_alloc_sftid),
    IWARP_ROW(alloc_stid, G7Iwarp_AllocStid, vf_alloc_stid),
    IWARP_ROW(alloc_atid, G7Iwarp_AllocAtid, vf_alloc_atid),
};

// The constants come before the first routine pointer, so the offset of DeviceIoctl is their total
// size: six ULONGs, 24 bytes. Padding or a seventh constant before that pointer would break the
// assertion below.
constexpr size_t kNicConstantBytes = offsetof(NIC_MODE_OPS, DeviceIoctl);
static_assert(kNicConstantBytes == 6 * sizeof(ULONG));
// Every operation slot has a row, so a slot added to a table without a row here fails.
static_assert((sizeof(NIC_MODE_OPS) - kNicConstantBytes) / sizeof(void*) == std::size(kNicRows));
// This table has no leading constants, so its whole size is routine pointers: 27 rows need 27
// slots.
static_assert(sizeof(IWARP_MODE_OPS) / sizeof(void*) == std::size(kIwarpRows));

// Uses EXPECT throughout, so one wrong slot does not hide the others; the row's name in the
// message tells which slot differs.
TEST(ModeOps, EachTableHoldsItsPersonalitysRoutinesAndConstants)
{
    struct Case {
        ULONG flag;
        bool vf;
    };
    // Any non-zero flag is the VF.
    for (const Case c : {Case{0, false}, Case{1, true}, Case{7, true}}) {
        // The same rows are checked for three flags, so a failure has to say which flag it belongs
        // to.
        SCOPED_TRACE(testing::Message() << "flag " << c.flag);
        const NIC_MODE_OPS* nic = SelectNicModeOps(c.flag);
        const IWARP_MODE_OPS* iwarp = SelectIwarpModeOps(c.flag);
        // Both tables are passed to each reader, and the reader picks the one its row is about.
        for (const SlotRow& row : kNicRows)
            EXPECT_EQ(row.slot(nic, iwarp), c.vf ? row.vf : row.pf) << "NicModeOps." << row.name;
        for (const SlotRow& row : kIwarpRows)
            EXPECT_EQ(row.slot(nic, iwarp), c.vf ? row.vf : row.pf) << "IwarpModeOps." << row.name;
        // The constants are values and have no rows, so they are compared one by one. These six
        // checks match the six ULONGs counted by kNicConstantBytes; a new constant needs a check
        // here as well as a new count there.
        EXPECT_EQ(nic->TxPktWrOpcode, c.vf ? 17u : 8u);
        EXPECT_EQ(nic->TxPktWrHdrLen, c.vf ? 32u : 16u);
        EXPECT_EQ(nic->IsVfMode, c.vf ? 1u : 0u);
        EXPECT_EQ(nic->AdapterAttrFlags, c.vf ? 0x43u : 0x46u);
        EXPECT_EQ(nic->FwEvtQueKindBits, c.vf ? 0x40000u : 0u);
        EXPECT_EQ(nic->RxQueKindBits, c.vf ? 0x400u : 0u);
    }
}

// The limit is inclusive, and it holds for the physical function alone.
TEST(ModeOps, ImmediateDataUpTo96BytesOnThePhysicalFunctionOnly)
{
    struct Case {
        ULONG vf;
        ULONG length;
        BOOLEAN immediate;
    };
    // On the physical function 96 bytes is still immediate and 97 is not. The virtual function
    // answers FALSE even for length 0, so its answer does not depend on the length.
    const Case cases[] = {{0, 0, TRUE}, {0, 96, TRUE}, {0, 97, FALSE}, {0, 1514, FALSE},
                          {1, 0, FALSE}, {1, 96, FALSE}, {1, 97, FALSE}};
    for (const Case& c : cases)
        EXPECT_EQ(SelectNicModeOps(c.vf)->CanSendImmediate(c.length), c.immediate)
            << "vf " << c.vf << " length " << c.length;
}

// Null contexts are passed on purpose: these routines must answer without looking at the adapter,
// and one that began to dereference its context would crash here.
TEST(ModeOps, ConstantAnswersOfThePersonalities)
{
    const NIC_MODE_OPS* vf = SelectNicModeOps(1);
    EXPECT_EQ(vf->ClipTableFree(nullptr), 0);
    // The virtual function's table is an all-ones pointer. It passes a null check, so a caller
    // sees a successful allocation, but it points at nothing and must not be dereferenced.
    clipm_table* table = vf->ClipTableAlloc(32);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(table), ~(ULONG_PTR)0);
    EXPECT_EQ(vf->TxCtrl0FuncBits(nullptr), 0u);
    // Queue 5 still gives address 0 for both kinds of queue, so the result is a fixed answer and
    // not an offset worked out from the queue number.
    EXPECT_EQ(vf->GetIngressQueueDbAddr(nullptr, 5), 0u);
    EXPECT_EQ(vf->GetEgressQueueDbAddr(nullptr, 5), 0u);
    EXPECT_EQ(SelectIwarpModeOps(1)->get_ftid_base(nullptr), 0u);

    EXPECT_EQ(SelectNicModeOps(0)->GetVlanId(nullptr), STATUS_SUCCESS);

    // The physical function's slot also answers 0, with neither a context nor somewhere to put a
    // result.
    EXPECT_EQ(SelectIwarpModeOps(0)->map_db_page(nullptr, 1, 9, nullptr), 0u);
}

TEST(ModeOps, PhysicalFunctionBuffersComeFromTheMessageBufferPool)
{
    // Declared outside the inner block so that the scope ends before Shutdown is called, the order
    // NicDriverTest uses as well.
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        // A four-character pool tag. The same value is used to allocate, to compare with the
        // buffer's own record and to count live allocations, so the counts below cover this buffer
        // only.
        constexpr ULONG kTag = 'tbsk';
        const IWARP_MODE_OPS* pf = SelectIwarpModeOps(0);
        skb* buffer = pf->alloc_skb(nullptr, 300, kTag);
        // Has to be an ASSERT, because the next lines read through the pointer.
        ASSERT_NE(buffer, nullptr);
        // The size may be larger than the 300 bytes asked for, but never smaller.
        EXPECT_GE(buffer->size, 300u);
        EXPECT_EQ(buffer->pool_tag, kTag);
        // A count of exactly one means that the skb and its data do not take two allocations under
        // this tag.
        EXPECT_EQ(g7::PoolLiveCount(machine, kTag), 1u);
        pf->free_skb(nullptr, buffer);
        EXPECT_EQ(g7::PoolLiveCount(machine, kTag), 0u);
    }
    EXPECT_TRUE(machine.Shutdown().empty());
}

}  // namespace

// ---------------------------------------------------------------------------
// The personality an adapter's configuration asks for.

namespace nictest {
namespace {

// Adds an adapter without initialising it. The tests then ask Vf_IsVfMode directly, so the answer
// depends only on the registry key and on whether it can be opened.
class VfKeyword : public NicDriverTest {
protected:
    void SetUp() override
    {
        // The base boots the machine that LoadDriver needs. A failed ASSERT in SetUp keeps the
        // test body from running, so the tests may rely on adapter_ and key_.
        NicDriverTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(AddAdapter(&adapter_), NDIS_STATUS_SUCCESS);
        key_ = g7::NdisAdapterKeyPath(adapter_);
    }

    // Owned by the machine's NDIS; the base fixture keeps it in its list and removes it at
    // teardown.
    g7::NdisAdapter* adapter_ = nullptr;
    std::string key_;
};

TEST_F(VfKeyword, AnIntegerVfOfAnyValueMeansTheVirtualFunction)
{
    struct Case {
        const char* what;
        std::optional<ULONG> dword;
        const char* text;  // a REG_SZ value instead, when set
        BOOLEAN vf;
    };
    // A row fills in either dword or text, or neither for the absent case. Zero is the row to
    // watch: it is present, so it selects the virtual function just as 1 and 5 do.
    const Case cases[] = {
        {"absent", std::nullopt, nullptr, FALSE}, {"zero", 0u, nullptr, TRUE},
        {"one", 1u, nullptr, TRUE},               {"any other number", 5u, nullptr, TRUE},
        // Text reads as a number (no digits: 0) and counts like any other value.
        {"decimal text", std::nullopt, "1", TRUE}, {"not a number", std::nullopt, "yes", TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one key, so the value left by the case before is removed first.
        g7::RegistryDeleteValue(machine(), key_, "VF");
        // Tests whether the optional holds something, not its number, so the row with 0 does write
        // a value.
        if (c.dword) g7::RegistrySetDword(machine(), key_, "VF", *c.dword);
        if (c.text) g7::RegistrySetString(machine(), key_, "VF", c.text);
        EXPECT_EQ(Vf_IsVfMode(g7::NdisAdapterHandle(adapter_)), c.vf);
    }
}

TEST_F(VfKeyword, AConfigurationThatCannotBeOpenedMeansThePhysicalFunction)
{
    // With VF set to 1 a successful read would answer TRUE, so the FALSE below can only come from
    // the failed open.
    g7::RegistrySetDword(machine(), key_, "VF", 1);
    // The rule lets no call through first and then fails one. The second query below therefore
    // opens the configuration normally and sees the 1.
    g7::InjectFault(machine(), "NdisOpenConfigurationEx", {0, 1, NDIS_STATUS_RESOURCES});
    EXPECT_FALSE(Vf_IsVfMode(g7::NdisAdapterHandle(adapter_)));
    EXPECT_EQ(Traced("[nicx] NdisOpenConfigurationEx failed 0xc000009a\n"), 1u);
    EXPECT_TRUE(Vf_IsVfMode(g7::NdisAdapterHandle(adapter_)));
}

// One driver load serving adapters of two generations: each keeps its own tables,
// whatever another adapter's initialisation chose. A third adapter configured as a
// virtual function initialises after them (and fails: its attachment does not exist
// yet); with driver-wide tables its choice would have taken the other two over.
class MixedAdapters : public NicAdapterTest {
protected:
    // The wire is built on the simulated adapters, so it goes before they are dropped. The factory
    // that builds and releases the send lists goes after them.
    void TearDown() override
    {
        wire_.reset();
        DropAdapters();
        factory_.reset();
        NicAdapterTest::TearDown();
    }

    // Adds, initialises and restarts an adapter, in that order, so that it can carry traffic. The
    // returned index is what nic(), ndis() and sim() take.
    size_t Running(g7::ChipGeneration chip, UCHAR macLast)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(chip);
        // Only the last byte is changed; giving 0x0a and 0x0b keeps the two adapters' addresses
        // apart.
        config.mac_address[5] = macLast;
        const size_t a = AddBusAdapter(config);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    std::array<uint8_t, 6> Mac(size_t a)
    {
        // Reads the address the driver itself holds, not the one in the bus configuration, so the
        // frames are addressed to what the receiver really uses.
        std::array<uint8_t, 6> mac;
        memcpy(mac.data(), nic(a)->Common.LldPort.CurrentMacAddress, 6);
        return mac;
    }

    // Frames of several sizes (immediate data and lists) from one adapter to the other:
    // what the receiver's NDIS is handed.
    std::vector<std::vector<uint8_t>> Pass(size_t from, size_t to, const std::vector<std::vector<uint8_t>>& frames)
    {
        // Each frame is sent alone and the machine drained before the next, so the frames should
        // arrive in the order of the input and the two lists can be compared directly.
        for (const std::vector<uint8_t>& frame : frames) {
            g7::SendNblFactory::Nb nb;
            nb.frame = frame;
            PNET_BUFFER_LIST nbl = factory_->Build({nb});
            g7::NdisSendNetBufferLists(ndis(from), nbl, 0, 0);
            machine().Drain();
            for (PNET_BUFFER_LIST done : g7::NdisTakeSendCompletions(ndis(from))) {
                EXPECT_EQ(NET_BUFFER_LIST_STATUS(done), NDIS_STATUS_SUCCESS);
                factory_->Release(done);
            }
        }
        std::vector<std::vector<uint8_t>> received;
        std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(to));
        // The bytes are copied out before the lists are returned, since returning them hands their
        // buffers back to the driver.
        for (PNET_BUFFER_LIST nbl : nbls)
            for (const std::vector<uint8_t>& frame : g7::NdisReceivedFrames(nbl)) received.push_back(frame);
        if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(to), nbls);
        return received;
    }

    std::vector<std::vector<uint8_t>> Frames(const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst)
    {
        std::vector<std::vector<uint8_t>> frames;
        uint8_t seed = 1;
        // A payload of 300 or 1460 is by itself above the 96-byte limit for immediate data, while
        // 18 leaves room for the headers below it. Each frame has its own seed, so a repeated or
        // swapped frame shows in its contents.
        for (size_t payload : {18u, 300u, 1460u}) {
            g7::FrameFields f;
            f.src_mac = src;
            f.dst_mac = dst;
            f.payload_length = payload;
            f.payload_seed = seed++;
            frames.push_back(g7::BuildFrame(f));
        }
        return frames;
    }

    std::unique_ptr<g7::SendNblFactory> factory_;
    std::unique_ptr<g7::Wire> wire_;
};

TEST_F(MixedAdapters, AG7AndAG9PassTrafficAfterAVirtualFunctionInitialisesBesideThem)
{
    factory_ = std::make_unique<g7::SendNblFactory>();
    const size_t a7 = Running(g7::ChipGeneration::G7, 0x0a);
    const size_t a9 = Running(g7::ChipGeneration::G9, 0x0b);
    // Initialised after the two running adapters; the table checks and the traffic below mean
    // something only in this order.
    const size_t vf = AddBusAdapter(g7::ChipGeneration::G9);
    SetAdapterDword(vf, "VF", 1);
    // A physical function's bus child gives a VF no queue counts: it attaches and fails.
    EXPECT_EQ(InitializeAdapter(vf), STATUS_INSUFFICIENT_RESOURCES);
    // Compares table addresses, so each adapter must still point at the physical function's own
    // tables.
    for (size_t a : {a7, a9}) {
        EXPECT_EQ(nic(a)->NicModeOps, SelectNicModeOps(0));
        EXPECT_EQ(nic(a)->IwarpModeOps, SelectIwarpModeOps(0));
    }
    wire_ = std::make_unique<g7::Wire>(sim(a7), 0, sim(a9), 0);

    const auto toA9 = Frames(Mac(a7), Mac(a9));
    // Equality of the whole lists covers the number of frames, their order and every byte.
    EXPECT_EQ(Pass(a7, a9, toA9), toA9);
    const auto toA7 = Frames(Mac(a9), Mac(a7));
    EXPECT_EQ(Pass(a9, a7, toA7), toA7);
    for (size_t a : {a7, a9})
        for (const std::string& fault : sim(a).Faults()) ADD_FAILURE() << fault;
}

}  // namespace
}  // namespace nictest
