// The physical function's end of the PF-VF channel: one channel record per virtual
// function (its response ring, staging areas and the records of what the function
// holds), the dispatcher of the functions' messages, the resources they allocate and
// release, their work requests and the adapter messages of their connections.
//
// A virtual function runs in a guest the host does not trust: every id, tid, queue and
// adapter range a message names is looked up among the records of that function before
// the physical function acts on it.
#pragma once

#include <g7_pfvf.h>
#include <ndis.h>

struct NicCtx;
struct NicRxBufList;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _pkt_ctx pkt_ctx;

inline constexpr ULONG PFVF_MAX_VFS = 32;
inline constexpr ULONG PFVF_CHANNEL_TAG = 'rsfv';  // "vfsr"
inline constexpr ULONG PFVF_RES_TAG = 'srfp';      // "pfrs"
inline constexpr ULONG PFVF_COOKIE_TAG = 'ocfp';   // "pfco"
inline constexpr ULONG PFVF_SENDBUF_TAG = 'bppp';  // "pppb"
inline constexpr ULONG PFVF_WRBUF_TAG = 'cvfp';    // "pfvc"
inline constexpr ULONG PFVF_FWD_TAG = 'brfp';      // "pfrb"
// Forwarded-response buffers of a channel: as many as processors of a group.
inline constexpr ULONG PFVF_FWD_BUFFERS = 64;
inline constexpr ULONG PFVF_OWNERS_TAG = 'ditv';

// Connection state bits of a connection or listener record.
enum : ULONG {
    PFVF_CONN_ACT_OPEN_SENT = 0x2,
    PFVF_CONN_MOVED_TO_TID = 0x4,
    PFVF_CONN_OPEN_FAILED = 0x8,
    PFVF_CONN_ACT_ESTABLISHED = 0x10,
    PFVF_CONN_ABORT_REQ_RSS = 0x20,
    PFVF_CONN_ABORT_RPL_SENT = 0x40,
    PFVF_CONN_ABORT_REQ_SENT = 0x80,
    PFVF_CONN_ABORT_RPL_RSS = 0x100,
    PFVF_CONN_PEER_CLOSE = 0x200,
    PFVF_CONN_CLOSE_CON_SENT = 0x400,
    PFVF_CONN_CLOSE_CON_RPL = 0x800,
    PFVF_CONN_TID_RELEASED = 0x1000,
    PFVF_CONN_PASS_OPEN_SENT = 0x2000,
    PFVF_CONN_PASS_OPEN_RPL = 0x4000,
    PFVF_CONN_PASS_ESTABLISHED = 0x8000,
    PFVF_CONN_PASS_ACCEPT_REQ = 0x10000,
    PFVF_CONN_PASS_ACCEPT_RPL_SENT = 0x20000,
    PFVF_CONN_CLOSE_LISTSRV_SENT = 0x40000,
    PFVF_CONN_CLOSE_LISTSRV_RPL = 0x80000,
};
inline constexpr ULONG PFVF_CONN_FLAG_IPV6 = 0x2;

// What a virtual function holds: one record per resource, in the list of its kind.
typedef struct _PFVF_RES_REC {
    UCHAR Kind;
    UCHAR Reserved1;
    USHORT VfNumber;
    volatile LONG ConnState;
    volatile LONG ConnFlags;
    ULONG Id;     // id, tid, atid, stid or adapter address: the list key
    ULONG Value;  // size, address family, 1 = IPv4 listener
    USHORT SendBufQuota;
    USHORT Reserved2;
    PUCHAR MsgBuf1;
    PUCHAR MsgBuf2;
    LIST_ENTRY Link;
    ULONG64 Handle;  // L2T_IDX: the handle the function was given
    PVOID L2tEntry;  // L2T_IDX: the physical function's entry
    UCHAR Data[28];  // CLIP: the socket address
    ULONG L2tRefs;   // L2T_IDX: the references of the entry the handle stands for
    ULONG Charge;    // what the allocation took, in the unit of the kind's share
} PFVF_RES_REC;
static_assert(sizeof(PFVF_RES_REC) <= 128);

// A cookie the physical function put into a function's work request in place of the
// function's own, so that the firmware's reply names the function.
inline constexpr ULONG PFVF_COOKIE_SIGNATURE = 0x5fc00c00;
typedef struct _PFVF_COOKIE {
    ULONG Signature;
    ULONG CreatedCq;  // a CQ create's id + 1: a refused create leaves no CQ to the function
    ULONG64 VfCookie;
    USHORT VfNumber;
    UCHAR Reserved2[6];
    LIST_ENTRY Link;  // in the channel's list of cookies handed out
    UCHAR Reserved3[16];
} PFVF_COOKIE;
static_assert(sizeof(PFVF_COOKIE) == 56);

