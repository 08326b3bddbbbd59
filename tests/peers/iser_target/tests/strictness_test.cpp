// What the target refuses, as a real target does (RFC 7143, RFC 7145): each login fault
// ends the login with its status, each full-feature fault is rejected with its reason or
// silently dropped, and each refusal is recorded with its kind.
#include "core_fixture.h"

namespace isertgt_test {
namespace {

// One row of the login table. The requests come from a function, so they are built afresh when the
// row runs, and each request but the last must be answered with status 0 before the last is
// judged.
struct LoginCase {
    const char* name;
    std::function<std::vector<Pdu>()> requests;  // the last one is refused
    uint16_t status;
    const char* kind;
};

// Takes the PDU by value and overwrites one raw header byte, whatever the builder put there. It
// replaces the whole byte, so a case that patches byte 1 must restate the stage bits as well as
// the flags.
Pdu WithByte(Pdu p, size_t offset, uint8_t v)
{
    p.bhs.b[offset] = v;
    return p;
}

TEST_F(CoreTest, LoginFaultsEndTheLoginWithTheirStatus)
{
    // Login(0, 1, true, ...) asks to go from the security stage to the operational one, and
    // Login(1, 3, true, ...) from there to full feature phase. The later arguments are the TSIH,
    // the ITT and the CmdSN, given where a row needs another value. A fault in an operational key
    // therefore needs two requests, the first of them correct.
    const std::vector<LoginCase> cases = {
        {"Version-min above what the target speaks", [] { return std::vector<Pdu>{WithByte(Login(0, 1, true, FirstKeys()), 3, 1)}; },
         kUnsupportedVersion, "version"},
        {"ISID of the reserved type", [] { return std::vector<Pdu>{WithByte(Login(0, 1, true, FirstKeys()), off::kIsid, 0xc0)}; },
         kInitiatorError, "isid"},
        {"TSIH of no session", [] { return std::vector<Pdu>{Login(0, 1, true, FirstKeys(), 77)}; }, kSessionDoesNotExist,
         "tsih"},
        {"no InitiatorName",
         [] { return std::vector<Pdu>{Login(0, 1, true, {{"TargetName", kTargetName}, {"AuthMethod", "None"}})}; },
         kMissingParameter, "missing-key"},
        {"no TargetName in a normal session",
         [] { return std::vector<Pdu>{Login(0, 1, true, {{"InitiatorName", kHostName}, {"AuthMethod", "None"}})}; },
         kMissingParameter, "missing-key"},
        {"a target it does not have",
         [] { return std::vector<Pdu>{Login(0, 1, true, {{"InitiatorName", kHostName}, {"TargetName", "iqn.x:none"}})}; },
         kNotFound, "not-found"},
        {"SessionType of neither kind",
         [] {
             // There is no TargetName here either, yet the expected refusal is for the session
             // type: a bad SessionType must be reported ahead of a missing target.
             return std::vector<Pdu>{Login(0, 1, true, {{"InitiatorName", kHostName}, {"SessionType", "Bogus"}})};
         },
         kSessionTypeNotSupported, "key-range"},
        {"number out of range",
         [] {
             // MaxBurstLength may not go below 512, so 100 is a well-formed number that fails on
             // range alone. That is why the kind is key-range and not key-format.
             return std::vector<Pdu>{Login(0, 1, true, FirstKeys()), Login(1, 3, true, {{"MaxBurstLength", "100"}})};
         },
         kInitiatorError, "key-range"},
        {"ErrorRecoveryLevel above 2",
         [] {
             return std::vector<Pdu>{Login(0, 1, true, FirstKeys()), Login(1, 3, true, {{"ErrorRecoveryLevel", "3"}})};
         },
         kInitiatorError, "key-range"},
        {"boolean neither Yes nor No",
         [] {
             return std::vector<Pdu>{Login(0, 1, true, FirstKeys()), Login(1, 3, true, {{"ImmediateData", "Maybe"}})};
         },
         kInitiatorError, "key-format"},
        {"security key in the operational stage",
         [] {
             return std::vector<Pdu>{Login(0, 1, true, FirstKeys()), Login(1, 3, true, {{"CHAP_A", "5"}})};
         },
         kInitiatorError, "key-stage"},
        {"SendTargets during login",
         [] { return std::vector<Pdu>{Login(0, 1, true, FirstKeys()), Login(1, 3, true, {{"SendTargets", "All"}})}; },
         kInitiatorError, "key-stage"},
        {"a key only the target sends",
         [] {
             return std::vector<Pdu>{Login(0, 1, true, FirstKeys()), Login(1, 3, true, {{"TargetPortalGroupTag", "1"}})};
         },
         kInitiatorError, "key-stage"},
        {"a key declared twice",
         [] {
             // The name was already declared in the first request, so this row requires the
             // duplicate check to span the whole login and not just one PDU's data segment.
             return std::vector<Pdu>{Login(0, 1, true, FirstKeys()),
                                     Login(1, 3, true, {{"InitiatorName", kHostName}})};
         },
         kInitiatorError, "key-duplicate"},
        {"a pair without '='",
         [] {
             Pdu p = Login(0, 1, true, FirstKeys());
             // sizeof counts the terminating NUL, so nine bytes are appended. Text keys are
             // NUL-separated, which makes this a complete entry of its own whose only fault is the
             // absent '='.
             const char bad[] = "NoEquals";
             p.data.insert(p.data.end(), bad, bad + sizeof(bad));
             return std::vector<Pdu>{p};
         },
         kInitiatorError, "key-format"},
        {"transit to the reserved stage", [] { return std::vector<Pdu>{Login(0, 2, true, FirstKeys())}; },
         kInitiatorError, "stage"},
        {"T and C together",
         [] { return std::vector<Pdu>{WithByte(Login(0, 1, true, FirstKeys()), 1, kLoginTransit | kLoginContinue | 1)}; },
         kInitiatorError, "stage"},
        {"the next chunk sent before the answer to the one with C set",
         [] {
             // Writing kLoginContinue alone over byte 1 leaves both stage fields zero and T clear,
             // as a request with C set may not ask for a transition.
             return std::vector<Pdu>{WithByte(Login(0, 1, false, FirstKeys()), 1, kLoginContinue),
                                     Login(0, 1, true, {{"X-com.example.Pad", "1"}})};
         },
         kInitiatorError, "login-order"},
        {"a stage other than the one in progress",
         [] { return std::vector<Pdu>{Login(0, 0, false, FirstKeys()), Login(1, 3, true, {})}; }, kInitiatorError,
         "stage"},
        {"ITT changed within the login",
         [] { return std::vector<Pdu>{Login(0, 1, false, FirstKeys()), Login(0, 1, true, {}, 0, 0x11)}; },
         kInitiatorError, "login-changed"},
        {"CmdSN changed within the login",
         [] { return std::vector<Pdu>{Login(0, 1, false, FirstKeys()), Login(0, 1, true, {}, 0, 0x10, 2)}; },
         kInitiatorError, "login-changed"},
        {"ISID changed within the login",
         [] {
             // kIsid + 5 is the last of the six ISID bytes. ITT and CmdSN keep their defaults, so
             // the ISID is the one thing that differs between the two requests.
             return std::vector<Pdu>{Login(0, 1, false, FirstKeys()),
                                     WithByte(Login(0, 1, true, {}), off::kIsid + 5, 9)};
         },
         kInitiatorError, "login-changed"},
        {"a SCSI Command before login",
         [] {
             // Bit 0x80 is the final flag. The command is otherwise almost blank, because the
             // opcode alone must get it refused during login, and the answer must still be a Login
             // Response.
             Pdu p;
             p.bhs.set_opcode(kScsiCommand);
             p.bhs.b[1] = 0x80;
             return std::vector<Pdu>{p};
         },
         kInitiatorError, "opcode"},
        {"iSER W flag on a Login Request",
         [] {
             Pdu p = Login(0, 1, true, FirstKeys());
             // The flag is added with OR so that the control type already in the flags stays.
             // Assigning it would turn the case into a different fault.
             p.iser.flags |= IserHeader::kWriteValid;
             return std::vector<Pdu>{p};
         },
         kInitiatorError, "iser-flags"},
    };
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh core: the checks below count exactly one refusal and expect a
        // connection that is still up.
        Remake();
        const std::vector<Pdu> requests = c.requests();
        // Written as i + 1 < size so that the last request is left out without subtracting from an
        // unsigned size. With one request the loop does not run; with two it sends only the first.
        for (size_t i = 0; i + 1 < requests.size(); i++) {
            Send(requests[i]);
            auto a = Answer();
            ASSERT_TRUE(a);
            ASSERT_EQ(StatusOf(*a), 0) << "the requests before the last one pass";
        }
        Send(requests.back());
        auto a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bhs.opcode(), kLoginResponse);
        EXPECT_EQ(StatusOf(*a), c.status);
        EXPECT_EQ(a->bhs.b[1] & kLoginTransit, 0) << "a failing response does not move on";
        // Exactly one record also shows that the accepted requests before the fault recorded
        // nothing. It is an ASSERT because the next lines index element 0.
        ASSERT_EQ(RefusalKinds().size(), 1u);
        EXPECT_EQ(RefusalKinds()[0], c.kind);
        EXPECT_EQ(core_->Refusals()[0].login_status, c.status);
        // The connection goes after a grace even when the initiator keeps it.
        EXPECT_FALSE(io_.disconnected);
        // Moving the clock is not enough; the disconnect is expected from the Poll that sees the
        // new time.
        now_ += 2'000'000;
        core_->Poll(now_);
        EXPECT_TRUE(io_.disconnected);
        // This request is one that other rows see accepted, so silence here can only come from the
        // closed connection.
        Send(Login(0, 1, true, FirstKeys()));
        EXPECT_FALSE(Answer()) << "nothing more is served on it";
    }
}

