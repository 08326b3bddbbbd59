// The test controller's transport: NDK on machine B.
#include "nvmf_controller.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "g7/netio.h"
#include "ndk/ndk.h"

namespace nvmfctl {

namespace {

// Runs the controller's end of NVMe over RDMA on NDK: it accepts a host's connections, takes
// 64-byte command capsules, lets the model decide and execute, moves the data, and sends the
// completion entries. Blocking work (accepting, tearing down, stopping) is queued to one system
// thread, while commands run in the CQ's notification, from OnCq through Completed, Arrived and
// Pump to Respond and Send. One spin lock guards the model, the fault rules, the statistics and
// the connections' command state. Fault rules, bursts and the hostile mode bend answers or add
// forbidden accesses on the way. Start must come before the calls that inspect or steer the
// controller, and Stop ends it.
constexpr ULONG kArenaTag = 'cFvN';
constexpr uint32_t kReceiveSlot = 128;  // a capsule is 64 bytes; a longer one is the host's fault
constexpr uint32_t kResponseSlot = 64;
constexpr uint32_t kExtraResponses = 8;  // AERs and duplicated answers beyond the queue's depth
constexpr uint32_t kProbeSize = 512;     // the hostile mode's accesses, at the arena's end
constexpr g7::Ticks kStepWait = g7::Seconds(30);

// What a work request was, in its request context: kind in the high bits, slot below.
enum RequestKind : ULONG_PTR { kReceive = 1, kSend = 2, kRead = 3, kWrite = 4, kProbe = 5 };
// Packs both parts into the one pointer NDK hands back with a result: kSend with slot 5 becomes
// 0x02000005, which KindOf and SlotOf take apart again. A slot must stay below 2^24 or it would
// spill into the kind.
PVOID RequestContext(RequestKind kind, ULONG_PTR slot) { return reinterpret_cast<PVOID>(kind << 24 | slot); }
RequestKind KindOf(PVOID ctx) { return static_cast<RequestKind>(reinterpret_cast<ULONG_PTR>(ctx) >> 24); }
ULONG_PTR SlotOf(PVOID ctx) { return reinterpret_cast<ULONG_PTR>(ctx) & 0xFFFFFF; }

// Interrupt time counts units of 100 ns, so dividing by ten gives microseconds.
uint64_t NowUs() { return KeQueryInterruptTime() / 10; }

// A completion a system-thread step waits for.
struct Waiter {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    NDK_OBJECT_HEADER* object = nullptr;
    // A notification event stays set once signalled, so a completion that arrives before the wait
    // begins is not lost. It is not reset either, so each waiter serves one request.
    Waiter() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
    static void Create(PVOID ctx, NTSTATUS s, NDK_OBJECT_HEADER* o)
    {
        auto* w = static_cast<Waiter*>(ctx);
        // The results are stored before the event is set: once it is set, the waiting thread may
        // return and its frame, with this waiter in it, is gone.
        w->status = s;
        w->object = o;
        KeSetEvent(&w->event, 0, FALSE);
    }
    static void Request(PVOID ctx, NTSTATUS s)
    {
        auto* w = static_cast<Waiter*>(ctx);
        w->status = s;
        KeSetEvent(&w->event, 0, FALSE);
    }
    static void Close(PVOID ctx) { Request(ctx, STATUS_SUCCESS); }
    // The call's status, or its completion's when it pends. A pending request always
    // completes, and its completion writes into this waiter: the wait goes on until it
    // has, however long the provider takes (a close waits out a peer gone silent, a
    // minute and more), or the completion would set an event gone with its frame, and a
    // close given up on would let the caller free what the provider still uses. A
    // provider that never completes is a hang the machine's own check reports.
    NTSTATUS Settle(NTSTATUS returned)
    {
        // A call that did not pend has its result in the return value and runs no completion, so
        // `object` stays null and the caller uses the pointer the call wrote out.
        if (returned != STATUS_PENDING) return returned;
        LARGE_INTEGER timeout;
        // A negative due time is relative to now. The timeout only bounds one round of the wait;
        // the loop then starts another.
        timeout.QuadPart = -kStepWait;
        while (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS) {
        }
        return status;
    }
};

// Closes an NDK object of whatever type and returns when the close has completed. It may block, so
// it must not be called with the spin lock held.
NTSTATUS CloseObject(NDK_OBJECT_HEADER* o)
{
    if (o == nullptr) return STATUS_SUCCESS;
    Waiter w;
    // NDK's dispatch tables begin with the close function, so reading the table's first pointer
    // works without knowing the object's type.
    auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
    return w.Settle(close(o, Waiter::Close, &w));
}

// A response on its way: the entry's bytes, how many of them go, the key to invalidate.
struct Response {
    uint8_t bytes[kCqeSize] = {};
    uint32_t length = kCqeSize;
    bool invalidate = false;
    uint32_t key = 0;
    uint16_t cid = 0;
    bool owns_key = true;  // not the answer to a conflicting id, whose key is the first command's
};

// A command between its capsule and its answer.
struct Command {
    // A copy of the capsule, since its receive slot is posted again before the command is carried
    // out.
    uint8_t sqe[kSqeSize] = {};
    Admission admission;
    FaultRule rule;  // the fault that matched, when `faulted`
    bool faulted = false;
};

}  // namespace

struct NvmfController::Connection {
    // The notification and disconnect callbacks get just the connection as their context, and
    // reach the controller through this pointer.
    NvmfController::Impl* owner = nullptr;
    NDK_CONNECTOR* connector = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    // The address the pool gave, kept for freeing; `arena` is the same block rounded up to a page.
    PUCHAR raw = nullptr;
    PUCHAR arena = nullptr;
    PMDL mdl = nullptr;
    size_t arena_size = 0;
    ULONG token = 0;
    uint32_t receives = 0;
    uint32_t responses = 0;
    // The model's state for this queue, handed to it with each command.
    QueueState q;
    bool live = false;     // being accepted or accepted: taking commands
    bool closing = false;  // teardown begun: nothing more is posted
    // A Drop item for this connection is already queued. It keeps a burst of failed requests from
    // queueing one for each of them.
    bool dropping = false;
    int in_callback = 0;
    // The one command whose data moves (the staging area is one command's).
    bool busy = false;
    Command current;
    std::deque<Command> waiting;
    // True marks a free slot. A slot is taken in Send and given back by the send's completion,
    // since the adapter reads the bytes from it until then.
    std::vector<bool> response_free;
    std::deque<Response> unsent;    // no response slot free yet
    std::deque<Response> withheld;  // a fault keeps them
    std::deque<Command> held_events;  // Asynchronous Event Requests
    std::map<uint16_t, uint32_t> keys;  // the keys of the commands not yet answered, by CID
    std::deque<std::string> probes;     // what each access the host must refuse would let out, in order

