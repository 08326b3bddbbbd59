// SR-IOV and NIC-switch capabilities of the physical function.
#include "virt/sriov.h"

NDIS_STATUS G7Nic_SetupSriov(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(SR-IOV: the SR-IOV and NIC-switch capability blocks)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_AllocateVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: allocating a virtual function)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_FreeVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: freeing a virtual function)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFReadConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: a virtual function's configuration space)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFVendorDeviceId(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: a virtual function's vendor and device id)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFBarResources(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: a virtual function's BAR resources)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFWriteConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: a virtual function's configuration space)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFReset(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: resetting a virtual function)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFSetPowerState(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: a virtual function's power state)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7NIC_VFAdapterIndex(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(SR-IOV: the overlying adapter's interface index)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_VFProbedBars(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    Request->DATA.QUERY_INFORMATION.BytesWritten = 0;
    Request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    // TODO(SR-IOV: the BAR values the system probed)
    return NDIS_STATUS_NOT_SUPPORTED;
}
