// The kind-4 debug-detail dump: the iWARP device's endpoints, the history of freed
// endpoints, its memory regions, QPs and CQs; and the history itself, a bounded list of
// text snapshots taken as endpoints are freed.
#include "ctl/debug_dump.h"

#include "ctl/debug_dump_writers.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "iwarp/mem.h"
#include "iwarp/qp.h"
#include "nic/adapter.h"
#include "rdma/idr.h"
#include "uverbs/umem.h"

namespace {

// One freed endpoint's text (tag "ibdg"); the list's link comes first.
struct EpHistoryEntry {
    SINGLE_LIST_ENTRY next;
    // Points at this entry's own area. It is set once when the entry is allocated and stays valid
    // when the entry is reused, because entries are relinked in place and never copied.
    PCHAR text;
    // Bounds one snapshot. An endpoint whose text is longer is cut short, and whatever fitted
    // stays in the history.
    CHAR area[EP_HISTORY_TEXT_SIZE];
};

constexpr ULONG kEpHistoryTag = 'gdbi';

// Software send-queue and receive-queue entries and the queue memory's element sizes.
constexpr ULONG kSqWqeSize = 320;
constexpr ULONG kRqWqeSize = 128;
constexpr ULONG kCqeSize = 64;

// Passes a failed status up from the calling writer. Unlike DUMP_APPEND it adds no truncation
// mark, since the writers it wraps have dealt with that themselves. It returns from the enclosing
// function, so it must not be used where a lock is held or the level still has to be put back.
#define DUMP_RUN(expr)                                    \
    do {                                                  \
        NTSTATUS run_status_ = (expr);                    \
        if (!NT_SUCCESS(run_status_)) return run_status_; \
    } while (0)

// Reverses the eight bytes by moving the lowest byte of v into the bottom of r while r shifts up:
// 0x0102030405060708 becomes 0x0807060504030201.
ULONG64 _Swap64(ULONG64 v)
{
    ULONG64 r = 0;
    for (int i = 0; i < 8; i++, v >>= 8) r = (r << 8) | (v & 0xFF);
    return r;
}

NTSTATUS dump_cm_id_priv(const iw_cm_id* id, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s cm_id_priv:%p\n", DUMP_LEVEL(d), id);
    // The level goes up only after the first DUMP_APPEND, whose early return would skip the
    // matching decrement. From here on the status is carried in a variable instead, so each path
    // reaches the decrement and the caller gets its level back.
    d->level++;
    // The connection manager keeps no event log of its own: log and log_index are 0.
    NTSTATUS status = dump_text_append(d, "%*s state:%#x flags:%#x log:%#x\n", DUMP_LEVEL(d), (ULONG)id->state,
                                       (ULONG)ReadNoFence(&id->flags), 0u);
    if (NT_SUCCESS(status))
        status = dump_text_append(d, "%*s log_index:%#x refcount:%#x\n", DUMP_LEVEL(d), 0u,
                                  (ULONG)ReadNoFence(&id->refcount));
    // A failed append is marked here because dump_text_append alone leaves no mark. A failed hex
    // dump is only passed up.
    if (NT_SUCCESS(status))
        status = hex_dump(id, sizeof(*id), d);
    else
        dump_text_truncated(d, status);
    d->level--;
    return status;
}

// Follows the same pattern as dump_cm_id_priv: one DUMP_APPEND before the level changes, then a
// chain of appends that stops at the first failure and still restores the level.
NTSTATUS dump_l2t_entry(const l2t_entry* e, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s l2t:%p\n", DUMP_LEVEL(d), e);
    d->level++;
    CHAR addr[DUMP_SOCKADDR_TEXT_SIZE];
    sockaddr_to_string((const SOCKADDR*)&e->destination, addr);
    NTSTATUS status = dump_text_append(d, "%*s dest addr:%s %02x:%02x:%02x:%02x:%02x:%02x\n", DUMP_LEVEL(d), addr,
                                       e->mac[0], e->mac[1], e->mac[2], e->mac[3], e->mac[4], e->mac[5]);
    if (NT_SUCCESS(status))
        status = dump_text_append(d, "%*s l2t idx:%#x ref count:%#x lport:%#x\n", DUMP_LEVEL(d), (ULONG)e->hw_index,
                                  e->refcount, e->channel);
    if (NT_SUCCESS(status))
        status = dump_text_append(d, "%*s mtu:%#x dcbprio:%#x vlan:%#x\n", DUMP_LEVEL(d),
                                  (ULONG)ReadNoFence((LONG const volatile*)&e->mtu),
                                  (ULONG)e->priority, (ULONG)e->vlan);
    if (NT_SUCCESS(status))
        status = hex_dump(e, sizeof(*e), d);
    else
        dump_text_truncated(d, status);
    d->level--;
    return status;
}

NTSTATUS dump_ep_common(const ep_common* com, dump_cursor* d)
{
    DUMP_APPEND(d, "%*s ep_common:%p\n", DUMP_LEVEL(d), com);
    d->level++;
    CHAR local[DUMP_SOCKADDR_TEXT_SIZE];
    CHAR remote[DUMP_SOCKADDR_TEXT_SIZE];
    sockaddr_to_string(&com->localaddr.sa, local);
    sockaddr_to_string(&com->remoteaddr.sa, remote);
    // Read once, so that the flags printed and the listener test further down agree even if
    // another thread changes them in between.
    const ULONG flags = (ULONG)ReadNoFence(&com->flags);
    NTSTATUS status = dump_text_append(d, "%*s localaddr:%s remoteaddr:%s\n", DUMP_LEVEL(d), local, remote);
    if (NT_SUCCESS(status))
        status = dump_text_append(d, "%*s state:%#x flag:%#x history:%#x\n", DUMP_LEVEL(d),
                                  (ULONG)state_read(com), flags, (ULONG)ReadNoFence(&com->history));
    // Three outcomes: a failed append gets its mark, a non-listener with a cm_id goes on to that
    // record, and a listener or an endpoint without a cm_id ends here with success.
    if (!NT_SUCCESS(status))
        dump_text_truncated(d, status);
    else if ((flags & XRIW_EP_LISTENER) == 0 && com->cm_id != NULL)
        status = dump_cm_id_priv(com->cm_id, d);
    d->level--;
    return status;
}

NTSTATUS dump_mr(const xriw_mr* mr, dump_cursor* d)
{
    // Levels in this writer are absolute, not relative to the caller's. An early return leaves the
    // level wherever it was, which does no harm because dump_mem_callback passes in a copy of the
    // cursor and normally drops it on failure.
    d->level = 1;
    DUMP_APPEND(d, "%*s \nmr:%p\n", DUMP_LEVEL(d), mr);
    d->level = 2;
    DUMP_APPEND(d, "%*s ibmr:%p\n", DUMP_LEVEL(d), &mr->ibmr);
    d->level = 3;
    DUMP_APPEND(d, "%*s lkey:%#x rkey:%#x usecnt:%#x\n", DUMP_LEVEL(d), mr->ibmr.lkey, mr->ibmr.rkey,
                (ULONG)ReadNoFence(&mr->ibmr.usecnt));
    d->level = 2;
    // Regions without user memory have no umem, and their text goes straight on to kva.
    if (mr->umem != NULL) {
        const ib_umem* u = mr->umem;
        DUMP_APPEND(d, "%*s umem:%p\n", DUMP_LEVEL(d), u);
        d->level = 3;
        DUMP_APPEND(d, "%*s user_base:%#llx virt_base:%#llx\n", DUMP_LEVEL(d), u->address, u->virt_base);
        DUMP_APPEND(d, "%*s length:%#x offset:%d page_size:%d writable:%d\n", DUMP_LEVEL(d), (ULONG)u->length,
                    (int)u->offset, (int)u->page_size, (int)u->writable);
        d->level = 2;
    }
    DUMP_APPEND(d, "%*s kva:%#llx\n", DUMP_LEVEL(d), (ULONG64)(ULONG_PTR)mr->kva);
    DUMP_APPEND(d, "%*s tp_attr:%p\n", DUMP_LEVEL(d), &mr->attr);
    const xriw_tpt_attributes& a = mr->attr;
    d->level = 3;
    DUMP_APPEND(d, "%*s len:%#llx va_fbo:%#llx perms:%#x\n", DUMP_LEVEL(d), a.len, a.va_fbo, a.perms);
    DUMP_APPEND(d, "%*s stag:%#x pdid:%x qpid:%#x\n", DUMP_LEVEL(d), a.stag, a.pdid, a.reserved);
    // The state, type and option values are unpacked from the one flags word: bit 0 is state, bits
    // 1-2 type, bit 4 remote_invalidate_valid, bit 5 zbva, bit 6 mw_bind_enable and bits 7-11
    // pagesize. A flags value of 0x613 shows state 1, type 1, remote_invalidate_valid 1, zbva 0,
    // mw_bind_enable 0 and pagesize 0xc.
    DUMP_APPEND(d, "%*s pbl_addr:%#x pbl_size:%#x state:%u type:%u\n", DUMP_LEVEL(d), a.pbl_addr, a.pbl_size,
                a.flags & 1, (a.flags >> 1) & 3);
    DUMP_APPEND(d, "%*s remote_invalidate_valid:%u zbva:%u\n", DUMP_LEVEL(d), (a.flags >> 4) & 1, (a.flags >> 5) & 1);
    DUMP_APPEND(d, "%*s mw_bind_enable:%u pagesize:%#x\n", DUMP_LEVEL(d), (a.flags >> 6) & 1, (a.flags >> 7) & 0x1F);
    d->level = 2;
    NTSTATUS status = hex_dump(mr, sizeof(*mr), d);
    d->level = 1;
    return status;
}

// Called by idr_for_each for the entries of the device's memory map, with the dump cursor as data.
// It returns 0 whatever happens, so one region that fails to print does not end the walk.
int dump_mem_callback(int id, PVOID region, PVOID data)
{
    UNREFERENCED_PARAMETER(id);
    auto* d = (dump_cursor*)data;
    const auto* mr = (const xriw_mr*)region;
    if (mr == NULL) return 0;
    // The map holds windows too: they share only the attributes, so a window is not
    // read as a region.
    if (((mr->attr.flags & XRIW_MR_TYPE_MASK) >> XRIW_MR_TYPE_SHIFT) == XRIW_STAG_TYPE_MW) return 0;
    // The region is written through a copy of the cursor, and the copy is taken over only when the
    // whole region succeeded. After another kind of failure the position and level are still those
    // from before this region.
    dump_cursor copy = *d;
    if (NT_SUCCESS(dump_mr(mr, &copy))) *d = copy;
    else if (copy.remaining == 1) *d = copy;  // a full buffer stays full, its mark written
    return 0;
}

}  // namespace

