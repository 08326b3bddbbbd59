// LoginToTarget through WMI, as the system's iSCSI service asks for it, against the
// scripted target of the login fixture: the request stays pending until the login ends.
#include <algorithm>
#include <cstring>
#include <optional>

#include "driver/boot_targets.h"
#include "driver/login.h"
#include "driver/teardown.h"
#include "driver/watchdog.h"
#include "driver/wmi_methods.h"
#include "driver/work_items.h"
#include "g7/registry.h"
#include "iscsi/node.h"
#include "iscsi/pdu.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

void PutInput32(std::vector<UCHAR>& in, ULONG offset, ULONG v) { std::memcpy(in.data() + offset, &v, 4); }

void PutCounted(std::vector<UCHAR>& in, ULONG offset, const char* text)
{
    const USHORT bytes = static_cast<USHORT>(2 * std::strlen(text));
    std::memcpy(in.data() + offset, &bytes, 2);
    for (size_t i = 0; text[i] != 0; i++) in[offset + 2 + 2 * i] = static_cast<UCHAR>(text[i]);
}

class IserWmiLoginTest : public IserLoginTest {
protected:
    std::vector<UCHAR> Input(ULONG sessionType)
    {
        std::vector<UCHAR> in(ISER_LOGIN_INPUT_MINIMUM, 0);
        PutInput32(in, ISER_LOGIN_SESSION_TYPE, sessionType);
        PutInput32(in, 48, 1);
        PutInput32(in, 52, V4("10.1.0.9"));
        PutInput32(in, 600, 3260);
        PutCounted(in, 620, kHost);
        PutCounted(in, 1580, kTarget);
        PutInput32(in, 2032, 0xFFFFFFFF);
        PutInput32(in, 2036, 0xFFFFFFFF);
        return in;
    }

    g7::StorportTicket Submit(const std::vector<UCHAR>& input, ULONG method = ISCSI_WMI_LOGIN_TO_TARGET,
                              ULONG buffer = 0, ULONG timeout = 120)
    {
        return g7::StorportSubmit(adapter_,
                                  AdapterWmiRequest(ext_, IRP_MN_EXECUTE_METHOD, 0, buffer, input, method, timeout));
    }

    // A request whose Storport time-out stays out of the way: the watchdog ages it.
    g7::StorportTicket SubmitAgedByWatchdog(const std::vector<UCHAR>& input, ULONG method, ULONG buffer)
    {
        return Submit(input, method, buffer, 100000);
    }

    // Logs in through WMI; the answer's session id (its login record).
    ULONG64 LogIn(ULONG sessionType)
    {
        const auto ticket = Submit(Input(sessionType));
        if (!WaitForSends(1)) return 0;
        const SentMessage request = Sends().back();
        CompletePosted();
        Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
        auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
        if (!result.has_value() || U32(*result) != 0) return 0;
        return U64(*result, 8);
    }

    // Lets machine time run until the transport posts a PDU of `opcode`; that PDU.
    std::optional<SentMessage> WaitForOpcode(UCHAR opcode)
    {
        for (int t = 0; t < 500; t++) {
            for (const SentMessage& m : Sends())
                if (m.opcode() == opcode) return m;
            machine_.Advance(g7::Milliseconds(1));
        }
        return std::nullopt;
    }

    // A final response of `opcode` to `request` carrying `text`.
    static std::vector<UCHAR> Response(const SentMessage& request, UCHAR opcode, const std::string& text = "")
    {
        std::vector<UCHAR> m(76 + text.size() + ((4 - text.size() % 4) % 4), 0);
        m[0] = 0x10;
        UCHAR* bhs = m.data() + 28;
        bhs[0] = opcode;
        bhs[1] = 0x80;
        bhs[5] = static_cast<UCHAR>(text.size() >> 16);
        bhs[6] = static_cast<UCHAR>(text.size() >> 8);
        bhs[7] = static_cast<UCHAR>(text.size());
        std::memcpy(bhs + 16, request.bhs() + 16, 4);  // ITT
        PutBe32(bhs + 20, 0xFFFFFFFF);
        PutBe32(bhs + 24, stat_sn_++);
        const ULONG cmdSn = Be32(request.bhs() + 24);
        PutBe32(bhs + 28, cmdSn + 1);
        PutBe32(bhs + 32, cmdSn + 32);
        std::memcpy(m.data() + 76, text.data(), text.size());
        return m;
    }

    // The completed request has left the WMI queue (it completes to Storport first).
    bool WmiIdle()
    {
        for (int t = 0; t < 50 && PendingWmi() != 0; t++) machine_.Advance(g7::Milliseconds(1));
        return PendingWmi() == 0;
    }
    // The count the WMI queue's lock guards: a work item lowers it as a request ends.
    LONG PendingWmi()
    {
        os_lock("test", ext_->wmiQueue.lock);
        const LONG pending = ext_->pendingWMI;
        os_unlock("test", ext_->wmiQueue.lock);
        return pending;
    }

    static std::vector<UCHAR> SessionId(ULONG64 id, ULONG size)
    {
        std::vector<UCHAR> in(size, 0);
        std::memcpy(in.data(), &id, 8);
        return in;
    }

