// The adapter's byte formats, shared by the driver and the simulated adapter so the two
// can never disagree on a layout: the firmware mailbox's queue commands and parameter
// ids, the 64-byte entries the adapter writes into ingress rings and the CPL messages
// they carry, free-list entries, and the words written to the doorbells. Every
// multi-byte field is big-endian; the helpers below are the only way to touch one.
#pragma once

#include <wdm.h>

// ---------------------------------------------------------------------------
// Byte order.

inline USHORT G7GetBe16(const UCHAR* p) { return (USHORT)(p[0] << 8 | p[1]); }
inline ULONG G7GetBe32(const UCHAR* p)
{
    return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | (ULONG)p[3];
}
inline ULONG64 G7GetBe64(const UCHAR* p) { return (ULONG64)G7GetBe32(p) << 32 | G7GetBe32(p + 4); }
inline void G7PutBe16(PUCHAR p, USHORT v)
{
    p[0] = (UCHAR)(v >> 8);
    p[1] = (UCHAR)v;
}
inline void G7PutBe32(PUCHAR p, ULONG v)
{
    G7PutBe16(p, (USHORT)(v >> 16));
    G7PutBe16(p + 2, (USHORT)v);
}
inline void G7PutBe64(PUCHAR p, ULONG64 v)
{
    G7PutBe32(p, (ULONG)(v >> 32));
    G7PutBe32(p + 4, (ULONG)v);
}

// ---------------------------------------------------------------------------
// Mailbox queue commands. The firmware answers in the command's own layout.

inline constexpr ULONG G7NIC_FW_INGRESS_CMD_SIZE = 64;
inline constexpr ULONG G7NIC_FW_ETH_EGRESS_CMD_SIZE = 48;
inline constexpr ULONG G7NIC_FW_SHORT_EGRESS_CMD_SIZE = 32;  // control and offload

inline constexpr UCHAR G7NIC_FW_OP_INGRESS = 0x10;
inline constexpr UCHAR G7NIC_FW_OP_ETH_EGRESS = 0x12;
inline constexpr UCHAR G7NIC_FW_OP_CTRL_EGRESS = 0x13;
inline constexpr UCHAR G7NIC_FW_OP_OFLD_EGRESS = 0x21;

// Header: word 0 = opcode << 24 | flags | PF << 8 | VF; word 1 = action | length / 16.
inline constexpr ULONG G7NIC_FW_CMD_WORD0 = 0x00;
inline constexpr ULONG G7NIC_FW_CMD_WORD1 = 0x04;
inline constexpr ULONG G7NIC_FW_CMD_FLAGS_MASK = 0x00ff0000;
inline constexpr ULONG G7NIC_FW_CMD_REQUEST = 0x00800000;
inline constexpr ULONG G7NIC_FW_CMD_WRITE = 0x00200000;
inline constexpr ULONG G7NIC_FW_CMD_EXEC = 0x00100000;
inline constexpr ULONG G7NIC_FW_CMD_ACTION_MASK = 0xff000000;
inline constexpr ULONG G7NIC_FW_CMD_LEN16_MASK = 0x000000ff;
inline constexpr ULONG G7NIC_FW_ACT_ALLOC = 0x80000000;
inline constexpr ULONG G7NIC_FW_ACT_FREE = 0x40000000;
inline constexpr ULONG G7NIC_FW_ACT_START = 0x10000000;
inline constexpr ULONG G7NIC_FW_ACT_STOP = 0x08000000;

inline void G7FwPutCmdHeader(PUCHAR Command, UCHAR Opcode, ULONG Flags, ULONG Pf, ULONG Action, ULONG Length)
{
    G7PutBe32(Command + G7NIC_FW_CMD_WORD0, (ULONG)Opcode << 24 | Flags | (Pf & 0xFF) << 8);
    G7PutBe32(Command + G7NIC_FW_CMD_WORD1, Action | Length / 16);
}
inline UCHAR G7FwCmdOpcode(const UCHAR* Command) { return Command[G7NIC_FW_CMD_WORD0]; }
inline ULONG G7FwCmdFlags(const UCHAR* Command)
{
    return G7GetBe32(Command + G7NIC_FW_CMD_WORD0) & G7NIC_FW_CMD_FLAGS_MASK;
}
inline ULONG G7FwCmdPf(const UCHAR* Command) { return Command[G7NIC_FW_CMD_WORD0 + 2]; }
inline ULONG G7FwCmdVf(const UCHAR* Command) { return Command[G7NIC_FW_CMD_WORD0 + 3]; }
inline ULONG G7FwCmdAction(const UCHAR* Command)
{
    return G7GetBe32(Command + G7NIC_FW_CMD_WORD1) & G7NIC_FW_CMD_ACTION_MASK;
}
inline ULONG G7FwCmdLen16(const UCHAR* Command)
{
    return G7GetBe32(Command + G7NIC_FW_CMD_WORD1) & G7NIC_FW_CMD_LEN16_MASK;
}

