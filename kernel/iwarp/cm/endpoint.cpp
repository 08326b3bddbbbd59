// The provider connection manager's endpoint records.
#include "nic/trace_log.h"

#include "iwarp/cm/endpoint.h"

void xriw_dump_ep(ep_common* ep)
{
    // TODO(endpoint records: trace the listener's or connection's state line)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "    ep %p\n", ep);
}
