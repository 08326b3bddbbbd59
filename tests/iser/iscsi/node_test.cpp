// Nodes from configuration text, the node lists, initiator target records, and the
// scatter-gather helpers over the sessions' 9000-byte data buffers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth_exchange.h"
#include "driver_stand_ins.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/trace.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"

namespace {

using iscsi_test::Items;

// The tests use this one name both in the configuration text and in the lookups that follow, so
// the two stay in step.
constexpr char kNodeHost[] = "iqn.2024-01.com.example:host1";

// Each test runs against fresh node lists on its own machine: SetUp creates the lists, Add feeds
// configuration text to iscsi_node_add, and TearDown releases whatever is still listed. Tests may
// therefore leave nodes behind, and the release is still expected to return 0.
class IscsiNodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(iscsi_node_lists_create(), 0); }

    // The lists are released before the machine shuts down, so whatever Shutdown reports is judged
    // after the nodes are gone.
    void TearDown() override
    {
        EXPECT_EQ(iscsi_node_lists_release(), 0u);
        EXPECT_EQ(iscsi_node_lists[0], nullptr);
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    // The message buffer is emptied first, so Message() afterwards speaks of this call alone. The
    // length passed is text.size(), which does not count the terminator std::string keeps for
    // itself; the text must hold its own last NUL, as what Items returns does. A bare string is
    // refused with -18.
    int Add(const std::string& text, iscsi_node* existing = nullptr, int boot = 0, ULONG role = ISCSI_ROLE_INITIATOR)
    {
        msg_[0] = '\0';
        return iscsi_node_add(boot, role, existing, text.data(), static_cast<ULONG>(text.size()), msg_, sizeof(msg_));
    }

    // Returning a std::string lets EXPECT_EQ compare contents where the bare array would compare
    // addresses.
    std::string Message() const { return msg_; }
    LONG Count(ULONG role) const { return iscsi_node_lists[role]->count; }

    g7::Machine machine_;
    // The scope refers to machine_, so it has to be declared after it: members are built in this
    // order and destroyed in reverse, which ends the scope while the machine still exists.
    g7::MachineScope scope_{machine_};
    char msg_[1024] = {};
};

// Gives the first value of the key at this index; further values hang off its next pointer. The
// index is not checked against the list's size, and a key without values yields null, so a test
// must be sure a value exists before reading through the result.
const iscsi_value* Values(const iscsi_kvp* list, ULONG index) { return list[index].values; }

