// The iSER test target's NDK side.
#include "iser_target.h"

#include <atomic>
#include <cstring>
#include <functional>

namespace isertgt {

namespace {

constexpr ULONG kPoolTag = 'tRsI';
constexpr ULONG kReceives = 48;
constexpr ULONG kSends = 32;
// The size of one send slot; Send turns down a message that is longer.
constexpr ULONG kSendSize = kMessageHeaderSize + 8192;
constexpr ULONG kStagingSize = 64 * 1024;
constexpr g7::Ticks kOperationLimit = g7::Seconds(30);
// Past this after an RDMA operation's post, a message from the initiator is one it sent
// after the operation reached it, not one already on its way.
constexpr g7::Ticks kHeardAfterPost = g7::Seconds(1);

// Request contexts: what the completion is, and which slot.
enum Kind : ULONG_PTR { kRecv = 1, kSend = 2, kRdma = 3 };
// The kind sits in the upper 32 bits and the slot in the lower, so a send from slot 5 is
// 0x200000005. This needs 64-bit pointers.
PVOID Context(Kind k, ULONG slot) { return reinterpret_cast<PVOID>(ULONG_PTR(k) << 32 | slot); }
Kind KindOf(PVOID ctx) { return Kind(reinterpret_cast<ULONG_PTR>(ctx) >> 32); }
ULONG SlotOf(PVOID ctx) { return ULONG(reinterpret_cast<ULONG_PTR>(ctx)); }

}  // namespace

namespace {
std::atomic<size_t> g_waiters{0};
}  // namespace

// Counts the live waiters of every target in the process, including those Settle abandoned whose
// completion has yet to come.
size_t IserTarget::RequestsAwaited() { return g_waiters.load(); }

// A provider request's completion, waited for by Settle. One Settle gave up on is the
// completion's to free: `state` tells which of the two came last.
struct IserTarget::Waiter {
    enum : int { kPending, kCompleted, kAbandoned };
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    NDK_OBJECT_HEADER* object = nullptr;
    std::atomic<int> state{kPending};
    Waiter()
    {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        g_waiters++;
    }
    ~Waiter() { g_waiters--; }
    static void Create(PVOID ctx, NTSTATUS s, NDK_OBJECT_HEADER* o)
    {
        auto* w = static_cast<Waiter*>(ctx);
        w->object = o;
        Complete(w, s);
    }
    static void Request(PVOID ctx, NTSTATUS s) { Complete(static_cast<Waiter*>(ctx), s); }
    // A close completion carries no status of its own, so it is recorded as a success.
    static void Close(PVOID ctx) { Request(ctx, STATUS_SUCCESS); }
    static void Complete(Waiter* w, NTSTATUS s)
    {
        // The status is stored before the state changes and the event is set, so Settle reads a
        // finished result.
        w->status = s;
        if (w->state.exchange(kCompleted) == kAbandoned) {
            // Settle stopped waiting: nobody reads the result. (An object a late create
            // made is the provider's to reclaim with its adapter.)
            delete w;
            return;
        }
        // The thread in Settle may delete the waiter as soon as it is woken, so nothing after this
        // may touch it.
        KeSetEvent(&w->event, 0, FALSE);
    }
};

// One connection's NDK objects and its single registered buffer, laid out as receive slots, then
// send slots, then the staging area. Completions change its flags in Reap, on the thread that
// called it; peer_gone is atomic because the provider's disconnect callback sets it.
struct IserTarget::NdkConn : ConnectionIo {
    IserTarget* target = nullptr;
    int id = 0;
    NDK_CONNECTOR* connector = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    PUCHAR buffer = nullptr;
    PMDL mdl = nullptr;
    ULONG recv_size = 0;
    ULONG token = 0;
    std::atomic<bool> peer_gone{false};
    // Set by a failed completion or a refused post and not cleared again; Run tears the connection
    // down when it sees it.
    bool broken = false;
    bool disconnecting = false;
    bool provoking = false;  // the hostile mode's access in flight: its failure is no refusal
    bool send_busy[kSends] = {};
    // One flag is enough because Rdma posts one operation at a time and waits for it, which is
    // also why its context uses slot 0.
    bool rdma_done = false;
    bool post_refused = false;  // B's provider refused to post an RDMA operation
    // When B last took a message from the initiator, and whether an RDMA operation timed
    // out with nothing heard from it since (a pulled cable, an initiator gone with its
    // reset lost): the transport keeps a connection through such a silence while it backs
    // its retransmissions off, and the silence is no refusal.
    ULONG64 heard_at = 0;
    bool silent = false;
    NTSTATUS rdma_status = STATUS_SUCCESS;
    // Reap fills this and ServeReceives empties it. WaitFor also reaps while the core is in the
    // middle of a message, so new arrivals must queue here, in order, and not re-enter the core.
    std::deque<std::pair<ULONG, ULONG>> arrived;  // receive slot, bytes

