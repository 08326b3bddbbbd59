// NET_BUFFER: one frame's data as a chain of MDLs, with the place where the used data
// starts (the current MDL and the offset in it) and its length. NET_BUFFER_LIST: the
// list of net buffers NDIS hands between drivers, with its pools. Windows x64 layouts.
// Context areas and per-frame info slot names come with the send paths.
#pragma once

#include "ndis/types.h"

typedef struct _NET_BUFFER NET_BUFFER, *PNET_BUFFER;
struct _NET_BUFFER_SHARED_MEMORY;
struct _SCATTER_GATHER_LIST;

typedef union _NET_BUFFER_DATA_LENGTH {
    ULONG DataLength;
    SIZE_T stDataLength;
} NET_BUFFER_DATA_LENGTH, *PNET_BUFFER_DATA_LENGTH;

typedef struct _NET_BUFFER_DATA {
    PNET_BUFFER Next;
    PMDL CurrentMdl;
    ULONG CurrentMdlOffset;  // where the used data starts in CurrentMdl
    NET_BUFFER_DATA_LENGTH NbDataLength;
    PMDL MdlChain;
    ULONG DataOffset;  // where the used data starts in the whole chain
} NET_BUFFER_DATA, *PNET_BUFFER_DATA;

typedef union _NET_BUFFER_HEADER {
    NET_BUFFER_DATA NetBufferData;
    SLIST_HEADER Link;
} NET_BUFFER_HEADER, *PNET_BUFFER_HEADER;

struct _NET_BUFFER {
    union {
        struct {
            PNET_BUFFER Next;
            PMDL CurrentMdl;
            ULONG CurrentMdlOffset;
            union {
                ULONG DataLength;
                SIZE_T stDataLength;
            };
            PMDL MdlChain;
            ULONG DataOffset;
        };
        SLIST_HEADER Link;
        NET_BUFFER_HEADER NetBufferHeader;
    };
    USHORT ChecksumBias;
    USHORT Reserved;
    NDIS_HANDLE NdisPoolHandle;
    DECLSPEC_ALIGN(16) PVOID NdisReserved[2];
    DECLSPEC_ALIGN(16) PVOID ProtocolReserved[6];
    DECLSPEC_ALIGN(16) PVOID MiniportReserved[4];
    NDIS_PHYSICAL_ADDRESS DataPhysicalAddress;
    union {
        struct _NET_BUFFER_SHARED_MEMORY* SharedMemoryInfo;
        struct _SCATTER_GATHER_LIST* ScatterGatherList;
    };
};
static_assert(sizeof(NET_BUFFER_DATA) == 48);
static_assert(offsetof(NET_BUFFER, Next) == 0x00);
static_assert(offsetof(NET_BUFFER, CurrentMdl) == 0x08);
static_assert(offsetof(NET_BUFFER, CurrentMdlOffset) == 0x10);
static_assert(offsetof(NET_BUFFER, DataLength) == 0x18);
static_assert(offsetof(NET_BUFFER, stDataLength) == 0x18);
static_assert(offsetof(NET_BUFFER, MdlChain) == 0x20);
static_assert(offsetof(NET_BUFFER, DataOffset) == 0x28);
static_assert(offsetof(NET_BUFFER, ChecksumBias) == 0x30);
static_assert(offsetof(NET_BUFFER, NdisPoolHandle) == 0x38);
static_assert(offsetof(NET_BUFFER, NdisReserved) == 0x40);
static_assert(offsetof(NET_BUFFER, ProtocolReserved) == 0x50);
static_assert(offsetof(NET_BUFFER, MiniportReserved) == 0x80);
static_assert(offsetof(NET_BUFFER, DataPhysicalAddress) == 0xA0);
static_assert(offsetof(NET_BUFFER, SharedMemoryInfo) == 0xA8);
static_assert(sizeof(NET_BUFFER) == 0xB0);

