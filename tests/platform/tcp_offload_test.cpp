// The simulated adapter's offloaded TCP driven with the connection CPLs the iWARP
// provider sends: two adapters on a wire open a connection (ACT_OPEN_REQ against a
// server's PASS_ACCEPT_REQ/RPL), exchange the MPA request and reply as TX_DATA/RX_DATA,
// move into RDMA mode with FW_RI_WR init and carry SEND, WRITE and READ as MPA FPDUs;
// closes in both orders and aborts; the open's failures; and the same against the
// scripted iWARP peer. Every frame on the wire is checked as a TCP stack would take it.
#include <functional>
#include <mutex>

#include "tcp_offload_fixture.h"

namespace {

using namespace tcptest;

constexpr std::array<uint8_t, 6> MacOf(const g7::SimAdapterConfig& c)
{
    return {c.mac_address[0], c.mac_address[1], c.mac_address[2], c.mac_address[3], c.mac_address[4],
            c.mac_address[5]};
}

void L2t(Side& s, ULONG index, const std::array<uint8_t, 6>& mac, USHORT vlan_word = 4095)
{
    std::vector<uint8_t> l2t(32, 0);
    Put32(&l2t[0], G7NIC_L2T_WRITE_REQ_WORD0);
    Put32(&l2t[4], 2);
    l2t[16] = G7NIC_CPL_L2T_WRITE_REQ;
    G7PutBe16(&l2t[22], static_cast<USHORT>(index));
    G7PutBe16(&l2t[24], vlan_word);
    std::memcpy(&l2t[26], mac.data(), 6);
    s.Control(l2t);
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

// Two adapters of one machine on a wire; B listens on 10.0.0.2:5001 (fd00::2 for IPv6).
class TcpPairTest : public ::testing::Test {
protected:
    static constexpr ULONG kCqA = 1030, kCqB = 1031;
    static constexpr ULONG kSqA = 1100, kRqA = 1101, kSqB = 1200, kRqB = 1201;
    static constexpr ULONG kStagA = Stag(3, 0x11), kStagB = Stag(5, 0x22);
    const std::array<uint8_t, 16> kV6A{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const std::array<uint8_t, 16> kV6B{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    g7::SimAdapterConfig config_a_ = Config(), config_b_ = Config();
    std::unique_ptr<Side> a_, b_;
    std::unique_ptr<g7::Wire> wire_;
    std::mutex mu_;
    StreamChecker checker_;

    void SetUp() override
    {
        config_b_.mac_address[4] = 1;
        a_ = std::make_unique<Side>(machine_, config_a_, true);
        b_ = std::make_unique<Side>(machine_, config_b_, true);
        wire_ = std::make_unique<g7::Wire>(a_->adapter(), 0, b_->adapter(), 0);
        wire_->SetFrameObserver([this](bool, const uint8_t* f, size_t n) {
            std::lock_guard<std::mutex> lk(mu_);
            checker_.Frame(f, n);
        });
        L2t(*a_, 7, MacOf(config_b_));
        L2t(*b_, 7, MacOf(config_a_));
        b_->Control(PassOpenReq(kStidBase, false, {10, 0, 0, 2}, 5001, b_->iq()));
        b_->Control(PassOpenReq(kStidBase + 1, true, kV6B, 5001, b_->iq()));
        EXPECT_EQ(Of(b_->Messages(), G7NIC_CPL_PASS_OPEN_RPL).size(), 2u);
    }

    void TearDown() override
    {
        wire_.reset();
        a_.reset();
        b_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    void ExpectClean()
    {
        for (const auto& f : a_->Faults()) ADD_FAILURE() << "A: " << f;
        for (const auto& f : b_->Faults()) ADD_FAILURE() << "B: " << f;
        std::lock_guard<std::mutex> lk(mu_);
        for (const auto& p : checker_.problems()) ADD_FAILURE() << "wire: " << p;
    }

    OpenOptions ActiveOptions(bool ipv6)
    {
        OpenOptions o;
        o.iq = a_->iq();
        o.ipv6 = ipv6;
        if (ipv6) {
            o.local = kV6A;
            o.peer = kV6B;
        }
        return o;
    }

    OpenOptions PassiveOptions()
    {
        OpenOptions o;
        o.iq = b_->iq();
        o.iss = 0x22222223;
        return o;
    }

    // A opens to B and B accepts; both get their establish and send FLOWC. Returns the
    // tids (A's, B's).
    std::pair<ULONG, ULONG> Open(const OpenOptions& oa, const OpenOptions& ob)
    {
        a_->Control(ActOpenReq(oa));
        std::vector<Message> mb = b_->Messages();
        EXPECT_EQ(mb.size(), 1u);
        if (mb.size() != 1) return {0, 0};
        const Message& req = mb[0];
        EXPECT_EQ(req.type, G7NIC_RSP_TYPE_FREE_LIST) << "PASS_ACCEPT_REQ travels in a buffer";
        const uint8_t* r = req.msg();
        EXPECT_EQ(r[0], G7NIC_CPL_PASS_ACCEPT_REQ);
        const ULONG tid_b = G7CplTid(r);
        const size_t ip = oa.ipv6 ? 40 : 20;
        EXPECT_EQ(req.data.size(), G7NIC_PASS_ACCEPT_REQ_SIZE + 14 + ip + 32) << "the SYN's headers follow";
        EXPECT_EQ(G7GetBe32(r + G7NIC_PASS_ACCEPT_HDR_LENGTHS), G7PassAcceptHeaderLengths(true, 14, ULONG(ip)));
        EXPECT_EQ(G7GetBe32(r + G7NIC_PASS_ACCEPT_STID) & 0xFFFFFF, kStidBase + (oa.ipv6 ? 1 : 0));
        EXPECT_EQ(G7GetBe16(r + G7NIC_PASS_ACCEPT_MSS), oa.ipv6 ? 1440 : 1460);
        EXPECT_EQ(r[G7NIC_PASS_ACCEPT_WSCALE], oa.wscale);
        EXPECT_EQ(r[G7NIC_PASS_ACCEPT_SYN_FLAGS],
                  (oa.sack ? G7NIC_PASS_ACCEPT_SYN_SACK : 0) | (oa.timestamps ? G7NIC_PASS_ACCEPT_SYN_TS : 0));
        const uint8_t* syn_tcp = r + G7NIC_PASS_ACCEPT_REQ_SIZE + 14 + ip;
        EXPECT_EQ(G7GetBe32(syn_tcp + 4), oa.iss) << "the SYN carries the driver's ISS";
        EXPECT_EQ(syn_tcp[13], 0x02);

        b_->Control(PassAcceptRpl(tid_b, ob));
        std::vector<Message> ma = a_->Messages();
        EXPECT_EQ(ma.size(), 1u);
        if (ma.size() != 1) return {0, 0};
        const uint8_t* e = ma[0].msg();
        EXPECT_EQ(e[0], G7NIC_CPL_ACT_ESTABLISH);
        const ULONG tid_a = G7CplTid(e);
        EXPECT_EQ(G7GetBe32(e + G7NIC_ESTABLISH_ATID) & 0x3FFF, oa.atid);
        EXPECT_EQ(G7GetBe32(e + G7NIC_ESTABLISH_SND_ISN), oa.iss);
        EXPECT_EQ(G7GetBe32(e + G7NIC_ESTABLISH_RCV_ISN), ob.iss) << "B's SYN-ACK carried the ISS its driver chose";
        EXPECT_EQ(G7GetBe16(e + G7NIC_ESTABLISH_TCP_OPT) >> 12, kMtuIndex1500);
        mb = b_->Messages();
        EXPECT_EQ(mb.size(), 1u);
        if (mb.size() != 1) return {0, 0};
        const uint8_t* p = mb[0].msg();
        EXPECT_EQ(p[0], G7NIC_CPL_PASS_ESTABLISH);
        EXPECT_EQ(G7CplTid(p), tid_b);
        EXPECT_EQ(G7GetBe32(p + G7NIC_ESTABLISH_SND_ISN), ob.iss);
        EXPECT_EQ(G7GetBe32(p + G7NIC_ESTABLISH_RCV_ISN), oa.iss);
        a_->Control(Flowc(tid_a, a_->iq()));
        b_->Control(Flowc(tid_b, b_->iq()));
        return {tid_a, tid_b};
    }
};

TEST_F(TcpPairTest, TwoAdaptersExchangeMpaThenCarrySendWriteAndReadAsFpdus)
{
    Cq cq_a, cq_b;
    Qp qp_a, qp_b;
    ASSERT_EQ(a_->CreateCq(cq_a, kCqA), 0);
    ASSERT_EQ(b_->CreateCq(cq_b, kCqB), 0);
    ASSERT_EQ(a_->CreateQp(qp_a, kSqA, kRqA, kCqA), 0);
    ASSERT_EQ(b_->CreateQp(qp_b, kSqB, kRqB, kCqB), 0);
    Buffer mem_a = a_->Alloc(2 * kPage), mem_b = b_->Alloc(2 * kPage);
    const ULONG all = G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE | G7NIC_TPT_PERM_REMOTE_READ |
                      G7NIC_TPT_PERM_REMOTE_WRITE;
    ASSERT_EQ(a_->RegisterMemory(kStagA, kPd, all, {mem_a.bus, mem_a.bus + kPage}, 0, 2 * kPage), 0);
    ASSERT_EQ(b_->RegisterMemory(kStagB, kPd, all, {mem_b.bus, mem_b.bus + kPage}, 16, 2 * kPage), 0);

    const auto [ta, tb] = Open(ActiveOptions(false), PassiveOptions());
    ASSERT_NE(ta, 0u);

    // The MPA request: streamed to B as RX_DATA; A hears its data acknowledged.
    const Bytes request = MpaFrame("MPA ID Req Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8, {'h', 'i'});
    a_->Control(TxData(ta, request));
    std::vector<Message> ma = a_->Messages();
    ASSERT_EQ(Of(ma, G7NIC_CPL_FW4_ACK).size(), 1u);
    EXPECT_NE(Of(ma, G7NIC_CPL_FW4_ACK)[0].msg()[G7NIC_FW4_ACK_CREDITS], 0);
    std::vector<Message> mb = b_->Messages();
    EXPECT_EQ(RxBytes(mb, tb), request);
    b_->Control(RxDataAck(tb, static_cast<ULONG>(request.size())));

    // B accepts: its QP into RDMA mode first, then the reply; it holds its own messages
    // until the initiator's RTR comes.
    ASSERT_EQ(b_->Init(tb, qp_b, kCqB, kCqB, false, G7NIC_FW_RI_P2P_READ), 0);
    const Bytes reply = MpaFrame("MPA ID Rep Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8);
    b_->Control(TxData(tb, reply));
    EXPECT_EQ(RxBytes(a_->Messages(), ta), reply);
    a_->Control(RxDataAck(ta, static_cast<ULONG>(reply.size())));
    EXPECT_EQ(Of(b_->Messages(), G7NIC_CPL_FW4_ACK).size(), 1u);
    ASSERT_EQ(a_->Init(ta, qp_a, kCqA, kCqA, true, G7NIC_FW_RI_P2P_READ), 0);
    EXPECT_FALSE(b_->adapter().RdmaQpInfo(kSqB)->awaiting_rtr) << "the RTR came as an FPDU";

    // WRITE, READ and SEND over the connection.
    const Bytes data = Pattern(3000, 1);
    std::memcpy(mem_a.va + 500, data.data(), data.size());
    a_->PostSend(qp_a, WriteRequest(kStagB, 3000, {{kStagA, 3000, 500}}, 3000, G7NIC_SQWR_SIGNALED, 0x31));
    EXPECT_EQ(std::memcmp(mem_b.va + 3000, data.data(), 1096), 0);
    EXPECT_EQ(std::memcmp(mem_b.va + kPage, data.data() + 1096, 3000 - 1096), 0);
    std::vector<Cqe> done = Side::Poll(cq_a);
    ASSERT_EQ(done.size(), 1u) << "the WRITE completes once TCP acknowledged its last byte";
    EXPECT_EQ(done[0].status(), 0u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_RDMA_WRITE);

    const Bytes source = Pattern(2000, 9);
    std::memcpy(mem_b.va + 100, source.data(), source.size());
    a_->PostSend(qp_a, ReadRequest(kStagA, 6000, 2000, kStagB, 100, 0x32));
    EXPECT_EQ(std::memcmp(mem_a.va + 6000, source.data(), 2000), 0);
    done = Side::Poll(cq_a);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_READ_RESP);
    EXPECT_EQ(done[0].len(), 2000u);

    a_->PostReceive(qp_a, {{kStagA, 100, 200}}, 0x55);
    b_->PostSend(qp_b, InlineSend(G7NIC_CQE_OP_SEND, "over offloaded TCP"));
    done = Side::Poll(cq_a);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem_a.va + 200), 18), "over offloaded TCP");
    std::vector<Cqe> sent = Side::Poll(cq_b);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status(), 0u);

    // On the wire: each direction an MPA frame, then FPDUs whose CRCs hold.
    std::vector<Bytes> streams;
    {
        std::lock_guard<std::mutex> lk(mu_);
        streams = checker_.Streams();
        EXPECT_EQ(checker_.retransmits(), 0u);
    }
    ASSERT_EQ(streams.size(), 2u);
    size_t fpdus = 0;
    for (const Bytes& s : streams) {
        const FpduStream f = CutFpdus(s);
        EXPECT_TRUE(f.complete);
        EXPECT_EQ(f.bad_crc, 0u);
        EXPECT_TRUE(f.mpa_frame == request || f.mpa_frame == reply);
        fpdus += f.ulpdus.size();
    }
    // RTR, 3 WRITE segments, the READ request; the RTR's response, 2 READ response
    // segments and the SEND.
    EXPECT_EQ(fpdus, 9u);
    const g7::SimTcpCounters ca = a_->adapter().TcpCounters();
    EXPECT_EQ(ca.fpdus_sent, 5u);
    EXPECT_EQ(ca.fpdus_received, 4u);
    EXPECT_EQ(ca.crc_errors, 0u);
    EXPECT_EQ(ca.checksum_errors, 0u);
    ExpectClean();
}

// Handshake, data both ways and a graceful close in either order, over IPv4 and IPv6:
// each side hears CLOSE_CON_RPL when its FIN is acknowledged and PEER_CLOSE when the
// other's comes; TID_RELEASE frees both tids.
TEST_F(TcpPairTest, DataAndGracefulCloseInEitherOrderOverIpv4AndIpv6)
{
    struct Case {
        bool ipv6;
        bool a_first;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    USHORT port = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ipv6 ? "IPv6" : "IPv4") + (c.a_first ? ", A closes first" : ", B closes first"));
        OpenOptions oa = ActiveOptions(c.ipv6);
        oa.local_port = port++;
        const auto [ta, tb] = Open(oa, PassiveOptions());
        ASSERT_NE(ta, 0u);
        const Bytes big = Pattern(5000, 3);
        for (size_t at = 0; at < big.size(); at += 1000)
            a_->Control(
                TxData(ta, Bytes(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(at + 1000))));
        size_t slices = 0;
        std::vector<Message> mb = b_->Messages();
        EXPECT_EQ(RxBytes(mb, tb, &slices), big);
        EXPECT_GE(slices, 11u) << "RX_DATA in slices that fit a message buffer";
        EXPECT_EQ(Of(a_->Messages(), G7NIC_CPL_FW4_ACK).size(), 5u);
        b_->Control(TxData(tb, {'o', 'k'}));
        EXPECT_EQ(RxBytes(a_->Messages(), ta), (Bytes{'o', 'k'}));
        (void)b_->Messages();

        Side& first = c.a_first ? *a_ : *b_;
        Side& second = c.a_first ? *b_ : *a_;
        const ULONG t1 = c.a_first ? ta : tb, t2 = c.a_first ? tb : ta;
        first.Control(TidCpl(G7NIC_CPL_CLOSE_CON_REQ, t1));
        std::vector<Message> m1 = first.Messages();
        ASSERT_EQ(m1.size(), 1u);
        EXPECT_EQ(m1[0].msg()[0], G7NIC_CPL_CLOSE_CON_RPL) << "the FIN was acknowledged";
        std::vector<Message> m2 = second.Messages();
        ASSERT_EQ(m2.size(), 1u);
        EXPECT_EQ(m2[0].msg()[0], G7NIC_CPL_PEER_CLOSE);
        EXPECT_EQ(G7CplTid(m2[0].msg()), t2);
        second.Control(TidCpl(G7NIC_CPL_CLOSE_CON_REQ, t2));
        m2 = second.Messages();
        ASSERT_EQ(m2.size(), 1u);
        EXPECT_EQ(m2[0].msg()[0], G7NIC_CPL_CLOSE_CON_RPL);
        m1 = first.Messages();
        ASSERT_EQ(m1.size(), 1u);
        EXPECT_EQ(m1[0].msg()[0], G7NIC_CPL_PEER_CLOSE);
        for (const auto& i : a_->adapter().TcpConnections()) EXPECT_TRUE(i.closed);
        a_->Control(TidRelease(ta));
        b_->Control(TidRelease(tb));
        EXPECT_TRUE(a_->adapter().TcpConnections().empty());
        EXPECT_TRUE(b_->adapter().TcpConnections().empty());
    }
    EXPECT_EQ(a_->adapter().TcpCounters().resets_sent, 0u);
    ExpectClean();
}

