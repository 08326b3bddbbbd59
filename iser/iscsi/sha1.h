// SHA-1 message digest (FIPS 180-4), for CHAP responses.
#pragma once

#include <ntddk.h>

#include "iscsi/digest_blocks.h"

constexpr ULONG SHA1_DIGEST_LENGTH = 20;

struct sha1_context {
    ULONG state[5];
    digest_blocks blocks;
};

void sha1_init(sha1_context* context);
void sha1_update(sha1_context* context, const void* data, SIZE_T length);
// Pads, appends the bit length and writes the 20-byte digest; the context is wiped.
void sha1_final(sha1_context* context, UCHAR digest[SHA1_DIGEST_LENGTH]);