TEST_F(IscsiNodeTest, InitiatorNodeFromConfigurationText)
{
    const std::string text =
        Items({std::string("InitiatorName=") + kNodeHost, "InitiatorAlias=host-one", "AuthMethod=CHAP,None",
               "Auth_CHAP_Initiator=\"iqn.chap-me\":\"initiator-secret\"",
               "Auth_CHAP_Target=\"iqn.2024-01.com.example:disk1\":\"target-secret\"", "Auth_CHAP_Policy=Mutual",
               "Auth_CHAP_ChallengeLength=32", "Target=\"iqn.2024-01.com.example:disk1\":\"10.0.0.1,10.0.0.2:3261\"",
               "MaxRecvDataSegmentLength=65536", "RDMAExtensions=No"});
    ASSERT_EQ(Add(text), 0) << Message();
    EXPECT_EQ(Message(), std::string("initiator ") + kNodeHost + " added.\n");
    EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 1);

    iscsi_node* node = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, kNodeHost);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(iscsi_node_find_by_alias(ISCSI_ROLE_INITIATOR, "host-one"), node);
    // Lookups are per role: the same name asked for under the target role finds nothing, and a
    // null name is answered with null.
    EXPECT_EQ(iscsi_node_find_by_name(ISCSI_ROLE_TARGET, kNodeHost), nullptr);
    EXPECT_EQ(iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, nullptr), nullptr);
    EXPECT_EQ(node->role, ISCSI_ROLE_INITIATOR);
    EXPECT_EQ(node->state, 0u);
    EXPECT_EQ(node->list_sizes[0], 17u);
    EXPECT_EQ(node->list_sizes[1], 13u);
    EXPECT_EQ(node->list_sizes[2], 6u);
    ASSERT_NE(node->driver_area, nullptr);
    EXPECT_EQ(*node->login_counter, 0);
    EXPECT_EQ(node->queues[ISCSI_NODE_QUEUE_SESSIONS].count, 0);

    // Configured values, defaults for the rest.
    EXPECT_EQ(Values(node->connection_keys, ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH)->numbers[0], 65536u);
    EXPECT_EQ(Values(node->connection_keys, ISCSI_CONN_KEY_TARGET_RECV_DATA_SEGMENT_LENGTH)->numbers[0], 262144u);
    // A Yes/No key is kept as a number, so "No" reads back as 0.
    EXPECT_EQ(Values(node->session_keys, ISCSI_SESS_KEY_RDMA_EXTENSIONS)->numbers[0], 0u);
    EXPECT_EQ(Values(node->session_keys, ISCSI_SESS_KEY_MAX_BURST_LENGTH)->numbers[0], 262144u);
    const iscsi_value* target = Values(node->node_keys, ISCSI_NODE_KEY_TARGET);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->strings[0], "iqn.2024-01.com.example:disk1");
    ASSERT_NE(target->next, nullptr);
    EXPECT_EQ(target->next->numbers[1], 3261u);

    // The authentication policy with its CHAP configuration.
    ASSERT_NE(node->auth, nullptr);
    EXPECT_EQ(node->auth->role, ISCSI_ROLE_INITIATOR);
    EXPECT_EQ(node->auth->allowed[ISCSI_AUTH_METHOD_CHAP], 1u);
    EXPECT_EQ(node->auth->allowed[ISCSI_AUTH_METHOD_NONE], 1u);
    auto* chap = static_cast<chap_node*>(node->auth->node_data[ISCSI_AUTH_METHOD_CHAP]);
    ASSERT_NE(chap, nullptr);
    EXPECT_EQ(chap->policy, CHAP_POLICY_MUTUAL);
    EXPECT_EQ(chap->challenge_length, 32u);
    // The node's own credential from Auth_CHAP_Initiator is filed under local, and the one from
    // Auth_CHAP_Target, which belongs to the other side, under peer.
    EXPECT_STREQ(chap->local->head->name, "iqn.chap-me");
    EXPECT_STREQ(chap->peer->head->name, "iqn.2024-01.com.example:disk1");
    // Both configured secrets contain the word "secret", so this single search shows that neither
    // was echoed into the message.
    EXPECT_EQ(Message().find("secret"), std::string::npos);

    // A node without AuthMethod allows CHAP and None.
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.plain"})), 0) << Message();
    iscsi_node* plain = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, "iqn.plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->auth->allowed[ISCSI_AUTH_METHOD_CHAP], 1u);
    // CHAP being allowed does not mean there is CHAP data: with no Auth_CHAP keys in the text the
    // pointer stays null, so code that reads it must check first.
    EXPECT_EQ(plain->auth->node_data[ISCSI_AUTH_METHOD_CHAP], nullptr);
    EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 2);
}

// One configuration that must be refused, the code it must return and a fragment its message must
// contain. The text is a std::string because its size is passed on with it and it can hold NULs
// between items.
struct RefusedNode {
    const char* name;
    ULONG role;
    std::string text;
    int result;
    const char* message;
};

