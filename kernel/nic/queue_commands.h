// The firmware's queue commands: the driver builds the commands that allocate (and
// start), stop and free the adapter's ingress queues (with their free lists) and its
// Ethernet, control and offload egress queues, and sends them through the bus's
// firmware mailbox. All command words are big-endian. PASSIVE_LEVEL; the bus
// serialises mailbox commands.
#pragma once

#include <wdm.h>

struct NicQueHeader;
struct NicRespQue;
struct NicTxQue;

// Command sizes.
inline constexpr ULONG G7NIC_FW_INGRESS_CMD_SIZE = 64;
inline constexpr ULONG G7NIC_FW_ETH_EGRESS_CMD_SIZE = 48;
inline constexpr ULONG G7NIC_FW_SHORT_EGRESS_CMD_SIZE = 32;

// Opcodes.
inline constexpr UCHAR G7NIC_FW_OP_INGRESS = 0x10;
inline constexpr UCHAR G7NIC_FW_OP_ETH_EGRESS = 0x12;
inline constexpr UCHAR G7NIC_FW_OP_CTRL_EGRESS = 0x13;
inline constexpr UCHAR G7NIC_FW_OP_OFLD_EGRESS = 0x21;

// Header word 0 flags and word 1 actions.
inline constexpr ULONG G7NIC_FW_CMD_REQUEST = 0x00800000;
inline constexpr ULONG G7NIC_FW_CMD_WRITE = 0x00200000;
inline constexpr ULONG G7NIC_FW_CMD_EXEC = 0x00100000;
inline constexpr ULONG G7NIC_FW_ACT_ALLOC = 0x80000000;
inline constexpr ULONG G7NIC_FW_ACT_FREE = 0x40000000;
inline constexpr ULONG G7NIC_FW_ACT_START = 0x10000000;
inline constexpr ULONG G7NIC_FW_ACT_STOP = 0x08000000;

// Firmware parameter ids (commands 60/61).
inline constexpr ULONG G7NIC_FW_PARAM_MAX_OFLD_CONNS = 0x01020000;
inline constexpr ULONG G7NIC_FW_PARAM_IQ_PKT_CNT_IDX = 0x04010000;  // | ingress queue id; value 0-3
inline constexpr ULONG G7NIC_FW_PARAM_IQ_CONGESTION = 0x04200000;   // | ingress queue id

// The congestion channel map of an ingress queue: -1 when it takes no congestion
// settings (firmware event queue, virtual-function queues).
LONG G7Nic_CongestionChannelMap(NicRespQue* Queue);
// The congestion parameter's value for Map (not -1) with the adapter's channel shift.
ULONG G7Nic_CongestionParamValue(ULONG Map, ULONG ChannelShift);

// Allocates and starts an ingress queue with its free lists, then sets its congestion
// parameter. STATUS_INVALID_PARAMETER for NULL, STATUS_INSUFFICIENT_RESOURCES when the
// firmware refuses.
NTSTATUS _NicActivateIngressQue(NicRespQue* Queue);
NTSTATUS G7NIC_ActivateIngressQue(NicRespQue* Queue);

// Allocate and start egress queues: Ethernet, forwarding, VMQ and vPort transmit queues;
// the NVGRE queue; the control queue; the offload queues (TxRdmaQ, TxToeQ).
// STATUS_INVALID_PARAMETER for NULL, STATUS_UNSUCCESSFUL when the firmware refuses.
NTSTATUS G7Nic_ActivateTxQue(NicTxQue* Queue);
NTSTATUS _NicActivateTxNvgreQue(NicTxQue* Queue);
NTSTATUS _NicActivateCtrlQue(NicTxQue* Queue);
NTSTATUS _NicActivateOfldQue(NicTxQue* Queue);

// Stops a queue in the firmware (nothing for a queue without adapter).
NTSTATUS _NicStopQue(NicQueHeader* Queue);
// Stops and frees an active queue in the firmware; clears its active bit. A queue that
// is not active, a free list or a queue without adapter: 0 without commands.
NTSTATUS _NicDisableQue(NicQueHeader* Queue);