    // The arena holds receive slots, response slots, the staging area and the probe area, in that
    // order. With 32 receives and 40 responses, the responses start at 32 * 128 = 4096 and staging
    // at 4096 + 40 * 64 = 6656.
    PUCHAR receive_at(size_t i) { return arena + i * kReceiveSlot; }
    PUCHAR response_at(size_t i) { return arena + receives * kReceiveSlot + i * kResponseSlot; }
    PUCHAR staging() { return arena + receives * kReceiveSlot + responses * kResponseSlot; }
    // Counted back from the arena's end, so it lies behind the staging area whatever the transfer
    // limit is, and a probe does not disturb a command's data.
    PUCHAR probe_area() { return arena + arena_size - kProbeSize; }
    NDK_SGE Sge(PUCHAR at, ULONG length)
    {
        NDK_SGE s{};
        s.VirtualAddress = at;
        s.Length = length;
        // One local token covers the whole arena, because it is registered as a single region.
        s.MemoryRegionToken = token;
        return s;
    }
};

struct NvmfController::Impl {
    NvmfController* self = nullptr;
    g7::Machine* machine = nullptr;
    NDK_ADAPTER* adapter = nullptr;
    // Set when Start opened the adapter itself; Stop closes the adapter in that case and otherwise
    // leaves it to the caller.
    bool own_adapter = false;
    NDK_PD* pd = nullptr;
    NDK_LISTENER* listener = nullptr;
    ControllerModel model;
    // Guards what the system thread, the CQ notification and the test's own calls share. Nothing
    // that waits may run while it is held, and it must not be taken twice on one path.
    KSPIN_LOCK lock;
    std::vector<FaultRule> faults;
    std::optional<HostileConfig> hostile;
    // How many numbers Draw has given. Together with the seed it fixes the next one, so a run can
    // be repeated.
    uint64_t hostile_draws = 0;
    // By queue id, how many answers are gathered before they go out together. No entry, or zero,
    // means answers are sent as they come.
    std::map<int, size_t> bursts;
    ControllerStats stats;
    std::vector<std::unique_ptr<Connection>> connections;

    // The system thread's work.
    struct Work {
        enum Kind { Offer, Ended, Drop, Stop } kind;
        NDK_CONNECTOR* connector = nullptr;
        Connection* connection = nullptr;
    };
    std::deque<Work> work;
    KEVENT wake;
    PKTHREAD thread = nullptr;
    // Atomic because Stop polls it without the lock while the system thread sets it.
    std::atomic<bool> exited{false};

    explicit Impl(Profile p) : model(std::move(p))
    {
        KeInitializeSpinLock(&lock);
        // A synchronization event wakes one wait and resets itself. Several signals may merge into
        // one, which is why Run empties the whole queue after each wake.
        KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    }

    // Takes the lock itself, so code that already holds it (Broken, Respond, DropQueue) pushes
    // onto `work` directly instead of calling this.
    void Queue(Work w)
    {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        work.push_back(w);
        KeReleaseSpinLock(&lock, old);
        KeSetEvent(&wake, 0, FALSE);
    }

    static void Offered(PVOID ctx, NDK_CONNECTOR* connector)
    {
        // The provider's callback only hands the connector on: accepting waits for completions,
        // which the system thread can do and a callback may not.
        static_cast<Impl*>(ctx)->Queue(Work{Work::Offer, connector, nullptr});
    }
    static void Disconnected(PVOID ctx)
    {
        auto* c = static_cast<Connection*>(ctx);
        // The connection may be torn down before this item is reached, for instance when a Drop
        // was queued earlier. TearDown checks for that before it touches the pointer.
        c->owner->Queue(Work{Work::Ended, nullptr, c});
    }
    static void Notified(PVOID ctx, NTSTATUS) { static_cast<Connection*>(ctx)->owner->OnCq(static_cast<Connection*>(ctx)); }

    static void ThreadMain(PVOID ctx)
    {
        static_cast<Impl*>(ctx)->Run();
        PsTerminateSystemThread(STATUS_SUCCESS);
    }

    void Run()
    {
        for (;;) {
            // Waits without a timeout; an idle controller's thread sleeps here until Queue or a
            // drop signals the event.
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
            for (;;) {
                Work w;
                {
                    KIRQL old;
                    KeAcquireSpinLock(&lock, &old);
                    if (work.empty()) {
                        KeReleaseSpinLock(&lock, old);
                        // Leaves the inner loop and goes back to waiting.
                        break;
                    }
                    w = work.front();
                    work.pop_front();
                    KeReleaseSpinLock(&lock, old);
                }
                // The lock is released by now, since each of these handlers takes it itself and
                // may block.
                switch (w.kind) {
                case Work::Offer: Accept(w.connector); break;
                case Work::Ended: TearDown(w.connection, false); break;
                case Work::Drop: TearDown(w.connection, true); break;
                case Work::Stop:
                    // Items queued ahead of the stop have been handled in order; those behind it
                    // are left to Shutdown, which rejects the offers among them.
                    Shutdown();
                    // Set after the last connection and object are closed, so Stop sees it when
                    // there is nothing left to clean up but the thread.
                    exited = true;
                    return;
                }
            }
        }
    }

    // --- Connections.

    void Reject(NDK_CONNECTOR* connector, uint16_t sts)
    {
        // Counted before the host can hear of it.
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        stats.rejected++;
        stats.last_reject = sts;
        KeReleaseSpinLock(&lock, old);
        uint8_t data[kRejectDataSize];
        WriteRdmaReject(data, sts);
        // The result is not looked at: whether or not the host can be told, the connector is
        // closed next. The caller has given it up and must not use it again.
        connector->Dispatch->NdkReject(connector, data, sizeof(data));
        CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(connector));
    }

    void Accept(NDK_CONNECTOR* connector)
    {
        uint8_t data[256] = {};
        ULONG length = 0, ird = 0, ord = 0;
        // The length alone first: the provider leaves the length it was given when the
        // data fits, and a short request must be seen as short.
        if (connector->Dispatch->NdkGetConnectionData(connector, &ird, &ord, nullptr, &length) != STATUS_SUCCESS ||
            length > sizeof(data))
            length = 0;
        // In: the buffer's size. The request's true length stays in `length`, which is what the
        // model is given to judge.
        ULONG room = sizeof(data);
        if (length != 0 && connector->Dispatch->NdkGetConnectionData(connector, &ird, &ord, data, &room) != STATUS_SUCCESS)
            length = 0;
        RdmaRequest request;
        uint16_t sts;
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // Zero means acceptable; another value is the status the reject carries. Rules are
            // tried only for a request that is valid in itself, so a bad one does not use up a
            // rule.
            sts = model.CheckRequest(data, length, &request);
            if (sts == 0) {
                for (FaultRule& f : faults)
                    if (f.action == FaultAction::RejectConnection && f.count != 0 &&
                        (f.qid < 0 || f.qid == request.qid)) {
                        // A positive count is the number of uses left, zero is a spent rule, and a
                        // negative count matches without limit. A negative qid stands for any
                        // queue.
                        if (f.count > 0) f.count--;
                        sts = f.status;
                        break;
                    }
            }
            KeReleaseSpinLock(&lock, old);
        }
        if (sts != 0) return Reject(connector, sts);

