// The receive dispatcher and the SCSI command phase: command window, Data-In with phase
// collapse, R2T and Data-Out, residuals, sense data, and received lengths that are not
// trusted.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

#include "receive_fixture.h"

namespace iscsi_test {
namespace {

constexpr UCHAR kRead10 = 0x28;
constexpr UCHAR kWrite10 = 0x2a;

class ReceiveTest : public ReceiveFixture {
public:
    // A SCSI Response with CHECK CONDITION for `itt`, handled by its receive handler as
    // the receive path of another processor would, while this one still sends.
    void RespondAtOnce(ULONG itt)
    {
        std::vector<UCHAR> bhs = TargetPdu(ISCSI_OP_SCSI_RSP)
                                     .Byte(ISCSI_BHS_BYTE3, 2)
                                     .Be32(ISCSI_BHS_ITT, itt)
                                     .Be32(ISCSI_BHS_STATSN, kStatSn)
                                     .bhs;
        iscsi_pdu* pdu = nullptr;
        ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, bhs.data(), ISCSI_BHS_SIZE, nullptr, 0, &pdu), 0);
        ASSERT_NE(pdu, nullptr);
        EXPECT_EQ(ii_rcv_scsi_response(pdu), 0);
    }

    // A Task Management Function Response naming `itt`, handled as above.
    void TmfRespondAtOnce(ULONG itt)
    {
        std::vector<UCHAR> bhs =
            TargetPdu(ISCSI_OP_TMF_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN, kStatSn).bhs;
        iscsi_pdu* pdu = nullptr;
        ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, bhs.data(), ISCSI_BHS_SIZE, nullptr, 0, &pdu), 0);
        ASSERT_NE(pdu, nullptr);
        EXPECT_EQ(ii_rcv_tmf_response(pdu), 0);
    }

    // The PDUs the transport took during SubmitUnsolicitedWrite, each with the number of
    // completions seen by then, and what answers its command PDU.
    static std::vector<std::pair<UCHAR, size_t>>& Seen()
    {
        static std::vector<std::pair<UCHAR, size_t>> seen;
        return seen;
    }
    static std::function<void(ULONG)>& Answer()
    {
        static std::function<void(ULONG)> answer;
        return answer;
    }

    // Submits a write of 5000 bytes with InitialR2T=No: the command PDU with 1000 bytes,
    // then 2048 + 1952 unsolicited. The target answers the command PDU with `answer`
    // (given its ITT) as soon as the transport took it, while the data still goes out.
    void SubmitUnsolicitedWrite(iscsi_scsi_command* command, std::function<void(ULONG)> answer)
    {
        session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
        connection_->initiator_recv_segment_length = 1000;
        connection_->send_limit = 2048;
        Seen().clear();
        Answer() = std::move(answer);
        connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
            while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
                const SentPdu sent = Captured(pdu);
                SentPdus().push_back(sent);
                iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
                Seen().emplace_back(sent.bhs[0], Completions().size());
                if (sent.bhs[0] == ISCSI_OP_SCSI_CMD)
                    Answer()(iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_ITT));
            }
            return 0;
        };
        Submit(command);
        connection_->socket->send = CapturingSend;
        Answer() = nullptr;
    }
};

TEST_F(ReceiveTest, CommandWindowAdmitsUpToMaxCmdSnInSerialArithmetic)
{
    UCHAR buffer[512];
    session_->cmd_sn = 20;  // equal to MaxCmdSN: one more may go
    iscsi_scsi_command* first = NewCommand(ISCSI_SCMD_READ, sizeof(buffer), buffer, kRead10);
    Submit(first);
    ASSERT_EQ(SentPdus().size(), 1u);
    EXPECT_EQ(Be32(SentPdus()[0], ISCSI_BHS_CMDSN), 20u);
    EXPECT_EQ(session_->cmd_sn, 21u);

    iscsi_scsi_command* second = NewCommand(ISCSI_SCMD_READ, sizeof(buffer), buffer, kRead10);
    Submit(second);
    EXPECT_EQ(SentPdus().size(), 1u) << "one past MaxCmdSN must wait";
    EXPECT_EQ(adapter_->noCMDSNWindow, 1);
    EXPECT_EQ(session_->new_commands.head, second);

    // A NOP-In opening the window across the wrap of the sequence numbers.
    const struct {
        ULONG current;
        ULONG received;
        bool taken;
    } cases[] = {{0xfffffff0u, 5, true}, {5, 0xfffffff0u, false}, {20, 21, true}, {21, 21, false}};
    for (const auto& c : cases) {
        session_->max_cmd_sn = c.current;
        const int rv = Receive(TargetPdu(ISCSI_OP_NOP_IN)
                                   .Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG)
                                   .Be32(ISCSI_BHS_TTT, ISCSI_NO_TAG)
                                   .Be32(ISCSI_BHS_STATSN, kStatSn)
                                   .Be32(ISCSI_BHS_EXPCMDSN, 10)
                                   .Be32(ISCSI_BHS_MAXCMDSN, c.received));
        EXPECT_EQ(rv, 0);
        EXPECT_EQ(session_->max_cmd_sn, c.taken ? c.received : c.current) << c.current << " <- " << c.received;
    }
    session_->max_cmd_sn = 21;
    ii_process_new_scmd(session_);
    EXPECT_EQ(SentPdus().back().bhs[0], ISCSI_OP_SCSI_CMD);
    EXPECT_EQ(Be32(SentPdus().back(), ISCSI_BHS_CMDSN), 21u);
    EXPECT_EQ(session_->new_commands.count, 0);
}

// ExpCmdSN acknowledges the requests numbered before it, and the control requests held
// since their send go back to the pool. A request whose number is not yet used up (its
// send still under way, or failed) cannot be acknowledged: an ExpCmdSN past the next
// CmdSN is a target's error and is ignored, in serial arithmetic, rather than freeing a
// PDU its sender still holds.
TEST_F(ReceiveTest, AnExpCmdSnPastTheNextCmdSnIsIgnored)
{
    const struct {
        ULONG cmd_sn;  // the next CmdSN; the held request carries the one before
        ULONG received;
        bool taken;
    } cases[] = {{10, 11, false}, {10, 0x40000000, false}, {11, 11, true}, {0, 0, true}, {0xffffffff, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        session_->cmd_sn = c.cmd_sn;
        session_->exp_cmd_sn = c.cmd_sn - 1;
        iscsi_pdu* held = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
        ASSERT_NE(held, nullptr);
        held->sequence = c.cmd_sn - 1;
        iscsi_pduq_enqueue(&connection_->sent, held);
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN)
                              .Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG)
                              .Be32(ISCSI_BHS_TTT, ISCSI_NO_TAG)
                              .Be32(ISCSI_BHS_STATSN, kStatSn)
                              .Be32(ISCSI_BHS_EXPCMDSN, c.received)
                              .Be32(ISCSI_BHS_MAXCMDSN, c.cmd_sn + 10)),
                  0);
        EXPECT_EQ(session_->exp_cmd_sn, c.taken ? c.received : c.cmd_sn - 1);
        EXPECT_EQ(connection_->sent.count, c.taken ? 0 : 1);
        if (!c.taken) iscsi_pdu_done(iscsi_pduq_dequeue(&connection_->sent));
        EXPECT_EQ(connection_->tx_pool.count, 64);
    }
}