    PUCHAR recv_at(ULONG slot) { return buffer + size_t(slot) * recv_size; }
    // With R for recv_size, send slot 2 starts at 48 * R + 2 * kSendSize. recv_size must therefore
    // be fixed before the buffer is allocated and stay so.
    PUCHAR send_at(ULONG slot) { return buffer + size_t(kReceives) * recv_size + size_t(slot) * kSendSize; }
    PUCHAR staging() { return buffer + size_t(kReceives) * recv_size + size_t(kSends) * kSendSize; }
    size_t size() const { return size_t(kReceives) * recv_size + size_t(kSends) * kSendSize + kStagingSize; }
    NDK_SGE Sge(PUCHAR p, ULONG n) const
    {
        NDK_SGE s{};
        s.VirtualAddress = p;
        s.Length = n;
        s.MemoryRegionToken = token;
        return s;
    }
    bool PostReceive(ULONG slot)
    {
        const NDK_SGE s = Sge(recv_at(slot), recv_size);
        return qp->Dispatch->NdkReceive(qp, Context(kRecv, slot), &s, 1) == STATUS_SUCCESS;
    }

    bool Send(const std::vector<uint8_t>& message, uint32_t invalidate_stag) override
    {
        if (broken || message.size() > kSendSize) return false;
        ULONG slot = kSends;
        // With all 32 slots in flight this reaps completions until one frees a slot, for up to 30
        // seconds.
        if (!target->WaitFor(*this, [&] {
                for (ULONG i = 0; i < kSends; i++)
                    if (!send_busy[i]) {
                        slot = i;
                        return true;
                    }
                return false;
            }))
            return false;
        // The bytes are copied into registered memory, so the caller's vector may go once Send
        // returns, though the adapter may not have sent it yet.
        std::memcpy(send_at(slot), message.data(), message.size());
        const NDK_SGE s = Sge(send_at(slot), ULONG(message.size()));
        send_busy[slot] = true;
        const NTSTATUS st = invalidate_stag != 0
                                ? qp->Dispatch->NdkSendAndInvalidate(qp, Context(kSend, slot), &s, 1, 0, invalidate_stag)
                                : qp->Dispatch->NdkSend(qp, Context(kSend, slot), &s, 1, 0);
        if (st != STATUS_SUCCESS) {
            // A refused post yields no completion, so Reap would not free this slot.
            send_busy[slot] = false;
            broken = true;
            return false;
        }
        // True means posted, not delivered. A later failure shows up in Reap, which marks the
        // connection broken.
        return true;
    }
    bool Rdma(bool write, uint32_t stag, uint64_t offset, uint8_t* p, size_t n)
    {
        // Transfers go through the staging area piece by piece: 150000 bytes become 65536, 65536
        // and 18928, with the remote offset moving on by what is done. Zero bytes post nothing and
        // succeed.
        for (size_t done = 0; done < n;) {
            const ULONG chunk = ULONG(std::min<size_t>(n - done, kStagingSize));
            if (write) std::memcpy(staging(), p + done, chunk);
            const NDK_SGE s = Sge(staging(), chunk);
            // Cleared before the post, or the previous piece's completion would end the wait for
            // this one.
            rdma_done = false;
            const NTSTATUS st =
                write ? qp->Dispatch->NdkWrite(qp, Context(kRdma, 0), &s, 1, offset + done, stag, 0)
                      : qp->Dispatch->NdkRead(qp, Context(kRdma, 0), &s, 1, offset + done, stag, 0);
            if (st != STATUS_SUCCESS) {
                // B's own QP took no more work: the connection ended under it (the
                // initiator's close reached B's adapter before its consumer heard of it).
                // The initiator never saw the operation.
                post_refused = true;
                broken = true;
                return false;
            }
            const ULONG64 posted_at = KeQueryInterruptTime();
            // For a post at 100 s, a last message taken at 100.4 s still counts as silence, while
            // one taken at 101 s or later does not.
            if (!target->WaitFor(*this, [&] { return rdma_done; })) {
                // Messages the initiator sent before the operation may be taken a moment
                // after its post; only one taken well after it shows the initiator there
                // and leaving the operation unanswered.
                if (!rdma_done && heard_at < posted_at + ULONG64(kHeardAfterPost)) silent = true;
                return false;
            }
            if (rdma_status != STATUS_SUCCESS) return false;
            // Read data is valid only after the completion, so it is copied out here, whereas a
            // write fills the staging area before its post.
            if (!write) std::memcpy(p + done, staging(), chunk);
            done += chunk;
        }
        return true;
    }
    bool RdmaWrite(uint32_t stag, uint64_t offset, const uint8_t* p, size_t n) override
    {
        // The cast is sound because the write path only reads from p.
        return Rdma(true, stag, offset, const_cast<uint8_t*>(p), n);
    }
    bool RdmaRead(uint32_t stag, uint64_t offset, uint8_t* p, size_t n) override
    {
        return Rdma(false, stag, offset, p, n);
    }
    // Only leaves a mark. The core calls this while it is still using the connection, so Run does
    // the teardown later, once the core has returned.
    void Disconnect() override { disconnecting = true; }
    void Provoking(bool on) override { provoking = on; }
    // Reap notes a failed completion as a refusal unless the connection was going or the
    // operation was flushed; the same test tells a lost connection here, as does an
    // operation that never completed because the connection broke under it, or one B's
    // own QP refused to post, no longer connected, or one that timed out while the
    // initiator was silent (a time-out while it was heard from stays a refusal).
    bool Lost() const override
    {
        // An access that fails with some other status on a connection nobody was closing gives
        // false: its completion did arrive, so rdma_done is true and the last test does not apply.
        return peer_gone || disconnecting || post_refused || silent || rdma_status == STATUS_CANCELLED ||
               (broken && !rdma_done);
    }
};

IserTarget::IserTarget(g7::Machine& machine, NDK_ADAPTER* adapter, TargetConfig config)
    : machine_(machine), adapter_(adapter), core_(std::move(config))
{
    g7::MachineScope scope(machine_);
    // A synchronization event stays signalled until one wait takes it, and several wakes in
    // between merge into one. A woken thread therefore has to look at all its queues and not count
    // wakes.
    KeInitializeEvent(&wake_, SynchronizationEvent, FALSE);
    // The script is called from the test's threads, bound to no machine or to another.
    core_.SetWake([this] {
        g7::MachineScope wake_scope(machine_);
        Wake();
    });
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    // A constructor has no status to return. If the thread fails to start, thread_ stays null,
    // Listen answers STATUS_INVALID_DEVICE_STATE and Stop has nothing to do.
    if (PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, ThreadStart, this) !=
        STATUS_SUCCESS)
        return;
    PVOID thread = nullptr;
    if (ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL) ==
        STATUS_SUCCESS)
        thread_ = static_cast<PKTHREAD>(thread);
    // The handle can go at once, since thread_ holds its own reference, which Stop waits on and
    // then drops.
    ZwClose(handle);
}