TEST_F(IscsiNodeTest, RefusedConfigurationsLeaveTheListsAsTheyWere)
{
    const std::string host = std::string("InitiatorName=") + kNodeHost;
    // In this table -17 goes with values that cannot be parsed (missing quotes, a secret of five
    // characters, no portal group tag) and -26 with items that parse but are not acceptable, alone
    // or together, such as a first burst of 262144 over a maximum of 65536. The well-formed target
    // text is refused with -22, while a bad ACL or portal group gets its own -17, so those values
    // are parsed before that refusal.
    const RefusedNode cases[] = {
        {"unknown key", ISCSI_ROLE_INITIATOR, Items({host, "Colour=blue", "Flavour=mint"}), -26,
         "unrecognized key Colour."},
        {"markers", ISCSI_ROLE_INITIATOR, Items({host, "OFMarker=Yes"}), -26, "Marker NOT supported!"},
        {"no InitiatorName", ISCSI_ROLE_INITIATOR, Items({"InitiatorAlias=a"}), -26, "InitiatorName missing!"},
        {"burst lengths", ISCSI_ROLE_INITIATOR, Items({host, "FirstBurstLength=262144", "MaxBurstLength=65536"}), -26,
         "FirstBurstLength=262144 > MaxBurstLength=65536."},
        {"portal group on an initiator", ISCSI_ROLE_INITIATOR, Items({host, "PortalGroup=1@10.0.0.1"}), -26,
         "PortalGroup: unexpected initiator key."},
        {"ACL on an initiator", ISCSI_ROLE_INITIATOR, Items({host, "ACL=\"iqn.x\""}), -26,
         "ACL: unexpected initiator key."},
        {"unquoted target", ISCSI_ROLE_INITIATOR, Items({host, "Target=iqn.t:\"10.0.0.1\""}), -17,
         "ERR! Targetname should be in double quote."},
        {"short CHAP secret", ISCSI_ROLE_INITIATOR, Items({host, "Auth_CHAP_Initiator=\"me\":\"12345\""}), -17,
         "ERR! chap secret needs to be 6 ~ 255 characters."},
        {"same CHAP secret both ways", ISCSI_ROLE_INITIATOR,
         Items({host, "Auth_CHAP_Initiator=\"me\":\"same-secret\"", "Auth_CHAP_Target=\"t\":\"same-secret\""}), -26,
         "chap id me: same secret"},
        {"name longer than an iSCSI name", ISCSI_ROLE_INITIATOR, Items({"InitiatorName=" + std::string(224, 'n')}),
         -26, "name longer than 223 characters"},
        {"text without its last NUL", ISCSI_ROLE_INITIATOR, host, -18, "not terminated"},
        {"target node", ISCSI_ROLE_TARGET,
         Items({"TargetName=iqn.t", "ACL=\"iqn.x\"", "PortalGroup=1@10.0.0.1", "TargetDevice=disk0"}), -22,
         "out of memory."},
        {"target node with a bad ACL", ISCSI_ROLE_TARGET, Items({"TargetName=iqn.t", "ACL=iqn.x"}), -17,
         "ERR! ACL:Initiator info should be in double quote."},
        {"target node with a bad portal group", ISCSI_ROLE_TARGET, Items({"TargetName=iqn.t", "PortalGroup=10.0.0.1"}),
         -17, "missing portal group tag"},
    };
    // One node is listed beforehand, so the count of 1 checked after each case would expose both a
    // refused node that was added and an existing one that was lost.
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.existing"})), 0);
    for (const RefusedNode& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Add(c.text, nullptr, 0, c.role), c.result) << Message();
        EXPECT_NE(Message().find(c.message), std::string::npos) << Message();
        EXPECT_EQ(Message().find("same-secret"), std::string::npos);
        EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 1);
        EXPECT_EQ(Count(ISCSI_ROLE_TARGET), 0);
    }
    // The longest name accepted, 223 characters; the table above refuses 224.
    EXPECT_EQ(Add(Items({"InitiatorName=" + std::string(223, 'n')})), 0) << Message();
    // No text at all: refused for want of a name, with nothing read from the absent text.
    EXPECT_EQ(iscsi_node_add(0, ISCSI_ROLE_INITIATOR, nullptr, nullptr, 0, msg_, sizeof(msg_)), -26);
}

TEST_F(IscsiNodeTest, NamesAndAliasesAreUniqueAcrossRoles)
{
    // Target nodes are never created from text; one made by hand stands for the list's
    // other role.
    iscsi_node* target = iscsi_node_alloc(ISCSI_ROLE_TARGET, 0, 0);
    ASSERT_NE(target, nullptr);
    strcpy(target->name, "iqn.shared");
    strcpy(target->alias, "shared-alias");
    // For a single node, head and tail are the same and the count is 1; the three must agree. The
    // test does not free the node itself but leaves it to the release of the lists in TearDown.
    iscsi_node_lists[ISCSI_ROLE_TARGET]->head = iscsi_node_lists[ISCSI_ROLE_TARGET]->tail = target;
    iscsi_node_lists[ISCSI_ROLE_TARGET]->count = 1;

    EXPECT_EQ(Add(Items({"InitiatorName=iqn.shared"})), -13);
    EXPECT_EQ(Message(), "initiator/target with name iqn.shared already exists.\n");
    // The name is new here and only the alias collides, which is enough for a refusal.
    EXPECT_EQ(Add(Items({"InitiatorName=iqn.other", "InitiatorAlias=shared-alias"})), -13);
    EXPECT_EQ(Message(), "target/initiator with alias shared-alias already exists.\n");
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.mine", "InitiatorAlias=mine"})), 0);
    // The same name within one role is refused too, and the count shows that the node added just
    // before is still the only one.
    EXPECT_EQ(Add(Items({"InitiatorName=iqn.mine"})), -13);
    EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 1);
}

