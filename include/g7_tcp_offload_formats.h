// The offloaded-TCP messages between the iWARP provider and the adapter's offload
// engine: the connection CPLs the driver sends (opens, accepts, data, credits, closes,
// aborts) and the ones the adapter answers with, as big-endian byte layouts. Offsets
// count from the start of the work request (requests) or of the CPL (replies).
#pragma once

#include "g7_formats.h"

// --- Work requests the driver sends for a connection.
inline constexpr UCHAR G7NIC_WR_OP_FLOWC = 0x0A;
inline constexpr UCHAR G7NIC_WR_OP_OFLD_TX_DATA = 0x0B;
inline constexpr UCHAR G7NIC_WR_OP_OFLD_CONNECTION = 0x2F;

// CPL opcodes of requests (inside a TP work request, at byte 16).
inline constexpr UCHAR G7NIC_CPL_PASS_ACCEPT_RPL = 0x02;
inline constexpr UCHAR G7NIC_CPL_ACT_OPEN_REQ = 0x03;
inline constexpr UCHAR G7NIC_CPL_SET_TCB_FIELD = 0x05;
inline constexpr UCHAR G7NIC_CPL_CLOSE_CON_REQ = 0x08;
inline constexpr UCHAR G7NIC_CPL_ABORT_REQ = 0x0A;
inline constexpr UCHAR G7NIC_CPL_ABORT_RPL = 0x0B;
inline constexpr UCHAR G7NIC_CPL_RX_DATA_ACK = 0x0D;
inline constexpr UCHAR G7NIC_CPL_ACT_OPEN_REQ6 = 0x83;
// CPL opcodes of the adapter's answers.
inline constexpr UCHAR G7NIC_CPL_ACT_ESTABLISH = 0x40;
inline constexpr UCHAR G7NIC_CPL_PASS_ESTABLISH = 0x41;
inline constexpr UCHAR G7NIC_CPL_PASS_ACCEPT_REQ = 0x44;

// ACT_OPEN_REQ (IPv4) / ACT_OPEN_REQ6: the message sizes by chip (G7, G8, G9).
inline constexpr ULONG G7NIC_ACT_OPEN_REQ_SIZE[3] = {48, 56, 64};
inline constexpr ULONG G7NIC_ACT_OPEN_REQ6_SIZE[3] = {72, 80, 88};
inline constexpr ULONG G7NIC_ACT_OPEN_ATID_WORD = 16;  // (op << 24) | (rss_qid << 14) | atid
inline constexpr ULONG G7NIC_ACT_OPEN_ATID_MASK = 0x3FFF;
inline constexpr ULONG G7NIC_ACT_OPEN_QUEUE_SHIFT = 14;
inline constexpr ULONG G7NIC_ACT_OPEN_QUEUE_MASK = 0x3FF;
inline constexpr ULONG G7NIC_ACT_OPEN_LOCAL_PORT = 20;
inline constexpr ULONG G7NIC_ACT_OPEN_PEER_PORT = 22;
inline constexpr ULONG G7NIC_ACT_OPEN_LOCAL_IP = 24;
inline constexpr ULONG G7NIC_ACT_OPEN_PEER_IP = 28;   // IPv6: 40
inline constexpr ULONG G7NIC_ACT_OPEN6_PEER_IP = 40;
inline constexpr ULONG G7NIC_ACT_OPEN_OPT0 = 32;      // IPv6: 56
inline constexpr ULONG G7NIC_ACT_OPEN6_OPT0 = 56;
inline constexpr ULONG G7NIC_ACT_OPEN_ISS = 40;       // G8, G9; IPv6: 64
inline constexpr ULONG G7NIC_ACT_OPEN6_ISS = 64;
inline constexpr ULONG G7NIC_ACT_OPEN_OPT2 = 44;      // G8, G9; IPv6: 68
inline constexpr ULONG G7NIC_ACT_OPEN6_OPT2 = 68;

