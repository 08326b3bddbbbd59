// The default initiator node.
#include <gtest/gtest.h>

#include <string>

#include "driver_stand_ins.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "iscsi/default_node.h"

namespace {

// Builds default initiator nodes and checks their key entries by rendering them back to text,
// where an entry that renders to nothing reads as an empty string. It also makes the build fail at
// one allocation after another and expects that nothing is left over. Each test runs on its own
// machine, and the tear-down expects that machine's shutdown to report nothing, so a test has to
// free every node it gets before it ends.
std::string Text(iscsi_kvp* entry)
{
    char buffer[512] = {};
    const int n = iscsi_kvp_to_text(sizeof(buffer), buffer, entry, ISCSI_KV_NO_AFFIX, '\0', 0);
    return n > 0 ? std::string(buffer) : std::string();
}

class IscsiDefaultNodeTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(machine_.Shutdown().empty()); }

    g7::Machine machine_;
    // Declared after machine_ because it is built from it; members are destroyed in reverse order,
    // so the scope ends while the machine still exists.
    g7::MachineScope scope_{machine_};
};

TEST_F(IscsiDefaultNodeTest, CarriesTheInitiatorsDeclaredValues)
{
    iscsi_node* node = iscsi_initiator_new();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role, ISCSI_ROLE_INITIATOR);
    ASSERT_NE(node->driver_area, nullptr);
    ASSERT_NE(node->queues, nullptr);

    iscsi_kvp* c = node->connection_keys;
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_INITIATOR_NAME]), "InitiatorName=iqn.qviser.iscsi.default-initiator");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_INITIATOR_ALIAS]), "InitiatorAlias=qviser_default_initiator");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_HEADER_DIGEST]), "HeaderDigest=None");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_DATA_DIGEST]), "DataDigest=None");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_AUTH_METHOD]), "AuthMethod=None");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH]), "MaxRecvDataSegmentLength=8192");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_TARGET_RECV_DATA_SEGMENT_LENGTH]), "TargetRecvDataSegmentLength=262144");
    EXPECT_EQ(Text(&c[ISCSI_CONN_KEY_TARGET_NAME]), "") << "no target until a login names one";

    iscsi_kvp* s = node->session_keys;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Text(&s[ISCSI_SESS_KEY_MAX_CONNECTIONS]), "MaxConnections=1");
    EXPECT_EQ(Text(&s[ISCSI_SESS_KEY_RDMA_EXTENSIONS]), "RDMAExtensions=Yes");
    EXPECT_EQ(Text(&s[ISCSI_SESS_KEY_MAX_BURST_LENGTH]), "MaxBurstLength=262144");

    ASSERT_NE(node->auth, nullptr);
    EXPECT_EQ(node->auth->role, ISCSI_ROLE_INITIATOR);
    EXPECT_TRUE(node->auth->flags & ISCSI_AUTH_NONE_ONLY);
    EXPECT_FALSE(node->auth->flags & ISCSI_AUTH_REQUIRED);
    EXPECT_EQ(iscsi_initiator_free(node), 0);
    EXPECT_EQ(iscsi_initiator_free(nullptr), 0);
}

TEST_F(IscsiDefaultNodeTest, AnyAllocationFailureLeavesNothingBehind)
{
    // Fail each library allocation in turn until the node builds.
    for (uint64_t skip = 0;; ++skip) {
        g7::ClearFaults(machine_);
        // With skip at 2, two allocations succeed and the third fails. Once skip reaches the
        // number the build makes, the fault no longer fires and a node comes back.
        g7::InjectFault(machine_, "pool:sivb", g7::FaultRule{skip, 1, STATUS_INSUFFICIENT_RESOURCES});
        iscsi_node* node = iscsi_initiator_new();
        if (node != nullptr) {
            // Shows that the faults really hit the build: without them the first round would
            // succeed with skip at 0.
            EXPECT_GT(skip, 3u);
            iscsi_initiator_free(node);
            break;
        }
        // Bounds the loop in case the build never succeeds.
        ASSERT_LT(skip, 500u);
    }
    g7::ClearFaults(machine_);
}

TEST_F(IscsiDefaultNodeTest, NodeWithoutKeysForConfiguration)
{
    iscsi_node* node = iscsi_initiator_node_alloc();
    ASSERT_NE(node, nullptr);
    // The bare allocation sets the role but no keys, unlike iscsi_initiator_new.
    EXPECT_EQ(node->connection_keys, nullptr);
    EXPECT_EQ(node->role, ISCSI_ROLE_INITIATOR);
    iscsi_initiator_node_clear(node);
    iscsi_initiator_free(node);
}

}  // namespace
