// The library's MD5, SHA-1 and CHAP responses against OpenSSL's digests.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../iscsi/auth_exchange.h"
#include "g7/machine.h"
#include "iscsi/chap.h"

namespace {

using iscsi_test::AuthSide;
using iscsi_test::Items;
using iscsi_test::ValueOf;

using Bytes = std::vector<unsigned char>;

// Digests the data in one call. The buffer has room for the largest digest and is then cut to the
// length OpenSSL reports, 16 bytes for MD5 and 20 for SHA-1, so it compares equal to a vector of
// exact size.
Bytes OpenSslDigest(const EVP_MD* md, const Bytes& data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr), 1);
    out.resize(length);
    return out;
}

// Builds the bytes that a CHAP response digests: the identifier, the secret, then the challenge,
// with no separators. For id 1, "secret" and a 16-byte challenge that is 23 bytes, with the secret
// at offset 1 and the challenge at offset 7.
Bytes ChapInput(unsigned char id, const std::string& secret, const Bytes& challenge)
{
    Bytes data(1 + secret.size() + challenge.size());
    data[0] = id;
    std::copy(secret.begin(), secret.end(), data.begin() + 1);
    std::copy(challenge.begin(), challenge.end(), data.begin() + 1 + static_cast<std::ptrdiff_t>(secret.size()));
    return data;
}

// A binary value text decoded by OpenSSL (base64) or by hand (hexadecimal).
Bytes Decode(const std::string& text)
{
    // Drops the two-character prefix that names the encoding; any prefix other than "0x" is taken
    // as base64.
    const std::string body = text.substr(2);
    if (text.compare(0, 2, "0x") == 0) {
        Bytes out;
        for (size_t i = 0; i + 1 < body.size(); i += 2)
            out.push_back(static_cast<unsigned char>(std::stoul(body.substr(i, 2), nullptr, 16)));
        return out;
    }
    // Four characters decode to three bytes, and three spare bytes are added on top.
    Bytes out(body.size() / 4 * 3 + 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(body.data()),
                                  static_cast<int>(body.size()));
    EXPECT_GE(n, 0) << text;
    // A 16-byte value is 24 characters ending in "==". OpenSSL reports 18 bytes for it, and
    // dropping one for each padding sign gives 16 again.
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock keeps the bytes that the padding stands for; drop them.
    if (body.size() >= 1 && body[body.size() - 1] == '=')
        out.pop_back();
    if (body.size() >= 2 && body[body.size() - 2] == '=')
        out.pop_back();
    return out;
}

// Writes lowercase digits, high half first. The hexadecimal response test compares this text
// directly, so the case of the digits matters.
std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s = "0x";
    for (unsigned char b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The scope refers to the machine, so it is declared after it: it is then built later and
// destroyed first. Each test ends by shutting the machine down, and any finding it reports fails
// the test.
class IscsiOpensslTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(machine_.Shutdown().empty()); }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(IscsiOpensslTest, DigestsOfRandomLengthsMatch)
{
    // A fixed seed gives the same lengths and bytes on each run, so a failure can be repeated.
    std::mt19937 random(20240601);
    // Both digests work on 64-byte blocks and append a marker byte and an 8-byte length. A tail of
    // 55 bytes still fits in one block with them and 56 needs another; 119 and 120 are the same
    // edge one block later.
    std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, 4096};
    for (int i = 0; i < 40; ++i)
        lengths.push_back(random() % 5000);
    for (size_t length : lengths) {
        Bytes data(length);
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(random());
        // Fed in two uneven parts, so that the library's block buffering is exercised.
        const size_t cut = length == 0 ? 0 : random() % length;

        // The cut is below the length, so the second part has at least one byte unless the data is
        // empty, while the first part may be empty. An empty input takes a cut of 0, which avoids
        // a division by zero.
        md5_context m;
        md5_init(&m);
        md5_update(&m, data.data(), cut);
        md5_update(&m, data.data() + cut, length - cut);
        Bytes md5(MD5_DIGEST_LENGTH);
        md5_final(&m, md5.data());
        EXPECT_EQ(md5, OpenSslDigest(EVP_md5(), data)) << "length " << length;

        sha1_context s;
        sha1_init(&s);
        sha1_update(&s, data.data(), cut);
        sha1_update(&s, data.data() + cut, length - cut);
        Bytes sha1(SHA1_DIGEST_LENGTH);
        sha1_final(&s, sha1.data());
        EXPECT_EQ(sha1, OpenSslDigest(EVP_sha1(), data)) << "length " << length;
    }
}

TEST_F(IscsiOpensslTest, ChapResponseTable)
{
    // The cases cover both ends of the one-byte identifier, and inputs that fit in one digest
    // block as well as ones that span many.
    struct Case {
        ULONG algorithm;
        unsigned char id;
        std::string secret;
        size_t challenge;
    } const cases[] = {
        {CHAP_ALGORITHM_MD5, 1, "secret", 16},  // 23 bytes in all
        {CHAP_ALGORITHM_MD5, 0, "a-longer-secret-with-spaces and more", 1024},
        {CHAP_ALGORITHM_MD5, 255, std::string(255, 'z'), 47},
        {CHAP_ALGORITHM_SHA1, 7, "sha-secret", 16},
        {CHAP_ALGORITHM_SHA1, 128, std::string(200, 'q'), 1024},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        Bytes challenge(c.challenge);
        for (unsigned char& b : challenge)
            b = static_cast<unsigned char>(random());
        UCHAR response[CHAP_RESPONSE_MAX];
        const int n = chap_compute_response(c.algorithm, c.id, c.secret.data(), static_cast<ULONG>(c.secret.size()),
                                            challenge.data(), static_cast<ULONG>(challenge.size()), response);
        const EVP_MD* md = c.algorithm == CHAP_ALGORITHM_MD5 ? EVP_md5() : EVP_sha1();
        // The function returns the response length, so the comparison checks that length as well
        // as the bytes.
        EXPECT_EQ(Bytes(response, response + n), OpenSslDigest(md, ChapInput(c.id, c.secret, challenge)))
            << "id " << int(c.id) << " algorithm " << c.algorithm;
    }
    UCHAR response[CHAP_RESPONSE_MAX];
    // Algorithm 3 is neither 5 (MD5) nor 7 (SHA-1), so an error comes back in place of a length.
    EXPECT_EQ(chap_compute_response(3, 1, "secret", 6, response, 1, response), -26);
}

