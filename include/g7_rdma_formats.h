// The adapter's RDMA formats, shared by the iWARP provider and the simulated adapter's
// RDMA engine: the work requests that create completion queues and queue pairs and
// move a connection into and out of RDMA mode (RI_RES_WR, FW_RI_RES_WR, FW_RI_WR),
// the adapter-memory writes (ULPTX_WR inline and by DMA descriptor) with the TPT and
// PBL they fill, the L2T write, the firmware's answers (FW6_MSG), the RDMA ingress
// notification, the send- and receive-queue work requests, the 64-byte completion
// entry (CQE), the CQ doorbell word and the raw-queue mailbox commands.
//
// Every multi-byte field is big-endian (G7GetBe*/G7PutBe*) unless its comment says
// "host order". Work-request lengths count 16-byte units, ring positions 64-byte units;
// adapter-memory addresses in work requests count 32-byte units.
#pragma once

#include "g7_formats.h"

// ---------------------------------------------------------------------------
// Work-request header words shared by the RDMA requests: word 0 = opcode << 24 | flags,
// word 1 = flow id (a tid) << 8 | length in 16-byte units, then the 64-bit cookie.

inline constexpr ULONG G7NIC_RI_WR_REPLY = 0x00200000;  // word 0: the firmware answers with FW6_MSG type 1
inline constexpr ULONG G7NIC_RI_WR_COOKIE = 8;          // u64, host order: copied unchanged into the answer
inline constexpr UCHAR G7NIC_WR_OP_ULPTX = 0x04;
inline constexpr UCHAR G7NIC_WR_OP_RI_RES = 0x0C;
inline constexpr UCHAR G7NIC_WR_OP_RI = 0x0D;

inline ULONG G7RiWrFlowId(const UCHAR* Wr) { return G7GetBe32(Wr + 4) >> 8; }
inline ULONG G7RiWrLen16(const UCHAR* Wr) { return Wr[7]; }
inline ULONG64 G7RiWrCookie(const UCHAR* Wr)
{
    ULONG64 cookie;
    memcpy(&cookie, Wr + G7NIC_RI_WR_COOKIE, sizeof(cookie));
    return cookie;
}
inline void G7RiWrPutCookie(PUCHAR Wr, ULONG64 Cookie) { memcpy(Wr + G7NIC_RI_WR_COOKIE, &Cookie, sizeof(Cookie)); }

// ---------------------------------------------------------------------------
// RI_RES_WR for one completion queue (64 bytes; a reset carries bytes 0-23).

inline constexpr ULONG G7NIC_RI_RES_WR_CQ_SIZE = 64;
inline constexpr ULONG G7NIC_RI_RES_WR_CQ_WORD0 = 0x0C200001;  // opcode, reply wanted, 1 resource
inline constexpr ULONG G7NIC_RI_RES_WR_CQ_LEN16 = 4;
inline constexpr ULONG G7NIC_RI_RES_WR_RESOURCES_MASK = 0xFF;  // word 0: the number of resources
// Word 0 of both resource requests (CQ and QP): bits 20..8 the function whose memory the
// rings are in, VF index + 1 (0: the physical function).
inline constexpr ULONG G7NIC_RI_RES_WR_FUNCTION_SHIFT = 8;
inline constexpr ULONG G7NIC_RI_RES_WR_FUNCTION_MASK = 0x1FFF;
inline ULONG G7RiResWrFunction(ULONG Word0)
{
    return Word0 >> G7NIC_RI_RES_WR_FUNCTION_SHIFT & G7NIC_RI_RES_WR_FUNCTION_MASK;
}
inline ULONG G7RiResWrWithFunction(ULONG Word0, ULONG Function)
{
    return (Word0 & ~(G7NIC_RI_RES_WR_FUNCTION_MASK << G7NIC_RI_RES_WR_FUNCTION_SHIFT)) |
           (Function & G7NIC_RI_RES_WR_FUNCTION_MASK) << G7NIC_RI_RES_WR_FUNCTION_SHIFT;
}
inline constexpr ULONG G7NIC_RI_RES_TYPE = 16;      // u8, within the request: 2 CQ
inline constexpr ULONG G7NIC_RI_RES_OP = 17;        // u8: 0 create, 1 reset
inline constexpr ULONG G7NIC_RI_RES_CQID = 20;      // u32
inline constexpr ULONG G7NIC_RI_RES_CQ_IQ = 32;     // u32: 0x9000 | notification ingress queue & 0x6FFF
inline constexpr ULONG G7NIC_RI_RES_CQ_PORT = 36;   // u16: (port & 0xF) << 12 | 8 | CQE size code
inline constexpr ULONG G7NIC_RI_RES_CQ_SLOTS = 38;  // u16: ring slots given to the firmware
inline constexpr ULONG G7NIC_RI_RES_CQ_RING = 40;   // u64: ring bus address
inline constexpr ULONG G7NIC_RI_RES_CQ_RESET_SIZE = 24;
inline constexpr UCHAR G7NIC_RI_RES_TYPE_SQ = 0;
inline constexpr UCHAR G7NIC_RI_RES_TYPE_RQ = 1;
inline constexpr UCHAR G7NIC_RI_RES_TYPE_CQ = 2;
inline constexpr UCHAR G7NIC_RI_RES_OP_CREATE = 0;
inline constexpr UCHAR G7NIC_RI_RES_OP_RESET = 1;
inline constexpr ULONG G7NIC_RI_RES_CQ_IQ_BITS = 0x9000;   // bits 15 and 12, always set
inline constexpr ULONG G7NIC_RI_RES_CQ_IQ_MASK = 0x6FFF;
inline constexpr ULONG G7NIC_RI_RES_CQ_PORT_SHIFT = 12;
inline constexpr ULONG G7NIC_RI_RES_CQ_PORT_BITS = 0x8;
inline constexpr ULONG G7NIC_RI_RES_CQE_SIZE_64 = 2;       // log2(64) - 4
static_assert(G7NIC_RI_RES_CQ_RING + 8 <= G7NIC_RI_RES_WR_CQ_SIZE);
static_assert(G7NIC_RI_RES_CQID + 4 == G7NIC_RI_RES_CQ_RESET_SIZE);

