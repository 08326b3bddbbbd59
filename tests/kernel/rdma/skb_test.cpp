// skb message buffers, their queues, and the removal values of unlinked list entries.
#include <gtest/gtest.h>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/skb.h"

namespace {

// Pool accounting is queried by this tag, so the live byte and live count checks see just the
// allocations made with it.
constexpr ULONG kTag = RDMA_TAG("skb1");

class RdmaSkbTest : public ::testing::Test {
protected:
    // Declared before scope_, which is constructed from a reference to it. Members are destroyed
    // in reverse order, so the scope goes away while the machine still exists.
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};

    void TearDown() override
    {
        // Each entry returned by Shutdown becomes a separate non-fatal failure, so one bad test
        // reports them all. A test therefore has to free its buffers itself before it ends.
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
};
using RdmaSkbDeathTest = RdmaSkbTest;

TEST_F(RdmaSkbTest, AFreshBufferHasHeadroomTailroomAndOneReference)
{
    skb* buf = alloc_skb(100, kTag);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->head, (PUCHAR)buf + 248);
    // 376 is the 248 bytes in front of head plus 128 bytes of headroom.
    EXPECT_EQ(buf->data - (PUCHAR)buf, 376);
    // size counts the whole area from head: 128 headroom, 100 requested and 128 tailroom, 356 in
    // all. The 248 bytes before head are not in it, but they do appear in the pool total below,
    // which is 604.
    EXPECT_EQ(buf->size, 100u + 256u);
    EXPECT_EQ(buf->len, 0u);
    EXPECT_EQ(buf->users, 1);
    EXPECT_EQ(buf->transport_header, buf->data);
    EXPECT_EQ(buf->network_header, buf->data);
    // A buffer on no queue links to itself, and kfree_skb accepts it in that state.
    EXPECT_EQ(buf->list.Flink, &buf->list);
    EXPECT_EQ(buf->list.Blink, &buf->list);
    EXPECT_EQ(g7::PoolLiveBytes(machine_, kTag), 248u + 128u + 100u + 128u);
    kfree_skb(buf);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 0u);

    // The fault name ends in the text of kTag, and with it set alloc_skb reports the failed
    // allocation as a null return.
    g7::InjectFault(machine_, "pool:skb1");
    EXPECT_EQ(alloc_skb(100, kTag), nullptr);
}

// The steps share one buffer, so each row starts from the state the previous row left and their
// order matters. Put changes only len, push and pull move data and len in opposite directions, and
// trim can only shorten. Trimming to 30 at length 24 changes nothing, and the last push of 134
// uses up all the headroom, giving offset 0 and length 4 + 134 = 138.
TEST_F(RdmaSkbTest, LengthOperationsMoveDataAndLength)
{
    enum Op { Put, Push, Pull, Trim };
    struct Step {
        Op op;
        ULONG n;
        int data_offset;  // data - head afterwards
        ULONG len;
        int returned;  // returned pointer - head (-1: none)
    };
    // skb_put returns the start of the data, not the end of the old data.
    const Step steps[] = {
        {Put, 20, 128, 20, 128},  {Put, 10, 128, 30, 128}, {Push, 8, 120, 38, 120}, {Pull, 14, 134, 24, 134},
        {Trim, 30, 134, 24, -1}, {Trim, 4, 134, 4, -1},    {Push, 134, 0, 138, 0},
    };
    skb* buf = alloc_skb(64, kTag);
    ASSERT_NE(buf, nullptr);
    for (const Step& s : steps) {
        // Stays null for Trim, which yields no pointer; the -1 in those rows skips the pointer
        // check.
        PUCHAR r = nullptr;
        switch (s.op) {
        case Put: r = skb_put(buf, s.n); break;
        case Push: r = skb_push(buf, s.n); break;
        case Pull: r = skb_pull(buf, s.n); break;
        case Trim: skb_trim(buf, s.n); break;
        }
        EXPECT_EQ(buf->data - buf->head, s.data_offset) << "op " << s.op << " n " << s.n;
        EXPECT_EQ(buf->len, s.len) << "op " << s.op << " n " << s.n;
        if (s.returned >= 0) {
            EXPECT_EQ(r - buf->head, s.returned) << "op " << s.op << " n " << s.n;
        }
    }
    kfree_skb(buf);
}

