// Child processes started with posix_spawn: the test program runs machine threads, and
// a fork of a threaded process may only exec, which posix_spawn does for us.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace iscsi_test {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers borrow the strings in argv, which must therefore outlive the spawn call. The
// closing null marks the end of the list, and the cast is needed because posix_spawn takes
// non-const pointers.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv)
{
    std::vector<char*> pointers;
    for (const auto& arg : argv)
        pointers.push_back(const_cast<char*>(arg.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Returns the path to run, or an empty string if there is none. A name with a slash is taken as it
// stands and not searched for.
std::string Resolve(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // These directories come last, so PATH wins when a program is in both. If PATH is unset, the
    // leading colon yields an empty entry, which the loop skips.
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";
    std::stringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty())
            continue;
        const std::string path = dir + "/" + program;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Waits for the child until the deadline; kills it once it has passed.
int Reap(pid_t pid, Clock::time_point deadline, bool* timed_out)
{
    // The child's state is looked at before the clock, so a child that has already exited gives
    // its real exit code even when the deadline has passed.
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline) {
            *timed_out = true;
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends soon; without it the child
            // would remain as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        poll(nullptr, 0, 2);
    }
    // A child ended by a signal has no exit code and is reported as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool ProgramInstalled(const std::string& program) { return !Resolve(program).empty(); }

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout)
{
    ProcessResult result;
    const std::string path = argv.empty() ? std::string() : Resolve(argv[0]);
    if (path.empty())
        return result;

    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, while the copies made by dup2
    // stay open there. If the child inherited the write end of its own input, it would never see
    // end of file.
    if (pipe2(to_child, O_CLOEXEC) != 0)
        return result;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 2);
    pid_t pid = -1;
    auto args = ArgvPointers(argv);
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends. While it held the write end of the output pipe, the
    // read loop would never reach end of file.
    close(to_child[0]);
    close(from_child[1]);
    if (spawned != 0) {
        close(to_child[1]);
        close(from_child[0]);
        return result;
    }
    result.started = true;
    const auto deadline = Clock::now() + timeout;

    // Feed the input and drain the output together, so that neither pipe fills up.
    size_t written = 0;
    int input_fd = to_child[1];
    if (input.empty()) {
        // Closing at once gives a child that reads its input an immediate end of file.
        close(input_fd);
        input_fd = -1;
    } else {
        // With a blocking descriptor, a write larger than the free space in the pipe would stall
        // here while the child stalls on its own full output.
        fcntl(input_fd, F_SETFL, O_NONBLOCK);
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd fds[2] = {{from_child[0], POLLIN, 0}, {input_fd, POLLOUT, 0}};
        const int ready = poll(fds, input_fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // Zero means that the wait ran out; the deadline check at the top of the loop then ends
        // it.
        if (ready <= 0)
            continue;
        if (input_fd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            const ssize_t n = write(input_fd, input.data() + written, input.size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if (n < 0 || written == input.size()) {
                close(input_fd);
                input_fd = -1;
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[4096];
            const ssize_t n = read(from_child[0], buffer, sizeof(buffer));
            // End of file comes when the last holder of the write end closes it, which may be
            // before the child exits; that is why reaping follows as a separate step.
            if (n <= 0)
                break;
            result.output.append(buffer, static_cast<size_t>(n));
        }
    }
    if (input_fd >= 0)
        close(input_fd);
    close(from_child[0]);
    bool timed_out = false;
    // After a timeout the deadline is already past, so a child still running is killed at once.
    // Otherwise it gets one second beyond the deadline to exit after closing its output.
    result.exit_code = Reap(pid, result.timed_out ? Clock::now() : deadline + std::chrono::seconds(1), &timed_out);
    result.timed_out = result.timed_out || timed_out;
    return result;
}

bool Daemon::Start(const std::vector<std::string>& argv, const std::string& log_path)
{
    // One object tracks one child, so a previous one is ended before its pid is overwritten.
    Stop();
    const std::string path = argv.empty() ? std::string() : Resolve(argv[0]);
    if (path.empty())
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error is a copy of descriptor 1 and shares its file position, so the two streams do
    // not overwrite each other in the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    auto args = ArgvPointers(argv);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    pid_ = pid;
    return true;
}

bool Daemon::Running()
{
    if (pid_ < 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The wait has reaped the child and its pid may be reused, so it is forgotten here;
        // otherwise Stop() could kill an unrelated process.
        pid_ = -1;
        return false;
    }
    return true;
}

void Daemon::Stop()
{
    if (pid_ < 0)
        return;
    kill(pid_, SIGKILL);
    bool timed_out = false;
    // Waits up to five seconds for the killed child, so that it does not stay behind as a zombie.
    Reap(pid_, Clock::now() + std::chrono::seconds(5), &timed_out);
    pid_ = -1;
}

}  // namespace iscsi_test
