// SHA-1 message digest (FIPS 180-4), for CHAP responses.
#pragma once

#include <ntddk.h>

constexpr ULONG SHA1_DIGEST_LENGTH = 20;

struct sha1_context {
    ULONG state[5];
    ULONG64 length;     // bytes hashed so far
    UCHAR block[64];    // bytes of the block not yet complete
};

void sha1_init(sha1_context* context);
void sha1_update(sha1_context* context, const void* data, SIZE_T length);
// Pads, appends the bit length and writes the 20-byte digest; the context is wiped.
void sha1_final(sha1_context* context, UCHAR digest[SHA1_DIGEST_LENGTH]);
