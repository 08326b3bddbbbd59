// Active open: offloaded TCP connections the provider opens and the MPA request.
#include "nic/trace_log.h"

#include "iwarp/cm/handlers.h"

#include "iwarp/device.h"
#include "iwarp/cm/work_list.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/skb.h"

namespace {
// Until the handler exists the message is only traced; the caller frees it.
void _Unhandled(const char* func, skb* buf)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s: opcode 0x%x of %u bytes not handled yet", func,
             buf->len != 0 ? (ULONG)buf->data[0] : 0u, buf->len);
}
void IwarpFree(xriw_dev* dev, skb* buf) { dev->rdev.lli.adapter->IwarpModeOps->free_skb(NULL, buf); }
}  // namespace

int act_open_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(active open: the reply to an active open)
    _Unhandled(__func__, buf);
    return 0;
}

int act_establish(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(active open: the connection established, the MPA request sent)
    _Unhandled(__func__, buf);
    return 0;
}

void active_ofld_conn_reply(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(active open: the firmware's offload-connection reply)
    _Unhandled(__func__, buf);
    IwarpFree(dev, buf);
}
