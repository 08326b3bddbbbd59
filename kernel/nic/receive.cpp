// Receive NBL return and the receive DPCs. Nothing is indicated yet.
#include "nic/receive.h"

#include "nic/adapter.h"
#include "nic/mode_ops.h"

VOID G7Nic_MpReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    G7Nic_ReturnRxNbls(NetBufferLists, static_cast<NicCtx*>(MiniportAdapterContext), ReturnFlags);
}

void G7Nic_ReturnRxNbls(PNET_BUFFER_LIST NetBufferLists, NicCtx* Adapter, ULONG ReturnFlags)
{
    // Nothing is indicated yet, so no NBL can come back.
    UNREFERENCED_PARAMETER(NetBufferLists);
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(ReturnFlags);
    // TODO(receive path: repost the buffers of returned NBLs and drop the held count)
}

// Until the receive path exists each DPC consumes nothing and re-arms its queue, so the
// queue keeps interrupting for what the adapter posts.
static void _RearmUnconsumed(PVOID Context)
{
    NicRespQue* queue = (NicRespQue*)Context;
    NicModeOps.RearmIngressQueue(queue, 0, queue->HoldoffParams);
}

void G7Nic_RxEthQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    // TODO(receive path: walk the ring, indicate frames, reclaim egress updates)
    _RearmUnconsumed(DeferredContext);
}

void G7Nic_RxNvgreQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    // TODO(receive path: the NVGRE/VXLAN queue's walk and forward)
    _RearmUnconsumed(DeferredContext);
}

void G7Nic_RxRdmaQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    // TODO(receive path: RDMA messages to the iWARP provider)
    _RearmUnconsumed(DeferredContext);
}

void G7Nic_RxToeQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    // TODO(receive path: offload messages to the offload client)
    _RearmUnconsumed(DeferredContext);
}
