// Scatter-gather lists of sent net buffers: NDIS maps a net buffer's used data for the
// device, builds its list as the HAL does (one element per page-contiguous run) and
// hands it to the miniport's ProcessSGList, now or from a DPC; the miniport frees it
// when the device is done with the data.

#include <sched.h>

#include <atomic>
#include <cstdio>

#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/ndis_send.h"
#include "g7/pool.h"
#include "host.h"

namespace g7 {

constexpr ULONG kSgListTag = 0x6C47534E;  // "NSGl": lists NDIS allocates itself

// The record of one list. `tag` is the record's generation shifted left by one, plus 1
// while its list is mapped; the other fields are written before the tag that publishes
// them and read after it.
struct NdisSgMapping {
    std::atomic<uint64_t> tag{0};
    ULONG index = 0;
    PSCATTER_GATHER_LIST list = nullptr;
    PNET_BUFFER net_buffer = nullptr;
    PVOID context = nullptr;
    PDMA_ADAPTER dma = nullptr;
    NdisSgDma::Shard* home = nullptr;  // where the record goes back when its list is freed
    // Queued for a deferred delivery and not yet handed to ProcessSGList.
    std::atomic<bool> awaiting_delivery{false};
    std::vector<ULONG64> bus;  // one mapping per element
    // A list buffer of NDIS's own, for a miniport that gives none, kept with the record
    // for its next list: a list freed twice is read from memory that is still there.
    PVOID owned = nullptr;
    ULONG64 owned_bytes = 0;
};

NdisSgMapping* NdisSgDma::RecordAt(ULONG index)
{
    if (index >= records_made.load(std::memory_order_acquire)) return nullptr;
    NdisSgMapping* chunk = record_chunks[index / kRecordsPerChunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + index % kRecordsPerChunk;
}

namespace {

constexpr uint64_t kGenerationMask = (1ull << 31) - 1;

// What a list's Reserved field holds: the record's generation and index, so that a zero
// field names no record.
ULONG_PTR ReservedOf(uint64_t generation, ULONG index) { return generation << 32 | (ULONG_PTR{index} + 1); }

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

[[noreturn, gnu::cold, gnu::noinline]] void NotAtDispatch(KIRQL irql, const char* call)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, call);
    BugCheck(kIrqlNotGreaterOrEqual, "%s at %s; it requires DISPATCH_LEVEL", call, IrqlName(irql));
}

inline void CheckAtDispatch(const char* call)
{
    const KIRQL irql = CurrentThread()->irql;
    if (__builtin_expect(irql != DISPATCH_LEVEL, 0)) NotAtDispatch(irql, call);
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

// A shard's spare records are held for a few instructions at a time: a spin flag, as
// the real thing's per-processor lists would be, rather than a mutex per list.
void Lock(NdisSgDma::Shard& shard)
{
    for (unsigned spins = 0; shard.busy.test_and_set(std::memory_order_acquire); spins++) {
        if (spins % 64 == 63)
            sched_yield();
        else
            YieldProcessor();
    }
}

void Unlock(NdisSgDma::Shard& shard) { shard.busy.clear(std::memory_order_release); }

// A record for a new list: a spare one of the shard when there is one, else a new one.
// nullptr when the table is full.
NdisSgMapping* TakeRecord(NdisSgDma* dma, NdisSgDma::Shard& shard)
{
    Lock(shard);
    if (!shard.spare.empty()) {
        NdisSgMapping* mapping = shard.spare.back();
        shard.spare.pop_back();
        Unlock(shard);
        return mapping;
    }
    Unlock(shard);
    std::lock_guard<std::mutex> lk(dma->grow_mu);
    const ULONG index = dma->records_made.load(std::memory_order_relaxed);
    if (index >= NdisSgDma::kRecordChunks * NdisSgDma::kRecordsPerChunk) return nullptr;
    if (index % NdisSgDma::kRecordsPerChunk == 0) {
        auto* chunk = new NdisSgMapping[NdisSgDma::kRecordsPerChunk];
        for (ULONG i = 0; i < NdisSgDma::kRecordsPerChunk; i++) chunk[i].index = index + i;
        dma->record_chunks[index / NdisSgDma::kRecordsPerChunk].store(chunk, std::memory_order_release);
    }
    dma->records_made.store(index + 1, std::memory_order_release);
    return dma->RecordAt(index);
}

void GiveBack(NdisSgMapping* mapping)
{
    NdisSgDma::Shard& shard = *mapping->home;
    Lock(shard);
    shard.spare.push_back(mapping);
    Unlock(shard);
}

// Ends the mappings of a record whose tag the caller took from mapped, and keeps the
// record for the next list.
void Unmap(NdisSgDma* dma, NdisSgMapping* mapping)
{
    for (ULONG64 bus : mapping->bus) UnmapDmaRange(mapping->dma, bus);
    mapping->bus.clear();
    dma->mapped_lists.fetch_sub(1, std::memory_order_relaxed);
    GiveBack(mapping);
}

// Takes a record from mapped to free; false when its list is no longer mapped.
bool EndMapping(NdisSgMapping* mapping, uint64_t live)
{
    return mapping->tag.compare_exchange_strong(live, live & ~1ull, std::memory_order_acq_rel);
}

void Deliver(NdisSgDma* dma, NdisSgMapping* mapping)
{
    dma->process_sg_list(dma->adapter->fdo, nullptr, mapping->list, mapping->context);
}

}  // namespace

void NdisFreeSgMappingRecords(NdisSgDma* dma, bool pool_alive)
{
    for (auto& slot : dma->record_chunks) {
        NdisSgMapping* chunk = slot.load();
        if (chunk == nullptr) continue;
        if (pool_alive)
            for (ULONG i = 0; i < NdisSgDma::kRecordsPerChunk; i++)
                if (chunk[i].owned != nullptr) PoolFree(chunk[i].owned, kSgListTag, nullptr);
        delete[] chunk;
        slot.store(nullptr);
    }
}

void NdisReclaimMappedSgLists(NdisSgDma* dma, const char* when)
{
    size_t left = 0;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        dma->undelivered.clear();
    }
    const ULONG made = dma->records_made.load(std::memory_order_acquire);
    for (ULONG index = 0; index < made; index++) {
        NdisSgMapping* mapping = dma->RecordAt(index);
        const uint64_t tag = mapping->tag.load(std::memory_order_acquire);
        if ((tag & 1) == 0 || !EndMapping(mapping, tag)) continue;
        mapping->awaiting_delivery = false;
        Unmap(dma, mapping);
        left++;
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
    return a->sg_dma == nullptr ? 0 : a->sg_dma->mapped_lists.load();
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
    // its own: the record's, made once for the largest list the registration maps.
    const bool listIsNdis = ScatterGatherListBuffer == nullptr || ScatterGatherListBufferSize < needed;
    NdisSgDma::Shard& shard =
        dma->ShardOf(listIsNdis ? nullptr : static_cast<PSCATTER_GATHER_LIST>(ScatterGatherListBuffer));
    NdisSgMapping* mapping = TakeRecord(dma, shard);
    if (mapping == nullptr) return NDIS_STATUS_RESOURCES;
    PVOID buffer = ScatterGatherListBuffer;
    if (listIsNdis) {
        if (mapping->owned_bytes < needed) {
            const ULONG64 bytes = needed > dma->list_size ? needed : dma->list_size;
            PVOID owned = PoolAllocate(false, static_cast<SIZE_T>(bytes), kSgListTag, true, kCall, nullptr);
            if (owned == nullptr) {
                mapping->home = &shard;
                GiveBack(mapping);
                return NDIS_STATUS_RESOURCES;
            }
            if (mapping->owned != nullptr) PoolFree(mapping->owned, kSgListTag, nullptr);
            mapping->owned = owned;
            mapping->owned_bytes = bytes;
        }
        buffer = mapping->owned;
    }
    auto* list = static_cast<PSCATTER_GATHER_LIST>(buffer);
    const bool deferred = dma->deferred.load(std::memory_order_acquire);
    const uint64_t generation = ((mapping->tag.load(std::memory_order_relaxed) >> 1) + 1) & kGenerationMask;

    mapping->list = list;
    mapping->net_buffer = NetBuffer;
    mapping->context = Context;
    mapping->dma = bus;
    mapping->home = &shard;
    mapping->bus.reserve(elements);
    mapping->awaiting_delivery.store(deferred, std::memory_order_relaxed);
    list->NumberOfElements = elements;
    list->Reserved = ReservedOf(generation, mapping->index);
    ULONG i = 0;
    ForEachPageRun(NetBuffer, kCall, [&](PUCHAR va, ULONG length) {
        ULONG64 address = MapDmaRange(bus, va, length);
        mapping->bus.push_back(address);
        SCATTER_GATHER_ELEMENT& e = list->Elements[i++];
        e.Address.QuadPart = static_cast<LONGLONG>(address);
        e.Length = length;
        e.Reserved = 0;
    });
    dma->mapped_lists.fetch_add(1, std::memory_order_relaxed);
    mapping->tag.store(generation << 1 | 1, std::memory_order_release);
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
    // The list names its record; a list NDIS did not build, or built and freed, names
    // none that is mapped for it.
    NdisSgMapping* mapping = nullptr;
    uint64_t live = 0;
    if (ScatterGatherList != nullptr) {
        const ULONG_PTR reserved = ScatterGatherList->Reserved;
        const auto index = static_cast<ULONG>(reserved & 0xffffffffu);
        live = (reserved >> 32 & kGenerationMask) << 1 | 1;
        mapping = index == 0 ? nullptr : dma->RecordAt(index - 1);
        if (mapping != nullptr &&
            (mapping->tag.load(std::memory_order_acquire) != live || mapping->list != ScatterGatherList))
            mapping = nullptr;
    }
    if (mapping == nullptr)
        BugCheck(kDriverVerifierDetectedViolation,
                 "%s: scatter-gather list %p is not one NDIS built and has not freed yet", kCall,
                 static_cast<void*>(ScatterGatherList));
    if (mapping->net_buffer != NetBuffer)
        BugCheck(kDriverVerifierDetectedViolation, "%s: list %p maps net buffer %p, not %p", kCall,
                 static_cast<void*>(ScatterGatherList), static_cast<void*>(mapping->net_buffer),
                 static_cast<void*>(NetBuffer));
    if (mapping->awaiting_delivery.load(std::memory_order_acquire))
        BugCheck(kDriverVerifierDetectedViolation, "%s: list %p freed before ProcessSGList received it", kCall,
                 static_cast<void*>(ScatterGatherList));
    // Two frees of one list at once: the second finds it freed.
    if (!EndMapping(mapping, live))
        BugCheck(kDriverVerifierDetectedViolation,
                 "%s: scatter-gather list %p is not one NDIS built and has not freed yet", kCall,
                 static_cast<void*>(ScatterGatherList));
    Unmap(dma, mapping);
}
