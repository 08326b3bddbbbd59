// The iWARP device's endpoint and QP dumps over live connections between two adapters:
// each record byte for byte in an IRP buffer that holds a poison pattern (listeners and
// connections, IPv4 and IPv6, QPs with and without an endpoint, then raw QPs), the sizes
// reported when the records do not fit, values in place of kernel addresses that
// identify an endpoint and its identifier without giving either address away, and dumps
// taken while connections open and close.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cm_two_adapter_fixture.h"
#include "iwarp/dump.h"
#include "iwarp/qp.h"
#include "iwarp/raw_qp.h"

namespace {

using namespace iwarptest;
using Bytes = std::vector<uint8_t>;
using Handler = NTSTATUS (*)(NicCtx*, PIRP, PULONG);

constexpr uint8_t kPoison = 0xCD;
constexpr USHORT kDumpPort = 6000;

// A record as the tables lay it out, little-endian, built apart from the driver's writer.
struct Record {
    Bytes b;
    explicit Record(size_t size) : b(size, 0) {}
    Record& Le(size_t at, uint64_t v, size_t n)
    {
        for (size_t i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Record& Raw(size_t at, const Bytes& v)
    {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
        return *this;
    }
    // A port in network order.
    Record& Port(size_t at, USHORT port)
    {
        return Raw(at, {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)});
    }
};

uint64_t Le64(const Bytes& b, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}
ULONG Le32(const Bytes& b, size_t at)
{
    return b[at] | ULONG{b[at + 1]} << 8 | ULONG{b[at + 2]} << 16 | ULONG{b[at + 3]} << 24;
}
USHORT Le16(const Bytes& b, size_t at) { return static_cast<USHORT>(b[at] | b[at + 1] << 8); }

Bytes Slice(const Bytes& b, size_t from, size_t to)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

// The bytes that differ, by record offset (`base` is the offset of the slice's first).
std::string Differences(const Bytes& got, const Bytes& want, size_t base = 0)
{
    std::string text;
    if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != want[i])
            text += " @" + std::to_string(base + i) + ": " + std::to_string(got[i]) + " not " + std::to_string(want[i]);
    return text;
}

// The address bytes as a record shows them.
Bytes AddressBytes(const char* text)
{
    const SOCKADDR_INET a = g7::InetAddress(text);
    if (a.si_family == AF_INET6) {
        const auto* p = reinterpret_cast<const uint8_t*>(&a.Ipv6.sin6_addr);
        return Bytes(p, p + 16);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(&a.Ipv4.sin_addr);
    return Bytes(p, p + 4);
}

struct Result {
    NTSTATUS status;
    ULONG returned;
    Bytes out;
};

// A dump into an IRP whose system buffer holds the poison pattern, 16 bytes past the
// output length too.
Result CallDump(Handler handler, NicCtx* adapter, ULONG length)
{
    Bytes buffer(length + 16, kPoison);
    PIRP irp = IoAllocateIrp(1, FALSE);
    EXPECT_NE(irp, nullptr);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength = length;
    irp->AssociatedIrp.SystemBuffer = buffer.data();
    Result r{};
    r.returned = 0xFFFF;
    r.status = handler(adapter, irp, &r.returned);
    IoSkipCurrentIrpStackLocation(irp);  // back to where the allocation left it
    IoFreeIrp(irp);
    r.out.assign(buffer.begin(), buffer.begin() + length);
    for (size_t i = length; i < buffer.size(); i++) EXPECT_EQ(buffer[i], kPoison) << "written beyond the length";
    return r;
}

class IwarpEndpointDumpTest : public CmTwoAdapterTest {
protected:
    Result Call(Handler handler, CmHost& host, ULONG length) { return CallDump(handler, nic(host.adapter), length); }
    // All records of a dump that succeeds, cut into records of `size`.
    std::vector<Bytes> Records(Handler handler, CmHost& host, size_t size)
    {
        Result r = Call(handler, host, 4096);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.returned % size, 0u);
        std::vector<Bytes> records;
        for (size_t at = 0; at + size <= r.returned; at += size) records.push_back(Slice(r.out, at, at + size));
        return records;
    }

    struct Established {
        rdma_cm_id* listener;
        rdma_cm_id* active;
        rdma_cm_id* passive;
    };
    Established Establish(int backlog = 8)
    {
        Established e{};
        e.listener = Listen(server, b_, kDumpPort, backlog);
        e.active = Connect(client, a_, b_, kDumpPort, "dump me");
        auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        EXPECT_TRUE(request);
        if (!request) return e;
        e.passive = request->id;
        EXPECT_EQ(Accept(e.passive, b_), 0);
        EXPECT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, e.active));
        EXPECT_TRUE(server.WaitFor(RDMA_CM_EVENT_ESTABLISHED, e.passive));
        Settle();
        return e;
    }

    // The host's endpoints in list order and the pointers user mode must not see.
    std::vector<ep_common*> Endpoints(CmHost& h)
    {
        std::vector<ep_common*> eps;
        KIRQL irql;
        KeAcquireSpinLock(&h.dev->lock, &irql);
        for (LIST_ENTRY* e = h.dev->ep_list.Flink; e != &h.dev->ep_list; e = e->Flink)
            eps.push_back(CONTAINING_RECORD(e, ep_common, entry));
        KeReleaseSpinLock(&h.dev->lock, irql);
        return eps;
    }
    std::set<uint64_t> KernelAddresses(CmHost& h)
    {
        std::set<uint64_t> addresses;
        for (ep_common* com : Endpoints(h)) {
            addresses.insert(reinterpret_cast<uint64_t>(com));
            if (com->cm_id != nullptr) addresses.insert(reinterpret_cast<uint64_t>(com->cm_id));
            if (com->qp != nullptr) addresses.insert(reinterpret_cast<uint64_t>(com->qp));
        }
        addresses.insert(reinterpret_cast<uint64_t>(h.dev));
        return addresses;
    }
    // Whether any 8 bytes of the output, at any offset, equal one of the addresses.
    static bool Discloses(const Bytes& out, const std::set<uint64_t>& addresses)
    {
        for (size_t at = 0; at + 8 <= out.size(); at++)
            if (addresses.count(Le64(out, at)) != 0) return true;
        return false;
    }

    // The adapter's one offloaded connection.
    using SimTcpInfo = g7::SimTcpConnectionInfo;
    const SimTcpInfo* Tcp(CmHost& h, std::vector<SimTcpInfo>& held)
    {
        held = sim(h.adapter).TcpConnections();
        EXPECT_EQ(held.size(), 1u) << h.ip;
        return held.empty() ? nullptr : &held[0];
    }

    // The consumers outlive the identifiers, which TearDown destroys.
    CmConsumer server, client;
};

