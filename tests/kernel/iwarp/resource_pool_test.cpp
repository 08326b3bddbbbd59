// The shared id tables, the QP/CQ id caches and the adapter-memory pools of a slot.
#include <gtest/gtest.h>

#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/resource_pool.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

// These tests drive the id and adapter-memory allocators of one slot against a simulated machine,
// checking returned values, counters, bitmaps and leftover pool memory. The fixture joins a device
// to a shared slot, and both must be prepared before the tables or pools are opened. Ids flow from
// the slot's table into a per-user cache a block at a time and return when the cache is released,
// so caches must be released while the tables still exist. Injected allocation failures check that
// a half-made set-up is undone and can be tried again.
constexpr ULONG kPblStart = 0x100000;
constexpr ULONG kPblOffset = 0x400;
constexpr ULONG kPblSize = 0x8000;
constexpr ULONG kRqtStart = 0x200000;
constexpr ULONG kRqtSize = 0x10000;

// Walks from the first link until it is back at the head, so ids come out in list order. An empty
// list's first link is the head itself, which gives an empty vector.
std::vector<ULONG> Cached(const LIST_ENTRY* list)
{
    std::vector<ULONG> ids;
    for (PLIST_ENTRY e = list->Flink; e != list; e = e->Flink) ids.push_back(CONTAINING_RECORD(e, xriw_qid_entry, entry)->qid);
    return ids;
}

std::vector<ULONG> Bitmap(const id_table& t)
{
    // Copies the words, so a later comparison sees the table as it was. The word count rounds up:
    // 64 ids need 2 words, and 8 ids still need 1.
    return std::vector<ULONG>(t.table, t.table + (t.count + 31) / 32);
}

class IwarpResourcePoolTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    // Declared after machine_, so the scope is built after the machine and destroyed before it.
    g7::MachineScope scope_{machine_};
    xriw_shared_resources slot_{};
    tarnet_resource_ranges ranges_{};
    xriw_rdev rdev_{};
    std::vector<xriw_id_cache*> caches_;

    void SetUp() override
    {
        mutex_init(&slot_.stats.lock);
        // The range is longer than the pool by the offset, so a pool that starts kPblOffset into
        // it still has kPblSize bytes up to the range's end.
        ranges_.pbl = {kPblStart, kPblSize + kPblOffset};
        ranges_.rqt = {kRqtStart, kRqtSize};
        Prepare(rdev_);
        caches_.push_back(&rdev_.resource_cache);
    }
    void Prepare(xriw_rdev& rdev)
    {
        rdev.slot = &slot_;
        // Ids that differ only in their low two bits share a doorbell block, so blocks hold four
        // ids: 64 to 67, 68 to 71 and so on.
        rdev.qpmask = 3;
        rdev.stats = &slot_.stats;
        rdev.lli.vres = &ranges_;
        rdev.lli.pbl_offset = kPblOffset;
        rdev.lli.pbl_size = kPblSize;
        xriw_init_dev_ucontext(&rdev, &rdev.resource_cache);
    }
    void TearDown() override
    {
        // Releasing a cache gives its blocks back to the id table, so it comes before the tables
        // are freed and is skipped when a test never opened them. The machine is shut down last,
        // so whatever is still held by then is reported as a failure.
        if (slot_.tables_ready)
            for (xriw_id_cache* c : caches_) xriw_release_dev_ucontext(&rdev_, c);
        xriw_slot_pools_free(&slot_);
        xriw_slot_tables_free(&slot_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    void OpenTables(ULONG qpid_start, ULONG qpid_count, ULONG pd_count = 65536)
    {
        // A failed ASSERT here leaves only this helper; the calling test goes on to its next line.
        ASSERT_EQ(xriw_slot_tables_init(&slot_, qpid_start, qpid_count, rdev_.qpmask, 256, pd_count), 0);
    }
    xriw_id_cache* NewCache()
    {
        auto* c = new xriw_id_cache;
        xriw_init_dev_ucontext(&rdev_, c);
        // Registered so that TearDown releases its blocks; the memory itself stays until the
        // fixture's destructor, because TearDown still walks it.
        caches_.push_back(c);
        return c;
    }
    ~IwarpResourcePoolTest() override
    {
        for (xriw_id_cache* c : caches_)
            if (c != &rdev_.resource_cache) delete c;
    }
};

TEST_F(IwarpResourcePoolTest, AQpIdBringsItsWholeDoorbellBlockIntoTheCache)
{
    OpenTables(64, 64);
    xriw_id_cache* cache = &rdev_.resource_cache;
    std::vector<ULONG> table_before = Bitmap(slot_.qid_table);

    // The first id of block 64 to 67 is returned and the other three are cached as QP ids. All
    // four are cached as CQ ids, since the two kinds are numbered apart but share the block.
    EXPECT_EQ(xriw_get_qpid(&rdev_, cache), 64u);
    EXPECT_EQ(Cached(&cache->qpids), (std::vector<ULONG>{65, 66, 67}));
    EXPECT_EQ(Cached(&cache->cqids), (std::vector<ULONG>{64, 65, 66, 67}));
    // The counter moves by the whole block, four ids, although only one was asked for.
    EXPECT_EQ(slot_.stats.qid.cur, 4u);
    EXPECT_EQ(slot_.stats.qid.max, 4u);
    std::vector<ULONG> table_after_block = Bitmap(slot_.qid_table);
    EXPECT_NE(table_after_block, table_before);

    for (ULONG expected : {65u, 66u, 67u}) EXPECT_EQ(xriw_get_qpid(&rdev_, cache), expected);
    EXPECT_EQ(Bitmap(slot_.qid_table), table_after_block) << "cached ids do not touch the table";
    EXPECT_EQ(slot_.stats.qid.cur, 4u);

    // The cached QP ids are used up, so this request takes the next block, 68 to 71, and the
    // counter goes from 4 to 8.
    EXPECT_EQ(xriw_get_qpid(&rdev_, cache), 68u);
    EXPECT_EQ(Cached(&cache->qpids), (std::vector<ULONG>{69, 70, 71}));
    EXPECT_EQ(slot_.stats.qid.cur, 8u);
}

TEST_F(IwarpResourcePoolTest, ACqIdIsTheMirrorImage)
{
    OpenTables(64, 64);
    xriw_id_cache* cache = &rdev_.resource_cache;
    EXPECT_EQ(xriw_get_cqid(&rdev_, cache), 64u);
    EXPECT_EQ(Cached(&cache->cqids), (std::vector<ULONG>{65, 66, 67}));
    EXPECT_EQ(Cached(&cache->qpids), (std::vector<ULONG>{64, 65, 66, 67}));
    // QP and CQ ids of one doorbell page stay together.
    EXPECT_EQ(xriw_get_qpid(&rdev_, cache), 64u);
    // Both requests are served from the block that the first CQ request brought in: QP 64 was
    // cached whole, and CQ 65 follows the 64 already given.
    EXPECT_EQ(xriw_get_cqid(&rdev_, cache), 65u);
}

TEST_F(IwarpResourcePoolTest, AFullTableGivesZeroWithAnEmptyCache)
{
    OpenTables(64, 8);  // two doorbell blocks
    // A fresh cache for each call forces a trip to the table. The first takes 64 to 67 and the
    // second 68 to 71, which uses up both blocks; with one shared cache the second call would have
    // been served from block 64.
    EXPECT_EQ(xriw_get_qpid(&rdev_, NewCache()), 64u);
    EXPECT_EQ(xriw_get_cqid(&rdev_, NewCache()), 68u);
    xriw_id_cache* empty = NewCache();
    EXPECT_EQ(xriw_get_qpid(&rdev_, empty), 0u);
    EXPECT_EQ(xriw_get_cqid(&rdev_, empty), 0u);
    EXPECT_TRUE(IsListEmpty(&empty->qpids));
    EXPECT_TRUE(IsListEmpty(&empty->cqids));
    EXPECT_EQ(slot_.stats.qid.cur, 8u);
}

// 0 is the answer for "none": with QP ids starting at 0 the block of id 0 is never handed
// out, so no caller mistakes a real id for a failure.
TEST_F(IwarpResourcePoolTest, QpIdZeroIsNeverHandedOut)
{
    OpenTables(0, 16);
    std::vector<ULONG> leaders;
    // Sixteen ids make blocks 0, 4, 8 and 12. Block 0 is held back, so three requests succeed and
    // the fourth finds nothing.
    for (int i = 0; i < 3; i++) leaders.push_back(xriw_get_qpid(&rdev_, NewCache()));
    EXPECT_EQ(leaders, (std::vector<ULONG>{4, 8, 12}));
    EXPECT_EQ(xriw_get_qpid(&rdev_, NewCache()), 0u);
}

TEST_F(IwarpResourcePoolTest, ReleasingACacheReturnsEachBlockOnce)
{
    OpenTables(64, 64);
    std::vector<ULONG> initial = Bitmap(slot_.qid_table);
    xriw_id_cache* user = NewCache();
    // The user cache serves QP 64, CQ 64 and QP 65 from one block, while the device's own cache
    // takes block 68. Two blocks of four make the count of 8 below.
    ULONG qp = xriw_get_qpid(&rdev_, user);
    ULONG cq = xriw_get_cqid(&rdev_, user);
    ULONG qp2 = xriw_get_qpid(&rdev_, user);
    ULONG cq_other = xriw_get_cqid(&rdev_, &rdev_.resource_cache);
    EXPECT_EQ(slot_.stats.qid.cur, 8u);
    xriw_put_qpid(&rdev_, qp, user);
    xriw_put_cqid(&rdev_, cq, user);
    xriw_put_qpid(&rdev_, qp2, user);
    xriw_put_cqid(&rdev_, cq_other, &rdev_.resource_cache);
    xriw_release_dev_ucontext(&rdev_, user);
    xriw_release_dev_ucontext(&rdev_, &rdev_.resource_cache);
    // Id 64 went back both as a QP and as a CQ id, yet its block is returned and counted off once:
    // the bitmap matches the start and the count ends at 0, not below it. The maximum keeps its
    // peak of 8.
    EXPECT_EQ(Bitmap(slot_.qid_table), initial);
    EXPECT_EQ(slot_.stats.qid.cur, 0u);
    EXPECT_EQ(slot_.stats.qid.max, 8u);
    for (const char* tag : {"rs01", "rs02", "rs03", "rs04", "rs05", "rs06", "rs07", "rs08"})
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG(*(const char(*)[5])tag)), 0u) << tag;
}