// The ingress command (64 bytes). Ids are answered; the queue id names the queue in stop
// and free, with 0xffff for "no free list".
inline constexpr ULONG G7NIC_FW_IQ_ABS_ID = 0x08;     // u16
inline constexpr ULONG G7NIC_FW_IQ_ID = 0x0a;         // u16
inline constexpr ULONG G7NIC_FW_IQ_FL0_ID = 0x0c;     // u16
inline constexpr ULONG G7NIC_FW_IQ_FL1_ID = 0x0e;     // u16
inline constexpr ULONG G7NIC_FW_IQ_INTERRUPT = 0x10;  // u32: VI << 16 | bits | interrupt index
inline constexpr ULONG G7NIC_FW_IQ_GEOMETRY = 0x14;   // u16: (channel | 4) << 12 | log2(entry size) - 4
inline constexpr ULONG G7NIC_FW_IQ_COUNT = 0x16;      // u16: entries
inline constexpr ULONG G7NIC_FW_IQ_RING = 0x18;       // u64: ring bus address
inline constexpr ULONG G7NIC_FW_IQ_FL0 = 0x20;        // the free-list blocks, one per list
inline constexpr ULONG G7NIC_FW_IQ_FL_STRIDE = 0x10;
inline constexpr USHORT G7NIC_FW_NO_FREE_LIST = 0xffff;
// Within a free-list block.
inline constexpr ULONG G7NIC_FW_FL_SETTINGS = 0x00;  // u32
inline constexpr ULONG G7NIC_FW_FL_FETCH = 0x04;     // u16
inline constexpr ULONG G7NIC_FW_FL_UNITS = 0x06;     // u16: 64-byte units (8 entries) + 1 status page
inline constexpr ULONG G7NIC_FW_FL_RING = 0x08;      // u64
static_assert(G7NIC_FW_IQ_RING + 8 == G7NIC_FW_IQ_FL0);
static_assert(G7NIC_FW_IQ_FL0 + 2 * G7NIC_FW_IQ_FL_STRIDE == G7NIC_FW_INGRESS_CMD_SIZE);
static_assert(G7NIC_FW_FL_RING + 8 == G7NIC_FW_IQ_FL_STRIDE);

// Ingress interrupt word.
inline constexpr ULONG G7NIC_FW_IQ_VI_SHIFT = 16;
inline constexpr ULONG G7NIC_FW_IQ_VI_MASK = 0xfff;
inline constexpr ULONG G7NIC_FW_IQ_FORWARDED = 0x00008000;
inline constexpr ULONG G7NIC_FW_IQ_ALWAYS = 0x00001000;
inline constexpr ULONG G7NIC_FW_IQ_VF_EVENT_QUEUE = 0x10000000;
inline constexpr ULONG G7NIC_FW_IQ_INTERRUPT_INDEX_MASK = 0xfff;
// Ingress geometry word.
inline constexpr ULONG G7NIC_FW_IQ_CHANNEL_SHIFT = 12;
inline constexpr ULONG G7NIC_FW_IQ_CHANNEL_VALID = 4;
// Bits 2-0: the entry size code (2: 64 bytes); bit 3 is set by the raw queues' form.
inline constexpr ULONG G7NIC_FW_IQ_ENTRY_SIZE_MASK = 0x7;

// Free-list settings word.
inline constexpr ULONG G7NIC_FW_FL_TYPE_ETHERNET = 0x09000000;
inline constexpr ULONG G7NIC_FW_FL_TYPE_OFFLOAD = 0x0a000000;
inline constexpr ULONG G7NIC_FW_FL_CONGESTION = 0x00000801;
inline constexpr ULONG G7NIC_FW_FL_CONGESTION_MAP_SHIFT = 20;
inline constexpr ULONG G7NIC_FW_FL_ALWAYS = 0x00000004;
inline constexpr ULONG G7NIC_FW_FL_HEADER_SPLIT = 0x10000000;
inline constexpr USHORT G7NIC_FW_FL_FETCH_G7G8 = 0x01b0;
inline constexpr USHORT G7NIC_FW_FL_FETCH_G9 = 0x0120;