TEST_F(RdmaSkbTest, CopiesAndHeaderPointersWorkFromTheDataStart)
{
    skb* buf = alloc_skb(64, kTag);
    ASSERT_NE(buf, nullptr);
    const UCHAR bytes[6] = {1, 2, 3, 4, 5, 6};
    skb_put(buf, 16);
    skb_copy_to_linear_data(buf, bytes, 6);
    // Offset 10 plus 6 bytes ends exactly at the 16 bytes reserved by skb_put. Bytes 6 to 9 are
    // never written here, so they are not compared.
    skb_copy_to_linear_data_offset(buf, 10, bytes, 6);
    UCHAR out[16] = {};
    skb_copy_from_linear_data(buf, out, 16);
    EXPECT_EQ(0, memcmp(out, bytes, 6));
    EXPECT_EQ(0, memcmp(out + 10, bytes, 6));

    // Moving data first shows that header offsets count from the current data, not from head or
    // the original start. The transport header ends up at 4 + 8 = 12 bytes past the original
    // start.
    skb_pull(buf, 4);
    skb_reset_transport_header(buf);
    EXPECT_EQ(skb_transport_header(buf), buf->data);
    skb_set_transport_header(buf, 8);
    skb_set_network_header(buf, 2);
    EXPECT_EQ(skb_transport_header(buf), buf->data + 8);
    EXPECT_EQ(buf->network_header, buf->data + 2);
    kfree_skb(buf);
}

TEST_F(RdmaSkbTest, ReferencesKeepTheBufferUntilTheLastFree)
{
    kfree_skb(nullptr);
    skb* buf = alloc_skb(8, kTag);
    ASSERT_NE(buf, nullptr);
    skb_get(buf);
    EXPECT_EQ(buf->users, 2);
    kfree_skb(buf);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 1u);
    // Reading buf after a kfree_skb is valid only because skb_get left a second reference; the
    // next call releases the memory.
    EXPECT_EQ(buf->users, 1);
    kfree_skb(buf);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 0u);
}

TEST_F(RdmaSkbTest, InitResetsARecycledBufferAndKeepsItsTag)
{
    skb* buf = alloc_skb(200, kTag);
    ASSERT_NE(buf, nullptr);
    // The fill pattern makes it visible which bytes init_skb clears.
    memset(buf->head, 0xAB, 200);
    skb_put(buf, 50);
    // Raises users to 2 so that the reset to 1 can be seen. After init_skb a single kfree_skb is
    // enough.
    skb_get(buf);
    buf->queue = 1;
    init_skb(buf, 64);
    EXPECT_EQ(buf->size, 64u);
    EXPECT_EQ(buf->data, buf->head + 128);
    EXPECT_EQ(buf->len, 0u);
    EXPECT_EQ(buf->users, 1);
    EXPECT_EQ(buf->queue, 0u);
    EXPECT_EQ(buf->transport_header, buf->data);
    EXPECT_EQ(buf->list.Flink, &buf->list);
    for (int i = 0; i < 64; i++) ASSERT_EQ(buf->head[i], 0) << i;
    // Clearing covers head[0] to head[63] for a size of 64, and the byte after it keeps the
    // pattern. The size given to init_skb is thus counted from head, whereas alloc_skb adds
    // headroom and tailroom to its argument.
    EXPECT_EQ(buf->head[64], 0xAB);
    kfree_skb(buf);  // frees with the tag of the allocation
}

