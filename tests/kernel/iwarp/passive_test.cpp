// The responder's side of connection set-up on a running adapter: listeners open and
// close their servers at the simulated adapter; connection requests the adapter reports
// become child endpoints answered with PASS_ACCEPT_RPL, or are refused with their
// connection id released; the peer's MPA request is read and offered to the listener's
// identifier; the MPA reply and reject frames; accept and reject only while the request
// waits for them.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <g7_formats.h>
#include <g7_tcp_offload_formats.h>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/mpa.h"
#include "iwarp/cm/passive.h"
#include "iwarp/cm/passive_seams.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/tid_table.h"
#include "iwarp/work_queue.h"
#include "iwarp/qp.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "cm_qp_set.h"
#include "device_fixture.h"
#include "l2t_fixture.h"
#include "mpa_peer.h"
#include "rdma/iwcm.h"
#include "system_threads.h"

namespace {

using g7::InetAddress;
using namespace l2ttest;

const g7::MacAddress kPeerMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x20};
const g7::MacAddress kPeer6Mac = {0x00, 0x11, 0x22, 0x33, 0x66, 0x20};
constexpr USHORT kListenPort = 5000;
constexpr USHORT kPeerPort = 40001;

// What the listener's identifier was told.
struct SeenEvent {
    ULONG event;
    LONG status;
    UCHAR ird, ord;
    Bytes private_data;
    PVOID provider_data;
};
std::vector<SeenEvent>* g_events;
std::mutex g_events_lock;  // the connection manager's thread delivers them
int g_handler_result;
LONG g_id_refs;

void SignalMarker(work_struct* w) { KeSetEvent((PKEVENT)w->data, 0, FALSE); }

int RecordEvent(iw_cm_id*, iw_cm_event* e)
{
    SeenEvent s{e->event, e->status, e->ird, e->ord, {}, e->provider_data};
    if (e->private_data_len != 0) {
        auto* p = (const uint8_t*)e->private_data;
        s.private_data.assign(p, p + e->private_data_len);
    }
    std::lock_guard<std::mutex> lock(g_events_lock);
    g_events->push_back(s);
    return g_handler_result;
}
// The connection manager's thread takes and drops references as well.
void IdAddRef(iw_cm_id*) { InterlockedIncrement(&g_id_refs); }
void IdRemRef(iw_cm_id*) { InterlockedDecrement(&g_id_refs); }

// An MPA request as an initiator writes it (RFC 5044, RFC 6581), built here apart from
// the driver's codec.
struct Request {
    std::string key = "MPA ID Req Frame";
    int revision = 2;
    bool enhanced = true;
    uint16_t ird = 8, ord = 4;
    bool p2p = true, write_rtr = false, read_rtr = true;
    Bytes pd = {'h', 'e', 'l', 'l', 'o'};
    int extra = 0;  // bytes beyond the frame
};
Bytes Frame(const Request& r)
{
    Bytes f(r.key.begin(), r.key.end());
    f.resize(16);
    const bool words = r.revision == 2 && r.enhanced;
    f.push_back(0x40 | (words ? 0x10 : 0));
    f.push_back((uint8_t)r.revision);
    const size_t plen = r.pd.size() + (words ? 4 : 0);
    f.push_back((uint8_t)(plen >> 8));
    f.push_back((uint8_t)plen);
    if (words) {
        const uint16_t ird = r.ird | (r.p2p ? 0x8000 : 0);
        const uint16_t ord = r.ord | (r.write_rtr ? 0x8000 : 0) | (r.read_rtr ? 0x4000 : 0);
        f.insert(f.end(), {(uint8_t)(ird >> 8), (uint8_t)ird, (uint8_t)(ord >> 8), (uint8_t)ord});
    }
    f.insert(f.end(), r.pd.begin(), r.pd.end());
    for (int i = 0; i < r.extra; i++) f.push_back(0xEE);
    return f;
}

uint32_t Be32(const Bytes& b, size_t at) { return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3]; }
uint16_t Be16(const Bytes& b, size_t at) { return (uint16_t)(b[at] << 8 | b[at + 1]); }