TEST_F(IwarpResourcePoolTest, CachingStopsWhenAnEntryCannotBeHad)
{
    OpenTables(64, 64);
    std::vector<ULONG> initial = Bitmap(slot_.qid_table);
    // The first cache entry is allocated and the second fails. Id 64 is still returned, 65 is
    // cached, and caching ends before 66 and before any CQ id.
    g7::InjectFault(machine_, "pool:rs05", {.skip = 1});
    xriw_id_cache* user = NewCache();
    EXPECT_EQ(xriw_get_qpid(&rdev_, user), 64u);
    g7::ClearFaults(machine_);
    EXPECT_EQ(Cached(&user->qpids), (std::vector<ULONG>{65}));
    EXPECT_TRUE(IsListEmpty(&user->cqids));
    // The block still goes back whole once its first id is given back.
    xriw_put_qpid(&rdev_, 64, user);
    xriw_release_dev_ucontext(&rdev_, user);
    EXPECT_EQ(Bitmap(slot_.qid_table), initial);
}

TEST_F(IwarpResourcePoolTest, SlotTablesAreMadeOnceAndUnwoundOnFailure)
{
    // A complete set-up holds three allocations, as checked further down, so skipping 0, 1 and 2
    // fails each in turn. Whatever was made before the failure must be gone again.
    for (uint64_t skip : {0, 1, 2}) {
        g7::InjectFault(machine_, "pool:id__", {.skip = skip});
        EXPECT_EQ(xriw_slot_tables_init(&slot_, 64, 64, 3, 256, 65536), -RDMA_ENOMEM) << skip;
        g7::ClearFaults(machine_);
        EXPECT_EQ(slot_.tables_ready, 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine_, 0x5F5F6469), 0u) << skip;
    }
    OpenTables(64, 64);
    EXPECT_EQ(slot_.tables_ready, 1u);
    // A second call with other sizes succeeds without effect: the base stays 64 and there are
    // still three allocations.
    EXPECT_EQ(xriw_slot_tables_init(&slot_, 0, 8, 0, 8, 8), 0);
    EXPECT_EQ(g7::PoolLiveCount(machine_, 0x5F5F6469), 3u);
    EXPECT_EQ(slot_.qid_table.base, 64);

    // Tags: id 0 reserved, random start. PD ids: id 0 reserved.
    ULONG stag = xriw_alloc_resource_id(&rdev_, &slot_.tpt_table);
    EXPECT_GE(stag, 1u);
    EXPECT_LT(stag, 256u);
    EXPECT_EQ(xriw_alloc_resource_id(&rdev_, &slot_.pdid_table), 1u);
    xriw_put_resource(&rdev_, &slot_.pdid_table, 1);
    // Id 1 is free again, but the search goes on from the last id handed out, so 2 comes next.
    EXPECT_EQ(xriw_alloc_resource_id(&rdev_, &slot_.pdid_table), 2u);
}

