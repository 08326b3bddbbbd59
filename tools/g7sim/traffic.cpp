// The traffic scenario: two machines, each with qvg7ndis and one adapter, their port 0
// joined back to back by a wire. Machine A sends a mix of frames through NDIS (small
// and full-size, checksum offload requests, large sends over IPv4 and IPv6, VLAN tags
// and priorities, VXLAN and NVGRE frames, large ones where the chip offloads them),
// recycling each list from its send completion, paced at the link's speed on the shared
// virtual clock and held back while B has too many frames still to indicate (so that B
// never runs out of receive buffers and every frame can be accounted for). Every frame
// on the wire has its checksums checked and its size held to the MTU; B's NDIS checks
// every list it is handed against what A put on the wire (exactly, or per TCP flow when
// B coalesces) and gives it back at once. With receive-side scaling (the default), B
// sets its RSS parameters through the OID first; every shape is a flow of its own, and
// the run shows what each of B's receive queues indicated. B turns NVGRE and VXLAN
// offload on through its OID too: on G7 and G8 its driver programs the filters that
// steer tunnelled frames to its encapsulation queue, which sends them once round the
// loopback channel so that they come back hashed on their inner frame; the run shows
// that queue and fails unless every tunnelled frame went through it. With --vmq N, B
// gives N virtual machines a VM queue each (through the virtual switch's OIDs, every
// other one splitting each frame's header off), with a filter for the machine's
// address; A sends a few flows to each of those addresses too, the run shows what each
// VM queue was handed, and B frees the queues at the end. The run fails on a bad
// checksum, a list completed with an error, a frame lost, changed or invented, a frame
// count that does not add up, a list NDIS still holds, RSS that indicates a list on
// another processor than its table names or leaves flows the table spreads on fewer
// queues, a VM's frame that goes up on another queue or a freed VM queue that leaves
// anything behind, a device fault or a verifier finding. Each TCP flow's sequence goes
// on from one sending of its list to the next, so a capture of the wire reads as clean
// streams.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_send.h"
#include "g7/pcap.h"
#include "receive_queues.h"
#include "scenarios.h"
#include "vm_queues.h"

