// RC queue pairs: finding a QP by number and counting its references.
#include "nic/trace_log.h"

#include "iwarp/qp.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/adapter_access.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "iwarp/ofld_send.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/raw_qp.h"
#include "iwarp/resource_pool.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/tx_wr.h"
#include "rdma/err.h"
#include "rdma/idr.h"
#include "rdma/mem.h"
#include "rdma/skb.h"
#include "rdma/sync.h"
#include "uverbs/uobject.h"

ib_qp* xriw_get_qp(ib_device* device, int qpn)
{
    auto* dev = (xriw_dev*)device;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_dev %p qpn 0x%x", __func__, device, (ULONG)qpn);
    if (qpn < 0) return NULL;
    // Found and referenced under the device lock, under which the destroyer takes the
    // QP out of the table: a QP found here lives until the reference is dropped.
    xriw_qp* qp = xriw_get_qp_ref(dev, (ULONG)qpn);
    return qp != NULL ? &qp->ibqp : NULL;
}

void xriw_qp_add_ref(ib_qp* ibqp)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_qp %p", __func__, ibqp);
    if (ibqp->qp_type == IB_QPT_RC) InterlockedIncrement(&to_xriw_qp(ibqp)->refcnt);
    if (ibqp->qp_type == IB_QPT_RAW_PACKET) InterlockedIncrement(&to_xriw_raw_qp(ibqp)->refcnt);
}

void xriw_qp_rem_ref(ib_qp* ibqp)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_qp %p", __func__, ibqp);
    // The type is read once, before the reference goes: once it has gone the destroyer
    // may free the QP.
    const ULONG type = ibqp->qp_type;
    if (type == IB_QPT_RC) {
        xriw_qp* qp = to_xriw_qp(ibqp);
        if (InterlockedDecrement(&qp->refcnt) == 0) KeSetEvent(&qp->released, 0, FALSE);
    } else if (type == IB_QPT_RAW_PACKET) {
        xriw_raw_qp* qp = to_xriw_raw_qp(ibqp);
        if (InterlockedDecrement(&qp->refcnt) == 0) KeSetEvent(&qp->released, 0, FALSE);
    }
}

// ---------------------------------------------------------------------------
// Id maps of the device

namespace {
constexpr ULONG kIdrLayerTag = RDMA_TAG("trn1");
}  // namespace

int insert_handle(xriw_dev* dev, idr* map, PVOID handle, ULONG id)
{
    int err;
    int newid = -1;
    do {
        if (!idr_pre_get(map, kIdrLayerTag)) return -RDMA_ENOMEM;
        // The device lock is taken in its ordinary form everywhere: one lock, one form.
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        err = idr_get_new_above(map, handle, (int)id, &newid);
        // The lowest free id at or above `id` is another one when `id` is taken.
        if (err == 0 && newid != (int)id) {
            idr_remove(map, newid);
            err = -RDMA_EINVAL;
        }
        KeReleaseSpinLock(&dev->lock, irql);
    } while (err == -RDMA_EAGAIN);
    return err;
}

void remove_handle(xriw_dev* dev, idr* map, ULONG id)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    idr_remove(map, (int)id);
    KeReleaseSpinLock(&dev->lock, irql);
}

PVOID get_handle(xriw_dev* dev, idr* map, ULONG id)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    PVOID p = idr_find(map, (int)id);
    KeReleaseSpinLock(&dev->lock, irql);
    return p;
}

// ---------------------------------------------------------------------------
// Creation and destruction.

