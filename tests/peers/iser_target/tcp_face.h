// The target's protocol core behind a plain iSCSI-over-TCP portal on the host's loopback,
// so initiators and tools that speak TCP (the iSCSI library's TCP test endpoint) can run
// the same scripts at it as at other targets (Debian's tgt) and compare the answers. One
// host thread accepts and serves connections; it is no machine's thread, and held
// responses wait on the host's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "target_core.h"

namespace isertgt {

class TcpFace {
public:
    explicit TcpFace(TargetConfig config);
    ~TcpFace();
    TcpFace(const TcpFace&) = delete;
    TcpFace& operator=(const TcpFace&) = delete;

    // Listens on 127.0.0.1 at a free port; false when the socket cannot be had.
    bool Start();
    void Stop();
    uint16_t port() const { return port_; }
    TargetCore& core() { return core_; }

private:
    struct Link;
    void Run();

    TargetCore core_;
    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace isertgt