IserTarget::~IserTarget() { Stop(); }

void IserTarget::Stop()
{
    // The exchange lets one caller through, so the destructor may follow an explicit Stop.
    if (thread_ == nullptr || stopped_.exchange(true)) return;
    g7::MachineScope scope(machine_);
    // Set before the wake, so the thread finds it when it looks. A WaitFor in progress gives up on
    // it too.
    stopping_ = true;
    Wake();
    KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread_);
    thread_ = nullptr;
}

NTSTATUS IserTarget::Listen(const SOCKADDR_INET& address)
{
    if (thread_ == nullptr || stopping_) return STATUS_INVALID_DEVICE_STATE;
    g7::MachineScope scope(machine_);
    // The request lives on this stack and the queue holds its address. The wait below has no time
    // limit for that reason: returning early would leave the worker writing to a dead frame.
    ListenRequest request;
    request.address = address;
    request.status = STATUS_PENDING;
    KeInitializeEvent(&request.done, NotificationEvent, FALSE);
    {
        std::lock_guard<std::mutex> g(lock_);
        listens_.push_back(&request);
    }
    Wake();
    KeWaitForSingleObject(&request.done, Executive, KernelMode, FALSE, nullptr);
    return request.status;
}

void IserTarget::ThreadStart(PVOID context)
{
    static_cast<IserTarget*>(context)->Run();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS IserTarget::Settle(NTSTATUS returned, Waiter* w)
{
    // The provider calls the completion only after returning STATUS_PENDING. On any other status
    // the waiter is still unshared and is freed here, so callers must not touch it after Settle.
    if (returned != STATUS_PENDING) {
        delete w;
        return returned;
    }
    LARGE_INTEGER timeout;
    // A negative due time is relative in the kernel's waits; a positive one would be an absolute
    // date.
    timeout.QuadPart = -kOperationLimit;
    if (KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        // The provider still holds the waiter: a late completion frees it. One that came
        // meanwhile is about to set the event, and the waiter is this call's to free.
        if (w->state.exchange(Waiter::kAbandoned) == Waiter::kPending) return STATUS_IO_TIMEOUT;
        KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, nullptr);
    }
    const NTSTATUS s = w->status;
    delete w;
    return s;
}

