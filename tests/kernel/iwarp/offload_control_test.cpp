// The lower layer against the simulated adapter: the bytes of every request it builds
// (written out here by hand from their layouts), servers opened and closed with their
// replies on an RDMA queue, filters programmed, answered, refused and deleted, the
// receive filters' waits for a reply that comes late or never, and hit counts.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <g7_formats.h>

#include "../nic/adapter_fixture.h"
#include "g7/frames.h"
#include "g7/ndis_receive.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/filter.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/rx_filter.h"
#include "iwarp/rx_handler_seams.h"
#include "iwarp/server.h"
#include "iwarp/tx_completion_seams.h"
#include "nic/mode_ops.h"
#include "nic/teardown.h"
#include "rdma/mem.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What reached the provider's receive entry from the RDMA queues.
std::vector<Bytes>* g_received;
int Receive(xriw_uld_context*, const UCHAR* Entry, NicRxBufList*)
{
    g_received->emplace_back(Entry, Entry + 64);
    return 0;
}
NTSTATUS ProviderStarts() { return STATUS_SUCCESS; }
void ProviderStops() {}
int g_deviceMark;
// The device's place is taken by a mark: nothing may wake its transmit waiter.
void NoTxWaiter(NicCtx*) {}

std::vector<pkt_ctx*>* g_completed;
void Completed(NicCtx*, pkt_ctx* Packet) { g_completed->push_back(Packet); }

// A hand-written request: bytes at their offsets, the rest zero.
struct Expected {
    Bytes bytes;
    explicit Expected(size_t size) : bytes(size, 0) {}
    Expected& At(size_t offset, std::initializer_list<uint8_t> b)
    {
        std::copy(b.begin(), b.end(), bytes.begin() + (long)offset);
        return *this;
    }
};

class OffloadControlTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_InitTestHook = ProviderStarts;
        G7Ndk_ExitTestHook = ProviderStops;
        xriw_uld_rx_handlerTestHook = Receive;
        G7Iwarp_TxCompletionNotifyTestHook = NoTxWaiter;
        g_received = &received_;
        g_completed = &completed_;
        savedFlags_ = WindbgTraceFlags;
        WindbgTraceFlags |= TRACE_FLAG_VMQ | TRACE_FLAG_NDK_QP;
    }
    void TearDown() override
    {
        Stop();
        WindbgTraceFlags = savedFlags_;
        xriw_uld_rx_handlerTestHook = nullptr;
        G7Iwarp_TxCompletionNotifyTestHook = nullptr;
        G7Ndk_InitTestHook = nullptr;
        G7Ndk_ExitTestHook = nullptr;
        NicAdapterTest::TearDown();
    }

    // A running adapter with RDMA queues, a request pool and an iWARP device's place
    // taken (so that its RDMA queues hand their messages on).
    void Start(g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9))
    {
        a_ = AddBusAdapter(std::move(config));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        n_ = nic(a_);
        ASSERT_GE(n_->QueueCounts.RxRdma, 1u);
        ASSERT_EQ(G7Iwarp_CreatePktCtxPool(n_), STATUS_SUCCESS);
        n_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_deviceMark);
    }

    // Halts and removes the adapter, its pool and device place given back first.
    void Stop()
    {
        if (n_ != nullptr) {
            G7Iwarp_DeletePktCtxPool(n_);
            n_->UldContext = nullptr;
            n_ = nullptr;
        }
        DropAdapters();
        seen_ = 0;
    }

    CommonCtx* common() { return &n_->Common; }
    lld_port* port() { return &n_->Common.LldPort; }
    tid_tables* tids() { return n_->Common.TidTables; }
    ULONG RdmaQueue() { return n_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId; }
    USHORT EventQueue() { return (USHORT)n_->FwEventQue.Header.RelQueueId; }
    filter_entry* Entry(ULONG index) { return G7Nic_FilterEntry(common(), index); }
    LONG State(ULONG index) { return InterlockedCompareExchange(&Entry(index)->State, 0, 0); }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    // The requests the adapter took since the last call.
    std::vector<Bytes> Requests()
    {
        std::vector<g7::SimOffloadRequest> all = sim(a_).OffloadRequests();
        std::vector<Bytes> out;
        for (size_t i = seen_; i < all.size(); i++) out.push_back(all[i].bytes);
        seen_ = all.size();
        return out;
    }
    Bytes OnlyRequest()
    {
        std::vector<Bytes> r = Requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Bytes{} : r.front();
    }
    // The server replies that reached the provider since the last call: {opcode, stid, status}.
    std::vector<std::vector<ULONG>> Replies()
    {
        machine().Drain();
        std::vector<std::vector<ULONG>> out;
        for (const Bytes& e : received_) out.push_back({e[0], G7GetBe32(e.data() + 8) & 0xFFFFFF, e[8 + 7]});
        received_.clear();
        return out;
    }

    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    size_t seen_ = 0;
    std::vector<Bytes> received_;
    std::vector<pkt_ctx*> completed_;
    ULONG savedFlags_ = 0;
};