class PassiveTest : public L2tAdapterTest {
protected:
    void SetUp() override
    {
        L2tAdapterTest::SetUp();
        g7::Machine& m = machine();
        g7::AddUnicastAddress(m, kLan, InetAddress("192.168.1.10"), 24);
        g7::AddUnicastAddress(m, kLan, InetAddress("2001:db8::10"), 64);
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.20"), g7::NeighbourReachable(kPeerMac));
        g7::SetNeighbour(m, kLan, InetAddress("2001:db8::20"), g7::NeighbourReachable(kPeer6Mac));
        g7::SetNeighbour(m, kLan, InetAddress("192.168.1.31"), g7::NeighbourUnreachable());
        // Nothing of the adapter's start makes the request-context pool yet.
        if (nic(a_)->PktCtxPool == NULL) {
            ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic(a_)), STATUS_SUCCESS);
            ownPool_ = true;
        }
        g_events = &events_;
        g_handler_result = 0;
        g_id_refs = 0;
    }
    void TearDown() override
    {
        Settle();  // the closes and aborts still out are answered first
        ReleaseLeftEndpoints();
        children_.clear();
        if (listening_) Unlisten();
        Settle();
        EXPECT_EQ(g_id_refs, 0);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_PASSIVE_EP), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_REFUSED_RELEASE), 0u);
        if (ownPool_) G7Iwarp_DeletePktCtxPool(nic(a_));
        L2tAdapterTest::TearDown();
    }

    iw_cm_id NewId(const char* address, USHORT port)
    {
        iw_cm_id id = {};
        id.device = &dev()->ibdev;
        id.event_handler = RecordEvent;
        id.add_ref = IdAddRef;
        id.rem_ref = IdRemRef;
        id.if_selector = 0xFFFFFFFF;
        const SOCKADDR_INET a = InetAddress(address);
        if (a.si_family == AF_INET) {
            id.local_addr.sin = a.Ipv4;
            id.local_addr.sin.sin_port = RtlUshortByteSwap(port);
        } else {
            id.local_addr.sin6 = a.Ipv6;
            id.local_addr.sin6.sin6_port = RtlUshortByteSwap(port);
        }
        return id;
    }
    int Listen(const char* address = "192.168.1.10")
    {
        listen_id_ = NewId(address, kListenPort);
        const int rc = xriw_create_listen(&listen_id_, 16);
        listening_ = rc == 0;
        return rc;
    }
    int Unlisten()
    {
        listening_ = false;
        return xriw_destroy_listen(&listen_id_);
    }
    xriw_listen_ep* listener() { return (xriw_listen_ep*)listen_id_.provider_data; }
    // `count` requests from tid `first` on, each refused for want of memory for its
    // accept reply and for a release context of its own; the adapter takes nothing from
    // its rings yet, so the first release keeps the listener's context and the others
    // wait for it. Gives the accept replies that went without a context.
    size_t RefuseWithoutMemory(ULONG first, ULONG count)
    {
        const std::string release = "pool:" + g7::TagText(XRIW_TAG_REFUSED_RELEASE);
        const std::string packet = "pool:" + g7::TagText(RDMA_TAG("pctx"));
        g7::InjectFault(machine(), release, {.count = 0});
        g7::InjectFault(machine(), packet, {.count = 0});
        sim(a_).SetProcessEgressOnDoorbell(false);
        for (ULONG hwtid = first; hwtid < first + count; hwtid++) {
            const Bytes r = AcceptRequest(hwtid, listener()->stid, "192.168.1.20", "192.168.1.10");
            EXPECT_TRUE(sim(a_).PostRdmaMessage(RxQueue(), r.data(), r.size()));
        }
        Settle();
        const size_t failed = g7::FaultPointCalls(machine(), packet);
        g7::ClearFaults(machine());
        return failed;
    }
    std::vector<SeenEvent> Events()
    {
        std::lock_guard<std::mutex> lock(g_events_lock);
        return events_;
    }
    void ClearEvents()
    {
        std::lock_guard<std::mutex> lock(g_events_lock);
        events_.clear();
    }
    USHORT RxQueue() { return dev()->rdev.lli.rxq_ids[0]; }
    ULONG Tids() { return dev()->rdev.lli.tids->ntids; }
    bool G9() { return dev()->rdev.lli.chip_version >= 0x60; }

    // PASS_ACCEPT_REQ of the adapter for a SYN from `peer` to the listener.
    Bytes AcceptRequest(ULONG hwtid, ULONG stid, const char* peer, const char* local, USHORT mss = 1460,
                        uint8_t syn_flags = 0)
    {
        const SOCKADDR_INET p = InetAddress(peer), l = InetAddress(local);
        const bool v6 = p.si_family == AF_INET6;
        const ULONG ip_len = v6 ? 40 : 20;
        Bytes r(G7NIC_PASS_ACCEPT_REQ_SIZE + 14 + ip_len + 20, 0);
        G7PutBe32(r.data(), G7CplWord(G7NIC_CPL_PASS_ACCEPT_REQ, hwtid));
        G7PutBe32(r.data() + G7NIC_PASS_ACCEPT_HDR_LENGTHS, G7PassAcceptHeaderLengths(G9(), 14, ip_len));
        G7PutBe32(r.data() + G7NIC_PASS_ACCEPT_STID, 0x10u << 24 | stid);
        G7PutBe16(r.data() + G7NIC_PASS_ACCEPT_MSS, mss);
        r[G7NIC_PASS_ACCEPT_WSCALE] = 7;
        r[G7NIC_PASS_ACCEPT_SYN_FLAGS] = syn_flags;
        uint8_t* ip = r.data() + G7NIC_PASS_ACCEPT_REQ_SIZE + 14;
        if (v6) {
            ip[0] = 0x60;
            std::memcpy(ip + 8, &p.Ipv6.sin6_addr, 16);
            std::memcpy(ip + 24, &l.Ipv6.sin6_addr, 16);
        } else {
            ip[0] = 0x45;
            std::memcpy(ip + 12, &p.Ipv4.sin_addr, 4);
            std::memcpy(ip + 16, &l.Ipv4.sin_addr, 4);
        }
        G7PutBe16(ip + ip_len, kPeerPort);
        G7PutBe16(ip + ip_len + 2, kListenPort);
        return r;
    }
    // Until the adapter, its interrupts and the connection manager's thread are idle:
    // a marker queued behind the messages runs once they are handled.
    void Settle()
    {
        for (int round = 0; round < 3 || AnswerClosesAndAborts(); round++) {
            machine().Drain();
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            work_struct marker;
            INIT_WORK(&marker, SignalMarker);
            marker.data = (ULONG_PTR)&done;
            _enqueue_and_signal(dev()->workq, &marker);
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        }
        machine().Drain();
    }
    // The connections here are made by posting the adapter's messages, so its offloaded
    // TCP carries none of them: the fixture answers for it. A reset (ABORT_REQ) is
    // answered with ABORT_RPL_RSS; a FIN (CLOSE_CON_REQ) is acknowledged with
    // CLOSE_CON_RPL and the peer closes its side (PEER_CLOSE). Whether anything was
    // answered.
    bool AnswerClosesAndAborts()
    {
        if (!answer_for_adapter_) return false;
        machine().Drain();
        const std::vector<g7::SimOffloadRequest> all = sim(a_).OffloadRequests();
        bool answered = false;
        for (; answered_ < all.size(); answered_++) {
            const Bytes& r = all[answered_].bytes;
            if (r.size() <= G7NIC_TP_WR_CPL + 4) continue;
            const UCHAR op = r[G7NIC_TP_WR_CPL];
            const ULONG tid = G7CplTid(r.data() + G7NIC_TP_WR_CPL);
            std::vector<UCHAR> replies;
            if (op == G7NIC_CPL_ABORT_REQ && r.size() > G7NIC_ABORT_CMD && r[G7NIC_ABORT_CMD] == G7NIC_ABORT_CMD_RST) {
                aborts_.push_back(tid);
                replies = {G7NIC_CPL_ABORT_RPL_RSS};
            } else if (op == G7NIC_CPL_CLOSE_CON_REQ) {
                closes_.push_back(tid);
                replies = {G7NIC_CPL_CLOSE_CON_RPL, G7NIC_CPL_PEER_CLOSE};
            }
            for (UCHAR reply : replies) {
                Bytes m(G7NIC_TID_CPL_SIZE, 0);
                G7PutBe32(m.data(), G7CplWord(reply, tid));
                EXPECT_TRUE(sim(a_).PostRdmaMessage(RxQueue(), m.data(), m.size()));
                answered = true;
            }
        }
        return answered;
    }
    size_t Count(const std::vector<ULONG>& tids, ULONG tid)
    {
        Settle();
        size_t n = 0;
        for (ULONG t : tids) n += t == tid;
        return n;
    }
    size_t Aborted(ULONG tid) { return Count(aborts_, tid); }
    size_t Closed(ULONG tid) { return Count(closes_, tid); }
    void Post(const Bytes& cpl)
    {
        ASSERT_TRUE(sim(a_).PostRdmaMessage(RxQueue(), cpl.data(), cpl.size()));
        Settle();
    }
    // The adapter's requests since the last call whose CPL (at byte 16) or work-request
    // opcode (byte 0) is `opcode`.
    std::vector<Bytes> Sent(uint8_t opcode, bool cpl)
    {
        Settle();
        std::vector<Bytes> out;
        for (const g7::SimOffloadRequest& r : sim(a_).OffloadRequests()) {
            const size_t at = cpl ? G7NIC_TP_WR_CPL : 0;
            if (r.bytes.size() > at && r.bytes[at] == opcode) out.push_back(r.bytes);
        }
        return out;
    }
    size_t Released(ULONG tid)
    {
        Settle();
        size_t n = 0;
        for (ULONG t : sim(a_).ReleasedTids()) n += t == tid;
        return n;
    }
    xriw_ep* Child(ULONG hwtid) { return (xriw_ep*)G7Iwarp_LookupTid(dev()->rdev.lli.tids, hwtid); }

    // A child through PASS_ACCEPT_REQ and PASS_ESTABLISH, waiting for the MPA request.
    xriw_ep* Establish(ULONG hwtid)
    {
        Post(AcceptRequest(hwtid, listener()->stid, "192.168.1.20", "192.168.1.10"));
        xriw_ep* ep = Child(hwtid);
        if (ep == nullptr) return nullptr;
        children_.push_back(ep);
        Bytes est(G7NIC_ESTABLISH_SIZE, 0);
        G7PutBe32(est.data(), G7CplWord(G7NIC_CPL_PASS_ESTABLISH, hwtid));
        G7PutBe16(est.data() + G7NIC_ESTABLISH_TCP_OPT, 0x0000);
        G7PutBe32(est.data() + G7NIC_ESTABLISH_SND_ISN, 0x1000);
        G7PutBe32(est.data() + G7NIC_ESTABLISH_RCV_ISN, 0x2000);
        Post(est);
        return ep;
    }
    // The request's bytes as RX_DATA would hand them over, in pieces of `piece` bytes:
    // the last result.
    int Feed(xriw_ep* ep, const Bytes& frame, size_t piece)
    {
        int rc = 0;
        for (size_t at = 0; at < frame.size(); at += piece) {
            const size_t n = std::min(piece, frame.size() - at);
            skb* buf = alloc_skb((ULONG)n, 'tset');
            std::memcpy(skb_put(buf, (ULONG)n), frame.data() + at, n);
            KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL);
            rc = process_mpa_request(ep, buf);
            // As RX_DATA's handler does: a child past waiting for its request holds the
            // listener no longer.
            if (state_read(&ep->com) != XRIW_EP_MPA_WAIT_REQ && ep->listen_ep != nullptr) {
                xriw_ep_common_put(&ep->listen_ep->com);
                ep->listen_ep = nullptr;
            }
            KeReleaseMutex(&ep->com.mutex, FALSE);
            if (rc == 0) kfree_skb(buf);  // else the abort took it
            if (rc != 0) break;
        }
        Settle();
        return rc;
    }
    // What no close ended: every connection endpoint still on the device's list.
    void ReleaseLeftEndpoints()
    {
        std::vector<xriw_ep*> left;
        KIRQL irql;
        KeAcquireSpinLock(&dev()->lock, &irql);
        for (LIST_ENTRY* e = dev()->ep_list.Flink; e != &dev()->ep_list; e = e->Flink) {
            auto* com = CONTAINING_RECORD(e, ep_common, entry);
            if ((com->flags & XRIW_EP_LISTENER) == 0) left.push_back((xriw_ep*)com);
        }
        KeReleaseSpinLock(&dev()->lock, irql);
        for (xriw_ep* ep : left) Release(ep);
        Settle();
    }
    // Ends a child the way the close of its connection would, for the checks of leaks.
    void Release(xriw_ep* ep)
    {
        // The timer of a phase still waiting holds a reference of its own.
        if (ep->timer.pfn_callback != nullptr) stop_ep_timer(ep);
        G7Iwarp_ClearTid(dev()->rdev.lli.tids, ep->hwtid);
        if (ep->listen_ep != nullptr) xriw_ep_common_put(&ep->listen_ep->com);
        ep->listen_ep = nullptr;
        if (ep->l2t != nullptr) nic(a_)->IwarpModeOps->l2t_unref(rdev(), ep->l2t);
        ep->l2t = nullptr;
        xriw_ep_put(ep);
    }

    bool ownPool_ = false;
    // Off where a scripted peer's connections live in the adapter, which answers itself.
    bool answer_for_adapter_ = true;
    size_t answered_ = 0;
    std::vector<ULONG> aborts_, closes_;
    iw_cm_id listen_id_ = {};
    bool listening_ = false;
    std::vector<SeenEvent> events_;
    std::vector<xriw_ep*> children_;
};

