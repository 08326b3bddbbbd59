// Two machines, each with qvg7ndis loaded from its image and one adapter, their port 0
// joined back to back, on one virtual clock; what g7sim's traffic scenario and the
// two-machine receive tests start from. Header-only: the tools and tests that use it
// link the platform and load the driver image.
//
//   g7::BackToBack pair;
//   std::string why;
//   if (!pair.Start(g7::BackToBackOptions{}, &why)) ...;
//   g7::ReceiveCheck check(pair.b().adapter);     // B's indications checked and returned
//   pair.SetFrameObserver(...check.Expect(...) for A's frames...);
//   ... send from A through NDIS ...
//   std::vector<g7::VerifierFinding> findings = pair.Stop();
//
// The machines are joined by a g7::Wire, which keeps what a port transmits until Pump()
// hands it to the other port on a thread of the receiving machine (SendPaced pumps after
// every step of the clock).
//
// ReceiveCheck compares what the receiving NDIS saw with what the sending port put on
// the wire: every frame exactly (its 802.1Q tag may travel in the list's information
// instead of the bytes), or, for a list that holds coalesced TCP segments, each
// segment's payload at its sequence number within its flow.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <tuple>
#include <utility>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_receive.h"
#include "g7/ndis_send.h"
#include "g7/netio.h"
#include "g7/registry.h"
#include "g7/wire.h"
#include <ndis.h>

namespace g7 {

struct BackToBackOptions {
    ChipGeneration chip = ChipGeneration::G9;
    int processors = 4;
    // System worker threads of each machine (Windows grows its pool as work blocks; the
    // platform's is fixed, so a driver whose work items wait on further work items
    // needs room for them).
    int worker_threads = 2;
    // Registry keywords of both adapters, then of the receiving one (B) only.
    std::vector<std::pair<std::string, ULONG>> keywords;
    std::vector<std::pair<std::string, ULONG>> receiver_keywords;
    // The bus reports both functions able to stamp in hardware (child record +0x128).
    bool ptp_capable = false;
    // Called for each machine (receiver: B) before its bus child is made and its driver
    // loads: what the child offers, what the machine's NDIS has.
    std::function<void(Machine& machine, BusChildConfig& child, bool receiver)> prepare;
    // Called for each machine's configuration before it is made (receiver: B): its
    // processor groups and NUMA nodes, say. The shared clock is set after it.
    std::function<void(MachineConfig& config, bool receiver)> configure;
};

// One machine of the pair.
struct BackToBackHost {
    std::string label;
    std::unique_ptr<Machine> machine;
    std::unique_ptr<BusChild> bus;
    std::unique_ptr<DriverImage> image;
    NdisAdapter* adapter = nullptr;

    SimAdapter& sim() { return bus->adapter(); }
    std::array<uint8_t, 6> mac() const
    {
        std::array<uint8_t, 6> m{};
        memcpy(m.data(), bus->config().mac_address, 6);
        return m;
    }
};

// Addresses interface Index of Host's machine (the one NDIS gave Host's adapter): the
// interface with the adapter's MAC when the machine has none of that index yet, each of
// Ips with prefix length Prefix on it, and Peer's MAC as the reachable neighbour of each
// of PeerIps.
inline void AddressInterface(BackToBackHost& host, NET_IFINDEX index, const std::vector<const char*>& ips,
                             UINT8 prefix, const BackToBackHost& peer, const std::vector<const char*>& peer_ips)
{
    MachineScope scope(*host.machine);
    if (!NetInterfaceMacAddress(*host.machine, index)) {
        NetInterfaceConfig itf;
        itf.index = index;
        itf.mac = host.mac();
        AddNetInterface(*host.machine, itf);
    }
    for (const char* ip : ips) AddUnicastAddress(*host.machine, index, InetAddress(ip), prefix);
    for (const char* ip : peer_ips) SetNeighbour(*host.machine, index, InetAddress(ip), NeighbourReachable(peer.mac()));
}

class BackToBack {
public:
    BackToBack()
    {
        a_.label = "host-a";
        b_.label = "host-b";
    }
    ~BackToBack()
    {
        if (started_) Stop();
    }
    BackToBack(const BackToBack&) = delete;
    BackToBack& operator=(const BackToBack&) = delete;

    // Makes both machines, brings each adapter up (initialise, restart) and plugs the
    // wire. False, with the reason, when either does not come up; Stop() then cleans up.
    bool Start(const BackToBackOptions& options, std::string* why)
    {
        started_ = true;
        std::shared_ptr<Clock> clock = MakeClock(ClockMode::Virtual);
        UCHAR mac_last = 0x0a;
        for (BackToBackHost* h : {&a_, &b_}) {
            MachineConfig config;
            config.name = h->label;
            config.processors_per_group.assign(1, options.processors);
            config.worker_threads = options.worker_threads;
            if (options.configure) options.configure(config, h == &b_);
            config.clock = clock;
            h->machine = std::make_unique<Machine>(config);
            std::vector<std::pair<std::string, ULONG>> keywords = options.keywords;
            if (h == &b_)
                keywords.insert(keywords.end(), options.receiver_keywords.begin(), options.receiver_keywords.end());
            if (!BringUp(*h, options, h == &b_, mac_last++, keywords, why)) return false;
        }
        MachineScope scope(*a_.machine);
        wire_ = std::make_unique<Wire>(*a_.bus, 0, *b_.bus, 0);
        wire_->SetLinkSpeed(a_.bus->config().link_speed_mbps);
        return true;
    }

