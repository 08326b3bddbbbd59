// LIST_ENTRY and SINGLE_LIST_ENTRY helpers, their integrity checks, and the
// spin-lock-guarded Ex forms.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "g7/machine.h"
#include "wdm.h"

namespace {

// Checks the doubly and singly linked list helpers by comparing whole lists after each group of
// operations, and checks that broken links are caught. Items carry a value beside their link, and
// Values() turns a list back into those values by walking it both ways. The ListEntry tests call
// the helpers directly, with no machine; the corruption table feeds a death test that rebuilds a
// small list for each row. The ListEx tests need a current machine, because their calls take a
// spin lock around each operation, and they end with several threads sharing one list.
struct Item {
    int value;
    LIST_ENTRY link;
};

// Returns the values from first to last, or an empty vector for an empty list. The head is a bare
// LIST_ENTRY outside any Item, so the walk stops on reaching it and never converts it with
// CONTAINING_RECORD.
std::vector<int> Values(const LIST_ENTRY* head)
{
    std::vector<int> values;
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        values.push_back(CONTAINING_RECORD(e, Item, link)->value);
    // Walking backwards must give the same list reversed, or a Blink is wrong.
    std::vector<int> backwards;
    // Each value is put in front of the earlier ones, so the backward walk ends up in forward
    // order and can be compared directly.
    for (const LIST_ENTRY* e = head->Blink; e != head; e = e->Blink)
        backwards.insert(backwards.begin(), CONTAINING_RECORD(e, Item, link)->value);
    EXPECT_EQ(values, backwards);
    return values;
}

TEST(ListEntry, InsertAndRemoveKeepOrderAndLinks)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    // Each value equals its index, so the expected vectors name the items themselves.
    Item items[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    InsertTailList(&head, &items[1].link);
    InsertTailList(&head, &items[2].link);
    // Inserted third but at the head, so 0 lands before 1 and 2.
    InsertHeadList(&head, &items[0].link);
    InsertTailList(&head, &items[3].link);
    InsertTailList(&head, &items[4].link);
    EXPECT_FALSE(IsListEmpty(&head));
    EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2, 3, 4}));

    EXPECT_EQ(RemoveHeadList(&head), &items[0].link);
    EXPECT_EQ(RemoveTailList(&head), &items[4].link);
    // RemoveEntryList returns TRUE when the removal leaves the list empty, not when it succeeds.
    EXPECT_FALSE(RemoveEntryList(&items[2].link));  // 1 and 3 remain
    EXPECT_EQ(Values(&head), (std::vector<int>{1, 3}));
    EXPECT_FALSE(RemoveEntryList(&items[1].link));
    EXPECT_TRUE(RemoveEntryList(&items[3].link));  // the list is empty now
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListEntry, RemovingFromAnEmptyListReturnsTheHead)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    // An empty head points to itself, so the result is the head and never null. A caller must test
    // IsListEmpty or compare with the head before treating the result as an entry.
    EXPECT_EQ(RemoveHeadList(&head), &head);
    EXPECT_EQ(RemoveTailList(&head), &head);
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(ListEntry, AppendTailListSplicesAHeadlessList)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a[2] = {{1, {}}, {2, {}}};
    for (Item& i : a) InsertTailList(&head, &i.link);
    // A second list with no head: its entries form a circle through the first one.
    Item b[3] = {{3, {}}, {4, {}}, {5, {}}};
    // The first entry plays the part of the head while the circle is built: inserting at its tail
    // places 4 and then 5 behind 3.
    InitializeListHead(&b[0].link);
    InsertTailList(&b[0].link, &b[1].link);
    InsertTailList(&b[0].link, &b[2].link);
    // Takes the first entry of the circle, not a separate head, so 3 itself is spliced in as well.
    AppendTailList(&head, &b[0].link);
    EXPECT_EQ(Values(&head), (std::vector<int>{1, 2, 3, 4, 5}));

    LIST_ENTRY empty;
    InitializeListHead(&empty);
    Item c{6, {}};
    // A single entry linked to itself is the smallest circle that can be appended, here to an
    // empty list.
    InitializeListHead(&c.link);
    AppendTailList(&empty, &c.link);
    EXPECT_EQ(Values(&empty), (std::vector<int>{6}));
}

