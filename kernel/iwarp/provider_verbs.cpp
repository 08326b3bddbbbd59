// The provider's device verbs: queries, user contexts and their mapping keys, PDs and
// the probing user copies.
#include "nic/trace_log.h"

#include "iwarp/provider_verbs.h"

#include <string.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/mem.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/user_map.h"

namespace {

// Answers the RDMA core's device queries and manages user contexts, protection domains and the
// mapping of kernel or device memory into a process. Mapping takes two steps: a key is taken from
// the context and a record is queued under it, then xriw_mmap removes the record that matches key
// and length and builds the view. The context's spin lock guards both the key counter and the
// record list. A record for a ring carries its own hold on that memory, which passes to the view
// or is dropped with the record. Protection domains are reference counted, and the last release
// returns their id.
constexpr ULONG kStatusEntryTag = RDMA_TAG("prv1");
constexpr ULONG kPdTag = RDMA_TAG("prv3");
constexpr ULONG kUcontextTag = RDMA_TAG("prv4");

// The adapter family's PCI identity, reported as vendor id and vendor part id.
constexpr ULONG kPciVendorId = 0x1d7a;
constexpr ULONG kPciDeviceIdG9 = 0x6401;

// What the user library is told of the status page.
struct get_context_resp {
    ULONG64 status_page_key;
    ULONG status_page_size;
    ULONG reserved;
};
// User mode reads this reply by layout, and its size also decides in xriw_alloc_ucontext whether
// the caller's buffer can take it, so it must stay 8 + 4 + 4 bytes.
static_assert(sizeof(get_context_resp) == 16);

constexpr ULONG kTpteSize = 32;  // one TPT entry per stag

// Old user libraries since the driver was loaded; the first one is worth a warning.
volatile LONG g_downlevel_contexts = 0;

// Steps back from the embedded ibdev to its container, so it is valid just for an ib_device that
// lies inside an xriw_dev.
xriw_dev* _DevOf(ib_device* device) { return CONTAINING_RECORD(device, xriw_dev, ibdev); }

// Yields NULL while the device has no port; callers test for that and leave the address bytes
// zero.
const UCHAR* _Mac(xriw_dev* dev)
{
    lld_port* port = dev->rdev.lli.port;
    return port != NULL ? port->CurrentMacAddress : NULL;
}

// Dereferences the adapter without a test, so it must be set; xriw_query_device checks it before
// coming here.
const IWARP_MODE_OPS* _Ops(xriw_dev* dev) { return dev->rdev.lli.adapter->IwarpModeOps; }

}  // namespace

// ---------------------------------------------------------------------------
// Mapping keys

ULONG xriw_take_mmap_keys(xriw_ucontext* context, ULONG count)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&context->mmap_lock, &lh);
    // The first key is read and the counter moved in one locked step, so concurrent callers get
    // disjoint runs. With the counter at 0x3000 and a count of 4, the caller gets 0x3000 to 0x6000
    // and the next caller starts at 0x7000.
    const ULONG key = context->key;
    context->key += count * XRIW_MMAP_KEY_STEP;
    rdma_spin_unlock(&lh);
    return key;
}

void insert_mmap(xriw_ucontext* context, xriw_mm_entry* entry)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&context->mmap_lock, &lh);
    InsertTailList(&context->mmaps, &entry->entry);
    rdma_spin_unlock(&lh);
}

void xriw_fill_ring_mmap(xriw_mm_entry* entry, tarnet_dma_mem* ring, ULONG64 pa, ULONG key, ULONG len)
{
    entry->addr = (ULONG64)(ULONG_PTR)ring->Address;
    entry->pa = pa;
    entry->key = key;
    entry->len = len;
    entry->ring = ring;
    // This hold is the record's own, apart from the creator's: the ring outlives its queue's
    // release as long as the record or a view made from it remains.
    tarnet_hold_dma_mem(ring);
}

void xriw_free_mmap_entry(NicCtx* adapter, xriw_mm_entry* entry)
{
    // Records for doorbell pages have no ring, so for them just the record itself is freed.
    if (entry->ring != NULL) tarnet_free_dma_mem(adapter, entry->ring);
    ExFreePool(entry);
}