namespace {

constexpr ULONG kQpTag = RDMA_TAG("qp23");
constexpr ULONG kRequestTag = RDMA_TAG("qp04");
constexpr ULONG kSwSqTag = RDMA_TAG("qp19");
constexpr ULONG kSwRqTag = RDMA_TAG("qp20");
constexpr ULONG kMmTags[4] = {RDMA_TAG("qp09"), RDMA_TAG("qp10"), RDMA_TAG("qp11"), RDMA_TAG("qp12")};

NicCtx* _Adapter(xriw_rdev* rdev) { return rdev->lli.adapter; }
const IWARP_MODE_OPS* _Ops(xriw_rdev* rdev) { return _Adapter(rdev)->IwarpModeOps; }

ULONG _PowerOfTwoAtLeast(ULONG v)
{
    ULONG p = 1;
    while (p < v) p <<= 1;
    return p;
}

void _PutResource(PUCHAR res, UCHAR type, ULONG qid, ULONG cqid, ULONG txchan, ULONG units, ULONG64 ring)
{
    res[G7NIC_FW_RI_RES_TYPE] = type;
    res[G7NIC_FW_RI_RES_OP] = G7NIC_RI_RES_OP_CREATE;
    G7PutBe32(res + G7NIC_FW_RI_RES_QID, qid);
    G7PutBe32(res + G7NIC_FW_RI_RES_CQ, (cqid & G7NIC_FW_RI_RES_CQ_ID_MASK) |
                                            txchan << G7NIC_FW_RI_RES_CQ_CHANNEL_SHIFT | G7NIC_FW_RI_RES_CQ_BIT22);
    G7PutBe32(res + G7NIC_FW_RI_RES_UNITS, G7NIC_FW_RI_RES_UNITS_BITS | (units & G7NIC_FW_RI_RES_UNITS_MASK));
    G7PutBe64(res + G7NIC_FW_RI_RES_RING, ring);
}

// Creates both queues in the firmware and waits for its answer. `unanswered`: the
// request went out and no answer came.
int _CreateInFirmware(xriw_rdev* rdev, xriw_wq* wq, ULONG scqid, ULONG rcqid, BOOLEAN* unanswered)
{
    *unanswered = FALSE;
    const IWARP_MODE_OPS* ops = _Ops(rdev);
    skb* buf = ops->alloc_skb(_Adapter(rdev), G7NIC_FW_RI_RES_WR_QP_SIZE, kRequestTag);
    if (buf == NULL) return -RDMA_ENOMEM;
    buf->queue = 1;  // the control path
    PUCHAR w = skb_put(buf, G7NIC_FW_RI_RES_WR_QP_SIZE);
    memset(w, 0, G7NIC_FW_RI_RES_WR_QP_SIZE);
    xriw_wait_record wr;
    xriw_init_wait_record(&wr);
    // Bits 23..8 carry the VF index + 1, all ones (so 0 in 16 bits) on the physical
    // function.
    const ULONG vf = (rdev->lli.port != NULL ? (ULONG)rdev->lli.port->VfNumber : 0) + 1;
    const ULONG vf_bits = _Adapter(rdev)->NicModeOps->IsVfMode != 0 ? (vf & 0xFFFF) << 8 : 0;
    G7PutBe32(w, G7NIC_FW_RI_RES_WR_QP_WORD0 | vf_bits);
    G7PutBe32(w + 4, G7NIC_FW_RI_RES_WR_QP_LEN16);
    const ULONG txchan = G7Nic_GetTxChan(rdev->lli.port);
    // The SQ resource names the receive CQ and the RQ resource the send CQ: the adapter
    // routes completions by the CQs of the QP's init, not by these words.
    _PutResource(w + G7NIC_FW_RI_RES_SQ, G7NIC_RI_RES_TYPE_SQ, wq->sq.qid, rcqid, txchan,
                 (ULONG)wq->sq.size * 5 + 1, wq->sq.dma_addr);
    _PutResource(w + G7NIC_FW_RI_RES_RQ, G7NIC_RI_RES_TYPE_RQ, wq->rq.qid, scqid, txchan,
                 (ULONG)wq->rq.size * 2 + 1, wq->rq.dma_addr);
    const ULONG64 cookie = xriw_wait_record_expect(&wr);
    if (cookie == 0) {
        ops->free_skb(_Adapter(rdev), buf);
        return -RDMA_ENOMEM;
    }
    // Big-endian, as the reply handler reads it back.
    G7PutBe64(w + G7NIC_RI_WR_COOKIE, cookie);
    int ret = xriw_ofld_send(rdev, buf, NULL, NULL);
    if (ret == 0) {
        BOOLEAN answered = FALSE;
        ret = xriw_wait_for_reply(rdev, &wr, 0, wq->sq.qid, "alloc_rc_queues", &answered);
        *unanswered = !answered;
    }
    xriw_wait_record_forget(&wr);
    return ret;
}

ULONG64 _DoorbellAddress(xriw_rdev* rdev, ULONG qid, BOOLEAN user)
{
    const ULONG64 page = ((ULONG64)qid << rdev->qpshift) & ~(ULONG64)0xFFF;
    if (user) return (ULONG64)rdev->udb_base + page;
    return (ULONG64)(ULONG_PTR)rdev->bar2 + page + (ULONG64)(qid & rdev->qpmask) * G7NIC_DB_SEGMENT_SIZE + 8;
}

void _FreeRings(xriw_rdev* rdev, xriw_wq* wq)
{
    NicCtx* adapter = _Adapter(rdev);
    if (wq->rq.pmh != NULL) tarnet_free_dma_mem(adapter, wq->rq.pmh);
    wq->rq.pmh = NULL;
    wq->rq.queue = NULL;
    if (wq->sq.pmh != NULL) tarnet_free_dma_mem(adapter, wq->sq.pmh);
    wq->sq.pmh = NULL;
    wq->sq.queue = NULL;
}

void _FreeMmEntries(xriw_mm_entry** mm)
{
    for (int i = 0; i < 4; i++) {
        rdma_free(mm[i], kMmTags[i]);
        mm[i] = NULL;
    }
}

// A user QP's keys of its rings that its library never mapped go with the QP.
void _WithdrawRingKeys(xriw_rdev* rdev, xriw_wq* wq, xriw_id_cache* owner)
{
    if (owner == NULL || owner == &rdev->resource_cache) return;
    xriw_ucontext* context = CONTAINING_RECORD(owner, xriw_ucontext, uctx);
    xriw_withdraw_ring_mmaps(context, wq->sq.pmh);
    xriw_withdraw_ring_mmaps(context, wq->rq.pmh);
}

// What a QP's creation settles before the firmware makes its queues.
struct _PublishSteps {
    xriw_dev* dev;
    xriw_ucontext* ucontext;  // NULL for a kernel QP
    ib_udata* udata;
    xriw_mm_entry* mm[4];     // a user QP's mapping records, allocated beforehand
    ULONG key;                // the first of their keys
};

// The QP's place in the table, and a user QP's reply in its library's buffer: a QP that
// can have neither is refused while the firmware holds nothing of it.
int _BeforeFirmware(PVOID context, xriw_wq* wq)
{
    auto* steps = (_PublishSteps*)context;
    xriw_dev* dev = steps->dev;
    if (wq->sq.qid >= dev->qptab_count) return -RDMA_EPERM;
    if (steps->ucontext == NULL) return 0;
    xriw_create_qp_resp resp;
    memset(&resp, 0, sizeof(resp));
    steps->key = xriw_take_mmap_keys(steps->ucontext, 4);
    resp.sq_key = steps->key;
    resp.rq_key = steps->key + XRIW_MMAP_KEY_STEP;
    resp.sq_db_gts_key = steps->key + 2 * XRIW_MMAP_KEY_STEP;
    resp.rq_db_gts_key = steps->key + 3 * XRIW_MMAP_KEY_STEP;
    resp.sq_memsize = wq->sq.memsize;
    resp.rq_memsize = wq->rq.memsize;
    resp.sqid = wq->sq.qid;
    resp.rqid = wq->rq.qid;
    resp.sq_size = wq->sq.size;
    resp.rq_size = wq->rq.size;
    resp.qid_mask = dev->rdev.qpmask;
    return copy_to_user_buf(steps->udata->outbuf, &resp, sizeof(resp)) != 0 ? -RDMA_EFAULT : 0;
}

}  // namespace

