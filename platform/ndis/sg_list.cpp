// Scatter-gather lists of sent net buffers: NDIS maps a net buffer's used data for the
// device, builds its list as the HAL does (one element per page-contiguous run) and
// hands it to the miniport's ProcessSGList, now or from a DPC; the miniport frees it
// when the device is done with the data.

#include <atomic>
#include <cstdio>

#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/ndis_send.h"
#include "g7/pool.h"
#include "host.h"

namespace g7 {

constexpr ULONG kSgListTag = 0x6C47534E;  // "NSGl": lists NDIS allocates itself

struct NdisSgMapping {
    PSCATTER_GATHER_LIST list = nullptr;
    PNET_BUFFER net_buffer = nullptr;
    PVOID context = nullptr;
    PDMA_ADAPTER dma = nullptr;
    bool list_is_ndis = false;  // NDIS allocated the list's buffer
    // Queued for a deferred delivery and not yet handed to ProcessSGList.
    std::atomic<bool> awaiting_delivery{false};
    std::vector<ULONG64> bus;   // one mapping per element
};

namespace {

// Calls run(va, length) for every page-contiguous run of the used data, in order. An
// MDL chain shorter than the net buffer says is the caller's corruption.
template <typename Run>
void ForEachPageRun(PNET_BUFFER nb, const char* call, Run run)
{
    ULONG remaining = NET_BUFFER_DATA_LENGTH(nb);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); remaining != 0; mdl = mdl->Next, offset = 0) {
        if (mdl == nullptr)
            BugCheck(kDriverVerifierDetectedViolation, "%s: net buffer %p runs %u bytes past its MDL chain", call,
                     static_cast<void*>(nb), remaining);
        if (offset > mdl->ByteCount)
            BugCheck(kDriverVerifierDetectedViolation, "%s: offset %u past the %u bytes of MDL %p", call, offset,
                     mdl->ByteCount, static_cast<void*>(mdl));
        ULONG take = mdl->ByteCount - offset;
        if (take > remaining) take = remaining;
        auto* va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl)) + offset;
        remaining -= take;
        // Pages that follow each other in virtual space need not in physical space.
        while (take != 0) {
            ULONG inPage = static_cast<ULONG>(PAGE_SIZE - (reinterpret_cast<ULONG_PTR>(va) & (PAGE_SIZE - 1)));
            ULONG chunk = take < inPage ? take : inPage;
            run(va, chunk);
            va += chunk;
            take -= chunk;
        }
    }
}

void CheckAtDispatch(const char* call)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, call);
    KIRQL irql = KeGetCurrentIrql();
    if (irql != DISPATCH_LEVEL)
        BugCheck(kIrqlNotGreaterOrEqual, "%s at %s; it requires DISPATCH_LEVEL", call, IrqlName(irql));
}

// The registration behind a handle of the calling machine. Read without the NDIS
// lock: the handle's own mark and machine tell a registration apart from anything
// else a miniport could pass.
NdisSgDma* SgDmaOf(NDIS_HANDLE handle, const char* call)
{
    auto* dma = static_cast<NdisSgDma*>(handle);
    if (dma == nullptr || dma->magic != kNdisSgDmaMagic || dma->adapter->machine != &CurrentState())
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a scatter-gather DMA handle of this machine", call,
                 handle);
    return dma;
}

// Ends a mapping taken out of its registration and keeps its record for the next list
// of the same shard (shard lock held).
void UnmapLocked(NdisSgDma::Shard& shard, NdisSgMapping* mapping)
{
    for (ULONG64 bus : mapping->bus) UnmapDmaRange(mapping->dma, bus);
    if (mapping->list_is_ndis) PoolFree(mapping->list, kSgListTag, nullptr);
    mapping->bus.clear();
    shard.spare_mappings.push_back(mapping);
}

// A record for a new list: a spare one of the shard when there is one (shard lock held).
NdisSgMapping* TakeMappingLocked(NdisSgDma::Shard& shard)
{
    if (shard.spare_mappings.empty()) return new NdisSgMapping;
    NdisSgMapping* mapping = shard.spare_mappings.back();
    shard.spare_mappings.pop_back();
    return mapping;
}

