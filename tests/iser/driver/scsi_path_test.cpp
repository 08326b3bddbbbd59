// SCSI requests through Storport onto a logged-in session: the status each response
// gives its SRB, the queue depth a good INQUIRY sets, the SRBs of targets without a
// session, and what the contexts and buffer registrations look like afterwards.
#include "scsi_path_fixture.h"

#include <algorithm>

#include "driver/frame.h"
#include "driver/srb_ioctl.h"
#include "driver/task_management.h"
#include "g7/faults.h"

namespace iser_test {
namespace {

TEST_F(IserScsiTest, EachResponseGivesItsSrbTheStatusAndLengthOfTheTable)
{
    const std::vector<UCHAR> sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        ResponseFields fields;
        UCHAR srbStatus;
        UCHAR scsiStatus;
        ULONG length;
        bool sense;
    };
    const Case cases[] = {
        {"good", Fields(0), SRB_STATUS_SUCCESS, 0, 0x1000, false},
        {"good, underflow 0x200", Fields(0, 0x02, 0x200), SRB_STATUS_DATA_OVERRUN, 0, 0xE00, false},
        {"good, overflow", Fields(0, 0x04, 0x200), SRB_STATUS_DATA_OVERRUN, 0, 0x1000, false},
        {"check condition with sense", Fields(2, 0, 0, 0, sense), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 2, 0x1000, true},
        {"check condition, no sense, no residual", Fields(2), SRB_STATUS_ERROR, 2, 0x1000, false},
        {"check condition with underflow", Fields(2, 0x02, 0x400), SRB_STATUS_DATA_OVERRUN, 2, 0xC00, false},
        {"reservation conflict", Fields(0x18), SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x18, 0x1000, false},
        {"target failure", Fields(0, 0, 0, 1), SRB_STATUS_BUS_RESET, 0, 0x1000, false},
        {"residual past the transfer", Fields(0, 0x02, 0x2000), SRB_STATUS_DATA_OVERRUN, 0, 0, false},
    };
    const ULONG contexts = FreeContexts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g7::ClearErrorLog(machine_);
        const auto ticket = g7::StorportSubmit(adapter_, Read(0x1000));
        const auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u);
        Answer(commands[0], c.fields);
        const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, c.srbStatus);
        EXPECT_EQ(result->scsi_status, c.scsiStatus);
        EXPECT_EQ(result->data_transfer_length, c.length);
        if (c.sense) {
            EXPECT_EQ(result->sense, sense) << "the sense as the target sent it";
        }
        EXPECT_EQ(FreeContexts(), contexts) << "the context went back to the pool";
        EXPECT_EQ(QviserLuEntry(session_, 0)->outstanding, 0u);
    }
}

TEST_F(IserScsiTest, AnUnderflowOfARead10WritesTheUnderrunAndItsCdb)
{
    const auto ticket = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    Answer(commands[0], Fields(0, 0x02, 0x200));
    ASSERT_TRUE(g7::StorportWait(adapter_, ticket, g7::Seconds(1)).has_value());
    const auto events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "underrun 0x200 xfer len 0x1000 status 0x0"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "CDB 28 00 00 00 00 00 00 00 08 00"), events.end());
    EXPECT_EQ(ext_->underflow, 1);
}

