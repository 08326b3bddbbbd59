// The firmware's queue commands: the driver builds the commands that allocate (and
// start), stop and free the adapter's ingress queues (with their free lists) and its
// Ethernet, control and offload egress queues, and sends them through the bus's
// firmware mailbox. All command words are big-endian. PASSIVE_LEVEL; the bus
// serialises mailbox commands.
#pragma once

#include <wdm.h>

#include <g7_formats.h>

struct NicQueHeader;
struct NicRespQue;
struct NicTxQue;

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
