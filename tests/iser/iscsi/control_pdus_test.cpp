// Control PDUs: NOP ping and echo, SendTargets with continuation, task management,
// logout, asynchronous messages, rejects, and task tags that stay unique.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "receive_fixture.h"

namespace iscsi_test {
namespace {

class ControlPduTest : public ReceiveFixture {};

// A sender on another processor (processor 1 of the machine): runs `send` over and over,
// counting the sends that went out, from its start until Stop or its end (an assertion
// that leaves the test early stops it too).
class SenderOnAnotherProcessor {
public:
    SenderOnAnotherProcessor(g7::Machine& machine, std::function<bool()> send)
        : thread_([this, &machine, send = std::move(send)] {
              g7::MachineScope scope(machine, 1);
              started_ = true;
              while (!stop_)
                  if (send())
                      ++sent_;
          })
    {
        while (!started_)
            std::this_thread::yield();
    }
    ~SenderOnAnotherProcessor() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int sent() const { return sent_; }

private:
    std::atomic<bool> started_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;  // last: it starts once the flags it reads are made
};

TEST_F(ControlPduTest, TargetPingIsEchoedImmediatelyWithItsData)
{
    const std::string payload(100, 'z');
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN)
                          .Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG)
                          .Be32(ISCSI_BHS_TTT, 0xabcd)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)
                          .Data(payload)),
              0);
    ASSERT_EQ(SentPdus().size(), 1u);
    const SentPdu& echo = SentPdus()[0];
    EXPECT_EQ(echo.bhs[0], ISCSI_OP_NOP_OUT | ISCSI_BHS_IMMEDIATE);
    EXPECT_EQ(echo.bhs[1], ISCSI_BHS_FINAL);
    EXPECT_EQ(Be32(echo, ISCSI_BHS_ITT), ISCSI_NO_TAG);
    EXPECT_EQ(Be32(echo, ISCSI_BHS_TTT), 0xabcdu);
    EXPECT_EQ(Be32(echo, ISCSI_BHS_CMDSN), 10u);
    EXPECT_EQ(echo.data, payload);
    EXPECT_EQ(session_->cmd_sn, 10u) << "an answer does not take a CmdSN";
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn) << "a target's ping does not advance StatSN";

    // The answer to our own ping must carry the StatSN we expect.
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, 1).Be32(ISCSI_BHS_STATSN, kStatSn + 1)), -26);
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, 1).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
}

// An idle session whose target pings it now and then (a common keep-alive): every ping
// is answered, however long the session stays idle. The answers are immediate, take no
// CmdSN and no response acknowledges them, so nothing may keep them once handed over.
TEST_F(ControlPduTest, AnIdleSessionAnswersEveryTargetPing)
{
    const ULONG pool = static_cast<ULONG>(connection_->tx_pool.count);
    for (ULONG i = 0; i < pool + 8; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN)
                              .Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG)
                              .Be32(ISCSI_BHS_TTT, 0x100 + i)
                              .Be32(ISCSI_BHS_STATSN, kStatSn)),
                  0)
            << "ping " << i << " of an idle session not answered (the driver closes the connection); "
            << connection_->sent.count << " answers still held on the sent queue";
    }
    EXPECT_EQ(SentPdus().size(), pool + 8);
}

TEST_F(ControlPduTest, PingDataIsCutAtTheSendLimit)
{
    UCHAR a[300];
    UCHAR b[300];
    std::memset(a, 'a', sizeof(a));
    std::memset(b, 'b', sizeof(b));
    iscsi_sglist_entry list[2] = {};
    list[0].address = list[0].base = a;
    list[0].length = sizeof(a);
    list[1].address = list[1].base = b;
    list[1].length = sizeof(b);
    connection_->send_limit = 512;
    EXPECT_EQ(ii_xmt_nop_out(connection_, 1, ISCSI_NO_TAG, nullptr, 2), -26);
    ASSERT_EQ(ii_xmt_nop_out(connection_, 1, ISCSI_NO_TAG, list, 2), 0);
    ASSERT_EQ(SentPdus().size(), 1u);
    EXPECT_EQ(SentPdus()[0].bhs[0], ISCSI_OP_NOP_OUT);
    EXPECT_EQ(SentPdus()[0].data, std::string(300, 'a') + std::string(212, 'b'));
    EXPECT_EQ(Be32(SentPdus()[0], ISCSI_BHS_CMDSN), 10u);
    EXPECT_EQ(session_->cmd_sn, 11u) << "a ping takes a CmdSN";
}

