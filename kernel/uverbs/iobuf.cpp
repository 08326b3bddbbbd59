// Pinning of buffers for memory registration.
#include "nic/trace_log.h"

#include "uverbs/iobuf.h"

#include "nic/adapter.h"
#include "rdma/mem.h"

namespace {

// Turns a virtual address range into segments that are locked in memory, mapped into system space
// and mapped for DMA, then hands out the bus address of each 4 KB page. qviwarp_iobuf_register
// cuts the range and calls register_segment for each piece, which undoes its own steps when one
// fails. A caller then sets a cursor with qviwarp_iobuf_iter_init and calls
// qviwarp_iobuf_get_pages until it writes fewer addresses than asked. No lock guards the segment
// list here, so a walk and the deregistration of one buffer must not overlap.
constexpr ULONG kIobufTag = RDMA_TAG("im01");
constexpr ULONG kSegTag = RDMA_TAG("im03");
constexpr int kDmaBidirectional = 0;
constexpr ULONG64 kPage = 4096;

// Rounds the end of the range up to a page boundary and returns the length that reaches it.
// Address 0x1800 with length 0x1000 ends at 0x2800, which rounds up to 0x3000, so the result is
// 0x1800.
ULONG64 _EndOnPage(ULONG64 address, ULONG64 length) { return ((address + length + kPage - 1) & ~(kPage - 1)) - address; }

// Holds a user range against being freed or made less accessible while it is pinned.
HANDLE _SecureUserRange(ULONG64 address, ULONG64 length, ULONG is_write)
{
    // Works on the current address space, so it must run in the process that owns the range. NULL
    // means the range could not be secured with the access asked for.
    return MmSecureVirtualMemory((PVOID)(ULONG_PTR)address, (SIZE_T)length, is_write ? PAGE_READWRITE : PAGE_READONLY);
}

void _UnsecureUserRange(HANDLE handle)
{
    // An exception is logged and swallowed, so the rest of the teardown that called this still
    // runs.
    __try {
        MmUnsecureVirtualMemory(handle);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Exception %#x on MmUnsecureVirtualMemory()\n",
                 (ULONG)GetExceptionCode());
    }
}

// Locks the MDL's pages, a user range's in user mode: STATUS_SUCCESS or the status the
// probe raised.
NTSTATUS _ProbeAndLock(PMDL mdl, ULONG is_user, ULONG is_write)
{
    __try {
        // MmProbeAndLockPages reports failure by raising, hence the handler that turns the
        // exception into a status. UserMode makes it check the range as the user's own access
        // would be checked.
        MmProbeAndLockPages(mdl, is_user ? UserMode : KernelMode, is_write ? IoModifyAccess : IoReadAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return GetExceptionCode();
    }
    return STATUS_SUCCESS;
}

}  // namespace

