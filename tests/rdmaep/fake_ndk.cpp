// Test only: the scriptable fake of the NDK objects (see fake_ndk.h).
#include "fake_ndk.h"

#include "g7/netio.h"
#include "ndksock_internal.h"

namespace fakendk {

namespace {

FakeNdk* g_current = nullptr;

struct FakeAdapter {
    NDK_ADAPTER a;
};
struct FakePd {
    NDK_PD pd;
};
struct FakeMr {
    NDK_MR mr;
    ULONG token;
};
struct FakeConnector {
    NDK_CONNECTOR c;
};

}  // namespace

namespace {

// A first-in first-out queue that keeps its slots: a popped slot, and the SGE vector in
// it, is reused by a later push, so that a warm bench posts and completes without a heap
// allocation (a deque frees and takes a chunk every few entries). Its capacity is a power
// of two, so that a position wraps with a mask rather than a division.
//
// It is changed only under the fake's lock. Its count is also kept where a reader without
// the lock may look (SettledEmpty): a poll of an empty CQ reads it the way a device's consumer
// reads the next entry's valid bit, without a lock.
template <typename T>
class Ring {
public:
    bool empty() const { return Count() == 0; }
    size_t size() const { return Count(); }
    // Empty as last changed under the lock, read without it.
    bool SettledEmpty() const { return count_.load(std::memory_order_acquire) == 0; }
    T& front() { return slots_[head_]; }
    T& operator[](size_t i) { return slots_[(head_ + i) & mask_]; }
    void pop_front()
    {
        head_ = (head_ + 1) & mask_;
        SetCount(Count() - 1);
    }
    void clear()
    {
        head_ = 0;
        SetCount(0);
    }
    // The slot a push fills, at the back; its previous contents are the caller's to overwrite.
    T& push_slot()
    {
        const size_t count = Count();
        if (count == slots_.size()) Grow();
        T& slot = slots_[(head_ + count) & mask_];
        SetCount(count + 1);
        pushes_++;
        return slot;
    }
    void push_back(const T& v) { push_slot() = v; }
    // Entries ever pushed, read under the lock.
    size_t pushes() const { return pushes_; }

private:
    size_t Count() const { return count_.load(std::memory_order_relaxed); }
    void SetCount(size_t n) { count_.store(n, std::memory_order_release); }
    void Grow()
    {
        std::vector<T> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        const size_t count = Count();
        for (size_t i = 0; i < count; i++) bigger[i] = std::move((*this)[i]);
        slots_.swap(bigger);
        head_ = 0;
        mask_ = slots_.size() - 1;
    }

