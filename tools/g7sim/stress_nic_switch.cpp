// The NIC-switch part of qvg7ndis's stress round (its NicSwitch rounds): A's adapter, an
// SR-IOV host, runs the NIC switch the host's NDIS creates, with a host VPort of two
// queue pairs and a filter for its address, and a virtual function with its VPort (NDK
// asked for) on which a guest machine on A's clock runs its own qvg7ndis, as the sriov
// scenario brings one up. The work: B sends lists to the host VPort's address and to
// the guest's, A sends lists naming the host VPort, the guest sends lists to B. Before
// the system pauses A's adapter the host takes the function back from its guest (the
// guest's adapter halted, or surprise-removed when A's device was pulled or failed); the
// switch, its VPorts and the function stay for A's driver to deal with. Afterwards what
// went with A's adapter is made again, a new guest comes up on the function and every
// kind of the part's traffic must arrive again. In a round whose peer is a hostile VF
// guest the well-behaved guest's NDK consumer holds a PD, a CQ, a QP and a registered
// region over its channel from its start to its end, so that the host keeps real
// records of it for the hostile guest to aim its frees and work requests at.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/ndis.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7/ndk_consumer.h"
#include "g7/ndk_done.h"
#include "g7bus.h"
#include "ndk/ndk.h"
#include "kernel/virt/receive_filter_request.h"
#include "kernel/virt/switch_request.h"
#include "sriov_run.h"
#include "stress_hostile.h"
#include "stress_nic.h"

namespace g7sim {

bool MakeHostVPort(g7::BackToBackHost& host, ULONG vport, ULONG pairs, ULONG filter_id,
                   const std::array<uint8_t, 6>& mac, std::string* why)
{
    std::vector<uint8_t> create = virttest::CreateVPortRequest(vport, 0xFFFF, pairs, (1ull << pairs) - 1);
    std::vector<uint8_t> activate = virttest::ActivateVPortRequest(vport);
    std::vector<uint8_t> filter = virttest::MacFilterRequest(vport, filter_id, mac.data());
    const struct {
        const char* what;
        NDIS_REQUEST_TYPE type;
        NDIS_OID oid;
        std::vector<uint8_t>* buffer;
    } steps[] = {
        {"created", NdisRequestMethod, OID_NIC_SWITCH_CREATE_VPORT, &create},
        {"activated", NdisRequestSetInformation, OID_NIC_SWITCH_VPORT_PARAMETERS, &activate},
        {"given its filter", NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &filter},
    };
    for (const auto& step : steps) {
        const NDIS_STATUS s = sriov::HostOid(host, step.type, step.oid, step.buffer);
        if (s != NDIS_STATUS_SUCCESS) {
            *why = Printf("VPort %u not %s: %#x", vport, step.what, static_cast<unsigned>(s));
            return false;
        }
    }
    return true;
}

namespace {

constexpr ULONG kHostVPort = 2;
constexpr ULONG kHostVPortFilter = 2;
constexpr ULONG kHostVPortPairs = 2;
constexpr int kLists = 12;
constexpr int kCarried = 4;
const std::array<uint8_t, 6> kHostVPortMac{0x02, 0x16, 0x3e, 0x00, 0x20, 0x02};
const std::array<uint8_t, 6> kGuestMac{0x02, 0x16, 0x3e, 0x00, 0x10, 0x01};

class SwitchWork : public NicWork {
public:
    using NicWork::NicWork;

    void Prepare(g7::BackToBackOptions& o) override
    {
        o.keywords.insert(o.keywords.end(), {{"*SRIOV", 1}, {"*SriovPreferred", 1}, {"*RssOnHostVPorts", 1}});
        auto before = o.prepare;
        o.prepare = [before](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
            if (before) before(machine, child, receiver);
            if (receiver) return;
            // A function offering SR-IOV, whose VPorts' free lists take NDIS's shared memory.
            child.capability_flags |= VBD_CAP_SRIOV;
            child.vf_count = 4;
            child.rss_vport_count = 8;
            child.max_vis = 16;
            g7::NdisSetRoutinePresent(machine, "NdisAllocateSharedMemory", true);
            g7::NdisSetRoutinePresent(machine, "NdisFreeSharedMemory", true);
        };
    }

