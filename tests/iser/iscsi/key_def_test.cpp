// Value types of the key tables: booleans, numbers, ranges, binary values in hexadecimal
// and base64, IPv4 address lists, answer keywords, and the value chains that hold them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g7/machine.h"
#include "iscsi/key_def.h"
#include "iscsi/key_list.h"

namespace {

// Runs the value handlers of the key tables directly, with no key list around them: text is
// decoded into one iscsi_value, its fields are compared, and the value is encoded again. The
// fixture owns that value and the message buffer, and each decode through it first frees what the
// previous one left. Handlers return 0 or a length on success and a negative code on failure,
// which the tests match exactly, often together with the message. TearDown frees the value before
// it shuts the machine down, because the shutdown is expected to report nothing left behind.
class IscsiKeyDefTest : public ::testing::Test {
protected:
    void TearDown() override {
        Release();
        EXPECT_TRUE(machine_.Shutdown().empty());
    }

    // Decodes text with a handler into a fresh value; the value is released at the end
    // of the test.
    int Decode(iscsi_kv_decode_fn decode, const char* text) {
        // Drops the value of the previous decode, so a test can loop over many texts without
        // losing buffers or chained nodes.
        Release();
        // Clears the last message, since cases that decode without complaint expect an empty one.
        msg_[0] = '\0';
        // The handler gets writable characters, so it works on a copy and not on the caller's
        // literal.
        text_ = text;
        return decode(1, text_.data(), &value_, msg_, sizeof(msg_));
    }
    // The value is a member of the fixture, so just the nodes chained behind it go to
    // iscsi_value_free; its own strings and buffers are released in place. Zeroing it at the end
    // lets Release run again on an empty value, as the first Decode of a test does.
    void Release() {
        iscsi_value_free(value_.next, nullptr);
        value_.next = nullptr;
        iscsi_value_release_contents(&value_);
        value_ = {};
    }
    std::string Encode(iscsi_kv_encode_fn encode, iscsi_value* value) {
        char out[256];
        // The filler shows up in the result if an encoder counts a character it did not write.
        memset(out, '#', sizeof(out));
        int n = encode(out, sizeof(out), value);
        if (n < 0) {
            return "error " + std::to_string(n);
        }
        // The length comes from the return value, so the comparison does not depend on a
        // terminator.
        return std::string(out, static_cast<size_t>(n));
    }
    // For a decoded binary value, numbers[0] is the byte count of buffers[0]. Call it after a
    // successful decode, because a failed one leaves the pointer null.
    std::vector<UCHAR> Bytes() const {
        return std::vector<UCHAR>(value_.buffers[0], value_.buffers[0] + value_.numbers[0]);
    }

