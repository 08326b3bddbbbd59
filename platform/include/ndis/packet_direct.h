// PacketDirect: the records a PacketDirect client and a provider exchange through NDIS
// (buffers, queues, queue and counter parameters, the open and close requests, the
// configuration and capabilities a miniport indicates) and the dispatch tables of a
// provider and of its queues. Only what the drivers and their tests use is declared.
#pragma once

#include "ndis/types.h"

struct _PD_BUFFER;
struct _NDIS_PD_QUEUE;
struct _NDIS_PD_COUNTER_VALUE;

typedef NDIS_HANDLE NDIS_PD_PROVIDER_HANDLE;
typedef NDIS_HANDLE NDIS_PD_COUNTER_HANDLE;

#define NDIS_STATUS_PD_CURRENT_CONFIG ((NDIS_STATUS)0x40020200L)

#define NDIS_PD_QUEUE_TYPE_TRANSMIT 0xBE
#define NDIS_PD_QUEUE_TYPE_RECEIVE 0xBF
#define NDIS_PD_QUEUE_REVISION_1 1
#define NDIS_PD_DISPATCH_REVISION_1 1

// Receive flags a provider sets in a received buffer.
#define PD_BUFFER_RX_IP_CHECKSUM_SUCCEEDED 0x01
#define PD_BUFFER_RX_TCP_CHECKSUM_SUCCEEDED 0x02
#define PD_BUFFER_RX_UDP_CHECKSUM_SUCCEEDED 0x04
#define PD_BUFFER_RX_IP_CHECKSUM_FAILED 0x08
#define PD_BUFFER_RX_TCP_CHECKSUM_FAILED 0x10
#define PD_BUFFER_RX_UDP_CHECKSUM_FAILED 0x20
#define PD_BUFFER_RX_HASH_VALID 0x40

// Transmit offload word: bit 0 IPv4, bit 1 IPv6, bits 2..11 the TCP header's offset from
// the frame start, bits 12..31 the MSS (a segmentation request when not 0).
#define PD_BUFFER_TX_IPV4 0x1
#define PD_BUFFER_TX_IPV6 0x2
#define PD_BUFFER_TX_TCP_OFFSET_SHIFT 2
#define PD_BUFFER_TX_MSS_SHIFT 12
// Transmit checksum requests.
#define PD_BUFFER_TX_CSUM_IP 0x1
#define PD_BUFFER_TX_CSUM_TCP 0x2
#define PD_BUFFER_TX_CSUM_UDP 0x4

// One packet buffer. The client owns it until it posts it; the provider gives it back
// through a drain.
typedef struct _PD_BUFFER {
    struct _PD_BUFFER* NextPDBuffer;
    struct _PD_BUFFER* NextPartialPDBuffer;  // not used: one buffer per packet
    PVOID PDXPReserved;
    PVOID PDClientReserved;
    PUCHAR DataBufferVirtualAddress;
    ULONG64 DataBufferDmaLogicalAddress;
    ULONG DataBufferSize;
    ULONG Reserved52;
    USHORT PDClientContextSize;
    USHORT DataStart;  // the frame's offset in the buffer
    ULONG DataLength;
    PVOID PDClientContext;
    ULONG RxHashValue;
    ULONG RxFilterContextOrFlags;  // receive flags
    ULONG RxHashFunctionType;
    ULONG TxOffloadInfo;  // transmit offload word
    ULONG TxChecksumRequests;
    ULONG Reserved92;
    USHORT Ieee8021qInfo;  // priority bits 0..2, CFI bit 3, VLAN id bits 4..15
    USHORT Reserved98;
    ULONG Reserved100;
} PD_BUFFER, *PPD_BUFFER;
static_assert(sizeof(PD_BUFFER) == 104);
static_assert(offsetof(PD_BUFFER, DataBufferVirtualAddress) == 32);
static_assert(offsetof(PD_BUFFER, DataBufferDmaLogicalAddress) == 40);
static_assert(offsetof(PD_BUFFER, DataStart) == 58);
static_assert(offsetof(PD_BUFFER, DataLength) == 60);
static_assert(offsetof(PD_BUFFER, RxHashValue) == 72);
static_assert(offsetof(PD_BUFFER, RxFilterContextOrFlags) == 76);
static_assert(offsetof(PD_BUFFER, TxOffloadInfo) == 84);
static_assert(offsetof(PD_BUFFER, TxChecksumRequests) == 88);
static_assert(offsetof(PD_BUFFER, Ieee8021qInfo) == 96);

