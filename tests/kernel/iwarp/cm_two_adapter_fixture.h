// Two adapters of one machine, each with qvg7ndis's iWARP device, their port 0 joined by
// a wire, each with an IP interface of its own (10.9.0.1 on A, 10.9.0.2 on B, neighbours
// of each other): connections between them go through the RDMA connection manager, the
// iWARP connection manager and the provider's endpoints on both sides, as offloaded TCP
// on the wire. Each side has a PD, one CQ for sends and receives, a DMA memory region
// over everything and a buffer.
//
//   class MyTest : public iwarptest::CmTwoAdapterTest {};
//   TEST_F(MyTest, X) {
//       CmConsumer server, client;
//       rdma_cm_id* listener = Listen(server, b_, 6000);
//       rdma_cm_id* active = Connect(client, a_, b_, 6000, "hello");
//       auto request = server.WaitFor(RDMA_CM_EVENT_CONNECT_REQUEST);
//       ASSERT_EQ(Accept(request->id, b_), 0);
//       ASSERT_TRUE(client.WaitFor(RDMA_CM_EVENT_ESTABLISHED, active));
//       ... PostRecv(b_, request->id, ...), PostSend(a_, active, ...), Settle(), Poll(a_) ...
//       ASSERT_EQ(rdma_disconnect(active), 0);
//       ... Destroy(active); Destroy(request->id); Destroy(listener);
//   }
//
// Identifiers a test leaves are destroyed at TearDown, their QPs with them; every
// endpoint must then have gone and neither adapter may have found a fault.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/adapter.h"
#include "g7/faults.h"
#include "g7/netio.h"
#include "g7/pcap.h"
#include "g7/trace.h"
#include "g7/wire.h"
#include "iwarp/adapter_access.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/cma.h"
#include "rdma/err.h"
#include "rdma/verbs.h"

namespace iwarptest {

// One event as a consumer's handler saw it.
struct CmSeen {
    rdma_cm_id* id;
    ULONG event;
    LONG status;
    std::string data;  // the private data
    UCHAR responder_resources;
    UCHAR initiator_depth;
};

// A consumer of identifiers: keeps every event its identifiers receive. Handlers run on
// the managers' threads; the record is guarded.
class CmConsumer {
public:
    CmConsumer() { KeInitializeEvent(&changed_, NotificationEvent, FALSE); }

    static int Handler(rdma_cm_id* id, rdma_cm_event* event)
    {
        auto* self = static_cast<CmConsumer*>(id->context);
        CmSeen seen{id,
                    event->event,
                    event->status,
                    std::string(static_cast<const char*>(event->param.private_data),
                                event->param.private_data != nullptr ? event->param.private_data_len : 0),
                    event->param.responder_resources,
                    event->param.initiator_depth};
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            // A request's identifier may sit where a destroyed one did: what was seen of
            // that one is not this one's.
            if (event->event == RDMA_CM_EVENT_CONNECT_REQUEST) self->ForgetLocked(id);
            self->seen_.push_back(seen);
        }
        KeSetEvent(&self->changed_, 0, FALSE);
        return 0;
    }

    // The first event of this kind (of this identifier, when given), waiting for it up to
    // `seconds` of machine time.
    std::optional<CmSeen> WaitFor(ULONG event, rdma_cm_id* id = nullptr, LONGLONG seconds = 30)
    {
        for (;;) {
            KeClearEvent(&changed_);
            if (auto s = Find(event, id)) return s;
            LARGE_INTEGER timeout;
            timeout.QuadPart = -g7::Seconds(seconds);
            if (KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
                return Find(event, id);
        }
    }
    std::optional<CmSeen> Find(ULONG event, rdma_cm_id* id = nullptr)
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const CmSeen& s : seen_)
            if (s.event == event && (id == nullptr || s.id == id)) return s;
        return std::nullopt;
    }
    size_t Count(ULONG event, rdma_cm_id* id = nullptr)
    {
        std::lock_guard<std::mutex> guard(lock_);
        size_t n = 0;
        for (const CmSeen& s : seen_) n += s.event == event && (id == nullptr || s.id == id);
        return n;
    }
    // Forgets what was seen: the next WaitFor finds only later events.
    void Clear()
    {
        std::lock_guard<std::mutex> guard(lock_);
        seen_.clear();
    }
    // Forgets what was seen of one identifier: a new one may have a destroyed one's address.
    void Forget(rdma_cm_id* id)
    {
        std::lock_guard<std::mutex> guard(lock_);
        ForgetLocked(id);
    }
    std::vector<CmSeen> seen()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return seen_;
    }

