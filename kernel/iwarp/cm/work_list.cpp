// The connection manager's work list.
#include "nic/trace_log.h"

#include "iwarp/cm/work_list.h"

#include <stdio.h>
#include <string.h>

#include <g7_formats.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/handlers.h"
#include "iwarp/device.h"
#include "iwarp/events.h"
#include "iwarp/lower_layer.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/tid_table.h"
#include "iwarp/wait.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/skb.h"

namespace {

constexpr const char* kDevName = "xriw";

typedef int (*cpl_handler)(xriw_dev* dev, skb* buf);

// process_work's dispatch by opcode; opcodes without a row have no handler.
cpl_handler _HandlerOf(UCHAR opcode)
{
    switch (opcode) {
    case 0x20: return close_listsrv_rpl;
    case 0x24: return pass_open_rpl;
    case 0x25: return act_open_rpl;
    case 0x26: return peer_close;
    case 0x2B: return peer_abort;
    case 0x2D: return abort_rpl;
    case 0x32: return close_con_rpl;
    case 0x39: return rx_data;
    case 0x3B: return rx_pkt;
    case 0x40: return act_establish;
    case 0x41: return pass_establish;
    case 0x44: return pass_accept_req;
    case 0xA2: return terminate;
    case 0xC3: return fw4_ack;
    case 0xE0: return deferred_fw6_msg;
    default: return NULL;
    }
}

void _Free(xriw_dev* dev, skb* buf) { dev->rdev.lli.adapter->IwarpModeOps->free_skb(dev->rdev.lli.adapter, buf); }

}  // namespace

int xriw_dev_cm_init(xriw_dev* dev)
{
    InitializeListHead(&dev->timeout_list);
    KeInitializeSpinLock(&dev->timeout_lock);
    skb_queue_head_init(&dev->rxq);
    skb_queue_head_init(&dev->syn_cookies);
    INIT_WORK(&dev->cm_work, process_work);
    dev->cm_work.data = (ULONG_PTR)dev;
    char name[32];
    snprintf(name, sizeof(name), "iw_tarnet_%u",
             dev->rdev.lli.adapter != NULL ? G7Iwarp_AdapterNumber(dev->rdev.lli.adapter) : 0u);
    dev->workq = __create_workqueue(name);
    return dev->workq != NULL ? 0 : -RDMA_ENOMEM;
}

void xriw_dev_cm_term(xriw_dev* dev)
{
    if (dev->workq == NULL) return;
    _free_workqueue(dev->workq);
    dev->workq = NULL;
    // Nothing runs the list any more: what is still on it is only freed.
    skb* buf;
    while ((buf = skb_dequeue(&dev->rxq)) != NULL) _Free(dev, buf);
    // The firmware answers nothing more: the SYNs it held go.
    while ((buf = skb_dequeue(&dev->syn_cookies)) != NULL) _Free(dev, buf);
}

void xriw_sched(xriw_dev* dev, skb* buf)
{
    buf->owner = dev;
    skb_queue_tail(&dev->rxq, buf);
    _enqueue_and_signal(dev->workq, &dev->cm_work);
}

void process_work(work_struct* work)
{
    auto* dev = (xriw_dev*)work->data;
    xriw_process_expired_eps(dev);
    skb* buf;
    while ((buf = skb_dequeue(&dev->rxq)) != NULL) {
        auto* owner = (xriw_dev*)buf->owner;
        const UCHAR opcode = buf->len != 0 ? buf->data[0] : 0;
        cpl_handler handler = _HandlerOf(opcode);
        if (handler == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Bad opcode %d received from adapter.", (int)opcode);
            _Free(owner, buf);
        } else if (handler(owner, buf) == 0) {
            _Free(owner, buf);
        }
        xriw_process_expired_eps(dev);
    }
}

void xriw_fw6_msg(xriw_dev* dev, skb* buf)
{
    if (buf->len < XRIW_FW6_MIN_LENGTH) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s short fw6 msg of %u bytes", kDevName, buf->len);
        _Free(dev, buf);
        return;
    }
    const UCHAR type = buf->data[XRIW_FW6_TYPE];
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s type %u", __func__, (ULONG)type);
    switch (type) {
    case XRIW_FW6_TYPE_WR_RPL: {
        const ULONG64 cookie = G7GetBe64(buf->data + XRIW_FW6_RPL_COOKIE);
        const UCHAR ret = buf->data[XRIW_FW6_RPL_RETVAL];
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s wr_waitp %p ret %u", __func__,
                 (PVOID)(ULONG_PTR)cookie, (ULONG)ret);
        // The buffer goes back first: the woken waiter may take the device down. An answer
        // to a request given up on wakes no one but shows the firmware answers again.
        _Free(dev, buf);
        xriw_firmware_answers(&dev->rdev);
        // The cookie came from the adapter: only a record that waits for a reply is woken.
        if (cookie != 0 && !xriw_signal_cookie(cookie, -(LONG)ret))
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s fw6 reply for no waiter (cookie %#llx)", kDevName,
                     (unsigned long long)cookie);
        return;
    }
    case XRIW_FW6_TYPE_ERR_CQE:
    case XRIW_FW6_TYPE_OFLD_CONN_RPL:
        if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_SHUTTING_DOWN) != 0 &&
            buf->data[XRIW_FW6_OFLD_STATE] == XRIW_OFLD_CONN_PASSIVE) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "connect request during shutdown...dropping");
            _Free(dev, buf);
            return;
        }
        xriw_sched(dev, buf);
        return;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s unexpected fw6 msg type %u", __func__, (ULONG)type);
        _Free(dev, buf);
        return;
    }
}