TEST_F(OffloadControlTest, EveryRequestCarriesTheBytesOfItsLayout)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.port_ids[VBD_PORT_ID_PORT_INDEX] = 5;  // the hardware port
    config.port_ids[4] = 1;                       // the transmit channel
    Start(config);
    const ULONG kQueue = 0x21;
    const ULONG ip = 0x0302010A;  // 10.1.2.3 as a socket address holds it
    const USHORT portNumber = 0x4515;  // 5445 in network order
    const UCHAR ip6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

    ASSERT_EQ(G7Iwarp_CreateServer(port(), 4100, ip, portNumber, kQueue), 0);
    EXPECT_EQ(OnlyRequest(), Expected(48)
                                 .At(0, {0x05, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x03})
                                 .At(16, {0x01, 0x00, 0x10, 0x04, 0x15, 0x45, 0x00, 0x00, 0x0a, 0x01, 0x02, 0x03})
                                 .At(32, {0, 0, 0, 0, 0, 0, 0, 0x04})
                                 .At(40, {0, 0, 0, 0, 0x00, 0x40, 0x00, 0x85})
                                 .bytes);
    // IPv6, as a physical function and as a virtual function (whose servers answer
    // only for its MAC-address entry, 0x2A).
    // The PF's operations as they are, only the personality word told VF.
    const NIC_MODE_OPS* pf = n_->NicModeOps;
    NIC_MODE_OPS vfWord = *pf;
    vfWord.IsVfMode = 1;
    for (bool vf : {false, true}) {
        SCOPED_TRACE(vf ? "VF" : "PF");
        port()->UnicastMacIndex = 0x2A;
        // The adapter's answers reach DPCs that read the operations too: the operations
        // change only while none runs.
        machine().Drain();
        n_->NicModeOps = vf ? &vfWord : pf;
        ASSERT_EQ(G7Iwarp_CreateServer6(port(), 4102, ip6, portNumber, kQueue), 0);
        machine().Drain();
        n_->NicModeOps = pf;
        EXPECT_EQ(OnlyRequest(), Expected(80)
                                     .At(0, {0x05, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x05})
                                     .At(16, {0x81, 0x00, 0x10, 0x06, 0x15, 0x45, 0x00, 0x00})
                                     .At(24, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})
                                     .At(56, {0, 0, 0, vf ? (uint8_t)0x02 : (uint8_t)0, vf ? (uint8_t)0xA0 : (uint8_t)0, 0,
                                              0, 0x04})
                                     .At(64, {0, 0, 0, 0, 0x00, 0x40, 0x00, 0x85})
                                     .bytes);
    }
    pkt_ctx* p = G7Iwarp_AllocPktCtxChain(n_, 2);
    ASSERT_NE(p, nullptr);
    pkt_ctx* second = p->ChainNext;
    ASSERT_EQ(G7Iwarp_RemoveServer(p, port(), 4102, kQueue, 1, Completed), 0);
    EXPECT_EQ(OnlyRequest(), Expected(32)
                                 .At(0, {0x05, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x02})
                                 .At(16, {0x09, 0x00, 0x10, 0x06, 0x40, 0x21, 0x00, 0x00})
                                 .bytes);
    ASSERT_EQ(G7Iwarp_RemoveTid(second, port(), nullptr, 0x1234, Completed, nullptr), 0);
    EXPECT_EQ(OnlyRequest(), Expected(32)
                                 .At(0, {0x05, 0x00, 0x00, 0x08, 0x00, 0x12, 0x34, 0x02})
                                 .At(16, {0x1A, 0x00, 0x12, 0x34})
                                 .bytes);
    machine().Drain();
    EXPECT_EQ(completed_, (std::vector<pkt_ctx*>{p, second}));
    EXPECT_EQ(sim(a_).ReleasedTids(), std::vector<ULONG>{0x1234});
    G7Iwarp_FreePktCtxChain(n_, p);  // both: the chain link still names the second

    // The egress-context cache flush, a 64-byte mailbox command.
    const size_t mailbox = sim(a_).MailboxLog().size();
    EXPECT_EQ(tarnet_flush_eq_cache(common()), 0);
    ASSERT_EQ(sim(a_).MailboxLog().size(), mailbox + 1);
    EXPECT_EQ(sim(a_).MailboxLog().back(), Expected(64).At(0, {0x01, 0xC0, 0x00, 0x08, 0, 0, 0, 0x04}).At(12, {0x40}).bytes);
    EXPECT_EQ(sim(a_).EgressCacheFlushes(), 1u);

    // Filters (filter tid 8192 + index, reply queue: the firmware event queue).
    const USHORT ev = EventQueue();
    const uint8_t evHi = (uint8_t)(ev >> 8), evLo = (uint8_t)ev;
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 2, 0x123, 0x15, 0, 0, 0), 0);
    EXPECT_EQ(OnlyRequest(), Expected(128)
                                 .At(0, {0x02, 0, 0, 0, 0, 0, 0, 0x08})
                                 .At(16, {0x02, 0x00, 0x21, 0x23, 0x02, 0x80, 0x80, 0x00})
                                 .At(28, {0x00, 0x00, evHi, evLo, 0x0A, 0xFF, 0xC0, 0x07})
                                 .bytes);
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 3, 0x210, 0, 1, 0, 0), 0);
    EXPECT_EQ(OnlyRequest(), Expected(128)
                                 .At(0, {0x02, 0, 0, 0, 0, 0, 0, 0x08})
                                 .At(16, {0x02, 0x00, 0x32, 0x10, 0x02, 0x80, 0x80, 0x00})
                                 .At(28, {0x00, 0x00, evHi, evLo, 0x00, 0x00, 0x0B, 0xC0, 0x2F, 0xFF, 0x00, 0x00})
                                 .bytes);
    for (ULONG vxlanPort : {4789u, 8472u}) {
        SCOPED_TRACE(vxlanPort);
        n_->Config.VxLanPort = vxlanPort;
        ASSERT_EQ(G7Nic_RemoveFilter(common(), 1), 0);
        machine().Drain();
        Requests();  // the delete of the previous one
        ASSERT_EQ(G7Nic_CreateL2Filter(common(), 1, 0x210, 0, 0, 1, 0), 0);
        Expected vx(128);
        vx.At(0, {0x02, 0, 0, 0, 0, 0, 0, 0x08})
            .At(16, {0x02, 0x00, 0x12, 0x10, 0x02, 0x80, 0x80, 0x00})
            .At(28, {0x00, 0x00, evHi, evLo, 0x00, 0x00, 0x0B, 0xC0, 0x11, 0xFF, 0x00, 0x00})
            .At(112, {(uint8_t)(vxlanPort >> 8), (uint8_t)vxlanPort, 0xFF, 0xFF});
        EXPECT_EQ(OnlyRequest(), vx.bytes);
        machine().Drain();
    }
    // An IPv6 server filter for [fd00::2]:5445 on VLAN 100, from hardware port 5: the
    // first block of server-filter tids (64-67 after the 64 server tids), so entry 64.
    const int sftid = G7Iwarp_AllocSftid(nullptr, tids(), TID_FAMILY_IPV6, this);
    ASSERT_EQ(sftid, 4096 + 64);
    SOCKADDR_IN6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = portNumber;
    address.sin6_addr.u.Byte[0] = 0xfd;
    address.sin6_addr.u.Byte[15] = 2;
    ASSERT_EQ(G7Iwarp_CreateServerFilter(port(), sftid, (const SOCKADDR*)&address, 0x6400, 0x30, 5, 7), 0);
    Expected server(128);
    server.At(0, {0x02, 0, 0, 0, 0, 0, 0, 0x08})
        .At(16, {0x02, 0x04, 0x08, 0x30, 0x02, 0x80, 0x00, 0x00})
        .At(28, {0x28, 0x00, evHi, evLo, 0x00, 0x00, 0x0B, 0xC0})
        .At(40, {0x00, 0x64, 0xFF, 0xFF})
        .At(48, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})
        .At(64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})
        .At(112, {0x15, 0x45, 0xFF, 0xFF});
    EXPECT_EQ(OnlyRequest(), server.bytes);
    // Its delete: the tid, the IPv6 bit and the delete bit, the reply queue at 30.
    machine().Drain();
    ASSERT_EQ(G7Iwarp_RemoveServerFilter(port(), sftid), 0);
    EXPECT_EQ(OnlyRequest(), Expected(128)
                                 .At(0, {0x02, 0, 0, 0, 0, 0, 0, 0x08})
                                 .At(16, {0x02, 0x04, 0x08, 0x00, 0x80, 0x00, 0x00, 0x00})
                                 .At(28, {0x00, 0x00, evHi, evLo})
                                 .bytes);
    machine().Drain();
    EXPECT_EQ(sim(a_).UnhandledOffloadRequests(), 0u);
}