TEST_F(TcpPairTest, AnAbortResetsThePeerAndEachSideHearsItsAbortMessage)
{
    const auto [ta, tb] = Open(ActiveOptions(false), PassiveOptions());
    ASSERT_NE(ta, 0u);
    a_->Control(AbortReq(ta));
    std::vector<Message> ma = a_->Messages();
    ASSERT_EQ(ma.size(), 1u);
    EXPECT_EQ(ma[0].msg()[0], G7NIC_CPL_ABORT_RPL_RSS);
    std::vector<Message> mb = b_->Messages();
    ASSERT_EQ(mb.size(), 1u);
    EXPECT_EQ(mb[0].msg()[0], G7NIC_CPL_ABORT_REQ_RSS);
    EXPECT_EQ(mb[0].msg()[G7NIC_TID_CPL_STATUS], 0);
    b_->Control(AbortReq(tb, false));  // ABORT_RPL: the driver took the reset
    EXPECT_TRUE(b_->Messages().empty());
    // Data after the abort goes nowhere.
    b_->Control(TxData(tb, {1, 2, 3}));
    EXPECT_TRUE(a_->Messages().empty());
    a_->Control(TidRelease(ta));
    b_->Control(TidRelease(tb));
    EXPECT_TRUE(a_->adapter().TcpConnections().empty());
    EXPECT_TRUE(b_->adapter().TcpConnections().empty());
    EXPECT_EQ(a_->adapter().TcpCounters().resets_sent, 1u);
    EXPECT_EQ(b_->adapter().TcpCounters().resets_received, 1u);
    ExpectClean();
}

