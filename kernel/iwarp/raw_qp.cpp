// Raw Ethernet queue pairs: their queues in the adapter through the firmware mailbox,
// creation with the user library's reply and mappings, the three-state machine and its
// doorbells, destruction.
#include "nic/trace_log.h"

#include "iwarp/raw_qp.h"

#include <string.h>

#include <nt/se.h>

#include <g7_formats.h>
#include <g7_rdma_formats.h>

#include "iwarp/adapter_access.h"
#include "iwarp/clip_mbox.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/lower_layer.h"
#include "iwarp/mem.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "nic/adapter.h"
#include "nic/tx_wr.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/uobject.h"

namespace {

constexpr const char* kDevName = "xriw";
constexpr ULONG kRawQpTag = RDMA_TAG("qp24");
constexpr ULONG kRawSrqTag = RDMA_TAG("sr11");
// The tag at index i belongs to mapping slot i of create_raw_qp: the free list, the ingress ring,
// the kernel doorbell page, the transmit ring and the queue's own doorbell page. _FreeMm frees by
// the same index, so the order here and the order of the slots must change together.
constexpr ULONG kMmTags[5] = {RDMA_TAG("qp14"), RDMA_TAG("qp15"), RDMA_TAG("qp16"), RDMA_TAG("qp17"),
                              RDMA_TAG("qp19")};
constexpr ULONG kFlDoorbellBit = 0x4000;  // a free list's kernel doorbell on G7 and G8
constexpr ULONG kCongestionContext = 0x80000;

// The mailbox commands' words.
constexpr ULONG kIqAllocWord0 = 0x10B00000;
constexpr ULONG kIqAllocWord1 = 0x90000004;
constexpr ULONG kIqFreeWord0 = 0x10900000;
constexpr ULONG kIqFreeWord1 = 0x40000004;
constexpr ULONG kIqNotifyBits = 0x9000;  // forwarded to an ingress queue, always notify
constexpr USHORT kIqGeometryBits = 0x0008 | 2;  // the raw form, 64-byte entries
constexpr ULONG kFlPacked = 0x2;
constexpr ULONG kEqAllocWord0 = 0x12B00000;
constexpr ULONG kEqAllocWord1 = 0x90000003;
constexpr ULONG kEqFreeWord0 = 0x12900000;
constexpr ULONG kEqFreeWord1 = 0x40000003;
constexpr ULONG kEqGeometryBits = 0x01350000;
constexpr ULONG kParamsWord0 = 0x08A00000;

NicCtx* _Adapter(xriw_dev* dev) { return dev->rdev.lli.adapter; }
ULONG _Pf(xriw_dev* dev) { return _Adapter(dev)->Common.PfNumber; }
ULONG _StatusBytes(xriw_dev* dev) { return dev->rdev.limits[XRIW_LIMIT_EG_STATUS_PAGE]; }
ULONG _AtLeast(ULONG v, ULONG floor) { return v > floor ? v : floor; }
// Rounds up to a whole page; this works because PAGE_SIZE is a power of two. With 4096-byte pages
// 4097 becomes 8192, while 4096 and 0 stay as they are.
ULONG _PageAlign(ULONG v) { return (v + PAGE_SIZE - 1) & ~(ULONG)(PAGE_SIZE - 1); }
ULONG _Vi(xriw_dev* dev) { return dev->rdev.lli.port != NULL ? dev->rdev.lli.port->ViId : 0; }
ULONG _PortId(xriw_dev* dev) { return dev->rdev.lli.port != NULL ? dev->rdev.lli.port->PortNumber : 0; }
// The port count sits above the low four bits of nchan_nports, so 0x42 gives 4. create_raw_qp uses
// it as the upper bound for the port in a user request.
ULONG _Ports(xriw_dev* dev) { return dev->rdev.lli.nchan_nports >> 4; }
// The ingress queue of the port's lower layer that the transmit queue reports to.
ULONG _PortIq(xriw_dev* dev) { return dev->rdev.lli.rxq_ids != NULL ? dev->rdev.lli.rxq_ids[0] : 0; }
BOOLEAN _G7OrG8(xriw_dev* dev)
{
    const ULONG gen = G7Nic_ChipGeneration(&_Adapter(dev)->Common);
    return gen == G7NIC_CHIP_G7 || gen == G7NIC_CHIP_G8;
}

void _FreeRing(xriw_dev* dev, tarnet_dma_mem** pmh, PUCHAR* queue)
{
    // Clearing both pointers makes a second call harmless and carries meaning beyond this
    // function: _FreeOrKeep reads a non-NULL queue as a ring that the firmware has not given back.
    if (*pmh != NULL) tarnet_free_dma_mem(_Adapter(dev), *pmh);
    *pmh = NULL;
    *queue = NULL;
}

// The ingress queue with its free list: rings, the command, the ids and the
// congestion-manager context. Shared by raw QPs and SRQs.
int _AllocIngress(xriw_dev* dev, xriw_raw_iq* iq, xriw_raw_fl* fl, UCHAR packed, BOOLEAN srq, const char* func)
{
    // The command below counts the free list in units of eight entries, so the size must be a
    // multiple of 8: 61 becomes 64, which is 8 units. memsize is not recomputed here, so the
    // caller must have sized the memory for the rounded count already.
    fl->size = (fl->size + 7) & ~7u;
    iq->queue = (PUCHAR)alloc_ring(dev, iq->memsize, &iq->dma_addr, &iq->phys_addr, &iq->pmh);
    if (iq->queue == NULL) return -RDMA_ENOMEM;
    fl->queue = (PUCHAR)alloc_ring(dev, fl->memsize, &fl->dma_addr, &fl->phys_addr, &fl->pmh);
    if (fl->queue == NULL) {
        _FreeRing(dev, &iq->pmh, &iq->queue);
        return -RDMA_ENOMEM;
    }
    UCHAR cmd[G7NIC_FW_INGRESS_CMD_SIZE];
    memset(cmd, 0, sizeof(cmd));
    G7PutBe32(cmd + 0, kIqAllocWord0 | _Pf(dev) << 8);
    G7PutBe32(cmd + 4, kIqAllocWord1);
    // The target ingress queue is chosen while this word is built. For a raw QP each call of
    // xriw_raw_notify_iq takes the next turn, so it must be called just once per queue.
    G7PutBe32(cmd + 16, _Vi(dev) << 16 | kIqNotifyBits | xriw_raw_notify_iq(dev, srq));
    G7PutBe16(cmd + 20, (USHORT)(_PortId(dev) << 12 | kIqGeometryBits));
    G7PutBe16(cmd + 22, (USHORT)iq->size);
    G7PutBe64(cmd + 24, iq->dma_addr);
    G7PutBe32(cmd + 32, G7NIC_FW_IQ_RAW_FL_SETTINGS | (packed ? kFlPacked : 0));
    G7PutBe16(cmd + 36, _G7OrG8(dev) ? G7NIC_FW_IQ_RAW_FETCH_G7G8 : G7NIC_FW_IQ_RAW_FETCH_G9);
    // The length covers the entries and the status area behind them. With 64 entries and a
    // 128-byte status area it is 64 / 8 + 128 / 64 = 10 units.
    G7PutBe16(cmd + 38, (USHORT)(fl->size / 8 + _StatusBytes(dev) / 64));
    G7PutBe64(cmd + 40, fl->dma_addr);
    const int ret = G7Iwarp_Write_Mbox(_Adapter(dev), cmd, sizeof(cmd));
    // No queue exists in the adapter after a refused command, so both rings can go at once. Their
    // pointers are then NULL, and the caller is left with a record that owns no rings.
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s mbox error %d", func, ret);
        _FreeRing(dev, &fl->pmh, &fl->queue);
        _FreeRing(dev, &iq->pmh, &iq->queue);
        return ret;
    }
    // The command was given the full entry count; from here on the size is one less. For a raw QP
    // this cancels the + 1 of create_raw_qp: a receive CQ of size 255 gives 256 entries in the
    // adapter and 255 in iq.size. The line must therefore stay after the command is built.
    iq->size -= 1;
    // The firmware's reply comes back in the same buffer as the command, so the ids can be read
    // only after the mailbox call has succeeded.
    iq->id = G7GetBe16(cmd + G7NIC_FW_IQ_ID);
    fl->id = G7GetBe16(cmd + G7NIC_FW_IQ_FL0_ID);
    fl->cidx = fl->pidx = fl->pend_cred = fl->in_use = 0;
    return 0;
}