// --- Listeners.

TEST_F(PassiveTest, ListenersOpenAServerForTheirAddressAndCloseIt)
{
    for (const char* address : {"192.168.1.10", "2001:db8::10"}) {
        SCOPED_TRACE(address);
        ASSERT_EQ(Listen(address), 0);
        EXPECT_EQ(g_id_refs, 1);
        const ULONG stid = listener()->stid;
        EXPECT_EQ(state_read(&listener()->com), XRIW_EP_LISTEN);
        EXPECT_EQ(G7Iwarp_LookupStid(dev()->rdev.lli.tids, stid), listener());
        bool found = false;
        for (const g7::SimServer& s : sim(a_).Servers()) found |= s.stid == stid;
        EXPECT_TRUE(found);
        EXPECT_EQ(Unlisten(), 0);
        machine().Drain();
        EXPECT_EQ(g_id_refs, 0);
        EXPECT_EQ(G7Iwarp_LookupStid(dev()->rdev.lli.tids, stid), nullptr) << "the server id is free again";
        for (const g7::SimServer& s : sim(a_).Servers()) EXPECT_NE(s.stid, stid);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u);
    }
}

TEST_F(PassiveTest, AServerTheAdapterRefusesFailsTheListenAndFreesItsId)
{
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::PassOpen, G7NIC_OPEN_STATUS_IN_USE);
    EXPECT_EQ(Listen(), -98);
    sim(a_).SetOffloadReplyStatus(g7::SimOffloadReply::PassOpen, std::nullopt);
    EXPECT_EQ(g_id_refs, 0);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u);
    // The id went back: the next listener gets a server.
    ASSERT_EQ(Listen(), 0);
}

// The removal of a listener's server cannot be sent: the adapter keeps the server, and
// may still name its id, after the listener record is gone. The id stays taken and names
// no record.
TEST_F(PassiveTest, ADestructionWhoseServerRemovalCannotBeSentKeepsTheIdWithNoOwner)
{
    // The table is swapped before the CM's worker has anything to read it for, and stays:
    // the worker reads it unlocked.
    static const IWARP_MODE_OPS* real;
    static std::atomic<bool> refuse;
    real = nic(a_)->IwarpModeOps;
    static IWARP_MODE_OPS refusing;
    refusing = *real;
    refusing.ofld_send = [](lld_port* port, pkt_ctx* p) {
        if (refuse && p->DataLength > G7NIC_TP_WR_CPL && p->Data[G7NIC_TP_WR_CPL] == G7NIC_CPL_CLOSE_LISTSRV_REQ)
            return -RDMA_EIO;
        return real->ofld_send(port, p);
    };
    nic(a_)->IwarpModeOps = &refusing;
    ASSERT_EQ(Listen(), 0);
    const ULONG stid = listener()->stid;
    refuse = true;
    EXPECT_EQ(Unlisten(), -RDMA_EIO);
    refuse = false;
    EXPECT_EQ(g_id_refs, 0);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u);
    EXPECT_EQ(G7Iwarp_LookupStid(dev()->rdev.lli.tids, stid), nullptr) << "the id names the freed listener";
    // A request the adapter's server still reports, and a late removal reply, find nothing.
    const ULONG hwtid = 0x720;
    Post(AcceptRequest(hwtid, stid, "192.168.1.20", "192.168.1.10"));
    EXPECT_EQ(Released(hwtid), 1u);
    EXPECT_EQ(Child(hwtid), nullptr);
    Bytes rpl(8, 0);
    G7PutBe32(rpl.data(), G7CplWord(G7NIC_CPL_CLOSE_LISTSRV_RPL, stid));
    Post(rpl);
    // The id is not handed out again while the adapter may hold its server.
    int owner = 0;
    const int next = G7Iwarp_AllocStid(rdev(), dev()->rdev.lli.tids, TID_FAMILY_IPV4, &owner);
    EXPECT_GE(next, 0);
    EXPECT_NE(next, static_cast<int>(stid));
    G7Iwarp_FreeStid(rdev(), dev()->rdev.lli.tids, next, TID_FAMILY_IPV4);
}

// A child holds its listener until it is past its MPA request. One that ends before (the
// peer's FIN during the handshake, or a handshake that never ends and runs out its
// timer) lets the listener go too: nothing stays for the halt to wait on.
TEST_F(PassiveTest, AChildThatEndsBeforeItsRequestLetsItsListenerGo)
{
    dev()->rdev.lli.ep_timeout = 5;
    ASSERT_EQ(Listen(), 0);
    const ULONG closed = 0x730, silent = 0x731;
    Post(AcceptRequest(closed, listener()->stid, "192.168.1.20", "192.168.1.10"));
    Post(AcceptRequest(silent, listener()->stid, "192.168.1.20", "192.168.1.10"));
    ASSERT_NE(Child(closed), nullptr);
    ASSERT_NE(Child(silent), nullptr);
    EXPECT_EQ(state_read(&Child(silent)->com), XRIW_EP_CONNECTING);

    Bytes fin(G7NIC_TID_CPL_SIZE, 0);
    G7PutBe32(fin.data(), G7CplWord(G7NIC_CPL_PEER_CLOSE, closed));
    Post(fin);
    EXPECT_EQ(Closed(closed), 1u);
    EXPECT_EQ(Child(closed), nullptr);

    // No PASS_ESTABLISH ever comes for the other one.
    machine().Advance(g7::Seconds(6));
    Settle();
    EXPECT_EQ(Aborted(silent), 1u);
    EXPECT_EQ(Child(silent), nullptr);
    EXPECT_EQ(Released(closed), 1u);
    EXPECT_EQ(Released(silent), 1u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_PASSIVE_EP), 0u);
    EXPECT_EQ(Unlisten(), 0);
    Settle();
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u) << "a child kept its listener";
    EXPECT_EQ(g_id_refs, 0);
}

// --- Connection requests.

