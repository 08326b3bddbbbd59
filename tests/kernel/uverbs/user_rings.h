// The test user library's data path: work requests written straight into a user QP's
// mapped rings, doorbells rung on the mapped doorbell pages through the register
// accessor, completions taken from the mapped CQ ring by their generation bit. No
// command reaches the driver per operation. The encoder below is the library's own,
// written from the adapter's work-request and CQE tables; it shares nothing with the
// provider's builders, so a fault on either side shows as a mismatch.
//
// Rings (from the create replies; every multi-byte adapter field big-endian):
//   SQ: `size` entries of 320 bytes; requests start on 64-byte units, the unit index
//       wraps at size x 5; the status entry lies at size x 320.
//   RQ: `size` entries of up to 128 bytes (a request takes the units its length needs,
//       one or two); the unit index wraps at size x 2;
//       the status entry lies at size x 128 (byte 12 the QP's error flag, byte 13 the
//       doorbells-stopped flag).
//   Each status entry's bytes 0-1 hold the library's producer index in 64-byte units,
//   host order, written before every doorbell: the driver's doorbell recovery reads it.
//   CQ: `size` slots of 64 bytes (the slot after them is the CQ's status entry); a CQE
//       is valid when bit 63 of its big-endian word at 56 equals the generation the
//       library expects (1 on a new CQ, flipped at every wrap of the consumer index);
//       bits 0-61 change at every write, so a stamp in the slot before the consumer
//       index that differs from the one last taken means the adapter lapped the ring.
//
// User doorbell layout inside a doorbell page (BAR2), as the adapter model fixes it
// (the create replies name the page by its mapping key and give the queue-id mask):
//   - the page holds (mask + 1) segments of 4096 / (mask + 1) bytes (128 bytes with the
//     adapter's density of 32 queues a page); a queue's segment is (qid & mask);
//   - segment + 0x08, work-queue doorbell: a 32-bit write of the increment in 64-byte
//     units (bits 0-14; no queue id: the segment names the queue);
//   - segment + 0x14, CQ update word: a 32-bit write of consumed entries (bits 0-11),
//     bit 12 solicited-only, bits 13-15 the timer (7: no arm, 6: arm for one
//     notification);
//   - every other offset is no doorbell (the adapter model reports it as a fault).
//   Writes go through WRITE_REGISTER_ULONG: the page is a view of device registers.
//   While the RQ status entry's doorbells-stopped flag is set the library does not
//   write the doorbell; it asks the kernel to ring (modify_qp with the SQ or RQ PSN mask
//   bit carrying the increment), as the adapter's doorbell FIFO is full.
#pragma once

#include <cstring>
#include <vector>

#include "wdm.h"