// L is the level of the owning QP, and this writer's lines sit one to three levels below it. A
// failed DUMP_APPEND returns from a deeper level, so dump_qp_state sets the level again after the
// call.
NTSTATUS dump_sq(const xriw_sq* sq, ULONG L, dump_cursor* d)
{
    d->level = L + 1;
    DUMP_APPEND(d, "%*s sq:%p\n", DUMP_LEVEL(d), sq);
    d->level = L + 2;
    DUMP_APPEND(d, "%*s queue:%p pmh:%p dma_addr:%#llx phys_addr:%#x\n", DUMP_LEVEL(d), sq->queue, sq->pmh,
                sq->dma_addr, (ULONG)sq->phys_addr);
    DUMP_APPEND(d, "%*s udb:%#llx memsize:%#llx qid:%#x size:%#x cidx:%#x pidx:%#x\n", DUMP_LEVEL(d), sq->udb,
                sq->memsize, sq->qid, (ULONG)sq->size, (ULONG)sq->cidx, (ULONG)sq->pidx);
    DUMP_APPEND(d, "%*s wq_pidx:%#x wq_pidx_inc:%#x flags:%#x flush_cidx:%#x\n", DUMP_LEVEL(d), (ULONG)sq->wq_pidx,
                (ULONG)sq->wq_pidx_inc, (ULONG)sq->flags, (int)sq->flush_cidx);
    DUMP_APPEND(d, "%*s deferred_idx:%#x bar2_va:%p bar2_qid:%#x\n", DUMP_LEVEL(d), (ULONG)sq->deferred_idx,
                sq->bar2_va, sq->bar2_qid);
    DUMP_APPEND(d, "%*s sq sqe ring:%p\n", DUMP_LEVEL(d), sq->sw_sq);
    d->level = L + 3;
    // The indexes are read while the QP runs: the walk takes at most one lap.
    const ULONG size = sq->size;
    // Outstanding entries run from cidx up to, but not including, pidx, wrapping at size. With
    // size 8, cidx 6 and pidx 1 the walk prints 6, 7 and 0; equal indexes print nothing.
    ULONG idx = sq->cidx;
    const ULONG pidx = sq->pidx;
    // The test idx < size keeps an out-of-range cidx, or a size of zero, from indexing the ring at
    // all. The step limit ends the walk even when pidx is a value idx can never reach.
    for (ULONG steps = 0; sq->sw_sq != NULL && idx < size && idx != pidx && steps < size; steps++) {
        const xriw_swsqe* e = &sq->sw_sq[idx];
        ULONG w[4];
        ULONG64 after, before;
        RtlCopyMemory(w, e->cqe + 16, sizeof(w));
        RtlCopyMemory(&after, e->cqe + 32, sizeof(after));
        // Takes the 8 bytes that end where read_len begins, by address and not by field name, so
        // it depends on the order of the fields in xriw_swsqe.
        RtlCopyMemory(&before, (const UCHAR*)&e->read_len - 8, sizeof(before));
        DUMP_APPEND(d, "%*s %04x: wr_id:%016llx sq_wptr:%#x read_len:%#x opcode:%#x\n", DUMP_LEVEL(d), idx, e->wr_id,
                    (ULONG)e->sq_wptr, e->read_len, e->opcode);
        DUMP_APPEND(d, "%*s       complete:%#x signaled:%#x\n", DUMP_LEVEL(d), e->complete, e->signaled);
        DUMP_APPEND(d, "%*s       sqe: %016llx %016llx %016llx %016llx %016llx %016llx\n", DUMP_LEVEL(d),
                    _Swap64(w[0]), _Swap64(w[1]), _Swap64(w[2]), _Swap64(w[3]), _Swap64(after), _Swap64(before));
        if (++idx == size) idx = 0;
    }
    d->level = L + 2;
    DUMP_APPEND(d, "%*s sq wq ring:%p\n", DUMP_LEVEL(d), sq->queue);
    d->level = L + 3;
    NTSTATUS status = sq->queue != NULL ? hex_dump_ring(d, sq->queue, size, kSqWqeSize, 0, sq->wq_pidx)
                                        : STATUS_SUCCESS;
    // A ring that hex_dump_ring rejects as invalid counts as nothing to show, so the raw bytes of
    // the queue record, and the rest of the QP, are still written. Other failures are kept and
    // stop the dump.
    if (status == STATUS_INVALID_PARAMETER) status = STATUS_SUCCESS;
    d->level = L + 2;
    if (NT_SUCCESS(status)) status = hex_dump(sq, sizeof(*sq), d);
    d->level = L;
    return status;
}