int _FreeIngress(xriw_dev* dev, xriw_raw_iq* iq, xriw_raw_fl* fl, const char* func)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s iq cntxt_id %d", func, (int)iq->id);
    UCHAR cmd[G7NIC_FW_INGRESS_CMD_SIZE];
    memset(cmd, 0, sizeof(cmd));
    G7PutBe32(cmd + 0, kIqFreeWord0 | _Pf(dev) << 8);
    G7PutBe32(cmd + 4, kIqFreeWord1);
    G7PutBe16(cmd + G7NIC_FW_IQ_ID, (USHORT)iq->id);
    G7PutBe16(cmd + G7NIC_FW_IQ_FL0_ID, (USHORT)fl->id);
    // The command has a field for a second free list. This queue has one list only, so the field
    // gets the explicit "none" value instead of the zero that the memset left.
    G7PutBe16(cmd + G7NIC_FW_IQ_FL1_ID, G7NIC_FW_NO_FREE_LIST);
    const int ret = G7Iwarp_Write_Mbox(_Adapter(dev), cmd, sizeof(cmd));
    if (ret != 0) {
        // The adapter may still write the rings: they stay allocated.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: %s mbox command failed with %d", kDevName, func, ret);
        return ret;
    }
    // The rings are freed only after the firmware has accepted the free, since until then the
    // queue is live and the adapter may write to this memory.
    _FreeRing(dev, &fl->pmh, &fl->queue);
    _FreeRing(dev, &iq->pmh, &iq->queue);
    return 0;
}

int _SetCongestion(xriw_dev* dev, ULONG iq_id)
{
    // The queue id is merged into the parameter number itself, so this can run only once
    // _AllocIngress has stored the id from the firmware's reply.
    const ULONG id = G7NIC_FW_PARAM_IQ_CONGESTION | iq_id;
    const ULONG value = kCongestionContext;
    return G7Iwarp_SetFwParams(_Adapter(dev), 1, &id, &value);
}

void _KernelDoorbell(volatile ULONG* kdb, ULONG qid, ULONG bits, USHORT inc)
{
    // The barrier makes earlier writes to the ring visible before the adapter is told of them;
    // without it the adapter could fetch stale entries. The register value joins queue id, flag
    // bits and increment: queue 3 with increment 5 writes 0x18005, and with the free-list bit
    // 0x1C005.
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(kdb, qid << 15 | bits | inc);
    KeMemoryBarrier();
}

}  // namespace

// ---------------------------------------------------------------------------
// The adapter's queues.

PVOID alloc_ring(xriw_dev* dev, ULONG memsize, ULONG64* bus_addr, ULONG64* phys_addr, tarnet_dma_mem** handle)
{
    PVOID va = NULL;
    PHYSICAL_ADDRESS pa = {};
    if (!NT_SUCCESS(tarnet_alloc_dma_mem(_Adapter(dev), memsize, &va, &pa, handle))) return NULL;
    // Rings of user QPs are later mapped into a process, so clearing them keeps old kernel memory
    // contents out of its view. It also gives the adapter and the driver a zeroed ring to start
    // from.
    memset(va, 0, memsize);
    *bus_addr = (ULONG64)pa.QuadPart;
    *phys_addr = (ULONG64)pa.QuadPart;
    return va;
}

