// Scatter-gather DMA of a bus-master miniport: registration, the list handler the
// driver gives, and the alignment NDIS reports.
#pragma once

#include "ndis/types.h"

// Called with the scatter-gather list of a mapped net buffer (transmit path).
typedef VOID(MINIPORT_PROCESS_SG_LIST)(PDEVICE_OBJECT DeviceObject, PVOID Reserved,
                                       struct _SCATTER_GATHER_LIST* ScatterGatherListBuffer, PVOID Context);
typedef MINIPORT_PROCESS_SG_LIST* MINIPORT_PROCESS_SG_LIST_HANDLER;
typedef VOID(MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE)(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                                    PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length,
                                                    PVOID Context);
typedef MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE* MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER;

#define NDIS_SG_DMA_64_BIT_ADDRESS 0x00000001
#define NDIS_SG_DMA_V3_HAL_API 0x00000002
#define NDIS_SG_DMA_DESCRIPTION_REVISION_1 1
#define NDIS_SG_DMA_DESCRIPTION_REVISION_2 2

typedef struct _NDIS_SG_DMA_DESCRIPTION {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION
    ULONG Flags;
    ULONG MaximumPhysicalMapping;
    MINIPORT_PROCESS_SG_LIST_HANDLER ProcessSGListHandler;
    MINIPORT_ALLOCATE_SHARED_MEM_COMPLETE_HANDLER SharedMemAllocateCompleteHandler;
    ULONG ScatterGatherListSize;  // out: the bytes a list for the largest mapping needs
} NDIS_SG_DMA_DESCRIPTION, *PNDIS_SG_DMA_DESCRIPTION;
#define NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_SG_DMA_DESCRIPTION, ScatterGatherListSize)
static_assert(NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1 == 36);
static_assert(offsetof(NDIS_SG_DMA_DESCRIPTION, ProcessSGListHandler) == 16);

// PASSIVE_LEVEL, from MiniportInitializeEx. NDIS_STATUS_SUCCESS with *NdisMiniportDmaHandle
// set, or a failure status with nothing registered.
NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle, PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                          PNDIS_HANDLE NdisMiniportDmaHandle);
VOID NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle);
// The buffer alignment the adapter's DMA needs, in bytes.
ULONG NdisMGetDmaAlignment(NDIS_HANDLE MiniportAdapterHandle);

#define NDIS_SG_LIST_WRITE_TO_DEVICE 0x000000001

// Maps the used data of NetBuffer (from its current MDL and offset) for the device and
// builds its scatter-gather list in ScatterGatherListBuffer (NULL, or a buffer smaller
// than ScatterGatherListBufferSize needs: NDIS allocates storage of its own),
// then calls the registered ProcessSGList handler with it and Context, at
// DISPATCH_LEVEL. The handler may run before this returns or later, from another
// context. NDIS_STATUS_SUCCESS, or NDIS_STATUS_RESOURCES with nothing mapped and no
// call. IRQL DISPATCH_LEVEL.
NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                         ULONG Flags, PVOID ScatterGatherListBuffer,
                                         ULONG ScatterGatherListBufferSize);
// Ends the mapping of a list the handler received. IRQL DISPATCH_LEVEL.
VOID NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST ScatterGatherList,
                              PNET_BUFFER NetBuffer);
