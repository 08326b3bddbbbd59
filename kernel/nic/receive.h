// The receive path's NDIS entry: NBLs that NDIS hands back.
#pragma once

#include <ndis.h>

MINIPORT_RETURN_NET_BUFFER_LISTS G7Nic_MpReturnNetBufferLists;

// The receive DPCs of the ingress queues (Context: the queue's NicRespQue): Ethernet,
// VMQ and vPort queues; the NVGRE/VXLAN queue; RDMA queues; offload queues.
KDEFERRED_ROUTINE G7Nic_RxEthQueDpcHandler;
KDEFERRED_ROUTINE G7Nic_RxNvgreQueDpcHandler;
KDEFERRED_ROUTINE G7Nic_RxRdmaQueDpcHandler;
KDEFERRED_ROUTINE G7Nic_RxToeQueDpcHandler;
