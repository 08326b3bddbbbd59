// The stress run: rounds of one driver each, with every kind of work the driver serves in
// flight when one event strikes, on a schedule the platform perturbs and with resources
// that run low, each round drawn from its seed. The scenario (stress.cpp) runs each round
// in a child process of its own, so that a bug check or a sanitizer's stop ends that round
// alone and is reported with its seed and event; a driver's part of a round lives in
// stress_<driver>.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "g7/back_to_back.h"
#include <ndis.h>
#include "g7/machine.h"
#include "options.h"
#include "run_control.h"

namespace isertgt {
class IserTarget;
}
namespace nvmfctl {
class NvmfController;
}

namespace g7sim {

// What strikes the adapter under test (machine A's) once the work is in flight.
enum class StressEvent {
    Halt,              // NDIS pauses and halts the network adapter; then it is initialised again
    SurpriseRemoval,   // the adapter is pulled: surprise removal, halt, removal; then added again
    FatalError,        // the firmware reports a fatal error; the system then restarts the device
    FatalThenRemoval,  // a fatal error, then the surprise removal that follows when hardware goes
    PowerCycle,        // D3 and back to D0
    PnpStopStart,      // a PnP stop and start
    FirmwareSilent,    // A's firmware answers nothing for a while, then comes back
    Peer,              // a mode of the peer (PeerModes below)
};

// What a peer mode keeps from its apply to its oracle.
struct PeerModeState {
    virtual ~PeerModeState() = default;
};

class HostileMpaLink;
class HostileGuest;
class HostileProcess;

// The round's peers: what a peer mode switches. Null where the round has no such peer.
struct StressPeers {
    g7::BackToBack* pair = nullptr;              // the wire between A and its peer B
    isertgt::IserTarget* iser_target = nullptr;  // qviserx64 rounds
    nvmfctl::NvmfController* nvmf_controller = nullptr;  // qvnvmfx64 rounds
    // qvg7ndis rounds whose mode needs them (PeerMode::needs): a scripted iWARP host on
    // the wire beside B that A's consumer connects to, a VF guest of A's adapter, a user
    // process on A.
    HostileMpaLink* mpa_link = nullptr;
    HostileGuest* vf_guest = nullptr;
    HostileProcess* user_process = nullptr;
    // More of the round's work, not waited for (a storage round's reads and writes).
    std::function<void()> more_work;
    // What keeps A from being steady (the round's Unsteady: a login or a session's
    // recovery in flight, a scan); empty when steady.
    std::function<std::string()> unsteady;
    // The low resources on A while the mode lasts (rate 0: none), for a mode that
    // pauses them: it starts them again with these.
    uint32_t low_rate = 0;
    uint64_t low_seed = 0;
    std::shared_ptr<PeerModeState> state;
};

// What a qvg7ndis round sets up beyond its own work for a peer mode.
enum PeerNeeds : unsigned { kNeedsMpaPeer = 1, kNeedsVfGuest = 2, kNeedsUserProcess = 4 };

// A mode of the peer as an event: once the work is in flight the round switches the peer
// to it, lets `hold` of machine time pass, switches it back, lets the round settle and
// asks the mode's oracle. peer-gone and peer-late are built on the wire. A test peer's own
// mode (a hostile iSER target, NVMe-oF controller, MPA peer, VF guest or user process)
// plugs in as one more row of PeerModes(): its name, the drivers whose rounds have that
// peer, what switches it on and off on the round's StressPeers (add the peer there when a
// round does not carry it yet), and its oracle. The events list and --help pick it up.
struct PeerMode {
    const char* name;
    const char* help;
    std::vector<std::string> drivers;
    // How long the mode lasts, drawn from the round's seed.
    g7::Ticks (*hold)(uint64_t seed);
    void (*apply)(StressPeers& peers, uint64_t seed);
    void (*restore)(StressPeers& peers);
    // What the peer saw that the mode must not lead to; empty when its oracle holds.
    std::string (*oracle)(StressPeers& peers);
    // Called on every step of the hold (a thread of A, machine time passing): what the
    // peer does while the mode lasts. Null: nothing.
    void (*step)(StressPeers& peers) = nullptr;
    unsigned needs = 0;  // PeerNeeds
    // A mode with it runs twice, each time followed by the round's settling (every
    // request ended, then a quiet while) and this call: what the mode compares across
    // the two (the pool the driver keeps, against the inputs of the second).
    void (*settled)(StressPeers& peers) = nullptr;
};
const std::vector<PeerMode>& PeerModes();

// The hostile peers' modes (stress_hostile.cpp).
std::vector<PeerMode> HostilePeerModes();

// One event as the command line names it.
struct StressEventName {
    std::string name;
    StressEvent event;
    const PeerMode* peer = nullptr;  // for StressEvent::Peer
};
// Every event: the machine events, then the peer modes.
std::vector<StressEventName> StressEventNames();

// The settings of a round, from the command line and the round's seed.
struct RoundSettings {
    std::string driver;
    uint64_t seed = 1;
    StressEventName event;
    uint32_t perturb_rate = 0;  // of 1024 visits
    uint32_t low_rate = 0;      // of 1024 calls of each kind, on A after its start
};

// What a round holds for its driver's part: the settings, the pair, the outcome, and the
// ways to let machine time pass with the wire moving.
class RoundEnv {
public:
    RoundEnv(const RoundSettings& settings, g7::BackToBack& pair, Outcome& outcome);