// Called by the provider, so it just queues the connector. Accept blocks on several provider
// requests and has to run on the target's own thread.
void IserTarget::OnOffer(PVOID context, NDK_CONNECTOR* connector)
{
    auto* t = static_cast<IserTarget*>(context);
    {
        std::lock_guard<std::mutex> g(t->lock_);
        t->offers_.push_back(connector);
    }
    t->Wake();
}

void IserTarget::HoldConnects(bool hold)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        hold_offers_ = hold;
    }
    // When the hold ends, the wake makes Run take the connectors that gathered in the meantime.
    Wake();
}

void IserTarget::OnDisconnect(PVOID context)
{
    // The context is the raw pointer given to NdkAccept, so the connection has to outlive its
    // connector; TearDown closes the connector before the owner frees the object.
    auto* c = static_cast<NdkConn*>(context);
    c->peer_gone = true;
    c->target->Wake();
}

void IserTarget::OnCq(PVOID context, NTSTATUS) { static_cast<IserTarget*>(context)->Wake(); }

void IserTarget::Reap(NdkConn& c)
{
    for (;;) {
        NDK_RESULT r[16];
        const ULONG n = c.cq->Dispatch->NdkGetCqResults(c.cq, r, 16);
        for (ULONG i = 0; i < n; i++) {
            const Kind k = KindOf(r[i].RequestContext);
            const ULONG slot = SlotOf(r[i].RequestContext);
            // Done before the status is looked at, so a failed send gives its slot back too.
            if (k == kSend && slot < kSends) c.send_busy[slot] = false;
            if (k == kRdma) {
                c.rdma_done = true;
                c.rdma_status = r[i].Status;
            }
            if (r[i].Status != STATUS_SUCCESS) {
                // Only the first failure is noted: broken is set right after it, and the further
                // failures that follow from it stay quiet.
                if (!c.broken && !c.disconnecting && !c.peer_gone && !c.provoking && r[i].Status != STATUS_CANCELLED) {
                    Refusal f;
                    f.connection = c.id;
                    f.kind = "rdma";
                    char text[96];
                    snprintf(text, sizeof(text), "completion of kind %u failed (%#x)", unsigned(k),
                             unsigned(r[i].Status));
                    f.detail = text;
                    core_.Note(f);
                }
                c.broken = true;
                continue;
            }
            if (k == kRecv) {
                // This is the time the message was reaped, not when it arrived, which is why Rdma
                // allows a margin after its post.
                c.heard_at = KeQueryInterruptTime();
                c.arrived.push_back({slot, r[i].BytesTransferred});
            }
        }
        // A batch short of 16 means the queue was empty at that moment; a full one may have left
        // more behind.
        if (n < 16) return;
    }
}

