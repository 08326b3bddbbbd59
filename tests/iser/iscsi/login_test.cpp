// Initiator login: requests built, responses stepped through the state machine.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "auth_exchange.h"
#include "g7/system.h"
#include "iscsi/default_node.h"
#include "iscsi/login.h"
#include "login_text.h"
#include "session_fixture.h"

namespace {

using iscsi_test::ClearEventLog;
using iscsi_test::EventLog;
using iscsi_test::HasKey;
using iscsi_test::Items;
using iscsi_test::SentPdus;
using iscsi_test::ValueOf;

constexpr char kTarget[] = "iqn.2024-01.com.example:disk1";
// Read back by the CHAP tests as InitiatorName. It differs from ISCSI_DEFAULT_INITIATOR_NAME,
// which the test without authentication expects, so a login that fell back to the default would
// show.
constexpr char kHost[] = "iqn.2024-01.com.example:host1";

// What a target puts into a Login Response.
struct Response {
    // With these defaults a Response is a valid but not final answer of the operational stage: CSG
    // 1, no T, status 0. The tests change just the field they are about. The default NSG 3 is
    // accepted even though T is clear.
    bool transit = false;
    bool more = false;
    UCHAR csg = 1;
    UCHAR nsg = 3;
    UCHAR status_class = 0;
    UCHAR status_detail = 0;
    UCHAR version_max = 0;
    UCHAR version_active = 0;
    USHORT tsih = 0;
    ULONG stat_sn = 0;
    ULONG exp_cmd_sn = 0;
    ULONG max_cmd_sn = 0;
    std::string text;
};

// A target's answer that completes the operational stage.
Response FinalResponse(std::string text = "")
{
    // StatSN 41 must lead to an expected 42, and ExpCmdSN 7 with MaxCmdSN 38 opens a window of 38
    // - 7 + 1 = 32 commands. TSIH must be nonzero in a final response.
    Response r;
    r.transit = true;
    r.tsih = 0x1234;
    r.stat_sn = 41;
    r.exp_cmd_sn = 7;
    r.max_cmd_sn = 38;
    // An empty argument selects the default keys, so a final response without text has to be made
    // by clearing the field afterwards. RDMAExtensions=Yes is among them because the initiator
    // offers Yes and refuses a No.
    r.text = text.empty() ? Items({"HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=65536",
                                   "RDMAExtensions=Yes"})
                          : text;
    return r;
}

// Drives the initiator half of a login without a network. Prepare builds the login text,
// ii_xmt_login_request sends it, SentPdus records what went out, and Respond feeds an answer
// straight into the receive routine. Since the handler sends the next request from inside Respond,
// the effect of an answer can be checked as soon as Respond returns.
class IscsiLoginTest : public iscsi_test::SessionFixture {
protected:
    void SetUp() override
    {
        SessionFixture::SetUp();
        node_ = iscsi_initiator_new();
        ASSERT_NE(node_, nullptr);
        Attach(node_);
    }

    // Brings the session to the point where a login is under way: it is bound to the node, the
    // target name stands in both the session and the login record, the active flag is set and the
    // node counts one login. Reaching full feature phase must clear that flag and bring the
    // counter back to 0.
    void Attach(iscsi_node* node)
    {
        iscsi_session_add_to_node(session_, node);
        std::strcpy(session_->target_name, kTarget);
        std::strcpy(login_record_.TargetName, kTarget);
        // The connection keeps bare pointers to these two fixture members. They live until the
        // fixture object is destroyed, which is after TearDown has freed the session.
        connection_->osock.login = &login_record_;
        connection_->timer = &timer_;
        connection_->flags |= ISCSI_CONNECTION_LOGIN_ACTIVE;
        connection_->target_ipv4 = 0x0100007f;
        connection_->target_port = os_htons(3260);
        *node->login_counter = 1;
    }

    void TearDown() override
    {
        // The session goes before the node it is attached to. The pointer is cleared so that the
        // base class TearDown does not see a freed session.
        iscsi_session_free(session_);
        session_ = nullptr;
        iscsi_initiator_free(node_);
        SessionFixture::TearDown();
    }

    // With no names passed in, the login text falls back to the node's own name, or to the default
    // name and alias. The configuration also decides the first stage: operational without an
    // authentication method, security with CHAP. Each call puts the segment limits back to their
    // starting values, which lets one connection serve several cases.
    int Prepare() { return iscsi_initiator_connection_login_prepare(connection_, kTarget, nullptr, nullptr); }

    // Prepares and sends the first request.
    void Start()
    {
        // A failed ASSERT in this helper leaves the helper, not the calling test, so a caller goes
        // on even when nothing was sent.
        ASSERT_EQ(Prepare(), 0);
        ASSERT_EQ(ii_xmt_login_request(connection_, nullptr), 0);
    }

    // A Login Response as the receive path presents it.
    int Respond(const Response& r, iscsi_connection* connection = nullptr)
    {
        // The PDU is drawn from the receive pool of the connection the answer is for. Once the
        // header has parsed, ii_rcv_login_response owns it, which is why tests check that rx_pool
        // is back at 16 afterwards.
        iscsi_pdu* pdu = iscsi_pdu_get(connection != nullptr ? connection : connection_, 0, 0, 0, ISCSI_PDU_POOL_RX);
        UCHAR* bhs = pdu->bhs;
        bhs[0] = ISCSI_OP_LOGIN_RSP;
        // T is bit 7, C bit 6, CSG bits 3-2 and NSG bits 1-0. A final response gives 0x80 | 1 << 2
        // | 3 = 0x87.
        bhs[1] = static_cast<UCHAR>((r.transit ? 0x80 : 0) | (r.more ? 0x40 : 0) | (r.csg << 2) | r.nsg);
        bhs[2] = r.version_max;
        bhs[3] = r.version_active;
        iscsi_put_be24(bhs + 5, static_cast<ULONG>(r.text.size()));
        // The answer echoes the session's current ISID, as a target does. The session is shared,
        // so this also holds when a second connection is passed in.
        iscsi_isid_to_bhs(&session_->isid, bhs + 8);
        iscsi_put_be16(bhs + 14, r.tsih);
        iscsi_put_be32(bhs + 24, r.stat_sn);
        iscsi_put_be32(bhs + 28, r.exp_cmd_sn);
        iscsi_put_be32(bhs + 32, r.max_cmd_sn);
        bhs[36] = r.status_class;
        bhs[37] = r.status_detail;
        // Makes the PDU look as if a whole header had just arrived, which is the state in which
        // the receive path parses one.
        pdu->position = ISCSI_BHS_SIZE;
        const int parsed = iscsi_pdu_parse_bhs(pdu);
        EXPECT_EQ(parsed, 0);
        // The handler has not seen the PDU yet on this path, so it has to be released here.
        if (parsed < 0) {
            iscsi_pdu_done(pdu);
            return parsed;
        }
        // The text goes in after the parse, once the header's length field has been taken in and
        // the scatter list describes the data segment. The position then returns to 0 before the
        // login handler reads the PDU.
        iscsi_sglist_copy_from_buffer(reinterpret_cast<const UCHAR*>(r.text.data()), static_cast<ULONG>(r.text.size()),
                                      pdu->sglist, pdu->sg_count);
        pdu->position = 0;
        return ii_rcv_login_response(pdu);
    }

