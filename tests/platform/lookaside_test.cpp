// Lookaside lists: reuse, depth, pool accounting by tag, callbacks and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "wdm.h"

namespace {

// Checks that lookaside lists keep freed blocks for reuse up to their depth and pass the rest to
// the pool or to the caller's free routine. Most tests follow one path: initialize a list,
// allocate and free through it, compare its counters with the pool's live count for the tag, then
// delete it and expect that count to fall to zero. Injected faults separate failures of the pool
// from failures of the call itself. The logging routines write to one global log, which each test
// using them clears first. Death tests cover wrong IRQLs, misaligned blocks and a raised
// allocation failure.
constexpr ULONG kTag = 'tLkL';  // "LkLt"
// The depth a new list starts with, and the floor it shrinks back to when idle.
constexpr ULONG kMinimumDepth = 4;

class Lookaside : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    // Counts the pool blocks of kTag, whether a caller holds them or a list has them cached.
    // Blocks under another tag do not show here.
    uint64_t Live() { return g7::PoolLiveCount(machine_, kTag); }
};

TEST_F(Lookaside, FreedBlocksAreReusedAndCountedAsHitsAndMisses)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 40, kTag, 0);
    EXPECT_EQ(list.L.Size, 40u);
    EXPECT_EQ(list.L.Tag, kTag);
    EXPECT_EQ(list.L.Depth, kMinimumDepth);
    EXPECT_EQ(list.L.MaximumDepth, 256);

    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    // The size asked for, not one rounded up to the 16-byte alignment.
    EXPECT_EQ(g7::PoolAllocationSize(a), 40u);
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_EQ(Live(), 1u);  // cached blocks are still pool blocks of the tag
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);

    // The first allocate missed and the second was served from the cache: 2 allocates, 1 miss. The
    // one free so far stayed in the list, so it is no free miss.
    EXPECT_EQ(list.L.TotalAllocates, 2u);
    EXPECT_EQ(list.L.AllocateMisses, 1u);
    EXPECT_EQ(list.L.TotalFrees, 1u);
    EXPECT_EQ(list.L.FreeMisses, 0u);
    // Deleting a list releases only what it has cached, so the block must go back first for the
    // live count to reach 0.
    ExFreeToNPagedLookasideList(&list, a);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(Live(), 0u);
}

TEST_F(Lookaside, FreesBeyondTheDepthGoBackToThePool)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 0);
    std::vector<PVOID> blocks;
    for (int i = 0; i < 10; i++) blocks.push_back(ExAllocateFromNPagedLookasideList(&list));
    EXPECT_EQ(Live(), 10u);
    // The first 4 frees fill the list to its depth and the other 6 go to the pool, so FreeMisses
    // is 10 - 4 = 6 and 4 blocks stay live.
    for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
    EXPECT_EQ(QueryDepthSList(&list.L.ListHead), kMinimumDepth);
    EXPECT_EQ(list.L.FreeMisses, 10 - kMinimumDepth);
    EXPECT_EQ(Live(), kMinimumDepth);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(Live(), 0u);
}

TEST_F(Lookaside, BlocksOutstandingAtDeleteStayLiveAllocationsOfTheTag)
{
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 100, kTag, 0);
    PVOID kept[2] = {ExAllocateFromPagedLookasideList(&list), ExAllocateFromPagedLookasideList(&list)};
    // This third block ends up cached, so the delete has something to release while the two kept
    // blocks stay with the caller.
    ExFreeToPagedLookasideList(&list, ExAllocateFromPagedLookasideList(&list));
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(Live(), 2u);
    // Such blocks are plain pool blocks now.
    for (PVOID p : kept) ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(Live(), 0u);
}

