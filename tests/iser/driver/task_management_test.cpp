// Aborts, LUN resets and bus resets against the scripted target: what each TMF carries,
// in what state the SRBs end, and that nothing of the cancelled commands is left behind
// (contexts, registrations) or answered twice (late responses).
#include "driver/frame.h"
#include "driver/task_management.h"
#include "driver/watchdog.h"
#include "driver/wmi_methods.h"
#include "iscsi/driver_services.h"
#include "iscsi/scsi_command.h"
#include "scsi_path_fixture.h"

namespace iser_test {
namespace {

class IserTmfTest : public IserScsiTest {
protected:
    static size_t Count(const std::vector<fakendk::Posted>& posted, ULONG kind)
    {
        size_t n = 0;
        for (const auto& p : posted) n += p.kind == kind;
        return n;
    }

    g7::StorportRequest Tmf(UCHAR function, g7::StorportTicket abort = 0)
    {
        g7::StorportRequest r = Request(function, target_);
        r.abort_ticket = abort;
        return r;
    }

    uint64_t Completions() { return g7::StorportCountersOf(adapter_).completions; }

    // A read, a LUN reset of its unit and a bus reset, none answered, after the watchdog's
    // first pass: the second ends the bus reset.
    struct UnansweredBusReset {
        g7::StorportTicket read = 0;
        g7::StorportTicket reset = 0;
        SentMessage command, lunTmf, busTmf;
    };
    void StartUnansweredBusReset(UnansweredBusReset* b)
    {
        b->read = g7::StorportSubmit(adapter_, Read(0x1000));
        const auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u);
        b->command = commands[0];
        b->reset = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_RESET_LOGICAL_UNIT));
        const auto lunTmf = Commands();
        ASSERT_EQ(lunTmf.size(), 1u);
        b->lunTmf = lunTmf[0];
        ASSERT_TRUE(spResetBus(ext_, 0));
        const auto busTmf = Commands();
        ASSERT_EQ(busTmf.size(), 1u);
        b->busTmf = busTmf[0];
        WatchDogRoutine(ext_);
        machine_.Advance(g7::Milliseconds(1));
        ASSERT_FALSE(g7::StorportEnded(adapter_, b->read));
    }

    // A response to a command whose SRB went back already completes nothing and leaves the
    // connection open.
    void LateResponsesAreRefused(const std::vector<SentMessage>& commands)
    {
        const uint64_t before = Completions();
        for (const SentMessage& c : commands) Answer(c);
        EXPECT_EQ(Completions(), before);
        EXPECT_EQ(QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED, 0u);
    }
};