    static ULONG U32(const g7::StorportResult& r, size_t at = 0)
    {
        ULONG v = 0;
        std::memcpy(&v, r.data.data() + at, 4);
        return v;
    }
    static ULONG64 U64(const g7::StorportResult& r, size_t at)
    {
        ULONG64 v = 0;
        std::memcpy(&v, r.data.data() + at, 8);
        return v;
    }
};

TEST_F(IserWmiLoginTest, ALoginReachesTheTargetAndIsAnsweredWithItsSession)
{
    const auto ticket = Submit(Input(2));
    ASSERT_TRUE(WaitForSends(1));
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << "pending while the login runs";
    const SentMessage request = Sends().back();
    EXPECT_NE(ValueOf(std::string(reinterpret_cast<const char*>(request.bytes.data()) + 76,
                                  request.bytes.size() - 76),
                      "TargetName"),
              "");
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result->data_transfer_length, 24u);
    EXPECT_EQ(U32(*result), 0u);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(U64(*result, 8), reinterpret_cast<ULONG64>(connection->osock.login));
    EXPECT_EQ(U64(*result, 16), reinterpret_cast<ULONG64>(connection));
    auto* record = static_cast<plogin*>(connection->osock.login);
    EXPECT_STREQ(record->TargetName, kTarget);
    ASSERT_LT(record->TargetId, ISER_MAX_TARGETS);
    EXPECT_EQ(connection->session->target_id, record->TargetId) << "the session is bound to its target id";
    EXPECT_EQ(SessionOfTarget(ext_, record->TargetId), connection->session);
    EXPECT_TRUE(WmiIdle());
    PeerDisconnects();
}

// A LoginToTarget of the boot target (the one the iBFT named) becomes the boot target's
// record: the boot receive follows it and the boot session details are recorded.
TEST_F(IserWmiLoginTest, ALoginOfTheBootTargetBecomesTheBootTarget)
{
    for (const bool boot : {false, true}) {
        SCOPED_TRACE(boot ? "the boot target" : "another target");
        SetBootTargetName(boot ? kTarget : "iqn.2024-01.com.example:elsewhere");
        const ULONG64 id = LogIn(2);
        ASSERT_NE(id, 0u);
        EXPECT_TRUE(WmiIdle());
        os_lock("test", &ext_->bootRecvLock);
        const plogin* followed = ext_->bootRecvLogin;
        os_unlock("test", &ext_->bootRecvLock);
        EXPECT_EQ(followed, boot ? reinterpret_cast<plogin*>(id) : nullptr);
        EXPECT_STREQ(ext_->bootDetails.targetName, boot ? kTarget : "");
        PeerDisconnects();
        os_lock("test", ext_->defaultInitiator->lock);
        plogin* held = ext_->recovery_loginq.head;
        if (held != nullptr) LoginQueueUnlink(&ext_->recovery_loginq, held);
        os_unlock("test", ext_->defaultInitiator->lock);
        if (held != nullptr) FreeTargetLoginInfo(ext_, held);
    }
    SetBootTargetName("");
}

TEST_F(IserWmiLoginTest, AFailedLoginIsAnsweredWithItsDiscoveryStatus)
{
    const auto ticket = Submit(Input(2));
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage request = Sends().back();
    CompletePosted();
    // Status class 2, detail 1: authentication failure.
    Deliver(LoginResponse(request, 0x87, "", 2, 1));
    machine_.Drain();
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(U32(*result), 0xEFFF0009u);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) EXPECT_EQ(ext_->targetIdSlots[id].flags, 0) << id;
    machine_.Drain();
}

// A LoginToTarget whose login cannot be started (no work item left for it: the WMI request
// itself runs on the last one) is answered out of resources, and its login record is gone
// from every queue with it: nothing is left that a later login round would pick up.
TEST_F(IserWmiLoginTest, ALoginWithoutAWorkItemIsAnsweredAndLeavesNoRecordQueued)
{
    std::vector<WorkItemEntry*> taken;
    while (WorkItemEntry* e = GetWorkItemEntry(ext_)) taken.push_back(e);
    PutWorkItemEntry(ext_, taken.back());
    taken.pop_back();
    auto result = g7::StorportWait(adapter_, Submit(Input(2)), g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(U32(*result), ISCSI_WMI_OUT_OF_RESOURCES);
    EXPECT_EQ(Queued(&ext_->loginProcessq), 0);
    EXPECT_EQ(ext_->loginProcessq.head, nullptr);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) EXPECT_EQ(ext_->targetIdSlots[id].flags, 0) << id;
    for (WorkItemEntry* e : taken) PutWorkItemEntry(ext_, e);
    // A login now runs alone.
    EXPECT_NE(LogIn(2), 0u);
    EXPECT_EQ(Queued(&ext_->loginProcessq), 0);
}