// The expected endpoint record from offset 16 on (the two identifiers are checked apart).
Bytes EpTail(ULONG state, USHORT family, const char* local, const char* remote, USHORT lport, USHORT rport,
             uint64_t flags, ULONG hwtid, ULONG stid, ULONG atid, ULONG backlog)
{
    Record r(XRIW_DUMP_EP_SIZE);
    r.Le(16, state, 4).Le(20, family, 2);
    if (local != nullptr) r.Raw(22, AddressBytes(local));
    if (remote != nullptr) r.Raw(54, AddressBytes(remote));
    r.Port(86, lport).Port(88, rport).Le(90, flags, 8).Le(98, hwtid, 4).Le(102, stid, 4).Le(106, atid, 4);
    r.Le(110, backlog, 4);
    return Slice(r.b, 16, XRIW_DUMP_EP_SIZE);
}

struct FamilyCase {
    const char* name;
    const char* a;
    const char* b;
    USHORT family;
};

class IwarpEndpointDumpFamilies : public IwarpEndpointDumpTest, public ::testing::WithParamInterface<FamilyCase> {
protected:
    void SetUp() override
    {
        IwarpEndpointDumpTest::SetUp();
        if (HasFatalFailure() || GetParam().family != AF_INET6) return;
        // Both adapters' interfaces get an IPv6 address too, neighbours of each other.
        g7::AddUnicastAddress(machine(), nic(a_.adapter)->NetIfIndex, g7::InetAddress(GetParam().a), 64);
        g7::AddUnicastAddress(machine(), nic(b_.adapter)->NetIfIndex, g7::InetAddress(GetParam().b), 64);
        g7::SetNeighbour(machine(), nic(a_.adapter)->NetIfIndex, g7::InetAddress(GetParam().b),
                         g7::NeighbourReachable(MacOf(b_)));
        g7::SetNeighbour(machine(), nic(b_.adapter)->NetIfIndex, g7::InetAddress(GetParam().a),
                         g7::NeighbourReachable(MacOf(a_)));
        a_.ip = GetParam().a;
        b_.ip = GetParam().b;
    }
};

