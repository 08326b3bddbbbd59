// MPA start-up frames from a peer as the connection manager takes them: the bytes come
// in slices (as RX_DATA messages do), are gathered in a buffer of the endpoint's size and
// read after each slice until the frame is complete or refused. A complete frame must lie
// wholly inside what arrived, its private data behind the header (and the IRD and ORD
// words only when the enhanced flag says so), and build back to the same bytes. What the
// phase does not expect is refused as soon as it shows: while more is asked for, what
// arrived is a prefix of the expected key (a reply's where a reply is awaited, a
// request's where a request is), a known revision and no more private data than a frame
// may carry.
//
// Input: one byte of options (bit 0: a reply, else a request; bit 1: revision 2 is
// known, else only 1; bits 2-7: the slice size - 1, 1..64), then the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "iwarp/cm/mpa.h"

#include <g7_formats.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const BOOLEAN reply = (data[0] & 1) != 0;
    const ULONG max_rev = (data[0] & 2) != 0 ? 2 : 1;
    const size_t slice = (data[0] >> 2) + 1;
    data++, size--;
    UCHAR buf[XRIW_MPA_RX_BUF_LEN];
    ULONG held = 0;
    size_t pos = 0;
    while (pos < size) {
        const size_t n = size - pos < slice ? size - pos : slice;
        if (held + n > sizeof(buf)) return 0;  // more than a frame can be: refused
        std::memcpy(buf + held, data + pos, n);
        held += static_cast<ULONG>(n);
        pos += n;
        xriw_mpa_frame f;
        const xriw_mpa_parse_result r = xriw_mpa_parse(buf, held, reply, max_rev, &f);
        if (r == XRIW_MPA_NEED_MORE) {
            const char* key = reply ? XRIW_MPA_KEY_REP : XRIW_MPA_KEY_REQ;
            if (std::memcmp(buf, key, held < XRIW_MPA_KEY_LEN ? held : XRIW_MPA_KEY_LEN) != 0) abort();
            if (held > XRIW_MPA_REVISION && (buf[XRIW_MPA_REVISION] == 0 || buf[XRIW_MPA_REVISION] > max_rev)) abort();
            if (held >= XRIW_MPA_HDR_LEN && G7GetBe16(buf + XRIW_MPA_PD_LENGTH) > XRIW_MPA_MAX_PRIVATE_DATA) abort();
            continue;
        }
        if (r != XRIW_MPA_COMPLETE) return 0;
        const bool enhanced = f.revision == 2 && (f.flags & XRIW_MPA_ENHANCED) != 0;
        const ULONG front = XRIW_MPA_HDR_LEN + (enhanced ? XRIW_MPA_ENHANCED_LEN : 0);
        if (f.revision == 0 || f.revision > max_rev) abort();
        if (front + f.private_data_len != held) abort();
        if (f.private_data_len != 0 && f.private_data != buf + front) abort();
        UCHAR again[XRIW_MPA_RX_BUF_LEN];
        const ULONG len = xriw_mpa_build(&f, again, sizeof(again));
        if (len != held) abort();
        // The builder writes only the flags a revision defines.
        if (std::memcmp(again, buf, XRIW_MPA_FLAGS) != 0 ||
            std::memcmp(again + XRIW_MPA_REVISION, buf + XRIW_MPA_REVISION, held - XRIW_MPA_REVISION) != 0)
            abort();
        return 0;
    }
    return 0;
}
