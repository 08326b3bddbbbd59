// The connection manager's work list: every CPL message about a connection is queued on
// the device's message queue and handled, one at a time and in order, on the device's
// work-queue thread ("iw_tarnet_%d"), with the endpoints whose timer expired processed
// between messages.
#pragma once

#include <wdm.h>

typedef struct _xriw_dev xriw_dev;
typedef struct _skb skb;
typedef struct _work_struct work_struct;

// FW6_MSG (0xE0): byte 1 the type; type 1, a work-request reply: byte 14 the return code,
// bytes 16-23 the cookie (big-endian); type 3, an offload-connection reply: from byte 8
// the cookie, the big-endian tid at 16, the connection state at 20, the status at 21.
inline constexpr ULONG XRIW_FW6_TYPE = 1;
inline constexpr ULONG XRIW_FW6_RPL_RETVAL = 14;
inline constexpr ULONG XRIW_FW6_RPL_COOKIE = 16;
inline constexpr ULONG XRIW_FW6_OFLD_TID = 16;
inline constexpr ULONG XRIW_FW6_OFLD_STATE = 20;
inline constexpr ULONG XRIW_FW6_OFLD_STATUS = 21;
inline constexpr ULONG XRIW_FW6_MIN_LENGTH = 24;
enum : UCHAR {
    XRIW_FW6_TYPE_WR_RPL = 1,
    XRIW_FW6_TYPE_ERR_CQE = 2,
    XRIW_FW6_TYPE_OFLD_CONN_RPL = 3,
};
enum : UCHAR {
    XRIW_OFLD_CONN_ACTIVE = 2,
    XRIW_OFLD_CONN_PASSIVE = 3,
};

// RX_DATA: the big-endian data length at byte 6, the status at byte 15, the data after
// the 16-byte header.
inline constexpr ULONG XRIW_RX_DATA_HDR_LEN = 16;
inline constexpr ULONG XRIW_RX_DATA_LEN = 6;
inline constexpr ULONG XRIW_RX_DATA_STATUS = 15;

// The empty timed-out list, the empty message queue, the work item and the work queue
// "iw_tarnet_<adapter number>": 0 or -12. PASSIVE_LEVEL.
int xriw_dev_cm_init(xriw_dev* dev);
// Stops the work queue (what is still queued runs first) and frees it; then frees any
// message left on the queue. PASSIVE_LEVEL.
void xriw_dev_cm_term(xriw_dev* dev);
// Queues the message for the connection manager and wakes its thread. Up to
// DISPATCH_LEVEL.
void xriw_sched(xriw_dev* dev, skb* buf);
// The work routine.
void process_work(work_struct* work);
// FW6_MSG when it arrives: replies wake their waiter, the rest is queued.
void xriw_fw6_msg(xriw_dev* dev, skb* buf);
// FW6_MSG on the work list. Returns 0.
int deferred_fw6_msg(xriw_dev* dev, skb* buf);
// RX_DATA on the work list: the MPA exchange or streaming data of a connection.
int rx_data(xriw_dev* dev, skb* buf);
