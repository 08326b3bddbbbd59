// NDK protection domains, memory regions and memory windows.
#include <ndkpi.h>

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/trace_log.h"
#include "rdma/device.h"
#include "rdma/ndk_objects.h"
#include "uverbs/dma_map.h"
#include "uverbs/umem.h"

namespace {

constexpr ULONG kPage = 4096;
constexpr ULONG kPageBatch = 1024;
constexpr ULONG kChunkEntries = 101;
constexpr int kEbusy = -16;
constexpr int kDeallocPdTries = 10;

ULONG _Nic(G7NDK_PD_CTX* Pd) { return G7Nic_AdapterNumber(Pd->Adapter->Nic); }

PVOID _Pool(SIZE_T Size, ULONG Tag)
{
    PVOID p = ExAllocatePoolZero(NonPagedPool, Size, Tag);
    if (p != NULL) RtlZeroMemory(p, Size);
    return p;
}

// --- Protection domain.

void _PdFree(G7NDK_PD_CTX* Pd)
{
    G7NDK_ADAPTER* adapter = Pd->Adapter;
    NdisFreeIoWorkItem(Pd->WorkItem);
    G7Ndk_Free(Pd);
    G7Ndk_DropChild(&adapter->Children);
}

void _PdHandleCreate(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* pd = (G7NDK_PD_CTX*)Context;
    NdisFreeIoWorkItem(WorkItem);
    NTSTATUS status = STATUS_SUCCESS;
    ib_pd* ibpd = ib_alloc_pd(&pd->Adapter->Dev->ibdev);
    if (IS_ERR_OR_NULL(ibpd)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_alloc_pd failed", _Nic(pd));
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        pd->Pd = ibpd;
    }
    G7Ndk_CompleteCreate((NDK_OBJECT_HEADER*)&pd->Header, pd->CreateCompletion, pd->CreateContext, status,
                         [](PVOID Record) { _PdFree((G7NDK_PD_CTX*)Record); });
}

NTSTATUS _MrFreeAllocations(G7NDK_MR_CTX* Mr);

// Takes the first entry off one of the PD's retired lists, under the lock their closes
// add to them under; NULL when the list is empty.
PLIST_ENTRY _PdTakeRetired(G7NDK_PD_CTX* Pd, PLIST_ENTRY List)
{
    KIRQL old;
    KeAcquireSpinLock(&Pd->RetiredLock, &old);
    PLIST_ENTRY e = IsListEmpty(List) ? NULL : RemoveHeadList(List);
    KeReleaseSpinLock(&Pd->RetiredLock, old);
    return e;
}

// Puts an entry the device still holds back at the end of its retired list, for the next try.
void _PdPutBackRetired(G7NDK_PD_CTX* Pd, PLIST_ENTRY List, PLIST_ENTRY Entry)
{
    KIRQL old;
    KeAcquireSpinLock(&Pd->RetiredLock, &old);
    InsertTailList(List, Entry);
    KeReleaseSpinLock(&Pd->RetiredLock, old);
}

// Deregisters the regions closed while the device held them; each one the device lets
// go now is released and freed. Returns whether none is left.
bool _PdReleaseRetiredMrs(G7NDK_PD_CTX* Pd)
{
    for (;;) {
        PLIST_ENTRY e = _PdTakeRetired(Pd, &Pd->RetiredMrs);
        if (e == NULL) return true;
        G7NDK_MR_CTX* mr = CONTAINING_RECORD(e, G7NDK_MR_CTX, RetiredLink);
        if (_MrFreeAllocations(mr) != STATUS_SUCCESS) {
            _PdPutBackRetired(Pd, &Pd->RetiredMrs, &mr->RetiredLink);
            return false;
        }
        G7Ndk_Free(mr);
    }
}

// Deallocates again the windows closed with their deallocation unanswered; each one the
// adapter answers for now is freed. The first still unanswered ends the round: the
// adapter that did not answer it will not answer the next one sooner.
void _PdReleaseRetiredMws(G7NDK_PD_CTX* Pd)
{
    for (;;) {
        PLIST_ENTRY e = _PdTakeRetired(Pd, &Pd->RetiredMws);
        if (e == NULL) return;
        G7NDK_MW_CTX* mw = CONTAINING_RECORD(e, G7NDK_MW_CTX, RetiredLink);
        if (ib_dealloc_mw(mw->Mw) != 0) {
            _PdPutBackRetired(Pd, &Pd->RetiredMws, &mw->RetiredLink);
            return;
        }
        G7Ndk_Free(mw);
    }
}

// Gives the device the windows it still keeps once the PD's close stopped waiting: it
// frees them, with the PD's id their entries name, at its end. Returns whether any was.
bool _PdAbandonRetiredMws(G7NDK_PD_CTX* Pd)
{
    bool any = false;
    while (!IsListEmpty(&Pd->RetiredMws)) {
        auto* mw = CONTAINING_RECORD(RemoveHeadList(&Pd->RetiredMws), G7NDK_MW_CTX, RetiredLink);
        ib_abandon_mw(mw->Mw);
        G7Ndk_Free(mw);
        any = true;
    }
    return any;
}

// Gives the device the regions it still holds once the PD's close stopped waiting: the
// device asked to deregister them (their use count is down) and kept them when the
// adapter did not answer. The pages and page lists are released as a context's end
// releases them: the consumer is done with them. Returns whether any was given up.
bool _PdAbandonRetiredMrs(G7NDK_PD_CTX* Pd)
{
    bool any = false;
    PLIST_ENTRY e = Pd->RetiredMrs.Flink;
    while (e != &Pd->RetiredMrs) {
        G7NDK_MR_CTX* mr = CONTAINING_RECORD(e, G7NDK_MR_CTX, RetiredLink);
        e = e->Flink;
        // One still in use was never handed to the device: it is not the device's to free.
        if (mr->Mr != NULL && InterlockedCompareExchange(&mr->Mr->usecnt, 0, 0) != 0) continue;
        RemoveEntryList(&mr->RetiredLink);
        if (mr->Mr != NULL) ib_abandon_mr(mr->Mr);
        mr->Mr = NULL;
        if (mr->PageList != NULL) ib_free_fast_reg_page_list(mr->PageList);
        mr->PageList = NULL;
        if (mr->Umem != NULL) G7Ndk_UmemRelease(mr->Umem);
        mr->Umem = NULL;
        G7Ndk_Free(mr);
        any = true;
    }
    return any;
}

void _PdHandleClose(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* pd = (G7NDK_PD_CTX*)Context;
    G7Ndk_WaitForChildren(&pd->Children);
    for (int tries = 0;; tries++) {
        // The privileged region is retried with the closed ones: the device keeps it when
        // the adapter does not answer, and it holds the PD as they do.
        if (pd->DmaMr != NULL) {
            if (ib_dereg_mr(pd->DmaMr) == 0)
                pd->DmaMr = NULL;
            else
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_dereg_mr failed for dma mr", _Nic(pd));
        }
        // A round whose region went unanswered spends no further wait on the windows.
        if (_PdReleaseRetiredMrs(pd)) _PdReleaseRetiredMws(pd);
        const int r = ib_dealloc_pd(pd->Pd);
        if (r != kEbusy) break;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_dealloc_pd returned busy usecnt=%d", _Nic(pd),
                 (int)pd->Pd->usecnt);
        if (tries == kDeallocPdTries) break;
        NdisMSleep(5000);
    }
    // A region or window the device still will not take back is the device's from now on:
    // it keeps it on its own list, with the PD's id, and frees both at its end. Let it go here so
    // that the PD goes too; kept as it was, neither record would ever be freed.
    bool abandoned = _PdAbandonRetiredMrs(pd);
    if (_PdAbandonRetiredMws(pd)) abandoned = true;
    if (pd->DmaMr != NULL) {
        ib_abandon_mr(pd->DmaMr);
        pd->DmaMr = NULL;
        abandoned = true;
    }
    if (abandoned) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  PD closed with registrations the device still holds",
                 _Nic(pd));
        if (ib_dealloc_pd(pd->Pd) != 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_dealloc_pd still busy usecnt=%d", _Nic(pd),
                     (int)pd->Pd->usecnt);
    }
    pd->CloseCompletion(pd->CloseContext);
    _PdFree(pd);
}