#define NET_BUFFER_NEXT_NB(_NB) ((_NB)->Next)
#define NET_BUFFER_FIRST_MDL(_NB) ((_NB)->MdlChain)
#define NET_BUFFER_DATA_LENGTH(_NB) ((_NB)->DataLength)
#define NET_BUFFER_DATA_OFFSET(_NB) ((_NB)->DataOffset)
#define NET_BUFFER_CURRENT_MDL(_NB) ((_NB)->CurrentMdl)
#define NET_BUFFER_CURRENT_MDL_OFFSET(_NB) ((_NB)->CurrentMdlOffset)
#define NET_BUFFER_CHECKSUM_BIAS(_NB) ((_NB)->ChecksumBias)
#define NET_BUFFER_PROTOCOL_RESERVED(_NB) ((_NB)->ProtocolReserved)
#define NET_BUFFER_MINIPORT_RESERVED(_NB) ((_NB)->MiniportReserved)
#define NET_BUFFER_DATA_PHYSICAL_ADDRESS(_NB) ((_NB)->DataPhysicalAddress)
#define NET_BUFFER_SHARED_MEMORY(_NB) ((_NB)->SharedMemoryInfo)

// The first BytesNeeded bytes of the used data: a pointer into the current MDL's
// mapping when they lie there contiguously and the address meets the alignment (its
// remainder modulo AlignMultiple, a power of two, is AlignOffset; 0 or 1 asks for
// none), else a copy of them in Storage. NULL when the net buffer holds fewer bytes,
// when they are not contiguous and Storage is NULL, or when an MDL cannot be mapped.
// Any IRQL up to DISPATCH_LEVEL.
PVOID NdisGetDataBuffer(PNET_BUFFER NetBuffer, ULONG BytesNeeded, PVOID Storage, UINT AlignMultiple,
                        UINT AlignOffset);

// ---------------------------------------------------------------------------
// Net buffer lists.

typedef struct _NET_BUFFER_LIST NET_BUFFER_LIST;
typedef struct _NET_BUFFER_LIST_CONTEXT NET_BUFFER_LIST_CONTEXT, *PNET_BUFFER_LIST_CONTEXT;

// The per-frame out-of-band slots of NET_BUFFER_LIST.NetBufferListInfo.
typedef enum _NDIS_NET_BUFFER_LIST_INFO {
    TcpIpChecksumNetBufferListInfo = 0,
    TcpOffloadBytesTransferred = 0,
    IPsecOffloadV1NetBufferListInfo = 1,
    TcpLargeSendNetBufferListInfo = 2,
    TcpReceiveNoPush = 2,
    ClassificationHandleNetBufferListInfo = 3,
    Ieee8021QNetBufferListInfo = 4,
    NetBufferListCancelId = 5,
    MediaSpecificInformation = 6,
    NetBufferListFrameType = 7,
    NetBufferListProtocolId = 7,
    NetBufferListHashValue = 8,
    NetBufferListHashInfo = 9,
    WfpNetBufferListInfo = 10,
    IPsecOffloadV2TunnelNetBufferListInfo = 11,
    IPsecOffloadV2HeaderNetBufferListInfo = 12,
    NetBufferListCorrelationId = 13,
    NetBufferListFilteringInfo = 14,
    MediaSpecificInformationEx = 15,
    NblOriginalInterfaceIfIndex = 16,
    TcpReceiveBytesTransferred = 17,
    SwitchForwardingReserved = 18,
    SwitchForwardingDetail = 19,
    VirtualSubnetInfo = 20,
    IMReserved = 21,
    TcpRecvSegCoalesceInfo = 22,
    RscTcpTimestampDelta = 23,
    TcpSendOffloadsSupplementalNetBufferListInfo = 24,
    GftOffloadInformation = 25,
    GftFlowEntryId = 26,
    NetBufferListTimestamp = 27,  // the transmit or receive timestamp (a ULONG64 in the slot)
    NetBufferListInfoReserved = 28,
    MaxNetBufferListInfo = 29
} NDIS_NET_BUFFER_LIST_INFO;

// What the slots hold. Each record is the slot's pointer-sized value seen through bit
// fields: read with `info.Value = NET_BUFFER_LIST_INFO(nbl, slot)`.