int register_segment(vbd_dma_adapter_handle* device, ULONG64 address, ULONG64 length, ULONG is_user, ULONG is_write,
                     qviwarp_iobuf_seg** out)
{
    *out = NULL;
    // The zeroed record leaves secure_handle NULL for a kernel range, which the failure exit and
    // deregister_segment both test.
    auto* seg = (qviwarp_iobuf_seg*)rdma_zalloc(sizeof(qviwarp_iobuf_seg), kSegTag);
    if (seg == NULL) return -12;
    if (is_user) {
        seg->secure_handle = _SecureUserRange(address, length, is_write);
        if (seg->secure_handle == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Unable toMmSecureVirtualMemory(), addr %p, size %I64d, access %#x\n",
                     (PVOID)(ULONG_PTR)address, (long long)length, is_write ? 0x4u : 0x2u);
            rdma_free(seg, kSegTag);
            return -14;
        }
    }
    int rc = 0;
    seg->mdl = IoAllocateMdl((PVOID)(ULONG_PTR)address, (ULONG)length, FALSE, FALSE, NULL);
    // The code -12 matters to qviwarp_iobuf_register: it retries a shorter segment on that value
    // and gives up on others.
    if (seg->mdl == NULL) rc = -12;
    if (rc == 0) {
        const NTSTATUS status = _ProbeAndLock(seg->mdl, is_user, is_write);
        if (!NT_SUCCESS(status)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Exception 0x%x on MmProbeAndLockPages(), addr 0x%I64x, size %d\n",
                     (ULONG)status, (unsigned long long)address, (int)length);
            IoFreeMdl(seg->mdl);
            rc = -14;
        }
    }
    if (rc == 0) {
        // With BugCheckOnFailure FALSE and a kernel-mode mapping, a shortage of system address
        // space comes back as NULL instead of stopping the system.
        seg->kva = MmMapLockedPagesSpecifyCache(seg->mdl, KernelMode, MmNonCached, NULL, FALSE,
                                                NormalPagePriority | ExDefaultMdlProtection);
        if (seg->kva == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "MmMapLockedPagesSpecifyCache failed\n");
            // Pages must be unlocked before the MDL that describes them is freed.
            MmUnlockPages(seg->mdl);
            IoFreeMdl(seg->mdl);
            rc = -14;
        }
    }
    if (rc == 0) {
        seg->va = address;
        seg->size = length;
        // Counts the pages touched, not just length / 4096: address 0x1800 with length 0x1000
        // gives (0x1000 + 0x800 + 0xFFF) / 0x1000 = 2.
        seg->nr_pages = (ULONG)((length + (address & (kPage - 1)) + kPage - 1) / kPage);
        seg->is_user = is_user;
        seg->sge.kva = seg->kva;
        seg->sge.offset = (ULONG)(address & (kPage - 1));
        seg->sge.mdl = seg->mdl;
        seg->sge.length = (ULONG)length;
        if (qviwarp_map_sg(device, &seg->sge, 1, kDmaBidirectional) != 1) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "PCI MApp faild failed\n");
            MmUnmapLockedPages(seg->kva, seg->mdl);
            MmUnlockPages(seg->mdl);
            IoFreeMdl(seg->mdl);
            rc = -14;
        }
    }
    // Each failed step above has already undone the MDL's mapping and lock, so only the secured
    // range and the record are left to release.
    if (rc != 0) {
        if (seg->secure_handle != NULL) _UnsecureUserRange(seg->secure_handle);
        rdma_free(seg, kSegTag);
        return rc;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "va: -> (upage:%#llx locked_kpage: %#llx ) ",
             (unsigned long long)address, (unsigned long long)(ULONG_PTR)seg->kva);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "sge_page: 0x%p sge_offset: %u dma_addr: %#llx len %#llx\n",
             seg->sge.kva, seg->sge.offset, (unsigned long long)seg->sge.dma_addr, (unsigned long long)length);
    *out = seg;
    return 0;
}

void deregister_segment(qviwarp_iobuf_seg* seg, vbd_dma_adapter_handle* device)
{
    if (seg->secure_handle != NULL) _UnsecureUserRange(seg->secure_handle);
    // The adapter's mapping and the system view go before the pages are unlocked, since unlocked
    // pages may be reused for other data. The MDL is needed until then and is freed after.
    qviwarp_unmap_sg(device, &seg->sge, 1, kDmaBidirectional);
    MmUnmapLockedPages(seg->kva, seg->mdl);
    MmUnlockPages(seg->mdl);
    IoFreeMdl(seg->mdl);
    rdma_free(seg, kSegTag);
}

void qviwarp_iobuf_deregister(qviwarp_iobuf* iobuf)
{
    // A secured range belongs to the process that secured it: a region released by the
    // adapter's halt, or a buffer cleaned up by another process, is let go of there.
    KAPC_STATE apc;
    const bool attach = iobuf->owner != NULL && iobuf->owner != PsGetCurrentProcess();
    if (attach) KeStackAttachProcess(iobuf->owner, &apc);
    // Segments leave from the tail, the last pinned first. A failed registration also comes here
    // with the segments pinned so far, so the list must be initialised before the first one is
    // tried.
    while (!IsListEmpty(&iobuf->seg_list)) {
        PLIST_ENTRY e = RemoveTailList(&iobuf->seg_list);
        deregister_segment(CONTAINING_RECORD(e, qviwarp_iobuf_seg, link), iobuf->device);
    }
    if (attach) KeUnstackDetachProcess(&apc);
    rdma_free(iobuf, kIobufTag);
}

