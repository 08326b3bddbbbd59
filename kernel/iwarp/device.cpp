// The iWARP device of one adapter: the upper-layer context, the device's creation,
// registration and removal, the rdev with the chip's shared slot, and the counters and
// drains of the NDK stop.
#include "nic/trace_log.h"

#include "iwarp/device.h"

#include "iwarp/adapter_access.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/l2t.h"
#include "iwarp/mem.h"
#include "iwarp/provider.h"
#include "iwarp/raw_qp.h"
#include "iwarp/tx_completion.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/queue_teardown.h"
#include "rdma/err.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kUldContextTag = RDMA_TAG("dv04");
constexpr ULONG kTableTag = RDMA_TAG("tab_");
constexpr const char* kDevName = "xriw";
constexpr ULONG kPdIds = 0x10000;
constexpr ULONG kStagUnit = 32;  // bytes of TPT per memory-registration tag

ULONG _Log2(ULONG value)
{
    ULONG log = 0;
    while (value > 1) {
        value >>= 1;
        log++;
    }
    return log;
}

// The L2T table of a slot goes through the personality that made it.
void _FreeSlotL2t(xriw_shared_resources* slot, NicCtx* adapter)
{
    if (slot->l2t == NULL) return;
    if (adapter != NULL && adapter->IwarpModeOps != NULL)
        adapter->IwarpModeOps->l2t_table_free(slot->l2t);
    else
        l2t_free_table(slot->l2t);
    slot->l2t = NULL;
}

// What the slot holds for its functions, once no function holds it any more: through the
// routines that clear the ready flags, so the driver-wide stop never frees them again.
void _EmptySlot(xriw_shared_resources* slot, NicCtx* adapter)
{
    if (slot->pools_ready) xriw_slot_pools_free(slot);
    xriw_slot_tables_free(slot);
    _FreeSlotL2t(slot, adapter);
}

// Frees what xriw_alloc made after the rdev was opened: the tables, the id maps, the
// connection manager's work queue; then closes the rdev and frees the device.
void _FreeDevice(xriw_dev* dev)
{
    xriw_free_kept_raw_rings(dev);
    rdma_free(dev->cqtab, kTableTag);
    rdma_free(dev->qptab, kTableTag);
    dev->cqtab = NULL;
    dev->qptab = NULL;
    idr_remove_all(&dev->rawqpidr);
    idr_destroy(&dev->rawqpidr);
    idr_remove_all(&dev->srqidr);
    idr_destroy(&dev->srqidr);
    idr_remove_all(&dev->mmidr);
    idr_destroy(&dev->mmidr);
    idr_remove_all(&dev->rawrqidr);
    idr_destroy(&dev->rawrqidr);
    xriw_dev_cm_term(dev);
    xriw_rdev_release(&dev->rdev);
    ib_dealloc_device(&dev->ibdev);
}

xriw_uld_context* _ContextOf(NicCtx* adapter) { return adapter != NULL ? adapter->UldContext : NULL; }

void _CountPut(volatile LONG* count, xriw_wait_record* wr)
{
    if (InterlockedDecrement(count) == 0) xriw_signal_reply(wr, 0);
}

BOOLEAN _Stopped(const xriw_rdev* rdev)
{
    return rdev != NULL && (InterlockedCompareExchange((volatile LONG*)&rdev->flags, 0, 0) & XRIW_RDEV_STOPPED) != 0;
}

// The stop frees the device once the drain returns: an endpoint still alive would reach
// it from its timer. So the drain returns only once the count is gone. On a stopped
// device nothing answers what an endpoint waits for: every armed timer runs out at once,
// and its expiry ends the connection without the adapter; each round does so again for
// the timers those expiries started (an abort's own period).
void _Drain(volatile LONG* count, xriw_wait_record* wr, xriw_uld_context* ctx, const char* func)
{
    if (InterlockedDecrement(count) == 0) return;
    xriw_dev* dev = IS_ERR_OR_NULL(ctx->dev) ? NULL : ctx->dev;
    xriw_rdev* rdev = dev != NULL ? &dev->rdev : NULL;
    for (;;) {
        if (dev != NULL && _Stopped(rdev)) xriw_expire_ep_timers(dev);
        xriw_wait_for_drain(rdev, wr, 0, 0, func);
        const LONG left = ReadAcquire(count);
        if (left == 0) return;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s: %ld still held, waiting on", func, (long)left);
    }
}

}  // namespace

