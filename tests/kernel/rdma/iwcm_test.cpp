// The iWARP connection manager against the scripted provider: identifiers, their
// states, QP references, event delivery on the manager's thread, and destruction.
#include <gtest/gtest.h>

#include <g7/faults.h>
#include <g7/machine.h>
#include <g7/pool.h>
#include <g7/trace.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_iw_provider.h"
#include "fake_provider.h"
#include "nic/trace_log.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/uobject.h"

namespace {

// Runs the iWARP connection manager against a fake device and a scripted provider, and checks
// identifier states, QP references, delivered events and leftover pool blocks. Listen, Connect and
// Accept play the application; the provider answers with events, and the manager's thread passes
// them to Handler. Handler records them in the Owner that is the identifier's context, then acts
// as that Owner's fields ask. Tests call iw_.Settle() before looking at results that come from
// events. TearDown destroys what is listed in ids_, so an identifier that goes earlier must be
// kept off or taken off that list.
constexpr ULONG kIdTag = RDMA_TAG("wcm1");
// The tags let tests count live blocks by kind. The provider's barrier keeps one identifier and
// one work block of its own, so those two counts do not drop to 0 while it is attached.
constexpr ULONG kWorkTag = RDMA_TAG("wcm2");
constexpr ULONG kPrivateDataTag = RDMA_TAG("wcm3");

std::vector<UCHAR> Bytes(const std::string& s) { return std::vector<UCHAR>(s.begin(), s.end()); }

// What one handler call saw.
struct Seen {
    iw_cm_id* cm_id;
    ULONG event;
    LONG status;
    LONG state;  // the identifier's state during the call
    // A copy, because the event's buffer can be freed as soon as the handler has returned.
    std::vector<UCHAR> private_data;
    PVOID thread;
    KIRQL irql;
};

// A handler's context: what it saw, and what it should do.
struct Owner {
    // Guards seen, which the manager's thread extends while the test's thread reads it.
    std::mutex lock;
    std::vector<Seen> seen;
    int result = 0;                 // returned for every event
    // Counted from 1 over all calls that reach this owner, whichever identifier they are for; 0
    // turns it off.
    size_t fail_from_call = 0;      // from this call on (1 = the first) return -1 instead
    bool destroy_in_handler = false;  // on CLOSE, and on CONNECT_REQUEST for the new identifier
    // The event pointers here refer to locals of the test, which must stay in place until the
    // handler has used them.
    KEVENT* gate = nullptr;         // waited on in the first call
    KEVENT* entered = nullptr;      // set in the first call
    iw_cm_id* destroy_other = nullptr;  // destroyed in the first call, which then sets other_destroyed
    KEVENT* other_destroyed = nullptr;
    iw_cm_id* disconnect_other = nullptr;  // disconnected in the first call, which then sets other_disconnected
    int disconnect_abrupt = 0;
    // Starts at a value the tests do not expect, so that a 0 proves the disconnect was really
    // called.
    int disconnect_result = 1;
    KEVENT* other_disconnected = nullptr;