// The receive-side twin of dump_sq, with the same level rules and the same bounded walk. Its
// software ring holds bare work request ids, so one line per entry is enough.
NTSTATUS dump_rq(const xriw_rq* rq, ULONG L, dump_cursor* d)
{
    d->level = L + 1;
    DUMP_APPEND(d, "%*s rq:%p\n", DUMP_LEVEL(d), rq);
    d->level = L + 2;
    DUMP_APPEND(d, "%*s queue:%p pmh:%p dma_addr:%#llx sw_rq:%p\n", DUMP_LEVEL(d), rq->queue, rq->pmh, rq->dma_addr,
                rq->sw_rq);
    DUMP_APPEND(d, "%*s udb:%#llx memsize:%#llx qid:%#x msn:%#x\n", DUMP_LEVEL(d), rq->udb, rq->memsize, rq->qid,
                rq->msn);
    DUMP_APPEND(d, "%*s rqt_hwaddr:%#x rqt_size:%#x size:%#x\n", DUMP_LEVEL(d), rq->rqt_hwaddr, (ULONG)rq->rqt_size,
                (ULONG)rq->size);
    DUMP_APPEND(d, "%*s cidx:%#x pidx:%#x wq_pidx:%#x\n", DUMP_LEVEL(d), (ULONG)rq->cidx, (ULONG)rq->pidx,
                (ULONG)rq->wq_pidx);
    DUMP_APPEND(d, "%*s wq_pidx_inc:%#x bar2_va:%p bar2_qid:%#x\n", DUMP_LEVEL(d), (ULONG)rq->wq_pidx_inc,
                rq->bar2_va, rq->bar2_qid);
    DUMP_APPEND(d, "%*s rq rqe ring:%p\n", DUMP_LEVEL(d), rq->sw_rq);
    d->level = L + 3;
    const ULONG size = rq->size;
    ULONG idx = rq->cidx;
    const ULONG pidx = rq->pidx;
    // The same guards as in the send-queue walk: a missing ring, an index outside the ring and a
    // producer index that is never met each end it.
    for (ULONG steps = 0; rq->sw_rq != NULL && idx < size && idx != pidx && steps < size; steps++) {
        DUMP_APPEND(d, "%*s %04x wr_id:%016llx\n", DUMP_LEVEL(d), idx, rq->sw_rq[idx]);
        if (++idx == size) idx = 0;
    }
    d->level = L + 2;
    DUMP_APPEND(d, "%*s rq wq ring:%p\n", DUMP_LEVEL(d), rq->queue);
    d->level = L + 3;
    // The ring dump takes cidx and pidx from the queue again instead of the values saved above, so
    // on a running QP its range can differ from the wr_id list just printed.
    NTSTATUS status = rq->queue != NULL ? hex_dump_ring(d, rq->queue, size, kRqWqeSize, rq->cidx, rq->pidx)
                                        : STATUS_SUCCESS;
    if (status == STATUS_INVALID_PARAMETER) status = STATUS_SUCCESS;
    d->level = L + 2;
    if (NT_SUCCESS(status)) status = hex_dump(rq, sizeof(*rq), d);
    d->level = L;
    return status;
}

