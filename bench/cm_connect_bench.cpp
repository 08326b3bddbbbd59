// Cost of one iWARP connection's set-up and teardown through the RDMA connection
// manager between two adapters of one machine, both driven by qvg7ndis's iWARP device
// (run from its library, the device started through the NDK provider's test seams) and
// joined port to port by a wire: the active side resolves address and route, makes its
// QP and connects; the passive side's listener gets the request, makes a QP and accepts;
// both see ESTABLISHED; the active side disconnects, the passive side answers, both see
// DISCONNECTED; identifiers and QPs are destroyed and the bench waits until both devices'
// endpoints and both adapters' offloaded connections are gone. The figures include the
// simulated adapters' TCP and the machine's virtual time passing for the timers the
// close arms, and the RDMA core's threads handing events over.
//
// Counters:
//   ns_per_connection   - wall nanoseconds of one whole cycle
//   connections_per_s   - cycles per wall second
//   reference_ns        - wall nanoseconds of one pass of the reference loop
//   ratio               - ns_per_connection / reference_ns
//   pool_per_connection - pool allocations per cycle, every tag (the per-tag figures of
//                         the last run go to stderr, largest first)
//   heap_per_connection - C++ heap allocations per cycle (the simulator's bookkeeping)
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/kernel/iwarp/device_fixture.h"
#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "g7/registry.h"
#include "g7/wire.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/queue_accounting.h"
#include "rdma/cma.h"
#include "rdma/err.h"
#include "rdma/ndk_provider_seams.h"
#include "rdma/verbs.h"

namespace {

constexpr USHORT kPort = 7000;

// Events of the identifiers, kept until taken.
class Events {
public:
    Events() { KeInitializeEvent(&changed_, NotificationEvent, FALSE); }

    static int Handler(rdma_cm_id* id, rdma_cm_event* event)
    {
        auto* self = static_cast<Events*>(id->context);
        {
            std::lock_guard<std::mutex> guard(self->lock_);
            self->seen_.push_back({id, event->event});
        }
        KeSetEvent(&self->changed_, 0, FALSE);
        return 0;
    }
    // Takes the first event of this kind (of `id` when given); null after 30 s of
    // machine time without one.
    rdma_cm_id* Take(ULONG event, rdma_cm_id* id = nullptr)
    {
        for (;;) {
            KeClearEvent(&changed_);
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (size_t i = 0; i < seen_.size(); i++)
                    if (seen_[i].event == event && (id == nullptr || seen_[i].id == id)) {
                        rdma_cm_id* found = seen_[i].id;
                        seen_.erase(seen_.begin() + static_cast<long>(i));
                        return found;
                    }
            }
            LARGE_INTEGER timeout;
            timeout.QuadPart = -g7::Seconds(30);
            if (KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT)
                return nullptr;
        }
    }

private:
    struct Seen {
        rdma_cm_id* id;
        ULONG event;
    };
    std::mutex lock_;
    std::vector<Seen> seen_;
    KEVENT changed_;
};

