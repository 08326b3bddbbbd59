// The RDMA connection manager end to end through the scripted iWARP provider: port
// spaces, address and route resolution, listen (also on every device), connect, accept,
// reject, disconnect, handlers that end their identifiers, device removal and the stop
// of the manager's thread.
#include "cma_fixture.h"

#include "g7/faults.h"
#include "g7/trace.h"
#include "nic/trace_log.h"
#include "rdma/err.h"
#include "rdma/verbs.h"

namespace cmatest {

namespace {

// Drives the connection manager from binding a port to ending a connection, with a scripted
// provider in place of hardware. SetUp builds interfaces, addresses and neighbours, starts the
// managers, then registers the devices; TearDown destroys the verbs objects, removes the devices
// and stops the managers. The tests make identifiers with NewId, Listen or Connect, wait for
// events on a Consumer and check states, private data and threads. Leaks show as counts of live
// blocks by tag: ca05 follows the identifiers, ca09 the port records and wcm1 the iWARP
// identifiers. The tests therefore end their identifiers themselves or have a handler do it.
int g_l2t_entry;

// Gives each caller the address of one static int as its entry. The pointer is non-null but must
// not be read as an l2t_entry; since nothing is allocated, the matching unref has nothing to do.
l2t_entry* FakeL2tAdd(xriw_rdev*, NicCtx*, const SOCKADDR*, const UCHAR*, ULONG, ULONG)
{
    return (l2t_entry*)&g_l2t_entry;
}
void FakeL2tUnref(xriw_rdev*, l2t_entry*) {}

constexpr fake::Mac kGatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};

g7::MacAddress AsMac(const fake::Mac& mac)
{
    g7::MacAddress m{};
    memcpy(m.data(), mac.data(), 6);
    return m;
}

}  // namespace

void RdmaCmaTest::SetUp()
{
    // A copy of the table, so that replacing two entries does not change the table other users
    // get. The adapters keep a pointer to this member, which must outlive them.
    l2t_ops_ = *SelectIwarpModeOps(0);
    l2t_ops_.l2t_add = FakeL2tAdd;
    l2t_ops_.l2t_unref = FakeL2tUnref;

    g7::NetInterfaceConfig a;
    a.index = 12;
    lan_a_ = g7::AddNetInterface(machine_, a);
    g7::NetInterfaceConfig b;
    b.index = 13;
    lan_b_ = g7::AddNetInterface(machine_, b);
    adapter_a_ = std::make_unique<fake::Adapter>(0, lan_a_, kMacA);
    adapter_b_ = std::make_unique<fake::Adapter>(1, lan_b_, kMacB);
    adapter_a_->ctx()->IwarpModeOps = &l2t_ops_;
    adapter_b_->ctx()->IwarpModeOps = &l2t_ops_;
    g7::AddUnicastAddress(machine_, lan_a_, Addr("192.168.1.10"), 24);
    g7::AddUnicastAddress(machine_, lan_b_, Addr("192.168.1.11"), 24);
    // Each adapter already knows the other's MAC as reachable, so resolving between .10 and .11
    // has no neighbour discovery to wait for.
    g7::SetNeighbour(machine_, lan_a_, Addr("192.168.1.11"), g7::NeighbourReachable(AsMac(kMacB)));
    g7::SetNeighbour(machine_, lan_b_, Addr("192.168.1.10"), g7::NeighbourReachable(AsMac(kMacA)));
    // This neighbour does not answer; the test of an unreachable destination resolves to it.
    g7::SetNeighbour(machine_, lan_a_, Addr("192.168.1.30"), g7::NeighbourSilent());
    g7::AddRoute(machine_, lan_a_, Addr("10.9.0.0"), 16, Addr("192.168.1.1"));
    g7::SetNeighbour(machine_, lan_a_, Addr("192.168.1.1"), g7::NeighbourReachable(AsMac(kGatewayMac)));
    g7::AddUnicastAddress(machine_, lan_a_, Addr("2001:db8::10"), 64);
    g7::SetNeighbour(machine_, lan_a_, Addr("2001:db8::20"), g7::NeighbourReachable(AsMac(kGatewayMac)));

    // The core comes first because the managers build on it, and the devices come after cma_init,
    // so the connection manager learns of each one as it is registered.
    ASSERT_EQ(ib_core_init(), 0);
    ASSERT_EQ(addr_init(), 0);
    ASSERT_EQ(iw_cm_init(), 0);
    ASSERT_EQ(cma_init(), 0);
    // Set once the start has succeeded, since TearDown calls cma_cleanup on the strength of this
    // flag. A test that stops or restarts the manager itself has to keep the flag in step.
    cma_started_ = true;
    // The provider has to exist before AddDevice, which attaches each new device to it.
    iw_ = std::make_unique<fake::IwProvider>();
    dev_a_ = AddDevice(adapter_a_.get(), kMacA);
    dev_b_ = AddDevice(adapter_b_.get(), kMacB);
    ASSERT_NE(dev_a_, nullptr);
    ASSERT_NE(dev_b_, nullptr);
}

void RdmaCmaTest::TearDown()
{
    // The provider is missing when an ASSERT ended SetUp early, hence the check.
    if (iw_) iw_->Settle();
    // QPs go before the CQs and PDs they were created with, and these go before their devices.
    for (ib_qp* qp : qps_) EXPECT_EQ(ib_destroy_qp(qp), 0);
    for (Verbs& v : verbs_) {
        EXPECT_EQ(ib_destroy_cq(v.cq), 0);
        EXPECT_EQ(ib_dealloc_pd(v.pd), 0);
    }
    // Does nothing when a test has already removed the device, because RemoveDevice clears the
    // pointer it is given. The provider is reset after both calls, since each of them still
    // detaches from it.
    RemoveDevice(dev_a_);
    RemoveDevice(dev_b_);
    iw_.reset();
    if (cma_started_) cma_cleanup();
    iw_cm_cleanup();
    ib_core_cleanup();
    adapter_a_.reset();
    adapter_b_.reset();
    // Counted after the cleanups, when identifiers, port records and the managers' own records
    // should all be gone.
    EXPECT_EQ(Live("ca04"), 0u);
    EXPECT_EQ(Live("ca05"), 0u);
    EXPECT_EQ(Live("ca07"), 0u);
    EXPECT_EQ(Live("ca08"), 0u);
    EXPECT_EQ(Live("ca09"), 0u);
    EXPECT_EQ(Live("wcm1"), 0u);
    for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
}

// Attaches the provider before registering, because registration shows the device to the managers
// at once, and a listener on any address then creates its per-device listener through the
// provider. If registration fails, the steps are undone in reverse order and the caller gets null.
fake::Device* RdmaCmaTest::AddDevice(fake::Adapter* adapter, const fake::Mac& mac)
{
    fake::Device* device = fake::NewDevice(adapter->ctx(), mac);
    if (device == nullptr) return nullptr;
    iw_->Attach(device);
    if (ib_register_device(&device->ibdev) != 0) {
        iw_->Detach(device);
        fake::DeleteDevice(device);
        return nullptr;
    }
    return device;
}