private:
    void ForgetLocked(rdma_cm_id* id)
    {
        std::erase_if(seen_, [id](const CmSeen& s) { return s.id == id; });
    }

    std::mutex lock_;
    std::vector<CmSeen> seen_;
    KEVENT changed_;
};

// One machine of the two: its adapter, the device, the verbs objects a connection needs
// and a buffer registered for local and remote access.
struct CmHost {
    static constexpr ULONG kBufferSize = 16384;
    size_t adapter = 0;
    xriw_dev* dev = nullptr;
    const char* ip = nullptr;
    ib_pd* pd = nullptr;
    ib_cq* cq = nullptr;
    ib_mr* mr = nullptr;
    PVOID buffer = nullptr;
    PHYSICAL_ADDRESS bus = {};
    tarnet_dma_mem* dma = nullptr;
    uint8_t* bytes() { return static_cast<uint8_t*>(buffer); }
};

class CmTwoAdapterTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        Bring(a_, 6, "10.9.0.1", 0x10);
        Bring(b_, 7, "10.9.0.2", 0x20);
        if (HasFatalFailure()) return;
        const g7::MacAddress mac_a = MacOf(a_), mac_b = MacOf(b_);
        g7::SetNeighbour(machine(), nic(a_.adapter)->NetIfIndex, g7::InetAddress(b_.ip),
                         g7::NeighbourReachable(mac_b));
        g7::SetNeighbour(machine(), nic(b_.adapter)->NetIfIndex, g7::InetAddress(a_.ip),
                         g7::NeighbourReachable(mac_a));
        wire_ = std::make_unique<g7::Wire>(sim(a_.adapter), 0, sim(b_.adapter), 0);
        if (capture_) wire_->CaptureTo(capture_);
        TraceFor(TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
    }

    void TearDown() override
    {
        if (HasFailure() || getenv("CM_TRACE") != nullptr)
            for (const auto& r : g7::TraceRecords(machine()))
                if (r.flag & (TRACE_FLAG_NDK_CM | TRACE_FLAG_NDK_QP)) printf("  trace: %s\n", r.text.c_str());
        while (!ids_.empty()) Destroy(ids_.back());
        Settle();
        for (CmHost* h : {&a_, &b_}) {
            if (h->dev == nullptr) continue;
            EXPECT_EQ(LiveEndpoints(*h), 0u) << h->ip << ": every endpoint ended with its identifier; " << Leftovers();
        }
        for (CmHost* h : {&a_, &b_}) Down(*h);
        machine().Drain();
        wire_.reset();
        for (CmHost* h : {&a_, &b_})
            if (h->dev != nullptr) {
                const auto faults = sim(h->adapter).Faults();
                EXPECT_TRUE(faults.empty()) << h->ip << ": " << (faults.empty() ? "" : faults[0]);
                G7Iwarp_DeletePktCtxPool(nic(h->adapter));
            }
        DeviceTestBase::TearDown();
    }

    // --- Identifiers.

    rdma_cm_id* NewId(CmConsumer& consumer)
    {
        rdma_cm_id* id = rdma_create_id(CmConsumer::Handler, &consumer, RDMA_PS_TCP, -1);
        EXPECT_FALSE(IS_ERR_OR_NULL(id));
        if (IS_ERR_OR_NULL(id)) return nullptr;
        consumer.Forget(id);
        ids_.push_back(id);
        return id;
    }
    // Adopts an identifier the manager made (a connection request's), so TearDown
    // destroys it when the test does not.
    void Adopt(rdma_cm_id* id)
    {
        for (rdma_cm_id* known : ids_)
            if (known == id) return;
        ids_.push_back(id);
    }
    // Destroys the identifier, then its QP (the connection manager holds the QP until
    // the identifier goes).
    void Destroy(rdma_cm_id* id)
    {
        for (size_t i = 0; i < ids_.size(); i++)
            if (ids_[i] == id) {
                ids_.erase(ids_.begin() + static_cast<long>(i));
                break;
            }
        ib_qp* qp = id->qp;
        rdma_destroy_id(id);
        Settle();
        if (qp != nullptr) {
            EXPECT_EQ(ib_destroy_qp(qp), 0);
            machine().Drain();
        }
    }

    rdma_cm_id* Listen(CmConsumer& consumer, CmHost& host, USHORT port, int backlog = 8)
    {
        rdma_cm_id* id = NewId(consumer);
        if (id == nullptr) return nullptr;
        const SOCKADDR_INET a = g7::InetAddress(host.ip, port);
        EXPECT_EQ(rdma_bind_addr(id, (const SOCKADDR*)&a), 0);
        EXPECT_EQ(rdma_listen(id, backlog), 0);
        return id;
    }

    // An identifier on `from` with its address and route resolved towards to:port and a
    // QP; connected with `data` unless `connect` is false.
    rdma_cm_id* Connect(CmConsumer& consumer, CmHost& from, CmHost& to, USHORT port, const std::string& data = "",
                        UCHAR responder_resources = 4, UCHAR initiator_depth = 4)
    {
        rdma_cm_id* id = NewId(consumer);
        if (id == nullptr) return nullptr;
        const SOCKADDR_INET s = g7::InetAddress(from.ip);
        const SOCKADDR_INET d = g7::InetAddress(to.ip, port);
        EXPECT_EQ(rdma_resolve_addr(id, (const SOCKADDR*)&s, (const SOCKADDR*)&d, 2000), 0);
        EXPECT_TRUE(consumer.WaitFor(RDMA_CM_EVENT_ADDR_RESOLVED, id)) << "address resolution";
        EXPECT_EQ(rdma_resolve_route(id, 2000), 0);
        EXPECT_TRUE(consumer.WaitFor(RDMA_CM_EVENT_ROUTE_RESOLVED, id)) << "route resolution";
        EXPECT_EQ(CreateQp(id, from), 0);
        rdma_connect_params params = {};
        params.private_data = data.empty() ? nullptr : data.data();
        params.private_data_len = static_cast<UCHAR>(data.size());
        params.responder_resources = responder_resources;
        params.initiator_depth = initiator_depth;
        EXPECT_EQ(rdma_connect(id, &params), 0);
        return id;
    }

    // Gives a connection request's identifier a QP and accepts it with `data`.
    int Accept(rdma_cm_id* id, CmHost& host, const std::string& data = "", UCHAR responder_resources = 4,
               UCHAR initiator_depth = 4)
    {
        Adopt(id);
        const int qp = CreateQp(id, host);
        if (qp != 0) return qp;
        rdma_connect_params params = {};
        params.private_data = data.empty() ? nullptr : data.data();
        params.private_data_len = static_cast<UCHAR>(data.size());
        params.responder_resources = responder_resources;
        params.initiator_depth = initiator_depth;
        return rdma_accept(id, &params);
    }

    int CreateQp(rdma_cm_id* id, CmHost& host)
    {
        ib_qp_init_attr attr = {};
        attr.send_cq = host.cq;
        attr.recv_cq = host.cq;
        attr.cap.max_send_wr = 16;
        attr.cap.max_recv_wr = 16;
        attr.cap.max_send_sge = 4;
        attr.cap.max_recv_sge = 4;
        attr.qp_type = IB_QPT_RC;
        const int ret = rdma_create_qp(id, host.pd, &attr);
        machine().Drain();
        return ret;
    }

    // --- Data.

    int PostSend(CmHost& h, rdma_cm_id* id, ULONG opcode, ULONG64 wr_id, ULONG offset, ULONG length,
                 ULONG64 remote = 0, ULONG rkey = 0)
    {
        ib_sge sge{static_cast<ULONG64>(h.bus.QuadPart) + offset, length, h.mr->lkey};
        ib_send_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        wr.opcode = opcode;
        wr.send_flags = IB_SEND_SIGNALED;
        wr.wr.rdma.remote_addr = remote;
        wr.wr.rdma.rkey = rkey;
        ib_send_wr* bad = nullptr;
        return h.dev->ibdev.post_send(id->qp, &wr, &bad);
    }
    int PostRecv(CmHost& h, rdma_cm_id* id, ULONG64 wr_id, ULONG offset, ULONG length)
    {
        ib_sge sge{static_cast<ULONG64>(h.bus.QuadPart) + offset, length, h.mr->lkey};
        ib_recv_wr wr{};
        wr.wr_id = wr_id;
        wr.sg_list = &sge;
        wr.num_sge = 1;
        ib_recv_wr* bad = nullptr;
        return h.dev->ibdev.post_recv(id->qp, &wr, &bad);
    }
    std::vector<ib_wc> Poll(CmHost& h, int n = 16)
    {
        std::vector<ib_wc> wc(static_cast<size_t>(n));
        const int r = h.dev->ibdev.poll_cq(h.cq, n, wc.data());
        wc.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return wc;
    }
    // Polls until `count` completions arrived or `seconds` of machine time passed.
    std::vector<ib_wc> PollFor(CmHost& h, size_t count, LONGLONG seconds = 5)
    {
        std::vector<ib_wc> all;
        for (LONGLONG ms = 0; ms <= seconds * 1000 && all.size() < count; ms++) {
            machine().Drain();
            for (const ib_wc& wc : Poll(h)) all.push_back(wc);
            if (all.size() < count) machine().Advance(g7::Milliseconds(1));
        }
        return all;
    }

    // Lets what the wire, the adapters and both devices' threads have to do run.
    void Settle()
    {
        for (int i = 0; i < 3; i++) {
            machine().Advance(g7::Milliseconds(10));
            machine().Drain();
        }
    }

    // The device's endpoints: all of them, or only connections (listeners left out).
    size_t LiveEndpoints(CmHost& h, bool connections_only = false)
    {
        size_t n = 0;
        KIRQL irql;
        KeAcquireSpinLock(&h.dev->lock, &irql);
        for (LIST_ENTRY* e = h.dev->ep_list.Flink; e != &h.dev->ep_list; e = e->Flink)
            n += !connections_only || state_read(CONTAINING_RECORD(e, ep_common, entry)) != XRIW_EP_LISTEN;
        KeReleaseSpinLock(&h.dev->lock, irql);
        return n;
    }
    // Lets machine time pass until both devices' connection endpoints and both adapters'
    // offloaded connections have gone (an ending connection's endpoint lives until its TCP is
    // released).
    bool EndpointsGone(LONGLONG seconds = 5)
    {
        for (LONGLONG ms = 0; ms <= seconds * 1000; ms++) {
            machine().Drain();
            if (LiveEndpoints(a_, true) == 0 && LiveEndpoints(b_, true) == 0 && sim(a_.adapter).TcpConnections().empty() &&
                sim(b_.adapter).TcpConnections().empty())
                return true;
            machine().Advance(g7::Milliseconds(1));
        }
        return false;
    }

    // What is left on both sides, for a failure's message: each endpoint's state and tid,
    // each offloaded connection's tid and state.
    std::string Leftovers()
    {
        std::string text;
        for (CmHost* h : {&a_, &b_}) {
            text += std::string(h->ip) + ":";
            KIRQL irql;
            KeAcquireSpinLock(&h->dev->lock, &irql);
            for (LIST_ENTRY* e = h->dev->ep_list.Flink; e != &h->dev->ep_list; e = e->Flink) {
                auto* com = CONTAINING_RECORD(e, ep_common, entry);
                text += std::string(" ep ") + xriw_ep_state_name(state_read(com));
                if (state_read(com) != XRIW_EP_LISTEN) text += " tid " + std::to_string(((xriw_ep*)com)->hwtid);
            }
            KeReleaseSpinLock(&h->dev->lock, irql);
            for (const auto& c : sim(h->adapter).TcpConnections())
                text += " tcp tid " + std::to_string(c.tid) + (c.established ? " established" : "") +
                        (c.closed ? " closed" : "") + (c.rdma_mode ? " rdma" : "");
            text += "; ";
        }
        return text;
    }

    g7::MacAddress MacOf(CmHost& h)
    {
        g7::MacAddress mac{};
        std::memcpy(mac.data(), bus(h.adapter).config().mac_address, 6);
        return mac;
    }

    CmHost a_, b_;
    // Registry keywords of A's and B's adapter (set them before SetUp, in a derived
    // fixture's constructor: "MPARevision", "EPTimeout", ...).
    std::vector<std::pair<std::string, ULONG>> keywords_a_, keywords_b_;
    std::unique_ptr<g7::Wire> wire_;
    std::shared_ptr<g7::PcapFile> capture_;  // set before SetUp's end to capture the wire

