// The kernel RDMA ping test between two machines, as its tool drives it: a process on
// each machine opens its adapter's NetworkDirect device and registers buffers; B starts
// the server, A the clients; per mode the run prints connections, READs, WRITEs, SENDs
// and receives with their bytes, errors, and whether each buffer holds the peer's data.
#pragma once

#include <cstdint>
#include <vector>

#include "g7/back_to_back.h"
#include "run_control.h"

namespace g7sim {

struct PingOptions {
    std::vector<unsigned> modes = {1, 3};  // memory modes, in order
    unsigned clients = 1;
    uint32_t size = 8192;  // bytes of each registered buffer
};

// Runs the test once per mode, B (ip_b) serving, A's clients connecting; failures go to
// `outcome`. The machines' interfaces must already have their addresses.
bool RunPingTest(g7::BackToBack& pair, const char* ip_a, const char* ip_b, const PingOptions& options,
                 Outcome& outcome);

}  // namespace g7sim