// TcpIpChecksumNetBufferListInfo.
typedef struct _NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG IsIPv4 : 1;
            ULONG IsIPv6 : 1;
            ULONG TcpChecksum : 1;
            ULONG UdpChecksum : 1;
            ULONG IpHeaderChecksum : 1;
            ULONG Reserved : 11;
            ULONG TcpHeaderOffset : 10;
        } Transmit;
        struct {
            ULONG TcpChecksumFailed : 1;
            ULONG UdpChecksumFailed : 1;
            ULONG IpChecksumFailed : 1;
            ULONG TcpChecksumSucceeded : 1;
            ULONG UdpChecksumSucceeded : 1;
            ULONG IpChecksumSucceeded : 1;
            ULONG Loopback : 1;
            ULONG TcpChecksumValueInvalid : 1;
            ULONG IpChecksumValueInvalid : 1;
        } Receive;
        PVOID Value;
    };
} NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO, *PNDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO;
static_assert(sizeof(NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO) == sizeof(PVOID));

#define NDIS_TCP_LARGE_SEND_OFFLOAD_V1_TYPE 0
#define NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE 1
#define NDIS_TCP_LARGE_SEND_OFFLOAD_IPv4 0
#define NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6 1

// TcpLargeSendNetBufferListInfo: the request on the way down, the completion (Type 1
// in bit 30, the rest 0) on the way back.
typedef struct _NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG MSS : 20;
            ULONG TcpHeaderOffset : 10;
            ULONG Type : 1;
            ULONG IPVersion : 1;  // NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6 in bit 31
        } LsoV2Transmit;
        struct {
            ULONG Reserved : 30;
            ULONG Type : 1;
            ULONG Reserved2 : 1;
        } LsoV2TransmitComplete;
        PVOID Value;
    };
} NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO, *PNDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO;
static_assert(sizeof(NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO) == sizeof(PVOID));

// Ieee8021QNetBufferListInfo.
typedef struct _NDIS_NET_BUFFER_LIST_8021Q_INFO {
    union {
        struct {
            ULONG UserPriority : 3;
            ULONG CanonicalFormatId : 1;
            ULONG VlanId : 12;
            ULONG Reserved : 16;
        } TagHeader;
        PVOID Value;
    };
} NDIS_NET_BUFFER_LIST_8021Q_INFO, *PNDIS_NET_BUFFER_LIST_8021Q_INFO;
static_assert(sizeof(NDIS_NET_BUFFER_LIST_8021Q_INFO) == sizeof(PVOID));

// NetBufferListFilteringInfo: the VMQ or vPort receive queue a frame belongs to.
typedef struct _NDIS_NET_BUFFER_LIST_FILTERING_INFO {
    union {
        struct {
            USHORT QueueId;
            USHORT FilterId;
        } FilteringInfo;
        PVOID Value;
    };
} NDIS_NET_BUFFER_LIST_FILTERING_INFO, *PNDIS_NET_BUFFER_LIST_FILTERING_INFO;
static_assert(sizeof(NDIS_NET_BUFFER_LIST_FILTERING_INFO) == sizeof(PVOID));

// TcpSendOffloadsSupplementalNetBufferListInfo: where the inner headers of an
// encapsulated frame lie.
typedef struct _NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO {
    union {
        struct {
            ULONG IsEncapsulatedPacket : 1;
            ULONG EncapsulatedPacketOffsetsValid : 1;
            ULONG InnerFrameOffset : 8;
            ULONG TransportIpHeaderRelativeOffset : 6;
            ULONG TcpHeaderRelativeOffset : 10;
            ULONG IsInnerIPv6 : 1;
            ULONG TcpOptionsPresent : 1;
            ULONG Reserved : 4;
        } EncapsulatedPacketOffsets;
        PVOID Value;
    };
} NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO,
    *PNDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO;
static_assert(sizeof(NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO) == sizeof(PVOID));