TEST_F(PassiveTest, ARequestIsAnsweredWithPassAcceptRplInItsOwnBuffer)
{
    ASSERT_EQ(Listen(), 0);
    ASSERT_GT(Tids(), 0x700u) << "the tids these tests use";
    dev()->rdev.lli.tcp_flags |= XRIW_TCP_TIMESTAMPS | XRIW_TCP_SACK;
    Post(AcceptRequest(0x123, listener()->stid, "192.168.1.20", "192.168.1.10", 1400,
                       G7NIC_PASS_ACCEPT_SYN_TS | G7NIC_PASS_ACCEPT_SYN_SACK));
    xriw_ep* ep = Child(0x123);
    ASSERT_NE(ep, nullptr);
    children_.push_back(ep);
    EXPECT_EQ(state_read(&ep->com), XRIW_EP_CONNECTING);
    EXPECT_EQ(ep->listen_ep, listener());
    EXPECT_EQ(ep->tos, 0x10);
    EXPECT_EQ(ep->mtu, 1400u + 20 + 32) << "the peer's MSS with IPv4 and TCP headers and timestamps";
    EXPECT_EQ(ep->com.remoteaddr.sin.sin_port, RtlUshortByteSwap(kPeerPort));
    EXPECT_NE(ep->com.flags & XRIW_EP_ACCEPTED, 0);

    std::vector<Bytes> rpl = Sent(G7NIC_CPL_PASS_ACCEPT_RPL, true);
    ASSERT_EQ(rpl.size(), 1u);
    const Bytes& w = rpl[0];
    ASSERT_EQ(w.size(), G7NIC_PASS_ACCEPT_RPL_SIZE);
    EXPECT_EQ(Be32(w, 0), 0x05000000u | 24);
    EXPECT_EQ(Be32(w, 4), 0x123u << 8 | 3);
    EXPECT_EQ(Be32(w, 8), 0u);
    EXPECT_EQ(Be32(w, 12), 0u);
    EXPECT_EQ(Be32(w, 16), 0x02000123u);
    const uint32_t opt2 = Be32(w, 20);
    EXPECT_EQ(opt2 & (1u << 31 | 1u << 18 | 1u << 16 | 1u << 14 | 1u << 10), 1u << 31 | 1u << 18 | 1u << 16 | 1u << 14 | 1u << 10);
    EXPECT_NE(opt2 & G7NIC_OPT2_TIMESTAMPS, 0u) << "both the setting and the SYN have timestamps";
    EXPECT_NE(opt2 & G7NIC_OPT2_SACK, 0u);
    EXPECT_EQ(opt2 & 0x3FF, RxQueue() & 0x3FFu);
    const uint64_t opt0 = uint64_t{Be32(w, 24)} << 32 | Be32(w, 28);
    EXPECT_EQ(opt0 >> 54 & 1, 1u);
    EXPECT_EQ(opt0 >> 48 & 1, 1u);
    EXPECT_EQ(opt0 >> 36 & 0xFFF, ep->l2t->hw_index);
    EXPECT_EQ(opt0 >> 22 & 0x3F, 0x10u) << "the request's TOS";
    EXPECT_EQ(opt0 >> 8 & 0xF, 5u);
    EXPECT_EQ(Be32(w, 32) & 7, 3u) << "the driver's ISS, peer-to-peer form";
    for (size_t i = 36; i < 48; i++) EXPECT_EQ(w[i], 0) << i;

    // Without the SYN's offer neither option is asked for.
    Post(AcceptRequest(0x124, listener()->stid, "192.168.1.20", "192.168.1.10"));
    ASSERT_NE(Child(0x124), nullptr);
    children_.push_back(Child(0x124));
    rpl = Sent(G7NIC_CPL_PASS_ACCEPT_RPL, true);
    ASSERT_EQ(rpl.size(), 2u);
    EXPECT_EQ(Be32(rpl[1], 20) & (G7NIC_OPT2_TIMESTAMPS | G7NIC_OPT2_SACK), 0u);
}

TEST_F(PassiveTest, AnIpv6RequestGetsAChildWithBothAddresses)
{
    ASSERT_EQ(Listen("2001:db8::10"), 0);
    Post(AcceptRequest(0x200, listener()->stid, "2001:db8::20", "2001:db8::10", 1440));
    xriw_ep* ep = Child(0x200);
    ASSERT_NE(ep, nullptr);
    children_.push_back(ep);
    EXPECT_EQ(ep->com.localaddr.sin6.sin6_family, AF_INET6);
    EXPECT_EQ(ep->com.remoteaddr.sin6.sin6_addr.u.Byte[15], 0x20);
    EXPECT_EQ(ep->com.localaddr.sin6.sin6_addr.u.Byte[15], 0x10);
    EXPECT_EQ(ep->mtu, 1440u + 40 + 20);
    EXPECT_EQ(Sent(G7NIC_CPL_PASS_ACCEPT_RPL, true).size(), 1u);
}

struct RefusalCase {
    const char* what;
    bool known_stid;
    const char* peer;
    bool outside_table;
};

TEST_F(PassiveTest, ARefusedRequestReleasesItsIdOnceAndLeavesNoEndpoint)
{
    const RefusalCase cases[] = {
        {"unknown server id", false, "192.168.1.20", false},
        {"no route to the peer", true, "192.168.1.31", false},
        {"a tid outside the table", true, "192.168.1.20", true},
    };
    ASSERT_EQ(Listen(), 0);
    ULONG hwtid = 0x300;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ULONG stid = c.known_stid ? listener()->stid : listener()->stid + 7;
        const ULONG tid = c.outside_table ? Tids() + 5 : hwtid;
        Post(AcceptRequest(tid, stid, c.peer, "192.168.1.10"));
        EXPECT_EQ(Released(tid), 1u);
        EXPECT_EQ(Child(tid), nullptr);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_PASSIVE_EP), 0u);
        EXPECT_EQ(Sent(G7NIC_CPL_PASS_ACCEPT_RPL, true).size(), 0u);
        hwtid++;
    }
}

TEST_F(PassiveTest, ReleasesWithoutMemoryQueueOnTheListenerAndAllGoOut)
{
    ASSERT_EQ(Listen(), 0);
    const std::string point = "pool:" + g7::TagText(XRIW_TAG_REFUSED_RELEASE);
    g7::InjectFault(machine(), point, {.count = 0});
    for (ULONG hwtid = 0x400; hwtid < 0x404; hwtid++) Post(AcceptRequest(hwtid, listener()->stid, "192.168.1.31", "192.168.1.10"));
    EXPECT_EQ(g7::FaultPointCalls(machine(), point), 4u) << "every release went without its own context";
    g7::ClearFaults(machine());
    EXPECT_EQ(listener()->releases->pending, 1) << "only the listener's own count is left";
    for (ULONG hwtid = 0x400; hwtid < 0x404; hwtid++) EXPECT_EQ(Released(hwtid), 1u) << hwtid;
    // Destroying the listener waits for nothing more.
    EXPECT_EQ(Unlisten(), 0);
}

// A request whose accept reply cannot be sent is refused as any other: the id that goes
// back is the request's own, also when its release waits on the listener for a context
// (the reply was built over the request in its buffer).
TEST_F(PassiveTest, ARequestWhoseAcceptCannotBeSentReleasesItsOwnId)
{
    ASSERT_EQ(Listen(), 0);
    constexpr ULONG kFirst = 0x420, kRequests = 4;
    EXPECT_EQ(RefuseWithoutMemory(kFirst, kRequests), kRequests) << "every accept reply went without a context";
    EXPECT_EQ(listener()->releases->pending, LONG{kRequests + 1});
    sim(a_).SetProcessEgressOnDoorbell(true);
    const ULONG control = nic(a_)->TxQue[G7NIC_TX_CTRL].Header.RelQueueId;
    for (int pass = 0; pass < 20 && listener()->releases->pending != 1; pass++) {
        sim(a_).ProcessEgress(control);
        Settle();
    }
    for (ULONG hwtid = kFirst; hwtid < kFirst + kRequests; hwtid++) {
        EXPECT_EQ(Released(hwtid), 1u) << hwtid;
        EXPECT_EQ(Child(hwtid), nullptr) << hwtid;
    }
    EXPECT_EQ(sim(a_).ReleasedTids().size(), kRequests) << "no other connection's id";
    EXPECT_EQ(listener()->releases->pending, 1);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_PASSIVE_EP), 0u);
    EXPECT_EQ(Unlisten(), 0);
}

// A listener destroyed while the connection manager handles a request for it: the
// request ends as one for a closed listener does, on a listener record and cm_id that
// stay whole until it is done, and nothing is left behind. The request is held where it
// has found its listener until the destruction has returned.
namespace {
struct RequestGate {
    KEVENT entered, go;
};
RequestGate* g_gate = nullptr;
void HoldRequest(xriw_listen_ep*)
{
    KeSetEvent(&g_gate->entered, 0, FALSE);
    KeWaitForSingleObject(&g_gate->go, Executive, KernelMode, FALSE, NULL);
}
// Lets a held request go on whatever the test's outcome, so that the thread is free.
struct ReleaseGate {
    RequestGate* gate;
    ~ReleaseGate()
    {
        KeSetEvent(&gate->go, 0, FALSE);
        xriw_pass_accept_reqTestHook = nullptr;
    }
};
}  // namespace

