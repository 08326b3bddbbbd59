// The adapter's NetworkDirect device ("\Device\G7ND<n>"), through which user-mode RDMA
// consumers reach the adapter.
#pragma once

#include <ndis.h>

struct NicCtx;

// Creates the device and its link; a failure fails the step that asked for it.
NDIS_STATUS G7Nd_RegisterDevice(NicCtx* Adapter);
// Removes the device once its handles are closed (or after 3 seconds); nothing when the
// adapter has none. Returns 0.
NDIS_STATUS G7Nd_DeRegisterDevice(NicCtx* Adapter);