TEST_F(ReceiveTest, ScsiCommandPduCarriesTheCommand)
{
    UCHAR buffer[4096];
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_READ, sizeof(buffer), buffer, kRead10);
    command->lun = 3;
    const ULONG itt = Submit(command);
    ASSERT_EQ(SentPdus().size(), 1u);
    const SentPdu& pdu = SentPdus()[0];
    EXPECT_EQ(pdu.bhs[0], ISCSI_OP_SCSI_CMD);
    EXPECT_EQ(pdu.bhs[1], ISCSI_BHS_FINAL | 0x40 | 1);  // F, R, Simple
    EXPECT_EQ(pdu.bhs[9], 3);
    EXPECT_NE(itt, ISCSI_NO_TAG);
    EXPECT_EQ(Be32(pdu, ISCSI_BHS_ITT), itt);
    EXPECT_EQ(Be32(pdu, ISCSI_BHS_TTT), 4096u);  // Expected Data Transfer Length
    EXPECT_EQ(Be32(pdu, ISCSI_BHS_EXPSTATSN), kStatSn);
    EXPECT_EQ(pdu.bhs[ISCSI_BHS_CDB], kRead10);
    EXPECT_EQ(command->state, ISCSI_SCMD_STATE_SENT);
    EXPECT_EQ(session_->active_commands.count, 1);

    // A CDB that needs more than the header holds is refused, not cut.
    iscsi_scsi_command* longer = NewCommand(ISCSI_SCMD_READ, sizeof(buffer), buffer, 0x7f);
    longer->cdb_length = 20;
    iscsi_scmdq_enqueue(&session_->new_commands, longer);
    ii_process_new_scmd(session_);
    EXPECT_EQ(SentPdus().size(), 1u);
    EXPECT_NE(connection_->flags & ISCSI_CONNECTION_CLOSING, 0u);
}

// A failed send marks the connection closing and leaves the command active for the
// driver's recovery. Its CmdSN is taken back only when the command never reached the
// wire: once the command PDU went out, the target holds that CmdSN, even when the
// unsolicited Data-Out behind it fails.
TEST_F(ReceiveTest, AFailedSendTakesTheCmdSnBackOnlyWhenTheCommandNeverWentOut)
{
    static UCHAR failing_opcode;
    struct Case {
        const char* name;
        UCHAR failing;
        ULONG cmd_sn_after;
    } cases[] = {
        {"command PDU", ISCSI_OP_SCSI_CMD, 10},
        {"unsolicited Data-Out", ISCSI_OP_SCSI_DATA_OUT, 11},
    };
    std::vector<UCHAR> buffer(3000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
        connection_->initiator_recv_segment_length = 1000;
        connection_->send_limit = 2048;
        failing_opcode = c.failing;
        connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
            while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
                iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
                if ((pdu->bhs[0] & ISCSI_BHS_OPCODE_MASK) == failing_opcode)
                    return -57;
            }
            return 0;
        };
        iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 3000, buffer.data(), kWrite10);
        Submit(command);
        EXPECT_EQ(command->cmd_sn, 10u);
        EXPECT_EQ(session_->cmd_sn, c.cmd_sn_after);
        EXPECT_NE(connection_->flags & ISCSI_CONNECTION_CLOSING, 0u);
        EXPECT_EQ(session_->active_commands.count, 1);
        // The driver's recovery ends the command.
        iscsi_scmdq_remove(&session_->active_commands, command);
        iscsi_scsi_command_free(command);
    }
}

TEST_F(ReceiveTest, DataInLandsInTheBufferAndTheStatusBitCompletes)
{
    std::vector<UCHAR> buffer(1024, 0xee);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 1024, buffer.data(), kRead10));
    std::string first(512, 'a');
    std::string second(512, 'b');
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, 0)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_DATASN, 0)
                          .Be32(ISCSI_BHS_BUFFER_OFFSET, 0)
                          .Data(first)),
              0);
    EXPECT_TRUE(Completions().empty());
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, ISCSI_BHS_FINAL | 0x01)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)
                          .Be32(ISCSI_BHS_DATASN, 1)
                          .Be32(ISCSI_BHS_BUFFER_OFFSET, 512)
                          .Data(second)),
              0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].scsi_status, 0);
    EXPECT_NE(Completions()[0].flags & ISCSI_SCMD_STATUS, 0u);
    EXPECT_EQ(Completions()[0].flags & (ISCSI_SCMD_UNDERFLOW | ISCSI_SCMD_OVERFLOW), 0u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), first + second);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
    EXPECT_EQ(connection_->rx_pool.count, 16) << "every received PDU returned";
}

// Only the S bit (the low bit of byte 1) says the status, StatSN and residual fields hold
// anything: the F bit that ends every Data-In sequence does not. Reading status on F
// would complete the command with an empty status before its SCSI Response, and take a
// StatSN the target never spent.
TEST_F(ReceiveTest, StatusIsTakenFromDataInOnlyUnderTheStatusBit)
{
    std::vector<UCHAR> buffer(1024, 0);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 1024, buffer.data(), kRead10));
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, ISCSI_BHS_FINAL | 0x02)  // U without S: meaningless
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Byte(ISCSI_BHS_BYTE3, 0x02)
                          .Be32(ISCSI_BHS_STATSN, 0xdeadbeef)
                          .Be32(44, 999)
                          .Data(std::string(1024, 'r'))),
              0);
    EXPECT_TRUE(Completions().empty()) << "the final PDU of a sequence carries no status";
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn);

    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Byte(ISCSI_BHS_BYTE3, 0x08)  // BUSY
                          .Be32(ISCSI_BHS_STATSN, kStatSn)),
              0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].scsi_status, 0x08);
    EXPECT_EQ(Completions()[0].flags & (ISCSI_SCMD_UNDERFLOW | ISCSI_SCMD_OVERFLOW), 0u);
    EXPECT_EQ(Completions()[0].remaining, 0u);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(1024, 'r'));
}

TEST_F(ReceiveTest, DataInOutOfSequenceOrForUnknownTasksIsRefused)
{
    std::vector<UCHAR> buffer(1024, 0);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 1024, buffer.data(), kRead10));
    const struct {
        const char* what;
        ULONG itt;
        ULONG data_sn;
        ULONG offset;
        ULONG length;
        int result;
    } cases[] = {
        {"unknown ITT", itt + 7, 0, 0, 512, -26},
        {"DataSN ahead", itt, 1, 0, 512, -26},
        {"offset ahead", itt, 0, 512, 512, -26},
        {"past the buffer", itt, 0, 0, 1028, -39},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, 0)
                              .Be32(ISCSI_BHS_ITT, c.itt)
                              .Be32(ISCSI_BHS_DATASN, c.data_sn)
                              .Be32(ISCSI_BHS_BUFFER_OFFSET, c.offset)
                              .Data(std::string(c.length, 'x'))),
                  c.result)
            << c.what;
        DropPartialPdu();
    }
    EXPECT_EQ(buffer, std::vector<UCHAR>(1024, 0)) << "nothing placed";
    EXPECT_TRUE(Completions().empty());
}

TEST_F(ReceiveTest, ReadEndingShortWithoutUnderflowBitGetsTheMissingBytesAsResidual)
{
    std::vector<UCHAR> buffer(1024, 0);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 1024, buffer.data(), kRead10));
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, ISCSI_BHS_FINAL | 0x01)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)
                          .Data(std::string(512, 'r'))),
              0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_NE(Completions()[0].flags & ISCSI_SCMD_UNDERFLOW, 0u);
    EXPECT_EQ(Completions()[0].residual, 512u);
    EXPECT_EQ(Completions()[0].remaining, 0u);
    const std::vector<EventLogEntry> log = EventLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const EventLogEntry& e) { return e.text == "S bit set with 200 bytes left\n"; }));
}

