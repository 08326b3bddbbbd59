// The adapter's work-item pool: 4,096 entries made at initialisation, each with an I/O
// work item of the adapter's physical device object, so that deferred work never
// allocates. Entries leave from the head and come back at the tail.
#include "trace.h"

#include "frame.h"

namespace {

void _Append(NvmeWorkItemPool* pool, NvmeWorkItemEntry* entry)
{
    entry->Next = NULL;
    if (pool->Tail != NULL)
        pool->Tail->Next = entry;
    else
        pool->Head = entry;
    pool->Tail = entry;
    pool->Count++;
}

NvmeWorkItemEntry* _TakeHead(NvmeWorkItemPool* pool)
{
    NvmeWorkItemEntry* entry = pool->Head;
    if (entry == NULL) return NULL;
    pool->Head = entry->Next;
    if (pool->Head == NULL) pool->Tail = NULL;
    pool->Count--;
    entry->Next = NULL;
    return entry;
}

// Waits until the thread that last ran on the entry has ended (PASSIVE_LEVEL).
void _ReapThread(NvmeWorkItemEntry* entry)
{
    PVOID thread = entry->ThreadObject;
    if (thread == NULL) return;
    entry->ThreadObject = NULL;
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thread);
}

}  // namespace

NTSTATUS NVMeCreateAndInitializeWorkItems(NvmeDeviceExtension* extension)
{
    NvmeWorkItemPool* pool = &extension->WorkItems;
    NVMeInitializeSpinLock(&pool->Lock);
    pool->Count = 0;
    pool->Head = pool->Tail = NULL;
    for (ULONG i = 0; i < NVME_WORK_ITEMS; i++) {
        PIO_WORKITEM item = IoAllocateWorkItem(extension->HwContextDevice);
        auto* entry = item != NULL ? static_cast<NvmeWorkItemEntry*>(NVMeAllocateZeroedPool(sizeof(NvmeWorkItemEntry)))
                                   : NULL;
        if (entry == NULL) {
            if (item != NULL) IoFreeWorkItem(item);
            NVMeFreeAllWorkItems(extension);
            return STATUS_UNSUCCESSFUL;
        }
        entry->DeviceExtension = extension;
        entry->WorkItem = item;
        NVMeAcquireSpinLock(&pool->Lock);
        _Append(pool, entry);
        NVMeReleaseSpinLock(&pool->Lock);
    }
    return STATUS_SUCCESS;
}

void NVMeFreeAllWorkItems(NvmeDeviceExtension* extension)
{
    NvmeWorkItemPool* pool = &extension->WorkItems;
    for (ULONG i = 0; i < NVME_WORK_ITEMS; i++) {
        NVMeAcquireSpinLock(&pool->Lock);
        NvmeWorkItemEntry* entry = _TakeHead(pool);
        NVMeReleaseSpinLock(&pool->Lock);
        if (entry == NULL) break;
        _ReapThread(entry);
        IoFreeWorkItem(entry->WorkItem);
        NVMeFreeZeroedPool(entry);
    }
}

NvmeWorkItemEntry* NVMeGetWorkItemEntry(NvmeDeviceExtension* extension)
{
    NvmeWorkItemPool* pool = &extension->WorkItems;
    NVMeAcquireSpinLock(&pool->Lock);
    NvmeWorkItemEntry* entry = _TakeHead(pool);
    NVMeReleaseSpinLock(&pool->Lock);
    return entry;
}

void NVMePutWorkItemEntry(NvmeDeviceExtension* extension, NvmeWorkItemEntry* entry)
{
    NvmeWorkItemPool* pool = &extension->WorkItems;
    NVMeAcquireSpinLock(&pool->Lock);
    _Append(pool, entry);
    NVMeReleaseSpinLock(&pool->Lock);
}

ULONG NVMeAllocateAndQueueWorkItem(NvmeDeviceExtension* extension, PIO_WORKITEM_ROUTINE routine, PVOID context1,
                                   PVOID context2)
{
    // Every entry in use: the caller is told, rather than handed an entry that is not
    // there; the pool is never grown.
    NvmeWorkItemEntry* entry = NVMeGetWorkItemEntry(extension);
    if (entry == NULL) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "no free work item for routine %p",
                   reinterpret_cast<void*>(routine));
        return NVME_STATUS_RESOURCES;
    }
    entry->Context1 = context1;
    entry->Context2 = context2;
    IoQueueWorkItem(entry->WorkItem, routine, DelayedWorkQueue, entry);
    return NVME_STATUS_SUCCESS;
}

namespace {

void _ThreadStart(PVOID context)
{
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    PVOID self = KeGetCurrentThread();
    ObReferenceObject(self);
    entry->ThreadObject = self;
    PIO_WORKITEM_ROUTINE routine = entry->ThreadRoutine;
    entry->ThreadRoutine = NULL;
    // The routine puts the entry back, as a work item's does.
    routine(entry->DeviceExtension->HwContextDevice, entry);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

bool _CreateThread(NvmeWorkItemEntry* entry)
{
    _ReapThread(entry);
    HANDLE thread = NULL;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, _ThreadStart, entry))) return false;
    ZwClose(thread);
    return true;
}

// Above PASSIVE_LEVEL the thread is made from a work item; the entry carries both.
void _SpawnWorkItem(PDEVICE_OBJECT device, PVOID context)
{
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    if (_CreateThread(entry)) return;
    // No thread: the routine runs here, as a work item.
    PIO_WORKITEM_ROUTINE routine = entry->ThreadRoutine;
    entry->ThreadRoutine = NULL;
    routine(device, entry);
}

}  // namespace

ULONG NVMeAllocateAndStartThread(NvmeDeviceExtension* extension, PIO_WORKITEM_ROUTINE routine, PVOID context1,
                                 PVOID context2)
{
    NvmeWorkItemEntry* entry = NVMeGetWorkItemEntry(extension);
    if (entry == NULL) return NVME_STATUS_RESOURCES;
    entry->Context1 = context1;
    entry->Context2 = context2;
    entry->ThreadRoutine = routine;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        IoQueueWorkItem(entry->WorkItem, _SpawnWorkItem, DelayedWorkQueue, entry);
        return NVME_STATUS_SUCCESS;
    }
    if (!_CreateThread(entry)) {
        entry->ThreadRoutine = NULL;
        NVMePutWorkItemEntry(extension, entry);
        return NVME_STATUS_RESOURCES;
    }
    return NVME_STATUS_SUCCESS;
}
