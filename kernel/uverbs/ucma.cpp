// The user-mode RDMA connection manager: UCMA files, their CM ids ("contexts") with the
// commands that drive the RDMA CM, the queue of CM events that get_event hands out, the
// disconnect requests the CM proxy forwards, and the CLIP commands.
#include <ip2string.h>

#include "nic/trace_log.h"

#include "uverbs/ucma.h"
#include "uverbs/ucma_records.h"

#include "iwarp/adapter_access.h"
#include "iwarp/clip_mbox.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/wait.h"
#include "rdma/cma.h"
#include "rdma/idr.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/file_tables.h"
#include "uverbs/umem.h"
#ifdef G7_TEST_SEAMS
#include "uverbs/ucma_seams.h"
#endif
#include "uverbs/uverbs_priv.h"

namespace {

constexpr ULONG kIdrTag = RDMA_TAG("1ucm");
constexpr ULONG kCtxTag = RDMA_TAG("2ucm");
constexpr ULONG kEventTag = RDMA_TAG("3ucm");
constexpr ULONG kFileTag = RDMA_TAG("4ucm");
constexpr ULONG kDreqTag = RDMA_TAG("5ucm");
constexpr ULONG kClipTag = RDMA_TAG("6ucm");
constexpr ULONG kCmdCount = 18;
constexpr ULONG kEventSize = UCMA_EVENT_SIZE;
constexpr ULONG kAddrSize = 28;
constexpr ULONG kConnParamSize = UCMA_CONN_PARAMS_SIZE;
constexpr LONGLONG kGetEventWait = -20'000'000;  // 2 s, relative

struct ucma_file;

struct ucma_context {
    ULONG id;
    xriw_wait_record comp;
    volatile LONG ref;
    // Set (under ucma_mutex) once the context is whole: its CM id made and its handle
    // in the process's hands. Until then no other command finds it by its id, so the
    // command making it may still take it back.
    LONG ready;
    ULONG events_reported;
    ULONG backlog;
    ucma_file* file;
    rdma_cm_id* cm_id;
    ULONG64 uid;
    LIST_ENTRY list;
};

struct ucma_event {
    ucma_context* ctx;
    LIST_ENTRY list;
    rdma_cm_id* cm_id;
    ULONG tag;
    UCHAR resp[kEventSize];
};

// An address this file put into an adapter's CLIP table: one record per address and
// table, however often the file added it.
struct ucma_clip {
    LIST_ENTRY list;
    // The adapter and the CLIP table the address went into: the adapter may go before
    // the file (and its table with it), so both are checked again before the removal.
    NicCtx* adapter;
    struct clipm_table* table;
    SOCKADDR_IN6 address;
    ULONG count;  // the table's references this file holds on the address
};

// The references one file may hold on one address: enough for every listener and
// connection a program makes on it, and no way to keep the table's count growing.
constexpr ULONG kClipRepeatsPerFile = 4096;

struct ucma_file {
    KMUTEX mut;
    ib_file* filp;
    LIST_ENTRY ctx_list;
    LIST_ENTRY event_list;
    xriw_counted_event wait;
    volatile LONG waiters;
    volatile LONG closing;
    hca_context* hca;
    LIST_ENTRY clip_list;
};

static_assert(sizeof(SOCKADDR_INET) == kAddrSize);

idr ucma_ctx_idr;
KMUTEX ucma_mutex;

typedef int (*ucma_cmd_fn)(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG out_len);
ucma_cmd_fn ucma_cmd_table[kCmdCount];

void _Lock(ucma_file* f) { KeWaitForSingleObject(&f->mut, Executive, KernelMode, FALSE, NULL); }
void _Unlock(ucma_file* f) { KeReleaseMutex(&f->mut, FALSE); }
void _Signal(ucma_file* f) { KeSetEvent(&f->wait.event, 0, FALSE); }

int _CopyIn(void* dst, const UCHAR* in, ULONG in_len, ULONG size)
{
    if (in_len < size) return -22;
    return copy_from_user_buf(dst, in, size) != 0 ? -14 : 0;
}

int _CopyOut(ULONG64 resp, const void* src, ULONG size)
{
    return copy_to_user_buf((PVOID)(ULONG_PTR)resp, src, size) != 0 ? -14 : 0;
}

// Caller holds the file's mut.
ucma_context* ucma_alloc_ctx(ucma_file* file)
{
    auto* ctx = (ucma_context*)rdma_zalloc(sizeof(ucma_context), kCtxTag);
    if (ctx == NULL) return NULL;
    ctx->ref = 1;
    xriw_init_wait_record(&ctx->comp);
    ctx->file = file;
    int ret;
    do {
        if (!idr_pre_get(&ucma_ctx_idr, kIdrTag)) {
            ret = -12;
            break;
        }
        mutex_acquire(&ucma_mutex);
        int id = 0;
        ret = idr_get_new(&ucma_ctx_idr, ctx, &id);
        ctx->id = (ULONG)id;
        mutex_release(&ucma_mutex);
    } while (ret == -11);
    if (ret != 0) {
        rdma_free(ctx, kCtxTag);
        return NULL;
    }
    InsertTailList(&file->ctx_list, &ctx->list);
    return ctx;
}

// Makes a whole context findable by its id.
void _SetReady(ucma_context* ctx)
{
    mutex_acquire(&ucma_mutex);
    ctx->ready = 1;
    mutex_release(&ucma_mutex);
}

void _RemoveId(ucma_context* ctx)
{
    mutex_acquire(&ucma_mutex);
    idr_remove(&ucma_ctx_idr, (int)ctx->id);
    mutex_release(&ucma_mutex);
}

ucma_context* ucma_get_ctx(ucma_file* file, ULONG id)
{
    mutex_acquire(&ucma_mutex);
    auto* ctx = (ucma_context*)idr_find(&ucma_ctx_idr, (int)id);
    if (ctx == NULL || ctx->ready == 0)
        ctx = (ucma_context*)ERR_PTR(-2);
    else if (ctx->file != file)
        ctx = (ucma_context*)ERR_PTR(-22);
    else
        InterlockedIncrement(&ctx->ref);
    mutex_release(&ucma_mutex);
    return ctx;
}

void ucma_put_ctx(ucma_context* ctx)
{
    if (InterlockedDecrement(&ctx->ref) == 0) xriw_signal_reply(&ctx->comp, 0);
}

// Destroys the context's CM id, drops its queued events, unlinks and frees it: its
// events_reported.
ULONG ucma_free_ctx(ucma_context* ctx)
{
    ucma_file* file = ctx->file;
    // Off the file's list first, its id with it: the list's readers (a forwarded
    // disconnect request, the dump) follow the id under the file's mut.
    _Lock(file);
    if (!IsListEmpty(&ctx->list)) {
        RemoveEntryList(&ctx->list);
        InitializeListHead(&ctx->list);
    }
    rdma_cm_id* id = ctx->cm_id;
    ctx->cm_id = NULL;
    _Unlock(file);
    // The id's handler queues no event for the context once the id is gone.
    if (id != NULL) rdma_destroy_id(id);
    LIST_ENTRY orphans;
    InitializeListHead(&orphans);
    _Lock(file);
    for (PLIST_ENTRY e = file->event_list.Flink; e != &file->event_list;) {
        auto* ev = CONTAINING_RECORD(e, ucma_event, list);
        e = e->Flink;
        if (ev->ctx != ctx) continue;
        RemoveEntryList(&ev->list);
        InsertTailList(&orphans, &ev->list);
    }
    _Unlock(file);
    // The new ids of connection requests nobody took are destroyed outside the file's
    // mut: their handlers take it.
    while (!IsListEmpty(&orphans)) {
        auto* ev = CONTAINING_RECORD(RemoveHeadList(&orphans), ucma_event, list);
        if (uv_get32(ev->resp + UCMA_EVENT_EVENT) == RDMA_CM_EVENT_CONNECT_REQUEST && ev->cm_id != NULL) rdma_destroy_id(ev->cm_id);
        rdma_free(ev, ev->tag);
    }
    const ULONG reported = ctx->events_reported;
    rdma_free(ctx, kCtxTag);
    return reported;
}

void _FillConn(UCHAR* r, const rdma_cm_event* event, bool datagram)
{
    const rdma_connect_params& p = event->param;
    uv_put32(r + UCMA_EVENT_QP_NUM, p.qp_num);
    const ULONG len = p.private_data != NULL ? p.private_data_len : 0;
    if (datagram) {
        uv_put32(r + UCMA_EVENT_QP_NUM, event->ud.qp_num);
        uv_put32(r + UCMA_EVENT_UD_QKEY, event->ud.qkey);
        ib_copy_ah_attr_to_user(r + UCMA_EVENT_UD_AH, &event->ud.ah_attr);
        if (len != 0) RtlCopyMemory(r + UCMA_EVENT_UD_PRIVATE_DATA, p.private_data, len);
        r[UCMA_EVENT_UD_PRIVATE_DATA_LEN] = (UCHAR)len;
        return;
    }
    if (len != 0) RtlCopyMemory(r + UCMA_EVENT_PRIVATE_DATA, p.private_data, len);
    // The fields after the length byte follow it in the record's order.
    UCHAR* after = r + UCMA_EVENT_PRIVATE_DATA_LEN;
    after[0] = (UCHAR)len;
    after[1] = p.srq;
    after[2] = p.responder_resources;
    after[3] = p.initiator_depth;
    after[4] = p.flow_control;
    after[5] = p.retry_count;
    after[6] = p.rnr_retry_count;
}

}  // namespace