private:
    void Bring(CmHost& h, ULONG slot, const char* ip, UCHAR mac_last)
    {
        h.ip = ip;
        g7::BusChildConfig config = ChipConfig(slot);
        config.mac_address[5] = mac_last;
        h.adapter = AddBusAdapter(std::move(config));
        SetAdapterDword(h.adapter, "*NetworkDirect", 1);
        for (const auto& [name, value] : &h == &a_ ? keywords_a_ : keywords_b_) SetAdapterDword(h.adapter, name, value);
        ASSERT_EQ(InitializeAdapter(h.adapter), NDIS_STATUS_SUCCESS);
        NicCtx* n = nic(h.adapter);
        h.dev = xriw_adapter_to_dev(n);
        ASSERT_NE(h.dev, nullptr);
        if (n->PktCtxPool == nullptr) {
            ASSERT_EQ(G7Iwarp_CreatePktCtxPool(n), STATUS_SUCCESS);
        }
        // NDIS made the adapter's interface; it gets an address.
        if (!g7::NetInterfaceMacAddress(machine(), n->NetIfIndex)) {
            g7::NetInterfaceConfig itf;
            itf.index = n->NetIfIndex;
            std::memcpy(itf.mac.data(), bus(h.adapter).config().mac_address, 6);
            g7::AddNetInterface(machine(), itf);
        }
        g7::AddUnicastAddress(machine(), n->NetIfIndex, g7::InetAddress(ip), 24);
        ib_device* ib = &h.dev->ibdev;
        h.pd = ib_alloc_pd(ib);
        ASSERT_FALSE(IS_ERR_OR_NULL(h.pd));
        h.cq = ib_create_cq(ib, nullptr, nullptr, nullptr, 128);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(h.cq));
        h.mr = ib_get_dma_mr(h.pd, IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_WRITE | IB_ACCESS_REMOTE_READ);
        machine().Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(h.mr));
        ASSERT_TRUE(NT_SUCCESS(tarnet_alloc_dma_mem(n, CmHost::kBufferSize, &h.buffer, &h.bus, &h.dma)));
    }

    void Down(CmHost& h)
    {
        if (h.dev == nullptr) return;
        if (h.dma != nullptr) tarnet_free_dma_mem(nic(h.adapter), h.dma);
        if (!IS_ERR_OR_NULL(h.mr)) {
            EXPECT_EQ(ib_dereg_mr(h.mr), 0);
        }
        if (!IS_ERR_OR_NULL(h.cq)) {
            EXPECT_EQ(ib_destroy_cq(h.cq), 0);
        }
        if (!IS_ERR_OR_NULL(h.pd)) {
            EXPECT_EQ(ib_dealloc_pd(h.pd), 0);
        }
        h.dma = nullptr;
        h.mr = nullptr;
        h.cq = nullptr;
        h.pd = nullptr;
        machine().Drain();
    }

    std::vector<rdma_cm_id*> ids_;
};

}  // namespace iwarptest
