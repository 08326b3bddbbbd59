// CHAP: the initiator against the library's own target side, hand-made target messages
// for the initiator's checks, the target's checks, configuration rules, and secrets kept
// out of every text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth_exchange.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/trace.h"
#include "iscsi/chap.h"

namespace {

using iscsi_test::AuthSide;
using iscsi_test::Exchange;
using iscsi_test::HasKey;
using iscsi_test::Items;
using iscsi_test::RunExchange;
using iscsi_test::ValueOf;

// Runs CHAP logins within one process and checks results, traces and the keys sent. Some tests let
// two AuthSide objects answer each other through RunExchange; others feed one side hand-written
// text, with Begin or Challenge bringing it to the message under test. The configuration helpers
// give both sides matching name and secret pairs, so a test breaks a login by changing one of
// them. Between two Receive calls a test draws Outgoing, as a login would send its keys before the
// next message arrives. The last tests work on the node and the pair queue without a login.
constexpr char kInitiatorName[] = "iqn.2024-01.com.example:host1";
constexpr char kTargetName[] = "iqn.2024-01.com.example:disk1";
constexpr char kInitiatorSecret[] = "initiator-secret-1";
constexpr char kTargetSecret[] = "target-secret-22";

// Gives the quoted form the pair keys require: Pair("n", "123456") is "n":"123456" with the quotes
// in the text. Nothing is escaped, so a quote inside a name or secret would end it early.
std::string Pair(const std::string& name, const std::string& secret) { return "\"" + name + "\":\"" + secret + "\""; }

// Configuration of an initiator that knows its own secret and, for mutual CHAP, the
// target's.
std::string InitiatorConfig(const char* policy, const std::string& target_secret = kTargetSecret,
                            const std::string& extra = "")
{
    std::string text = Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair(kInitiatorName, kInitiatorSecret),
                              "Auth_CHAP_Target=" + Pair(kTargetName, target_secret),
                              std::string("Auth_CHAP_Policy=") + policy});
    // `extra` is itself Items text, so it can follow directly as further items.
    return extra.empty() ? text : text + extra;
}

// The mirror image of InitiatorConfig: here Auth_CHAP_Target is the side's own pair and
// Auth_CHAP_Initiator the one it checks against. A different `initiator_secret` makes the target
// refuse the initiator's response, just as a different `target_secret` there makes the initiator
// refuse the target's.
std::string TargetConfig(const char* policy, const std::string& initiator_secret = kInitiatorSecret,
                         const std::string& extra = "")
{
    std::string text = Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair(kTargetName, kTargetSecret),
                              "Auth_CHAP_Initiator=" + Pair(kInitiatorName, initiator_secret),
                              std::string("Auth_CHAP_Policy=") + policy});
    return extra.empty() ? text : text + extra;
}

// Bytes of a binary value text ("0x..." or "0b..."), through the library's decoder.
std::vector<UCHAR> Bytes(const std::string& text)
{
    iscsi_value* v = iscsi_value_alloc();
    std::string copy = text;
    std::vector<UCHAR> bytes;
    // The decoder leaves the bytes in buffers[0] and their number in numbers[0]. They are copied
    // out because the value is freed below. A failed decode gives an empty vector, so the callers'
    // size checks fail.
    if (v != nullptr && kv_decode_encoded_numeric(1, copy.data(), v, nullptr, 0) == 0)
        bytes.assign(v->buffers[0], v->buffers[0] + v->numbers[0]);
    iscsi_value_free(v, nullptr);
    return bytes;
}

