// MPA start-up frames (RFC 5044 request, reply and reject, with the enhanced connection
// parameters of RFC 6581 for revision 2) as the connection manager writes and reads
// them, and the OFLD_TX_DATA_WR that carries a frame on an offloaded connection.
#pragma once

#include <wdm.h>

inline constexpr ULONG XRIW_MPA_HDR_LEN = 20;
inline constexpr ULONG XRIW_MPA_ENHANCED_LEN = 4;  // the IRD and ORD words
inline constexpr ULONG XRIW_MPA_MAX_PRIVATE_DATA = 256;  // with the IRD and ORD words
inline constexpr ULONG XRIW_MPA_RX_BUF_LEN = XRIW_MPA_HDR_LEN + XRIW_MPA_MAX_PRIVATE_DATA;
static_assert(XRIW_MPA_RX_BUF_LEN == 276);

// Offsets in a frame.
inline constexpr ULONG XRIW_MPA_KEY = 0;
inline constexpr ULONG XRIW_MPA_KEY_LEN = 16;
inline constexpr ULONG XRIW_MPA_FLAGS = 16;
inline constexpr ULONG XRIW_MPA_REVISION = 17;
inline constexpr ULONG XRIW_MPA_PD_LENGTH = 18;
inline constexpr ULONG XRIW_MPA_IRD_WORD = 20;
inline constexpr ULONG XRIW_MPA_ORD_WORD = 22;

// Flags byte.
enum : UCHAR {
    XRIW_MPA_MARKERS = 0x80,
    XRIW_MPA_CRC = 0x40,
    XRIW_MPA_REJECT = 0x20,
    XRIW_MPA_ENHANCED = 0x10,
};
// IRD word: peer-to-peer; ORD word: the RTRs the sender can use; both: the depth.
enum : USHORT {
    XRIW_MPA_V2_PEER2PEER = 0x8000,
    XRIW_MPA_V2_WRITE_RTR = 0x8000,
    XRIW_MPA_V2_READ_RTR = 0x4000,
    XRIW_MPA_V2_DEPTH_MASK = 0x3FFF,
};

extern const char XRIW_MPA_KEY_REQ[17];  // "MPA ID Req Frame"
extern const char XRIW_MPA_KEY_REP[17];  // "MPA ID Rep Frame"

// What a frame says or is to say.
typedef struct _xriw_mpa_frame {
    BOOLEAN reply;  // key "MPA ID Rep Frame" (reply or reject), else a request
    UCHAR flags;    // XRIW_MPA_* as on the wire
    UCHAR revision;
    USHORT ird_word;  // with XRIW_MPA_ENHANCED on revision 2 only
    USHORT ord_word;
    const UCHAR* private_data;  // the consumer's bytes, without the IRD and ORD words
    ULONG private_data_len;
} xriw_mpa_frame;

// The frame's length: 20, plus 4 when enhanced words are carried, plus the private data.
ULONG xriw_mpa_frame_len(const xriw_mpa_frame* frame);
// Writes the frame at `out` (`room` bytes): its length, or 0 when it does not fit or the
// private data (with the enhanced words) exceeds 256 bytes.
ULONG xriw_mpa_build(const xriw_mpa_frame* frame, PUCHAR out, ULONG room);

enum xriw_mpa_parse_result {
    XRIW_MPA_COMPLETE = 0,      // exactly one frame
    XRIW_MPA_NEED_MORE = 1,     // a prefix of one
    XRIW_MPA_BAD_REVISION = 2,  // above `max_revision` (or 0)
    XRIW_MPA_BAD_KEY = 3,
    XRIW_MPA_BAD_LENGTH = 4,    // private data above 256, or enhanced without room for its words
    XRIW_MPA_TRAILING = 5,      // bytes beyond the frame
};
// Reads the `len` bytes held at `buf` as a frame of the kind `reply` names. On
// XRIW_MPA_COMPLETE `frame` has the fields, its private data pointing into `buf`
// behind the IRD and ORD words when the revision is 2 and the enhanced flag is set
// (and only then). The header's checks come first, so a prefix that already shows a bad
// revision or key is refused at once.
xriw_mpa_parse_result xriw_mpa_parse(const UCHAR* buf, ULONG len, BOOLEAN reply, ULONG max_revision,
                                     xriw_mpa_frame* frame);

// OFLD_TX_DATA_WR: the 16-byte header in front of `len` payload bytes for connection
// `hwtid`, and the zero-filled buffer size of such a request.
inline constexpr ULONG XRIW_TX_DATA_WR_HDR_LEN = 16;
inline ULONG xriw_tx_data_wr_size(ULONG len) { return (len + 31) & ~15u; }
void xriw_put_tx_data_wr(PUCHAR w, ULONG hwtid, ULONG len);