    // Called for every frame before it is delivered (from_a: sent by A); set it while no
    // traffic flows.
    void SetFrameObserver(std::function<void(bool from_a, const uint8_t* frame, size_t length)> observer)
    {
        wire_->SetFrameObserver(std::move(observer));
    }
    // A third station beside B (see Wire::SetStationBesideB).
    void SetStationBesideB(const uint8_t (&mac)[6], std::function<void(const uint8_t* frame, size_t length)> take)
    {
        wire_->SetStationBesideB(mac, std::move(take));
    }
    void SendFromStation(const uint8_t* frame, size_t length) { wire_->SendFromStation(frame, length); }
    // A capture of every frame both ways (see Wire::CaptureTo). False when the file
    // cannot be created.
    bool CaptureTo(const std::string& pcap_path) { return wire_->CaptureTo(pcap_path); }
    void CaptureTo(std::shared_ptr<PcapFile> file) { wire_->CaptureTo(std::move(file)); }
    using LinkCounters = Wire::Counters;
    LinkCounters FromA() const { return wire_->FromA(); }
    LinkCounters FromB() const { return wire_->FromB(); }

    BackToBackHost& a() { return a_; }
    BackToBackHost& b() { return b_; }

    // Pulls the cable between the machines and plugs it back (see Wire::Pull): both
    // drivers hear the link go down and come back at the configured speed; what is
    // sent in between is lost. Drain() afterwards lets the drivers act on it.
    void PullLink() { wire_->Pull(); }
    void ReplugLink() { wire_->Replug(); }
    bool LinkPulled() const { return wire_->pulled(); }
    // What becomes of the frames one machine sends while the links stay up (see
    // Wire::SetFlow): a peer that stops answering, or answers late.
    void SetFlow(bool from_a, Wire::Flow flow) { wire_->SetFlow(from_a, flow); }

    // Hands the frames waiting on the wire to the receiving ports, each on a thread of
    // its receiving machine. False when none waited.
    bool Pump() { return wire_->Deliver(); }

    // Lets machine time pass in steps of `step`, the wire pumped after each, until `done`
    // or `limit`. The caller stays a thread of A all along, `done` included: outside every
    // machine the shared clock could jump to a waiting thread's deadline while frames
    // still wait on the wire, and a request would time out with its answer undelivered.
    bool RunUntil(const std::function<bool()>& done, Ticks limit, Ticks step = Milliseconds(1))
    {
        MachineScope scope(*a_.machine);
        for (Ticks t = 0; t < limit; t += step) {
            if (done()) return true;
            a_.machine->Advance(step);
            Pump();
        }
        return done();
    }

    // Lets everything due on both machines run, frames on the link included. Frames
    // that keep answering each other at one instant would never settle: after
    // kMaxDrainRounds exchanges the pair is left as it is and the result is false.
    static constexpr int kMaxDrainRounds = 100000;
    bool Drain()
    {
        for (int round = 0; round < kMaxDrainRounds; round++) {
            // The wire moves inside A's scope: outside every machine the shared clock
            // could jump to a waiting thread's deadline while frames still wait on it.
            MachineScope round_scope(*a_.machine);
            for (BackToBackHost* h : {&a_, &b_}) {
                MachineScope scope(*h->machine);
                h->machine->Drain();
            }
            if (!Pump()) return true;
        }
        return false;
    }

    // Unplugs the wire, pauses, halts and removes both adapters, unloads the drivers and
    // shuts the machines down. Returns every verifier finding and device fault.
    std::vector<VerifierFinding> Stop()
    {
        std::vector<VerifierFinding> findings;
        if (!started_) return findings;
        started_ = false;
        if (wire_ != nullptr) {
            MachineScope scope(*a_.machine);
            wire_.reset();
        }
        for (BackToBackHost* h : {&a_, &b_}) TearDown(*h, &findings);
        for (BackToBackHost* h : {&a_, &b_}) {
            if (h->machine == nullptr) continue;
            std::vector<VerifierFinding> shutdown = h->machine->Shutdown();
            findings.insert(findings.end(), shutdown.begin(), shutdown.end());
        }
        return findings;
    }

private:
    static bool BringUp(BackToBackHost& h, const BackToBackOptions& options, bool receiver, UCHAR mac_last,
                        const std::vector<std::pair<std::string, ULONG>>& keywords, std::string* why)
    {
        MachineScope scope(*h.machine);
        BusChildConfig child = DefaultBusChildConfig(options.chip);
        child.mac_address[5] = mac_last;
        child.ptp_capable = options.ptp_capable;
        if (options.prepare) options.prepare(*h.machine, child, receiver);
        h.bus = std::make_unique<BusChild>(std::move(child));
        NTSTATUS status = STATUS_SUCCESS;
        h.image = DriverImage::Load(*h.machine, DriverImageDirectory() + "/qvg7ndis.sys.so", "qvg7ndis", &status);
        char text[160];
        if (h.image == nullptr) {
            snprintf(text, sizeof(text), "%s: qvg7ndis did not load (%#x)", h.label.c_str(),
                     static_cast<unsigned>(status));
            *why = text;
            return false;
        }
        NDIS_STATUS s = NdisAddDevice(*h.machine, h.image->driver_object(), h.bus->pdo(), &h.adapter);
        if (s != NDIS_STATUS_SUCCESS) {
            h.adapter = nullptr;
            snprintf(text, sizeof(text), "%s: add device failed (%#x)", h.label.c_str(), static_cast<unsigned>(s));
            *why = text;
            return false;
        }
        const std::string key = NdisAdapterKeyPath(h.adapter);
        for (const auto& [name, value] : keywords) RegistrySetDword(*h.machine, key, name, value);
        s = NdisInitializeAdapter(h.adapter);
        if (s == NDIS_STATUS_SUCCESS) s = NdisRestartAdapter(h.adapter);
        h.machine->Drain();
        if (s != NDIS_STATUS_SUCCESS) {
            snprintf(text, sizeof(text), "%s: initialise and restart failed (%#x)", h.label.c_str(),
                     static_cast<unsigned>(s));
            *why = text;
            return false;
        }
        return true;
    }

