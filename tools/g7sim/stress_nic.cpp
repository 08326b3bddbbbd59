// qvg7ndis's part of a stress round. A is the adapter under test, B its peer, both G9
// with NDK and user-mode NetworkDirect on; A has receive-side scaling set through its
// OID and receive segment coalescing on, and, as the round's seed draws, either two VM
// queues with their filters or a NIC switch (see stress_nic.h). The work, all at once:
// lists A sends to B and lists B sends to A's address (spread by RSS, coalesced) and to
// the VMs' addresses; OID requests queued to A; control-device requests from a
// management tool on A; an NDK connection between consumers on both machines with SENDs
// posted on it; and the parts of stress_nic_*.cpp: PacketDirect queues with their
// frames, user-verbs QPs of a user process on each machine with their traffic, and on a
// NIC switch a host VPort's frames and a virtual function's guest trading frames with B.
// A's consumer closes everything it holds once A tells it NDK is going, as a consumer
// must, and before the system pauses A what stands above it lets it go. Every list must
// complete exactly once, every OID and control request end, every NDK, PacketDirect and
// user-verbs request complete once (or go with its consumer's objects), and afterwards
// the adapter must carry lists, answer OIDs and control requests and carry each part's
// work again.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ctl/ioctl_codes.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7/netio.h"
#include "g7/tool.h"
#include "g7bus.h"
#include "ndk/ndk.h"
#include "ndk_connection.h"
#include "receive_queues.h"
#include "stress.h"
#include "stress_hostile.h"
#include "stress_nic.h"
#include "vm_queues.h"

namespace g7sim {

namespace {

constexpr ULONG kTextAnswer = 4 + G7NIC_ROW_SIZE * 64;
constexpr unsigned kVmQueues = 2;
constexpr int kProcessors = 4;
constexpr ULONG kNdkSends = 8;

// The NDK consumers of the round: the pair's, with their sides reachable.
class RoundNdk : public NdkPair {
public:
    using NdkPair::NdkPair;
    NdkSide& a() { return a_; }
    NdkSide& b() { return b_; }
};

// Closes what A's NDK consumer holds, one object after another, each close started once
// the one before it completed: the provider waits for its consumers to close before its
// adapter goes, so this runs from every step of the round's waits.
class ConsumerClose {
public:
    void Start(NdkSide& side, NDK_CONNECTOR** connector)
    {
        side_ = &side;
        // Each object's field is cleared as its close starts: nothing uses it after.
        for (void** field : {(void**)connector, (void**)&side.mr, (void**)&side.qp, (void**)&side.cq, (void**)&side.pd})
            if (*field != nullptr) objects_.push_back(field);
        started_ = true;
    }
    bool started() const { return started_; }
    bool done() const { return finished_; }
    // On a thread of A's machine.
    void Step()
    {
        if (!started_ || finished_) return;
        if (closing_ != nullptr && !closing_->done) return;
        if (next_ < objects_.size()) {
            closing_ = std::make_unique<g7::NdkDone>();
            auto* o = static_cast<NDK_OBJECT_HEADER*>(*objects_[next_]);
            *objects_[next_++] = nullptr;
            auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
            if (close(o, g7::NdkDone::Close, closing_.get()) != STATUS_PENDING) closing_->done = true;
            return;
        }
        g7::NdkCloseAdapterForClient(nullptr, side_->adapter);
        side_->adapter = nullptr;
        finished_ = true;
    }

private:
    NdkSide* side_ = nullptr;
    std::vector<void**> objects_;
    size_t next_ = 0;
    std::unique_ptr<g7::NdkDone> closing_;
    bool started_ = false;
    bool finished_ = false;
};

// The round's virtualisation, drawn from its seed apart from the round's own draws: a
// seed's VM-queue round draws what it drew before there were NIC-switch rounds.
NicVirtualisation VirtualisationOf(uint64_t seed)
{
    uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 0x5eed;
    x = (x ^ (x >> 31)) * 0xbf58476d1ce4e5b9ULL;
    return (x >> 40) % 3 == 0 ? NicVirtualisation::NicSwitch : NicVirtualisation::VmQueues;
}

class NicRound : public DriverRound, public NicRoundServices {
public:
    explicit NicRound(RoundEnv& env)
        : DriverRound(env), ndk_(env.pair(), env.outcome()), mode_(VirtualisationOf(env.settings().seed))
    {
        // A VF guest needs a NIC switch to run on.
        const PeerMode* peer = env.settings().event.peer;
        if (peer != nullptr && (peer->needs & kNeedsVfGuest) != 0) mode_ = NicVirtualisation::NicSwitch;
        if (mode_ == NicVirtualisation::NicSwitch) parts_.push_back(MakeSwitchWork(*this));
        parts_.push_back(MakePacketDirectWork(*this, mode_));
        parts_.push_back(MakeUserVerbsWork(*this));
        std::erase(parts_, nullptr);
    }

