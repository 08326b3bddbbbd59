// Active open: offloaded TCP connections the provider opens and the MPA request.
#include "nic/trace_log.h"

#include "iwarp/cm/handlers.h"

#include "iwarp/device.h"
#include "iwarp/cm/work_list.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/skb.h"

int act_open_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(active open: the reply to an active open)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int act_establish(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(active open: the connection established, the MPA request sent)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

void active_ofld_conn_reply(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(active open: the firmware's offload-connection reply)
    xriw_cm_unhandled(__func__, buf);
    xriw_cm_free(dev, buf);
}