// The argument block of the second post-and-drain form.
typedef struct _PD_POST_AND_DRAIN_ARG {
    PD_BUFFER* PostBufferListHead;  // in: the buffers to post; out: the first not posted
    PD_BUFFER** DrainBufferListTail;  // in/out: where drained buffers are appended
    ULONG MaxDrainCount;
    ULONG DrainCount;   // out
    ULONG PostCount;    // out
    ULONG ThresholdReached;  // out: 1 when the queue passed its notification threshold
} PD_POST_AND_DRAIN_ARG;
static_assert(sizeof(PD_POST_AND_DRAIN_ARG) == 32);
static_assert(offsetof(PD_POST_AND_DRAIN_ARG, DrainCount) == 20);
static_assert(offsetof(PD_POST_AND_DRAIN_ARG, PostCount) == 24);
static_assert(offsetof(PD_POST_AND_DRAIN_ARG, ThresholdReached) == 28);

typedef ULONG (*PD_POST_AND_DRAIN_BUFFER_LIST_HANDLER)(struct _NDIS_PD_QUEUE* Queue, PD_BUFFER** PostBufferListHead,
                                                       PD_BUFFER*** DrainBufferListTail, ULONG MaxDrainCount);
typedef NTSTATUS (*PD_QUERY_QUEUE_DEPTH_HANDLER)(struct _NDIS_PD_QUEUE* Queue, ULONG64* Depth);
typedef VOID (*PD_FLUSH_QUEUE_HANDLER)(struct _NDIS_PD_QUEUE* Queue);
typedef ULONG (*PD_POST_AND_DRAIN_BUFFER_LIST_EX_HANDLER)(struct _NDIS_PD_QUEUE* Queue, PD_POST_AND_DRAIN_ARG* Arg);

typedef struct _NDIS_PD_QUEUE_DISPATCH {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PD_POST_AND_DRAIN_BUFFER_LIST_HANDLER PDPostAndDrainBufferList;
    PD_QUERY_QUEUE_DEPTH_HANDLER PDQueryQueueDepth;
    PD_FLUSH_QUEUE_HANDLER PDFlushQueue;
    PD_POST_AND_DRAIN_BUFFER_LIST_EX_HANDLER PDPostAndDrainBufferListEx;
} NDIS_PD_QUEUE_DISPATCH;
static_assert(sizeof(NDIS_PD_QUEUE_DISPATCH) == 40);

// A queue as the client sees it; the provider's own record starts with it.
typedef struct _NDIS_PD_QUEUE {
    NDIS_OBJECT_HEADER Header;  // type transmit or receive, revision 1, size 48
    ULONG Flags;
    const NDIS_PD_QUEUE_DISPATCH* Dispatch;
    PVOID PDPlatformReserved[2];
    PVOID PDClientReserved[2];
} NDIS_PD_QUEUE;
static_assert(sizeof(NDIS_PD_QUEUE) == 48);
static_assert(offsetof(NDIS_PD_QUEUE, Dispatch) == 8);

// A queue's parameters: what the client asks of a transmit queue, what the provider
// reports of each receive queue it hands over.
typedef struct _NDIS_PD_QUEUE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // default type, revision 1, size 56
    ULONG Flags;
    ULONG QueueType;  // 1 receive, 2 transmit
    ULONG QueueSize;
    ULONG MaximumPartialBufferCount;  // receive: the buffer length
    ULONG Reserved20;
    ULONG64 Affinity;  // processor mask within Group
    USHORT Group;
    USHORT Reserved34;
    ULONG TrafficClassId;
    ULONG Reserved40;
    ULONG DrainNotificationGranularity;  // 1 once the provider took the queue
    NDIS_PD_COUNTER_HANDLE CounterHandle;
} NDIS_PD_QUEUE_PARAMETERS;
static_assert(sizeof(NDIS_PD_QUEUE_PARAMETERS) == 56);
static_assert(offsetof(NDIS_PD_QUEUE_PARAMETERS, Affinity) == 24);
static_assert(offsetof(NDIS_PD_QUEUE_PARAMETERS, Group) == 32);
static_assert(offsetof(NDIS_PD_QUEUE_PARAMETERS, DrainNotificationGranularity) == 44);
static_assert(offsetof(NDIS_PD_QUEUE_PARAMETERS, CounterHandle) == 48);
#define NDIS_PD_QUEUE_PARAMETERS_SIZE 56
#define NDIS_PD_QUEUE_RECEIVE 1
#define NDIS_PD_QUEUE_TRANSMIT 2

