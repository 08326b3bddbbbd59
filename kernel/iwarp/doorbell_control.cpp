// Doorbell flow control of the RDMA provider.
#include "nic/trace_log.h"

#include "iwarp/doorbell_control.h"

#include <g7_formats.h>

#include <type_traits>

#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "iwarp/qp.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

constexpr const char* kDevName = "xriw";
constexpr ULONG kFlDoorbellBit = 0x4000;  // a free list's kernel doorbell on G7 and G8
constexpr ULONG kQpArrayTag = RDMA_TAG("vd05");
constexpr ULONG kRawArrayTag = RDMA_TAG("vd15");
// The unit of producer indexes and doorbell increments.
constexpr ULONG kDoorbellUnit = 64;
// Ring units per send-queue and per receive-queue entry.
constexpr ULONG kSqUnitsPerEntry = 5;
constexpr ULONG kRqUnitsPerEntry = 2;

// The statistics are bumped from the bus's callback, possibly at DISPATCH_LEVEL, where
// the statistics mutex cannot be taken: interlocked instead.
void _Count(ULONG64* counter) { InterlockedIncrement64((volatile LONG64*)counter); }

// The state changes under the device lock, but posts read it without the lock (see
// _Publish in the posting code): every write is interlocked.
void _SetDbState(xriw_dev* dev, LONG state) { InterlockedExchange(&dev->db_state, state); }

CommonCtx* _Common(xriw_dev* dev) { return &dev->rdev.lli.adapter->Common; }

ULONG _FifoCount(xriw_dev* dev) { return tarnet_db_fifo_level(_Common(dev), 1); }

// The flag in a raw QP's own status entries: behind its transmit queue and, without an
// SRQ, behind its free list. Under the device lock, which keeps the raw-QP map's
// writers (and so the QP's destroyer) out.
int _SetRawDoorbellsOff(int id, PVOID ptr, PVOID data)
{
    UNREFERENCED_PARAMETER(id);
    auto* qp = (xriw_raw_qp*)ptr;
    const UCHAR off = *(const UCHAR*)data;
    if (qp == NULL) return 0;
    if (qp->txq.queue != NULL)
        *(volatile UCHAR*)(qp->txq.queue + qp->txq.size * XRIW_RAW_TXQ_ENTRY_SIZE + XRIW_QP_STATUS_DB_OFF) = off;
    if (qp->srq == NULL && qp->fl.queue != NULL)
        *(volatile UCHAR*)(qp->fl.queue + qp->fl.size * XRIW_RAW_FL_ENTRY_SIZE + XRIW_QP_STATUS_DB_OFF) = off;
    return 0;
}

void _SetDoorbellsOff(xriw_dev* dev, UCHAR off)
{
    if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_NO_STATUS_PAGE) != 0) {
        // Without the device's status page the user library reads the flag in each QP's
        // own status entries, behind the send queue and behind the receive queue.
        for (ULONG i = 0; i < dev->qptab_count; i++) {
            auto* qp = (xriw_qp*)dev->qptab[i];
            if (qp == NULL) continue;
            if (qp->wq.sq.queue != NULL)
                *(volatile UCHAR*)(qp->wq.sq.queue + (ULONG)qp->wq.sq.size * XRIW_SQ_SLOT_SIZE + XRIW_QP_STATUS_DB_OFF) =
                    off;
            if (qp->wq.rq.queue != NULL) *(volatile UCHAR*)(xriw_qp_status_page(qp) + XRIW_QP_STATUS_DB_OFF) = off;
        }
        idr_for_each(&dev->rawqpidr, _SetRawDoorbellsOff, &off);
        return;
    }
    if (dev->rdev.status_page != NULL) *(volatile UCHAR*)(dev->rdev.status_page + XRIW_STATUS_DB_OFF) = off;
}

void _KernelDoorbell(xriw_dev* dev, ULONG qid, ULONG increment, ULONG bits)
{
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(dev->rdev.lli.db_reg, qid << 15 | bits | increment);
    KeMemoryBarrier();
}

