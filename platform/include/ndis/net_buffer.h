// NET_BUFFER: one frame's data as a chain of MDLs, with the place where the used data
// starts (the current MDL and the offset in it) and its length. Windows x64 layout.
// The net buffer list, its pools and the allocation calls come with the send and
// receive paths.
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