TEST_P(IwarpEndpointDumpFamilies, ListenerAndConnectionRecordsByteForByte)
{
    const FamilyCase& c = GetParam();
    Established e = Establish(5);
    ASSERT_NE(e.passive, nullptr);
    std::vector<SimTcpInfo> held_a, held_b;
    const SimTcpInfo* ta = Tcp(a_, held_a);
    const SimTcpInfo* tb = Tcp(b_, held_b);
    ASSERT_TRUE(ta != nullptr && tb != nullptr);
    ASSERT_EQ(tb->local_port, kDumpPort);
    ASSERT_EQ(ta->peer_port, kDumpPort);
    ASSERT_EQ(ta->local_port, tb->peer_port);

    // B: the listener, then the connection it took (the order of the device's list).
    // Both connections hold their QP and stopped their set-up timer; B's was accepted.
    const std::vector<ep_common*> eps_b = Endpoints(b_);
    ASSERT_EQ(eps_b.size(), 2u);
    const auto* lep = reinterpret_cast<const xriw_listen_ep*>(eps_b[0]);
    ASSERT_EQ(state_read(eps_b[0]), XRIW_EP_LISTEN);
    std::vector<Bytes> records = Records(xriw_ioctl_dump_eps, b_, XRIW_DUMP_EP_SIZE);
    ASSERT_EQ(records.size(), 2u);
    const Bytes listener =
        EpTail(XRIW_EP_LISTEN, c.family, c.b, nullptr, kDumpPort, 0, XRIW_EP_LISTENER, 0, lep->stid, 0, 5);
    EXPECT_EQ(Differences(Slice(records[0], 16, XRIW_DUMP_EP_SIZE), listener, 16), "")
        << "the listener: its server id and backlog, no tids, no remote end";
    const Bytes accepted = EpTail(XRIW_EP_FPDU_MODE, c.family, c.b, c.a, kDumpPort, ta->local_port,
                                  XRIW_EP_TIMEOUT | XRIW_EP_QP_REFERENCED | XRIW_EP_ACCEPTED, tb->tid, 0, 0, 0);
    EXPECT_EQ(Differences(Slice(records[1], 16, XRIW_DUMP_EP_SIZE), accepted, 16), "")
        << "the accepted connection: its tid, no active-open tid";

    // A: the connection it opened.
    const std::vector<ep_common*> eps_a = Endpoints(a_);
    ASSERT_EQ(eps_a.size(), 1u);
    const ULONG atid = reinterpret_cast<const xriw_ep*>(eps_a[0])->atid;
    records = Records(xriw_ioctl_dump_eps, a_, XRIW_DUMP_EP_SIZE);
    ASSERT_EQ(records.size(), 1u);
    const Bytes opened = EpTail(XRIW_EP_FPDU_MODE, c.family, c.a, c.b, ta->local_port, kDumpPort,
                                XRIW_EP_TIMEOUT | XRIW_EP_QP_REFERENCED, ta->tid, 0, atid, 0);
    EXPECT_EQ(Differences(Slice(records[0], 16, XRIW_DUMP_EP_SIZE), opened, 16), "") << "its tid and active-open tid";
}

INSTANTIATE_TEST_SUITE_P(Families, IwarpEndpointDumpFamilies,
                         ::testing::Values(FamilyCase{"Ipv4", "10.9.0.1", "10.9.0.2", AF_INET},
                                           FamilyCase{"Ipv6", "fd00:9::1", "fd00:9::2", AF_INET6}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) { return std::string(info.param.name); });