qviwarp_iobuf* qviwarp_iobuf_register(vbd_dma_adapter_handle* device, ULONG64 address, ULONG64 size, ULONG is_user,
                                      ULONG is_write)
{
    auto* iobuf = (qviwarp_iobuf*)rdma_zalloc(sizeof(qviwarp_iobuf), kIobufTag);
    if (iobuf == NULL) return NULL;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "va: 0x%016I64x sz: 0x%016I64x isusr: %d, write: %d\n",
             (unsigned long long)address, (unsigned long long)size, (int)is_user, (int)is_write);
    iobuf->device = device;
    iobuf->va = address;
    iobuf->size = size;
    iobuf->is_user = is_user;
    iobuf->owner = is_user ? PsGetCurrentProcess() : NULL;
    InitializeListHead(&iobuf->seg_list);
    ULONG64 seg_size = size < QVIWARP_IOBUF_MAX_SEGMENT ? size : QVIWARP_IOBUF_MAX_SEGMENT;
    ULONG64 left = size;
    // A size of zero skips the loop and yields a buffer with no segments, whose walk returns no
    // pages.
    while (left != 0) {
        qviwarp_iobuf_seg* seg = NULL;
        const int rc = register_segment(device, address, seg_size, is_user, is_write, &seg);
        if (rc == 0) {
            address += seg_size;
            left -= seg_size;
            iobuf->nr_pages += seg->nr_pages;
            InsertTailList(&iobuf->seg_list, &seg->link);
            iobuf->seg_num++;
            // The next segment keeps the length, ending on a page boundary.
            seg_size = _EndOnPage(address, seg_size);
            if (seg_size > left) seg_size = left;
            continue;
        }
        if (rc == -12) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "Forced to reducing segment size\n");
            // From a page boundary, a 0x1000000-byte segment that runs out of memory is retried at
            // 0x800000, 0x400000 and 0x200000. The last is no longer above 0x3EC000, so another
            // shortage there ends the registration.
            if (seg_size > QVIWARP_IOBUF_MIN_HALVED) {
                seg_size = _EndOnPage(address, seg_size / 2);
                if (seg_size > left) seg_size = left;
                continue;
            }
        }
        qviwarp_iobuf_deregister(iobuf);
        return NULL;
    }
    return iobuf;
}

void qviwarp_iobuf_iter_init(qviwarp_iobuf* iobuf, qviwarp_iobuf_iter* iter)
{
    iter->seg = IsListEmpty(&iobuf->seg_list) ? NULL : CONTAINING_RECORD(iobuf->seg_list.Flink, qviwarp_iobuf_seg, link);
    iter->pg_idx = 0;
    iter->element = 0;
    iter->element_first_page = 0;
}

ULONG qviwarp_iobuf_get_pages(qviwarp_iobuf* iobuf, qviwarp_iobuf_iter* iter, ULONG count, ULONG64* page_addrs)
{
    ULONG written = 0;
    while (written < count && iter->seg != NULL) {
        qviwarp_iobuf_seg* seg = iter->seg;
        // The segment is used up: the walk moves to the next one, or to NULL after the last, and
        // the element position restarts because each segment has its own scatter list.
        if (iter->pg_idx >= seg->nr_pages) {
            iter->seg = seg->link.Flink == &iobuf->seg_list ? NULL
                                                            : CONTAINING_RECORD(seg->link.Flink, qviwarp_iobuf_seg, link);
            iter->pg_idx = 0;
            iter->element = 0;
            iter->element_first_page = 0;
            continue;
        }
        // The adapter reaches the pages through the segment's bus mapping: each element
        // of its list is one physically contiguous run, so its pages follow on.
        const SCATTER_GATHER_LIST* list = seg->sge.sg_list;
        ULONG64 page = 0;
        bool found = false;
        while (iter->element < list->NumberOfElements) {
            const SCATTER_GATHER_ELEMENT& e = list->Elements[iter->element];
            const ULONG64 addr = (ULONG64)e.Address.QuadPart;
            // An element at 0x10800 of length 0x1000 touches 2 pages. If it starts at page index 5
            // of the segment, index 6 gives 0x10000 + (6 - 5) * 0x1000 = 0x11000.
            const ULONG pages = (ULONG)(((addr & (kPage - 1)) + e.Length + kPage - 1) / kPage);
            if (iter->pg_idx < iter->element_first_page + pages) {
                page = (addr & ~(kPage - 1)) + ULONG64{iter->pg_idx - iter->element_first_page} * kPage;
                found = true;
                break;
            }
            // The pages passed so far are remembered in the cursor, so the next page or the next
            // call resumes at this element.
            iter->element_first_page += pages;
            iter->element++;
        }
        // The scatter list covers fewer pages than the segment counts: the walk stops and the
        // caller sees a short result.
        if (!found) break;
        page_addrs[written++] = page;
        iter->pg_idx++;
    }
    return written;
}