TEST_F(ControlPduTest, NopPingLogoutAndTasksNeverShareATaskTag)
{
    std::vector<UCHAR> buffer(512);
    session_->tag_counter = 0xfffffffcu;  // the counter wraps during the test
    std::set<ULONG> tags;
    auto record = [&](ULONG tag) {
        EXPECT_NE(tag, ISCSI_NO_TAG);
        EXPECT_TRUE(tags.insert(tag).second) << "tag 0x" << std::hex << tag << " handed out twice";
    };
    iscsi_scsi_command* read = NewCommand(ISCSI_SCMD_READ, 512, buffer.data(), 0x28);
    record(Submit(read));  // outstanding while the other requests go out
    ASSERT_EQ(ii_xmt_nop_out(connection_, 1, ISCSI_NO_TAG, nullptr, 0), 0);
    record(Be32(SentPdus().back(), ISCSI_BHS_ITT));
    iscsi_scsi_command* tmf = NewCommand(0, 0, nullptr, 0);
    tmf->cmd_sn = session_->cmd_sn;
    ASSERT_EQ(ii_xmt_tmf_request(connection_, tmf, ISCSI_TMF_ABORT_TASK, 1, read->itt, read->cmd_sn), 0);
    record(Be32(SentPdus().back(), ISCSI_BHS_ITT));
    ASSERT_EQ(iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0), 0);
    record(Be32(SentPdus().back(), ISCSI_BHS_ITT));
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION), 0);
    record(Be32(SentPdus().back(), ISCSI_BHS_ITT));
    EXPECT_EQ(tags.size(), 5u);
}

TEST_F(ControlPduTest, SendTargetsAsksForTheRestUntilTheFinalResponse)
{
    ASSERT_EQ(iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0), 0);
    ASSERT_EQ(SentPdus().size(), 1u);
    const SentPdu& request = SentPdus()[0];
    EXPECT_EQ(request.bhs[0], ISCSI_OP_TEXT_REQ);
    EXPECT_EQ(request.bhs[1], ISCSI_BHS_FINAL);
    EXPECT_EQ(request.data, std::string("SendTargets=All\0", 16));
    EXPECT_EQ(Be32(request, ISCSI_BHS_TTT), ISCSI_NO_TAG);
    EXPECT_EQ(session_->cmd_sn, 11u);
    EXPECT_EQ(connection_->text_outstanding, 1u);
    const ULONG itt = Be32(request, ISCSI_BHS_ITT);

    const std::string part1 = std::string("TargetName=iqn.2026-12.test:a") + '\0';
    const std::string part2 = std::string("TargetAddress=127.0.0.1:3260,1") + '\0';
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_TEXT_RSP, 0x40)  // C: more to come
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_TTT, 0x1234)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)
                          .Data(part1)),
              0);
    ASSERT_EQ(SentPdus().size(), 2u);
    const SentPdu& continuation = SentPdus()[1];
    EXPECT_EQ(continuation.bhs[0], ISCSI_OP_TEXT_REQ);
    EXPECT_EQ(Be32(continuation, ISCSI_BHS_ITT), itt);
    EXPECT_EQ(Be32(continuation, ISCSI_BHS_TTT), 0x1234u);
    EXPECT_TRUE(continuation.data.empty());
    EXPECT_TRUE(SendTargetsReplies().empty());

    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_TEXT_RSP)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_TTT, ISCSI_NO_TAG)
                          .Be32(ISCSI_BHS_STATSN, kStatSn + 1)
                          .Data(part2)),
              0);
    ASSERT_EQ(SendTargetsReplies().size(), 1u);
    EXPECT_EQ(SendTargetsReplies()[0].length, part1.size() + part2.size());
    EXPECT_EQ(SendTargetsReplies()[0].result, STATUS_SUCCESS);
    EXPECT_EQ(connection_->text_outstanding, 0u);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 2);

    connection_->flags |= ISCSI_CONNECTION_CLOSING;
    EXPECT_EQ(iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0), -31);
}