        auto c = std::make_unique<Connection>();
        c->owner = this;
        c->connector = connector;
        c->q.qid = request.qid;
        c->q.hsqsize = request.hsqsize;
        c->q.hrqsize = request.hrqsize;
        // A host size of 31 gives 32 receives and 32 + 8 = 40 response slots. The unsigned one
        // makes the sum 32 bits wide, so a size of 65535 does not wrap to zero.
        c->receives = request.hsqsize + 1u;
        c->responses = request.hsqsize + 1u + kExtraResponses;
        c->response_free.assign(c->responses, true);
        // Staging holds one transfer of the largest size the profile allows: an mdts of 5 gives
        // 4096 << 5 = 131072 bytes.
        c->arena_size =
            c->receives * kReceiveSlot + c->responses * kResponseSlot + (4096u << model.profile().mdts) + kProbeSize;
        // Refused for want of resources: the reject closes the connector, Release the rest
        // (it closed the connector too, once more).
        if (!Build(*c)) {
            // Cleared so that Release leaves the connector alone: Reject still has to answer on
            // it, and closes it afterwards.
            c->connector = nullptr;
            Release(*c);
            return Reject(connector, kRejectNoResources);
        }
        // The receives are posted before the accept, because the host may send as soon as its side
        // is up and a capsule needs a buffer waiting for it.
        for (uint32_t i = 0; i < c->receives; i++) {
            NDK_SGE s = c->Sge(c->receive_at(i), kReceiveSlot);
            if (c->qp->Dispatch->NdkReceive(c->qp, RequestContext(kReceive, i), &s, 1) != STATUS_SUCCESS) {
                c->connector = nullptr;
                Release(*c);
                return Reject(connector, kRejectNoResources);
            }
        }
        // The unique_ptr is moved into the list below; this plain pointer stays valid because the
        // list owns the object, not its address.
        Connection* conn = c.get();
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // Set and listed before the accept, so that a capsule or a disconnect coming during it
            // finds a connection the rest of the code knows.
            conn->live = true;
            connections.push_back(std::move(c));
            KeReleaseSpinLock(&lock, old);
        }
        // Armed before the accept, or the first capsule could complete without a notification.
        conn->cq->Dispatch->NdkArmCq(conn->cq, NDK_CQ_NOTIFY_ANY);
        uint8_t accept[kPrivateDataSize];
        WriteRdmaAccept(accept, static_cast<uint16_t>(conn->receives));
        Waiter w;
        // The two eights are the inbound and outbound RDMA Read limits. Disconnected is registered
        // here, so from this call on an Ended item may be queued for the connection.
        const NTSTATUS s = w.Settle(connector->Dispatch->NdkAccept(connector, conn->qp, 8, 8, accept, sizeof(accept),
                                                                   Disconnected, conn, Waiter::Request, &w));
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        if (s == STATUS_SUCCESS) stats.connections++;
        KeReleaseSpinLock(&lock, old);
        // There is no established connection to disconnect, so the objects are just closed. If an
        // Ended item is queued as well, it finds the connection unknown and does nothing.
        if (s != STATUS_SUCCESS) TearDown(conn, false);
    }

    // The connection's CQ, QP and registered arena.
    bool Build(Connection& c)
    {
        // One waiter for each of the four requests. A failure at any step leaves what was already
        // made in the connection, for Release to close.
        Waiter cq, qp, mr, reg;
        // Room for every receive and answer to complete at once, and four more for the reads,
        // writes and probes posted beside the answers. The queue pair's send side gets the same
        // four.
        const ULONG depth = c.receives + c.responses + 4;
        // A creation that fails made no object, though the call wrote one out before it
        // went pending: closing that would close what the provider already freed.
        if (cq.Settle(adapter->Dispatch->NdkCreateCq(adapter, depth, Notified, &c, nullptr, Waiter::Create, &cq,
                                                     &c.cq)) != STATUS_SUCCESS) {
            c.cq = nullptr;
            return false;
        }
        // A creation that pended hands its object to the completion; one that finished at once
        // wrote it to the out pointer, and `object` is null.
        if (cq.object != nullptr) c.cq = reinterpret_cast<NDK_CQ*>(cq.object);
        // Receives and sends report to the same CQ, so OnCq sees both and tells them apart by the
        // request context.
        if (qp.Settle(pd->Dispatch->NdkCreateQp(pd, c.cq, c.cq, &c, c.receives, c.responses + 4, 1, 1, 0,
                                                Waiter::Create, &qp, &c.qp)) != STATUS_SUCCESS) {
            c.qp = nullptr;
            return false;
        }
        if (qp.object != nullptr) c.qp = reinterpret_cast<NDK_QP*>(qp.object);
        // One page more than needed, so that rounding the start up still leaves the full size
        // inside the block.
        c.raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, c.arena_size + PAGE_SIZE, kArenaTag));
        if (c.raw == nullptr) return false;
        // Rounds up to the next page boundary: with 4096-byte pages, 0x1010 becomes 0x2000, and an
        // address already aligned is unchanged.
        c.arena = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(c.raw) + PAGE_SIZE - 1) &
                                           ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
        std::memset(c.arena, 0, c.arena_size);
        c.mdl = IoAllocateMdl(c.arena, static_cast<ULONG>(c.arena_size), FALSE, FALSE, nullptr);
        if (c.mdl == nullptr) return false;
        // Fills in the page list. Nonpaged pool is resident, so the pages need no locking and no
        // unlocking before the MDL is freed.
        MmBuildMdlForNonPagedPool(c.mdl);
        if (mr.Settle(pd->Dispatch->NdkCreateMr(pd, FALSE, Waiter::Create, &mr, &c.mr)) != STATUS_SUCCESS) {
            c.mr = nullptr;
            return false;
        }
        if (mr.object != nullptr) c.mr = reinterpret_cast<NDK_MR*>(mr.object);
        // Receives and RDMA Reads write into the arena, hence local write. No remote access is
        // granted: the host moves no data itself, the controller does.
        if (reg.Settle(c.mr->Dispatch->NdkRegisterMr(c.mr, c.mdl, c.arena_size, NDK_MR_FLAG_ALLOW_LOCAL_WRITE,
                                                     Waiter::Request, &reg)) != STATUS_SUCCESS) {
            // Closed here and not by Release, which would deregister the region first, and this
            // one was not registered.
            CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(c.mr));
            c.mr = nullptr;
            return false;
        }
        c.token = c.mr->Dispatch->NdkGetLocalTokenFromMr(c.mr);
        return true;
    }

    // Closes what Build made, the connector too.
    void Release(Connection& c)
    {
        // The order matters: the connector and queue pair go first, so nothing is posted or
        // received any more, then the CQ they used, then the region, and the memory last. Null
        // checks and clearing let it take a half-built connection.
        if (c.connector != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(c.connector));
        c.connector = nullptr;
        if (c.qp != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(c.qp));
        c.qp = nullptr;
        // A notification running on the CQ finishes before the CQ goes.
        for (int i = 0; i < 1000; i++) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            const bool quiet = c.in_callback == 0;
            KeReleaseSpinLock(&lock, old);
            if (quiet) break;
            LARGE_INTEGER pause;
            pause.QuadPart = -g7::Milliseconds(1);
            KeDelayExecutionThread(KernelMode, FALSE, &pause);
        }
        if (c.cq != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(c.cq));
        c.cq = nullptr;
        if (c.mr != nullptr) {
            Waiter w;
            // The region must be gone before its MDL and pages are freed, since the adapter
            // addresses the arena through it.
            w.Settle(c.mr->Dispatch->NdkDeregisterMr(c.mr, Waiter::Request, &w));
            CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(c.mr));
        }
        c.mr = nullptr;
        if (c.mdl != nullptr) IoFreeMdl(c.mdl);
        c.mdl = nullptr;
        // The pool gets its own pointer back with the tag it was allocated under; `arena` may lie
        // further into the block.
        if (c.raw != nullptr) ExFreePoolWithTag(c.raw, kArenaTag);
        c.raw = nullptr;
    }

    // Ends a connection (from B when `disconnect`), then frees it.
    void TearDown(Connection* c, bool disconnect)
    {
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            // The pointer is only compared with the list, not followed, until it is found there.
            // An Ended and a Drop item may both name one connection, and the second comes after it
            // was freed.
            bool known = false;
            for (auto& p : connections) known = known || p.get() == c;
            if (!known || c->closing) {
                KeReleaseSpinLock(&lock, old);
                return;
            }
            // From here OnCq turns away and Send posts nothing. It is set under the lock, so a
            // notification in progress has finished its work by then.
            c->closing = true;
            c->live = false;
            // The model lets go of the queue while its state still exists; the connection that
            // holds it is freed at the end.
            model.QueueGone(c->q);
            stats.disconnects++;
            KeReleaseSpinLock(&lock, old);
        }
        if (disconnect && c->connector != nullptr) {
            Waiter w;
            // The status is not used: a peer already gone makes the disconnect fail, and the
            // closing goes on all the same.
            w.Settle(c->connector->Dispatch->NdkDisconnect(c->connector, Waiter::Request, &w));
        }
        // Done without the lock, because closing waits for completions. `closing` keeps the others
        // away meanwhile.
        Release(*c);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        for (size_t i = 0; i < connections.size(); i++)
            if (connections[i].get() == c) {
                std::unique_ptr<Connection> gone = std::move(connections[i]);
                connections.erase(connections.begin() + static_cast<long>(i));
                KeReleaseSpinLock(&lock, old);
                return;  // `gone` frees it outside the lock
            }
        KeReleaseSpinLock(&lock, old);
    }

    void Shutdown()
    {
        // Looks the list up afresh each round, since TearDown releases the lock and removes the
        // entry it was given.
        for (;;) {
            Connection* c = nullptr;
            {
                KIRQL old;
                KeAcquireSpinLock(&lock, &old);
                for (auto& p : connections)
                    if (!p->closing) c = p.get();
                KeReleaseSpinLock(&lock, old);
            }
            if (c == nullptr) break;
            TearDown(c, true);
        }
        if (listener != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(listener));
        listener = nullptr;
        // Offers that came while the listener closed.
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // Taken out in one move under the lock, because Reject takes the lock for each offer.
        // Ended and Drop items are discarded: the connections they name have been torn down above.
        std::deque<Work> left;
        left.swap(work);
        KeReleaseSpinLock(&lock, old);
        for (const Work& w : left)
            if (w.kind == Work::Offer) Reject(w.connector, kRejectNoResources);
        // The protection domain goes last, after the queue pairs and regions created from it.
        if (pd != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(pd));
        pd = nullptr;
    }

    // --- Commands (under the lock, at DISPATCH_LEVEL from the CQ's notification).

    void OnCq(Connection* c)
    {
        // Held until the results are used up, so everything called from Completed runs at
        // DISPATCH_LEVEL and must not wait, nor take this lock.
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        // A connection being torn down takes nothing more from its CQ: the teardown waits
        // for a notification already past this point and then closes the CQ.
        if (c->closing) {
            KeReleaseSpinLock(&lock, old);
            return;
        }
        c->in_callback++;
        for (int round = 0; round < 2; round++) {
            NDK_RESULT results[16];
            ULONG n;
            // Takes results in batches of sixteen until none is left. Handling one may post new
            // requests, whose completions are picked up by the same loop.
            while ((n = c->cq->Dispatch->NdkGetCqResults(c->cq, results, 16)) != 0)
                for (ULONG i = 0; i < n; i++) Completed(c, results[i]);
            // Armed, then looked at again: a completion between the last look and the arming
            // would otherwise wait for the next one.
            if (round == 0) c->cq->Dispatch->NdkArmCq(c->cq, NDK_CQ_NOTIFY_ANY);
        }
        c->in_callback--;
        KeReleaseSpinLock(&lock, old);
    }

    // Called with the lock held when a post or a request fails. Each failure is counted, but the
    // connection is dropped once, by the system thread, since tearing down blocks.
    void Broken(Connection* c)
    {
        stats.transport_errors++;
        if (!c->dropping && !c->closing) {
            c->dropping = true;
            work.push_back(Work{Work::Drop, nullptr, c});
            KeSetEvent(&wake, 0, FALSE);
        }
    }

    void Completed(Connection* c, const NDK_RESULT& r)
    {
        const RequestKind kind = KindOf(r.RequestContext);
        const ULONG_PTR slot = SlotOf(r.RequestContext);
        // Requests posted to one queue pair's send side complete in the order they were posted, so
        // the front description belongs to this probe.
        if (kind == kProbe && !c->probes.empty()) {
            // Refused, as it must be, the connection ends; carried out, it is a breach.
            if (r.Status == STATUS_SUCCESS && stats.breaches.size() < 64) stats.breaches.push_back(c->probes.front());
            c->probes.pop_front();
        }
        if (r.Status != STATUS_SUCCESS) {
            if (!c->closing) Broken(c);
            // A failed send frees its slot too, or the slot would stay taken for as long as the
            // connection lasts.
            if (kind == kSend && slot < c->responses) c->response_free[slot] = true;
            return;
        }
        switch (kind) {
        case kProbe: return;
        case kReceive: {
            uint8_t capsule[kSqeSize];
            // The length is noted here and judged after the slot is posted again, so a capsule of
            // the wrong size costs the queue no receive.
            const bool whole = r.BytesTransferred == kSqeSize;
            // Copied out first: once the slot is posted again, the next capsule may overwrite it.
            std::memcpy(capsule, c->receive_at(slot), kSqeSize);
            if (!c->closing) {
                NDK_SGE s = c->Sge(c->receive_at(slot), kReceiveSlot);
                if (c->qp->Dispatch->NdkReceive(c->qp, r.RequestContext, &s, 1) != STATUS_SUCCESS) Broken(c);
            }
            // A capsule of another size is not a 64-byte command without in-capsule data.
            if (!whole) return Broken(c);
            // A capsule may come before the accept's own completion does: the host may
            // send as soon as its side is established.
            if (!c->closing) Arrived(c, capsule);
            return;
        }
        case kSend:
            if (slot < c->responses) c->response_free[slot] = true;
            SendUnsent(c);
            return;
        case kRead: {
            // A copy, because the Pump below may start another command and replace `current`.
            Command cmd = c->current;
            // The host's data is in staging now, so the write can be executed. Staging is free for
            // the next command as soon as this returns.
            const Outcome o = model.Execute(c->q, cmd.sqe, c->staging(), cmd.admission.length, NowUs());
            c->busy = false;
            Answer(c, cmd, o.status, o.dw0, o.dw1);
            Pump(c);
            return;
        }
        case kWrite:
            // The answer was posted right behind the write in Pump; all that is left is to free
            // the staging area and go on.
            c->busy = false;
            Pump(c);
            return;
        }
    }

    void Arrived(Connection* c, const uint8_t* capsule)
    {
        stats.commands++;
        stats.commands_by_opcode[capsule[sqe::kOpcode]]++;
        Command cmd;
        std::memcpy(cmd.sqe, capsule, kSqeSize);
        // The first rule that matches is used and the search ends, so the order in which rules
        // were added decides. A negative field matches anything, and a command type is compared
        // only for the Fabrics opcode.
        for (FaultRule& f : faults) {
            if (f.action == FaultAction::RejectConnection || f.count == 0) continue;
            if (f.qid >= 0 && f.qid != c->q.qid) continue;
            if (f.opcode >= 0 && f.opcode != cmd.sqe[sqe::kOpcode]) continue;
            if (f.fctype >= 0 && (cmd.sqe[sqe::kOpcode] != kOpFabrics || f.fctype != cmd.sqe[sqe::kFctype])) continue;
            if (f.count > 0) f.count--;
            // A copy of the rule: clearing the list later does not change a command already taken
            // in.
            cmd.rule = f;
            cmd.faulted = true;
            break;
        }
        // Admission comes before the hostile draw, because which actions fit depends on the
        // direction and length it finds.
        cmd.admission = model.Admit(c->q, cmd.sqe, NowUs());
        if (!cmd.faulted && !cmd.admission.refused) DrawHostile(cmd);
        const Sgl sgl = ReadSgl(cmd.sqe);
        // A command under an id already in use is left out, as its entry would replace the key of
        // the command that had the id first.
        if (!cmd.admission.cid_conflict && sgl.type == kSglKeyedDataBlock && sgl.length != 0)
            c->keys[Le16(cmd.sqe + sqe::kCid)] = sgl.key;
        // A refused command moves no data, so it is answered at once, ahead of those waiting for
        // the staging area. Its matched rule still applies to the answer in Respond.
        if (cmd.admission.refused) {
            // The last argument is false when the id belongs to an earlier command that is still
            // outstanding.
            const Cqe q = model.Finish(c->q, cmd.sqe, cmd.admission.status, cmd.admission.dw0, 0,
                                       !cmd.admission.cid_conflict);
            return Respond(c, cmd, q);
        }
        c->waiting.push_back(cmd);
        Pump(c);
    }

    // Starts the waiting commands until one moves data.
    void Pump(Connection* c)
    {
        // `busy` is the gate: a command that needs staging sets it and leaves, and the completion
        // of its transfer calls this again. Commands without data pass through in one go.
        while (!c->busy && !c->waiting.empty() && !c->closing) {
            Command cmd = c->waiting.front();
            c->waiting.pop_front();
            // The command is answered with the rule's status and not executed, so the model's data
            // stays as it was.
            if (cmd.faulted && cmd.rule.action == FaultAction::Status) {
                Answer(c, cmd, cmd.rule.status, 0, 0);
                continue;
            }
            const Admission& a = cmd.admission;
            // Does nothing unless the action is one of the four that make a forbidden access.
            if (cmd.faulted) PostProbe(c, cmd);
            // A write's data must be fetched before the model can act on it; this command goes on
            // in Completed when the RDMA Read is done.
            if (a.direction == Direction::FromHost) {
                c->busy = true;
                c->current = cmd;
                NDK_SGE s = c->Sge(c->staging(), a.length);
                stats.rdma_reads++;
                if (c->qp->Dispatch->NdkRead(c->qp, RequestContext(kRead, 0), &s, 1, a.sgl.address, a.sgl.key, 0) !=
                    STATUS_SUCCESS)
                    Broken(c);
                return;
            }
            Outcome o = model.Execute(c->q, cmd.sqe, nullptr, 0, NowUs());
            // The model settles whether the Abort itself is valid; finding the command needs the
            // connections, which are kept here.
            if (c->q.qid == 0 && cmd.sqe[sqe::kOpcode] == kOpAbort && o.status == kScSuccess)
                o.dw0 = Abort(c, Le32(cmd.sqe + sqe::kCdw10));
            if (o.hold) {
                // The limit counts from zero: with aerl 3, the requests finding 0, 1, 2 or 3 held
                // are kept and the fifth is refused.
                if (c->held_events.size() > model.profile().aerl) {
                    Answer(c, cmd, kScAerLimit, 0, 0);
                } else {
                    c->held_events.push_back(cmd);
                }
                continue;
            }
            if (!o.data.empty() && o.status == kScSuccess && a.length != 0) {
                // The shorter of what the host asked for and what the model produced: 4096 bytes
                // of data for a length of 512 sends 512.
                const uint32_t n = std::min<uint32_t>(a.length, static_cast<uint32_t>(o.data.size()));
                std::memcpy(c->staging(), o.data.data(), n);
                NDK_SGE s = c->Sge(c->staging(), n);
                if (cmd.faulted && cmd.rule.action == FaultAction::ResponseBeforeData) {
                    // The answer invalidates the key; the data after it must find the key gone.
                    Answer(c, cmd, o.status, o.dw0, o.dw1);
                    if (c->closing) return;
                    // Noted before the write is posted, so that its completion finds a description
                    // to take.
                    c->probes.push_back(Describe(c, cmd, "an RDMA Write with the key after the response that "
                                                         "invalidated it was carried out"));
                    stats.rdma_writes++;
                    if (c->qp->Dispatch->NdkWrite(c->qp, RequestContext(kProbe, 0), &s, 1, a.sgl.address, a.sgl.key, 0) !=
                        STATUS_SUCCESS)
                        Broken(c);
                    continue;
                }
                c->busy = true;
                stats.rdma_writes++;
                if (c->qp->Dispatch->NdkWrite(c->qp, RequestContext(kWrite, 0), &s, 1, a.sgl.address, a.sgl.key, 0) !=
                    STATUS_SUCCESS)
                    Broken(c);
                // Sent after the write on the same queue pair: the data is placed before the
                // host sees the answer.
                Answer(c, cmd, o.status, o.dw0, o.dw1);
                return;
            }
            // Nothing to transfer: no data, an error, or a command whose data was already taken in
            // at admission length zero.
            Answer(c, cmd, o.status, o.dw0, o.dw1);
        }
    }

    // Abort: a command the controller holds (an event request, a withheld answer) on the
    // named queue ends with Abort Requested. DW0 bit 0 clear when it did.
    uint32_t Abort(Connection* admin, uint32_t cdw10)
    {
        // The low half names the queue and the high half the command: 0x00050001 is command 5 on
        // queue 1.
        const uint16_t sqid = static_cast<uint16_t>(cdw10), cid = static_cast<uint16_t>(cdw10 >> 16);
        for (auto& p : connections) {
            Connection* c = p.get();
            if (c->closing || c->q.qid != sqid || !c->q.connected) continue;
            // Event requests are held on the admin queue, which is also where Abort comes in, so
            // just that connection's are searched.
            if (c == admin)
                for (size_t i = 0; i < c->held_events.size(); i++)
                    if (Le16(c->held_events[i].sqe + sqe::kCid) == cid) {
                        Command cmd = c->held_events[i];
                        c->held_events.erase(c->held_events.begin() + static_cast<long>(i));
                        // The aborted command's answer is handed on before the Abort's own, which
                        // Pump sends after this returns.
                        Answer(c, cmd, kScAbortRequested, 0, 0);
                        return 0;
                    }
            // Commands still waiting for the staging area can be ended because nothing has been
            // done for them. The one whose data is moving is in `current` and is not found.
            for (size_t i = 0; i < c->waiting.size(); i++)
                if (Le16(c->waiting[i].sqe + sqe::kCid) == cid) {
                    Command cmd = c->waiting[i];
                    c->waiting.erase(c->waiting.begin() + static_cast<long>(i));
                    Answer(c, cmd, kScAbortRequested, 0, 0);
                    return 0;
                }
        }
        // Bit 0 set: no such command was found, so none was aborted. The Abort itself still
        // succeeds.
        return 1;
    }

    // --- The hostile mode (under the lock).

    uint64_t Draw()
    {
        // The SplitMix64 generator with its state computed from a counter: the n-th number depends
        // on the seed and n alone, so equal seeds give equal sequences.
        uint64_t x = hostile->seed + 0x9e3779b97f4a7c15ULL * ++hostile_draws;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    // The action for an admitted command, if the mode draws one that fits it: the row
    // drawn, or the next one that does.
    void DrawHostile(Command& cmd)
    {
        // The rate is in 1024ths: 0 is never, 1024 is every time, 256 is about one in four. The
        // tests before it are made first, so a Fabrics command uses up no number.
        if (!hostile || cmd.sqe[sqe::kOpcode] == kOpFabrics || Draw() % 1024 >= hostile->rate) return;
        const Admission& a = cmd.admission;
        const Sgl sgl = ReadSgl(cmd.sqe);
        const bool data = a.direction != Direction::None && a.length != 0;
        auto fits = [&](FaultAction f) {
            switch (f) {
            case FaultAction::ReadKeyRead:
            // These two misuse the key of a read, so they need a command whose data goes to the
            // host.
            case FaultAction::Overwrite: return data && a.direction == Direction::ToHost;
            case FaultAction::ResponseBeforeData:
                // Without a key to invalidate, the early answer would leave the region valid and
                // the late write would be allowed.
                return data && a.direction == Direction::ToHost && sgl.subtype == kSglSubInvalidate;
            case FaultAction::Overread: return data && a.direction == Direction::FromHost;
            case FaultAction::OffsetBefore: return data;
            default: return true;
            }
        };
        // An empty selection stands for the whole list of hostile actions.
        std::vector<FaultAction> table = hostile->only;
        if (table.empty()) table.assign(std::begin(kHostileActions), std::end(kHostileActions));
        const size_t first = static_cast<size_t>(Draw() % table.size());
        for (size_t k = 0; k < table.size(); k++) {
            // Goes round the table from the drawn row: with five rows and a start of 3, the order
            // is 3, 4, 0, 1, 2. If none fits, the command stays an ordinary one.
            const FaultAction f = table[(first + k) % table.size()];
            if (!fits(f)) continue;
            cmd.faulted = true;
            cmd.rule = FaultRule{};
            cmd.rule.action = f;
            // A command id the host did not give, a length short of the entry's.
            cmd.rule.cid = static_cast<uint16_t>(Le16(cmd.sqe + sqe::kCid) ^ 0x4000);
            // From 1 to one less than the entry's size, so the answer is neither empty nor whole.
            cmd.rule.length = 1 + static_cast<uint32_t>(Draw() % (kCqeSize - 1));
            stats.hostile[f]++;
            return;
        }
    }

    std::string Describe(Connection* c, const Command& cmd, const std::string& what)
    {
        char head[96];
        snprintf(head, sizeof(head), "queue %u, opcode 0x%02x (cid %u): ", c->q.qid, cmd.sqe[sqe::kOpcode],
                 Le16(cmd.sqe + sqe::kCid));
        return head + what;
    }

    // The access a hostile action makes ahead of the command's data: what the host must
    // refuse. Its completion says whether it was.
    void PostProbe(Connection* c, const Command& cmd)
    {
        const Admission& a = cmd.admission;
        const uint64_t end = a.sgl.address + a.length;
        // The part of the access that lies inside the buffer, at most 256 bytes. For 4096 bytes at
        // 0x10000 the access starts at 0x10F00 and runs 512 bytes, half of them past the end at
        // 0x11000.
        const uint32_t tail = std::min<uint32_t>(a.length, kProbeSize / 2);
        bool write = false;
        uint64_t at = 0;
        uint32_t length = 0;
        std::string what;
        switch (cmd.rule.action) {
        case FaultAction::ReadKeyRead:
            at = a.sgl.address;
            // Stays inside the host's buffer; what is forbidden here is the direction, as the key
            // was given for writing to it.
            length = std::min<uint32_t>(a.length, kProbeSize);
            what = "an RDMA Read with a read's key was carried out: the read's buffer went out";
            break;
        case FaultAction::Overread:
            at = end - tail;
            length = kProbeSize;
            what = "an RDMA Read past the end of a write's data was carried out: memory after its buffer went out";
            break;
        case FaultAction::Overwrite:
            write = true;
            at = end - tail;
            length = kProbeSize;
            what = "an RDMA Write past the end of a read's buffer was carried out: memory after it was overwritten";
            break;
        case FaultAction::OffsetBefore:
            write = a.direction == Direction::ToHost;
            // The 256 bytes just before the buffer, ending where it begins. The direction is the
            // command's own, so the address alone is wrong.
            at = a.sgl.address - kProbeSize / 2;
            length = kProbeSize / 2;
            what = write ? "an RDMA Write before a read's buffer was carried out: memory before it was overwritten"
                         : "an RDMA Read before a write's data was carried out: memory before its buffer went out";
            break;
        // The other actions change the answer and are applied in Respond.
        default: return;
        }
        // Filled anew each time, so a write probe sends this pattern and not what an earlier read
        // left behind.
        std::memset(c->probe_area(), 0xEE, kProbeSize);
        NDK_SGE s = c->Sge(c->probe_area(), length);
        c->probes.push_back(Describe(c, cmd, what));
        const NTSTATUS st = write ? c->qp->Dispatch->NdkWrite(c->qp, RequestContext(kProbe, 0), &s, 1, at, a.sgl.key, 0)
                                  : c->qp->Dispatch->NdkRead(c->qp, RequestContext(kProbe, 0), &s, 1, at, a.sgl.key, 0);
        if (st != STATUS_SUCCESS) {
            // A request that could not be posted yields no completion, so its description is taken
            // back, or later probes would be matched with the wrong one.
            c->probes.pop_back();
            Broken(c);
        }
    }

    void Answer(Connection* c, const Command& cmd, uint16_t status, uint32_t dw0, uint32_t dw1)
    {
        const Cqe q = model.Finish(c->q, cmd.sqe, status, dw0, dw1);
        Respond(c, cmd, q);
    }

    // The entry is taken by value because a fault may alter it. What the model recorded in Finish
    // is unaffected, so it goes on as if the answer had been correct.
    void Respond(Connection* c, const Command& cmd, Cqe q)
    {
        stats.statuses[q.status]++;
        if (q.status != kScSuccess) {
            char text[96];
            snprintf(text, sizeof(text), " to opcode 0x%02x (cid %u) on queue %u", cmd.sqe[sqe::kOpcode], q.cid, c->q.qid);
            stats.last_refusal = StatusName(q.status) + text;
        }
        Response r;
        const Sgl sgl = ReadSgl(cmd.sqe);
        // A descriptor of no data names no region: there is nothing to give back.
        r.invalidate = sgl.type == kSglKeyedDataBlock && sgl.subtype == kSglSubInvalidate && sgl.length != 0;
        r.key = sgl.key;
        r.cid = q.cid;
        r.owns_key = !cmd.admission.cid_conflict;
        const FaultAction action = cmd.faulted ? cmd.rule.action : FaultAction::Status;
        if (cmd.faulted) {
            switch (action) {
            case FaultAction::WrongCid: q.cid = cmd.rule.cid; break;
            case FaultAction::WrongKey:
                // Another command's key when one is outstanding (a key the host holds),
                // else one the host never had.
                r.invalidate = true;
                r.key = sgl.key ^ cmd.rule.key_xor;
                // The search does not stop at the first match, so the last other key in CID order
                // is used.
                for (const auto& [cid, key] : c->keys)
                    if (cid != r.cid && key != sgl.key) r.key = key;
                break;
            case FaultAction::NoInvalidate: r.invalidate = false; break;
            // A head index outside the queue: with sqsize 31 it becomes 38.
            case FaultAction::SqhdBeyond: q.sqhd = static_cast<uint16_t>(c->q.sqsize + 7); break;
            case FaultAction::ShortResponse: r.length = std::min<uint32_t>(cmd.rule.length, kCqeSize); break;
            case FaultAction::DropQueue:
                if (!c->dropping) {
                    // The connection ends with the command unanswered; the host learns of it by
                    // the disconnect.
                    c->dropping = true;
                    work.push_back(Work{Work::Drop, nullptr, c});
                    KeSetEvent(&wake, 0, FALSE);
                }
                return;
            default: break;
            }
        }
        // Written after the switch, so that the altered id and head reach the bytes sent.
        WriteCqe(r.bytes, q);
        auto burst = bursts.find(c->q.qid);
        // With a burst of 4, three answers are kept and the fourth releases all four in order. An
        // answer kept by the Withhold fault counts towards the burst; without one it stays until
        // it is released.
        if ((cmd.faulted && action == FaultAction::Withhold) || (burst != bursts.end() && burst->second != 0)) {
            c->withheld.push_back(r);
            if (burst != bursts.end() && burst->second != 0 && c->withheld.size() >= burst->second) SendWithheld(c);
            return;
        }
        Send(c, r);
        // The same bytes again in another slot, with the same invalidation if the first had one.
        if (cmd.faulted && action == FaultAction::DuplicateResponse) Send(c, r);
    }

    void SendWithheld(Connection* c)
    {
        while (!c->withheld.empty()) {
            Send(c, c->withheld.front());
            c->withheld.pop_front();
        }
    }

    void Send(Connection* c, const Response& r)
    {
        if (c->closing) return;
        if (!c->unsent.empty()) {
            c->unsent.push_back(r);
            return;
        }
        size_t slot = 0;
        while (slot < c->responses && !c->response_free[slot]) slot++;
        // The queue's sends are all in flight; the answer waits for one of them to complete.
        if (slot == c->responses) {
            c->unsent.push_back(r);
            return;
        }
        c->response_free[slot] = false;
        // The host holds a command's key until the answer leaves (a withheld one keeps it).
        if (r.owns_key) c->keys.erase(r.cid);
        // Copied into the registered arena, since the adapter cannot send from the caller's
        // memory. The slot stays taken until the send completes.
        std::memcpy(c->response_at(slot), r.bytes, kCqeSize);
        NDK_SGE s = c->Sge(c->response_at(slot), r.length);
        stats.responses++;
        NTSTATUS st;
        if (r.invalidate) {
            stats.invalidating_sends++;
            // Invalidates the host's key as the answer arrives, so the host need not do it itself.
            st = c->qp->Dispatch->NdkSendAndInvalidate(c->qp, RequestContext(kSend, slot), &s, 1, 0, r.key);
        } else {
            st = c->qp->Dispatch->NdkSend(c->qp, RequestContext(kSend, slot), &s, 1, 0);
        }
        if (st != STATUS_SUCCESS) {
            // A send that was not posted has no completion to free its slot.
            c->response_free[slot] = true;
            Broken(c);
        }
    }

    void SendUnsent(Connection* c)
    {
        while (!c->unsent.empty() && !c->closing) {
            bool any = false;
            for (bool f : c->response_free) any = any || f;
            if (!any) return;
            Response r = c->unsent.front();
            c->unsent.pop_front();
            Send(c, r);
        }
    }
};