// FW_RI_RES_WR for a queue pair (112 bytes): the header, then the SQ resource at 16 and
// the RQ resource at 64, 48 bytes each. Word 0 = 0x0C200002 with bits 23..8 the VF
// index + 1 (0 on the physical function); word 1 = 7.
inline constexpr ULONG G7NIC_FW_RI_RES_WR_QP_SIZE = 112;
inline constexpr ULONG G7NIC_FW_RI_RES_WR_QP_WORD0 = 0x0C200002;
inline constexpr ULONG G7NIC_FW_RI_RES_WR_QP_LEN16 = 7;
inline constexpr ULONG G7NIC_FW_RI_RES_SQ = 16;
inline constexpr ULONG G7NIC_FW_RI_RES_RQ = 64;
inline constexpr ULONG G7NIC_FW_RI_RES_SIZE = 48;
// Within a resource.
inline constexpr ULONG G7NIC_FW_RI_RES_TYPE = 0;    // u8: 0 SQ, 1 RQ
inline constexpr ULONG G7NIC_FW_RI_RES_OP = 1;      // u8: 0 create, 1 reset
inline constexpr ULONG G7NIC_FW_RI_RES_QID = 4;     // u32
// The completion-queue word: cqid | transmit channel << 16 | 1 << 22. The SQ resource
// carries the receive CQ and the RQ resource the send CQ; the adapter routes
// completions by the ids of FW_RI_WR init instead.
inline constexpr ULONG G7NIC_FW_RI_RES_CQ = 16;     // u32
inline constexpr ULONG G7NIC_FW_RI_RES_UNITS = 20;  // u32: 0x01300000 | ring units incl. the status unit
inline constexpr ULONG G7NIC_FW_RI_RES_RING = 24;   // u64
inline constexpr ULONG G7NIC_FW_RI_RES_CQ_ID_MASK = 0xFFFF;
inline constexpr ULONG G7NIC_FW_RI_RES_CQ_CHANNEL_SHIFT = 16;
inline constexpr ULONG G7NIC_FW_RI_RES_CQ_BIT22 = 1u << 22;
inline constexpr ULONG G7NIC_FW_RI_RES_UNITS_BITS = 0x01300000;
inline constexpr ULONG G7NIC_FW_RI_RES_UNITS_MASK = 0xFFFF;
static_assert(G7NIC_FW_RI_RES_RQ + G7NIC_FW_RI_RES_SIZE == G7NIC_FW_RI_RES_WR_QP_SIZE);
static_assert(G7NIC_FW_RI_RES_SQ + G7NIC_FW_RI_RES_SIZE == G7NIC_FW_RI_RES_RQ);
static_assert(G7NIC_FW_RI_RES_RING + 8 <= G7NIC_FW_RI_RES_SIZE);

// ---------------------------------------------------------------------------
// FW_RI_WR (128 bytes): init, fini and terminate of one connection (tid = flow id).

