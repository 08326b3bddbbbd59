// Doorbells, interrupts and re-arming: how the driver tells the adapter about new
// transmit descriptors, free-list buffers and consumed ingress entries, and the doorbell
// operations of the iWARP provider's queues.
#pragma once

#include <wdm.h>

struct NicCtx;
struct CommonCtx;
struct NicTxQue;
struct NicRespQue;
struct NicFreeList;
struct _NET_BUFFER;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_qp xriw_qp;
typedef struct _xriw_cq xriw_cq;
typedef struct _skb skb;

// --- Physical-function forms of the network core's operations.

// Doorbell offset of an ingress (egress) queue within the user-doorbell window, 0 when
// the bus cannot tell.
ULONG64 G7Nic_GetIngressQueDbOffset(CommonCtx* Common, ULONG QueueId);
ULONG64 G7Nic_GetEgressQueDbOffset(CommonCtx* Common, ULONG QueueId);
// The function bits of the transmit control word.
ULONG G7Nic_GetTxCtrl0(CommonCtx* Common);
// Writes the 16-byte header of an Ethernet transmit work request (NetBuffer is not read).
NTSTATUS G7Nic_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2);
void G7Nic_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors);
void G7Nic_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList);
// The index (0-3) of the packet-count threshold nearest to Count.
LONG G7Nic_ClosestPktCntIdx(CommonCtx* Common, ULONG Count);
void G7Nic_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams);

// --- Doorbell operations of the iWARP provider's queues.

// The id at Index of the RDMA ingress-queue ids the adapter hands the provider.
USHORT pf_get_iq_id(xriw_rdev* Rdev, ULONG Index);
void pf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
void pf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
int pf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited);
void pf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq);
void pf_kfree_skb(PVOID Unused, skb* Buffer);
skb* pf_alloc_skb(PVOID Unused, ULONG Length, ULONG Tag);

// The virtual function's forms: the same words through the queue's mapped doorbell page.
// UserDoorbell is not read.
void vf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
void vf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
int vf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited);
void vf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq);
