// CHAP responses through OpenSSL's digests.
#include "chap.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace isertgt {

size_t ChapDigestLength(int algorithm)
{
    // Zero doubles as the unknown-algorithm answer, so a caller can test the length before using
    // it.
    return algorithm == kChapMd5 ? 16 : algorithm == kChapSha1 ? 20 : 0;
}

std::vector<uint8_t> ChapResponse(int algorithm, uint8_t identifier, const std::string& secret,
                                  const std::vector<uint8_t>& challenge)
{
    const EVP_MD* md = algorithm == kChapMd5 ? EVP_md5() : algorithm == kChapSha1 ? EVP_sha1() : nullptr;
    if (md == nullptr) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // The chain stops at the first failure, so a null context never reaches a digest call. The
    // three updates hash one byte string in this order; swapping any two changes the response.
    const bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, &identifier, 1) == 1 &&
                    EVP_DigestUpdate(ctx, secret.data(), secret.size()) == 1 &&
                    EVP_DigestUpdate(ctx, challenge.data(), challenge.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) return {};
    // The buffer starts at OpenSSL's largest digest size and is cut to the bytes written, 16 for
    // MD5.
    out.resize(len);
    return out;
}

std::vector<uint8_t> ChapRandom(size_t n)
{
    std::vector<uint8_t> out(n);
    // A failed draw gives an empty vector, never a partly random one.
    if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) out.clear();
    return out;
}

}  // namespace isertgt
