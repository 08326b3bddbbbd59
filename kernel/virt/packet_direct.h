// PacketDirect: the provider a client opens on the adapter, its transmit queues, the
// receive queues it takes over from RSS, its counters, and the per-packet data path on
// the rings of the iWARP provider's raw Ethernet queue pairs.
#pragma once

#include <ndis.h>
#include <ndis/packet_direct.h>

#include "rdma/verbs.h"

struct NicCtx;
typedef struct _xriw_dev xriw_dev;

// Indicates the PacketDirect capabilities to NDIS (from NDIS 6.50); a failure fails the
// initialisation step that asked.
NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter);

// OID_PD_OPEN_PROVIDER (method) and OID_PD_CLOSE_PROVIDER (set).
NDIS_STATUS G7Nic_PDOpenProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_PDCloseProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request);

// The counters of one PacketDirect queue as the control device's statistics show them.
typedef struct _G7PD_QUEUE_COUNTERS {
    ULONG QueueId;
    ULONG VPortId;
    ULONG64 PktsSent;
    ULONG64 BytesSent;
    ULONG64 RecvPkts;
    ULONG64 RecvBytes;
} G7PD_QUEUE_COUNTERS;

// The PacketDirect transmit (or receive) queues of the provider open on VPort VPortId:
// their ids and counters, up to Capacity, each queue's live counters zeroed after the
// copy when Clear is set. The number of queues.
ULONG G7PD_VPortQueueCounters(NicCtx* Adapter, ULONG VPortId, BOOLEAN Receive, G7PD_QUEUE_COUNTERS* Out,
                              ULONG Capacity, BOOLEAN Clear);

struct NicRespQue;

// Steers receive-filter slot Slot's IPv4 and IPv6 L2 filters to ingress queue IngressId
// and waits for the firmware's replies: 0 (the slot then started), the creation's
// error, or -1 when a reply refused either family. PASSIVE_LEVEL.
int G7Nic_StartPDFilter(NicCtx* Adapter, ULONG IngressId, ULONG Slot);
// Removes both filters of the slot: 0 or the error of the last removal. PASSIVE_LEVEL.
int G7Nic_StopPDFilter(NicCtx* Adapter, ULONG Slot);
// Every filter of Queue's filter bitmap stopped and started again on PacketDirect
// ingress queue IngressId, or back on Queue itself: 0 or STATUS_UNSUCCESSFUL at the
// first failing stop or start. PASSIVE_LEVEL.
NTSTATUS G7Nic_MovePDFiltersToQueue(NicCtx* Adapter, NicRespQue* Queue, ULONG IngressId);
NTSTATUS G7Nic_MovePDFiltersBack(NicCtx* Adapter, NicRespQue* Queue);

// ---------------------------------------------------------------------------
// Records.

inline constexpr ULONG G7PD_MAX_QUEUES = 16;
inline constexpr ULONG G7PD_MAX_COUNTERS = 16;
inline constexpr ULONG G7PD_QP_DEPTH = 1023;    // work requests each way
inline constexpr ULONG G7PD_CQ_ENTRIES = 2046;  // entries of each CQ
inline constexpr ULONG G7PD_NO_VPORT = 0xFFFFFFFF;
inline constexpr ULONG G7PD_COALESCE_MAX = 7;   // packets in one coalesced request

typedef struct _G7PD_PROVIDER_CTX G7PD_PROVIDER_CTX;
typedef struct _G7PD_QP_CTX G7PD_QP_CTX;
typedef struct _G7PD_COUNTER_CTX G7PD_COUNTER_CTX;

typedef struct _G7PD_CQ_CTX {
    G7PD_PROVIDER_CTX* Provider;
    ULONG Depth;  // 1023
    ULONG Reserved12;
    ib_cq* IbCq;
    PVOID Reserved24[2];
} G7PD_CQ_CTX;
static_assert(sizeof(G7PD_CQ_CTX) == 40);

typedef struct _G7PD_COUNTER_CTX {
    G7PD_PROVIDER_CTX* Provider;
    ULONG VPortId;
    ULONG Type;       // NDIS_PD_COUNTER_RECEIVE_QUEUE or _TRANSMIT_QUEUE
    ULONG QueueMask;  // bit i: queue i of that kind is counted
    ULONG Reserved20;
} G7PD_COUNTER_CTX;
static_assert(sizeof(G7PD_COUNTER_CTX) == 24);

// One slot of the transmit slot array: the buffers the slot's request completes, and
// whether the request asked for a completion.
typedef struct _G7PD_TX_SLOT {
    ULONG Count;
    ULONG Completion;
} G7PD_TX_SLOT;

