// A wire between two ports: each end's transmitted frames reach the other end's
// receive side, counted, observed and captured.
#include "g7/wire.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "g7/machine.h"

namespace g7 {

namespace {

// What a frame takes on the link beyond its bytes: preamble and start delimiter, frame
// check sequence and the inter-frame gap.
constexpr uint64_t kLinkOverheadBytes = 8 + 4 + 12;
constexpr uint64_t kPicosecondsPerTick = 100'000;

}  // namespace

// Shared with the handlers the ports hold, so a frame in delivery while the wire is
// unplugged still finds it.
struct Wire::State {
    SimAdapter* a = nullptr;
    SimAdapter* b = nullptr;
    ULONG port_a = 0;
    ULONG port_b = 0;
    std::mutex mu;
    Counters from_a;
    Counters from_b;
    std::function<void(bool, const uint8_t*, size_t)> observer;
    uint8_t station_mac[6] = {};
    std::function<void(const uint8_t*, size_t)> station;
    std::shared_ptr<PcapFile> pcap;
    ULONG link_mbps = 0;
    uint64_t link_free_ps[2] = {0, 0};  // by sender (A, B): when its end is free to send
    uint64_t last_record_ps = 0;         // the latest stamp written, either way
    bool across_machines = false;
    BusChild* bus[2] = {nullptr, nullptr};  // by end (A, B): whose port link the end follows
    bool pulled = false;
    Wire::Flow flow[2] = {Wire::Flow::Carry, Wire::Flow::Carry};  // by sender: A, B
    std::vector<std::vector<uint8_t>> waiting[2];  // by sender: A, B
    std::vector<std::vector<uint8_t>> delivering;
    std::vector<std::vector<uint8_t>> spare;  // buffers to reuse
    std::mutex deliver_mu;

    // With `mu` held: whether a frame crosses now. A port whose link is down neither
    // sends nor receives, whichever way it went down.
    bool Carries() const
    {
        for (const BusChild* end : bus) {
            if (end != nullptr && !end->PortLinkUp()) return false;
        }
        return !pulled;
    }

    void Carry(bool from_a, const uint8_t* frame, size_t length)
    {
        std::function<void(bool, const uint8_t*, size_t)> watch;
        std::function<void(const uint8_t*, size_t)> to_station;
        {
            std::lock_guard<std::mutex> lk(mu);
            Counters& c = from_a ? this->from_a : from_b;
            if (!Carries() || (across_machines && flow[from_a ? 0 : 1] == Wire::Flow::Drop)) {
                c.lost_frames++;
                return;
            }
            c.frames++;
            c.bytes += length;
            if (pcap) WriteRecord(from_a, frame, length);
            watch = observer;
            if (from_a && station && length >= 6 && std::memcmp(frame, station_mac, 6) == 0) to_station = station;
        }
        if (watch) watch(from_a, frame, length);
        if (to_station) {
            to_station(frame, length);
            return;
        }
        if (across_machines) {
            std::lock_guard<std::mutex> lk(mu);
            // Pulled while the observer ran: the frame was on the cable when it was cut.
            if (pulled) {
                (from_a ? this->from_a : from_b).lost_frames++;
                return;
            }
            std::vector<uint8_t> copy;
            if (!spare.empty()) {
                copy = std::move(spare.back());
                spare.pop_back();
            }
            copy.assign(frame, frame + length);
            waiting[from_a ? 0 : 1].push_back(std::move(copy));
            return;
        }
        if (from_a) {
            b->ReceiveFromPort(port_b, frame, length);
        } else {
            a->ReceiveFromPort(port_a, frame, length);
        }
    }