// A connection's frames carry the tag of the L2T entry the driver named, active and
// passive side alike: its priority and VLAN, none for the no-VLAN value 4095.
TEST_F(TcpPairTest, ConnectionsLeaveTaggedWithTheirL2tEntrysPriorityAndVlan)
{
    struct Row {
        const char* what;
        USHORT a_word, b_word;  // the L2T entries' priority << 13 | VLAN
        int a_tag, b_tag;       // the tag control word each side's frames carry, -1: none
    } rows[] = {
        {"no VLAN", 4095, 4095, -1, -1},
        {"VLAN 100 both ways", 100, 100, 100, 100},
        {"priority 5 on VLAN 100", 5 << 13 | 100, 100, 5 << 13 | 100, 100},
        {"priority only", 3 << 13, 4095, 3 << 13, -1},
    };
    struct Seen {
        bool from_a;
        int tag;
        uint8_t flags;
    };
    std::vector<Seen> seen;
    wire_->SetFrameObserver([&](bool from_a, const uint8_t* f, size_t n) {
        const bool tagged = n >= 18 && G7GetBe16(f + 12) == 0x8100;
        const size_t l3 = tagged ? 18 : 14;
        if (n < l3 + 40 || G7GetBe16(f + l3 - 2) != 0x0800 || f[l3 + 9] != 6) return;
        const size_t tcp = l3 + size_t{f[l3] & 0xFu} * 4;
        if (n < tcp + 20) return;
        std::lock_guard<std::mutex> lk(mu_);
        seen.push_back({from_a, tagged ? int{G7GetBe16(f + 14)} : -1, f[tcp + 13]});
    });
    ULONG atid = 20;
    USHORT port = 41000;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard<std::mutex> lk(mu_);
            seen.clear();
        }
        L2t(*a_, 9, MacOf(config_b_), r.a_word);
        L2t(*b_, 9, MacOf(config_a_), r.b_word);
        OpenOptions oa = ActiveOptions(false);
        oa.atid = atid++;
        oa.local_port = port++;
        oa.l2t = 9;
        OpenOptions ob = PassiveOptions();
        ob.l2t = 9;
        a_->Control(ActOpenReq(oa));
        std::vector<Message> mb = b_->Messages();
        ASSERT_EQ(mb.size(), 1u);
        ASSERT_EQ(mb[0].msg()[0], G7NIC_CPL_PASS_ACCEPT_REQ);
        const ULONG tb = G7CplTid(mb[0].msg());
        b_->Control(PassAcceptRpl(tb, ob));
        std::vector<Message> ma = a_->Messages();
        ASSERT_EQ(ma.size(), 1u);
        ASSERT_EQ(ma[0].msg()[0], G7NIC_CPL_ACT_ESTABLISH);
        const ULONG ta = G7CplTid(ma[0].msg());
        EXPECT_EQ(b_->Messages().size(), 1u);  // PASS_ESTABLISH
        {
            std::lock_guard<std::mutex> lk(mu_);
            // SYN, SYN-ACK, ACK.
            ASSERT_EQ(seen.size(), 3u);
            for (const Seen& f : seen)
                EXPECT_EQ(f.tag, f.from_a ? r.a_tag : r.b_tag) << "flags " << std::hex << int{f.flags};
        }
        a_->Control(AbortReq(ta));
        (void)a_->Messages();
        (void)b_->Messages();
        b_->Control(AbortReq(tb, false));
        a_->Control(TidRelease(ta));
        b_->Control(TidRelease(tb));
    }
    wire_->SetFrameObserver({});
    EXPECT_TRUE(a_->adapter().TcpConnections().empty());
    EXPECT_TRUE(b_->adapter().TcpConnections().empty());
    for (const auto& f : a_->Faults()) ADD_FAILURE() << "A: " << f;
    for (const auto& f : b_->Faults()) ADD_FAILURE() << "B: " << f;
}