// The egress commands (Ethernet 48 bytes, control and offload 32).
inline constexpr ULONG G7NIC_FW_EQ_ID = 0x08;        // u32, low 20 bits; the control queue's completion queue << 20
inline constexpr ULONG G7NIC_FW_EQ_ABS_ID = 0x0c;    // u32, low 20 bits
inline constexpr ULONG G7NIC_FW_EQ_UPDATE = 0x10;    // u32: kind | channel << 16 | update ingress queue
inline constexpr ULONG G7NIC_FW_EQ_GEOMETRY = 0x14;  // u32: kind | entries + status page
inline constexpr ULONG G7NIC_FW_EQ_RING = 0x18;      // u64
inline constexpr ULONG G7NIC_FW_EQ_VI = 0x20;        // u32, Ethernet only: bits | VI << 16
static_assert(G7NIC_FW_EQ_VI + 4 <= G7NIC_FW_ETH_EGRESS_CMD_SIZE);
static_assert(G7NIC_FW_EQ_RING + 8 == G7NIC_FW_SHORT_EGRESS_CMD_SIZE);
inline constexpr ULONG G7NIC_FW_QUEUE_ID_MASK = 0xFFFFF;
inline constexpr ULONG G7NIC_FW_EQ_COMPLETION_SHIFT = 20;
inline constexpr ULONG G7NIC_FW_EQ_CHANNEL_SHIFT = 16;
inline constexpr ULONG G7NIC_FW_EQ_CHANNEL_MASK = 0xf;
inline constexpr ULONG G7NIC_FW_EQ_UPDATE_QUEUE_MASK = 0xffff;
inline constexpr ULONG G7NIC_FW_EQ_UNITS_MASK = 0xffff;
inline constexpr ULONG G7NIC_FW_EQ_ETH_UPDATE = 0x00300000;
inline constexpr ULONG G7NIC_FW_EQ_NVGRE_UPDATE = 0x00200000;
inline constexpr ULONG G7NIC_FW_EQ_SHORT_UPDATE = 0x00700000;
inline constexpr ULONG G7NIC_FW_EQ_ETH_GEOMETRY = 0x01350000;
inline constexpr ULONG G7NIC_FW_EQ_SHORT_GEOMETRY = 0x013d0000;
inline constexpr ULONG G7NIC_FW_EQ_ETH_VI = 0xc0000000;
inline constexpr ULONG G7NIC_FW_EQ_VI_SHIFT = 16;
inline constexpr ULONG G7NIC_FW_EQ_VI_MASK = 0xfff;

// Firmware parameter ids (bus commands 60/61).
inline constexpr ULONG G7NIC_FW_PARAM_MAX_OFLD_CONNS = 0x01020000;
inline constexpr ULONG G7NIC_FW_PARAM_IQ_PKT_CNT_IDX = 0x04010000;  // | ingress queue id; value 0-3
inline constexpr ULONG G7NIC_FW_PARAM_IQ_CONGESTION = 0x04200000;   // | ingress queue id
inline constexpr ULONG G7NIC_FW_PARAM_KIND_MASK = 0xffff0000;
inline constexpr ULONG G7NIC_FW_PARAM_QUEUE_MASK = 0x0000ffff;
// Congestion parameter values.
inline constexpr ULONG G7NIC_FW_CONGESTION_MAP_ZERO = 0x00080000;
inline constexpr ULONG G7NIC_FW_CONGESTION_CHANNELS = 0x00100000;

// ---------------------------------------------------------------------------
// Ingress-ring entries (64 bytes): the CPL opcode in byte 0, the message from byte 8,
// for free-list entries the length word at 52, the control byte at 56 (generation in
// bit 7, type in bits 5-4).

inline constexpr ULONG G7NIC_RSP_ENTRY_SIZE = 64;
inline constexpr ULONG G7NIC_RSP_OPCODE = 0;
inline constexpr ULONG G7NIC_RSP_PAYLOAD = 8;
inline constexpr ULONG G7NIC_RSP_FL_LENGTH = 52;  // u32: new-buffer bit | bytes
inline constexpr ULONG G7NIC_RSP_FL_NEW_BUFFER = 0x80000000;
inline constexpr ULONG G7NIC_RSP_GEN_BYTE = 56;
inline constexpr UCHAR G7NIC_RSP_GEN_BIT = 0x80;
inline constexpr UCHAR G7NIC_RSP_TYPE_MASK = 0x30;
inline constexpr UCHAR G7NIC_RSP_TYPE_FREE_LIST = 0x00;
inline constexpr UCHAR G7NIC_RSP_TYPE_CPL = 0x10;
static_assert(G7NIC_RSP_GEN_BYTE < G7NIC_RSP_ENTRY_SIZE && G7NIC_RSP_FL_LENGTH + 4 <= G7NIC_RSP_GEN_BYTE);

// CPL opcodes.
inline constexpr UCHAR G7NIC_CPL_L2T_WRITE_RPL = 0x23;
inline constexpr UCHAR G7NIC_CPL_SET_TCB_RPL = 0x3A;
inline constexpr UCHAR G7NIC_CPL_RX_PKT = 0x3B;
inline constexpr UCHAR G7NIC_CPL_SGE_EGR_UPDATE = 0xA5;
inline constexpr UCHAR G7NIC_CPL_FW4_MSG = 0xC0;
inline constexpr UCHAR G7NIC_CPL_FW6_MSG = 0xE0;

inline constexpr UCHAR G7NIC_CPL_ACT_OPEN_RPL = 0x25;
inline constexpr UCHAR G7NIC_CPL_PEER_CLOSE = 0x26;
inline constexpr UCHAR G7NIC_CPL_GET_TCB_RPL = 0x22;
inline constexpr UCHAR G7NIC_CPL_ABORT_REQ_RSS = 0x2B;
inline constexpr UCHAR G7NIC_CPL_ABORT_RPL_RSS = 0x2D;
inline constexpr UCHAR G7NIC_CPL_CLOSE_CON_RPL = 0x32;
inline constexpr UCHAR G7NIC_CPL_RX_DATA = 0x39;
inline constexpr UCHAR G7NIC_CPL_RX_DATA_DDP_COMPLETE = 0x3F;
inline constexpr UCHAR G7NIC_CPL_RX_DATA_DDP = 0x42;
inline constexpr UCHAR G7NIC_CPL_TRACE_PKT_G8 = 0x48;
inline constexpr UCHAR G7NIC_CPL_RX_MPS_PKT = 0xAF;
inline constexpr UCHAR G7NIC_CPL_FW4_ACK = 0xC3;

