/*
 * Runs a private tgtd process on loopback and sets it up through tgtadm for one test fixture.
 * Start makes a temporary directory, launches the daemon under a control port and a TCP portal
 * port picked at run time, then creates the backing image, the target, its LUN and any accounts.
 * Each step stops at the first failure and leaves the reason in error_. The control port ties the
 * parts together: it names the daemon's Unix socket, and each tgtadm call uses it to reach this
 * daemon. The destructor stops the daemon first, then removes the socket files and the directory.
 */
#include "tgt_target.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace iscsi_test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kControlDir = "/var/run/tgtd";

// For control port 9638 this gives /var/run/tgtd/socket.9638; callers append ".lock" for the lock
// file beside it.
std::string ControlSocket(int control_port) { return std::string(kControlDir) + "/socket." + std::to_string(control_port); }

// A port the kernel just handed out on loopback; tgtd binds it a moment later.
uint16_t FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    uint16_t port = 0;
    // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. If either
    // call fails the port stays 0, which callers treat as failure.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// A file that can't be opened gives the same empty string as an empty file, which is enough for
// quoting a log in an error message.
std::string ReadFile(const std::string& path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(fd);
    return text;
}

bool CanConnectUnix(const std::string& path)
{
    const int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_LOCAL;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // A socket file can exist with nobody listening on it, so only a completed connect counts as
    // ready.
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

bool CanConnectTcp(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

}  // namespace

bool TgtTarget::Installed() { return ProgramInstalled("tgtd") && ProgramInstalled("tgtadm"); }

TgtTarget::TgtTarget(TgtOptions options) : options_(std::move(options)) {}

TgtTarget::~TgtTarget()
{
    // The daemon goes first, so it no longer uses the socket and backing files when they are
    // removed.
    daemon_.Stop();
    // Zero means no control port is claimed, so no socket file is touched.
    if (control_port_ != 0) {
        std::error_code ignored;
        std::filesystem::remove(ControlSocket(control_port_), ignored);
        std::filesystem::remove(ControlSocket(control_port_) + ".lock", ignored);
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

// Returns tgtadm's exit status, or -1 if it could not be started. The output is stored before that
// check, so *output is overwritten in both cases.
int TgtTarget::Admin(const std::vector<std::string>& args, std::string* output)
{
    std::vector<std::string> argv = {"tgtadm", "-C", std::to_string(control_port_), "--lld", "iscsi"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult result = RunProcess(argv, {}, std::chrono::seconds(5));
    if (output != nullptr)
        *output = result.output;
    if (!result.started)
        return -1;
    return result.exit_code;
}

bool TgtTarget::StartDaemon()
{
    std::error_code ignored;
    std::filesystem::create_directories(kControlDir, ignored);
    std::string last_log;
    // Control ports are socket names, not TCP ports: pick one no other tgtd uses.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // tgtd takes control ports up to 32767.
        const int control_port = 1000 + static_cast<int>((getpid() * 7 + attempt * 131 + port_) % 30000);
        // Either file marks the number as taken, perhaps by another daemon, so it is skipped
        // without being removed.
        if (std::filesystem::exists(ControlSocket(control_port)) ||
            std::filesystem::exists(ControlSocket(control_port) + ".lock"))
            continue;
        port_ = FreeLoopbackPort();
        if (port_ == 0) {
            error_ = "no free loopback port";
            return false;
        }
        control_port_ = control_port;
        const std::string log = dir_ + "/tgtd.log";
        if (!daemon_.Start({"tgtd", "-f", "-C", std::to_string(control_port), "--iscsi",
                            "portal=127.0.0.1:" + std::to_string(port_)},
                           log)) {
            error_ = "tgtd could not be started";
            return false;
        }
        // The daemon comes up in a few milliseconds; wait for both its sockets, bounded.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        // Leaves early when the daemon exits, so a failed launch doesn't cost the full five
        // seconds.
        while (daemon_.Running() && Clock::now() < deadline) {
            if (CanConnectUnix(ControlSocket(control_port)) && CanConnectTcp(port_))
                return true;
            // With no descriptors, poll is just a 5 ms sleep between probes.
            poll(nullptr, 0, 5);
        }
        daemon_.Stop();
        last_log = ReadFile(log);
        std::filesystem::remove(ControlSocket(control_port), ignored);
        std::filesystem::remove(ControlSocket(control_port) + ".lock", ignored);
        // Gives up the claim, so the destructor won't remove files another tgtd may have created
        // under this number since.
        control_port_ = 0;
    }
    error_ = "tgtd did not come up; its last words: " + last_log;
    return false;
}

bool TgtTarget::Configure()
{
    std::string out;
    // Runs one tgtadm command and, on failure, builds error_ from its arguments and output, so the
    // failing step can be identified.
    auto run = [&](const std::vector<std::string>& args) {
        if (Admin(args, &out) == 0)
            return true;
        error_ = "tgtadm";
        for (const auto& arg : args)
            error_ += " " + arg;
        error_ += ": " + out;
        return false;
    };
    const std::string backing = backing_path();
    {
        const int fd = open(backing.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // ftruncate sets the size without writing data, so the image is sparse and reads as zeros.
        // The default 8u << 20 is 8388608 bytes.
        if (fd < 0 || ftruncate(fd, options_.lun_bytes) != 0) {
            if (fd >= 0)
                close(fd);
            error_ = "backing store " + backing + " could not be created";
            return false;
        }
        close(fd);
    }
    // Order matters from here: the LUN and the bindings refer to tid 1, and an account must exist
    // before it can be bound.
    if (!run({"--mode", "target", "--op", "new", "--tid", "1", "--targetname", options_.target_name}))
        return false;
    if (!run({"--mode", "logicalunit", "--op", "new", "--tid", "1", "--lun", "1", "--bstype", "rdwr",
              "--backing-store", backing}))
        return false;
    if (options_.incoming) {
        if (!run({"--mode", "account", "--op", "new", "--user", options_.incoming->user, "--password",
                  options_.incoming->secret}) ||
            !run({"--mode", "account", "--op", "bind", "--tid", "1", "--user", options_.incoming->user}))
            return false;
    }
    if (options_.outgoing) {
        if (!run({"--mode", "account", "--op", "new", "--user", options_.outgoing->user, "--password",
                  options_.outgoing->secret}) ||
            !run({"--mode", "account", "--op", "bind", "--tid", "1", "--user", options_.outgoing->user,
                  "--outgoing"}))
            return false;
    }
    // tgtd admits only initiators bound to the target, so loopback is let in once the LUN and
    // accounts are ready.
    return run({"--mode", "target", "--op", "bind", "--tid", "1", "--initiator-address", "127.0.0.1"});
}

bool TgtTarget::Start()
{
    if (!Installed()) {
        error_ = "tgt is not installed";
        return false;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/g7-tgt-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        error_ = "no temporary directory";
        return false;
    }
    // Must be set before the next line, as both the log and the backing image live under it.
    dir_ = pattern;
    return StartDaemon() && Configure();
}

std::vector<uint8_t> TgtTarget::ReadBacking(uint64_t offset, uint32_t length) const
{
    std::vector<uint8_t> bytes(length);
    const int fd = open(backing_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    close(fd);
    // A short read counts as failure: 4 bytes asked for 2 bytes before the end return an empty
    // vector.
    if (n != static_cast<ssize_t>(length))
        return {};
    return bytes;
}

bool TgtTarget::WriteBacking(uint64_t offset, const std::vector<uint8_t>& bytes) const
{
    // No O_CREAT, so this fails until Configure has made the image.
    const int fd = open(backing_path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    close(fd);
    return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace iscsi_test