TEST(ListEntry, SingleListPushesAndPopsLastInFirstOut)
{
    SINGLE_LIST_ENTRY head{nullptr};
    SINGLE_LIST_ENTRY e[3];
    EXPECT_EQ(PopEntryList(&head), nullptr);
    // Pushed in the order e[0], e[1], e[2], so they come off in the reverse order.
    for (auto& x : e) PushEntryList(&head, &x);
    EXPECT_EQ(PopEntryList(&head), &e[2]);
    EXPECT_EQ(PopEntryList(&head), &e[1]);
    EXPECT_EQ(PopEntryList(&head), &e[0]);
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

// Each case builds head <-> a <-> b <-> c, breaks one link, and runs the operation
// that must notice.
struct Corruption {
    const char* name;
    // Here e[0], e[1] and e[2] are a, b and c. e[3] is never linked, and serves as the new entry
    // in the insert rows.
    void (*corrupt)(LIST_ENTRY* head, LIST_ENTRY* e);
    void (*operate)(LIST_ENTRY* head, LIST_ENTRY* e);
    // The reason alone; the test puts the bug check code and the address pattern in front of it.
    const char* message;
};

// A real entry with null links for corrupted links to point at: reading through it is valid
// memory, and it never points back to the list. It is global so that the captureless lambdas can
// name it.
LIST_ENTRY g_stray;

// Removing an end checks two pairs of links, the head with the end entry and the end entry with
// its neighbour, so each end has two rows. In the row that removes twice, the first removal is the
// corruption: it joins e[0] and e[2], so e[2].Blink no longer leads to e[1] when the second
// removal looks.
const Corruption kCorruptions[] = {
    {"remove entry whose next does not point back", [](LIST_ENTRY*, LIST_ENTRY* e) { e[2].Blink = &g_stray; },
     [](LIST_ENTRY*, LIST_ENTRY* e) { RemoveEntryList(&e[1]); }, "Flink->Blink != entry"},
    {"remove entry whose previous does not point forward", [](LIST_ENTRY*, LIST_ENTRY* e) { e[0].Flink = &g_stray; },
     [](LIST_ENTRY*, LIST_ENTRY* e) { RemoveEntryList(&e[1]); }, "Blink->Flink != entry"},
    {"remove the same entry twice", [](LIST_ENTRY*, LIST_ENTRY* e) { RemoveEntryList(&e[1]); },
     [](LIST_ENTRY*, LIST_ENTRY* e) { RemoveEntryList(&e[1]); }, "Flink->Blink != entry"},
    {"remove head whose first entry does not point back", [](LIST_ENTRY*, LIST_ENTRY* e) { e[0].Blink = &g_stray; },
     [](LIST_ENTRY* h, LIST_ENTRY*) { RemoveHeadList(h); }, "first entry's Blink != list head"},
    {"remove head whose second entry does not point back", [](LIST_ENTRY*, LIST_ENTRY* e) { e[1].Blink = &g_stray; },
     [](LIST_ENTRY* h, LIST_ENTRY*) { RemoveHeadList(h); }, "Flink->Blink != entry"},
    {"remove tail whose last entry does not point forward", [](LIST_ENTRY*, LIST_ENTRY* e) { e[2].Flink = &g_stray; },
     [](LIST_ENTRY* h, LIST_ENTRY*) { RemoveTailList(h); }, "last entry's Flink != list head"},
    {"remove tail whose next to last does not point forward",
     [](LIST_ENTRY*, LIST_ENTRY* e) { e[1].Flink = &g_stray; }, [](LIST_ENTRY* h, LIST_ENTRY*) { RemoveTailList(h); },
     "Blink->Flink != entry"},
    {"insert tail behind a last entry that does not point to the head",
     [](LIST_ENTRY*, LIST_ENTRY* e) { e[2].Flink = &g_stray; },
     [](LIST_ENTRY* h, LIST_ENTRY* e) { InsertTailList(h, &e[3]); }, "last entry's Flink != list head"},
    {"insert head before a first entry that does not point to the head",
     [](LIST_ENTRY*, LIST_ENTRY* e) { e[0].Blink = &g_stray; },
     [](LIST_ENTRY* h, LIST_ENTRY* e) { InsertHeadList(h, &e[3]); }, "first entry's Blink != list head"},
};

TEST(ListEntryDeathTest, EachCorruptionFailsFastWithItsReason)
{
    for (const Corruption& c : kCorruptions) {
        SCOPED_TRACE(c.name);
        // The list is built inside the death statement, so the damage stays in the child process
        // and each row starts from a whole list.
        EXPECT_DEATH(
            {
                LIST_ENTRY head;
                LIST_ENTRY e[4];
                InitializeListHead(&head);
                for (int i = 0; i < 3; i++) InsertTailList(&head, &e[i]);
                c.corrupt(&head, e);
                c.operate(&head, e);
            },
            std::string("BUGCHECK 0x00000139.*corrupt LIST_ENTRY at 0x[0-9a-f]+: ") + c.message);
    }
}

class ListEx : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    KSPIN_LOCK lock_ = 0;
};