// TcpRecvSegCoalesceInfo: how many received segments a coalesced frame holds.
typedef struct _NDIS_RSC_NBL_INFO {
    union {
        struct {
            USHORT CoalescedSegCount;
            USHORT DupAckCount;
        } Info;
        PVOID Value;
    };
} NDIS_RSC_NBL_INFO, *PNDIS_RSC_NBL_INFO;
static_assert(sizeof(NDIS_RSC_NBL_INFO) == sizeof(PVOID));

// NetBufferListHashInfo: the hash type (bits 8-23) and function (bits 0-7) of the
// value in NetBufferListHashValue.
#define NDIS_HASH_FUNCTION_TOEPLITZ 0x00000001
#define NDIS_HASH_FUNCTION_MASK 0x000000FF
#define NDIS_HASH_TYPE_MASK 0x00FFFF00
#define NDIS_HASH_IPV4 0x00000100
#define NDIS_HASH_TCP_IPV4 0x00000200
#define NDIS_HASH_IPV6 0x00000400
#define NDIS_HASH_IPV6_EX 0x00000800
#define NDIS_HASH_TCP_IPV6 0x00001000
#define NDIS_HASH_TCP_IPV6_EX 0x00002000
#define NDIS_HASH_UDP_IPV4 0x00004000
#define NDIS_HASH_UDP_IPV6 0x00008000
#define NDIS_HASH_UDP_IPV6_EX 0x00010000
#define NET_BUFFER_LIST_GET_HASH_TYPE(_NBL) \
    ((ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashInfo) & NDIS_HASH_TYPE_MASK)
#define NET_BUFFER_LIST_GET_HASH_FUNCTION(_NBL) \
    ((ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashInfo) & NDIS_HASH_FUNCTION_MASK)
#define NET_BUFFER_LIST_GET_HASH_VALUE(_NBL) ((ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashValue))
#define NET_BUFFER_LIST_SET_HASH_TYPE(_NBL, _Type)                                               \
    (NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashInfo) = (PVOID)(ULONG_PTR)(                    \
         ((ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashInfo) & ~NDIS_HASH_TYPE_MASK) | \
         ((_Type) & NDIS_HASH_TYPE_MASK)))
#define NET_BUFFER_LIST_SET_HASH_FUNCTION(_NBL, _Function)                                           \
    (NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashInfo) = (PVOID)(ULONG_PTR)(                        \
         ((ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashInfo) & ~NDIS_HASH_FUNCTION_MASK) | \
         ((_Function) & NDIS_HASH_FUNCTION_MASK)))
#define NET_BUFFER_LIST_SET_HASH_VALUE(_NBL, _Value) \
    (NET_BUFFER_LIST_INFO(_NBL, NetBufferListHashValue) = (PVOID)(ULONG_PTR)(_Value))

// A segment of a received frame in a VMQ or vPort queue's shared memory.
typedef struct _NET_BUFFER_SHARED_MEMORY NET_BUFFER_SHARED_MEMORY, *PNET_BUFFER_SHARED_MEMORY;
struct _NET_BUFFER_SHARED_MEMORY {
    PNET_BUFFER_SHARED_MEMORY NextSharedMemorySegment;
    ULONG SharedMemoryFlags;
    NDIS_HANDLE SharedMemoryHandle;
    ULONG SharedMemoryOffset;
    ULONG SharedMemoryLength;
};
static_assert(sizeof(NET_BUFFER_SHARED_MEMORY) == 32);

// NBL flags the miniport sets on received frames.
#define NDIS_NBL_FLAGS_IS_IPV4 0x00000200
#define NDIS_NBL_FLAGS_IS_IPV6 0x00000400
#define NDIS_NBL_FLAGS_IS_TCP 0x00000800
#define NDIS_NBL_FLAGS_IS_UDP 0x00001000
#define NDIS_NBL_FLAGS_RECV_READ_ONLY 0x00000100

