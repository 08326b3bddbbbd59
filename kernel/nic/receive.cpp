// Receive NBL return. No adapter initialises yet, so nothing is ever indicated.
#include "nic/receive.h"

#include "nic/adapter.h"
#include "nic/mode_ops.h"

VOID G7Nic_MpReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(NetBufferLists);
    UNREFERENCED_PARAMETER(ReturnFlags);
    // TODO(receive path: repost the buffers of returned NBLs)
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
