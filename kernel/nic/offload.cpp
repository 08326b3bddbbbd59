// Task offload and encapsulation configuration.
#include "nic/offload.h"

#include "nic/adapter.h"
#include "nic/mode_ops.h"

NTSTATUS G7Nic_NicSetupOffload(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(offload attributes: default and hardware offload configuration, encapsulation
    // offload and their registration with NDIS; nothing is registered yet)
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_NicSetupHwAssistCaps(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    if (Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630) {
        // An adapter without SR-IOV capabilities still runs: the blocks stay empty.
        (void)NicModeOps.SetupSriov(Adapter);
    }
    // TODO(receive filters and QoS: the receive-filter capabilities (unless the bus's grant
    // flags have bit 4) and the QoS capabilities; until then their blocks stay empty and
    // the attributes report no current capabilities)
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_NicSetupNvgre(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(encapsulation offload: NVGRE steering filters on the NVGRE receive queue)
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS G7Nic_NicSetupVxlan(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(encapsulation offload: VXLAN steering filters on the NVGRE receive queue)
    return STATUS_NOT_IMPLEMENTED;
}

void G7Nic_NicStopNvgre(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(encapsulation offload: remove the NVGRE steering filters)
}

void G7Nic_NicStopVxlan(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(encapsulation offload: remove the VXLAN steering filters)
}