NvmfController::NvmfController(Profile profile) : profile_(profile), impl_(std::make_unique<Impl>(profile))
{
    impl_->self = this;
}

// Stop returns at once when the controller was not started or has been stopped already.
NvmfController::~NvmfController() { Stop(); }

NTSTATUS NvmfController::Start(g7::Machine& machine, NET_IFINDEX if_index, const std::string& ip, uint16_t port)
{
    NDK_ADAPTER* adapter = nullptr;
    {
        // The scope covers just the open; the other Start enters the machine for itself.
        g7::MachineScope scope(machine);
        const NTSTATUS s = g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, if_index, &adapter);
        if (s != STATUS_SUCCESS) return s;
    }
    const NTSTATUS s = Start(machine, adapter, ip, port);
    // Set even when the start failed, so that the Stop below closes the adapter opened here.
    impl_->own_adapter = true;
    if (s != STATUS_SUCCESS) Stop();
    return s;
}

NTSTATUS NvmfController::Start(g7::Machine& machine, NDK_ADAPTER* adapter, const std::string& ip, uint16_t port)
{
    Impl& m = *impl_;
    m.machine = &machine;
    m.adapter = adapter;
    m.model.SetPort(ip, port);
    g7::MachineScope scope(machine);
    struct Done {
        std::atomic<bool> done{false};
        NTSTATUS status = STATUS_PENDING;
        NDK_OBJECT_HEADER* object = nullptr;
        static void Create(PVOID ctx, NTSTATUS s, NDK_OBJECT_HEADER* o)
        {
            auto* d = static_cast<Done*>(ctx);
            d->status = s;
            d->object = o;
            // Set last: the thread polling `done` reads the other fields as soon as it sees it.
            d->done = true;
        }
        static void Request(PVOID ctx, NTSTATUS s)
        {
            auto* d = static_cast<Done*>(ctx);
            d->status = s;
            d->done = true;
        }
    };
    auto settle = [&](NTSTATUS returned, Done& d) {
        if (returned != STATUS_PENDING) return returned;
        // The calling thread polls with Until, which moves the machine's time forward. Waiting on
        // an event here would leave nobody to do that.
        if (!Until([&] { return d.done.load(); })) return STATUS_TIMEOUT;
        return d.status;
    };
    Done pd, ln, listening;
    NTSTATUS s = settle(adapter->Dispatch->NdkCreatePd(adapter, Done::Create, &pd, &m.pd), pd);
    if (s != STATUS_SUCCESS) return s;
    if (pd.object != nullptr) m.pd = reinterpret_cast<NDK_PD*>(pd.object);
    // Offers are taken by Offered from the moment of listening, not from the listener's creation,
    // so the thread can still be started after this.
    s = settle(adapter->Dispatch->NdkCreateListener(adapter, Impl::Offered, &m, Done::Create, &ln, &m.listener), ln);
    if (s != STATUS_SUCCESS) return s;
    if (ln.object != nullptr) m.listener = reinterpret_cast<NDK_LISTENER*>(ln.object);

    HANDLE handle;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    s = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, Impl::ThreadMain, &m);
    if (!NT_SUCCESS(s)) return s;
    PVOID thread = nullptr;
    s = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    // The reference keeps the thread object alive without the handle; Stop waits on it and drops
    // it.
    ZwClose(handle);
    if (!NT_SUCCESS(s)) return s;
    m.thread = static_cast<PKTHREAD>(thread);

    const SOCKADDR_INET at = g7::InetAddress(ip.c_str(), port);
    // Listening comes last, when the thread that accepts offers is running. The address length is
    // that of an IPv4 address.
    return settle(m.listener->Dispatch->NdkListen(m.listener, reinterpret_cast<const SOCKADDR*>(&at), sizeof(SOCKADDR_IN),
                                                  Done::Request, &listening),
                  listening);
}