namespace uvlib {

// --- The adapter's formats, as the library writes and reads them ---------------------
namespace hw {
constexpr ULONG kUnit = 64;
constexpr ULONG kSqEntry = 320;
constexpr ULONG kRqEntry = 128;
constexpr ULONG kSqUnitsPerEntry = 5;
constexpr ULONG kRqUnitsPerEntry = 2;
constexpr ULONG kStatusHostPidx = 0;
constexpr ULONG kStatusError = 12;
constexpr ULONG kStatusDbStopped = 13;
constexpr ULONG kCqeStatusFlushed = 12;  // a request the QP's error ended unexecuted

// Work-request header: opcode, flags, index (host order), length in 16-byte units at 7.
constexpr UCHAR kOpWrite = 0x14;
constexpr UCHAR kOpSend = 0x15;
constexpr UCHAR kOpRead = 0x16;
constexpr UCHAR kOpRecv = 0x17;
constexpr UCHAR kFlagSignaled = 0x01;
constexpr UCHAR kFlagSolicited = 0x04;
constexpr ULONG kSendOpSend = 3;
constexpr ULONG kSendOpSendSe = 5;
constexpr UCHAR kDescImmediate = 0x81;
constexpr UCHAR kDescIsgl = 0x83;
constexpr ULONG kDescAt = 32;          // send and write
constexpr ULONG kRecvIsglAt = 8;
constexpr ULONG kMaxInline = 280;
constexpr ULONG kMaxSendSge = 17;
constexpr ULONG kMaxRecvSge = 4;
constexpr ULONG kZeroLengthReadKey = 2;

// CQE: header word at 8 (QP id 31-12, software 11, status 9-5, send type 4, opcode 3-0),
// length at 12, stag at 16, MSN / request bytes 0-3 at 20, stamp word at 56.
constexpr ULONG kCqeSize = 64;
constexpr ULONG kCqeHeader = 8;
constexpr ULONG kCqeLength = 12;
constexpr ULONG kCqeStag = 16;
constexpr ULONG kCqeMsn = 20;
constexpr ULONG kCqeSqIndex = 22;  // host order: the request's own index
constexpr ULONG kCqeStamp = 56;
constexpr ULONG64 kCqeGen = 1ull << 63;
constexpr UCHAR kCqeOpWrite = 0;
constexpr UCHAR kCqeOpReadReq = 1;
constexpr UCHAR kCqeOpReadResp = 2;
constexpr UCHAR kCqeOpTerminate = 7;
constexpr ULONG kRtrReadStag = 1;  // a read response of the connection's own RTR

// Doorbell page.
constexpr ULONG kDbPage = 4096;
constexpr ULONG kDbWq = 0x08;
constexpr ULONG kDbCq = 0x14;
constexpr ULONG kDbWqIncrementMask = 0x7fff;
constexpr ULONG kCqUpdateConsumedMask = 0xfff;
constexpr ULONG kCqUpdateTimerShift = 13;
constexpr ULONG kCqUpdateNoArm = 7;
constexpr ULONG kCqUpdateArm = 6;
constexpr ULONG kCqUpdateSolicited = 1u << 12;

inline void Put16(UCHAR* p, ULONG v)
{
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}
inline void Put32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (24 - 8 * i));
}
inline void Put64(UCHAR* p, ULONG64 v)
{
    Put32(p, (ULONG)(v >> 32));
    Put32(p + 4, (ULONG)v);
}
inline ULONG Get32(const UCHAR* p) { return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | p[3]; }
inline ULONG64 Get64(const UCHAR* p) { return (ULONG64)Get32(p) << 32 | Get32(p + 4); }
}  // namespace hw

// A scatter-gather entry of registered process memory.
struct UserSge {
    ULONG64 addr = 0;
    ULONG length = 0;
    ULONG lkey = 0;
};

// What a send-queue request asks.
enum class UserOp { Send, SendSolicited, Write, Read };

struct UserSendWr {
    ULONG64 wr_id = 0;
    UserOp op = UserOp::Send;
    const UserSge* sges = nullptr;
    ULONG nsge = 0;
    bool signaled = true;
    bool inline_data = false;  // SEND and WRITE: the bytes go into the ring
    ULONG64 remote_addr = 0;   // WRITE and READ
    ULONG rkey = 0;
};

// A completion as the library reports it.
enum class UserWcKind { Send, Write, Read, Recv };
struct UserWc {
    ULONG64 wr_id = 0;
    UserWcKind kind = UserWcKind::Send;
    ULONG status = 0;       // the CQE's status (0 success)
    ULONG byte_len = 0;     // receives and reads
    ULONG qp = 0;
};

// Results of the data-path calls (errno values as the provider uses them).
constexpr int kUserOk = 0;
constexpr int kUserInvalid = -22;
constexpr int kUserFull = -12;
constexpr int kUserTooLong = -90;
constexpr int kUserNotReady = -61;   // nothing to poll
constexpr int kUserOverflow = -75;

// The doorbell segment of queue `qid` in a mapped doorbell page.
inline PUCHAR DoorbellSegment(PUCHAR page, ULONG qid, ULONG qid_mask)
{
    const ULONG stride = hw::kDbPage / (qid_mask + 1);
    return page + (qid & qid_mask) * stride;
}

// A user CQ mapped into the process.
struct MappedCq {
    PUCHAR ring = nullptr;      // `size` CQE slots, then the status entry
    PUCHAR doorbell = nullptr;  // the CQ's segment in its doorbell page
    ULONG cqid = 0;
    ULONG size = 0;
    ULONG cidx = 0;
    UCHAR gen = 1;
    ULONG unreported = 0;      // consumed entries not yet returned to the adapter
    ULONG64 last_stamp = 0;    // of the last CQE taken
    bool taken_any = false;
    bool error = false;
    ULONG64 polled = 0;         // CQEs taken, for the caller's counts
};

