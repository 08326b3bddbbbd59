// Ethernet transmit. No adapter initialises yet, so NDIS sends nothing here.
#include "nic/send.h"

#include "nic/adapter.h"
#include "nic/tx_wr.h"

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

LONG G7Nic_ReclaimTxEthDesc(NicTxQue* Queue, USHORT HwCidxBe, PVOID Reserved, ULONG SendCompleteFlags)
{
    UNREFERENCED_PARAMETER(HwCidxBe);
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(SendCompleteFlags);
    // TODO(transmit path: complete the sent NBLs and return their descriptors; nothing
    // is sent yet, so no descriptor is ever outstanding)
    return Queue->CreditsAvail;
}

ULONG _NicReclaimDoneTxNvgreDesc(NicTxQue* Queue, const UCHAR* Message, USHORT HwCidx)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Message);
    UNREFERENCED_PARAMETER(HwCidx);
    // TODO(transmit path: free the forward contexts of the NVGRE hairpin; nothing is
    // forwarded yet)
    return 0;
}

void G7Nic_CompleteTxOfldPkt(NicCtx* Adapter, TxOfldPkt* Packet)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Packet);
    // TODO(control and offload transmit: by queue class, the offload client's completion
    // or G7Iwarp_CompleteTxPkt, and the class's in-flight count down; no request is
    // submitted yet)
}

VOID G7Nic_ProcessSGList(PDEVICE_OBJECT DeviceObject, PVOID Reserved, PSCATTER_GATHER_LIST ScatterGatherList,
                         PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(ScatterGatherList);
    UNREFERENCED_PARAMETER(Context);
}

NicTxQue* G7Nic_GetTxQue(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    UNREFERENCED_PARAMETER(Nbl);
    return &Adapter->TxQue[0];
}
