// Buffer registration and address mapping: the endpoint's pool of fast-register regions,
// registering a buffer for the peer's RDMA access and releasing it, mapping buffers to
// adapter pages, turning mapped pages into SGE lists, and the per-endpoint caches the
// I/O path takes its blocks from.
#include "ndksock_internal.h"

namespace {

// A region back to the free list, its invalidate submitted first when asked for; the
// caller keeps the endpoint from closing meanwhile.
void NdkSockRecycleMrHeld(NdkSocket* s, NdkSockMrEntry* e, UCHAR Invalidate);

}  // namespace

namespace {

// Clears the low 12 bits and bit 63. A value XORed with something under this mask keeps those bits
// unchanged.
constexpr ULONG64 NdkSockBaseMask = 0x7FFFFFFFFFFFF000ull;

// Compares in 64 bits and narrows only the result, so the smallest argument has to fit a ULONG.
ULONG NdkSockMin3(ULONG64 a, ULONG64 b, ULONG64 c)
{
    ULONG64 m = a < b ? a : b;
    return (ULONG)(m < c ? m : c);
}

NTSTATUS NdkSockInitCache(LOOKASIDE_LIST_EX* list, SIZE_T size, ULONG tag)
{
    // Nonpaged memory, because blocks are used on paths that may run at DISPATCH_LEVEL.
    return ExInitializeLookasideListEx(list, nullptr, nullptr, NonPagedPoolNx, 0, size, tag, 0);
}

// Null is a valid argument: the receive buffers map and build their SGEs without caches, straight
// from the pool.
BOOLEAN NdkSockHasCaches(const NdkSockCaches* caches) { return caches != nullptr && caches->Ready; }

NdkSockRequestHolder* NdkSockAllocHolder(NdkSocket* s, ULONG tag)
{
    // A pointer to member, so one routine can pick either list out of the endpoint's caches. Any
    // tag other than the register one selects the invalidate list.
    auto list = tag == NDKSOCK_TAG_REGISTER_HOLDER ? &NdkSockCaches::RegisterHolders : &NdkSockCaches::InvalidateHolders;
    BOOLEAN cached;
    auto* h = static_cast<NdkSockRequestHolder*>(
        NdkSockCacheTake(&s->Caches, list, sizeof(NdkSockRequestHolder), tag, &cached));
    if (h != nullptr) {
        h->Request = nullptr;
        h->Endpoint = s;
        // Remembered so that NdkSockFreeHolder gives the block back to the list it was taken for.
        h->Tag = tag;
    }
    return h;
}

void NdkSockFreeHolder(NdkSockRequestHolder* h)
{
    auto list =
        h->Tag == NDKSOCK_TAG_REGISTER_HOLDER ? &NdkSockCaches::RegisterHolders : &NdkSockCaches::InvalidateHolders;
    // The holder does not record whether it came from a cache; Ready stands in for that. Holders
    // must therefore be back before NdkSockDeleteCaches clears it.
    NdkSockCacheGive(&h->Endpoint->Caches, list, h, h->Endpoint->Caches.Ready);
}

}  // namespace

// ---- Caches ----

