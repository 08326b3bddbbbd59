// The active-open tests' device: an adapter with its iWARP device, a PD, a CQ and QPs,
// a scripted peer on port 0 with the L2T entry that leads to it, an iw_cm_id whose
// events are kept, and the end of whatever connections a test leaves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <g7_tcp_offload_formats.h>

#include "../nic/adapter_fixture.h"
#include "cm_qp_set.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/adapter.h"
#include "g7/faults.h"
#include "g7/pcap.h"
#include "g7/trace.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/mpa.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "iwarp/resource_pool.h"
#include "mpa_peer.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"

namespace iwarptest {

using Bytes = std::vector<uint8_t>;

// Reads pairs of lowercase hex digits and skips every other character, so expected bytes can be
// grouped with spaces at will: "5002 0007" gives 50 02 00 07. Uppercase digits are skipped too,
// and an odd last digit is dropped.
inline Bytes Hex(const char* text)
{
    Bytes out;
    // The high half of the byte being read, or -1 when the next digit starts a new byte.
    int hi = -1;
    for (const char* p = text; *p != 0; p++) {
        int v;
        if (*p >= '0' && *p <= '9')
            v = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            v = *p - 'a' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// Prints a space after every fourth byte. Tests pass the expected bytes through Hex and then
// through this as well, so both sides of a comparison are grouped alike and a mismatch shows as
// readable text.
inline std::string ToHex(const Bytes& b)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); i++) {
        if (i != 0 && i % 4 == 0) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}


// --- A device on a simulated adapter.

inline constexpr ULONG kSlot = 5;
// Addresses are kept in network order and copied as they are; the ports below are in host order
// and get swapped in InitCmId.
inline const uint8_t kLocalIp[4] = {10, 9, 0, 1};
inline const uint8_t kPeerIp[4] = {10, 9, 0, 2};
inline constexpr USHORT kLocalPort = 40001;
inline constexpr USHORT kPeerPort = 5001;

// A copy of what the connection manager reported, with private data of its own, so a test can read
// it after the handler has returned. Kind 0 stands for no event.
struct Event {
    ULONG kind;
    LONG status;
    Bytes pd;
    UCHAR ird, ord;
};

// A test usually calls PlugPeer, InitCmId, CreateQp and Connect in that order, then WaitEvent.
// Events arrive through OnEvent on another thread, while the test's thread moves virtual time by
// waiting or draining.
class IwarpCmActiveTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        a_ = AddBusAdapter(ChipConfig(kSlot));
        // Has to be set before the adapter initialises, because the iWARP device is expected to
        // exist right after that.
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_NE(dev(), nullptr);
        // The NDK start's share: the adapter's packet contexts.
        if (nic(a_)->PktCtxPool == nullptr) {
            ASSERT_EQ(G7Iwarp_CreatePktCtxPool(nic(a_)), STATUS_SUCCESS);
        }
        verbs_.Open(dev(), machine());
        // A fatal assertion inside a called function returns only from that function, so SetUp has
        // to check for it and stop by itself.
        if (HasFatalFailure()) return;
        // A synchronization event resets itself when a wait is satisfied, and two sets before a
        // wait count as one. WaitEvent therefore trusts the list, not the signal.
        KeInitializeEvent(&eventArrived_, SynchronizationEvent, FALSE);
        TraceFor(TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
    }
    void TearDown() override
    {
        // Setting CM_TRACE in the environment prints the trace of passing tests as well.
        if (HasFailure() || getenv("CM_TRACE") != nullptr)
            for (const auto& r : g7::TraceRecords(machine()))
                if (r.flag & (TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_QP)) printf("  trace: %s\n", r.text.c_str());
        // Endpoints go first, while the QPs they are bound to and the peer they talk to still
        // exist.
        ReleaseEndpoints();
        verbs_.Close(true);
        if (l2t_ != nullptr) ops()->l2t_unref(&dev()->rdev, l2t_);
        machine().Drain();
        // A test that expects the peer to refuse something has to drop peer_ itself before this
        // check, as PeerRepliesTable does after each row.
        if (peer_ != nullptr) {
            EXPECT_TRUE(peer_->refusals().empty()) << (peer_->refusals().empty() ? "" : peer_->refusals()[0]);
        }
        peer_.reset();
        EXPECT_TRUE(sim(a_).Faults().empty()) << (sim(a_).Faults().empty() ? "" : sim(a_).Faults()[0]);
        // Each reference taken on the connection id must have been given back by now, including
        // those ReleaseEndpoints returned for endpoints left over.
        EXPECT_EQ(cmIdRefs_.load(), 0);
        G7Iwarp_DeletePktCtxPool(nic(a_));
        DeviceTestBase::TearDown();
    }

    xriw_dev* dev() { return xriw_adapter_to_dev(nic(a_)); }
    const IWARP_MODE_OPS* ops() { return nic(a_)->IwarpModeOps; }

