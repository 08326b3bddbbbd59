// 64-byte block gathering and final padding of MD5 and SHA-1.
#include "iscsi/digest_blocks.h"

// Hashes input in 64-byte blocks and pads the end. The running length modulo 64 is also the fill
// of the partial block; whole blocks are hashed straight from the input, and only a remainder is
// kept.
void digest_blocks_update(digest_blocks* blocks, ULONG* state, digest_block_fn block_fn, const void* data,
                          SIZE_T length)
{
    const UCHAR* p = static_cast<const UCHAR*>(data);
    SIZE_T used = static_cast<SIZE_T>(blocks->length % 64);
    blocks->length += length;
    if (used != 0) {
        const SIZE_T take = length < 64 - used ? length : 64 - used;
        RtlCopyMemory(blocks->block + used, p, take);
        used += take;
        p += take;
        length -= take;
        if (used < 64)
            return;
        block_fn(state, blocks->block);
    }
    for (; length >= 64; p += 64, length -= 64)
        block_fn(state, p);
    if (length != 0)
        RtlCopyMemory(blocks->block, p, length);
}

void digest_blocks_finish(digest_blocks* blocks, ULONG* state, digest_block_fn block_fn, bool big_endian_length)
{
    // Taken before the padding passes through digest_blocks_update, which adds to length.
    const ULONG64 bits = blocks->length * 8;
    UCHAR pad[72] = {0x80};
    const SIZE_T used = static_cast<SIZE_T>(blocks->length % 64);
    // With 55 bytes used, one pad byte suffices; with 56 it takes 64, which plus the length fills
    // all 72 bytes.
    const SIZE_T pad_length = (used < 56 ? 56 : 120) - used;
    for (int i = 0; i < 8; ++i) {
        const int shift = big_endian_length ? 56 - 8 * i : 8 * i;
        pad[pad_length + i] = static_cast<UCHAR>(bits >> shift);
    }
    digest_blocks_update(blocks, state, block_fn, pad, pad_length + 8);
}
