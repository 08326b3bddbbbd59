// Lookaside lists: reuse, depth, pool accounting by tag, callbacks and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "wdm.h"

namespace {

constexpr ULONG kTag = 'tLkL';  // "LkLt"
constexpr ULONG kMinimumDepth = 4;

class Lookaside : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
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
    EXPECT_EQ(g7::PoolAllocationSize(a), 40u);
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_EQ(Live(), 1u);  // cached blocks are still pool blocks of the tag
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);

    EXPECT_EQ(list.L.TotalAllocates, 2u);
    EXPECT_EQ(list.L.AllocateMisses, 1u);
    EXPECT_EQ(list.L.TotalFrees, 1u);
    EXPECT_EQ(list.L.FreeMisses, 0u);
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
    ExFreeToPagedLookasideList(&list, ExAllocateFromPagedLookasideList(&list));
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(Live(), 2u);
    // Such blocks are plain pool blocks now.
    for (PVOID p : kept) ExFreePoolWithTag(p, kTag);
    EXPECT_EQ(Live(), 0u);
}

TEST(LookasideShutdown, ABlockNeverFreedIsReportedAsALeakOfTheTag)
{
    g7::Machine machine;
    std::vector<g7::VerifierFinding> findings;
    {
        g7::MachineScope scope(machine);
        NPAGED_LOOKASIDE_LIST list;
        ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
        ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
        ASSERT_NE(ExAllocateFromNPagedLookasideList(&list), nullptr);
        ExDeleteNPagedLookasideList(&list);
    }
    findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].text.find(g7::TagText(kTag)), std::string::npos) << findings[0].text;
}

struct CallbackLog {
    int allocations = 0;
    int frees = 0;
    POOL_TYPE type = NonPagedPool;
    SIZE_T size = 0;
    ULONG tag = 0;
    PLOOKASIDE_LIST_EX list = nullptr;
};
CallbackLog g_log;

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
    ExFreePool(p);
}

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
    ExFlushLookasideListEx(&list);
    EXPECT_EQ(g_log.frees, 1);
    EXPECT_EQ(Live(), 0u);
    PVOID b = ExAllocateFromLookasideListEx(&list);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g_log.allocations, 2);
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(Live(), 1u);  // the block still out
    ExFreePool(b);
}

TEST_F(Lookaside, ExInitializeRejectsUnknownOrContradictoryFlags)
{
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
        if (c.status == STATUS_SUCCESS) ExDeleteLookasideListEx(&list);
    }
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
    g7::InjectFault(machine_, "pool:" + g7::TagText(kTag), {0, 0, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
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
        for (int i = 0; i < 10; i++) blocks.push_back(ExAllocateFromNPagedLookasideList(&list));
        for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
        blocks.clear();
    }
    EXPECT_EQ(list.L.Depth, kMinimumDepth);  // tuned once a second, not before
    machine_.Advance(g7::Seconds(1));
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    USHORT grown = list.L.Depth;
    EXPECT_GT(grown, kMinimumDepth);
    EXPECT_LE(grown, list.L.MaximumDepth);

    // With a deeper list the same bursts are served from the cache.
    for (int i = 0; i < 10; i++) blocks.push_back(ExAllocateFromNPagedLookasideList(&list));
    for (PVOID b : blocks) ExFreeToNPagedLookasideList(&list, b);
    blocks.clear();
    EXPECT_EQ(QueryDepthSList(&list.L.ListHead), std::min<USHORT>(grown, 10));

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
                int n = 1 + round % 8;
                for (int i = 0; i < n; i++) {
                    held[i] = ExAllocateFromNPagedLookasideList(&list);
                    memset(held[i], t, 64);
                }
                for (int i = 0; i < n; i++) ExFreeToNPagedLookasideList(&list, held[i]);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(list.L.TotalAllocates, list.L.TotalFrees);
    EXPECT_EQ(Live(), QueryDepthSList(&list.L.ListHead));
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(Live(), 0u);
}

TEST_F(Lookaside, PagedListsRequireApcLevelOrBelow)
{
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 32, kTag, 0);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocateFromPagedLookasideList(&list);
        },
        "ExAllocateFromPagedLookasideList called at DISPATCH_LEVEL");
    ExDeletePagedLookasideList(&list);
}

TEST_F(Lookaside, RaiseOnFailureWithoutAHandlerStopsTheMachine)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_RAISE_IF_ALLOCATION_FAILURE, 32, kTag, 0);
    EXPECT_DEATH(
        {
            g7::InjectFault(machine_, "pool:" + g7::TagText(kTag));
            ExAllocateFromNPagedLookasideList(&list);
        },
        "KMODE_EXCEPTION_NOT_HANDLED: ExAllocateFromNPagedLookasideList raised STATUS_INSUFFICIENT_RESOURCES");
    ExDeleteNPagedLookasideList(&list);
}

}  // namespace