TEST_F(CoreTest, ConnectionJoiningASessionIsCheckedAgainstIt)
{
    Make();
    // The helper's fatal assertions return only from the helper, so the wrapper is needed to stop
    // this test too. MaxConnections=2 sets the limit that the last part runs into, with the
    // fixture's own connection counting as the first.
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature(
        {{"RDMAExtensions", "Yes"}, {"MaxConnections", "2"}, {"ImmediateData", "Yes"}}));
    // A second connection of the session: same ISID and the session's TSIH.
    FakeIo io2;
    const int c2 = core_->Opened(&io2, true);
    // The fixture's Send serves the first connection, so PDUs for another one are framed by hand
    // and passed to the core under that connection's id.
    auto send2 = [&](const Pdu& p) {
        const auto m = BuildMessage(p);
        core_->Receive(c2, m.data(), m.size(), now_);
    };
    // A joining connection starts straight in the operational stage and names no target, since the
    // TSIH selects the session. MaxBurstLength is settled for the whole session by the leading
    // connection, so it may not be offered here.
    Pdu p = Login(1, 3, true, {{"InitiatorName", kHostName}, {"MaxBurstLength", "8192"}}, tsih_, 0x20, 1);
    send2(p);
    ASSERT_EQ(io2.sent.size(), 1u);
    Pdu a;
    ASSERT_EQ(ParseMessage(io2.sent[0].bytes.data(), io2.sent[0].bytes.size(), &a), FrameError::kNone);
    EXPECT_EQ(StatusOf(a), kInitiatorError) << "a leading-only key on a second connection";
    // Refusals of all connections collect in the one core, so the newest is read with back().
    EXPECT_EQ(RefusalKinds().back(), "key-stage");

    FakeIo io3;
    const int c3 = core_->Opened(&io3, true);
    Pdu q = Login(1, 3, true, {{"InitiatorName", kHostName}}, tsih_, 0x21, 1);
    // The TSIH is real but belongs to a session with another ISID. The status must be the same as
    // for a TSIH that does not exist.
    q.bhs.b[off::kIsid + 5] = 2;  // another ISID with this TSIH
    auto m = BuildMessage(q);
    core_->Receive(c3, m.data(), m.size(), now_);
    ASSERT_EQ(ParseMessage(io3.sent[0].bytes.data(), io3.sent[0].bytes.size(), &a), FrameError::kNone);
    EXPECT_EQ(StatusOf(a), kSessionDoesNotExist);

    FakeIo io4;
    const int c4 = core_->Opened(&io4, true);
    // Two joins have been refused by now. This one must still succeed, so a refused login may not
    // use up a place under MaxConnections.
    m = BuildMessage(Login(1, 3, true, {{"InitiatorName", kHostName}}, tsih_, 0x22, 1));
    core_->Receive(c4, m.data(), m.size(), now_);
    ASSERT_EQ(ParseMessage(io4.sent[0].bytes.data(), io4.sent[0].bytes.size(), &a), FrameError::kNone);
    EXPECT_EQ(StatusOf(a), 0) << "a proper second connection";
    // The same TSIH in the answer shows that the connection joined the session and did not open a
    // new one.
    EXPECT_EQ(a.bhs.u16(off::kTsih), tsih_);
    FakeIo io5;
    const int c5 = core_->Opened(&io5, true);
    m = BuildMessage(Login(1, 3, true, {{"InitiatorName", kHostName}}, tsih_, 0x23, 1));
    core_->Receive(c5, m.data(), m.size(), now_);
    ASSERT_EQ(ParseMessage(io5.sent[0].bytes.data(), io5.sent[0].bytes.size(), &a), FrameError::kNone);
    EXPECT_EQ(StatusOf(a), kTooManyConnections) << "MaxConnections=2 negotiated";
}