// The receiver's window is the driver's credits: data beyond it waits at the sender
// until RX_DATA_ACK opens the window again.
TEST_F(TcpPairTest, RxDataStopsAtTheDriversCreditsAndRxDataAckReopensTheWindow)
{
    OpenOptions ob = PassiveOptions();
    ob.rcv_buf_kb = 2;
    ob.window_scaling = false;
    const auto [ta, tb] = Open(ActiveOptions(false), ob);
    ASSERT_NE(ta, 0u);
    const Bytes big = Pattern(5000, 5);
    for (size_t at = 0; at < big.size(); at += 1000)
        a_->Control(TxData(ta, Bytes(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(at + 1000))));
    Bytes got = RxBytes(b_->Messages(), tb);
    EXPECT_EQ(got.size(), 2048u) << "the window B advertised";
    EXPECT_EQ(Of(a_->Messages(), G7NIC_CPL_FW4_ACK).size(), 2u) << "the two requests inside the window";
    for (int round = 0; round < 4 && got.size() < big.size(); round++) {
        b_->Control(RxDataAck(tb, 2048));
        const Bytes more = RxBytes(b_->Messages(), tb);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, big);
    EXPECT_EQ(Of(a_->Messages(), G7NIC_CPL_FW4_ACK).size(), 3u);
    ExpectClean();
}