// What a machine's lists hold cached is told apart from what their callers hold, by tag
// and for every kind of list, until the list is deleted or the memory it lives in freed.
TEST_F(Lookaside, CachedBlocksAreCountedByTagUntilTheListGoes)
{
    // The Ex list and its blocks use a second tag, so its counts stay apart from those of the two
    // lists that share kTag.
    constexpr ULONG kOtherTag = 'tLkO';
    // Takes a fresh snapshot at each call. A tag with nothing cached may have no entry at all,
    // which counts as 0.
    auto cached = [&](ULONG tag) {
        const std::map<ULONG, uint64_t> by_tag = g7::LookasideCachedBlocks(machine_);
        const auto it = by_tag.find(tag);
        return it == by_tag.end() ? uint64_t{0} : it->second;
    };
    NPAGED_LOOKASIDE_LIST npaged;
    PAGED_LOOKASIDE_LIST paged;
    ExInitializeNPagedLookasideList(&npaged, nullptr, nullptr, 0, 48, kTag, 0);
    ExInitializePagedLookasideList(&paged, nullptr, nullptr, 0, 48, kTag, 0);
    // The list itself lives in a pool block, so that the end of the test can free the memory under
    // it.
    auto* ex = static_cast<LOOKASIDE_LIST_EX*>(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED, sizeof(LOOKASIDE_LIST_EX), kOtherTag));
    ASSERT_NE(ex, nullptr);
    ASSERT_EQ(ExInitializeLookasideListEx(ex, nullptr, nullptr, NonPagedPool, 0, 48, kOtherTag, 0), STATUS_SUCCESS);
    EXPECT_EQ(cached(kTag), 0u);

    // Six blocks out of each list, all back: each caches its depth, the rest go to the pool.
    for (int round = 0; round < 2; round++) {
        std::vector<PVOID> n, p, e;
        for (int i = 0; i < 6; i++) {
            n.push_back(ExAllocateFromNPagedLookasideList(&npaged));
            p.push_back(ExAllocateFromPagedLookasideList(&paged));
            e.push_back(ExAllocateFromLookasideListEx(ex));
        }
        // In the second round each list first hands out its 4 cached blocks and then takes 2 new
        // ones from the pool, so again nothing is cached and 6 + 6 = 12 blocks of kTag are live.
        EXPECT_EQ(cached(kTag), 0u);
        EXPECT_EQ(Live(), 12u);
        for (PVOID b : n) ExFreeToNPagedLookasideList(&npaged, b);
        for (PVOID b : p) ExFreeToPagedLookasideList(&paged, b);
        for (PVOID b : e) ExFreeToLookasideListEx(ex, b);
        // The two lists of kTag cache 4 each, giving 8, and release 2 each. The Ex list's 4 are
        // counted under its own tag.
        EXPECT_EQ(cached(kTag), 2 * kMinimumDepth);
        EXPECT_EQ(Live(), 2 * kMinimumDepth);
        EXPECT_EQ(cached(kOtherTag), kMinimumDepth);
    }
    // One out again: one fewer cached, the live count the same.
    PVOID out = ExAllocateFromPagedLookasideList(&paged);
    // 2 * 4 - 1 = 7: the block has moved from the list to the caller, which the pool's live count
    // does not see.
    EXPECT_EQ(cached(kTag), 2 * kMinimumDepth - 1);
    EXPECT_EQ(Live(), 2 * kMinimumDepth);
    ExFreeToPagedLookasideList(&paged, out);

    ExDeletePagedLookasideList(&paged);
    EXPECT_EQ(cached(kTag), kMinimumDepth);
    ExDeleteNPagedLookasideList(&npaged);
    EXPECT_EQ(cached(kTag), 0u);
    EXPECT_EQ(Live(), 0u);

    // Another machine's lists are not this one's.
    {
        g7::Machine other;
        // Makes the other machine current for this block only; the calls after it work on machine_
        // again.
        g7::MachineScope other_scope(other);
        NPAGED_LOOKASIDE_LIST there;
        ExInitializeNPagedLookasideList(&there, nullptr, nullptr, 0, 48, kTag, 0);
        ExFreeToNPagedLookasideList(&there, ExAllocateFromNPagedLookasideList(&there));
        EXPECT_EQ(g7::LookasideCachedBlocks(other).at(kTag), 1u);
        // The lambda asks machine_ by reference, whichever machine is current. Its own lists of
        // kTag are deleted by now, so a count other than 0 would come from the other machine.
        EXPECT_EQ(cached(kTag), 0u);
        ExDeleteNPagedLookasideList(&there);
    }

    // A list whose memory goes back to the pool without a delete is no longer looked at
    // (a look would read freed memory: the sanitizer builds stop on it).
    ExFlushLookasideListEx(ex);
    // One block goes through the list after the flush, to show that a flushed list is still in use
    // and still counted.
    ExFreeToLookasideListEx(ex, ExAllocateFromLookasideListEx(ex));
    EXPECT_EQ(cached(kOtherTag), 1u);
    // Empties the cache before the list's memory goes, because without a delete nothing else would
    // return the cached block to the pool.
    ExFlushLookasideListEx(ex);
    ExFreePoolWithTag(ex, kOtherTag);
    EXPECT_EQ(cached(kOtherTag), 0u);
}