int alloc_rc_queues(xriw_rdev* rdev, xriw_wq* wq, ULONG scqid, ULONG rcqid, xriw_id_cache* owner, BOOLEAN user,
                    xriw_before_firmware before, PVOID context, BOOLEAN* held)
{
    NicCtx* adapter = _Adapter(rdev);
    int ret = -RDMA_ENOMEM;
    *held = FALSE;
    if (xriw_refuse_create(rdev)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: firmware silent, QP not created", __func__);
        return -RDMA_ETIMEDOUT;
    }
    wq->sq.qid = xriw_get_qpid(rdev, owner);
    if (wq->sq.qid == 0) return -RDMA_ENOMEM;
    wq->rq.qid = xriw_get_qpid(rdev, owner);
    if (wq->rq.qid == 0) {
        xriw_put_qpid(rdev, wq->sq.qid, owner);
        wq->sq.qid = 0;
        return -RDMA_ENOMEM;
    }
    if (!user) {
        wq->sq.sw_sq = (xriw_swsqe*)rdma_zalloc(sizeof(xriw_swsqe) * wq->sq.size, kSwSqTag);
        wq->rq.sw_rq = (ULONG64*)rdma_zalloc(sizeof(ULONG64) * wq->rq.size, kSwRqTag);
        if (wq->sq.sw_sq == NULL || wq->rq.sw_rq == NULL) goto err;
    }
    wq->rq.rqt_size = (USHORT)_PowerOfTwoAtLeast(wq->rq.size);
    wq->rq.rqt_hwaddr = _Ops(rdev)->rqtpool_alloc(rdev, wq->rq.rqt_size);
    if (wq->rq.rqt_hwaddr == 0) goto err;
    {
        PVOID va = NULL;
        PHYSICAL_ADDRESS pa = {};
        if (!NT_SUCCESS(tarnet_alloc_dma_mem(adapter, (ULONG)wq->sq.memsize, &va, &pa, &wq->sq.pmh))) goto err;
        wq->sq.queue = (PUCHAR)va;
        wq->sq.dma_addr = (ULONG64)pa.QuadPart;
        wq->sq.phys_addr = (ULONG64)pa.QuadPart;
        memset(va, 0, (size_t)wq->sq.memsize);
        if (!NT_SUCCESS(tarnet_alloc_dma_mem(adapter, (ULONG)wq->rq.memsize, &va, &pa, &wq->rq.pmh))) goto err;
        wq->rq.queue = (PUCHAR)va;
        wq->rq.dma_addr = (ULONG64)pa.QuadPart;
        memset(va, 0, (size_t)wq->rq.memsize);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s sq base va 0x%p pa 0x%llx rq base va 0x%p pa 0x%llx", __func__,
             wq->sq.queue, (unsigned long long)wq->sq.dma_addr, wq->rq.queue, (unsigned long long)wq->rq.dma_addr);
    wq->db = rdev->lli.db_reg;
    wq->gts = rdev->lli.gts_reg;
    wq->sq.udb = _DoorbellAddress(rdev, wq->sq.qid, user);
    wq->rq.udb = _DoorbellAddress(rdev, wq->rq.qid, user);
    if (adapter->NicModeOps->IsVfMode != 0) {
        wq->rq.bar2_va = (PUCHAR)(ULONG_PTR)_Ops(rdev)->map_db_page(rdev, 0, wq->rq.qid, &wq->rq.bar2_qid);
        wq->sq.bar2_va = (PUCHAR)(ULONG_PTR)_Ops(rdev)->map_db_page(rdev, 0, wq->sq.qid, &wq->sq.bar2_qid);
        // A function has no other doorbell: a queue without its page could never be rung.
        if (wq->rq.bar2_va == NULL || wq->sq.bar2_va == NULL) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_QP, "%s: qid %u/%u not in BAR2 range.", __func__,
                     wq->sq.qid, wq->rq.qid);
            ret = -RDMA_EINVAL;
            goto err;
        }
    }
    wq->rdev = rdev;
    wq->rq.msn = 1;
    if (before != NULL) {
        ret = before(context, wq);
        if (ret != 0) goto err;
    }
    ret = -RDMA_ENOMEM;
    if (_CreateInFirmware(rdev, wq, scqid, rcqid, held) != 0) {
        if (*held) return ret;
        goto err;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s sqid 0x%x rqid 0x%x kdb 0x%p squdb 0x%llx rqudb 0x%llx",
             __func__, wq->sq.qid, wq->rq.qid, (PVOID)wq->db, (unsigned long long)wq->sq.udb,
             (unsigned long long)wq->rq.udb);
    return 0;