void xriw_compute_limits(ULONG ingress_padding_boundary, ULONG eg_status_page_size, ULONG (&limits)[XRIW_LIMIT_COUNT])
{
    const ULONG b = (ingress_padding_boundary + 63) / 64;
    limits[XRIW_LIMIT_PAD_UNITS] = b;
    limits[XRIW_LIMIT_MAX_RQ] = 65520 - b;
    limits[XRIW_LIMIT_MAX_CQ] = 65519;
    limits[XRIW_LIMIT_MAX_SQ] = 8177 - b;
    limits[XRIW_LIMIT_MAX_QP_DEPTH] = 65519 - b;
    limits[XRIW_LIMIT_MAX_RAW_SQ] = 8176 - b;
    limits[XRIW_LIMIT_MAX_CQE] = 65518;
    limits[XRIW_LIMIT_EG_STATUS_PAGE] = eg_status_page_size;
}

// ---------------------------------------------------------------------------
// rdev

int xriw_rdev_open(xriw_rdev* rdev)
{
    tarnet_lower_layer_info* lli = &rdev->lli;
    NicCtx* adapter = lli->adapter;
    xriw_init_dev_ucontext(rdev, &rdev->resource_cache);

    const ULONG filters = lli->tids != NULL ? lli->tids->nftids : 0;
    const ULONG free_filters = filters < 32 ? filters : 32;
    rdev->raw_filter_map = free_filters == 32 ? 0xFFFFFFFFu : (1u << free_filters) - 1;

    rdev->qpshift = 12 - _Log2(lli->udb_density);
    rdev->qpmask = (ULONG)lli->udb_density - 1;
    rdev->cqshift = 12 - _Log2(lli->ucq_density);
    rdev->cqmask = (ULONG)lli->ucq_density - 1;

    const tarnet_resource_ranges* vres = lli->vres;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "%s dev %s stag start 0x%0x size 0x%0x num stags %d pbl start 0x%0x size 0x%0x rq start 0x%0x size "
             "0x%0x qp qid start %u size %u cq qid start %u size %u",
             __func__, kDevName, vres->stag.start, lli->stag_size, (int)(lli->stag_size / kStagUnit),
             vres->pbl.start, lli->pbl_size, vres->rqt.start, vres->rqt.size, vres->qp.start, vres->qp.size,
             vres->cq.start, vres->cq.size);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "udb len 0x%x udb base %p db_reg %p gts_reg %p qpshift %lu qpmask 0x%x cqshift %lu cqmask 0x%x",
             lli->udb_length, (PVOID)(ULONG_PTR)lli->udb_base, (PVOID)lli->db_reg, (PVOID)lli->gts_reg,
             (unsigned long)rdev->qpshift, rdev->qpmask, (unsigned long)rdev->cqshift, rdev->cqmask);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "stag offset 0x%x pbl offset 0x%x", lli->stag_offset,
             lli->pbl_offset);

    if (lli->stag_size < kStagUnit) return -RDMA_EINVAL;

    xriw_shared_resources* slot = rdev->slot;
    xriw_resource_stats* stats = &slot->stats;
    mutex_acquire(&stats->lock);
    stats->pd.total = kPdIds;
    stats->stag.total = lli->stag_size;
    stats->pbl.total = lli->pbl_size;
    stats->rqt.total = vres->rqt.size;
    stats->ocqp.total = vres->ocq.size;
    stats->qid.total = vres->qp.size;
    mutex_release(&stats->lock);

    if (slot->l2t == NULL) {
        slot->l2t = xriw_l2t_init(vres->l2t_size);
        if (slot->l2t == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "error initializing l2t table!");
            return -RDMA_ENOMEM;
        }
    }

    int err = 0;
    if (!slot->tables_ready) {
        err = xriw_slot_tables_init(slot, vres->qp.start, vres->qp.size, rdev->qpmask, lli->stag_size / kStagUnit,
                                    kPdIds);
        if (err != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "error %d initializing resources", err);
            goto fail;
        }
        slot->tables_ready = 1;
    }
    err = xriw_slot_pools_init(slot, rdev);
    if (err != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "error %d initializing adapter memory pools", err);
        if (InterlockedCompareExchange(&slot->refcount, 0, 0) == 0) xriw_slot_tables_free(slot);
        goto fail;
    }

    InterlockedIncrement(&slot->refcount);
    {
        PVOID va = NULL;
        if (!NT_SUCCESS(tarnet_alloc_dma_mem(adapter, XRIW_STATUS_PAGE_SIZE, &va, &rdev->status_page_pa,
                                             &rdev->status_page_dma))) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "error allocating status page");
            InterlockedDecrement(&slot->refcount);
            err = -RDMA_ENOMEM;
            goto fail;
        }
        rdev->status_page = (PUCHAR)va;
        *(ULONG*)(rdev->status_page + XRIW_STATUS_CHIP_GEN) = (ULONG)(lli->chip_version >> 4);
    }
    return 0;

