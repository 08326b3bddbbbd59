// The connection manager's CPL handlers (active open, passive open, close and abort).
// Each takes the device and the message buffer; a result of 0 lets the caller free the
// buffer, any other means the handler kept or freed it.
#pragma once

#include <wdm.h>

typedef struct _xriw_dev xriw_dev;
typedef struct _skb skb;

// Frees a message buffer through the adapter's operations.
void xriw_cm_free(xriw_dev* dev, skb* buf);

// Active open.
int act_open_rpl(xriw_dev* dev, skb* buf);
int act_establish(xriw_dev* dev, skb* buf);
void active_ofld_conn_reply(xriw_dev* dev, skb* buf);

// Passive open.
int close_listsrv_rpl(xriw_dev* dev, skb* buf);
int pass_open_rpl(xriw_dev* dev, skb* buf);
int pass_accept_req(xriw_dev* dev, skb* buf);
int pass_establish(xriw_dev* dev, skb* buf);
int rx_pkt(xriw_dev* dev, skb* buf);
void passive_ofld_conn_reply(xriw_dev* dev, skb* buf);

// Close, abort and timers.
int peer_close(xriw_dev* dev, skb* buf);
int peer_abort(xriw_dev* dev, skb* buf);
int abort_rpl(xriw_dev* dev, skb* buf);
int close_con_rpl(xriw_dev* dev, skb* buf);
int terminate(xriw_dev* dev, skb* buf);
int fw4_ack(xriw_dev* dev, skb* buf);
// ABORT_REQ_RSS when it arrives: wakes what waits on the connection, then queues the
// message for peer_abort. Takes the buffer.
void xriw_peer_abort_intr(xriw_dev* dev, skb* buf);
// SET_TCB_RPL when it arrives. Takes the buffer.
void xriw_set_tcb_rpl(xriw_dev* dev, skb* buf);
// The endpoints whose timer expired, on the work-queue thread.
void xriw_process_expired_eps(xriw_dev* dev);
