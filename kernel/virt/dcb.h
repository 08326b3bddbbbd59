// DCB and QoS of the adapter: the QoS capabilities, the three NDIS QoS parameter sets
// (local, remote, operational), the DCB state, the DCB priority of the transmit queues
// and the get and set operations behind the QoS OIDs and control codes. Only IEEE DCBX
// is served. Everything here is active only while "*QOS" is 1.
#pragma once

#include <ndis.h>

struct NicCtx;
struct CommonCtx;
struct NicTxQue;

// Fills the hardware and current QoS capabilities from the bus's DCB capability (bit 5
// of the child record's capability word); without it "*QOS" becomes 0. Returns 0.
NTSTATUS G7NIC_SetupQosCapabilities(NicCtx* Adapter);
// Starts (or, with "*QOS" 0, resets) the DCB state and allocates the local,
// operational and remote parameter sets; a failure logs and keeps what was made.
NTSTATUS G7NIC_InitializeDcbQOSConfig(NicCtx* Adapter);
// With "*QOS" 1: resets the DCB state and frees the three parameter sets.
void G7NIC_FreeDcbQOSConfig(NicCtx* Adapter);
// Frees the three parameter sets whatever "*QOS" says, without a bus command; a firmware
// message meanwhile finds them gone.
void G7NIC_DropQosParameterSets(NicCtx* Adapter);
// Before a power-down frees the transmit queues: firmware messages leave them alone from
// here on (until the DCB state is initialised again), and one the bus DPC is handling
// finishes first. PASSIVE_LEVEL.
void G7NIC_DcbStopTxQueueUpdates(NicCtx* Adapter);
// Initialise or reset the DCB state; the transmit queues' priorities follow.
void G7NIC_DcbStateInit(NicCtx* Adapter);
void G7NIC_DcbStateDeInit(NicCtx* Adapter);
// Every Ethernet transmit queue i gets priority i mod 8 (Enable) or loses it.
void G7NIC_DcbUpdateTxQueues(CommonCtx* Common, ULONG Enable);
// Sets or clears the DCB priority of one egress queue in the firmware (parameter
// 0x04130000 | its hardware id). Bus errors are only traced.
void G7NIC_DcbEnablePrioForTxQueue(NicCtx* Adapter, NicTxQue* Queue, ULONG Priority, ULONG Enable);

// Validates a new local parameter set (Kind 0; 1 and 2 are refused), writes it into the
// firmware, stores it and merges what changed into the operational set, which is
// indicated. *Length: the bytes given. The stored local set itself may be passed (the
// power-up re-applies it).
NDIS_STATUS G7NIC_SetDCBQosParameters(NicCtx* Adapter, PNDIS_QOS_PARAMETERS Parameters, PULONG Length,
                                      UCHAR Kind);
// Reads the firmware's view of Kind (0 local, 1 remote, 2 operational) into a 192-byte
// set, stores it as the adapter's set of that kind and copies it into Buffer. *Length:
// in, the buffer's size; out, 192 (also when the buffer is too short, with
// NDIS_STATUS_INVALID_LENGTH).
NDIS_STATUS G7NIC_GetDCBQosParameters(NicCtx* Adapter, PVOID Buffer, PULONG Length, UCHAR Kind);
