// The hostile peers of the stress run, as peer modes: the iSER target, the NVMe over
// Fabrics controller, the scripted iWARP host on the wire, A's VF guest and a user
// process on A each turn hostile for the hold, picking from the seed one misbehaviour
// at a time from their table (answers out of phase, an R2T for a READ, wrong lengths,
// offsets and indices, duplicate and late answers) while the round's work goes on. The
// oracles: the peer's own (it knows what it sent and what came back: memory of a READ,
// of another command or past a buffer must never reach the wire, and what the protocol
// forbids where it came must be refused), and A's pool figures before the mode and after
// the round settled, which must not grow with the number of hostile inputs.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/pool.h"
#include "g7/stress.h"
#include "g7_rdma_formats.h"
#include "iser_target.h"
#include "nvmf_controller.h"
#include "rdma/idr.h"
#include "stress.h"
#include "stress_hostile.h"

namespace g7sim {

namespace {

// "name n, name n" of the kinds a peer's report counts (those it did at least once).
template <typename Kind, size_t N>
std::string KindCounts(const uint64_t (&by_kind)[N], const char* (*name)(Kind))
{
    std::string did;
    for (size_t i = 0; i < N; i++)
        if (by_kind[i] != 0)
            did += Printf("%s%s %" PRIu64, did.empty() ? "" : ", ", name(static_cast<Kind>(i)), by_kind[i]);
    return did;
}

uint64_t Mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Of every 1024 requests, how many meet a misbehaviour.
constexpr uint32_t kHostileRate = 256;
// How often the round's work is topped up while the mode lasts.
constexpr g7::Ticks kMoreWorkEvery = g7::Milliseconds(500);

// What a hostile mode keeps: A's pool by tag and the mode's inputs so far, each time the
// round settled after it, and when it last topped up the round's work.
struct HostileState : PeerModeState {
    std::vector<std::map<ULONG, g7::PoolTagStats>> pools;
    std::vector<uint64_t> inputs;
    g7::Ticks last_work = 0;
    // Low resources paused while A recovers between a hostile peer's inputs, how often,
    // and when A's steadiness was last looked at.
    bool low_paused = false;
    uint64_t pauses = 0;
    g7::Ticks last_look = 0;
};

// A's pool by tag, without the blocks its lookaside lists hold cached: a list keeps up to
// its depth of the blocks given back to it, as many as were last out at once (and its
// depth allowed), so a look after a busier stretch finds more of them whatever the
// inputs were; they are the list's, free for its next allocation, not kept for anything.
std::map<ULONG, g7::PoolTagStats> PoolOf(g7::Machine& machine)
{
    std::map<ULONG, g7::PoolTagStats> by_tag;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) by_tag[s.tag] = s;
    for (const auto& [tag, cached] : g7::LookasideCachedBlocks(machine)) {
        g7::PoolTagStats& s = by_tag[tag];
        s.tag = tag;
        s.live_allocations -= std::min(s.live_allocations, cached);
    }
    return by_tag;
}

std::string TagText(ULONG tag)
{
    std::string t;
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>(tag >> (8 * i));
        t += c >= 32 && c < 127 ? c : '?';
    }
    return t;
}

g7::Machine& MachineA(StressPeers& peers) { return *peers.pair->a().machine; }

HostileState& State(StressPeers& peers)
{
    if (peers.state == nullptr) peers.state = std::make_shared<HostileState>();
    return static_cast<HostileState&>(*peers.state);
}

// After each time the mode ran and the round settled: A's pool and the inputs so far.
void Checkpoint(StressPeers& peers, uint64_t inputs)
{
    g7::MachineScope scope(MachineA(peers));
    State(peers).pools.push_back(PoolOf(MachineA(peers)));
    State(peers).inputs.push_back(inputs);
}

// The most layers an id map holds for the ids [first, first + count): a map never frees
// a layer on removal, so once every id of the range was used it holds the layers that
// cover them, the layers of id 0 it grew through (its first id may have been high), and
// the spares an insert allocates ahead (one more than its levels).
uint64_t IdMapLayers(uint64_t first, uint64_t count)
{
    if (count == 0) return 0;
    const uint64_t last = first + count - 1;
    int levels = 1;
    while ((last >> (IDR_BITS * levels)) != 0) levels++;
    uint64_t layers = static_cast<uint64_t>(levels) + 1;
    for (int level = 0; level < levels; level++) {
        const uint64_t low = first >> (IDR_BITS * (level + 1)), high = last >> (IDR_BITS * (level + 1));
        layers += high - low + 1;
        if (low != 0 && level + 1 < levels) layers++;
    }
    return layers;
}

