// Doorbells, interrupts and re-arming.
#include "nic/doorbell.h"

#include "iwarp/device.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/cq.h"
#include "iwarp/qp.h"
#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/mode_ops.h"
#include "nic/queue_commands.h"

#include "rdma/skb.h"

// The bus hands its records over in host byte order.
static ULONG _BlockU32(const UCHAR* Block, ULONG Offset)
{
    ULONG v;
    memcpy(&v, Block + Offset, sizeof(v));
    return v;
}

static USHORT _BlockU16(const UCHAR* Block, ULONG Offset)
{
    USHORT v;
    memcpy(&v, Block + Offset, sizeof(v));
    return v;
}

static volatile ULONG* _UserDoorbell(CommonCtx* Common, const NicQueHeader* Queue, ULONG Offset)
{
    return (volatile ULONG*)(Common->DoorbellWindow + Queue->UserDoorbellOffset + Offset);
}

static ULONG64 _QueueDbOffset(CommonCtx* Common, ULONG QueueId, ULONG Ingress)
{
    ULONG64 offset = 0;
    ULONG dbQueueId = 0;
    if (G7Nic_VbdGetQueueDbAddr(Common, QueueId, Ingress, &offset, &dbQueueId) != 0) return 0;
    return offset;
}

ULONG64 G7Nic_GetIngressQueDbOffset(CommonCtx* Common, ULONG QueueId) { return _QueueDbOffset(Common, QueueId, 1); }

ULONG64 G7Nic_GetEgressQueDbOffset(CommonCtx* Common, ULONG QueueId) { return _QueueDbOffset(Common, QueueId, 0); }

ULONG G7Nic_GetTxCtrl0(CommonCtx* Common)
{
    const lld_port* port = &Common->LldPort;
    return (ULONG)port->VfNumber | Common->PfNumber << 8 | (ULONG)port->VfValid << 11;
}

NTSTATUS G7Nic_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2)
{
    UNREFERENCED_PARAMETER(NetBuffer);
    PUCHAR p = (PUCHAR)Header;
    memcpy(p, &Word0, sizeof(Word0));
    memcpy(p + 4, &Word1, sizeof(Word1));
    memcpy(p + 8, &Word2, sizeof(Word2));
    return STATUS_SUCCESS;
}

void G7Nic_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors)
{
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(_UserDoorbell(&Adapter->Common, &Queue->Header, G7NIC_UDB_PRODUCER), Descriptors);
    KeMemoryBarrier();
    Queue->LastDoorbellPidx = Queue->Header.ProducerIndex;
}

void G7Nic_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList)
{
    ULONG mask = _BlockU32(Adapter->Common.Identity, VBD_IDENTITY_FL_DB_MASK);
    KeMemoryBarrier();
    ULONG pending = ++FreeList->PendingDoorbellCount;
    if (pending < 64) return;
    // The adapter counts free-list credits in units of 8 buffers.
    WRITE_REGISTER_ULONG(_UserDoorbell(&Adapter->Common, &FreeList->Header, G7NIC_UDB_PRODUCER),
                         (pending >> 3) | mask);
    KeMemoryBarrier();
    KeMemoryBarrier();
    FreeList->PendingDoorbellCount = pending & 63;
}