// One send-queue entry the library keeps until its completion.
struct SqEntry {
    ULONG64 wr_id = 0;
    UserWcKind kind = UserWcKind::Send;
    ULONG read_len = 0;
    bool signaled = false;
    bool pending = false;
};

// A user RC QP mapped into the process.
struct MappedQp {
    ULONG qpn = 0;       // the SQ id, as CQEs name the QP
    ULONG rqid = 0;
    ULONG qid_mask = 0;
    PUCHAR sq = nullptr;
    ULONG sq_size = 0;
    ULONG sq_pidx = 0, sq_cidx = 0, sq_wq_pidx = 0;
    PUCHAR sq_db = nullptr;
    PUCHAR rq = nullptr;
    ULONG rq_size = 0;
    ULONG rq_pidx = 0, rq_cidx = 0, rq_wq_pidx = 0;
    ULONG msn = 1;       // the MSN the next receive completion carries
    PUCHAR rq_db = nullptr;
    std::vector<SqEntry> swsq;       // sized at setup: posting allocates nothing
    std::vector<ULONG64> rq_wr_ids;
    // The kernel rings for the library while the adapter's doorbell FIFO is full: the
    // library's modify_qp (set by whoever owns the command path), else the doorbell is
    // held until the flag clears.
    int (*ring_by_kernel)(void* context, bool send, ULONG increment) = nullptr;
    void* ring_context = nullptr;
    ULONG held_sq = 0, held_rq = 0;
    ULONG64 doorbells = 0, kernel_rings = 0;

    PUCHAR SqStatus() const { return sq + sq_size * hw::kSqEntry; }
    PUCHAR RqStatus() const { return rq + rq_size * hw::kRqEntry; }
    bool InError() const { return __atomic_load_n(RqStatus() + hw::kStatusError, __ATOMIC_ACQUIRE) != 0; }
    bool DoorbellsStopped() const { return __atomic_load_n(RqStatus() + hw::kStatusDbStopped, __ATOMIC_ACQUIRE) != 0; }
};

// Sets up the library's copies of a QP's queues (allocation happens here, once).
inline void InitMappedQp(MappedQp& qp)
{
    qp.swsq.assign(qp.sq_size, SqEntry{});
    qp.rq_wr_ids.assign(qp.rq_size, 0);
}

namespace detail {

// Copies `n` bytes into a ring at byte `at`, wrapping at `ring_bytes`.
inline ULONG RingCopy(PUCHAR ring, ULONG ring_bytes, ULONG at, const void* src, ULONG n)
{
    const auto* s = (const UCHAR*)src;
    while (n > 0) {
        const ULONG chunk = ring_bytes - at < n ? ring_bytes - at : n;
        std::memcpy(ring + at, s, chunk);
        s += chunk;
        n -= chunk;
        at = (at + chunk) % ring_bytes;
    }
    return at;
}
inline ULONG RingZero(PUCHAR ring, ULONG ring_bytes, ULONG at, ULONG n)
{
    static const UCHAR zeros[64] = {};
    while (n > 0) {
        const ULONG chunk = n < sizeof(zeros) ? n : (ULONG)sizeof(zeros);
        at = RingCopy(ring, ring_bytes, at, zeros, chunk);
        n -= chunk;
    }
    return at;
}

// Announces `units` new units of a work queue: the producer index into the status entry
// first (the driver's doorbell recovery reads it), then the doorbell, or the kernel's
// ring while the adapter's doorbells are stopped.
inline void Ring(MappedQp& qp, bool send, ULONG units)
{
    PUCHAR status = send ? qp.SqStatus() : qp.RqStatus();
    const USHORT pidx = (USHORT)(send ? qp.sq_wq_pidx : qp.rq_wq_pidx);
    std::memcpy(status + hw::kStatusHostPidx, &pidx, sizeof(pidx));
    ULONG& held = send ? qp.held_sq : qp.held_rq;
    held += units;
    if (held == 0) return;
    MemoryBarrier();  // the requests are in memory before the adapter hears of them
    if (qp.DoorbellsStopped()) {
        if (qp.ring_by_kernel == nullptr || qp.ring_by_kernel(qp.ring_context, send, held) != 0) return;
        qp.kernel_rings++;
    } else {
        PUCHAR db = (send ? qp.sq_db : qp.rq_db) + hw::kDbWq;
        WRITE_REGISTER_ULONG((volatile ULONG*)db, held & hw::kDbWqIncrementMask);
        qp.doorbells++;
    }
    held = 0;
}

}  // namespace detail

