// The control device's request codes and the layouts of their buffers, as management
// tools build them. Every request is METHOD_BUFFERED with read and write access on
// device type 0x12; one system buffer carries the request in and the answer out.
// Layouts are little-endian byte offsets into that buffer.
#pragma once

#include <wdm.h>

inline constexpr ULONG G7NIC_IOCTL_DEVICE_TYPE = 0x12;

// The code of function Fn (0x901 to 0x954): 0x0012E404 for 0x901.
constexpr ULONG G7NicIoctlCode(ULONG Function)
{
    return CTL_CODE(G7NIC_IOCTL_DEVICE_TYPE, Function, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
}
static_assert(G7NicIoctlCode(0x901) == 0x0012E404 && G7NicIoctlCode(0x954) == 0x0012E550);

inline constexpr ULONG G7NIC_IOCTL_READ_REG32 = G7NicIoctlCode(0x901);
inline constexpr ULONG G7NIC_IOCTL_WRITE_REG32 = G7NicIoctlCode(0x902);
inline constexpr ULONG G7NIC_IOCTL_READ_REG64 = G7NicIoctlCode(0x903);
inline constexpr ULONG G7NIC_IOCTL_WRITE_REG64 = G7NicIoctlCode(0x904);
inline constexpr ULONG G7NIC_IOCTL_DUMP_REGS = G7NicIoctlCode(0x905);
inline constexpr ULONG G7NIC_IOCTL_GET_ID_RECORD = G7NicIoctlCode(0x906);
inline constexpr ULONG G7NIC_IOCTL_ID_RECORD_SIZE = G7NicIoctlCode(0x907);
inline constexpr ULONG G7NIC_IOCTL_DIAG_31 = G7NicIoctlCode(0x908);
inline constexpr ULONG G7NIC_IOCTL_READ_HW_CONTEXT = G7NicIoctlCode(0x909);
inline constexpr ULONG G7NIC_IOCTL_DIAG_39 = G7NicIoctlCode(0x90a);
inline constexpr ULONG G7NIC_IOCTL_RETIRED_90B = G7NicIoctlCode(0x90b);
inline constexpr ULONG G7NIC_IOCTL_MDIO = G7NicIoctlCode(0x90c);
inline constexpr ULONG G7NIC_IOCTL_GET_ADAPTER_IDENTITY = G7NicIoctlCode(0x90d);
inline constexpr ULONG G7NIC_IOCTL_DIAG_50 = G7NicIoctlCode(0x910);
inline constexpr ULONG G7NIC_IOCTL_DIAG_32 = G7NicIoctlCode(0x911);
inline constexpr ULONG G7NIC_IOCTL_DIAG_33 = G7NicIoctlCode(0x912);
inline constexpr ULONG G7NIC_IOCTL_GET_TIMER_INFO = G7NicIoctlCode(0x913);
inline constexpr ULONG G7NIC_IOCTL_DIAG_36 = G7NicIoctlCode(0x914);
inline constexpr ULONG G7NIC_IOCTL_DIAG_34 = G7NicIoctlCode(0x915);
inline constexpr ULONG G7NIC_IOCTL_DIAG_35 = G7NicIoctlCode(0x916);
inline constexpr ULONG G7NIC_IOCTL_READ_REG_BLOCK = G7NicIoctlCode(0x917);
inline constexpr ULONG G7NIC_IOCTL_READ_MEM_WINDOW = G7NicIoctlCode(0x919);
inline constexpr ULONG G7NIC_IOCTL_DIAG_42 = G7NicIoctlCode(0x91a);
inline constexpr ULONG G7NIC_IOCTL_DIAG_54_59 = G7NicIoctlCode(0x91b);
inline constexpr ULONG G7NIC_IOCTL_QUEUE_COALESCE = G7NicIoctlCode(0x91c);
inline constexpr ULONG G7NIC_IOCTL_GET_STATISTICS = G7NicIoctlCode(0x91d);
inline constexpr ULONG G7NIC_IOCTL_DIAG_40 = G7NicIoctlCode(0x91e);
inline constexpr ULONG G7NIC_IOCTL_GET_CHILD_PDO = G7NicIoctlCode(0x91f);
inline constexpr ULONG G7NIC_IOCTL_READ_INDIRECT_REGS = G7NicIoctlCode(0x920);
inline constexpr ULONG G7NIC_IOCTL_RDMA_DUMP_STAGS = G7NicIoctlCode(0x921);
inline constexpr ULONG G7NIC_IOCTL_READ_MEMTYPE = G7NicIoctlCode(0x922);
inline constexpr ULONG G7NIC_IOCTL_RDMA_GET_STATS = G7NicIoctlCode(0x923);
inline constexpr ULONG G7NIC_IOCTL_RDMA_DUMP_QPS = G7NicIoctlCode(0x924);
inline constexpr ULONG G7NIC_IOCTL_MIRROR = G7NicIoctlCode(0x925);
inline constexpr ULONG G7NIC_IOCTL_DIAG_73 = G7NicIoctlCode(0x927);
inline constexpr ULONG G7NIC_IOCTL_READ_INDIRECT_5C = G7NicIoctlCode(0x928);
inline constexpr ULONG G7NIC_IOCTL_GET_TID_INFO = G7NicIoctlCode(0x929);
inline constexpr ULONG G7NIC_IOCTL_READ_INDIRECT_38 = G7NicIoctlCode(0x92a);
inline constexpr ULONG G7NIC_IOCTL_DIAG_74 = G7NicIoctlCode(0x92b);
inline constexpr ULONG G7NIC_IOCTL_DIAG_75 = G7NicIoctlCode(0x92c);
inline constexpr ULONG G7NIC_IOCTL_DIAG_76 = G7NicIoctlCode(0x92d);
inline constexpr ULONG G7NIC_IOCTL_DIAG_77 = G7NicIoctlCode(0x92e);
inline constexpr ULONG G7NIC_IOCTL_QUEUE_TABLE = G7NicIoctlCode(0x92f);
inline constexpr ULONG G7NIC_IOCTL_DIAG_81 = G7NicIoctlCode(0x931);
inline constexpr ULONG G7NIC_IOCTL_DIAG_82 = G7NicIoctlCode(0x932);
inline constexpr ULONG G7NIC_IOCTL_ADAPTER_TABLE = G7NicIoctlCode(0x933);
inline constexpr ULONG G7NIC_IOCTL_DIAG_99 = G7NicIoctlCode(0x935);
inline constexpr ULONG G7NIC_IOCTL_RDMA_DUMP_EPS = G7NicIoctlCode(0x936);
inline constexpr ULONG G7NIC_IOCTL_SEND_FRAME = G7NicIoctlCode(0x937);
inline constexpr ULONG G7NIC_IOCTL_FW_PORT_CMD = G7NicIoctlCode(0x938);
inline constexpr ULONG G7NIC_IOCTL_DIAG_84 = G7NicIoctlCode(0x939);
inline constexpr ULONG G7NIC_IOCTL_READ_INDIRECT_REGS2 = G7NicIoctlCode(0x93a);
inline constexpr ULONG G7NIC_IOCTL_GET_DCB_QOS = G7NicIoctlCode(0x93b);
inline constexpr ULONG G7NIC_IOCTL_GET_DCB_QOS_2 = G7NicIoctlCode(0x93c);
inline constexpr ULONG G7NIC_IOCTL_GET_DCB_QOS_1 = G7NicIoctlCode(0x93d);
inline constexpr ULONG G7NIC_IOCTL_SET_DCB_QOS = G7NicIoctlCode(0x93e);
inline constexpr ULONG G7NIC_IOCTL_L2T_TABLE = G7NicIoctlCode(0x940);
inline constexpr ULONG G7NIC_IOCTL_FILTER_TABLE = G7NicIoctlCode(0x942);
inline constexpr ULONG G7NIC_IOCTL_GET_FW_PARAMS = G7NicIoctlCode(0x946);
inline constexpr ULONG G7NIC_IOCTL_LINK_MODE = G7NicIoctlCode(0x949);
inline constexpr ULONG G7NIC_IOCTL_LINK_CFG = G7NicIoctlCode(0x94a);
inline constexpr ULONG G7NIC_IOCTL_IP_FILTER = G7NicIoctlCode(0x94b);
inline constexpr ULONG G7NIC_IOCTL_PACKET_FILTER = G7NicIoctlCode(0x94c);
inline constexpr ULONG G7NIC_IOCTL_VF_RESOURCES = G7NicIoctlCode(0x94d);
inline constexpr ULONG G7NIC_IOCTL_PAUSE = G7NicIoctlCode(0x951);
inline constexpr ULONG G7NIC_IOCTL_SET_TRACE_PARAMS = G7NicIoctlCode(0x952);
inline constexpr ULONG G7NIC_IOCTL_TRACE_SETTINGS = G7NicIoctlCode(0x954);

// Register requests (0x901 to 0x904): the register's byte offset in the register
// window, and the value.
inline constexpr ULONG G7NIC_REG_REQUEST_SIZE = 32;
inline constexpr ULONG G7NIC_REG_REQUEST_OFFSET = 0;  // u32
inline constexpr ULONG G7NIC_REG_REQUEST_VALUE = 24;  // u32 or u64

// The register dump (0x905): a version word, then the register at byte address A at
// 4 + A, within the first 0x53000 bytes.
inline constexpr ULONG G7NIC_REG_DUMP_BUFFER_SIZE = 524288;
inline constexpr ULONG G7NIC_REG_DUMP_CLEARED = 0x53000;
inline constexpr ULONG G7NIC_REG_DUMP_SIZE = 339972;
inline constexpr ULONG G7NIC_REG_DUMP_REGISTERS = 14844;

// The identity record copy (0x906) and its reported size (0x907).
inline constexpr ULONG G7NIC_ID_RECORD_ANSWER_SIZE = 96;

// Hardware context (0x909): request +0 u32 context type 1 to 6, +24 u32 context id;
// answer +4 kind code, +16 version word, +20 the 24 context bytes.
inline constexpr ULONG G7NIC_HW_CONTEXT_MIN_OUTPUT = 4128;
inline constexpr ULONG G7NIC_HW_CONTEXT_TYPE = 0;
inline constexpr ULONG G7NIC_HW_CONTEXT_ID = 24;
inline constexpr ULONG G7NIC_HW_CONTEXT_KIND = 4;
inline constexpr ULONG G7NIC_HW_CONTEXT_VERSION = 16;
inline constexpr ULONG G7NIC_HW_CONTEXT_BYTES = 20;
inline constexpr ULONG G7NIC_HW_CONTEXT_SIZE = 44;

// MDIO (0x90c): a 16-byte request, a 4-byte answer.
inline constexpr ULONG G7NIC_MDIO_REQUEST_SIZE = 16;

// Adapter identity (0x90d), 104 bytes.
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_SIZE = 104;
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_DEVICE_ID = 0;      // u32
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_DESCRIPTION = 4;    // 25 bytes
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_MODEL = 29;         // 17 bytes
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_FW_VERSION = 48;    // four u32, major first
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_BOOT_VERSION = 64;  // four u32
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_DRIVER_VERSION = 80;  // four u32
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_WORD4 = 96;
inline constexpr ULONG G7NIC_ADAPTER_IDENTITY_WORD5 = 100;

// Timer information (0x913), 32 bytes: +0 shift, +4 low byte of the timer register,
// +8 clock period, +16 u64 the timer tick in microseconds, +24 the timer register.
inline constexpr ULONG G7NIC_TIMER_INFO_SIZE = 32;

// Register block (0x917): +0 u32, then eight u64.
inline constexpr ULONG G7NIC_REG_BLOCK_SIZE = 68;

// Receive coalescing (0x91c): +0 u32 holdoff time, +4 u32 packet threshold, +8 u8 save,
// +9 u8 read.
inline constexpr ULONG G7NIC_COALESCE_REQUEST_SIZE = 12;

// Connection-id summary (0x929): fifteen u32.
inline constexpr ULONG G7NIC_TID_INFO_SIZE = 60;

// Indirect register reads (0x920, 0x93a): +0 address register, +4 data register, +8
// first index, +12 count; the words come back from +0.
inline constexpr ULONG G7NIC_INDIRECT_REQUEST_SIZE = 16;

// Command 81 and 84 requests carry 32-bit data words after their header.
inline constexpr ULONG G7NIC_DIAG81_HEADER = 16;
inline constexpr ULONG G7NIC_DIAG84_HEADER = 4;
inline constexpr ULONG G7NIC_DIAG_DATA_WORD = 4;

// Trace parameters (0x952): +0 u32 target (0 trace, 1 event log), +4 level, +8 flags.
inline constexpr ULONG G7NIC_TRACE_PARAMS_SIZE = 12;

// Row tables (statistics, adapter, queue and trace texts, filter lists): +0 u32 row
// count, then rows of 200 bytes from +4, each one NUL-terminated line; byte 199 of a
// header row is 0xFF.
inline constexpr ULONG G7NIC_ROW_SIZE = 200;
inline constexpr ULONG G7NIC_ROW_TABLE_MIN = 4 + G7NIC_ROW_SIZE;

// Statistics (0x91d): the section bits of the request's u32 at +0.
inline constexpr ULONG G7NIC_STATS_TX_ETH = 0x2;
inline constexpr ULONG G7NIC_STATS_TX_TOE = 0x4;
inline constexpr ULONG G7NIC_STATS_TX_RDMA = 0x20;
inline constexpr ULONG G7NIC_STATS_RX_VMQ = 0x80;
inline constexpr ULONG G7NIC_STATS_RX_ETH = 0x100;
inline constexpr ULONG G7NIC_STATS_RX_TOE = 0x200;
inline constexpr ULONG G7NIC_STATS_RX_RDMA = 0x400;
inline constexpr ULONG G7NIC_STATS_RX_NVGRE = 0x800;
inline constexpr ULONG G7NIC_STATS_TX_VMQ = 0x1000;
inline constexpr ULONG G7NIC_STATS_TX_NVGRE = 0x2000;
inline constexpr ULONG G7NIC_STATS_TX_PD = 0x10000;
inline constexpr ULONG G7NIC_STATS_RX_PD = 0x20000;
inline constexpr ULONG G7NIC_STATS_CLEAR = 0x80000000;

// Link configuration (0x94a), 32 bytes: +0 u32 operation (1 read, 2 write), +8 u64
// supported link modes, +16 u64 advertised link modes, +24 u32, +29 u8 media code,
// +30 u8 auto-negotiation, +31 u8 link up.
inline constexpr ULONG G7NIC_LINK_CFG_SIZE = 32;
// Link mode (0x949), 20 bytes: +0 u32 operation (2 write), +4 and +8 u32 speed words,
// +12 and +16 u32 mode words (the request's mode flags at +12).
inline constexpr ULONG G7NIC_LINK_MODE_SIZE = 20;
// Pause (0x951), 4 bytes: +0 operation (1 read, 2 write), +1 transmit, +2 receive,
// +3 auto-negotiation.
inline constexpr ULONG G7NIC_PAUSE_SIZE = 4;
// Port mirroring (0x925), 233 bytes: +0 the slot in bits 0-6 and the enable bit 0x80,
// +1 the slot's 232-byte configuration whose last byte (+232) also picks the receive
// queue, or 0xFF for a query.
inline constexpr ULONG G7NIC_MIRROR_SIZE = 233;
inline constexpr UCHAR G7NIC_MIRROR_ENABLE = 0x80;
inline constexpr UCHAR G7NIC_MIRROR_QUERY = 0xFF;

// IP filters (0x94b): the request of a set, remove or list.
inline constexpr ULONG G7NIC_IP_FILTER_REQUEST_SIZE = 124;
inline constexpr USHORT G7NIC_IP_FILTER_SET = 1;
inline constexpr USHORT G7NIC_IP_FILTER_REMOVE = 2;

// Raw frames (0x937): a frame is the request's input as it goes on the wire.
inline constexpr ULONG G7NIC_RAW_FRAME_MIN = 14;
