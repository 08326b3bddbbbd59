// The scripted iWARP connection provider of the connection managers' tests.
#include "fake_iw_provider.h"

#include <g7/machine.h>

#include <algorithm>
#include <mutex>

#include "iwarp/adapter_access.h"
#include "iwarp/cm/passive_seams.h"
#include "rdma/err.h"

namespace fake {

// Plays both ends of iWARP connections in software: a connect is matched with a listener, each
// side gets an endpoint record, and every step becomes an event for the identifier's handler. The
// verbs change endpoints under g_lock and append deliveries to pending_; a DPC then runs
// RunDeliveries, which pops them in order and calls the handlers with the lock released. Endpoints
// are marked closed instead of being freed, so the raw pointers in peers, deliveries and
// provider_data stay valid until the provider is destroyed. A device must be attached before its
// verbs are called, because they find the provider through the device. Settle lets a test wait
// until the chain of events has run out.
struct IwEndpoint {
    bool listener;
    Device* device;
    iw_cm_id* cm_id;  // bound identifier; the endpoint holds a reference on it
    iw_sockaddr local;
    iw_sockaddr remote;
    // Set on both ends when Connect finds a listener. Null for listeners and for connects that
    // were dropped or found no listener.
    IwEndpoint* peer;
    // Looked up by number without taking a reference; ModifyQpHook compares it to find the
    // connection of a QP.
    ib_qp* qp;
    bool dropped;  // a connect nobody answers
    // Set once and never cleared. Searches skip closed endpoints, but cm_id can stay set until the
    // final event has been delivered.
    bool closed;
};

namespace {

// Guards the providers' endpoints, QP references and pending deliveries. Never held
// while the manager is called: the manager calls back (get_qp) under its own locks.
std::mutex g_lock;

IwProvider* _provider(iw_cm_id* cm_id) { return IwOf(cm_id->device); }

// The endpoint's identifier with a reference for a delivery, or null. Under g_lock, so
// that the endpoint's own reference keeps the identifier alive meanwhile.
iw_cm_id* _held(IwEndpoint* ep)
{
    // Null also covers a destroyed listener, a connection whose last event was delivered, and a
    // passive endpoint not yet accepted, so callers simply skip the event.
    if (ep == nullptr || ep->cm_id == nullptr) return nullptr;
    ep->cm_id->add_ref(ep->cm_id);
    return ep->cm_id;
}

bool _matches(const iw_sockaddr& listen, const iw_sockaddr& to)
{
    if (listen.sa.sa_family != to.sa.sa_family) return false;
    if (listen.sa.sa_family == AF_INET) {
        return listen.sin.sin_port == to.sin.sin_port &&
               (listen.sin.sin_addr.s_addr == 0 || listen.sin.sin_addr.s_addr == to.sin.sin_addr.s_addr);
    }
    static const UCHAR any[16] = {};
    return listen.sin6.sin6_port == to.sin6.sin6_port &&
           (memcmp(listen.sin6.sin6_addr.u.Byte, any, 16) == 0 ||
            memcmp(listen.sin6.sin6_addr.u.Byte, to.sin6.sin6_addr.u.Byte, 16) == 0);
}

// Addresses are given as the endpoint sees them, so the two sides of a connection report them
// swapped. Callers may use this without g_lock: both addresses are set before the endpoint is
// listed and do not change later.
iw_cm_event _event(ULONG kind, int status, const IwEndpoint* ep)
{
    iw_cm_event e = {};
    e.event = kind;
    e.status = status;
    if (ep != nullptr) {
        e.local_addr = ep->local;
        e.remote_addr = ep->remote;
    }
    return e;
}

void QpAddRef(ib_qp* qp)
{
    IwProvider* p = IwOf(qp->device);
    std::lock_guard<std::mutex> guard(g_lock);
    // A linear search with one entry per QP address. Entries stay at zero after the last release,
    // so a later reference on the same address continues in the same entry.
    for (auto& r : p->qp_refs_) {
        if (r.first == qp) {
            r.second++;
            return;
        }
    }
    p->qp_refs_.push_back({qp, 1});
}

// Only keeps count: reaching zero frees nothing. An extra release takes the count below zero,
// where qp_refs() shows it, and a release for a QP without an entry is ignored.
void QpRemRef(ib_qp* qp)
{
    IwProvider* p = IwOf(qp->device);
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& r : p->qp_refs_)
        if (r.first == qp) r.second--;
}

// Takes no reference and no lock. Connect and Accept call this form while holding g_lock; GetQpRef
// would lock the same non-recursive mutex again in QpAddRef.
ib_qp* GetQp(ib_device* device, int qpn)
{
    for (ib_qp* qp : Of(device)->qps)
        if (qp != nullptr && qp->qp_num == (ULONG)qpn) return qp;
    return nullptr;
}

// The manager's lookup: the QP with a reference taken.
ib_qp* GetQpRef(ib_device* device, int qpn)
{
    ib_qp* qp = GetQp(device, qpn);
    if (qp != nullptr) QpAddRef(qp);
    return qp;
}

int Connect(iw_cm_id* cm_id, iw_cm_connect_params* params)
{
    IwProvider* p = _provider(cm_id);
    iw_cm_id* listener_id = nullptr;
    bool dropped;
    // Both records are made before it is known whether a listener exists. Each one ends up either
    // in endpoints_, which owns it from then on, or deleted on the way out.
    auto* ep = new IwEndpoint{};
    auto* child = new IwEndpoint{};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        p->connect_calls++;
        // A scripted failure still counts as a call, but leaves no endpoint and no reference
        // behind.
        if (p->connect_status != 0) {
            delete ep;
            delete child;
            return p->connect_status;
        }
        ep->device = Of(cm_id->device);
        ep->local = cm_id->local_addr;
        ep->remote = cm_id->remote_addr;
        ep->qp = GetQp(cm_id->device, (int)params->qpn);
        ep->dropped = dropped = p->drop_connects;
        ep->cm_id = cm_id;
        p->endpoints_.push_back(ep);
        // This is the endpoint's own reference. It is dropped when a delivery naming the endpoint
        // in close_of has been handled.
        cm_id->add_ref(cm_id);
        cm_id->provider_data = ep;
        IwEndpoint* listener = nullptr;
        if (!dropped) {
            // Each adapter listens for itself: the request reaches the listener of the
            // adapter that owns the destination address, when it has one.
            NicCtx* owner = tarnet_find_adapter_by_ip(&ep->remote.sa, 0);
            for (IwEndpoint* l : p->endpoints_) {
                if (!l->listener || l->closed || l->cm_id == nullptr || !_matches(l->local, ep->remote)) continue;
                // The first match is a fallback and a match on the owning adapter replaces it.
                // With any-address listeners on devices A and B and a destination owned by B, A is
                // picked first and then B takes over; if no adapter owns the address, A keeps the
                // request.
                if (listener == nullptr || l->device->ibdev.dma_device == owner) listener = l;
            }
            tarnet_put_adapter(owner);
        }
        if (listener != nullptr) {
            // Referenced while still locked, so a DestroyListen between here and the delivery
            // cannot take the identifier away from the queued request.
            listener_id = _held(listener);
            child->device = listener->device;
            // The passive side sees the connection mirrored: its local address is the connect's
            // destination.
            child->local = ep->remote;
            child->remote = ep->local;
            child->peer = ep;
            ep->peer = child;
            p->endpoints_.push_back(child);
        } else {
            delete child;
        }
    }
    // The endpoint stays listed with its reference, waiting for FailDropped, FailConnect or a
    // close.
    if (dropped) return 0;
    if (listener_id == nullptr) {
        // Queue takes a reference for the delivery here, since none was taken under the lock.
        // Naming ep as close_of lets the endpoint's own reference go once the refusal has been
        // handled.
        p->Queue({cm_id, _event(IW_CM_EVENT_CONNECT_REPLY, -RDMA_ECONNREFUSED, ep), {}, ep});
        return 0;
    }
    iw_cm_event request = _event(IW_CM_EVENT_CONNECT_REQUEST, 0, child);
    // Accept and Reject read this endpoint back from the provider_data of the identifier they are
    // called with.
    request.provider_data = child;
    request.ird = (UCHAR)params->ird;
    request.ord = (UCHAR)params->ord;
    const UCHAR* data = (const UCHAR*)params->private_data;
    // The bytes are copied, so the caller's buffer need not outlive the call. A null pointer gives
    // an empty range whatever the length says.
    p->QueueHeld({listener_id, request, std::vector<UCHAR>(data, data + (data ? params->private_data_len : 0)),
              nullptr});
    return 0;
}