    // Needs at least one recorded PDU. The reference points into the recorder's own list, so copy
    // the PDU if it is still needed after a call that sends another.
    const iscsi_test::SentPdu& Last() const { return SentPdus().back(); }
    UCHAR LastFlags() const { return Last().bhs[1]; }

    bool Logged(const std::string& text) const
    {
        for (const auto& e : EventLog())
            if (e.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Stays null in IscsiChapLoginTest, whose node comes from the global node lists instead.
    iscsi_node* node_ = nullptr;
    plogin login_record_{};
    iscsi_timer timer_{};
};

TEST_F(IscsiLoginTest, LoginWithoutAuthenticationReachesFullFeaturePhase)
{
    ASSERT_EQ(Prepare(), 0);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_OPERATIONAL);
    // The stored form differs from the wire form: CSG is in bits 1-0, NSG in bits 3-2 and transit
    // is 0x10, so 0x10 | 3 << 2 | 1 = 0x1d. On the wire the same choice is 0x87.
    EXPECT_EQ(connection_->login_stage, 0x1d) << "CSG 1, NSG 3, transit";
    // Each number gets its own value so that a header field filled from the wrong source cannot
    // pass by coincidence.
    connection_->cid = 3;
    connection_->exp_stat_sn = 0x55;
    session_->cmd_sn = 0x77;
    session_->tag_counter = 0x99;
    session_->isid = {1, 0, 0xF8, 0, 40, 0xABCD};
    ASSERT_EQ(ii_xmt_login_request(connection_, nullptr), 0);

    ASSERT_EQ(SentPdus().size(), 1u);
    const auto& request = Last();
    const std::vector<UCHAR> header(request.bhs.begin(), request.bhs.begin() + 4);
    // 0x43 is the Login Request opcode 0x03 with the immediate bit 0x40, and 0x87 is T, CSG 1, NSG
    // 3. The two zeros are the highest and lowest protocol version offered.
    EXPECT_EQ(header, (std::vector<UCHAR>{0x43, 0x87, 0, 0}));
    EXPECT_EQ(iscsi_get_be24(&request.bhs[5]), request.data.size());
    // The wire order is not the order of the struct's initialisers. Type 1 goes into the top two
    // bits as 0x40, 40 becomes 0x00 0x28, then comes 0xF8, then 0xABCD. The last two bytes are the
    // TSIH, 0 because the target has not named a session yet.
    EXPECT_EQ(std::vector<UCHAR>(request.bhs.begin() + 8, request.bhs.begin() + 16),
              (std::vector<UCHAR>{0x40, 0x00, 0x28, 0xF8, 0xAB, 0xCD, 0, 0}));
    EXPECT_EQ(iscsi_get_be32(&request.bhs[16]), 0x99u) << "the tag counter does not advance";
    EXPECT_EQ(iscsi_get_be16(&request.bhs[20]), 3u);
    // A login request is immediate, so it carries the current CmdSN without using it up.
    EXPECT_EQ(iscsi_get_be32(&request.bhs[24]), 0x77u);
    EXPECT_EQ(iscsi_get_be32(&request.bhs[28]), 0x55u);
    EXPECT_EQ(request.sequence, 0x77u);
    EXPECT_EQ(ValueOf(request.data, "InitiatorName"), ISCSI_DEFAULT_INITIATOR_NAME);
    EXPECT_EQ(ValueOf(request.data, "InitiatorAlias"), ISCSI_DEFAULT_INITIATOR_ALIAS);
    EXPECT_EQ(ValueOf(request.data, "TargetName"), kTarget);
    EXPECT_EQ(ValueOf(request.data, "SessionType"), "Normal");
    EXPECT_EQ(ValueOf(request.data, "HeaderDigest"), "None");
    EXPECT_EQ(ValueOf(request.data, "MaxRecvDataSegmentLength"), "8192");
    EXPECT_EQ(ValueOf(request.data, "RDMAExtensions"), "Yes");
    EXPECT_FALSE(HasKey(request.data, "AuthMethod")) << "no security stage";
    EXPECT_EQ(connection_->login_outstanding, 1u);
    // The whole text fitted into one request, so the buffer is released as soon as it has gone.
    // Text that goes out in chunks keeps it until the last one.
    EXPECT_EQ(connection_->login_text, nullptr);

    ASSERT_EQ(Respond(FinalResponse()), 0);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_FULL_FEATURE);
    EXPECT_FALSE(connection_->flags & ISCSI_CONNECTION_LOGIN_ACTIVE);
    EXPECT_EQ(connection_->login_outstanding, 0u);
    // One past the StatSN 41 of the response, which is what the next request has to acknowledge.
    EXPECT_EQ(connection_->exp_stat_sn, 42u);
    EXPECT_EQ(session_->tsih, 0x1234);
    EXPECT_EQ(session_->exp_cmd_sn, 7u);
    EXPECT_EQ(session_->max_cmd_sn, 38u);
    EXPECT_EQ(session_->window, 32u);
    // The negotiation state of both the connection and the session is dropped once the login
    // completes. The results live on in plain fields such as max_connections and send_limit.
    EXPECT_EQ(connection_->keys, nullptr);
    EXPECT_EQ(session_->keys, nullptr);
    EXPECT_EQ(session_->max_connections, 1u);
    EXPECT_EQ(*node_->login_counter, 0);
    EXPECT_EQ(adapter_->LoginAcceptRsps, 1);
    EXPECT_EQ(connection_->send_limit, 11976u) << "65536 capped to what one transport buffer holds";
    EXPECT_EQ(SentPdus().size(), 1u) << "nothing more is sent";
}

// The command window the final response opens, from ExpCmdSN and MaxCmdSN in serial
// arithmetic: a closed window stays closed, and a MaxCmdSN half the number space ahead
// (once a negated signed distance) names no window.
struct WindowCase {
    const char* what;
    ULONG exp_cmd_sn;
    ULONG max_cmd_sn;
    ULONG window;
};

// GoogleTest finds this by argument lookup when it reports a failing parameter. Without it the
// struct would be printed as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.what; }

class IscsiLoginWindowTest : public IscsiLoginTest, public testing::WithParamInterface<WindowCase> {};

TEST_P(IscsiLoginWindowTest, TheFinalResponseSetsTheWindowItNames)
{
    // The window is MaxCmdSN - ExpCmdSN + 1 modulo 2^32, and 0 when the distance is negative.
    // Across the wrap, 0x0F - 0xFFFFFFF0 = 0x1F, plus one is 32. From 0 the widest is 0x7FFFFFFF +
    // 1 = 0x80000000. One step further, 0x80000010 - 0x10 = 0x80000000 has its sign bit set and
    // gives 0.
    const WindowCase& c = GetParam();
    Start();
    Response r = FinalResponse();
    r.exp_cmd_sn = c.exp_cmd_sn;
    r.max_cmd_sn = c.max_cmd_sn;
    ASSERT_EQ(Respond(r), 0);
    EXPECT_EQ(session_->exp_cmd_sn, c.exp_cmd_sn);
    // Both numbers are stored as received, even where MaxCmdSN lies behind ExpCmdSN and the window
    // is 0.
    EXPECT_EQ(session_->max_cmd_sn, c.max_cmd_sn);
    EXPECT_EQ(session_->window, c.window);
}

INSTANTIATE_TEST_SUITE_P(Windows, IscsiLoginWindowTest,
                         testing::Values(WindowCase{"open", 7, 38, 32}, WindowCase{"one", 7, 7, 1},
                                         WindowCase{"closed", 7, 6, 0},
                                         WindowCase{"across the wrap", 0xFFFFFFF0u, 0x0F, 32},
                                         WindowCase{"behind", 10, 5, 0},
                                         WindowCase{"widest", 0, 0x7FFFFFFFu, 0x80000000u},
                                         WindowCase{"half the space ahead", 0x10, 0x80000010u, 0}),
                         [](const testing::TestParamInfo<WindowCase>& i) {
                             std::string name;
                             // GoogleTest takes only letters, digits and underscores in a
                             // parameter name, so "across the wrap" becomes "acrossthewrap". The
                             // labels must stay distinct once their spaces are gone.
                             for (const char* p = i.param.what; *p != '\0'; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST_F(IscsiLoginTest, FailuresByStatusClass)
{
    struct Case {
        UCHAR status_class;
        UCHAR detail;
        int expected;
    };
    // Known pairs of class and detail have a result of their own, and an unlisted detail of class
    // 2 falls back to -2. Class 4 gives -3, the same as 2/1. The redirection 1/1 gives -26 here
    // because the response carries no TargetAddress.
    const Case cases[] = {{2, 1, -3}, {2, 2, -6}, {2, 3, -5}, {2, 9, -2}, {3, 0, -1}, {4, 0, -3}, {1, 1, -26}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.status_class) << "/" << int(c.detail));
        ClearEventLog();
        // Cleared each time so that the 0x20 checked below must come from this response and not
        // from the case before.
        timer_.state = 0;
        Response r;
        r.status_class = c.status_class;
        r.status_detail = c.detail;
        EXPECT_EQ(Respond(r), c.expected);
        ASSERT_GE(EventLog().size(), 3u);
        EXPECT_EQ(EventLog()[0].text, "login failed, status " + std::to_string(c.status_class) + ", " +
                                          std::to_string(c.detail) + ".\n");
        EXPECT_EQ(EventLog()[1].text, std::string(kTarget) + "\n");
        EXPECT_EQ(EventLog()[2].text, "target IP address 100007f\n");
        EXPECT_EQ(EventLog()[0].id, ISCSI_EVENT_INFORMATIONAL);
        EXPECT_EQ(timer_.state, 0x20);
    }
    // Both 2/1 and 4/0 return -3, yet the count is 1: the counter does not simply follow the
    // return value.
    EXPECT_EQ(adapter_->LoginAuthenticateFails, 1);
    EXPECT_EQ(adapter_->LoginRedirectRsps, 1) << "a redirection without TargetAddress counted, then refused";
    // Seven failed responses have gone through by now, so a PDU lost on any of these paths would
    // leave the pool short of 16.
    EXPECT_EQ(connection_->rx_pool.count, 16);
}

TEST_F(IscsiLoginTest, ProtocolViolationsEndTheLogin)
{
    // One request serves all the cases. That works because a refused answer leaves state, stage
    // and TSIH alone, which the checks at the end confirm.
    Start();
    struct Case {
        const char* what;
        Response response;
        int expected;
    };
    Response wrong_stage;
    wrong_stage.csg = 0;
    Response wrong_nsg;
    // NSG counts when T is set. The other cases leave the default 3, which matches the stage asked
    // for.
    wrong_nsg.transit = true;
    wrong_nsg.nsg = 1;
    Response version_max;
    version_max.version_max = 1;
    Response version_active;
    version_active.version_active = 2;
    Response continued_transit;
    continued_transit.transit = true;
    continued_transit.more = true;
    // TSIH 0 is reserved: a final response names the session it made.
    Response no_session = FinalResponse();
    // Apart from the zeroed TSIH this is the response that completes a login elsewhere, so the
    // TSIH alone causes the refusal.
    no_session.tsih = 0;
    const Case cases[] = {
        {"stage", wrong_stage, -4},
        {"next stage", wrong_nsg, -26},
        {"version max", version_max, -26},
        {"version active", version_active, -26},
        {"C and T", continued_transit, -26},
        {"final response without a TSIH", no_session, -26},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Respond(c.response), c.expected);
    }
    EXPECT_EQ(adapter_->LoginOtherFailRsps, 1);
    // These messages give the received value first and then the expected one, so they also prove
    // that each case failed for its own reason and not for one they share.
    EXPECT_TRUE(Logged("initiator login failed, rcv csg 0, exp. 1."));
    EXPECT_TRUE(Logged("initiator login failed, rcv nsg 1, exp. 3."));
    EXPECT_TRUE(Logged("ii login response, version active 2"));
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_OPERATIONAL);
    EXPECT_EQ(session_->tsih, 0);
    EXPECT_NE(connection_->flags & ISCSI_CONNECTION_LOGIN_ACTIVE, 0u);
    EXPECT_EQ(*node_->login_counter, 1) << "the login did not complete";
    EXPECT_EQ(connection_->rx_pool.count, 16);
}