#define NDIS_PD_COUNTER_RECEIVE_QUEUE 1
#define NDIS_PD_COUNTER_TRANSMIT_QUEUE 2

typedef struct _NDIS_PD_COUNTER_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // size at least 20
    ULONG Flags;
    PVOID CounterName;
    ULONG Type;
    ULONG Reserved20;
} NDIS_PD_COUNTER_PARAMETERS;
static_assert(sizeof(NDIS_PD_COUNTER_PARAMETERS) == 24);
#define NDIS_PD_COUNTER_PARAMETERS_MIN_SIZE 20

// A counter's values: packets, bytes and a third word the adapter does not fill.
typedef struct _NDIS_PD_COUNTER_VALUE {
    ULONG64 Packets;
    ULONG64 Bytes;
    ULONG64 Errors;
} NDIS_PD_COUNTER_VALUE;
static_assert(sizeof(NDIS_PD_COUNTER_VALUE) == 24);

typedef NTSTATUS (*PD_ALLOCATE_QUEUE_HANDLER)(NDIS_PD_PROVIDER_HANDLE Provider, NDIS_PD_QUEUE_PARAMETERS* Parameters,
                                              NDIS_PD_QUEUE** Queue);
typedef VOID (*PD_FREE_QUEUE_HANDLER)(NDIS_PD_QUEUE* Queue);
typedef NTSTATUS (*PD_ACQUIRE_RECEIVE_QUEUES_HANDLER)(NDIS_PD_PROVIDER_HANDLE Provider, ULONG Reserved,
                                                      NDIS_PD_QUEUE** Queues, ULONG* QueueCount,
                                                      NDIS_PD_QUEUE_PARAMETERS* Parameters, ULONG* ParametersSize,
                                                      ULONG* ElementSize);
typedef VOID (*PD_RELEASE_RECEIVE_QUEUES_HANDLER)(NDIS_PD_PROVIDER_HANDLE Provider);
typedef NTSTATUS (*PD_ALLOCATE_COUNTER_HANDLER)(NDIS_PD_PROVIDER_HANDLE Provider,
                                                NDIS_PD_COUNTER_PARAMETERS* Parameters,
                                                NDIS_PD_COUNTER_HANDLE* Counter);
typedef VOID (*PD_FREE_COUNTER_HANDLER)(NDIS_PD_COUNTER_HANDLE Counter);
typedef NTSTATUS (*PD_QUERY_COUNTER_HANDLER)(NDIS_PD_COUNTER_HANDLE Counter, NDIS_PD_COUNTER_VALUE* Value);
typedef NTSTATUS (*PD_SET_RECEIVE_FILTER_HANDLER)(NDIS_PD_PROVIDER_HANDLE Provider, PVOID Parameters,
                                                  PVOID Filter);
typedef VOID (*PD_CLEAR_RECEIVE_FILTER_HANDLER)(PVOID Filter);
typedef NTSTATUS (*PD_REQUEST_DRAIN_NOTIFICATION_HANDLER)(NDIS_PD_QUEUE* Queue);
typedef NTSTATUS (*PD_QUEUE_CONTROL_HANDLER)(NDIS_PD_QUEUE* Queue, ULONG Selector, ULONG ControlCode, PVOID InBuffer,
                                             ULONG InLength, PVOID OutBuffer, ULONG OutLength);
typedef NTSTATUS (*PD_QUERY_QUEUE_CONTROL_HANDLER)(NDIS_PD_QUEUE* Queue, ULONG ControlCode, PVOID Buffer,
                                                   ULONG Length, ULONG* Needed);