// --- Registration records.

void _SegmentUnmap(NdkIobuf* Iobuf, NdkIobufSegment* Seg)
{
    if (Seg->SgList == NULL) return;
    qviwarp_sge sge;
    RtlZeroMemory(&sge, sizeof(sge));
    sge.mdl = Seg->Mdl;
    sge.sg_list = Seg->SgList;
    (void)qviwarp_unmap_sg(Iobuf->Dma, &sge, 1, 0);
    Seg->SgList = NULL;
}

// A spanning MDL from IoAllocateMdl carries the chain's "locked" flag for the DMA
// adapter, but the lock is the consumer's (its MDLs keep it): freed with the flag, the
// MDL would look still locked and the verifier would stop the machine.
void _FreeSpanningMdl(PMDL Whole)
{
    Whole->MdlFlags &= ~MDL_PAGES_LOCKED;
    IoFreeMdl(Whole);
}

// Unmaps every segment and frees what came from the pool (not what lies in Block).
void _IobufFree(NdkIobuf* Iobuf, NdkIobufBlock* Block)
{
    while (!IsListEmpty(&Iobuf->Segments)) {
        PLIST_ENTRY e = RemoveHeadList(&Iobuf->Segments);
        NdkIobufSegment* seg = CONTAINING_RECORD(e, NdkIobufSegment, Link);
        _SegmentUnmap(Iobuf, seg);
        if ((seg->Flag & G7NDK_SEGMENT_OWN_MDL) != 0) _FreeSpanningMdl(seg->Mdl);
        if (Block == NULL || seg != &Block->Segment) ExFreePoolWithTag(seg, G7NDK_TAG_SEGMENT);
    }
    if (Block == NULL || Iobuf != &Block->Iobuf) ExFreePoolWithTag(Iobuf, G7NDK_TAG_IOBUF);
}

