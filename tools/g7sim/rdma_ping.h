// The kernel RDMA ping test between two machines, as its tool drives it: a process on
// each machine opens its adapter's NetworkDirect device and registers buffers; B starts
// the server, A the clients; per mode the run prints connections, READs, WRITEs, SENDs
// and receives with their bytes, errors, and whether each buffer holds the peer's data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "run_control.h"

namespace g7sim {

// The largest buffer each memory mode offers: mode 3 maps a buffer with one fast
// registration, whose page list a G9 adapter bounds at 128 pages; mode 1 registers it as
// a user region.
constexpr uint64_t kPingFastRegisterBytes = 128 * 4096;
constexpr uint64_t kPingRegionBytes = 1 << 20;

struct PingOptions {
    std::vector<unsigned> modes = {1, 3};  // memory modes, in order
    unsigned clients = 1;
    uint32_t size = 8192;  // bytes of each registered buffer
};

// Runs the test once per mode, B (ip_b) serving, A's clients connecting; failures go to
// `outcome`. The machines' interfaces must already have their addresses.
bool RunPingTest(g7::BackToBack& pair, const char* ip_a, const char* ip_b, const PingOptions& options,
                 Outcome& outcome);

// One end of the test: a machine and the adapter whose NetworkDirect device it opens.
struct PingEnd {
    std::string label;
    g7::Machine* machine = nullptr;
    g7::NdisAdapter* adapter = nullptr;
};
// The same between any two machines on one clock, `server` serving at `server_ip`;
// `step` lets one millisecond of their time pass with whatever joins them moved (called
// from a thread of the client's machine, which keeps their clock still between steps).
bool RunPingTest(const PingEnd& client, const PingEnd& server, const char* server_ip,
                 const std::function<void()>& step, const PingOptions& options, Outcome& outcome);

}  // namespace g7sim