// A target may claim a residual smaller than the data it left out of a read (or an
// overflow, or none with the data short): the bytes that never came hold what the buffer
// held before, and the caller would take them for data read. The residual covers at least
// what did not arrive; a larger one the target reports stands.
TEST_F(ReceiveTest, AReadsResidualCoversAtLeastTheDataThatNeverArrived)
{
    const struct {
        const char* what;
        ULONG sent;          // bytes of Data-In before the status
        bool status_in_data; // the status comes with the last Data-In (S bit)
        UCHAR flags;         // U 0x02, O 0x04
        ULONG claimed;       // the residual the target reports
        ULONG residual;      // the one the command must end with
    } cases[] = {
        {"nothing sent, underflow of 10", 0, false, 0x02, 10, 1024},
        {"half sent, underflow of 10", 512, false, 0x02, 10, 512},
        {"half sent, underflow of 10 with the status in the data", 512, true, 0x02, 10, 512},
        {"nothing sent, overflow", 0, false, 0x04, 300, 1024},
        {"half sent, a larger underflow stands", 512, false, 0x02, 700, 700},
        {"all sent, underflow of 300 stands", 1024, false, 0x02, 300, 300},
    };
    for (const auto& c : cases) {
        Completions().clear();
        std::vector<UCHAR> buffer(1024, 0xee);
        const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 1024, buffer.data(), kRead10));
        const UCHAR status_flags = static_cast<UCHAR>(ISCSI_BHS_FINAL | c.flags);
        if (c.sent != 0) {
            ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, c.status_in_data ? status_flags | 0x01 : 0)
                                  .Be32(ISCSI_BHS_ITT, itt)
                                  .Be32(ISCSI_BHS_STATSN, connection_->exp_stat_sn)
                                  .Be32(ISCSI_BHS_RESIDUAL, c.claimed)
                                  .Data(std::string(c.sent, 'd'))),
                      0)
                << c.what;
        }
        if (!c.status_in_data) {
            ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP, status_flags)
                                  .Be32(ISCSI_BHS_ITT, itt)
                                  .Be32(ISCSI_BHS_STATSN, connection_->exp_stat_sn)
                                  .Be32(ISCSI_BHS_RESIDUAL, c.claimed)),
                      0)
                << c.what;
        }
        ASSERT_EQ(Completions().size(), 1u) << c.what;
        EXPECT_NE(Completions()[0].flags & ISCSI_SCMD_UNDERFLOW, 0u) << c.what;
        EXPECT_EQ(Completions()[0].residual, c.residual) << c.what;
    }
}

TEST_F(ReceiveTest, ResidualsAreReadWhereTheResponseCarriesThem)
{
    const struct {
        const char* what;
        UCHAR flags;
        ULONG flag;
        ULONG residual;
    } cases[] = {
        {"underflow", 0x02, ISCSI_SCMD_UNDERFLOW, 300},
        {"overflow", 0x04, ISCSI_SCMD_OVERFLOW, 300},
        // The bidirectional flags take their residual from bytes 44-47 as well; bytes
        // 40-43 are not read.
        {"bidirectional read underflow", 0x08, ISCSI_SCMD_BIDI_UNDERFLOW, 300},
        {"bidirectional read overflow", 0x10, ISCSI_SCMD_BIDI_OVERFLOW, 300},
    };
    std::vector<UCHAR> buffer(1024, 0);
    for (const auto& c : cases) {
        Completions().clear();
        const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 1024, buffer.data(), kRead10));
        // All the data first: a residual is then the target's to report.
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, 0).Be32(ISCSI_BHS_ITT, itt).Data(std::string(1024, 'd'))), 0)
            << c.what;
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP, static_cast<UCHAR>(ISCSI_BHS_FINAL | c.flags))
                              .Be32(ISCSI_BHS_ITT, itt)
                              .Be32(ISCSI_BHS_STATSN, connection_->exp_stat_sn)
                              .Be32(40, 4000)
                              .Be32(44, 300)),
                  0)
            << c.what;
        ASSERT_EQ(Completions().size(), 1u) << c.what;
        EXPECT_NE(Completions()[0].flags & c.flag, 0u) << c.what;
        EXPECT_EQ(Completions()[0].residual, c.residual) << c.what;
    }
}

// A response's status is handled on this processor while a send on processor 1 puts its
// PDUs on the connection's sent queue; nothing orders the two but the driver's own locks
// (the flag the test waits on is relaxed). The response cleans the queue up to its
// command's CmdSN: an earlier PDU goes back, a later one stays. Under the thread checker
// a look at the queue outside its lock is also reported.
TEST_F(ReceiveTest, AResponseCleansTheSentQueueWhileAnotherProcessorSends)
{
    std::vector<UCHAR> buffer(512, 0);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 512, buffer.data(), kRead10));
    ASSERT_EQ(SentPdus().size(), 1u);
    const ULONG cmd_sn = SentPdus()[0].sequence;
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, 0).Be32(ISCSI_BHS_ITT, itt).Data(std::string(512, 'd'))), 0);

    std::atomic<iscsi_pdu*> earlier{nullptr};
    std::atomic<iscsi_pdu*> later{nullptr};
    std::atomic<bool> enqueued{false};
    std::thread sender([&] {
        g7::MachineScope scope(machine_, 1);
        iscsi_pdu* before = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
        iscsi_pdu* after = iscsi_pdu_get(connection_, 0, 0, 0, ISCSI_PDU_POOL_TX);
        if (before != nullptr && after != nullptr) {
            before->sequence = cmd_sn - 1;
            after->sequence = cmd_sn + 1;
            iscsi_pduq_enqueue(&connection_->sent, before);
            iscsi_pduq_enqueue(&connection_->sent, after);
        }
        earlier.store(before, std::memory_order_relaxed);
        later.store(after, std::memory_order_relaxed);
        enqueued.store(true, std::memory_order_relaxed);
    });
    // Bounded, should the sender never run.
    for (int i = 0; i < 10000000 && !enqueued.load(std::memory_order_relaxed); ++i)
        std::this_thread::yield();
    const int rv = Receive(TargetPdu(ISCSI_OP_SCSI_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN, kStatSn));
    sender.join();
    ASSERT_EQ(rv, 0);
    ASSERT_NE(earlier.load(), nullptr);
    ASSERT_NE(later.load(), nullptr);
    EXPECT_EQ(Completions().size(), 1u);
    EXPECT_EQ(iscsi_pduq_remove(&connection_->sent, earlier.load()), ISCSI_ERR_NOT_FOUND)
        << "a PDU before the response's CmdSN stayed on the sent queue";
    EXPECT_EQ(iscsi_pduq_remove(&connection_->sent, later.load()), 0)
        << "a PDU after the response's CmdSN left the sent queue";
    iscsi_pdu_done(later.load());
}

TEST_F(ReceiveTest, SenseDataIsCutToTheCommandsBuffer)
{
    std::vector<UCHAR> buffer(512, 0);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 512, buffer.data(), kRead10));
    std::string sense = {'\0', '\x12', '\x70', '\0', '\x05', '\0', '\0', '\0', '\0', '\x0a',
                         '\0', '\0', '\0', '\0', '\x21', '\0', '\0', '\0', '\0', '\0'};
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Byte(ISCSI_BHS_BYTE3, 0x02)  // CHECK CONDITION
                          .Be32(ISCSI_BHS_STATSN, kStatSn)
                          .Data(sense)),
              0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].scsi_status, 0x02);
    EXPECT_NE(Completions()[0].flags & ISCSI_SCMD_SENSE, 0u);
    EXPECT_EQ(Completions()[0].sense, sense.substr(2, 14));

    // SenseLength larger than the data present copies only what arrived.
    Completions().clear();
    const ULONG second = Submit(NewCommand(ISCSI_SCMD_READ, 512, buffer.data(), kRead10));
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP)
                          .Be32(ISCSI_BHS_ITT, second)
                          .Byte(ISCSI_BHS_BYTE3, 0x02)
                          .Be32(ISCSI_BHS_STATSN, kStatSn + 1)
                          .Data(std::string("\x01\x00\x70\x00\x03", 5))),
              0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].sense, std::string("\x70\x00\x03", 3));
}

