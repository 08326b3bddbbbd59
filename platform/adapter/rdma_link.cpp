// The link between two adapters' RDMA engines: each end's DDP segments and
// acknowledgements wait in order for the other end. Between adapters of one machine the
// sender's thread delivers them once its adapter lock is dropped; one delivery loop runs
// per link at a time, so an answer that provokes an answer goes round the loop instead
// of down the stack. Between two machines they wait for Deliver(), which hands them over
// under the receiving machine's scope.
#include "g7/rdma_link.h"

#include <cstring>
#include <mutex>

#include "adapter/sim_adapter_state.h"
#include "g7/machine.h"
#include "g7/verifier.h"

namespace g7 {

// One message on its way across the link: for a segment or an acknowledgement alike, bytes holds
// the header with the payload directly behind it.
struct RdmaLinkItem {
    bool ack = false;
    std::vector<uint8_t> bytes;
};

// Shared by the harness object, both joined connections and the delivery lists, so it outlives
// SimRdmaLink while a delivery still holds it. ends, tids and across_machines are set before the
// first join and then only read; mu guards the queues, spare buffers, flags, counters and
// observer.
struct RdmaLinkState {
    // Plain pointers: both adapters must outlive the SimRdmaLink, whose destructor calls into
    // each, and every delivery still running.
    SimAdapter* ends[2] = {nullptr, nullptr};
    ULONG tids[2] = {0, 0};
    bool across_machines = false;
    std::mutex mu;
    std::deque<RdmaLinkItem> waiting[2];  // by sender: A, B
    std::vector<std::vector<uint8_t>> spare;
    bool delivering = false;
    bool msn_gap[2] = {false, false};
    SimRdmaLink::Counters counters[2];
    std::function<void(bool, const uint8_t*, size_t)> observer;
    std::mutex deliver_mu;  // one cross-machine Deliver() at a time

    // Takes the next item, oldest side first: false when none waits.
    bool Take(int* from, RdmaLinkItem* item)
    {
        // The caller holds mu. Order is kept within a side, not between sides: with A1 and A2
        // waiting beside B1, the calls yield A1, A2, B1.
        for (int side = 0; side < 2; side++) {
            if (waiting[side].empty()) continue;
            *from = side;
            *item = std::move(waiting[side].front());
            waiting[side].pop_front();
            return true;
        }
        return false;
    }

    // Called without mu: the receiver may answer by pushing onto this same link, and the mutex is
    // not recursive. The observer is copied under the lock, so it can be replaced while a call to
    // the old one runs.
    void Hand(int from, const RdmaLinkItem& item)
    {
        std::function<void(bool, const uint8_t*, size_t)> watch;
        if (!item.ack) {
            std::lock_guard<std::mutex> lk(mu);
            watch = observer;
        }
        if (watch) watch(from == 0, item.bytes.data(), item.bytes.size());
        ends[1 - from]->ReceiveRdmaLinkItem(tids[1 - from], item.ack, item.bytes.data(), item.bytes.size());
    }

