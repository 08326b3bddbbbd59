// General NDIS services: memory, delays, DPCs, shared memory, and the optional
// routines a driver looks up by name.
#pragma once

#include "ndis/types.h"

// ---------------------------------------------------------------------------
// Memory. Blocks come from non-paged pool under the caller's tag and are not zeroed.

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority);
// Length and MemoryFlags must be 0 for memory from NdisAllocateMemoryWithTagPriority.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Tag);

// ---------------------------------------------------------------------------
// Delays: waits at PASSIVE_LEVEL for at least the time given.

VOID NdisMSleep(ULONG MicrosecondsToSleep);

// ---------------------------------------------------------------------------
// The alignment that keeps data of different processors off each other's cache lines:
// a power of two, the largest cache line of the machine's processors.

ULONG NdisGetSharedDataAlignment(VOID);

// ---------------------------------------------------------------------------
// DPCs of an NDIS interrupt object. Each answers the processors the DPC was queued on.

KAFFINITY NdisMQueueDpc(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId, ULONG TargetProcessors,
                        PVOID MiniportDpcContext);
KAFFINITY NdisMQueueDpcEx(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId, PGROUP_AFFINITY TargetProcessors,
                          PVOID MiniportDpcContext);

// ---------------------------------------------------------------------------
// Shared memory (VMQ and VPort receive buffers) and the SR-IOV and PacketDirect calls a
// driver finds with NdisGetRoutineAddress.

typedef enum _NDIS_SHARED_MEMORY_USAGE {
    NdisSharedMemoryUsageUndefined,
    NdisSharedMemoryUsageXmit,
    NdisSharedMemoryUsageXmitHeader,
    NdisSharedMemoryUsageXmitData,
    NdisSharedMemoryUsageReceive,
    NdisSharedMemoryUsageReceiveLookahead,
    NdisSharedMemoryUsageReceivePostLookahead,
    NdisSharedMemoryUsageReceiveHeader,
    NdisSharedMemoryUsageReceiveData,
    NdisSharedMemoryUsageOther,
    NdisSharedMemoryUsageMax
} NDIS_SHARED_MEMORY_USAGE, *PNDIS_SHARED_MEMORY_USAGE;

// What a miniport asks of NdisAllocateSharedMemory, and where NDIS answers: the
// allocation's handle for the receive path (SharedMemoryHandle), its virtual address and
// its pages as a scatter-gather list in the miniport's buffer.
typedef struct _NDIS_SHARED_MEMORY_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG QueueId;                // the VM queue the memory serves (0: the default queue)
    NDIS_HANDLE SharedMemoryHandle;  // out
    ULONG PreferredNode;          // NUMA node, or MM_ANY_NODE_OK
    NDIS_SHARED_MEMORY_USAGE Usage;
    ULONG Length;
    PVOID VirtualAddress;  // out
    ULONG SGListBufferLength;
    struct _SCATTER_GATHER_LIST* SGListBuffer;  // in/out: room for one element per page
    // Revision 2 (NDIS 6.30).
    ULONG VPortId;
} NDIS_SHARED_MEMORY_PARAMETERS, *PNDIS_SHARED_MEMORY_PARAMETERS;
#define NDIS_SHARED_MEMORY_PARAMETERS_REVISION_1 1
#define NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2 2
#define NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_SHARED_MEMORY_PARAMETERS, SGListBuffer)
#define NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_SHARED_MEMORY_PARAMETERS, VPortId)
static_assert(offsetof(NDIS_SHARED_MEMORY_PARAMETERS, SharedMemoryHandle) == 16);
static_assert(offsetof(NDIS_SHARED_MEMORY_PARAMETERS, Length) == 32);
static_assert(NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1 == 0x40);
static_assert(NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2 == 0x44);

NDIS_STATUS NdisAllocateSharedMemory(NDIS_HANDLE NdisHandle, PNDIS_SHARED_MEMORY_PARAMETERS SharedMemoryParameters,
                                     PNDIS_HANDLE pAllocationHandle);
VOID NdisFreeSharedMemory(NDIS_HANDLE NdisHandle, NDIS_HANDLE AllocationHandle);
NDIS_STATUS NdisMInvalidateConfigBlock(NDIS_HANDLE NdisMiniportHandle, ULONG VFId, ULONGLONG BlockMask);
struct _NDIS_PD_QUEUE;
VOID NdisMTriggerPDDrainNotification(struct _NDIS_PD_QUEUE* Queue);

// ---------------------------------------------------------------------------
// I/O work items: a routine run later at PASSIVE_LEVEL on a system worker thread. The
// object handle is a miniport adapter handle or the driver handle; an item may be
// queued again once its routine has started, and is freed by its owner.

typedef VOID(NDIS_IO_WORKITEM_FUNCTION)(PVOID WorkItemContext, NDIS_HANDLE NdisIoWorkItemHandle);
typedef NDIS_IO_WORKITEM_FUNCTION* NDIS_IO_WORKITEM_ROUTINE;

// IRQL <= DISPATCH_LEVEL. NULL when no memory.
NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle);
// IRQL <= DISPATCH_LEVEL.
VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_ROUTINE Routine, PVOID WorkItemContext);
// IRQL <= DISPATCH_LEVEL. The item may be freed from its own routine.
VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle);