// Response entry: the RSS header (bytes 0-7) in front of the message; the control block
// is the entry's last 16 bytes.
inline constexpr ULONG G7NIC_RSP_HASH_TYPE = 1;  // bits 5-4 G7NIC_RSS_HASH_*, bit 6 IPv6
inline constexpr UCHAR G7NIC_RSP_HASH_TYPE_SHIFT = 4;
inline constexpr UCHAR G7NIC_RSP_HASH_TYPE_MASK = 0x30;
inline constexpr UCHAR G7NIC_RSP_HASH_IPV6 = 0x40;
inline constexpr UCHAR G7NIC_RSS_HASH_IP = 1;
inline constexpr UCHAR G7NIC_RSS_HASH_TCP = 2;
inline constexpr UCHAR G7NIC_RSS_HASH_UDP = 3;
inline constexpr ULONG G7NIC_RSP_HASH_VALUE = 4;  // u32
inline constexpr ULONG G7NIC_RSP_NOTIFY_WORD = 48;  // u32, notifications: the entry index
inline constexpr UCHAR G7NIC_RSP_TYPE_NOTIFY = 0x20;  // and 0x30
inline constexpr ULONG G7NIC_RSP_CONTROL_BLOCK_SIZE = 16;
inline constexpr ULONG G7NIC_RSP_FL_LENGTH_MASK = 0x7fffffff;

// RX_PKT and RX_MPS_PKT, at entry offsets (the CPL starts at byte 8).
inline constexpr ULONG G7NIC_RX_PKT_FLAGS = 9;  // bits 3-0 interface, 4 checksum computed, 6 VLAN out, 7 fragment
inline constexpr UCHAR G7NIC_RX_PKT_INTERFACE_MASK = 0x0f;
inline constexpr UCHAR G7NIC_RX_PKT_CSUM_CALCULATED = 0x10;
inline constexpr UCHAR G7NIC_RX_PKT_VLAN_EXTRACTED = 0x40;
inline constexpr UCHAR G7NIC_RX_PKT_IP_FRAGMENT = 0x80;
inline constexpr ULONG G7NIC_RX_PKT_LOOPBACK_INTERFACE = 4;  // interfaces 4-7
inline constexpr ULONG G7NIC_RX_PKT_VLAN_TCI = 12;  // u16
inline constexpr ULONG G7NIC_RX_PKT_LENGTH = 14;    // u16
inline constexpr ULONG G7NIC_RX_PKT_L2_INFO = 16;   // u32
inline constexpr ULONG G7NIC_RX_L2_COALESCIBLE = 1u << 27;
inline constexpr ULONG G7NIC_RX_L2_IPV6 = 1u << 25;
inline constexpr ULONG G7NIC_RX_L2_IPV4 = 1u << 24;
inline constexpr ULONG G7NIC_RX_L2_TCP = 1u << 23;
inline constexpr ULONG G7NIC_RX_L2_UDP = 1u << 22;
inline constexpr ULONG G7NIC_RX_L2_PUSH = 1u << 20;
inline constexpr ULONG G7NIC_RX_L2_CLASS_SHIFT = 17;  // bits 19-17: the destination class
inline constexpr ULONG G7NIC_RX_L2_CLASS_MASK = 7;
inline constexpr ULONG G7NIC_RX_CLASS_UNICAST = 0;
inline constexpr ULONG G7NIC_RX_CLASS_MULTICAST = 2;  // the second counter pair
inline constexpr ULONG G7NIC_RX_CLASS_BROADCAST = 6;  // the third counter pair
inline constexpr ULONG G7NIC_RX_L2_LENGTH_MASK_G7 = 0x1f;
inline constexpr ULONG G7NIC_RX_L2_LENGTH_MASK_G8 = 0x3f;
inline constexpr ULONG G7NIC_RX_L2_LENGTH_MASK_G9 = 0xff;
inline constexpr ULONG G7NIC_RX_PKT_HDR_LENGTHS = 20;  // u16: bits 15-6 IP header, 5-0 TCP header
inline constexpr ULONG G7NIC_RX_PKT_ERROR_VECTOR = 22;  // u16
inline constexpr USHORT G7NIC_RX_ERR_CSUM_L3 = 1u << 12;  // full format
inline constexpr USHORT G7NIC_RX_ERR_CSUM_L4 = 1u << 13;
inline constexpr USHORT G7NIC_RX_ERR_COMPRESSED_CSUM = 1u << 4;  // compressed format
inline constexpr USHORT G7NIC_RX_ERR_COMPRESSED_TUNNEL_MASK = 0xc0;
// The 24-byte header in front of a timestamped RX_MPS_PKT or a trace frame.
inline constexpr ULONG G7NIC_RX_MPS_HEADER_SIZE = 24;
inline constexpr ULONG G7NIC_RX_MPS_LENGTH = 6;     // u16
inline constexpr ULONG G7NIC_RX_MPS_TIMESTAMP = 8;  // u64
inline constexpr ULONG G7NIC_RX_MPS_VALID = 0x8000;  // bit 15 of the big-endian word 0

