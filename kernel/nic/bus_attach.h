// Bus attachment of a physical-function adapter: attaching to g7bus, the checks and
// queries that follow, the VI, the driver's bus callbacks and the bus's events.
#pragma once

#include <wdm.h>

#include "nic/bus_commands.h"

struct NicCtx;
struct CommonCtx;
struct lld_port;

// Attaches the adapter to the bus and registers its callbacks (the SetupVbdAccess
// operation of the physical function).
NTSTATUS G7Nic_SetupVbdAccess(NicCtx* Adapter);
// Copies what the bus granted in the child record (function and port ids, register and
// doorbell windows, DMA adapter) into the adapter; a physical and a virtual function alike.
void G7Nic_CopyChildRecord(NicCtx* Adapter);
// Withdraws the callbacks and detaches. STATUS_INVALID_PARAMETER for NULL, else 0.
NTSTATUS G7Nic_ReleaseVbdAccess(NicCtx* Adapter);
// The two halves of the release: the bus's event callbacks withdrawn, then the child
// detached (which also ends every other registration of the function).
void G7Nic_WithdrawBusEvents(NicCtx* Adapter);
// Withdraws the three debug-dump callbacks (kinds 3, 4 and 5) alone; the bus returns once
// a dump in progress ended. Every teardown that frees the queues, the QoS sets or the
// iWARP device the dumps walk calls it first.
void G7Nic_WithdrawDumps(NicCtx* Adapter);
NTSTATUS G7Nic_DetachFromBus(NicCtx* Adapter);

// The interrupt vectors the adapter asks the bus for: the fewest it can run with and
// the number it would use.
void G7Nic_GetIntrVectorCounts(NicCtx* Adapter, PULONG Minimum, PULONG Wanted);
// The number of RDMA ingress queues the adapter wants.
ULONG G7Nic_GetRdmaQueCount(NicCtx* Adapter);

// Allocates the adapter's VI (command 5) and fills Port. STATUS_UNSUCCESSFUL when the
// bus gives no VI.
NTSTATUS G7Nic_InitializeVI(NicCtx* Adapter, lld_port* Port);
// Frees the VI (command 6). Returns 0.
NTSTATUS G7Nic_FreeVI(NicCtx* Adapter, lld_port* Port);

// Registers the doorbell flow-control callbacks and the RDMA provider's control callback
// with the bus (the RegisterUldCallbacks operation of the physical function), and
// withdraws them.
void G7Nic_RegisterUldCallbacks(NicCtx* Adapter);
void G7Nic_DeregisterUldCallbacks(NicCtx* Adapter);

// The handler of bus events (surprise removal, DCB message, fatal error); Context is the
// adapter. Returns 0.
int VbdCallbackHandler(ULONG Kind, PVOID Context, PVOID Data);
// The bus's link callback; Context is the adapter. 0, or -1 without an adapter.
int G7Nic_LinkStateCallback(PVOID Context, ULONG SpeedMbps, UCHAR LinkUp, UCHAR PauseBits);

// Removes every IP filter of the adapter's IP-filter table and its MAC entries.
void _RemoveIpFilters(NicCtx* Adapter);

// Appends a 16-byte classification element to the NDIS QoS parameters in Parameters
// (a buffer of BufferSize bytes) when it fits; else leaves them unchanged.
void _AppendQosClassificationElement(PVOID Parameters, ULONG BufferSize, USHORT ConditionSelector,
                                     USHORT ConditionField, USHORT ActionSelector, USHORT ActionField);

// Seven 32-bit words of the register block at 0x7df0 into Output (28 bytes). Returns 0.
int G7Nic_ReadRegBlock(CommonCtx* Common, PULONG Output);

// How long the IP-filter removal waits for the firmware to finish a filter, and in
// what steps.
inline constexpr ULONG G7NIC_FILTER_POLL_INTERVAL_US = 200;
inline constexpr ULONG G7NIC_FILTER_POLL_LIMIT = 5000;  // one second