void NdkSockInitCaches(NdkSockCaches* Caches, ULONG SgeCapacity)
{
    // Stays clear until every list below exists, so a partial set is never taken for a usable one.
    Caches->Ready = 0;
    // At least one SGE, so that the inline arrays sized from it are never empty.
    Caches->SgeCapacity = SgeCapacity != 0 ? SgeCapacity : 1;
    // Has to be set before the table below, whose NdkSockMappingBlock calls read it to size the
    // blocks.
    Caches->CachedPages = NDKSOCK_CACHED_PAGES;
    const SIZE_T sges = sizeof(NDK_SGE) * (SIZE_T)Caches->SgeCapacity;
    // A send operation's block holds the mapping of its first buffer as well.
    const struct {
        LOOKASIDE_LIST_EX* List;
        SIZE_T Size;
        ULONG Tag;
    } lists[] = {
        {&Caches->Requests, NdkSockInlineBlock<NdkSockRequest>(sges), NDKSOCK_TAG_REQUEST},
        {&Caches->Operations, NdkSockInlineBlock<NdkSockOperation>(NdkSockMappingBlock(Caches)), NDKSOCK_TAG_OPERATION},
        {&Caches->RegisterHolders, sizeof(NdkSockRequestHolder), NDKSOCK_TAG_REGISTER_HOLDER},
        {&Caches->InvalidateHolders, sizeof(NdkSockRequestHolder), NDKSOCK_TAG_INVALIDATE_HOLDER},
        {&Caches->Mappings, NdkSockMappingBlock(Caches), NDKSOCK_TAG_MAPPING},
        {&Caches->SgeLists, NdkSockInlineBlock<NdkSockSgeList>(sges), NDKSOCK_TAG_SGE_LIST},
    };
    for (ULONG i = 0; i < RTL_NUMBER_OF(lists); i++) {
        // If the list at index 2 fails, the loop below deletes 1 and 0 and leaves 2 alone, since
        // it was never initialized.
        if (NT_SUCCESS(NdkSockInitCache(lists[i].List, lists[i].Size, lists[i].Tag))) continue;
        // All or none: without the caches every block comes from the pool, which the
        // take and give below already handle.
        while (i-- > 0) ExDeleteLookasideListEx(lists[i].List);
        return;
    }
    Caches->Ready = 1;
}

void NdkSockDeleteCaches(NdkSockCaches* Caches)
{
    // Covers both a failed initialization and a second call: in either case there are no lists to
    // delete.
    if (!Caches->Ready) return;
    Caches->Ready = 0;
    ExDeleteLookasideListEx(&Caches->Requests);
    ExDeleteLookasideListEx(&Caches->Operations);
    ExDeleteLookasideListEx(&Caches->RegisterHolders);
    ExDeleteLookasideListEx(&Caches->InvalidateHolders);
    ExDeleteLookasideListEx(&Caches->Mappings);
    ExDeleteLookasideListEx(&Caches->SgeLists);
}