err:
    _FreeRings(rdev, wq);
    if (wq->rq.rqt_hwaddr != 0) _Ops(rdev)->rqtpool_free(rdev, wq->rq.rqt_hwaddr, wq->rq.rqt_size);
    wq->rq.rqt_hwaddr = 0;
    rdma_free(wq->rq.sw_rq, kSwRqTag);
    wq->rq.sw_rq = NULL;
    rdma_free(wq->sq.sw_sq, kSwSqTag);
    wq->sq.sw_sq = NULL;
    xriw_put_qpid(rdev, wq->rq.qid, owner);
    xriw_put_qpid(rdev, wq->sq.qid, owner);
    wq->rq.qid = wq->sq.qid = 0;
    return ret;
}

int free_rc_queues(xriw_rdev* rdev, xriw_wq* wq, xriw_id_cache* owner)
{
    _WithdrawRingKeys(rdev, wq, owner);
    _FreeRings(rdev, wq);
    if (wq->rq.rqt_hwaddr != 0) _Ops(rdev)->rqtpool_free(rdev, wq->rq.rqt_hwaddr, wq->rq.rqt_size);
    wq->rq.rqt_hwaddr = 0;
    rdma_free(wq->rq.sw_rq, kSwRqTag);
    wq->rq.sw_rq = NULL;
    rdma_free(wq->sq.sw_sq, kSwSqTag);
    wq->sq.sw_sq = NULL;
    xriw_put_qpid(rdev, wq->rq.qid, owner);
    xriw_put_qpid(rdev, wq->sq.qid, owner);
    return 0;
}