TEST_F(IscsiNodeTest, ReconfiguringANodeReplacesItsLists)
{
    ASSERT_EQ(Add(Items({std::string("InitiatorName=") + kNodeHost, "MaxRecvDataSegmentLength=4096"}), nullptr, 1), 0);
    iscsi_node* node = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, kNodeHost);
    ASSERT_NE(node, nullptr);
    // The boot argument of 1 shows up as this state; a node added with 0 has state 0.
    EXPECT_EQ(node->state, ISCSI_NODE_BOOT);

    // A refused change leaves the node as it was.
    EXPECT_EQ(Add(Items({std::string("InitiatorName=") + kNodeHost, "OFMarker=Yes"}), node), -26);
    // The refused text did not mention this key, so had it replaced the lists, the default of 8192
    // would be seen here and not the configured 4096.
    EXPECT_EQ(Values(node->connection_keys, ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH)->numbers[0], 4096u);

    ASSERT_EQ(Add(Items({"InitiatorName=iqn.renamed", "AuthMethod=None"}), node), 0) << Message();
    EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 1);
    // The node is changed in place: the pointer taken before the rename is the one found under the
    // new name, so sessions or callers holding it need no update.
    EXPECT_EQ(iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, "iqn.renamed"), node);
    // Nothing is merged from the earlier configuration. The new text leaves the key out, so it
    // falls back to its default of 8192 and the earlier 4096 is gone.
    EXPECT_EQ(Values(node->connection_keys, ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH)->numbers[0], 8192u);
    EXPECT_EQ(node->auth->flags, ISCSI_AUTH_NONE_ONLY);
}

TEST_F(IscsiNodeTest, RemovingNodesWithAndWithoutSessions)
{
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.a"})), 0);
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.b"})), 0);
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.c"})), 0);
    iscsi_node* busy = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, "iqn.b");
    iscsi_session* session = iscsi_session_alloc(16);
    ASSERT_NE(session, nullptr);
    // This one session is what makes iqn.b busy and keeps it from being removed below.
    iscsi_session_add_to_node(session, busy);

    // One node by name.
    char msg[256] = {};
    EXPECT_EQ(iscsi_node_remove(ISCSI_ROLE_INITIATOR, iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, "iqn.a"), msg,
                                sizeof(msg)),
              0);
    EXPECT_STREQ(msg, "iqn.a removed.\n");

    // All: the busy one stays listed but hidden, its session told to close.
    msg[0] = '\0';
    // The return value is 0 although a node remains; only the message tells a caller that the
    // removal was incomplete.
    EXPECT_EQ(iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, msg, sizeof(msg)), 0);
    EXPECT_STREQ(msg, "NOT all initiator nodes removed.\n");
    EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 1);
    EXPECT_EQ(iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, "iqn.b"), nullptr);
    // The node is still allocated and still counted, so the pointer taken earlier may be read even
    // though the lookup by name no longer finds it.
    EXPECT_EQ(busy->state & ISCSI_NODE_REMOVING, ISCSI_NODE_REMOVING);
    // Masking with both bits and comparing with both demands that each of them is set; a plain
    // truth test would pass with either one.
    EXPECT_EQ(session->flags & (ISCSI_SESSION_CLOSING | ISCSI_SESSION_NO_NEW_CONNECTION),
              ISCSI_SESSION_CLOSING | ISCSI_SESSION_NO_NEW_CONNECTION);
    EXPECT_EQ(g7::TraceCount(machine_, "iqn.b busy, sess 1/0."), 1u);

    // The given busy node reports itself busy; once its session is gone it goes.
    msg[0] = '\0';
    EXPECT_EQ(iscsi_node_remove(ISCSI_ROLE_INITIATOR, busy, msg, sizeof(msg)), 0);
    EXPECT_STREQ(msg, "iqn.b busy.\n");
    EXPECT_EQ(iscsi_session_free(session), 0);
    msg[0] = '\0';
    // With no node given, the whole list is walked, which reaches the node that is hidden from
    // lookups. It has no session any more, so it is freed here and busy must not be used
    // afterwards.
    EXPECT_EQ(iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, msg, sizeof(msg)), 0);
    EXPECT_STREQ(msg, "All initiator nodes removed.\n");
    EXPECT_EQ(Count(ISCSI_ROLE_INITIATOR), 0);
}