    // With `mu` held. The sender's thread belongs to the sending machine, whose clock
    // stamps the record.
    void WriteRecord(bool from_a, const uint8_t* frame, size_t length)
    {
        Machine* machine = CurrentMachine();
        uint64_t at_ps = static_cast<uint64_t>(machine ? machine->Now() : 0) * kPicosecondsPerTick;
        if (link_mbps != 0) {
            uint64_t& free_ps = link_free_ps[from_a ? 0 : 1];
            if (at_ps < free_ps) at_ps = free_ps;
        }
        // One file holds both directions, as a tap merging them writes it: a frame is
        // stamped no earlier than the one before it, which the other end's burst may
        // have pushed past this one's own time.
        if (at_ps < last_record_ps) at_ps = last_record_ps;
        last_record_ps = at_ps;
        if (link_mbps != 0) {
            uint64_t& free_ps = link_free_ps[from_a ? 0 : 1];
            // bits / (Mb/s) = microseconds, so bits * 10^6 / (Mb/s) picoseconds.
            free_ps = at_ps + (static_cast<uint64_t>(length) + kLinkOverheadBytes) * 8 * 1'000'000 / link_mbps;
        }
        pcap->Write(at_ps / 1000, frame, length);
    }
};

Wire::Wire(SimAdapter& a, ULONG port_a, SimAdapter& b, ULONG port_b) : state_(std::make_shared<State>())
{
    state_->a = &a;
    state_->b = &b;
    state_->port_a = port_a;
    state_->port_b = port_b;
    state_->across_machines = &a.machine() != &b.machine();
    std::shared_ptr<State> shared = state_;
    a.SetPortTransmitHandler(port_a, [shared](ULONG, const uint8_t* frame, size_t length) {
        shared->Carry(true, frame, length);
    });
    const bool loopback_plug = &a == &b && port_a == port_b;
    if (!loopback_plug) {
        b.SetPortTransmitHandler(port_b, [shared](ULONG, const uint8_t* frame, size_t length) {
            shared->Carry(false, frame, length);
        });
    }
}

Wire::Wire(BusChild& a, ULONG port_a, BusChild& b, ULONG port_b) : Wire(a.adapter(), port_a, b.adapter(), port_b)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->bus[0] = &a;
    state_->bus[1] = &b;
}

Wire::~Wire()
{
    state_->a->SetPortTransmitHandler(state_->port_a, {});
    if (state_->b != state_->a || state_->port_b != state_->port_a) {
        state_->b->SetPortTransmitHandler(state_->port_b, {});
    }
}

void Wire::CaptureTo(std::shared_ptr<PcapFile> file)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->pcap = std::move(file);
}

bool Wire::CaptureTo(const std::string& pcap_path)
{
    std::shared_ptr<PcapFile> file = PcapFile::Create(pcap_path, PcapFile::kNoBound, nullptr);
    if (file == nullptr) return false;
    CaptureTo(std::move(file));
    return true;
}

void Wire::SetLinkSpeed(ULONG mbps)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->link_mbps = mbps;
}

Wire::Counters Wire::FromA() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->from_a;
}

Wire::Counters Wire::FromB() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->from_b;
}

bool Wire::Deliver()
{
    State& s = *state_;
    std::lock_guard<std::mutex> one(s.deliver_mu);
    bool any = false;
    for (int from = 0; from < 2; from++) {
        bool carries = true;
        {
            std::lock_guard<std::mutex> lk(s.mu);
            if (s.flow[from] == Flow::Hold) continue;
            s.delivering.swap(s.waiting[from]);
            carries = s.Carries();
            // A link that went down while the frames waited loses them.
            if (!carries) (from == 0 ? s.from_a : s.from_b).lost_frames += s.delivering.size();
        }
        if (s.delivering.empty()) continue;
        any = true;
        if (!carries) {
            std::lock_guard<std::mutex> lk(s.mu);
            for (std::vector<uint8_t>& frame : s.delivering) s.spare.push_back(std::move(frame));
            s.delivering.clear();
            continue;
        }
        SimAdapter& to = from == 0 ? *s.b : *s.a;
        const ULONG port = from == 0 ? s.port_b : s.port_a;
        {
            MachineScope scope(to.machine());
            for (const std::vector<uint8_t>& frame : s.delivering) to.ReceiveFromPort(port, frame.data(), frame.size());
        }
        std::lock_guard<std::mutex> lk(s.mu);
        for (std::vector<uint8_t>& frame : s.delivering) s.spare.push_back(std::move(frame));
        s.delivering.clear();
    }
    return any;
}