// Picks the ingress queue that a new raw queue notifies. Without any queues it returns 0, and a
// single queue is shared by everyone. With four queues and a counter starting at 0, raw QPs get
// entries 1, 2, 3, 1 and so on, while SRQs stay on entry 1.
ULONG xriw_raw_notify_iq(xriw_dev* dev, BOOLEAN srq)
{
    const ULONG n = dev->rdev.lli.nrxq;
    if (dev->rdev.lli.rxq_ids == NULL || n == 0) return 0;
    if (n == 1) return dev->rdev.lli.rxq_ids[0];
    if (srq) return dev->rdev.lli.rxq_ids[1];
    // Entry 0 is the provider's own: raw QPs share the others in turn.
    const ULONG turn = (ULONG)InterlockedIncrement(&dev->raw_iq_turn) - 1;
    // The case of one queue has returned above, so n - 1 is at least 1 and the modulo cannot
    // divide by zero. The turn is unsigned, so the index stays in range even after the counter
    // wraps.
    return dev->rdev.lli.rxq_ids[1 + turn % (n - 1)];
}

int alloc_raw_rxq(xriw_dev* dev, xriw_raw_qp* qp)
{
    int ret = _AllocIngress(dev, &qp->iq, &qp->fl, qp->packed, FALSE, __func__);
    if (ret != 0) return ret;
    qp->kdb = dev->rdev.lli.db_reg;
    ret = _SetCongestion(dev, qp->iq.id);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s set conm ctx error %d", __func__, ret);
        // This may fail as well and leave the rings in place. The error still goes to
        // create_raw_qp, whose _FreeOrKeep then sees the non-NULL queue pointers and keeps the
        // record instead of freeing it.
        free_raw_rxq(dev, qp);
        return ret;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP,
             "%s fl cntxt_id %d, size %d memsize %d, iq cntxt_id %d size %d memsize %d packed %u", __func__,
             (int)qp->fl.id, (int)qp->fl.size, (int)qp->fl.memsize, (int)qp->iq.id, (int)qp->iq.size,
             (int)qp->iq.memsize, (ULONG)qp->packed);
    return 0;
}

int alloc_raw_srq(xriw_dev* dev, xriw_raw_srq* srq)
{
    int ret = _AllocIngress(dev, &srq->iq, &srq->fl, srq->packed, TRUE, __func__);
    if (ret != 0) return ret;
    srq->kdb = dev->rdev.lli.db_reg;
    ret = _SetCongestion(dev, srq->iq.id);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s set conm ctx error %d", __func__, ret);
        free_raw_srq(dev, srq);
        return ret;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP,
             "%s fl cntxt_id %d, size %d memsize %d, iq cntxt_id %d size %d memsize %d packed %u", __func__,
             (int)srq->fl.id, (int)srq->fl.size, (int)srq->fl.memsize, (int)srq->iq.id, (int)srq->iq.size,
             (int)srq->iq.memsize, (ULONG)srq->packed);
    return 0;
}

int free_raw_rxq(xriw_dev* dev, xriw_raw_qp* qp) { return _FreeIngress(dev, &qp->iq, &qp->fl, __func__); }

int free_raw_srq(xriw_dev* dev, xriw_raw_srq* srq) { return _FreeIngress(dev, &srq->iq, &srq->fl, __func__); }

int alloc_raw_txq(xriw_dev* dev, xriw_raw_qp* qp)
{
    xriw_raw_txq* txq = &qp->txq;
    txq->queue = (PUCHAR)alloc_ring(dev, txq->memsize, &txq->dma_addr, &txq->phys_addr, &txq->pmh);
    if (txq->queue == NULL) return -RDMA_ENOMEM;
    UCHAR cmd[G7NIC_FW_ETH_EGRESS_CMD_SIZE];
    memset(cmd, 0, sizeof(cmd));
    G7PutBe32(cmd + 0, kEqAllocWord0 | _Pf(dev) << 8);
    G7PutBe32(cmd + 4, kEqAllocWord1);
    G7PutBe32(cmd + 16, _PortIq(dev) | G7Nic_GetTxChan(dev->rdev.lli.port) << 16 | G7NIC_FW_EQ_RAW_UPDATE);
    // The length is in 64-byte units, so each entry counts as XRIW_RAW_TXQ_ENTRY_SIZE / 64 of
    // them, and the status area behind the entries is added in the same unit.
    G7PutBe32(cmd + 20, kEqGeometryBits | (txq->size * (XRIW_RAW_TXQ_ENTRY_SIZE / 64) + _StatusBytes(dev) / 64));
    G7PutBe64(cmd + 24, txq->dma_addr);
    G7PutBe32(cmd + 32, _Vi(dev) << 16);
    int ret = G7Iwarp_Write_Mbox(_Adapter(dev), cmd, sizeof(cmd));
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s mbox error %d", __func__, ret);
        _FreeRing(dev, &txq->pmh, &txq->queue);
        return ret;
    }
    // Only the masked bits of the reply word are the queue id. It later serves as the QP number,
    // the key in rawqpidr and the index of the queue's doorbell page, so stray bits here would
    // break all three.
    txq->id = G7GetBe32(cmd + G7NIC_FW_EQ_ID) & G7NIC_FW_QUEUE_ID_MASK;

    // The transmit queue's completions go to the send CQ.
    UCHAR params[G7NIC_FW_PARAMS_CMD_SIZE];
    memset(params, 0, sizeof(params));
    G7PutBe32(params + 0, kParamsWord0 | _Pf(dev) << 8);
    G7PutBe32(params + 4, G7NIC_FW_PARAMS_LEN16);
    G7PutBe32(params + 8, G7NIC_FW_PARAM_EQ_CMPL_IQ | txq->id);
    G7PutBe32(params + 12, qp->scq->cq.cqid);
    ret = G7Iwarp_Write_Mbox(_Adapter(dev), params, sizeof(params));
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s mbox error (FW_PARAMS/DMAQ_EQ_CMPLIQID_CTRL) %d", __func__,
                 ret);
        // The queue already exists in the adapter at this point, so it has to be freed through the
        // firmware and not just by releasing its ring. If that is refused, txq.queue stays set and
        // the caller keeps the record.
        free_raw_txq(dev, qp);
        return ret;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s cntxt_id %d size %d memsize %d dma_addr %lx phys_addr %lx",
             __func__, (int)txq->id, (int)txq->size, (int)txq->memsize, (unsigned long)txq->dma_addr,
             (unsigned long)txq->phys_addr);
    return 0;
}