    // Returns a copy made under the lock, so the caller can walk it while further events are being
    // recorded.
    std::vector<Seen> Snapshot()
    {
        std::lock_guard<std::mutex> g(lock);
        return seen;
    }
    // The filter is needed because a listener and the identifiers made for its requests share one
    // owner, and their events land in the same list.
    std::vector<ULONG> Kinds(iw_cm_id* only = nullptr)
    {
        std::vector<ULONG> kinds;
        for (const Seen& s : Snapshot())
            if (only == nullptr || s.cm_id == only) kinds.push_back(s.event);
        return kinds;
    }
};

// Records the call first and acts afterwards, so a test sees the event even if the action blocks.
// The actions on other identifiers run only in the owner's first call, on the manager's thread,
// which is the thread that would have to handle any reply they might wait for.
int Handler(iw_cm_id* cm_id, iw_cm_event* event)
{
    // Fetched before anything else, since the identifier may be destroyed further down; from then
    // on only owner is used.
    auto* owner = (Owner*)cm_id->context;
    RDMA_LOCK_HANDLE lh;
    // The state is read under the identifier's own lock, and that lock is released before the
    // owner's is taken, so the two are not nested.
    rdma_spin_lock(&cm_id->lock, &lh);
    LONG state = cm_id->state;
    rdma_spin_unlock(&lh);
    bool first;
    size_t call;
    {
        std::lock_guard<std::mutex> g(owner->lock);
        // Taken under the same lock as the push below, so that the call number matches the
        // position in seen.
        first = owner->seen.empty();
        call = owner->seen.size() + 1;
        // May be null when the event carries no data; the range below is then empty whatever the
        // length says.
        const UCHAR* pd = (const UCHAR*)event->private_data;
        owner->seen.push_back({cm_id, event->event, event->status, state,
                               std::vector<UCHAR>(pd, pd + (pd ? event->private_data_len : 0)), KeGetCurrentThread(),
                               KeGetCurrentIrql()});
    }
    // Set before the wait on gate: the tests wait for entered before they open the gate, so the
    // other order would leave both sides waiting.
    if (first && owner->entered != nullptr) KeSetEvent(owner->entered, 0, FALSE);
    if (first && owner->gate != nullptr) KeWaitForSingleObject(owner->gate, Executive, KernelMode, FALSE, NULL);
    bool destroy = owner->destroy_in_handler &&
                   (event->event == IW_CM_EVENT_CLOSE || event->event == IW_CM_EVENT_CONNECT_REQUEST);
    if (destroy) iw_destroy_cm_id(cm_id);
    if (first && owner->destroy_other != nullptr) {
        iw_destroy_cm_id(owner->destroy_other);
        // Signalled only after the destroy has returned, which lets the test tell a destroy that
        // waits from one that does not.
        KeSetEvent(owner->other_destroyed, 0, FALSE);
    }
    if (first && owner->disconnect_other != nullptr) {
        owner->disconnect_result = iw_cm_disconnect(owner->disconnect_other, owner->disconnect_abrupt);
        KeSetEvent(owner->other_disconnected, 0, FALSE);
    }
    // Takes precedence over result, so an owner can accept its first events and refuse later ones.
    if (owner->fail_from_call != 0 && call >= owner->fail_from_call) return -1;
    return owner->result;
}

class IwCmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The level is a global that outlives this test, so TearDown puts the old value back.
        saved_trace_level_ = WindbgTraceLevel;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;  // the manager's dumps and "shutdown"
        ASSERT_EQ(iw_cm_init(), 0);
        dev_ = fake::NewDevice(adapter_.ctx(), {2, 0, 0, 0, 0, 1});
        ASSERT_NE(dev_, nullptr);
        iw_.Attach(dev_);
        pd_ = ib_alloc_pd(&dev_->ibdev);
        ASSERT_FALSE(IS_ERR_OR_NULL(pd_));
        // A reference to the array element, so that the assignment below fills qp_ itself.
        for (ib_qp*& qp : qp_) {
            ib_qp_init_attr attr = {};
            qp = dev_->ibdev.create_qp(pd_, &attr, nullptr);
            ASSERT_FALSE(IS_ERR_OR_NULL(qp));
        }
    }

    void TearDown() override
    {
        // Lets pending events finish first, so that the destroys start from settled states.
        iw_.Settle();
        for (iw_cm_id* id : ids_) iw_destroy_cm_id(id);
        // A destroy can reject a request or close a connection, which sends further events to the
        // peer; these must be done before endpoints and QP references are counted.
        iw_.Settle();
        EXPECT_EQ(iw_.live_endpoints(), 0);
        for (ib_qp* qp : qp_) {
            // With the identifiers gone nothing may still hold the QP, which is destroyed on the
            // next line.
            EXPECT_EQ(iw_.qp_refs(qp), 0) << "QP " << qp->qp_num;
            dev_->ibdev.destroy_qp(qp);
        }
        ib_dealloc_pd(pd_);
        iw_.Detach(dev_);
        // Stops the manager only after the identifiers and the provider's attachment are gone,
        // because their teardown still needs its thread.
        iw_cm_cleanup();
        // One trace line means that the thread ran to its end exactly once.
        EXPECT_EQ(g7::TraceCount(m_, "shutdown"), 1u);
        WindbgTraceLevel = saved_trace_level_;
        fake::DeleteDevice(dev_);
        auto findings = m_.Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Owners outlive every identifier: events still arrive during TearDown.
    Owner& NewOwner() { return owners_.emplace_back(); }

    // An identifier destroyed by TearDown.
    iw_cm_id* NewId(Owner* owner, int entries = 4)
    {
        // entries limits how many events can wait on the identifier at one time; an event beyond
        // that is refused with -ENOMEM.
        iw_cm_id* id = iw_create_cm_id(&dev_->ibdev, Handler, owner, entries, 0);
        EXPECT_FALSE(IS_ERR(id));
        if (!IS_ERR(id)) ids_.push_back(id);
        return id;
    }
    // Keeps TearDown from destroying an identifier a second time.
    void Forget(iw_cm_id* id) { std::erase(ids_, id); }

    // An ip of 0 listens on any address. The returned identifier is also in ids_, so callers may
    // ignore the result.
    iw_cm_id* Listen(Owner* owner, ULONG ip, USHORT port)
    {
        iw_cm_id* id = NewId(owner, 8);
        id->local_addr = fake::Ip4(ip, port);
        EXPECT_EQ(iw_cm_listen(id, 8), 0);
        return id;
    }

    // Connects from one fixed local address and port. The QP is named by its number, and the
    // manager looks it up and holds a reference from here on.
    int Connect(iw_cm_id* id, ULONG to_ip, USHORT to_port, ib_qp* qp, const std::string& data = "")
    {
        id->local_addr = fake::Ip4(0x0A000001, 40000);
        id->remote_addr = fake::Ip4(to_ip, to_port);
        iw_cm_connect_params params = {};
        // Empty data is passed as a null pointer with length 0. Otherwise the pointer refers to
        // the caller's string, which only has to last for the call.
        params.private_data = data.empty() ? nullptr : (PVOID)data.data();
        params.private_data_len = (USHORT)data.size();
        params.ird = params.ord = 8;
        params.qpn = qp->qp_num;
        return iw_cm_connect(id, &params);
    }

    // The passive side's counterpart of Connect: same parameters, but the addresses are already in
    // the identifier that the request brought.
    static int Accept(iw_cm_id* id, ib_qp* qp, const std::string& data = "")
    {
        iw_cm_connect_params params = {};
        params.private_data = data.empty() ? nullptr : (PVOID)data.data();
        params.private_data_len = (USHORT)data.size();
        params.ird = params.ord = 8;
        params.qpn = qp->qp_num;
        return iw_cm_accept(id, &params);
    }

    // Connects an active identifier to a listener and accepts; returns the passive one.
    iw_cm_id* Establish(Owner* server, Owner* client, iw_cm_id** active)
    {
        Listen(server, 0, 5000);
        *active = NewId(client);
        EXPECT_EQ(Connect(*active, 0x0A000002, 5000, qp_[0]), 0);
        iw_.Settle();
        // The listener's handler is the only place where the new passive identifier can be seen,
        // so it is taken from the server's record.
        auto seen = server->Snapshot();
        EXPECT_EQ(seen.size(), 1u);
        if (seen.empty()) return nullptr;
        iw_cm_id* passive = seen[0].cm_id;
        // No NewId call made this one, so it has to be listed by hand for TearDown to destroy it.
        ids_.push_back(passive);
        EXPECT_EQ(Accept(passive, qp_[1]), 0);
        iw_.Settle();
        return passive;
    }

    // Takes the lock because the manager's thread may change the state at the same time.
    static LONG State(iw_cm_id* id)
    {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&id->lock, &lh);
        LONG state = id->state;
        rdma_spin_unlock(&lh);
        return state;
    }

    // Members are built from here down and destroyed in reverse, so the machine outlives the
    // scope, the adapter and the provider.
    g7::Machine m_;
    g7::MachineScope scope_{m_};
    fake::Adapter adapter_{0, 7, {2, 0, 0, 0, 0, 1}};
    fake::IwProvider iw_;
    fake::Device* dev_ = nullptr;
    ib_pd* pd_ = nullptr;
    ib_qp* qp_[3] = {};
    std::vector<iw_cm_id*> ids_;
    // A deque, because growing it at the end leaves references to its elements valid; NewOwner
    // hands out such references and identifiers keep them as context.
    std::deque<Owner> owners_;
    ULONG saved_trace_level_ = 0;
};

TEST_F(IwCmTest, SecondInitIsRefusedAndOneCleanupStopsTheThread)
{
    // The refused second start must not count as a user of the manager, or one cleanup would leave
    // the thread running.
    EXPECT_EQ(iw_cm_init(), -RDMA_EINVAL);
    // TearDown's single cleanup must end the thread, or the machine reports it running.
}