// A WMI request its time-out answered gave its buffer back to Storport: the answers that
// come late (a login's failure or outcome, a logout's, the reply routines) find it claimed
// and write nothing into it. So too when the port has handed its SRB out again as a new
// request, not yet answered: the claim names the ticket the request was kept with. A
// SendTargets' Text Response data is not copied into it, and a method dispatched before
// the time-out and still running leaves it with no record.
TEST_F(IserWmiLoginTest, LateAnswersLeaveARequestItsTimeOutAnsweredUntouched)
{
    constexpr LONG kKept = 7;  // the late request's ticket
    ASSERT_NE(LogIn(2), 0u);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    auto* kept = static_cast<plogin*>(connection->osock.login);
    ASSERT_NE(kept, nullptr);
    struct AnsweredRequest {
        SCSI_REQUEST_BLOCK srb{};
        srbExt ext{};
        std::vector<UCHAR> buffer = std::vector<UCHAR>(64, 0xA5);
        AnsweredRequest(ULONG method, bool reissued)
        {
            srb.Function = SRB_FUNCTION_WMI;
            srb.SrbExtension = &ext;
            ext.pSrb = &srb;
            ext.WmiRequestContext.UserContext = &srb;
            ext.WmiRequestContext.Buffer = buffer.data();
            ext.WmiRequestContext.BufferSize = static_cast<ULONG>(buffer.size());
            ext.wmiMethodId = static_cast<USHORT>(method);
            ext.ticket = reissued ? kKept + 1 : kKept;
            ext.wmiOpen = reissued ? kKept + 1 : 0;  // a new request's, or claimed
        }
        PSCSIWMI_REQUEST_CONTEXT context() { return &ext.WmiRequestContext; }
        bool untouched() const { return buffer == std::vector<UCHAR>(64, 0xA5); }
    };
    const auto record = [this](PSCSIWMI_REQUEST_CONTEXT request) {
        plogin* r = AllocTargetLoginInfo(ext_, FALSE, "iqn.2024-01.com.example:late");
        r->LoginType = 2;
        r->pwmiRequestContext = request;
        r->pwmiRequestTicket = kKept;
        r->wmiRequestTicket = kKept;
        return r;
    };
    // Kept with the session's record for its answer, as a method leaves it there.
    const auto keepWithRecord = [this, kept](PSCSIWMI_REQUEST_CONTEXT request) {
        os_lock("test", ext_->defaultInitiator->lock);
        kept->wmiRequestContext = request;
        kept->wmiRequestTicket = kKept;
        os_unlock("test", ext_->defaultInitiator->lock);
    };
    const uint64_t completions = g7::StorportCountersOf(adapter_).completions;
    for (const bool cameBack : {false, true}) {
        SCOPED_TRACE(cameBack ? "its SRB came back as a new request" : "claimed by its time-out");
        {
            SCOPED_TRACE("ReportLoginFailure");
            AnsweredRequest late(ISCSI_WMI_LOGIN_TO_TARGET, cameBack);
            ReportLoginFailure(ext_, record(late.context()), LOGIN_STATUS_NO_ROUTE);
            EXPECT_TRUE(late.untouched());
        }
        {
            SCOPED_TRACE("ReportWMILoginToTargetStatus");
            AnsweredRequest late(ISCSI_WMI_LOGIN_TO_TARGET, cameBack);
            plogin* r = record(late.context());
            EXPECT_TRUE(ReportWMILoginToTargetStatus(ext_, nullptr, r, LOGIN_STATUS_AUTH_FAILED));
            FreeTargetLoginInfo(ext_, r);
            EXPECT_TRUE(late.untouched());
        }
        {
            SCOPED_TRACE("AnswerPendingLogout");
            AnsweredRequest late(ISCSI_WMI_LOGOUT, cameBack);
            plogin* r = record(nullptr);
            r->wmiRequestContext = late.context();
            r->logOff = 1;
            EXPECT_TRUE(AnswerPendingLogout(ext_, r));
            EXPECT_TRUE(late.untouched());
        }
        for (const ULONG method : {ISCSI_WMI_LOGOUT, ISCSI_WMI_SEND_TARGETS}) {
            SCOPED_TRACE(method == ISCSI_WMI_LOGOUT ? "ReplyWMISRB, logout" : "ReplyWMISRB, SendTargets");
            AnsweredRequest late(method, cameBack);
            keepWithRecord(late.context());
            ReplyWMISRB(connection, late.context());
            EXPECT_TRUE(late.untouched());
            EXPECT_EQ(QviserSocketFlags(&connection->osock) & OS_SOCKET_CLOSE_STARTED, 0u);
        }
        {
            SCOPED_TRACE("ReplySendTargets");
            AnsweredRequest late(ISCSI_WMI_SEND_TARGETS, cameBack);
            keepWithRecord(late.context());
            ReplySendTargets(connection, 5, STATUS_SUCCESS);
            EXPECT_TRUE(late.untouched());
        }
        {
            // A Text Response's data for a SendTargets still kept with the record.
            SCOPED_TRACE("CopySendTargetsText");
            AnsweredRequest late(ISCSI_WMI_SEND_TARGETS, cameBack);
            keepWithRecord(late.context());
            UCHAR text[] = "TargetName=iqn.2024-01.com.example:late";
            iscsi_sglist_entry entry{};
            entry.base = entry.address = text;
            entry.length = sizeof(text);
            iscsi_pdu pdu{};
            pdu.data_length = sizeof(text);
            pdu.sg_count = 1;
            pdu.sglist = &entry;
            CopySendTargetsText(connection, &pdu);
            EXPECT_TRUE(late.untouched());
            keepWithRecord(nullptr);
        }
        // A method dispatched before its time-out withdrew the request from every record
        // and still running: it leaves nothing with the record for a later answer to find,
        // and sends nothing.
        const auto id = reinterpret_cast<ULONG64>(kept);
        {
            SCOPED_TRACE("iSpProcessSendTargets");
            AnsweredRequest late(ISCSI_WMI_SEND_TARGETS, cameBack);
            EXPECT_TRUE(NT_SUCCESS(iSpProcessSendTargets(ext_, id, late.context(), kKept)));
            EXPECT_EQ(kept->wmiRequestContext, nullptr);
            EXPECT_TRUE(late.untouched());
        }
        {
            SCOPED_TRACE("qviSpProcessLogOutFromTarget");
            AnsweredRequest late(ISCSI_WMI_LOGOUT, cameBack);
            EXPECT_EQ(qviSpProcessLogOutFromTarget(ext_, id, late.context(), kKept), 0u);
            EXPECT_EQ(kept->wmiRequestContext, nullptr);
            EXPECT_EQ(kept->logOff, 0);
            EXPECT_TRUE(late.untouched());
        }
        EXPECT_EQ(QviserSocketFlags(&connection->osock) & OS_SOCKET_CLOSE_STARTED, 0u) << "no logout went out";
    }
    keepWithRecord(nullptr);
    EXPECT_EQ(g7::StorportCountersOf(adapter_).completions, completions);
    PeerDisconnects();
}

