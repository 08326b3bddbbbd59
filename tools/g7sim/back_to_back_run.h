// Two machines joined back to back for one scenario's run: how they start, capture and
// stop is the same for every scenario that needs a peer.
#pragma once

#include <functional>
#include <string>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/pcap.h"
#include "run_control.h"

namespace g7sim {

// Makes the capture file `pcap` (when it is not empty; a path that cannot be written is
// a usage error with the system's reason, before anything boots), starts both machines
// with `options` (a failure ends the run with its reason), prints `banner`, captures the
// wire, runs `body`, then prints what crossed the wire and stops both machines: each
// verifier finding fails the run.
Result RunBackToBack(Outcome& outcome, const g7::BackToBackOptions& options, const std::string& pcap,
                     const std::string& banner, const std::function<void(g7::BackToBack&)>& body);

// Closes a scenario's capture and prints what it holds ("capture: FILE, N frames, SIZE");
// a record that could not be written (a full disk) fails the run with the system's reason.
void CloseCapture(g7::PcapFile& capture, Outcome& outcome);

// Pulls the cable between the machines (up false) or plugs it back, and takes A's
// storage function `child` down or up with it, as its network function's port goes.
void SetStorageLinks(g7::BackToBack& pair, g7::BusChild& child, bool up);

}  // namespace g7sim