int Accept(iw_cm_id* cm_id, iw_cm_connect_params* params)
{
    IwProvider* p = _provider(cm_id);
    auto* child = (IwEndpoint*)cm_id->provider_data;
    IwEndpoint* active;
    iw_cm_id* active_id;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        p->accept_calls++;
        if (p->accept_status != 0) {
            // Like the adapter's provider, a failed accept aborts the connection: the
            // connecting side hears of it as a reset.
            const int status = p->accept_status;
            iw_cm_id* aborted_id = nullptr;
            if (child != nullptr && !child->closed) {
                // Closing the child first means a later Reject on it sends no second reply.
                child->closed = true;
                active = child->peer;
                aborted_id = active != nullptr && !active->closed ? _held(active) : nullptr;
            }
            if (aborted_id != nullptr) {
                // Pushed by hand instead of through QueueHeld, which would lock g_lock again. The
                // count must rise together with the push, or Settle could miss the delivery.
                p->pending_.push_back(
                    {aborted_id, _event(IW_CM_EVENT_CONNECT_REPLY, -RDMA_ECONNRESET, active), {}, active});
                p->deliveries_++;
                KeInsertQueueDpc(&p->dpc_, NULL, NULL);
            }
            return status;
        }
        // The passive endpoint gets its identifier only now; until here _held() returns null for
        // it and a close reaches the active side alone.
        child->cm_id = cm_id;
        child->qp = GetQp(cm_id->device, (int)params->qpn);
        active = child->peer;
        cm_id->add_ref(cm_id);
        active_id = _held(active);
    }
    // Queued ahead of the reply, so the passive side hears of the connection before the active
    // side does.
    p->Queue({cm_id, _event(IW_CM_EVENT_ESTABLISHED, 0, child), {}, nullptr});
    if (active_id != nullptr) {
        iw_cm_event reply = _event(IW_CM_EVENT_CONNECT_REPLY, 0, active);
        reply.ird = (UCHAR)params->ird;
        reply.ord = (UCHAR)params->ord;
        const UCHAR* data = (const UCHAR*)params->private_data;
        p->QueueHeld({active_id, reply, std::vector<UCHAR>(data, data + (data ? params->private_data_len : 0)),
                  nullptr});
    }
    return 0;
}