int ucma_event_handler(rdma_cm_id* cm_id, rdma_cm_event* event);

namespace {

int _CreateId(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG out_len)
{
    if (out_len < 4) return -28;
    UCHAR cmd[24];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    _Lock(file);
    ucma_context* ctx = ucma_alloc_ctx(file);
    if (ctx == NULL) {
        _Unlock(file);
        return -12;
    }
    ctx->uid = uv_get64(cmd);
    rdma_cm_id* id = rdma_create_id(ucma_event_handler, ctx, uv_get16(cmd + 16), -1);
    if (IS_ERR(id)) {
        ret = PTR_ERR(id);
    } else {
        ctx->cm_id = id;
        id->owner = PsGetCurrentProcess();
        id->consumer_data = file;
        ULONG handle = ctx->id;
        if (_CopyOut(uv_get64(cmd + 8), &handle, 4) != 0) {
            ret = -14;
            rdma_destroy_id(id);
            ctx->cm_id = NULL;
        }
    }
    if (ret != 0) {
        // Never ready: no other command holds it.
        RemoveEntryList(&ctx->list);
        _RemoveId(ctx);
        rdma_free(ctx, kCtxTag);
    } else {
        _SetReady(ctx);
    }
    _Unlock(file);
    return ret;
}

int _DestroyId(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG out_len)
{
    if (out_len < 4) return -28;
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    mutex_acquire(&ucma_mutex);
    auto* ctx = (ucma_context*)idr_find(&ucma_ctx_idr, (int)uv_get32(cmd + 8));
    if (ctx == NULL || ctx->ready == 0) {
        mutex_release(&ucma_mutex);
        return -2;
    }
    if (ctx->file != file) {
        mutex_release(&ucma_mutex);
        return -22;
    }
    idr_remove(&ucma_ctx_idr, (int)ctx->id);
    mutex_release(&ucma_mutex);
    ucma_put_ctx(ctx);
    (void)_wait_completion_count(&ctx->comp, 0);
    ULONG reported = ucma_free_ctx(ctx);
    return _CopyOut(uv_get64(cmd), &reported, 4);
}

// The commands that name an id and pass on to the CM.
#define UCMA_WITH_CTX(file, id_value, call)                 \
    do {                                                    \
        ucma_context* ctx_ = ucma_get_ctx(file, id_value); \
        if (IS_ERR(ctx_)) return PTR_ERR(ctx_);             \
        rdma_cm_id* cm_ = ctx_->cm_id;                      \
        int r_ = (call);                                    \
        ucma_put_ctx(ctx_);                                 \
        return r_;                                          \
    } while (0)

int _BindAddr(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[40];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    SOCKADDR_INET addr;
    RtlCopyMemory(&addr, cmd + 8, kAddrSize);
    UCMA_WITH_CTX(file, uv_get32(cmd + 36), rdma_bind_addr(cm_, (const SOCKADDR*)&addr));
}

int _ResolveAddr(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[64];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    SOCKADDR_INET src;
    SOCKADDR_INET dst;
    RtlCopyMemory(&src, cmd, kAddrSize);
    RtlCopyMemory(&dst, cmd + 28, kAddrSize);
    const SOCKADDR* s = src.si_family != 0 ? (const SOCKADDR*)&src : NULL;
    UCMA_WITH_CTX(file, uv_get32(cmd + 56), rdma_resolve_addr(cm_, s, (const SOCKADDR*)&dst, uv_get32(cmd + 60)));
}

int _ResolveRoute(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    UCMA_WITH_CTX(file, uv_get32(cmd), rdma_resolve_route(cm_, uv_get32(cmd + 4)));
}

// The path records of an InfiniBand id's route into the query_route response (path
// records at 8 and 72, their count at 192). A route without records gives the device
// address's GIDs and P_Key in the first.
void _RoutePaths(UCHAR* resp, const rdma_cm_id* id)
{
    const int paths = id->path_rec != NULL && id->num_paths > 0 ? (id->num_paths < 2 ? id->num_paths : 2) : 0;
    uv_put32(resp + 192, (ULONG)(id->path_rec != NULL ? id->num_paths : 0));
    if (paths == 0) {
        // An InfiniBand hardware address holds its GID behind a 4-byte queue-pair word,
        // and the broadcast address the partition's P_Key at bytes 8 and 9.
        UCHAR* path = resp + 8;
        RtlCopyMemory(path + IB_USER_PATH_DGID, id->dev_addr.dst_dev_addr + 4, 16);
        RtlCopyMemory(path + IB_USER_PATH_SGID, id->dev_addr.src_dev_addr + 4, 16);
        path[IB_USER_PATH_PKEY] = id->dev_addr.broadcast[9];
        path[IB_USER_PATH_PKEY + 1] = id->dev_addr.broadcast[8];
        return;
    }
    for (int i = 0; i < paths; i++) ib_copy_path_rec_to_user(resp + 8 + 64 * i, &id->path_rec[i]);
}

int _QueryRoute(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG out_len)
{
    if (out_len < 200) return -28;
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ucma_context* ctx = ucma_get_ctx(file, uv_get32(cmd + 8));
    if (IS_ERR(ctx)) return PTR_ERR(ctx);
    UCHAR resp[200] = {};
    rdma_cm_id* id = ctx->cm_id;
    const ULONG addr_len = id->src_addr.si_family == AF_INET6 ? kAddrSize : 16;
    RtlCopyMemory(resp + 136, &id->src_addr, addr_len);
    RtlCopyMemory(resp + 164, &id->dst_addr, id->dst_addr.si_family == AF_INET6 ? kAddrSize : 16);
    if (id->device != NULL) {
        uv_put64(resp, id->device->node_guid);
        resp[196] = id->port_num;
        // An iWARP route has no path records: its path fields stay 0.
        if (rdma_node_get_transport(id->device->node_type) == 0) _RoutePaths(resp, id);
    }
    ucma_put_ctx(ctx);
    return _CopyOut(uv_get64(cmd), resp, sizeof(resp));
}

void _ConnParams(rdma_connect_params* p, const UCHAR* u)
{
    RtlZeroMemory(p, sizeof(*p));
    p->qp_num = uv_get32(u);
    p->private_data = u + UCMA_CONN_PRIVATE_DATA;
    p->private_data_len = u[UCMA_CONN_PRIVATE_DATA_LEN];
    p->srq = u[UCMA_CONN_SRQ];
    p->responder_resources = u[UCMA_CONN_SRQ + 1];
    p->initiator_depth = u[UCMA_CONN_SRQ + 2];
    p->flow_control = u[UCMA_CONN_SRQ + 3];
    p->retry_count = u[UCMA_CONN_SRQ + 4];
    p->rnr_retry_count = u[UCMA_CONN_SRQ + 5];
}

int _Connect(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[kConnParamSize + 8];  // the parameters, the id
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    if (cmd[UCMA_CONN_VALID] == 0) return -22;  // not valid
    rdma_connect_params params;
    _ConnParams(&params, cmd);
    UCMA_WITH_CTX(file, uv_get32(cmd + 272), rdma_connect(cm_, &params));
}

int _Listen(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ucma_context* ctx = ucma_get_ctx(file, uv_get32(cmd));
    if (IS_ERR(ctx)) return PTR_ERR(ctx);
    const LONG requested = (LONG)uv_get32(cmd + 4);
    const ULONG backlog = requested > 0 && requested <= 0xfffe ? (ULONG)requested : 0xffff;
    _Lock(file);
    ctx->backlog = backlog;
    _Unlock(file);
    ret = rdma_listen(ctx->cm_id, (int)backlog);
    ucma_put_ctx(ctx);
    return ret;
}

int _Accept(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[8 + kConnParamSize + 8];  // uid, the parameters, the id
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ucma_context* ctx = ucma_get_ctx(file, uv_get32(cmd + 280));
    if (IS_ERR(ctx)) return PTR_ERR(ctx);
    if (cmd[8 + UCMA_CONN_VALID] != 0) {
        rdma_connect_params params;
        _ConnParams(&params, cmd + 8);
        _Lock(file);
        ctx->uid = uv_get64(cmd);
        _Unlock(file);
        ret = rdma_accept(ctx->cm_id, &params);
    } else {
        ret = rdma_accept(ctx->cm_id, NULL);
    }
    ucma_put_ctx(ctx);
    return ret;
}

int _Reject(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[264];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    UCMA_WITH_CTX(file, uv_get32(cmd), rdma_reject(cm_, cmd + 8, cmd[4]));
}

int _Disconnect(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[4];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    UCMA_WITH_CTX(file, uv_get32(cmd), rdma_disconnect(cm_));
}

int _InitQpAttr(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG out_len)
{
    if (out_len < IB_USER_QP_ATTR_SIZE) return -28;
    UCHAR cmd[16];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    ucma_context* ctx = ucma_get_ctx(file, uv_get32(cmd + 8));
    if (IS_ERR(ctx)) return PTR_ERR(ctx);
    ib_qp_attr attr = {};
    attr.qp_state = (LONG)uv_get32(cmd + 12);
    int mask = 0;
    ret = rdma_init_qp_attr(ctx->cm_id, &attr, &mask);
    ucma_put_ctx(ctx);
    if (ret != 0) return ret;
    UCHAR resp[IB_USER_QP_ATTR_SIZE] = {};
    ib_copy_qp_attr_to_user(resp, &attr);
    uv_put32(resp, (ULONG)mask);
    return _CopyOut(uv_get64(cmd), resp, sizeof(resp));
}

int _GetEvent(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG out_len)
{
    if (out_len < kEventSize) return -28;
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    _Lock(file);
    ib_file* held = ib_file_get(file->filp);
    if (IsListEmpty(&file->event_list)) {
        InterlockedIncrement(&file->waiters);
        _Unlock(file);
        LARGE_INTEGER timeout;
        timeout.QuadPart = kGetEventWait;
        NTSTATUS status = _wait_event_counted(&file->wait, FALSE, &timeout);
        _Lock(file);
        InterlockedDecrement(&file->waiters);
        if (uv_read(&file->closing) != 0)
            ret = -512;
        else if (status != STATUS_SUCCESS)
            ret = status == STATUS_ALERTED ? -512 : -11;
        else if (IsListEmpty(&file->event_list))
            ret = -11;
        if (ret != 0) goto out;
    }
    {
        auto* ev = CONTAINING_RECORD(file->event_list.Flink, ucma_event, list);
        ucma_context* made = NULL;
        if (uv_get32(ev->resp + UCMA_EVENT_EVENT) == RDMA_CM_EVENT_CONNECT_REQUEST) {
            made = ucma_alloc_ctx(file);
            if (made == NULL) {
                ret = -12;
                goto out;
            }
            ev->ctx->backlog++;
            made->cm_id = ev->cm_id;
            ev->cm_id->context = made;
            uv_put32(ev->resp + UCMA_EVENT_ID, made->id);
        }
        if (_CopyOut(uv_get64(cmd), ev->resp, kEventSize) != 0) {
            // The request stays queued as it was: the context made for it goes again,
            // so that a retry makes exactly one.
            if (made != NULL) {
                // Never ready: no other command holds it.
                ev->cm_id->context = ev->ctx;
                ev->ctx->backlog--;
                uv_put32(ev->resp + UCMA_EVENT_ID, ev->ctx->id);
                RemoveEntryList(&made->list);
                _RemoveId(made);
                rdma_free(made, kCtxTag);
            }
            ret = -14;
            goto out;
        }
        // The process has its handle: the context is whole.
        if (made != NULL) _SetReady(made);
        RemoveEntryList(&ev->list);
        // A connection request counts on the listener it arrived on.
        ev->ctx->events_reported++;
        rdma_free(ev, ev->tag);
    }
out:
    _Unlock(file);
    if (held != NULL) _fput(held);
    return ret;
}

int _Notify(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG)
{
    UCHAR cmd[8];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    UCMA_WITH_CTX(file, uv_get32(cmd), rdma_notify(cm_));
}

int _ClipChangeOn(ucma_file* file, NicCtx* adapter, const SOCKADDR_IN6& address, bool add);

int _ClipChange(ucma_file* file, const UCHAR* in, ULONG in_len, bool add)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "[%d:%s] - \n", __LINE__, add ? "ucma_clip_create" : "ucma_clip_delete");
    UCHAR cmd[kAddrSize];
    int ret = _CopyIn(cmd, in, in_len, sizeof(cmd));
    if (ret != 0) return ret;
    SOCKADDR_IN6 address;
    RtlCopyMemory(&address, cmd, sizeof(address));
    if (address.sin6_family != AF_INET6) return -22;
    NicCtx* adapter = tarnet_find_adapter_by_ip((const SOCKADDR*)&address, 0);
    if (adapter == NULL) return -19;
    ret = _ClipChangeOn(file, adapter, address, add);
    tarnet_put_adapter(adapter);
    return ret;
}