inline constexpr ULONG G7NIC_FW_RI_WR_SIZE = 128;
inline constexpr ULONG G7NIC_FW_RI_WR_LEN16 = 8;
inline constexpr ULONG G7NIC_FW_RI_WR_WORD0 = 0x0D200000;       // init and fini (reply wanted)
inline constexpr ULONG G7NIC_FW_RI_WR_TERM_WORD0 = 0x0D000000;  // terminate
inline constexpr ULONG G7NIC_FW_RI_TYPE = 16;  // u8
inline constexpr UCHAR G7NIC_FW_RI_TYPE_INIT = 0;
inline constexpr UCHAR G7NIC_FW_RI_TYPE_FINI = 1;
inline constexpr UCHAR G7NIC_FW_RI_TYPE_TERMINATE = 2;
// Init.
inline constexpr ULONG G7NIC_FW_RI_INIT_P2P = 17;       // u8: initiator << 7 | p2p type
inline constexpr ULONG G7NIC_FW_RI_INIT_MPA = 20;       // u8: 0x08 | recv marker 1 | xmit marker 2 | CRC 4
inline constexpr ULONG G7NIC_FW_RI_INIT_CAPS = 21;      // u8: 0x07 user QP, 0x1F kernel QP
inline constexpr ULONG G7NIC_FW_RI_INIT_RQ_POSTED = 22;  // u16: receive requests already posted
inline constexpr ULONG G7NIC_FW_RI_INIT_PD = 24;        // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_QID = 28;       // u32: the QP (its SQ qid)
inline constexpr ULONG G7NIC_FW_RI_INIT_SQ = 32;        // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_RQ = 36;        // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_SCQ = 40;       // u32: CQ of the send completions
inline constexpr ULONG G7NIC_FW_RI_INIT_RCQ = 44;       // u32: CQ of the receive completions
inline constexpr ULONG G7NIC_FW_RI_INIT_ORD = 48;       // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_IRD = 52;       // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_SNDSEQ = 56;    // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_RCVSEQ = 60;    // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_RQT_SIZE = 64;  // u32
inline constexpr ULONG G7NIC_FW_RI_INIT_RQT_ADDR = 68;  // u32: RQT address - the RQT region start
inline constexpr ULONG G7NIC_FW_RI_INIT_RTR = 80;       // 48 bytes: the ready-to-receive request (initiator)
inline constexpr ULONG G7NIC_FW_RI_RTR_SIZE = 48;
inline constexpr UCHAR G7NIC_FW_RI_INITIATOR = 0x80;
inline constexpr UCHAR G7NIC_FW_RI_P2P_MASK = 0x7F;
inline constexpr UCHAR G7NIC_FW_RI_P2P_WRITE = 0;  // the RTR is a zero-length WRITE to stag 1, TO 1
inline constexpr UCHAR G7NIC_FW_RI_P2P_READ = 1;   // the RTR is a zero-length READ of stag 1
inline constexpr UCHAR G7NIC_FW_RI_MPA_ALWAYS = 0x08;
inline constexpr UCHAR G7NIC_FW_RI_MPA_RECV_MARKER = 0x01;
inline constexpr UCHAR G7NIC_FW_RI_MPA_XMIT_MARKER = 0x02;
inline constexpr UCHAR G7NIC_FW_RI_MPA_CRC = 0x04;
inline constexpr ULONG G7NIC_RTR_STAG = 1;
// Terminate.
inline constexpr ULONG G7NIC_FW_RI_TERM_LEN = 20;          // u32: 4
inline constexpr ULONG G7NIC_FW_RI_TERM_LAYER_ETYPE = 24;  // u8
inline constexpr ULONG G7NIC_FW_RI_TERM_ECODE = 25;        // u8
static_assert(G7NIC_FW_RI_INIT_RTR + G7NIC_FW_RI_RTR_SIZE == G7NIC_FW_RI_WR_SIZE);

// ---------------------------------------------------------------------------
// ULPTX_WR: writes to adapter memory (addresses in 32-byte units, 27 bits).

inline constexpr ULONG G7NIC_ULPTX_WORD0 = 0x04000000;
// Word 0 bits 20..8, as in the resource requests: the function the write is for, VF
// index + 1 (0: the physical function). A TPT entry keeps it: the entry's pages are in
// that function's memory, and a DMA write's source is.
inline ULONG G7UlptxFunction(ULONG Word0) { return G7RiResWrFunction(Word0); }
inline ULONG G7UlptxWithFunction(ULONG Word0, ULONG Function) { return G7RiResWrWithFunction(Word0, Function); }
inline constexpr ULONG G7NIC_ULPTX_CMD = 16;        // u32: the memory-write command
inline constexpr ULONG G7NIC_ULPTX_CMD_LEN16 = 20;  // u32
inline constexpr ULONG G7NIC_ULPTX_LEN32 = 24;      // u32: data length in 32-byte units
inline constexpr ULONG G7NIC_ULPTX_ADDR = 28;       // u32: adapter address in 32-byte units
inline constexpr ULONG G7NIC_ULPTX_SUBCMD = 32;     // u32: 0x81000000 immediate, 0x82000001 one DMA entry
inline constexpr ULONG G7NIC_ULPTX_DATA_LEN = 36;   // u32: bytes (inline: rounded up to 32)
inline constexpr ULONG G7NIC_ULPTX_INLINE_DATA = 40;
inline constexpr ULONG G7NIC_ULPTX_DSGL_ADDR = 40;  // u64: bus address of the data
inline constexpr ULONG G7NIC_ULPTX_DSGL_SIZE = 48;
inline constexpr ULONG G7NIC_ULPTX_MEM_WRITE_INLINE = 0x03800000;
inline constexpr ULONG G7NIC_ULPTX_MEM_WRITE_DSGL = 0x03400000;  // | reply ingress queue << 4
inline constexpr ULONG G7NIC_ULPTX_DSGL_IQ_SHIFT = 4;
inline constexpr ULONG G7NIC_ULPTX_DSGL_IQ_MASK = 0xFFFF;
inline constexpr ULONG G7NIC_ULPTX_IMMEDIATE = 0x81000000;
inline constexpr ULONG G7NIC_ULPTX_DSGL_ONE = 0x82000001;
inline constexpr ULONG G7NIC_ULPTX_ADDR_MASK = 0x07FFFFFF;
inline constexpr ULONG G7NIC_ULPTX_INLINE_CHUNK = 96;     // the largest inline chunk
inline constexpr ULONG G7NIC_ULPTX_INLINE_TRAILER = 8;    // zero bytes after the padded data
inline constexpr ULONG G7NIC_ADAPTER_MEM_UNIT = 32;
// The length of an inline write of Bytes data bytes: 48 + Bytes rounded up to 32.
inline constexpr ULONG G7UlptxInlineLength(ULONG Bytes) { return (48 + Bytes + 31) / 32 * 32; }
static_assert(G7UlptxInlineLength(G7NIC_ULPTX_INLINE_CHUNK) == 160 && G7UlptxInlineLength(4) == 64);
static_assert(G7NIC_ULPTX_DSGL_ADDR + 8 == G7NIC_ULPTX_DSGL_SIZE);

