// Closing and aborting connections on a simulated adapter's iWARP device: an endpoint
// made as the connection manager makes one (its tid in the tid table, its spares, a
// cm_id) driven by the adapter's messages through the receive entry and by disconnects,
// with what the driver sends taken at the adapter's send entry. Every way a connection
// ends gives the consumer one CLOSE with its status, the adapter one TID_RELEASE, and
// leaves no endpoint, spare or pending abort behind (the verifier counts the pool).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <g7_formats.h>
#include <g7_rdma_formats.h>
#include <g7_tcp_offload_formats.h>

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "system_threads.h"
#include "g7/faults.h"
#include "g7/trace.h"
#include "iwarp/cm/close.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/endpoint_seams.h"
#include "iwarp/cm/passive.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/rx_handler.h"
#include "iwarp/tid_table.h"
#include "iwarp/tx_completion.h"
#include "iwarp/work_queue.h"
#include "nic/mode_ops.h"
#include "nic/receive.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"

namespace {

using namespace iwarptest;
using Bytes = std::vector<uint8_t>;

constexpr ULONG kTid = 0x1D3;
constexpr ULONG kTimeoutSeconds = 5;
constexpr UCHAR kNone = 0;

struct Sent {
    Bytes bytes;
    ULONG control;
    // The CPL's opcode, or for a firmware request its type with kRiWr added.
    UCHAR opcode() const
    {
        if (!bytes.empty() && bytes[0] == G7NIC_WR_OP_RI) return static_cast<UCHAR>(0xF0 | bytes[G7NIC_FW_RI_TYPE]);
        return bytes.size() > 16 ? bytes[16] : 0;
    }
};

struct Event {
    ULONG kind;
    int status;
    bool operator==(const Event& o) const { return kind == o.kind && status == o.status; }
};
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << "{" << e.kind << ", " << e.status << "}"; }

struct Marker {
    work_struct work;
    KEVENT done;
};
void MarkerRuns(work_struct* work) { KeSetEvent(&CONTAINING_RECORD(work, Marker, work)->done, 0, FALSE); }

class CmCloseTest;
CmCloseTest* g_test;

class CmCloseTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        TraceFor(TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
        a_ = AddBusAdapter(ChipConfig(5));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ctx_ = nic(a_)->UldContext;
        ASSERT_NE(ctx_, nullptr);
        dev_ = xriw_adapter_to_dev(nic(a_));
        ASSERT_NE(dev_, nullptr);
        dev_->rdev.lli.ep_timeout = kTimeoutSeconds;
        // The spares and the packets of messages come from the adapter's pool.
        ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic(a_)), STATUS_SUCCESS);
        // What the driver sends is taken here instead of by the offload engine, which
        // refuses messages for a tid it carries no connection for.
        saved_ops_ = nic(a_)->IwarpModeOps;
        ops_ = *saved_ops_;
        ops_.ofld_send = Capture;
        nic(a_)->IwarpModeOps = &ops_;
        g_test = this;
        cm_id_ = {};
        cm_id_.event_handler = OnEvent;
        cm_id_.rem_ref = [](iw_cm_id*) { g_test->cm_id_refs_dropped_++; };
        base_aborts_ = ctx_->pending_aborts;
        base_eps_ = ctx_->live_eps;
    }
    void TearDown() override
    {
        if (nic(a_) != nullptr && saved_ops_ != nullptr) {
            nic(a_)->IwarpModeOps = saved_ops_;
            G7Iwarp_DeletePktCtxPool(nic(a_));
        }
        g_test = nullptr;
        DeviceTestBase::TearDown();
    }

    static int Capture(lld_port* port, pkt_ctx* p)
    {
        Sent s{Bytes(p->Data, p->Data + p->DataLength), p->ControlQueue};
        const UCHAR op = s.opcode();
        g_test->sent_.push_back(s);
        if (op == g_test->fail_opcode_) return -RDMA_EIO;
        NicCtx* adapter = port->Common->Adapter;
        // The firmware answers a QP's init and fini with FW6_MSG naming the request's cookie.
        if (!s.bytes.empty() && s.bytes[0] == G7NIC_WR_OP_RI &&
            s.bytes[G7NIC_FW_RI_TYPE] != G7NIC_FW_RI_TYPE_TERMINATE) {
            Bytes fw6(24, 0);
            fw6[0] = G7NIC_CPL_FW6_MSG;
            fw6[1] = 1;  // a work request's reply
            std::memcpy(&fw6[16], p->Data + G7NIC_RI_WR_COOKIE, 8);
            g_test->Deliver(fw6);
        }
        // The adapter answers a TCB change that asks for a reply, before the waiter waits.
        if (op == G7NIC_CPL_SET_TCB_FIELD && (G7GetBe16(p->Data + G7NIC_SET_TCB_FIELD_QUEUE) & 0x8000) == 0) {
            Bytes rpl(G7NIC_TID_CPL_SIZE, 0);
            G7PutBe32(rpl.data(), G7CplWord(G7NIC_CPL_SET_TCB_RPL, G7CplTid(p->Data + 16)));
            rpl[G7NIC_TID_CPL_STATUS] = g_test->tcb_status_;
            g_test->Deliver(rpl);
        }
        G7Iwarp_CompleteTxPkt(adapter, &p->Head);
        return 0;
    }
    static int OnEvent(iw_cm_id*, iw_cm_event* e)
    {
        g_test->events_.push_back({e->event, e->status});
        return 0;
    }

    // An adapter message through the receive entry, as the RDMA queue's DPC hands it on.
    void Deliver(const Bytes& msg)
    {
        UCHAR entry[64] = {};
        entry[0] = msg.at(0);
        std::memcpy(entry + 8, msg.data(), std::min<size_t>(msg.size(), 40));
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        xriw_uld_rx_handler(ctx_, entry, nullptr);
        KeLowerIrql(old);
    }
    void Inject(UCHAR opcode, UCHAR status = 0, ULONG tid = kTid)
    {
        Bytes m(G7NIC_TID_CPL_SIZE, 0);
        G7PutBe32(m.data(), G7CplWord(opcode, tid));
        m[G7NIC_TID_CPL_STATUS] = status;
        Deliver(m);
        Flush();
    }
    // Waits until the work list has run everything queued before the call.
    void Flush()
    {
        Marker m;
        INIT_WORK(&m.work, MarkerRuns);
        KeInitializeEvent(&m.done, NotificationEvent, FALSE);
        _enqueue_and_signal(dev_->workq, &m.work);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -g7::Seconds(10);
        ASSERT_EQ(KeWaitForSingleObject(&m.done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    }
    // The endpoint's timer, started and stopped under its mutex as the connection
    // manager does.
    static void StartTimer(xriw_ep* ep)
    {
        KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL);
        start_ep_timer(ep);
        KeReleaseMutex(&ep->com.mutex, FALSE);
    }
    static int StopTimer(xriw_ep* ep)
    {
        KeWaitForSingleObject(&ep->com.mutex, Executive, KernelMode, FALSE, NULL);
        const int expired = stop_ep_timer(ep);
        KeReleaseMutex(&ep->com.mutex, FALSE);
        return expired;
    }
    void Expire()
    {
        machine().Advance(g7::Seconds(kTimeoutSeconds) + g7::Milliseconds(1));
        machine().Drain();
        Flush();
    }

    // A connection endpoint as the connection manager leaves it once the adapter named
    // its tid: spares, the tid table's entry, the consumer's cm_id.
    xriw_ep* NewEp(LONG state, bool with_tid = true)
    {
        auto* ep = static_cast<xriw_ep*>(alloc_ep(dev_, sizeof(xriw_ep), XRIW_TAG_ACTIVE_EP));
        EXPECT_NE(ep, nullptr);
        if (ep == nullptr) return nullptr;
        xriw_ep_count_get(nic(a_));  // as connect and an accepted request count it
        ep->com.spare_pkts = G7Iwarp_AllocPktCtxChain(nic(a_), XRIW_EP_SPARE_PKTS);
        ep->com.cm_id = &cm_id_;
        ep->com.state = state;
        ep->initiator = 1;
        if (with_tid) {
            ep->hwtid = kTid;
            G7Iwarp_InsertTid(dev_->rdev.lli.tids, ep, kTid);
            EXPECT_EQ(G7Iwarp_LookupTid(dev_->rdev.lli.tids, kTid), ep);
        }
        return ep;
    }
    std::vector<UCHAR> Opcodes() const
    {
        std::vector<UCHAR> out;
        for (const Sent& s : sent_) out.push_back(s.opcode());
        return out;
    }
    const Sent* Find(UCHAR opcode) const
    {
        for (const Sent& s : sent_)
            if (s.opcode() == opcode) return &s;
        return nullptr;
    }
    // The connection is gone: no tid entry, no endpoint, no pending abort.
    void ExpectGone()
    {
        EXPECT_EQ(G7Iwarp_LookupTid(dev_->rdev.lli.tids, kTid), nullptr);
        EXPECT_EQ(ctx_->live_eps, base_eps_);
        EXPECT_EQ(ctx_->pending_aborts, base_aborts_);
        EXPECT_TRUE(IsListEmpty(&dev_->timeout_list));
    }
    // What the upper-layer context starts with once the stop's drains ran, so that the
    // adapter's own stop drains again.
    void RestartDrains()
    {
        EXPECT_EQ(ctx_->live_eps, base_eps_ - 1) << "an endpoint outlived the drain";
        EXPECT_EQ(ctx_->pending_aborts, base_aborts_ - 1) << "an abort outlived the drain";
        InterlockedAnd(&dev_->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
        ctx_->live_eps = base_eps_;
        ctx_->pending_aborts = base_aborts_;
        xriw_init_wait_record(&ctx_->ep_wr);
        xriw_init_wait_record(&ctx_->abort_wr);
    }
    void Reset()
    {
        sent_.clear();
        events_.clear();
        cm_id_refs_dropped_ = 0;
        fail_opcode_ = kNone;
    }

    size_t a_ = 0;
    xriw_uld_context* ctx_ = nullptr;
    xriw_dev* dev_ = nullptr;
    const IWARP_MODE_OPS* saved_ops_ = nullptr;
    IWARP_MODE_OPS ops_{};
    iw_cm_id cm_id_{};
    std::vector<Sent> sent_;
    std::vector<Event> events_;
    int cm_id_refs_dropped_ = 0;
    UCHAR fail_opcode_ = kNone;
    UCHAR tcb_status_ = 0;
    LONG base_aborts_ = 0;
    LONG base_eps_ = 0;
};

enum class Step { Disconnect, Abrupt, PeerClose, CloseRpl, PeerAbort, NegAdvice, AbortRpl, Expire };

constexpr UCHAR kClose = G7NIC_CPL_CLOSE_CON_REQ, kAbort = G7NIC_CPL_ABORT_REQ, kAbortRpl = G7NIC_CPL_ABORT_RPL,
                kRelease = G7NIC_CPL_TID_RELEASE;
constexpr ULONG kDisc = IW_CM_EVENT_DISCONNECT, kCloseEv = IW_CM_EVENT_CLOSE, kReply = IW_CM_EVENT_CONNECT_REPLY;

TEST_F(CmCloseTest, EveryWayAConnectionEndsGivesOneCloseAndOneTidRelease)
{
    struct Row {
        const char* what;
        LONG state;
        bool timer;         // the open left the timer running
        ULONG mpa_rev;      // the device's MPA revision
        UCHAR fail;         // the send of this message fails
        std::vector<Step> steps;
        std::vector<UCHAR> sent;
        std::vector<Event> events;
    };
    using S = Step;
    const int reset = -RDMA_ECONNRESET, timedout = -RDMA_ETIMEDOUT;
    const Row rows[] = {
        {"local close, the peer's FIN first", XRIW_EP_FPDU_MODE, false, 2, kNone,
         {S::Disconnect, S::PeerClose, S::CloseRpl}, {kClose, kRelease}, {{kCloseEv, 0}}},
        {"local close, the close reply first", XRIW_EP_FPDU_MODE, false, 2, kNone,
         {S::Disconnect, S::CloseRpl, S::PeerClose}, {kClose, kRelease}, {{kCloseEv, 0}}},
        {"a second disconnect while closing sends nothing", XRIW_EP_FPDU_MODE, false, 2, kNone,
         {S::Disconnect, S::Disconnect, S::Abrupt, S::PeerClose, S::CloseRpl}, {kClose, kRelease}, {{kCloseEv, 0}}},
        {"the peer closes first", XRIW_EP_FPDU_MODE, false, 2, kNone, {S::PeerClose, S::CloseRpl},
         {kClose, kRelease}, {{kDisc, 0}, {kCloseEv, 0}}},
        {"abrupt close", XRIW_EP_FPDU_MODE, false, 2, kNone, {S::Abrupt, S::AbortRpl}, {kAbort, kRelease},
         {{kCloseEv, reset}}},
        {"abrupt close whose abort cannot be sent", XRIW_EP_FPDU_MODE, false, 2, kAbort, {S::Abrupt},
         {kAbort, kRelease}, {{kCloseEv, reset}}},
        {"a close that cannot be sent", XRIW_EP_FPDU_MODE, false, 2, kClose, {S::Disconnect}, {kClose, kRelease},
         {{kCloseEv, -RDMA_EIO}}},
        {"the peer's FIN and a close that cannot be sent", XRIW_EP_FPDU_MODE, false, 2, kClose, {S::PeerClose},
         {kClose, kRelease}, {{kDisc, 0}, {kCloseEv, -RDMA_EIO}}},
        {"the close is never answered and its abort cannot be sent", XRIW_EP_FPDU_MODE, false, 2, kAbort,
         {S::Disconnect, S::Expire}, {kClose, kAbort, kRelease}, {{kCloseEv, -RDMA_ETIMEDOUT}}},
        {"the peer aborts", XRIW_EP_FPDU_MODE, false, 2, kNone, {S::PeerAbort}, {kAbortRpl, kRelease},
         {{kCloseEv, reset}}},
        {"negative advice changes nothing", XRIW_EP_FPDU_MODE, false, 2, kNone,
         {S::NegAdvice, S::Disconnect, S::PeerClose, S::CloseRpl}, {kClose, kRelease}, {{kCloseEv, 0}}},
        {"the peer's abort crosses ours", XRIW_EP_FPDU_MODE, false, 2, kNone, {S::Abrupt, S::PeerAbort, S::AbortRpl},
         {kAbort, kAbortRpl, kRelease}, {{kCloseEv, reset}}},
        {"the peer aborts while we close", XRIW_EP_FPDU_MODE, false, 2, kNone, {S::Disconnect, S::PeerAbort},
         {kClose, kAbortRpl, kRelease}, {{kCloseEv, reset}}},
        {"the close is never answered", XRIW_EP_FPDU_MODE, false, 2, kNone, {S::Disconnect, S::Expire, S::AbortRpl},
         {kClose, kAbort, kRelease}, {{kCloseEv, timedout}}},
        {"both FINs but no close reply", XRIW_EP_FPDU_MODE, false, 2, kNone,
         {S::Disconnect, S::PeerClose, S::Expire, S::AbortRpl}, {kClose, kAbort, kRelease}, {{kCloseEv, timedout}}},
        {"the peer's FIN and our close unanswered", XRIW_EP_FPDU_MODE, false, 2, kNone,
         {S::PeerClose, S::Expire, S::AbortRpl}, {kClose, kAbort, kRelease}, {{kDisc, 0}, {kCloseEv, timedout}}},
        {"no MPA reply in time", XRIW_EP_MPA_REQ_SENT, true, 2, kNone, {S::Expire, S::AbortRpl}, {kAbort, kRelease},
         {{kReply, timedout}}},
        {"the peer resets the MPA request of revision 1", XRIW_EP_MPA_REQ_SENT, true, 1, kNone, {S::PeerAbort},
         {kAbortRpl, kRelease}, {{kReply, reset}}},
        {"the peer's FIN while the consumer decides", XRIW_EP_MPA_REQ_RCVD, false, 2, kNone,
         {S::PeerClose, S::CloseRpl}, {kClose, kRelease}, {{kCloseEv, 0}}},
        {"the peer's FIN while the consumer decides, the close never answered", XRIW_EP_MPA_REQ_RCVD, false, 2,
         kNone, {S::PeerClose, S::Expire, S::AbortRpl}, {kClose, kAbort, kRelease}, {{kCloseEv, timedout}}},
        {"the peer's FIN during the MPA request", XRIW_EP_MPA_REQ_SENT, true, 2, kNone, {S::PeerClose, S::CloseRpl},
         {kClose, kRelease}, {{kReply, reset}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reset();
        const ULONG saved_rev = dev_->rdev.lli.mpa_rev;
        dev_->rdev.lli.mpa_rev = r.mpa_rev;
        fail_opcode_ = r.fail;
        xriw_ep* ep = NewEp(r.state);
        ASSERT_NE(ep, nullptr);
        if (r.timer) {
            StartTimer(ep);
        }
        for (Step s : r.steps) {
            switch (s) {
            case S::Disconnect: xriw_ep_disconnect(ep, 0, 0); break;
            case S::Abrupt: xriw_ep_disconnect(ep, 1, 0); break;
            case S::PeerClose: Inject(G7NIC_CPL_PEER_CLOSE); break;
            case S::CloseRpl: Inject(G7NIC_CPL_CLOSE_CON_RPL); break;
            case S::PeerAbort: Inject(G7NIC_CPL_ABORT_REQ_RSS); break;
            case S::NegAdvice: Inject(G7NIC_CPL_ABORT_REQ_RSS, 35); break;
            case S::AbortRpl: Inject(G7NIC_CPL_ABORT_RPL_RSS); break;
            case S::Expire: Expire(); break;
            }
        }
        machine().Drain();
        Flush();
        EXPECT_EQ(Opcodes(), r.sent);
        EXPECT_EQ(events_, r.events);
        // The consumer's reference on the cm_id goes with the last event it gets.
        EXPECT_EQ(cm_id_refs_dropped_, 1);
        for (const Sent& s : sent_) EXPECT_EQ(G7CplTid(s.bytes.data() + 16), kTid);

        ExpectGone();
        dev_->rdev.lli.mpa_rev = saved_rev;
    }
}

TEST_F(CmCloseTest, CloseAndAbortMessagesCarryTheirLayouts)
{
    // Written out by hand: TP_WR header (immediate length, 16-byte units, the tid as
    // flow id), then the CPL word and, for the aborts, the command byte at 25.
    auto message = [](size_t size, UCHAR imm, UCHAR opcode, int cmd) {
        Bytes m(size, 0);
        m[0] = 0x05;
        m[3] = imm;
        G7PutBe32(&m[4], kTid << 8 | static_cast<ULONG>(size + 15) / 16);
        G7PutBe32(&m[16], ULONG{opcode} << 24 | kTid);
        if (cmd >= 0) m[25] = static_cast<UCHAR>(cmd);
        return m;
    };
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    xriw_ep_disconnect(ep, 0, 0);  // CLOSE_CON_REQ
    Inject(G7NIC_CPL_ABORT_REQ_RSS);  // ABORT_RPL, then TID_RELEASE at the release
    ASSERT_EQ(Opcodes(), (std::vector<UCHAR>{kClose, kAbortRpl, kRelease}));
    EXPECT_EQ(sent_[0].bytes, message(32, 8, 0x08, -1));
    EXPECT_EQ(sent_[1].bytes, message(32, 16, 0x0B, 1));
    EXPECT_EQ(sent_[2].bytes, message(24, 8, 0x1A, -1));
    EXPECT_EQ(sent_[0].control, 0u);  // the offload queue
    EXPECT_EQ(sent_[1].control, 0u);
    EXPECT_EQ(sent_[2].control, 1u);  // the control queue
    Reset();
    ep = NewEp(XRIW_EP_FPDU_MODE);
    xriw_ep_disconnect(ep, 1, 0);
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    ASSERT_EQ(Opcodes(), (std::vector<UCHAR>{kAbort, kRelease}));
    EXPECT_EQ(sent_[0].bytes, message(32, 16, 0x0A, 0));
    ExpectGone();
}

TEST_F(CmCloseTest, ATcbChangeCarriesItsLayoutAndReportsTheAdaptersRefusal)
{
    xriw_ep* ep = NewEp(XRIW_EP_CONNECTING);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(SetTCBField(ep, 3, 1023, 77, 5, TRUE), 0);
    ASSERT_EQ(sent_.size(), 1u);
    Bytes expected(40, 0);
    expected[0] = 0x05;
    expected[3] = 24;
    G7PutBe32(&expected[4], kTid << 8 | 3);
    G7PutBe32(&expected[16], 0x05u << 24 | kTid);
    G7PutBe16(&expected[20], 0x8000 | 5);
    G7PutBe16(&expected[22], static_cast<USHORT>((kTid & 0x7FF) << 5 | 3));
    G7PutBe64(&expected[24], 1023);
    G7PutBe64(&expected[32], 77);
    EXPECT_EQ(sent_[0].bytes, expected);
    EXPECT_EQ(sent_[0].control, 0u);
    // With a reply: the adapter's status decides the result.
    tcb_status_ = 0;
    EXPECT_EQ(SetTCBField(ep, 3, 1023, 77, 5, FALSE), 0);
    tcb_status_ = 1;
    EXPECT_EQ(SetTCBField(ep, 3, 1023, 77, 5, FALSE), -RDMA_EIO);
    EXPECT_EQ(g7::TraceCount(machine(), "Unexpected SET_TCB_RPL status 1 for tid"), 1u);
    // A reply for a tid no endpoint holds wakes nothing.
    Inject(G7NIC_CPL_SET_TCB_RPL, 0, kTid + 1);
    EXPECT_EQ(g7::TraceCount(machine(), "xriw_set_tcb_rpl xriw_set_tcb_rpl on non existant endpoint"), 1u);
    Reset();
    xriw_ep_disconnect(ep, 1, 0);
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    ExpectGone();
}

TEST_F(CmCloseTest, ADisconnectBeforeTheAdapterNamedATidSendsNothing)
{
    // An active open still out: hwtid is 0, which names some other connection.
    xriw_ep* ep = NewEp(XRIW_EP_CONNECTING, /*with_tid=*/false);
    ASSERT_NE(ep, nullptr);
    EXPECT_EQ(xriw_ep_disconnect(ep, 0, 0), 0);
    EXPECT_EQ(xriw_ep_disconnect(ep, 1, 0), 0);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(ep->com.state, XRIW_EP_CONNECTING);
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_);
    // The open's failure ends it: no tid was held, so none is released.
    ep->com.cm_id = nullptr;
    ep->com.state = XRIW_EP_DEAD;
    xriw_ep_put(ep);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(ctx_->live_eps, base_eps_);
}

TEST_F(CmCloseTest, AbortRepliesKeepThePendingAbortCountBalanced)
{
    // A reply for a connection no endpoint holds answers no abort still counted.
    Inject(G7NIC_CPL_ABORT_RPL_RSS, 0, kTid + 7);
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_);
    EXPECT_EQ(g7::TraceCount(machine(), "Abort rpl to freed endpoint"), 1u);
    // Nor does one for an endpoint whose abort never left (the send failed), nor a
    // second one for an abort already answered.
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    xriw_ep_get(ep);  // a QP's, keeping the record through the ends below
    fail_opcode_ = kAbort;
    xriw_ep_disconnect(ep, 1, 0);
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_);
    xriw_ep_put(ep);
    ExpectGone();
    Reset();
    ep = NewEp(XRIW_EP_FPDU_MODE);
    xriw_ep_get(ep);
    xriw_ep_disconnect(ep, 1, 0);
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_ + 1);
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_);
    xriw_ep_put(ep);
    ExpectGone();
    // An abort still out when the device stops is given up with the connection.
    Reset();
    ep = NewEp(XRIW_EP_FPDU_MODE);
    xriw_ep_disconnect(ep, 1, 0);
    InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
    xriw_ep_disconnect(ep, 1, 0);
    InterlockedAnd(&dev_->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
    ExpectGone();
    // A reset for no endpoint, and a reset after the endpoint is dead, are not answered.
    Reset();
    Inject(G7NIC_CPL_ABORT_REQ_RSS, 0, kTid + 7);
    EXPECT_EQ(g7::TraceCount(machine(), "abort on non existant endpoint"), 1u);
    ep = NewEp(XRIW_EP_DEAD);
    ASSERT_NE(ep, nullptr);
    Inject(G7NIC_CPL_ABORT_REQ_RSS);
    EXPECT_EQ(g7::TraceCount(machine(), "PEER_ABORT IN DEAD STATE"), 1u);
    EXPECT_TRUE(sent_.empty());
    InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
    ep->com.cm_id = nullptr;
    xriw_ep_put(ep);
    EXPECT_EQ(Opcodes(), std::vector<UCHAR>{kRelease});
    ExpectGone();
}