NTSTATUS dump_qp_state(const xriw_qp* qp, dump_cursor* d)
{
    // Levels here are relative to the caller's. Called at level 1, the QP line is at 1, its
    // attributes at 2, the queue headings at 3, the queue fields at 4 and the ring entries at 5.
    const ULONG L = d->level;
    DUMP_APPEND(d, "%*s \n", DUMP_LEVEL(d));
    DUMP_APPEND(d, "%*s qp:%p\n", DUMP_LEVEL(d), qp);
    d->level = L + 1;
    const xriw_qp_attributes& a = qp->attr;
    DUMP_APPEND(d, "%*s send_cq:%p recv_cq:%p qp_num:%#x qp_type:%#x\n", DUMP_LEVEL(d), qp->ibqp.send_cq,
                qp->ibqp.recv_cq, qp->ibqp.qp_num, (ULONG)qp->ibqp.qp_type);
    DUMP_APPEND(d, "%*s scq:%#x rcq:%#x sq entries:%#x rq entries:%#x\n", DUMP_LEVEL(d), a.scq, a.rcq,
                a.sq_num_entries, a.rq_num_entries);
    DUMP_APPEND(d, "%*s sq maxsge:%#x sq maxsge rdmawrite:%#x rq maxsge:%#x\n", DUMP_LEVEL(d), a.sq_max_sges,
                a.sq_max_sges_rdma_write, a.rq_max_sges);
    DUMP_APPEND(d, "%*s enable rdmaread:%#x rdmawrite:%#x bind:%#x fastreg:%#x\n", DUMP_LEVEL(d),
                (ULONG)a.enable_rdma_read, (ULONG)a.enable_rdma_write, (ULONG)a.enable_bind,
                (ULONG)a.enable_mmid0_fastreg);
    DUMP_APPEND(d, "%*s ord:%#x ird:%#x pd:%#x state:%#x next state:%#x isTerminateLocal:%#x\n", DUMP_LEVEL(d), a.ord,
                a.ird, a.pd, a.state, a.next_state, (ULONG)a.is_terminate_local);
    DUMP_APPEND(d, "%*s sqdbinc:%#x rqdbinc:%#x layer etype:%#x ecode:%#x\n", DUMP_LEVEL(d), (ULONG)a.sqdbinc,
                (ULONG)a.rqdbinc, (ULONG)a.layer_etype, (ULONG)a.ecode);
    NTSTATUS status = dump_sq(&qp->wq.sq, L + 1, d);
    if (NT_SUCCESS(status)) status = dump_rq(&qp->wq.rq, L + 1, d);
    // Set again because a queue writer leaves the level at L + 1 only when it finishes, and may
    // return from deeper when it fails.
    d->level = L + 1;
    if (NT_SUCCESS(status)) status = hex_dump(qp, sizeof(*qp), d);
    d->level = L;
    return status;
}