// The file's record of `address` in the adapter's current table, or NULL. Under the
// file's lock.
ucma_clip* _FindClip(ucma_file* file, NicCtx* adapter, const SOCKADDR_IN6& address)
{
    clipm_table* table = tarnet_get_clip_table(adapter);
    for (PLIST_ENTRY e = file->clip_list.Flink; e != &file->clip_list; e = e->Flink) {
        auto* clip = CONTAINING_RECORD(e, ucma_clip, list);
        if (clip->adapter == adapter && clip->table == table &&
            RtlEqualMemory(&clip->address.sin6_addr, &address.sin6_addr, 16))
            return clip;
    }
    return NULL;
}

int _ClipChangeOn(ucma_file* file, NicCtx* adapter, const SOCKADDR_IN6& address, bool add)
{
    // The whole change under the file's lock: the record and the table's count move
    // together.
    int ret = 0;
    _Lock(file);
    ucma_clip* clip = _FindClip(file, adapter, address);
    if (add) {
        ucma_clip* fresh = NULL;
        if (clip != NULL && clip->count >= kClipRepeatsPerFile) {
            ret = -28;
        } else if (clip == NULL) {
            fresh = (ucma_clip*)rdma_zalloc(sizeof(ucma_clip), kClipTag);
            if (fresh == NULL) ret = -12;
        }
        if (ret == 0) ret = tarnet_clip_entry_add(adapter, &address);
        if (ret == 0 && fresh != NULL) {
            fresh->adapter = adapter;
            fresh->table = tarnet_get_clip_table(adapter);
            fresh->address = address;
            InsertTailList(&file->clip_list, &fresh->list);
            clip = fresh;
            fresh = NULL;
        }
        if (ret == 0) clip->count++;
        if (fresh != NULL) rdma_free(fresh, kClipTag);
        _Unlock(file);
        return ret;
    }
    // Only what this file added: other files' and the kernel's entries hold their own.
    if (clip == NULL) {
        _Unlock(file);
        return -22;
    }
    ret = tarnet_clip_entry_del(adapter, &clip->address);
    if (--clip->count == 0) {
        RemoveEntryList(&clip->list);
        rdma_free(clip, kClipTag);
    }
    _Unlock(file);
    return ret;
}

