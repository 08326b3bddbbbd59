// The NIC switch record of an adapter: allocated with the adapter context, its table
// of VPorts indexed by VPort id.
#pragma once

#include <wdm.h>

inline constexpr ULONG G7NIC_MAX_VPORTS = 64;

typedef struct _G7NIC_VPORT_CTX G7NIC_VPORT_CTX;

// TODO(virtualization: the switch parameters and the rest of the record that the NIC
// switch OIDs fill; only the VPort table is known so far.)
typedef struct _G7NIC_VSWITCH_CTX {
    G7NIC_VPORT_CTX* VPorts[G7NIC_MAX_VPORTS];
} G7NIC_VSWITCH_CTX;
