// Work-request building and posting on RC QPs: the core's send and receive requests
// become the adapter's formats in the QP's rings, with the software copies the poller
// needs; doorbells ring at the end of a post (or later, for deferred posts), or wait on
// the device's held list while the adapter's doorbell FIFO is full.
#include "nic/trace_log.h"

#include "iwarp/qp.h"

#include <string.h>

#include <g7_rdma_formats.h>

#include "iwarp/device.h"
#include "iwarp/doorbell_control.h"
#include "iwarp/mem.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"

namespace {

// Fast-register page lists: by DMA descriptor when the adapter can fetch them (up to 128
// pages, by reference above 256 bytes of list), else inline (up to 32 pages).
constexpr ULONG kDsglSwitch = 1;
constexpr ULONG kFastRegDsglMaxPages = 128;
constexpr ULONG kFastRegInlineMaxPages = 32;
constexpr ULONG kFastRegInlineThreshold = 256;

constexpr ULONG kSqRingUnit = G7NIC_WQ_UNIT;


// A request's bytes in a ring that may wrap: `start` is the request's byte offset in the
// ring, `ring` the ring's byte length (both multiples of 16).
struct RingView {
    PUCHAR base;
    ULONG ring;
    ULONG start;
};

// The ring position of a request's byte `off`. A request is shorter than its ring, so the
// position wraps at most once: a subtraction, not a division, on every post.
inline ULONG _Pos(const RingView& v, ULONG off)
{
    ULONG pos = v.start + off;
    while (pos >= v.ring) pos -= v.ring;
    return pos;
}

// For a slice that stays inside one 16-byte block of the request, or inside its first
// 64-byte unit (requests start on a unit and rings are whole units): such a slice never
// straddles the ring end. Anything else goes through _CopyIn.
inline PUCHAR _At(const RingView& v, ULONG off) { return v.base + _Pos(v, off); }

void _CopyIn(const RingView& v, ULONG off, const UCHAR* src, ULONG len)
{
    while (len != 0) {
        const ULONG pos = _Pos(v, off);
        ULONG chunk = v.ring - pos;
        if (chunk > len) chunk = len;
        memcpy(v.base + pos, src, chunk);
        src += chunk;
        off += chunk;
        len -= chunk;
    }
}

// Where the 16 bytes at the request's byte `off` go: straight into the ring, or into
// `staging` when the ring end cuts them (_Put16Done then copies them in two pieces).
inline PUCHAR _Put16At(const RingView& v, ULONG off, PUCHAR staging)
{
    const ULONG pos = _Pos(v, off);
    return pos + 16 <= v.ring ? v.base + pos : staging;
}

inline void _Put16Done(const RingView& v, ULONG off, PUCHAR written, const UCHAR* staging)
{
    if (written == staging) _CopyIn(v, off, staging, 16);
}

void _ZeroIn(const RingView& v, ULONG off, ULONG len)
{
    while (len != 0) {
        const ULONG pos = _Pos(v, off);
        ULONG chunk = v.ring - pos;
        if (chunk > len) chunk = len;
        memset(v.base + pos, 0, chunk);
        off += chunk;
        len -= chunk;
    }
}

xriw_dev* _Dev(xriw_qp* qp) { return qp->dev; }
const IWARP_MODE_OPS* _Ops(xriw_qp* qp) { return qp->dev->rdev.lli.adapter->IwarpModeOps; }

BOOLEAN _InError(xriw_qp* qp) { return xriw_wq_in_error(&qp->wq); }

// Whether one more request fits in a queue of `size` entries whose next is `pidx`: one
// entry stays empty, so that a full queue never looks empty. The consumer index moves
// as the poller (under the CQ lock) takes completions; a stale one only refuses early.
BOOLEAN _Room(USHORT pidx, const USHORT* cidx, USHORT size)
{
    const USHORT next = (USHORT)(pidx + 1 == size ? 0 : pidx + 1);
    return next != xriw_wq_read_cidx(cidx);
}

// The immediate descriptor at 32 with the SGEs' bytes from 40, zero-padded to 16.
// -90 above the inline limit.
int build_immd(const RingView& v, const ib_send_wr* wr, ULONG* plen)
{
    ULONG total = 0;
    for (int i = 0; i < wr->num_sge; i++) {
        const ib_sge& sge = wr->sg_list[i];
        if (total + (ULONG64)sge.length > XRIW_MAX_INLINE) return -RDMA_EMSGSIZE;
        _CopyIn(v, G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE + total, (const UCHAR*)(ULONG_PTR)sge.addr, sge.length);
        total += sge.length;
    }
    const ULONG pad = ((total + 23) & ~15u) - total - 8;
    _ZeroIn(v, G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE + total, pad);
    PUCHAR d = _At(v, G7NIC_SQWR_DESC);
    memset(d, 0, G7NIC_DESC_HEADER_SIZE);
    d[0] = G7NIC_DESC_IMMEDIATE;
    G7PutBe32(d + G7NIC_DESC_LENGTH, total);
    *plen = total;
    return 0;
}

// An ISGL at `off`: the header, one 16-byte entry per SGE and, with `trailer`, 8 zero
// bytes. -90 when the total overflows 32 bits.
int build_isgl(const RingView& v, ULONG off, const ib_sge* sgl, int count, BOOLEAN trailer, ULONG* plen)
{
    ULONG total = 0;
    for (int i = 0; i < count; i++) {
        if (total + (ULONG64)sgl[i].length > 0xFFFFFFFFull) return -RDMA_EMSGSIZE;
        total += sgl[i].length;
        // Behind an 8-byte header the entries sit 8 bytes off the ring's 16-byte grid:
        // one can straddle the ring end.
        static_assert(G7NIC_ISGL_ENTRY_SIZE == 16);
        UCHAR staging[G7NIC_ISGL_ENTRY_SIZE];
        const ULONG at = off + G7NIC_DESC_HEADER_SIZE + (ULONG)i * G7NIC_ISGL_ENTRY_SIZE;
        PUCHAR e = _Put16At(v, at, staging);
        G7PutBe32(e + G7NIC_ISGL_KEY, sgl[i].lkey);
        G7PutBe32(e + G7NIC_ISGL_LEN, sgl[i].length);
        G7PutBe64(e + G7NIC_ISGL_ADDR, sgl[i].addr);
        _Put16Done(v, at, e, staging);
    }
    if (trailer) memset(_At(v, off + G7NIC_DESC_HEADER_SIZE + (ULONG)count * G7NIC_ISGL_ENTRY_SIZE), 0, 8);
    PUCHAR d = _At(v, off);
    d[0] = G7NIC_DESC_ISGL;
    d[1] = 0;
    G7PutBe16(d + G7NIC_DESC_COUNT, (USHORT)count);
    G7PutBe32(d + G7NIC_DESC_LENGTH, 0);
    *plen = total;
    return 0;
}

// The data of a SEND or WRITE at 32; the request's byte length out.
int _BuildData(const RingView& v, const ib_send_wr* wr, ULONG* plen, ULONG* bytes)
{
    if (wr->num_sge < 0 || (ULONG)wr->num_sge > G7NIC_SQ_MAX_SGE) return -RDMA_EINVAL;
    int ret;
    if ((wr->send_flags & IB_SEND_INLINE) != 0 || wr->num_sge == 0) {
        ret = build_immd(v, wr, plen);
        *bytes = G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE + *plen;
    } else {
        ret = build_isgl(v, G7NIC_SQWR_DESC, wr->sg_list, wr->num_sge, TRUE, plen);
        *bytes = G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE + (ULONG)wr->num_sge * G7NIC_ISGL_ENTRY_SIZE;
    }
    return ret;
}

int build_rdma_send(const RingView& v, const ib_send_wr* wr, ULONG* bytes)
{
    PUCHAR w = _At(v, 0);
    memset(w + 8, 0, 24);
    const BOOLEAN inv = wr->opcode == IB_WR_SEND_WITH_INV;
    const BOOLEAN se = (wr->send_flags & IB_SEND_SOLICITED) != 0;
    G7PutBe32(w + G7NIC_SEND_OP, inv ? (se ? 6 : 4) : (se ? 5 : 3));
    G7PutBe32(w + G7NIC_SEND_INV_STAG, inv ? wr->invalidate_rkey : 0);
    ULONG plen = 0;
    const int ret = _BuildData(v, wr, &plen, bytes);
    if (ret == 0) G7PutBe32(w + G7NIC_SEND_PLEN, plen);
    return ret;
}

int build_rdma_write(const RingView& v, const ib_send_wr* wr, ULONG* bytes)
{
    PUCHAR w = _At(v, 0);
    memset(w + 8, 0, 24);
    G7PutBe32(w + G7NIC_WRITE_STAG, wr->wr.rdma.rkey);
    G7PutBe64(w + G7NIC_WRITE_TO, wr->wr.rdma.remote_addr);
    ULONG plen = 0;
    const int ret = _BuildData(v, wr, &plen, bytes);
    if (ret == 0) G7PutBe32(w + G7NIC_WRITE_PLEN, plen);
    return ret;
}

int build_rdma_read(const RingView& v, const ib_send_wr* wr, ULONG* bytes)
{
    if (wr->num_sge > 1 || wr->num_sge < 0) return -RDMA_EINVAL;
    PUCHAR w = _At(v, 0);
    memset(w + 8, 0, G7NIC_READ_SIZE - 8);
    if (wr->num_sge == 1) {
        const ib_sge& sge = wr->sg_list[0];
        G7PutBe32(w + G7NIC_READ_LOCAL_STAG, sge.lkey);
        G7PutBe64(w + G7NIC_READ_LOCAL_TO, sge.addr);
        G7PutBe32(w + G7NIC_READ_LEN, sge.length);
        G7PutBe32(w + G7NIC_READ_REMOTE_STAG, wr->wr.rdma.rkey);
        G7PutBe64(w + G7NIC_READ_REMOTE_TO, wr->wr.rdma.remote_addr);
    } else {
        // A zero-length read names the reserved stag on both sides.
        G7PutBe32(w + G7NIC_READ_LOCAL_STAG, G7NIC_READ_ZERO_LENGTH_STAG);
        G7PutBe32(w + G7NIC_READ_REMOTE_STAG, G7NIC_READ_ZERO_LENGTH_STAG);
    }
    *bytes = G7NIC_READ_SIZE;
    return 0;
}

int build_inv_stag(const RingView& v, const ib_send_wr* wr, ULONG* bytes)
{
    PUCHAR w = _At(v, 0);
    memset(w + 8, 0, 8);
    G7PutBe32(w + G7NIC_LOCAL_INV_STAG, wr->invalidate_rkey);
    *bytes = G7NIC_LOCAL_INV_SIZE;
    return 0;
}

int build_fastreg(xriw_qp* qp, const RingView& v, const ib_send_wr* wr, ULONG* bytes)
{
    const ULONG pages = wr->wr.fast_reg.page_list_len;
    const BOOLEAN dsgl = _Dev(qp)->dsgl_writes != 0 && kDsglSwitch != 0;
    // The page list holds no more than it was made for: the adapter would read (or the
    // inline copy take) entries beyond its buffer.
    if (pages > (dsgl ? kFastRegDsglMaxPages : kFastRegInlineMaxPages) || wr->wr.fast_reg.page_list == NULL ||
        pages > wr->wr.fast_reg.page_list->max_page_list_len || wr->wr.fast_reg.page_shift < 12)
        return -RDMA_EINVAL;
    // A page list longer than the region's own would have the adapter write past it,
    // into a neighbour's page list.
    const int rc = xriw_check_fastreg(_Dev(qp), wr->wr.fast_reg.rkey, pages);
    if (rc != 0) return rc;
    const ULONG pl = (pages * 8 + 31) & ~31u;
    PUCHAR w = _At(v, 0);
    memset(w + 8, 0, 24);
    w[G7NIC_FAST_REG_PAGE_CODE] = (UCHAR)(wr->wr.fast_reg.page_shift - 12);
    w[G7NIC_FAST_REG_ADDR_TYPE] = 1;
    const ULONG access = wr->wr.fast_reg.access_flags;
    w[G7NIC_FAST_REG_PERMS] = (UCHAR)(((access & IB_ACCESS_REMOTE_WRITE) ? G7NIC_FR_PERM_REMOTE_WRITE : 0) |
                                      ((access & IB_ACCESS_REMOTE_READ) ? G7NIC_FR_PERM_REMOTE_READ : 0) |
                                      G7NIC_FR_PERM_LOCAL_READ |
                                      ((access & IB_ACCESS_LOCAL_WRITE) ? G7NIC_FR_PERM_LOCAL_WRITE : 0));
    G7PutBe32(w + G7NIC_FAST_REG_STAG, wr->wr.fast_reg.rkey);
    G7PutBe32(w + G7NIC_FAST_REG_LEN, wr->wr.fast_reg.length);
    G7PutBe64(w + G7NIC_FAST_REG_VA, wr->wr.fast_reg.iova_start);
    PUCHAR d = _At(v, G7NIC_FAST_REG_PAGE_LIST);
    memset(d, 0, G7NIC_DESC_HEADER_SIZE);
    if (dsgl && pl > kFastRegInlineThreshold) {
        // By reference: the adapter fetches the list from the page list's own DMA buffer,
        // whose entries become big-endian in place.
        xriw_fr_page_list* frpl = to_xriw_fr_page_list(wr->wr.fast_reg.page_list);
        ULONG64* entries = frpl->ibpl.page_list;
        for (ULONG i = 0; i < pages; i++) G7PutBe64((PUCHAR)&entries[i], entries[i]);
        d[0] = G7NIC_DESC_DSGL;
        G7PutBe16(d + G7NIC_DESC_COUNT, 1);
        G7PutBe32(d + G7NIC_DESC_LENGTH, pl);
        G7PutBe64(d + G7NIC_DESC_DSGL_ADDR, (ULONG64)frpl->bus.QuadPart);
        *bytes = G7NIC_FAST_REG_PAGE_LIST + 16;
        return 0;
    }
    d[0] = G7NIC_DESC_IMMEDIATE;
    G7PutBe32(d + G7NIC_DESC_LENGTH, pl);
    const ULONG64* list = wr->wr.fast_reg.page_list->page_list;
    for (ULONG i = 0; i < pl / 8; i += 2) {
        // Off the 16-byte grid, as the ISGL entries are: a pair can straddle the ring end.
        UCHAR staging[16];
        const ULONG at = G7NIC_FAST_REG_PAGE_LIST + G7NIC_DESC_HEADER_SIZE + i * 8;
        PUCHAR e = _Put16At(v, at, staging);
        G7PutBe64(e, i < pages ? list[i] : 0);
        G7PutBe64(e + 8, i + 1 < pages ? list[i + 1] : 0);
        _Put16Done(v, at, e, staging);
    }
    *bytes = G7NIC_FAST_REG_PAGE_LIST + G7NIC_DESC_HEADER_SIZE + pl;
    return 0;
}

void _PutHeader(PUCHAR w, UCHAR opcode, UCHAR flags, USHORT index, ULONG len16)
{
    w[G7NIC_SQWR_OPCODE] = opcode;
    w[G7NIC_SQWR_FLAGS] = flags;
    memcpy(w + G7NIC_SQWR_INDEX, &index, sizeof(index));
    w[4] = w[5] = w[6] = 0;
    w[G7NIC_SQWR_LEN16] = (UCHAR)len16;
}

// Makes what a post built known: the queue's new producer index (in ring units) and, for
// the SQ, the increment added to what deferred posts hold back; with `ring`, the held
// increment is rung. A lost-doorbell recovery reads the producer and deferred indexes
// under the QP lock and announces the difference to the adapter itself, so both are
// published, and the doorbell rung or held, in one section under the QP lock: the
// recovery sees a post either whole or not at all, and no request is announced twice or
// never. While the device's doorbells are stopped the increment waits on the device's
// held list, which takes the device lock first; the check is made under the QP lock
// alone, so a post pays for the device lock only while the FIFO is full.
// FALSE, with nothing published, when the QP was flushed after the post began: the
// flush (under the QP lock too) has completed everything up to the index it saw, so
// requests published now would never complete.
BOOLEAN _Publish(xriw_qp* qp, BOOLEAN sq, USHORT pidx, USHORT wq_pidx, ULONG sum, BOOLEAN ring)
{
    xriw_dev* dev = _Dev(qp);
    xriw_sq* s = &qp->wq.sq;
    xriw_rq* r = &qp->wq.rq;
    KIRQL irql;
    KeAcquireSpinLock(&qp->lock, &irql);
    if (ReadAcquire(&qp->wq.flushed) != 0) {
        KeReleaseSpinLock(&qp->lock, irql);
        return FALSE;
    }
    // The entry index the poller and the flush read: the new entries are whole before it
    // moves, and a flush (under this lock) sees the post whole or not at all.
    xriw_wq_publish_pidx(sq ? &s->pidx : &r->pidx, pidx);
    if (sq) {
        s->wq_pidx = wq_pidx;
        s->deferred_idx = (USHORT)(s->deferred_idx + sum);
        if (!ring || s->deferred_idx == 0) {
            if (ring) s->deferred_idx = 0;
            KeReleaseSpinLock(&qp->lock, irql);
            return TRUE;
        }
        if (InterlockedCompareExchange(&dev->db_state, 0, 0) == XRIW_DB_NORMAL) {
            _Ops(qp)->ring_sq_db(qp, s->deferred_idx, XRIW_OWN_DOORBELL);
            s->deferred_idx = 0;
            KeReleaseSpinLock(&qp->lock, irql);
            return TRUE;
        }
        // Until the increment is held, the recovery leaves it out as a deferred one.
    } else {
        if (sum == 0) {
            KeReleaseSpinLock(&qp->lock, irql);
            return TRUE;
        }
        // A receive whose doorbell is held is one the adapter cannot see, and a SEND the
        // peer posts after it then finds no receive and ends the connection: receive
        // doorbells go to the FIFO while it is above its threshold too (they are few, and
        // its capacity lies far above), with any increment held earlier. Only while a
        // lost-doorbell recovery runs are they held, for it to announce.
        if (InterlockedCompareExchange(&dev->db_state, 0, 0) != XRIW_DB_RECOVERY) {
            r->wq_pidx = wq_pidx;
            _Ops(qp)->ring_rq_db(qp, sum + qp->db_fc.rq_pending, XRIW_OWN_DOORBELL);
            qp->db_fc.rq_pending = 0;
            KeReleaseSpinLock(&qp->lock, irql);
            return TRUE;
        }
        // The RQ's new index stays unpublished until its increment is held.
    }
    KeReleaseSpinLock(&qp->lock, irql);

    KeAcquireSpinLock(&dev->lock, &irql);
    KeAcquireSpinLockAtDpcLevel(&qp->lock);
    const ULONG inc = sq ? s->deferred_idx : sum;
    if (!sq) r->wq_pidx = wq_pidx;
    if (sq ? dev->db_state != XRIW_DB_NORMAL : dev->db_state == XRIW_DB_RECOVERY) {
        if (IsListEmpty(&qp->db_fc.entry)) InsertTailList(&dev->db_held, &qp->db_fc.entry);
        if (sq)
            qp->db_fc.sq_pending += inc;
        else
            qp->db_fc.rq_pending += inc;
    } else if (sq) {
        _Ops(qp)->ring_sq_db(qp, inc, XRIW_OWN_DOORBELL);
    } else {
        _Ops(qp)->ring_rq_db(qp, inc + qp->db_fc.rq_pending, XRIW_OWN_DOORBELL);
        qp->db_fc.rq_pending = 0;
    }
    if (sq) s->deferred_idx = 0;
    KeReleaseSpinLockFromDpcLevel(&qp->lock);
    KeReleaseSpinLock(&dev->lock, irql);
    return TRUE;
}

}  // namespace

