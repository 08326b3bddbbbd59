// Connection and session keys: their key-specific handlers, the checks of a node's
// configured keys, the values a completed login applies, and initiator task tags.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "g7/machine.h"
#include "iscsi/conn_keys.h"
#include "iscsi/session.h"
#include "login_text.h"

namespace {

using iscsi_test::Items;

// Tests the iSCSI login keys at three levels: single value handlers, whole key lists decoded from
// login text, and the session and connection records that receive the results. The tests share one
// pair queue, one decoded value and one message buffer, so each decode helper clears what the
// previous call left there. Key lists made through Conn() and Sess() belong to the fixture and
// live until TearDown. The simulated machine is shut down last and must then have nothing to
// report.
class IscsiConnKeysTest : public ::testing::Test {
protected:
    void SetUp() override { iscsi_string_pairq_init(&queue_); }
    // Shutdown reports whatever is still allocated, so the value, the queued pairs and the tracked
    // lists have to be released before it. A test that frees a tracked list itself would make the
    // loop here free it a second time.
    void TearDown() override {
        Release();
        iscsi_string_pairq_free(&queue_);
        for (auto& [n, list] : lists_) {
            iscsi_kvlist_free(n, list);
        }
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    iscsi_kvp* Conn() { return Track(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table); }
    iscsi_kvp* Sess() { return Track(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table); }
    // The count is stored beside the list because iscsi_kvlist_free needs it again. Lists that the
    // code under test frees itself, such as session->keys, must not come through here; those tests
    // call iscsi_kvlist_alloc directly.
    iscsi_kvp* Track(ULONG n, const iscsi_key_def* table) {
        iscsi_kvp* list = iscsi_kvlist_alloc(n, table);
        lists_.push_back({n, list});
        return list;
    }
    // Works in two steps: the login text is split into key and value pairs on queue_, then the
    // pairs are decoded into the rows of the list. A negative result from either step is returned
    // as it is; otherwise the result is the number of keys decoded, which callers compare with the
    // number they put in the text.
    int Decode(const std::string& text, ULONG stage, ULONG role, ULONG n, iscsi_kvp* list) {
        // Drops the pairs of an earlier call, so they cannot be decoded into this list as well.
        // The queue is then filled again without another init, since only SetUp initialises it.
        iscsi_string_pairq_free(&queue_);
        // The parser takes a mutable buffer, so it gets its own copy. Each copy sits in its own
        // heap string because a short std::string keeps its characters inside the object, and they
        // would move when the vector grows. The copies last as long as the fixture, so pointers
        // into them outlive the lists.
        texts_.push_back(std::make_unique<std::string>(text));
        msg_[0] = '\0';
        int rc = iscsi_kv_text_to_string_pairq(static_cast<ULONG>(text.size()), texts_.back()->data(), &queue_, msg_,
                                               sizeof(msg_));
        if (rc < 0) {
            return rc;
        }
        return iscsi_kvlist_decode_string_pairq(stage, role, n, list, &queue_, msg_, sizeof(msg_));
    }
    // A node's configured keys as the node code builds them: decoded, defaults filled.
    iscsi_kvp* Configured(ULONG n, iscsi_kvp* list, const std::string& text, ULONG role = ISCSI_ROLE_INITIATOR) {
        // Texts carry different numbers of keys, and Items({}) carries none, so only a negative
        // code counts as failure. EXPECT is used because gtest's ASSERT macros work only in
        // functions that return void.
        EXPECT_GE(Decode(text, ISCSI_STAGE_CONFIG, role, n, list), 0) << msg_;
        EXPECT_EQ(iscsi_kvlist_fill_defaults(n, list), 0);
        // Callers compare msg_ with the exact output of a validate call, including the empty
        // string on success, so nothing from decoding may remain.
        msg_[0] = '\0';
        return list;
    }

    // Calls one handler directly, without a key list or queue, passing a count of 1 for a single
    // value. The previous value is released first because a handler may have stored strings in it.
    // The text is held in a member so that its characters stay in place after the call, while the
    // test looks at value_.
    int DecodeValue(iscsi_kv_decode_fn decode, const char* text) {
        Release();
        msg_[0] = '\0';
        text_ = text;
        return decode(1, text_.data(), &value_, msg_, sizeof(msg_));
    }
    void Release() {
        iscsi_value_release_contents(&value_);
        // Zeroing after the release clears the old pointers and counts, so the later release in
        // TearDown starts from an empty value.
        value_ = {};
    }
    // A negative code becomes text such as "error -26", so a failed encode shows its code in the
    // comparison instead of yielding a bad string. The result is built from the returned length
    // and does not depend on a terminator.
    std::string Encode(iscsi_kv_encode_fn encode, iscsi_value* value) {
        char out[300];
        int n = encode(out, sizeof(out), value);
        return n < 0 ? "error " + std::to_string(n) : std::string(out, static_cast<size_t>(n));
    }

    g7::Machine machine_;
    // Declared after machine_ because members are destroyed in reverse order: the scope has to end
    // while the machine it refers to still exists.
    g7::MachineScope scope_{machine_};
    iscsi_string_pairq queue_;
    std::vector<std::pair<ULONG, iscsi_kvp*>> lists_;
    std::vector<std::unique_ptr<std::string>> texts_;
    std::string text_;
    iscsi_value value_ = {};
    // The longest message checked is the one for the 256 character alias: 17 characters before it
    // and 20 after it make 293, which fits with its terminator.
    char msg_[512] = {};
};

// ---------------------------------------------------------------------------
// Key-specific handlers.

TEST_F(IscsiConnKeysTest, DigestChoiceTakesFirstOfPeerOffersWeHold)
{
    struct Case {
        const char* ours;
        const char* offer;
        int rc;
        ULONG result;
    };
    const Case cases[] = {
        {"None", "CRC32C,None", 0, ISCSI_DIGEST_NONE},
        {"CRC32C,None", "CRC32C,None", 0, ISCSI_DIGEST_CRC32C},
        {"None,CRC32C", "CRC32C,None", 0, ISCSI_DIGEST_CRC32C},  // the peer's order decides
        {"None", "CRC32C", -10, 0},
    };
    for (const Case& c : cases) {
        // Both lists are new for each case, because a successful choice cuts the peer's row down
        // to one value.
        iscsi_kvp* ours = Conn();
        iscsi_kvp* peer = Conn();
        Configured(ISCSI_CONN_KEY_COUNT, ours, Items({std::string("DataDigest=") + c.ours}));
        ASSERT_EQ(Decode(Items({std::string("DataDigest=") + c.offer}), ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_TARGET,
                         ISCSI_CONN_KEY_COUNT, peer),
                  1);
        EXPECT_EQ(kv_compute_digest(&ours[ISCSI_CONN_KEY_DATA_DIGEST], &peer[ISCSI_CONN_KEY_DATA_DIGEST]), c.rc)
            << c.ours << " / " << c.offer;
        if (c.rc == 0) {
            const iscsi_value* result = peer[ISCSI_CONN_KEY_DATA_DIGEST].values;
            EXPECT_EQ(result->numbers[0], c.result);
            EXPECT_EQ(result->next, nullptr) << "only the chosen value is left";
        }
    }
    iscsi_kvp* empty = Conn();
    // Two rows that were never decoded hold no values, and that gives the same -10 as offers with
    // nothing in common.
    EXPECT_EQ(kv_compute_digest(&empty[0], &empty[1]), -10);

    // Digest names are case sensitive, so the lower case spelling is refused and quoted in the
    // message.
    EXPECT_EQ(DecodeValue(kv_decode_digest, "crc32c"), -17);
    EXPECT_STREQ(msg_, "ERR! digest crc32c.\n");
    // Put in by hand to get a number that stands for no digest. Encoding and sizing must both
    // refuse it with the same code, so a caller that sizes first sees the error already there.
    value_.numbers[0] = 3;
    EXPECT_EQ(kv_encode_digest(msg_, sizeof(msg_), &value_), -26);
    EXPECT_EQ(kv_size_digest(&value_), -26);
}

// The decoded number records which of the three forms was sent, and the encoder must turn each
// back into the same text. An empty value is a valid form here, not an error.
TEST_F(IscsiConnKeysTest, SendTargetsForms)
{
    struct Case {
        const char* text;
        ULONG number;
        const char* encoded;
    };
    const Case cases[] = {{"", ISCSI_SEND_TARGETS_EMPTY, ""},
                          {"All", ISCSI_SEND_TARGETS_ALL, "All"},
                          {"iqn.2001-04.com.example:disk", ISCSI_SEND_TARGETS_NAME, "iqn.2001-04.com.example:disk"}};
    for (const Case& c : cases) {
        ASSERT_EQ(DecodeValue(kv_decode_send_targets, c.text), 0);
        EXPECT_EQ(value_.numbers[0], c.number);
        EXPECT_EQ(Encode(kv_encode_send_targets, &value_), c.encoded);
        // The size is the exact text length without a terminator: 0 for the empty form, 3 for
        // "All" and 28 for the name.
        EXPECT_EQ(kv_size_send_targets(&value_), static_cast<int>(strlen(c.encoded)));
    }
}

// The port is optional and becomes 3260, but a colon with no digits after it is an error, and so
// is a missing or empty tag. Numbers may be hexadecimal: 0xcbd is 3261 and 0x10 is 16. Encoding
// writes the port even if the input left it out, and uses decimal, so the encoded text can differ
// from what was decoded. The bracketed IPv6 form fails at its first colon, which is why the
// message quotes only "[fe80".
TEST_F(IscsiConnKeysTest, TargetAddressForms)
{
    struct Case {
        const char* text;
        int rc;
        ULONG port, tag;
        const char* encoded_or_message;
    };
    const Case cases[] = {
        {"10.1.1.1,1", 0, 3260, 1, "10.1.1.1:3260,1"},
        {"10.1.1.1:3261,1", 0, 3261, 1, "10.1.1.1:3261,1"},
        {"10.1.1.1:0xcbd,0x10", 0, 3261, 16, "10.1.1.1:3261,16"},
        {"10.1.1.1:3261", -17, 0, 0, "10.1.1.1:3261 Invalid format.\n"},
        {"10.1.1.1:,1", -17, 0, 0, "10.1.1.1:,1 Invalid format.\n"},
        {"10.1.1.1,", -17, 0, 0, "10.1.1.1, Invalid format.\n"},
        {"10.1.1.1,1x", -17, 0, 0, "10.1.1.1,1x Invalid format.\n"},
        {"10.1.1.1,1,2", -17, 0, 0, "10.1.1.1,1,2 Invalid format.\n"},
        {"10.1.1.1:99999,1", -17, 0, 0, "10.1.1.1:99999,1 Invalid format.\n"},
        {"10.1.1,1", -17, 0, 0, "ERR! 10.1.1: invalid IP address format.\n"},
        {"0.0.0.0:3260,1", -29, 0, 0, "ERR! 0.0.0.0: all zero IP address.\n"},
        {"[fe80::1]:3260,1", -17, 0, 0, "ERR! [fe80: invalid IP address format.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeValue(kv_decode_target_address, c.text), c.rc) << c.text;
        // For a failing row the last column holds the expected message, and the numbers are not
        // looked at.
        if (c.rc != 0) {
            EXPECT_STREQ(msg_, c.encoded_or_message) << c.text;
            continue;
        }
        EXPECT_EQ(value_.number_count, 3);
        EXPECT_EQ(value_.numbers[1], c.port);
        EXPECT_EQ(value_.numbers[2], c.tag);
        std::string encoded = Encode(kv_encode_target_address, &value_);
        EXPECT_EQ(encoded, c.encoded_or_message);
        // Only a lower bound is checked: unlike the SendTargets size, this one may exceed the
        // encoded length, but a smaller one would leave a caller's buffer too short.
        EXPECT_GE(kv_size_target_address(&value_), static_cast<int>(encoded.size()));
    }
}

// An alias may have up to 255 characters and may be empty, in which case no string is stored. A
// name must not be empty and fails with -22.
TEST_F(IscsiConnKeysTest, NamesAndAliases)
{
    std::string alias255(255, 'a');
    std::string alias256(256, 'a');
    ASSERT_EQ(DecodeValue(kv_decode_alias, alias255.c_str()), 0);
    EXPECT_EQ(std::string(value_.strings[0]), alias255);
    EXPECT_EQ(DecodeValue(kv_decode_alias, alias256.c_str()), -17);
    EXPECT_EQ(std::string(msg_), "ERR! iscsi alias " + alias256 + ", length 256 > 255.\n");
    // A refused alias leaves no string behind in the value.
    EXPECT_EQ(value_.strings[0], nullptr);
    ASSERT_EQ(DecodeValue(kv_decode_alias, ""), 0);
    EXPECT_EQ(value_.string_count, 0);
    EXPECT_EQ(Encode(kv_encode_string, &value_), "");

    ASSERT_EQ(DecodeValue(kv_decode_name, "iqn.1991-05.com.example:host"), 0);
    EXPECT_STREQ(value_.strings[0], "iqn.1991-05.com.example:host");
    // The length of the name without a terminator.
    EXPECT_EQ(kv_size_string(&value_), 28);
    EXPECT_EQ(DecodeValue(kv_decode_name, ""), -22);

    struct Type {
        const char* text;
        int rc;
        ULONG number;
    };
    const Type types[] = {{"Normal", 0, 2}, {"Discovery", 0, 0}, {"normal", -17, 0}};
    for (const Type& t : types) {
        EXPECT_EQ(DecodeValue(kv_decode_session_type, t.text), t.rc) << t.text;
        if (t.rc == 0) {
            EXPECT_EQ(value_.numbers[0], t.number);
            EXPECT_EQ(Encode(kv_encode_session_type, &value_), t.text);
            EXPECT_EQ(kv_size_session_type(&value_), static_cast<int>(strlen(t.text)));
        } else {
            // Only the lower case "normal" row fails, so its message is written out here. Another
            // failing row would need its own expected message in the table.
            EXPECT_STREQ(msg_, "ERR! session type normal.\n");
        }
    }
}

// ---------------------------------------------------------------------------
// Checks of a node's configured keys.

TEST_F(IscsiConnKeysTest, ConnectionKeysOfANode)
{
    struct Case {
        ULONG role;
        std::string text;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {ISCSI_ROLE_INITIATOR, Items({"InitiatorName=iqn.i"}), 0, ""},
        {ISCSI_ROLE_INITIATOR, Items({"InitiatorAlias=host"}), -26, "InitiatorName missing!\n"},
        {ISCSI_ROLE_TARGET, Items({"TargetName=iqn.t"}), 0, ""},
        {ISCSI_ROLE_TARGET, Items({"TargetAlias=disk"}), -26, "TargetName missing!\n"},
        {ISCSI_ROLE_INITIATOR, Items({"InitiatorName=iqn.i", "OFMarker=Yes"}), -26, "Marker NOT supported!\n"},
        {ISCSI_ROLE_INITIATOR, Items({"InitiatorName=iqn.i", "IFMarker=Yes"}), -26, "Marker NOT supported!\n"},
        {ISCSI_ROLE_INITIATOR, Items({"InitiatorName=iqn.i", "IFMarker=No", "OFMarker=No"}), 0, ""},
    };
    for (const Case& c : cases) {
        iscsi_kvp* conn = Configured(ISCSI_CONN_KEY_COUNT, Conn(), c.text, c.role);
        EXPECT_EQ(iscsi_connection_keys_validate(c.role, conn, msg_, sizeof(msg_)), c.rc) << c.message;
        EXPECT_STREQ(msg_, c.message);
    }
}

// The burst rule compares the two lengths after defaults, so setting one key can break it: 300000
// fails against the default maximum of 262144, while exactly 262144 passes. Lowering
// MaxBurstLength to 65536 alone still passes because the default first burst is 65536 too.
TEST_F(IscsiConnKeysTest, SessionKeysOfANode)
{
    struct Case {
        std::string text;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {Items({}), 0, ""},
        {Items({"DataSequenceInOrder=No"}), -26, "DataSequenceInOrder=No NOT supported.\n"},
        {Items({"DataPDUInOrder=No"}), -26, "DataPDUInOrder=No NOT supported.\n"},
        {Items({"ErrorRecoveryLevel=1"}), -26, "ErrorRecoveryLevel > 0 NOT supported.\n"},
        {Items({"FirstBurstLength=262144", "MaxBurstLength=65536"}), -26,
         "FirstBurstLength=262144 > MaxBurstLength=65536.\n"},
        {Items({"FirstBurstLength=300000"}), -26, "FirstBurstLength=300000 > MaxBurstLength=262144.\n"},
        {Items({"FirstBurstLength=262144"}), 0, ""},
        {Items({"MaxBurstLength=65536"}), 0, ""},
        // The first failing rule is the one reported.
        {Items({"DataPDUInOrder=No", "ErrorRecoveryLevel=2"}), -26, "DataPDUInOrder=No NOT supported.\n"},
    };
    for (const Case& c : cases) {
        iscsi_kvp* sess = Configured(ISCSI_SESS_KEY_COUNT, Sess(), c.text);
        EXPECT_EQ(iscsi_session_keys_validate(sess, msg_, sizeof(msg_)), c.rc) << c.message;
        EXPECT_STREQ(msg_, c.message);
    }
    // Without defaults filled, the comparison uses the rows' defaults.
    iscsi_kvp* bare = Sess();
    ASSERT_EQ(Decode(Items({"FirstBurstLength=300000"}), ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR,
                     ISCSI_SESS_KEY_COUNT, bare),
              1);
    msg_[0] = '\0';
    EXPECT_EQ(iscsi_session_keys_validate(bare, msg_, sizeof(msg_)), -26);
}

// ---------------------------------------------------------------------------
// Values applied when a login completes.

TEST_F(IscsiConnKeysTest, SessionSettingsFromNegotiatedValues)
{
    struct Case {
        std::string negotiated;
        ULONG first_burst;
        ULONG max_burst;
        ULONG options;
    };
    constexpr ULONG kInOrder = ISCSI_SESSION_OPT_DATA_PDU_IN_ORDER | ISCSI_SESSION_OPT_DATA_SEQUENCE_IN_ORDER;
    const Case cases[] = {
        {Items({}), 65536, 262144,
         kInOrder | ISCSI_SESSION_OPT_INITIAL_R2T | ISCSI_SESSION_OPT_IMMEDIATE_DATA | ISCSI_SESSION_OPT_NORMAL |
             ISCSI_SESSION_OPT_RDMA_EXTENSIONS},
        {Items({"FirstBurstLength=100000", "MaxBurstLength=65536"}), 65536, 65536,
         kInOrder | ISCSI_SESSION_OPT_INITIAL_R2T | ISCSI_SESSION_OPT_IMMEDIATE_DATA | ISCSI_SESSION_OPT_NORMAL |
             ISCSI_SESSION_OPT_RDMA_EXTENSIONS},
        {Items({"FirstBurstLength=65535"}), 65532, 262144,
         kInOrder | ISCSI_SESSION_OPT_INITIAL_R2T | ISCSI_SESSION_OPT_IMMEDIATE_DATA | ISCSI_SESSION_OPT_NORMAL |
             ISCSI_SESSION_OPT_RDMA_EXTENSIONS},
        {Items({"MaxBurstLength=1023", "FirstBurstLength=4096"}), 1020, 1023,
         kInOrder | ISCSI_SESSION_OPT_INITIAL_R2T | ISCSI_SESSION_OPT_IMMEDIATE_DATA | ISCSI_SESSION_OPT_NORMAL |
             ISCSI_SESSION_OPT_RDMA_EXTENSIONS},
        {Items({"InitialR2T=No", "ImmediateData=No", "SessionType=Discovery", "RDMAExtensions=No",
                "DataPDUInOrder=No", "ErrorRecoveryLevel=2"}),
         65536, 262144, kInOrder},
    };
    for (const Case& c : cases) {
        iscsi_kvp* sess = Sess();
        ASSERT_GE(Decode(c.negotiated, ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT, sess), 0);
        iscsi_session_key_settings settings;
        // Fills the structure with a pattern, so a compared field that the apply call failed to
        // write would show up as a wrong value instead of an accidental zero.
        memset(&settings, 0xEE, sizeof(settings));
        iscsi_session_keys_apply(sess, &settings);
        EXPECT_EQ(settings.first_burst_length, c.first_burst);
        EXPECT_EQ(settings.max_burst_length, c.max_burst);
        EXPECT_EQ(settings.options, c.options);
        EXPECT_EQ(settings.error_recovery_level, 0u);
        EXPECT_EQ(settings.max_connections, 1u);
        EXPECT_EQ(settings.max_outstanding_r2t, 1u);
        EXPECT_EQ(settings.default_time2wait, 2u);
        EXPECT_EQ(settings.default_time2retain, 20u);
    }
}

// The limits are both input and output. With a digest on, larger values come down to 11976, so
// 11977 loses one byte and 11976 stays. A limit of 0 is left at 0. Where a row still holds two
// digests, the last one counts: "None,CRC32C" gives a size of 4 and "CRC32C,None" gives 0.
TEST_F(IscsiConnKeysTest, ConnectionSettingsFromNegotiatedValues)
{
    struct Case {
        std::string negotiated;
        ULONG send_in, recv_in;
        ULONG header, data;
        ULONG send_out, recv_out;
        bool tag;
    };
    const Case cases[] = {
        {Items({}), 8192, 8192, 0, 0, 8192, 8192, false},
        {Items({"HeaderDigest=CRC32C"}), 262144, 262144, 4, 0, 11976, 11976, false},
        {Items({"DataDigest=None,CRC32C", "TargetPortalGroupTag=5"}), 11977, 11976, 0, 4, 11976, 11976, true},
        {Items({"HeaderDigest=CRC32C,None"}), 0, 4096, 0, 0, 0, 4096, false},
    };
    for (const Case& c : cases) {
        iscsi_kvp* conn = Conn();
        ASSERT_GE(Decode(c.negotiated, ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, conn), 0);
        iscsi_connection_key_settings settings = {};
        settings.send_limit = c.send_in;
        settings.recv_limit = c.recv_in;
        // A marker value: the tag is written only when the peer sent the key, so 77 must survive
        // in the cases without it, and the has_ flag tells the two situations apart.
        settings.target_portal_group_tag = 77;
        iscsi_connection_keys_apply(conn, &settings);
        EXPECT_EQ(settings.header_digest_size, c.header);
        EXPECT_EQ(settings.data_digest_size, c.data);
        EXPECT_EQ(settings.send_limit, c.send_out);
        EXPECT_EQ(settings.recv_limit, c.recv_out);
        EXPECT_EQ(settings.marker_word, 0xFFFFFFFFu);
        EXPECT_EQ(settings.has_target_portal_group_tag != FALSE, c.tag);
        EXPECT_EQ(settings.target_portal_group_tag, c.tag ? 5u : 77u);
    }
}

// The login's last step on the records themselves: the negotiated values land in the
// session and connection, and the key lists are gone (a list left behind would leak,
// which the machine reports at shutdown).
TEST_F(IscsiConnKeysTest, ReadSettingAppliesToTheRecordsAndFreesTheLists)
{
    iscsi_session* session = iscsi_session_alloc(0);
    ASSERT_NE(session, nullptr);
    session->target_portal_group_tag = 9;
    // Allocated directly and not through Sess(), because iscsi_session_keys_read_setting frees
    // this list and TearDown must not free it again.
    session->keys = iscsi_kvlist_alloc(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table);
    ASSERT_NE(session->keys, nullptr);
    ASSERT_EQ(Decode(Items({"FirstBurstLength=131071", "MaxBurstLength=131072", "ImmediateData=No",
                            "MaxConnections=4", "DefaultTime2Wait=7", "DefaultTime2Retain=0"}),
                     ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT, session->keys),
              6);
    // Starts above zero to prove that the call sets the level to 0 instead of leaving it alone.
    session->error_recovery_level = 2;
    EXPECT_EQ(iscsi_session_keys_read_setting(session), 0);
    EXPECT_EQ(session->keys, nullptr);
    EXPECT_EQ(session->max_connections, 4u);
    EXPECT_EQ(session->max_outstanding_r2t, 1u);
    // 131071 is below the maximum burst of 131072, so only the rounding to a multiple of 4
    // applies.
    EXPECT_EQ(session->first_burst_length, 131068u);
    EXPECT_EQ(session->max_burst_length, 131072u);
    EXPECT_EQ(session->default_time2wait, 7u);
    EXPECT_EQ(session->default_time2retain, 0u);
    EXPECT_EQ(session->error_recovery_level, 0u);
    EXPECT_EQ(session->options, ISCSI_SESSION_OPT_INITIAL_R2T | ISCSI_SESSION_OPT_DATA_PDU_IN_ORDER |
                                    ISCSI_SESSION_OPT_DATA_SEQUENCE_IN_ORDER | ISCSI_SESSION_OPT_NORMAL |
                                    ISCSI_SESSION_OPT_RDMA_EXTENSIONS);
    // A second completion (no list any more) changes nothing.
    EXPECT_EQ(iscsi_session_keys_read_setting(session), 0);
    EXPECT_EQ(session->first_burst_length, 131068u);

    struct Case {
        std::string negotiated;
        ULONG limit_in;
        ULONG limit_out;
        UCHAR header, data;
        ULONG tag;
    };
    // The cases share one session and depend on their order. The first sends no tag and keeps the
    // 9 set above, the second stores 3, and the third sends none and so still finds 3.
    const Case cases[] = {
        {Items({}), 8192, 8192, 0, 0, 9},
        {Items({"HeaderDigest=CRC32C", "TargetPortalGroupTag=3"}), 262144, 11976, 4, 0, 3},
        {Items({"DataDigest=CRC32C"}), 11976, 11976, 0, 4, 3},
    };
    for (const Case& c : cases) {
        // Both records live on the stack and are zeroed, with just the fields the call needs
        // filled in. The key list is their only allocation, and the call under test frees it.
        iscsi_socket isock = {};
        iscsi_connection connection = {};
        connection.socket = &isock;
        connection.session = session;
        connection.send_limit = c.limit_in;
        connection.recv_limit = c.limit_in;
        // Both lengths start at 4, so the cases without a digest prove that they are reset to 0.
        connection.header_digest_length = 4;
        connection.data_digest_length = 4;
        connection.keys = iscsi_kvlist_alloc(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table);
        ASSERT_NE(connection.keys, nullptr);
        ASSERT_GE(Decode(c.negotiated, ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT,
                         connection.keys),
                  0);
        EXPECT_EQ(iscsi_connection_keys_read_setting(&connection), 0);
        EXPECT_EQ(connection.keys, nullptr);
        EXPECT_EQ(connection.send_limit, c.limit_out);
        EXPECT_EQ(connection.recv_limit, c.limit_out);
        EXPECT_EQ(connection.header_digest_length, c.header);
        EXPECT_EQ(connection.data_digest_length, c.data);
        EXPECT_EQ(isock.tag_word, 0xFFFFFFFFu);
        EXPECT_EQ(session->target_portal_group_tag, c.tag);
    }

    // A null record is answered with -33 by both functions.
    EXPECT_EQ(iscsi_connection_keys_read_setting(nullptr), -33);
    EXPECT_EQ(iscsi_session_keys_read_setting(nullptr), -33);
    // Has to come before TearDown, where the machine would report the session as a leak.
    EXPECT_EQ(iscsi_session_free(session), 0);
}

// A login's operational stage end to end on the key lists: our offer from a node's
// defaults, a target's answer checked and merged, the result applied.
TEST_F(IscsiConnKeysTest, OperationalNegotiationOfATypicalTarget)
{
    // The login works on copies of the node's values, never received.
    iscsi_kvp* node = Configured(ISCSI_SESS_KEY_COUNT, Sess(), Items({"ImmediateData=No", "MaxBurstLength=200000"}));
    iscsi_kvp* ours = Sess();
    ASSERT_EQ(iscsi_kvlist_copy(ISCSI_SESS_KEY_COUNT, node, ours), 0);
    iscsi_kvp* answer = Sess();
    ASSERT_EQ(Decode(Items({"MaxBurstLength=131072", "FirstBurstLength=65536", "InitialR2T=Yes", "ImmediateData=No",
                            "DefaultTime2Wait=4", "DefaultTime2Retain=0", "RDMAExtensions=Yes", "MaxConnections=1",
                            "MaxOutstandingR2T=1", "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes",
                            "ErrorRecoveryLevel=0"}),
                     ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT, answer),
              12);
    ASSERT_EQ(iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, ours, answer, ISCSI_SESSION_TYPE_NORMAL), 0);
    // Applying reads only our list, so the accepted answer has to be merged into it first; without
    // this step the applied maximum burst would still be 200000.
    ASSERT_EQ(iscsi_kvlist_merge(1, ISCSI_SESS_KEY_COUNT, answer, ours), 0);
    iscsi_session_key_settings settings = {};
    iscsi_session_keys_apply(ours, &settings);
    EXPECT_EQ(settings.max_burst_length, 131072u);
    EXPECT_EQ(settings.first_burst_length, 65536u);
    EXPECT_EQ(settings.default_time2wait, 4u);
    EXPECT_EQ(settings.default_time2retain, 0u);
    EXPECT_EQ(settings.options & ISCSI_SESSION_OPT_IMMEDIATE_DATA, 0u);
    EXPECT_NE(settings.options & ISCSI_SESSION_OPT_RDMA_EXTENSIONS, 0u);

    // A target that turns the iSER extensions down fails the OR rule.
    iscsi_kvp* refusing = Sess();
    ASSERT_EQ(Decode(Items({"RDMAExtensions=No"}), ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT,
                     refusing),
              1);
    // A new list is needed because the earlier one already holds the first target's merged answer.
    // Its defaults have the extensions on, and the answer of No is still refused with -26.
    iscsi_kvp* fresh = Configured(ISCSI_SESS_KEY_COUNT, Sess(), Items({}));
    EXPECT_EQ(iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, fresh, refusing, ISCSI_SESSION_TYPE_NORMAL), -26);
}

// ---------------------------------------------------------------------------
// Task tags.

TEST_F(IscsiConnKeysTest, TaskTagsNeverHandOutTheReservedTag)
{
    struct Case {
        ULONG counter;
        std::vector<ULONG> tags;
    };
    const Case cases[] = {
        {0, {1, 2, 3}},
        {0xFFFFFFFD, {0xFFFFFFFE, 0, 1}},
        {0xFFFFFFFE, {0, 1}},
        {0xFFFFFFFF, {0, 1}},
        {0x7FFFFFFF, {0x80000000, 0x80000001}},
    };
    for (const Case& c : cases) {
        // The call updates the counter in place, so it works on a copy and the table entry keeps
        // its starting value for the failure message.
        ULONG counter = c.counter;
        for (ULONG expected : c.tags) {
            EXPECT_EQ(iscsi_task_tag_next(&counter), expected) << std::hex << c.counter;
            EXPECT_EQ(counter, expected);
        }
    }
}

TEST_F(IscsiConnKeysTest, SessionTaskTagsStartAtOneAndSkipTheReservedTag)
{
    iscsi_session* session = iscsi_session_alloc(0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->tag_limit, 0xFFFFFFFFu);
    EXPECT_EQ(iscsi_session_task_tag_alloc(session), 1u);
    EXPECT_EQ(iscsi_session_task_tag_alloc(session), 2u);
    iscsi_session_task_tag_free(session, 2);
    EXPECT_EQ(iscsi_session_task_tag_alloc(session), 3u);  // a freed tag is not handed out again
    // Moves the counter to just before the wrap by hand, as reaching it through allocations would
    // take billions of calls.
    session->tag_counter = 0xFFFFFFFE;
    EXPECT_EQ(iscsi_session_task_tag_alloc(session), 0u);
    EXPECT_EQ(session->tag_counter, 0u);
    // Tags 1, 3 and 0 have not been given back at this point, and freeing the session still
    // succeeds.
    EXPECT_EQ(iscsi_session_free(session), 0);
}

}  // namespace