// Lower-case digits, since the MD5 test compares this text directly with the library's own CHAP_R:
// the bytes 0x01 and 0xAB give "0x01ab".
std::string Hex(const std::vector<UCHAR>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (UCHAR b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

class IscsiChapTest : public ::testing::Test {
protected:
    // Sides that are locals of a test are gone by now. A fixture that keeps one as a member has to
    // free it before calling this.
    void TearDown() override { EXPECT_TRUE(machine_.Shutdown().empty()); }

    size_t Traced(const char* text) { return g7::TraceCount(machine_, text); }

    // No trace record holds any of the texts.
    void ExpectNotTraced(std::initializer_list<std::string> texts)
    {
        for (const g7::TraceRecord& r : g7::TraceRecords(machine_)) {
            for (const std::string& t : texts)
                EXPECT_EQ(r.text.find(t), std::string::npos) << r.text;
        }
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

// ---------------------------------------------------------------------------
// The initiator against the library's target side.

struct LoopbackCase {
    const char* name;
    const char* policy;
    bool sha1;                 // the initiator's CHAP_A offer is cut to 7 on its way
    // Bytes in a decoded CHAP_R: 16 for MD5, 20 for SHA-1.
    ULONG response_length;
    // Text, because it goes into the configuration as it stands; the size check converts it with
    // strtoul.
    const char* challenge_length;  // Auth_CHAP_ChallengeLength of both sides
};

constexpr LoopbackCase kLoopbackCases[] = {
    {"oneway md5", "Oneway", false, 16, "16"},
    {"oneway sha1", "Oneway", true, 20, "16"},
    {"mutual md5", "Mutual", false, 16, "32"},
    {"mutual sha1", "Mutual", true, 20, "1024"},
};

// One round is two messages, so the indexes below are fixed: 0 and 1 settle AuthMethod, 2 offers
// the algorithms and 3 brings the challenge, 4 carries the initiator's response and 5 the target's
// answer to it, empty in one-way CHAP.
TEST_F(IscsiChapTest, InitiatorAgainstLibraryTarget)
{
    for (const LoopbackCase& c : kLoopbackCases) {
        SCOPED_TRACE(c.name);
        const std::string length = std::string("Auth_CHAP_ChallengeLength=") + c.challenge_length;
        AuthSide initiator(ISCSI_ROLE_INITIATOR);
        AuthSide target(ISCSI_ROLE_TARGET);
        ASSERT_EQ(initiator.Configure(InitiatorConfig(c.policy, kTargetSecret, Items({length}))), 0)
            << initiator.config_message();
        ASSERT_EQ(target.Configure(TargetConfig(c.policy, kInitiatorSecret, Items({length}))), 0)
            << target.config_message();

        // The initiator offers "5,7" and the target takes the first, so the offer is cut to 7 in
        // transit to reach SHA-1. The 10 below is the length of "CHAP_A=5,7". A failed ASSERT in
        // here leaves just the lambda, and the exchange goes on.
        const Exchange ex = RunExchange(initiator, target, [&](size_t index, std::string& m) {
            if (c.sha1 && index == 2) {
                const size_t at = m.find("CHAP_A=5,7");
                ASSERT_NE(at, std::string::npos);
                m.replace(at, 10, "CHAP_A=7");
            }
        });
        EXPECT_EQ(ex.initiator, 0);
        EXPECT_EQ(ex.target, 0);
        EXPECT_TRUE(initiator.Done());
        EXPECT_TRUE(target.Done());
        ASSERT_GE(ex.messages.size(), 6u);

        EXPECT_EQ(ValueOf(ex.messages[0], "AuthMethod"), "CHAP");
        EXPECT_EQ(ValueOf(ex.messages[1], "AuthMethod"), "CHAP");
        // The stored message is the rewritten one, since the hook edits the string inside
        // Exchange::messages; hence "7" and not the initiator's own text.
        EXPECT_EQ(ValueOf(ex.messages[2], "CHAP_A"), c.sha1 ? "7" : "5,7");
        EXPECT_EQ(ValueOf(ex.messages[3], "CHAP_A"), c.sha1 ? "7" : "5");
        const std::string challenge = ValueOf(ex.messages[3], "CHAP_C");
        EXPECT_EQ(challenge.substr(0, 2), "0b");  // the target side's challenges are base64
        EXPECT_EQ(Bytes(challenge).size(), strtoul(c.challenge_length, nullptr, 10));

        EXPECT_EQ(ValueOf(ex.messages[4], "CHAP_N"), kInitiatorName);
        const std::string response = ValueOf(ex.messages[4], "CHAP_R");
        EXPECT_EQ(response.substr(0, 2), "0b");  // in the challenge's encoding
        EXPECT_EQ(Bytes(response).size(), c.response_length);
        const bool mutual = std::string(c.policy) == "Mutual";
        // The initiator sends an identifier and a challenge of its own just for mutual CHAP, and
        // both must be absent otherwise.
        EXPECT_EQ(HasKey(ex.messages[4], "CHAP_I"), mutual);
        EXPECT_EQ(HasKey(ex.messages[4], "CHAP_C"), mutual);
        EXPECT_EQ(initiator.may_transit(), 1);
        if (mutual) {
            EXPECT_EQ(ValueOf(ex.messages[5], "CHAP_N"), kTargetName);
            EXPECT_EQ(Bytes(ValueOf(ex.messages[5], "CHAP_R")).size(), c.response_length);
        } else {
            EXPECT_EQ(ex.messages[5], "");
        }
        // The response text is held to the same rule as the two secrets.
        ExpectNotTraced({kInitiatorSecret, kTargetSecret, response});
    }
}

struct LoopbackFailure {
    const char* name;
    std::string initiator_config;
    std::string target_config;
    int initiator;  // expected last result of each side (1: the initiator's response went out)
    int target;
    // Null where the row asks for no particular text.
    const char* trace;  // text that must have been traced
};

TEST_F(IscsiChapTest, LoopbackFailures)
{
    const LoopbackFailure cases[] = {
        {"initiator uses a wrong secret", InitiatorConfig("Oneway"), TargetConfig("Oneway", "another-secret"), 1, -3,
         "Chap MD5 digest bad."},
        {"target knows another initiator name", InitiatorConfig("Oneway"),
         Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair(kTargetName, kTargetSecret),
                "Auth_CHAP_Initiator=" + Pair("iqn.other", kInitiatorSecret)}),
         1, -3, "Chap initiator name iqn.2024-01.com.example:host1 not found."},
        {"target answers with a wrong secret", InitiatorConfig("Mutual", "not-the-target-secret"),
         TargetConfig("Mutual"), -3, 0, "ii chap MD5 digest bad."},
        {"target name unknown to the initiator",
         Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair(kInitiatorName, kInitiatorSecret),
                "Auth_CHAP_Target=" + Pair("iqn.someone-else", kTargetSecret), "Auth_CHAP_Policy=Mutual"}),
         TargetConfig("Mutual"), -3, 0, nullptr},
        {"target requires mutual CHAP", InitiatorConfig("Oneway"), TargetConfig("Mutual"), 1, -3,
         "mutual chap required."},
        {"target without its own secret asked for mutual", InitiatorConfig("Mutual"),
         Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair(kInitiatorName, kInitiatorSecret)}), 1, -1,
         "chap target secret not provisioned."},
    };
    for (const LoopbackFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // Each expected text must be traced exactly once, so records of earlier rows are dropped.
        g7::ClearTrace(machine_);
        AuthSide initiator(ISCSI_ROLE_INITIATOR);
        AuthSide target(ISCSI_ROLE_TARGET);
        ASSERT_EQ(initiator.Configure(c.initiator_config), 0) << initiator.config_message();
        ASSERT_EQ(target.Configure(c.target_config), 0) << target.config_message();
        const Exchange ex = RunExchange(initiator, target);
        // RunExchange returns at the first negative result. When the target refuses message 4, the
        // initiator takes no further step and keeps the 1 from answering the challenge. When the
        // initiator refuses message 5, the target has already ended with 0, which is why those
        // rows pair -3 with 0.
        EXPECT_EQ(ex.initiator, c.initiator);
        EXPECT_EQ(ex.target, c.target);
        EXPECT_FALSE(initiator.Done() && target.Done());
        if (c.trace != nullptr) {
            EXPECT_EQ(Traced(c.trace), 1u);
        }
        ExpectNotTraced({kInitiatorSecret, kTargetSecret});
    }
}

