// The iSCSI library against Debian's tgt on loopback: logins with and without CHAP,
// SCSI commands and their data, sense data as sg3_utils decodes it, task management,
// logout and discovery.
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "../iscsi/driver_stand_ins.h"
#include "child_process.h"
#include "initiator_harness.h"
#include "iscsi/control_pdus.h"
#include "iscsi/login.h"
#include "tgt_target.h"

namespace iscsi_test {
namespace {

// One secret for each direction: the initiator proves itself as kChapUser with kInitiatorSecret,
// the target as kTargetChapName with kTargetSecret.
constexpr char kTargetSecret[] = "target-secret-2026";
constexpr char kInitiatorSecret[] = "initiator-secret-26";
constexpr char kChapUser[] = "g7-initiator";
constexpr char kTargetChapName[] = "g7-target";

// The quoted form the CHAP items take: user and pw give "user":"pw".
std::string Pair(const std::string& name, const std::string& secret) { return "\"" + name + "\":\"" + secret + "\""; }

// A READ(10) command block: the block address big-endian in bytes 2 to 5, the block count in bytes
// 7 and 8. Address 0x12345 becomes 00 01 23 45.
std::vector<UCHAR> Read10(ULONG lba, USHORT blocks)
{
    return {0x28, 0, UCHAR(lba >> 24), UCHAR(lba >> 16), UCHAR(lba >> 8), UCHAR(lba), 0, UCHAR(blocks >> 8),
            UCHAR(blocks), 0};
}

// WRITE(10) has the same layout as READ(10), so only the operation code changes.
std::vector<UCHAR> Write10(ULONG lba, USHORT blocks)
{
    std::vector<UCHAR> cdb = Read10(lba, blocks);
    cdb[0] = 0x2a;
    return cdb;
}

// Has to be the last use of the initiator, since Finish frees the session and node. Findings are
// non-fatal failures, so one run reports them all.
void ExpectCleanFinish(Initiator& initiator)
{
    const auto findings = initiator.Finish();
    for (const auto& finding : findings)
        ADD_FAILURE() << finding;
}

TEST(TgtLogin, AuthMethodNoneReachesTheFullFeaturePhase)
{
    TgtTarget target;
    G7_START_TGT_OR_SKIP(target);
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=None"}, &message), 0) << message;
    ASSERT_EQ(initiator.Login(target.port(), target.target_name()), 0);
    EXPECT_EQ(initiator.connection()->state, ISCSI_CONN_STATE_FULL_FEATURE);
    // The target assigns the session handle during login; zero would mean that it never did.
    EXPECT_NE(initiator.session()->tsih, 0);
    EXPECT_GE(initiator.connection()->send_limit, 512u);
    // With a limit that is a multiple of four, a PDU filled to the limit needs no padding.
    EXPECT_EQ(initiator.connection()->send_limit % 4, 0u);
    // tgt answers the iSER data segment keys on a TCP portal too: TargetRecvDataSegmentLength
    // sets the send limit (held to the transport's 11976) and InitiatorRecvDataSegmentLength
    // the immediate data, so writes here carry 8192 bytes of immediate data.
    const std::string& keys = initiator.endpoint().login_text_received();
    // Each key=value pair in login text ends with a NUL. Searching with it matches the whole
    // value, not just the start of a longer one.
    EXPECT_NE(keys.find(std::string("RDMAExtensions=No") + '\0'), std::string::npos);
    EXPECT_EQ(initiator.connection()->initiator_recv_segment_length, 8192u);
    EXPECT_EQ(initiator.connection()->send_limit, 11976u);
    EXPECT_NE(initiator.session()->options & ISCSI_SESSION_OPT_IMMEDIATE_DATA, 0u);
    // Holds when cmd_sn is at most max_cmd_sn, in serial arithmetic that survives wrapping. With
    // both at 5, 6 is after 5 and one command may go; with cmd_sn at 6 the window is closed.
    EXPECT_TRUE(iscsi_sn_after(initiator.session()->max_cmd_sn + 1, initiator.session()->cmd_sn))
        << "the target opened a command window";
    ExpectCleanFinish(initiator);
}

// The target has both accounts in every case; only the initiator's items vary. The last two cases
// fail on opposite sides, the target refusing the initiator and the initiator refusing the target,
// yet Login returns the same code.
TEST(TgtLogin, ChapOneWayMutualAndAWrongSecret)
{
    const struct {
        const char* what;
        const char* policy;
        const char* initiator_secret;
        const char* target_secret;  // what the initiator expects of the target
        int result;
    } cases[] = {
        {"one-way", "Oneway", kInitiatorSecret, nullptr, 0},
        {"mutual", "Mutual", kInitiatorSecret, kTargetSecret, 0},
        {"wrong initiator secret", "Oneway", "not-the-secret-26", nullptr, ISCSI_LOGIN_AUTH_FAILED},
        {"target proves a wrong secret", "Mutual", kInitiatorSecret, "another-secret-99", ISCSI_LOGIN_AUTH_FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TgtOptions options;
        options.incoming = TgtAccount{kChapUser, kInitiatorSecret};
        options.outgoing = TgtAccount{kTargetChapName, kTargetSecret};
        TgtTarget target(options);
        G7_START_TGT_OR_SKIP(target);
        Initiator initiator;
        std::vector<std::string> items = {"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair(kChapUser, c.initiator_secret),
                                          std::string("Auth_CHAP_Policy=") + c.policy};
        if (c.target_secret != nullptr)
            items.push_back("Auth_CHAP_Target=" + Pair(kTargetChapName, c.target_secret));
        std::string message;
        ASSERT_EQ(initiator.Configure(items, &message), 0) << message;
        // Not an ASSERT, so that after a wrong result the leftovers are still checked by
        // ExpectCleanFinish, which runs for refused logins too.
        EXPECT_EQ(initiator.Login(target.port(), target.target_name()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(initiator.connection()->state, ISCSI_CONN_STATE_FULL_FEATURE);
            // Of the offered CHAP_A=5,7 tgt takes MD5.
            EXPECT_NE(initiator.endpoint().login_text_received().find(std::string("CHAP_A=5") + '\0'),
                      std::string::npos);
            EXPECT_EQ(initiator.ClearUnitAttention(), 0);
            std::vector<UCHAR> capacity(8);
            // READ CAPACITY(10) shows that the session carries data after CHAP, not merely that
            // the login ended well.
            const CommandResult read = initiator.Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ISCSI_SCMD_READ,
                                                         capacity.data(), 8);
            EXPECT_EQ(read.rv, 0);
            EXPECT_EQ(read.scsi_status, 0);
        }
        ExpectCleanFinish(initiator);
    }
}

// tgt does not take a login text in several PDUs the standard way: it answers the first
// chunk (C set) with its answers to the keys that chunk holds instead of an empty
// response, which answers a request the initiator has not finished. The initiator ends
// such a login at once with a protocol error, sends nothing more and leaves nothing
// behind, rather than merge answers to half a text.
TEST(TgtLogin, AnAnswerToHalfALoginTextEndsTheLogin)
{
    TgtTarget target;
    G7_START_TGT_OR_SKIP(target);
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=None"}, &message), 0) << message;
    // Leaves 128 bytes of data for each PDU, too few for the login text, which therefore has to be
    // split.
    initiator.SetSocketSendSize(ISCSI_LOGIN_HEADER_ROOM + 128);
    EXPECT_EQ(initiator.Login(target.port(), target.target_name()), -26);
    EXPECT_EQ(initiator.endpoint().pdus_sent(), 1u) << "the first chunk only";
    // The endpoint counts and records the response before the library rejects it, so both this
    // count and the text below are available after the failed login.
    EXPECT_EQ(initiator.endpoint().pdus_received(), 1u);
    EXPECT_NE(initiator.endpoint().login_text_received().find(std::string("HeaderDigest=None") + '\0'),
              std::string::npos)
        << "tgt answered the keys of the first chunk";
    bool logged = false;
    for (const auto& e : EventLog())
        logged = logged || e.text.find("short of its end") != std::string::npos;
    EXPECT_TRUE(logged);
    // The rejected response must still settle the login request it answered, or that request would
    // stay outstanding.
    EXPECT_EQ(initiator.connection()->login_outstanding, 0u);
    ExpectCleanFinish(initiator);
}

// Gives each test its own target and a logged-in session whose unit attention is already taken, so
// the first command's status is its own. target_ is declared first and so destroyed last, after
// the initiator that talks to it.
class TgtSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        G7_START_TGT_OR_SKIP(target_);
        std::string message;
        ASSERT_EQ(initiator_.Configure({"AuthMethod=None"}, &message), 0) << message;
        ASSERT_EQ(initiator_.Login(target_.port(), target_.target_name()), 0);
        ASSERT_EQ(initiator_.ClearUnitAttention(), 0);
    }
    // Runs even when SetUp failed or skipped, so Finish also meets an initiator that never logged
    // in.
    void TearDown() override { ExpectCleanFinish(initiator_); }

