// Firmware DCB messages that the bus hands the adapter (callback kind 1) and the DCB
// state machine.
#pragma once

#include <wdm.h>

struct NicCtx;
struct CommonCtx;

// Takes one 32-byte firmware message (bus event kind 1, "*QOS" on): DCB updates
// (opcode 0x3A) are taken in; the pre-standard exchange and anything else is refused.
// The caller ignores the result.
NTSTATUS G7NIC_DcbCallBackHandler(NicCtx* Adapter, PVOID Message);
// One DCB update: the record, the parameter set it feeds and its indication, then the
// transmit queues' priorities.
void tarnet_dcb_take_fw_message(CommonCtx* Common, const UCHAR* Message);
void tarnet_dcb_ieee_handle_fw_update(CommonCtx* Common, const UCHAR* Message);
// The DCB state from `support` and `os_support`; called with the adapter's QoS lock held.
void tarnet_dcb_state_fsm(NicCtx* Adapter);