// FW4/FW6 messages: the type at byte 1; a wrapped CPL's opcode at byte 8 and its body at
// 16; a firmware reply at byte 8.
inline constexpr ULONG G7NIC_FW_MSG_TYPE = 1;
inline constexpr UCHAR G7NIC_FW4_TYPE_WRAPPED_CPL = 4;
inline constexpr UCHAR G7NIC_FW6_TYPE_CMD_REPLY = 0;
inline constexpr ULONG G7NIC_FW4_INNER_OPCODE = 8;
inline constexpr ULONG G7NIC_FW4_INNER_CPL = 16;
inline constexpr ULONG G7NIC_FW6_REPLY = 8;

// Egress update: word 0 = opcode << 24 | egress queue id; the consumer index at 4.
inline constexpr ULONG G7NIC_EGR_UPDATE_QUEUE_MASK = 0x1ffff;
inline constexpr ULONG G7NIC_EGR_UPDATE_CIDX = 4;  // u16

// Firmware port reply: the port in the low bits of byte 3, the status word at 8.
inline constexpr UCHAR G7NIC_FW_PORT_CMD = 0x1b;
inline constexpr ULONG G7NIC_PORT_REPLY_PORT = 3;
inline constexpr UCHAR G7NIC_PORT_REPLY_PORT_MASK = 0xf;
inline constexpr ULONG G7NIC_PORT_REPLY_STATUS = 8;  // u32
inline constexpr ULONG G7NIC_PORT_LINK_UP = 0x80000000;
inline constexpr ULONG G7NIC_PORT_SPEED_FIRST_BIT = 24;  // bits 24-30: 100M, 1G, 10G, 25G, 40G, 50G, 100G
inline constexpr ULONG G7NIC_PORT_SPEED_LAST_BIT = 30;
inline constexpr ULONG G7NIC_PORT_PAUSE_TX = 0x00800000;  // pause bit 1
inline constexpr ULONG G7NIC_PORT_PAUSE_RX = 0x00400000;  // pause bit 0
inline constexpr ULONG G7NIC_PORT_MODULE_MASK = 0x1f;

// ---------------------------------------------------------------------------
// Free-list entries: the buffer's bus address, big-endian; its low 4 bits select the
// buffer size.

inline constexpr ULONG G7NIC_FL_HW_ELEM_SIZE = 8;
inline constexpr ULONG64 G7NIC_FL_SIZE_INDEX_MASK = 0xf;
inline void G7PutFlEntry(PUCHAR Entry, ULONG64 BusAddress) { G7PutBe64(Entry, BusAddress); }

// A ring's last 64 bytes are the adapter's status page.
inline constexpr ULONG G7NIC_STATUS_PAGE_SIZE = 64;

// ---------------------------------------------------------------------------
// Doorbells and registers.

// Register window.
inline constexpr ULONG G7NIC_REG_HEADER_SPLIT = 0x1008;  // bits 21-20 select the header split
inline constexpr ULONG G7NIC_HEADER_SPLIT_MASK = 0x00300000;
inline constexpr ULONG G7NIC_HEADER_SPLIT_ON = 0x00100000;
inline constexpr ULONG G7NIC_REG_KERNEL_DOORBELL = 0x1B000;  // queue id << 15 | increment
inline constexpr ULONG G7NIC_REG_GTS = 0x1B004;              // ingress queue id << 16 | update word
// The adapter-memory address of the egress-context images (read through bus command 65):
// one 24-byte image per queue id; the big-endian word at +8 holds the hardware producer
// index in bits 9-24.
inline constexpr ULONG G7NIC_REG_EGRESS_CONTEXT_BASE = 0x1084;
inline constexpr ULONG G7NIC_EGRESS_CONTEXT_SIZE = 24;
inline constexpr ULONG G7NIC_EGRESS_CONTEXT_PIDX_WORD = 8;
inline constexpr ULONG G7NIC_EGRESS_CONTEXT_PIDX_SHIFT = 9;

inline constexpr ULONG G7NIC_KDB_QUEUE_SHIFT = 15;
inline constexpr ULONG G7NIC_KDB_EGRESS_INCREMENT_MASK = 0x7fff;
inline constexpr ULONG G7NIC_KDB_FL_INCREMENT_MASK = 0x3fff;
inline constexpr ULONG G7NIC_GTS_QUEUE_SHIFT = 16;
inline constexpr ULONG G7NIC_GTS_UPDATE_MASK = 0xffff;

// Offsets within a queue's user-doorbell page.
inline constexpr ULONG G7NIC_UDB_PRODUCER = 0x8;         // transmit and free-list doorbells
inline constexpr ULONG G7NIC_UDB_INGRESS_UPDATE = 0x14;  // the ingress update word

