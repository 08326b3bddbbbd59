// The chip's shared id tables, the QP/CQ id caches and the adapter-memory pools.
#include "nic/trace_log.h"

#include "iwarp/resource_pool.h"

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

// Cache entries carry the tag of the path that made them.
static constexpr ULONG kCqEntryByCq = RDMA_TAG("rs01");      // CQ-cache entries made by a CQ allocation
static constexpr ULONG kQpLeaderByCq = RDMA_TAG("rs02");     // the block's first id on the QP list
static constexpr ULONG kQpEntryByCq = RDMA_TAG("rs03");      // the rest of the block on the QP list
static constexpr ULONG kCqPut = RDMA_TAG("rs04");            // a CQ id given back
static constexpr ULONG kQpEntryByQp = RDMA_TAG("rs05");      // QP-cache entries made by a QP allocation
static constexpr ULONG kCqLeaderByQp = RDMA_TAG("rs06");     // the block's first id on the CQ list
static constexpr ULONG kCqEntryByQp = RDMA_TAG("rs07");      // the rest of the block on the CQ list
static constexpr ULONG kQpPut = RDMA_TAG("rs08");            // a QP id given back

// ---------------------------------------------------------------------------
// Slot tables

static void _slot_tables_unwind(xriw_shared_resources* slot, int made)
{
    switch (made) {
    case 3: id_table_destroy(&slot->pdid_table); [[fallthrough]];
    case 2: id_table_destroy(&slot->qid_table); [[fallthrough]];
    case 1: id_table_destroy(&slot->tpt_table); [[fallthrough]];
    default: break;
    }
}

int xriw_slot_tables_init(xriw_shared_resources* slot, ULONG qpid_start, ULONG qpid_count, ULONG qpmask,
                          ULONG stag_count, ULONG pd_count)
{
    if (slot->tables_ready) return 0;

    if (id_table_init(&slot->tpt_table, 0, stag_count, 1, ID_TABLE_F_RANDOM) != 0) return -RDMA_ENOMEM;

    if (id_table_init(&slot->qid_table, (LONG)qpid_start, qpid_count, qpid_count, 0) != 0) {
        _slot_tables_unwind(slot, 1);
        return -RDMA_ENOMEM;
    }
    // Only the first id of each doorbell block is ever handed out; the others travel with
    // it through the caches. Id 0 stays taken: 0 is the allocators' answer for "none".
    for (ULONG i = 0; i < qpid_count; i++) {
        ULONG id = qpid_start + i;
        if ((id & qpmask) == 0 && id != 0) id_table_free(&slot->qid_table, (LONG)id);
    }

    if (id_table_init(&slot->pdid_table, 0, pd_count, 1, 0) != 0) {
        _slot_tables_unwind(slot, 2);
        return -RDMA_ENOMEM;
    }
    slot->tables_ready = 1;
    return 0;
}

void xriw_slot_tables_free(xriw_shared_resources* slot)
{
    if (!slot->tables_ready) return;
    _slot_tables_unwind(slot, 3);
    slot->tables_ready = 0;
}

// ---------------------------------------------------------------------------
// Slot pools

int xriw_pbl_pool_new(xriw_rdev* rdev)
{
    ULONG start = rdev->lli.vres->pbl.start + rdev->lli.pbl_offset;
    rdev->pbl_pool = ib_gen_pool_create(start, XRIW_PBL_SHIFT, rdev->lli.pbl_size);
    return rdev->pbl_pool != NULL ? 0 : -RDMA_ENOMEM;
}

int xriw_rqt_pool_new(xriw_rdev* rdev)
{
    rdev->rqt_pool = ib_gen_pool_create(rdev->lli.vres->rqt.start, XRIW_RQT_SHIFT, rdev->lli.vres->rqt.size);
    return rdev->rqt_pool != NULL ? 0 : -RDMA_ENOMEM;
}

