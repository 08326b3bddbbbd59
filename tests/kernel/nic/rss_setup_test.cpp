// RSS programming at initialisation and power-up: the initial slot table, the VI's slot
// range and configuration, and the transmit map built from the slots.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nic/rss.h"
#include "sim_adapter_fixture.h"

namespace nictest {
namespace {

// Each test starts with a live VI on a simulated G9 bus child and an empty command log, so the
// command lists it compares hold just what the test itself triggered.
class RssSetupTest : public SimAdapterTest {
protected:
    void SetUp() override
    {
        SimAdapterTest::SetUp();
        Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
        ASSERT_EQ(G7Nic_InitializeVI(nic(), port()), STATUS_SUCCESS);
        bus().ClearCommands();
    }
    void TearDown() override
    {
        // A ViId of 0 means there is no VI to free. The VI goes before the base teardown, while
        // nic() and port() can still be used.
        if (port()->ViId != 0) G7Nic_FreeVI(nic(), port());
        SimAdapterTest::TearDown();
    }

    lld_port* port() { return &nic()->Common.LldPort; }

    // Ethernet receive queues with the given hardware ids.
    void SetEthQueues(const std::vector<ULONG>& ids)
    {
        nic()->QueueCounts.RxEth = (USHORT)ids.size();
        // Entries past the new count keep their old ids. After a four-queue case a three-queue
        // case still finds 209 in entry 3, so code that ignores RxEth shows up as a wrong id.
        for (size_t i = 0; i < ids.size(); i++) nic()->RespQue[i].Header.AbsQueueId = ids[i];
    }