    std::vector<T> slots_;
    size_t head_ = 0;
    std::atomic<size_t> count_{0};
    size_t mask_ = 0;
    size_t pushes_ = 0;
};

}  // namespace

struct FakeCq {
    NDK_CQ cq;
    NDK_FN_CQ_NOTIFICATION_CALLBACK* notify;
    PVOID ctx;
    // Set by an arm, taken by the notification it gives: a doorbell, written without the lock.
    std::atomic<bool> armed{false};
    Ring<NDK_RESULT_EX> results;
    // With arm_fires_on_new_only: the results pushed when the CQ was last armed.
    size_t armed_at = 0;
};

struct FakeQp {
    NDK_QP qp;
    PVOID ctx;
    FakeCq* rcq;
    FakeCq* scq;
    Ring<Posted> sends;
    Ring<Posted> recvs;
    // Flushed (in the error state): a later post completes at once, flushed, as on a
    // provider's QP.
    bool flushed = false;
};

namespace {

template <typename T>
void InitHeader(T* o, ULONG type, const void* dispatch)
{
    memset(static_cast<void*>(o), 0, sizeof(*o));
    o->Version = NDK_VERSION{2, 0};
    o->ObjectType = type;
    o->Dispatch = static_cast<decltype(o->Dispatch)>(dispatch);
}

// The installed fake, read straight from its global: every NDK call starts here.
FakeNdk& F() { return *g_current; }

// ---- Pending completions, run on a system worker thread ----

struct Pending {
    PIO_WORKITEM item;
    int kind;  // 0 create, 1 request, 2 close
    NDK_FN_CREATE_COMPLETION* create;
    NDK_FN_REQUEST_COMPLETION* request;
    NDK_FN_CLOSE_COMPLETION* close;
    PVOID ctx;
    NTSTATUS status;
    NDK_OBJECT_HEADER* object;
};

void RunPending(PDEVICE_OBJECT, PVOID context)
{
    auto* p = static_cast<Pending*>(context);
    if (p->kind == 0) p->create(p->ctx, p->status, p->object);
    if (p->kind == 1) p->request(p->ctx, p->status);
    if (p->kind == 2) p->close(p->ctx);
    IoFreeWorkItem(p->item);
    delete p;
}

// Notifies both CQs of a post that met a flushed QP. The DPC runs beside the endpoint's
// close, which may free a CQ the DPC has just read: a CQ's close waits for a running DPC
// (one that counted itself before it read the CQ sees the CQ gone), unless the close is
// the DPC's own, made from the notification.
KDPC g_flushed_post_dpc;
std::atomic<int> g_flushed_posts_notifying{0};
thread_local bool t_notifying_flushed_post = false;

void NotifyFlushedPost(PKDPC, PVOID, PVOID, PVOID)
{
    g_flushed_posts_notifying.fetch_add(1);
    t_notifying_flushed_post = true;
    if (FakeNdk* f = g_current; f != nullptr) {
        f->NotifySend();
        f->NotifyReceive();
    }
    t_notifying_flushed_post = false;
    g_flushed_posts_notifying.fetch_sub(1);
}

void WaitForFlushedPostNotifications()
{
    if (t_notifying_flushed_post) return;
    while (g_flushed_posts_notifying.load() != 0) std::this_thread::yield();
}

// Every CQ notification the fake runs (from a test's thread as from the DPC) counts itself
// before it reads the CQ, and a CQ's close waits until none runs, as a provider's close
// returns only once the CQ's notification is no longer running: a notification may use
// its CQ to its last instruction. A close made from within a notification does not wait
// for itself.
std::atomic<int> g_notifications_running{0};
thread_local int t_notification_depth = 0;

void WaitForRunningNotifications()
{
    if (t_notification_depth != 0) return;
    while (g_notifications_running.load() != 0) std::this_thread::yield();
}

void Defer(Pending* p)
{
    p->item = IoAllocateWorkItem(nullptr);
    IoQueueWorkItem(p->item, RunPending, DelayedWorkQueue, p);
}

// ---- Close ----

template <typename T>
NTSTATUS CloseAs(NDK_OBJECT_HEADER* o, NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx, std::string_view name,
                 int FakeNdk::*live)
{
    NTSTATUS status;
    if (F().Enter(name, &status, 0, o)) return status;
    {
        FakeLock lk(F().mu);
        F().*live -= 1;
        if (F().*live < 0) ADD_FAILURE() << name << " of an object never made";
        if constexpr (std::is_same_v<T, FakeCq>) {
            if (F().send_cq == reinterpret_cast<FakeCq*>(o)) F().send_cq = nullptr;
            if (F().recv_cq == reinterpret_cast<FakeCq*>(o)) F().recv_cq = nullptr;
        }
        if constexpr (std::is_same_v<T, FakeQp>) F().qp = nullptr;
    }
    if constexpr (std::is_same_v<T, FakeCq>) {
        WaitForFlushedPostNotifications();
        WaitForRunningNotifications();
    }
    delete reinterpret_cast<T*>(o);
    if (F().pend && fn != nullptr) {
        F().CompleteClose(fn, ctx);
        return STATUS_PENDING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NoExtension(NDK_OBJECT_HEADER*, const GUID*, ULONG, PVOID*) { return STATUS_NOT_SUPPORTED; }

// ---- Adapter ----

NTSTATUS SetPause(NDK_ADAPTER*, NDK_ADAPTER_PAUSE_REGISTRATION* r)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.SetNdkPauseCallback", &status, r->Callback != nullptr, r->Context)) return status;
    FakeLock lk(F().mu);
    F().pause = r->Callback != nullptr ? r : nullptr;
    return STATUS_SUCCESS;
}

NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE g_pause_interface = {SetPause};

NTSTATUS AdapterQueryExtension(NDK_OBJECT_HEADER*, const GUID*, ULONG version, PVOID* out)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.QueryExtensionInterface", &status, version)) return status;
    *out = &g_pause_interface;
    return STATUS_SUCCESS;
}

NTSTATUS QueryAdapterInfo(NDK_ADAPTER*, NDK_ADAPTER_INFO* info, ULONG* size)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.QueryAdapterInfo", &status, *size)) return status;
    if (*size < sizeof(NDK_ADAPTER_INFO)) {
        *size = sizeof(NDK_ADAPTER_INFO);
        return STATUS_BUFFER_TOO_SMALL;
    }
    *info = F().info;
    return STATUS_SUCCESS;
}

extern const NDK_PD_DISPATCH g_pd_dispatch;
extern const NDK_CQ_DISPATCH g_cq_dispatch;
extern const NDK_MR_DISPATCH g_mr_dispatch;
extern const NDK_QP_DISPATCH g_qp_dispatch;
extern const NDK_CONNECTOR_DISPATCH g_connector_dispatch;

template <typename T>
NTSTATUS Made(NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, T* object, T** out)
{
    {
        FakeLock lk(F().mu);
        F().created++;
    }
    if (F().pend) {
        F().CompleteCreate(fn, ctx, STATUS_SUCCESS, NdkSockHeader(object));
        return STATUS_PENDING;
    }
    *out = object;
    return STATUS_SUCCESS;
}

NTSTATUS CreateCq(NDK_ADAPTER*, ULONG depth, NDK_FN_CQ_NOTIFICATION_CALLBACK* notify, PVOID nctx, GROUP_AFFINITY*,
                  NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NDK_CQ** out)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.CreateCq", &status, depth, nctx)) return status;
    auto* cq = new FakeCq();
    InitHeader(&cq->cq, NdkCompletionQueue, &g_cq_dispatch);
    cq->notify = notify;
    cq->ctx = nctx;
    {
        FakeLock lk(F().mu);
        F().live_cqs++;
        if (notify == NdkSockRecvCqNotify) F().recv_cq = cq;
        if (notify == NdkSockSendCqNotify) F().send_cq = cq;
    }
    return Made(fn, ctx, &cq->cq, out);
}