// A Discovery session (20 transmit PDUs) whose target answers SendTargets one record per
// Text Response, as some targets do: every continuation goes out and the answer is whole.
// No SCSI response ever acknowledges a Discovery session's requests: the ExpCmdSN of each
// answer does.
class DiscoveryControlPduTest : public ReceiveFixture {
protected:
    void SetUp() override { BuildInFullFeature(ISCSI_SESSION_TYPE_DISCOVERY, 20, 20); }
};

TEST_F(DiscoveryControlPduTest, SendTargetsAnsweredInManySmallPartsIsWhole)
{
    constexpr ULONG kParts = 40;
    ASSERT_EQ(iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0), 0);
    const ULONG itt = Be32(SentPdus().back(), ISCSI_BHS_ITT);
    ULONG total = 0;
    for (ULONG i = 0; i < kParts; ++i) {
        SCOPED_TRACE(i);
        const std::string part = "TargetName=iqn.2026-12.test:t" + std::to_string(i) + std::string(1, '\0');
        total += static_cast<ULONG>(part.size());
        const bool last = i + 1 == kParts;
        const int rv = Receive(TargetPdu(ISCSI_OP_TEXT_RSP, last ? ISCSI_BHS_FINAL : 0x40)
                                   .Be32(ISCSI_BHS_ITT, itt)
                                   .Be32(ISCSI_BHS_TTT, last ? ISCSI_NO_TAG : 0x1000 + i)
                                   .Be32(ISCSI_BHS_STATSN, kStatSn + i)
                                   .Be32(ISCSI_BHS_EXPCMDSN, session_->cmd_sn)
                                   .Be32(ISCSI_BHS_MAXCMDSN, session_->cmd_sn + 8)
                                   .Data(part));
        ASSERT_EQ(rv, 0) << "continuation " << i << " not sent; " << connection_->sent.count
                         << " requests still held on the sent queue";
    }
    ASSERT_EQ(SendTargetsReplies().size(), 1u);
    EXPECT_EQ(SendTargetsReplies()[0].result, STATUS_SUCCESS);
    EXPECT_EQ(SendTargetsReplies()[0].length, total);
}

TEST_F(ControlPduTest, TaskManagementRequestAndResponse)
{
    std::vector<UCHAR> buffer(512);
    iscsi_scsi_command* read = NewCommand(ISCSI_SCMD_READ, 512, buffer.data(), 0x28);
    Submit(read);
    iscsi_scsi_command* tmf = NewCommand(0, 0, nullptr, 0);
    tmf->cmd_sn = session_->cmd_sn;
    ASSERT_EQ(ii_xmt_tmf_request(connection_, tmf, ISCSI_TMF_ABORT_TASK, 1, read->itt, read->cmd_sn), 0);
    const SentPdu& request = SentPdus().back();
    EXPECT_EQ(request.bhs[0], ISCSI_OP_TMF_REQ | ISCSI_BHS_IMMEDIATE);
    EXPECT_EQ(request.bhs[1], ISCSI_BHS_FINAL | ISCSI_TMF_ABORT_TASK);
    EXPECT_EQ(request.bhs[9], 1);
    EXPECT_EQ(Be32(request, ISCSI_BHS_TTT), read->itt);  // Referenced Task Tag
    EXPECT_EQ(Be32(request, ISCSI_BHS_CMDSN), 11u);
    EXPECT_EQ(Be32(request, 32), 10u);  // RefCmdSN
    EXPECT_EQ(session_->cmd_sn, 11u) << "an immediate request takes no CmdSN";

    // A response for another task is dropped; the right one completes the request.
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_TMF_RSP).Be32(ISCSI_BHS_ITT, tmf->itt + 9).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    EXPECT_TRUE(Completions().empty());
    const ULONG tmf_itt = tmf->itt;
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_TMF_RSP).Be32(ISCSI_BHS_ITT, tmf_itt).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].itt, tmf_itt);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
}