TEST_F(ReceiveTest, WriteSendsImmediateDataThenAnswersEachR2t)
{
    std::vector<UCHAR> buffer(16384);
    std::iota(buffer.begin(), buffer.end(), 0);
    session_->options |= ISCSI_SESSION_OPT_IMMEDIATE_DATA;
    connection_->send_limit = 8192;
    connection_->initiator_recv_segment_length = 8192;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 16384, buffer.data(), kWrite10);
    const ULONG itt = Submit(command);
    ASSERT_EQ(SentPdus().size(), 1u);
    EXPECT_EQ(SentPdus()[0].bhs[0], ISCSI_OP_SCSI_CMD);
    EXPECT_EQ(SentPdus()[0].bhs[1], ISCSI_BHS_FINAL | 0x20 | 1);  // F, W, Simple
    EXPECT_EQ(SentPdus()[0].data, std::string(buffer.begin(), buffer.begin() + 8192));
    EXPECT_EQ(command->remaining, 8192u);

    // An R2T out of sequence is refused and nothing goes out.
    auto r2t = [&](ULONG r2t_sn, ULONG offset, ULONG length) {
        return Receive(TargetPdu(ISCSI_OP_R2T)
                           .Be32(ISCSI_BHS_ITT, itt)
                           .Be32(ISCSI_BHS_TTT, 0x5151)
                           .Be32(ISCSI_BHS_STATSN, kStatSn)
                           .Be32(ISCSI_BHS_DATASN, r2t_sn)
                           .Be32(ISCSI_BHS_BUFFER_OFFSET, offset)
                           .Be32(ISCSI_BHS_RESIDUAL, length));
    };
    EXPECT_EQ(r2t(1, 8192, 8192), -26);
    EXPECT_EQ(r2t(0, 4096, 8192), -26);
    session_->max_burst_length = 4096;
    command->burst_limit = 4096;
    EXPECT_EQ(r2t(0, 8192, 8192), -26) << "desired length above MaxBurstLength";
    EXPECT_EQ(SentPdus().size(), 1u);

    command->burst_limit = 8192;
    connection_->send_limit = 4096;  // the burst goes as two Data-Out PDUs
    ASSERT_EQ(r2t(0, 8192, 8192), 0);
    ASSERT_EQ(SentPdus().size(), 3u);
    for (ULONG i = 0; i < 2; ++i) {
        const SentPdu& out = SentPdus()[1 + i];
        EXPECT_EQ(out.bhs[0], ISCSI_OP_SCSI_DATA_OUT);
        EXPECT_EQ(out.bhs[1], i == 1 ? ISCSI_BHS_FINAL : 0);
        EXPECT_EQ(Be32(out, ISCSI_BHS_ITT), itt);
        EXPECT_EQ(Be32(out, ISCSI_BHS_TTT), 0x5151u);
        EXPECT_EQ(Be32(out, ISCSI_BHS_DATASN), i);
        EXPECT_EQ(Be32(out, ISCSI_BHS_BUFFER_OFFSET), 8192 + 4096 * i);
        EXPECT_EQ(out.bhs[9], 1);
        EXPECT_EQ(out.data, std::string(buffer.begin() + 8192 + 4096 * i, buffer.begin() + 12288 + 4096 * i));
    }
    EXPECT_EQ(command->remaining, 0u);
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].flags & ISCSI_SCMD_UNDERFLOW, 0u);
    EXPECT_EQ(connection_->tx_pool.count, 64) << "PDUs of the freed command returned";
}

// Command contexts are pooled: a read recycled from earlier reads and writes starts from
// nothing they left. A target that sends an R2T for it asks a command that writes nothing
// for data: it is refused and no byte of the read buffer goes out. The read's own Data-In
// starts at DataSN 0.
TEST_F(ReceiveTest, AnR2tForACommandThatDoesNotWriteIsRefusedAndRecycledCommandsStartClean)
{
    std::vector<UCHAR> buffer(4096, 0x5a);
    session_->max_cmd_sn = 100;
    // Eight reads of two Data-In PDUs, then eight writes answered without an R2T (the
    // target refused them at once): every pooled context has carried both.
    for (int i = 0; i < 8; ++i) {
        const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 4096, buffer.data(), kRead10));
        for (ULONG sn = 0; sn < 2; ++sn)
            ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, sn == 1 ? ISCSI_BHS_FINAL | 0x01 : 0)
                                  .Be32(ISCSI_BHS_ITT, itt)
                                  .Be32(ISCSI_BHS_STATSN, kStatSn + i)
                                  .Be32(ISCSI_BHS_DATASN, sn)
                                  .Be32(ISCSI_BHS_BUFFER_OFFSET, 2048 * sn)
                                  .Data(std::string(2048, 'r'))),
                      0);
    }
    for (int i = 0; i < 8; ++i) {
        const ULONG itt = Submit(NewCommand(ISCSI_SCMD_WRITE, 4096, buffer.data(), kWrite10));
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP)
                              .Byte(ISCSI_BHS_BYTE3, 2)
                              .Be32(ISCSI_BHS_ITT, itt)
                              .Be32(ISCSI_BHS_STATSN, kStatSn + 8 + i)),
                  0);
    }
    ASSERT_EQ(Completions().size(), 16u);
    const size_t sent = SentPdus().size();

    std::vector<UCHAR> secret(4096, 0xc3);
    const ULONG itt = Submit(NewCommand(ISCSI_SCMD_READ, 4096, secret.data(), kRead10));
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_R2T)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_TTT, 0x77)
                          .Be32(ISCSI_BHS_STATSN, kStatSn + 16)
                          .Be32(ISCSI_BHS_DATASN, 0)
                          .Be32(ISCSI_BHS_BUFFER_OFFSET, 0)
                          .Be32(ISCSI_BHS_RESIDUAL, 4096)),
              -26);
    EXPECT_EQ(SentPdus().size(), sent + 1) << "the read's command PDU only";
    EXPECT_EQ(SentPdus().back().bhs[0], ISCSI_OP_SCSI_CMD);

    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_DATA_IN, ISCSI_BHS_FINAL | 0x01)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_STATSN, kStatSn + 16)
                          .Be32(ISCSI_BHS_DATASN, 0)
                          .Be32(ISCSI_BHS_BUFFER_OFFSET, 0)
                          .Data(std::string(4096, 'd'))),
              0);
    ASSERT_EQ(Completions().size(), 17u);
    EXPECT_EQ(Completions().back().flags & ISCSI_SCMD_UNDERFLOW, 0u);
    EXPECT_EQ(std::string(secret.begin(), secret.end()), std::string(4096, 'd'));
}

// While the driver handles a LUN reset, an R2T naming a LUN whose reset is pending asks
// for data the reset discards: it is dropped and counted, and nothing goes out. R2Ts for
// other LUNs, or with no reset under way, are answered.
TEST_F(ReceiveTest, AnR2tForALunUnderResetIsDroppedAndCounted)
{
    struct Case {
        const char* name;
        UCHAR lun[2];  // BHS bytes 8 and 9
        bool resetActive;
        ULONG pendingLun;
        bool ignored;
    };
    const Case cases[] = {
        {"peripheral LUN 1 under reset", {0x00, 0x01}, true, 1, true},
        {"another LUN under reset", {0x00, 0x01}, true, 2, false},
        {"no LUN reset under way", {0x00, 0x01}, false, 1, false},
        {"flat space LUN 1 under reset", {0x40, 0x01}, true, 1, true},
        {"flat space LUN 254 under reset", {0x40, 0xFE}, true, 254, true},
        {"flat space LUN 300 has no entry", {0x41, 0x2C}, true, 300 % 256, false},
        {"logical unit addressing names no entry", {0x80, 0x01}, true, 1, false},
    };
    std::vector<UCHAR> buffer(4096, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SentPdus().clear();
        LunsUnderReset().clear();
        LunsUnderReset().insert({session_, c.pendingLun});
        session_->lun_reset_active = c.resetActive ? 1 : 0;
        iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 4096, buffer.data(), kWrite10);
        const ULONG itt = Submit(command);
        ASSERT_EQ(SentPdus().size(), 1u);
        const LONG ignored = session_->adapter->ignoredR2Ts;

        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_R2T)
                              .Byte(ISCSI_BHS_LUN, c.lun[0])
                              .Byte(ISCSI_BHS_LUN + 1, c.lun[1])
                              .Be32(ISCSI_BHS_ITT, itt)
                              .Be32(ISCSI_BHS_TTT, 0x7777)
                              .Be32(ISCSI_BHS_STATSN, kStatSn)
                              .Be32(ISCSI_BHS_DATASN, 0)
                              .Be32(ISCSI_BHS_BUFFER_OFFSET, 0)
                              .Be32(ISCSI_BHS_RESIDUAL, 4096)),
                  0);
        EXPECT_EQ(session_->adapter->ignoredR2Ts, ignored + (c.ignored ? 1 : 0));
        ASSERT_EQ(SentPdus().size(), c.ignored ? 1u : 2u);
        if (!c.ignored) {
            EXPECT_EQ(SentPdus()[1].bhs[0], ISCSI_OP_SCSI_DATA_OUT);
            EXPECT_EQ(Be32(SentPdus()[1], ISCSI_BHS_TTT), 0x7777u);
        }
        EXPECT_EQ(command->expected_r2t_sn, c.ignored ? 0u : 1u);
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    }
    session_->lun_reset_active = 0;
}