typedef struct _NDIS_PD_PROVIDER_DISPATCH {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    PD_ALLOCATE_QUEUE_HANDLER NdisPDAllocateQueue;
    PD_FREE_QUEUE_HANDLER NdisPDFreeQueue;
    PD_ACQUIRE_RECEIVE_QUEUES_HANDLER NdisPDAcquireReceiveQueues;
    PD_RELEASE_RECEIVE_QUEUES_HANDLER NdisPDReleaseReceiveQueues;
    PD_ALLOCATE_COUNTER_HANDLER NdisPDAllocateCounter;
    PD_FREE_COUNTER_HANDLER NdisPDFreeCounter;
    PD_QUERY_COUNTER_HANDLER NdisPDQueryCounter;
    PD_SET_RECEIVE_FILTER_HANDLER NdisPDSetReceiveFilter;
    PD_CLEAR_RECEIVE_FILTER_HANDLER NdisPDClearReceiveFilter;
    PD_REQUEST_DRAIN_NOTIFICATION_HANDLER NdisPDRequestDrainNotification;
    PD_QUEUE_CONTROL_HANDLER NdisPDQueueControl;
    PD_QUERY_QUEUE_CONTROL_HANDLER NdisPDQueryQueueControl;
} NDIS_PD_PROVIDER_DISPATCH;
static_assert(sizeof(NDIS_PD_PROVIDER_DISPATCH) == 104);

// Queue control codes.
#define PD_QUEUE_CONTROL_DRAIN_THRESHOLD 1
#define PD_QUEUE_CONTROL_MODERATION_NS 2

// OID_PD_OPEN_PROVIDER (method) and OID_PD_CLOSE_PROVIDER (set). The open's VPort id is
// read only when the buffer holds it.
#define NDIS_PD_OPEN_PROVIDER_VPORT_ID_VALID 0x1
typedef struct _NDIS_PD_OPEN_PROVIDER_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_PD_PROVIDER_HANDLE ProviderHandle;                // out
    const NDIS_PD_PROVIDER_DISPATCH* ProviderDispatch;     // out
    ULONG VPortId;
    ULONG Reserved28;
} NDIS_PD_OPEN_PROVIDER_PARAMETERS;
static_assert(sizeof(NDIS_PD_OPEN_PROVIDER_PARAMETERS) == 32);
static_assert(offsetof(NDIS_PD_OPEN_PROVIDER_PARAMETERS, ProviderHandle) == 8);
static_assert(offsetof(NDIS_PD_OPEN_PROVIDER_PARAMETERS, ProviderDispatch) == 16);
#define NDIS_PD_OPEN_PROVIDER_MIN_SIZE 24

typedef struct _NDIS_PD_CLOSE_PROVIDER_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_PD_PROVIDER_HANDLE ProviderHandle;
} NDIS_PD_CLOSE_PROVIDER_PARAMETERS;
static_assert(sizeof(NDIS_PD_CLOSE_PROVIDER_PARAMETERS) == 16);

// What a miniport indicates with NDIS_STATUS_PD_CURRENT_CONFIG: the configuration
// followed by the capabilities.
typedef struct _NDIS_PD_CONFIG {
    NDIS_OBJECT_HEADER Header;  // size 20
    ULONG Flags;
    UCHAR Enabled;
    UCHAR Reserved9[3];
    ULONG CapabilitiesOffset;
    ULONG CapabilitiesLength;
    ULONG Reserved20;
} NDIS_PD_CONFIG;
static_assert(sizeof(NDIS_PD_CONFIG) == 24);

typedef struct _NDIS_PD_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // size 92
    ULONG Flags;
    ULONG MaximumTxPartialBufferCount;
    ULONG MaximumRxPartialBufferCount;
    ULONG RxFilterContextWidth;
    ULONG CapabilityFlags;
    ULONG MaxNumberOfRxQueues;
    ULONG MaxNumberOfRxQueuesForDefaultVport;
    ULONG MaxNumberOfRxQueuesForNonDefaultVport;
    ULONG MaxNumberOfTxQueues;
    ULONG MaxNumberOfTxQueuesForDefaultVport;
    ULONG MaxNumberOfTxQueuesForNonDefaultVport;
    ULONG Reserved48[6];
    ULONG MinimumTxQueueDrainNotificationGranularity;
    ULONG MaximumTxQueueDrainNotificationGranularity;
    ULONG MinimumRxQueueDrainNotificationGranularity;
    ULONG Reserved84[3];
} NDIS_PD_CAPABILITIES;
static_assert(sizeof(NDIS_PD_CAPABILITIES) == 96);
static_assert(offsetof(NDIS_PD_CAPABILITIES, MaxNumberOfRxQueuesForDefaultVport) == 28);
static_assert(offsetof(NDIS_PD_CAPABILITIES, MinimumTxQueueDrainNotificationGranularity) == 72);
