// Passive open: listeners, connection requests, accept and reject.
#include "nic/trace_log.h"

#include "iwarp/cm/passive.h"

#include "iwarp/cm/handlers.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/skb.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/cm/passive_seams.h"
void (*xriw_abort_and_put_epTestHook)(iw_cm_id* cm_id) = NULL;
#endif

void xriw_abort_and_put_ep(iw_cm_id* cm_id)
{
#ifdef G7_TEST_SEAMS
    if (xriw_abort_and_put_epTestHook != NULL) {
        xriw_abort_and_put_epTestHook(cm_id);
        return;
    }
#endif
    auto* ep = (xriw_ep*)cm_id->provider_data;
    if (ep == NULL) return;
    xriw_ep_disconnect(ep, 1, 0);
    xriw_ep_put(ep);
}

int close_listsrv_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(passive open: the reply to a server close)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int pass_open_rpl(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(passive open: the reply to a server open)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int pass_accept_req(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(passive open: a connection request)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int pass_establish(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(passive open: the connection established)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

int rx_pkt(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(passive open: a SYN in filter mode)
    xriw_cm_unhandled(__func__, buf);
    return 0;
}

void passive_ofld_conn_reply(xriw_dev* dev, skb* buf)
{
    UNREFERENCED_PARAMETER(dev);
    // TODO(passive open: the firmware's offload-connection reply)
    xriw_cm_unhandled(__func__, buf);
    xriw_cm_free(dev, buf);
}

int process_mpa_request(xriw_ep* ep, skb* buf)
{
    // TODO(passive open: read and check the peer's MPA request, offer the connection)
    UNREFERENCED_PARAMETER(buf);
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s ep %p: not built yet", __func__, (PVOID)ep);
    return 0;
}
