// The receive path's NDIS entry: NBLs that NDIS hands back.
#pragma once

#include <ndis.h>

struct NicCtx;

// The payload of an RDMA message in free-list buffers, as handed to the iWARP provider
// (zeroed per message).
inline constexpr ULONG G7NIC_RX_BUF_LIST_MAX = 34;
struct NicRxBufList {
    PVOID Buffers[G7NIC_RX_BUF_LIST_MAX];  // virtual addresses, in order
    PVOID FirstBuffer;                     // Buffers[0] again
    ULONG BufferCount;
    ULONG PayloadLength;
    UCHAR Reserved[8];
};
static_assert(sizeof(NicRxBufList) == 296);
static_assert(offsetof(NicRxBufList, BufferCount) == 280);

MINIPORT_RETURN_NET_BUFFER_LISTS G7Nic_MpReturnNetBufferLists;

// Gives the buffers of a chain of receive NBLs back to their free lists: the lists NDIS
// returns and those the receive path does not indicate.
void G7Nic_ReturnRxNbls(PNET_BUFFER_LIST NetBufferLists, NicCtx* Adapter, ULONG ReturnFlags);

// The receive DPCs of the ingress queues (Context: the queue's NicRespQue): Ethernet,
// VMQ and vPort queues; the NVGRE/VXLAN queue; RDMA queues; offload queues.
KDEFERRED_ROUTINE G7Nic_RxEthQueDpcHandler;
KDEFERRED_ROUTINE G7Nic_RxNvgreQueDpcHandler;
KDEFERRED_ROUTINE G7Nic_RxRdmaQueDpcHandler;
KDEFERRED_ROUTINE G7Nic_RxToeQueDpcHandler;
