// MD5 message digest (RFC 1321), for CHAP responses.
#pragma once

#include <ntddk.h>

#include "iscsi/digest_blocks.h"

constexpr ULONG MD5_DIGEST_LENGTH = 16;

struct md5_context {
    ULONG state[4];
    digest_blocks blocks;
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const void* data, SIZE_T length);
// Pads, appends the bit length and writes the 16-byte digest; the context is wiped.
void md5_final(md5_context* context, UCHAR digest[MD5_DIGEST_LENGTH]);
