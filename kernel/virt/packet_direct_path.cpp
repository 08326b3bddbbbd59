// PacketDirect data path: transmit work requests (single, large-send and coalesced)
// written straight into a raw queue pair's ring, free-list descriptors for receive
// buffers, completions found by generation bit, buffers handed back in posting order,
// flush, queue control and drain notification. Nothing here allocates, waits or locks:
// a queue is driven by one caller at a time.
#include "virt/packet_direct.h"

#include <string.h>

#include <g7_formats.h>

#include "iwarp/cq.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/driver.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"

namespace {

constexpr ULONG kDesc = 64;          // transmit descriptor
constexpr ULONG kEntry = 64;         // CQ and ingress entry
constexpr ULONG kScratch = 496;      // a 7-packet request takes 464
constexpr ULONG kRingFull = 12;
constexpr ULONG kBufferRefused = 22;
constexpr ULONG kCplTxPkt = 0xEE000000;
constexpr ULONG kCplLso = 0xEDC00000;
constexpr ULONG kCplLsoIpv6 = 0x00100000;
constexpr ULONG kSglOne = 0x82000001;
constexpr ULONG kCoalescedOpcode = 0x09000000;
constexpr ULONG kCompletionRequest = 0x80000000;
constexpr ULONG64 kNoChecksum = 0xC000000000000000ull;
constexpr ULONG64 kChecksumNone = 0x8000000000000000ull;
constexpr ULONG kLsoMssMin = 0x1000;
constexpr ULONG kCreditUpdate = 0xE000;
constexpr ULONG kArmUpdate = 0xC000;
constexpr ULONG kMaxCreditChunk = 4095;
constexpr ULONG kFlDoorbellBits = 0x6000;
constexpr int kNoCompletion = -61;
constexpr int kOversizeDropped = -34;

inline G7PD_QUEUE_CTX* Q(NDIS_PD_QUEUE* Queue) { return (G7PD_QUEUE_CTX*)Queue; }

inline void _Doorbell(volatile ULONG* Register, ULONG Word)
{
    KeMemoryBarrier();
    WRITE_REGISTER_ULONG(Register, Word);
    KeMemoryBarrier();
}

inline void _Gts(volatile ULONG* Register, ULONG Word)
{
    WRITE_REGISTER_ULONG(Register, Word);
    KeMemoryBarrier();
}

inline BOOLEAN _IsLso(const PD_BUFFER* B) { return B->TxOffloadInfo >= kLsoMssMin; }

// The IP header length of the frame at the buffer's data start.
ULONG _IpHeaderLength(const PD_BUFFER* B)
{
    if (B->DataLength <= 14) return 0;
    const UCHAR first = B->DataBufferVirtualAddress[B->DataStart + 14];
    if ((first >> 4) == 4) return (first & 0xF) * 4u;
    if ((first >> 4) == 6) return 40;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Transmit work requests.

ULONG64 G7PD_TxCsumCtrl(const PD_BUFFER* B, ULONG IpHeaderLength)
{
    const ULONG info = B->TxOffloadInfo;
    const ULONG req = B->TxChecksumRequests;
    ULONG type = 0;
    if (info & PD_BUFFER_TX_IPV6) {
        if (req & PD_BUFFER_TX_CSUM_TCP) type = 10;
        else if (req & PD_BUFFER_TX_CSUM_UDP) type = 11;
        else if (req & PD_BUFFER_TX_CSUM_IP) type = 12;
    } else if (info & PD_BUFFER_TX_IPV4) {
        if (req & PD_BUFFER_TX_CSUM_TCP) type = 8;
        else if (req & PD_BUFFER_TX_CSUM_UDP) type = 9;
        else if (req & PD_BUFFER_TX_CSUM_IP) type = 12;
    }
    if (type == 0) return kChecksumNone;
    ULONG64 word = (ULONG64)type << 40 | (ULONG64)IpHeaderLength << 20;
    if (type == 12) word |= 1ull << 63;
    return word;
}

namespace {

// The transmit-packet CPL (16 bytes) of a buffer.
void _TxPktCpl(const G7PD_QP_CTX* Qp, const PD_BUFFER* B, PUCHAR Out)
{
    ULONG64 control;
    if (_IsLso(B))
        control = (ULONG64)((B->TxOffloadInfo & PD_BUFFER_TX_IPV6) ? 10 : 8) << 40 | (ULONG64)_IpHeaderLength(B) << 20;
    else if (B->TxChecksumRequests == 0)
        control = kNoChecksum;
    else
        control = G7PD_TxCsumCtrl(B, _IpHeaderLength(B));
    if (B->Ieee8021qInfo >= 16) {
        const ULONG q = B->Ieee8021qInfo;
        const ULONG tci = (q & 7) << 13 | ((q >> 3) & 1) << 12 | (q >> 4);
        control |= (ULONG64)tci << 44 | 1ull << 60;
    }
    G7PutBe32(Out, kCplTxPkt | Qp->TxPktCplValue << 16 | 4 << 8);
    G7PutBe16(Out + 4, 0);
    G7PutBe16(Out + 6, (USHORT)B->DataLength);
    G7PutBe64(Out + 8, control);
}

}  // namespace

ULONG G7PD_BuildTxSgl(const PD_BUFFER* B, PUCHAR Out, ULONG Room)
{
    if (Room < 16) return 0x1C;
    memset(Out, 0, 32);
    G7PutBe32(Out, kSglOne);
    G7PutBe32(Out + 4, B->DataLength);
    G7PutBe64(Out + 8, B->DataBufferDmaLogicalAddress + B->DataStart);
    return 0;
}

ULONG G7PD_BuildTxPktWr(const G7PD_QP_CTX* Qp, NicCtx* Adapter, const PD_BUFFER* B, PUCHAR Scratch)
{
    const BOOLEAN lso = _IsLso(B);
    const ULONG len16 = lso ? 5 : 4;
    memset(Scratch, 0, len16 * 16);
    G7PutBe32(Scratch, Adapter->NicModeOps->TxPktWrOpcode << 24 | (lso ? 32u : 16u));
    G7PutBe32(Scratch + 4, kCompletionRequest | len16);
    PUCHAR p = Scratch + 16;
    if (lso) {
        const ULONG ipLen = _IpHeaderLength(B);
        const ULONG tcpOffset = (B->TxOffloadInfo >> PD_BUFFER_TX_TCP_OFFSET_SHIFT) & 0x3FF;
        const ULONG tcpWords = B->DataLength > tcpOffset + 12
                                   ? B->DataBufferVirtualAddress[B->DataStart + tcpOffset + 12] >> 4
                                   : 0;
        G7PutBe32(p, kCplLso | ((B->TxOffloadInfo & PD_BUFFER_TX_IPV6) ? kCplLsoIpv6 : 0) | (ipLen / 4) << 4 |
                         tcpWords);
        G7PutBe16(p + 4, 0);
        G7PutBe16(p + 6, (USHORT)(B->TxOffloadInfo >> PD_BUFFER_TX_MSS_SHIFT));
        G7PutBe32(p + 8, 0);
        G7PutBe32(p + 12, B->DataLength);
        p += 16;
    }
    _TxPktCpl(Qp, B, p);
    p += 16;
    (void)G7PD_BuildTxSgl(B, p, kScratch - (ULONG)(p - Scratch));
    return len16;
}

// Copies len16 pairs of 64-bit words into the ring at the hardware producer index,
// wrapping at the end of the 4 x size descriptors.
void G7PD_CopyWrToRing(G7PD_TX_RING* Ring, const UCHAR* Wr, ULONG Len16)
{
    const ULONG ringBytes = Ring->Size * 4 * kDesc;
    const ULONG at = Ring->HwPidx * kDesc;
    const ULONG bytes = Len16 * 16;
    const ULONG before = bytes <= ringBytes - at ? bytes : ringBytes - at;
    memcpy(Ring->Ring + at, Wr, before);
    if (before < bytes) memcpy(Ring->Ring, Wr + before, bytes - before);
}

namespace {

ULONG _Descriptors(ULONG Len16) { return (Len16 * 16 + kDesc - 1) / kDesc; }

// Where a request of up to Len16 is built: in the ring itself at the hardware producer
// index when it ends before the ring does (the hardware reads nothing past the last
// doorbell), else in Scratch, to be copied around the wrap.
PUCHAR _BuildAt(G7PD_TX_RING* R, ULONG Len16, PUCHAR Scratch)
{
    const ULONG at = R->HwPidx * kDesc;
    return at + Len16 * 16 <= R->Size * 4 * kDesc ? R->Ring + at : Scratch;
}

// The ring's indexes advance without a division: each step is below the ring's size.
inline void _Advance(ULONG* Index, ULONG Step, ULONG Size)
{
    *Index += Step;
    if (*Index >= Size) *Index -= Size;
}

void _Account(G7PD_QUEUE_CTX* Queue, const PD_BUFFER* B)
{
    Queue->InFlight++;
    Queue->Bytes += B->DataLength;
    Queue->Packets++;
    if (Queue->CounterBlock != NULL) {
        Queue->CounterBlock[0] = Queue->Packets;
        Queue->CounterBlock[1] = Queue->Bytes;
    }
}

ULONG _FreeSlots(const G7PD_TX_RING* R) { return R->Size - R->InUse; }

}  // namespace

ULONG G7PD_PostTxBuffer(G7PD_QUEUE_CTX* Queue, PD_BUFFER* B)
{
    G7PD_QP_CTX* qp = Queue->Qp;
    G7PD_TX_RING* r = &qp->TxRing;
    if (_FreeSlots(r) <= 1) return kRingFull;
    UCHAR scratch[kScratch];
    PUCHAR wr = _BuildAt(r, _IsLso(B) ? 5 : 4, scratch);
    const ULONG len16 = G7PD_BuildTxPktWr(qp, qp->Provider->Adapter, B, wr);
    if (wr == scratch) G7PD_CopyWrToRing(r, scratch, len16);
    const ULONG descriptors = _Descriptors(len16);
    _Advance(&r->HwPidx, descriptors, 4 * r->Size);
    r->Slots[r->SwPidx].Count = 1;
    r->Slots[r->SwPidx].Completion = 1;
    _Advance(&r->SwPidx, 1, r->Size);
    r->InUse++;
    _Doorbell(r->Doorbell, r->QueueId << 15 | descriptors);
    _Account(Queue, B);
    return 0;
}

// The coalesced request's header (16 bytes).
void G7PD_InitTxPktsWrHdr(PUCHAR Wr, ULONG DescBytes, ULONG Len16, ULONG DataBytes, ULONG Packets, BOOLEAN Completion)
{
    G7PutBe32(Wr, kCoalescedOpcode | DescBytes);
    G7PutBe32(Wr + 4, (Completion ? kCompletionRequest : 0) | Len16);
    G7PutBe32(Wr + 8, 0);
    G7PutBe16(Wr + 12, (USHORT)DataBytes);
    Wr[14] = (UCHAR)Packets;
    Wr[15] = 0;
}

// One packet of a coalesced request (64 bytes) at Out.
void G7PD_AddCoalescedPkt(const G7PD_QP_CTX* Qp, const PD_BUFFER* B, PUCHAR Out)
{
    G7PutBe32(Out, 0x04000000 | Qp->IngressId << 4);
    G7PutBe32(Out + 4, (32 + 47) >> 4);
    Out[8] = 0x81;
    Out[9] = 0x80;
    Out[10] = 0;
    Out[11] = 0;
    G7PutBe32(Out + 12, 16);
    _TxPktCpl(Qp, B, Out + 16);
    (void)G7PD_BuildTxSgl(B, Out + 32, 32);
}

namespace {

struct Batch {
    UCHAR scratch[kScratch];
    PUCHAR wr;  // the ring at the producer index, or scratch
    ULONG len16;
    ULONG descBytes;
    ULONG dataBytes;
    ULONG packets;
    BOOLEAN open;
};

ULONG _CloseBatch(G7PD_TX_RING* R, Batch* W)
{
    G7PD_InitTxPktsWrHdr(W->wr, W->descBytes, W->len16, W->dataBytes, W->packets, TRUE);
    if (W->wr == W->scratch) G7PD_CopyWrToRing(R, W->scratch, W->len16);
    const ULONG d = _Descriptors(W->len16);
    _Advance(&R->HwPidx, d, 4 * R->Size);
    W->open = FALSE;
    return d;
}

}  // namespace

// Posts B and the buffers after it on the post list as coalesced requests of up to 7
// packets; *Next gets the first buffer not taken. The packets posted.
ULONG G7PD_PostTxBatch(G7PD_QUEUE_CTX* Queue, PD_BUFFER* B, PD_BUFFER** Last, PD_BUFFER** Next)
{
    G7PD_QP_CTX* qp = Queue->Qp;
    G7PD_TX_RING* r = &qp->TxRing;
    ULONG postable = _FreeSlots(r) - 1;
    Batch w;
    w.open = FALSE;
    ULONG descriptors = 0;
    ULONG posted = 0;
    ULONG lastSlot = r->SwPidx;
    PD_BUFFER* cur = B;
    while (cur != NULL && postable > 0) {
        if (!w.open) {
            w.open = TRUE;
            w.wr = _BuildAt(r, 1 + 4 * G7PD_COALESCE_MAX, w.scratch);
            w.len16 = 1;
            w.descBytes = 0;
            w.dataBytes = 0;
            w.packets = 0;
        }
        G7PD_AddCoalescedPkt(qp, cur, w.wr + w.len16 * 16);
        w.len16 += 4;
        w.descBytes += 64;
        w.dataBytes += cur->DataLength;
        w.packets++;
        r->Slots[r->SwPidx].Count = 0;
        r->Slots[r->SwPidx].Completion = 0;
        _Account(Queue, cur);
        Queue->BatchCount++;
        if (Queue->BatchCount >= G7PD_COALESCE_MAX) {
            descriptors += _CloseBatch(r, &w);
            r->Slots[r->SwPidx].Count = Queue->BatchCount;
            r->Slots[r->SwPidx].Completion = 1;
            Queue->BatchCount = 0;
        }
        lastSlot = r->SwPidx;
        _Advance(&r->SwPidx, 1, r->Size);
        r->InUse++;
        postable--;
        posted++;
        *Last = cur;
        cur = cur->NextPDBuffer;
        if (cur != NULL && _IsLso(cur)) break;
    }
    if (w.open) {
        descriptors += _CloseBatch(r, &w);
        r->Slots[lastSlot].Count = Queue->BatchCount;
        r->Slots[lastSlot].Completion = 1;
        Queue->BatchCount = 0;
    }
    if (descriptors != 0) _Doorbell(r->Doorbell, r->QueueId << 15 | descriptors);
    *Next = cur;
    return posted;
}

// ---------------------------------------------------------------------------
// Completions.

namespace {

void _CreditCq(xriw_hw_cq* Cq)
{
    Cq->cidx_inc++;
    if (Cq->cidx_inc >= (ULONG)Cq->size / 16) {
        _Gts(Cq->gts, Cq->cqid << 16 | kCreditUpdate | Cq->cidx_inc);
        Cq->cidx_inc = 0;
    }
}

}  // namespace

ULONG G7PD_PollTxCompletions(xriw_cq* Cq, G7PD_TX_RING* Ring, ULONG Max)
{
    xriw_hw_cq* cq = &Cq->cq;
    ULONG total = 0;
    while (!cq->error && total < Max) {
        const ULONG prev = cq->cidx == 0 ? (ULONG)cq->size - 1 : (ULONG)cq->cidx - 1;
        if (G7GetBe64(cq->queue + prev * kEntry + 56) != cq->bits_type_ts) {
            cq->error = 1;
            break;
        }
        const PUCHAR e = cq->queue + (ULONG)cq->cidx * kEntry;
        if (((e[56] >> 7) & 1) != cq->gen) break;
        ULONG count = 0;
        while (Ring->SwCidx != Ring->SwPidx) {
            const G7PD_TX_SLOT slot = Ring->Slots[Ring->SwCidx];
            if (++Ring->SwCidx == Ring->Size) Ring->SwCidx = 0;
            Ring->InUse--;
            if (slot.Completion) {
                count = slot.Count;
                break;
            }
        }
        cq->bits_type_ts = G7GetBe64(e + 56);
        _CreditCq(cq);
        if (++cq->cidx == cq->size) {
            cq->cidx = 0;
            cq->gen ^= 1;
        }
        total += count;
    }
    return total;
}

namespace {

// Appends the first N buffers of Pending at *Tail.
void _HandBack(G7PD_QP_CTX* Qp, ULONG N, PD_BUFFER*** Tail)
{
    if (N == 0) return;
    PD_BUFFER* first = Qp->PendingHead;
    PD_BUFFER* last = first;
    for (ULONG i = 1; i < N; i++) last = last->NextPDBuffer;
    Qp->PendingHead = last->NextPDBuffer;
    if (Qp->PendingHead == NULL) Qp->PendingTail = NULL;
    last->NextPDBuffer = NULL;
    **Tail = first;
    *Tail = &last->NextPDBuffer;
}

void _AppendPending(G7PD_QP_CTX* Qp, PD_BUFFER* First, PD_BUFFER* Last)
{
    Last->NextPDBuffer = NULL;
    if (Qp->PendingTail != NULL)
        Qp->PendingTail->NextPDBuffer = First;
    else
        Qp->PendingHead = First;
    Qp->PendingTail = Last;
}

// The posted run First..Last leaves the caller's list for the queue's pending list;
// the caller keeps what follows it.
void _TakePosted(G7PD_QP_CTX* Qp, PD_BUFFER** PostHead, PD_BUFFER* First, PD_BUFFER* Last)
{
    if (Last == NULL) return;
    *PostHead = Last->NextPDBuffer;
    _AppendPending(Qp, First, Last);
}

inline ULONG _Min(ULONG a, ULONG b) { return a < b ? a : b; }

// Up to MaxDrain completed buffers go back to the caller, oldest first.
ULONG _HandBackCompleted(G7PD_QUEUE_CTX* Queue, ULONG MaxDrain, PD_BUFFER*** DrainTail)
{
    const ULONG n = _Min(MaxDrain, Queue->Completed);
    _HandBack(Queue->Qp, n, DrainTail);
    Queue->InFlight -= n;
    Queue->Completed -= n;
    return n;
}

// The transmit post and drain; *Posted gets the buffers posted.
ULONG _TxPostAndDrain(G7PD_QUEUE_CTX* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain,
                      ULONG* Posted)
{
    G7PD_QP_CTX* qp = Queue->Qp;
    G7PD_TX_RING* r = &qp->TxRing;
    const ULONG before = Queue->InFlight;
    PD_BUFFER* head = *PostHead;
    if (head != NULL && _FreeSlots(r) != 1) {
        PD_BUFFER* first = head;
        PD_BUFFER* last = NULL;
        PD_BUFFER* cur = head;
        while (cur != NULL) {
            PD_BUFFER* next;
            if (!_IsLso(cur) && cur->NextPDBuffer != NULL) {
                PD_BUFFER* end = NULL;
                if (G7PD_PostTxBatch(Queue, cur, &end, &next) == 0) break;
                last = end;
            } else {
                if (G7PD_PostTxBuffer(Queue, cur) != 0) break;
                last = cur;
                next = cur->NextPDBuffer;
            }
            cur = next;
            if (_FreeSlots(r) <= 1) break;
        }
        _TakePosted(qp, PostHead, first, last);
    }
    *Posted = Queue->InFlight - before;
    const ULONG budget = _Min(MaxDrain, Queue->InFlight - Queue->Completed);
    if (budget != 0) Queue->Completed += G7PD_PollTxCompletions(to_xriw_cq(qp->SendCq->IbCq), r, budget);
    return _HandBackCompleted(Queue, MaxDrain, DrainTail);
}

}  // namespace

namespace {

// A queue whose device went posts nothing; once a shell it hands back what it held.
ULONG _GonePostAndDrain(G7PD_QUEUE_CTX* Queue, LONG State, PD_BUFFER*** DrainTail, ULONG MaxDrain, ULONG* Posted)
{
    *Posted = 0;
    return State == G7PD_QUEUE_SHELL ? _HandBackCompleted(Queue, MaxDrain, DrainTail) : 0;
}

typedef ULONG PostAndDrainFn(G7PD_QUEUE_CTX* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain,
                             ULONG* Posted);

// One post and drain of either kind, on the device while the queue has it.
ULONG _Call(PostAndDrainFn* Fn, G7PD_QUEUE_CTX* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain,
            ULONG* Posted)
{
    const LONG state = G7PD_EnterQueue(Queue);
    if (state != G7PD_QUEUE_LIVE) return _GonePostAndDrain(Queue, state, DrainTail, MaxDrain, Posted);
    const ULONG n = Fn(Queue, PostHead, DrainTail, MaxDrain, Posted);
    G7PD_LeaveQueue(Queue);
    return n;
}

}  // namespace

ULONG G7PD_PDPostAndDrainTx(NDIS_PD_QUEUE* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain)
{
    ULONG posted;
    return _Call(_TxPostAndDrain, Q(Queue), PostHead, DrainTail, MaxDrain, &posted);
}

ULONG G7PD_PDPostAndDrainTxEx(NDIS_PD_QUEUE* Queue, PD_POST_AND_DRAIN_ARG* Arg)
{
    G7PD_QUEUE_CTX* q = Q(Queue);
    ULONG posted;
    const ULONG n =
        _Call(_TxPostAndDrain, q, &Arg->PostBufferListHead, &Arg->DrainBufferListTail, Arg->MaxDrainCount, &posted);
    Arg->PostCount = posted;
    Arg->DrainCount = n;
    Arg->ThresholdReached = q->Threshold < q->InFlight ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------
// Receive.

namespace {

void _FlDoorbell(G7PD_RX_FL* Fl)
{
    _Doorbell(Fl->Doorbell, Fl->Id << 15 | kFlDoorbellBits | Fl->Unannounced / 8);
    Fl->Unannounced %= 8;
}

// The adapter fills a buffer up to the queue's buffer length from the address in its
// descriptor, and reads that address's low bits as the size index: a buffer with less
// room, or whose data does not start on that boundary, would take a frame past its end.
bool _AdapterCanFill(const PD_BUFFER* B, const G7PD_QUEUE_CTX* Queue)
{
    if (B->DataStart >= B->DataBufferSize || B->DataBufferSize - B->DataStart < Queue->RxBufferLength) return false;
    return ((B->DataBufferDmaLogicalAddress + B->DataStart) & G7NIC_FL_SIZE_INDEX_MASK) == 0;
}

}  // namespace

ULONG G7PD_PostRxBuffer(PD_BUFFER* B, G7PD_QUEUE_CTX* Queue, BOOLEAN Last)
{
    G7PD_RX_FL* fl = &Queue->Qp->RxFl;
    const bool fits = _AdapterCanFill(B, Queue);
    if (!fits || fl->Size - fl->InUse == 1) {
        // Nothing more goes in this call: what waits for the doorbell is announced.
        if (fl->Unannounced >= 8) _FlDoorbell(fl);
        return fits ? kRingFull : kBufferRefused;
    }
    G7PutBe64(fl->Ring + fl->Pidx * 8ull, (B->DataBufferDmaLogicalAddress + B->DataStart) | Queue->FlBufSizeIdx);
    fl->Shadow[fl->Pidx] = B;
    if (++fl->Pidx == fl->Size) fl->Pidx = 0;
    fl->InUse++;
    fl->Unannounced++;
    if (fl->Unannounced >= 8 && (Last || fl->InUse > fl->Size / 2)) _FlDoorbell(fl);
    return 0;
}

namespace {

const UCHAR kRxChecksumFlags[4][3] = {
    {0x03, 0x05, 0x01},
    {0x0A, 0x0C, 0x08},
    {0x11, 0x21, 0x01},
    {0x18, 0x28, 0x08},
};

}  // namespace

int G7PD_PollRxOne(G7PD_QP_CTX* Qp)
{
    G7PD_RX_IQ* iq = &Qp->RxIq;
    G7PD_RX_FL* fl = &Qp->RxFl;
    const PUCHAR e = iq->Ring + (ULONG)iq->Cidx * kEntry;
    if (iq->Error || ((e[56] >> 7) & 1) != iq->Gen) return kNoCompletion;
    PD_BUFFER* b = fl->Shadow[fl->Cidx];
    ULONG length = G7GetBe16(e + 14);
    int result = (int)length;
    // The adapter filled from DataStart on: a length past the buffer's end is no frame
    // the client can read.
    const ULONG room = b == NULL || b->DataStart >= b->DataBufferSize ? 0 : b->DataBufferSize - b->DataStart;
    if (b != NULL && length > room) {
        iq->OversizeFrames++;
        length = 0;
        result = kOversizeDropped;
    }
    if (b != NULL) {
        b->DataLength = length;
        ULONG flags = 0;
        if ((e[9] & 0x10) != 0 && (e[9] & 0x80) == 0) {
            const ULONG k = (e[22] >> 4) & 3;
            const ULONG col = (e[17] & 0x80) ? 0 : (e[17] & 0x40) ? 1 : 2;
            flags |= kRxChecksumFlags[k][col];
        }
        const ULONG hash = G7GetBe32(e + 4);
        if (hash != 0) {
            flags |= PD_BUFFER_RX_HASH_VALID;
            b->RxHashValue = hash;
        }
        b->RxFilterContextOrFlags = flags;
    }
    iq->Credits++;
    if (iq->Credits >= iq->Size / 16) {
        _Gts(iq->Gts, iq->Id << 16 | kCreditUpdate | iq->Credits);
        iq->Credits = 0;
    }
    if (++iq->Cidx == iq->Size) {
        iq->Cidx = 0;
        iq->Gen ^= 1;
    }
    if (++fl->Cidx == fl->Size) fl->Cidx = 0;
    fl->InUse--;
    return result;
}

namespace {

// Takes up to Max of the frames the adapter has written: their buffers are completed, in
// posting order, and counted.
void _TakeRxCompletions(G7PD_QUEUE_CTX* Queue, ULONG Max)
{
    G7PD_QP_CTX* qp = Queue->Qp;
    ULONG m = 0;
    ULONG packets = 0;
    ULONG64 bytes = 0;
    while (m < Max && Queue->Completed + m < Queue->InFlight) {
        const int len = G7PD_PollRxOne(qp);
        if (len == kNoCompletion) break;
        // A dropped frame's buffer still comes back, in its place.
        m++;
        if (len < 0) continue;
        bytes += (ULONG)len;
        packets++;
    }
    Queue->Packets += packets;
    Queue->Bytes += bytes;
    Queue->Completed += m;
}

ULONG _RxPostAndDrain(G7PD_QUEUE_CTX* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain,
                      ULONG* Posted)
{
    G7PD_QP_CTX* qp = Queue->Qp;
    PD_BUFFER* first = *PostHead;
    PD_BUFFER* last = NULL;
    ULONG posted = 0;
    for (PD_BUFFER* cur = first; cur != NULL; cur = cur->NextPDBuffer) {
        if (G7PD_PostRxBuffer(cur, Queue, cur->NextPDBuffer == NULL) != 0) break;
        Queue->InFlight++;
        posted++;
        last = cur;
    }
    _TakePosted(qp, PostHead, first, last);
    *Posted = posted;
    _TakeRxCompletions(Queue, MaxDrain);
    return _HandBackCompleted(Queue, MaxDrain, DrainTail);
}

}  // namespace

ULONG G7PD_PDPostAndDrainRx(NDIS_PD_QUEUE* Queue, PD_BUFFER** PostHead, PD_BUFFER*** DrainTail, ULONG MaxDrain)
{
    ULONG posted;
    return _Call(_RxPostAndDrain, Q(Queue), PostHead, DrainTail, MaxDrain, &posted);
}

ULONG G7PD_PDPostAndDrainRxEx(NDIS_PD_QUEUE* Queue, PD_POST_AND_DRAIN_ARG* Arg)
{
    G7PD_QUEUE_CTX* q = Q(Queue);
    ULONG posted;
    const ULONG n =
        _Call(_RxPostAndDrain, q, &Arg->PostBufferListHead, &Arg->DrainBufferListTail, Arg->MaxDrainCount, &posted);
    Arg->PostCount = posted;
    Arg->DrainCount = n;
    Arg->ThresholdReached = q->InFlight < q->Threshold ? 1 : 0;
    return n;
}

NTSTATUS G7PD_PDQueryQueueDepth(NDIS_PD_QUEUE* Queue, ULONG64* Depth)
{
    *Depth = Q(Queue)->InFlight;
    return STATUS_SUCCESS;
}

int disable_recv(NicCtx* Adapter, ULONG IngressId, ULONG FreeListId)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "%s iq cntxt_id %d", __func__, (int)IngressId);
    UCHAR cmd[64];
    memset(cmd, 0, sizeof(cmd));
    const ULONG function = Adapter->Common.PfNumber;
    G7PutBe32(cmd, 0x10900000 | (function & 0xFF) << 8 | ((function >> 8) & 0x6F) << 16);
    G7PutBe32(cmd + 4, 0x08000004);
    G7PutBe16(cmd + 10, (USHORT)IngressId);
    G7PutBe16(cmd + 12, (USHORT)FreeListId);
    G7PutBe16(cmd + 14, 0xFFFF);
    const int rc = G7Nic_VbdFwMailbox(&Adapter->Common, Adapter->MailboxNumber, cmd, sizeof(cmd), NULL);
    if (rc != 0) G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "%s mbox command failed with %d", __func__, rc);
    return rc;
}