// Takes the caller's pointer by reference and clears it, so a second call is harmless. A device
// that a test has already unregistered, as the removal tests do from a second thread, is no longer
// in the registered state; it skips that step and is just detached and deleted.
void RdmaCmaTest::RemoveDevice(fake::Device*& device)
{
    if (device == nullptr) return;
    if (device->ibdev.reg_state == IB_DEV_REGISTERED) ib_unregister_device(&device->ibdev);
    if (iw_) {
        iw_->Settle();
        iw_->Detach(device);
    }
    fake::DeleteDevice(device);
    device = nullptr;
}

// Creates one PD and one CQ per device on first use and hands them out again afterwards. The
// reference points into a vector, so a call for another device may invalidate it: use it before
// calling again. TearDown destroys each entry, so a test must not delete a device that has one
// here.
Verbs& RdmaCmaTest::VerbsOf(fake::Device* device)
{
    for (Verbs& v : verbs_)
        if (v.pd->device == &device->ibdev) return v;
    Verbs v;
    v.pd = ib_alloc_pd(&device->ibdev);
    v.cq = ib_create_cq(&device->ibdev, nullptr, nullptr, nullptr, 64);
    verbs_.push_back(v);
    return verbs_.back();
}

int RdmaCmaTest::CreateQp(rdma_cm_id* id)
{
    Verbs& v = VerbsOf(fake::Of(id->device));
    ib_qp_init_attr attr = {};
    attr.send_cq = v.cq;
    attr.recv_cq = v.cq;
    attr.qp_type = IB_QPT_RC;
    int ret = rdma_create_qp(id, v.pd, &attr);
    // Recorded for TearDown, which destroys the QP. Tests destroy their identifiers without
    // touching the QP, which therefore outlives its identifier.
    if (ret == 0) qps_.push_back(id->qp);
    return ret;
}

// Waits for each event before the next step, as the route can be resolved only once the address
// is. A failed ASSERT leaves this helper alone: the calling test goes on, and its own checks then
// fail as well.
void RdmaCmaTest::Resolve(Consumer& consumer, rdma_cm_id* id, const char* src, const char* dst, USHORT port)
{
    const SOCKADDR_INET s = Addr(src);
    const SOCKADDR_INET d = Addr(dst, port);
    ASSERT_EQ(rdma_resolve_addr(id, Sa(s), Sa(d), 2000), 0);
    ASSERT_TRUE(consumer.WaitFor(RDMA_CM_EVENT_ADDR_RESOLVED, id));
    ASSERT_EQ(rdma_resolve_route(id, 2000), 0);
    ASSERT_TRUE(consumer.WaitFor(RDMA_CM_EVENT_ROUTE_RESOLVED, id));
}

rdma_cm_id* RdmaCmaTest::Listen(Consumer& consumer, const char* addr, USHORT port)
{
    rdma_cm_id* id = NewId(&consumer);
    const SOCKADDR_INET a = Addr(addr, port);
    EXPECT_EQ(rdma_bind_addr(id, Sa(a)), 0);
    EXPECT_EQ(rdma_listen(id, 8), 0);
    return id;
}

// Returns as soon as the request has been started; the outcome arrives later as an event, which
// may even be recorded before this function returns. The length is cast to UCHAR, so data must not
// exceed 255 bytes.
rdma_cm_id* RdmaCmaTest::Connect(Consumer& consumer, const char* src, const char* dst, USHORT port,
                             const std::string& data)
{
    rdma_cm_id* id = NewId(&consumer);
    Resolve(consumer, id, src, dst, port);
    EXPECT_EQ(CreateQp(id), 0);
    rdma_connect_params params = {};
    params.private_data = data.data();
    params.private_data_len = (UCHAR)data.size();
    // The listening side expects to see these two values, 4 and 2, in its connect request.
    params.responder_resources = 4;
    params.initiator_depth = 2;
    EXPECT_EQ(rdma_connect(id, &params), 0);
    return id;
}

// ---------------------------------------------------------------------------
// Port spaces

TEST_F(RdmaCmaTest, PortSpaceTable)
{
    Consumer c;
    struct Bind {
        const char* what;
        int ps;
        const char* addr;
        USHORT port;
        int ret;
        USHORT bound;  // the port the identifier holds afterwards
    };
    // The order of the rows matters. Identifiers stay alive until the end of the test, so each row
    // meets the ports that earlier rows took: the second fails because of the first, and 1025
    // follows 1024.
    const Bind kBinds[] = {
        {"first owner of a specific address", RDMA_PS_TCP, "192.168.1.10", 5000, 0, 5000},
        {"same address and port", RDMA_PS_TCP, "192.168.1.10", 5000, -RDMA_EADDRINUSE, 0},
        {"another local address, same port", RDMA_PS_TCP, "192.168.1.11", 5000, 0, 5000},
        {"any address on a shared port", RDMA_PS_TCP, "0.0.0.0", 5000, -RDMA_EADDRNOTAVAIL, 0},
        {"loopback on a shared port", RDMA_PS_TCP, "127.0.0.1", 5000, -RDMA_EADDRNOTAVAIL, 0},
        {"same port in another space", RDMA_PS_SDP, "192.168.1.10", 5000, 0, 5000},
        {"unknown port space", 2, "192.168.1.10", 5001, -RDMA_EPROTONOSUPPORT, 0},
        {"address of no adapter", RDMA_PS_TCP, "10.1.1.1", 5002, -RDMA_EADDRNOTAVAIL, 0},
        {"first port from the range", RDMA_PS_TCP, "192.168.1.10", 0, 0, 1024},
        {"next port from the range", RDMA_PS_TCP, "192.168.1.10", 0, 0, 1025},
        {"any address owns a free port", RDMA_PS_UDP, "0.0.0.0", 6000, 0, 6000},
        {"nobody joins an any-address owner", RDMA_PS_UDP, "192.168.1.10", 6000, -RDMA_EADDRNOTAVAIL, 0},
    };
    std::vector<rdma_cm_id*> ids;
    for (const Bind& b : kBinds) {
        SCOPED_TRACE(b.what);
        rdma_cm_id* id = NewId(&c, b.ps);
        const SOCKADDR_INET a = Addr(b.addr, b.port);
        // An identifier with an unknown port space can still be created; it is the bind that
        // refuses it.
        EXPECT_EQ(rdma_bind_addr(id, Sa(a)), b.ret);
        if (b.ret == 0) {
            EXPECT_EQ(id->state, CMA_ADDR_BOUND);
            EXPECT_EQ(PortOf(id), b.bound);
        } else {
            EXPECT_EQ(id->state, CMA_IDLE) << "a failed bind leaves the identifier as it was";
            EXPECT_EQ(id->cma_dev, nullptr);
        }
        ids.push_back(id);
    }
    // The records are TCP 5000, shared by two addresses, then SDP 5000, TCP 1024, TCP 1025 and UDP
    // 6000.
    EXPECT_EQ(Live("ca09"), 5u) << "one record per port and space";

    // The last owner of a port gives it back; the range cursor keeps moving on.
    rdma_destroy_id(ids[8]);
    // ids[8] is the row that was given port 1024. Clearing the entry keeps the final loop from
    // destroying it twice.
    ids[8] = nullptr;
    rdma_cm_id* again = NewId(&c);
    const SOCKADDR_INET p1024 = Addr("192.168.1.11", 1024);
    EXPECT_EQ(rdma_bind_addr(again, Sa(p1024)), 0);
    rdma_cm_id* next = NewId(&c);
    const SOCKADDR_INET p0 = Addr("192.168.1.11", 0);
    EXPECT_EQ(rdma_bind_addr(next, Sa(p0)), 0);
    // The range has given out 1024 and 1025, so 1026 is next; it does not go back to the port that
    // was released.
    EXPECT_EQ(PortOf(next), 1026);
    EXPECT_EQ(rdma_bind_addr(next, Sa(p0)), -RDMA_EINVAL) << "bound once";

    ids.push_back(again);
    ids.push_back(next);
    for (rdma_cm_id* id : ids)
        if (id != nullptr) rdma_destroy_id(id);
    EXPECT_EQ(Live("ca09"), 0u);
}