int post_rc_send(xriw_qp* qp, ib_send_wr* wr, ib_send_wr** bad_wr)
{
    ib_send_wr* const first = wr;
    xriw_sq* sq = &qp->wq.sq;
    if (_InError(qp)) {
        *bad_wr = wr;
        return -RDMA_EINVAL;
    }
    const ULONG ring = (ULONG)sq->size * XRIW_SQ_SLOT_SIZE;
    const ULONG ring_units = (ULONG)sq->size * 5;
    ULONG sum = 0;
    int ret = 0;
    ULONG last_flags = 0;
    // The producer index is published once the requests are built (_Publish).
    ULONG wq_pidx = sq->wq_pidx;
    USHORT pidx = sq->pidx;  // this poster is the index's only writer
    for (; wr != NULL; wr = wr->next) {
        // A full SQ takes nothing: a request would overwrite one the adapter has not read
        // and whose completion the poller still needs.
        if (!_Room(pidx, &sq->cidx, sq->size)) {
            *bad_wr = wr;
            ret = -RDMA_ENOMEM;
            break;
        }
        RingView v{sq->queue, ring, wq_pidx * kSqRingUnit};
        ULONG bytes = 0;
        UCHAR opcode;
        UCHAR flags = (wr->send_flags & IB_SEND_SIGNALED) != 0 ? G7NIC_SQWR_SIGNALED : 0;
        ULONG wc_opcode;
        ULONG read_len = 0;
        switch (wr->opcode) {
        case IB_WR_SEND:
        case IB_WR_SEND_WITH_INV:
            opcode = G7NIC_SQWR_OP_SEND;
            wc_opcode = wr->opcode == IB_WR_SEND ? G7NIC_CQE_OP_SEND : G7NIC_CQE_OP_SEND_INV;
            if ((wr->send_flags & IB_SEND_SOLICITED) != 0) flags |= G7NIC_SQWR_SOLICITED;
            if ((wr->send_flags & IB_SEND_FENCE) != 0) flags |= G7NIC_SQWR_READ_FENCE;
            ret = build_rdma_send(v, wr, &bytes);
            break;
        case IB_WR_RDMA_WRITE:
            opcode = G7NIC_SQWR_OP_WRITE;
            wc_opcode = G7NIC_CQE_OP_RDMA_WRITE;
            if ((wr->send_flags & IB_SEND_FENCE) != 0) flags |= G7NIC_SQWR_READ_FENCE;
            ret = build_rdma_write(v, wr, &bytes);
            break;
        case IB_WR_RDMA_READ:
        case IB_WR_RDMA_READ_WITH_INV:
            opcode = G7NIC_SQWR_OP_READ;
            wc_opcode = G7NIC_CQE_OP_READ_REQ;
            flags = wr->opcode == IB_WR_RDMA_READ_WITH_INV ? G7NIC_SQWR_READ_INVALIDATE : 0;
            ret = build_rdma_read(v, wr, &bytes);
            if (ret == 0 && wr->num_sge == 1) read_len = wr->sg_list[0].length;
            break;
        case IB_WR_LOCAL_INV:
            opcode = G7NIC_SQWR_OP_LOCAL_INV;
            wc_opcode = G7NIC_CQE_OP_LOCAL_INV;
            if ((wr->send_flags & IB_SEND_FENCE) != 0) flags |= G7NIC_SQWR_LOCAL_FENCE;
            ret = build_inv_stag(v, wr, &bytes);
            break;
        case IB_WR_FAST_REG_MR:
            opcode = G7NIC_SQWR_OP_FAST_REG;
            wc_opcode = G7NIC_CQE_OP_FAST_REG;
            ret = build_fastreg(qp, v, wr, &bytes);
            break;
        default:
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s post of type=%d TBD!", __func__, (int)wr->opcode);
            ret = -RDMA_EINVAL;
            break;
        }
        if (ret != 0) {
            *bad_wr = wr;
            break;
        }
        if (sq->sw_sq != NULL) {
            xriw_swsqe* swsqe = &sq->sw_sq[pidx];
            swsqe->wr_id = wr->wr_id;
            swsqe->opcode = wc_opcode;
            swsqe->read_len = read_len;
            swsqe->signaled = (wr->send_flags & IB_SEND_SIGNALED) != 0;
            swsqe->complete = 0;
            swsqe->flushed = 0;
            swsqe->sq_wptr = pidx;
        }
        const ULONG len16 = (bytes + 15) / 16;
        _PutHeader(_At(v, 0), opcode, flags, pidx, len16);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "qhp %p %s cookie 0x%llx pidx 0x%x opcode 0x%x read_len %u",
                 (PVOID)qp, __func__, (unsigned long long)wr->wr_id, (ULONG)pidx, (ULONG)opcode, read_len);
        if (++pidx == sq->size) pidx = 0;
        const ULONG units = (len16 * 16 + kSqRingUnit - 1) / kSqRingUnit;
        wq_pidx += units;
        if (wq_pidx >= ring_units) wq_pidx -= ring_units;
        sum += units;
        last_flags = wr->send_flags;
    }
    if (!_Publish(qp, TRUE, pidx, (USHORT)wq_pidx, sum, (last_flags & IB_SEND_DEFER_DOORBELL) == 0 || ret != 0)) {
        *bad_wr = first;
        return -RDMA_EINVAL;
    }
    return ret;
}