NTSTATUS CreatePd(NDK_ADAPTER*, NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NDK_PD** out)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.CreatePd", &status)) return status;
    auto* pd = new FakePd();
    InitHeader(&pd->pd, NdkProtectionDomain, &g_pd_dispatch);
    {
        FakeLock lk(F().mu);
        F().live_pds++;
    }
    return Made(fn, ctx, &pd->pd, out);
}

NTSTATUS CreateConnector(NDK_ADAPTER*, NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NDK_CONNECTOR** out)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.CreateConnector", &status)) return status;
    auto* c = new FakeConnector();
    InitHeader(&c->c, NdkConnector, &g_connector_dispatch);
    {
        FakeLock lk(F().mu);
        F().live_connectors++;
    }
    return Made(fn, ctx, &c->c, out);
}

NTSTATUS BuildLam(NDK_ADAPTER*, MDL* mdl, SIZE_T length, NDK_FN_REQUEST_COMPLETION*, PVOID,
                  NDK_LOGICAL_ADDRESS_MAPPING* lam, ULONG* lam_size, ULONG* fbo)
{
    FakeNdk& f = F();
    NTSTATUS status;
    if (f.Enter("FakeNdk.BuildLam", &status, (ULONG)length)) return status;
    const ULONG_PTR va = (ULONG_PTR)MmGetMdlVirtualAddress(mdl);
    const ULONG pages = (ULONG)(((va & 0xFFF) + length + 0xFFF) / 0x1000);
    const ULONG need = NDK_LAM_HEAD_SIZE + 8 * pages;
    if (*lam_size < need) {
        *lam_size = need;
        return STATUS_BUFFER_TOO_SMALL;
    }
    lam->AdapterPageCount = pages;
    // A test scripts its pages before the calls that take them; without a script the
    // pages are the buffer's own and there is no cursor to move.
    if (f.scripted_pages.empty()) {
        for (ULONG i = 0; i < pages; i++) lam->AdapterPageAddress[i] = (va & ~(ULONG_PTR)0xFFF) + (ULONG64)i * 0x1000;
        *fbo = (ULONG)(va & 0xFFF);
        *lam_size = need;
        return STATUS_SUCCESS;
    }
    FakeLock lk(f.mu);
    const size_t scripted = f.scripted_pages.size();
    size_t cursor = f.page_cursor;
    for (ULONG i = 0; i < pages; i++) {
        if (cursor < scripted)
            lam->AdapterPageAddress[i] = f.scripted_pages[cursor++];
        else
            lam->AdapterPageAddress[i] = (va & ~(ULONG_PTR)0xFFF) + (ULONG64)i * 0x1000;
    }
    f.page_cursor = cursor;
    *fbo = (ULONG)(va & 0xFFF);
    *lam_size = need;
    return STATUS_SUCCESS;
}

void ReleaseLam(NDK_ADAPTER*, NDK_LOGICAL_ADDRESS_MAPPING*) { F().Enter("FakeNdk.ReleaseLam", nullptr); }

const NDK_ADAPTER_DISPATCH g_adapter_dispatch = {AdapterQueryExtension, QueryAdapterInfo, CreateCq, CreatePd,
                                                 nullptr,               CreateConnector,  nullptr,  BuildLam,
                                                 ReleaseLam};

NTSTATUS OpenAdapter(PWSK_CLIENT, NDK_VERSION version, NET_IFINDEX, NDK_ADAPTER** out)
{
    NTSTATUS status;
    *out = nullptr;
    if (F().Enter("FakeNdk.OpenAdapter", &status, *reinterpret_cast<ULONG*>(&version))) return status;
    auto* a = new FakeAdapter();
    InitHeader(&a->a, NdkAdapter, &g_adapter_dispatch);
    FakeLock lk(F().mu);
    F().live_adapters++;
    *out = &a->a;
    return STATUS_SUCCESS;
}

