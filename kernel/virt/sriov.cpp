// SR-IOV and NIC-switch capabilities of the physical function.
#include "virt/sriov.h"

NDIS_STATUS G7Nic_SetupSriov(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(SR-IOV: the SR-IOV and NIC-switch capability blocks)
    return NDIS_STATUS_NOT_SUPPORTED;
}