TEST_F(ReceiveTest, WriteWithoutImmediateLengthFromTheTargetWaitsForR2t)
{
    // A target that never declares InitiatorRecvDataSegmentLength (iSCSI over TCP) leaves
    // no room for immediate data: the command goes alone.
    std::vector<UCHAR> buffer(2048, 7);
    session_->options |= ISCSI_SESSION_OPT_IMMEDIATE_DATA;
    connection_->initiator_recv_segment_length = 0;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 2048, buffer.data(), kWrite10);
    Submit(command);
    ASSERT_EQ(SentPdus().size(), 1u);
    EXPECT_EQ(SentPdus()[0].bhs[1], ISCSI_BHS_FINAL | 0x20 | 1);
    EXPECT_TRUE(SentPdus()[0].data.empty());
    EXPECT_EQ(command->next_r2t_offset, 0u);

    // An immediate length beyond the send limit is held to one PDU.
    iscsi_scsi_command* second = NewCommand(ISCSI_SCMD_WRITE, 2048, buffer.data(), kWrite10);
    connection_->initiator_recv_segment_length = 8192;
    connection_->send_limit = 1024;
    Submit(second);
    ASSERT_EQ(SentPdus().size(), 2u);
    EXPECT_EQ(SentPdus()[1].data.size(), 1024u);
    EXPECT_EQ(second->next_r2t_offset, 1024u);
}

TEST_F(ReceiveTest, UnsolicitedDataFollowsTheCommandWithoutAnR2t)
{
    std::vector<UCHAR> buffer(6000);
    std::iota(buffer.begin(), buffer.end(), 1);
    session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
    connection_->initiator_recv_segment_length = 1000;
    connection_->send_limit = 2048;
    Submit(NewCommand(ISCSI_SCMD_WRITE, 6000, buffer.data(), kWrite10));
    ASSERT_EQ(SentPdus().size(), 4u);  // command with 1000 bytes, then 2048 + 2048 + 904
    EXPECT_EQ(SentPdus()[0].bhs[1] & ISCSI_BHS_FINAL, 0);
    EXPECT_EQ(SentPdus()[0].data.size(), 1000u);
    ULONG offset = 1000;
    for (ULONG i = 1; i < 4; ++i) {
        const SentPdu& out = SentPdus()[i];
        EXPECT_EQ(out.bhs[0], ISCSI_OP_SCSI_DATA_OUT);
        EXPECT_EQ(Be32(out, ISCSI_BHS_TTT), ISCSI_NO_TAG);
        EXPECT_EQ(Be32(out, ISCSI_BHS_DATASN), i - 1);
        EXPECT_EQ(Be32(out, ISCSI_BHS_BUFFER_OFFSET), offset);
        EXPECT_EQ(out.bhs[1], i == 3 ? ISCSI_BHS_FINAL : 0);
        EXPECT_EQ(out.data, std::string(buffer.begin() + offset, buffer.begin() + offset + out.data.size()));
        offset += static_cast<ULONG>(out.data.size());
    }
    EXPECT_EQ(offset, 6000u);
}

// A target may answer a write as soon as it has the command PDU (a CHECK CONDITION, say),
// while the unsolicited Data-Out behind it is still being sent. Its response, handled on
// another processor before the send returns, must not complete (and free) the command
// and give back its buffer while that data still goes out: the completion waits for the
// sender, and comes once.
TEST_F(ReceiveTest, AResponseBeforeTheUnsolicitedDataIsOutCompletesTheCommandAfterIt)
{
    std::vector<UCHAR> buffer(5000);
    std::iota(buffer.begin(), buffer.end(), 9);
    SubmitUnsolicitedWrite(NewCommand(ISCSI_SCMD_WRITE, 5000, buffer.data(), kWrite10),
                           [this](ULONG itt) { RespondAtOnce(itt); });

    // Each PDU out before the end.
    const std::vector<std::pair<UCHAR, size_t>> expected = {
        {ISCSI_OP_SCSI_CMD, 0}, {ISCSI_OP_SCSI_DATA_OUT, 0}, {ISCSI_OP_SCSI_DATA_OUT, 0}};
    EXPECT_EQ(Seen(), expected);
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].scsi_status, 2);
    EXPECT_EQ(session_->active_commands.count, 0);
    EXPECT_EQ(FreeCommandContexts(session_), 8u);
}

// A Task Management Function Response names a task management request: one that names
// a write still sending its unsolicited data must not complete that write (and give its
// buffer back) while the data still goes out from it.
TEST_F(ReceiveTest, ATmfResponseNamingAWriteStillSendingDoesNotCompleteItUnderTheSender)
{
    std::vector<UCHAR> buffer(5000);
    std::iota(buffer.begin(), buffer.end(), 9);
    SubmitUnsolicitedWrite(NewCommand(ISCSI_SCMD_WRITE, 5000, buffer.data(), kWrite10),
                           [this](ULONG itt) { TmfRespondAtOnce(itt); });

    // No completion may come before the last Data-Out read the buffer.
    const std::vector<std::pair<UCHAR, size_t>> expected = {
        {ISCSI_OP_SCSI_CMD, 0}, {ISCSI_OP_SCSI_DATA_OUT, 0}, {ISCSI_OP_SCSI_DATA_OUT, 0}};
    EXPECT_EQ(Seen(), expected);
}

// A response that completes a command still sending leaves the completion to the sender.
// A second response for the same task (a target that repeats itself) handled on another
// processor while the sender runs that completion must not complete the request again.
TEST_F(ReceiveTest, ARepeatedResponseRacingTheSendersDeferredCompletionCompletesOnce)
{
    std::vector<UCHAR> buffer(5000);
    std::iota(buffer.begin(), buffer.end(), 9);
    static ReceiveTest* test;
    static int calls;
    test = this;
    calls = 0;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 5000, buffer.data(), kWrite10);
    // The driver's completion: the repeated response is taken on another processor after
    // the sender began this completion and before it unlinked the command.
    command->completion = [](void* context, iscsi_connection* connection) {
        auto* c = static_cast<iscsi_scsi_command*>(context);
        if (++calls == 1)
            test->RespondAtOnce(c->itt);
        Complete(context, connection);
    };
    SubmitUnsolicitedWrite(command, [this](ULONG itt) { RespondAtOnce(itt); });

    EXPECT_EQ(calls, 1) << "the request was completed twice";
    EXPECT_EQ(session_->active_commands.count, 0);
}

