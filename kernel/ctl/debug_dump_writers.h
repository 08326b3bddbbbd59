// The record writers of the debug-detail dumps that more than one dump uses, and the
// append-or-stop rule every writer follows.
#pragma once

#include "ctl/dump_text.h"

struct NicCtx;
struct NicRespQue;
struct NicFreeList;
struct NicTxQue;
typedef struct _xriw_ep xriw_ep;

// The level's spaces (at least one) for a "%*s" at the start of an indented line.
#define DUMP_LEVEL(c) (int)(c)->level, " "

// Appends; on failure writes the truncation mark and returns the failure from the
// calling writer.
#define DUMP_APPEND(c, ...)                                       \
    do {                                                          \
        NTSTATUS append_status_ = dump_text_append(c, __VA_ARGS__); \
        if (!NT_SUCCESS(append_status_)) {                        \
            dump_text_truncated(c, append_status_);               \
            return append_status_;                                \
        }                                                         \
    } while (0)

// Kind 3: the adapter context (selector 0) and the queue groups (selectors 1-11).
NTSTATUS NicDebugDumpAdapter(NicCtx* Adapter, dump_cursor* Cursor);
NTSTATUS NicDebugDumpQueues(NicCtx* Adapter, ULONG Selector, dump_cursor* Cursor);
// One queue each; an absent queue or one not set up writes nothing.
NTSTATUS dump_rsp_queue(const NicRespQue* Queue, dump_cursor* Cursor);
NTSTATUS dump_fl_queue(const NicFreeList* FreeList, dump_cursor* Cursor);
NTSTATUS dump_tx_queue(const NicTxQue* Queue, dump_cursor* Cursor);
// The same from a copy of the queue's record, shown as the record at Shown, with its
// rings, buffer contexts and buffers read through Reader.
NTSTATUS dump_rsp_queue_read(const NicRespQue* Queue, const void* Shown, const dump_reader* Reader,
                             dump_cursor* Cursor);
NTSTATUS dump_fl_queue_read(const NicFreeList* FreeList, const void* Shown, const dump_reader* Reader,
                            dump_cursor* Cursor);
NTSTATUS dump_tx_queue_read(const NicTxQue* Queue, const void* Shown, const dump_reader* Reader,
                            dump_cursor* Cursor);

// Kind 4: the section of Selector (0-4) of the adapter's iWARP state.
NTSTATUS IwarpDebugDump(NicCtx* Adapter, ULONG Selector, dump_cursor* Cursor);
// The endpoint record's text.
NTSTATUS dump_ep_details(const xriw_ep* Ep, dump_cursor* Cursor);

typedef struct _xriw_sq xriw_sq;
typedef struct _xriw_rq xriw_rq;
typedef struct _xriw_qp xriw_qp;
typedef struct _xriw_cq xriw_cq;
typedef struct _xriw_hw_cq xriw_hw_cq;
typedef struct _xriw_dev xriw_dev;
// The queue writers return at level L (the QP's level); the QP writer at its caller's.
NTSTATUS dump_sq(const xriw_sq* Sq, ULONG L, dump_cursor* Cursor);
NTSTATUS dump_rq(const xriw_rq* Rq, ULONG L, dump_cursor* Cursor);
NTSTATUS dump_qp_state(const xriw_qp* Qp, dump_cursor* Cursor);
NTSTATUS dump_cq_rings(const xriw_hw_cq* Cq, dump_cursor* Cursor);
NTSTATUS dump_cq_state(const xriw_cq* Cq, dump_cursor* Cursor);
NTSTATUS dump_qp_details(xriw_dev* Dev, dump_cursor* Cursor);
NTSTATUS dump_cq_details(xriw_dev* Dev, dump_cursor* Cursor);

// Kind 5: the NIC switch section of the 16-byte Request.
NTSTATUS vswitch_dump(NicCtx* Adapter, const UCHAR* Request, dump_cursor* Cursor);
