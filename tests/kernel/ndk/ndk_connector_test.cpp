// The NDK connector and listener on a simulated adapter, over a scripted connection
// manager that answers each call with the events a test chooses: the active event
// sequences and what they leave, the port rewrite, the read limits, refused sizes,
// disconnects from each side, IPv6 CLIP entries, the listener's pause, close order and
// requests, and the pause fan-out to the consumers of connected adapters.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../iwarp/device_test_base.h"
#include "g7/ndis.h"
#include "g7/netio.h"
#include "g7/trace.h"
#include "ndk_consumer.h"
#include "nic/clip.h"
#include "nic/runtime.h"
#include "rdma/ndk_connector.h"
#include "rdma/ndk_objects.h"
#include "rdma/ndk_provider_seams.h"

namespace {

using namespace ndktest;

// --- The scripted connection manager.

constexpr ULONG kNone = 0xFFFF;  // no event

// What the connection manager answers to each call. The defaults carry a connect through address,
// route and ESTABLISHED, so a test changes only the step it wants to fail. A non-zero result is
// returned from the call itself and no event follows it; kNone as an event means the call succeeds
// and nothing is heard.
struct Script {
    int resolve_addr_result = 0;
    ULONG addr_event = RDMA_CM_EVENT_ADDR_RESOLVED;
    int resolve_route_result = 0;
    ULONG route_event = RDMA_CM_EVENT_ROUTE_RESOLVED;
    int connect_result = 0;
    ULONG connect_event = RDMA_CM_EVENT_ESTABLISHED;
    LONG connect_status = 0;
    ULONG accept_event = RDMA_CM_EVENT_ESTABLISHED;
    LONG accept_status = 0;
    bool disconnect_answers = true;  // DISCONNECTED follows a local disconnect
    std::string reply_data;          // private data of the peer's reply
    UCHAR reply_ird = 32, reply_ord = 32;
};

// An id is only flagged when it is destroyed and its memory stays until the ScriptedCm goes, so a
// second destroy of the same id can be told apart and a pointer a test still holds can be
// compared.
struct FakeId {
    rdma_cm_id id{};
    bool destroyed = false;
};

// Stands in for the connection manager behind G7NDK_CM_OPS. The events are delivered from inside
// the call that causes them, on the caller's thread, so the provider's handler has run before
// ResolveAddr, Connect, Accept or Disconnect returns. What was passed in is kept for the tests to
// check.
class ScriptedCm {
public:
    Script script;
    // Guards ids alone. It is not recursive and must not be held while a handler runs, because a
    // handler that destroys an id takes it through MarkDestroyed.
    std::mutex lock;
    // Each id has its own allocation because the provider keeps the rdma_cm_id pointer; ids held
    // by value would move when the vector grows.
    std::vector<std::unique_ptr<FakeId>> ids;
    rdma_connect_params connect_params{};
    rdma_connect_params accept_params{};
    std::string connect_data;  // as it was handed over (the record's buffer takes the reply)
    SOCKADDR_INET connect_dst{};
    // These run on for the whole test and are not part of Script, so resetting the script leaves
    // them. Disconnect depends on its own count: only the call that makes it 1 is gated or
    // answered, so a test that needs a later disconnect answered sets disconnects back to 0 first.
    int connects = 0, accepts = 0, rejects = 0, disconnects = 0, listens = 0, backlog = 0;
    // Where set, the first disconnect and every listen wait for the gate once they are
    // entered: the work item that called stays out while the test does more.
    KEVENT* disconnect_gate = nullptr;
    KEVENT* listen_gate = nullptr;
    // Set by the work item just before it waits and polled by the test while it advances the
    // machine, hence atomic.
    std::atomic<bool> disconnect_entered{false}, listen_entered{false};

    // The operations table holds plain functions with no context, so they find the running test's
    // instance here. SetUp sets it and TearDown clears it.
    static ScriptedCm* current;

    // The handler and context are stored as given and used for each event delivered on the id,
    // until the provider changes them on the id itself.
    rdma_cm_id* NewId(rdma_cm_event_handler handler, PVOID context)
    {
        std::lock_guard<std::mutex> g(lock);
        ids.push_back(std::make_unique<FakeId>());
        ids.back()->id.event_handler = handler;
        ids.back()->id.context = context;
        return &ids.back()->id;
    }
    // Ids made and not yet destroyed. TearDown expects 0, which makes each test of the fixture a
    // leak check as well.
    size_t Live()
    {
        std::lock_guard<std::mutex> g(lock);
        size_t n = 0;
        for (auto& i : ids) n += !i->destroyed;
        return n;
    }
    // Reached both from the provider's own destroy and from a non-zero handler result. A provider
    // that did both for one id would fail the expectation here.
    void MarkDestroyed(rdma_cm_id* id)
    {
        std::lock_guard<std::mutex> g(lock);
        for (auto& i : ids)
            if (&i->id == id) {
                EXPECT_FALSE(i->destroyed) << "an id destroyed twice";
                i->destroyed = true;
            }
    }
    // Hands the id's handler an event; a non-zero result destroys the id, as the manager does.
    int Deliver(rdma_cm_id* id, ULONG event, LONG status = 0, const std::string& data = "", UCHAR ird = 0,
                UCHAR ord = 0)
    {
        // The event lives on the stack and its private data points into the caller's string, so a
        // handler must copy what it wants to keep before it returns.
        rdma_cm_event e{};
        e.event = event;
        e.status = status;
        e.param.private_data = data.empty() ? nullptr : data.data();
        // The length field is one byte wide, so the data a test scripts has to stay within 255
        // bytes.
        e.param.private_data_len = (UCHAR)data.size();
        e.param.responder_resources = ird;
        e.param.initiator_depth = ord;
        // Called without the lock. The handler may run the whole next step of the connection,
        // including a nested Deliver, before this returns.
        const int r = id->event_handler(id, &e);
        if (r != 0) MarkDestroyed(id);
        return r;
    }

    static rdma_cm_id* CreateId(rdma_cm_event_handler h, PVOID ctx, int ps, LONG)
    {
        EXPECT_EQ(ps, RDMA_PS_TCP);
        return current->NewId(h, ctx);
    }
    static void DestroyId(rdma_cm_id* id) { current->MarkDestroyed(id); }
    // The addresses are recorded before any scripted failure is returned, so connect_dst shows the
    // rewritten port even for a connect that goes no further.
    static int ResolveAddr(rdma_cm_id* id, const SOCKADDR* src, const SOCKADDR* dst, ULONG timeout)
    {
        EXPECT_EQ(timeout, 2000u);
        ScriptedCm* c = current;
        // 28 and 16 are the sizes of SOCKADDR_IN6 and SOCKADDR_IN; the family in the address
        // chooses between them.
        memcpy(&id->src_addr, src, src->sa_family == AF_INET6 ? 28 : 16);
        memcpy(&id->dst_addr, dst, dst->sa_family == AF_INET6 ? 28 : 16);
        memcpy(&c->connect_dst, dst, sizeof(SOCKADDR_INET));
        if (c->script.resolve_addr_result != 0) return c->script.resolve_addr_result;
        if (c->script.addr_event != kNone) c->Deliver(id, c->script.addr_event);
        return 0;
    }
    static int ResolveRoute(rdma_cm_id* id, ULONG)
    {
        ScriptedCm* c = current;
        if (c->script.resolve_route_result != 0) return c->script.resolve_route_result;
        if (c->script.route_event != kNone) c->Deliver(id, c->script.route_event);
        return 0;
    }
    // Keeps the parameters and a copy of the client's private data before it delivers the event.
    // The order matters: the reply in the event goes into the same buffer that private_data points
    // at, so a later copy would show the server's words.
    static int Connect(rdma_cm_id* id, const rdma_connect_params* p)
    {
        ScriptedCm* c = current;
        c->connects++;
        c->connect_params = *p;
        c->connect_data.assign((const char*)p->private_data, p->private_data != nullptr ? p->private_data_len : 0);
        if (c->script.connect_result != 0) return c->script.connect_result;
        if (c->script.connect_event != kNone)
            c->Deliver(id, c->script.connect_event, c->script.connect_status, c->script.reply_data,
                       c->script.reply_ird, c->script.reply_ord);
        return 0;
    }
    // Has no scripted result of its own: an accept that fails does so by its event, for example
    // CONNECT_ERROR with status -104.
    static int Accept(rdma_cm_id* id, const rdma_connect_params* p)
    {
        ScriptedCm* c = current;
        c->accepts++;
        c->accept_params = *p;
        if (c->script.accept_event != kNone) c->Deliver(id, c->script.accept_event, c->script.accept_status);
        return 0;
    }
    // Only counts. No event follows a reject, so what the connector's state and counters show
    // afterwards is the provider's own doing.
    static int Reject(rdma_cm_id*, const void*, UCHAR)
    {
        current->rejects++;
        return 0;
    }
    // Waits at the gate before it answers, so while the gate is closed the provider has neither
    // its return nor the DISCONNECTED event.
    static int Disconnect(rdma_cm_id* id)
    {
        ScriptedCm* c = current;
        c->disconnects++;
        if (c->disconnect_gate != nullptr && c->disconnects == 1) {
            c->disconnect_entered = true;
            KeWaitForSingleObject(c->disconnect_gate, Executive, KernelMode, FALSE, NULL);
        }
        // Later calls are counted but unanswered. With disconnect_answers false not even the first
        // is answered, which leaves the provider to its own time limit.
        if (c->script.disconnect_answers && c->disconnects == 1) c->Deliver(id, RDMA_CM_EVENT_DISCONNECTED);
        return 0;
    }
    // The bound address matters later: Request copies it from the listening id as the local
    // address of each connection it makes.
    static int BindAddr(rdma_cm_id* id, const SOCKADDR* a)
    {
        memcpy(&id->src_addr, a, a->sa_family == AF_INET6 ? 28 : 16);
        return 0;
    }
    static int Listen(rdma_cm_id*, int backlog)
    {
        // Unlike the disconnect's gate this one holds each listen, and the count and backlog are
        // recorded only after it opens.
        if (current->listen_gate != nullptr) {
            current->listen_entered = true;
            KeWaitForSingleObject(current->listen_gate, Executive, KernelMode, FALSE, NULL);
        }
        current->listens++;
        current->backlog = backlog;
        return 0;
    }