// Rings what a doorbells-stopped period held back (the caller checks after the flag
// clears).
inline void FlushHeldDoorbells(MappedQp& qp)
{
    if (qp.held_sq != 0) detail::Ring(qp, true, 0);
    if (qp.held_rq != 0) detail::Ring(qp, false, 0);
}

// Posts one send-queue request: 0, or -22 (bad request, QP in error), -12 (SQ full),
// -90 (inline data too long).
inline int PostSend(MappedQp& qp, const UserSendWr& wr)
{
    if (qp.InError()) return kUserInvalid;
    if ((qp.sq_pidx + 1) % qp.sq_size == qp.sq_cidx) return kUserFull;
    if (wr.nsge > hw::kMaxSendSge) return kUserInvalid;
    const ULONG ring_bytes = qp.sq_size * hw::kSqUnitsPerEntry * hw::kUnit;
    const ULONG start = qp.sq_wq_pidx * hw::kUnit;
    PUCHAR head = qp.sq + start;  // a request's first unit never straddles the ring end
    UCHAR fixed[hw::kDescAt + 16] = {};
    ULONG len = 0;            // bytes of the request
    ULONG at = 0;             // ring byte after the fixed part
    ULONG64 total = 0;
    for (ULONG i = 0; i < wr.nsge; i++) total += wr.sges[i].length;
    UCHAR opcode = 0;
    UCHAR flags = wr.signaled ? hw::kFlagSignaled : 0;
    UserWcKind kind = UserWcKind::Send;
    ULONG read_len = 0;
    if (wr.op == UserOp::Read) {
        if (wr.nsge > 1) return kUserInvalid;
        opcode = hw::kOpRead;
        flags = 0;  // a READ's completion always comes; its flag byte carries invalidation only
        kind = UserWcKind::Read;
        const UserSge* s = wr.nsge == 1 ? &wr.sges[0] : nullptr;
        hw::Put32(fixed + 16, s != nullptr ? s->lkey : hw::kZeroLengthReadKey);
        hw::Put32(fixed + 20, s != nullptr ? (ULONG)(s->addr >> 32) : 0);
        hw::Put32(fixed + 24, s != nullptr ? (ULONG)s->addr : 0);
        hw::Put32(fixed + 28, s != nullptr ? s->length : 0);
        hw::Put32(fixed + 32, s != nullptr ? wr.rkey : hw::kZeroLengthReadKey);
        hw::Put32(fixed + 36, s != nullptr ? (ULONG)(wr.remote_addr >> 32) : 0);
        hw::Put32(fixed + 40, s != nullptr ? (ULONG)wr.remote_addr : 0);
        read_len = s != nullptr ? s->length : 0;
        len = 48;
        at = detail::RingCopy(qp.sq, ring_bytes, start + 8, fixed + 8, 40);
    } else {
        if (total > 0xffffffffull) return kUserTooLong;
        const bool send = wr.op == UserOp::Send || wr.op == UserOp::SendSolicited;
        opcode = send ? hw::kOpSend : hw::kOpWrite;
        kind = send ? UserWcKind::Send : UserWcKind::Write;
        if (send) {
            const bool se = wr.op == UserOp::SendSolicited;
            hw::Put32(fixed + 8, se ? hw::kSendOpSendSe : hw::kSendOpSend);
            if (se) flags |= hw::kFlagSolicited;
        } else {
            hw::Put32(fixed + 20, wr.rkey);
            hw::Put64(fixed + 24, wr.remote_addr);
        }
        hw::Put32(fixed + 16, (ULONG)total);
        PUCHAR desc = fixed + hw::kDescAt;
        if (wr.inline_data || wr.nsge == 0) {
            if (total > hw::kMaxInline) return kUserTooLong;
            desc[0] = hw::kDescImmediate;
            hw::Put32(desc + 4, (ULONG)total);
            at = detail::RingCopy(qp.sq, ring_bytes, start + 8, fixed + 8, hw::kDescAt + 8 - 8);
            for (ULONG i = 0; i < wr.nsge; i++)
                at = detail::RingCopy(qp.sq, ring_bytes, at, (const void*)(ULONG_PTR)wr.sges[i].addr, wr.sges[i].length);
            const ULONG padded = ((ULONG)total + 15) & ~15u;
            at = detail::RingZero(qp.sq, ring_bytes, at, padded - (ULONG)total);
            len = hw::kDescAt + 8 + padded;
        } else {
            desc[0] = hw::kDescIsgl;
            hw::Put16(desc + 2, wr.nsge);
            at = detail::RingCopy(qp.sq, ring_bytes, start + 8, fixed + 8, hw::kDescAt + 8 - 8);
            for (ULONG i = 0; i < wr.nsge; i++) {
                UCHAR e[16];
                hw::Put32(e, wr.sges[i].lkey);
                hw::Put32(e + 4, wr.sges[i].length);
                hw::Put64(e + 8, wr.sges[i].addr);
                at = detail::RingCopy(qp.sq, ring_bytes, at, e, sizeof(e));
            }
            at = detail::RingZero(qp.sq, ring_bytes, at, 8);
            len = hw::kDescAt + 8 + 16 * wr.nsge + 8;
        }
    }
    (void)at;
    const ULONG len16 = (len + 15) / 16;
    SqEntry& e = qp.swsq[qp.sq_pidx];
    e = SqEntry{wr.wr_id, kind, read_len, wr.signaled || wr.op == UserOp::Read, true};
    // The header last: the request is whole before its first word names it.
    UCHAR header[8] = {opcode, flags, 0, 0, 0, 0, 0, (UCHAR)len16};
    const USHORT index = (USHORT)qp.sq_pidx;
    std::memcpy(header + 2, &index, 2);
    std::memcpy(head, header, sizeof(header));
    const ULONG units = (len16 * 16 + hw::kUnit - 1) / hw::kUnit;
    qp.sq_pidx = (qp.sq_pidx + 1) % qp.sq_size;
    qp.sq_wq_pidx = (qp.sq_wq_pidx + units) % (qp.sq_size * hw::kSqUnitsPerEntry);
    detail::Ring(qp, true, units);
    return kUserOk;
}

