// Completion queues: sizing, creation and reset in the firmware, the device operations
// create_cq, destroy_cq, modify_cq and req_notify_cq.
#include "nic/trace_log.h"

#include "iwarp/cq.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "iwarp/ofld_send.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/resource_pool.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/skb.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kCqTag = RDMA_TAG("cq04");
constexpr ULONG kDestroySkbTag = RDMA_TAG("cq05");
constexpr ULONG kSwQueueTag = RDMA_TAG("cq03");
constexpr ULONG kRequestTag = RDMA_TAG("cq07");
constexpr ULONG kSpareTag = RDMA_TAG("cq08");
constexpr ULONG kRingEntryTag = RDMA_TAG("cq01");
constexpr ULONG kDoorbellEntryTag = RDMA_TAG("cq02");
constexpr const char* kDevName = "xriw";

// The RDMA ingress queue that takes the next CQ's notifications: round robin over the
// queues from index 1 (index 0 is never given to a CQ). Driver-wide, read and advanced
// without a lock: a race only changes which queue a CQ gets.
volatile LONG xriw_cq_rxq_index = 1;

NicCtx* _Adapter(xriw_rdev* rdev) { return rdev->lli.adapter; }
const IWARP_MODE_OPS* _Ops(xriw_rdev* rdev) { return _Adapter(rdev)->IwarpModeOps; }
BOOLEAN _IsVf(xriw_rdev* rdev) { return _Adapter(rdev)->NicModeOps->IsVfMode != 0; }

ULONG _NextRxqIndex(ULONG nrxq)
{
    ULONG index = (ULONG)InterlockedCompareExchange(&xriw_cq_rxq_index, 0, 0);
    // The index is shared by every adapter: one with fewer queues than the last starts
    // again at 1 rather than name a queue it does not have.
    if (index >= nrxq) index = 1;
    ULONG next = nrxq != 0 ? (index + 1) % nrxq : 1;
    if (next == 0) next = 1;
    InterlockedExchange(&xriw_cq_rxq_index, (LONG)next);
    return index;
}

// One warning per driver load for a user library this driver cannot serve, whichever
// of the two it is.
volatile LONG xriw_cq_library_warned = 0;

