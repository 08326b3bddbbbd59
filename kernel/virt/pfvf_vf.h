// The virtual function's end of the PF-VF channel: it asks the physical function for
// RDMA resources and puts its work requests on the adapter through it, and hands the
// adapter messages the physical function forwards to its own iWARP provider.
#pragma once

#include <g7_pfvf.h>
#include <ndis.h>

#include "rdma/skb.h"

struct NicCtx;
typedef struct _tarnet_lower_layer_info tarnet_lower_layer_info;
typedef struct _pkt_ctx pkt_ctx;

inline constexpr ULONG PFVF_VF_TAG = 'crfv';       // "vfrc"
inline constexpr ULONG PFVF_VF_BLOCK_TAG = 'rwfv';  // "vfwr"
inline constexpr ULONG PFVF_VF_SKB_TAG = 'ksfv';    // "vfsk"
inline constexpr ULONG PFVF_VF_SKB_SIZE = 512;
inline constexpr ULONG PFVF_VF_WR_MAX = 504;  // a submit block of 560 bytes less its 56
// How long a sender waits for its answer: a dropped or never-sent answer must not hold
// a verb for good.
inline constexpr LONGLONG PFVF_VF_ANSWER_WAIT_100NS = 30LL * 1000 * 1000 * 10;
inline constexpr LONGLONG PFVF_VF_INIT_WAIT_100NS = 2LL * 1000 * 1000 * 10;
inline constexpr int PFVF_VF_ETIMEDOUT = -110;

// A sender waiting for its answer; its address is the message's cookie.
typedef struct _PFVF_WAITER {
    LIST_ENTRY Link;  // in the channel's waiting senders
    ULONG Kind;       // 1 resource, 2 init, 3 work request
    ULONG Length;     // answer bytes expected
    KEVENT Event;
    UCHAR Answer[PFVF_INIT_RSP_SIZE];
} PFVF_WAITER;

// The virtual function's channel state (NicCtx.VfChannel).
struct PfVfVfChannel {
    NicCtx* Adapter;
    KEVENT SlotEvents[PFVF_BLOCK_FIRST_SLOT + PFVF_SLOTS];
    volatile LONG WriteSeq;
    volatile LONG ReadSeq;
    volatile LONG ReaderBusy;
    HANDLE PollThread;
    volatile LONG PollStop;
    skb_queue_head RxSkbList;
    ULONG RxSkbCount;  // buffers made for the list
    ULONG VfId;
    USHORT TxOfldQSize;
    USHORT TxCtrlQSize;
    KSPIN_LOCK WaiterLock;
    LIST_ENTRY Waiters;
    ULONG StrayAnswers;  // answers whose cookie named no waiting sender
    UCHAR RespBuf[PFVF_STAGE_SIZE];
};

// Opens the channel and fills Info for the iWARP lower layer: 0 or -12.
int PfVf_Vf_Iwarp_Init(NicCtx* Adapter, tarnet_lower_layer_info* Info);
void PfVf_Vf_Iwarp_Deinit(NicCtx* Adapter);
// The PF's result; on a local failure (no block, a failed send, no answer in time) the
// kind's refusal: -1 for tids, -110 for CLIP, 0 for the rest.
ULONG PfVf_Vf_AllocResource(NicCtx* Adapter, USHORT Kind, ULONG Value, PVOID Object);
void PfVf_Vf_FreeResource(NicCtx* Adapter, USHORT Kind, ULONG64 Id, ULONG Value);
// 0, -12 (no block or too long), -110 (no answer in time), -1 (refused) or the bus's
// failure. The packet stays the caller's unless 0.
int PfVf_Vf_SubmitWr(NicCtx* Adapter, pkt_ctx* Packet, ULONG Flag);
int PfVf_Vf_SendBlock(NicCtx* Adapter, const UCHAR* Message, ULONG Length, BOOLEAN Direct);
// Reads until a read brings nothing: the last result; 1 when another reader runs.
int PfVf_Vf_ReadBlocks(NicCtx* Adapter);
int PfVf_Vf_InterpretBlock(NicCtx* Adapter, const UCHAR* Answer, ULONG Length);
void PfVf_Vf_StopPollThread(NicCtx* Adapter);
skb* PfVf_Vf_AllocRxSkb(NicCtx* Adapter);
void PfVf_Vf_FreeRxSkb(NicCtx* Adapter, skb* Buffer);
USHORT PfVf_Vf_GetIqId(NicCtx* Adapter);

// What a configuration-block notice (OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK) asks: mask 2
// re-reads the VLAN id, any other mask the responses.
NDIS_STATUS PfVf_Vf_BlocksInvalidated(NicCtx* Adapter, ULONG64 BlockMask);
