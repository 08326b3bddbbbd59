// Memory manager: pages and memory descriptor lists (MDLs).
//
// An MDL describes a virtual buffer by the physical pages under it. Here a page
// frame number is the host page address shifted by PAGE_SHIFT; all of the kernel's
// buffers are host memory, so a system-space mapping of an MDL is the buffer's own
// address.
#pragma once

#include "nt/ke.h"

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12

// Offset of an address within its page.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
// The start of the page holding an address.
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~((ULONG_PTR)PAGE_SIZE - 1)))
// A size rounded up to whole pages.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~((ULONG_PTR)PAGE_SIZE - 1))
// Pages needed to hold a size (not counting where it starts).
#define BYTES_TO_PAGES(Size) \
    ((ULONG)((ULONG_PTR)(Size) >> PAGE_SHIFT) + (((ULONG)(Size) & (PAGE_SIZE - 1)) != 0))
// Pages that a buffer of Size bytes at Va touches.
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)BYTE_OFFSET(Va)) + ((SIZE_T)(Size)) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))
#define COMPUTE_PAGES_SPANNED(Va, Size) ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)

typedef ULONG_PTR PFN_NUMBER;
typedef PFN_NUMBER* PPFN_NUMBER;

typedef SHORT CSHORT;

// The MDL header; the page frame numbers of the pages it spans follow it.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;  // bytes of the header and its PFN array
    CSHORT MdlFlags;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PEPROCESS Process;
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;  // of the buffer within the page at StartVa
} MDL, *PMDL;
static_assert(sizeof(MDL) == 48);
static_assert(offsetof(MDL, MappedSystemVa) == 0x18);
static_assert(offsetof(MDL, StartVa) == 0x20);
static_assert(offsetof(MDL, ByteCount) == 0x28);
static_assert(offsetof(MDL, ByteOffset) == 0x2c);

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_PARTIAL_HAS_BEEN_MAPPED 0x0020
#define MDL_IO_PAGE_READ 0x0040
#define MDL_WRITE_OPERATION 0x0080
#define MDL_PARENT_MAPPED_SYSTEM_VA 0x0100
#define MDL_FREE_EXTRA_PTES 0x0200
#define MDL_DESCRIBES_AWE 0x0400
#define MDL_IO_SPACE 0x0800
#define MDL_NETWORK_HEADER 0x1000
#define MDL_MAPPING_CAN_FAIL 0x2000
#define MDL_PAGE_CONTENTS_INVARIANT 0x4000
#define MDL_ALLOCATED_MUST_SUCCEED 0x4000
#define MDL_INTERNAL 0x8000
#define MDL_MAPPING_FLAGS                                                                                  \
    (MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL_HAS_BEEN_MAPPED | \
     MDL_PARENT_MAPPED_SYSTEM_VA | MDL_IO_SPACE)

typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// Flags that may be or-ed into a mapping's page priority.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

typedef enum _MEMORY_CACHING_TYPE {
    MmNotMapped = -1,
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6
} MEMORY_CACHING_TYPE;

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;

inline PVOID MmGetMdlVirtualAddress(const MDL* Mdl) { return (PVOID)((PUCHAR)Mdl->StartVa + Mdl->ByteOffset); }
inline ULONG MmGetMdlByteCount(const MDL* Mdl) { return Mdl->ByteCount; }
inline ULONG MmGetMdlByteOffset(const MDL* Mdl) { return Mdl->ByteOffset; }
inline PVOID MmGetMdlBaseVa(const MDL* Mdl) { return Mdl->StartVa; }
inline PPFN_NUMBER MmGetMdlPfnArray(PMDL Mdl) { return (PPFN_NUMBER)(Mdl + 1); }

// Bytes an MDL for the buffer needs, header and PFN array.
NTKERNELAPI SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length);