// ---------------------------------------------------------------------------
// The TPT entry (32 bytes at TPT base + stag index x 32) and the PBL (big-endian u64 page
// addresses). A stag is index << 8 | key.

inline constexpr ULONG G7NIC_TPT_ENTRY_SIZE = 32;
inline constexpr ULONG G7NIC_TPT_W0 = 0;          // valid, key, state, type, PD
inline constexpr ULONG G7NIC_TPT_W1 = 4;          // permissions, !zero-based, bind, page-size code
inline constexpr ULONG G7NIC_TPT_PBL = 8;         // (PBL address - PBL region start) / 8
inline constexpr ULONG G7NIC_TPT_LEN_LO = 12;
inline constexpr ULONG G7NIC_TPT_VA_HI = 16;
inline constexpr ULONG G7NIC_TPT_VA_LO = 20;
inline constexpr ULONG G7NIC_TPT_LEN_HI = 28;
inline constexpr ULONG G7NIC_TPT_VALID = 1u << 31;
inline constexpr ULONG G7NIC_TPT_KEY_SHIFT = 23;
inline constexpr ULONG G7NIC_TPT_KEY_MASK = 0xFF;
inline constexpr ULONG G7NIC_TPT_STATE_VALID = 1u << 22;
inline constexpr ULONG G7NIC_TPT_TYPE_SHIFT = 20;
inline constexpr ULONG G7NIC_TPT_TYPE_MASK = 3;
inline constexpr ULONG G7NIC_TPT_TYPE_REGION = 0;
inline constexpr ULONG G7NIC_TPT_TYPE_WINDOW = 2;
inline constexpr ULONG G7NIC_TPT_PD_MASK = 0xFFFFF;
inline constexpr ULONG G7NIC_TPT_PERMS_SHIFT = 28;
inline constexpr ULONG G7NIC_TPT_NOT_ZERO_BASED = 1u << 26;
inline constexpr ULONG G7NIC_TPT_BIND = 1u << 25;
inline constexpr ULONG G7NIC_TPT_PAGE_SHIFT = 20;  // page-size code: log2(page size) - 12
inline constexpr ULONG G7NIC_TPT_PAGE_MASK = 0x1F;
// Permissions (bits 31-28 of word 1).
inline constexpr ULONG G7NIC_TPT_PERM_LOCAL_READ = 0x8;
inline constexpr ULONG G7NIC_TPT_PERM_LOCAL_WRITE = 0x4;
inline constexpr ULONG G7NIC_TPT_PERM_REMOTE_READ = 0x2;
inline constexpr ULONG G7NIC_TPT_PERM_REMOTE_WRITE = 0x1;
inline constexpr ULONG G7NIC_STAG_KEY_MASK = 0xFF;
inline constexpr ULONG G7NIC_STAG_INDEX_SHIFT = 8;
inline constexpr ULONG G7NIC_PBL_ENTRY_SIZE = 8;
static_assert(G7NIC_TPT_LEN_HI + 4 == G7NIC_TPT_ENTRY_SIZE);

inline ULONG G7TptWord0(ULONG Key, BOOLEAN Usable, ULONG Type, ULONG Pd)
{
    return G7NIC_TPT_VALID | (Key & G7NIC_TPT_KEY_MASK) << G7NIC_TPT_KEY_SHIFT | (Usable ? G7NIC_TPT_STATE_VALID : 0) |
           (Type & G7NIC_TPT_TYPE_MASK) << G7NIC_TPT_TYPE_SHIFT | (Pd & G7NIC_TPT_PD_MASK);
}
inline ULONG G7TptWord1(ULONG Perms, BOOLEAN ZeroBased, BOOLEAN Bind, ULONG PageCode)
{
    return (Perms & 0xF) << G7NIC_TPT_PERMS_SHIFT | (ZeroBased ? 0 : G7NIC_TPT_NOT_ZERO_BASED) |
           (Bind ? G7NIC_TPT_BIND : 0) | (PageCode & G7NIC_TPT_PAGE_MASK) << G7NIC_TPT_PAGE_SHIFT;
}

// ---------------------------------------------------------------------------
// TP_WR L2T_WRITE_REQ (32 bytes, control queue, no answer).

