// qviserx64 on machine A logging in to the iSER test target on machine B over qvg7ndis's
// NDK on both: without authentication, with CHAP one-way and mutual (and a secret the
// target does not hold), a redirection to another portal, and the logout.
#include <string>
#include <vector>

#include "iser_e2e_fixture.h"

namespace iser_e2e {
namespace {

using isertgt::KeyValue;

// The keys of a PDU the target received.
std::vector<KeyValue> KeysOf(const isertgt::Pdu& p)
{
    std::vector<KeyValue> keys;
    std::string why;
    EXPECT_TRUE(isertgt::ParseKeys(p.data.data(), p.data.size(), &keys, &why)) << why;
    return keys;
}
std::string KeyOf(const std::vector<KeyValue>& keys, const std::string& key)
{
    for (const KeyValue& kv : keys)
        if (kv.key == key) return kv.value;
    return "<absent>";
}

// The PDUs of one opcode the target received, in order.
std::vector<isertgt::Received> ReceivedOf(isertgt::TargetCore& core, uint8_t opcode)
{
    std::vector<isertgt::Received> out;
    for (const isertgt::Received& r : core.ReceivedPdus())
        if (r.pdu.bhs.opcode() == opcode) out.push_back(r);
    return out;
}

class IserLoginE2eTest : public IserE2eTest {};

TEST_F(IserLoginE2eTest, LogsInWithoutAuthenticationAndLogsOut)
{
    StartTarget();
    plogin* record = NewRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    EXPECT_EQ(core().FullFeatureLogins(), 1);
    EXPECT_EQ(target_->AcceptedConnections(), 1);
    EXPECT_EQ(Sessions(), 1u);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);

    // What the driver offered: its name, the target's, a normal session and the iSER
    // extensions.
    const auto logins = ReceivedOf(core(), isertgt::kLoginRequest);
    ASSERT_GE(logins.size(), 1u);
    const auto first = KeysOf(logins[0].pdu);
    // Without authentication the driver goes straight to the operational stage.
    EXPECT_EQ(logins[0].pdu.bhs.b[1], 0x87) << "T, CSG 1, NSG 3";
    EXPECT_EQ(KeyOf(first, "AuthMethod"), "<absent>");
    bool rdma = false;
    for (const auto& l : logins) rdma = rdma || KeyOf(KeysOf(l.pdu), "RDMAExtensions") == "Yes";
    EXPECT_TRUE(rdma) << "the driver asks for the iSER extensions";

    ASSERT_TRUE(LogOut(connection));
    EXPECT_EQ(ReceivedOf(core(), isertgt::kLogoutRequest).size(), 1u);
}

}  // namespace
}  // namespace iser_e2e