fail:
    // Only a slot that no other function holds gives up what it made.
    if (InterlockedCompareExchange(&slot->refcount, 0, 0) == 0) _EmptySlot(slot, adapter);
    rdev->pbl_pool = NULL;
    rdev->rqt_pool = NULL;
    rdev->ocqp_pool = NULL;
    return err;
}

void xriw_rdev_release(xriw_rdev* rdev)
{
    if (rdev->status_page_dma != NULL) {
        tarnet_free_dma_mem(rdev->lli.adapter, rdev->status_page_dma);
        rdev->status_page_dma = NULL;
        rdev->status_page = NULL;
    }
    xriw_shared_resources* slot = rdev->slot;
    if (slot == NULL) return;
    if (InterlockedDecrement(&slot->refcount) == 0) _EmptySlot(slot, rdev->lli.adapter);
    rdev->pbl_pool = NULL;
    rdev->rqt_pool = NULL;
    rdev->ocqp_pool = NULL;
}

// ---------------------------------------------------------------------------
// Device

xriw_dev* xriw_alloc(const tarnet_lower_layer_info* lldi)
{
    auto* dev = (xriw_dev*)ib_alloc_device(sizeof(xriw_dev));
    if (dev == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Cannot allocate ib device");
        return (xriw_dev*)ERR_PTR(-RDMA_ENOMEM);
    }
    xriw_rdev* rdev = &dev->rdev;
    rdev->lli = *lldi;
    const ULONG index = lldi->adapter != NULL ? lldi->adapter->ChildRecord.SharedResourceSlot : 0;
    if (index >= XRIW_SHARED_RESOURCE_SLOTS) {
        // The bus's word indexes eight slots; any other value names memory beyond them.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s: shared resource slot %u out of range", kDevName, index);
        ib_dealloc_device(&dev->ibdev);
        return (xriw_dev*)ERR_PTR(-RDMA_EINVAL);
    }
    dev->slot = &xriw_shared_resource_slots[index];
    rdev->slot = dev->slot;
    rdev->stats = &dev->slot->stats;

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%s: ing. padding boundary is %d, egrsstatuspagesize = %d",
             kDevName, (int)lldi->ingress_padding_boundary, (int)lldi->eg_status_page_size);
    xriw_compute_limits(lldi->ingress_padding_boundary, lldi->eg_status_page_size, rdev->limits);
    // Every connection picks its MTU index from the adapter's table (a virtual function
    // receives its physical function's): without one no connection could be offered.
    if (lldi->mtus == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s: the lower layer gave no MTU table", kDevName);
        ib_dealloc_device(&dev->ibdev);
        return (xriw_dev*)ERR_PTR(-RDMA_EINVAL);
    }
    rdev->udb_base = lldi->udb_base;
    rdev->bar2 = lldi->bar2;
    if (rdev->bar2 == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Unable to ioremap BAR2");
        ib_dealloc_device(&dev->ibdev);
        return (xriw_dev*)ERR_PTR(-RDMA_EINVAL);
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "ocq memory: hw_start 0x%x size %u mw_pa 0x%lx mw_kva %p",
             lldi->vres->ocq.start, lldi->vres->ocq.size, (unsigned long)rdev->ocq_mw_pa, rdev->ocq_mw_kva);

    int err = xriw_rdev_open(rdev);
    if (err != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Unable to open TARIO rdev err %d", err);
        rdev->slot = NULL;  // the open gave back what it took of the slot
        ib_dealloc_device(&dev->ibdev);
        return (xriw_dev*)ERR_PTR(err);
    }

    dev->cqtab_count = lldi->vres->cq.start + lldi->vres->cq.size;
    dev->cqtab = (PVOID*)rdma_zalloc(sizeof(PVOID) * dev->cqtab_count, kTableTag);
    if (dev->cqtab == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Unable to allocate memory for cqtab");
        err = -RDMA_EPERM;
        goto close_rdev;
    }
    dev->qptab_count = lldi->vres->qp.start + lldi->vres->qp.size;
    dev->qptab = (PVOID*)rdma_zalloc(sizeof(PVOID) * dev->qptab_count, kTableTag);
    if (dev->qptab == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Unable to allocate memory for qptab");
        err = -RDMA_EPERM;
        goto close_rdev;
    }

    idr_init(&dev->rawqpidr);
    idr_init(&dev->srqidr);
    idr_init(&dev->rawrqidr);
    idr_init(&dev->mmidr);
    KeInitializeSpinLock(&dev->lock);
    mutex_init(&dev->cm_mutex);
    InitializeListHead(&dev->db_held);
    InitializeListHead(&dev->ep_list);
    InitializeListHead(&dev->raw_kept);
    dev->ofld_capable = lldi->offload_capable;
    dev->fw_vers = lldi->fw_vers;
    // Left clear, every fast registration was held to an inline page list of 32 pages,
    // one short of a 128 KiB buffer that does not start on a page.
    dev->dsgl_writes = xriw_dsgl_capable(rdev);
    // The adapter-wide inbound-read budget: nothing the adapter or the bus reports names
    // one, so it is made of the nearest figures they do report, the QP-id range (bus
    // command 52) at the per-QP read depth ("MaxOrdIrd", at most 32): every QP the
    // adapter can hold may have the depth the device reports.
    dev->ird_adapter = lldi->vres->qp.size * (lldi->max_ord_ird < 32 ? lldi->max_ord_ird : 32);
    dev->ird_budget = dev->ird_adapter;
    dev->filter_mode = lldi->ofld_conn_filter_mode != 0 ? 1 : 0;

    err = xriw_dev_cm_init(dev);
    if (err != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Unable to init dev %d",
                 (int)(lldi->adapter != NULL ? G7Nic_AdapterNumber(lldi->adapter) : 0));
        idr_destroy(&dev->rawqpidr);
        idr_destroy(&dev->srqidr);
        idr_destroy(&dev->rawrqidr);
        idr_destroy(&dev->mmidr);
        goto close_rdev;
    }
    return dev;

