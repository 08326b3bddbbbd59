// DCB and QoS of the adapter: the QoS parameter sets and the DCB state.
#pragma once

#include <ndis.h>

struct NicCtx;
struct _NDIS_QOS_PARAMETERS;

// Allocates the local, operational and remote QoS parameter sets and starts the DCB
// state; initialisation does not use the result.
NTSTATUS G7NIC_InitializeDcbQOSConfig(NicCtx* Adapter);
// With QoS enabled, resets the DCB state and frees the three parameter sets.
void G7NIC_FreeDcbQOSConfig(NicCtx* Adapter);
// Initialise or reset the adapter's DCB data and the DCB priority of its transmit queues.
void G7NIC_DcbStateInit(NicCtx* Adapter);
void G7NIC_DcbStateDeInit(NicCtx* Adapter);
// Validates, stores and programs a new local parameter set; *Length: in, the bytes
// given; out, the bytes read.
NDIS_STATUS G7NIC_SetDCBQosParameters(NicCtx* Adapter, struct _NDIS_QOS_PARAMETERS* Parameters, PULONG Length,
                                      UCHAR Selector);
// Writes the operational (Selector 2) or remote (1) parameter set into Buffer; *Length:
// in, the buffer's size; out, the bytes written, or the bytes needed with
// NDIS_STATUS_INVALID_LENGTH.
NDIS_STATUS G7NIC_GetDCBQosParameters(NicCtx* Adapter, PVOID Buffer, PULONG Length, UCHAR Selector);
