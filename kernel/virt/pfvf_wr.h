// The physical function's handling of its virtual functions' work requests, the
// requests it builds in their name and the ends of their connections.
#pragma once

#include "iwarp/pkt_ctx_pool.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_rx.h"

// The send buffers of a channel's pool: a request context and the pool's link.
struct PfVfSendBuf {
    pkt_ctx Packet;
    LIST_ENTRY Link;
};
static_assert(sizeof(PfVfSendBuf) == 712);

// What ending one connection takes, decided under the area's lock and done outside it.
enum : ULONG {
    PFVF_TERM_NONE = 0,
    PFVF_TERM_TID_RELEASE = 1,
    PFVF_TERM_ABORT = 2,
    PFVF_TERM_CLOSE_LISTENER = 3,
};
typedef struct _PfVfTermAction {
    ULONG Send;  // PFVF_TERM_*
    ULONG Tid;
    int Ipv6;
    NTSTATUS Result;     // STATUS_SUCCESS (record freed), STATUS_PENDING or a failure
    pkt_ctx* Packet;     // from the channel's pool
    PFVF_RES_REC* Free;  // unlinked: freed after the send
} PfVfTermAction;

// The area's lock held: the state step of ending Record (see PfVf_Pf_TerminateConnection).
void PfVf_Pf_TerminateDecide(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record,
                             PfVfTermAction* Action);
void PfVf_Pf_TerminateAct(NicCtx* Adapter, PfVfTermAction* Action);

// The area's lock held: a buffer of the channel's pool, or NULL.
pkt_ctx* PfVf_Pf_AllocSendBufferFromList_NoLock(PFVF_VF_CHANNEL* Channel);
// Frees a pool buffer that was never sent.
void PfVf_Pf_FreeSendBufferNow(pkt_ctx* Packet);

// ABORT_REQ for Tid in Packet (32 bytes on the RDMA queue), CPL command byte Command.
void PfVf_Pf_BuildAbortReq(pkt_ctx* Packet, ULONG Tid, UCHAR Command);
// A function's work request (TxOfldPkt.Owner set) is done on the adapter's ring: its
// function may have one more pending. IRQL <= DISPATCH_LEVEL.
void PfVf_Pf_WrCompleted(NicCtx* Adapter, const TxOfldPkt* Packet);
// Resets the function's CQ of Record at the adapter (reset of the function).
void PfVf_Pf_CleanupCQ(NicCtx* Adapter, xriw_rdev* Rdev, PFVF_RES_REC* Record);
// Ends the function's queue pair of an RI record (reset of the function).
void PfVf_Pf_CleanupRI(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record);