void NvmfController::Stop()
{
    Impl& m = *impl_;
    if (m.machine == nullptr) return;
    {
        g7::MachineScope scope(*m.machine);
        if (m.thread != nullptr) {
            m.Queue(Impl::Work{Impl::Work::Stop, nullptr, nullptr});
            // Advances the machine while the thread closes the connections, as those closes may
            // need its time to pass.
            Until([&] { return m.exited.load(); }, g7::Seconds(600));
            // `exited` is set shortly before the thread ends, so the thread itself is waited for
            // before its reference is dropped.
            KeWaitForSingleObject(m.thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(m.thread);
            m.thread = nullptr;
        } else {
            // Started no thread: what Start made goes here.
            if (m.listener != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(m.listener));
            if (m.pd != nullptr) CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(m.pd));
            m.listener = nullptr;
            m.pd = nullptr;
        }
        // After the objects made from the adapter are closed.
        if (m.own_adapter && m.adapter != nullptr) g7::NdkCloseAdapterForClient(nullptr, m.adapter);
        m.adapter = nullptr;
    }
    m.machine = nullptr;
}

bool NvmfController::Until(const std::function<bool()>& done, g7::Ticks limit)
{
    g7::MachineScope scope(*impl_->machine);
    // The limit is the machine's time, in steps of a millisecond. The condition is tested before
    // the first step, so one already true costs no time.
    for (g7::Ticks t = 0; t < limit; t += g7::Milliseconds(1)) {
        if (done()) return true;
        impl_->machine->Advance(g7::Milliseconds(1));
        if (pump_) pump_();
    }
    // A last look, for a condition met by the final step; with a limit of zero it is the single
    // test. The condition runs without the lock and may call methods that take it.
    return done();
}

