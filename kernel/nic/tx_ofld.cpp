// Control and offload transmit: ring choice by queue class, the copy of a prebuilt work
// request into its ring, the pending list of a full ring, and the completion of each
// request once the adapter has consumed it.
#include "nic/tx_ofld.h"

#include <g7_formats.h>

#include "iwarp/tx_completion.h"
#include "nic/adapter.h"
#include "nic/cpl.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/send.h"
#include "nic/trace_log.h"
#include "nic/tx_wr.h"

namespace {

// A request without a payload list must fit the builder's inline message area.
constexpr ULONG kMaxInlineLength = 512;

// A missing client table is a configuration fault; one message is enough to show it.
volatile LONG MissingClientReported = 0;

ULONG _RoundUp16(ULONG Value) { return (Value + 15) & ~15u; }

volatile LONG* _ClassCounter(NicCtx* Adapter, ULONG QueueClass)
{
    switch (QueueClass) {
    case G7NIC_QUE_TX_TOE:
        return &Adapter->ToeTxPending;
    case G7NIC_QUE_TX_CTRL:
    case G7NIC_TXPKT_IWARP_CTRL:
        return &Adapter->CtrlTxRefCount;
    case G7NIC_QUE_TX_FWD:
        return &Adapter->FwdTxPending;
    case G7NIC_QUE_TX_RDMA:
        return &Adapter->RdmaTxRefCount;
    default:
        return NULL;
    }
}

BOOLEAN _RingReady(const NicTxQue* Ring)
{
    return (Ring->Header.Flags & G7NIC_QUE_ACTIVE) != 0 && Ring->Header.HwRingBase != NULL &&
           Ring->Header.SwRingBase != NULL && Ring->Header.ElementCount != 0;
}

// The ring of a request's class, or NULL when the class names none that runs.
NicTxQue* _RingOfPacket(NicCtx* Adapter, const TxOfldPkt* Packet)
{
    const NicQueueCounts& counts = Adapter->QueueCounts;
    NicTxQue* ring = NULL;
    switch (Packet->QueueClass) {
    case G7NIC_QUE_TX_TOE:
        for (ULONG i = 0; i < counts.RxToe && i < counts.TxToe; i++) {
            if (Adapter->RespQue[G7NIC_RX_TOE_FIRST + i].Header.RelQueueId == Packet->IngressQid) {
                ring = &Adapter->TxQue[G7NIC_TX_TOE_FIRST + i];
                break;
            }
        }
        break;
    case G7NIC_QUE_TX_CTRL:
    case G7NIC_TXPKT_IWARP_CTRL:
        if (counts.TxCtrl != 0) ring = &Adapter->TxQue[G7NIC_TX_CTRL];
        break;
    case G7NIC_QUE_TX_FWD:
        if (counts.TxFwd != 0) ring = &Adapter->TxQue[G7NIC_TX_FWD];
        break;
    case G7NIC_QUE_TX_RDMA:
        if (counts.TxRdma != 0) ring = &Adapter->TxQue[G7NIC_TX_RDMA];
        break;
    default:
        break;
    }
    return ring != NULL && _RingReady(ring) ? ring : NULL;
}

struct WrSize {
    ULONG Nsge;
    ULONG SglFlits;
    ULONG Pos;  // the work-request bytes, rounded up to 16
    ULONG Flits;
    ULONG Descs;
};

WrSize _SizeOf(const TxOfldPkt* Packet)
{
    WrSize s;
    const SCATTER_GATHER_LIST* sgl = (const SCATTER_GATHER_LIST*)Packet->Sgl;
    s.Nsge = sgl != NULL ? sgl->NumberOfElements : 0;
    s.SglFlits = G7Nic_SglFlits(s.Nsge);
    s.Pos = _RoundUp16(Packet->WrLength);
    s.Flits = s.SglFlits + s.Pos / 8;
    s.Descs = (s.Flits + 7) / 8;
    return s;
}

// Whether the request can ever be written to Ring as it stands. The builders of the
// PF-VF channel pass what a virtual function asked for, so nothing is taken on trust:
// the ring space is sized by WrLength and an inline copy is Length bytes, so the two
// must name the same descriptors (a longer copy overruns the space, a shorter one
// leaves a request the adapter cannot step over); a list that does not describe the
// payload, or a request larger than the ring, would corrupt the ring or wedge it.
BOOLEAN _RequestFits(const NicTxQue* Ring, const TxOfldPkt* Packet, ULONG AdapterNumber)
{
    const SCATTER_GATHER_LIST* sgl = (const SCATTER_GATHER_LIST*)Packet->Sgl;
    const WrSize s = _SizeOf(Packet);
    const char* why = NULL;
    if (Packet->WrLength != 0 && Packet->WrData == NULL) why = "no work request";
    else if (sgl == NULL && Packet->Length >= kMaxInlineLength) why = "too long without a payload list";
    else if (sgl == NULL && (Packet->WrLength == 0 || _RoundUp16(Packet->Length) != s.Pos))
        why = "inline length differs from the work request";
    else if (sgl != NULL && (s.Nsge == 0 || Packet->WrLength == 0)) why = "empty payload list";
    else if (s.Descs + 1 >= Ring->Header.ElementCount) why = "larger than the ring";
    if (why == NULL && sgl != NULL) {
        ULONG64 total = 0;
        for (ULONG i = 0; i < s.Nsge; i++) {
            if (sgl->Elements[i].Length == 0 || sgl->Elements[i].Address.QuadPart == 0) {
                why = "invalid payload list entry";
                break;
            }
            total += sgl->Elements[i].Length;
        }
        if (why == NULL && total != Packet->Length) why = "payload list length differs";
    }
    if (why == NULL) return TRUE;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] TxOfldPkt class %#x refused: %s (WrLength %u Length %u)",
             AdapterNumber, Packet->QueueClass, why, Packet->WrLength, Packet->Length);
    return FALSE;
}

