// The provider connection manager's endpoint records: one per offloaded iWARP connection
// (xriw_ep) and one per listening socket (xriw_listen_ep), both beginning with the
// common part (ep_common); their states, flags and history, reference counting and
// release, and the small routines every step of the connection manager shares.
#pragma once

#include <wdm.h>

#include "iwarp/cm/mpa.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/wait.h"
#include "rdma/cl_timer.h"
#include "rdma/iwcm.h"
#include "rdma/skb.h"
#include "uverbs/kref.h"

typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_qp xriw_qp;
struct l2t_entry;
struct lld_port;

// Connection states; xriw_ep_state_name gives the name every state trace prints.
enum xriw_ep_state : LONG {
    XRIW_EP_IDLE = 0,          // a zero-filled record
    XRIW_EP_LISTEN = 1,        // a listener
    XRIW_EP_CONNECTING = 2,    // active open sent, or a passive child awaiting the handshake's end
    XRIW_EP_MPA_WAIT_REQ = 3,  // passive: TCP up, waiting for the MPA request
    XRIW_EP_MPA_REQ_SENT = 4,  // active: MPA request sent, waiting for the reply
    XRIW_EP_MPA_REQ_RCVD = 5,  // passive: request received, the consumer asked
    XRIW_EP_MPA_REP_SENT = 6,  // passive: reply being sent
    XRIW_EP_FPDU_MODE = 7,     // RDMA mode, QP in RTS
    XRIW_EP_ABORTING = 8,      // abort sent, waiting for its reply
    XRIW_EP_CLOSING = 9,       // one FIN seen or sent
    XRIW_EP_MORIBUND = 10,     // both FINs, waiting for the close reply
    XRIW_EP_DEAD = 11,         // only reference drops remain
    XRIW_EP_STATE_COUNT
};
const char* xriw_ep_state_name(LONG state);

// flags (changed only by interlocked or/and/bit-test-and-set).
enum : ULONG {
    XRIW_EP_RELEASE_TID = 0x4,     // at release: TID_RELEASE and drop the L2T entry
    XRIW_EP_CLOSE_SENT = 0x8,      // close or abort sent
    XRIW_EP_TIMEOUT = 0x10,        // timer stopped or expired: who drops the timer's reference
    XRIW_EP_QP_REFERENCED = 0x20,  // the endpoint holds a QP reference
    XRIW_EP_ACCEPTED = 0x40,       // passive connection accepted
    XRIW_EP_LISTENER = 0x80,       // a listening endpoint
};
// Close and abort (cm/close.cpp): an ABORT_REQ of the connection reached the adapter and
// is counted pending until its ABORT_RPL_RSS; a reply for no abort of ours counts nothing.
inline constexpr ULONG XRIW_EP_ABORT_PENDING = 0x100;
// The timer running now is the abort's own: its expiry gives the abort up.
inline constexpr ULONG XRIW_EP_ABORT_TIMED = 0x200;
// Bit numbers of the flags that are set by bit-test-and-set.
inline constexpr LONG XRIW_EP_CLOSE_SENT_BIT = 3;
inline constexpr LONG XRIW_EP_TIMEOUT_BIT = 4;

// history (one bit per event, set by interlocked or, never cleared; read by dumps).
enum : ULONG {
    XRIW_EPH_ACT_OPEN_REQ = 0x1,
    XRIW_EPH_ACT_OFLD_CONN = 0x2,
    XRIW_EPH_ACT_OPEN_RPL = 0x4,
    XRIW_EPH_ACT_ESTAB = 0x8,
    XRIW_EPH_PASS_ACCEPT_REQ = 0x10,
    XRIW_EPH_PASS_ESTAB = 0x20,
    XRIW_EPH_ABORT_UPCALL = 0x40,
    XRIW_EPH_ESTAB_UPCALL = 0x80,
    XRIW_EPH_CLOSE_UPCALL = 0x100,
    XRIW_EPH_ULP_ACCEPT = 0x200,
    XRIW_EPH_ULP_REJECT = 0x400,
    XRIW_EPH_TIMEDOUT = 0x800,
    XRIW_EPH_PEER_ABORT = 0x1000,
    XRIW_EPH_PEER_CLOSE = 0x2000,
    XRIW_EPH_CONNREQ_UPCALL = 0x4000,
    XRIW_EPH_ABORT_SENT = 0x8000,
    XRIW_EPH_DISCONN_UPCALL = 0x10000,
    XRIW_EPH_EP_DISC_CLOSE = 0x20000,
    XRIW_EPH_EP_DISC_ABORT = 0x40000,
    XRIW_EPH_CONN_RPL_UPCALL = 0x80000,
    XRIW_EPH_ACT_RETRY = 0x100000,
    XRIW_EPH_ACT_RETRY_INUSE = 0x200000,
    XRIW_EPH_CLOSE_CON_RPL = 0x400000,
};