    g7::BackToBackOptions PairOptions() override
    {
        g7::BackToBackOptions o;
        o.chip = g7::ChipGeneration::G9;
        o.processors = kProcessors;
        o.worker_threads = 4;
        o.keywords = {{"*NetworkDirect", 1}, {"*RSCIPv4", 1}, {"*RSCIPv6", 1}, {"*NumRSSQueues", kProcessors}};
        if (mode_ == NicVirtualisation::VmQueues) {
            o.keywords.insert(o.keywords.end(), {{"*VMQ", 1}, {"*VMQLookaheadSplit", 1}});
            o.prepare = [](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
                if (!receiver) PrepareForVmQueues(machine, child);
            };
        }
        for (auto& part : parts_) part->Prepare(o);
        return o;
    }

    // --- NicRoundServices
    RoundEnv& env() override { return env_; }
    Tracked* Track(const std::string& kind) override { return DriverRound::Track(kind); }
    void End(Tracked* request) override { DriverRound::End(request); }
    std::vector<Tracked*> UnendedOf(const std::vector<std::string>& kinds) override
    {
        std::vector<Tracked*> left;
        std::lock_guard<std::mutex> lk(tracked_mu_);
        for (auto& t : tracked_)
            if (t->ends == 0 && std::find(kinds.begin(), kinds.end(), t->kind) != kinds.end()) left.push_back(t.get());
        return left;
    }
    bool Carrying() const override { return carry_; }
    void CarryFailed(const std::string& what) override
    {
        std::lock_guard<std::mutex> lk(carry_mu_);
        carry_failures_.push_back(what);
    }
    void SendList(bool from_a, const g7::FrameFields& flow, unsigned segments, const char* kind,
                  unsigned queue_id) override
    {
        g7::BackToBackHost& from = from_a ? env_.pair().a() : env_.pair().b();
        const int side = from_a ? 0 : 1;
        g7::MachineScope scope(*from.machine);
        const g7::PacedList list = g7::MakePacedList(flow, g7::SendOffloads{}, segments);
        PNET_BUFFER_LIST nbl = factory_[side]->Build(list.nbs);
        g7::ApplySendInfo(nbl, list.info);
        if (queue_id != 0) {
            NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering{};
            filtering.FilteringInfo.QueueId = static_cast<USHORT>(queue_id);
            NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo) = filtering.Value;
        }
        Tracked* t = Track(kind);
        {
            std::lock_guard<std::mutex> lk(sends_mu_);
            sends_[nbl] = {t, carry_ && from_a};
        }
        sent_[side]++;
        g7::NdisSendNetBufferLists(from.adapter, nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
    }
    uint64_t ReceivedOnA(unsigned queue_id) override
    {
        return queue_id < kQueueIds ? received_on_queue_[queue_id].load() : 0;
    }
    uint64_t ReceivedOnBFrom(const std::array<uint8_t, 6>& source) override
    {
        std::lock_guard<std::mutex> lk(sources_mu_);
        auto it = received_from_.find(source);
        return it != received_from_.end() ? it->second : 0;
    }

