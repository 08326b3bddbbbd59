// SR-IOV and NIC-switch capabilities of the physical function.
#pragma once

#include <ndis.h>

struct NicCtx;

// Fills the SR-IOV and NIC-switch capabilities (from NDIS 6.30, with *SRIOV enabled):
// the SetupSriov operation of the physical function.
NDIS_STATUS G7Nic_SetupSriov(NicCtx* Adapter);
