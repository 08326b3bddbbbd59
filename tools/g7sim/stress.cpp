// The stress scenario: rounds of qvg7ndis, qviserx64 and qvnvmfx64, each with every kind
// of work its driver serves in flight when one event strikes (a halt, a surprise
// removal, a fatal error, the two together, D3 and back, a PnP stop and start, a peer
// that goes or answers late, a firmware that falls silent), on a schedule the platform
// perturbs and, on the machine under test, with resources that run low; each round drawn
// from its seed. A round passes when every request ended exactly once and none waited
// past its bound, the adapter came up again and carried work, and the verifier found
// nothing at the machines' shutdown. Each round runs in a child process (g7sim stress
// --one), so that a bug check or a sanitizer's stop ends that round alone and is reported
// with its seed and event; the summary names every failure's seed and event and how to
// run it again.
#include "stress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "g7/stress.h"
#include "scenarios.h"

namespace g7sim {

namespace {

// Machine time after the event by which every request must have ended: the longest
// time-out of the drivers' requests, with their recovery.
constexpr g7::Ticks kSettleBound = g7::Seconds(300);
// Wall time one round may take before it is taken for hung (the platform's own deadlock
// check stops a round whose threads all wait after 30 s).
constexpr int kRoundWallSeconds = 900;
// A round still running this long before that writes where each machine and thread
// stands and ends, so that a round killed as hung still says where it hung.
constexpr int kRoundReportMarginSeconds = 60;
// How long a round that settled stays quiet before a peer mode's look at it: long enough
// for sessions a hostile peer broke to come back.
constexpr g7::Ticks kQuiet = g7::Seconds(30);

const char* const kDrivers[] = {"qvg7ndis", "qviserx64", "qvnvmfx64"};

uint64_t Mix(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// --- Peer modes built on the wire.

g7::Ticks GoneHold(uint64_t seed) { return g7::Seconds(20) + static_cast<g7::Ticks>(Mix(seed ^ 0x60) % 40) * g7::Seconds(1); }
g7::Ticks LateHold(uint64_t seed) { return g7::Milliseconds(500) + static_cast<g7::Ticks>(Mix(seed ^ 0x1a) % 25000) * g7::Milliseconds(1); }

void PeerGone(StressPeers& peers, uint64_t)
{
    peers.pair->SetFlow(true, g7::Wire::Flow::Drop);
    peers.pair->SetFlow(false, g7::Wire::Flow::Drop);
}
void PeerLate(StressPeers& peers, uint64_t) { peers.pair->SetFlow(false, g7::Wire::Flow::Hold); }
void PeerBack(StressPeers& peers)
{
    peers.pair->SetFlow(true, g7::Wire::Flow::Carry);
    peers.pair->SetFlow(false, g7::Wire::Flow::Carry);
}

}  // namespace

const std::vector<PeerMode>& PeerModes()
{
    static const std::vector<PeerMode> modes = {
        {"peer-gone", "the peer goes quiet with the link up (its frames and A's are\nlost) for 20 to 60 s, then comes back",
         {"qvg7ndis", "qviserx64", "qvnvmfx64"}, GoneHold, PeerGone, PeerBack, nullptr, nullptr, 0},
        {"peer-late", "the peer's frames are held on the wire for up to 25 s, then all\narrive at once",
         {"qvg7ndis", "qviserx64", "qvnvmfx64"}, LateHold, PeerLate, PeerBack, nullptr, nullptr, 0},
    };
    static const std::vector<PeerMode> all = [] {
        std::vector<PeerMode> v = modes;
        for (const PeerMode& m : HostilePeerModes()) v.push_back(m);
        return v;
    }();
    return all;
}

namespace {

struct MachineEventName {
    const char* name;
    StressEvent event;
};
const MachineEventName kMachineEvents[] = {
    {"halt", StressEvent::Halt},
    {"surprise-removal", StressEvent::SurpriseRemoval},
    {"fatal-error", StressEvent::FatalError},
    {"fatal-then-removal", StressEvent::FatalThenRemoval},
    {"d3-d0", StressEvent::PowerCycle},
    {"pnp-stop-start", StressEvent::PnpStopStart},
};

}  // namespace

std::vector<StressEventName> StressEventNames()
{
    std::vector<StressEventName> names;
    for (const MachineEventName& e : kMachineEvents) names.push_back({e.name, e.event, nullptr});
    for (const PeerMode& m : PeerModes()) names.push_back({m.name, StressEvent::Peer, &m});
    names.push_back({"firmware-silent", StressEvent::FirmwareSilent, nullptr});
    return names;
}

// --- RoundEnv

RoundEnv::RoundEnv(const RoundSettings& settings, g7::BackToBack& pair, Outcome& outcome)
    : settings_(settings), pair_(pair), outcome_(outcome)
{
}

uint64_t RoundEnv::Draw() { return Mix(Mix(settings_.seed) ^ Mix(++draws_)); }

bool RoundEnv::Wait(const std::function<bool()>& done, g7::Ticks limit)
{
    return pair_.RunUntil([&] {
        if (tick_) tick_();
        return done();
    }, limit);
}

g7::Ticks RoundEnv::Now()
{
    g7::MachineScope scope(a());
    return a().Now();
}

uint64_t RoundEnv::Withheld(g7::Ticks from)
{
    return g7::FirmwareAnswersWithheldSince(a(), from - g7::kWithheldAnswerCost);
}

g7::Ticks RoundEnv::Allowing(g7::Ticks limit, g7::Ticks from)
{
    return limit + static_cast<g7::Ticks>(Withheld(from)) * g7::kWithheldAnswerCost;
}

bool RoundEnv::WaitAllowing(const std::function<bool()>& done, g7::Ticks limit, g7::Ticks from)
{
    bool ended = false, over = false;
    while (!ended && !over) {
        Wait([&] {
            ended = done();
            over = !ended && a().Now() - from > Allowing(limit, from);
            return ended || over;
        }, limit);
    }
    return ended;
}

bool RoundEnv::OnA(const std::function<void()>& call, const std::string& what, g7::Ticks limit)
{
    std::atomic<bool> entered{false}, done{false};
    std::thread thread([&] {
        g7::MachineScope scope(a());
        entered = true;
        call();
        done = true;
    });
    // No machine time passes before the thread is one of A's: it would pass for nothing.
    while (!entered) std::this_thread::yield();
    // The bound grows by the wait for each firmware answer A's adapter withheld during the
    // call: a stop that closes hundreds of registrations may meet several.
    const g7::Ticks start = a().Now();
    const bool ended = WaitAllowing([&] { return done.load(); }, limit, start);
    if (!ended) {
        const g7::Ticks allowed = Allowing(limit, start);
        outcome_.Fail(what + Printf(": more than %lld s of machine time", static_cast<long long>(allowed / g7::Seconds(1))) +
                      (allowed != limit ? Printf(" (%lld s and %lld s for each of the %llu firmware answer(s) withheld meanwhile)",
                                                 static_cast<long long>(limit / g7::Seconds(1)),
                                                 static_cast<long long>(g7::kWithheldAnswerCost / g7::Seconds(1)),
                                                 static_cast<unsigned long long>(Withheld(start)))
                                          : std::string()));
        // The thread holds the driver until its call returns, so it cannot be left: a
        // call that never returns ends the round's process, with its reason last.
        if (!Wait([&] { return done.load(); }, 10 * limit)) {
            // Where the call and the machines stand, for the round's report: such a hang
            // comes seldom and seldom again under the same seed.
            printf("%s: the machines as the call hangs\n", what.c_str());
            fflush(stdout);
            g7::ReportMachines(stdout);
            g7::WriteHostStacks(stdout, thread.native_handle(), what.c_str());
            outcome_.Fail(what + ": never returned");
            outcome_.Finish();
            fflush(stdout);
            fflush(stderr);
            _exit(1);
        }
    }
    thread.join();
    return ended;
}

// --- DriverRound

Tracked* DriverRound::Track(const std::string& kind)
{
    auto t = std::make_unique<Tracked>();
    t->kind = kind;
    t->started = env_.Now();
    t->bound = BoundOf(kind);
    std::lock_guard<std::mutex> lk(tracked_mu_);
    tracked_.push_back(std::move(t));
    return tracked_.back().get();
}

void DriverRound::End(Tracked* request)
{
    g7::Machine* m = g7::CurrentMachine();
    const g7::Ticks now = m != nullptr ? m->Now() : 0;
    std::lock_guard<std::mutex> lk(tracked_mu_);
    if (request->ends++ == 0) request->ended = now;
}

size_t DriverRound::Unended() const
{
    std::lock_guard<std::mutex> lk(tracked_mu_);
    size_t n = 0;
    for (const auto& t : tracked_) n += t->ends == 0 ? 1 : 0;
    return n;
}

std::string DriverRound::UnendedText() const
{
    std::lock_guard<std::mutex> lk(tracked_mu_);
    std::map<std::string, int> by_kind;
    for (const auto& t : tracked_)
        if (t->ends == 0) by_kind[t->kind]++;
    std::string text;
    for (const auto& [kind, n] : by_kind) text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
    return text;
}

std::vector<std::string> TrackedFailures(const std::vector<const Tracked*>& tracked, g7::Ticks event_at,
                                         g7::Ticks bound)
{
    std::map<std::string, int> twice;
    std::map<std::pair<std::string, g7::Ticks>, int> late;
    for (const Tracked* t : tracked) {
        if (t->ends > 1) twice[t->kind]++;
        const g7::Ticks from = std::max(t->started, event_at);
        const g7::Ticks own = std::max(bound, t->bound);
        if (t->ends != 0 && t->ended > from + own) late[{t->kind, own}]++;
    }
    std::vector<std::string> failures;
    for (const auto& [kind, n] : twice) failures.push_back(Printf("%d %s request(s) ended more than once", n, kind.c_str()));
    for (const auto& [key, n] : late)
        failures.push_back(Printf("%d %s request(s) ended more than %lld s after they could", n, key.first.c_str(),
                                  static_cast<long long>(key.second / g7::Seconds(1))));
    return failures;
}

g7::Ticks LongestUnendedBound(const std::vector<const Tracked*>& tracked, g7::Ticks bound)
{
    g7::Ticks longest = bound;
    for (const Tracked* t : tracked)
        if (t->ends == 0) longest = std::max(longest, t->bound);
    return longest;
}

void DriverRound::CheckTracked(g7::Ticks event_at, g7::Ticks bound)
{
    std::vector<std::string> failures;
    {
        std::lock_guard<std::mutex> lk(tracked_mu_);
        std::vector<const Tracked*> all;
        for (const auto& t : tracked_) all.push_back(t.get());
        failures = TrackedFailures(all, event_at, bound);
    }
    for (const std::string& f : failures) env_.outcome().Fail(f);
}

g7::Ticks DriverRound::SettleBound(g7::Ticks bound) const
{
    std::lock_guard<std::mutex> lk(tracked_mu_);
    std::vector<const Tracked*> all;
    for (const auto& t : tracked_) all.push_back(t.get());
    return LongestUnendedBound(all, bound);
}

namespace {

// --- One round, in this process.

std::unique_ptr<DriverRound> MakeRound(const std::string& driver, RoundEnv& env)
{
    if (driver == "qvg7ndis") return MakeNicRound(env);
    if (driver == "qviserx64") return MakeIserRound(env);
    return MakeNvmfRound(env);
}

// Watches the round's wall time from its child process: a round that runs too long
// (a wait on another host thread the machines' deadlock check does not see, a livelock)
// reports the machines and every thread's stack, and ends with its reason last.
class RoundWallWatch {
public:
    explicit RoundWallWatch(int seconds)
        : thread_([this, seconds] {
              std::unique_lock<std::mutex> lk(mu_);
              if (cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) return;
              lk.unlock();
              printf("round: %d s of wall time: the machines as the round hangs\n", seconds);
              fflush(stdout);
              g7::ReportMachines(stdout);
              g7::WriteHostStacks(stdout);
              printf("stress FAILED: no end within %d s of wall time (where it stood above)\n", seconds);
              fflush(stdout);
              fflush(stderr);
              _exit(1);
          })
    {
    }
    ~RoundWallWatch()
    {
        {
            std::lock_guard<std::mutex> lk(mu_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    RoundWallWatch(const RoundWallWatch&) = delete;
    RoundWallWatch& operator=(const RoundWallWatch&) = delete;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

Result RunRound(const RoundSettings& s)
{
    RoundWallWatch wall(kRoundWallSeconds - kRoundReportMarginSeconds);
    Outcome outcome("stress");
    printf("round: %s, seed %" PRIu64 ", event %s; perturbation %u/1024, low resources %u/1024\n", s.driver.c_str(),
           s.seed, s.event.name.c_str(), s.perturb_rate, s.low_rate);
    g7::BackToBack pair;
    RoundEnv env(s, pair, outcome);
    std::unique_ptr<DriverRound> round = MakeRound(s.driver, env);
    g7::BackToBackOptions options = round->PairOptions();
    // The schedule is perturbed from each machine's start.
    auto prepare = options.prepare;
    options.prepare = [&](g7::Machine& machine, g7::BusChildConfig& child, bool receiver) {
        if (s.perturb_rate != 0) {
            g7::PerturbationConfig perturb;
            perturb.seed = s.seed;
            perturb.rate = s.perturb_rate;
            g7::StartPerturbation(machine, perturb);
        }
        if (prepare) prepare(machine, child, receiver);
    };
    std::string why;
    if (!pair.Start(options, &why)) {
        outcome.Fail(why);
        pair.Stop();
        return outcome.Finish();
    }
    const bool peer_event = s.event.event == StressEvent::Peer;
    const bool silent = s.event.event == StressEvent::FirmwareSilent;
    if (round->SetUp()) {
        printf("set up; work starts\n");
        if (s.low_rate != 0) g7::StartLowResources(env.a(), g7::LowResourceConfig::Uniform(s.seed, s.low_rate));
        round->StartWork();
        // The event strikes with the work in flight.
        env.Wait([] { return false; }, g7::Microseconds(static_cast<int64_t>(env.Draw(20000))));
        const g7::Ticks event_at = env.Now();
        bool struck = true;
        StressPeers peers = round->Peers();
        if (!peers.unsteady) peers.unsteady = [&] { return round->Unsteady(); };
        peers.low_rate = s.low_rate;
        peers.low_seed = s.seed;
        if (silent) {
            const g7::Ticks hold = g7::Seconds(5) + static_cast<g7::Ticks>(env.Draw(40)) * g7::Seconds(1);
            printf("A's firmware falls silent for %lld s\n", static_cast<long long>(hold / g7::Seconds(1)));
            pair.a().sim().SetFirmwareSilent(true);
            env.Wait([] { return false; }, hold);
            pair.a().sim().SetFirmwareSilent(false);
        } else if (peer_event) {
            const PeerMode& mode = *s.event.peer;
            const int times = mode.settled != nullptr ? 2 : 1;
            for (int time = 0; time < times; time++) {
                const uint64_t seed = time == 0 ? s.seed : Mix(s.seed);
                const g7::Ticks hold = mode.hold(seed);
                printf("the peer: %s for %lld ms\n", s.event.name.c_str(), static_cast<long long>(hold / g7::Milliseconds(1)));
                const g7::Ticks applied_at = env.Now();
                mode.apply(peers, seed);
                env.Wait([&] {
                    if (mode.step != nullptr) mode.step(peers);
                    return false;
                }, hold);
                mode.restore(peers);
                if (mode.settled == nullptr) continue;
                // A request whose protocol lets it wait longer (a removal behind a
                // reconnect) is given its own bound.
                const g7::Ticks mode_bound = round->SettleBound(kSettleBound);
                if (!env.WaitAllowing([&] { return round->WorkEnded(); }, mode_bound, applied_at))
                    outcome.Fail(Printf("requests not ended %lld s after the peer's mode ended: ",
                                        static_cast<long long>(env.Allowing(mode_bound, applied_at) /
                                                               g7::Seconds(1))) +
                                 round->Outstanding());
                // The look at A's pool is taken as a leak check takes one: with A steady,
                // its recovery done and no connection in flight, so that both looks find
                // the same state and what differs is what the inputs left. A recovery
                // under resources that keep failing may never get there (an iSER
                // connection's set-up makes some thousand allocations: at 4 of 1024
                // failing, about one attempt in fifty succeeds), so they stop failing
                // while A settles and fail again for the second time.
                if (s.low_rate != 0) g7::StopLowResources(env.a());
                env.Wait([] { return false; }, kQuiet);
                if (!env.Wait([&] { return round->Unsteady().empty(); }, kSettleBound))
                    outcome.Fail(Printf("A not steady %lld s after the peer's mode ended and the round settled: ",
                                        static_cast<long long>((kQuiet + kSettleBound) / g7::Seconds(1))) +
                                 round->Unsteady());
                mode.settled(peers);
                if (s.low_rate != 0 && time + 1 < times) {
                    peers.low_seed = Mix(seed);
                    g7::StartLowResources(env.a(), g7::LowResourceConfig::Uniform(peers.low_seed, s.low_rate));
                }
            }
        } else {
            printf("event: %s\n", s.event.name.c_str());
            struck = round->Strike(s.event.event);
        }
        // Every request ends within the bound and the wait for each firmware answer
        // withheld since the event (a reset that closes its connections may meet several
        // while Storport holds the requests for it).
        const g7::Ticks own_bound = round->SettleBound(kSettleBound);
        const bool ended = env.WaitAllowing([&] { return round->WorkEnded(); }, own_bound, event_at);
        const g7::Ticks settle_bound = env.Allowing(own_bound, event_at);
        if (!ended)
            outcome.Fail(Printf("requests not ended %lld s after the event: ", static_cast<long long>(settle_bound / g7::Seconds(1))) +
                         round->Outstanding());
        if (s.low_rate != 0) {
            printf("low resources on A: %s\n", g7::LowResourceText(g7::LowResourceCountsOf(env.a())).c_str());
            g7::StopLowResources(env.a());
        }
        round->CheckTracked(event_at, settle_bound);
        if (struck && round->Recover(s.event.event)) {
            if (round->CarryWork()) printf("the adapter is back and carries work\n");
        }
        if (peer_event && s.event.peer->oracle != nullptr) {
            const std::string wrong = s.event.peer->oracle(peers);
            if (!wrong.empty()) outcome.Fail("the peer's oracle: " + wrong);
        }
    }
    printf("work: %s\n", round->Counts().c_str());
    for (g7::Machine* m : {&env.a(), &env.b()})
        printf("perturbed on %s: %s\n", m->name().c_str(), g7::PerturbationText(g7::PerturbationCountsOf(*m)).c_str());
    round->TearDown();
    for (const auto& f : pair.Stop()) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

// --- The rounds, each in a child process.

struct RoundRecord {
    RoundSettings settings;
    bool passed = false;
    bool interrupted = false;
    std::string reason;
    std::vector<std::string> lines;  // the round's output
    double seconds = 0;
};

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Why a round that did not pass failed: its last line's reason, else the bug check or
// the sanitizer's report it ended with, else how it ended.
std::string ReasonOf(const std::vector<std::string>& lines, int status)
{
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string prefix = "stress FAILED: ";
        if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
    }
    for (const std::string& l : lines)
        if (l.find("*** BUGCHECK") != std::string::npos) return l.substr(l.find("*** BUGCHECK") + 4);
    for (const std::string& l : lines)
        if (l.rfind("SUMMARY: ", 0) == 0 || l.find("ERROR: AddressSanitizer") != std::string::npos ||
            l.find("WARNING: ThreadSanitizer") != std::string::npos || l.find("runtime error:") != std::string::npos)
            return l;
    if (WIFSIGNALED(status)) return Printf("ended by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    if (WIFEXITED(status)) return Printf("ended with status %d", WEXITSTATUS(status));
    return "ended";
}

std::string SeedText(uint64_t seed) { return std::to_string(seed); }

std::vector<std::string> RoundArguments(const RoundSettings& s)
{
    return {"stress", "--one", "--driver", s.driver, "--seed", SeedText(s.seed), "--events", s.event.name,
            "--perturb", std::to_string(s.perturb_rate), "--low-resources", std::to_string(s.low_rate)};
}

RoundRecord RunChild(const RoundSettings& s)
{
    RoundRecord r;
    r.settings = s;
    const auto start = std::chrono::steady_clock::now();
    int out[2];
    if (pipe(out) != 0) {
        r.reason = std::string("no pipe: ") + strerror(errno);
        return r;
    }
    std::vector<std::string> args = RoundArguments(s);
    std::vector<char*> argv;
    static char name[] = "g7sim";
    argv.push_back(name);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(out[1]);
    if (child < 0) {
        close(out[0]);
        r.reason = std::string("no child process: ") + strerror(errno);
        return r;
    }
    std::string text;
    bool killed = false;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (waited > kRoundWallSeconds && !killed) {
            kill(child, SIGKILL);
            killed = true;
        }
        const int ready = poll(&p, 1, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.lines = SplitLines(text);
    r.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.interrupted = WIFEXITED(status) && WEXITSTATUS(status) == 130;
    if (killed)
        r.reason = Printf("hung: no end within %d s of wall time", kRoundWallSeconds);
    else if (!r.passed)
        r.reason = ReasonOf(r.lines, status);
    return r;
}

}  // namespace

std::pair<size_t, size_t> FailureExcerpt(const std::vector<std::string>& lines)
{
    for (size_t k = 0; k < lines.size(); k++) {
        const std::string& l = lines[k];
        if (l.find("ERROR: AddressSanitizer") != std::string::npos || l.find("WARNING: ThreadSanitizer") != std::string::npos ||
            l.find("runtime error:") != std::string::npos || l.find("*** BUGCHECK") != std::string::npos)
            return {k, std::min(lines.size(), k + 24)};
        // The hang's report is cut nowhere: the thread that holds the call up may be any
        // of the machines' dozens, and its stack may come last.
        if (l.find(": the machines as the call hangs") != std::string::npos ||
            l.find(": the machines as the round hangs") != std::string::npos)
            return {k, lines.size()};
    }
    return {lines.size() > 12 ? lines.size() - 12 : 0, lines.size()};
}

namespace {

bool ParseRate(const Options& options, const char* name, uint32_t* rate, std::string* error)
{
    int value = static_cast<int>(*rate);
    if (!options.Int(name, 0, 1024, &value, error)) return false;
    *rate = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

Result RunStress(const Options& options)
{
    std::string error;
    std::vector<std::string> drivers(std::begin(kDrivers), std::end(kDrivers));
    if (options.Has("--driver") && options.Value("--driver") != "all") {
        const std::string d = options.Value("--driver");
        if (std::find(drivers.begin(), drivers.end(), d) == drivers.end())
            return UsageError("stress", "--driver takes qvg7ndis, qviserx64, qvnvmfx64 or all, not '" + d + "'");
        drivers = {d};
    }
    uint64_t seed = 1;
    if (options.Has("--seed")) {
        const std::string v = options.Value("--seed");
        char* end = nullptr;
        errno = 0;
        seed = strtoull(v.c_str(), &end, 0);
        if (v.empty() || *end != 0 || errno != 0 || v[0] == '-')
            return UsageError("stress", "--seed takes a number (decimal, or hex with 0x), not '" + v + "'");
    }
    const std::vector<StressEventName> every = StressEventNames();
    std::vector<StressEventName> events;
    const std::string list = options.Has("--events") ? options.Value("--events") : "all";
    std::stringstream in(list);
    for (std::string name; std::getline(in, name, ',');) {
        if (name == "all") {
            events.insert(events.end(), every.begin(), every.end());
            continue;
        }
        auto it = std::find_if(every.begin(), every.end(), [&](const StressEventName& e) { return e.name == name; });
        if (it == every.end()) {
            std::string names;
            for (const StressEventName& e : every) names += (names.empty() ? "" : ", ") + e.name;
            return UsageError("stress", "no event '" + name + "' (events: " + names + ", or all)");
        }
        events.push_back(*it);
    }
    if (events.empty()) return UsageError("stress", "--events names no event");
    RoundSettings base;
    base.perturb_rate = 64;
    base.low_rate = 4;
    if (!ParseRate(options, "--perturb", &base.perturb_rate, &error) ||
        !ParseRate(options, "--low-resources", &base.low_rate, &error))
        return UsageError("stress", error);
    int duration = 0, rounds = 0;
    if (!options.Int("--duration", 1, 86400 * 7, &duration, &error) || !options.Int("--rounds", 1, 1000000, &rounds, &error))
        return UsageError("stress", error);
    if (options.Has("--duration") && options.Has("--rounds"))
        return UsageError("stress", "--duration and --rounds do not go together");

    // A peer mode meets the drivers whose rounds have its peer.
    auto applies = [](const std::string& driver, const StressEventName& e) {
        return e.peer == nullptr || std::find(e.peer->drivers.begin(), e.peer->drivers.end(), driver) != e.peer->drivers.end();
    };
    if (options.Has("--one")) {
        if (drivers.size() != 1 || events.size() != 1)
            return UsageError("stress", "--one runs one round: name one driver and one event");
        if (!applies(drivers[0], events[0]))
            return UsageError("stress", events[0].name + " is no event of " + drivers[0] + "'s rounds");
        RoundSettings s = base;
        s.driver = drivers[0];
        s.seed = seed;
        s.event = events[0];
        return RunRound(s);
    }

    // Each driver meets each event of its rounds in turn; round i has seed + i.
    std::vector<std::pair<std::string, StressEventName>> combos;
    for (const StressEventName& e : events)
        for (const std::string& d : drivers)
            if (applies(d, e)) combos.push_back({d, e});
    if (combos.empty()) return UsageError("stress", "no event of the list is one of the drivers' rounds");
    const size_t planned = options.Has("--rounds") ? static_cast<size_t>(rounds)
                           : options.Has("--duration") ? SIZE_MAX
                                                       : combos.size();
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    printf("stress: %s; events %s; first seed %" PRIu64 "; perturbation %u/1024, low resources %u/1024; %s\n",
           drivers.size() == 1 ? drivers[0].c_str() : "every driver", list.c_str(), seed, base.perturb_rate,
           base.low_rate,
           options.Has("--duration") ? Printf("for %d s", duration).c_str() : Printf("%zu round(s)", planned).c_str());
    std::vector<RoundRecord> failed;
    size_t ran = 0, passed = 0;
    Progress progress("stress");
    for (size_t i = 0; i < planned; i++) {
        if (options.Has("--duration") && elapsed() >= duration) break;
        if (Interrupted()) break;
        RoundSettings s = base;
        s.driver = combos[i % combos.size()].first;
        s.event = combos[i % combos.size()].second;
        s.seed = seed + i;
        RoundRecord r = RunChild(s);
        if (r.interrupted || Interrupted()) break;
        ran++;
        progress.End();
        if (r.passed) {
            passed++;
        } else {
            fprintf(stderr, "stress: round %zu (%s, seed %" PRIu64 ", %s) FAILED: %s\n", ran, s.driver.c_str(), s.seed,
                    s.event.name.c_str(), r.reason.c_str());
            failed.push_back(std::move(r));
        }
        progress.Tick([&] {
            return Printf("%zu round(s), %zu passed, %zu failed, %.0f s", ran, passed, failed.size(), elapsed());
        });
    }
    progress.End();
    for (const RoundRecord& r : failed) {
        printf("\nround %s, seed %" PRIu64 ", %s FAILED: %s\n", r.settings.driver.c_str(), r.settings.seed,
               r.settings.event.name.c_str(), r.reason.c_str());
        // What the round said about the failure, and how it ended.
        size_t shown = 0;
        for (const std::string& l : r.lines)
            if (l.rfind("g7sim stress: ", 0) == 0 && shown++ < 8) printf("  %s\n", l.c_str());
        // The drivers' traces of a wait that went on for minutes (with G7_TRACE at 2 or
        // more): the first ones name what a hang waits for.
        shown = 0;
        for (const std::string& l : r.lines)
            if (l.find(" still waits for ") != std::string::npos && shown++ < 16) printf("  ! %s\n", l.c_str());
        const auto [from, to] = FailureExcerpt(r.lines);
        for (size_t k = from; k < to; k++) printf("  | %s\n", r.lines[k].c_str());
        std::string again = "g7sim";
        for (const std::string& a : RoundArguments(r.settings)) again += " " + a;
        printf("  again: %s\n", again.c_str());
    }
    printf("\nstress: %zu round(s) in %.0f s, %zu passed, %zu failed\n", ran, elapsed(), passed, failed.size());
    for (const RoundRecord& r : failed)
        printf("  seed %" PRIu64 ", %s, %s: %s\n", r.settings.seed, r.settings.driver.c_str(), r.settings.event.name.c_str(),
               r.reason.c_str());
    if (Interrupted()) {
        printf("stress interrupted (Ctrl-C)%s\n", failed.empty() ? "" : ("; FAILED so far: " + failed[0].reason).c_str());
        return {Result::Kind::Interrupted, failed.empty() ? "interrupted (Ctrl-C)" : failed[0].reason};
    }
    if (failed.empty()) {
        printf("stress passed\n");
        return {};
    }
    const RoundRecord& first = failed.front();
    printf("stress FAILED: seed %" PRIu64 ", %s, %s: %s\n", first.settings.seed, first.settings.driver.c_str(),
           first.settings.event.name.c_str(), first.reason.c_str());
    return {Result::Kind::Failed, first.reason};
}

}  // namespace g7sim