int alloc_ird(xriw_dev* dev, ULONG ird)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    int ret = 0;
    if (dev->ird_budget >= ird) {
        dev->ird_budget -= ird;
    } else {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: device IRD resources exhausted", "xriw");
        ret = -RDMA_ENOMEM;
    }
    KeReleaseSpinLock(&dev->lock, irql);
    return ret;
}

void free_ird(xriw_dev* dev, ULONG ird)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    dev->ird_budget += ird;
    KeReleaseSpinLock(&dev->lock, irql);
}

xriw_qp* xriw_get_qp_ref(xriw_dev* dev, ULONG qpid)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    xriw_qp* qp = qpid < dev->qptab_count ? (xriw_qp*)dev->qptab[qpid] : NULL;
    if (qp != NULL) InterlockedIncrement(&qp->refcnt);
    KeReleaseSpinLock(&dev->lock, irql);
    return qp;
}

ib_qp* create_rc_qp(ib_pd* pd, ib_qp_init_attr* attrs, ib_udata* udata)
{
    xriw_pd* php = to_xriw_pd(pd);
    xriw_dev* dev = php->dev;
    xriw_rdev* rdev = &dev->rdev;
    const ULONG scqid = attrs->send_cq != NULL ? to_xriw_cq(attrs->send_cq)->cq.cqid : 0;
    const ULONG rcqid = attrs->recv_cq != NULL ? to_xriw_cq(attrs->recv_cq)->cq.cqid : 0;
    {
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        const BOOLEAN found = attrs->send_cq != NULL && attrs->recv_cq != NULL && scqid < dev->cqtab_count &&
                              rcqid < dev->cqtab_count && dev->cqtab[scqid] != NULL && dev->cqtab[rcqid] != NULL;
        KeReleaseSpinLock(&dev->lock, irql);
        if (!found) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
    }
    if (attrs->cap.max_inline_data > XRIW_MAX_INLINE) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
    if (attrs->srq != NULL) return (ib_qp*)ERR_PTR(-RDMA_ENOSYS);

    const ULONG rqsize = xriw_qp_queue_size(attrs->cap.max_recv_wr);
    if (attrs->cap.max_recv_wr > XRIW_MAX_RQ_SIZE || rqsize > XRIW_MAX_RQ_SIZE) return (ib_qp*)ERR_PTR(-RDMA_E2BIG);
    const ULONG sqsize = xriw_qp_queue_size(attrs->cap.max_send_wr);
    // The SQ's unit index is 16 bits and wraps at five units an entry: a depth above the
    // device's maximum WR count would write requests where the adapter does not look.
    const ULONG max_wr = 8176 - rdev->limits[XRIW_LIMIT_PAD_UNITS];
    if (attrs->cap.max_send_wr > max_wr || sqsize > XRIW_MAX_SQ_SIZE) return (ib_qp*)ERR_PTR(-RDMA_E2BIG);

    // A user QP's queues are mapped into the process of its PD's user context.
    const BOOLEAN user = udata != NULL;
    xriw_ucontext* ucontext = NULL;
    if (user) {
        ib_ucontext* owner = ib_uobject_context(pd->uobject);
        if (owner == NULL) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
        ucontext = to_xriw_ucontext(owner);
    }

    // A library whose reply buffer cannot take the reply gets nothing: refused before
    // the firmware is asked, which would otherwise hold queues nobody can free.
    if (user && udata->outlen < sizeof(xriw_create_qp_resp)) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);

    auto* qp = (xriw_qp*)rdma_zalloc(sizeof(xriw_qp), kQpTag);
    if (qp == NULL) return (ib_qp*)ERR_PTR(-RDMA_ENOMEM);
    xriw_wq* wq = &qp->wq;
    wq->sq.size = (USHORT)sqsize;
    wq->rq.size = (USHORT)rqsize;
    wq->sq.flush_cidx = -1;
    wq->sq.memsize = (ULONG64)(sqsize + 1) * XRIW_SQ_SLOT_SIZE;
    wq->rq.memsize = (ULONG64)(rqsize + 1) * XRIW_RQ_SLOT_SIZE;
    if (user) {
        wq->sq.memsize = (wq->sq.memsize + PAGE_SIZE - 1) & ~(ULONG64)(PAGE_SIZE - 1);
        wq->rq.memsize = (wq->rq.memsize + PAGE_SIZE - 1) & ~(ULONG64)(PAGE_SIZE - 1);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s sqsize %u sqmemsize %lu rqsize %u rqmemsize %lu pdid %x",
             __func__, sqsize, (unsigned long)wq->sq.memsize, rqsize, (unsigned long)wq->rq.memsize, php->pdid);
    qp->owner = user ? &ucontext->uctx : &rdev->resource_cache;

    _PublishSteps steps = {};
    steps.dev = dev;
    steps.ucontext = ucontext;
    steps.udata = udata;
    if (user) {
        for (int i = 0; i < 4; i++) {
            steps.mm[i] = (xriw_mm_entry*)rdma_zalloc(sizeof(xriw_mm_entry), kMmTags[i]);
            if (steps.mm[i] == NULL) {
                _FreeMmEntries(steps.mm);
                rdma_free(qp, kQpTag);
                return (ib_qp*)ERR_PTR(-RDMA_ENOMEM);
            }
        }
    }
    BOOLEAN held = FALSE;
    int ret = alloc_rc_queues(rdev, wq, scqid, rcqid, qp->owner, user, _BeforeFirmware, &steps, &held);
    if (ret != 0) {
        _FreeMmEntries(steps.mm);
        if (held) {
            // The adapter may have made the queues and write their rings.
            qp->db_fc.kind = XRIW_HELD_RC_QP;
            xriw_keep_rc_queues(dev, qp);
        } else {
            rdma_free(qp, kQpTag);
        }
        return (ib_qp*)ERR_PTR(ret);
    }
    // The firmware holds the queues: nothing fails from here on.
    attrs->cap.max_inline_data = XRIW_MAX_INLINE;
    attrs->cap.max_recv_wr = rqsize - 1;
    attrs->cap.max_send_wr = sqsize - 1;

    qp->dev = dev;
    // The core fills these too; the destroyer and the flush need them from the start.
    qp->ibqp.device = &dev->ibdev;
    qp->ibqp.pd = pd;
    qp->ibqp.send_cq = attrs->send_cq;
    qp->ibqp.recv_cq = attrs->recv_cq;
    qp->ibqp.qp_type = IB_QPT_RC;
    qp->attr.pd = php->pdid;
    qp->attr.scq = scqid;
    qp->attr.rcq = rcqid;
    qp->attr.sq_num_entries = attrs->cap.max_send_wr;
    qp->attr.rq_num_entries = attrs->cap.max_recv_wr;
    qp->attr.sq_max_sges = attrs->cap.max_send_sge;
    qp->attr.sq_max_sges_rdma_write = attrs->cap.max_send_sge;
    qp->attr.rq_max_sges = attrs->cap.max_recv_sge;
    qp->attr.state = XRIW_QP_STATE_IDLE;
    qp->attr.enable_rdma_read = 1;
    qp->attr.enable_rdma_write = 1;
    qp->attr.enable_bind = 1;
    KeInitializeSpinLock(&qp->lock);
    KeInitializeMutex(&qp->mutex, 0);
    xriw_init_counted_event(&qp->wait);
    KeInitializeEvent(&qp->released, NotificationEvent, FALSE);
    qp->refcnt = 1;
    InitializeListHead(&qp->db_fc.entry);
    qp->db_fc.kind = XRIW_HELD_RC_QP;
    qp->db_fc.qp = qp;
    qp->db_fc.qp_lock = &qp->lock;
    qp->ibqp.qp_num = wq->sq.qid;

    if (user) {
        xriw_mm_entry** mm = steps.mm;
        const ULONG64 kva_base = (ULONG64)(ULONG_PTR)rdev->bar2;
        xriw_fill_ring_mmap(mm[0], wq->sq.pmh, wq->sq.phys_addr, 0, (ULONG)wq->sq.memsize);
        xriw_fill_ring_mmap(mm[1], wq->rq.pmh, wq->rq.dma_addr, 0, (ULONG)wq->rq.memsize);
        mm[2]->addr = wq->sq.udb - rdev->udb_base + kva_base;
        mm[2]->pa = wq->sq.udb;
        mm[2]->len = PAGE_SIZE;
        mm[3]->addr = wq->rq.udb - rdev->udb_base + kva_base;
        mm[3]->pa = wq->rq.udb;
        mm[3]->len = PAGE_SIZE;
        for (int i = 0; i < 4; i++) {
            mm[i]->key = steps.key + (ULONG)i * XRIW_MMAP_KEY_STEP;
            insert_mmap(ucontext, mm[i]);
        }
    }
    {
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        // Pollers read the table without the device lock.
        InterlockedExchangePointer(&dev->qptab[wq->sq.qid], qp);
        KeReleaseSpinLock(&dev->lock, irql);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qhp %p sq_num_entries %d, rq_num_entries %d qpid 0x%0x",
             __func__, (PVOID)qp, (int)qp->attr.sq_num_entries, (int)qp->attr.rq_num_entries, wq->sq.qid);
    return &qp->ibqp;
}