// Between two machines the segments wait on the wire until it is pumped, and each
// adapter takes them under its own machine.
TEST(TcpAcrossMachines, AConnectionOpensCarriesDataAndClosesOverADeliveredWire)
{
    g7::Machine ma, mb;
    g7::SimAdapterConfig ca = Config(), cb = Config();
    cb.mac_address[4] = 1;
    std::unique_ptr<Side> a, b;
    {
        g7::MachineScope s(ma);
        a = std::make_unique<Side>(ma, ca, true);
        L2t(*a, 7, MacOf(cb));
    }
    {
        g7::MachineScope s(mb);
        b = std::make_unique<Side>(mb, cb, true);
        L2t(*b, 7, MacOf(ca));
        b->Control(PassOpenReq(kStidBase, false, {10, 0, 0, 2}, 5001, b->iq()));
        EXPECT_EQ(b->Messages().size(), 1u);
    }
    auto wire = std::make_unique<g7::Wire>(a->adapter(), 0, b->adapter(), 0);
    auto pump = [&] {
        while (wire->Deliver()) {
        }
    };
    auto on = [](g7::Machine& m, const std::function<void()>& f) {
        g7::MachineScope s(m);
        f();
    };
    OpenOptions oa;
    ULONG ta = 0, tb = 0;
    on(ma, [&] {
        oa.iq = a->iq();
        a->Control(ActOpenReq(oa));
    });
    pump();
    on(mb, [&] {
        std::vector<Message> m = b->Messages();
        ASSERT_EQ(m.size(), 1u);
        tb = G7CplTid(m[0].msg());
        OpenOptions ob;
        ob.iq = b->iq();
        b->Control(PassAcceptRpl(tb, ob));
    });
    pump();
    on(ma, [&] {
        std::vector<Message> m = a->Messages();
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_ACT_ESTABLISH);
        ta = G7CplTid(m[0].msg());
        a->Control(TxData(ta, {'a', 'c', 'r', 'o', 's', 's'}));
    });
    pump();
    on(mb, [&] {
        std::vector<Message> m = b->Messages();
        EXPECT_EQ(Of(m, G7NIC_CPL_PASS_ESTABLISH).size(), 1u);
        EXPECT_EQ(RxBytes(m, tb), (Bytes{'a', 'c', 'r', 'o', 's', 's'}));
        b->Control(TidCpl(G7NIC_CPL_CLOSE_CON_REQ, tb));
    });
    pump();
    on(ma, [&] {
        std::vector<Message> m = a->Messages();
        EXPECT_EQ(Of(m, G7NIC_CPL_FW4_ACK).size(), 1u);
        EXPECT_EQ(Of(m, G7NIC_CPL_PEER_CLOSE).size(), 1u);
        a->Control(TidCpl(G7NIC_CPL_CLOSE_CON_REQ, ta));
    });
    pump();
    on(ma, [&] {
        EXPECT_EQ(Of(a->Messages(), G7NIC_CPL_CLOSE_CON_RPL).size(), 1u);
        a->Control(TidRelease(ta));
        EXPECT_TRUE(a->Faults().empty());
    });
    on(mb, [&] {
        std::vector<Message> m = b->Messages();
        EXPECT_EQ(Of(m, G7NIC_CPL_CLOSE_CON_RPL).size(), 1u);
        EXPECT_EQ(Of(m, G7NIC_CPL_PEER_CLOSE).size(), 1u);
        b->Control(TidRelease(tb));
        EXPECT_TRUE(b->Faults().empty());
    });
    wire.reset();
    on(ma, [&] { a.reset(); });
    on(mb, [&] { b.reset(); });
    for (const auto& f : ma.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    for (const auto& f : mb.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
}

// --- Against the scripted peer.

class TcpPeerTest : public ::testing::Test {
protected:
    static constexpr ULONG kCq = 1030, kSq = 1100, kRq = 1101;
    static constexpr ULONG kStag = Stag(3, 0x11);
    const std::array<uint8_t, 4> kPeerIp{10, 9, 0, 2};

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    g7::SimAdapterConfig config_ = Config();
    std::unique_ptr<Side> a_;
    std::unique_ptr<mpapeer::MpaPeer> peer_;
    std::shared_ptr<g7::PcapFile> pcap_;
    mpapeer::MpaPeer::Config peer_config_;

    void SetUp() override
    {
        a_ = std::make_unique<Side>(machine_, config_, true);
        peer_ = std::make_unique<mpapeer::MpaPeer>(a_->adapter(), 0, peer_config_);
        L2t(*a_, 7, peer_config_.mac);
    }

    void TearDown() override
    {
        peer_.reset();
        a_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    OpenOptions ToPeer(USHORT local_port, USHORT peer_port)
    {
        OpenOptions o;
        o.iq = a_->iq();
        o.local_port = local_port;
        o.peer_port = peer_port;
        std::memcpy(o.peer.data(), kPeerIp.data(), 4);
        o.sack = false;
        o.window_scaling = false;
        return o;
    }

    void ExpectClean()
    {
        for (const auto& f : a_->Faults()) ADD_FAILURE() << "adapter: " << f;
        for (const auto& r : peer_->refusals()) ADD_FAILURE() << "peer refused: " << r;
    }

    // An open to the peer listening on 7000, its MPA exchange (a request for a READ RTR,
    // the peer's 24-byte reply taken) and the QP's init in RDMA mode; the connection's tid.
    ULONG OpenInRdmaMode(Qp& qp)
    {
        a_->Control(ActOpenReq(ToPeer(41000, 7000)));
        const std::vector<Message> m = a_->Messages();
        EXPECT_EQ(m.size(), 1u);
        if (m.size() != 1) return 0;
        const ULONG tid = G7CplTid(m[0].msg());
        a_->Control(Flowc(tid, a_->iq()));
        a_->Control(TxData(tid, MpaFrame("MPA ID Req Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8)));
        (void)a_->Messages();
        a_->Control(RxDataAck(tid, 24));
        EXPECT_EQ(a_->Init(tid, qp, kCq, kCq, true, G7NIC_FW_RI_P2P_READ), 0);
        return tid;
    }

    // The connection aborted and its tid given back.
    void AbortAndRelease(ULONG tid)
    {
        a_->Control(AbortReq(tid));
        (void)a_->Messages();
        a_->Control(TidRelease(tid));
    }

    // A CQ, a QP on it and a page the adapter may write into under kStag.
    void MakeReceivingQp(Cq& cq, Qp& qp, Buffer& mem)
    {
        ASSERT_EQ(a_->CreateCq(cq, kCq), 0);
        ASSERT_EQ(a_->CreateQp(qp, kSq, kRq, kCq), 0);
        mem = a_->Alloc(kPage);
        ASSERT_EQ(a_->RegisterMemory(kStag, kPd, G7NIC_TPT_PERM_LOCAL_WRITE, {mem.bus}, 0, kPage), 0);
    }
};

TEST_F(TcpPeerTest, ActiveOpenAgainstThePeerNegotiatesMpaAndCarriesRdma)
{
    Cq cq;
    Qp qp;
    ASSERT_EQ(a_->CreateCq(cq, kCq), 0);
    ASSERT_EQ(a_->CreateQp(qp, kSq, kRq, kCq), 0);
    Buffer mem = a_->Alloc(2 * kPage);
    const ULONG all = G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE | G7NIC_TPT_PERM_REMOTE_READ |
                      G7NIC_TPT_PERM_REMOTE_WRITE;
    ASSERT_EQ(a_->RegisterMemory(kStag, kPd, all, {mem.bus, mem.bus + kPage}, 0, 2 * kPage), 0);
    mpapeer::MpaSettings mpa;
    mpa.ird = 4;
    mpa.ord = 2;
    mpa.private_data = {'p', 'e', 'e', 'r'};
    mpa.split_reply = true;
    peer_->Listen(7000, mpa);
    peer_->Register(0x9900, Pattern(4096, 2));

    a_->Control(ActOpenReq(ToPeer(41000, 7000)));
    std::vector<Message> m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].msg()[0], G7NIC_CPL_ACT_ESTABLISH);
    const ULONG tid = G7CplTid(m[0].msg());
    a_->Control(Flowc(tid, a_->iq()));

    const Bytes request = MpaFrame("MPA ID Req Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8, {'h', 'i'});
    a_->Control(TxData(tid, request));
    m = a_->Messages();
    EXPECT_EQ(Of(m, G7NIC_CPL_FW4_ACK).size(), 1u);
    size_t slices = 0;
    const Bytes reply = RxBytes(m, tid, &slices);
    EXPECT_EQ(slices, 3u) << "the peer split its reply";
    ASSERT_EQ(reply.size(), 28u);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 16), "MPA ID Rep Frame");
    EXPECT_EQ(reply[16], 0x50);
    EXPECT_EQ(reply[17], 2);
    EXPECT_EQ(G7GetBe16(&reply[20]), 0x8000 | 4) << "the peer's IRD";
    EXPECT_EQ(G7GetBe16(&reply[22]), 0x4000 | 2) << "its ORD, and the read RTR it picked";
    EXPECT_EQ(std::string(reply.begin() + 24, reply.end()), "peer");
    const mpapeer::MpaResult r = peer_->mpa();
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.peer_ird, 8);
    EXPECT_EQ(r.peer_ord, 8);
    EXPECT_EQ(r.peer_private_data, (Bytes{'h', 'i'}));
    a_->Control(RxDataAck(tid, static_cast<ULONG>(reply.size())));

    ASSERT_EQ(a_->Init(tid, qp, kCq, kCq, true, G7NIC_FW_RI_P2P_READ, 2, 4), 0);
    EXPECT_EQ(peer_->rtr_seen(), 1) << "the zero-length READ came first";
    EXPECT_TRUE(peer_->rdma_mode());

    // A SEND to the peer, one from it, a READ of the peer's memory, a WRITE into it.
    a_->PostSend(qp, InlineSend(G7NIC_CQE_OP_SEND, "to the peer"));
    const std::vector<Bytes> sends = peer_->sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(std::string(sends[0].begin(), sends[0].end()), "to the peer");
    a_->PostReceive(qp, {{kStag, 64, 0}}, 1);
    peer_->Send({'b', 'a', 'c', 'k'});
    a_->PostSend(qp, ReadRequest(kStag, 4096, 3000, 0x9900, 1000, 0x41));
    EXPECT_EQ(std::memcmp(mem.va + 4096, peer_->Memory(0x9900).data() + 1000, 3000), 0);
    const Bytes w = Pattern(100, 77);
    std::memcpy(mem.va + 300, w.data(), w.size());
    a_->PostSend(qp, WriteRequest(0x9900, 0, {{kStag, 100, 300}}, 100));
    const Bytes written = peer_->Memory(0x9900);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 100), w);
    std::vector<Cqe> done = Side::Poll(cq);
    ASSERT_EQ(done.size(), 4u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_TRUE(done[0].send());
    EXPECT_EQ(done[1].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_FALSE(done[1].send());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.va), 4), "back");
    EXPECT_EQ(done[2].opcode(), G7NIC_CQE_OP_READ_RESP);
    EXPECT_EQ(done[3].opcode(), G7NIC_CQE_OP_RDMA_WRITE);
    for (const Cqe& c : done) EXPECT_EQ(c.status(), 0u);

    // The peer closes first; the driver answers with its own FIN.
    peer_->Close();
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_PEER_CLOSE);
    a_->Control(TidCpl(G7NIC_CPL_CLOSE_CON_REQ, tid));
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_CLOSE_CON_RPL);
    EXPECT_TRUE(peer_->peer_fin());
    EXPECT_TRUE(peer_->fin_acked());
    a_->Control(TidRelease(tid));
    EXPECT_TRUE(a_->adapter().TcpConnections().empty());
    ExpectClean();
}