TEST_F(CmCloseTest, ADeviceInErrorClosesAtOnceWithAnIoError)
{
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
    EXPECT_EQ(xriw_ep_disconnect(ep, 0, 0), 0);
    InterlockedAnd(&dev_->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
    EXPECT_EQ(events_, (std::vector<Event>{{kCloseEv, -RDMA_EIO}}));
    EXPECT_EQ(cm_id_refs_dropped_, 1);
    EXPECT_EQ(Opcodes(), std::vector<UCHAR>{kRelease});
    ExpectGone();
    // A connection the peer reset is dead while a QP still holds it: the QP's late
    // disconnect on a device in error ends nothing a second time.
    Reset();
    ep = NewEp(XRIW_EP_FPDU_MODE);
    xriw_ep_get(ep);  // the QP's
    Inject(G7NIC_CPL_ABORT_REQ_RSS);
    EXPECT_EQ(ep->com.state, XRIW_EP_DEAD);
    InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
    EXPECT_EQ(xriw_ep_disconnect(ep, 1, 0), 0);
    InterlockedAnd(&dev_->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
    EXPECT_EQ(ep->com.kref.refcount, 1);
    EXPECT_EQ(events_, (std::vector<Event>{{kCloseEv, -RDMA_ECONNRESET}}));
    xriw_ep_put(ep);
    EXPECT_EQ(Opcodes(), (std::vector<UCHAR>{kAbortRpl, kRelease}));
    ExpectGone();
}

TEST_F(CmCloseTest, AnExpiryRacingTheTimersStopDropsItsReferenceOnce)
{
    // The endpoint outlives the loop on its creator's reference; each round the timer
    // is stopped at about the moment it fires, from this thread while the expiry runs in
    // the timer's DPC. Whichever wins, the timer's reference is dropped exactly once.
    xriw_ep* ep = NewEp(XRIW_EP_DEAD);
    ASSERT_NE(ep, nullptr);
    int stopped_first = 0, expired_first = 0;
    const g7::Ticks offsets[] = {-1, 0, 1, 0, 0, 2};
    for (int round = 0; round < 60; round++) {
        StartTimer(ep);
        EXPECT_EQ(ep->com.kref.refcount, 2);
        machine().Advance(g7::Seconds(kTimeoutSeconds) + offsets[round % 6]);
        (StopTimer(ep) != 0 ? expired_first : stopped_first)++;
        machine().Drain();
        Flush();
        ASSERT_EQ(ep->com.kref.refcount, 1) << "round " << round;
        ASSERT_TRUE(IsListEmpty(&dev_->timeout_list));
    }
    EXPECT_GT(stopped_first, 0);
    EXPECT_GT(expired_first, 0);
    ep->com.cm_id = nullptr;
    InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
    xriw_ep_put(ep);
    ExpectGone();
}

TEST_F(CmCloseTest, TheIwarpCmsAbortOfARefusedRequestResetsAndLetsTheEndpointGo)
{
    // A passive child the CM could not take: the request's reference and the creator's.
    xriw_ep* ep = NewEp(XRIW_EP_MPA_REQ_RCVD);
    ASSERT_NE(ep, nullptr);
    ep->com.cm_id = nullptr;
    xriw_ep_get(ep);
    iw_cm_id request = {};
    request.provider_data = ep;
    xriw_abort_and_put_ep(&request);
    EXPECT_EQ(Opcodes(), std::vector<UCHAR>{kAbort});
    EXPECT_EQ(ep->com.kref.refcount, 2) << "the creator's and the abort's timer";
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    EXPECT_EQ(Opcodes(), (std::vector<UCHAR>{kAbort, kRelease}));
    EXPECT_TRUE(events_.empty());
    ExpectGone();
}

TEST_F(CmCloseTest, AConnectionWhoseSparesRanOutStillClosesAndReleasesItsTid)
{
    // Every spare already used (a long life of TERMINATEs, fini and aborts): the
    // messages of the end come from the adapter's pool.
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    G7Iwarp_FreePktCtxChain(nic(a_), ep->com.spare_pkts);
    ep->com.spare_pkts = nullptr;
    xriw_ep_disconnect(ep, 1, 0);
    Inject(G7NIC_CPL_ABORT_REQ_RSS);  // the peer's reset crosses the abort
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    EXPECT_EQ(Opcodes(), (std::vector<UCHAR>{kAbort, kAbortRpl, kRelease}));
    EXPECT_EQ(events_, (std::vector<Event>{{kCloseEv, -RDMA_ECONNRESET}}));
    ExpectGone();
}

TEST_F(CmCloseTest, TheLastMpaFrameIsKeptUntilTheAdapterAcknowledgesData)
{
    xriw_ep* ep = NewEp(XRIW_EP_MPA_REQ_SENT);
    ASSERT_NE(ep, nullptr);
    ep->mpa_tx_buf = ops_.alloc_skb(nullptr, 64, 'tsmp');
    ASSERT_NE(ep->mpa_tx_buf, nullptr);
    Bytes ack(G7NIC_FW4_ACK_SIZE, 0);
    G7PutBe32(ack.data(), G7CplWord(G7NIC_CPL_FW4_ACK, kTid));
    Deliver(ack);  // no credits: nothing was acknowledged
    Flush();
    EXPECT_NE(ep->mpa_tx_buf, nullptr);
    ack[G7NIC_FW4_ACK_CREDITS] = 3;
    Deliver(ack);
    Flush();
    EXPECT_EQ(ep->mpa_tx_buf, nullptr);  // freed: the verifier counts the pool
    ep->com.cm_id = nullptr;
    xriw_ep_disconnect(ep, 1, 0);
    Inject(G7NIC_CPL_ABORT_RPL_RSS);
    ExpectGone();
}

constexpr UCHAR kFwInit = 0xF0 | G7NIC_FW_RI_TYPE_INIT, kFwFini = 0xF0 | G7NIC_FW_RI_TYPE_FINI,
                kFwTerminate = 0xF0 | G7NIC_FW_RI_TYPE_TERMINATE;

TEST_F(CmCloseTest, TheBoundQpFollowsItsConnectionToTheEnd)
{
    // A QP created on the adapter (its requests go to the adapter), then bound to the
    // endpoint in RTS as the connection manager binds it; the adapter's firmware answers
    // are played here. The QP finishes its RDMA mode (fini) before the connection's
    // close or abort leaves, and lets the endpoint go at the end.
    ib_device* ib = &dev_->ibdev;
    dev_->ird_budget = 64;  // the adapter's inbound reads, as the device's start sets them
    nic(a_)->IwarpModeOps = saved_ops_;
    ib_pd* pd = ib->alloc_pd(ib, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(pd));
    pd->device = ib;
    ib_cq* cq = ib->create_cq(ib, 64, 0, nullptr, nullptr);
    machine().Drain();
    ASSERT_FALSE(IS_ERR_OR_NULL(cq));
    cq->device = ib;
    nic(a_)->IwarpModeOps = &ops_;

    enum class Way {
        PeerCloses,
        ConsumerCloses,
        PeerAborts,
        ConsumerAborts,
        PeerTerminates,
        ErrorEventCloseUnsent,
        ErrorEventDeviceInError
    };
    struct Row {
        const char* what;
        Way way;
        ULONG qp_state;
        std::vector<UCHAR> sent;
        std::vector<Event> events;
    };
    const int reset = -RDMA_ECONNRESET;
    const Row rows[] = {
        {"the peer closes", Way::PeerCloses, XRIW_QP_STATE_IDLE, {kFwInit, kFwFini, kClose, kRelease},
         {{kDisc, 0}, {kCloseEv, 0}}},
        {"the consumer closes", Way::ConsumerCloses, XRIW_QP_STATE_IDLE, {kFwInit, kFwFini, kClose, kRelease},
         {{kCloseEv, 0}}},
        {"the peer aborts", Way::PeerAborts, XRIW_QP_STATE_ERROR, {kFwInit, kFwFini, kAbortRpl, kRelease},
         {{kCloseEv, reset}}},
        {"the consumer aborts", Way::ConsumerAborts, XRIW_QP_STATE_ERROR, {kFwInit, kFwFini, kAbort, kRelease},
         {{kCloseEv, reset}}},
        // The peer's TERMINATE stops the QP (the connection lives on) until its reset.
        {"the peer terminates, then resets", Way::PeerTerminates, XRIW_QP_STATE_ERROR,
         {kFwInit, kFwFini, kAbortRpl, kRelease}, {{kCloseEv, reset}}},
        // An error the adapter reports puts the QP in TERMINATE and starts the close;
        // when the connection ends there (its close never left, the device is in error)
        // nothing else would take the QP out of TERMINATE: its requests, never flushed,
        // would keep its consumer's close waiting for good.
        {"an error event, whose close cannot be sent", Way::ErrorEventCloseUnsent, XRIW_QP_STATE_ERROR,
         {kFwInit, kFwTerminate, kClose, kRelease}, {{kCloseEv, -RDMA_EIO}}},
        {"an error event on a device in error", Way::ErrorEventDeviceInError, XRIW_QP_STATE_ERROR,
         {kFwInit, kRelease}, {{kCloseEv, -RDMA_EIO}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reset();
        nic(a_)->IwarpModeOps = saved_ops_;
        ib_qp_init_attr init{};
        init.send_cq = init.recv_cq = cq;
        init.cap.max_send_wr = init.cap.max_recv_wr = 8;
        init.cap.max_send_sge = init.cap.max_recv_sge = 1;
        init.qp_type = IB_QPT_RC;
        ib_qp* ibqp = ib->create_qp(pd, &init, nullptr);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(ibqp)) << PTR_ERR(ibqp);
        nic(a_)->IwarpModeOps = &ops_;
        xriw_qp* qp = to_xriw_qp(ibqp);
        xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
        ASSERT_NE(ep, nullptr);
        xriw_qp_attributes rts = {};
        rts.next_state = XRIW_QP_STATE_RTS;
        rts.llp_stream_handle = ep;
        rts.ord = 8;
        rts.ird = 1;
        rts.crc_enabled = 1;
        rts.p2p_type = XRIW_P2P_NONE;
        ASSERT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE | XRIW_QP_ATTR_LLP_STREAM_HANDLE |
                                            XRIW_QP_ATTR_MPA_ATTR | XRIW_QP_ATTR_MAX_ORD | XRIW_QP_ATTR_MAX_IRD,
                                    &rts, 1),
                  0);
        ep->com.qp = qp;
        xriw_qp_attributes next = {};
        switch (r.way) {
        case Way::PeerCloses:
            Inject(G7NIC_CPL_PEER_CLOSE);
            EXPECT_EQ(qp->attr.state, XRIW_QP_STATE_CLOSING);
            Inject(G7NIC_CPL_CLOSE_CON_RPL);
            break;
        case Way::ConsumerCloses:
            // The iWARP CM's graceful disconnect moves the QP to CLOSING.
            next.next_state = XRIW_QP_STATE_CLOSING;
            EXPECT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &next, 0), 0);
            Inject(G7NIC_CPL_PEER_CLOSE);
            Inject(G7NIC_CPL_CLOSE_CON_RPL);
            break;
        case Way::PeerAborts: Inject(G7NIC_CPL_ABORT_REQ_RSS); break;
        case Way::PeerTerminates:
            Inject(0xA2);  // RDMA_TERMINATE
            EXPECT_EQ(qp->attr.state, XRIW_QP_STATE_TERMINATE);
            EXPECT_EQ(ep->com.state, XRIW_EP_FPDU_MODE);
            Inject(G7NIC_CPL_ABORT_REQ_RSS);
            break;
        case Way::ConsumerAborts:
            next.next_state = XRIW_QP_STATE_ERROR;
            EXPECT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &next, 0), 0);
            Inject(G7NIC_CPL_ABORT_RPL_RSS);
            break;
        case Way::ErrorEventCloseUnsent:
        case Way::ErrorEventDeviceInError:
            // As the adapter's error event moves it.
            iwarptest::PostReceives(ib, ibqp, {100u, 101u});
            if (HasFatalFailure()) return;
            if (r.way == Way::ErrorEventCloseUnsent) fail_opcode_ = kClose;
            if (r.way == Way::ErrorEventDeviceInError) InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
            next.next_state = XRIW_QP_STATE_TERMINATE;
            EXPECT_EQ(xriw_modify_rc_qp(qp, XRIW_QP_ATTR_NEXT_STATE, &next, 0), 0);
            InterlockedAnd(&dev_->rdev.flags, ~(LONG)XRIW_RDEV_STOPPED);
            // The connection ended there: the endpoint went with the QP's reference.
            EXPECT_EQ(to_xriw_cq(cq)->cq.sw_in_use, 2u) << "the posted receives were not flushed";
            break;
        }
        machine().Drain();
        Flush();
        EXPECT_EQ(Opcodes(), r.sent);
        EXPECT_EQ(events_, r.events);
        EXPECT_EQ(qp->attr.state, r.qp_state);
        EXPECT_EQ(qp->ep, nullptr);  // the QP let its endpoint go
        ExpectGone();
        nic(a_)->IwarpModeOps = saved_ops_;
        EXPECT_EQ(ib->destroy_qp(ibqp), 0);
        machine().Drain();
        nic(a_)->IwarpModeOps = &ops_;
    }
    nic(a_)->IwarpModeOps = saved_ops_;
    ib->destroy_cq(cq);
    ib->dealloc_pd(pd);
    machine().Drain();
}

}  // namespace

