// skb message buffers and their locked queues.
#include "rdma/skb.h"

#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

// On no queue: self-linked (fresh or reset) or holding the removal values (dequeued).
static bool _skb_on_queue(const skb* buf)
{
    return buf->list.Flink != &buf->list && !rdma_list_is_poisoned(&buf->list);
}

static void _skb_reset(skb* buf, ULONG size)
{
    buf->head = (PUCHAR)(buf + 1);
    buf->size = size;
    buf->data = buf->head + SKB_HEADROOM;
    buf->len = 0;
    InitializeListHead(&buf->list);
    buf->users = 1;
    buf->transport_header = buf->data;
    buf->network_header = buf->data;
}

skb* alloc_skb(ULONG len, ULONG tag)
{
    SIZE_T area = (SIZE_T)SKB_HEADROOM + len + SKB_TAILROOM;
    auto* buf = (skb*)rdma_zalloc(sizeof(skb) + area, tag);
    if (buf == NULL) return NULL;
    buf->pool_tag = tag;
    _skb_reset(buf, (ULONG)area);
    return buf;
}

void init_skb(skb* buf, ULONG n)
{
    ULONG tag = buf->pool_tag;
    RtlZeroMemory(buf, sizeof(*buf));
    buf->pool_tag = tag;
    RtlZeroMemory(buf + 1, n);
    _skb_reset(buf, n);
}

void skb_get(skb* buf) { InterlockedIncrement(&buf->users); }

void kfree_skb(skb* buf)
{
    if (buf == NULL) return;
    if (InterlockedDecrement(&buf->users) != 0) return;
    // Freeing a buffer that a queue still links would leave the queue pointing into
    // freed pool.
    if (_skb_on_queue(buf)) rdma_list_reuse_failed(&buf->list);
    ExFreePoolWithTag(buf, buf->pool_tag);
}

void skb_queue_head_init(skb_queue_head* q)
{
    InitializeListHead(&q->list);
    KeInitializeSpinLock(&q->lock);
}

void skb_queue_tail(skb_queue_head* q, skb* buf)
{
    // Linking a buffer that is on a queue already would splice two queues together.
    if (_skb_on_queue(buf)) rdma_list_reuse_failed(&buf->list);
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&q->lock, &lh);
    InsertTailList(&q->list, &buf->list);
    rdma_spin_unlock(&lh);
}

skb* skb_dequeue(skb_queue_head* q)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&q->lock, &lh);
    PLIST_ENTRY entry = rdma_list_remove_head(&q->list);
    rdma_spin_unlock(&lh);
    return entry != NULL ? CONTAINING_RECORD(entry, skb, list) : NULL;
}
