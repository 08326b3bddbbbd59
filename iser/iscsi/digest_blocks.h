// The message handling MD5 and SHA-1 share: input gathered into 64-byte blocks, and the
// final padding of 0x80, zeros and the message's bit length in the last 8 bytes. The two
// digests differ only in their block function and in the byte order of the length.
#pragma once

#include <ntddk.h>

struct digest_blocks {
    ULONG64 length;   // bytes hashed so far
    UCHAR block[64];  // bytes of the block not yet complete
};

typedef void (*digest_block_fn)(ULONG* state, const UCHAR* block);

void digest_blocks_update(digest_blocks* blocks, ULONG* state, digest_block_fn block_fn, const void* data,
                          SIZE_T length);
// Pads the message and runs its last block(s); the bit length is written big-endian or
// little-endian as the digest defines it.
void digest_blocks_finish(digest_blocks* blocks, ULONG* state, digest_block_fn block_fn, bool big_endian_length);
