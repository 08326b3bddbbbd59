// Close, abort and endpoint timers.
#include "nic/trace_log.h"

#include "iwarp/cm/handlers.h"

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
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

void start_ep_timer(xriw_ep* ep)
{
    // TODO(close: arm the endpoint timer for EPTimeout seconds with a reference of its own)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p: no timer yet", __func__, (PVOID)ep);
}

int stop_ep_timer(xriw_ep* ep)
{
    // TODO(close: stop the timer; the flag's bit-test-and-set decides who drops its
    // reference). No timer was started, so none is stopped and no reference is dropped.
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "ep %p stopping", (PVOID)ep);
    return 0;
}

void xriw_ep_timer_expired(PVOID context)
{
    // TODO(close: mark the endpoint expired and queue it for the work-queue thread)
    UNREFERENCED_PARAMETER(context);
}

int complete_abort_connection(xriw_ep* ep, skb* buf, BOOLEAN close_event, int status)
{
    UNREFERENCED_PARAMETER(close_event);
    UNREFERENCED_PARAMETER(status);
    // TODO(close: send ABORT_REQ and move the endpoint to aborting)
    if (buf != NULL) xriw_cm_free(ep->com.dev, buf);
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p: not built yet", __func__, (PVOID)ep);
    return -RDMA_ENOSYS;
}

int xriw_ep_disconnect(xriw_ep* ep, int abrupt, ULONG tag)
{
    UNREFERENCED_PARAMETER(tag);
    // TODO(close: send the close (abrupt: the abort) of the connection and drive the
    // endpoint through its closing states)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p abrupt %d: not built yet", __func__, (PVOID)ep, abrupt);
    return -RDMA_ENOSYS;
}