TEST_F(OffloadControlTest, AServerIsOpenedAndClosedWithItsRepliesOnTheRdmaQueue)
{
    Start();
    const ULONG queue = RdmaQueue();
    const ULONG st03 = RDMA_TAG("st03");
    const ULONG ip = 0x0302010A;
    ASSERT_EQ(G7Iwarp_CreateServer(port(), 4100, ip, 0x4515, queue), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_PASS_OPEN_RPL, 4100, 0}}));
    // The request was a pool block: the adapter took it and the completion freed it.
    EXPECT_EQ(g7::PoolLiveCount(machine(), st03), 0u);
    ASSERT_EQ(sim(a_).Servers().size(), 1u);
    EXPECT_EQ(sim(a_).Servers()[0].port, 5445);

    // The adapter refuses the same stid again (22: in use) and a tid outside the server
    // range (1); neither leaves a server.
    ASSERT_EQ(G7Iwarp_CreateServer(port(), 4100, ip, 0x4615, queue), 0);
    ASSERT_EQ(G7Iwarp_CreateServer(port(), 77, ip, 0x4715, queue), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_PASS_OPEN_RPL, 4100, 22},
                                                          {G7NIC_CPL_PASS_OPEN_RPL, 77, 1}}));
    EXPECT_EQ(sim(a_).Servers().size(), 1u);

    // Closing takes a spare context, which comes back through its completion.
    pkt_ctx* p = G7Iwarp_AllocPktCtxChain(n_, 1);
    ASSERT_EQ(G7Iwarp_RemoveServer(p, port(), 4100, queue, 0, Completed), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_CLOSE_LISTSRV_RPL, 4100, 0}}));
    EXPECT_TRUE(sim(a_).Servers().empty());
    EXPECT_EQ(completed_, std::vector<pkt_ctx*>{p});
    // A server of another family, or one that is gone, is not closed.
    const UCHAR ip6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    ASSERT_EQ(G7Iwarp_CreateServer6(port(), 4102, ip6, 0x4515, queue), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_PASS_OPEN_RPL, 4102, 0}}));
    ASSERT_EQ(G7Iwarp_RemoveServer(p, port(), 4102, queue, 0, Completed), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_CLOSE_LISTSRV_RPL, 4102, 1}}));
    ASSERT_EQ(G7Iwarp_RemoveServer(p, port(), 4100, queue, 0, Completed), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_CLOSE_LISTSRV_RPL, 4100, 1}}));
    EXPECT_EQ(completed_.size(), 3u);
    G7Iwarp_FreePktCtxChain(n_, p);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("st01")), 0u);

    // A request block that cannot be had.
    g7::InjectFault(machine(), "pool:st03");
    EXPECT_EQ(G7Iwarp_CreateServer(port(), 4104, ip, 0x4515, queue), -12);
}