// Copies Length bytes to the ring at Dest, continuing at the ring start at RingEnd.
void _CopyToRing(PUCHAR RingStart, PUCHAR RingEnd, PUCHAR Dest, const UCHAR* Source, ULONG Length)
{
    ULONG room = (ULONG)(RingEnd - Dest);
    if (Length <= room) {
        RtlCopyMemory(Dest, Source, Length);
        return;
    }
    RtlCopyMemory(Dest, Source, room);
    RtlCopyMemory(RingStart, Source + room, Length - room);
}

NicOfldSwDesc* _SwDesc(NicTxQue* Ring, ULONG Index) { return (NicOfldSwDesc*)Ring->Header.SwRingBase + Index; }

void _ClearSwDesc(NicOfldSwDesc* Desc)
{
    RtlZeroMemory(Desc, offsetof(NicOfldSwDesc, InUse));
    Desc->InUse = 0;
}

// Hands a request back to its owner by class and drops the class's in-flight count.
// The request may be gone once its owner has it, so its class is read first.
void _CompleteOne(NicCtx* Adapter, TxOfldPkt* Packet)
{
    const ULONG queueClass = Packet->QueueClass;
    volatile LONG* counter = _ClassCounter(Adapter, queueClass);
    if (counter == NULL) return;
    LONG remaining;
    if (queueClass == G7NIC_QUE_TX_RDMA || queueClass == G7NIC_TXPKT_IWARP_CTRL) {
        remaining = InterlockedDecrement(counter);
        G7Iwarp_CompleteTxPkt(Adapter, Packet);
    } else {
        const ToeClientHandlers* handlers = Adapter->ToeClient.Handlers;
        ToeTxDoneHandler done = handlers == NULL                       ? NULL
                                : queueClass == G7NIC_QUE_TX_TOE       ? handlers->toe_tx_done
                                : queueClass == G7NIC_QUE_TX_CTRL      ? handlers->ctrl_tx_done
                                                                       : handlers->fwd_tx_done;
        if (done != NULL) {
            done(handlers->Context, Packet);
        } else if (InterlockedExchange(&MissingClientReported, 1) == 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TOE,
                     "[nic%u] no offload client completes TxOfldPkt class %#x; its completions are dropped",
                     G7Nic_AdapterNumber(Adapter), queueClass);
        }
        remaining = InterlockedDecrement(counter);
    }
    // The count reaches 0 only once the iWARP device's stop has dropped its hold and
    // waits: the last request wakes it whatever its flags, or a virtual function's
    // request (flags bit 3) completing last would leave the stop waiting for good.
    if (queueClass != G7NIC_QUE_TX_TOE && queueClass != G7NIC_QUE_TX_FWD && remaining == 0 &&
        Adapter->UldContext != NULL)
        G7Iwarp_TxCompletionNotify(Adapter);
}

