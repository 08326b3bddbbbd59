// The handle hash table: bucket counts, the key hash, adding, finding and removing by
// object, key and parent, the walks, and the reference counts.
#include "uverbs/hhash.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "g7/machine.h"
#include "uverbs/ib_file.h"
#include "uverbs/kref.h"

namespace {

// Checks the handle hash table, and with it the reference count and timer helpers. The fixture
// makes a table of 11 buckets and uses the addresses of eight integers as objects; their contents
// play no part. Adding stores an object with a parent and perhaps a key, lookups go by object or
// key, and removal hands the parent back. TearDown frees the table before it leaves the machine's
// scope and collects the faults.
class HhashTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        table_ = hhash_create_table(7, hhash_key_hash);
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override
    {
        // FALSE because the objects are plain integers: TRUE would shut each one down as an
        // ib_file.
        hhash_destroy_table(table_, FALSE);
        scope_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    // Optional so that TearDown can end the scope before the machine shuts down.
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    hhash* table_ = nullptr;
    int objects_[8] = {};
};

TEST(HhashSizeTest, BucketCountsFollowThePrimeTable)
{
    struct Row {
        ULONG size;
        ULONG buckets;
    };
    // The count steps up with the size: 7 still gives 11 buckets and 8 gives 19. A size of 2^30
    // gives 0, no bucket count at all.
    const Row rows[] = {{0, 11},       {7, 11},           {8, 19},          {16000, 16427},
                        {32768, 65581}, {(1u << 30) - 1, 1073741909}, {1u << 30, 0}, {0x80000000u, 11}};
    for (const Row& r : rows) EXPECT_EQ(hhash_bucket_count(r.size), r.buckets) << r.size;
}

TEST(HhashSizeTest, TheKeyHashOfOneLandsInTheKnownBuckets)
{
    EXPECT_EQ(hhash_key_hash(1), -1246271849);
    // The hash is signed, so it is made unsigned before the modulo: -1246271849 becomes
    // 3048695447, which leaves 31500. A negative remainder could not index a bucket.
    EXPECT_EQ((ULONG)hhash_key_hash(1) % 65581, 31500u);
    EXPECT_EQ((ULONG)hhash_key_hash(1) % 16427, 8517u);
    EXPECT_EQ(hhash_key_hash(0), 0);
}

TEST_F(HhashTest, AnObjectIsAddedOnceAndRemovedOnce)
{
    EXPECT_EQ(table_->bucket_count, 11u);
    int parent = 0;
    hhash_entry* e = hhash_add_object(table_, &objects_[0], &parent);
    ASSERT_NE(e, nullptr);
    // A duplicate is refused with null and leaves the first entry and the count as they were.
    EXPECT_EQ(hhash_add_object(table_, &objects_[0], &parent), nullptr);
    EXPECT_EQ(table_->entry_count, 1u);
    EXPECT_EQ(hhash_find_object(table_, &objects_[0]), e);
    EXPECT_EQ(hhash_find_object(table_, &objects_[1]), nullptr);
    EXPECT_EQ(hhash_remove_object(table_, &objects_[1]), nullptr);
    EXPECT_EQ(table_->entry_count, 1u);
    EXPECT_EQ(hhash_remove_object(table_, &objects_[0]), &parent);
    EXPECT_EQ(hhash_remove_object(table_, &objects_[0]), nullptr);
    EXPECT_EQ(table_->entry_count, 0u);
}

TEST_F(HhashTest, KeysFindTheirObjectsAndParentsGoTogether)
{
    int a = 0, b = 0;
    // Even objects belong to a and odd ones to b, under keys 0x1000 to 0x6000.
    for (int i = 0; i < 6; i++)
        ASSERT_NE(hhash_add_object_by_key(table_, &objects_[i], i % 2 == 0 ? &a : &b, 0x1000ull * (i + 1)), nullptr);
    EXPECT_EQ(hhash_find_by_key(table_, 0x3000), &objects_[2]);
    EXPECT_EQ(hhash_find_by_key(table_, 0x7000), nullptr);

    // The callback captures nothing and gets no context argument, so it collects into a static,
    // which is cleared for repeated runs.
    static std::vector<PVOID> seen;
    seen.clear();
    // Takes out objects 0, 2 and 4 and leaves the three of b findable by key.
    hash_remove_parent_objects(table_, [](hhash_entry* e) { seen.push_back(e->object); }, &a);
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(table_->entry_count, 3u);
    EXPECT_EQ(hhash_find_by_key(table_, 0x1000), nullptr);
    EXPECT_EQ(hhash_find_by_key(table_, 0x2000), &objects_[1]);
    EXPECT_EQ(hhash_remove_by_key(table_, &objects_[1], 0x2000), &b);
    EXPECT_EQ(hhash_remove_by_key(table_, &objects_[1], 0x2000), nullptr);
}

TEST_F(HhashTest, SearchesStopAtTheFirstAnswerOtherThanTryAgain)
{
    // With no entries the callback never runs, so -1 is the table's own answer.
    EXPECT_EQ(hash_callback_find_object(table_, nullptr, [](hhash_entry*, PVOID) { return 0; }), -1);
    for (int i = 0; i < 4; i++) ASSERT_NE(hhash_add_object_by_key(table_, &objects_[i], nullptr, i + 1), nullptr);
    // Every entry says try again, so the search runs to the end and returns that -11, not the -1
    // of an empty table.
    EXPECT_EQ(hash_callback_find_object(table_, nullptr, [](hhash_entry*, PVOID) { return -11; }), -11);
    int calls = 0;
    EXPECT_EQ(hash_callback_find_object(table_, &calls,
                                        [](hhash_entry*, PVOID data) {
                                            return ++*static_cast<int*>(data) == 2 ? 7 : -11;
                                        }),
              7);
    EXPECT_EQ(calls, 2);
    static int walked;
    walked = 0;
    hhash_walk(table_, [](hhash_entry*) { walked++; });
    EXPECT_EQ(walked, 4);
}

// A table of files destroyed with its entries shuts each file down (its release runs)
// before the entry goes; destroyed without, the files are left as they are.
TEST(HhashDestroyTest, DestroyingWithItsEntriesShutsEachFileDown)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    static int released;
    static const ib_file_ops ops = {NULL, NULL, [](ib_file*) { return ++released, 0; }, NULL, NULL, NULL, NULL, NULL};
    ib_file files[3] = {};
    for (int round = 0; round < 2; round++) {
        released = 0;
        hhash* table = hhash_create_table(7, hhash_key_hash);
        ASSERT_NE(table, nullptr);
        for (ib_file& f : files) {
            // Clears the shut_down mark of the first round, which would otherwise spoil the
            // second.
            f = {};
            f.ops = &ops;
            // A zeroed list head is not an empty list; it must point to itself before the shutdown
            // looks at it.
            InitializeListHead(&f.mappings);
            ASSERT_NE(hhash_add_object(table, &f, nullptr), nullptr);
        }
        hhash_destroy_table(table, round == 0 ? TRUE : FALSE);
        EXPECT_EQ(released, round == 0 ? 3 : 0) << round;
        for (const ib_file& f : files) EXPECT_EQ(f.shut_down, round == 0 ? 1 : 0) << round;
    }
    for (const auto& f : machine.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
}

TEST_F(HhashTest, TheLastReferenceReleases)
{
    static int released;
    released = 0;
    kref ref;
    // Starts at one reference. The get makes two, the first put leaves one and returns 0, and the
    // second runs the release and returns 1.
    kref_init(&ref);
    kref_get(&ref);
    EXPECT_EQ(kref_put(&ref, [](kref*) { released++; }), 0);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(kref_put(&ref, [](kref*) { released++; }), 1);
    EXPECT_EQ(released, 1);

    cl_timer timer;
    // Filled with other values first, so that the construct's clearing shows.
    timer.pfn_callback = [](PVOID) {};
    timer.context = &timer;
    timer.timeout_time = 5;
    cl_timer_construct(&timer);
    EXPECT_EQ(timer.pfn_callback, nullptr);
    EXPECT_EQ(timer.context, nullptr);
    EXPECT_EQ(timer.timeout_time, 0u);
}

}  // namespace
