// Adapter teardown, shutdown and power transitions: halt, the orderly uninitialise and
// the release without bus commands after a fatal error, system shutdown, and the
// power-down and power-up that the set-power requests carry out.
#pragma once

#include <ndis.h>

struct NicCtx;

MINIPORT_HALT G7Nic_MpHaltEx;
MINIPORT_SHUTDOWN G7Nic_MpShutdownEx;

// The orderly teardown of a fully initialised adapter (halt and surprise removal). Runs
// once: a second call finds the miniport state shut down and returns.
void _Nic_Uninit(NicCtx* Adapter);
// The same after surprise removal: the waits on the hardware are bounded, since what
// the adapter still owes may never come.
void _Nic_UninitRemoved(NicCtx* Adapter);
// Releases the adapter's resources without any bus command (halt after a fatal error).
// The status of the queue-memory release.
NTSTATUS _FreeSystemResources(NicCtx* Adapter);

// D3: quiesces the adapter and gives back the bus, queues and VI. STATUS_SUCCESS.
NTSTATUS G7Nic_PowerDown(NicCtx* Adapter);
// D0: redoes what power-down undid, under the driver mutex; a failing step undoes the
// steps before it in reverse order and its status is returned.
NTSTATUS G7Nic_PowerUp(NicCtx* Adapter);