    bool SetUp() override
    {
        g7::BackToBack& pair = env_.pair();
        {
            g7::MachineScope scope(env_.a());
            std::string why;
            if (!EnableReceiveScaling(pair.a().adapter, kProcessors, &why)) return Fail("A: RSS: " + why);
            if (mode_ == NicVirtualisation::VmQueues) {
                if (!SetUpVmQueues(pair.a().adapter, kVmQueues, kProcessors, &vm_queues_, &why))
                    return Fail("A: VM queues: " + why);
                vm_queues_up_ = true;
            }
        }
        for (g7::BackToBackHost* h : {&pair.a(), &pair.b()}) Handlers(*h);
        for (int side = 0; side < 2; side++) {
            g7::MachineScope scope(side == 0 ? env_.a() : env_.b());
            factory_[side] = std::make_unique<g7::SendNblFactory>();
        }
        if (!ndk_.OpenBoth() || !ndk_.Listen(&listener_) || !ndk_.Connect(&active_, &passive_)) return false;
        // What the round's peer mode needs beyond the round's own work.
        const PeerMode* mode = env_.settings().event.peer;
        const unsigned needs = mode != nullptr ? mode->needs : 0;
        if (needs & kNeedsMpaPeer) {
            mpa_link_ = std::make_unique<HostileMpaLink>(env_, ndk_.a());
            if (!mpa_link_->SetUp()) return false;
        }
        // The interface NDIS gave A: a device added again gets it back.
        if_index_ = ndk_.a().if_index;
        {
            g7::MachineScope scope(env_.a());
            // A consumer hears of a pause through the adapter's pause callback, and of NDK
            // going through the system's disabled report: it closes what it holds on either.
            NDK_ADAPTER* adapter = ndk_.a().adapter;
            PVOID pause = nullptr;
            static const GUID kPauseInterface{};
            if (adapter->Dispatch->NdkQueryExtensionInterface((NDK_OBJECT_HEADER*)adapter, &kPauseInterface, 1,
                                                             &pause) == STATUS_SUCCESS &&
                pause != nullptr) {
                pause_registration_ = {NdkPaused, this};
                static_cast<NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE*>(pause)->SetNdkPauseCallback(adapter,
                                                                                               &pause_registration_);
            }
            g7::NdkRegisterDisabledHandler(NdkDisabled, this);
            disabled_handler_ = true;
            if (g7::ToolHandle::Open("\\\\.\\G7NIC0", g7::Account::LocalSystem, &tool_) != STATUS_SUCCESS)
                return Fail("A: the control device does not open");
        }
        env_.SetTick([this] { Tick(); });
        for (auto& part : parts_)
            if (!part->SetUp()) return false;
        if (needs & kNeedsVfGuest) {
            vf_guest_ = std::make_unique<HostileGuest>(env_);
            if (!vf_guest_->SetUp()) return false;
        }
        if (needs & kNeedsUserProcess) user_process_ = std::make_unique<HostileProcess>(env_);
        return true;
    }

    void StartWork() override
    {
        vm_coalescing_ = env_.Draw(2) == 0;
        if (mode_ == NicVirtualisation::VmQueues)
            printf("A's VM queues %s\n", vm_coalescing_ ? "coalesce B's segments" : "get one segment per list");
        else
            printf("A's adapter runs a NIC switch\n");
        PostNdk();
        Oids();
        Ioctls();
        Frames(/*from_a=*/true, 48, false);
        Frames(/*from_a=*/false, 48, mode_ == NicVirtualisation::VmQueues);
        for (auto& part : parts_) part->Start();
    }

    bool Strike(StressEvent event) override
    {
        switch (event) {
        case StressEvent::Halt:
            return Halted(NicPauseAndHalt(env_, NdisHaltDeviceDisabled, Leave(false)));
        case StressEvent::PnpStopStart:
            return Halted(NicPauseAndHalt(env_, NdisHaltDeviceStopped, Leave(false)));
        case StressEvent::SurpriseRemoval:
            return Removed();
        case StressEvent::FatalError:
            return NicFatalError(env_);
        case StressEvent::FatalThenRemoval:
            return NicFatalError(env_) && Removed();
        case StressEvent::PowerCycle:
            return NicPowerCycle(env_, &power_refused_, Leave(false));
        default:
            return true;
        }
    }

    bool WorkEnded() override
    {
        Poll();
        return Unended() == 0;
    }