void Deliver(NdisSgDma* dma, NdisSgMapping* mapping)
{
    dma->process_sg_list(dma->adapter->fdo, nullptr, mapping->list, mapping->context);
}

}  // namespace

void NdisFreeSgMappingRecord(NdisSgMapping* mapping) { delete mapping; }

void NdisReclaimMappedSgLists(NdisSgDma* dma, const char* when)
{
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        dma->undelivered.clear();
    }
    for (NdisSgDma::Shard& shard : dma->shards) {
        std::vector<NdisSgMapping*> mappings;
        {
            std::lock_guard<std::mutex> lk(shard.mu);
            for (auto& [list, mapping] : shard.mapped) mappings.push_back(mapping);
            shard.mapped.clear();
        }
        left += mappings.size();
        std::lock_guard<std::mutex> lk(shard.mu);
        for (NdisSgMapping* mapping : mappings) {
            mapping->awaiting_delivery = false;
            UnmapLocked(shard, mapping);
        }
    }
    if (left == 0) return;
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisAdapter* a = dma->adapter;
    char text[200];
    snprintf(text, sizeof(text), "adapter %p (class instance %04d) %s with %zu scatter-gather lists still mapped",
             static_cast<void*>(a), a->instance, when, left);
    NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
}

void NdisDeliverDeferredSgLists(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* dma = static_cast<NdisSgDma*>(context);
    std::vector<NdisSgMapping*> due;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        due.swap(dma->undelivered);
    }
    for (NdisSgMapping* mapping : due) {
        mapping->awaiting_delivery = false;
        Deliver(dma, mapping);
    }
}

void NdisSetScatterGatherDeferred(NdisAdapter* adapter, bool deferred)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisSetScatterGatherDeferred");
    std::lock_guard<std::mutex> lk(NdisLock());
    a->sg_deferred = deferred;
    if (a->sg_dma != nullptr) a->sg_dma->deferred = deferred;
}

size_t NdisMappedScatterGatherLists(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisMappedScatterGatherLists");
    std::lock_guard<std::mutex> lk(NdisLock());
    if (a->sg_dma == nullptr) return 0;
    size_t mapped = 0;
    for (NdisSgDma::Shard& shard : a->sg_dma->shards) {
        std::lock_guard<std::mutex> slk(shard.mu);
        mapped += shard.mapped.size();
    }
    return mapped;
}

void NdisSetDeviceDmaAdapter(PDEVICE_OBJECT pdo, PDMA_ADAPTER dma)
{
    MachineState& m = CurrentState();
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisMachine& n = NdisStateLocked(m);
    if (dma == nullptr)
        n.device_dma.erase(pdo);
    else
        n.device_dma[pdo] = dma;
    for (NdisSgDma* sg : n.sg_dmas)
        if (sg->adapter->pdo == pdo) sg->device_dma = dma;
}

}  // namespace g7

using namespace g7;

