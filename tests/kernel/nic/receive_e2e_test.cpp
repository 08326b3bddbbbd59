// Two machines back to back, qvg7ndis on each (loaded from its image): what A sends
// through NDIS is what B's NDIS is handed, frame for frame (or, with receive
// coalescing, segment for segment within each TCP flow), and a long run leaves B's free
// lists full and no pool behind.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "g7/frames.h"
#include "g7/ndis_send.h"
#include "g7/pool.h"

namespace {

struct ListShape {
    const char* name;
    int ip_version;
    uint8_t l4;
    size_t payload;
    bool offload_checksums;
    ULONG mss;
    USHORT vlan_id;
    UCHAR priority;
    ULONG nbs;
};

// A list of `s` from A to B: its frames, info slots and what the wire carries for it.
g7::PacedList MakeList(const ListShape& s, const std::array<uint8_t, 6>& src, const std::array<uint8_t, 6>& dst,
                       uint8_t seed)
{
    g7::FrameFields flow;
    flow.src_mac = src;
    flow.dst_mac = dst;
    flow.ip_version = s.ip_version;
    flow.l4 = s.l4;
    flow.payload_length = s.payload;
    flow.payload_seed = seed;
    // Each shape its own flow, so coalescing sees several at once.
    flow.src_port = static_cast<uint16_t>(40000 + seed);
    if (s.ip_version == 6) {
        flow.src_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        flow.dst_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    g7::SendOffloads offloads;
    offloads.checksums = s.offload_checksums;
    offloads.mss = s.mss;
    offloads.vlan_id = s.vlan_id;
    offloads.priority = s.priority;
    return g7::MakePacedList(flow, offloads, s.nbs);
}

const uint8_t kTcp = g7::kIpProtoTcp, kUdp = g7::kIpProtoUdp;

// Small and full frames, both IP versions, TCP and UDP, checksums by the stack and by
// the adapter, tags, large sends (in-order segments coalescing can merge) and lists of
// several consecutive segments.
const std::vector<ListShape> kMix = {
    {"tcp4 60", 4, kTcp, 6, false, 0, 0, 0, 1},
    {"udp4 97 csum", 4, kUdp, 55, true, 0, 0, 0, 1},
    {"tcp4 1514 csum", 4, kTcp, 1460, true, 0, 0, 0, 1},
    {"tcp6 1514 csum", 6, kTcp, 1440, true, 0, 0, 0, 1},
    {"udp6 700", 6, kUdp, 700, false, 0, 0, 0, 1},
    {"tcp4 vlan 100 prio 5", 4, kTcp, 1000, true, 0, 100, 5, 1},
    {"udp4 priority only", 4, kUdp, 300, true, 0, 0, 3, 1},
    {"lso4 63000", 4, kTcp, 63000, false, 1460, 0, 0, 1},
    {"lso6 20000 vlan 7", 6, kTcp, 20000, false, 1440, 7, 0, 1},
    {"tcp4 1460 x4", 4, kTcp, 1460, true, 0, 0, 0, 4},
};

std::vector<g7::PacedList> MixLists(g7::BackToBack& pair, const std::vector<ListShape>& shapes)
{
    g7::MachineScope scope(*pair.a().machine);
    std::vector<g7::PacedList> lists;
    uint8_t seed = 1;
    for (const ListShape& s : shapes) lists.push_back(MakeList(s, pair.a().mac(), pair.b().mac(), seed++));
    return lists;
}

struct RunResult {
    g7::PacedSendResult sent;
    g7::ReceiveCheck::Totals received;
    std::vector<std::string> faults;
    std::string queues;  // the adapters' queues afterwards
    g7::SimReceiveCounters engine;
    g7::NdisReceiveCounters ndis;
    uint64_t wire_frames = 0;
};

// The receive rings of B and the transmit side of A as the adapters see them, for a
// failure's message.
std::string QueueStates(g7::BackToBack& pair)
{
    std::string text;
    for (g7::BackToBackHost* h : {&pair.a(), &pair.b()}) {
        g7::MachineScope scope(*h->machine);
        g7::SimAdapter& sim = h->sim();
        for (const g7::SimQueueInfo& q : sim.Queues()) {
            const std::string name = h->label + " queue " + std::to_string(q.qid);
            if (q.kind == g7::SimQueueKind::Ingress) {
                text += "\n  " + name + " ingress: " + std::to_string(q.entries) + " entries, credits " +
                        std::to_string(sim.IngressCredits(q.qid)) + ", interrupts " +
                        std::to_string(sim.InterruptsRaised(q.qid));
                if (const auto holdoff = sim.Holdoff(q.qid))
                    text += ", armed " + std::to_string(holdoff->armed) + ", unread " + std::to_string(holdoff->unread);
            } else if (q.kind == g7::SimQueueKind::FreeList) {
                text += "\n  " + name + " free list: " + std::to_string(q.entries) + " slots, credits " +
                        std::to_string(sim.FreeListCredits(q.qid));
            } else if (q.kind == g7::SimQueueKind::EthernetEgress) {
                text += "\n  " + name + " egress: producer " + std::to_string(q.producer_index) + ", consumer " +
                        std::to_string(q.consumer_index);
            }
        }
    }
    return text;
}

// Sends `lists` from A with B's indications checked, and gathers the figures once both
// machines are idle. `alter`, when given, changes what the check expects of the
// frame with the given number (counted from 0) before the check sees it.
RunResult SendAndCheck(g7::BackToBack& pair, const std::vector<g7::PacedList>& lists,
                       const g7::PacedSendOptions& options,
                       std::function<void(uint64_t, std::vector<uint8_t>&)> alter = {})
{
    RunResult r;
    std::unique_ptr<g7::ReceiveCheck> check = g7::MakeReceiveCheck(pair.b());
    g7::ReceiveCheck* expect = check.get();
    uint64_t numbered = 0;
    pair.SetFrameObserver([expect, &alter, &numbered](bool from_a, const uint8_t* f, size_t n) {
        if (!from_a) return;
        if (!alter) {
            expect->Expect(f, n);
            return;
        }
        std::vector<uint8_t> frame(f, f + n);
        alter(numbered++, frame);
        expect->Expect(frame.data(), frame.size());
    });
    const uint64_t wire_before = pair.FromA().frames;
    g7::PacedSendOptions paced = options;
    paced.describe_stall = [&pair] { return QueueStates(pair); };
    r.sent = g7::SendPaced(pair, check.get(), lists, paced);
    pair.Drain();
    pair.SetFrameObserver({});
    r.wire_frames = pair.FromA().frames - wire_before;
    r.received = check->totals();
    r.faults = check->faults();
    r.queues = QueueStates(pair);
    g7::MachineScope scope(*pair.b().machine);
    check.reset();
    r.engine = pair.b().sim().ReceiveCounters();
    r.ndis = g7::NdisReceiveCountersOf(pair.b().adapter);
    return r;
}

std::string Faults(const RunResult& r)
{
    std::string text = r.sent.stall_reason;
    for (const std::string& f : r.faults) text += "\n  " + f;
    return text;
}

// Every frame accounted for: sent, carried, handed to B's NDIS intact, given back.
void ExpectEveryFrameIntact(const RunResult& r)
{
    EXPECT_FALSE(r.sent.stalled) << r.sent.stall_reason;
    EXPECT_EQ(r.sent.completed_ok, r.sent.lists_sent);
    EXPECT_EQ(r.sent.completed_failed, 0u);
    EXPECT_EQ(r.wire_frames, r.sent.frames_sent);
    EXPECT_EQ(r.received.expected_frames, r.wire_frames);
    EXPECT_EQ(r.received.matched_frames, r.received.expected_frames) << Faults(r);
    EXPECT_EQ(r.received.unexpected, 0u) << Faults(r);
    EXPECT_EQ(r.received.checksum_flagged, 0u);
    EXPECT_EQ(r.engine.no_buffer, 0u) << "B dropped frames for lack of room" << r.queues;
    EXPECT_EQ(r.ndis.held, 0u);
    EXPECT_EQ(r.ndis.returned, r.ndis.nbls);
}

// The receiving adapter's keywords for coalescing on or off.
std::vector<std::pair<std::string, ULONG>> CoalescingKeywords(bool coalescing)
{
    return {{"*RSCIPv4", coalescing ? 1u : 0u}, {"*RSCIPv6", coalescing ? 1u : 0u}};
}

struct PairCase {
    const char* name;
    g7::ChipGeneration chip;
    bool coalescing;
};

TEST(ReceiveEndToEnd, EveryFrameSentArrivesIntact)
{
    const PairCase cases[] = {
        {"G9, coalescing off", g7::ChipGeneration::G9, false},
        {"G9, coalescing on", g7::ChipGeneration::G9, true},
        {"G8, coalescing off", g7::ChipGeneration::G8, false},
        {"G7, coalescing on", g7::ChipGeneration::G7, true},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        g7::BackToBackOptions options;
        options.chip = c.chip;
        options.receiver_keywords = CoalescingKeywords(c.coalescing);
        g7::BackToBack pair;
        std::string why;
        ASSERT_TRUE(pair.Start(options, &why)) << why;
        g7::PacedSendOptions paced;
        paced.lists = 3 * kMix.size();
        const RunResult r = SendAndCheck(pair, MixLists(pair, kMix), paced);
        ExpectEveryFrameIntact(r);
        // How many segments a pass merges depends on how the receiving machine's
        // threads meet the burst, so only "never without coalescing" is fixed here;
        // the merges themselves are tested pass by pass with the receive routines.
        if (!c.coalescing) {
            EXPECT_EQ(r.received.coalesced_lists, 0u);
            EXPECT_EQ(r.ndis.nbls, r.received.matched_frames);
        }
        const std::vector<g7::VerifierFinding> findings = pair.Stop();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }
}

// A TCP frame on the wire: its source port (one flow per shape), sequence number and
// payload length. False for anything else.
bool TcpOnTheWire(const uint8_t* f, size_t n, uint16_t* port, uint32_t* seq, size_t* payload)
{
    size_t l3 = 14;
    if (n >= 18 && f[12] == 0x81 && f[13] == 0x00) l3 += 4;
    if (n < l3 + 40) return false;
    const uint16_t type = static_cast<uint16_t>(f[l3 - 2] << 8 | f[l3 - 1]);
    size_t l4 = 0, end = 0;
    if (type == 0x0800 && f[l3 + 9] == g7::kIpProtoTcp) {
        l4 = l3 + (f[l3] & 0x0fu) * 4u;
        end = l3 + static_cast<size_t>(f[l3 + 2] << 8 | f[l3 + 3]);
    } else if (type == 0x86DD && f[l3 + 6] == g7::kIpProtoTcp) {
        l4 = l3 + 40;
        end = l4 + static_cast<size_t>(f[l3 + 4] << 8 | f[l3 + 5]);
    } else {
        return false;
    }
    if (l4 + 20 > n || end > n) return false;
    *port = static_cast<uint16_t>(f[l4] << 8 | f[l4 + 1]);
    *seq = static_cast<uint32_t>(f[l4 + 4] << 24 | f[l4 + 5] << 16 | f[l4 + 6] << 8 | f[l4 + 7]);
    *payload = end - l4 - (f[l4 + 12] >> 4) * 4u;
    return true;
}

// Each sending of a list goes on with its flow's sequence where the last one stopped,
// checksums (the stack's, updated, or the adapter's) still right, so a capture reads as
// streams going forward rather than the same segments sent again.
TEST(ReceiveEndToEnd, ATcpFlowSentAgainGoesOnWhereItLeftOff)
{
    g7::BackToBack pair;
    std::string why;
    ASSERT_TRUE(pair.Start(g7::BackToBackOptions{}, &why)) << why;
    std::unique_ptr<g7::ReceiveCheck> check = g7::MakeReceiveCheck(pair.b());
    struct Flow {
        uint32_t next = 0;
        uint64_t frames = 0, out_of_step = 0;
    };
    std::map<uint16_t, Flow> flows;
    uint64_t bad_checksums = 0;
    g7::ReceiveCheck* expect = check.get();
    pair.SetFrameObserver([&](bool from_a, const uint8_t* f, size_t n) {
        if (!from_a) return;
        expect->Expect(f, n);
        if (!g7::ChecksumsValid(f, n)) bad_checksums++;
        uint16_t port = 0;
        uint32_t seq = 0;
        size_t payload = 0;
        if (!TcpOnTheWire(f, n, &port, &seq, &payload)) return;
        Flow& flow = flows[port];
        if (flow.frames++ != 0 && seq != flow.next) flow.out_of_step++;
        flow.next = seq + static_cast<uint32_t>(payload);
    });
    g7::PacedSendOptions paced;
    paced.lists = 3 * kMix.size();
    const std::vector<g7::PacedList> lists = MixLists(pair, kMix);
    const g7::PacedSendResult sent = g7::SendPaced(pair, check.get(), lists, paced);
    pair.Drain();
    pair.SetFrameObserver({});
    EXPECT_FALSE(sent.stalled) << sent.stall_reason;
    EXPECT_EQ(check->totals().matched_frames, sent.frames_sent);
    EXPECT_EQ(bad_checksums, 0u);
    size_t tcp_shapes = 0;
    for (const ListShape& s : kMix) tcp_shapes += s.l4 == kTcp ? 1 : 0;
    EXPECT_EQ(flows.size(), tcp_shapes);
    for (const auto& [port, flow] : flows) {
        EXPECT_EQ(flow.out_of_step, 0u) << "flow from port " << port << ", " << flow.frames << " frames";
        EXPECT_GE(flow.frames, 3u);
    }
    {
        g7::MachineScope scope(*pair.b().machine);
        check.reset();
    }
    for (const auto& f : pair.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
}

// The check is only as good as its eye: one changed byte in what it expects of a frame,
// header or payload, plain or merged into a coalesced frame, is a frame that never
// arrived and a frame nobody sent.
TEST(ReceiveEndToEnd, TheCheckNoticesOneChangedByte)
{
    struct AlterCase {
        const char* name;
        bool coalescing;
        size_t offset_from_end;  // of the byte changed
    };
    const AlterCase cases[] = {
        {"payload, coalescing off", false, 1},
        {"payload, coalescing on", true, 1},
        {"TCP port, coalescing on", true, 0},
    };
    for (const AlterCase& c : cases) {
        SCOPED_TRACE(c.name);
        g7::BackToBackOptions options;
        options.receiver_keywords = CoalescingKeywords(c.coalescing);
        g7::BackToBack pair;
        std::string why;
        ASSERT_TRUE(pair.Start(options, &why)) << why;
        // The large send's segments, which coalescing merges; the fifth one altered.
        const std::vector<ListShape> shapes = {{"lso4 63000", 4, kTcp, 63000, false, 1460, 0, 0, 1}};
        g7::PacedSendOptions paced;
        paced.lists = 1;
        paced.stall_after = g7::Milliseconds(1);  // the altered frame never "arrives"
        const RunResult r = SendAndCheck(pair, MixLists(pair, shapes), paced, [&](uint64_t n, std::vector<uint8_t>& f) {
            if (n != 4) return;
            // From the end: a payload byte; or the TCP source port (byte 34 of a plain
            // IPv4 frame).
            const size_t at = c.offset_from_end != 0 ? f.size() - c.offset_from_end : 34;
            f[at] ^= 0x40;
        });
        EXPECT_TRUE(r.sent.stalled);
        if (c.coalescing) {
            // The merged frame that holds the altered segment matches nothing; its
            // segments stay missing.
            EXPECT_EQ(r.received.unexpected, 1u);
            EXPECT_GE(r.received.missing(), 1u);
        } else {
            EXPECT_EQ(r.received.unexpected, 1u);
            EXPECT_EQ(r.received.missing(), 1u);
        }
        for (const auto& f : pair.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
}

// The live pool of a machine by tag.
std::map<ULONG, uint64_t> LivePool(g7::Machine& machine)
{
    std::map<ULONG, uint64_t> live;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) live[s.tag] = s.live_allocations;
    return live;
}

std::string TagName(ULONG tag)
{
    return std::string{static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
                       static_cast<char>(tag >> 24)};
}

// The buffers each of B's free lists holds for the adapter, by free-list id.
std::map<ULONG, ULONG> FreeListCredits(g7::BackToBack& pair)
{
    g7::MachineScope scope(*pair.b().machine);
    std::map<ULONG, ULONG> credits;
    for (const g7::SimQueueInfo& q : pair.b().sim().Queues())
        if (q.kind == g7::SimQueueKind::FreeList && q.started) credits[q.qid] = pair.b().sim().FreeListCredits(q.qid);
    return credits;
}

ULONG FreeListSlots(g7::BackToBack& pair, ULONG qid)
{
    g7::MachineScope scope(*pair.b().machine);
    const std::optional<g7::SimQueueInfo> q = pair.b().sim().Queue(g7::SimQueueKind::FreeList, qid);
    return q ? q->entries : 0;
}

// Frames of the long run: a million where the build is unsanitised (the driver and the
// platform optimised; test files build unoptimised in every preset, so __OPTIMIZE__
// cannot tell). The sanitised builds (several times slower per frame) run 30,000 after the
// warm-up's 25,000: each of the free list's 1,024 buffers, its ring and its generation
// bit turn over about 30 times more, the doorbell's batches of 64 about 470 times, and
// the receiving side's pool must come out exactly as the warm-up left it. A lost buffer
// or allocation shows at any count; only a leak slower than one buffer in 90 frames,
// within the free-list check's allowance, needs the optimised build's million.
// (GCC names a sanitised build with __SANITIZE_*__, clang through __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LONG_RUN_SANITISED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(LONG_RUN_SANITISED)
constexpr uint64_t kLongRunFrames = 30000;
#else
constexpr uint64_t kLongRunFrames = 1000000;
#endif

void LongRun(bool coalescing)
{
    g7::BackToBackOptions options;
    options.receiver_keywords = CoalescingKeywords(coalescing);
    g7::BackToBack pair;
    std::string why;
    ASSERT_TRUE(pair.Start(options, &why)) << why;
    // Full frames, small ones and large sends: every frame takes a receive buffer.
    const std::vector<ListShape> shapes = {
        {"lso4 63000", 4, kTcp, 63000, false, 1460, 0, 0, 1},
        {"tcp4 60", 4, kTcp, 6, false, 0, 0, 0, 1},
        {"udp6 1000", 6, kUdp, 1000, true, 0, 0, 0, 1},
        {"tcp4 1460 x4", 4, kTcp, 1460, true, 0, 0, 0, 4},
    };
    const std::vector<g7::PacedList> lists = MixLists(pair, shapes);
    const std::map<ULONG, ULONG> full = FreeListCredits(pair);
    uint64_t frames_per_round = 0;
    for (const g7::PacedList& l : lists) frames_per_round += l.wire_frames;

    // A warm-up lets the lookaside lists of both sides reach their working depth.
    g7::PacedSendOptions paced;
    paced.lists = 2000;
    ExpectEveryFrameIntact(SendAndCheck(pair, lists, paced));
    {
        g7::MachineScope scope(*pair.a().machine);
        pair.a().machine->Advance(g7::Seconds(3));
    }
    pair.Drain();
    const std::map<ULONG, uint64_t> live_a = LivePool(*pair.a().machine);
    const std::map<ULONG, uint64_t> live_b = LivePool(*pair.b().machine);

    paced.lists = (kLongRunFrames + frames_per_round - 1) / frames_per_round * lists.size();
    const RunResult r = SendAndCheck(pair, lists, paced);
    ExpectEveryFrameIntact(r);
    EXPECT_GE(r.received.matched_frames, kLongRunFrames);

    // Every free list is as full as its refill keeps it: no more out than the quarter
    // that may wait for the refill and the reposts the doorbell has not announced yet
    // (it rings per 64).
    for (const auto& [qid, credits] : FreeListCredits(pair)) {
        SCOPED_TRACE("free list " + std::to_string(qid));
        ASSERT_EQ(full.count(qid), 1u);
        EXPECT_GE(credits + FreeListSlots(pair, qid) / 4 + 64, full.at(qid));
    }
    // Nothing grows with the frames: the receiving side holds exactly what it held
    // after the warm-up; the sending side's caches may deepen a little, never by a
    // share of the traffic.
    pair.Drain();
    for (const auto& [tag, count] : LivePool(*pair.b().machine)) {
        auto it = live_b.find(tag);
        EXPECT_EQ(count, it == live_b.end() ? 0 : it->second) << "B pool tag " << TagName(tag);
    }
    for (const auto& [tag, count] : LivePool(*pair.a().machine)) {
        auto it = live_a.find(tag);
        EXPECT_LE(count, (it == live_a.end() ? 0 : it->second) + 512) << "A pool tag " << TagName(tag);
    }
    const std::vector<g7::VerifierFinding> findings = pair.Stop();
    for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
}


// Without coalescing every frame's buffer comes back with its own list; with it, the
// buffers of the merged segments come back with the list they were merged into.
TEST(ReceiveEndToEnd, LongRunKeepsFreeListsFullAndLeaksNothing)
{
    for (const bool coalescing : {false, true}) {
        SCOPED_TRACE(coalescing ? "coalescing on" : "coalescing off");
        LongRun(coalescing);
    }
}

// The last link state each adapter indicated since the previous call (none: state 0).
std::vector<NDIS_LINK_STATE> LastLinkStates(g7::BackToBack& pair)
{
    std::vector<NDIS_LINK_STATE> last;
    for (g7::BackToBackHost* h : {&pair.a(), &pair.b()}) {
        NDIS_LINK_STATE state{};
        for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(h->adapter)) {
            if (r.code == NDIS_STATUS_LINK_STATE && r.buffer.size() >= sizeof(state))
                memcpy(&state, r.buffer.data(), sizeof(state));
        }
        last.push_back(state);
    }
    return last;
}

// A pulled cable: both drivers indicate the link down, nothing sent meanwhile reaches
// B (every list still comes back to the sender), and once plugged back both indicate
// the link up at its speed and traffic flows intact again.
TEST(ReceiveEndToEnd, APulledCableCarriesNothingAndBothDriversHearTheLink)
{
    g7::BackToBack pair;
    std::string why;
    ASSERT_TRUE(pair.Start(g7::BackToBackOptions{}, &why)) << why;
    const std::vector<g7::PacedList> lists = MixLists(pair, {kMix[0], kMix[2], kMix[7]});
    g7::PacedSendOptions paced;
    paced.lists = 6;
    ExpectEveryFrameIntact(SendAndCheck(pair, lists, paced));
    LastLinkStates(pair);

    pair.PullLink();
    pair.Drain();
    for (const NDIS_LINK_STATE& s : LastLinkStates(pair)) EXPECT_EQ(s.MediaConnectState, MediaConnectStateDisconnected);
    const uint64_t carried = pair.FromA().frames;
    const uint64_t indicated = [&] {
        g7::MachineScope scope(*pair.b().machine);
        return g7::NdisReceiveCountersOf(pair.b().adapter).nbls;
    }();
    const g7::PacedSendResult during = g7::SendPaced(pair, nullptr, lists, paced);
    pair.Drain();
    EXPECT_FALSE(during.stalled) << during.stall_reason;
    EXPECT_EQ(during.completed_ok + during.completed_failed, during.lists_sent);
    EXPECT_EQ(pair.FromA().frames, carried);
    {
        g7::MachineScope scope(*pair.b().machine);
        EXPECT_EQ(g7::NdisReceiveCountersOf(pair.b().adapter).nbls, indicated);
    }

    pair.ReplugLink();
    pair.Drain();
    const ULONG64 speed = static_cast<ULONG64>(pair.a().bus->config().link_speed_mbps) * 1'000'000;
    for (const NDIS_LINK_STATE& s : LastLinkStates(pair)) {
        EXPECT_EQ(s.MediaConnectState, MediaConnectStateConnected);
        EXPECT_EQ(s.XmitLinkSpeed, speed);
    }
    ExpectEveryFrameIntact(SendAndCheck(pair, lists, paced));
    for (const auto& f : pair.Stop()) ADD_FAILURE() << f.kind << ": " << f.text;
}

}  // namespace