// Settings compiled in.
inline constexpr ULONG XRIW_READ_DEPTH_CAP = 32;      // IRD and ORD never above min(this, MaxOrdIrd)
inline constexpr BOOLEAN XRIW_ADJUST_IRD_ORD = TRUE;  // adjust to the peer instead of refusing
inline constexpr BOOLEAN XRIW_PEER2PEER = TRUE;       // MPA v2 peer-to-peer mode with an RTR
inline constexpr UCHAR XRIW_RTR_TYPE = 1;             // 0 zero-length WRITE, 1 zero-length READ, other none
inline constexpr BOOLEAN XRIW_MPA_CRC_ON = TRUE;
inline constexpr BOOLEAN XRIW_MPA_MARKERS_ON = FALSE;
inline constexpr BOOLEAN XRIW_DRIVER_ISS = TRUE;      // the driver picks every connection's ISS

// p2p_type values.
enum : UCHAR {
    XRIW_P2P_WRITE_RTR = 0,
    XRIW_P2P_READ_RTR = 1,
    XRIW_P2P_NONE = 15,
};

// Spare packet contexts an endpoint takes at creation.
inline constexpr ULONG XRIW_EP_SPARE_PKTS = 6;
inline constexpr ULONG XRIW_LISTEN_EP_SPARE_PKTS = 3;
inline constexpr ULONG XRIW_EP_RESERVED_SKB_LEN = 128;
inline constexpr ULONG XRIW_EP_FLOWC_SKB_LEN = 80;

// Pool tags of the connection manager's allocations.
inline constexpr ULONG XRIW_TAG_ACTIVE_EP = RDMA_TAG("cm23");
inline constexpr ULONG XRIW_TAG_PASSIVE_EP = RDMA_TAG("cm25");
inline constexpr ULONG XRIW_TAG_LISTEN_EP = RDMA_TAG("cm24");
inline constexpr ULONG XRIW_TAG_ACTIVE_RESERVED_SKB = RDMA_TAG("cm30");
inline constexpr ULONG XRIW_TAG_PASSIVE_RESERVED_SKB = RDMA_TAG("cm28");
inline constexpr ULONG XRIW_TAG_ACTIVE_FLOWC = RDMA_TAG("cm34");
inline constexpr ULONG XRIW_TAG_PASSIVE_FLOWC = RDMA_TAG("cm32");
inline constexpr ULONG XRIW_TAG_ACT_OPEN_REQ = RDMA_TAG("cm03");
inline constexpr ULONG XRIW_TAG_ACTIVE_OFLD_CONN = RDMA_TAG("cm07");
inline constexpr ULONG XRIW_TAG_PASSIVE_OFLD_CONN = RDMA_TAG("cm26");
inline constexpr ULONG XRIW_TAG_MPA_REQ = RDMA_TAG("cm04");
inline constexpr ULONG XRIW_TAG_MPA_REP = RDMA_TAG("cm06");
inline constexpr ULONG XRIW_TAG_MPA_REJ = RDMA_TAG("cm05");
inline constexpr ULONG XRIW_TAG_RX_DATA_ACK = RDMA_TAG("cm08");
inline constexpr ULONG XRIW_TAG_REFUSED_RELEASE = RDMA_TAG("cm01");
inline constexpr ULONG XRIW_TAG_TID_RELEASES = RDMA_TAG("cm35");

// The leading fields of both kinds of endpoint.
typedef struct ep_common {
    iw_cm_id* cm_id;  // owner, or NULL
    xriw_qp* qp;      // bound QP, or NULL
    xriw_dev* dev;
    pkt_ctx* spare_pkts;  // chain through ChainNext; get_spare_pkt takes from it
    KSPIN_LOCK spare_lock;  // in-stack queued
    skb* spare_skb;   // 128 bytes for the QP's TERMINATE or fini; NULL once used
    skb* flowc_skb;   // 80 bytes for FLOWC_WR; NULL once used
    volatile LONG state;  // xriw_ep_state
    ::kref kref;          // 1 at creation; the last drop runs _xriw_free_ep
    KMUTEX mutex;         // state changes: work-queue thread vs the iWARP CM's calls
    iw_sockaddr localaddr;
    iw_sockaddr remoteaddr;
    xriw_wait_record wr_wait;
    volatile LONG flags;    // XRIW_EP_*
    volatile LONG history;  // XRIW_EPH_*
    LIST_ENTRY entry;       // the device's endpoint list (dev->ep_list, dev->lock)
} ep_common;

