// The lower layer's answers and its request contexts: the MTU choice, the port's VLAN,
// SMT and VI, request chains from the adapter's pool, the completion of a request by
// its kind, offload send on a port without hardware access, and the adapter
// accessors with their bounds.
#include <gtest/gtest.h>

#include <vector>

#include "../nic/sim_adapter_fixture.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/tx_completion.h"

namespace {

constexpr USHORT kMtus[G7IWARP_MTU_TABLE_SIZE] = {88,   256,  512,  576,  808,  1024, 1280, 1488,
                                                  1500, 2002, 2048, 4096, 4352, 8192, 9000, 9600};

TEST(BestMtuTest, PicksTheLargestFitUnlessTheEntryBelowIsAligned)
{
    struct Case {
        ULONG header, data, alignment;
        ULONG index;
    };
    const Case cases[] = {
        // 1500 fits and 1460 bytes of payload are not a multiple of 8; 1488 leaves 1448.
        {40, 1460, 8, 7},
        // Aligned to 4, 1500 itself is.
        {40, 1460, 4, 8},
        // 2002 fits exactly (1962 is not a multiple of 8); 1500 two entries down would
        // be, but only the entry just below counts.
        {40, 1962, 8, 9},
        // At or beyond the last entry: the last, never a 17th.
        {40, 9560, 8, 15},
        {40, 100000, 1, 15},
        // Below the second entry: the first.
        {40, 100, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.header << "+" << c.data << " aligned " << c.alignment);
        ULONG index = 99;
        EXPECT_EQ(G7Iwarp_BestMtu(kMtus, c.header, c.data, c.alignment, &index), kMtus[c.index]);
        EXPECT_EQ(index, c.index);
        EXPECT_EQ(G7Iwarp_BestMtu(kMtus, c.header, c.data, c.alignment, nullptr), kMtus[c.index]);
    }
}

class LowerLayerTest : public nictest::NicMachineTest {
protected:
    lld_port* port() { return &nic()->Common.LldPort; }
};

TEST_F(LowerLayerTest, VlanSmtAndViOfThePortWithoutVPorts)
{
    struct Case {
        ULONG qos, vlan;
        USHORT expected;
    };
    // No VLAN reads as 4095 (none) unless *QOS is on, which takes the setting as it is.
    for (Case c : {Case{0, 0, 4095}, Case{1, 0, 0}, Case{0, 12, 12}, Case{1, 12, 12}}) {
        nic()->Config.QOSEnable = c.qos;
        nic()->Config.VlanID = c.vlan;
        for (ULONG vport : {0u, 63u, 64u, 0xFFFFFFFFu})
            EXPECT_EQ(G7Iwarp_GetPortVlanId(port(), vport), c.expected) << c.qos << " " << c.vlan << " " << vport;
    }
    nic()->Config.QOSEnable = 0;
    nic()->dcb_data.iwarp_priority = 5;
    EXPECT_EQ(G7Iwarp_GetIwarpPriority(port()), -1);
    nic()->Config.QOSEnable = 1;
    EXPECT_EQ(G7Iwarp_GetIwarpPriority(port()), 5);

    port()->ViId = 0x123;
    for (ULONG vport : {0u, 63u, 64u}) {
        EXPECT_EQ(G7Iwarp_GetViid(port(), vport), 0x123u);
        EXPECT_EQ(G7Iwarp_GetSmtIdx(port(), vport), 0x23u);
    }
    // The port's channels and ids as the bus numbered them.
    const UCHAR channels[7] = {1, 2, 3, 4, 5, 6, 7};
    memcpy(port()->PortChannel, channels, sizeof(channels));
    EXPECT_EQ(G7Nic_GetPortId(port()), 3u);
    EXPECT_EQ(G7Nic_GetRxChan(port()), 4u);
    EXPECT_EQ(G7Iwarp_GetPortIdx(port()), 5u);
}

// A request context's completion: back to its owner's routine, or freed when it has
// none or the PF-VF channel sent it (flags bit 3; such a request is only a head).
std::vector<pkt_ctx*>* g_back;
void Back(NicCtx*, pkt_ctx* Packet) { g_back->push_back(Packet); }

TEST_F(LowerLayerTest, ACompletedRequestGoesToItsRoutineOrIsFreed)
{
    std::vector<pkt_ctx*> back;
    g_back = &back;
    constexpr ULONG kTag = 'tskp';
    auto block = [&](ULONG size) {
        auto* p = static_cast<pkt_ctx*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
        RtlZeroMemory(p, size);
        return p;
    };
    pkt_ctx* withRoutine = block(sizeof(pkt_ctx));
    withRoutine->Completion = Back;
    pkt_ctx* without = block(PKT_CTX_HEADER_SIZE + 48);
    pkt_ctx* bit3 = block(sizeof(pkt_ctx));
    bit3->Completion = Back;
    bit3->Head.Flags = G7NIC_TXPKT_NO_NOTIFY;
    // A virtual function's request: a 64-byte head and its work request right behind it,
    // where a pkt_ctx keeps its routine.
    auto* vf = static_cast<TxOfldPkt*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64 + 128, kTag));
    memset(vf, 0xAB, 64 + 128);
    vf->Flags = G7NIC_TXPKT_NO_NOTIFY;

    for (TxOfldPkt* p : {&withRoutine->Head, &without->Head, &bit3->Head, vf}) G7Iwarp_CompleteTxPkt(nic(), p);
    EXPECT_EQ(back, std::vector<pkt_ctx*>{withRoutine});
    EXPECT_EQ(g7::PoolLiveCount(machine(), kTag), 1u);
    ExFreePoolWithTag(withRoutine, kTag);
}

