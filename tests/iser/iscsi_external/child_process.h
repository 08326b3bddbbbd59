// Child processes for the tests against tools written by others: run a tool to its end
// with a bounded wait, or keep a daemon running until it is stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace iscsi_test {

struct ProcessResult {
    bool started = false;
    bool timed_out = false;
    int exit_code = -1;  // -1 when the child did not exit normally
    std::string output;  // stdout and stderr, interleaved
};

// Runs argv[0] (looked up in PATH) with `input` on its standard input; a child still
// running at the deadline is killed and reported as timed out.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// True when `program` is found in PATH or in the system directories of daemons.
bool ProgramInstalled(const std::string& program);

// A child that runs until Stop() (or destruction): stdout and stderr go to `log_path`.
class Daemon {
public:
    Daemon() = default;
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;
    ~Daemon() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::string& log_path);
    // True while the child has not exited.
    bool Running();
    // Kills the child and reaps it (bounded); safe to call twice.
    void Stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace iscsi_test