// A task management request is numbered before it is queued as active, and only a Task
// Management Function Response ends it. A context that carries no tag yet (0xffffffff,
// "no task", which a target may send at any time) is named by no response, and a
// response of another kind naming the request's tag leaves it alone.
TEST_F(ControlPduTest, ATaskManagementRequestIsEndedOnlyByItsOwnResponse)
{
    // Unnumbered, on the active queue: no response of either kind ends it.
    iscsi_scsi_command* unnumbered = NewCommand(0, 0, nullptr, 0);
    iscsi_scmdq_enqueue(&session_->active_commands, unnumbered);
    for (const UCHAR opcode : {ISCSI_OP_TMF_RSP, ISCSI_OP_SCSI_RSP}) {
        SCOPED_TRACE(static_cast<int>(opcode));
        EXPECT_EQ(Receive(TargetPdu(opcode).Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG).Be32(ISCSI_BHS_STATSN,
                                                                                 connection_->exp_stat_sn)),
                  0);
        EXPECT_TRUE(Completions().empty()) << "a response to no task ended a request";
    }
    iscsi_scmdq_remove(&session_->active_commands, unnumbered);
    iscsi_scsi_command_free(unnumbered);

    // Queued by the library, numbered, before it goes out: its answer may come at once.
    static iscsi_scsi_command* tmf;
    static bool queuedNumbered;
    tmf = NewCommand(0, 0, nullptr, 0);
    tmf->cmd_sn = session_->cmd_sn;
    queuedNumbered = false;
    connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
        iscsi_scmd_queue* active = &tmf->session->active_commands;
        os_lock("test", active->lock);
        queuedNumbered = tmf->itt != ISCSI_NO_TAG &&
                         iscsi_scmdq_find_by_itt_nolock(active, tmf->itt, ISCSI_SCMD_KIND_TASK_MANAGEMENT) == tmf;
        os_unlock("test", active->lock);
        return CapturingSend(isock, queue, keep);
    };
    ASSERT_EQ(ii_xmt_tmf_request(connection_, tmf, ISCSI_TMF_LOGICAL_UNIT_RESET, 1, ISCSI_NO_TAG, 0), 0);
    connection_->socket->send = CapturingSend;
    EXPECT_TRUE(queuedNumbered) << "the request went out before it was queued under its tag";

    // A SCSI Response or a Data-In with status naming its tag is not its answer.
    const ULONG itt = tmf->itt;
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN,
                                                                                connection_->exp_stat_sn)),
              0);
    EXPECT_LT(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, 0x81).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN,
                                                                                      connection_->exp_stat_sn)),
              0);
    // Refused (the driver closes the connection): the half-read PDU is dropped as it does.
    if (connection_->rx_pdu != nullptr) {
        iscsi_pdu_done(connection_->rx_pdu);
        connection_->rx_pdu = nullptr;
    }
    EXPECT_TRUE(Completions().empty()) << "a PDU of another kind ended the request";
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_TMF_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN,
                                                                               connection_->exp_stat_sn)),
              0);
    EXPECT_EQ(Completions().size(), 1u);
}

void LogoutDone(iscsi_connection* connection, PVOID context)
{
    static_cast<std::vector<iscsi_connection*>*>(context)->push_back(connection);
}