// A login of a target that has a persistent entry writes the entry anew from the input
// that logged in, keeping one entry.
TEST_F(IserWmiLoginTest, ALoginRefreshesTheTargetsPersistentEntry)
{
    const std::string key =
        g7::RegistryDeviceKeyPath(machine_, bus_->pdo(), PLUGPLAY_REGKEY_DRIVER) + "\\PersistentTargets\\" + kTarget;
    std::vector<UCHAR> old = Input(2);
    PutInput32(old, 600, 3261);
    g7::RegistrySetBinary(machine_, key, "LoginTargetsIn", {old.begin(), old.end()});
    g7::RegistrySetDword(machine_, key, "TargetId", 3);
    ASSERT_NE(LogIn(2), 0u);
    ASSERT_TRUE(WmiIdle());
    const auto stored = g7::RegistryGetValue(machine_, key, "LoginTargetsIn");
    ASSERT_TRUE(stored.has_value());
    const std::vector<UCHAR> now = Input(2);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), stored->data.begin(), stored->data.end()))
        << "the entry holds the new input";
    EXPECT_FALSE(g7::RegistryKeyExists(machine_, key + "#00"));
    PeerDisconnects();
}

// The slot a WMI login holds carries the target's name: the refresh of the target's
// persistent entry then finds that slot and records its id (marking it persistent),
// rather than reserving another slot for the same target each time it logs in.
TEST_F(IserWmiLoginTest, ARefreshedPersistentEntryKeepsTheTargetIdTheLoginHolds)
{
    const std::string key =
        g7::RegistryDeviceKeyPath(machine_, bus_->pdo(), PLUGPLAY_REGKEY_DRIVER) + "\\PersistentTargets\\" + kTarget;
    std::vector<UCHAR> old = Input(2);
    g7::RegistrySetBinary(machine_, key, "LoginTargetsIn", {old.begin(), old.end()});
    g7::RegistrySetDword(machine_, key, "TargetId", 3);
    ASSERT_NE(LogIn(2), 0u);
    ASSERT_TRUE(WmiIdle());
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    const ULONG held = connection->session->target_id;
    ASSERT_LT(held, ISER_MAX_TARGETS);
    EXPECT_STREQ(ext_->targetIdSlots[held].name, kTarget) << "the login's slot carries no name";
    const auto stored = g7::RegistryGetValue(machine_, key, "TargetId");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Dword(), std::optional<ULONG>(held)) << "the entry names another slot than the login's";
    EXPECT_NE(ext_->targetIdSlots[held].flags & TARGET_ID_PERSISTENT, 0) << "the login's slot is not marked persistent";
    ULONG reserved = 0;
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) reserved += (ext_->targetIdSlots[id].flags & TARGET_ID_TEMPORARY) != 0;
    EXPECT_EQ(reserved, 0u) << "a second slot was reserved for the same target";
    PeerDisconnects();
}