// Asks the firmware to drop the queue first and releases the ring only on success. On failure the
// ring and its pointers stay as they are, which is how _FreeOrKeep learns that the memory is still
// in use.
int free_raw_txq(xriw_dev* dev, xriw_raw_qp* qp)
{
    xriw_raw_txq* txq = &qp->txq;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s cntxt_id %d", __func__, (int)txq->id);
    UCHAR cmd[G7NIC_FW_ETH_EGRESS_CMD_SIZE];
    memset(cmd, 0, sizeof(cmd));
    G7PutBe32(cmd + 0, kEqFreeWord0 | _Pf(dev) << 8);
    G7PutBe32(cmd + 4, kEqFreeWord1);
    G7PutBe32(cmd + G7NIC_FW_EQ_ID, txq->id);
    const int ret = G7Iwarp_Write_Mbox(_Adapter(dev), cmd, sizeof(cmd));
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: %s mbox command failed with %d", kDevName, __func__, ret);
        return ret;
    }
    _FreeRing(dev, &txq->pmh, &txq->queue);
    return 0;
}

// ---------------------------------------------------------------------------
// Doorbells asked for through modify.

namespace {

// Under the device lock: holds the increment on the flow-control list while the
// doorbells are stopped, else rings it.
void _RingOrHold(xriw_dev* dev, xriw_db_held* fc, ULONG* pending, volatile ULONG* kdb, ULONG qid, ULONG bits,
                 USHORT inc)
{
    // The send queue and the free list share one list entry but have separate pending counters. An
    // entry that is already linked is not inserted twice; only its counter grows, so held
    // increments of 3 and 5 leave 8 pending. The emptiness test works only on an entry that was
    // set up with InitializeListHead.
    if (dev->db_state != XRIW_DB_NORMAL) {
        if (IsListEmpty(&fc->entry)) InsertTailList(&dev->db_held, &fc->entry);
        *pending += inc;
        return;
    }
    _KernelDoorbell(kdb, qid, bits, inc);
}

}  // namespace

int ring_kernel_txq_db(xriw_raw_qp* qp, USHORT inc)
{
    xriw_dev* dev = qp->dev;
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    _RingOrHold(dev, &qp->db_fc, &qp->db_fc.tx_pending, qp->kdb, qp->txq.id, 0, inc);
    KeReleaseSpinLock(&dev->lock, irql);
    return 0;
}

// Takes the flow-control record and the free list's id instead of a raw QP, so it does not depend
// on which kind of object owns the list. The doorbell needs its extra bit on G7 and G8 only.
int ring_kernel_fl_db(xriw_dev* dev, xriw_db_held* fc, ULONG fl_id, USHORT inc)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    _RingOrHold(dev, fc, &fc->fl_pending, dev->rdev.lli.db_reg, fl_id, _G7OrG8(dev) ? kFlDoorbellBit : 0, inc);
    KeReleaseSpinLock(&dev->lock, irql);
    return 0;
}

// ---------------------------------------------------------------------------
// Creation and destruction.

BOOLEAN xriw_raw_caller_may_map_doorbells(void)
{
    // UserMode is passed on purpose: with KernelMode the check would succeed for every caller. It
    // looks at the security context of the current thread, so it must run in the thread of the
    // requesting process.
    return SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), UserMode);
}

// Gives the bus address of the page holding the kernel doorbell, or 0 when the register base is
// unknown or the page would reach past the end of the register range. create_raw_qp treats 0 as
// "no such page" and refuses user QPs.
ULONG64 xriw_kernel_doorbell_page_bus(const xriw_rdev* rdev)
{
    const ULONG64 page = G7NIC_REG_KERNEL_DOORBELL & ~(ULONG64)(PAGE_SIZE - 1);
    if (rdev->lli.reg_bus_base == 0 || page + PAGE_SIZE > rdev->lli.reg_length) return 0;
    return rdev->lli.reg_bus_base + page;
}