TEST_F(IscsiNodeTest, TargetRecordsAreReleasedWithTheirSessionAndRequests)
{
    ASSERT_EQ(Add(Items({"InitiatorName=iqn.a"})), 0);
    iscsi_node* node = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, "iqn.a");
    // The owners live on the stack and outlast the target records and requests, so what the
    // release wrote into them can still be read at the end.
    iscsi_pending_owner owners[2] = {};
    // Two records are queued so that the release has to follow the next pointer past the first
    // one.
    for (int i = 0; i < 2; ++i) {
        auto* target = static_cast<iscsi_initiator_target*>(os_alloc(__func__, sizeof(iscsi_initiator_target), 0));
        ASSERT_NE(target, nullptr);
        // The lock pointer refers to storage inside the record itself and must be set before the
        // lock is initialised through it.
        target->pending_lock = &target->pending_lock_storage;
        os_lock_init(__func__, target->pending_lock);
        target->buffer = os_alloc(__func__, 64, 0);
        target->targets = iscsi_value_alloc();
        target->session = iscsi_session_alloc(0);
        // Record and session point at each other. The session is also attached to the node, so the
        // node would count as busy if it were examined before its target records are released.
        target->session->target = target;
        iscsi_session_add_to_node(target->session, node);
        auto* request = static_cast<iscsi_pending_request*>(os_alloc(__func__, sizeof(iscsi_pending_request), 0));
        owners[i].target = target;
        request->owner = &owners[i];
        // A queue of one request: head and tail are the same and the count matches.
        target->pending_head = target->pending_tail = request;
        target->pending_count = 1;
        iscsi_node_queue* queue = &node->queues[ISCSI_NODE_QUEUE_TARGETS];
        // Each record is pushed at the front, and the tail is set only for the first. After both
        // passes the head is the second record, its next is the first, and the tail is still the
        // first.
        target->next = static_cast<iscsi_initiator_target*>(queue->head);
        queue->head = target;
        if (queue->tail == nullptr)
            queue->tail = target;
        queue->count++;
    }
    EXPECT_EQ(node->queues[ISCSI_NODE_QUEUE_SESSIONS].count, 2);

    // Removing the node releases its target records first, which frees their sessions,
    // so the node is no longer busy.
    char msg[128] = {};
    EXPECT_EQ(iscsi_node_remove(ISCSI_ROLE_INITIATOR, node, msg, sizeof(msg)), 0);
    EXPECT_STREQ(msg, "iqn.a removed.\n");
    // Releasing a record with a request pending cuts the owner's link and marks the state, so the
    // owner does not keep a pointer to a freed record.
    for (const iscsi_pending_owner& owner : owners) {
        EXPECT_EQ(owner.target, nullptr);
        EXPECT_EQ(owner.state, ISCSI_PENDING_TARGET_GONE);
    }
}

TEST_F(IscsiNodeTest, TimerReleaseClearsStateAndConnection)
{
    iscsi_connection connection{};
    // Both fields start out non-zero so that the clearing can be seen.
    iscsi_timer timer{0x25, &connection};
    iscsi_timer_release(&timer);
    EXPECT_EQ(timer.state, 0);
    EXPECT_EQ(timer.connection, nullptr);
    iscsi_timer_release(nullptr);
}

TEST_F(IscsiNodeTest, RemoveWithoutListsDoesNothing)
{
    // The lists are put back at the end because TearDown releases them and reads through the
    // global pointers; without that, the two lists from SetUp would be lost.
    iscsi_node_list* saved[2] = {iscsi_node_lists[0], iscsi_node_lists[1]};
    iscsi_node_lists[0] = iscsi_node_lists[1] = nullptr;
    EXPECT_EQ(iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, nullptr, 0), 0);
    // Without lists, adding fails with -33, while removing above simply returns 0, even with no
    // message buffer.
    EXPECT_EQ(Add(Items({"InitiatorName=iqn.a"})), -33);
    iscsi_node_lists[0] = saved[0];
    iscsi_node_lists[1] = saved[1];
}

// ---------------------------------------------------------------------------
// Data buffers and sglists.

class IscsiSglistTest : public ::testing::Test {
protected:
    // The pool starts with two buffers, so a count of 2 in the tests means that every buffer has
    // come back. The session is wired by hand to the adapter and to this pool.
    void SetUp() override
    {
        // pool_ has no initialiser of its own, so this must run before the first buffer is put in.
        iscsi_sglist_pool_init(&pool_);
        for (int i = 0; i < 2; ++i) {
            auto* buffer = static_cast<UCHAR*>(os_alloc(__func__, ISCSI_SGLIST_BUFFER_BLOCK, 0));
            ASSERT_NE(buffer, nullptr);
            iscsi_sglist_pool_put(&pool_, buffer);
        }
        adapter_ = iscsi_test::InitAdapter();
        session_ = iscsi_session_alloc(0);
        ASSERT_NE(session_, nullptr);
        session_->adapter = adapter_;
        session_->type = ISCSI_SESSION_TYPE_DISCOVERY;
        session_->sglist_buffer_pool = &pool_;
        // Tests count event log entries, so each starts from an empty log.
        iscsi_test::ClearEventLog();
    }

