// Raw shared receive queues: a free list and its ingress queue that several raw QPs
// share, made for a user-mode packet library through the firmware mailbox.
#include "nic/trace_log.h"

#include <string.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/uobject.h"

namespace {

constexpr ULONG kSrqTag = RDMA_TAG("sr11");
// One tag for each of the three mapping entries; allocation and _FreeMm both pick the tag by the
// entry's index, so the order must match.
constexpr ULONG kMmTags[3] = {RDMA_TAG("sr12"), RDMA_TAG("sr13"), RDMA_TAG("sr14")};
constexpr ULONG kPackedFreeList = 0x1;

// Rounds up to whole pages: with 4096-byte pages 4097 becomes 8192, while 4096 and 0 stay as they
// are.
ULONG _PageAlign(ULONG v) { return (v + PAGE_SIZE - 1) & ~(ULONG)(PAGE_SIZE - 1); }

// Frees entries that were never handed to the user context. Slots behind a failed allocation are
// still NULL, which the ring test allows for.
void _FreeMm(xriw_mm_entry** mm)
{
    for (int i = 0; i < 3; i++) {
        if (mm[i] != NULL && mm[i]->ring != NULL) tarnet_free_dma_mem(NULL, mm[i]->ring);
        rdma_free(mm[i], kMmTags[i]);
        mm[i] = NULL;
    }
}

// Frees the record, or keeps it with its rings while the firmware holds the queue (it
// refused the free, now or when a failed creation step tried it).
void _FreeOrKeep(xriw_dev* dev, xriw_raw_srq* srq, BOOLEAN free_queue)
{
    // The caller passes FALSE when alloc_raw_srq itself failed, and TRUE once the queues exist.
    if (free_queue) free_raw_srq(dev, srq);
    // A queue pointer that is still set after the free marks memory the adapter may yet write to,
    // so the record is parked through db_fc instead of being released.
    if (srq->iq.queue != NULL || srq->fl.queue != NULL)
        xriw_keep_raw_rings(dev, &srq->db_fc);
    else
        rdma_free(srq, kSrqTag);
}

}  // namespace