bool IserTarget::WaitFor(NdkConn& c, const std::function<bool()>& done)
{
    const ULONG64 until = KeQueryInterruptTime() + ULONG64(kOperationLimit);
    for (;;) {
        Reap(c);
        // Asked before the broken test, so an operation that completed counts as done even if it
        // failed and broke the connection. The caller reads its status.
        if (done()) return true;
        if (c.broken || c.peer_gone || stopping_) return false;
        // Arming asks for one notification of later completions. One that slipped in between the
        // first Reap and the arming might raise none, so the queue is read again before the wait.
        c.cq->Dispatch->NdkArmCq(c.cq, NDK_CQ_NOTIFY_ANY);
        Reap(c);
        if (done()) return true;
        const ULONG64 now = KeQueryInterruptTime();
        if (now >= until) return false;
        LARGE_INTEGER timeout;
        // The wait is cut to 100 ms at most, so the flags and the deadline are checked again even
        // if no wake comes.
        timeout.QuadPart = -LONGLONG(std::min<ULONG64>(until - now, ULONG64(g7::Milliseconds(100))));
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, &timeout);
    }
}

void IserTarget::ServeReceives(NdkConn& c)
{
    // Checked on every turn, because handling one message can break or end the connection, and the
    // rest must then not reach the core.
    while (!c.arrived.empty() && !c.broken && !c.disconnecting) {
        const auto [slot, bytes] = c.arrived.front();
        c.arrived.pop_front();
        // Copied out before the slot is posted again, since the adapter may then overwrite it.
        // Posting before the core runs keeps a buffer ready for the initiator while the core waits
        // on RDMA.
        std::vector<uint8_t> message(c.recv_at(slot), c.recv_at(slot) + bytes);
        if (!c.PostReceive(slot)) c.broken = true;
        core_.Receive(c.id, message.data(), message.size(), KeQueryInterruptTime());
    }
}

