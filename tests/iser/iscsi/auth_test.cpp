// Authentication policy and the choice of AuthMethod, on both sides of a login.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth_exchange.h"
#include "g7/machine.h"
#include "g7/trace.h"
#include "iscsi/session.h"

namespace {

using iscsi_test::AuthSide;
using iscsi_test::Items;
using iscsi_test::ValueOf;

// Feeds one side of a login with hand-written text and checks the result code, the progress, the
// chosen method and the keys it would send. Most tests go through an AuthSide held by the fixture,
// which keeps one at a time: Configure makes the node and the offer, then an initiator takes Start
// before its first Receive while a target begins with Receive. The last test makes the same steps
// on session and connection records of its own. This constant is appended to other Items text
// wherever an initiator needs usable CHAP pairs.
const std::string kChapConfig =
    iscsi_test::Items({"Auth_CHAP_Initiator=\"iqn.i\":\"initiator-secret\"", "Auth_CHAP_Target=\"iqn.t\":\"target-secret\""});

class IscsiAuthTest : public ::testing::Test {
protected:
    // The side frees library objects, so it has to go while the machine still runs; otherwise what
    // it holds could still be outstanding when Shutdown reports.
    void TearDown() override
    {
        side_.reset();
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    // The new side is built first and the assignment then destroys the old one, so a reference
    // from an earlier call must not be used after the next call.
    AuthSide& Side(ULONG role)
    {
        side_ = std::make_unique<AuthSide>(role);
        return *side_;
    }

    // The order of these members matters: destruction runs backwards, so the side and the scope
    // are gone before the machine they use.
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<AuthSide> side_;
};

// The node state expected from an AuthMethod list. A list with CHAP but without None forces
// authentication; a list of None alone sets ISCSI_AUTH_NONE_ONLY; with both, neither flag is set
// and their order makes no difference here.
struct PolicyCase {
    const char* methods;
    ULONG flags;
    ULONG forced;
    ULONG none_allowed;
    ULONG chap_allowed;
};

constexpr PolicyCase kPolicyCases[] = {
    {"None", ISCSI_AUTH_NONE_ONLY, 0, 1, 0},
    {"CHAP", ISCSI_AUTH_REQUIRED, 1, 0, 1},
    {"CHAP,None", 0, 0, 1, 1},
    {"None,CHAP", 0, 0, 1, 1},
    {"CHAP,Kerberos", ISCSI_AUTH_REQUIRED, 1, 0, 1},  // an unknown method is dropped
};

TEST_F(IscsiAuthTest, PolicyFromAuthMethod)
{
    for (const PolicyCase& c : kPolicyCases) {
        SCOPED_TRACE(c.methods);
        AuthSide& side = Side(ISCSI_ROLE_INITIATOR);
        ASSERT_EQ(side.Configure(Items({std::string("AuthMethod=") + c.methods})), 0) << side.config_message();
        const iscsi_auth_node* node = side.node();
        EXPECT_EQ(node->flags, c.flags);
        EXPECT_EQ(node->forced, c.forced);
        EXPECT_EQ(node->allowed[ISCSI_AUTH_METHOD_NONE], c.none_allowed);
        EXPECT_EQ(node->allowed[ISCSI_AUTH_METHOD_CHAP], c.chap_allowed);
        // Without a connection state an initiator is done only when None is all it allows.
        EXPECT_EQ(iscsi_auth_is_done(nullptr, node), c.flags == ISCSI_AUTH_NONE_ONLY);
    }
    // side_ still holds the side of the last table row, the one with Kerberos, so that row must
    // stay last and this check must come before the next Side call.
    EXPECT_NE(side_->config_message().find("WARN! AuthMethod, Kerberos, not supported."), std::string::npos);

    // Target nodes: done without a step unless authentication is forced.
    AuthSide& target = Side(ISCSI_ROLE_TARGET);
    ASSERT_EQ(target.Configure(Items({"AuthMethod=CHAP,None"})), 0);
    EXPECT_TRUE(iscsi_auth_is_done(nullptr, target.node()));
    AuthSide& forced = Side(ISCSI_ROLE_TARGET);
    ASSERT_EQ(forced.Configure(Items({"AuthMethod=CHAP"})), 0);
    EXPECT_FALSE(iscsi_auth_is_done(nullptr, forced.node()));
}

TEST_F(IscsiAuthTest, DefaultMethodsAndSetupErrors)
{
    iscsi_kvp* keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    iscsi_auth_node* node = iscsi_auth_node_alloc(ISCSI_ROLE_INITIATOR);
    iscsi_kvp* entry = &keys[ISCSI_CONN_KEY_AUTH_METHOD];
    // The entry has no values yet, which setup refuses. iscsi_auth_method_values then fills in the
    // default list that the text below shows, and the same setup call succeeds.
    EXPECT_EQ(iscsi_auth_method_setup(node, entry), -26);
    ASSERT_EQ(iscsi_auth_method_values(entry), 0);
    char text[32] = {};
    entry->flags |= ISCSI_KVP_SEND;
    ASSERT_GT(iscsi_kvp_to_text(sizeof(text), text, entry, ISCSI_KV_NO_AFFIX, ISCSI_KV_NO_AFFIX, 0), 0);
    EXPECT_STREQ(text, "AuthMethod=CHAP,None");
    // The size must leave room for the NUL: the text is 20 characters, so at least 21.
    EXPECT_GE(iscsi_kvp_size(entry), static_cast<int>(strlen(text)) + 1);
    EXPECT_EQ(iscsi_auth_method_setup(node, entry), 0);
    EXPECT_EQ(node->forced, 0u);
    iscsi_auth_node_free(node);
    iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, keys);
}

// The initiator's choice: its configuration, then the target's answer to its offer.
struct InitiatorCase {
    const char* name;
    std::string config;
    const char* offer;   // AuthMethod of the first request
    int may_transit;     // after the first step
    std::string answer;  // the target's first response
    int result;
    UCHAR progress;
    // Compared only when `result` is 0; the 0 in the failing rows is a filler.
    UCHAR method;
};

TEST_F(IscsiAuthTest, InitiatorChoiceTable)
{
    // may_transit is 0 in just the two rows whose list is CHAP alone, where the initiator may not
    // leave the stage unauthenticated. In the first row CHAP is allowed but has no pairs, so the
    // first step drops it from the offer.
    const InitiatorCase cases[] = {
        {"CHAP,None without CHAP configuration offers None", Items({"AuthMethod=CHAP,None"}), "None", 1,
         Items({"AuthMethod=None"}), 0, ISCSI_AUTH_DONE, ISCSI_AUTH_METHOD_NONE},
        {"CHAP chosen by the target", Items({"AuthMethod=CHAP,None"}) + kChapConfig, "CHAP,None", 1,
         Items({"AuthMethod=CHAP"}), 0, ISCSI_AUTH_RUNNING, ISCSI_AUTH_METHOD_CHAP},
        {"None chosen by the target", Items({"AuthMethod=CHAP,None"}) + kChapConfig, "CHAP,None", 1,
         Items({"AuthMethod=None"}), 0, ISCSI_AUTH_DONE, ISCSI_AUTH_METHOD_NONE},
        {"target rejects AuthMethod", Items({"AuthMethod=CHAP,None"}) + kChapConfig, "CHAP,None", 1,
         Items({"AuthMethod=Reject"}), -26, ISCSI_AUTH_CHOOSING, 0},
        {"no AuthMethod while forced", Items({"AuthMethod=CHAP"}) + kChapConfig, "CHAP", 0, "", -3,
         ISCSI_AUTH_CHOOSING, 0},
        {"no AuthMethod, not forced", Items({"AuthMethod=CHAP,None"}) + kChapConfig, "CHAP,None", 1, "", 0,
         ISCSI_AUTH_DONE, ISCSI_AUTH_METHOD_NONE},
        {"None answered while not allowed", Items({"AuthMethod=CHAP"}) + kChapConfig, "CHAP", 0,
         Items({"AuthMethod=None"}), -2, ISCSI_AUTH_CHOOSING, 0},
    };
    for (const InitiatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The check for the -3 row wants exactly one matching record, so records of earlier rows
        // must not remain.
        g7::ClearTrace(machine_);
        AuthSide& side = Side(ISCSI_ROLE_INITIATOR);
        ASSERT_EQ(side.Configure(c.config), 0) << side.config_message();
        // The first step creates the connection state and settles the offer that the answer is
        // then judged against, so it has to precede Receive.
        ASSERT_EQ(side.Start(), 0);
        EXPECT_EQ(side.may_transit(), c.may_transit);
        EXPECT_EQ(ValueOf(side.Outgoing(), "AuthMethod"), c.offer);
        EXPECT_EQ(side.Receive(c.answer), c.result);
        ASSERT_NE(side.connection(), nullptr);
        EXPECT_EQ(side.connection()->progress, c.progress);
        if (c.result == 0) {
            EXPECT_EQ(side.connection()->method, c.method);
        }
        if (c.result == -3) {
            EXPECT_EQ(g7::TraceCount(machine_, "No valid AuthMethod, Authentication forced 1."), 1u);
        }
        if (c.progress == ISCSI_AUTH_RUNNING) {
            EXPECT_EQ(ValueOf(side.Outgoing(), "CHAP_A"), "5,7");  // the method's first step ran at once
        }
        // The flag is looked for in the connection's own key list, since the list that Receive
        // decodes into is freed before it returns.
        if (c.result == -2) {
            EXPECT_NE(side.keys()[ISCSI_CONN_KEY_AUTH_METHOD].flags & ISCSI_ANSWER_REJECT, 0u);
        }
    }
}

// The target's choice from the initiator's offer.
struct TargetCase {
    const char* name;
    std::string config;
    std::string offer;
    int result;
    // AuthMethod in the target's reply; "" means the key is absent, which is what ValueOf gives
    // then.
    const char* answer;
    UCHAR progress;
};

TEST_F(IscsiAuthTest, TargetChoiceTable)
{
    // The target's own pair. The row that allows CHAP but leaves this out falls back to None.
    const std::string target_chap = Items({"Auth_CHAP_Target=\"iqn.t\":\"target-secret\""});
    const TargetCase cases[] = {
        {"CHAP,None offered with CHAP usable", Items({"AuthMethod=CHAP,None"}) + target_chap,
         Items({"AuthMethod=CHAP,None"}), 0, "CHAP", ISCSI_AUTH_RUNNING},
        {"the initiator's order decides", Items({"AuthMethod=CHAP,None"}) + target_chap,
         Items({"AuthMethod=None,CHAP"}), 0, "None", ISCSI_AUTH_DONE},
        {"CHAP allowed but not configured", Items({"AuthMethod=CHAP,None"}), Items({"AuthMethod=CHAP,None"}), 0,
         "None", ISCSI_AUTH_DONE},
        {"nothing in common", Items({"AuthMethod=None"}), Items({"AuthMethod=CHAP"}), -2, "Reject",
         ISCSI_AUTH_CHOOSING},
        {"unknown methods dropped", Items({"AuthMethod=CHAP"}) + target_chap, Items({"AuthMethod=SRP,CHAP"}), 0,
         "CHAP", ISCSI_AUTH_RUNNING},
        {"forced and no AuthMethod", Items({"AuthMethod=CHAP"}) + target_chap, Items({"InitiatorName=iqn.i"}), -3,
         "", ISCSI_AUTH_CHOOSING},
        {"initiator answers Reject", Items({"AuthMethod=CHAP"}) + target_chap, Items({"AuthMethod=Reject"}), 0,
         "Reject", ISCSI_AUTH_CHOOSING},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(c.name);
        AuthSide& side = Side(ISCSI_ROLE_TARGET);
        ASSERT_EQ(side.Configure(c.config), 0) << side.config_message();
        // There is no Start for a target: the offer is its first input, and this one call must
        // create the connection, choose and prepare the answer. The connection is expected even
        // where the step fails.
        EXPECT_EQ(side.Receive(c.offer), c.result);
        EXPECT_EQ(ValueOf(side.Outgoing(), "AuthMethod"), c.answer);
        ASSERT_NE(side.connection(), nullptr);
        EXPECT_EQ(side.connection()->progress, c.progress);
    }
}

TEST_F(IscsiAuthTest, TargetNeedsThePairsOfEachStep)
{
    AuthSide& side = Side(ISCSI_ROLE_TARGET);
    ASSERT_EQ(side.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=\"iqn.t\":\"target-secret\""})), 0);
    ASSERT_EQ(side.Receive(Items({"AuthMethod=CHAP"})), 0);
    // AuthSide::Receive passes a pair queue even for empty text, so the step is called directly to
    // hand it a null one. The pointers are local copies; the side still owns the objects.
    iscsi_auth_session* session = side.session();
    iscsi_auth_connection* connection = side.connection();
    int may_transit = 0;
    EXPECT_EQ(iscsi_auth_step(&session, &connection, side.keys(), ISCSI_STAGE_SECURITY, side.node(), nullptr,
                              &may_transit),
              -26);
}

