// VPorts of the NIC switch and the queue pairs of host VPorts (the OID handlers are
// declared in vswitch.h): what the switch, the receive filters, the RSS handlers and
// the transmit selectors call.
#pragma once

#include <ndis.h>

#include "virt/vswitch.h"

// A hardware-access flag (CommonCtx.HwAccessFlags): the firmware reports the source-MAC
// index in its answer to a source-MAC table entry.
inline constexpr ULONG G7NIC_HWACC_SMT_INDEX = 0x20;

// The VPort record of VPortId (0..63), or NULL.
G7NIC_VPORT_CTX* G7Nic_VPortAt(NicCtx* Adapter, ULONG VPortId);
// A zeroed VPort record (tag 'g7vp') whose RSS state names the affinity's processor
// (and, from NDIS 6.80, holds one processor entry), or NULL.
G7NIC_VPORT_CTX* G7Nic_VPortAllocate(NicCtx* Adapter, const GROUP_AFFINITY* Affinity);
// Frees the record and the RSS blocks it holds.
void _NicVPortFree(G7NIC_VPORT_CTX* VPort);
// Puts VPort (or NULL) in the switch's table under the switch's lock.
void G7Nic_VPortInstall(NicCtx* Adapter, ULONG VPortId, G7NIC_VPORT_CTX* VPort);
// Stops a host VPort's queues and gives its VI and RSS key index back.
void G7Nic_VPortDestroy(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Gives the bus back an RSS key index the VPort took for pairs of its own; it names the
// port's key again. The port's own key stays with the port.
void G7Nic_VPortFreeOwnRssKey(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Frees a host VPort's queues without a command to the adapter or the bus (the adapter
// runs them no more); its VI and key index go with the function's detach.
void G7Nic_VPortRelease(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Activates the VPort: its queue pairs built and started, RSS on pair 0, the filter of
// the lowest slot started.
NTSTATUS G7Nic_VPortActivate(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);

// Reserves Count pairs (1..16, within the adapter's queue counters) and initialises
// them; nothing is stored when Count is refused.
NTSTATUS _NicInitQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Count);
// Builds and starts the pairs: all of them, or none (a failure undoes what was built).
NTSTATUS _NicAllocateQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Stops and frees the pairs (nothing when they do not run): the counters' status.
NTSTATUS _NicFreeQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Changes the number of pairs of a VPort with RSS (rebuilding them when it runs).
NTSTATUS _NicSetQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Count);
// The RSS handlers' change of a VPort's queue count (Params->NumberOfQueues).
NTSTATUS G7Nic_SetVPortQueues(NicCtx* Adapter, ULONG VPortId, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* Params);
// Gives the pairs the processors of the VPort's affinity, in bit order.
void G7Nic_SetVPortProcessors(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Applies the NDK block of Params to the VPort and writes the result back into Params.
void _SetVPortRdmaCaps(NicCtx* Adapter, NDIS_NIC_SWITCH_VPORT_PARAMETERS* Params, G7NIC_VPORT_CTX* VPort);
// The source-MAC index of a VI from the firmware's reply to its table entry.
ULONG G7Nic_SmacIndexOf(NicCtx* Adapter, USHORT ViId, const UCHAR* Reply);

// Stops and frees every filter slot the VPort owns, as clearing each would.
void G7Nic_ClearVPortFilters(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// Starts or stops the steering of filter slot Slot on the VPort: its VI with RSS, its
// first pair's receive queue without. 0 or the error.
int G7Nic_StartVPortFilter(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Slot);
int G7Nic_StopVPortFilter(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Slot);

// Power: a host VPort's started filters stop (held back, to start again once its pairs
// run) and, steering by queue, give their filter ids and MAC entries back; at power-up
// those are taken again, and a filter that cannot have them goes.
void G7Nic_VPortFiltersPowerDown(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
void G7Nic_VPortFiltersPowerUp(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// The default VPort's pairs built and started, the port's VI table spread over all of
// them; nothing runs on a failure.
NTSTATUS G7Nic_StartDefaultVPortPairs(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// A host VPort at power-down: its filters stopped, its pairs and VM resource and its
// own VI given back (PASSIVE_LEVEL, while the function still runs).
void G7Nic_VPortPowerDown(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
// At power-up: its VI again, its filters' entries, and when activated its pairs, its
// filters started and its RSS settings replayed. The failure, with the VPort left down.
NTSTATUS G7Nic_VPortPowerUp(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort);