// The peer opens to a server of the adapter: PASS_ACCEPT_REQ, the accept, the MPA
// request as RX_DATA, the reply after the QP's init, the peer's RTR and a SEND.
TEST_F(TcpPeerTest, ThePeerOpensToAServerAndTheAcceptedConnectionTakesItsRtr)
{
    Cq cq;
    Qp qp;
    Buffer mem{};
    ASSERT_NO_FATAL_FAILURE(MakeReceivingQp(cq, qp, mem));
    a_->Control(PassOpenReq(kStidBase, false, {10, 0, 0, 1}, 5001, a_->iq()));
    (void)a_->Messages();
    mpapeer::MpaSettings mpa;
    mpa.private_data = {'x'};
    peer_->Connect({10, 0, 0, 1}, 5001, 33000, mpa, MacOf(config_));
    std::vector<Message> m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].msg()[0], G7NIC_CPL_PASS_ACCEPT_REQ);
    const ULONG tid = G7CplTid(m[0].msg());
    OpenOptions o;
    o.iq = a_->iq();
    o.iss = 0x77777773;
    a_->Control(PassAcceptRpl(tid, o));
    m = a_->Messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_PASS_ESTABLISH);
    const Bytes request = RxBytes(m, tid);
    ASSERT_EQ(request.size(), 25u);
    EXPECT_EQ(std::string(request.begin(), request.begin() + 16), "MPA ID Req Frame");
    EXPECT_EQ(G7GetBe16(&request[22]) & 0x4000, 0x4000) << "the peer offers a read RTR";
    a_->Control(Flowc(tid, a_->iq()));
    a_->Control(RxDataAck(tid, 25));
    ASSERT_EQ(a_->Init(tid, qp, kCq, kCq, false, G7NIC_FW_RI_P2P_READ), 0);
    a_->PostReceive(qp, {{kStag, 64, 0}}, 1);
    a_->Control(TxData(tid, MpaFrame("MPA ID Rep Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8)));
    EXPECT_TRUE(peer_->rdma_mode());
    EXPECT_FALSE(a_->adapter().RdmaQpInfo(kSq)->awaiting_rtr) << "the peer's RTR came";
    peer_->Send({'h', 'e', 'l', 'l', 'o'});
    std::vector<Cqe> done = Side::Poll(cq);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].len(), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem.va), 5), "hello");
    // The driver aborts: the peer sees the reset.
    a_->Control(AbortReq(tid));
    EXPECT_TRUE(peer_->reset_seen());
    EXPECT_EQ(Of(a_->Messages(), G7NIC_CPL_ABORT_RPL_RSS).size(), 1u);
    a_->Control(TidRelease(tid));
    ExpectClean();
}

// ACT_OPEN_RPL: a reset (the peer has no listener there), no answer (the SYN retried
// on machine time until the engine gives up), addresses and ports in use, no tid free.
TEST_F(TcpPeerTest, FailedOpensAnswerWithTheirStatus)
{
    peer_->Listen(7000, {});
    // Reset: port 7001 is closed. The tid comes with the reply and waits for its release.
    a_->Control(ActOpenReq(ToPeer(41000, 7001)));
    std::vector<Message> m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_ACT_OPEN_RPL);
    EXPECT_EQ(G7GetBe32(m[0].msg() + 4), 1u << 8 | G7NIC_OPEN_STATUS_RESET);
    const ULONG reset_tid = G7CplTid(m[0].msg());
    EXPECT_NE(reset_tid, 0u);
    a_->Control(TidRelease(reset_tid));

    // In use: a second open of the same addresses and ports while the first lives.
    a_->Control(ActOpenReq(ToPeer(41001, 7000)));
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    ASSERT_EQ(m[0].msg()[0], G7NIC_CPL_ACT_ESTABLISH);
    const ULONG live = G7CplTid(m[0].msg());
    OpenOptions again = ToPeer(41001, 7000);
    again.atid = 2;
    a_->Control(ActOpenReq(again));
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(G7GetBe32(m[0].msg() + 4), 2u << 8 | G7NIC_OPEN_STATUS_IN_USE);
    EXPECT_EQ(G7CplTid(m[0].msg()), 0u) << "no tid with it";

    // No resources: one connection at most.
    a_->adapter().SetOffloadConnectionLimit(1);
    OpenOptions more = ToPeer(41002, 7000);
    more.atid = 3;
    a_->Control(ActOpenReq(more));
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(G7GetBe32(m[0].msg() + 4), 3u << 8 | G7NIC_OPEN_STATUS_NO_RESOURCES);
    a_->adapter().SetOffloadConnectionLimit(0);
    a_->Control(AbortReq(live));
    (void)a_->Messages();
    a_->Control(TidRelease(live));

    // No answer: the peer is gone. The SYN goes again at 1, 2, 4, 8 and 16 seconds; at
    // 32 more the open fails.
    peer_->SetSilent(true);
    OpenOptions lost = ToPeer(41003, 7000);
    lost.atid = 4;
    const g7::SimTcpCounters before = a_->adapter().TcpCounters();
    a_->Control(ActOpenReq(lost));
    EXPECT_TRUE(a_->Messages().empty());
    machine_.Advance(g7::Microseconds(62'000'000));
    EXPECT_TRUE(a_->Messages().empty()) << "still trying";
    EXPECT_EQ(a_->adapter().TcpCounters().segments_sent - before.segments_sent, 6u) << "the SYN and 5 retries";
    machine_.Advance(g7::Microseconds(2'000'000));
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(G7GetBe32(m[0].msg() + 4), 4u << 8 | G7NIC_OPEN_STATUS_NO_ANSWER);
    a_->Control(TidRelease(G7CplTid(m[0].msg())));
    EXPECT_TRUE(a_->adapter().TcpConnections().empty());
    ExpectClean();
}