static ULONG _ClosestIndex(ULONG Wanted, const ULONG* Values, ULONG Count)
{
    ULONG best = 0;
    ULONG bestDistance = 0xFFFFFFFF;
    for (ULONG i = 0; i < Count; i++) {
        ULONG distance = Values[i] > Wanted ? Values[i] - Wanted : Wanted - Values[i];
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

LONG G7Nic_ClosestPktCntIdx(CommonCtx* Common, ULONG Count)
{
    ULONG values[4];
    for (ULONG i = 0; i < 4; i++) values[i] = Common->QueueParameters[VBD_QPARAM_PKT_COUNTS + i];
    return (LONG)_ClosestIndex(Count, values, 4);
}

ULONG G7Nic_ClosestTimerIdx(CommonCtx* Common, ULONG Microseconds)
{
    ULONG values[6];
    for (ULONG i = 0; i < 6; i++) values[i] = _BlockU16(Common->QueueParameters, VBD_QPARAM_HOLDOFF_TIMERS + 2 * i);
    return _ClosestIndex(Microseconds, values, 6);
}

void G7Nic_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams)
{
    NicCtx* adapter = Queue->Header.Adapter;
    WRITE_REGISTER_ULONG(_UserDoorbell(&adapter->Common, &Queue->Header, G7NIC_UDB_INGRESS_UPDATE),
                         G7IngressUpdateWord(Consumed, HoldoffParams));
    KeMemoryBarrier();
    KeMemoryBarrier();
}

NTSTATUS G7Nic_SetQueHoldoff(NicRespQue* Queue, ULONG TimerMicroseconds, ULONG PacketCount)
{
    NicCtx* adapter = Queue->Header.Adapter;
    CommonCtx* common = &adapter->Common;
    if (TimerMicroseconds == 0 && PacketCount == 0) PacketCount = 1;
    if (PacketCount != 0) {
        ULONG index = (ULONG)adapter->NicModeOps->FindPktCntIdx(common, PacketCount);
        if (Queue->Header.HwRingBase != NULL && index != Queue->PktCntIndex) {
            ULONG id = G7NIC_FW_PARAM_IQ_PKT_CNT_IDX | Queue->Header.RelQueueId;
            int rc = G7Nic_VbdSetFwParams(common, adapter->MailboxNumber, common->PfNumber, 0, 1, &id, &index);
            if (rc != 0) return (NTSTATUS)rc;
        }
        Queue->PktCntIndex = index;
    }
    ULONG timerIndex = TimerMicroseconds != 0 ? G7Nic_ClosestTimerIdx(common, TimerMicroseconds)
                                              : G7NIC_TIMER_INDEX_NONE;
    Queue->HoldoffParams = G7Nic_HoldoffParams(timerIndex, PacketCount != 0);
    return STATUS_SUCCESS;
}

// --- Doorbell flow control.

typedef void (*TxQueueVisitor)(NicCtx* Adapter, NicTxQue* Queue);

// The queues the bus's flow control covers: TxEth, TxToe, TxCtrl, TxFwd, TxRdma (not
// TxNvgre), in that order.
static void _ForEachFlowControlledTxQue(NicCtx* Adapter, TxQueueVisitor Visit)
{
    const NicQueueCounts& counts = Adapter->QueueCounts;
    for (ULONG i = 0; i < counts.TxEth; i++) Visit(Adapter, &Adapter->TxQue[i]);
    for (ULONG i = 0; i < counts.TxToe; i++) Visit(Adapter, &Adapter->TxQue[G7NIC_TX_TOE_FIRST + i]);
    if (counts.TxCtrl != 0) Visit(Adapter, &Adapter->TxQue[G7NIC_TX_CTRL]);
    if (counts.TxFwd != 0) Visit(Adapter, &Adapter->TxQue[G7NIC_TX_FWD]);
    if (counts.TxRdma != 0) Visit(Adapter, &Adapter->TxQue[G7NIC_TX_RDMA]);
}

// The queue lock is taken in its ordinary form everywhere: the transmit service
// try-acquires it, and one lock must not be taken both ordinary and in-stack queued.
void _NicHoldQueDoorbell(NicTxQue* Queue)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    Queue->DoorbellHeld = TRUE;
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
}

void _NicReleaseQueDoorbell(NicCtx* Adapter, NicTxQue* Queue)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    if (Queue->HeldDoorbellCount != 0) {
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG((volatile ULONG*)(Adapter->Common.RegisterWindow + G7NIC_REG_KERNEL_DOORBELL),
                             G7KernelDoorbellWord(Queue->Header.RelQueueId, Queue->HeldDoorbellCount));
        KeMemoryBarrier();
        Queue->HeldDoorbellCount = 0;
    }
    Queue->DoorbellHeld = FALSE;
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
}

static void _HoldVisitor(NicCtx* Adapter, NicTxQue* Queue)
{
    UNREFERENCED_PARAMETER(Adapter);
    _NicHoldQueDoorbell(Queue);
}

static void _ResyncVisitor(NicCtx* Adapter, NicTxQue* Queue)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    tarnet_resync_txq_pidx(&Adapter->Common, Queue->Header.RelQueueId, Queue->LastDoorbellPidx,
                           Queue->Header.ElementCount);
    Queue->DoorbellHeld = FALSE;
    Queue->HeldDoorbellCount = 0;
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
}

