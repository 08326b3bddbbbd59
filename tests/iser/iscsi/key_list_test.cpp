// Key-value lists: text split into pairs, decoding through the key tables by stage and
// role, merging and checking negotiated values, and writing entries back as text.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "g7/machine.h"
#include "iscsi/conn_keys.h"
#include "iscsi/key_list.h"
#include "login_text.h"

namespace {

using iscsi_test::Items;

// Takes key-value text through its whole path: it is split into a queue of string pairs, decoded
// through the connection or session table into a list with one entry per key, then merged, checked
// or computed, and written out as text. Keys the table does not know stay in the queue to be
// answered separately. The fixture keeps the queue, the lists and the source texts until the end
// of a test, since pairs can refer to the text they came from. TearDown frees queue and lists
// before the machine shuts down, which must then report nothing left.
class IscsiKeyListTest : public ::testing::Test {
protected:
    // The queue member has no initial value of its own, so this has to run before a test splits
    // text or TearDown frees the queue.
    void SetUp() override { iscsi_string_pairq_init(&queue_); }
    void TearDown() override {
        iscsi_string_pairq_free(&queue_);
        for (auto& [n, list] : lists_) {
            iscsi_kvlist_free(n, list);
        }
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    iscsi_kvp* Conn() { return Track(ISCSI_CONN_KEY_COUNT, iscsi_connection_key_table); }
    iscsi_kvp* Sess() { return Track(ISCSI_SESS_KEY_COUNT, iscsi_session_key_table); }
    // Hands the list to the fixture, so tests can allocate lists in loops and leave early on a
    // failed assertion without freeing them.
    iscsi_kvp* Track(ULONG n, const iscsi_key_def* table) {
        iscsi_kvp* list = iscsi_kvlist_alloc(n, table);
        lists_.push_back({n, list});
        return list;
    }

    // Splits text (kept alive by the fixture) into the queue.
    int Split(const std::string& text) {
        // Each text has its own heap object: if the strings sat in the vector itself, its growth
        // would move the characters of short ones while pairs still refer to them.
        texts_.push_back(std::make_unique<std::string>(text));
        // Messages are compared as a whole, so text from an earlier call must not remain.
        err_[0] = '\0';
        // The length comes from the string and not from a terminator, because the text holds a
        // zero byte after each item.
        return iscsi_kv_text_to_string_pairq(static_cast<ULONG>(text.size()), texts_.back()->data(), &queue_, err_,
                                             sizeof(err_));
    }
    // Splits and decodes text into a list.
    int Decode(const std::string& text, ULONG stage, ULONG role, ULONG n, iscsi_kvp* list) {
        // Unknown keys of an earlier text may still be queued and would otherwise mix with the new
        // pairs.
        iscsi_string_pairq_free(&queue_);
        int rc = Split(text);
        if (rc < 0) {
            return rc;
        }
        // The result is the number of keys found in the table, not of occurrences: a key sent
        // twice counts once, and an unknown key does not count.
        return iscsi_kvlist_decode_string_pairq(stage, role, n, list, &queue_, err_, sizeof(err_));
    }
    std::vector<std::string> PairValues(const iscsi_string_pair* pair) {
        std::vector<std::string> values;
        // The first value is part of the pair and later ones are chained behind it. A null value,
        // as left by an answer keyword, is skipped.
        for (const iscsi_string_pair_value* v = &pair->first; v != nullptr; v = v->next) {
            if (v->value != nullptr) {
                values.push_back(v->value);
            }
        }
        return values;
    }
    std::string ToText(ULONG n, iscsi_kvp* list, ULONG mask, char prefix = ISCSI_KV_NO_AFFIX, char suffix = '\0') {
        char buffer[1024];
        // The final 1 lets the writer update what it wrote: send marks become sent marks and
        // answer keywords are cleared. ToText therefore changes the list, and a second call can
        // give a different text.
        int rc = iscsi_kvlist_to_text(n, list, 0, mask, prefix, suffix, buffer, sizeof(buffer), 1);
        if (rc < 0) {
            return "error " + std::to_string(rc);
        }
        // Zero bytes separate the items, so the returned length is needed to keep more than the
        // first.
        return std::string(buffer, static_cast<size_t>(rc));
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    iscsi_string_pairq queue_;
    // The entry count is stored with each list because freeing it takes both.
    std::vector<std::pair<ULONG, iscsi_kvp*>> lists_;
    std::vector<std::unique_ptr<std::string>> texts_;
    char err_[512] = {};
};

// ---------------------------------------------------------------------------
// Splitting.

TEST_F(IscsiKeyListTest, SplitGroupsRepeatedKeysInOnePair)
{
    ASSERT_EQ(Split(Items({"A=1", "B=2", "A=3"})), 0);
    ASSERT_EQ(queue_.count, 2);
    iscsi_string_pair* a = iscsi_string_pair_find(&queue_, "A");
    iscsi_string_pair* b = iscsi_string_pair_find(&queue_, "B");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Pairs are numbered from 1 in the order their keys first appear; the second A joins pair 1
    // and takes no new number.
    EXPECT_EQ(a->id, 1u);
    EXPECT_EQ(b->id, 2u);
    EXPECT_EQ(PairValues(a), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(PairValues(b), (std::vector<std::string>{"2"}));
    // The whole name has to match, so a key that merely begins the same way is not found.
    EXPECT_EQ(iscsi_string_pair_find(&queue_, "AB"), nullptr);
}

// An answer keyword turns into a flag and leaves the value pointer null. An empty value is
// something else: Z= keeps a pointer to an empty string and is flagged 0x800, so later steps can
// tell the two apart.
TEST_F(IscsiKeyListTest, SplitKeywordsAndEmptyValues)
{
    ASSERT_EQ(Split(Items({"HeaderDigest=Reject", "X=NotUnderstood", "Y=Irrelevant", "Z="})), 0);
    struct Case {
        const char* key;
        ULONG flags;
        bool has_value;
    };
    const Case cases[] = {{"HeaderDigest", 0x04, false}, {"X", 0x08, false}, {"Y", 0x10, false}, {"Z", 0x800, true}};
    for (const Case& c : cases) {
        iscsi_string_pair* pair = iscsi_string_pair_find(&queue_, c.key);
        ASSERT_NE(pair, nullptr) << c.key;
        EXPECT_EQ(pair->flags, c.flags) << c.key;
        EXPECT_EQ(pair->first.value != nullptr, c.has_value) << c.key;
    }
}

TEST_F(IscsiKeyListTest, SplitErrorsEmptyTheQueue)
{
    struct Case {
        std::string text;
        int rc;
        const char* message;
    };
    // A missing equals sign is reported before a missing terminator, so A1 with neither gives -17.
    // An equals sign behind the zero byte no longer belongs to the key in front of it. The cut to
    // 6 bytes leaves a complete B=2 and then A= without its end, which gives -18.
    const Case cases[] = {
        {"A=1", -18, "key-value pair A not terminated with NULL.\n"},
        {Items({"A1"}), -17, "key-value pair A1, missing \"=\".\n"},
        {"A1", -17, "key-value pair A1, missing \"=\".\n"},
        {Items({"B=2", "A"}) + "=1", -17, "key-value pair A, missing \"=\".\n"},
        {Items({std::string(64, 'k') + "=1"}), -19, ""},
        {Items({"B=2", "A=1"}).substr(0, 6), -18, "key-value pair A not terminated with NULL.\n"},
    };
    for (const Case& c : cases) {
        // Queues a good pair first, so the checks below show that an error also removes pairs from
        // an earlier call.
        ASSERT_EQ(Split(Items({"Old=1"})), 0);
        EXPECT_EQ(Split(c.text), c.rc);
        if (c.message[0] != '\0') {
            EXPECT_STREQ(err_, c.message);
        }
        EXPECT_EQ(queue_.count, 0) << "every error empties the queue";
        EXPECT_EQ(queue_.head, nullptr);
    }
    // 63 characters is the longest key name accepted; the case with 64 above fails with -19.
    EXPECT_EQ(Split(Items({std::string(63, 'k') + "=1"})), 0);
    Split(Items({std::string(64, 'k') + "=1"}));
    EXPECT_EQ(std::string(err_), std::string(64, 'k') + ": key length 64 > max 63.\n");
    // No text is no error and gives 0, but a length with a null text pointer is refused with -33.
    // Neither call has a message buffer.
    EXPECT_EQ(iscsi_kv_text_to_string_pairq(0, texts_.back()->data(), &queue_, nullptr, 0), 0);
    EXPECT_EQ(iscsi_kv_text_to_string_pairq(4, nullptr, &queue_, nullptr, 0), -33);
}

// Without an equals sign the value runs straight on from the key name, so printing the whole item
// would put the secret into the message. Just the name appears: CHAP_R0x0123456789abcdef is
// reported as CHAP_R. A1 in the split errors is shown in full, so the name is not simply cut at
// the first digit.
TEST_F(IscsiKeyListTest, SplitMessageNeverShowsASecret)
{
    EXPECT_EQ(Split(Items({"Auth_CHAP_Initiator\"user\":\"topsecret\""})), -17);
    EXPECT_STREQ(err_, "key-value pair Auth_CHAP_Initiator, missing \"=\".\n");
    EXPECT_EQ(Split(Items({"CHAP_R0x0123456789abcdef"})), -17);
    EXPECT_STREQ(err_, "key-value pair CHAP_R, missing \"=\".\n");
}

TEST_F(IscsiKeyListTest, LeftoverPairsAnsweredNotUnderstood)
{
    iscsi_kvp* conn = Conn();
    // HeaderDigest is the one key here that the connection table knows, hence the result 1. Foo
    // and X-Vendor stay queued, with both values of Foo in a single pair.
    ASSERT_EQ(Decode(Items({"Foo=1", "HeaderDigest=None", "X-Vendor=a", "Foo=2"}), ISCSI_STAGE_OPERATIONAL,
                     ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, conn),
              1);
    ASSERT_EQ(queue_.count, 2);
    int size = iscsi_string_pairq_size(&queue_, ISCSI_ANSWER_NOT_UNDERSTOOD);
    // Each answer takes the name, the equals sign, 13 characters of NotUnderstood and a zero byte:
    // 3 + 15 for Foo and 8 + 15 for X-Vendor, 41 in all.
    EXPECT_EQ(size, 2 + 3 + 13 + 2 + 8 + 13);
    std::vector<char> buffer(static_cast<size_t>(size));
    ASSERT_EQ(iscsi_string_pairq_to_text(&queue_, buffer.data(), static_cast<ULONG>(buffer.size()),
                                         ISCSI_ANSWER_NOT_UNDERSTOOD),
              size);
    // Foo came twice and is answered once, because the answer goes by pair.
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), Items({"Foo=NotUnderstood", "X-Vendor=NotUnderstood"}));
    // The size is exact, so one byte less already fails with -22.
    EXPECT_EQ(iscsi_string_pairq_to_text(&queue_, buffer.data(), static_cast<ULONG>(size - 1),
                                         ISCSI_ANSWER_NOT_UNDERSTOOD),
              -22);
}

// ---------------------------------------------------------------------------
// Decoding through the tables.

TEST_F(IscsiKeyListTest, ValueAboveMaximumRejectedInLoginRefusedInConfiguration)
{
    iscsi_kvp* login = Conn();
    const std::string text = Items({"MaxRecvDataSegmentLength=16777216"});
    // In a login the bad value does not fail the decode: the key still counts as handled, and the
    // entry carries a Reject answer in place of a value.
    EXPECT_EQ(Decode(text, ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, login), 1);
    iscsi_kvp* mrdsl = &login[ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH];
    EXPECT_EQ(mrdsl->flags & ISCSI_ANSWER_MASK, ISCSI_ANSWER_REJECT);
    EXPECT_EQ(mrdsl->values, nullptr);
    // Selecting by the answer bits writes out the entries that hold a keyword, without a send
    // mark.
    EXPECT_EQ(ToText(ISCSI_CONN_KEY_COUNT, login, ISCSI_ANSWER_MASK), Items({"MaxRecvDataSegmentLength=Reject"}));

    iscsi_kvp* config = Conn();
    // A node's own configuration has no peer to answer, so the same text is an error with a
    // message.
    EXPECT_EQ(Decode(text, ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, config), -26);
    EXPECT_STREQ(err_, "MaxRecvDataSegmentLength ERR: 16777216 > max 16777215.\n");

    iscsi_kvp* below = Conn();
    // Bounds apply to both ends of a range: 0~100 fails on its low end although 100 is allowed.
    EXPECT_EQ(Decode(Items({"IFMarkInt=0~100"}), ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, below),
              -26);
    EXPECT_STREQ(err_, "IFMarkInt ERR: 0 < min 1.\n");
}

TEST_F(IscsiKeyListTest, ListValuesKeepWhatDecodes)
{
    struct Case {
        const char* text;
        int rc;
        std::vector<ULONG> values;
        const char* message;
    };
    // Empty elements are skipped, and elements that do not decode are dropped with a message each
    // while the rest keep their order. The key fails when nothing is left, even in a login, where
    // a number out of range would be answered with Reject.
    const Case cases[] = {
        {"HeaderDigest=,,None,,", 1, {ISCSI_DIGEST_NONE}, ""},
        {"HeaderDigest=CRC32C,None", 1, {ISCSI_DIGEST_CRC32C, ISCSI_DIGEST_NONE}, ""},
        {"HeaderDigest=crc32c,None", 1, {ISCSI_DIGEST_NONE}, "ERR! digest crc32c.\n"},
        {"HeaderDigest=crc32c,MD5", -26, {}, "ERR! digest crc32c.\nERR! digest MD5.\nHeaderDigest, ERR! NO valid value found.\n"},
        {"HeaderDigest=,,", -26, {}, "HeaderDigest, ERR! NO valid value found.\n"},
    };
    for (const Case& c : cases) {
        iscsi_kvp* conn = Conn();
        EXPECT_EQ(Decode(Items({c.text}), ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, conn),
                  c.rc)
            << c.text;
        // Messages can be present after a successful decode, so the result code decides and not
        // the text.
        EXPECT_STREQ(err_, c.message) << c.text;
        std::vector<ULONG> values;
        for (const iscsi_value* v = conn[ISCSI_CONN_KEY_HEADER_DIGEST].values; v != nullptr; v = v->next) {
            values.push_back(v->numbers[0]);
            // The group tells occurrences of a key apart, not elements of one list, so these
            // values share group 0.
            EXPECT_EQ(v->group, 0);
        }
        EXPECT_EQ(values, c.values) << c.text;
    }
}

TEST_F(IscsiKeyListTest, RepeatedKeyRefusedDuringLoginFlaggedLater)
{
    const std::string twice = Items({"MaxRecvDataSegmentLength=4096", "MaxRecvDataSegmentLength=8192"});
    iscsi_kvp* login = Conn();
    // While values are negotiated a second one would be ambiguous, so the whole decode fails with
    // -28.
    EXPECT_EQ(Decode(twice, ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, login), -28);
    EXPECT_STREQ(err_, "MaxRecvDataSegmentLength: rcv'd 2 times.\n");

    iscsi_kvp* text = Conn();
    // In full feature the decode goes through, keeps both values and marks the entry as repeated;
    // the caller has to look at that flag.
    EXPECT_EQ(Decode(twice, ISCSI_STAGE_FULL_FEATURE, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, text), 1);
    iscsi_kvp* entry = &text[ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH];
    EXPECT_NE(entry->flags & ISCSI_KVP_REPEATED, 0u);
    ASSERT_EQ(iscsi_value_count(entry->values), 2u);
    EXPECT_EQ(entry->values->group, 0);
    EXPECT_EQ(entry->values->next->group, 1);

    // A repeatable key forms one group per occurrence.
    iscsi_kvp* addresses = Conn();
    EXPECT_EQ(Decode(Items({"TargetAddress=10.0.0.1,1", "TargetAddress=10.0.0.2:3261,2"}), ISCSI_STAGE_OPERATIONAL,
                     ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, addresses),
              1);
    // A repeatable key counts its occurrences but does not get the repeated mark. The decode still
    // returned 1, since both belong to one key.
    EXPECT_EQ(addresses[ISCSI_CONN_KEY_TARGET_ADDRESS].received_count, 2u);
    EXPECT_EQ(addresses[ISCSI_CONN_KEY_TARGET_ADDRESS].flags & ISCSI_KVP_REPEATED, 0u);
}

// Who may send a key, and when: a key out of place is answered Reject during negotiation
// and refused in a node's configuration.
TEST_F(IscsiKeyListTest, StageAndSenderChecks)
{
    struct Case {
        const char* item;
        ULONG stage;
        ULONG role;
        int rc;
        ULONG answer;
        const char* message;
    };
    // During negotiation the role is that of the receiver: an initiator rejects InitiatorName and
    // a target accepts it. In the configuration stage it is the role of the configured node, so
    // TargetAlias is refused for an initiator and accepted for a target. A key out of place still
    // returns 1 in negotiation and shows up just in the answer flags, whereas in configuration it
    // returns -26.
    const Case cases[] = {
        {"HeaderDigest=None", ISCSI_STAGE_SECURITY, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_REJECT, ""},
        {"HeaderDigest=None", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, 1, 0, ""},
        {"HeaderDigest=None", ISCSI_STAGE_FULL_FEATURE, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_REJECT, ""},
        {"InitiatorName=iqn.i", ISCSI_STAGE_SECURITY, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_REJECT, ""},
        {"InitiatorName=iqn.i", ISCSI_STAGE_SECURITY, ISCSI_ROLE_TARGET, 1, 0, ""},
        {"TargetAlias=disk", ISCSI_STAGE_SECURITY, ISCSI_ROLE_INITIATOR, 1, 0, ""},
        {"TargetAlias=disk", ISCSI_STAGE_FULL_FEATURE, ISCSI_ROLE_INITIATOR, 1, 0, ""},
        {"TargetName=iqn.t", ISCSI_STAGE_FULL_FEATURE, ISCSI_ROLE_INITIATOR, 1, 0, ""},  // T: target in text
        {"TargetName=iqn.t", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_REJECT, ""},
        {"SendTargets=All", ISCSI_STAGE_FULL_FEATURE, ISCSI_ROLE_TARGET, 1, 0, ""},
        {"SendTargets=All", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_TARGET, 1, ISCSI_ANSWER_REJECT, ""},
        {"AuthMethod=None", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_REJECT, ""},
        {"TargetAlias=disk", ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR, -26, 0, "TargetAlias: unexpected initiator key.\n"},
        {"TargetAlias=disk", ISCSI_STAGE_CONFIG, ISCSI_ROLE_TARGET, 1, 0, ""},
        {"InitiatorName=iqn.i", ISCSI_STAGE_CONFIG, ISCSI_ROLE_TARGET, -26, 0, "InitiatorName: unexpected target key.\n"},
        {"TargetPortalGroupTag=1", ISCSI_STAGE_CONFIG, ISCSI_ROLE_TARGET, -26, 0,
         "TargetPortalGroupTag: unexpected target key.\n"},
        {"MaxRecvDataSegmentLength=", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, -26, 0,
         "MaxRecvDataSegmentLength: rcv'd empty value.\n"},
        {"HeaderDigest=Reject", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_REJECT, ""},
        {"HeaderDigest=Reject", ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR, -26, 0, ""},
        {"HeaderDigest=Irrelevant", ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, 1, ISCSI_ANSWER_IRRELEVANT, ""},
    };
    for (const Case& c : cases) {
        iscsi_kvp* conn = Conn();
        EXPECT_EQ(Decode(Items({c.item}), c.stage, c.role, ISCSI_CONN_KEY_COUNT, conn), c.rc)
            << c.item << " stage " << c.stage << " role " << c.role;
        EXPECT_STREQ(err_, c.message) << c.item;
        // After a refusal there is no answer to send, so the entries are not examined.
        if (c.rc < 0) {
            continue;
        }
        // Collects over the whole list, so an answer or value that lands in another key's entry is
        // noticed too.
        ULONG answers = 0;
        bool values = false;
        for (ULONG i = 0; i < ISCSI_CONN_KEY_COUNT; i++) {
            answers |= conn[i].flags & ISCSI_ANSWER_MASK;
            values = values || conn[i].values != nullptr;
        }
        EXPECT_EQ(answers, c.answer) << c.item << " stage " << c.stage << " role " << c.role;
        // Keyword and value exclude each other; a rejected value left behind could be taken for a
        // negotiated one.
        EXPECT_EQ(values, c.answer == 0) << "a key answered with a keyword keeps no value: " << c.item;
    }
}

TEST_F(IscsiKeyListTest, EmptyValueAcceptedWhereAllowed)
{
    iscsi_kvp* conn = Conn();
    ASSERT_EQ(Decode(Items({"SendTargets=", "InitiatorAlias="}), ISCSI_STAGE_FULL_FEATURE, ISCSI_ROLE_TARGET,
                     ISCSI_CONN_KEY_COUNT, conn),
              2);
    const iscsi_value* send_targets = conn[ISCSI_CONN_KEY_SEND_TARGETS].values;
    ASSERT_NE(send_targets, nullptr);
    // An empty SendTargets is stored as a number of its own, not as an empty string, which lets
    // the encoder write the empty text again below.
    EXPECT_EQ(send_targets->numbers[0], ISCSI_SEND_TARGETS_EMPTY);
    conn[ISCSI_CONN_KEY_SEND_TARGETS].flags |= ISCSI_KVP_SEND;
    // InitiatorAlias was decoded as well but is not marked for sending, so it does not appear.
    EXPECT_EQ(ToText(ISCSI_CONN_KEY_COUNT, conn, ISCSI_KVP_SEND), Items({"SendTargets="}));
}

// ---------------------------------------------------------------------------
// Lists, defaults, copies and merges.

TEST_F(IscsiKeyListTest, DefaultsCopiesAndMerge)
{
    iscsi_kvp* ours = Sess();
    ASSERT_EQ(iscsi_kvlist_fill_defaults(ISCSI_SESS_KEY_COUNT, ours), 0);
    for (ULONG i = 0; i < ISCSI_SESS_KEY_COUNT; i++) {
        // An assertion, because the next line reads through the pointer; each row of the session
        // table has to supply a default.
        ASSERT_NE(ours[i].values, nullptr) << ours[i].name;
        EXPECT_EQ(ours[i].values->numbers[0], iscsi_session_key_table[i].default_value);
    }
    // Copies are appended to the matching entries; keyword entries are skipped.
    iscsi_kvp* copy = Sess();
    // The entry now has a value and a keyword at once, and the keyword is what makes the copy skip
    // it.
    ours[ISCSI_SESS_KEY_MAX_CONNECTIONS].flags |= ISCSI_ANSWER_REJECT;
    ASSERT_EQ(iscsi_kvlist_copy(ISCSI_SESS_KEY_COUNT, ours, copy), 0);
    EXPECT_EQ(copy[ISCSI_SESS_KEY_MAX_CONNECTIONS].values, nullptr);
    ASSERT_NE(copy[ISCSI_SESS_KEY_MAX_BURST_LENGTH].values, nullptr);
    // The copy has nodes of its own, as the fixture later frees both lists.
    EXPECT_NE(copy[ISCSI_SESS_KEY_MAX_BURST_LENGTH].values, ours[ISCSI_SESS_KEY_MAX_BURST_LENGTH].values);
    EXPECT_EQ(iscsi_kvlist_copy(ISCSI_SESS_KEY_COUNT, nullptr, copy), -33);
    // Takes the keyword back, so the merges below start from a plain entry.
    ours[ISCSI_SESS_KEY_MAX_CONNECTIONS].flags = 0;

    // A received value replaces a default; it joins values that were received before.
    iscsi_kvp* received = Sess();
    // One key with a value and one with just a keyword, to tell apart what a merge carries over.
    ASSERT_EQ(Decode(Items({"MaxBurstLength=65536", "InitialR2T=Reject"}), ISCSI_STAGE_OPERATIONAL,
                     ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT, received),
              2);
    // The first argument says whether answer flags are carried over; 0 leaves them in the source
    // list.
    ASSERT_EQ(iscsi_kvlist_merge(0, ISCSI_SESS_KEY_COUNT, received, ours), 0);
    iscsi_kvp* mbl = &ours[ISCSI_SESS_KEY_MAX_BURST_LENGTH];
    // A count of 1 shows that the default was removed and not kept in front of the received 65536.
    ASSERT_EQ(iscsi_value_count(mbl->values), 1u);
    EXPECT_EQ(mbl->values->numbers[0], 65536u);
    EXPECT_EQ(mbl->received_count, 1u);
    // A merge moves the nodes instead of copying them. If the source still pointed at them,
    // freeing both lists would free them twice.
    EXPECT_EQ(received[ISCSI_SESS_KEY_MAX_BURST_LENGTH].values, nullptr);
    EXPECT_EQ(ours[ISCSI_SESS_KEY_INITIAL_R2T].flags & ISCSI_ANSWER_MASK, 0u) << "keywords pass only with flags";
    EXPECT_EQ(ours[ISCSI_SESS_KEY_INITIAL_R2T].values->numbers[0], 1u);

    iscsi_kvp* again = Sess();
    ASSERT_EQ(Decode(Items({"MaxBurstLength=32768"}), ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR,
                     ISCSI_SESS_KEY_COUNT, again),
              1);
    ASSERT_EQ(iscsi_kvlist_merge(1, ISCSI_SESS_KEY_COUNT, again, ours), 0);
    // The entry now holds a received value and no default, so 32768 is added to 65536 and the two
    // counts add up to 2.
    EXPECT_EQ(iscsi_value_count(mbl->values), 2u);
    EXPECT_EQ(mbl->received_count, 2u);

    // The source gave its MaxBurstLength value away in the first merge, so what it still has to
    // offer is the keyword, which now passes.
    ASSERT_EQ(iscsi_kvlist_merge(1, ISCSI_SESS_KEY_COUNT, received, ours), 0);
    EXPECT_EQ(ours[ISCSI_SESS_KEY_INITIAL_R2T].flags & ISCSI_ANSWER_MASK, ISCSI_ANSWER_REJECT);
}

// ---------------------------------------------------------------------------
// Negotiation: each result function the tables use, as our offer against the peer's
// answer.

struct RuleCase {
    // Used just in the failure label; the function that runs is the one in the table row.
    const char* rule;
    ULONG key;
    const char* ours;
    const char* answer;
    int check;               // iscsi_kvlist_check on (ours, answer)
    const char* result;      // the row's result function applied to the answer
};

// The check and the result are separate expectations. A minimum key refuses an answer above our
// offer and a maximum key one below it, yet the result function still gives the bounded value: an
// offer of 262144 against 300000 fails the check and computes 262144. For booleans, AND refuses a
// Yes to our No, and OR refuses a No to our Yes.
const RuleCase kSessionRules[] = {
    {"minimum", ISCSI_SESS_KEY_MAX_BURST_LENGTH, "262144", "65536", 0, "65536"},
    {"minimum", ISCSI_SESS_KEY_MAX_BURST_LENGTH, "262144", "300000", -26, "262144"},
    {"minimum", ISCSI_SESS_KEY_MAX_CONNECTIONS, "1", "1", 0, "1"},
    {"minimum", ISCSI_SESS_KEY_ERROR_RECOVERY_LEVEL, "0", "1", -26, "0"},
    {"maximum", ISCSI_SESS_KEY_DEFAULT_TIME2WAIT, "2", "5", 0, "5"},
    {"maximum", ISCSI_SESS_KEY_DEFAULT_TIME2WAIT, "2", "1", -26, "2"},
    {"minimum", ISCSI_SESS_KEY_DEFAULT_TIME2RETAIN, "20", "30", -26, "20"},
    {"AND", ISCSI_SESS_KEY_IMMEDIATE_DATA, "No", "Yes", -26, "No"},
    {"AND", ISCSI_SESS_KEY_IMMEDIATE_DATA, "Yes", "No", 0, "No"},
    {"AND", ISCSI_SESS_KEY_IMMEDIATE_DATA, "Yes", "Yes", 0, "Yes"},
    {"OR", ISCSI_SESS_KEY_INITIAL_R2T, "Yes", "No", -26, "Yes"},
    {"OR", ISCSI_SESS_KEY_INITIAL_R2T, "No", "Yes", 0, "Yes"},
    {"OR", ISCSI_SESS_KEY_INITIAL_R2T, "No", "No", 0, "No"},
    {"OR", ISCSI_SESS_KEY_RDMA_EXTENSIONS, "Yes", "No", -26, "Yes"},
};

TEST_F(IscsiKeyListTest, SessionResultFunctionsAndChecks)
{
    for (const RuleCase& c : kSessionRules) {
        const iscsi_key_def& row = iscsi_session_key_table[c.key];
        std::string label = std::string(c.rule) + " " + row.name + " ours " + c.ours + " answer " + c.answer;
        iscsi_kvp* ours = Sess();
        iscsi_kvp* theirs = Sess();
        // Our side is decoded as configuration and the other as a login answer, the way the two
        // lists come about in use; 1 means the key was found in the table.
        ASSERT_EQ(Decode(Items({std::string(row.name) + "=" + c.ours}), ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR,
                         ISCSI_SESS_KEY_COUNT, ours),
                  1)
            << label << err_;
        ASSERT_EQ(Decode(Items({std::string(row.name) + "=" + c.answer}), ISCSI_STAGE_OPERATIONAL,
                         ISCSI_ROLE_INITIATOR, ISCSI_SESS_KEY_COUNT, theirs),
                  1)
            << label;
        // Has to come before the result function, which replaces the answer with the outcome and
        // would hide a violation.
        EXPECT_EQ(iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, ours, theirs, ISCSI_SESSION_TYPE_NORMAL), c.check) << label;
        ASSERT_NE(row.compute, nullptr);
        // Writes its outcome into the second entry, which is why the text below is taken from
        // theirs.
        EXPECT_EQ(row.compute(&ours[c.key], &theirs[c.key]), 0);
        theirs[c.key].flags |= ISCSI_KVP_SEND;
        EXPECT_EQ(ToText(ISCSI_SESS_KEY_COUNT, theirs, ISCSI_KVP_SEND), Items({std::string(row.name) + "=" + c.result}))
            << label;
    }
}

TEST_F(IscsiKeyListTest, LeadingOnlyKeysUncheckedInDiscovery)
{
    iscsi_kvp* ours = Sess();
    iscsi_kvp* theirs = Sess();
    ASSERT_EQ(Decode(Items({"ImmediateData=No", "DefaultTime2Wait=2"}), ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR,
                     ISCSI_SESS_KEY_COUNT, ours),
              2);
    ASSERT_EQ(Decode(Items({"ImmediateData=Yes", "DefaultTime2Wait=2"}), ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR,
                     ISCSI_SESS_KEY_COUNT, theirs),
              2);
    // A Yes to our No breaks the AND rule of ImmediateData, but a Discovery session does not look
    // at leading-only keys. The next line checks the same lists as a Normal session and fails.
    EXPECT_EQ(iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, ours, theirs, ISCSI_SESSION_TYPE_DISCOVERY), 0);
    EXPECT_EQ(iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, ours, theirs, ISCSI_SESSION_TYPE_NORMAL), -26);
    // DefaultTime2Wait is not leading-only: it is checked in Discovery too.
    theirs[ISCSI_SESS_KEY_DEFAULT_TIME2WAIT].values->numbers[0] = 1;
    // The value 1 is below our 2, which the maximum rule refuses.
    EXPECT_EQ(iscsi_kvlist_check(ISCSI_SESS_KEY_COUNT, ours, theirs, ISCSI_SESSION_TYPE_DISCOVERY), -26);
}