    const RoundSettings& settings() const { return settings_; }
    g7::BackToBack& pair() { return pair_; }
    Outcome& outcome() { return outcome_; }
    g7::Machine& a() { return *pair_.a().machine; }
    g7::Machine& b() { return *pair_.b().machine; }

    // A number from the round's seed, the same for the same seed and sequence of draws.
    uint64_t Draw();
    uint64_t Draw(uint64_t below) { return below == 0 ? 0 : Draw() % below; }

    // Lets machine time pass with the wire moving until `done` or `limit`.
    bool Wait(const std::function<bool()>& done, g7::Ticks limit);
    // Runs `call` on a thread of A while the wire moves here (a call that waits for the
    // driver, which may wait for B). False (the outcome failed, naming `what`) when it
    // takes more than `limit` of machine time; it is waited for even then.
    bool OnA(const std::function<void()>& call, const std::string& what, g7::Ticks limit);
    // Machine time now.
    g7::Ticks Now();
    // A bound on what the driver does from machine time `from`, grown by the wait a driver
    // is given for each firmware answer A's adapter withheld since (or within one such
    // wait before, as a wait under way may hold the driver up): the driver cannot tell
    // such an answer lost any sooner. Withheld(from) counts them.
    uint64_t Withheld(g7::Ticks from);
    g7::Ticks Allowing(g7::Ticks limit, g7::Ticks from);
    // Wait, until `done` or until Allowing(limit, from) has passed from `from`; true when
    // done.
    bool WaitAllowing(const std::function<bool()>& done, g7::Ticks limit, g7::Ticks from);
    // Called on every step of every wait (on a thread of A): what a consumer on the
    // machines does while time passes (closes its objects once told its adapter goes).
    void SetTick(std::function<void()> tick) { tick_ = std::move(tick); }

private:
    std::function<void()> tick_;
    RoundSettings settings_;
    g7::BackToBack& pair_;
    Outcome& outcome_;
    uint64_t draws_ = 0;
};

// A request of the round's work: when it went out and ended (machine time) and how often
// it ended. Each driver's part keeps them, so the round can check that every request
// ended exactly once and none waited past its bound.
struct Tracked {
    std::string kind;
    g7::Ticks started = 0;
    g7::Ticks ended = 0;
    int ends = 0;
    // How long this request may take by its own protocol, when that is longer than the
    // round's bound (0: the round's bound holds): a target's removal waits for a
    // reconnect under way up to the connect bound, and only then answers.
    g7::Ticks bound = 0;
};

// The failures of the tracked requests: one that ended more than once, or later than
// its bound (the longer of `bound` and its own) after its start or the event.
std::vector<std::string> TrackedFailures(const std::vector<const Tracked*>& tracked, g7::Ticks event_at,
                                         g7::Ticks bound);
// The longest bound among the requests not ended yet: the round's, or a longer one of
// their own.
g7::Ticks LongestUnendedBound(const std::vector<const Tracked*>& tracked, g7::Ticks bound);

// The lines of a failed round's output its report shows, as [first, last): a
// sanitizer's report or a bug check from its start (its first frames say where); a call
// that never returned from the machines' state to the end, every thread's stack in it;
// else the round's last lines.
std::pair<size_t, size_t> FailureExcerpt(const std::vector<std::string>& lines);

// One driver's part of a round.
class DriverRound {
public:
    explicit DriverRound(RoundEnv& env) : env_(env) {}
    virtual ~DriverRound() = default;
    DriverRound(const DriverRound&) = delete;
    DriverRound& operator=(const DriverRound&) = delete;