// NdisMIndicateReceiveNetBufferLists flags.
#define NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RECEIVE_FLAGS_RESOURCES 0x00000002
#define NDIS_RECEIVE_FLAGS_SINGLE_ETHER_TYPE 0x00000100
#define NDIS_RECEIVE_FLAGS_SINGLE_VLAN 0x00000200
#define NDIS_RECEIVE_FLAGS_PERFECT_FILTERED 0x00000400
#define NDIS_RECEIVE_FLAGS_SINGLE_QUEUE 0x00000800
#define NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID 0x00001000
#define NDIS_RECEIVE_FLAGS_MORE_NBLS 0x00002000

// MiniportReturnNetBufferLists flags.
#define NDIS_RETURN_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_RETURN_FLAGS_SINGLE_QUEUE 0x00000002

// Hands received lists up (a chain of NumberOfNetBufferLists lists). Without
// NDIS_RECEIVE_FLAGS_RESOURCES the lists belong to NDIS until it gives them back through
// MiniportReturnNetBufferLists; with it NDIS is done with them when the call returns.
// The DISPATCH flag must match the IRQL; only while the adapter runs.
VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags);

// NBL flags the transmit path reads.
#define NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT 0x00010000

typedef struct _NET_BUFFER_LIST_DATA {
    PNET_BUFFER_LIST Next;
    PNET_BUFFER FirstNetBuffer;
} NET_BUFFER_LIST_DATA, *PNET_BUFFER_LIST_DATA;

typedef union _NET_BUFFER_LIST_HEADER {
    NET_BUFFER_LIST_DATA NetBufferListData;
    SLIST_HEADER Link;
} NET_BUFFER_LIST_HEADER, *PNET_BUFFER_LIST_HEADER;

struct _NET_BUFFER_LIST {
    union {
        struct {
            PNET_BUFFER_LIST Next;
            PNET_BUFFER FirstNetBuffer;
        };
        SLIST_HEADER Link;
        NET_BUFFER_LIST_HEADER NetBufferListHeader;
    };
    PNET_BUFFER_LIST_CONTEXT Context;
    PNET_BUFFER_LIST ParentNetBufferList;
    NDIS_HANDLE NdisPoolHandle;
    DECLSPEC_ALIGN(16) PVOID NdisReserved[2];
    DECLSPEC_ALIGN(16) PVOID ProtocolReserved[4];
    DECLSPEC_ALIGN(16) PVOID MiniportReserved[2];
    PVOID Scratch;
    NDIS_HANDLE SourceHandle;
    ULONG NblFlags;
    LONG ChildRefCount;
    ULONG Flags;
    union {
        NDIS_STATUS Status;
        ULONG NdisReserved2;
    };
    PVOID NetBufferListInfo[MaxNetBufferListInfo];
};
static_assert(offsetof(NET_BUFFER_LIST, Next) == 0x00);
static_assert(offsetof(NET_BUFFER_LIST, FirstNetBuffer) == 0x08);
static_assert(offsetof(NET_BUFFER_LIST, Context) == 0x10);
static_assert(offsetof(NET_BUFFER_LIST, ParentNetBufferList) == 0x18);
static_assert(offsetof(NET_BUFFER_LIST, NdisPoolHandle) == 0x20);
static_assert(offsetof(NET_BUFFER_LIST, NdisReserved) == 0x30);
static_assert(offsetof(NET_BUFFER_LIST, ProtocolReserved) == 0x40);
static_assert(offsetof(NET_BUFFER_LIST, MiniportReserved) == 0x60);
static_assert(offsetof(NET_BUFFER_LIST, Scratch) == 0x70);
static_assert(offsetof(NET_BUFFER_LIST, SourceHandle) == 0x78);
static_assert(offsetof(NET_BUFFER_LIST, NblFlags) == 0x80);
static_assert(offsetof(NET_BUFFER_LIST, ChildRefCount) == 0x84);
static_assert(offsetof(NET_BUFFER_LIST, Flags) == 0x88);
static_assert(offsetof(NET_BUFFER_LIST, Status) == 0x8C);
static_assert(offsetof(NET_BUFFER_LIST, NetBufferListInfo) == 0x90);