TEST(LookasideShutdown, ABlockNeverFreedIsReportedAsALeakOfTheTag)
{
    // A machine of its own instead of the fixture's, because the test shuts it down itself and
    // reads the findings.
    g7::Machine machine;
    std::vector<g7::VerifierFinding> findings;
    {
        g7::MachineScope scope(machine);
        NPAGED_LOOKASIDE_LIST list;
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
        ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
        // Takes the cached block out again and drops the pointer, so the delete below finds an
        // empty cache and the block stays live.
        ASSERT_NE(ExAllocateFromNPagedLookasideList(&list), nullptr);
        ExDeleteNPagedLookasideList(&list);
    }
    // Called once the scope has closed, when the machine is no longer current for this thread.
    findings = machine.Shutdown();
    // Exactly one finding: the leaked block, with nothing reported for the deleted list. ASSERT
    // guards the indexing below.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].text.find(g7::TagText(kTag)), std::string::npos) << findings[0].text;
}

// Keeps running counts of the calls, but only the latest type, size, tag and list.
struct CallbackLog {
    int allocations = 0;
    int frees = 0;
    POOL_TYPE type = NonPagedPool;
    SIZE_T size = 0;
    ULONG tag = 0;
    // Set by the Ex routines only, so it stays null when a list uses the plain ones.
    PLOOKASIDE_LIST_EX list = nullptr;
};
// Global because the routines are plain functions: a list hands them no context of the test's own.
CallbackLog g_log;

// Records the arguments and then allocates from the real pool under the same tag, so Live() counts
// these blocks too.
PVOID LoggingAllocate(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    g_log.allocations++;
    g_log.type = type;
    g_log.size = size;
    g_log.tag = tag;
    return ExAllocatePoolWithTag(type, size, tag);
}

void LoggingFree(PVOID p)
{
    g_log.frees++;
    // The routine receives only the pointer, so it frees without naming a tag.
    ExFreePool(p);
}

// Notes the list and leaves the rest to the plain routine, so the counts mean the same for both
// kinds of list.
PVOID LoggingAllocateEx(POOL_TYPE type, SIZE_T size, ULONG tag, PLOOKASIDE_LIST_EX list)
{
    g_log.list = list;
    return LoggingAllocate(type, size, tag);
}

void LoggingFreeEx(PVOID p, PLOOKASIDE_LIST_EX list)
{
    g_log.list = list;
    LoggingFree(p);
}

TEST_F(Lookaside, CallerRoutinesAllocateAndFreeOnMissesAndAtDelete)
{
    g_log = {};
    NPAGED_LOOKASIDE_LIST list;
    // POOL_NX_ALLOCATION reaches the allocate routine as the pool type NonPagedPoolNx, not as a
    // flag.
    ExInitializeNPagedLookasideList(&list, LoggingAllocate, LoggingFree, POOL_NX_ALLOCATION, 24, kTag, 0);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(g_log.allocations, 2);
    EXPECT_EQ(g_log.type, NonPagedPoolNx);
    EXPECT_EQ(g_log.size, 24u);
    EXPECT_EQ(g_log.tag, kTag);
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);  // a hit: no callback
    EXPECT_EQ(g_log.allocations, 2);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b);
    // Both blocks fit within the depth of 4, so neither free has reached the routine yet. The
    // delete then passes it both cached blocks.
    EXPECT_EQ(g_log.frees, 0);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(g_log.frees, 2);
    EXPECT_EQ(Live(), 0u);
}

