// Bus attachment of a physical-function adapter: attaching to g7bus, the checks and
// queries that follow, the driver's bus callbacks and the one-command wrappers.
#pragma once

#include <wdm.h>

struct NicCtx;

// Attaches the adapter to the bus and registers its callbacks (the SetupVbdAccess
// operation of the physical function).
NTSTATUS G7Nic_SetupVbdAccess(NicCtx* Adapter);
// Registers the doorbell flow-control callbacks and the RDMA provider's control callback
// with the bus (the RegisterUldCallbacks operation of the physical function).
void G7Nic_RegisterUldCallbacks(NicCtx* Adapter);