TEST_F(RdmaCmaTest, BindingNeedsADeviceWithTheAddress)
{
    Consumer c;
    // The interface keeps its address, so the address still counts as local and the bind fails
    // later, when no device matches it. With both devices gone the error is a different one.
    RemoveDevice(dev_b_);
    rdma_cm_id* id = NewId(&c);
    const SOCKADDR_INET b = Addr("192.168.1.11", 7000);
    EXPECT_EQ(rdma_bind_addr(id, Sa(b)), -RDMA_ENOENT) << "adapter B has the address, no device its GID";
    RemoveDevice(dev_a_);
    const SOCKADDR_INET a = Addr("192.168.1.10", 7000);
    EXPECT_EQ(rdma_bind_addr(id, Sa(a)), -RDMA_ENODEV);
    // The same identifier could be used for both attempts because a failed bind leaves it idle.
    EXPECT_EQ(id->state, CMA_IDLE);
    rdma_destroy_id(id);
}

// ---------------------------------------------------------------------------
// Resolution

TEST_F(RdmaCmaTest, AddressAndRouteResolution)
{
    Consumer c;
    rdma_cm_id* id = NewId(&c);
    Resolve(c, id, "192.168.1.10", "192.168.1.11", 5000);
    const auto addr = c.Find(RDMA_CM_EVENT_ADDR_RESOLVED);
    // Resolve has already waited for both events, so Find returns them at once and the results can
    // be used unchecked.
    const auto route = c.Find(RDMA_CM_EVENT_ROUTE_RESOLVED);
    EXPECT_EQ(addr->thread, KeGetCurrentThread()) << "resolution completes in the caller's thread";
    EXPECT_NE(route->thread, KeGetCurrentThread()) << "the route is reported from the manager's thread";
    EXPECT_EQ(route->irql, PASSIVE_LEVEL);
    EXPECT_EQ(id->state, CMA_ROUTE_RESOLVED);
    EXPECT_EQ(id->device, &dev_a_->ibdev);
    EXPECT_NE(PortOf(id), 0) << "bound to a port from the range";
    EXPECT_EQ(rdma_resolve_route(id, 0), -RDMA_EINVAL) << "resolved once";
    rdma_destroy_id(id);
}

TEST_F(RdmaCmaTest, AnUnboundIdentifierTakesTheAddressThatRoutesToTheDestination)
{
    struct Case {
        const char* dst;
        int ret;
        const char* source;  // the address bound afterwards, or none
    };
    const Case kCases[] = {
        {"10.9.1.2", 0, "192.168.1.10"},
        {"2001:db8::20", 0, "2001:db8:0:0:0:0:0:10"},
        {"172.16.0.1", -RDMA_EADDRNOTAVAIL, nullptr},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.dst);
        Consumer c;
        rdma_cm_id* id = NewId(&c);
        const SOCKADDR_INET d = Addr(k.dst, 4420);
        // With a null source the manager picks the local address itself and binds the identifier
        // to it, with a port from the range.
        EXPECT_EQ(rdma_resolve_addr(id, nullptr, Sa(d), 1000), k.ret);
        if (k.source != nullptr) {
            ASSERT_TRUE(c.WaitFor(RDMA_CM_EVENT_ADDR_RESOLVED));
            // The text form writes out the zero groups of an IPv6 address, so ::10 appears as
            // 0:0:0:0:0:10 after the prefix.
            EXPECT_EQ(g7::InetAddressText(id->src_addr), k.source);
            EXPECT_GE(PortOf(id), 1024) << "port 0 takes one from the range";
            EXPECT_EQ(id->device, &dev_a_->ibdev);
        } else {
            EXPECT_EQ(id->state, CMA_IDLE);
        }
        rdma_destroy_id(id);
    }

    // IPv6 owners share a port only on distinct addresses too.
    Consumer c;
    rdma_cm_id* first = NewId(&c);
    rdma_cm_id* second = NewId(&c);
    const SOCKADDR_INET v6 = Addr("2001:db8::10", 5000);
    EXPECT_EQ(rdma_bind_addr(first, Sa(v6)), 0);
    EXPECT_EQ(rdma_bind_addr(second, Sa(v6)), -RDMA_EADDRINUSE);
    rdma_destroy_id(first);
    rdma_destroy_id(second);
}

TEST_F(RdmaCmaTest, UnreachableDestinationLeavesTheIdentifierBound)
{
    Consumer c;
    rdma_cm_id* id = NewId(&c);
    const SOCKADDR_INET s = Addr("192.168.1.10");
    const SOCKADDR_INET d = Addr("192.168.1.30", 80);
    // The failure is the return value itself and no event follows, which is why the record stays
    // empty below.
    EXPECT_EQ(rdma_resolve_addr(id, Sa(s), Sa(d), 1000), -RDMA_EHOSTUNREACH);
    // The source was bound before the neighbour was asked, and the binding stays when the
    // neighbour does not answer.
    EXPECT_EQ(id->state, CMA_ADDR_BOUND);
    // One reference is left, so the failed resolution has given back what it took.
    EXPECT_EQ(id->refcount, 1);
    EXPECT_TRUE(c.seen().empty());
    EXPECT_EQ(rdma_resolve_route(id, 0), -RDMA_EINVAL);
    rdma_destroy_id(id);
}

TEST_F(RdmaCmaTest, LoopbackResolutionIsReportedFromTheThread)
{
    Consumer c;
    rdma_cm_id* id = NewId(&c);
    const SOCKADDR_INET any = Addr("0.0.0.0", 0);
    ASSERT_EQ(rdma_bind_addr(id, Sa(any)), 0);
    // An any address belongs to no particular device, so the identifier is attached to one only
    // when the destination is known.
    EXPECT_EQ(id->cma_dev, nullptr);
    const SOCKADDR_INET lo = Addr("127.0.0.1", 9000);
    ASSERT_EQ(rdma_resolve_addr(id, nullptr, Sa(lo), 1000), 0);
    auto seen = c.WaitFor(RDMA_CM_EVENT_ADDR_RESOLVED);
    ASSERT_TRUE(seen);
    EXPECT_NE(seen->thread, KeGetCurrentThread());
    EXPECT_EQ(seen->status, 0);
    EXPECT_EQ(id->device, &dev_a_->ibdev) << "the first active port";
    EXPECT_EQ(id->port_num, 1);
    EXPECT_EQ(memcmp(&id->dev_addr.src_dev_addr[4], kMacA.data(), 6), 0) << "the GID at bytes 4..19";
    // Source and destination carry the same MAC, as a loopback connection runs from the device to
    // itself.
    EXPECT_EQ(memcmp(&id->dev_addr.dst_dev_addr[4], kMacA.data(), 6), 0);
    EXPECT_EQ(g7::InetAddressText(id->src_addr), "127.0.0.1") << "an any source takes the destination";
    rdma_destroy_id(id);
}