TEST_F(Lookaside, ExListsPassThemselvesToTheirRoutines)
{
    g_log = {};
    LOOKASIDE_LIST_EX list;
    ASSERT_EQ(ExInitializeLookasideListEx(&list, LoggingAllocateEx, LoggingFreeEx, PagedPool, 0, 48, kTag, 0),
              STATUS_SUCCESS);
    PVOID a = ExAllocateFromLookasideListEx(&list);
    EXPECT_EQ(g_log.list, &list);
    EXPECT_EQ(g_log.type, PagedPool);
    ExFreeToLookasideListEx(&list, a);
    EXPECT_EQ(Live(), 1u);
    // Sends the cached block through the caller's free routine but leaves the list ready for use,
    // unlike a delete.
    ExFlushLookasideListEx(&list);
    EXPECT_EQ(g_log.frees, 1);
    EXPECT_EQ(Live(), 0u);
    // The flush emptied the cache, so this is a miss and calls the allocate routine a second time.
    PVOID b = ExAllocateFromLookasideListEx(&list);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_log.allocations, 2);
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(Live(), 1u);  // the block still out
    // The list is gone, so the block goes straight to the pool and the log's free count stays at
    // 1.
    ExFreePool(b);
}

TEST_F(Lookaside, ExInitializeRejectsUnknownOrContradictoryFlags)
{
    // The 5 in the expected status is the position of the flags among the call's parameters. The
    // two named flags contradict each other when both are set, and 0x4 is a bit that neither of
    // them uses.
    struct Case {
        ULONG flags;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0, STATUS_SUCCESS},
        {EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL, STATUS_SUCCESS},
        {EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE, STATUS_SUCCESS},
        {EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE,
         STATUS_INVALID_PARAMETER_5},
        {0x4, STATUS_INVALID_PARAMETER_5},
    };
    for (const Case& c : cases) {
        LOOKASIDE_LIST_EX list;
        EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, c.flags, 32, kTag, 0), c.status)
            << "flags " << c.flags;
        // A rejected list was never set up, so only an accepted one is deleted.
        if (c.status == STATUS_SUCCESS) ExDeleteLookasideListEx(&list);
    }
    // Keyed by the name of the call, so it fails although the arguments are the ones accepted
    // above. The list stays uninitialized and gets no delete.
    g7::InjectFault(machine_, "ExInitializeLookasideListEx", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    LOOKASIDE_LIST_EX list;
    EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 32, kTag, 0),
              STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(Lookaside, PoolFailureOfTheTagFailsOnlyMisses)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, a);
    // This key covers the pool allocations of the tag and not the lookaside call, so only an
    // allocate that needs the pool can fail.
    g7::InjectFault(machine_, "pool:" + g7::TagText(kTag), {0, 0, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    // The first allocate and the failed one. The hit between them is not a miss, and a miss is
    // counted even when it returns null.
    EXPECT_EQ(list.L.AllocateMisses, 2u);
    g7::ClearFaults(machine_);
    ExFreeToNPagedLookasideList(&list, a);
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(Lookaside, InjectedFailureOfTheCallFailsEvenWithBlocksCached)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    // Keyed by the allocate call itself, so it applies before the cache is looked at. The cached
    // block is not used up by the failure.
    g7::InjectFault(machine_, "ExAllocateFromNPagedLookasideList");
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);  // the rule failed one call
    EXPECT_NE(a, nullptr);
    ExFreeToNPagedLookasideList(&list, a);
    ExDeleteNPagedLookasideList(&list);
}

TEST_F(Lookaside, DepthGrowsUnderMissesAndShrinksWhenIdle)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    std::vector<PVOID> blocks;
    // A busy second in which most allocations miss: every round allocates more
    // blocks than the list caches.
    for (int round = 0; round < 20; round++) {
        // The first round misses 10 times; each later one gets 4 hits and 6 misses. Over 20 rounds
        // that makes 10 + 19 * 6 = 124 misses in 200 allocates.
        for (int i = 0; i < 10; i++) blocks.push_back(ExAllocateFromNPagedLookasideList(&list));
        for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
        blocks.clear();
    }
    EXPECT_EQ(list.L.Depth, kMinimumDepth);  // tuned once a second, not before
    machine_.Advance(g7::Seconds(1));
    // One allocate and free in the new second gives the list a call to work on before its depth is
    // read.
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    USHORT grown = list.L.Depth;
    EXPECT_GT(grown, kMinimumDepth);
    EXPECT_LE(grown, list.L.MaximumDepth);

    // With a deeper list the same bursts are served from the cache.
    for (int i = 0; i < 10; i++) blocks.push_back(ExAllocateFromNPagedLookasideList(&list));
    for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
    blocks.clear();
    // The burst frees 10 blocks, so the list holds 10 if it has grown that far and otherwise as
    // many as its depth allows: a depth of 7 would give 7.
    EXPECT_EQ(QueryDepthSList(&list.L.ListHead), std::min<USHORT>(grown, 10));

    // One block a second is far below the depth, so the list counts as idle and must give up all
    // that it gained, without going under the minimum.
    for (int second = 0; second < 60; second++) {
        machine_.Advance(g7::Seconds(1));
        ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    }
    EXPECT_EQ(list.L.Depth, kMinimumDepth);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(Live(), 0u);
}

