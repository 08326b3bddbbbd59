/*
 * Carries the iSCSI library's PDUs over a blocking loopback TCP socket. Outgoing PDUs arrive
 * through a static hook that knows only the library's socket, so a process-wide map under a mutex
 * leads from that socket back to its endpoint. Incoming PDUs are read whole, fed to the library
 * and dispatched on the caller's thread, so nothing is received unless Pump or ReceiveOne runs.
 * Connect has to come before Attach, because it begins with Close, which drops this endpoint's map
 * entries.
 */
#include "tcp_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "iscsi/node.h"
#include "iscsi/os.h"
#include "iscsi/pdu.h"
#include "iscsi/receive.h"

namespace iscsi_test {

namespace {

std::mutex& EndpointsLock()
{
    static std::mutex lock;
    return lock;
}

// Access only with EndpointsLock() held. The map owns neither side; attaching a second endpoint to
// the same socket replaces the first.
std::map<iscsi_socket*, TcpEndpoint*>& Endpoints()
{
    static std::map<iscsi_socket*, TcpEndpoint*> endpoints;
    return endpoints;
}

constexpr ULONG kLargestSegment = 16u << 20;  // beyond any segment a target may send

}  // namespace

TcpEndpoint::~TcpEndpoint() { Close(); }

bool TcpEndpoint::Connect(uint16_t port, std::chrono::milliseconds timeout)
{
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    timeval limit{};
    // 1500 ms becomes 1 s and 500000 us. A zero timeout would give a zero timeval, which these
    // options take as no limit at all.
    limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const int one = 1;
    // BHS, data and padding go out in separate sends; without this the small later ones could wait
    // for the target's acknowledgement.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        Close();
        return false;
    }
    return true;
}

void TcpEndpoint::Attach(iscsi_connection* connection)
{
    connection_ = connection;
    // Only the login flag starts afresh here. The PDU counters and the received texts run on from
    // an earlier connection.
    login_complete_ = false;
    connection->socket->send = Send;
    std::lock_guard<std::mutex> guard(EndpointsLock());
    Endpoints()[connection->socket] = this;
}

void TcpEndpoint::Close()
{
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    // Entries are dropped by endpoint, even with no descriptor open, so that after destruction
    // Send finds nothing and returns -5 instead of using a dead object.
    std::lock_guard<std::mutex> guard(EndpointsLock());
    for (auto it = Endpoints().begin(); it != Endpoints().end();) {
        if (it->second == this)
            it = Endpoints().erase(it);
        else
            ++it;
    }
}