int _ClipCreate(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG) { return _ClipChange(file, in, in_len, true); }
int _ClipDelete(ucma_file* file, const UCHAR* in, ULONG in_len, ULONG) { return _ClipChange(file, in, in_len, false); }

int _EventsReady(ucma_file* file)
{
    _Lock(file);
    const int ready = IsListEmpty(&file->event_list) ? 0 : 65;
    _Unlock(file);
    return ready;
}

int ucma_poll(ib_file* filp, LONGLONG timeout)
{
    auto* file = (ucma_file*)filp->private_data;
    if (file == NULL) return 0;
    // Queued events answer at once: the signal that announced them may have been taken
    // by get_event already, and a wait for the next one would hold a ready poll.
    if (_EventsReady(file) != 0) return 65;
    if (uv_read(&file->closing) == 0) {
        InterlockedIncrement(&file->waiters);
        LARGE_INTEGER t;
        t.QuadPart = timeout;
        (void)_wait_event_counted(&file->wait, FALSE, timeout != 0 ? &t : NULL);
        InterlockedDecrement(&file->waiters);
    }
    return _EventsReady(file);
}

int ucma_event_pre_close_notify(ib_file* filp)
{
    auto* file = (ucma_file*)filp->private_data;
    if (file == NULL) return -1;
    const LONG waiters = uv_read(&file->waiters);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "START for file: 0x%p : event_file: 0x%p\n", filp, file);
    InterlockedExchange(&file->closing, 1);
    _Signal(file);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "DONE for file: 0x%p : event_file: 0x%p\n", filp, file);
    return waiters;
}