int post_rc_receive_g8(xriw_qp* qp, ib_recv_wr* wr, ib_recv_wr** bad_wr)
{
    ib_recv_wr* const first = wr;
    xriw_rq* rq = &qp->wq.rq;
    if (_InError(qp)) {
        *bad_wr = wr;
        return -RDMA_EINVAL;
    }
    const ULONG ring = (ULONG)rq->size * XRIW_RQ_SLOT_SIZE;
    const ULONG ring_units = (ULONG)rq->size * 2;
    ULONG sum = 0;
    int ret = 0;
    ULONG wq_pidx = rq->wq_pidx;
    USHORT pidx = rq->pidx;  // this poster is the index's only writer
    for (; wr != NULL; wr = wr->next) {
        if (!_Room(pidx, &rq->cidx, rq->size)) {
            *bad_wr = wr;
            ret = -RDMA_ENOMEM;
            break;
        }
        if (wr->num_sge < 0 || (ULONG)wr->num_sge > G7NIC_RQ_MAX_SGE) {
            *bad_wr = wr;
            ret = -RDMA_EINVAL;
            break;
        }
        RingView v{rq->queue, ring, wq_pidx * kSqRingUnit};
        ULONG plen = 0;
        ret = build_isgl(v, G7NIC_RECV_ISGL, wr->sg_list, wr->num_sge, FALSE, &plen);
        if (ret != 0) {
            *bad_wr = wr;
            break;
        }
        if (rq->sw_rq != NULL) rq->sw_rq[pidx] = wr->wr_id;
        const ULONG len16 = (ULONG)wr->num_sge + 1;
        _PutHeader(_At(v, 0), G7NIC_RQWR_OP_RECV, 0, pidx, len16);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "qhp %p %s cookie 0x%llx pidx %u", (PVOID)qp, __func__,
                 (unsigned long long)wr->wr_id, (ULONG)pidx);
        if (++pidx == rq->size) pidx = 0;
        const ULONG units = (len16 * 16 + kSqRingUnit - 1) / kSqRingUnit;
        wq_pidx += units;
        if (wq_pidx >= ring_units) wq_pidx -= ring_units;
        sum += units;
    }
    if (!_Publish(qp, FALSE, pidx, (USHORT)wq_pidx, sum, TRUE)) {
        *bad_wr = first;
        return -RDMA_EINVAL;
    }
    return ret;
}