TEST_F(IwCmTest, ConnectAcceptReachesEstablishedOnBothSidesOnTheManagersThread)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    iw_cm_id* listener = Listen(&server, 0, 5000);  // the any address
    EXPECT_EQ(State(listener), IW_CM_STATE_LISTEN);

    iw_cm_id* active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0], "hello"), 0);
    EXPECT_EQ(State(active), IW_CM_STATE_CONN_SENT);
    // The reference is taken by the connect itself, before any answer has come.
    EXPECT_EQ(iw_.qp_refs(qp_[0]), 1);
    iw_.Settle();

    auto req = server.Snapshot();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].event, IW_CM_EVENT_CONNECT_REQUEST);
    EXPECT_EQ(req[0].private_data, Bytes("hello"));
    EXPECT_EQ(req[0].state, IW_CM_STATE_CONN_RECV);
    iw_cm_id* passive = req[0].cm_id;
    ids_.push_back(passive);
    EXPECT_NE(passive, listener);
    // The new identifier inherits the listener's context, which is why both report to the same
    // owner.
    EXPECT_EQ(passive->context, &server);
    EXPECT_EQ(passive->remote_addr.sin.sin_port, fake::Ip4(0, 40000).sin.sin_port);

    ASSERT_EQ(Accept(passive, qp_[1], "world"), 0);
    iw_.Settle();
    EXPECT_EQ(State(passive), IW_CM_STATE_ESTABLISHED);
    EXPECT_EQ(State(active), IW_CM_STATE_ESTABLISHED);
    // Still one on each side: the reply must not take a second reference on top of the one from
    // the connect.
    EXPECT_EQ(iw_.qp_refs(qp_[0]), 1);
    EXPECT_EQ(iw_.qp_refs(qp_[1]), 1);

    auto c = client.Snapshot();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].event, IW_CM_EVENT_CONNECT_REPLY);
    EXPECT_EQ(c[0].status, 0);
    EXPECT_EQ(c[0].private_data, Bytes("world"));
    // Only the passive side hears ESTABLISHED; the active side learns the same from its
    // CONNECT_REPLY.
    EXPECT_EQ(server.Kinds(passive), (std::vector<ULONG>{IW_CM_EVENT_CONNECT_REQUEST, IW_CM_EVENT_ESTABLISHED}));

    // Every handler ran at PASSIVE_LEVEL on one thread that is not the caller's.
    std::vector<Seen> all = server.Snapshot();
    for (const Seen& s : client.Snapshot()) all.push_back(s);
    for (const Seen& s : all) {
        EXPECT_EQ(s.irql, PASSIVE_LEVEL);
        EXPECT_NE(s.thread, (PVOID)KeGetCurrentThread());
        // Comparing with the first entry shows that both owners were called on a single thread.
        EXPECT_EQ(s.thread, all[0].thread);
    }
}

TEST_F(IwCmTest, DisconnectFromEitherSideClosesBothAndDropsTheQps)
{
    for (bool from_active : {true, false}) {
        SCOPED_TRACE(from_active ? "active side" : "passive side");
        Owner& server = NewOwner();
        Owner& client = NewOwner();
        iw_cm_id* active = nullptr;
        iw_cm_id* passive = Establish(&server, &client, &active);
        ASSERT_NE(passive, nullptr);
        iw_cm_id* closer = from_active ? active : passive;
        iw_cm_id* other = from_active ? passive : active;

        int modify_before = dev_->modify_qp_calls;
        ASSERT_EQ(iw_cm_disconnect(closer, 0), 0);
        // Checked before Settle, so the QP change is made inside the disconnect call and not by a
        // later event.
        EXPECT_EQ(dev_->modify_qp_calls, modify_before + 1);
        // A graceful disconnect drains the send queue (SQD); an abrupt one would go to ERR.
        EXPECT_EQ(dev_->last_qp_state, IB_QPS_SQD);
        iw_.Settle();

        EXPECT_EQ(State(active), IW_CM_STATE_IDLE);
        EXPECT_EQ(State(passive), IW_CM_STATE_IDLE);
        // The peer's DISCONNECT reaches no handler; CLOSE does, once per side.
        Owner* other_owner = from_active ? &server : &client;
        Owner* closer_owner = from_active ? &client : &server;
        EXPECT_EQ(other_owner->Kinds(other).back(), IW_CM_EVENT_CLOSE);
        EXPECT_EQ(closer_owner->Kinds(closer).back(), IW_CM_EVENT_CLOSE);
        for (ULONG k : other_owner->Kinds(other)) EXPECT_NE(k, IW_CM_EVENT_DISCONNECT);
        EXPECT_EQ(iw_.qp_refs(qp_[0]), 0);
        EXPECT_EQ(iw_.qp_refs(qp_[1]), 0);

        // Walks a copy, because Forget erases from ids_ during the loop. The listener goes too, so
        // that the next round can listen on port 5000 again.
        for (iw_cm_id* id : std::vector<iw_cm_id*>(ids_)) {
            iw_destroy_cm_id(id);
            Forget(id);
        }
        iw_.Settle();
    }
}

TEST_F(IwCmTest, PeerDisconnectMovesToClosingWithoutAHandlerThenCloseToIdle)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    iw_cm_id* active = nullptr;
    Establish(&server, &client, &active);
    // Keeps the provider from answering a QP change with a close of its own, so the state after
    // DISCONNECT alone can be seen.
    iw_.ignore_qp_changes = true;

    iw_cm_event e = {};
    e.event = IW_CM_EVENT_DISCONNECT;
    iw_.Raise(active, e);
    iw_.Settle();
    EXPECT_EQ(State(active), IW_CM_STATE_CLOSING);
    EXPECT_EQ(client.Kinds().size(), 1u);  // the connect reply only

    iw_.ignore_qp_changes = false;
    // The reaction is switched back on first; this CLOSE then completes the way from CLOSING to
    // IDLE and gives up the QP reference.
    iw_.PeerClose(active, false);
    iw_.Settle();
    EXPECT_EQ(State(active), IW_CM_STATE_IDLE);
    EXPECT_EQ(client.Kinds().back(), IW_CM_EVENT_CLOSE);
    EXPECT_EQ(iw_.qp_refs(qp_[0]), 0);
}

TEST_F(IwCmTest, AbruptDisconnectMovesTheQpToError)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    iw_cm_id* active = nullptr;
    iw_cm_id* passive = Establish(&server, &client, &active);
    ASSERT_EQ(iw_cm_disconnect(active, 1), 0);
    EXPECT_EQ(dev_->last_qp_state, IB_QPS_ERR);
    iw_.Settle();
    auto s = server.Snapshot();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.back().event, IW_CM_EVENT_CLOSE);
    // The peer can tell an abrupt end from a graceful one by this status.
    EXPECT_EQ(s.back().status, -RDMA_ECONNRESET);
    EXPECT_EQ(State(passive), IW_CM_STATE_IDLE);
}

TEST_F(IwCmTest, DisconnectOutsideAConnection)
{
    Owner& owner = NewOwner();
    iw_cm_id* idle = NewId(&owner);
    int before = dev_->modify_qp_calls;
    // Nothing is connected, so this succeeds without touching a QP; a listener below gets an error
    // instead.
    EXPECT_EQ(iw_cm_disconnect(idle, 0), 0);
    EXPECT_EQ(State(idle), IW_CM_STATE_IDLE);
    EXPECT_EQ(dev_->modify_qp_calls, before);

    iw_cm_id* listener = Listen(&owner, 0, 6000);
    EXPECT_EQ(iw_cm_disconnect(listener, 1), -RDMA_EINVAL);
    EXPECT_EQ(State(listener), IW_CM_STATE_LISTEN);
}

