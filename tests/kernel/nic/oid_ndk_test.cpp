// The NDK rows of the OID table on adapters initialised through NDIS: the connection
// and local-endpoint snapshots (sizes, the size probe, the 5445 -> 445 rewrite), and
// the NDK enable/disable report with its shapes by NDIS version, the refusals and the
// failures on its way.
#include "adapter_fixture.h"

#include <cstring>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/ndis_oid.h"
#include "kernel/virt/switch_request.h"
#include "kernel/virt/vmq_fixture.h"
#include "nic/ndk_lists.h"
#include "nic/oid_ndk.h"
#include "nic/trace_log.h"

namespace nictest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kActiveConnection = 4;

SOCKADDR_INET Ipv4(const uint8_t (&address)[4], USHORT port)
{
    SOCKADDR_INET a{};
    a.Ipv4.sin_family = AF_INET;
    a.Ipv4.sin_port = static_cast<USHORT>(port >> 8 | (port & 0xFF) << 8);
    std::memcpy(&a.Ipv4.sin_addr, address, 4);
    return a;
}

SOCKADDR_INET Ipv6(uint8_t last, USHORT port)
{
    SOCKADDR_INET a{};
    a.Ipv6.sin6_family = AF_INET6;
    a.Ipv6.sin6_port = static_cast<USHORT>(port >> 8 | (port & 0xFF) << 8);
    a.Ipv6.sin6_addr.u.Byte[0] = 0xfd;
    a.Ipv6.sin6_addr.u.Byte[15] = last;
    a.Ipv6.sin6_scope_id = 9;
    return a;
}

USHORT PortOf(const SOCKADDR_INET& a) { return static_cast<USHORT>(a.Ipv4.sin_port >> 8 | (a.Ipv4.sin_port & 0xFF) << 8); }

class OidNdkTest : public NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        WindbgTraceFlags |= TRACE_FLAG_OID;
    }

    void Start(UCHAR minor = 85, ULONG networkDirect = 1)
    {
        SetNdisVersion(6, minor);
        a_ = AddBusAdapter(g7::ChipGeneration::G9);
        SetAdapterDword(a_, "*NetworkDirect", networkDirect);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        machine().Drain();
        (void)g7::NdisTakeNetPnPEvents(ndis(a_));
    }

    void TearDown() override
    {
        // The records are the test's: unlink them before the adapter goes.
        if (a_ != kNone) {
            for (NdkListedConnection& c : connections_) RemoveEntryList(&c.Link);
            for (NdkListedEndpoint& e : endpoints_) RemoveEntryList(&e.Link);
        }
        NicAdapterTest::TearDown();
    }

    // Links `count` connections (and sets the active count to `active`).
    void Connections(size_t count, ULONG64 active)
    {
        connections_.resize(count);
        for (size_t i = 0; i < count; i++) {
            NdkListedConnection& c = connections_[i];
            const uint8_t local[4] = {10, 0, 0, 1}, remote[4] = {10, 0, 0, static_cast<uint8_t>(2 + i)};
            c.LocalAddress = Ipv4(local, 5445);
            c.LocalAddressLength = sizeof(SOCKADDR_IN);
            c.RemoteAddress = Ipv4(remote, static_cast<USHORT>(i == 0 ? 5445 : 40000 + i));
            c.RemoteAddressLength = sizeof(SOCKADDR_IN);
            InsertTailList(&nic(a_)->NdkConnectors, &c.Link);
        }
        nic(a_)->NdkCounters[kActiveConnection] = active;
    }

    g7::NdisOidResult Query(NDIS_OID oid, size_t length, Bytes* out)
    {
        out->assign(length, 0xCC);
        return g7::NdisOidRequest(ndis(a_), NdisRequestQueryInformation, oid, out);
    }

    // Caps the adapter registers when the NDK provider runs; a test that needs them
    // and runs without the provider gives the adapter a block of its own.
    void EnsureNdkCapabilities()
    {
        if (nic(a_)->NdkCapabilities != NULL) return;
        PVOID block = NdisAllocateMemoryWithTagPriority(nic(a_)->AdapterHandle, 64, 'ndkc', NormalPoolPriority);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, 64);
        nic(a_)->NdkCapabilities = block;
    }

    static constexpr size_t kNone = ~size_t{0};
    size_t a_ = kNone;
    std::vector<NdkListedConnection> connections_;
    std::vector<NdkListedEndpoint> endpoints_;
};

