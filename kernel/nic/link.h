// Link state and flow control: the start and stop of the adapter's VI as the link of
// the miniport, pause flow control from *FlowControl, and the link-change operation
// that turns the bus's link reports into the media state and the NDIS link indication.
#pragma once

#include <ndis.h>

struct NicCtx;
struct CommonCtx;
struct lld_port;
struct NicLinkState;

// Receive mode (command 12), the unicast MAC entry (command 14) and the VI enable
// (command 7, receive and transmit). NDIS_STATUS_FAILURE after the first command that
// fails (nothing after it is sent); success without action for a NULL adapter.
NDIS_STATUS G7Nic_NicLinkStart(NicCtx* Adapter, lld_port* Port);

// Disables the VI's receive and transmit (command 7). NDIS_STATUS_INVALID_PARAMETER for
// a NULL adapter, NDIS_STATUS_FAILURE when the bus refuses.
NDIS_STATUS G7Nic_NicLinkStop(NicCtx* Adapter, lld_port* Port);

// Pause settings from *FlowControl (command 53). A value outside 0-4 sends nothing and
// succeeds; success for a NULL adapter.
NDIS_STATUS G7Nic_NicSetFlowControl(NicCtx* Adapter);

// Link changes reach NDIS only while the adapter takes them: from the first link
// report of initialisation or power-up until its halt, power-down, shutdown or a failed
// start begins to undo it. Opened before the bus's link callback is registered.
void G7Nic_OpenLinkReports(NicCtx* Adapter);
// Closes them, so a report already on its way is dropped, and when they were open and
// WithdrawCallback is set, withdraws the bus's link callback (command 10 without a
// function). Closing closed reports does nothing. PASSIVE_LEVEL.
void G7Nic_CloseLinkReports(NicCtx* Adapter, BOOLEAN WithdrawCallback);

// Copies the media connect state; returns 0.
NDIS_STATUS G7Nic_NicGetMediaConnectState(NicCtx* Adapter, PULONG MediaConnectState);

// Tells NDIS about a link change (the LinkChanged operation of the physical function):
// the speed comes from the link block of lld_port, which the caller has updated. Only a
// flip of the connect state is indicated, and only while link reports are open. The port
// index and the pause bits are not read. IRQL <= DISPATCH_LEVEL.
void g7_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits);

// Indicates the 40-byte link-state record to NDIS (NDIS_STATUS_LINK_STATE). The caller
// passes a copy it no longer changes. IRQL <= DISPATCH_LEVEL.
void G7Nic_IndicateLinkState(NicCtx* Adapter, const NicLinkState* LinkState);

// Notes a change of the port's module type.
void g7_os_portmod_changed(CommonCtx* Common, ULONG PortIndex);
