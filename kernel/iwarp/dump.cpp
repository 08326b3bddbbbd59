// State dumps of the iWARP device.
#include "nic/trace_log.h"

#include "iwarp/dump.h"

#include <bcrypt.h>
#include <string.h>
#include <ws2def.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/qp.h"
#include "iwarp/raw_qp.h"
#include "nic/adapter.h"
#include "rdma/idr.h"
#include "rdma/sync.h"

namespace {

void _Put16(UCHAR* p, USHORT v) { memcpy(p, &v, 2); }
void _Put32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }
void _Put64(UCHAR* p, ULONG64 v) { memcpy(p, &v, 8); }

struct DumpOut {
    UCHAR* buffer;
    ULONG length;
    ULONG written;
    ULONG needed;
};

DumpOut _Out(PIRP Irp)
{
    return {(UCHAR*)Irp->AssociatedIrp.SystemBuffer,
            IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength, 0, 0};
}

// The record's place while the records so far fit, else NULL; counts it either way.
// The place is zeroed first: fields a record does not use must not carry what the
// buffer held before.
UCHAR* _Next(DumpOut* out, ULONG size)
{
    UCHAR* place = NULL;
    if (out->buffer != NULL && out->written == out->needed && out->written + size <= out->length) {
        place = out->buffer + out->written;
        RtlZeroMemory(place, size);
        out->written += size;
    }
    out->needed += size;
    return place;
}