void G7PD_ClearUnfilled(G7PD_QUEUE_CTX* Queue)
{
    if (Queue->NdisQueue.Header.Type != NDIS_PD_QUEUE_TYPE_RECEIVE) return;
    // The client may post a buffer with the length of the frame it last held: one that
    // comes back without a frame must not pass for one.
    PD_BUFFER* b = Queue->Qp->PendingHead;
    for (ULONG i = 0; i < Queue->Completed && b != NULL; i++) b = b->NextPDBuffer;
    for (; b != NULL; b = b->NextPDBuffer) {
        b->DataLength = 0;
        b->RxFilterContextOrFlags = 0;
    }
}

VOID G7PD_PDFlushRxQueue(NDIS_PD_QUEUE* Queue)
{
    G7PD_QUEUE_CTX* q = Q(Queue);
    G7PD_QP_CTX* qp = q->Qp;
    // A queue whose device went gave its buffers back already.
    if (G7PD_EnterQueue(q) != G7PD_QUEUE_LIVE) return;
    // The client cannot learn that a flush failed: it drains until every posted buffer
    // is back, and a buffer that never comes holds its queue, and its memory, forever. So
    // one refused stop is not the end; the flush sends it again a bounded number of times.
    int rc = -1;
    for (ULONG attempt = 0; attempt < G7PD_FLUSH_STOP_ATTEMPTS && rc != 0; attempt++)
        rc = disable_recv(qp->Provider->Adapter, qp->RxIq.Id, qp->RxFl.Id);
    // Refused every time, the adapter may still fill the posted buffers: they stay the
    // queue's, and its completions keep matching them, until the queue is freed.
    if (rc == 0) {
        // Frames the adapter wrote before the stop held are the client's: they come back
        // with their buffers, and no entry of theirs is left to be matched to a buffer
        // posted later.
        _TakeRxCompletions(q, q->InFlight);
        // The adapter no longer fills the rest: every posted buffer is the client's again
        // and comes back on the next drain, in posting order.
        G7PD_ClearUnfilled(q);
        q->Completed = q->InFlight;
        qp->RxFl.Cidx = qp->RxFl.Pidx;
        qp->RxFl.InUse = 0;
    }
    G7PD_LeaveQueue(q);
}