    // A request reaching a listening id: a new id of the connection, as the manager makes it.
    int Request(rdma_cm_id* listening, const SOCKADDR_INET& peer, const std::string& data, UCHAR ird, UCHAR ord,
                rdma_cm_id** out)
    {
        // The new id starts with the listener's handler and context, so the CONNECT_REQUEST
        // arrives at the listener's handler with the new id as its argument. If the handler
        // refuses with a non-zero result, such as -111, Deliver marks the new id destroyed; *out
        // still points at it.
        rdma_cm_id* id = NewId(listening->event_handler, listening->context);
        id->src_addr = listening->src_addr;
        id->dst_addr = peer;
        *out = id;
        return Deliver(id, RDMA_CM_EVENT_CONNECT_REQUEST, 0, data, ird, ord);
    }
};

ScriptedCm* ScriptedCm::current = nullptr;

// Filled by position, so the order here must follow the members of G7NDK_CM_OPS.
const G7NDK_CM_OPS kScripted = {ScriptedCm::CreateId,   ScriptedCm::DestroyId, ScriptedCm::ResolveAddr,
                                ScriptedCm::ResolveRoute, ScriptedCm::Connect, ScriptedCm::Accept,
                                ScriptedCm::Reject,     ScriptedCm::Disconnect, ScriptedCm::BindAddr,
                                ScriptedCm::Listen};

SOCKADDR_INET V4(const char* text, USHORT port) { return g7::InetAddress(text, port); }
// Gives the port in host order so tests can compare plain numbers: 445 is 0x01BD, held in sin_port
// in network order and swapped back here.
USHORT Port(const SOCKADDR_INET& a) { return RtlUshortByteSwap(a.Ipv4.sin_port); }

// What a consumer's callbacks saw.
struct Calls {
    // The callbacks may run on the machine's worker threads while the test reads the counts, hence
    // atomic.
    std::atomic<int> disconnects{0};
    std::atomic<int> offers{0};
    // Holds only the latest offer. A test that takes several requests must pick up each connector
    // before the next request arrives.
    NDK_CONNECTOR* offered = nullptr;
    // The connector whose end the callback asks about, and what NdkCompleteConnect said.
    NDK_CONNECTOR* asked = nullptr;
    // Starts at STATUS_PENDING, a value no test expects, so a callback that never asked cannot
    // pass for one that got STATUS_CONNECTION_INVALID.
    NTSTATUS seen = STATUS_PENDING;
    // Asks about the connector from within the callback, before counting. This shows what a
    // consumer finds at that moment: the connection must already be marked ended when it is told.
    static void Disconnected(PVOID ctx)
    {
        auto* c = (Calls*)ctx;
        if (c->asked != nullptr)
            c->seen = c->asked->Dispatch->NdkCompleteConnect(c->asked, nullptr, nullptr, nullptr, nullptr);
        c->disconnects++;
    }
    static void Offered(PVOID ctx, NDK_CONNECTOR* cn)
    {
        auto* c = (Calls*)ctx;
        // Stored before the count goes up, so a test that has seen the count can use the
        // connector.
        c->offered = cn;
        c->offers++;
    }
};

// Sets up one adapter with a consumer, a PD, a CQ and a single QP that the connectors of a test
// share. Tests call the provider through its dispatch tables, then check the returned status, the
// connector's state, the adapter's counters, the QP's child count and the scripted manager's
// record.
class NdkConnectorTest : public iwarptest::DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        G7Ndk_AdapterInitTestHook = NULL;
        G7Ndk_AdapterExitTestHook = NULL;
        ScriptedCm::current = &cm_;
        // Put in place before the adapter is initialised and opened, so the provider's calls go to
        // the script from the start.
        G7Ndk_Cm = &kScripted;
        a_ = AddBusAdapter(iwarptest::ChipConfig(4));
        // NetworkDirect has to be on before InitializeAdapter, which reads the adapter's settings.
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        consumer_ = std::make_unique<Consumer>(machine(), nic(a_));
        ASSERT_EQ(consumer_->Open(G7Ndk_Version()), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(c().CreatePd(&pd_), STATUS_SUCCESS);
        ASSERT_EQ(c().CreateCq(64, &cq_), STATUS_SUCCESS);
        ASSERT_EQ(c().CreateQp(pd_, cq_, cq_, this, &qp_), STATUS_SUCCESS);
        // Taken last, so anything counted during set-up does not appear in Delta.
        for (int i = 0; i < 5; i++) base_[i] = Counter(i);
    }
    // Closes in the reverse order of creation, since the QP uses the CQ and the PD. The null
    // checks matter when an ASSERT in SetUp returned early: TearDown still runs then, with only
    // some of the objects made.
    void TearDown() override
    {
        if (qp_ != nullptr) {
            EXPECT_EQ(c().Close(H(qp_)), STATUS_SUCCESS);
        }
        if (cq_ != nullptr) {
            EXPECT_EQ(c().Close(H(cq_)), STATUS_SUCCESS);
        }
        if (pd_ != nullptr) {
            EXPECT_EQ(c().Close(H(pd_)), STATUS_SUCCESS);
        }
        if (consumer_ != nullptr && consumer_->adapter() != nullptr) {
            EXPECT_EQ(consumer_->CloseAdapter(), 0);
        }
        // Lets the work still queued finish before ids are counted; an id whose destroy was only
        // queued would look like a leak.
        machine().Drain();
        EXPECT_EQ(cm_.Live(), 0u) << "every id the provider made is destroyed";
        // The table and current are process-wide. They are put back here so a later test does not
        // reach a cm_ that has gone with this fixture.
        G7Ndk_Cm = &G7Ndk_RdmaCm;
        ScriptedCm::current = nullptr;
        DeviceTestBase::TearDown();
    }

    Consumer& c() { return *consumer_; }
    NDK_ADAPTER* adapter() { return consumer_->adapter(); }
    NicCtx* n() { return nic(a_); }
    // Reads one entry of NdkCounters under the adapter's NdkLock, so the value is whole and not
    // taken in the middle of an update under that lock.
    LONG64 Counter(int i)
    {
        KIRQL old;
        KeAcquireSpinLock(&n()->NdkLock, &old);
        const LONG64 v = (LONG64)n()->NdkCounters[i];
        KeReleaseSpinLock(&n()->NdkLock, old);
        return v;
    }
    // Change since the last snapshot in base_. Tests that run several cases on one adapter take a
    // new snapshot for each, because the counters run on.
    LONG64 Delta(int i) { return Counter(i) - base_[i]; }
    // A connector that holds the QP counts as one of its children: 1 while connected, and 0 again
    // once the connection has ended or failed.
    LONG QpChildren() { return ((G7NDK_QP_CTX*)qp_)->Children.Count; }

    // The create is expected to finish at once, so no context is passed for a completion.
    NDK_CONNECTOR* NewConnector()
    {
        NDK_CONNECTOR* cn = nullptr;
        EXPECT_EQ(adapter()->Dispatch->NdkCreateConnector(adapter(), Done::Create, nullptr, &cn), STATUS_SUCCESS);
        return cn;
    }
    // Connects on the shared QP and waits for the final status, whether the call finishes at once
    // or pends. Both addresses are taken to be of the source's family, as one length serves for
    // the two.
    NTSTATUS Connect(NDK_CONNECTOR* cn, const SOCKADDR_INET& src, const SOCKADDR_INET& dst, ULONG ird = 16,
                     ULONG ord = 16, const std::string& data = "hello")
    {
        Done d;
        const ULONG len = src.si_family == AF_INET6 ? 28 : 16;
        return Settle(machine(),
                      cn->Dispatch->NdkConnect(cn, qp_, (const SOCKADDR*)&src, len, (const SOCKADDR*)&dst, len, ird,
                                               ord, data.data(), (ULONG)data.size(), Done::Request, &d),
                      d);
    }
    // Takes its own time limit because an unanswered disconnect runs for 10 seconds.
    // STATUS_TIMEOUT means the test's wait ran out and the request is still pending, which differs
    // from the provider giving up on the peer: that completes with STATUS_SUCCESS.
    NTSTATUS Disconnect(NDK_CONNECTOR* cn, g7::Ticks limit = kWatchdog)
    {
        Done d;
        const NTSTATUS s = cn->Dispatch->NdkDisconnect(cn, Done::Request, &d);
        if (s != STATUS_PENDING) return s;
        if (!WaitFor(machine(), d, limit)) return STATUS_TIMEOUT;
        return d.status;
    }
    // The public connector sits at the start of the provider's record, which is what lets the one
    // pointer be used as the other.
    G7NDK_CONNECTOR_CTX* Ctx(NDK_CONNECTOR* cn) { return (G7NDK_CONNECTOR_CTX*)cn; }

