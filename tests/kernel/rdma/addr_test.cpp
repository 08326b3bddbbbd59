// Address resolution against the IP helper: the adapter that owns the source fills the
// device address record; the destination must have a route and a neighbour.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_provider.h"
#include "iwarp/adapter_access.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "nic/mode_ops.h"
#include "rdma/addr.h"
#include "rdma/mem.h"

namespace {

using g7::InetAddress;

// The addresses all differ, so a match tells which neighbour supplied the result. kPeer6Mac ends
// in 0x20 as kPeerMac does and is told apart by its fifth byte, 0x66 against 0x44.
const fake::Mac kAdapterMac = {0x00, 0x07, 0x43, 0x10, 0x20, 0x30};
const g7::MacAddress kPeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x20};
const g7::MacAddress kGatewayMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const g7::MacAddress kResolvedMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x40};
const g7::MacAddress kPeer6Mac = {0x00, 0x11, 0x22, 0x33, 0x66, 0x20};

// The L2T as address resolution sees it: one entry handed out per resolution, and the
// reference dropped again.
struct L2tProbe {
    int adds = 0;
    int refs = 0;
    std::string destination;
    g7::MacAddress mac{};
    ULONG mtu = 0;
    ULONG selector = 0;
    int entry = 0;  // what the entries point at
};
// The mode-ops entries are plain function pointers with no test context, so the fakes record here.
// It outlives a test, which is why SetUp and each table row clear it.
L2tProbe g_l2t;

l2t_entry* FakeL2tAdd(xriw_rdev*, NicCtx*, const SOCKADDR* destination, const UCHAR* mac, ULONG mtu, ULONG selector)
{
    // adds only grows while refs goes back down in FakeL2tUnref, so one finished resolution reads
    // as adds 1 and refs 0.
    g_l2t.adds++;
    g_l2t.refs++;
    g_l2t.destination = g7::InetAddressText(*(const SOCKADDR_INET*)destination);
    memcpy(g_l2t.mac.data(), mac, 6);
    g_l2t.mtu = mtu;
    g_l2t.selector = selector;
    // The pointer serves as an identity only: it is the address of an int, so nothing may read it
    // as a real l2t_entry. FakeL2tUnref checks that the same pointer comes back.
    return (l2t_entry*)&g_l2t.entry;
}

void FakeL2tUnref(xriw_rdev*, l2t_entry* entry)
{
    EXPECT_EQ((PVOID)entry, (PVOID)&g_l2t.entry);
    g_l2t.refs--;
}

struct Resolved {
    int calls = 0;
    // Starts at a value that is not success, so a callback that never ran cannot be taken for one
    // that reported 0.
    int status = -1;
    std::string source;
    rdma_device_address* addr = nullptr;
    PVOID context = nullptr;
};

void OnResolved(int status, SOCKADDR* src_addr, rdma_device_address* addr, PVOID context)
{
    auto* r = static_cast<Resolved*>(context);
    r->calls++;
    r->status = status;
    // Kept as text, so the comparison after the call does not depend on how long src_addr stays
    // valid.
    r->source = g7::InetAddressText(*(const SOCKADDR_INET*)src_addr);
    r->addr = addr;
    r->context = context;
}

class RdmaAddrTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    NET_IFINDEX lan_ = 0;
    NET_IFINDEX other_ = 0;
    std::unique_ptr<fake::Adapter> adapter_;
    // A copy, so replacing entries leaves the table SelectIwarpModeOps returns untouched. The
    // adapter context points into this member, which is destroyed before adapter_ as it is
    // declared later; TearDown therefore resets the adapter explicitly.
    IWARP_MODE_OPS l2t_ops_{};  // the physical function's, with the fake L2T entries
    rdma_address_client client_{};

    void SetUp() override
    {
        g_l2t = {};
        l2t_ops_ = *SelectIwarpModeOps(0);
        l2t_ops_.l2t_add = FakeL2tAdd;
        l2t_ops_.l2t_unref = FakeL2tUnref;

        g7::NetInterfaceConfig lan;
        lan.index = 12;
        // The interface MTU the L2T entry is expected to get as long as no path MTU is set for the
        // destination.
        lan.mtu = 9000;
        lan_ = g7::AddNetInterface(machine_, lan);
        other_ = g7::AddNetInterface(machine_, {});
        adapter_ = std::make_unique<fake::Adapter>(3, lan_, kAdapterMac);
        adapter_->ctx()->IwarpModeOps = &l2t_ops_;

        g7::AddUnicastAddress(machine_, lan_, InetAddress("192.168.1.10"), 24);
        g7::AddUnicastAddress(machine_, lan_, InetAddress("2001:db8::10"), 64);
        g7::AddUnicastAddress(machine_, other_, InetAddress("10.0.0.5"), 8);
        g7::AddRoute(machine_, lan_, InetAddress("0.0.0.0"), 0, InetAddress("192.168.1.1"));
        g7::SetNeighbour(machine_, lan_, InetAddress("192.168.1.1"), g7::NeighbourReachable(kGatewayMac));
        g7::SetNeighbour(machine_, lan_, InetAddress("192.168.1.20"), g7::NeighbourReachable(kPeerMac));
        g7::SetNeighbour(machine_, lan_, InetAddress("192.168.1.30"), g7::NeighbourSilent());
        g7::SetNeighbour(machine_, lan_, InetAddress("192.168.1.40"), g7::NeighbourResolves(kResolvedMac));
        g7::SetNeighbour(machine_, lan_, InetAddress("2001:db8::20"), g7::NeighbourReachable(kPeer6Mac));
        g7::SetNeighbour(machine_, lan_, InetAddress("2001:db8::30"), g7::NeighbourUnreachable());

        ASSERT_EQ(addr_init(), 0);
        // An idle client has a refcount of 1, its own reference. The tests compare against that 1
        // to see that a request gave back the one it took.
        rdma_address_client_init(&client_);
    }

    void TearDown() override
    {
        rdma_address_client_release(&client_);
        adapter_.reset();
        // Requests are allocated under this tag, the one NoMemoryFailsWithoutCallingBack makes
        // fail. The count is taken after the client is released, so a block still live here is a
        // leaked request.
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("cad1")), 0u);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    int Resolve(const char* src, const char* dst, rdma_device_address* addr, Resolved* result)
    {
        const SOCKADDR_INET s = src != nullptr ? InetAddress(src, 4000) : SOCKADDR_INET{};
        const SOCKADDR_INET d = InetAddress(dst, 445);
        return rdma_address_resolve(&client_, src != nullptr ? (const SOCKADDR*)&s : nullptr, (const SOCKADDR*)&d,
                                    addr, 2000, OnResolved, result);
    }
};

struct ResolveCase {
    const char* what;
    const char* src;
    const char* dst;
    int ret;
    // Null in the failing rows. ResolutionOutcomes dereferences it only after the failure branch
    // has moved on to the next row.
    const g7::MacAddress* next_hop;  // the neighbour the L2T entry is made for
};

const ResolveCase kCases[] = {
    {"on-link peer", "192.168.1.10", "192.168.1.20", 0, &kPeerMac},
    {"through the gateway", "192.168.1.10", "198.51.100.7", 0, &kGatewayMac},
    {"neighbour found by resolution", "192.168.1.10", "192.168.1.40", 0, &kResolvedMac},
    {"neighbour that does not answer", "192.168.1.10", "192.168.1.30", -RDMA_EHOSTUNREACH, nullptr},
    {"source on an interface of no adapter", "10.0.0.5", "192.168.1.20", -RDMA_EADDRNOTAVAIL, nullptr},
    {"source nobody has", "192.168.1.99", "192.168.1.20", -RDMA_EADDRNOTAVAIL, nullptr},
    {"any source", "0.0.0.0", "192.168.1.20", -RDMA_EADDRNOTAVAIL, nullptr},
    {"no source", nullptr, "192.168.1.20", -RDMA_EADDRNOTAVAIL, nullptr},
    {"loopback source", "127.0.0.1", "127.0.0.1", -RDMA_EADDRNOTAVAIL, nullptr},
    {"IPv6 on-link peer", "2001:db8::10", "2001:db8::20", 0, &kPeer6Mac},
    {"IPv6 unreachable neighbour", "2001:db8::10", "2001:db8::30", -RDMA_EHOSTUNREACH, nullptr},
    {"IPv6 without a route", "2001:db8::10", "2001:db9::1", -RDMA_EHOSTUNREACH, nullptr},
    {"IPv6 any source", "::", "2001:db8::20", -RDMA_EADDRNOTAVAIL, nullptr},
    {"IPv6 loopback source", "::1", "2001:db8::20", -RDMA_EADDRNOTAVAIL, nullptr},
};

