// Two machines joined back to back for one scenario's run: how they start, capture and
// stop is the same for every scenario that needs a peer.
#pragma once

#include <functional>
#include <string>

#include "g7/back_to_back.h"
#include "run_control.h"

namespace g7sim {

// Starts both machines with `options` (a failure ends the run with its reason), prints
// `banner`, captures the wire to `pcap` when it is not empty, runs `body`, then prints
// what crossed the wire and stops both machines: each verifier finding fails the run.
Result RunBackToBack(Outcome& outcome, const g7::BackToBackOptions& options, const std::string& pcap,
                     const std::string& banner, const std::function<void(g7::BackToBack&)>& body);

}  // namespace g7sim