TEST_F(IserScsiTest, TheFirstGoodInquirySetsTheDepthOnceAndType1FTakesTheUnitOff)
{
    g7::StorportRequest inquiry = Request(SRB_FUNCTION_EXECUTE_SCSI, target_, 36, 10);
    inquiry.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
    inquiry.srb_flags = SRB_FLAGS_DATA_IN;
    QviserSessionLuns* luns = QviserLunsOf(session_);
    for (int round = 0; round < 2; round++) {
        const auto ticket = g7::StorportSubmit(adapter_, inquiry);
        const auto commands = Commands();
        ASSERT_EQ(commands.size(), 1u);
        Answer(commands[0]);
        ASSERT_EQ(g7::StorportWait(adapter_, ticket, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_NE(QviserLuEntry(session_, 0)->flags & LU_QUEUE_DEPTH_SET, 0u);
        ASSERT_EQ(luns->depthList, QviserLuEntry(session_, 0));
        EXPECT_EQ(luns->depthList->next, nullptr) << "listed once";
    }
    // The target's data lands in the buffer by RDMA; here it is in the buffer already.
    inquiry.data[0] = 0x1F;
    const auto ticket = g7::StorportSubmit(adapter_, inquiry);
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    Answer(commands[0]);
    ASSERT_EQ(g7::StorportWait(adapter_, ticket, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(luns->depthList, nullptr) << "no unit at this LUN";
}

// "Completed GOOD" is the target's status: an INQUIRY shorter than its buffer (a residual
// underflow, which the port sees as SRB_STATUS_DATA_OVERRUN) sets the depth as well. A
// depth the port refuses is asked again by the next INQUIRY, with the unit listed once.
TEST_F(IserScsiTest, AGoodInquiryWithAnUnderflowSetsTheDepthAndARefusedOneIsAskedAgain)
{
    struct Case {
        const char* name;
        UCHAR lun;
        ULONG residual;
        bool set;
    } const cases[] = {{"short answer, depth accepted", 0, 60, true}, {"depth refused", 9, 0, false}};
    QviserSessionLuns* luns = QviserLunsOf(session_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g7::StorportRequest inquiry = Request(SRB_FUNCTION_EXECUTE_SCSI, target_, 96, 10);
        inquiry.lun = c.lun;
        inquiry.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 96, 0};
        inquiry.srb_flags = SRB_FLAGS_DATA_IN;
        LuExt* entry = QviserLuEntry(session_, c.lun);
        // As before the scan's INQUIRY: no depth yet, on no list.
        os_lock("test", &luns->depthListLock);
        for (LuExt** link = &luns->depthList; *link != nullptr; link = &(*link)->next)
            if (*link == entry) {
                *link = entry->next;
                break;
            }
        entry->next = nullptr;
        entry->flags &= ~LU_QUEUE_DEPTH_SET;
        os_unlock("test", &luns->depthListLock);
        if (!c.set) g7::InjectFault(machine_, "StorPortSetDeviceQueueDepth", {0, 2, STATUS_UNSUCCESSFUL});
        for (int round = 0; round < 2; round++) {
            const auto ticket = g7::StorportSubmit(adapter_, inquiry);
            const auto commands = Commands();
            ASSERT_EQ(commands.size(), 1u);
            Answer(commands[0], Fields(0, c.residual != 0 ? 0x02 : 0, c.residual));
            const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
            ASSERT_TRUE(result.has_value());
            EXPECT_EQ(result->scsi_status, 0);
            EXPECT_EQ((entry->flags & LU_QUEUE_DEPTH_SET) != 0, c.set) << "round " << round;
            os_lock("test", &luns->depthListLock);
            int listed = 0;
            for (LuExt* e = luns->depthList; e != nullptr && listed < 10; e = e->next) listed += e == entry;
            os_unlock("test", &luns->depthListLock);
            EXPECT_EQ(listed, 1) << "round " << round << ": listed once";
        }
        if (c.set) {
            EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, target_, c.lun).queue_depth, 254u);
        }
    }
}

TEST_F(IserScsiTest, ATargetWithoutASessionAnswersNoDeviceOrBusyWhileMarked)
{
    // Another target while this session is bound, and the state after the adapter's only
    // session was lost and is held for recovery (no session bound at all).
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "a session bound" : "no session bound");
        WriteUCharRelease(&ext_->activeSessions, bound ? 1 : 0);
        const UCHAR other = static_cast<UCHAR>(target_ + 1);
        // The driver bumps these counters with interlocked operations on the port's threads.
        const LONG noDevice = ReadAcquire(bound ? &ext_->rwNoDevice : &ext_->arwNoDevice);
        auto result = g7::StorportExecute(adapter_, Read10(other), g7::Seconds(5));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_NO_DEVICE);
        EXPECT_EQ(ReadAcquire(bound ? &ext_->rwNoDevice : &ext_->arwNoDevice), noDevice + 1);

        const LONG busyBefore = ReadAcquire(&ext_->statusBusy);
        WriteUCharRelease(&ext_->targetBusy[other], 1);
        const auto ticket = g7::StorportSubmit(adapter_, Read10(other, 30));
        machine_.Advance(g7::Seconds(2));
        EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << "answered busy and retried by the port";
        EXPECT_GT(ReadAcquire(&ext_->statusBusy), busyBefore);
        WriteUCharRelease(&ext_->targetBusy[other], 0);
        machine_.Advance(g7::Seconds(2));
        result = g7::StorportWait(adapter_, ticket, g7::Seconds(5));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_NO_DEVICE);
        EXPECT_GT(result->busy_retries, 0u);
    }
    WriteUCharRelease(&ext_->activeSessions, 1);
}