// Rings the held queues at the head of the list, at most one batch. Under the device
// lock.
void _ResumeBatch(xriw_dev* dev)
{
    NicCtx* adapter = dev->rdev.lli.adapter;
    const ULONG gen = G7Nic_ChipGeneration(&adapter->Common);
    const ULONG fl_bits = gen == G7NIC_CHIP_G7 || gen == G7NIC_CHIP_G8 ? kFlDoorbellBit : 0;
    for (ULONG n = 0; n < XRIW_DB_RESUME_BATCH && !IsListEmpty(&dev->db_held); n++) {
        auto* q = CONTAINING_RECORD(RemoveHeadList(&dev->db_held), xriw_db_held, entry);
        InitializeListHead(&q->entry);
        switch (q->kind) {
        case XRIW_HELD_RC_QP: {
            KIRQL irql;
            KeAcquireSpinLock(q->qp_lock, &irql);
            // Through each queue's own register, as its posts ring it.
            adapter->IwarpModeOps->ring_sq_db(q->qp, q->sq_pending, XRIW_OWN_DOORBELL);
            q->sq_pending = 0;
            adapter->IwarpModeOps->ring_rq_db(q->qp, q->rq_pending, XRIW_OWN_DOORBELL);
            q->rq_pending = 0;
            KeReleaseSpinLock(q->qp_lock, irql);
            break;
        }
        case XRIW_HELD_RAW_QP:
            _KernelDoorbell(dev, q->txq_id, q->tx_pending, 0);
            q->tx_pending = 0;
            _KernelDoorbell(dev, q->flq_id, q->fl_pending, fl_bits);
            q->fl_pending = 0;
            break;
        default:
            _KernelDoorbell(dev, q->flq_id, q->fl_pending, fl_bits);
            q->fl_pending = 0;
            break;
        }
    }
}

void _FullHandler(xriw_dev* dev)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    _Count(&dev->rdev.stats->db_state_transitions);
    _SetDbState(dev, XRIW_DB_FLOW_CONTROL);
    _SetDoorbellsOff(dev, 1);
    KeReleaseSpinLock(&dev->lock, irql);
}

void _EmptyHandler(xriw_dev* dev)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    if (dev->db_state == XRIW_DB_FLOW_CONTROL) {
        _SetDbState(dev, XRIW_DB_DRAINING);
        const ULONG threshold = dev->rdev.lli.db_fifo_threshold;
        for (ULONG pass = 0;; pass++) {
            if (IsListEmpty(&dev->db_held)) {
                _SetDbState(dev, XRIW_DB_NORMAL);
                _Count(&dev->rdev.stats->db_state_transitions);
                _SetDoorbellsOff(dev, 0);
                break;
            }
            if (pass == XRIW_DB_DRAIN_MAX_PASSES) {
                // The FIFO did not drain in time: the queues stay held until the next
                // empty event.
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: doorbell FIFO did not drain, queues stay held",
                         kDevName);
                _SetDbState(dev, XRIW_DB_FLOW_CONTROL);
                break;
            }
            if (_FifoCount(dev) < threshold) {
                _ResumeBatch(dev);
                if (IsListEmpty(&dev->db_held)) continue;
            }
            KeReleaseSpinLock(&dev->lock, irql);
            KeStallExecutionProcessor(XRIW_DB_RESUME_STALL_US);
            KeAcquireSpinLock(&dev->lock, &irql);
            if (dev->db_state != XRIW_DB_DRAINING) break;  // a full event took over
        }
    }
    if (dev->db_state != XRIW_DB_NORMAL) _Count(&dev->rdev.stats->db_fc_interruptions);
    KeReleaseSpinLock(&dev->lock, irql);
}

// Waits, bounded, for the FIFO to take what a resync rang, so the next queue's resync
// cannot overflow it again.
void _WaitFifoEmpty(xriw_dev* dev)
{
    for (ULONG poll = 0; poll < XRIW_DB_FIFO_MAX_POLLS && _FifoCount(dev) != 0; poll++)
        KeStallExecutionProcessor(XRIW_DB_FIFO_POLL_US);
}

// The producer index the driver has announced for a kernel QP's queue, in ring units:
// requests built under a deferred doorbell are not announced yet and are rung by the
// post that ends the deferral.
USHORT _AnnouncedSqIndex(const xriw_sq* sq)
{
    const ULONG ring_units = (ULONG)sq->size * kSqUnitsPerEntry;
    return (USHORT)(((ULONG)sq->wq_pidx + ring_units - sq->deferred_idx % ring_units) % ring_units);
}

// The host producer index a user QP's library keeps in a queue's status entry, or -1
// when it lies outside the ring: the library's memory may hold anything, and announcing
// such an index would have the adapter run over the ring.
int _LibraryIndex(const UCHAR* status_entry, ULONG ring_units)
{
    const USHORT idx = *(const volatile USHORT*)(status_entry + XRIW_WQ_STATUS_HOST_PIDX);
    return idx < ring_units ? (int)idx : -1;
}

}  // namespace

// Raw QPs of the device's raw-QP map, counted or collected with a reference each (under
// the device lock, which keeps the map's writers out).
struct RawCollection {
    xriw_raw_qp** qps;  // NULL: count only
    ULONG count;
    ULONG capacity;
};