TEST_F(PassiveTest, AListenerDestroyedWhileItsRequestIsHandledOutlivesTheRequest)
{
    struct Case {
        const char* what;
        bool release_memory;
        size_t released;  // the adapter's id goes back only with memory for the release
    };
    const Case cases[] = {
        {"the release has its own context", true, 1},
        {"no memory for the release", false, 0},
    };
    const std::string release = "pool:" + g7::TagText(XRIW_TAG_REFUSED_RELEASE);
    ULONG hwtid = 0x440;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Listen(), 0);
        RequestGate gate;
        KeInitializeEvent(&gate.entered, NotificationEvent, FALSE);
        KeInitializeEvent(&gate.go, NotificationEvent, FALSE);
        g_gate = &gate;
        {
            ReleaseGate released{&gate};
            xriw_pass_accept_reqTestHook = HoldRequest;
            if (!c.release_memory) g7::InjectFault(machine(), release, {.count = 0});
            const Bytes r = AcceptRequest(hwtid, listener()->stid, "192.168.1.20", "192.168.1.10");
            ASSERT_TRUE(sim(a_).PostRdmaMessage(RxQueue(), r.data(), r.size()));
            KeWaitForSingleObject(&gate.entered, Executive, KernelMode, FALSE, NULL);
            EXPECT_EQ(Unlisten(), 0);
            EXPECT_EQ(g_id_refs, 1) << "the request still holds the listener's cm_id";
        }
        Settle();
        g7::ClearFaults(machine());
        EXPECT_EQ(Released(hwtid), c.released);
        EXPECT_EQ(Child(hwtid), nullptr);
        EXPECT_EQ(g_id_refs, 0);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_PASSIVE_EP), 0u);
        EXPECT_EQ(Sent(G7NIC_CPL_PASS_ACCEPT_RPL, true).size(), 0u);
        hwtid++;
    }
    g_gate = nullptr;
}

// A listener destroyed while the consumer decides on a request it was offered: the
// destruction waits for the offer to end, so that the listener's cm_id, which it lets go,
// is not in use by the offer any more.
namespace {
struct OfferRun {
    xriw_ep* ep;
    Bytes frame;
    int rc = 0;
};
void OfferRequest(PVOID context)
{
    auto* run = static_cast<OfferRun*>(context);
    skb* buf = alloc_skb((ULONG)run->frame.size(), 'tset');
    std::memcpy(skb_put(buf, (ULONG)run->frame.size()), run->frame.data(), run->frame.size());
    xriw_ep* ep = run->ep;
    KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL);
    run->rc = process_mpa_request(ep, buf);
    if (state_read(&ep->com) != XRIW_EP_MPA_WAIT_REQ && ep->listen_ep != nullptr) {
        xriw_ep_common_put(&ep->listen_ep->com);
        ep->listen_ep = nullptr;
    }
    KeReleaseMutex(&ep->com.mutex, FALSE);
    if (run->rc == 0) kfree_skb(buf);
}
int HoldOffer(iw_cm_id* id, iw_cm_event* e)
{
    KeSetEvent(&g_gate->entered, 0, FALSE);
    KeWaitForSingleObject(&g_gate->go, Executive, KernelMode, FALSE, NULL);
    return RecordEvent(id, e);
}
struct UnlistenRun {
    iw_cm_id* id;
    std::atomic<bool> done{false};
    int rc = 0;
};
void UnlistenThread(PVOID context)
{
    auto* run = static_cast<UnlistenRun*>(context);
    run->rc = xriw_destroy_listen(run->id);
    run->done = true;
}
}  // namespace

TEST_F(PassiveTest, AListenersDestructionWaitsForAnOfferUnderWay)
{
    ASSERT_EQ(Listen(), 0);
    xriw_ep* ep = Establish(0x460);
    ASSERT_NE(ep, nullptr);
    RequestGate gate;
    KeInitializeEvent(&gate.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&gate.go, NotificationEvent, FALSE);
    g_gate = &gate;
    listen_id_.event_handler = HoldOffer;
    OfferRun offer{ep, Frame(Request{})};
    PKTHREAD offering = g7_test::StartSystemThread(OfferRequest, &offer);
    KeWaitForSingleObject(&gate.entered, Executive, KernelMode, FALSE, NULL);
    listening_ = false;
    UnlistenRun unlisten{&listen_id_};
    PKTHREAD closing = g7_test::StartSystemThread(UnlistenThread, &unlisten);
    machine().Advance(g7::Seconds(1));
    EXPECT_FALSE(unlisten.done.load()) << "the destruction went on while the consumer was being asked";
    EXPECT_EQ(g_id_refs, 1);
    KeSetEvent(&gate.go, 0, FALSE);
    g7_test::JoinSystemThread(offering);
    g7_test::JoinSystemThread(closing);
    g_gate = nullptr;
    EXPECT_EQ(offer.rc, 0);
    EXPECT_EQ(unlisten.rc, 0);
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0].event, IW_CM_EVENT_CONNECT_REQUEST);
    EXPECT_EQ(state_read(&ep->com), XRIW_EP_MPA_REQ_RCVD);
    xriw_ep_put(ep);  // the offer's reference, which an accept or reject would drop
}

// A listener's destruction on a stopped device gives up waiting for the releases of
// refused ids the adapter still holds: the listener goes, and those releases complete
// later (the queue teardown completes what a gone adapter held) on a record of their
// own, the last one freeing it; a release still queued behind them goes nowhere.
TEST_F(PassiveTest, AReleaseTheAdapterStillHoldsOutlastsItsDestroyedListener)
{
    ASSERT_EQ(Listen(), 0);
    constexpr ULONG kHeld = 0x430, kQueued = 0x431;
    RefuseWithoutMemory(kHeld, 2);
    ASSERT_EQ(listener()->releases->pending, 3) << "one release out, one queued";
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_STOPPED);
    listening_ = false;
    UnlistenRun unlisten{&listen_id_};
    PKTHREAD closing = g7_test::StartSystemThread(UnlistenThread, &unlisten);
    for (int i = 0; i < 200 && !unlisten.done.load(); i++) machine().Advance(g7::Seconds(1));
    g7_test::JoinSystemThread(closing);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u) << "the listener went";
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_TID_RELEASES), 1u) << "its releases' record waits";
    InterlockedAnd(&dev()->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
    sim(a_).SetProcessEgressOnDoorbell(true);
    sim(a_).ProcessEgress(nic(a_)->TxQue[G7NIC_TX_CTRL].Header.RelQueueId);
    Settle();
    EXPECT_EQ(Released(kHeld), 1u);
    EXPECT_EQ(Released(kQueued), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_TID_RELEASES), 0u);
}