TEST_F(IwarpResourcePoolTest, AFullResourceTableAnswersZero)
{
    // Four ids with 0 reserved leave 1, 2 and 3.
    OpenTables(64, 64, 4);
    for (ULONG expected : {1u, 2u, 3u}) EXPECT_EQ(xriw_alloc_resource_id(&rdev_, &slot_.pdid_table), expected);
    EXPECT_EQ(xriw_alloc_resource_id(&rdev_, &slot_.pdid_table), 0u);
}

TEST_F(IwarpResourcePoolTest, PoolsAreMadeOnceAndLentToTheOtherFunctionsOfTheChip)
{
    ASSERT_EQ(xriw_slot_pools_init(&slot_, &rdev_), 0);
    EXPECT_EQ(slot_.pools_ready, 1u);
    EXPECT_EQ(rdev_.pbl_pool, slot_.pbl_pool);
    EXPECT_EQ(rdev_.pbl_pool->base, kPblStart + kPblOffset);
    // One bit stands for 32 bytes of PBL memory, 0x8000 >> 5 = 1024 bits. For RQT memory it is
    // 1024 bytes, 0x10000 >> 10 = 64 bits.
    EXPECT_EQ(rdev_.pbl_pool->bitmap.SizeOfBitMap, kPblSize >> 5);
    EXPECT_EQ(rdev_.rqt_pool->base, kRqtStart);
    EXPECT_EQ(rdev_.rqt_pool->bitmap.SizeOfBitMap, kRqtSize >> 10);
    EXPECT_EQ(rdev_.ocqp_pool, nullptr);

    xriw_rdev second{};
    Prepare(second);
    ASSERT_EQ(xriw_slot_pools_init(&slot_, &second), 0);
    EXPECT_EQ(second.pbl_pool, rdev_.pbl_pool);
    EXPECT_EQ(second.rqt_pool, rdev_.rqt_pool);
    // The second device borrowed the slot's two pools; no further pool was made for it.
    EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("gen1")), 2u);
}

TEST_F(IwarpResourcePoolTest, APoolThatCannotBeMadeLeavesNone)
{
    for (uint64_t skip : {0, 1, 2, 3}) {
        // Even steps fail a gen1 allocation and odd steps a gen2 one; skip / 2 picks the first or
        // the second of that tag. Steps 2 and 3 therefore fail after one pool is complete, which
        // must be torn down as well.
        g7::InjectFault(machine_, skip % 2 == 0 ? "pool:gen1" : "pool:gen2", {.skip = skip / 2});
        EXPECT_EQ(xriw_slot_pools_init(&slot_, &rdev_), -RDMA_ENOMEM) << skip;
        g7::ClearFaults(machine_);
        EXPECT_EQ(slot_.pools_ready, 0u);
        EXPECT_EQ(slot_.pbl_pool, nullptr);
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("gen1")), 0u) << skip;
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("gen2")), 0u) << skip;
    }
}

// Each allocation is counted as its size plus a fixed amount with that amount's bit then
// cleared (PBL 16, RQT 512 on entries x 64, on-chip 2048): not a rounding, but the same
// on the way back.
TEST_F(IwarpResourcePoolTest, PblAllocationsAreCountedAndGivenBack)
{
    ASSERT_EQ(xriw_slot_pools_init(&slot_, &rdev_), 0);
    struct Case {
        ULONG size;
        ULONG64 counted;
    };
    // Worked out as (size + 16) & ~16: 16 becomes 32, while 33 becomes 49 and then 33 again once
    // the bit is cleared. The five add up to 230.
    const Case cases[] = {{1, 1}, {16, 32}, {33, 33}, {64, 64}, {100, 100}};
    std::vector<ULONG> addrs;
    ULONG64 total = 0;
    for (const Case& c : cases) {
        ULONG a = xriw_pblpool_alloc(&rdev_, c.size);
        ASSERT_NE(a, 0u) << c.size;
        addrs.push_back(a);
        total += c.counted;
        EXPECT_EQ(slot_.stats.pbl.cur, total) << c.size;
    }
    EXPECT_EQ(addrs[0], kPblStart + kPblOffset);
    EXPECT_EQ(slot_.stats.pbl.max, total);
    // A free the pool refuses (a range not in use, a second free) refunds nothing.
    xriw_pblpool_free(&rdev_, addrs[0] + 0x10000, 64);
    EXPECT_EQ(slot_.stats.pbl.cur, total);
    for (size_t i = 0; i < addrs.size(); i++) xriw_pblpool_free(&rdev_, addrs[i], cases[i].size);
    EXPECT_EQ(slot_.stats.pbl.cur, 0u);
    xriw_pblpool_free(&rdev_, addrs[1], cases[1].size);
    EXPECT_EQ(slot_.stats.pbl.cur, 0u) << "a second free drove the figure below zero";
    EXPECT_EQ(slot_.stats.pbl.max, total);
    EXPECT_EQ(xriw_pblpool_alloc(&rdev_, kPblSize + 1), 0u);
    EXPECT_EQ(slot_.stats.pbl.fail, 1u);
}