    // Declared before the scope that refers to it, so it is built first and destroyed last.
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::string text_;
    iscsi_value value_ = {};
    char msg_[256] = {};
};

// The match is exact: other letter case, an empty text and a trailing blank are all refused with
// -26. The size is the bare text length here, 3 for Yes, without the extra character that the
// numeric and binary sizes count.
TEST_F(IscsiKeyDefTest, BooleanOnlyYesAndNo)
{
    struct Case {
        const char* text;
        int rc;
        ULONG number;
    };
    const Case cases[] = {{"Yes", 0, 1}, {"No", 0, 0}, {"yes", -26, 0}, {"NO", -26, 0}, {"", -26, 0}, {"Yes ", -26, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(kv_decode_boolean, c.text), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(value_.number_count, 1);
            EXPECT_EQ(value_.numbers[0], c.number);
            EXPECT_EQ(Encode(kv_encode_boolean, &value_), c.text);
            EXPECT_EQ(kv_size_boolean(&value_), static_cast<int>(strlen(c.text)));
        }
    }
    Decode(kv_decode_boolean, "yes");
    EXPECT_STREQ(msg_, "ERR! UNKNOWN boolean yes.\n");
    char text[] = "Yes";
    // A null value pointer is an argument error (-33) even for good text, and the call must also
    // cope with having no message buffer.
    EXPECT_EQ(kv_decode_boolean(1, text, nullptr, nullptr, 0), -33);
}

// Hexadecimal needs its prefix, so 1F is refused, while leading zeros stay decimal: 000012 is 12,
// not octal 10. The largest value is 4294967295; one more must fail instead of wrapping to 0, in
// both notations.
TEST_F(IscsiKeyDefTest, NumbersAtTheirLimits)
{
    struct Case {
        const char* text;
        int rc;
        ULONG number;
        const char* message;
    };
    const Case cases[] = {
        {"0x1F", 0, 31, ""},
        {"0X1F", 0, 31, ""},
        {"1F", -17, 0, "1F: invalid decimal digits.\n"},
        {"0", 0, 0, ""},
        {"000012", 0, 12, ""},
        {"4294967295", 0, 4294967295u, ""},
        {"4294967296", -17, 0, "4294967296: invalid decimal digits.\n"},
        {"0xFFFFFFFF", 0, 0xFFFFFFFFu, ""},
        {"0x100000000", -17, 0, "0x100000000: invalid hex digits.\n"},
        {"99999999999999999999999", -17, 0, "99999999999999999999999: invalid decimal digits.\n"},
        {"0x", -17, 0, "0x: invalid hex digits.\n"},
        {"0x0x5", -17, 0, "0x0x5: invalid hex digits.\n"},
        {"", -17, 0, ": invalid decimal digits.\n"},
        {" 5", -17, 0, " 5: invalid decimal digits.\n"},
        {"-1", -17, 0, "-1: invalid decimal digits.\n"},
        {"8192 ", -17, 0, "8192 : invalid decimal digits.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(kv_decode_numeric, c.text), c.rc) << c.text;
        EXPECT_STREQ(msg_, c.message) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(value_.numbers[0], c.number) << c.text;
            // Encoding writes decimal whatever the input notation was, so 0x1F comes back as 31.
            EXPECT_EQ(Encode(kv_encode_numeric, &value_), std::to_string(c.number));
            // The size rule counts one more than the digits, except for zero.
            size_t digits = std::to_string(c.number).size();
            EXPECT_EQ(kv_size_numeric(&value_), static_cast<int>(c.number == 0 ? 1 : digits + 1));
        }
    }
}

// A single number is a range with equal bounds, and equal bounds are written as a single number:
// 7~7 comes back as 7. Text that does not parse gives -17, while readable bounds in the wrong
// order give -26. The text is split at the first tilde, so 1~2~3 fails on its second part, 2~3.
TEST_F(IscsiKeyDefTest, RangesRoundTripAndRefuseReversedBounds)
{
    struct Case {
        const char* text;
        int rc;
        ULONG low, high;
        const char* encoded;  // or the message on failure
    };
    const Case cases[] = {
        {"2048", 0, 2048, 2048, "2048"},
        {"1~2048", 0, 1, 2048, "1~2048"},
        {"0x10~0x20", 0, 16, 32, "16~32"},
        {"7~7", 0, 7, 7, "7"},
        {"5~1", -26, 0, 0, "INVALID Range 1 < 5.\n"},
        {"~5", -17, 0, 0, "ERR! ~5: range missing 1st part.\n"},
        {"5~", -17, 0, 0, "ERR! 5~: range missing 2nd part.\n"},
        {"1~x", -17, 0, 0, "x: invalid decimal digits.\n"},
        {"1~2~3", -17, 0, 0, "2~3: invalid decimal digits.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(kv_decode_range, c.text), c.rc) << c.text;
        if (c.rc != 0) {
            EXPECT_STREQ(msg_, c.encoded) << c.text;
            continue;
        }
        EXPECT_EQ(value_.number_count, 2);
        EXPECT_EQ(value_.numbers[0], c.low);
        EXPECT_EQ(value_.numbers[1], c.high);
        std::string encoded = Encode(kv_encode_range, &value_);
        EXPECT_EQ(encoded, c.encoded);
        // The size needs only to be enough room for the text, so it may be larger than what was
        // written.
        EXPECT_GE(kv_size_range(&value_), static_cast<int>(encoded.size()));
    }
}

// Digits are paired from the right, so an odd count gives the first digit a byte of its own: 0x123
// becomes 01 23. The three failures differ: no prefix is -17, a prefix without digits is -33, and
// a bad digit is -26.
TEST_F(IscsiKeyDefTest, HexBinaryValues)
{
    struct Case {
        const char* text;
        int rc;
        std::vector<UCHAR> bytes;
    };
    const Case cases[] = {
        {"0x123", 0, {0x01, 0x23}},
        {"0X0102", 0, {0x01, 0x02}},
        {"0xaBcD", 0, {0xab, 0xcd}},
        {"0x7", 0, {0x07}},
        {"0x", -33, {}},
        {"0x12G4", -26, {}},
        {"123", -17, {}},
        {"", -17, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(kv_decode_encoded_numeric, c.text), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(value_.encoding, ISCSI_ENCODING_HEX);
            EXPECT_EQ(Bytes(), c.bytes) << c.text;
        } else {
            // In 0x12G4 the error comes after two good digits, so a buffer taken for them must be
            // gone again.
            EXPECT_EQ(value_.buffers[0], nullptr) << "a failed decode keeps no buffer";
        }
    }
    Decode(kv_decode_encoded_numeric, "abc");
    EXPECT_STREQ(msg_, "binary value: invalid encoding format.\n");
}

// RFC 4648 section 10 vectors, in both directions, through the "0b" and "0x" forms.
TEST_F(IscsiKeyDefTest, Rfc4648VectorsBothWays)
{
    struct Case {
        const char* data;
        const char* base64;
        const char* base16;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "66"},
        {"fo", "Zm8=", "666f"},
        {"foo", "Zm9v", "666f6f"},
        {"foob", "Zm9vYg==", "666f6f62"},
        {"fooba", "Zm9vYmE=", "666f6f6261"},
        {"foobar", "Zm9vYmFy", "666f6f626172"},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> data(c.data, c.data + strlen(c.data));
        std::string b64 = std::string("0b") + c.base64;
        // An assertion, because the lines below read through the buffer that a failed decode would
        // leave null. Zero bytes are valid in this form: 0b alone gives an empty value that still
        // has a buffer.
        ASSERT_EQ(Decode(kv_decode_encoded_numeric, b64.c_str()), 0) << b64;
        EXPECT_EQ(value_.encoding, ISCSI_ENCODING_BASE64);
        EXPECT_EQ(Bytes(), data) << b64;
        EXPECT_EQ(value_.buffers[0][data.size()], 0) << "a zero byte follows the decoded bytes";
        // The value remembers the form it was decoded from, and the encoder follows it without
        // being told.
        EXPECT_EQ(Encode(kv_encode_binary, &value_), b64);
        // The size counts one character more than the text: Zg== with its prefix is 6 characters
        // and needs 7.
        EXPECT_EQ(kv_size_binary(&value_), static_cast<int>(b64.size()) + 1);

        if (data.empty()) {
            continue;  // "0x" with no digits is refused
        }
        std::string hex = std::string("0x") + c.base16;
        ASSERT_EQ(Decode(kv_decode_encoded_numeric, hex.c_str()), 0) << hex;
        EXPECT_EQ(Bytes(), data);
        EXPECT_EQ(Encode(kv_encode_binary, &value_), hex);
        EXPECT_EQ(kv_size_binary(&value_), static_cast<int>(hex.size()) + 1);
    }
}

// A digit count that is no multiple of four is a format error (-17), which covers the missing
// padding in AQI and the trailing blank after AQ==. With the right count, a foreign character or
// padding in the wrong place gives -26. AQI= holds 16 bits and decodes to 01 02.
TEST_F(IscsiKeyDefTest, Base64RefusesBadText)
{
    struct Case {
        const char* text;
        int rc;
    };
    const Case cases[] = {
        {"0bAQI=", 0},  {"0BAQI=", 0}, {"0bAQI", -17},    {"0bAQ=I", -26}, {"0bA===", -26},
        {"0b====", -26}, {"0bAQ!=", -26}, {"0bAQ==AQ==", -26}, {"0bAQ== ", -17},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(kv_decode_encoded_numeric, c.text), c.rc) << c.text;
    }
    ASSERT_EQ(Decode(kv_decode_encoded_numeric, "0bAQI="), 0);
    EXPECT_EQ(Bytes(), (std::vector<UCHAR>{0x01, 0x02}));
    Decode(kv_decode_encoded_numeric, "0bAQI");
    EXPECT_STREQ(msg_, "binary value: invalid encoding format.\n");
}