// A function attached anew starts with empty tid tables: the adapter must have forgotten
// the servers and filters of before, or it would refuse the same stid as in use and
// steer by a filter the driver thinks free.
TEST_F(OffloadControlTest, APowerCycleLeavesNoServerOrFilterBehind)
{
    Start();
    const ULONG ip = 0x0302010A;
    ASSERT_EQ(G7Iwarp_CreateServer(port(), 4100, ip, 0x4515, RdmaQueue()), 0);
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 4, n_->RespQue[0].Header.AbsQueueId, 1, 0, 0, 0), 0);
    machine().Drain();
    ASSERT_EQ(Replies().size(), 1u);
    ASSERT_EQ(sim(a_).Servers().size(), 1u);
    ASSERT_EQ(sim(a_).Filters().size(), 1u);

    // Neither is given back before the power-down; the stand-in device leaves first.
    n_->UldContext = nullptr;
    ASSERT_EQ(G7Nic_PowerDown(n_), STATUS_SUCCESS);
    ASSERT_EQ(G7Nic_PowerUp(n_), STATUS_SUCCESS);
    n_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_deviceMark);
    machine().Drain();
    EXPECT_TRUE(sim(a_).Servers().empty());
    EXPECT_TRUE(sim(a_).Filters().empty());
    EXPECT_EQ(State(4), 0);

    ASSERT_EQ(G7Iwarp_CreateServer(port(), 4100, ip, 0x4515, RdmaQueue()), 0);
    EXPECT_EQ(Replies(), (std::vector<std::vector<ULONG>>{{G7NIC_CPL_PASS_OPEN_RPL, 4100, 0}}));
}