TEST_F(IscsiAuthTest, StepThroughConnectionRecords)
{
    // This side only supplies the node and the configured offer; its own exchange is never
    // started.
    AuthSide& config = Side(ISCSI_ROLE_INITIATOR);
    ASSERT_EQ(config.Configure(Items({"AuthMethod=CHAP,None"}) + kChapConfig), 0);

    iscsi_session* session = iscsi_session_alloc(0);
    ASSERT_NE(session, nullptr);
    iscsi_connection connection{};
    connection.session = session;
    connection.state = static_cast<UCHAR>(ISCSI_STAGE_SECURITY);
    connection.keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
    // A copy, because both key lists free their values at the end.
    connection.keys[ISCSI_CONN_KEY_AUTH_METHOD].values = iscsi_value_copy(config.keys()[ISCSI_CONN_KEY_AUTH_METHOD].values);

    EXPECT_FALSE(iscsi_auth_connection_done(&connection, config.node()));
    int may_transit = 0;
    EXPECT_EQ(iscsi_auth_connection_process(&connection, config.node(), nullptr, &may_transit), 0);
    EXPECT_NE(session->auth, nullptr);
    EXPECT_NE(connection.auth, nullptr);
    EXPECT_EQ(iscsi_auth_connection_size(&connection), 0);  // no method keys before the choice

    // The target chose CHAP: the method's first keys are ready to go.
    iscsi_kvp* answer = &connection.keys[ISCSI_CONN_KEY_AUTH_METHOD];
    // Does by hand what the merge does in a login: the offered values go and the target's answer
    // takes their place. The decoder takes a writable buffer, hence the std::string below.
    iscsi_kvp_free_values(answer);
    std::string chap = "CHAP";
    ASSERT_EQ(iscsi_kvp_decode_buffer(1, ISCSI_ROLE_INITIATOR, ISCSI_STAGE_SECURITY, answer, chap.data(), nullptr, 0),
              0);
    // An empty queue rather than null: the choice is read from the key list, and the target sent
    // no CHAP keys with it.
    iscsi_string_pairq* pairs = iscsi_string_pairq_alloc();
    EXPECT_EQ(iscsi_auth_connection_process(&connection, config.node(), pairs, &may_transit), 0);
    const int size = iscsi_auth_connection_size(&connection);
    EXPECT_GE(size, static_cast<int>(sizeof("CHAP_A=5,7")));  // room for the text and its NUL
    char text[32] = {};
    // The returned count includes the NUL: 10 characters and 1 make 11.
    EXPECT_EQ(iscsi_auth_connection_to_text(&connection, text, sizeof(text)), static_cast<int>(sizeof("CHAP_A=5,7")));
    EXPECT_STREQ(text, "CHAP_A=5,7");
    EXPECT_EQ(iscsi_auth_connection_size(&connection), 0);  // marked sent

    iscsi_string_pairq_release(pairs);
    // The record is a plain local, so its parts are released one by one. Nothing here frees
    // session->auth separately; that is left to iscsi_session_free.
    iscsi_auth_connection_free(connection.auth);
    iscsi_kvlist_free(ISCSI_CONN_KEY_COUNT, connection.keys);
    EXPECT_EQ(iscsi_session_free(session), 0);
}

}  // namespace
