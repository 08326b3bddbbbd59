// Sequenced singly linked lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "g7/machine.h"
#include "wdm.h"

namespace {

// link must stay the first member, because the tests cast a popped PSLIST_ENTRY straight back to
// Node*. The 16-byte alignment carries over to each array element, as list entries require it.
// holders counts the threads that have the node popped at the moment.
struct alignas(16) Node {
    SLIST_ENTRY link;
    int id;
    std::atomic<int> holders;
};

TEST(SList, PushPopFlushAndDepth)
{
    SLIST_HEADER head;
    InitializeSListHead(&head);
    Node n[3] = {};
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    EXPECT_EQ(InterlockedFlushSList(&head), nullptr);
    // A push returns the entry that was on top before it: null for the first, then n[0], then
    // n[1].
    EXPECT_EQ(InterlockedPushEntrySList(&head, &n[0].link), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &n[1].link), &n[0].link);
    // The Ex forms take a spin lock argument but work on the same header as the Interlocked forms,
    // so the two kinds can be mixed on one list.
    KSPIN_LOCK unused = 0;
    EXPECT_EQ(ExInterlockedPushEntrySList(&head, &n[2].link, &unused), &n[1].link);
    EXPECT_EQ(QueryDepthSList(&head), 3);
    EXPECT_EQ(FirstEntrySList(&head), &n[2].link);

    EXPECT_EQ(ExInterlockedPopEntrySList(&head, &unused), &n[2].link);
    EXPECT_EQ(QueryDepthSList(&head), 2);

    // A flush empties the list in one step and returns the old top with its links intact, here
    // n[1], then n[0], then null.
    PSLIST_ENTRY chain = InterlockedFlushSList(&head);
    EXPECT_EQ(QueryDepthSList(&head), 0);
    EXPECT_EQ(FirstEntrySList(&head), nullptr);
    ASSERT_EQ(chain, &n[1].link);
    EXPECT_EQ(chain->Next, &n[0].link);
    EXPECT_EQ(chain->Next->Next, nullptr);
}

TEST(SList, HeaderChangesEvenWhenTheSameEntryIsBackOnTop)
{
    // The sequence count is what keeps a compare-exchange on the header from mistaking
    // "popped and pushed back" for "unchanged".
    SLIST_HEADER head;
    InitializeSListHead(&head);
    Node n[2] = {};
    InterlockedPushEntrySList(&head, &n[0].link);
    InterlockedPushEntrySList(&head, &n[1].link);
    // Snapshot with n[1] on top and depth 2. Popping and pushing n[1] restores both, so only the
    // sequence can tell the two states apart.
    SLIST_HEADER before = head;
    InterlockedPopEntrySList(&head);
    InterlockedPushEntrySList(&head, &n[1].link);
    EXPECT_EQ(head.Region, before.Region);
    EXPECT_EQ(head.HeaderX64.Depth, before.HeaderX64.Depth);
    EXPECT_NE(head.HeaderX64.Sequence, before.HeaderX64.Sequence);
    // NextEntry holds the address without its low four bits, which are zero for a 16-byte aligned
    // entry: 0x1230 is stored as 0x123, and the shift brings it back.
    EXPECT_EQ(reinterpret_cast<PSLIST_ENTRY>(static_cast<uintptr_t>(head.HeaderX64.NextEntry) << 4), &n[1].link);
}

TEST(SListDeathTest, MisalignedHeaderAndEntryStopTheMachine)
{
    // The buffer itself is aligned, so buffer + 8 is certain to be misaligned by 8. Each
    // EXPECT_DEATH statement runs in a child process, so the test goes on after it.
    alignas(16) unsigned char buffer[64] = {};
    EXPECT_DEATH(InitializeSListHead(reinterpret_cast<PSLIST_HEADER>(buffer + 8)),
                 "KMODE_EXCEPTION_NOT_HANDLED: SLIST_HEADER at .* is not 16-byte aligned");
    SLIST_HEADER head;
    InitializeSListHead(&head);
    EXPECT_DEATH(InterlockedPushEntrySList(&head, reinterpret_cast<PSLIST_ENTRY>(buffer + 8)),
                 "SLIST_ENTRY at .* is not 16-byte aligned");
}