typedef struct _xriw_listen_ep xriw_listen_ep;
typedef struct _xriw_tid_releases xriw_tid_releases;

// A connection endpoint.
typedef struct _xriw_ep {
    ep_common com;
    xriw_listen_ep* listen_ep;  // passive child: its listener (referenced until mpa_wait_req is left)
    cl_timer timer;             // its callback field is the armed mark
    LIST_ENTRY timeout_entry;   // dev->timeout_list; both links NULL while not queued
    ULONG atid;
    ULONG hwtid;
    ULONG snd_seq;
    ULONG rcv_seq;
    l2t_entry* l2t;  // one reference held
    skb* mpa_tx_buf;  // the last MPA frame sent, until acknowledged
    // MPA attributes, handed unchanged to the QP when it moves to RTS.
    UCHAR initiator;
    UCHAR recv_marker_enabled;
    UCHAR xmit_marker_enabled;
    UCHAR crc_enabled;
    UCHAR enhanced;
    UCHAR version;
    UCHAR p2p_type;  // XRIW_P2P_*
    UCHAR mpa_rx_buf[XRIW_MPA_RX_BUF_LEN];  // a received frame; an initiator's own private data at +20
    ULONG mpa_rx_len;
    ULONG ird;
    ULONG ord;
    ULONG smac_idx;
    ULONG tx_chan;
    ULONG rx_chan;
    ULONG mtu;
    USHORT mss;
    USHORT emss;
    USHORT plen;  // private data: the local one on the active side, the received one on the passive
    USHORT rss_qid;
    USHORT txq_idx;
    USHORT ctrl_queue_index;
    UCHAR tos;
    UCHAR mpa_v1_retry_pending;
    UCHAR mpa_v1_tried;
    UCHAR rcv_win_extra_given;  // the window beyond opt_word0's receive buffer was given as credits
    ULONG retry;  // active-open retries
    ULONG open_waited;  // seconds an active open has waited for the adapter's answer
    ULONG snd_win;
    ULONG rcv_win;
} xriw_ep;

// A listener's releases of refused connection ids (cm/listener.cpp). A record of its own:
// a release the adapter still holds when the listener goes (its destruction gave up
// waiting on a stopped device) completes on it, and the last such completion frees it.
struct _xriw_tid_releases {
    KSPIN_LOCK lock;           // in-stack queued: everything below
    skb_queue_head queue;      // requests whose connection id still waits for release
    xriw_wait_record wait;     // woken when the last pending release completes
    pkt_ctx* cached_pkt;
    LONG pending;              // 1 at creation: the listener's own count
    LONG in_flight;            // packets out of the cache: being sent, or held by the adapter
    xriw_listen_ep* listener;  // NULL once the listener is freed
    BOOLEAN destroyed;         // the listener's destruction took the cache: nothing caches again
    lld_port* port;            // where the releases go (the adapter's, not the device's)
};

// A listening endpoint.
typedef struct _xriw_listen_ep {
    ep_common com;
    pkt_ctx* aside_pkt;            // set aside at creation, back to the pool at destroy
    xriw_tid_releases* releases;   // its refused connection ids' releases
    ULONG stid;
    int backlog;  // kept and printed, not enforced
} xriw_listen_ep;

inline ep_common* xriw_ep_common(xriw_ep* ep) { return &ep->com; }

// --- Records.

// A zeroed record of `size` bytes (tag `tag`) with reference count 1, its mutex and
// wr_wait ready, on the device's endpoint list; NULL when the device is in error or no
// memory.
PVOID alloc_ep(xriw_dev* dev, ULONG size, ULONG tag);
// The release function of every reference drop.
void _xriw_free_ep(kref* ref);
inline void xriw_ep_common_get(ep_common* com) { kref_get(&com->kref); }
inline void xriw_ep_common_put(ep_common* com) { kref_put(&com->kref, _xriw_free_ep); }
inline void xriw_ep_get(xriw_ep* ep) { kref_get(&ep->com.kref); }
// Drops a reference; the last frees the endpoint.
inline void xriw_ep_put(xriw_ep* ep) { kref_put(&ep->com.kref, _xriw_free_ep); }