typedef struct _G7PD_TX_RING {
    PUCHAR Ring;  // 4 x Size descriptors of 64 bytes
    G7PD_TX_SLOT* Slots;
    volatile ULONG* Doorbell;
    ULONG MemSize;
    ULONG QueueId;
    ULONG Size;  // slots
    ULONG SwCidx;
    ULONG SwPidx;
    ULONG HwPidx;  // in 64-byte descriptors
    ULONG InUse;
    ULONG Reserved;
} G7PD_TX_RING;

typedef struct _G7PD_RX_FL {
    PUCHAR Ring;  // 8-byte descriptors
    PD_BUFFER** Shadow;
    volatile ULONG* Doorbell;
    ULONG MemSize;
    ULONG Id;
    ULONG Size;
    ULONG Cidx;
    ULONG Pidx;
    ULONG InUse;
    ULONG Unannounced;
    ULONG Reserved;
} G7PD_RX_FL;

typedef struct _G7PD_RX_IQ {
    PUCHAR Ring;  // 64-byte entries
    volatile ULONG* Gts;
    ULONG MemSize;
    ULONG Size;
    ULONG Cidx;
    ULONG Credits;  // entries not yet returned
    ULONG Id;
    UCHAR Gen;
    UCHAR Error;
    UCHAR Reserved[2];
    ULONG64 OversizeFrames;  // completions longer than their buffer's room, dropped
} G7PD_RX_IQ;

typedef struct _G7PD_QP_CTX {
    G7PD_PROVIDER_CTX* Provider;
    G7PD_CQ_CTX* RecvCq;
    G7PD_CQ_CTX* SendCq;
    G7PD_TX_RING TxRing;
    G7PD_RX_FL RxFl;
    G7PD_RX_IQ RxIq;
    ib_qp_init_attr InitAttr;
    ib_qp* IbQp;
    PD_BUFFER* PendingHead;  // posted to hardware, oldest first
    PD_BUFFER* PendingTail;
    ULONG TxPktCplValue;  // the transmit channel, in every TX_PKT CPL
    ULONG TxWrHeaderValue;
    ULONG IngressId;      // coalesced requests name the queue pair's ingress queue
    ULONG Reserved;
} G7PD_QP_CTX;

inline constexpr LONG G7PD_QUEUE_LIVE = 0;
inline constexpr LONG G7PD_QUEUE_CLOSING = 1;
inline constexpr LONG G7PD_QUEUE_SHELL = 2;

typedef struct _G7PD_QUEUE_CTX {
    NDIS_PD_QUEUE NdisQueue;  // first: NDIS hands it back as the queue handle
    G7PD_QP_CTX* Qp;
    // A receive queue's processor, kept at its acquire (the parameters element reported
    // there is the caller's and may be gone); a transmit queue names none.
    PROCESSOR_NUMBER Processor;
    BOOLEAN NamesProcessor;
    G7PD_COUNTER_CTX* OwnCounter;
    ULONG64* CounterBlock;  // packets, bytes
    ULONG InFlight;
    ULONG BatchCount;
    ULONG Completed;
    ULONG Threshold;
    volatile LONG NotifyArmed;
    ULONG ModerationUs;
    ULONG FlBufSizeIdx;
    ULONG RxBufferLength;  // what the adapter fills of each buffer: the length reported at the acquire
    ULONG64 Bytes;
    ULONG64 Packets;
    // The device under the queue: G7PD_QUEUE_LIVE, then, once the removal's teardown took
    // it, G7PD_QUEUE_CLOSING while the queue's hardware goes and G7PD_QUEUE_SHELL after.
    volatile LONG DeviceState;
    // Calls of the data path inside the queue: the teardown waits for them to leave.
    volatile LONG InDispatch;
    // Set while the removal's teardown shuts this queue: the client's free of the queue
    // (not ordered against the removal) waits for it before the record goes.
    volatile LONG ShutHeld;
} G7PD_QUEUE_CTX;
static_assert(offsetof(G7PD_QUEUE_CTX, NdisQueue) == 0);

typedef struct _G7PD_PROVIDER_CTX {
    NicCtx* Adapter;
    xriw_dev* IwDev;
    ib_pd* Pd;
    ULONG VPortId;
    ULONG TxQueueCount;
    G7PD_QUEUE_CTX* RxQueues[G7PD_MAX_QUEUES];
    G7PD_QUEUE_CTX* TxQueues[G7PD_MAX_QUEUES];
    G7PD_COUNTER_CTX* Counters[G7PD_MAX_COUNTERS];
    ULONG CounterCount;
    ULONG RxQueueCount;  // receive queues built by the last acquire
} G7PD_PROVIDER_CTX;
static_assert(sizeof(G7PD_PROVIDER_CTX) == 424);