namespace {

// The passive side's resets (a refused accept, a reject without MPA) whose abort cannot
// be sent end the connection at once, as the close path's own do: nothing would answer
// the abort, and the endpoint would otherwise wait forever.
TEST_F(CmCloseTest, APassiveResetThatCannotBeSentEndsTheConnection)
{
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "an accept with too deep reads" : "a reject without MPA");
        Reset();
        const ULONG saved_rev = dev_->rdev.lli.mpa_rev;
        if (!accept) dev_->rdev.lli.mpa_rev = 0;
        xriw_ep* ep = NewEp(XRIW_EP_MPA_REQ_RCVD);
        ASSERT_NE(ep, nullptr);
        ep->initiator = 0;
        ep->com.cm_id = nullptr;  // a request's endpoint serves no identifier yet
        xriw_ep_get(ep);          // the connection request's, which accept and reject give back
        iw_cm_id request{};
        request.device = &dev_->ibdev;
        request.provider_data = ep;
        fail_opcode_ = kAbort;
        if (accept) {
            iw_cm_connect_params params{};
            params.ird = params.ord = 1000;
            EXPECT_EQ(xriw_accept_cr(&request, &params), -RDMA_EINVAL);
        } else {
            EXPECT_EQ(xriw_reject_cr(&request, nullptr, 0), 0);
        }
        machine().Drain();
        Flush();
        EXPECT_EQ(Opcodes(), (std::vector<UCHAR>{kAbort, kRelease}));
        EXPECT_TRUE(events_.empty());
        ExpectGone();
        dev_->rdev.lli.mpa_rev = saved_rev;
    }
}

}  // namespace