    void Recycle(RdmaLinkItem& item)
    {
        std::lock_guard<std::mutex> lk(mu);
        // clear() keeps the vector's capacity, which lets the next RdmaLinkPush build its message
        // without allocating.
        item.bytes.clear();
        spare.push_back(std::move(item.bytes));
    }
};

// Returns true when the caller must see to delivery, false when the item stays for
// SimRdmaLink::Deliver().
bool RdmaLinkPush(RdmaLinkState& link, int from_side, bool ack, const uint8_t* header, size_t header_length,
                  const uint8_t* payload, size_t payload_length)
{
    std::lock_guard<std::mutex> lk(link.mu);
    RdmaLinkItem item;
    item.ack = ack;
    if (!link.spare.empty()) {
        item.bytes = std::move(link.spare.back());
        link.spare.pop_back();
    }
    item.bytes.resize(header_length + payload_length);
    if (header_length) std::memcpy(item.bytes.data(), header, header_length);
    if (payload_length) {
        // A null payload with a length stands for that many zero bytes: a 20-byte header and a
        // payload length of 100 still queue 120 bytes.
        if (payload)
            std::memcpy(item.bytes.data() + header_length, payload, payload_length);
        else
            std::memset(item.bytes.data() + header_length, 0, payload_length);
    }
    SimRdmaLink::Counters& c = link.counters[from_side];
    if (ack) {
        c.acks++;
    } else {
        c.segments++;
        c.bytes += item.bytes.size();
    }
    link.waiting[from_side].push_back(std::move(item));
    return !link.across_machines;
}

// Reads and clears the flag under one lock, so an injected gap is reported once; two injections
// before a take count as one.
bool RdmaLinkTakeMsnGap(RdmaLinkState& link, int side)
{
    std::lock_guard<std::mutex> lk(link.mu);
    const bool gap = link.msn_gap[side];
    link.msn_gap[side] = false;
    return gap;
}

void RdmaLinkDeliverLocal(const std::shared_ptr<RdmaLinkState>& link)
{
    RdmaLinkState& l = *link;
    {
        std::lock_guard<std::mutex> lk(l.mu);
        if (l.delivering) return;  // the loop up the stack, or on another thread, takes it
        l.delivering = true;
    }
    for (;;) {
        int from = 0;
        RdmaLinkItem item;
        {
            std::lock_guard<std::mutex> lk(l.mu);
            // The empty check and the clearing of delivering share one hold of mu. Were they
            // apart, an item pushed between them would find delivering still set, its sender would
            // leave it to this loop, and it would be stranded.
            if (!l.Take(&from, &item)) {
                l.delivering = false;
                return;
            }
        }
        l.Hand(from, item);
        l.Recycle(item);
    }
}

// --- The engine's side.

void SimAdapter::State::LinkSend(RdmaQp& qp, bool ack, const uint8_t* header, size_t header_length,
                                 const uint8_t* payload, size_t payload_length)
{
    // Runs under the adapter lock, which also guards links_to_deliver. Handing over enters the
    // other adapter, so a local link is only noted here and DeliverRdmaLinks() does the rest after
    // the lock is dropped.
    RdmaConnection* conn = ConnectionOf(qp);
    // A connection of the offloaded TCP carries its segments as MPA FPDUs; its
    // acknowledgements are TCP's.
    if (conn != nullptr && !conn->link && TcpCarries(qp.tid)) {
        if (!ack) {
            rdma.counters.segments_sent++;
            TcpSendFpdu(qp.tid, header, header_length, payload, payload_length);
        }
        return;
    }
    if (conn == nullptr || !conn->link) {
        // A QP can run without a peer only in instant mode: a message with nowhere to
        // go would never complete.
        Fault(FormatText("QP %u on tid %u sends with no link joined to the tid", qp.sq, qp.tid));
        rdma.counters.dropped++;
        return;
    }
    if (!ack) rdma.counters.segments_sent++;
    if (RdmaLinkPush(*conn->link, conn->side, ack, header, header_length, payload, payload_length)) {
        // One entry per link is enough, because the delivery loop runs until both directions are
        // empty: five segments sent under one lock leave one entry.
        for (const std::shared_ptr<RdmaLinkState>& l : rdma.links_to_deliver)
            if (l == conn->link) return;
        rdma.links_to_deliver.push_back(conn->link);
        rdma.links_pending.store(true, std::memory_order_release);
    }
}

// Must be called without the adapter lock, which it takes itself. The atomic flag spares that lock
// when nothing was sent.
void SimAdapter::State::DeliverRdmaLinks()
{
    if (!rdma.links_pending.load(std::memory_order_acquire)) return;
    std::vector<std::shared_ptr<RdmaLinkState>> links;
    {
        AdapterLock lk(mu);
        rdma.links_pending.store(false, std::memory_order_relaxed);
        if (rdma.links_to_deliver.empty()) return;
        // The swapped-out list keeps each link's state alive through delivery, even if the tid
        // leaves the link meanwhile.
        links.swap(rdma.links_to_deliver);
    }
    for (const std::shared_ptr<RdmaLinkState>& link : links) RdmaLinkDeliverLocal(link);
}

bool SimAdapter::JoinRdmaLink(ULONG tid, std::shared_ptr<RdmaLinkState> link, int side, std::optional<ULONG> reply_iq)
{
    AdapterLock lk(state_->mu);
    // Creates the connection if the tid has none yet, so a link can be joined before FW_RI_WR init
    // binds a QP to the tid.
    RdmaConnection& conn = state_->rdma.connections[tid];
    if (conn.link) return false;
    conn.tid = tid;
    conn.link = std::move(link);
    conn.side = side;
    conn.reply_iq = reply_iq;
    return true;
}

void SimAdapter::LeaveRdmaLink(ULONG tid)
{
    AdapterLock lk(state_->mu);
    auto it = state_->rdma.connections.find(tid);
    if (it == state_->rdma.connections.end()) return;
    // The connection itself stays, with its QP binding. Unless the offloaded TCP carries the tid,
    // a later send from that QP faults in LinkSend.
    it->second.link.reset();
    it->second.reply_iq.reset();
}

void SimAdapter::ReceiveRdmaLinkItem(ULONG tid, bool ack, const uint8_t* bytes, size_t length)
{
    state_->ReceiveRdmaItem(tid, ack, bytes, length);
}

// --- The harness.

SimRdmaLink::SimRdmaLink(SimAdapter& a, ULONG tid_a, SimAdapter& b, ULONG tid_b, Options options)
    : state_(std::make_shared<RdmaLinkState>())
{
    // Filled in before either join: once joined, a QP on another thread can push and deliver
    // through this state.
    state_->ends[0] = &a;
    state_->ends[1] = &b;
    state_->tids[0] = tid_a;
    state_->tids[1] = tid_b;
    state_->across_machines = &a.machine() != &b.machine();
    if (!a.JoinRdmaLink(tid_a, state_, 0, options.reply_iq_a))
        BugCheck(kPlatformMisuse, "SimRdmaLink: tid %u of adapter A is joined to a link already", tid_a);
    if (!b.JoinRdmaLink(tid_b, state_, 1, options.reply_iq_b))
        BugCheck(kPlatformMisuse, "SimRdmaLink: tid %u of adapter B is joined to a link already", tid_b);
}

SimRdmaLink::~SimRdmaLink()
{
    state_->ends[0]->LeaveRdmaLink(state_->tids[0]);
    state_->ends[1]->LeaveRdmaLink(state_->tids[1]);
}

bool SimRdmaLink::Deliver()
{
    RdmaLinkState& s = *state_;
    if (!s.across_machines) {
        // One call drains both directions, answers included. If another thread is already
        // delivering, this returns true and leaves the items to that thread.
        const bool any = Waiting() != 0;
        if (any) RdmaLinkDeliverLocal(state_);
        return any;
    }
    // Held through the hand-over so that two callers cannot mix their batches and break the order;
    // an observer must therefore not call Deliver() itself.
    std::lock_guard<std::mutex> one(s.deliver_mu);
    bool any = false;
    for (int from = 0; from < 2; from++) {
        std::deque<RdmaLinkItem> batch;
        {
            std::lock_guard<std::mutex> lk(s.mu);
            // Takes only what waits now. B's answers to A's batch still go in this call, as side 1
            // comes second; A's answers to those wait for the next call.
            batch.swap(s.waiting[from]);
        }
        if (batch.empty()) continue;
        any = true;
        MachineScope scope(s.ends[1 - from]->machine());
        for (RdmaLinkItem& item : batch) {
            s.Hand(from, item);
            s.Recycle(item);
        }
    }
    return any;
}

// Counts productive passes, not items, and stops at the first idle one. Across machines, a segment
// from A and B's acknowledgement of it cross in a single pass, so Pump(10) returns 1.
size_t SimRdmaLink::Pump(size_t rounds)
{
    size_t delivered = 0;
    for (size_t i = 0; i < rounds && Deliver(); i++) delivered++;
    return delivered;
}

size_t SimRdmaLink::Waiting() const
{
    // An item already taken but still being handed over is not counted, so zero does not prove
    // that the last one has been processed.
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->waiting[0].size() + state_->waiting[1].size();
}

SimRdmaLink::Counters SimRdmaLink::FromA() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->counters[0];
}

SimRdmaLink::Counters SimRdmaLink::FromB() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->counters[1];
}

void SimRdmaLink::SetSegmentObserver(std::function<void(bool from_a, const uint8_t* segment, size_t length)> observer)
{
    // A hand-over that copied the previous observer may still call it after this returns.
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->observer = std::move(observer);
}

void SimRdmaLink::InjectMsnGap(bool from_a)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->msn_gap[from_a ? 0 : 1] = true;
}

void SimRdmaLink::InjectSegment(bool to_a, const uint8_t* segment, size_t length)
{
    // Queued as if the peer had sent it: with to_a set it joins side B's queue, behind what B has
    // waiting, and counts among B's segments.
    const bool local = RdmaLinkPush(*state_, to_a ? 1 : 0, false, segment, length, nullptr, 0);
    if (!local) return;
    // The test's thread hands it over as the peer's sending thread would.
    if (CurrentMachine() == nullptr) {
        // A thread with no current machine borrows the receiver's for the delivery; one that has a
        // machine keeps its own.
        MachineScope scope(state_->ends[to_a ? 0 : 1]->machine());
        RdmaLinkDeliverLocal(state_);
    } else {
        RdmaLinkDeliverLocal(state_);
    }
}

}  // namespace g7