TEST_F(RdmaCmaTest, WrongStatesAreRefused)
{
    Consumer c;
    rdma_cm_id* id = NewId(&c);
    rdma_connect_params params = {};
    EXPECT_EQ(rdma_resolve_route(id, 0), -RDMA_EINVAL);
    EXPECT_EQ(rdma_connect(id, &params), -RDMA_EINVAL);
    EXPECT_EQ(rdma_accept(id, &params), -RDMA_EINVAL);
    EXPECT_EQ(rdma_reject(id, nullptr, 0), -RDMA_EINVAL);
    EXPECT_EQ(rdma_notify(id), -RDMA_EINVAL);
    ib_qp_attr attr = {};
    int mask = 0;
    // The error differs from those above because this call looks for a device first, and a new
    // identifier has none.
    EXPECT_EQ(rdma_init_qp_attr(id, &attr, &mask), -RDMA_ENODEV);

    Resolve(c, id, "192.168.1.10", "192.168.1.11", 5000);
    // The identifier now has its route but no connection, so it can neither disconnect nor turn
    // into a listener.
    EXPECT_EQ(rdma_disconnect(id), -RDMA_EINVAL) << "not connected";
    EXPECT_EQ(rdma_listen(id, 4), -RDMA_EINVAL);

    // A PD of the other device.
    Verbs& other = VerbsOf(dev_b_);
    ib_qp_init_attr qp_attr = {};
    qp_attr.send_cq = other.cq;
    qp_attr.recv_cq = other.cq;
    // Resolve attached the identifier to device A, while this PD belongs to device B. The refusal
    // must leave no QP on the identifier.
    EXPECT_EQ(rdma_create_qp(id, other.pd, &qp_attr), -RDMA_EINVAL);
    EXPECT_EQ(id->qp, nullptr);
    rdma_destroy_id(id);
}

// ---------------------------------------------------------------------------
// Connections

// Every connection event the consumers saw came from one thread that is neither the
// test's nor the one that reported the route, at PASSIVE_LEVEL.
void ExpectOnTheConnectionThread(const std::vector<Seen>& events, PKTHREAD route_thread)
{
    PKTHREAD conn_thread = nullptr;
    for (const Seen& s : events) {
        // Relies on the order of the event numbers: address and route events come before
        // RDMA_CM_EVENT_CONNECT_REQUEST and are delivered on other threads.
        if (s.event < RDMA_CM_EVENT_CONNECT_REQUEST) continue;
        if (conn_thread == nullptr) conn_thread = s.thread;
        EXPECT_EQ(s.thread, conn_thread) << "event " << s.event;
        EXPECT_EQ(s.irql, PASSIVE_LEVEL) << "event " << s.event;
    }
    // Without this, a list holding no connection event would pass the loop unchecked.
    EXPECT_NE(conn_thread, nullptr);
    EXPECT_NE(conn_thread, KeGetCurrentThread());
    EXPECT_NE(conn_thread, route_thread);
}

size_t ListLength(const LIST_ENTRY* head)
{
    size_t n = 0;
    // Walks the list without a lock, so call it when nothing is adding or removing entries.
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) n++;
    return n;
}

TEST_F(RdmaCmaTest, ListenOnAnyConnectAcceptAndDisconnectFromEachSide)
{
    Consumer server;
    Consumer client;
    // The tests compare the provider's counters with a value taken beforehand, so calls made
    // earlier do not matter.
    const int listens = iw_->create_listen_calls;
    rdma_cm_id* listener = Listen(server, "0.0.0.0", 5000);
    EXPECT_EQ(listener->cma_dev, nullptr);
    EXPECT_EQ(iw_->create_listen_calls, listens + 2) << "a per-device listener on each device";
    EXPECT_EQ(ListLength(&listener->listen_list), 2u) << "both listen: each adapter takes the port for itself";
    EXPECT_EQ(iw_->live_endpoints(), 2);

    for (bool server_closes : {false, true}) {
        SCOPED_TRACE(server_closes ? "the server disconnects" : "the client disconnects");
        // Clears the last round's events. The wait for the connect request names no identifier and
        // would otherwise return the old one, whose identifier is already destroyed.
        server.Clear();
        client.Clear();
        rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5000, "hello");
        iw_->Settle();

        auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        ASSERT_TRUE(request);
        rdma_cm_id* conn = request->id;
        EXPECT_NE(conn, listener);
        EXPECT_EQ(request->context, &server) << "the new identifier carries the listener's context";
        EXPECT_EQ(request->consumer_data, &server) << "and the consumer's data from its first event on";
        EXPECT_EQ(request->data, "hello");
        EXPECT_EQ(request->responder_resources, 4);
        EXPECT_EQ(request->initiator_depth, 2);
        EXPECT_EQ(conn->state, CMA_CONNECT);
        EXPECT_EQ(conn->device, &dev_b_->ibdev) << "attached to the device that owns the address";
        EXPECT_EQ(g7::InetAddressText(conn->src_addr), "192.168.1.11");
        EXPECT_EQ(g7::InetAddressText(conn->dst_addr), "192.168.1.10");

        // The accepting side brings its own QP, and it has to be on the identifier before the
        // accept.
        ASSERT_EQ(CreateQp(conn), 0);
        rdma_connect_params params = {};
        params.private_data = "welcome";
        params.private_data_len = 7;
        params.responder_resources = 2;
        params.initiator_depth = 4;
        ASSERT_EQ(rdma_accept(conn, &params), 0);
        iw_->Settle();

        auto passive = server.WaitFor(RDMA_CM_EVENT_ESTABLISHED, conn);
        auto established = client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active);
        ASSERT_TRUE(passive);
        ASSERT_TRUE(established);
        EXPECT_EQ(established->data, "welcome");
        EXPECT_EQ(established->status, 0);
        EXPECT_EQ(fake::Of(conn->device)->last_qp_state, IB_QPS_RTR) << "accept moves the QP on to RTR";

        ASSERT_EQ(rdma_disconnect(server_closes ? conn : active), 0);
        iw_->Settle();
        // Both sides hear of the end, whichever of them asked for it.
        EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_DISCONNECTED, conn));
        EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, active));
        EXPECT_EQ(rdma_disconnect(active), 0) << "a closed connection disconnects quietly";

        std::vector<Seen> all = server.seen();
        for (const Seen& s : client.seen()) all.push_back(s);
        ExpectOnTheConnectionThread(all, client.Find(RDMA_CM_EVENT_ROUTE_RESOLVED)->thread);

        // Both ends of the connection are destroyed in each round; the listener stays for the
        // next.
        rdma_destroy_id(active);
        rdma_destroy_id(conn);
    }
    rdma_destroy_id(listener);
    // Destroying the one listener also ends its two per-device listeners, the two endpoints
    // counted at the start.
    EXPECT_EQ(iw_->live_endpoints(), 0);
}

