// Passive open: listeners, connection requests, accept and reject.
#pragma once

#include <wdm.h>

struct iw_cm_id;
struct iw_cm_connect_params;
struct NicCtx;
typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_ep xriw_ep;
typedef struct _xriw_listen_ep xriw_listen_ep;
typedef struct _xriw_tid_releases xriw_tid_releases;
typedef struct _skb skb;
typedef struct _pkt_ctx pkt_ctx;

// The iw_cm_verbs slots of a listener and of a connection request.
int xriw_create_listen(iw_cm_id* cm_id, int backlog);
int xriw_destroy_listen(iw_cm_id* cm_id);
int xriw_accept_cr(iw_cm_id* cm_id, iw_cm_connect_params* params);
int xriw_reject_cr(iw_cm_id* cm_id, const void* private_data, UCHAR private_data_len);

// For the iWARP CM when it cannot take a connection request: aborts the endpoint that
// is the identifier's provider data and drops the request's reference on it.
void xriw_abort_and_put_ep(iw_cm_id* cm_id);

// What a connection request names: the family (2 or 23), both addresses and ports in
// network order (IPv4 addresses in the first 4 bytes). FALSE when the headers behind the
// request do not hold them.
typedef struct _xriw_4tuple {
    int family;
    UCHAR local_ip[16];
    UCHAR peer_ip[16];
    USHORT local_port;  // network order
    USHORT peer_port;
} xriw_4tuple;
BOOLEAN get_4tuple(const UCHAR* req, ULONG len, UCHAR chip_version, xriw_4tuple* tuple);

// PASS_ACCEPT_RPL for the child in the request's own buffer (cut to 48 bytes); the send's
// result. The request buffer is the caller's still.
int accept_cr(xriw_ep* ep, skb* req);

// The MPA reply (with the consumer's private data) and the MPA reject: 0 or an error.
int send_mpa_reply(xriw_ep* ep, const void* pdata, ULONG plen);
int send_mpa_reject(xriw_ep* ep, const void* pdata, ULONG plen);

// IW_CM_EVENT_CONNECT_REQUEST through the listener's identifier: its handler's result.
int connect_request_upcall(xriw_ep* ep);

// Release of the connection ids of refused requests when no packet context could be had
// for them: queued on the listener and sent one after another.
pkt_ctx* save_tid_release(xriw_listen_ep* listener, skb* req);
int send_tid_release(xriw_tid_releases* releases, pkt_ctx* packet, ULONG hwtid);
void tid_release_done(NicCtx* adapter, pkt_ctx* packet);
void wait_for_pending_tid_releases(xriw_listen_ep* listener);
// At the listener's free: its releases' record goes too, or, while the adapter still
// holds a release, with the last one's completion.
void xriw_free_tid_releases(xriw_listen_ep* listener);

// Refuses a connection request: the adapter's connection id is released without the
// tid table (the listener may be NULL). The request buffer stays the caller's.
void xriw_refuse_request(xriw_dev* dev, xriw_listen_ep* listener, skb* req, ULONG hwtid);

// --- Filter mode.

// What a TCP segment's options say, as the filter-mode request image needs them.
struct xriw_syn_options {
    USHORT mss;  // 0 when absent
    UCHAR wscale;  // capped at 14
    BOOLEAN has_wscale, sack_permitted, timestamps, sack_blocks;
};
// Reads `length` option bytes: MSS, window scale and SACK-permitted on a SYN only,
// timestamps on any segment, SACK blocks on others only; kind 0, a length below 2 or
// one beyond the bytes left ends the walk.
void parse_syn_tcp_options(const UCHAR* opt, ULONG length, BOOLEAN syn, xriw_syn_options* out);
// The firmware's offload-connection request for a SYN a server filter matched (IPv4),
// with the SYN's buffer as its cookie, kept in the device's table until the firmware
// answers. 0 or the send's error (the buffer is then out of the table again).
int send_fw_passive_conn_wr(xriw_dev* dev, skb* syn, ULONG local_ip, ULONG peer_ip, USHORT local_port,
                            USHORT peer_port, ULONG seq, ULONG64 tuple, USHORT window, UCHAR wscale, ULONG stid,
                            USHORT rss_qid, ULONG port_index);
