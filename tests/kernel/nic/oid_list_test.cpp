// The supported-OID table by registered NDIS version.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "nic/oid_list.h"

namespace {

// Pins the size, order and contents of the table G7Nic_GetSupportedOidList returns for an NDIS
// version. Each test reads it through ListFor, which copies the table into a vector, so the checks
// work on entries rather than bytes.
std::vector<NDIS_OID> ListFor(ULONG version)
{
    const NDIS_OID* table = nullptr;
    ULONG length = 0;
    G7Nic_GetSupportedOidList(version, &table, &length);
    EXPECT_NE(table, nullptr);
    EXPECT_EQ(length % sizeof(NDIS_OID), 0u);
    // The length comes back in bytes: 50 four-byte OIDs arrive as 200.
    return std::vector<NDIS_OID>(table, table + length / sizeof(NDIS_OID));
}

TEST(SupportedOidList, LengthByNdisVersion)
{
    const struct {
        ULONG version;
        size_t count;
    } cases[] = {{0x600, 50}, {0x610, 50}, {0x620, 57}, {0x630, 91}, {0x650, 91}, {0x685, 91}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(ListFor(c.version).size(), c.count);
    }
}

TEST(SupportedOidList, ShorterListsArePrefixesOfTheFullOne)
{
    const auto full = ListFor(0x685);
    for (ULONG version : {0x600u, 0x620u}) {
        const auto part = ListFor(version);
        // Compares only as many entries as the shorter list has, so the full list must be at least
        // as long.
        EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << version;
    }
}

TEST(SupportedOidList, EntriesAreDistinctAndInTheirGroups)
{
    const auto full = ListFor(0x685);
    // A set drops duplicates, so equal sizes mean no OID appears twice.
    EXPECT_EQ(std::set<NDIS_OID>(full.begin(), full.end()).size(), full.size());
    EXPECT_EQ(full[0], (NDIS_OID)OID_GEN_SUPPORTED_LIST);
    EXPECT_EQ(full[6], (NDIS_OID)OID_GEN_LINK_STATE);
    EXPECT_EQ(full[48], (NDIS_OID)OID_PNP_SET_POWER);
    EXPECT_EQ(full[49], (NDIS_OID)OID_PNP_QUERY_POWER);
    // Indexes 50 to 56 are the seven entries 0x620 adds to the first 50; 57 to 90 come with 0x630.
    EXPECT_EQ(full[50], (NDIS_OID)OID_RECEIVE_FILTER_ALLOCATE_QUEUE);
    EXPECT_EQ(full[56], (NDIS_OID)OID_RECEIVE_FILTER_MOVE_FILTER);
    EXPECT_EQ(full[57], (NDIS_OID)OID_TCP_RSC_STATISTICS);
    EXPECT_EQ(full[90], (NDIS_OID)OID_TIMESTAMP_GET_CROSSTIMESTAMP);
    // Served without being listed.
    for (NDIS_OID unlisted : {OID_GEN_RECEIVE_SCALE_PARAMETERS, OID_GEN_HD_SPLIT_PARAMETERS, OID_PD_OPEN_PROVIDER,
                              OID_PD_CLOSE_PROVIDER})
        EXPECT_EQ(std::count(full.begin(), full.end(), unlisted), 0) << std::hex << unlisted;
}

}  // namespace