TEST_F(ControlPduTest, LogoutRequestAndResponse)
{
    connection_->cid = 7;
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION), 0);
    EXPECT_EQ(SentPdus().back().bhs[0], ISCSI_OP_LOGOUT_REQ);
    EXPECT_EQ(SentPdus().back().bhs[1], ISCSI_BHS_FINAL | ISCSI_LOGOUT_CLOSE_SESSION);
    EXPECT_EQ(iscsi_get_be16(SentPdus().back().bhs.data() + ISCSI_BHS_CID), 0u);
    EXPECT_EQ(Be32(SentPdus().back(), ISCSI_BHS_CMDSN), 10u);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_LOGOUT);
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_CONNECTION), 0);
    EXPECT_EQ(iscsi_get_be16(SentPdus().back().bhs.data() + ISCSI_BHS_CID), 7u);
    EXPECT_EQ(session_->cmd_sn, 12u);
    EXPECT_NE(connection_->flags & ISCSI_CONNECTION_REQUEST_SENT, 0u);

    std::vector<iscsi_connection*> done;
    plogin login{};
    login.logoutCallbackFn = LogoutDone;
    login.wmiRequestContext = &done;
    connection_->osock.login = &login;
    connection_->flags |= ISCSI_CONNECTION_LOGOUT_REQUESTED;
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_LOGOUT_RSP).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    EXPECT_EQ(done, std::vector<iscsi_connection*>{connection_}) << "the callback runs once";
    EXPECT_EQ(adapter_->gracefulLogOut, 2);
    EXPECT_EQ(connection_->flags & ISCSI_CONNECTION_LOGOUT_REQUESTED, 0u);
    EXPECT_NE(connection_->flags & ISCSI_CONNECTION_CLOSING, 0u);
    connection_->osock.login = nullptr;
}

// No request follows a Logout Request on its connection: a command submitted after it
// waits, unsent and unnumbered, for the connection's release; a task management request
// and a SendTargets are refused; the target's ping goes unanswered, and is no error.
TEST_F(ControlPduTest, NoRequestFollowsALogoutRequest)
{
    std::vector<UCHAR> buffer(512);
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION), 0);
    const size_t sent = SentPdus().size();
    const ULONG cmdSn = session_->cmd_sn;
    iscsi_scsi_command* read = NewCommand(ISCSI_SCMD_READ, 512, buffer.data(), 0x28);
    EXPECT_EQ(Submit(read), ISCSI_NO_TAG);
    EXPECT_EQ(SentPdus().size(), sent);
    EXPECT_EQ(session_->cmd_sn, cmdSn);
    EXPECT_EQ(iscsi_scmdq_dequeue(&session_->new_commands), read);
    iscsi_scsi_command_free(read);

    const LONG pool = connection_->tx_pool.count;
    iscsi_scsi_command* tmf = NewCommand(0, 0, nullptr, 0);
    tmf->cmd_sn = session_->cmd_sn;
    EXPECT_EQ(ii_xmt_tmf_request(connection_, tmf, ISCSI_TMF_LOGICAL_UNIT_RESET, 1, ISCSI_NO_TAG, 0),
              ISCSI_ERR_WRONG_STATE);
    EXPECT_EQ(iscsi_scmdq_count(&session_->active_commands), 0);
    iscsi_scsi_command_free(tmf);
    EXPECT_EQ(iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0), ISCSI_ERR_WRONG_STATE);
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN)
                          .Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG)
                          .Be32(ISCSI_BHS_TTT, 0x77)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)),
              0);
    EXPECT_EQ(SentPdus().size(), sent);
    EXPECT_EQ(connection_->tx_pool.count, pool);
}