    std::string Outstanding() override { return UnendedText(); }

    bool Recover(StressEvent event) override
    {
        // A fatal error fails the device, and so does a power change the driver refused or
        // a firmware that fell silent when the driver gave the adapter up: the system
        // restarts it. The others bring it back as they left it.
        const bool restart = event == StressEvent::FatalError || power_refused_ ||
                             (event == StressEvent::FirmwareSilent && NicFailed(env_));
        if (restart) vm_queues_up_ = false;
        if (!NicBackUp(env_, if_index_, restart, Leave(true))) return false;
        Handlers(env_.pair().a());
        // Everything A's adapter held went with it unless it came back from D3 or was
        // never struck.
        const bool new_adapter = restart || (event != StressEvent::PowerCycle && event != StressEvent::Peer &&
                                             event != StressEvent::FirmwareSilent);
        for (auto& part : parts_)
            if (!part->Recover(new_adapter)) return false;
        return true;
    }

    bool CarryWork() override
    {
        const size_t before_b = received_[1].load();
        const size_t before_a = received_[0].load();
        carry_ = true;
        {
            // A tool opens the control device again: a halt deregistered the one it had.
            g7::MachineScope scope(env_.a());
            ioctls_.clear();
            if (tool_ != nullptr) tool_->Close();
            tool_.reset();
            if (g7::ToolHandle::Open("\\\\.\\G7NIC0", g7::Account::LocalSystem, &tool_) != STATUS_SUCCESS)
                return Fail("A: the control device does not open after the recovery");
        }
        Frames(true, 8, false);
        Frames(false, 8, false);
        Oids();
        Ioctls();
        for (auto& part : parts_) part->Carry();
        const bool ended = env_.Wait([&] { return WorkEnded(); }, g7::Seconds(30));
        if (!ended) return Fail("after the recovery: requests not ended: " + UnendedText());
        {
            std::lock_guard<std::mutex> lk(carry_mu_);
            if (!carry_failures_.empty())
                return Fail(Printf("after the recovery: %zu request(s) failed, the first: ", carry_failures_.size()) +
                            carry_failures_.front());
        }
        for (auto& part : parts_) {
            const std::string why = part->Carried();
            if (!why.empty()) return Fail("after the recovery: " + why);
        }
        if (!env_.Wait([&] { return received_[1].load() >= before_b + 8 && received_[0].load() >= before_a + 8; },
                       g7::Seconds(10)))
            return Fail(Printf("after the recovery: B received %zu of A's 8 lists, A %zu of B's 8",
                               received_[1].load() - before_b, received_[0].load() - before_a));
        return true;
    }

    void TearDown() override
    {
        g7::BackToBack& pair = env_.pair();
        // The peer modes' own connections end first: their objects are on A's PD.
        if (mpa_link_ != nullptr) mpa_link_->Stop();
        // The hostile guest's function goes before the switch does.
        if (vf_guest_ != nullptr) vf_guest_->Stop();
        if (user_process_ != nullptr) user_process_->Stop();
        // The parts first (the switch's last): their waits still take what ends.
        for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->TearDown();
        env_.SetTick({});
        mpa_link_.reset();
        // What a consumer and a tool do before the system goes: close what they hold.
        if (closer_.started()) {
            // A's consumer closed its side; B's is left.
            if (passive_ != nullptr) ndk_.CloseObject(ndk_.b(), (NDK_OBJECT_HEADER*)passive_, "B: close connector");
            if (listener_ != nullptr) ndk_.CloseObject(ndk_.b(), (NDK_OBJECT_HEADER*)listener_, "B: close listener");
        } else {
            ndk_.Disconnect(active_, passive_, listener_);
        }
        active_ = nullptr;
        passive_ = nullptr;
        listener_ = nullptr;
        if (!closer_.started() || closer_.done()) ndk_.Close();
        {
            g7::MachineScope scope(env_.a());
            ioctls_.clear();
            if (tool_ != nullptr) tool_->Close();
            tool_.reset();
            if (disabled_handler_) g7::NdkUnregisterDisabledHandler(NdkDisabled, this);
            if (vm_queues_up_ && AState() != g7::NdisAdapterRunState::Halted && pair.a().adapter != nullptr) {
                std::string why;
                if (!TearDownVmQueues(pair.a().adapter, vm_queues_, &why)) env_.outcome().Fail("A: VM queues: " + why);
            }
        }
        pair.Drain();
        for (int side = 0; side < 2; side++) {
            g7::BackToBackHost& h = side == 0 ? pair.a() : pair.b();
            g7::MachineScope scope(*h.machine);
            if (h.adapter != nullptr) {
                g7::NdisSetReceiveHandler(h.adapter, {});
                g7::NdisSetSendCompleteHandler(h.adapter, {});
            }
            // A factory whose lists a miniport still holds stays: freeing it would free
            // what the driver may still touch (the round has failed for it already).
            if (Unended() == 0)
                factory_[side].reset();
            else
                (void)factory_[side].release();
        }
    }