TEST_F(IwarpEndpointDumpTest, IdentifiersAreStableDistinctAndNoKernelAddress)
{
    rdma_cm_id* listener = Listen(server, b_, kDumpPort);
    ASSERT_NE(listener, nullptr);
    rdma_cm_id* active = Connect(client, a_, b_, kDumpPort);
    auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
    ASSERT_TRUE(request);
    // A request not yet accepted: its endpoint has no identifier of its own.
    std::vector<Bytes> asked = Records(xriw_ioctl_dump_eps, b_, XRIW_DUMP_EP_SIZE);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(Le64(asked[0], 8), 0u) << "the listener's identifier";
    EXPECT_EQ(Le64(asked[1], 8), 0u) << "no identifier, nothing written";
    EXPECT_NE(Le64(asked[1], 0), 0u);
    ASSERT_EQ(Accept(request->id, b_), 0);
    ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active));
    Settle();
    std::vector<Bytes> accepted = Records(xriw_ioctl_dump_eps, b_, XRIW_DUMP_EP_SIZE);
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(Le64(accepted[0], 0), Le64(asked[0], 0)) << "an endpoint keeps its value";
    EXPECT_EQ(Le64(accepted[1], 0), Le64(asked[1], 0));
    EXPECT_EQ(Le64(accepted[0], 8), Le64(asked[0], 8));
    EXPECT_NE(Le64(accepted[1], 8), 0u) << "the accepting identifier";

    for (CmHost* h : {&a_, &b_}) {
        SCOPED_TRACE(h->ip);
        const std::set<uint64_t> kernel = KernelAddresses(*h);
        const Result first = Call(xriw_ioctl_dump_eps, *h, 4096);
        ASSERT_EQ(first.status, STATUS_SUCCESS);
        EXPECT_FALSE(Discloses(first.out, kernel)) << "a kernel address reached the output";
        EXPECT_EQ(Call(xriw_ioctl_dump_eps, *h, 4096).out, first.out) << "the same endpoints give the same values";
        std::set<uint64_t> values;
        for (size_t at = 0; at < first.returned; at += XRIW_DUMP_EP_SIZE) {
            values.insert(Le64(first.out, at));
            values.insert(Le64(first.out, at + 8));
        }
        EXPECT_EQ(values.size(), 2 * (first.returned / XRIW_DUMP_EP_SIZE)) << "each endpoint and identifier its own";
        EXPECT_FALSE(Discloses(Call(xriw_ioctl_dump_qps, *h, 4096).out, kernel));
    }
}

TEST_F(IwarpEndpointDumpTest, SizesWithRecordsPresent)
{
    Established e = Establish();
    ASSERT_NE(e.passive, nullptr);
    ASSERT_EQ(Endpoints(b_).size(), 2u);
    struct SizeCase {
        ULONG length;
        NTSTATUS status;
        ULONG returned;
    };
    const SizeCase cases[] = {
        {2 * XRIW_DUMP_EP_SIZE + 10, STATUS_SUCCESS, 2 * XRIW_DUMP_EP_SIZE},
        {2 * XRIW_DUMP_EP_SIZE, STATUS_SUCCESS, 2 * XRIW_DUMP_EP_SIZE},
        {2 * XRIW_DUMP_EP_SIZE - 1, STATUS_BUFFER_OVERFLOW, 4},  // the first record fits, the second not
        {100, STATUS_BUFFER_OVERFLOW, 4},
        {4, STATUS_BUFFER_OVERFLOW, 4},
        {3, STATUS_BUFFER_TOO_SMALL, 0},
        {0, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.length);
        const Result r = Call(xriw_ioctl_dump_eps, b_, c.length);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.returned, c.returned);
        if (c.status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(Le32(r.out, 0), 2 * XRIW_DUMP_EP_SIZE) << "the size needed";
        }
        if (c.status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(r.out, Bytes(c.length, kPoison));
        }
    }
    // The QP dump the same way: B has one QP.
    const Result qp_short = Call(xriw_ioctl_dump_qps, b_, XRIW_DUMP_QP_SIZE - 1);
    EXPECT_EQ(qp_short.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(qp_short.returned, 4u);
    EXPECT_EQ(Le32(qp_short.out, 0), XRIW_DUMP_QP_SIZE);
    EXPECT_EQ(Call(xriw_ioctl_dump_qps, b_, 3).status, STATUS_BUFFER_TOO_SMALL);
}