// The private interface's LUN records: one per unit the session found (a good INQUIRY
// listed it), whole records only; a target without a session has none.
TEST_F(IserScsiTest, TheLunRecordsAreTheSessionsUnitsAndFitWhole)
{
    // The scan found LUN 0; an INQUIRY of LUN 3 answered good adds it.
    g7::StorportRequest inquiry = Request(SRB_FUNCTION_EXECUTE_SCSI, target_, 36, 10);
    inquiry.lun = 3;
    inquiry.cdb = {SCSIOP_INQUIRY, 0, 0, 0, 36, 0};
    inquiry.srb_flags = SRB_FLAGS_DATA_IN;
    const auto ticket = g7::StorportSubmit(adapter_, inquiry);
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    Answer(commands[0]);
    ASSERT_EQ(g7::StorportWait(adapter_, ticket, g7::Seconds(1))->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(GetNumberOfLuns(ext_, target_), 2u);

    struct Case {
        ULONG room;
        ULONG records;
    };
    for (const Case c : {Case{79, 1}, Case{80, 2}, Case{200, 2}, Case{39, 0}}) {
        SCOPED_TRACE(c.room);
        std::vector<UCHAR> out(c.room, 0xEE);
        EXPECT_EQ(FillLunInfo(ext_, out.data(), c.room, target_), STATUS_SUCCESS);
        std::vector<ULONG> luns;
        for (ULONG i = 0; i < c.records; i++) {
            QviserLunInfo info;
            std::memcpy(&info, out.data() + i * sizeof(info), sizeof(info));
            EXPECT_EQ(info.valid, 1u);
            EXPECT_EQ(info.values[0], ULONG(LU_INITIALISED | LU_QUEUE_DEPTH_SET)) << "flags";
            EXPECT_EQ(info.values[1], 0u) << "nothing outstanding";
            EXPECT_EQ(info.bytes[0], 0u) << "PathId";
            EXPECT_EQ(info.bytes[1], ULONG(target_));
            luns.push_back(info.bytes[2]);
        }
        std::sort(luns.begin(), luns.end());
        if (c.records == 2) {
            EXPECT_EQ(luns, (std::vector<ULONG>{0, 3}));
        }
        for (size_t i = c.records * sizeof(QviserLunInfo); i < out.size(); i++)
            ASSERT_EQ(out[i], 0xEE) << "nothing past the whole records, at " << i;
    }
    const UCHAR other = static_cast<UCHAR>(target_ + 1);
    UCHAR untouched[40];
    std::memset(untouched, 0xEE, sizeof(untouched));
    EXPECT_EQ(FillLunInfo(ext_, untouched, sizeof(untouched), other), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(untouched[0], 0xEE);
    EXPECT_EQ(GetNumberOfLuns(ext_, other), 0u);
    EXPECT_EQ(GetNumberOfLuns(ext_, ISER_MAX_TARGETS), 0u);
}

// A lost session's target reports its bus change once, on the next SRB for it.
TEST_F(IserScsiTest, ALostSessionsBusChangeIsReportedOnceOnTheNextSrb)
{
    const UCHAR other = static_cast<UCHAR>(target_ + 1);
    ext_->busChangePending[other] = 1;
    const auto before = g7::StorportCountersOf(adapter_).bus_changes;
    for (int i = 0; i < 2; i++) {
        auto result = g7::StorportExecute(adapter_, Read10(other), g7::Seconds(5));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_NO_DEVICE);
    }
    EXPECT_EQ(g7::StorportCountersOf(adapter_).bus_changes, before + 1);
    EXPECT_EQ(ext_->noDev1, 1);
}

// A read the target ends with a Data-In carrying its status (the S bit) goes back to the
// port: the region the target wrote it through must be closed to the target before that,
// as it is when a SCSI Response ends the read.
TEST_F(IserScsiTest, AReadEndedByADataInWithStatusIsClosedToTheTargetBeforeItGoesBack)
{
    const auto ticket = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    const uint64_t before = g7::StorportCountersOf(adapter_).completions;
    static std::vector<uint64_t> atInvalidate;
    atInvalidate.clear();
    static g7::StorportAdapter* port;
    port = adapter_;
    fake_->on_call = [](const std::string& name) {
        if (name == "Invalidate") atInvalidate.push_back(g7::StorportCountersOf(port).completions);
    };
    std::vector<UCHAR> m(76 + 0x1000, 0x5A);
    std::memset(m.data(), 0, 76);
    m[0] = 0x10;
    UCHAR* bhs = m.data() + 28;
    bhs[0] = 0x25;
    bhs[1] = 0x81;  // F and S, status GOOD
    bhs[6] = 0x10;  // 4096 bytes
    std::memcpy(bhs + 8, commands[0].bhs() + 8, 8);
    std::memcpy(bhs + 16, commands[0].bhs() + 16, 4);
    PutBe32(bhs + 20, 0xFFFFFFFF);
    PutBe32(bhs + 24, connection_->exp_stat_sn);
    const ULONG cmdSn = Be32(commands[0].bhs() + 24);
    PutBe32(bhs + 28, cmdSn + 1);
    PutBe32(bhs + 32, cmdSn + 64);
    Deliver(m);
    machine_.Advance(g7::Milliseconds(1));
    const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
    fake_->on_call = nullptr;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    ASSERT_FALSE(atInvalidate.empty()) << "the read's region was never invalidated";
    EXPECT_EQ(atInvalidate.front(), before) << "the read went back to the port while the target could still write it";
}

// Reads keep reaching StartIo on the port's DPCs while the peer leaves and the close
// work releases the connection: each read looks at the session's leading socket only
// while the session is still its target's, so none takes a reference on a socket being
// freed, and every read ends once.
TEST_F(IserScsiTest, ReadsArrivingWhileThePeerLeavesEachEndOnce)
{
    std::vector<g7::StorportTicket> tickets;
    for (int i = 0; i < 4; i++) tickets.push_back(g7::StorportSubmit(adapter_, Read(0x1000, 0, 5)));
    fake_->PeerDisconnect();
    for (int i = 0; i < 24; i++) tickets.push_back(g7::StorportSubmit(adapter_, Read(0x1000, 0, 5)));
    machine_.Drain();
    connection_ = nullptr;
    EXPECT_EQ(SessionOfTarget(ext_, target_), nullptr) << "the lost session left its target";
    EXPECT_EQ(ext_->NoOfConnections, 0u) << "the connection was released";
    for (const auto ticket : tickets) {
        const auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(400));
        ASSERT_TRUE(result.has_value()) << "a read never ended";
        EXPECT_NE(result->srb_status, SRB_STATUS_SUCCESS) << "no target answered it";
    }
}