// Maps the segment's MDL for the adapter. The list is built in Room when it fits there,
// so a mapping per I/O takes nothing from the pool; a larger one comes from the DMA
// adapter's own allocation. Either way PutScatterGatherList ends it (_SegmentUnmap),
// leaving Room to its owner.
bool _SegmentMap(vbd_dma_adapter_handle* Dma, NdkIobufSegment* Seg, PVOID Room, ULONG RoomSize)
{
    qviwarp_sge sge;
    RtlZeroMemory(&sge, sizeof(sge));
    sge.mdl = Seg->Mdl;
    sge.length = (ULONG)Seg->Length;
    if (Room != NULL && Dma != NULL && Dma->DmaAdapter != NULL) {
        PDMA_ADAPTER dma = Dma->DmaAdapter;
        KIRQL irql = KeGetCurrentIrql();
        const BOOLEAN raised = irql < DISPATCH_LEVEL;
        if (raised) KeRaiseIrql(DISPATCH_LEVEL, &irql);
        const NTSTATUS status = dma->DmaOperations->BuildScatterGatherList(
            dma, Dma->PhysicalDeviceObject, sge.mdl, MmGetMdlVirtualAddress(sge.mdl), sge.length, AdapterListControl,
            &sge, TRUE, Room, RoomSize);
        if (raised) KeLowerIrql(irql);
        if (NT_SUCCESS(status) && sge.sg_list != NULL) {
            Seg->SgList = sge.sg_list;
            return true;
        }
        if (status != STATUS_BUFFER_TOO_SMALL) return false;
    }
    if (qviwarp_map_sg(Dma, &sge, 1, 0) != 1) return false;
    Seg->SgList = sge.sg_list;
    return true;
}

// Whether the chain's MDLs continue each other's virtual range from Address for at
// least Size bytes.
bool _ChainIsContiguous(PMDL Mdl, ULONG64 Address, ULONG64 Size)
{
    ULONG64 next = Address;
    for (PMDL m = Mdl; m != NULL; m = m->Next) {
        if ((ULONG64)MmGetMdlVirtualAddress(m) != next) return false;
        next += m->ByteCount;
        if (next - Address >= Size) return true;
    }
    return false;
}

// One MDL over the whole range of a contiguous chain, its page list taken from the
// chain's: a page two MDLs share (one ends and the next begins inside it) becomes one
// page of one mapping, through which the adapter reaches the bytes of both. NULL when
// the chain is not contiguous or the MDL cannot be made. The MDL is laid out in Block's
// room when its pages fit (*Own false), else it comes from IoAllocateMdl (*Own true).
PMDL _WholeRangeMdl(PMDL Mdl, ULONG64 Address, ULONG64 Size, NdkIobufBlock* Block, bool* Own)
{
    *Own = false;
    if (Mdl->Next == NULL || Size > 0xFFFFFFFF || !_ChainIsContiguous(Mdl, Address, Size)) return NULL;
    PMDL whole;
    if (Block != NULL && MmSizeOfMdl((PVOID)(ULONG_PTR)Address, (SIZE_T)Size) <= sizeof(Block->SpanningMdl)) {
        whole = &Block->SpanningMdl.Mdl;
        MmInitializeMdl(whole, (PVOID)(ULONG_PTR)Address, (SIZE_T)Size);
    } else {
        whole = IoAllocateMdl((PVOID)(ULONG_PTR)Address, (ULONG)Size, FALSE, FALSE, NULL);
        if (whole == NULL) return NULL;
        *Own = true;
    }
    PPFN_NUMBER out = MmGetMdlPfnArray(whole);
    const ULONG64 first_page = Address & ~(ULONG64)(kPage - 1);
    const ULONG pages = (ULONG)(((Address & (kPage - 1)) + Size + kPage - 1) / kPage);
    PMDL m = Mdl;
    for (ULONG p = 0; p < pages; p++) {
        const ULONG64 page_va = first_page + (ULONG64)p * kPage;
        // The MDL that holds the page's first byte of the range.
        const ULONG64 at = page_va > Address ? page_va : Address;
        while ((ULONG64)MmGetMdlVirtualAddress(m) + m->ByteCount <= at) m = m->Next;
        const ULONG64 m_first_page = (ULONG64)MmGetMdlVirtualAddress(m) & ~(ULONG64)(kPage - 1);
        out[p] = MmGetMdlPfnArray(m)[(page_va - m_first_page) / kPage];
    }
    whole->MdlFlags |= Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL);
    return whole;
}