namespace {

// An MPA frame the peer sends while the other side waits for its request or reply,
// handed over as RX_DATA is: a frame neither side would take (a wrong key) resets the
// connection. When that reset cannot be sent the connection ends at once, under the
// very message whose handler still holds the endpoint locked.
TEST_F(CmCloseTest, AnMpaFrameThatEndsTheConnectionWithAnUnsentResetLeavesNothing)
{
    struct Row {
        const char* what;
        LONG state;
        bool initiator;
        UCHAR fail;
        std::vector<Step> after;
        std::vector<UCHAR> sent;
        std::vector<Event> events;
    };
    using S = Step;
    const Row rows[] = {
        {"a bad request, the reset sent", XRIW_EP_MPA_WAIT_REQ, false, kNone, {S::AbortRpl}, {kAbort, kRelease}, {}},
        {"a bad request, the reset not sent", XRIW_EP_MPA_WAIT_REQ, false, kAbort, {}, {kAbort, kRelease}, {}},
        {"a bad reply, the reset sent", XRIW_EP_MPA_REQ_SENT, true, kNone, {S::AbortRpl}, {kAbort, kRelease},
         {{kReply, -RDMA_EPROTO}}},
        {"a bad reply, the reset not sent", XRIW_EP_MPA_REQ_SENT, true, kAbort, {}, {kAbort, kRelease},
         {{kReply, -RDMA_EPROTO}}},
    };
    const char key[] = "MPA ID Bad Frame";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Reset();
        fail_opcode_ = r.fail;
        xriw_ep* ep = NewEp(r.state);
        ASSERT_NE(ep, nullptr);
        ep->initiator = r.initiator ? 1 : 0;
        if (!r.initiator) ep->com.cm_id = nullptr;  // a child serves no identifier yet
        StartTimer(ep);

        Bytes m(XRIW_RX_DATA_HDR_LEN + 20, 0);
        G7PutBe32(m.data(), G7CplWord(G7NIC_CPL_RX_DATA, kTid));
        G7PutBe16(m.data() + XRIW_RX_DATA_LEN, 20);
        std::memcpy(m.data() + XRIW_RX_DATA_HDR_LEN, key, 16);
        m[XRIW_RX_DATA_HDR_LEN + 16] = 0x40;  // CRC
        m[XRIW_RX_DATA_HDR_LEN + 17] = 2;     // revision
        Deliver(m);
        Flush();
        for (Step s : r.after)
            if (s == S::AbortRpl) Inject(G7NIC_CPL_ABORT_RPL_RSS);
        machine().Drain();
        Flush();
        std::vector<UCHAR> sent;
        for (UCHAR op : Opcodes())
            if (op != G7NIC_CPL_RX_DATA_ACK) sent.push_back(op);
        EXPECT_EQ(sent, r.sent);
        EXPECT_EQ(events_, r.events);
        ExpectGone();
    }
}