// Ingress update word: consumed entries | holdoff parameters << 12, where the holdoff
// parameters are timer index << 1 | packet-count enable.
inline constexpr ULONG G7NIC_IQ_UPDATE_CONSUMED_MASK = 0xfff;
inline constexpr ULONG G7NIC_IQ_UPDATE_HOLDOFF_SHIFT = 12;
inline constexpr ULONG G7NIC_IQ_UPDATE_COUNT_ENABLE = 0x1000;
inline constexpr ULONG G7NIC_IQ_UPDATE_TIMER_SHIFT = 13;
inline constexpr ULONG G7NIC_IQ_UPDATE_TIMER_MASK = 7;
inline constexpr ULONG G7IngressUpdateWord(ULONG Consumed, ULONG HoldoffParams)
{
    return Consumed | HoldoffParams << G7NIC_IQ_UPDATE_HOLDOFF_SHIFT;
}
inline constexpr ULONG G7KernelDoorbellWord(ULONG QueueId, ULONG Increment)
{
    return QueueId << G7NIC_KDB_QUEUE_SHIFT | Increment;
}

// ---------------------------------------------------------------------------
// Offload work requests: what the control, offload and RDMA rings carry besides
// Ethernet frames. Each starts with a 16-byte header whose byte 0 is the opcode and
// byte 7 the length in 16-byte units; the adapter takes it whole by that length.

inline constexpr ULONG G7NIC_WR_OPCODE = 0;  // u8
inline constexpr ULONG G7NIC_WR_LEN16 = 7;   // u8
inline constexpr ULONG G7NIC_WR_HEADER_SIZE = 16;
inline constexpr UCHAR G7NIC_WR_OP_FILTER = 0x02;
inline constexpr UCHAR G7NIC_WR_OP_TP = 0x05;  // one CPL message from byte 16

// A TP work request: word 0 = opcode << 24 | the CPL's length (the bytes after the
// header), word 1 = flow id << 8 | the whole request in 16-byte units, then 8 bytes 0.
inline constexpr ULONG G7NIC_TP_WR_CPL = G7NIC_WR_HEADER_SIZE;
inline void G7PutTpWrHeader(PUCHAR Wr, ULONG Length, ULONG FlowId)
{
    G7PutBe32(Wr, (ULONG)G7NIC_WR_OP_TP << 24 | (Length - G7NIC_WR_HEADER_SIZE));
    G7PutBe32(Wr + 4, FlowId << 8 | (Length + 15) / 16);
    G7PutBe64(Wr + 8, 0);
}

// The first word of a CPL message: opcode << 24 | a 24-bit tid.
inline constexpr ULONG G7NIC_CPL_TID_MASK = 0xFFFFFF;
inline ULONG G7CplWord(UCHAR Opcode, ULONG Tid) { return (ULONG)Opcode << 24 | (Tid & G7NIC_CPL_TID_MASK); }
inline ULONG G7CplTid(const UCHAR* Cpl) { return G7GetBe32(Cpl) & G7NIC_CPL_TID_MASK; }

inline constexpr UCHAR G7NIC_CPL_PASS_OPEN_REQ = 0x01;
inline constexpr UCHAR G7NIC_CPL_CLOSE_LISTSRV_REQ = 0x09;
inline constexpr UCHAR G7NIC_CPL_TID_RELEASE = 0x1A;
inline constexpr UCHAR G7NIC_CPL_PASS_OPEN_REQ6 = 0x81;
inline constexpr UCHAR G7NIC_CPL_CLOSE_LISTSRV_RPL = 0x20;
inline constexpr UCHAR G7NIC_CPL_PASS_OPEN_RPL = 0x24;

// PASS_OPEN_REQ (48 bytes) and PASS_OPEN_REQ6 (72): a listening server for a stid, with
// the addresses and ports in network order as given.
inline constexpr ULONG G7NIC_PASS_OPEN_REQ_SIZE = 48;
inline constexpr ULONG G7NIC_PASS_OPEN_REQ6_SIZE = 72;
inline constexpr ULONG G7NIC_PASS_OPEN_LOCAL_PORT = 20;  // u16
inline constexpr ULONG G7NIC_PASS_OPEN_PEER_PORT = 22;   // u16
inline constexpr ULONG G7NIC_PASS_OPEN_LOCAL_IP = 24;    // 4 or 16 bytes, then the peer's
inline constexpr ULONG G7NIC_PASS_OPEN_OPT0 = 32;        // u64; REQ6: 56
inline constexpr ULONG G7NIC_PASS_OPEN_OPT1 = 40;        // u64; REQ6: 64
inline constexpr ULONG G7NIC_PASS_OPEN6_OPT0 = 56;
inline constexpr ULONG G7NIC_PASS_OPEN6_OPT1 = 64;
// opt0: the transmit channel, and on a virtual function its MAC-address index.
inline constexpr ULONG G7NIC_OPT0_TX_CHAN_SHIFT = 2;
inline constexpr ULONG G7NIC_OPT0_MAC_INDEX_SHIFT = 28;
// opt1: the ingress queue that gets the reply (and the connection requests).
inline constexpr ULONG64 G7NIC_OPT1_PASS_OPEN = 0x00400001;
inline constexpr ULONG G7NIC_OPT1_QUEUE_SHIFT = 2;
inline constexpr ULONG G7NIC_OPT1_QUEUE_MASK = 0xFFFFF;