int ucma_close(ib_file* filp)
{
    auto* file = (ucma_file*)filp->private_data;
    if (file == NULL) return 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
             "ucma_close called for file: 0x%p : ucma_file: 0x%p waiters: %d\n", filp, file, (int)uv_read(&file->waiters));
    InterlockedExchange(&file->closing, 1);
    while (uv_read(&file->waiters) != 0) {
        _Signal(file);
        rdma_usleep(100);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "ucma_close no more waiters: %d\n", (int)uv_read(&file->waiters));
    for (;;) {
        _Lock(file);
        ucma_context* ctx = NULL;
        if (!IsListEmpty(&file->ctx_list)) {
            ctx = CONTAINING_RECORD(RemoveHeadList(&file->ctx_list), ucma_context, list);
            InitializeListHead(&ctx->list);
        }
        _Unlock(file);
        if (ctx == NULL) break;
        _RemoveId(ctx);
        (void)ucma_free_ctx(ctx);
    }
    // Events of contexts already gone cannot remain, but a file may close with none.
    while (!IsListEmpty(&file->event_list)) {
        auto* ev = CONTAINING_RECORD(RemoveHeadList(&file->event_list), ucma_event, list);
        rdma_free(ev, ev->tag);
    }
    // What the file put into CLIP tables leaves with it: from the table it went into,
    // while that table's adapter still has it, whether or not the adapter still has the
    // address. An adapter gone took its table and the entries with it; a newer table of
    // the adapter is not one the entry was in.
    while (!IsListEmpty(&file->clip_list)) {
        auto* clip = CONTAINING_RECORD(RemoveHeadList(&file->clip_list), ucma_clip, list);
        NicCtx* adapter = tarnet_hold_adapter(clip->adapter);
        if (adapter != NULL && tarnet_get_clip_table(adapter) == clip->table)
            for (ULONG i = 0; i < clip->count; i++) (void)tarnet_clip_entry_del(adapter, &clip->address);
        else
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "ucma_close: CLIP entry of a table that is gone\n");
        if (adapter != NULL) tarnet_put_adapter(adapter);
        rdma_free(clip, kClipTag);
    }
    filp->private_data = NULL;
    rdma_free(file, kFileTag);
    return 0;
}