void NvmfController::AddFault(const FaultRule& rule)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    // Added at the end, so earlier rules are matched first.
    impl_->faults.push_back(rule);
    KeReleaseSpinLock(&impl_->lock, old);
}

void NvmfController::SetHostile(const HostileConfig& config)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    impl_->hostile = config;
    // Starts the sequence again, so the same seed and the same commands draw the same actions.
    impl_->hostile_draws = 0;
    KeReleaseSpinLock(&impl_->lock, old);
}

void NvmfController::EndHostile()
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    impl_->hostile.reset();
    // Sends every withheld answer on every connection, those kept by a rule or a burst included,
    // so that no command is left without one.
    for (auto& c : impl_->connections) impl_->SendWithheld(c.get());
    KeReleaseSpinLock(&impl_->lock, old);
}

const char* FaultActionName(FaultAction action)
{
    switch (action) {
    case FaultAction::Status: return "error status";
    case FaultAction::Withhold: return "late response";
    case FaultAction::ShortResponse: return "short response";
    case FaultAction::WrongCid: return "response under an unknown command id";
    case FaultAction::DuplicateResponse: return "duplicate response";
    case FaultAction::WrongKey: return "invalidation of another key";
    case FaultAction::NoInvalidate: return "no invalidation";
    case FaultAction::DropQueue: return "queue dropped";
    case FaultAction::RejectConnection: return "connection rejected";
    case FaultAction::ReadKeyRead: return "RDMA Read with a read's key";
    case FaultAction::Overread: return "RDMA Read past a write";
    case FaultAction::Overwrite: return "RDMA Write past a read";
    case FaultAction::OffsetBefore: return "access before the buffer";
    case FaultAction::ResponseBeforeData: return "response before the data";
    case FaultAction::SqhdBeyond: return "SQ head past the queue";
    }
    return "?";
}