TEST(SList, UsableAtHighLevel)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    SLIST_HEADER head;
    InitializeSListHead(&head);
    Node n{};
    KIRQL old;
    // At HIGH_LEVEL interrupts are masked, so push and pop must work without waiting or lowering
    // the level.
    KeRaiseIrql(HIGH_LEVEL, &old);
    InterlockedPushEntrySList(&head, &n.link);
    EXPECT_EQ(InterlockedPopEntrySList(&head), &n.link);
    KeLowerIrql(old);
}

// Threads pop entries, hold them briefly and push them back; a node held by two
// threads at once, or missing at the end, is a lost or duplicated entry.
TEST(SList, ConcurrentPopAndPushNeitherLosesNorDuplicates)
{
    g7::Machine machine;
    constexpr int kNodes = 64;
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<Node> nodes(kNodes);
    SLIST_HEADER head;
    InitializeSListHead(&head);
    for (int i = 0; i < kNodes; i++) {
        nodes[i].id = i;
        InterlockedPushEntrySList(&head, &nodes[i].link);
    }
    std::atomic<int> duplicates{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            g7::MachineScope scope(machine, t % machine.processor_count());
            PSLIST_ENTRY held[3];
            for (int round = 0; round < kRounds; round++) {
                int n = 0;
                // Holds one, two or three entries in turn, which is why held has three slots. On
                // an empty list the loop breaks with n equal to the number really held, so the
                // loop below returns exactly those.
                for (; n < 1 + round % 3; n++) {
                    held[n] = InterlockedPopEntrySList(&head);
                    if (held[n] == nullptr) break;
                    // fetch_add returns the earlier count, so anything but 0 means another thread
                    // holds this node too.
                    if (reinterpret_cast<Node*>(held[n])->holders.fetch_add(1) != 0) duplicates++;
                }
                while (n-- > 0) {
                    // The count must drop before the push: once the node is back on the list
                    // another thread can pop it at once, and would report a false duplicate.
                    // Pushing in reverse order of popping also tends to put the same entry back on
                    // top, the case the sequence count guards.
                    reinterpret_cast<Node*>(held[n])->holders.fetch_sub(1);
                    InterlockedPushEntrySList(&head, held[n]);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(duplicates.load(), 0);
    EXPECT_EQ(QueryDepthSList(&head), kNodes);
    std::vector<int> seen(kNodes, 0);
    int count = 0;
    for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e != nullptr; e = e->Next, count++)
        seen[reinterpret_cast<Node*>(e)->id]++;
    // The total and the per-node counts together show that no node was lost or linked twice.
    EXPECT_EQ(count, kNodes);
    for (int i = 0; i < kNodes; i++) EXPECT_EQ(seen[i], 1) << "node " << i;
}

TEST(SList, ConcurrentPushersAndOnePopperDeliverEveryEntryOnce)
{
    g7::Machine machine;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<Node> nodes(kThreads * kPerThread);
    SLIST_HEADER head;
    InitializeSListHead(&head);
    // Written only by the popper and read after it is joined, so plain ints are enough.
    std::vector<int> seen(nodes.size(), 0);
    std::atomic<bool> pushing{true};
    std::thread popper([&] {
        g7::MachineScope scope(machine, 1);
        for (;;) {
            // The flag is read before draining. Once it reads false all pushes are done, so this
            // pass empties the list for good; reading it after the drain could miss entries pushed
            // in between.
            bool last_pass = !pushing.load();
            for (PSLIST_ENTRY e = InterlockedPopEntrySList(&head); e != nullptr; e = InterlockedPopEntrySList(&head))
                seen[reinterpret_cast<Node*>(e)->id]++;
            if (last_pass) break;
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; t++) {
        pushers.emplace_back([&, t] {
            g7::MachineScope scope(machine, t % machine.processor_count());
            for (int i = 0; i < kPerThread; i++) {
                Node& n = nodes[t * kPerThread + i];
                // Each thread has its own range of nodes, for example thread 2 with i = 5 uses
                // 10005. The id is set before the push, since the popper may read it right after.
                n.id = t * kPerThread + i;
                InterlockedPushEntrySList(&head, &n.link);
            }
        });
    }
    for (auto& t : pushers) t.join();
    // Cleared only after the pushers are joined, which the popper's last pass relies on.
    pushing = false;
    popper.join();
    EXPECT_EQ(QueryDepthSList(&head), 0);
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "node " << i;
}

}  // namespace