namespace {

void _FreeMm(xriw_mm_entry** mm)
{
    for (int i = 0; i < 5; i++) {
        if (mm[i] != NULL && mm[i]->ring != NULL) tarnet_free_dma_mem(NULL, mm[i]->ring);
        rdma_free(mm[i], kMmTags[i]);
        mm[i] = NULL;
    }
}

// Takes the entries back off the context's mapping list (they were inserted) and frees
// them.
void _WithdrawMm(xriw_ucontext* uc, xriw_mm_entry** mm)
{
    // Entries come from zeroed memory, so a NULL Flink marks one that was never inserted and must
    // not be unlinked. All entries leave the list under one hold of the lock, and only then is
    // their memory freed, so nobody walking the list under that lock can meet a freed entry.
    RDMA_LOCK_HANDLE h;
    rdma_spin_lock(&uc->mmap_lock, &h);
    for (int i = 0; i < 5; i++)
        if (mm[i] != NULL && mm[i]->entry.Flink != NULL) RemoveEntryList(&mm[i]->entry);
    rdma_spin_unlock(&h);
    _FreeMm(mm);
}

// Frees the record, or keeps it with its rings when the firmware refused a queue's free
// (the adapter may still write them): this one, or one that a failed creation step
// tried to undo before.
void _FreeOrKeep(xriw_dev* dev, xriw_raw_qp* qp, BOOLEAN txq, BOOLEAN rxq)
{
    // The results of the two frees are not looked at, because the queue pointers tell the same: a
    // successful free clears them and a refused one leaves them. This also covers rings left
    // behind by an earlier step for which the caller passes FALSE.
    if (txq) free_raw_txq(dev, qp);
    if (rxq) free_raw_rxq(dev, qp);
    if (qp->txq.queue != NULL || qp->iq.queue != NULL || qp->fl.queue != NULL)
        xriw_keep_raw_rings(dev, &qp->db_fc);
    else
        rdma_free(qp, kRawQpTag);
}

// Accepts a CQ only if this device's table holds that very pointer under the CQ's id, so a CQ of
// another device yields NULL, as does a NULL argument. The caller turns NULL into -RDMA_EINVAL.
xriw_cq* _FindCq(xriw_dev* dev, ib_cq* ibcq)
{
    if (ibcq == NULL) return NULL;
    xriw_cq* chp = to_xriw_cq(ibcq);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    const ULONG id = chp->cq.cqid;
    const BOOLEAN found = id < dev->cqtab_count && dev->cqtab[id] == chp;
    KeReleaseSpinLock(&dev->lock, irql);
    return found ? chp : NULL;
}

// Used for the two doorbell pages, which are register space and not ring memory. The entry's ring
// handle stays NULL from the zeroed allocation, so _FreeMm frees just the entry.
void _FillMm(xriw_mm_entry* mm, PVOID addr, ULONG64 pa, ULONG64 key, ULONG len)
{
    mm->addr = (ULONG64)(ULONG_PTR)addr;
    mm->pa = pa;
    mm->key = (ULONG)key;
    mm->len = len;
}

}  // namespace

