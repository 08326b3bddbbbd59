// Close, abort and endpoint timers.
#include "nic/trace_log.h"

#include "iwarp/cm/handlers.h"

#include "iwarp/device.h"
#include "iwarp/cm/work_list.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/skb.h"

int peer_close(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the peer's FIN)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int peer_abort(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the peer's reset)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int abort_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the reply to an abort sent)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int close_con_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the reply to a close sent)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int terminate(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the peer's RDMA terminate)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int fw4_ack(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: acknowledged data and credits)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

void xriw_set_tcb_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the reply to a TCB update)
    xriw_cm_unhandled(__func__, buf);
    xriw_cm_free(dev, buf);
}

void xriw_peer_abort_intr(xriw_dev* dev, skb* buf)
{
    // TODO(close: wake what waits on the aborted connection before the abort is handled)
    xriw_sched(dev, buf);
}

void xriw_process_expired_eps(xriw_dev* dev)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: endpoint timers; no endpoint has a timer yet, so none expires)
}