// Builds a READ(10) or WRITE(10) that is valid as it stands, which the cases then damage in one
// place. The expected length and the block count are separate arguments and must be kept in step
// by the caller: 2 blocks of 512 bytes go with 1024. The STags and base offsets match the regions
// that the tests register.
Pdu Command(uint32_t itt, uint32_t cmdsn, bool write, uint32_t edtl, uint16_t blocks)
{
    Pdu p;
    p.bhs.set_opcode(kScsiCommand);
    p.bhs.b[1] = uint8_t(0x80 | (write ? kCmdWrite : kCmdRead));
    p.bhs.set_u32(off::kItt, itt);
    p.bhs.set_u32(off::kExpectedLength, edtl);
    p.bhs.set_u32(off::kCmdSn, cmdsn);
    p.bhs.b[32] = write ? 0x2a : 0x28;
    // The CDB starts at header byte 32 and its transfer length is at CDB bytes 7 and 8, hence 39.
    G7PutBe16(&p.bhs.b[39], blocks);
    if (write) {
        p.iser.flags |= IserHeader::kWriteValid;
        p.iser.write_stag = 0x77;
        p.iser.write_base_offset = 0x1000;
    } else {
        p.iser.flags |= IserHeader::kReadValid;
        p.iser.read_stag = 0x66;
        p.iser.read_base_offset = 0x8000;
    }
    return p;
}