// The expected QP record of a QP without an endpoint.
Bytes QpRecord(ULONG sqid, ULONG rqid, ULONG state, USHORT sq_fill, USHORT rq_fill)
{
    Record r(XRIW_DUMP_QP_SIZE);
    r.Le(0, sqid, 4).Le(4, rqid, 4).Le(8, state, 4).Le(92, sq_fill, 2).Le(94, rq_fill, 2);
    return r.b;
}

TEST_F(IwarpEndpointDumpTest, QpRecordsWithAndWithoutEndpoint)
{
    Established e = Establish();
    ASSERT_NE(e.passive, nullptr);
    std::vector<SimTcpInfo> held_a, held_b;
    const SimTcpInfo* ta = Tcp(a_, held_a);
    const SimTcpInfo* tb = Tcp(b_, held_b);
    ASSERT_TRUE(ta != nullptr && tb != nullptr);

    // B: a QP of no connection besides the connection's.
    ib_qp_init_attr attr = {};
    attr.send_cq = b_.cq;
    attr.recv_cq = b_.cq;
    attr.cap.max_send_wr = 8;
    attr.cap.max_recv_wr = 8;
    attr.cap.max_send_sge = 1;
    attr.cap.max_recv_sge = 1;
    attr.qp_type = IB_QPT_RC;
    ib_qp* lone = ib_create_qp(b_.pd, &attr);
    machine().Drain();
    ASSERT_FALSE(IS_ERR_OR_NULL(lone));

    // Four receives on B's connection and two SENDs from A: the adapter consumes two of
    // B's receives, but a queue's fill counts down only as its completions are polled.
    for (ULONG i = 0; i < 4; i++) ASSERT_EQ(PostRecv(b_, e.passive, 100 + i, 4096 + 512 * i, 512), 0);
    for (ULONG i = 0; i < 2; i++) ASSERT_EQ(PostSend(a_, e.active, IB_WR_SEND, 300 + i, 64 * i, 64), 0);
    Settle();

    xriw_qp* conn = to_xriw_qp(e.passive->qp);
    xriw_qp* lone_qp = to_xriw_qp(lone);
    Record with_ep(XRIW_DUMP_QP_SIZE);
    with_ep.Le(0, conn->wq.sq.qid, 4).Le(4, conn->wq.rq.qid, 4).Le(8, XRIW_QP_STATE_RTS, 4);
    with_ep.Le(12, tb->tid, 4).Le(16, XRIW_EP_FPDU_MODE, 4).Raw(20, AddressBytes(b_.ip)).Raw(52, AddressBytes(a_.ip));
    with_ep.Port(84, kDumpPort).Port(86, ta->local_port).Le(90, 1, 2).Le(92, 0, 2).Le(94, 4, 2).Le(96, AF_INET, 2);
    const Bytes without_ep = QpRecord(lone_qp->wq.sq.qid, lone_qp->wq.rq.qid, XRIW_QP_STATE_IDLE, 0, 0);
    std::vector<Bytes> rc_expected = {with_ep.b, without_ep};
    if (lone_qp->wq.sq.qid < conn->wq.sq.qid) std::swap(rc_expected[0], rc_expected[1]);  // in id order

    std::vector<Bytes> records = Records(xriw_ioctl_dump_qps, b_, XRIW_DUMP_QP_SIZE);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Differences(records[0], rc_expected[0]), "");
    EXPECT_EQ(Differences(records[1], rc_expected[1]), "");

    // A's SENDs are done at the adapter but not polled: its send queue still holds both.
    records = Records(xriw_ioctl_dump_qps, a_, XRIW_DUMP_QP_SIZE);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Le16(records[0], 92), 2u) << "send-queue fill";
    EXPECT_EQ(records[0][90], 1);
    EXPECT_EQ(PollFor(a_, 2).size(), 2u);
    EXPECT_EQ(PollFor(b_, 2).size(), 2u);
    records = Records(xriw_ioctl_dump_qps, a_, XRIW_DUMP_QP_SIZE);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Le16(records[0], 92), 0u);
    records = Records(xriw_ioctl_dump_qps, b_, XRIW_DUMP_QP_SIZE);
    ASSERT_EQ(records.size(), 2u);
    const Bytes& conn_after = lone_qp->wq.sq.qid < conn->wq.sq.qid ? records[1] : records[0];
    EXPECT_EQ(Le16(conn_after, 94), 2u) << "receive-queue fill after two completions were polled";

    EXPECT_EQ(ib_destroy_qp(lone), 0);
    machine().Drain();
}