void G7Nic_DisableTxDoorbells(PVOID Context) { _ForEachFlowControlledTxQue((NicCtx*)Context, _HoldVisitor); }

void G7Nic_EnableTxDoorbells(PVOID Context) { _ForEachFlowControlledTxQue((NicCtx*)Context, _NicReleaseQueDoorbell); }

void G7Nic_RecoverTxDoorbells(PVOID Context) { _ForEachFlowControlledTxQue((NicCtx*)Context, _ResyncVisitor); }

USHORT pf_get_iq_id(xriw_rdev* Rdev, ULONG Index)
{
    const tarnet_lower_layer_info* lli = &Rdev->lli;
    // An index beyond the adapter's RDMA ingress queues names none of them.
    return lli->rxq_ids != NULL && Index < lli->nrxq ? lli->rxq_ids[Index] : 0;
}

// An RC QP's queue is rung through the kernel doorbell register with its own id; the
// barrier before it makes the requests visible to the adapter first.
static void _RingWq(volatile ULONG* Register, ULONG QueueId, ULONG Increment)
{
    if (Increment == 0) return;
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(Register, G7KernelDoorbellWord(QueueId, Increment));
    KeMemoryBarrier();
}

// With the user-doorbell flag the 16-bit increment alone goes to the work queue's own
// user-doorbell register, which names the queue by its address. The register is reached
// through the device's mapping of the user-doorbell window: a user QP's recorded address
// is the bus address its process maps, which the kernel cannot write through. The
// window takes whole 32-bit words.
static void _RingWqUser(xriw_qp* Qp, ULONG Qid, ULONG Increment)
{
    if (Increment == 0) return;
    const xriw_rdev* rdev = &Qp->dev->rdev;
    const ULONG64 page = ((ULONG64)Qid << rdev->qpshift) & ~(ULONG64)0xFFF;
    PUCHAR reg = rdev->bar2 + page + (ULONG64)(Qid & rdev->qpmask) * G7NIC_DB_SEGMENT_SIZE + 8;
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG((volatile ULONG*)reg, Increment & 0xFFFF);
    KeMemoryBarrier();
}

void pf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    if (UserDoorbell != 0)
        _RingWqUser(Qp, Qp->wq.sq.qid, Increment);
    else
        _RingWq(Qp->wq.db, Qp->wq.sq.qid, Increment);
}

void pf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    if (UserDoorbell != 0)
        _RingWqUser(Qp, Qp->wq.rq.qid, Increment);
    else
        _RingWq(Qp->wq.db, Qp->wq.rq.qid, Increment);
}

// The CQ doorbell word goes to the GTS register for the PF, with the CQ's id.
static void _WriteCqDoorbell(volatile ULONG* Register, ULONG Word)
{
    WRITE_REGISTER_ULONG(Register, Word);
    KeMemoryBarrier();
}

// A word may return at most 4095 consumed entries; what is held beyond goes first in
// words that do not arm.
static void _ReturnHeldEntries(volatile ULONG* Register, ULONG Id, xriw_hw_cq* Cq)
{
    while (Cq->cidx_inc > G7NIC_CQ_GTS_CONSUMED_MASK) {
        _WriteCqDoorbell(Register, G7CqGtsWord(Id, G7NIC_CQ_GTS_NO_ARM, FALSE, G7NIC_CQ_GTS_CONSUMED_MASK));
        Cq->cidx_inc = (USHORT)(Cq->cidx_inc - G7NIC_CQ_GTS_CONSUMED_MASK);
    }
}

static void _ArmCq(volatile ULONG* Register, ULONG Id, xriw_hw_cq* Cq, ULONG Solicited)
{
    _ReturnHeldEntries(Register, Id, Cq);
    // Every arm reaches the adapter: the ring's slots are the adapter's to write, so no
    // mark of the driver's can live there, and a stale one would skip an arm the CQ needs.
    _WriteCqDoorbell(Register, G7CqGtsWord(Id, G7NIC_CQ_GTS_ARM_TIMER, Solicited != 0, Cq->cidx_inc));
    Cq->cidx_inc = 0;
}