TEST_F(IscsiLoginTest, TransitNotRequestedIsRefused)
{
    // The stage is set by hand because Prepare would go to the operational stage here and ask for
    // transit. A target that sets T when the initiator did not would skip ahead in the
    // negotiation.
    connection_->state = ISCSI_CONN_STATE_SECURITY;
    connection_->login_stage = 0;  // CSG 0, NSG 0, no transit
    Response r;
    r.csg = 0;
    r.nsg = 1;
    r.transit = true;
    EXPECT_EQ(Respond(r), -26);
    EXPECT_TRUE(Logged("initiator login failed, rcv transit 1, exp. 0."));
}

TEST_F(IscsiLoginTest, ContinuedResponsesAreDecodedTogether)
{
    Start();
    const std::string text = Items({"HeaderDigest=None", "MaxRecvDataSegmentLength=16384"});
    // The first part ends in the fragment "MaxRecvData", which is no complete key. Decoding it
    // alone would fail or lose the value, so success shows that the parts are joined before
    // decoding.
    const size_t cut = text.find("Segment");  // inside a key
    Response first;
    first.more = true;
    first.text = text.substr(0, cut);
    ASSERT_EQ(Respond(first), 0);
    EXPECT_EQ(connection_->login_responses.count, 1);
    EXPECT_EQ(connection_->send_limit, 8192u) << "nothing decoded yet";
    EXPECT_TRUE(Logged("More pdus to come"));
    // The rest is asked for with an empty request in the same stage, C and T clear: a
    // target may not end the stage in answer to a request without T.
    ASSERT_EQ(SentPdus().size(), 2u);
    EXPECT_TRUE(Last().data.empty());
    // CSG 1 and NSG 3 remain from the normal 0x87, but the T bit is gone.
    EXPECT_EQ(LastFlags(), 0x07);
    EXPECT_EQ(connection_->login_outstanding, 1u);

    Response second;
    second.text = text.substr(cut);
    ASSERT_EQ(Respond(second), 0);
    EXPECT_EQ(connection_->login_responses.count, 0);
    EXPECT_EQ(connection_->send_limit, 16384u);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_OPERATIONAL);
    ASSERT_EQ(SentPdus().size(), 3u) << "the next request went out";
    // The last part has been decoded but did not end the stage, so the initiator carries on and
    // asks for transit once more.
    EXPECT_EQ(LastFlags(), 0x87);
    EXPECT_EQ(connection_->rx_pool.count, 16);
}