int _CollectRaw(int id, PVOID ptr, PVOID data)
{
    UNREFERENCED_PARAMETER(id);
    auto* c = (RawCollection*)data;
    auto* qp = (xriw_raw_qp*)ptr;
    if (qp == NULL) return 0;
    if (c->qps != NULL) {
        if (c->count == c->capacity) return 1;
        xriw_qp_add_ref(&qp->ibqp);
        c->qps[c->count] = qp;
    }
    c->count++;
    return 0;
}

int recover_lost_dbs(xriw_dev* dev, xriw_qp** qps, ULONG qp_count, xriw_raw_qp** raw_qps, ULONG raw_count)
{
    CommonCtx* common = _Common(dev);
    for (ULONG i = 0; i < qp_count; i++) {
        xriw_qp* qp = qps[i];
        xriw_wq* wq = &qp->wq;
        // A kernel QP's index is the one its posts announced; a user QP's library keeps
        // its own in each queue's status entry.
        const BOOLEAN user = wq->sq.sw_sq == NULL;
        const ULONG sq_units = (ULONG)wq->sq.size * kSqUnitsPerEntry;
        const ULONG rq_units = (ULONG)wq->rq.size * kRqUnitsPerEntry;
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        KeAcquireSpinLockAtDpcLevel(&qp->lock);
        int sq_index = _AnnouncedSqIndex(&wq->sq);
        int rq_index = wq->rq.wq_pidx;
        if (user) {
            sq_index = _LibraryIndex(wq->sq.queue + (ULONG)wq->sq.size * XRIW_SQ_SLOT_SIZE, sq_units);
            rq_index = _LibraryIndex(xriw_qp_status_page(qp), rq_units);
            if (sq_index < 0 || rq_index < 0) {
                // Left as the adapter has it: the QP's own library is at fault.
                KeReleaseSpinLockFromDpcLevel(&qp->lock);
                KeReleaseSpinLock(&dev->lock, irql);
                G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_QP,
                         "%s: DB overflow recovery skips qid %u: its producer index lies outside its ring", kDevName,
                         wq->sq.qid);
                continue;
            }
        }
        int ret = tarnet_resync_txq_pidx(common, wq->sq.qid, (USHORT)sq_index, sq_units);
        if (ret != 0) {
            KeReleaseSpinLockFromDpcLevel(&qp->lock);
            KeReleaseSpinLock(&dev->lock, irql);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
                     "%s: Fatal error - DB overflow recovery failed - error syncing SQ qid %u", kDevName, wq->sq.qid);
            return ret;
        }
        // The resync announced what was held: it must not be rung again on resume.
        qp->db_fc.sq_pending = 0;
        ret = tarnet_resync_txq_pidx(common, wq->rq.qid, (USHORT)rq_index, rq_units);
        if (ret != 0) {
            KeReleaseSpinLockFromDpcLevel(&qp->lock);
            KeReleaseSpinLock(&dev->lock, irql);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
                     "%s: Fatal error - DB overflow recovery failed - error syncing RQ qid %u", kDevName, wq->rq.qid);
            return ret;
        }
        qp->db_fc.rq_pending = 0;
        KeReleaseSpinLockFromDpcLevel(&qp->lock);
        KeReleaseSpinLock(&dev->lock, irql);
        _WaitFifoEmpty(dev);
    }
    // Raw QPs are posted on by their packet library only, which keeps each queue's
    // producer index in the queue's status page as a user RC QP's library does. A QP
    // on an SRQ has no free list of its own.
    for (ULONG i = 0; i < raw_count; i++) {
        xriw_raw_qp* rq = raw_qps[i];
        const ULONG tx_units = rq->txq.size * (XRIW_RAW_TXQ_ENTRY_SIZE / kDoorbellUnit);
        const ULONG fl_units = rq->fl.size / 8;
        const BOOLEAN own_fl = rq->srq == NULL;
        const int tx_index = _LibraryIndex(rq->txq.queue + rq->txq.size * XRIW_RAW_TXQ_ENTRY_SIZE, tx_units);
        const int fl_index = own_fl ? _LibraryIndex(rq->fl.queue + rq->fl.size * XRIW_RAW_FL_ENTRY_SIZE, fl_units) : 0;
        if (tx_index < 0 || fl_index < 0) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_QP,
                     "%s: DB overflow recovery skips qid %u: its producer index lies outside its ring", kDevName,
                     rq->txq.id);
            continue;
        }
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        int ret = tarnet_resync_txq_pidx(common, rq->txq.id, (ULONG)tx_index, tx_units);
        if (ret != 0) {
            KeReleaseSpinLock(&dev->lock, irql);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
                     "%s: Fatal error - DB overflow recovery failed - error syncing Raw TXQ qid %u", kDevName,
                     rq->txq.id);
            return ret;
        }
        if (own_fl) {
            ret = tarnet_resync_txq_pidx(common, rq->fl.id, (ULONG)fl_index, fl_units);
            if (ret != 0) {
                KeReleaseSpinLock(&dev->lock, irql);
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP,
                         "%s: Fatal error - DB overflow recovery failed - error syncing Raw FL qid %u", kDevName,
                         rq->fl.id);
                return ret;
            }
        }
        rq->db_fc.tx_pending = 0;
        rq->db_fc.fl_pending = 0;
        KeReleaseSpinLock(&dev->lock, irql);
        _WaitFifoEmpty(dev);
    }
    return 0;
}