inline constexpr ULONG G7NIC_L2T_WRITE_REQ_SIZE = 32;
inline constexpr ULONG G7NIC_L2T_WRITE_REQ_WORD0 = 0x05000010;
inline constexpr UCHAR G7NIC_CPL_L2T_WRITE_REQ = 0x12;
inline constexpr ULONG G7NIC_L2T_WRITE_CPL = 16;      // u8: 0x12
inline constexpr ULONG G7NIC_L2T_WRITE_CHANNEL = 20;  // u8
inline constexpr ULONG G7NIC_L2T_WRITE_INDEX = 22;    // u16
inline constexpr ULONG G7NIC_L2T_WRITE_VLAN = 24;     // u16: priority << 13 | VLAN (4095: none)
inline constexpr ULONG G7NIC_L2T_WRITE_MAC = 26;      // 6 bytes
inline constexpr ULONG G7NIC_L2T_PRIO_SHIFT = 13;
inline constexpr ULONG G7NIC_L2T_VLAN_MASK = 0xFFF;
static_assert(G7NIC_L2T_WRITE_MAC + 6 == G7NIC_L2T_WRITE_REQ_SIZE);

// ---------------------------------------------------------------------------
// FW6_MSG (CPL 0xE0) from the RDMA engine, inside an RDMA ingress entry (the message from
// entry byte 8): type 1 answers a work request, type 2 carries an asynchronous error
// (the message is the CQE with its first 8 bytes replaced by the CPL header).

inline constexpr UCHAR G7NIC_FW6_TYPE_WR_REPLY = 1;
inline constexpr UCHAR G7NIC_FW6_TYPE_ASYNC_ERROR = 2;
inline constexpr UCHAR G7NIC_FW6_TYPE_OFLD_CONN_REPLY = 3;
inline constexpr ULONG G7NIC_FW6_WR_REPLY_SIZE = 24;
inline constexpr ULONG G7NIC_FW6_WR_REPLY_RETVAL = 14;  // u8: 0 or a positive errno
inline constexpr ULONG G7NIC_FW6_WR_REPLY_COOKIE = 16;  // u64, the request's cookie bytes
inline constexpr ULONG G7NIC_FW6_ASYNC_ERROR_SIZE = 40;
static_assert(G7NIC_FW6_WR_REPLY_COOKIE + 8 == G7NIC_FW6_WR_REPLY_SIZE);

// RDMA_TERMINATE (CPL 0xA2, 16 bytes): the peer's TERMINATE reached the connection of
// the leading word's tid; the TERMINATE's control word (RFC 5040: layer and error type,
// error code, header-copy bits) follows at 8.
inline constexpr UCHAR G7NIC_CPL_RDMA_TERMINATE = 0xA2;
inline constexpr ULONG G7NIC_RDMA_TERMINATE_SIZE = 16;
inline constexpr ULONG G7NIC_RDMA_TERMINATE_CONTROL = 8;  // u32

// An RDMA ingress notification (entry type 2): the entry's last 16 bytes hold the index
// (bit 31 set) and the id of the queue, here the CQ, that has news.
inline constexpr ULONG G7NIC_RSP_NOTIFY_QUEUE = 52;  // u32
inline constexpr ULONG G7NIC_RSP_NOTIFY_INDEX_VALID = 0x80000000;
static_assert(G7NIC_RSP_NOTIFY_WORD + 4 == G7NIC_RSP_NOTIFY_QUEUE);
static_assert(G7NIC_RSP_NOTIFY_QUEUE + 4 == G7NIC_RSP_GEN_BYTE);

// ---------------------------------------------------------------------------
// The completion entry (64 bytes).

inline constexpr ULONG G7NIC_CQE_SIZE = 64;
inline constexpr ULONG G7NIC_CQE_HEADER = 8;   // u32: qpid << 12 | sw << 11 | status << 5 | type << 4 | opcode
inline constexpr ULONG G7NIC_CQE_LEN = 12;     // u32: bytes transferred
inline constexpr ULONG G7NIC_CQE_STAG = 16;    // u32: the invalidated stag; for a read response the sink stag
inline constexpr ULONG G7NIC_CQE_MSN = 20;     // u32, receive CQE: message sequence number
inline constexpr ULONG G7NIC_CQE_WRID = 20;    // send CQE: bytes 0-3 of the work request
inline constexpr ULONG G7NIC_CQE_SQ_INDEX = 22;  // u16, host order, send CQE: the request's SQ index
inline constexpr ULONG G7NIC_CQE_TS = 56;      // u64: generation, overflow, then a value new at every write
inline constexpr ULONG G7NIC_CQE_QPID_SHIFT = 12;
inline constexpr ULONG G7NIC_CQE_SW = 1u << 11;
inline constexpr ULONG G7NIC_CQE_STATUS_SHIFT = 5;
inline constexpr ULONG G7NIC_CQE_STATUS_MASK = 0x1F;
inline constexpr ULONG G7NIC_CQE_TYPE_SQ = 1u << 4;
inline constexpr ULONG G7NIC_CQE_OPCODE_MASK = 0xF;
inline constexpr ULONG64 G7NIC_CQE_GEN = 1ull << 63;
inline constexpr ULONG64 G7NIC_CQE_OVERFLOW = 1ull << 62;
inline constexpr ULONG64 G7NIC_CQE_STAMP_MASK = G7NIC_CQE_OVERFLOW - 1;
static_assert(G7NIC_CQE_TS + 8 == G7NIC_CQE_SIZE && G7NIC_CQE_SQ_INDEX + 2 == G7NIC_CQE_MSN + 4);