// A listener kept alive by a child past its destruction, whose destruction on a
// stopped device gave up waiting for a release the adapter held: the release completes
// while the listener still lives (it caches its packet context for the next release),
// and the listener's end must give that context back with the record.
TEST_F(PassiveTest, AReleaseCompletedAfterTheDestroyGaveUpLeavesNoContextBehind)
{
    ASSERT_EQ(Listen(), 0);
    dev()->rdev.lli.ep_timeout = 600;  // the child outlives the destroy's give-up
    Post(AcceptRequest(0x200, listener()->stid, "192.168.1.20", "192.168.1.10"));
    xriw_ep* child = Child(0x200);
    ASSERT_NE(child, nullptr);
    ASSERT_EQ(child->listen_ep, listener());
    constexpr ULONG kHeld = 0x430;
    RefuseWithoutMemory(kHeld, 1);
    ASSERT_EQ(listener()->releases->pending, 2) << "one release out";
    xriw_tid_releases* releases = listener()->releases;
    InterlockedOr(&dev()->rdev.flags, XRIW_RDEV_STOPPED);
    listening_ = false;
    UnlistenRun unlisten{&listen_id_};
    PKTHREAD closing = g7_test::StartSystemThread(UnlistenThread, &unlisten);
    for (int i = 0; i < 200 && !unlisten.done.load(); i++) machine().Advance(g7::Seconds(1));
    g7_test::JoinSystemThread(closing);
    ASSERT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 1u) << "the child keeps the listener";
    // The adapter completes the release while the listener lives on.
    InterlockedAnd(&dev()->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
    sim(a_).SetProcessEgressOnDoorbell(true);
    sim(a_).ProcessEgress(nic(a_)->TxQue[G7NIC_TX_CTRL].Header.RelQueueId);
    Settle();
    EXPECT_EQ(Released(kHeld), 1u);
    EXPECT_EQ(releases->cached_pkt, nullptr) << "a context cached on a listener already destroyed";
    const uint64_t before = g7::PoolLiveCount(machine(), PKT_CTX_TAG);
    // The child's end lets the listener go.
    Release(child);
    Settle();
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_LISTEN_EP), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), XRIW_TAG_TID_RELEASES), 0u);
    EXPECT_LT(g7::PoolLiveCount(machine(), PKT_CTX_TAG), before) << "the cached context went with the record";
}
// The firmware's offload-connection reply names its request by a cookie of the
// firmware's own words: one this side never handed out is taken for nothing.
TEST_F(PassiveTest, AFirmwareReplyWithACookieNeverHandedOutIsDropped)
{
    ASSERT_EQ(Listen(), 0);
    Bytes fw6(24, 0);
    fw6[0] = 0xE0;
    fw6[1] = 3;
    G7PutBe64(fw6.data() + 8, (ULONG64)(ULONG_PTR)listener());  // an address of this side, but no request's
    G7PutBe32(fw6.data() + 16, 0x40);
    fw6[20] = 3;  // passive
    Post(fw6);
    EXPECT_EQ(g7::TraceCount(machine(), "reply for no outstanding request"), 1u);
    EXPECT_EQ(Child(0x40), nullptr);
    EXPECT_EQ(Sent(G7NIC_CPL_PASS_ACCEPT_RPL, true).size(), 0u);
    EXPECT_EQ(state_read(&listener()->com), XRIW_EP_LISTEN);
}

// --- The MPA request.

struct RequestCase {
    const char* what;
    Request request;
    size_t piece;  // RX_DATA sizes
    bool offered;
    UCHAR ird, ord;          // what the event says
    size_t pd_len;
    UCHAR p2p_type;
};

TEST_F(PassiveTest, TheMpaRequestIsOfferedToTheListenerOrTheConnectionAborted)
{
    Request rev1;
    rev1.revision = 1;
    rev1.enhanced = false;
    Request write_only;
    write_only.write_rtr = true;
    write_only.read_rtr = false;
    Request no_rtr;
    no_rtr.read_rtr = false;
    Request no_words;
    no_words.enhanced = false;
    Request bad_key;
    bad_key.key = "MPA ID Rep Frame";
    Request trailing;
    trailing.extra = 1;
    Request rev3;
    rev3.revision = 3;
    Request too_long;
    too_long.pd.assign(253, 0x5A);  // 257 with the IRD and ORD words
    Request short_pd_rev2_plain;
    short_pd_rev2_plain.enhanced = false;
    short_pd_rev2_plain.pd = {1, 2};
    const RequestCase cases[] = {
        {"revision 2 with read RTR", Request{}, 1000, true, 4, 8, 5, XRIW_P2P_READ_RTR},
        {"split in bytes", Request{}, 1, true, 4, 8, 5, XRIW_P2P_READ_RTR},
        {"split across the header", Request{}, 13, true, 4, 8, 5, XRIW_P2P_READ_RTR},
        {"revision 1", rev1, 1000, true, 32, 32, 5, XRIW_RTR_TYPE},
        {"write RTR only offered", write_only, 1000, true, 4, 8, 5, XRIW_P2P_WRITE_RTR},
        {"no RTR offered", no_rtr, 1000, true, 4, 8, 5, XRIW_P2P_NONE},
        {"revision 2 without the enhanced words", no_words, 1000, true, 32, 32, 5, XRIW_P2P_NONE},
        {"revision 2 plain with 2 bytes", short_pd_rev2_plain, 7, true, 32, 32, 2, XRIW_P2P_NONE},
        {"reply key", bad_key, 1000, false, 0, 0, 0, 0},
        {"a trailing byte", trailing, 1000, false, 0, 0, 0, 0},
        {"revision above the device's", rev3, 1000, false, 0, 0, 0, 0},
        {"private data above 256", too_long, 1000, false, 0, 0, 0, 0},
    };
    ASSERT_EQ(Listen(), 0);
    ULONG hwtid = 0x500;
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.what);
        ClearEvents();
        xriw_ep* ep = Establish(hwtid++);
        ASSERT_NE(ep, nullptr);
        ASSERT_EQ(state_read(&ep->com), XRIW_EP_MPA_WAIT_REQ);
        const ULONG tid = ep->hwtid;
        const Bytes frame = Frame(c.request);
        const int rc = Feed(ep, frame, c.piece);
        if (!c.offered) {
            // The connection is reset, and once the adapter answers the abort it ends:
            // its id released once, no endpoint left.
            EXPECT_EQ(rc, -104);
            EXPECT_TRUE(Events().empty());
            EXPECT_EQ(Aborted(tid), 1u);
            EXPECT_EQ(Closed(tid), 0u);
            EXPECT_EQ(Released(tid), 1u);
            EXPECT_EQ(Child(tid), nullptr);
            continue;
        }
        EXPECT_EQ(rc, 0);
        ASSERT_EQ(Events().size(), 1u);
        const std::vector<SeenEvent> seen = Events();
        const SeenEvent& e = seen[0];
        EXPECT_EQ(e.event, IW_CM_EVENT_CONNECT_REQUEST);
        EXPECT_EQ(e.provider_data, ep);
        EXPECT_EQ(e.ird, c.ird);
        EXPECT_EQ(e.ord, c.ord);
        EXPECT_EQ(e.private_data, c.request.pd);
        EXPECT_EQ(e.private_data.size(), c.pd_len);
        EXPECT_EQ(ep->p2p_type, c.p2p_type);
        EXPECT_EQ(state_read(&ep->com), XRIW_EP_MPA_REQ_RCVD);
        // The event's reference is the consumer's to drop (by accept or reject).
        xriw_ep_put(ep);
    }
}

TEST_F(PassiveTest, AListenerThatRefusesTheRequestAbortsIt)
{
    ASSERT_EQ(Listen(), 0);
    xriw_ep* ep = Establish(0x600);
    ASSERT_NE(ep, nullptr);
    g_handler_result = -12;
    EXPECT_EQ(Feed(ep, Frame(Request{}), 1000), -104);
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(Aborted(0x600), 1u);
    EXPECT_EQ(Released(0x600), 1u);
    EXPECT_EQ(Child(0x600), nullptr);
}

// --- The reply and the reject.

struct ReplyCase {
    const char* what;
    UCHAR p2p_type;
    uint16_t ird_word, ord_word;
};

