// The firmware event queue: its DPC and the decoder of the port messages it carries.
#pragma once

#include <wdm.h>

struct CommonCtx;

// Walks the firmware event queue (Context: the queue's NicRespQue) and re-arms it.
KDEFERRED_ROUTINE G7Nic_FwEventQueDpcHandler;

// Applies a firmware port reply (Reply: the reply's first byte) to the adapter's link.
NTSTATUS G7Nic_HandleFwPortMsg(CommonCtx* Common, const UCHAR* Reply, ULONG Reserved, const char* Caller);

// Message opcodes of the firmware event queue (byte 0 of an entry).
inline constexpr UCHAR G7NIC_CPL_L2T_WRITE_RPL = 0x23;
inline constexpr UCHAR G7NIC_CPL_SET_TCB_RPL = 0x3A;
inline constexpr UCHAR G7NIC_CPL_SGE_EGR_UPDATE = 0xA5;
inline constexpr UCHAR G7NIC_CPL_FW4_MSG = 0xC0;
inline constexpr UCHAR G7NIC_CPL_FW6_MSG = 0xE0;
inline constexpr UCHAR G7NIC_FW4_TYPE_WRAPPED_CPL = 4;
inline constexpr UCHAR G7NIC_FW_PORT_CMD = 0x1b;

// Response entry layout (64 bytes): payload from byte 8, generation in bit 7 of byte 56.
inline constexpr ULONG G7NIC_RSP_PAYLOAD = 8;
inline constexpr ULONG G7NIC_RSP_GEN_BYTE = 56;
inline constexpr UCHAR G7NIC_RSP_GEN_BIT = 0x80;
