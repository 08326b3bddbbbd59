// skb: the message buffer of the RDMA core and the iWARP provider, and skb_queue_head,
// a locked queue of them.
//
// One pool block holds the header and then the buffer area: 128 bytes of headroom, the
// requested length and 128 bytes of tailroom. The header is 248 bytes, so a fresh
// buffer's data starts 376 bytes into the block.
//
// The length operations check nothing: a caller stays within the headroom and the
// length it allocated (lengths taken from the adapter or a peer are validated first).
#pragma once

#include <wdm.h>

constexpr ULONG SKB_HEADROOM = 128;
constexpr ULONG SKB_TAILROOM = 128;

typedef struct _skb {
    PUCHAR head;  // start of the buffer area
    ULONG size;   // bytes of the buffer area
    PUCHAR data;  // start of the data
    ULONG len;    // bytes of data
    // Queue link: self-linked while on no queue; after skb_dequeue it holds the
    // removal values of rdma/list.h.
    LIST_ENTRY list;
    LONG users;               // reference count, changed only by interlocked operations
    ULONG queue;              // chosen transmit queue; bit 0: send on the control queue
    PVOID owner;              // the device a received buffer belongs to
    PUCHAR transport_header;
    PUCHAR network_header;
    ULONG pool_tag;           // the tag the block was allocated with
    UCHAR cb[164];            // scratch area of the buffer's current owner
} skb;
static_assert(offsetof(skb, head) == 0);
static_assert(offsetof(skb, size) == 8);
static_assert(offsetof(skb, data) == 16);
static_assert(offsetof(skb, len) == 24);
static_assert(offsetof(skb, list) == 32);
static_assert(offsetof(skb, users) == 48);
static_assert(offsetof(skb, queue) == 52);
static_assert(offsetof(skb, owner) == 56);
static_assert(offsetof(skb, transport_header) == 64);
static_assert(offsetof(skb, network_header) == 72);
static_assert(sizeof(skb) == 248);
static_assert(sizeof(skb) + SKB_HEADROOM == 376);

typedef struct _skb_queue_head {
    LIST_ENTRY list;  // circular through the buffers' links; empty when self-linked
    KSPIN_LOCK lock;
} skb_queue_head;

// A buffer for `len` bytes of data with one reference, or NULL.
skb* alloc_skb(ULONG len, ULONG tag);
// Resets a buffer taken back from a free list: the header and the first `n` bytes of the
// buffer area cleared, size n, empty data at head + 128, one reference.
void init_skb(skb* buf, ULONG n);
void skb_get(skb* buf);
// Drops a reference and frees the block with the last one; NULL is ignored. A buffer
// still on a queue is never freed: that stops the machine.
void kfree_skb(skb* buf);

// Appends n bytes; returns the data start (not the end of the old data).
inline PUCHAR skb_put(skb* buf, ULONG n)
{
    buf->len += n;
    return buf->data;
}

inline PUCHAR skb_push(skb* buf, ULONG n)
{
    buf->data -= n;
    buf->len += n;
    return buf->data;
}

inline PUCHAR skb_pull(skb* buf, ULONG n)
{
    buf->data += n;
    buf->len -= n;
    return buf->data;
}

inline void skb_trim(skb* buf, ULONG n)
{
    if (n < buf->len) buf->len = n;
}

inline void skb_copy_from_linear_data(const skb* buf, PVOID to, ULONG n) { memcpy(to, buf->data, n); }
inline void skb_copy_to_linear_data(skb* buf, const void* from, ULONG n) { memcpy(buf->data, from, n); }
inline void skb_copy_to_linear_data_offset(skb* buf, ULONG offset, const void* from, ULONG n)
{
    memcpy(buf->data + offset, from, n);
}

inline void skb_reset_transport_header(skb* buf) { buf->transport_header = buf->data; }
inline void skb_set_transport_header(skb* buf, ULONG offset) { buf->transport_header = buf->data + offset; }
inline void skb_set_network_header(skb* buf, ULONG offset) { buf->network_header = buf->data + offset; }
inline PUCHAR skb_transport_header(const skb* buf) { return buf->transport_header; }

void skb_queue_head_init(skb_queue_head* q);
// Appends under the queue's lock. A buffer already on a queue stops the machine.
void skb_queue_tail(skb_queue_head* q, skb* buf);
// The first buffer, unlinked under the lock, or NULL for an empty queue.
skb* skb_dequeue(skb_queue_head* q);