    void SetKeySlotCount(ULONG count)
    {
        memcpy(nic()->Common.QueueParameters + VBD_QPARAM_RSS_KEY_SLOTS, &count, sizeof(count));
    }
};

TEST_F(RssSetupTest, QueueListCyclesOverTheEthernetQueues)
{
    struct Case {
        USHORT queues;
        USHORT rssSize;
        ULONG filled;
    };
    // With 3 queues the 64 slots do not divide evenly, so the cycle is cut short and slot 63 holds
    // ids[0], which is 200. With no queues the builder returns 0 and writes nothing, and the
    // modulo below is never reached.
    const Case cases[] = {{4, 64, 64}, {3, 64, 64}, {1, 8, 8}, {16, 128, 128}, {0, 64, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.queues << " queues, " << c.rssSize << " slots");
        std::vector<ULONG> ids;
        for (ULONG q = 0; q < c.queues; q++) ids.push_back(200 + 3 * q);
        SetEthQueues(ids);
        port()->RssSize = c.rssSize;
        // The ids used here stay at or below 245, so 0xBEEF can mark entries the builder left
        // alone.
        std::vector<USHORT> list(G7NIC_MAX_RSS_SLOTS, 0xBEEF);
        ASSERT_EQ(G7Nic_BuildRssQueueList(nic(), list.data()), c.filled);
        for (ULONG i = 0; i < c.filled; i++) ASSERT_EQ(list[i], ids[i % c.queues]) << "entry " << i;
        for (ULONG i = c.filled; i < G7NIC_MAX_RSS_SLOTS; i++) ASSERT_EQ(list[i], 0xBEEF) << "entry " << i;
    }
}

TEST_F(RssSetupTest, SetupProgramsTheSlotRangeThenTheConfiguration)
{
    struct Case {
        ULONG keySlot;
        ULONG keySlots;
        ULONG sentSlot;
    };
    // A key slot beyond the count is brought back into range: 19 with 16 slots is sent as 3. A
    // count of 0 sends the slot as given, even 0xFFFFFFFF.
    const Case cases[] = {{3, 16, 3}, {19, 16, 3}, {5, 0, 5}, {0xFFFFFFFF, 0, 0xFFFFFFFF}};
    const USHORT list[8] = {40, 41, 42, 43, 40, 41, 42, 43};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key slot " << c.keySlot << " of " << c.keySlots);
        SetKeySlotCount(c.keySlots);
        bus().ClearCommands();
        ASSERT_EQ(G7Nic_NicSetupRSS(nic(), port()->ViId, c.keySlot, 8, list, 4), NDIS_STATUS_SUCCESS);
        auto sent = bus().Commands();
        ASSERT_EQ(bus().CommandCodes(), (std::vector<ULONG>{G7_SET_RSS_TABLE, G7_CONFIG_RSS}));
        EXPECT_EQ(sent[0].U32(0x08), port()->ViId);
        EXPECT_EQ(sent[0].U32(0x0c), 0u);  // first slot
        EXPECT_EQ(sent[0].U32(0x10), 8u);  // slot count
        EXPECT_EQ(sent[0].U32(0x14), 4u);  // queue ids
        // This compares addresses: the command carries the caller's own list, so the list must
        // stay valid during the call.
        EXPECT_EQ(sent[0].Ptr(0x30), list);
        EXPECT_EQ(sent[1].U32(0x08), port()->ViId);
        EXPECT_EQ(sent[1].U32(0x0c), G7NIC_RSS_HASH_ALL);
        EXPECT_EQ(sent[1].U32(0x10), 40u);  // the table's first id is the default queue
        EXPECT_EQ(sent[1].U32(0x14), c.sentSlot);
    }
}

TEST_F(RssSetupTest, SetupFailures)
{
    struct Case {
        ULONG failing;
        std::vector<ULONG> sent;
        const char* line;
    };
    // A failed table command stops the sequence before the configuration. A failed configuration
    // comes after the table was sent, and no further command follows to undo it.
    const Case cases[] = {
        {G7_SET_RSS_TABLE, {G7_SET_RSS_TABLE}, "config rss range failed -22"},
        {G7_CONFIG_RSS, {G7_SET_RSS_TABLE, G7_CONFIG_RSS}, "config vi rss failed -22"},
    };
    const USHORT list[4] = {7, 8, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        bus().ClearCommands();
        bus().InjectCommandFailure(c.failing, -22);
        EXPECT_EQ(G7Nic_NicSetupRSS(nic(), port()->ViId, 0, 4, list, 2), NDIS_STATUS_FAILURE);
        EXPECT_EQ(bus().CommandCodes(), c.sent);
        EXPECT_EQ(Traced(c.line), 1u);
    }
    // The bus's own refusal of a range beyond the VI's slots is reported the same way.
    std::vector<USHORT> tooMany(G7NIC_MAX_RSS_SLOTS, 7);
    EXPECT_EQ(G7Nic_NicSetupRSS(nic(), port()->ViId, 0, port()->RssSize + 1, tooMany.data(), 1),
              NDIS_STATUS_FAILURE);
}

TEST_F(RssSetupTest, TransmitMapFollowsTheSlotsAndKeepsUnmatchedBytes)
{
    SetEthQueues({10, 11, 12, 11});  // a duplicate id maps to its first queue
    port()->RssSize = 8;
    // The 0xEE fill tells an untouched byte from one that was set to queue 0.
    memset(nic()->TxQueueMap, 0xEE, sizeof(nic()->TxQueueMap));
    // Slot 0 holds id 12, which is queue 2. Id 11 belongs to queues 1 and 3 and gives 1. Ids 99
    // and 13 belong to no queue, so bytes 2 and 4 keep their fill.
    const USHORT slots[8] = {12, 10, 99, 11, 13, 12, 10, 11};
    G7Nic_ComputeTxQueMap(nic(), port(), slots, 0xFFFFFFFF);
    const UCHAR expected[8] = {2, 0, 0xEE, 1, 0xEE, 2, 0, 1};
    EXPECT_EQ(memcmp(nic()->TxQueueMap, expected, sizeof(expected)), 0);
    for (ULONG s = 8; s < sizeof(nic()->TxQueueMap); s++) ASSERT_EQ(nic()->TxQueueMap[s], 0xEE) << s;
    EXPECT_EQ(nic()->TxQueueMapMask, 7u);
}

TEST_F(RssSetupTest, TransmitMapOfTheInitialListSendsEachHashToItsReceiveQueueIndex)
{
    SetEthQueues({64, 65, 66});
    port()->RssSize = 64;
    std::vector<USHORT> list(G7NIC_MAX_RSS_SLOTS);
    ASSERT_EQ(G7Nic_BuildRssQueueList(nic(), list.data()), 64u);
    G7Nic_ComputeTxQueMap(nic(), port(), list.data(), 0xFFFFFFFF);
    // The ids cancel out between the two calls: slot 4 gets id 65 from the builder, and the map
    // turns it back into index 1.
    for (ULONG s = 0; s < 64; s++) ASSERT_EQ(nic()->TxQueueMap[s], s % 3) << s;
    EXPECT_EQ(nic()->TxQueueMapMask, 63u);
}

TEST_F(RssSetupTest, TransmitMapMaskStaysInsideTheMap)
{
    // The selector indexes the 128-byte map with hash AND mask.
    SetEthQueues({1});
    const USHORT slots[G7NIC_MAX_RSS_SLOTS] = {};
    // Size minus one would wrap to 0xFFFFFFFF for a size of 0, and would give 255 for the 256
    // slots below. Both must end up under 128.
    port()->RssSize = 0;
    G7Nic_ComputeTxQueMap(nic(), port(), slots, 0xFFFFFFFF);
    EXPECT_LT(nic()->TxQueueMapMask, sizeof(nic()->TxQueueMap));
    port()->RssSize = 256;
    G7Nic_ComputeTxQueMap(nic(), port(), slots, 0xFFFFFFFF);
    EXPECT_EQ(nic()->TxQueueMapMask, 127u);
}

}  // namespace
}  // namespace nictest