// One segment per MDL of the chain up to the length: each MDL's pages are its own, so a
// chain is never read past one MDL's pages. A chain that covers one contiguous range is
// one segment over an MDL of the whole range instead, so that a page two MDLs share is
// reachable for both. Each segment is mapped for the adapter through the DMA adapter:
// the adapter reaches host memory only through bus addresses the DMA adapter handed out.
// With a Block, the iobuf and its first segment are the block's own.
NdkIobuf* _IobufRegister(vbd_dma_adapter_handle* Dma, ULONG64 Address, ULONG64 Size, PMDL Mdl, NdkIobufBlock* Block)
{
    bool own_whole = false;
    PMDL whole = _WholeRangeMdl(Mdl, Address, Size, Block, &own_whole);
    NdkIobuf* iobuf;
    if (Block != NULL) {
        iobuf = &Block->Iobuf;
        RtlZeroMemory(iobuf, sizeof(*iobuf));
    } else {
        iobuf = (NdkIobuf*)_Pool(sizeof(NdkIobuf), G7NDK_TAG_IOBUF);
    }
    if (iobuf == NULL) {
        if (own_whole) _FreeSpanningMdl(whole);
        return NULL;
    }
    iobuf->Dma = Dma;
    iobuf->Va = Address;
    iobuf->Size = Size;
    InitializeListHead(&iobuf->Segments);
    iobuf->PageCount = (ULONG)(((Address & (kPage - 1)) + Size + kPage - 1) / kPage);
    ULONG64 left = Size;
    for (PMDL m = whole != NULL ? whole : Mdl; m != NULL && left != 0; m = m == whole ? NULL : m->Next) {
        NdkIobufSegment* seg;
        if (Block != NULL && iobuf->SegmentCount == 0) {
            seg = &Block->Segment;
            RtlZeroMemory(seg, sizeof(*seg));
        } else {
            seg = (NdkIobufSegment*)_Pool(sizeof(NdkIobufSegment), G7NDK_TAG_SEGMENT);
        }
        if (seg == NULL) {
            if (m == whole && own_whole) _FreeSpanningMdl(whole);
            _IobufFree(iobuf, Block);
            return NULL;
        }
        seg->Mdl = m;
        if (m == whole && own_whole) seg->Flag = G7NDK_SEGMENT_OWN_MDL;
        seg->Va = (ULONG64)MmGetMdlVirtualAddress(m);
        seg->Kva = (PVOID)seg->Va;
        seg->Length = m->ByteCount < left ? m->ByteCount : left;
        seg->PageCount = (ULONG)(((seg->Va & (kPage - 1)) + seg->Length + kPage - 1) / kPage);
        left -= seg->Length;
        InsertTailList(&iobuf->Segments, &seg->Link);
        iobuf->SegmentCount++;
        const bool in_block = Block != NULL && seg == &Block->Segment;
        if (seg->Length == 0 ||
            !_SegmentMap(Dma, seg, in_block ? Block->ListRoom : NULL, in_block ? Block->ListRoomSize : 0)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " DMA mapping of a segment of 0x%llx bytes failed",
                     seg->Length);
            _IobufFree(iobuf, Block);
            return NULL;
        }
    }
    return iobuf;
}

// The bus address of the page that holds byte `Offset` of the segment (its first byte
// at offset 0), from the segment's mapping.
ULONG64 _SegmentPageBus(const NdkIobufSegment* Seg, ULONG64 Offset)
{
    const PSCATTER_GATHER_LIST list = Seg->SgList;
    ULONG64 start = 0;
    for (ULONG i = 0; i < list->NumberOfElements; i++) {
        const SCATTER_GATHER_ELEMENT& e = list->Elements[i];
        if (Offset < start + e.Length) return ((ULONG64)e.Address.QuadPart + (Offset - start)) & ~(ULONG64)(kPage - 1);
        start += e.Length;
    }
    return 0;
}

// Walks the pages of the buffer in order: a page two MDLs share (one ends and the next
// begins inside it) is named once.
struct PageWalk {
    NdkIobuf* iobuf;
    PLIST_ENTRY seg;
    ULONG page;
    ULONG64 last_page_va;
    bool any;
};

ULONG _NextPages(PageWalk* W, ULONG Count, ULONG64* Out)
{
    ULONG n = 0;
    while (n < Count && W->seg != &W->iobuf->Segments) {
        NdkIobufSegment* seg = CONTAINING_RECORD(W->seg, NdkIobufSegment, Link);
        if (W->page >= seg->PageCount) {
            W->seg = W->seg->Flink;
            W->page = 0;
            continue;
        }
        const ULONG64 page_va = (seg->Va & ~(ULONG64)(kPage - 1)) + (ULONG64)W->page * kPage;
        const ULONG i = W->page++;
        if (W->any && page_va <= W->last_page_va) continue;
        W->any = true;
        W->last_page_va = page_va;
        // The page's first byte of this segment: the segment may start inside it.
        const ULONG64 first = i == 0 ? 0 : (ULONG64)i * kPage - (seg->Va & (kPage - 1));
        Out[n++] = _SegmentPageBus(seg, first);
    }
    return n;
}

}  // namespace