NTSTATUS CloseAdapter(PWSK_CLIENT, NDK_ADAPTER* a)
{
    F().Enter("FakeNdk.CloseAdapter", nullptr);
    {
        FakeLock lk(F().mu);
        if (--F().live_adapters < 0) ADD_FAILURE() << "close of an adapter never opened";
    }
    delete reinterpret_cast<FakeAdapter*>(a);
    return STATUS_SUCCESS;
}

// ---- PD ----

NTSTATUS ClosePd(NDK_OBJECT_HEADER* o, NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx)
{
    return CloseAs<FakePd>(o, fn, ctx, "FakeNdk.ClosePd", &FakeNdk::live_pds);
}

NTSTATUS CreateMr(NDK_PD*, BOOLEAN fast, NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NDK_MR** out)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.CreateMr", &status, fast)) return status;
    auto* mr = new FakeMr();
    InitHeader(&mr->mr, NdkMemoryRegion, &g_mr_dispatch);
    {
        FakeLock lk(F().mu);
        F().live_mrs++;
        mr->token = F().next_token++;
    }
    return Made(fn, ctx, &mr->mr, out);
}

NTSTATUS CreateQp(NDK_PD*, NDK_CQ* rcq, NDK_CQ* icq, PVOID qctx, ULONG rdepth, ULONG sdepth, ULONG, ULONG, ULONG,
                  NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NDK_QP** out)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.CreateQp", &status, rdepth << 16 | sdepth, qctx)) return status;
    auto* qp = new FakeQp();
    InitHeader(&qp->qp, NdkQueuePair, &g_qp_dispatch);
    qp->ctx = qctx;
    qp->rcq = reinterpret_cast<FakeCq*>(rcq);
    qp->scq = reinterpret_cast<FakeCq*>(icq);
    {
        FakeLock lk(F().mu);
        F().live_qps++;
        F().qp = qp;
    }
    return Made(fn, ctx, &qp->qp, out);
}

NTSTATUS PrivilegedToken(NDK_PD*, ULONG* token)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.GetPrivilegedMemoryRegionToken", &status)) return status;
    *token = 0xAB;
    return STATUS_SUCCESS;
}

const NDK_PD_DISPATCH g_pd_dispatch = {ClosePd, NoExtension, CreateMr, nullptr, nullptr, CreateQp, nullptr,
                                       PrivilegedToken};

// ---- CQ ----

NTSTATUS CloseCq(NDK_OBJECT_HEADER* o, NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx)
{
    return CloseAs<FakeCq>(o, fn, ctx, "FakeNdk.CloseCq", &FakeNdk::live_cqs);
}

void ArmCq(NDK_CQ* cq, ULONG trigger)
{
    FakeNdk& f = F();
    f.Enter("FakeNdk.ArmCq", nullptr, trigger, cq);
    auto* c = reinterpret_cast<FakeCq*>(cq);
    if (f.arm_fires_on_new_only) {
        FakeLock lk(f.mu);
        c->armed_at = c->results.pushes();
    }
    c->armed.store(true, std::memory_order_release);
}

template <typename R>
ULONG GetResults(NDK_CQ* cq, R* out, ULONG count, std::string_view name)
{
    FakeNdk& f = F();
    f.Enter(name, nullptr, count, cq);
    auto* c = reinterpret_cast<FakeCq*>(cq);
    // The drain's last poll finds nothing: it needs no lock to find that out.
    if (c->results.SettledEmpty()) return 0;
    FakeLock lk(f.mu);
    ULONG n = 0;
    while (n < count && !c->results.empty()) {
        memcpy(&out[n], &c->results.front(), sizeof(R));
        c->results.pop_front();
        n++;
    }
    return n;
}

ULONG GetCqResults(NDK_CQ* cq, NDK_RESULT* out, ULONG count)
{
    return GetResults(cq, out, count, "FakeNdk.GetCqResults");
}
ULONG GetCqResultsEx(NDK_CQ* cq, NDK_RESULT_EX* out, ULONG count)
{
    return GetResults(cq, out, count, "FakeNdk.GetCqResultsEx");
}

NTSTATUS Moderation(NDK_CQ* cq, ULONG interval, ULONG count)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.ControlCqInterruptModeration", &status, interval, cq)) return status;
    if (count != 0xFFFFFFFF) ADD_FAILURE() << "moderation count " << count;
    return STATUS_SUCCESS;
}

const NDK_CQ_DISPATCH g_cq_dispatch = {CloseCq, NoExtension, nullptr, ArmCq, GetCqResults, Moderation, GetCqResultsEx};