TEST_F(RdmaAddrTest, ResolutionOutcomes)
{
    for (const ResolveCase& c : kCases) {
        SCOPED_TRACE(c.what);
        g_l2t = {};
        rdma_device_address addr{};
        // Set beforehand and compared at the end of the loop: resolution reads the selector but
        // must leave it as the caller gave it.
        addr.if_selector = -1;
        Resolved result;
        EXPECT_EQ(Resolve(c.src, c.dst, &addr, &result), c.ret);
        EXPECT_EQ(g_l2t.refs, 0) << "the L2T reference is dropped at once";
        EXPECT_EQ(client_.refcount, 1) << "the request's client reference is dropped";
        if (c.ret != 0) {
            EXPECT_EQ(result.calls, 0) << "a failure never reaches the callback";
            EXPECT_EQ(g_l2t.adds, 0);
            continue;
        }
        // Checked right after Resolve returns with no waiting, so the callback has to run inside
        // the call, even for the neighbour that is found by resolution.
        EXPECT_EQ(result.calls, 1);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.addr, &addr);
        EXPECT_EQ(result.source, g7::InetAddressText(InetAddress(c.src)));
        EXPECT_EQ(g_l2t.adds, 1);
        EXPECT_EQ(g_l2t.mac, *c.next_hop);
        EXPECT_EQ(g_l2t.destination, g7::InetAddressText(InetAddress(c.dst))) << "made for the destination itself";

        // The expected fields are six address bytes followed by 26 zeros. Comparing all 32 bytes
        // also catches stray data behind the address.
        UCHAR own[32] = {};
        memcpy(own, kAdapterMac.data(), 6);
        UCHAR broadcast[32] = {};
        memset(broadcast, 0xff, 6);
        EXPECT_EQ(memcmp(addr.src_dev_addr, own, 32), 0);
        EXPECT_EQ(memcmp(addr.dst_dev_addr, own, 32), 0) << "the destination hardware address is the adapter's own";
        EXPECT_EQ(memcmp(addr.broadcast, broadcast, 32), 0);
        EXPECT_EQ(addr.dev_type, RDMA_NODE_RNIC);
        EXPECT_EQ(addr.if_selector, -1);
    }
}

TEST_F(RdmaAddrTest, AnAnyOrLoopbackSourceIsReported)
{
    rdma_device_address addr{};
    Resolved result;
    // Drops what set-up traced, so the count of 1 belongs to this one call. The two spaces after
    // LOOPBACK are part of the expected message.
    g7::ClearTrace(machine_);
    EXPECT_EQ(Resolve("127.0.0.1", "192.168.1.20", &addr, &result), -RDMA_EADDRNOTAVAIL);
    EXPECT_EQ(g7::TraceCount(machine_, "could not find LOOPBACK  IP - EADDRNOTAVAIL"), 1u);
}

TEST_F(RdmaAddrTest, TheL2tEntryGetsThePathMtuOrTheInterfaceMtu)
{
    rdma_device_address addr{};
    addr.if_selector = -1;
    Resolved result;
    ASSERT_EQ(Resolve("192.168.1.10", "192.168.1.20", &addr, &result), 0);
    EXPECT_EQ(g_l2t.mtu, 9000u);
    // The selector is if_selector passed on as an unsigned value: -1 becomes 0xFFFFFFFF.
    EXPECT_EQ(g_l2t.selector, 0xFFFFFFFFu);
    // With a path MTU known, 1400 replaces the interface's 9000. The second resolution makes a new
    // entry, so the probe shows the new value.
    g7::SetPathMtu(machine_, lan_, InetAddress("192.168.1.20"), 1400);
    ASSERT_EQ(Resolve("192.168.1.10", "192.168.1.20", &addr, &result), 0);
    EXPECT_EQ(g_l2t.mtu, 1400u);
}

TEST_F(RdmaAddrTest, AnAdapterThatIsShutDownOwnsNoAddress)
{
    // The address, route and neighbour are all still in place. The state alone makes the look-up
    // skip this adapter, hence the error for an unowned source and not the one for an unreachable
    // host.
    adapter_->ctx()->MiniportState = G7NIC_MP_STATE_SHUTDOWN;
    rdma_device_address addr{};
    Resolved result;
    EXPECT_EQ(Resolve("192.168.1.10", "192.168.1.20", &addr, &result), -RDMA_EADDRNOTAVAIL);
    EXPECT_EQ(result.calls, 0);
}