#define NET_BUFFER_LIST_NEXT_NBL(_NBL) ((_NBL)->Next)
#define NET_BUFFER_LIST_FIRST_NB(_NBL) ((_NBL)->FirstNetBuffer)
#define NET_BUFFER_LIST_FLAGS(_NBL) ((_NBL)->Flags)
#define NET_BUFFER_LIST_NBL_FLAGS(_NBL) ((_NBL)->NblFlags)
#define NET_BUFFER_LIST_MINIPORT_RESERVED(_NBL) ((_NBL)->MiniportReserved)
#define NET_BUFFER_LIST_PROTOCOL_RESERVED(_NBL) ((_NBL)->ProtocolReserved)
#define NET_BUFFER_LIST_STATUS(_NBL) ((_NBL)->Status)
#define NET_BUFFER_LIST_INFO(_NBL, _Id) ((_NBL)->NetBufferListInfo[(_Id)])

#define NDIS_PROTOCOL_ID_DEFAULT 0x00

#define NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 1

typedef struct _NET_BUFFER_LIST_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    UCHAR ProtocolId;
    BOOLEAN fAllocateNetBuffer;  // each list comes with one net buffer
    USHORT ContextSize;
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_LIST_POOL_PARAMETERS, *PNET_BUFFER_LIST_POOL_PARAMETERS;
#define NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize)
static_assert(sizeof(NET_BUFFER_LIST_POOL_PARAMETERS) == 16);

// A pool of net buffer lists (with their net buffers when the parameters ask for
// them), charged to PoolTag; NULL when the pool cannot be made. IRQL <= DISPATCH_LEVEL.
NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
// Every list of the pool must have been freed first.
VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
// A list with one net buffer describing DataLength bytes of MdlChain from DataOffset;
// NULL when none can be had. The pool must allocate net buffers. IRQL <= DISPATCH_LEVEL.
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength);
// Frees the list and the net buffers allocated with it; the MDLs stay the caller's.
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);

// Copies BytesToCopy bytes of Source's used data from SourceOffset into Destination's
// used data at DestinationOffset; *BytesCopied says how many were. NDIS_STATUS_SUCCESS,
// or NDIS_STATUS_RESOURCES when an MDL cannot be mapped. IRQL <= DISPATCH_LEVEL.
NDIS_STATUS NdisCopyFromNetBufferToNetBuffer(PNET_BUFFER Destination, ULONG DestinationOffset, ULONG BytesToCopy,
                                             PNET_BUFFER Source, ULONG SourceOffset, PULONG BytesCopied);

#define NET_BUFFER_POOL_PARAMETERS_REVISION_1 1

typedef struct _NET_BUFFER_POOL_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG PoolTag;
    ULONG DataSize;
} NET_BUFFER_POOL_PARAMETERS, *PNET_BUFFER_POOL_PARAMETERS;
#define NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 \
    RTL_SIZEOF_THROUGH_FIELD(NET_BUFFER_POOL_PARAMETERS, DataSize)
static_assert(NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1 == 12);

// A pool of lone net buffers (no list), charged to PoolTag; NULL when the pool cannot
// be made. IRQL <= DISPATCH_LEVEL.
NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters);
// Every net buffer of the pool must have been freed first.
VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle);
// A lone net buffer describing DataLength bytes of MdlChain from DataOffset; NULL when
// none can be had. IRQL <= DISPATCH_LEVEL.
PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength);
// The MDLs stay the caller's.
VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer);

// MiniportSendNetBufferLists flags: the caller is at DISPATCH_LEVEL; NDIS wants the
// miniport to loop back frames addressed to the sending host.
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#define NDIS_SEND_FLAGS_CHECK_FOR_LOOPBACK 0x00000002

#define NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL 0x00000001

// Hands a chain of sent lists back to NDIS (each with its status set).
// IRQL <= DISPATCH_LEVEL; the flag says when the caller is at DISPATCH_LEVEL.
VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferList,
                                     ULONG SendCompleteFlags);

// An MDL describing Length bytes of nonpaged memory at VirtualAddress, built for use
// (its pages and system address filled); NULL when none can be had.
// IRQL <= DISPATCH_LEVEL.
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length);
VOID NdisFreeMdl(PMDL Mdl);