    void TearDown() override
    {
        // The test allocated these buffers, so it drains the pool and frees them itself. A buffer
        // a test failed to give back would not be reached by this loop.
        while (UCHAR* buffer = iscsi_sglist_pool_get(&pool_))
            os_free(__func__, buffer);
        // The session holds a pointer to the adapter, so it is freed first.
        iscsi_session_free(session_);
        iscsi_test::FreeAdapter(adapter_);
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    iscsi_sglist_buffer_pool pool_;
    iSCSIHBAExtension* adapter_ = nullptr;
    iscsi_session* session_ = nullptr;
};

TEST_F(IscsiSglistTest, AddBufferCovers9000BytesInContiguousRuns)
{
    iscsi_sglist_entry sg[ISCSI_SGLIST_BUFFER_ENTRIES_MAX] = {};
    const int count = iscsi_sglist_add_buffer(session_, sg, 9000);
    ASSERT_GT(count, 0);
    // With 4096-byte pages the worst case is a start on the last byte of a page: 1 + 4096 + 4096 +
    // 807 = 9000, which is four pieces.
    EXPECT_LE(count, 4);  // 9000 bytes touch at most four pages
    EXPECT_EQ(pool_.count, 1);
    EXPECT_EQ(sg[0].flags, ISCSI_SGL_POOL_BUFFER);
    ULONG total = 0;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(sg[i].address, sg[i].base + sg[i].offset);
        // Offsets equal the sum of the lengths before them, so the entries follow one another
        // without gap or overlap.
        EXPECT_EQ(sg[i].offset, total);
        // No run crosses a page boundary.
        EXPECT_EQ((sg[i].physical & (PAGE_SIZE - 1)) + sg[i].length <= PAGE_SIZE, true) << i;
        total += sg[i].length;
    }
    EXPECT_EQ(total, 9000u);

