// What every scenario shares about how a run goes: Ctrl-C, progress on long runs, and
// the summary's last line, which gives the outcome and the reason of a failure.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace g7sim {

// printf into a string, for the lines of progress and summaries.
std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// How a scenario ended.
struct Result {
    enum class Kind { Passed, Failed, Interrupted, Usage };
    Kind kind = Kind::Passed;
    std::string reason;  // why it failed or stopped; empty when it passed
};

// The process's exit status for a result: 0 passed, 1 failed, 2 usage, 130 interrupted
// (as a shell reports a command that SIGINT ended).
int ExitCode(const Result& result);

// A usage error: "g7sim <scenario>: <message>" on stderr, exit 2.
Result UsageError(const std::string& scenario, const std::string& message);

// The command a user runs g7sim by, for the lines that tell what to type: the script
// that started it (scripts/run.sh, which passes its own name as `argv0`), else "g7sim".
std::string ProgramName(const char* argv0);

// Whether G7_TRACE's value (null: not set) is a level the drivers' trace understands: 1
// to 5, or a level's name. False, with a line saying what it takes, otherwise (0 too: it
// would print nothing, as leaving G7_TRACE unset does).
bool TraceSettingValid(const char* value, std::string* why);

// --- Ctrl-C. The first SIGINT asks the run to stop: the scenario finishes what is in
// flight, shuts its machines down through the verifier, closes its capture and prints
// its summary so far. A second one ends the process at once, with a closing line on
// stdout that says so. Signals within a tenth of a second of the first are that first
// one (a tool such as timeout sends two at once).
void InstallInterruptHandler();
bool Interrupted();
// Whether a scenario goes on to its next step: no Ctrl-C came. A chain of steps reads
// `A() && GoOn() && B()`; what the steps before a Ctrl-C opened is closed as after a
// failure, so that the machines still shut down through the verifier.
inline bool GoOn() { return !Interrupted(); }
// What the first Ctrl-C does, and its undoing (tests).
void RequestInterrupt();
void ClearInterrupt();

// --- Progress of a long run on stderr. Quiet for the first seconds of wall time; then,
// on a terminal, one line rewritten in place a few times a second, elsewhere (a log,
// a pipe) a plain line every few seconds.
class Progress {
public:
    using Clock = std::function<double()>;  // wall seconds

    explicit Progress(std::string what);
    // Where the lines go, whether that is a terminal, and the wall clock (tests).
    Progress(std::string what, std::FILE* out, bool terminal, Clock clock);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    static constexpr double kQuietSeconds = 3.0;
    static constexpr double kTerminalEvery = 0.25;
    static constexpr double kPlainEvery = 5.0;

    // Cheap to call often: `line` is asked for only when a line is due.
    void Tick(const std::function<std::string()>& line);
    // Clears the line in place, so the summary starts on a clean line.
    void End();
    double wall_seconds() const;

private:
    std::string what_;
    std::FILE* out_;
    bool terminal_;
    Clock clock_;
    double start_;
    double next_ = 0;
    bool shown_ = false;  // a line in place is on the terminal
};

// --- The end of a scenario. Fail() tells a failure on stderr as it is found; Finish()
// prints the last line on stdout ("traffic passed", "traffic FAILED: <the first
// reason>", "traffic interrupted (Ctrl-C) ...") so that `| tail -1` shows it.
class Outcome {
public:
    explicit Outcome(std::string scenario);

    void Fail(const std::string& why);
    bool failed() const { return failures_ != 0; }
    const std::string& scenario() const { return scenario_; }
    const std::string& first_failure() const { return first_; }
    // Stopped early on purpose (not a failure): the last line says why.
    void Stopped(const std::string& why) { stopped_ = why; }

    Result Finish();

private:
    std::string scenario_;
    std::string first_;
    std::string stopped_;
    size_t failures_ = 0;
};

}  // namespace g7sim