// CLOSE_LISTSRV_REQ (24 bytes): the reply queue at 20, bit 14 set for an IPv6 server.
inline constexpr ULONG G7NIC_CLOSE_LISTSRV_REQ_SIZE = 24;
inline constexpr ULONG G7NIC_CLOSE_LISTSRV_QUEUE = 20;  // u16
inline constexpr USHORT G7NIC_CLOSE_LISTSRV_IPV6 = 0x4000;
inline constexpr USHORT G7NIC_CLOSE_LISTSRV_QUEUE_MASK = 0x3FFF;

// TID_RELEASE (24 bytes): its flow id is the tid; no reply.
inline constexpr ULONG G7NIC_TID_RELEASE_SIZE = 24;

// The server replies (PASS_OPEN_RPL, CLOSE_LISTSRV_RPL): the stid in the first word and
// the status in byte 7 (0: done).
inline constexpr ULONG G7NIC_SERVER_RPL_SIZE = 16;
inline constexpr ULONG G7NIC_SERVER_RPL_STATUS = 7;  // u8

// SET_TCB_RPL answering a filter work request: the filter tid in the first word, the
// status in bits 5-7 of byte 6, the SMT index the filter uses in byte 12.
inline constexpr ULONG G7NIC_SET_TCB_RPL_SIZE = 16;
inline constexpr ULONG G7NIC_SET_TCB_RPL_STATUS = 6;  // u8, bits 7-5
inline constexpr ULONG G7NIC_SET_TCB_RPL_STATUS_SHIFT = 5;
inline constexpr ULONG G7NIC_SET_TCB_RPL_SMT_INDEX = 12;  // u8
inline constexpr UCHAR G7NIC_FILTER_RPL_PROGRAMMED = 1;
inline constexpr UCHAR G7NIC_FILTER_RPL_DELETED = 2;
inline constexpr UCHAR G7NIC_FILTER_RPL_SMT_FULL = 3;

// The filter work request (128 bytes, length 8): one entry of the adapter's filter table
// programmed or deleted. Values and masks of a tuple field share a word, value first.
inline constexpr ULONG G7NIC_FILTER_WR_SIZE = 128;
inline constexpr ULONG G7NIC_FILTER_WR_TID = 16;  // u32: tid << 12 | IPv6 << 11 | no reply << 10 | queue
inline constexpr ULONG G7NIC_FILTER_TID_SHIFT = 12;
inline constexpr ULONG G7NIC_FILTER_WR_IPV6 = 1u << 11;
inline constexpr ULONG G7NIC_FILTER_WR_NO_REPLY = 1u << 10;
inline constexpr ULONG G7NIC_FILTER_WR_QUEUE_MASK = 0x3FF;
inline constexpr ULONG G7NIC_FILTER_WR_FLAGS = 20;  // u32: delete, the control flags, | the L2T index
inline constexpr ULONG G7NIC_FILTER_WR_DELETE = 1u << 31;
inline constexpr ULONG G7NIC_FILTER_WR_L2T_MASK = 0xFFFF;
// Control flags in the flags word.
inline constexpr ULONG G7NIC_FILTER_WR_C0 = 1u << 15;    // count hits
inline constexpr ULONG G7NIC_FILTER_WR_C1 = 1u << 12;
inline constexpr ULONG G7NIC_FILTER_WR_DROP = 1u << 24;  // action 1
inline constexpr ULONG G7NIC_FILTER_WR_SWITCH = 1u << 20;  // action 2: out of the egress port
inline constexpr ULONG G7NIC_FILTER_WR_STEER = 1u << 25;     // c5
inline constexpr ULONG G7NIC_FILTER_WR_QUEUE_VALID = 1u << 23;  // c6: to the queue of word 16
inline constexpr ULONG G7NIC_FILTER_WR_C17 = 1u << 22;
inline constexpr ULONG G7NIC_FILTER_WR_C18 = 1u << 21;
inline constexpr ULONG G7NIC_FILTER_WR_EPORT_SHIFT = 13;  // c19, 2 bits: the switch's egress port
inline constexpr ULONG G7NIC_FILTER_WR_C21 = 1u << 19;
inline constexpr ULONG G7NIC_FILTER_WR_MAC_REWRITE = 1u << 18;  // the MAC at 122 replaces the destination
inline constexpr ULONG G7NIC_FILTER_WR_C23_SHIFT = 16;  // 2 bits
inline constexpr ULONG G7NIC_FILTER_WR_FIELD_A = 24;     // u16 value, u16 mask
inline constexpr ULONG G7NIC_FILTER_WR_WORD28 = 28;      // bits B, VLAN valid, C; the reply queue in 15..0
inline constexpr ULONG G7NIC_FILTER_WR_B = 1u << 31;     // value; the mask is the next bit down
inline constexpr ULONG G7NIC_FILTER_WR_VLAN_VALID = 1u << 29;  // value; mask bit 27
inline constexpr ULONG G7NIC_FILTER_WR_VLAN_VALID_MASK = 1u << 27;
inline constexpr ULONG G7NIC_FILTER_WR_C = 1u << 28;  // value; mask bit 26
inline constexpr ULONG G7NIC_FILTER_WR_C_MASK = 1u << 26;
inline constexpr ULONG G7NIC_FILTER_WR_REPLY_QUEUE = 30;  // u16
inline constexpr ULONG G7NIC_FILTER_WR_WORD32 = 32;       // MAC index, D, ingress port, E
inline constexpr ULONG G7NIC_FILTER_WR_MAC_INDEX_SHIFT = 23;  // 9-bit value; mask at 14
inline constexpr ULONG G7NIC_FILTER_WR_MAC_INDEX_MASK_SHIFT = 14;
inline constexpr ULONG G7NIC_FILTER_WR_D = 1u << 13;  // value; mask bit 12
inline constexpr ULONG G7NIC_FILTER_WR_INGRESS_PORT_SHIFT = 9;  // 3-bit value; mask at 6
inline constexpr ULONG G7NIC_FILTER_WR_INGRESS_PORT_MASK_SHIFT = 6;
inline constexpr ULONG G7NIC_FILTER_WR_E_SHIFT = 3;  // 3-bit value; mask at 0
inline constexpr ULONG G7NIC_FILTER_WR_PROTO = 36;   // u8 value, u8 mask, then field F's
inline constexpr ULONG G7NIC_FILTER_WR_VLAN = 40;    // u16 value, u16 mask
inline constexpr ULONG G7NIC_FILTER_WR_FIELD_G = 44;  // u16 value, u16 mask
inline constexpr ULONG G7NIC_FILTER_WR_LOCAL_IP = 48;   // 16 bytes (IPv4 in the first 4), then its mask
inline constexpr ULONG G7NIC_FILTER_WR_PEER_IP = 80;    // 16 bytes, then its mask
inline constexpr ULONG G7NIC_FILTER_WR_LOCAL_PORT = 112;  // u16 value, u16 mask
inline constexpr ULONG G7NIC_FILTER_WR_PEER_PORT = 116;   // u16 value, u16 mask
inline constexpr ULONG G7NIC_FILTER_WR_MAC = 122;         // 6 bytes