TEST_F(PassiveTest, TheMpaReplyAnswersTheRtrTheInitiatorOffered)
{
    const ReplyCase cases[] = {
        {"read RTR", XRIW_P2P_READ_RTR, 0x8000 | 5, 0x4000 | 3},
        {"write RTR", XRIW_P2P_WRITE_RTR, 0x8000 | 5, 0x8000 | 3},
        {"none", XRIW_P2P_NONE, 5, 3},
    };
    ASSERT_EQ(Listen(), 0);
    ULONG hwtid = 0x700;
    const Bytes pd = {9, 8, 7};
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        xriw_ep* ep = Establish(hwtid);
        ASSERT_NE(ep, nullptr);
        // As reading the request would: the wait for it ends.
        stop_ep_timer(ep);
        ep->version = 2;
        ep->enhanced = 1;
        ep->crc_enabled = 1;
        ep->p2p_type = c.p2p_type;
        ep->ird = 5;
        ep->ord = 3;
        const ULONG seq = ep->snd_seq;
        const size_t before = Sent(G7NIC_WR_OP_OFLD_TX_DATA, false).size();
        ASSERT_EQ(send_mpa_reply(ep, pd.data(), (ULONG)pd.size()), 0);
        EXPECT_EQ(state_read(&ep->com), XRIW_EP_MPA_REP_SENT);
        std::vector<Bytes> sent = Sent(G7NIC_WR_OP_OFLD_TX_DATA, false);
        ASSERT_EQ(sent.size(), before + 1);
        const Bytes& w = sent.back();
        const ULONG len = 20 + 4 + 3;
        EXPECT_EQ(Be32(w, 0), 0x0B000000u | 0x00200000 | len);
        EXPECT_EQ(Be32(w, 4), hwtid << 8 | (len + 31) / 16);
        EXPECT_EQ(Be32(w, 8), len);
        EXPECT_EQ(std::string(w.begin() + 16, w.begin() + 32), "MPA ID Rep Frame");
        EXPECT_EQ(w[32], 0x40 | 0x10);
        EXPECT_EQ(w[33], 2);
        EXPECT_EQ(Be16(w, 34), 7);
        EXPECT_EQ(Be16(w, 36), c.ird_word);
        EXPECT_EQ(Be16(w, 38), c.ord_word);
        EXPECT_EQ(Bytes(w.begin() + 40, w.begin() + 43), pd);
        EXPECT_EQ(ep->snd_seq, seq + len);
        EXPECT_NE(ep->mpa_tx_buf, nullptr);
        hwtid++;
    }
}

TEST_F(PassiveTest, TheMpaRejectCarriesTheRejectFlagAndThePrivateData)
{
    ASSERT_EQ(Listen(), 0);
    xriw_ep* ep = Establish(0x0F0);
    ASSERT_NE(ep, nullptr);
    ASSERT_EQ(Feed(ep, Frame(Request{}), 1000), 0);
    const Bytes pd = {'n', 'o'};
    iw_cm_id request = NewId("192.168.1.10", kListenPort);
    request.provider_data = ep;
    xriw_ep_get(ep);  // kept for the checks after reject drops the request's
    xriw_reject_cr(&request, pd.data(), (UCHAR)pd.size());
    std::vector<Bytes> sent = Sent(G7NIC_WR_OP_OFLD_TX_DATA, false);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& w = sent[0];
    EXPECT_EQ(std::string(w.begin() + 16, w.begin() + 32), "MPA ID Rep Frame");
    EXPECT_EQ(w[32], 0x20 | 0x10) << "reject, enhanced; no CRC or markers";
    EXPECT_EQ(w[33], 2);
    EXPECT_EQ(Be16(w, 34), 6);
    EXPECT_EQ(Be16(w, 36) & 0x8000, 0x8000);
    EXPECT_EQ(Bytes(w.begin() + 40, w.begin() + 42), pd);
    // The reject is followed by a close: a FIN, no reset; once the peer's FIN came the
    // connection ends with its id released.
    EXPECT_EQ(Closed(0x0F0), 1u);
    EXPECT_EQ(Aborted(0x0F0), 0u);
    EXPECT_EQ(state_read(&ep->com), XRIW_EP_DEAD);
    xriw_ep_put(ep);
    EXPECT_EQ(Released(0x0F0), 1u);
    EXPECT_EQ(Child(0x0F0), nullptr);
}

// Accept and reject answer only a request that waits for them: after the peer's FIN
// (closing), a reset (aborting) or the end (dead) they change nothing and send nothing.
TEST_F(PassiveTest, AcceptAndRejectOfARequestNoLongerWaitingSendNothing)
{
    ASSERT_EQ(Listen(), 0);
    ULONG hwtid = 0x0A0;
    for (LONG state : {XRIW_EP_CLOSING, XRIW_EP_ABORTING, XRIW_EP_DEAD, XRIW_EP_MPA_WAIT_REQ}) {
        SCOPED_TRACE(xriw_ep_state_name(state));
        xriw_ep* ep = Establish(hwtid++);
        ASSERT_NE(ep, nullptr);
        const size_t before = Sent(G7NIC_WR_OP_OFLD_TX_DATA, false).size();
        InterlockedExchange(&ep->com.state, state);
        iw_cm_id request = NewId("192.168.1.10", kListenPort);
        request.provider_data = ep;
        iw_cm_connect_params params = {};
        params.ird = 1;
        params.ord = 1;
        xriw_ep_get(ep);  // the request's reference, as the event would have taken it
        EXPECT_EQ(xriw_accept_cr(&request, &params), -104);
        xriw_ep_get(ep);
        EXPECT_EQ(xriw_reject_cr(&request, nullptr, 0), -104);
        EXPECT_EQ(state_read(&ep->com), state);
        EXPECT_EQ(Sent(G7NIC_WR_OP_OFLD_TX_DATA, false).size(), before);
        EXPECT_EQ(ep->com.cm_id, nullptr);
        EXPECT_EQ(g_id_refs, 1) << "only the listener's";
    }
}

TEST_F(PassiveTest, AcceptRefusesDepthsAboveTheCapAndQpNumbersOfNoQp)
{
    ASSERT_EQ(Listen(), 0);
    struct {
        const char* what;
        ULONG ird, ord, qpn;
    } cases[] = {
        {"ORD above 32", 1, 33, 0},
        {"IRD above 32", 33, 1, 0},
        {"no such QP", 1, 1, 0xFFFFF},
    };
    ULONG hwtid = 0x0C0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xriw_ep* ep = Establish(hwtid++);
        ASSERT_NE(ep, nullptr);
        ASSERT_EQ(Feed(ep, Frame(Request{}), 1000), 0);
        iw_cm_id request = NewId("192.168.1.10", kListenPort);
        request.provider_data = ep;
        iw_cm_connect_params params = {};
        params.ird = c.ird;
        params.ord = c.ord;
        params.qpn = c.qpn;
        const ULONG tid = ep->hwtid;
        EXPECT_EQ(xriw_accept_cr(&request, &params), -22);
        EXPECT_EQ(ep->com.cm_id, nullptr);
        EXPECT_EQ(g_id_refs, 1);
        // The refused request is reset and ends once the adapter answers.
        EXPECT_EQ(Aborted(tid), 1u);
        EXPECT_EQ(Released(tid), 1u);
        EXPECT_EQ(Child(tid), nullptr);
    }
}

}  // namespace

// --- A scripted peer at the far end of the wire opens to the listener.

namespace {

class PassivePeerTest : public PassiveTest {
protected:
    void SetUp() override
    {
        PassiveTest::SetUp();
        if (HasFatalFailure()) return;
        answer_for_adapter_ = false;
        verbs_.Open(dev(), machine());
        if (HasFatalFailure()) return;
        mpapeer::MpaPeer::Config c;
        c.mac = kPeerMac;
        c.ip = {192, 168, 1, 20};
        peer_ = std::make_unique<mpapeer::MpaPeer>(sim(a_), 0, c);
    }
    void TearDown() override
    {
        if (peer_ != nullptr) {
            EXPECT_TRUE(peer_->refusals().empty()) << (peer_->refusals().empty() ? "" : peer_->refusals()[0]);
        }
        peer_.reset();
        for (xriw_ep* ep : accepted_) {
            // What the close of the connection would end: the QP let go, the id given back.
            xriw_qp_attributes attrs{};
            attrs.next_state = XRIW_QP_STATE_ERROR;
            if (ep->com.qp != nullptr) xriw_modify_rc_qp(ep->com.qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 1);
            if (ep->com.cm_id != nullptr) ep->com.cm_id->rem_ref(ep->com.cm_id);
            ep->com.cm_id = nullptr;
        }
        Settle();
        machine().Advance(g7::Seconds(130));
        Settle();
        ReleaseLeftEndpoints();  // they hold QP references
        verbs_.Close(false);
        PassiveTest::TearDown();
    }
    ib_qp* CreateQp() { return verbs_.CreateQp(machine()); }
    // Lets virtual time pass until `done` holds (at most `seconds`).
    template <class F>
    bool Eventually(F done, int seconds = 5)
    {
        for (int i = 0; i < seconds * 100; i++) {
            if (done()) return true;
            machine().Advance(g7::Milliseconds(10));
            Settle();
        }
        return done();
    }
    std::array<uint8_t, 6> AdapterMac()
    {
        std::array<uint8_t, 6> mac;
        std::memcpy(mac.data(), nic(a_)->Common.LldPort.CurrentMacAddress, 6);
        return mac;
    }