    static void TearDown(BackToBackHost& h, std::vector<VerifierFinding>* findings)
    {
        if (h.machine == nullptr) return;
        MachineScope scope(*h.machine);
        if (h.adapter != nullptr) {
            if (NdisAdapterStateOf(h.adapter) == NdisAdapterRunState::Running) NdisPauseAdapter(h.adapter);
            if (NdisAdapterStateOf(h.adapter) == NdisAdapterRunState::Paused)
                NdisHaltAdapter(h.adapter, NdisHaltDeviceDisabled);
            NdisRemoveDevice(h.adapter);
            h.adapter = nullptr;
        }
        h.machine->Drain();
        if (h.image != nullptr) {
            std::vector<VerifierFinding> unload = h.image->Unload();
            findings->insert(findings->end(), unload.begin(), unload.end());
            h.image.reset();
        }
        if (h.bus != nullptr) {
            for (const std::string& f : h.bus->adapter().Faults()) findings->push_back({"device fault", f});
            h.bus.reset();
        }
    }

    BackToBackHost a_, b_;
    std::unique_ptr<Wire> wire_;
    bool started_ = false;
};

// What the receiving side saw against what the sending side put on the wire. Expect()
// from the wire's observer, Indicated() from the receiving adapter's NDIS handler (the
// constructor installs one that checks each indication and returns its lists at once);
// any thread.
class ReceiveCheck {
public:
    struct Totals {
        uint64_t expected_frames = 0, expected_bytes = 0;  // what the wire carried towards the receiver
        uint64_t matched_frames = 0, matched_bytes = 0;    // of those, seen intact by the receiver's NDIS
        uint64_t indications = 0, lists = 0;               // what NDIS was handed
        uint64_t coalesced_lists = 0;                      // lists holding more than one segment
        uint64_t unexpected = 0;       // lists whose bytes match nothing sent (corrupt or extra)
        uint64_t checksum_flagged = 0; // lists the adapter marked with a failed checksum
        uint64_t missing() const { return expected_frames - matched_frames; }
    };

    // Installs the handler on the receiving adapter (removed in the destructor).
    explicit ReceiveCheck(NdisAdapter* receiver) : receiver_(receiver)
    {
        NdisSetReceiveHandler(receiver_, [this](const NdisReceiveIndication& indication) {
            Indicated(indication);
            if (observer_) observer_(indication);
            // A list lent with RESOURCES is the miniport's again once this returns.
            if ((indication.flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0)
                NdisReturnNetBufferLists(receiver_, indication.chain);
        });
    }
    ~ReceiveCheck() { NdisSetReceiveHandler(receiver_, {}); }
    // Also called for every indication, after the check (set it before traffic flows).
    void SetObserver(std::function<void(const NdisReceiveIndication&)> observer) { observer_ = std::move(observer); }
    ReceiveCheck(const ReceiveCheck&) = delete;
    ReceiveCheck& operator=(const ReceiveCheck&) = delete;

    // A frame the sender put on the wire. The entries of frames seen go back to spares
    // and are filled anew here: once warm, a frame costs the check no allocation.
    void Expect(const uint8_t* frame, size_t length)
    {
        // Normalized before the lock is taken; the spare's key trades buffers with it.
        thread_local std::string key;
        NormalizeInto(frame, length, 0, &key);
        std::lock_guard<std::mutex> g(lock_);
        totals_.expected_frames++;
        totals_.expected_bytes += length;
        PendingMap::iterator it;
        bool inserted = true;
        if (PendingMap::node_type node = TakeSpare(&spare_pending_); !node.empty()) {
            node.key().swap(key);
            node.mapped().count = 0;
            auto placed = pending_.insert(std::move(node));
            it = placed.position;
            inserted = placed.inserted;
            // The same frame is pending already: the spare goes back, its buffer to `key`.
            if (!placed.inserted) {
                placed.node.key().swap(key);
                spare_pending_.push_back(std::move(placed.node));
            }
        } else {
            std::tie(it, inserted) = pending_.try_emplace(key);
        }
        Pending& pending = it->second;
        pending.count++;
        pending.wire_length = length;
        if (inserted) {
            uint32_t seq = 0;
            size_t payload = 0, payload_length = 0;
            if (ParseTcp(it->first, &flow_scratch_, &seq, &payload, &payload_length) && payload_length != 0)
                SequenceKeyInto(flow_scratch_, seq, &pending.sequence);
            else
                pending.sequence.clear();
        }
        if (!pending.sequence.empty()) {
            sequence_scratch_.assign(pending.sequence);
            SequenceMap::iterator at;
            if (SequenceMap::node_type node = TakeSpare(&spare_sequences_); !node.empty()) {
                node.key().swap(sequence_scratch_);
                node.mapped().clear();
                auto placed = by_sequence_.insert(std::move(node));
                at = placed.position;
                if (!placed.inserted) {
                    placed.node.key().swap(sequence_scratch_);
                    spare_sequences_.push_back(std::move(placed.node));
                }
            } else {
                at = by_sequence_.try_emplace(sequence_scratch_).first;
            }
            at->second.push_back(&*it);
        }
    }

    // One indication: every list's frames checked against what was sent.
    void Indicated(const NdisReceiveIndication& indication)
    {
        std::lock_guard<std::mutex> g(lock_);
        totals_.indications++;
        for (PNET_BUFFER_LIST nbl = indication.chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
            totals_.lists++;
            NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO checksum;
            checksum.Value = NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo);
            if (checksum.Receive.TcpChecksumFailed || checksum.Receive.UdpChecksumFailed ||
                checksum.Receive.IpChecksumFailed)
                totals_.checksum_flagged++;
            NDIS_NET_BUFFER_LIST_8021Q_INFO tag;
            tag.Value = NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
            const uint16_t tci =
                static_cast<uint16_t>(tag.TagHeader.VlanId | (tag.TagHeader.UserPriority << 13));
            NDIS_RSC_NBL_INFO rsc;
            rsc.Value = NET_BUFFER_LIST_INFO(nbl, TcpRecvSegCoalesceInfo);
            auto match = [&](const uint8_t* frame, size_t length) {
                std::string& key = key_scratch_;
                NormalizeInto(frame, length, tci, &key);
                if (rsc.Info.CoalescedSegCount > 1) {
                    totals_.coalesced_lists++;
                    MatchCoalesced(key, rsc.Info.CoalescedSegCount);
                } else {
                    MatchExact(key);
                }
            };
            // A frame in one buffer (as a receive queue's usually is) is read where it
            // lies; one over several is gathered first.
            bool whole = true;
            for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); whole && nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb))
                whole = NdisReceivedFrameInPlace(nb) != nullptr || NET_BUFFER_DATA_LENGTH(nb) == 0;
            if (whole) {
                for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
                    const ULONG length = NET_BUFFER_DATA_LENGTH(nb);
                    static const uint8_t kNone = 0;
                    match(length == 0 ? &kNone : NdisReceivedFrameInPlace(nb), length);
                }
                continue;
            }
            // Scratch kept across calls (under the lock): a received frame costs no
            // allocation once they have grown.
            const size_t frames = NdisReceivedFramesInto(nbl, &frames_scratch_);
            for (size_t f = 0; f < frames; f++) match(frames_scratch_[f].data(), frames_scratch_[f].size());
        }
    }

    // Frames sent and not yet seen by the receiver (lost ones stay counted).
    uint64_t InFlight()
    {
        std::lock_guard<std::mutex> g(lock_);
        return totals_.expected_frames - totals_.matched_frames;
    }
    Totals totals()
    {
        std::lock_guard<std::mutex> g(lock_);
        return totals_;
    }
    // The first few faults, readable.
    std::vector<std::string> faults()
    {
        std::lock_guard<std::mutex> g(lock_);
        return faults_;
    }