// qvg7ndis from its library with two adapters, each with its iWARP device, an address,
// a PD and a CQ; port 0 of each joined by a wire; a listener on B.
class ConnectRig {
public:
    ConnectRig() : scope_(machine_)
    {
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
        g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis");
        driver_.Type = IO_TYPE_DRIVER;
        driver_.Size = sizeof(DRIVER_OBJECT);
        driver_.DriverExtension = &extension_;
        extension_.DriverObject = &driver_;
        SetString(&driver_.DriverName, driverName_);
        SetString(&extension_.ServiceKeyName, serviceName_);
        SetString(&registryPath_, registryPathText_);
        g7::InitializeDriverDispatch(&driver_);
        if (!NT_SUCCESS(DriverEntry(&driver_, &registryPath_))) return;
        loaded_ = true;
        if (!Bring(a_, 6, "10.9.0.1", 0x10) || !Bring(b_, 7, "10.9.0.2", 0x20)) return;
        g7::SetNeighbour(machine_, a_.nic->NetIfIndex, g7::InetAddress(b_.ip), g7::NeighbourReachable(Mac(b_)));
        g7::SetNeighbour(machine_, b_.nic->NetIfIndex, g7::InetAddress(a_.ip), g7::NeighbourReachable(Mac(a_)));
        wire_ = std::make_unique<g7::Wire>(a_.bus->adapter(), 0, b_.bus->adapter(), 0);
        listener_ = rdma_create_id(Events::Handler, &server_, RDMA_PS_TCP, -1);
        if (IS_ERR_OR_NULL(listener_)) {
            listener_ = nullptr;
            return;
        }
        const SOCKADDR_INET l = g7::InetAddress(b_.ip, kPort);
        ready_ = rdma_bind_addr(listener_, (const SOCKADDR*)&l) == 0 && rdma_listen(listener_, 64) == 0;
    }
    ~ConnectRig()
    {
        if (listener_ != nullptr) rdma_destroy_id(listener_);
        machine_.Drain();
        wire_.reset();
        for (Host* h : {&b_, &a_}) {
            if (h->dev != nullptr) {
                if (!IS_ERR_OR_NULL(h->cq)) ib_destroy_cq(h->cq);
                if (!IS_ERR_OR_NULL(h->pd)) ib_dealloc_pd(h->pd);
                machine_.Drain();
                G7Iwarp_DeletePktCtxPool(h->nic);
            }
            if (h->initialized) g7::NdisHaltAdapter(h->adapter, NdisHaltDeviceDisabled);
            if (h->adapter != nullptr) g7::NdisRemoveDevice(h->adapter);
            machine_.Drain();
            h->bus.reset();
        }
        if (loaded_ && driver_.DriverUnload != nullptr) driver_.DriverUnload(&driver_);
        machine_.Drain();
        G7Ndk_AdapterInitTestHook = nullptr;
        G7Ndk_AdapterExitTestHook = nullptr;
    }
    ConnectRig(const ConnectRig&) = delete;
    ConnectRig& operator=(const ConnectRig&) = delete;

    bool ready() const { return ready_; }
    g7::Machine& machine() { return machine_; }
    std::vector<std::string> Faults()
    {
        std::vector<std::string> all;
        for (Host* h : {&a_, &b_})
            if (h->bus != nullptr)
                for (const std::string& f : h->bus->adapter().Faults()) all.push_back(f);
        return all;
    }

    // One connection from A to B's listener, established both ways and ended from A.
    // False, with the step that failed, when a step did not happen.
    bool Cycle(const char** failed)
    {
        rdma_cm_id* active = rdma_create_id(Events::Handler, &client_, RDMA_PS_TCP, -1);
        if (IS_ERR_OR_NULL(active)) return Fail(failed, "create");
        const SOCKADDR_INET s = g7::InetAddress(a_.ip);
        const SOCKADDR_INET d = g7::InetAddress(b_.ip, kPort);
        if (rdma_resolve_addr(active, (const SOCKADDR*)&s, (const SOCKADDR*)&d, 2000) != 0 ||
            client_.Take(RDMA_CM_EVENT_ADDR_RESOLVED, active) == nullptr)
            return Fail(failed, "address");
        if (rdma_resolve_route(active, 2000) != 0 || client_.Take(RDMA_CM_EVENT_ROUTE_RESOLVED, active) == nullptr)
            return Fail(failed, "route");
        if (!CreateQp(active, a_)) return Fail(failed, "active QP");
        rdma_connect_params params = {};
        params.responder_resources = 4;
        params.initiator_depth = 4;
        if (rdma_connect(active, &params) != 0) return Fail(failed, "connect");
        rdma_cm_id* passive = server_.Take(RDMA_CM_EVENT_CONNECT_REQUEST);
        if (passive == nullptr) return Fail(failed, "request");
        if (!CreateQp(passive, b_) || rdma_accept(passive, &params) != 0) return Fail(failed, "accept");
        if (client_.Take(RDMA_CM_EVENT_ESTABLISHED, active) == nullptr ||
            server_.Take(RDMA_CM_EVENT_ESTABLISHED, passive) == nullptr)
            return Fail(failed, "established");
        if (rdma_disconnect(active) != 0 || server_.Take(RDMA_CM_EVENT_DISCONNECTED, passive) == nullptr)
            return Fail(failed, "peer close");
        if (rdma_disconnect(passive) != 0 || client_.Take(RDMA_CM_EVENT_DISCONNECTED, active) == nullptr)
            return Fail(failed, "close");
        for (rdma_cm_id* id : {active, passive}) {
            ib_qp* qp = id->qp;
            rdma_destroy_id(id);
            if (qp != nullptr && ib_destroy_qp(qp) != 0) return Fail(failed, "QP destroy");
        }
        // The connections end when both adapters let their TCP go.
        for (int ms = 0; ms < 10000; ms++) {
            machine_.Drain();
            if (Gone()) return true;
            machine_.Advance(g7::Milliseconds(1));
        }
        return Fail(failed, "endpoints left");
    }

private:
    struct Host {
        std::unique_ptr<g7::BusChild> bus;
        g7::NdisAdapter* adapter = nullptr;
        NicCtx* nic = nullptr;
        xriw_dev* dev = nullptr;
        const char* ip = nullptr;
        ib_pd* pd = nullptr;
        ib_cq* cq = nullptr;
        bool initialized = false;
    };