close_rdev:
    rdma_free(dev->cqtab, kTableTag);
    rdma_free(dev->qptab, kTableTag);
    xriw_rdev_release(rdev);
    ib_dealloc_device(&dev->ibdev);
    return (xriw_dev*)ERR_PTR(err);
}

void xriw_remove(xriw_uld_context* ctx)
{
    xriw_dev* dev = ctx->dev;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%s xriw_dev %p", __func__, dev);
    xriw_unregister_device(dev);
    _FreeDevice(dev);
    ctx->dev = NULL;
}

// ---------------------------------------------------------------------------
// Upper-layer context

xriw_uld_context* xriw_uld_add(const tarnet_lower_layer_info* lldi)
{
    auto* ctx = (xriw_uld_context*)rdma_zalloc(sizeof(xriw_uld_context), kUldContextTag);
    if (ctx == NULL) return (xriw_uld_context*)ERR_PTR(-RDMA_ENOMEM);
    ctx->lldi = *lldi;
    ctx->pending_aborts = 1;
    ctx->live_eps = 1;
    xriw_init_wait_record(&ctx->tx_comp_wr);
    xriw_init_wait_record(&ctx->abort_wr);
    xriw_init_wait_record(&ctx->ep_wr);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%s found device %s nchan %u nrxq %u ntxq %u nports %u",
             __func__, kDevName, (ULONG)(lldi->nchan_nports & 0xF), (ULONG)lldi->nrxq, (ULONG)lldi->ntxq,
             (ULONG)(lldi->nchan_nports >> 4));

    mutex_acquire(&xriw_dev_mutex);
    InsertTailList(&xriw_uld_list, &ctx->entry);
    mutex_release(&xriw_dev_mutex);

    for (ULONG i = 0; lldi->rxq_ids != NULL && i < lldi->nrxq; i++)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "rxqid[%u] %u", i, (ULONG)lldi->rxq_ids[i]);

    ctx->dev = xriw_alloc(&ctx->lldi);
    if (!IS_ERR(ctx->dev)) {
        int err = xriw_register_device(ctx->dev);
        if (err == 0) {
            G7Iwarp_CtrlTxRefGet(lldi->adapter);
            G7Iwarp_RdmaTxRefGet(lldi->adapter);
            return ctx;
        }
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s: RDMA registration failed: %d", kDevName, err);
        // Everything the creation made goes, as at removal (the tables and id maps too).
        _FreeDevice(ctx->dev);
        ctx->dev = NULL;
    }
    mutex_acquire(&xriw_dev_mutex);
    rdma_list_del(&ctx->entry);
    mutex_release(&xriw_dev_mutex);
    rdma_free(ctx, kUldContextTag);
    return (xriw_uld_context*)ERR_PTR(-RDMA_ENOMEM);
}