private:
    struct Pending {
        uint64_t count = 0;
        size_t wire_length = 0;
        // A TCP frame with payload: its key in `by_sequence_` (empty for any other frame),
        // read from the frame once, when it is first expected.
        std::string sequence;
    };
    using PendingEntry = std::pair<const std::string, Pending>;

    // Frames differ in their headers (addresses, ports, IP identification, sequence
    // numbers), so a hash of a frame's length, its first 128 bytes and its last 16 tells
    // them apart; equal keys are still compared whole. Hashing every byte of every
    // frame twice cost more than the rest of the check, and so did the library's byte
    // hash of those: the bytes are mixed eight at a time.
    static uint64_t Mix(uint64_t h, uint64_t word)
    {
        h ^= word;
        h *= 0x9e3779b97f4a7c15ull;
        return h ^ (h >> 29);
    }
    static uint64_t HashBytes(const char* data, size_t n, uint64_t h)
    {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t word;
            std::memcpy(&word, data + i, 8);
            h = Mix(h, word);
        }
        uint64_t rest = 0;
        std::memcpy(&rest, data + i, n - i);
        return Mix(h, rest ^ (uint64_t{n - i} << 59));
    }
    struct FrameKeyHash {
        size_t operator()(const std::string& key) const
        {
            const size_t n = key.size();
            const uint64_t head = HashBytes(key.data(), n < 128 ? n : 128, n);
            return n <= 128 ? head : HashBytes(key.data() + (n < 144 ? 128 : n - 16), n < 144 ? n - 128 : 16, head);
        }
    };
    // A sequence key is short (a flow and a number): all of it counts.
    struct SequenceKeyHash {
        size_t operator()(const std::string& key) const { return HashBytes(key.data(), key.size(), key.size()); }
    };
    using PendingMap = std::unordered_map<std::string, Pending, FrameKeyHash>;
    using SequenceMap = std::unordered_map<std::string, std::vector<PendingEntry*>, SequenceKeyHash>;
    template <typename Node>
    static Node TakeSpare(std::vector<Node>* spares)
    {
        if (spares->empty()) return Node{};
        Node node = std::move(spares->back());
        spares->pop_back();
        return node;
    }

    // The frame without its 802.1Q tag, behind the tag's two bytes (from the frame, else
    // `tci`): the same key whether the receiver left the tag in the bytes or moved it.
    static void NormalizeInto(const uint8_t* frame, size_t length, uint16_t tci, std::string* out)
    {
        std::string& key = *out;
        key.assign(2, '\0');
        if (length >= 18 && frame[12] == 0x81 && frame[13] == 0x00) {
            tci = static_cast<uint16_t>(frame[14] << 8 | frame[15]);
            key.append(reinterpret_cast<const char*>(frame), 12);
            key.append(reinterpret_cast<const char*>(frame) + 16, length - 16);
        } else {
            key.append(reinterpret_cast<const char*>(frame), length);
        }
        key[0] = static_cast<char>(tci >> 8);
        key[1] = static_cast<char>(tci);
    }

    // A plain (untunnelled) TCP frame of a key: its flow (tag, addresses, ports), sequence
    // number and where its payload lies. False for anything else or a malformed frame.
    static bool ParseTcp(const std::string& key, std::string* flow, uint32_t* seq, size_t* payload,
                         size_t* payload_length)
    {
        const uint8_t* k = reinterpret_cast<const uint8_t*>(key.data());
        const size_t n = key.size();
        const size_t l3 = 2 + 14;
        if (n < l3 + 20) return false;
        const uint16_t type = static_cast<uint16_t>(k[14] << 8 | k[15]);
        size_t l4 = 0, ip_end = 0;
        if (type == 0x0800) {
            const size_t ihl = (k[l3] & 0x0f) * 4u;
            if ((k[l3] >> 4) != 4 || ihl < 20 || k[l3 + 9] != 6) return false;
            l4 = l3 + ihl;
            ip_end = l3 + (k[l3 + 2] << 8 | k[l3 + 3]);
        } else if (type == 0x86DD) {
            if (n < l3 + 40 || k[l3 + 6] != 6) return false;
            l4 = l3 + 40;
            ip_end = l4 + (k[l3 + 4] << 8 | k[l3 + 5]);
        } else {
            return false;
        }
        if (n < l4 + 20) return false;
        const size_t tcp_length = (k[l4 + 12] >> 4) * 4u;
        if (tcp_length < 20 || ip_end < l4 + tcp_length || ip_end > n) return false;
        *seq = static_cast<uint32_t>(k[l4 + 4]) << 24 | k[l4 + 5] << 16 | k[l4 + 6] << 8 | k[l4 + 7];
        *payload = l4 + tcp_length;
        *payload_length = ip_end - *payload;
        flow->assign(key, 0, 2 + 12);  // tag and addresses
        if (type == 0x0800) flow->append(key, l3 + 12, 8);
        else flow->append(key, l3 + 8, 32);
        flow->append(key, l4, 4);  // ports
        return true;
    }

    static std::string SequenceKey(const std::string& flow, uint32_t seq)
    {
        std::string k;
        SequenceKeyInto(flow, seq, &k);
        return k;
    }
    static void SequenceKeyInto(const std::string& flow, uint32_t seq, std::string* out)
    {
        out->assign(flow);
        out->append(reinterpret_cast<const char*>(&seq), sizeof(seq));
    }

    // `where`: the entry's place in `pending_` when the caller has it at hand.
    void Consume(PendingEntry* entry, PendingMap::iterator where)
    {
        totals_.matched_frames++;
        totals_.matched_bytes += entry->second.wire_length;
        if (!entry->second.sequence.empty()) {
            auto it = by_sequence_.find(entry->second.sequence);
            if (it != by_sequence_.end()) {
                auto& v = it->second;
                auto pos = std::find(v.begin(), v.end(), entry);
                if (pos != v.end()) v.erase(pos);
                if (v.empty()) spare_sequences_.push_back(by_sequence_.extract(it));
            }
        }
        // Taken out whole (the key is read only while the node is still in the map) and
        // kept for the next frame sent.
        if (--entry->second.count == 0)
            spare_pending_.push_back(where != pending_.end() ? pending_.extract(where) : pending_.extract(entry->first));
    }

    void Fault(const std::string& text)
    {
        totals_.unexpected++;
        if (faults_.size() < 8) faults_.push_back(text);
    }

    void MatchExact(const std::string& key)
    {
        auto it = pending_.find(key);
        if (it == pending_.end()) {
            Fault("a received frame of " + std::to_string(key.size() - 2) + " bytes matches no frame sent");
            return;
        }
        Consume(&*it, it);
    }

    // A coalesced frame: its headers name the flow and the first sequence number; its
    // payload must be the payloads of `segments` frames sent on that flow, in order.
    void MatchCoalesced(const std::string& key, uint32_t segments)
    {
        std::string flow;
        uint32_t seq = 0;
        size_t payload = 0, payload_length = 0;
        if (!ParseTcp(key, &flow, &seq, &payload, &payload_length)) {
            Fault("a coalesced frame is not a well-formed TCP frame (its IP length disagrees with its bytes?)");
            return;
        }
        if (payload + payload_length != key.size()) {
            Fault("a coalesced frame's IP length (" + std::to_string(payload_length) +
                  " payload bytes) disagrees with its " +
                  std::to_string(key.size() - payload) + " received payload bytes");
            return;
        }
        std::vector<PendingEntry*> parts;
        size_t at = payload;
        while (at < key.size()) {
            auto it = by_sequence_.find(SequenceKey(flow, seq));
            PendingEntry* found = nullptr;
            size_t found_length = 0;
            if (it != by_sequence_.end()) {
                for (PendingEntry* candidate : it->second) {
                    std::string f;
                    uint32_t s = 0;
                    size_t p = 0, len = 0;
                    ParseTcp(candidate->first, &f, &s, &p, &len);
                    if (len <= key.size() - at && candidate->first.compare(p, len, key, at, len) == 0 &&
                        std::count(parts.begin(), parts.end(), candidate) <
                            static_cast<std::ptrdiff_t>(candidate->second.count)) {
                        found = candidate;
                        found_length = len;
                        break;
                    }
                }
            }
            if (found == nullptr) {
                Fault("a coalesced frame's payload at sequence " + std::to_string(seq) + " matches no segment sent");
                return;
            }
            parts.push_back(found);
            at += found_length;
            seq += static_cast<uint32_t>(found_length);
        }
        if (parts.size() != segments) {
            Fault("a coalesced frame says " + std::to_string(segments) + " segments and holds " +
                  std::to_string(parts.size()));
            return;
        }
        for (PendingEntry* part : parts) Consume(part, pending_.end());
    }

    NdisAdapter* receiver_;
    std::function<void(const NdisReceiveIndication&)> observer_;
    std::mutex lock_;
    Totals totals_;
    PendingMap pending_;  // frames sent, not yet seen, by content
    std::vector<std::vector<uint8_t>> frames_scratch_;
    std::string key_scratch_, flow_scratch_, sequence_scratch_;
    // The pending TCP frames with payload, by flow and sequence number.
    SequenceMap by_sequence_;
    // The entries of frames seen, their key buffers and lists kept for frames to come.
    std::vector<PendingMap::node_type> spare_pending_;
    std::vector<SequenceMap::node_type> spare_sequences_;
    std::vector<std::string> faults_;
};