TEST_F(IserWmiLoginTest, ALiveSessionLogsOutAndItsRequestIsAnsweredByTheLogoutResponse)
{
    const ULONG64 id = LogIn(2);
    ASSERT_NE(id, 0u);
    const ULONG targetId = reinterpret_cast<plogin*>(id)->TargetId;
    const auto ticket = Submit(SessionId(id, 8), ISCSI_WMI_LOGOUT);
    const auto logout = WaitForOpcode(0x06);
    ASSERT_TRUE(logout.has_value()) << "no Logout Request sent";
    EXPECT_EQ(logout->bhs()[1] & 0x7f, 0) << "the reason closes the session";
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << "pending until the target answers";
    CompletePosted();
    Deliver(Response(*logout, 0x26));
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result->data_transfer_length, 4u);
    EXPECT_EQ(U32(*result), 0u);
    machine_.Drain();
    EXPECT_EQ(OnlyConnection(), nullptr) << "the session ended";
    EXPECT_EQ(SessionOfTarget(ext_, targetId), nullptr);
    EXPECT_EQ(ext_->LogoutNormals, 1);
    EXPECT_EQ(ext_->recovery_loginq.count, 0) << "a logged-out session is not recovered";
    EXPECT_EQ(ext_->targetIdSlots[targetId].flags, 0) << "its target id is free again";
    EXPECT_TRUE(WmiIdle());
}

// A LogoutFromTarget naming a login still in flight (one the driver started itself, as at
// start or in recovery) is kept with its record; once the login ends the Logout Request
// goes out, and its response answers the waiting request.
TEST_F(IserWmiLoginTest, ALogoutAskedWhileTheLoginRunsIsSentWhenItEndsAndItsResponseAnswersTheRequest)
{
    plogin* record = NewRecord();
    record->LoginType = 4;  // a persistent target's login at start
    record->loginCallbackFn = LoginRecoveryComplete;
    ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
    ASSERT_TRUE(WaitForSends(1));
    const SentMessage login = Sends().back();
    const auto ticket = Submit(SessionId(reinterpret_cast<ULONG64>(record), 8), ISCSI_WMI_LOGOUT);
    // Kept with the record, whether its session exists yet (no target id bound) or not.
    const auto kept = [&] {
        return ReadNoFence(&ext_->logoutMinvidsess) + ReadNoFence(&ext_->logoutMproq) +
               ReadNoFence(&ext_->logoutMpendq);
    };
    for (int t = 0; t < 100 && kept() == 0; t++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_EQ(kept(), 1) << "the request is kept with the record in flight";
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket));

    CompletePosted();
    Deliver(LoginResponse(login, 0x87, OperationalAnswer()));
    const auto logout = WaitForOpcode(0x06);
    ASSERT_TRUE(logout.has_value()) << "no Logout Request after the login ended";
    EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << "pending until the target answers";
    CompletePosted();
    Deliver(Response(*logout, 0x26));
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value()) << "the logout request was never answered";
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result->data_transfer_length, 4u);
    EXPECT_EQ(U32(*result), 0u);
    machine_.Drain();
    EXPECT_EQ(OnlyConnection(), nullptr) << "the session ended";
    EXPECT_TRUE(WmiIdle());
}

// SendTargets on a discovery session: the text lands after the answer's two words; an
// answer the buffer cannot hold overruns with the size it needs, never past the buffer.
TEST_F(IserWmiLoginTest, SendTargetsAnswersTheTargetsTextOrTheSizeItNeeds)
{
    const ULONG64 id = LogIn(0);
    ASSERT_NE(id, 0u);
    struct Case {
        size_t textLength;
        ULONG buffer;
        UCHAR status;
    } const cases[] = {{60, 600, SRB_STATUS_SUCCESS}, {588, 600, SRB_STATUS_SUCCESS}, {589, 600, SRB_STATUS_DATA_OVERRUN},
                       {2000, 600, SRB_STATUS_DATA_OVERRUN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textLength);
        std::string text = Items({"TargetName=" + std::string(kTarget), "TargetAddress=10.1.0.9:3260,1"});
        text.resize(c.textLength, 'x');
        const auto ticket = Submit(SessionId(id, 456), ISCSI_WMI_SEND_TARGETS, c.buffer);
        const auto request = WaitForOpcode(0x04);
        ASSERT_TRUE(request.has_value()) << "no Text Request sent";
        EXPECT_EQ(ValueOf(request->data(), "SendTargets"), "All");
        CompletePosted();
        Deliver(Response(*request, 0x24, text));
        auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, c.status);
        if (c.status == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(result->data_transfer_length, 12 + c.textLength);
            EXPECT_EQ(U32(*result), 0u);
            EXPECT_EQ(U32(*result, 4), c.textLength);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(result->data.data()) + 8, c.textLength), text);
        } else {
            // The platform reports an overrun as "buffer too small" with the size needed.
            EXPECT_EQ(result->data_transfer_length, 12 + c.textLength);
        }
        EXPECT_TRUE(WmiIdle());
    }
    EXPECT_NE(OnlyConnection(), nullptr) << "the discovery session stays";
    PeerDisconnects();
}