TEST_F(OffloadControlTest, AnL2FilterIsPendingUntilAnsweredThenValidAndItsDeleteFreesIt)
{
    Start();
    const ULONG queue = n_->RespQue[0].Header.AbsQueueId;
    sim(a_).WithholdOffloadReplies(true);
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 4, queue, 1, 0, 0, 1), 0);
    EXPECT_EQ(State(4), (LONG)(FILTER_STATE_LOCKED | FILTER_STATE_PENDING));
    // Pending and locked, the entry takes no other create or delete.
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), 4, queue, 1, 0, 0, 1), -1);
    EXPECT_EQ(tarnet_remove_filter_entry(common(), 4), -1);
    EXPECT_EQ(sim(a_).ReleaseOffloadReplies(), 1u);
    machine().Drain();
    EXPECT_EQ(State(4), (LONG)(FILTER_STATE_LOCKED | FILTER_STATE_VALID));
    ASSERT_EQ(sim(a_).Filters().size(), 1u);
    EXPECT_TRUE(sim(a_).Filters()[0].ipv6);

    ASSERT_EQ(G7Nic_RemoveFilter(common(), 4), 0);
    EXPECT_EQ(State(4), (LONG)(FILTER_STATE_VALID | FILTER_STATE_PENDING));
    EXPECT_EQ(sim(a_).ReleaseOffloadReplies(), 1u);
    machine().Drain();
    EXPECT_EQ(State(4), 0);
    EXPECT_EQ(Entry(4)->Match.Control, 0u);
    EXPECT_TRUE(sim(a_).Filters().empty());
    // An entry never programmed has nothing to delete and sends nothing.
    Requests();
    EXPECT_EQ(G7Nic_RemoveFilter(common(), 5), 0);
    EXPECT_TRUE(Requests().empty());
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("st02")) + g7::PoolLiveCount(machine(), RDMA_TAG("st04")), 0u);
}

// A filter that switches through an L2T entry carries the entry's index in the low half
// of word 20, ORed into the flags there; one without an entry carries the flags alone.
TEST_F(OffloadControlTest, AFiltersL2tEntryIndexGoesWithItsFlags)
{
    Start();
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 2, 0x123, 0x15, 0, 0, 0), 0);
    const Bytes plain = OnlyRequest();
    machine().Drain();
    l2t_entry entry{};
    entry.hw_index = 0x1A5;
    Entry(2)->L2tEntry = &entry;
    ASSERT_EQ(tarnet_send_filter_wr(common(), 2), 0);
    const Bytes withL2t = OnlyRequest();
    machine().Drain();
    Entry(2)->L2tEntry = nullptr;
    ASSERT_EQ(withL2t.size(), plain.size());
    EXPECT_EQ(G7GetBe32(withL2t.data() + 20), G7GetBe32(plain.data() + 20) | 0x1A5);
    Bytes rest = withL2t;
    G7PutBe32(rest.data() + 20, G7GetBe32(plain.data() + 20));
    EXPECT_EQ(rest, plain) << "nothing else differs";
}

TEST_F(OffloadControlTest, TheReplysStatusDecidesWhatBecomesOfTheEntry)
{
    Start();
    const ULONG base = tids()->ftid_base;
    const ULONG entries = tids()->nftids + tids()->nsftids;
    struct Case {
        const char* name;
        ULONG tid;
        UCHAR byte6;  // status in bits 7-5
        UCHAR smt;
        LONG after;  // the entry's state, from locked and pending
        const char* message;
    };
    const Case cases[] = {
        {"programmed", base + 7, 1 << 5, 0x9C, (LONG)(FILTER_STATE_LOCKED | FILTER_STATE_VALID | 0x9C << 3), nullptr},
        {"deleted", base + 7, 2 << 5, 0, 0, nullptr},
        {"SMT full", base + 7, 3 << 5, 0, 0, "filter 7 setup failed due to full SMT"},
        {"an error", base + 7, 5 << 5, 0, 0, "filter 7 setup failed with error 5"},
        {"an error with the top bit", base + 7, 0xE0, 0, 0, "filter 7 setup failed with error 7"},
        {"a tid just below the filters", base - 1, 1 << 5, 0, -1, nullptr},
        {"a tid past the table", base + entries, 1 << 5, 0, -1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filter_entry* e = Entry(7);
        e->State = FILTER_STATE_LOCKED | FILTER_STATE_PENDING;
        e->Match.Control = FILTER_CTRL_IPV6;
        UCHAR reply[16] = {};
        G7PutBe32(reply, G7CplWord(G7NIC_CPL_SET_TCB_RPL, c.tid));
        reply[6] = c.byte6;
        reply[12] = c.smt;
        const size_t before = c.message ? Traced(c.message) : 0;
        G7Iwarp_FilterRpl(common(), reply);
        const LONG expected = c.after < 0 ? (LONG)(FILTER_STATE_LOCKED | FILTER_STATE_PENDING) : c.after;
        EXPECT_EQ(State(7), expected);
        EXPECT_EQ(e->Match.Control, c.after == 0 ? 0u : FILTER_CTRL_IPV6);
        if (c.message) {
            EXPECT_EQ(Traced(c.message), before + 1);
        }
    }
    Entry(7)->State = 0;

    // Through the adapter: a refused filter leaves its entry free.
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, 3);
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 9, 0x20, 1, 0, 0, 0), 0);
    machine().Drain();
    EXPECT_EQ(State(9), 0);
    EXPECT_TRUE(sim(a_).Filters().empty());
}