// A target's text in several parts, however it is cut: each part but the last is kept
// and answered by an empty request acknowledging it; the last part (C clear), with text
// or without, has the whole text decoded.
TEST_F(IscsiLoginTest, ContinuedResponsesAreGatheredHoweverCut)
{
    const std::string text = Items({"HeaderDigest=None", "MaxRecvDataSegmentLength=16384", "DataDigest=None"});
    struct Case {
        const char* what;
        std::vector<size_t> cuts;  // where each part but the first starts
        bool empty_last;           // a last part without text of its own
    };
    // Cuts {5, 30} give the parts [0,5), [5,30) and the rest. Cut {20} with an empty last part
    // gives [0,20), the rest, and then an empty response, so that the text is already complete
    // when C is finally clear.
    const Case cases[] = {
        {"three parts", {5, 30}, false},
        {"one byte parts at the start", {1, 2, 3}, false},
        {"empty last part", {20}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SentPdus().clear();
        Start();
        std::vector<std::string> parts;
        size_t at = 0;
        for (size_t cut : c.cuts) {
            parts.push_back(text.substr(at, cut - at));
            at = cut;
        }
        parts.push_back(text.substr(at));
        if (c.empty_last)
            parts.push_back("");
        ULONG stat_sn = 0x40;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            Response part;
            part.more = true;
            // The part is sent with the old value and stat_sn then holds the next one, which is
            // exactly the ExpStatSN the following request must carry: a part with 0x40 is
            // acknowledged with 0x41.
            part.stat_sn = stat_sn++;
            part.text = parts[i];
            ASSERT_EQ(Respond(part), 0);
            EXPECT_EQ(Last().data, "");
            EXPECT_EQ(LastFlags(), 0x07);
            EXPECT_EQ(iscsi_get_be32(&Last().bhs[28]), stat_sn) << "acknowledges the part";
        }
        // The case before left 16384 here. It reads 8192 again because Start prepares the login
        // afresh.
        EXPECT_EQ(connection_->send_limit, 8192u) << "nothing decoded before the last part";
        Response last;
        last.stat_sn = stat_sn;
        last.text = parts.back();
        ASSERT_EQ(Respond(last), 0);
        EXPECT_EQ(connection_->send_limit, 16384u);
        EXPECT_EQ(connection_->login_responses.count, 0);
        EXPECT_EQ(LastFlags(), 0x87) << "the next request asks for transit again";
        EXPECT_EQ(connection_->rx_pool.count, 16);
        // The requests sent in this case are released before the next one, as the connection and
        // its PDU pools are reused throughout the loop.
        iscsi_pduq_free(&connection_->sent, nullptr);
    }
}

// A target that goes on past the most text a negotiation may need is refused, and the
// parts it sent go back to the receive pool.
TEST_F(IscsiLoginTest, AnOverLongContinuedResponseIsRefused)
{
    Start();
    // The value is sized so that one part stays below the default receive limit of 8192 bytes
    // while a handful of parts pass the bound on the whole text.
    const std::string part = Items({"X-com.example.Long=" + std::string(7900, 'v')});
    int rv = 0;
    size_t parts = 0;
    // The cap of 12 keeps the test finite should the bound stop working.
    while (rv == 0 && parts < 12) {
        Response r;
        r.more = true;
        r.stat_sn = static_cast<ULONG>(parts);
        r.text = part;
        rv = Respond(r);
        ++parts;
    }
    EXPECT_EQ(rv, -26);
    // A part is about 7,920 bytes. Eight of them make about 63,360 and are kept; the ninth would
    // bring the sum past 65536. The division gives 8, plus the refused one makes 9.
    EXPECT_EQ(parts, ISCSI_LOGIN_RESPONSE_TEXT_MAX / part.size() + 1) << "refused with the part that went past";
    EXPECT_TRUE(Logged("exceeds 65536"));
    EXPECT_EQ(connection_->login_responses.count, 0);
    EXPECT_EQ(connection_->rx_pool.count, 16);
    EXPECT_EQ(timer_.state & 0x20, 0x20);

    // The same past the bound in the last part.
    iscsi_pduq_free(&connection_->sent, nullptr);
    Start();
    // Again eight parts fit. This time the one that goes past has C clear, so the bound has to
    // hold on the path that ends the gathering as well as on the one that keeps a part.
    for (size_t i = 0; i < ISCSI_LOGIN_RESPONSE_TEXT_MAX / part.size(); ++i) {
        Response r;
        r.more = true;
        r.text = part;
        ASSERT_EQ(Respond(r), 0);
    }
    Response last;
    last.text = part;
    EXPECT_EQ(Respond(last), -26);
    EXPECT_EQ(connection_->login_responses.count, 0);
    EXPECT_EQ(connection_->rx_pool.count, 16);
    iscsi_pduq_free(&connection_->sent, nullptr);
}

// The empty request that asks for the rest of a continued response may fail to go: the
// login ends with that error, nothing is left outstanding and the request's PDU is back.
TEST_F(IscsiLoginTest, AFailedContinuationRequestEndsTheLogin)
{
    Start();
    // Taken after Start, so the first request, which is still held as sent, does not enter the
    // comparison.
    const LONG txPool = connection_->tx_pool.count;
    Response first;
    first.more = true;
    first.text = Items({"HeaderDigest=None"});
    // The hook sets the result of sending for the whole test process. It goes back to 0 right
    // after the call so that later sends succeed.
    iscsi_test::SendResult() = -57;
    EXPECT_EQ(Respond(first), -57);
    iscsi_test::SendResult() = 0;
    EXPECT_EQ(connection_->login_outstanding, 0u);
    EXPECT_EQ(connection_->tx_pool.count, txPool) << "the continuation request's PDU went back";
}