// A SendTargets the target never answers, or whose connection goes first, is answered
// once as a failed SendTargets; the WMI queue then serves the next request. The time-out
// is found by the watchdog under the node lock, which the answer takes too.
TEST_F(IserWmiLoginTest, AnUnansweredSendTargetsIsAnsweredOnceAsFailed)
{
    struct Case {
        const char* name;
        bool disconnect;
    } const cases[] = {{"the target stays silent", false}, {"the target leaves", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG64 id = LogIn(0);
        ASSERT_NE(id, 0u);
        const auto ticket = Submit(SessionId(id, 456), ISCSI_WMI_SEND_TARGETS, 600);
        ASSERT_TRUE(WaitForOpcode(0x04).has_value()) << "no Text Request sent";
        CompletePosted();
        if (c.disconnect) {
            PeerDisconnects();
        } else {
            // Two watchdog passes count it; the third ends it.
            machine_.Advance(g7::Seconds(8));
            EXPECT_FALSE(g7::StorportEnded(adapter_, ticket)) << "answered before its time-out";
        }
        auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(20));
        ASSERT_TRUE(result.has_value()) << "the request was never answered";
        EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(result->data_transfer_length, 12u);
        EXPECT_EQ(U32(*result), 0xEFFF0012u);
        machine_.Drain();
        EXPECT_EQ(OnlyConnection(), nullptr) << "the discovery session ended";
        EXPECT_TRUE(WmiIdle());
        // The queue moves on: the next request is served.
        auto next = g7::StorportWait(adapter_, Submit(SessionId(id, 456), ISCSI_WMI_SEND_TARGETS, 456),
                                     g7::Seconds(10));
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(U32(*next), 0xEFFF001Fu) << "the ended session is not found";
        EXPECT_TRUE(WmiIdle());
    }
}

// A SendTargets still waiting for its Text Response when the adapter stops must still be
// answered: the stop's logout of the session (CloseISCSIConnection, queued on every
// connection in full feature phase) must not take the request from the record it waits
// with. Taken, neither the connection's release nor the SendTargets time-out finds it,
// and after the stop no watchdog ages the SRB: it stays with the port (Storport's stop
// drain never ends) and pendingWMI stays raised, so no later WMI request ever starts. A
// normal session's SendTargets too ends with its connection.
TEST_F(IserWmiLoginTest, ASendTargetsWaitingWhenTheStopLogsTheSessionOutIsStillAnswered)
{
    for (const ULONG type : {0u, 2u}) {
        SCOPED_TRACE(type);
        const ULONG64 id = LogIn(type);
        ASSERT_NE(id, 0u);
        iscsi_connection* connection = OnlyConnection();
        ASSERT_NE(connection, nullptr);
        const auto ticket = Submit(SessionId(id, 456), ISCSI_WMI_SEND_TARGETS, 600);
        ASSERT_TRUE(WaitForOpcode(0x04).has_value()) << "no Text Request sent";
        CompletePosted();
        // What the adapter's stop does on every connection in full feature phase.
        ASSERT_EQ(CloseISCSIConnection(connection), STATUS_SUCCESS);
        machine_.Drain();
        // The connection goes (its logout unanswered, the target leaves), unless the
        // time the waits let pass ended it already (a normal session's scan unanswered):
        // the target's disconnect would then name an endpoint that is gone.
        if (OnlyConnection() != nullptr) PeerDisconnects();
        machine_.Drain();
        EXPECT_EQ(OnlyConnection(), nullptr);
        const auto answer = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
        ASSERT_TRUE(answer.has_value()) << "the SendTargets request was never answered";
        EXPECT_EQ(U32(*answer), ISCSI_WMI_TARGET_ERROR);
        EXPECT_EQ(PendingWmi(), 0);
    }
}