// One row of the full-feature table. The reason is an int, not a byte, so that -1 can stand apart
// from every real reason code.
struct FfpCase {
    const char* name;
    std::function<Pdu()> pdu;
    int reject_reason;  // -1: silently dropped
    const char* kind;
};

TEST_F(CoreTest, FullFeatureFaultsAreRejectedOrDropped)
{
    // The first command after login has CmdSN 1 and the window is 32 wide, so it spans 1 to 32.
    // The first two rows sit just outside it: 1 + 32 = 33 above and 0 below.
    const std::vector<FfpCase> cases = {
        {"CmdSN beyond MaxCmdSN", [] { return Command(0x100, 1 + 32, false, 512, 1); }, -1, "cmdsn-window"},
        {"CmdSN below ExpCmdSN", [] { return Command(0x100, 0, false, 512, 1); }, -1, "cmdsn-window"},
        {"a write with data to fetch and no W flag",
         [] {
             Pdu p = Command(0x100, 1, true, 1024, 2);
             // Assigning the control type alone clears the W flag. With 1024 bytes expected and
             // none immediate, the target would have to fetch data it was given no STag for.
             p.iser.flags = IserHeader::kControlType;
             return p;
         },
         kRejectInvalidField, "iser-flags"},
        {"W flag on a write all in immediate data",
         [] {
             Pdu p = Command(0x100, 1, true, 512, 1);
             // The 512 immediate bytes cover the whole expected length, so nothing is left to
             // fetch and the W flag that Command set is the fault.
             p.data.assign(512, 0xab);
             return p;
         },
         kRejectInvalidField, "iser-flags"},
        {"a read without the R flag",
         [] {
             Pdu p = Command(0x100, 1, false, 512, 1);
             p.iser.flags = IserHeader::kControlType;
             return p;
         },
         kRejectInvalidField, "iser-flags"},
        {"R flag on a write",
         [] {
             Pdu p = Command(0x100, 1, true, 1024, 2);
             p.iser.flags |= IserHeader::kReadValid;
             return p;
         },
         kRejectInvalidField, "iser-flags"},
        {"W flag on a NOP-Out",
         [] {
             Pdu p;
             p.bhs.set_opcode(kNopOut, true);
             p.bhs.b[1] = 0x80;
             p.bhs.set_u32(off::kItt, 5);
             p.iser.flags |= IserHeader::kWriteValid;
             return p;
         },
         kRejectInvalidField, "iser-flags"},
        {"immediate data on a read",
         [] {
             Pdu p = Command(0x100, 1, false, 512, 1);
             p.data.assign(16, 1);
             return p;
         },
         kRejectProtocolError, "immediate-data"},
        {"immediate data beyond the expected length",
         [] {
             Pdu p = Command(0x100, 1, true, 512, 1);
             // The W flag is cleared first, so that the 1024 bytes sent against an expected 512
             // are the only thing wrong.
             p.iser.flags = IserHeader::kControlType;
             p.data.assign(1024, 1);
             return p;
         },
         kRejectProtocolError, "immediate-data"},
        {"the reserved ITT on a command", [] { return Command(kReservedTag, 1, false, 512, 1); }, kRejectInvalidField,
         "opcode"},
        {"Data-Out with InitialR2T=Yes",
         [] {
             Pdu p;
             p.bhs.set_opcode(kDataOut);
             p.bhs.b[1] = 0x80;
             p.data.assign(8, 0);
             return p;
         },
         kRejectProtocolError, "data-out"},
        {"a Login Request in full feature phase", [] { return Login(1, 3, true, {}); }, kRejectProtocolError, "opcode"},
        {"a target opcode from the initiator",
         [] {
             Pdu p;
             p.bhs.set_opcode(kScsiResponse);
             return p;
         },
         kRejectProtocolError, "opcode"},
    };
    for (const FfpCase& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
        // The regions are keyed by the STags that Command uses and are large enough for every row.
        // A command carried out by mistake would therefore find its buffer and show up in
        // rdma_ops.
        io_.regions[0x66] = {0x8000, std::vector<uint8_t>(4096)};
        io_.regions[0x77] = {0x1000, std::vector<uint8_t>(4096)};
        Send(c.pdu(), false);
        auto a = Answer();
        if (c.reject_reason < 0) {
            EXPECT_FALSE(a) << "dropped without an answer";
        } else {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->bhs.opcode(), kReject);
            EXPECT_EQ(a->bhs.b[2], c.reject_reason);
            EXPECT_EQ(a->data.size(), kBhsSize) << "the rejected header comes back";
        }
        EXPECT_EQ(io_.rdma_ops, 0) << "nothing moved for a refused command";
        ASSERT_EQ(RefusalKinds().size(), 1u);
        EXPECT_EQ(RefusalKinds()[0], c.kind);
        // The session still answers afterwards.
        Pdu nop;
        // An immediate NOP-Out does not advance CmdSN, so the same probe works whether or not the
        // refused PDU used up a number.
        nop.bhs.set_opcode(kNopOut, true);
        nop.bhs.b[1] = 0x80;
        nop.bhs.set_u32(off::kItt, 0x900);
        Send(nop);
        a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bhs.opcode(), kNopIn);
    }
}