TEST_F(IscsiChapTest, RandomSourceFailureStopsTheChallenge)
{
    AuthSide initiator(ISCSI_ROLE_INITIATOR);
    AuthSide target(ISCSI_ROLE_TARGET);
    ASSERT_EQ(initiator.Configure(InitiatorConfig("Mutual")), 0);
    ASSERT_EQ(target.Configure(TargetConfig("Mutual")), 0);
    // The first number is how many calls succeed before the failure. With 0 the target's first
    // draw fails; the 2 used below lets its identifier and challenge through.
    g7::InjectFault(machine_, "BCryptGenRandom", {0, 1, STATUS_UNSUCCESSFUL});
    Exchange ex = RunExchange(initiator, target);
    EXPECT_EQ(ex.target, -1);  // no challenge without random bytes

    // The first exchange was broken off halfway, so the second fault gets a new pair of sides.
    // Mutual policy matters here: without it the initiator would make no identifier, and there
    // would be no third draw to fail.
    AuthSide initiator2(ISCSI_ROLE_INITIATOR);
    AuthSide target2(ISCSI_ROLE_TARGET);
    ASSERT_EQ(initiator2.Configure(InitiatorConfig("Mutual")), 0);
    ASSERT_EQ(target2.Configure(TargetConfig("Mutual")), 0);
    // The target's identifier and challenge pass; the initiator's identifier fails.
    g7::InjectFault(machine_, "BCryptGenRandom", {2, 1, STATUS_UNSUCCESSFUL});
    ex = RunExchange(initiator2, target2);
    EXPECT_EQ(ex.initiator, -2);
}

// ---------------------------------------------------------------------------
// The initiator against hand-made target messages.

class IscsiChapInitiatorTest : public IscsiChapTest {
protected:
    // Brings a fresh initiator to the point where it offered CHAP_A.
    void Begin(const char* policy = "Oneway")
    {
        // A failed ASSERT ends this helper but not the test that called it, which would carry on
        // with a side that is not ready.
        ASSERT_EQ(side_.Configure(InitiatorConfig(policy)), 0) << side_.config_message();
        ASSERT_EQ(side_.Start(), 0);
        EXPECT_EQ(ValueOf(side_.Outgoing(), "AuthMethod"), "CHAP");
        ASSERT_EQ(side_.Receive(Items({"AuthMethod=CHAP"})), 0);
        ASSERT_EQ(ValueOf(side_.Outgoing(), "CHAP_A"), "5,7");
    }

    void TearDown() override
    {
        side_holder_.reset();  // before the machine checks for leaks
        IscsiChapTest::TearDown();
    }

    // Must be declared before side_, which is bound to the object made here. Once TearDown has
    // reset the holder, side_ refers to nothing and must not be used.
    std::unique_ptr<AuthSide> side_holder_ = std::make_unique<AuthSide>(ISCSI_ROLE_INITIATOR);
    AuthSide& side_ = *side_holder_;
};

TEST_F(IscsiChapInitiatorTest, Md5ResponseIsTheDigestOfIdSecretAndChallenge)
{
    // Identifier 1, a six-character secret and a 16-byte challenge: MD5 over 23 bytes.
    ASSERT_EQ(side_.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair("iqn.x", "secret")})), 0);
    // The steps of Begin are repeated here because this test needs its own name and secret. With
    // no policy given the node is one-way, so no target pair is needed.
    ASSERT_EQ(side_.Start(), 0);
    side_.Outgoing();
    ASSERT_EQ(side_.Receive(Items({"AuthMethod=CHAP"})), 0);
    side_.Outgoing();
    std::vector<UCHAR> challenge(16);
    for (size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<UCHAR>(0xa0 + i);
    // 1 means that the response is ready to be sent. In one-way CHAP the target's next message
    // then brings the result to 0.
    EXPECT_EQ(side_.Receive(Items({"CHAP_A=5", "CHAP_I=1", "CHAP_C=" + Hex(challenge)})), 1);
    const std::string out = side_.Outgoing();

    // The digest covers the identifier as one raw byte, the secret without its NUL, then the
    // challenge: 1 + 6 + 16 = 23. Building it here keeps the expected value independent of the
    // library's own response function.
    std::vector<UCHAR> message = {1, 's', 'e', 'c', 'r', 'e', 't'};
    message.insert(message.end(), challenge.begin(), challenge.end());
    ASSERT_EQ(message.size(), 23u);
    md5_context m;
    md5_init(&m);
    md5_update(&m, message.data(), message.size());
    std::vector<UCHAR> digest(MD5_DIGEST_LENGTH);
    md5_final(&m, digest.data());
    EXPECT_EQ(ValueOf(out, "CHAP_R"), Hex(digest));  // hexadecimal, as the challenge was
    EXPECT_EQ(ValueOf(out, "CHAP_N"), "iqn.x");
    EXPECT_TRUE(side_.Done());  // one-way: done once the response is out
}

TEST_F(IscsiChapInitiatorTest, Sha1WithBase64ChallengeAnswersIn20Base64Bytes)
{
    Begin();
    // The challenge has 24 Base64 characters with two pads, so 24 / 4 * 3 - 2 = 16 bytes. Its 0b
    // prefix is what makes the answer come back in Base64.
    EXPECT_EQ(side_.Receive(Items({"CHAP_A=7", "CHAP_I=200", "CHAP_C=0bAAECAwQFBgcICQoLDA0ODw=="})), 1);
    const std::string response = ValueOf(side_.Outgoing(), "CHAP_R");
    EXPECT_EQ(response.substr(0, 2), "0b");
    EXPECT_EQ(Bytes(response).size(), 20u);
}

struct ChallengeCase {
    const char* name;
    std::string reply;  // the target's answer to CHAP_A
    int result;
    const char* trace;
};

