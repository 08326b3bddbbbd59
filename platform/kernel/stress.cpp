// The stress modes of a machine (g7/stress.h): seeded schedule perturbation and low
// resources. Every choice is a hash of the seed, a stream (the thread, or the machine
// and the kind of call) and the stream's count, so that it depends on nothing else.
#include <sched.h>

#include "core.h"
#include "stress_hooks.h"

namespace g7 {

// Decides from seeded draws when a simulated machine's threads yield, how late its timers fire and
// which of its resource calls fail, and counts the outcomes. Each machine has at most one
// StressState, made on first need and freed by StressMachineGone. Starts and stops swap a
// configuration pointer under a mutex, while the hooks read it atomically without that mutex. A
// hook hashes seed, stream and count into bits, tests the low ten against a rate, and leaves the
// rest to shape the effect. This global counts the machines that perturb; low resources add to
// g_fault_rule_count instead.
std::atomic<int> g_perturbing_machines{0};

struct StressState {
    uint64_t name_hash = 0;

    // Each mode's configuration while it is on (null: off). A configuration once published
    // is never changed nor freed before the machine goes: a thread that read the pointer
    // just before a restart or a stop may still be reading it.
    std::atomic<const PerturbationConfig*> perturb{nullptr};
    std::atomic<const LowResourceConfig*> low{nullptr};
    std::mutex mu;  // serializes the starts and stops
    // Holding the configurations by unique_ptr keeps their addresses fixed when the vector grows,
    // which the published raw pointers depend on.
    std::vector<std::unique_ptr<PerturbationConfig>> perturb_configs;
    std::vector<std::unique_ptr<LowResourceConfig>> low_configs;

    // Visits count the draws made at a point and `perturbed` those that were chosen. They are kept
    // apart from the configuration, so a restart carries on from the old totals.
    std::atomic<uint64_t> visits[kPerturbPoints] = {};
    std::atomic<uint64_t> perturbed[kPerturbPoints] = {};
    std::atomic<uint64_t> timer_arms{0};
    std::mutex journal_mu;
    std::vector<PerturbChoice> journal;