void xriw_keep_rc_queues(xriw_dev* dev, xriw_qp* qp)
{
    _WithdrawRingKeys(&dev->rdev, &qp->wq, qp->owner);
    // The ids stay the kept QP's: the adapter may still hold contexts and write
    // completions under them, which a new QP of the id would take for its own.
    qp->owner = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    InsertTailList(&dev->raw_kept, &qp->db_fc.entry);
    KeReleaseSpinLock(&dev->lock, irql);
    G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_QP, "%s qhp %p: rings kept until the device ends", __func__, (PVOID)qp);
}

void xriw_free_kept_rc_qp(xriw_dev* dev, xriw_qp* qp)
{
    xriw_rdev* rdev = &dev->rdev;
    _FreeRings(rdev, &qp->wq);
    if (qp->wq.rq.rqt_hwaddr != 0) _Ops(rdev)->rqtpool_free(rdev, qp->wq.rq.rqt_hwaddr, qp->wq.rq.rqt_size);
    rdma_free(qp->wq.rq.sw_rq, kSwRqTag);
    rdma_free(qp->wq.sq.sw_sq, kSwSqTag);
    rdma_free(qp, kQpTag);
}

ib_qp* xriw_create_qp(ib_pd* pd, ib_qp_init_attr* attrs, ib_udata* udata)
{
    switch (attrs->qp_type) {
    case IB_QPT_RC: return create_rc_qp(pd, attrs, udata);
    case IB_QPT_RAW_PACKET: return create_raw_qp(pd, attrs, udata);
    default: return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
    }
}

