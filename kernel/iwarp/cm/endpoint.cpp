// The provider connection manager's endpoint records.
#include "nic/trace_log.h"

#include "iwarp/cm/endpoint.h"

#include "rdma/err.h"

void xriw_dump_ep(ep_common* ep)
{
    // TODO(endpoint records: trace the listener's or connection's state line)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "    ep %p\n", ep);
}

void xriw_ep_put(xriw_ep* ep)
{
    if (InterlockedDecrement(&ep->refcnt) == 0) _xriw_free_ep(ep);
}

void _xriw_free_ep(xriw_ep* ep)
{
    // TODO(connection manager: release the endpoint's tid, spare buffers and record)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p", __func__, (PVOID)ep);
}

int xriw_ep_disconnect(xriw_ep* ep, int abrupt, ULONG tag)
{
    UNREFERENCED_PARAMETER(tag);
    // TODO(connection manager: send the close (abrupt: the abort) of the connection and
    // drive the endpoint through its closing states)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p abrupt %d: not built yet", __func__, (PVOID)ep, abrupt);
    return -RDMA_ENOSYS;
}
