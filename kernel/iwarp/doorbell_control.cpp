// Doorbell flow control of the RDMA provider.
#include "nic/trace_log.h"

#include "iwarp/doorbell_control.h"

#include <g7_formats.h>

#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/sync.h"

namespace {

constexpr const char* kDevName = "xriw";
constexpr ULONG kFlDoorbellBit = 0x4000;  // a free list's kernel doorbell on G7 and G8

// The statistics are bumped from the bus's callback, possibly at DISPATCH_LEVEL, where
// the statistics mutex cannot be taken: interlocked instead.
void _Count(ULONG64* counter) { InterlockedIncrement64((volatile LONG64*)counter); }

CommonCtx* _Common(xriw_dev* dev) { return &dev->rdev.lli.adapter->Common; }

ULONG _FifoCount(xriw_dev* dev) { return tarnet_db_fifo_level(_Common(dev), 1); }

void _SetDoorbellsOff(xriw_dev* dev, UCHAR off)
{
    if ((dev->rdev.flags & XRIW_RDEV_NO_STATUS_PAGE) != 0) {
        // TODO(queue pairs: the doorbells-off byte in the status entry of every QP's send
        // and receive queue; no QP exists yet)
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
            adapter->IwarpModeOps->ring_sq_db(q->qp, q->sq_pending, 0);
            q->sq_pending = 0;
            adapter->IwarpModeOps->ring_rq_db(q->qp, q->rq_pending, 0);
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
    dev->db_state = XRIW_DB_FLOW_CONTROL;
    _SetDoorbellsOff(dev, 1);
    KeReleaseSpinLock(&dev->lock, irql);
}

void _EmptyHandler(xriw_dev* dev)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    if (dev->db_state == XRIW_DB_FLOW_CONTROL) {
        dev->db_state = XRIW_DB_DRAINING;
        const ULONG threshold = dev->rdev.lli.db_fifo_threshold;
        for (ULONG pass = 0;; pass++) {
            if (IsListEmpty(&dev->db_held)) {
                dev->db_state = XRIW_DB_NORMAL;
                _Count(&dev->rdev.stats->db_state_transitions);
                _SetDoorbellsOff(dev, 0);
                break;
            }
            if (pass == XRIW_DB_DRAIN_MAX_PASSES) {
                // The FIFO did not drain in time: the queues stay held until the next
                // empty event.
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: doorbell FIFO did not drain, queues stay held",
                         kDevName);
                dev->db_state = XRIW_DB_FLOW_CONTROL;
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

}  // namespace

int recover_lost_dbs(xriw_dev* dev, xriw_qp** qps, ULONG qp_count, xriw_qp** raw_qps, ULONG raw_count)
{
    UNREFERENCED_PARAMETER(dev);
    UNREFERENCED_PARAMETER(qps);
    UNREFERENCED_PARAMETER(raw_qps);
    // TODO(queue pairs: resynchronise each QP's send and receive queues and each raw QP's
    // transmit queue and free list through tarnet_resync_txq_pidx, waiting (bounded) for
    // the FIFO to empty after each; no QP exists yet)
    return qp_count == 0 && raw_count == 0 ? 0 : -RDMA_ENOSYS;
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
    dev->db_state = XRIW_DB_RECOVERY;
    // TODO(queue pairs: collect the QPs of the QP table and the raw QPs with a reference
    // each; no QP exists yet, so there is nothing to collect)
    KeReleaseSpinLock(&dev->lock, irql);
    recover_lost_dbs(dev, NULL, 0, NULL, 0);
    KeAcquireSpinLock(&dev->lock, &irql);
    // The next empty event resumes what was held meanwhile.
    dev->db_state = XRIW_DB_FLOW_CONTROL;
    KeReleaseSpinLock(&dev->lock, irql);
}

int xriw_uld_control(xriw_uld_context* Context, int Command)
{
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
