// Executive pool. Every allocation is tracked by tag: leaks are reported when a
// driver image unloads or a machine shuts down, and a double free or a free with the
// wrong tag stops the machine.
#pragma once

#include "nt/ke.h"

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;

// Flags that combine with a POOL_TYPE.
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16
#define POOL_NX_ALLOCATION 512

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_REQUIRED_START 0x0000000000000001ULL
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority,
    LowPoolPrioritySpecialPoolOverrun = 8,
    LowPoolPrioritySpecialPoolUnderrun = 9,
    NormalPoolPriority = 16,
    NormalPoolPrioritySpecialPoolOverrun = 24,
    NormalPoolPrioritySpecialPoolUnderrun = 25,
    HighPoolPriority = 32,
    HighPoolPrioritySpecialPoolOverrun = 40,
    HighPoolPrioritySpecialPoolUnderrun = 41
} EX_POOL_PRIORITY;

// Not zeroed: filled with a pattern so that reliance on zeroed memory shows.
NTKERNELAPI PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                                EX_POOL_PRIORITY Priority);
NTKERNELAPI PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Zeroed.
NTKERNELAPI PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Zeroed unless POOL_FLAG_UNINITIALIZED.
NTKERNELAPI PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
NTKERNELAPI void ExFreePoolWithTag(PVOID P, ULONG Tag);
NTKERNELAPI void ExFreePool(PVOID P);
#define DrvRtPoolNxOptIn 0x00000001

// The no-execute pool exists from Windows 8 (6.2) on; asking an older system for a
// NonPagedPoolNx type stops it. A driver built with POOL_NX_OPTIN therefore names
// plain NonPagedPool and lets ExInitializeDriverRuntime(DrvRtPoolNxOptIn) pick: the
// opt-in lives in the driver image, as two variables of its own that the name
// NonPagedPool and the system-address mapping read. They stay at the executable forms
// on a system without the no-execute pool.
#define NTDDI_WIN7 0x06010000
#define NTDDI_WIN8 0x06020000
NTSYSAPI BOOLEAN RtlIsNtDdiVersionAvailable(ULONG Version);

// One pair per image (hidden: a driver image's own), whether or not a file of it opts in.
__attribute__((visibility("hidden"))) inline POOL_TYPE ExDefaultNonPagedPoolType = NonPagedPoolExecute;
__attribute__((visibility("hidden"))) inline ULONG ExDefaultMdlProtection = 0;

#if defined(POOL_NX_OPTIN) && POOL_NX_OPTIN
static inline void ExInitializeDriverRuntime(ULONG RuntimeFlags)
{
    if ((RuntimeFlags & DrvRtPoolNxOptIn) != 0 && RtlIsNtDdiVersionAvailable(NTDDI_WIN8)) {
        ExDefaultNonPagedPoolType = NonPagedPoolNx;
        ExDefaultMdlProtection = 0x40000000;  // MdlMappingNoExecute
    }
}

#define NonPagedPool ExDefaultNonPagedPoolType
#else
NTKERNELAPI void ExInitializeDriverRuntime(ULONG RuntimeFlags);
#endif
