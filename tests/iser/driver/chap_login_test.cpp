// CHAP logins over the iSER transport against a scripted target whose CHAP is computed
// with OpenSSL (RFC 1994: the digest of identifier, secret and challenge): one-way and
// mutual, MD5 and SHA-1, names and secrets of 255 characters, and a wrong secret.
#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include "login_fixture.h"

namespace iser_test {
namespace {

// Writes "0x" and then two lower-case digits for each byte, so {0x5C, 0x01} becomes "0x5c01". An
// empty vector gives a bare "0x", which FromHex turns back into an empty vector.
std::string Hex(const std::vector<UCHAR>& bytes)
{
    std::string s = "0x";
    // Two digits and the terminator that snprintf writes after them.
    char b[3];
    for (UCHAR c : bytes) {
        std::snprintf(b, sizeof(b), "%02x", c);
        s += b;
    }
    return s;
}

// The inverse of Hex, for values the initiator sent. Text without a 0x or 0X prefix gives an empty
// vector, so a missing CHAP_R compares unequal to a digest instead of stopping the test. An odd
// last digit is dropped: "0x123" yields the single byte 0x12. A pair that does not start with a
// hex digit makes std::stoul throw.
std::vector<UCHAR> FromHex(const std::string& text)
{
    std::vector<UCHAR> out;
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return out;
    for (size_t i = 2; i + 1 < text.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Hashes the identifier as one byte, then the secret without a terminator, then the challenge.
// Algorithm 7 selects SHA-1 and a 20-byte result; any other number selects MD5 and 16 bytes. The
// same function checks the initiator's answer and makes the target's own answer in the mutual
// cases.
std::vector<UCHAR> ChapDigest(int algorithm, UCHAR id, const std::string& secret, const std::vector<UCHAR>& challenge)
{
    std::vector<UCHAR> input;
    input.push_back(id);
    input.insert(input.end(), secret.begin(), secret.end());
    input.insert(input.end(), challenge.begin(), challenge.end());
    UCHAR md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), md, &length, algorithm == 7 ? EVP_sha1() : EVP_md5(), nullptr);
    return std::vector<UCHAR>(md, md + length);
}

// One login. The secret given to the initiator and the one the target checks against are separate
// fields, so a row can make them differ. The targetSecret goes into the record's Ckey and also
// keys the target's own digest, which matters only when authType is 2.
struct ChapCase {
    const char* what;
    ULONG authType;
    int algorithm;
    std::string user, secret, targetSecret;
    std::string expectedSecret;  // what the target holds for the user
    ULONG status;
};

class IserChapLoginTest : public IserLoginTest {
protected:
    // Plays the target through the security stage and the operational stage; returns
    // when the requester saw an outcome.
    void Run(const ChapCase& c)
    {
        // The record is filled completely before it is queued, and snprintf keeps each string
        // within its array and terminated.
        plogin* record = NewRecord();
        record->AuthType = c.authType;
        std::snprintf(record->Username, sizeof(record->Username), "%s", c.user.c_str());
        std::snprintf(record->Password, sizeof(record->Password), "%s", c.secret.c_str());
        std::snprintf(record->Ckey, sizeof(record->Ckey), "%s", c.targetSecret.c_str());
        ASSERT_EQ(AddAndProcessPendingLoginQueue(ext_, record), STATUS_SUCCESS);
        const std::vector<UCHAR> challenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                              0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
        const UCHAR id = 0x5C;
        // Stays 0 until the initiator's CHAP_A offer has been answered. The later CHAP_N round
        // depends on the value stored then.
        int algorithm = 0;
        // Each round answers one login request. A one-way login takes four: AuthMethod, CHAP_A,
        // CHAP_N and the operational stage. The limit of eight makes a login that never finishes
        // fail at the status check below instead of looping for ever.
        for (int round = 0; round < 8 && Outcomes().Statuses().empty(); round++) {
            ASSERT_TRUE(WaitForSends(1)) << "round " << round;
            const SentMessage request = Sends().back();
            CompletePosted();
            const std::string text = request.data();
            // Bits 2 and 3 of the second header byte hold the current stage: 0 is security, 1 is
            // operational. The stage is tested before the keys, because an operational request is
            // answered the same way whatever text it carries.
            const UCHAR csg = (request.bhs()[1] >> 2) & 3;
            if (csg == 1) {
                Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
            } else if (!ValueOf(text, "CHAP_N").empty()) {
                EXPECT_EQ(ValueOf(text, "CHAP_N"), c.user);
                const auto answer = FromHex(ValueOf(text, "CHAP_R"));
                // The digest is made from the secret the target holds, not the one in the login
                // record. The wrong-secret row therefore differs here and gets the refusal, with 2
                // and 1 as the status class and detail for a failed authentication.
                if (answer != ChapDigest(algorithm, id, c.expectedSecret, challenge)) {
                    Deliver(LoginResponse(request, 0x00, "", 2, 1, 0));
                } else if (c.authType == 2) {
                    // Mutual: the target answers the initiator's challenge under its name.
                    const auto theirs = FromHex(ValueOf(text, "CHAP_C"));
                    // CHAP_I arrives as decimal text, and the digest takes it as a single byte.
                    const UCHAR theirId = static_cast<UCHAR>(std::stoul(ValueOf(text, "CHAP_I")));
                    EXPECT_FALSE(theirs.empty());
                    Deliver(LoginResponse(request, 0x81,
                                          Items({std::string("CHAP_N=") + kTarget,
                                                 "CHAP_R=" + Hex(ChapDigest(algorithm, theirId, c.targetSecret, theirs))})));
                } else {
                    Deliver(LoginResponse(request, 0x81, ""));
                }
            } else if (!ValueOf(text, "CHAP_A").empty()) {
                const std::string offered = ValueOf(text, "CHAP_A");
                algorithm = c.algorithm;
                // The offer may list several algorithms, such as "5,7", so the chosen number only
                // has to appear somewhere in it.
                EXPECT_NE(offered.find(std::to_string(algorithm)), std::string::npos) << offered;
                Deliver(LoginResponse(request, 0x00,
                                      Items({"CHAP_A=" + std::to_string(algorithm), "CHAP_I=" + std::to_string(id),
                                             "CHAP_C=" + Hex(challenge)})));
            } else {
                // A request with neither CHAP_N nor CHAP_A must be the opening one, which names
                // the target and proposes the method.
                EXPECT_EQ(ValueOf(text, "AuthMethod"), "CHAP");
                EXPECT_EQ(ValueOf(text, "TargetName"), kTarget);
                Deliver(LoginResponse(request, 0x00, Items({"AuthMethod=CHAP"})));
            }
            // Lets the driver work through the response before the loop looks for an outcome or
            // waits for the next request.
            machine_.Drain();
        }
        // Comparing the whole list also catches a second status reported for the same login.
        EXPECT_EQ(Outcomes().Statuses(), std::vector<ULONG>{c.status});
        if (c.status == 0) {
            // After a success the login record is still reachable through the connection. It is
            // taken off the process queue while the connection exists, and only then does the peer
            // disconnect, which ends the connection.
            RemoveFromProcessLoginQ(ext_, static_cast<plogin*>(OnlyConnection()->osock.login));
            PeerDisconnects();
        } else {
            machine_.Drain();
        }
        EXPECT_EQ(OnlyConnection(), nullptr);
    }
};

TEST_F(IserChapLoginTest, OneWayAndMutualChapWithMd5AndSha1)
{
    const std::string longName(255, 'u'), longSecret(255, 's'), longKey(255, 'k');
    // The columns are name, authType, algorithm, user, initiator secret, target secret, the secret
    // the target expects, and the status. In the last row the initiator uses a secret ending in 9
    // while the target expects one ending in 1.
    const ChapCase cases[] = {
        {"one-way MD5", 1, 5, "host-user", "initiator-secret-1", "", "initiator-secret-1", 0},
        {"mutual SHA-1", 2, 7, "host-user", "initiator-secret-1", "target-secret-22", "initiator-secret-1", 0},
        {"mutual MD5, 255-character name and secrets", 2, 5, longName, longSecret, longKey, longSecret, 0},
        {"wrong secret", 1, 5, "host-user", "initiator-secret-9", "", "initiator-secret-1", LOGIN_STATUS_AUTH_FAILED},
    };
    for (const ChapCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Run keeps answering only while the status list is empty and compares the whole list at
        // the end, so a status left from the previous row would end the next one before its first
        // round.
        Outcomes().statuses.clear();
        Run(c);
    }
    EXPECT_EQ(fake_->Live(), 0);
}

}  // namespace
}  // namespace iser_test