TEST_F(IserTmfTest, AnAbortCarriesTheTaskTagAndCmdSnAndCompletesTheAbortedSrbFirst)
{
    const ULONG contexts = FreeContexts();
    const auto read = g7::StorportSubmit(adapter_, Read(0x2000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto abort = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_ABORT_COMMAND, read));
    const auto tmf = Commands();
    ASSERT_EQ(tmf.size(), 1u);
    ASSERT_EQ(tmf[0].opcode(), 0x02);
    EXPECT_EQ(tmf[0].bhs()[0] & 0x40, 0x40) << "immediate";
    EXPECT_EQ(tmf[0].bhs()[1] & 0x7f, 1) << "ABORT TASK";
    EXPECT_EQ(Be32(tmf[0].bhs() + 20), Be32(commands[0].bhs() + 16)) << "Referenced Task Tag";
    EXPECT_EQ(Be32(tmf[0].bhs() + 32), Be32(commands[0].bhs() + 24)) << "RefCmdSN";
    EXPECT_FALSE(g7::StorportEnded(adapter_, read));
    EXPECT_FALSE(g7::StorportEnded(adapter_, abort));

    Deliver(Response(tmf[0]));
    // The read's region is closed to the target before its SRB goes back.
    EXPECT_EQ(Count(fake_->TakeSends(), NdkSockRequestInvalidate), 1u);
    machine_.Advance(g7::Milliseconds(1));
    const auto aborted = g7::StorportWait(adapter_, read, g7::Seconds(1));
    const auto answered = g7::StorportWait(adapter_, abort, g7::Seconds(1));
    ASSERT_TRUE(aborted.has_value() && answered.has_value());
    EXPECT_EQ(aborted->srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
    TakePending();
    LateResponsesAreRefused(commands);
    EXPECT_EQ(FreeContexts(), contexts);
    EXPECT_EQ(QviserLuEntry(session_, 0)->outstanding, 0u);
}

// The aborted read is answered by the target before the abort is; the port hands its
// SRB out again, to a new read. The abort's answer must not take the new read for the
// one it named: it ends nothing but itself.
TEST_F(IserTmfTest, AnAbortAnsweredAfterItsReadEndedLeavesTheReadItsSrbCameBackAs)
{
    const auto srbOf = [this](const SentMessage& m) {
        os_lock("test", session_->active_commands.lock);
        iscsi_scsi_command* c =
            iscsi_scmdq_find_by_itt_nolock(&session_->active_commands, Be32(m.bhs() + 16), ISCSI_SCMD_KIND_SCSI);
        void* srb = c != nullptr ? c->srb : nullptr;
        os_unlock("test", session_->active_commands.lock);
        return srb;
    };
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    void* readSrb = srbOf(commands[0]);
    ASSERT_NE(readSrb, nullptr);
    const auto abort = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_ABORT_COMMAND, read));
    const auto tmf = Commands();
    ASSERT_EQ(tmf.size(), 1u);
    Answer(commands[0]);
    ASSERT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);

    // Reads until the port hands the aborted read's SRB out again.
    g7::StorportTicket again = 0;
    SentMessage againCommand;
    for (int i = 0; i < 300 && again == 0; i++) {
        const auto next = g7::StorportSubmit(adapter_, Read(0x1000));
        const auto sent = Commands();
        ASSERT_EQ(sent.size(), 1u);
        if (srbOf(sent[0]) == readSrb) {
            again = next;
            againCommand = sent[0];
            break;
        }
        Answer(sent[0]);
        ASSERT_TRUE(g7::StorportWait(adapter_, next, g7::Seconds(1)).has_value());
    }
    ASSERT_NE(again, 0u) << "the port never handed the SRB out again";

    Answer(tmf[0]);
    EXPECT_EQ(g7::StorportWait(adapter_, abort, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(g7::StorportEnded(adapter_, again)) << "the abort ended a read it did not name";
    Answer(againCommand);
    const auto result = g7::StorportWait(adapter_, again, g7::Seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
}

// The aborted read still waits for the command window, unsent and without a task tag, so
// no target knows it: the abort ends it at once and sends nothing (an ABORT TASK would
// name the reserved tag 0xffffffff, no task). It never goes out when the window opens
// afterwards (any PDU of the target may open it), its buffer being back with the port.
TEST_F(IserTmfTest, AnAbortEndsAReadThatStillWaitsForTheWindowAtOnceAndItIsNeverSent)
{
    const ULONG contexts = FreeContexts();
    os_lock("test", session_->submission_lock);
    const ULONG open = session_->max_cmd_sn;
    session_->max_cmd_sn = session_->cmd_sn - 1;  // the window is shut
    os_unlock("test", session_->submission_lock);
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000));
    machine_.Advance(g7::Milliseconds(1));
    ASSERT_EQ(iscsi_scmdq_count(&session_->new_commands), 1) << "the read waits";
    const auto abort = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_ABORT_COMMAND, read));
    EXPECT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(g7::StorportWait(adapter_, abort, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    for (const SentMessage& m : TakePending())
        ADD_FAILURE() << "PDU 0x" << std::hex << int(m.opcode()) << " went out for a command no target knows";
    EXPECT_EQ(iscsi_scmdq_count(&session_->new_commands), 0);

    os_lock("test", session_->submission_lock);
    session_->max_cmd_sn = open;
    os_unlock("test", session_->submission_lock);
    ii_process_new_scmd(session_);
    machine_.Advance(g7::Milliseconds(1));
    EXPECT_TRUE(Commands().empty()) << "the aborted read went out";
    EXPECT_EQ(FreeContexts(), contexts);
}

TEST_F(IserTmfTest, AbortingAnSrbThatAlreadyEndedSucceedsAtOnce)
{
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    Answer(commands[0]);
    ASSERT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    const auto result = g7::StorportExecute(adapter_, Tmf(SRB_FUNCTION_ABORT_COMMAND, read), g7::Seconds(1));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(Commands().empty()) << "no TMF sent";
}

TEST_F(IserTmfTest, ALunResetPausesTheUnitCompletesItsCommandsAndResumes)
{
    const ULONG contexts = FreeContexts();
    const auto first = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto second = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands(2);
    ASSERT_EQ(commands.size(), 2u);
    const auto reset = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_RESET_LOGICAL_UNIT));
    const auto tmf = Commands();
    ASSERT_EQ(tmf.size(), 1u);
    EXPECT_EQ(tmf[0].bhs()[1] & 0x7f, 5) << "LOGICAL UNIT RESET";
    EXPECT_TRUE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
    EXPECT_TRUE(IsLunResetPending(session_, 0));

    Answer(tmf[0]);
    for (auto t : {first, second}) {
        const auto r = g7::StorportWait(adapter_, t, g7::Seconds(1));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->srb_status, SRB_STATUS_BUS_RESET);
    }
    EXPECT_EQ(g7::StorportWait(adapter_, reset, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
    EXPECT_FALSE(IsLunResetPending(session_, 0));
    TakePending();
    LateResponsesAreRefused(commands);
    EXPECT_EQ(FreeContexts(), contexts);
}

// HwResetBus sends a target reset on every session; unanswered, the watchdog finishes it
// on its second pass: the SRBs of units with a LUN reset pending and those on srbq.
TEST_F(IserTmfTest, AnUnansweredBusResetEndsOnTheSecondWatchdogPass)
{
    const ULONG contexts = FreeContexts();
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    const auto reset = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_RESET_LOGICAL_UNIT));
    const auto lunTmf = Commands();
    ASSERT_EQ(lunTmf.size(), 1u);
    ASSERT_TRUE(spResetBus(ext_, 0));
    const auto busTmf = Commands();
    ASSERT_EQ(busTmf.size(), 1u);
    EXPECT_EQ(busTmf[0].bhs()[1] & 0x7f, 6) << "TARGET WARM RESET";

    WatchDogRoutine(ext_);
    machine_.Advance(g7::Milliseconds(1));
    EXPECT_FALSE(g7::StorportEnded(adapter_, read)) << "not on the first pass";
    WatchDogRoutine(ext_);
    machine_.Advance(g7::Milliseconds(1));
    EXPECT_EQ(ext_->reset, 0);
    EXPECT_EQ(g7::StorportWait(adapter_, read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(g7::StorportWait(adapter_, reset, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);

    // Their answers come late: nothing is completed twice, and every context comes back.
    TakePending();
    const uint64_t before = Completions();
    Answer(lunTmf[0]);
    Answer(busTmf[0]);
    Answer(commands[0]);
    EXPECT_EQ(Completions(), before);
    EXPECT_EQ(FreeContexts(), contexts);
    EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, target_, 0).paused);
}

