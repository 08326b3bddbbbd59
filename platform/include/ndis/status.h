// Status indications from a miniport to NDIS (link state, PacketDirect and the like).
#pragma once

#include "ndis/types.h"

#define NDIS_STATUS_INDICATION_REVISION_1 1

typedef struct _NDIS_STATUS_INDICATION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_STATUS_INDICATION
    NDIS_HANDLE SourceHandle;   // the miniport adapter handle
    NDIS_PORT_NUMBER PortNumber;
    NDIS_STATUS StatusCode;
    ULONG Flags;
    NDIS_HANDLE DestinationHandle;
    PVOID RequestId;
    PVOID StatusBuffer;
    ULONG StatusBufferSize;
    GUID Guid;
    PVOID NdisReserved[4];
} NDIS_STATUS_INDICATION, *PNDIS_STATUS_INDICATION;
#define NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_STATUS_INDICATION, NdisReserved)
static_assert(offsetof(NDIS_STATUS_INDICATION, StatusBuffer) == 48);
static_assert(NDIS_SIZEOF_STATUS_INDICATION_REVISION_1 == 112);

// IRQL <= DISPATCH_LEVEL. NDIS copies what it needs before returning.
VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication);
