// The same scripts, run by the iSCSI library's TCP test endpoint, at the target's TCP
// portal and at Debian's tgt: where RFC 7143 (and SBC for the sense) fixes the answer,
// the two must give the same one: the login's outcome with no authentication and with a
// wrong CHAP secret, the status of INQUIRY and READ CAPACITY, data written by immediate
// data and R2T read back whole, the sense of a read past the last block, a logical unit
// reset, SendTargets naming the target, and the logout.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "../iscsi/driver_stand_ins.h"
#include "initiator_harness.h"
#include "iscsi/control_pdus.h"
#include "iscsi/login.h"
#include "tcp_face.h"
#include "tgt_target.h"

namespace {

using namespace iscsi_test;

constexpr char kTargetName[] = "iqn.2026-12.test.g7:disk1";
constexpr uint32_t kLunBytes = 8u << 20;
constexpr char kChapUser[] = "g7-initiator";
constexpr char kChapSecret[] = "initiator-secret-26";

std::vector<UCHAR> Rw10(UCHAR op, ULONG lba, USHORT blocks)
{
    return {op, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
            UCHAR(blocks), 0};
}

// What one run of the scripts saw.
struct Observed {
    int login = -99;
    UCHAR inquiry = 0xff;
    UCHAR capacity = 0xff;
    ULONG last_block = 0;
    ULONG block_size = 0;
    UCHAR write = 0xff;
    UCHAR read = 0xff;
    bool read_back_whole = false;
    UCHAR beyond = 0xff;
    UCHAR sense_key = 0xff;
    UCHAR asc = 0xff;
    UCHAR reset = 0xff;
    int logout = -99;
    bool discovery_names_target = false;
    int wrong_secret_login = -99;
};

void RunSession(uint16_t port, Observed* o)
{
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=None"}, &message), 0) << message;
    o->login = initiator.Login(port, kTargetName);
    ASSERT_EQ(o->login, 0);
    ASSERT_EQ(initiator.ClearUnitAttention(), 0);
    std::vector<UCHAR> inquiry(96, 0);
    o->inquiry = initiator.Command({0x12, 0, 0, 0, 96, 0}, ISCSI_SCMD_READ, inquiry.data(), 96).scsi_status;
    std::vector<UCHAR> capacity(8, 0);
    o->capacity = initiator.Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ISCSI_SCMD_READ, capacity.data(), 8).scsi_status;
    o->last_block = ULONG(capacity[0]) << 24 | ULONG(capacity[1]) << 16 | ULONG(capacity[2]) << 8 | capacity[3];
    o->block_size = ULONG(capacity[4]) << 24 | ULONG(capacity[5]) << 16 | ULONG(capacity[6]) << 8 | capacity[7];
    // 300 KiB: immediate data, then R2Ts for the rest.
    std::vector<UCHAR> data(300 * 1024);
    std::iota(data.begin(), data.end(), 11);
    const USHORT blocks = USHORT(data.size() / 512);
    o->write = initiator.Command(Rw10(0x2a, 64, blocks), ISCSI_SCMD_WRITE, data.data(), ULONG(data.size())).scsi_status;
    std::vector<UCHAR> back(data.size(), 0);
    o->read = initiator.Command(Rw10(0x28, 64, blocks), ISCSI_SCMD_READ, back.data(), ULONG(back.size())).scsi_status;
    o->read_back_whole = back == data;
    std::vector<UCHAR> one(512);
    const CommandResult beyond = initiator.Command(Rw10(0x28, kLunBytes / 512 + 16, 1), ISCSI_SCMD_READ, one.data(), 512);
    o->beyond = beyond.scsi_status;
    if (beyond.sense.size() >= 14) {
        o->sense_key = beyond.sense[2] & 0x0f;
        o->asc = beyond.sense[12];
    }
    o->reset = initiator.TaskManagement(ISCSI_TMF_LOGICAL_UNIT_RESET, 1, ISCSI_NO_TAG, 0).response;
    (void)initiator.ClearUnitAttention();
    o->logout = initiator.Logout();
    for (const auto& finding : initiator.Finish()) ADD_FAILURE() << finding;
}