TEST_F(OffloadControlTest, FiltersAreRefusedByRangeOwnerAndFilterMode)
{
    // One server-filter tid: the table's last entry (F) is an L2 filter's too.
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.adapter.nsftids = 1;
    Start(config);
    const ULONG f = tids()->nftids;
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), f, 0x20, 1, 0, 0, 0), 0);
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), f + 1, 0x20, 1, 0, 0, 0), -7);
    machine().Drain();
    Stop();

    // Two: the first server-filter entry is refused, as is a filter outside the mode.
    config.adapter.nsftids = 2;
    config.adapter.filter_mode &= ~G7NIC_FILTER_MODE_MAC_INDEX;
    Start(config);
    Requests();
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), tids()->nftids, 0x20, 1, 0, 0, 0), -7);
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), 3, 0x20, 1, 0, 0, 0), -95);
    EXPECT_EQ(State(3), 0);
    EXPECT_TRUE(Requests().empty());
    // A server filter's tid must be a server-filter tid: a plain server tid would name an
    // entry beyond the table.
    SOCKADDR_IN address = {};
    address.sin_family = AF_INET;
    EXPECT_EQ(G7Iwarp_CreateServerFilter(port(), 4096, (const SOCKADDR*)&address, 0, 0x20, 0, 0), -7);
    EXPECT_EQ(G7Iwarp_CreateServerFilter(port(), 4096 + 64 + 2, (const SOCKADDR*)&address, 0, 0x20, 0, 0), -7);
    EXPECT_TRUE(Requests().empty());

    // The checks of what a filter matches, field by field.
    struct Case {
        const char* name;
        ULONG mode, ingress;
        void (*set)(filter_match&);
        int result;
    };
    const ULONG all = 0x3FF;
    const Case cases[] = {
        {"every field in the mode", all, 0, [](filter_match& s) { G7Nic_FilterSet(&s.Mask, FILTER_FIELD_MAC_INDEX, 0x1ff); }, 0},
        {"MAC index outside the mode", all & ~0x80u, 0,
         [](filter_match& s) { G7Nic_FilterSet(&s.Mask, FILTER_FIELD_MAC_INDEX, 0x1ff); }, -95},
        {"a mask alone uses its field", all & ~0x100u, 0,
         [](filter_match& s) { G7Nic_FilterSet(&s.Mask, FILTER_FIELD_E, 7); }, -95},
        {"outer VLAN outside VNIC mode", all, 0, [](filter_match& s) { G7Nic_FilterSet(&s.Value, FILTER_FIELD_C, 1); }, 0},
        {"outer VLAN in VNIC mode", all, 0x800, [](filter_match& s) { G7Nic_FilterSet(&s.Value, FILTER_FIELD_C, 1); },
         -95},
        {"function match outside VNIC mode", all, 0, [](filter_match& s) { G7Nic_FilterSet(&s.Mask, FILTER_FIELD_C2, 1); },
         -95},
        {"function match without the mode bit", all & ~0x4u, 0x800,
         [](filter_match& s) { G7Nic_FilterSet(&s.Mask, FILTER_FIELD_C2, 1); }, -95},
        {"both", all, 0x800,
         [](filter_match& s) {
             G7Nic_FilterSet(&s.Mask, FILTER_FIELD_C2, 1);
             G7Nic_FilterSet(&s.Mask, FILTER_FIELD_C, 1);
         },
         -95},
        {"physical function 8", all, 0x800, [](filter_match& s) { G7Nic_FilterSet(&s.Value, FILTER_FIELD_H, 8); }, -34},
        {"physical function 7", all, 0x800, [](filter_match& s) { G7Nic_FilterSet(&s.Value, FILTER_FIELD_H, 7); }, 0},
        {"virtual function 0x80", all, 0x800, [](filter_match& s) { G7Nic_FilterSet(&s.Value, FILTER_FIELD_VF, 0x80); },
         -34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        common()->FilterMode = c.mode;
        common()->IngressConfig = c.ingress;
        filter_match s = {};
        c.set(s);
        EXPECT_EQ(tarnet_check_filter_match(common(), &s), c.result);
    }
    // The function match's masks are narrowed to the hardware's widths.
    filter_match s = {};
    G7Nic_FilterSet(&s.Mask, FILTER_FIELD_H, 0xFF);
    G7Nic_FilterSet(&s.Mask, FILTER_FIELD_VF, 0xFF);
    EXPECT_EQ(tarnet_check_filter_match(common(), &s), 0);
    EXPECT_EQ(G7Nic_FilterGet(&s.Mask, FILTER_FIELD_H), 7u);
    EXPECT_EQ(G7Nic_FilterGet(&s.Mask, FILTER_FIELD_VF), 0x7Fu);
}