void _QueueDreq(ucma_context* ctx, const UCHAR* request)
{
    auto* ev = (ucma_event*)rdma_zalloc(sizeof(ucma_event), kDreqTag);
    if (ev == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - Out of memory!", "ucma_event_dreq");
        return;
    }
    ev->tag = kDreqTag;
    ev->ctx = ctx;
    ev->cm_id = ctx->cm_id;
    uv_put64(ev->resp + UCMA_EVENT_UID, ctx->uid);
    uv_put32(ev->resp + UCMA_EVENT_ID, ctx->id);
    uv_put32(ev->resp + UCMA_EVENT_EVENT, RDMA_CM_EVENT_DUPLICATE_DREQ);
    USHORT len = uv_get16(request + 32);
    const ULONG copy = len <= 256 ? len : 256;
    RtlCopyMemory(ev->resp + UCMA_EVENT_PRIVATE_DATA, request + 34, copy);
    // The record's length field is 8 bits wide.
    ev->resp[UCMA_EVENT_PRIVATE_DATA_LEN] = (UCHAR)len;
    InsertTailList(&ctx->file->event_list, &ev->list);
    _Signal(ctx->file);
}

}  // namespace

int ucma_event_handler(rdma_cm_id* cm_id, rdma_cm_event* event)
{
    // The id's context is read under the file's lock only: a request's id changes hands
    // there (get_event gives it its own context, and takes it back and frees it when the
    // answer cannot be written), so whose event this is is decided there. The file, which
    // both contexts share, is what the id carries for it; a request's id has its
    // listener's from the CM.
    auto* file = (ucma_file*)cm_id->consumer_data;
    auto* ev = (ucma_event*)rdma_zalloc(sizeof(ucma_event), kEventTag);
    if (ev == NULL) return event->event == RDMA_CM_EVENT_CONNECT_REQUEST ? 1 : 0;
    ev->tag = kEventTag;
    ev->cm_id = cm_id;
    uv_put32(ev->resp + UCMA_EVENT_EVENT, event->event);
    uv_put32(ev->resp + UCMA_EVENT_STATUS, (ULONG)event->status);
    _FillConn(ev->resp, event, cm_id->ps == RDMA_PS_UDP);
    _Lock(file);
    auto* ctx = (ucma_context*)cm_id->context;
    ev->ctx = ctx;
    uv_put64(ev->resp + UCMA_EVENT_UID, ctx->uid);
    uv_put32(ev->resp + UCMA_EVENT_ID, ctx->id);
    if (event->event == RDMA_CM_EVENT_CONNECT_REQUEST) {
        if (ctx->backlog == 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "EDQUOT limit reached on %d\n", (int)ctx->id);
            _Unlock(file);
            rdma_free(ev, kEventTag);
            return -122;
        }
        ctx->backlog--;
    } else if (ctx->cm_id != cm_id) {
        // A request nobody has taken yet still carries its listener's context, which is
        // not its own: the listener's user would read the event as the listener's, and
        // the listener may be going (its id already let go) while its untaken requests
        // are ended, so an event queued for it would outlive it. The request itself stays
        // queued; whoever takes it learns its state from the connection.
        _Unlock(file);
        rdma_free(ev, kEventTag);
        return 0;
    } else if (ctx->uid == 0) {
        // A connection the process has not accepted yet reports nothing.
        _Unlock(file);
        rdma_free(ev, kEventTag);
        return 0;
    }
    InsertTailList(&file->event_list, &ev->list);
    _Signal(file);
    _Unlock(file);
    return 0;
}