// Each response lands in one of the receives the endpoint posted; commands beyond them
// wait in the session's queue instead of overrunning the receives (which ends the
// connection with a Terminate).
// A stop asked at DISPATCH_LEVEL (Storport's surprise path) does only what that level
// allows: every outstanding command goes back busy and new requests find the adapter
// stopping; the stop sequence itself waits for PASSIVE_LEVEL.
TEST_F(IserScsiTest, AStopAtDispatchLevelReturnsTheOutstandingCommandsBusy)
{
    const auto read = g7::StorportSubmit(adapter_, Read(0x1000));
    const auto commands = Commands();
    ASSERT_EQ(commands.size(), 1u);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    StopAdapter(ext_);
    KeLowerIrql(old);
    const auto returned = g7::StorportWait(adapter_, read, g7::Seconds(1));
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ(returned->srb_status, SRB_STATUS_BUS_RESET) << "returned for the port to issue again";
    EXPECT_EQ(ReadUCharAcquire(&ext_->stopAdapter), 1);
    EXPECT_EQ(ReadUCharAcquire(&ext_->isInitialized), 1) << "the stop sequence has not run";
    auto refused = g7::StorportExecute(adapter_, Read(0x1000), g7::Seconds(1));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->srb_status, SRB_STATUS_NO_DEVICE);
    WriteUCharRelease(&ext_->stopAdapter, 0);
    TakePending();
}

TEST_F(IserScsiTest, TwoHundredFiftySixReadsStayWithinThePostedReceives)
{
    const ULONG limit = session_->command_limit;
    ASSERT_GT(limit, 0u);
    ASSERT_LT(limit, static_cast<ULONG>(NDKSOCK_MAX_RECEIVE_BUFFERS));
    std::vector<g7::StorportTicket> tickets;
    for (int i = 0; i < 256; i++) tickets.push_back(g7::StorportSubmit(adapter_, Read(512)));
    size_t answered = 0;
    ULONG most = 0;
    for (int i = 0; i < 5000 && answered < tickets.size(); i++) {
        const ULONG inFlight = static_cast<ULONG>(iscsi_scmdq_count(&session_->active_commands));
        most = inFlight > most ? inFlight : most;
        for (const SentMessage& m : TakePending()) {
            if (m.opcode() != 0x01) continue;
            Answer(m);
            answered++;
        }
        machine_.Advance(g7::Milliseconds(1));
    }
    EXPECT_EQ(answered, tickets.size());
    EXPECT_LE(most, limit);
    EXPECT_EQ(most, limit) << "the receives were used";
    for (auto t : tickets) {
        const auto r = g7::StorportWait(adapter_, t, g7::Seconds(1));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(QviserSocketFlags(&connection_->osock) & OS_SOCKET_CLOSE_STARTED, 0u);
}

}  // namespace
}  // namespace iser_test