// Caches the drivers bound by design, and their bound: they fill as connections come and
// go, up to it, whatever the inputs.
struct BoundedCache {
    const char* tag;
    uint64_t bound;
};

// The local ports of the RDMA connection manager: handed out in turn from 1024 to 65535,
// one to each connection made or tried, in each of its three port spaces.
constexpr uint64_t kCmPortFirst = 1024, kCmPorts = 65535 - 1024 + 1, kCmPortSpaces = 3;

// The bounds on A: the id maps follow the ranges A's adapter hands its network function
// (bus command 52), which the driver's RDMA device takes its ids from.
std::vector<BoundedCache> BoundedCaches(StressPeers& peers)
{
    g7::SimRdmaRanges r;
    const g7::BusChildConfig& config = peers.pair->a().bus->config();
    static_assert(sizeof(r) == sizeof(config.resource_ranges));
    memcpy(&r, config.resource_ranges, sizeof(r));
    // The memory registrations' map is keyed by the tag's index, one per TPT entry of the
    // stag region; the registration tags are handed out stepping at random through them,
    // so the map fills with every connection's registrations made or tried. The maps of
    // receive queues and raw QPs are keyed by the ids the firmware gives the function's
    // own queues, which lie below the RDMA engine's QP and CQ ids (the adapter keeps them
    // apart, so a doorbell or a CQ update names one queue).
    const uint64_t own_queue_ids = std::min(r.qp_start, r.cq_start);
    return {
        {"ibdg", 100},  // qvg7ndis's history of freed endpoints, for the control device's dumps
        {"trn1", IdMapLayers(0, r.stag_size / G7NIC_TPT_ENTRY_SIZE) + 2 * IdMapLayers(0, own_queue_ids)},
        {"ca12", kCmPortSpaces * IdMapLayers(kCmPortFirst, kCmPorts)},
    };
}

// Whether A's live allocations grew from the first settled look to the second by half
// the second time's hostile inputs or more (and more than a few): what the drivers keep
// per input. Both looks find the round settled and quiet, its sessions back, so what
// the inputs do not feed is where it was, or near. Counted over every tag, as a cache
// may move an entry from one tag to another (an id given back); the tags that grew are
// named.
std::string PoolGrowth(StressPeers& peers)
{
    const HostileState& st = State(peers);
    if (st.pools.size() < 2) return {};
    const uint64_t inputs = st.inputs[1] - st.inputs[0];
    printf("the hostile peer's inputs: %" PRIu64 " the first time, %" PRIu64 " the second\n", st.inputs[0], inputs);
    const std::vector<BoundedCache> caches = BoundedCaches(peers);
    std::string bounds;
    for (const BoundedCache& c : caches) bounds += Printf("%s'%s' %" PRIu64, bounds.empty() ? "" : ", ", c.tag, c.bound);
    printf("A's caches bounded by design: %s\n", bounds.c_str());
    int64_t growth = 0;
    std::vector<std::pair<int64_t, std::string>> grew;
    for (const auto& [tag, now] : st.pools[1]) {
        const auto it = st.pools[0].find(tag);
        const uint64_t was = it == st.pools[0].end() ? 0 : it->second.live_allocations;
        int64_t more = static_cast<int64_t>(now.live_allocations) - static_cast<int64_t>(was);
        for (const BoundedCache& c : caches)
            if (TagText(tag) == c.tag && now.live_allocations <= c.bound) more = 0;
        growth += more;
        if (more > 0)
            grew.push_back({more, Printf("'%s' %" PRIu64 " -> %" PRIu64, TagText(tag).c_str(), was, now.live_allocations)});
    }
    if (growth < static_cast<int64_t>(std::max<uint64_t>(8, inputs / 2))) return {};
    std::sort(grew.rbegin(), grew.rend());
    std::string text;
    for (size_t i = 0; i < grew.size() && i < 6; i++) text += (i == 0 ? "" : ", ") + grew[i].second;
    return Printf("A's pool grew by %lld allocation(s) with the %" PRIu64 " hostile input(s) of the second time: ",
                  static_cast<long long>(growth), inputs) + text;
}