TEST_F(IwCmTest, ConnectReplyStatusDecidesTheState)
{
    struct Row {
        LONG status;
        LONG state;
        LONG qp_refs;
    };
    const Row rows[] = {
        {0, IW_CM_STATE_ESTABLISHED, 1},
        {-RDMA_ECONNREFUSED, IW_CM_STATE_IDLE, 0},
        {-RDMA_ETIMEDOUT, IW_CM_STATE_IDLE, 0},
        {-RDMA_ECONNRESET, IW_CM_STATE_IDLE, 0},
    };
    // The provider now leaves connects unanswered, so that the test can supply each reply status
    // itself through FailDropped, 0 for success included.
    iw_.drop_connects = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        Owner& owner = NewOwner();
        iw_cm_id* id = NewId(&owner);
        ASSERT_EQ(Connect(id, 0x0A000002, 5000, qp_[0]), 0);
        iw_sockaddr bound = id->local_addr;
        id->local_addr = {};  // the reply's addresses are the ones that count
        iw_.FailDropped(row.status);
        iw_.Settle();

        EXPECT_EQ(State(id), row.state);
        EXPECT_EQ(iw_.qp_refs(qp_[0]), row.qp_refs);
        ASSERT_EQ(owner.Snapshot().size(), 1u);
        EXPECT_EQ(owner.Snapshot()[0].status, row.status);
        if (row.status == 0) {
            // The field was cleared above, so a match proves that the address was written again
            // from the reply.
            EXPECT_EQ(memcmp(&id->local_addr, &bound, sizeof(bound)), 0);
        }
        iw_destroy_cm_id(id);
        Forget(id);
        // The established row still held its reference until this destroy; the failed rows had
        // given theirs up with the reply.
        EXPECT_EQ(iw_.qp_refs(qp_[0]), 0);
    }
}

TEST_F(IwCmTest, ConnectWithoutListenerIsRefused)
{
    Owner& owner = NewOwner();
    iw_cm_id* id = NewId(&owner);
    // Returns 0 although nobody listens on port 7777: the refusal arrives later, as the status of
    // the reply.
    ASSERT_EQ(Connect(id, 0x0A000002, 7777, qp_[0]), 0);
    iw_.Settle();
    ASSERT_EQ(owner.Snapshot().size(), 1u);
    EXPECT_EQ(owner.Snapshot()[0].status, -RDMA_ECONNREFUSED);
    EXPECT_EQ(State(id), IW_CM_STATE_IDLE);
    EXPECT_EQ(iw_.qp_refs(qp_[0]), 0);
}

// A user's connection names its QP by number, which any process can give: it takes only
// a QP of the same process's user contexts (the lookup's reference goes back otherwise),
// where a kernel consumer's takes the number as it is.
TEST_F(IwCmTest, AUsersConnectTakesOnlyAQpOfItsOwnProcess)
{
    int process_a = 0, process_b = 0;
    ib_ucontext context = {};
    context.owner = &process_a;
    ib_uobject uobject = {};
    uobject.context = &context;
    // Turns qp_[1] into a user's QP of process_a, while qp_[0] keeps no uobject and so counts as
    // the kernel's.
    qp_[1]->uobject = &uobject;
    struct Row {
        const char* what;
        ib_qp* qp;
        PVOID owner;
        int result;
    };
    const Row rows[] = {
        {"a kernel QP for a user's id", qp_[0], &process_a, -RDMA_EINVAL},
        {"another process's QP", qp_[1], &process_b, -RDMA_EINVAL},
        {"the process's own QP", qp_[1], &process_a, 0},
        {"a kernel consumer's id", qp_[0], nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Owner& owner = NewOwner();
        iw_cm_id* id = NewId(&owner);
        id->local_addr = fake::Ip4(0x0A000001, 40000);
        id->remote_addr = fake::Ip4(0x0A000002, 7777);
        iw_cm_connect_params params = {};
        params.ird = params.ord = 8;
        params.qpn = r.qp->qp_num;
        params.owner = r.owner;
        EXPECT_EQ(iw_cm_connect(id, &params), r.result);
        iw_.Settle();
        // Holds for the accepted rows too: port 7777 has no listener, so their connects are
        // refused and give the reference back. The rows therefore differ only in what
        // iw_cm_connect returns.
        EXPECT_EQ(State(id), IW_CM_STATE_IDLE);
        EXPECT_EQ(iw_.qp_refs(r.qp), 0);
    }
    // uobject is a local of this test and must be detached before TearDown destroys the QP.
    qp_[1]->uobject = nullptr;
}

TEST_F(IwCmTest, CloseOutsideAConnectionCallsNoHandler)
{
    Owner& owner = NewOwner();
    iw_.drop_connects = true;
    iw_cm_id* id = NewId(&owner);
    ASSERT_EQ(Connect(id, 0x0A000002, 5000, qp_[0]), 0);
    iw_cm_event close = {};
    close.event = IW_CM_EVENT_CLOSE;
    iw_.Raise(id, close);
    iw_.Settle();
    // In CONN_SENT a CLOSE is swallowed: the owner is still waiting for a reply, and that reply
    // decides the outcome.
    EXPECT_TRUE(owner.Snapshot().empty());
    EXPECT_EQ(State(id), IW_CM_STATE_CONN_SENT);
    iw_.FailDropped(-RDMA_ETIMEDOUT);  // the destroy waits for the connect to end
}

TEST_F(IwCmTest, ProviderFailuresReturnToIdle)
{
    Owner& owner = NewOwner();
    iw_cm_id* id = NewId(&owner);
    iw_.connect_status = -RDMA_EHOSTUNREACH;
    // The failure comes straight from the call, so no event follows, and both the state and the QP
    // reference must be undone before it returns.
    EXPECT_EQ(Connect(id, 0x0A000002, 5000, qp_[0], "x"), -RDMA_EHOSTUNREACH);
    EXPECT_EQ(State(id), IW_CM_STATE_IDLE);
    EXPECT_EQ(iw_.qp_refs(qp_[0]), 0);
    iw_.connect_status = 0;

    iw_.listen_status = -RDMA_EADDRINUSE;
    // Listening on the same identifier shows that the failed connect left it fully usable.
    EXPECT_EQ(iw_cm_listen(id, 4), -RDMA_EADDRINUSE);
    EXPECT_EQ(State(id), IW_CM_STATE_IDLE);
    iw_.listen_status = 0;

    // A second connect on the same identifier reserves its buffer anew.
    iw_.drop_connects = true;
    EXPECT_EQ(Connect(id, 0x0A000002, 5000, qp_[0], "again"), 0);
    EXPECT_EQ(Connect(id, 0x0A000002, 5000, qp_[0]), -RDMA_EINVAL);  // not IDLE
    iw_.FailDropped(-RDMA_ETIMEDOUT);
}

TEST_F(IwCmTest, AcceptWithUnknownQpIsRefusedAndDestroyDoesNotWait)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    Listen(&server, 0, 5000);
    iw_cm_id* active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0]), 0);
    iw_.Settle();
    ASSERT_EQ(server.Snapshot().size(), 1u);
    // Left out of ids_, since the destroy below is part of the test.
    iw_cm_id* passive = server.Snapshot()[0].cm_id;

    iw_cm_connect_params params = {};
    // QP numbers start at 1024, so 999 matches none.
    params.qpn = 999;
    EXPECT_EQ(iw_cm_accept(passive, &params), -RDMA_EINVAL);
    // A refused accept leaves the request open, so the owner could still accept it with another QP
    // or reject it.
    EXPECT_EQ(State(passive), IW_CM_STATE_CONN_RECV);
    // The destroy rejects the request; it would hang if the failed accept had left its
    // operation marked in progress.
    iw_destroy_cm_id(passive);
    EXPECT_EQ(iw_.reject_calls, 1);
    iw_.Settle();
    EXPECT_EQ(client.Snapshot().back().status, -RDMA_ECONNREFUSED);
}