namespace {

// Waits on the QP's counted event until the endpoint is unbound.
void _WaitUnbound(xriw_qp* qp)
{
    while (InterlockedCompareExchangePointer((PVOID volatile*)&qp->ep, NULL, NULL) != NULL)
        _wait_event_counted(&qp->wait, FALSE, NULL);
}

// Passes through the lock of every CQ in the device's table, each held by a reference
// meanwhile (taken under the device lock, as the CQ's destroyer takes it out).
void _PassEveryCqLock(xriw_dev* dev)
{
    for (ULONG cqid = 0; cqid < dev->cqtab_count; cqid++) {
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        auto* chp = (xriw_cq*)dev->cqtab[cqid];
        if (chp != NULL) xriw_cq_get_ref(chp);
        KeReleaseSpinLock(&dev->lock, irql);
        if (chp == NULL) continue;
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&chp->lock, &lh);
        rdma_spin_unlock(&lh);
        xriw_cq_put_ref(chp);
    }
}

// Drops the destroyer's own reference and waits until the last one is gone: for the
// event that release sets, which is its last touch of the QP. A count seen at 0 is not
// enough: the last releaser may have dropped it and not yet signalled.
void _DropAndWaitUnreferenced(xriw_qp* qp)
{
    xriw_qp_rem_ref(&qp->ibqp);
    KeWaitForSingleObject(&qp->released, Executive, KernelMode, FALSE, NULL);
}

}  // namespace