// The connection endpoint that owns the adapter's connection id `tid`, with a reference
// the caller drops; NULL when none does, or when the one that does is being freed (its
// last reference already gone). The look-up and the reference are one step under the
// device lock, under which entries are made and cleared: a holder elsewhere dropping
// its reference at the same time cannot free the record under the caller.
xriw_ep* xriw_get_ep_by_tid(xriw_dev* dev, ULONG tid);
// The connection endpoint whose active open `atid` names, held as above, under the
// active-open lock under which the id is given and taken back.
xriw_ep* xriw_get_ep_by_atid(xriw_dev* dev, ULONG atid);
// The listening endpoint a server reply's `stid` names, held as above, under the
// server-id lock under which a listener's destruction gives the id back before it drops
// its reference; NULL when the id names no listener.
xriw_listen_ep* xriw_get_listener_by_stid(xriw_dev* dev, ULONG stid);
// Makes `ep` the owner of `tid`, or clears its entry (only while `ep` still owns it),
// under the device lock.
void xriw_insert_ep_tid(xriw_dev* dev, xriw_ep* ep, ULONG tid);
void xriw_clear_ep_tid(xriw_dev* dev, xriw_ep* ep, ULONG tid);

// Traces "%s - %s -> %s" and stores the state.
void state_set(ep_common* com, LONG state, const char* func);
inline LONG state_read(const ep_common* com) { return ReadAcquire(&com->state); }

void xriw_insert_ep(xriw_dev* dev, ep_common* com);
void xriw_remove_ep(xriw_dev* dev, ep_common* com);
// Every connection endpoint on the device's list has its armed timer run out now
// (xriw_ep_expire_now); listeners have none.
void xriw_expire_ep_timers(xriw_dev* dev);

// The device's dumps read endpoints on its list under the device lock, while connections
// change: what they show and what changes once the record is listed (the identifier,
// the addresses, the tids, the server id, the backlog, the listener mark) is written
// under the same lock.
KIRQL xriw_ep_dump_lock(ep_common* com);
void xriw_ep_dump_unlock(ep_common* com, KIRQL irql);
void xriw_ep_set_cm_id(ep_common* com, iw_cm_id* cm_id);

// The first spare packet context of the endpoint, unlinked; when the spares ran out, a
// fresh zeroed one from the adapter's pool; NULL only when the pool has none either.
pkt_ctx* get_spare_pkt(ep_common* com);

// Traces the listener's or connection's state line.
void xriw_dump_ep(ep_common* com);
// The endpoint an iWARP CM id names, dumped while it cannot go; nothing once it let the
// id go.
void xriw_dump_cm_id_ep(iw_cm_id* cm_id);

// The adapter's CPL status as an error value: 0, 3 → -12, 20 → -104, 22 → -98,
// 23 → -113, 30 → -110, any other -5.
int cpl_status_to_errno(int status);

// Writes `value` under `mask` into TCB word `word` of the connection; waits for the
// reply unless `no_reply`. 0, or the send's or the reply's error.
int SetTCBField(xriw_ep* ep, ULONG word, ULONG64 mask, ULONG64 value, USHORT reply_queue, BOOLEAN no_reply);

// The 16-byte header of a CPL built in a packet context (TP_WR, immediate length
// `len` - 16, `len` in 16-byte units rounded up, flow id `flowid`).
void xriw_put_tp_wr_header(PUCHAR w, ULONG len, ULONG flowid);
// Moves the endpoint's QP to RTS with what the MPA exchange settled (role, markers, CRC,
// revision, RTR type, read depths) and the endpoint as its stream: the last step of both
// opens. 0 or the QP's refusal.
int xriw_ep_qp_to_rts(xriw_ep* ep);
// Moves the endpoint's QP by the connection manager's word (internal), next state only.
// 0 or the QP's refusal.
int xriw_ep_move_qp(xriw_ep* ep, ULONG state);

// --- Active open (shared formats are used by the passive side too).

