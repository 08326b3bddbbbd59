// Node configuration keys: portal groups, targets and access control lists as a node's
// configuration text gives them, their duplicates, text forms and removal.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "g7/machine.h"
#include "iscsi/node_keys.h"
#include "login_text.h"

namespace {

using iscsi_test::Items;

std::string Ip(ULONG address)
{
    return std::to_string(address & 0xff) + "." + std::to_string((address >> 8) & 0xff) + "." +
           std::to_string((address >> 16) & 0xff) + "." + std::to_string(address >> 24);
}

// Shared fixture that drives the node keys along two paths. Configure feeds whole key=value text
// through the key list, so accept handlers compare new values with those already in keys_.
// DecodeValue calls a single decode handler and leaves its result in value_, outside any list.
// Both report through msg_, and Portals and Encode turn the resulting chains back into text that
// tests can compare.
class IscsiNodeKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        iscsi_string_pairq_init(&queue_);
        keys_ = iscsi_kvlist_alloc(ISCSI_NODE_KEY_COUNT, iscsi_node_key_table);
        ASSERT_NE(keys_, nullptr);
    }
    // The decoded value, the queue and the key list are released before Shutdown, whose result
    // must be empty for the test to pass. A chain made by a test itself has to be freed before the
    // test ends.
    void TearDown() override {
        Release();
        iscsi_string_pairq_free(&queue_);
        iscsi_kvlist_free(ISCSI_NODE_KEY_COUNT, keys_);
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    // Decodes configuration text into the node's key list (accept handlers included).
    int Configure(const std::string& text, ULONG role = ISCSI_ROLE_TARGET) {
        // The queue is emptied so that pairs from an earlier call are not decoded again. keys_ is
        // deliberately left alone: values build up over successive calls, which the duplicate
        // tests depend on.
        iscsi_string_pairq_free(&queue_);
        // Keeps each text alive at a fixed address until the fixture goes. The unique_ptr matters
        // because a short std::string holds its characters inside the object, and a growing vector
        // of plain strings would move them.
        texts_.push_back(std::make_unique<std::string>(text));
        // Cleared so that a message from an earlier call cannot satisfy a later check.
        msg_[0] = '\0';
        int rc = iscsi_kv_text_to_string_pairq(static_cast<ULONG>(text.size()), texts_.back()->data(), &queue_, msg_,
                                               sizeof(msg_));
        if (rc < 0) {
            return rc;
        }
        // The tests expect the number of distinct keys here, not of items: two PortalGroup items
        // give 1, while two TargetDevice items plus one TargetSessionMaxCmd give 2.
        return iscsi_kvlist_decode_string_pairq(ISCSI_STAGE_CONFIG, role, ISCSI_NODE_KEY_COUNT, keys_, &queue_, msg_,
                                                sizeof(msg_));
    }
    // Runs one decode handler without the key list, so there is no check against other entries.
    // The previous result is released first, which means pointers taken from value_ do not outlive
    // the next call. After a refusal value_ stays as the handler left it, so a test can check that
    // nothing was kept.
    int DecodeValue(iscsi_kv_decode_fn decode, const char* text) {
        Release();
        msg_[0] = '\0';
        // The handler takes a mutable buffer, so it works on this member copy rather than on the
        // literal.
        text_ = text;
        return decode(1, text_.data(), &value_, msg_, sizeof(msg_));
    }
    // value_ is a member, not an allocated node, so only the nodes after it go to iscsi_value_free
    // and its own contents are released separately. Resetting it drops the stale pointers before
    // the next decode or the call from TearDown.
    void Release() {
        iscsi_value_free(value_.next, nullptr);
        iscsi_value_release_contents(&value_);
        value_ = {};
    }
    // A decoded chain to hand to a remove handler.
    iscsi_value* Chain(iscsi_kv_decode_fn decode, const char* text) {
        // The copy is gone when this function returns, so the chain must not refer to it. The
        // caller owns the chain and frees it with iscsi_value_free, also after passing it to a
        // remove handler.
        std::string copy = text;
        iscsi_value* v = iscsi_value_alloc();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(decode(1, copy.data(), v, msg_, sizeof(msg_)), 0) << text;
        return v;
    }
    // Encodes twice: once into a roomy buffer to get the text, then into one of exactly the size
    // the size handler reports. The second run must give the same length, which shows that this
    // size is enough for encode. A negative result comes back as "error -N", so a failed
    // comparison shows the code.
    std::string Encode(iscsi_kv_encode_fn encode, iscsi_kv_size_fn size, iscsi_value* value) {
        char out[512];
        // The filler makes a wrong length visible: if encode reports more bytes than it wrote, '#'
        // turns up in the returned string.
        memset(out, '#', sizeof(out));
        int n = encode(out, sizeof(out), value);
        if (n < 0) {
            return "error " + std::to_string(n);
        }
        EXPECT_GE(size(value), n) << "the size handler covers what encode writes";
        std::vector<char> exact(static_cast<size_t>(size(value)));
        EXPECT_EQ(encode(exact.data(), static_cast<ULONG>(exact.size()), value), n);
        return std::string(out, static_cast<size_t>(n));
    }
    // Indexes keys_ directly by key number, without a range check, so key must be below
    // ISCSI_NODE_KEY_COUNT.
    iscsi_kvp* Entry(ULONG key) { return &keys_[key]; }
    // Number 0 (address), 1 (port) and, for portals, 2 (tag) and 3 (time-out) per node.
    std::vector<std::string> Portals(const iscsi_value* chain) {
        std::vector<std::string> out;
        for (; chain != nullptr; chain = chain->next) {
            std::string p = Ip(chain->numbers[0]) + ":" + std::to_string(chain->numbers[1]);
            // Four numbers mark a portal group node. Target addresses have no tag or time-out, so
            // those two slots are read only after this check.
            if (chain->number_count == 4) {
                p += " tag " + std::to_string(chain->numbers[2]) + " t " + std::to_string(chain->numbers[3]);
            }
            if (chain->strings[0] != nullptr) {
                p = std::string(chain->strings[0]) + " " + p;
            }
            out.push_back(p);
        }
        return out;
    }

    g7::Machine machine_;
    // Must be declared after machine_, which it refers to: members are built in this order and
    // destroyed in reverse.
    g7::MachineScope scope_{machine_};
    iscsi_string_pairq queue_;
    iscsi_kvp* keys_ = nullptr;
    std::vector<std::unique_ptr<std::string>> texts_;
    std::string text_;
    // Head of the chain decoded last, with further nodes hanging off next. Release handles the two
    // parts differently.
    iscsi_value value_ = {};
    char msg_[512] = {};
};