// Posts one receive of up to four entries: 0, -22 or -12 (RQ full).
inline int PostRecv(MappedQp& qp, ULONG64 wr_id, const UserSge* sges, ULONG nsge)
{
    if (qp.InError() || nsge > hw::kMaxRecvSge) return kUserInvalid;
    if ((qp.rq_pidx + 1) % qp.rq_size == qp.rq_cidx) return kUserFull;
    const ULONG ring_bytes = qp.rq_size * hw::kRqUnitsPerEntry * hw::kUnit;
    const ULONG start = qp.rq_wq_pidx * hw::kUnit;
    UCHAR wr[hw::kRqEntry] = {};
    wr[0] = hw::kOpRecv;
    const USHORT index = (USHORT)qp.rq_pidx;
    std::memcpy(wr + 2, &index, 2);
    wr[7] = (UCHAR)(nsge + 1);
    PUCHAR isgl = wr + hw::kRecvIsglAt;
    isgl[0] = hw::kDescIsgl;
    hw::Put16(isgl + 2, nsge);
    for (ULONG i = 0; i < nsge; i++) {
        PUCHAR e = isgl + 8 + 16 * i;
        hw::Put32(e, sges[i].lkey);
        hw::Put32(e + 4, sges[i].length);
        hw::Put64(e + 8, sges[i].addr);
    }
    // A request takes the units its length needs (one for up to one entry, two above).
    const ULONG units = ((nsge + 1) * 16 + hw::kUnit - 1) / hw::kUnit;
    // The body, then the first 8 bytes: the adapter never sees half a request.
    detail::RingCopy(qp.rq, ring_bytes, start + 8, wr + 8, units * hw::kUnit - 8);
    std::memcpy(qp.rq + start, wr, 8);
    qp.rq_wr_ids[qp.rq_pidx] = wr_id;
    qp.rq_pidx = (qp.rq_pidx + 1) % qp.rq_size;
    qp.rq_wq_pidx = (qp.rq_wq_pidx + units) % (qp.rq_size * hw::kRqUnitsPerEntry);
    detail::Ring(qp, false, units);
    return kUserOk;
}