void xriw_release_uld_ucontext(xriw_uld_context* ctx)
{
    if (IS_ERR_OR_NULL(ctx) || IS_ERR_OR_NULL(ctx->dev)) return;
    xriw_rdev* rdev = &ctx->dev->rdev;
    xriw_release_dev_ucontext(rdev, &rdev->resource_cache);
}

void xriw_free_uld_context(xriw_uld_context* ctx)
{
    if (IS_ERR_OR_NULL(ctx)) return;
    mutex_acquire(&xriw_dev_mutex);
    rdma_list_del(&ctx->entry);
    if (!IS_ERR_OR_NULL(ctx->dev)) xriw_remove(ctx);
    mutex_release(&xriw_dev_mutex);
    rdma_free(ctx, kUldContextTag);
}

// ---------------------------------------------------------------------------
// Counters and drains

void xriw_ep_count_get(NicCtx* adapter)
{
    xriw_uld_context* ctx = _ContextOf(adapter);
    if (ctx != NULL) InterlockedIncrement(&ctx->live_eps);
}

void xriw_ep_count_put(NicCtx* adapter)
{
    xriw_uld_context* ctx = _ContextOf(adapter);
    if (ctx != NULL) _CountPut(&ctx->live_eps, &ctx->ep_wr);
}

void xriw_abort_count_get(NicCtx* adapter)
{
    xriw_uld_context* ctx = _ContextOf(adapter);
    if (ctx != NULL) InterlockedIncrement(&ctx->pending_aborts);
}

void xriw_abort_count_put(NicCtx* adapter)
{
    xriw_uld_context* ctx = _ContextOf(adapter);
    if (ctx != NULL) _CountPut(&ctx->pending_aborts, &ctx->abort_wr);
}

void xriw_tx_completion_wake(NicCtx* adapter)
{
    xriw_uld_context* ctx = _ContextOf(adapter);
    if (ctx != NULL) xriw_signal_reply(&ctx->tx_comp_wr, 0);
}

void wait_for_all_ep_destroy(xriw_uld_context* ctx) { _Drain(&ctx->live_eps, &ctx->ep_wr, ctx, __func__); }

void wait_for_pending_aborts(xriw_uld_context* ctx) { _Drain(&ctx->pending_aborts, &ctx->abort_wr, ctx, __func__); }

void wait_for_tx_completions(xriw_uld_context* ctx)
{
    NicCtx* adapter = ctx->lldi.adapter;
    xriw_rdev* rdev = IS_ERR_OR_NULL(ctx->dev) ? NULL : &ctx->dev->rdev;
    // A gone adapter (fatal error, surprise removal) completes no request more: what it
    // still holds is taken back with its queues, and waiting for it would never end. It
    // may go while the wait runs, which then ends too.
    if (G7Iwarp_CtrlTxRefPut(adapter) != 0 && !G7Nic_AdapterGone(adapter))
        xriw_wait_for_drain(rdev, &ctx->tx_comp_wr, 0, 0, __func__, adapter);
    xriw_init_wait_record(&ctx->tx_comp_wr);
    if (G7Iwarp_RdmaTxRefPut(adapter) != 0 && !G7Nic_AdapterGone(adapter))
        xriw_wait_for_drain(rdev, &ctx->tx_comp_wr, 0, 0, __func__, adapter);
}