// A SendTargets request answered through the generic reply routine (rather than by the
// Text Response) is answered once with the text received so far and 11 bytes more: 0 on a
// connection in the full feature phase; otherwise "closing" when the session's flags say
// its target let go of it (0x80, 0x100), and a failed SendTargets when they do not. The
// Text Response that follows answers nothing again.
TEST_F(IserWmiLoginTest, SendTargetsAnsweredByTheReplyRoutineHasTheTextAndElevenBytes)
{
    const ULONG64 id = LogIn(0);
    ASSERT_NE(id, 0u);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    const struct {
        const char* name;
        UCHAR state;
        ULONG sessionFlags;
        ULONG answer;
    } cases[] = {{"full feature phase", ISCSI_CONN_STATE_FULL_FEATURE, 0, 0},
                 {"target detached", 0, ISCSI_SESSION_TARGET_DETACHED, ISCSI_WMI_SEND_TARGETS_CLOSING},
                 {"flag 0x100", 0, 0x100, ISCSI_WMI_SEND_TARGETS_CLOSING},
                 {"neither", 0, 0, ISCSI_WMI_TARGET_ERROR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ticket = Submit(SessionId(id, 456), ISCSI_WMI_SEND_TARGETS, 600);
        const auto request = WaitForOpcode(0x04);
        ASSERT_TRUE(request.has_value());
        CompletePosted();
        os_lock("test", ext_->defaultInitiator->lock);
        auto* pending =
            static_cast<PSCSIWMI_REQUEST_CONTEXT>(static_cast<plogin*>(connection->osock.login)->wmiRequestContext);
        os_unlock("test", ext_->defaultInitiator->lock);
        ASSERT_NE(pending, nullptr);
        const UCHAR state = connection->state;
        const ULONG flags = connection->session->flags;
        connection->state = c.state;
        connection->session->flags |= c.sessionFlags;
        ReplyWMISRB(connection, pending);
        connection->state = state;
        connection->session->flags = flags;
        auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(result->data_transfer_length, 11u);
        EXPECT_EQ(U32(*result), c.answer);
        const uint64_t completions = g7::StorportCountersOf(adapter_).completions;
        Deliver(Response(*request, 0x24, Items({"TargetName=" + std::string(kTarget)})));
        machine_.Drain();
        EXPECT_EQ(g7::StorportCountersOf(adapter_).completions, completions);
        EXPECT_TRUE(WmiIdle());
    }
    PeerDisconnects();
}

TEST_F(IserWmiLoginTest, SendTargetsOnAnUnknownSessionIsNotQueued)
{
    const auto ticket = Submit(SessionId(0x1234, 456), ISCSI_WMI_SEND_TARGETS, 456);
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(result->data_transfer_length, 12u);
    EXPECT_EQ(U32(*result), 0xEFFF001Fu);
}

// A LoginToTarget whose portal has no route from the adapter's interface is answered as a
// connection that failed (0xEFFF0003, 24 bytes), and its record and target id are freed.
TEST_F(IserWmiLoginTest, ALoginWithoutARouteToItsPortalIsAnsweredConnectionFailed)
{
    std::vector<UCHAR> in = Input(2);
    PutInput32(in, 52, V4("192.0.2.7"));  // off the interface's subnet, no gateway
    const auto ticket = Submit(in);
    auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(60));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result->data_transfer_length, 24u);
    EXPECT_EQ(U32(*result), 0xEFFF0003u);
    EXPECT_EQ(ext_->loginProcessq.count, 0);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) EXPECT_EQ(ext_->targetIdSlots[id].flags, 0) << id;
    EXPECT_TRUE(Sends().empty()) << "nothing sent";
    EXPECT_TRUE(WmiIdle());
}

