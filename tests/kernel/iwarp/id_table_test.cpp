// id_table: sequential and random allocation, exhaustion, and frees.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdlib.h>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/id_table.h"
#include "iwarp/tid_table.h"
#include "rdma/err.h"

namespace {

class IwarpIdTableTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    id_table table_{};

    void TearDown() override
    {
        // Runs even after tests that never set table_ up or whose init failed, so destroy has to
        // accept a zeroed table. It comes before Shutdown, while the machine still exists.
        id_table_destroy(&table_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
};

TEST_F(IwarpIdTableTest, WithoutTheRandomFlagIdsComeInOrderAfterTheReservedOnes)
{
    ASSERT_EQ(id_table_init(&table_, 100, 32, 1, 0), 0);
    EXPECT_EQ(g7::PoolLiveCount(machine_, 0x5F5F6469), 1u);
    // Base 100 with 32 ids spans 100 to 131; the one reserved id is 100, which leaves 31 to hand
    // out.
    for (LONG expected = 101; expected <= 131; expected++) ASSERT_EQ(id_table_alloc(&table_), expected);
    EXPECT_EQ(id_table_alloc(&table_), -1);
    // With the table full, 117 is the sole free id, so the next allocation must find it wherever
    // its search begins.
    id_table_free(&table_, 117);
    EXPECT_EQ(id_table_alloc(&table_), 117);
    EXPECT_EQ(id_table_alloc(&table_), -1);
}

TEST_F(IwarpIdTableTest, TheEmptyFlagReservesNothingAndTheSearchWraps)
{
    // The reserved count of 5 is overridden by the flag: the first id is 0, not 5.
    ASSERT_EQ(id_table_init(&table_, 0, 40, 5, ID_TABLE_F_EMPTY), 0);
    EXPECT_EQ(id_table_alloc(&table_), 0);
    EXPECT_EQ(id_table_alloc(&table_), 1);
    for (LONG id = 2; id < 40; id++) ASSERT_EQ(id_table_alloc(&table_), id);
    id_table_free(&table_, 3);
    // The search starts after the last id handed out and wraps to the start.
    EXPECT_EQ(id_table_alloc(&table_), 3);
}

TEST_F(IwarpIdTableTest, RandomStartAndStrideStayBelowSixteenAndIdsStayUnique)
{
    std::mt19937 rng(99);
    for (unsigned seed : {1u, 2u, 3u, 42u, 1234u}) {
        srand(seed);
        id_table t{};
        ASSERT_EQ(id_table_init(&t, 1000, 4096, 0, ID_TABLE_F_RANDOM), 0);
        // last is an offset into the table, not an id; the base of 1000 is added to get the id.
        LONG start = t.last;
        EXPECT_GE(start, 0);
        EXPECT_LT(start, 16);
        LONG first = id_table_alloc(&t);
        EXPECT_EQ(first, 1000 + start) << "the first search starts at the random start";
        std::set<LONG> live{first};
        for (int step = 0; step < 20000; step++) {
            // Capping at 4000 of 4096 ids means an allocation here can't run out, and an empty set
            // must allocate because there is nothing to free. Two allocations to one free on
            // average fill the table towards the cap.
            if (live.size() < 4000 && (live.empty() || rng() % 3 != 0)) {
                LONG before = t.last;
                LONG id = id_table_alloc(&t);
                ASSERT_NE(id, -1);
                ASSERT_TRUE(live.insert(id).second) << "id " << id << " handed out twice";
                // Either the position went back to 0, or it moved forward by at most 15.
                ASSERT_TRUE(t.last == 0 || (t.last >= before && t.last - before < 16));
            } else {
                auto it = live.begin();
                std::advance(it, rng() % live.size());
                id_table_free(&t, *it);
                live.erase(it);
            }
        }
        id_table_destroy(&t);
    }
}

TEST_F(IwarpIdTableTest, FreesOutsideTheTableAreRefused)
{
    ASSERT_EQ(id_table_init(&table_, 64, 32, 0, 0), 0);
    // Fills ids 64 to 95, so a wrongly accepted free would let the last allocation succeed.
    for (int i = 0; i < 32; i++) id_table_alloc(&table_);
    g7::ClearTrace(machine_);
    for (LONG id : {63, 96, -1, 0x7FFFFFFF}) id_table_free(&table_, id);
    EXPECT_EQ(g7::TraceCount(machine_, "is outside the table"), 4u);
    EXPECT_EQ(id_table_alloc(&table_), -1);
}

TEST_F(IwarpIdTableTest, FirstZeroBitOfABitmap)
{
    struct Case {
        ULONG words[3];
        ULONG bits;
        // Equals bits when no clear bit lies within the bitmap. For 35: 32 set bits in the first
        // word, then three in the second.
        ULONG first;
    };
    const Case cases[] = {
        {{0, 0, 0}, 96, 0},
        {{0xFFFFFFFF, 0x7, 0}, 96, 35},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 96, 96},
        {{0xFFFFFFFF, 0x0000FFFF, 0}, 40, 40},  // the clear bits lie beyond the bitmap's end
        {{0xFFFFFFFE, 0, 0}, 1, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(bitmap_first_zero(c.words, c.bits), c.first);
}

TEST_F(IwarpIdTableTest, CreationWithoutMemoryAnswersEnomem)
{
    g7::InjectFault(machine_, "pool:id__");
    EXPECT_EQ(id_table_init(&table_, 0, 128, 1, 0), -RDMA_ENOMEM);
    // TearDown still destroys this table, so a failed init must not leave a stale pointer.
    EXPECT_EQ(table_.table, nullptr);
}

}  // namespace
