// The receive DPCs of the RDMA and offload ingress queues.
#include "nic/receive.h"

#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/rx_walk.h"

void G7Nic_RxRdmaQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    // TODO(receive path: RDMA messages to the iWARP provider)
    NicModeOps.RearmIngressQueue(queue, 0, queue->HoldoffParams);
}

void G7Nic_RxToeQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    // TODO(receive path: offload messages to the offload client)
    NicModeOps.RearmIngressQueue(queue, 0, queue->HoldoffParams);
}