// Takes the CQE at the consumer index: its timestamp word is kept for the lap check, and
// every size/16 entries (and, with `FlushAtLimit`, whenever a word could hold no more)
// the consumed count goes back to the adapter without arming.
static void _ConsumeCqe(volatile ULONG* Register, ULONG Id, xriw_hw_cq* Cq, BOOLEAN FlushAtLimit)
{
    Cq->bits_type_ts = G7GetBe64(Cq->queue + (ULONG)Cq->cidx * G7NIC_CQE_SIZE + G7NIC_CQE_TS);
    Cq->cidx_inc++;
    if (Cq->cidx_inc == Cq->size / 16 || (FlushAtLimit && Cq->cidx_inc == G7NIC_CQ_GTS_CONSUMED_MASK)) {
        _WriteCqDoorbell(Register, G7CqGtsWord(Id, G7NIC_CQ_GTS_NO_ARM, FALSE, Cq->cidx_inc));
        Cq->cidx_inc = 0;
    }
    // Stored whole: the check for nothing waiting reads both without the CQ's lock.
    if (Cq->cidx + 1 == Cq->size) {
        __atomic_store_n(&Cq->cidx, (USHORT)0, __ATOMIC_RELAXED);
        __atomic_store_n(&Cq->gen, (UCHAR)(Cq->gen ^ 1), __ATOMIC_RELAXED);
    } else {
        __atomic_store_n(&Cq->cidx, (USHORT)(Cq->cidx + 1), __ATOMIC_RELAXED);
    }
}

int pf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited)
{
    UNREFERENCED_PARAMETER(Rdev);
    _ArmCq(Cq->cq.gts, Cq->cq.cqid, &Cq->cq, Solicited);
    return 0;
}

void pf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq)
{
    UNREFERENCED_PARAMETER(Rdev);
    _ConsumeCqe(Cq->cq.gts, Cq->cq.cqid, &Cq->cq, FALSE);
}

void pf_kfree_skb(NicCtx* Adapter, skb* Buffer)
{
    UNREFERENCED_PARAMETER(Adapter);
    kfree_skb(Buffer);
}

skb* pf_alloc_skb(NicCtx* Adapter, ULONG Length, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Adapter);
    return alloc_skb(Length, Tag);
}

// A VF rings through the queue's mapped doorbell page, with the queue's index in the
// page. A queue without one has no doorbell a VF may write: the register window's
// kernel doorbell is the physical function's.
static void _VfRingWq(PUCHAR Page, ULONG PageQid, ULONG Increment)
{
    KeMemoryBarrier();
    if (Page == NULL || Increment == 0) return;
    WRITE_REGISTER_ULONG((volatile ULONG*)(Page + G7NIC_UDB_PRODUCER), G7KernelDoorbellWord(PageQid, Increment));
    KeMemoryBarrier();
}

void vf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    UNREFERENCED_PARAMETER(UserDoorbell);
    _VfRingWq(Qp->wq.sq.bar2_va, Qp->wq.sq.bar2_qid, Increment);
}

void vf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    UNREFERENCED_PARAMETER(UserDoorbell);
    _VfRingWq(Qp->wq.rq.bar2_va, Qp->wq.rq.bar2_qid, Increment);
}

// A VF writes through the CQ's mapped doorbell page, with the CQ's index within the
// page; a CQ without one through the GTS register.
static volatile ULONG* _VfCqRegister(xriw_hw_cq* Cq, ULONG* Id)
{
    if (Cq->bar2_va != NULL) {
        *Id = Cq->bar2_qid;
        return (volatile ULONG*)(Cq->bar2_va + G7NIC_UDB_INGRESS_UPDATE);
    }
    *Id = Cq->cqid;
    return Cq->gts;
}

int vf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited)
{
    UNREFERENCED_PARAMETER(Rdev);
    ULONG id;
    volatile ULONG* reg = _VfCqRegister(&Cq->cq, &id);
    _ArmCq(reg, id, &Cq->cq, Solicited);
    return 0;
}

void vf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq)
{
    UNREFERENCED_PARAMETER(Rdev);
    ULONG id;
    volatile ULONG* reg = _VfCqRegister(&Cq->cq, &id);
    _ConsumeCqe(reg, id, &Cq->cq, TRUE);
}
