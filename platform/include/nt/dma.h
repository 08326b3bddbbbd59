// DMA adapters: the object through which a bus-master device's driver obtains memory
// the device can reach (common buffers) and the device-visible (logical) address of it.
// Only the operations the drivers call are typed; the other slots keep their place.
#pragma once

#include <cstddef>

#include "nt/types.h"

struct _DEVICE_OBJECT;
struct _DMA_ADAPTER;
typedef struct _DMA_ADAPTER* PDMA_ADAPTER;

typedef ULONG NODE_REQUIREMENT;
#define MM_ANY_NODE_OK 0x80000000

typedef void PUT_DMA_ADAPTER(PDMA_ADAPTER DmaAdapter);
typedef PUT_DMA_ADAPTER* PPUT_DMA_ADAPTER;
typedef PVOID ALLOCATE_COMMON_BUFFER(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                                     BOOLEAN CacheEnabled);
typedef ALLOCATE_COMMON_BUFFER* PALLOCATE_COMMON_BUFFER;
typedef void FREE_COMMON_BUFFER(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                PVOID VirtualAddress, BOOLEAN CacheEnabled);
typedef FREE_COMMON_BUFFER* PFREE_COMMON_BUFFER;
typedef ULONG GET_DMA_ALIGNMENT(PDMA_ADAPTER DmaAdapter);
typedef GET_DMA_ALIGNMENT* PGET_DMA_ALIGNMENT;
typedef PVOID ALLOCATE_COMMON_BUFFER_EX(PDMA_ADAPTER DmaAdapter, PPHYSICAL_ADDRESS MaximumAddress, ULONG Length,
                                        PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled,
                                        NODE_REQUIREMENT PreferredNode);
typedef ALLOCATE_COMMON_BUFFER_EX* PALLOCATE_COMMON_BUFFER_EX;

// The list of physical fragments one mapped buffer occupies, as the HAL builds it.
typedef struct _SCATTER_GATHER_ELEMENT {
    PHYSICAL_ADDRESS Address;
    ULONG Length;
    ULONG_PTR Reserved;
} SCATTER_GATHER_ELEMENT, *PSCATTER_GATHER_ELEMENT;
static_assert(sizeof(SCATTER_GATHER_ELEMENT) == 24);

typedef struct _SCATTER_GATHER_LIST {
    ULONG NumberOfElements;
    ULONG_PTR Reserved;
    SCATTER_GATHER_ELEMENT Elements[1];
} SCATTER_GATHER_LIST, *PSCATTER_GATHER_LIST;
static_assert(offsetof(SCATTER_GATHER_LIST, Elements) == 16);

struct _MDL;
struct _IRP;

// The execution routine of GetScatterGatherList: called at DISPATCH_LEVEL with the
// built list (before or after GetScatterGatherList returns). Irp is reserved (NULL).
typedef VOID DRIVER_LIST_CONTROL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                 PSCATTER_GATHER_LIST ScatterGather, PVOID Context);
typedef DRIVER_LIST_CONTROL* PDRIVER_LIST_CONTROL;
// Maps Length bytes of the MDL chain from CurrentVa for the device and calls
// ExecutionRoutine with the list; the list is the driver's until PutScatterGatherList.
// DISPATCH_LEVEL.
typedef NTSTATUS GET_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, struct _DEVICE_OBJECT* DeviceObject,
                                         struct _MDL* Mdl, PVOID CurrentVa, ULONG Length,
                                         PDRIVER_LIST_CONTROL ExecutionRoutine, PVOID Context,
                                         BOOLEAN WriteToDevice);
typedef GET_SCATTER_GATHER_LIST* PGET_SCATTER_GATHER_LIST;
typedef VOID PUT_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, PSCATTER_GATHER_LIST ScatterGather,
                                     BOOLEAN WriteToDevice);
typedef PUT_SCATTER_GATHER_LIST* PPUT_SCATTER_GATHER_LIST;
// The bytes a list for Length bytes from CurrentVa takes: of the MDL chain's page runs,
// or, without an MDL, of the pages the range spans (the most any chain over it needs).
// The number of map registers the transfer takes is stored too when asked for.
typedef NTSTATUS CALCULATE_SCATTER_GATHER_LIST_SIZE(PDMA_ADAPTER DmaAdapter, struct _MDL* Mdl, PVOID CurrentVa,
                                                    ULONG Length, PULONG ScatterGatherListSize,
                                                    PULONG NumberOfMapRegisters);