void _WarnLibraryOnce(const char* text)
{
    if (InterlockedExchange(&xriw_cq_library_warned, 1) == 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s", text);
}

// The user library's request: 24 bytes, its CQE size (64) first. 0, -22 or -14.
int _CheckUserLibrary(const ib_udata* udata)
{
    if (udata == NULL || udata->inlen != XRIW_CREATE_CQ_REQ_SIZE) {
        _WarnLibraryOnce("WARNING: downlevel libtarnet. RDMA cannot be supported with this driver/lib combination.  "
                         "Please update libtarnet.");
        return -RDMA_EINVAL;
    }
    ULONG64 cqe_size = 0;
    if (copy_from_user_buf(&cqe_size, udata->inbuf, sizeof(cqe_size)) != 0) return -RDMA_EFAULT;
    if (cqe_size != XRIW_CQE_SIZE) {
        _WarnLibraryOnce("WARNING: driver/lib cqe_size mismatch. RDMA cannot be supported with this driver/lib "
                         "combination.  Please update libtarnet.");
        return -RDMA_EINVAL;
    }
    return 0;
}

void _FreeRings(xriw_rdev* rdev, xriw_hw_cq* cq)
{
    if (cq->pmh != NULL) tarnet_free_dma_mem(_Adapter(rdev), cq->pmh);
    cq->pmh = NULL;
    cq->queue = NULL;
    rdma_free(cq->sw_queue, kSwQueueTag);
    cq->sw_queue = NULL;
}

// Sends the request in `buf` and waits for the firmware's answer. `unanswered`: the
// request went out and no answer came (the firmware may have carried it out).
int _SendAndWait(xriw_rdev* rdev, skb* buf, pkt_ctx* spare, xriw_wait_record* wr, ULONG64 cookie, ULONG cqid,
                 const char* caller, BOOLEAN* unanswered)
{
    *unanswered = FALSE;
    G7PutBe64(buf->data + G7NIC_RI_WR_COOKIE, cookie);
    int ret = xriw_ofld_send(rdev, buf, spare, NULL);
    if (ret == 0) {
        BOOLEAN answered = FALSE;
        ret = xriw_wait_for_reply(rdev, wr, 0, cqid, caller, &answered);
        *unanswered = !answered;
    }
    xriw_wait_record_forget(wr);
    return ret;
}

// The request's header: opcode, reply wanted, one resource; 4 units. The cookie comes
// when the request goes out.
void _RequestHeader(PUCHAR wr, UCHAR op, ULONG cqid)
{
    G7PutBe32(wr, G7NIC_RI_RES_WR_CQ_WORD0);
    G7PutBe32(wr + 4, G7NIC_RI_RES_WR_CQ_LEN16);
    wr[G7NIC_RI_RES_TYPE] = G7NIC_RI_RES_TYPE_CQ;
    wr[G7NIC_RI_RES_OP] = op;
    G7PutBe32(wr + G7NIC_RI_RES_CQID, cqid);
}

void _FreeCqRecord(xriw_rdev* rdev, xriw_cq* chp)
{
    if (chp->destroy_skb != NULL) _Ops(rdev)->free_skb(_Adapter(rdev), chp->destroy_skb);
    rdma_free(chp->destroy_spare, kSpareTag);
    rdma_free(chp, kCqTag);
}

// Hands the user library its CQ: two mapping keys (the ring, the doorbell page), the
// reply, and the two ranges the keys map. 0, -12, -22 (a reply that does not fit) or
// -14; the caller then takes the CQ down.
int _PublishUserCq(xriw_rdev* rdev, xriw_cq* chp, ib_udata* udata)
{
    xriw_hw_cq* cq = &chp->cq;
    auto* ring = (xriw_mm_entry*)rdma_zalloc(sizeof(xriw_mm_entry), kRingEntryTag);
    auto* doorbell = (xriw_mm_entry*)rdma_zalloc(sizeof(xriw_mm_entry), kDoorbellEntryTag);
    int ret = 0;
    if (ring == NULL || doorbell == NULL) {
        ret = -RDMA_ENOMEM;
    } else {
        const ULONG key = xriw_take_mmap_keys(chp->ucontext, 2);
        xriw_create_cq_resp resp = {};
        resp.key = key;
        resp.gts_key = key + XRIW_MMAP_KEY_STEP;
        resp.memsize = cq->memsize;
        resp.cqid = cq->cqid;
        resp.size = cq->size;
        resp.qid_mask = rdev->qpmask;
        if (udata->outlen < sizeof(resp))
            ret = -RDMA_EINVAL;
        else if (copy_to_user_buf(udata->outbuf, &resp, sizeof(resp)) != 0)
            ret = -RDMA_EFAULT;
        if (ret == 0) {
            xriw_fill_ring_mmap(ring, cq->pmh, cq->dma_addr, key, (ULONG)cq->memsize);
            insert_mmap(chp->ucontext, ring);
            // The page of the doorbell window that holds this CQ's doorbell.
            doorbell->addr = (ULONG64)(ULONG_PTR)(rdev->bar2 + (cq->ugts - rdev->udb_base));
            doorbell->pa = cq->ugts;
            doorbell->key = key + XRIW_MMAP_KEY_STEP;
            doorbell->len = PAGE_SIZE;
            insert_mmap(chp->ucontext, doorbell);
            return 0;
        }
    }
    rdma_free(ring, kRingEntryTag);
    rdma_free(doorbell, kDoorbellEntryTag);
    return ret;
}

}  // namespace

