// The library's own MD5 and SHA-1 against the published test vectors, and the same
// digests whatever way the input is cut into updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iscsi/md5.h"
#include "iscsi/sha1.h"

namespace {

std::string Hex(const UCHAR* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string Md5(const std::string& text)
{
    md5_context c;
    md5_init(&c);
    md5_update(&c, text.data(), text.size());
    UCHAR d[MD5_DIGEST_LENGTH];
    md5_final(&c, d);
    return Hex(d, sizeof(d));
}

std::string Sha1(const std::string& text)
{
    sha1_context c;
    sha1_init(&c);
    sha1_update(&c, text.data(), text.size());
    UCHAR d[SHA1_DIGEST_LENGTH];
    sha1_final(&c, d);
    return Hex(d, sizeof(d));
}

struct Vector {
    const char* text;
    const char* digest;
};

// RFC 1321, appendix A.5.
constexpr Vector kMd5Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180 examples: one block, the 448-bit message that forces a second padding
// block, and the empty message.
constexpr Vector kSha1Examples[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
};

TEST(IscsiDigest, Md5MatchesRfc1321Suite)
{
    for (const Vector& v : kMd5Suite)
        EXPECT_EQ(Md5(v.text), v.digest) << '"' << v.text << '"';
}

TEST(IscsiDigest, Sha1MatchesFips180Examples)
{
    for (const Vector& v : kSha1Examples)
        EXPECT_EQ(Sha1(v.text), v.digest) << '"' << v.text << '"';
}

// One million 'a', fed in chunks of 997 bytes so that updates straddle block edges.
TEST(IscsiDigest, MillionAInUnevenChunks)
{
    const std::string chunk(997, 'a');
    md5_context m;
    sha1_context s;
    md5_init(&m);
    sha1_init(&s);
    size_t left = 1000000;
    while (left > 0) {
        const size_t n = left < chunk.size() ? left : chunk.size();
        md5_update(&m, chunk.data(), n);
        sha1_update(&s, chunk.data(), n);
        left -= n;
    }
    UCHAR md[MD5_DIGEST_LENGTH];
    UCHAR sd[SHA1_DIGEST_LENGTH];
    md5_final(&m, md);
    sha1_final(&s, sd);
    EXPECT_EQ(Hex(sd, sizeof(sd)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(Hex(md, sizeof(md)), "7707d6ae4e027c70eea2a935c2296f21");
}

// Every split point of messages around the padding boundaries (55, 56, 63, 64, 65
// bytes and two blocks) gives the digest of the whole.
TEST(IscsiDigest, SplitUpdatesEqualOneUpdate)
{
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 129u}) {
        std::string text;
        for (size_t i = 0; i < length; ++i)
            text += static_cast<char>('0' + i % 43);
        const std::string md5_whole = Md5(text);
        const std::string sha1_whole = Sha1(text);
        for (size_t cut = 0; cut <= length; ++cut) {
            md5_context m;
            sha1_context s;
            md5_init(&m);
            sha1_init(&s);
            md5_update(&m, text.data(), cut);
            md5_update(&m, text.data() + cut, length - cut);
            sha1_update(&s, text.data(), cut);
            sha1_update(&s, text.data() + cut, length - cut);
            UCHAR md[MD5_DIGEST_LENGTH];
            UCHAR sd[SHA1_DIGEST_LENGTH];
            md5_final(&m, md);
            sha1_final(&s, sd);
            ASSERT_EQ(Hex(md, sizeof(md)), md5_whole) << "length " << length << " cut " << cut;
            ASSERT_EQ(Hex(sd, sizeof(sd)), sha1_whole) << "length " << length << " cut " << cut;
        }
    }
}

}  // namespace