// While the mode lasts, the round's work goes on: more of it every kMoreWorkEvery.
void MoreWork(StressPeers& peers)
{
    if (!peers.more_work) return;
    const g7::Ticks now = [&] {
        g7::MachineScope scope(MachineA(peers));
        return MachineA(peers).Now();
    }();
    if (now - State(peers).last_work < kMoreWorkEvery) return;
    State(peers).last_work = now;
    peers.more_work();
}

std::string Joined(const std::vector<std::string>& breaches, const std::string& growth)
{
    std::string text;
    for (size_t i = 0; i < breaches.size() && i < 4; i++) text += (text.empty() ? "" : "; ") + breaches[i];
    if (breaches.size() > 4) text += Printf("; and %zu more", breaches.size() - 4);
    if (!growth.empty()) text += (text.empty() ? "" : "; ") + growth;
    return text;
}

g7::Ticks HostileHold(uint64_t seed) { return g7::Seconds(20) + static_cast<g7::Ticks>(Mix(seed ^ 0x4057) % 30) * g7::Seconds(1); }

// --- The iSER target.

uint64_t TargetInputs(StressPeers& peers) { return peers.iser_target->core().Hostile().acts; }
void TargetSettled(StressPeers& peers) { Checkpoint(peers, TargetInputs(peers)); }
void TargetApply(StressPeers& peers, uint64_t seed)
{
    State(peers).low_paused = false;
    isertgt::HostileConfig h;
    h.seed = seed;
    h.rate = kHostileRate;
    peers.iser_target->core().SetHostile(h);
}
void TargetRestore(StressPeers& peers) { peers.iser_target->core().EndHostile(); }
// How often A's steadiness is looked at while the target is hostile.
constexpr g7::Ticks kSteadyLookEvery = g7::Milliseconds(20);
// A misbehaviour the initiator must refuse ends its connection, and the session's
// recovery (a new connection and login, some thousand allocations) seldom gets through
// resources that keep failing: the hold would pass with the session down and the
// target given nothing more. So the resources stop failing while A recovers and fail
// again once it is steady, as they do for the looks at A's pool: every hostile input
// still meets A with its resources failing, and what the oracles check is unchanged.
// While A is steady the target is given a command every kTargetWorkEvery, more than the
// other modes' top-ups: one in four meets a misbehaviour, and many of those end the
// session, whose recovery takes seconds without a command.
constexpr g7::Ticks kTargetWorkEvery = g7::Milliseconds(100);
void TargetStep(StressPeers& peers)
{
    if (!peers.unsteady) {
        MoreWork(peers);
        return;
    }
    HostileState& st = State(peers);
    const g7::Ticks now = [&] {
        g7::MachineScope scope(MachineA(peers));
        return MachineA(peers).Now();
    }();
    if (now - st.last_look < kSteadyLookEvery) return;
    st.last_look = now;
    const bool recovering = !peers.unsteady().empty();
    if (!recovering && peers.more_work && now - st.last_work >= kTargetWorkEvery) {
        st.last_work = now;
        peers.more_work();
    }
    if (peers.low_rate == 0) return;
    if (recovering && !st.low_paused) {
        g7::StopLowResources(MachineA(peers));
        st.low_paused = true;
        st.pauses++;
    } else if (!recovering && st.low_paused) {
        g7::StartLowResources(MachineA(peers), g7::LowResourceConfig::Uniform(peers.low_seed, peers.low_rate));
        st.low_paused = false;
    }
}
std::string TargetOracle(StressPeers& peers)
{
    const isertgt::HostileReport r = peers.iser_target->core().Hostile();
    const std::string did = KindCounts(r.by_kind, isertgt::HostilityName);
    printf("the hostile target: %" PRIu64 " misbehaviour(s)%s%s; low resources paused %" PRIu64
           " time(s) while A recovered\n", r.acts, did.empty() ? "" : ": ", did.c_str(), State(peers).pauses);
    return Joined(r.breaches, PoolGrowth(peers));
}