// The order is: check the request, create the queues, publish the handle, prepare three mapping
// entries, answer the caller, and only then insert the entries. Each failure undoes what was done
// before it. Errors come back as error pointers, not as NULL.
ib_srq* create_raw_srq(ib_pd* pd, ib_srq_init_attr* attrs, ib_udata* udata)
{
    xriw_pd* php = to_xriw_pd(pd);
    xriw_dev* dev = php->dev;
    xriw_rdev* rdev = &dev->rdev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_pd %p", __func__, (PVOID)pd);
    ib_ucontext* ibuc = ib_uobject_context(pd->uobject);
    // Only a user-mode caller is served, since the rings are of use only when mapped through its
    // context.
    if (ibuc == NULL || udata == NULL) return (ib_srq*)ERR_PTR(-RDMA_EINVAL);
    if (!xriw_raw_caller_may_map_doorbells()) return (ib_srq*)ERR_PTR(-RDMA_EPERM);
    // Looked up before anything is allocated, so a missing address needs no cleanup.
    const ULONG64 kdb_bus = xriw_kernel_doorbell_page_bus(rdev);
    if (kdb_bus == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: no bus address for the kernel doorbell page", __func__);
        return (ib_srq*)ERR_PTR(-RDMA_ENODEV);
    }
    xriw_ucontext* uc = to_xriw_ucontext(ibuc);
    if (udata->inlen < sizeof(xriw_create_raw_srq_req)) return (ib_srq*)ERR_PTR(-RDMA_EFAULT);
    xriw_create_raw_srq_req req;
    // The request is copied once and used from the copy, so the caller cannot change a value after
    // it was checked.
    if (copy_from_user_buf(&req, udata->inbuf, sizeof(req)) != 0) return (ib_srq*)ERR_PTR(-RDMA_EFAULT);
    // Ports count from 1, and the port count sits above the low four bits: a value of 0x42 gives
    // 4, so ports 1 to 4 pass.
    if (req.port == 0 || req.port > (ULONG)(rdev->lli.nchan_nports >> 4)) return (ib_srq*)ERR_PTR(-RDMA_EINVAL);
    if (attrs->attr.max_wr > rdev->limits[XRIW_LIMIT_MAX_RAW_SQ]) return (ib_srq*)ERR_PTR(-RDMA_E2BIG);

    auto* srq = (xriw_raw_srq*)rdma_zalloc(sizeof(xriw_raw_srq), kSrqTag);
    if (srq == NULL) return (ib_srq*)ERR_PTR(-RDMA_ENOMEM);
    srq->dev = dev;
    srq->port = rdev->lli.port;
    srq->packed = (req.flags & kPackedFreeList) != 0;
    // An entry linked to itself reads as an empty list, which is how destroy_raw_srq tells that it
    // is on no list.
    InitializeListHead(&srq->db_fc.entry);
    srq->db_fc.kind = XRIW_HELD_RAW_RQ;
    // An ingress queue as large as the lower layer allows, and no larger than four
    // entries a receive (with room for the queue's own messages) need.
    const ULONG wanted = (attrs->attr.max_wr * 4 + 19) & ~15u;
    const ULONG iq_limit = rdev->limits[XRIW_LIMIT_MAX_CQ];
    // For max_wr 100 the wanted size is 419 rounded down to a multiple of 16, so 416: four entries
    // a receive, four more, rounded up. The device limit is used when it is smaller.
    srq->iq.size = wanted < iq_limit ? wanted : iq_limit;
    srq->iq.memsize = _PageAlign(srq->iq.size * XRIW_RAW_IQ_ENTRY_SIZE);
    // One slot more than the receives asked for, rounded up to a multiple of 8: 100 gives 104, and
    // so does 103, while 104 gives 112.
    srq->fl.size = (attrs->attr.max_wr + 1 + 7) & ~7u;
    // The status page's bytes lie behind the entries in the same allocation, so they are added
    // before rounding to pages.
    srq->fl.memsize = _PageAlign(srq->fl.size * XRIW_RAW_FL_ENTRY_SIZE + rdev->limits[XRIW_LIMIT_EG_STATUS_PAGE]);
    int ret = alloc_raw_srq(dev, srq);
    if (ret != 0) {
        _FreeOrKeep(dev, srq, FALSE);
        return (ib_srq*)ERR_PTR(ret);
    }
    srq->db_fc.flq_id = srq->fl.id;
    attrs->attr.max_sge = XRIW_RAW_SRQ_MAX_SGE;
    // The caller learns the real capacity, one below the ring size: asking for 100 gives 103.
    attrs->attr.max_wr = srq->fl.size - 1;
    xriw_mm_entry* mm[3] = {};
    // The handle is keyed by the ingress queue's id and refers to db_fc inside the record, so it
    // has to be removed before the record is freed.
    if ((ret = insert_handle(dev, &dev->srqidr, &srq->db_fc, srq->iq.id)) != 0) {
        _FreeOrKeep(dev, srq, TRUE);
        return (ib_srq*)ERR_PTR(ret);
    }
    // The loop ends at the first failed allocation, leaving the later slots NULL for _FreeMm.
    for (int i = 0; i < 3 && ret == 0; i++) {
        mm[i] = (xriw_mm_entry*)rdma_zalloc(sizeof(xriw_mm_entry), kMmTags[i]);
        if (mm[i] == NULL) ret = -RDMA_ENOMEM;
    }
    xriw_create_raw_srq_resp resp;
    // Clearing the whole structure keeps padding and unset fields from carrying stack contents out
    // to user mode.
    memset(&resp, 0, sizeof(resp));
    if (ret == 0) {
        // The three keys are reserved together and lie one step apart, in the order free list,
        // ingress queue, doorbell page.
        const ULONG key = xriw_take_mmap_keys(uc, 3);
        resp.fl_key = key;
        resp.iq_key = key + XRIW_MMAP_KEY_STEP;
        resp.kdb_key = key + 2 * XRIW_MMAP_KEY_STEP;
        resp.fl_memsize = srq->fl.memsize;
        resp.iq_memsize = srq->iq.memsize;
        resp.fl_id = srq->fl.id;
        resp.iq_id = srq->iq.id;
        resp.fl_size = srq->fl.size;
        resp.iq_size = srq->iq.size;
        if (udata->outlen < sizeof(resp))
            ret = -RDMA_EINVAL;
        else if (copy_to_user_buf(udata->outbuf, &resp, sizeof(resp)) != 0)
            ret = -RDMA_EFAULT;
    }
    // The mapping entries are not yet in the user context here, so they can be freed directly. The
    // handle goes before the queues, so that a lookup does not find a record being torn down.
    if (ret != 0) {
        _FreeMm(mm);
        remove_handle(dev, &dev->srqidr, srq->iq.id);
        _FreeOrKeep(dev, srq, TRUE);
        return (ib_srq*)ERR_PTR(ret);
    }
    auto fill = [](xriw_mm_entry* m, PVOID addr, ULONG64 pa, ULONG64 key, ULONG len) {
        m->addr = (ULONG64)(ULONG_PTR)addr;
        m->pa = pa;
        m->key = (ULONG)key;
        m->len = len;
    };
    // Nothing from here on reports failure, which is why the entries are filled and inserted only
    // after the response has reached the caller.
    xriw_fill_ring_mmap(mm[0], srq->fl.pmh, srq->fl.phys_addr, (ULONG)resp.fl_key, srq->fl.memsize);
    xriw_fill_ring_mmap(mm[1], srq->iq.pmh, srq->iq.phys_addr, (ULONG)resp.iq_key, srq->iq.memsize);
    // A mapping covers whole pages, so the doorbell register's address is rounded down to the
    // start of its page.
    fill(mm[2], (PVOID)((ULONG_PTR)rdev->lli.db_reg & ~(ULONG_PTR)(PAGE_SIZE - 1)), kdb_bus, resp.kdb_key, PAGE_SIZE);
    for (int i = 0; i < 3; i++) insert_mmap(uc, mm[i]);
    srq->ibsrq.device = &dev->ibdev;
    srq->ibsrq.pd = pd;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP,
             "%s fl id %u size %u memsize %u num_entries %u iq id %u size %u memsize %u num_entries %u", __func__,
             srq->fl.id, srq->fl.size, srq->fl.memsize, srq->fl.size - 1, srq->iq.id, srq->iq.size, srq->iq.memsize,
             srq->iq.size);
    return &srq->ibsrq;
}