TEST_F(IwCmTest, RejectOutsideConnRecvIsRefusedAndDestroyDoesNotWait)
{
    Owner& owner = NewOwner();
    iw_cm_id* id = NewId(&owner);
    EXPECT_EQ(iw_cm_reject(id, "no", 2), -RDMA_EINVAL);
    // The state check comes before the provider is called.
    EXPECT_EQ(iw_.reject_calls, 0);
    // Would wait without end if the refused reject had left its operation marked as running.
    iw_destroy_cm_id(id);
    Forget(id);
}

TEST_F(IwCmTest, RejectCarriesPrivateDataToTheConnectingSide)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    Listen(&server, 0x0A000002, 5000);
    iw_cm_id* active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0], "let me in"), 0);
    iw_.Settle();
    ASSERT_EQ(server.Snapshot().size(), 1u);
    iw_cm_id* passive = server.Snapshot()[0].cm_id;
    ids_.push_back(passive);

    ASSERT_EQ(iw_cm_reject(passive, "busy", 4), 0);
    // The rejecting side goes to IDLE within the call and gets no event of its own.
    EXPECT_EQ(State(passive), IW_CM_STATE_IDLE);
    iw_.Settle();
    auto c = client.Snapshot();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].status, -RDMA_ECONNREFUSED);
    // Shorter than the connect's own private data: it travels in the reserved buffer.
    EXPECT_EQ(c[0].private_data, Bytes("busy"));
    EXPECT_EQ(State(active), IW_CM_STATE_IDLE);
    // The reply took over the buffer that the connect had reserved, and it was freed after the
    // handler returned.
    EXPECT_EQ(g7::PoolLiveCount(m_, kPrivateDataTag), 0u);
}

TEST_F(IwCmTest, ReplyPrivateDataLongerThanReservedGetsItsOwnBlock)
{
    // "hello" reserves 5 bytes: "ok" fits into them, the longer answer does not and needs a block
    // of its own.
    for (const std::string reply : {"ok", "a much longer answer than asked"}) {
        SCOPED_TRACE(reply);
        Owner& server = NewOwner();
        Owner& client = NewOwner();
        iw_cm_id* listener = Listen(&server, 0, 5000);
        iw_cm_id* active = NewId(&client);
        ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0], "hello"), 0);
        iw_.Settle();
        EXPECT_EQ(g7::PoolLiveCount(m_, kPrivateDataTag), 1u);  // the reserved buffer
        iw_cm_id* passive = server.Snapshot()[0].cm_id;
        ASSERT_EQ(Accept(passive, qp_[1], reply), 0);
        iw_.Settle();
        EXPECT_EQ(client.Snapshot()[0].private_data, Bytes(reply));
        // A reply that fit took the reserved buffer over; one that did not left it with
        // the identifier until its destroy. Either way each block is freed once.
        EXPECT_EQ(g7::PoolLiveCount(m_, kPrivateDataTag), reply.size() <= 5 ? 0u : 1u);
        iw_destroy_cm_id(active);
        iw_destroy_cm_id(passive);
        iw_destroy_cm_id(listener);
        // The identifiers were destroyed just above, so the list is emptied before TearDown or the
        // next round could use the old pointers.
        ids_.clear();
        iw_.Settle();
        EXPECT_EQ(g7::PoolLiveCount(m_, kPrivateDataTag), 0u);
    }
}

TEST_F(IwCmTest, HandlerRefusingARequestFreesTheNewIdentifier)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    // Each call to the server's handler now returns an error, which for a CONNECT_REQUEST means
    // that the request is refused.
    server.result = -1;
    Listen(&server, 0, 5000);
    iw_cm_id* active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0]), 0);
    iw_.Settle();

    // The manager itself rejects the request and frees the identifier it had made, so the test has
    // no passive one to destroy.
    EXPECT_EQ(iw_.reject_calls, 1);
    ASSERT_EQ(client.Snapshot().size(), 1u);
    EXPECT_EQ(client.Snapshot()[0].status, -RDMA_ECONNREFUSED);
    // The listener, the active identifier and the provider's next barrier remain.
    EXPECT_EQ(g7::PoolLiveCount(m_, kIdTag), 3u);
}

TEST_F(IwCmTest, HandlersMayDestroyTheirOwnIdentifier)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    server.destroy_in_handler = true;  // the new identifier, in its CONNECT_REQUEST
    client.destroy_in_handler = true;  // the active one, in its CLOSE
    Listen(&server, 0, 5000);
    iw_cm_id* active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0]), 0);
    iw_.Settle();
    EXPECT_EQ(iw_.reject_calls, 1);  // the destroy of a CONN_RECV identifier rejects
    // Listener, active identifier and the provider's barrier: the passive one is gone although its
    // destroy ran inside its own handler.
    EXPECT_EQ(g7::PoolLiveCount(m_, kIdTag), 3u);

    // Active side: a second connection that is accepted, then closed by the peer.
    server.destroy_in_handler = false;
    iw_destroy_cm_id(active);
    Forget(active);
    iw_.Settle();
    // The server's record still holds the first request, so the second one is found by position
    // and not by an absolute count.
    size_t seen_before = server.Snapshot().size();
    active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0]), 0);
    iw_.Settle();
    ASSERT_EQ(server.Snapshot().size(), seen_before + 1);
    iw_cm_id* passive = server.Snapshot().back().cm_id;
    ids_.push_back(passive);
    ASSERT_EQ(Accept(passive, qp_[1]), 0);
    iw_.Settle();
    ASSERT_EQ(State(active), IW_CM_STATE_ESTABLISHED);

    uint64_t before = g7::PoolLiveCount(m_, kIdTag);
    // Taken off the list before the close is raised, since from then on the handler on the
    // manager's thread may destroy it.
    Forget(active);
    iw_.PeerClose(active, true);
    iw_.Settle();
    EXPECT_EQ(client.Kinds().back(), IW_CM_EVENT_CLOSE);
    EXPECT_EQ(g7::PoolLiveCount(m_, kIdTag), before - 1);
}

