// The provider's one way of handing a message buffer (a CPL or a firmware work request)
// to the adapter: copied into a packet context and sent on the control or the offload
// ring, as the buffer's queue word says.
#pragma once

#include <wdm.h>

#include "iwarp/pkt_ctx_pool.h"

typedef struct _xriw_rdev xriw_rdev;
typedef struct _skb skb;

// Sends `buf` in `spare` (a packet context the caller reserved; NULL: one is allocated,
// tag "pctx"). The buffer is consumed in every case. `completion` runs once the adapter
// has taken the request; without one the context is freed then. 0, -12 (no context),
// -5 (the device is stopped: nothing sent, the context freed) or the send's error (the
// context freed). IRQL <= DISPATCH_LEVEL.
int xriw_ofld_send(xriw_rdev* rdev, skb* buf, pkt_ctx* spare, pkt_ctx_completion completion);