xriw_cq_sizing xriw_cq_size(ULONG entries, BOOLEAN user)
{
    const ULONG64 e = ((ULONG64)entries + 17) & ~15ull;
    ULONG64 slots = 2 * e;
    if (slots > XRIW_CQ_MAX_SLOTS) slots = XRIW_CQ_MAX_SLOTS;
    if (slots < XRIW_CQ_MIN_SLOTS) slots = XRIW_CQ_MIN_SLOTS;
    ULONG64 memsize = slots * XRIW_CQE_SIZE;
    if (user) {
        // A user CQ is mapped in whole pages: the ring takes the page it starts, within
        // the firmware's limit.
        memsize = (memsize + PAGE_SIZE - 1) & ~(ULONG64)(PAGE_SIZE - 1);
        while (memsize / XRIW_CQE_SIZE > XRIW_CQ_MAX_SLOTS) memsize -= PAGE_SIZE;
        slots = memsize / XRIW_CQE_SIZE;
    }
    xriw_cq_sizing s;
    s.slots = (ULONG)slots;
    s.memsize = memsize;
    s.reported = (ULONG)(e - 2);
    return s;
}

int create_cq(xriw_rdev* rdev, xriw_hw_cq* cq, xriw_id_cache* owner)
{
    const BOOLEAN user = owner != &rdev->resource_cache;
    NicCtx* adapter = _Adapter(rdev);
    const IWARP_MODE_OPS* ops = _Ops(rdev);
    int ret = -RDMA_ENOMEM;
    skb* buf = NULL;
    xriw_wait_record wr;
    ULONG64 cookie = 0;

    if (xriw_refuse_create(rdev)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s: firmware silent, CQ not created", kDevName);
        return -RDMA_ETIMEDOUT;
    }
    cq->cqid = xriw_get_cqid(rdev, owner);
    if (cq->cqid == 0) return -RDMA_ENOMEM;
    // A virtual function's ids are already in the adapter-wide space: they come from the
    // physical function's own tables, whose range start the function is given as the
    // adapter-wide start too, so the adapter-wide base less the local base
    // (lli.cq_physid_off) is 0 and the id goes to the adapter as it is.

    if (!user) {
        cq->sw_queue = (PUCHAR)rdma_zalloc((SIZE_T)cq->memsize, kSwQueueTag);
        if (cq->sw_queue == NULL) goto err;
    }
    {
        PVOID va = NULL;
        PHYSICAL_ADDRESS pa = {};
        if (!NT_SUCCESS(tarnet_alloc_dma_mem(adapter, (ULONG)cq->memsize, &va, &pa, &cq->pmh))) goto err;
        cq->queue = (PUCHAR)va;
        cq->dma_addr = (ULONG64)pa.QuadPart;
        memset(cq->queue, 0, (size_t)cq->memsize);
    }
    if (_IsVf(rdev)) {
        // The id relative to the function's local queue base: the id itself, the two bases
        // being one (above); the bus maps only ids of the function's own ranges. Mapped
        // before the firmware makes the CQ: a user CQ without its page is refused while
        // the firmware holds nothing to reset.
        cq->bar2_va = (PUCHAR)(ULONG_PTR)ops->map_db_page(rdev, 1, cq->cqid, &cq->bar2_qid);
        if (cq->bar2_va == NULL && user) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CQ, "%s: cqid %u not in BAR2 range.", kDevName, cq->cqid);
            ret = -RDMA_EINVAL;
            goto err;
        }
    }
    buf = ops->alloc_skb(_Adapter(rdev), G7NIC_RI_RES_WR_CQ_SIZE, kRequestTag);
    if (buf == NULL) goto err;
    buf->queue = 1;  // the control path
    {
        PUCHAR w = skb_put(buf, G7NIC_RI_RES_WR_CQ_SIZE);
        memset(w, 0, G7NIC_RI_RES_WR_CQ_SIZE);
        xriw_init_wait_record(&wr);
        _RequestHeader(w, G7NIC_RI_RES_OP_CREATE, cq->cqid);
        const ULONG index = _NextRxqIndex(rdev->lli.nrxq);
        const USHORT iqid = ops->get_cq_iq_id(rdev, index);
        cq->rxq_id = (UCHAR)index;
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "[nicx] %s(): cqid:%u ciq:%u ciq_ids_array_index:%d", __func__,
                 cq->cqid, (ULONG)iqid, (int)index);
        G7PutBe32(w + G7NIC_RI_RES_CQ_IQ, G7NIC_RI_RES_CQ_IQ_BITS | (iqid & G7NIC_RI_RES_CQ_IQ_MASK));
        const ULONG port = G7Nic_GetPortId(rdev->lli.port);
        G7PutBe16(w + G7NIC_RI_RES_CQ_PORT, (USHORT)((port & 0xF) << G7NIC_RI_RES_CQ_PORT_SHIFT |
                                                     G7NIC_RI_RES_CQ_PORT_BITS | G7NIC_RI_RES_CQE_SIZE_64));
        G7PutBe16(w + G7NIC_RI_RES_CQ_SLOTS, cq->size);
        G7PutBe64(w + G7NIC_RI_RES_CQ_RING, cq->dma_addr);
    }
    cookie = xriw_wait_record_expect(&wr);
    if (cookie == 0) {
        ops->free_skb(_Adapter(rdev), buf);
        goto err;
    }
    {
        BOOLEAN unanswered = FALSE;
        ret = _SendAndWait(rdev, buf, NULL, &wr, cookie, cq->cqid, "create_cq", &unanswered);
        if (ret != 0 && unanswered) {
            // The adapter may have made the CQ and write its ring: the ring and the id
            // stay, for the caller to keep.
            cq->created = 1;
            cq->rdev = rdev;
            return ret;
        }
    }
    if (ret != 0) goto err;

    cq->created = 1;
    cq->gts = rdev->lli.gts_reg;
    cq->rdev = rdev;
    if (user)
        cq->ugts = ((ULONG64)rdev->udb_base + ((ULONG64)cq->cqid << rdev->cqshift)) & ~(ULONG64)(PAGE_SIZE - 1);
    return 0;