// A target that answered a write (its status taken, the completion deferred to
// the sender still sending the unsolicited data) and then sends an R2T for it asks for
// data after the status: the request is ending and its buffer goes back to the port as
// soon as the sender lets go. As a Data-In after the status is refused, so must the R2T
// be: no Data-Out may answer it.
TEST_F(ReceiveTest, AnR2tAfterTheStatusOfAWriteStillSendingIsNotAnswered)
{
    std::vector<UCHAR> buffer(5000);
    std::iota(buffer.begin(), buffer.end(), 9);
    session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
    session_->first_burst_length = 4096;
    connection_->initiator_recv_segment_length = 1000;
    connection_->send_limit = 2048;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 5000, buffer.data(), kWrite10);

    // The command PDU is answered at once (CHECK CONDITION: the status is taken and the
    // completion left to the sender); while the first unsolicited Data-Out goes out, the
    // target's R2T for the bytes after the first burst is handled on processor 1. The
    // hook goes on once that R2T's burst is out (or after a while, when none comes).
    static ReceiveTest* test;
    static std::atomic<bool> armed;
    static std::atomic<bool> r2t_sent;
    static std::function<void(ULONG)> r2t;
    std::thread receiver;
    test = this;
    armed = true;
    r2t_sent = false;
    r2t = [this, &receiver](ULONG itt) {
        receiver = std::thread([this, itt] {
            g7::MachineScope scope(machine_, 1);
            Receive(TargetPdu(ISCSI_OP_R2T)
                        .Be32(ISCSI_BHS_ITT, itt)
                        .Be32(ISCSI_BHS_TTT, 0x99)
                        .Be32(ISCSI_BHS_STATSN, kStatSn)
                        .Be32(ISCSI_BHS_BUFFER_OFFSET, 4096)
                        .Be32(ISCSI_BHS_RESIDUAL, 904));
        });
        for (int i = 0; i < 200000 && !r2t_sent; ++i)
            std::this_thread::yield();
    };
    connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
        while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
            const SentPdu sent = Captured(pdu);
            SentPdus().push_back(sent);
            iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
            const ULONG itt = iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_ITT);
            if (iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_TTT) == 0x99)
                r2t_sent = true;
            if (sent.bhs[0] == ISCSI_OP_SCSI_CMD)
                test->RespondAtOnce(itt);
            if (sent.bhs[0] == ISCSI_OP_SCSI_DATA_OUT && armed.exchange(false))
                r2t(itt);
        }
        return 0;
    };
    Submit(command);
    receiver.join();
    connection_->socket->send = CapturingSend;
    EXPECT_FALSE(r2t_sent) << "a Data-Out answered an R2T that came after the status";
    EXPECT_EQ(Completions().size(), 1u);
}

// The burst an R2T asks for goes out from the receive path. A response handled on
// another processor while that burst is still with the transport takes the status; the
// request (and its buffer) may go back only once the burst's sender lets go.
TEST_F(ReceiveTest, AResponseWhileAnR2tsBurstGoesOutLeavesTheCompletionToItsSender)
{
    std::vector<UCHAR> buffer(4096, 3);
    connection_->initiator_recv_segment_length = 0;  // no immediate data: all on R2T
    connection_->send_limit = 2048;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 4096, buffer.data(), kWrite10);
    const ULONG itt = Submit(command);
    ASSERT_EQ(SentPdus().size(), 1u);

    static ReceiveTest* test;
    static std::vector<size_t> completions_seen;
    test = this;
    completions_seen.clear();
    connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
        while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
            const SentPdu sent = Captured(pdu);
            SentPdus().push_back(sent);
            iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
            if (completions_seen.empty())
                test->RespondAtOnce(iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_ITT));
            completions_seen.push_back(Completions().size());
        }
        return 0;
    };
    const int rv = Receive(TargetPdu(ISCSI_OP_R2T)
                               .Be32(ISCSI_BHS_ITT, itt)
                               .Be32(ISCSI_BHS_TTT, 0x77)
                               .Be32(ISCSI_BHS_STATSN, kStatSn)
                               .Be32(ISCSI_BHS_BUFFER_OFFSET, 0)
                               .Be32(ISCSI_BHS_RESIDUAL, 4096));
    connection_->socket->send = CapturingSend;
    EXPECT_EQ(rv, 0);
    EXPECT_EQ(completions_seen, (std::vector<size_t>{0, 0})) << "completed while its burst still went out";
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].scsi_status, 2);
    EXPECT_EQ(session_->active_commands.count, 0);
}

TEST_F(ReceiveTest, UnsolicitedDataStopsAtTheFirstBurst)
{
    // Data beyond FirstBurstLength sent unasked is a protocol error at the target: it
    // waits for an R2T instead.
    std::vector<UCHAR> buffer(6000);
    std::iota(buffer.begin(), buffer.end(), 3);
    session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
    session_->first_burst_length = 4096;
    connection_->initiator_recv_segment_length = 1000;
    connection_->send_limit = 2048;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 6000, buffer.data(), kWrite10);
    const ULONG itt = Submit(command);
    ASSERT_EQ(SentPdus().size(), 3u);  // command with 1000 bytes, then 2048 + 1048
    EXPECT_EQ(SentPdus()[0].data.size(), 1000u);
    EXPECT_EQ(SentPdus()[1].data.size(), 2048u);
    EXPECT_EQ(SentPdus()[2].data.size(), 1048u);
    EXPECT_EQ(SentPdus()[2].bhs[1], ISCSI_BHS_FINAL);
    EXPECT_EQ(command->next_r2t_offset, 4096u);
    EXPECT_EQ(command->remaining, 1904u);

    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_R2T)
                          .Be32(ISCSI_BHS_ITT, itt)
                          .Be32(ISCSI_BHS_TTT, 0x77)
                          .Be32(ISCSI_BHS_STATSN, kStatSn)
                          .Be32(ISCSI_BHS_BUFFER_OFFSET, 4096)
                          .Be32(ISCSI_BHS_RESIDUAL, 1904)),
              0);
    ASSERT_EQ(SentPdus().size(), 4u);
    EXPECT_EQ(Be32(SentPdus()[3], ISCSI_BHS_TTT), 0x77u);
    EXPECT_EQ(Be32(SentPdus()[3], ISCSI_BHS_BUFFER_OFFSET), 4096u);
    EXPECT_EQ(SentPdus()[3].data, std::string(buffer.begin() + 4096, buffer.end()));
    EXPECT_EQ(command->remaining, 0u);
    ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP).Be32(ISCSI_BHS_ITT, itt).Be32(ISCSI_BHS_STATSN, kStatSn)), 0);
    ASSERT_EQ(Completions().size(), 1u);
}

// An R2T handled on another processor while the unsolicited Data-Out still goes out
// sends its burst behind what is left of the unsolicited one: each PDU is counted off
// the bytes still expected once, and the wire keeps the queue's order.
TEST_F(ReceiveTest, AnR2tArrivingWhileTheUnsolicitedDataGoesOutCountsEachPduOnce)
{
    std::vector<UCHAR> buffer(8000);
    std::iota(buffer.begin(), buffer.end(), 5);
    session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
    session_->first_burst_length = 5096;
    connection_->initiator_recv_segment_length = 1000;
    connection_->send_limit = 2048;
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 8000, buffer.data(), kWrite10);

    // The send hook takes one PDU at a time. After the first unsolicited Data-Out the
    // target's R2T for the bytes after the first burst is handled on processor 1, and
    // the hook goes on once that R2T's burst is out.
    static std::function<void(ULONG)> r2t;
    static std::atomic<bool> armed;
    static std::atomic<bool> r2t_sent;
    std::thread receiver;
    int r2t_result = 1;
    r2t = [&](ULONG itt) {
        receiver = std::thread([this, itt, &r2t_result] {
            g7::MachineScope scope(machine_, 1);
            r2t_result = Receive(TargetPdu(ISCSI_OP_R2T)
                                     .Be32(ISCSI_BHS_ITT, itt)
                                     .Be32(ISCSI_BHS_TTT, 0x88)
                                     .Be32(ISCSI_BHS_STATSN, kStatSn)
                                     .Be32(ISCSI_BHS_BUFFER_OFFSET, 5096)
                                     .Be32(ISCSI_BHS_RESIDUAL, 2048));
        });
        while (!r2t_sent)
            std::this_thread::yield();
    };
    armed = false;
    r2t_sent = false;
    connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
        while (iscsi_pdu* pdu = iscsi_pduq_dequeue(queue)) {
            const SentPdu sent = Captured(pdu);
            SentPdus().push_back(sent);
            iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
            if (iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_TTT) == 0x88)
                r2t_sent = true;
            if (sent.bhs[0] == ISCSI_OP_SCSI_DATA_OUT && armed.exchange(false))
                r2t(iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_ITT));
        }
        return 0;
    };
    armed = true;
    Submit(command);
    receiver.join();
    EXPECT_EQ(r2t_result, 0);

    // Command with 1000 bytes, unsolicited 2048 + 2048, the R2T's 2048.
    ASSERT_EQ(SentPdus().size(), 4u);
    const ULONG offsets[] = {0, 1000, 3048, 5096};
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Be32(SentPdus()[i], ISCSI_BHS_BUFFER_OFFSET), offsets[i]);
        EXPECT_EQ(Be32(SentPdus()[i], ISCSI_BHS_TTT), i < 3 ? ISCSI_NO_TAG : 0x88u);
        EXPECT_EQ(SentPdus()[i].data, std::string(buffer.begin() + offsets[i], buffer.begin() + offsets[i] + 2048));
    }
    EXPECT_EQ(command->remaining, 8000u - 7144u) << "the last 856 bytes are still to be asked for";
}