TEST_F(IscsiChapInitiatorTest, ChallengeStepTable)
{
    // 32 hexadecimal digits, a 16-byte challenge. In the same way the 2048 and 2050 digits below
    // are 1024 and 1025 bytes, either side of the upper limit.
    const std::string c16 = "0x" + std::string(32, 'a');
    const ChallengeCase cases[] = {
        {"challenge of 1024 bytes is answered", Items({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x" + std::string(2048, '1')}),
         1, nullptr},
        {"challenge of 1025 bytes is refused", Items({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x" + std::string(2050, '1')}),
         -26, nullptr},
        {"empty challenge is refused", Items({"CHAP_A=5", "CHAP_I=1", "CHAP_C=0x"}), -33, nullptr},
        {"algorithm other than 5 or 7", Items({"CHAP_A=6", "CHAP_I=1", "CHAP_C=" + c16}), -26, nullptr},
        {"identifier above 255 is rejected", Items({"CHAP_A=5", "CHAP_I=256", "CHAP_C=" + c16}), -1, nullptr},
        {"identifier missing", Items({"CHAP_A=5", "CHAP_C=" + c16}), -1, "ii chap challenge: bad keys"},
        {"challenge missing", Items({"CHAP_A=5", "CHAP_I=1"}), -1, "ii chap challenge: bad keys"},
        {"algorithm missing", Items({"CHAP_I=1", "CHAP_C=" + c16}), -1, "ii chap challenge: bad keys"},
        {"unexpected CHAP_N", Items({"CHAP_A=5", "CHAP_I=1", "CHAP_C=" + c16, "CHAP_N=t"}), -1,
         "ii chap challenge: bad keys"},
        {"unexpected CHAP_R", Items({"CHAP_A=5", "CHAP_I=1", "CHAP_C=" + c16, "CHAP_R=" + c16}), -1,
         "ii chap challenge: bad keys"},
        {"answer keyword for a CHAP key", Items({"CHAP_A=Reject", "CHAP_I=1", "CHAP_C=" + c16}), -1, nullptr},
    };
    for (const ChallengeCase& c : cases) {
        SCOPED_TRACE(c.name);
        g7::ClearTrace(machine_);
        // Each row needs an initiator that has just offered CHAP_A, so a new one is made per row
        // and the fixture's side_ stays unused.
        AuthSide side(ISCSI_ROLE_INITIATOR);
        ASSERT_EQ(side.Configure(InitiatorConfig("Oneway")), 0);
        ASSERT_EQ(side.Start(), 0);
        // The outgoing text is drawn though not looked at, so that the row's reply arrives after
        // the offer was sent, as in a login.
        side.Outgoing();
        ASSERT_EQ(side.Receive(Items({"AuthMethod=CHAP"})), 0);
        side.Outgoing();
        EXPECT_EQ(side.Receive(c.reply), c.result);
        if (c.trace != nullptr) {
            EXPECT_EQ(Traced(c.trace), 1u);
        }
    }
}

TEST_F(IscsiChapInitiatorTest, CHAPKeysBeforeTheOfferAreRefused)
{
    ASSERT_EQ(side_.Configure(InitiatorConfig("Oneway")), 0);
    ASSERT_EQ(side_.Start(), 0);
    side_.Outgoing();
    // CHAP's first step runs in the same call that settles the method. It finds the CHAP_A pair in
    // that message, before the initiator has offered any algorithm, and refuses it.
    EXPECT_EQ(side_.Receive(Items({"AuthMethod=CHAP", "CHAP_A=5"})), -1);
    EXPECT_EQ(Traced("ii chap start rcv 1 CHAP_A."), 1u);
}

TEST_F(IscsiChapInitiatorTest, FinalAnswerTable)
{
    const std::string c16 = "0x" + std::string(32, 'b');
    struct Case {
        const char* name;
        const char* policy;
        std::string reply;
        int result;
        const char* trace;
    } const cases[] = {
        {"one-way, nothing more", "Oneway", "", 0, nullptr},
        {"one-way, target sends a response", "Oneway", Items({"CHAP_N=" + std::string(kTargetName)}), -1,
         "ii chap response: extra target response."},
        {"challenge again", "Oneway", Items({"CHAP_I=3"}), -1, "ii chap response: bad keys"},
        {"mutual without response", "Mutual", "", -1, "ii chap response: missing target response."},
        {"mutual, 15-byte response", "Mutual",
         Items({"CHAP_N=" + std::string(kTargetName), "CHAP_R=0x" + std::string(30, 'c')}), -3,
         "ii chap MD5 digest bad."},
        {"mutual, unknown target name", "Mutual", Items({"CHAP_N=iqn.unknown", "CHAP_R=" + c16}), -3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g7::ClearTrace(machine_);
        AuthSide side(ISCSI_ROLE_INITIATOR);
        ASSERT_EQ(side.Configure(InitiatorConfig(c.policy)), 0);
        ASSERT_EQ(side.Start(), 0);
        side.Outgoing();
        ASSERT_EQ(side.Receive(Items({"AuthMethod=CHAP"})), 0);
        side.Outgoing();
        // Up to here the rows are alike: the initiator has answered a valid MD5 challenge, and
        // `reply` is what the target sends next.
        ASSERT_EQ(side.Receive(Items({"CHAP_A=5", "CHAP_I=9", "CHAP_C=" + c16})), 1);
        side.Outgoing();
        EXPECT_EQ(side.Receive(c.reply), c.result);
        // One-way CHAP counts as done once the response is out, so those rows stay done even when
        // the extra message is refused. Mutual CHAP is done after the target's response has been
        // checked, and no mutual row here passes that check.
        EXPECT_EQ(side.Done(), c.result == 0 || std::string(c.policy) == "Oneway");
        if (c.trace != nullptr) {
            EXPECT_EQ(Traced(c.trace), 1u);
        }
        if (c.result == 0) {
            EXPECT_EQ(side.Receive(""), -2);  // a further step after done
        }
    }
}

TEST_F(IscsiChapInitiatorTest, MissingLocalSecretIsReported)
{
    // Configuration and the CHAP offer both succeed with just the target's pair. The lack of a
    // secret of its own shows when a challenge asks for a response.
    ASSERT_EQ(side_.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair(kTargetName, kTargetSecret)})), 0);
    ASSERT_EQ(side_.Start(), 0);
    side_.Outgoing();
    ASSERT_EQ(side_.Receive(Items({"AuthMethod=CHAP"})), 0);
    side_.Outgoing();
    EXPECT_EQ(side_.Receive(Items({"CHAP_A=5", "CHAP_I=7", "CHAP_C=0x0102030405060708090a0b0c0d0e0f10"})), -2);
    EXPECT_EQ(Traced("ii chap initiator secret not provisioned, id 7."), 1u);
}

// ---------------------------------------------------------------------------
// The target side against hand-made initiator messages.

class IscsiChapTargetTest : public IscsiChapTest {
protected:
    // Configures the target and runs it up to its challenge; returns that message.
    std::string Challenge(AuthSide& target, const char* policy = "Oneway")
    {
        // EXPECT throughout, because ASSERT cannot be used in a function that returns a value.
        // After a failure the returned text may lack the challenge.
        EXPECT_EQ(target.Configure(TargetConfig(policy)), 0) << target.config_message();
        EXPECT_EQ(target.Receive(Items({"AuthMethod=CHAP,None"})), 0);
        EXPECT_EQ(ValueOf(target.Outgoing(), "AuthMethod"), "CHAP");
        // 7 comes first on purpose: the target takes the first algorithm offered, so its challenge
        // is for SHA-1 and a correct response has 20 bytes.
        EXPECT_EQ(target.Receive(Items({"CHAP_A=7,5"})), 0);
        return target.Outgoing();
    }

    // The initiator's correct response to a challenge message.
    std::string Response(const std::string& challenge_message, const char* secret = kInitiatorSecret)
    {
        const std::vector<UCHAR> challenge = Bytes(ValueOf(challenge_message, "CHAP_C"));
        const auto id = static_cast<UCHAR>(strtoul(ValueOf(challenge_message, "CHAP_I").c_str(), nullptr, 10));
        // The algorithm is the one the target settled on, read back from its message, so this
        // serves challenges for 7 and for 5 alike.
        const ULONG algorithm = ValueOf(challenge_message, "CHAP_A") == "7" ? CHAP_ALGORITHM_SHA1 : CHAP_ALGORITHM_MD5;
        UCHAR response[CHAP_RESPONSE_MAX];
        const int n = chap_compute_response(algorithm, id, secret, static_cast<ULONG>(strlen(secret)),
                                            challenge.data(), static_cast<ULONG>(challenge.size()), response);
        // `n` is the digest length, 16 or 20, and marks the end of the bytes used in the buffer.
        // The answer is hexadecimal although the target's challenge was Base64, so the tests that
        // succeed with it also show that the target accepts the other encoding.
        return Hex(std::vector<UCHAR>(response, response + n));
    }
};

TEST_F(IscsiChapTargetTest, ChallengeFollowsTheInitiatorsFirstAlgorithm)
{
    AuthSide target(ISCSI_ROLE_TARGET);
    const std::string challenge = Challenge(target);
    EXPECT_EQ(ValueOf(challenge, "CHAP_A"), "7");
    EXPECT_EQ(Bytes(ValueOf(challenge, "CHAP_C")).size(), 16u);
    EXPECT_LE(strtoul(ValueOf(challenge, "CHAP_I").c_str(), nullptr, 10), 255u);
    // The target has nothing to add after a valid one-way response: the step returns 0 and the
    // login is done at once.
    EXPECT_EQ(target.Receive(Items({"CHAP_N=" + std::string(kInitiatorName), "CHAP_R=" + Response(challenge)})), 0);
    EXPECT_TRUE(target.Done());
}

TEST_F(IscsiChapTargetTest, BadKeyCombinations)
{
    struct Case {
        const char* name;
        std::string first;  // what arrives instead of CHAP_A
        const char* trace;
    } const cases[] = {
        {"no CHAP_A", Items({"CHAP_N=x"}), "chap start: bad keys! A 0, N 1, R 0, I 0, C 0."},
        {"CHAP_A with a challenge", Items({"CHAP_A=5", "CHAP_I=1"}), "chap start: bad keys! A 1, N 0, R 0, I 1, C 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSide target(ISCSI_ROLE_TARGET);
        ASSERT_EQ(target.Configure(TargetConfig("Oneway")), 0);
        ASSERT_EQ(target.Receive(Items({"AuthMethod=CHAP"})), 0);
        target.Outgoing();
        // The trace gives the number of each key received, and each row has a text of its own, so
        // one match per row is enough without clearing the trace.
        EXPECT_EQ(target.Receive(c.first), -2);
        EXPECT_EQ(Traced(c.trace), 1u);
    }

    AuthSide target(ISCSI_ROLE_TARGET);
    const std::string challenge = Challenge(target);
    // A name without a response: the target wants the two together and refuses the message before
    // any digest is checked.
    EXPECT_EQ(target.Receive(Items({"CHAP_N=" + std::string(kInitiatorName)})), -2);
    EXPECT_EQ(Traced("chap challenge: bad keys! N 1, R 0, A 0."), 1u);

    AuthSide target2(ISCSI_ROLE_TARGET);
    const std::string challenge2 = Challenge(target2);
    // The response is correct, so the refusal comes from the key combination: an identifier
    // without a challenge is half a request for mutual CHAP.
    EXPECT_EQ(target2.Receive(Items({"CHAP_N=" + std::string(kInitiatorName), "CHAP_R=" + Response(challenge2),
                                     "CHAP_I=5"})),
              -2);
    EXPECT_EQ(Traced("chap respond: bad keys! I 1, C 0."), 1u);
}

TEST_F(IscsiChapTargetTest, ReflectedAndReusedChallengesAreRefused)
{
    // The target's own challenge sent back as the initiator's.
    AuthSide target(ISCSI_ROLE_TARGET);
    const std::string challenge = Challenge(target, "Mutual");
    // Name and response are valid, which leaves the returned identifier and challenge as the cause
    // of the refusal.
    EXPECT_EQ(target.Receive(Items({"CHAP_N=" + std::string(kInitiatorName), "CHAP_R=" + Response(challenge),
                                    "CHAP_I=" + ValueOf(challenge, "CHAP_I"),
                                    "CHAP_C=" + ValueOf(challenge, "CHAP_C")})),
              -2);
    EXPECT_EQ(Traced("reflected"), 2u);  // the identifier (reported) and the challenge (refused)
    EXPECT_EQ(Traced("chap challenge reflected, len 16."), 1u);

    // A challenge the session already answered, on a second connection.
    AuthSide target2(ISCSI_ROLE_TARGET);
    std::string challenge2 = Challenge(target2, "Mutual");
    const std::string mine = "0x00112233445566778899aabbccddeeff";
    // This first use succeeds, and the session then remembers the challenge as answered.
    EXPECT_EQ(target2.Receive(Items({"CHAP_N=" + std::string(kInitiatorName), "CHAP_R=" + Response(challenge2),
                                     "CHAP_I=17", "CHAP_C=" + mine})),
              0);
    // 20 bytes, because Challenge settled on SHA-1 and the target's own response uses the same
    // algorithm.
    EXPECT_EQ(Bytes(ValueOf(target2.Outgoing(), "CHAP_R")).size(), 20u);
    // Drops the connection and its key list but keeps the session and the node. The memory of used
    // challenges has to outlive the connection for the check below to work.
    target2.NewConnection();
    ASSERT_EQ(target2.Receive(Items({"AuthMethod=CHAP"})), 0);
    target2.Outgoing();
    ASSERT_EQ(target2.Receive(Items({"CHAP_A=5"})), 0);
    challenge2 = target2.Outgoing();
    // The algorithm and the identifier differ from the first connection and the response is valid;
    // the repeated challenge alone causes the refusal.
    EXPECT_EQ(target2.Receive(Items({"CHAP_N=" + std::string(kInitiatorName), "CHAP_R=" + Response(challenge2),
                                     "CHAP_I=18", "CHAP_C=" + mine})),
              -2);
    EXPECT_EQ(Traced("chap challenge re-used, len 16."), 1u);
}

// ---------------------------------------------------------------------------
// Configuration.

struct ConfigCase {
    const char* name;
    std::string text;
    int result;
    const char* message;  // expected in the message text
};

TEST_F(IscsiChapTest, ConfigurationRules)
{
    const std::string ini = "Auth_CHAP_Initiator=";
    // The rows sit on the limits: names of 1 to 255 and secrets of 6 to 255 characters. The
    // challenge lengths accepted in these tests are multiples of 16, such as 16, 32, 48 and 64. 24
    // is not one; 1040 is (65 * 16) but lies above 1024. Repeated peers are refused by name as
    // well as by secret, and a side may not share one secret with its peer.
    const ConfigCase cases[] = {
        {"challenge length 16", Items({"Auth_CHAP_ChallengeLength=16"}), 0, nullptr},
        {"challenge length 1024", Items({"Auth_CHAP_ChallengeLength=1024"}), 0, nullptr},
        {"challenge length 24", Items({"Auth_CHAP_ChallengeLength=24"}), -26, "ERR! Invalid ChallengeLength 24."},
        {"challenge length 0", Items({"Auth_CHAP_ChallengeLength=0"}), -26, "ERR! Invalid ChallengeLength 0."},
        {"challenge length 1040", Items({"Auth_CHAP_ChallengeLength=1040"}), -26, "> max 1024"},
        {"policy", Items({"Auth_CHAP_Policy=Both"}), -26, "ERR! invalid policy Both."},
        {"secret of 5", Items({ini + Pair("n", "12345")}), -17, "ERR! chap secret needs to be 6 ~ 255 characters."},
        {"secret of 6", Items({ini + Pair("n", "123456")}), 0, nullptr},
        {"secret of 255", Items({ini + Pair("n", std::string(255, 's'))}), 0, nullptr},
        {"secret of 256", Items({ini + Pair("n", std::string(256, 's'))}), -17, "ERR! chap secret needs to be 6 ~ 255"},
        {"name of 255", Items({ini + Pair(std::string(255, 'n'), "123456")}), 0, nullptr},
        {"name of 256", Items({ini + Pair(std::string(256, 'n'), "123456")}), -17, "ERR! chap id needs to be 1 ~ 255"},
        {"empty name", Items({ini + Pair("", "123456")}), -17, "ERR! chap id needs to be 1 ~ 255"},
        {"unquoted name", Items({ini + "n:\"123456\""}), -17, "ERR! chap id should be in double quote."},
        {"open name", Items({ini + "\"n:123456"}), -17, "ERR! chap id missing 2nd double quote."},
        {"no separator", Items({ini + "\"n\"\"123456\""}), -17, "ERR! chap pair missing seperator :."},
        {"unquoted secret", Items({ini + "\"n\":123456"}), -17, "ERR! chap secret should be in double quote."},
        {"open secret", Items({ini + "\"n\":\"123456"}), -17, "ERR! chap secret missing 2nd double quote."},
        {"two initiator pairs", Items({ini + Pair("a", "secret-a"), ini + Pair("b", "secret-b")}), -26,
         "too many initiator chap id/secret: 2."},
        {"duplicate peer name", Items({"Auth_CHAP_Target=" + Pair("t", "secret-1"), "Auth_CHAP_Target=" + Pair("t", "secret-2")}),
         -13, "duplicate chap name or secret for t."},
        {"duplicate peer secret", Items({"Auth_CHAP_Target=" + Pair("t1", "secret-1"), "Auth_CHAP_Target=" + Pair("t2", "secret-1")}),
         -13, "duplicate chap name or secret for t2."},
        {"same secret both ways", Items({ini + Pair("me", "shared-secret"), "Auth_CHAP_Target=" + Pair("t", "shared-secret")}),
         -26, "chap id me: same secret"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSide side(ISCSI_ROLE_INITIATOR);
        EXPECT_EQ(side.Configure(Items({"AuthMethod=CHAP"}) + c.text), c.result) << side.config_message();
        if (c.message != nullptr) {
            EXPECT_NE(side.config_message().find(c.message), std::string::npos) << side.config_message();
        }
        // A refused configuration must leave no partly filled CHAP node behind.
        if (c.result < 0) {
            EXPECT_EQ(side.chap(), nullptr);
        }
        // Messages may name a pair but not show its secret. The search is for substrings, so
        // "12345" also covers the rows that use "123456".
        for (const char* secret : {"12345", "shared-secret", "secret-1", "secret-2"})
            EXPECT_EQ(side.config_message().find(secret), std::string::npos) << side.config_message();
    }
}

TEST_F(IscsiChapTest, NodeConfigurationDefaultsAndRoles)
{
    AuthSide initiator(ISCSI_ROLE_INITIATOR);
    ASSERT_EQ(initiator.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair("me", "my-secret"),
                                         "Auth_CHAP_Target=" + Pair("t1", "t1-secret"),
                                         "Auth_CHAP_Target=" + Pair("t2", "t2-secret")})),
              0);
    chap_node* node = initiator.chap();
    ASSERT_NE(node, nullptr);
    // Neither policy nor challenge length was configured, so these are the defaults: one-way and
    // 16 bytes.
    EXPECT_EQ(node->policy, CHAP_POLICY_ONEWAY);
    EXPECT_EQ(node->challenge_length, 16u);
    // `local` holds the side's own pair, `peer` those it checks others against. For an initiator
    // these come from Auth_CHAP_Initiator and Auth_CHAP_Target; for a target the two are
    // exchanged.
    EXPECT_EQ(node->local->count, 1);
    EXPECT_EQ(node->peer->count, 2);
    EXPECT_STREQ(node->local->head->name, "me");

    // A target node keeps its own pair (Auth_CHAP_Target) locally.
    AuthSide target(ISCSI_ROLE_TARGET);
    ASSERT_EQ(target.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair("tgt", "tgt-secret"),
                                      "Auth_CHAP_Policy=Mutual", "Auth_CHAP_ChallengeLength=64"})),
              0);
    EXPECT_STREQ(target.chap()->local->head->name, "tgt");
    // Mutual policy without an initiator pair is accepted at configuration; a missing peer matters
    // when a name is looked up during a login.
    EXPECT_EQ(target.chap()->peer->count, 0);
    EXPECT_EQ(target.chap()->policy, CHAP_POLICY_MUTUAL);
    EXPECT_EQ(target.chap()->challenge_length, 64u);

    // A second configuration on the same node is refused.
    iscsi_kvp* list = iscsi_kvlist_alloc(CHAP_CONFIG_KEY_COUNT, chap_config_key_table);
    // The list carries no values at all. The refusal comes from the CHAP data the node already
    // has, as the trace says, and the list remains the test's to free.
    EXPECT_EQ(chap_node_alloc(initiator.node(), list, nullptr, 0), -26);
    EXPECT_EQ(Traced("chap node method data not NULL."), 1u);
    iscsi_kvlist_free(CHAP_CONFIG_KEY_COUNT, list);
}

