// VMQ.
#include "virt/vmq.h"

void G7Nic_VmqPowerDown(NicCtx* Adapter)
{
    // No VMQ can be allocated yet, so there is none to stop.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(VMQ: stop each allocated VMQ's queues)
}

void G7Nic_VmqPowerUp(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(VMQ: rebuild each allocated VMQ's queues and filters)
}

G7NIC_VMQ_CTX* (*G7Nic_GetVmqCtxTestHook)(NicCtx* Adapter, ULONG QueueId) = NULL;

G7NIC_VMQ_CTX* G7Nic_GetVmqCtx(NicCtx* Adapter, ULONG QueueId)
{
    if (G7Nic_GetVmqCtxTestHook != NULL) return G7Nic_GetVmqCtxTestHook(Adapter, QueueId);
    // TODO(virtualization: the adapter's VMQ table; no VMQ can be allocated yet)
    return NULL;
}

NDIS_STATUS G7Nic_AllocateVmq(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VMQ allocation)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_NICVMQAllocationComplete(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VMQ allocation completion)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_NICFreeRxVMQ(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: freeing a VMQ)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_NICSetRxVMQFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VMQ receive filters)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_NICVMQClearFilter(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(virtualization: VMQ receive filters)
    return NDIS_STATUS_NOT_SUPPORTED;
}
