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

}  // namespace g7sim