// ---------------------------------------------------------------------------
// Notification and control.

namespace {

void _ReturnCredits(volatile ULONG* Gts, ULONG Id, ULONG* Credits)
{
    while (*Credits > kMaxCreditChunk) {
        _Gts(Gts, Id << 16 | 0xEFFF);
        *Credits -= kMaxCreditChunk;
    }
    _Gts(Gts, Id << 16 | kArmUpdate | *Credits);
    *Credits = 0;
}

}  // namespace

void G7PD_ArmCq(xriw_cq* Cq, G7PD_RX_IQ* Iq)
{
    xriw_hw_cq* cq = &Cq->cq;
    PUCHAR status = cq->queue + (ULONG)cq->size * kEntry;
    if (status[XRIW_CQ_STATUS_ARMED] == 0 || cq->cidx_inc != 0) status[XRIW_CQ_STATUS_ARMED] = 1;
    ULONG credits = cq->cidx_inc;
    _ReturnCredits(cq->gts, cq->cqid, &credits);
    cq->cidx_inc = 0;
    if (Iq != NULL) _ReturnCredits(Iq->Gts, Iq->Id, &Iq->Credits);
}

NTSTATUS G7PD_PDRequestDrainNotification(NDIS_PD_QUEUE* Queue)
{
    G7PD_QUEUE_CTX* q = Q(Queue);
    // No CQ is left to signal: the client drains what it waits for at once.
    if (G7PD_EnterQueue(q) != G7PD_QUEUE_LIVE) return STATUS_DEVICE_REMOVED;
    InterlockedExchange(&q->NotifyArmed, 1);
    if (q->NdisQueue.Header.Type == NDIS_PD_QUEUE_TYPE_RECEIVE)
        G7PD_ArmCq(to_xriw_cq(q->Qp->RecvCq->IbCq), &q->Qp->RxIq);
    else
        G7PD_ArmCq(to_xriw_cq(q->Qp->SendCq->IbCq), NULL);
    G7PD_LeaveQueue(q);
    return STATUS_SUCCESS;
}