TEST_F(IscsiLoginTest, SendLimitFromTheTargetsDeclarations)
{
    struct Case {
        const char* what;
        std::vector<std::string> items;
        ULONG socket_send;
        int expected;
        ULONG send_limit;
        ULONG recv_limit;
    };
    // The limit starts at 8192 or, if smaller, the socket size less 312 bytes of header room: 4096
    // gives 3784, while 9000 gives 8688 and leaves 8192. A declared value replaces it, is capped
    // in the same way and is rounded down to a multiple of 4, so 1027 becomes 1024. A socket size
    // of 0 sets no cap. Refused values leave both limits as they were.
    const Case cases[] = {
        {"nothing declared, small socket", {"HeaderDigest=None"}, 4096, 0, 3784, 3784},
        {"nothing declared, large socket", {"HeaderDigest=None"}, 9000, 0, 8192, 8192},
        {"nothing declared, no socket size", {"HeaderDigest=None"}, 0, 0, 8192, 8192},
        {"rounded down", {"MaxRecvDataSegmentLength=1027"}, 0, 0, 1024, 8192},
        {"lowered to the socket", {"MaxRecvDataSegmentLength=65536"}, 9000, 0, 8688, 8192},
        {"transport limits", {"TargetRecvDataSegmentLength=16386", "InitiatorRecvDataSegmentLength=4096"}, 0, 0,
         16384, 4096},
        // A limit of nothing would stall every later send.
        {"zero", {"MaxRecvDataSegmentLength=0"}, 0, -26, 8192, 8192},
        {"below one word", {"MaxRecvDataSegmentLength=3"}, 0, -26, 8192, 8192},
        {"zero transport limit", {"TargetRecvDataSegmentLength=0"}, 0, -26, 8192, 8192},
        {"zero initiator transport limit", {"InitiatorRecvDataSegmentLength=0"}, 0, -26, 8192, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        connection_->socket->max_send_size = c.socket_send;
        connection_->socket->max_recv_size = c.socket_send;
        // No request is sent in this loop before Respond, but an accepted answer makes the
        // initiator send one. The count is cleared so that it does not carry over into the next
        // case.
        connection_->login_outstanding = 0;
        ASSERT_EQ(Prepare(), 0);
        Response r;
        r.text = "";
        for (const std::string& item : c.items)
            r.text += item + std::string(1, '\0');
        EXPECT_EQ(Respond(r), c.expected);
        EXPECT_EQ(connection_->send_limit, c.send_limit);
        EXPECT_EQ(connection_->recv_limit, c.recv_limit);
    }
    iscsi_pduq_free(&connection_->sent, nullptr);
}

TEST_F(IscsiLoginTest, AnswersThatRefuseTheLogin)
{
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    // The last two messages tell the two groups of keys apart: RDMAExtensions is computed for the
    // session, DataDigest for the connection. In the second case one valid key does not make up
    // for the rejected segment length.
    const Case cases[] = {
        {"every key rejected", Items({"HeaderDigest=Reject", "DataDigest=Reject"}),
         "initiator rcv'ed no valid target key-value pair."},
        {"segment length rejected", Items({"HeaderDigest=None", "MaxRecvDataSegmentLength=Reject"}),
         "initiator rcv'ed no valid target key-value pair."},
        // Over TCP a target answers No, which the OR rule of an iSER offer refuses.
        {"RDMA extensions refused", Items({"RDMAExtensions=No"}), "check compute value for session failed"},
        {"digest not offered", Items({"DataDigest=CRC32C"}), "check compute value for connection failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearEventLog();
        Start();
        Response r;
        r.text = c.text;
        EXPECT_EQ(Respond(r), -26);
        EXPECT_TRUE(Logged(c.message));
        iscsi_pduq_free(&connection_->sent, nullptr);
    }
}

TEST_F(IscsiLoginTest, SessionKeysOnlyOnTheLeadingConnection)
{
    Start();
    iscsi_connection* second = NewConnection(4, 4);
    ASSERT_EQ(iscsi_initiator_connection_login_prepare(second, kTarget, nullptr, nullptr), 0);
    ASSERT_EQ(ii_xmt_login_request(second, nullptr), 0);
    EXPECT_FALSE(HasKey(Last().data, "MaxBurstLength")) << "session keys go on the leading connection";
    EXPECT_TRUE(HasKey(Last().data, "MaxRecvDataSegmentLength"));
    Response r;
    r.text = Items({"HeaderDigest=None", "MaxBurstLength=65536"});
    // The same response is accepted below on the leading connection, so the refusal depends on
    // which connection received it and not on its text.
    EXPECT_EQ(Respond(r, second), -26);
    EXPECT_TRUE(Logged("rcv sess. MaxBurstLength, close.")) << "the message names the key";
    // The leading connection takes them.
    EXPECT_EQ(Respond(r), 0);
}

TEST_F(IscsiLoginTest, MarkerIntervalsAreAnsweredIrrelevant)
{
    Start();
    Response r;
    r.text = Items({"HeaderDigest=None", "OFMarkInt=1~65535"});
    ASSERT_EQ(Respond(r), 0);
    // The login goes on: the answer is part of the next request, not a refusal of the target's
    // offer.
    EXPECT_EQ(ValueOf(Last().data, "OFMarkInt"), "Irrelevant");
}

// A text longer than the send limit goes out one chunk at a time: a target answers a
// request with C set by an empty response and takes the next chunk only after it, so
// each chunk waits for that answer and acknowledges it. Only the last asks for transit.
TEST_F(IscsiLoginTest, LongTextGoesOutOneChunkPerAnswer)
{
    // The header room is subtracted from the socket size, which leaves exactly 100 bytes of text
    // for each request. The long alias makes sure that the text needs more than three chunks.
    connection_->socket->max_send_size = ISCSI_LOGIN_HEADER_ROOM + 100;
    const std::string alias(180, 'a');
    ASSERT_EQ(iscsi_initiator_connection_login_prepare(connection_, kTarget, nullptr, alias.c_str()), 0);
    EXPECT_EQ(connection_->send_limit, 100u);
    ASSERT_EQ(ii_xmt_login_request(connection_, nullptr), 0);
    std::string joined;
    ULONG stat_sn = 0x300;
    size_t chunks = 0;
    // Each pass checks the newest chunk and, unless it was the last, answers it, which makes the
    // initiator send the next one from inside Respond. Chunks are simply cut every 100 bytes, so
    // pairs can be split and are looked up in the joined text afterwards.
    for (;;) {
        ASSERT_EQ(SentPdus().size(), chunks + 1) << "one chunk per answer";
        // A reference into the recorder's list, not to be read after Respond has added the next
        // PDU.
        const auto& pdu = Last();
        ++chunks;
        joined += pdu.data;
        EXPECT_LE(pdu.data.size(), 100u);
        EXPECT_EQ(connection_->login_outstanding, 1u);
        if (chunks > 1) {
            EXPECT_EQ(iscsi_get_be32(&pdu.bhs[28]), stat_sn) << "acknowledges the answer to the chunk before";
        }
        if ((pdu.bhs[1] & 0x40) == 0)
            break;
        EXPECT_EQ(pdu.bhs[1], 0x47) << "C without T, CSG 1, NSG 3: chunk " << chunks;
        ASSERT_LT(chunks, 10u);
        Response empty;  // what a target answers a request with C set
        // The answer carries the old value and stat_sn moves on to the one the next chunk must
        // acknowledge. The first answer has 0x300, so the second chunk carries 0x301.
        empty.stat_sn = stat_sn++;
        ASSERT_EQ(Respond(empty), 0);
        EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_OPERATIONAL);
        // Releases the sent requests but not the recorded copies, which is why the count of
        // SentPdus still grows with the chunks.
        iscsi_pduq_free(&connection_->sent, nullptr);
    }
    EXPECT_GT(chunks, 3u);
    EXPECT_EQ(LastFlags(), 0x87) << "the last chunk asks for transit";
    EXPECT_EQ(connection_->login_text, nullptr) << "freed once all of it went";
    EXPECT_EQ(ValueOf(joined, "InitiatorAlias"), alias);
    EXPECT_EQ(ValueOf(joined, "TargetName"), kTarget);
    EXPECT_EQ(ValueOf(joined, "MaxRecvDataSegmentLength"), "8192");

    Response last = FinalResponse();
    last.stat_sn = stat_sn;
    ASSERT_EQ(Respond(last), 0);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_FULL_FEATURE);
    EXPECT_EQ(SentPdus().size(), chunks) << "nothing more is sent";
    iscsi_pduq_free(&connection_->sent, nullptr);

    // On a connection that is being closed a login request is refused with -31, even if the login
    // had been completed before.
    connection_->flags |= ISCSI_CONNECTION_CLOSING;
    EXPECT_EQ(ii_xmt_login_request(connection_, nullptr), -31);
}

