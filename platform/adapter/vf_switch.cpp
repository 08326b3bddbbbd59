// The adapter's switch between port 0 and its virtual functions: which frames of the
// port a function gets, and a function's frames leaving by the port with its VLAN.
#include <cstring>

#include "g7/hw.h"
#include "sim_adapter_state.h"

namespace g7 {

namespace {

constexpr size_t kMacBytes = 6;
constexpr size_t kTagOffset = 12;
constexpr size_t kTagBytes = 4;
constexpr USHORT kVlanTpid = 0x8100;
constexpr USHORT kVlanIdMask = 0x0FFF;

bool GroupAddress(const uint8_t* dest) { return (dest[0] & 1) != 0; }

// The frame's VLAN id, or -1 when it carries no tag.
int FrameVlan(const uint8_t* frame, size_t length)
{
    if (length < kTagOffset + kTagBytes) return -1;
    if (G7GetBe16(frame + kTagOffset) != kVlanTpid) return -1;
    return G7GetBe16(frame + kTagOffset + 2) & kVlanIdMask;
}

}  // namespace

void SimAdapter::AttachVirtualFunction(ULONG vf, const uint8_t mac[6], USHORT vlan, VirtualFunctionReceiver receiver,
                                       PDMA_ADAPTER dma, VirtualFunctionNotifier notifier)
{
    AdapterLock lk(state_->mu);
    SimVfPort& p = state_->vf_ports[vf];
    memcpy(p.mac, mac, kMacBytes);
    p.vlan = static_cast<USHORT>(vlan & kVlanIdMask);
    p.receiver = receiver ? std::make_shared<const VirtualFunctionReceiver>(std::move(receiver)) : nullptr;
    p.counters = {};
    p.dma = dma;
    p.notifier = notifier ? std::make_shared<const VirtualFunctionNotifier>(std::move(notifier)) : nullptr;
    state_->vf_port_count.store(state_->vf_ports.size(), std::memory_order_release);
}

uint64_t SimAdapter::FunctionDmaRefused() const
{
    AdapterLock lk(state_->mu);
    return state_->function_dma_refused;
}

uint8_t* SimAdapter::State::FunctionDma(ULONG function, ULONG64 bus, size_t length, const char* what, ULONG a, ULONG b)
{
    if (function == 0) return Dma(bus, length, what, a, b);
    auto it = vf_ports.find(function - 1);
    void* host = it != vf_ports.end() && it->second.dma != nullptr ? TranslateBusAddress(it->second.dma, bus, length)
                                                                    : nullptr;
    if (host == nullptr) function_dma_refused++;
    return static_cast<uint8_t*>(host);
}

void SimAdapter::DetachVirtualFunction(ULONG vf)
{
    AdapterLock lk(state_->mu);
    state_->vf_ports.erase(vf);
    state_->vf_port_count.store(state_->vf_ports.size(), std::memory_order_release);
}

void SimAdapter::SetVirtualFunctionVlan(ULONG vf, USHORT vlan)
{
    AdapterLock lk(state_->mu);
    auto it = state_->vf_ports.find(vf);
    if (it != state_->vf_ports.end()) it->second.vlan = static_cast<USHORT>(vlan & kVlanIdMask);
}

void SimAdapter::SetVirtualFunctionSourceMacIndexes(ULONG vf, ULONG first, ULONG count)
{
    AdapterLock lk(state_->mu);
    auto it = state_->vf_ports.find(vf);
    if (it == state_->vf_ports.end()) return;
    it->second.smt_first = first;
    it->second.smt_count = count;
}

const SimVfPort* SimAdapter::State::FunctionOfSourceMacIndex(ULONG index) const
{
    for (const auto& [id, p] : vf_ports)
        if (index >= p.smt_first && index - p.smt_first < p.smt_count) return &p;
    return nullptr;
}

SimAdapter::VirtualFunctionCounters SimAdapter::VirtualFunctionPortCounters(ULONG vf) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->vf_ports.find(vf);
    return it == state_->vf_ports.end() ? VirtualFunctionCounters{} : it->second.counters;
}

void SimAdapter::TransmitFromVirtualFunction(ULONG vf, const uint8_t* frame, size_t length)
{
    State& s = *state_;
    {
        AdapterLock lk(s.mu);
        if (s.dying) return;
        auto it = s.vf_ports.find(vf);
        if (it == s.vf_ports.end() || length < kTagOffset) return;
        it->second.counters.from_function++;
        const USHORT vlan = it->second.vlan;
        if (vlan == 0 || FrameVlan(frame, length) >= 0) {
            s.EmitFrame(0, frame, length);
        } else {
            // The function's VLAN goes in as the port sends the frame.
            std::vector<uint8_t>& tagged = s.tx.frame;
            tagged.assign(frame, frame + kTagOffset);
            tagged.resize(kTagOffset + kTagBytes);
            G7PutBe16(tagged.data() + kTagOffset, kVlanTpid);
            G7PutBe16(tagged.data() + kTagOffset + 2, vlan);
            tagged.insert(tagged.end(), frame + kTagOffset, frame + length);
            s.EmitFrame(0, tagged.data(), tagged.size());
        }
    }
    s.DeliverFrames();
}

bool SimAdapter::State::SwitchToVirtualFunctions(const uint8_t* frame, size_t length)
{
    struct Delivery {
        std::shared_ptr<const VirtualFunctionReceiver> receiver;
        std::vector<uint8_t> bytes;
    };
    // A frame that meets a function being attached may miss it, as one a moment earlier
    // would have.
    if (vf_port_count.load(std::memory_order_acquire) == 0) return false;
    std::vector<Delivery> deliveries;
    bool port_takes = true;
    {
        AdapterLock lk(mu);
        if (vf_ports.empty() || length < kTagOffset + 2) return false;
        const bool group = GroupAddress(frame);
        // The engine's segments of a function's offloaded connection go to the engine,
        // not to the function's NIC path.
        if (!group && TcpOwnsFrame(frame, length)) return false;
        const int tag = FrameVlan(frame, length);
        for (auto& [id, p] : vf_ports) {
            if (!group && memcmp(frame, p.mac, kMacBytes) != 0) continue;
            // A function with a VLAN gets only frames of that VLAN, with their tag (its
            // device extracts it into the descriptor, and its driver filters on the VLAN
            // the host gave it); one without gets untagged frames.
            if (p.vlan == 0 ? tag >= 0 : tag != p.vlan) continue;
            if (!group) port_takes = false;
            if (!p.receiver) continue;
            p.counters.to_function++;
            Delivery d;
            d.receiver = p.receiver;
            d.bytes.assign(frame, frame + length);
            deliveries.push_back(std::move(d));
        }
    }
    for (const Delivery& d : deliveries) (*d.receiver)(d.bytes.data(), d.bytes.size());
    return !port_takes;
}

}  // namespace g7