NdkIobuf* G7Ndk_IobufMap(vbd_dma_adapter_handle* Dma, ULONG64 Address, ULONG64 Size, PMDL Mdl, NdkIobufBlock* Block)
{
    return _IobufRegister(Dma, Address, Size, Mdl, Block);
}

void G7Ndk_IobufUnmap(NdkIobuf* Iobuf, NdkIobufBlock* Block) { _IobufFree(Iobuf, Block); }

ULONG G7Ndk_IobufPages(NdkIobuf* Iobuf, ULONG64* Out, ULONG Count)
{
    PageWalk walk{Iobuf, Iobuf->Segments.Flink, 0, 0, false};
    return _NextPages(&walk, Count, Out);
}

void G7Ndk_UmemRelease(NdkUmem* Umem)
{
    while (!IsListEmpty(&Umem->chunk_list)) {
        PLIST_ENTRY e = RemoveHeadList(&Umem->chunk_list);
        ExFreePoolWithTag(CONTAINING_RECORD(e, ib_umem_chunk, list), G7NDK_TAG_CHUNK);
    }
    if (Umem->iobuf != NULL) _IobufFree((NdkIobuf*)Umem->iobuf, NULL);
    ExFreePoolWithTag(Umem, G7NDK_TAG_UMEM);
}

int G7Ndk_UmemGet(NicCtx* Nic, PMDL Mdl, ULONG Length, ULONG Access, NdkUmem** Out)
{
    *Out = NULL;
    auto* pages = (ULONG64*)_Pool(kPageBatch * sizeof(ULONG64), G7NDK_TAG_PAGES);
    auto* umem = (NdkUmem*)_Pool(sizeof(NdkUmem), G7NDK_TAG_UMEM);
    if (pages == NULL || umem == NULL) {
        if (pages != NULL) ExFreePoolWithTag(pages, G7NDK_TAG_PAGES);
        if (umem != NULL) ExFreePoolWithTag(umem, G7NDK_TAG_UMEM);
        return -12;
    }
    InitializeListHead(&umem->chunk_list);
    umem->address = (ULONG64)MmGetMdlVirtualAddress(Mdl);
    umem->virt_base = umem->address;
    umem->length = Length;
    umem->offset = (ULONG)(umem->address & (kPage - 1));
    umem->page_size = kPage;
    umem->writable = (Access & (IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE)) != 0 ? 1 : 0;
    NdkIobuf* iobuf = _IobufRegister(Nic->DmaAdapterHandle, umem->address, Length, Mdl, NULL);
    umem->iobuf = (qviwarp_iobuf*)iobuf;
    int rc = iobuf == NULL ? -12 : 0;
    ULONG taken = 0;
    if (rc == 0) {
        PageWalk walk{iobuf, iobuf->Segments.Flink, 0, 0, false};
        for (;;) {
            const ULONG n = _NextPages(&walk, kPageBatch, pages);
            if (n == 0) break;
            for (ULONG done = 0; rc == 0 && done < n;) {
                auto* chunk = (ib_umem_chunk*)_Pool(sizeof(ib_umem_chunk), G7NDK_TAG_CHUNK);
                if (chunk == NULL) {
                    rc = -12;
                    break;
                }
                const ULONG k = n - done < kChunkEntries ? n - done : kChunkEntries;
                for (ULONG j = 0; j < k; j++) {
                    chunk->page_list[j].page_addr = pages[done + j];
                    chunk->page_list[j].length = kPage;
                    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, " idx:(%d/%d/%d)  page_phys_addr: 0x%llx len: %u",
                             (int)(taken + done + j), (int)j, (int)k, pages[done + j], kPage);
                }
                chunk->nents = k;
                chunk->nmap = k;
                InsertTailList(&umem->chunk_list, &chunk->list);
                done += k;
            }
            taken += n;
            if (rc != 0) break;
        }
        if (rc == 0 && taken != iobuf->PageCount) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Number of pages in PBL is not expected %d != %d", (int)taken,
                     (int)iobuf->PageCount);
            rc = -12;
        }
    }
    ExFreePoolWithTag(pages, G7NDK_TAG_PAGES);
    if (rc != 0) {
        G7Ndk_UmemRelease(umem);
        return rc;
    }
    *Out = umem;
    return 0;
}

ULONG G7Ndk_MrAccess(ULONG NdkFlags)
{
    // Local write grants local write only: remote write needs the remote-write flag.
    ULONG access = 0;
    if ((NdkFlags & NDK_MR_FLAG_ALLOW_LOCAL_WRITE) != 0) access |= IB_ACCESS_LOCAL_WRITE;
    if ((NdkFlags & NDK_MR_FLAG_ALLOW_REMOTE_WRITE) != 0) access |= IB_ACCESS_REMOTE_WRITE;
    if ((NdkFlags & NDK_MR_FLAG_ALLOW_REMOTE_READ) != 0) access |= IB_ACCESS_REMOTE_READ;
    return access;
}