// Whether the removal's teardown took the provider's device (its records are shells).
inline BOOLEAN G7PD_DeviceGone(const G7PD_PROVIDER_CTX* Provider) { return Provider->IwDev == NULL; }

// Takes down what the adapter's providers hold on its iWARP device, before the device
// goes: their queue pairs, CQs and protection domain. The records stay as shells whose
// later calls (post and drain, flush, free, release, close) succeed without the device,
// handing back the buffers that were posted. PASSIVE_LEVEL.
void G7PD_ShutProviders(NicCtx* Adapter);

// The data path's entry into a queue: the queue's device state, G7PD_QUEUE_LIVE when the
// call may use the device (it then leaves with G7PD_LeaveQueue).
LONG G7PD_EnterQueue(G7PD_QUEUE_CTX* Queue);
void G7PD_LeaveQueue(G7PD_QUEUE_CTX* Queue);

// The two provider tables and the two queue tables.
extern const NDIS_PD_PROVIDER_DISPATCH G7PD_RssProviderDispatch;
extern const NDIS_PD_PROVIDER_DISPATCH G7PD_VPortProviderDispatch;
extern const NDIS_PD_QUEUE_DISPATCH G7PD_TxQueueDispatch;
extern const NDIS_PD_QUEUE_DISPATCH G7PD_RxQueueDispatch;

// --- Provider slots.
NTSTATUS G7PD_PDAllocateQueue(NDIS_PD_PROVIDER_HANDLE Provider, NDIS_PD_QUEUE_PARAMETERS* Parameters,
                              NDIS_PD_QUEUE** Queue);
VOID G7PD_PDFreeQueue(NDIS_PD_QUEUE* Queue);
NTSTATUS G7PD_PDOnRssReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider, ULONG Reserved, NDIS_PD_QUEUE** Queues,
                                   ULONG* QueueCount, NDIS_PD_QUEUE_PARAMETERS* Parameters, ULONG* ParametersSize,
                                   ULONG* ElementSize);
VOID G7PD_PDOffRssReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider);
NTSTATUS G7PD_PDOnVportReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider, ULONG Reserved, NDIS_PD_QUEUE** Queues,
                                     ULONG* QueueCount, NDIS_PD_QUEUE_PARAMETERS* Parameters, ULONG* ParametersSize,
                                     ULONG* ElementSize);
VOID G7PD_PDOffVportReceiveQueues(NDIS_PD_PROVIDER_HANDLE Provider);
NTSTATUS G7PD_PDAllocateCounter(NDIS_PD_PROVIDER_HANDLE Provider, NDIS_PD_COUNTER_PARAMETERS* Parameters,
                                NDIS_PD_COUNTER_HANDLE* Counter);
VOID G7PD_PDFreeCounter(NDIS_PD_COUNTER_HANDLE Counter);
NTSTATUS G7PD_PDQueryCounter(NDIS_PD_COUNTER_HANDLE Counter, NDIS_PD_COUNTER_VALUE* Value);
NTSTATUS G7PD_PDRequestDrainNotification(NDIS_PD_QUEUE* Queue);
NTSTATUS G7PD_PDQueueControl(NDIS_PD_QUEUE* Queue, ULONG Selector, ULONG ControlCode, PVOID InBuffer, ULONG InLength,
                             PVOID OutBuffer, ULONG OutLength);
// Spreads the transmit queues over the stored counters.
void G7PD_AssignCounterMasks(G7PD_PROVIDER_CTX* Provider);

// --- Queue slots (the data path).
ULONG G7PD_PDPostAndDrainTx(NDIS_PD_QUEUE* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain);
ULONG G7PD_PDPostAndDrainRx(NDIS_PD_QUEUE* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain);
ULONG G7PD_PDPostAndDrainTxEx(NDIS_PD_QUEUE* Queue, PD_POST_AND_DRAIN_ARG* Arg);
ULONG G7PD_PDPostAndDrainRxEx(NDIS_PD_QUEUE* Queue, PD_POST_AND_DRAIN_ARG* Arg);
NTSTATUS G7PD_PDQueryQueueDepth(NDIS_PD_QUEUE* Queue, ULONG64* Depth);
VOID G7PD_PDFlushRxQueue(NDIS_PD_QUEUE* Queue);
// The CQs' completion handler: a requested drain notification goes to NDIS.
void G7PD_CqEventHandler(ib_cq* Cq, PVOID Context);