    iwarptest::CmQpSet verbs_;
    std::vector<xriw_ep*> accepted_;
    std::deque<iw_cm_id> requests_;  // the identifiers accepted connections keep
    std::unique_ptr<mpapeer::MpaPeer> peer_;
};

enum class Answer { Accept, Reject, AcceptTooDeep, None };

struct PeerCase {
    const char* what;
    mpapeer::MpaSettings mpa;
    Answer answer;
    bool offered;        // the listener hears of it
    UCHAR event_ird, event_ord;
    int accept_result;
    bool read_rtr, write_rtr;  // what the reply answers
    uint16_t accept_ird = 6;   // the consumer's
    uint16_t reply_ird = 6;    // the reply's IRD word
};

mpapeer::MpaSettings Mpa(int revision, bool read_rtr, bool write_rtr, uint16_t ird = 8, uint16_t ord = 6)
{
    mpapeer::MpaSettings m;
    m.revision = revision;
    m.enhanced = revision == 2;
    m.read_rtr = read_rtr;
    m.write_rtr = write_rtr;
    m.ird = ird;
    m.ord = ord;
    m.private_data = {'r', 'e', 'q'};
    return m;
}

TEST_F(PassivePeerTest, TheInitiatorsRequestsAnsweredAsTheConsumerDecides)
{
    mpapeer::MpaSettings bad_key = Mpa(2, true, false);
    bad_key.request_key = "MPA ID Rep Frame";
    mpapeer::MpaSettings trailing = Mpa(2, true, false);
    trailing.trailing_byte = true;
    const PeerCase cases[] = {
        {"revision 2 with read RTR", Mpa(2, true, false), Answer::Accept, true, 6, 8, 0, true, false},
        {"revision 2 offering both: one answered", Mpa(2, true, true), Answer::Accept, true, 6, 8, 0, false, true},
        {"revision 1", Mpa(1, false, false), Answer::Accept, true, 32, 32, 0, false, false},
        {"RTR not offered", Mpa(2, false, false), Answer::Accept, true, 6, 8, 0, false, false},
        {"reject with private data", Mpa(2, true, false), Answer::Reject, true, 6, 8, 0, false, false},
        {"ORD above the cap", Mpa(2, true, false, 8, 40), Answer::AcceptTooDeep, true, 40, 8, -22, false, false},
        // An RTR needs an inbound read of the responder: an IRD of 0 becomes 1 whenever
        // one is sent, whichever the initiator offered.
        {"IRD 0 with the read RTR", Mpa(2, true, false), Answer::Accept, true, 6, 8, 0, true, false, 0, 1},
        {"IRD 0 with the write RTR", Mpa(2, false, true), Answer::Accept, true, 6, 8, 0, false, true, 0, 1},
        {"IRD 0 without an RTR", Mpa(2, false, false), Answer::Accept, true, 6, 8, 0, false, false, 0, 0},
        {"bad key", bad_key, Answer::None, false, 0, 0, 0, false, false},
        {"a trailing byte", trailing, Answer::None, false, 0, 0, 0, false, false},
    };
    ASSERT_EQ(Listen(), 0);
    uint16_t port = 41000;
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.what);
        ClearEvents();
        peer_->Connect({192, 168, 1, 10}, kListenPort, port++, c.mpa, AdapterMac());
        const bool heard = Eventually([&] { return !Events().empty(); }, c.offered ? 5 : 1);
        ASSERT_EQ(heard, c.offered);
        if (!c.offered) continue;
        const SeenEvent e = Events()[0];
        EXPECT_EQ(e.event, IW_CM_EVENT_CONNECT_REQUEST);
        EXPECT_EQ(e.ird, c.event_ird) << "the initiator's ORD";
        EXPECT_EQ(e.ord, c.event_ord) << "the initiator's IRD";
        EXPECT_EQ(e.private_data, c.mpa.private_data);
        auto* ep = (xriw_ep*)e.provider_data;
        iw_cm_id& request = requests_.emplace_back(NewId("192.168.1.10", kListenPort));
        request.provider_data = ep;
        const Bytes reply_pd = {'o', 'k'};
        if (c.answer == Answer::Reject) {
            xriw_reject_cr(&request, reply_pd.data(), (UCHAR)reply_pd.size());
            ASSERT_TRUE(Eventually([&] { return peer_->mpa().done; }));
            EXPECT_TRUE(peer_->mpa().rejected);
            EXPECT_EQ(peer_->mpa().peer_private_data, reply_pd);
            continue;
        }
        ib_qp* qp = CreateQp();
        ASSERT_NE(qp, nullptr);
        iw_cm_connect_params params = {};
        params.private_data = (PVOID)reply_pd.data();
        params.private_data_len = (USHORT)reply_pd.size();
        params.ird = c.answer == Answer::AcceptTooDeep ? 40 : c.accept_ird;
        params.ord = 4;
        params.qpn = qp->qp_num;
        const int rc = xriw_accept_cr(&request, &params);
        EXPECT_EQ(rc, c.accept_result);
        if (rc != 0) continue;
        accepted_.push_back(ep);
        ASSERT_TRUE(Eventually([&] { return peer_->mpa().done; }));
        const mpapeer::MpaResult r = peer_->mpa();
        EXPECT_FALSE(r.rejected);
        EXPECT_EQ(r.revision, c.mpa.revision);
        EXPECT_TRUE(r.crc);
        EXPECT_EQ(r.peer_private_data, reply_pd);
        EXPECT_EQ(r.peer_read_rtr, c.read_rtr);
        EXPECT_EQ(r.peer_write_rtr, c.write_rtr);
        if (c.mpa.revision == 2) {
            EXPECT_EQ(r.peer_ird, c.reply_ird);
            EXPECT_EQ(r.peer_ord, 4);
        }
        EXPECT_EQ(state_read(&ep->com), XRIW_EP_FPDU_MODE);
        ASSERT_GE(Events().size(), 2u);
        EXPECT_EQ(Events()[1].event, IW_CM_EVENT_ESTABLISHED);
    }
}

// An accept whose MPA reply cannot be sent resets the connection after the QP went to
// RTS: the QP must not stay in RDMA mode bound to a connection that ended, its posted
// requests never flushed. It goes to ERROR (the adapter told to let it go), and its
// requests end.
TEST_F(PassivePeerTest, AnAcceptWhoseReplyCannotBeSentLetsItsQpGo)
{
    ASSERT_EQ(Listen(), 0);
    ClearEvents();
    peer_->Connect({192, 168, 1, 10}, kListenPort, 41500, Mpa(2, true, false), AdapterMac());
    ASSERT_TRUE(Eventually([&] { return !Events().empty(); }));
    auto* ep = (xriw_ep*)Events()[0].provider_data;
    iw_cm_id& request = requests_.emplace_back(NewId("192.168.1.10", kListenPort));
    request.provider_data = ep;
    ib_qp* ibqp = CreateQp();
    ASSERT_NE(ibqp, nullptr);
    iwarptest::PostReceives(ibqp->device, ibqp, {100u, 101u});
    ASSERT_FALSE(HasFatalFailure());
    iw_cm_connect_params params = {};
    params.ird = 6;
    params.ord = 4;
    params.qpn = ibqp->qp_num;
    g7::InjectFault(machine(), "pool:" + g7::TagText(XRIW_TAG_MPA_REP));
    EXPECT_NE(xriw_accept_cr(&request, &params), 0);
    g7::ClearFaults(machine());
    Settle();
    xriw_qp* qp = to_xriw_qp(ibqp);
    EXPECT_EQ(qp->attr.state, XRIW_QP_STATE_ERROR);
    EXPECT_EQ(qp->ep, nullptr) << "the QP still holds the connection that ended";
    ib_wc wc[4] = {};
    EXPECT_EQ(ibqp->device->poll_cq(verbs_.cq, 4, wc), 2) << "the posted receives were not flushed";
}

}  // namespace
