// The traffic scenario: two machines, each with qvg7ndis and one adapter, their port 0
// joined back to back by a wire. Machine A sends a mix of frames through NDIS (small
// and full-size, checksum offload requests, large sends over IPv4 and IPv6, VLAN tags
// and priorities, VXLAN and NVGRE frames where the chip offloads them), recycling each
// list from its send completion, paced at the link's speed on the shared virtual
// clock. Every frame on the wire has its checksums checked and its size held to the
// MTU; the run fails on a bad checksum, a list completed with an error, a frame count
// that does not add up, a device fault or a verifier finding.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_send.h"
#include "g7/registry.h"
#include "g7/wire.h"
#include "scenarios.h"

namespace g7sim {

namespace {

constexpr size_t kMtu = 1500;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
// Preamble, start delimiter, frame check sequence and the inter-frame gap: what a
// frame costs on the link beyond its bytes.
constexpr uint64_t kWireOverhead = 8 + 4 + 12;
// The large-send size the adapter advertises (MaxOffLoadSize) bounds what a stack hands it.
constexpr size_t kLsoPayload = 63000;
constexpr size_t kWindow = 256;  // lists in flight at most
constexpr size_t kBurst = 8;     // lists per send call

// One kind of frame of the mix: how it is built, what the stack asks of the adapter
// for it, and what the wire should carry for it.
struct Shape {
    const char* name = "";
    g7::FrameFields flow;
    bool offload_checksums = false;  // checksums left zero for the adapter to fill
    ULONG mss = 0;                   // large send when not 0
    USHORT vlan_id = 0;
    UCHAR priority = 0;
    std::vector<ULONG> mdl_lengths;
    ULONG nbs = 1;  // net buffers of the list (one flow, consecutive segments)
};

// A shape made ready to send: the frames of its net buffers and the list's info slots.
struct Prepared {
    const Shape* shape;
    std::vector<g7::SendNblFactory::Nb> nbs;
    g7::SendInfo info;
    uint64_t wire_frames = 0;  // frames the wire should carry for the list
    uint64_t wire_bytes = 0;   // with the link's per-frame overhead, for pacing
};

size_t TcpHeaderLength(const g7::FrameFields& s) { return 20 + s.tcp_options.size(); }

Prepared Prepare(const Shape& shape)
{
    Prepared p;
    p.shape = &shape;
    const g7::FrameFields& flow = shape.flow;
    const g7::FrameOffsets off = g7::OffsetsOf(flow);
    const bool encapsulated = flow.encap != g7::FrameFields::Encap::None;
    const bool offloaded = shape.offload_checksums || shape.mss != 0 || encapsulated;

    for (ULONG i = 0; i < shape.nbs; i++) {
        g7::FrameFields one = flow;
        one.tcp_seq = flow.tcp_seq + static_cast<uint32_t>(i * flow.payload_length);
        one.ipv4_id = static_cast<uint16_t>(flow.ipv4_id + i);
        g7::SendNblFactory::Nb nb;
        nb.frame = g7::BuildFrame(one, !offloaded);
        nb.mdl_lengths = shape.mdl_lengths;
        p.nbs.push_back(std::move(nb));
    }

    g7::SendOffloads offloads;
    offloads.checksums = shape.offload_checksums;
    offloads.mss = shape.mss;
    offloads.vlan_id = shape.vlan_id;
    offloads.priority = shape.priority;
    p.info = g7::SendInfoFor(flow, offloads);

    const uint64_t tag = (shape.vlan_id != 0 || shape.priority != 0) ? kVlanTag : 0;
    for (const auto& nb : p.nbs) {
        if (shape.mss == 0) {
            p.wire_frames++;
            p.wire_bytes += std::max<uint64_t>(nb.frame.size() + tag, 60) + kWireOverhead;
            continue;
        }
        const uint64_t headers = off.inner_l4 + TcpHeaderLength(flow);
        const uint64_t segments = (flow.payload_length + shape.mss - 1) / shape.mss;
        p.wire_frames += segments;
        p.wire_bytes += flow.payload_length + segments * (headers + tag + kWireOverhead);
    }
    return p;
}

void Apply(const Prepared& p, PNET_BUFFER_LIST nbl, ULONG hash)
{
    g7::ApplySendInfo(nbl, p.info);
    NET_BUFFER_LIST_INFO(nbl, NetBufferListHashValue) = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(hash));
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
    nbl->Next = nullptr;
}

g7::FrameFields Flow(int ip_version, uint8_t l4, size_t payload, uint8_t seed, const std::array<uint8_t, 6>& src,
                   const std::array<uint8_t, 6>& dst)
{
    g7::FrameFields s;
    s.src_mac = src;
    s.dst_mac = dst;
    s.ip_version = ip_version;
    s.l4 = l4;
    s.payload_length = payload;
    s.payload_seed = seed;
    if (ip_version == 6) {
        s.src_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        s.dst_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    if (l4 == g7::kIpProtoUdp) s.dst_port = 5001;
    return s;
}

Shape Make(const char* name, const g7::FrameFields& flow, bool offload_checksums = false)
{
    Shape s;
    s.name = name;
    s.flow = flow;
    s.offload_checksums = offload_checksums;
    return s;
}

std::vector<Shape> Mix(bool encapsulation, const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst)
{
    const uint8_t tcp = g7::kIpProtoTcp, udp = g7::kIpProtoUdp;
    std::vector<Shape> mix;
    // Plain frames from the smallest to full size, checksums filled by the stack.
    mix.push_back(Make("tcp4 minimum", Flow(4, tcp, 6, 1, src, dst)));
    mix.push_back(Make("udp4 128", Flow(4, udp, 128 - 42, 2, src, dst)));
    mix.push_back(Make("tcp4 full", Flow(4, tcp, kMtu - 40, 3, src, dst)));
    mix.push_back(Make("tcp6 512", Flow(6, tcp, 512, 4, src, dst)));
    // Checksums left to the adapter.
    Shape s = Make("tcp4 csum 1514", Flow(4, tcp, kMtu - 40, 5, src, dst), true);
    s.mdl_lengths = {14, 20, 20};  // headers in MDLs of their own, as a stack builds them
    mix.push_back(s);
    mix.push_back(Make("udp4 csum 97", Flow(4, udp, 97 - 42, 6, src, dst), true));
    mix.push_back(Make("tcp6 csum 1514", Flow(6, tcp, kMtu - 60, 7, src, dst), true));
    mix.push_back(Make("udp6 csum 700", Flow(6, udp, 700, 8, src, dst), true));
    s = Make("tcp4 csum options", Flow(4, tcp, 900, 9, src, dst), true);
    s.flow.ip_options = {0x94, 0x04, 0x00, 0x00};           // router alert
    s.flow.tcp_options = {0x01, 0x01, 0x08, 0x0a, 0, 0, 0, 1, 0, 0, 0, 2};  // timestamps
    mix.push_back(s);
    // VLAN tags and priorities the adapter inserts.
    s = Make("tcp4 vlan 100 prio 5", Flow(4, tcp, 1000, 10, src, dst), true);
    s.vlan_id = 100;
    s.priority = 5;
    mix.push_back(s);
    s = Make("udp4 priority only", Flow(4, udp, 300, 11, src, dst), true);
    s.priority = 3;
    mix.push_back(s);
    // Large sends.
    s = Make("lso4 63000", Flow(4, tcp, kLsoPayload, 12, src, dst));
    s.mss = 1460;
    mix.push_back(s);
    s = Make("lso6 63000", Flow(6, tcp, kLsoPayload, 13, src, dst));
    s.mss = 1440;
    mix.push_back(s);
    s = Make("lso4 vlan 8000", Flow(4, tcp, 8000, 14, src, dst));
    s.mss = 1448;
    s.flow.tcp_options = {0x01, 0x01, 0x08, 0x0a, 0, 0, 0, 3, 0, 0, 0, 4};
    s.vlan_id = 7;
    mix.push_back(s);
    // A list of several segments of one flow.
    s = Make("tcp4 x4", Flow(4, tcp, 1200, 15, src, dst), true);
    s.nbs = 4;
    mix.push_back(s);
    if (!encapsulation) return mix;
    // Tunnelled frames: the inner checksums (and segmentation) left to the adapter.
    auto tunnel = [&](const char* name, g7::FrameFields::Encap encap, int outer, int inner, size_t payload,
                      ULONG mss) {
        Shape t = Make(name, Flow(inner, tcp, payload, 16, src, dst));
        t.flow.encap = encap;
        t.flow.outer_ip_version = outer;
        t.flow.outer_src_mac = src;
        t.flow.outer_dst_mac = dst;
        if (outer == 6) {
            t.flow.outer_src_ip = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            t.flow.outer_dst_ip = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        }
        t.mss = mss;
        mix.push_back(t);
    };
    tunnel("vxlan4 tcp4 1000", g7::FrameFields::Encap::Vxlan, 4, 4, 1000, 0);
    tunnel("nvgre4 tcp4 1000", g7::FrameFields::Encap::Nvgre, 4, 4, 1000, 0);
    tunnel("vxlan4 lso 30000", g7::FrameFields::Encap::Vxlan, 4, 4, 30000, 1400);
    tunnel("nvgre6 lso 20000", g7::FrameFields::Encap::Nvgre, 6, 6, 20000, 1380);
    return mix;
}

// One machine with qvg7ndis and one adapter.
struct Host {
    explicit Host(const char* name) : label(name) {}
    const char* label;
    std::unique_ptr<g7::Machine> machine;
    std::unique_ptr<g7::BusChild> bus;
    std::unique_ptr<g7::DriverImage> image;
    g7::NdisAdapter* adapter = nullptr;
    std::vector<g7::VerifierFinding> findings;
};

bool BringUp(Host& h, g7::ChipGeneration chip, UCHAR mac_last, bool encapsulation)
{
    g7::MachineScope scope(*h.machine);
    g7::BusChildConfig child = g7::DefaultBusChildConfig(chip);
    child.mac_address[5] = mac_last;
    h.bus = std::make_unique<g7::BusChild>(std::move(child));
    NTSTATUS status = STATUS_SUCCESS;
    h.image = g7::DriverImage::Load(*h.machine, g7::DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &status);
    if (h.image == nullptr) {
        fprintf(stderr, "g7sim traffic: %s: qvg7ndis did not load (%#x)\n", h.label, static_cast<unsigned>(status));
        return false;
    }
    NDIS_STATUS s = g7::NdisAddDevice(*h.machine, h.image->driver_object(), h.bus->pdo(), &h.adapter);
    if (s != NDIS_STATUS_SUCCESS) {
        h.adapter = nullptr;
        fprintf(stderr, "g7sim traffic: %s: add device failed (%#x)\n", h.label, static_cast<unsigned>(s));
        return false;
    }
    if (encapsulation) {
        const std::string key = g7::NdisAdapterKeyPath(h.adapter);
        g7::RegistrySetDword(*h.machine, key, "*EncapsulatedPacketTaskOffload", 1);
        g7::RegistrySetDword(*h.machine, key, "*EncapsulatedPacketTaskOffloadNvgre", 1);
        g7::RegistrySetDword(*h.machine, key, "*EncapsulatedPacketTaskOffloadVxlan", 1);
    }
    s = g7::NdisInitializeAdapter(h.adapter);
    if (s == NDIS_STATUS_SUCCESS) s = g7::NdisRestartAdapter(h.adapter);
    h.machine->Drain();
    if (s != NDIS_STATUS_SUCCESS) {
        fprintf(stderr, "g7sim traffic: %s: initialise and restart failed (%#x)\n", h.label,
                static_cast<unsigned>(s));
        return false;
    }
    return true;
}

void TearDown(Host& h)
{
    g7::MachineScope scope(*h.machine);
    if (h.adapter != nullptr) {
        g7::NdisAdapterRunState state = g7::NdisAdapterStateOf(h.adapter);
        if (state == g7::NdisAdapterRunState::Running) g7::NdisPauseAdapter(h.adapter);
        state = g7::NdisAdapterStateOf(h.adapter);
        if (state == g7::NdisAdapterRunState::Paused) g7::NdisHaltAdapter(h.adapter, NdisHaltDeviceDisabled);
        g7::NdisRemoveDevice(h.adapter);
        h.adapter = nullptr;
    }
    h.machine->Drain();
    if (h.image != nullptr) {
        h.findings = h.image->Unload();
        h.image.reset();
    }
    if (h.bus != nullptr) {
        for (const std::string& f : h.bus->adapter().Faults())
            h.findings.push_back({"device fault", f});
        h.bus.reset();
    }
}

// What the wire saw, checked as it passes.
struct WireCheck {
    std::mutex lock;
    uint64_t frames_a = 0, bytes_a = 0, frames_b = 0;
    uint64_t bad_checksums = 0, oversize = 0;
    std::vector<std::string> first_faults;

    void See(bool from_a, const uint8_t* frame, size_t length)
    {
        std::string why;
        const bool valid = g7::ChecksumsValid(frame, length, &why);
        // A frame of the MTU, its Ethernet header and one tag at most.
        const bool too_long = length > kMtu + kEthernetHeader + kVlanTag;
        std::lock_guard<std::mutex> g(lock);
        if (!from_a) {
            frames_b++;
            return;
        }
        frames_a++;
        bytes_a += length;
        if (!valid) {
            bad_checksums++;
            if (first_faults.size() < 8) first_faults.push_back("frame " + std::to_string(frames_a) + ": " + why);
        }
        if (too_long) {
            oversize++;
            if (first_faults.size() < 8)
                first_faults.push_back("frame " + std::to_string(frames_a) + ": " + std::to_string(length) +
                                       " bytes exceed the MTU");
        }
    }
};

// Lists the send-complete handler handed back, waiting for the sender to recycle them.
struct Completions {
    std::mutex lock;
    std::vector<PNET_BUFFER_LIST> done;
    std::vector<PNET_BUFFER_LIST> failed_lists;  // of `done`, those with an error
    uint64_t ok = 0, failed = 0;
    NDIS_STATUS first_failure = NDIS_STATUS_SUCCESS;

    void Take(PNET_BUFFER_LIST chain)
    {
        std::lock_guard<std::mutex> g(lock);
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr;) {
            PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
            NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
            if (NET_BUFFER_LIST_STATUS(nbl) == NDIS_STATUS_SUCCESS) {
                ok++;
            } else {
                if (failed == 0) first_failure = NET_BUFFER_LIST_STATUS(nbl);
                failed++;
                failed_lists.push_back(nbl);
            }
            done.push_back(nbl);
            nbl = next;
        }
    }
};

double PerSecond(double amount, double seconds) { return seconds > 0 ? amount / seconds : 0.0; }

}  // namespace