// A check of what `receiver`'s NDIS sees, made on that machine (its handler is
// installed there); reset it on that machine too.
inline std::unique_ptr<ReceiveCheck> MakeReceiveCheck(BackToBackHost& receiver)
{
    MachineScope scope(*receiver.machine);
    return std::make_unique<ReceiveCheck>(receiver.adapter);
}

// The check of B against every frame A puts on the wire; clear the frame observer
// before the check goes.
inline std::unique_ptr<ReceiveCheck> CheckFramesFromA(BackToBack& pair)
{
    std::unique_ptr<ReceiveCheck> check = MakeReceiveCheck(pair.b());
    ReceiveCheck* expect = check.get();
    pair.SetFrameObserver([expect](bool from_a, const uint8_t* f, size_t n) {
        if (from_a) expect->Expect(f, n);
    });
    return check;
}

// One list the sender sends: its net buffers' frames, its information slots, and what
// the wire carries for it.
struct PacedList {
    std::vector<SendNblFactory::Nb> nbs;
    SendInfo info;
    uint64_t wire_frames = 0;
    uint64_t wire_bytes = 0;  // with each frame's cost on the link beyond its bytes
    // A TCP flow's list: where each net buffer's (inner) sequence number and, when the
    // stack filled it, its TCP checksum lie (0: none), and how far one sending of the
    // list moves the flow's sequence on, so that the next sending continues the flow.
    size_t tcp_seq_offset = 0;
    size_t tcp_checksum_offset = 0;
    uint32_t tcp_advance = 0;
    // The headers of each frame, the only bytes a sending changes (the IPv4 id and
    // checksum, the IPv6 flow label, the TCP sequence and checksum): a list sent again
    // has only these laid out anew. 0: every byte.
    size_t header_bytes = 0;
};