void recover_queues(xriw_dev* dev)
{
    KeStallExecutionProcessor(1000);
    if (tarnet_flush_eq_cache(_Common(dev)) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: Fatal error - DB overflow recovery failed", kDevName);
        return;
    }
    KeStallExecutionProcessor(1000);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    _SetDbState(dev, XRIW_DB_RECOVERY);
    ULONG qp_count = 0;
    for (ULONG i = 0; i < dev->qptab_count; i++)
        if (dev->qptab[i] != NULL) qp_count++;
    RawCollection raw = {NULL, 0, 0};
    idr_for_each(&dev->rawqpidr, _CollectRaw, &raw);
    const ULONG raw_count = raw.count;
    auto** qps = (xriw_qp**)rdma_zalloc(sizeof(xriw_qp*) * (qp_count + 1), kQpArrayTag);
    auto** raw_qps = (xriw_raw_qp**)rdma_zalloc(sizeof(xriw_raw_qp*) * (raw_count + 1), kRawArrayTag);
    if (qps == NULL || raw_qps == NULL) {
        KeReleaseSpinLock(&dev->lock, irql);
        rdma_free(qps, kQpArrayTag);
        rdma_free(raw_qps, kRawArrayTag);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: Fatal error - DB overflow recovery failed", kDevName);
        return;
    }
    // The references keep each QP alive while its queues are resynchronised outside the
    // lock that found it.
    ULONG n = 0;
    for (ULONG i = 0; i < dev->qptab_count && n < qp_count; i++) {
        auto* qp = (xriw_qp*)dev->qptab[i];
        if (qp == NULL) continue;
        xriw_qp_add_ref(&qp->ibqp);
        qps[n++] = qp;
    }
    raw = RawCollection{raw_qps, 0, raw_count};
    idr_for_each(&dev->rawqpidr, _CollectRaw, &raw);
    KeReleaseSpinLock(&dev->lock, irql);
    recover_lost_dbs(dev, qps, n, raw_qps, raw.count);
    for (ULONG i = 0; i < n; i++) xriw_qp_rem_ref(&qps[i]->ibqp);
    for (ULONG i = 0; i < raw.count; i++) xriw_qp_rem_ref(&raw_qps[i]->ibqp);
    rdma_free(qps, kQpArrayTag);
    rdma_free(raw_qps, kRawArrayTag);
    KeAcquireSpinLock(&dev->lock, &irql);
    // The next empty event resumes what was held meanwhile.
    _SetDbState(dev, XRIW_DB_FLOW_CONTROL);
    KeReleaseSpinLock(&dev->lock, irql);
}

static_assert(std::is_same_v<decltype(&xriw_uld_control), VbdUldControlCallback>);

int xriw_uld_control(PVOID ContextArg, int Command)
{
    auto* Context = static_cast<xriw_uld_context*>(ContextArg);
    if (IS_ERR_OR_NULL(Context) || IS_ERR_OR_NULL(Context->dev)) return 0;
    xriw_dev* dev = Context->dev;
    switch (Command) {
    case VBD_ULD_CONTROL_DB_FULL:
        _FullHandler(dev);
        _Count(&dev->rdev.stats->db_full);
        break;
    case VBD_ULD_CONTROL_DB_EMPTY:
        _EmptyHandler(dev);
        _Count(&dev->rdev.stats->db_empty);
        break;
    case VBD_ULD_CONTROL_DB_DROPPED:
        recover_queues(dev);
        _Count(&dev->rdev.stats->db_drop);
        break;
    default:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_QP, "%s: unknown control cmd %u", kDevName, (ULONG)Command);
        break;
    }
    return 0;
}
