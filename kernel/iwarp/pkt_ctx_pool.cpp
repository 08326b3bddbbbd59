// Request-context pool. No adapter creates its pool yet, so there is none to delete.
#include "iwarp/pkt_ctx_pool.h"

void G7Iwarp_DeletePktCtxPool(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(lower-layer services: delete the lookaside list of pkt_ctx records made by G7Iwarp_CreatePktCtxPool)
}