int xriw_slot_pools_init(xriw_shared_resources* slot, xriw_rdev* rdev)
{
    if (slot->pools_ready) {
        rdev->pbl_pool = slot->pbl_pool;
        rdev->rqt_pool = slot->rqt_pool;
        rdev->ocqp_pool = slot->ocqp_pool;
        return 0;
    }
    if (xriw_pbl_pool_new(rdev) != 0) return -RDMA_ENOMEM;
    slot->pbl_pool = rdev->pbl_pool;
    if (xriw_rqt_pool_new(rdev) != 0) {
        ib_gen_pool_destroy(rdev->pbl_pool);
        rdev->pbl_pool = NULL;
        slot->pbl_pool = NULL;
        return -RDMA_ENOMEM;
    }
    slot->rqt_pool = rdev->rqt_pool;
    slot->pools_ready = 1;
    return 0;
}

void xriw_slot_pools_free(xriw_shared_resources* slot)
{
    ib_gen_pool_destroy(slot->pbl_pool);
    ib_gen_pool_destroy(slot->rqt_pool);
    ib_gen_pool_destroy(slot->ocqp_pool);
    slot->pbl_pool = NULL;
    slot->rqt_pool = NULL;
    slot->ocqp_pool = NULL;
    slot->pools_ready = 0;
}

// ---------------------------------------------------------------------------
// Resource ids

ULONG xriw_alloc_resource_id(xriw_rdev* rdev, id_table* table)
{
    UNREFERENCED_PARAMETER(rdev);
    LONG id = id_table_alloc(table);
    return id == -1 ? 0 : (ULONG)id;
}

void xriw_put_resource(xriw_rdev* rdev, id_table* table, ULONG id)
{
    UNREFERENCED_PARAMETER(rdev);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s entry 0x%x", __func__, id);
    id_table_free(table, (LONG)id);
}

// ---------------------------------------------------------------------------
// QP/CQ id caches

void xriw_init_dev_ucontext(xriw_rdev* rdev, xriw_id_cache* cache)
{
    UNREFERENCED_PARAMETER(rdev);
    InitializeListHead(&cache->qpids);
    InitializeListHead(&cache->cqids);
    mutex_init(&cache->lock);
}

// Appends an id to a cache list; FALSE when the entry cannot be allocated.
static bool _cache_append(PLIST_ENTRY list, ULONG qid, ULONG tag)
{
    auto* entry = (xriw_qid_entry*)rdma_zalloc(sizeof(xriw_qid_entry), tag);
    if (entry == NULL) return false;
    entry->qid = qid;
    entry->pool_tag = tag;
    InsertTailList(list, &entry->entry);
    return true;
}

// Takes the first cached id off a list into *qid; FALSE when the list is empty.
static bool _cache_take(PLIST_ENTRY list, PULONG qid)
{
    PLIST_ENTRY link = rdma_list_remove_head(list);
    if (link == NULL) return false;
    auto* entry = CONTAINING_RECORD(link, xriw_qid_entry, entry);
    *qid = entry->qid;
    ExFreePoolWithTag(entry, entry->pool_tag);
    return true;
}

// A virtual function's QP/CQ ids are the physical function's: a block comes from it, and
// goes back to it, through the lower layer's resource operations.
static bool _IsVf(xriw_rdev* rdev) { return rdev->lli.adapter != NULL && rdev->lli.adapter->NicModeOps->IsVfMode != 0; }

static LONG _block_alloc(xriw_rdev* rdev)
{
    if (!_IsVf(rdev)) return id_table_alloc(&rdev->slot->qid_table);
    const ULONG id = rdev->lli.adapter->IwarpModeOps->alloc_resource_id(rdev, &rdev->slot->qid_table);
    return id == 0 ? -1 : (LONG)id;
}

static void _block_free(xriw_rdev* rdev, ULONG qid)
{
    if (_IsVf(rdev)) rdev->lli.adapter->IwarpModeOps->put_resource(rdev, &rdev->slot->qid_table, qid);
    else id_table_free(&rdev->slot->qid_table, (LONG)qid);
}