// The adapter address resolution finds comes held: its halt waits for the holder, and
// every resolution lets go of it once done.
TEST_F(RdmaAddrTest, AnAdapterFoundByAddressIsHeldAgainstItsHalt)
{
    NicCtx* ctx = adapter_->ctx();
    rdma_device_address addr{};
    Resolved result;
    // A success, a neighbour that stays silent and an IPv6 destination for an IPv4 source take
    // different ways out. The results are ignored because only the hold counts here.
    for (const char* dst : {"192.168.1.20", "192.168.1.30", "2001:db8::20"})
        (void)Resolve("192.168.1.10", dst, &addr, &result);
    const SOCKADDR_INET mine = InetAddress("2001:db8::10");
    (void)rdma_translate_ip((const SOCKADDR*)&mine, &addr);
    // A rundown count keeps its active flag in bit 0 and the references above it, so 0 means no
    // holder and no rundown under way.
    EXPECT_EQ(ctx->AddressLookups.Count, 0u) << "a resolution kept its hold";

    NicCtx* found = tarnet_find_adapter_by_ip((const SOCKADDR*)&mine, 0);
    ASSERT_EQ(found, ctx);
    std::atomic<bool> ran_down{false};
    // The wait blocks until the holder lets go, and this test is the holder. Run on the same
    // thread it would never return.
    std::thread halt([&] {
        g7::MachineScope scope(machine_, 1);
        ExWaitForRundownProtectionRelease(&ctx->AddressLookups);
        ran_down = true;
    });
    // Until the halt's wait has begun (the rundown's active bit).
    while ((__atomic_load_n(&ctx->AddressLookups.Count, __ATOMIC_ACQUIRE) & 1) == 0) std::this_thread::yield();
    // Gives the halt time to go on wrongly before ran_down is read.
    machine_.Advance(g7::Milliseconds(100));
    EXPECT_FALSE(ran_down) << "the halt went on under a holder";
    // Once a rundown has begun, new references are refused, so the look-up cannot hand out the
    // adapter even though the address still matches.
    NicCtx* late = tarnet_find_adapter_by_ip((const SOCKADDR*)&mine, 0);
    EXPECT_EQ(late, nullptr) << "found while it halts";
    tarnet_put_adapter(late);
    // This put ends the halt's wait. It has to come before the join, which would otherwise block
    // for good.
    tarnet_put_adapter(found);
    halt.join();
    EXPECT_TRUE(ran_down);
    // A finished rundown goes on refusing references until it is initialised again, so the adapter
    // is put back into its usual state before TearDown destroys it.
    ExReInitializeRundownProtection(&ctx->AddressLookups);
}

TEST_F(RdmaAddrTest, TranslateIpFindsTheOwningAdapter)
{
    rdma_device_address addr{};
    const SOCKADDR_INET mine = InetAddress("2001:db8::10");
    // Translation takes just the local address: no route or neighbour is involved, and the
    // destination field keeps the zeros it was given.
    ASSERT_EQ(rdma_translate_ip((const SOCKADDR*)&mine, &addr), 0);
    EXPECT_EQ(memcmp(addr.src_dev_addr, kAdapterMac.data(), 6), 0);
    EXPECT_EQ(addr.dev_type, RDMA_NODE_RNIC);
    EXPECT_EQ(addr.dst_dev_addr[0], 0) << "no destination given";

    // A local address too, but on the interface without an adapter, so owning the address is not
    // enough.
    const SOCKADDR_INET theirs = InetAddress("10.0.0.5");
    g7::ClearTrace(machine_);
    EXPECT_EQ(rdma_translate_ip((const SOCKADDR*)&theirs, &addr), -RDMA_EADDRNOTAVAIL);
    EXPECT_EQ(g7::TraceCount(machine_, "could not find dev for IP - EADDRNOTAVAIL"), 1u);

    // The six given bytes are followed by zeros from the initialiser, so the full 32-byte field
    // can be compared after the copy.
    const UCHAR peer[32] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
    ASSERT_EQ(rdma_copy_addr(&addr, adapter_->ctx(), peer), 0);
    EXPECT_EQ(memcmp(addr.dst_dev_addr, peer, 32), 0);
}

TEST_F(RdmaAddrTest, NoMemoryFailsWithoutCallingBack)
{
    // Makes the request's own allocation fail. The error must come back as the return value, with
    // the client reference given up again, or releasing the client would find one too many.
    g7::InjectFault(machine_, "pool:cad1");
    rdma_device_address addr{};
    Resolved result;
    EXPECT_EQ(Resolve("192.168.1.10", "192.168.1.20", &addr, &result), -RDMA_ENOMEM);
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(client_.refcount, 1);
    // A cancel finds nothing to cancel: no request outlives its call.
    rdma_address_cancel(&addr);
}

}  // namespace