int xriw_post_send(ib_qp* ibqp, ib_send_wr* wr, ib_send_wr** bad_wr)
{
    if (ibqp->qp_type != IB_QPT_RC) return 0;
    return post_rc_send(to_xriw_qp(ibqp), wr, bad_wr);
}

int xriw_rq_post(ib_qp* ibqp, ib_recv_wr* wr, ib_recv_wr** bad_wr)
{
    if (ibqp->qp_type != IB_QPT_RC) return 0;
    return post_rc_receive_g8(to_xriw_qp(ibqp), wr, bad_wr);
}

namespace {

int _RingKernel(xriw_qp* qp, USHORT inc, BOOLEAN sq)
{
    xriw_dev* dev = _Dev(qp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    KeAcquireSpinLockAtDpcLevel(&qp->lock);
    if (dev->db_state != XRIW_DB_NORMAL) {
        if (IsListEmpty(&qp->db_fc.entry)) InsertTailList(&dev->db_held, &qp->db_fc.entry);
        if (sq)
            qp->db_fc.sq_pending += inc;
        else
            qp->db_fc.rq_pending += inc;
    } else if (inc != 0) {
        if (sq)
            _Ops(qp)->ring_sq_db(qp, inc, XRIW_OWN_DOORBELL);
        else
            _Ops(qp)->ring_rq_db(qp, inc, XRIW_OWN_DOORBELL);
    }
    KeReleaseSpinLockFromDpcLevel(&qp->lock);
    KeReleaseSpinLock(&dev->lock, irql);
    return 0;
}

}  // namespace

int ring_kernel_sq_db(xriw_qp* qp, USHORT inc) { return _RingKernel(qp, inc, TRUE); }

int ring_kernel_rq_db(xriw_qp* qp, USHORT inc) { return _RingKernel(qp, inc, FALSE); }