// opt_word0 fields (64 bits).
inline constexpr int G7NIC_OPT0_MTU_INDEX_SHIFT = 60;
inline constexpr int G7NIC_OPT0_WSCALE_SHIFT = 50;
inline constexpr ULONG G7NIC_OPT0_WSCALE_MASK = 0xF;
inline constexpr int G7NIC_OPT0_L2T_SHIFT = 36;
inline constexpr ULONG G7NIC_OPT0_L2T_MASK = 0xFFF;
inline constexpr int G7NIC_OPT0_RCV_BUF_SHIFT = 12;  // in KB
inline constexpr ULONG G7NIC_OPT0_RCV_BUF_MASK = 0x3FF;
inline constexpr ULONG G7NIC_OPT0_TX_CHAN_MASK = 3;
// opt_word2 bits (32 bits).
inline constexpr ULONG G7NIC_OPT2_SACK = 1u << 30;
inline constexpr ULONG G7NIC_OPT2_TIMESTAMPS = 1u << 29;
inline constexpr ULONG G7NIC_OPT2_WSCALE = 1u << 28;
inline constexpr ULONG G7NIC_OPT2_DRIVER_ISS = 1u << 18;
inline constexpr ULONG G7NIC_OPT2_QUEUE_MASK = 0x3FF;

// OFLD_CONNECTION_WR (0x2F, 128 bytes): the firmware's offload-connection request of
// filter mode. Active: @36 filter tuple (low 32 bits), @44 local port, @46 peer port, @48
// peer IPv4 address, @52 local IPv4 address, @80 0x20000000 | atid, @96 opt_word0, @104
// opt_word2. Passive: word 0 also asks for completion (0x00200000); @8 the driver's
// 64-bit cookie (host order), ports and addresses as active, @80 ((0x30 | the SYN's
// window scale) << 24) | stid, @86 the SYN's window, @88 the SYN's sequence number + 1,
// @104 the ingress queue.
inline constexpr ULONG G7NIC_OFLD_CONNECTION_SIZE = 128;
inline constexpr ULONG G7NIC_OFLD_CONN_COOKIE = 8;
inline constexpr ULONG G7NIC_OFLD_CONN_LOCAL_PORT = 44;
inline constexpr ULONG G7NIC_OFLD_CONN_PEER_PORT = 46;
inline constexpr ULONG G7NIC_OFLD_CONN_PEER_IP = 48;
inline constexpr ULONG G7NIC_OFLD_CONN_LOCAL_IP = 52;
inline constexpr ULONG G7NIC_OFLD_CONN_ID = 80;
// The word at 80's top nibble tells the two apart: 2 active, 3 passive.
inline constexpr ULONG G7NIC_OFLD_CONN_KIND_MASK = 0xF0000000;
inline constexpr ULONG G7NIC_OFLD_CONN_ACTIVE = 0x20000000;
inline constexpr ULONG G7NIC_OFLD_CONN_PASSIVE_WSCALE_SHIFT = 24;
inline constexpr ULONG G7NIC_OFLD_CONN_SYN_WINDOW = 86;
inline constexpr ULONG G7NIC_OFLD_CONN_SYN_SEQ = 88;
inline constexpr ULONG G7NIC_OFLD_CONN_OPT0 = 96;
inline constexpr ULONG G7NIC_OFLD_CONN_OPT2 = 104;  // active; passive: the ingress queue
// FW6_MSG type 3, the firmware's answer: payload from byte 8: the cookie (8 bytes), the
// tid (passive) or atid (active) at 16, the connection state at 20 (2 active, 3
// passive), the status at 21.
inline constexpr ULONG G7NIC_FW6_OFLD_CONN_SIZE = 24;
inline constexpr ULONG G7NIC_FW6_OFLD_CONN_COOKIE = 8;
inline constexpr ULONG G7NIC_FW6_OFLD_CONN_TID = 16;
inline constexpr ULONG G7NIC_FW6_OFLD_CONN_STATE = 20;
inline constexpr ULONG G7NIC_FW6_OFLD_CONN_STATUS = 21;
inline constexpr UCHAR G7NIC_OFLD_CONN_STATE_ACTIVE = 2;
inline constexpr UCHAR G7NIC_OFLD_CONN_STATE_PASSIVE = 3;