    bool SetUp() override
    {
        if (!MakeSwitch() || !MakeGuest()) return false;
        const PeerMode* mode = env().settings().event.peer;
        hold_objects_ = mode != nullptr && (mode->needs & kNeedsVfGuest) != 0;
        if (hold_objects_) HoldGuestObjects();
        return true;
    }

    void Start() override { Traffic(kLists); }

    void Tick() override
    {
        // The host takes the function back on a thread of its own (Leave) while this
        // thread keeps the wire moving for it: when Leave holds the guest, this tick
        // delivers nothing rather than wait for a halt that may need the wire.
        std::unique_lock<std::mutex> lk(guest_mu_, std::try_to_lock);
        if (!lk.owns_lock()) return;
        if (guest_ != nullptr && guest_->bus != nullptr && guest_->adapter != nullptr)
            while (guest_->bus->DeliverToVirtualFunction()) {
            }
    }

    void Leave(bool hardware_gone) override
    {
        std::lock_guard<std::mutex> lk(guest_mu_);
        if (guest_ == nullptr || guest_->adapter == nullptr) return;
        sriov::Guest& g = *guest_;
        printf("the host takes its function back from the guest (%s)\n", hardware_gone ? "pulled" : "halted");
        // This thread is not the one moving the wire: the consumer's closes are waited
        // for as machine time passes on the round's thread.
        ReleaseGuestObjects([&](const std::function<bool()>& done) {
            const auto now = [&] {
                g7::MachineScope scope(*g.machine);
                return g.machine->Now();
            };
            const g7::Ticks until = now() + kObjectWait;
            while (!done() && now() < until) std::this_thread::yield();
            return done();
        });
        if (hardware_gone) {
            // The function went with A's device: the guest's adapter is pulled too.
            g7::MachineScope scope(*g.machine);
            g7::NdisDevicePnPEventNotify(g.adapter, NdisDevicePnPEventSurpriseRemoved);
            if (g7::NdisAdapterStateOf(g.adapter) == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(g.adapter);
            g7::NdisHaltAdapter(g.adapter, NdisHaltDeviceSurpriseRemoved);
        }
        UnloadGuest(/*host_check=*/!hardware_gone);
        env().pair().a().bus->SetSriovHost(nullptr);
    }

    bool Recover(bool new_adapter) override
    {
        ShutDownGuest();
        g7::BackToBackHost& host = env().pair().a();
        if (new_adapter) {
            function_ = ~0u;
            if (!MakeSwitch()) return false;
        }
        host.bus->SetSriovHost(host.adapter);
        if (guest_ != nullptr) return true;
        if (!MakeGuest()) return false;
        if (hold_objects_) HoldGuestObjects();
        return true;
    }

    void Carry() override
    {
        before_guest_ = guest_received_;
        before_from_guest_ = round_.ReceivedOnBFrom(kGuestMac);
        before_vport_ = round_.ReceivedOnA(kHostVPort);
        Traffic(kCarried);
    }

    std::string Carried() override
    {
        const bool arrived = env().Wait([&] {
            return guest_received_ >= before_guest_ + kCarried &&
                   round_.ReceivedOnBFrom(kGuestMac) >= before_from_guest_ + kCarried &&
                   round_.ReceivedOnA(kHostVPort) >= before_vport_ + kCarried;
        }, g7::Seconds(10));
        if (arrived) return "";
        return Printf("the guest took %llu of B's %d lists, B %llu of the guest's, the host VPort %llu of B's",
                      (unsigned long long)(guest_received_ - before_guest_), kCarried,
                      (unsigned long long)(round_.ReceivedOnBFrom(kGuestMac) - before_from_guest_),
                      (unsigned long long)(round_.ReceivedOnA(kHostVPort) - before_vport_));
    }

    void TearDown() override
    {
        g7::BackToBackHost& host = env().pair().a();
        const bool running = host.adapter != nullptr && [&] {
            g7::MachineScope scope(*host.machine);
            return g7::NdisAdapterStateOf(host.adapter) == g7::NdisAdapterRunState::Running;
        }();
        if (guest_ != nullptr && guest_->adapter != nullptr) {
            ReleaseGuestObjects([&](const std::function<bool()>& done) { return env().Wait(done, kObjectWait); });
            UnloadGuest(/*host_check=*/true);
        }
        ShutDownGuest();
        if (running && function_ != ~0u) {
            // What the host's NDIS takes down before the adapter goes: the function and
            // its VPort, the host VPort, the switch.
            sriov::FreeFunction(host, kGuestVPort, function_, outcome());
            std::vector<uint8_t> vport = virttest::DeleteVPortRequest(kHostVPort);
            const NDIS_STATUS deleted = sriov::HostOid(host, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_VPORT, &vport);
            std::vector<uint8_t> b = sriov::ObjectBytes(12, 1);
            const NDIS_STATUS gone = sriov::HostOid(host, NdisRequestSetInformation, OID_NIC_SWITCH_DELETE_SWITCH, &b);
            if (deleted != NDIS_STATUS_SUCCESS || gone != NDIS_STATUS_SUCCESS)
                outcome().Fail(Printf("A: the host VPort or the switch did not go (%#x, %#x)", static_cast<unsigned>(deleted),
                                      static_cast<unsigned>(gone)));
        }
        host.bus->SetSriovHost(nullptr);
    }

    std::string Counts() override
    {
        return Printf("the host VPort took %llu list(s); %d guest(s) came up, took %llu list(s), sent %llu",
                      (unsigned long long)round_.ReceivedOnA(kHostVPort), guests_, (unsigned long long)guest_received_,
                      (unsigned long long)guest_sent_);
    }

private:
    static constexpr ULONG kGuestVPort = 1;  // the guest's VPort: its index + 1

    // The switch the host's NDIS creates (its default VPort with a pair per processor),
    // the host VPort with its filter, and a function for the guest with its VPort and
    // filter.
    bool MakeSwitch()
    {
        g7::BackToBackHost& host = env().pair().a();
        host.bus->SetSriovHost(host.adapter);
        std::vector<uint8_t> create = virttest::CreateSwitchRequest(0, 4);
        const NDIS_STATUS s = sriov::HostOid(host, NdisRequestMethod, OID_NIC_SWITCH_CREATE_SWITCH, &create);
        if (s != NDIS_STATUS_SUCCESS) return Fail(Printf("A: the NIC switch was refused: %#x", static_cast<unsigned>(s)));
        std::string why;
        if (!MakeHostVPort(host, kHostVPort, kHostVPortPairs, kHostVPortFilter, kHostVPortMac, &why))
            return Fail("A: host " + why);
        function_ = sriov::AllocateFunction(host, kGuestMac.data(), outcome());
        if (function_ == ~0u) return false;
        const NDIS_STATUS vported = sriov::CreateVPort(host, kGuestVPort, function_, kGuestMac.data());
        const NDIS_STATUS parked = vported == NDIS_STATUS_SUCCESS
                                       ? sriov::ParkFilter(host, kGuestVPort, kGuestVPort, kGuestMac.data(), 0)
                                       : vported;
        if (vported != NDIS_STATUS_SUCCESS || parked != NDIS_STATUS_SUCCESS)
            return Fail(Printf("A: the function got no VPort or filter (%#x, %#x)", static_cast<unsigned>(vported),
                               static_cast<unsigned>(parked)));
        return true;
    }

    // A guest machine on the function, its qvg7ndis up, its lists counted.
    bool MakeGuest()
    {
        g7::BackToBackHost& host = env().pair().a();
        auto g = std::make_unique<sriov::Guest>();
        sriov::MakeGuest(host, 0, function_, kGuestMac, 0, g.get());
        const bool running = sriov::LoadGuestDriver(host, *g, outcome());
        {
            std::lock_guard<std::mutex> lk(guest_mu_);
            guest_ = std::move(g);
        }
        if (!running) return Fail("the guest's adapter did not come up");
        guests_++;
        g7::MachineScope scope(*guest_->machine);
        factory_ = std::make_unique<g7::SendNblFactory>();
        g7::NdisAdapter* adapter = guest_->adapter;
        g7::NdisSetReceiveHandler(adapter, [this, adapter](const g7::NdisReceiveIndication& indication) {
            for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                guest_received_++;
            if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
                g7::NdisReturnNetBufferLists(adapter, indication.chain);
        });
        g7::NdisSetSendCompleteHandler(adapter, [this](PNET_BUFFER_LIST chain) {
            for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                Tracked* t = nullptr;
                {
                    std::lock_guard<std::mutex> lk(sends_mu_);
                    auto it = sends_.find(nbl);
                    if (it != sends_.end()) {
                        t = it->second.first;
                        if (it->second.second && NET_BUFFER_LIST_STATUS(nbl) != NDIS_STATUS_SUCCESS)
                            round_.CarryFailed(Printf("a list the guest sent completed %#x",
                                                      static_cast<unsigned>(NET_BUFFER_LIST_STATUS(nbl))));
                        sends_.erase(it);
                    }
                }
                if (t == nullptr) {
                    outcome().Fail("the guest: a list completed that was never sent");
                    continue;
                }
                round_.End(t);
            }
        });
        return true;
    }