// CQE opcodes (also the RDMAP opcodes of RFC 5040 for 0-7).
inline constexpr UCHAR G7NIC_CQE_OP_RDMA_WRITE = 0;
inline constexpr UCHAR G7NIC_CQE_OP_READ_REQ = 1;
inline constexpr UCHAR G7NIC_CQE_OP_READ_RESP = 2;
inline constexpr UCHAR G7NIC_CQE_OP_SEND = 3;
inline constexpr UCHAR G7NIC_CQE_OP_SEND_INV = 4;
inline constexpr UCHAR G7NIC_CQE_OP_SEND_SE = 5;
inline constexpr UCHAR G7NIC_CQE_OP_SEND_SE_INV = 6;
inline constexpr UCHAR G7NIC_CQE_OP_TERMINATE = 7;
inline constexpr UCHAR G7NIC_CQE_OP_BIND_MW = 9;
inline constexpr UCHAR G7NIC_CQE_OP_FAST_REG = 10;
inline constexpr UCHAR G7NIC_CQE_OP_LOCAL_INV = 11;

// CQE status values the adapter writes (12 is the driver's own flush status).
inline constexpr UCHAR G7NIC_CQE_STATUS_SUCCESS = 0;
inline constexpr UCHAR G7NIC_CQE_STATUS_INVALID_STAG = 1;
inline constexpr UCHAR G7NIC_CQE_STATUS_PD_MISMATCH = 2;
inline constexpr UCHAR G7NIC_CQE_STATUS_QP_MISMATCH = 3;
inline constexpr UCHAR G7NIC_CQE_STATUS_ACCESS = 4;
inline constexpr UCHAR G7NIC_CQE_STATUS_TO_WRAP = 5;
inline constexpr UCHAR G7NIC_CQE_STATUS_BOUNDS = 6;
inline constexpr UCHAR G7NIC_CQE_STATUS_INV_REFUSED = 7;
inline constexpr UCHAR G7NIC_CQE_STATUS_PBL_BOUND = 11;
inline constexpr UCHAR G7NIC_CQE_STATUS_FLUSHED = 12;
inline constexpr UCHAR G7NIC_CQE_STATUS_CRC = 16;
inline constexpr UCHAR G7NIC_CQE_STATUS_MARKER = 17;
inline constexpr UCHAR G7NIC_CQE_STATUS_TOO_LONG = 18;
inline constexpr UCHAR G7NIC_CQE_STATUS_NO_RQE = 19;
inline constexpr UCHAR G7NIC_CQE_STATUS_DDP_VERSION = 20;
inline constexpr UCHAR G7NIC_CQE_STATUS_RDMAP_VERSION = 21;
inline constexpr UCHAR G7NIC_CQE_STATUS_BAD_OPCODE = 22;
inline constexpr UCHAR G7NIC_CQE_STATUS_BAD_QN = 23;
inline constexpr UCHAR G7NIC_CQE_STATUS_MSN_RANGE = 24;
inline constexpr UCHAR G7NIC_CQE_STATUS_T_BIT = 25;
inline constexpr UCHAR G7NIC_CQE_STATUS_MO = 26;
inline constexpr UCHAR G7NIC_CQE_STATUS_UNSPECIFIED = 31;

inline ULONG G7CqeHeader(ULONG QpId, ULONG Status, BOOLEAN SendQueue, ULONG Opcode)
{
    return QpId << G7NIC_CQE_QPID_SHIFT | (Status & G7NIC_CQE_STATUS_MASK) << G7NIC_CQE_STATUS_SHIFT |
           (SendQueue ? G7NIC_CQE_TYPE_SQ : 0) | (Opcode & G7NIC_CQE_OPCODE_MASK);
}
inline ULONG G7CqeQpId(const UCHAR* Cqe) { return G7GetBe32(Cqe + G7NIC_CQE_HEADER) >> G7NIC_CQE_QPID_SHIFT; }
inline ULONG G7CqeStatus(const UCHAR* Cqe)
{
    return G7GetBe32(Cqe + G7NIC_CQE_HEADER) >> G7NIC_CQE_STATUS_SHIFT & G7NIC_CQE_STATUS_MASK;
}
inline BOOLEAN G7CqeIsSend(const UCHAR* Cqe) { return (G7GetBe32(Cqe + G7NIC_CQE_HEADER) & G7NIC_CQE_TYPE_SQ) != 0; }
inline ULONG G7CqeOpcode(const UCHAR* Cqe) { return G7GetBe32(Cqe + G7NIC_CQE_HEADER) & G7NIC_CQE_OPCODE_MASK; }
inline BOOLEAN G7CqeGen(const UCHAR* Cqe) { return (G7GetBe64(Cqe + G7NIC_CQE_TS) & G7NIC_CQE_GEN) != 0; }
inline USHORT G7CqeSqIndex(const UCHAR* Cqe)
{
    USHORT index;
    memcpy(&index, Cqe + G7NIC_CQE_SQ_INDEX, sizeof(index));
    return index;
}