// Streaming data once the connection is in RDMA mode is not the peer's to send: the
// connection is closed gracefully (its QP, were one bound, moved to TERMINATE first),
// and ends once the peer's FIN and the close reply came.
TEST_F(CmCloseTest, StreamingDataInRdmaModeClosesTheConnection)
{
    Reset();
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    Bytes m(XRIW_RX_DATA_HDR_LEN + 8, 0);
    G7PutBe32(m.data(), G7CplWord(G7NIC_CPL_RX_DATA, kTid));
    G7PutBe16(m.data() + XRIW_RX_DATA_LEN, 8);
    Deliver(m);
    Flush();
    EXPECT_EQ(state_read(&ep->com), XRIW_EP_CLOSING);
    Inject(G7NIC_CPL_PEER_CLOSE);
    Inject(G7NIC_CPL_CLOSE_CON_RPL);
    machine().Drain();
    Flush();
    std::vector<UCHAR> sent;
    for (UCHAR op : Opcodes())
        if (op != G7NIC_CPL_RX_DATA_ACK) sent.push_back(op);
    EXPECT_EQ(sent, (std::vector<UCHAR>{kClose, kRelease}));
    EXPECT_EQ(events_, (std::vector<Event>{{kCloseEv, 0}}));
    ExpectGone();
}

// A message of `size` bytes for kTid with `opcode` (the rest zero: no data, no credits).
Bytes TidMessage(UCHAR opcode, size_t size)
{
    Bytes m(size, 0);
    G7PutBe32(m.data(), G7CplWord(opcode, kTid));
    return m;
}

struct TidMessageRow {
    const char* what;
    UCHAR opcode;
    size_t size;
};
const TidMessageRow kTidMessages[] = {
    {"RX_DATA", G7NIC_CPL_RX_DATA, XRIW_RX_DATA_HDR_LEN},
    {"PEER_CLOSE", G7NIC_CPL_PEER_CLOSE, G7NIC_TID_CPL_SIZE},
    {"CLOSE_CON_RPL", G7NIC_CPL_CLOSE_CON_RPL, G7NIC_TID_CPL_SIZE},
    {"ABORT_REQ_RSS", G7NIC_CPL_ABORT_REQ_RSS, G7NIC_TID_CPL_SIZE},
    {"ABORT_RPL_RSS", G7NIC_CPL_ABORT_RPL_RSS, G7NIC_TID_CPL_SIZE},
    {"FW4_ACK", G7NIC_CPL_FW4_ACK, G7NIC_TID_CPL_SIZE},
    {"PASS_ESTABLISH", G7NIC_CPL_PASS_ESTABLISH, G7NIC_ESTABLISH_SIZE},
    {"TERMINATE", 0xA2, G7NIC_TID_CPL_SIZE},
    {"SET_TCB_RPL", G7NIC_CPL_SET_TCB_RPL, G7NIC_TID_CPL_SIZE},
};

xriw_ep* g_released_ep = nullptr;

// Another holder (a QP destroy, the endpoint's own release on the consumer's thread)
// drops the last reference just as a handler has found the endpoint its message names:
// the handler's own reference, taken with the look-up, keeps the record until it is done.
TEST_F(CmCloseTest, AHandlerKeepsItsEndpointWhenTheLastOtherReferenceGoesAfterItsLookUp)
{
    for (const TidMessageRow& r : kTidMessages) {
        SCOPED_TRACE(r.what);
        Reset();
        xriw_ep* ep = NewEp(XRIW_EP_DEAD);
        ASSERT_NE(ep, nullptr);
        InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
        g_released_ep = ep;
        xriw_get_ep_by_tidTestHook = [](xriw_ep* found) {
            if (found != g_released_ep) return;
            g_released_ep = nullptr;
            xriw_ep_put(found);
        };
        Deliver(TidMessage(r.opcode, r.size));
        Flush();
        machine().Drain();
        Flush();
        xriw_get_ep_by_tidTestHook = nullptr;
        EXPECT_EQ(g_released_ep, nullptr) << "the handler never found the endpoint";
        // The handler's drop was the last: the endpoint went, with its tid.
        EXPECT_EQ(Opcodes(), std::vector<UCHAR>{kRelease});
        ExpectGone();
    }
}