err:
    _FreeRings(rdev, cq);
    xriw_put_cqid(rdev, cq->cqid, owner);
    cq->cqid = 0;
    return ret;
}

int destroy_cq(xriw_rdev* rdev, xriw_hw_cq* cq, xriw_id_cache* owner, skb* buf, pkt_ctx* spare)
{
    xriw_wait_record wr;
    xriw_init_wait_record(&wr);
    buf->queue = 1;
    PUCHAR w = skb_put(buf, G7NIC_RI_RES_WR_CQ_SIZE);
    memset(w, 0, G7NIC_RI_RES_WR_CQ_SIZE);
    _RequestHeader(w, G7NIC_RI_RES_OP_RESET, cq->cqid);
    int ret;
    const ULONG64 cookie = xriw_wait_record_expect_or_stop(rdev, &wr);
    if (cookie != 0) {
        BOOLEAN unanswered = FALSE;
        ret = _SendAndWait(rdev, buf, spare, &wr, cookie, cq->cqid, "destroy_cq", &unanswered);
    } else {
        _Ops(rdev)->free_skb(_Adapter(rdev), buf);
        ExFreePool(spare);
        ret = -RDMA_EIO;
    }
    // The ring goes only once the adapter has let the CQ go: a reset that never reached
    // it, or that it never answered, leaves it writing completions there.
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "%s: cqid %u not reset (%d), its ring kept", kDevName,
                 cq->cqid, ret);
        return ret;
    }
    cq->created = 0;
    _FreeRings(rdev, cq);
    xriw_put_cqid(rdev, cq->cqid, owner);
    return ret;
}

void xriw_keep_cq(xriw_dev* dev, xriw_cq* chp)
{
    // A user CQ's ring keys go now: its library maps nothing more of it.
    xriw_withdraw_ring_mmaps(chp->ucontext, chp->cq.pmh);
    chp->ucontext = NULL;
    chp->kept.kind = XRIW_HELD_CQ;
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    InsertTailList(&dev->raw_kept, &chp->kept.entry);
    KeReleaseSpinLock(&dev->lock, irql);
}

