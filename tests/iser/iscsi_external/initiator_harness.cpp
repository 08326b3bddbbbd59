/*
 * Runs the library's initiator against a target reached over TCP. Configure() creates the node,
 * Login() builds a session and connection on it and drives the login, and the request methods then
 * work on that session. A SCSI command or task management request carries a Pending record, and
 * the endpoint is pumped until Complete() has filled it in. Finish() takes everything down, from
 * logout to the machine's shutdown, and returns what the machine found; the destructor calls it if
 * the test did not.
 */
#include "initiator_harness.h"

#include "../iscsi/driver_stand_ins.h"
#include "iscsi/control_pdus.h"
#include "iscsi/key_def.h"
#include "iscsi/login.h"
#include "iscsi/pdu.h"
#include "iscsi/receive.h"
#include "iscsi/scsi_command.h"

namespace iscsi_test {

namespace {

// The number of buffers lent to the session; Finish() checks that the same number came back.
constexpr ULONG kDataBuffers = 256;
constexpr ULONG kTxPdus = 512;  // Data-Out PDUs stay on their command until it is freed
constexpr ULONG kRxPdus = 64;

// Ends each item with a NUL, the last one too: {"a=1", "b=2"} becomes 8 bytes. The text must be
// passed on with its size, since a C string would stop after the first item.
std::string Items(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items) {
        text += item;
        text += '\0';
    }
    return text;
}

}  // namespace

// Links a waiting request to its completion: the request method owns the record, and Complete()
// fills in the result before done is seen.
struct Initiator::Pending {
    bool done = false;
    CommandResult result;
};

Initiator::Initiator()
{
    ResetDriverStandIns();
    EXPECT_EQ(iscsi_node_lists_create(), 0);
    adapter_ = InitAdapter();
    iscsi_sglist_pool_init(&buffers_);
    for (ULONG i = 0; i < kDataBuffers; ++i)
        iscsi_sglist_pool_put(&buffers_, static_cast<UCHAR*>(os_alloc(__func__, ISCSI_SGLIST_BUFFER_BLOCK, 0)));
}

Initiator::~Initiator()
{
    // A test that wants to see the findings calls Finish() itself; the flag prevents a second
    // teardown here.
    if (!finished_)
        Finish();
}

std::vector<std::string> Initiator::Finish()
{
    finished_ = true;
    // A logout needs a logged-in session and a live socket; after a failed login or a dropped
    // connection it is skipped and the rest is still torn down.
    if (connection_ != nullptr && session_ != nullptr && (session_->flags & ISCSI_SESSION_LOGGED_IN) != 0 &&
        endpoint_.connected())
        Logout();
    endpoint_.Close();
    if (session_ != nullptr) {
        // The session frees its connection along with itself, so both pointers are cleared
        // together.
        iscsi_session_free(session_);
        session_ = nullptr;
        connection_ = nullptr;
    }
    if (node_ != nullptr) {
        char message[256] = {};
        iscsi_node_remove(ISCSI_ROLE_INITIATOR, node_, message, sizeof(message));
        node_ = nullptr;
    }
    iscsi_node_lists_release();
    FreeAdapter(adapter_);
    // Checked after the session is gone, when the buffers it borrowed should be back, and before
    // the loop below empties the pool.
    EXPECT_EQ(static_cast<ULONG>(buffers_.count), kDataBuffers) << "data buffers not returned";
    while (UCHAR* buffer = iscsi_sglist_pool_get(&buffers_))
        os_free(__func__, buffer);
    // The shutdown comes last because memory still held by the harness would otherwise show up
    // among the findings.
    std::vector<std::string> findings;
    for (const auto& finding : machine_.Shutdown())
        findings.push_back(finding.kind + ": " + finding.text);
    return findings;
}

int Initiator::Configure(const std::vector<std::string>& items, std::string* message)
{
    // The caller's items follow the harness's own name and its setting for plain TCP without RDMA.
    std::vector<std::string> all = {std::string("InitiatorName=") + kInitiatorName, "RDMAExtensions=No"};
    all.insert(all.end(), items.begin(), items.end());
    const std::string text = Items(all);
    char msg[512] = {};
    const int rv = iscsi_node_add(0, ISCSI_ROLE_INITIATOR, nullptr, text.data(), static_cast<ULONG>(text.size()), msg,
                                  sizeof(msg));
    // The message is copied before the result is tested, so a caller gets the text for a refused
    // configuration too.
    if (message != nullptr)
        *message = msg;
    if (rv < 0)
        return rv;
    node_ = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, kInitiatorName);
    return node_ != nullptr ? 0 : ISCSI_ERR_NOT_FOUND;
}

