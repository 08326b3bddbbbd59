// A test-only transport for the iSCSI library: its PDUs over a TCP socket, so that the
// library can log in to a real target on loopback. The send hook writes each PDU as
// BHS, data and padding; the receive loop reads one PDU at a time, feeds it to the
// library and dispatches it, as the iSER driver does with its received messages.
// Every wait is bounded by the socket time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "iscsi/session.h"

namespace iscsi_test {

class TcpEndpoint {
public:
    // Results of Pump besides the library's own.
    static constexpr int kTimedOut = -1000;
    static constexpr int kPeerClosed = -1001;
    static constexpr int kSocketError = -1002;

    TcpEndpoint() = default;
    TcpEndpoint(const TcpEndpoint&) = delete;
    TcpEndpoint& operator=(const TcpEndpoint&) = delete;
    ~TcpEndpoint();

    // Connects to 127.0.0.1:port; every later read or write waits at most `timeout`.
    bool Connect(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Installs the send hook in the connection's socket.
    void Attach(iscsi_connection* connection);
    void Close();
    bool connected() const { return fd_ >= 0; }

    // Receives and dispatches PDUs until `done` holds (checked before each read).
    // 0, the first negative dispatch or feed result, or one of the results above.
    int Pump(const std::function<bool()>& done);
    // Receives and dispatches exactly one PDU; its opcode in *opcode.
    int ReceiveOne(UCHAR* opcode = nullptr);

    // True once a Login Response completed the login of the attached connection; the
    // session is then marked logged in, as the driver's login completion does.
    bool login_complete() const { return login_complete_; }
    ULONG pdus_sent() const { return pdus_sent_; }
    ULONG pdus_received() const { return pdus_received_; }
    // The data of every Text Response received, as the target sent it.
    std::string& text_received() { return text_received_; }
    // The data of every Login Response received.
    std::string& login_text_received() { return login_text_received_; }

private:
    static int Send(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep);
    bool WriteAll(const void* bytes, size_t length);
    int ReadAll(void* bytes, size_t length);

    int fd_ = -1;
    iscsi_connection* connection_ = nullptr;
    bool login_complete_ = false;
    ULONG pdus_sent_ = 0;
    ULONG pdus_received_ = 0;
    std::string text_received_;
    std::string login_text_received_;
};

}  // namespace iscsi_test