int Reject(iw_cm_id* cm_id, const void* private_data, UCHAR private_data_len)
{
    IwProvider* p = _provider(cm_id);
    auto* child = (IwEndpoint*)cm_id->provider_data;
    const UCHAR* data = (const UCHAR*)private_data;
    std::vector<UCHAR> bytes(data, data + (data ? private_data_len : 0));
    IwEndpoint* active = nullptr;
    iw_cm_id* active_id = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        p->reject_calls++;
        // Recorded before the scripted status is looked at, so a reject made to fail still shows
        // its data.
        p->last_reject_data = bytes;
        if (p->reject_status != 0) return p->reject_status;
        // A request that was already aborted or rejected is closed, and rejecting it again returns
        // success without an event.
        if (child != nullptr && !child->closed) {
            child->closed = true;
            active = child->peer;
            active_id = _held(active);
        }
    }
    // The active endpoint is not marked closed here. That happens in RunDeliveries after its
    // handler has seen the refusal.
    if (active_id != nullptr)
        p->QueueHeld({active_id, _event(IW_CM_EVENT_CONNECT_REPLY, -RDMA_ECONNREFUSED, active), bytes, active});
    return 0;
}

int CreateListen(iw_cm_id* cm_id, int)
{
    IwProvider* p = _provider(cm_id);
    auto* ep = new IwEndpoint{};
    {
        std::lock_guard<std::mutex> guard(g_lock);
        p->create_listen_calls++;
        if (p->listen_status != 0) {
            delete ep;
            return p->listen_status;
        }
        // The whole address is compared byte for byte, unlike in _matches: the any address and a
        // specific one can share a port on one device. Closed listeners do not count, so an
        // address is free again after DestroyListen.
        for (IwEndpoint* l : p->endpoints_) {
            // Address and port are taken per adapter, as on the hardware.
            if (l->listener && !l->closed && l->device == Of(cm_id->device) &&
                memcmp(&l->local, &cm_id->local_addr, sizeof(iw_sockaddr)) == 0) {
                delete ep;
                return -RDMA_EADDRINUSE;
            }
        }
        ep->listener = true;
        ep->device = Of(cm_id->device);
        ep->local = cm_id->local_addr;
        ep->cm_id = cm_id;
        p->endpoints_.push_back(ep);
    }
    cm_id->add_ref(cm_id);
    // DestroyListen finds the endpoint through this pointer.
    cm_id->provider_data = ep;
    return 0;
}