// Creates the queues in the order ingress, transmit, mappings, and enters the QP in rawqpidr last.
// Every request check comes before the first allocation and can simply return; later failures jump
// to the label that undoes what exists by then. With an SRQ the QP gets no ingress queue or free
// list of its own, and their sizes and ids stay 0.
ib_qp* create_raw_qp(ib_pd* pd, ib_qp_init_attr* attrs, ib_udata* udata)
{
    xriw_pd* php = to_xriw_pd(pd);
    xriw_dev* dev = php->dev;
    xriw_rdev* rdev = &dev->rdev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_pd %p", __func__, (PVOID)pd);
    xriw_ucontext* uc = NULL;
    if (udata != NULL) {
        // A user QP gets the kernel doorbell page mapped into its process, and that page is not
        // limited to the QP's own queues. The privilege is therefore required before anything else
        // is looked at.
        if (!xriw_raw_caller_may_map_doorbells()) return (ib_qp*)ERR_PTR(-RDMA_EPERM);
        if (xriw_kernel_doorbell_page_bus(rdev) == 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s: no bus address for the kernel doorbell page",
                     __func__);
            return (ib_qp*)ERR_PTR(-RDMA_ENODEV);
        }
        ib_ucontext* ibuc = ib_uobject_context(pd->uobject);
        if (ibuc == NULL) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
        uc = to_xriw_ucontext(ibuc);
        if (udata->inlen != XRIW_RAW_QP_REQ_SIZE) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
        xriw_create_raw_qp_req req;
        if (copy_from_user_buf(&req, udata->inbuf, sizeof(req)) != 0) return (ib_qp*)ERR_PTR(-RDMA_EFAULT);
        if (req.port == 0 || req.port > _Ports(dev) || req.nonzero == 0) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
    }
    xriw_cq* scq = _FindCq(dev, attrs->send_cq);
    xriw_cq* rcq = _FindCq(dev, attrs->recv_cq);
    if (scq == NULL || rcq == NULL) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
    if (attrs->cap.max_inline_data > XRIW_RAW_MAX_INLINE_REQUEST) return (ib_qp*)ERR_PTR(-RDMA_EINVAL);
    const ULONG limit = rdev->limits[XRIW_LIMIT_MAX_RAW_SQ];
    if (attrs->cap.max_send_wr > limit || attrs->cap.max_recv_wr > limit) return (ib_qp*)ERR_PTR(-RDMA_E2BIG);

    auto* qp = (xriw_raw_qp*)rdma_zalloc(sizeof(xriw_raw_qp), kRawQpTag);
    if (qp == NULL) return (ib_qp*)ERR_PTR(-RDMA_ENOMEM);
    qp->dev = dev;
    qp->port = rdev->lli.port;
    qp->scq = scq;
    qp->rcq = rcq;
    qp->srq = attrs->srq != NULL ? to_xriw_raw_srq(attrs->srq) : NULL;
    qp->kdb = rdev->lli.db_reg;
    const ULONG status = _StatusBytes(dev);
    if (qp->srq == NULL) {
        qp->iq.size = (ULONG)rcq->cq.size + 1;
        qp->iq.memsize = _PageAlign(qp->iq.size * XRIW_RAW_IQ_ENTRY_SIZE);
        // One entry more than asked for, since size - 1 is what gets reported back as usable. A
        // request for 100 gives 101, rounded up to 104, and the caller is told 103, provided the
        // minimum is not larger. The rounding comes before memsize so that the memory covers the
        // final count.
        qp->fl.size = _AtLeast(attrs->cap.max_recv_wr + 1, XRIW_RAW_MIN_ENTRIES);
        qp->fl.size = (qp->fl.size + 7) & ~7u;
        qp->fl.memsize = _PageAlign(qp->fl.size * XRIW_RAW_FL_ENTRY_SIZE + status);
    }
    // The send side also gets one extra entry but is not rounded to a multiple of 8: a request for
    // 100 gives 101 entries and reports 100, again if the minimum is not larger.
    qp->txq.size = _AtLeast(attrs->cap.max_send_wr + 1, XRIW_RAW_MIN_ENTRIES);
    qp->txq.memsize = _PageAlign(qp->txq.size * XRIW_RAW_TXQ_ENTRY_SIZE + status + XRIW_RAW_TXQ_EXTRA);
    KeInitializeMutex(&qp->mutex, 0);
    KeInitializeEvent(&qp->released, NotificationEvent, FALSE);
    // This first reference belongs to the creation and is dropped by destroy_raw_qp, which then
    // waits for the released event.
    qp->refcnt = 1;
    // The entry must point to itself before any doorbell is rung or the QP is destroyed, because
    // both test it with IsListEmpty to see whether it is on the held list.
    InitializeListHead(&qp->db_fc.entry);
    qp->db_fc.kind = XRIW_HELD_RAW_QP;

    int ret = 0;
    xriw_mm_entry* mm[5] = {};
    BOOLEAN mapped = FALSE;
    BOOLEAN in_ingress_map = FALSE;
    if (qp->srq == NULL && (ret = alloc_raw_rxq(dev, qp)) != 0) goto err_record;
    if ((ret = alloc_raw_txq(dev, qp)) != 0) goto err_rxq;
    // The ids are copied into the flow-control record so that held increments can be matched to
    // their queues from the record alone.
    qp->db_fc.txq_id = qp->txq.id;
    qp->db_fc.flq_id = qp->fl.id;
    attrs->cap.max_recv_wr = qp->srq == NULL ? qp->fl.size - 1 : 0;
    attrs->cap.max_inline_data = XRIW_MAX_INLINE;
    attrs->cap.max_send_wr = qp->txq.size - 1;
    if (qp->srq == NULL) {
        // This map stores the address of the db_fc record, while rawqpidr below stores the QP
        // itself, so a lookup must treat the results of the two maps differently.
        if ((ret = insert_handle(dev, &dev->srqidr, &qp->db_fc, qp->iq.id)) != 0) goto err_txq;
        in_ingress_map = TRUE;
    }
    if (uc != NULL) {
        const ULONG first = qp->srq == NULL ? 0 : 2;  // the free list's and ingress ring's only without an SRQ
        for (int i = (int)first; i < 5; i++) {
            mm[i] = (xriw_mm_entry*)rdma_zalloc(sizeof(xriw_mm_entry), kMmTags[i]);
            if (mm[i] == NULL) {
                ret = -RDMA_ENOMEM;
                goto err_mm;
            }
        }
        xriw_create_raw_qp_resp resp;
        // The whole structure is copied to the process, so clearing it keeps kernel stack contents
        // from leaking through padding. It also leaves the free-list and ingress keys at 0 for a
        // QP with an SRQ.
        memset(&resp, 0, sizeof(resp));
        // Takes as many consecutive keys as there are mappings: five, or three with an SRQ. The
        // keys lie XRIW_MMAP_KEY_STEP apart, and the first one is for the queue's own doorbell
        // page.
        const ULONG key = xriw_take_mmap_keys(uc, qp->srq == NULL ? 5 : 3);
        resp.db_key = key;
        if (qp->srq == NULL) {
            resp.fl_key = key + XRIW_MMAP_KEY_STEP;
            resp.iq_key = key + 2 * XRIW_MMAP_KEY_STEP;
            resp.kdb_key = key + 3 * XRIW_MMAP_KEY_STEP;
            resp.txq_key = key + 4 * XRIW_MMAP_KEY_STEP;
        } else {
            resp.kdb_key = key + XRIW_MMAP_KEY_STEP;
            resp.txq_key = key + 2 * XRIW_MMAP_KEY_STEP;
        }
        resp.txq_memsize = qp->txq.memsize;
        resp.fl_memsize = qp->fl.memsize;
        resp.iq_memsize = qp->iq.memsize;
        resp.txq_id = qp->txq.id;
        resp.fl_id = qp->fl.id;
        resp.iq_id = qp->iq.id;
        resp.txq_size = qp->txq.size;
        resp.fl_size = qp->fl.size;
        resp.iq_size = qp->iq.size;
        resp.tx_chan = G7Nic_GetTxChan(rdev->lli.port);
        resp.pf = _Pf(dev);
        if (udata->outlen < sizeof(resp)) {
            ret = -RDMA_EINVAL;
            goto err_mm;
        }
        // The reply is copied out before any mapping is put on the context's list, so a failure
        // here has only unlisted entries to free.
        if (copy_to_user_buf(udata->outbuf, &resp, sizeof(resp)) != 0) {
            ret = -RDMA_EFAULT;
            goto err_mm;
        }
        if (qp->srq == NULL) {
            xriw_fill_ring_mmap(mm[0], qp->fl.pmh, qp->fl.phys_addr, (ULONG)resp.fl_key, qp->fl.memsize);
            xriw_fill_ring_mmap(mm[1], qp->iq.pmh, qp->iq.phys_addr, (ULONG)resp.iq_key, qp->iq.memsize);
        }
        const PUCHAR kdb_page = (PUCHAR)((ULONG_PTR)rdev->lli.db_reg & ~(ULONG_PTR)(PAGE_SIZE - 1));
        _FillMm(mm[2], kdb_page, xriw_kernel_doorbell_page_bus(rdev), resp.kdb_key, PAGE_SIZE);
        xriw_fill_ring_mmap(mm[3], qp->txq.pmh, qp->txq.phys_addr, (ULONG)resp.txq_key, qp->txq.memsize);
        // Finds the page with this queue's user doorbell: the id scaled by qpshift, added to the
        // base and rounded down to a page. With a shift of 7, a page-aligned base and 4096-byte
        // pages, queue 33 lies at offset 4224 and so in the page at offset 4096. The kernel
        // address on the next line uses the same offset from bar2.
        const ULONG64 db_page = (((ULONG64)qp->txq.id << rdev->qpshift) + rdev->udb_base) & ~(ULONG64)(PAGE_SIZE - 1);
        _FillMm(mm[4], rdev->bar2 + (db_page - rdev->udb_base), db_page, resp.db_key, PAGE_SIZE);
        for (int i = (int)first; i < 5; i++) insert_mmap(uc, mm[i]);
        mapped = TRUE;
    }
    qp->ibqp.qp_num = qp->txq.id;
    qp->ibqp.qp_type = IB_QPT_RAW_PACKET;
    qp->ibqp.device = &dev->ibdev;
    qp->ibqp.pd = pd;
    qp->ibqp.send_cq = attrs->send_cq;
    qp->ibqp.recv_cq = attrs->recv_cq;
    qp->ibqp.srq = attrs->srq;
    // Entering the QP in the map makes it reachable by number, so this comes after all its fields
    // are set. If it fails, the mappings are already listed and err_mm has to withdraw them.
    if ((ret = insert_handle(dev, &dev->rawqpidr, qp, qp->txq.id)) != 0) goto err_mm;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP,
             "%s txq id %u size %u memsize %u num_entries %u fl id %u size %u memsize %u num_entries %u iq id %u "
             "size %u memsize %u num_entries %u",
             __func__, qp->txq.id, qp->txq.size, qp->txq.memsize, qp->txq.size - 1, qp->fl.id, qp->fl.size,
             qp->fl.memsize, qp->fl.size != 0 ? qp->fl.size - 1 : 0, qp->iq.id, qp->iq.size, qp->iq.memsize,
             qp->iq.size);
    return &qp->ibqp;