TEST_F(RdmaCmaTest, TheRequestHandlerMayAcceptAtOnce)
{
    Consumer server;
    Consumer client;
    // Runs inside the manager's callback. A non-zero return refuses the request, so a failed QP
    // creation or accept is simply passed on as the result.
    server.react = [this](rdma_cm_id* id, rdma_cm_event* event) {
        if (event->event != RDMA_CM_EVENT_CONNECT_REQUEST) return 0;
        if (CreateQp(id) != 0) return -1;
        rdma_connect_params params = {};
        params.private_data = "ok";
        params.private_data_len = 2;
        return rdma_accept(id, &params);
    };
    rdma_cm_id* listener = Listen(server, "192.168.1.11", 5013);
    rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5013, "");
    auto established = client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active);
    ASSERT_TRUE(established);
    EXPECT_EQ(established->data, "ok");
    // The consumer records an event after react has returned, so the client may see the connection
    // established before the request shows up here. Hence the wait, although the accept has
    // already happened.
    auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->consumer_data, &server) << "a listener on its device hands its data on too";
    EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_ESTABLISHED, request->id));
    rdma_destroy_id(active);
    rdma_destroy_id(request->id);
    rdma_destroy_id(listener);
}

TEST_F(RdmaCmaTest, RejectCarriesPrivateDataToThePeer)
{
    Consumer server;
    Consumer client;
    rdma_cm_id* listener = Listen(server, "192.168.1.11", 5001);
    // A listener on a specific address is attached to that address's device directly and needs no
    // per-device listeners.
    EXPECT_EQ(listener->device, &dev_b_->ibdev);
    rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5001, "let me in");
    iw_->Settle();
    auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request);
    EXPECT_EQ(rdma_reject(request->id, "busy", 4), 0);
    iw_->Settle();

    auto rejected = client.WaitFor(RDMA_CM_EVENT_REJECTED, active);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(rejected->status, -RDMA_ECONNREFUSED);
    EXPECT_EQ(rejected->data, "busy");
    EXPECT_FALSE(client.Find(RDMA_CM_EVENT_ESTABLISHED));
    rdma_destroy_id(request->id);
    rdma_destroy_id(active);
    rdma_destroy_id(listener);
}

TEST_F(RdmaCmaTest, ConnectReplyStatusTable)
{
    struct Reply {
        int status;
        ULONG event;
    };
    // Refused and reset both count as a rejection and a timeout as unreachable; the
    // host-unreachable error, which fits neither, becomes a general connect error. The event
    // carries the original status in each case.
    const Reply kReplies[] = {
        {0, RDMA_CM_EVENT_ESTABLISHED},
        {-RDMA_ECONNREFUSED, RDMA_CM_EVENT_REJECTED},
        {-RDMA_ECONNRESET, RDMA_CM_EVENT_REJECTED},
        {-RDMA_ETIMEDOUT, RDMA_CM_EVENT_UNREACHABLE},
        {-RDMA_EHOSTUNREACH, RDMA_CM_EVENT_CONNECT_ERROR},
    };
    // Connects are held back by the provider, so no listener is needed, and FailDropped then
    // answers them with the chosen status. Status 0 makes that answer a success.
    iw_->drop_connects = true;
    for (const Reply& r : kReplies) {
        SCOPED_TRACE(r.status);
        Consumer client;
        rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5003, "x");
        iw_->FailDropped(r.status);
        iw_->Settle();
        auto seen = client.WaitFor(r.event, active);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->status, r.status);
        // An exact count, so a reply reported twice or along with another event fails the test.
        EXPECT_EQ(client.seen().size(), 3u) << "address, route and the reply";
        rdma_destroy_id(active);
    }
}

TEST_F(RdmaCmaTest, AHandlerMayDestroyAnotherIdentifierWhoseConnectIsUnanswered)
{
    // The handler runs on the iWARP thread, which alone could deliver the other
    // identifier's reply: the destroy must not wait for it.
    Consumer server;
    Consumer client;
    rdma_cm_id* listener = Listen(server, "192.168.1.11", 5015);
    iw_->drop_connects = true;
    rdma_cm_id* waiting = Connect(client, "192.168.1.10", "192.168.1.11", 5015, "");
    // Switched off again before the trigger connects, so that just the first connect stays
    // unanswered.
    iw_->drop_connects = false;
    KEVENT destroyed;
    KeInitializeEvent(&destroyed, NotificationEvent, FALSE);
    // The waiting identifier never gets established, so an establishment is the
    // trigger's; it may come before the trigger's connect has even returned here.
    client.react = [&](rdma_cm_id* id, rdma_cm_event* event) {
        if (event->event == RDMA_CM_EVENT_ESTABLISHED && id != waiting) {
            rdma_destroy_id(waiting);
            KeSetEvent(&destroyed, 0, FALSE);
        }
        return 0;
    };
    server.react = [this](rdma_cm_id* id, rdma_cm_event* event) {
        if (event->event != RDMA_CM_EVENT_CONNECT_REQUEST) return 0;
        rdma_connect_params params = {};
        return CreateQp(id) != 0 ? -1 : rdma_accept(id, &params);
    };
    // Two at this point, the listener and the waiting identifier. The check below expects three:
    // listener, trigger and the trigger's peer.
    const uint64_t ids = Live("ca05");
    rdma_cm_id* trigger = Connect(client, "192.168.1.10", "192.168.1.11", 5015, "");
    LARGE_INTEGER timeout;
    timeout.QuadPart = -g7::Seconds(10);
    // The wait is bounded so that a destroy stuck in the handler shows up as a failure and does
    // not hang the test.
    ASSERT_EQ(KeWaitForSingleObject(&destroyed, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(Live("ca05"), ids + 1) << "the destroyed identifier went; the trigger and its peer came";

    iw_->FailDropped(0);  // the reply comes after all
    iw_->Settle();
    // The late success reply belongs to an identifier that no longer exists and must not reach the
    // consumer.
    EXPECT_EQ(client.Count(RDMA_CM_EVENT_ESTABLISHED), 1u) << "only the trigger's";
    EXPECT_EQ(LiveAfterHandlers("wcm1", 4), 4u) << "listener, trigger, its peer and the provider barrier";
    rdma_destroy_id(trigger);
    auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request);
    rdma_destroy_id(request->id);
    rdma_destroy_id(listener);
}

TEST_F(RdmaCmaTest, HandlerRefusingARequestFreesTheNewIdentifier)
{
    for (bool by_destroy : {false, true}) {
        SCOPED_TRACE(by_destroy ? "the handler destroys the identifier" : "the handler returns non-zero");
        Consumer server;
        Consumer client;
        // A handler ends the identifier in one of two ways: it destroys it and returns 0, or it
        // returns non-zero and leaves the destroying to the manager. Doing both would end it
        // twice.
        server.react = [by_destroy](rdma_cm_id* id, rdma_cm_event* event) {
            if (event->event != RDMA_CM_EVENT_CONNECT_REQUEST) return 0;
            if (!by_destroy) return -1;
            rdma_destroy_id(id);
            return 0;
        };
        rdma_cm_id* listener = Listen(server, "192.168.1.11", 5004);
        // Counted before the request can arrive (the last round's identifiers gone): once
        // connected the request's own identifier may already be made, or already freed.
        ASSERT_EQ(LiveAfterHandlers("ca05", 1), 1u) << "the listener alone";
        // Taken before the connect, since the reject may already have been sent by the time
        // Connect returns.
        const int rejects = iw_->reject_calls;
        rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5004, "");
        ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_REJECTED, active)) << "the peer's request is refused";
        iw_->Settle();
        EXPECT_EQ(server.Count(RDMA_CM_EVENT_CONNECT_REQUEST), 1u);
        EXPECT_EQ(LiveAfterHandlers("ca05", 2), 2u) << "the listener and the active side: the new identifier is gone";
        // One reject either way: the destroy inside the handler and the non-zero return each
        // refuse the peer once.
        EXPECT_EQ(iw_->reject_calls, rejects + 1);
        rdma_destroy_id(active);
        rdma_destroy_id(listener);
    }
}