bool TcpEndpoint::WriteAll(const void* bytes, size_t length)
{
    const auto* p = static_cast<const char*>(bytes);
    while (length != 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end
        // the whole test process.
        const ssize_t n = send(fd_, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

int TcpEndpoint::ReadAll(void* bytes, size_t length)
{
    auto* p = static_cast<char*>(bytes);
    while (length != 0) {
        const ssize_t n = recv(fd_, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return kPeerClosed;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? kTimedOut : kSocketError;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

// In order, each PDU to the keep queue (or the sent queue) and onto the wire; the first
// failure stops the queue.
int TcpEndpoint::Send(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep)
{
    TcpEndpoint* endpoint = nullptr;
    {
        // The lock covers the lookup alone, so a blocking write holds up no other endpoint; this
        // one must outlive the call.
        std::lock_guard<std::mutex> guard(EndpointsLock());
        auto it = Endpoints().find(isock);
        if (it != Endpoints().end())
            endpoint = it->second;
    }
    if (endpoint == nullptr || endpoint->fd_ < 0)
        return -5;
    static const UCHAR kPadding[4] = {};
    while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
        // Queued before the first byte goes out, so a PDU whose write fails still belongs to a
        // queue.
        iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
        bool ok = endpoint->WriteAll(pdu->bhs, ISCSI_BHS_SIZE);
        ULONG written = 0;
        for (ULONG i = 0; ok && i < pdu->sg_count && written < pdu->data_length; ++i) {
            // The last element may reach beyond the data: with data_length 48 and two elements of
            // 32, the writes are 32 and 16 bytes.
            ULONG n = pdu->sglist[i].length;
            if (n > pdu->data_length - written)
                n = pdu->data_length - written;
            ok = endpoint->WriteAll(pdu->sglist[i].address, n);
            written += n;
        }
        if (ok && written != pdu->data_length)
            ok = false;
        if (ok && pdu->pad_length != 0)
            ok = endpoint->WriteAll(kPadding, pdu->pad_length);
        if (!ok)
            return -5;
        ++endpoint->pdus_sent_;
        // Written is sent, here: the library's completion for what nothing acknowledges.
        if ((pdu->flags & ISCSI_PDU_RELEASE_WHEN_SENT) != 0)
            iscsi_connection_send_done(pdu);
    }
    return 0;
}

int TcpEndpoint::ReceiveOne(UCHAR* opcode)
{
    if (fd_ < 0 || connection_ == nullptr)
        return kSocketError;
    UCHAR bhs[ISCSI_BHS_SIZE];
    int rv = ReadAll(bhs, sizeof(bhs));
    if (rv < 0)
        return rv;
    if (opcode != nullptr)
        *opcode = bhs[0] & ISCSI_BHS_OPCODE_MASK;
    const ULONG length = iscsi_get_be24(bhs + ISCSI_BHS_DATA_LENGTH);
    if (length > kLargestSegment || bhs[ISCSI_BHS_AHS_LENGTH] != 0)
        return kSocketError;
    // Padding is read but kept out of the recorded texts: 5 bytes of data mean 8 read and 5
    // appended.
    std::vector<UCHAR> data(length + iscsi_pad_length(length));
    rv = ReadAll(data.data(), data.size());
    if (rv < 0)
        return rv;
    ++pdus_received_;
    // Recorded before the library sees the PDU, so tests can inspect even a response that it
    // rejects.
    if ((bhs[0] & ISCSI_BHS_OPCODE_MASK) == ISCSI_OP_TEXT_RSP)
        text_received_.append(reinterpret_cast<const char*>(data.data()), length);
    if ((bhs[0] & ISCSI_BHS_OPCODE_MASK) == ISCSI_OP_LOGIN_RSP)
        login_text_received_.append(reinterpret_cast<const char*>(data.data()), length);

    iscsi_pdu* pdu = nullptr;
    rv = os_sock_read_pdus_nic(connection_->socket, bhs, sizeof(bhs), data.data(), static_cast<ULONG>(data.size()),
                               &pdu);
    if (rv >= 0 && connection_->rx_pdu != nullptr)
        rv = -26;  // one message is one whole PDU here
    if (rv < 0) {
        // The driver closes the connection; the PDU under reassembly goes back with it.
        if (connection_->rx_pdu != nullptr) {
            iscsi_pdu_done(connection_->rx_pdu);
            connection_->rx_pdu = nullptr;
        }
        return rv;
    }
    const bool login_response = (bhs[0] & ISCSI_BHS_OPCODE_MASK) == ISCSI_OP_LOGIN_RSP;
    rv = ii_pdu_dispatch(connection_, pdu);
    // A login may take several responses; only the one that leaves the connection in full feature
    // phase with the login no longer active counts.
    if (rv == 0 && login_response && (connection_->flags & ISCSI_CONNECTION_LOGIN_ACTIVE) == 0 &&
        connection_->state == ISCSI_CONN_STATE_FULL_FEATURE) {
        login_complete_ = true;
        connection_->session->flags |= ISCSI_SESSION_LOGGED_IN;
    }
    return rv;
}

int TcpEndpoint::Pump(const std::function<bool()>& done)
{
    while (!done()) {
        const int rv = ReceiveOne();
        if (rv < 0)
            return rv;
    }
    return 0;
}

}  // namespace iscsi_test