// Dumps taken on a thread of their own while connections are opened, used and closed
// show only whole records, of the states a connection passes through.
TEST_F(IwarpEndpointDumpTest, DumpsWhileConnectionsChange)
{
    rdma_cm_id* listener = Listen(server, b_, kDumpPort);
    ASSERT_NE(listener, nullptr);
    std::mutex lock;
    std::set<ULONG> states;
    std::atomic<bool> stop{false};
    std::atomic<size_t> dumps{0};
    auto dump = [&](CmHost& h) {
        const Result eps = Call(xriw_ioctl_dump_eps, h, 4096);
        EXPECT_EQ(eps.status, STATUS_SUCCESS);
        for (size_t at = 0; at < eps.returned; at += XRIW_DUMP_EP_SIZE) {
            const ULONG state = Le32(eps.out, at + 16);
            EXPECT_LT(state, static_cast<ULONG>(XRIW_EP_STATE_COUNT));
            const USHORT family = Le16(eps.out, at + 20);
            EXPECT_TRUE(family == 0 || family == AF_INET) << family;
            std::lock_guard<std::mutex> guard(lock);
            states.insert(state);
        }
        EXPECT_EQ(Call(xriw_ioctl_dump_qps, h, 4096).status, STATUS_SUCCESS);
        dumps++;
    };
    // The dumper is bound to the machine only while it dumps: between dumps it holds
    // neither the clock nor a processor, and it dumps again as soon as the host lets it,
    // whatever the machine's threads are doing then.
    std::thread dumper([&] {
        while (!stop.load()) {
            {
                g7::MachineScope scope(machine(), 1);
                dump(a_);
                dump(b_);
            }
            std::this_thread::yield();
        }
    });
    // Stopped and joined however the test ends.
    struct Stopper {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Stopper()
        {
            stop = true;
            thread.join();
        }
    } stopper{stop, dumper};
    // Each step goes on once the dumper has dumped again (while the machine's threads go
    // on with the step before): however the host schedules the threads, dumps fall into
    // every phase of the connections.
    auto dumped = [&]() {
        const size_t target = dumps.load() + 1;
        for (long spins = 0; dumps.load() < target; spins++) {
            if (spins > 100'000'000) return false;
            std::this_thread::yield();
        }
        return true;
    };
    for (int round = 0; round < 3 && !HasFatalFailure(); round++) {
        SCOPED_TRACE(round);
        server.Clear();
        client.Clear();
        rdma_cm_id* active = Connect(client, a_, b_, kDumpPort);
        EXPECT_TRUE(dumped());
        auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
        ASSERT_TRUE(request);
        EXPECT_TRUE(dumped());
        ASSERT_EQ(Accept(request->id, b_), 0);
        EXPECT_TRUE(dumped());
        ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active));
        EXPECT_TRUE(dumped());
        ASSERT_EQ(rdma_disconnect(active), 0);
        for (int step = 0; step < 20; step++) {
            EXPECT_TRUE(dumped());
            machine().Advance(g7::Microseconds(200));
        }
        Destroy(active);
        EXPECT_TRUE(dumped());
        Destroy(request->id);
        ASSERT_TRUE(EndpointsGone());
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(states.count(XRIW_EP_LISTEN) && states.count(XRIW_EP_FPDU_MODE))
            << ::testing::PrintToString(states);
    }
    // Only the listener is left.
    EXPECT_EQ(Records(xriw_ioctl_dump_eps, b_, XRIW_DUMP_EP_SIZE).size(), 1u);
    EXPECT_EQ(Records(xriw_ioctl_dump_eps, a_, XRIW_DUMP_EP_SIZE).size(), 0u);
}

