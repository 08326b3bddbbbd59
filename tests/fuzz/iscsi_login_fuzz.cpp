// A target's answers to our login, through the receive feed and the dispatcher: Login
// Responses in the security and operational stages (with or without CHAP on our side,
// redirections among them), then, for a discovery session that reached the full
// feature phase, the Text Responses to its SendTargets.
//
// Input: one byte of options (bit 0 discovery session, bit 1 CHAP, bit 2 CHAP in both
// directions, bit 3 a socket send size that sends the login text in 64-byte chunks, each
// after the target's answer to the one before), then PDUs: 48 header bytes, two bytes of data length (little-endian,
// mod 4096) and the data. The header's data length is set to the data's.
#include "fuzz_input.h"
#include "login_text.h"
#include "session_fixture.h"

#include "iscsi/control_pdus.h"
#include "iscsi/default_node.h"
#include "iscsi/login.h"
#include "iscsi/receive.h"

namespace {

constexpr char kTarget[] = "iqn.2024-01.com.example:disk1";
constexpr char kHost[] = "iqn.2024-01.com.example:host1";

class LoginHarness : public iscsi_test::SessionFixture {
public:
    LoginHarness() : SessionFixture(g7_fuzz::ProcessMachine()) {}
    void TestBody() override {}
    void Begin() {}
    void End()
    {
        if (connection_ != nullptr && connection_->rx_pdu != nullptr) {
            iscsi_pdu_done(connection_->rx_pdu);
            connection_->rx_pdu = nullptr;
        }
        if (session_ != nullptr) iscsi_session_free(session_);
        session_ = nullptr;
        if (chap_) {
            iscsi_node_remove(ISCSI_ROLE_INITIATOR, nullptr, nullptr, 0);
            EXPECT_EQ(iscsi_node_lists_release(), 0u);
        } else if (node_ != nullptr) {
            iscsi_initiator_free(node_);
        }
        if (built_) TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const uint8_t options = in.Byte();
        const bool discovery = (options & 1) != 0;
        chap_ = (options & 2) != 0;
        Build(discovery ? ISCSI_SESSION_TYPE_DISCOVERY : ISCSI_SESSION_TYPE_NORMAL, 16, 16);
        built_ = true;
        if (::testing::Test::HasFatalFailure()) return;
        if (chap_) {
            ASSERT_EQ(iscsi_node_lists_create(), 0);
            const std::string text = iscsi_test::Items({std::string("InitiatorName=") + kHost, "AuthMethod=CHAP",
                                            std::string("Auth_CHAP_Initiator=\"") + kHost + "\":\"initiator-secret-1\"",
                                            std::string("Auth_CHAP_Target=\"") + kTarget + "\":\"target-secret-22\"",
                                            (options & 4) ? "Auth_CHAP_Policy=Mutual" : "Auth_CHAP_Policy=Oneway"});
            char msg[512] = {};
            ASSERT_EQ(iscsi_node_add(0, ISCSI_ROLE_INITIATOR, nullptr, text.data(), static_cast<ULONG>(text.size()),
                                     msg, sizeof(msg)),
                      0)
                << msg;
            node_ = iscsi_node_find_by_name(ISCSI_ROLE_INITIATOR, kHost);
        } else {
            node_ = iscsi_initiator_new();
        }
        ASSERT_NE(node_, nullptr);
        iscsi_session_add_to_node(session_, node_);
        std::strcpy(session_->target_name, kTarget);
        std::strcpy(login_record_.TargetName, kTarget);
        connection_->osock.login = &login_record_;
        connection_->timer = &timer_;
        connection_->flags |= ISCSI_CONNECTION_LOGIN_ACTIVE;
        connection_->target_ipv4 = 0x0100007f;
        connection_->target_port = os_htons(3260);
        *node_->login_counter = 1;
        if ((options & 8) != 0) connection_->socket->max_send_size = ISCSI_LOGIN_HEADER_ROOM + 64;

        if (iscsi_initiator_connection_login_prepare(connection_, discovery ? nullptr : kTarget, nullptr, nullptr) < 0)
            return;
        if (ii_xmt_login_request(connection_, nullptr) < 0) return;

        bool asked = false;
        while (!in.Empty()) {
            UCHAR bhs[ISCSI_BHS_SIZE];
            in.Fill(bhs, sizeof(bhs));
            const std::vector<uint8_t> data = in.Bytes(in.U16() % 4096);
            iscsi_put_be24(bhs + ISCSI_BHS_DATA_LENGTH, static_cast<ULONG>(data.size()));
            std::vector<uint8_t> padded = data;
            padded.resize(data.size() + iscsi_pad_length(static_cast<ULONG>(data.size())) +
                              connection_->data_digest_length,
                          0);
            iscsi_pdu* pdu = nullptr;
            int rv = os_sock_read_pdus_nic(connection_->socket, bhs, ISCSI_BHS_SIZE,
                                           padded.empty() ? nullptr : padded.data(),
                                           static_cast<ULONG>(padded.size()), &pdu);
            if (rv < 0 || pdu == nullptr) return;
            if (connection_->rx_pdu != nullptr) continue;
            rv = ii_pdu_dispatch(connection_, pdu);
            if (rv < 0 || (connection_->flags & ISCSI_CONNECTION_CLOSING) != 0) return;
            if (discovery && !asked && connection_->state == ISCSI_CONN_STATE_FULL_FEATURE) {
                asked = true;
                if (iscsi_connection_kvp_init(connection_, ISCSI_NO_TAG, 0) < 0) return;
            }
        }
    }

private:
    iscsi_node* node_ = nullptr;
    plogin login_record_{};
    iscsi_timer timer_{};
    bool chap_ = false;
    bool built_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<LoginHarness>(data, size);
    return 0;
}