TEST_F(Lookaside, ConcurrentUseKeepsEveryBlockAccountedFor)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            g7::MachineScope scope(machine_, t % machine_.processor_count());
            PVOID held[8];
            for (int round = 0; round < 2000; round++) {
                // Runs through 1 to 8 blocks, so rounds within the minimum depth and rounds beyond
                // it are mixed.
                int n = 1 + round % 8;
                for (int i = 0; i < n; i++) {
                    held[i] = ExAllocateFromNPagedLookasideList(&list);
                    // Writes the whole block while it is held, so two threads given the same block
                    // would collide on these bytes.
                    memset(held[i], t, 64);
                }
                for (int i = 0; i < n; i++) ExFreeToNPagedLookasideList(&list, held[i]);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each thread frees all it took in a round, so the totals must match once the threads have
    // joined.
    EXPECT_EQ(list.L.TotalAllocates, list.L.TotalFrees);
    // No caller holds a block now, so the live blocks are exactly the cached ones.
    EXPECT_EQ(Live(), QueryDepthSList(&list.L.ListHead));
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(Live(), 0u);
}

TEST_F(Lookaside, PagedListsRequireApcLevelOrBelow)
{
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    // The raise happens in the child process, so the test itself is still at PASSIVE_LEVEL for the
    // delete below.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocateFromPagedLookasideList(&list);
        },
        "ExAllocateFromPagedLookasideList called at DISPATCH_LEVEL");
    ExDeletePagedLookasideList(&list);
}