void xriw_withdraw_ring_mmaps(xriw_ucontext* context, tarnet_dma_mem* ring)
{
    // A NULL ring has to stop here: doorbell records also carry NULL in that field, and the
    // comparison below would withdraw every one of them.
    if (context == NULL || ring == NULL) return;
    LIST_ENTRY withdrawn;
    InitializeListHead(&withdrawn);
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&context->mmap_lock, &lh);
    for (LIST_ENTRY* e = context->mmaps.Flink; e != &context->mmaps;) {
        auto* mm = CONTAINING_RECORD(e, xriw_mm_entry, entry);
        // The step to the next record comes before the unlinking, since moving this one to the
        // other list rewrites its links and the walk would follow them out of the context's list.
        e = e->Flink;
        if (mm->ring != ring) continue;
        RemoveEntryList(&mm->entry);
        InsertTailList(&withdrawn, &mm->entry);
    }
    rdma_spin_unlock(&lh);
    // Freed outside the lock: the last hold frees the ring (a passive-level call).
    while (!IsListEmpty(&withdrawn))
        xriw_free_mmap_entry(NULL, CONTAINING_RECORD(RemoveHeadList(&withdrawn), xriw_mm_entry, entry));
}

// Matching and unlinking happen under one lock hold, so the caller becomes the record's sole
// owner. If two threads present the same key, one gets the record and the other gets NULL.
xriw_mm_entry* xriw_take_mmap_entry(xriw_ucontext* context, ULONG key, ULONG len)
{
    xriw_mm_entry* found = NULL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&context->mmap_lock, &lh);
    for (LIST_ENTRY* e = context->mmaps.Flink; e != &context->mmaps; e = e->Flink) {
        auto* mm = CONTAINING_RECORD(e, xriw_mm_entry, entry);
        // The length must be equal, not merely sufficient: asking for 4096 bytes of an 8192-byte
        // record finds nothing and leaves the record pending.
        if (mm->key == key && mm->len == len) {
            RemoveEntryList(&mm->entry);
            found = mm;
            break;
        }
    }
    rdma_spin_unlock(&lh);
    return found;
}

// ---------------------------------------------------------------------------
// User copies

int copy_from_user_buf(void* dst, const void* user_src, SIZE_T len)
{
    // An empty copy succeeds without looking at the pointer, which may then be anything.
    if (len == 0) return 0;
    __try {
        // Alignment 1 accepts any user address. The probe raises an exception on a bad range and
        // the copy can still fault on a missing page, so both must stay inside the guarded block.
        ProbeForRead(user_src, len, 1);
        memcpy(dst, user_src, len);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return 8;
    }
    return 0;
}