// ---- MR ----

NTSTATUS CloseMr(NDK_OBJECT_HEADER* o, NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx)
{
    return CloseAs<FakeMr>(o, fn, ctx, "FakeNdk.CloseMr", &FakeNdk::live_mrs);
}

NTSTATUS InitFastRegisterMr(NDK_MR*, ULONG pages, BOOLEAN remote, NDK_FN_REQUEST_COMPLETION* fn, PVOID ctx)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.InitializeFastRegisterMr", &status, pages)) return status;
    if (!remote) ADD_FAILURE() << "fast-register region without remote access";
    if (F().pend) {
        F().CompleteRequest(fn, ctx, STATUS_SUCCESS);
        return STATUS_PENDING;
    }
    return STATUS_SUCCESS;
}

ULONG RemoteToken(NDK_MR* mr) { return reinterpret_cast<FakeMr*>(mr)->token; }
ULONG LocalToken(NDK_MR* mr) { return reinterpret_cast<FakeMr*>(mr)->token; }

const NDK_MR_DISPATCH g_mr_dispatch = {CloseMr, NoExtension, nullptr, nullptr, InitFastRegisterMr, RemoteToken,
                                       LocalToken};

// ---- QP ----

NTSTATUS CloseQp(NDK_OBJECT_HEADER* o, NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx)
{
    return CloseAs<FakeQp>(o, fn, ctx, "FakeNdk.CloseQp", &FakeNdk::live_qps);
}

void NotifyCq(FakeCq* cq);

void Flush(NDK_QP* q)
{
    F().Enter("FakeNdk.Flush", nullptr);
    auto* qp = reinterpret_cast<FakeQp*>(q);
    {
        FakeLock lk(F().mu);
        qp->flushed = true;
        if (!F().flush_keeps_sends) {
            for (size_t i = 0; i < qp->sends.size(); i++)
                qp->scq->results.push_back({STATUS_CANCELLED, 0, qp->ctx, qp->sends[i].context, 0, 0, 0});
            qp->sends.clear();
        }
        for (size_t i = 0; i < qp->recvs.size(); i++)
            qp->rcq->results.push_back({STATUS_CANCELLED, 0, qp->ctx, qp->recvs[i].context, NDK_OP_TYPE_RECEIVE, 0, 0});
        qp->recvs.clear();
    }
    F().NotifySend();
    F().NotifyReceive();
    // An earlier endpoint's QP (no longer the one the test drives) completes into its own
    // CQs, as a provider's would.
    if (qp->scq != F().CqUnderLock(&FakeNdk::send_cq)) NotifyCq(qp->scq);
    if (qp->rcq != F().CqUnderLock(&FakeNdk::recv_cq)) NotifyCq(qp->rcq);
}

// What a post hands the QP; its SGEs are copied into the queue's slot.
struct PostArgs {
    PVOID context;
    ULONG kind;  // NdkSockRequestType, or 0 for a receive
    const NDK_SGE* sges;
    ULONG sge_count;
    ULONG flags;
    NDK_MR* mr;
    ULONG64 base;
    ULONG64 length;
    ULONG page_count;
    ULONG token;
};

void Fill(Posted& slot, const PostArgs& a)
{
    slot.context = a.context;
    slot.kind = a.kind;
    slot.sges.assign(a.sges, a.sges + a.sge_count);
    slot.flags = a.flags;
    slot.mr = a.mr;
    slot.base = a.base;
    slot.length = a.length;
    slot.page_count = a.page_count;
    slot.token = a.token;
}

__attribute__((noinline, cold)) void PostOverlapped(FakeNdk& f)
{
    int most = f.most_posting.load(std::memory_order_relaxed);
    while (most < 2 && !f.most_posting.compare_exchange_weak(most, 2, std::memory_order_relaxed)) {
    }
}

NTSTATUS Post(NDK_QP* q, const PostArgs& a, std::string_view name)
{
    FakeNdk& f = F();
    // Two posts at once would break the submit order the library promises. The mark is
    // set by an exchange, so the first post that starts while another runs sees it; a
    // post that ran alone clears it with a plain store.
    if (f.posting.exchange(1, std::memory_order_acq_rel) != 0) PostOverlapped(f);
    if (__builtin_expect(f.most_posting.load(std::memory_order_relaxed) == 0, 0)) {
        int none = 0;
        f.most_posting.compare_exchange_strong(none, 1, std::memory_order_relaxed);
    }
    NTSTATUS status = STATUS_SUCCESS;
    bool flushed = false;
    if (!f.Enter(name, &status, a.flags, a.context)) {
        auto* qp = reinterpret_cast<FakeQp*>(q);
        FakeLock lk(f.mu);
        flushed = qp->flushed;
        if (flushed && a.kind == 0)
            qp->rcq->results.push_back({STATUS_CANCELLED, 0, qp->ctx, a.context, NDK_OP_TYPE_RECEIVE, 0, 0});
        else if (flushed)
            qp->scq->results.push_back({STATUS_CANCELLED, 0, qp->ctx, a.context, 0, 0, 0});
        else if (a.kind == 0)
            Fill(qp->recvs.push_slot(), a);
        else if (f.complete_on_post)
            qp->scq->results.push_back({STATUS_SUCCESS, 0, qp->ctx, a.context, 0, 0, 0});
        else
            Fill(qp->sends.push_slot(), a);
    }
    f.posting.store(0, std::memory_order_release);
    // The flushed completion is notified as the provider's DPC would, not inside the post.
    if (flushed) KeInsertQueueDpc(&g_flushed_post_dpc, nullptr, nullptr);
    if (f.after_post) f.after_post();
    return status;
}

