// ib_gen_pool: first-fit chunk allocation, its failure reports, and address 0.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/trace.h"
#include "rdma/gen_pool.h"

namespace {

// Drives ib_gen_pool through creation, allocation and free, and compares its addresses and its
// free_chunks counter with what a first-fit search must give. One test runs the pool in lockstep
// with a simple model; the others use short sequences whose answers can be worked out by hand.
// pool_ holds a test's pool so that TearDown can destroy it before the machine shuts down, and
// whatever Shutdown then reports becomes a test failure.
class RdmaGenPoolTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    // Declared after machine_, so it is built once the machine exists and goes away before it.
    g7::MachineScope scope_{machine_};
    ib_gen_pool* pool_ = nullptr;

    void TearDown() override
    {
        // pool_ is still null here in the tests that keep their pools local or get none.
        ib_gen_pool_destroy(pool_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
};

// A plain first-fit model over a vector of chunk flags.
struct FirstFitModel {
    ULONG base;
    int order;
    std::vector<bool> used;

    // Tries each start from the lowest chunk up and takes the first run that is long enough; 0
    // means size 0 or no such run.
    ULONG Alloc(ULONG size)
    {
        if (size == 0) return 0;
        // Rounds up to whole chunks: with order 5, 33 bytes give (33 + 31) >> 5 = 2.
        size_t chunks = ((size_t)size + (1u << order) - 1) >> order;
        for (size_t start = 0; start + chunks <= used.size(); start++) {
            size_t n = 0;
            while (n < chunks && !used[start + n]) n++;
            if (n == chunks) {
                for (size_t i = 0; i < chunks; i++) used[start + i] = true;
                return base + (ULONG)(start << order);
            }
        }
        return 0;
    }
    // Needs the size given to Alloc, since the number of chunks to clear is worked out from it
    // again.
    void Free(ULONG address, ULONG size)
    {
        size_t chunks = ((size_t)size + (1u << order) - 1) >> order;
        for (size_t i = 0; i < chunks; i++) used[((address - base) >> order) + i] = false;
    }
};

TEST_F(RdmaGenPoolTest, AgreesWithFirstFitUnderRandomAllocationsAndFrees)
{
    const ULONG base = 0x40000;
    const int order = 5;
    pool_ = ib_gen_pool_create(base, order, 4096 << order);
    ASSERT_NE(pool_, nullptr);
    FirstFitModel model{base, order, std::vector<bool>(4096)};
    struct Block {
        ULONG address, size;
    };
    std::vector<Block> live;
    std::mt19937 rng(7);
    for (int step = 0; step < 5000; step++) {
        // Two steps in three allocate, so the pool tends to fill up and failed allocations get
        // compared as well.
        if (live.empty() || rng() % 3 != 0) {
            // One draw in eight may reach 4000 bytes (125 chunks); the rest stay within 300 (10
            // chunks), which leaves holes of mixed lengths.
            ULONG size = 1 + rng() % (rng() % 8 == 0 ? 4000 : 300);
            ULONG expected = model.Alloc(size);
            ULONG got = ib_gen_pool_alloc(pool_, size);
            ASSERT_EQ(got, expected) << "step " << step << " size " << size;
            if (got != 0) live.push_back({got, size});
        } else {
            size_t i = rng() % live.size();
            ib_gen_pool_free(pool_, live[i].address, live[i].size);
            model.Free(live[i].address, live[i].size);
            live.erase(live.begin() + (long)i);
        }
        // Recounted from the flags after each step, so a wrong counter shows at the step that
        // caused it.
        size_t free_chunks = 0;
        for (bool u : model.used) free_chunks += !u;
        ASSERT_EQ(pool_->free_chunks, (LONG)free_chunks);
    }
}

TEST_F(RdmaGenPoolTest, SizeZeroAndFreedBlocksAnswerAsExpected)
{
    pool_ = ib_gen_pool_create(0x1000, 10, 8 * 1024);
    ASSERT_NE(pool_, nullptr);
    EXPECT_EQ(ib_gen_pool_alloc(pool_, 0), 0u);
    EXPECT_EQ(pool_->free_chunks, 8);
    ULONG a = ib_gen_pool_alloc(pool_, 1500);  // two chunks
    ULONG b = ib_gen_pool_alloc(pool_, 1);
    EXPECT_EQ(a, 0x1000u);
    EXPECT_EQ(b, 0x1800u);
    ib_gen_pool_free(pool_, a, 1500);
    // Chunks 3 to 7 are free too, but first fit must return to the lowest run.
    EXPECT_EQ(ib_gen_pool_alloc(pool_, 1500), a);
}

TEST_F(RdmaGenPoolTest, FailuresReturnZeroAndReportTheBitmap)
{
    pool_ = ib_gen_pool_create(0x1000, 10, 8 * 1024);
    ASSERT_NE(pool_, nullptr);
    ULONG chunk[8];
    for (ULONG& c : chunk) c = ib_gen_pool_alloc(pool_, 1024);
    // Free every other chunk: four free, none adjacent.
    for (int i = 0; i < 8; i += 2) ib_gen_pool_free(pool_, chunk[i], 1024);
    g7::ClearTrace(machine_);

    // Five chunks exceed the four free ones, so the total alone decides.
    EXPECT_EQ(ib_gen_pool_alloc(pool_, 5 * 1024), 0u);
    EXPECT_EQ(g7::TraceCount(machine_, "not enough memory freebits = 4 requested = 5free_chunks = 4 freerun = 1"), 1u);

    // Four are free, but the longest run is 1.
    EXPECT_EQ(ib_gen_pool_alloc(pool_, 2 * 1024), 0u);
    EXPECT_EQ(
        g7::TraceCount(machine_, "could not find contiguous memory chunks freebits = 4requested = 2 free_chunks = 4 freerun = 1"),
        1u);
    EXPECT_EQ(pool_->free_chunks, 4);
    EXPECT_EQ(ib_gen_pool_alloc(pool_, 1024), chunk[0]);
}

// Address 0 is every caller's "no memory": a pool never hands it out, whether its range
// starts there or wraps there.
TEST_F(RdmaGenPoolTest, AddressZeroIsNeverHandedOut)
{
    struct Case {
        ULONG base;
        int order;
        ULONG size;
        ULONG first;  // the first address handed out
        LONG usable;  // chunks that can be had
    };
    // In the second row 0xFFFFF000 + 4 * 1024 wraps to 0, which costs one chunk of eight. In the
    // third, chunk 3 starts at 0xFFFFFD00 and chunk 4 at 0x100, so 0 is stepped over.
    const Case cases[] = {
        {0, 5, 32 * 4, 32, 3},                   // the range starts at 0
        {0xFFFFF000, 10, 8 * 1024, 0xFFFFF000, 7},  // chunk 4 wraps to 0
        {0xFFFFF100, 10, 8 * 1024, 0xFFFFF100, 8},  // no chunk starts at 0
        {0x100, 5, 32 * 4, 0x100, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        ib_gen_pool* pool = ib_gen_pool_create(c.base, c.order, c.size);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->free_chunks, c.usable);
        EXPECT_EQ(ib_gen_pool_alloc(pool, 1), c.first);
        LONG handed_out = 1;
        for (ULONG a; (a = ib_gen_pool_alloc(pool, 1)) != 0; handed_out++) EXPECT_NE(a, 0u);
        EXPECT_EQ(handed_out, c.usable);
        // Giving back a range that covers address 0 does not make 0 allocatable.
        ib_gen_pool_free(pool, 0, 1);
        // The usable chunks are all still out, so a non-zero answer would mean the free released
        // something.
        EXPECT_EQ(ib_gen_pool_alloc(pool, 1), 0u);
        ib_gen_pool_destroy(pool);
    }
}

TEST_F(RdmaGenPoolTest, FreesOfMemoryNotInUseAreRefused)
{
    pool_ = ib_gen_pool_create(0x1000, 10, 4 * 1024);
    ASSERT_NE(pool_, nullptr);
    ULONG a = ib_gen_pool_alloc(pool_, 1024);
    g7::ClearTrace(machine_);
    ib_gen_pool_free(pool_, 0x1000 + 2 * 1024, 1024);  // never allocated
    ib_gen_pool_free(pool_, 0x1000 + 3 * 1024, 4096);  // runs past the end
    ib_gen_pool_free(pool_, 0x800, 1024);              // below the base
    EXPECT_EQ(g7::TraceCount(machine_, "is not in use in pool"), 3u);
    EXPECT_EQ(pool_->free_chunks, 3);
    ib_gen_pool_free(pool_, a, 1024);
    ib_gen_pool_free(pool_, a, 1024);  // twice
    // A second free that was counted would make this 5 in a pool of 4.
    EXPECT_EQ(pool_->free_chunks, 4);
    EXPECT_EQ(ib_gen_pool_alloc(pool_, 1024), a);
    EXPECT_NE(ib_gen_pool_alloc(pool_, 1024), a);
}

TEST_F(RdmaGenPoolTest, CreationFailsCleanlyWithoutMemory)
{
    for (const char* point : {"pool:gen1", "pool:gen2"}) {
        // Whichever allocation fails, a block left from the other would show up at Shutdown.
        g7::InjectFault(machine_, point);
        EXPECT_EQ(ib_gen_pool_create(0x1000, 5, 1024), nullptr) << point;
        g7::ClearFaults(machine_);
    }
}

}  // namespace
