// Memory, delays and locks of every part of the driver. In crash-dump mode memory is
// carved from the dump buffer the port gave, and delays stall the processor.
#include "trace.h"

#include "frame.h"

namespace {

// Must be a power of two, because the carve rounds up with a bit mask.
constexpr ULONG kDumpAlignment = 16;
// Each full millisecond of a delay becomes one stall of this length, which keeps a single port
// stall below a millisecond.
constexpr ULONG kStallChunkUs = 999;

// A zeroed slice of the dump buffer; null when it would pass the buffer's end.
PVOID _CarveDumpBuffer(NvmeDeviceExtension* extension, ULONG size, const char* format)
{
    // Rounds the offset up to the next multiple of 16: 20 becomes 32, and 32 stays 32. The 64-bit
    // arithmetic keeps the sum with the size in the next check from wrapping.
    const ULONG64 start = (ULONG64{extension->DumpBufferOffset} + kDumpAlignment - 1) & ~ULONG64{kDumpAlignment - 1};
    if (extension->DumpBuffer == NULL || size == 0 || start + size > NVME_DUMP_BUFFER_SIZE) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, format, size, extension->DumpBufferOffset);
        return NULL;
    }
    PUCHAR p = extension->DumpBuffer + start;
    RtlZeroMemory(p, size);
    // The offset only moves forward and is kept unrounded: a 20-byte slice at 32 leaves 52, and
    // the next slice starts at 64. A failed carve leaves it unchanged, so a smaller request may
    // still fit.
    extension->DumpBufferOffset = static_cast<ULONG>(start + size);
    return p;
}

}  // namespace

// The block is zeroed in either mode. Null means failure, which also covers a size of zero in
// crash-dump mode.
PVOID NVMeAllocatePool(NvmeDeviceExtension* extension, ULONG size)
{
    if (extension->CrashDump)
        return _CarveDumpBuffer(extension, size, "Unable to allocate %d bytes at DumpBuffer offset %d.\n");
    PVOID p = NULL;
    const ULONG status = StorPortAllocatePool(extension, size, NVME_TAG_POOL, &p);
    if (status != STOR_STATUS_SUCCESS || p == NULL) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Allocate pool failed, sts=%#x\n", status);
        return NULL;
    }
    RtlZeroMemory(p, size);
    return p;
}

void NVMeFreePool(NvmeDeviceExtension* extension, PVOID p)
{
    // Slices of the dump buffer go with it.
    if (p == NULL || extension->CrashDump) return;
    StorPortFreePool(extension, p);
}

// Outside crash-dump mode the preferred node is tried first, then any node, so a null result means
// both attempts failed. In crash-dump mode the node is ignored.
PVOID NVMeAllocateContiguousMemory(NvmeDeviceExtension* extension, ULONG size, ULONG node)
{
    if (extension->CrashDump)
        return _CarveDumpBuffer(extension, size, "Unable to allocate %d bytes at DumpBuffer offset %d\n");
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = 0;
    // All bits set: no upper limit on the physical address.
    highest.QuadPart = -1;
    boundary.QuadPart = 0;
    PVOID p = NULL;
    ULONG status = StorPortAllocateContiguousMemorySpecifyCacheNode(extension, size, lowest, highest, boundary, MmCached,
                                                                    node, &p);
    if (status != STOR_STATUS_SUCCESS || p == NULL) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER,
                   "StorPortAllocateContiguousMemorySpecifyCacheNode failed for node:%d status:%#x\n", node, status);
        p = NULL;
        status = StorPortAllocateContiguousMemorySpecifyCacheNode(extension, size, lowest, highest, boundary, MmCached,
                                                                  MM_ANY_NODE_OK, &p);
        if (status != STOR_STATUS_SUCCESS || p == NULL) {
            NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER,
                       "StorPortAllocateContiguousMemorySpecifyCacheNode failed for node:%d status:%#x\n",
                       MM_ANY_NODE_OK, status);
            return NULL;
        }
    }
    RtlZeroMemory(p, size);
    return p;
}

// The size must be the one given at allocation, and the cache type has to match the allocation's
// as well.
void NVMeFreeContiguousMemory(NvmeDeviceExtension* extension, PVOID p, ULONG size)
{
    if (p == NULL || extension->CrashDump) return;
    StorPortFreeContiguousMemorySpecifyCache(extension, p, size, MmCached);
}