    // The whole buffer is usable.
    std::vector<UCHAR> data(9000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<UCHAR>(i * 7);
    EXPECT_EQ(iscsi_sglist_copy_from_buffer(data.data(), 9000, sg, static_cast<ULONG>(count)), 9000);
    // The entries may be scattered physically, but the buffer is one block of virtual memory, so
    // it can be compared in one piece from its base.
    EXPECT_EQ(memcmp(sg[0].base, data.data(), 9000), 0);

    iscsi_sglist_free_memory(session_, sg, static_cast<ULONG>(count));
    EXPECT_EQ(pool_.count, 2);
    EXPECT_EQ(sg[0].address, nullptr);
}

TEST_F(IscsiSglistTest, AddBufferRefusesMoreThanABufferHolds)
{
    iscsi_sglist_entry sg[ISCSI_SGLIST_BUFFER_ENTRIES_MAX] = {};
    // The entry goes to the object every entry of the session goes to: the adapter's
    // device object.
    qviscsi_write_event_log(adapter_->FDO, ISCSI_EVENT_INFORMATIONAL, "the adapter");
    // The object is copied into a string because the log is cleared on the next line.
    const std::string adapter_object = iscsi_test::EventLog().at(0).object;
    iscsi_test::ClearEventLog();
    EXPECT_EQ(iscsi_sglist_add_buffer(session_, sg, 9001), -1);
    // The refusal for 9001 bytes, one more than a buffer holds, leaves the pool with both buffers.
    EXPECT_EQ(pool_.count, 2);
    ASSERT_EQ(iscsi_test::EventLog().size(), 1u);
    EXPECT_EQ(iscsi_test::EventLog()[0].object, adapter_object);
    EXPECT_EQ(iscsi_test::EventLog()[0].id, ISCSI_EVENT_ERROR);
    EXPECT_EQ(iscsi_test::EventLog()[0].text, "Pdu data size 9000 is less than reqd size 9001");

    iscsi_sglist_entry a[ISCSI_SGLIST_BUFFER_ENTRIES_MAX] = {};
    iscsi_sglist_entry b[ISCSI_SGLIST_BUFFER_ENTRIES_MAX] = {};
    // Even a request for 100 bytes takes a whole buffer, so two requests empty the pool and the
    // third fails.
    const int na = iscsi_sglist_add_buffer(session_, a, 100);
    const int nb = iscsi_sglist_add_buffer(session_, b, 100);
    EXPECT_GT(na, 0);
    EXPECT_GT(nb, 0);
    EXPECT_EQ(iscsi_sglist_add_buffer(session_, sg, 100), -1);  // pool empty
    iscsi_sglist_free_memory(session_, a, static_cast<ULONG>(na));
    iscsi_sglist_free_memory(session_, b, static_cast<ULONG>(nb));
    EXPECT_EQ(pool_.count, 2);

    session_->sglist_buffer_pool = nullptr;
    EXPECT_EQ(iscsi_sglist_add_buffer(session_, sg, 100), -1);
    session_->sglist_buffer_pool = &pool_;
}

// A piece of the buffer the port cannot translate (no contiguous run) cannot be described:
// the buffer goes back and nothing is filled in, rather than entries of no length that
// cover less than was asked for.
TEST_F(IscsiSglistTest, AddBufferRefusesABufferItCannotMap)
{
    // A skip of 0 fails the first piece. A skip of 1 fails the second, when one piece has already
    // been translated and the work has to be undone. A second piece is certain, as 9000 bytes do
    // not fit in one 4096-byte page.
    for (const uint64_t skip : {0u, 1u}) {
        SCOPED_TRACE(skip);
        iscsi_sglist_entry sg[ISCSI_SGLIST_BUFFER_ENTRIES_MAX] = {};
        g7::InjectFault(machine_, "StorPortGetPhysicalAddress", {skip, 1});
        EXPECT_EQ(iscsi_sglist_add_buffer(session_, sg, 9000), -1);
        // The fault is cleared before the next pass so that only the newly injected one counts
        // there.
        g7::ClearFaults(machine_);
        EXPECT_EQ(pool_.count, 2);
    }
}

TEST_F(IscsiSglistTest, FreeMemoryForgetsBorrowedEntriesOnly)
{
    UCHAR memory[16];
    iscsi_sglist_entry sg[3] = {};
    sg[0] = {ISCSI_SGL_BORROWED, memory, memory, 0, 0, 8};
    sg[1] = {ISCSI_SGL_KEEP | ISCSI_SGL_BORROWED, memory, memory + 8, 0, 8, 8};
    sg[2] = {0, memory, memory, 0, 0, 8};
    // Only the first entry is forgotten. ISCSI_SGL_KEEP protects the second although it is
    // borrowed too, and the third carries no flag. None of them came from the pool, so its count
    // stays at 2.
    iscsi_sglist_free_memory(session_, sg, 3);
    EXPECT_EQ(sg[0].address, nullptr);
    EXPECT_EQ(sg[0].base, nullptr);
    EXPECT_EQ(sg[1].address, memory + 8);
    EXPECT_EQ(sg[2].address, memory);
    EXPECT_EQ(pool_.count, 2);
}

// One offset to look up; index and in_entry are compared only when result is 0.
struct OffsetCase {
    ULONG offset;
    int result;
    ULONG index;
    ULONG in_entry;
};

TEST_F(IscsiSglistTest, FindOffsetTable)
{
    iscsi_sglist_entry sg[3] = {};
    // Only the lengths are filled in, as the search needs no addresses.
    sg[0].length = 100;
    sg[1].length = 200;
    sg[2].length = 50;
    // The entries cover offsets 0 to 99, 100 to 299 and 300 to 349. Offset 349 is therefore byte
    // 49 of entry 2. The end itself, 350, is accepted and gives index 3, one past the last entry,
    // so a caller must check the index before using it; 351 is refused.
    constexpr OffsetCase cases[] = {
        {0, 0, 0, 0}, {99, 0, 0, 99}, {100, 0, 1, 0}, {349, 0, 2, 49}, {350, 0, 3, 0}, {351, -26, 0, 0},
    };
    for (const OffsetCase& c : cases) {
        // The outputs start at 77, which no case expects, so a result that was never written shows
        // up.
        ULONG index = 77;
        ULONG in_entry = 77;
        EXPECT_EQ(iscsi_sglist_find_offset(sg, 3, c.offset, &index, &in_entry), c.result) << c.offset;
        if (c.result == 0) {
            EXPECT_EQ(index, c.index) << c.offset;
            EXPECT_EQ(in_entry, c.in_entry) << c.offset;
        }
    }
}

TEST_F(IscsiSglistTest, CopySglistAtAnOffset)
{
    UCHAR source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    UCHAR dest[12] = {};
    iscsi_sglist_entry from[2] = {};
    from[0] = {0, source, source, 0, 0, 3};
    from[1] = {0, source, source + 3, 0, 3, 5};
    iscsi_sglist_entry to[3] = {};
    for (int i = 0; i < 3; ++i)
        to[i] = {0, dest, dest + 4 * i, 0, static_cast<ULONG>(4 * i), 4};

    // Source entries of 3 and 5 bytes meet destination entries of 4, starting at byte 2, so the
    // borders fall in different places. The copy runs in pieces of 2, 1, 3 and 2 bytes, 8 in all,
    // and fills bytes 2 to 9.
    EXPECT_EQ(iscsi_sglist_copy_sglist(2, from, 2, to, 3), 8);
    const UCHAR expected[12] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0};
    EXPECT_EQ(memcmp(dest, expected, sizeof(dest)), 0);