NDIS_STATUS NdisMAllocateNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PNET_BUFFER NetBuffer, PVOID Context,
                                         ULONG Flags, PVOID ScatterGatherListBuffer,
                                         ULONG ScatterGatherListBufferSize)
{
    (void)Flags;
    constexpr const char* kCall = "NdisMAllocateNetBufferSGList";
    CheckAtDispatch(kCall);
    if (NetBuffer == nullptr) BugCheck(kDriverVerifierDetectedViolation, "%s: no net buffer", kCall);
    NdisSgDma* dma = SgDmaOf(NdisMiniportDmaHandle, kCall);
    PDMA_ADAPTER bus = dma->device_dma.load(std::memory_order_acquire);
    if (bus == nullptr) bus = dma->own_dma;
    NTSTATUS injected;
    if (ShouldFail(kCall, &injected)) return injected;

    ULONG elements = 0;
    ForEachPageRun(NetBuffer, kCall, [&](PUCHAR, ULONG) { elements++; });
    ULONG64 needed = offsetof(SCATTER_GATHER_LIST, Elements) + ULONG64{elements} * sizeof(SCATTER_GATHER_ELEMENT);
    // Without a buffer, or with one too small for the list, NDIS builds it in storage of
    // its own.
    bool listIsNdis = ScatterGatherListBuffer == nullptr || ScatterGatherListBufferSize < needed;
    PVOID buffer = ScatterGatherListBuffer;
    if (listIsNdis) {
        buffer = PoolAllocate(false, static_cast<SIZE_T>(needed), kSgListTag, true, kCall, nullptr);
        if (buffer == nullptr) return NDIS_STATUS_RESOURCES;
    }
    auto* list = static_cast<PSCATTER_GATHER_LIST>(buffer);
    NdisSgDma::Shard& shard = dma->ShardOf(list);
    const bool deferred = dma->deferred.load(std::memory_order_acquire);

    // Mapping takes no lock of its own, so the list is built and recorded in one hold
    // of its shard's lock.
    NdisSgMapping* mapping;
    {
        std::lock_guard<std::mutex> lk(shard.mu);
        mapping = TakeMappingLocked(shard);
        mapping->list = list;
        mapping->net_buffer = NetBuffer;
        mapping->context = Context;
        mapping->dma = bus;
        mapping->list_is_ndis = listIsNdis;
        mapping->bus.reserve(elements);
        mapping->awaiting_delivery.store(deferred, std::memory_order_relaxed);
        list->NumberOfElements = elements;
        list->Reserved = 0;
        ULONG i = 0;
        ForEachPageRun(NetBuffer, kCall, [&](PUCHAR va, ULONG length) {
            ULONG64 address = MapDmaRange(bus, va, length);
            mapping->bus.push_back(address);
            SCATTER_GATHER_ELEMENT& e = list->Elements[i++];
            e.Address.QuadPart = static_cast<LONGLONG>(address);
            e.Length = length;
            e.Reserved = 0;
        });
        if (shard.spare_nodes.empty()) {
            shard.mapped[list] = mapping;
        } else {
            auto node = std::move(shard.spare_nodes.back());
            shard.spare_nodes.pop_back();
            node.key() = list;
            node.mapped() = mapping;
            shard.mapped.insert(std::move(node));
        }
    }
    if (deferred) {
        {
            std::lock_guard<std::mutex> lk(NdisLock());
            dma->undelivered.push_back(mapping);
        }
        KeInsertQueueDpc(&dma->delivery_dpc, nullptr, nullptr);
    } else {
        Deliver(dma, mapping);
    }
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMFreeNetBufferSGList(NDIS_HANDLE NdisMiniportDmaHandle, PSCATTER_GATHER_LIST ScatterGatherList,
                              PNET_BUFFER NetBuffer)
{
    constexpr const char* kCall = "NdisMFreeNetBufferSGList";
    CheckAtDispatch(kCall);
    NdisSgDma* dma = SgDmaOf(NdisMiniportDmaHandle, kCall);
    NdisSgDma::Shard& shard = dma->ShardOf(ScatterGatherList);
    NdisSgMapping* mapping;
    {
        std::lock_guard<std::mutex> lk(shard.mu);
        auto it = shard.mapped.find(ScatterGatherList);
        if (it == shard.mapped.end())
            BugCheck(kDriverVerifierDetectedViolation,
                     "%s: scatter-gather list %p is not one NDIS built and has not freed yet", kCall,
                     static_cast<void*>(ScatterGatherList));
        mapping = it->second;
        if (mapping->net_buffer != NetBuffer)
            BugCheck(kDriverVerifierDetectedViolation, "%s: list %p maps net buffer %p, not %p", kCall,
                     static_cast<void*>(ScatterGatherList), static_cast<void*>(mapping->net_buffer),
                     static_cast<void*>(NetBuffer));
        if (mapping->awaiting_delivery.load(std::memory_order_acquire))
            BugCheck(kDriverVerifierDetectedViolation, "%s: list %p freed before ProcessSGList received it", kCall,
                     static_cast<void*>(ScatterGatherList));
        shard.spare_nodes.push_back(shard.mapped.extract(it));
        UnmapLocked(shard, mapping);
    }
}