TEST_F(OffloadControlTest, ReceiveFiltersWaitForLateRepliesAndGiveUpOnNone)
{
    Start();
    NicRespQue* queue = &n_->RespQue[1];
    G7NIC_RX_FILTER& slot = n_->RxFilters[5];
    slot.Ftid = G7Nic_AllocFtid(tids(), TID_FAMILY_IPV4);
    slot.Ftid6 = G7Nic_AllocFtid(tids(), TID_FAMILY_IPV6);
    slot.DestIdx = 1;
    slot.VlanId = 0;
    ASSERT_GE(slot.Ftid, 0);
    ASSERT_GE(slot.Ftid6, 0);

    // The firmware answers each request 2 ms late: the start waits about ten polls per
    // filter.
    sim(a_).SetOffloadReplyDelay(2000);
    g7::Ticks start = machine().Now();
    EXPECT_EQ(G7Nic_StartFilter(n_, queue, 5), 0);
    g7::Ticks waited = machine().Now() - start;
    EXPECT_GE(waited, g7::Milliseconds(4));
    EXPECT_LT(waited, g7::Milliseconds(6));
    EXPECT_EQ(slot.Started, 1);
    EXPECT_EQ(sim(a_).Filters().size(), 2u);
    EXPECT_EQ(Traced("started on QueId: " + std::to_string(queue->Header.AbsQueueId)), 2u);
    EXPECT_EQ(G7Nic_StopFilter(n_, 5), 0);
    EXPECT_EQ(slot.Started, 0);
    EXPECT_TRUE(sim(a_).Filters().empty());
    for (LONG id : {slot.Ftid, slot.Ftid6}) EXPECT_EQ(Traced("Filter:" + std::to_string(id) + " stopped"), 1u);

    // A refused filter: the start goes on to the other and then fails.
    sim(a_).SetOffloadReplyDelay(0);
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, 5);
    EXPECT_EQ(G7Nic_StartFilter(n_, queue, 5), -1);
    EXPECT_EQ(slot.Started, 0);
    EXPECT_EQ(Traced("G7Iwarp_FilterRpl(" + std::to_string(slot.Ftid6) + ") returned error"), 1u);
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, std::nullopt);

    // No reply at all: a second, then -110. The entry is given up: a delete follows the
    // create, and their answers, however late, leave no filter steering anywhere and the
    // entry free for its id's next user.
    sim(a_).WithholdOffloadReplies(true);
    start = machine().Now();
    EXPECT_EQ(G7Nic_StartFilter(n_, queue, 5), -110);
    waited = machine().Now() - start;
    EXPECT_GE(waited, g7::Seconds(1));
    EXPECT_LT(waited, g7::Seconds(1) + g7::Milliseconds(100));
    EXPECT_EQ(Traced("Filter:" + std::to_string(slot.Ftid) + " still pending after 1000000 us"), 1u);
    EXPECT_EQ(sim(a_).ReleaseOffloadReplies(), 2u);
    machine().Drain();
    EXPECT_EQ(State(slot.Ftid), 0);
    EXPECT_TRUE(sim(a_).Filters().empty()) << "a late create left a filter nobody owns";
    EXPECT_EQ(G7Nic_StopFilter(n_, 5), 0);
    // The stop of a filter whose delete is never answered gives up the same way.
    sim(a_).WithholdOffloadReplies(false);
    ASSERT_EQ(G7Nic_StartFilter(n_, queue, 5), 0) << "the id answers again";
    sim(a_).WithholdOffloadReplies(true);
    EXPECT_EQ(G7Nic_StopFilter(n_, 5), -110);
    EXPECT_EQ(sim(a_).ReleaseOffloadReplies(), 2u) << "one delete each, none sent again";
    machine().Drain();
    EXPECT_EQ(State(slot.Ftid), 0);
    EXPECT_EQ(State(slot.Ftid6), 0);
    EXPECT_TRUE(sim(a_).Filters().empty());
    sim(a_).WithholdOffloadReplies(false);
    G7Nic_FreeFtid(tids(), slot.Ftid, TID_FAMILY_IPV4);
    G7Nic_FreeFtid(tids(), slot.Ftid6, TID_FAMILY_IPV6);
}

