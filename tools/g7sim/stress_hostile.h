// The hostile peers a qvg7ndis stress round carries for its peer modes (stress_hostile.cpp):
// a scripted iWARP host on the wire beside B that A's NDK consumer connects to again and
// again, a VF guest of A's adapter, a user process on A. Each is set up by the round when
// its mode needs it, stepped on every step of the round's waits (a thread of A), and
// checks on A's side what the peer cannot see.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>
#include <ndkpi.h>

#include "mpa_peer.h"
#include "stress.h"

namespace g7sim {

struct NdkSide;

// A's connections to the scripted iWARP host beside B (10.9.0.3, its own MAC): each one
// made anew once the last ended. On each, A posts receives, names two buffers in its
// first SEND (one the peer may read, one it may only write, each with unrelated memory
// right after it) and ends the connection once the peer answered or 2 s passed. What
// the host may never do is checked on A: a SEND it must refuse delivered, the buffer
// given for writing or the memory after it changed.
class HostileMpaLink {
public:
    HostileMpaLink(RoundEnv& env, NdkSide& a);
    ~HostileMpaLink();
    HostileMpaLink(const HostileMpaLink&) = delete;
    HostileMpaLink& operator=(const HostileMpaLink&) = delete;

    // The host on the wire, A's neighbour entry, CQ and buffers; false (the outcome told)
    // when a call is refused.
    bool SetUp();
    // One step of the connection cycle (a thread of A, machine time passing).
    void Step();
    // Ends the cycle: the connection closed, A's objects gone (its waits move the wire).
    void Stop();
    // The cycle rests once its connection ended (Pause) or goes on (Resume).
    void Pause();
    void Resume();
    // Pauses the cycle and lets machine time pass until its connection ended and A's
    // pool is quiet, as a look at what A keeps needs; false (the outcome told) when the
    // connection did not end within its bound.
    bool Quiesce();

    mpapeer::MpaPeer& peer() { return *peer_; }
    std::vector<std::string> Breaches() const { return breaches_; }
    uint64_t connections() const { return connections_; }
    std::string Counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<mpapeer::MpaPeer> peer_;
    std::vector<std::string> breaches_;
    uint64_t connections_ = 0;
};

// What the hostile guest did and saw (HostileGuest::Hostile).
struct VfHostileReport {
    uint64_t acts = 0;     // hostile inputs written or read
    uint64_t answers = 0;  // responses the host gave it
    uint64_t aimed = 0;    // frees and work requests naming an object another function holds
    uint64_t by_kind[15] = {};
    std::vector<std::string> breaches;
};
// The name of an input kind of VfHostileReport::by_kind.
const char* HostileGuestInputName(size_t kind);

// A guest of a virtual function of A's adapter that is no qvg7ndis (stress_hostile_vf.cpp):
// a function of its own on A's NIC switch (the round runs one), whose guest writes the
// host's configuration blocks itself. It opens its PF-VF channel as a guest driver does;
// while hostile it writes, a step at a time, what a guest may write but no guest driver
// does, and checks on A that no other function's records change, that the host's
// answers are well formed and carry only its own cookies, and that a teardown leaves the
// host nothing of it.
class HostileGuest {
public:
    explicit HostileGuest(RoundEnv& env);
    ~HostileGuest();
    HostileGuest(const HostileGuest&) = delete;
    HostileGuest& operator=(const HostileGuest&) = delete;

    // The function, its VPort and the guest's channel; false (the outcome told) when refused.
    bool SetUp();
    void SetHostile(uint64_t seed);
    // Ends the inputs, tears the channel down (the host must keep nothing of it) and
    // opens it again.
    void EndHostile();
    // One step (a thread of A, machine time passing): an input when one is due.
    void Step();
    // The channel torn down and the function freed, before the switch goes.
    void Stop();

    VfHostileReport Hostile() const;
    std::string Counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// What the hostile process did and saw (HostileProcess::Hostile).
struct UserHostileReport {
    uint64_t acts = 0;      // hostile requests drawn
    uint64_t requests = 0;  // device requests they took
    uint64_t refused = 0;   // of them refused
    uint64_t by_kind[13] = {};
    std::vector<std::string> breaches;
};
// The name of a request kind of UserHostileReport::by_kind.
const char* HostileProcessRequestName(size_t kind);

// A hostile user process on A (stress_hostile_user.cpp) beside one that plays by the
// rules, both on A's NetworkDirect device, made each time the mode begins and gone when
// it ends: the hostile one sends, a step at a time, what a process may send but no
// library does, and checks on A that it is refused, that nothing past what the driver
// returned reaches the process, that the other's objects still stand, and that the
// driver keeps nothing of either once they ended.
class HostileProcess {
public:
    explicit HostileProcess(RoundEnv& env);
    ~HostileProcess();
    HostileProcess(const HostileProcess&) = delete;
    HostileProcess& operator=(const HostileProcess&) = delete;

    // Both processes opened with their objects (the outcome told when they cannot be).
    void SetHostile(uint64_t seed);
    // Both processes go (the hostile one closing or just ending), then the checks.
    void EndHostile();
    // One step (a thread of A, machine time passing): a request when one is due.
    void Step();
    // What is left of the processes goes, before the adapter does.
    void Stop();

    UserHostileReport Hostile() const;
    std::string Counts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace g7sim
