// Ethernet transmit. No adapter initialises yet, so NDIS sends nothing here.
#include "nic/send.h"

VOID G7Nic_MpSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferList,
                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(NetBufferList);
    UNREFERENCED_PARAMETER(PortNumber);
    UNREFERENCED_PARAMETER(SendFlags);
    // TODO(transmit path: queue selection, work requests, completion of every NBL)
}

ULONG G7Nic_ReclaimTxOfldDesc(NicTxQue* Queue, const UCHAR* Message)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Message);
    // TODO(control and offload transmit: free the completed requests and restart the
    // pending ones)
    return 0;
}