TEST_F(IscsiKeyDefTest, BinaryEncodeLengthsAndShortSpace)
{
    // Twenty lengths take base64 through its three padding cases several times. One byte needs 4
    // characters and the prefix, 6 in all; four bytes need two groups, so 4 * ((4 + 2) / 3) + 2 =
    // 10.
    for (ULONG n = 1; n <= 20; n++) {
        std::vector<UCHAR> bytes(n, 0xA5);
        iscsi_value v = {};
        v.numbers[0] = n;
        v.number_count = 1;
        // The value borrows the vector's memory, so it must not be handed to the release
        // functions.
        v.buffers[0] = bytes.data();
        v.encoding = ISCSI_ENCODING_HEX;
        EXPECT_EQ(Encode(kv_encode_binary, &v).size(), 2 * n + 2);
        EXPECT_EQ(kv_size_binary(&v), static_cast<int>(2 * n + 3));
        v.encoding = ISCSI_ENCODING_BASE64;
        EXPECT_EQ(Encode(kv_encode_binary, &v).size(), 4 * ((n + 2) / 3) + 2);
        EXPECT_EQ(kv_size_binary(&v), static_cast<int>(4 * ((n + 2) / 3) + 3));
        // Exactly the text fits; one character less is refused without writing past it.
        char out[64];
        memset(out, '#', sizeof(out));
        ULONG need = 4 * ((n + 2) / 3) + 2;
        EXPECT_EQ(kv_encode_binary(out, need, &v), static_cast<int>(need));
        // The character behind the text is untouched, so the encoder adds no terminator that the
        // given space has no room for.
        EXPECT_EQ(out[need], '#');
        EXPECT_EQ(kv_encode_binary(out, need - 1, &v), -22);
        // A form that is neither hexadecimal nor base64. Both functions answer with a negative
        // code, so a caller that adds sizes up has to check the sign first.
        v.encoding = 3;
        EXPECT_EQ(kv_encode_binary(out, sizeof(out), &v), -26);
        EXPECT_EQ(kv_size_binary(&v), -26);
    }
}

