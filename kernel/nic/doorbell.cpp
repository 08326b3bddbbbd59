// Doorbells, interrupts and re-arming.
#include "nic/doorbell.h"

#include "rdma/skb.h"

ULONG64 G7Nic_GetIngressQueDbOffset(CommonCtx* Common, ULONG QueueId)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(QueueId);
    // TODO(doorbells: command 86 for an ingress queue)
    return 0;
}

ULONG64 G7Nic_GetEgressQueDbOffset(CommonCtx* Common, ULONG QueueId)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(QueueId);
    // TODO(doorbells: command 86 for an egress queue)
    return 0;
}

ULONG G7Nic_GetTxCtrl0(CommonCtx* Common)
{
    UNREFERENCED_PARAMETER(Common);
    // TODO(doorbells: VF number, PF number and VF-valid bits from lld_port)
    return 0;
}

NTSTATUS G7Nic_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2)
{
    UNREFERENCED_PARAMETER(Header);
    UNREFERENCED_PARAMETER(NetBuffer);
    UNREFERENCED_PARAMETER(Word0);
    UNREFERENCED_PARAMETER(Word1);
    UNREFERENCED_PARAMETER(Word2);
    // TODO(doorbells: the 16-byte work-request header)
    return STATUS_NOT_IMPLEMENTED;
}

void G7Nic_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Descriptors);
    // TODO(doorbells: transmit doorbell write between barriers)
}

void G7Nic_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(FreeList);
    // TODO(doorbells: free-list doorbell, coalesced by 64 buffers)
}

LONG G7Nic_ClosestPktCntIdx(CommonCtx* Common, ULONG Count)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Count);
    // TODO(doorbells: nearest of the four packet-count thresholds of the queue parameters)
    return -1;
}

void G7Nic_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Consumed);
    UNREFERENCED_PARAMETER(HoldoffParams);
    // TODO(doorbells: ingress update word)
}

USHORT pf_get_iq_id(xriw_rdev* Rdev, ULONG Index)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Index);
    // TODO(doorbells: the RDMA ingress-queue id array of the lower-layer information)
    return 0;
}

void pf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    UNREFERENCED_PARAMETER(Qp);
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(UserDoorbell);
    // TODO(doorbells: send-queue doorbell)
}

void pf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    UNREFERENCED_PARAMETER(Qp);
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(UserDoorbell);
    // TODO(doorbells: receive-queue doorbell)
}

int pf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited)
{
    UNREFERENCED_PARAMETER(Cq);
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Solicited);
    // TODO(doorbells: completion-queue arm)
    return -40;
}

void pf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Cq);
    // TODO(doorbells: completion-queue consume)
}

void pf_kfree_skb(PVOID Unused, skb* Buffer)
{
    UNREFERENCED_PARAMETER(Unused);
    kfree_skb(Buffer);
}

skb* pf_alloc_skb(PVOID Unused, ULONG Length, ULONG Tag)
{
    UNREFERENCED_PARAMETER(Unused);
    return alloc_skb(Length, Tag);
}

void vf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    UNREFERENCED_PARAMETER(Qp);
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(UserDoorbell);
    // TODO(doorbells: send-queue doorbell through the mapped page)
}

void vf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell)
{
    UNREFERENCED_PARAMETER(Qp);
    UNREFERENCED_PARAMETER(Increment);
    UNREFERENCED_PARAMETER(UserDoorbell);
    // TODO(doorbells: receive-queue doorbell through the mapped page)
}

int vf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited)
{
    UNREFERENCED_PARAMETER(Cq);
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Solicited);
    // TODO(doorbells: completion-queue arm through the mapped page)
    return -40;
}

void vf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Cq);
    // TODO(doorbells: completion-queue consume through the mapped page)
}
