// How a run shows its progress, and the last line and exit status it ends with.
#include "run_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

namespace {

// What a FILE got, read back.
class Captured {
public:
    Captured() : file_(tmpfile()) {}
    ~Captured() { fclose(file_); }
    FILE* file() { return file_; }
    std::string Text()
    {
        fflush(file_);
        std::string text;
        rewind(file_);
        for (int c; (c = fgetc(file_)) != EOF;) text += static_cast<char>(c);
        return text;
    }

private:
    FILE* file_;
};

// Wall time that moves only when the test says.
struct FakeWall {
    double now = 100.0;
    g7sim::Progress::Clock clock() { return [this] { return now; }; }
};

TEST(ProgressTest, OnATerminalOneLineIsRewrittenInPlaceAfterTheQuietSeconds)
{
    Captured out;
    FakeWall wall;
    int asked = 0;
    {
        g7sim::Progress progress("traffic", out.file(), true, wall.clock());
        auto line = [&] { return "step " + std::to_string(++asked); };
        progress.Tick(line);
        wall.now += g7sim::Progress::kQuietSeconds - 0.01;
        progress.Tick(line);
        EXPECT_EQ(asked, 0) << "a short run shows nothing";
        EXPECT_EQ(out.Text(), "");
        wall.now += 0.01;
        progress.Tick(line);
        progress.Tick(line);  // not due again yet
        wall.now += g7sim::Progress::kTerminalEvery;
        progress.Tick(line);
        EXPECT_EQ(asked, 2);
        EXPECT_EQ(out.Text(), "\rtraffic: step 1\x1b[K\rtraffic: step 2\x1b[K");
    }
    EXPECT_EQ(out.Text(), "\rtraffic: step 1\x1b[K\rtraffic: step 2\x1b[K\r\x1b[K") << "the line is cleared at the end";
}

TEST(ProgressTest, ElsewhereAPlainLineComesEveryFewSeconds)
{
    Captured out;
    FakeWall wall;
    int asked = 0;
    g7sim::Progress progress("link", out.file(), false, wall.clock());
    auto line = [&] { return "step " + std::to_string(++asked); };
    for (int tenth = 0; tenth <= 100; tenth++) {  // ten seconds, ticking every tenth
        progress.Tick(line);
        wall.now += 0.1;
    }
    progress.End();
    // At 3 s, then every 5 s: 3 and 8.
    EXPECT_EQ(out.Text(), "link: step 1\nlink: step 2\n");
    EXPECT_NEAR(progress.wall_seconds(), 10.1, 1e-9);
}

TEST(OutcomeTest, TheLastLineGivesTheOutcomeAndTheFirstReason)
{
    struct Case {
        std::vector<std::string> failures;
        bool interrupted;
        const char* stopped;
        g7sim::Result::Kind kind;
        int exit;
        const char* line;
    };
    const Case cases[] = {
        {{}, false, nullptr, g7sim::Result::Kind::Passed, 0, "traffic passed\n"},
        {{}, false, "ended early: the capture reached its bound", g7sim::Result::Kind::Passed, 0,
         "traffic passed (ended early: the capture reached its bound)\n"},
        {{"3 frame(s) lost"}, false, nullptr, g7sim::Result::Kind::Failed, 1, "traffic FAILED: 3 frame(s) lost\n"},
        {{"stalled", "3 frame(s) lost"}, false, nullptr, g7sim::Result::Kind::Failed, 1,
         "traffic FAILED: stalled (and 1 more failure(s) above)\n"},
        {{}, true, nullptr, g7sim::Result::Kind::Interrupted, 130,
         "traffic interrupted (Ctrl-C): the summary above is of the run so far\n"},
        {{"stalled"}, true, nullptr, g7sim::Result::Kind::Interrupted, 130,
         "traffic interrupted (Ctrl-C): the summary above is of the run so far; FAILED so far: stalled\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (c.interrupted) g7sim::RequestInterrupt();
        g7sim::Outcome outcome("traffic");
        testing::internal::CaptureStderr();
        for (const std::string& f : c.failures) outcome.Fail(f);
        if (c.stopped != nullptr) outcome.Stopped(c.stopped);
        testing::internal::CaptureStdout();
        const g7sim::Result r = outcome.Finish();
        const std::string last = testing::internal::GetCapturedStdout();
        const std::string told = testing::internal::GetCapturedStderr();
        g7sim::ClearInterrupt();
        EXPECT_EQ(last, c.line);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(g7sim::ExitCode(r), c.exit);
        for (const std::string& f : c.failures) EXPECT_NE(told.find("g7sim traffic: " + f + "\n"), std::string::npos);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(g7sim::ExitCode(g7sim::UsageError("link", "--flaps takes 1 to 100000")), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "g7sim link: --flaps takes 1 to 100000\n");
}

// The second Ctrl-C ends the process at once, as SIGINT ends it, yet stdout still gets a
// last line that says what happened. Two signals at once (timeout sends SIGINT to the
// process and to its group) are one Ctrl-C.
TEST(InterruptTest, ASecondCtrlCEndsAtOnceWithAClosingLineOnStdout)
{
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // ThreadSanitizer takes over signal delivery (it holds a signal a thread raises at
    // itself until points of its own), so the timing this case is about is not the
    // process's; the other builds run it.
    GTEST_SKIP() << "signal timing under ThreadSanitizer";
#endif
#endif
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        const int quiet = open("/dev/null", O_WRONLY);
        if (quiet >= 0) dup2(quiet, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        g7sim::InstallInterruptHandler();
        raise(SIGINT);
        raise(SIGINT);
        const timespec tick{0, 10'000'000};
        for (int i = 0; i < 100 && !g7sim::Interrupted(); i++) nanosleep(&tick, nullptr);
        static const char still[] = "still running\n";
        if (write(STDOUT_FILENO, still, sizeof(still) - 1) < 0) _exit(3);
        // A person's second Ctrl-C comes later.
        const timespec later{0, 150'000'000};
        nanosleep(&later, nullptr);
        raise(SIGINT);
        // Ended by that SIGINT; else by a SIGALRM after two seconds, which the status tells.
        alarm(2);
        for (;;) pause();
    }
    close(out[1]);
    std::string text;
    char chunk[256];
    for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
    EXPECT_EQ(text, "still running\ng7sim: stopped at once by a second Ctrl-C: no summary, the machines were not shut "
                    "down\n");
}

TEST(TraceSettingTest, ALevelOrItsNameIsTakenAnythingElseRefused)
{
    const struct {
        const char* value;
        bool ok;
    } cases[] = {
        {nullptr, true}, {"1", true},   {"2", true},     {"5", true},       {"error", true}, {"Verbose", true},
        {"abc", false},  {"-1", false}, {"1x", false},   {"", false},       {"6", false},    {"10", false},
        {" 2", false},   {"errors", false}, {"0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(not set)" : c.value);
        std::string why;
        EXPECT_EQ(g7sim::TraceSettingValid(c.value, &why), c.ok);
        if (!c.ok) {
            EXPECT_EQ(why, std::string("G7_TRACE takes a level, 1 to 5 or critical, error, warning, info or verbose, "
                                       "not '") +
                               c.value + "'");
        }
    }
}

TEST(ProgramNameTest, MessagesNameTheCommandTheUserTyped)
{
    EXPECT_EQ(g7sim::ProgramName("scripts/run.sh"), "scripts/run.sh");
    EXPECT_EQ(g7sim::ProgramName("/home/u/g7/scripts/run.sh"), "/home/u/g7/scripts/run.sh");
    EXPECT_EQ(g7sim::ProgramName("build/default/bin/g7sim"), "g7sim");
    EXPECT_EQ(g7sim::ProgramName(nullptr), "g7sim");
}

}  // namespace