// While chunks of our text are still to go, the target can only acknowledge what it
// has: an answer that ends the stage, carries text or continues is refused, a failure
// status ends the login as ever, and a chunk that cannot go ends it with that error.
TEST_F(IscsiLoginTest, AnswersBeforeTheTextIsCompleteAreRefused)
{
    struct Case {
        const char* what;
        Response answer;
        int send_result;
        int expected;
    };
    Response with_text;
    with_text.text = Items({"HeaderDigest=None"});
    Response transit;
    transit.transit = true;
    Response continued;
    continued.more = true;
    continued.text = Items({"HeaderDigest=None"});
    Response failed;
    failed.status_class = 2;
    failed.status_detail = 1;
    Response empty;
    // The failure status gives -3 and not -26, so the status is judged before the rule about
    // unfinished text. The last case uses a perfectly valid answer and makes the sending of the
    // next chunk fail instead.
    const Case cases[] = {
        {"text", with_text, 0, -26},
        {"transit", transit, 0, -26},
        {"continued", continued, 0, -26},
        {"failure status", failed, 0, -3},
        {"next chunk not sent", empty, -57, -57},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearEventLog();
        connection_->socket->max_send_size = ISCSI_LOGIN_HEADER_ROOM + 100;
        ASSERT_EQ(Prepare(), 0);
        ASSERT_EQ(ii_xmt_login_request(connection_, nullptr), 0);
        ASSERT_EQ(SentPdus().size(), 1u);
        // C without T: the default login text is longer than the 100 bytes allowed, so more is
        // still to go when the answer arrives.
        ASSERT_EQ(LastFlags() & 0xc0, 0x40);
        // Both values are taken once the first chunk is out. The failing answer must change
        // neither of them: no text counts as sent and no transmit PDU is lost.
        const ULONG unsent = connection_->login_text_remaining;
        const LONG tx_pool = connection_->tx_pool.count;
        iscsi_test::SendResult() = c.send_result;
        EXPECT_EQ(Respond(c.answer), c.expected);
        iscsi_test::SendResult() = 0;
        EXPECT_EQ(SentPdus().size(), 1u) << "no further chunk";
        EXPECT_EQ(connection_->login_outstanding, 0u);
        EXPECT_EQ(connection_->tx_pool.count, tx_pool) << "a chunk that did not go is back in the pool";
        EXPECT_EQ(connection_->login_text_remaining, unsent);
        EXPECT_EQ(connection_->login_responses.count, 0) << "nothing of the answer kept";
        EXPECT_EQ(connection_->rx_pool.count, 16);
        if (c.expected == -26) {
            EXPECT_TRUE(Logged("short of its end"));
        }
        // The login stopped halfway, so the text buffer is still allocated. The test frees it and
        // clears the pointer so that the next Prepare starts with a new text.
        os_free(__func__, connection_->login_text);
        connection_->login_text = nullptr;
        iscsi_pduq_free(&connection_->sent, nullptr);
        SentPdus().clear();
    }
}

TEST_F(IscsiLoginTest, NoPduForTheRequest)
{
    ASSERT_EQ(Prepare(), 0);
    // Empties the transmit pool while keeping hold of the PDUs, since they have to go back before
    // the second attempt and before the connection is torn down.
    std::vector<iscsi_pdu*> taken;
    while (iscsi_pdu* p = iscsi_pduq_dequeue(&connection_->tx_pool))
        taken.push_back(p);
    EXPECT_EQ(ii_xmt_login_request(connection_, nullptr), -22);
    EXPECT_EQ(connection_->login_outstanding, 0u);
    for (iscsi_pdu* p : taken)
        iscsi_pduq_enqueue(&connection_->tx_pool, p);
    // The text is kept for the next attempt.
    ASSERT_EQ(ii_xmt_login_request(connection_, nullptr), 0);
    EXPECT_EQ(ValueOf(Last().data, "TargetName"), kTarget);
}

TEST_F(IscsiLoginTest, LeftOverPairsAreAnsweredNotUnderstood)
{
    Start();
    Response r;
    // The unknown pair comes with a key the initiator knows, so the response itself is acceptable
    // and the unknown pair is what remains after decoding. Leaving it unanswered would keep the
    // target waiting for a reply to its key.
    r.text = Items({"X-com.example.Vendor=1", "HeaderDigest=None"});
    ASSERT_EQ(Respond(r), 0);
    EXPECT_EQ(ValueOf(Last().data, "X-com.example.Vendor"), "NotUnderstood");
}

TEST_F(IscsiLoginTest, NormalSessionIsidsAreUnique)
{
    session_->type = ISCSI_SESSION_TYPE_NORMAL;
    ASSERT_EQ(iscsi_session_isid_generate(session_, 0x0a000001, 0x0cbc0000), 0);
    // The qualifier starts from the upper half of the last argument: 0x0cbc with bit 0x0200 set is
    // 0x0ebc.
    EXPECT_EQ(session_->isid.d, 0x0ebc);
    ASSERT_EQ(iscsi_test::IsidTable().size(), 1u);
    // The same qualifier again is taken: the next one is 2 further.
    ASSERT_EQ(iscsi_session_isid_generate(session_, 0x0a000001, 0x0cbc0000), 0);
    EXPECT_EQ(session_->isid.d, 0x0ebe);
    UCHAR bytes[6];
    iscsi_isid_to_bhs(&session_->isid, bytes);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 6), (std::vector<UCHAR>{0x40, 0x00, 0x28, 0xF8, 0x0e, 0xbe}));
    // The table of registered ISIDs outlives the session's own fields. It is emptied here so that
    // the check for the discovery session below starts from nothing.
    iscsi_test::ClearIsidTable();

    session_->type = ISCSI_SESSION_TYPE_DISCOVERY;
    ASSERT_EQ(iscsi_session_isid_generate(session_, 0, 0), 0);
    EXPECT_TRUE(iscsi_test::IsidTable().empty()) << "discovery ISIDs are not registered";
    EXPECT_EQ(session_->isid.type, 1);
    EXPECT_EQ(session_->isid.c, 0xF8);
    // The fixture made a normal session, and TearDown gets it back as one.
    session_->type = ISCSI_SESSION_TYPE_NORMAL;
}