// Both directions of a mutual exchange, the initiator against the library's target
// side, each response checked against OpenSSL.
TEST_F(IscsiOpensslTest, MutualExchangeResponsesMatch)
{
    const std::string initiator_secret = "initiator-secret-1";
    const std::string target_secret = "target-secret-22";
    for (bool sha1 : {false, true}) {
        SCOPED_TRACE(sha1 ? "sha1" : "md5");
        AuthSide initiator(ISCSI_ROLE_INITIATOR);
        AuthSide target(ISCSI_ROLE_TARGET);
        // Asks for a 48-byte challenge on the initiator's side alone. The target keeps its 16
        // bytes, so the size checks below also tell the two challenges apart.
        ASSERT_EQ(initiator.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=\"iqn.i\":\"" + initiator_secret + "\"",
                                             "Auth_CHAP_Target=\"iqn.t\":\"" + target_secret + "\"",
                                             "Auth_CHAP_Policy=Mutual", "Auth_CHAP_ChallengeLength=48"})),
                  0);
        ASSERT_EQ(target.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Target=\"iqn.t\":\"" + target_secret + "\"",
                                          "Auth_CHAP_Initiator=\"iqn.i\":\"" + initiator_secret + "\"",
                                          "Auth_CHAP_Policy=Mutual"})),
                  0);
        // Message 2 is the initiator's list of algorithms. Cutting the 10 characters "CHAP_A=5,7"
        // down to "CHAP_A=7" leaves the target no choice but SHA-1; unchanged, the exchange
        // settles on MD5.
        const iscsi_test::Exchange ex = RunExchange(initiator, target, [&](size_t index, std::string& m) {
            if (sha1 && index == 2)
                m.replace(m.find("CHAP_A=5,7"), 10, "CHAP_A=7");
        });
        ASSERT_EQ(ex.initiator, 0);
        ASSERT_EQ(ex.target, 0);
        // Messages 3 to 5 are read below: the target's challenge, the initiator's answer together
        // with its own challenge, and the target's answer.
        ASSERT_GE(ex.messages.size(), 6u);
        const EVP_MD* md = sha1 ? EVP_sha1() : EVP_md5();

        const auto target_id = static_cast<unsigned char>(std::stoul(ValueOf(ex.messages[3], "CHAP_I")));
        const Bytes target_challenge = Decode(ValueOf(ex.messages[3], "CHAP_C"));
        EXPECT_EQ(target_challenge.size(), 16u);
        // Each side proves its own secret over the other's challenge, so this answer uses the
        // initiator's secret and the later one the target's. Swapping the secrets would break both
        // comparisons.
        EXPECT_EQ(Decode(ValueOf(ex.messages[4], "CHAP_R")),
                  OpenSslDigest(md, ChapInput(target_id, initiator_secret, target_challenge)));

        const auto initiator_id = static_cast<unsigned char>(std::stoul(ValueOf(ex.messages[4], "CHAP_I")));
        const Bytes initiator_challenge = Decode(ValueOf(ex.messages[4], "CHAP_C"));
        EXPECT_EQ(initiator_challenge.size(), 48u);
        EXPECT_EQ(Decode(ValueOf(ex.messages[5], "CHAP_R")),
                  OpenSslDigest(md, ChapInput(initiator_id, target_secret, initiator_challenge)));
    }
}

// A target that sends a hexadecimal challenge gets a hexadecimal response.
TEST_F(IscsiOpensslTest, HexChallengeResponseMatches)
{
    AuthSide initiator(ISCSI_ROLE_INITIATOR);
    ASSERT_EQ(initiator.Configure(Items({"AuthMethod=CHAP", "Auth_CHAP_Initiator=\"iqn.i\":\"hex-secret\""})), 0);
    ASSERT_EQ(initiator.Start(), 0);
    // The test plays the target itself with fixed replies, so it fetches the initiator's text and
    // ignores it.
    initiator.Outgoing();
    ASSERT_EQ(initiator.Receive(Items({"AuthMethod=CHAP"})), 0);
    initiator.Outgoing();
    // 33 bytes running from 0xf0 down to 0xd0: an odd length with the high bit set in each byte,
    // which would expose signed-character mistakes in the hexadecimal decoder.
    Bytes challenge(33);
    for (size_t i = 0; i < challenge.size(); ++i)
        challenge[i] = static_cast<unsigned char>(0xf0 - i);
    ASSERT_EQ(initiator.Receive(Items({"CHAP_A=7", "CHAP_I=99", "CHAP_C=" + Hex(challenge)})), 1);
    const std::string response = ValueOf(initiator.Outgoing(), "CHAP_R");
    // Compares the text and not the decoded bytes, so the "0x" form is checked along with the
    // digest: 20 bytes give 40 digits after the prefix.
    EXPECT_EQ(response, Hex(OpenSslDigest(EVP_sha1(), ChapInput(99, "hex-secret", challenge))));
}

}  // namespace