int Initiator::Login(uint16_t port, const std::string& target_name)
{
    if (node_ == nullptr)
        return ISCSI_ERR_MISSING;
    // An empty target name asks for a discovery session, which logs in without naming a target.
    const bool normal = !target_name.empty();
    session_ = iscsi_initiator_session_alloc(adapter_, normal ? TRUE : FALSE);
    if (session_ == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    // The command contexts are the driver's; large transfers need more data buffers
    // than the driver gives a session, so the harness lends its own.
    session_->type = static_cast<USHORT>(normal ? ISCSI_SESSION_TYPE_NORMAL : ISCSI_SESSION_TYPE_DISCOVERY);
    session_->sglist_buffer_pool = &buffers_;
    iscsi_session_add_to_node(session_, node_);

    connection_ = iscsi_connection_create(1);
    if (connection_ == nullptr)
        return ISCSI_ERR_NO_MEMORY;
    // The pool sizes have to be set before the fill below, which allocates the PDUs by them.
    connection_->tx_pool_size = kTxPdus;
    connection_->rx_pool_size = kRxPdus;
    int rv = iscsi_session_add_connection(session_, connection_);
    if (rv < 0)
        return rv;
    if (iscsi_connection_pdu_pool_fill(connection_) != STATUS_SUCCESS)
        return ISCSI_ERR_NO_MEMORY;
    connection_->socket->max_send_size = socket_send_size_;
    rv = iscsi_session_isid_generate(session_, 0x0100007f, port);
    if (rv < 0)
        return rv;
    if (!endpoint_.Connect(port))
        return TcpEndpoint::kSocketError;
    // Attached once the socket is connected and before the first login PDU is sent, since that PDU
    // already goes out through the endpoint.
    endpoint_.Attach(connection_);

    // The driver counts the login in the node while it runs.
    connection_->flags |= ISCSI_CONNECTION_LOGIN_ACTIVE;
    InterlockedIncrement(node_->login_counter);
    rv = iscsi_initiator_connection_login_prepare(connection_, normal ? target_name.c_str() : nullptr, nullptr,
                                                  nullptr);
    if (rv < 0)
        return rv;
    rv = ii_xmt_login_request(connection_, nullptr);
    if (rv < 0)
        return rv;
    // The request sent above is just the first step; pumping handles the target's answers until
    // the login is complete or fails.
    return endpoint_.Pump([this] { return endpoint_.login_complete(); });
}

void Initiator::Complete(void* context, iscsi_connection* /*connection*/)
{
    // The context is the command; its Pending record rides in the completion area.
    auto* command = static_cast<iscsi_scsi_command*>(context);
    auto* pending = static_cast<Pending*>(command->completion_area);
    // The results are copied out first, because the command returns to its pool at the end and may
    // then be reused.
    CommandResult& result = pending->result;
    result.rv = 0;
    result.scsi_status = command->scsi_status;
    result.response = command->response;
    result.flags = command->flags;
    result.residual = command->residual;
    if ((command->flags & ISCSI_SCMD_SENSE) != 0)
        result.sense.assign(command->sense, command->sense + command->sense_length);
    pending->done = true;
    iscsi_scmdq_remove(&command->session->active_commands, command);
    // The sense buffer was allocated in NewCommand(), not by the pool, so it is freed here and the
    // pointer cleared before the command goes back.
    os_free(__func__, command->sense);
    command->sense = nullptr;
    iscsi_scsi_command_free(command);
}

// Prepares what SCSI commands and task management share: a sense buffer of 252 bytes, and a
// completion that finds the command through its context and the waiting record through its
// completion area.
iscsi_scsi_command* Initiator::NewCommand(Pending* pending)
{
    iscsi_scsi_command* command = iscsi_scsi_command_alloc(session_);
    if (command == nullptr)
        return nullptr;
    iscsi_test::PrepareCommand(command, 0, nullptr);
    command->cdb_length = 0;
    command->sense_length = 252;
    command->sense = static_cast<UCHAR*>(os_alloc(__func__, command->sense_length, 0));
    command->completion = Complete;
    command->completion_context = command;
    command->completion_area = pending;
    return command;
}

CommandResult Initiator::Command(const std::vector<UCHAR>& cdb, ULONG flags, UCHAR* buffer, ULONG length, UCHAR lun)
{
    Pending pending;
    // Preset for the case where no command can be allocated; Complete() sets it to 0, so a result
    // of 0 means that the command really completed.
    pending.result.rv = ISCSI_ERR_NO_MEMORY;
    iscsi_scsi_command* command = NewCommand(&pending);
    if (command == nullptr)
        return pending.result;
    command->flags |= flags;
    command->lun = lun;
    command->expected_length = length;
    // Nothing has been transferred yet, so the remaining count starts at the full length.
    command->remaining = length;
    command->sglist = buffer;
    command->cdb_length = static_cast<ULONG>(cdb.size());
    std::copy(cdb.begin(), cdb.end(), command->cdb);
    iscsi_scmdq_enqueue(&session_->new_commands, command);
    ii_process_new_scmd(session_);
    const int rv = endpoint_.Pump([&pending] { return pending.done; });
    if (!pending.done)
        pending.result.rv = rv < 0 ? rv : -1;
    return pending.result;
}

// Sends TEST UNIT READY, which is six zero bytes, until the status is good, for at most four
// tries. A target may hold several unit attentions and report one per command. Returns the last
// SCSI status, or a negative error if a command did not complete.
int Initiator::ClearUnitAttention()
{
    int status = -1;
    for (int attempt = 0; attempt < 4 && status != 0; ++attempt) {
        const CommandResult result = Command({0, 0, 0, 0, 0, 0}, 0, nullptr, 0);
        if (result.rv < 0)
            return result.rv;
        // Status 0x02 is CHECK CONDITION, and the sense key is the low half of sense byte 2. Other
        // statuses, such as busy, use up a try and are repeated.
        status = result.scsi_status;
        // Anything but a unit attention (sense key 6) is not ours to clear.
        if (status == 0x02 && (result.sense.size() < 3 || (result.sense[2] & 0x0f) != 0x06))
            break;
    }
    return status;
}

CommandResult Initiator::TaskManagement(UCHAR function, UCHAR lun, ULONG referenced_task_tag, ULONG ref_cmd_sn)
{
    Pending pending;
    pending.result.rv = ISCSI_ERR_NO_MEMORY;
    iscsi_scsi_command* command = NewCommand(&pending);
    if (command == nullptr)
        return pending.result;
    command->lun = lun;
    command->cmd_sn = session_->cmd_sn;
    int rv = ii_xmt_tmf_request(connection_, command, function, lun, referenced_task_tag, ref_cmd_sn);
    if (rv < 0) {
        // The request was not sent, so Complete() will not run for it; the sense buffer and the
        // command are given back here instead.
        os_free(__func__, command->sense);
        command->sense = nullptr;
        iscsi_scsi_command_free(command);
        pending.result.rv = rv;
        return pending.result;
    }
    rv = endpoint_.Pump([&pending] { return pending.done; });
    if (!pending.done)
        pending.result.rv = rv < 0 ? rv : -1;
    return pending.result;
}

int Initiator::Logout()
{
    int rv = ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION);
    if (rv < 0)
        return rv;
    // Answers to earlier requests may arrive before the logout response; each is received and
    // passed over.
    for (;;) {
        UCHAR opcode = 0;
        rv = endpoint_.ReceiveOne(&opcode);
        if (rv < 0)
            return rv;
        if (opcode == ISCSI_OP_LOGOUT_RSP)
            break;
    }
    // Finish() looks at this flag, so clearing it keeps a session that has logged out from doing
    // so again.
    session_->flags &= ~ISCSI_SESSION_LOGGED_IN;
    return 0;
}

int Initiator::SendTargets(std::string* text)
{
    // Drops text left from an earlier exchange, so that the caller gets this reply alone.
    endpoint_.text_received().clear();
    // The replies pile up in a shared list, so the wait is for the list to grow beyond its present
    // size; testing for a non-empty list would accept an old reply.
    const size_t replies = SendTargetsReplies().size();
    int rv = iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0);
    if (rv < 0)
        return rv;
    rv = endpoint_.Pump([replies] { return SendTargetsReplies().size() > replies; });
    if (rv < 0)
        return rv;
    *text = endpoint_.text_received();
    return SendTargetsReplies().back().result == STATUS_SUCCESS ? 0 : -1;
}

}  // namespace iscsi_test