// The channel of one virtual function: one zeroed block.
typedef struct _PFVF_VF_CHANNEL {
    ULONG VfId;
    USHORT VfNumber;
    PFVF_RING Ring;
    KSPIN_LOCK RingLock;
    NicCtx* Adapter;
    LIST_ENTRY ResLists[PFVF_RES_KINDS];  // under the area's Lock
    LIST_ENTRY Cookies;                   // handed out, under the area's Lock
    ULONG CookieCount;
    LIST_ENTRY SendBufList;               // under the area's Lock
    ULONG SendBufTaken;
    ULONG SendBufCount;
    ULONG State;  // PFVF_STATE_*, under the area's Lock
    ULONG L2tGeneration;
    ULONG ResCount[PFVF_RES_KINDS];
    // What the records of the charged kinds took: PBL and OCQ bytes and RQT entries in
    // whole pool chunks, server and server-filter tids.
    ULONG64 ResAmount[PFVF_RES_KINDS];
    KEVENT TeardownEvent;
    USHORT WrFill[PFVF_SLOTS];
    USHORT RdPending[PFVF_SLOTS];
    USHORT RdPos[PFVF_SLOTS];
    ULONG Dropped;  // responses the ring could not take
    // Buffers of the responses the receive path forwards, kept with the channel so that
    // forwarding allocates nothing. A buffer is held only while its response is copied
    // into the ring at DISPATCH_LEVEL, so one per processor that may forward at once;
    // bit n of ForwardFree set while buffer n is free.
    volatile LONG64 ForwardFree;
    UCHAR Forward[PFVF_FWD_BUFFERS][PFVF_READ_MAX_RESPONSE];
    UCHAR WrStage[PFVF_SLOTS][PFVF_STAGE_SIZE];
    UCHAR RdStage[PFVF_SLOTS][PFVF_STAGE_SIZE];
    UCHAR Entries[PFVF_RING_ENTRIES][PFVF_ENTRY_SIZE];
} PFVF_VF_CHANNEL;
inline constexpr ULONG PFVF_STATE_TEARDOWN = 0x2;

// Limits of what one function may hold at a time, so that one guest cannot take the
// adapter's ids and memory from the host and the others: its work-request cookies, and
// of each resource kind an even share among the functions the bus grants and the
// physical function itself (PfVf_Pf_ResourceShare).
inline constexpr ULONG PFVF_MAX_COOKIES = 1024;
// And its work requests handed to the adapter's rings and not yet taken back: while the
// adapter takes none, a function could otherwise queue requests without end.
inline constexpr LONG PFVF_MAX_PENDING_WRS = 256;

// The physical function's area (NicCtx.PfVfChannel): made with the first channel, kept
// until the adapter goes, so the receive path may read it without a lock.
struct PfVfChannel {
    NicCtx* Adapter;
    KSPIN_LOCK Lock;  // the channels, owner arrays, resource lists, states and pools
    volatile LONG64 VfChannelMask;
    PFVF_VF_CHANNEL* VfChannels[PFVF_MAX_VFS];
    PFVF_RES_REC** VfStidOwners;  // by stid - stid_base
    PFVF_RES_REC** VfAtidOwners;
    PFVF_RES_REC** VfTidOwners;
    ULONG StidCount;
    ULONG AtidCount;
    ULONG TidCount;
    LONG StidBase;
    // Each function's work requests on the adapter's rings (PFVF_MAX_PENDING_WRS): kept
    // here, not in the channel, as they outlive a channel that goes while they wait.
    volatile LONG WrsPending[PFVF_MAX_VFS];
};

// --- Configuration blocks (OID entries).

NDIS_STATUS PfVf_Pf_AdapterInfo(NicCtx* Adapter, ULONG VfId, PUCHAR Buffer, ULONG Length);
// Takes one chunk a function wrote to block BlockId: 0 or STATUS_INVALID_PARAMETER.
NTSTATUS PfVf_Pf_TakeChunk(NicCtx* Adapter, ULONG VfId, ULONG BlockId, const UCHAR* Chunk, ULONG Length);
// Serves one read of BlockId (3 and above) into Buffer: the bytes copied in *Copied.
NTSTATUS PfVf_Pf_ReadConfigBlock(NicCtx* Adapter, ULONG VfId, ULONG BlockId, PUCHAR Buffer, ULONG Length,
                                 ULONG* Copied);