ib_srq* xriw_create_srq(ib_pd* pd, ib_srq_init_attr* attrs, ib_udata* udata)
{
    return create_raw_srq(pd, attrs, udata);
}

int xriw_modify_srq(ib_srq* ibsrq, ib_srq_attr* attr, int mask, ib_udata* udata)
{
    UNREFERENCED_PARAMETER(mask);
    UNREFERENCED_PARAMETER(udata);
    xriw_raw_srq* srq = to_xriw_raw_srq(ibsrq);
    // The increment is the 16 bits at bytes 6..7 of the attribute record.
    USHORT inc;
    memcpy(&inc, (const UCHAR*)attr + 6, sizeof(inc));
    // The increment is 16 bits wide, so one call can announce at most 65535 entries.
    return ring_kernel_fl_db(srq->dev, &srq->db_fc, srq->fl.id, inc);
}

// Takes the SRQ out of reach step by step before the queues are freed: first the handle, then the
// list link, then the unused mappings. It answers 0 even when the record has to be kept.
int destroy_raw_srq(ib_srq* ibsrq)
{
    xriw_raw_srq* srq = to_xriw_raw_srq(ibsrq);
    xriw_dev* dev = srq->dev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s iqid %d", __func__, (int)srq->iq.id);
    remove_handle(dev, &dev->srqidr, srq->iq.id);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    // The link is tested and removed under the device lock, and then points to itself again so
    // that it is valid if the record is kept below.
    if (!IsListEmpty(&srq->db_fc.entry)) {
        RemoveEntryList(&srq->db_fc.entry);
        InitializeListHead(&srq->db_fc.entry);
    }
    KeReleaseSpinLock(&dev->lock, irql);
    // Ring keys a process's library never mapped go with the SRQ.
    ib_ucontext* ibuc = srq->ibsrq.pd != NULL ? ib_uobject_context(srq->ibsrq.pd->uobject) : NULL;
    // Without a protection domain or a user context there are no mapping entries to withdraw.
    if (ibuc != NULL) {
        xriw_withdraw_ring_mmaps(to_xriw_ucontext(ibuc), srq->fl.pmh);
        xriw_withdraw_ring_mmaps(to_xriw_ucontext(ibuc), srq->iq.pmh);
    }
    _FreeOrKeep(dev, srq, TRUE);
    return 0;
}