TEST_F(RdmaCmaTest, HandlersEndTheirIdentifiersOnEveryThread)
{
    // A handler that destroys its own identifier, from the caller's thread (address),
    // the manager's thread (route) and the iWARP thread (disconnect).
    for (ULONG when : {(ULONG)RDMA_CM_EVENT_ADDR_RESOLVED, (ULONG)RDMA_CM_EVENT_ROUTE_RESOLVED}) {
        SCOPED_TRACE(when);
        Consumer c;
        c.react = [when](rdma_cm_id* id, rdma_cm_event* event) {
            // Allowed because Consumer::Handler copies what it needs from the identifier before it
            // calls react and does not touch it afterwards.
            if (event->event == when) rdma_destroy_id(id);
            return 0;
        };
        rdma_cm_id* id = NewId(&c);
        const SOCKADDR_INET s = Addr("192.168.1.10");
        const SOCKADDR_INET d = Addr("192.168.1.11", 80);
        ASSERT_EQ(rdma_resolve_addr(id, Sa(s), Sa(d), 1000), 0);
        // In the address round the handler has already destroyed the identifier inside
        // rdma_resolve_addr, so id must not be used again. Only the route round goes on with it.
        if (when == RDMA_CM_EVENT_ROUTE_RESOLVED) {
            ASSERT_EQ(rdma_resolve_route(id, 1000), 0);
            ASSERT_TRUE(c.WaitFor(when));
        }
        // The identifier goes once its handler has returned; its port goes with it.
        EXPECT_EQ(LiveAfterHandlers("ca05", 0), 0u);
        EXPECT_EQ(Live("ca09"), 0u);
    }

    Consumer server;
    Consumer client;
    // The two sides end in different ways: the client destroys its identifier in the handler,
    // while the server returns 1 and lets the manager free it.
    client.react = [](rdma_cm_id* id, rdma_cm_event* event) {
        if (event->event == RDMA_CM_EVENT_DISCONNECTED) rdma_destroy_id(id);
        return 0;
    };
    server.react = [](rdma_cm_id*, rdma_cm_event* event) {
        if (event->event == RDMA_CM_EVENT_CONNECT_REQUEST) return 0;
        return event->event == RDMA_CM_EVENT_DISCONNECTED ? 1 : 0;
    };
    rdma_cm_id* listener = Listen(server, "192.168.1.11", 5005);
    rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5005, "");
    iw_->Settle();
    rdma_cm_id* conn = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST)->id;
    ASSERT_EQ(CreateQp(conn), 0);
    rdma_connect_params params = {};
    ASSERT_EQ(rdma_accept(conn, &params), 0);
    iw_->Settle();
    ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active));
    ASSERT_EQ(rdma_disconnect(active), 0);
    iw_->Settle();
    EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_DISCONNECTED, conn));
    EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, active));
    // Neither end is destroyed by the test body; both must have gone through their disconnect
    // handlers.
    EXPECT_EQ(LiveAfterHandlers("ca05", 1), 1u) << "only the listener is left";
    EXPECT_EQ(LiveAfterHandlers("wcm1", 2), 2u) << "the listener's and the provider barrier's iWARP identifiers";
    rdma_destroy_id(listener);
}

TEST_F(RdmaCmaTest, AFailedAcceptErrorsTheQpAndRejects)
{
    Consumer server;
    Consumer client;
    rdma_cm_id* listener = Listen(server, "192.168.1.11", 5006);
    {
        SCOPED_TRACE("a QP number the device does not know");
        rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5006, "");
        auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        ASSERT_TRUE(request);
        rdma_cm_id* conn = request->id;
        rdma_connect_params params = {};
        // The identifier has no QP of its own, so the accept works with the number given here,
        // which the device then fails to find.
        params.qp_num = 0xBAD;
        EXPECT_EQ(rdma_accept(conn, nullptr), -RDMA_EINVAL) << "no accept without parameters";
        EXPECT_EQ(rdma_accept(conn, &params), -RDMA_EINVAL);
        // The number stays on the identifier even though the accept failed.
        EXPECT_EQ(conn->qp_num, 0xBADu);
        EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_REJECTED, active)) << "the request is rejected";
        EXPECT_FALSE(client.Find(RDMA_CM_EVENT_ESTABLISHED));
        rdma_destroy_id(conn);
        rdma_destroy_id(active);
    }
    {
        SCOPED_TRACE("the provider refuses the accept");
        server.Clear();
        // Without clearing, the rejection from the first block could satisfy the checks of this
        // one.
        client.Clear();
        rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.11", 5006, "");
        auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        ASSERT_TRUE(request);
        rdma_cm_id* conn = request->id;
        ASSERT_EQ(CreateQp(conn), 0);
        // Makes the provider fail the accept after the manager has prepared the QP, so the error
        // path has a real QP to move.
        iw_->accept_status = -RDMA_ENOMEM;
        const int rejects = iw_->reject_calls;
        rdma_connect_params params = {};
        EXPECT_EQ(rdma_accept(conn, &params), -RDMA_ENOMEM);
        EXPECT_EQ(dev_b_->last_qp_state, IB_QPS_ERR) << "the QP is moved to the error state";
        iw_->accept_status = 0;
        // The provider aborted the connection with its failure, so the reject that
        // follows finds the iWARP identifier back in IDLE and sends nothing more.
        EXPECT_EQ(iw_->reject_calls, rejects) << "nothing left to reject";
        iw_->Settle();
        auto reset = client.WaitFor(RDMA_CM_EVENT_REJECTED, active);
        ASSERT_TRUE(reset) << "the peer hears of the failed accept";
        // The peer sees a reset, not a refusal, because the connection was aborted and no reject
        // was sent.
        EXPECT_EQ(reset->status, -RDMA_ECONNRESET);
        EXPECT_FALSE(client.Find(RDMA_CM_EVENT_ESTABLISHED, active));
        rdma_destroy_id(conn);
        rdma_destroy_id(active);
    }
    rdma_destroy_id(listener);
}