int RunTraffic(const std::vector<std::string>& args_in)
{
    std::vector<std::string> args = args_in;
    g7::ChipGeneration chip = g7::ChipGeneration::G9;
    int count = 10000, seconds = 0;
    std::string pcap, value;
    if (TakeOption(args, "--chip", &value) && !ParseChip(value, &chip)) {
        fprintf(stderr, "g7sim traffic: --chip takes G7, G8 or G9\n");
        return 2;
    }
    if (TakeOption(args, "--count", &value) && !ParseInt(value, 1, 1000000000, &count)) {
        fprintf(stderr, "g7sim traffic: --count takes 1 to 1000000000\n");
        return 2;
    }
    if (TakeOption(args, "--seconds", &value) && !ParseInt(value, 1, 3600, &seconds)) {
        fprintf(stderr, "g7sim traffic: --seconds takes 1 to 3600\n");
        return 2;
    }
    TakeOption(args, "--pcap", &pcap);
    if (!args.empty()) {
        fprintf(stderr, "g7sim traffic: unexpected argument '%s'\n", args[0].c_str());
        return 2;
    }

    // The chips whose transmit path offloads VXLAN and NVGRE frames.
    const bool encapsulation = chip != g7::ChipGeneration::G7;
    std::shared_ptr<g7::Clock> clock = g7::MakeClock(g7::ClockMode::Virtual);
    Host a("host-a"), b("host-b");
    for (Host* h : {&a, &b}) {
        g7::MachineConfig config;
        config.name = h->label;
        config.clock = clock;
        h->machine = std::make_unique<g7::Machine>(config);
    }

    bool ok = BringUp(a, chip, 0x0a, encapsulation) && BringUp(b, chip, 0x0b, encapsulation);
    WireCheck check;
    Completions completions;
    uint64_t nbls_sent = 0, frames_expected = 0;
    double virtual_seconds = 0, wall_seconds = 0;
    bool stalled = false;
    size_t shapes = 0;
    g7::Wire::Counters wire_from_a, wire_from_b;
    uint64_t received_b = 0;  // frames that reached B's port (its receive path comes later)
    std::map<size_t, uint64_t> failures_by_shape;
    std::vector<std::string> failed_shapes;
    const ULONG link_mbps = ok ? std::max<ULONG>(a.bus->config().link_speed_mbps, 1000) : 0;

    if (ok) {
        g7::MachineScope scope(*a.machine);
        auto wire = std::make_unique<g7::Wire>(a.bus->adapter(), 0, b.bus->adapter(), 0);
        wire->SetFrameObserver([&check](bool from_a, const uint8_t* f, size_t n) { check.See(from_a, f, n); });
        if (!pcap.empty() && !wire->CaptureTo(pcap)) {
            fprintf(stderr, "g7sim traffic: cannot write %s\n", pcap.c_str());
            ok = false;
        }

        std::array<uint8_t, 6> mac_a{}, mac_b{};
        memcpy(mac_a.data(), a.bus->config().mac_address, 6);
        memcpy(mac_b.data(), b.bus->config().mac_address, 6);
        const std::vector<Shape> mix = Mix(encapsulation, mac_a, mac_b);
        std::vector<Prepared> prepared;
        for (const Shape& s : mix) prepared.push_back(Prepare(s));
        shapes = mix.size();

        g7::SendNblFactory factory;
        g7::NdisSetSendCompleteHandler(a.adapter, [&completions](PNET_BUFFER_LIST c) { completions.Take(c); });
        printf("%s -> %s: %s adapters back to back at %u Mb/s; %zu frame shapes%s\n", a.label, b.label,
               g7::ChipGenerationName(chip), link_mbps, mix.size(),
               encapsulation ? " (VXLAN and NVGRE included)" : "");

        const g7::Ticks start = a.machine->Now();
        const auto wall_start = std::chrono::steady_clock::now();
        const g7::Ticks budget = seconds > 0 ? g7::Seconds(seconds) : 0;
        uint64_t outstanding = 0;
        std::map<PNET_BUFFER_LIST, size_t> shape_of;  // what each list in flight carries
        g7::Ticks waiting_since = -1;
        auto done_sending = [&] {
            return !ok || (budget > 0 ? a.machine->Now() - start >= budget : nbls_sent >= static_cast<uint64_t>(count));
        };
        while (true) {
            std::vector<PNET_BUFFER_LIST> back, failed;
            {
                std::lock_guard<std::mutex> g(completions.lock);
                back.swap(completions.done);
                failed.swap(completions.failed_lists);
            }
            for (PNET_BUFFER_LIST nbl : failed) failures_by_shape[shape_of[nbl]]++;
            for (PNET_BUFFER_LIST nbl : back) factory.Release(nbl);
            outstanding -= back.size();
            if (!back.empty()) waiting_since = -1;

            if (!done_sending() && outstanding + kBurst <= kWindow) {
                PNET_BUFFER_LIST head = nullptr, *tail = &head;
                uint64_t burst_bytes = 0;
                for (size_t i = 0; i < kBurst && !done_sending(); i++) {
                    const Prepared& p = prepared[nbls_sent % prepared.size()];
                    PNET_BUFFER_LIST nbl = factory.Build(p.nbs);
                    shape_of[nbl] = nbls_sent % prepared.size();
                    Apply(p, nbl, static_cast<ULONG>(nbls_sent * 0x9e3779b1u));
                    *tail = nbl;
                    tail = &NET_BUFFER_LIST_NEXT_NBL(nbl);
                    nbls_sent++;
                    outstanding++;
                    frames_expected += p.wire_frames;
                    burst_bytes += p.wire_bytes;
                }
                g7::NdisSendNetBufferLists(a.adapter, head, NDIS_DEFAULT_PORT_NUMBER, 0);
                // The link carries the burst at its speed: let that much time pass.
                const uint64_t ticks = (burst_bytes * 8 * 10 + link_mbps - 1) / link_mbps;
                a.machine->Advance(static_cast<g7::Ticks>(ticks));
                continue;
            }
            if (done_sending() && outstanding == 0) break;
            // Waiting for completions: let the adapter's updates and the interrupt
            // holdoff run; a list that never comes back within a second stops the run.
            a.machine->Advance(g7::Microseconds(5));
            if (waiting_since < 0) waiting_since = a.machine->Now();
            if (a.machine->Now() - waiting_since > g7::Seconds(1)) {
                stalled = true;
                fprintf(stderr, "g7sim traffic: %llu list(s) not completed after a second of waiting\n",
                        static_cast<unsigned long long>(outstanding));
                break;
            }
        }
        virtual_seconds = static_cast<double>(a.machine->Now() - start) / g7::kTicksPerSecond;
        wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        a.machine->Drain();
        {
            g7::MachineScope scope_b(*b.machine);
            b.machine->Drain();
        }
        g7::NdisSetSendCompleteHandler(a.adapter, {});
        if (stalled) {
            // Lists the driver still holds come back when the adapter pauses.
            g7::NdisPauseAdapter(a.adapter);
            a.machine->Drain();
            for (PNET_BUFFER_LIST nbl : g7::NdisTakeSendCompletions(a.adapter)) completions.Take(nbl);
        }
        for (PNET_BUFFER_LIST nbl : completions.failed_lists) failures_by_shape[shape_of[nbl]]++;
        for (PNET_BUFFER_LIST nbl : completions.done) factory.Release(nbl);
        completions.done.clear();
        for (const auto& [index, n] : failures_by_shape)
            failed_shapes.push_back(std::string(mix[index].name) + ": " + std::to_string(n));
        wire_from_a = wire->FromA();
        wire_from_b = wire->FromB();
        wire.reset();
        received_b = b.bus->adapter().PortCounters(0).rx_frames;
    }

    TearDown(a);
    TearDown(b);
    std::vector<g7::VerifierFinding> findings;
    for (Host* h : {&a, &b}) {
        findings.insert(findings.end(), h->findings.begin(), h->findings.end());
        std::vector<g7::VerifierFinding> shutdown = h->machine->Shutdown();
        findings.insert(findings.end(), shutdown.begin(), shutdown.end());
    }

    if (nbls_sent > 0) {
        printf("sent %llu lists (%zu shapes), %llu frames expected on the wire\n",
               static_cast<unsigned long long>(nbls_sent), shapes, static_cast<unsigned long long>(frames_expected));
        printf("wire from %s: %llu frames, %llu bytes; from %s: %llu frames, %llu bytes\n", a.label,
               static_cast<unsigned long long>(wire_from_a.frames), static_cast<unsigned long long>(wire_from_a.bytes),
               b.label, static_cast<unsigned long long>(wire_from_b.frames),
               static_cast<unsigned long long>(wire_from_b.bytes));
        printf("%s port 0 received %llu frames\n", b.label, static_cast<unsigned long long>(received_b));
        printf("virtual time %.6f s: %.0f frames/s, %.1f Mb/s on the wire\n", virtual_seconds,
               PerSecond(static_cast<double>(check.frames_a), virtual_seconds),
               PerSecond(static_cast<double>(wire_from_a.bytes + wire_from_a.frames * kWireOverhead) * 8 / 1e6,
                         virtual_seconds));
        printf("wall time %.3f s: %.0f lists/s, %.0f frames/s, %.1f MB/s\n", wall_seconds,
               PerSecond(static_cast<double>(nbls_sent), wall_seconds),
               PerSecond(static_cast<double>(check.frames_a), wall_seconds),
               PerSecond(static_cast<double>(check.bytes_a) / 1e6, wall_seconds));
        printf("completed: %llu with success, %llu with an error\n", static_cast<unsigned long long>(completions.ok),
               static_cast<unsigned long long>(completions.failed));
        printf("checksums: %llu bad; frames over the MTU: %llu\n",
               static_cast<unsigned long long>(check.bad_checksums), static_cast<unsigned long long>(check.oversize));
        if (!pcap.empty()) printf("capture: %s\n", pcap.c_str());
    }
    for (const std::string& f : check.first_faults) fprintf(stderr, "g7sim traffic: %s\n", f.c_str());
    if (completions.failed != 0)
        fprintf(stderr, "g7sim traffic: %llu list(s) completed with an error (first %#x)\n",
                static_cast<unsigned long long>(completions.failed), static_cast<unsigned>(completions.first_failure));
    for (const std::string& f : failed_shapes) fprintf(stderr, "g7sim traffic:   failed %s\n", f.c_str());
    if (ok && completions.ok + completions.failed != nbls_sent)
        fprintf(stderr, "g7sim traffic: %llu list(s) sent, %llu completed\n",
                static_cast<unsigned long long>(nbls_sent),
                static_cast<unsigned long long>(completions.ok + completions.failed));
    if (ok && check.frames_a != frames_expected)
        fprintf(stderr, "g7sim traffic: the wire carried %llu frames, %llu expected\n",
                static_cast<unsigned long long>(check.frames_a), static_cast<unsigned long long>(frames_expected));
    for (const auto& f : findings) fprintf(stderr, "verifier: %s: %s\n", f.kind.c_str(), f.text.c_str());

    const bool passed = ok && !stalled && completions.failed == 0 && completions.ok == nbls_sent &&
                        check.frames_a == frames_expected && check.bad_checksums == 0 && check.oversize == 0 &&
                        findings.empty();
    printf("traffic %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace g7sim
