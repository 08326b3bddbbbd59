// Pool: tag accounting, zeroing, fault injection and the verifier's pool checks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/process.h"

namespace {

constexpr ULONG kTag = 'looP';  // "Pool" as the debugger shows it

class PoolTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(PoolTest, LiveCountsAndBytesFollowAllocationsByTag)
{
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 100, kTag);
    void* b = ExAllocatePool2(POOL_FLAG_PAGED, 28, kTag);
    void* c = ExAllocatePoolZero(NonPagedPoolNx, 8, 'rehO');
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 2u);
    EXPECT_EQ(g7::PoolLiveBytes(machine_, kTag), 128u);
    ExFreePoolWithTag(a, kTag);
    ExFreePool(b);
    ExFreePoolWithTag(c, 'rehO');
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 0u);
    EXPECT_EQ(g7::TagText(kTag), "Pool");
}

// A process's requests and the system's threads allocate under the same tags (a
// provider's QPs for a user process and for a kernel consumer): what a process's own
// calls made is told from the system's and another process's by who made it, whoever
// frees it, while it lives and after the process ended.
TEST_F(PoolTest, LiveCountOfAProcessCountsWhatItsOwnCallsMade)
{
    auto process = std::make_unique<g7::UserProcess>();
    g7::UserProcess other;
    void* system = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    void* own[2] = {};
    void* theirs = nullptr;
    ULONG as_seen_by_its_thread = 0;
    {
        g7::UserProcessScope bound(*process);
        as_seen_by_its_thread = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId()));
        own[0] = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
        g7::UserProcessScope nested(other);
        theirs = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    }
    KAPC_STATE apc;
    KeStackAttachProcess(process->eprocess(), &apc);
    own[1] = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTag);
    KeUnstackDetachProcess(&apc);
    void* untagged = ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'rehO');

    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 4u);
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, *process), 2u);
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, other), 1u);
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, 'rehO', *process), 0u);
    ExFreePoolWithTag(own[0], kTag);  // freed by the system: it was the process's
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, *process), 1u);
    const ULONG id = process->id();
    EXPECT_EQ(id, as_seen_by_its_thread);
    process.reset();
    // What the ended process's calls made is still told by its id, and nothing of it is
    // taken for a later process's.
    g7::UserProcess later;
    EXPECT_NE(later.id(), id);
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, id), 1u);
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, later), 0u);
    ExFreePoolWithTag(own[1], kTag);
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, id), 0u);
    ExFreePoolWithTag(theirs, kTag);
    ExFreePoolWithTag(system, kTag);
    ExFreePoolWithTag(untagged, 'rehO');
    EXPECT_EQ(g7::PoolLiveCountOf(machine_, kTag, other), 0u);
}

TEST_F(PoolTest, ZeroedFormsAreZeroAndTheOthersAreNot)
{
    struct Case {
        const char* name;
        void* p;
        bool zero;
    } cases[] = {
        {"ExAllocatePool2", ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, kTag), true},
        {"ExAllocatePool2 uninitialized", ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 64, kTag),
         false},
        {"ExAllocatePoolZero", ExAllocatePoolZero(NonPagedPoolNx, 64, kTag), true},
        {"ExAllocatePoolWithTag", ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag), false},
    };
    static const UCHAR zeros[64] = {};
    for (auto& c : cases) {
        EXPECT_EQ(memcmp(c.p, zeros, 64) == 0, c.zero) << c.name;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.p) % 16, 0u) << c.name;
        ExFreePoolWithTag(c.p, kTag);
    }
}

