// cl_qcpool / cl_cpool: settings, growth to the maximum, component layout, callbacks.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "rdma/cl_pool.h"
#include "rdma/mem.h"

namespace {

// Checks the free-list pools on a simulated machine: which settings are accepted, how far a pool
// grows, how an object's components are laid out, and which callbacks run on success, failure and
// destroy. A cl_cpool embeds a cl_qcpool, so its tests read state and counts through pool.qcpool.
// The callbacks get a recorder, Built or CpoolSeen, through the context pointer, and the tests
// compare the recorded pointers with the free list and the destroy order. TearDown shuts the
// machine down and turns each fault it reports into a test failure.
class RdmaClPoolTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};

    void TearDown() override
    {
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
};

TEST_F(RdmaClPoolTest, SettingsAndGrowthGiveTheirStatus)
{
    struct Case {
        SIZE_T min, max, grow;
        cl_status_t status;
        ULONG64 free_count;
    };
    const Case cases[] = {
        {10, 5, 1, CL_INVALID_SETTING, 0},  // maximum below minimum
        {0, 0, 5, CL_SUCCESS, 0},
        {3, 0, 5, CL_SUCCESS, 3},
        {5, 5, 5, CL_SUCCESS, 5},
        {4, 6, 2, CL_SUCCESS, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << "/" << c.max);
        cl_cpool pool;
        cl_cpool_construct(&pool);
        ASSERT_EQ(cl_cpool_init(&pool, c.min, c.max, c.grow, 24, nullptr, nullptr, nullptr), c.status);
        // A refused init leaves nothing to destroy, so the case ends here without reaching
        // cl_qcpool_destroy.
        if (c.status != CL_SUCCESS) {
            EXPECT_EQ(pool.qcpool.state, CL_UNINITIALIZED);
            continue;
        }
        EXPECT_EQ(pool.qcpool.state, CL_INITIALIZED);
        EXPECT_EQ(pool.qcpool.free_list.count, c.free_count);
        // A maximum of 0 means no limit and is stored as MAXULONG64, while {4, 6, 2} keeps its 6.
        EXPECT_EQ(pool.qcpool.max_objects, c.max != 0 ? c.max : MAXULONG64);
        EXPECT_EQ(pool.qcpool.grow_size, c.grow);
        // Asking for 100 more is cut down to the room left: {4, 6, 2} adds two objects and
        // succeeds, {5, 5, 5} has no room and fails. No object is taken out here, so the free
        // count equals the pool's size, and it ends at the maximum both ways.
        if (c.max != 0) {
            // Growth stops at the maximum; a grow at the maximum has no memory to give.
            EXPECT_EQ(cl_qcpool_grow(&pool.qcpool, 100), c.free_count < c.max ? CL_SUCCESS : CL_INSUFFICIENT_MEMORY);
            EXPECT_EQ(pool.qcpool.free_list.count, c.max);
            EXPECT_EQ(cl_qcpool_grow(&pool.qcpool, 1), CL_INSUFFICIENT_MEMORY);
        }
        cl_qcpool_destroy(&pool.qcpool);
        EXPECT_EQ(pool.qcpool.state, CL_UNINITIALIZED);
    }
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("Bafo")), 0u);
}

struct Built {
    // One entry per initialiser call, in build order, holding a copy of that object's component
    // pointers; the index is the object's number.
    std::vector<std::vector<PUCHAR>> components;
    int fail_at = -1;  // the initialiser fails for this object
    std::vector<cl_pool_item_t*> destroyed;
};

cl_status_t BuildObject(PVOID* components, ULONG count, PVOID context, cl_pool_item_t** item)
{
    auto* b = (Built*)context;
    b->components.emplace_back((PUCHAR*)components, (PUCHAR*)components + count);
    // The link lives in the second component.
    *item = (cl_pool_item_t*)components[1];
    // The object just recorded has index size() - 1, so with fail_at = 2 the third call fails. The
    // item is set before the failure is returned, which gives the pool something to pass to the
    // destroy callback. The cast keeps the comparison signed, so -1 matches no object.
    return (int)b->components.size() - 1 == b->fail_at ? CL_INSUFFICIENT_RESOURCES : CL_SUCCESS;
}

void DestroyObject(cl_pool_item_t* item, PVOID context) { ((Built*)context)->destroyed.push_back(item); }

TEST_F(RdmaClPoolTest, ComponentsLieBackToBackInEightByteSteps)
{
    // Each size is rounded up to a multiple of 8: 5 becomes 8, 20 becomes 24 and 8 stays, 40 bytes
    // for an object.
    const SIZE_T sizes[] = {5, 20, 8};
    Built built;
    cl_qcpool pool;
    ASSERT_EQ(cl_qcpool_init(&pool, 3, 0, 2, sizes, 3, BuildObject, DestroyObject, &built), CL_SUCCESS);
    ASSERT_EQ(built.components.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(built.components[i][1] - built.components[i][0], 8);
        EXPECT_EQ(built.components[i][2] - built.components[i][1], 24);
        if (i > 0) {
            // The three initial objects follow each other without a gap, although the grow size is
            // 2.
            EXPECT_EQ(built.components[i][0] - built.components[i - 1][0], 8 + 24 + 8);
        }
    }
    // Items go on the head of the free list: the last one built comes first.
    EXPECT_EQ(pool.free_list.list.Flink, (PLIST_ENTRY)built.components[2][1]);
    cl_qcpool_destroy(&pool);
    EXPECT_EQ(built.destroyed.size(), 3u);
    // A set, because the order in which the pool destroys its items does not matter here.
    std::set<PVOID> items(built.destroyed.begin(), built.destroyed.end());
    for (auto& c : built.components) EXPECT_EQ(items.count(c[1]), 1u);
}