// What a frame costs on the link beyond its bytes: preamble, start delimiter, frame
// check sequence and the inter-frame gap.
constexpr uint64_t kLinkFrameOverhead = 8 + 4 + 12;

// A list of `nbs` consecutive segments of `flow` (sequence numbers and IPv4 ids
// following on), with the info slots `offloads` asks for and what the wire carries for
// it: large sends as segments of the MSS, every frame tagged when a VLAN or priority
// is asked for, short frames padded to 60 bytes.
inline PacedList MakePacedList(const FrameFields& flow, const SendOffloads& offloads, ULONG nbs = 1,
                               const std::vector<ULONG>& mdl_lengths = {})
{
    PacedList list;
    const bool encapsulated = flow.encap != FrameFields::Encap::None;
    const bool offloaded = offloads.checksums || offloads.mss != 0 || encapsulated;
    const uint64_t tag = (offloads.vlan_id != 0 || offloads.priority != 0) ? 4 : 0;
    const uint64_t headers = OffsetsOf(flow).payload;
    for (ULONG i = 0; i < nbs; i++) {
        FrameFields one = flow;
        one.tcp_seq = flow.tcp_seq + static_cast<uint32_t>(i * flow.payload_length);
        one.ipv4_id = static_cast<uint16_t>(flow.ipv4_id + i);
        SendNblFactory::Nb nb;
        nb.frame = BuildFrame(one, !offloaded);
        nb.mdl_lengths = mdl_lengths;
        if (offloads.mss == 0) {
            list.wire_frames++;
            list.wire_bytes += std::max<uint64_t>(nb.frame.size() + tag, 60) + kLinkFrameOverhead;
        } else {
            const uint64_t segments = (flow.payload_length + offloads.mss - 1) / offloads.mss;
            list.wire_frames += segments;
            list.wire_bytes += flow.payload_length + segments * (headers + tag + kLinkFrameOverhead);
        }
        list.nbs.push_back(std::move(nb));
    }
    list.info = SendInfoFor(flow, offloads);
    list.header_bytes = headers;
    if (flow.l4 == kIpProtoTcp) {
        const FrameOffsets at = OffsetsOf(flow);
        list.tcp_seq_offset = at.inner_l4 + 4;
        list.tcp_checksum_offset = offloaded ? 0 : at.inner_l4 + 16;
        list.tcp_advance = static_cast<uint32_t>(nbs * flow.payload_length);
    }
    return list;
}

// The byte at `offset` of a net buffer's data, or null past its end.
inline uint8_t* NetBufferByte(PNET_BUFFER nb, size_t offset)
{
    if (offset >= NET_BUFFER_DATA_LENGTH(nb)) return nullptr;
    size_t at = offset + NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(nb); mdl != nullptr; mdl = mdl->Next) {
        if (at < mdl->ByteCount) {
            auto* va = static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
            return va != nullptr ? va + at : nullptr;
        }
        at -= mdl->ByteCount;
    }
    return nullptr;
}