// An endpoint whose last reference has gone is absent to a handler that looks its tid up
// before the release has cleared the entry: a reference taken on it then would free the
// record a second time.
TEST_F(CmCloseTest, AHandlerFindsNoEndpointWhoseLastReferenceHasGone)
{
    static const TidMessageRow* row;
    static decltype(this) self;
    self = this;
    for (const TidMessageRow& r : kTidMessages) {
        SCOPED_TRACE(r.what);
        Reset();
        xriw_ep* ep = NewEp(XRIW_EP_DEAD);
        ASSERT_NE(ep, nullptr);
        InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
        row = &r;
        g_released_ep = ep;
        _xriw_free_epTestHook = [](ep_common* com) {
            if (com != &g_released_ep->com) return;
            g_released_ep = nullptr;
            self->Deliver(TidMessage(row->opcode, row->size));
            self->Flush();
        };
        xriw_ep_put(ep);
        _xriw_free_epTestHook = nullptr;
        EXPECT_EQ(g_released_ep, nullptr);
        machine().Drain();
        Flush();
        EXPECT_EQ(Opcodes(), std::vector<UCHAR>{kRelease});
        ExpectGone();
    }
}

// An endpoint released without a spare packet for its TID_RELEASE still leaves the tid
// table: an entry left behind would name freed memory to the adapter's next message.
TEST_F(CmCloseTest, AnEndpointReleasedWithoutASparePacketLeavesNoTidEntry)
{
    xriw_ep* ep = NewEp(XRIW_EP_DEAD);
    ASSERT_NE(ep, nullptr);
    InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
    G7Iwarp_FreePktCtxChain(nic(a_), ep->com.spare_pkts);
    ep->com.spare_pkts = nullptr;
    g7::InjectFault(machine(), "ExAllocateFromNPagedLookasideList", {.skip = 0, .count = 0});  // nor the pool
    xriw_ep_put(ep);
    g7::ClearFaults(machine());
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(g7::TraceCount(machine(), "no packet for TID_RELEASE"), 1u);
    ExpectGone();
    // The adapter's next message for that tid finds nothing.
    Inject(G7NIC_CPL_PEER_CLOSE);
    EXPECT_TRUE(sent_.empty());
}


// A server's reply that comes late meets its listener's destruction just after the
// look-up (the stid given back, the last other reference dropped): the reply's own
// reference keeps the record until it has woken the wait record in it.
TEST_F(CmCloseTest, AServerReplyKeepsItsListenerWhenItsDestructionFollowsTheLookUp)
{
    for (UCHAR opcode : {G7NIC_CPL_PASS_OPEN_RPL, G7NIC_CPL_CLOSE_LISTSRV_RPL}) {
        SCOPED_TRACE(static_cast<int>(opcode));
        auto* listener =
            static_cast<xriw_listen_ep*>(alloc_ep(dev_, sizeof(xriw_listen_ep), XRIW_TAG_LISTEN_EP));
        ASSERT_NE(listener, nullptr);
        xriw_ep_count_get(nic(a_));
        InterlockedOr(&listener->com.flags, XRIW_EP_LISTENER);
        const int stid = G7Iwarp_AllocStid(&dev_->rdev, dev_->rdev.lli.tids, TID_FAMILY_IPV4, listener);
        ASSERT_GE(stid, 0);
        listener->stid = static_cast<ULONG>(stid);
        static xriw_listen_ep* destroyed;
        destroyed = listener;
        xriw_get_listener_by_stidTestHook = [](xriw_listen_ep* found) {
            if (found != destroyed) return;
            destroyed = nullptr;
            G7Iwarp_FreeStid(&found->com.dev->rdev, found->com.dev->rdev.lli.tids, static_cast<int>(found->stid),
                             TID_FAMILY_IPV4);
            xriw_ep_common_put(&found->com);
        };
        Inject(opcode, 0, static_cast<ULONG>(stid));
        xriw_get_listener_by_stidTestHook = nullptr;
        EXPECT_EQ(destroyed, nullptr) << "the reply never found its listener";
        EXPECT_EQ(G7Iwarp_LookupStid(dev_->rdev.lli.tids, static_cast<ULONG>(stid)), nullptr);
        EXPECT_EQ(ctx_->live_eps, base_eps_);
        // A reply for the id now finds nothing.
        Inject(opcode, 0, static_cast<ULONG>(stid));
        EXPECT_EQ(ctx_->live_eps, base_eps_);
    }
}

}  // namespace

namespace {

// The peer resets a revision 2 request just as its timer runs out: the expiry's DPC has
// queued the endpoint after the work list looked at its expired endpoints, so the reset
// is handled first and starts the revision 1 retry (a new open, no tid yet). The expiry
// handled after it must not take the new open for a child's handshake and reset tid 0
// (another connection's, or none: no reply ever comes, and the consumer never hears how
// its connect ended).
TEST_F(CmCloseTest, AnExpiryBehindARevision1RetryLeavesTheNewOpenAlone)
{
    const ULONG saved_rev = dev_->rdev.lli.mpa_rev;
    dev_->rdev.lli.mpa_rev = 2;
    SOCKADDR_IN peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = 0x8913;
    const UCHAR peer_ip[4] = {10, 9, 0, 2}, local_ip[4] = {10, 9, 0, 1};
    std::memcpy(&peer.sin_addr, peer_ip, 4);
    const UCHAR mac[6] = {0x02, 0, 0, 0, 0, 0x22};
    l2t_entry* l2t = xriw_l2t_add(&dev_->rdev, nic(a_), reinterpret_cast<const SOCKADDR*>(&peer), mac, 1500, 0xFFFFFFFF);
    ASSERT_NE(l2t, nullptr);
    cm_id_.if_selector = 0xFFFFFFFF;
    xriw_ep* ep = NewEp(XRIW_EP_MPA_REQ_SENT);
    ASSERT_NE(ep, nullptr);
    ep->com.remoteaddr.sin = peer;
    ep->com.localaddr.sin.sin_family = AF_INET;
    ep->com.localaddr.sin.sin_port = 0x419C;
    std::memcpy(&ep->com.localaddr.sin.sin_addr, local_ip, 4);
    StartTimer(ep);
    Flush();
    Reset();

    static xriw_ep* racer;
    static int lookups;
    racer = ep;
    lookups = 0;
    // The receive path's look-up is the first, the work list's the second: the timer's
    // DPC runs between the work list's look at its expired endpoints and the reset.
    xriw_get_ep_by_tidTestHook = [](xriw_ep* found) {
        if (found != racer || ++lookups != 2) return;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        xriw_ep_timer_expired(found);
        KeLowerIrql(old);
    };
    Inject(G7NIC_CPL_ABORT_REQ_RSS);
    machine().Drain();
    Flush();
    xriw_get_ep_by_tidTestHook = nullptr;
    EXPECT_EQ(lookups, 2);

    const LONG state = state_read(&ep->com);
    for (const Sent& s : sent_)
        EXPECT_FALSE(s.opcode() == kAbort && G7CplTid(s.bytes.data() + 16) == 0)
            << "an ABORT_REQ for tid 0 went out; the endpoint is " << xriw_ep_state_name(state);
    bool answered = false;
    for (const Event& e : events_) answered = answered || e.kind == kReply;
    EXPECT_TRUE(state == XRIW_EP_CONNECTING || answered)
        << "the endpoint is " << xriw_ep_state_name(state) << " and the consumer heard nothing of its connect";

    // The new open is never answered here: the endpoint goes with whatever it holds.
    StopTimer(ep);
    if ((InterlockedAnd(&ep->com.flags, ~(LONG)XRIW_EP_ABORT_PENDING) & XRIW_EP_ABORT_PENDING) != 0)
        xriw_abort_count_put(nic(a_));
    if (state != XRIW_EP_DEAD) {
        ep->com.cm_id = nullptr;
        InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
        xriw_ep_put(ep);
    }
    machine().Drain();
    Flush();
    xriw_l2t_unref(&dev_->rdev, l2t);
    dev_->rdev.lli.mpa_rev = saved_rev;
    EXPECT_EQ(ctx_->live_eps, base_eps_);
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_);
}

}  // namespace