// QP records on a device without connections: the QP table's in id order, then the raw
// QPs in id order.
class IwarpQpDumpTest : public QueueTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartQueueDevice(5, 100, 200));
    }
    void TearDown() override
    {
        for (auto it = qps_.rbegin(); it != qps_.rend(); ++it) EXPECT_EQ(dev()->ibdev.destroy_qp(*it), 0);
        machine().Drain();
        QueueTestBase::TearDown();
    }
    ib_qp* Create(ULONG type)
    {
        ib_qp_init_attr attrs{};
        attrs.send_cq = &scq_->ibcq;
        attrs.recv_cq = &rcq_->ibcq;
        attrs.cap.max_send_wr = 8;
        attrs.cap.max_recv_wr = 8;
        attrs.cap.max_send_sge = type == IB_QPT_RC ? 1 : 0;
        attrs.cap.max_recv_sge = type == IB_QPT_RC ? 1 : 0;
        attrs.qp_type = type;
        ib_qp* qp = dev()->ibdev.create_qp(pd_, &attrs, nullptr);
        machine().Drain();
        EXPECT_FALSE(IS_ERR_OR_NULL(qp)) << PTR_ERR(qp);
        if (!IS_ERR_OR_NULL(qp)) qps_.push_back(qp);
        return IS_ERR_OR_NULL(qp) ? nullptr : qp;
    }
    std::vector<ib_qp*> qps_;
};

TEST_F(IwarpQpDumpTest, TheQpTableInIdOrderThenRawQps)
{
    // Made in an order that is not the id order of either kind.
    ib_qp* raw1 = Create(IB_QPT_RAW_PACKET);
    ib_qp* rc1 = Create(IB_QPT_RC);
    ib_qp* raw2 = Create(IB_QPT_RAW_PACKET);
    ib_qp* rc2 = Create(IB_QPT_RC);
    ASSERT_TRUE(raw1 && rc1 && raw2 && rc2);
    std::vector<std::pair<ULONG, Bytes>> rc, raw;
    for (ib_qp* q : {rc1, rc2}) {
        xriw_qp* qp = to_xriw_qp(q);
        rc.push_back({qp->wq.sq.qid, QpRecord(qp->wq.sq.qid, qp->wq.rq.qid, XRIW_QP_STATE_IDLE, 0, 0)});
    }
    for (ib_qp* q : {raw1, raw2}) {
        xriw_raw_qp* qp = to_xriw_raw_qp(q);
        raw.push_back({qp->txq.id, QpRecord(qp->txq.id, qp->fl.id, XRIW_RAW_QP_IDLE, 0, 0)});
    }
    // A raw QP out of idle shows its state.
    ib_qp_attr attr{};
    attr.qp_state = IB_QPS_RTS;
    ASSERT_EQ(dev()->ibdev.modify_qp(raw2, &attr, IB_QP_STATE, nullptr), 0);
    raw[1].second[8] = XRIW_RAW_QP_READY;
    std::sort(rc.begin(), rc.end());
    std::sort(raw.begin(), raw.end());
    std::vector<Bytes> expected;
    for (auto& [id, record] : rc) expected.push_back(record);
    for (auto& [id, record] : raw) expected.push_back(record);

    const Result r = CallDump(xriw_ioctl_dump_qps, nic(a_), 4 * XRIW_DUMP_QP_SIZE);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.returned, 4 * XRIW_DUMP_QP_SIZE);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(Differences(Slice(r.out, i * XRIW_DUMP_QP_SIZE, (i + 1) * XRIW_DUMP_QP_SIZE), expected[i]), "") << i;
}

}  // namespace