// Returns consumed CQEs to the adapter (and arms the CQ when asked).
inline void UpdateCq(MappedCq& cq, bool arm, bool solicited_only = false)
{
    const ULONG timer = arm ? hw::kCqUpdateArm : hw::kCqUpdateNoArm;
    while (cq.unreported > 0 || arm) {
        const ULONG n = cq.unreported > hw::kCqUpdateConsumedMask ? hw::kCqUpdateConsumedMask : cq.unreported;
        cq.unreported -= n;
        const bool last = cq.unreported == 0;
        ULONG word = n | (last ? timer : hw::kCqUpdateNoArm) << hw::kCqUpdateTimerShift;
        if (last && arm && solicited_only) word |= hw::kCqUpdateSolicited;
        WRITE_REGISTER_ULONG((volatile ULONG*)(cq.doorbell + hw::kDbCq), word);
        if (last) break;
    }
}

namespace detail {

// The next valid CQE, or null (nothing new, or a lap: the CQ is then in error).
inline const UCHAR* NextCqe(MappedCq& cq)
{
    if (cq.error) return nullptr;
    const ULONG prev = cq.cidx == 0 ? cq.size - 1 : cq.cidx - 1;
    if (cq.taken_any) {
        ULONG64 word;
        std::memcpy(&word, cq.ring + prev * hw::kCqeSize + hw::kCqeStamp, 8);
        if (hw::Get64((const UCHAR*)&word) != cq.last_stamp) {
            cq.error = true;
            return nullptr;
        }
    }
    const UCHAR* cqe = cq.ring + cq.cidx * hw::kCqeSize;
    const ULONG64 raw = __atomic_load_n((const ULONG64*)(cqe + hw::kCqeStamp), __ATOMIC_ACQUIRE);
    const ULONG64 word = hw::Get64((const UCHAR*)&raw);
    if (((word & hw::kCqeGen) != 0) != (cq.gen != 0)) return nullptr;
    cq.last_stamp = word;
    return cqe;
}

inline void Consume(MappedCq& cq)
{
    cq.taken_any = true;
    cq.polled++;
    if (++cq.cidx == cq.size) {
        cq.cidx = 0;
        cq.gen ^= 1;
    }
    // The adapter hears of consumed entries a sixteenth of the ring at a time.
    if (++cq.unreported >= (cq.size / 16 > 0 ? cq.size / 16 : 1)) UpdateCq(cq, false);
}

// The send-queue entry a send CQE or a read response completes: the request the CQE
// names, or the oldest READ still pending.
inline SqEntry* SqEntryOf(MappedQp& qp, const UCHAR* cqe, bool read_response, ULONG* index)
{
    if (!read_response) {
        USHORT at;
        std::memcpy(&at, cqe + hw::kCqeSqIndex, 2);
        if (at >= qp.sq_size || !qp.swsq[at].pending) return nullptr;
        *index = at;
        return &qp.swsq[at];
    }
    for (ULONG i = qp.sq_cidx; i != qp.sq_pidx; i = (i + 1) % qp.sq_size)
        if (qp.swsq[i].pending && qp.swsq[i].kind == UserWcKind::Read) {
            *index = i;
            return &qp.swsq[i];
        }
    return nullptr;
}

// Moves the SQ consumer index past entries that are done; an unsignaled entry is done
// once a later one has completed (the adapter works the queue in order).
inline void AdvanceSq(MappedQp& qp, ULONG completed)
{
    qp.swsq[completed].pending = false;
    ULONG end = (completed + 1) % qp.sq_size;
    for (ULONG i = qp.sq_cidx; i != end; i = (i + 1) % qp.sq_size)
        if (qp.swsq[i].pending && qp.swsq[i].signaled) end = i;  // still waits for its own CQE
    for (ULONG i = qp.sq_cidx; i != end; i = (i + 1) % qp.sq_size) qp.swsq[i].pending = false;
    while (qp.sq_cidx != qp.sq_pidx && !qp.swsq[qp.sq_cidx].pending) qp.sq_cidx = (qp.sq_cidx + 1) % qp.sq_size;
}

// A QP the driver put in error gets no more CQEs for what is still outstanding: the
// library ends it, as a user library must, its sends in order and then its receives,
// each flushed. The number written to `wc` (up to `n`).
inline ULONG FlushInError(MappedQp& qp, UserWc* wc, ULONG n)
{
    if (!qp.InError()) return 0;
    ULONG done = 0;
    while (done < n && qp.sq_cidx != qp.sq_pidx) {
        SqEntry& e = qp.swsq[qp.sq_cidx];
        if (e.pending) wc[done++] = UserWc{e.wr_id, e.kind, hw::kCqeStatusFlushed, 0, qp.qpn};
        e.pending = false;
        qp.sq_cidx = (qp.sq_cidx + 1) % qp.sq_size;
    }
    while (done < n && qp.rq_cidx != qp.rq_pidx) {
        wc[done++] = UserWc{qp.rq_wr_ids[qp.rq_cidx], UserWcKind::Recv, hw::kCqeStatusFlushed, 0, qp.qpn};
        qp.rq_cidx = (qp.rq_cidx + 1) % qp.rq_size;
    }
    return done;
}

}  // namespace detail