void IserTarget::Accept(NDK_CONNECTOR* connector)
{
    ULONG ird = 0, ord = 0;
    UCHAR data[64] = {};
    // The length first, so data longer than the buffer is refused before any copy.
    ULONG len = 0;
    NTSTATUS got = connector->Dispatch->NdkGetConnectionData(connector, &ird, &ord, nullptr, &len);
    if (got == STATUS_SUCCESS && len <= sizeof(data)) {
        ULONG room = sizeof(data);
        got = connector->Dispatch->NdkGetConnectionData(connector, nullptr, nullptr, data, &room);
    }
    // No NdkConn owns the connector yet, so a refusal has to close it here as well as reject it.
    auto refuse = [&](const std::string& why) {
        Refusal f;
        f.kind = "connect";
        f.detail = why;
        core_.Note(f);
        refused_connects_++;
        connector->Dispatch->NdkReject(connector, nullptr, 0);
        auto* w = new Waiter;
        Settle(connector->Dispatch->NdkCloseConnector(reinterpret_cast<NDK_OBJECT_HEADER*>(connector), Waiter::Close, w),
               w);
    };
    // iSER CM REQ: exactly 4 bytes, only the two defined bits may be set.
    if (got != STATUS_SUCCESS || len != 4 || (data[0] & ~(kCmReqNoZeroBasedOffsets | kCmReqNoSendWithInvalidate)) != 0 ||
        data[1] != 0 || data[2] != 0 || data[3] != 0) {
        refuse("iSER CM REQ private data of " + std::to_string(len) + " bytes is not the 4 the RFC defines");
        return;
    }
    // The QP and NdkAccept get this address as their context. Holding the object by pointer keeps
    // the address fixed when ownership moves into conns_.
    auto c = std::make_unique<NdkConn>();
    c->target = this;
    c->connector = connector;
    const TargetConfig& cfg = core_.config();
    // Rounded up to a multiple of 64, so a sum of 8300 gives 8320. Small configured segments still
    // get room for 8192 bytes of data.
    c->recv_size = ULONG((kMessageHeaderSize + std::max<uint32_t>(cfg.target_recv_data_segment_length, 8192) + 4 +
                          63) & ~ULONG(63));
    // Each step runs only if the ones before it worked. The first failure falls through to the
    // branch below, where TearDown releases just what exists.
    bool ok = true;
    auto* w = new Waiter;
    // The depth is 2 * (48 + 32) = 160. The QP allows 52 receives and 40 other requests, 92
    // together, so the queue has room for them all.
    ok = Settle(adapter_->Dispatch->NdkCreateCq(adapter_, 2 * (kReceives + kSends), OnCq, this, nullptr,
                                                Waiter::Create, w, &c->cq),
                w) == STATUS_SUCCESS;
    if (ok) {
        w = new Waiter;
        ok = Settle(pd_->Dispatch->NdkCreateQp(pd_, c->cq, c->cq, c.get(), kReceives + 4, kSends + 8, 2, 2, 0,
                                               Waiter::Create, w, &c->qp),
                    w) == STATUS_SUCCESS;
    }
    if (ok) {
        // The adapter reads and writes this memory directly, and MmBuildMdlForNonPagedPool
        // requires it to be nonpaged.
        c->buffer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, c->size(), kPoolTag));
        ok = c->buffer != nullptr;
    }
    if (ok) {
        c->mdl = IoAllocateMdl(c->buffer, ULONG(c->size()), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(c->mdl);
        w = new Waiter;
        ok = Settle(pd_->Dispatch->NdkCreateMr(pd_, FALSE, Waiter::Create, w, &c->mr), w) == STATUS_SUCCESS;
    }
    if (ok) {
        w = new Waiter;
        ok = Settle(c->mr->Dispatch->NdkRegisterMr(c->mr, c->mdl, c->size(), NDK_MR_FLAG_ALLOW_LOCAL_WRITE,
                                                   Waiter::Request, w),
                    w) == STATUS_SUCCESS;
    }
    if (ok) {
        c->token = c->mr->Dispatch->NdkGetLocalTokenFromMr(c->mr);
        // The receives are posted before the accept, because the initiator may send as soon as it
        // is connected and needs a buffer waiting.
        for (ULONG i = 0; i < kReceives && ok; i++) ok = c->PostReceive(i);
    }
    if (ok) {
        // The initiator reads nothing of ours; we read its write data.
        const ULONG inbound = std::max<ULONG>(ord, 1), outbound = std::max<ULONG>(std::min<ULONG>(ird, 8), 1);
        // Both limits are at least 1 and outbound is at most 8: an ird of 16 with an ord of 0
        // gives outbound 8 and inbound 1.
        w = new Waiter;
        const NTSTATUS accepted = Settle(connector->Dispatch->NdkAccept(connector, c->qp, inbound, outbound, nullptr, 0,
                                                                        OnDisconnect, c.get(), Waiter::Request, w),
                                         w);
        if (accepted == STATUS_CONNECTION_ABORTED || accepted == STATUS_CONNECTION_RESET ||
            accepted == STATUS_CONNECTION_DISCONNECTED) {
            // The initiator gave up on the request before the accept reached it.
            abandoned_connects_++;
            // Makes TearDown skip the disconnect, as there is no connection left to end.
            c->peer_gone = true;
            TearDown(*c);
            return;
        }
        ok = accepted == STATUS_SUCCESS;
    }
    if (!ok) {
        Refusal f;
        f.kind = "connect";
        f.detail = "accept failed";
        core_.Note(f);
        c->broken = true;
        TearDown(*c);
        return;
    }
    accepted_++;
    // From here the core may send through this object. The id was 0 until now, which TearDown
    // takes to mean that the core has not heard of the connection.
    c->id = core_.Opened(c.get(), (data[0] & kCmReqNoSendWithInvalidate) == 0);
    c->cq->Dispatch->NdkArmCq(c->cq, NDK_CQ_NOTIFY_ANY);
    conns_.push_back(std::move(c));
}