NTSTATUS dump_cq_rings(const xriw_hw_cq* cq, dump_cursor* d)
{
    d->level = 3;
    DUMP_APPEND(d, "%*s swcq ring %p\n", DUMP_LEVEL(d), cq->sw_queue);
    d->level = 4;
    // A CQ without a software queue keeps its heading line but has no entries under it.
    NTSTATUS status = cq->sw_queue != NULL
                          ? hex_dump_ring(d, cq->sw_queue, cq->size, kCqeSize, cq->sw_cidx, cq->sw_pidx)
                          : STATUS_SUCCESS;
    // As with the QP rings, a rejected ring is skipped without an error, so the hardware ring
    // below still gets its turn.
    if (status == STATUS_INVALID_PARAMETER) status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    d->level = 3;
    DUMP_APPEND(d, "%*s hwcq ring %p\n", DUMP_LEVEL(d), cq->queue);
    d->level = 4;
    status = cq->queue != NULL ? hex_dump_ring(d, cq->queue, cq->size, kCqeSize, cq->cidx, 0) : STATUS_SUCCESS;
    if (status == STATUS_INVALID_PARAMETER) status = STATUS_SUCCESS;
    return status;
}

NTSTATUS dump_cq_state(const xriw_cq* chp, dump_cursor* d)
{
    const xriw_hw_cq& cq = chp->cq;
    // Sets its own starting level, so unlike dump_qp_state it does not matter what level the
    // caller left.
    d->level = 1;
    DUMP_APPEND(d, "%*s \n", DUMP_LEVEL(d));
    DUMP_APPEND(d, "%*s cq:%p\n", DUMP_LEVEL(d), chp);
    d->level = 2;
    DUMP_APPEND(d, "%*s dma_addr:%#llx gts:%p bar2_va:%p\n", DUMP_LEVEL(d), cq.dma_addr, cq.gts, cq.bar2_va);
    DUMP_APPEND(d, "%*s bar2_pa:%#llx ugts:%#llx memsize:%#llx\n", DUMP_LEVEL(d), cq.bar2_pa, cq.ugts, cq.memsize);
    DUMP_APPEND(d, "%*s bits_type_ts:%#llx bar2_qid:%#x\n", DUMP_LEVEL(d), cq.bits_type_ts, cq.bar2_qid);
    DUMP_APPEND(d, "%*s cqid:%#x size:%#x cidx:%#x\n", DUMP_LEVEL(d), cq.cqid, (ULONG)cq.size, (ULONG)cq.cidx);
    DUMP_APPEND(d, "%*s sw_pidx:%#x sw_cidx:%#x sw_in_use:%#x\n", DUMP_LEVEL(d), (ULONG)cq.sw_pidx,
                (ULONG)cq.sw_cidx, (ULONG)cq.sw_in_use);
    DUMP_APPEND(d, "%*s cidx:%#x cidx_inc:%#x gen:%#x error:%#x rxq_id:%#x\n", DUMP_LEVEL(d), (ULONG)cq.cidx,
                (ULONG)cq.cidx_inc, (ULONG)cq.gen, (ULONG)cq.error, (ULONG)cq.rxq_id);
    DUMP_APPEND(d, "%*s ref_count:%d intr_cnt:%#x intr_time:%#x\n", DUMP_LEVEL(d), (int)ReadNoFence(&chp->ref_count),
                chp->intr_cnt, chp->intr_time);
    // The result is not examined: the raw CQ record is attempted even after a ring failed, and the
    // status returned is that of the record's hex dump.
    dump_cq_rings(&cq, d);
    d->level = 2;
    NTSTATUS status = hex_dump(chp, sizeof(*chp), d);
    d->level = 1;
    return status;
}