    static bool Fail(const char** failed, const char* what)
    {
        *failed = what;
        return false;
    }
    static void SetString(UNICODE_STRING* s, std::u16string& text)
    {
        s->Buffer = reinterpret_cast<PWCH>(text.data());
        s->Length = static_cast<USHORT>(text.size() * sizeof(char16_t));
        s->MaximumLength = s->Length;
    }
    static g7::MacAddress Mac(Host& h)
    {
        g7::MacAddress mac{};
        std::memcpy(mac.data(), h.bus->config().mac_address, 6);
        return mac;
    }

    bool Bring(Host& h, ULONG slot, const char* ip, UCHAR mac_last)
    {
        h.ip = ip;
        g7::BusChildConfig config = iwarptest::ChipConfig(slot);
        config.mac_address[5] = mac_last;
        h.bus = std::make_unique<g7::BusChild>(std::move(config));
        if (g7::NdisAddDevice(machine_, &driver_, h.bus->pdo(), &h.adapter) != NDIS_STATUS_SUCCESS) {
            h.adapter = nullptr;
            return false;
        }
        g7::RegistrySetDword(machine_, g7::NdisAdapterKeyPath(h.adapter), "*NetworkDirect", 1);
        if (g7::NdisInitializeAdapter(h.adapter) != NDIS_STATUS_SUCCESS) return false;
        h.initialized = true;
        h.nic = static_cast<NicCtx*>(g7::NdisAdapterContext(h.adapter));
        h.dev = h.nic != nullptr ? xriw_adapter_to_dev(h.nic) : nullptr;
        if (h.dev == nullptr || G7Iwarp_CreatePktCtxPool(h.nic) != STATUS_SUCCESS) {
            h.dev = nullptr;
            return false;
        }
        if (!g7::NetInterfaceMacAddress(machine_, h.nic->NetIfIndex)) {
            g7::NetInterfaceConfig itf;
            itf.index = h.nic->NetIfIndex;
            itf.mac = Mac(h);
            g7::AddNetInterface(machine_, itf);
        }
        g7::AddUnicastAddress(machine_, h.nic->NetIfIndex, g7::InetAddress(ip), 24);
        h.pd = ib_alloc_pd(&h.dev->ibdev);
        h.cq = ib_create_cq(&h.dev->ibdev, nullptr, nullptr, nullptr, 128);
        machine_.Drain();
        return !IS_ERR_OR_NULL(h.pd) && !IS_ERR_OR_NULL(h.cq);
    }

    bool CreateQp(rdma_cm_id* id, Host& h)
    {
        ib_qp_init_attr attr = {};
        attr.send_cq = h.cq;
        attr.recv_cq = h.cq;
        attr.cap.max_send_wr = 16;
        attr.cap.max_recv_wr = 16;
        attr.cap.max_send_sge = 1;
        attr.cap.max_recv_sge = 1;
        attr.qp_type = IB_QPT_RC;
        return rdma_create_qp(id, h.pd, &attr) == 0;
    }

