// MPA start-up frames and their OFLD_TX_DATA_WR.
#include "iwarp/cm/mpa.h"

#include <string.h>

#include <g7_formats.h>

// Converts MPA start-up frames between a field struct and wire bytes, and writes the work-request
// header that precedes a frame. A sender sizes its buffer from the frame length, writes the
// header, then builds the frame behind it. A receiver collects bytes and parses the whole prefix
// again after each arrival until the result is something other than "need more". No state is kept
// between calls.
const char XRIW_MPA_KEY_REQ[17] = "MPA ID Req Frame";
const char XRIW_MPA_KEY_REP[17] = "MPA ID Rep Frame";

namespace {

constexpr UCHAR kTxDataWr = 0x0B;
constexpr ULONG kTxDataWrFlags = 0x00200000;  // completion requested
constexpr ULONG kTxDataWrWord3 = 0x00024000;

BOOLEAN _Enhanced(const xriw_mpa_frame* frame)
{
    return frame->revision == 2 && (frame->flags & XRIW_MPA_ENHANCED) != 0;
}

}  // namespace

// Applies no limit, so oversized private data shows up only when xriw_mpa_build returns 0.
ULONG xriw_mpa_frame_len(const xriw_mpa_frame* frame)
{
    return XRIW_MPA_HDR_LEN + (_Enhanced(frame) ? XRIW_MPA_ENHANCED_LEN : 0) + frame->private_data_len;
}

ULONG xriw_mpa_build(const xriw_mpa_frame* frame, PUCHAR out, ULONG room)
{
    const BOOLEAN enhanced = _Enhanced(frame);
    // The wire length counts the IRD and ORD words: 10 consumer bytes in an enhanced frame give
    // 14, and a frame of 34 bytes.
    const ULONG pd_len = (enhanced ? XRIW_MPA_ENHANCED_LEN : 0) + frame->private_data_len;
    const ULONG len = XRIW_MPA_HDR_LEN + pd_len;
    if (pd_len > XRIW_MPA_MAX_PRIVATE_DATA || len > room) return 0;
    memcpy(out + XRIW_MPA_KEY, frame->reply ? XRIW_MPA_KEY_REP : XRIW_MPA_KEY_REQ, XRIW_MPA_KEY_LEN);
    // The enhanced flag means nothing to a revision 1 peer.
    out[XRIW_MPA_FLAGS] = frame->flags & (frame->revision == 2 ? 0xF0 : 0xE0);
    out[XRIW_MPA_REVISION] = frame->revision;
    G7PutBe16(out + XRIW_MPA_PD_LENGTH, (USHORT)pd_len);
    PUCHAR pd = out + XRIW_MPA_HDR_LEN;
    if (enhanced) {
        G7PutBe16(out + XRIW_MPA_IRD_WORD, frame->ird_word);
        G7PutBe16(out + XRIW_MPA_ORD_WORD, frame->ord_word);
        pd += XRIW_MPA_ENHANCED_LEN;
    }
    if (frame->private_data_len != 0) memcpy(pd, frame->private_data, frame->private_data_len);
    return len;
}

xriw_mpa_parse_result xriw_mpa_parse(const UCHAR* buf, ULONG len, BOOLEAN reply, ULONG max_revision,
                                     xriw_mpa_frame* frame)
{
    // Cleared first, so a refusal on revision or key leaves no stale fields; later returns may
    // leave the header fields set.
    memset(frame, 0, sizeof(*frame));
    // What the held prefix already shows is judged at once.
    if (len > XRIW_MPA_REVISION) {
        const UCHAR rev = buf[XRIW_MPA_REVISION];
        if (rev == 0 || rev > max_revision) return XRIW_MPA_BAD_REVISION;
    }
    // Compares only the key bytes held: 5 matching bytes pass here and then ask for more, while
    // one wrong byte is refused at once.
    const ULONG key_held = len < XRIW_MPA_KEY_LEN ? len : XRIW_MPA_KEY_LEN;
    if (memcmp(buf, reply ? XRIW_MPA_KEY_REP : XRIW_MPA_KEY_REQ, key_held) != 0) return XRIW_MPA_BAD_KEY;
    if (len < XRIW_MPA_HDR_LEN) return XRIW_MPA_NEED_MORE;

    frame->reply = reply;
    frame->flags = buf[XRIW_MPA_FLAGS];
    frame->revision = buf[XRIW_MPA_REVISION];
    const ULONG pd_len = G7GetBe16(buf + XRIW_MPA_PD_LENGTH);
    if (pd_len > XRIW_MPA_MAX_PRIVATE_DATA) return XRIW_MPA_BAD_LENGTH;
    // The IRD and ORD words are there only when the enhanced flag says so; a length too
    // short to hold them is no frame.
    const BOOLEAN enhanced = _Enhanced(frame);
    if (enhanced && pd_len < XRIW_MPA_ENHANCED_LEN) return XRIW_MPA_BAD_LENGTH;
    if (len > XRIW_MPA_HDR_LEN + pd_len) return XRIW_MPA_TRAILING;
    if (len < XRIW_MPA_HDR_LEN + pd_len) return XRIW_MPA_NEED_MORE;
    const UCHAR* pd = buf + XRIW_MPA_HDR_LEN;
    ULONG consumer_len = pd_len;
    if (enhanced) {
        frame->ird_word = G7GetBe16(buf + XRIW_MPA_IRD_WORD);
        frame->ord_word = G7GetBe16(buf + XRIW_MPA_ORD_WORD);
        pd += XRIW_MPA_ENHANCED_LEN;
        consumer_len -= XRIW_MPA_ENHANCED_LEN;
    }
    // Points into `buf` without copying, so it is valid only as long as that buffer.
    frame->private_data = consumer_len != 0 ? pd : NULL;
    frame->private_data_len = consumer_len;
    return XRIW_MPA_COMPLETE;
}

void xriw_put_tx_data_wr(PUCHAR w, ULONG hwtid, ULONG len)
{
    G7PutBe32(w, (ULONG)kTxDataWr << 24 | kTxDataWrFlags | len);
    // The low bits count 16-byte units, header included and rounded up: a 20-byte frame gives 51 /
    // 16 = 3, matching the 48 bytes of xriw_tx_data_wr_size.
    G7PutBe32(w + 4, hwtid << 8 | ((len + 31) / 16));
    G7PutBe32(w + 8, len);
    G7PutBe32(w + 12, kTxDataWrWord3);
}