int DestroyListen(iw_cm_id* cm_id)
{
    IwProvider* p = _provider(cm_id);
    auto* ep = (IwEndpoint*)cm_id->provider_data;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        p->destroy_listen_calls++;
        // From here Connect passes over the listener. Requests already queued carry their own
        // reference and are still delivered.
        ep->closed = true;
        ep->cm_id = nullptr;
    }
    // Gives back the reference CreateListen took, after the lock is released.
    cm_id->rem_ref(cm_id);
    return 0;
}

// Both ends close: with `graceful_from` set, that side's peer first sees DISCONNECT.
void _close_connection(IwProvider* p, IwEndpoint* ep, bool abrupt, bool peer_initiated)
{
    // Collected under the lock and queued after it, because QueueHeld takes g_lock itself.
    std::vector<IwProvider::Delivery> out;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // The first close wins. Both ends are marked together, so a close of the other end that
        // follows raises nothing.
        if (ep->closed) return;
        ep->closed = true;
        IwEndpoint* peer = ep->peer;
        if (peer != nullptr && peer->closed) peer = nullptr;
        if (peer != nullptr) peer->closed = true;
        IwEndpoint* told = peer_initiated ? ep : peer;  // the side that learns of the close from the wire
        // The told side gets two events and each has its own reference. When A's QP goes to SQD, B
        // gets DISCONNECT, then A and B get CLOSE with 0; when it goes to ERR, A gets CLOSE with 0
        // and B gets CLOSE with -RDMA_ECONNRESET.
        if (iw_cm_id* id = abrupt ? nullptr : _held(told))
            out.push_back({id, _event(IW_CM_EVENT_DISCONNECT, 0, told), {}, nullptr});
        // A null peer needs no check of its own, since _held() answers null for it.
        for (IwEndpoint* side : {ep, peer}) {
            if (iw_cm_id* id = _held(side)) {
                int status = abrupt && side == told ? -RDMA_ECONNRESET : 0;
                out.push_back({id, _event(IW_CM_EVENT_CLOSE, status, side), {}, side});
            }
        }
    }
    for (auto& d : out) p->QueueHeld(std::move(d));
}

void ModifyQpHook(ib_qp* qp, ib_qp_attr* attr, int mask)
{
    IwProvider* p = IwOf(qp->device);
    if (p == nullptr || !(mask & IB_QP_STATE)) return;
    // Other state changes leave the connection alone.
    if (attr->qp_state != IB_QPS_SQD && attr->qp_state != IB_QPS_ERR) return;
    IwEndpoint* ep = nullptr;
    {
        // The lock covers only the search, because _close_connection takes it again and rechecks
        // whether the endpoint was closed in between.
        std::lock_guard<std::mutex> guard(g_lock);
        if (p->ignore_qp_changes) return;
        for (IwEndpoint* e : p->endpoints_)
            if (!e->listener && !e->closed && e->qp == qp && e->cm_id != nullptr) ep = e;
    }
    if (ep != nullptr) _close_connection(p, ep, attr->qp_state == IB_QPS_ERR, false);
}

void DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) { ((IwProvider*)context)->RunDeliveries(); }

// Called for the mark that Settle sends; the identifier's context is the provider, whose waiting
// Settle it wakes.
int BarrierHandler(iw_cm_id* cm_id, iw_cm_event*)
{
    KeSetEvent(&((IwProvider*)cm_id->context)->barrier_done_, 0, FALSE);
    return 0;
}

}  // namespace

IwProvider::IwProvider()
{
    // A request the manager cannot take is this provider's to abort (the delivery
    // below does): the driver's own abort knows only its own endpoints.
    xriw_abort_and_put_epTestHook = [](iw_cm_id*) {};
    KeInitializeDpc(&dpc_, DpcRoutine, this);
    // A notification event stays signalled until it is cleared, which Settle does before each use.
    KeInitializeEvent(&barrier_done_, NotificationEvent, FALSE);
    verbs_.add_ref = QpAddRef;
    verbs_.rem_ref = QpRemRef;
    verbs_.get_qp = GetQpRef;
    verbs_.connect = Connect;
    verbs_.accept = Accept;
    verbs_.reject = Reject;
    verbs_.create_listen = CreateListen;
    verbs_.destroy_listen = DestroyListen;
}