// Finds QPs by walking the adapter's QP id range through the device's table, skipping ids with no
// QP. IwarpDebugDump calls it with the device lock held. Without resource ranges it writes nothing
// and succeeds.
NTSTATUS dump_qp_details(xriw_dev* dev, dump_cursor* d)
{
    const tarnet_resource_ranges* vres = dev->rdev.lli.vres;
    for (ULONG n = 0; vres != NULL && n < vres->qp.size; n++) {
        const ULONG id = vres->qp.start + n;
        // Ids only go up, so the first one past the table ends the walk. With start 1024, size 512
        // and a table of 1280 entries, ids 1024 to 1279 are looked at.
        if (id >= dev->qptab_count) break;
        const auto* qp = (const xriw_qp*)dev->qptab[id];
        if (qp != NULL) DUMP_RUN(dump_qp_state(qp, d));
    }
    return STATUS_SUCCESS;
}

// The same walk as dump_qp_details, over the CQ id range and table. The first CQ that returns a
// failure ends the section.
NTSTATUS dump_cq_details(xriw_dev* dev, dump_cursor* d)
{
    const tarnet_resource_ranges* vres = dev->rdev.lli.vres;
    for (ULONG n = 0; vres != NULL && n < vres->cq.size; n++) {
        const ULONG id = vres->cq.start + n;
        if (id >= dev->cqtab_count) break;
        const auto* cq = (const xriw_cq*)dev->cqtab[id];
        if (cq != NULL) DUMP_RUN(dump_cq_state(cq, d));
    }
    return STATUS_SUCCESS;
}