namespace {

// Each end's bus child takes its port's link down or up and tells its driver, on its
// own machine; a loopback plug's one child once.
void SetLinks(BusChild* const (&bus)[2], bool up)
{
    for (int end = 0; end < 2; end++) {
        BusChild* child = bus[end];
        if (child == nullptr || (end == 1 && child == bus[0])) continue;
        MachineScope scope(child->adapter().machine());
        const BusChildConfig& config = child->config();
        child->SetPortLink(up, config.link_speed_mbps, config.pause_bits);
    }
}

}  // namespace

void Wire::Pull()
{
    State& s = *state_;
    BusChild* bus[2];
    {
        // Not while a delivery is under way: what it holds reached the far end first.
        std::lock_guard<std::mutex> one(s.deliver_mu);
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.pulled) return;
        s.pulled = true;
        for (int from = 0; from < 2; from++) {
            std::vector<std::vector<uint8_t>>& waiting = s.waiting[from];
            (from == 0 ? s.from_a : s.from_b).lost_frames += waiting.size();
            for (std::vector<uint8_t>& frame : waiting) s.spare.push_back(std::move(frame));
            waiting.clear();
        }
        bus[0] = s.bus[0];
        bus[1] = s.bus[1];
    }
    SetLinks(bus, false);
}

void Wire::Replug()
{
    State& s = *state_;
    BusChild* bus[2];
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.pulled) return;
        s.pulled = false;
        bus[0] = s.bus[0];
        bus[1] = s.bus[1];
    }
    SetLinks(bus, true);
}

void Wire::SetFlow(bool from_a, Flow flow)
{
    State& s = *state_;
    std::lock_guard<std::mutex> one(s.deliver_mu);
    std::lock_guard<std::mutex> lk(s.mu);
    const int from = from_a ? 0 : 1;
    s.flow[from] = flow;
    if (flow != Flow::Drop) return;
    std::vector<std::vector<uint8_t>>& waiting = s.waiting[from];
    (from == 0 ? s.from_a : s.from_b).lost_frames += waiting.size();
    for (std::vector<uint8_t>& frame : waiting) s.spare.push_back(std::move(frame));
    waiting.clear();
}

bool Wire::pulled() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->pulled;
}

void Wire::SetStationBesideB(const uint8_t (&mac)[6], std::function<void(const uint8_t* frame, size_t length)> take)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    std::memcpy(state_->station_mac, mac, 6);
    state_->station = std::move(take);
}

void Wire::SendFromStation(const uint8_t* frame, size_t length)
{
    State& s = *state_;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.Carries() || (s.across_machines && s.flow[1] == Flow::Drop)) {
            s.from_b.lost_frames++;
            return;
        }
        s.from_b.frames++;
        s.from_b.bytes += length;
        if (s.pcap) s.WriteRecord(false, frame, length);
        if (s.across_machines) {
            std::vector<uint8_t> copy;
            if (!s.spare.empty()) {
                copy = std::move(s.spare.back());
                s.spare.pop_back();
            }
            copy.assign(frame, frame + length);
            s.waiting[1].push_back(std::move(copy));
            return;
        }
    }
    MachineScope scope(s.a->machine());
    s.a->ReceiveFromPort(s.port_a, frame, length);
}

void Wire::SetFrameObserver(std::function<void(bool from_a, const uint8_t* frame, size_t length)> observer)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->observer = std::move(observer);
}

}  // namespace g7