TEST_F(IwarpResourcePoolTest, RqtAllocationsOfNothingOrTooMuchFailAndAreCounted)
{
    ASSERT_EQ(xriw_slot_pools_init(&slot_, &rdev_), 0);
    g7::ClearTrace(machine_);
    EXPECT_EQ(xriw_rqtpool_alloc(&rdev_, 0), 0u);
    EXPECT_EQ(slot_.stats.rqt.fail, 1u);
    EXPECT_EQ(g7::TraceCount(machine_, "xriw_rqtpool_alloc: Out of RQT memory"), 1u);

    ULONG a = xriw_rqtpool_alloc(&rdev_, 4);
    EXPECT_EQ(a, kRqtStart);
    EXPECT_EQ(slot_.stats.rqt.cur, 256u);
    ULONG b = xriw_rqtpool_alloc(&rdev_, 16);
    // Four entries are 256 bytes but occupy a whole 1024-byte unit, so the next allocation starts
    // 1024 further on. The counter follows the bytes asked for, not the units taken.
    EXPECT_EQ(b, kRqtStart + 1024);
    EXPECT_EQ(slot_.stats.rqt.cur, 256u + 1024u);
    // 1024 entries of 64 bytes are the entire pool, which cannot fit while two units are in use.
    EXPECT_EQ(xriw_rqtpool_alloc(&rdev_, kRqtSize / 64), 0u);
    EXPECT_EQ(slot_.stats.rqt.fail, 2u);
    // A count whose byte size wraps past 32 bits (4 GiB + 64 bytes) must not be served
    // with the 64 bytes left over.
    EXPECT_EQ(xriw_rqtpool_alloc(&rdev_, 0x4000001), 0u);
    EXPECT_EQ(slot_.stats.rqt.fail, 3u);
    xriw_rqtpool_free(&rdev_, kRqtStart + 2048, 0x4000001);  // never handed out: no change
    EXPECT_EQ(slot_.stats.rqt.cur, 256u + 1024u);
    xriw_rqtpool_free(&rdev_, a, 4);
    xriw_rqtpool_free(&rdev_, b, 16);
    EXPECT_EQ(slot_.stats.rqt.cur, 0u);
}

TEST_F(IwarpResourcePoolTest, WithoutAnOnChipPoolAllocationsAnswerZero)
{
    EXPECT_EQ(xriw_ocqp_pool_alloc(&rdev_, 4096), 0u);
    xriw_ocqp_pool_free(&rdev_, 0x1000, 4096);
    EXPECT_EQ(slot_.stats.ocqp.cur, 0u);

    // Created by the test and held only by the device, not the slot, so the test destroys it
    // itself. It has 16 units of 4096 bytes.
    rdev_.ocqp_pool = ib_gen_pool_create(0x800000, 12, 16 * 4096);
    ASSERT_NE(rdev_.ocqp_pool, nullptr);
    ULONG a = xriw_ocqp_pool_alloc(&rdev_, 4096);
    EXPECT_EQ(a, 0x800000u);
    EXPECT_EQ(slot_.stats.ocqp.cur, (4096u + 2048u) & ~2048u);
    xriw_ocqp_pool_free(&rdev_, a, 4096);
    EXPECT_EQ(slot_.stats.ocqp.cur, 0u);
    ib_gen_pool_destroy(rdev_.ocqp_pool);
}

}  // namespace