// ---------------------------------------------------------------------------
// Snapshots.

TEST_F(OidNdkTest, ConnectionsAreSizedByTheActiveCountAndShownOnceAs445AndOnceAsStored)
{
    Start();
    Bytes b;
    // None active: room for one entry, none written.
    g7::NdisOidResult r = Query(OID_NDK_CONNECTIONS, 80, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 80u);
    NDIS_NDK_CONNECTIONS head;
    std::memcpy(&head, b.data(), 16);
    EXPECT_EQ(head.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(head.Header.Revision, 1);
    EXPECT_EQ(head.Header.Size, 16);
    EXPECT_EQ(head.Count, 0u);
    EXPECT_EQ(head.Flags, 0u);
    EXPECT_EQ(head.NDConnectionsMappedtoTCPConnections, TRUE);
    EXPECT_EQ(Bytes(b.begin() + 16, b.end()), Bytes(64, 0));
    // The probe's header gives the record's own size (the head alone); only BytesNeeded
    // keeps room for one entry.
    r = Query(OID_NDK_CONNECTIONS, 4, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 80u);
    EXPECT_EQ(b, (Bytes{0x80, 1, 16, 0}));

    // One active connection: 144 bytes, two entries. A 4-byte probe learns the size
    // from the header; any other short buffer is left alone.
    Connections(1, 1);
    r = Query(OID_NDK_CONNECTIONS, 4, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 144u);
    EXPECT_EQ(b, (Bytes{0x80, 1, 144, 0}));
    r = Query(OID_NDK_CONNECTIONS, 143, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 144u);
    EXPECT_EQ(b, Bytes(143, 0xCC));

    r = Query(OID_NDK_CONNECTIONS, 144, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 144u);
    std::memcpy(&head, b.data(), 16);
    EXPECT_EQ(head.Count, 2u);
    EXPECT_EQ(head.Header.Size, 144);
    NDIS_NDK_CONNECTION_ENTRY e[2];
    std::memcpy(e, b.data() + 16, sizeof(e));
    EXPECT_EQ(PortOf(e[0].Local), 445) << "entry 2k shows the port the consumer asked for";
    EXPECT_EQ(PortOf(e[0].Remote), 445);
    EXPECT_EQ(PortOf(e[1].Local), 5445) << "entry 2k+1 shows the port in use";
    EXPECT_EQ(PortOf(e[1].Remote), 5445);
    for (const NDIS_NDK_CONNECTION_ENTRY& x : e) {
        EXPECT_EQ(x.Local.si_family, AF_INET);
        EXPECT_EQ(0, std::memcmp(&x.Local.Ipv4.sin_addr, &connections_[0].LocalAddress.Ipv4.sin_addr, 4));
        EXPECT_EQ(0, std::memcmp(&x.Remote.Ipv4.sin_addr, &connections_[0].RemoteAddress.Ipv4.sin_addr, 4));
        EXPECT_EQ(x.UserModeOwner, FALSE);
        EXPECT_EQ(x.OwnerPid, 0u);
    }
    EXPECT_EQ(PortOf(connections_[0].LocalAddress), 5445) << "the stored address is not touched";
}

// The active count sizes the answer; more listed connections than it counts (accepting
// or disconnecting ones) never write past it.
TEST_F(OidNdkTest, ListedConnectionsBeyondTheActiveCountAreLeftOut)
{
    Start();
    Connections(3, 2);
    Bytes b;
    g7::NdisOidResult r = Query(OID_NDK_CONNECTIONS, 16 + 64 * 4 + 64, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 16u + 64 * 4);
    NDIS_NDK_CONNECTIONS head;
    std::memcpy(&head, b.data(), 16);
    EXPECT_EQ(head.Count, 4u);
    NDIS_NDK_CONNECTION_ENTRY e[4];
    std::memcpy(e, b.data() + 16, sizeof(e));
    EXPECT_EQ(PortOf(e[2].Remote), 40001) << "only 5445 is rewritten";
    EXPECT_EQ(PortOf(e[3].Remote), 40001);
    EXPECT_EQ(Bytes(b.begin() + 16 + 64 * 4, b.end()), Bytes(64, 0xCC)) << "nothing past the length answered";
}

// Local endpoints: the listener list's own length sizes it, IPv6 addresses keep their
// whole 28 bytes, and an address stored longer than an entry holds is cut to it.
TEST_F(OidNdkTest, LocalEndpointsFollowTheListenerList)
{
    Start();
    Bytes b;
    g7::NdisOidResult r = Query(OID_NDK_LOCAL_ENDPOINTS, 52, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_written, 52u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x80, 1, 16, 0}));
    r = Query(OID_NDK_LOCAL_ENDPOINTS, 4, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 52u);
    EXPECT_EQ(b, (Bytes{0x80, 1, 16, 0}));

    endpoints_.resize(2);
    endpoints_[0].LocalAddress = Ipv6(7, 5445);
    endpoints_[0].LocalAddressLength = 0x1000;  // longer than any address
    const uint8_t any[4] = {0, 0, 0, 0};
    endpoints_[1].LocalAddress = Ipv4(any, 3260);
    endpoints_[1].LocalAddressLength = sizeof(SOCKADDR_IN);
    for (NdkListedEndpoint& e : endpoints_) InsertTailList(&nic(a_)->NdkListeners, &e.Link);

    r = Query(OID_NDK_LOCAL_ENDPOINTS, 4, &b);
    EXPECT_EQ(r.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(r.bytes_needed, 16u + 36 * 4);
    EXPECT_EQ(b, (Bytes{0x80, 1, 16 + 36 * 4, 0}));

    r = Query(OID_NDK_LOCAL_ENDPOINTS, 16 + 36 * 4, &b);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    NDIS_NDK_LOCAL_ENDPOINTS head;
    std::memcpy(&head, b.data(), 16);
    EXPECT_EQ(head.Count, 4u);
    EXPECT_EQ(head.Header.Size, 16 + 36 * 4);
    EXPECT_EQ(head.NDLocalEndpointsMappedtoTCPLocalEndpoints, TRUE);
    NDIS_NDK_LOCAL_ENDPOINT_ENTRY e[4];
    std::memcpy(e, b.data() + 16, sizeof(e));
    EXPECT_EQ(PortOf(e[0].Local), 445);
    EXPECT_EQ(PortOf(e[1].Local), 5445);
    EXPECT_EQ(e[1].Local.Ipv6.sin6_scope_id, 9u);
    EXPECT_EQ(e[0].Local.Ipv6.sin6_addr.u.Byte[15], 7);
    EXPECT_EQ(PortOf(e[2].Local), 3260);
    EXPECT_EQ(PortOf(e[3].Local), 3260);
    for (const NDIS_NDK_LOCAL_ENDPOINT_ENTRY& x : e) {
        EXPECT_EQ(x.UserModeOwner, FALSE);
        EXPECT_EQ(x.Listener, TRUE);
        EXPECT_EQ(x.OwnerPid, 0u);
    }
}