// The CQ doorbell word (GTS register 0x1B004, or a user doorbell page + 0x14): cqid << 16 |
// timer index << 13 | solicited-only << 12 | CQEs consumed. Timer index 7 only returns
// consumed entries; 0-6 also arm the CQ for one notification.
inline constexpr ULONG G7NIC_CQ_GTS_CQID_SHIFT = 16;
inline constexpr ULONG G7NIC_CQ_GTS_TIMER_SHIFT = 13;
inline constexpr ULONG G7NIC_CQ_GTS_TIMER_MASK = 7;
inline constexpr ULONG G7NIC_CQ_GTS_NO_ARM = 7;
inline constexpr ULONG G7NIC_CQ_GTS_ARM_TIMER = 6;
inline constexpr ULONG G7NIC_CQ_GTS_SOLICITED = 1u << 12;
inline constexpr ULONG G7NIC_CQ_GTS_CONSUMED_MASK = 0xFFF;
inline constexpr ULONG G7CqGtsWord(ULONG CqId, ULONG Timer, BOOLEAN Solicited, ULONG Consumed)
{
    return CqId << G7NIC_CQ_GTS_CQID_SHIFT | (Timer & G7NIC_CQ_GTS_TIMER_MASK) << G7NIC_CQ_GTS_TIMER_SHIFT |
           (Solicited ? G7NIC_CQ_GTS_SOLICITED : 0) | (Consumed & G7NIC_CQ_GTS_CONSUMED_MASK);
}

// The user doorbell densities: queues per 4 KB doorbell page is 1 << (the physical
// function's nibble of the register), for work queues and for CQs.
inline constexpr ULONG G7NIC_REG_USER_DB_DENSITY = 0x1010;
inline constexpr ULONG G7NIC_REG_USER_CQ_DENSITY = 0x10F4;
// The same densities for the adapter's virtual functions: the log2 in bits 16..19.
inline constexpr ULONG G7NIC_REG_VF_USER_DB_DENSITY = 0x1014;
inline constexpr ULONG G7NIC_REG_VF_USER_CQ_DENSITY = 0x10F8;
inline constexpr ULONG G7NIC_VF_DENSITY_SHIFT = 16;
inline constexpr ULONG G7NIC_VF_DENSITY_MASK = 0xF;
inline constexpr ULONG G7NIC_DB_SEGMENT_SIZE = 128;

// ---------------------------------------------------------------------------
// Send- and receive-queue work requests. A request starts on a 64-byte unit; its data
// areas may wrap at the ring end.