IwProvider::~IwProvider()
{
    xriw_abort_and_put_epTestHook = nullptr;
    // Queued deliveries point to endpoints and the DPC uses this object, so the queue must have
    // drained, for example through Settle, before destruction.
    for (IwEndpoint* ep : endpoints_) delete ep;
}

void IwProvider::Attach(Device* device)
{
    device->iw_provider = this;
    device->modify_qp_hook = ModifyQpHook;
    device->ibdev.iwcm = &verbs_;
    // One barrier serves the whole provider, and it belongs to the first device attached.
    if (barrier_device_ == nullptr) {
        barrier_device_ = &device->ibdev;
        barrier_ = iw_create_cm_id(barrier_device_, BarrierHandler, this, 1, 0);
        if (IS_ERR(barrier_)) barrier_ = nullptr;
    }
}

void IwProvider::Detach(Device* device)
{
    // The barrier goes while its device still has the verbs. Afterwards Settle only waits for
    // deliveries, until another Attach makes a new barrier.
    if (barrier_device_ == &device->ibdev) {
        if (barrier_ != nullptr) iw_destroy_cm_id(barrier_);
        barrier_ = nullptr;
        barrier_device_ = nullptr;
    }
    device->ibdev.iwcm = nullptr;
    device->modify_qp_hook = nullptr;
    device->iw_provider = nullptr;
}

void IwProvider::Queue(Delivery delivery)
{
    delivery.cm_id->add_ref(delivery.cm_id);
    QueueHeld(std::move(delivery));
}

// Takes over the caller's reference, which RunDeliveries drops. Must be called without g_lock.
void IwProvider::QueueHeld(Delivery delivery)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        pending_.push_back(std::move(delivery));
        deliveries_++;
    }
    // Inserting a DPC that is already queued does nothing, which is enough here: one run empties
    // the whole queue.
    KeInsertQueueDpc(&dpc_, NULL, NULL);
}

void IwProvider::RunDeliveries()
{
    for (;;) {
        Delivery d;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (pending_.empty()) return;
            d = std::move(pending_.front());
            pending_.pop_front();
        }
        // Points into this delivery's own copy and overrides whatever pointer the event came with.
        // It is valid only until the handler returns.
        d.event.private_data = d.private_data.empty() ? nullptr : d.private_data.data();
        d.event.private_data_len = (UCHAR)d.private_data.size();
        int result = d.cm_id->event_handler(d.cm_id, &d.event);

        auto* child = (IwEndpoint*)d.event.provider_data;
        IwEndpoint* refused_active = nullptr;
        iw_cm_id* refused_id = nullptr;
        bool unbind = false;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            results_.push_back(result);
            // A request the manager could not take is aborted: the connecting side
            // hears of it as a reset.
            if (d.event.event == IW_CM_EVENT_CONNECT_REQUEST && result != 0 && child != nullptr) {
                child->closed = true;
                refused_active = child->peer;
                refused_id = _held(refused_active);
            }
            // The comparison makes the endpoint's reference go once: if two deliveries name the
            // same endpoint, the second finds cm_id null and drops only its own reference.
            if (d.close_of != nullptr && d.close_of->cm_id == d.cm_id) {
                d.close_of->cm_id = nullptr;
                d.close_of->closed = true;
                unbind = true;
            }
        }
        if (refused_id != nullptr)
            QueueHeld({refused_id,
                   _event(IW_CM_EVENT_CONNECT_REPLY, -RDMA_ECONNRESET, refused_active), {}, refused_active});
        if (unbind) d.cm_id->rem_ref(d.cm_id);
        d.cm_id->rem_ref(d.cm_id);
        // Counted last, after any follow-up was queued. If the third of three deliveries causes a
        // refusal, deliveries_ goes to 4 while delivered_ is still 2, so Settle cannot see equal
        // counts too early.
        std::lock_guard<std::mutex> guard(g_lock);
        delivered_++;
    }
}

void IwProvider::Raise(iw_cm_id* cm_id, const iw_cm_event& event, const std::vector<UCHAR>& private_data)
{
    Queue({cm_id, event, private_data, nullptr});
}

// Bypasses the queue, so the result is not in delivery_results() and the counters do not move. The
// handler gets a copy because it takes a non-const event; private data is not copied.
int IwProvider::RaiseAtDispatch(iw_cm_id* cm_id, const iw_cm_event& event)
{
    iw_cm_event copy = event;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    int result = cm_id->event_handler(cm_id, &copy);
    KeLowerIrql(old);
    return result;
}

