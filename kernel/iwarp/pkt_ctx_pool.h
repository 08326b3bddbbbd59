// The adapter's pool of control and offload request contexts (pkt_ctx).
#pragma once

#include <wdm.h>

struct NicCtx;

// Deletes the adapter's request-context pool and clears the adapter's pointer to it;
// nothing when the adapter has none.
void G7Iwarp_DeletePktCtxPool(NicCtx* Adapter);