    StressPeers Peers() override
    {
        StressPeers p;
        p.pair = &env_.pair();
        p.mpa_link = mpa_link_.get();
        p.vf_guest = vf_guest_.get();
        p.user_process = user_process_.get();
        return p;
    }

    std::string Counts() override
    {
        std::string parts;
        for (auto& part : parts_) parts += "; " + part->Counts();
        return Printf("%s%zu list(s) A sent, %zu B sent; A indicated %zu list(s), B %zu; %zu OID(s), %zu control "
                      "request(s), %zu NDK request(s) ended",
                      mode_ == NicVirtualisation::NicSwitch ? "NIC switch; "
                      : vm_coalescing_                      ? "VM queues coalesce; "
                                                            : "",
                      sent_[0].load(), sent_[1].load(), received_[0].load(), received_[1].load(), oid_count_,
                      ioctl_count_, ndk_ended_.load()) +
               parts + (mpa_link_ != nullptr ? "; " + mpa_link_->Counts() : "") +
               (vf_guest_ != nullptr ? "; " + vf_guest_->Counts() : "") +
               (user_process_ != nullptr ? "; " + user_process_->Counts() : "") +
               Printf("; %zu request(s) in all", tracked_.size());
    }

private:
    bool Fail(const std::string& why)
    {
        env_.outcome().Fail(why);
        return false;
    }

    g7::NdisAdapterRunState AState()
    {
        g7::NdisAdapter* a = env_.pair().a().adapter;
        if (a == nullptr) return g7::NdisAdapterRunState::Added;
        g7::MachineScope scope(env_.a());
        return g7::NdisAdapterStateOf(a);
    }