inline constexpr ULONG G7NIC_SQ_SLOT_SIZE = 320;  // five units per SQ entry
inline constexpr ULONG G7NIC_RQ_SLOT_SIZE = 128;  // two units per RQ entry
inline constexpr ULONG G7NIC_WQ_UNIT = 64;
// Header (8 bytes).
inline constexpr ULONG G7NIC_SQWR_OPCODE = 0;  // u8
inline constexpr ULONG G7NIC_SQWR_FLAGS = 1;   // u8
inline constexpr ULONG G7NIC_SQWR_INDEX = 2;   // u16, host order: the SQ (or RQ) index
inline constexpr ULONG G7NIC_SQWR_LEN16 = 7;   // u8
inline constexpr ULONG G7NIC_SQWR_HEADER_SIZE = 8;
inline constexpr UCHAR G7NIC_SQWR_OP_WRITE = 0x14;
inline constexpr UCHAR G7NIC_SQWR_OP_SEND = 0x15;
inline constexpr UCHAR G7NIC_SQWR_OP_READ = 0x16;
inline constexpr UCHAR G7NIC_RQWR_OP_RECV = 0x17;
inline constexpr UCHAR G7NIC_SQWR_OP_FAST_REG = 0x19;
inline constexpr UCHAR G7NIC_SQWR_OP_LOCAL_INV = 0x1A;
inline constexpr UCHAR G7NIC_SQWR_SIGNALED = 0x01;
inline constexpr UCHAR G7NIC_SQWR_SOLICITED = 0x04;
inline constexpr UCHAR G7NIC_SQWR_READ_FENCE = 0x08;
inline constexpr UCHAR G7NIC_SQWR_LOCAL_FENCE = 0x10;
inline constexpr UCHAR G7NIC_SQWR_READ_INVALIDATE = 0x20;
// Data descriptors.
inline constexpr UCHAR G7NIC_DESC_IMMEDIATE = 0x81;  // 4..7 length, data from 8, padded to 16
inline constexpr UCHAR G7NIC_DESC_DSGL = 0x82;       // 2..3 count 1, 4..7 length, 8..15 bus address
inline constexpr UCHAR G7NIC_DESC_ISGL = 0x83;       // 2..3 count, entries from 8, then 8 zero bytes
inline constexpr ULONG G7NIC_DESC_COUNT = 2;         // u16
inline constexpr ULONG G7NIC_DESC_LENGTH = 4;        // u32
inline constexpr ULONG G7NIC_DESC_HEADER_SIZE = 8;
inline constexpr ULONG G7NIC_DESC_DSGL_ADDR = 8;     // u64
inline constexpr ULONG G7NIC_ISGL_ENTRY_SIZE = 16;   // key, length, address
inline constexpr ULONG G7NIC_ISGL_KEY = 0;
inline constexpr ULONG G7NIC_ISGL_LEN = 4;
inline constexpr ULONG G7NIC_ISGL_ADDR = 8;
inline constexpr ULONG G7NIC_SQ_MAX_SGE = 17;
inline constexpr ULONG G7NIC_RQ_MAX_SGE = 4;
inline constexpr ULONG G7NIC_MAX_INLINE = 280;
// SEND.
inline constexpr ULONG G7NIC_SEND_OP = 8;          // u32: 3 send, 4 with invalidate, 5 with SE, 6 both
inline constexpr ULONG G7NIC_SEND_INV_STAG = 12;   // u32
inline constexpr ULONG G7NIC_SEND_PLEN = 16;       // u32
inline constexpr ULONG G7NIC_SQWR_DESC = 32;       // SEND and WRITE: the data descriptor
// WRITE.
inline constexpr ULONG G7NIC_WRITE_PLEN = 16;      // u32
inline constexpr ULONG G7NIC_WRITE_STAG = 20;      // u32: remote key
inline constexpr ULONG G7NIC_WRITE_TO = 24;        // u64: remote address
// READ (3 units).
inline constexpr ULONG G7NIC_READ_SIZE = 48;
inline constexpr ULONG G7NIC_READ_LOCAL_STAG = 16;  // u32
inline constexpr ULONG G7NIC_READ_LOCAL_TO = 20;    // u64 (high, low)
inline constexpr ULONG G7NIC_READ_LEN = 28;         // u32
inline constexpr ULONG G7NIC_READ_REMOTE_STAG = 32;  // u32
inline constexpr ULONG G7NIC_READ_REMOTE_TO = 36;    // u64 (high, low)
inline constexpr ULONG G7NIC_READ_ZERO_LENGTH_STAG = 2;
// LOCAL_INV (1 unit).
inline constexpr ULONG G7NIC_LOCAL_INV_SIZE = 16;
inline constexpr ULONG G7NIC_LOCAL_INV_STAG = 12;  // u32
// FAST_REG: the page list at 32 (an immediate descriptor with the list, or a DSGL).
inline constexpr ULONG G7NIC_FAST_REG_PAGE_CODE = 9;   // u8: log2(page size) - 12
inline constexpr ULONG G7NIC_FAST_REG_ADDR_TYPE = 10;  // u8: 1
inline constexpr ULONG G7NIC_FAST_REG_PERMS = 11;      // u8, in the request's own order (below)
inline constexpr ULONG G7NIC_FAST_REG_STAG = 12;       // u32
inline constexpr ULONG G7NIC_FAST_REG_LEN = 20;        // u32
inline constexpr ULONG G7NIC_FAST_REG_VA = 24;         // u64 (high, low)
inline constexpr ULONG G7NIC_FAST_REG_PAGE_LIST = 32;
inline constexpr ULONG G7NIC_FAST_REG_FIXED_SIZE = 32;
// FAST_REG permissions: unlike the TPT's, local read is bit 2 and local write bit 3.
inline constexpr UCHAR G7NIC_FR_PERM_REMOTE_WRITE = 0x1;
inline constexpr UCHAR G7NIC_FR_PERM_REMOTE_READ = 0x2;
inline constexpr UCHAR G7NIC_FR_PERM_LOCAL_READ = 0x4;
inline constexpr UCHAR G7NIC_FR_PERM_LOCAL_WRITE = 0x8;
inline constexpr ULONG G7FastRegPermsToTpt(UCHAR Perms)
{
    return (Perms & 3u) | ((Perms & G7NIC_FR_PERM_LOCAL_READ) ? G7NIC_TPT_PERM_LOCAL_READ : 0u) |
           ((Perms & G7NIC_FR_PERM_LOCAL_WRITE) ? G7NIC_TPT_PERM_LOCAL_WRITE : 0u);
}
static_assert(G7FastRegPermsToTpt(G7NIC_FR_PERM_LOCAL_READ) == G7NIC_TPT_PERM_LOCAL_READ);
static_assert(G7FastRegPermsToTpt(G7NIC_FR_PERM_LOCAL_WRITE) == G7NIC_TPT_PERM_LOCAL_WRITE);
static_assert(G7NIC_READ_REMOTE_TO + 8 + 4 == G7NIC_READ_SIZE);
// RECV: the ISGL at 8; length in units = SGEs + 1.
inline constexpr ULONG G7NIC_RECV_ISGL = 8;

// ---------------------------------------------------------------------------
// Raw Ethernet queues through the firmware mailbox: the ingress command (0x10) and the
// Ethernet egress command (0x12) of g7_formats.h in the raw forms below, and the
// firmware-parameter write (0x08) that names a raw transmit queue's completion queue.

inline constexpr UCHAR G7NIC_FW_OP_PARAMS = 0x08;
inline constexpr ULONG G7NIC_FW_PARAMS_CMD_SIZE = 64;  // sent as 64 bytes, length 3 units
inline constexpr ULONG G7NIC_FW_PARAMS_LEN16 = 3;
inline constexpr ULONG G7NIC_FW_PARAMS_FIRST = 8;      // u32 id, u32 value pairs
inline constexpr ULONG G7NIC_FW_PARAM_EQ_CMPL_IQ = 0x04110000;  // | egress queue id
inline constexpr ULONG G7NIC_FW_IQ_RAW_FL_SETTINGS = 0x09001845;  // | 2 for a packed free list
inline constexpr USHORT G7NIC_FW_IQ_RAW_FETCH_G7G8 = 0x0130;
inline constexpr USHORT G7NIC_FW_IQ_RAW_FETCH_G9 = 0x0120;
inline constexpr ULONG G7NIC_FW_EQ_RAW_UPDATE = 1u << 22;  // | channel << 16 | ingress queue