    bool Gone()
    {
        for (Host* h : {&a_, &b_}) {
            if (!h->bus->adapter().TcpConnections().empty()) return false;
            KIRQL irql;
            KeAcquireSpinLock(&h->dev->lock, &irql);
            size_t n = 0;
            for (LIST_ENTRY* e = h->dev->ep_list.Flink; e != &h->dev->ep_list; e = e->Flink) n++;
            KeReleaseSpinLock(&h->dev->lock, irql);
            // B keeps its listener.
            if (n != (h == &b_ ? 1u : 0u)) return false;
        }
        return true;
    }

    g7::Machine machine_;
    g7::MachineScope scope_;
    DRIVER_OBJECT driver_{};
    DRIVER_EXTENSION extension_{};
    std::u16string driverName_ = u"\\Driver\\qvg7ndis";
    std::u16string serviceName_ = u"qvg7ndis";
    std::u16string registryPathText_ = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis";
    UNICODE_STRING registryPath_{};
    bool loaded_ = false;
    bool ready_ = false;
    Host a_, b_;
    std::unique_ptr<g7::Wire> wire_;
    rdma_cm_id* listener_ = nullptr;
    Events server_, client_;
};

std::map<ULONG, uint64_t> AllocationsByTag(g7::Machine& machine)
{
    std::map<ULONG, uint64_t> by_tag;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) by_tag[s.tag] = s.total_allocations;
    return by_tag;
}

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>(tag >> (8 * i) & 0xFF);
        text += c >= 32 && c < 127 ? c : '.';
    }
    return text;
}

void BM_ConnectAndTeardown(benchmark::State& state)
{
    const double reference = g7bench::ReferenceLoopNs();
    ConnectRig rig;
    if (!rig.ready()) {
        state.SkipWithError("the two adapters and the listener did not come up");
        return;
    }
    const char* failed = nullptr;
    // Warm-up: the adapters' logs and the driver's caches reach their size.
    for (int i = 0; i < 20; i++)
        if (!rig.Cycle(&failed)) {
            state.SkipWithError(failed);
            return;
        }
    const std::map<ULONG, uint64_t> before = AllocationsByTag(rig.machine());
    const uint64_t heap_mark = g7bench::HeapAllocations();
    uint64_t n = 0;
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!rig.Cycle(&failed)) {
            ok = false;
            break;
        }
        n++;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    const uint64_t heap = g7bench::HeapAllocations() - heap_mark;
    if (!ok) {
        state.SkipWithError(failed);
        return;
    }
    const std::vector<std::string> faults = rig.Faults();
    if (!faults.empty()) state.SkipWithError(faults.front().c_str());
    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    std::vector<std::pair<uint64_t, ULONG>> per_tag;
    uint64_t pool = 0;
    for (const auto& [tag, total] : AllocationsByTag(rig.machine())) {
        const auto was = before.find(tag);
        const uint64_t grown = total - (was != before.end() ? was->second : 0);
        pool += grown;
        if (grown != 0) per_tag.push_back({grown, tag});
    }
    std::sort(per_tag.rbegin(), per_tag.rend());
    std::fprintf(stderr, "pool allocations per connection by tag (%llu connections):",
                 static_cast<unsigned long long>(n));
    for (const auto& [grown, tag] : per_tag)
        std::fprintf(stderr, " %s %.2f", TagText(tag).c_str(), static_cast<double>(grown) / count);
    std::fprintf(stderr, "\n");
    state.counters["ns_per_connection"] = ns / count;
    state.counters["connections_per_s"] = ns > 0 ? count * 1e9 / ns : 0;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = ns / count / reference;
    state.counters["pool_per_connection"] = static_cast<double>(pool) / count;
    state.counters["heap_per_connection"] = static_cast<double>(heap) / count;
}

BENCHMARK(BM_ConnectAndTeardown)->UseRealTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