TEST_F(RdmaCmaTest, ListenOnAnyCoversADeviceRegisteredLater)
{
    Consumer server;
    Consumer client;
    const int listens = iw_->create_listen_calls;
    rdma_cm_id* listener = Listen(server, "0.0.0.0", 5007);
    EXPECT_EQ(iw_->create_listen_calls, listens + 2);
    const size_t per_device = ListLength(&listener->listen_list);
    EXPECT_EQ(per_device, 2u);

    g7::NetInterfaceConfig c;
    c.index = 14;
    NET_IFINDEX lan_c = g7::AddNetInterface(machine_, c);
    // The adapter is local to this test, so the device on it has to be removed before the test
    // returns; TearDown would come too late.
    fake::Adapter adapter_c(2, lan_c, kMacC);
    adapter_c.ctx()->IwarpModeOps = &l2t_ops_;
    g7::AddUnicastAddress(machine_, lan_c, Addr("192.168.1.12"), 24);
    // Adapter A has to know the new address's MAC, or the client's resolution below would find no
    // neighbour.
    g7::SetNeighbour(machine_, lan_a_, Addr("192.168.1.12"), g7::NeighbourReachable(AsMac(kMacC)));
    fake::Device* dev_c = AddDevice(&adapter_c, kMacC);
    ASSERT_NE(dev_c, nullptr);
    // Registering the device is enough to make the existing listener cover it; the consumer does
    // nothing.
    EXPECT_EQ(iw_->create_listen_calls, listens + 3) << "the new device gets a listener of its own";
    EXPECT_EQ(ListLength(&listener->listen_list), 3u);

    rdma_cm_id* active = Connect(client, "192.168.1.10", "192.168.1.12", 5007, "to c");
    iw_->Settle();
    auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->context, &server);
    EXPECT_EQ(request->consumer_data, &server) << "the later device's listener hands it on too";
    EXPECT_EQ(request->id->device, &dev_c->ibdev);
    EXPECT_EQ(request->data, "to c");
    rdma_destroy_id(request->id);
    rdma_destroy_id(active);

    RemoveDevice(dev_c);
    EXPECT_EQ(ListLength(&listener->listen_list), per_device) << "the removed device's listener goes quietly";
    // Per-device listeners belong to the manager, so their removal is not reported. The consumer's
    // own listener has no device and remains.
    EXPECT_FALSE(server.Find(RDMA_CM_EVENT_DEVICE_REMOVAL));
    rdma_destroy_id(listener);
    EXPECT_EQ(Live("ca05"), 0u) << "the per-device listeners went with their listener";
}

// ---------------------------------------------------------------------------
// Device removal

TEST_F(RdmaCmaTest, DeviceRemovalWaitsForTheOwnersDestroy)
{
    for (bool handler_ends_it : {false, true}) {
        SCOPED_TRACE(handler_ends_it ? "the handler ends the identifier" : "the owner destroys it later");
        // The first round ends by deleting device B, so the second has to register it afresh.
        if (dev_b_ == nullptr) dev_b_ = AddDevice(adapter_b_.get(), kMacB);
        Consumer c;
        c.react = [handler_ends_it](rdma_cm_id*, rdma_cm_event* event) {
            return handler_ends_it && event->event == RDMA_CM_EVENT_DEVICE_REMOVAL ? 1 : 0;
        };
        rdma_cm_id* bound = NewId(&c);
        const SOCKADDR_INET b = Addr("192.168.1.11", 5008);
        ASSERT_EQ(rdma_bind_addr(bound, Sa(b)), 0);
        rdma_cm_id* listening = Listen(c, "192.168.1.11", 5009);
        rdma_cm_id* elsewhere = NewId(&c);
        const SOCKADDR_INET a = Addr("192.168.1.10", 5008);
        ASSERT_EQ(rdma_bind_addr(elsewhere, Sa(a)), 0);

        ib_device* removed = &dev_b_->ibdev;
        // Unregistering blocks until the device's identifiers are gone, and in the first round
        // this test thread is the one that destroys them. Called directly, it would wait for
        // itself.
        KernelThread removal([removed] { ib_unregister_device(removed); });
        ASSERT_TRUE(c.WaitFor(RDMA_CM_EVENT_DEVICE_REMOVAL, bound));
        ASSERT_TRUE(c.WaitFor(RDMA_CM_EVENT_DEVICE_REMOVAL, listening));
        EXPECT_FALSE(c.Find(RDMA_CM_EVENT_DEVICE_REMOVAL, elsewhere)) << "only the device's identifiers";
        if (!handler_ends_it) {
            EXPECT_FALSE(removal.Join(g7::Seconds(1))) << "removal waits for the owners";
            // Still readable, because the identifier belongs to its owner until the destroy,
            // although its device is on the way out.
            EXPECT_EQ(bound->state, CMA_DEVICE_REMOVAL);
            rdma_destroy_id(bound);
            rdma_destroy_id(listening);
        }
        EXPECT_TRUE(removal.Join(g7::Seconds(10)));
        // Just the identifier on device A is left, in whichever way the other two ended.
        EXPECT_EQ(Live("ca05"), 1u);
        rdma_destroy_id(elsewhere);
        iw_->Settle();
        // The device is already unregistered, so this detaches and deletes it and clears dev_b_
        // for the next round.
        RemoveDevice(dev_b_);
    }
}

TEST_F(RdmaCmaTest, DeviceRemovalReachesConnectedIdentifiers)
{
    // Two connections into device B: the first one's handler ends it on the removal, the
    // second is destroyed by its owner afterwards. The active ends on device A stay.
    Consumer server;
    Consumer client;
    rdma_cm_id* ended_by_handler = nullptr;
    // Captures the variable by reference because the identifier to end is known only after both
    // connections exist. Until then it is null and matches nothing.
    server.react = [&ended_by_handler](rdma_cm_id* id, rdma_cm_event* event) {
        return event->event == RDMA_CM_EVENT_DEVICE_REMOVAL && id == ended_by_handler ? 1 : 0;
    };
    rdma_cm_id* listener = Listen(server, "192.168.1.11", 5014);
    rdma_cm_id* active[2];
    rdma_cm_id* conn[2];
    for (int i = 0; i < 2; i++) {
        // The wait for the request names no identifier, so the first round's request must be gone
        // before the second connects.
        server.Clear();
        active[i] = Connect(client, "192.168.1.10", "192.168.1.11", 5014, "");
        auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        ASSERT_TRUE(request);
        conn[i] = request->id;
        ASSERT_EQ(CreateQp(conn[i]), 0);
        rdma_connect_params params = {};
        ASSERT_EQ(rdma_accept(conn[i], &params), 0);
        ASSERT_TRUE(server.WaitFor(RDMA_CM_EVENT_ESTABLISHED, conn[i]));
        ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active[i]));
    }
    ended_by_handler = conn[0];
    server.Clear();

    ib_device* removed = &dev_b_->ibdev;
    KernelThread removal([removed] { ib_unregister_device(removed); });
    for (rdma_cm_id* id : {conn[0], conn[1], listener})
        ASSERT_TRUE(server.WaitFor(RDMA_CM_EVENT_DEVICE_REMOVAL, id));
    // The handler has ended conn[0], so the removal is now held up by conn[1] and the listener.
    // conn[0] must not be used from here on.
    EXPECT_FALSE(removal.Join(g7::Seconds(1))) << "removal waits for the owners";
    EXPECT_EQ(conn[1]->state, CMA_DEVICE_REMOVAL);
    // The removal has replaced the connected state, so the owner can only destroy the identifier.
    EXPECT_EQ(rdma_disconnect(conn[1]), -RDMA_EINVAL) << "no longer connected";
    EXPECT_FALSE(client.Find(RDMA_CM_EVENT_DEVICE_REMOVAL)) << "only device B's identifiers";

    rdma_destroy_id(conn[1]);
    rdma_destroy_id(listener);
    EXPECT_TRUE(removal.Join(g7::Seconds(10)));
    iw_->Settle();
    for (int i = 0; i < 2; i++)
        EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_DISCONNECTED, active[i])) << "the peer sees connection " << i << " end";
    // The connections end after their identifiers on device B have gone, so the server's consumer
    // gets no disconnect for them.
    EXPECT_FALSE(server.Find(RDMA_CM_EVENT_DISCONNECTED)) << "nothing reaches identifiers that are gone";
    EXPECT_EQ(LiveAfterHandlers("ca05", 2), 2u) << "only the active ends are left";
    for (rdma_cm_id* id : active) rdma_destroy_id(id);
    EXPECT_EQ(LiveAfterHandlers("wcm1", 1), 1u) << "only the provider barrier's iWARP identifier is left";
}