// ACT_OPEN_RPL (0x25): tid in the leading word; bytes 4..7: atid in bits 21..8, status.
inline constexpr ULONG G7NIC_ACT_OPEN_RPL_SIZE = 8;
inline constexpr ULONG G7NIC_ACT_OPEN_RPL_WORD = 4;
inline constexpr UCHAR G7NIC_OPEN_STATUS_NO_RESOURCES = 3;
inline constexpr UCHAR G7NIC_OPEN_STATUS_RESET = 20;
inline constexpr UCHAR G7NIC_OPEN_STATUS_IN_USE = 22;
inline constexpr UCHAR G7NIC_OPEN_STATUS_NO_ANSWER = 30;
// ACT_ESTABLISH (0x40) and PASS_ESTABLISH (0x41): 24 bytes.
inline constexpr ULONG G7NIC_ESTABLISH_SIZE = 24;
inline constexpr ULONG G7NIC_ESTABLISH_ATID = 8;      // ACT_ESTABLISH: bits 13..0
inline constexpr ULONG G7NIC_ESTABLISH_TCP_OPT = 14;  // bits 15..12 MSS index, bit 7 timestamps
inline constexpr ULONG G7NIC_ESTABLISH_SND_ISN = 16;
inline constexpr ULONG G7NIC_ESTABLISH_RCV_ISN = 20;
inline constexpr USHORT G7NIC_TCP_OPT_TIMESTAMPS = 0x80;

// PASS_ACCEPT_REQ (0x44): 24 bytes, then the SYN's Ethernet, IP and TCP headers.
inline constexpr ULONG G7NIC_PASS_ACCEPT_REQ_SIZE = 24;
inline constexpr ULONG G7NIC_PASS_ACCEPT_HDR_LENGTHS = 8;
inline constexpr ULONG G7NIC_PASS_ACCEPT_STID = 16;  // (tos << 24) | stid
inline constexpr ULONG G7NIC_PASS_ACCEPT_MSS = 20;
inline constexpr ULONG G7NIC_PASS_ACCEPT_WSCALE = 22;
inline constexpr ULONG G7NIC_PASS_ACCEPT_SYN_FLAGS = 23;
inline constexpr UCHAR G7NIC_PASS_ACCEPT_SYN_TS = 0x80;
inline constexpr UCHAR G7NIC_PASS_ACCEPT_SYN_SACK = 0x40;
inline ULONG G7PassAcceptHeaderLengths(bool G9, ULONG EthLength, ULONG IpLength)
{
    return G9 ? EthLength << 24 | IpLength << 14 : EthLength << 26 | IpLength << 16;
}
// PASS_ACCEPT_RPL (0x02): 48 bytes; opt_word2 at 20, opt_word0 at 24, the ISS at 32.
inline constexpr ULONG G7NIC_PASS_ACCEPT_RPL_SIZE = 48;
inline constexpr ULONG G7NIC_PASS_ACCEPT_RPL_OPT2 = 20;
inline constexpr ULONG G7NIC_PASS_ACCEPT_RPL_OPT0 = 24;
inline constexpr ULONG G7NIC_PASS_ACCEPT_RPL_ISS = 32;

// FLOWC_WR (0x0A): word 0 (op << 24) | parameter count, word 1 (tid << 8) | len16, then
// 8-byte parameters {mnemonic, 3 zero bytes, value}.
inline constexpr ULONG G7NIC_FLOWC_SIZE = 80;
inline constexpr ULONG G7NIC_FLOWC_PARAMS = 8;
inline constexpr UCHAR G7NIC_FLOWC_IQ = 3;
inline constexpr UCHAR G7NIC_FLOWC_SND_SEQ = 4;
inline constexpr UCHAR G7NIC_FLOWC_RCV_SEQ = 5;
inline constexpr UCHAR G7NIC_FLOWC_SND_WIN = 6;
inline constexpr UCHAR G7NIC_FLOWC_MSS = 7;