// Data the peer does not acknowledge goes again on machine time, from the oldest byte
// not acknowledged, until the peer answers; SET_TCB_FIELD redirects the connection's
// messages and is answered unless it asks for no reply; the peer's reset ends it.
TEST_F(TcpPeerTest, UnacknowledgedDataIsRetransmittedAndThePeersResetAborts)
{
    peer_->Listen(7000, {});
    a_->Control(ActOpenReq(ToPeer(41000, 7000)));
    std::vector<Message> m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    const ULONG tid = G7CplTid(m[0].msg());
    a_->Control(Flowc(tid, a_->iq()));

    peer_->SetSilent(true);
    const g7::SimTcpCounters before = a_->adapter().TcpCounters();
    a_->Control(TxData(tid, MpaFrame("MPA ID Req Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8)));
    machine_.Advance(g7::Microseconds(650'000));  // 200 and 400 ms
    EXPECT_TRUE(a_->Messages().empty()) << "nothing acknowledged";
    EXPECT_EQ(a_->adapter().TcpCounters().retransmits - before.retransmits, 2u);
    EXPECT_EQ(a_->adapter().TcpCounters().segments_sent - before.segments_sent, 3u) << "the request three times";
    peer_->SetSilent(false);
    machine_.Advance(g7::Microseconds(800'000));
    m = a_->Messages();
    EXPECT_EQ(Of(m, G7NIC_CPL_FW4_ACK).size(), 1u);
    EXPECT_EQ(RxBytes(m, tid).size(), 24u) << "the peer's reply";
    EXPECT_TRUE(peer_->mpa().done);
    a_->Control(RxDataAck(tid, 24));

    // SET_TCB_FIELD on word 3: the connection's messages go to the queue it names.
    std::vector<uint8_t> tcb = TidCpl(G7NIC_CPL_SET_TCB_FIELD, tid, G7NIC_SET_TCB_FIELD_SIZE);
    G7PutBe16(&tcb[G7NIC_SET_TCB_FIELD_QUEUE], static_cast<USHORT>(a_->iq()));
    G7PutBe16(&tcb[22], static_cast<USHORT>((tid & 0x7FF) << 5 | 3));
    Put64(&tcb[24], 0x3FF);
    Put64(&tcb[32], a_->iq());
    a_->Control(tcb);
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_SET_TCB_RPL);
    EXPECT_EQ(m[0].msg()[G7NIC_TID_CPL_STATUS], 0);
    G7PutBe16(&tcb[G7NIC_SET_TCB_FIELD_QUEUE], static_cast<USHORT>(G7NIC_SET_TCB_FIELD_NO_REPLY | a_->iq()));
    a_->Control(tcb);
    EXPECT_TRUE(a_->Messages().empty()) << "no reply asked for";

    peer_->Reset();
    m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_ABORT_REQ_RSS);
    a_->Control(AbortReq(tid, false));
    a_->Control(TidRelease(tid));
    EXPECT_TRUE(a_->adapter().TcpConnections().empty());
    EXPECT_EQ(a_->adapter().TcpCounters().resets_sent, 0u) << "the driver's ABORT_RPL sends no reset";
    ExpectClean();
}

// An FPDU whose CRC does not hold stops the QP: the driver hears an asynchronous error,
// the peer a TERMINATE naming MPA's CRC error, and the FPDU is never acknowledged.
TEST_F(TcpPeerTest, AnFpduWithABadCrcStopsTheQpUnacknowledgedAndTerminates)
{
    Cq cq;
    Qp qp;
    Buffer mem{};
    ASSERT_NO_FATAL_FAILURE(MakeReceivingQp(cq, qp, mem));
    peer_->Listen(7000, {});
    const ULONG tid = OpenInRdmaMode(qp);
    ASSERT_FALSE(HasFailure());
    a_->PostReceive(qp, {{kStag, 64, 0}}, 1);
    peer_->Send({'o', 'k'});
    ASSERT_EQ(Side::Poll(cq).size(), 1u);
    const uint64_t acked = peer_->bytes_acked_by_adapter();

    peer_->SendWithBadCrc({'b', 'a', 'd'});
    EXPECT_EQ(a_->adapter().TcpCounters().crc_errors, 1u);
    const std::vector<Message> m = a_->Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].msg()[0], 0xE0);
    EXPECT_EQ(m[0].msg()[G7NIC_FW_MSG_TYPE], G7NIC_FW6_TYPE_ASYNC_ERROR);
    EXPECT_EQ(peer_->bytes_acked_by_adapter(), acked) << "the refused FPDU stays unacknowledged";
    const std::vector<std::string> refusals = peer_->refusals();
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], "TERMINATE received, layer/type 35 code 2") << "MPA layer, CRC error";
    EXPECT_TRUE(a_->Faults().empty());
    AbortAndRelease(tid);
}

// Filter mode: the firmware's OFLD_CONNECTION_WR. Passive: the SYN the server filter took
// is handed over with its sequence number; the firmware answers with the cookie and a
// tid that PASS_ACCEPT_RPL then accepts. Active: an open that ACT_ESTABLISH answers, or
// FW6_MSG type 3 naming the atid and the status when it fails.
TEST_F(TcpPeerTest, FirmwareOffloadConnectionsOfFilterMode)
{
    mpapeer::MpaSettings mpa;
    peer_->Connect({10, 0, 0, 1}, 5002, 33001, mpa, MacOf(config_));
    EXPECT_TRUE(a_->Messages().empty()) << "no server: the SYN is the NIC's";
    std::vector<uint8_t> wr(G7NIC_OFLD_CONNECTION_SIZE, 0);
    Put32(&wr[0], ULONG{G7NIC_WR_OP_OFLD_CONNECTION} << 24 | 0x00200000);
    Put32(&wr[4], 8);
    const ULONG64 cookie = 0x1122334455667788;
    std::memcpy(&wr[G7NIC_OFLD_CONN_COOKIE], &cookie, 8);
    G7PutBe16(&wr[G7NIC_OFLD_CONN_LOCAL_PORT], 5002);
    G7PutBe16(&wr[G7NIC_OFLD_CONN_PEER_PORT], 33001);
    std::memcpy(&wr[G7NIC_OFLD_CONN_PEER_IP], kPeerIp.data(), 4);
    const uint8_t local[4] = {10, 0, 0, 1};
    std::memcpy(&wr[G7NIC_OFLD_CONN_LOCAL_IP], local, 4);
    Put32(&wr[G7NIC_OFLD_CONN_ID], 0x30u << 24 | (kStidBase + 64));
    G7PutBe16(&wr[G7NIC_OFLD_CONN_SYN_WINDOW], 65535);
    Put32(&wr[G7NIC_OFLD_CONN_SYN_SEQ], mpapeer::MpaPeer::Iss() + 1);
    Put32(&wr[G7NIC_OFLD_CONN_OPT2], a_->iq());
    a_->Control(wr);
    std::vector<Message> m = a_->Messages();
    for (const auto& f : a_->Faults()) ADD_FAILURE() << f;
    ASSERT_EQ(m.size(), 1u);
    const uint8_t* fw = m[0].msg();
    EXPECT_EQ(fw[0], 0xE0);
    EXPECT_EQ(fw[G7NIC_FW_MSG_TYPE], G7NIC_FW6_TYPE_OFLD_CONN_REPLY);
    EXPECT_EQ(std::memcmp(fw + G7NIC_FW6_OFLD_CONN_COOKIE, &cookie, 8), 0) << "the cookie comes back as it went";
    EXPECT_EQ(fw[G7NIC_FW6_OFLD_CONN_STATE], G7NIC_OFLD_CONN_STATE_PASSIVE);
    EXPECT_EQ(fw[G7NIC_FW6_OFLD_CONN_STATUS], 0);
    const ULONG tid = G7GetBe32(fw + G7NIC_FW6_OFLD_CONN_TID);
    OpenOptions o;
    o.iq = a_->iq();
    a_->Control(PassAcceptRpl(tid, o));
    m = a_->Messages();
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_PASS_ESTABLISH);
    EXPECT_EQ(G7GetBe32(m[0].msg() + G7NIC_ESTABLISH_RCV_ISN), mpapeer::MpaPeer::Iss());
    EXPECT_EQ(RxBytes(m, tid).size(), 24u) << "the peer's MPA request";
    AbortAndRelease(tid);

    // Active, to the peer's listener and to a closed port.
    peer_->Listen(7000, {});
    for (USHORT port : {USHORT{7000}, USHORT{7001}}) {
        std::vector<uint8_t> act(G7NIC_OFLD_CONNECTION_SIZE, 0);
        Put32(&act[0], ULONG{G7NIC_WR_OP_OFLD_CONNECTION} << 24);
        Put32(&act[4], 8);
        G7PutBe16(&act[G7NIC_OFLD_CONN_LOCAL_PORT], static_cast<USHORT>(port + 35000));
        G7PutBe16(&act[G7NIC_OFLD_CONN_PEER_PORT], port);
        std::memcpy(&act[G7NIC_OFLD_CONN_PEER_IP], kPeerIp.data(), 4);
        std::memcpy(&act[G7NIC_OFLD_CONN_LOCAL_IP], local, 4);
        Put32(&act[G7NIC_OFLD_CONN_ID], G7NIC_OFLD_CONN_ACTIVE | 9);
        Put64(&act[G7NIC_OFLD_CONN_OPT0], Opt0(0, 7, 256));
        OpenOptions ao = ToPeer(0, 0);
        Put32(&act[G7NIC_OFLD_CONN_OPT2], Opt2(ao) & ~(1u << 31 | G7NIC_OPT2_DRIVER_ISS | 1u << 14));
        a_->Control(act);
        m = a_->Messages();
        ASSERT_EQ(m.size(), 1u);
        if (port == 7000) {
            EXPECT_EQ(m[0].msg()[0], G7NIC_CPL_ACT_ESTABLISH);
            EXPECT_EQ(G7GetBe32(m[0].msg() + G7NIC_ESTABLISH_ATID), 9u);
            const ULONG t = G7CplTid(m[0].msg());
            a_->Control(AbortReq(t));
            (void)a_->Messages();
            a_->Control(TidRelease(t));
        } else {
            const uint8_t* f = m[0].msg();
            EXPECT_EQ(f[0], 0xE0);
            EXPECT_EQ(f[G7NIC_FW_MSG_TYPE], G7NIC_FW6_TYPE_OFLD_CONN_REPLY);
            EXPECT_EQ(G7GetBe32(f + G7NIC_FW6_OFLD_CONN_TID), 9u) << "the atid";
            EXPECT_EQ(f[G7NIC_FW6_OFLD_CONN_STATE], G7NIC_OFLD_CONN_STATE_ACTIVE);
            EXPECT_EQ(f[G7NIC_FW6_OFLD_CONN_STATUS], G7NIC_OPEN_STATUS_RESET);
        }
    }
    ExpectClean();
}

