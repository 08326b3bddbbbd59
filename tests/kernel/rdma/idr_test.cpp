// idr: lowest free id at or above a start, across levels, against a reference model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "rdma/err.h"
#include "rdma/idr.h"
#include "rdma/mem.h"

namespace {

// Checks that idr gives out the lowest free id at or above a start, finds and removes ids, and
// walks them in order. Insert plays a caller that stocks spare layers before each attempt, while
// some tests call idr_get_new_above directly to see its errors. The expected level counts follow
// from 32 slots per layer. A long random run compares the map with a std::map, and TearDown
// empties the map before the machine's shutdown looks for leftovers.
constexpr ULONG kCallerTag = RDMA_TAG("tst1");

// A distinct, non-null value for each id, so that id 0 can be told from "not found": Ptr(0) is
// 0x10000 and Ptr(5) is 0x10028. Nothing dereferences it.
PVOID Ptr(int id) { return (PVOID)(ULONG_PTR)(0x10000 + (ULONG_PTR)id * 8); }

class RdmaIdrTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    idr map_;

    void SetUp() override { idr_init(&map_); }

    void TearDown() override
    {
        // The order matters: idr_remove_all puts inner layers on the spare list, and idr_destroy
        // then releases the spares.
        idr_remove_all(&map_);
        idr_destroy(&map_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // The caller's side of the contract: top up spare layers and retry on -EAGAIN.
    int Insert(PVOID ptr, int start, int* id)
    {
        int rc;
        do {
            // Without this exit the loop could go round for ever on -EAGAIN when no memory is left
            // for spares.
            if (!idr_pre_get(&map_, kCallerTag)) return -RDMA_ENOMEM;
            rc = idr_get_new_above(&map_, ptr, start, id);
        } while (rc == -RDMA_EAGAIN);
        return rc;
    }
};

TEST_F(RdmaIdrTest, EmptyMapFindsNothing)
{
    EXPECT_EQ(idr_find(&map_, 0), nullptr);
    EXPECT_EQ(idr_find(&map_, -1), nullptr);
    int calls = 0;
    // The comma expression counts the call and returns 0, which lets the walk go on.
    EXPECT_EQ(idr_for_each(&map_, [](int, PVOID, PVOID c) { return ++*(int*)c, 0; }, &calls), 0);
    EXPECT_EQ(calls, 0);
}

TEST_F(RdmaIdrTest, FirstInsertionBuildsTheLevelsItsIdNeeds)
{
    struct Case {
        int start;
        LONG levels;
    };
    // Each level adds five bits of id: one level ends at 31, two at 1023, three at 32767. The
    // largest id has 31 bits, which takes seven levels.
    const Case cases[] = {
        {0, 1}, {31, 1}, {32, 2}, {1000, 2}, {1023, 2}, {1024, 3}, {32767, 3}, {32768, 4}, {0x7FFFFFFF, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // Each case starts from an empty map, because the level count under test is the one the
        // first insertion builds.
        idr_init(&map_);
        int id = -1;
        ASSERT_EQ(idr_get_new_above(&map_, Ptr(c.start), c.start, &id), 0);
        EXPECT_EQ(id, c.start);
        EXPECT_EQ(map_.layers, c.levels);
        EXPECT_EQ(idr_find(&map_, c.start), Ptr(c.start));
        if (c.start > 0) {
            EXPECT_EQ(idr_find(&map_, c.start - 1), nullptr);
        }
        idr_remove_all(&map_);
        idr_destroy(&map_);
    }
}

TEST_F(RdmaIdrTest, AFullLeafGrowsTheMapAndRemovedIdsComeBack)
{
    int id;
    for (int i = 0; i < 32; i++) {
        ASSERT_EQ(Insert(Ptr(i), 0, &id), 0);
        EXPECT_EQ(id, i);
    }
    EXPECT_EQ(map_.layers, 1);
    ASSERT_EQ(Insert(Ptr(32), 0, &id), 0);
    EXPECT_EQ(id, 32);
    EXPECT_EQ(map_.layers, 2);

    // Removing an id that is not in use changes nothing visible.
    idr_remove(&map_, 40);
    // 40 is an empty slot in the leaf that holds 32, while 5000 lies beyond 1023, the last id two
    // levels can hold.
    idr_remove(&map_, 5000);
    for (int i = 0; i <= 32; i++) EXPECT_EQ(idr_find(&map_, i), Ptr(i));

    idr_remove(&map_, 5);
    EXPECT_EQ(idr_find(&map_, 5), nullptr);
    // Both 5 and 33 are free now; the lower one must win.
    ASSERT_EQ(Insert(Ptr(5), 0, &id), 0);
    EXPECT_EQ(id, 5);
    ASSERT_EQ(Insert(Ptr(33), 0, &id), 0);
    EXPECT_EQ(id, 33);
}

TEST_F(RdmaIdrTest, InvalidStartsAndTheEndOfTheIdSpaceAreRefused)
{
    int id = -1;
    EXPECT_EQ(idr_get_new_above(&map_, Ptr(1), -1, &id), -RDMA_EINVAL);
    ASSERT_EQ(Insert(Ptr(1), 0x7FFFFFFF, &id), 0);
    EXPECT_EQ(id, 0x7FFFFFFF);
    // The only id at or above this start is taken, so the search must end with an error and not
    // wrap to a negative id.
    EXPECT_EQ(idr_get_new_above(&map_, Ptr(2), 0x7FFFFFFF, &id), -RDMA_ENOSPC);
    EXPECT_EQ(idr_find(&map_, 0x7FFFFFFF), Ptr(1));
}

TEST_F(RdmaIdrTest, MissingLayersAskForSparesAndCallerTaggedLayersAreUsed)
{
    int id;
    // Growing the map without memory: -ENOMEM.
    g7::InjectFault(machine_, "pool:idr1", {.count = 0});
    EXPECT_EQ(idr_get_new(&map_, Ptr(0), &id), -RDMA_ENOMEM);
    EXPECT_EQ(map_.layers, 0);

    // A spare layer from the caller lets the same insertion through.
    ASSERT_EQ(idr_pre_get(&map_, kCallerTag), 1);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kCallerTag), 1u);
    ASSERT_EQ(idr_get_new(&map_, Ptr(0), &id), 0);
    EXPECT_EQ(id, 0);

    // Two levels; id 1000 needs a leaf that does not exist yet: -EAGAIN, then success
    // once the caller has topped the spares up.
    ASSERT_EQ(idr_pre_get(&map_, kCallerTag), 1);
    ASSERT_EQ(idr_get_new_above(&map_, Ptr(40), 40, &id), 0);
    ASSERT_EQ(map_.layers, 2);
    EXPECT_EQ(idr_get_new_above(&map_, Ptr(1000), 1000, &id), -RDMA_EAGAIN);
    // The refused insertion must leave nothing behind that a look-up could find.
    EXPECT_EQ(idr_find(&map_, 1000), nullptr);
    ASSERT_EQ(idr_pre_get(&map_, kCallerTag), 1);
    ASSERT_EQ(idr_get_new_above(&map_, Ptr(1000), 1000, &id), 0);
    EXPECT_EQ(id, 1000);
    g7::ClearFaults(machine_);

    // Nothing at all to top up with.
    idr_destroy(&map_);
    // The destroy just above drops leftover spares, which could otherwise satisfy idr_pre_get
    // without an allocation.
    g7::InjectFault(machine_, "pool", {.count = 0});
    EXPECT_EQ(idr_pre_get(&map_, kCallerTag), 0);
    g7::ClearFaults(machine_);
}

TEST_F(RdmaIdrTest, ForEachVisitsInIdOrderAndStopsAtTheFirstNonZeroResult)
{
    int id;
    // Inserted out of order, so the sorted result comes from the walk itself. 70000 lies after the
    // stopping id and must not be seen.
    for (int start : {5000, 3, 40, 1, 70000}) ASSERT_EQ(Insert(Ptr(start), start, &id), 0);
    struct Seen {
        std::vector<int> ids;
        int stop_at;
    } seen{{}, 5000};
    auto record = [](int id, PVOID ptr, PVOID data) {
        auto* s = (Seen*)data;
        EXPECT_EQ(ptr, Ptr(id));
        s->ids.push_back(id);
        return id == s->stop_at ? 77 : 0;
    };
    EXPECT_EQ(idr_for_each(&map_, record, &seen), 77);
    EXPECT_EQ(seen.ids, (std::vector<int>{1, 3, 40, 5000}));
}

TEST_F(RdmaIdrTest, RemoveAllEmptiesTheMapAndKeepsInnerLayersAsSpares)
{
    int id;
    // One id for each depth from one to four levels, so layers of several heights are taken apart.
    for (int start : {0, 40, 2000, 40000}) ASSERT_EQ(Insert(Ptr(start), start, &id), 0);
    idr_remove_all(&map_);
    EXPECT_EQ(map_.layers, 0);
    EXPECT_EQ(map_.top, nullptr);
    EXPECT_EQ(idr_find(&map_, 40), nullptr);
    EXPECT_NE(map_.id_free, nullptr);
    ASSERT_EQ(Insert(Ptr(7), 7, &id), 0);
    EXPECT_EQ(id, 7);
}

// Random insertions (with starts spread over one to four levels), removals and look-ups,
// each checked against a std::map; the whole map is compared after every step of 500.
TEST_F(RdmaIdrTest, AgreesWithAReferenceMapUnderRandomOperations)
{
    std::mt19937 rng(20240611);
    std::map<int, PVOID> model;
    // Follows the run of consecutive keys from start: with 3, 4 and 6 in use, start 3 gives 5.
    auto lowest_free = [&](int start) {
        int candidate = start;
        for (auto it = model.lower_bound(start); it != model.end() && it->first == candidate; ++it) candidate++;
        return candidate;
    };
    // The ranges straddle the ids where a level is added: 32, 1024 and 32768. The last one, 32700
    // to 32899, crowds its ids around the step to four levels.
    auto random_start = [&]() {
        switch (rng() % 4) {
        case 0: return (int)(rng() % 40);
        case 1: return (int)(rng() % 1100);
        case 2: return (int)(rng() % 33000);
        default: return (int)(32700 + rng() % 200);
        }
    };
    auto compare_all = [&]() {
        std::vector<std::pair<int, PVOID>> walked;
        idr_for_each(
            &map_,
            [](int id, PVOID ptr, PVOID data) {
                ((std::vector<std::pair<int, PVOID>>*)data)->emplace_back(id, ptr);
                return 0;
            },
            &walked);
        ASSERT_EQ(walked, (std::vector<std::pair<int, PVOID>>(model.begin(), model.end())));
    };

    for (int step = 0; step < 20000; step++) {
        unsigned op = rng() % 10;
        if (op < 5) {
            int start = random_start();
            int expected = lowest_free(start);
            int id = -1;
            // The pointer is chosen from the expected id before the real one is known; the next
            // check makes sure the two agree.
            ASSERT_EQ(Insert(Ptr(expected), start, &id), 0) << "start " << start;
            ASSERT_EQ(id, expected) << "start " << start;
            model[id] = Ptr(id);
        } else if (op < 8) {
            int victim;
            // About one removal in four picks a random id instead of a used one, so removing
            // absent ids is covered too.
            if (!model.empty() && rng() % 4 != 0) {
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                victim = it->first;
            } else {
                victim = random_start();
            }
            idr_remove(&map_, victim);
            model.erase(victim);
        } else {
            int probe = random_start();
            auto it = model.find(probe);
            ASSERT_EQ(idr_find(&map_, probe), it == model.end() ? nullptr : it->second) << "id " << probe;
        }
        if (step % 500 == 0) compare_all();
    }
    compare_all();
    // Shows that the run really passed 32767, or the deeper levels would have gone untested.
    EXPECT_GE(map_.layers, 4);
}

}  // namespace