TEST_F(RdmaClPoolTest, SeveralComponentsNeedAnInitialiser)
{
    const SIZE_T sizes[] = {8, 8};
    cl_qcpool pool;
    // With two components, nothing but an initialiser could say which of them holds the list link.
    EXPECT_EQ(cl_qcpool_init(&pool, 1, 0, 1, sizes, 2, nullptr, nullptr, nullptr), CL_INVALID_SETTING);
}

TEST_F(RdmaClPoolTest, AFailingInitialiserEndsTheGrowAfterItsItemIsDestroyed)
{
    const SIZE_T sizes[] = {16, 16};
    Built built;
    built.fail_at = 2;
    cl_qcpool pool;
    // Five objects are asked for: 0 and 1 are built, 2 fails, and 3 and 4 are not tried. The
    // failed init cleans up by itself, so the test calls no destroy.
    EXPECT_EQ(cl_qcpool_init(&pool, 5, 0, 1, sizes, 2, BuildObject, DestroyObject, &built), CL_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(built.components.size(), 3u);
    // The failed object's item first, then the two finished objects when the pool is
    // destroyed.
    ASSERT_EQ(built.destroyed.size(), 3u);
    EXPECT_EQ((PVOID)built.destroyed[0], (PVOID)built.components[2][1]);
    EXPECT_EQ(pool.state, CL_UNINITIALIZED);
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("Bafo")), 0u);
}

struct CpoolSeen {
    std::vector<PVOID> objects;
    std::vector<PVOID> contexts;
};

cl_status_t InitCpoolObject(PVOID object, PVOID context, cl_pool_item_t** item)
{
    auto* s = (CpoolSeen*)context;
    s->objects.push_back(object);
    s->contexts.push_back(context);
    EXPECT_EQ((PVOID)*item, object);  // the object is its own item unless the initialiser says otherwise
    return CL_SUCCESS;
}

TEST_F(RdmaClPoolTest, CpoolPassesTheObjectAndItsOwnContext)
{
    CpoolSeen seen;
    cl_cpool pool;
    cl_cpool_construct(&pool);
    ASSERT_EQ(cl_cpool_init(&pool, 4, 0, 4, 48, InitCpoolObject, nullptr, &seen), CL_SUCCESS);
    ASSERT_EQ(seen.objects.size(), 4u);
    for (PVOID c : seen.contexts) EXPECT_EQ(c, &seen);
    // Without an initialiser the item is the object itself.
    std::set<PVOID> objects(seen.objects.begin(), seen.objects.end());
    // Comparing links with object addresses relies on the item lying at the start of the object
    // and the link at the start of the item.
    for (PLIST_ENTRY e = pool.qcpool.free_list.list.Flink; e != &pool.qcpool.free_list.list; e = e->Flink)
        EXPECT_EQ(objects.count(e), 1u);
    // Users return objects at the tail and count them.
    auto* taken = (cl_pool_item_t*)RemoveHeadList(&pool.qcpool.free_list.list);
    // RemoveHeadList changes the links alone, so whoever takes an object adjusts the count by
    // hand: 4, 3, then 4 again.
    pool.qcpool.free_list.count--;
    InsertTailList(&pool.qcpool.free_list.list, &taken->list_item);
    pool.qcpool.free_list.count++;
    cl_qcpool_destroy(&pool.qcpool);
}

TEST_F(RdmaClPoolTest, NoMemoryGivesInsufficientMemory)
{
    // With skip 0 the first allocation fails. With skip 1 the first succeeds and the second fails,
    // so init must give back what it already holds.
    for (uint64_t skip : {0, 1}) {
        g7::InjectFault(machine_, "pool:Bafo", {.skip = skip});
        cl_cpool pool;
        cl_cpool_construct(&pool);
        EXPECT_EQ(cl_cpool_init(&pool, 2, 0, 2, 32, nullptr, nullptr, nullptr), CL_INSUFFICIENT_MEMORY) << skip;
        // Cleared in each round so that the next one meets just its own fault.
        g7::ClearFaults(machine_);
    }
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("Bafo")), 0u);
}

TEST_F(RdmaClPoolTest, ComponentLibraryAllocationsUseTheirPools)
{
    auto* z = (PUCHAR)cl_zalloc(64);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 64; i++) ASSERT_EQ(z[i], 0);
    PVOID paged = cl_malloc(32, TRUE);
    PVOID nonpaged = cl_malloc(32, FALSE);
    EXPECT_NE(paged, nullptr);
    EXPECT_NE(nonpaged, nullptr);
    // The zeroed, the paged and the nonpaged block are counted under the same tag.
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("Bafo")), 3u);
    cl_free(z);
    cl_free(paged);
    cl_free(nonpaged);
    cl_free(nullptr);
}

}  // namespace
