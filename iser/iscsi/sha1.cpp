// SHA-1 as FIPS 180-4 defines it: 64-byte blocks, an 80-word schedule, words and the
// bit length big-endian.
#include "iscsi/sha1.h"

// Needs n from 1 to 31: a count of 0 would shift right by 32, which C++ leaves undefined for a
// 32-bit value. The calls below pass 1, 5 and 30.
static ULONG _rotl(ULONG x, ULONG n) { return (x << n) | (x >> (32 - n)); }

static void _sha1_block(ULONG state[5], const UCHAR* block)
{
    ULONG w[80];
    for (int t = 0; t < 16; ++t) {
        // Each byte is widened before its shift, since a UCHAR promotes to int and a byte of 0x80
        // or more shifted by 24 would reach the sign bit. Bytes 61 62 63 80 (hex) give 0x61626380.
        w[t] = static_cast<ULONG>(block[4 * t]) << 24 | static_cast<ULONG>(block[4 * t + 1]) << 16 |
               static_cast<ULONG>(block[4 * t + 2]) << 8 | static_cast<ULONG>(block[4 * t + 3]);
    }
    for (int t = 16; t < 80; ++t)
        w[t] = _rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    ULONG a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        ULONG f, k;
        if (t < 20) {
            f = (b & c) ^ (~b & d);
            k = 0x5a827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (t < 60) {
            f = (b & c) ^ (b & d) ^ (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Computed before the moves below, which run from e up to a so that each variable is read
        // before it is overwritten.
        const ULONG temp = _rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = _rotl(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    // The first 16 words are a plain copy of the message block, which may hold a CHAP secret.
    RtlSecureZeroMemory(w, sizeof(w));
}

void sha1_init(sha1_context* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->state[4] = 0xc3d2e1f0;
    context->blocks.length = 0;
}

void sha1_update(sha1_context* context, const void* data, SIZE_T length)
{
    digest_blocks_update(&context->blocks, context->state, _sha1_block, data, length);
}

void sha1_final(sha1_context* context, UCHAR digest[SHA1_DIGEST_LENGTH])
{
    digest_blocks_finish(&context->blocks, context->state, _sha1_block, true);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<UCHAR>(context->state[i] >> (24 - 8 * j));
    }
    // This clears the starting state too, so the context needs sha1_init before it can hash again.
    RtlSecureZeroMemory(context, sizeof(*context));
}