    ScriptedCm cm_;
    size_t a_ = 0;
    std::unique_ptr<Consumer> consumer_;
    // Null until created; TearDown relies on it to know what to close.
    NDK_PD* pd_ = nullptr;
    NDK_CQ* cq_ = nullptr;
    NDK_QP* qp_ = nullptr;
    LONG64 base_[5] = {};
};

// Indexes into NdkCounters and base_. The tests see kActive fall again when a connection ends,
// while kConnect, kAccept, kFailure and kError are tallies that stay.
enum { kConnect = 0, kAccept = 1, kFailure = 2, kError = 3, kActive = 4 };

// Walks an active connect to each way it can end. A failure is counted in each failing row, but an
// error only where an event reported it: a rejected connect gives failure 1 and error 1, while a
// refused resolution, a route that cannot start and a device removal give failure 1 and error 0.
TEST_F(NdkConnectorTest, ActiveEventSequencesEndInTheirStatusStateAndCounters)
{
    struct Row {
        const char* name;
        // Returned by the call with no event, so the state never leaves CREATED. For example -113
        // comes back to the consumer as STATUS_NETWORK_UNREACHABLE.
        int resolve_addr_result;
        ULONG addr_event;
        // Here -12 does not become STATUS_NO_MEMORY: a route that cannot be started is reported as
        // STATUS_INVALID_ADDRESS with the state at DEVICE_GONE.
        int resolve_route_result;
        ULONG route_event;
        ULONG connect_event;
        NTSTATUS status;
        LONG state;
        int connect, failure, error, active;
    } rows[] = {
        {"established", 0, RDMA_CM_EVENT_ADDR_RESOLVED, 0, RDMA_CM_EVENT_ROUTE_RESOLVED, RDMA_CM_EVENT_ESTABLISHED,
         STATUS_SUCCESS, G7NDK_CN_ESTABLISHED, 1, 0, 0, 1},
        {"address error", 0, RDMA_CM_EVENT_ADDR_ERROR, 0, kNone, kNone, STATUS_INVALID_ADDRESS, G7NDK_CN_ADDR_ERROR,
         0, 1, 1, 0},
        {"route error", 0, RDMA_CM_EVENT_ADDR_RESOLVED, 0, RDMA_CM_EVENT_ROUTE_ERROR, kNone, STATUS_INVALID_ADDRESS,
         G7NDK_CN_ROUTE_ERROR, 0, 1, 1, 0},
        {"route cannot start", 0, RDMA_CM_EVENT_ADDR_RESOLVED, -12, kNone, kNone, STATUS_INVALID_ADDRESS,
         G7NDK_CN_DEVICE_GONE, 0, 1, 0, 0},
        {"resolution refused", -113, kNone, 0, kNone, kNone, STATUS_NETWORK_UNREACHABLE, G7NDK_CN_CREATED, 0, 1, 0,
         0},
        {"rejected", 0, RDMA_CM_EVENT_ADDR_RESOLVED, 0, RDMA_CM_EVENT_ROUTE_RESOLVED, RDMA_CM_EVENT_REJECTED,
         STATUS_CONNECTION_REFUSED, G7NDK_CN_CONNECT_ERROR, 0, 1, 1, 0},
        {"connect error", 0, RDMA_CM_EVENT_ADDR_RESOLVED, 0, RDMA_CM_EVENT_ROUTE_RESOLVED,
         RDMA_CM_EVENT_CONNECT_ERROR, STATUS_CONNECTION_REFUSED, G7NDK_CN_CONNECT_ERROR, 0, 1, 1, 0},
        {"unreachable", 0, RDMA_CM_EVENT_ADDR_RESOLVED, 0, RDMA_CM_EVENT_ROUTE_RESOLVED, RDMA_CM_EVENT_UNREACHABLE,
         STATUS_HOST_UNREACHABLE, G7NDK_CN_UNREACHABLE, 0, 1, 1, 0},
        {"device removed while connecting", 0, RDMA_CM_EVENT_ADDR_RESOLVED, 0, RDMA_CM_EVENT_ROUTE_RESOLVED,
         RDMA_CM_EVENT_DEVICE_REMOVAL, STATUS_NETWORK_UNREACHABLE, G7NDK_CN_DEVICE_GONE, 0, 1, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one adapter, so each takes its own starting values; without this the
        // second row would see the first row's counts.
        for (int i = 0; i < 5; i++) base_[i] = Counter(i);
        cm_.script = Script{};
        cm_.script.resolve_addr_result = r.resolve_addr_result;
        cm_.script.addr_event = r.addr_event;
        cm_.script.resolve_route_result = r.resolve_route_result;
        cm_.script.route_event = r.route_event;
        cm_.script.connect_event = r.connect_event;
        NDK_CONNECTOR* cn = NewConnector();
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), r.status);
        // Read before the close, while the connector still shows how its connection ended.
        EXPECT_EQ(Ctx(cn)->State, r.state);
        EXPECT_EQ(Delta(kConnect), r.connect);
        EXPECT_EQ(Delta(kFailure), r.failure);
        EXPECT_EQ(Delta(kError), r.error);
        EXPECT_EQ(Delta(kActive), r.active);
        // A failed connect gives back its id and the QP at once.
        EXPECT_EQ(QpChildren(), r.status == STATUS_SUCCESS ? 1 : 0);
        EXPECT_EQ(cm_.Live(), r.status == STATUS_SUCCESS ? 1u : 0u);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        // Also covers the established row, where the active count was 1 until now, so the close
        // has to bring it down by exactly one.
        EXPECT_EQ(Counter(kActive), base_[kActive]) << "close takes the connection back once";
        EXPECT_EQ(QpChildren(), 0);
    }
}

// Follows the limits through both cuts. First the request is capped at 32: 64 and 16 go out as 32
// and 16. Then the peer's reply lowers them: 8 and 64 go out as 8 and 32, the reply says 4 and 2,
// and 4 and 2 remain. Port 445 goes out as 5445, and 446 is left as it is, so the rewrite is for
// that one port.
TEST_F(NdkConnectorTest, ConnectParametersPortRewriteAndReadLimits)
{
    struct Row {
        USHORT port, wire_port;
        ULONG ird, ord;
        UCHAR sent_ird, sent_ord;
        UCHAR reply_ird, reply_ord;
        ULONG ird_after, ord_after;
    } rows[] = {
        {445, 5445, 64, 16, 32, 16, 32, 32, 32, 16},
        {446, 446, 8, 64, 8, 32, 4, 2, 4, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.port);
        cm_.script = Script{};
        cm_.script.reply_data = "server says hi";
        cm_.script.reply_ird = r.reply_ird;
        cm_.script.reply_ord = r.reply_ord;
        NDK_CONNECTOR* cn = NewConnector();
        ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", r.port), r.ird, r.ord, "client data"),
                  STATUS_SUCCESS);
        // The address as the manager got it. The peer address read back below carries the same
        // rewritten port and not the one the consumer gave.
        EXPECT_EQ(Port(cm_.connect_dst), r.wire_port);
        EXPECT_EQ(cm_.connect_params.responder_resources, r.sent_ird);
        EXPECT_EQ(cm_.connect_params.initiator_depth, r.sent_ord);
        EXPECT_EQ(cm_.connect_params.retry_count, 10);
        EXPECT_EQ(cm_.connect_params.qp_num, ((G7NDK_QP_CTX*)qp_)->Qp->qp_num);
        EXPECT_EQ(cm_.connect_data, "client data");
        // A null buffer with length 0 asks for the size: the call succeeds and sets len to 14, the
        // length of the reply text.
        ULONG ird = 0, ord = 0, len = 0;
        EXPECT_EQ(cn->Dispatch->NdkGetConnectionData(cn, &ird, &ord, nullptr, &len), STATUS_SUCCESS);
        EXPECT_EQ(ird, r.ird_after);
        EXPECT_EQ(ord, r.ord_after);
        EXPECT_EQ(len, 14u) << "the peer's reply data";
        // 10 bytes are too few for the 14 of the reply, so the call refuses and still reports the
        // length needed.
        char small[10];
        len = sizeof(small);
        EXPECT_EQ(cn->Dispatch->NdkGetConnectionData(cn, nullptr, nullptr, small, &len), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 14u);
        char roomy[64];
        // Filled with a known byte so the 15-byte comparison below shows that exactly 14 bytes
        // were written, with no terminator after them.
        memset(roomy, 0x5a, sizeof(roomy));
        len = sizeof(roomy);
        EXPECT_EQ(cn->Dispatch->NdkGetConnectionData(cn, nullptr, nullptr, roomy, &len), STATUS_SUCCESS);
        EXPECT_EQ(len, 14u) << "a copy reports the data's length, not the buffer's";
        EXPECT_EQ(std::string(roomy, 15), std::string("server says hi") + '\x5a');
        SOCKADDR_INET peer{};
        // Too short for an address. The refused call sets plen to 16, and the next call passes
        // that value back and succeeds, which is how a consumer sizes its buffer.
        ULONG plen = 4;
        EXPECT_EQ(cn->Dispatch->NdkGetPeerAddress(cn, (SOCKADDR*)&peer, &plen), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(plen, 16u);
        EXPECT_EQ(cn->Dispatch->NdkGetPeerAddress(cn, (SOCKADDR*)&peer, &plen), STATUS_SUCCESS);
        EXPECT_EQ(Port(peer), r.wire_port);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    }
}