    // How the pair starts: the adapters' settings and what each machine offers.
    virtual g7::BackToBackOptions PairOptions() = 0;
    // The driver, its peer and what the work needs (a session, a target, a connection).
    virtual bool SetUp() = 0;
    // Every kind of work the driver serves, at once, none waited for.
    virtual void StartWork() = 0;
    // A machine event on A's adapter with the work in flight; false when a call of it
    // failed or took too long (the outcome is told).
    virtual bool Strike(StressEvent event) = 0;
    // Whether every request of StartWork has ended.
    virtual bool WorkEnded() = 0;
    // What has not ended yet, for the failure's reason.
    virtual std::string Outstanding() = 0;
    // Empty when A is steady for a look at its pool between a peer mode's two times:
    // no connection of the driver's logging in, recovering or closing, what the event
    // broke back. Else what it is still doing, for the failure's reason.
    virtual std::string Unsteady() { return {}; }
    // What the system does after the event to have the adapter back, then the check that
    // it carries a little of every kind of work again.
    virtual bool Recover(StressEvent event) = 0;
    virtual bool CarryWork() = 0;
    // Everything removed and the peer stopped; the pair's verifier follows.
    virtual void TearDown() = 0;
    virtual StressPeers Peers() = 0;
    // What the work did, one line for the summary.
    virtual std::string Counts() = 0;

    // Every tracked request ended exactly once, within `bound` of machine time from its
    // start (or of the event, for one that started before it); failures go to the outcome.
    void CheckTracked(g7::Ticks event_at, g7::Ticks bound);
    // The bound the round waits for its requests: `bound`, or a longer one a request not
    // ended yet has of its own.
    g7::Ticks SettleBound(g7::Ticks bound) const;

protected:
    // Tracked requests. Track on the thread that sends; End on any thread.
    Tracked* Track(const std::string& kind);
    // A kind of request's own bound, when its protocol gives it longer than the round's
    // (0: the round's).
    virtual g7::Ticks BoundOf(const std::string& kind) { (void)kind; return 0; }
    void End(Tracked* request);
    size_t Unended() const;
    std::string UnendedText() const;

    RoundEnv& env_;
    std::vector<std::unique_ptr<Tracked>> tracked_;
    mutable std::mutex tracked_mu_;
};

// --- A's network adapter as the system drives it through an event (stress_machine.cpp).
// Each runs its calls on a thread of A while the wire moves; a call that fails or takes
// more than kEventBound of machine time fails the outcome.
constexpr g7::Ticks kEventBound = g7::Seconds(120);
// What stands above the adapter letting it go before the system pauses it (after a
// surprise removal's notice, before the halt): bound protocols unbind, a host takes its
// virtual functions back from their guests. Runs on the event's thread of A.
using NicLeave = std::function<void()>;
// Pause (when running) and halt; `leave` first when the adapter is paused or running.
bool NicPauseAndHalt(RoundEnv& env, NDIS_HALT_ACTION action, const NicLeave& leave = {});
// Pause, D3, D0 and restart, `leave` first; `refused` tells whether the driver refused
// a step (the device is then failed).
bool NicPowerCycle(RoundEnv& env, bool* refused, const NicLeave& leave = {});
// The firmware reports a fatal error to the function's driver.
bool NicFatalError(RoundEnv& env);
// The surprise removal, `leave`, and the halt NDIS makes after it; the device object
// stays until NicRemoveDevice. `pulled` runs on the same thread just before the
// removal's notice: what learns of the removal by itself starts to react.
bool NicSurpriseRemoval(RoundEnv& env, const NicLeave& leave = {}, const NicLeave& pulled = {});
void NicRemoveDevice(RoundEnv& env);
// Whether the adapter's driver gave it up (its hang check answers true).
bool NicFailed(RoundEnv& env);
// Brings A's network adapter back as the system does: with `restart` (a failed device)
// one still paused or running is halted and started again; a removed one is added again
// on its bus function, a halted one initialised with the interface `if_index` it had, a
// paused one restarted (`leave` before the halt of a restart). False (the outcome told)
// when it does not come back running.
bool NicBackUp(RoundEnv& env, NET_IFINDEX if_index, bool restart, const NicLeave& leave = {});

std::unique_ptr<DriverRound> MakeNicRound(RoundEnv& env);
std::unique_ptr<DriverRound> MakeIserRound(RoundEnv& env);
std::unique_ptr<DriverRound> MakeNvmfRound(RoundEnv& env);

Result RunStress(const Options& options);

}  // namespace g7sim