// Goes from users to what they use: the core, the connector, the QP, the CQ, the memory region,
// then the buffer. Null members are skipped, so it also serves a half-built connection from
// Accept.
void IserTarget::TearDown(NdkConn& c)
{
    if (c.id != 0) core_.Closed(c.id);
    if (c.connector != nullptr) {
        if (!c.peer_gone && c.qp != nullptr) {
            auto* w = new Waiter;
            Settle(c.connector->Dispatch->NdkDisconnect(c.connector, Waiter::Request, w), w);
        }
        auto* w = new Waiter;
        Settle(c.connector->Dispatch->NdkCloseConnector(reinterpret_cast<NDK_OBJECT_HEADER*>(c.connector),
                                                        Waiter::Close, w),
               w);
        c.connector = nullptr;
    }
    if (c.qp != nullptr) {
        // Receives are usually still posted at this point. The flush cancels them so that the QP
        // can close.
        c.qp->Dispatch->NdkFlush(c.qp);
        auto* w = new Waiter;
        Settle(c.qp->Dispatch->NdkCloseQp(reinterpret_cast<NDK_OBJECT_HEADER*>(c.qp), Waiter::Close, w), w);
        c.qp = nullptr;
    }
    if (c.cq != nullptr) {
        NDK_RESULT r[16];
        // The results are thrown away, since the slots they name are about to be freed.
        while (c.cq->Dispatch->NdkGetCqResults(c.cq, r, 16) != 0) {
        }
        auto* w = new Waiter;
        Settle(c.cq->Dispatch->NdkCloseCq(reinterpret_cast<NDK_OBJECT_HEADER*>(c.cq), Waiter::Close, w), w);
        c.cq = nullptr;
    }
    if (c.mr != nullptr) {
        auto* w = new Waiter;
        // Deregistering comes before the buffer is freed, as the adapter could reach the memory
        // until then.
        Settle(c.mr->Dispatch->NdkDeregisterMr(c.mr, Waiter::Request, w), w);
        w = new Waiter;
        Settle(c.mr->Dispatch->NdkCloseMr(reinterpret_cast<NDK_OBJECT_HEADER*>(c.mr), Waiter::Close, w), w);
        c.mr = nullptr;
    }
    if (c.mdl != nullptr) IoFreeMdl(c.mdl);
    if (c.buffer != nullptr) ExFreePoolWithTag(c.buffer, kPoolTag);
    c.mdl = nullptr;
    c.buffer = nullptr;
}

