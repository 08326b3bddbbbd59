// The NIC switch and its VPorts.
#include "virt/vswitch.h"

NDIS_STATUS G7Nic_CreateVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: the NIC switch and its default VPort)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_SetVSwitchParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: NIC switch parameters)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_DeleteVSwitch(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: deleting the NIC switch)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_CreateVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VPort creation with its VI, queue pairs and RSS state)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_SetVPortParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VPort parameters)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_DeleteVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: deleting a VPort)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_SetVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VPort receive filters)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_ClearVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VPort receive filters)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_MoveVPortFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: moving a filter between VPorts)
    return NDIS_STATUS_NOT_SUPPORTED;
}

ULONG G7Nic_VPortHostQueuePairs(NicCtx* Adapter, ULONG VPortId, NicTxQue** TxQueues, NicRespQue** RxQueues,
                                ULONG Capacity)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortId);
    UNREFERENCED_PARAMETER(TxQueues);
    UNREFERENCED_PARAMETER(RxQueues);
    UNREFERENCED_PARAMETER(Capacity);
    // TODO(virtualization: the host VPort's queue pairs whose state flag 0x2 is set)
    return 0;
}
