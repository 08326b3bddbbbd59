// The target's own CHAP and codec: digests against known values, binary encodings against
// RFC 4648's vectors, key text limits, the BHS and iSER header layouts by offset, and the
// CHAP exchanges of RFC 7143 12.1.3 (one-way and mutual, MD5 and SHA-1, hex and base64),
// with the failures a target must give (0x0201).
#include "core_fixture.h"

namespace isertgt_test {
namespace {

// Puts the 0x prefix on bare digits and decodes them with the codec under test. The result is
// dereferenced unchecked, so h must be valid hexadecimal.
std::vector<uint8_t> Hex(const char* h) { return *DecodeBinary(std::string("0x") + h); }
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(IserTargetChap, ResponsesMatchKnownDigests)
{
    // Identifier 'a', secret "b", challenge "c": the digest of "abc", whose MD5 and SHA-1
    // are the algorithms' published test values.
    EXPECT_EQ(ChapResponse(kChapMd5, 'a', "b", Bytes("c")), Hex("900150983cd24fb0d6963f7d28e17f72"));
    EXPECT_EQ(ChapResponse(kChapSha1, 'a', "b", Bytes("c")), Hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    // The identifier is one octet before the secret, not text: MD5 of "" is the empty value.
    EXPECT_NE(ChapResponse(kChapMd5, 0, "", {}), Hex("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(ChapResponse(kChapMd5, 0, "", {}), Hex("93b885adfe0da089cdf634904fd59f71"));  // MD5 of one 0x00
    EXPECT_TRUE(ChapResponse(6, 1, "x", {1}).empty()) << "no algorithm 6 here";
    EXPECT_EQ(ChapDigestLength(kChapMd5), 16u);
    EXPECT_EQ(ChapDigestLength(kChapSha1), 20u);
    // A 255-character secret is used whole.
    const std::string long_secret(255, 's');
    // The two secrets differ in their last character alone. If the secret were cut anywhere before
    // its end, both digests would come out equal and the check would fail.
    std::string cut = long_secret;
    cut.back() = 't';
    EXPECT_NE(ChapResponse(kChapMd5, 9, long_secret, {1, 2}), ChapResponse(kChapMd5, 9, cut, {1, 2}));
}

TEST(IserTargetCodec, BinaryValuesInHexAndBase64)
{
    struct Case {
        const char* text;
        std::string bytes;
    };
    // RFC 4648 section 10 vectors, and hexadecimal in either case and odd length.
    const Case good[] = {{"0bZg==", "f"},          {"0bZm8=", "fo"},   {"0bZm9v", "foo"},
                         {"0bZm9vYg==", "foob"},   {"0bZm9vYmE=", "fooba"}, {"0bZm9vYmFy", "foobar"},
                         {"0x666F6f", "foo"},      {"0X0a", "\n"},    {"0x123", std::string("\x01\x23", 2)}};
    // An odd digit count takes a leading zero: 0x123 reads as 0x0123, bytes 01 23, and not 12 30.
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        const auto v = DecodeBinary(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, Bytes(c.bytes));
    }
    // Refused are a prefix that is missing, unknown or followed by nothing, characters that are no
    // hex digits, and base64 whose padding is short, stands first, or follows a single character,
    // which carries 6 bits and so no whole byte.
    for (const char* bad : {"", "0x", "0xzz", "0bZg=", "0bZ===", "0b=Zg=", "0q12", "12"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(DecodeBinary(bad));
    }
    EXPECT_EQ(EncodeBase64(Bytes("foobar")), "0bZm9vYmFy");
    EXPECT_EQ(EncodeBase64(Bytes("fo")), "0bZm8=");
    EXPECT_EQ(EncodeHex({0x00, 0xab, 0x10}), "0x00ab10");
    // 33 bytes make 11 full groups of three, so this round trip runs without base64 padding.
    const std::vector<uint8_t> r = ChapRandom(33);
    EXPECT_EQ(*DecodeBinary(EncodeBase64(r)), r);
    EXPECT_EQ(*DecodeBinary(EncodeHex(r)), r);
}

TEST(IserTargetCodec, KeyTextFollowsTheFormatRules)
{
    // RFC 7143's own example text (13.x): names with dots, colons, commas in lists.
    const std::string text = std::string("InitiatorName=iqn.1999-07.com.os:hostid.77") + '\0' +
                             "AuthMethod=CHAP,None" + '\0' + "MaxBurstLength=0x40000" + '\0' + '\0' + '\0';
    std::vector<KeyValue> keys;
    std::string why;
    ASSERT_TRUE(ParseKeys((const uint8_t*)text.data(), text.size(), &keys, &why)) << why;
    ASSERT_EQ(keys.size(), 3u) << "padding NULs are no keys";
    EXPECT_EQ(keys[0].value, "iqn.1999-07.com.os:hostid.77");
    EXPECT_EQ(ParseNumber(keys[2].value), 262144u);
    // FormatKeys ends each pair with its own NUL and adds no padding, so the last two of the three
    // closing NULs are left out of the comparison.
    EXPECT_EQ(FormatKeys(keys), std::vector<uint8_t>(text.begin(), text.end() - 2));
    struct Bad {
        const char* name;
        std::string text;
    };
    // Each entry breaks one rule. The two length cases sit one past the limits: 63 characters for
    // a key name, 255 bytes for a plain value.
    const Bad bad[] = {{"no NUL at the end", "A=1"},
                       {"no '='", std::string("A") + '\0'},
                       {"empty key", std::string("=1") + '\0'},
                       {"a space in the key", std::string("A B=1") + '\0'},
                       {"a 64-character key", std::string(64, 'K') + "=1" + '\0'},
                       {"a 256-byte value", "A=" + std::string(256, 'v') + '\0'}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        EXPECT_FALSE(ParseKeys((const uint8_t*)b.text.data(), b.text.size(), &keys, &why));
    }
    // CHAP_C carries 2050 characters here, 0x and 2048 digits, far past the 255 that stop a plain
    // value, so the limit depends on the key. InitiatorName sits exactly at its 255.
    const std::string ok = "InitiatorName=" + std::string(255, 'n') + '\0' + "CHAP_C=0x" + std::string(2048, 'a') + '\0';
    EXPECT_TRUE(ParseKeys((const uint8_t*)ok.data(), ok.size(), &keys, &why)) << "255-byte names, long challenges";
    // The range is 32 bits: 4294967296 is 2^32, one too many, and must be refused, not wrapped to
    // 0.
    for (const char* n : {"", "0x", "x1", "4294967296", "99999999999", "0x1ffffffff"}) EXPECT_FALSE(ParseNumber(n)) << n;
    EXPECT_EQ(ParseNumber("4294967295"), 4294967295u);
    EXPECT_EQ(ParseBoolean("Yes"), true);
    EXPECT_FALSE(ParseBoolean("yes"));
}

TEST(IserTargetCodec, HeadersSitAtTheirRfcOffsets)
{
    // An iSER message laid out by hand from RFC 7145 9.2 and RFC 7143 11.3: a SCSI
    // Command (read, 4 KiB) with both STags, then 3 bytes of data padded to 4.
    std::vector<uint8_t> m(76 + 4, 0);
    m[0] = 0x1c;  // control type, W and R
    m[4] = 0x11, m[5] = 0x22, m[6] = 0x33, m[7] = 0x44;  // Write STag
    m[15] = 0x08;                                        // Write Base Offset 8
    m[16] = 0x55, m[19] = 0x66;                          // Read STag
    m[20] = 0x01, m[27] = 0x10;                          // Read Base Offset
    // The BHS starts after the 28-byte iSER header, so the indexes on b are BHS offsets; 28 + 48
    // puts the data at m[76].
    uint8_t* b = m.data() + 28;
    b[0] = 0x41;                                   // immediate SCSI Command
    b[1] = 0xc1;                                   // F, R, simple
    b[7] = 3;                                      // DataSegmentLength
    b[9] = 0x02;                                   // LUN 2
    b[16] = 0xde, b[17] = 0xad, b[18] = 0xbe, b[19] = 0xef;  // ITT
    b[22] = 0x10;                                  // EDTL 4096
    b[27] = 7;                                     // CmdSN
    b[32] = 0x28;                                  // READ(10)
    m[76] = 'a', m[77] = 'b', m[78] = 'c';
    Pdu p;
    ASSERT_EQ(ParseMessage(m.data(), m.size(), &p), FrameError::kNone);
    EXPECT_TRUE(p.iser.write_valid());
    EXPECT_TRUE(p.iser.read_valid());
    EXPECT_EQ(p.iser.write_stag, 0x11223344u);
    EXPECT_EQ(p.iser.write_base_offset, 8u);
    // Only the outer bytes were set, so a swapped byte order would show as 0x66000055.
    EXPECT_EQ(p.iser.read_stag, 0x55000066u);
    EXPECT_EQ(p.iser.read_base_offset, 0x0100000000000010ull);
    EXPECT_EQ(p.bhs.opcode(), kScsiCommand);
    EXPECT_TRUE(p.bhs.immediate());
    EXPECT_EQ(p.bhs.itt(), 0xdeadbeefu);
    EXPECT_EQ(p.bhs.u32(off::kExpectedLength), 4096u);
    EXPECT_EQ(p.bhs.u32(off::kCmdSn), 7u);
    EXPECT_EQ(DecodeLun(p.bhs.u64(off::kLun)), 2u);  // peripheral device addressing
    EXPECT_EQ(p.data, Bytes("abc"));
    EXPECT_EQ(BuildMessage(p), m) << "built back byte for byte";
    // Padding is optional on receipt: 76 + 3 = 79 bytes hold the stated data. At 78 a data byte is
    // missing, and the message is refused.
    EXPECT_EQ(ParseMessage(m.data(), 79, &p), FrameError::kNone) << "unpadded";
    EXPECT_EQ(ParseMessage(m.data(), 78, &p), FrameError::kLengthMismatch);
    // LUN encodings of SAM: peripheral for < 256, flat space above.
    EXPECT_EQ(EncodeLun(2), 0x0002000000000000ull);
    // 300 is 0x12c; with the flat-space method bit 0x4000 the first two octets become 0x412c.
    EXPECT_EQ(EncodeLun(300), 0x412c000000000000ull);
    EXPECT_EQ(DecodeLun(EncodeLun(300)), 300u);
    // From 0xfffffff0 to 5 is 21 steps forward past the wrap, less than half the number space, so
    // 5 counts as the later one.
    EXPECT_TRUE(SnLess(0xfffffff0u, 5u)) << "serial arithmetic wraps";
    EXPECT_FALSE(SnLess(5u, 0xfffffff0u));
}

// Sets up a target that demands CHAP and plays the initiator's first two steps, up to the target's
// challenge. The tests go on from there with answers of their own.
class ChapLoginTest : public CoreTest {
protected:
    TargetConfig Chap(bool mutual)
    {
        TargetConfig c;
        c.chap = true;
        c.initiators = {{kHostName, "initiator-secret-1"}};
        // Without this secret the target cannot answer a challenge; the case that asks a one-way
        // target for mutual CHAP depends on it staying unset.
        if (mutual) c.target_chap_secret = "target-secret-22";
        return c;
    }
    // AuthMethod, then CHAP_A; returns the target's challenge answer.
    Pdu Challenge(const std::string& algorithms)
    {
        // The transit flag is clear, so the login stays in the security stage while AuthMethod is
        // settled; Login then leaves the next-stage bits at 0 although 1 is passed.
        Send(Login(0, 1, false, FirstKeys("CHAP,None")));
        auto a = Answer();
        EXPECT_TRUE(a);
        EXPECT_EQ(Key(*a, "AuthMethod"), "CHAP");
        Send(Login(0, 1, false, {{"CHAP_A", algorithms}}));
        a = Answer();
        EXPECT_TRUE(a);
        return a ? *a : Pdu{};
    }
};

TEST_F(ChapLoginTest, OneWayAndMutualWithEachAlgorithmAndEncoding)
{
    struct Case {
        const char* algorithms;
        int chosen;
        bool mutual;
        bool base64;
    };
    // The offer is in the initiator's order: 7,5 gives 7, and 6,5 gives 5 because 6 is unknown
    // here. The last field sets the encoding of the target's challenge alone.
    const Case cases[] = {{"5", 5, false, false}, {"7,5", 7, false, true}, {"6,5", 5, true, false},
                          {"7", 7, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.algorithms) + (c.mutual ? " mutual" : " one-way"));
        TargetConfig cfg = Chap(c.mutual);
        cfg.challenge_base64 = c.base64;
        Remake(cfg);
        Pdu a = Challenge(c.algorithms);
        ASSERT_EQ(StatusOf(a), 0);
        EXPECT_EQ(Key(a, "CHAP_A"), std::to_string(c.chosen)) << "the first offered that the target speaks";
        const std::string cc = Key(a, "CHAP_C");
        EXPECT_EQ(cc.substr(0, 2), c.base64 ? "0b" : "0x");
        const auto challenge = DecodeBinary(cc);
        ASSERT_TRUE(challenge);
        EXPECT_EQ(challenge->size(), 16u);
        const uint8_t id = uint8_t(*ParseNumber(Key(a, "CHAP_I")));
        const auto response = ChapResponse(c.chosen, id, "initiator-secret-1", *challenge);
        // The response goes out in hex for both challenge encodings, so the target must read
        // CHAP_R by its own prefix, not by the form it chose for CHAP_C.
        std::vector<KeyValue> keys = {{"CHAP_N", kHostName}, {"CHAP_R", EncodeHex(response)}};
        const std::vector<uint8_t> mine = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        if (c.mutual) {
            keys.push_back({"CHAP_I", "77"});
            keys.push_back({"CHAP_C", EncodeBase64(mine)});
        }
        Send(Login(0, 1, true, keys));
        auto b = Answer();
        ASSERT_TRUE(b);
        ASSERT_EQ(StatusOf(*b), 0) << (core_->Refusals().empty() ? "" : core_->Refusals().back().detail);
        EXPECT_EQ(b->bhs.b[1], kLoginTransit | 1);
        if (c.mutual) {
            EXPECT_EQ(Key(*b, "CHAP_N"), kTargetName) << "the target's name when no other is set";
            EXPECT_EQ(*DecodeBinary(Key(*b, "CHAP_R")), ChapResponse(c.chosen, 77, "target-secret-22", mine));
            // The 6,5 row tells the two encodings apart: there the target's own challenge was hex,
            // yet its response must be base64, as the initiator's challenge was.
            EXPECT_EQ(Key(*b, "CHAP_R").substr(0, 2), "0b") << "in the encoding of the initiator's challenge";
        } else {
            EXPECT_EQ(Key(*b, "CHAP_R"), "<absent>");
        }
        Send(Login(1, 3, true, OperationalKeys()));
        b = Answer();
        ASSERT_TRUE(b);
        EXPECT_EQ(StatusOf(*b), 0);
        EXPECT_TRUE(core_->Refusals().empty());
    }
}

TEST_F(ChapLoginTest, AuthenticationFailuresGiveStatus0201)
{
    struct Case {
        const char* name;
        bool mutual;
        // A function rather than fixed keys, because a response can be computed only once the
        // target has sent its challenge.
        std::function<std::vector<KeyValue>(const Pdu& challenge)> answer;
        const char* kind;
    };
    // Gives the correct CHAP_R for the algorithm, identifier and challenge in a, under the given
    // secret. Cases built on it spoil one thing, so the expected kind names a single cause.
    auto right = [](const Pdu& a, const std::string& secret) {
        const auto ch = *DecodeBinary(Key(a, "CHAP_C"));
        const uint8_t id = uint8_t(*ParseNumber(Key(a, "CHAP_I")));
        return EncodeHex(ChapResponse(int(*ParseNumber(Key(a, "CHAP_A"))), id, secret, ch));
    };
    const std::vector<Case> cases = {
        {"a wrong secret", false,
         [&](const Pdu& a) { return std::vector<KeyValue>{{"CHAP_N", kHostName}, {"CHAP_R", right(a, "wrong-secret")}}; },
         "chap-response"},
        {"a response of the wrong length", false,
         [&](const Pdu& a) {
             // The digits 00 make 17 bytes of a correct 16-byte MD5 digest. A comparison over the
             // digest's length alone would let this through.
             return std::vector<KeyValue>{{"CHAP_N", kHostName}, {"CHAP_R", right(a, "initiator-secret-1") + "00"}};
         },
         "chap-response"},
        {"an unknown name", false,
         [&](const Pdu& a) {
             return std::vector<KeyValue>{{"CHAP_N", "iqn.x:other"}, {"CHAP_R", right(a, "initiator-secret-1")}};
         },
         "chap-name"},
        {"the target's own challenge reflected", true,
         [&](const Pdu& a) {
             // The proof of the initiator's secret is valid here, but echoing the identifier and
             // challenge would have the target compute the answer to its own question. The login
             // must fail for that alone.
             return std::vector<KeyValue>{{"CHAP_N", kHostName},
                                          {"CHAP_R", right(a, "initiator-secret-1")},
                                          {"CHAP_I", Key(a, "CHAP_I")},
                                          {"CHAP_C", Key(a, "CHAP_C")}};
         },
         "chap-reflected"},
        {"mutual asked of a target without a secret", false,
         [&](const Pdu& a) {
             return std::vector<KeyValue>{{"CHAP_N", kHostName},
                                          {"CHAP_R", right(a, "initiator-secret-1")},
                                          {"CHAP_I", "1"},
                                          {"CHAP_C", "0x0102030405"}};
         },
         "chap-keys"},
        {"CHAP_R missing", false, [&](const Pdu&) { return std::vector<KeyValue>{{"CHAP_N", kHostName}}; },
         "chap-keys"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake(Chap(c.mutual));
        Pdu a = Challenge("5");
        Send(Login(0, 1, true, c.answer(a)));
        auto b = Answer();
        ASSERT_TRUE(b);
        EXPECT_EQ(StatusOf(*b), kAuthenticationFailure);
        ASSERT_EQ(RefusalKinds().size(), 1u);
        EXPECT_EQ(RefusalKinds()[0], c.kind);
    }
    // No algorithm in common, no CHAP offered, or the security stage skipped.
    Remake(Chap(false));
    // With 6 as the sole offer the login fails at the CHAP_A step itself, so the status is already
    // in the answer that Challenge returns.
    Pdu a = Challenge("6");
    EXPECT_EQ(StatusOf(a), kAuthenticationFailure);
    EXPECT_EQ(Key(a, "CHAP_A"), "Reject");
    // Way 0 offers only None; way 1 opens in the operational stage without AuthMethod. Neither may
    // get past a target that demands CHAP.
    for (int way = 0; way < 2; way++) {
        Remake(Chap(false));
        if (way == 0) {
            Send(Login(0, 1, true, FirstKeys("None")));
        } else {
            std::vector<KeyValue> keys = FirstKeys();
            // AuthMethod is the last entry of FirstKeys, so pop_back removes that key; a change of
            // order there would break this case.
            keys.pop_back();
            Send(Login(1, 3, true, keys));
        }
        auto b = Answer();
        ASSERT_TRUE(b);
        EXPECT_EQ(StatusOf(*b), kAuthenticationFailure);
    }
}

}  // namespace
}  // namespace isertgt_test
