// The VI's unicast MAC entry.
#pragma once

#include <ndis.h>

struct NicCtx;

// Writes Address into the VI's unicast MAC entry (command 14, persistent) and keeps the
// entry index the bus returns. NDIS_STATUS_FAILURE when the bus refuses; the caller
// stores the address itself.
NDIS_STATUS G7Nic_NicMacAddressWrite(NicCtx* Adapter, const UCHAR* Address);