// A target may answer a task management request (its tag is foreseeable) before the send
// of the request returns. When that send then fails, the response's completion has ended
// the request: the sender reports it sent, so that its caller does not end it again.
TEST_F(ControlPduTest, ATaskManagementRequestAnsweredBeforeItsSendFailsEndsOnce)
{
    struct Case {
        int send_result;
        int expected;
    };
    for (const Case c : {Case{0, 0}, Case{-5, 0}}) {
        SCOPED_TRACE(c.send_result);
        Completions().clear();
        static decltype(this) self;
        static int result;
        self = this;
        result = c.send_result;
        connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
            iscsi_pdu* pdu = iscsi_pduq_dequeue(queue);
            const SentPdu request = Captured(pdu);
            iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
            self->Receive(TargetPdu(ISCSI_OP_TMF_RSP)
                              .Be32(ISCSI_BHS_ITT, iscsi_get_be32(request.bhs.data() + ISCSI_BHS_ITT))
                              .Be32(ISCSI_BHS_STATSN, isock->connection->exp_stat_sn));
            if (result >= 0)
                iscsi_connection_send_done(pdu);
            return result;
        };
        iscsi_scsi_command* tmf = NewCommand(0, 0, nullptr, 0);
        tmf->cmd_sn = session_->cmd_sn;
        EXPECT_EQ(ii_xmt_tmf_request(connection_, tmf, ISCSI_TMF_LOGICAL_UNIT_RESET, 1, ISCSI_NO_TAG, 0),
                  c.expected);
        connection_->socket->send = CapturingSend;
        EXPECT_EQ(Completions().size(), 1u) << "the response ends the request once";
        EXPECT_EQ(iscsi_scmdq_count(&session_->active_commands), 0);
    }
}

// The connection's flag word changes on two processors at once: the receive path turns
// a requested logout into CLOSING while a sender marks its SendTargets request sent.
// Neither change may undo the other (a lost CLOSING lets requests start on a connection
// that is ending); under the thread checker an unguarded change is also reported.
TEST_F(ControlPduTest, FlagChangesOnTwoProcessorsLoseNoBit)
{
    connection_->socket->send = [](iscsi_socket*, iscsi_pdu_queue* queue, iscsi_pdu_queue*) {
        while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue))
            iscsi_pdu_done(pdu);
        return 0;
    };
    constexpr int kRounds = 3000;
    constexpr int kSends = 200;
    SenderOnAnotherProcessor sender(machine_, [this] {
        const bool sent = iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0) == 0;
        iscsi_connection_clear_flags(connection_, ISCSI_CONNECTION_REQUEST_SENT);
        return sent;
    });
    int lost = 0;
    // Both sides change the word many times over (bounded, should the sender be starved).
    for (int i = 0; i < 100 * kRounds && (i < kRounds || sender.sent() < kSends); ++i) {
        iscsi_connection_set_flags(connection_, ISCSI_CONNECTION_LOGOUT_REQUESTED);
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_LOGOUT_RSP).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
        const ULONG flags = iscsi_connection_flags(connection_);
        if ((flags & ISCSI_CONNECTION_CLOSING) == 0 || (flags & ISCSI_CONNECTION_LOGOUT_REQUESTED) != 0)
            ++lost;
        iscsi_connection_clear_flags(connection_, ISCSI_CONNECTION_CLOSING);
    }
    sender.Stop();
    connection_->socket->send = CapturingSend;
    EXPECT_EQ(lost, 0) << "a logout's CLOSING was undone by a sender";
    EXPECT_GE(sender.sent(), kSends);
}

// The connection's ExpStatSN on two processors at once: a sender puts it in each ping it
// sends while the receive path advances it for each answer. No answer's advance is lost,
// and every ping carries a value the connection had; under the thread checker an
// unguarded read or advance is also reported.
// The lowest and highest ExpStatSN the pings carried (the send hook keeps no context).
std::atomic<ULONG> g_lowest_carried{~0u};
std::atomic<ULONG> g_highest_carried{0};

int CarriedRangeSend(iscsi_socket*, iscsi_pdu_queue* queue, iscsi_pdu_queue*)
{
    while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
        const ULONG carried = iscsi_get_be32(pdu->bhs + ISCSI_BHS_EXPSTATSN);
        for (ULONG l = g_lowest_carried; carried < l && !g_lowest_carried.compare_exchange_weak(l, carried);) {
        }
        for (ULONG h = g_highest_carried; carried > h && !g_highest_carried.compare_exchange_weak(h, carried);) {
        }
        iscsi_pdu_done(pdu);
    }
    return 0;
}