TEST_F(LowerLayerTest, AChainIsAllOrNothingAndComesBackToThePool)
{
    DrvCtx driver = {};
    driver.NdisVersion = G7NIC_NDIS_VERSION_685;
    nic()->DriverContext = &driver;
    ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic()), STATUS_SUCCESS);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("epll")), 1u);

    pkt_ctx* chain = G7Iwarp_AllocPktCtxChain(nic(), 3);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->ChainNext, nullptr);
    ASSERT_NE(chain->ChainNext->ChainNext, nullptr);
    EXPECT_EQ(chain->ChainNext->ChainNext->ChainNext, nullptr);
    // Zeroed, though the pool hands back what it had.
    memset(chain->Inline, 0x5A, sizeof(chain->Inline));
    G7Iwarp_FreePktCtxChain(nic(), chain);
    pkt_ctx* again = G7Iwarp_AllocPktCtxChain(nic(), 1);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->Inline[0], 0);
    G7Iwarp_FreePktCtxChain(nic(), again);

    // The third of three fails: the two taken go back and nothing is handed out.
    const uint64_t live = g7::PoolLiveCount(machine(), PKT_CTX_TAG);
    g7::InjectFault(machine(), "ExAllocateFromNPagedLookasideList", g7::FaultRule{2, 1});
    EXPECT_EQ(G7Iwarp_AllocPktCtxChain(nic(), 3), nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), PKT_CTX_TAG), live);
    EXPECT_EQ(nic()->PktCtxPool->L.TotalAllocates - nic()->PktCtxPool->L.TotalFrees, 1u);  // the failed one
    g7::ClearFaults(machine());

    G7Iwarp_DeletePktCtxPool(nic());
    EXPECT_EQ(nic()->PktCtxPool, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), PKT_CTX_TAG), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("epll")), 0u);
    G7Iwarp_DeletePktCtxPool(nic());  // none: nothing to do

    // Deleted while contexts are still out (the fatal halt deletes it at once): it hands
    // out nothing more, and goes when the last of them comes back.
    ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic()), STATUS_SUCCESS);
    pkt_ctx* out = G7Iwarp_AllocPktCtxChain(nic(), 2);
    ASSERT_NE(out, nullptr);
    pkt_ctx* second = out->ChainNext;
    out->ChainNext = nullptr;
    G7Iwarp_DeletePktCtxPool(nic());
    EXPECT_EQ(G7Iwarp_AllocPktCtxChain(nic(), 1), nullptr);
    G7Iwarp_FreePktCtxChain(nic(), out);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("epll")), 1u);
    G7Iwarp_FreePktCtxChain(nic(), second);
    EXPECT_EQ(nic()->PktCtxPool, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), PKT_CTX_TAG), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("epll")), 0u);

    // Created again (a restart) while a context of the deleted pool is still out: it is
    // that pool again, so the context goes back where it came from, and one delete ends it.
    ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic()), STATUS_SUCCESS);
    pkt_ctx* old_one = G7Iwarp_AllocPktCtxChain(nic(), 1);
    ASSERT_NE(old_one, nullptr);
    PNPAGED_LOOKASIDE_LIST first_pool = nic()->PktCtxPool;
    G7Iwarp_DeletePktCtxPool(nic());
    ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic()), STATUS_SUCCESS);
    EXPECT_EQ(nic()->PktCtxPool, first_pool);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("epll")), 1u);
    pkt_ctx* new_one = G7Iwarp_AllocPktCtxChain(nic(), 1);
    ASSERT_NE(new_one, nullptr);
    G7Iwarp_FreePktCtxChain(nic(), old_one);
    G7Iwarp_FreePktCtxChain(nic(), new_one);
    EXPECT_EQ(nic()->PktCtxPool->L.TotalAllocates, nic()->PktCtxPool->L.TotalFrees);
    G7Iwarp_DeletePktCtxPool(nic());
    EXPECT_EQ(nic()->PktCtxPool, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), PKT_CTX_TAG), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("epll")), 0u);

    // A pool header that cannot be had leaves the adapter without a pool.
    g7::InjectFault(machine(), "pool:epll");
    EXPECT_EQ(G7Iwarp_CreatePktCtxPool(nic()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(nic()->PktCtxPool, nullptr);
    EXPECT_EQ(G7Iwarp_AllocPktCtxChain(nic(), 1), nullptr);
    nic()->DriverContext = nullptr;
}

TEST_F(LowerLayerTest, OffloadSendRefusesAPortWithoutHardwareAccess)
{
    pkt_ctx packet = {};
    lld_port bare = {};
    EXPECT_EQ(G7Iwarp_OfldSend(&bare, &packet), -22);
    EXPECT_EQ(G7Iwarp_OfldSend(nullptr, &packet), -22);
}

TEST_F(LowerLayerTest, TheSharedResourceSlotIsOneOfTheEightOrNone)
{
    for (ULONG slot : {0u, 7u}) {
        nic()->ChildRecord.SharedResourceSlot = slot;
        EXPECT_EQ(tarnet_get_shared_resources(nic()), &xriw_shared_resource_slots[slot]);
    }
    for (ULONG slot : {8u, 0xFFFFFFFFu}) {
        nic()->ChildRecord.SharedResourceSlot = slot;
        EXPECT_EQ(tarnet_get_shared_resources(nic()), nullptr);
        EXPECT_EQ(tarnet_get_l2t_table(nic()), nullptr);
    }
    EXPECT_EQ(tarnet_get_adapter(port()), nic());
    EXPECT_EQ(tarnet_get_port(nic()), port());
}

TEST_F(LowerLayerTest, TheDebugListIsEmptiedOfEveryRecord)
{
    tarnet_init_ib_debug_list(nic());
    EXPECT_EQ(nic()->IbDebugList.Limit, TARNET_IB_DEBUG_LIMIT);
    for (int i = 0; i < 3; i++) {
        auto* record = static_cast<PSINGLE_LIST_ENTRY>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, RDMA_TAG("ibdg")));
        PushEntryList(&nic()->IbDebugList.Head, record);
        nic()->IbDebugList.Count++;
    }
    tarnet_free_ib_debug_list(nic());
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("ibdg")), 0u);
    EXPECT_EQ(nic()->IbDebugList.Count, 0u);
    EXPECT_EQ(nic()->IbDebugList.Limit, 0u);
    EXPECT_EQ(nic()->IbDebugList.Head.Next, nullptr);
}