// A handler on the manager's thread destroys another identifier whose connect is still
// waiting for its reply: the reply can only be handled once that handler has returned,
// so the destroy leaves the rest of the teardown to the reply and does not wait.
TEST_F(IwCmTest, DestroyOnTheManagersThreadDuringAConnectEndsWithTheReply)
{
    struct Row {
        const char* what;
        int reply;
        LONG qp_state;  // the QP's last state change
    };
    // A connect that succeeds after the destroy has to be torn down again, which moves the QP to
    // ERR. A refused one has no connection to end, so the QP is left as it was and the -1 set
    // below remains.
    const Row kRows[] = {
        {"the connect succeeds", 0, IB_QPS_ERR},
        {"the connect is refused", -RDMA_ECONNREFUSED, -1},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        Owner& client = NewOwner();
        Owner& other = NewOwner();
        KEVENT destroyed;
        KeInitializeEvent(&destroyed, NotificationEvent, FALSE);
        // Counted before the victim and the trigger exist, so that one more at the end stands for
        // the trigger alone.
        const uint64_t ids_before = g7::PoolLiveCount(m_, kIdTag);

        iw_.drop_connects = true;
        iw_cm_id* victim = NewId(&client);
        // The trigger's handler destroys it, so TearDown must not.
        Forget(victim);
        ASSERT_EQ(Connect(victim, 0x0A000002, 5000, qp_[0]), 0);
        iw_.drop_connects = false;
        // A marker that is no QP state, which makes it visible whether any modify_qp set one.
        dev_->last_qp_state = -1;

        iw_cm_id* trigger = NewId(&other);
        other.destroy_other = victim;
        other.other_destroyed = &destroyed;
        iw_cm_event established = {};
        established.event = IW_CM_EVENT_ESTABLISHED;
        // The event has no meaning of its own here; it only gets a handler to run on the manager's
        // thread.
        iw_.Raise(trigger, established);
        LARGE_INTEGER timeout;
        // Negative values are relative times. The limit of ten seconds turns a deadlock into a
        // failed assertion.
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&destroyed, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS)
            << "the destroy must not wait on the manager's thread";
        iw_.Settle();
        EXPECT_EQ(State(victim), IW_CM_STATE_CONN_SENT) << "the teardown waits for the reply";
        // The reference outlasts the destroy call, because the connect is still in progress and
        // uses the QP.
        EXPECT_EQ(iw_.qp_refs(qp_[0]), 1);

        iw_.FailDropped(row.reply);
        iw_.Settle();
        EXPECT_TRUE(client.Snapshot().empty()) << "the destroyed identifier's owner hears nothing";
        EXPECT_EQ(dev_->last_qp_state, row.qp_state);
        EXPECT_EQ(iw_.qp_refs(qp_[0]), 0);
        EXPECT_EQ(g7::PoolLiveCount(m_, kIdTag), ids_before + 1) << "only the trigger is left";
    }
}

// A handler disconnecting another identifier whose connect is still unanswered: the
// reply can only be handled on this same thread, so the disconnect is left to it.
TEST_F(IwCmTest, DisconnectOnTheManagersThreadDuringAConnectEndsWithTheReply)
{
    struct Row {
        const char* what;
        int reply;
        int abrupt;
        LONG qp_state;  // the QP's last state change
        LONG state;     // the identifier's, after the reply
        LONG qp_refs;   // the identifier's QP references, after the reply
    };
    // If the connect succeeds, the postponed disconnect is carried out then, with SQD or ERR as
    // asked. No peer answers it here, so the identifier stays in CLOSING and keeps its QP. A
    // refusal leaves nothing to disconnect.
    const Row kRows[] = {
        {"graceful, the connect succeeds", 0, 0, IB_QPS_SQD, IW_CM_STATE_CLOSING, 1},
        {"abrupt, the connect succeeds", 0, 1, IB_QPS_ERR, IW_CM_STATE_CLOSING, 1},
        {"the connect is refused", -RDMA_ECONNREFUSED, 0, -1, IW_CM_STATE_IDLE, 0},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        Owner& client = NewOwner();
        Owner& other = NewOwner();
        KEVENT disconnected;
        KeInitializeEvent(&disconnected, NotificationEvent, FALSE);
        // The victims of earlier rounds stay in CLOSING and each keeps a reference on this QP: the
        // second round starts at 1, the third at 2.
        const LONG refs_before = iw_.qp_refs(qp_[0]);

        iw_.drop_connects = true;
        iw_cm_id* victim = NewId(&client);
        ASSERT_EQ(Connect(victim, 0x0A000002, 5000, qp_[0]), 0);
        iw_.drop_connects = false;
        dev_->last_qp_state = -1;

        iw_cm_id* trigger = NewId(&other);
        other.disconnect_other = victim;
        other.disconnect_abrupt = row.abrupt;
        other.other_disconnected = &disconnected;
        iw_cm_event established = {};
        established.event = IW_CM_EVENT_ESTABLISHED;
        iw_.Raise(trigger, established);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&disconnected, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS)
            << "the disconnect must not wait on the manager's thread";
        iw_.Settle();
        EXPECT_EQ(other.disconnect_result, 0);
        EXPECT_EQ(State(victim), IW_CM_STATE_CONN_SENT) << "the disconnect waits for the reply";
        // Still the marker: the disconnect reported success but has not touched the QP yet.
        EXPECT_EQ(dev_->last_qp_state, -1);

        iw_.FailDropped(row.reply);
        iw_.Settle();
        auto seen = client.Snapshot();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].event, IW_CM_EVENT_CONNECT_REPLY);
        EXPECT_EQ(seen[0].status, row.reply);
        // This is the state recorded inside the handler, so ESTABLISHED here followed by CLOSING
        // below proves the order of the two steps.
        EXPECT_EQ(seen[0].state, row.reply == 0 ? IW_CM_STATE_ESTABLISHED : IW_CM_STATE_IDLE)
            << "the owner hears the reply before the disconnect";
        EXPECT_EQ(dev_->last_qp_state, row.qp_state);
        EXPECT_EQ(State(victim), row.state);
        EXPECT_EQ(iw_.qp_refs(qp_[0]), refs_before + row.qp_refs);
    }
}