void G7PD_CqEventHandler(ib_cq* Cq, PVOID Context)
{
    UNREFERENCED_PARAMETER(Cq);
    auto* q = (G7PD_QUEUE_CTX*)Context;
    if (q == NULL) return;
    if (InterlockedExchange(&q->NotifyArmed, 0) != 0) pNdisMTriggerPDDrainNotification(&q->NdisQueue);
}

NTSTATUS G7PD_PDQueueControl(NDIS_PD_QUEUE* Queue, ULONG Selector, ULONG ControlCode, PVOID InBuffer, ULONG InLength,
                             PVOID OutBuffer, ULONG OutLength)
{
    UNREFERENCED_PARAMETER(OutBuffer);
    UNREFERENCED_PARAMETER(OutLength);
    if (Selector != 0) return STATUS_SUCCESS;
    G7PD_QUEUE_CTX* q = Q(Queue);
    if (ControlCode != PD_QUEUE_CONTROL_DRAIN_THRESHOLD && ControlCode != PD_QUEUE_CONTROL_MODERATION_NS)
        return STATUS_SUCCESS;
    if (InBuffer == NULL || InLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    ULONG value;
    memcpy(&value, InBuffer, sizeof(value));
    if (ControlCode == PD_QUEUE_CONTROL_DRAIN_THRESHOLD) {
        q->Threshold = value;
        return STATUS_SUCCESS;
    }
    q->ModerationUs = value / 1000;
    // A receive queue's CQs move to its processor; a transmit queue names none.
    PROCESSOR_NUMBER pn = q->Processor;
    PROCESSOR_NUMBER* processor = q->NamesProcessor != 0 ? &pn : NULL;
    // The value is kept; the CQs it would go to went with the device.
    if (G7PD_EnterQueue(q) != G7PD_QUEUE_LIVE) return STATUS_SUCCESS;
    (void)xriw_modify_cq(q->Qp->SendCq->IbCq, (ULONG)-1, q->ModerationUs, processor);
    (void)xriw_modify_cq(q->Qp->RecvCq->IbCq, (ULONG)-1, q->ModerationUs, processor);
    G7PD_LeaveQueue(q);
    return STATUS_SUCCESS;
}