TEST_F(CoreTest, IttOfATaskInProgressIsRejected)
{
    Make();
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
    io_.regions[0x66] = {0x8000, std::vector<uint8_t>(4096)};
    // Holding the SCSI Response keeps the first task open, which is the only state in which its
    // ITT can clash.
    core_->HoldNextResponse({kScsiCommand, 5'000'000, false, false});
    Send(Command(0x100, 1, false, 512, 1));
    EXPECT_FALSE(Answer()) << "held";
    Send(Command(0x100, 2, false, 512, 1));
    auto a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.opcode(), kReject);
    EXPECT_EQ(a->bhs.b[2], kRejectTaskInProgress);
    EXPECT_EQ(RefusalKinds(), std::vector<std::string>{"itt-reuse"});
    now_ += 5'000'000;
    core_->Poll(now_);
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.opcode(), kScsiResponse);
    EXPECT_EQ(a->bhs.itt(), 0x100u);
    // The rejected command must have used up CmdSN 2, or this one with 3 would wait for the gap to
    // be filled and get no answer.
    Send(Command(0x100, 3, false, 512, 1));
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.opcode(), kScsiResponse) << "free again once answered";
}

TEST_F(CoreTest, MessagesThatDoNotCarryTheirLengthEndTheConnection)
{
    struct Case {
        const char* name;
        std::function<std::vector<uint8_t>()> bytes;
    };
    // A message is a 28-byte iSER header, the 48-byte header segment and then the data, so 76 is
    // the least that can be parsed and 75 is one short.
    const std::vector<Case> cases = {
        {"fewer than 76 bytes", [] { return std::vector<uint8_t>(75, 0x10); }},
        {"data segment shorter than announced",
         [] {
             Pdu p;
             p.bhs.set_opcode(kNopOut, true);
             p.bhs.b[1] = 0x80;
             p.bhs.set_u32(off::kItt, 1);
             p.data.assign(100, 7);
             auto m = BuildMessage(p);
             // 100 is a multiple of four and needs no padding, so the cut removes real data: 92
             // bytes arrive where 100 were announced.
             m.resize(m.size() - 8);
             return m;
         }},
        {"more than the padding",
         [] {
             Pdu p;
             p.bhs.set_opcode(kNopOut, true);
             p.bhs.b[1] = 0x80;
             p.bhs.set_u32(off::kItt, 1);
             p.data.assign(13, 7);
             auto m = BuildMessage(p);
             // 13 bytes take at most three of padding, so four extra are too many whether or not
             // the message was padded already.
             m.resize(m.size() + 4);
             return m;
         }},
        {"an iSER Hello", [] {
             // The size is right here and only the message type is wrong, yet the refusal is
             // recorded as a length fault like the others.
             std::vector<uint8_t> m(76, 0);
             m[0] = IserHeader::kHello;
             return m;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
        // The bytes go in raw, because building them from a Pdu would put the lengths right again.
        SendBytes(c.bytes());
        EXPECT_TRUE(io_.disconnected);
        EXPECT_FALSE(Answer());
        EXPECT_EQ(RefusalKinds(), std::vector<std::string>{"length"});
    }
    // Padded and unpadded data both frame: 13 bytes arrive as 13 or 16.
    for (bool pad : {false, true}) {
        Remake();
        ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
        Pdu p;
        p.bhs.set_opcode(kNopOut, true);
        p.bhs.b[1] = 0x80;
        p.bhs.set_u32(off::kItt, 1);
        p.bhs.set_u32(off::kCmdSn, 1);
        p.data.assign(13, 7);
        Send(p, pad);
        auto a = Answer();
        ASSERT_TRUE(a);
        // The echo must be the 13 bytes sent, so padding received may not leak into the data. On
        // the wire the answer is 76 + 16 = 92 bytes.
        EXPECT_EQ(a->data, p.data);
        EXPECT_EQ(io_.sent.back().bytes.size(), 76u + 16) << "the target pads what it sends";
        EXPECT_TRUE(core_->Refusals().empty());
    }
}

}  // namespace
}  // namespace isertgt_test
