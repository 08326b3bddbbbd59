// What the iSER driver does around the iSCSI library, reduced to what the tests against
// a real target need: an adapter record, an initiator node from configuration text, a
// session and its leading connection over the TCP endpoint, the login, SCSI commands,
// task management, logout and SendTargets. Everything it builds it frees again.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "g7/machine.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/session.h"
#include "tcp_endpoint.h"

namespace iscsi_test {

constexpr char kInitiatorName[] = "iqn.2026-12.test.g7:initiator";

struct CommandResult {
    int rv = 0;  // 0 once the command completed, else why it did not
    UCHAR scsi_status = 0xff;
    UCHAR response = 0xff;
    ULONG flags = 0;
    ULONG residual = 0;
    std::vector<UCHAR> sense;
};

class Initiator {
public:
    Initiator();
    Initiator(const Initiator&) = delete;
    Initiator& operator=(const Initiator&) = delete;
    ~Initiator();

    // The initiator node from configuration items (InitiatorName is added); RDMAExtensions
    // is turned off, as a TCP target needs. 0 or the node's error, with its message.
    int Configure(const std::vector<std::string>& items, std::string* message = nullptr);

    // The send buffer size the connection's socket reports to the login (0: none), which
    // bounds every PDU's data to that size less the header room: a small one makes the
    // login text go out in several PDUs.
    void SetSocketSendSize(ULONG bytes) { socket_send_size_ = bytes; }

    // Connects and logs in: a Normal session to `target_name`, or a Discovery session
    // when it is empty. 0 or the login's negative result.
    int Login(uint16_t port, const std::string& target_name);

    // One SCSI command on LUN `lun`; buffer holds `length` bytes (read or written).
    CommandResult Command(const std::vector<UCHAR>& cdb, ULONG flags, UCHAR* buffer, ULONG length, UCHAR lun = 1);
    // TEST UNIT READY until the target has no unit attention left to report (a new
    // nexus starts with one); 0, or the last status.
    int ClearUnitAttention();
    // A task management request; its response code in the result.
    CommandResult TaskManagement(UCHAR function, UCHAR lun, ULONG referenced_task_tag, ULONG ref_cmd_sn);
    // Logout (reason 0) and the response; 0 or the failure.
    int Logout();
    // SendTargets=All in a Discovery session; the text the target answered.
    int SendTargets(std::string* text);

    iscsi_session* session() const { return session_; }
    iscsi_connection* connection() const { return connection_; }
    TcpEndpoint& endpoint() { return endpoint_; }
    // Logs out (when logged in), frees the session and the node, and returns the
    // machine's verifier findings.
    std::vector<std::string> Finish();

private:
    struct Pending;
    static void Complete(void* context, iscsi_connection* connection);
    iscsi_scsi_command* NewCommand(Pending* pending);

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    iSCSIHBAExtension* adapter_ = nullptr;
    iscsi_sglist_buffer_pool buffers_{};
    iscsi_node* node_ = nullptr;
    iscsi_session* session_ = nullptr;
    iscsi_connection* connection_ = nullptr;
    TcpEndpoint endpoint_;
    bool finished_ = false;
    ULONG socket_send_size_ = 0;
};

}  // namespace iscsi_test