// ---------------------------------------------------------------------------
// PortalGroup.

TEST_F(IscsiNodeKeysTest, PortalGroupFormsAndTimeout)
{
    // A portal without a port gets 3260. Tag and time-out are repeated on both nodes, and the
    // time-out is held in thousands: 5000 is stored as 5 and written back as 5000.
    ASSERT_EQ(DecodeValue(kv_decode_portal_group, "1@10.0.0.1:3260,10.0.0.2,timeout=5000"), 0);
    EXPECT_EQ(Portals(&value_), (std::vector<std::string>{"10.0.0.1:3260 tag 1 t 5", "10.0.0.2:3260 tag 1 t 5"}));
    EXPECT_EQ(Encode(kv_encode_portal_group, kv_size_portal_group, &value_), "1@10.0.0.1:3260,10.0.0.2:3260,timeout=5000");
    // An explicit port 0 is kept rather than replaced by 3260, and a group without a time-out is
    // written without one.
    ASSERT_EQ(DecodeValue(kv_decode_portal_group, "12@10.0.0.9:0"), 0);
    EXPECT_EQ(Encode(kv_encode_portal_group, kv_size_portal_group, &value_), "12@10.0.0.9:0");

    struct Case {
        const char* text;
        int rc;
        const char* message;
    };
    // Malformed text gives -17, a repeated address -13 and the all-zero address -29. 5500 is
    // refused because the stored value counts whole thousands. The duplicate message names port
    // 3260 although the text gave none, so the default is filled in before addresses are compared.
    const Case cases[] = {
        {"1@10.0.0.1,timeout=5500", -17, "ERR! 1@10.0.0.1,timeout=5500 timeout need to be multiple of 1000.\n"},
        {"timeout=5000", -17, "ERR! timeout=5000 timeout should be at end.\n"},
        {"1@10.0.0.1timeout=5000", -17, "ERR! 1@10.0.0.1timeout=5000 bad timeout.\n"},
        {"1@10.0.0.1,timeout=5s", -17, "ERR! 1@10.0.0.1,timeout=5s invalid timeout value.\n"},
        {"1@10.0.0.1,timeout=", -17, "ERR! 1@10.0.0.1,timeout= invalid timeout value.\n"},
        {"10.0.0.1", -17, "ERR! 10.0.0.1 missing portal group tag.\n"},
        {"x@10.0.0.1", -17, "ERR! x@10.0.0.1 missing portal group tag.\n"},
        {"1@", -17, "ERR! 1@ missing ip address.\n"},
        {"1@,timeout=1000", -17, "ERR! 1@,timeout=1000 missing ip address.\n"},
        {"1@10.0.0.1,10.0.0.1", -13, "ERR! duplicate ip address 10.0.0.1:3260.\n"},
        {"1@0.0.0.0", -29, "ERR! 0.0.0.0: all zero IP address.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeValue(kv_decode_portal_group, c.text), c.rc) << c.text;
        EXPECT_STREQ(msg_, c.message) << c.text;
    }
}

TEST_F(IscsiNodeKeysTest, PortalGroupDuplicatesAndRemoval)
{
    // Both items land in one chain, in the order given, and the tag on each node tells the groups
    // apart.
    ASSERT_EQ(Configure(Items({"PortalGroup=1@10.0.0.1,10.0.0.2", "PortalGroup=2@10.0.0.3:3261"})), 1);
    EXPECT_EQ(Portals(Entry(ISCSI_NODE_KEY_PORTAL_GROUP)->values),
              (std::vector<std::string>{"10.0.0.1:3260 tag 1 t 0", "10.0.0.2:3260 tag 1 t 0", "10.0.0.3:3261 tag 2 t 0"}));

    struct Case {
        const char* item;
        const char* message;
    };
    const Case refused[] = {
        {"PortalGroup=1@10.0.0.9", "PortalGroup, duplicate tag 1.\n"},
        {"PortalGroup=3@10.0.0.2", "PortalGroup, duplicate ip 10.0.0.2, port 3260.\n"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Configure(Items({c.item})), -13) << c.item;
        EXPECT_STREQ(msg_, c.message);
    }
    EXPECT_EQ(Configure(Items({"PortalGroup=3@10.0.0.2:3262"})), 1) << "a new port is a new portal";

    // Each group is written back as one item.
    Entry(ISCSI_NODE_KEY_PORTAL_GROUP)->flags |= ISCSI_KVP_SEND;
    char text[256];
    int n = iscsi_kvlist_to_text(ISCSI_NODE_KEY_COUNT, keys_, 0, ISCSI_KVP_SEND, ISCSI_KV_NO_AFFIX, '\0', text,
                                 sizeof(text), 1);
    // Built from the returned length because the text has a NUL after each item; a C string
    // comparison would stop at the first. Four nodes give three items, since the two nodes with
    // tag 1 are joined.
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)),
              Items({"PortalGroup=1@10.0.0.1:3260,10.0.0.2:3260", "PortalGroup=2@10.0.0.3:3261",
                     "PortalGroup=3@10.0.0.2:3262"}));

    iscsi_value* gone = Chain(kv_decode_portal_group, "1@10.0.0.2");
    EXPECT_EQ(kv_remove_portal_group(gone, Entry(ISCSI_NODE_KEY_PORTAL_GROUP), msg_, sizeof(msg_)), 0);
    iscsi_value_free(gone, nullptr);
    EXPECT_EQ(Portals(Entry(ISCSI_NODE_KEY_PORTAL_GROUP)->values),
              (std::vector<std::string>{"10.0.0.1:3260 tag 1 t 0", "10.0.0.3:3261 tag 2 t 0", "10.0.0.2:3262 tag 3 t 0"}));

    // PortalGroup belongs to the target role, so the same kind of item is refused for an
    // initiator.
    EXPECT_EQ(Configure(Items({"PortalGroup=4@10.0.0.4"}), ISCSI_ROLE_INITIATOR), -26);
    EXPECT_STREQ(msg_, "PortalGroup: unexpected initiator key.\n");
}