// The unsolicited sender takes whatever its queue holds when it gets the queue's lock,
// and an R2T's burst is appended to that queue on another processor. The burst must be
// counted off the bytes still expected (and its headers prepared) before another sender
// can take it: one taken uncounted leaves the command expecting data that went out, and
// it completes with a false underflow. Here the unsolicited sender waits for the burst
// and races the R2T's own send for it, round after round.
TEST_F(ReceiveTest, AnR2tsBurstIsCountedBeforeAnotherSenderCanTakeIt)
{
    std::vector<UCHAR> buffer(8000);
    std::iota(buffer.begin(), buffer.end(), 11);
    session_->options = ISCSI_SESSION_OPT_IMMEDIATE_DATA;  // InitialR2T=No
    session_->first_burst_length = 5096;
    session_->max_cmd_sn = 1000;
    connection_->initiator_recv_segment_length = 1000;
    connection_->send_limit = 2048;

    static std::thread::id unsolicited_sender;
    static std::atomic<bool> armed;
    static std::atomic<bool> burst_taken;
    static std::atomic<bool> r2t_handled;
    static std::atomic<int> uncounted;
    static std::function<void(ULONG)> r2t;
    connection_->socket->send = [](iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep) {
        const bool racing = std::this_thread::get_id() == unsolicited_sender;
        bool waiting = false;
        for (;;) {
            os_lock("test", queue->lock);
            iscsi_pdu* pdu = iscsi_pduq_dequeue_nolock(queue);
            const bool counted = pdu != nullptr && (pdu->flags & ISCSI_PDU_DATA_OUT_COUNTED) != 0;
            os_unlock("test", queue->lock);
            if (pdu == nullptr) {
                if (waiting && !burst_taken && !r2t_handled) {
                    std::this_thread::yield();
                    continue;
                }
                return 0;
            }
            const SentPdu sent = Captured(pdu);
            iscsi_pduq_enqueue(keep != nullptr ? keep : &isock->connection->sent, pdu);
            if (sent.bhs[0] == ISCSI_OP_SCSI_DATA_OUT && !counted)
                ++uncounted;
            if (iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_TTT) == 0x88)
                burst_taken = true;
            if (racing && sent.bhs[0] == ISCSI_OP_SCSI_DATA_OUT && armed.exchange(false)) {
                r2t(iscsi_get_be32(sent.bhs.data() + ISCSI_BHS_ITT));
                waiting = true;
            }
        }
    };
    unsolicited_sender = std::this_thread::get_id();
    uncounted = 0;
    for (int round = 0; round < 64; ++round) {
        SCOPED_TRACE(round);
        std::thread receiver;
        int r2t_result = 1;
        r2t = [&](ULONG itt) {
            receiver = std::thread([this, itt, round, &r2t_result] {
                g7::MachineScope scope(machine_, 1);
                r2t_result = Receive(TargetPdu(ISCSI_OP_R2T)
                                         .Be32(ISCSI_BHS_ITT, itt)
                                         .Be32(ISCSI_BHS_TTT, 0x88)
                                         .Be32(ISCSI_BHS_STATSN, kStatSn + round)
                                         .Be32(ISCSI_BHS_BUFFER_OFFSET, 5096)
                                         .Be32(ISCSI_BHS_RESIDUAL, 2048));
                r2t_handled = true;
            });
        };
        armed = true;
        burst_taken = false;
        r2t_handled = false;
        iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 8000, buffer.data(), kWrite10);
        const ULONG itt = Submit(command);
        receiver.join();
        ASSERT_EQ(r2t_result, 0);
        EXPECT_TRUE(burst_taken);
        // 1000 immediate, 2048 + 2048 unsolicited and the R2T's 2048 went out.
        EXPECT_EQ(command->remaining, 856u);
        ASSERT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_RSP)
                              .Be32(ISCSI_BHS_ITT, itt)
                              .Be32(ISCSI_BHS_STATSN, kStatSn + round)
                              .Be32(ISCSI_BHS_EXPCMDSN, 11 + round)
                              .Be32(ISCSI_BHS_MAXCMDSN, 1000)),
                  0);
    }
    EXPECT_EQ(uncounted, 0) << "Data-Out PDUs the transport got before they were counted";
    EXPECT_EQ(Completions().size(), 64u);
    connection_->socket->send = CapturingSend;
}

// A buffer list that covers less than the expected length ends a burst with -26, and
// nothing past its last entry is read (the list is exactly its own size on the heap).
TEST_F(ReceiveTest, ABurstBeyondTheEndOfAShortBufferListIsRefused)
{
    std::vector<UCHAR> buffer(4096);
    struct Case {
        const char* name;
        ULONG offset, length;
        int result;
    } cases[] = {
        {"within the list", 0, 2048, 2},
        {"from the list's end", 2048, 1024, ISCSI_ERR_REFUSED},
        {"second segment past the end", 0, 3072, ISCSI_ERR_REFUSED},
        {"last entry cut short", 1024, 2048, ISCSI_ERR_REFUSED},
    };
    connection_->send_limit = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_WRITE, 4096, buffer.data(), kWrite10);
        // Two entries of 1024 bytes for a command of 4096.
        auto list = std::make_unique<iscsi_sglist_entry[]>(2);
        for (ULONG i = 0; i < 2; ++i) {
            list[i].base = list[i].address = buffer.data() + 1024 * i;
            list[i].length = 1024;
        }
        command->sglist = list.get();
        command->sg_count = 2;
        EXPECT_EQ(iscsi_scsi_command_build_burst(command, c.offset, c.length), c.result);
        iscsi_pduq_free(&command->data_queue, nullptr);
        command->sglist = nullptr;
        command->sg_count = 0;
        iscsi_scsi_command_free(command);
    }
}