// A structure declared cache-aligned (a lookaside list's header) may be put in a block
// from the cache-aligned types or flag; plain blocks are only 16-byte aligned.
TEST_F(PoolTest, CacheAlignedTypesAndTheFlagGiveCacheAlignedBlocks)
{
    struct Form {
        const char* name;
        void* (*allocate)();
    } forms[] = {
        {"ExAllocatePool2 cache-aligned",
         [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_CACHE_ALIGNED, 40, kTag); }},
        {"ExAllocatePoolWithTag NonPagedPoolNxCacheAligned",
         [] { return ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, 40, kTag); }},
        {"ExAllocatePoolZero PagedPoolCacheAligned",
         [] { return ExAllocatePoolZero(PagedPoolCacheAligned, 40, kTag); }},
    };
    for (const Form& f : forms) {
        // Sixteen blocks: a 16-byte aligned allocator would not land all on 64 by chance.
        void* blocks[16];
        for (void*& b : blocks) b = f.allocate();
        for (void* b : blocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u) << f.name;
        EXPECT_EQ(g7::PoolLiveBytes(machine_, kTag), 16u * 40) << f.name;
        for (void* b : blocks) ExFreePoolWithTag(b, kTag);
    }
}

TEST_F(PoolTest, InjectedFailuresHitTheNamedTagOrCallOnly)
{
    g7::InjectFault(machine_, "pool:Pool", {1, 2, STATUS_INSUFFICIENT_RESOURCES});
    void* first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(first, nullptr) << "one call passes before the rule bites";
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag), nullptr);
    void* other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'rehO');
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag), nullptr);
    void* after = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
    EXPECT_NE(after, nullptr) << "the rule fails two calls and no more";
    EXPECT_EQ(g7::FaultPointCalls(machine_, "pool:Pool"), 4u);

    g7::InjectFault(machine_, "ExAllocatePool2", {0, 0});
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'rehO'), nullptr);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 'rehO'), nullptr);
    void* via_other_call = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'rehO');
    EXPECT_NE(via_other_call, nullptr);
    g7::ClearFaults(machine_);
    for (void* p : {first, other, after, via_other_call}) ExFreePool(p);
}

TEST(PoolVerifierTest, LeakIsReportedWithItsTagAtShutdown)
{
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        ExAllocatePoolWithTag(NonPagedPoolNx, 48, 'kaeL');
        ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'kaeL');
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "pool leak");
    EXPECT_NE(findings[0].text.find("leaked 2 pool allocation(s) of tag 'Leak' (64 bytes)"), std::string::npos)
        << findings[0].text;
}

TEST(PoolDeathTest, LeakFailsTheRunWhenNobodyTakesTheFindings)
{
    EXPECT_DEATH(
        {
            g7::Machine machine;
            g7::MachineScope scope(machine);
            ExAllocatePoolWithTag(NonPagedPoolNx, 48, 'kaeL');
        },
        "pool leak: leaked 1 pool allocation\\(s\\) of tag 'Leak'");
}

TEST(PoolDeathTest, DoubleFreeWrongTagAndPagedAtDispatchStopTheMachine)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePoolWithTag(p, kTag);
            ExFreePoolWithTag(p, kTag);
        },
        "BUGCHECK 0x000000C2.*not a live pool allocation");
    EXPECT_DEATH(
        {
            void* p = ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag);
            ExFreePoolWithTag(p, 'rehO');
        },
        "freed with tag 'Oher' but allocated with tag 'Pool'");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePoolWithTag(PagedPool, 8, kTag);
        },
        "paged pool allocation \\(tag 'Pool'\\) at DISPATCH_LEVEL");
}