    // The destination ends first.
    memset(dest, 0, sizeof(dest));
    // From offset 8 only the last entry is left, so 4 of the 8 bytes fit: three from the first
    // source entry and one from the second.
    EXPECT_EQ(iscsi_sglist_copy_sglist(8, from, 2, to, 3), 4);
    EXPECT_EQ(dest[8], 1);
    EXPECT_EQ(dest[11], 4);
    // At the end of the destination nothing is copied; beyond it neither.
    EXPECT_EQ(iscsi_sglist_copy_sglist(12, from, 2, to, 3), 0);
    // An offset beyond the end gives 0 here, whereas iscsi_sglist_find_offset answers -26 for one.
    EXPECT_EQ(iscsi_sglist_copy_sglist(13, from, 2, to, 3), 0);

    // An empty list on either side or a missing source is -26; an entry without an address is -33
    // and is traced with its index and flags.
    EXPECT_EQ(iscsi_sglist_copy_sglist(0, from, 0, to, 3), -26);
    EXPECT_EQ(iscsi_sglist_copy_sglist(0, nullptr, 2, to, 3), -26);
    EXPECT_EQ(iscsi_sglist_copy_sglist(0, from, 2, to, 0), -26);
    from[0].address = nullptr;
    EXPECT_EQ(iscsi_sglist_copy_sglist(0, from, 2, to, 3), -33);
    EXPECT_EQ(g7::TraceCount(machine_, "sgcopy data, fsg 0, addr NULL, flag 0x0."), 1u);
}

TEST_F(IscsiSglistTest, CopyFromBufferStopsAtTheEntries)
{
    UCHAR dest[8] = {};
    iscsi_sglist_entry to[2] = {};
    to[0] = {0, dest, dest, 0, 0, 4};
    to[1] = {0, dest, dest + 4, 0, 4, 4};
    const UCHAR data[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    // The result is the number of bytes copied, here 8 of 10, so a caller has to compare it with
    // the length asked for to notice a short copy.
    EXPECT_EQ(iscsi_sglist_copy_from_buffer(data, 10, to, 2), 8);
    EXPECT_EQ(dest[7], 2);
    EXPECT_EQ(iscsi_sglist_copy_from_buffer(data, 3, to, 2), 3);
}

TEST_F(IscsiSglistTest, HexAndSglistDumps)
{
    UCHAR data[18];
    for (UCHAR i = 0; i < 18; ++i)
        data[i] = i;
    char text[256] = {};
    const int n = iscsi_hex_dump("L", data, 0, 18, text, sizeof(text));
    // The heading gives the first and last offset, both inclusive, and a line breaks after 16
    // bytes.
    EXPECT_STREQ(text, "L: 0 -- 17:\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 11 ");
    EXPECT_EQ(n, static_cast<int>(strlen(text)));
    EXPECT_EQ(iscsi_hex_dump("L", data, 0, 18, nullptr, 100), 0);

    // Appended behind what the text holds, and cut at its length.
    char small[16] = "ab";
    // Only appended characters are counted. The array holds 16: two are taken by "ab" and one by
    // the NUL, which leaves 13, enough for the 8-character heading and "02 03".
    EXPECT_EQ(iscsi_hex_dump(nullptr, data, 2, 4, small, sizeof(small)), 13);
    EXPECT_STREQ(small, "ab2 -- 5:\n02 03");

    char dump[512] = {};
    iscsi_sglist_entry sg[1] = {};
    sg[0] = {0, data, data + 4, 0, 4, 4};
    const int d = iscsi_sglist_dump("pdu", sg, 1, dump, sizeof(dump), 1);
    EXPECT_EQ(d, static_cast<int>(strlen(dump)));
    // The dump contains addresses that vary between runs, so only the fixed parts around them are
    // searched for.
    EXPECT_NE(std::string(dump).find("pdu: sg 0x"), std::string::npos);
    EXPECT_NE(std::string(dump).find(", 0, flag 0x0, len 0x4, addr 0x"), std::string::npos);
    // The offsets count from the start of the entries, not of the array: the entry begins at data
    // + 4, so byte 04 stands at offset 0.
    EXPECT_NE(std::string(dump).find("sglist data: 0 -- 3:\n04 05 06 07 "), std::string::npos);
    char tiny[8] = {};
    // In 8 bytes the dump is cut to 7 characters, leaving room for the NUL, and the result counts
    // what was written, not what was wanted.
    EXPECT_EQ(iscsi_sglist_dump("pdu", sg, 1, tiny, sizeof(tiny), 1), 7);
}

}  // namespace