void IwProvider::PeerClose(iw_cm_id* cm_id, bool abrupt)
{
    IwEndpoint* ep = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (IwEndpoint* e : endpoints_)
            if (!e->listener && !e->closed && e->cm_id == cm_id) ep = e;
    }
    // The identifier's own side is the one told, so it gets the DISCONNECT or the reset. Without
    // an open connection nothing happens.
    if (ep != nullptr) _close_connection(this, ep, abrupt, true);
}

void IwProvider::FailDropped(int status)
{
    std::vector<Delivery> out;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (IwEndpoint* e : endpoints_) {
            if (e->dropped && !e->closed && e->cm_id != nullptr) {
                // Cleared at once, so a second call before the delivery does not answer the same
                // connect twice.
                e->dropped = false;
                out.push_back({_held(e), _event(IW_CM_EVENT_CONNECT_REPLY, status, e), {}, e});
            }
        }
    }
    for (auto& d : out) QueueHeld(std::move(d));
}

void IwProvider::FailConnect(iw_cm_id* cm_id, int status)
{
    IwEndpoint* ep = nullptr;
    iw_cm_id* id = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (IwEndpoint* e : endpoints_)
            if (!e->listener && !e->closed && e->cm_id == cm_id) ep = e;
        if (ep != nullptr) {
            // Keeps a later FailDropped from answering this connect as well.
            ep->dropped = false;
            id = _held(ep);
        }
    }
    if (id != nullptr) QueueHeld({id, _event(IW_CM_EVENT_CONNECT_REPLY, status, ep), {}, ep});
}

// Sleeps and waits on an event, so it must be called below DISPATCH_LEVEL and without g_lock.
void IwProvider::Settle()
{
    for (;;) {
        ULONG before;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(g_lock);
                before = deliveries_;
                if (delivered_ == deliveries_) break;
            }
            LARGE_INTEGER delay;
            // Negative means relative to now. The lock is already released, so the DPC can go on
            // meanwhile.
            delay.QuadPart = -g7::Microseconds(10);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
        // The manager's thread runs its work in order: once a new identifier's event
        // has been handled, so has everything queued before it. The identifier is made
        // ahead, so that a test's allocation fault meets the code under test.
        if (iw_cm_id* barrier = barrier_) {
            // Cleared before the mark is sent; the signal of an earlier round would otherwise end
            // the wait at once.
            KeClearEvent(&barrier_done_);
            iw_cm_event mark = {};
            mark.event = IW_CM_EVENT_ESTABLISHED;
            // If the mark was refused, the barrier handler would not signal, so there is no wait.
            if (barrier->event_handler(barrier, &mark) == 0)
                KeWaitForSingleObject(&barrier_done_, Executive, KernelMode, FALSE, NULL);
            iw_destroy_cm_id(barrier);
            barrier_ = nullptr;
        }
        if (barrier_device_ != nullptr) {
            barrier_ = iw_create_cm_id(barrier_device_, BarrierHandler, this, 1, 0);
            if (IS_ERR(barrier_)) barrier_ = nullptr;
        }
        std::lock_guard<std::mutex> guard(g_lock);
        // Work on the manager's thread may have queued more. If the count was 5 before the barrier
        // and is 7 now, two new deliveries need another round.
        if (deliveries_ == before) return;
    }
}

std::vector<int> IwProvider::delivery_results()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return results_;
}

LONG IwProvider::qp_refs(ib_qp* qp)
{
    std::lock_guard<std::mutex> guard(g_lock);
    for (auto& r : qp_refs_)
        if (r.first == qp) return r.second;
    return 0;
}

// A passive endpoint counts from its accept on, when it gets an identifier. One listener with one
// connection gives 2 before the accept and 3 after it.
int IwProvider::live_endpoints()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return (int)std::count_if(endpoints_.begin(), endpoints_.end(),
                              [](IwEndpoint* e) { return !e->closed && e->cm_id != nullptr; });
}

// Null after Detach, which ModifyQpHook checks for.
IwProvider* IwOf(ib_device* device) { return (IwProvider*)Of(device)->iw_provider; }

iw_sockaddr Ip4(ULONG address, USHORT port)
{
    // Zeroed in full because CreateListen compares all bytes of the address.
    iw_sockaddr a = {};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = RtlUshortByteSwap(port);
    a.sin.sin_addr.s_addr = RtlUlongByteSwap(address);
    return a;
}

}  // namespace fake
