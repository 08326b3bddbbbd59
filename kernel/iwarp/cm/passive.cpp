// Passive open: listeners, connection requests, accept and reject.
#include "nic/trace_log.h"

#include "iwarp/cm/passive.h"

void xriw_abort_and_put_ep(iw_cm_id* cm_id)
{
    // TODO(passive open: abrupt disconnect of the request's endpoint, then drop its reference)
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "abort of request endpoint not done (cm_id %p)\n", cm_id);
}