// --- PD operations.

NTSTATUS NdkCreatePd(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_PD** Pd)
{
    auto* a = (G7NDK_ADAPTER*)Adapter;
    auto* pd = (G7NDK_PD_CTX*)G7Ndk_Alloc(a->Nic, sizeof(G7NDK_PD_CTX), G7NDK_TAG_PD);
    if (pd == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NDIS_HANDLE create = NULL;
    if (G7Ndk_AllocWorkItems(a->Nic, &pd->WorkItem, &create) != STATUS_SUCCESS) {
        G7Ndk_Free(pd);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&pd->Header, NdkProtectionDomain, &G7NdkPdDispatch);
    pd->Adapter = a;
    pd->CreateCompletion = Completion;
    pd->CreateContext = RequestContext;
    G7Ndk_InitChildren(&pd->Children);
    InitializeListHead(&pd->RetiredMrs);
    InitializeListHead(&pd->RetiredMws);
    KeInitializeSpinLock(&pd->RetiredLock);
    G7Ndk_AddChild(&a->Children);
    *Pd = &pd->Header;
    NdisQueueIoWorkItem(create, _PdHandleCreate, pd);
    return STATUS_PENDING;
}

NTSTATUS NdkClosePd(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    auto* pd = (G7NDK_PD_CTX*)Object;
    pd->CloseCompletion = Completion;
    pd->CloseContext = Context;
    NdisQueueIoWorkItem(pd->WorkItem, _PdHandleClose, pd);
    return STATUS_PENDING;
}

namespace {

// Gives back the privileged region a racing first call made in vain. When the adapter
// does not answer its deregistration the entry may stay valid, and the device keeps the
// region with a hold on the PD: it then waits with the PD's closed regions, whose
// release at the PD's close tries it again and hands it to the device if still held.
void _PdDropLostDmaMr(G7NDK_PD_CTX* Pd, ib_mr* Mr)
{
    if (ib_dereg_mr(Mr) == 0) return;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_dereg_mr failed for a second dma mr", _Nic(Pd));
    auto* held = (G7NDK_MR_CTX*)G7Ndk_Alloc(Pd->Adapter->Nic, sizeof(G7NDK_MR_CTX), G7NDK_TAG_MR);
    if (held == NULL) {
        // No record to wait in: the device has it from now on, and frees it at its end.
        ib_abandon_mr(Mr);
        return;
    }
    held->Pd = Pd;
    // No pages or page list of its own: released as a fast-register region is, by its
    // registration alone.
    held->FastRegister = TRUE;
    held->Mr = Mr;
    _PdPutBackRetired(Pd, &Pd->RetiredMrs, &held->RetiredLink);
}

}  // namespace

NTSTATUS NdkGetPrivilegedMemoryRegionToken(NDK_PD* Pd, ULONG* Token)
{
    auto* pd = (G7NDK_PD_CTX*)Pd;
    if (pd->DmaMr == NULL) {
        ib_mr* mr = ib_get_dma_mr(pd->Pd, IB_ACCESS_LOCAL_WRITE);
        if (IS_ERR_OR_NULL(mr)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_get_dma_mr failed %d", _Nic(pd),
                     (int)PTR_ERR(mr));
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Two first calls racing: the loser gives its region back.
        if (InterlockedCompareExchangePointer((PVOID volatile*)&pd->DmaMr, mr, NULL) != NULL) _PdDropLostDmaMr(pd, mr);
    }
    *Token = pd->DmaMr->lkey;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "[nic%u]  lkey=0x%x", _Nic(pd), *Token);
    return STATUS_SUCCESS;
}

// --- MR operations.