int copy_to_user_buf(void* user_dst, const void* src, SIZE_T len)
{
    if (len == 0) return 0;
    __try {
        // Passing the probe does not guarantee the copy, as another thread can unmap or protect
        // the pages in between. A fault midway returns 8 with part of the data possibly written.
        ProbeForWrite(user_dst, len, 1);
        memcpy(user_dst, src, len);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        return 8;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Queries

int xriw_query_device(ib_device* device, ib_device_attr* attr)
{
    xriw_dev* dev = _DevOf(device);
    xriw_rdev* rdev = &dev->rdev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibdev %p", __func__, (PVOID)device);
    // Clears the whole structure, so attributes not set below read as zero.
    RtlZeroMemory(attr, sizeof(*attr));
    attr->fw_ver = dev->fw_vers;
    const UCHAR* mac = _Mac(dev);
    if (mac != NULL) memcpy(&attr->sys_image_guid, mac, 6);
    attr->max_mr_size = 0xfffffffffffffffeull;
    attr->page_size_cap = 0xffff000;
    attr->vendor_id = kPciVendorId;
    attr->vendor_part_id = rdev->lli.adapter != NULL ? rdev->lli.adapter->PciDeviceId : kPciDeviceIdG9;
    attr->hw_ver = rdev->lli.chip_version;
    attr->max_qp = 0x10000;
    // This is the same bound create_rc_qp applies to max_send_wr, so the two must change together.
    // A pad value of 16 would give 8160.
    attr->max_qp_wr = 8176 - rdev->limits[XRIW_LIMIT_PAD_UNITS];
    attr->device_cap_flags = dev->device_cap_flags;
    attr->max_sge = 4;
    attr->max_sge_rd = 1;
    attr->max_cq = 0x10000;
    attr->max_cqe = rdev->limits[XRIW_LIMIT_MAX_CQE];
    // Each registration needs one 32-byte entry, so a 1 MB stag range gives 32768 regions; without
    // resource ranges the answer is 0.
    attr->max_mr = rdev->lli.vres != NULL ? rdev->lli.vres->stag.size / kTpteSize : 0;
    attr->max_pd = 0x10000;
    // Capped at 32: an adapter value of 64 is reported as 32, one of 16 stays 16. The result
    // serves both as the target and the initiator depth.
    const ULONG ird = rdev->lli.max_ord_ird < 32 ? rdev->lli.max_ord_ird : 32;
    attr->max_qp_rd_atom = ird;
    // The adapter's whole budget, not what connections have left of it.
    attr->max_res_rd_atom = dev->ird_adapter;
    attr->max_qp_init_rd_atom = ird;
    attr->ftid_base = rdev->lli.adapter != NULL ? _Ops(dev)->get_ftid_base(rdev->lli.adapter) : 0;
    attr->local_ca_ack_delay = 0;
    attr->max_fast_reg_page_list_len = xriw_max_fastreg_pages(rdev);
    attr->max_send_sge = 8;
    attr->max_inline_data = 280;
    return 0;
}

// Gives the same fixed answer for every port number, without consulting the adapter.
int xriw_query_port(ib_device* device, UCHAR port, ib_port_attr* attr)
{
    UNREFERENCED_PARAMETER(port);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibdev %p", __func__, (PVOID)device);
    // The caller's active MTU and the fields not named here stay as it passed them.
    attr->state = IB_PORT_ACTIVE;
    attr->max_mtu = 5;
    attr->gid_tbl_len = 1;
    attr->port_cap_flags = 0x9f0000;
    attr->max_msg_sz = 0xffffffff;
    attr->pkey_tbl_len = 1;
    attr->lid = 0;
    attr->sm_lid = 0;
    attr->lmc = 0;
    attr->sm_sl = 0;
    attr->qkey_viol_cntr = 0;
    attr->active_width = 2;
    attr->active_speed = 2;
    attr->phys_state = 0;
    return 0;
}

int xriw_query_gid(ib_device* device, UCHAR port, int index, ib_gid* gid)
{
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(index);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibdev %p", __func__, (PVOID)device);
    // The MAC fills the first six bytes of the GID and the rest stay zero. Port and index are
    // ignored, in keeping with the single-entry table that xriw_query_port reports.
    RtlZeroMemory(gid, sizeof(*gid));
    const UCHAR* mac = _Mac(_DevOf(device));
    if (mac != NULL) memcpy(gid->raw, mac, 6);
    return 0;
}

int xriw_query_pkey(ib_device* device, UCHAR port, USHORT index, USHORT* pkey)
{
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(index);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibdev %p", __func__, (PVOID)device);
    *pkey = 0;
    return 0;
}

int xriw_absent_op(void) { return -RDMA_ENOSYS; }

// Comparing with 0 and exchanging for 0 never changes the counter; it serves as an atomic read.
ULONG xriw_downlevel_context_count(void) { return (ULONG)InterlockedCompareExchange(&g_downlevel_contexts, 0, 0); }

// ---------------------------------------------------------------------------
// User contexts

ib_ucontext* xriw_alloc_ucontext(ib_device* device, ib_udata* udata)
{
    xriw_dev* dev = _DevOf(device);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibdev %p", __func__, (PVOID)device);
    if (udata == NULL) return (ib_ucontext*)ERR_PTR(-RDMA_EINVAL);
    auto* context = (xriw_ucontext*)rdma_zalloc(sizeof(xriw_ucontext), kUcontextTag);
    if (context == NULL) return (ib_ucontext*)ERR_PTR(-RDMA_ENOMEM);
    // The id cache, list and lock are set up before the paths divide, because
    // xriw_dealloc_ucontext uses the cache and the list even for a context that never got a
    // mapping record.
    xriw_init_dev_ucontext(&dev->rdev, &context->uctx);
    InitializeListHead(&context->mmaps);
    KeInitializeSpinLock(&context->mmap_lock);

    if (udata->outlen < sizeof(get_context_resp)) {
        // An old user library: it cannot take the status page, so the device stops
        // showing it to user mode.
        if (InterlockedIncrement(&g_downlevel_contexts) == 1)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                     "Warning - downlevel libtarnet (non-fatal), device status page disabled.");
        // The flag belongs to the device, not to this context, and is set atomically because
        // several processes may open contexts at once. The caller still gets a usable context.
        InterlockedOr(&dev->rdev.flags, XRIW_RDEV_NO_STATUS_PAGE);
        return &context->ibucontext;
    }

    // Allocated before the reply goes out, so that once user mode has been told its key nothing is
    // left that can fail.
    auto* mm = (xriw_mm_entry*)rdma_zalloc(sizeof(xriw_mm_entry), kStatusEntryTag);
    if (mm == NULL) {
        xriw_release_dev_ucontext(&dev->rdev, &context->uctx);
        rdma_free(context, kUcontextTag);
        return (ib_ucontext*)ERR_PTR(-RDMA_EINVAL);
    }
    get_context_resp resp = {};
    // The context was zero-filled, so this first key is 0 and the next one handed out is 4096.
    resp.status_page_key = xriw_take_mmap_keys(context, 1);
    resp.status_page_size = XRIW_STATUS_PAGE_SIZE;
    // The record has no hold on the page yet and is on no list, so undoing a failed copy is just
    // freeing it, releasing the id cache and freeing the context.
    if (copy_to_user_buf(udata->outbuf, &resp, sizeof(resp)) != 0) {
        rdma_free(mm, kStatusEntryTag);
        xriw_release_dev_ucontext(&dev->rdev, &context->uctx);
        rdma_free(context, kUcontextTag);
        return (ib_ucontext*)ERR_PTR(-RDMA_EFAULT);
    }
    // Held like a ring: the page lives until the last view of it goes, also past the
    // device's end when a process's handles outlive it.
    xriw_fill_ring_mmap(mm, dev->rdev.status_page_dma, (ULONG64)dev->rdev.status_page_pa.QuadPart,
                        (ULONG)resp.status_page_key, XRIW_STATUS_PAGE_SIZE);
    insert_mmap(context, mm);
    return &context->ibucontext;
}

int xriw_dealloc_ucontext(ib_ucontext* ibcontext)
{
    xriw_ucontext* context = to_xriw_ucontext(ibcontext);
    xriw_dev* dev = _DevOf(ibcontext->device);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibcontext %p", __func__, (PVOID)ibcontext);
    // Keys never mapped. Every entry's tag is its creator's; the pool is told the tag
    // by the entry's owner, so free with the tag the entry was made with.
    while (!IsListEmpty(&context->mmaps)) {
        // The list is emptied without mmap_lock, so no mapping or queue creation may still be
        // running on this context.
        auto* mm = CONTAINING_RECORD(RemoveHeadList(&context->mmaps), xriw_mm_entry, entry);
        xriw_free_mmap_entry(dev->rdev.lli.adapter, mm);
    }
    // The id cache is embedded in the context and must be released before the context's memory
    // goes.
    xriw_release_dev_ucontext(&dev->rdev, &context->uctx);
    rdma_free(context, kUcontextTag);
    return 0;
}

// ---------------------------------------------------------------------------
// Protection domains

ib_pd* xriw_allocate_pd(ib_device* device, ib_ucontext* context, ib_udata* udata)
{
    xriw_dev* dev = _DevOf(device);
    xriw_rdev* rdev = &dev->rdev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibdev %p", __func__, (PVOID)device);
    // Id 0 is the allocator's sign of failure and is never given to a PD.
    const ULONG pdid = _Ops(dev)->alloc_resource_id(rdev, &rdev->slot->pdid_table);
    if (pdid == 0) return (ib_pd*)ERR_PTR(-RDMA_EINVAL);
    auto* pd = (xriw_pd*)rdma_zalloc(sizeof(xriw_pd), kPdTag);
    if (pd == NULL) {
        _Ops(dev)->put_resource(rdev, &rdev->slot->pdid_table, pdid);
        return (ib_pd*)ERR_PTR(-RDMA_ENOMEM);
    }
    pd->pdid = pdid;
    pd->dev = dev;
    // The creator's own reference, dropped by xriw_deallocate_pd.
    pd->refs = 1;
    if (context != NULL) {
        // The PD was never counted: give back the id and the record without touching
        // the statistics.
        if (udata == NULL || udata->outlen < sizeof(ULONG) || copy_to_user_buf(udata->outbuf, &pdid, sizeof(pdid)) != 0) {
            _Ops(dev)->put_resource(rdev, &rdev->slot->pdid_table, pdid);
            rdma_free(pd, kPdTag);
            return (ib_pd*)ERR_PTR(-RDMA_EFAULT);
        }
    }
    // Counting comes last, after everything that can fail, so each counted PD is matched by
    // exactly one decrement in xriw_pd_put. The peak moves only when passed: with cur going from 4
    // to 5 and max at 4, max becomes 5.
    xriw_resource_stats* stats = rdev->stats;
    mutex_acquire(&stats->lock);
    stats->pd.cur++;
    if (stats->pd.cur > stats->pd.max) stats->pd.max = stats->pd.cur;
    mutex_release(&stats->lock);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s pdid 0x%0x ptr 0x%p", __func__, pdid, (PVOID)pd);
    return &pd->ibpd;
}

void xriw_pd_hold(xriw_pd* pd) { InterlockedIncrement(&pd->refs); }

void xriw_pd_put(xriw_pd* pd)
{
    // With one kept region refs is 2: deallocation brings it to 1 and returns here with the id
    // still taken, and the region's release brings it to 0 and runs the rest.
    if (InterlockedDecrement(&pd->refs) != 0) return;
    xriw_rdev* rdev = &pd->dev->rdev;
    _Ops(pd->dev)->put_resource(rdev, &rdev->slot->pdid_table, pd->pdid);
    xriw_resource_stats* stats = rdev->stats;
    mutex_acquire(&stats->lock);
    stats->pd.cur--;
    mutex_release(&stats->lock);
    rdma_free(pd, kPdTag);
}

int xriw_deallocate_pd(ib_pd* ibpd)
{
    xriw_pd* pd = to_xriw_pd(ibpd);
    // The id is traced before the put, which may free the PD.
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s ibpd %p pdid 0x%0x", __func__, (PVOID)ibpd, pd->pdid);
    xriw_pd_put(pd);
    return 0;
}

// ---------------------------------------------------------------------------
// Mapping into the user's process

int xriw_mmap(ib_ucontext* ibcontext, user_mmap_area* area)
{
    xriw_ucontext* context = to_xriw_ucontext(ibcontext);
    xriw_dev* dev = _DevOf(ibcontext->device);
    xriw_rdev* rdev = &dev->rdev;
    const ULONG len = (ULONG)(area->end - area->start);
    const ULONG key = (ULONG)area->key;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s pgoff 0x%lx key 0x%x len %d", __func__,
             (unsigned long)(area->start >> 12), key, (int)len);
    // Alignment is tested before the record is taken, so a misaligned request fails without using
    // up its key.
    if ((area->start & 0xfff) != 0) return -RDMA_EINVAL;
    xriw_mm_entry* mm = xriw_take_mmap_entry(context, key, len);
    if (mm == NULL) return -RDMA_EINVAL;
    // A key maps once: the entry goes whatever the mapping's outcome. A ring's hold
    // passes to the view (released with it).
    const ULONG64 pa = mm->pa;
    area->kva = (PVOID)(ULONG_PTR)mm->addr;
    area->ring = mm->ring;
    // The hold now travels in area->ring, so only the bare record is freed here and not the ring.
    mm->ring = NULL;
    ExFreePool(mm);

    PVOID uva = NULL;
    const ULONG64 bar = rdev->lli.udb_base;
    // Comparing the offset rather than an end address avoids overflow in the sum. With a base of
    // 0x10000000 and a length of 0x2000, 0x10001000 is inside and 0x10002000 is not.
    if (pa >= bar && pa - bar < rdev->lli.udb_length) {
        const ULONG64 ocq = rdev->ocq_mw_pa;
        const ULONG ocq_size = rdev->lli.vres != NULL ? rdev->lli.vres->ocq.size : 0;
        area->flags &= ~(USER_MAP_NONCACHED | USER_MAP_WRITE_COMBINED);
        // Pages inside the ocq range are write-combined and the rest of this window, doorbells
        // included, is uncached. Without resource ranges the size is 0, so nothing counts as ocq.
        area->flags |= ocq != 0 && pa >= ocq && pa - ocq < ocq_size ? USER_MAP_WRITE_COMBINED : USER_MAP_NONCACHED;
        area->phys = pa;
        area->owner = rdev->lli.adapter;
        uva = Map_device_phys_addr_to_user(area);
    } else if (rdev->lli.reg_bus_base != 0 && pa >= rdev->lli.reg_bus_base &&
               pa - rdev->lli.reg_bus_base < rdev->lli.reg_length) {
        // A page of the register window (the kernel doorbell's, for raw queues): device
        // registers, never cached nor write-combined.
        area->flags &= ~USER_MAP_WRITE_COMBINED;
        area->flags |= USER_MAP_NONCACHED;
        area->phys = pa;
        area->owner = rdev->lli.adapter;
        uva = Map_device_phys_addr_to_user(area);
    } else {
        // The status page is the device's, shared by every process: each sees it, none
        // may write it.
        if (rdev->status_page != NULL && area->kva == (PVOID)rdev->status_page) area->flags &= ~USER_MAP_PROT_WRITE;
        uva = Map_kernel_buffer_to_user(area);
    }
    area->uva = uva;
    // No view exists to take over the hold, so it is dropped here and the field cleared to keep
    // the caller from releasing it again. The key stays consumed, and a retry with it fails.
    if (uva == NULL && area->ring != NULL) {
        tarnet_free_dma_mem(rdev->lli.adapter, area->ring);
        area->ring = NULL;
    }
    return uva != NULL ? 0 : -RDMA_EINVAL;
}
