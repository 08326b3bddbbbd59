// Scatter-gather DMA of a bus-master miniport: the one registration an adapter makes
// while it initialises, and the buffer alignment NDIS reports.

#include <new>

#include "g7/faults.h"
#include "g7/hw.h"
#include "host.h"

namespace g7 {

void NdisDeleteSgDma(NdisSgDma* dma, bool machine_gone)
{
    // Lists left mapped when the machine went are reported by its shutdown check;
    // their bus ranges went with the machine's DMA adapters.
    NdisFreeSgMappingRecords(dma, !machine_gone);
    dma->magic = 0;
    if (dma->own_dma != nullptr) FreeDmaAdapter(dma->own_dma);
    delete dma;
}

}  // namespace g7

using namespace g7;

namespace {

// Cache-line alignment: what the adapters of this family need of their buffers.
constexpr ULONG kDmaAlignment = 64;

// A buffer of `bytes` touches at most one page more than it fills whole, however it
// lies: one element per page it may touch.
ULONG ScatterGatherListSize(ULONG bytes)
{
    ULONG64 pages = (ULONG64{bytes} + PAGE_SIZE - 1) / PAGE_SIZE;
    return static_cast<ULONG>(offsetof(SCATTER_GATHER_LIST, Elements) + (pages + 1) * sizeof(SCATTER_GATHER_ELEMENT));
}

}  // namespace

NDIS_STATUS NdisMRegisterScatterGatherDma(NDIS_HANDLE MiniportAdapterHandle, PNDIS_SG_DMA_DESCRIPTION DmaDescription,
                                          PNDIS_HANDLE NdisMiniportDmaHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMRegisterScatterGatherDma");
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMRegisterScatterGatherDma");
    if (DmaDescription == nullptr || NdisMiniportDmaHandle == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisMRegisterScatterGatherDma: missing description or handle");
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        if (a->state != NdisAdapterState::Initializing)
            BugCheck(kDriverVerifierDetectedViolation,
                     "NdisMRegisterScatterGatherDma: adapter %p is not inside MiniportInitializeEx", MiniportAdapterHandle);
        if (a->sg_dma != nullptr)
            BugCheck(kDriverVerifierDetectedViolation,
                     "NdisMRegisterScatterGatherDma: adapter %p already holds a registration", MiniportAdapterHandle);
    }
    *NdisMiniportDmaHandle = nullptr;
    if (!NdisHeaderValid(DmaDescription->Header, NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION,
                         {NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1}) ||
        DmaDescription->ProcessSGListHandler == nullptr)
        return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (ShouldFail("NdisMRegisterScatterGatherDma", &injected)) return injected;

    auto* dma = new (std::nothrow) NdisSgDma;
    if (dma == nullptr) return NDIS_STATUS_RESOURCES;
    dma->adapter = a;
    dma->flags = DmaDescription->Flags;
    dma->maximum_physical_mapping = DmaDescription->MaximumPhysicalMapping;
    dma->process_sg_list = DmaDescription->ProcessSGListHandler;
    dma->list_size = ScatterGatherListSize(DmaDescription->MaximumPhysicalMapping);
    dma->own_dma = CreateDmaAdapter(*CurrentMachine());
    KeInitializeDpc(&dma->delivery_dpc, NdisDeliverDeferredSgLists, dma);
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisMachine& n = NdisStateLocked(*a->machine);
        n.sg_dmas.insert(dma);
        auto device = n.device_dma.find(a->pdo);
        if (device != n.device_dma.end()) dma->device_dma = device->second;
        dma->deferred = a->sg_deferred;
        a->sg_dma = dma;
    }
    DmaDescription->ScatterGatherListSize = dma->list_size;
    *NdisMiniportDmaHandle = dma;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterScatterGatherDma(NDIS_HANDLE NdisMiniportDmaHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMDeregisterScatterGatherDma");
    MachineState& m = CurrentState();
    auto* dma = static_cast<NdisSgDma*>(NdisMiniportDmaHandle);
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisMachine& n = NdisStateLocked(m);
        if (n.sg_dmas.erase(dma) == 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "NdisMDeregisterScatterGatherDma: %p is not a scatter-gather DMA handle of this machine",
                     NdisMiniportDmaHandle);
        if (dma->adapter->sg_dma == dma) dma->adapter->sg_dma = nullptr;
    }
    // A deferred delivery may be on its way; it must not find the registration gone.
    KeRemoveQueueDpc(&dma->delivery_dpc);
    KeFlushQueuedDpcs();
    NdisReclaimMappedSgLists(dma, "deregistered its scatter-gather DMA");
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisDeleteSgDma(dma);
}

ULONG NdisMGetDmaAlignment(NDIS_HANDLE MiniportAdapterHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMGetDmaAlignment");
    NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMGetDmaAlignment");
    return kDmaAlignment;
}

namespace g7 {

bool NdisAdapterHasScatterGatherDma(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisAdapterHasScatterGatherDma");
    std::lock_guard<std::mutex> lk(NdisLock());
    return adapter->sg_dma != nullptr;
}

}  // namespace g7