#ifdef G7_TEST_SEAMS
rdma_cm_id* ucma_test_cm_id(ib_file* filp, ULONG id)
{
    auto* file = (ucma_file*)filp->private_data;
    ucma_context* ctx = ucma_get_ctx(file, id);
    if (IS_ERR(ctx)) return NULL;
    rdma_cm_id* cm_id = ctx->cm_id;
    ucma_put_ctx(ctx);
    return cm_id;
}

LONG ucma_test_waiters(ib_file* filp)
{
    auto* file = (ucma_file*)filp->private_data;
    return file != NULL ? uv_read(&file->waiters) : -1;
}

ULONG ucma_test_begin_ctx(ib_file* filp)
{
    auto* file = (ucma_file*)filp->private_data;
    _Lock(file);
    ucma_context* ctx = ucma_alloc_ctx(file);
    _Unlock(file);
    return ctx != NULL ? ctx->id : ~0u;
}

void ucma_test_abandon_ctx(ib_file* filp, ULONG id)
{
    auto* file = (ucma_file*)filp->private_data;
    mutex_acquire(&ucma_mutex);
    auto* ctx = (ucma_context*)idr_find(&ucma_ctx_idr, (int)id);
    mutex_release(&ucma_mutex);
    if (ctx == NULL) return;
    _Lock(file);
    RemoveEntryList(&ctx->list);
    _Unlock(file);
    _RemoveId(ctx);
    rdma_free(ctx, kCtxTag);
}

void ucma_test_lock_file(ib_file* filp, bool lock)
{
    auto* file = (ucma_file*)filp->private_data;
    if (lock)
        _Lock(file);
    else
        _Unlock(file);
}
#endif

int ucma_init(void)
{
    RtlZeroMemory(ucma_cmd_table, sizeof(ucma_cmd_table));
    ucma_cmd_table[0] = _CreateId;
    ucma_cmd_table[1] = _DestroyId;
    ucma_cmd_table[2] = _BindAddr;
    ucma_cmd_table[3] = _ResolveAddr;
    ucma_cmd_table[4] = _ResolveRoute;
    ucma_cmd_table[5] = _QueryRoute;
    ucma_cmd_table[6] = _Connect;
    ucma_cmd_table[7] = _Listen;
    ucma_cmd_table[8] = _Accept;
    ucma_cmd_table[9] = _Reject;
    ucma_cmd_table[10] = _Disconnect;
    ucma_cmd_table[11] = _InitQpAttr;
    ucma_cmd_table[12] = _GetEvent;
    ucma_cmd_table[15] = _Notify;
    ucma_cmd_table[16] = _ClipCreate;
    ucma_cmd_table[17] = _ClipDelete;
    idr_init(&ucma_ctx_idr);
    mutex_init(&ucma_mutex);
    return 0;
}

void ucma_cleanup(void)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "[%d:%s] - \n", __LINE__, "ucma_cleanup");
    idr_remove_all(&ucma_ctx_idr);
    idr_destroy(&ucma_ctx_idr);
}

int ucma_open(ib_file* filp)
{
    auto* file = (ucma_file*)rdma_zalloc(sizeof(ucma_file), kFileTag);
    if (file == NULL) return -12;
    filp->ops = &ucma_fops;
    InitializeListHead(&file->ctx_list);
    InitializeListHead(&file->event_list);
    InitializeListHead(&file->clip_list);
    xriw_init_counted_event(&file->wait);
    KeInitializeMutex(&file->mut, 0);
    file->hca = filp->context;
    file->filp = filp;
    filp->private_data = file;
    return 0;
}