// A LogoutFromTarget naming a record that waits on a login queue is kept with it; when
// the record leaves the login machinery instead of logging in (a recovery it was asked to
// end, or a record dropped), the request is answered success and no login is started.
TEST_F(IserWmiLoginTest, ALogoutKeptWithAQueuedRecordIsAnsweredWhenTheRecordLeaves)
{
    struct Case {
        const char* name;
        LoginQueue* queue;
        LONG* counter;
        void (*leave)(iSCSIHBAExtension*);
    } const cases[] = {
        {"recovery round", &ext_->recovery_loginq, &ext_->logoutMrecq, StartRecoveryLogins},
        {"promotion from the pending queue", &ext_->loginPendingq, &ext_->logoutMpendq, ProcessLoginPendingQueue},
        {"login attempt", &ext_->loginProcessq, &ext_->logoutMproq,
         [](iSCSIHBAExtension* e) { ASSERT_EQ(AllocateAndQueueWorkItem(e, TryLogin, nullptr, nullptr), STATUS_SUCCESS); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plogin* record = QueueAsRecovery(NewRecord(), c.queue);
        const ULONG targetId = record->TargetId;
        const LONG kept = ReadNoFence(c.counter);
        const auto ticket = Submit(SessionId(reinterpret_cast<ULONG64>(record), 8), ISCSI_WMI_LOGOUT);
        ASSERT_EQ(WaitForCountAbove(c.counter, kept), kept + 1) << "kept with the queued record";
        EXPECT_FALSE(g7::StorportEnded(adapter_, ticket));
        c.leave(ext_);
        auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(10));
        ASSERT_TRUE(result.has_value()) << "the logout request was never answered";
        EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(result->data_transfer_length, 4u);
        EXPECT_EQ(U32(*result), 0u);
        // The answer goes out before the record's target id is freed: let the work that
        // answered it end.
        machine_.Drain();
        EXPECT_EQ(Queued(c.queue), 0) << "the record is gone";
        EXPECT_EQ(ext_->targetIdSlots[targetId].flags, 0) << "its target id is free again";
        EXPECT_TRUE(Sends().empty()) << "no login was started";
        EXPECT_TRUE(WmiIdle());
    }
}

// A WMI request nobody answers (a logout kept with a record that never moves) ages out of
// the adapter queue: it is completed SRB_STATUS_TIMEOUT through the WMI serialisation,
// so the requests queued behind it run, and the record's later departure completes
// nothing a second time.
TEST_F(IserWmiLoginTest, AWmiRequestThatTimesOutLetsTheNextRunAndIsNotAnsweredAgain)
{
    plogin* record = QueueAsRecovery(NewRecord(), &ext_->loginPendingq);
    const LONG kept = ReadNoFence(&ext_->logoutMpendq);
    const auto held = SubmitAgedByWatchdog(SessionId(reinterpret_cast<ULONG64>(record), 8), ISCSI_WMI_LOGOUT, 8);
    ASSERT_EQ(WaitForCountAbove(&ext_->logoutMpendq, kept), kept + 1) << "kept with the pending record";
    WatchdogPasses(10);
    const auto next = SubmitAgedByWatchdog(SessionId(0x1234, 456), ISCSI_WMI_SEND_TARGETS, 456);
    WatchdogPasses(64);
    EXPECT_FALSE(g7::StorportEnded(adapter_, held));
    EXPECT_FALSE(g7::StorportEnded(adapter_, next)) << "queued behind the held request";
    WatchdogPasses(1);
    auto result = g7::StorportWait(adapter_, held, g7::Seconds(1));
    ASSERT_TRUE(result.has_value()) << "not completed on its 75th pass";
    EXPECT_EQ(result->srb_status, SRB_STATUS_TIMEOUT);
    EXPECT_EQ(result->data_transfer_length, 0u);
    auto answered = g7::StorportWait(adapter_, next, g7::Seconds(10));
    ASSERT_TRUE(answered.has_value()) << "the WMI queue stayed blocked";
    EXPECT_EQ(answered->srb_status, SRB_STATUS_ERROR);
    EXPECT_EQ(U32(*answered), 0xEFFF001Fu);
    EXPECT_TRUE(WmiIdle());
    // The record leaves the machinery: nothing waits with it any more.
    const uint64_t completions = g7::StorportCountersOf(adapter_).completions;
    os_lock("test", ext_->defaultInitiator->lock);
    ASSERT_TRUE(LoginQueueUnlink(&ext_->loginPendingq, record));
    os_unlock("test", ext_->defaultInitiator->lock);
    EXPECT_FALSE(AnswerPendingLogout(ext_, record));
    FreeTargetLoginInfo(ext_, record);
    machine_.Drain();
    EXPECT_EQ(g7::StorportCountersOf(adapter_).completions, completions);
}

// A request queued behind the held one ages out on the same pass: the held one's time-out
// starts it, but its work item has not run yet (both system workers busy) when its own
// time-out comes. It is completed SRB_STATUS_TIMEOUT once, its late work item runs
// nothing, and the WMI queue is idle again.
TEST_F(IserWmiLoginTest, ARequestTimingOutBeforeItsWorkItemRanIsCompletedOnceAndNeverRuns)
{
    plogin* record = QueueAsRecovery(NewRecord(), &ext_->loginPendingq);
    const LONG kept = ReadNoFence(&ext_->logoutMpendq);
    const auto held = SubmitAgedByWatchdog(SessionId(reinterpret_cast<ULONG64>(record), 8), ISCSI_WMI_LOGOUT, 8);
    const auto queued = SubmitAgedByWatchdog(SessionId(0x1234, 456), ISCSI_WMI_SEND_TARGETS, 456);
    ASSERT_EQ(WaitForCountAbove(&ext_->logoutMpendq, kept), kept + 1);
    // Each submission reaches the driver on a Storport DPC of its own: the passes start
    // once both requests are on the adapter queue, or the queued one ages a pass behind.
    for (int t = 0; t < 100 && PendingWmi() != 2; t++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_EQ(PendingWmi(), 2);
    WatchdogPasses(74);
    ASSERT_EQ(PendingWmi(), 2);
    BusySystemWorkers workers;
    ASSERT_NO_FATAL_FAILURE(workers.Occupy(ext_->PDO));
    machine_.Advance(g7::Milliseconds(1));
    const uint64_t before = g7::StorportCountersOf(adapter_).completions;
    WatchDogRoutine(ext_);  // the 75th pass: both age out
    EXPECT_EQ(g7::StorportCountersOf(adapter_).completions, before + 2);
    EXPECT_EQ(PendingWmi(), 0);
    workers.Release();
    machine_.Drain();
    workers.Free();
    for (const auto ticket : {held, queued}) {
        auto result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_TIMEOUT);
    }
    EXPECT_EQ(g7::StorportCountersOf(adapter_).completions, before + 2) << "the late work item completed nothing";
    EXPECT_TRUE(WmiIdle());
    auto next = g7::StorportWait(
        adapter_, SubmitAgedByWatchdog(SessionId(0x1234, 456), ISCSI_WMI_SEND_TARGETS, 456), g7::Seconds(10));
    ASSERT_TRUE(next.has_value()) << "the WMI queue stayed blocked";
    EXPECT_EQ(U32(*next), 0xEFFF001Fu);
    os_lock("test", ext_->defaultInitiator->lock);
    ASSERT_TRUE(LoginQueueUnlink(&ext_->loginPendingq, record));
    os_unlock("test", ext_->defaultInitiator->lock);
    EXPECT_FALSE(AnswerPendingLogout(ext_, record));
    FreeTargetLoginInfo(ext_, record);
}

TEST(IserWmiLoginStatus, ReasonsMapToTheirDiscoveryStatuses)
{
    const std::pair<ULONG, ULONG> table[] = {{0, 0},           {2, 0xEFFF0003}, {3, 0xEFFF0014}, {4, 0xEFFF0009},
                                             {5, 0xEFFF0008}, {6, 0xEFFF0012}, {9, 0xEFFF0002}, {17, 0xEFFF000A},
                                             {15, static_cast<ULONG>(STATUS_UNSUCCESSFUL)}};
    for (const auto& [reason, status] : table) EXPECT_EQ(WmiStatusOfLoginReason(reason), status) << reason;
}

}  // namespace
}  // namespace iser_test