TEST_F(ControlPduTest, ExpStatSnAdvancesWhilePingsGoOutOnAnotherProcessor)
{
    g_lowest_carried = ~0u;
    g_highest_carried = 0;
    connection_->socket->send = CarriedRangeSend;
    constexpr ULONG kAnswers = 3000;
    constexpr int kPings = 200;
    SenderOnAnotherProcessor sender(machine_,
                                    [this] { return ii_xmt_nop_out(connection_, 1, ISCSI_NO_TAG, nullptr, 0) == 0; });
    ULONG answered = 0;
    // Bounded, should the sender be starved.
    for (ULONG i = 0; i < 100 * kAnswers && (answered < kAnswers || sender.sent() < kPings); ++i) {
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, 1).Be32(ISCSI_BHS_STATSN, kStatSn + answered)), 0);
        ++answered;
    }
    sender.Stop();
    connection_->socket->send = CapturingSend;
    EXPECT_EQ(iscsi_connection_exp_stat_sn(connection_), kStatSn + answered) << "an answer's advance was lost";
    EXPECT_GE(sender.sent(), kPings);
    EXPECT_GE(g_lowest_carried.load(), kStatSn);
    EXPECT_LE(g_highest_carried.load(), kStatSn + answered);
}

// A logout asked on a driver's thread while the receive path dispatches what the target
// sends: the dispatch decides by the connection's state, which the logout changes (under
// the session lock, for the close). Under the thread checker an unguarded read or write
// of the state is reported.
TEST_F(ControlPduTest, TheDispatchReadsTheStateALogoutOnAnotherProcessorChanges)
{
    connection_->socket->send = [](iscsi_socket*, iscsi_pdu_queue* queue, iscsi_pdu_queue*) {
        while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue))
            iscsi_pdu_done(pdu);
        return 0;
    };
    constexpr int kPings = 2000;
    constexpr int kLogouts = 100;
    SenderOnAnotherProcessor sender(machine_, [this] {
        return ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION) == 0;
    });
    // Bounded, should the sender be starved.
    for (int i = 0; i < 100 * kPings && (i < kPings || sender.sent() < kLogouts); ++i)
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN)
                              .Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG)
                              .Be32(ISCSI_BHS_TTT, ISCSI_NO_TAG)
                              .Be32(ISCSI_BHS_STATSN, kStatSn)),
                  0);
    sender.Stop();
    connection_->socket->send = CapturingSend;
    EXPECT_GE(sender.sent(), kLogouts);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_LOGOUT);
}

// The watchdog times a logout by the outstanding word: it stays set through whatever
// else arrives and is cleared by the Logout Response only.
TEST_F(ControlPduTest, TheLogoutStaysOutstandingUntilItsResponse)
{
    ASSERT_EQ(ii_xmt_logout_request(connection_, ISCSI_LOGOUT_CLOSE_SESSION), 0);
    EXPECT_EQ(connection_->logout_outstanding, 1u);
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG).Be32(ISCSI_BHS_TTT, ISCSI_NO_TAG)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)),
              0);
    EXPECT_EQ(connection_->logout_outstanding, 1u) << "a NOP-In is no answer to the logout";
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_LOGOUT_RSP).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    EXPECT_EQ(connection_->logout_outstanding, 0u);
}