// ---------------------------------------------------------------------------
// Changing and showing a node's configuration.

// A one-entry list holding the decoded values of one configuration key.
struct ConfigEntry {
    explicit ConfigEntry(ULONG index, std::initializer_list<std::string> values)
        : list(iscsi_kvlist_alloc(CHAP_CONFIG_KEY_COUNT, chap_config_key_table)), index(index)
    {
        for (const std::string& text : values) {
            // The decoder takes a writable buffer, so each text is copied first. All values go
            // into the same entry one after another, which is how one key carries several pairs.
            std::string copy = text;
            EXPECT_EQ(iscsi_kvp_decode_buffer(0, ISCSI_ROLE_INITIATOR, ISCSI_STAGE_CONFIG, &list[index], copy.data(),
                                              nullptr, 0),
                      0);
        }
    }
    ~ConfigEntry() { iscsi_kvlist_free(CHAP_CONFIG_KEY_COUNT, list); }
    iscsi_kvp* entry() { return &list[index]; }

    iscsi_kvp* list;
    ULONG index;
};

TEST_F(IscsiChapTest, ConfigAddRemoveAndDisplay)
{
    AuthSide side(ISCSI_ROLE_INITIATOR);
    ASSERT_EQ(side.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=" + Pair("me", "my-secret-1"),
                                    "Auth_CHAP_Target=" + Pair("t1", "t1-secret")})),
              0);
    iscsi_auth_node* auth = side.node();
    chap_node* node = side.chap();

    {   // The local pair is replaced; a known peer gets its new secret, a new one is added.
        // Both entries are freed at the end of this block, before the node is looked at, so the
        // node must hold pairs of its own.
        ConfigEntry local(CHAP_CONFIG_INITIATOR, {Pair("me2", "my-secret-2")});
        EXPECT_EQ(chap_node_config_add(auth, local.entry(), CHAP_CONFIG_INITIATOR), 0);
        ConfigEntry peers(CHAP_CONFIG_TARGET, {Pair("t1", "t1-secret-new"), Pair("t2", "t2-secret")});
        EXPECT_EQ(chap_node_config_add(auth, peers.entry(), CHAP_CONFIG_TARGET), 0);
    }
    EXPECT_EQ(node->local->count, 1);
    EXPECT_STREQ(node->local->head->name, "me2");
    EXPECT_EQ(node->peer->count, 2);
    EXPECT_STREQ(chap_pairq_find_by_name(node->peer, "t1")->secret, "t1-secret-new");
    ConfigEntry length(CHAP_CONFIG_CHALLENGE_LENGTH, {"48"});
    EXPECT_EQ(chap_node_config_add(auth, length.entry(), CHAP_CONFIG_CHALLENGE_LENGTH), 0);
    ConfigEntry policy(CHAP_CONFIG_POLICY, {"Mutual"});
    EXPECT_EQ(chap_node_config_add(auth, policy.entry(), CHAP_CONFIG_POLICY), 0);
    // An index that cannot be added gives -26 and a null entry -33. Neither call disturbs the
    // node, as the display below still shows the values added before.
    EXPECT_EQ(chap_node_config_add(auth, policy.entry(), 4), -26);
    EXPECT_EQ(chap_node_config_add(auth, nullptr, CHAP_CONFIG_TARGET), -33);

    char text[512] = {};
    // The key count in place of a key index asks for the whole configuration. Pairs are shown by
    // name alone, without their secrets.
    const int written = chap_node_config_display(auth, CHAP_CONFIG_KEY_COUNT, text, sizeof(text));
    EXPECT_STREQ(text,
                 "\tAuth_CHAP_Target=\"t1\"\n\tAuth_CHAP_Target=\"t2\"\n\tAuth_CHAP_Initiator=\"me2\"\n"
                 "\tAuth_CHAP_ChallengeLength=48\n\tAuth_CHAP_Policy=Mutual\n");
    // Unlike the count from writing login keys, this one leaves out the NUL.
    EXPECT_EQ(written, static_cast<int>(strlen(text)));
    EXPECT_GE(chap_node_config_size(auth, CHAP_CONFIG_KEY_COUNT), written);
    // For each single key the size must be enough for what display writes, since a caller
    // allocates from it.
    for (ULONG what = 0; what < CHAP_CONFIG_KEY_COUNT; ++what) {
        char one[128] = {};
        EXPECT_GE(chap_node_config_size(auth, what), chap_node_config_display(auth, what, one, sizeof(one)));
    }
    // A buffer too small for the text gets what fits: 19 characters and the NUL in 20 bytes, with
    // a returned count below 20.
    char small[20] = {};
    EXPECT_LT(chap_node_config_display(auth, CHAP_CONFIG_KEY_COUNT, small, sizeof(small)), 20);
    EXPECT_EQ(strlen(small), 19u);

    // Removal by name and secret; a miss names the pair, never its secret.
    char msg[256] = {};
    ConfigEntry wrong(CHAP_CONFIG_TARGET, {Pair("t2", "not-t2-secret")});
    // A miss is not an error: the call returns 0, the queue stays as it was, and the message tells
    // which pair was not found.
    EXPECT_EQ(chap_node_config_remove(auth, wrong.entry(), CHAP_CONFIG_TARGET, msg, sizeof(msg)), 0);
    EXPECT_NE(std::string(msg).find("t2"), std::string::npos);
    EXPECT_EQ(std::string(msg).find("not-t2-secret"), std::string::npos);
    EXPECT_EQ(node->peer->count, 2);
    // Name and secret must both match; the same name with another secret removed nothing above.
    ConfigEntry right(CHAP_CONFIG_TARGET, {Pair("t2", "t2-secret")});
    EXPECT_EQ(chap_node_config_remove(auth, right.entry(), CHAP_CONFIG_TARGET, msg, sizeof(msg)), 0);
    EXPECT_EQ(node->peer->count, 1);
    ConfigEntry me(CHAP_CONFIG_INITIATOR, {Pair("me2", "my-secret-2")});
    EXPECT_EQ(chap_node_config_remove(auth, me.entry(), CHAP_CONFIG_INITIATOR, msg, sizeof(msg)), 0);
    EXPECT_EQ(node->local->count, 0);
    // These keys have no pairs to name, so a null entry is passed, and removing them puts back the
    // defaults of 16 bytes and one-way.
    EXPECT_EQ(chap_node_config_remove(auth, nullptr, CHAP_CONFIG_CHALLENGE_LENGTH, msg, sizeof(msg)), 0);
    EXPECT_EQ(chap_node_config_remove(auth, nullptr, CHAP_CONFIG_POLICY, msg, sizeof(msg)), 0);
    EXPECT_EQ(node->challenge_length, 16u);
    EXPECT_EQ(node->policy, CHAP_POLICY_ONEWAY);
    // For a pair key a null entry removes whatever is left, here the one remaining peer t1. An
    // index that is not a configuration key gives -26.
    EXPECT_EQ(chap_node_config_remove(auth, nullptr, CHAP_CONFIG_TARGET, msg, sizeof(msg)), 0);
    EXPECT_EQ(node->peer->count, 0);
    EXPECT_EQ(chap_node_config_remove(auth, nullptr, 7, msg, sizeof(msg)), -26);
}