// Each address takes one node: the first fills the caller's value and the others are chained
// behind it. numbers[0] holds the address and numbers[1] the port, which is 3260 when the text
// names none.
TEST_F(IscsiKeyDefTest, AddressListsWithPortsAndRefusals)
{
    ASSERT_EQ(Decode(kv_decode_ip_address_list, "10.0.0.1,10.0.0.2:3261"), 0);
    ASSERT_NE(value_.next, nullptr);
    EXPECT_EQ(value_.next->next, nullptr);
    // Read byte by byte, so the check does not depend on how the processor orders a number.
    const UCHAR* first = reinterpret_cast<const UCHAR*>(&value_.numbers[0]);
    EXPECT_EQ((std::vector<UCHAR>(first, first + 4)), (std::vector<UCHAR>{10, 0, 0, 1})) << "network order in memory";
    EXPECT_EQ(value_.numbers[1], 3260u);
    EXPECT_EQ(value_.number_count, 2);
    EXPECT_EQ(value_.next->numbers[1], 3261u);
    EXPECT_EQ(Encode(kv_encode_ip_address, &value_), "10.0.0.1:3260");
    EXPECT_EQ(Encode(kv_encode_ip_address, value_.next), "10.0.0.2:3261");
    EXPECT_EQ(kv_size_ip_address(&value_), 21);

    struct Case {
        const char* text;
        int rc;
        const char* message;
    };
    // Duplicates are found by value and not by spelling: a missing port equals 3260 and 0xcbd
    // equals 3261, also when another address stands between the two. An empty element after a
    // comma is a format error (-17), but an entirely empty text is a missing address (-26).
    const Case cases[] = {
        {"10.0.0.1,10.0.0.1:3260", -13, "ERR! duplicate ip address 10.0.0.1:3260.\n"},
        {"10.0.0.1:3261,10.0.0.2,10.0.0.1:0xcbd", -13, "ERR! duplicate ip address 10.0.0.1:3261.\n"},
        {"0.0.0.0", -29, "ERR! 0.0.0.0: all zero IP address.\n"},
        {"10.0.1", -17, "ERR! 10.0.1: invalid IP address format.\n"},
        {"10.0.0.1.5", -17, "ERR! 10.0.0.1.5: invalid IP address format.\n"},
        {"10.0.0.256", -17, "ERR! 10.0.0.256: invalid IP address format.\n"},
        {"10..0.1", -17, "ERR! 10..0.1: invalid IP address format.\n"},
        {"10.0.0.1:", -17, "ERR! 10.0.0.1:: invalid IP address format.\n"},
        {"10.0.0.1:65536", -17, "ERR! 10.0.0.1:65536: invalid IP address format.\n"},
        {"10.0.0.1,", -17, "ERR! : invalid IP address format.\n"},
        {"[fe80::1]:3260", -17, "ERR! [fe80: invalid IP address format.\n"},
        {"", -26, "ERR! missing IP address.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Decode(kv_decode_ip_address_list, c.text), c.rc) << c.text;
        EXPECT_STREQ(msg_, c.message) << c.text;
        // Some of these lists fail after earlier addresses were decoded, so nodes chained up to
        // then must be freed.
        EXPECT_EQ(value_.next, nullptr) << "a failed list keeps no nodes";
    }
    // Parts and ports take an automatic base.
    ASSERT_EQ(Decode(kv_decode_ip_address_list, "0xa.0.0.010:0xcbc"), 0);
    // Here a leading zero does mean octal, unlike in plain numbers: 010 is 8, and 0xcbc is 3260.
    EXPECT_EQ(Encode(kv_encode_ip_address, &value_), "10.0.0.8:3260");
}

TEST_F(IscsiKeyDefTest, AnswerKeywords)
{
    struct Case {
        const char* text;
        int rc;
        ULONG flag;
    };
    const Case decodes[] = {{"NotUnderstood", 0, 0x08}, {"Irrelevant", 0, 0x10}, {"Reject", 0, 0x04},
                            {"reject", -26, 0},         {"None", -26, 0},       {"", -26, 0}};
    for (const Case& c : decodes) {
        // An unrelated bit set beforehand shows that decoding adds its flag to the others, and
        // that a failure changes nothing.
        ULONG flags = 0x40;
        EXPECT_EQ(kv_decode_answer_keyword(c.text, &flags), c.rc) << c.text;
        EXPECT_EQ(flags, 0x40 | c.flag) << c.text;
    }
    struct Encoded {
        ULONG flags;
        const char* text;
    };
    // With several answer bits set one keyword is chosen: NotUnderstood (0x08) goes before Reject
    // (0x04), and Reject before Irrelevant (0x10). So 0x14 gives Reject.
    const Encoded encodes[] = {{0x0c, "NotUnderstood"}, {0x1c, "NotUnderstood"}, {0x14, "Reject"},
                               {0x10, "Irrelevant"},    {0x40, nullptr}};
    for (const Encoded& e : encodes) {
        char out[32] = {};
        int n = kv_encode_answer_keyword(out, sizeof(out), e.flags);
        if (e.text == nullptr) {
            EXPECT_EQ(n, -26);
            // Without an answer bit the size is 0, although encoding the same flags is an error.
            EXPECT_EQ(kv_size_answer_keyword(e.flags), 0);
            continue;
        }
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), e.text);
        EXPECT_EQ(kv_size_answer_keyword(e.flags), n);
    }
}