// The watchdog's end of an unanswered bus reset frees the commands whose SRBs it gave
// back while the receive path may hold one it found by its task tag: here the read's
// SCSI Response comes in, and the watchdog's second pass runs between its lookup and
// its use (while the receive path closes the read's region). The command is freed once,
// after the receive path let go of it, and its SRB completed once.
TEST_F(IserTmfTest, ABusResetEndedByTheWatchdogWhileAResponseIsHandledFreesItsCommandOnce)
{
    const ULONG contexts = FreeContexts();
    UnansweredBusReset b;
    ASSERT_NO_FATAL_FAILURE(StartUnansweredBusReset(&b));

    bool armed = true;
    fake_->on_call = [&](const std::string& call) {
        if (call != "Invalidate" || !armed) return;
        armed = false;
        WatchDogRoutine(ext_);
    };
    Answer(b.command);
    fake_->on_call = nullptr;
    EXPECT_FALSE(armed) << "the response was handled with the read's region open";
    EXPECT_EQ(ext_->reset, 0);
    EXPECT_EQ(g7::StorportWait(adapter_, b.read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(g7::StorportWait(adapter_, b.reset, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    TakePending();
    const uint64_t before = Completions();
    Answer(b.lunTmf);
    Answer(b.busTmf);
    EXPECT_EQ(Completions(), before);
    EXPECT_EQ(FreeContexts(), contexts);
    EXPECT_EQ(QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED, 0u);
}

// The watchdog's end of a bus reset takes its target reset from the response that may
// still come: a response that arrives while the clean-up runs (here while it closes the
// read's region) finds nothing to end, and the clean-up never frees a command that took
// the reset's context meanwhile.
TEST_F(IserTmfTest, ABusResetsLateResponseDuringTheWatchdogsCleanUpEndsNothingElse)
{
    const ULONG contexts = FreeContexts();
    UnansweredBusReset b;
    ASSERT_NO_FATAL_FAILURE(StartUnansweredBusReset(&b));

    // In the clean-up: every free context taken, so that one given back is the next one
    // handed out; the target reset's response; then a new command, sent.
    std::vector<iscsi_scsi_command*> taken;
    iscsi_scsi_command* fresh = nullptr;
    bool armed = true;
    fake_->on_call = [&](const std::string& call) {
        if (call != "Invalidate" || !armed) return;
        armed = false;
        while (iscsi_scsi_command* c = GetSC(session_)) taken.push_back(c);
        Deliver(Response(b.busTmf));
        fresh = iscsi_scsi_command_alloc(session_);
        if (fresh == nullptr) return;
        fresh->srb = fresh;  // any SRB: it is never completed here
        fresh->cmd_sn = session_->cmd_sn + 100;
        fresh->itt = 0x7777;
        iscsi_scmdq_enqueue(&session_->active_commands, fresh);
    };
    WatchDogRoutine(ext_);
    fake_->on_call = nullptr;
    machine_.Advance(g7::Milliseconds(1));
    EXPECT_FALSE(armed);
    EXPECT_EQ(g7::StorportWait(adapter_, b.read, g7::Seconds(1))->srb_status, SRB_STATUS_BUS_RESET);
    EXPECT_EQ(g7::StorportWait(adapter_, b.reset, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    if (fresh != nullptr) {
        os_lock("test", session_->active_commands.lock);
        EXPECT_EQ(iscsi_scmdq_find_by_itt_nolock(&session_->active_commands, 0x7777, ISCSI_SCMD_KIND_SCSI), fresh)
            << "the clean-up freed a command that is not its reset's";
        os_unlock("test", session_->active_commands.lock);
        iscsi_scmdq_remove(&session_->active_commands, fresh);
        iscsi_scsi_command_free(fresh);
    }
    for (iscsi_scsi_command* c : taken) PutSC(session_, c);
    TakePending();
    LateResponsesAreRefused({b.lunTmf, b.command});
    EXPECT_EQ(FreeContexts(), contexts);
    EXPECT_EQ(QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED, 0u);
}

// The SRBs a released connection takes off its units go back with the status its close
// type asks for: the link is gone (1, 2), the connection failed (any other), or the port
// should issue them again (3 to 5: busy, which the port retries and the session answers).
// Late responses to the commands they had complete nothing.
TEST_F(IserTmfTest, SrbsOfAReleasedConnectionGoBackWithTheirCloseTypesStatus)
{
    struct Case {
        ULONG closeType;
        UCHAR status;  // the final status; a busy one is retried and ends with success
        bool retried;
    } const cases[] = {{0, SRB_STATUS_ERROR, false},     {1, SRB_STATUS_LINK_DOWN, false},
                       {2, SRB_STATUS_LINK_DOWN, false}, {3, SRB_STATUS_SUCCESS, true},
                       {4, SRB_STATUS_SUCCESS, true},    {5, SRB_STATUS_SUCCESS, true},
                       {6, SRB_STATUS_ERROR, false}};
    const ULONG contexts = FreeContexts();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "close type " << c.closeType);
        const uint64_t retries = g7::StorportCountersOf(adapter_).busy_retries;
        const g7::StorportTicket tickets[] = {g7::StorportSubmit(adapter_, Read(0x1000)),
                                              g7::StorportSubmit(adapter_, Read(0x2000, 1))};
        const auto commands = Commands(2);
        ASSERT_EQ(commands.size(), 2u);
        LIST_ENTRY list;
        InitializeListHead(&list);
        DetachAllCommandsInLuns(session_, &list);
        EXPECT_EQ(ReturnSRBs(ext_, &list, c.closeType), 2u);
        EXPECT_TRUE(IsListEmpty(&list));
        LateResponsesAreRefused(commands);
        if (c.retried) {
            const auto again = Commands(2);
            ASSERT_EQ(again.size(), 2u) << "issued again by the port";
            for (const SentMessage& m : again) Answer(m);
        }
        for (const auto ticket : tickets) {
            const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->srb_status, c.status);
            EXPECT_EQ(result->busy_retries, c.retried ? 1u : 0u);
        }
        EXPECT_EQ(g7::StorportCountersOf(adapter_).busy_retries - retries, c.retried ? 2u : 0u);
        EXPECT_EQ(FreeContexts(), contexts);
    }
}

// An answered target reset (a RESET_DEVICE for the target, or the RESET_BUS that sends one
// to every live session) finishes the SRBs waiting on srbq for it; a WMI request waiting
// there for a login record's answer is not one of them: it stays pending until its own
// answer, which completes it once.
TEST_F(IserTmfTest, AnAnsweredTargetResetLeavesAWaitingWmiRequestToItsAnswer)
{
    struct Case {
        const char* name;
        UCHAR function;
    } const cases[] = {{"TARGET WARM RESET", SRB_FUNCTION_RESET_DEVICE}, {"RESET_BUS", SRB_FUNCTION_RESET_BUS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plogin* record = AllocTargetLoginInfo(ext_, TRUE, "iqn.2024-01.com.example:other");
        ASSERT_NE(record, nullptr);
        QueueAsRecovery(record, &ext_->loginPendingq);
        const LONG kept = ReadNoFence(&ext_->logoutMpendq);
        const auto logout = SubmitLogout(record);
        ASSERT_EQ(WaitForCountAbove(&ext_->logoutMpendq, kept), kept + 1);

        const auto reset = g7::StorportSubmit(adapter_, Tmf(c.function));
        const auto tmf = Commands();
        ASSERT_EQ(tmf.size(), 1u);
        EXPECT_EQ(tmf[0].bhs()[1] & 0x7f, 6) << "TARGET WARM RESET";
        Answer(tmf[0]);
        const auto ended = g7::StorportWait(adapter_, reset, g7::Seconds(1));
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ext_->reset, 0);
        EXPECT_FALSE(g7::StorportEnded(adapter_, logout)) << "the WMI request waits for its own answer";

        os_lock("test", ext_->defaultInitiator->lock);
        ASSERT_TRUE(LoginQueueUnlink(&ext_->loginPendingq, record));
        os_unlock("test", ext_->defaultInitiator->lock);
        ASSERT_TRUE(AnswerPendingLogout(ext_, record));
        const auto answered = g7::StorportWait(adapter_, logout, g7::Seconds(1));
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
        TakePending();
        EXPECT_EQ(QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED, 0u) << "the session lives on";
    }
}

// A reset's end on another processor (a target reset's TMF Response, the watchdog's end
// of a bus reset) completes the requests on the adapter's queue; here it runs while
// StartIo posts a request's TMF. A request StartIo still handles (and reads) is left to
// StartIo: the port sees it completed once, never by the clean-up. A bus reset's abort
// finds nothing to end and answers it; a LUN reset whose post fails has its connection
// closed, and that close ends the TMF and its SRB before StartIo's own answer, which then
// finds the request taken and leaves it alone.
TEST_F(IserTmfTest, AResetsEndLeavesARequestStartIoStillHandlesToStartIo)
{
    struct Case {
        const char* name;
        UCHAR function;
        bool postFails;
        UCHAR status;
    } const cases[] = {
        {"bus reset, whose abort finds nothing to end", SRB_FUNCTION_RESET_BUS, false, SRB_STATUS_SUCCESS},
        {"LUN reset whose TMF is not sent", SRB_FUNCTION_RESET_LOGICAL_UNIT, true, SRB_STATUS_BUS_RESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> armed{true};
        fake_->on_call = [&](const std::string& call) {
            if (call == "Send" && armed.exchange(false)) CompleteSRBsINAdapterQueue(ext_);
        };
        if (c.postFails) g7::InjectFault(machine_, "FakeNdk.Send", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
        const auto reset = g7::StorportSubmit(adapter_, Tmf(c.function));
        const auto ended = g7::StorportWait(adapter_, reset, g7::Seconds(1));
        // The hook goes once nothing runs: a failed post's close goes through the fake on a
        // worker thread.
        machine_.Drain();
        fake_->on_call = nullptr;
        g7::ClearFaults(machine_);
        EXPECT_FALSE(armed) << "the TMF was posted";
        ASSERT_TRUE(ended.has_value());
        EXPECT_EQ(ended->srb_status, c.status);
        if (c.postFails) {
            // The failed post closed the connection: released, nothing left to disconnect.
            machine_.Drain();
            EXPECT_NE(SessionOfTarget(ext_, target_), session_);
            connection_ = nullptr;
            break;
        }
        const auto tmf = Commands();
        ASSERT_EQ(tmf.size(), 1u);
        Answer(tmf[0]);
        EXPECT_EQ(ext_->reset, 0);
    }
}

// A target answers a task management request with a PDU that is not a TMF Response but
// names the TMF's task tag: a SCSI Response, or a Data-In carrying status. Neither is the
// TMF's answer: the reset it asked for does not end through it. A SCSI Response for no
// command is dropped; a Data-In for none is a protocol error that closes the connection,
// and the reset ends with it as a bus reset, not as answered.
TEST_F(IserTmfTest, APduOfAnotherKindNamingATmfsTaskTagEndsNoReset)
{
    struct Case {
        const char* name;
        UCHAR opcode;
        UCHAR flags;
        bool closes;
    } const cases[] = {{"SCSI Response", 0x21, 0x80, false}, {"Data-In with status", 0x25, 0x81, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reset = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_RESET_LOGICAL_UNIT));
        const auto tmf = Commands();
        ASSERT_EQ(tmf.size(), 1u);
        std::vector<UCHAR> m(76, 0);
        m[0] = 0x10;
        UCHAR* bhs = m.data() + 28;
        bhs[0] = c.opcode;
        bhs[1] = c.flags;
        std::memcpy(bhs + 16, tmf[0].bhs() + 16, 4);  // the TMF's ITT
        PutBe32(bhs + 20, 0xffffffff);
        PutBe32(bhs + 24, connection_->exp_stat_sn);
        const ULONG cmdSn = Be32(tmf[0].bhs() + 24);
        PutBe32(bhs + 28, cmdSn);
        PutBe32(bhs + 32, cmdSn + 64);
        Deliver(m);
        machine_.Advance(g7::Milliseconds(1));
        // A closed connection takes the session from its target (and may be freed by now).
        const bool closed = SessionOfTarget(ext_, target_) != session_;
        EXPECT_EQ(closed, c.closes);
        if (!closed) {
            EXPECT_FALSE(g7::StorportEnded(adapter_, reset)) << "no TMF Response came";
            Answer(tmf[0]);
        }
        const auto result = g7::StorportWait(adapter_, reset, g7::Seconds(1));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, closed ? SRB_STATUS_BUS_RESET : SRB_STATUS_SUCCESS);
        TakePending();
        if (closed) connection_ = nullptr;  // released: nothing left to disconnect
    }
}

// Contexts are pooled: a TMF takes one that carried a read before. A SCSI Response with
// sense data naming the TMF's task tag must not land in the sense buffer of the read the
// context last carried: that SRB went back to Storport long ago.
TEST_F(IserTmfTest, AResponseNamingATmfWritesNothingIntoTheSenseBufferItsContextLastCarried)
{
    // Reads until the next context to be handed out is one a read used.
    for (int round = 0; round < 80; round++) {
        os_lock("test", session_->free_commands.lock);
        const bool used = session_->free_commands.head != nullptr && session_->free_commands.head->sense != nullptr;
        os_unlock("test", session_->free_commands.lock);
        if (used) break;
        std::vector<g7::StorportTicket> reads;
        for (int i = 0; i < 16; i++) reads.push_back(g7::StorportSubmit(adapter_, Read(0x1000)));
        const auto commands = Commands(16);
        ASSERT_EQ(commands.size(), 16u);
        for (const SentMessage& c : commands) Answer(c);
        for (const auto t : reads) ASSERT_TRUE(g7::StorportWait(adapter_, t, g7::Seconds(1)).has_value());
    }
    os_lock("test", session_->free_commands.lock);
    const UCHAR* stale = session_->free_commands.head->sense;
    const ULONG staleLength = session_->free_commands.head->sense_length;
    os_unlock("test", session_->free_commands.lock);
    ASSERT_NE(stale, nullptr);
    ASSERT_GE(staleLength, 8u);
    const std::vector<UCHAR> before(stale, stale + 8);

    const auto reset = g7::StorportSubmit(adapter_, Tmf(SRB_FUNCTION_RESET_LOGICAL_UNIT));
    const auto tmf = Commands();
    ASSERT_EQ(tmf.size(), 1u);
    std::vector<UCHAR> response = Response(tmf[0], Fields(SCSISTAT_CHECK_CONDITION, 0, 0, 0, std::vector<UCHAR>(8, 0xAB)));
    response[28] = 0x21;  // a SCSI Response, not the TMF Response
    Deliver(response);
    machine_.Advance(g7::Milliseconds(1));
    EXPECT_EQ(std::vector<UCHAR>(stale, stale + 8), before) << "the target wrote into a sense buffer Storport has back";
    if ((QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED) == 0 && !g7::StorportEnded(adapter_, reset))
        Answer(tmf[0]);
    ASSERT_TRUE(g7::StorportWait(adapter_, reset, g7::Seconds(1)).has_value());
    TakePending();
}

}  // namespace
}  // namespace iser_test