// Polls up to `n` completions of the QPs in `qps` (by QP number) from a mapped CQ: the
// number written, or -75 once the adapter has lapped the ring. CQEs of other QPs, of the
// connection's own RTR read and TERMINATE are consumed without a completion. Once the
// ring is empty, the requests a QP in error still holds end flushed.
inline int PollCq(MappedCq& cq, MappedQp* const* qps, ULONG nqps, UserWc* wc, ULONG n)
{
    ULONG done = 0;
    bool drained = false;
    while (done < n) {
        const UCHAR* cqe = detail::NextCqe(cq);
        if (cqe == nullptr) {
            drained = true;
            break;
        }
        const ULONG header = hw::Get32(cqe + hw::kCqeHeader);
        const ULONG qpn = header >> 12;
        const ULONG status = header >> 5 & 0x1f;
        const bool send_type = (header >> 4 & 1) != 0;
        const UCHAR opcode = (UCHAR)(header & 0xf);
        MappedQp* qp = nullptr;
        for (ULONG i = 0; i < nqps; i++)
            if (qps[i]->qpn == qpn) qp = qps[i];
        UserWc& out = wc[done];
        bool report = false;
        if (qp != nullptr && opcode != hw::kCqeOpTerminate) {
            if (send_type || opcode == hw::kCqeOpReadResp) {
                const bool read_response = !send_type && opcode == hw::kCqeOpReadResp;
                ULONG index = 0;
                SqEntry* e = (read_response && hw::Get32(cqe + hw::kCqeStag) == hw::kRtrReadStag)
                                 ? nullptr
                                 : detail::SqEntryOf(*qp, cqe, read_response, &index);
                if (e != nullptr) {
                    out = UserWc{e->wr_id, e->kind, status, e->kind == UserWcKind::Read ? e->read_len : 0, qpn};
                    report = e->signaled || status != 0;
                    detail::AdvanceSq(*qp, index);
                }
            } else if (qp->rq_cidx != qp->rq_pidx) {
                ULONG st = status;
                if (hw::Get32(cqe + hw::kCqeMsn) != qp->msn) st = 24;  // a receive out of sequence
                out = UserWc{qp->rq_wr_ids[qp->rq_cidx], UserWcKind::Recv, st,
                             st == 0 ? hw::Get32(cqe + hw::kCqeLength) : 0, qpn};
                qp->rq_cidx = (qp->rq_cidx + 1) % qp->rq_size;
                qp->msn++;
                report = true;
            }
        }
        detail::Consume(cq);
        if (report) done++;
    }
    // What the adapter completed comes first; what a QP in error still holds after it.
    if (drained && !cq.error)
        for (ULONG i = 0; i < nqps && done < n; i++) done += detail::FlushInError(*qps[i], wc + done, n - done);
    if (done == 0 && cq.error) return kUserOverflow;
    return (int)done;
}

}  // namespace uvlib