TEST_F(IscsiKeyDefTest, ValueChainsCopyAndFree)
{
    // Two nodes with strings, a third kept elsewhere.
    iscsi_value* chain = iscsi_value_alloc();
    ASSERT_NE(chain, nullptr);
    chain->strings[0] = iscsi_text_dup("iqn.a");
    chain->string_count = 1;
    chain->numbers[0] = 7;
    chain->number_count = 1;
    chain->group = 3;
    chain->buffers[0] = static_cast<UCHAR*>(os_alloc("test", 4, 0));
    chain->buffer_count = 1;
    iscsi_value* second = iscsi_value_alloc();
    second->strings[0] = iscsi_text_dup("x");
    second->strings[1] = iscsi_text_dup("y");
    second->string_count = 2;
    iscsi_value_list_append(&chain, second);
    iscsi_value kept = {};
    // This node lives on the stack; the mark keeps iscsi_value_free from releasing it with the
    // chain.
    kept.kept = ISCSI_VALUE_KEPT;
    iscsi_value_list_append(&chain, &kept);
    EXPECT_EQ(iscsi_value_count(chain), 3u);

    iscsi_value* copy = iscsi_value_copy(chain);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(iscsi_value_count(copy), 3u);
    EXPECT_STREQ(copy->strings[0], "iqn.a");
    // Strings are duplicated, so copy and original can be freed independently and in either order.
    EXPECT_NE(copy->strings[0], chain->strings[0]);
    EXPECT_EQ(copy->numbers[0], 7u);
    EXPECT_EQ(copy->group, 3);
    EXPECT_EQ(copy->buffer_count, 0) << "buffers are not carried over";
    EXPECT_EQ(copy->buffers[0], nullptr);
    EXPECT_STREQ(copy->next->strings[1], "y");
    // The copy of a kept node belongs to the copy; freeing it must not leak it.
    EXPECT_EQ(copy->next->next->kept, 0);
    iscsi_value_free(copy, "test");

    // The free walk skips the kept node but goes on behind it.
    iscsi_value* tail = iscsi_value_alloc();
    // Links a pool node behind the kept one; if the walk stopped at the mark, this node would leak
    // and the shutdown check in TearDown would fail.
    kept.next = tail;
    iscsi_value_free(chain, "test");
    EXPECT_EQ(kept.kept, ISCSI_VALUE_KEPT);
}