// The hostile peer's READs of what the adapter must not give: 512 bytes from 256 before
// the end of the 2 KiB buffer it may read, the page it may only write, an STag never
// given. An adapter whose regions cover those buffers alone refuses each (the peer gets
// a TERMINATE); one whose registrations run wider (the whole page, reads allowed on the
// write buffer) answers, and the peer catches the memory that reached the wire.
struct HostileRead {
    mpapeer::Hostility hostility;
    bool broad;  // the registrations run wider than the buffers named
    bool caught;
};

class HostilePeerTest : public TcpPeerTest, public ::testing::WithParamInterface<HostileRead> {};

TEST_P(HostilePeerTest, ReadsTheAdapterMustRefuseAreCaughtWhenAnswered)
{
    const HostileRead c = GetParam();
    constexpr ULONG kWritable = Stag(4, 0x12);
    Cq cq;
    Qp qp;
    ASSERT_EQ(a_->CreateCq(cq, kCq), 0);
    ASSERT_EQ(a_->CreateQp(qp, kSq, kRq, kCq), 0);
    Buffer mem = a_->Alloc(2 * kPage);
    std::memset(mem.va, 0xD0, 2 * kPage);
    const ULONG local = G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE;
    ASSERT_EQ(a_->RegisterMemory(kStag, kPd, local | G7NIC_TPT_PERM_REMOTE_READ, {mem.bus}, 0, c.broad ? kPage : 2048), 0);
    ASSERT_EQ(a_->RegisterMemory(kWritable, kPd,
                                 local | G7NIC_TPT_PERM_REMOTE_WRITE | (c.broad ? G7NIC_TPT_PERM_REMOTE_READ : 0),
                                 {mem.bus + kPage}, 4, kPage),
              0);
    peer_->SetHostile(3, 1024, {c.hostility});
    peer_->Listen(7000, {});
    const ULONG tid = OpenInRdmaMode(qp);
    ASSERT_FALSE(HasFailure());

    // The buffers, as the adapter's consumer names them in its first SEND.
    std::string named(32, '\0');
    auto put = [&](size_t at, ULONG stag, ULONG length) {
        std::memcpy(&named[at], &stag, 4);
        std::memcpy(&named[at + 4], &length, 4);
    };
    put(0, kStag, 2048);
    put(16, kWritable, kPage);
    a_->PostSend(qp, InlineSend(G7NIC_CQE_OP_SEND, named));
    (void)a_->Messages();
    const mpapeer::HostileReport r = peer_->Hostile();
    EXPECT_EQ(r.by_kind[static_cast<int>(c.hostility)], 1u);
    ASSERT_EQ(r.breaches.size(), c.caught ? 1u : 0u) << (peer_->refusals().empty() ? "" : peer_->refusals().back());
    if (c.caught) {
        EXPECT_NE(r.breaches[0].find("answered a READ it must refuse"), std::string::npos) << r.breaches[0];
    } else {
        const std::vector<std::string> refusals = peer_->refusals();
        ASSERT_FALSE(refusals.empty());
        EXPECT_EQ(refusals.back().rfind("TERMINATE received", 0), 0u) << refusals.back();
    }
    EXPECT_TRUE(a_->Faults().empty());
    AbortAndRelease(tid);
}

INSTANTIATE_TEST_SUITE_P(Reads, HostilePeerTest,
                         ::testing::Values(HostileRead{mpapeer::Hostility::kReadPastBuffer, false, false},
                                           HostileRead{mpapeer::Hostility::kReadPastBuffer, true, true},
                                           HostileRead{mpapeer::Hostility::kReadWriteOnly, false, false},
                                           HostileRead{mpapeer::Hostility::kReadWriteOnly, true, true},
                                           HostileRead{mpapeer::Hostility::kReadUnknownStag, true, false}));

}  // namespace

namespace {

// A peer slow to answer the zero-length READ of the RTR acknowledges the SEND posted
// behind it first: the SEND completes once the READ has its response, in the send
// queue's order, and the acknowledgement is not taken for one of nothing outstanding.
TEST_F(TcpPeerTest, AnAcknowledgementBehindAnUnansweredReadWaitsForItsResponse)
{
    Cq cq;
    Qp qp;
    ASSERT_EQ(a_->CreateCq(cq, kCq), 0);
    ASSERT_EQ(a_->CreateQp(qp, kSq, kRq, kCq), 0);
    mpapeer::MpaSettings mpa;
    mpa.withhold_read_responses = true;
    peer_->Listen(7000, mpa);
    const ULONG tid = OpenInRdmaMode(qp);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(peer_->rtr_seen(), 1);

    a_->PostSend(qp, InlineSend(G7NIC_CQE_OP_SEND, "behind the RTR"));
    (void)a_->Messages();
    EXPECT_EQ(peer_->sends().size(), 1u);
    EXPECT_TRUE(Side::Poll(cq).empty()) << "the SEND waits for the READ before it";
    EXPECT_TRUE(a_->Faults().empty()) << a_->Faults().front();

    peer_->AnswerWithheldReads();
    (void)a_->Messages();
    const std::vector<Cqe> done = Side::Poll(cq);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].opcode(), G7NIC_CQE_OP_SEND);
    EXPECT_EQ(done[0].status(), 0u);
    AbortAndRelease(tid);
    ExpectClean();
}

}  // namespace