// Every call checks the IRQL its list's pool allows, an Ex list by its pool type, and a
// free checks the block's alignment; each row is one call at one IRQL.
TEST_F(Lookaside, EachCallChecksTheIrqlOfItsPoolAndTheBlockItFrees)
{
    struct Lists {
        NPAGED_LOOKASIDE_LIST nonpaged;
        PAGED_LOOKASIDE_LIST paged;
        LOOKASIDE_LIST_EX ex_nonpaged;
        LOOKASIDE_LIST_EX ex_paged;
    };
    // Each value names one call on one list. The Ex calls appear twice because the same function
    // has a different IRQL limit for each pool type.
    enum class Call { AllocNonPaged, FreeNonPaged, AllocPaged, FreePaged, AllocEx, FreeEx, AllocExPaged, FreeExPaged };
    struct Row {
        const char* what;
        Call call;
        // The level at which the call under test is made; the block that a free needs is taken
        // before the raise.
        KIRQL irql;
        bool misaligned;
        // Otherwise a regular expression for the message that the stop must print.
        const char* stop;  // nullptr: the call goes through
    };
    const Row rows[] = {
        {"non-paged allocate at DISPATCH", Call::AllocNonPaged, DISPATCH_LEVEL, false, nullptr},
        {"non-paged free at DISPATCH", Call::FreeNonPaged, DISPATCH_LEVEL, false, nullptr},
        {"non-paged allocate above DISPATCH", Call::AllocNonPaged, HIGH_LEVEL, false,
         "ExAllocateFromNPagedLookasideList called at HIGH_LEVEL"},
        {"non-paged free above DISPATCH", Call::FreeNonPaged, HIGH_LEVEL, false,
         "ExFreeToNPagedLookasideList called at HIGH_LEVEL"},
        {"paged allocate at APC", Call::AllocPaged, APC_LEVEL, false, nullptr},
        {"paged free at DISPATCH", Call::FreePaged, DISPATCH_LEVEL, false,
         "ExFreeToPagedLookasideList called at DISPATCH_LEVEL"},
        {"Ex non-paged allocate at DISPATCH", Call::AllocEx, DISPATCH_LEVEL, false, nullptr},
        {"Ex non-paged free at DISPATCH", Call::FreeEx, DISPATCH_LEVEL, false, nullptr},
        {"Ex non-paged allocate above DISPATCH", Call::AllocEx, HIGH_LEVEL, false,
         "ExAllocateFromLookasideListEx called at HIGH_LEVEL"},
        {"Ex paged allocate at APC", Call::AllocExPaged, APC_LEVEL, false, nullptr},
        {"Ex paged allocate at DISPATCH", Call::AllocExPaged, DISPATCH_LEVEL, false,
         "ExAllocateFromLookasideListEx called at DISPATCH_LEVEL"},
        {"Ex paged free at DISPATCH", Call::FreeExPaged, DISPATCH_LEVEL, false,
         "ExFreeToLookasideListEx called at DISPATCH_LEVEL"},
        {"misaligned free", Call::FreeNonPaged, PASSIVE_LEVEL, true,
         "ExFreeToNPagedLookasideList: block .* is not 16-byte aligned"},
        {"misaligned Ex free", Call::FreeEx, PASSIVE_LEVEL, true, "ExFreeToLookasideListEx: block .* is not 16-byte aligned"},
    };
    Lists l;
    ExInitializeNPagedLookasideList(&l.nonpaged, nullptr, nullptr, 0, 32, kTag, 0);
    ExInitializePagedLookasideList(&l.paged, nullptr, nullptr, 0, 32, kTag, 0);
    ASSERT_EQ(ExInitializeLookasideListEx(&l.ex_nonpaged, nullptr, nullptr, NonPagedPoolNx, 0, 32, kTag, 0),
              STATUS_SUCCESS);
    ASSERT_EQ(ExInitializeLookasideListEx(&l.ex_paged, nullptr, nullptr, PagedPool, 0, 32, kTag, 0), STATUS_SUCCESS);
    // Makes the row's one call at its IRQL and returns the block it allocated, or null for a free.
    // The caller must give back what is returned.
    auto run = [&l](const Row& r) {
        // A block to free, taken at PASSIVE_LEVEL.
        PVOID block = nullptr;
        switch (r.call) {
        case Call::FreeNonPaged: block = ExAllocateFromNPagedLookasideList(&l.nonpaged); break;
        case Call::FreePaged: block = ExAllocateFromPagedLookasideList(&l.paged); break;
        case Call::FreeEx: block = ExAllocateFromLookasideListEx(&l.ex_nonpaged); break;
        case Call::FreeExPaged: block = ExAllocateFromLookasideListEx(&l.ex_paged); break;
        default: break;
        }
        // Pool blocks are 16-byte aligned, so 8 bytes further on is always misaligned. In the
        // allocate rows block is null and freed is not used.
        PVOID freed = r.misaligned ? static_cast<PUCHAR>(block) + 8 : block;
        KIRQL old = PASSIVE_LEVEL;
        if (r.irql != PASSIVE_LEVEL) KeRaiseIrql(r.irql, &old);
        PVOID taken = nullptr;
        switch (r.call) {
        case Call::AllocNonPaged: taken = ExAllocateFromNPagedLookasideList(&l.nonpaged); break;
        case Call::FreeNonPaged: ExFreeToNPagedLookasideList(&l.nonpaged, freed); break;
        case Call::AllocPaged: taken = ExAllocateFromPagedLookasideList(&l.paged); break;
        case Call::FreePaged: ExFreeToPagedLookasideList(&l.paged, freed); break;
        case Call::AllocEx: taken = ExAllocateFromLookasideListEx(&l.ex_nonpaged); break;
        case Call::FreeEx: ExFreeToLookasideListEx(&l.ex_nonpaged, freed); break;
        case Call::AllocExPaged: taken = ExAllocateFromLookasideListEx(&l.ex_paged); break;
        case Call::FreeExPaged: ExFreeToLookasideListEx(&l.ex_paged, freed); break;
        }
        if (r.irql != PASSIVE_LEVEL) KeLowerIrql(old);
        return taken;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.stop != nullptr) {
            // The whole row runs in the child, including the allocate that prepares a free, so
            // these rows leave no blocks behind in this process.
            EXPECT_DEATH(run(r), r.stop);
            continue;
        }
        PVOID taken = run(r);
        // Null comes from a free row that went through, which leaves nothing to return.
        if (taken == nullptr) continue;
        // The block goes back at PASSIVE_LEVEL, after run() has lowered the IRQL, so every list
        // may take it.
        switch (r.call) {
        case Call::AllocNonPaged: ExFreeToNPagedLookasideList(&l.nonpaged, taken); break;
        case Call::AllocPaged: ExFreeToPagedLookasideList(&l.paged, taken); break;
        case Call::AllocEx: ExFreeToLookasideListEx(&l.ex_nonpaged, taken); break;
        // The remaining allocating call is the one on the paged Ex list.
        default: ExFreeToLookasideListEx(&l.ex_paged, taken); break;
        }
    }
    ExDeleteNPagedLookasideList(&l.nonpaged);
    ExDeletePagedLookasideList(&l.paged);
    ExDeleteLookasideListEx(&l.ex_nonpaged);
    ExDeleteLookasideListEx(&l.ex_paged);
    EXPECT_EQ(Live(), 0u);
}

