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

struct _NDIS_SHARED_MEMORY_PARAMETERS;
typedef struct _NDIS_SHARED_MEMORY_PARAMETERS* PNDIS_SHARED_MEMORY_PARAMETERS;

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