// ---------------------------------------------------------------------------
// Target.

TEST_F(IscsiNodeKeysTest, TargetTextForms)
{
    // The encoded form differs from the input: quotes are dropped and '@' separates the name from
    // its addresses.
    ASSERT_EQ(DecodeValue(kv_decode_target, "\"iqn.2001-04.com.example:disk\":\"10.0.0.1,10.0.0.2:3261\""), 0);
    EXPECT_EQ(Portals(&value_),
              (std::vector<std::string>{"iqn.2001-04.com.example:disk 10.0.0.1:3260", "10.0.0.2:3261"}));
    EXPECT_EQ(Encode(kv_encode_target, kv_size_target, &value_), "iqn.2001-04.com.example:disk@10.0.0.1:3260,10.0.0.2:3261");
    ASSERT_EQ(DecodeValue(kv_decode_target, "\"t\":\"255.255.255.255:0,10.0.0.1:0\""), 0);
    EXPECT_EQ(Encode(kv_encode_target, kv_size_target, &value_), "t@255.255.255.255:0,10.0.0.1:0");

    struct Case {
        const char* text;
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {"iqn.t:\"10.0.0.1\"", -17, "ERR! Targetname should be in double quote.\n"},
        {"\"iqn.t:\"10.0.0.1\"", -26, "WARNING! iqn.t:, missing target address.\n"},
        {"\"iqn.t", -17, "ERR! Targetname  missing 2nd double quote.\n"},
        {"\"iqn.t\"", -26, "WARNING! iqn.t, missing target address.\n"},
        {"\"iqn.t\"10.0.0.1", -26, "WARNING! iqn.t, missing target address.\n"},
        {"\"iqn.t\":10.0.0.1", -17, "ERR! ip address should be in double quote.\n"},
        {"\"iqn.t\":\"10.0.0.1", -17, "ERR! ip address missing 2nd double quote.\n"},
        {"\"iqn.t\":\"10.0.0\"", -17, "ERR! 10.0.0: invalid IP address format.\n"},
        {"\"iqn.t\":\"\"", -26, "ERR! missing IP address.\n"},
        {"\"\":\"10.0.0.1\"", -22, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeValue(kv_decode_target, c.text), c.rc) << c.text;
        EXPECT_STREQ(msg_, c.message) << c.text;
        EXPECT_EQ(value_.strings[0], nullptr) << "a refused target keeps nothing: " << c.text;
    }
}

