// Doorbell flow control of the RDMA provider: the bus tells it when the adapter's
// doorbell FIFO fills up, drains or drops doorbells; the device then holds its queues'
// doorbells, resumes them in batches, or recovers the producer indexes the adapter lost.
#pragma once

#include <wdm.h>

typedef struct _xriw_uld_context xriw_uld_context;
typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_qp xriw_qp;
typedef struct _xriw_raw_qp xriw_raw_qp;

// Kinds of queue on the device's held list.
enum : ULONG {
    XRIW_HELD_RC_QP = 1,
    XRIW_HELD_RAW_QP = 2,
    XRIW_HELD_RAW_RQ = 3,
    XRIW_HELD_CQ = 4,  // only ever on the kept list: a CQ the adapter may still write
    XRIW_HELD_WRITE = 5,  // only ever on the kept list: a memory write's mapped source
    XRIW_HELD_MR = 6,     // only ever on the kept list: a region whose entry may still be valid
    XRIW_HELD_MW = 7,     // only ever on the kept list: a window whose entry may still be valid
};

// A queue whose doorbells wait for the FIFO to drain, with the increments it did not
// ring; the posting code fills it and links it on the device's held list under the
// device lock.
typedef struct _xriw_db_held {
    LIST_ENTRY entry;
    ULONG kind;
    xriw_qp* qp;          // RC QP: rung through the personality's SQ and RQ doorbells
    PKSPIN_LOCK qp_lock;  // RC QP: its lock
    ULONG sq_pending;
    ULONG rq_pending;
    ULONG txq_id;  // raw QP: transmit queue
    ULONG tx_pending;
    ULONG flq_id;  // raw QP and raw receive queue: free list
    ULONG fl_pending;
} xriw_db_held;

// Queues resumed per pass, and the stall between passes.
inline constexpr ULONG XRIW_DB_RESUME_BATCH = 64;
inline constexpr ULONG XRIW_DB_RESUME_STALL_US = 1;
// The draining loop's bound: after this many passes with queues still held the device
// stays in flow control, so a FIFO that never drains cannot hold the bus's callback.
inline constexpr ULONG XRIW_DB_DRAIN_MAX_PASSES = 10000;
// Recovery's wait for the FIFO to empty after each queue: polls 10 µs apart, at most
// this many.
inline constexpr ULONG XRIW_DB_FIFO_POLL_US = 10;
inline constexpr ULONG XRIW_DB_FIFO_MAX_POLLS = 1000;

// Command: VBD_ULD_CONTROL_DB_FULL, _DB_EMPTY or _DB_DROPPED. Returns 0.
// Its type is the bus's VbdUldControlCallback: the bus calls it with the context
// registered beside it, an xriw_uld_context.
int xriw_uld_control(PVOID Context, int Command);
// The recovery steps behind a doorbell drop.
void recover_queues(xriw_dev* dev);
int recover_lost_dbs(xriw_dev* dev, xriw_qp** qps, ULONG qp_count, xriw_raw_qp** raw_qps, ULONG raw_count);