// --- Inner operations of the data path.
typedef struct _xriw_cq xriw_cq;
// The checksum control word of a buffer's checksum requests.
ULONG64 G7PD_TxCsumCtrl(const PD_BUFFER* B, ULONG IpHeaderLength);
// The one-entry scatter-gather list (32 bytes); 0x1C when fewer than 16 bytes remain.
ULONG G7PD_BuildTxSgl(const PD_BUFFER* B, PUCHAR Out, ULONG Room);
// A single buffer's request in Scratch; its len16.
ULONG G7PD_BuildTxPktWr(const G7PD_QP_CTX* Qp, NicCtx* Adapter, const PD_BUFFER* B, PUCHAR Scratch);
void G7PD_CopyWrToRing(G7PD_TX_RING* Ring, const UCHAR* Wr, ULONG Len16);
// Posts one buffer as its own request: 0, or 12 when the ring is full.
ULONG G7PD_PostTxBuffer(G7PD_QUEUE_CTX* Queue, PD_BUFFER* B);
void G7PD_InitTxPktsWrHdr(PUCHAR Wr, ULONG DescBytes, ULONG Len16, ULONG DataBytes, ULONG Packets, BOOLEAN Completion);
void G7PD_AddCoalescedPkt(const G7PD_QP_CTX* Qp, const PD_BUFFER* B, PUCHAR Out);
ULONG G7PD_PostTxBatch(G7PD_QUEUE_CTX* Queue, PD_BUFFER* B, PD_BUFFER** Last, PD_BUFFER** Next);
// Buffers the send CQ's new entries complete, up to Max.
ULONG G7PD_PollTxCompletions(xriw_cq* Cq, G7PD_TX_RING* Ring, ULONG Max);
// Posts one receive buffer (Last: the list's last): 0, or 12 when the free list is full.
ULONG G7PD_PostRxBuffer(PD_BUFFER* B, G7PD_QUEUE_CTX* Queue, BOOLEAN Last);
// Takes one receive completion: the frame's length, -61 when there is none, or -34 when
// the adapter reported more than the buffer holds (the frame is dropped and counted; the
// buffer comes back empty).
int G7PD_PollRxOne(G7PD_QP_CTX* Qp);
// Arms the CQ (and the ingress queue, when given) and returns their credits.
void G7PD_ArmCq(xriw_cq* Cq, G7PD_RX_IQ* Iq);

// --- Shared by the provider's files.

// The two CQs and the raw queue pair of a queue, ready to send (transmit) or to receive.
// 0 or STATUS_UNSUCCESSFUL (everything made given back).
NTSTATUS G7PD_CreateQueuePair(G7PD_PROVIDER_CTX* Provider, G7PD_QP_CTX** Out, const char* Caller);
// Destroys the queue pair and its CQs on the device (what was destroyed already is
// skipped); the records stay. Failures are logged and skipped.
void G7PD_DestroyQueuePairHardware(G7PD_QP_CTX* Qp, const char* Caller);
// Destroys the queue pair, its CQs and their records; failures are logged and skipped.
void G7PD_DestroyQueuePair(G7PD_QP_CTX* Qp, const char* Caller);
// Frees a queue record with its queue pair and own counter.
void G7PD_FreeQueueRecord(G7PD_QUEUE_CTX* Queue, const char* Caller);
// The provider's queue tables and a VPort's provider link change under the NIC switch's
// lock, which the control device's statistics take to read them (no lock without a
// switch record).
KIRQL G7PD_LockTables(NicCtx* Adapter);
void G7PD_UnlockTables(NicCtx* Adapter, KIRQL Irql);
// Memory of the provider's records: zeroed NDIS memory with the given tag.
PVOID G7PD_Alloc(NicCtx* Adapter, ULONG Size, ULONG Tag);
void G7PD_Free(PVOID Memory);
// Stops the adapter's ingress queue (and its free list) of a receive queue pair through
// the firmware mailbox: what a flush does before it hands every buffer back.
int disable_recv(NicCtx* Adapter, ULONG IngressId, ULONG FreeListId);
// Before a receive queue hands back every buffer it holds (a flush, the device going):
// the buffers past those with a frame taken get a length of 0, as they hold none. A
// transmit queue's buffers are left as they are.
void G7PD_ClearUnfilled(G7PD_QUEUE_CTX* Queue);
// How often a flush sends the stop before it gives up: a refused or unanswered mailbox
// command is mostly a passing shortage, and the stop is harmless to repeat.
inline constexpr ULONG G7PD_FLUSH_STOP_ATTEMPTS = 3;

inline constexpr ULONG G7PD_TAG_PROVIDER = 'rAdN';  // "NdAr"
inline constexpr ULONG G7PD_TAG_QUEUE = 'pQdN';     // "NdQp"
inline constexpr ULONG G7PD_TAG_CQ = 'qCdN';        // "NdCq"
inline constexpr ULONG G7PD_TAG_COUNTER = 'tCdN';   // "NdCt"