TEST_F(IscsiKeyListTest, ListChoiceAndDeclarativeKeys)
{
    struct Case {
        const char* ours;
        const char* answer;
        int check;
    };
    // The answer must be one of the values offered: CRC32C is fine when we offered it with None,
    // and refused when we offered None alone.
    const Case choices[] = {
        {"None", "None", 0},
        {"None", "CRC32C", -26},
        {"CRC32C,None", "CRC32C", 0},
        {"None", "CRC32C,None", -26},  // an answer holds exactly one value
    };
    for (const Case& c : choices) {
        iscsi_kvp* ours = Conn();
        iscsi_kvp* theirs = Conn();
        ASSERT_EQ(Decode(Items({std::string("HeaderDigest=") + c.ours}), ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR,
                         ISCSI_CONN_KEY_COUNT, ours),
                  1);
        ASSERT_EQ(Decode(Items({std::string("HeaderDigest=") + c.answer}), ISCSI_STAGE_OPERATIONAL,
                         ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, theirs),
                  1);
        EXPECT_EQ(iscsi_kvlist_check(ISCSI_CONN_KEY_COUNT, ours, theirs, ISCSI_SESSION_TYPE_NORMAL), c.check)
            << c.ours << " / " << c.answer;
    }

    // Declarative keys have no check; marker intervals are answered Irrelevant.
    iscsi_kvp* ours = Conn();
    iscsi_kvp* theirs = Conn();
    ASSERT_EQ(iscsi_kvlist_fill_defaults(ISCSI_CONN_KEY_COUNT, ours), 0);
    ASSERT_EQ(Decode(Items({"TargetAlias=disk one", "IFMarkInt=1~100", "MaxRecvDataSegmentLength=65536"}),
                     ISCSI_STAGE_OPERATIONAL, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, theirs),
              3);
    // The peer's values need not relate to our defaults, since for these keys each side states its
    // own.
    EXPECT_EQ(iscsi_kvlist_check(ISCSI_CONN_KEY_COUNT, ours, theirs, ISCSI_SESSION_TYPE_NORMAL), 0);
    const iscsi_key_def& row = iscsi_connection_key_table[ISCSI_CONN_KEY_IF_MARK_INT];
    ASSERT_EQ(row.compute(&ours[ISCSI_CONN_KEY_IF_MARK_INT], &theirs[ISCSI_CONN_KEY_IF_MARK_INT]), 0);
    theirs[ISCSI_CONN_KEY_IF_MARK_INT].flags |= ISCSI_KVP_SEND;
    // The result function succeeds and sets a keyword, and that is written in place of the range
    // 1~100.
    EXPECT_EQ(ToText(ISCSI_CONN_KEY_COUNT, theirs, ISCSI_KVP_SEND), Items({"IFMarkInt=Irrelevant"}));
}