// Both allocators use the same tag, so one free routine serves either. The result is null when the
// pool is exhausted.
PVOID NVMeAllocateZeroedPool(SIZE_T size)
{
    // Where the system zeroes pool itself it is asked to; the block is cleared in any
    // case, so that no caller depends on the system.
    PVOID p = NvmeDriver.PoolZeroedBySystem ? ExAllocatePool2(POOL_FLAG_NON_PAGED, size, NVME_TAG_ZEROED)
                                            : ExAllocatePoolWithTag(NonPagedPoolNx, size, NVME_TAG_ZEROED);
    if (p != NULL) RtlZeroMemory(p, size);
    return p;
}

void NVMeFreeZeroedPool(PVOID p)
{
    if (p != NULL) ExFreePoolWithTag(p, NVME_TAG_ZEROED);
}

PVOID NVMeAllocateZeroedBlock(NvmeDeviceExtension* extension, ULONG size)
{
    if (extension->CrashDump)
        return _CarveDumpBuffer(extension, size, "Unable to allocate %d bytes at DumpBuffer offset %d.\n");
    return NVMeAllocateZeroedPool(size);
}

void NVMeFreeZeroedBlock(NvmeDeviceExtension* extension, PVOID p)
{
    if (!extension->CrashDump) NVMeFreeZeroedPool(p);
}

// Returns 0 on failure, so callers must test for it before handing the address on.
ULONG64 NVMeGetPhysicalAddress(NvmeDeviceExtension* extension, PVOID virtualAddress)
{
    // The dump stack's port keeps no record of the dump buffer's pieces: the memory
    // manager answers there.
    STOR_PHYSICAL_ADDRESS physical;
    if (extension->CrashDump) {
        physical = MmGetPhysicalAddress(virtualAddress);
    } else {
        // The length the port reports is dropped: the result does not tell the caller how far the
        // memory stays physically contiguous.
        ULONG length = 0;
        physical = StorPortGetPhysicalAddress(extension, NULL, virtualAddress, &length);
    }
    if (physical.QuadPart == 0) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Invalid physical address\n");
        return 0;
    }
    return static_cast<ULONG64>(physical.QuadPart);
}

void NVMeDelay(NvmeDeviceExtension* extension, ULONG microseconds)
{
    if (extension->CrashDump) {
        KeStallExecutionProcessor(microseconds);
        return;
    }
    // Counts whole milliseconds only: 2500 gives two stalls, 1998 microseconds in all, and the
    // remainder is dropped.
    for (ULONG i = 0; i < microseconds / 1000; i++) StorPortStallExecution(kStallChunkUs);
}

void NVMeSleep(NvmeDeviceExtension* extension, ULONG microseconds)
{
    // A thread may not block at DISPATCH_LEVEL, so such callers stall instead.
    if (extension->CrashDump || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        NVMeDelay(extension, microseconds);
        return;
    }
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns: 1000 microseconds become -10000.
    // The cast comes before the negation, which would otherwise wrap in unsigned arithmetic.
    interval.QuadPart = -static_cast<LONGLONG>(microseconds) * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void NVMeBusyWait(ULONG microseconds, UCHAR crashDump)
{
    UNREFERENCED_PARAMETER(crashDump);
    KeStallExecutionProcessor(microseconds);
}

void NVMeInitializeSpinLock(NvmeLockRecord* lock)
{
    KeInitializeSpinLock(&lock->Lock);
    lock->SavedIrql = PASSIVE_LEVEL;
}

// The caller must be at or below DISPATCH_LEVEL. The record remembers how the lock was taken, so
// that the release can pick the matching routine.
void NVMeAcquireSpinLock(NvmeLockRecord* lock)
{
    if (KeGetCurrentIrql() == DISPATCH_LEVEL) {
        KeAcquireSpinLockAtDpcLevel(&lock->Lock);
        lock->SavedIrql = NVME_LOCK_AT_DPC;
        return;
    }
    // The old level goes into a local first: the record belongs to the current holder, and may be
    // written only once the lock is owned.
    KIRQL old;
    KeAcquireSpinLock(&lock->Lock, &old);
    lock->SavedIrql = old;
}

void NVMeReleaseSpinLock(NvmeLockRecord* lock)
{
    // Read while the lock is still held, since the next owner overwrites it. Nested locks must be
    // released in reverse order: an outer lock taken at PASSIVE_LEVEL would otherwise lower the
    // level while the inner one is still held.
    const KIRQL saved = lock->SavedIrql;
    if (saved == NVME_LOCK_AT_DPC)
        KeReleaseSpinLockFromDpcLevel(&lock->Lock);
    else
        KeReleaseSpinLock(&lock->Lock, saved);
}