namespace {

// An abort the adapter never answers (its reply lost, the adapter failed) must not keep
// the endpoint for ever, nor with it the halt's drain of endpoints and aborts (which only
// a system shutdown's stopped flag ends). The abort gets one full period of its own,
// however it began: with no timer running, with the timer of the phase before it still
// running, or by that timer's expiry. A reply after the give-up finds nothing.
TEST_F(CmCloseTest, AnAbortNeverAnsweredStillEndsTheEndpoint)
{
    struct Case {
        const char* name;
        LONG state;
        bool timer;        // the phase's timer runs when the abort starts
        bool by_expiry;    // the phase's timer's expiry starts the abort
        int periods;       // periods until the endpoint goes
        Event event;       // the consumer's one event
    } cases[] = {
        {"an abrupt disconnect in RDMA mode", XRIW_EP_FPDU_MODE, false, false, 1, {kCloseEv, -RDMA_ECONNRESET}},
        // The consumer still waits for its connect: the iWARP CM takes no CLOSE then.
        {"an abrupt disconnect while the MPA request's timer runs", XRIW_EP_MPA_REQ_SENT, true, false, 2,
         {kReply, -RDMA_ECONNRESET}},
        {"the expiry of a graceful close", XRIW_EP_CLOSING, true, true, 2, {kCloseEv, -RDMA_ETIMEDOUT}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        xriw_ep* ep = NewEp(c.state);
        ASSERT_NE(ep, nullptr);
        if (c.timer) {
            StartTimer(ep);
        }
        int periods = 0;
        if (c.by_expiry) {
            Expire();
            periods++;
        } else {
            xriw_ep_disconnect(ep, 1, 0);
        }
        EXPECT_EQ(Opcodes(), std::vector<UCHAR>{kAbort});
        EXPECT_EQ(events_, std::vector<Event>{c.event});
        ASSERT_EQ(state_read(&ep->com), XRIW_EP_ABORTING);
        EXPECT_EQ(ctx_->pending_aborts, base_aborts_ + 1);
        while (ctx_->live_eps != base_eps_ && periods < 4) {
            Expire();
            periods++;
        }
        EXPECT_EQ(periods, c.periods) << "the endpoint is still " << xriw_ep_state_name(state_read(&ep->com));
        if (ctx_->live_eps != base_eps_) Inject(G7NIC_CPL_ABORT_RPL_RSS);  // so the test ends clean
        const std::vector<UCHAR> sent = Opcodes();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), kAbort), 1) << "one abort, never sent again";
        ExpectGone();
        Inject(G7NIC_CPL_ABORT_RPL_RSS);
        EXPECT_EQ(ctx_->pending_aborts, base_aborts_) << "the late reply counts nothing";
    }
}

}  // namespace

namespace {

// Streaming data of more than 512 bytes in RDMA mode: the receive entry keeps the
// message's first 128 bytes, so the data's length names more than arrived. It is still
// streaming data on a connection in RDMA mode: the QP is terminated and the connection
// closed, as for a short one, rather than the message dropped and the connection left
// running on.
TEST_F(CmCloseTest, LongStreamingDataInRdmaModeClosesTheConnectionToo)
{
    Reset();
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    const ULONG dlen = 600;
    Bytes m(XRIW_RX_DATA_HDR_LEN + dlen, 0x5A);
    G7PutBe32(m.data(), G7CplWord(G7NIC_CPL_RX_DATA, kTid));
    G7PutBe16(m.data() + XRIW_RX_DATA_LEN, static_cast<USHORT>(dlen));
    const ULONG shift = dev_->rdev.lli.packet_shift;
    Bytes buffer(4096, 0xEE);
    std::memcpy(buffer.data() + shift, m.data(), m.size());
    UCHAR entry[64] = {};
    entry[0] = G7NIC_CPL_RX_DATA;
    NicRxBufList list = {};
    list.Buffers[0] = buffer.data();
    list.FirstBuffer = buffer.data();
    list.BufferCount = 1;
    list.PayloadLength = static_cast<ULONG>(m.size()) + shift;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    xriw_uld_rx_handler(ctx_, entry, &list);
    KeLowerIrql(old);
    Flush();
    EXPECT_EQ(state_read(&ep->com), XRIW_EP_CLOSING);
    if (state_read(&ep->com) == XRIW_EP_FPDU_MODE) xriw_ep_disconnect(ep, 0, 0);  // so the test ends clean
    Inject(G7NIC_CPL_PEER_CLOSE);
    Inject(G7NIC_CPL_CLOSE_CON_RPL);
    machine().Drain();
    Flush();
    ExpectGone();
}

// On a stopped device (surprise removal, fatal error) nothing answers what an endpoint
// waits for, and the stop frees the device once its endpoint drain returns: the drain
// ends each live endpoint at once through its timer's expiry instead of waiting that
// timer out (a child waiting for its MPA request without a consumer, a close waiting
// for its reply; EPTimeout up to minutes), and returns only once none lives.
struct EpDrainRun {
    xriw_uld_context* ctx;
    std::atomic<bool> done{false};
};
// The stop's two drains, in its order.
void RunEpDrain(PVOID context)
{
    auto* r = static_cast<EpDrainRun*>(context);
    wait_for_all_ep_destroy(r->ctx);
    wait_for_pending_aborts(r->ctx);
    r->done = true;
}

TEST_F(CmCloseTest, TheStopsEndpointDrainEndsLiveEndpointsOnAStoppedDevice)
{
    struct Row {
        LONG state;
        bool consumer;
        std::vector<Event> events;
    };
    const Row rows[] = {
        {XRIW_EP_MPA_WAIT_REQ, false, {}},
        {XRIW_EP_MORIBUND, true, {{IW_CM_EVENT_CLOSE, -RDMA_ETIMEDOUT}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(xriw_ep_state_name(r.state));
        Reset();
        dev_->rdev.lli.ep_timeout = 600;
        xriw_ep* ep = NewEp(r.state);
        ASSERT_NE(ep, nullptr);
        if (!r.consumer) ep->com.cm_id = nullptr;
        StartTimer(ep);
        InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
        EpDrainRun run{ctx_};
        PKTHREAD t = g7_test::StartSystemThread(RunEpDrain, &run);
        for (int i = 0; i < 1000 && !run.done.load(); i++) machine().Advance(g7::Milliseconds(1));
        EXPECT_TRUE(run.done.load()) << "the drain waited for the endpoint's timer";
        g7_test::JoinSystemThread(t);
        EXPECT_EQ(events_, r.events);
        RestartDrains();
        ExpectGone();
    }
}

// An abort sent before the device stopped is never answered: the drains end it within
// two of their rounds (its expiry gives the abort its own period, the next one gives it
// up) instead of holding the stop for the endpoint's timeout, or leaving it alive.
TEST_F(CmCloseTest, TheStopsDrainsGiveUpAnAbortTheStoppedDeviceNeverAnswers)
{
    dev_->rdev.lli.ep_timeout = 600;
    xriw_ep* ep = NewEp(XRIW_EP_FPDU_MODE);
    ASSERT_NE(ep, nullptr);
    xriw_ep_disconnect(ep, 1, 0);
    ASSERT_EQ(Opcodes(), (std::vector<UCHAR>{kAbort}));
    EXPECT_EQ(ctx_->pending_aborts, base_aborts_ + 1);
    InterlockedOr(&dev_->rdev.flags, XRIW_RDEV_STOPPED);
    EpDrainRun run{ctx_};
    const g7::Ticks start = machine().Now();
    PKTHREAD t = g7_test::StartSystemThread(RunEpDrain, &run);
    for (int i = 0; i < 200 && !run.done.load(); i++) machine().Advance(g7::Seconds(1));
    EXPECT_TRUE(run.done.load());
    EXPECT_LE(machine().Now() - start, g7::Seconds(2 * 30 + 2));
    g7_test::JoinSystemThread(t);
    RestartDrains();
    ExpectGone();
}

}  // namespace