// ---------------------------------------------------------------------------
// Writing text.

TEST_F(IscsiKeyListTest, TextOfFlaggedEntries)
{
    iscsi_kvp* conn = Conn();
    ASSERT_EQ(Decode(Items({"HeaderDigest=CRC32C,None", "MaxRecvDataSegmentLength=8192", "InitiatorName=iqn.i",
                            "TargetAddress=10.0.0.1,1", "TargetAddress=10.0.0.2:3261,2"}),
                     ISCSI_STAGE_CONFIG, ISCSI_ROLE_TARGET, ISCSI_CONN_KEY_COUNT, conn),
              -26);  // InitiatorName is no target-node key
    // Starts over with a new list, so nothing the refused decode may have left can reach the text
    // below.
    conn = Conn();
    ASSERT_EQ(Decode(Items({"HeaderDigest=CRC32C,None", "MaxRecvDataSegmentLength=8192", "InitiatorName=iqn.i"}),
                     ISCSI_STAGE_CONFIG, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, conn),
              3);
    // Adds to the same list, and the result counts just the key of this text.
    ASSERT_EQ(Decode(Items({"TargetAddress=10.0.0.1,1", "TargetAddress=10.0.0.2:3261,2"}), ISCSI_STAGE_OPERATIONAL,
                     ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, conn),
              1);
    for (ULONG key : {ISCSI_CONN_KEY_HEADER_DIGEST, ISCSI_CONN_KEY_MAX_RECV_DATA_SEGMENT_LENGTH,
                      ISCSI_CONN_KEY_INITIATOR_NAME, ISCSI_CONN_KEY_TARGET_ADDRESS}) {
        // Decoding does not mark entries for sending; the caller chooses them.
        conn[key].flags |= ISCSI_KVP_SEND;
    }
    conn[ISCSI_CONN_KEY_DATA_DIGEST].flags |= ISCSI_KVP_SEND;  // no value: nothing written
    // Entries come out in table order and not in the order they were decoded:
    // MaxRecvDataSegmentLength was second in its text and is written last. The port missing from
    // the first address is written as 3260.
    const std::string expected = Items({"HeaderDigest=CRC32C,None", "InitiatorName=iqn.i",
                                        "TargetAddress=10.0.0.1:3260,1", "TargetAddress=10.0.0.2:3261,2",
                                        "MaxRecvDataSegmentLength=8192"});
    int size = iscsi_kvlist_size(ISCSI_CONN_KEY_COUNT, conn);
    // The size is an upper bound, as value sizes may count more than their text needs.
    EXPECT_GE(size, static_cast<int>(expected.size()));

    // A buffer of exactly the needed room is enough; one byte less is refused.
    std::vector<char> small(expected.size() - 1);
    EXPECT_EQ(iscsi_kvlist_to_text(ISCSI_CONN_KEY_COUNT, conn, 0, ISCSI_KVP_SEND, ISCSI_KV_NO_AFFIX, '\0', small.data(),
                                   static_cast<ULONG>(small.size()), 0),
              -22);
    std::vector<char> exact(expected.size());
    // An assertion, because the flag checks below describe the list after this successful write;
    // the refused attempt before it passed 0 and left the marks alone.
    ASSERT_EQ(iscsi_kvlist_to_text(ISCSI_CONN_KEY_COUNT, conn, 0, ISCSI_KVP_SEND, ISCSI_KV_NO_AFFIX, '\0', exact.data(),
                                   static_cast<ULONG>(exact.size()), 1),
              static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(exact.begin(), exact.end()), expected);
    EXPECT_EQ(conn[ISCSI_CONN_KEY_HEADER_DIGEST].flags & (ISCSI_KVP_SEND | ISCSI_KVP_SENT), ISCSI_KVP_SENT);
    // An entry without a value was not written, so it keeps its send mark and does not become
    // sent.
    EXPECT_EQ(conn[ISCSI_CONN_KEY_DATA_DIGEST].flags & ISCSI_KVP_SEND, ISCSI_KVP_SEND);
    // The data digest is still marked, but having no value it adds nothing to the size.
    EXPECT_EQ(iscsi_kvlist_size(ISCSI_CONN_KEY_COUNT, conn), 0) << "nothing is left to send";

    // By row flags, with a prefix and a suffix.
    conn[ISCSI_CONN_KEY_TARGET_ADDRESS].flags = 0;
    char buffer[256];
    // With 1 as the third argument the mask is compared with the flags of the table row, so the
    // address entry is chosen although its own flags were just cleared. The tab and newline
    // enclose each occurrence, and the newline takes the place of the zero byte.
    int n = iscsi_kvlist_to_text(ISCSI_CONN_KEY_COUNT, conn, 1, ISCSI_KEY_REPEATABLE, '\t', '\n', buffer,
                                 sizeof(buffer), 0);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)),
              "\tTargetAddress=10.0.0.1:3260,1\n\tTargetAddress=10.0.0.2:3261,2\n");
}