void xriw_free_kept_cq(xriw_dev* dev, xriw_cq* chp)
{
    // The id is not given back: the id caches go with the device.
    _FreeRings(&dev->rdev, &chp->cq);
    _FreeCqRecord(&dev->rdev, chp);
}

namespace {

// Gives back a CQ record whose creation or destruction ended: kept while the adapter
// may still hold the CQ.
void _ReleaseCq(xriw_dev* dev, xriw_cq* chp)
{
    if (chp->cq.created)
        xriw_keep_cq(dev, chp);
    else
        _FreeCqRecord(&dev->rdev, chp);
}

}  // namespace

ib_cq* xriw_create_cq(ib_device* device, int entries, int vector, ib_ucontext* context, ib_udata* udata)
{
    UNREFERENCED_PARAMETER(vector);
    auto* dev = (xriw_dev*)device;
    xriw_rdev* rdev = &dev->rdev;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CQ, "%s ib_dev %p entries %d", __func__, device, entries);
    if (entries < 0) return (ib_cq*)ERR_PTR(-RDMA_EINVAL);
    const BOOLEAN user = context != NULL;
    if (user) {
        const int bad = _CheckUserLibrary(udata);
        if (bad != 0) return (ib_cq*)ERR_PTR(bad);
    }

    auto* chp = (xriw_cq*)rdma_zalloc(sizeof(xriw_cq), kCqTag);
    if (chp == NULL) return (ib_cq*)ERR_PTR(-RDMA_ENOMEM);
    chp->destroy_skb = _Ops(rdev)->alloc_skb(_Adapter(rdev), G7NIC_RI_RES_WR_CQ_SIZE, kDestroySkbTag);
    chp->destroy_spare = (pkt_ctx*)rdma_zalloc(PKT_CTX_HEADER_SIZE + G7NIC_RI_RES_WR_CQ_SIZE, kSpareTag);
    if (chp->destroy_skb == NULL || chp->destroy_spare == NULL) {
        _FreeCqRecord(rdev, chp);
        return (ib_cq*)ERR_PTR(-RDMA_ENOMEM);
    }

    const xriw_cq_sizing sizing = xriw_cq_size((ULONG)entries, user);
    chp->cq.memsize = sizing.memsize;
    chp->cq.size = (USHORT)sizing.slots;
    chp->cq.gen = 1;
    chp->ucontext = user ? to_xriw_ucontext(context) : NULL;
    xriw_id_cache* owner = user ? &chp->ucontext->uctx : &rdev->resource_cache;
    int ret = create_cq(rdev, &chp->cq, owner);
    if (ret != 0) {
        _ReleaseCq(dev, chp);
        return (ib_cq*)ERR_PTR(ret);
    }
    chp->dev = dev;
    chp->cq.size--;  // the last slot is the status entry
    KeInitializeSpinLock(&chp->lock);
    chp->ref_count = 1;
    xriw_init_counted_event(&chp->wait);
    chp->ibcq.cqe = sizing.reported;

    if (chp->cq.cqid >= dev->cqtab_count) {
        destroy_cq(rdev, &chp->cq, owner, chp->destroy_skb, chp->destroy_spare);
        chp->destroy_skb = NULL;
        chp->destroy_spare = NULL;
        _ReleaseCq(dev, chp);
        return (ib_cq*)ERR_PTR(-RDMA_EPERM);
    }
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    dev->cqtab[chp->cq.cqid] = chp;
    KeReleaseSpinLock(&dev->lock, irql);

    if (user) {
        ret = _PublishUserCq(rdev, chp, udata);
        if (ret != 0) {
            KeAcquireSpinLock(&dev->lock, &irql);
            dev->cqtab[chp->cq.cqid] = NULL;
            KeReleaseSpinLock(&dev->lock, irql);
            destroy_cq(rdev, &chp->cq, owner, chp->destroy_skb, chp->destroy_spare);
            chp->destroy_skb = NULL;
            chp->destroy_spare = NULL;
            _ReleaseCq(dev, chp);
            return (ib_cq*)ERR_PTR(ret);
        }
    }

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CQ,
             "%s cqid 0x%0x chp %p IQ size %u CQ size %u ULP size %u memsize %lu, dma_addr 0x%0llx", __func__,
             chp->cq.cqid, chp, (ULONG)chp->cq.size + 1, (ULONG)chp->cq.size, chp->ibcq.cqe,
             (unsigned long)chp->cq.memsize, (unsigned long long)chp->cq.dma_addr);
    return &chp->ibcq;
}