// Lengths are checked before anything is stored in the connector's record, whose buffers are of
// fixed size. The two stored lengths still at 0 and no id made show that a refused connect had no
// effect.
TEST_F(NdkConnectorTest, OversizeAddressesAndPrivateDataAreRefusedBeforeCopying)
{
    NDK_CONNECTOR* cn = NewConnector();
    // Longer than the lengths tried, so the 129 and 256 bytes named in the calls exist and the
    // refusal can only come from the length check.
    std::vector<UCHAR> big(300, 0xAB);
    SOCKADDR_INET src = V4("10.1.0.1", 0), dst = V4("10.1.0.2", 7000);
    auto connect = [&](const SOCKADDR* s, ULONG slen, const SOCKADDR* d, ULONG dlen, ULONG plen) {
        return cn->Dispatch->NdkConnect(cn, qp_, s, slen, d, dlen, 1, 1, big.data(), plen, Consumer::Ignore, nullptr);
    };
    // Both addresses are good here, so the data length alone is at fault: 256 is one more than the
    // manager's one-byte length can carry.
    EXPECT_EQ(connect((SOCKADDR*)&src, 16, (SOCKADDR*)&dst, 16, 256), STATUS_INVALID_PARAMETER);
    // 129 is one byte more than a SOCKADDR_STORAGE. Source and destination are tried in turn, each
    // with the other one valid.
    EXPECT_EQ(connect((SOCKADDR*)big.data(), 129, (SOCKADDR*)&dst, 16, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(connect((SOCKADDR*)&src, 16, (SOCKADDR*)big.data(), 129, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ctx(cn)->PrivateDataLength, 0u);
    EXPECT_EQ(Ctx(cn)->LocalAddressLength, 0u);
    EXPECT_EQ(cm_.Live(), 0u);
    // Nothing to accept or end on a connector that never had a connection.
    EXPECT_EQ(cn->Dispatch->NdkAccept(cn, qp_, 1, 1, nullptr, 0, Calls::Disconnected, nullptr, Consumer::Ignore,
                                      nullptr),
              STATUS_CONNECTION_INVALID);
    EXPECT_EQ(cn->Dispatch->NdkDisconnect(cn, Consumer::Ignore, nullptr), STATUS_CONNECTION_INVALID);
    // A reject with no connection reports STATUS_CONNECTION_ABORTED, where accept and disconnect
    // report STATUS_CONNECTION_INVALID.
    EXPECT_EQ(cn->Dispatch->NdkReject(cn, nullptr, 0), STATUS_CONNECTION_ABORTED);
    // Shared endpoints are refused whatever the arguments, which is why nulls and zeros are enough
    // here.
    EXPECT_EQ(cn->Dispatch->NdkConnectWithSharedEndpoint(cn, qp_, nullptr, nullptr, 0, 0, 0, nullptr, 0,
                                                         Consumer::Ignore, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
}

// Compares the two ends of an active connection. Both take the active count back and release the
// QP, but only the peer's end is news to the consumer, so only it reaches the callback given to
// NdkCompleteConnect.
TEST_F(NdkConnectorTest, PeerDisconnectCallsBackOnceLocalDisconnectNever)
{
    // The peer ends the connection.
    NDK_CONNECTOR* cn = NewConnector();
    Calls calls;
    ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
    EXPECT_EQ(cn->Dispatch->NdkCompleteConnect(cn, Calls::Disconnected, &calls, Consumer::Ignore, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Delta(kActive), 1);
    // Read before the event, because handling it takes the id out of the connector.
    rdma_cm_id* id = Ctx(cn)->Id;
    // On an active connection the handler gives the id up with a non-zero result. A passive one
    // answers the same event with 0 and keeps its id until the connector is closed.
    EXPECT_EQ(cm_.Deliver(id, RDMA_CM_EVENT_DISCONNECTED), -102) << "the manager destroys the id";
    EXPECT_EQ(calls.disconnects.load(), 1);
    EXPECT_EQ(Delta(kActive), 0);
    EXPECT_EQ(QpChildren(), 0);
    // An ended active connector leaves the adapter's list at once, while a passive one stays
    // listed until it is closed.
    EXPECT_TRUE(IsListEmpty(&n()->NdkConnectors));
    EXPECT_EQ(cn->Dispatch->NdkCompleteConnect(cn, Calls::Disconnected, &calls, Consumer::Ignore, nullptr),
              STATUS_CONNECTION_INVALID);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(calls.disconnects.load(), 1);

    // This side ends it: no callback, the count drops once.
    cn = NewConnector();
    ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
    EXPECT_EQ(cn->Dispatch->NdkCompleteConnect(cn, Calls::Disconnected, &calls, Consumer::Ignore, nullptr),
              STATUS_SUCCESS);
    // The scripted manager answers only the first disconnect it counts. Starting again from 0
    // makes sure this one gets its DISCONNECTED event and does not run into the 10-second wait.
    cm_.disconnects = 0;
    EXPECT_EQ(Disconnect(cn), STATUS_SUCCESS);
    // Still the one callback from the first half of the test.
    EXPECT_EQ(calls.disconnects.load(), 1);
    EXPECT_EQ(Delta(kActive), 0);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(Delta(kActive), 0);
    EXPECT_EQ(Delta(kFailure), 0);
}

// The peer never confirms. The wait ends by its own limit, the consumer is told the disconnect
// succeeded, and the active count is taken back there and not a second time by the close.
TEST_F(NdkConnectorTest, ADisconnectThatTimesOutTakesTheConnectionBackOnce)
{
    cm_.script.disconnect_answers = false;
    NDK_CONNECTOR* cn = NewConnector();
    ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
    EXPECT_EQ(Delta(kActive), 1);
    const g7::Ticks start = machine().Now();
    // 12 seconds leaves room for the provider's 10, so a STATUS_TIMEOUT here would mean that its
    // wait did not end when it should.
    EXPECT_EQ(Disconnect(cn, g7::Seconds(12)), STATUS_SUCCESS);
    EXPECT_GE(machine().Now() - start, g7::Seconds(10)) << "nothing answered: the wait ran its 10 seconds";
    EXPECT_EQ(Delta(kActive), 0);
    // The close of the connector whose state still reads established takes nothing more.
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(Delta(kActive), 0);
}

// A connection from an IPv6 address takes one reference on that address's CLIP entry. It must be
// given back however the connection ends, or the entry stays held in the adapter's table.
TEST_F(NdkConnectorTest, Ipv6ConnectDisconnectAndCloseLeaveNoClipEntry)
{
    SOCKADDR_INET local = g7::InetAddress("2001:db8::10", 0);
    SOCKADDR_INET peer = g7::InetAddress("2001:db8::20", 445);
    clipm_entry key{};
    key.Address = local.Ipv6;
    // Looks the local address up by value each time. An address with no entry and an entry with no
    // references both read as 0.
    auto refs = [&] {
        clipm_entry* e = n()->ClipTable != nullptr ? clipm_entry_lookup(n()->ClipTable, &key) : nullptr;
        return e != nullptr ? e->RefCount : 0u;
    };
    // Without a table refs() would read 0 throughout and the checks after each close would prove
    // nothing.
    ASSERT_NE(n()->ClipTable, nullptr);
    // Connected then ended locally, connected then ended by the peer, refused.
    for (int way = 0; way < 3; way++) {
        SCOPED_TRACE(way);
        cm_.script = Script{};
        if (way == 2) cm_.script.connect_event = RDMA_CM_EVENT_REJECTED;
        NDK_CONNECTOR* cn = NewConnector();
        const NTSTATUS s = Connect(cn, local, peer);
        EXPECT_EQ(s, way == 2 ? STATUS_CONNECTION_REFUSED : STATUS_SUCCESS);
        // The port rewrite applies to IPv6 as well: 445 arrives as 5445.
        EXPECT_EQ(RtlUshortByteSwap(cm_.connect_dst.Ipv6.sin6_port), 5445);
        if (way == 0) {
            EXPECT_EQ(refs(), 1u);
            EXPECT_EQ(Disconnect(cn), STATUS_SUCCESS);
        } else if (way == 1) {
            cm_.Deliver(Ctx(cn)->Id, RDMA_CM_EVENT_DISCONNECTED);
        }
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        EXPECT_EQ(refs(), 0u);
    }
}

// The peer's disconnect event comes at the worst moment of each of the connector's own
// steps: the connection ends once, counted once, and no step hands the connection
// manager an id the event took.
struct PeerDisconnectAt {
    static ScriptedCm* cm;
    static const char* point;
    // Fires once. The point is cleared before the event is delivered, so a hook reached while the
    // event is handled does nothing, and a test can tell from a null point that its moment was
    // really reached.
    static void Hook(void* connector, const char* at)
    {
        if (point == nullptr || std::strcmp(at, point) != 0) return;
        point = nullptr;
        auto* cn = static_cast<G7NDK_CONNECTOR_CTX*>(connector);
        // Delivered straight from the provider's own step, with the id that step was about to use.
        // The -102 means the id is destroyed by the time the step goes on, so it has to look at
        // the connector again before calling the manager.
        EXPECT_EQ(cm->Deliver(cn->Id, RDMA_CM_EVENT_DISCONNECTED), -102);
    }
};
ScriptedCm* PeerDisconnectAt::cm;
const char* PeerDisconnectAt::point;

// Three steps are interrupted: the end of a connect, a local disconnect and a reject. In each the
// event does the accounting, and the interrupted step must notice that and not count, list or
// disconnect again.
TEST_F(NdkConnectorTest, APeerDisconnectRacingTheConnectorsOwnStepsEndsTheConnectionOnce)
{
    PeerDisconnectAt::cm = &cm_;
    G7Ndk_ConnectorTestHook = PeerDisconnectAt::Hook;
    {
        SCOPED_TRACE("between the connect's wait and its listing");
        PeerDisconnectAt::point = "connected";
        NDK_CONNECTOR* cn = NewConnector();
        // The connect did succeed, so it says so, even though the connection ended before it
        // returned. The consumer learns of the end from NdkCompleteConnect, which gives
        // STATUS_CONNECTION_INVALID.
        EXPECT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
        EXPECT_EQ(PeerDisconnectAt::point, nullptr);
        EXPECT_EQ(Delta(kActive), 0) << "counted with no connection to take it back";
        EXPECT_TRUE(IsListEmpty(&n()->NdkConnectors));
        EXPECT_EQ(cn->Dispatch->NdkCompleteConnect(cn, nullptr, nullptr, nullptr, nullptr),
                  STATUS_CONNECTION_INVALID);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        EXPECT_EQ(Delta(kActive), 0);
    }
    {
        SCOPED_TRACE("a local disconnect that the peer's beats");
        NDK_CONNECTOR* cn = NewConnector();
        ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7001)), STATUS_SUCCESS);
        const int disconnects = cm_.disconnects;
        PeerDisconnectAt::point = "disconnect";
        EXPECT_EQ(Disconnect(cn), STATUS_SUCCESS) << "the connection is ended, as asked";
        // Unchanged, because the id was already gone. The request completes from the state the
        // event left, with no call to the manager and no 10-second wait.
        EXPECT_EQ(cm_.disconnects, disconnects);
        EXPECT_EQ(Delta(kActive), 0);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        EXPECT_EQ(Delta(kActive), 0);
    }
    {
        SCOPED_TRACE("a reject of an established connection that the peer's disconnect beats");
        NDK_CONNECTOR* cn = NewConnector();
        ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7002)), STATUS_SUCCESS);
        const int disconnects = cm_.disconnects, rejects = cm_.rejects;
        PeerDisconnectAt::point = "reject";
        // Unlike the disconnect above, a reject that finds the connection already ended reports it
        // as aborted.
        EXPECT_EQ(cn->Dispatch->NdkReject(cn, nullptr, 0), STATUS_CONNECTION_ABORTED);
        EXPECT_EQ(cm_.disconnects, disconnects) << "no call with the id the event took";
        EXPECT_EQ(cm_.rejects, rejects);
        EXPECT_EQ(Delta(kActive), 0);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    }
    // The hook is global and reaches cm_ through a static pointer, so it is taken out before this
    // fixture goes.
    G7Ndk_ConnectorTestHook = nullptr;
}

