// User verbs' data-path commands: posting send and receive work requests from the
// process's stream, polling a CQ into the user completion layout, arming a CQ.
#include "nic/trace_log.h"

#include "iwarp/provider_verbs.h"
#include "rdma/mem.h"
#include "uverbs/uverbs_priv.h"

ib_qp* uverbs_get_qp(ib_uverbs_file* f, ULONG h);

namespace {

constexpr ULONG kSendWrTag = RDMA_TAG("vc10");
constexpr ULONG kRecvWrTag = RDMA_TAG("vc12");
constexpr ULONG kWcTag = RDMA_TAG("vc03");
constexpr ULONG kPollRespTag = RDMA_TAG("vc04");
constexpr ULONG kAhSetTag = RDMA_TAG("vc20");
constexpr ULONG kPostCmdSize = 24;
constexpr ULONG kSendWqeMin = 56;
constexpr ULONG kRecvWqeMin = 16;
constexpr ULONG kSgeSize = 16;
constexpr ULONG kWcSize = 48;

// A kernel send request: the UD address handle's handle (the handle is locked, with the
// list's others, before the post); the SGEs follow the record.
struct _SendWr {
    ib_send_wr wr;
    ULONG ah_handle;
    ib_sge sges[1];
};

struct _RecvWr {
    ib_recv_wr wr;
    ib_sge sges[1];
};

// The stream behind the 24-byte command must hold the requests and the SGEs; counted
// in 64 bits so that no product wraps. A request size past the whole command is refused
// even when no request follows: the caller takes a buffer of that size, and a process
// could have it take gigabytes.
bool _StreamFits(ULONG in_len, ULONG wr_count, ULONG sge_count, ULONG wqe_size)
{
    if (wqe_size > in_len) return false;
    const ULONG64 need = (ULONG64)VERBS_IOCTL_HDR_SIZE + kPostCmdSize + (ULONG64)wr_count * wqe_size +
                         (ULONG64)sge_count * kSgeSize;
    return (ULONG64)in_len >= need;
}

void _FreeSendList(ib_send_wr* wr)
{
    while (wr != NULL) {
        auto* s = CONTAINING_RECORD(wr, _SendWr, wr);
        wr = wr->next;
        rdma_free(s, kSendWrTag);
    }
}

// The distinct AH handles of a UD post, ascending, and their locked objects.
struct _AhSet {
    ULONG* handles;
    ib_uobject** objects;
    ULONG count;     // distinct handles
    ULONG locked;    // objects locked so far
};

void _SiftDown(ULONG* a, ULONG root, ULONG n)
{
    for (;;) {
        ULONG child = 2 * root + 1;
        if (child >= n) return;
        if (child + 1 < n && a[child + 1] > a[child]) child++;
        if (a[root] >= a[child]) return;
        const ULONG t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

void _SortHandles(ULONG* a, ULONG n)
{
    for (ULONG i = n / 2; i-- > 0;) _SiftDown(a, i, n);
    for (ULONG end = n; end > 1; end--) {
        const ULONG t = a[0];
        a[0] = a[end - 1];
        a[end - 1] = t;
        _SiftDown(a, 0, end - 1);
    }
}

void _UnlockAhs(_AhSet* set)
{
    for (ULONG i = 0; i < set->locked; i++) uobj_put(set->objects[i]);
    rdma_free(set->handles, kAhSetTag);
    rdma_free(set->objects, kAhSetTag);
}

// Locks every AH the list names, each once and in ascending handle order: a list naming
// one AH twice would wait for itself, and two lists naming two AHs crosswise for each
// other. Fills the requests' AH pointers. 0, -22 for a handle that names no AH, -12.
int _LockAhs(ib_send_wr* head, ULONG count, ib_ucontext* context, _AhSet* set)
{
    RtlZeroMemory(set, sizeof(*set));
    if (count == 0) return 0;
    set->handles = (ULONG*)rdma_zalloc((SIZE_T)count * sizeof(ULONG), kAhSetTag);
    set->objects = (ib_uobject**)rdma_zalloc((SIZE_T)count * sizeof(ib_uobject*), kAhSetTag);
    if (set->handles == NULL || set->objects == NULL) return -12;
    ULONG n = 0;
    for (ib_send_wr* w = head; w != NULL; w = w->next) set->handles[n++] = CONTAINING_RECORD(w, _SendWr, wr)->ah_handle;
    _SortHandles(set->handles, n);
    for (ULONG i = 0; i < n; i++)
        if (set->count == 0 || set->handles[set->count - 1] != set->handles[i]) set->handles[set->count++] = set->handles[i];
    for (; set->locked < set->count; set->locked++) {
        ib_uobject* u = uobj_get_locked(&ib_uverbs_ah_idr, (int)set->handles[set->locked], context);
        if (u == NULL) return -22;
        set->objects[set->locked] = u;
    }
    for (ib_send_wr* w = head; w != NULL; w = w->next) {
        const ULONG h = CONTAINING_RECORD(w, _SendWr, wr)->ah_handle;
        ULONG lo = 0, hi = set->count;
        while (hi - lo > 1) {
            const ULONG mid = (lo + hi) / 2;
            if (set->handles[mid] <= h) lo = mid; else hi = mid;
        }
        w->wr.ud.ah = (ib_ah*)set->objects[lo]->object;
    }
    return 0;
}

void _FreeRecvList(ib_recv_wr* wr)
{
    while (wr != NULL) {
        ib_recv_wr* next = wr->next;
        rdma_free(wr, kRecvWrTag);
        wr = next;
    }
}

// The 1-based position of `bad` in the list, 0 when it is none of its requests.
ULONG _Position(ib_recv_wr* head, ib_recv_wr* bad)
{
    ULONG i = 1;
    for (ib_recv_wr* w = head; w != NULL; w = w->next, i++)
        if (w == bad) return i;
    return 0;
}

ULONG _Position(ib_send_wr* head, ib_send_wr* bad)
{
    ULONG i = 1;
    for (ib_send_wr* w = head; w != NULL; w = w->next, i++)
        if (w == bad) return i;
    return 0;
}

// Kernel receive requests from the stream: the list, NULL for none, or an error
// carried in the pointer.
ib_recv_wr* ib_uverbs_unmarshal_recv(const UCHAR* stream, ULONG in_len, ULONG wr_count, ULONG sge_count,
                                     ULONG wqe_size)
{
    if (!_StreamFits(in_len, wr_count, sge_count, wqe_size) || wqe_size < kRecvWqeMin)
        return (ib_recv_wr*)ERR_PTR(-22);
    // Only a request's fixed fields are read: the rest of its `wqe_size` bytes (which the
    // process chooses) is stepped over, never copied.
    UCHAR buf[kRecvWqeMin];
    ib_recv_wr* head = NULL;
    ib_recv_wr** tail = &head;
    const UCHAR* sges = stream + (SIZE_T)wr_count * wqe_size;
    ULONG used = 0;
    int err = 0;
    for (ULONG i = 0; i < wr_count && err == 0; i++) {
        if (copy_from_user_buf(buf, stream + (SIZE_T)i * wqe_size, sizeof(buf)) != 0) {
            err = -14;
            break;
        }
        const ULONG num_sge = uv_get32(buf + 8);
        if (num_sge > sge_count - used) {
            err = -22;
            break;
        }
        const SIZE_T size = FIELD_OFFSET(_RecvWr, sges) + (SIZE_T)num_sge * sizeof(ib_sge);
        auto* r = (_RecvWr*)rdma_zalloc(size, kRecvWrTag);
        if (r == NULL) {
            err = -12;
            break;
        }
        *tail = &r->wr;
        tail = &r->wr.next;
        r->wr.wr_id = uv_get64(buf);
        r->wr.num_sge = (int)num_sge;
        if (num_sge != 0) {
            r->wr.sg_list = r->sges;
            if (copy_from_user_buf(r->sges, sges + (SIZE_T)used * kSgeSize, (SIZE_T)num_sge * kSgeSize) != 0) {
                err = -14;
                break;
            }
            used += num_sge;
        }
    }
    if (err != 0) {
        _FreeRecvList(head);
        return (ib_recv_wr*)ERR_PTR(err);
    }
    return head;
}

LONG _PostRecv(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, bool srq)
{
    UCHAR cmd[kPostCmdSize];
    if (in_len < VERBS_IOCTL_HDR_SIZE + kPostCmdSize) return -22;
    if (copy_from_user_buf(cmd, in, sizeof(cmd)) != 0) return -14;
    const ULONG64 response = uv_get64(cmd);
    ib_recv_wr* list =
        ib_uverbs_unmarshal_recv(in + kPostCmdSize, in_len, uv_get32(cmd + 12), uv_get32(cmd + 16), uv_get32(cmd + 20));
    if (IS_ERR(list)) return PTR_ERR(list);
    if (srq && list == NULL) return -22;
    ib_recv_wr* bad = NULL;
    int ret;
    if (srq) {
        auto* s = (ib_srq*)uobj_get_object(&ib_uverbs_srq_idr, (int)uv_get32(cmd + 8), file->ucontext);
        if (s == NULL) {
            _FreeRecvList(list);
            return -22;
        }
        // A mapped SRQ is the process's own: the kernel has no queue to post to.
        ret = file->device->user_queues_mapped ? -22 : s->device->post_srq_recv(s, list, &bad);
        uobj_put_object(s->uobject);
    } else {
        ib_qp* qp = uverbs_get_qp(file, uv_get32(cmd + 8));
        if (qp == NULL) {
            _FreeRecvList(list);
            return -22;
        }
        if (file->device->user_queues_mapped) {
            uobj_put_object(qp->uobject);
            _FreeRecvList(list);
            return -22;
        }
        ret = qp->device->post_recv(qp, list, &bad);
        uobj_put_object(qp->uobject);
    }
    ULONG bad_wr = ret != 0 ? _Position(list, bad) : 0;
    if (copy_to_user_buf((PVOID)(ULONG_PTR)response, &bad_wr, 4) != 0) ret = -14;
    _FreeRecvList(list);
    return ret != 0 ? ret : (LONG)in_len;
}

}  // namespace

LONG ib_uverbs_post_send(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[kPostCmdSize];
    if (in_len < VERBS_IOCTL_HDR_SIZE + kPostCmdSize) return -22;
    if (copy_from_user_buf(cmd, in, sizeof(cmd)) != 0) return -14;
    const ULONG64 response = uv_get64(cmd);
    const ULONG wr_count = uv_get32(cmd + 12);
    const ULONG sge_count = uv_get32(cmd + 16);
    const ULONG wqe_size = uv_get32(cmd + 20);
    if (!_StreamFits(in_len, wr_count, sge_count, wqe_size) || wqe_size < kSendWqeMin) return -22;
    // Only a request's fixed fields are read (see ib_uverbs_unmarshal_recv).
    UCHAR buf[kSendWqeMin];
    ib_qp* qp = uverbs_get_qp(file, uv_get32(cmd + 8));
    if (qp == NULL) return -22;
    const UCHAR* stream = in + kPostCmdSize;
    const UCHAR* sges = stream + (SIZE_T)wr_count * wqe_size;
    ib_send_wr* head = NULL;
    ib_send_wr** tail = &head;
    ULONG used = 0;
    int ret = file->device->user_queues_mapped ? -22 : 0;
    for (ULONG i = 0; i < wr_count && ret == 0; i++) {
        if (copy_from_user_buf(buf, stream + (SIZE_T)i * wqe_size, sizeof(buf)) != 0) {
            ret = -14;
            break;
        }
        const ULONG num_sge = uv_get32(buf + 8);
        if (num_sge > sge_count - used) {
            ret = -22;
            break;
        }
        const SIZE_T size = FIELD_OFFSET(_SendWr, sges) + (SIZE_T)num_sge * sizeof(ib_sge);
        auto* s = (_SendWr*)rdma_zalloc(size, kSendWrTag);
        if (s == NULL) {
            ret = -12;
            break;
        }
        *tail = &s->wr;
        tail = &s->wr.next;
        ib_send_wr* wr = &s->wr;
        wr->wr_id = uv_get64(buf);
        wr->num_sge = (int)num_sge;
        wr->opcode = uv_get32(buf + 12);
        wr->send_flags = uv_get32(buf + 16);
        if (qp->qp_type == IB_QPT_UD) {
            s->ah_handle = uv_get32(buf + 24);  // locked with the list's others below
            wr->wr.ud.remote_qpn = uv_get32(buf + 28);
            wr->wr.ud.remote_qkey = uv_get32(buf + 32);
        } else {
            switch (wr->opcode) {
            case 1:
                wr->invalidate_rkey = uv_get32(buf + 20);
                [[fallthrough]];
            case 0:
            case 4:
                wr->wr.rdma.remote_addr = uv_get64(buf + 24);
                wr->wr.rdma.rkey = uv_get32(buf + 32);
                break;
            case 3:
            case 8:
                wr->invalidate_rkey = uv_get32(buf + 20);
                break;
            case 5:
            case 6:
                wr->wr.atomic.remote_addr = uv_get64(buf + 24);
                wr->wr.atomic.compare_add = uv_get64(buf + 32);
                wr->wr.atomic.swap = uv_get64(buf + 40);
                wr->wr.atomic.rkey = uv_get32(buf + 48);
                break;
            default: break;
            }
        }
        if (num_sge != 0) {
            wr->sg_list = s->sges;
            if (copy_from_user_buf(s->sges, sges + (SIZE_T)used * kSgeSize, (SIZE_T)num_sge * kSgeSize) != 0) {
                ret = -14;
                break;
            }
            used += num_sge;
        }
    }
    _AhSet ahs = {};
    if (ret == 0 && qp->qp_type == IB_QPT_UD) ret = _LockAhs(head, wr_count, file->ucontext, &ahs);
    if (ret == 0) {
        ib_send_wr* bad = NULL;
        ret = qp->device->post_send(qp, head, &bad);
        ULONG bad_wr = ret != 0 ? _Position(head, bad) : 0;
        if (copy_to_user_buf((PVOID)(ULONG_PTR)response, &bad_wr, 4) != 0) ret = -14;
    }
    _UnlockAhs(&ahs);
    uobj_put_object(qp->uobject);
    _FreeSendList(head);
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_post_recv(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    return _PostRecv(file, in, in_len, false);
}

LONG ib_uverbs_post_srq_recv(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    return _PostRecv(file, in, in_len, true);
}

LONG ib_uverbs_poll_cq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[16];
    if (in_len < VERBS_IOCTL_HDR_SIZE + sizeof(cmd)) return -22;
    if (copy_from_user_buf(cmd, in, sizeof(cmd)) != 0) return -14;
    ib_cq* cq = (ib_cq*)uobj_get_object(&ib_uverbs_cq_idr, (int)uv_get32(cmd + 8), file->ucontext);
    if (cq == NULL) return -22;
    if (file->device->user_queues_mapped) {
        uobj_put_object(cq->uobject);
        return -22;
    }
    // The count sizes two allocations: no more than the CQ can hold.
    ULONG ne = uv_get32(cmd + 12);
    if (ne > cq->cqe) ne = cq->cqe;
    auto* wc = (ib_wc*)rdma_zalloc((SIZE_T)ne * sizeof(ib_wc) + 1, kWcTag);
    const SIZE_T resp_size = 8 + (SIZE_T)ne * kWcSize;
    auto* resp = (UCHAR*)rdma_zalloc(resp_size, kPollRespTag);
    if (wc == NULL || resp == NULL) {
        uobj_put_object(cq->uobject);
        rdma_free(wc, kWcTag);
        rdma_free(resp, kPollRespTag);
        return -12;
    }
    const int count = cq->device->poll_cq(cq, (int)ne, wc);
    uobj_put_object(cq->uobject);
    uv_put32(resp, (ULONG)count);
    for (int i = 0; i < count && (ULONG)i < ne; i++) {
        UCHAR* p = resp + 8 + (SIZE_T)i * kWcSize;
        uv_put64(p, wc[i].wr_id);
        uv_put32(p + 8, wc[i].status);
        uv_put32(p + 12, wc[i].opcode);
        uv_put32(p + 16, wc[i].vendor_err);
        uv_put32(p + 20, wc[i].byte_len);
        uv_put32(p + 24, wc[i].ex.imm_data);
        uv_put32(p + 28, wc[i].qp_num);
        uv_put32(p + 36, wc[i].wc_flags);
    }
    int ret = copy_to_user_buf((PVOID)(ULONG_PTR)uv_get64(cmd), resp, resp_size) != 0 ? -14 : 0;
    rdma_free(wc, kWcTag);
    rdma_free(resp, kPollRespTag);
    return ret != 0 ? ret : (LONG)in_len;
}

LONG ib_uverbs_req_notify_cq(ib_uverbs_file* file, const UCHAR* in, ULONG in_len, void*, ULONG)
{
    UCHAR cmd[8];
    if (in_len < VERBS_IOCTL_HDR_SIZE + sizeof(cmd)) return -22;
    if (copy_from_user_buf(cmd, in, sizeof(cmd)) != 0) return -14;
    ib_cq* cq = (ib_cq*)uobj_get_object(&ib_uverbs_cq_idr, (int)uv_get32(cmd), file->ucontext);
    if (cq == NULL) return -22;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "file 0x%p cq_handle:%d ucontext: 0x%p -> cq: 0x%p\n", file,
             (int)uv_get32(cmd), file->ucontext, cq);
    (void)cq->device->req_notify_cq(cq, uv_get32(cmd + 4) != 0 ? IB_CQ_SOLICITED : IB_CQ_NEXT_COMP);
    uobj_put_object(cq->uobject);
    return (LONG)in_len;
}