// Moves the TCP sequence numbers of the `round`th sending of `list` on by `round`
// times the list's payload, so that a flow sent again and again reads as one stream
// going forward (a capture shows no retransmission), with the checksum the stack
// filled updated as RFC 1624 does it.
inline void ContinueTcpFlow(PNET_BUFFER_LIST nbl, const PacedList& list, uint64_t round)
{
    if (list.tcp_seq_offset == 0 || list.tcp_advance == 0) return;
    const auto advance = static_cast<uint32_t>(round * list.tcp_advance);
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
        uint8_t* seq[4];
        bool whole = true;
        for (size_t i = 0; i < 4; i++) whole = whole && (seq[i] = NetBufferByte(nb, list.tcp_seq_offset + i)) != nullptr;
        if (!whole) continue;
        const uint32_t before = static_cast<uint32_t>(*seq[0] << 24 | *seq[1] << 16 | *seq[2] << 8 | *seq[3]);
        const uint32_t after = before + advance;
        for (size_t i = 0; i < 4; i++) *seq[i] = static_cast<uint8_t>(after >> (24 - 8 * i));
        if (list.tcp_checksum_offset == 0) continue;
        uint8_t* c0 = NetBufferByte(nb, list.tcp_checksum_offset);
        uint8_t* c1 = NetBufferByte(nb, list.tcp_checksum_offset + 1);
        if (c0 == nullptr || c1 == nullptr) continue;
        // HC' = ~(~HC + ~m + m') over each 16-bit word that changed.
        uint32_t sum = static_cast<uint16_t>(~(*c0 << 8 | *c1));
        sum += static_cast<uint16_t>(~(before >> 16)) + static_cast<uint16_t>(~before);
        sum += (after >> 16) + (after & 0xffff);
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        const auto checksum = static_cast<uint16_t>(~sum);
        *c0 = static_cast<uint8_t>(checksum >> 8);
        *c1 = static_cast<uint8_t>(checksum);
    }
}

// Makes the frames of the `round`th sending of a list differ from every earlier one's:
// a cycle of lists would otherwise put identical frames in flight together, and a frame
// lost while its twin arrived twice would go unnoticed. The mark goes where no
// checksum of the adapter's covers it (the IPv4 id, whose header checksum is redone
// when the stack computed it; the IPv6 flow label) and keeps a list's ids consecutive.
inline void MarkSendingRound(PNET_BUFFER_LIST nbl, uint64_t round)
{
    constexpr size_t kL3 = 14;
    const auto mark = static_cast<uint16_t>(round * 0x9e37u);
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb)) {
        uint8_t* type[2] = {NetBufferByte(nb, 12), NetBufferByte(nb, 13)};
        uint8_t* version = NetBufferByte(nb, kL3);
        if (type[0] == nullptr || type[1] == nullptr || version == nullptr) continue;
        const uint16_t ether_type = static_cast<uint16_t>(*type[0] << 8 | *type[1]);
        size_t field = 0;
        if (ether_type == 0x0800 && *version >> 4 == 4) {
            field = kL3 + 4;  // identification
        } else if (ether_type == 0x86DD && *version >> 4 == 6) {
            field = kL3 + 2;  // low 16 bits of the flow label
        } else {
            continue;
        }
        uint8_t* hi = NetBufferByte(nb, field);
        uint8_t* lo = NetBufferByte(nb, field + 1);
        if (hi == nullptr || lo == nullptr) continue;
        const size_t header = ether_type == 0x0800 ? (*version & 0x0fu) * 4u : 0;
        uint8_t bytes[60];
        bool checksummed = header >= 20;
        for (size_t i = 0; checksummed && i < header; i++) {
            const uint8_t* b = NetBufferByte(nb, kL3 + i);
            if (b == nullptr) checksummed = false;
            else bytes[i] = *b;
        }
        checksummed = checksummed && (bytes[10] != 0 || bytes[11] != 0) && InternetChecksum(bytes, header) == 0;
        const auto value = static_cast<uint16_t>((*hi << 8 | *lo) + mark);
        *hi = static_cast<uint8_t>(value >> 8);
        *lo = static_cast<uint8_t>(value);
        if (!checksummed) continue;
        bytes[4] = *hi;
        bytes[5] = *lo;
        bytes[10] = bytes[11] = 0;
        const uint16_t sum = InternetChecksum(bytes, header);
        uint8_t* c0 = NetBufferByte(nb, kL3 + 10);
        uint8_t* c1 = NetBufferByte(nb, kL3 + 11);
        *c0 = static_cast<uint8_t>(sum >> 8);
        *c1 = static_cast<uint8_t>(sum);
    }
}

struct PacedSendResult;

struct PacedSendOptions {
    uint64_t lists = 1000;  // lists to send (cycling through the given ones)
    Ticks duration = 0;     // when not 0: send for this much virtual time instead
    ULONG link_mbps = 10000;
    size_t list_window = 256;    // lists sent and not completed, at most
    size_t burst = 8;            // lists per send call, at most
    uint64_t frame_window = 256; // frames on their way to the receiver's NDIS, at most
    // Nothing completes and nothing arrives for this long: the run stops as stalled.
    Ticks stall_after = Seconds(1);
    // Describes the adapters' state for the stall reason (called before A is paused).
    std::function<std::string()> describe_stall;
    // Asked before each burst (often: keep it cheap) with the figures so far; false ends
    // the sending there, and the run finishes as one that sent that much (what is in
    // flight completes and arrives first).
    std::function<bool(const PacedSendResult& so_far)> keep_sending;
};

struct PacedSendResult {
    uint64_t lists_sent = 0, frames_sent = 0;
    uint64_t completed_ok = 0, completed_failed = 0;
    NDIS_STATUS first_failure = NDIS_STATUS_SUCCESS;
    std::map<size_t, uint64_t> failures_by_list;  // index into the given lists
    bool stalled = false;
    std::string stall_reason;
    bool stopped = false;  // keep_sending ended the sending early
    double virtual_seconds = 0, wall_seconds = 0;
};

