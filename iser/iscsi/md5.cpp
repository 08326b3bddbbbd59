// MD5 as RFC 1321 defines it: 64-byte blocks, four rounds of sixteen steps, words and
// the bit length little-endian.
#include "iscsi/md5.h"

// T[i] = floor(2^32 * |sin(i + 1)|).
static const ULONG _md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Row is the round and column is i % 4, so each round cycles through its four rotations; step 17
// uses row 1, column 1, which is 9.
static const UCHAR _md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since n = 0 would shift right by the full 32 bits, which is
// undefined; the shift table holds 4 to 23.
static ULONG _rotl(ULONG x, ULONG n) { return (x << n) | (x >> (32 - n)); }

static void _md5_block(ULONG state[4], const UCHAR* block)
{
    ULONG x[16];
    for (int i = 0; i < 16; ++i) {
        // Each byte is widened before shifting so that a high byte of 0x80 or more never reaches
        // an int's sign bit. Reading by bytes also accepts an unaligned block.
        x[i] = static_cast<ULONG>(block[4 * i]) | static_cast<ULONG>(block[4 * i + 1]) << 8 |
               static_cast<ULONG>(block[4 * i + 2]) << 16 | static_cast<ULONG>(block[4 * i + 3]) << 24;
    }
    ULONG a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        ULONG f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Step 16 reads word 81 % 16 = 1 and step 17 word 6, so the round visits all sixteen
            // words once in a new order.
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        // The sums rely on ULONG wrapping modulo 2^32.
        const ULONG next = b + _rotl(a + f + x[k] + _md5_t[i], _md5_shift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, rather than replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    RtlSecureZeroMemory(x, sizeof(x));
}

// Must run before the first update, and again before reusing a context that md5_final has wiped,
// because an all-zero state is not MD5's starting state.
void md5_init(md5_context* context)
{
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    context->blocks.length = 0;
}

void md5_update(md5_context* context, const void* data, SIZE_T length)
{
    digest_blocks_update(&context->blocks, context->state, _md5_block, data, length);
}

void md5_final(md5_context* context, UCHAR digest[MD5_DIGEST_LENGTH])
{
    digest_blocks_finish(&context->blocks, context->state, _md5_block, false);
    for (int i = 0; i < 4; ++i) {
        // Low byte first: a state word of 0x67452301 comes out as 01 23 45 67.
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<UCHAR>(context->state[i] >> (8 * j));
    }
    // The wipe has to follow the copy above, which still reads the state.
    RtlSecureZeroMemory(context, sizeof(*context));
}