// --- The listener.

class NdkListenerTest : public NdkConnectorTest {
protected:
    // Creates a listener and waits for its listen to complete. Its requests arrive at
    // Calls::Offered with the given calls, which must outlive the listener.
    NDK_LISTENER* Listen(const SOCKADDR_INET& at, Calls* calls)
    {
        NDK_LISTENER* ln = nullptr;
        EXPECT_EQ(adapter()->Dispatch->NdkCreateListener(adapter(), Calls::Offered, calls, Done::Create, nullptr, &ln),
                  STATUS_SUCCESS);
        Done d;
        const ULONG len = at.si_family == AF_INET6 ? 28 : 16;
        EXPECT_EQ(Settle(machine(), ln->Dispatch->NdkListen(ln, (const SOCKADDR*)&at, len, Done::Request, &d), d),
                  STATUS_SUCCESS);
        return ln;
    }
    // Where the tests send requests: ScriptedCm::Request takes the handler, the context and the
    // local address from this id.
    rdma_cm_id* ListenId(NDK_LISTENER* ln) { return ((G7NDK_LISTENER_CTX*)ln)->Id; }
    // A request from the peer's `port` offered and accepted: its connector, its id in *id.
    NDK_CONNECTOR* Accepted(NDK_LISTENER* ln, Calls* calls, USHORT port, rdma_cm_id** id)
    {
        EXPECT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", port), "", 4, 4, id), 0);
        NDK_CONNECTOR* cn = calls->offered;
        // The request's handler has already offered the connector from inside Request, so it can
        // be accepted straight away.
        EXPECT_EQ(Accept(cn, calls), STATUS_SUCCESS);
        return cn;
    }
    // The disconnect callback is given with the accept itself, so a passive connection needs no
    // NdkCompleteConnect to hear of the peer's end.
    NTSTATUS Accept(NDK_CONNECTOR* cn, Calls* calls, ULONG ird = 32, ULONG ord = 32)
    {
        Done d;
        return Settle(machine(),
                      cn->Dispatch->NdkAccept(cn, qp_, ird, ord, "ok", 2, Calls::Disconnected, calls, Done::Request,
                                              &d),
                      d);
    }
};

// Follows a listener from its bind to its close: the port rewrite, a refusal while paused, then
// one connection that is offered, accepted, ended by the peer and closed.
TEST_F(NdkListenerTest, ListenRewritesThePortAndOffersRequestsUntilPaused)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 445), &calls);
    SOCKADDR_INET bound{};
    ULONG len = sizeof(bound);
    EXPECT_EQ(ln->Dispatch->NdkGetListenerLocalAddress(ln, (SOCKADDR*)&bound, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(Port(bound), 5445);
    EXPECT_EQ(cm_.backlog, 1024);
    EXPECT_FALSE(IsListEmpty(&n()->NdkListeners));

    rdma_cm_id* id = nullptr;
    const SOCKADDR_INET peer = V4("10.1.0.1", 40000);
    ln->Dispatch->NdkControlConnectEvents(ln, TRUE);
    // -111 is the refusal that makes the manager destroy the request's id. The request is not kept
    // for later: after the pause ends, only a new one is offered.
    EXPECT_EQ(cm_.Request(ListenId(ln), peer, "x", 8, 8, &id), -111);
    EXPECT_EQ(calls.offers.load(), 0) << "a paused listener refuses without asking the consumer";
    ln->Dispatch->NdkControlConnectEvents(ln, FALSE);
    EXPECT_EQ(cm_.Request(ListenId(ln), peer, "request data", 64, 16, &id), 0);
    ASSERT_EQ(calls.offers.load(), 1);
    NDK_CONNECTOR* cn = calls.offered;
    ULONG ird = 0, ord = 0;
    char data[32] = {};
    len = sizeof(data);
    EXPECT_EQ(cn->Dispatch->NdkGetConnectionData(cn, &ird, &ord, data, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 12u) << "the request's data, not the buffer's size";
    EXPECT_EQ(ird, 32u) << "a request's limits are capped at 32";
    EXPECT_EQ(ord, 16u);
    EXPECT_STREQ(data, "request data");
    // The request left 32 and 16. Asking for 8 and 64 gives the lower of each pair: 8 and 16.
    EXPECT_EQ(Accept(cn, &calls, 8, 64), STATUS_SUCCESS);
    EXPECT_EQ(cm_.accept_params.responder_resources, 8) << "an accept lowers the limits";
    EXPECT_EQ(cm_.accept_params.initiator_depth, 16) << "and never raises them";
    EXPECT_EQ(cm_.accept_params.retry_count, 0);
    EXPECT_EQ(Delta(kAccept), 1);
    EXPECT_EQ(Delta(kActive), 1);

    // The peer ends it: one callback, which already finds the connection ended; the
    // connector stays listed until closed.
    calls.asked = cn;
    // A passive id outlives its disconnect, so the same event can be delivered again below. The
    // second one must change nothing: one callback, and the active count not below where it began.
    cm_.Deliver(id, RDMA_CM_EVENT_DISCONNECTED);
    EXPECT_EQ(calls.seen, STATUS_CONNECTION_INVALID);
    cm_.Deliver(id, RDMA_CM_EVENT_DISCONNECTED);
    EXPECT_EQ(calls.disconnects.load(), 1);
    EXPECT_EQ(Delta(kActive), 0);
    EXPECT_FALSE(IsListEmpty(&n()->NdkConnectors));
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&n()->NdkConnectors));
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
    EXPECT_TRUE(IsListEmpty(&n()->NdkListeners));
}

// An offered connector holds its listener, even after the request was rejected. The listener's
// close therefore stays pending until that connector is closed, and in the meantime new requests
// are refused.
TEST_F(NdkListenerTest, CloseWaitsForItsConnectorsAndRefusesNewRequests)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 7000), &calls);
    rdma_cm_id* id = nullptr;
    ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40000), "", 4, 4, &id), 0);
    NDK_CONNECTOR* cn = calls.offered;
    // The connection was never accepted, so this goes out as a real reject and counts as a
    // failure.
    EXPECT_EQ(cn->Dispatch->NdkReject(cn, "no", 2), STATUS_SUCCESS);
    EXPECT_EQ(cm_.rejects, 1);
    EXPECT_EQ(Delta(kFailure), 1);
    Done closed;
    ASSERT_EQ(ln->Dispatch->NdkCloseListener(H(ln), Done::Close, &closed), STATUS_PENDING);
    rdma_cm_id* late = nullptr;
    // The listening id is still usable here because the pending close has not released it yet, so
    // a late request can really arrive.
    EXPECT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40001), "", 4, 4, &late), -111);
    EXPECT_FALSE(WaitFor(machine(), closed, g7::Milliseconds(200))) << "the listener outlives its connector";
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(machine(), closed));
    EXPECT_EQ(calls.offers.load(), 1);
}