// OFLD_TX_DATA_WR (0x0B): word 0 (op << 24) | 0x00200000 | L, word 1 (tid << 8) | len16,
// word 2 L, word 3 flags; the L payload bytes from 16.
inline constexpr ULONG G7NIC_TX_DATA_LENGTH_MASK = 0xFFFF;
inline constexpr ULONG G7NIC_TX_DATA_PLEN = 8;

// CLOSE_CON_REQ (0x08), ABORT_REQ (0x0A), ABORT_RPL (0x0B): 32 bytes; the abort's
// command byte at 25 (0: send a reset, 1: none).
inline constexpr ULONG G7NIC_CLOSE_ABORT_SIZE = 32;
inline constexpr ULONG G7NIC_ABORT_CMD = 25;
inline constexpr UCHAR G7NIC_ABORT_CMD_RST = 0;
inline constexpr UCHAR G7NIC_ABORT_CMD_NO_RST = 1;
// RX_DATA_ACK (0x0D): 24 bytes; the credit word at 20.
inline constexpr ULONG G7NIC_RX_DATA_ACK_SIZE = 24;
inline constexpr ULONG G7NIC_RX_DATA_ACK_WORD = 20;
inline constexpr ULONG G7NIC_RX_DATA_ACK_CREDITS_MASK = 0x0FFFFFFF;
// SET_TCB_FIELD (0x05): 40 bytes; @20 (no reply << 15) | reply queue, @22 word index,
// @24 mask, @32 value. SET_TCB_RPL's status at byte 7.
inline constexpr ULONG G7NIC_SET_TCB_FIELD_SIZE = 40;
inline constexpr ULONG G7NIC_SET_TCB_FIELD_QUEUE = 20;
inline constexpr USHORT G7NIC_SET_TCB_FIELD_NO_REPLY = 0x8000;
inline constexpr USHORT G7NIC_SET_TCB_FIELD_QUEUE_MASK = 0x7FFF;
inline constexpr ULONG G7NIC_SET_TCB_FIELD_WORD = 22;  // u16: bits 4..0 the word index
inline constexpr USHORT G7NIC_SET_TCB_FIELD_WORD_MASK = 0x1F;
inline constexpr ULONG G7NIC_SET_TCB_FIELD_MASK = 24;   // u64
inline constexpr ULONG G7NIC_SET_TCB_FIELD_VALUE = 32;  // u64
// TCB word 3's low 10 bits: the ingress queue the connection's messages go to.
inline constexpr ULONG G7NIC_TCB_WORD_INGRESS = 3;
inline constexpr ULONG64 G7NIC_TCB_INGRESS_MASK = 0x3FF;

// Answers of the adapter with no more than the tid: PEER_CLOSE, CLOSE_CON_RPL,
// ABORT_RPL_RSS, ABORT_REQ_RSS (status at 7), SET_TCB_RPL (status at 7).
inline constexpr ULONG G7NIC_TID_CPL_SIZE = 8;
inline constexpr ULONG G7NIC_TID_CPL_STATUS = 7;
// RX_DATA (0x39): 16 bytes, the data behind; @6 length, @8 sequence number of the first
// byte, @15 status.
inline constexpr ULONG G7NIC_RX_DATA_SIZE = 16;
inline constexpr ULONG G7NIC_RX_DATA_LENGTH = 6;
inline constexpr ULONG G7NIC_RX_DATA_SEQ = 8;
inline constexpr ULONG G7NIC_RX_DATA_STATUS = 15;
// FW4_ACK (0xC3): 16 bytes; @4 the credits (16-byte units) the acknowledged data
// returns, @8 the sequence number acknowledged.
inline constexpr ULONG G7NIC_FW4_ACK_SIZE = 16;
inline constexpr ULONG G7NIC_FW4_ACK_CREDITS = 4;
inline constexpr ULONG G7NIC_FW4_ACK_SEQ = 8;