// Serves both the live endpoint list and the history snapshot, so it must work on an endpoint that
// is about to be released and with a cursor over a buffer of only EP_HISTORY_TEXT_SIZE bytes.
NTSTATUS dump_ep_details(const xriw_ep* ep, dump_cursor* d)
{
    const ep_common* com = &ep->com;
    // Decides how much of the record may be read: a listener is the smaller xriw_listen_ep, and
    // the connection fields below exist only in xriw_ep.
    const bool listener = (ReadNoFence(&com->flags) & XRIW_EP_LISTENER) != 0;
    d->level = 1;
    DUMP_APPEND(d, "%*s \nep:%p\n", DUMP_LEVEL(d), ep);
    d->level = 2;
    DUMP_RUN(dump_ep_common(com, d));
    if (listener) {
        // A listener's record ends after its own fields: no connection fields to show.
        NTSTATUS status = hex_dump(ep, sizeof(xriw_listen_ep), d);
        d->level = 1;
        return status;
    }
    // An endpoint may have no l2t entry; its remaining fields are printed all the same.
    if (ep->l2t != NULL) DUMP_RUN(dump_l2t_entry(ep->l2t, d));
    DUMP_APPEND(d, "%*s sndseq:%#x rcvseq:%#x\n", DUMP_LEVEL(d), ep->snd_seq, ep->rcv_seq);
    DUMP_APPEND(d, "%*s ird:%#x ord:%#x\n", DUMP_LEVEL(d), ep->ird, ep->ord);
    DUMP_APPEND(d, "%*s smac idx:%#x rx chan:%#x tx chan:%#x\n", DUMP_LEVEL(d), ep->smac_idx, ep->rx_chan, ep->tx_chan);
    DUMP_APPEND(d, "%*s mtu:%#x mss:%#x emss:%#x plen:%#x\n", DUMP_LEVEL(d), ep->mtu, (ULONG)ep->mss, (ULONG)ep->emss,
                (ULONG)ep->plen);
    DUMP_APPEND(d, "%*s rss qid:%#x tx qid:%#x ctrl qid:%#x\n", DUMP_LEVEL(d), (ULONG)ep->rss_qid,
                (ULONG)ep->txq_idx, (ULONG)ep->ctrl_queue_index);
    DUMP_APPEND(d, "%*s tos:%#x retry:%#x snd win:%#x rcv win:%#x\n", DUMP_LEVEL(d), (ULONG)ep->tos, ep->retry,
                ep->snd_win, ep->rcv_win);
    NTSTATUS status = hex_dump(ep, sizeof(*ep), d);
    d->level = 1;
    return status;
}