err_mm:
    if (mapped)
        _WithdrawMm(uc, mm);
    else
        _FreeMm(mm);
    // The map entry points into the record, so it has to go before the record can be freed.
    if (in_ingress_map) remove_handle(dev, &dev->srqidr, qp->iq.id);
    _FreeOrKeep(dev, qp, TRUE, qp->srq == NULL);
    return (ib_qp*)ERR_PTR(ret);
err_txq:
    _FreeOrKeep(dev, qp, TRUE, qp->srq == NULL);
    return (ib_qp*)ERR_PTR(ret);
// The transmit step has cleaned up after itself, so FALSE is passed for it. If its own free was
// refused, txq.queue is still set and the record is kept after all.
err_rxq:
    _FreeOrKeep(dev, qp, FALSE, qp->srq == NULL);
    return (ib_qp*)ERR_PTR(ret);
err_record:
    _FreeOrKeep(dev, qp, FALSE, FALSE);
    return (ib_qp*)ERR_PTR(ret);
}

void flush_raw_qp(xriw_raw_qp* qp)
{
    UNREFERENCED_PARAMETER(qp);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s", __func__);
}

namespace {

// The state changes under the QP's mutex; the device's QP dump reads it under the device
// lock, so it is written atomically.
void _SetRawState(xriw_raw_qp* qp, ULONG state) { InterlockedExchange((LONG volatile*)&qp->state, (LONG)state); }

}  // namespace

// Rings doorbells or changes the state, never both: with a doorbell bit in the mask, a next state
// in the same call is not acted on. The allowed moves are idle to ready or error, ready to error,
// and error to idle. Asking for the current state succeeds without effect, and ready to idle, for
// instance, gives -RDMA_EINVAL. It waits on a mutex, so it must not be called at DISPATCH_LEVEL or
// with a spin lock held.
int modify_raw_qp(xriw_raw_qp* qp, ULONG mask, ULONG next_state, USHORT sqdbinc, USHORT rqdbinc)
{
    KeWaitForSingleObject(&qp->mutex, Executive, KernelMode, FALSE, NULL);
    int ret = 0;
    if ((mask & (XRIW_QP_ATTR_SQ_DB | XRIW_QP_ATTR_RQ_DB)) != 0) {
        // Both increments are the user library's posted work: neither may be lost.
        if (mask & XRIW_QP_ATTR_SQ_DB) ring_kernel_txq_db(qp, sqdbinc);
        if (mask & XRIW_QP_ATTR_RQ_DB) ring_kernel_fl_db(qp->dev, &qp->db_fc, qp->fl.id, rqdbinc);
    } else if (mask & XRIW_QP_ATTR_NEXT_STATE) {
        const ULONG from = qp->state;
        if (from > XRIW_RAW_QP_ERROR) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s in a bad state %d", __func__, (int)from);
            ret = -RDMA_EINVAL;
        } else if (from == next_state) {
            ret = 0;
        } else if (from == XRIW_RAW_QP_IDLE && next_state == XRIW_RAW_QP_READY) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s", "raw_init");
            _SetRawState(qp, XRIW_RAW_QP_READY);
        } else if (from == XRIW_RAW_QP_IDLE && next_state == XRIW_RAW_QP_ERROR) {
            flush_raw_qp(qp);
            _SetRawState(qp, XRIW_RAW_QP_ERROR);
        } else if (from == XRIW_RAW_QP_READY && next_state == XRIW_RAW_QP_ERROR) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s", "raw_fini");
            flush_raw_qp(qp);
            _SetRawState(qp, XRIW_RAW_QP_ERROR);
        } else if (from == XRIW_RAW_QP_ERROR && next_state == XRIW_RAW_QP_IDLE) {
            // Only the state changes here; the queues, their ids and their contents are left as
            // they are.
            _SetRawState(qp, XRIW_RAW_QP_IDLE);
        } else {
            ret = -RDMA_EINVAL;
        }
    }
    KeReleaseMutex(&qp->mutex, FALSE);
    return ret;
}

