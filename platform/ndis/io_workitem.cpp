// NDIS I/O work items: an I/O work item of the kernel on the adapter's device object
// (or the driver object), whose routine NDIS calls with the NDIS item handle.

#include <cstdio>
#include <new>

#include "g7/faults.h"
#include "g7/pool.h"
#include "host.h"
#include "../kernel/stress_hooks.h"

namespace g7 {

constexpr ULONG kNdisIoWorkItemMagic = 0x4E494F57;  // "NIOW"
constexpr ULONG kNdisIoWorkItemTag = 'WoIN';

struct NdisIoWorkItem {
    ULONG magic = kNdisIoWorkItemMagic;
    NdisAdapter* adapter = nullptr;  // when allocated on an adapter handle
    NDIS_IO_WORKITEM_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    IO_WORKITEM io{};
};

void NdisReportIoWorkItemsAtHaltLocked(NdisAdapter* a)
{
    for (NdisIoWorkItem* item : a->io_work_items) {
        item->adapter = nullptr;
        char text[160];
        snprintf(text, sizeof(text), "NDIS I/O work item %p of adapter %p was not freed by MiniportHaltEx",
                 static_cast<void*>(item), static_cast<void*>(a));
        NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
    }
    // Reported once: the pool still holds them for the leak report.
    a->io_work_items.clear();
}

}  // namespace g7

using namespace g7;

namespace {

NdisIoWorkItem* CheckedItem(NDIS_HANDLE handle, const char* call)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    auto* item = static_cast<NdisIoWorkItem*>(handle);
    if (handle == nullptr || NdisStateLocked(CurrentState()).io_work_items.count(item) == 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not an NDIS I/O work item of this machine", call,
                 handle);
    return item;
}

void RunItem(PVOID io_object, PVOID context, PIO_WORKITEM io)
{
    (void)io_object;
    (void)context;
    auto* item = reinterpret_cast<NdisIoWorkItem*>(reinterpret_cast<char*>(io) - offsetof(NdisIoWorkItem, io));
    // The routine may free the item or queue it again: nothing touches it afterwards.
    NDIS_IO_WORKITEM_ROUTINE routine = item->routine;
    PVOID routine_context = item->context;
    routine(routine_context, item);
}

}  // namespace

NDIS_HANDLE NdisAllocateIoWorkItem(NDIS_HANDLE NdisObjectHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateIoWorkItem");
    NdisAdapter* a = NdisFindAdapter(NdisObjectHandle);
    PVOID io_object = nullptr;
    if (a != nullptr) {
        io_object = a->fdo;
    } else {
        NdisDriverBlock* d = NdisDriverFromHandle(NdisObjectHandle, "NdisAllocateIoWorkItem");
        io_object = d->driver_object;
    }
    if (ShouldFail("NdisAllocateIoWorkItem") ||
        LowResourceFails(LowResource::WorkItem, __builtin_return_address(0)))
        return nullptr;
    void* memory = PoolAllocate(false, sizeof(NdisIoWorkItem), kNdisIoWorkItemTag, false, "NdisAllocateIoWorkItem",
                                __builtin_return_address(0));
    if (memory == nullptr) return nullptr;
    auto* item = new (memory) NdisIoWorkItem;
    item->adapter = a;
    IoInitializeWorkItem(io_object, &item->io);
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisStateLocked(CurrentState()).io_work_items.insert(item);
    if (a != nullptr) a->io_work_items.insert(item);
    return item;
}

VOID NdisQueueIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle, NDIS_IO_WORKITEM_ROUTINE Routine, PVOID WorkItemContext)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisQueueIoWorkItem");
    NdisIoWorkItem* item = CheckedItem(NdisIoWorkItemHandle, "NdisQueueIoWorkItem");
    if (Routine == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisQueueIoWorkItem: no routine");
    item->routine = Routine;
    item->context = WorkItemContext;
    // Queuing an item that is still queued is the kernel's bug check.
    IoQueueWorkItemEx(&item->io, RunItem, DelayedWorkQueue, nullptr);
}

VOID NdisFreeIoWorkItem(NDIS_HANDLE NdisIoWorkItemHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeIoWorkItem");
    NdisIoWorkItem* item = CheckedItem(NdisIoWorkItemHandle, "NdisFreeIoWorkItem");
    // A queued item is the kernel's bug check, before anything is forgotten.
    IoUninitializeWorkItem(&item->io);
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisMachine& n = NdisStateLocked(CurrentState());
        n.io_work_items.erase(item);
        if (item->adapter != nullptr && n.adapters.count(item->adapter) != 0)
            item->adapter->io_work_items.erase(item);
    }
    item->magic = 0;
    item->~NdisIoWorkItem();
    PoolFree(item, kNdisIoWorkItemTag, __builtin_return_address(0));
}