TEST_F(IscsiLoginTest, DiscoverySessionsToOneTargetGetDistinctIsids)
{
    // Two Discovery sessions to one target must not share an ISID: the target would take
    // the second login for a reinstatement of the first.
    g7::SetStrongRandomSeed(machine_, 7);
    session_->type = ISCSI_SESSION_TYPE_DISCOVERY;
    ASSERT_EQ(iscsi_session_isid_generate(session_, 0, 0), 0);
    const USHORT first = session_->isid.d;
    ASSERT_EQ(iscsi_session_isid_generate(session_, 0, 0), 0);
    // Since discovery ISIDs are not registered, no table lookup keeps them apart. The difference
    // has to come from the random qualifier.
    EXPECT_NE(session_->isid.d, first);
    EXPECT_TRUE(iscsi_test::IsidTable().empty());
    session_->type = ISCSI_SESSION_TYPE_NORMAL;
    // The seed belongs to the machine, so it is removed again once the test is done with it.
    g7::ClearStrongRandomSeed(machine_);
}

TEST_F(IscsiLoginTest, SessionAllocationWithDriverResources)
{
    iscsi_session* session = iscsi_initiator_session_alloc(adapter_, TRUE);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->adapter, adapter_);
    EXPECT_NE(session->extra, nullptr);
    // This session was never given an ISID, and a discovery session is the kind that has none
    // registered.
    session->type = ISCSI_SESSION_TYPE_DISCOVERY;
    iscsi_session_free(session);
    iscsi_test::FailSessionResources(machine_);
    // When the driver cannot supply its resources the allocation returns null, not a session
    // without its extra part.
    EXPECT_EQ(iscsi_initiator_session_alloc(adapter_, TRUE), nullptr);
}

TEST_F(IscsiLoginTest, RedirectionHandsTheNewPortalToTheDriver)
{
    struct Case {
        ULONG family;
        const char* address;
        int expected;
        ULONG64 high;
        ULONG64 low;
        ULONG ipv4;
        USHORT port;
    };
    const Case cases[] = {
        {ISCSI_ADDRESS_IPV6, "[fe80::1]:3261,1", -40, 0xfe80000000000000ull, 1, 0, 3261},
        {ISCSI_ADDRESS_IPV6, "[fe80::1],1", -40, 0xfe80000000000000ull, 1, 0, 3260},
        {ISCSI_ADDRESS_IPV6, "[fe80::1:3261", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV6, "[fe80::1]:99999", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV4, "10.1.2.3:3262,1", -40, 0, 0, 0x0302010a, 3262},
        {ISCSI_ADDRESS_IPV4, "10.1.2.3", -40, 0, 0, 0x0302010a, 3260},
        {ISCSI_ADDRESS_IPV4, "10.1.2.3,2", -40, 0, 0, 0x0302010a, 3260},
        // A malformed address is refused, never handed over as some other address.
        {ISCSI_ADDRESS_IPV4, "10.0.0.1.5", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV4, "not-an-address:3260", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV4, "10.0.0", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV4, "10.0.0.256", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV4, "10..0.1", -26, 0, 0, 0, 0},
        {ISCSI_ADDRESS_IPV4, "10.0.0.0001", -26, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        iscsi_test::Redirections().clear();
        // The family of the connection decides how the address is read, so it has to be set before
        // the response arrives.
        connection_->address_family = c.family;
        Response r;
        r.status_class = 1;
        r.status_detail = 1;
        r.text = Items({std::string("TargetAddress=") + c.address});
        EXPECT_EQ(Respond(r), c.expected);
        if (c.expected != -40) {
            // A refused address must not reach the driver at all, not even in part.
            EXPECT_TRUE(iscsi_test::Redirections().empty());
            continue;
        }
        ASSERT_EQ(iscsi_test::Redirections().size(), 1u);
        const auto& got = iscsi_test::Redirections()[0];
        EXPECT_EQ(got.family, c.family);
        EXPECT_EQ(got.ipv6_high, c.high);
        EXPECT_EQ(got.ipv6_low, c.low);
        EXPECT_EQ(got.ipv4, c.ipv4);
        EXPECT_EQ(got.port, c.port);
    }
}

// A redirection the driver could not take is refused (-26), not reported as handed over.
TEST_F(IscsiLoginTest, ARedirectionTheDriverRefusesEndsTheLoginAsRefused)
{
    iscsi_test::RedirectionResult() = STATUS_INSUFFICIENT_RESOURCES;
    Response r;
    r.status_class = 1;
    r.status_detail = 1;
    r.text = Items({"TargetAddress=10.1.2.3:3262,1"});
    EXPECT_EQ(Respond(r), -26);
    EXPECT_EQ(iscsi_test::Redirections().size(), 1u) << "the driver was asked";
    // The redirection counts as received even though it came to nothing, just as one without an
    // address does.
    EXPECT_EQ(adapter_->LoginRedirectRsps, 1);
}

TEST_F(IscsiLoginTest, RedirectionWithoutLoginRecordOrAddressIsDropped)
{
    Response r;
    r.status_class = 1;
    // A well-formed text that lacks the one key a redirection needs. The login record is still
    // there at this point, so the two reasons for dropping it are tested apart.
    r.text = Items({"TargetAlias=x"});
    EXPECT_EQ(Respond(r), -26);
    EXPECT_TRUE(Logged("No of fields 0, in target redirection"));
    // Now the address is good but there is no record of the login to hand over with it.
    connection_->osock.login = nullptr;
    r.text = Items({"TargetAddress=10.0.0.1"});
    EXPECT_EQ(Respond(r), -26);
    EXPECT_TRUE(Logged("No valid Login state present!!Dropping the redirection request"));
    EXPECT_TRUE(iscsi_test::Redirections().empty());
}

// CHAP through the library's own authentication code, against an in-process target.
class IscsiChapLoginTest : public IscsiLoginTest {
protected:
    void SetUp() override
    {
        // Calls the base fixture directly and skips IscsiLoginTest::SetUp, which would create a
        // bare node. Here the node is made by Configure from text and lives in the global lists.
        SessionFixture::SetUp();
        ASSERT_EQ(iscsi_node_lists_create(), 0);
    }

    void TearDown() override
    {
        // The session is attached to a node in the lists, so it goes first. The call with no names
        // then removes all initiator nodes, and the release must report that none is left.
        iscsi_session_free(session_);
        session_ = nullptr;
        iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, nullptr, 0);
        EXPECT_EQ(iscsi_node_lists_release(), 0u);
        SessionFixture::TearDown();
    }

    static std::string Pair(const std::string& name, const std::string& secret)
    {
        // Builds the quoted form "name":"secret" in which the node configuration expects its CHAP
        // credentials.
        return "\"" + name + "\":\"" + secret + "\"";
    }

    void Configure(const char* policy, const std::string& target_secret)
    {
        // Each side is given both credentials, as one side's own secret is what the other has to
        // check. In the cases that log in, the target's configuration mirrors this one.
        const std::string text =
            Items({std::string("InitiatorName=") + kHost, "AuthMethod=CHAP",
                   "Auth_CHAP_Initiator=" + Pair(kHost, "initiator-secret-1"),
                   "Auth_CHAP_Target=" + Pair(kTarget, target_secret), std::string("Auth_CHAP_Policy=") + policy});
        char msg[512] = {};
        ASSERT_EQ(iscsi_node_add(0, ISCSI_ROLE_INITIATOR, nullptr, text.data(), static_cast<ULONG>(text.size()), msg,
                                 sizeof(msg)),
                  0)
            << msg;
        // Adding a node does not return it, so it is looked up by the name just given and then
        // attached as in the tests without authentication.
        iscsi_node* node = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, kHost);
        ASSERT_NE(node, nullptr);
        Attach(node);
    }

    // Runs the security stage against the target side; returns the initiator's last
    // result (the target refusing answers with an authentication failure).
    int Negotiate(iscsi_test::AuthSide& target)
    {
        int rv = Prepare();
        if (rv < 0)
            return rv;
        EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_SECURITY);
        rv = ii_xmt_login_request(connection_, nullptr);
        // Each round hands the initiator's latest request to the target side and returns its
        // reply. The loop ends when a result is negative or when the initiator leaves the security
        // stage. The limit of six stops an exchange that makes no progress.
        for (int round = 0; rv == 0 && round < 6 && connection_->state == ISCSI_CONN_STATE_SECURITY; ++round) {
            // A copy, not a reference, because Respond records a further PDU while the flags of
            // this one are still in use.
            const iscsi_test::SentPdu request = Last();
            Response r;
            r.csg = 0;
            if (target.Receive(request.data) < 0) {
                r.status_class = 2;
                r.status_detail = 1;
                return Respond(r);
            }
            // The target may agree to leave the stage only if this request asked for it, and it
            // does so only when its own side of CHAP is finished. Setting T without the first
            // condition would be refused with -26.
            r.transit = (request.bhs[1] & 0x80) != 0 && target.Done();
            r.nsg = r.transit ? 1 : 0;
            r.text = target.Outgoing();
            rv = Respond(r);
        }
        return rv;
    }
};