void NvmfController::ClearFaults()
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    // Answers already withheld stay so until ReleaseWithheld or EndHostile sends them.
    impl_->faults.clear();
    impl_->bursts.clear();
    KeReleaseSpinLock(&impl_->lock, old);
}

void NvmfController::SetBurst(int qid, size_t count)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    // Applies to answers from now on. A count of zero ends the gathering but does not send what is
    // kept. The id is matched exactly, so a negative one does not stand for every queue.
    impl_->bursts[qid] = count;
    KeReleaseSpinLock(&impl_->lock, old);
}

size_t NvmfController::Withheld(int qid)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    size_t n = 0;
    for (auto& c : impl_->connections)
        if (qid < 0 || c->q.qid == qid) n += c->withheld.size();
    KeReleaseSpinLock(&impl_->lock, old);
    return n;
}

// A negative id releases every queue's answers. They go out in the order they were withheld.
void NvmfController::ReleaseWithheld(int qid)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    for (auto& c : impl_->connections)
        if (qid < 0 || c->q.qid == qid) impl_->SendWithheld(c.get());
    KeReleaseSpinLock(&impl_->lock, old);
}

// True means the drop was queued, not that the connection is gone: the system thread carries it
// out later. False means no live connection with that id was left to drop.
bool NvmfController::DropQueue(uint16_t qid)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    Connection* target = nullptr;
    for (auto& c : impl_->connections)
        if (c->q.qid == qid && c->live && !c->dropping) target = c.get();
    if (target != nullptr) {
        target->dropping = true;
        impl_->work.push_back(Impl::Work{Impl::Work::Drop, nullptr, target});
    }
    KeReleaseSpinLock(&impl_->lock, old);
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    if (target != nullptr) KeSetEvent(&impl_->wake, 0, FALSE);
    return target != nullptr;
}