TEST_F(IscsiNodeKeysTest, TargetsDeclaredOnceAndRemovedByAddress)
{
    // Target is accepted for the initiator role, the reverse of PortalGroup.
    ASSERT_EQ(Configure(Items({"Target=\"iqn.a\":\"10.0.0.1,10.0.0.2\"", "Target=\"iqn.b\":\"10.0.0.3\""}),
                        ISCSI_ROLE_INITIATOR),
              1);
    iscsi_kvp* targets = Entry(ISCSI_NODE_KEY_TARGET);
    EXPECT_EQ(Portals(targets->values),
              (std::vector<std::string>{"iqn.a 10.0.0.1:3260", "10.0.0.2:3260", "iqn.b 10.0.0.3:3260"}));
    // The name alone decides: a new address does not make a second iqn.a acceptable.
    EXPECT_EQ(Configure(Items({"Target=\"iqn.a\":\"10.0.0.9\""}), ISCSI_ROLE_INITIATOR), -13);
    EXPECT_STREQ(msg_, "target iqn.a already declared.\n");
    EXPECT_EQ(Configure(Items({"Target=\"iqn.a\":\"10.0.0.9\""}), ISCSI_ROLE_TARGET), -26);
    EXPECT_STREQ(msg_, "Target: unexpected target key.\n");

    struct Step {
        const char* remove;
        int rc;
        std::vector<std::string> left;
    };
    // The steps run in order on one list, each starting from what the previous one left. An
    // unknown name gives -10, but a known name with an address it does not hold gives 0 and
    // changes nothing. A target disappears with its last address.
    const Step steps[] = {
        // Removing the named address moves the name to the address that remains.
        {"\"iqn.a\":\"10.0.0.1\"", 0, {"iqn.a 10.0.0.2:3260", "iqn.b 10.0.0.3:3260"}},
        {"\"iqn.x\":\"10.0.0.1\"", -10, {"iqn.a 10.0.0.2:3260", "iqn.b 10.0.0.3:3260"}},
        {"\"iqn.b\":\"10.0.0.4\"", 0, {"iqn.a 10.0.0.2:3260", "iqn.b 10.0.0.3:3260"}},
        {"\"iqn.a\":\"10.0.0.2\"", 0, {"iqn.b 10.0.0.3:3260"}},
        {"\"iqn.b\":\"10.0.0.3:3260\"", 0, {}},
    };
    for (const Step& s : steps) {
        iscsi_value* gone = Chain(kv_decode_target, s.remove);
        msg_[0] = '\0';
        EXPECT_EQ(kv_remove_target(gone, targets, msg_, sizeof(msg_)), s.rc) << s.remove;
        iscsi_value_free(gone, nullptr);
        EXPECT_EQ(Portals(targets->values), s.left) << s.remove;
    }
    // The list is empty by now, and an unknown name still gives -10 with its message.
    iscsi_value* gone = Chain(kv_decode_target, "\"iqn.x\":\"10.0.0.1\"");
    msg_[0] = '\0';
    EXPECT_EQ(kv_remove_target(gone, targets, msg_, sizeof(msg_)), -10);
    EXPECT_STREQ(msg_, "Target, iqn.x NOT found.\n");
    iscsi_value_free(gone, nullptr);
}