TEST_F(ReceiveTest, ReceivedLengthsAreNotTrusted)
{
    // A header announcing more than this side accepts closes the connection.
    connection_->recv_limit = 8192;
    std::vector<UCHAR> bhs(ISCSI_BHS_SIZE, 0);
    bhs[0] = ISCSI_OP_NOP_IN;
    bhs[1] = ISCSI_BHS_FINAL;
    iscsi_put_be24(bhs.data() + ISCSI_BHS_DATA_LENGTH, 8196);
    iscsi_pdu* pdu = nullptr;
    std::vector<UCHAR> data(8196, 0);
    EXPECT_LT(os_sock_read_pdus_nic(connection_->socket, bhs.data(), ISCSI_BHS_SIZE, data.data(),
                                    static_cast<ULONG>(data.size()), &pdu),
              0);
    DropPartialPdu();

    // A message carrying more bytes than its header describes.
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG).Data("abcd"), 4), -26);
    DropPartialPdu();

    // A message shorter than its header says is read only as far as it goes, and stays
    // incomplete until the rest arrives.
    iscsi_put_be24(bhs.data() + ISCSI_BHS_DATA_LENGTH, 100);
    iscsi_put_be32(bhs.data() + ISCSI_BHS_ITT, 0x77);
    iscsi_put_be32(bhs.data() + ISCSI_BHS_STATSN, kStatSn);
    std::vector<UCHAR> part(40, 'p');
    ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, bhs.data(), ISCSI_BHS_SIZE, part.data(), 40, &pdu), 0);
    EXPECT_EQ(connection_->rx_pdu, pdu);
    std::vector<UCHAR> rest(60, 'q');
    ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, nullptr, 0, rest.data(), 60, &pdu), 0);
    EXPECT_EQ(connection_->rx_pdu, nullptr);
    EXPECT_EQ(ii_pdu_dispatch(connection_, pdu), 0);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn + 1);
}

TEST_F(ReceiveTest, ACallWithoutHeaderBytesLeavesTheNextPduWhole)
{
    // Nothing of a header yet and no PDU half received: nothing is copied from the
    // absent header, and the PDU that follows is read from its first byte.
    iscsi_pdu* pdu = nullptr;
    ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, nullptr, 0, nullptr, 0, &pdu), 0);
    ASSERT_NE(pdu, nullptr);
    EXPECT_EQ(pdu->position, 0u);
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, ISCSI_NO_TAG).Be32(ISCSI_BHS_STATSN, kStatSn)),
              0);
    EXPECT_EQ(connection_->rx_pdu, nullptr);
}

TEST_F(ReceiveTest, FeedAssemblesAPduAcrossCallsAndSkipsIgnoredCommands)
{
    std::vector<UCHAR> buffer(600, 0);
    iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_READ, 600, buffer.data(), kRead10);
    const ULONG itt = Submit(command);
    // The request was completed elsewhere (a reset): its data is not copied any more.
    command->ignore = 1;
    std::vector<UCHAR> bhs(ISCSI_BHS_SIZE, 0);
    bhs[0] = ISCSI_OP_SCSI_DATA_IN;
    bhs[1] = ISCSI_BHS_FINAL | 0x01;
    iscsi_put_be24(bhs.data() + ISCSI_BHS_DATA_LENGTH, 598);  // two bytes of padding
    iscsi_put_be32(bhs.data() + ISCSI_BHS_ITT, itt);
    iscsi_put_be32(bhs.data() + ISCSI_BHS_STATSN, kStatSn);
    std::vector<UCHAR> data(600, 'd');
    iscsi_pdu* pdu = nullptr;
    ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, bhs.data(), 20, nullptr, 0, &pdu), 0);
    ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, bhs.data() + 20, 28, data.data(), 300, &pdu), 0);
    EXPECT_EQ(connection_->rx_pdu, pdu);
    ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, nullptr, 0, data.data() + 300, 300, &pdu), 0);
    EXPECT_EQ(connection_->rx_pdu, nullptr);
    ASSERT_EQ(ii_pdu_dispatch(connection_, pdu), 0);
    EXPECT_EQ(buffer, std::vector<UCHAR>(600, 0));
    ASSERT_EQ(Completions().size(), 1u);
    EXPECT_EQ(Completions()[0].residual, 2u);
}

// With a header digest the received bytes are one stream: wherever a call ends inside
// the digest, the rest of the digest and the data behind it are taken from the next call.
TEST_F(ReceiveTest, AHeaderDigestSplitAcrossCallsKeepsTheDataBehindIt)
{
    connection_->header_digest_length = 4;
    std::vector<UCHAR> bhs(ISCSI_BHS_SIZE, 0);
    bhs[0] = ISCSI_OP_SCSI_DATA_IN;
    bhs[1] = ISCSI_BHS_FINAL | 0x01;
    iscsi_put_be24(bhs.data() + ISCSI_BHS_DATA_LENGTH, 300);
    iscsi_put_be32(bhs.data() + ISCSI_BHS_STATSN, kStatSn);
    const UCHAR digest[4] = {0xd1, 0xd2, 0xd3, 0xd4};
    std::vector<UCHAR> data(300);
    std::iota(data.begin(), data.end(), 7);
    struct Case {
        const char* name;
        ULONG digest_in_header;  // digest bytes in the first call's header run
        bool data_in_first;      // the first call carries a data run too
    } cases[] = {
        {"digest whole in the header run", 4, true},
        {"digest cut, rest with the data", 2, true},
        {"digest cut, the next call data only", 1, false},
        {"no digest byte in the header run", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> buffer(300, 0);
        iscsi_scsi_command* command = NewCommand(ISCSI_SCMD_READ, 300, buffer.data(), kRead10);
        const ULONG itt = Submit(command);
        iscsi_put_be32(bhs.data() + ISCSI_BHS_ITT, itt);
        std::vector<UCHAR> header(bhs);
        header.insert(header.end(), digest, digest + c.digest_in_header);
        // What follows the header run: the rest of the digest, then the data segment.
        std::vector<UCHAR> rest(digest + c.digest_in_header, digest + 4);
        rest.insert(rest.end(), data.begin(), data.end());
        iscsi_pdu* pdu = nullptr;
        const ULONG first = c.data_in_first ? 100 : 0;
        ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, header.data(), (ULONG)header.size(), rest.data(), first,
                                        &pdu),
                  0);
        ASSERT_EQ(os_sock_read_pdus_nic(connection_->socket, nullptr, 0, rest.data() + first,
                                        (ULONG)rest.size() - first, &pdu),
                  0);
        EXPECT_EQ(connection_->rx_pdu, nullptr) << "the PDU is complete";
        EXPECT_EQ(memcmp(pdu->header_digest, digest, 4), 0);
        ASSERT_EQ(ii_pdu_dispatch(connection_, pdu), 0);
        EXPECT_EQ(buffer, data);
        ASSERT_FALSE(Completions().empty());
        EXPECT_EQ(Completions().back().residual, 0u);
    }
}

TEST_F(ReceiveTest, DispatcherRefusesWhatDoesNotBelong)
{
    // An initiator opcode from the target.
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_SCSI_CMD)), -26);
    DropPartialPdu();
    // A vendor-specific target opcode.
    EXPECT_EQ(Receive(TargetPdu(0x3c)), -26);
    // A Login Response in the full feature phase: the login is over, so it answers nothing
    // and changes nothing (no ExpStatSN taken, no Login Request sent).
    const size_t sent = SentPdus().size();
    connection_->login_stage = 0x1f;  // CSG 3, NSG 3, transit: where a finished login leaves it
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_LOGIN_RSP, ISCSI_BHS_FINAL | 0x0f)
                          .Be32(ISCSI_BHS_STATSN, 0x999)
                          .Be32(ISCSI_BHS_EXPCMDSN, 10)
                          .Be32(ISCSI_BHS_MAXCMDSN, 0x400)),
              -26);
    EXPECT_EQ(connection_->exp_stat_sn, kStatSn);
    EXPECT_EQ(session_->max_cmd_sn, 20u);
    EXPECT_EQ(SentPdus().size(), sent);
    // Anything but a Login Response before the full feature phase.
    connection_->state = ISCSI_CONN_STATE_OPERATIONAL;
    EXPECT_EQ(Receive(TargetPdu(ISCSI_OP_NOP_IN).Be32(ISCSI_BHS_ITT, 5).Be32(ISCSI_BHS_STATSN, kStatSn)), -31);
    EXPECT_EQ(connection_->rx_pool.count, 16);
}

}  // namespace
}  // namespace iscsi_test