// ---------------------------------------------------------------------------
// The NDK state report.

struct ShapeCase {
    const char* name;
    UCHAR minor;
    UCHAR enable;
    ULONG vport;
    UCHAR revision;
    NET_PNP_EVENT_CODE event;
    ULONG buffer_length;
    ULONG reported_vport;
    bool adapter_byte_changes;
};

class OidNdkShapeTest : public OidNdkTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(OidNdkShapeTest, TheReportsShapeFollowsTheNdisVersion)
{
    const ShapeCase& c = GetParam();
    Start(c.minor);
    EnsureNdkCapabilities();
    NicCtx* n = nic(a_);
    const UCHAR before = static_cast<UCHAR>(c.enable ? 0 : 1);
    n->NdkEnabled = before;
    ASSERT_EQ(G7Nic_QueueNdkAdapterStateChange(n, c.enable, c.vport), STATUS_SUCCESS);
    machine().Drain();
    const auto events = g7::NdisTakeNetPnPEvents(ndis(a_));
    ASSERT_EQ(events.size(), 1u);
    const g7::NdisNetPnPEventRecord& e = events[0];
    EXPECT_EQ(e.revision, c.revision);
    EXPECT_EQ(e.event, c.event);
    EXPECT_EQ(e.buffer_length, c.buffer_length);
    if (c.buffer_length != 0) {
        EXPECT_EQ(e.buffer, Bytes(static_cast<uint8_t*>(n->NdkCapabilities),
                                  static_cast<uint8_t*>(n->NdkCapabilities) + 56));
    }
    EXPECT_EQ(e.vport_id, c.reported_vport);
    EXPECT_EQ(n->NdkEnabled, c.adapter_byte_changes ? c.enable : before);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'ppcx'), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, OidNdkShapeTest,
    ::testing::Values(ShapeCase{"Ndis630Enable", 30, 1, 0xFFFFFFFF, 1, NetEventNDKEnable, 0, 0, true},
                      ShapeCase{"Ndis630Disable", 30, 0, 0xFFFFFFFF, 1, NetEventNDKDisable, 0, 0, true},
                      ShapeCase{"Ndis630EnableNamesNoVPort", 30, 1, 5, 1, NetEventNDKEnable, 0, 0, true},
                      ShapeCase{"Ndis650EnableCarriesTheCapabilities", 50, 1, 0xFFFFFFFF, 2, NetEventNDKEnable, 56,
                                0, true},
                      ShapeCase{"Ndis685Disable", 85, 0, 0xFFFFFFFF, 2, NetEventNDKDisable, 0, 0, true},
                      ShapeCase{"Ndis685VPort63NoneExists", 85, 1, 63, 2, NetEventNDKEnable, 56, 63, false},
                      ShapeCase{"Ndis685VPort64IsTheAdapter", 85, 1, 64, 2, NetEventNDKEnable, 56, 0, true}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

// One worker thread, so that a test's own work item holds the report's back.
class OidNdkOneWorkerTest : public OidNdkTest {
public:
    OidNdkOneWorkerTest() { boot_config_.worker_threads = 1; }
};

// A queued report reads the adapter when it runs, however late: the halt waits for it
// (saying so every 5 seconds) before the context goes.
TEST_F(OidNdkOneWorkerTest, TheHaltWaitsForAQueuedStateReportHoweverLongItTakes)
{
    Start(85, 1);
    NDIS_HANDLE blocker = NdisAllocateIoWorkItem(nic(a_)->AdapterHandle);
    ASSERT_NE(blocker, nullptr);
    NdisQueueIoWorkItem(
        blocker,
        [](PVOID, NDIS_HANDLE self) {
            LARGE_INTEGER delay;
            delay.QuadPart = -g7::Seconds(12);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            NdisFreeIoWorkItem(self);
        },
        nullptr);
    ASSERT_EQ(G7Nic_QueueNdkAdapterStateChange(nic(a_), 0, 0xFFFFFFFF), STATUS_SUCCESS);
    const g7::Ticks start = machine().Now();
    Halt(a_);
    EXPECT_GE(machine().Now() - start, g7::Seconds(12));
    EXPECT_EQ(g7::NdisTakeNetPnPEvents(ndis(a_)).size(), 1u);
    // Every 5 seconds of the wait.
    EXPECT_GE(Traced("still waiting for 1 queued NDK state reports"), 1u);
}

// A report naming a VPort races NDIS's deletion of that VPort: the report looks the
// VPort up and keeps its state under the switch lock, or finds it gone (the sanitizer
// builds catch a read of the table or a write to a freed VPort outside the lock).
TEST_F(OidNdkTest, AReportForAVPortRacingItsDeletionNeverTouchesItOnceFreed)
{
    SetNdisVersion(6, 85);
    // The driver finds them by name when it loads; VPorts' queues live in shared memory.
    g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
    g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
    a_ = AddBusAdapter(virttest::SwitchChild());
    SetAdapterDword(a_, "*SRIOV", 1);
    SetAdapterDword(a_, "*SriovPreferred", 1);
    SetAdapterDword(a_, "*NetworkDirect", 1);
    ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
    auto oid = [&](NDIS_REQUEST_TYPE type, NDIS_OID code, Bytes b) {
        return g7::NdisOidRequest(ndis(a_), type, code, &b).status;
    };
    ASSERT_EQ(oid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, virttest::CreateSwitchRequest()),
              NDIS_STATUS_SUCCESS);
    constexpr ULONG kVPort = 3;
    for (int round = 0; round < 20; round++) {
        ASSERT_EQ(oid(NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT,
                      virttest::CreateVPortRequest(kVPort, 0xFFFF, 1, 1)),
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(G7Nic_QueueNdkAdapterStateChange(nic(a_), 0, kVPort), STATUS_SUCCESS);
        ASSERT_EQ(oid(NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, virttest::DeleteVPortRequest(kVPort)),
                  NDIS_STATUS_SUCCESS);
        machine().Drain();
    }
    EXPECT_EQ(g7::NdisTakeNetPnPEvents(ndis(a_)).size(), 20u);
}

// What never becomes a report: an enable while *NetworkDirect is 0, and an enable from
// 6.50 without registered capabilities (which would hand NDIS 56 bytes at NULL).
TEST_F(OidNdkTest, AnEnableWithNetworkDirectOffSendsNothing)
{
    Start(85, 0);
    EXPECT_EQ(G7Nic_QueueNdkAdapterStateChange(nic(a_), 1, 0xFFFFFFFF), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_TRUE(g7::NdisTakeNetPnPEvents(ndis(a_)).empty());
    EXPECT_EQ(nic(a_)->NdkEnabled, 0);
    // A disable is still reported.
    nic(a_)->NdkEnabled = 1;
    EXPECT_EQ(G7Nic_QueueNdkAdapterStateChange(nic(a_), 0, 0xFFFFFFFF), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_EQ(g7::NdisTakeNetPnPEvents(ndis(a_)).size(), 1u);
    EXPECT_EQ(nic(a_)->NdkEnabled, 0);
}

TEST_F(OidNdkTest, AnEnableWithoutCapabilitiesSendsNothing)
{
    Start(85, 1);
    PVOID caps = nic(a_)->NdkCapabilities;
    nic(a_)->NdkCapabilities = NULL;
    const size_t traced = Traced("NDK enable not reported");
    EXPECT_EQ(G7Nic_QueueNdkAdapterStateChange(nic(a_), 1, 0xFFFFFFFF), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_TRUE(g7::NdisTakeNetPnPEvents(ndis(a_)).empty());
    EXPECT_EQ(nic(a_)->NdkEnabled, 0);
    EXPECT_EQ(Traced("NDK enable not reported"), traced + 1);
    nic(a_)->NdkCapabilities = caps;
}

// The report cannot be queued without its record or its work item (nothing is left
// behind); NDIS refusing the event is only logged, and the adapter keeps the state.
TEST_F(OidNdkTest, FailuresOnTheWayAreReportedOrLogged)
{
    Start();
    EnsureNdkCapabilities();
    NicCtx* n = nic(a_);
    for (const char* point : {"pool:xcpp", "NdisAllocateIoWorkItem"}) {
        SCOPED_TRACE(point);
        g7::InjectFault(machine(), point, g7::FaultRule{0, 1, STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(G7Nic_QueueNdkAdapterStateChange(n, 1, 0xFFFFFFFF), STATUS_INSUFFICIENT_RESOURCES);
        machine().Drain();
        EXPECT_TRUE(g7::NdisTakeNetPnPEvents(ndis(a_)).empty());
        EXPECT_EQ(g7::PoolLiveCount(machine(), 'ppcx'), 0u);
    }

    n->NdkEnabled = 0;
    g7::InjectFault(machine(), "NdisMNetPnPEvent", g7::FaultRule{0, 1, NDIS_STATUS_FAILURE});
    const size_t traced = Traced("NdisMNetPnPEvent failed 0xc0000001");
    EXPECT_EQ(G7Nic_QueueNdkAdapterStateChange(n, 1, 0xFFFFFFFF), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_TRUE(g7::NdisTakeNetPnPEvents(ndis(a_)).empty());
    EXPECT_EQ(Traced("NdisMNetPnPEvent failed 0xc0000001"), traced + 1);
    EXPECT_EQ(n->NdkEnabled, 1);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'ppcx'), 0u);
}

// A report still queued holds the adapter: the wait halt makes returns only once the
// work item is done with it.
TEST_F(OidNdkTest, TheWaitForQueuedReportsEndsWhenTheyHaveRun)
{
    Start();
    EnsureNdkCapabilities();
    ASSERT_EQ(G7Nic_QueueNdkAdapterStateChange(nic(a_), 0, 0xFFFFFFFF), STATUS_SUCCESS);
    G7Nic_WaitNdkStateReports(nic(a_));
    EXPECT_EQ(g7::NdisTakeNetPnPEvents(ndis(a_)).size(), 1u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'ppcx'), 0u);
}

}  // namespace
}  // namespace nictest