NTSTATUS _Finish(DumpOut* out, PULONG BytesReturned)
{
    if (out->length >= out->needed) {
        *BytesReturned = out->written;
        return STATUS_SUCCESS;
    }
    if (out->length >= 4 && out->buffer != NULL) {
        _Put32(out->buffer, out->needed);
        *BytesReturned = 4;
        return STATUS_BUFFER_OVERFLOW;
    }
    *BytesReturned = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

int _StagRecord(int id, PVOID ptr, PVOID data)
{
    UNREFERENCED_PARAMETER(ptr);
    UCHAR* place = _Next((DumpOut*)data, XRIW_DUMP_STAG_SIZE);
    if (place != NULL) _Put32(place, (ULONG)id << 8);
    return 0;
}

// The endpoint record (114 bytes, little-endian, packed). The address slots are 32 bytes
// wide whatever the family.
enum : ULONG {
    EP_DUMP_ID = 0,
    EP_DUMP_CM_ID = 8,
    EP_DUMP_STATE = 16,
    EP_DUMP_FAMILY = 20,
    EP_DUMP_LOCAL_ADDR = 22,
    EP_DUMP_REMOTE_ADDR = 54,
    EP_DUMP_LOCAL_PORT = 86,
    EP_DUMP_REMOTE_PORT = 88,
    EP_DUMP_FLAGS = 90,
    EP_DUMP_HWTID = 98,
    EP_DUMP_STID = 102,
    EP_DUMP_ATID = 106,
    EP_DUMP_BACKLOG = 110,
};
static_assert(EP_DUMP_REMOTE_ADDR - EP_DUMP_LOCAL_ADDR == 32 && EP_DUMP_LOCAL_PORT - EP_DUMP_REMOTE_ADDR == 32);
static_assert(EP_DUMP_BACKLOG + 4 == XRIW_DUMP_EP_SIZE);

// The QP record (98 bytes, little-endian, packed).
enum : ULONG {
    QP_DUMP_SQID = 0,
    QP_DUMP_RQID = 4,
    QP_DUMP_STATE = 8,
    QP_DUMP_EP_HWTID = 12,
    QP_DUMP_EP_STATE = 16,
    QP_DUMP_LOCAL_ADDR = 20,
    QP_DUMP_REMOTE_ADDR = 52,
    QP_DUMP_LOCAL_PORT = 84,
    QP_DUMP_REMOTE_PORT = 86,
    QP_DUMP_SQ_FLAGS = 88,
    QP_DUMP_HAS_EP = 90,
    QP_DUMP_SQ_FILL = 92,
    QP_DUMP_RQ_FILL = 94,
    QP_DUMP_FAMILY = 96,
};
static_assert(QP_DUMP_REMOTE_ADDR - QP_DUMP_LOCAL_ADDR == 32 && QP_DUMP_LOCAL_PORT - QP_DUMP_REMOTE_ADDR == 32);
static_assert(QP_DUMP_FAMILY + 2 == XRIW_DUMP_QP_SIZE);

// --- What the endpoint record shows in place of kernel addresses.
//
// User mode gets, for the endpoint and for its connection-manager identifier, a keyed
// hash of the address: stable while the record lives, so that successive dumps (and the
// endpoint and QP dumps of the control and NetworkDirect devices) can be matched, and
// telling nothing of the address itself. The key is drawn from the system's generator
// once per driver load; SipHash-2-4 keeps it from being recovered from the values.

volatile LONG64 g_opaque_key[2];

// The key, drawn on first use. Each half is set once: a caller that loses the race to
// set it takes the winner's. FALSE when the generator fails (the values stay unwritten).
BOOLEAN _OpaqueKey(ULONG64 key[2])
{
    for (int i = 0; i < 2; i++) {
        LONG64 k = InterlockedCompareExchange64(&g_opaque_key[i], 0, 0);
        if (k == 0) {
            ULONG64 fresh = 0;
            if (!NT_SUCCESS(BCryptGenRandom(NULL, (PUCHAR)&fresh, sizeof(fresh), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
                return FALSE;
            fresh |= 1;  // 0 marks a half not drawn yet
            const LONG64 before = InterlockedCompareExchange64(&g_opaque_key[i], (LONG64)fresh, 0);
            k = before != 0 ? before : (LONG64)fresh;
        }
        key[i] = (ULONG64)k;
    }
    return TRUE;
}

inline ULONG64 _Rotl(ULONG64 v, int n) { return v << n | v >> (64 - n); }

void _SipRound(ULONG64 v[4])
{
    v[0] += v[1];
    v[1] = _Rotl(v[1], 13) ^ v[0];
    v[0] = _Rotl(v[0], 32);
    v[2] += v[3];
    v[3] = _Rotl(v[3], 16) ^ v[2];
    v[0] += v[3];
    v[3] = _Rotl(v[3], 21) ^ v[0];
    v[2] += v[1];
    v[1] = _Rotl(v[1], 17) ^ v[2];
    v[2] = _Rotl(v[2], 32);
}

// SipHash-2-4 of one 8-byte message.
ULONG64 _SipHash8(const ULONG64 key[2], ULONG64 m)
{
    ULONG64 v[4] = {key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
                    key[1] ^ 0x7465646279746573ull};
    const ULONG64 words[2] = {m, 8ull << 56};  // the message, then its length with no bytes left over
    for (ULONG64 word : words) {
        v[3] ^= word;
        _SipRound(v);
        _SipRound(v);
        v[0] ^= word;
    }
    v[2] ^= 0xFF;
    for (int i = 0; i < 4; i++) _SipRound(v);
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

ULONG64 _Opaque(const ULONG64 key[2], const void* p) { return _SipHash8(key, (ULONG64)(ULONG_PTR)p); }

// --- Addresses: IPv4 as its 4 bytes and 4 zero bytes, IPv6 as its 16; the ports as
// they are kept (network order). Families other than 0, 2 and 23 show nothing.

BOOLEAN _ShownFamily(USHORT family) { return family == 0 || family == AF_INET || family == AF_INET6; }

void _PutAddress(UCHAR* p, USHORT family, const iw_sockaddr* a)
{
    if (family == AF_INET6)
        memcpy(p, &a->sin6.sin6_addr, 16);
    else
        memcpy(p, &a->sin.sin_addr, 4);
}

void _PutPort(UCHAR* p, const iw_sockaddr* a)
{
    static_assert(offsetof(SOCKADDR_IN, sin_port) == offsetof(SOCKADDR_IN6, sin6_port));
    memcpy(p, &a->sin.sin_port, 2);
}

// One endpoint's record, under the device lock (which its writers take for what it
// shows). The state is read before the flags: a listener is marked before its state
// leaves idle, so a record out of idle without the mark is a connection. An endpoint
// still idle is only being set up: its kind's fields are not read.
void _FillEp(UCHAR* r, ep_common* com, const ULONG64* key)
{
    const LONG state = state_read(com);
    const ULONG flags = (ULONG)ReadAcquire(&com->flags);
    if (key != NULL) {
        _Put64(r + EP_DUMP_ID, _Opaque(key, com));
        if (com->cm_id != NULL) _Put64(r + EP_DUMP_CM_ID, _Opaque(key, com->cm_id));
    }
    _Put32(r + EP_DUMP_STATE, (ULONG)state);
    const USHORT family = com->localaddr.sa.sa_family;
    _Put16(r + EP_DUMP_FAMILY, family);
    if (_ShownFamily(family)) {
        _PutAddress(r + EP_DUMP_LOCAL_ADDR, family, &com->localaddr);
        _PutAddress(r + EP_DUMP_REMOTE_ADDR, family, &com->remoteaddr);
        _PutPort(r + EP_DUMP_LOCAL_PORT, &com->localaddr);
        _PutPort(r + EP_DUMP_REMOTE_PORT, &com->remoteaddr);
    }
    _Put64(r + EP_DUMP_FLAGS, flags);
    if ((flags & XRIW_EP_LISTENER) != 0) {
        const auto* lep = (const xriw_listen_ep*)com;
        _Put32(r + EP_DUMP_STID, lep->stid);
        _Put32(r + EP_DUMP_BACKLOG, (ULONG)lep->backlog);
    } else if (state != XRIW_EP_IDLE) {
        const auto* ep = (const xriw_ep*)com;
        _Put32(r + EP_DUMP_HWTID, ep->hwtid);
        _Put32(r + EP_DUMP_ATID, ep->atid);
    }
}

// Entries between the consumer's and the producer's index of a ring of `size`.
USHORT _Fill(USHORT pidx, USHORT cidx, USHORT size)
{
    const int fill = (int)pidx - (int)cidx;
    return (USHORT)(fill < 0 ? fill + size : fill);
}

// A work queue's consumer index moves under its CQ's lock (the poller's and the flush's).
// The CQ is found by the id the QP was made with, in the device's CQ table (under the
// device lock, which the caller holds): the core fills in the QP's CQ pointers only after
// the QP is in the QP table.
USHORT _ConsumerIndex(xriw_dev* dev, ULONG cqid, const USHORT* cidx)
{
    auto* chp = cqid < dev->cqtab_count ? (xriw_cq*)dev->cqtab[cqid] : NULL;
    if (chp == NULL) return 0;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&chp->lock, &lh);
    const USHORT value = *cidx;
    rdma_spin_unlock(&lh);
    return value;
}

// One RC QP's record, under the device lock. The endpoint it names is on the device's
// list while the QP holds its reference: its release unlinks it under this lock first.
void _FillQp(UCHAR* r, xriw_qp* qp)
{
    xriw_wq* wq = &qp->wq;
    _Put32(r + QP_DUMP_SQID, wq->sq.qid);
    _Put32(r + QP_DUMP_RQID, wq->rq.qid);
    _Put32(r + QP_DUMP_STATE, xriw_qp_state(qp));
    auto* ep = (xriw_ep*)ReadPointerAcquire(&qp->ep);
    if (ep != NULL) {
        const USHORT family = ep->com.localaddr.sa.sa_family;
        _Put32(r + QP_DUMP_EP_HWTID, ep->hwtid);
        _Put32(r + QP_DUMP_EP_STATE, (ULONG)state_read(&ep->com));
        if (_ShownFamily(family)) {
            _PutAddress(r + QP_DUMP_LOCAL_ADDR, family, &ep->com.localaddr);
            _PutAddress(r + QP_DUMP_REMOTE_ADDR, family, &ep->com.remoteaddr);
            _PutPort(r + QP_DUMP_LOCAL_PORT, &ep->com.localaddr);
            _PutPort(r + QP_DUMP_REMOTE_PORT, &ep->com.remoteaddr);
        }
        _Put16(r + QP_DUMP_FAMILY, family);
    }
    _Put16(r + QP_DUMP_SQ_FLAGS, wq->sq.flags);
    _Put16(r + QP_DUMP_HAS_EP, ep != NULL ? 1 : 0);
    const USHORT sq_cidx = _ConsumerIndex(qp->dev, qp->attr.scq, &wq->sq.cidx);
    const USHORT rq_cidx = _ConsumerIndex(qp->dev, qp->attr.rcq, &wq->rq.cidx);
    _Put16(r + QP_DUMP_SQ_FILL, _Fill(xriw_wq_read_pidx(&wq->sq.pidx), sq_cidx, wq->sq.size));
    _Put16(r + QP_DUMP_RQ_FILL, _Fill(xriw_wq_read_pidx(&wq->rq.pidx), rq_cidx, wq->rq.size));
}

// A raw QP's record: its transmit queue and free list (none with an SRQ) and its state.
// Its rings are the user library's to fill and empty; it has no endpoint.
int _RawQpRecord(int id, PVOID ptr, PVOID data)
{
    UNREFERENCED_PARAMETER(id);
    UCHAR* r = _Next((DumpOut*)data, XRIW_DUMP_QP_SIZE);
    if (r != NULL) {
        const auto* qp = (const xriw_raw_qp*)ptr;
        _Put32(r + QP_DUMP_SQID, qp->txq.id);
        _Put32(r + QP_DUMP_RQID, qp->fl.id);
        _Put32(r + QP_DUMP_STATE, (ULONG)ReadAcquire((LONG const volatile*)&qp->state));
    }
    return 0;
}

}  // namespace

NTSTATUS xriw_ioctl_dump_eps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    ULONG64 key[2];
    const BOOLEAN keyed = _OpaqueKey(key);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    for (PLIST_ENTRY e = dev->ep_list.Flink; e != &dev->ep_list; e = e->Flink) {
        UCHAR* place = _Next(&out, XRIW_DUMP_EP_SIZE);
        if (place != NULL) _FillEp(place, CONTAINING_RECORD(e, ep_common, entry), keyed ? key : NULL);
    }
    KeReleaseSpinLock(&dev->lock, irql);
    return _Finish(&out, BytesReturned);
}

NTSTATUS xriw_ioctl_dump_qps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    for (ULONG i = 0; i < dev->qptab_count; i++) {
        auto* qp = (xriw_qp*)ReadPointerAcquire(&dev->qptab[i]);
        if (qp == NULL) continue;
        UCHAR* place = _Next(&out, XRIW_DUMP_QP_SIZE);
        if (place != NULL) _FillQp(place, qp);
    }
    idr_for_each(&dev->rawqpidr, _RawQpRecord, &out);
    KeReleaseSpinLock(&dev->lock, irql);
    return _Finish(&out, BytesReturned);
}

NTSTATUS xriw_ioctl_dump_stags(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    idr_for_each(&dev->mmidr, _StagRecord, &out);
    KeReleaseSpinLock(&dev->lock, irql);
    return _Finish(&out, BytesReturned);
}

void xriw_fill_stats(xriw_dev* Dev, UCHAR* Record)
{
    const xriw_resource_stats* st = Dev->rdev.stats;
    RtlZeroMemory(Record, XRIW_DUMP_STATS_SIZE);
    const xriw_resource_counts* blocks[] = {&st->qid, &st->pd, &st->stag, &st->pbl, &st->rqt, &st->ocqp};
    UCHAR* p = Record;
    for (const xriw_resource_counts* b : blocks) {
        _Put64(p, b->total);
        _Put64(p + 8, b->cur);
        _Put64(p + 16, b->max);
        _Put64(p + 24, b->fail);
        p += 32;
    }
    const ULONG64 counters[] = {st->db_full, st->db_empty, st->db_drop, st->db_state_transitions,
                                st->act_open_rpl_status3, st->act_ofld_conn_fails, st->pas_ofld_conn_fails};
    for (ULONG64 c : counters) {
        _Put64(p, c);
        p += 8;
    }
    _Put32(p, (ULONG)Dev->db_state);
    _Put32(p + 4, (ULONG)Dev->ofld_capable);
}

NTSTATUS xriw_ioctl_get_stats(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    UCHAR* place = _Next(&out, XRIW_DUMP_STATS_SIZE);
    if (place != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        xriw_fill_stats(dev, place);
        KeReleaseSpinLock(&dev->lock, irql);
    }
    return _Finish(&out, BytesReturned);
}