LONG ucma_write(ib_file* filp, const void* buf, ULONG len, void* outbuf)
{
    UNREFERENCED_PARAMETER(outbuf);
    auto* file = (ucma_file*)filp->private_data;
    if (len < VERBS_IOCTL_HDR_SIZE || file == NULL) return -22;
    UCHAR hdr[VERBS_IOCTL_HDR_SIZE];
    if (copy_from_user_buf(hdr, buf, sizeof(hdr)) != 0) return -14;
    const ULONG command = uv_get32(hdr);
    const ULONG in = uv_get16(hdr + 12);
    const ULONG out = uv_get16(hdr + 14);
    if (command >= kCmdCount) return -22;
    if (in + VERBS_IOCTL_HDR_SIZE > len) return -22;
    if (ucma_cmd_table[command] == NULL) return -40;
    int ret = ucma_cmd_table[command](file, (const UCHAR*)buf + VERBS_IOCTL_HDR_SIZE, in, out);
    return ret == 0 ? (LONG)len : ret;
}

int ucma_wake_block_threads(ib_file* filp, int closing)
{
    auto* file = (ucma_file*)filp->private_data;
    if (file == NULL) return -1;
    InterlockedExchange(&file->closing, closing);
    const LONG waiters = uv_read(&file->waiters);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "waiters %d\n", (int)waiters);
    _Signal(file);
    return waiters;
}

int ucma_dreq_notify(ib_file* filp, const void* notice)
{
    auto* file = (ucma_file*)filp->private_data;
    if (file == NULL) return -11;
    const auto* request = (const UCHAR*)notice;
    int ret = -11;
    _Lock(file);
    for (PLIST_ENTRY e = file->ctx_list.Flink; e != &file->ctx_list && ret != 0; e = e->Flink) {
        auto* ctx = CONTAINING_RECORD(e, ucma_context, list);
        rdma_cm_id* id = ctx->cm_id;
        if (id == NULL) continue;
        bool match;
        if (id->src_addr.si_family == AF_INET) {
            SOCKADDR_IN remote;
            SOCKADDR_IN local;
            RtlCopyMemory(&remote, request, sizeof(remote));
            RtlCopyMemory(&local, request + 16, sizeof(local));
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
                     "Comparing con addresss (0x%x:%d <-> 0x%x:%d) ? (0x%x:%d <-> 0x%x:%d)\n",
                     id->src_addr.Ipv4.sin_addr.s_addr, id->src_addr.Ipv4.sin_port, id->dst_addr.Ipv4.sin_addr.s_addr,
                     id->dst_addr.Ipv4.sin_port, local.sin_addr.s_addr, local.sin_port, remote.sin_addr.s_addr,
                     remote.sin_port);
            match = id->src_addr.Ipv4.sin_addr.s_addr == local.sin_addr.s_addr &&
                    id->dst_addr.Ipv4.sin_addr.s_addr == remote.sin_addr.s_addr &&
                    id->src_addr.Ipv4.sin_port == local.sin_port && id->dst_addr.Ipv4.sin_port == remote.sin_port;
        } else {
            // The request's 16-byte slots hold an IPv6 connection's addresses without
            // their ports: remote at 0, local at 16.
            IN6_ADDR remote;
            IN6_ADDR local;
            RtlCopyMemory(&remote, request, sizeof(remote));
            RtlCopyMemory(&local, request + 16, sizeof(local));
            char src[46];
            char dst[46];
            char req_local[46];
            char req_remote[46];
            RtlIpv6AddressToStringA(&id->src_addr.Ipv6.sin6_addr, src);
            RtlIpv6AddressToStringA(&id->dst_addr.Ipv6.sin6_addr, dst);
            RtlIpv6AddressToStringA(&local, req_local);
            RtlIpv6AddressToStringA(&remote, req_remote);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM,
                     "Comparing con addresss (%s::%d <-> %s::%d) ? (%s::%d <-> %s::%d)\n", src,
                     id->src_addr.Ipv6.sin6_port, dst, id->dst_addr.Ipv6.sin6_port, req_local, 0, req_remote, 0);
            match = RtlEqualMemory(&id->dst_addr.Ipv6.sin6_addr, request, 16) &&
                    RtlEqualMemory(&id->src_addr.Ipv6.sin6_addr, request + 16, 16);
        }
        if (match) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "Connection FOUND \n");
            _QueueDreq(ctx, request);
            ret = 0;
        }
    }
    _Unlock(file);
    return ret;
}

void dump_ucma_ctx(ib_file* filp)
{
    auto* file = (ucma_file*)filp->private_data;
    if (file == NULL) return;
    _Lock(file);
    for (PLIST_ENTRY e = file->ctx_list.Flink; e != &file->ctx_list; e = e->Flink) {
        auto* ctx = CONTAINING_RECORD(e, ucma_context, list);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "ucma ctx %p cm_id %p\n", ctx, ctx->cm_id);
        if (ctx->cm_id != NULL) rdma_dump_id(ctx->cm_id);
    }
    _Unlock(file);
}

const ib_file_ops ucma_fops = {NULL, ucma_open, ucma_close, ucma_poll, ucma_write, NULL, NULL,
                               ucma_event_pre_close_notify};