    // Each machine's indications counted and given back, its send completions matched
    // with the lists it sent.
    void Handlers(g7::BackToBackHost& h)
    {
        const int side = &h == &env_.pair().a() ? 0 : 1;
        g7::MachineScope scope(*h.machine);
        g7::NdisAdapter* adapter = h.adapter;
        g7::NdisSetReceiveHandler(adapter, [this, side, adapter](const g7::NdisReceiveIndication& indication) {
            size_t lists = 0;
            for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                lists++;
                CountReceived(side, nbl);
            }
            received_[side] += lists;
            if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) g7::NdisReturnNetBufferLists(adapter, indication.chain);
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
                            CarryFailed(Printf("a list A sent completed %#x", static_cast<unsigned>(NET_BUFFER_LIST_STATUS(nbl))));
                    }
                }
                if (t == nullptr) {
                    env_.outcome().Fail("a list completed that was never sent");
                    continue;
                }
                End(t);
            }
        });
    }

    // `count` lists from one machine to the other: TCP flows of up to four segments each
    // (so that the receiver coalesces them), spread over ports (so RSS spreads them); with
    // `to_vms` every fourth list goes to a VM's address.
    void Frames(bool from_a, int count, bool to_vms)
    {
        g7::BackToBack& pair = env_.pair();
        g7::BackToBackHost& from = from_a ? pair.a() : pair.b();
        g7::BackToBackHost& to = from_a ? pair.b() : pair.a();
        for (int i = 0; i < count; i++) {
            g7::FrameFields flow;
            flow.src_mac = from.mac();
            const bool to_vm = to_vms && i % 4 == 3;
            flow.dst_mac = to_vm ? VmMac(1 + static_cast<unsigned>(i / 4) % kVmQueues) : to.mac();
            flow.src_port = static_cast<uint16_t>(40000 + env_.Draw(2000));
            flow.dst_port = static_cast<uint16_t>(5000 + i);
            flow.payload_length = 200 + env_.Draw(1200);
            flow.tcp_seq = static_cast<uint32_t>(env_.Draw());
            // Segments a VM queue coalesces only in the rounds whose seed draws them.
            const ULONG segments = to_vm && !vm_coalescing_ ? 1 : 1 + static_cast<ULONG>(env_.Draw(4));
            SendList(from_a, flow, segments, from_a ? "A list" : "B list", 0);
        }
    }

    // What each machine received, by A's queue and by B's sender.
    void CountReceived(int side, PNET_BUFFER_LIST nbl)
    {
        if (side == 0) {
            NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
            filtering.Value = NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo);
            const unsigned queue = filtering.FilteringInfo.QueueId;
            if (queue < kQueueIds) received_on_queue_[queue]++;
            return;
        }
        PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
        const uint8_t* frame = nb != nullptr ? g7::NdisReceivedFrameInPlace(nb) : nullptr;
        if (frame == nullptr || NET_BUFFER_DATA_LENGTH(nb) < 14) return;
        std::array<uint8_t, 6> source;
        memcpy(source.data(), frame + 6, 6);
        std::lock_guard<std::mutex> lk(sources_mu_);
        received_from_[source]++;
    }

    // Requests queued to A as the stack and a management service send them.
    void Oids()
    {
        g7::NdisAdapter* a = env_.pair().a().adapter;
        g7::MachineScope scope(env_.a());
        struct Oid {
            NDIS_REQUEST_TYPE type;
            NDIS_OID oid;
            size_t bytes;
        };
        const Oid oids[] = {
            {NdisRequestQueryStatistics, OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO)},
            {NdisRequestQueryInformation, OID_GEN_XMIT_OK, 8},
            {NdisRequestQueryInformation, OID_GEN_RCV_OK, 8},
            {NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, 4},
            {NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, 12},
            {NdisRequestQueryInformation, OID_GEN_INTERRUPT_MODERATION, sizeof(NDIS_INTERRUPT_MODERATION_PARAMETERS)},
            {NdisRequestQueryInformation, OID_GEN_VENDOR_DESCRIPTION, 256},
        };
        for (const Oid& o : oids) {
            std::vector<uint8_t> buffer(o.bytes, 0);
            if (o.oid == OID_GEN_CURRENT_PACKET_FILTER) {
                const ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST;
                memcpy(buffer.data(), &filter, 4);
            } else if (o.oid == OID_802_3_MULTICAST_LIST) {
                const uint8_t groups[12] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
                memcpy(buffer.data(), groups, 12);
            } else if (o.oid == OID_GEN_INTERRUPT_MODERATION) {
                auto* p = reinterpret_cast<NDIS_INTERRUPT_MODERATION_PARAMETERS*>(buffer.data());
                p->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
                p->Header.Revision = NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
                p->Header.Size = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
            }
            Tracked* t = Track("OID");
            oid_count_++;
            oids_.push_back({g7::NdisSendOidRequest(a, o.type, o.oid, std::move(buffer)), o.oid, t, carry_});
        }
    }

    // A management tool's requests to A's control device, not waited for.
    void Ioctls()
    {
        if (tool_ == nullptr) return;
        g7::MachineScope scope(env_.a());
        const ULONG stats = G7NIC_STATS_TX_ETH | G7NIC_STATS_RX_ETH;
        struct Ioctl {
            ULONG code;
            std::vector<uint8_t> in;
        };
        std::vector<Ioctl> ioctls = {{G7NIC_IOCTL_ADAPTER_TABLE, {}},
                                     {G7NIC_IOCTL_QUEUE_TABLE, {}},
                                     {G7NIC_IOCTL_GET_STATISTICS, std::vector<uint8_t>(4)},
                                     {G7NIC_IOCTL_FILTER_TABLE, {}}};
        memcpy(ioctls[2].in.data(), &stats, 4);
        for (Ioctl& i : ioctls) {
            Tracked* t = Track("control request");
            ioctl_count_++;
            ioctls_.push_back({tool_->Start(i.code, i.in.empty() ? nullptr : i.in.data(), static_cast<ULONG>(i.in.size()),
                                            kTextAnswer),
                               i.code, t, carry_});
        }
    }

    // Receives posted on B and SENDs on A's connection.
    void PostNdk()
    {
        NdkSide& a = ndk_.a();
        NdkSide& b = ndk_.b();
        for (ULONG i = 0; i < kNdkSends; i++) {
            {
                g7::MachineScope scope(env_.b());
                const NDK_SGE sge = b.Sge(i * 512, 512);
                Tracked* t = Track("NDK receive");
                if (b.qp->Dispatch->NdkReceive(b.qp, t, &sge, 1) != STATUS_SUCCESS) End(t);
            }
            {
                g7::MachineScope scope(env_.a());
                const NDK_SGE sge = a.Sge(i * 512, 256 + static_cast<ULONG>(env_.Draw(256)));
                Tracked* t = Track("NDK send");
                if (a.qp->Dispatch->NdkSend(a.qp, t, &sge, 1, 0) != STATUS_SUCCESS) End(t);
            }
        }
    }

    static void NdkDisabled(PVOID context, NET_IFINDEX)
    {
        auto* self = static_cast<NicRound*>(context);
        self->ndk_disabled_ = true;
    }
    // At DISPATCH_LEVEL, from the adapter's pause: the close follows on the round's steps.
    static void NdkPaused(PVOID context) { static_cast<NicRound*>(context)->ndk_disabled_ = true; }

    // What the consumers and the tool do while time passes (a thread of A).
    void Tick()
    {
        if (mpa_link_ != nullptr) mpa_link_->Step();
        for (auto& part : parts_) part->Tick();
        if (ndk_disabled_ && !closer_.started()) {
            // A consumer told its adapter goes flushes its queue pair, takes what was
            // flushed and closes everything it holds.
            NdkSide& a = ndk_.a();
            if (a.qp != nullptr) a.qp->Dispatch->NdkFlush(a.qp);
            PollCq(a, env_.a());
            closer_.Start(a, &active_);
        }
        if (closer_.started() && !closer_.done()) {
            PollCq(ndk_.a(), env_.a());
            closer_.Step();
            // The requests of a consumer whose objects are gone ended with them.
            if (closer_.done()) EndLeftWith("NDK send");
        }
    }

    void EndLeftWith(const std::string& kind)
    {
        for (Tracked* t : UnendedOf({kind})) End(t);
    }

    void PollCq(NdkSide& s, g7::Machine& machine)
    {
        if (s.cq == nullptr) return;
        g7::MachineScope scope(machine);
        NDK_RESULT results[16];
        for (;;) {
            const ULONG n = s.cq->Dispatch->NdkGetCqResults(s.cq, results, 16);
            for (ULONG i = 0; i < n; i++) {
                End(static_cast<Tracked*>(results[i].RequestContext));
                ndk_ended_++;
            }
            if (n < 16) break;
        }
    }

    void Poll()
    {
        g7::BackToBackHost& a = env_.pair().a();
        if (!closer_.started()) PollCq(ndk_.a(), env_.a());
        PollCq(ndk_.b(), env_.b());
        g7::MachineScope scope(env_.a());
        if (a.adapter != nullptr) {
            for (OidRequest& o : oids_) {
                if (o.tracked->ends != 0) continue;
                if (g7::NdisOidRequestStage(a.adapter, o.ticket) != g7::NdisOidStage::Completed) continue;
                const auto outcome = g7::NdisTakeOidOutcome(a.adapter, o.ticket);
                if (o.carry && outcome && outcome->result.status != NDIS_STATUS_SUCCESS &&
                    outcome->result.status != NDIS_STATUS_NOT_SUPPORTED)
                    CarryFailed(Printf("OID %#x answered %#x", static_cast<unsigned>(o.oid),
                                       static_cast<unsigned>(outcome->result.status)));
                End(o.tracked);
            }
        }
        for (IoctlRequest& i : ioctls_) {
            if (i.tracked->ends != 0 || !i.request->Done()) continue;
            if (i.carry && i.request->Wait().status != STATUS_SUCCESS)
                CarryFailed(Printf("control request %#x answered %#x", static_cast<unsigned>(i.code),
                                   static_cast<unsigned>(i.request->Wait().status)));
            End(i.tracked);
        }
    }

    // What stands above A's adapter lets it go, each part in turn: the process first
    // (its close runs on while the others go), the switch's guest last.
    NicLeave Leave(bool hardware_gone)
    {
        return [this, hardware_gone] {
            for (auto it = parts_.rbegin(); it != parts_.rend(); ++it) (*it)->Leave(hardware_gone);
        };
    }

    // After a halt: OID requests NDIS held are aborted with it, and the VM queues are gone.
    bool Halted(bool ok)
    {
        vm_queues_up_ = false;
        Poll();
        return ok;
    }

    // The adapter pulled: the surprise removal, then the halt and the removal NDIS makes;
    // what NDIS still held of the adapter ends with it.
    bool Removed()
    {
        if (!Halted(NicSurpriseRemoval(env_, Leave(true), [this] {
                for (auto& part : parts_) part->Removed();
            })))
            return false;
        Poll();
        for (OidRequest& o : oids_)
            if (o.tracked->ends == 0) env_.outcome().Fail("A: an OID request outlived its adapter");
        oids_.clear();
        NicRemoveDevice(env_);
        return true;
    }

    NET_IFINDEX if_index_ = 0;
    RoundNdk ndk_;
    std::unique_ptr<HostileMpaLink> mpa_link_;
    std::unique_ptr<HostileGuest> vf_guest_;
    std::unique_ptr<HostileProcess> user_process_;
    NDK_LISTENER* listener_ = nullptr;
    NDK_CONNECTOR* active_ = nullptr;
    NDK_CONNECTOR* passive_ = nullptr;
    bool disabled_handler_ = false;
    NDK_ADAPTER_PAUSE_REGISTRATION pause_registration_{};
    std::atomic<bool> ndk_disabled_{false};
    ConsumerClose closer_;
    std::atomic<size_t> ndk_ended_{0};

    std::vector<VmQueue> vm_queues_;
    // Whether B's lists to the VMs carry several segments of a flow, which A's VM queues
    // coalesce (drawn per round).
    bool vm_coalescing_ = false;
    bool vm_queues_up_ = false;
    std::unique_ptr<g7::SendNblFactory> factory_[2];
    std::mutex sends_mu_;
    std::map<PNET_BUFFER_LIST, std::pair<Tracked*, bool>> sends_;  // the list's request, and whether it must succeed
    std::atomic<size_t> sent_[2] = {};
    std::atomic<size_t> received_[2] = {};

    struct OidRequest {
        g7::NdisOidTicket ticket;
        NDIS_OID oid;
        Tracked* tracked;
        bool carry;
    };
    std::vector<OidRequest> oids_;
    size_t oid_count_ = 0;
    std::unique_ptr<g7::ToolHandle> tool_;
    struct IoctlRequest {
        std::unique_ptr<g7::ToolHandle::Request> request;
        ULONG code;
        Tracked* tracked;
        bool carry;
    };
    std::vector<IoctlRequest> ioctls_;
    size_t ioctl_count_ = 0;

    bool carry_ = false;
    std::mutex carry_mu_;
    std::vector<std::string> carry_failures_;
    bool power_refused_ = false;

    static constexpr unsigned kQueueIds = 64;
    std::atomic<uint64_t> received_on_queue_[kQueueIds] = {};
    std::mutex sources_mu_;
    std::map<std::array<uint8_t, 6>, uint64_t> received_from_;

    NicVirtualisation mode_;
    std::vector<std::unique_ptr<NicWork>> parts_;
};

}  // namespace

std::unique_ptr<DriverRound> MakeNicRound(RoundEnv& env) { return std::make_unique<NicRound>(env); }

}  // namespace g7sim