// Lays out an MDL header in caller memory that holds MmSizeOfMdl(Base, Length) bytes.
inline void MmInitializeMdl(PMDL MemoryDescriptorList, PVOID BaseVa, SIZE_T Length)
{
    MemoryDescriptorList->Next = NULL;
    MemoryDescriptorList->Size =
        (CSHORT)(sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(BaseVa, Length));
    MemoryDescriptorList->MdlFlags = 0;
    MemoryDescriptorList->AllocationProcessorNumber = 0;
    MemoryDescriptorList->Reserved = 0;
    MemoryDescriptorList->Process = NULL;
    MemoryDescriptorList->MappedSystemVa = NULL;
    MemoryDescriptorList->StartVa = PAGE_ALIGN(BaseVa);
    MemoryDescriptorList->ByteOffset = BYTE_OFFSET(BaseVa);
    MemoryDescriptorList->ByteCount = (ULONG)Length;
}

// Fills the PFN array of an MDL over non-paged memory and records its system address.
NTKERNELAPI void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// The physical address of a resident virtual address (a frame is the host page address,
// as everywhere on this platform); 0 for NULL.
NTKERNELAPI PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
// Flushes the processor's caches for a DMA transfer of the MDL's pages; x64 caches are
// coherent with bus-master DMA, so there is nothing to do.
inline void KeFlushIoBuffers(PMDL Mdl, BOOLEAN ReadOperation, BOOLEAN DmaOperation)
{
    (void)Mdl;
    (void)ReadOperation;
    (void)DmaOperation;
}

// Locks the pages of the buffer an MDL describes and fills its PFN array. For
// UserMode the buffer must be memory of the current process (writable for IoWriteAccess
// and IoModifyAccess); otherwise STATUS_ACCESS_VIOLATION is raised.
NTKERNELAPI void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Unlocks the pages; a system-space mapping of the MDL goes with them.
NTKERNELAPI void MmUnlockPages(PMDL MemoryDescriptorList);

// Maps the pages of a locked (or non-paged) MDL. Priority is an MM_PAGE_PRIORITY,
// optionally or-ed with MdlMapping* flags. UserMode maps into the current process a new
// view of the same pages (read-only with MdlMappingNoWrite): the MDL must describe a
// common buffer, memory of a process, or device registers (an MDL over an MmMapIoSpace
// mapping). A failure there raises STATUS_INSUFFICIENT_RESOURCES, as on Windows.
NTKERNELAPI PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                               MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                               ULONG BugCheckOnFailure, ULONG Priority);
// A user-mode view must be removed in the process that owns it.
NTKERNELAPI void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// Device registers at a physical (BAR) address in system space: a new register
// window, reached with READ_REGISTER_*/WRITE_REGISTER_*. NULL when no device decodes
// the whole range.
NTKERNELAPI PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
NTKERNELAPI void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// Checks that a user range of the current process lies in user space and is readable
// (writable), raising STATUS_ACCESS_VIOLATION when not, or STATUS_DATATYPE_MISALIGNMENT
// when Address is not a multiple of Alignment. Length 0 checks nothing.
NTKERNELAPI void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment);
NTKERNELAPI void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment);

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04

// Holds a user range of the current process against being freed or made less
// accessible than ProbeMode (PAGE_READONLY or PAGE_READWRITE) until
// MmUnsecureVirtualMemory: the handle, or NULL when the range is not (so) accessible.
NTKERNELAPI HANDLE MmSecureVirtualMemory(PVOID Address, SIZE_T Size, ULONG ProbeMode);
NTKERNELAPI void MmUnsecureVirtualMemory(HANDLE SecureHandle);

// The system-space address of the buffer: the recorded one for an MDL that is
// mapped or describes non-paged pool, else a new mapping (NULL when none can be made).
NTKERNELAPI PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority);
#if defined(POOL_NX_OPTIN) && POOL_NX_OPTIN
// An opted-in driver's system-address mappings are no-execute where the system can.
#define MmGetSystemAddressForMdlSafe(Mdl, Priority) \
    (MmGetSystemAddressForMdlSafe)((Mdl), (ULONG)(Priority) | ExDefaultMdlProtection)
#endif

// Releases what a partial MDL's mapping holds so the MDL can describe another buffer.
NTKERNELAPI void MmPrepareMdlForReuse(PMDL Mdl);