// The connect slot of iw_cm_verbs.
int xriw_connect(iw_cm_id* cm_id, iw_cm_connect_params* params);
// Repeats the open with a new atid and L2T entry (id in use; the MPA revision 1 retry).
int xriw_reconnect(xriw_ep* ep);
int send_connect(xriw_ep* ep);
int send_fw_active_conn_wr(xriw_ep* ep, ULONG atid);
ULONG64 build_filter_tuple(xriw_ep* ep);
// The filter tuple of a connection of the consumer's identifier (its interface selector
// names the VPort), in the adapter's filter-mode field order.
ULONG64 xriw_filter_tuple(xriw_dev* dev, iw_cm_id* cm_id);
// The MTU table index for a path MTU.
void xriw_pick_mtu_index(const USHORT* mtus, ULONG mtu, ULONG* idx, BOOLEAN timestamps, BOOLEAN ipv6);
void set_tcp_window(xriw_ep* ep, lld_port* port);
void set_emss(xriw_ep* ep, USHORT opt);
// The window scale of a receive window: the smallest s (at most 14) with 65535 << s >= win.
ULONG xriw_wscale(ULONG rcv_win);
// opt_word0 of ACT_OPEN_REQ, PASS_ACCEPT_RPL and OFLD_CONNECTION_WR.
ULONG64 xriw_opt_word0(xriw_ep* ep, ULONG mtu_idx, ULONG wscale);
// opt_word2: `cpl` adds bits 31 and 14 (ACT_OPEN_REQ, PASS_ACCEPT_RPL); `sack` and `ts`
// are what the connection may use (an accept also needs the SYN's offer); `ecn` is the
// firmware request's bit 27; `iss` bit 18.
ULONG xriw_opt_word2(xriw_ep* ep, BOOLEAN cpl, BOOLEAN sack, BOOLEAN ts, ULONG wscale, BOOLEAN ecn, BOOLEAN iss);
// (random & ~7) - 1, plus 4 in peer-to-peer mode.
ULONG xriw_pick_iss(void);
int send_flow_control_wr(xriw_ep* ep, skb* flowc, pkt_ctx* spare);
int send_mpa_req(xriw_ep* ep, skb* reuse, ULONG revision);
// The revision 1 retry after the peer reset a revision 2 request (the caller sent its
// ABORT_RPL and left the endpoint dead): the old connection id released, fresh spares,
// a new open whose request is revision 1. When memory fails the consumer gets
// CONNECT_REPLY(-12) and the creator's reference goes.
int xriw_mpa_v1_retry(xriw_ep* ep);
// How long an active open waits for the adapter's answer at most, in seconds: far past
// the adapter's own limit for a connection attempt.
inline constexpr ULONG XRIW_OPEN_ANSWER_LIMIT_SECONDS = 600;
// The timer of an active open still connecting ran out (under the endpoint mutex, on the
// work-queue thread). On a running device the timer is started again until the open has
// waited XRIW_OPEN_ANSWER_LIMIT_SECONDS; on a stopped one, or past that, the consumer
// gets CONNECT_REPLY(-110) and the endpoint goes with its atid.
void xriw_open_expired(xriw_ep* ep);
// Message builders (the buffers zeroed and big enough): ACT_OPEN_REQ(6) with `iss` (its
// length), FLOWC_WR (80 bytes), RX_DATA_ACK (24 bytes).
ULONG xriw_build_act_open_req(xriw_ep* ep, PUCHAR w, ULONG iss);
void xriw_build_flowc(xriw_ep* ep, PUCHAR w);
void xriw_build_rx_data_ack(xriw_ep* ep, PUCHAR w, ULONG credits);
void process_mpa_reply(xriw_ep* ep, skb* buf);
void connect_reply_upcall(xriw_ep* ep, int status);
void established_upcall(xriw_ep* ep);
// Returns `credits` receive bytes to the adapter with RX_DATA_ACK; the credits sent.
ULONG update_rx_credits(xriw_ep* ep, ULONG credits);

// --- Passive open (cm/passive.cpp).

int process_mpa_request(xriw_ep* ep, skb* buf);

// --- Close, abort and timers (cm/close.cpp).

void start_ep_timer(xriw_ep* ep);
// The endpoint timer's period: the device's "EPTimeout", in seconds.
ULONG xriw_ep_timeout_seconds(const xriw_dev* dev);
// 1 when the timer had already stopped or expired, else 0.
int stop_ep_timer(xriw_ep* ep);
void xriw_ep_timer_expired(PVOID context);
// The endpoint's timer, if armed, runs out now instead of at its time: its expiry is
// queued as a timer that fired would queue it.
void xriw_ep_expire_now(xriw_ep* ep);
// Aborts the connection: ABORT_REQ, optionally IW_CM_EVENT_CLOSE with `status`.
// `buf` is a message buffer the call consumes, or NULL.
int complete_abort_connection(xriw_ep* ep, skb* buf, BOOLEAN close_event, int status);
// Starts the close of the endpoint's connection: graceful, or abrupt (a reset).
int xriw_ep_disconnect(xriw_ep* ep, int abrupt, ULONG tag);