NTSTATUS Send(NDK_QP* q, PVOID ctx, const NDK_SGE* sge, ULONG n, ULONG flags)
{
    return Post(q, PostArgs{ctx, NdkSockRequestSend, sge, n, flags, nullptr, 0, 0, 0, 0}, "FakeNdk.Send");
}
NTSTATUS SendAndInvalidate(NDK_QP* q, PVOID ctx, const NDK_SGE* sge, ULONG n, ULONG flags, ULONG token)
{
    return Post(q, PostArgs{ctx, NdkSockRequestSend, sge, n, flags, nullptr, 0, 0, 0, token},
                "FakeNdk.SendAndInvalidate");
}
NTSTATUS Receive(NDK_QP* q, PVOID ctx, const NDK_SGE* sge, ULONG n)
{
    return Post(q, PostArgs{ctx, 0, sge, n, 0, nullptr, 0, 0, 0, 0}, "FakeNdk.Receive");
}
NTSTATUS FastRegister(NDK_QP* q, PVOID ctx, NDK_MR* mr, ULONG pages, const NDK_LOGICAL_ADDRESS*, ULONG fbo,
                      SIZE_T length, const VOID* base, ULONG flags)
{
    if (fbo != 0) ADD_FAILURE() << "first-byte offset " << fbo;
    return Post(q, PostArgs{ctx, NdkSockRequestFastRegister, nullptr, 0, flags, mr, (ULONG64)base, length, pages, 0},
                "FakeNdk.FastRegister");
}
NTSTATUS Invalidate(NDK_QP* q, PVOID ctx, NDK_OBJECT_HEADER* mr, ULONG flags)
{
    return Post(q,
                PostArgs{ctx, NdkSockRequestInvalidate, nullptr, 0, flags, reinterpret_cast<NDK_MR*>(mr), 0, 0, 0, 0},
                "FakeNdk.Invalidate");
}
NTSTATUS Read(NDK_QP* q, PVOID ctx, const NDK_SGE* sge, ULONG n, ULONG64, ULONG, ULONG flags)
{
    return Post(q, PostArgs{ctx, NdkSockRequestRead, sge, n, flags, nullptr, 0, 0, 0, 0}, "FakeNdk.Read");
}
NTSTATUS Write(NDK_QP* q, PVOID ctx, const NDK_SGE* sge, ULONG n, ULONG64, ULONG, ULONG flags)
{
    return Post(q, PostArgs{ctx, NdkSockRequestWrite, sge, n, flags, nullptr, 0, 0, 0, 0}, "FakeNdk.Write");
}

const NDK_QP_DISPATCH g_qp_dispatch = {CloseQp,      NoExtension, Flush, Send, Receive,          nullptr,
                                       FastRegister, Invalidate,  Read,  Write, SendAndInvalidate};

// ---- Connector ----

NTSTATUS CloseConnector(NDK_OBJECT_HEADER* o, NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx)
{
    return CloseAs<FakeConnector>(o, fn, ctx, "FakeNdk.CloseConnector", &FakeNdk::live_connectors);
}