int destroy_raw_qp(xriw_raw_qp* qp)
{
    xriw_dev* dev = qp->dev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s qpid %d", __func__, (int)qp->txq.id);
    modify_raw_qp(qp, XRIW_QP_ATTR_NEXT_STATE, XRIW_RAW_QP_ERROR, 0, 0);
    // Both map entries go before the reference is dropped, so no new lookup can find the QP while
    // the wait below lets existing users finish.
    if (qp->srq == NULL) remove_handle(dev, &dev->srqidr, qp->iq.id);
    remove_handle(dev, &dev->rawqpidr, qp->txq.id);
    xriw_qp_rem_ref(&qp->ibqp);
    KeWaitForSingleObject(&qp->released, Executive, KernelMode, FALSE, NULL);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    // The held list and the list of kept rings use the same link. The record must be off the first
    // before _FreeOrKeep may put it on the second, or both lists would be corrupted. Increments
    // still pending are dropped with the QP.
    if (!IsListEmpty(&qp->db_fc.entry)) {
        RemoveEntryList(&qp->db_fc.entry);
        InitializeListHead(&qp->db_fc.entry);
    }
    KeReleaseSpinLock(&dev->lock, irql);
    // Ring keys a process's library never mapped go with the QP.
    ib_ucontext* ibuc = qp->ibqp.pd != NULL ? ib_uobject_context(qp->ibqp.pd->uobject) : NULL;
    // A kernel QP has no user context and skips this step. It has to come before _FreeOrKeep,
    // because freeing a ring clears the pmh by which its mappings are found.
    if (ibuc != NULL) {
        xriw_withdraw_ring_mmaps(to_xriw_ucontext(ibuc), qp->txq.pmh);
        xriw_withdraw_ring_mmaps(to_xriw_ucontext(ibuc), qp->fl.pmh);
        xriw_withdraw_ring_mmaps(to_xriw_ucontext(ibuc), qp->iq.pmh);
    }
    // The QP is gone for the caller either way: a refused firmware free only means that the record
    // and its rings wait on the kept list, and 0 is still returned.
    _FreeOrKeep(dev, qp, TRUE, qp->srq == NULL);
    return 0;
}

// Parks an object whose rings the adapter may still write. The record's link must not be on
// another list at this point, and its kind must be set, since xriw_free_kept_raw_rings relies on
// it to find the owner.
void xriw_keep_raw_rings(xriw_dev* dev, xriw_db_held* fc)
{
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    InsertTailList(&dev->raw_kept, &fc->entry);
    KeReleaseSpinLock(&dev->lock, irql);
}

// Frees everything on the kept list without asking the firmware again. It may run only once the
// adapter can no longer write to the rings, and as it takes no lock, nothing may be adding to the
// list meanwhile.
void xriw_free_kept_raw_rings(xriw_dev* dev)
{
    // A NULL Flink means that the list head was never initialized. IsListEmpty would call such a
    // zeroed head non-empty, and the removal would then follow a NULL pointer.
    if (dev->raw_kept.Flink == NULL) return;
    while (!IsListEmpty(&dev->raw_kept)) {
        auto* fc = CONTAINING_RECORD(RemoveHeadList(&dev->raw_kept), xriw_db_held, entry);
        // The list mixes several kinds of object, each linked through a record embedded in it. The
        // kind decides which structure's offset CONTAINING_RECORD subtracts, so a wrong kind would
        // yield a wrong start address and free the wrong memory.
        if (fc->kind == XRIW_HELD_RC_QP) {
            xriw_free_kept_rc_qp(dev, CONTAINING_RECORD(fc, xriw_qp, db_fc));
        } else if (fc->kind == XRIW_HELD_CQ) {
            xriw_free_kept_cq(dev, CONTAINING_RECORD(fc, xriw_cq, kept));
        } else if (fc->kind == XRIW_HELD_WRITE) {
            xriw_free_kept_write(dev, fc);
        } else if (fc->kind == XRIW_HELD_MR) {
            xriw_free_kept_mr(dev, fc);
        } else if (fc->kind == XRIW_HELD_MW) {
            xriw_free_kept_mw(dev, fc);
        } else if (fc->kind == XRIW_HELD_RAW_QP) {
            auto* qp = CONTAINING_RECORD(fc, xriw_raw_qp, db_fc);
            // Some of the rings may have been freed before the record was kept; their handles are
            // NULL by then, and _FreeRing skips them.
            _FreeRing(dev, &qp->txq.pmh, &qp->txq.queue);
            _FreeRing(dev, &qp->fl.pmh, &qp->fl.queue);
            _FreeRing(dev, &qp->iq.pmh, &qp->iq.queue);
            rdma_free(qp, kRawQpTag);
        } else {
            // Every kind not named above ends up here and is taken for an SRQ, so a new kind needs
            // a branch of its own before this one.
            auto* srq = CONTAINING_RECORD(fc, xriw_raw_srq, db_fc);
            _FreeRing(dev, &srq->fl.pmh, &srq->fl.queue);
            _FreeRing(dev, &srq->iq.pmh, &srq->iq.queue);
            rdma_free(srq, kRawSrqTag);
        }
    }
}