// --- The NVMe over Fabrics controller.

uint64_t ControllerInputs(StressPeers& peers)
{
    uint64_t acts = 0;
    for (const auto& [action, n] : peers.nvmf_controller->stats().hostile) acts += n;
    return acts;
}
void ControllerSettled(StressPeers& peers) { Checkpoint(peers, ControllerInputs(peers)); }
void ControllerApply(StressPeers& peers, uint64_t seed)
{
    nvmfctl::HostileConfig h;
    h.seed = seed;
    h.rate = kHostileRate;
    peers.nvmf_controller->SetHostile(h);
}
void ControllerRestore(StressPeers& peers) { peers.nvmf_controller->EndHostile(); }
std::string ControllerOracle(StressPeers& peers)
{
    const nvmfctl::ControllerStats s = peers.nvmf_controller->stats();
    uint64_t acts = 0;
    std::string did;
    for (const auto& [action, n] : s.hostile) {
        acts += n;
        did += Printf("%s%s %" PRIu64, did.empty() ? "" : ", ", nvmfctl::FaultActionName(action), n);
    }
    printf("the hostile controller: %" PRIu64 " action(s)%s%s\n", acts, did.empty() ? "" : ": ", did.c_str());
    return Joined(s.breaches, PoolGrowth(peers));
}

// --- The scripted iWARP host beside B.

// Of every 1024 of A's connections to it, how many meet a misbehaviour.
constexpr uint32_t kMpaRate = 512;

uint64_t MpaInputs(StressPeers& peers) { return peers.mpa_link->peer().Hostile().acts; }
// A's link cycles connections of its own: the pool is looked at once the link's last
// connection ended and A's pool is quiet, not with a connection half made or half closed
// (its QP, connection manager identifier and work would count as growth).
void MpaSettled(StressPeers& peers)
{
    if (peers.mpa_link->Quiesce()) Checkpoint(peers, MpaInputs(peers));
}
void MpaApply(StressPeers& peers, uint64_t seed)
{
    peers.mpa_link->Resume();
    peers.mpa_link->peer().SetHostile(seed, kMpaRate);
}
// The link rests from the end of the mode: its last connection ends while the round settles.
void MpaRestore(StressPeers& peers)
{
    peers.mpa_link->peer().EndHostile();
    peers.mpa_link->Pause();
}
std::string MpaOracle(StressPeers& peers)
{
    const mpapeer::HostileReport r = peers.mpa_link->peer().Hostile();
    const std::string did = KindCounts(r.by_kind, mpapeer::HostilityName);
    printf("the hostile iWARP host: %" PRIu64 " misbehaviour(s) over %s%s%s\n", r.acts,
           peers.mpa_link->Counts().c_str(), did.empty() ? "" : ": ", did.c_str());
    std::vector<std::string> breaches = r.breaches;
    for (const std::string& b : peers.mpa_link->Breaches()) breaches.push_back(b);
    return Joined(breaches, PoolGrowth(peers));
}

// "kind count, ..." of the kinds of input a hostile peer drew at least once.
template <size_t N, typename NameOf>
std::string KindsDrawn(const uint64_t (&by_kind)[N], NameOf name_of)
{
    std::string did;
    for (size_t i = 0; i < N; i++)
        if (by_kind[i] != 0) did += Printf("%s%s %" PRIu64, did.empty() ? "" : ", ", name_of(i), by_kind[i]);
    return did;
}

// --- A VF guest of A's adapter.

uint64_t VfInputs(StressPeers& peers) { return peers.vf_guest->Hostile().acts; }
void VfSettled(StressPeers& peers) { Checkpoint(peers, VfInputs(peers)); }
void VfApply(StressPeers& peers, uint64_t seed) { peers.vf_guest->SetHostile(seed); }
void VfRestore(StressPeers& peers) { peers.vf_guest->EndHostile(); }
void VfStep(StressPeers& peers)
{
    peers.vf_guest->Step();
    MoreWork(peers);
}
std::string VfOracle(StressPeers& peers)
{
    const VfHostileReport r = peers.vf_guest->Hostile();
    const std::string did = KindsDrawn(r.by_kind, HostileGuestInputName);
    printf("the hostile guest: %" PRIu64 " input(s), %" PRIu64 " of them aimed at another function's objects, %" PRIu64
           " answer(s)%s%s\n", r.acts, r.aimed, r.answers, did.empty() ? "" : ": ", did.c_str());
    return Joined(r.breaches, PoolGrowth(peers));
}