NTSTATUS Connect(NDK_CONNECTOR*, NDK_QP*, const SOCKADDR*, ULONG src_len, const SOCKADDR*, ULONG dst_len, ULONG,
                 ULONG, const VOID* pdata, ULONG plen, NDK_FN_REQUEST_COMPLETION* fn, PVOID ctx)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.Connect", &status, plen, const_cast<VOID*>(pdata))) return status;
    if (src_len == 0 || dst_len == 0) ADD_FAILURE() << "connect with an address of length 0";
    if (F().on_connect) F().on_connect();
    if (F().pend) {
        F().CompleteRequest(fn, ctx, STATUS_SUCCESS);
        return STATUS_PENDING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CompleteConnect(NDK_CONNECTOR*, NDK_FN_DISCONNECT_EVENT_CALLBACK* ev, PVOID evctx,
                         NDK_FN_REQUEST_COMPLETION* fn, PVOID ctx)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.CompleteConnect", &status)) return status;
    {
        FakeLock lk(F().mu);
        F().disconnect_event = ev;
        F().disconnect_context = evctx;
    }
    if (F().pend) {
        F().CompleteRequest(fn, ctx, STATUS_SUCCESS);
        return STATUS_PENDING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS GetConnectionData(NDK_CONNECTOR*, ULONG* in, ULONG* out, VOID* pdata, ULONG* plen)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.GetConnectionData", &status)) return status;
    if (pdata != nullptr) ADD_FAILURE() << "private data asked for";
    *in = F().inbound_read_limit;
    *out = F().outbound_read_limit;
    *plen = 0;
    return STATUS_SUCCESS;
}

NTSTATUS GetLocalAddress(NDK_CONNECTOR*, SOCKADDR* address, ULONG* length)
{
    NTSTATUS status;
    if (F().Enter("FakeNdk.GetLocalAddress", &status, *length)) return status;
    if (*length < sizeof(SOCKADDR_IN)) return STATUS_BUFFER_TOO_SMALL;
    auto* in = reinterpret_cast<SOCKADDR_IN*>(address);
    in->sin_port = 0x3412;  // the port the connect took
    *length = sizeof(SOCKADDR_IN);
    return STATUS_SUCCESS;
}

const NDK_CONNECTOR_DISPATCH g_connector_dispatch = {
    CloseConnector, NoExtension, Connect, nullptr, CompleteConnect, nullptr, nullptr, GetConnectionData,
    GetLocalAddress, nullptr, nullptr};

void NotifyCq(FakeCq* cq)
{
    // An armed CQ with results notifies once: the exchange takes the arm, so two callers
    // cannot both run the notification.
    if (cq == nullptr || !cq->armed.load(std::memory_order_acquire) || cq->results.SettledEmpty()) return;
    if (g_current->arm_fires_on_new_only) {
        FakeLock lk(g_current->mu);
        if (cq->results.pushes() == cq->armed_at) return;
    }
    if (!cq->armed.exchange(false, std::memory_order_acq_rel)) return;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    cq->notify(cq->ctx, STATUS_SUCCESS);
    KeLowerIrql(old);
}

}  // namespace

FakeNdk* Current() { return g_current; }

FakeNdk::FakeNdk(g7::Machine& m) : machine(m)
{
    info = AmpleInfo();
    g_current = this;
    KeInitializeDpc(&g_flushed_post_dpc, NotifyFlushedPost, nullptr);
}

FakeNdk::~FakeNdk()
{
    // A flushed post's notification still queued or running reads this fake.
    KeRemoveQueueDpc(&g_flushed_post_dpc);
    WaitForFlushedPostNotifications();
    g_current = nullptr;
}

void FakeNdk::Install()
{
    NdkSockGlobalState.OpenAdapter = OpenAdapter;
    NdkSockGlobalState.CloseAdapter = CloseAdapter;
}

bool FakeNdk::EnterRecorded(std::string_view name, NTSTATUS* status, ULONG flags, PVOID context)
{
    // The log and the hook get the call's name without its "FakeNdk." prefix.
    if (record) {
        FakeLock lk(mu);
        calls.push_back({std::string(name.substr(8)), KeGetCurrentIrql(), flags, context});
    }
    if (on_call) on_call(std::string(name.substr(8)));
    NTSTATUS s = STATUS_UNSUCCESSFUL;
    if (!g7::ShouldFail(name, &s)) return false;
    if (status != nullptr) *status = s;
    return status != nullptr;
}

void FakeNdk::CompleteCreate(NDK_FN_CREATE_COMPLETION* fn, PVOID ctx, NTSTATUS status, NDK_OBJECT_HEADER* object)
{
    Defer(new Pending{nullptr, 0, fn, nullptr, nullptr, ctx, status, object});
}
void FakeNdk::CompleteRequest(NDK_FN_REQUEST_COMPLETION* fn, PVOID ctx, NTSTATUS status)
{
    Defer(new Pending{nullptr, 1, nullptr, fn, nullptr, ctx, status, nullptr});
}
void FakeNdk::CompleteClose(NDK_FN_CLOSE_COMPLETION* fn, PVOID ctx)
{
    Defer(new Pending{nullptr, 2, nullptr, nullptr, fn, ctx, STATUS_SUCCESS, nullptr});
}

std::vector<Call> FakeNdk::Calls()
{
    FakeLock lk(mu);
    return calls;
}

std::vector<Call> FakeNdk::Calls(const std::string& name)
{
    FakeLock lk(mu);
    std::vector<Call> out;
    for (auto& c : calls)
        if (c.name == name) out.push_back(c);
    return out;
}

