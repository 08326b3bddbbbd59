/*
 * Turns SIGINT into a stop flag that scenarios poll, prints throttled progress (on stderr by
 * default), and turns a run's failures into a last line and an exit status. The signal handler and
 * ordinary code share two atomics: the flag and the time of the first signal. Outcome reads the
 * flag in Finish, so a Ctrl-C outranks failures in the result, and ExitCode maps that result to
 * the process's status.
 */
#include "run_control.h"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>

namespace g7sim {

namespace {

std::atomic<bool> g_interrupted{false};
// When the first Ctrl-C came (monotonic nanoseconds; 0: none yet).
std::atomic<int64_t> g_first_interrupt{0};
// Signals this close together are one Ctrl-C: `timeout -s INT` sends SIGINT to the process
// and to its process group, and each may reach a thread of its own.
constexpr int64_t kOneCtrlCNanoseconds = 100'000'000;

int64_t MonotonicNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Runs in signal context, so it keeps to atomics, clock_gettime, write, signal and raise: printf
// or a lock here could deadlock against the code it interrupts.
void OnInterrupt(int)
{
    const int64_t now = MonotonicNanoseconds();
    int64_t first = 0;
    // Only the first signal stores its time. For a later one the exchange fails and loads the
    // stored time into `first`.
    const bool repeated = !g_first_interrupt.compare_exchange_strong(first, now);
    // With the first signal at 0 ms, one at 40 ms is dropped and one at 150 ms counts as a second
    // Ctrl-C.
    if (repeated && now - first < kOneCtrlCNanoseconds) return;
    // RequestInterrupt sets the flag but stores no time, so a first real SIGINT after it still
    // gets the gentle message: ending the process takes both conditions.
    if (g_interrupted.exchange(true) && repeated) {
        // The second Ctrl-C: the user wants out now. The closing line still goes to
        // stdout, where `| tail -1` looks for the outcome.
        static const char closing[] =
            "g7sim: stopped at once by a second Ctrl-C: no summary, the machines were not shut down\n";
        ssize_t ignored = write(STDOUT_FILENO, closing, sizeof(closing) - 1);
        (void)ignored;
        // SIGINT is blocked while its handler runs, so the raised one is delivered on return with
        // the default action, and the parent sees a process killed by SIGINT.
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
        return;
    }
    static const char text[] =
        "\ng7sim: interrupted; finishing what is in flight and shutting the machines down (Ctrl-C again to stop at "
        "once)\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof(text) - 1);
    (void)ignored;
}

double SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string Printf(const char* format, ...)
{
    // Longer output is cut at 511 characters, without notice to the caller.
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    return text;
}

int ExitCode(const Result& result)
{
    switch (result.kind) {
    case Result::Kind::Passed: return 0;
    case Result::Kind::Failed: return 1;
    case Result::Kind::Usage: return 2;
    case Result::Kind::Interrupted: return 130;
    }
    return 1;
}

Result UsageError(const std::string& scenario, const std::string& message)
{
    fprintf(stderr, "g7sim %s: %s\n", scenario.c_str(), message.c_str());
    return {Result::Kind::Usage, message};
}

std::string ProgramName(const char* argv0)
{
    if (argv0 == nullptr) return "g7sim";
    const std::string invoked = argv0;
    const size_t slash = invoked.rfind('/');
    const std::string base = slash == std::string::npos ? invoked : invoked.substr(slash + 1);
    // "scripts/run.sh" comes back whole, so that the path can be typed again; "bin/g7sim" gives
    // just "g7sim".
    return base == "run.sh" ? invoked : "g7sim";
}

bool TraceSettingValid(const char* value, std::string* why)
{
    if (value == nullptr) return true;
    static const char* const names[] = {"critical", "fatal", "error", "warning", "info", "information", "verbose"};
    for (const char* name : names)
        if (strcasecmp(value, name) == 0) return true;
    // The check of the second character turns away "12" and "3x"; an empty value already fails on
    // the first.
    if (value[0] >= '1' && value[0] <= '5' && value[1] == '\0') return true;
    *why = std::string("G7_TRACE takes a level, 1 to 5 or critical, error, warning, info or verbose, not '") + value +
           "'";
    return false;
}

void InstallInterruptHandler()
{
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

bool Interrupted() { return g_interrupted.load(std::memory_order_relaxed); }
void RequestInterrupt() { g_interrupted.store(true); }
void ClearInterrupt()
{
    g_interrupted.store(false);
    g_first_interrupt.store(0);
}

// ---------------------------------------------------------------------------

Progress::Progress(std::string what) : Progress(std::move(what), stderr, isatty(STDERR_FILENO) != 0, SteadySeconds) {}

// Members are initialised in the order the class declares them: clock_ comes before start_, whose
// initialiser calls it. Declaring them the other way round would call a clock not yet constructed.
Progress::Progress(std::string what, std::FILE* out, bool terminal, Clock clock)
    : what_(std::move(what)), out_(out), terminal_(terminal), clock_(std::move(clock)), start_(clock_())
{
    next_ = start_ + kQuietSeconds;
}

Progress::~Progress() { End(); }

double Progress::wall_seconds() const { return clock_() - start_; }

void Progress::Tick(const std::function<std::string()>& line)
{
    const double now = clock_();
    if (now < next_) return;
    // Counted from now and not from the time that was due, so a late call prints one line and does
    // not catch up on missed ones.
    next_ = now + (terminal_ ? kTerminalEvery : kPlainEvery);
    const std::string text = line();
    if (terminal_) {
        // Back to the line's start, the new text, the rest of the old one erased.
        fprintf(out_, "\r%s: %s\x1b[K", what_.c_str(), text.c_str());
        shown_ = true;
    } else {
        fprintf(out_, "%s: %s\n", what_.c_str(), text.c_str());
    }
    fflush(out_);
}

void Progress::End()
{
    // shown_ is set only on a terminal, so logs and pipes get no escape codes, and a second End,
    // such as the destructor's, prints nothing.
    if (!shown_) return;
    fprintf(out_, "\r\x1b[K");
    fflush(out_);
    shown_ = false;
}

// ---------------------------------------------------------------------------

Outcome::Outcome(std::string scenario) : scenario_(std::move(scenario)) {}

void Outcome::Fail(const std::string& why)
{
    if (failures_++ == 0) first_ = why;
    // What stdout has buffered goes out first, so the failure appears after the output that led to
    // it when both streams share a destination.
    fflush(stdout);
    fprintf(stderr, "g7sim %s: %s\n", scenario_.c_str(), why.c_str());
}

Result Outcome::Finish()
{
    Result r;
    std::string line;
    const std::string more =
        failures_ > 1 ? " (and " + std::to_string(failures_ - 1) + " more failure(s) above)" : std::string();
    if (Interrupted()) {
        r.kind = Result::Kind::Interrupted;
        r.reason = failures_ != 0 ? first_ : "interrupted (Ctrl-C)";
        line = scenario_ + " interrupted (Ctrl-C): the summary above is of the run so far" +
               (failures_ != 0 ? "; FAILED so far: " + first_ + more : std::string());
    } else if (failures_ != 0) {
        r.kind = Result::Kind::Failed;
        r.reason = first_;
        line = scenario_ + " FAILED: " + first_ + more;
    } else {
        line = scenario_ + " passed" + (stopped_.empty() ? std::string() : " (" + stopped_ + ")");
    }
    printf("%s\n", line.c_str());
    fflush(stdout);
    return r;
}

}  // namespace g7sim