    // `count` lists each way between B and the guest, from B to the host VPort, and from
    // A naming the host VPort.
    void Traffic(int count)
    {
        g7::BackToBack& pair = env().pair();
        for (int i = 0; i < count; i++) {
            g7::FrameFields flow;
            flow.src_mac = pair.b().mac();
            flow.l4 = g7::kIpProtoUdp;
            flow.src_port = static_cast<uint16_t>(30000 + env().Draw(1000));
            flow.dst_port = static_cast<uint16_t>(6000 + i);
            flow.payload_length = 64 + env().Draw(1300);
            flow.dst_mac = kGuestMac;
            round_.SendList(false, flow, 1, "B list", 0);
            // TCP flows of up to four segments to the host VPort, whose queues coalesce them.
            g7::FrameFields segments = flow;
            segments.l4 = g7::kIpProtoTcp;
            segments.dst_mac = kHostVPortMac;
            segments.payload_length = 200 + env().Draw(1200);
            segments.tcp_seq = static_cast<uint32_t>(env().Draw());
            round_.SendList(false, segments, 1 + static_cast<unsigned>(env().Draw(4)), "B list", 0);
            flow.src_mac = pair.a().mac();
            flow.dst_mac = pair.b().mac();
            round_.SendList(true, flow, 1, "A list", kHostVPort);
        }
        if (guest_ == nullptr || guest_->adapter == nullptr) return;
        g7::MachineScope scope(*guest_->machine);
        for (int i = 0; i < count; i++) {
            g7::FrameFields flow;
            flow.src_mac = kGuestMac;
            flow.dst_mac = pair.b().mac();
            flow.l4 = g7::kIpProtoUdp;
            flow.src_port = static_cast<uint16_t>(31000 + i);
            flow.dst_port = 5001;
            flow.payload_length = 18 + static_cast<size_t>(env().Draw(1454));
            g7::SendNblFactory::Nb nb;
            nb.frame = g7::BuildFrame(flow, true);
            PNET_BUFFER_LIST nbl = factory_->Build({nb});
            NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
            Tracked* t = round_.Track("guest list");
            {
                std::lock_guard<std::mutex> lk(sends_mu_);
                sends_[nbl] = {t, round_.Carrying()};
            }
            guest_sent_++;
            g7::NdisSendNetBufferLists(guest_->adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        }
    }

    // The guest's adapter halted (unless it was pulled), removed and its image unloaded;
    // with `host_check`, the host must keep nothing of the function after it.
    void UnloadGuest(bool host_check)
    {
        sriov::Guest& g = *guest_;
        {
            g7::MachineScope scope(*g.machine);
            const g7::NdisAdapterRunState state = g7::NdisAdapterStateOf(g.adapter);
            if (state == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(g.adapter);
            if (g7::NdisAdapterStateOf(g.adapter) == g7::NdisAdapterRunState::Paused)
                g7::NdisHaltAdapter(g.adapter, NdisHaltDeviceDisabled);
            g7::NdisSetReceiveHandler(g.adapter, {});
            g7::NdisSetSendCompleteHandler(g.adapter, {});
        }
        sriov::UnloadGuestDriver(env().pair().a(), g, outcome(), host_check);
        {
            // The lists a halted adapter completed were taken back by NDIS's handler above.
            g7::MachineScope scope(*g.machine);
            std::lock_guard<std::mutex> lk(sends_mu_);
            if (!sends_.empty()) {
                (void)factory_.release();  // the driver may still hold them: the round failed for it
                sends_.clear();
            } else {
                factory_.reset();
            }
        }
    }

    // The guest machine goes once its driver has: its verifier's findings are the round's.
    void ShutDownGuest()
    {
        std::unique_ptr<sriov::Guest> g;
        {
            std::lock_guard<std::mutex> lk(guest_mu_);
            if (guest_ == nullptr || guest_->adapter != nullptr) return;
            g = std::move(guest_);
        }
        {
            g7::MachineScope scope(*g->machine);
            for (const std::string& f : g->bus->adapter().Faults()) outcome().Fail("the guest's function: " + f);
            g->bus.reset();
        }
        for (const auto& f : g->machine->Shutdown()) outcome().Fail("guest verifier: " + f.kind + ": " + f.text);
    }

    bool Fail(const std::string& why)
    {
        outcome().Fail(why);
        return false;
    }

    // How long a call of the guest's consumer may take: a firmware answer the host's
    // adapter withholds costs the guest's driver its whole wait.
    static constexpr g7::Ticks kObjectWait = g7::Seconds(120);
    static constexpr ULONG kObjectPages = 2;
    static constexpr ULONG kObjectTag = 'bokg';

    // The guest's consumer opens NDK and makes a PD, a CQ, a QP and a registered region,
    // each over the channel as its driver makes them. Low resources on A may refuse one:
    // the guest keeps what it got (a refused object is no failure of the round), and
    // the host's records show what the hostile guest meets.
    void HoldGuestObjects()
    {
        sriov::Guest& g = *guest_;
        const auto pending = [&](NTSTATUS returned, g7::NdkDone& d) {
            if (returned != STATUS_PENDING) return returned;
            if (!env().Wait([&] { return d.done.load(); }, kObjectWait)) return static_cast<NTSTATUS>(STATUS_TIMEOUT);
            return static_cast<NTSTATUS>(d.status.load());
        };
        g7::NdkConsumer& o = objects_;
        {
            g7::MachineScope scope(*g.machine);
            if (g7::NdkOpenAdapterForClient(nullptr, NDK_VERSION{2, 0}, g.if_index, &o.adapter) != STATUS_SUCCESS) {
                o.adapter = nullptr;
                printf("the guest's NDK adapter did not open: it holds nothing at the host\n");
                return;
            }
        }
        NTSTATUS pd = STATUS_UNSUCCESSFUL, cq = STATUS_UNSUCCESSFUL, qp = STATUS_UNSUCCESSFUL, mr = STATUS_UNSUCCESSFUL;
        auto& done = object_done_;
        done.clear();
        const auto next = [&]() -> g7::NdkDone& { return *done.emplace_back(std::make_unique<g7::NdkDone>()); };
        {
            g7::NdkDone& d = next();
            g7::MachineScope scope(*g.machine);
            pd = o.adapter->Dispatch->NdkCreatePd(o.adapter, g7::NdkDone::Create, &d, &o.pd);
        }
        pd = pending(pd, *done.back());
        if (pd != STATUS_SUCCESS) o.pd = nullptr;
        {
            g7::NdkDone& d = next();
            g7::MachineScope scope(*g.machine);
            cq = o.adapter->Dispatch->NdkCreateCq(o.adapter, 32, nullptr, nullptr, nullptr, g7::NdkDone::Create, &d, &o.cq);
        }
        cq = pending(cq, *done.back());
        if (cq != STATUS_SUCCESS) o.cq = nullptr;
        if (o.pd != nullptr && o.cq != nullptr) {
            {
                g7::NdkDone& d = next();
                g7::MachineScope scope(*g.machine);
                qp = o.pd->Dispatch->NdkCreateQp(o.pd, o.cq, o.cq, this, 8, 8, 2, 2, 0, g7::NdkDone::Create, &d, &o.qp);
            }
            qp = pending(qp, *done.back());
            if (qp != STATUS_SUCCESS) o.qp = nullptr;
        }
        if (o.pd != nullptr) {
            {
                g7::MachineScope scope(*g.machine);
                o.raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, (kObjectPages + 1) * PAGE_SIZE, kObjectTag));
                o.bytes = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(o.raw) + PAGE_SIZE - 1) &
                                                   ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
                o.mdl = IoAllocateMdl(o.bytes, kObjectPages * PAGE_SIZE, FALSE, FALSE, nullptr);
                MmBuildMdlForNonPagedPool(o.mdl);
                g7::NdkDone& d = next();
                mr = o.pd->Dispatch->NdkCreateMr(o.pd, FALSE, g7::NdkDone::Create, &d, &o.mr);
            }
            mr = pending(mr, *done.back());
            if (mr != STATUS_SUCCESS) {
                o.mr = nullptr;
            } else {
                {
                    g7::NdkDone& d = next();
                    g7::MachineScope scope(*g.machine);
                    mr = o.mr->Dispatch->NdkRegisterMr(o.mr, o.mdl, kObjectPages * PAGE_SIZE,
                                                       NDK_MR_FLAG_ALLOW_LOCAL_WRITE | NDK_MR_FLAG_ALLOW_REMOTE_WRITE,
                                                       g7::NdkDone::Request, &d);
                }
                mr = pending(mr, *done.back());
            }
        }
        const sriov::HostView view = sriov::ViewOfHost(env().pair().a(), function_);
        printf("the guest's NDK consumer: PD %#x, CQ %#x, QP %#x, region %#x; the host holds %u record(s) of its "
               "function (PD ids %u, queue-id blocks %u, CQs %u, tags %u, page lists %u)\n",
               static_cast<unsigned>(pd), static_cast<unsigned>(cq), static_cast<unsigned>(qp),
               static_cast<unsigned>(mr), view.total, view.held[PFVF_RES_PDID], view.held[PFVF_RES_QID],
               view.held[PFVF_RES_CQ], view.held[PFVF_RES_STAG], view.held[PFVF_RES_PBL]);
    }

