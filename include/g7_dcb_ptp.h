// The firmware's DCB message (opcode 0x3A) and PTP command (opcode 0x3E), both 32 bytes
// through the firmware mailbox, and the PTP clock registers of the register window.
// The DCB message is also what the firmware sends unsolicited (bus callback kind 1) when
// a DCB view changes. Multi-byte fields are big-endian (g7_formats.h helpers).
#pragma once

#include "g7_formats.h"

// ---------------------------------------------------------------------------
// The DCB message.

inline constexpr ULONG G7NIC_DCB_MSG_SIZE = 32;
inline constexpr UCHAR G7NIC_FW_OP_DCB = 0x3A;
// The firmware's port message, which also reaches the DCB callback.
inline constexpr UCHAR G7NIC_FW_OP_PORT = 0x1B;
inline constexpr ULONG G7NIC_PORT_MSG_ACTION = 4;      // u16
inline constexpr USHORT G7NIC_PORT_ACTION_CEE_DCB = 5;  // the pre-standard exchange

inline constexpr ULONG G7NIC_DCB_OPCODE = 0;
inline constexpr ULONG G7NIC_DCB_REQUEST = 1;
inline constexpr ULONG G7NIC_DCB_PORT = 2;
inline constexpr ULONG G7NIC_DCB_KIND_FEATURE = 3;  // bits 0-1 kind, bits 2-4 feature
inline constexpr ULONG G7NIC_DCB_STATUS = 5;
inline constexpr ULONG G7NIC_DCB_LEN16 = 7;
inline constexpr UCHAR G7NIC_DCB_LEN16_VALUE = G7NIC_DCB_MSG_SIZE / 16;

inline constexpr UCHAR G7NIC_DCB_READ_REQUEST = 0xC0;
inline constexpr UCHAR G7NIC_DCB_WRITE_REQUEST = 0xA0;

// Kinds: the three views of each feature.
inline constexpr UCHAR G7NIC_DCB_KIND_LOCAL = 0;
inline constexpr UCHAR G7NIC_DCB_KIND_PEER = 1;
inline constexpr UCHAR G7NIC_DCB_KIND_OPER = 2;
inline constexpr UCHAR G7NIC_DCB_KIND_MASK = 3;
// Features.
inline constexpr UCHAR G7NIC_DCB_FEATURE_ETS = 0;
inline constexpr UCHAR G7NIC_DCB_FEATURE_ETS_ALT = 1;  // read as ETS
inline constexpr UCHAR G7NIC_DCB_FEATURE_PFC = 3;
inline constexpr UCHAR G7NIC_DCB_FEATURE_APP = 4;
inline constexpr UCHAR G7NIC_DCB_FEATURE_CONTROL = 5;
inline constexpr UCHAR G7NIC_DCB_FEATURE_SHIFT = 2;
inline constexpr UCHAR G7NIC_DCB_FEATURE_MASK = 7;
inline constexpr UCHAR G7NIC_DcbKindFeature(UCHAR Feature, UCHAR Kind)
{
    return (UCHAR)(Feature << G7NIC_DCB_FEATURE_SHIFT | (Kind & G7NIC_DCB_KIND_MASK));
}
inline UCHAR G7NIC_DcbKindOf(const UCHAR* Msg) { return Msg[G7NIC_DCB_KIND_FEATURE] & G7NIC_DCB_KIND_MASK; }
inline UCHAR G7NIC_DcbFeatureOf(const UCHAR* Msg)
{
    return (Msg[G7NIC_DCB_KIND_FEATURE] >> G7NIC_DCB_FEATURE_SHIFT) & G7NIC_DCB_FEATURE_MASK;
}

// Status bits.
inline constexpr UCHAR G7NIC_DCB_STATUS_NO_UPDATE = 0x01;  // the driver changes no parameter set
inline constexpr UCHAR G7NIC_DCB_STATUS_FLAG = 0x02;
inline constexpr UCHAR G7NIC_DCB_STATUS_APPLY = 0x04;
inline constexpr UCHAR G7NIC_DCB_STATUS_CONFIGURED = 0x08;  // "Received"
inline constexpr UCHAR G7NIC_DCB_STATUS_CHANGED = 0x10;

