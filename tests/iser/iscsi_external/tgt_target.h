// Debian's tgt target daemon on loopback for the tests of the iSCSI library: a private
// tgtd (its own control socket and a free portal port), one target with a file-backed
// LUN 1, optional CHAP accounts, and the initiator address bound to the target.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace iscsi_test {

struct TgtAccount {
    std::string user;
    std::string secret;
};

struct TgtOptions {
    std::string target_name = "iqn.2026-12.test.g7:disk1";
    uint32_t lun_bytes = 8u << 20;
    std::optional<TgtAccount> incoming;  // CHAP the initiator must answer
    std::optional<TgtAccount> outgoing;  // the target's own name and secret (mutual CHAP)
};

class TgtTarget {
public:
    static bool Installed();

    explicit TgtTarget(TgtOptions options = {});
    TgtTarget(const TgtTarget&) = delete;
    TgtTarget& operator=(const TgtTarget&) = delete;
    ~TgtTarget();

    // Starts the daemon and configures the target; false with a reason in error().
    bool Start();
    const std::string& error() const { return error_; }

    uint16_t port() const { return port_; }
    pid_t daemon_pid() const { return daemon_.pid(); }
    const std::string& target_name() const { return options_.target_name; }
    const TgtOptions& options() const { return options_; }
    std::string backing_path() const { return dir_ + "/lun1.img"; }

    // The backing store's bytes, read past the daemon.
    std::vector<uint8_t> ReadBacking(uint64_t offset, uint32_t length) const;
    bool WriteBacking(uint64_t offset, const std::vector<uint8_t>& bytes) const;

    // tgtadm against this daemon; the exit status, the output in *output.
    int Admin(const std::vector<std::string>& args, std::string* output = nullptr);

private:
    bool StartDaemon();
    bool Configure();

    TgtOptions options_;
    Daemon daemon_;
    std::string dir_;
    std::string error_;
    int control_port_ = 0;
    uint16_t port_ = 0;
};

}  // namespace iscsi_test

// Skips the test when tgt is not installed; every other failure to bring it up fails.
#define G7_START_TGT_OR_SKIP(target)                                          \
    do {                                                                      \
        if (!::iscsi_test::TgtTarget::Installed())                            \
            GTEST_SKIP() << "tgt (tgtd, tgtadm) is not installed";            \
        ASSERT_TRUE((target).Start()) << (target).error();                    \
    } while (0)
