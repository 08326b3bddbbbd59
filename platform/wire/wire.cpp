// A wire between two ports: each end's transmitted frames reach the other end's
// receive side, counted, observed and captured.
#include "g7/wire.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include "g7/machine.h"

namespace g7 {

namespace {

void PutLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

constexpr uint32_t kPcapMagic = 0xa1b2c3d4;
constexpr uint32_t kPcapSnapLength = 65535;
constexpr uint32_t kLinkTypeEthernet = 1;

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
    std::FILE* pcap = nullptr;
    bool across_machines = false;
    std::vector<std::vector<uint8_t>> waiting[2];  // by sender: A, B
    std::vector<std::vector<uint8_t>> delivering;
    std::vector<std::vector<uint8_t>> spare;  // buffers to reuse
    std::mutex deliver_mu;

    void Carry(bool from_a, const uint8_t* frame, size_t length)
    {
        std::function<void(bool, const uint8_t*, size_t)> watch;
        {
            std::lock_guard<std::mutex> lk(mu);
            Counters& c = from_a ? this->from_a : from_b;
            c.frames++;
            c.bytes += length;
            if (pcap) WriteRecord(frame, length);
            watch = observer;
        }
        if (watch) watch(from_a, frame, length);
        if (across_machines) {
            std::lock_guard<std::mutex> lk(mu);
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
    void WriteRecord(const uint8_t* frame, size_t length)
    {
        Machine* machine = CurrentMachine();
        const Ticks now = machine ? machine->Now() : 0;
        const uint32_t captured = static_cast<uint32_t>(length < kPcapSnapLength ? length : kPcapSnapLength);
        uint8_t header[16];
        PutLe32(header, static_cast<uint32_t>(now / kTicksPerSecond));
        PutLe32(header + 4, static_cast<uint32_t>((now % kTicksPerSecond) / kTicksPerMicrosecond));
        PutLe32(header + 8, captured);
        PutLe32(header + 12, static_cast<uint32_t>(length));
        std::fwrite(header, 1, sizeof(header), pcap);
        std::fwrite(frame, 1, captured, pcap);
        std::fflush(pcap);
    }

    ~State()
    {
        if (pcap) std::fclose(pcap);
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

Wire::~Wire()
{
    state_->a->SetPortTransmitHandler(state_->port_a, {});
    if (state_->b != state_->a || state_->port_b != state_->port_a) {
        state_->b->SetPortTransmitHandler(state_->port_b, {});
    }
}

bool Wire::CaptureTo(const std::string& pcap_path)
{
    std::FILE* file = std::fopen(pcap_path.c_str(), "wb");
    if (!file) return false;
    uint8_t header[24];
    PutLe32(header, kPcapMagic);
    PutLe16(header + 4, 2);
    PutLe16(header + 6, 4);
    PutLe32(header + 8, 0);   // time zone: UTC
    PutLe32(header + 12, 0);  // timestamp accuracy
    PutLe32(header + 16, kPcapSnapLength);
    PutLe32(header + 20, kLinkTypeEthernet);
    if (std::fwrite(header, 1, sizeof(header), file) != sizeof(header)) {
        std::fclose(file);
        return false;
    }
    std::fflush(file);
    std::lock_guard<std::mutex> lk(state_->mu);
    if (state_->pcap) std::fclose(state_->pcap);
    state_->pcap = file;
    return true;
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
        {
            std::lock_guard<std::mutex> lk(s.mu);
            s.delivering.swap(s.waiting[from]);
        }
        if (s.delivering.empty()) continue;
        any = true;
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

void Wire::SetFrameObserver(std::function<void(bool from_a, const uint8_t* frame, size_t length)> observer)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->observer = std::move(observer);
}

}  // namespace g7