typedef CALCULATE_SCATTER_GATHER_LIST_SIZE* PCALCULATE_SCATTER_GATHER_LIST_SIZE;
// GetScatterGatherList with the list built in the caller's buffer (STATUS_BUFFER_TOO_SMALL
// when it does not fit): nothing is allocated. PutScatterGatherList still ends the
// mapping and leaves the buffer to its owner. DISPATCH_LEVEL.
typedef NTSTATUS BUILD_SCATTER_GATHER_LIST(PDMA_ADAPTER DmaAdapter, struct _DEVICE_OBJECT* DeviceObject,
                                           struct _MDL* Mdl, PVOID CurrentVa, ULONG Length,
                                           PDRIVER_LIST_CONTROL ExecutionRoutine, PVOID Context,
                                           BOOLEAN WriteToDevice, PVOID ScatterGatherBuffer,
                                           ULONG ScatterGatherLength);
typedef BUILD_SCATTER_GATHER_LIST* PBUILD_SCATTER_GATHER_LIST;

typedef struct _DMA_OPERATIONS {
    ULONG Size;  // bytes of this table valid for the adapter's version
    PPUT_DMA_ADAPTER PutDmaAdapter;
    PALLOCATE_COMMON_BUFFER AllocateCommonBuffer;
    PFREE_COMMON_BUFFER FreeCommonBuffer;
    PVOID AllocateAdapterChannel;
    PVOID FlushAdapterBuffers;
    PVOID FreeAdapterChannel;
    PVOID FreeMapRegisters;
    PVOID MapTransfer;
    PGET_DMA_ALIGNMENT GetDmaAlignment;
    PVOID ReadDmaCounter;
    PGET_SCATTER_GATHER_LIST GetScatterGatherList;
    PPUT_SCATTER_GATHER_LIST PutScatterGatherList;
    PCALCULATE_SCATTER_GATHER_LIST_SIZE CalculateScatterGatherList;
    PBUILD_SCATTER_GATHER_LIST BuildScatterGatherList;
    PVOID BuildMdlFromScatterGatherList;
    // Version 3 adapters.
    PVOID GetDmaAdapterInfo;
    PVOID GetDmaTransferInfo;
    PVOID InitializeDmaTransferContext;
    PALLOCATE_COMMON_BUFFER_EX AllocateCommonBufferEx;
    PVOID AllocateAdapterChannelEx;
    PVOID ConfigureAdapterChannel;
    PVOID CancelAdapterChannel;
    PVOID MapTransferEx;
    PVOID GetScatterGatherListEx;
    PVOID BuildScatterGatherListEx;
    PVOID FlushAdapterBuffersEx;
    PVOID FreeAdapterObject;
    PVOID CancelMappedTransfer;
} DMA_OPERATIONS, *PDMA_OPERATIONS;
static_assert(offsetof(DMA_OPERATIONS, AllocateCommonBuffer) == 0x10);
static_assert(offsetof(DMA_OPERATIONS, CalculateScatterGatherList) == 0x68);
static_assert(offsetof(DMA_OPERATIONS, BuildScatterGatherList) == 0x70);
static_assert(offsetof(DMA_OPERATIONS, AllocateCommonBufferEx) == 0x98);

typedef struct _DMA_ADAPTER {
    USHORT Version;
    USHORT Size;
    PDMA_OPERATIONS DmaOperations;
} DMA_ADAPTER;
static_assert(sizeof(DMA_ADAPTER) == 16);

typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    MaximumInterfaceType = 18
} INTERFACE_TYPE, *PINTERFACE_TYPE;

typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;

#define DEVICE_DESCRIPTION_VERSION 0
#define DEVICE_DESCRIPTION_VERSION1 1
#define DEVICE_DESCRIPTION_VERSION2 2
#define DEVICE_DESCRIPTION_VERSION3 3

typedef struct _DEVICE_DESCRIPTION {
    ULONG Version;
    BOOLEAN Master;
    BOOLEAN ScatterGather;
    BOOLEAN DemandMode;
    BOOLEAN AutoInitialize;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN IgnoreCount;
    BOOLEAN Reserved1;
    BOOLEAN Dma64BitAddresses;
    ULONG BusNumber;
    ULONG DmaChannel;
    INTERFACE_TYPE InterfaceType;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG MaximumLength;
    ULONG DmaPort;
    // Version 3.
    ULONG DmaAddressWidth;
    ULONG DmaControllerInstance;
    ULONG DmaRequestLine;
    PHYSICAL_ADDRESS DeviceAddress;
} DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

NTKERNELAPI PDMA_ADAPTER IoGetDmaAdapter(struct _DEVICE_OBJECT* PhysicalDeviceObject,
                                         PDEVICE_DESCRIPTION DeviceDescription, PULONG NumberOfMapRegisters);
// The operations table's PutDmaAdapter, as a call.
inline void PutDmaAdapter(PDMA_ADAPTER DmaAdapter) { DmaAdapter->DmaOperations->PutDmaAdapter(DmaAdapter); }