TEST_F(IwCmTest, RequestToAListenerThatStoppedIsRejected)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    Owner& blocker = NewOwner();
    KEVENT gate, entered;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    blocker.gate = &gate;
    blocker.entered = &entered;
    iw_cm_id* blocked = NewId(&blocker);
    iw_cm_id* listener = Listen(&server, 0, 5000);
    // The destroyer thread below destroys the listener, so TearDown must not.
    Forget(listener);

    // Hold the manager's thread, so that the request is still queued when the listener
    // is being destroyed.
    iw_cm_event e = {};
    e.event = IW_CM_EVENT_ESTABLISHED;
    ASSERT_EQ(iw_.RaiseAtDispatch(blocked, e), 0);
    // Going on before the thread is held in the handler would let it handle the request at once.
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, NULL);
    iw_cm_id* active = NewId(&client);
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0]), 0);
    m_.Drain();  // the request is queued on the listener

    std::thread destroyer([&] {
        // A new thread needs its own scope on the machine before it makes kernel calls.
        g7::MachineScope scope(m_, 1);
        iw_destroy_cm_id(listener);  // waits for the queued request
    });
    // Waits until the destroy has marked the listener; opening the gate earlier could let the
    // request reach a listener that is still listening. The listener can be read here because its
    // destroy cannot finish while the request is queued behind the gate.
    for (;;) {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&listener->lock, &lh);
        LONG state = listener->state;
        rdma_spin_unlock(&lh);
        if (state == IW_CM_STATE_DESTROYING) break;
        LARGE_INTEGER delay;
        delay.QuadPart = -g7::Milliseconds(1);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    KeSetEvent(&gate, 0, FALSE);
    iw_.Settle();
    {
        g7::ClockHold hold(m_.clock());
        destroyer.join();
    }
    // The owner of a listener being destroyed hears no more requests; the manager rejects this one
    // itself.
    EXPECT_TRUE(server.Snapshot().empty());
    EXPECT_EQ(iw_.reject_calls, 1);
    EXPECT_EQ(client.Snapshot().back().status, -RDMA_ECONNREFUSED);
    EXPECT_EQ(g7::PoolLiveCount(m_, kIdTag), 3u);  // blocked, active, the provider's barrier
}

TEST_F(IwCmTest, EventsBeyondTheFreeEntriesAreRefusedAndEntriesAreReused)
{
    Owner& owner = NewOwner();
    KEVENT gate, entered;
    // Notification events stay set once signalled, so later waits on the gate would pass straight
    // through.
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    owner.gate = &gate;
    owner.entered = &entered;
    iw_cm_id* id = NewId(&owner, 4);

    iw_cm_event e = {};
    e.event = IW_CM_EVENT_ESTABLISHED;
    // RaiseAtDispatch returns the manager's answer, so this test can see an event being refused.
    ASSERT_EQ(iw_.RaiseAtDispatch(id, e), 0);
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, NULL);
    // The running event's entry is free again: four more fit, the fifth does not.
    for (int i = 0; i < 4; i++) EXPECT_EQ(iw_.RaiseAtDispatch(id, e), 0) << i;
    EXPECT_EQ(iw_.RaiseAtDispatch(id, e), -RDMA_ENOMEM);
    KeSetEvent(&gate, 0, FALSE);
    iw_.Settle();
    // The running event plus the four that fitted; the refused one must not turn up later.
    EXPECT_EQ(owner.Snapshot().size(), 5u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(iw_.RaiseAtDispatch(id, e), 0) << i;
    iw_.Settle();
    // Four more after the first five: the entries went back to the free list once their events had
    // been taken.
    EXPECT_EQ(owner.Snapshot().size(), 9u);
}

TEST_F(IwCmTest, AnEventArrivingWhileItsIdentifierDrainsIsHandledOnceAndTheLastReferenceFrees)
{
    Owner& owner = NewOwner();
    KEVENT gate, entered;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    owner.gate = &gate;
    owner.entered = &entered;
    owner.fail_from_call = 2;  // the second event asks for the identifier's destruction
    // Made without NewId, because the manager frees this identifier when its second event fails,
    // and TearDown must not see it.
    iw_cm_id* id = iw_create_cm_id(&dev_->ibdev, Handler, &owner, 2, 0);
    ASSERT_FALSE(IS_ERR(id));
    uint64_t ids_before = g7::PoolLiveCount(m_, kIdTag);

    iw_cm_event e = {};
    e.event = IW_CM_EVENT_ESTABLISHED;
    ASSERT_EQ(iw_.RaiseAtDispatch(id, e), 0);
    KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, NULL);
    // The identifier's list is empty while its first handler runs: this event must join
    // the running drain, not be queued to the thread a second time.
    ASSERT_EQ(iw_.RaiseAtDispatch(id, e), 0);
    KeSetEvent(&gate, 0, FALSE);
    iw_.Settle();

    // Two calls, not three: the event that came in during the drain was handled once.
    EXPECT_EQ(owner.Snapshot().size(), 2u);
    // The count was taken with the identifier alive, so one less means it was freed, and only
    // once.
    EXPECT_EQ(g7::PoolLiveCount(m_, kIdTag), ids_before - 1);
    EXPECT_EQ(g7::PoolLiveCount(m_, kWorkTag), 1u);  // the provider's barrier
}

TEST_F(IwCmTest, OneIdentifiersEventsArriveInOrder)
{
    Owner& owner = NewOwner();
    // 64 entries for 40 events, so none is refused even if the thread does not start until all are
    // queued.
    iw_cm_id* id = NewId(&owner, 64);
    std::vector<LONG> sent;
    for (LONG i = 1; i <= 40; i++) {
        iw_cm_event e = {};
        e.event = IW_CM_EVENT_ESTABLISHED;
        // The status serves as a sequence number, -1 to -40, which makes both a swap and a loss
        // visible.
        e.status = -i;
        iw_.Raise(id, e);
        sent.push_back(-i);
    }
    iw_.Settle();
    std::vector<LONG> got;
    for (const Seen& s : owner.Snapshot()) got.push_back(s.status);
    EXPECT_EQ(got, sent);
}