// Writes Packet unless the ring lacks room (STATUS_INSUFFICIENT_RESOURCES); a list the
// SGL writer rejects rolls the ring back and returns its error.
NTSTATUS _Write(NicCtx* Adapter, NicTxQue* Ring, TxOfldPkt* Packet)
{
    NicQueHeader& h = Ring->Header;
    const WrSize s = _SizeOf(Packet);
    if (Ring->CreditsAvail - (LONG)s.Descs <= 1) return STATUS_INSUFFICIENT_RESOURCES;
    Ring->CreditsAvail = Ring->CreditsAvail - (LONG)s.Descs;

    const ULONG n = h.ElementCount;
    const ULONG first = h.ProducerIndex;
    PUCHAR ringStart = (PUCHAR)h.HwRingBase;
    PUCHAR ringEnd = ringStart + (SIZE_T)n * G7NIC_HW_ELEM_SIZE;
    for (ULONG i = 0, idx = first; i < s.Descs; i++, idx = idx + 1 == n ? 0 : idx + 1) {
        RtlZeroMemory(ringStart + (SIZE_T)idx * G7NIC_HW_ELEM_SIZE, G7NIC_HW_ELEM_SIZE);
        _SwDesc(Ring, idx)->InUse = 1;
    }
    const ULONG next = first + s.Descs >= n ? first + s.Descs - n : first + s.Descs;

    NicOfldSwDesc* sw = _SwDesc(Ring, first);
    sw->Queue = Ring;
    sw->Packet = Packet;

    PUCHAR wr = ringStart + (SIZE_T)first * G7NIC_HW_ELEM_SIZE;
    PSCATTER_GATHER_LIST sgl = (PSCATTER_GATHER_LIST)Packet->Sgl;
    if (sgl == NULL) {
        _CopyToRing(ringStart, ringEnd, wr, Packet->WrData, Packet->Length);
    } else {
        // Only the WrLength bytes are the builder's; the padding to 16 stays zero.
        _CopyToRing(ringStart, ringEnd, wr, Packet->WrData, Packet->WrLength);
        PUCHAR dest = wr + s.Pos;
        PUCHAR wrEnd = wr + (SIZE_T)s.Flits * 8;
        PUCHAR wrapBase = wrEnd > ringEnd ? ringStart : NULL;
        if (dest >= ringEnd) {
            // The list starts past the ring end: it lies whole at the ring start.
            dest = ringStart + (dest - ringEnd);
            wrEnd = dest + (SIZE_T)s.SglFlits * 8;
            wrapBase = NULL;
        }
        NTSTATUS status = _NicWriteSgl(Adapter, &sgl->Elements[0], Packet->Length, s.Nsge, ringEnd, dest, wrEnd,
                                       wrapBase);
        if (!NT_SUCCESS(status)) {
            for (ULONG i = 0, idx = first; i < s.Descs; i++, idx = idx + 1 == n ? 0 : idx + 1)
                _ClearSwDesc(_SwDesc(Ring, idx));
            Ring->CreditsAvail = Ring->CreditsAvail + (LONG)s.Descs;
            return status;
        }
    }
    // Published once the request and its owner are in place: the reclaim, which runs
    // without the ring's lock, checks the adapter's consumer index against it and walks
    // only up to it.
    __atomic_store_n(&h.ProducerIndex, next, __ATOMIC_RELEASE);
    // Once the doorbell rings the adapter may take the request and its completion hand
    // it back, perhaps freed, before this returns: count it first.
    Ring->Counters.UnicastFrames++;
    Ring->Counters.UnicastBytes += Packet->Length;
    Adapter->NicModeOps->RingTxDb(Adapter, Ring, s.Descs);
    return STATUS_SUCCESS;
}

// Writes the pending requests of Ring in order while they fit; a request the SGL writer
// rejects leaves the list and goes on Rejected (completed by the caller after the lock).
void _WritePending(NicCtx* Adapter, NicTxQue* Ring, PLIST_ENTRY Rejected)
{
    while (!IsListEmpty(&Ring->PendingSends)) {
        PLIST_ENTRY entry = RemoveHeadList(&Ring->PendingSends);
        TxOfldPkt* packet = CONTAINING_RECORD(entry, TxOfldPkt, Link);
        NTSTATUS status = _Write(Adapter, Ring, packet);
        if (status == STATUS_INSUFFICIENT_RESOURCES) {
            InsertHeadList(&Ring->PendingSends, entry);
            break;
        }
        if (!NT_SUCCESS(status)) InsertTailList(Rejected, entry);
    }
}

// A request whose payload list could not be written where the ring placed it (a list
// that crosses the ring end and outgrows the staging area) goes back to its owner;
// the trace says why it was never sent.
void _CompleteRejected(NicCtx* Adapter, PLIST_ENTRY Rejected)
{
    while (!IsListEmpty(Rejected)) {
        PLIST_ENTRY entry = RemoveHeadList(Rejected);
        TxOfldPkt* packet = CONTAINING_RECORD(entry, TxOfldPkt, Link);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX,
                 "[nic%u] TxOfldPkt class %#x refused: payload list not writable (WrLength %u Length %u)",
                 G7Nic_AdapterNumber(Adapter), packet->QueueClass, packet->WrLength, packet->Length);
        _CompleteOne(Adapter, packet);
    }
}

}  // namespace