// A new doorbell block from the QP/CQ table for the cache: its first id is returned, the
// rest of the block goes on the `own` list (the kind asked for) and the whole block on
// the `other` list. 0 when the table is full.
static ULONG _cache_new_block(xriw_rdev* rdev, xriw_id_cache* cache, bool for_qp)
{
    LONG id = _block_alloc(rdev);
    if (id == -1) return 0;
    ULONG qid = (ULONG)id;

    xriw_resource_stats* stats = rdev->stats;
    mutex_acquire(&stats->lock);
    stats->qid.cur += rdev->qpmask + 1;
    mutex_release(&stats->lock);

    PLIST_ENTRY own = for_qp ? &cache->qpids : &cache->cqids;
    PLIST_ENTRY other = for_qp ? &cache->cqids : &cache->qpids;
    ULONG own_tag = for_qp ? kQpEntryByQp : kCqEntryByCq;
    ULONG other_leader_tag = for_qp ? kCqLeaderByQp : kQpLeaderByCq;
    ULONG other_tag = for_qp ? kCqEntryByQp : kQpEntryByCq;

    // An entry that cannot be had ends the caching: the ids left out are simply not used
    // until the block goes back to the table.
    bool cached = true;
    for (ULONG i = qid + 1; cached && (i & rdev->qpmask) != 0; i++) cached = _cache_append(own, i, own_tag);
    if (cached) cached = _cache_append(other, qid, other_leader_tag);
    for (ULONG i = qid + 1; cached && (i & rdev->qpmask) != 0; i++) cached = _cache_append(other, i, other_tag);
    return qid;
}

static ULONG _cache_get(xriw_rdev* rdev, xriw_id_cache* cache, bool for_qp, const char* func)
{
    ULONG qid = 0;
    mutex_acquire(&cache->lock);
    bool from_cache = _cache_take(for_qp ? &cache->qpids : &cache->cqids, &qid);
    if (!from_cache) qid = _cache_new_block(rdev, cache, for_qp);
    mutex_release(&cache->lock);
    if (qid == 0) return 0;

    if (!from_cache) {
        xriw_resource_stats* stats = rdev->stats;
        mutex_acquire(&stats->lock);
        if (stats->qid.cur > stats->qid.max) stats->qid.max = stats->qid.cur;
        mutex_release(&stats->lock);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s qid 0x%x", func, qid);
    return qid;
}

ULONG xriw_get_qpid(xriw_rdev* rdev, xriw_id_cache* cache) { return _cache_get(rdev, cache, true, __func__); }

ULONG xriw_get_cqid(xriw_rdev* rdev, xriw_id_cache* cache) { return _cache_get(rdev, cache, false, __func__); }

static void _cache_put(xriw_id_cache* cache, PLIST_ENTRY list, ULONG qid, ULONG tag, const char* func)
{
    auto* entry = (xriw_qid_entry*)rdma_zalloc(sizeof(xriw_qid_entry), tag);
    if (entry == NULL) return;
    entry->qid = qid;
    entry->pool_tag = tag;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s qid 0x%x", func, qid);
    mutex_acquire(&cache->lock);
    InsertTailList(list, &entry->entry);
    mutex_release(&cache->lock);
}

void xriw_put_qpid(xriw_rdev* rdev, ULONG qid, xriw_id_cache* cache)
{
    UNREFERENCED_PARAMETER(rdev);
    _cache_put(cache, &cache->qpids, qid, kQpPut, __func__);
}

void xriw_put_cqid(xriw_rdev* rdev, ULONG qid, xriw_id_cache* cache)
{
    UNREFERENCED_PARAMETER(rdev);
    _cache_put(cache, &cache->cqids, qid, kCqPut, __func__);
}

void xriw_release_dev_ucontext(xriw_rdev* rdev, xriw_id_cache* cache)
{
    ULONG qid;
    mutex_acquire(&cache->lock);
    while (_cache_take(&cache->qpids, &qid)) {
        if ((qid & rdev->qpmask) != 0) continue;
        _block_free(rdev, qid);
        mutex_acquire(&rdev->stats->lock);
        rdev->stats->qid.cur -= rdev->qpmask + 1;
        mutex_release(&rdev->stats->lock);
    }
    while (_cache_take(&cache->cqids, &qid)) {
    }
    mutex_release(&cache->lock);
}

// ---------------------------------------------------------------------------
// Adapter-memory pools. The statistics count each allocation's size plus a fixed
// amount with that amount's bit then cleared, the same on allocation and free.

static ULONG64 _pbl_charge(ULONG size) { return ((ULONG64)size + 16) & ~(ULONG64)16; }
static ULONG64 _rqt_charge(ULONG entries) { return ((ULONG64)entries * XRIW_RQT_ENTRY_SIZE + 512) & ~(ULONG64)512; }
static ULONG64 _ocqp_charge(ULONG size) { return ((ULONG64)size + 2048) & ~(ULONG64)2048; }

static void _stats_charge(xriw_resource_stats* stats, xriw_resource_counts* counts, ULONG64 amount)
{
    mutex_acquire(&stats->lock);
    counts->cur += amount;
    if (counts->cur > counts->max) counts->max = counts->cur;
    mutex_release(&stats->lock);
}

static void _stats_refund(xriw_resource_stats* stats, xriw_resource_counts* counts, ULONG64 amount)
{
    mutex_acquire(&stats->lock);
    counts->cur -= amount;
    mutex_release(&stats->lock);
}

static void _stats_fail(xriw_resource_stats* stats, xriw_resource_counts* counts)
{
    mutex_acquire(&stats->lock);
    counts->fail++;
    mutex_release(&stats->lock);
}

ULONG xriw_pblpool_alloc(xriw_rdev* rdev, ULONG size)
{
    ULONG addr = ib_gen_pool_alloc(rdev->pbl_pool, size);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr 0x%x size %d", __func__, addr, (int)size);
    if (addr != 0)
        _stats_charge(rdev->stats, &rdev->stats->pbl, _pbl_charge(size));
    else
        _stats_fail(rdev->stats, &rdev->stats->pbl);
    return addr;
}

void xriw_pblpool_free(xriw_rdev* rdev, ULONG addr, ULONG size)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr 0x%x size %d", __func__, addr, (int)size);
    // Only what the pool took back was charged: a refused free changes no figure.
    if (ib_gen_pool_free(rdev->pbl_pool, addr, size)) _stats_refund(rdev->stats, &rdev->stats->pbl, _pbl_charge(size));
}