TEST_F(ControlPduTest, AsynchronousMessagesByEvent)
{
    plogin login{};
    connection_->osock.login = &login;
    session_->target_id = 3;
    const struct {
        UCHAR event;
        int result;
        bool bus_change;
        bool closed;
    } cases[] = {{0, 0, true, false},  {1, 0, false, false}, {2, 0, false, true},   {3, 0, false, true},
                 {4, 0, false, false}, {5, 0, false, true},  {6, -26, false, false}, {255, -26, false, false}};
    for (const auto& c : cases) {
        ResetDriverStandIns();
        const ULONG stat_sn = connection_->exp_stat_sn;
        EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_ASYNC_MSG).Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG).Be32(ISCSI_BHS_STATSN, stat_sn).Byte(36, c.event)),
                  c.result)
            << int(c.event);
        EXPECT_EQ(connection_->exp_stat_sn, stat_sn + 1) << int(c.event);
        EXPECT_EQ(BusChangeCount(), c.bus_change ? 1u : 0u) << int(c.event);
        ASSERT_EQ(ClosedConnections().size(), c.closed ? 1u : 0u) << int(c.event);
        if (c.closed) {
            EXPECT_EQ(ClosedConnections()[0].close_type, 4u);
            EXPECT_EQ(ClosedConnections()[0].close_reason, 2u);
        }
    }
    // Multipath sessions and the boot target close with their own types.
    ResetDriverStandIns();
    login.MPIO = 1;
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_ASYNC_MSG).Be32(ISCSI_BHS_STATSN, connection_->exp_stat_sn).Byte(36, 2)), 0);
    adapter_->bootLogin = &login;
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_ASYNC_MSG).Be32(ISCSI_BHS_STATSN, connection_->exp_stat_sn).Byte(36, 2)), 0);
    ASSERT_EQ(ClosedConnections().size(), 1u) << "already closing";
    EXPECT_EQ(ClosedConnections()[0].close_type, 3u);

    // StatSN out of step closes; a session without a target id ignores the message.
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_ASYNC_MSG).Be32(ISCSI_BHS_STATSN, connection_->exp_stat_sn + 5)), -26);
    session_->target_id = ISCSI_NO_TARGET_ID;
    const ULONG stat_sn = connection_->exp_stat_sn;
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_ASYNC_MSG).Be32(ISCSI_BHS_STATSN, stat_sn + 5).Byte(36, 255)), 0);
    EXPECT_EQ(connection_->exp_stat_sn, stat_sn);
    // One in step still takes its StatSN, so that the next NOP-In is not refused.
    ResetDriverStandIns();
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_ASYNC_MSG).Be32(ISCSI_BHS_STATSN, stat_sn).Byte(36, 2)), 0);
    EXPECT_EQ(connection_->exp_stat_sn, stat_sn + 1);
    EXPECT_TRUE(ClosedConnections().empty());
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, 1).Be32(ISCSI_BHS_STATSN, stat_sn + 1)), 0);
    connection_->osock.login = nullptr;
    adapter_->bootLogin = nullptr;
}

TEST_F(ControlPduTest, EveryRejectClosesTheConnection)
{
    const std::string rejected(48, '\x01');
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_REJECT).Byte(2, 0x04).Be32(ISCSI_BHS_STATSN, kStatSn).Data(rejected)), -12);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_REJECT).Be32(ISCSI_BHS_STATSN, kStatSn + 9)), -12);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
    EXPECT_EQ(connection_->rx_pool.count, 16);
}

TEST_F(ControlPduTest, TerminationLeavesAKeptConnectionToTheDriver)
{
    iscsi_connection* kept = NewConnection(4, 4);
    ASSERT_NE(kept, nullptr);
    kept->flags |= ISCSI_CONNECTION_DRIVER_KEEPS | ISCSI_CONNECTION_LOGIN_ACTIVE;
    iscsi_connection_terminate(kept);
    EXPECT_EQ(kept->state, ISCSI_CONN_STATE_TERMINATED);
    EXPECT_EQ(kept->flags & ISCSI_CONNECTION_LOGIN_ACTIVE, 0u);
    EXPECT_EQ(session_->connections.count, 2);
    kept->flags &= ~ISCSI_CONNECTION_DRIVER_KEEPS;
    iscsi_connection_terminate(kept);
    EXPECT_EQ(session_->connections.count, 1);
}

}  // namespace
}  // namespace iscsi_test