TEST_F(IscsiKeyDefTest, CopyOfEmptyStringFailsWithoutLeaving)
{
    iscsi_value* chain = iscsi_value_alloc();
    chain->strings[0] = iscsi_text_dup("name");
    chain->string_count = 1;
    iscsi_value* bad = iscsi_value_alloc();
    bad->strings[0] = static_cast<char*>(os_alloc("test", 1, 0));  // ""
    bad->string_count = 1;
    chain->next = bad;
    // The first node copies well before the second fails, so the partial copy has to be undone.
    EXPECT_EQ(iscsi_value_copy(chain), nullptr);
    bad->string_count = 2;  // a string in use that is null
    os_free("test", bad->strings[0]);
    bad->strings[0] = iscsi_text_dup("ok");
    // Now the first string is good and the count promises a second one, which is null.
    EXPECT_EQ(iscsi_value_copy(chain), nullptr);
    iscsi_value_free(chain, "test");
    // Shutdown reports any node or string the failed copies left behind.
}

TEST_F(IscsiKeyDefTest, MessagesNeverOverrunTheirBuffer)
{
    char msg[24];
    memset(msg, '#', sizeof(msg));
    msg[0] = '\0';
    std::string long_text(300, 'y');
    // The handler is told of 16 bytes although the array has 24, so the rest shows any overrun.
    // The message is cut to 15 characters and its terminator.
    EXPECT_EQ(kv_decode_boolean(1, long_text.data(), &value_, msg, 16), -26);
    EXPECT_EQ(strlen(msg), 15u);
    EXPECT_EQ(msg[16], '#');
    // Appending to a full buffer adds nothing.
    EXPECT_EQ(iscsi_text_append(msg, 16, "more"), 0);
    EXPECT_EQ(iscsi_text_append(nullptr, 16, "x"), 0);
}

}  // namespace