TEST_F(LowerLayerTest, PacketCountIndexLeavesQueueOneAndTheLastQueueBelowItsFloorAlone)
{
    SetHoldoffTables({5, 10, 20, 50, 100, 200}, {1, 4, 8, 16});
    nic()->QueueCounts.RxRdma = 4;
    nic()->Config.NdkIntrModerationTimer2 = 50;
    struct Case {
        ULONG count, queue;
        int result;
        ULONG index;
    };
    const Case cases[] = {{8, 0, 0, 2}, {8, 1, -1, 0}, {8, 3, -1, 0}, {50, 3, 0, 3}, {5, 2, 0, 1}};
    for (const Case& c : cases) {
        ULONG index = 0;
        EXPECT_EQ(G7Iwarp_CqPktCntIdx(nic(), c.count, c.queue, &index), c.result) << c.count << " " << c.queue;
        if (c.result == 0) {
            EXPECT_EQ(index, c.index) << c.count << " " << c.queue;
        }
    }
}

// What needs the bus or the adapter's registers.
class LowerLayerBusTest : public nictest::SimAdapterTest {};

TEST_F(LowerLayerBusTest, FirmwareParametersDoorbellFifoAndDmaMemory)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.adapter.db_fifo_threshold = 0xFFF;  // all of bits 18-29, which are no part of the level
    Attach(config);
    const ULONG ids[2] = {0x04010000u | 9, 0x04200000u | 9};
    const ULONG values[2] = {2, 0x00100000};
    bus().SetCommandResult(G7_SET_FW_PARAMS, 0);
    EXPECT_EQ(G7Iwarp_SetFwParams(nic(), 2, ids, values), 0);
    const g7::BusCommand c = bus().Commands().back();
    EXPECT_EQ(c.code, (ULONG)G7_SET_FW_PARAMS);
    EXPECT_EQ(c.U32(0x08), 2u);
    EXPECT_EQ(c.Ptr(0x30), ids);
    EXPECT_EQ(c.Ptr(0x38), values);

    // The adapter's FIFO is empty; its threshold fills the bits above the level.
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(nic()->Common.RegisterWindow + 0x10A4)),
              0x3FFC0000u);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(nic()->Common.RegisterWindow + 0x1118), 0xFFFFF456);
    EXPECT_EQ(tarnet_db_fifo_level(&nic()->Common, 1), 0u);
    EXPECT_EQ(tarnet_db_fifo_level(&nic()->Common, 0), 0x00000056u);

    PVOID va = nullptr;
    PHYSICAL_ADDRESS bus = {};
    tarnet_dma_mem* d = nullptr;
    ASSERT_EQ(tarnet_alloc_dma_mem(nic(), 4096, &va, &bus, &d), STATUS_SUCCESS);
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(d->Address, va);
    EXPECT_EQ(d->BusAddress.QuadPart, bus.QuadPart);
    EXPECT_EQ(d->Size, 4096u);
    EXPECT_TRUE(d->CacheEnabled);
    EXPECT_EQ(static_cast<const UCHAR*>(va)[4095], 0);
    tarnet_free_dma_mem(nic(), d);
    // The descriptor that cannot be had: nothing is left and the outputs are clear.
    g7::InjectFault(machine(), "pool:dmah");
    EXPECT_EQ(tarnet_alloc_dma_mem(nic(), 4096, &va, &bus, &d), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(va, nullptr);
    EXPECT_EQ(d, nullptr);
}

}  // namespace