// --- A user process on A.

uint64_t UserInputs(StressPeers& peers) { return peers.user_process->Hostile().acts; }
void UserSettled(StressPeers& peers) { Checkpoint(peers, UserInputs(peers)); }
void UserApply(StressPeers& peers, uint64_t seed) { peers.user_process->SetHostile(seed); }
void UserRestore(StressPeers& peers) { peers.user_process->EndHostile(); }
void UserStep(StressPeers& peers)
{
    peers.user_process->Step();
    MoreWork(peers);
}
std::string UserOracle(StressPeers& peers)
{
    const UserHostileReport r = peers.user_process->Hostile();
    const std::string did = KindsDrawn(r.by_kind, HostileProcessRequestName);
    printf("the hostile process: %" PRIu64 " request(s) drawn, %" PRIu64 " sent, %" PRIu64 " refused%s%s\n", r.acts,
           r.requests, r.refused, did.empty() ? "" : ": ", did.c_str());
    return Joined(r.breaches, PoolGrowth(peers));
}

}  // namespace

std::vector<PeerMode> HostilePeerModes()
{
    return {
        {"hostile-target",
         "B's iSER target turns hostile twice for 20 to 50 s with reads and writes going on: one\n"
         "command in four meets an R2T for a READ, an RDMA access past its buffer or with a\n"
         "READ's token, its response before its data, twice, late, under another tag, with\n"
         "wrong lengths or window, or a Login Response ahead of it",
         {"qviserx64"}, HostileHold, TargetApply, TargetRestore, TargetOracle, TargetStep, 0,
         TargetSettled},
        {"hostile-controller",
         "B's NVMe over Fabrics controller turns hostile twice for 20 to 50 s with I/O going on:\n"
         "one command in four meets an RDMA access past or before its buffer or with a\n"
         "read's key, its response before its data, twice, late, short, under another\n"
         "command id, with another key invalidated or the SQ head past the queue",
         {"qvnvmfx64"}, HostileHold, ControllerApply, ControllerRestore, ControllerOracle, MoreWork, 0,
         ControllerSettled},
        {"hostile-mpa",
         "a scripted iWARP host beside B, which A's NDK consumer connects to again and again,\n"
         "turns hostile twice for 20 to 50 s: one connection in two meets its MPA reply twice,\n"
         "after a SEND, too long or with an RTR not offered, a READ past or outside what A\n"
         "gave, a WRITE past it, a SEND out of order or twice, or a Read Response for no READ",
         {"qvg7ndis"}, HostileHold, MpaApply, MpaRestore, MpaOracle, nullptr, kNeedsMpaPeer, MpaSettled},
        {"hostile-vf",
         "a guest of a virtual function of A's adapter (a round with a NIC switch) turns hostile\n"
         "twice for 20 to 50 s: every 5 ms it writes the PF-VF channel a chunk out of phase or\n"
         "past the staging area, a message cut short, with the body elsewhere or of no known\n"
         "type, a free of another function's ids, of freed or unknown ones or twice, a work\n"
         "request outside its message or naming another function's ids, an init or teardown\n"
         "in the middle, or reads a block at an odd length",
         {"qvg7ndis"}, HostileHold, VfApply, VfRestore, VfOracle, VfStep, kNeedsVfGuest, VfSettled},
        {"hostile-user",
         "a user process on A, beside one that plays by the rules, turns hostile twice for 20\n"
         "to 50 s: every 5 ms it sends A's NetworkDirect or control device a command whose\n"
         "header claims more than it carries or that none knows, a request on the other's\n"
         "handle, event key or ring, a destroy of the other's ids, of freed objects or twice,\n"
         "a command before its context, or a request at a wrong length; then both end",
         {"qvg7ndis"}, HostileHold, UserApply, UserRestore, UserOracle, UserStep, kNeedsUserProcess, UserSettled},
    };
}

}  // namespace g7sim