TEST_F(RdmaSkbTest, QueuesAreFifoAndDequeuedBuffersCarryTheRemovalValues)
{
    skb_queue_head q;
    skb_queue_head_init(&q);
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    skb* bufs[3];
    // The reference to the pointer stores each buffer in the array, which the dequeue loop then
    // uses as the expected order.
    for (skb*& b : bufs) {
        b = alloc_skb(8, kTag);
        ASSERT_NE(b, nullptr);
        skb_queue_tail(&q, b);
    }
    for (skb* b : bufs) {
        skb* got = skb_dequeue(&q);
        ASSERT_EQ(got, b);
        // Dequeuing leaves two distinct marker values in the links instead of pointing the entry
        // back at itself.
        EXPECT_EQ((ULONG_PTR)got->list.Flink, 0x100100u);
        EXPECT_EQ((ULONG_PTR)got->list.Blink, 0x200200u);
    }
    EXPECT_EQ(skb_dequeue(&q), nullptr);
    EXPECT_TRUE(IsListEmpty(&q.list));
    // A dequeued buffer may be queued again.
    skb_queue_tail(&q, bufs[1]);
    EXPECT_EQ(skb_dequeue(&q), bufs[1]);
    // These buffers still hold the removal values, so kfree_skb must accept those as well as
    // self-linked entries.
    for (skb* b : bufs) kfree_skb(b);
}

TEST_F(RdmaSkbDeathTest, QueueingABufferThatIsOnAQueueStops)
{
    // The statement runs in a child process, so the buffer it leaves allocated does not reach this
    // fixture's Shutdown check. The first skb_queue_tail succeeds; the second finds the buffer
    // linked into a and stops before b takes it.
    EXPECT_DEATH(
        {
            skb_queue_head a;
            skb_queue_head b;
            skb_queue_head_init(&a);
            skb_queue_head_init(&b);
            skb* buf = alloc_skb(8, kTag);
            skb_queue_tail(&a, buf);
            skb_queue_tail(&b, buf);
        },
        "BUGCHECK 0x00000139");
}

TEST_F(RdmaSkbDeathTest, FreeingABufferThatIsOnAQueueStops)
{
    // Releasing a queued buffer would leave q pointing at freed memory, so kfree_skb stops while
    // the buffer is still linked.
    EXPECT_DEATH(
        {
            skb_queue_head q;
            skb_queue_head_init(&q);
            skb* buf = alloc_skb(8, kTag);
            skb_queue_tail(&q, buf);
            kfree_skb(buf);
        },
        "BUGCHECK 0x00000139");
}

struct Node {
    LIST_ENTRY link;
    int value;
};

TEST_F(RdmaSkbTest, UnlinkedListEntriesCarryTheRemovalValues)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    Node n[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    for (Node& x : n) InsertTailList(&head, &x.link);
    // Removing the middle entry joins its neighbours, so n[0] then leads straight to n[2].
    rdma_list_del(&n[1].link);
    EXPECT_TRUE(rdma_list_is_poisoned(&n[1].link));
    EXPECT_EQ(head.Flink, &n[0].link);
    EXPECT_EQ(n[0].link.Flink, &n[2].link);
    EXPECT_EQ(rdma_list_remove_head(&head), &n[0].link);
    EXPECT_TRUE(rdma_list_is_poisoned(&n[0].link));
    // Unlike rdma_list_del, this variant leaves the entry linked to itself, not holding the
    // removal values.
    rdma_list_del_init(&n[2].link);
    EXPECT_EQ(n[2].link.Flink, &n[2].link);
    EXPECT_TRUE(IsListEmpty(&head));
    EXPECT_EQ(rdma_list_remove_head(&head), nullptr);
}

TEST_F(RdmaSkbDeathTest, UnlinkingAnEntryTwiceStopsInsteadOfWritingThroughItsLinks)
{
    // After the first removal the links hold the marker values, which are not usable addresses to
    // write through. The second call has to recognise them, and the pattern also requires the
    // parenthesised values in the output to begin with 3.
    EXPECT_DEATH(
        {
            LIST_ENTRY head;
            InitializeListHead(&head);
            Node a = {};
            InsertTailList(&head, &a.link);
            rdma_list_del(&a.link);
            rdma_list_del(&a.link);
        },
        "BUGCHECK 0x00000139.*\\(3, ");
}

}  // namespace
