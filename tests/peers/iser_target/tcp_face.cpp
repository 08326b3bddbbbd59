// The target's loopback TCP portal.
#include "tcp_face.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace isertgt {

namespace {

// Read from the steady clock, so held responses and delays don't shift when the wall clock is set;
// 1,000 ns count as 10 units.
uint64_t HostNow()
{
    // The core counts in 100 ns units.
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count() /
                    100);
}

}  // namespace

// One accepted connection. The core is given a raw pointer to it, so each Link lives on the heap
// and keeps its address while the vector in Run grows or erases.
struct TcpFace::Link : ConnectionIo {
    int fd = -1;
    int id = 0;
    bool closed = false;
    std::vector<uint8_t> in;

    bool Send(const std::vector<uint8_t>& message, uint32_t) override
    {
        // The stream carries the PDU without the iSER header the core writes.
        size_t at = kIserHeaderSize;
        // A stream socket may take only part of the message, so the loop goes on from where the
        // last send stopped. MSG_NOSIGNAL turns a vanished peer into an error return instead of a
        // SIGPIPE that would end the process.
        while (!closed && at < message.size()) {
            const ssize_t n = ::send(fd, message.data() + at, message.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                closed = true;
                return false;
            }
            at += size_t(n);
        }
        return !closed;
    }
    // Over plain TCP the data moves in Data-In and Data-Out PDUs, so there is no RDMA to carry
    // out.
    bool RdmaWrite(uint32_t, uint64_t, const uint8_t*, size_t) override { return false; }
    bool RdmaRead(uint32_t, uint64_t, uint8_t*, size_t) override { return false; }
    // Only marks the link: the core can call this from inside Receive or Poll, while Run still
    // uses the Link. Run closes the descriptor and frees it at the end of the pass.
    void Disconnect() override { closed = true; }
};

TcpFace::TcpFace(TargetConfig config) : core_(std::move(config)) {}

TcpFace::~TcpFace() { Stop(); }

bool TcpFace::Start()
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname below tells which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
    return true;
}

void TcpFace::Stop()
{
    stopping_ = true;
    // Run wakes from its poll at least every 10 ms and sees the flag. The join comes before the
    // close because the thread still polls and accepts on the listening socket.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

void TcpFace::Run()
{
    std::vector<std::unique_ptr<Link>> links;
    while (!stopping_) {
        std::vector<pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto& l : links) fds.push_back({l->fd, POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        const size_t polled = links.size();  // a link accepted below waits for the next poll
        if ((fds[0].revents & POLLIN) != 0) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                auto l = std::make_unique<Link>();
                l->fd = fd;
                l->id = core_.Opened(l.get(), false, true);
                links.push_back(std::move(l));
            }
        }
        // Entry 0 of fds is the listener, so link i has its events at i + 1.
        for (size_t i = 0; i < polled; i++) {
            Link& l = *links[i];
            if ((fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0 || l.closed) continue;
            uint8_t buf[65536];
            const ssize_t n = ::recv(l.fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                l.closed = true;
                continue;
            }
            l.in.insert(l.in.end(), buf, buf + n);
            // Whole PDUs (no digests): BHS, AHS, data padded to 4.
            while (!l.closed && l.in.size() >= kBhsSize) {
                // Byte 4 counts the AHS in 4-byte words; bytes 5 to 7 are the data length, high
                // byte first, without padding. With no AHS and 5 data bytes, total is kBhsSize +
                // 8.
                const size_t ahs = size_t(l.in[4]) * 4;
                const size_t dsl = size_t(l.in[5]) << 16 | size_t(l.in[6]) << 8 | l.in[7];
                const size_t total = kBhsSize + ahs + ((dsl + 3) & ~size_t(3));
                // The rest of the PDU has yet to arrive; the bytes stay in `in` for a later recv.
                if (l.in.size() < total) break;
                std::vector<uint8_t> m(kIserHeaderSize, 0);
                m[0] = IserHeader::kControlType;
                m.insert(m.end(), l.in.begin(), l.in.begin() + long(total));
                l.in.erase(l.in.begin(), l.in.begin() + long(total));
                core_.Receive(l.id, m.data(), m.size(), HostNow());
            }
        }
        // Runs on every pass, even without traffic, and before the sweep, so a link it disconnects
        // is removed in the same pass.
        core_.Poll(HostNow());
        for (auto it = links.begin(); it != links.end();) {
            if ((*it)->closed) {
                // The core is told first, while the Link it points to still exists.
                core_.Closed((*it)->id);
                ::close((*it)->fd);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& l : links) {
        core_.Closed(l->id);
        ::close(l->fd);
    }
}

}  // namespace isertgt