NTSTATUS NdkSockPrimeCaches(NdkSocket* Endpoint)
{
    NdkSockCaches* c = &Endpoint->Caches;
    // Without caches there is nothing to prime, and the lists below would be uninitialized.
    if (!c->Ready) return STATUS_INVALID_DEVICE_STATE;
    LOOKASIDE_LIST_EX* const lists[] = {&c->Requests,         &c->Operations, &c->RegisterHolders,
                                        &c->InvalidateHolders, &c->Mappings,   &c->SgeLists};
    NTSTATUS status = STATUS_SUCCESS;
    for (LOOKASIDE_LIST_EX* list : lists) {
        // Taken all at once and given back: what the cache held, and the rest from the pool.
        PVOID blocks[NDKSOCK_PRIMED_BLOCKS];
        ULONG taken = 0;
        while (taken < NDKSOCK_PRIMED_BLOCKS && (blocks[taken] = ExAllocateFromLookasideListEx(list)) != nullptr) taken++;
        // A shortfall is remembered but does not stop the priming; the remaining lists still get
        // their blocks.
        if (taken < NDKSOCK_PRIMED_BLOCKS) status = STATUS_INSUFFICIENT_RESOURCES;
        while (taken > 0) ExFreeToLookasideListEx(list, blocks[--taken]);
    }
    // The provider keeps records of its own for each mapping a send or a registration
    // makes: as many mappings made and released leave those in its cache too.
    PMDL mdl = IoAllocateMdl(Endpoint, sizeof(*Endpoint), FALSE, FALSE, nullptr);
    // The endpoint's own memory serves as the test buffer: it is nonpaged, already there, and its
    // contents are not touched.
    if (mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    // These are held together before any is released. Mapping and releasing one at a time would
    // keep reusing a single record and leave just that one cached.
    NdkSockMapping* mappings[NDKSOCK_PRIMED_BLOCKS];
    ULONG mapped = 0;
    while (mapped < NDKSOCK_PRIMED_BLOCKS &&
           NT_SUCCESS(NdkSockMapBuffer(Endpoint->Adapter->NdkAdapter, c, mdl, sizeof(*Endpoint), &mappings[mapped],
                                       nullptr)))
        mapped++;
    if (mapped < NDKSOCK_PRIMED_BLOCKS) status = STATUS_INSUFFICIENT_RESOURCES;
    while (mapped > 0) NdkSockUnmapBuffer(mappings[--mapped]);
    // Freed after the last mapping is released, as the mappings were built from it.
    IoFreeMdl(mdl);
    return status;
}

// ---- Mapping ----

SIZE_T NdkSockMappingBlock(const NdkSockCaches* Caches)
{
    // Room for a mapping record followed by a page list with 8 bytes per page address: with
    // CachedPages at 4, that is the list's head plus 32 bytes.
    return NdkSockInlineBlock<NdkSockMapping>(NDK_LAM_HEAD_SIZE + 8 * (SIZE_T)Caches->CachedPages);
}

namespace {
void NdkSockFreeMapping(NdkSockMapping* m)
{
    // Tested first because an embedded mapping has PagesInline set as well. Its memory is part of
    // an operation's block and goes back with that block, not to the mapping list.
    if (m->Embedded) return;
    if (m->PagesInline) {
        ExFreeToLookasideListEx(&m->Caches->Mappings, m);
        return;
    }
    NdkSockFreePool(m->Pages);
    NdkSockFreePool(m);
}
}  // namespace

// Maps Length bytes of one MDL to adapter pages. The record comes from one of three places: the
// caller's Storage, the mapping cache, or two pool blocks for record and page list. The flags set
// below tell NdkSockFreeMapping which one it was.
NTSTATUS NdkSockMapBuffer(NDK_ADAPTER* Adapter, NdkSockCaches* Caches, PMDL Mdl, ULONG Length,
                          NdkSockMapping** Mapping, PVOID Storage)
{
    *Mapping = nullptr;
    const ULONG_PTR va = (ULONG_PTR)MmGetMdlVirtualAddress(Mdl);
    // Counts the pages touched, not just the length rounded up. With 4096-byte pages, 4096 bytes
    // at offset 2048 give (2048 + 4096 + 4095) / 4096 = 2. The sum is done in 64 bits so a length
    // near the ULONG limit cannot wrap.
    const ULONG64 pages = ((va % NDKSOCK_PAGE_SIZE) + (ULONG64)Length + NDKSOCK_PAGE_SIZE - 1) / NDKSOCK_PAGE_SIZE;
    const SIZE_T size = NDK_LAM_HEAD_SIZE + 8 * pages;
    const BOOLEAN inline_ = NdkSockHasCaches(Caches) && pages <= Caches->CachedPages;
    // Storage is used only when the page list fits a cached block, since the caller's space is
    // sized the same way. A longer buffer ignores Storage and goes to the pool.
    const BOOLEAN embedded = inline_ && Storage != nullptr;
    NdkSockMapping* m;
    if (embedded) {
        m = static_cast<NdkSockMapping*>(Storage);
    } else if (inline_) {
        m = static_cast<NdkSockMapping*>(ExAllocateFromLookasideListEx(&Caches->Mappings));
    } else {
        m = static_cast<NdkSockMapping*>(NdkSockAlloc(sizeof(NdkSockMapping), NDKSOCK_TAG_MAPPING));
    }
    if (m == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdkSockZeroRecord(m);
    // Kept so the record can find its lookaside list again without being told the endpoint.
    m->Caches = Caches;
    m->NdkAdapter = Adapter;
    m->PagesSize = (ULONG)size;
    m->PagesInline = inline_;
    m->Embedded = embedded;
    m->Pages = static_cast<NDK_LOGICAL_ADDRESS_MAPPING*>(inline_ ? NdkSockInlineArray(m)
                                                                  : NdkSockAlloc(size, NDKSOCK_TAG_PAGES));
    // Only the pool path can get here, as an inline array is part of a block already in hand. That
    // is why the record goes straight back to the pool.
    if (m->Pages == nullptr) {
        NdkSockFreePool(m);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG lamSize = (ULONG)size;
    const NTSTATUS status = Adapter->Dispatch->NdkBuildLam(Adapter, Mdl, Length, NdkSockLamCompletion, nullptr,
                                                           m->Pages, &lamSize, &m->FirstByteOffset);
    if (!NT_SUCCESS(status)) {
        // The build failed, so there is no adapter mapping to release; just the memory is given
        // back.
        NdkSockFreeMapping(m);
        return status;
    }
    m->Length = Length;
    *Mapping = m;
    return STATUS_SUCCESS;
}

void NdkSockUnmapBuffer(NdkSockMapping* Mapping)
{
    if (Mapping == nullptr) return;
    // The adapter needs the page list to release it, so this comes before the memory is freed.
    Mapping->NdkAdapter->Dispatch->NdkReleaseLam(Mapping->NdkAdapter, Mapping->Pages);
    NdkSockFreeMapping(Mapping);
}

void NdkSockUnmapMdlChain(NdkSockMapping* Chain)
{
    while (Chain != nullptr) {
        // Read first: the call below gives back the record that holds the link.
        NdkSockMapping* next = Chain->Next;
        NdkSockUnmapBuffer(Chain);
        Chain = next;
    }
}

// Maps the first Length bytes of an MDL chain, one mapping per MDL, linked in chain order.
NTSTATUS NdkSockMapMdlChain(NDK_ADAPTER* Adapter, NdkSockCaches* Caches, PMDL Chain, ULONG Length,
                            NdkSockMapping** Mappings, PVOID Storage)
{
    *Mappings = nullptr;
    // Points at the link to fill next, so the first mapping needs no special case.
    NdkSockMapping** tail = Mappings;
    ULONG remaining = Length;
    for (PMDL mdl = Chain; mdl != nullptr && remaining != 0; mdl = mdl->Next) {
        // The last MDL may be used in part: 5000 bytes over two MDLs of 4096 map 4096 and then
        // 904.
        const ULONG bytes = remaining < MmGetMdlByteCount(mdl) ? remaining : MmGetMdlByteCount(mdl);
        // An empty MDL contributes no bytes, and skipping it keeps empty mappings out of the
        // chain.
        if (bytes == 0) continue;
        NdkSockMapping* m = nullptr;
        const NTSTATUS status = NdkSockMapBuffer(Adapter, Caches, mdl, bytes, &m, Storage);
        // There is room for one mapping in Storage. Passing it again would overwrite the first one
        // while it is in use.
        Storage = nullptr;
        if (!NT_SUCCESS(status)) {
            // Undoes the mappings made so far. An embedded one is released from the adapter, but
            // its memory stays with the caller.
            NdkSockUnmapMdlChain(*Mappings);
            *Mappings = nullptr;
            return status;
        }
        *tail = m;
        tail = &m->Next;
        remaining -= bytes;
    }
    return STATUS_SUCCESS;
}

ULONG64 NdkSockLamPage(const NdkSockMapping* Mapping, ULONG Index)
{
    // Index has to be below the mapping's AdapterPageCount; it is not checked here.
    return Mapping->Pages->AdapterPageAddress[Index];
}

// ---- SGE lists ----

NdkSockSgeList* NdkSockAllocSgeList(NdkSockCaches* Caches, ULONG Capacity)
{
    const BOOLEAN inline_ = NdkSockHasCaches(Caches) && Capacity <= Caches->SgeCapacity;
    NdkSockSgeList* l;
    if (inline_)
        l = static_cast<NdkSockSgeList*>(ExAllocateFromLookasideListEx(&Caches->SgeLists));
    else
        l = static_cast<NdkSockSgeList*>(NdkSockAlloc(sizeof(NdkSockSgeList), NDKSOCK_TAG_SGE_LIST));
    if (l == nullptr) return nullptr;
    NdkSockZeroRecord(l);
    l->Caches = Caches;
    // Stored in 16 bits, so the capacity asked for must fit a USHORT.
    l->Capacity = (USHORT)Capacity;
    l->SgesInline = inline_;
    l->Sges = static_cast<NDK_SGE*>(inline_ ? NdkSockInlineArray(l)
                                            : NdkSockAlloc(Capacity * sizeof(NDK_SGE), NDKSOCK_TAG_SGE_ARRAY));
    // As with mappings, only a list from the pool can lack its array.
    if (l->Sges == nullptr) {
        NdkSockFreePool(l);
        return nullptr;
    }
    return l;
}

void NdkSockFreeSgeList(NdkSockSgeList* List)
{
    // A borrowed list lives in NdkSockSend's frame and its SGEs in a request's block, so neither
    // is freed here. Callers can thus free a chain without knowing how its first list was made.
    if (List == nullptr || List->Borrowed) return;
    if (List->SgesInline) {
        ExFreeToLookasideListEx(&List->Caches->SgeLists, List);
        return;
    }
    NdkSockFreePool(List->Sges);
    NdkSockFreePool(List);
}

void NdkSockFreeSgeListChain(NdkSockSgeList* Chain)
{
    while (Chain != nullptr) {
        NdkSockSgeList* next = Chain->Next;
        NdkSockFreeSgeList(Chain);
        Chain = next;
    }
}

// Walks the mapped pages and packs them into SGEs, joining runs that are adjacent in adapter
// address space. A new SGE starts at a gap or when the current one is full; a new list starts when
// SgeLimit or ByteLimit is reached. A ListLimit of 0 means no limit. On failure no list is left to
// free.
NTSTATUS NdkSockBuildSgeLists(NdkSockCaches* Caches, const NdkSockMapping* Chain, ULONG Token, ULONG ListLimit,
                              ULONG SgeLimit, ULONG ByteLimit, NdkSockSgeList** Lists, NdkSockSgeList* First)
{
    *Lists = nullptr;
    // With no room per list or per SGE every run would start list after list forever.
    if (SgeLimit == 0 || ByteLimit == 0) return STATUS_INSUFFICIENT_RESOURCES;
    NdkSockSgeList* list = First;
    if (list != nullptr) {
        // Only the results of an earlier use are reset. The caller provides Sges, with room for at
        // least SgeLimit entries.
        list->Next = nullptr;
        list->SgeCount = 0;
        list->Bytes = 0;
    } else {
        list = NdkSockAllocSgeList(Caches, SgeLimit);
    }
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *Lists = list;
    ULONG listCount = 1;
    // No SGE is open yet, which makes the first run open one.
    NDK_SGE* sge = nullptr;
    ULONG sgeRoom = 0;
    ULONG listRoom = ByteLimit;
    for (const NdkSockMapping* m = Chain; m != nullptr; m = m->Next) {
        ULONG left = m->Length;
        const ULONG pageCount = m->Pages->AdapterPageCount;
        for (ULONG page = 0; left != 0 && page < pageCount; page++) {
            // Only the first page of a mapping can start in the middle; later pages begin at their
            // first byte.
            const ULONG offset = page == 0 ? m->FirstByteOffset : 0;
            ULONG64 start = m->Pages->AdapterPageAddress[page] + offset;
            // The rest of this page or the rest of the buffer, whichever is shorter.
            ULONG run = NDKSOCK_PAGE_SIZE - offset < left ? NDKSOCK_PAGE_SIZE - offset : left;
            while (run != 0) {
                // Pages at 0x10000 and 0x11000 with offset 0x200 and length 0x1800 give runs of
                // 0xE00 at 0x10200 and 0xA00 at 0x11000. The first ends where the second starts,
                // so they share one SGE of 0x1800 if the limits allow. A second page at 0x20000
                // would need its own.
                BOOLEAN needSge = !(sge != nullptr && sgeRoom != 0 && start == sge->LogicalAddress + sge->Length);
                // A list out of bytes is closed even if the run would extend its last SGE. A list
                // out of SGEs is closed only when the run needs a new one.
                if (listRoom == 0 || (needSge && list->SgeCount == SgeLimit)) {
                    listCount++;
                    if (ListLimit != 0 && listCount > ListLimit) {
                        // Frees the lists built so far, including First, which is skipped if it is
                        // marked borrowed.
                        NdkSockFreeSgeListChain(*Lists);
                        *Lists = nullptr;
                        return STATUS_INSUFFICIENT_RESOURCES;
                    }
                    NdkSockSgeList* next = NdkSockAllocSgeList(Caches, SgeLimit);
                    if (next == nullptr) {
                        NdkSockFreeSgeListChain(*Lists);
                        *Lists = nullptr;
                        return STATUS_INSUFFICIENT_RESOURCES;
                    }
                    list->Next = next;
                    list = next;
                    listRoom = ByteLimit;
                    // An SGE cannot continue into another list, so the run opens a fresh one
                    // there.
                    sge = nullptr;
                    needSge = TRUE;
                }
                if (needSge) {
                    sge = &list->Sges[list->SgeCount++];
                    sge->LogicalAddress = start;
                    sge->Length = 0;
                    sge->MemoryRegionToken = Token;
                    sgeRoom = NDKSOCK_MAX_SGE_BYTES;
                }
                // At this point listRoom, sgeRoom, left and run are above zero, so each turn moves
                // at least one byte and the loop ends. A run that meets a limit is split, and the
                // next turn carries on from the new start.
                const ULONG move = NdkSockMin3(NdkSockMin3(listRoom, sgeRoom, left), run, run);
                sge->Length += move;
                list->Bytes += move;
                listRoom -= move;
                sgeRoom -= move;
                left -= move;
                run -= move;
                start += move;
            }
        }
    }
    return STATUS_SUCCESS;
}

// ---- Fast-register regions ----

NTSTATUS NdkSockAddMrEntry(NdkSocket* Endpoint)
{
    NdkSocket* s = Endpoint;
    auto* e = static_cast<NdkSockMrEntry*>(NdkSockAlloc(sizeof(NdkSockMrEntry), NDKSOCK_TAG_MR_ENTRY));
    if (e == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = NdkSockCreateMr(s->Pd, &e->Mr);
    if (NT_SUCCESS(status)) status = NdkSockInitFastRegisterMr(e->Mr, s->FastRegisterPageCount);
    if (!NT_SUCCESS(status)) {
        // Creation may have succeeded and the initialization failed; then the region exists and
        // has to be closed.
        if (e->Mr != nullptr) NdkSockCloseObject(NdkSockHeader(e->Mr));
        NdkSockFreePool(e);
        return status;
    }
    // Read once and kept with the entry, which reuses the same region for one registration after
    // another.
    e->Token = e->Mr->Dispatch->NdkGetRemoteTokenFromMr(e->Mr);
    InsertTailList(&s->FreeMrEntries, &e->Link);
    s->MrEntryCount++;
    return STATUS_SUCCESS;
}

void NdkSockFreeMrEntry(NdkSocket* Endpoint, NdkSockMrEntry* Entry)
{
    // Null when an invalidate was already submitted: the request then belongs to its holder and is
    // freed by its completion.
    NdkSockFreeRequest(Endpoint, Entry->InvalidateRequest);
    NdkSockUnmapBuffer(Entry->Mapping);
    // Closed without waiting, and the entry is freed right after, so the close must not depend on
    // the entry.
    if (Entry->Mr != nullptr) NdkSockCloseObjectAsync(NdkSockHeader(Entry->Mr));
    NdkSockFreePool(Entry);
}

void NdkSockInternalRequestDone(NTSTATUS Status, PVOID Holder)
{
    // A failure is the send CQ notification's to act on: it disconnects the endpoint.
    UNREFERENCED_PARAMETER(Status);
    auto* h = static_cast<NdkSockRequestHolder*>(Holder);
    // The endpoint is still valid here: for a request counted by the submit,
    // NdkSockCompleteRequest drops the hold only after this routine returns. The holder goes last
    // because it names both the request and the endpoint.
    NdkSockFreeRequest(h->Endpoint, h->Request);
    NdkSockFreeHolder(h);
}

NTSTATUS NdkSockRegisterBuffer(NdkSocket* Endpoint, PMDL Mdl, ULONG Length, ULONG PeerAccess,
                               NdkSockMrEntry** Registration)
{
    NdkSocket* s = Endpoint;
    *Registration = nullptr;
    // Held to the end: a failure starts the disconnect before the entry goes back to the
    // free list, and the consumer, told of the disconnect, may close the endpoint while
    // this call still writes to it. The close waits for this hold.
    if (!ExAcquireRundownProtection(&s->SendRundown)) return STATUS_CONNECTION_DISCONNECTED;
    NdkSockMrEntry* e = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
        // State and free list are checked under one lock, so an entry is not taken once a
        // disconnect is visible.
        if (s->State >= (LONG)NdkSockDisconnecting)
            status = STATUS_CONNECTION_DISCONNECTED;
        else if (IsListEmpty(&s->FreeMrEntries))
            status = STATUS_INSUFFICIENT_RESOURCES;
        else
            e = CONTAINING_RECORD(RemoveHeadList(&s->FreeMrEntries), NdkSockMrEntry, Link);
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    NdkSockRequest* fr = nullptr;
    NdkSockRequestHolder* holder = nullptr;
    if (NT_SUCCESS(status)) status = NdkSockMapBuffer(s->Adapter->NdkAdapter, &s->Caches, Mdl, Length, &e->Mapping);
    // The provider refuses a page list longer than the region's only once the request is
    // posted, long after the caller has advertised the token: the caller hears of it here.
    if (NT_SUCCESS(status) && e->Mapping->Pages->AdapterPageCount > s->FastRegisterPageCount)
        status = STATUS_INVALID_BUFFER_SIZE;
    if (NT_SUCCESS(status)) {
        // Allocated now although it is used at release time, so that withdrawing the peer's access
        // later does not hinge on getting a request.
        e->InvalidateRequest = NdkSockAllocRequest(s);
        fr = NdkSockAllocRequest(s);
        holder = NdkSockAllocHolder(s, NDKSOCK_TAG_REGISTER_HOLDER);
        if (e->InvalidateRequest == nullptr || fr == nullptr || holder == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status)) {
        // Any other failure, an empty free list or an oversized buffer included, ends the
        // connection as well as the call.
        if (status != STATUS_CONNECTION_DISCONNECTED) NdkSockDisconnect(s, FALSE);
        NdkSockFreeRequest(s, fr);
        if (holder != nullptr) NdkSockFreeHolder(holder);
        // The fast-register was never submitted, so there is nothing to invalidate. This also
        // frees the mapping and the invalidate request if they were made.
        if (e != nullptr) NdkSockRecycleMrHeld(s, e, FALSE);
        ExReleaseRundownProtection(&s->SendRundown);
        return status;
    }
    e->InvalidateRequest->Kind = NdkSockRequestInvalidate;
    e->InvalidateRequest->Invalidate.Mr = e->Mr;
    // The low 12 bits carry the buffer's offset in its first page, as the provider reads
    // it; the upper bits do not give away the kernel address.
    const ULONG64 va = (ULONG64)(ULONG_PTR)MmGetMdlVirtualAddress(Mdl);
    // With va 0x12345678 and fr at 0x00ABC9D0, the masked value is 0x00ABC000 and the base becomes
    // 0x129F9678: the offset 0x678 survives.
    const ULONG64 base = va ^ ((ULONG64)(ULONG_PTR)fr & NdkSockBaseMask);
    // Starts with no remote rights; the peer gets just those the caller asked for.
    ULONG access = 0;
    if (PeerAccess & NDKSOCK_PEER_WRITES) access |= NDK_OP_FLAG_ALLOW_REMOTE_WRITE;
    if (PeerAccess & NDKSOCK_PEER_READS) access |= NDK_OP_FLAG_ALLOW_REMOTE_READ;
    holder->Request = fr;
    fr->Kind = NdkSockRequestFastRegister;
    fr->FastRegister.Mr = e->Mr;
    fr->FastRegister.Pages = e->Mapping->Pages->AdapterPageAddress;
    fr->FastRegister.PageCount = e->Mapping->Pages->AdapterPageCount;
    fr->FastRegister.Length = Length;
    fr->FastRegister.BaseAddress = base;
    fr->FastRegister.Access = access;
    fr->Completion = NdkSockInternalRequestDone;
    // Ties the request to its holder, so the completion can free both without touching the entry,
    // which may be in other use by then.
    fr->CompletionContext = holder;
    e->BaseAddress = base;
    e->Length = Length;
    e->RemoteAccess = (UCHAR)access;
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
        // Set together with the insertion, under the lock, because NdkSockRecycleMrHeld relies on
        // it to know whether Link is on a list.
        e->Registered = 1;
        InsertTailList(&s->RegisteredMrEntries, &e->Link);
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    // From here on fr and holder belong to the completion, which may already have freed them.
    NdkSockSubmit(s, fr);
    ExReleaseRundownProtection(&s->SendRundown);
    *Registration = e;
    // Success means the request was handed over, not that the region is registered. A later
    // failure shows up as a disconnect.
    return STATUS_SUCCESS;
}

void NdkSockRecycleMr(NdkSocket* Endpoint, NdkSockMrEntry* Entry, UCHAR Invalidate)
{
    NdkSocket* s = Endpoint;
    NdkSockMrEntry* e = Entry;
    // Held across the invalidate's submit and the bookkeeping after it: the invalidate
    // may complete at once elsewhere and let the close go on. A close already under way
    // takes the entry back with the endpoint.
    if (!ExAcquireRundownProtection(&s->SendRundown)) return;
    NdkSockRecycleMrHeld(s, e, Invalidate);
    ExReleaseRundownProtection(&s->SendRundown);
}

namespace {

void NdkSockRecycleMrHeld(NdkSocket* s, NdkSockMrEntry* e, UCHAR Invalidate)
{
    NdkSockRequest* inv = e->InvalidateRequest;
    if (inv != nullptr && Invalidate) {
        NdkSockRequestHolder* holder = NdkSockAllocHolder(s, NDKSOCK_TAG_INVALIDATE_HOLDER);
        if (holder == nullptr) {
            // The token cannot be withdrawn now: end the peer's access with the
            // connection. The entry stays registered until the endpoint closes.
            NdkSockDisconnect(s, FALSE);
            return;
        }
        holder->Request = inv;
        inv->Invalidate.Mr = e->Mr;
        inv->Completion = NdkSockInternalRequestDone;
        inv->CompletionContext = holder;
        // Cleared before the submit, because the completion frees the request and
        // NdkSockFreeMrEntry would otherwise free it again.
        e->InvalidateRequest = nullptr;
        NdkSockSubmit(s, inv);
    } else if (inv != nullptr) {
        // No invalidate was asked for, so the prepared request goes back unused. The next
        // registration allocates its own.
        NdkSockFreeRequest(s, inv);
        e->InvalidateRequest = nullptr;
    }
    NdkSockUnmapBuffer(e->Mapping);
    e->Mapping = nullptr;
    e->BaseAddress = 0;
    e->Length = 0;
    e->RemoteAccess = 0;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
    // An entry whose registration failed was taken off the free list and never put on another, so
    // there is no link to undo.
    if (e->Registered) RemoveEntryList(&e->Link);
    e->Registered = 0;
    // Entries return at the tail and are taken from the head, so the one just released is reused
    // last.
    InsertTailList(&s->FreeMrEntries, &e->Link);
    KeReleaseInStackQueuedSpinLock(&lh);
}

}  // namespace

void NdkSockReleaseBuffer(NdkSocket* Endpoint, NdkSockMrEntry* Registration, UCHAR Invalidate)
{
    // Tolerates a missing registration, so a caller can release without first checking that it had
    // one.
    if (Endpoint == nullptr || Registration == nullptr) return;
    NdkSockRecycleMr(Endpoint, Registration, Invalidate);
}