// Takes three connections through one listener: one disconnected locally, one rejected after it
// was established and one whose accept fails.
TEST_F(NdkListenerTest, APassiveDisconnectEndsAtOnceAndAFailedAcceptCompletes)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 7000), &calls);
    rdma_cm_id* id = nullptr;
    ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40000), "", 4, 4, &id), 0);
    NDK_CONNECTOR* cn = calls.offered;
    ASSERT_EQ(Accept(cn, &calls), STATUS_SUCCESS);
    const g7::Ticks start = machine().Now();
    EXPECT_EQ(Disconnect(cn), STATUS_SUCCESS);
    // Well under the 10 seconds an unanswered disconnect takes. The event must reach this wait
    // although it comes in through the listener's handler.
    EXPECT_LT(machine().Now() - start, g7::Seconds(1)) << "the listener's disconnect event wakes the wait";
    EXPECT_EQ(calls.disconnects.load(), 0);
    EXPECT_EQ(Delta(kActive), 0);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);

    // A reject of an established connection disconnects it (a failure counted), and the
    // consumer is not called back for its own end.
    ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40002), "", 4, 4, &id), 0);
    cn = calls.offered;
    ASSERT_EQ(Accept(cn, &calls), STATUS_SUCCESS);
    const int rejects = cm_.rejects, disconnects = cm_.disconnects;
    const LONG64 failures = Counter(kFailure);
    EXPECT_EQ(cn->Dispatch->NdkReject(cn, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(cm_.rejects, rejects) << "an established connection is disconnected, not rejected";
    EXPECT_EQ(cm_.disconnects, disconnects + 1);
    EXPECT_EQ(Counter(kFailure), failures + 1);
    EXPECT_EQ(calls.disconnects.load(), 0);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);

    // The connection fails before establishment: the accept ends with the error.
    cm_.script.accept_event = RDMA_CM_EVENT_CONNECT_ERROR;
    // -104 is the connection reset error, which the error conversion turns into the
    // STATUS_CONNECTION_ABORTED expected from the accept.
    cm_.script.accept_status = -104;
    ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40001), "", 4, 4, &id), 0);
    cn = calls.offered;
    EXPECT_EQ(Accept(cn, &calls), STATUS_CONNECTION_ABORTED);
    // A failed accept releases the QP before the connector is closed, as a failed connect does.
    EXPECT_EQ(QpChildren(), 0);
    EXPECT_EQ(Delta(kAccept), 2) << "the two accepts that reached establishment";
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

// However many of its paths see a connection fail (the error event, the accept's end,
// the reject, the close), it is one ConnectFailure; and a reject that ends an
// established connection takes its ActiveConnection back.
TEST_F(NdkListenerTest, EachConnectionCountsOneFailureAndARejectTakesItsCountBack)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 7000), &calls);
    rdma_cm_id* id = nullptr;
    {
        SCOPED_TRACE("a request refused, then closed");
        for (int i = 0; i < 5; i++) base_[i] = Counter(i);
        ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40000), "", 4, 4, &id), 0);
        NDK_CONNECTOR* cn = calls.offered;
        EXPECT_EQ(cn->Dispatch->NdkReject(cn, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        EXPECT_EQ(Delta(kFailure), 1);
    }
    {
        SCOPED_TRACE("an accept whose connection fails, then closed");
        for (int i = 0; i < 5; i++) base_[i] = Counter(i);
        cm_.script.accept_event = RDMA_CM_EVENT_CONNECT_ERROR;
        cm_.script.accept_status = -104;
        ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40001), "", 4, 4, &id), 0);
        NDK_CONNECTOR* cn = calls.offered;
        EXPECT_EQ(Accept(cn, &calls), STATUS_CONNECTION_ABORTED);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        EXPECT_EQ(Delta(kFailure), 1);
        // The next connection has to be established, so the failing accept is taken back out of
        // the script.
        cm_.script = Script{};
    }
    {
        SCOPED_TRACE("a reject of an established connection, then closed");
        for (int i = 0; i < 5; i++) base_[i] = Counter(i);
        NDK_CONNECTOR* cn = Accepted(ln, &calls, 40002, &id);
        EXPECT_EQ(Delta(kActive), 1);
        // An established connection is ended by a disconnect. That gives back the active count
        // before the close, while the reject itself is the one failure counted.
        EXPECT_EQ(cn->Dispatch->NdkReject(cn, nullptr, 0), STATUS_SUCCESS);
        EXPECT_EQ(Delta(kActive), 0);
        EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
        EXPECT_EQ(Delta(kActive), 0);
        EXPECT_EQ(Delta(kFailure), 1);
        EXPECT_EQ(calls.disconnects.load(), 0);
    }
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

// The consumer closes the listener from inside the offer of a request: the connector it
// was just handed holds the listener, whose close ends only once that connector is closed.
TEST_F(NdkListenerTest, AListenerClosedWhileItOffersARequestWaitsForThatConnector)
{
    // The callback closes the listener while the listener's own handler is still on the stack, so
    // the close cannot finish there and must return STATUS_PENDING.
    struct Closing {
        NDK_LISTENER* ln = nullptr;
        NDK_CONNECTOR* offered = nullptr;
        Done closed;
        static void Offered(PVOID ctx, NDK_CONNECTOR* cn)
        {
            auto* c = static_cast<Closing*>(ctx);
            c->offered = cn;
            EXPECT_EQ(c->ln->Dispatch->NdkCloseListener(H(c->ln), Done::Close, &c->closed), STATUS_PENDING);
        }
    } closing;
    ASSERT_EQ(adapter()->Dispatch->NdkCreateListener(adapter(), Closing::Offered, &closing, Done::Create, nullptr,
                                                     &closing.ln),
              STATUS_SUCCESS);
    Done listened;
    const SOCKADDR_INET at = V4("10.1.0.2", 7000);
    ASSERT_EQ(Settle(machine(), closing.ln->Dispatch->NdkListen(closing.ln, (const SOCKADDR*)&at, 16, Done::Request,
                                                                &listened),
                     listened),
              STATUS_SUCCESS);
    rdma_cm_id* id = nullptr;
    // The request still succeeds: its connector was handed over before the close was asked for,
    // and it now belongs to the consumer, who has to finish and close it.
    EXPECT_EQ(cm_.Request(ListenId(closing.ln), V4("10.1.0.1", 40000), "", 4, 4, &id), 0);
    ASSERT_NE(closing.offered, nullptr);
    rdma_cm_id* late = nullptr;
    EXPECT_EQ(cm_.Request(ListenId(closing.ln), V4("10.1.0.1", 40001), "", 4, 4, &late), -111);
    EXPECT_FALSE(WaitFor(machine(), closing.closed, g7::Milliseconds(200))) << "closed under its connector";
    // A reject alone does not let the listener go; it is the close of the connector after it that
    // ends the wait.
    EXPECT_EQ(closing.offered->Dispatch->NdkReject(closing.offered, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(closing.offered)), STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(machine(), closing.closed));
}

// The device's removal reported on the listening id and on a connection made from it
// changes nothing the consumer sees: no callback, no count, and both still close.
TEST_F(NdkListenerTest, DeviceRemovalOnTheListenerAndItsConnectionsChangesNothing)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 7000), &calls);
    rdma_cm_id* id = nullptr;
    NDK_CONNECTOR* cn = Accepted(ln, &calls, 40000, &id);
    // Taken after the accept, so the accept and active counts already made are left out and the
    // checks below can expect 0 for each of the five.
    for (int i = 0; i < 5; i++) base_[i] = Counter(i);
    // A result of 0 leaves the id alive, so listener and connector keep the duty to destroy their
    // ids at close. TearDown's check for live ids covers that.
    EXPECT_EQ(cm_.Deliver(ListenId(ln), RDMA_CM_EVENT_DEVICE_REMOVAL), 0);
    EXPECT_EQ(cm_.Deliver(id, RDMA_CM_EVENT_DEVICE_REMOVAL), 0);
    EXPECT_EQ(Ctx(cn)->State, (LONG)G7NDK_CN_ESTABLISHED);
    EXPECT_EQ(calls.disconnects.load(), 0);
    for (int i = 0; i < 5; i++) EXPECT_EQ(Delta(i), 0) << i;
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

// The device goes under an established active connection: the connection it counted is
// gone with the connector's close, whatever state the removal left it in.
TEST_F(NdkConnectorTest, DeviceRemovalUnderAnEstablishedConnectionLeavesNoActiveCount)
{
    NDK_CONNECTOR* cn = NewConnector();
    ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
    EXPECT_EQ(Delta(kActive), 1);
    // The id stays with the connector here too; its close destroys it and takes the active count
    // back.
    EXPECT_EQ(cm_.Deliver(Ctx(cn)->Id, RDMA_CM_EVENT_DEVICE_REMOVAL), 0);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(Delta(kActive), 0) << "the closed connection is still counted active";
}