    ib_qp* CreateQp() { return verbs_.CreateQp(machine()); }

    // The peer on port 0 and the L2T entry that leads to it.
    void PlugPeer(const mpapeer::MpaSettings& mpa)
    {
        peer_ = std::make_unique<mpapeer::MpaPeer>(sim(a_), 0, mpapeer::MpaPeer::Config{});
        if (capture_) peer_->CaptureTo(capture_);
        peer_->Listen(kPeerPort, mpa);
        SOCKADDR_IN sin{};
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, kPeerIp, 4);
        // A default Config like the one the peer was built from, so its mac is the peer's own
        // address.
        const mpapeer::MpaPeer::Config c;
        l2t_ = xriw_l2t_add(&dev()->rdev, nic(a_), (const SOCKADDR*)&sin, c.mac.data(), 1500, 0xFFFFFFFF);
        ASSERT_NE(l2t_, nullptr);
        machine().Drain();
    }

    // Clears the whole id, provider_data included, so it is called anew for each connection.
    // Events already received stay queued. A new local port makes a new four-tuple; reusing the
    // port of a live connection makes the open fail as in use.
    void InitCmId(USHORT local_port = kLocalPort)
    {
        std::memset(&cmId_, 0, sizeof(cmId_));
        cmId_.device = &dev()->ibdev;
        cmId_.context = this;
        cmId_.event_handler = OnEvent;
        // Lambdas without captures, since these members are plain function pointers; the fixture
        // is found through context, which must be set.
        cmId_.add_ref = [](iw_cm_id* id) { static_cast<IwarpCmActiveTest*>(id->context)->cmIdRefs_++; };
        cmId_.rem_ref = [](iw_cm_id* id) { static_cast<IwarpCmActiveTest*>(id->context)->cmIdRefs_--; };
        cmId_.if_selector = 0xFFFFFFFF;
        cmId_.local_addr.sin.sin_family = AF_INET;
        // Swaps to network order: 40001 is 0x9C41 and is stored as 0x419C.
        cmId_.local_addr.sin.sin_port = static_cast<USHORT>(local_port >> 8 | (local_port & 0xFF) << 8);
        std::memcpy(&cmId_.local_addr.sin.sin_addr, kLocalIp, 4);
        cmId_.remote_addr.sin.sin_family = AF_INET;
        cmId_.remote_addr.sin.sin_port = static_cast<USHORT>(kPeerPort >> 8 | (kPeerPort & 0xFF) << 8);
        std::memcpy(&cmId_.remote_addr.sin.sin_addr, kPeerIp, 4);
    }

    static int OnEvent(iw_cm_id* id, iw_cm_event* e)
    {
        auto* self = static_cast<IwarpCmActiveTest*>(id->context);
        Event ev{e->event, e->status, {}, e->ird, e->ord};
        if (e->private_data_len != 0) {
            auto* p = static_cast<const uint8_t*>(e->private_data);
            ev.pd.assign(p, p + e->private_data_len);
        }
        {
            std::lock_guard<std::mutex> lock(self->eventsLock_);
            self->events_.push_back(ev);
        }
        // Signalled after the event is in the list, so that a woken WaitEvent finds it there.
        KeSetEvent(&self->eventArrived_, 0, FALSE);
        return 0;
    }

    // The first event within `seconds` of virtual time, or kind 0.
    Event WaitEvent(LONGLONG seconds = 30)
    {
        LARGE_INTEGER timeout;
        // Negative means relative, in units of 100 ns: 30 seconds become -300,000,000.
        timeout.QuadPart = -seconds * 10'000'000;
        // The list is looked at before each wait. If two events arrive on one signal, two calls
        // take them without waiting, and a third wakes on the leftover signal, finds nothing new
        // and waits again, with the full time-out.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(eventsLock_);
                if (taken_ < events_.size()) return events_[taken_++];
            }
            if (KeWaitForSingleObject(&eventArrived_, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
                return Event{0, 0, {}, 0, 0};
        }
    }

    int Connect(ib_qp* qp, ULONG ird, ULONG ord, const Bytes& pd = {})
    {
        iw_cm_connect_params p{};
        // An empty pd is passed as a null pointer with length 0.
        p.private_data = pd.empty() ? nullptr : const_cast<uint8_t*>(pd.data());
        p.private_data_len = static_cast<USHORT>(pd.size());
        p.ird = ird;
        p.ord = ord;
        p.qpn = qp->qp_num;
        return xriw_connect(&cmId_, &p);
    }

    // Byte 0 is the work request's opcode; the message inside starts after a 16-byte header, so
    // its opcode is byte 16. A cpl_op of 0 accepts any message. The adapter's record is not
    // emptied, so tests compare with a count taken earlier.
    std::vector<g7::SimOffloadRequest> RequestsOf(UCHAR wr_op, UCHAR cpl_op = 0)
    {
        std::vector<g7::SimOffloadRequest> out;
        for (auto& r : sim(a_).OffloadRequests()) {
            if (r.bytes.size() < 16 || r.bytes[0] != wr_op) continue;
            if (cpl_op != 0 && (r.bytes.size() < 17 || r.bytes[16] != cpl_op)) continue;
            out.push_back(r);
        }
        return out;
    }

    // Lets virtual time pass (up to `seconds`) until `done` holds: the connection
    // manager's thread finishes what an event started after the event was delivered.
    template <class F>
    bool Eventually(F done, LONGLONG seconds = 5)
    {
        LARGE_INTEGER step;
        step.QuadPart = -10'000;  // 1 ms
        for (LONGLONG i = 0; i < seconds * 1000; i++) {
            if (done()) return true;
            KeDelayExecutionThread(KernelMode, FALSE, &step);
        }
        // One more look after the last sleep, so a change during the final millisecond still
        // counts.
        return done();
    }

    // Counts under the device's lock because the connection manager's thread may unlink endpoints
    // meanwhile. An endpoint made directly by alloc_ep is counted too.
    size_t LiveEndpoints()
    {
        size_t n = 0;
        KIRQL irql;
        KeAcquireSpinLock(&dev()->lock, &irql);
        for (LIST_ENTRY* e = dev()->ep_list.Flink; e != &dev()->ep_list; e = e->Flink) n++;
        KeReleaseSpinLock(&dev()->lock, irql);
        return n;
    }

    // Ends what the tests left: connections in RDMA mode are aborted, and what the close
    // path does not end within the endpoint time-out is released here (its QP unbound,
    // its connection id given back).
    void ReleaseEndpoints()
    {
        // What the connection manager's thread still does with an endpoint (an open that
        // failed lets it go after the event) ends before the list is read.
        machine().Advance(g7::Seconds(1));
        machine().Drain();
        std::vector<xriw_ep*> eps;
        {
            KIRQL irql;
            KeAcquireSpinLock(&dev()->lock, &irql);
            for (LIST_ENTRY* e = dev()->ep_list.Flink; e != &dev()->ep_list; e = e->Flink)
                eps.push_back(reinterpret_cast<xriw_ep*>(CONTAINING_RECORD(e, ep_common, entry)));
            KeReleaseSpinLock(&dev()->lock, irql);
        }
        for (xriw_ep* ep : eps) {
            // Skips endpoints that have no QP or whose QP is no longer bound to a connection;
            // there is nothing to abort through them.
            if (ep->com.qp == nullptr || ep->com.qp->ep == nullptr) continue;
            xriw_qp_attributes attrs{};
            attrs.next_state = XRIW_QP_STATE_ERROR;
            xriw_modify_rc_qp(ep->com.qp, XRIW_QP_ATTR_NEXT_STATE, &attrs, 1);
        }
        machine().Advance(g7::Seconds(130));
        machine().Drain();
        // The pointers gathered before may name endpoints freed during those 130 seconds, so the
        // list is read afresh.
        eps.clear();
        {
            KIRQL irql;
            KeAcquireSpinLock(&dev()->lock, &irql);
            for (LIST_ENTRY* e = dev()->ep_list.Flink; e != &dev()->ep_list; e = e->Flink)
                eps.push_back(reinterpret_cast<xriw_ep*>(CONTAINING_RECORD(e, ep_common, entry)));
            KeReleaseSpinLock(&dev()->lock, irql);
        }
        // Runs after the lock is released, over a copy, because releasing an endpoint takes it off
        // the very list that was walked.
        for (xriw_ep* ep : eps) {
            if (ep->com.cm_id != nullptr) {
                ep->com.cm_id->rem_ref(ep->com.cm_id);
                // Cleared so that the reference just returned cannot be given back a second time
                // through this endpoint.
                ep->com.cm_id = nullptr;
            }
            // Without this flag the release would not send the adapter its connection id back. A
            // hwtid of 0 is taken as no id held.
            if (ep->hwtid != 0) InterlockedOr(&ep->com.flags, XRIW_EP_RELEASE_TID);
            xriw_ep_put(ep);
        }
        machine().Drain();
    }

    size_t a_ = 0;
    CmQpSet verbs_;
    // Holds the reference PlugPeer obtained; TearDown gives it back, and null means no peer was
    // plugged.
    l2t_entry* l2t_ = nullptr;
    std::unique_ptr<mpapeer::MpaPeer> peer_;
    std::shared_ptr<g7::PcapFile> capture_;  // set before PlugPeer: every frame of the wire
    iw_cm_id cmId_{};
    // Atomic because the connection manager changes it through the callbacks on its own thread.
    std::atomic<int> cmIdRefs_{0};
    std::mutex eventsLock_;
    std::vector<Event> events_;
    // Index of the next event to hand out; events_ keeps those already taken. Both are used under
    // eventsLock_.
    size_t taken_ = 0;
    KEVENT eventArrived_;
};

}  // namespace iwarptest