namespace {

ULONG _MrNic(G7NDK_MR_CTX* Mr) { return _Nic(Mr->Pd); }

// Releases what the MR holds. A registration the device refuses to take back stays (the
// adapter could still reach its pages): STATUS_UNSUCCESSFUL then.
NTSTATUS _MrFreeAllocations(G7NDK_MR_CTX* Mr)
{
    if (Mr->FastRegister) {
        if (Mr->Mr != NULL) {
            if (ib_dereg_mr(Mr->Mr) != 0) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " ib_dereg_mr failed for fastreg mr");
                return STATUS_UNSUCCESSFUL;
            }
            Mr->Mr = NULL;
        }
        if (Mr->PageList != NULL) ib_free_fast_reg_page_list(Mr->PageList);
        Mr->PageList = NULL;
        return STATUS_SUCCESS;
    }
    if (Mr->Mr != NULL) {
        if (ib_dereg_mr(Mr->Mr) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " ib_dereg_mr failed for regular mr");
            return STATUS_UNSUCCESSFUL;
        }
        Mr->Mr = NULL;
        G7Ndk_UmemRelease(Mr->Umem);
        Mr->Umem = NULL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS _MrRegister(G7NDK_MR_CTX* Mr)
{
    G7NDK_PD_CTX* pd = Mr->Pd;
    NdkUmem* umem = NULL;
    if (G7Ndk_UmemGet(pd->Adapter->Nic, Mr->Mdl, Mr->Length, Mr->Access, &umem) != 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    ib_device* dev = pd->Pd->device;
    ib_mr* mr = dev->reg_user_mr(pd->Pd, umem, (int)Mr->Access, NULL);
    if (IS_ERR_OR_NULL(mr)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  xriw_reg_user_mr failed ret = %d", _MrNic(Mr),
                 (int)PTR_ERR(mr));
        G7Ndk_UmemRelease(umem);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mr->device = dev;
    mr->pd = pd->Pd;
    mr->uobject = NULL;
    InterlockedExchange(&mr->usecnt, 0);
    InterlockedIncrement(&pd->Pd->usecnt);
    Mr->Umem = umem;
    Mr->Mr = mr;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_MR, "[nic%u]  MR registered va=0x%llx lkey=0x%x rkey=0x%x",
             _MrNic(Mr), umem->address, mr->lkey, mr->rkey);
    return STATUS_SUCCESS;
}

NTSTATUS _MrFastRegister(G7NDK_MR_CTX* Mr)
{
    G7NDK_PD_CTX* pd = Mr->Pd;
    ib_fast_reg_page_list* list = ib_alloc_fast_reg_page_list(pd->Pd->device, (int)Mr->FastRegisterPages);
    if (IS_ERR_OR_NULL(list)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " ib_alloc_fast_reg_page_list failed %d", (int)PTR_ERR(list));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ib_mr* mr = ib_alloc_fast_reg_mr(pd->Pd, (int)list->max_page_list_len);
    if (IS_ERR_OR_NULL(mr)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  ib_alloc_fast_reg_mr failed ret %d", _MrNic(Mr),
                 (int)PTR_ERR(mr));
        ib_free_fast_reg_page_list(list);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Mr->PageList = list;
    Mr->Mr = mr;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_MR, "[nic%u]  FAST_MR registered lkey=0x%x rkey=0x%x", _MrNic(Mr),
             mr->lkey, mr->rkey);
    return STATUS_SUCCESS;
}

void _MrHandleRegister(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* mr = (G7NDK_MR_CTX*)Context;
    NdisFreeIoWorkItem(WorkItem);
    const NTSTATUS status = mr->FastRegister ? _MrFastRegister(mr) : _MrRegister(mr);
    mr->RequestCompletion(mr->RequestContext, status);
}

void _MrHandleDeregister(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* mr = (G7NDK_MR_CTX*)Context;
    NdisFreeIoWorkItem(WorkItem);
    mr->RequestCompletion(mr->RequestContext, _MrFreeAllocations(mr));
}

void _MrHandleClose(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* mr = (G7NDK_MR_CTX*)Context;
    G7NDK_PD_CTX* pd = mr->Pd;
    const bool held = _MrFreeAllocations(mr) != STATUS_SUCCESS;
    mr->CloseCompletion(mr->CloseContext);
    NdisFreeIoWorkItem(mr->WorkItem);
    mr->WorkItem = NULL;
    if (held) {
        // The consumer is done with the region, but the device still uses its
        // registration: its pages stay pinned and its page list stays, and the PD's close
        // deregisters it once the PD's other objects are gone.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  MR closed with its registration still held",
                 _MrNic(mr));
        KIRQL old;
        KeAcquireSpinLock(&pd->RetiredLock, &old);
        InsertTailList(&pd->RetiredMrs, &mr->RetiredLink);
        KeReleaseSpinLock(&pd->RetiredLock, old);
    } else {
        G7Ndk_Free(mr);
    }
    G7Ndk_DropChild(&pd->Children);
}