    TgtTarget target_;
    Initiator initiator_;
};

TEST_F(TgtSessionTest, InquiryAndReadCapacity)
{
    std::vector<UCHAR> inquiry(96, 0);
    // Byte 4 is the allocation length and has to agree with the 96-byte buffer.
    CommandResult result = initiator_.Command({0x12, 0, 0, 0, 96, 0}, ISCSI_SCMD_READ, inquiry.data(), 96);
    ASSERT_EQ(result.rv, 0);
    EXPECT_EQ(result.scsi_status, 0);
    EXPECT_EQ(inquiry[0] & 0x1f, 0) << "direct-access block device";
    // The vendor identification starts at byte 8; tgt fills in IET.
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.begin() + 11), "IET");

    std::vector<UCHAR> capacity(8, 0);
    result = initiator_.Command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ISCSI_SCMD_READ, capacity.data(), 8);
    ASSERT_EQ(result.rv, 0);
    EXPECT_EQ(result.scsi_status, 0);
    // READ CAPACITY returns the address of the last block, not the number of blocks: a LUN of 1
    // MiB would answer 2047. The block length follows in bytes 4 to 7.
    EXPECT_EQ(iscsi_get_be32(capacity.data()), target_.options().lun_bytes / 512 - 1);
    EXPECT_EQ(iscsi_get_be32(capacity.data() + 4), 512u);
}