TEST_F(IwCmTest, InitQpAttrByWantedAndCurrentState)
{
    struct Row {
        LONG id_state;
        LONG wanted;
        int result;
        int mask;
        ULONG access;
    };
    const Row rows[] = {
        {IW_CM_STATE_IDLE, IB_QPS_INIT, 0, 9, 7},
        {IW_CM_STATE_CONN_RECV, IB_QPS_RTR, 0, 9, 7},
        {IW_CM_STATE_CONN_SENT, IB_QPS_RTS, 0, 0, 0},
        {IW_CM_STATE_ESTABLISHED, IB_QPS_RTS, 0, 0, 0},
        {IW_CM_STATE_LISTEN, IB_QPS_INIT, -RDMA_EINVAL, -1, 0},
        {IW_CM_STATE_CLOSING, IB_QPS_RTS, -RDMA_EINVAL, -1, 0},
        {IW_CM_STATE_IDLE, IB_QPS_ERR, -RDMA_EINVAL, -1, 0},
        {IW_CM_STATE_IDLE, IB_QPS_SQD, -RDMA_EINVAL, -1, 0},
    };
    Owner& owner = NewOwner();
    iw_cm_id* id = NewId(&owner);
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << iwcm_state_name(row.id_state) << " wants " << row.wanted);
        // Written directly to reach states without building a connection for each; no event is
        // under way on this identifier.
        id->state = row.id_state;
        ib_qp_attr attr = {};
        attr.qp_state = row.wanted;
        // The preset shows that a refused call leaves the mask alone, since the refused rows
        // expect -1 back.
        int mask = -1;
        EXPECT_EQ(iw_cm_init_qp_attr(id, &attr, &mask), row.result);
        EXPECT_EQ(mask, row.mask);
        EXPECT_EQ(attr.qp_access_flags, row.access);
    }
    // Restores the real situation: with an invented state left in place, the destroy in TearDown
    // would act on a connection that does not exist.
    id->state = IW_CM_STATE_IDLE;
}

TEST_F(IwCmTest, DumpNamesTheStateAndTheAddressesByFamily)
{
    iwcm_dump_id(nullptr);
    EXPECT_EQ(g7::TraceCount(m_, "iw_cm_id NULL!"), 1u);

    Owner& owner = NewOwner();
    iw_cm_id* id = NewId(&owner);
    id->local_addr = fake::Ip4(0x0A000001, 40000);
    id->remote_addr = fake::Ip4(0xC0A80102, 5000);
    iwcm_dump_id(id);
    EXPECT_EQ(g7::TraceCount(m_, "state IDLE qp "), 1u);
    // IPv4 addresses are printed as one hexadecimal number without leading zeros, so 0x0A000001
    // becomes a000001; ports are decimal.
    EXPECT_EQ(g7::TraceCount(m_, " la a000001 lp 40000 ra c0a80102 rp 5000 ep "), 1u);

    struct Row {
        UCHAR bytes[16];
        const char* text;
    };
    // The rows put the run of zero groups in the middle, at the end, at the start and nowhere. In
    // the fourth, a single zero group comes before a run of three, and only the longer run may
    // shrink to "::".
    const Row rows[] = {
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "fe80::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8:1::"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, "2001:db8:0:1::2"},
        {{0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xa, 0xb, 0xc}, "2001:db8:102:304:506:708:90a:b0c"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // Each row counts its own lines, and the CLOSING text would otherwise add up from row to
        // row.
        g7::ClearTrace(m_);
        iw_sockaddr a = {};
        a.sin6.sin6_family = AF_INET6;
        // Stored in network byte order, so the dump has to swap it back to print 4791.
        a.sin6.sin6_port = RtlUshortByteSwap(4791);
        memcpy(a.sin6.sin6_addr.u.Byte, row.bytes, 16);
        id->local_addr = a;
        id->remote_addr = a;
        id->state = IW_CM_STATE_CLOSING;
        iwcm_dump_id(id);
        std::string line = std::string(" la ") + row.text + " lp 4791 ra " + row.text + " rp 4791 ep ";
        EXPECT_EQ(g7::TraceCount(m_, line), 1u);
        EXPECT_EQ(g7::TraceCount(m_, "state CLOSING"), 1u);
    }
    id->state = IW_CM_STATE_IDLE;
}

TEST_F(IwCmTest, CreationFailureFreesWhatWasMade)
{
    Owner& owner = NewOwner();
    // Lets two work entries be made and fails the third, so that there is something to undo.
    g7::InjectFault(m_, "pool:wcm2", {.skip = 2, .count = 1});
    iw_cm_id* id = iw_create_cm_id(&dev_->ibdev, Handler, &owner, 4, 0);
    EXPECT_EQ(PTR_ERR(id), -RDMA_ENOMEM);
    EXPECT_EQ(g7::PoolLiveCount(m_, kWorkTag), 1u);  // the provider's barrier
    // Now the identifier's own block fails.
    g7::InjectFault(m_, "pool:wcm1", {.count = 1});
    EXPECT_EQ(PTR_ERR(iw_create_cm_id(&dev_->ibdev, Handler, &owner, 4, 0)), -RDMA_ENOMEM);
    g7::ClearFaults(m_);
}

TEST_F(IwCmTest, RequestWithoutANewIdentifierLeavesTheListenerWorking)
{
    Owner& server = NewOwner();
    Owner& client = NewOwner();
    Listen(&server, 0, 5000);
    iw_cm_id* active = NewId(&client);
    // Armed after the active identifier exists, so the allocation that fails is the one for the
    // request's new identifier.
    g7::InjectFault(m_, "pool:wcm1", {.count = 1});
    ASSERT_EQ(Connect(active, 0x0A000002, 5000, qp_[0]), 0);
    iw_.Settle();
    g7::ClearFaults(m_);
    EXPECT_TRUE(server.Snapshot().empty());
    // Until the provider's abort exists nothing answers the dropped request.
    EXPECT_EQ(State(active), IW_CM_STATE_CONN_SENT);

    Owner& client2 = NewOwner();
    iw_cm_id* second = NewId(&client2);
    // Goes to the same listener, which must have got its entry back from the dropped request.
    ASSERT_EQ(Connect(second, 0x0A000002, 5000, qp_[1]), 0);
    iw_.Settle();
    ASSERT_EQ(server.Snapshot().size(), 1u);
    ids_.push_back(server.Snapshot()[0].cm_id);
    // A connect waits for its answer before its identifier can go.
    EXPECT_EQ(iw_cm_reject(server.Snapshot()[0].cm_id, nullptr, 0), 0);
    // Ends the unanswered connect by hand; until then the destroy in TearDown would wait for it.
    iw_.FailConnect(active, -RDMA_ETIMEDOUT);
}

}  // namespace

namespace {

// Uses no fixture, because IwCmTest starts the manager in SetUp and this test needs that start to
// fail.
TEST(IwCmStart, AThreadThatCannotStartFailsTheStartAndALaterStartWorks)
{
    g7::Machine m;
    {
        // The inner block ends the scope before the machine is shut down below.
        g7::MachineScope scope(m);
        g7::InjectFault(m, "PsCreateSystemThread", {});
        EXPECT_EQ(iw_cm_init(), -RDMA_ENOMEM);
        EXPECT_EQ(g7::TraceCount(m, "Unable to start cm thread!"), 1u);
        g7::ClearFaults(m);
        iw_cm_cleanup();  // nothing was started: nothing to stop
        // Succeeds only if the failed start left no sign of a running manager, since a second
        // start is refused with -EINVAL.
        EXPECT_EQ(iw_cm_init(), 0);
        iw_cm_cleanup();
    }
    for (const auto& f : m.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
}

}  // namespace