// A free past the depth goes to the routine the list was given, an Ex list's with the list.
TEST_F(Lookaside, FreesBeyondTheDepthGoToTheCallersRoutine)
{
    for (const bool ex : {false, true}) {
        SCOPED_TRACE(ex ? "Ex list" : "non-paged list");
        // Cleared for each kind of list, so the second pass does not start with the counts of the
        // first.
        g_log = {};
        NPAGED_LOOKASIDE_LIST classic;
        LOOKASIDE_LIST_EX list_ex;
        if (ex)
            ASSERT_EQ(ExInitializeLookasideListEx(&list_ex, LoggingAllocateEx, LoggingFreeEx, NonPagedPoolNx, 0, 32,
                                                  kTag, 0),
                      STATUS_SUCCESS);
        else
            ExInitializeNPagedLookasideList(&classic, LoggingAllocate, LoggingFree, 0, 32, kTag, 0);
        std::vector<PVOID> blocks;
        // Two more than the depth, 6 in all. The cache is empty at the start, so all 6 go through
        // the allocate routine.
        for (ULONG i = 0; i < kMinimumDepth + 2; i++)
            blocks.push_back(ex ? ExAllocateFromLookasideListEx(&list_ex) : ExAllocateFromNPagedLookasideList(&classic));
        EXPECT_EQ(g_log.allocations, static_cast<int>(kMinimumDepth + 2));
        for (PVOID b : blocks) {
            if (ex)
                ExFreeToLookasideListEx(&list_ex, b);
            else
                ExFreeToNPagedLookasideList(&classic, b);
        }
        // The first 4 frees stay in the list and the last 2 reach the routine.
        EXPECT_EQ(g_log.frees, 2);
        // The plain routines leave the field null, so it also shows that the non-paged list did
        // not call the Ex ones.
        EXPECT_EQ(g_log.list, ex ? &list_ex : nullptr);
        EXPECT_EQ(Live(), kMinimumDepth);
        if (ex)
            ExDeleteLookasideListEx(&list_ex);
        else
            ExDeleteNPagedLookasideList(&classic);
        // The delete passes the 4 cached blocks to the routine too: 2 + 4 = 6, one free for each
        // allocation.
        EXPECT_EQ(g_log.frees, static_cast<int>(kMinimumDepth + 2));
        EXPECT_EQ(Live(), 0u);
    }
}

TEST_F(Lookaside, RaiseOnFailureWithoutAHandlerStopsTheMachine)
{
    NPAGED_LOOKASIDE_LIST list;
    // With POOL_RAISE_IF_ALLOCATION_FAILURE a failed miss raises the status instead of returning
    // null, and nothing here handles it.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_RAISE_IF_ALLOCATION_FAILURE, 32, kTag, 0);
    // The fault is set inside the death statement, so it exists only in the child and the test has
    // none to clear afterwards.
    EXPECT_DEATH(
        {
            g7::InjectFault(machine_, "pool:" + g7::TagText(kTag));
            ExAllocateFromNPagedLookasideList(&list);
        },
        "KMODE_EXCEPTION_NOT_HANDLED: ExAllocateFromNPagedLookasideList raised STATUS_INSUFFICIENT_RESOURCES");
    ExDeleteNPagedLookasideList(&list);
}

}  // namespace