namespace g7sim {

namespace {

constexpr size_t kMtu = 1500;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
// The large-send size the adapter advertises (MaxOffLoadSize) bounds what a stack hands it.
constexpr size_t kLsoPayload = 63000;
constexpr size_t kWindow = 256;  // lists in flight at most
constexpr size_t kBurst = 8;     // lists per send call
// Frames on their way to B's NDIS at most: well within one receive queue's free list.
constexpr uint64_t kFrameWindow = 256;
// B turns receive-side scaling on before the traffic unless --rss off.
constexpr bool kReceiveScalingByDefault = true;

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

// A shape made ready to send: the frames of its net buffers, the list's info slots and
// what the wire should carry for it.
g7::PacedList Prepare(const Shape& shape)
{
    g7::SendOffloads offloads;
    offloads.checksums = shape.offload_checksums;
    offloads.mss = shape.mss;
    offloads.vlan_id = shape.vlan_id;
    offloads.priority = shape.priority;
    return g7::MakePacedList(shape.flow, offloads, shape.nbs, shape.mdl_lengths);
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
    // Each shape its own flow, so that receive-side scaling has flows to spread.
    s.src_port = static_cast<uint16_t>(40000 + seed);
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

std::vector<Shape> Mix(bool encapsulation_offload, const std::array<uint8_t, 6>& src,
                       const std::array<uint8_t, 6>& dst)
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
    // Tunnelled frames; segmentation left to the adapter where it offloads tunnels.
    uint8_t seed = 16;
    auto tunnel = [&](const char* name, g7::FrameFields::Encap encap, int outer, int inner, size_t payload,
                      ULONG mss) {
        // Inner flows of their own: a capture reads each tunnel's TCP stream apart.
        Shape t = Make(name, Flow(inner, tcp, payload, seed++, src, dst));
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
    tunnel("nvgre6 tcp6 700", g7::FrameFields::Encap::Nvgre, 6, 6, 700, 0);
    if (!encapsulation_offload) return mix;
    tunnel("vxlan4 lso 30000", g7::FrameFields::Encap::Vxlan, 4, 4, 30000, 1400);
    tunnel("nvgre6 lso 20000", g7::FrameFields::Encap::Nvgre, 6, 6, 20000, 1380);
    return mix;
}

// Whether a frame is VXLAN (UDP to 4789) or NVGRE (IP protocol 47), over IPv4 or IPv6.
bool Tunnelled(const uint8_t* f, size_t length)
{
    size_t l3 = 14;
    if (length < l3) return false;
    USHORT type = static_cast<USHORT>(f[12] << 8 | f[13]);
    if (type == 0x8100 && length >= 18) {
        type = static_cast<USHORT>(f[16] << 8 | f[17]);
        l3 += 4;
    }
    uint8_t protocol;
    size_t l4;
    if (type == 0x0800 && length >= l3 + 20) {
        protocol = f[l3 + 9];
        l4 = l3 + static_cast<size_t>(f[l3] & 0x0f) * 4;
    } else if (type == 0x86DD && length >= l3 + 40) {
        protocol = f[l3 + 6];
        l4 = l3 + 40;
    } else {
        return false;
    }
    if (protocol == g7::kIpProtoGre) return true;
    return protocol == g7::kIpProtoUdp && length >= l4 + 4 && (f[l4 + 2] << 8 | f[l4 + 3]) == 4789;
}

// What the wire saw, checked as it passes.
struct WireCheck {
    std::mutex lock;
    uint64_t frames_a = 0, bytes_a = 0, frames_b = 0, tunnelled_a = 0;
    uint64_t bad_checksums = 0, oversize = 0;
    // With --vmq: the VMs' addresses, and the frames A sent to them (their filters steer
    // them as well).
    std::vector<std::array<uint8_t, 6>> vm_macs;
    uint64_t to_vms_a = 0;
    std::vector<std::string> first_faults;

    void See(bool from_a, const uint8_t* frame, size_t length)
    {
        // Per frame: no text unless a check fails.
        const bool valid = g7::ChecksumsValid(frame, length);
        // A frame of the MTU, its Ethernet header and one tag at most.
        const bool too_long = length > kMtu + kEthernetHeader + kVlanTag;
        std::lock_guard<std::mutex> g(lock);
        if (!from_a) {
            frames_b++;
            return;
        }
        frames_a++;
        bytes_a += length;
        if (Tunnelled(frame, length)) tunnelled_a++;
        for (const auto& mac : vm_macs)
            if (length >= 6 && memcmp(frame, mac.data(), 6) == 0) to_vms_a++;
        if (!valid) {
            bad_checksums++;
            if (first_faults.size() < 8) {
                std::string why;
                g7::ChecksumsValid(frame, length, &why);
                first_faults.push_back("frame " + std::to_string(frames_a) + ": " + why);
            }
        }
        if (too_long) {
            oversize++;
            if (first_faults.size() < 8)
                first_faults.push_back("frame " + std::to_string(frames_a) + ": " + std::to_string(length) +
                                       " bytes exceed the MTU");
        }
    }
};

// Flows to each virtual machine's address: small and full TCP over IPv4, UDP over IPv6.
void AddVmFlows(std::vector<Shape>* mix, std::deque<std::string>* names, const std::vector<VmQueue>& queues,
                const std::array<uint8_t, 6>& src)
{
    for (const VmQueue& q : queues) {
        const uint8_t seed = static_cast<uint8_t>(64 + 3 * q.id);
        const struct {
            const char* what;
            int ip;
            uint8_t l4;
            size_t payload;
        } flows[] = {{"tcp4 1000", 4, g7::kIpProtoTcp, 1000},
                     {"udp6 400", 6, g7::kIpProtoUdp, 400},
                     {"tcp4 full", 4, g7::kIpProtoTcp, kMtu - 40}};
        for (size_t i = 0; i < 3; i++) {
            names->push_back("vm" + std::to_string(q.id) + " " + flows[i].what);
            mix->push_back(Make(names->back().c_str(),
                                Flow(flows[i].ip, flows[i].l4, flows[i].payload, static_cast<uint8_t>(seed + i), src,
                                     q.mac),
                                i == 0));
        }
    }
}

std::string MacText(const std::array<uint8_t, 6>& m)
{
    char text[24];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

double PerSecond(double amount, double seconds) { return seconds > 0 ? amount / seconds : 0.0; }

std::string Megabytes(uint64_t bytes)
{
    char text[32];
    snprintf(text, sizeof(text), "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// The capture's size bound unless --pcap-limit sets another, and the least it may be.
constexpr uint64_t kDefaultCaptureBound = 1000ull * 1000 * 1000;
constexpr uint64_t kLeastCaptureBound = 100 * 1000;

Result RunTraffic(const Options& options)
{
    g7::ChipGeneration chip = g7::ChipGeneration::G9;
    int count = 10000, seconds = 0;
    bool coalescing = false;
    bool scaling = kReceiveScalingByDefault;
    int vm_queues = 0;
    uint64_t capture_bound = kDefaultCaptureBound;
    std::string error;
    if (!options.Chip("--chip", &chip, &error) || !options.Int("--count", 1, 1000000000, &count, &error) ||
        !options.Int("--seconds", 1, 3600, &seconds, &error) || !options.OnOff("--rsc", &coalescing, &error) ||
        !options.OnOff("--rss", &scaling, &error) || !options.Int("--vmq", 1, 63, &vm_queues, &error) ||
        !options.Size("--pcap-limit", kLeastCaptureBound, &capture_bound, &error))
        return UsageError("traffic", error);
    if (options.Has("--count") && options.Has("--seconds"))
        return UsageError("traffic", "--count and --seconds both say when to stop; give one of them");
    if (options.Has("--pcap-limit") && !options.Has("--pcap"))
        return UsageError("traffic", "--pcap-limit bounds the capture of --pcap FILE; give --pcap too");

    // The link the adapters' ports report, which paces the sender.
    const ULONG link_mbps = std::max<ULONG>(g7::DefaultBusChildConfig(chip).link_speed_mbps, 1000);
    // The capture file is made before any machine boots, so a path that cannot be
    // written costs nothing.
    std::shared_ptr<g7::PcapFile> capture;
    if (options.Has("--pcap")) {
        capture = g7::PcapFile::Create(options.Value("--pcap"), capture_bound, &error);
        if (capture == nullptr) return UsageError("traffic", error);
        if (seconds > 0) {
            const uint64_t per_second = static_cast<uint64_t>(link_mbps) * 1000 * 1000 / 8;
            fprintf(stderr,
                    "g7sim traffic: note: at %u Gb/s the capture grows by about %s per simulated second (%s for %d "
                    "s); it stops at %s, where the run ends (--pcap-limit SIZE raises the bound)\n",
                    link_mbps / 1000, SizeText(per_second).c_str(), SizeText(per_second * seconds).c_str(), seconds,
                    SizeText(capture_bound).c_str());
        }
    }

    // The chips whose transmit path offloads VXLAN and NVGRE frames (large sends, inner
    // checksums); G7 sends them as they are.
    const bool encapsulation_offload = chip != g7::ChipGeneration::G7;
    // G7 and G8 steer tunnelled frames to an encapsulation queue by filters; G9 handles
    // them itself.
    const bool steering = chip != g7::ChipGeneration::G9;
    g7::BackToBackOptions pair_options;
    pair_options.chip = chip;
    pair_options.keywords = {{"*EncapsulatedPacketTaskOffload", 1},
                             {"*EncapsulatedPacketTaskOffloadNvgre", 1},
                             {"*EncapsulatedPacketTaskOffloadVxlan", 1}};
    // Coalescing is off unless asked for, so that B's lists compare frame for frame.
    pair_options.receiver_keywords = {{"*RSCIPv4", coalescing ? 1u : 0u}, {"*RSCIPv6", coalescing ? 1u : 0u}};
    // Coalescing merges the segments of a flow that one receive pass finds together:
    // with interrupt moderation B's queue interrupts after a few frames or microseconds,
    // not per frame, so a large send's segments reach one pass.
    if (coalescing) {
        pair_options.receiver_keywords.push_back({"*InterruptModeration", 1});
        pair_options.receiver_keywords.push_back({"RxCoalesceThreshold", 16});
    }
    // With RSS, B gets a receive queue per processor for the table to spread over.
    if (scaling)
        pair_options.receiver_keywords.push_back({"*NumRSSQueues", static_cast<ULONG>(pair_options.processors)});
    if (vm_queues > 0) {
        pair_options.receiver_keywords.push_back({"*VMQ", 1});
        pair_options.receiver_keywords.push_back({"*VMQLookaheadSplit", 1});
        pair_options.prepare = [](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
            if (receiver) PrepareForVmQueues(machine, child);
        };
    }

    Outcome outcome("traffic");
    g7::BackToBack pair;
    std::string why;
    bool ok = pair.Start(pair_options, &why);
    if (!ok) outcome.Fail(why);
    g7::BackToBackHost& a = pair.a();
    g7::BackToBackHost& b = pair.b();

    WireCheck check;
    g7::PacedSendResult sent;
    size_t shapes = 0;
    g7::BackToBack::LinkCounters wire_from_a, wire_from_b;
    g7::SimReceiveCounters engine_b;
    g7::NdisReceiveCounters ndis_b;
    g7::ReceiveCheck::Totals received;
    std::vector<std::string> receive_faults;
    std::map<ULONG, uint64_t> by_processor;  // B's lists by the processor whose DPC indicated them
    std::vector<std::string> failed_shapes;
    std::vector<ReceiveQueueCount> queues_b;
    EncapsulationQueueCount encap_b;
    // With RSS: B's hashed lists, those indicated on another processor than the
    // indirection table names for their hash, the flows as their hashes tell them
    // apart, and the processors the table names for those flows.
    uint64_t hashed_lists = 0, misplaced_lists = 0;
    std::set<unsigned long> hashes;
    std::set<unsigned> named_processors;
    uint64_t unhashed_lists = 0;
    // Without an encapsulation queue RSS sees a tunnelled frame's outer headers: B's
    // tunnelled lists hashed on their outer IP addresses, on another hash, or not at all.
    uint64_t tunnel_outer_hash = 0, tunnel_other_hash = 0, tunnel_unhashed = 0;
    std::vector<std::vector<uint8_t>> tunnel_frames;  // the observer's copy of a list's frames
    size_t rss_slots = 0;  // B's VI's RSS slots
    // With --vmq: B's VM queues and what each was handed; lists for B's own address that
    // went up as a VM queue's.
    std::vector<VmQueue> vms;
    std::deque<std::string> vm_shape_names;
    uint64_t own_elsewhere = 0;
    bool vms_freed = true;
    std::string vms_teardown;  // what freeing the VM queues left, printed with the summary

    if (ok) {
        std::unique_ptr<g7::ReceiveCheck> receiver;
        std::mutex by_processor_lock;
        {
            g7::MachineScope scope(*b.machine);
            if (scaling) {
                const bool set = EnableReceiveScaling(b.adapter, pair_options.processors, &why);
                printf("%s: %s\n", b.label.c_str(), why.c_str());
                if (!set) outcome.Fail(b.label + " refused its RSS parameters: " + why);
                const bool programmed = set && ReceiveScalingProgrammed(b.adapter, b.sim(), &why, &rss_slots);
                if (set) printf("%s's adapter: %s\n", b.label.c_str(), why.c_str());
                if (set && !programmed) outcome.Fail(b.label + "'s adapter does not hash as asked: " + why);
                ok = set && programmed;
            }
            const bool encap_on = EnableEncapsulation(b.adapter, &why);
            printf("%s: %s\n", b.label.c_str(), why.c_str());
            if (!encap_on) outcome.Fail(b.label + " refused NVGRE and VXLAN offload: " + why);
            b.machine->Drain();
            encap_b = EncapsulationQueue(b.adapter);
            if (encap_b.present)
                printf("%s's adapter: %u of 3 steering filters valid for its encapsulation queue (id %u)\n",
                       b.label.c_str(), encap_b.filters, encap_b.queue_id);
            if (encap_on && steering && encap_b.filters != 3)
                outcome.Fail(Printf("%u of the 3 filters that steer %s's tunnelled frames are valid", encap_b.filters,
                                    b.label.c_str()));
            ok = ok && encap_on && (!steering || encap_b.filters == 3);
            if (ok && vm_queues > 0) {
                const bool set = SetUpVmQueues(b.adapter, static_cast<unsigned>(vm_queues), pair_options.processors,
                                               &vms, &why);
                printf("%s: %s\n", b.label.c_str(), why.c_str());
                if (!set) outcome.Fail(b.label + ": " + why);
                ok = set;
                std::lock_guard<std::mutex> g(check.lock);
                for (const VmQueue& q : vms) check.vm_macs.push_back(q.mac);
            }
            receiver = std::make_unique<g7::ReceiveCheck>(b.adapter);
            const int processors = pair_options.processors;
            const std::array<uint8_t, 6> own = b.mac();
            receiver->SetObserver([&, processors, rss_slots, own](const g7::NdisReceiveIndication& indication) {
                const ULONG cpu = KeGetCurrentProcessorNumberEx(nullptr);
                std::lock_guard<std::mutex> g(by_processor_lock);
                by_processor[cpu] += indication.count;
                for (PNET_BUFFER_LIST nbl = indication.chain; !steering && nbl != nullptr;
                     nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                    if (g7::NdisReceivedFramesInto(nbl, &tunnel_frames) == 0 ||
                        !Tunnelled(tunnel_frames[0].data(), tunnel_frames[0].size()))
                        continue;
                    const ULONG type = scaling ? NET_BUFFER_LIST_GET_HASH_TYPE(nbl) : 0;
                    if (type == 0) tunnel_unhashed++;
                    else if (type == NDIS_HASH_IPV4 || type == NDIS_HASH_IPV6) tunnel_outer_hash++;
                    else tunnel_other_hash++;
                }
                for (PNET_BUFFER_LIST nbl = indication.chain; !vms.empty() && nbl != nullptr;
                     nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                    NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
                    filtering.Value = NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo);
                    const std::vector<std::vector<uint8_t>> frames = g7::NdisReceivedFrames(nbl);
                    if (frames.empty() || frames[0].size() < 6) continue;
                    const unsigned queue = filtering.FilteringInfo.QueueId;
                    if (memcmp(frames[0].data(), own.data(), 6) == 0 && queue != 0) own_elsewhere++;
                    CountVmQueueList(&vms, queue, frames[0].data());
                }
                for (PNET_BUFFER_LIST nbl = indication.chain; scaling && nbl != nullptr;
                     nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
                    if (NET_BUFFER_LIST_GET_HASH_TYPE(nbl) == 0) {
                        unhashed_lists++;
                        continue;
                    }
                    hashed_lists++;
                    const unsigned long hash = NET_BUFFER_LIST_GET_HASH_VALUE(nbl);
                    const unsigned named = ReceiveScalingProcessor(hash, processors, rss_slots);
                    if (named != cpu) misplaced_lists++;
                    hashes.insert(hash);
                    named_processors.insert(named);
                }
            });
        }
        g7::MachineScope scope(*a.machine);
        g7::ReceiveCheck* expect = receiver.get();
        pair.SetFrameObserver([&check, expect](bool from_a, const uint8_t* f, size_t n) {
            check.See(from_a, f, n);
            if (from_a) expect->Expect(f, n);
        });
        if (capture != nullptr) pair.CaptureTo(capture);

        std::vector<Shape> mix = Mix(encapsulation_offload, a.mac(), b.mac());
        AddVmFlows(&mix, &vm_shape_names, vms, a.mac());
        std::vector<g7::PacedList> lists;
        for (const Shape& s : mix) lists.push_back(Prepare(s));
        shapes = mix.size();
        printf("%s -> %s: %s adapters back to back at %u Mb/s; %zu frame shapes%s, each with ports or addresses of "
               "its own; %s receive coalescing %s, receive-side scaling %s\n",
               a.label.c_str(), b.label.c_str(), g7::ChipGenerationName(chip), link_mbps, mix.size(),
               encapsulation_offload ? " (VXLAN and NVGRE included)"
                                     : " (VXLAN and NVGRE included, small ones only: the G7 does not offload them)",
               b.label.c_str(), coalescing ? "on" : "off",
               scaling ? "on (Toeplitz over IPv4, TCP/IPv4, IPv6, TCP/IPv6; 128 entries over every processor)"
                       : "off");

        g7::PacedSendOptions paced;
        paced.lists = static_cast<uint64_t>(count);
        paced.duration = seconds > 0 ? g7::Seconds(seconds) : 0;
        paced.link_mbps = link_mbps;
        paced.list_window = kWindow;
        paced.burst = kBurst;
        paced.frame_window = kFrameWindow;
        Progress progress("traffic");
        const g7::Ticks start = a.machine->Now();
        paced.keep_sending = [&](const g7::PacedSendResult& so_far) {
            progress.Tick([&] {
                const double simulated = static_cast<double>(a.machine->Now() - start) / g7::kTicksPerSecond;
                const std::string lists_sent = seconds > 0 ? Printf("%llu lists", U(so_far.lists_sent))
                                                           : Printf("%llu of %d lists", U(so_far.lists_sent), count);
                const std::string time = seconds > 0 ? Printf("%.6f of %d s simulated", simulated, seconds)
                                                     : Printf("%.6f s simulated", simulated);
                return Printf("%s, %llu frames sent, %llu received intact; %s, %.0f s wall", lists_sent.c_str(),
                              U(so_far.frames_sent), U(receiver->totals().matched_frames), time.c_str(),
                              progress.wall_seconds());
            });
            return !Interrupted() && (capture == nullptr || (!capture->full() && capture->error().empty()));
        };
        if (ok) sent = g7::SendPaced(pair, receiver.get(), lists, paced);
        progress.End();
        for (const auto& [index, n] : sent.failures_by_list)
            failed_shapes.push_back(std::string(mix[index].name) + ": " + std::to_string(n));
        pair.Drain();
        wire_from_a = pair.FromA();
        wire_from_b = pair.FromB();
        received = receiver->totals();
        receive_faults = receiver->faults();
        {
            g7::MachineScope scope_b(*b.machine);
            receiver.reset();
            ndis_b = g7::NdisReceiveCountersOf(b.adapter);
            engine_b = b.sim().ReceiveCounters();
            queues_b = ReceiveQueueCounts(b.adapter);
            encap_b = EncapsulationQueue(b.adapter);
            if (!vms.empty()) {
                vms_freed = TearDownVmQueues(b.adapter, vms, &why);
                vms_teardown = why;
            }
        }
    }

    std::vector<g7::VerifierFinding> findings = pair.Stop();

    size_t busy_queues = 0;
    for (const ReceiveQueueCount& q : queues_b) busy_queues += q.frames != 0 ? 1 : 0;
    if (sent.lists_sent > 0) {
        printf("sent %llu lists (%zu of the %zu shapes): %llu frames, %s on the wire; completed %llu, %llu with an "
               "error\n",
               U(sent.lists_sent), static_cast<size_t>(std::min<uint64_t>(sent.lists_sent, shapes)), shapes,
               U(wire_from_a.frames), Megabytes(wire_from_a.bytes).c_str(),
               U(sent.completed_ok + sent.completed_failed), U(sent.completed_failed));
        printf("%s's adapter: %llu frames from the wire, %llu back from its loopback channel, %llu delivered, %llu "
               "dropped (no buffer %llu, filtered %llu, oversize %llu)\n",
               b.label.c_str(), U(engine_b.frames - engine_b.loopback), U(engine_b.loopback), U(engine_b.delivered),
               U(engine_b.no_buffer + engine_b.filtered + engine_b.no_queue + engine_b.oversize + engine_b.runt),
               U(engine_b.no_buffer), U(engine_b.filtered), U(engine_b.oversize));
        printf("%s NDIS: %llu lists in %llu indications (%llu coalesced), %llu returned, %llu held\n", b.label.c_str(),
               U(ndis_b.nbls), U(ndis_b.indications), U(received.coalesced_lists), U(ndis_b.returned), U(ndis_b.held));
        std::string cpus;
        for (const auto& [cpu, n] : by_processor) cpus += " cpu" + std::to_string(cpu) + ":" + std::to_string(n);
        printf("%s lists by receiving processor:%s\n", b.label.c_str(), cpus.c_str());
        if (scaling) {
            std::string named;
            for (unsigned cpu : named_processors) named += (named.empty() ? "" : ", ") + std::to_string(cpu);
            printf("%s RSS placement: %llu hashed lists of %zu flows (a flow is a hash value: shapes that differ only "
                   "where the hash does not look share one), which the indirection table puts on processor(s) %s; "
                   "%llu on another processor than the table names; %llu lists without a hash (UDP: the adapter hashes "
                   "it with its ports, a type not among those set, so the driver indicates none)\n",
                   b.label.c_str(), U(hashed_lists), hashes.size(), named.empty() ? "none" : named.c_str(),
                   U(misplaced_lists), U(unhashed_lists));
        }
        for (const ReceiveQueueCount& q : queues_b)
            printf("%s receive queue %u (id %u, processor %u): %llu lists, %s\n", b.label.c_str(), q.index,
                   q.queue_id, q.processor, U(q.frames), Megabytes(q.bytes).c_str());
        {
            uint64_t segments = 0, not_eligible = 0, too_small = 0;
            for (const ReceiveQueueCount& q : queues_b) {
                segments += q.coalesced_segments;
                not_eligible += q.not_eligible;
                too_small += q.too_small;
            }
            if (coalescing) {
                printf("%s receive coalescing (interrupt moderation on: a receive pass takes a burst): %llu segment(s) "
                       "merged into the one before them, %llu list(s) carrying several; %llu frame(s) it does not take "
                       "(no TCP segment whose checksum the adapter verified: UDP, tunnelled, control)\n",
                       b.label.c_str(), U(segments), U(received.coalesced_lists), U(not_eligible + too_small));
                // Every shape sent, the large sends among them: their segments come in bursts of one flow.
                if (segments == 0 && sent.lists_sent >= shapes)
                    outcome.Fail(b.label + "'s receive coalescing merged no segment of the large sends' bursts");
            }
        }
        for (const VmQueue& q : vms)
            printf("%s VM queue %u (VM %s, processor %u%s): %llu lists for its VM, %llu of them on another queue\n",
                   b.label.c_str(), q.id, MacText(q.mac).c_str(), q.processor, q.split ? ", lookahead split" : "",
                   U(q.frames), U(q.elsewhere));
        if (!vms.empty()) printf("%s, after the sending: %s\n", b.label.c_str(), vms_teardown.c_str());
        if (encap_b.present)
            printf("%s encapsulation queue (id %u): filters steered %llu frames, for %llu tunnelled ones sent%s; %llu "
                   "sent round the loopback channel, %llu dropped\n",
                   b.label.c_str(), encap_b.queue_id, U(engine_b.steered), U(check.tunnelled_a),
                   vms.empty() ? "" : (" and " + std::to_string(check.to_vms_a) + " to the VMs").c_str(),
                   U(encap_b.forwarded), U(encap_b.dropped));
        else if (!scaling)
            printf("%s: %llu tunnelled frames, taken without a hash like every frame (RSS off; no encapsulation queue "
                   "on %s)\n",
                   b.label.c_str(), U(check.tunnelled_a), g7::ChipGenerationName(chip));
        else
            printf("%s: %llu tunnelled frames, hashed as their outer headers show (no encapsulation queue on %s): %llu on "
                   "their outer IP addresses (NVGRE), %llu without a hash (VXLAN, whose outer header is UDP)%s\n",
                   b.label.c_str(), U(check.tunnelled_a), g7::ChipGenerationName(chip), U(tunnel_outer_hash),
                   U(tunnel_unhashed),
                   tunnel_other_hash != 0 ? Printf(", %llu on another hash", U(tunnel_other_hash)).c_str() : "");
        printf("checked: %llu of %llu frames arrived intact (%s), %llu missing, %llu unexpected, %llu flagged bad\n",
               U(received.matched_frames), U(received.expected_frames), Megabytes(received.matched_bytes).c_str(),
               U(received.missing()), U(received.unexpected), U(received.checksum_flagged));
        printf("wire checks: %llu bad checksums, %llu frames over the MTU; %llu frames from %s\n",
               U(check.bad_checksums), U(check.oversize), U(wire_from_b.frames), b.label.c_str());
        printf("virtual time %.6f s: %.0f frames/s, %.1f Mb/s; wall time %.3f s: %.0f frames/s\n", sent.virtual_seconds,
               PerSecond(static_cast<double>(check.frames_a), sent.virtual_seconds),
               PerSecond(static_cast<double>(wire_from_a.bytes + wire_from_a.frames * g7::kLinkFrameOverhead) * 8 / 1e6,
                         sent.virtual_seconds),
               sent.wall_seconds, PerSecond(static_cast<double>(check.frames_a), sent.wall_seconds));
    }
    if (capture != nullptr) {
        const bool closed = capture->Close(&why);
        printf("capture: %s, %llu frames, %s%s\n", capture->path().c_str(), U(capture->records()),
               SizeText(capture->size()).c_str(),
               capture->full() ? Printf(" (stopped at its bound of %s)", SizeText(capture->size_bound()).c_str()).c_str()
                               : "");
        if (!closed) outcome.Fail(why);
        else if (sent.stopped && capture->full() && !Interrupted())
            outcome.Stopped("ended early: the capture reached its bound of " + SizeText(capture->size_bound()) +
                            "; --pcap-limit raises it");
    }

    // Each failure on stderr as found; the first is the summary's reason.
    for (const std::string& f : check.first_faults) outcome.Fail("wire: " + f);
    for (const std::string& f : receive_faults) outcome.Fail(b.label + ": " + f);
    if (sent.stalled) outcome.Fail("stalled: " + sent.stall_reason);
    if (sent.completed_failed != 0)
        outcome.Fail(Printf("%llu list(s) completed with an error (first %#x)", U(sent.completed_failed),
                            static_cast<unsigned>(sent.first_failure)));
    for (const std::string& f : failed_shapes) fprintf(stderr, "g7sim traffic:   failed %s\n", f.c_str());
    if (ok && sent.completed_ok + sent.completed_failed != sent.lists_sent)
        outcome.Fail(Printf("%llu list(s) sent, %llu completed", U(sent.lists_sent),
                            U(sent.completed_ok + sent.completed_failed)));
    if (ok && check.frames_a != sent.frames_sent)
        outcome.Fail(Printf("the wire carried %llu frames, %llu expected", U(check.frames_a), U(sent.frames_sent)));
    if (ok && received.expected_frames != check.frames_a)
        outcome.Fail(Printf("%llu frames crossed the wire, the check expected %llu", U(check.frames_a),
                            U(received.expected_frames)));
    if (ok && received.missing() != 0)
        outcome.Fail(Printf("%llu frame(s) sent to %s never reached its NDIS", U(received.missing()), b.label.c_str()));
    if (ok && received.unexpected != 0)
        outcome.Fail(Printf("%s's NDIS was handed %llu list(s) that match nothing sent", b.label.c_str(),
                            U(received.unexpected)));
    if (ok && received.checksum_flagged != 0)
        outcome.Fail(Printf("%s's adapter flagged %llu intact list(s) with a bad checksum", b.label.c_str(),
                            U(received.checksum_flagged)));
    if (ok && ndis_b.held != 0) outcome.Fail(Printf("NDIS still holds %llu list(s) of %s", U(ndis_b.held), b.label.c_str()));
    if (ok && ndis_b.nbls != ndis_b.returned)
        outcome.Fail(Printf("%s's NDIS was handed %llu lists and gave back %llu", b.label.c_str(), U(ndis_b.nbls),
                            U(ndis_b.returned)));
    // RSS is asked only what the flows B received can show: that each list came up on
    // the processor the table names for its hash, and that flows the table puts on
    // several processors were indicated by as many queues.
    if (ok && scaling && sent.lists_sent > 0 && hashed_lists == 0)
        outcome.Fail("receive-side scaling on, yet " + b.label + " was handed no list with a hash");
    if (ok && misplaced_lists != 0)
        outcome.Fail(Printf("%llu of %s's hashed lists came up on another processor than the indirection table names",
                            U(misplaced_lists), b.label.c_str()));
    if (ok && scaling && busy_queues < named_processors.size())
        outcome.Fail(Printf("the indirection table puts the %zu flows %s received on %zu processors, yet only %zu of "
                            "its %zu receive queues indicated frames",
                            hashes.size(), b.label.c_str(), named_processors.size(), busy_queues, queues_b.size()));
    // On G7 and G8 every tunnelled frame goes through the encapsulation queue once (and a
    // run that sent every shape sent tunnels); the VM queues' filters steer the frames to
    // the VMs.
    if (ok && steering &&
        ((sent.lists_sent >= shapes && check.tunnelled_a == 0) ||
         engine_b.steered != check.tunnelled_a + check.to_vms_a || encap_b.forwarded != check.tunnelled_a))
        outcome.Fail(Printf("%llu tunnelled frames and %llu to VMs sent, %llu steered by %s's filters and %llu sent "
                            "round its loopback channel",
                            U(check.tunnelled_a), U(check.to_vms_a), U(engine_b.steered), b.label.c_str(),
                            U(encap_b.forwarded)));
    // Every VM's lists went up on its own queue, and none of B's own on a VM's.
    for (const VmQueue& q : vms)
        if (ok && (q.elsewhere != 0 || (q.frames == 0 && sent.lists_sent >= shapes)))
            outcome.Fail(Printf("VM queue %u took %llu of its VM's lists, %llu went up on another queue", q.id,
                                U(q.frames), U(q.elsewhere)));
    if (ok && own_elsewhere != 0)
        outcome.Fail(Printf("%llu list(s) for %s's own address went up as a VM queue's", U(own_elsewhere),
                            b.label.c_str()));
    if (!vms_freed) outcome.Fail(b.label + "'s VM queues were not all given back: " + vms_teardown);
    for (const auto& f : findings) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

}  // namespace g7sim