// Which pool each request lands in, on a system without the no-execute pool and on
// one with it: the executable forms everywhere, the no-execute ones from 6.2 on, and
// the pool flags' non-paged request as no-execute as the system can give.
TEST(PoolTypeTest, EachRequestLandsInThePoolItNames)
{
    struct Request {
        const char* name;
        void* (*allocate)();
        bool no_execute;  // on a system that has the no-execute pool
        bool stops_before_62;
        bool needs_pool2;  // ExAllocatePool2 came with Windows 10 version 2004
    };
    const Request requests[] = {
        {"NonPagedPool", [] { return ExAllocatePoolWithTag(NonPagedPool, 8, kTag); }, false, false, false},
        {"NonPagedPoolCacheAligned", [] { return ExAllocatePoolZero(NonPagedPoolCacheAligned, 8, kTag); }, false,
         false, false},
        {"PagedPool", [] { return ExAllocatePoolWithTag(PagedPool, 8, kTag); }, false, false, false},
        {"POOL_FLAG_NON_PAGED_EXECUTE", [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, 8, kTag); }, false,
         false, true},
        {"POOL_FLAG_NON_PAGED", [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, kTag); }, true, false, true},
        {"NonPagedPoolNx", [] { return ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag); }, true, true, false},
        {"NonPagedPoolNxCacheAligned", [] { return ExAllocatePoolZero(NonPagedPoolNxCacheAligned, 8, kTag); }, true,
         true, false},
    };
    struct System {
        ULONG major, minor, build;
    };
    for (const System& system : {System{6, 1, 7601}, System{6, 2, 9200}, System{10, 0, 18363}, System{10, 0, 20348}}) {
        g7::MachineConfig config;
        config.SetWindows(system.major, system.minor, system.build);
        g7::Machine machine(config);
        {
            g7::MachineScope scope(machine);
            const bool has_nx = system.major > 6 || system.minor >= 2;
            const bool has_pool2 = system.major == 10 && system.build >= 19041;
            EXPECT_EQ(g7::SystemNonPagedPoolType(), has_nx ? NonPagedPoolNx : NonPagedPool);
            for (const Request& r : requests) {
                if ((!has_nx && r.stops_before_62) || (!has_pool2 && r.needs_pool2)) continue;  // the death test's
                SCOPED_TRACE(::testing::Message() << r.name << " on " << system.major << "." << system.minor
                                                  << " build " << system.build);
                void* p = r.allocate();
                ASSERT_NE(p, nullptr);
                EXPECT_EQ(g7::PoolAllocationNoExecute(p), has_nx && r.no_execute);
                ExFreePoolWithTag(p, kTag);
            }
        }
        for (const auto& f : machine.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
}

// Windows before 6.2 has no no-execute pool: asking it for one, by type or by a
// lookaside list's flag, stops the machine; so does ExAllocatePool2 on a system older
// than the routine.
TEST(PoolDeathTest, WhatWindows7DoesNotHaveStopsTheMachine)
{
    struct Request {
        const char* name;
        void (*ask)();
        const char* stop = "BUGCHECK 0x000000C2.*no-execute non-paged pool asked for \\(tag 'Pool'\\) on Windows 6.1";
    };
    const Request requests[] = {
        {"NonPagedPoolNx", [] { ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTag); }},
        {"NonPagedPoolNx zeroed", [] { ExAllocatePoolZero(NonPagedPoolNx, 8, kTag); }},
        {"NonPagedPoolNx with priority",
         [] { ExAllocatePoolWithTagPriority(NonPagedPoolNx, 8, kTag, NormalPoolPriority); }},
        {"NonPagedPoolNxCacheAligned", [] { ExAllocatePoolWithTag(NonPagedPoolNxCacheAligned, 8, kTag); }},
        {"lookaside list of NonPagedPoolNx",
         [] {
             LOOKASIDE_LIST_EX list;
             ExInitializeLookasideListEx(&list, NULL, NULL, NonPagedPoolNx, 0, 64, kTag, 0);
             ExAllocateFromLookasideListEx(&list);
         }},
        {"non-paged lookaside list with POOL_NX_ALLOCATION",
         [] {
             NPAGED_LOOKASIDE_LIST list;
             ExInitializeNPagedLookasideList(&list, NULL, NULL, POOL_NX_ALLOCATION, 64, kTag, 0);
             ExAllocateFromNPagedLookasideList(&list);
         }},
        {"ExAllocatePool2", [] { ExAllocatePool2(POOL_FLAG_NON_PAGED_EXECUTE, 8, kTag); },
         "BUGCHECK 0x000000C2.*ExAllocatePool2 \\(tag 'Pool'\\) called on Windows 6.1 build 7601, which has no such "
         "routine"},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.name);
        EXPECT_DEATH(
            {
                g7::MachineConfig config;
                config.SetWindows(6, 1, 7601);
                g7::Machine machine(config);
                g7::MachineScope scope(machine);
                r.ask();
            },
            r.stop);
    }
}

}  // namespace
