// CHAP of RFC 1994 as iSCSI uses it (RFC 7143 12.1.3): the response is the digest of
// the one-octet identifier, the secret and the challenge. Algorithm 5 is MD5 (16 bytes);
// this system also speaks SHA-1 (20 bytes) as algorithm 7. The digests are OpenSSL's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace isertgt {

constexpr int kChapMd5 = 5;
constexpr int kChapSha1 = 7;

// The digest length of an algorithm, 0 for one the target does not know.
size_t ChapDigestLength(int algorithm);
// The response over identifier, secret and challenge; empty for an unknown algorithm.
std::vector<uint8_t> ChapResponse(int algorithm, uint8_t identifier, const std::string& secret,
                                  const std::vector<uint8_t>& challenge);
// Random bytes for challenges and identifiers.
std::vector<uint8_t> ChapRandom(size_t n);

}  // namespace isertgt