// ETS body.
inline constexpr ULONG G7NIC_DCB_ETS_EXTRA = 9;      // bit 0
inline constexpr ULONG G7NIC_DCB_ETS_WILLING = 10;   // bit 0
inline constexpr ULONG G7NIC_DCB_ETS_CLASSES = 11;
inline constexpr ULONG G7NIC_DCB_ETS_PRIO_MAP = 12;  // u32: 4 bits per priority, priority 0 on top
inline constexpr ULONG G7NIC_DCB_ETS_BANDWIDTH = 16;  // 8 bytes, percent per class
inline constexpr ULONG G7NIC_DCB_ETS_TSA = 24;        // 8 bytes
static_assert(G7NIC_DCB_ETS_PRIO_MAP + 4 == G7NIC_DCB_ETS_BANDWIDTH && G7NIC_DCB_ETS_BANDWIDTH + 8 == G7NIC_DCB_ETS_TSA &&
              G7NIC_DCB_ETS_TSA + 8 == G7NIC_DCB_MSG_SIZE);
// PFC body.
inline constexpr ULONG G7NIC_DCB_PFC_EXTRA = 11;        // bit 0
inline constexpr ULONG G7NIC_DCB_PFC_WILLING = 13;      // bit 0
inline constexpr ULONG G7NIC_DCB_PFC_MAX_CLASSES = 14;
inline constexpr ULONG G7NIC_DCB_PFC_ENABLE_MAP = 15;   // priority 0 in bit 7
// APP body: up to four entries of {protocol u16, 0, priority bits 0-2 | selector bits 3-5}.
inline constexpr ULONG G7NIC_DCB_APP_COUNT = 11;  // bits 0-2
inline constexpr UCHAR G7NIC_DCB_APP_COUNT_MASK = 7;
inline constexpr ULONG G7NIC_DCB_APP_ENTRIES = 16;
inline constexpr ULONG G7NIC_DCB_APP_ENTRY_SIZE = 4;
inline constexpr ULONG G7NIC_DCB_APP_MAX_ENTRIES = 4;
inline constexpr ULONG G7NIC_DCB_APP_ENTRY_PROTOCOL = 0;  // u16
inline constexpr ULONG G7NIC_DCB_APP_ENTRY_PRIO_SEL = 3;
inline constexpr UCHAR G7NIC_DCB_APP_PRIORITY_MASK = 7;
inline constexpr UCHAR G7NIC_DCB_APP_SELECTOR_SHIFT = 3;
inline constexpr UCHAR G7NIC_DCB_APP_SELECTOR_MASK = 7;
static_assert(G7NIC_DCB_APP_ENTRIES + G7NIC_DCB_APP_MAX_ENTRIES * G7NIC_DCB_APP_ENTRY_SIZE == G7NIC_DCB_MSG_SIZE);
// Application selectors of the message.
inline constexpr UCHAR G7NIC_DCB_APP_SEL_ETHERTYPE = 0;
inline constexpr UCHAR G7NIC_DCB_APP_SEL_TCP = 1;
inline constexpr UCHAR G7NIC_DCB_APP_SEL_UDP = 2;
inline constexpr UCHAR G7NIC_DCB_APP_SEL_TCP_UDP = 3;
// CONTROL body.
inline constexpr ULONG G7NIC_DCB_CONTROL_FLAGS = 8;  // bit 7: empty the parameter sets
inline constexpr UCHAR G7NIC_DCB_CONTROL_EMPTY_SETS = 0x80;
inline constexpr ULONG G7NIC_DCB_CONTROL_VERSION = 12;
inline constexpr UCHAR G7NIC_DCBX_VERSION_IEEE = 3;