void RunDiscovery(uint16_t port, Observed* o)
{
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=None"}, &message), 0) << message;
    ASSERT_EQ(initiator.Login(port, ""), 0);
    std::string text;
    ASSERT_EQ(initiator.SendTargets(&text), 0);
    o->discovery_names_target = text.find(std::string("TargetName=") + kTargetName + '\0') != std::string::npos;
    for (const auto& finding : initiator.Finish()) ADD_FAILURE() << finding;
}

void RunWrongSecret(uint16_t port, Observed* o)
{
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=CHAP",
                                   std::string("Auth_CHAP_Initiator=\"") + kChapUser + "\":\"not-the-secret-26\"",
                                   "Auth_CHAP_Policy=Oneway"},
                                  &message),
              0)
        << message;
    o->wrong_secret_login = initiator.Login(port, kTargetName);
    for (const auto& finding : initiator.Finish()) ADD_FAILURE() << finding;
}

isertgt::TargetConfig FaceConfig(bool chap)
{
    isertgt::TargetConfig c;
    c.name = kTargetName;
    c.luns = {{1, kLunBytes / 512}};
    c.chap = chap;
    c.initiators = {{kChapUser, kChapSecret}};
    return c;
}

// Login texts longer than one PDU, both ways, at the target's TCP portal: the
// initiator's text goes chunk by chunk, each after the target's empty answer to the one
// before (a chunk sent before that answer ends the login), and the target's long answers
// come in parts the initiator asks for with empty requests. A large CHAP challenge makes
// the security stage's texts long too.
TEST(IserTargetOverTcp, LoginTextsLongerThanOnePduGoInParts)
{
    const struct {
        const char* what;
        ULONG socket_send_size;         // the initiator's chunks: this less the header room
        size_t login_response_segment;  // the target's parts
        bool chap;
        bool chunks;  // the initiator's text went in several requests
        bool parts;   // the target's answers went in several responses
    } cases[] = {
        {"initiator text in chunks", ISCSI_LOGIN_HEADER_ROOM + 64, 8192, false, true, false},
        {"target answer in parts", 0, 24, false, false, true},
        {"both ways with a long CHAP challenge", ISCSI_LOGIN_HEADER_ROOM + 100, 96, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        isertgt::TargetConfig config = FaceConfig(c.chap);
        config.login_response_segment = c.login_response_segment;
        config.challenge_length = 1024;
        isertgt::TcpFace face(config);
        ASSERT_TRUE(face.Start());
        {
            Initiator initiator;
            std::string message;
            const std::vector<std::string> items =
                c.chap ? std::vector<std::string>{"AuthMethod=CHAP",
                                                  std::string("Auth_CHAP_Initiator=\"") + kChapUser + "\":\"" +
                                                      kChapSecret + "\"",
                                                  "Auth_CHAP_Policy=Oneway"}
                       : std::vector<std::string>{"AuthMethod=None"};
            ASSERT_EQ(initiator.Configure(items, &message), 0) << message;
            initiator.SetSocketSendSize(c.socket_send_size);
            ASSERT_EQ(initiator.Login(face.port(), kTargetName), 0);
            EXPECT_EQ(initiator.connection()->state, ISCSI_CONN_STATE_FULL_FEATURE);
            EXPECT_EQ(initiator.ClearUnitAttention(), 0);
            EXPECT_EQ(initiator.Logout(), 0);
            for (const auto& finding : initiator.Finish()) ADD_FAILURE() << finding;
        }
        face.Stop();
        for (const isertgt::Refusal& r : face.core().Refusals()) ADD_FAILURE() << r.kind << ": " << r.detail;
        EXPECT_EQ(face.core().FullFeatureLogins(), 1);
        int continued_requests = 0, continued_responses = 0;
        for (const isertgt::WireMessage& m : face.core().Wire()) {
            const uint8_t op = m.bytes[isertgt::kIserHeaderSize] & 0x3f;
            const bool more = (m.bytes[isertgt::kIserHeaderSize + 1] & isertgt::kLoginContinue) != 0;
            continued_requests += !m.from_target && op == isertgt::kLoginRequest && more;
            continued_responses += m.from_target && op == isertgt::kLoginResponse && more;
        }
        EXPECT_EQ(continued_requests > 1, c.chunks) << continued_requests;
        EXPECT_EQ(continued_responses > 1, c.parts) << continued_responses;
    }
}

TEST(IserTargetAgainstTgt, TheSameScriptsGetTheSameAnswers)
{
    if (!TgtTarget::Installed()) GTEST_SKIP() << "tgt (tgtd, tgtadm) is not installed";
    Observed ours, theirs;
    {
        isertgt::TcpFace face(FaceConfig(false));
        ASSERT_TRUE(face.Start());
        face.core().SetSendWithInvalidate(false);
        {
            SCOPED_TRACE("the target's TCP portal");
            RunSession(face.port(), &ours);
            RunDiscovery(face.port(), &ours);
        }
        for (const isertgt::Refusal& r : face.core().Refusals()) ADD_FAILURE() << r.kind << ": " << r.detail;
        int r2ts = 0, data_ins = 0;
        for (const isertgt::WireMessage& m : face.core().Wire()) {
            const uint8_t op = m.bytes[isertgt::kIserHeaderSize] & 0x3f;
            r2ts += m.from_target && op == isertgt::kR2t;
            data_ins += m.from_target && op == isertgt::kDataIn;
        }
        EXPECT_GT(r2ts, 0) << "the write went by R2T";
        EXPECT_GT(data_ins, 1) << "the read came in Data-In PDUs";
        isertgt::TcpFace chap(FaceConfig(true));
        ASSERT_TRUE(chap.Start());
        RunWrongSecret(chap.port(), &ours);
    }
    {
        TgtTarget target;
        ASSERT_TRUE(target.Start()) << target.error();
        SCOPED_TRACE("tgt");
        RunSession(target.port(), &theirs);
        RunDiscovery(target.port(), &theirs);
    }
    {
        TgtOptions options;
        options.incoming = TgtAccount{kChapUser, kChapSecret};
        TgtTarget target(options);
        ASSERT_TRUE(target.Start()) << target.error();
        RunWrongSecret(target.port(), &theirs);
    }
    EXPECT_EQ(ours.login, 0);
    EXPECT_EQ(ours.login, theirs.login);
    EXPECT_EQ(ours.inquiry, theirs.inquiry);
    EXPECT_EQ(ours.capacity, theirs.capacity);
    EXPECT_EQ(ours.last_block, theirs.last_block);
    EXPECT_EQ(ours.block_size, theirs.block_size);
    EXPECT_EQ(ours.write, 0);
    EXPECT_EQ(ours.write, theirs.write);
    EXPECT_EQ(ours.read, theirs.read);
    EXPECT_TRUE(ours.read_back_whole);
    EXPECT_EQ(ours.read_back_whole, theirs.read_back_whole);
    EXPECT_EQ(ours.beyond, 0x02);
    EXPECT_EQ(ours.beyond, theirs.beyond);
    EXPECT_EQ(ours.sense_key, theirs.sense_key);
    EXPECT_EQ(ours.asc, theirs.asc);
    EXPECT_EQ(ours.reset, theirs.reset);
    EXPECT_EQ(ours.logout, theirs.logout);
    EXPECT_TRUE(ours.discovery_names_target);
    EXPECT_EQ(ours.discovery_names_target, theirs.discovery_names_target);
    EXPECT_EQ(ours.wrong_secret_login, ISCSI_LOGIN_AUTH_FAILED);
    EXPECT_EQ(ours.wrong_secret_login, theirs.wrong_secret_login);
}

}  // namespace