NTSTATUS IwarpDebugDump(NicCtx* Adapter, ULONG Selector, dump_cursor* d)
{
    // Handled before the device lookup because the history lives in the adapter, so freed
    // endpoints can still be shown when there is no iWARP device.
    if (Selector == 1) {
        NicIbDebugList& list = Adapter->IbDebugList;
        // DUMP_APPEND can return from the function, so the title is written before the lock is
        // taken. Using the macro between acquire and release would leave the spin lock held.
        DUMP_APPEND(d, "EP History Details");
        KIRQL irql;
        // Held while the texts are copied out, because IwarpDebugDumpAddEpHistory may unlink and
        // overwrite the oldest entry under this same lock.
        KeAcquireSpinLock(&list.Lock, &irql);
        NTSTATUS status = STATUS_SUCCESS;
        for (PSINGLE_LIST_ENTRY e = list.Head.Next; e != NULL && NT_SUCCESS(status); e = e->Next) {
            // The snapshot is passed as an argument to "%s" and not as the format itself, so a
            // percent sign in its text is not interpreted.
            status = dump_text_append(d, "%s", CONTAINING_RECORD(e, EpHistoryEntry, next)->text);
            if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
        }
        KeReleaseSpinLock(&list.Lock, irql);
        return status;
    }
    // Also keeps the titles index in range. Selector 1 has already returned, so its NULL title is
    // never used.
    if (Selector > 4) return STATUS_SUCCESS;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_SUCCESS;
    static const char* const titles[] = {"EP Details", NULL, "iWARP Memory", "QP Details", "CQ Details"};
    DUMP_APPEND(d, "%s", titles[Selector]);
    KIRQL irql;
    // Held for the whole section, so the writers below run at DISPATCH_LEVEL and must not wait or
    // touch pageable memory. They may return early on failure, since the release is here and not
    // in them.
    KeAcquireSpinLock(&dev->lock, &irql);
    NTSTATUS status = STATUS_SUCCESS;
    switch (Selector) {
    case 0:
        for (PLIST_ENTRY e = dev->ep_list.Flink; e != &dev->ep_list && NT_SUCCESS(status); e = e->Flink)
            status = dump_ep_details((const xriw_ep*)CONTAINING_RECORD(e, ep_common, entry), d);
        break;
    // Status stays successful here, because the callback handles a region's failure itself through
    // the cursor.
    case 2: idr_for_each(&dev->mmidr, dump_mem_callback, d); break;
    // dump_qp_state indents relative to its caller, so the starting level has to be set here.
    case 3: d->level = 1; status = dump_qp_details(dev, d); break;
    default: status = dump_cq_details(dev, d); break;
    }
    KeReleaseSpinLock(&dev->lock, irql);
    return status;
}

void IwarpDebugDumpAddEpHistory(NicCtx* Adapter, xriw_ep* Ep)
{
    if (Adapter == NULL || Ep == NULL) return;
    NicIbDebugList& list = Adapter->IbDebugList;
    KIRQL irql;
    // Taken before the limit is checked and held until the entry is linked, so two endpoints freed
    // at once cannot both use the last slot or recycle the same entry. The allocation therefore
    // runs at DISPATCH_LEVEL and has to come from nonpaged pool.
    KeAcquireSpinLock(&list.Lock, &irql);
    EpHistoryEntry* entry;
    if (list.Count >= list.Limit) {
        // At the limit with nothing to recycle, as when Limit is 0 and the list is empty, the
        // snapshot is dropped.
        if (list.Head.Next == NULL) {
            KeReleaseSpinLock(&list.Lock, irql);
            return;
        }
        // Full: the oldest snapshot makes room for this one.
        entry = CONTAINING_RECORD(list.Head.Next, EpHistoryEntry, next);
        // The entry moves from the head to the tail, so Count stays the same. With a limit of 3
        // and snapshots A, B, C, a fourth endpoint D takes over A's memory and the list reads B,
        // C, D.
        list.Head.Next = entry->next.Next;
        // The entry becomes the new tail, so its old link must go; otherwise the list would loop
        // back on itself.
        entry->next.Next = NULL;
    } else {
        entry = (EpHistoryEntry*)ExAllocatePoolWithTag(NonPagedPool, sizeof(EpHistoryEntry), kEpHistoryTag);
        if (entry == NULL) {
            KeReleaseSpinLock(&list.Lock, irql);
            return;
        }
        RtlZeroMemory(entry, sizeof(*entry));
        entry->text = entry->area;
        // Counted only once the allocation has succeeded, so Count matches the entries on the list
        // when the lock is released.
        list.Count++;
    }
    // Clears the previous endpoint's text from a recycled entry, so a shorter snapshot leaves no
    // remains of the old one in the buffer.
    RtlZeroMemory(entry->area, sizeof(entry->area));
    dump_cursor cursor;
    dump_cursor_init(&cursor, entry->area, sizeof(entry->area));
    // The status is ignored: a snapshot cut short by the buffer size is still linked and shown.
    dump_ep_details(Ep, &cursor);
    // Starting at the head link itself covers the empty list too: the loop does not run and the
    // entry becomes Head.Next. Appending at the tail keeps the oldest first, which the recycling
    // above depends on.
    PSINGLE_LIST_ENTRY tail = &list.Head;
    while (tail->Next != NULL) tail = tail->Next;
    tail->Next = &entry->next;
    KeReleaseSpinLock(&list.Lock, irql);
}
