// The driver as a whole: the one driver context, the optional system routines found by
// name at load, the bit-search tables, the miniport registration and the driver-wide
// reference that starts the RDMA side with the first adapter and stops it with the
// last.
#pragma once

#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include <ndis.h>
#include <wpprecorder.h>

// ---------------------------------------------------------------------------
// Signatures: the first u32 of every record that crosses a handler boundary.

inline constexpr ULONG G7NIC_DRV_CTX_SIGNATURE = 0xcafebab0;
inline constexpr ULONG G7NIC_ADD_DEVICE_CTX_SIGNATURE = 0xcafebab1;
inline constexpr ULONG G7NIC_NIC_CTX_SIGNATURE = 0xcafebab2;
inline constexpr ULONG G7NIC_DEVICE_EXT_SIGNATURE = 0xcafebab3;  // extensions of the driver's own devices

// The driver's version, one byte per part: 6.16.9.0.
inline constexpr ULONG G7NIC_DRIVER_VERSION = 0x06100900;
inline constexpr UCHAR G7NIC_DRIVER_MAJOR_VERSION = 6;
inline constexpr UCHAR G7NIC_DRIVER_MINOR_VERSION = 16;

inline constexpr ULONG G7NIC_DISPLAY_NAME_SIZE = 256;

// DrvCtx.NdisVersion: the NDIS version as its digits, 6.85 -> 0x685.
inline constexpr ULONG G7NIC_NDIS_VERSION_620 = 0x620;
inline constexpr ULONG G7NIC_NDIS_VERSION_630 = 0x630;
inline constexpr ULONG G7NIC_NDIS_VERSION_650 = 0x650;
inline constexpr ULONG G7NIC_NDIS_VERSION_660 = 0x660;
inline constexpr ULONG G7NIC_NDIS_VERSION_670 = 0x670;
inline constexpr ULONG G7NIC_NDIS_VERSION_680 = 0x680;
inline constexpr ULONG G7NIC_NDIS_VERSION_682 = 0x682;
inline constexpr ULONG G7NIC_NDIS_VERSION_685 = 0x685;

// DrvCtx.NdkProviderState.
inline constexpr ULONG G7NIC_NDK_PROVIDER_STOPPED = 0;
inline constexpr ULONG G7NIC_NDK_PROVIDER_STARTING = 1;  // start attempted, or failed
inline constexpr ULONG G7NIC_NDK_PROVIDER_RUNNING = 2;

// ---------------------------------------------------------------------------
// The driver context: one static record for the life of the driver, handed to NDIS as
// the miniport driver context.

struct DrvCtx {
    ULONG Signature;
    NDIS_HANDLE MiniportDriverHandle;
    PDRIVER_OBJECT DriverObject;  // also the I/O object of the event-log entries about adapters
    ULONG DriverVersion;
    ULONG OsCode;       // (product type << 8) | (major << 4) | minor
    ULONG NdisVersion;  // the version registration succeeded with
    // Serialises adapter add (and the release of its number at remove), initialisation,
    // shutdown, power-up and every NDK provider reference change.
    KMUTEX DriverMutex;
    volatile LONG CtlOpenCount;
    volatile LONG NdkAdapterCount;
    ULONG AdapterSlotBitmap;  // bit n: adapter number n is taken
    ULONG NdkProviderState;
    CHAR DisplayName[G7NIC_DISPLAY_NAME_SIZE];
};

extern DrvCtx g_DrvCtx;

// The in-flight recorder log of the driver's traces; NULL when it could not be created.
extern RECORDER_LOG G7Nic_RecorderLog;

// ---------------------------------------------------------------------------
// Bit-search tables, filled once by DriverEntry.

// Entry b: the index (0..7) of the lowest set bit of b; entry 0 is 8.
extern UCHAR FirstSetBitInByte[256];
// Entry b: the index (0..7) of the lowest clear bit of b; entry 255 is 8.
extern UCHAR FirstZeroBitInByte[256];

// Fills both tables.
void G7Nic_InitBitSearchTables(void);

// ---------------------------------------------------------------------------
// Optional routines: each pointer starts at a fallback and DriverEntry replaces it
// with the system's routine when a look-up by name finds one.

typedef decltype(NdisMQueueDpcEx) NDIS_M_QUEUE_DPC_EX_ROUTINE;
typedef decltype(NdisAllocateSharedMemory) NDIS_ALLOCATE_SHARED_MEMORY_ROUTINE;
typedef decltype(NdisFreeSharedMemory) NDIS_FREE_SHARED_MEMORY_ROUTINE;
typedef decltype(NdisGetRssProcessorInformation) NDIS_GET_RSS_PROCESSOR_INFORMATION_ROUTINE;
typedef decltype(NdisMInvalidateConfigBlock) NDIS_M_INVALIDATE_CONFIG_BLOCK_ROUTINE;
typedef decltype(NdisMTriggerPDDrainNotification) NDIS_M_TRIGGER_PD_DRAIN_NOTIFICATION_ROUTINE;
typedef decltype(KeSetTargetProcessorDpcEx) KE_SET_TARGET_PROCESSOR_DPC_EX_ROUTINE;
typedef decltype(KeGetProcessorIndexFromNumber) KE_GET_PROCESSOR_INDEX_FROM_NUMBER_ROUTINE;
typedef decltype(KeQueryActiveProcessorCountEx) KE_QUERY_ACTIVE_PROCESSOR_COUNT_EX_ROUTINE;
typedef decltype(KeSetSystemGroupAffinityThread) KE_SET_SYSTEM_GROUP_AFFINITY_THREAD_ROUTINE;