// A stop that comes while the create is still out gives the entry up instead of being
// refused: the delete follows the create, and the answers free the entry, even when the
// adapter refuses both. An abandoned entry's answers: the create's changes nothing while
// the delete is out, the delete's frees it whatever it says, and a filter the create made
// with no delete out is deleted.
TEST_F(OffloadControlTest, AnEntryGivenUpWhileItsCreateIsOutEndsFreeWithNoFilterLeft)
{
    Start();
    const ULONG queue = n_->RespQue[0].Header.AbsQueueId;
    sim(a_).WithholdOffloadReplies(true);
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 4, queue, 1, 0, 0, 0), 0);
    EXPECT_EQ(G7Nic_RemoveFilter(common(), 4), 0);
    EXPECT_NE(State(4) & FILTER_STATE_ABANDONED, 0);
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), 4, queue, 1, 0, 0, 0), -16) << "busy until answered";
    EXPECT_EQ(sim(a_).ReleaseOffloadReplies(), 2u);
    machine().Drain();
    EXPECT_EQ(State(4), 0);
    EXPECT_TRUE(sim(a_).Filters().empty());
    // The same when the adapter refuses both, the create and the delete behind it: the
    // delete's refusal is the entry's last answer, and the id is free again.
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 4, queue, 1, 0, 0, 0), 0);
    EXPECT_EQ(G7Nic_RemoveFilter(common(), 4), 0);
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, 5);
    EXPECT_EQ(sim(a_).ReleaseOffloadReplies(), 2u);
    machine().Drain();
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, std::nullopt);
    EXPECT_EQ(State(4), 0) << "abandoned and busy for ever";
    sim(a_).WithholdOffloadReplies(false);
    EXPECT_EQ(G7Nic_CreateL2Filter(common(), 4, queue, 1, 0, 0, 0), 0) << "the id answers again";
    machine().Drain();
    EXPECT_EQ(G7Nic_RemoveFilter(common(), 4), 0);
    machine().Drain();
    EXPECT_EQ(State(4), 0);
    EXPECT_TRUE(sim(a_).Filters().empty());

    const ULONG base = tids()->ftid_base;
    const LONG gone = (LONG)(FILTER_STATE_ABANDONED | FILTER_STATE_PENDING);
    const LONG deleting = gone | (LONG)FILTER_STATE_DELETE_QUEUED;
    const LONG behind_create = deleting | (LONG)FILTER_STATE_CREATE_OUT;
    struct Case {
        const char* name;
        LONG before;
        UCHAR status;
        LONG after;
        size_t deletes;  // requests sent
    } cases[] = {
        {"the create's answer while the delete is out", deleting, 1, deleting, 0},
        {"the delete's answer", deleting, 2, 0, 0},
        {"the delete refused", deleting, 5, 0, 0},
        {"a failed create ahead of the queued delete", behind_create, 5, deleting, 0},
        {"a late create ahead of the queued delete", behind_create, 1, deleting, 0},
        {"the delete's answer, the create's never came", behind_create, 2, 0, 0},
        {"a failed create with no delete out", gone, 5, 0, 0},
        {"a late create with no delete out: deleted, and freed by the delete's answer", gone, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Requests();
        Entry(6)->State = c.before;
        UCHAR reply[16] = {};
        G7PutBe32(reply, G7CplWord(G7NIC_CPL_SET_TCB_RPL, base + 6));
        reply[6] = static_cast<UCHAR>(c.status << 5);
        G7Iwarp_FilterRpl(common(), reply);
        EXPECT_EQ(State(6), c.after);
        EXPECT_EQ(Requests().size(), c.deletes);
        machine().Drain();
    }
    Entry(6)->State = 0;
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("st04")), 0u);
}

TEST_F(OffloadControlTest, HitCountsAreReadFromTheFiltersBlockInAdapterMemory)
{
    Start();
    // A filter for the frames of the VI's MAC entry, counting hits.
    const ULONG queue = n_->RespQue[0].Header.AbsQueueId;
    const ULONG mac = port()->UnicastMacIndex;
    ASSERT_EQ(G7Nic_CreateL2Filter(common(), 6, queue, mac, 0, 0, 0), 0);
    machine().Drain();
    ULONG64 hits = 99;
    EXPECT_EQ(tarnet_get_filter_hits(common(), 6, &hits), 0);
    EXPECT_EQ(hits, 0u);
    g7::FrameFields f;
    memcpy(f.dst_mac.data(), port()->CurrentMacAddress, 6);
    f.payload_length = 100;
    const Bytes frame = g7::BuildFrame(f);
    for (int i = 0; i < 3; i++) sim(a_).ReceiveFromPort(0, frame.data(), frame.size());
    machine().Drain();
    std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
    EXPECT_EQ(nbls.size(), 3u);
    g7::NdisReturnNetBufferLists(ndis(a_), nbls);
    EXPECT_EQ(sim(a_).ReceiveCounters().steered, 3u);
    EXPECT_EQ(tarnet_get_filter_hits(common(), 6, &hits), 0);
    EXPECT_EQ(hits, 3u);
    EXPECT_EQ(tarnet_get_filter_hits(common(), 7, &hits), -22);  // not valid
    EXPECT_EQ(tarnet_get_filter_hits(common(), tids()->nftids, &hits), -7);
}

}  // namespace