TEST_F(IscsiKeyListTest, AnswerKeywordWrittenOnceThenCleared)
{
    iscsi_kvp* conn = Conn();
    ASSERT_EQ(Decode(Items({"OFMarker=Yes"}), ISCSI_STAGE_SECURITY, ISCSI_ROLE_INITIATOR, ISCSI_CONN_KEY_COUNT, conn), 1);
    iscsi_kvp* entry = &conn[ISCSI_CONN_KEY_OF_MARKER];
    // NotUnderstood goes before the other keywords, so the text is the same whatever answer the
    // decode has set.
    entry->flags |= ISCSI_ANSWER_NOT_UNDERSTOOD | ISCSI_KVP_SEND;
    EXPECT_EQ(entry->received_count, 1u);
    // The extra byte is the zero that ends the item.
    EXPECT_EQ(iscsi_kvp_size(entry), static_cast<int>(strlen("OFMarker=NotUnderstood") + 1));
    EXPECT_EQ(ToText(ISCSI_CONN_KEY_COUNT, conn, ISCSI_KVP_SEND), Items({"OFMarker=NotUnderstood"}));
    // Writing an answer uses it up: keyword, send mark and receive count are reset together, so
    // the same answer is not sent again.
    EXPECT_EQ(entry->flags & (ISCSI_ANSWER_MASK | ISCSI_KVP_SEND), 0u);
    EXPECT_EQ(entry->received_count, 0u);

    char buffer[8] = {};
    // No space at all and a null buffer are argument errors (-33), unlike a buffer that is merely
    // too short (-22).
    EXPECT_EQ(iscsi_kvp_to_text(0, buffer, entry, ISCSI_KV_NO_AFFIX, '\0', 1), -33);
    EXPECT_EQ(iscsi_kvp_to_text(sizeof(buffer), nullptr, entry, ISCSI_KV_NO_AFFIX, '\0', 1), -33);
}

TEST_F(IscsiKeyListTest, ValuesFreedOnceSentWhenAsked)
{
    iscsi_kvp* sess = Sess();
    ASSERT_EQ(iscsi_kvlist_fill_defaults(ISCSI_SESS_KEY_COUNT, sess), 0);
    iscsi_kvp* type = &sess[ISCSI_SESS_KEY_SESSION_TYPE];
    // Just this entry is marked, so the other defaults stay out of the text.
    type->flags |= ISCSI_KVP_SEND | ISCSI_KVP_FREE_AFTER_SEND;
    EXPECT_EQ(ToText(ISCSI_SESS_KEY_COUNT, sess, ISCSI_KVP_SEND), Items({"SessionType=Normal"}));
    // The value is gone once it has been written, so a caller that needs it later must copy it
    // first. The request to free is cleared with it and does not affect a value stored afterwards.
    EXPECT_EQ(type->values, nullptr);
    EXPECT_EQ(type->flags & ISCSI_KVP_FREE_AFTER_SEND, 0u);
}

}  // namespace
