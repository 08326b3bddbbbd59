// The provider connection manager's endpoint records.
#pragma once

#include <wdm.h>

#include "iwarp/wait.h"

struct ep_common;  // the leading fields of listening and connection endpoints

typedef struct _skb skb;
typedef struct _pkt_ctx pkt_ctx;
typedef struct _xriw_dev xriw_dev;

// Traces the endpoint's state line (listener or connection).
void xriw_dump_ep(ep_common* ep);

// What a queue pair reads of its connection endpoint while it is bound to it: the
// connection's tid and offload queue for FW_RI_WR, the record the firmware's replies
// wake, the TCP sequence numbers the RDMA mode starts from, and the buffer and packet
// contexts reserved when the connection was made, so that a fini or TERMINATE can always
// be sent. The connection manager owns the rest of the record.
typedef struct _xriw_ep {
    xriw_dev* dev;
    ULONG hwtid;
    ULONG txq_idx;  // the offload queue's index; the message buffer's queue is twice it
    ULONG snd_seq;
    ULONG rcv_seq;
    xriw_wait_record wr_wait;
    skb* spare_skb;       // one FW_RI_WR (fini or TERMINATE); NULL once used
    pkt_ctx* spare_pkts;  // chain through ChainNext
    volatile LONG refcnt;
} xriw_ep;

inline void xriw_ep_get(xriw_ep* ep) { InterlockedIncrement(&ep->refcnt); }
// Drops a reference; the last calls _xriw_free_ep.
void xriw_ep_put(xriw_ep* ep);
void _xriw_free_ep(xriw_ep* ep);

// Starts the close of the endpoint's connection: graceful, or abrupt (a reset).
int xriw_ep_disconnect(xriw_ep* ep, int abrupt, ULONG tag);