int G7Nic_TrySendTxOfldPkt(NicCtx* Adapter, TxOfldPkt* Packet)
{
    volatile LONG* counter = _ClassCounter(Adapter, Packet->QueueClass);
    if (counter == NULL) {
        // No class, no owner's completion to hand it back through: the builder keeps it.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] TxOfldPkt with unknown queue class %#x refused",
                 G7Nic_AdapterNumber(Adapter), Packet->QueueClass);
        return -22;
    }
    InterlockedIncrement(counter);
    NicTxQue* ring = _RingOfPacket(Adapter, Packet);
    if (ring == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] TxOfldPkt class %#x ingress queue %u has no ring",
                 G7Nic_AdapterNumber(Adapter), Packet->QueueClass, (ULONG)Packet->IngressQid);
        _CompleteOne(Adapter, Packet);
        return 0;
    }
    if (!_RequestFits(ring, Packet, G7Nic_AdapterNumber(Adapter))) {
        _CompleteOne(Adapter, Packet);
        return 0;
    }

    LIST_ENTRY rejected;
    InitializeListHead(&rejected);
    // A transmit queue's lock is taken in its ordinary form everywhere (doorbell.cpp).
    KIRQL oldIrql;
    KeAcquireSpinLock(&ring->Lock, &oldIrql);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (IsListEmpty(&ring->PendingSends)) status = _Write(Adapter, ring, Packet);
    if (status == STATUS_INSUFFICIENT_RESOURCES) InsertTailList(&ring->PendingSends, &Packet->Link);
    else if (!NT_SUCCESS(status)) InsertTailList(&rejected, &Packet->Link);
    KeReleaseSpinLock(&ring->Lock, oldIrql);
    _CompleteRejected(Adapter, &rejected);
    return 0;
}

NTSTATUS G7Nic_WriteTxOfldPkt(NicCtx* Adapter, NicTxQue* Ring, TxOfldPkt* Packet)
{
    return _Write(Adapter, Ring, Packet);
}

ULONG G7Nic_ReclaimTxOfldDesc(NicTxQue* Queue, const UCHAR* Message)
{
    NicQueHeader& h = Queue->Header;
    NicCtx* adapter = h.Adapter;
    if (h.SwRingBase == NULL || h.ElementCount == 0) return 0;
    if (Message == NULL && h.StatusPage == NULL) return 0;
    const ULONG n = h.ElementCount;
    const ULONG hwCidx = Message != NULL ? G7GetBe16(Message + 4) : G7Nic_StatusPageCidx(h.StatusPage);
    // Walking past what was handed to the adapter would complete requests twice and
    // return credits the ring does not have.
    ULONG count = 0;
    if (!G7Nic_TxConsumerIndexPlausible(&h, hwCidx, &count)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX,
                 "[nic%u] egress update of queue %u names index %u of %u (Cidx %u Pidx %u)",
                 G7Nic_AdapterNumber(adapter), h.RelQueueId, hwCidx, n, h.ConsumerIndex,
                 __atomic_load_n(&h.ProducerIndex, __ATOMIC_ACQUIRE));
        return 0;
    }
    for (ULONG i = 0; i < count; i++) {
        NicOfldSwDesc* d = _SwDesc(Queue, h.ConsumerIndex);
        TxOfldPkt* packet = (TxOfldPkt*)d->Packet;
        if (packet != NULL) {
            _CompleteOne(adapter, packet);
            Queue->Counters.NbsCompleted++;
        }
        _ClearSwDesc(d);
        h.ConsumerIndex = h.ConsumerIndex + 1 == n ? 0 : h.ConsumerIndex + 1;
    }

    LIST_ENTRY rejected;
    InitializeListHead(&rejected);
    KIRQL oldIrql;
    KeAcquireSpinLock(&Queue->Lock, &oldIrql);
    Queue->CreditsAvail = Queue->CreditsAvail + (LONG)count;
    _WritePending(adapter, Queue, &rejected);
    KeReleaseSpinLock(&Queue->Lock, oldIrql);
    _CompleteRejected(adapter, &rejected);
    return count;
}

void G7Nic_CompleteTxOfldPkt(NicCtx* Adapter, TxOfldPkt* Packet) { _CompleteOne(Adapter, Packet); }