// The tuple fields an adapter's filters may match (its filter mode); a filter that uses
// a field outside the mode cannot be programmed.
inline constexpr ULONG G7NIC_FILTER_MODE_D = 0x1;
inline constexpr ULONG G7NIC_FILTER_MODE_INGRESS_PORT = 0x2;
inline constexpr ULONG G7NIC_FILTER_MODE_C = 0x4;  // the outer VLAN, or the function match in VNIC mode
inline constexpr ULONG G7NIC_FILTER_MODE_VLAN_VALID = 0x8;
inline constexpr ULONG G7NIC_FILTER_MODE_F = 0x10;
inline constexpr ULONG G7NIC_FILTER_MODE_PROTO = 0x20;
inline constexpr ULONG G7NIC_FILTER_MODE_A = 0x40;
inline constexpr ULONG G7NIC_FILTER_MODE_MAC_INDEX = 0x80;
inline constexpr ULONG G7NIC_FILTER_MODE_E = 0x100;
inline constexpr ULONG G7NIC_FILTER_MODE_B = 0x200;
// The ingress configuration word: bit 11, VNIC mode.
inline constexpr ULONG G7NIC_INGRESS_CONFIG_VNIC = 0x800;

// The adapter's connection and filter state blocks (TCBs) in adapter memory, 128 bytes
// per tid from the base the register holds; a filter's hit count is the big-endian u32
// at +24 of its tid's block (bus command 69, memory 0).
inline constexpr ULONG G7NIC_REG_TCB_BASE = 0x1088;
inline constexpr ULONG G7NIC_TCB_SIZE = 128;
inline constexpr ULONG G7NIC_TCB_FILTER_HITS = 24;
inline constexpr ULONG G7NIC_MEMTYPE_TCB = 0;

// Doorbell FIFO occupancy: bits 0-17 of 0x10A4, or bits 0-9 of 0x1118.
inline constexpr ULONG G7NIC_REG_DB_FIFO_STATUS = 0x10A4;
inline constexpr ULONG G7NIC_DB_FIFO_COUNT_MASK = 0x3FFFF;
inline constexpr ULONG G7NIC_REG_DB_FIFO_STATUS2 = 0x1118;
inline constexpr ULONG G7NIC_DB_FIFO_COUNT2_MASK = 0x3FF;

// The egress-context cache flush (a 64-byte mailbox command, answered in place).
inline constexpr UCHAR G7NIC_FW_OP_EQ_CACHE_FLUSH = 0x01;
inline constexpr ULONG G7NIC_FW_EQ_CACHE_FLUSH_SIZE = 64;