int xriw_destroy_cq(ib_cq* ibcq)
{
    xriw_cq* chp = to_xriw_cq(ibcq);
    xriw_dev* dev = chp->dev;
    xriw_rdev* rdev = &dev->rdev;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CQ, "%s ib_cq %p", __func__, ibcq);

    // Out of the table under the device lock, which event delivery takes to find the CQ
    // and its reference: after this no one takes a new one.
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    if (chp->cq.cqid < dev->cqtab_count && dev->cqtab[chp->cq.cqid] == chp) dev->cqtab[chp->cq.cqid] = NULL;
    KeReleaseSpinLock(&dev->lock, irql);

    if (InterlockedDecrement(&chp->ref_count) != 0) {
        // The last holder sets the event once it is done with the CQ.
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&chp->wait.lock, &lh);
        chp->wait.count++;
        rdma_spin_unlock(&lh);
        do {
            KeWaitForSingleObject(&chp->wait.event, Executive, KernelMode, FALSE, NULL);
        } while (InterlockedCompareExchange(&chp->ref_count, 0, 0) != 0);
        rdma_spin_lock(&chp->wait.lock, &lh);
        if (--chp->wait.count == 0) KeClearEvent(&chp->wait.event);
        rdma_spin_unlock(&lh);
    }

    xriw_id_cache* owner = chp->ucontext != NULL ? &chp->ucontext->uctx : &rdev->resource_cache;
    // A ring key its library never mapped goes with the CQ.
    xriw_withdraw_ring_mmaps(chp->ucontext, chp->cq.pmh);
    destroy_cq(rdev, &chp->cq, owner, chp->destroy_skb, chp->destroy_spare);
    chp->destroy_skb = NULL;
    chp->destroy_spare = NULL;
    _ReleaseCq(dev, chp);
    return 0;
}

int xriw_modify_cq(ib_cq* ibcq, ULONG count, ULONG value, PVOID context)
{
    UNREFERENCED_PARAMETER(count);
    UNREFERENCED_PARAMETER(context);
    xriw_cq* chp = to_xriw_cq(ibcq);
    if (value == chp->intr_time) return 0;
    xriw_rdev* rdev = &chp->dev->rdev;
    NicCtx* adapter = _Adapter(rdev);
    ULONG index = 0;
    // The queue keeps its own moderation when the adapter says so.
    if (G7Iwarp_CqPktCntIdx(adapter, value, chp->cq.rxq_id, &index) != 0) return 0;
    chp->intr_time = value;
    const ULONG id = G7NIC_FW_PARAM_IQ_PKT_CNT_IDX | _Ops(rdev)->get_cq_iq_id(rdev, chp->cq.rxq_id);
    return G7Iwarp_SetFwParams(adapter, 1, &id, &index);
}

int xriw_arm_cq(ib_cq* ibcq, int flags)
{
    xriw_cq* chp = to_xriw_cq(ibcq);
    xriw_rdev* rdev = &chp->dev->rdev;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&chp->lock, &lh);
    const int ret = _Ops(rdev)->cq_arm(chp, rdev, (flags & 3) == IB_CQ_SOLICITED ? 1 : 0);
    rdma_spin_unlock(&lh);
    return (flags & IB_CQ_REPORT_MISSED_EVENTS) != 0 ? ret : 0;
}