NTSTATUS _QueueMrWork(G7NDK_MR_CTX* Mr, NDIS_IO_WORKITEM_ROUTINE Routine)
{
    NDIS_HANDLE item = NdisAllocateIoWorkItem(Mr->Pd->Adapter->Nic->AdapterHandle);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NdisQueueIoWorkItem(item, Routine, Mr);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS NdkCreateMr(NDK_PD* Pd, BOOLEAN FastRegister, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                     NDK_MR** Mr)
{
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    auto* pd = (G7NDK_PD_CTX*)Pd;
    NicCtx* nic = pd->Adapter->Nic;
    auto* mr = (G7NDK_MR_CTX*)G7Ndk_Alloc(nic, sizeof(G7NDK_MR_CTX), G7NDK_TAG_MR);
    if (mr == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    mr->WorkItem = NdisAllocateIoWorkItem(nic->AdapterHandle);
    if (mr->WorkItem == NULL) {
        G7Ndk_Free(mr);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&mr->Header, NdkMemoryRegion, &G7NdkMrDispatch);
    mr->Pd = pd;
    mr->FastRegister = FastRegister;
    G7Ndk_AddChild(&pd->Children);
    *Mr = &mr->Header;
    return STATUS_SUCCESS;
}

NTSTATUS NdkRegisterMr(NDK_MR* Mr, MDL* Mdl, SIZE_T Length, ULONG Flags, NDK_FN_REQUEST_COMPLETION* Completion,
                       PVOID RequestContext)
{
    auto* mr = (G7NDK_MR_CTX*)Mr;
    // The registration keeps its length in 32 bits: a longer one would register less
    // than the consumer believes.
    if (Length > 0xFFFFFFFF) return STATUS_INVALID_PARAMETER;
    const NTSTATUS checked = G7Ndk_CheckMdlChain(Mdl, Length);
    if (checked != STATUS_SUCCESS) return checked;
    mr->Mdl = Mdl;
    mr->Length = (ULONG)Length;
    mr->Access = G7Ndk_MrAccess(Flags);
    mr->RequestCompletion = Completion;
    mr->RequestContext = RequestContext;
    return _QueueMrWork(mr, _MrHandleRegister);
}

NTSTATUS NdkDeregisterMr(NDK_MR* Mr, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    auto* mr = (G7NDK_MR_CTX*)Mr;
    mr->RequestCompletion = Completion;
    mr->RequestContext = RequestContext;
    return _QueueMrWork(mr, _MrHandleDeregister);
}

NTSTATUS NdkInitializeFastRegisterMr(NDK_MR* Mr, ULONG AdapterPageCount, BOOLEAN RemoteAccess,
                                     NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    auto* mr = (G7NDK_MR_CTX*)Mr;
    mr->FastRegisterPages = AdapterPageCount;
    mr->RemoteAccess = RemoteAccess;
    mr->RequestCompletion = Completion;
    mr->RequestContext = RequestContext;
    return _QueueMrWork(mr, _MrHandleRegister);
}

ULONG NdkGetRemoteTokenFromMr(NDK_MR* Mr)
{
    auto* mr = (G7NDK_MR_CTX*)Mr;
    return mr->Mr != NULL ? mr->Mr->rkey : 0;
}

ULONG NdkGetLocalTokenFromMr(NDK_MR* Mr)
{
    auto* mr = (G7NDK_MR_CTX*)Mr;
    return mr->Mr != NULL ? mr->Mr->lkey : 0;
}

NTSTATUS NdkCloseMr(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    auto* mr = (G7NDK_MR_CTX*)Object;
    mr->CloseCompletion = Completion;
    mr->CloseContext = Context;
    NdisQueueIoWorkItem(mr->WorkItem, _MrHandleClose, mr);
    return STATUS_PENDING;
}

// --- MW operations.

NTSTATUS NdkCreateMw(NDK_PD* Pd, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_MW** Mw)
{
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    auto* pd = (G7NDK_PD_CTX*)Pd;
    auto* mw = (G7NDK_MW_CTX*)G7Ndk_Alloc(pd->Adapter->Nic, sizeof(G7NDK_MW_CTX), G7NDK_TAG_MW);
    if (mw == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&mw->Header, NdkMemoryWindow, &G7NdkMwDispatch);
    mw->Pd = pd;
    ib_mw* ibmw = ib_alloc_mw(pd->Pd);
    if (IS_ERR_OR_NULL(ibmw)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, " ib_alloc_mw failed %d", (int)PTR_ERR(ibmw));
        G7Ndk_Free(mw);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    mw->Mw = ibmw;
    G7Ndk_AddChild(&pd->Children);
    *Mw = &mw->Header;
    return STATUS_SUCCESS;
}

NTSTATUS NdkCloseMw(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(Context);
    auto* mw = (G7NDK_MW_CTX*)Object;
    G7NDK_PD_CTX* pd = mw->Pd;
    if (mw->Mw != NULL && ib_dealloc_mw(mw->Mw) != 0) {
        // The adapter did not answer: the window's entry may still be valid, naming the
        // PD, and the device keeps the window. The consumer is done with it; the PD's close
        // tries it again and, failing that, hands it over to the device.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "[nic%u]  MW closed with its deallocation unanswered",
                 _Nic(pd));
        KIRQL old;
        KeAcquireSpinLock(&pd->RetiredLock, &old);
        InsertTailList(&pd->RetiredMws, &mw->RetiredLink);
        KeReleaseSpinLock(&pd->RetiredLock, old);
    } else {
        G7Ndk_Free(mw);
    }
    G7Ndk_DropChild(&pd->Children);
    return STATUS_SUCCESS;
}

ULONG NdkGetRemoteTokenFromMw(NDK_MW* Mw) { return ((G7NDK_MW_CTX*)Mw)->Mw->rkey; }