// ---------------------------------------------------------------------------
// Start and stop

TEST_F(RdmaCmaTest, ThreadStopsAtTheLastCleanup)
{
    // The trace settings are globals and not part of the machine, so the test saves them and puts
    // them back for the tests that follow.
    const ULONG flags = WindbgTraceFlags;
    const ULONG level = WindbgTraceLevel;
    WindbgTraceFlags |= TRACE_FLAG_NDK_CM;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    // Starts are counted. SetUp was the first user, so it takes two cleanups to stop the thread.
    EXPECT_EQ(cma_init(), 0) << "a second user";
    g7::ClearTrace(machine_);
    cma_cleanup();
    EXPECT_EQ(g7::TraceCount(machine_, "shutdown"), 0u) << "still in use";
    cma_cleanup();
    // Keeps TearDown from calling cleanup once more than there were starts.
    cma_started_ = false;
    EXPECT_EQ(g7::TraceCount(machine_, "shutdown"), 1u);
    WindbgTraceFlags = flags;
    WindbgTraceLevel = level;

    // Started afresh, devices and all.
    ASSERT_EQ(cma_init(), 0);
    // The devices were registered before this start, so the manager has to pick up existing
    // devices as well as new ones. The Resolve below depends on it.
    cma_started_ = true;
    Consumer c;
    rdma_cm_id* id = NewId(&c);
    Resolve(c, id, "192.168.1.10", "192.168.1.11", 5010);
    rdma_destroy_id(id);
}

TEST_F(RdmaCmaTest, WorkLeftQueuedAtCleanupReleasesItsIdentifier)
{
    KEVENT entered;
    KEVENT release;
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    Consumer c;
    rdma_cm_id* first = NewId(&c);
    rdma_cm_id* second = NewId(&c);
    c.react = [&](rdma_cm_id* id, rdma_cm_event* event) {
        if (event->event == RDMA_CM_EVENT_ROUTE_RESOLVED && id == first) {
            KeSetEvent(&entered, 0, FALSE);
            // Holds the manager's thread inside the handler, so the route work of the second
            // identifier stays in the queue.
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, NULL);
        }
        // The test destroys neither identifier. Returning 1 on the removal makes the manager free
        // them during the cleanup.
        return event->event == RDMA_CM_EVENT_DEVICE_REMOVAL ? 1 : 0;
    };
    for (rdma_cm_id* id : {first, second}) {
        const SOCKADDR_INET s = Addr("192.168.1.10");
        const SOCKADDR_INET d = Addr("192.168.1.11", 80);
        ASSERT_EQ(rdma_resolve_addr(id, Sa(s), Sa(d), 1000), 0);
    }
    ASSERT_EQ(rdma_resolve_route(first, 0), 0);
    // The handler must be running before the second route is asked for; otherwise the second might
    // not be left waiting behind it.
    ASSERT_EQ(KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
    ASSERT_EQ(rdma_resolve_route(second, 0), 0) << "queued behind the busy handler";

    // The cleanup waits for the manager's thread, which is itself held until release is set. It
    // needs a thread of its own so that this one can set the event.
    KernelThread stop([] { cma_cleanup(); });
    machine_.Advance(g7::Seconds(1));  // the stop is waiting for the thread
    KeSetEvent(&release, 0, FALSE);
    EXPECT_TRUE(stop.Join(g7::Seconds(10))) << "the second identifier's removal must not wait for its work";
    cma_started_ = false;
    // This one belongs to the first identifier, whose handler was already running.
    EXPECT_EQ(c.Count(RDMA_CM_EVENT_ROUTE_RESOLVED), 1u) << "queued work is not run after the stop";
    // Both identifiers hear of the removal, including the one whose route work was dropped.
    EXPECT_EQ(c.Count(RDMA_CM_EVENT_DEVICE_REMOVAL), 2u);
    EXPECT_EQ(Live("ca07"), 0u);
    EXPECT_EQ(Live("ca05"), 0u);
}

TEST_F(RdmaCmaTest, AFailedStartLeavesNothingRunning)
{
    // Ends the start made by SetUp, so that each cma_init below is a first start and does the full
    // work.
    cma_cleanup();
    cma_started_ = false;
    struct Failure {
        const char* point;
        int ret;
    };
    const Failure kFailures[] = {
        {"PsCreateSystemThread", -RDMA_ENOMEM},
        {"", -RDMA_ENOMEM},  // the "cma" client's data for the first device
    };
    for (const Failure& f : kFailures) {
        const std::string point = *f.point != 0 ? std::string(f.point) : "pool:" + g7::TagText(RDMA_TAG("ca04"));
        SCOPED_TRACE(point);
        g7::InjectFault(machine_, point);
        EXPECT_EQ(cma_init(), f.ret);
        // The fault has to be gone before the next start, which is expected to succeed.
        g7::ClearFaults(machine_);

        // A later start begins afresh: the thread runs and the devices are known.
        ASSERT_EQ(cma_init(), 0);
        Consumer c;
        rdma_cm_id* id = NewId(&c);
        Resolve(c, id, "192.168.1.10", "192.168.1.11", 5011);
        rdma_destroy_id(id);
        // Each round leaves the manager stopped. cma_started_ stays false throughout, so TearDown
        // does not clean up again.
        cma_cleanup();
    }
    EXPECT_EQ(Live("ca04"), 0u);
}

TEST_F(RdmaCmaTest, DumpNamesTheDevice)
{
    const ULONG flags = WindbgTraceFlags;
    const ULONG level = WindbgTraceLevel;
    WindbgTraceFlags |= TRACE_FLAG_NDK_CM;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    Consumer c;
    rdma_cm_id* id = NewId(&c);
    g7::ClearTrace(machine_);
    rdma_dump_id(id);
    // A new identifier has no QP, device or iWARP identifier, and the dump has to cope with each
    // of them missing.
    EXPECT_EQ(g7::TraceCount(machine_, "state 0 qp_num 0 device NULL"), 1u);
    EXPECT_EQ(g7::TraceCount(machine_, "iw_cm_id NULL!"), 1u);

    Resolve(c, id, "192.168.1.10", "192.168.1.11", 5012);
    ASSERT_EQ(CreateQp(id), 0);
    // Drops the first dump's lines, so the count below covers the second dump alone.
    g7::ClearTrace(machine_);
    rdma_dump_id(id);
    // Resolve leaves the identifier in CMA_ROUTE_RESOLVED, which the dump prints as state 4.
    // Creating the QP does not change that state, but it supplies the number.
    const std::string line = "state 4 qp_num " + std::to_string(id->qp_num) + " device " + dev_a_->ibdev.name;
    EXPECT_EQ(g7::TraceCount(machine_, line), 1u) << line;
    rdma_destroy_id(id);
    WindbgTraceFlags = flags;
    WindbgTraceLevel = level;
}

}  // namespace cmatest