// The bytes of `entries` RQT entries; FALSE when they do not fit the 32-bit adapter
// address space (the count may come from a virtual function), which no pool could hold.
static bool _rqt_bytes(ULONG entries, PULONG bytes)
{
    const ULONG64 wanted = (ULONG64)entries * XRIW_RQT_ENTRY_SIZE;
    *bytes = (ULONG)wanted;
    return wanted <= MAXULONG;
}

ULONG xriw_rqtpool_alloc(xriw_rdev* rdev, ULONG entries)
{
    ULONG bytes;
    // A count whose size wraps would otherwise be served with a few bytes.
    ULONG addr = _rqt_bytes(entries, &bytes) ? ib_gen_pool_alloc(rdev->rqt_pool, bytes) : 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr 0x%x size %d", __func__, addr, (int)bytes);
    if (addr == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s: Out of RQT memory", __func__);
        _stats_fail(rdev->stats, &rdev->stats->rqt);
        return 0;
    }
    _stats_charge(rdev->stats, &rdev->stats->rqt, _rqt_charge(entries));
    return addr;
}

void xriw_rqtpool_free(xriw_rdev* rdev, ULONG addr, ULONG entries)
{
    ULONG bytes;
    const bool fits = _rqt_bytes(entries, &bytes);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr 0x%x size %d", __func__, addr, (int)bytes);
    if (!fits) return;  // never handed out: nothing to give back or refund
    if (ib_gen_pool_free(rdev->rqt_pool, addr, bytes)) _stats_refund(rdev->stats, &rdev->stats->rqt, _rqt_charge(entries));
}

ULONG xriw_ocqp_pool_alloc(xriw_rdev* rdev, ULONG size)
{
    if (rdev->ocqp_pool == NULL) return 0;
    ULONG addr = ib_gen_pool_alloc(rdev->ocqp_pool, size);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr 0x%x size %d", __func__, addr, (int)size);
    if (addr != 0) _stats_charge(rdev->stats, &rdev->stats->ocqp, _ocqp_charge(size));
    return addr;
}

void xriw_ocqp_pool_free(xriw_rdev* rdev, ULONG addr, ULONG size)
{
    if (rdev->ocqp_pool == NULL) return;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr 0x%x size %d", __func__, addr, (int)size);
    if (ib_gen_pool_free(rdev->ocqp_pool, addr, size)) _stats_refund(rdev->stats, &rdev->stats->ocqp, _ocqp_charge(size));
}