TEST_F(TgtSessionTest, WriteThenReadMatchesTheBackingStore)
{
    // A fixed seed gives the same data on every run, so a failure can be repeated.
    std::mt19937 random(7);
    ULONG lba = 8;
    // 512 and 4096 fit into the 8192 bytes of immediate data, 8704 is one block beyond them, and
    // the larger sizes need several Data-Out PDUs.
    for (ULONG size : {512u, 4096u, 8192u + 512u, 65536u, 262144u + 4096u, 1u << 20}) {
        SCOPED_TRACE(size);
        std::vector<UCHAR> data(size);
        for (auto& byte : data)
            byte = static_cast<UCHAR>(random());
        const USHORT blocks = static_cast<USHORT>(size / 512);
        CommandResult result = initiator_.Command(Write10(lba, blocks), ISCSI_SCMD_WRITE, data.data(), size);
        ASSERT_EQ(result.rv, 0);
        EXPECT_EQ(result.scsi_status, 0);
        EXPECT_EQ(result.flags & (ISCSI_SCMD_UNDERFLOW | ISCSI_SCMD_OVERFLOW), 0u);
        // Compares with what the target stored, without the read path; an error that writing and
        // reading share would cancel out in the comparison below.
        EXPECT_EQ(target_.ReadBacking(uint64_t(lba) * 512, size), data) << "backing store differs";

        std::vector<UCHAR> back(size, 0);
        result = initiator_.Command(Read10(lba, blocks), ISCSI_SCMD_READ, back.data(), size);
        ASSERT_EQ(result.rv, 0);
        EXPECT_EQ(result.scsi_status, 0);
        EXPECT_EQ(back, data);
        // Each size gets fresh blocks, starting at 8, 9, 17, 34, 162 and 682. The last write ends
        // before block 2730, so the LUN must hold at least that many.
        lba += blocks;
    }
}

TEST_F(TgtSessionTest, ReadBeyondTheLastBlockReturnsSenseThatSgDecodeSenseNames)
{
    const ULONG blocks = target_.options().lun_bytes / 512;
    std::vector<UCHAR> buffer(512);
    // The last valid address is blocks - 1, so this one lies 17 blocks past it.
    const CommandResult result = initiator_.Command(Read10(blocks + 16, 1), ISCSI_SCMD_READ, buffer.data(), 512);
    ASSERT_EQ(result.rv, 0);
    EXPECT_EQ(result.scsi_status, 0x02) << "CHECK CONDITION";
    EXPECT_NE(result.flags & ISCSI_SCMD_SENSE, 0u);
    // In fixed-format sense data the additional code and its qualifier are bytes 12 and 13, so the
    // decoder needs at least 14 bytes.
    ASSERT_GE(result.sense.size(), 14u);
    if (!ProgramInstalled("sg_decode_sense"))
        GTEST_SKIP() << "sg3-utils is not installed";
    std::vector<std::string> argv = {"sg_decode_sense"};
    // Each sense byte becomes an argument of its own, in two hex digits: 0x05 is passed as 05.
    for (UCHAR byte : result.sense) {
        char hex[4];
        snprintf(hex, sizeof(hex), "%02x", byte);
        argv.push_back(hex);
    }
    const ProcessResult decoded = RunProcess(argv);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    EXPECT_NE(decoded.output.find("Illegal Request"), std::string::npos) << decoded.output;
    EXPECT_NE(decoded.output.find("Logical block address out of range"), std::string::npos) << decoded.output;
}