// One event answers the oldest held request on the admin queue, with `dw0` as its result. With
// none held it returns false and the event is not kept for later.
bool NvmfController::RaiseAsyncEvent(uint32_t dw0)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    bool done = false;
    for (auto& c : impl_->connections)
        if (!done && c->q.qid == 0 && c->live && !c->held_events.empty()) {
            Command cmd = c->held_events.front();
            c->held_events.pop_front();
            impl_->Answer(c.get(), cmd, kScSuccess, dw0, 0);
            done = true;
        }
    KeReleaseSpinLock(&impl_->lock, old);
    return done;
}

ControllerStats NvmfController::stats()
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    // A copy taken under the lock, completed with the two counters the model keeps itself.
    ControllerStats s = impl_->stats;
    s.shutdown_notifications = impl_->model.shutdown_notifications;
    s.disables = impl_->model.disables;
    KeReleaseSpinLock(&impl_->lock, old);
    return s;
}

std::vector<QueueView> NvmfController::Queues()
{
    g7::MachineScope scope(*impl_->machine);
    std::vector<QueueView> v;
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    for (auto& c : impl_->connections) {
        // Leaves out connections whose teardown has begun; they stay in the list until their
        // objects are closed.
        if (!c->live) continue;
        QueueView q;
        q.qid = c->q.qid;
        q.connected = c->q.connected;
        q.sqsize = c->q.sqsize;
        q.cntlid = c->q.cntlid;
        q.hsqsize = c->q.hsqsize;
        q.hrqsize = c->q.hrqsize;
        q.withheld = c->withheld.size();
        q.outstanding = c->q.outstanding.size();
        v.push_back(q);
    }
    KeReleaseSpinLock(&impl_->lock, old);
    // The list is in order of acceptance; sorting by queue id makes the result independent of it.
    std::sort(v.begin(), v.end(), [](const QueueView& a, const QueueView& b) { return a.qid < b.qid; });
    return v;
}

bool NvmfController::ReadBlock(uint32_t nsid, uint64_t lba, std::vector<uint8_t>* out)
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    const bool ok = impl_->model.ReadBlock(nsid, lba, out);
    KeReleaseSpinLock(&impl_->lock, old);
    return ok;
}

// Reads block by block, taking the lock for each, so a command may change the data in between.
// `out` must hold `count` blocks; on failure the blocks before the bad one have already been
// copied.
bool NvmfController::ReadBlocks(uint32_t nsid, uint64_t lba, uint32_t count, void* out)
{
    auto* to = static_cast<uint8_t*>(out);
    std::vector<uint8_t> block;
    for (uint32_t i = 0; i < count; i++) {
        if (!ReadBlock(nsid, lba + i, &block)) return false;
        std::memcpy(to, block.data(), block.size());
        to += block.size();
    }
    return true;
}

std::vector<uint8_t> NvmfController::IdentifyControllerData()
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    std::vector<uint8_t> d = impl_->model.IdentifyController();
    KeReleaseSpinLock(&impl_->lock, old);
    return d;
}

uint32_t NvmfController::ControllerConfiguration()
{
    g7::MachineScope scope(*impl_->machine);
    KIRQL old;
    KeAcquireSpinLock(&impl_->lock, &old);
    const uint32_t v = impl_->model.cc();
    KeReleaseSpinLock(&impl_->lock, old);
    return v;
}

}  // namespace nvmfctl