// The header of a request: opcode, request flags, port, kind and feature, length.
inline void G7NIC_DcbPutHeader(PUCHAR Msg, UCHAR Request, UCHAR Port, UCHAR Feature, UCHAR Kind)
{
    Msg[G7NIC_DCB_OPCODE] = G7NIC_FW_OP_DCB;
    Msg[G7NIC_DCB_REQUEST] = Request;
    Msg[G7NIC_DCB_PORT] = Port;
    Msg[G7NIC_DCB_KIND_FEATURE] = G7NIC_DcbKindFeature(Feature, Kind);
    Msg[G7NIC_DCB_LEN16] = G7NIC_DCB_LEN16_VALUE;
}

// ---------------------------------------------------------------------------
// The PTP command.

inline constexpr ULONG G7NIC_PTP_CMD_SIZE = 32;
inline constexpr UCHAR G7NIC_FW_OP_PTP = 0x3E;
inline constexpr ULONG G7NIC_PTP_OPCODE = 0;
inline constexpr ULONG G7NIC_PTP_REQUEST = 1;  // 0xC0 read, 0xA0 write
inline constexpr ULONG G7NIC_PTP_PORT = 3;
inline constexpr ULONG G7NIC_PTP_LEN16 = 7;
inline constexpr UCHAR G7NIC_PTP_LEN16_VALUE = G7NIC_PTP_CMD_SIZE / 16;
inline constexpr ULONG G7NIC_PTP_SUBCOMMAND = 8;
inline constexpr UCHAR G7NIC_PTP_SUB_RX_TIMESTAMPING = 0x08;
inline constexpr UCHAR G7NIC_PTP_SUB_STEER_RX = 0x09;
inline constexpr UCHAR G7NIC_PTP_SUB_GET_TIME = 0x14;
// Steering: the port's second index byte and the receive queue's hardware id.
inline constexpr ULONG G7NIC_PTP_STEER_PORT_INDEX = 9;
inline constexpr ULONG G7NIC_PTP_STEER_QUEUE = 10;  // u16
// Receive timestamping: a fixed 3, then 0x8000 to switch off or 0 to switch on.
inline constexpr ULONG G7NIC_PTP_RX_MODE = 12;    // u16
inline constexpr USHORT G7NIC_PTP_RX_MODE_VALUE = 3;
inline constexpr ULONG G7NIC_PTP_RX_SWITCH = 14;  // u16
inline constexpr USHORT G7NIC_PTP_RX_OFF = 0x8000;
// Get time: the reply's 64-bit time.
inline constexpr ULONG G7NIC_PTP_TIME = 16;  // u64

inline void G7NIC_PtpPutHeader(PUCHAR Cmd, UCHAR Request, UCHAR Port, UCHAR Subcommand)
{
    Cmd[G7NIC_PTP_OPCODE] = G7NIC_FW_OP_PTP;
    Cmd[G7NIC_PTP_REQUEST] = Request;
    Cmd[G7NIC_PTP_PORT] = Port;
    Cmd[G7NIC_PTP_LEN16] = G7NIC_PTP_LEN16_VALUE;
    Cmd[G7NIC_PTP_SUBCOMMAND] = Subcommand;
}

// The PTP clock of a port in the register window: low and high 32 bits.
inline constexpr ULONG G7NIC_REG_PTP_TIME_LOW = 0x30928;
inline constexpr ULONG G7NIC_REG_PTP_TIME_HIGH = 0x3092C;
inline constexpr ULONG G7NIC_REG_PTP_PORT_STRIDE = 0x4000;
inline constexpr ULONG64 G7NIC_PTP_CLOCK_HZ = 343750000;

// The header of a timestamped receive buffer (RX_MPS_PKT), g7_formats.h: bit 15 of
// word 0, the length (frame + 16) at 6, the arrival time at 8.
inline constexpr ULONG G7NIC_RX_MPS_LENGTH_EXTRA = 16;