size_t FakeNdk::Count(const std::string& name) { return Calls(name).size(); }

void FakeNdk::ClearCalls()
{
    FakeLock lk(mu);
    calls.clear();
}

int FakeNdk::Live() const { return live_adapters + live_pds + live_cqs + live_mrs + live_qps + live_connectors; }

std::vector<Posted> FakeNdk::TakeSends()
{
    FakeLock lk(mu);
    std::vector<Posted> out;
    if (qp == nullptr) return out;
    for (size_t i = 0; i < qp->sends.size(); i++) out.push_back(qp->sends[i]);
    return out;
}

std::vector<Posted> FakeNdk::Receives()
{
    FakeLock lk(mu);
    std::vector<Posted> out;
    if (qp != nullptr)
        for (size_t i = 0; i < qp->recvs.size(); i++) out.push_back(qp->recvs[i]);
    return out;
}

size_t FakeNdk::PendingSends()
{
    FakeLock lk(mu);
    return qp == nullptr ? 0 : qp->sends.size();
}

void FakeNdk::CompleteSends(size_t n, NTSTATUS status)
{
    FakeLock lk(mu);
    for (size_t i = 0; i < n && !qp->sends.empty(); i++) {
        const Posted& p = qp->sends.front();
        ULONG bytes = 0;
        for (auto& s : p.sges) bytes += s.Length;
        qp->scq->results.push_back({status, bytes, qp->ctx, p.context, 0, 0, 0});
        qp->sends.pop_front();
    }
}

void FakeNdk::CompleteReceive(const void* data, ULONG bytes, NTSTATUS status, ULONG type, ULONG64 type_output)
{
    FakeLock lk(mu);
    ASSERT_FALSE(qp->recvs.empty());
    // Popped, the slot stays as it is until the next push reuses it.
    const Posted& p = qp->recvs.front();
    qp->recvs.pop_front();
    ULONG left = bytes;
    const auto* src = static_cast<const UCHAR*>(data);
    for (auto& s : p.sges) {
        const ULONG n = left < s.Length ? left : s.Length;
        if (data != nullptr) memcpy(reinterpret_cast<void*>(s.LogicalAddress), src, n);
        src += n;
        left -= n;
    }
    qp->rcq->results.push_back({status, bytes, qp->ctx, p.context, type, 0, type_output});
}

// The CQs are read under the lock their creation sets them under: the endpoint being
// made anew (a reconnection) may set them meanwhile.
void FakeNdk::NotifySend() { NotifyCounted(&FakeNdk::send_cq); }
void FakeNdk::NotifyReceive() { NotifyCounted(&FakeNdk::recv_cq); }

void FakeNdk::NotifyCounted(FakeCq* FakeNdk::*which)
{
    g_notifications_running.fetch_add(1);
    t_notification_depth++;
    NotifyCq(CqUnderLock(which));
    t_notification_depth--;
    g_notifications_running.fetch_sub(1);
}

FakeCq* FakeNdk::CqUnderLock(FakeCq* FakeNdk::*which)
{
    FakeLock lk(mu);
    return this->*which;
}

void FakeNdk::PeerDisconnect()
{
    NDK_FN_DISCONNECT_EVENT_CALLBACK* ev;
    PVOID ctx;
    {
        FakeLock lk(mu);
        ev = disconnect_event;
        ctx = disconnect_context;
    }
    ASSERT_NE(ev, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ev(ctx);
    KeLowerIrql(old);
}

int FakeNdk::Pause()
{
    FakeLock lk(mu);
    if (pause == nullptr || pause->Callback == nullptr) return 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    pause->Callback(pause->Context);
    KeLowerIrql(old);
    return 1;
}

NET_IFINDEX AddInterface(g7::Machine& m) { return g7::AddNetInterface(m); }

NDK_ADAPTER_INFO AmpleInfo()
{
    NDK_ADAPTER_INFO i{};
    i.Version = NDK_VERSION{2, 0};
    i.MaxRegistrationSize = 1ull << 32;
    i.MaxWindowSize = 1ull << 32;
    i.FRMRPageCount = 256;
    i.MaxInitiatorRequestSge = 4;
    i.MaxReceiveRequestSge = 4;
    i.MaxReadRequestSge = 4;
    i.MaxTransferLength = 1u << 30;
    i.MaxInboundReadLimit = 16;
    i.MaxOutboundReadLimit = 16;
    i.MaxReceiveQueueDepth = 256;
    i.MaxInitiatorQueueDepth = 256;
    i.MaxCqDepth = 1024;
    i.AdapterFlags = NDK_ADAPTER_FLAG_CQ_INTERRUPT_MODERATION_SUPPORTED;
    return i;
}

}  // namespace fakendk