void IserTarget::Run()
{
    {
        auto* w = new Waiter;
        // Without a protection domain the thread keeps running, so that each Listen gets an error
        // and not an endless wait.
        if (Settle(adapter_->Dispatch->NdkCreatePd(adapter_, Waiter::Create, w, &pd_), w) != STATUS_SUCCESS)
            pd_ = nullptr;
    }
    for (;;) {
        std::deque<NDK_CONNECTOR*> offers;
        std::deque<ListenRequest*> listens;
        {
            // The queues are swapped out under the lock and worked on without it. Settle blocks
            // below, and OnOffer needs this lock in the meantime.
            std::lock_guard<std::mutex> g(lock_);
            if (!hold_offers_) offers.swap(offers_);
            listens.swap(listens_);
        }
        for (ListenRequest* l : listens) {
            NDK_LISTENER* ln = nullptr;
            NTSTATUS s = pd_ == nullptr ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
            if (s == STATUS_SUCCESS) {
                auto* w = new Waiter;
                s = Settle(adapter_->Dispatch->NdkCreateListener(adapter_, OnOffer, this, Waiter::Create, w, &ln), w);
            }
            if (s == STATUS_SUCCESS) {
                // Kept before the outcome of NdkListen is known, so the cleanup at the end also
                // closes a listener that failed to listen.
                listeners_.push_back(ln);
                const ULONG size = l->address.si_family == AF_INET6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
                auto* w = new Waiter;
                s = Settle(ln->Dispatch->NdkListen(ln, reinterpret_cast<const SOCKADDR*>(&l->address), size,
                                                   Waiter::Request, w),
                           w);
            }
            // The status goes first: once the event is set, Listen may return and the request on
            // its stack is gone.
            l->status = s;
            KeSetEvent(&l->done, 0, FALSE);
        }
        // Tested after the listens, so callers whose requests were just taken have their answer
        // before the thread ends.
        if (stopping_) {
            for (NDK_CONNECTOR* cn : offers) {
                cn->Dispatch->NdkReject(cn, nullptr, 0);
                auto* w = new Waiter;
                Settle(cn->Dispatch->NdkCloseConnector(reinterpret_cast<NDK_OBJECT_HEADER*>(cn), Waiter::Close, w), w);
            }
            break;
        }
        for (NDK_CONNECTOR* cn : offers) Accept(cn);
        for (auto& c : conns_) {
            Reap(*c);
            ServeReceives(*c);
        }
        // Runs before the teardown pass, so a connection the core ends here is closed in this same
        // turn.
        core_.Poll(KeQueryInterruptTime());
        for (auto it = conns_.begin(); it != conns_.end();) {
            NdkConn& c = **it;
            Reap(c);
            if (c.peer_gone || c.broken || c.disconnecting) {
                // Messages still queued in arrived are dropped with the connection.
                TearDown(c);
                it = conns_.erase(it);
                continue;
            }
            c.cq->Dispatch->NdkArmCq(c.cq, NDK_CQ_NOTIFY_ANY);
            ++it;
        }
        // Anything that came in while arming is served before waiting.
        bool pending = false;
        // The passes above have armed each CQ. A completion that came before its arming may raise
        // no notification, so this last look keeps the thread from sleeping on a message.
        for (auto& c : conns_) {
            Reap(*c);
            pending = pending || !c->arrived.empty();
        }
        if (pending) continue;
        const std::optional<uint64_t> due = core_.NextDue();
        const uint64_t now = KeQueryInterruptTime();
        // Besides saving a wait, this keeps the unsigned subtraction below from wrapping when the
        // time has already passed.
        if (due && *due <= now) continue;
        LARGE_INTEGER timeout;
        if (due) timeout.QuadPart = -LONGLONG(*due - now);
        // A due time 5 ms ahead gives -50000, in units of 100 ns. With nothing due, the thread
        // sleeps until a wake.
        KeWaitForSingleObject(&wake_, Executive, KernelMode, FALSE, due ? &timeout : nullptr);
    }
    for (auto& c : conns_) TearDown(*c);
    conns_.clear();
    for (NDK_LISTENER* ln : listeners_) {
        auto* w = new Waiter;
        Settle(ln->Dispatch->NdkCloseListener(reinterpret_cast<NDK_OBJECT_HEADER*>(ln), Waiter::Close, w), w);
    }
    listeners_.clear();
    // Closed last, because the QPs and memory regions were created from it.
    if (pd_ != nullptr) {
        auto* w = new Waiter;
        Settle(pd_->Dispatch->NdkClosePd(reinterpret_cast<NDK_OBJECT_HEADER*>(pd_), Waiter::Close, w), w);
        pd_ = nullptr;
    }
}

}  // namespace isertgt