// The device goes while an accept waits for its connection: nothing more will come on
// that id (the manager's removal waits for the id to be destroyed), so the accept must end,
// or the connector's close, and with it the removal, waits for ever.
TEST_F(NdkListenerTest, DeviceRemovalEndsAPendingAccept)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 7000), &calls);
    rdma_cm_id* id = nullptr;
    ASSERT_EQ(cm_.Request(ListenId(ln), V4("10.1.0.1", 40000), "", 4, 4, &id), 0);
    NDK_CONNECTOR* cn = calls.offered;
    // Set after the request was offered, so only the accept that follows goes unanswered.
    cm_.script.accept_event = kNone;
    Done accepted;
    // Called directly because the Accept helper waits for completion, and this request must stay
    // pending while the removal is delivered.
    ASSERT_EQ(cn->Dispatch->NdkAccept(cn, qp_, 4, 4, nullptr, 0, Calls::Disconnected, &calls, Done::Request,
                                      &accepted),
              STATUS_PENDING);
    // Shows the accept is really waiting before the removal, so its end afterwards can be put down
    // to that event.
    EXPECT_FALSE(WaitFor(machine(), accepted, g7::Milliseconds(50)));
    EXPECT_EQ(cm_.Deliver(id, RDMA_CM_EVENT_DEVICE_REMOVAL), 0);
    const bool ended = WaitFor(machine(), accepted, g7::Seconds(5));
    EXPECT_TRUE(ended) << "the accept still waits after the device went";
    // If the removal did not end the accept, this event does, so the test reports its failure and
    // can still close its objects.
    if (!ended) cm_.Deliver(id, RDMA_CM_EVENT_CONNECT_ERROR, -104);  // let the test end
    ASSERT_TRUE(WaitFor(machine(), accepted));
    // Only that the accept failed is fixed here, not which status it gives.
    EXPECT_NE(accepted.status, STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

// The consumer closes a passive connector just as the peer's disconnect arrives: the
// close waits for the disconnect's handling to end, and the consumer hears no disconnect
// after it asked to close.
struct CloseAtPassiveDisconnect {
    static g7::Machine* machine;
    static Done* closed;
    static bool closed_under_handler;
    // Runs inside the provider's handling of the peer's disconnect. It asks for the close and then
    // lets the machine run for 200 ms with the handler still on the stack; a close that finishes
    // in that time released the connector under its own handler.
    static void Hook(void* connector, const char* at)
    {
        if (std::strcmp(at, "passive disconnect") != 0) return;
        // Removed first, because running the machine below may reach a hook point again.
        G7Ndk_ConnectorTestHook = nullptr;
        auto* cn = static_cast<NDK_OBJECT_HEADER*>(connector);
        // The connector arrives as a plain object header. The first entry of its dispatch table is
        // taken as the close function, so the connector's own type is not needed here.
        auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(cn->Dispatch);
        EXPECT_EQ(close(cn, Done::Close, closed), STATUS_PENDING);
        closed_under_handler = WaitFor(*machine, *closed, g7::Milliseconds(200));
    }
};
g7::Machine* CloseAtPassiveDisconnect::machine;
Done* CloseAtPassiveDisconnect::closed;
bool CloseAtPassiveDisconnect::closed_under_handler;

// Two rules meet here: the close waits for the event's handler, and a consumer that has asked to
// close is not called back. The hook comes before the callback would be made, so its absence shows
// that the provider looks again at that point.
TEST_F(NdkListenerTest, AClosePassingThePeersDisconnectWaitsForItAndHearsNoCallback)
{
    Calls calls;
    NDK_LISTENER* ln = Listen(V4("10.1.0.2", 7000), &calls);
    rdma_cm_id* id = nullptr;
    Accepted(ln, &calls, 40000, &id);
    Done closed;
    CloseAtPassiveDisconnect::machine = &machine();
    CloseAtPassiveDisconnect::closed = &closed;
    CloseAtPassiveDisconnect::closed_under_handler = false;
    G7Ndk_ConnectorTestHook = CloseAtPassiveDisconnect::Hook;
    EXPECT_EQ(cm_.Deliver(id, RDMA_CM_EVENT_DISCONNECTED), 0);
    G7Ndk_ConnectorTestHook = nullptr;
    EXPECT_FALSE(CloseAtPassiveDisconnect::closed_under_handler) << "the connector closed under the event's handler";
    EXPECT_EQ(calls.disconnects.load(), 0) << "a disconnect callback after the consumer asked to close";
    EXPECT_TRUE(WaitFor(machine(), closed));
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

TEST_F(NdkListenerTest, Ipv6RequestsTakeTheListenersScopeAndTheUnspecifiedAddressNoClip)
{
    // The unspecified address belongs to no single interface and takes no CLIP reference. The
    // scope id 9 is set on it only to be recognised in the connection's local address below.
    SOCKADDR_INET any = g7::InetAddress("::", 7000);
    any.Ipv6.sin6_scope_id = 9;
    Calls calls;
    NDK_LISTENER* ln = Listen(any, &calls);
    ULONG referenced = 0;
    // Adds up the references of the whole table, so a reference taken under some other address
    // would be seen too.
    for (ULONG i = 0; i < n()->ClipTable->EntryCount; i++) referenced += n()->ClipTable->Entries[i].RefCount;
    EXPECT_EQ(referenced, 0u) << "no entry for ::";
    rdma_cm_id* id = nullptr;
    // The scripted request copies its local address from the listening id. A concrete one is put
    // there, as a real connection would have, without the scope id, so the 9 found later can only
    // come from the listener.
    ListenId(ln)->src_addr = g7::InetAddress("2001:db8::10", 7000);
    ASSERT_EQ(cm_.Request(ListenId(ln), g7::InetAddress("2001:db8::20", 40000), "", 4, 4, &id), 0);
    NDK_CONNECTOR* cn = calls.offered;
    SOCKADDR_IN6 local{};
    ULONG len = sizeof(local);
    EXPECT_EQ(cn->Dispatch->NdkGetLocalAddress(cn, (SOCKADDR*)&local, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(local.sin6_scope_id, 9u);
    EXPECT_EQ(c().Close(H(cn)), STATUS_SUCCESS);
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

// A listen address of 129 bytes is refused before it is stored, and the listener then reports an
// empty local address and can still be closed.
TEST_F(NdkListenerTest, OversizeListenAddressIsRefused)
{
    Calls calls;
    NDK_LISTENER* ln = nullptr;
    ASSERT_EQ(adapter()->Dispatch->NdkCreateListener(adapter(), Calls::Offered, &calls, Done::Create, nullptr, &ln),
              STATUS_SUCCESS);
    std::vector<UCHAR> big(200, 2);
    EXPECT_EQ(ln->Dispatch->NdkListen(ln, (const SOCKADDR*)big.data(), 129, Consumer::Ignore, nullptr),
              STATUS_INVALID_PARAMETER);
    // A null buffer is enough here: there are no bytes to copy, so the call succeeds with length
    // 0.
    ULONG len = 0;
    EXPECT_EQ(ln->Dispatch->NdkGetListenerLocalAddress(ln, nullptr, &len), STATUS_SUCCESS);
    EXPECT_EQ(len, 0u) << "nothing bound before a listen succeeds";
    EXPECT_EQ(c().Close(H(ln)), STATUS_SUCCESS);
}

// A close that comes while the object's own work is still out (a listen, a local
// disconnect) ends only after that work: the work item still uses the record.
TEST_F(NdkListenerTest, CloseWaitsForAListenOrADisconnectStillRunning)
{
    // A notification event stays set once signalled, so a waiter that arrives after KeSetEvent
    // passes too. That is why it is cleared before the second half.
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);

    // The listen.
    Calls calls;
    NDK_LISTENER* ln = nullptr;
    ASSERT_EQ(adapter()->Dispatch->NdkCreateListener(adapter(), Calls::Offered, &calls, Done::Create, nullptr, &ln),
              STATUS_SUCCESS);
    cm_.listen_gate = &gate;
    const SOCKADDR_INET at = V4("10.1.0.2", 7000);
    Done listened, closed;
    ASSERT_EQ(ln->Dispatch->NdkListen(ln, (const SOCKADDR*)&at, 16, Done::Request, &listened), STATUS_PENDING);
    // Advances simulated time in small steps until the work item has entered the manager's listen.
    // Closing before that would test a queued item and not a running one; kWatchdog bounds the
    // loop if it never enters.
    for (g7::Ticks t = 0; t < kWatchdog && !cm_.listen_entered; t += kStep) machine().Advance(kStep);
    ASSERT_TRUE(cm_.listen_entered);
    ASSERT_EQ(ln->Dispatch->NdkCloseListener(H(ln), Done::Close, &closed), STATUS_PENDING);
    EXPECT_FALSE(WaitFor(machine(), closed, g7::Milliseconds(200))) << "the listen still runs";
    KeSetEvent(&gate, 0, FALSE);
    EXPECT_TRUE(WaitFor(machine(), listened));
    // The close does not cancel the listen: it completes with its own result, and only then does
    // the close finish.
    EXPECT_EQ(listened.status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(machine(), closed));
    EXPECT_TRUE(IsListEmpty(&n()->NdkListeners));
    // The gate lives on this test's stack and must not be left where a later call could wait on
    // it.
    cm_.listen_gate = nullptr;

    // The disconnect.
    KeClearEvent(&gate);
    NDK_CONNECTOR* cn = NewConnector();
    ASSERT_EQ(Connect(cn, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
    cm_.disconnect_gate = &gate;
    // Only the first counted disconnect waits at the gate, so the count starts again from 0 for
    // this one.
    cm_.disconnects = 0;
    Done disconnected, cn_closed;
    ASSERT_EQ(cn->Dispatch->NdkDisconnect(cn, Done::Request, &disconnected), STATUS_PENDING);
    for (g7::Ticks t = 0; t < kWatchdog && !cm_.disconnect_entered; t += kStep) machine().Advance(kStep);
    ASSERT_TRUE(cm_.disconnect_entered);
    ASSERT_EQ(cn->Dispatch->NdkCloseConnector(H(cn), Done::Close, &cn_closed), STATUS_PENDING);
    EXPECT_FALSE(WaitFor(machine(), cn_closed, g7::Milliseconds(200))) << "the disconnect still runs";
    KeSetEvent(&gate, 0, FALSE);
    // A closing connector takes no more disconnect events: the wait runs its 10 seconds.
    EXPECT_TRUE(WaitFor(machine(), disconnected, g7::Seconds(12)));
    EXPECT_EQ(disconnected.status, STATUS_SUCCESS);
    EXPECT_TRUE(WaitFor(machine(), cn_closed));
    EXPECT_EQ(Delta(kActive), 0);
    cm_.disconnect_gate = nullptr;
}

// A listen that ends after the consumer closed the listener does not open it again: a
// request that reaches the bound id then (here, from the listen's own completion, the
// latest moment before the close goes on) is refused and the consumer never sees it.
TEST_F(NdkListenerTest, AListenEndingAfterTheCloseOffersNoRequest)
{
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    Calls calls;
    NDK_LISTENER* ln = nullptr;
    ASSERT_EQ(adapter()->Dispatch->NdkCreateListener(adapter(), Calls::Offered, &calls, Done::Create, nullptr, &ln),
              STATUS_SUCCESS);
    struct LateRequest {
        ScriptedCm* cm;
        rdma_cm_id* listening;
        // Starts at 1, which is neither an accepted request's 0 nor the refusal's -111, so a
        // request that never ran cannot pass.
        int result = 1;
        std::atomic<bool> done{false};
        static void Listened(PVOID ctx, NTSTATUS)
        {
            auto* l = static_cast<LateRequest*>(ctx);
            rdma_cm_id* id = nullptr;
            l->result = l->cm->Request(l->listening, g7::InetAddress("10.1.0.1", 40000), "", 4, 4, &id);
            // Set after result, so once the test sees done the result is there to read.
            l->done = true;
        }
    } late{&cm_, ListenId(ln)};
    cm_.listen_gate = &gate;
    const SOCKADDR_INET at = V4("10.1.0.2", 7000);
    Done closed;
    ASSERT_EQ(ln->Dispatch->NdkListen(ln, (const SOCKADDR*)&at, 16, LateRequest::Listened, &late), STATUS_PENDING);
    for (g7::Ticks t = 0; t < kWatchdog && !cm_.listen_entered; t += kStep) machine().Advance(kStep);
    ASSERT_TRUE(cm_.listen_entered);
    ASSERT_EQ(ln->Dispatch->NdkCloseListener(H(ln), Done::Close, &closed), STATUS_PENDING);
    KeSetEvent(&gate, 0, FALSE);
    for (g7::Ticks t = 0; t < kWatchdog && !late.done; t += kStep) machine().Advance(kStep);
    ASSERT_TRUE(late.done);
    EXPECT_EQ(late.result, -111) << "the close refuses requests from the moment it was asked";
    EXPECT_EQ(calls.offers.load(), 0);
    EXPECT_TRUE(WaitFor(machine(), closed)) << "no connector offered after the close holds it open";
    EXPECT_TRUE(IsListEmpty(&n()->NdkListeners));
    cm_.listen_gate = nullptr;
    // Reached only if the request was wrongly offered: the connector is closed so that it does not
    // hold the listener and the adapter open after the failure.
    if (calls.offered != nullptr) {
        EXPECT_EQ(c().Close(H(calls.offered)), STATUS_SUCCESS);
    }
}

// --- Pause reaches the consumer of every connection.

int g_pauseCalls;
// Takes no context and counts in a global, which the test sets to 0 before each round.
void CountPause(PVOID) { g_pauseCalls++; }

// A connect the manager never answers, and the close behind it, wait on (nothing else
// ends them, and giving up would free what the manager may still call back into) and say
// each minute, at error level, what they wait for; the manager's late answer ends both.
TEST_F(NdkConnectorTest, AConnectNeverAnsweredAndTheCloseBehindItSayEachMinuteWhatTheyWaitFor)
{
    cm_.script = Script{};
    cm_.script.connect_event = kNone;
    NDK_CONNECTOR* cn = NewConnector();
    ASSERT_NE(cn, nullptr);
    const SOCKADDR_INET src = V4("10.1.0.1", 0), dst = V4("10.1.0.2", 7000);
    Done connected, closed;
    // Called directly, since the Connect helper would wait for an answer that does not come until
    // later.
    ASSERT_EQ(cn->Dispatch->NdkConnect(cn, qp_, (const SOCKADDR*)&src, 16, (const SOCKADDR*)&dst, 16, 16, 16, "hi", 2,
                                       Done::Request, &connected),
              STATUS_PENDING);
    // 125 seconds pass the 60 and 120 second marks, hence the two lines expected next.
    EXPECT_FALSE(WaitFor(machine(), connected, g7::Seconds(125)));
    EXPECT_EQ(g7::TraceCount(machine(), "still waits for state"), 2u) << "a line each minute of the connect's wait";
    ASSERT_EQ(cn->Dispatch->NdkCloseConnector(H(cn), Done::Close, &closed), STATUS_PENDING);
    // 61 seconds holds one minute mark of the close's own wait, hence one line of its text.
    EXPECT_FALSE(WaitFor(machine(), closed, g7::Seconds(61)));
    EXPECT_EQ(g7::TraceCount(machine(), "still waits for its connect or accept"), 1u);
    rdma_cm_id* id = Ctx(cn)->Id;
    ASSERT_NE(id, nullptr);
    // The id is still in the connector because the provider did not give up on it. The one late
    // event ends the connect with STATUS_CONNECTION_REFUSED, and that lets the close finish.
    cm_.Deliver(id, RDMA_CM_EVENT_CONNECT_ERROR);
    EXPECT_TRUE(WaitFor(machine(), connected));
    EXPECT_EQ(connected.status, STATUS_CONNECTION_REFUSED);
    EXPECT_TRUE(WaitFor(machine(), closed));
    // Two further minutes must add no line, which shows that both waits are really over and
    // nothing goes on reporting them.
    const size_t traced = g7::TraceCount(machine(), "still waits for");
    machine().Advance(g7::Seconds(120));
    EXPECT_EQ(g7::TraceCount(machine(), "still waits for"), traced);
}

// The callback is registered once for the adapter but called for each connection, so two
// connections give two calls and one left gives one. A consumer must therefore expect repeated
// calls for a single pause.
TEST_F(NdkConnectorTest, PauseCallsTheRegisteredConsumerOncePerConnection)
{
    NDK_ADAPTER_PAUSE_REGISTRATION reg = {CountPause, nullptr};
    NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE* pause = nullptr;
    ASSERT_EQ(adapter()->Dispatch->NdkQueryExtensionInterface(H(adapter()), nullptr, 1, (PVOID*)&pause),
              STATUS_SUCCESS);
    ASSERT_EQ(pause->SetNdkPauseCallback(adapter(), &reg), STATUS_SUCCESS);
    NDK_CONNECTOR* one = NewConnector();
    NDK_CONNECTOR* two = NewConnector();
    ASSERT_EQ(Connect(one, V4("10.1.0.1", 0), V4("10.1.0.2", 7000)), STATUS_SUCCESS);
    ASSERT_EQ(Connect(two, V4("10.1.0.1", 0), V4("10.1.0.2", 7001)), STATUS_SUCCESS);
    g_pauseCalls = 0;
    ServiceNdkPauseCallbacks(n());
    EXPECT_EQ(g_pauseCalls, 2);
    EXPECT_EQ(c().Close(H(one)), STATUS_SUCCESS);
    g_pauseCalls = 0;
    ServiceNdkPauseCallbacks(n());
    EXPECT_EQ(g_pauseCalls, 1);
    EXPECT_EQ(c().Close(H(two)), STATUS_SUCCESS);
    // A null registration takes the callback out before the adapter is closed.
    EXPECT_EQ(pause->SetNdkPauseCallback(adapter(), nullptr), STATUS_SUCCESS);
}

// The numbers are Linux error values. Several are tried with one sign only, but 98 and 113 are
// tried with both: -113 gives STATUS_NETWORK_UNREACHABLE while 113 falls to STATUS_UNSUCCESSFUL,
// so the sign matters for these two. An unlisted value such as -1 also gives STATUS_UNSUCCESSFUL.
TEST(NdkConnectorValues, ErrorConversionAndEventNames)
{
    struct Row {
        int error;
        NTSTATUS status;
    } rows[] = {{0, STATUS_SUCCESS},
                {-5, STATUS_CONNECTION_INVALID},
                {7, STATUS_DATA_OVERRUN},
                {-12, STATUS_NO_MEMORY},
                {22, STATUS_INVALID_PARAMETER},
                {-28, STATUS_NO_MORE_ENTRIES},
                {34, STATUS_BUFFER_OVERFLOW},
                {-99, STATUS_INVALID_ADDRESS},
                {-103, STATUS_CONNECTION_ABORTED},
                {104, STATUS_CONNECTION_ABORTED},
                {-110, STATUS_TIMEOUT},
                {111, STATUS_CONNECTION_REFUSED},
                {-113, STATUS_NETWORK_UNREACHABLE},
                {113, STATUS_UNSUCCESSFUL},
                {-98, STATUS_SHARING_VIOLATION},
                {98, STATUS_UNSUCCESSFUL},
                {-1, STATUS_UNSUCCESSFUL}};
    for (const Row& r : rows) EXPECT_EQ(_ErrnoToNtStatus(r.error), r.status) << r.error;
    // Tries the lowest value, 12, and the first one past it: 13 must give the fallback name and
    // not read beyond the known names.
    EXPECT_STREQ(_GetCmEventName(0), "RDMA_CM_EVENT_ADDR_RESOLVED");
    EXPECT_STREQ(_GetCmEventName(12), "RDMA_CM_EVENT_DUPLICATE_DREQ");
    EXPECT_STREQ(_GetCmEventName(13), "RDMA_CM_EVENT_UNKNOWN");
}

}  // namespace