    std::atomic<uint64_t> low_calls[kLowResources] = {};
    std::atomic<uint64_t> low_failed[kLowResources] = {};
    std::atomic<uint64_t> answers_withheld{0};
    std::mutex withheld_mu;
    std::vector<Ticks> withheld_at;  // machine time of each, in order
};

namespace {

// Bounds the journal's memory at 65536 entries; once full it keeps the earliest choices and drops
// later ones, while the counters go on.
constexpr size_t kMaxJournal = 1 << 16;

uint64_t Mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A pure function of its three arguments, which is what makes a run's choices repeatable. Mixing
// at each level keeps neighbouring counts or streams from giving related draws.
uint64_t Draw(uint64_t seed, uint64_t stream, uint64_t n) { return Mix(seed ^ Mix(stream ^ Mix(n))); }

// The unsigned char matters: a signed one would extend bytes above 127 and change the hash. The
// product wraps modulo 2^64, and an empty text gives the starting constant.
uint64_t HashText(const std::string& text)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

// Creates the state without a lock. Readers that only ask for counts load the pointer themselves,
// so they do not allocate for a machine that was never stressed.
StressState& StateOf(MachineState& m)
{
    StressState* s = m.stress.load(std::memory_order_acquire);
    if (s != nullptr) return *s;
    auto* made = new StressState();
    made->name_hash = HashText(m.config.name);
    // When two threads race, one pointer wins; the failed exchange loads the winner into `s`, and
    // the loser deletes its own copy. The name hash is set before publication, so no reader sees
    // it unset.
    if (m.stress.compare_exchange_strong(s, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *s;
}

// The machine's state and its perturbation's configuration while it perturbs.
struct Perturber {
    StressState* state = nullptr;
    const PerturbationConfig* config = nullptr;
};
// Returns both pointers or neither, so callers need to test only one. The configuration stays
// readable after a concurrent stop, because StressState still owns it.
Perturber PerturberOf(MachineState& m)
{
    StressState* s = m.stress.load(std::memory_order_acquire);
    if (s == nullptr) return {};
    const PerturbationConfig* c = s->perturb.load(std::memory_order_acquire);
    return c == nullptr ? Perturber{} : Perturber{s, c};
}

// The chance bits of a draw (its low 10) against a rate of 1024.
bool Chosen(uint64_t bits, uint32_t rate) { return (bits & 1023) < rate; }

void Record(const Perturber& p, ULONG thread, uint64_t visit, PerturbPoint point, uint64_t action)
{
    if (!p.config->journal) return;
    StressState& s = *p.state;
    std::lock_guard<std::mutex> lk(s.journal_mu);
    if (s.journal.size() < kMaxJournal) s.journal.push_back(PerturbChoice{thread, visit, point, action});
}

void YieldTimes(uint64_t n)
{
    for (uint64_t i = 0; i < n; i++) sched_yield();
}

// Uses the bits above the chance bits, so the amount does not follow from having been chosen. With
// max_yields 4 and upper bits 6 this is 1 + 6 % 4 = 3; a maximum of 0 counts as 1.
uint64_t YieldsOf(const PerturbationConfig& c, uint64_t bits)
{
    const uint32_t most = c.max_yields == 0 ? 1 : c.max_yields;
    return 1 + (bits >> 10) % most;
}

}  // namespace

const char* PerturbPointName(PerturbPoint point)
{
    switch (point) {
    case PerturbPoint::SpinLockRelease: return "spin-lock release";
    case PerturbPoint::DpcQueue: return "DPC queue";
    case PerturbPoint::DpcRun: return "DPC run";
    case PerturbPoint::WorkItemQueue: return "work-item queue";
    case PerturbPoint::WorkItemRun: return "work-item run";
    case PerturbPoint::EventSet: return "event set";
    case PerturbPoint::TimerFire: return "timer fire";
    case PerturbPoint::AdapterDelivery: return "adapter delivery";
    }
    return "?";
}

const char* LowResourceName(LowResource kind)
{
    switch (kind) {
    case LowResource::Pool: return "pool";
    case LowResource::WorkItem: return "work item";
    case LowResource::BusCommand: return "bus command";
    case LowResource::FirmwareCommand: return "firmware command";
    case LowResource::FirmwareAnswer: return "firmware answer";
    }
    return "?";
}

void StartPerturbation(Machine& machine, const PerturbationConfig& config)
{
    StressState& s = StateOf(machine.state());
    std::lock_guard<std::mutex> lk(s.mu);
    s.perturb_configs.push_back(std::make_unique<PerturbationConfig>(config));
    // Only the step from off to on is counted. A restart swaps one configuration for another and
    // must not add again, since a single stop takes off just one.
    if (s.perturb.exchange(s.perturb_configs.back().get(), std::memory_order_acq_rel) == nullptr)
        g_perturbing_machines.fetch_add(1);
}

void StopPerturbation(Machine& machine)
{
    StressState* s = machine.state().stress.load(std::memory_order_acquire);
    if (s == nullptr) return;
    std::lock_guard<std::mutex> lk(s->mu);
    // The exchange makes a second stop harmless: it finds null and leaves the global count alone.
    if (s->perturb.exchange(nullptr, std::memory_order_acq_rel) != nullptr) g_perturbing_machines.fetch_sub(1);
}

// Each counter is loaded on its own, so while threads are running the arrays are not one
// consistent snapshot.
PerturbationCounts PerturbationCountsOf(Machine& machine)
{
    PerturbationCounts counts;
    StressState* s = machine.state().stress.load(std::memory_order_acquire);
    if (s == nullptr) return counts;
    for (int i = 0; i < kPerturbPoints; i++) {
        counts.visits[i] = s->visits[i].load();
        counts.perturbed[i] = s->perturbed[i].load();
    }
    return counts;
}

std::vector<PerturbChoice> PerturbationJournal(Machine& machine)
{
    StressState* s = machine.state().stress.load(std::memory_order_acquire);
    if (s == nullptr) return {};
    std::lock_guard<std::mutex> lk(s->journal_mu);
    return s->journal;
}

PerturbDraw PerturbDrawSlow(_KTHREAD* t, PerturbPoint point)
{
    const Perturber p = PerturberOf(*t->machine);
    if (p.state == nullptr) return {};
    const int i = static_cast<int>(point);
    // One count per thread serves all points, so an extra visit at one point shifts the thread's
    // later draws at the others.
    const uint64_t visit = ++t->perturb_visits;
    p.state->visits[i].fetch_add(1, std::memory_order_relaxed);
    // The thread id goes into the upper half and the point into the low bits, so each pair of
    // thread and point draws from its own stream. The name hash separates machines that share a
    // seed.
    const uint64_t bits =
        Draw(p.config->seed, p.state->name_hash ^ (uint64_t{t->id} << 32) ^ static_cast<uint64_t>(i), visit);
    if (!Chosen(bits, p.config->rate)) return {};
    p.state->perturbed[i].fetch_add(1, std::memory_order_relaxed);
    // The journal gets the bits without the chance part; the number of yields follows from them
    // and max_yields.
    Record(p, t->id, visit, point, bits >> 10);
    return PerturbDraw{true, bits};
}

void PerturbYield(_KTHREAD* t, const PerturbDraw& draw)
{
    if (!draw.perturbed) return;
    const Perturber p = PerturberOf(*t->machine);
    // Perturbation may have been stopped or restarted since the draw, so the configuration is read
    // again; if it is gone, a chosen draw still yields once.
    YieldTimes(p.config != nullptr ? YieldsOf(*p.config, draw.bits) : 1);
}

void PerturbVisitSlow(_KTHREAD* t, PerturbPoint point)
{
    const PerturbDraw draw = PerturbDrawSlow(t, point);
    PerturbYield(t, draw);
}

// Draws for the machine rather than a thread: the stream has no thread id and the count is the
// machine's number of timer arms. The result is the extra delay, 0 when the timer is to fire on
// time.
Ticks PerturbTimerLatenessSlow(MachineState& m)
{
    const Perturber p = PerturberOf(m);
    if (p.state == nullptr) return 0;
    const int i = static_cast<int>(PerturbPoint::TimerFire);
    const uint64_t arm = p.state->timer_arms.fetch_add(1, std::memory_order_relaxed) + 1;
    p.state->visits[i].fetch_add(1, std::memory_order_relaxed);
    const uint64_t bits = Draw(p.config->seed, p.state->name_hash ^ static_cast<uint64_t>(i), arm);
    if (!Chosen(bits, p.config->rate) || p.config->max_timer_lateness <= 0) return 0;
    // The + 1 makes the maximum itself reachable: with a maximum of 100 and upper bits 205, the
    // result is 205 % 101 = 3. A lateness of 0 is possible and still counts as perturbed.
    const Ticks late = static_cast<Ticks>((bits >> 10) % static_cast<uint64_t>(p.config->max_timer_lateness + 1));
    p.state->perturbed[i].fetch_add(1, std::memory_order_relaxed);
    // Thread 0 stands for the machine here, and the action is the lateness itself rather than raw
    // bits.
    Record(p, 0, arm, PerturbPoint::TimerFire, static_cast<uint64_t>(late));
    return late;
}

PerturbDraw PerturbDrawHere(PerturbPoint point) { return PerturbDrawAt(CurrentThreadOrNull(), point); }

void PerturbYieldHere(const PerturbDraw& draw)
{
    _KTHREAD* t = CurrentThreadOrNull();
    if (t != nullptr) PerturbYield(t, draw);
}

// --- Low resources.

void StartLowResources(Machine& machine, const LowResourceConfig& config)
{
    StressState& s = StateOf(machine.state());
    std::lock_guard<std::mutex> lk(s.mu);
    s.low_configs.push_back(std::make_unique<LowResourceConfig>(config));
    // The fault checks of the calls open while any rule, this one included, is in force.
    if (s.low.exchange(s.low_configs.back().get(), std::memory_order_acq_rel) == nullptr)
        g_fault_rule_count.fetch_add(1);
}

void StopLowResources(Machine& machine)
{
    StressState* s = machine.state().stress.load(std::memory_order_acquire);
    if (s == nullptr) return;
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->low.exchange(nullptr, std::memory_order_acq_rel) != nullptr) g_fault_rule_count.fetch_sub(1);
}

LowResourceCounts LowResourceCountsOf(Machine& machine)
{
    LowResourceCounts counts;
    StressState* s = machine.state().stress.load(std::memory_order_acquire);
    if (s == nullptr) return counts;
    for (int i = 0; i < kLowResources; i++) {
        counts.calls[i] = s->low_calls[i].load();
        counts.failed[i] = s->low_failed[i].load();
    }
    return counts;
}

// Decides whether this call is to fail. `bits` is written only on a failure, with the draw's upper
// bits for the caller to use, and may be null.
bool LowResourceFailsOn(MachineState& m, LowResource kind, const void* caller, uint64_t* bits)
{
    StressState* s = m.stress.load(std::memory_order_acquire);
    if (s == nullptr) return false;
    const LowResourceConfig* c = s->low.load(std::memory_order_acquire);
    const int k = static_cast<int>(kind);
    if (c == nullptr || c->rate[k] == 0) return false;
    // Firmware answers are exempt from the driver filter. A call filtered out here, or one whose
    // rate is 0, returns before the count, so it does not shift the draws of later calls.
    if (c->drivers_only && kind != LowResource::FirmwareAnswer &&
        (caller == nullptr || !AddressInDriverImage(m, caller)))
        return false;
    const uint64_t n = s->low_calls[k].fetch_add(1, std::memory_order_relaxed) + 1;
    // Each kind gets a stream bit of its own, 0x10 for kind 0 and 0x20 for kind 1, so calls of one
    // kind do not disturb the sequence of another.
    const uint64_t drawn = Draw(c->seed, s->name_hash ^ (uint64_t{0x10} << k), n);
    if (!Chosen(drawn, c->rate[k])) return false;
    s->low_failed[k].fetch_add(1, std::memory_order_relaxed);
    if (bits != nullptr) *bits = drawn >> 10;
    return true;
}

bool LowResourceFailsSlow(LowResource kind, const void* caller, uint64_t* bits)
{
    _KTHREAD* t = CurrentThreadOrNull();
    return t != nullptr && LowResourceFailsOn(*t->machine, kind, caller, bits);
}

void NoteFirmwareAnswerWithheld(MachineState& m)
{
    StressState& s = StateOf(m);
    s.answers_withheld.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lk(s.withheld_mu);
    // The clock is read while the mutex is held, so entries are appended in the order of their
    // readings; the backward search below depends on that.
    s.withheld_at.push_back(m.clock->Now());
}

uint64_t FirmwareAnswersWithheldSinceOn(MachineState& m, Ticks since)
{
    StressState* s = m.stress.load(std::memory_order_acquire);
    if (s == nullptr) return 0;
    std::lock_guard<std::mutex> lk(s->withheld_mu);
    uint64_t n = 0;
    // Walks from the newest entry and stops at the first older than `since`, so the cost follows
    // the matches and not the history. Times 10, 20, 30 with `since` 20 give 2, as the bound is
    // inclusive.
    for (auto it = s->withheld_at.rbegin(); it != s->withheld_at.rend() && *it >= since; ++it) n++;
    return n;
}

uint64_t FirmwareAnswersWithheldSince(Machine& machine, Ticks since)
{
    return FirmwareAnswersWithheldSinceOn(machine.state(), since);
}

uint64_t FirmwareAnswersWithheldOn(MachineState& m)
{
    StressState* s = m.stress.load(std::memory_order_acquire);
    return s != nullptr ? s->answers_withheld.load(std::memory_order_relaxed) : 0;
}

uint64_t FirmwareAnswersWithheld(Machine& machine) { return FirmwareAnswersWithheldOn(machine.state()); }

// Runs as the machine goes away. The state and its configurations are freed here, so no thread may
// still be inside a hook for this machine.
void StressMachineGone(MachineState& m)
{
    StressState* s = m.stress.exchange(nullptr, std::memory_order_acq_rel);
    if (s == nullptr) return;
    // A mode still on was never stopped, so its share of the global count is given back here;
    // otherwise the count would stay raised for good.
    if (s->perturb.load() != nullptr) g_perturbing_machines.fetch_sub(1);
    if (s->low.load() != nullptr) g_fault_rule_count.fetch_sub(1);
    delete s;
}

namespace {

std::string CountsText(const uint64_t* done, const uint64_t* of, int n, const char* (*name)(int))
{
    std::string text;
    for (int i = 0; i < n; i++) {
        char part[96];
        // Writes "name done/of" with a comma before all but the first, as in "pool 2/10, work item
        // 0/5". The longest name above has 17 characters and a 64-bit count at most 20 digits, so
        // a part fits in 96 bytes.
        snprintf(part, sizeof(part), "%s%s %llu/%llu", i == 0 ? "" : ", ", name(i),
                 static_cast<unsigned long long>(done[i]), static_cast<unsigned long long>(of[i]));
        text += part;
    }
    return text;
}

}  // namespace

std::string LowResourceText(const LowResourceCounts& counts)
{
    // The lambda captures nothing, so it converts to the plain function pointer CountsText takes,
    // and turns the index back into the enum.
    return CountsText(counts.failed, counts.calls, kLowResources,
                      [](int i) { return LowResourceName(static_cast<LowResource>(i)); });
}

std::string PerturbationText(const PerturbationCounts& counts)
{
    return CountsText(counts.perturbed, counts.visits, kPerturbPoints,
                      [](int i) { return PerturbPointName(static_cast<PerturbPoint>(i)); });
}

}  // namespace g7