// ---------------------------------------------------------------------------
// ACL.

struct AclCase {
    const char* text;
    int rc;
    // Expected numbers[0]: 0x10 for ALL:R, 0x30 for ALL:RW or for no LUN part at all, 0x40 for
    // ALL:NONE, and 0 when only single LUNs or an empty list are given.
    ULONG flags;
    // Null when the entry gives only an address.
    const char* name;
    ULONG luns;  // highest LUN named plus one
    std::vector<ULONG> named, read, write;  // first bitmap word of each, empty when absent
    const char* message;
};

// LUN n is bit n % 32 of word n / 32. "0~3:R,5:RW" names bits 0 to 3 and 5, so named and read are
// 0x2f and write is 0x20. In "1,3:RW,0x4~6:WR,7:NONE" LUN 1 shares the permission of 3, and 7 is
// named without rights: 0xfa against 0x7a. LUN 40 is bit 8 of the second word, 0x100. ALL may be
// combined with single LUNs only while their permissions do not overlap.
const AclCase kAclCases[] = {
    {"\"iqn.i1\"", 0, 0x30, "iqn.i1", 0, {}, {}, {}, ""},
    {"\"iqn.i1\":\"0~3:R,5:RW\"", 0, 0x00, "iqn.i1", 6, {0x2f}, {0x2f}, {0x20}, ""},
    {"\"iqn.i1\":\"ALL:R,5:W\"", 0, 0x10, "iqn.i1", 6, {0x20}, {}, {0x20}, ""},
    {"\"iqn.i1\":\"1,3:RW,0x4~6:WR,7:NONE\"", 0, 0x00, "iqn.i1", 8, {0xfa}, {0x7a}, {0x7a}, ""},
    {"\"iqn.i1\":\"ALL:NONE\"", 0, 0x40, "iqn.i1", 0, {}, {}, {}, ""},
    {"\"iqn.i1\":\"ALL:RW\"", 0, 0x30, "iqn.i1", 0, {}, {}, {}, ""},
    {"\"iqn.i1\":\"\"", 0, 0x00, "iqn.i1", 0, {}, {}, {}, ""},
    {"\"10.0.0.5,iqn.i1\":\"40:R\"", 0, 0x00, "iqn.i1", 41, {0, 0x100}, {0, 0x100}, {0, 0}, ""},
    {"\"10.0.0.5\"", 0, 0x30, nullptr, 0, {}, {}, {}, ""},
    {"\"iqn.i1\":\"65535:R\"", 0, 0x00, "iqn.i1", 65536, {}, {}, {}, ""},
    {"\"iqn.i1\":\"65536:R\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! 65536 lun > 65536.\n"},
    {"\"iqn.i1\":\"5:W,ALL:W\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ALL lun overlaps with ALL.\n"},
    {"\"iqn.i1\":\"ALL:R,ALL:NONE\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ALL lun overlaps with ALL.\n"},
    {"\"iqn.i1\":\"0~2:R,2:W\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! 2 lun 2 overlaps.\n"},
    {"\"iqn.i1\":\"5:X\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! 5:X invalid lun permission.\n"},
    {"\"iqn.i1\":\"5\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! 5 missing lun number.\n"},
    {"\"iqn.i1\":\"3~1:R\"", -26, 0, nullptr, 0, {}, {}, {}, "INVALID Range 1 < 3.\n"},
    {"iqn.i1", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ACL:Initiator info should be in double quote.\n"},
    {"\"iqn.i1", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ACL:Initiator info missing 2nd double quote.\n"},
    {"\"iqn.i1\"x", -17, 0, nullptr, 0, {}, {}, {}, "ERR! incorrect/missing seperator :.\n"},
    {"\"\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ACL missing initiator info.\n"},
    {"\"iqn.a,iqn.b\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! duplicate ACL initiator name iqn.b.\n"},
    {"\"iqn.i1,10.0.0\"", -17, 0, nullptr, 0, {}, {}, {}, "ERR! 10.0.0: invalid IP address format.\n"},
    {"\"iqn.i1\":5:R", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ACL: Lun information should be in double quote.\n"},
    {"\"iqn.i1\":\"5:R", -17, 0, nullptr, 0, {}, {}, {}, "ERR! ACL: Lun information missing 2nd double quote.\n"},
};

TEST_F(IscsiNodeKeysTest, AclTable)
{
    for (const AclCase& c : kAclCases) {
        EXPECT_EQ(DecodeValue(kv_decode_acl, c.text), c.rc) << c.text;
        EXPECT_STREQ(msg_, c.message) << c.text;
        if (c.rc != 0) {
            EXPECT_EQ(value_.buffers[0], nullptr) << c.text;
            EXPECT_EQ(value_.strings[0], nullptr) << c.text;
            continue;
        }
        EXPECT_EQ(value_.numbers[0], c.flags) << c.text;
        EXPECT_EQ(value_.numbers[2], c.luns) << c.text;
        if (c.name == nullptr) {
            EXPECT_EQ(value_.strings[0], nullptr) << c.text;
        } else {
            EXPECT_STREQ(value_.strings[0], c.name) << c.text;
        }
        // Same order as the value's buffers: 0 named, 1 read, 2 write.
        const std::vector<ULONG>* expected[3] = {&c.named, &c.read, &c.write};
        for (ULONG i = 0; i < 3; i++) {
            // The bitmaps exist for this row, but its lists are left empty, which the next check
            // would take to mean that no buffer is expected.
            if (c.luns == 65536) {
                break;  // checked below
            }
            if (expected[i]->empty()) {
                EXPECT_EQ(value_.buffers[i], nullptr) << c.text << " buffer " << i;
                continue;
            }
            // Fatal, because the words are read through this pointer next. Only as many words as
            // the row lists are compared.
            ASSERT_NE(value_.buffers[i], nullptr) << c.text << " buffer " << i;
            const ULONG* words = reinterpret_cast<const ULONG*>(value_.buffers[i]);
            EXPECT_EQ(std::vector<ULONG>(words, words + expected[i]->size()), *expected[i]) << c.text << " buffer " << i;
        }
    }
    // The highest LUN lands in the last of 2048 words.
    ASSERT_EQ(DecodeValue(kv_decode_acl, "\"iqn.i1\":\"65535:R\""), 0);
    // 65535 is 2047 * 32 + 31, so it sets the top bit of word 2047. The write bitmap is present as
    // well, but its first byte is zero because the LUN is read-only.
    const ULONG* read = reinterpret_cast<const ULONG*>(value_.buffers[1]);
    EXPECT_EQ(read[2047], 0x80000000u);
    EXPECT_EQ(value_.buffers[2][0], 0);
    ASSERT_EQ(DecodeValue(kv_decode_acl, "\"10.0.0.5\""), 0);
    EXPECT_EQ(Ip(value_.numbers[1]), "10.0.0.5");
}

TEST_F(IscsiNodeKeysTest, AclEntriesConflictAndRemove)
{
    ASSERT_EQ(Configure(Items({"ACL=\"iqn.a\"", "ACL=\"10.0.0.7\"", "ACL=\"iqn.b,10.0.0.8\":\"1:R\""})), 1);
    iscsi_kvp* acl = Entry(ISCSI_NODE_KEY_ACL);
    EXPECT_EQ(iscsi_value_count(acl->values), 3u);
    struct Case {
        const char* item;
        const char* message;
    };
    const Case refused[] = {
        {"ACL=\"iqn.a,10.0.0.9\"", "iqn.a duplicate ACL initiator name.\n"},
        {"ACL=\"10.0.0.7\"", "duplicate ACL ip 10.0.0.7.\n"},
        {"ACL=\"10.0.0.8\"", "duplicate ACL ip 10.0.0.8.\n"},
        {"ACL=\"iqn.c,10.0.0.7\"", "iqn.c conflict w/ ACL ip 10.0.0.7.\n"},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(Configure(Items({c.item})), -13) << c.item;
        EXPECT_STREQ(msg_, c.message) << c.item;
    }
    EXPECT_EQ(Configure(Items({"ACL=\"iqn.c,10.0.0.8\""})), 1) << "only a nameless entry claims its address";

    iscsi_value* gone = Chain(kv_decode_acl, "\"10.0.0.7\"");
    iscsi_value* second = Chain(kv_decode_acl, "\"iqn.b,10.0.0.8\"");
    // Links the two decoded entries so that one call removes both. From here the free of gone
    // covers second too, so second must not be freed separately.
    gone->next = second;
    EXPECT_EQ(kv_remove_acl(gone, acl, msg_, sizeof(msg_)), 0);
    iscsi_value_free(gone, nullptr);
    // Four entries shrink to two. iqn.b goes although its stored entry had a LUN list and the
    // removal text has none, and iqn.c stays although it shares the address 10.0.0.8.
    ASSERT_EQ(iscsi_value_count(acl->values), 2u);
    EXPECT_STREQ(acl->values->strings[0], "iqn.a");
    EXPECT_STREQ(acl->values->next->strings[0], "iqn.c");
}

// ---------------------------------------------------------------------------
// The node key list as a whole.

TEST_F(IscsiNodeKeysTest, NodeKeyListChecks)
{
    // An empty list is valid for an initiator. A target needs a TargetDevice and a PortalGroup,
    // and the device is reported first when both are absent.
    EXPECT_EQ(iscsi_node_keys_validate(ISCSI_ROLE_INITIATOR, keys_, msg_, sizeof(msg_)), 0);
    EXPECT_EQ(iscsi_node_keys_validate(ISCSI_ROLE_TARGET, keys_, msg_, sizeof(msg_)), -26);
    EXPECT_STREQ(msg_, "TargetDevice missing.\n");

    ASSERT_EQ(Configure(Items({"TargetDevice=/dev/sdb", "TargetDevice=/dev/sdc", "TargetSessionMaxCmd=64"})), 2);
    EXPECT_EQ(iscsi_value_count(Entry(ISCSI_NODE_KEY_TARGET_DEVICE)->values), 2u);
    msg_[0] = '\0';
    EXPECT_EQ(iscsi_node_keys_validate(ISCSI_ROLE_TARGET, keys_, msg_, sizeof(msg_)), -26);
    EXPECT_STREQ(msg_, "PortalGroup missing.\n");

    ASSERT_EQ(Configure(Items({"PortalGroup=1@10.0.0.1"})), 1);
    // Defaults fill only what was not configured: TargetSessionMaxCmd keeps its 64, while
    // ACL_Enable gets a value of 0.
    ASSERT_EQ(iscsi_kvlist_fill_defaults(ISCSI_NODE_KEY_COUNT, keys_), 0);
    msg_[0] = '\0';
    EXPECT_EQ(iscsi_node_keys_validate(ISCSI_ROLE_TARGET, keys_, msg_, sizeof(msg_)), 0);
    EXPECT_EQ(Entry(ISCSI_NODE_KEY_TARGET_SESSION_MAX_CMD)->values->numbers[0], 64u);
    EXPECT_EQ(Entry(ISCSI_NODE_KEY_ACL_ENABLE)->values->numbers[0], 0u) << "ACL_Enable defaults to No";

    struct Case {
        const char* item;
        const char* message;
    };
    // 0 and 2049 lie just outside the accepted range of 1 to 2048.
    const Case refused[] = {
        {"TargetSessionMaxCmd=0", "TargetSessionMaxCmd ERR: 0 < min 1.\n"},
        {"TargetSessionMaxCmd=2049", "TargetSessionMaxCmd ERR: 2049 > max 2048.\n"},
        {"ACL_Enable=yes", "ERR! UNKNOWN boolean yes.\n"},
    };
    for (const Case& c : refused) {
        // Earlier values and the received count are cleared so that the refusal comes from the new
        // value, not from one the key already holds.
        iscsi_kvp_free_values(Entry(ISCSI_NODE_KEY_TARGET_SESSION_MAX_CMD));
        iscsi_kvp_free_values(Entry(ISCSI_NODE_KEY_ACL_ENABLE));
        Entry(ISCSI_NODE_KEY_TARGET_SESSION_MAX_CMD)->received_count = 0;
        EXPECT_EQ(Configure(Items({c.item})), -26) << c.item;
        EXPECT_STREQ(msg_, c.message) << c.item;
    }

    // Device texts are compared when something placed them.
    iscsi_value device = {};
    char text[] = "/dev/sdb";
    // Points at a local array, so device must not be passed to the release functions.
    device.strings[1] = text;
    // The node belongs to keys_, which is freed in TearDown, so it gets its own duplicate instead
    // of the local array.
    Entry(ISCSI_NODE_KEY_TARGET_DEVICE)->values->strings[1] = iscsi_text_dup("/dev/sdb");
    msg_[0] = '\0';
    EXPECT_EQ(kv_accept_target_device(Entry(ISCSI_NODE_KEY_TARGET_DEVICE), &device, msg_, sizeof(msg_)), -13);
    EXPECT_STREQ(msg_, "ERR! duplicate /dev/sdb.\n");
    char out[16];
    // 8 is the length of "/dev/sdb" without a terminating NUL, and the size handler reports the
    // same.
    EXPECT_EQ(kv_encode_target_device(out, sizeof(out), Entry(ISCSI_NODE_KEY_TARGET_DEVICE)->values), 8);
    EXPECT_EQ(kv_size_target_device(Entry(ISCSI_NODE_KEY_TARGET_DEVICE)->values), 8);
}

}  // namespace
