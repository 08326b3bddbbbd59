// General NDIS services: memory from the kernel pool under the caller's tag, delays on
// the machine's clock, the device objects of an adapter's stack, and the calls whose
// NDIS objects (interrupts, SR-IOV) this NDIS does not create yet, and the drain
// notifications of PacketDirect queues.

#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/verifier.h"
#include "host.h"

#include <map>
#include <mutex>

#include <ndis/packet_direct.h>

#include "g7/packet_direct.h"

using namespace g7;

PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length, ULONG Tag, EX_POOL_PRIORITY Priority)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateMemoryWithTagPriority");
    (void)NdisHandle;
    (void)Priority;
    if (Length == 0) return nullptr;
    return PoolAllocate(false, Length, Tag, false, "NdisAllocateMemoryWithTagPriority", __builtin_return_address(0));
}

VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeMemory");
    if (MemoryFlags != 0)
        BugCheck(kDriverVerifierDetectedViolation, "NdisFreeMemory: memory flags %#x for pool memory", MemoryFlags);
    (void)Length;
    PoolFree(VirtualAddress, 0, __builtin_return_address(0));
}

VOID NdisFreeMemoryWithTagPriority(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, ULONG Tag)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeMemoryWithTagPriority");
    (void)NdisHandle;
    PoolFree(VirtualAddress, Tag, __builtin_return_address(0));
}

VOID NdisMSleep(ULONG MicrosecondsToSleep)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMSleep");
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(MicrosecondsToSleep) * 10;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

ULONG NdisGetSharedDataAlignment(VOID) { return CurrentState().config.shared_data_alignment; }

VOID NdisMGetDeviceProperty(NDIS_HANDLE MiniportAdapterHandle, PDEVICE_OBJECT* PhysicalDeviceObject,
                            PDEVICE_OBJECT* FunctionalDeviceObject, PDEVICE_OBJECT* NextDeviceObject,
                            struct _CM_RESOURCE_LIST** AllocatedResources,
                            struct _CM_RESOURCE_LIST** AllocatedResourcesTranslated)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMGetDeviceProperty");
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMGetDeviceProperty");
    if (PhysicalDeviceObject != nullptr) *PhysicalDeviceObject = a->pdo;
    if (FunctionalDeviceObject != nullptr) *FunctionalDeviceObject = a->fdo;
    if (NextDeviceObject != nullptr) *NextDeviceObject = a->next;
    if (AllocatedResources != nullptr) *AllocatedResources = nullptr;
    if (AllocatedResourcesTranslated != nullptr) *AllocatedResourcesTranslated = nullptr;
}

// ---------------------------------------------------------------------------
// Calls on NDIS objects that do not exist yet: no handle a driver passes can be valid.

KAFFINITY NdisMQueueDpc(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId, ULONG TargetProcessors,
                        PVOID MiniportDpcContext)
{
    // TODO(NDIS interrupts: NdisMRegisterInterruptEx and its DPCs over KeInsertQueueDpc)
    (void)MessageId;
    (void)TargetProcessors;
    (void)MiniportDpcContext;
    BugCheck(kDriverVerifierDetectedViolation, "NdisMQueueDpc: %p is not an NDIS interrupt handle",
             NdisInterruptHandle);
}

KAFFINITY NdisMQueueDpcEx(NDIS_HANDLE NdisInterruptHandle, ULONG MessageId, PGROUP_AFFINITY TargetProcessors,
                          PVOID MiniportDpcContext)
{
    // TODO(NDIS interrupts: NdisMRegisterInterruptEx and its DPCs over KeInsertQueueDpc)
    (void)MessageId;
    (void)TargetProcessors;
    (void)MiniportDpcContext;
    BugCheck(kDriverVerifierDetectedViolation, "NdisMQueueDpcEx: %p is not an NDIS interrupt handle",
             NdisInterruptHandle);
}

NDIS_STATUS NdisMInvalidateConfigBlock(NDIS_HANDLE NdisMiniportHandle, ULONG VFId, ULONGLONG BlockMask)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMInvalidateConfigBlock");
    NdisAdapter* a = NdisAdapterFromHandle(NdisMiniportHandle, "NdisMInvalidateConfigBlock");
    return NdisInvalidateVfConfigBlock(a, VFId, BlockMask);
}

namespace {

// Drain notifications miniports triggered, per PacketDirect queue: what a PD client
// waits for before it drains again.
std::mutex g_pd_mutex;
std::map<const void*, uint64_t> g_pd_notifications;

}  // namespace

VOID NdisMTriggerPDDrainNotification(struct _NDIS_PD_QUEUE* Queue)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMTriggerPDDrainNotification");
    const auto* q = reinterpret_cast<const NDIS_PD_QUEUE*>(Queue);
    if (q == nullptr || (q->Header.Type != NDIS_PD_QUEUE_TYPE_TRANSMIT && q->Header.Type != NDIS_PD_QUEUE_TYPE_RECEIVE) ||
        q->Header.Size != sizeof(NDIS_PD_QUEUE)) {
        BugCheck(kDriverVerifierDetectedViolation, "NdisMTriggerPDDrainNotification: %p is not a PacketDirect queue",
                 static_cast<void*>(Queue));
    }
    std::lock_guard<std::mutex> lk(g_pd_mutex);
    g_pd_notifications[Queue]++;
}

uint64_t NdisPDDrainNotifications(const void* Queue)
{
    std::lock_guard<std::mutex> lk(g_pd_mutex);
    auto it = g_pd_notifications.find(Queue);
    return it == g_pd_notifications.end() ? 0 : it->second;
}

void NdisForgetPDQueue(const void* Queue)
{
    std::lock_guard<std::mutex> lk(g_pd_mutex);
    g_pd_notifications.erase(Queue);
}