// --- Dispatch and channels.

void PfVf_Pf_HandleMessage(NicCtx* Adapter, ULONG VfId, const UCHAR* Message, ULONG Length);
// Queues a response for the function (dropped when its ring has no room for it).
BOOLEAN PfVf_Pf_SaveRespToSwRing(NicCtx* Adapter, ULONG VfId, const UCHAR* Response, ULONG Length);
ULONG PfVf_Pf_ReadRespFromSwRing(NicCtx* Adapter, ULONG VfId, PUCHAR Stage, ULONG Length);
NTSTATUS PfVf_Pf_Iwarp_Init(NicCtx* Adapter, ULONG VfId, const UCHAR* Message);
void PfVf_Pf_Iwarp_Deinit(NicCtx* Adapter, ULONG VfId);
// What one function may hold of resource kind Kind: ids, tids and entries counted,
// the memory kinds in the units of their requests (PBL and OCQ bytes, RQT entries).
ULONG64 PfVf_Pf_ResourceShare(NicCtx* Adapter, xriw_rdev* Rdev, ULONG Kind);
void PfVf_Pf_HandleResourceAlloc(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message);
void PfVf_Pf_HandleResourceFree(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message);
void PfVf_Pf_HandleDebug(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message);
// Releases everything the function holds (NDIS reset of the function); the channel stays.
void PfVf_Pf_FreeAllResources(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel);
// Frees the area at the adapter's end; every channel is gone by then.
void PfVf_Pf_FreeArea(NicCtx* Adapter);

// The channel of VfId, or NULL.
// The channel of function VfId in the area's table (read atomically: the table's
// entries change with interlocked writes, read with and without the area's Lock).
inline PFVF_VF_CHANNEL* PfVf_Pf_ChannelAt(PfVfChannel* Area, ULONG VfId)
{
    return (PFVF_VF_CHANNEL*)InterlockedCompareExchangePointer((PVOID volatile*)&Area->VfChannels[VfId], NULL, NULL);
}
PFVF_VF_CHANNEL* PfVf_Pf_FindChannel(NicCtx* Adapter, ULONG VfId);

// --- Records (the area's Lock held by the caller where it says so).

PFVF_RES_REC* PfVf_Pf_FindRecord(PFVF_VF_CHANNEL* Channel, ULONG Kind, ULONG Id);
// A zeroed record of the function's, or NULL (traced).
PFVF_RES_REC* PfVf_Pf_NewRecord(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, ULONG Kind);
// Takes the area's Lock: the record joins its kind's list and count.
void PfVf_Pf_AppendRecord(PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record);
NTSTATUS PfVf_Pf_AllocSocketResources(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, ULONG Kind, ULONG Id,
                                      ULONG BufCount, ULONG Flag, PFVF_RES_REC** Record);
// The area's Lock held: unlinks the record, clears its owner entry and gives back its
// quota; the record is the caller's to free (PfVf_Pf_FreeRecord) outside the lock.
void PfVf_Pf_FreeSocketResources_NoLock(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record);
void PfVf_Pf_FreeRecord(PFVF_RES_REC* Record);

// --- Work requests and forwarded messages.

void PfVf_Pf_HandleFWWorkRequestSubmit(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message,
                                       ULONG Length);
NTSTATUS PfVf_Pf_WRSubmitPrepare(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, xriw_rdev* Rdev, PUCHAR Wr,
                                 ULONG Length);
ULONG PfVf_Pf_HandleFW6Msg(NicCtx* Adapter, PUCHAR Cpl, ULONG Length);
NTSTATUS PfVf_Pf_TerminateConnection(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record);
void PfVf_Pf_TerminateAllConnections(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel);
void PfVf_Pf_TryCompleteTeardown(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel);
pkt_ctx* PfVf_Pf_AllocSendBufferFromList(PFVF_VF_CHANNEL* Channel);
NTSTATUS _Pf_AllocnAddSendBufferToList(PFVF_VF_CHANNEL* Channel, ULONG Count);
void PfVf_Pf_FreeSendBuffers(PFVF_VF_CHANNEL* Channel, ULONG Count);
// Empties the pool (teardown): every buffer on the list is freed.
void PfVf_Pf_DrainSendBuffers(PFVF_VF_CHANNEL* Channel);
// Gives back every cookie still out (teardown).
void PfVf_Pf_FreeCookies(PFVF_VF_CHANNEL* Channel);
