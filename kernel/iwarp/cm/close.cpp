// Close, abort and endpoint timers.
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

int peer_close(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the peer's FIN)
    _Unhandled(__func__, buf);
    return 0;
}

int peer_abort(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the peer's reset)
    _Unhandled(__func__, buf);
    return 0;
}

int abort_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the reply to an abort sent)
    _Unhandled(__func__, buf);
    return 0;
}

int close_con_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the reply to a close sent)
    _Unhandled(__func__, buf);
    return 0;
}

int terminate(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the peer's RDMA terminate)
    _Unhandled(__func__, buf);
    return 0;
}

int fw4_ack(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: acknowledged data and credits)
    _Unhandled(__func__, buf);
    return 0;
}

void xriw_set_tcb_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(close: the reply to a TCB update)
    _Unhandled(__func__, buf);
    IwarpFree(dev, buf);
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