TEST_F(TgtSessionTest, AbortTaskAndLunReset)
{
    std::vector<UCHAR> buffer(512);
    ASSERT_EQ(initiator_.Command(Read10(0, 1), ISCSI_SCMD_READ, buffer.data(), 512).rv, 0);
    // The read is done: the target answers that the task is gone (or the abort completed).
    const ULONG last_tag = initiator_.session()->tag_counter;
    // cmd_sn is the number the next command will take, so one less refers to the finished read.
    CommandResult abort = initiator_.TaskManagement(ISCSI_TMF_ABORT_TASK, 1, last_tag, initiator_.session()->cmd_sn - 1);
    ASSERT_EQ(abort.rv, 0);
    // 0 is function complete, 1 is task does not exist.
    EXPECT_TRUE(abort.response == 0 || abort.response == 1) << int(abort.response);

    // A LUN reset refers to no single task, hence the reserved tag and a zero command number.
    CommandResult reset = initiator_.TaskManagement(ISCSI_TMF_LOGICAL_UNIT_RESET, 1, ISCSI_NO_TAG, 0);
    ASSERT_EQ(reset.rv, 0);
    EXPECT_EQ(reset.response, 0) << "function complete";

    // The session goes on after the reset, once its unit attention is taken.
    EXPECT_EQ(initiator_.ClearUnitAttention(), 0);
    const CommandResult read = initiator_.Command(Read10(0, 1), ISCSI_SCMD_READ, buffer.data(), 512);
    EXPECT_EQ(read.rv, 0);
    EXPECT_EQ(read.scsi_status, 0);
}

TEST_F(TgtSessionTest, LogoutEndsTheSession)
{
    ASSERT_EQ(initiator_.Logout(), 0);
    EXPECT_EQ(initiator_.connection()->state, ISCSI_CONN_STATE_LOGOUT);
    EXPECT_EQ(initiator_.connection()->logout_outstanding, 0u);
    // The target closes its side after the Logout Response.
    UCHAR opcode = 0;
    // A time-out here would mean that the target had kept the connection open.
    EXPECT_EQ(initiator_.endpoint().ReceiveOne(&opcode), TcpEndpoint::kPeerClosed);
}

TEST(TgtWrite, WithoutImmediateDataEveryByteGoesOnR2t)
{
    TgtTarget target;
    G7_START_TGT_OR_SKIP(target);
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=None", "ImmediateData=No"}, &message), 0) << message;
    ASSERT_EQ(initiator.Login(target.port(), target.target_name()), 0);
    EXPECT_EQ(initiator.session()->options & ISCSI_SESSION_OPT_IMMEDIATE_DATA, 0u);
    ASSERT_EQ(initiator.ClearUnitAttention(), 0);
    std::vector<UCHAR> data(300 * 1024);
    std::iota(data.begin(), data.end(), 3);
    // Taken after the login and the unit attention commands, so that the difference below covers
    // this write alone.
    const ULONG sent_before = initiator.endpoint().pdus_sent();
    const CommandResult result =
        initiator.Command(Write10(100, static_cast<USHORT>(data.size() / 512)), ISCSI_SCMD_WRITE, data.data(),
                          static_cast<ULONG>(data.size()));
    ASSERT_EQ(result.rv, 0);
    EXPECT_EQ(result.scsi_status, 0);
    EXPECT_EQ(target.ReadBacking(100 * 512, static_cast<uint32_t>(data.size())), data);
    // The command alone, then Data-Out of at most the send limit for every R2T.
    const ULONG send_limit = initiator.connection()->send_limit;
    // A lower bound, as each R2T's data may end in a short PDU. At a send limit of 11976, 307200
    // bytes need 26 Data-Out PDUs, so at least 27 with the command.
    EXPECT_GE(initiator.endpoint().pdus_sent() - sent_before, 1 + (data.size() + send_limit - 1) / send_limit);
    ExpectCleanFinish(initiator);
}

TEST(TgtDiscovery, SendTargetsListsTheTarget)
{
    TgtTarget target;
    G7_START_TGT_OR_SKIP(target);
    Initiator initiator;
    std::string message;
    ASSERT_EQ(initiator.Configure({"AuthMethod=None"}, &message), 0) << message;
    // The empty target name asks for a Discovery session, the kind SendTargets needs.
    ASSERT_EQ(initiator.Login(target.port(), ""), 0);
    std::string text;
    ASSERT_EQ(initiator.SendTargets(&text), 0);
    EXPECT_NE(text.find(std::string("TargetName=") + target.target_name() + '\0'), std::string::npos) << text;
    // Searched without a closing NUL, because a portal group tag may follow the port.
    EXPECT_NE(text.find("TargetAddress=127.0.0.1:" + std::to_string(target.port())), std::string::npos) << text;
    ASSERT_FALSE(SendTargetsReplies().empty());
    // The length reported to the driver's callback has to cover the same text that the endpoint
    // collected.
    EXPECT_EQ(SendTargetsReplies().back().length, text.size());
    ExpectCleanFinish(initiator);
}

}  // namespace
}  // namespace iscsi_test