    // The consumer closes what it holds before its adapter goes, as a consumer told of a
    // pause must; `wait` lets machine time pass until a close completed.
    void ReleaseGuestObjects(const std::function<bool(const std::function<bool()>&)>& wait)
    {
        g7::NdkConsumer& o = objects_;
        if (guest_ == nullptr || o.adapter == nullptr) return;
        sriov::Guest& g = *guest_;
        for (NDK_OBJECT_HEADER* h : {(NDK_OBJECT_HEADER*)o.qp, (NDK_OBJECT_HEADER*)o.mr, (NDK_OBJECT_HEADER*)o.cq,
                                     (NDK_OBJECT_HEADER*)o.pd}) {
            if (h == nullptr) continue;
            g7::NdkDone& d = *object_done_.emplace_back(std::make_unique<g7::NdkDone>());
            NTSTATUS s;
            {
                g7::MachineScope scope(*g.machine);
                auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(h->Dispatch);
                s = close(h, g7::NdkDone::Close, &d);
            }
            if (s == STATUS_PENDING && !wait([&] { return d.done.load(); }))
                outcome().Fail("the guest's NDK consumer: a close did not complete");
        }
        o.qp = nullptr;
        o.mr = nullptr;
        o.cq = nullptr;
        o.pd = nullptr;
        g7::MachineScope scope(*g.machine);
        (void)g7::NdkCloseAdapterForClient(nullptr, o.adapter);
        o.adapter = nullptr;
        if (o.mdl != nullptr) IoFreeMdl(o.mdl);
        if (o.raw != nullptr) ExFreePoolWithTag(o.raw, kObjectTag);
        o.mdl = nullptr;
        o.raw = o.bytes = nullptr;
    }

    bool hold_objects_ = false;
    g7::NdkConsumer objects_;
    // Completions the consumer's calls were given: kept while a late one may still come.
    std::vector<std::unique_ptr<g7::NdkDone>> object_done_;

    ULONG function_ = ~0u;
    std::mutex guest_mu_;
    std::unique_ptr<sriov::Guest> guest_;
    int guests_ = 0;
    std::unique_ptr<g7::SendNblFactory> factory_;
    std::mutex sends_mu_;
    std::map<PNET_BUFFER_LIST, std::pair<Tracked*, bool>> sends_;
    std::atomic<uint64_t> guest_received_{0};
    uint64_t guest_sent_ = 0;
    uint64_t before_guest_ = 0, before_from_guest_ = 0, before_vport_ = 0;
};

}  // namespace

std::unique_ptr<NicWork> MakeSwitchWork(NicRoundServices& round) { return std::make_unique<SwitchWork>(round); }

}  // namespace g7sim