TEST_F(IscsiChapTest, PairQueueRefusesWhatDoesNotFit)
{
    chap_pairq queue;
    chap_pairq_init(&queue);
    iscsi_value* v = iscsi_value_alloc();
    ASSERT_NE(v, nullptr);
    // strings[0] is the name and strings[1] the secret, as the configuration decoder would leave
    // them. Both texts belong to the value, so the old secret is freed before each replacement and
    // iscsi_value_free takes the last.
    v->strings[0] = iscsi_text_dup("name");
    v->strings[1] = iscsi_text_dup(std::string(256, 'x').c_str());  // one more than the field holds
    v->string_count = 2;
    EXPECT_EQ(chap_add_pairq(&queue, v), -26);
    EXPECT_EQ(queue.count, 0);
    EXPECT_EQ(chap_add_pairq(nullptr, v), -33);
    os_free(__func__, v->strings[1]);
    // Five characters, one below the minimum. The queue applies the length limits itself and does
    // not depend on the configuration decoder having done so.
    v->strings[1] = iscsi_text_dup("secr5");
    EXPECT_EQ(chap_add_pairq(&queue, v), -26);
    os_free(__func__, v->strings[1]);
    v->strings[1] = iscsi_text_dup("secret6");
    EXPECT_EQ(chap_add_pairq(&queue, v), 0);
    // The combined lookup needs both parts to match: the right name with another secret finds
    // nothing.
    EXPECT_EQ(chap_pairq_find(&queue, "name", "secret6"), queue.head);
    EXPECT_EQ(chap_pairq_find(&queue, "name", "secret7"), nullptr);
    EXPECT_EQ(chap_pairq_find_by_secret(&queue, "secret6"), queue.head);
    // The queue itself is a local, but its pairs are allocated, so it has to be emptied before it
    // goes out of scope or they would be left over when the machine shuts down.
    chap_empty_pairq(&queue);
    EXPECT_EQ(queue.count, 0);
    iscsi_value_free(v, nullptr);
}

}  // namespace