extern NDIS_M_QUEUE_DPC_EX_ROUTINE* pNdisMQueueDpcEx;
extern NDIS_ALLOCATE_SHARED_MEMORY_ROUTINE* pNdisAllocateSharedMemory;
extern NDIS_FREE_SHARED_MEMORY_ROUTINE* pNdisFreeSharedMemory;
extern NDIS_GET_RSS_PROCESSOR_INFORMATION_ROUTINE* pNdisGetRssProcessorInformation;
extern NDIS_M_INVALIDATE_CONFIG_BLOCK_ROUTINE* pNdisMInvalidateConfigBlock;
extern NDIS_M_TRIGGER_PD_DRAIN_NOTIFICATION_ROUTINE* pNdisMTriggerPDDrainNotification;
extern KE_SET_TARGET_PROCESSOR_DPC_EX_ROUTINE* pKeSetTargetProcessorDpcEx;
extern KE_GET_PROCESSOR_INDEX_FROM_NUMBER_ROUTINE* pKeGetProcessorIndexFromNumber;
extern KE_QUERY_ACTIVE_PROCESSOR_COUNT_EX_ROUTINE* pKeQueryActiveProcessorCountEx;
extern KE_SET_SYSTEM_GROUP_AFFINITY_THREAD_ROUTINE* pKeSetSystemGroupAffinityThread;

// Points every optional routine at the system's routine when it has one, else at the
// fallback (the state before DriverEntry's look-up is the fallbacks).
void G7Nic_ResolveOptionalRoutines(void);

// Ignores its arguments and answers STATUS_NOT_SUPPORTED: the answer of the optional
// NDIS routines a system lacks and of the NDK operations the provider refuses.
NTSTATUS ReturnNotSupported(...);

// Size of the RSS processor record the emulation builds: the 40-byte header and 64
// entries of 8 bytes.
inline constexpr SIZE_T G7NIC_EMULATED_RSS_INFO_SIZE = 40 + MAXIMUM_PROC_PER_GROUP * sizeof(NDIS_RSS_PROCESSOR);
static_assert(G7NIC_EMULATED_RSS_INFO_SIZE == 552);

// The fallback of "NdisGetRssProcessorInformation" for systems without it: builds a
// revision-1 RSS processor record from the older single-group processor information.
// Size 0 asks for the size (552, NDIS_STATUS_BUFFER_TOO_SHORT).
NDIS_STATUS G7Nic_EmulateGetRssProcessorInformation(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo,
                                                    PSIZE_T Size);

// ---------------------------------------------------------------------------
// Entry, registration and unload.

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Fills the characteristics for NDIS MajorVersion.MinorVersion and registers the miniport
// with DriverContext, whose MiniportDriverHandle receives the driver handle.
NDIS_STATUS RegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                   PNDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics, DrvCtx* DriverContext,
                                   UCHAR MajorVersion, UCHAR MinorVersion);

MINIPORT_SET_OPTIONS G7Nic_MpSetOptions;
MINIPORT_UNLOAD G7Nic_MpUnload;

// ---------------------------------------------------------------------------
// The NDK provider reference. Each adapter takes it during initialisation and power-up
// and drops it during teardown, shutdown and power-down; the first taker starts the RDMA
// side and the last one stops it. Callers hold DriverMutex, so that the count change,
// the state test and the start or stop are one step.

void NdkProviderAcquire(DrvCtx* DriverContext);
void NdkProviderRelease(DrvCtx* DriverContext);

// DriverMutex: one adapter at a time initialises, powers up, shuts down or changes the
// NDK provider reference. PASSIVE_LEVEL.
inline void G7Nic_AcquireDriverMutex(DrvCtx* DriverContext)
{
    KeWaitForSingleObject(&DriverContext->DriverMutex, Executive, KernelMode, FALSE, NULL);
}
inline void G7Nic_ReleaseDriverMutex(DrvCtx* DriverContext) { KeReleaseMutex(&DriverContext->DriverMutex, FALSE); }

// ---------------------------------------------------------------------------
// Driver pool: non-paged (no-execute from Windows 6.2 on, through the driver runtime's
// opt-in), zeroed, tagged. NULL when the pool cannot give the block.

PVOID G7Nic_AllocatePool(SIZE_T Size, ULONG Tag);
void G7Nic_FreePool(PVOID Block, ULONG Tag);