// Sends from A through NDIS, recycling each list from its send completion: the lists
// in flight stay within the list window, the frames not yet indicated by B within the
// frame window (so B's free lists never run dry and every frame is accounted for), and
// the clock moves at the link's speed. Returns once every list has completed and B has
// seen every frame, or when the run stalls.
inline PacedSendResult SendPaced(BackToBack& pair, ReceiveCheck* check, const std::vector<PacedList>& lists,
                                 const PacedSendOptions& options)
{
    PacedSendResult r;
    BackToBackHost& a = pair.a();
    MachineScope scope(*a.machine);
    struct Completions {
        std::mutex lock;
        std::vector<PNET_BUFFER_LIST> done;
    } completions;
    NdisSetSendCompleteHandler(a.adapter, [&completions](PNET_BUFFER_LIST chain) {
        std::lock_guard<std::mutex> g(completions.lock);
        for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr;) {
            PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
            NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
            completions.done.push_back(nbl);
            nbl = next;
        }
    });
    SendNblFactory factory;
    std::map<PNET_BUFFER_LIST, size_t> list_of;  // what each list in flight carries
    auto take_back = [&](std::vector<PNET_BUFFER_LIST>& back) {
        for (PNET_BUFFER_LIST nbl : back) {
            if (NET_BUFFER_LIST_STATUS(nbl) == NDIS_STATUS_SUCCESS) {
                r.completed_ok++;
            } else {
                if (r.completed_failed++ == 0) r.first_failure = NET_BUFFER_LIST_STATUS(nbl);
                r.failures_by_list[list_of[nbl]]++;
            }
            list_of.erase(nbl);
            factory.Release(nbl);
        }
    };

    const Ticks start = a.machine->Now();
    const auto wall_start = std::chrono::steady_clock::now();
    auto done_sending = [&] {
        return lists.empty() || r.stopped ||
               (options.duration > 0 ? a.machine->Now() - start >= options.duration : r.lists_sent >= options.lists);
    };
    // The check may have seen earlier runs.
    const uint64_t matched_before = check != nullptr ? check->totals().matched_frames : 0;
    uint64_t outstanding = 0;
    uint64_t progress_mark = ~0ull;
    Ticks waiting_since = -1;
    while (true) {
        std::vector<PNET_BUFFER_LIST> back;
        {
            std::lock_guard<std::mutex> g(completions.lock);
            back.swap(completions.done);
        }
        take_back(back);
        outstanding -= back.size();
        // Frames still inside A count too: a list's frames reach the wire when A's
        // transmit engine gets to them.
        const uint64_t in_flight =
            check != nullptr ? r.frames_sent - (check->totals().matched_frames - matched_before) : 0;

        if (!done_sending() && options.keep_sending && !options.keep_sending(r)) r.stopped = true;
        if (!done_sending() && outstanding + 1 <= options.list_window) {
            PNET_BUFFER_LIST head = nullptr, *tail = &head;
            uint64_t burst_bytes = 0, burst_frames = 0;
            for (size_t i = 0; i < options.burst && !done_sending() && outstanding < options.list_window; i++) {
                const size_t index = r.lists_sent % lists.size();
                const PacedList& p = lists[index];
                if (check != nullptr && in_flight + burst_frames != 0 &&
                    in_flight + burst_frames + p.wire_frames > options.frame_window)
                    break;
                PNET_BUFFER_LIST nbl = factory.BuildAgain(p.nbs, p.header_bytes);
                list_of[nbl] = index;
                ApplySendInfo(nbl, p.info);
                if (const uint64_t round = r.lists_sent / lists.size(); round != 0) {
                    MarkSendingRound(nbl, round);
                    ContinueTcpFlow(nbl, p, round);
                }
                NET_BUFFER_LIST_INFO(nbl, NetBufferListHashValue) =
                    reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(static_cast<ULONG>(r.lists_sent * 0x9e3779b1u)));
                NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_SUCCESS;
                *tail = nbl;
                tail = &NET_BUFFER_LIST_NEXT_NBL(nbl);
                r.lists_sent++;
                outstanding++;
                r.frames_sent += p.wire_frames;
                burst_frames += p.wire_frames;
                burst_bytes += p.wire_bytes;
            }
            if (head != nullptr) {
                NdisSendNetBufferLists(a.adapter, head, NDIS_DEFAULT_PORT_NUMBER, 0);
                // The link carries the burst at its speed: let that much time pass.
                const uint64_t ticks = (burst_bytes * 8 * 10 + options.link_mbps - 1) / options.link_mbps;
                a.machine->Advance(static_cast<Ticks>(ticks));
                pair.Pump();
                waiting_since = -1;
                continue;
            }
        }
        if (done_sending() && outstanding == 0 && (check == nullptr || in_flight == 0)) break;
        // Waiting for completions or for the receiver: let the adapters' updates and the
        // interrupt holdoffs run; no progress for a while stops the run.
        a.machine->Advance(Microseconds(5));
        pair.Pump();
        const uint64_t mark =
            r.completed_ok + r.completed_failed + (check != nullptr ? check->totals().matched_frames : 0);
        if (mark != progress_mark) {
            progress_mark = mark;
            waiting_since = a.machine->Now();
        } else if (a.machine->Now() - waiting_since > options.stall_after) {
            r.stalled = true;
            r.stall_reason = std::to_string(outstanding) + " list(s) not completed and " + std::to_string(in_flight) +
                             " frame(s) not received after waiting";
            if (options.describe_stall) r.stall_reason += options.describe_stall();
            break;
        }
    }
    r.virtual_seconds = static_cast<double>(a.machine->Now() - start) / kTicksPerSecond;
    r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    pair.Drain();
    NdisSetSendCompleteHandler(a.adapter, {});
    if (outstanding != 0) {
        // Lists the driver still holds come back when the adapter pauses.
        NdisPauseAdapter(a.adapter);
        a.machine->Drain();
    }
    std::vector<PNET_BUFFER_LIST> back;
    {
        std::lock_guard<std::mutex> g(completions.lock);
        back.swap(completions.done);
    }
    for (PNET_BUFFER_LIST nbl : NdisTakeSendCompletions(a.adapter)) back.push_back(nbl);
    take_back(back);
    return r;
}

}  // namespace g7