TEST_F(IscsiChapLoginTest, OneWayAndMutualChapLogIn)
{
    for (const char* policy : {"Oneway", "Mutual"}) {
        SCOPED_TRACE(policy);
        // In the second round the session still hangs on the node of the first. It must be
        // detached before that node is removed and a new one configured.
        if (session_->node != nullptr)
            iscsi_session_remove_from_node(session_);
        iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, nullptr, 0);
        Configure(policy, "target-secret-22");
        iscsi_test::AuthSide target(ISCSI_ROLE_TARGET);
        ASSERT_EQ(target.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair(kTarget, "target-secret-22"),
                                          "Auth_CHAP_Initiator=" + Pair(kHost, "initiator-secret-1"),
                                          std::string("Auth_CHAP_Policy=") + policy})),
                  0);
        SentPdus().clear();
        connection_->login_text = nullptr;
        ASSERT_EQ(Negotiate(target), 0);
        EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_OPERATIONAL);
        EXPECT_TRUE(target.Done());
        const std::string& first = SentPdus().front().data;
        EXPECT_EQ(ValueOf(first, "AuthMethod"), "CHAP");
        EXPECT_EQ(ValueOf(first, "InitiatorName"), kHost);
        EXPECT_FALSE(HasKey(first, "MaxRecvDataSegmentLength")) << "operational keys wait for their stage";
        // The last request already opens the operational stage, so the one before it is the final
        // request of the security stage. There the initiator sends its own challenge, CHAP_C, if
        // the target has to prove itself too.
        EXPECT_EQ(HasKey(SentPdus()[SentPdus().size() - 2].data, "CHAP_C"), std::string(policy) == "Mutual");
        // The operational stage starts with its keys.
        EXPECT_EQ(LastFlags(), 0x87);
        EXPECT_EQ(ValueOf(Last().data, "MaxRecvDataSegmentLength"), "8192");
        ASSERT_EQ(Respond(FinalResponse()), 0);
        EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_FULL_FEATURE);
        // Next round: a fresh connection state.
        iscsi_pduq_free(&connection_->sent, nullptr);
        // Both halves of the authentication state are freed and cleared so that the mutual round
        // does not build on the one-way result. TSIH 0 makes the next login ask for a new session.
        iscsi_auth_connection_free(connection_->auth);
        connection_->auth = nullptr;
        iscsi_auth_session_free(session_->auth);
        session_->auth = nullptr;
        session_->tsih = 0;
    }
}

TEST_F(IscsiChapLoginTest, WrongSecretEndsWithAnAuthenticationFailure)
{
    Configure("Mutual", "target-secret-22");
    iscsi_test::AuthSide target(ISCSI_ROLE_TARGET);
    // The target holds a different secret for the initiator than the initiator itself uses, so it
    // rejects the CHAP answer. Negotiate turns that into status 2/1, for which the initiator
    // returns -3.
    ASSERT_EQ(target.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair(kTarget, "target-secret-22"),
                                      "Auth_CHAP_Initiator=" + Pair(kHost, "not-the-secret"),
                                      "Auth_CHAP_Policy=Mutual"})),
              0);
    EXPECT_EQ(Negotiate(target), -3);
    EXPECT_EQ(connection_->state, ISCSI_CONN_STATE_SECURITY);
}

TEST_F(IscsiChapLoginTest, TargetWithTheWrongSecretIsRefusedByTheInitiator)
{
    Configure("Mutual", "target-secret-22");
    iscsi_test::AuthSide target(ISCSI_ROLE_TARGET);
    // Here the initiator's secret is right and the target's own is wrong. The target accepts the
    // initiator, and it is the target's answer to the initiator's challenge that fails. This check
    // exists only with mutual CHAP.
    ASSERT_EQ(target.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=" + Pair(kTarget, "forged-secret-99"),
                                      "Auth_CHAP_Initiator=" + Pair(kHost, "initiator-secret-1"),
                                      "Auth_CHAP_Policy=Mutual"})),
              0);
    // Any negative result will do, as what matters is that the initiator itself stops and never
    // enters the operational stage.
    EXPECT_LT(Negotiate(target), 0);
    EXPECT_NE(connection_->state, ISCSI_CONN_STATE_OPERATIONAL);
}

}  // namespace