int destroy_rc_qp(xriw_qp* qp)
{
    xriw_dev* dev = qp->dev;
    xriw_rdev* rdev = &dev->rdev;
    xriw_qp_attributes attrs;
    memset(&attrs, 0, sizeof(attrs));
    attrs.next_state = XRIW_QP_STATE_ERROR;
    xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, xriw_qp_state(qp) == XRIW_QP_STATE_TERMINATE ? 1 : 0);
    _WaitUnbound(qp);
    // Completions nobody polled go with the QP, while the table still names it (its
    // adapter entries are moved as its own): left in its CQs, they would be taken for
    // the next QP of the id.
    xriw_cq* rchp = qp->ibqp.recv_cq != NULL ? to_xriw_cq(qp->ibqp.recv_cq) : NULL;
    xriw_cq* schp = qp->ibqp.send_cq != NULL ? to_xriw_cq(qp->ibqp.send_cq) : NULL;
    if (rchp != NULL) xriw_drop_qp_cqes(dev, rchp, qp->wq.sq.qid);
    if (schp != NULL && schp != rchp) xriw_drop_qp_cqes(dev, schp, qp->wq.sq.qid);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    // Cleared only while it still names this QP; pollers read the table atomically.
    if (qp->wq.sq.qid < dev->qptab_count) InterlockedCompareExchangePointer(&dev->qptab[qp->wq.sq.qid], NULL, qp);
    KeReleaseSpinLock(&dev->lock, irql);
    // A poller finds the QP in the table under the lock of the CQ it polls and takes a
    // reference there. The CQE that named the QP is the adapter's word and may lie in
    // any CQ: once every CQ's lock has been passed no poller can still be about to take
    // one.
    _PassEveryCqLock(dev);
    _DropAndWaitUnreferenced(qp);
    KeAcquireSpinLock(&dev->lock, &irql);
    if (!IsListEmpty(&qp->db_fc.entry)) {
        RemoveEntryList(&qp->db_fc.entry);
        InitializeListHead(&qp->db_fc.entry);
    }
    KeReleaseSpinLock(&dev->lock, irql);
    free_ird(dev, qp->attr.ird);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_qp %p qpid 0x%0x", __func__, (PVOID)&qp->ibqp,
             qp->wq.sq.qid);
    // The adapter may still write the rings of a QP whose fini it never answered (or
    // never got: a stopped device sends none, and the adapter may live on until its
    // function is reset).
    if (ReadAcquire(&qp->adapter_holds) != 0) {
        xriw_keep_rc_queues(dev, qp);
        return 0;
    }
    free_rc_queues(rdev, &qp->wq, qp->owner);
    rdma_free(qp, kQpTag);
    return 0;
}

int xriw_destroy_qp(ib_qp* ibqp)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qpid %d", __func__, (int)ibqp->qp_num);
    if (ibqp->qp_type == IB_QPT_RC) return destroy_rc_qp(to_xriw_qp(ibqp)), 0;
    if (ibqp->qp_type == IB_QPT_RAW_PACKET) return destroy_raw_qp(to_xriw_raw_qp(ibqp)), 0;
    return 0;
}