// An insert returns the entry that was at that end before it, a remove returns the entry taken,
// and null stands for an empty list. This differs from RemoveHeadList, which returns the head when
// there is nothing to take.
TEST_F(ListEx, InterlockedCallsReturnThePreviousEndAndNullWhenEmpty)
{
    KeInitializeSpinLock(&lock_);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item items[3] = {{0, {}}, {1, {}}, {2, {}}};
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[1].link, &lock_), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &items[2].link, &lock_), &items[1].link);
    // The head insert reports the old first entry, items[1], although items[2] was the last one
    // inserted.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &items[0].link, &lock_), &items[1].link);
    EXPECT_EQ(Values(&head), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), &items[0].link);
    // The lock taken inside each call must be free again and the IRQL back at the caller's level.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock_));

    SINGLE_LIST_ENTRY single{nullptr};
    SINGLE_LIST_ENTRY s[2];
    EXPECT_EQ(ExInterlockedPopEntryList(&single, &lock_), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&single, &s[0], &lock_), nullptr);
    // A push returns the previous first entry, so the second push reports s[0].
    EXPECT_EQ(ExInterlockedPushEntryList(&single, &s[1], &lock_), &s[0]);
    EXPECT_EQ(ExInterlockedPopEntryList(&single, &lock_), &s[1]);
}

TEST_F(ListEx, InterlockedCallsWorkAboveDispatchLevelAndKeepTheIrql)
{
    KeInitializeSpinLock(&lock_);
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item item{7, {}};
    // HIGH_LEVEL is above the level an ordinary acquire raises to, so these calls must hold their
    // lock without bringing the IRQL down to DISPATCH_LEVEL.
    for (KIRQL level : {static_cast<KIRQL>(DISPATCH_LEVEL), static_cast<KIRQL>(HIGH_LEVEL)}) {
        KIRQL old;
        KeRaiseIrql(level, &old);
        EXPECT_EQ(ExInterlockedInsertTailList(&head, &item.link, &lock_), nullptr);
        EXPECT_EQ(KeGetCurrentIrql(), level);
        // Takes the item out again, so the next level starts with an empty list and can insert the
        // same item.
        EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock_), &item.link);
        EXPECT_EQ(KeGetCurrentIrql(), level);
        KeLowerIrql(old);
    }
}

TEST_F(ListEx, ConcurrentProducersAndConsumersLoseNothing)
{
    KeInitializeSpinLock(&lock_);
    LIST_ENTRY head;
    InitializeListHead(&head);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::vector<Item> items(kProducers * kPerProducer);
    // The value is the item's own index, so a consumer can find its slot in seen from the entry
    // alone.
    for (size_t i = 0; i < items.size(); i++) items[i].value = static_cast<int>(i);
    std::vector<std::atomic<int>> seen(items.size());
    std::atomic<int> consumed{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; p++) {
        threads.emplace_back([&, p] {
            // The modulo keeps the processor number within the machine's count when there are more
            // producers than processors.
            g7::MachineScope scope(machine_, p % machine_.processor_count());
            // Each producer links its own range, so no entry is inserted twice: producer 1 uses
            // items 2000 to 3999.
            for (int i = 0; i < kPerProducer; i++)
                ExInterlockedInsertTailList(&head, &items[p * kPerProducer + i].link, &lock_);
        });
    }
    for (int c = 0; c < 2; c++) {
        threads.emplace_back([&, c] {
            g7::MachineScope scope(machine_, c);
            // The end is told by the number of items taken, all 8000, and not by an empty list.
            while (consumed.load() < static_cast<int>(items.size())) {
                PLIST_ENTRY e = ExInterlockedRemoveHeadList(&head, &lock_);
                // Null may only mean that the producers are behind for a moment, so the consumer
                // yields and looks again.
                if (e == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                seen[CONTAINING_RECORD(e, Item, link)->value]++;
                consumed++;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(IsListEmpty(&head));
    // Exactly 1 for each item rules out both a lost entry and one handed to two consumers. ASSERT
    // stops at the first bad item instead of reporting thousands.
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

}  // namespace