int deferred_fw6_msg(xriw_dev* dev, skb* buf)
{
    switch (buf->data[XRIW_FW6_TYPE]) {
    case XRIW_FW6_TYPE_ERR_CQE:
        xriw_ev_dispatch(dev, buf->data);
        break;
    case XRIW_FW6_TYPE_OFLD_CONN_RPL: {
        const UCHAR state = buf->data[XRIW_FW6_OFLD_STATE];
        if (state == XRIW_OFLD_CONN_ACTIVE) {
            active_ofld_conn_reply(dev, buf);
            return 1;  // the reply handlers free the message themselves
        }
        if (state == XRIW_OFLD_CONN_PASSIVE) {
            passive_ofld_conn_reply(dev, buf);
            return 1;
        }
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s unexpected ofld conn wr state %d", __func__, (int)state);
        break;
    }
    default:
        break;
    }
    return 0;
}

int rx_data(xriw_dev* dev, skb* buf)
{
    if (buf->len < XRIW_RX_DATA_HDR_LEN) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s short RX_DATA of %u bytes", kDevName, buf->len);
        return 0;
    }
    const ULONG tid = G7GetBe32(buf->data) & 0xFFFFFF;
    // Held from the look-up on: an abort inside may end the connection and drop every
    // other reference while the endpoint is still locked here, and a holder on another
    // thread may drop its own at any time.
    xriw_ep* cep = xriw_get_ep_by_tid(dev, tid);
    if (cep == NULL) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CM, "%s Unexpected streaming data for tid =%u", kDevName, tid);
        return 0;
    }
    const ULONG dlen = G7GetBe16(buf->data + XRIW_RX_DATA_LEN);
    const UCHAR status = buf->data[XRIW_RX_DATA_STATUS];
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "%s ep %p tid %u dlen %u", kDevName, (PVOID)cep, tid, dlen);
    // The length is the adapter's word: data it names beyond what arrived is not there
    // (the receive path keeps only the head of a long message). The MPA parsers must not
    // read it; in RDMA mode the data is not read at all, and the connection ends as it
    // does for any streaming data.
    const ULONG arrived = buf->len - XRIW_RX_DATA_HDR_LEN;
    const BOOLEAN whole = dlen <= arrived;
    if (!whole)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s RX_DATA tid %u names %u bytes, %u arrived", kDevName, tid,
                 dlen, arrived);
    skb_pull(buf, XRIW_RX_DATA_HDR_LEN);
    skb_trim(buf, whole ? dlen : arrived);
    int ret = 0;
    BOOLEAN disconnect = FALSE;
    KeWaitForSingleObject(&cep->com.mutex, Executive, KernelMode, FALSE, NULL);
    const LONG state = state_read(&cep->com);
    if (!whole && state != XRIW_EP_FPDU_MODE) {
        KeReleaseMutex(&cep->com.mutex, FALSE);
        xriw_ep_put(cep);
        return 0;
    }
    switch (state) {
    case XRIW_EP_MPA_WAIT_REQ:
        update_rx_credits(cep, dlen);
        cep->rcv_seq += dlen;
        ret = process_mpa_request(cep, buf);
        if (state_read(&cep->com) != XRIW_EP_MPA_WAIT_REQ && cep->listen_ep != NULL) {
            xriw_listen_ep* lep = cep->listen_ep;
            cep->listen_ep = NULL;
            xriw_ep_common_put(&lep->com);
        }
        break;
    case XRIW_EP_MPA_REQ_SENT:
        update_rx_credits(cep, dlen);
        cep->rcv_seq += dlen;
        process_mpa_reply(cep, buf);
        break;
    case XRIW_EP_FPDU_MODE: {
        update_rx_credits(cep, dlen);
        if (status != 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                     "%s Unexpected streaming data. qpid %u ep %p state %d tid %u status %d", kDevName,
                     cep->com.qp != NULL ? cep->com.qp->wq.sq.qid : 0u, (PVOID)cep, (int)state_read(&cep->com), tid,
                     (int)status);
        if (cep->com.qp != NULL) xriw_ep_move_qp(cep, XRIW_QP_STATE_TERMINATE);
        disconnect = TRUE;
        break;
    }
    default: break;
    }
    KeReleaseMutex(&cep->com.mutex, FALSE);
    if (disconnect) xriw_ep_disconnect(cep, 0, XRIW_TAG_ACTIVE_EP);
    xriw_ep_put(cep);
    return ret;
}

void xriw_cm_free(xriw_dev* dev, skb* buf) { dev->rdev.lli.adapter->IwarpModeOps->free_skb(dev->rdev.lli.adapter, buf); }
